r"""One scenario table, two Windows: every scenario of tests/differential/scenarios.py played in the
simulated Windows (the host build's differential_sim) and with the real exe under Wine, each end state
reduced to the same text. A scenario whose texts differ fails the test, with both texts printed.

The simulated side comes from the host build (build/host, or CORV_HOST_BUILD_DIR); when it has not been
built, this test builds it.
"""

import concurrent.futures
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from installation import HeldFile, install_restart_manager, loads, restart_manager_log, start_app
from names import HKLM, PENDING, REG_DWORD, REG_EXPAND_SZ, REG_MULTI_SZ, REG_SZ, SESSION_MANAGER_KEY
from wine import Case, RegValue, built

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "differential"))
import scenarios  # noqa: E402

CAPTURE = r"C:\e2e\capture.exe"
CAPTURED = r"C:\e2e\capture.txt"
HTTPS_COMMAND_KEY = HKLM + r"\Software\Classes\https\shell\open\command"
CAPTURE_TIMEOUT = 10
# Scenarios played under Wine at once: a run spends most of its time waiting
# (session start, the tool's pauses), so a few share two cores well.
WINE_JOBS = int(os.environ.get("CORV_DIFFERENTIAL_JOBS", "4"))
# A new install event ID, as UuidToStringW writes it (class identifiers are in upper case).
UUID_SHAPE = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
# Folders of drive C: that are Wine's own or the driver's; of "Program Files"
# only the maker's folder counts.
WINE_FOLDERS = {"windows", "users", "programdata", "e2e", "program files", "program files (x86)"}
TOOL_FILES = ("corvsetup.exe", "Corvane.tlb")
TYPE_NAMES = {0: "REG_NONE", 1: "REG_SZ", 2: "REG_EXPAND_SZ", 3: "REG_BINARY", 4: "REG_DWORD", 7: "REG_MULTI_SZ"}


# --- The script both sides play -----------------------------------------------


def _hex(data):
    return (data.encode("utf-8") if isinstance(data, str) else data).hex()


def pending_value(pending):
    if isinstance(pending, tuple):
        return RegValue(pending[0], pending[1])
    return RegValue.of(REG_MULTI_SZ, pending)


def script(scenario):
    """The steps of one scenario for differential_sim."""
    lines = [("scenario", scenario.name), ("tool", scenario.tool_dir)]
    lines += [("folder", f) for f in scenario.folders]
    lines += [("file", path, _hex(content)) for path, content in scenario.files.items()]
    lines += [("readonly", path) for path in scenario.read_only]
    for key, name, type_, data in scenario.values:
        value = RegValue.of(type_, data)
        lines.append(("value", key, name, str(value.type), value.data.hex()))
    if scenario.pending is not None:
        value = pending_value(scenario.pending)
        lines.append(("value", SESSION_MANAGER_KEY, PENDING, str(value.type), value.data.hex()))
    lines += [("hold", path) for path in scenario.held]
    lines += [("app", name, kind, program, *files) for name, kind, files, program in scenario.apps]
    for step in scenario.steps:
        lines.append(step)
    lines += [("state",), ("restart",), ("state",)]
    return "".join("\t".join(fields) + "\n" for fields in lines)


# --- The simulated side -------------------------------------------------------


def sim_runner():
    host_dir = os.environ.get("CORV_HOST_BUILD_DIR") or os.path.join(SOURCE_DIR, "build", "host")
    runner = os.path.join(host_dir, "differential_sim")
    if not os.path.isfile(runner):
        cmake = shutil.which("cmake") or "cmake"
        subprocess.run([cmake, "--preset", "host"], cwd=SOURCE_DIR, check=True, stdout=subprocess.DEVNULL)
        subprocess.run([cmake, "--build", "--preset", "host", "--target", "differential_sim"], cwd=SOURCE_DIR,
                       check=True, stdout=subprocess.DEVNULL)
    return runner


def play_simulated(table):
    """{scenario name: raw lines} from the simulated Windows."""
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt", delete=False) as f:
        f.write("".join(script(s) for s in table))
    try:
        run = subprocess.run([sim_runner(), f.name], capture_output=True, timeout=300)
    finally:
        os.remove(f.name)
    if run.returncode != 0:
        raise AssertionError(f"differential_sim ended with {run.returncode}:\n{run.stderr.decode()}")
    played = {}
    lines = None
    for line in run.stdout.decode("utf-8").split("\n"):
        if line.startswith("scenario\t"):
            lines = played.setdefault(line.split("\t", 1)[1], [])
        elif line and lines is not None:
            lines.append(line)
    return played


# --- The Wine side ------------------------------------------------------------


class WinePlayer:
    """Plays one scenario with the real exe in a throwaway prefix, giving the raw lines of differential_sim."""

    def __init__(self, scenario):
        self.scenario = scenario
        self.lines = []
        self.held = {}

    def play(self):
        s = self.scenario
        with Case() as case:
            self.case = case
            for folder in s.folders:
                case.make_dir(folder)
            for path, content in s.files.items():
                case.write_file(path, content)
            for path in s.read_only:
                # Wine shows a file the owner may not write as read-only.
                os.chmod(case.host_path(path), 0o444)
            for key, name, type_, data in s.values:
                value = RegValue.of(type_, data)
                case.set_value(key, name, value.type, value.data)
            case.copy_in(built("corvsetup.exe"), s.tool_dir + r"\corvsetup.exe")
            case.copy_in(os.path.join(os.path.dirname(built("corvsetup.exe")), "Corvane.tlb"),
                         s.tool_dir + r"\Corvane.tlb")
            case.copy_in(built("e2e_capture.exe"), CAPTURE)
            case.set_value(HTTPS_COMMAND_KEY, "", REG_SZ, f'"{CAPTURE}" "%1"')
            if s.pending is not None or s.held:
                case.restart()  # a session, so that what is seeded now waits for the restart
            if s.pending is not None:
                value = pending_value(s.pending)
                case.set_value(SESSION_MANAGER_KEY, PENDING, value.type, value.data)
            for i, path in enumerate(s.held):
                self.held[path.lower()] = HeldFile(case, path, flag=rf"C:\e2e\holder{i}.stop")
            if s.apps:
                install_restart_manager(case)
            for name, kind, files, program in s.apps:
                start_app(case, name, kind, files, program=program)
            for step in s.steps:
                if step[0] == "run":
                    self.run(step[1:])
                elif step[0] == "release":
                    self.held.pop(step[1].lower()).release()
            self.lines.append("state")
            self.state()
            case.restart()
            self.lines.append("restart")
            self.lines.append("state")
            self.state()
        return self.lines

    def run(self, args):
        case = self.case
        result = case.run(self.scenario.tool_dir + r"\corvsetup.exe", *args)
        self.lines += ["run", f"exit\t{result.exit_code}", "stdout\t" + _hex(result.stdout),
                       "stderr\t" + _hex(result.stderr)]
        if "--startRegistration" in args and result.exit_code == 0:
            deadline = time.monotonic() + CAPTURE_TIMEOUT
            while (captured := case.read_file(CAPTURED)) is None and time.monotonic() < deadline:
                time.sleep(0.02)
            if captured is not None:
                os.remove(case.host_path(CAPTURED))
                command = captured.decode("utf-16-le")
                address = command[len(f'"{CAPTURE}" "'):-1]
                self.lines.append("shell\topen\t" + _hex(address))

    def state(self):
        case = self.case
        registry = case.registry()  # ends the session
        tool = {rf"{self.scenario.tool_dir}\{name}".lower() for name in TOOL_FILES}
        tool |= {program.lower() for _, _, _, program in self.scenario.apps}
        log = restart_manager_log(case)
        for name, _, _, _ in self.scenario.apps:
            started = loads(case, name)
            last = "\n".join(f"{path}={content}" for path, content in (started[-1] if started else {}).items())
            self.lines.append(f"app\t{name}\t{log.count('shutdown ' + name)}\t{len(started)}\t{_hex(last)}")
        for path, (content, read_only) in sorted(drive_files(case).items(), key=lambda item: item[0].lower()):
            if path.lower() not in tool:
                self.lines.append(f"file\t{path}\t{content.hex()}" + ("\tread-only" if read_only else ""))
        for lower, (path, _, _) in sorted(registry._keys.items()):
            if not _watched(path, None) and lower != SESSION_MANAGER_KEY.lower():
                continue
            values = registry.values(path)
            for name, value in values.items():
                # Wine's own prefix on a type library's paths (see scenarios.py).
                if "\\typelib\\" in lower and value.type == REG_SZ and value.value.startswith("\\\\?\\"):
                    value = RegValue.of(REG_SZ, value.value[4:])
                self.lines.append(f"value\t{path}\t{name}\t{value.type}\t{value.data.hex()}")
            if not values:
                self.lines.append(f"key\t{path}")


def drive_files(case):
    """{Windows path: (bytes, read-only)} of the files of drive C: outside Wine's folders, the maker's included."""
    files = {}
    for folder, subfolders, names in os.walk(case.drive_c):
        relative = os.path.relpath(folder, case.drive_c)
        win_folder = "C:\\" + ("" if relative == "." else relative.replace("/", "\\"))
        if folder == case.drive_c:
            subfolders[:] = [s for s in subfolders if s.lower() not in WINE_FOLDERS or s.lower() == "program files"]
        elif win_folder.lower() == r"c:\program files":
            subfolders[:] = [s for s in subfolders if s.lower() == "halvorn software"]
            continue
        for name in names:
            host_path = os.path.join(folder, name)
            with open(host_path, "rb") as f:
                files[win_folder.rstrip("\\") + "\\" + name] = (f.read(), not os.stat(host_path).st_mode & 0o200)
    return files


# --- The normalised text ----------------------------------------------------------


def _watched(key, name):
    lower = key.lower()
    if any(lower == t.lower() or lower.startswith(t.lower() + "\\") for t in scenarios.WATCHED_TREES):
        return True
    return name is not None and any(lower == k.lower() and name.lower() == n.lower()
                                    for k, n in scenarios.WATCHED_VALUES)


def _text(data, type_):
    value = RegValue(type_, data)
    if type_ in (REG_SZ, REG_EXPAND_SZ) and len(data) % 2 == 0:
        return repr(data.decode("utf-16-le", "surrogatepass"))
    if type_ == REG_MULTI_SZ and len(data) % 2 == 0:
        return repr(data.decode("utf-16-le", "surrogatepass").split("\0"))
    if type_ == REG_DWORD and len(data) == 4:
        return str(value.value)
    return "hex:" + data.hex()


def _stream(hex_text):
    return repr(bytes.fromhex(hex_text).decode("utf-8", "replace").replace("\r\n", "\n"))


def _masked(text):
    return UUID_SHAPE.sub("<uuid>", text)


LOG_TIMESTAMP = re.compile(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} ")


def _log_outline(data):
    """A setup log as both sides write it alike: each run's start and exit code, and whether every line is whole
    and timestamped. The steps between carry times, process ids and the system's message texts, which differ."""
    outline = []
    lines = data.decode("utf-8", "replace").split("\r\n")
    if lines[-1] != "":
        outline.append("last line cut")
    for line in lines[:-1]:
        if not LOG_TIMESTAMP.match(line):
            outline.append("a line without its time: " + repr(line))
            continue
        text = line[24:]
        if text.startswith("corvsetup ") and " started: " in text:
            outline.append(text[:text.index(" started: ")] + " started")
        elif text.startswith("exit code "):
            outline.append(re.sub(r" after \d+ ms$", "", text))
    return "log: " + " / ".join(outline)


def normalise(lines):
    """The raw lines of either side as the text that is compared: data and texts with new event IDs masked by
    their shape, registry key names in lower case."""
    out = []
    section = []

    def flush():
        out.extend(sorted(section, key=str.lower))
        section.clear()

    for line in lines:
        fields = line.split("\t")
        kind = fields[0]
        if kind in ("run", "restart", "state"):
            flush()
            out.append(kind)
        elif kind == "exit":
            out.append(f"  exit code {fields[1]}")
        elif kind in ("stdout", "stderr"):
            out.append(f"  {kind} {_masked(_stream(fields[1]))}")
        elif kind == "shell":
            out.append(f"  shell {fields[1]} {_masked(repr(bytes.fromhex(fields[2]).decode('utf-8')))}")
        elif kind == "file":
            attributes = " (" + fields[3] + ")" if len(fields) > 3 else ""
            data = bytes.fromhex(fields[2])
            if fields[1].lower().endswith(".log"):
                content = _log_outline(data)
            else:
                content = _masked(repr(data.decode("utf-8", "replace")))
            section.append(f"  file {fields[1]} = {content}{attributes}")
        elif kind == "value" and _watched(fields[1], fields[2]):
            type_ = int(fields[3])
            name = fields[2] or "@"
            section.append(f"  {fields[1].lower()} {name} {TYPE_NAMES.get(type_, type_)} "
                           f"{_masked(_text(bytes.fromhex(fields[4]), type_))}")
        elif kind == "key" and _watched(fields[1], None):
            section.append(f"  {fields[1].lower()} (no values)")
        elif kind == "app":
            loaded = sorted(filter(None, bytes.fromhex(fields[4]).decode("utf-8").split("\n")), key=str.lower)
            section.append(f"  application {fields[1]}: shut down {fields[2]} times, started {fields[3]} times, "
                           f"last loaded {loaded}")
        elif kind == "leaks":
            section.append("  left open: " + "\t".join(fields[1:]))
    flush()
    return "\n".join(out) + "\n"


class DifferentialTest(unittest.TestCase):
    def test_every_scenario_ends_alike_in_the_simulated_windows_and_under_wine(self):
        table = scenarios.SCENARIOS
        only = os.environ.get("CORV_DIFFERENTIAL_ONLY")
        if only:
            table = [s for s in table if re.search(only, s.name)]
        simulated = play_simulated(table)
        with concurrent.futures.ThreadPoolExecutor(WINE_JOBS) as pool:
            under_wine = list(pool.map(lambda s: WinePlayer(s).play(), table))
        differences = []
        for scenario, wine_lines in zip(table, under_wine):
            sim_text = normalise(simulated.get(scenario.name, []))
            wine_text = normalise(wine_lines)
            if sim_text != wine_text:
                diff = "".join(difflib.unified_diff(sim_text.splitlines(True), wine_text.splitlines(True),
                                                    "simulated Windows", "Wine"))
                note = f" ({scenario.note})" if scenario.note else ""
                differences.append(f"=== {scenario.name}{note}\n{diff}\n--- simulated Windows:\n{sim_text}"
                                   f"--- Wine:\n{wine_text}")
        self.assertEqual(len(differences), 0, f"{len(differences)} of {len(table)} scenarios differ:\n\n" +
                         "\n".join(differences))


if __name__ == "__main__":
    unittest.main()
