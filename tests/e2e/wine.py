r"""Runs the Windows programs of the build under Wine, one throwaway prefix per case.

A prefix is prepared once per test run (`python3 wine.py prepare DIR`; ctest
does it, and a test started by hand makes its own) and every `Case` starts
from a copy of it, so cases cannot see each other. The prepared prefix has no
Z: drive and no links into $HOME, so a run cannot reach the host's files
through a drive letter.

    with Case() as case:
        case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, APP_PATH)
        case.write_file(APP_PATH + r"\temp\corvcore.dll", b"new")
        result = case.run_tool("--install")  # from TOOL_DIR, APP_PATH's program folder
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(case.read_file(APP_PATH + r"\program\corvcore.dll"), b"new")
        self.assertIsNone(case.registry().value(SOME_KEY, "Name"))

Programs run through a runner of our own, which hands back the whole 32-bit
exit code (Wine's Linux exit status keeps only its low 8 bits) and each of the
program's standard streams in a file of its own.

A session (one wineserver and its services) starts with the first program a
case runs and stays up until `stop()`, `registry()` or the end of the case.
Wine carries out the restart-time file operations when a session starts, as
Windows does when it starts: whatever a run leaves pending survives until
`restart()`.
"""

import atexit
import contextlib
import ctypes
import dataclasses
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from names import HKCU, HKLM, REG_BINARY, REG_DWORD, REG_EXPAND_SZ, REG_MULTI_SZ, REG_QWORD, REG_SZ

# The product's layout: AppPath names the installation folder, and the tool
# runs from its program folder beside the libraries, Corvane.exe and the type
# library it registers.
APP_PATH = r"C:\Program Files\Halvorn Software\Corvane"
TOOL_DIR = APP_PATH + r"\program"

# Mono and Gecko would be offered for download; the menu builder would write
# launchers into the host's $HOME.
WINE_DLL_OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d"
READY_MARKER = ".corv-e2e-ready"
RUN_TIMEOUT = 60
PREPARE_TIMEOUT = 300
# Services that Wine starts with every session and the tool needs none of
# (event log, network, plug and play); they start on demand instead, which
# makes each session start faster.
ON_DEMAND_SERVICES = ("Eventlog", "NDIS", "nsiproxy", "PlugPlay")
SERVICE_DEMAND_START = 3
# Folders of Wine's own libraries: large, and never written by a run, so a
# case links them instead of copying.
SHARED_FOLDERS = ("system32", "syswow64", "winsxs")

_ROOT_FILES = {HKLM: "system.reg", HKCU: "user.reg"}
_ROOT_ALIASES = {"HKLM": HKLM, "HKEY_LOCAL_MACHINE": HKLM, "HKCU": HKCU, "HKEY_CURRENT_USER": HKCU}


class WineError(RuntimeError):
    pass


def build_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("CORV_BUILD_DIR") or os.path.join(here, "..", "..", "build", "windows")


def built(name):
    """The host path of a program of the Windows build."""
    path = os.path.join(build_dir(), name)
    if not os.path.isfile(path):
        raise WineError(f"{path} is missing: build the windows preset first")
    return path


# Every Wine process of the tests carries this build's folder in its
# environment, so that what a run left running can be found (and told apart
# from other builds' sessions on the same machine) after the cases are gone.
OWNER_VARIABLE = "CORV_E2E_OWNER"


def _owner():
    return os.path.realpath(build_dir())


def _wine_environment(prefix, home):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.startswith("XDG_")}
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES=WINE_DLL_OVERRIDES, HOME=home)
    env[OWNER_VARIABLE] = _owner()
    return env


def _process_environment(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            entries = f.read().split(b"\0")
    except OSError:  # ended meanwhile, or another user's
        return {}
    return dict(e.decode("utf-8", "replace").partition("=")[::2] for e in entries if b"=" in e)


def session_processes(owner=None, prefix=None):
    """[(pid, command line)] of the running Wine processes of this build's tests (or of one prefix)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        env = _process_environment(name)
        if "WINEPREFIX" not in env or env.get(OWNER_VARIABLE) != (owner or _owner()):
            continue
        if prefix is not None and env["WINEPREFIX"] != prefix:
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            continue
        found.append((int(name), command))
    return found


def end_processes(processes):
    for pid, _ in processes:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.kill(pid, signal.SIGKILL)


def _wineserver(env, *flags, timeout=RUN_TIMEOUT):
    subprocess.run(["wineserver", *flags], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=timeout, check=False)


def prepare_prefix(path):
    """Makes a fresh prefix at `path` for cases to copy."""
    remove_prefix(path)
    os.makedirs(path)
    home = os.path.join(path, "home")
    os.makedirs(home)
    prefix = os.path.join(path, "prefix")
    env = _wine_environment(prefix, home)
    with open(os.path.join(path, "wineboot.log"), "wb") as log:
        # Output to a file: the services of a first session can hold a pipe open.
        subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                       timeout=PREPARE_TIMEOUT, check=True)
    _wineserver(env, "-k")  # saves the registry files
    if not os.path.isfile(os.path.join(prefix, "system.reg")):
        raise WineError(f"wineboot made no registry in {prefix}; see {path}/wineboot.log")
    with open(os.path.join(prefix, _ROOT_FILES[HKLM]), "a", encoding="ascii") as f:
        for service in ON_DEMAND_SERVICES:
            key = rf"{HKLM}\System\CurrentControlSet\Services\{service}"
            f.write(_reg_file_lines(key, "Start", RegValue.of(REG_DWORD, SERVICE_DEMAND_START)))
    with contextlib.suppress(FileNotFoundError):
        os.remove(os.path.join(prefix, "dosdevices", "z:"))
    for folder, subfolders, files in os.walk(os.path.join(prefix, "drive_c", "users")):
        for name in subfolders + files:
            link = os.path.join(folder, name)
            if os.path.islink(link):
                os.remove(link)
                os.makedirs(link)
    open(os.path.join(path, READY_MARKER), "w").close()


def remove_prefix(path):
    shutil.rmtree(path, ignore_errors=True)


_own_template = None


def template():
    """The prepared prefix of this test run: the one ctest made, or one of our own."""
    global _own_template
    shared = os.environ.get("CORV_E2E_PREFIX")
    if shared and os.path.isfile(os.path.join(shared, READY_MARKER)):
        return shared
    if _own_template is None:
        _own_template = tempfile.mkdtemp(prefix="corv-e2e-template-")
        prepare_prefix(_own_template)
        atexit.register(remove_prefix, _own_template)
    return _own_template


# --- Wine's registry files ---------------------------------------------------

_ESCAPES = {"a": "\a", "b": "\b", "e": "\x1b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v"}


_ESCAPE_PATTERN = re.compile(r"\\(x[0-9a-fA-F]{1,4}|[0-7]{1,3}|.)", re.DOTALL)


def _unescape(text):
    """Decodes the escapes of Wine's registry files."""

    def decode(match):
        code = match.group(1)
        if code[0] == "x" and len(code) > 1:
            return chr(int(code[1:], 16))
        if code[0] in "01234567":
            return chr(int(code, 8))
        return _ESCAPES.get(code, code)

    return _ESCAPE_PATTERN.sub(decode, text) if "\\" in text else text


def _escape(text):
    """Escapes text for Wine's registry files; every character outside printable ASCII as \\xXXXX."""
    out = []
    for c in text:
        if c in '\\"[]':
            out.append("\\" + c)
        elif " " <= c < "\x7f":
            out.append(c)
        else:
            out.append(f"\\x{ord(c):04x}")
    return "".join(out)


def _utf16(text):
    return text.encode("utf-16-le", "surrogatepass")


@dataclasses.dataclass(frozen=True)
class RegValue:
    type: int
    data: bytes  # the raw bytes, as stored

    @staticmethod
    def of(type_, value):
        """A value of the given type from text, a list of texts, a number or raw bytes."""
        if isinstance(value, bytes):
            return RegValue(type_, value)
        if type_ in (REG_SZ, REG_EXPAND_SZ):
            return RegValue(type_, _utf16(value + "\0"))
        if type_ == REG_MULTI_SZ:
            return RegValue(type_, _utf16("".join(s + "\0" for s in value) + "\0"))
        if type_ == REG_DWORD:
            return RegValue(type_, (value & 0xFFFFFFFF).to_bytes(4, "little"))
        if type_ == REG_QWORD:
            return RegValue(type_, value.to_bytes(8, "little"))
        raise TypeError(f"give the data of a type-{type_} value as bytes")

    @property
    def value(self):
        """Text for strings, a list of texts for multi-strings, a number for DWORD and QWORD, else bytes."""
        if self.type in (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) and len(self.data) % 2 == 0:
            text = self.data.decode("utf-16-le", "surrogatepass")
            if self.type != REG_MULTI_SZ:
                return text[:-1] if text.endswith("\0") else text
            # Strings end with NUL and the list with one more; empty strings inside stay.
            text = text[:-2] if text.endswith("\0\0") else text[:-1] if text.endswith("\0") else text
            return text.split("\0") if text else []
        if self.type in (REG_DWORD, REG_QWORD) and len(self.data) == (4 if self.type == REG_DWORD else 8):
            return int.from_bytes(self.data, "little")
        return self.data


def _normalize_key(path):
    root, _, rest = path.strip("\\").partition("\\")
    if root.upper() not in _ROOT_ALIASES:
        raise ValueError(f"{path}: the key must start with HKLM or HKCU")
    parts = [p for p in rest.split("\\") if p]
    return _ROOT_ALIASES[root.upper()], parts


class Registry:
    """A registry as Wine saved it: keys compared without regard to case, as Windows does."""

    def __init__(self):
        # lower-case full path -> [full path, value lines, {lower-case name: (name, RegValue)} once read]
        self._keys = {}

    @staticmethod
    def load(prefix):
        registry = Registry()
        for root, file_name in _ROOT_FILES.items():
            with open(os.path.join(prefix, file_name), encoding="utf-8", errors="surrogateescape") as f:
                registry._parse(root, f.read())
        return registry

    def _parse(self, root, text):
        text = re.sub(r"\\\n\s*", "", text)  # joins continued hex lines
        lines = None
        for line in text.split("\n"):
            if line.startswith("["):
                path = root + "\\" + _unescape(re.match(r"\[((?:[^\]\\]|\\.)*)\]", line).group(1))
                lines = self._keys.setdefault(path.lower(), [path, [], None])[1]
            elif lines is not None and (line.startswith('"') or line.startswith("@")):
                lines.append(line)  # read when the key is first looked at

    def _values_of(self, path):
        entry = self._keys.get(self._full(path).lower())
        if entry is None:
            return {}
        if entry[2] is None:
            entry[2] = {}
            for line in entry[1]:
                name, value = self._parse_value(line)
                entry[2][name.lower()] = (name, value)
        return entry[2]

    @staticmethod
    def _parse_value(line):
        if line.startswith("@"):
            name, rest = "", line[2:]
        else:
            match = re.match(r'"((?:[^"\\]|\\.)*)"=', line)
            name, rest = _unescape(match.group(1)), line[match.end():]
        if rest.startswith('"'):
            return name, RegValue(REG_SZ, _utf16(_unescape(rest[1:-1]) + "\0"))
        match = re.match(r'str\(([0-9a-fA-F]+)\):"(.*)"$', rest)
        if match:
            return name, RegValue(int(match.group(1), 16), _utf16(_unescape(match.group(2)) + "\0"))
        if rest.startswith("dword:"):
            return name, RegValue(REG_DWORD, int(rest[6:], 16).to_bytes(4, "little"))
        match = re.match(r"hex(?:\(([0-9a-fA-F]+)\))?:(.*)$", rest)
        if match:
            data = bytes(int(b, 16) for b in match.group(2).split(",") if b.strip())
            return name, RegValue(int(match.group(1), 16) if match.group(1) else REG_BINARY, data)
        raise WineError(f"unreadable registry line: {line}")

    def _full(self, path):
        root, parts = _normalize_key(path)
        return "\\".join([root] + parts)

    def has_key(self, path):
        full = self._full(path).lower()
        return full in self._keys or any(k.startswith(full + "\\") for k in self._keys)

    def values(self, path):
        """{name: RegValue} of one key; the default value's name is ""."""
        return {name: value for name, value in self._values_of(path).values()}

    def value(self, path, name=""):
        """The RegValue, or None when the key or the value is missing."""
        found = self._values_of(path).get(name.lower())
        return found[1] if found else None

    def subkeys(self, path):
        """The names of the key's direct subkeys, sorted without regard to case."""
        full = self._full(path).lower() + "\\"
        names = {}
        for lower, (original, _, _) in self._keys.items():
            if lower.startswith(full):
                child = original[len(full):].split("\\")[0]
                names.setdefault(child.lower(), child)
        return sorted(names.values(), key=str.lower)

    def keys_under(self, path):
        """Every key at or below the path, as full paths, sorted."""
        full = self._full(path).lower()
        return sorted(o for l, (o, _, _) in self._keys.items() if l == full or l.startswith(full + "\\"))


def _reg_file_lines(path, name, value):
    """A registry file's section setting one value, in Wine's own form."""
    _, parts = _normalize_key(path)
    key = "\\\\".join(_escape(p) for p in parts)
    label = "@" if name == "" else f'"{_escape(name)}"'
    text = value.value if value.type == REG_SZ else None
    if isinstance(text, str) and value.data.endswith(b"\0\0") and all(" " <= c < "\x7f" for c in text):
        data = f'"{_escape(text)}"'
    elif value.type == REG_DWORD and len(value.data) == 4:
        data = f"dword:{value.value:08x}"
    else:
        kind = "hex" if value.type == REG_BINARY else f"hex({value.type:x})"
        data = f"{kind}:" + ",".join(f"{b:02x}" for b in value.data)
    return f"\n[{key}] {int(time.time())}\n{label}={data}\n"


def _regedit_lines(path, name, value):
    """The same in the form of regedit's import files."""
    root, parts = _normalize_key(path)
    label = "@" if name == "" else '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'
    kind = "hex" if value.type == REG_BINARY else f"hex({value.type:x})"
    data = f"{kind}:" + ",".join(f"{b:02x}" for b in value.data)
    return f"\r\n[{root}\\{chr(92).join(parts)}]\r\n{label}={data}\r\n"


def _end_with_parent():
    """Has the kernel end this child when the test process dies, however it dies."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


# --- One case ------------------------------------------------------------------


@dataclasses.dataclass
class Result:
    exit_code: int  # the whole 32-bit code, as GetExitCodeProcess gives it
    stdout: str  # as written: lines the run-time library wrote in text mode end in "\r\n"
    stderr: str

    def __str__(self):
        return f"exit code {self.exit_code} (0x{self.exit_code:08X}), stdout {self.stdout!r}, stderr {self.stderr!r}"


class Case:
    """A throwaway copy of the prepared prefix; a context manager that removes it."""

    def __init__(self):
        source = template()
        # Beside the prepared prefix, on the same file system, so its libraries can be linked.
        self.dir = tempfile.mkdtemp(prefix="case-", dir=source)
        self.prefix = os.path.join(self.dir, "prefix")
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        shared = {os.path.join(source, "prefix", "drive_c", "windows", f) for f in SHARED_FOLDERS}

        def copy(src, dst):
            if any(src.startswith(folder + os.sep) for folder in shared):
                with contextlib.suppress(OSError):
                    return os.link(src, dst)
            return shutil.copy2(src, dst)

        shutil.copytree(os.path.join(source, "prefix"), self.prefix, symlinks=True, copy_function=copy)
        self.env = _wine_environment(self.prefix, home)
        self.drive_c = os.path.join(self.prefix, "drive_c")
        os.makedirs(os.path.join(self.drive_c, "e2e"))
        shutil.copy2(built("e2e_runner.exe"), os.path.join(self.drive_c, "e2e", "runner.exe"))
        self._server = None  # the wineserver of the session, while one is up
        self._runs = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Ends the case's session, whatever its programs still do, and removes the prefix."""
        self.stop()
        # A program that outlived its server (a holder, a program a package
        # started) would start a session of its own and keep it up for ever.
        _wineserver(self.env, "-k")
        end_processes(session_processes(prefix=self.prefix))
        shutil.rmtree(self.dir, ignore_errors=True)

    # Files of drive C:, named by their Windows paths.

    def host_path(self, win_path):
        """The host path of a file on drive C:, its folders matched without regard to case."""
        drive, _, rest = win_path.partition(":")
        if drive.upper() != "C" or not rest.startswith("\\"):
            raise ValueError(f"{win_path}: only absolute paths on drive C: are reachable")
        path = self.drive_c
        for part in (p for p in rest.split("\\") if p):
            existing = os.listdir(path) if os.path.isdir(path) else []
            path = os.path.join(path, next((e for e in existing if e.lower() == part.lower()), part))
        return path

    def write_file(self, win_path, data=b""):
        path = self.host_path(win_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)

    def make_dir(self, win_path):
        os.makedirs(self.host_path(win_path), exist_ok=True)

    def copy_in(self, host_file, win_path):
        path = self.host_path(win_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy2(host_file, path)

    def read_file(self, win_path):
        """The file's bytes, or None when it does not exist."""
        path = self.host_path(win_path)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def exists(self, win_path):
        return os.path.exists(self.host_path(win_path))

    def listdir(self, win_path):
        path = self.host_path(win_path)
        return sorted(os.listdir(path), key=str.lower) if os.path.isdir(path) else []

    # The registry.

    def set_value(self, key, name, type_, data):
        """Stores a value (text, list of texts, number or raw bytes, after its type).

        With no session up it is written into the registry files, which the
        next session loads; during a session it is imported with regedit, so a
        pending restart-time operation seeded this way waits for `restart()`.
        """
        value = RegValue.of(type_, data)
        if self._server is None:
            root, _ = _normalize_key(key)
            with open(os.path.join(self.prefix, _ROOT_FILES[root]), "a", encoding="ascii") as f:
                f.write(_reg_file_lines(key, name, value))
            return
        seed = os.path.join(self.drive_c, "e2e", "seed.reg")
        with open(seed, "w", encoding="utf-16") as f:
            f.write("Windows Registry Editor Version 5.00\r\n" + _regedit_lines(key, name, value))
        self._wine(["regedit", "/S", r"C:\e2e\seed.reg"])

    def registry(self):
        """The whole registry as the last run left it (this ends the session)."""
        self.stop()
        return Registry.load(self.prefix)

    # Runs and sessions.

    def run(self, win_exe, *args, timeout=RUN_TIMEOUT, verbatim=False):
        """Runs a program of the prefix through the runner and reads back its exit code and streams.

        The runner quotes each argument for the program's run-time library;
        with verbatim it puts them on the command line as they are, blank-separated.
        """
        # A program that Wine could not start ran no line of its own, so one more
        # start is safe; on a loaded machine a fresh session's first start
        # sometimes fails inside Wine (CreateProcessW error 1359).
        for _ in range(2):
            self._runs += 1
            names = [rf"C:\e2e\{stream}{self._runs}.txt" for stream in ("exit", "out", "err")]
            for name in names:
                with contextlib.suppress(FileNotFoundError):
                    os.remove(self.host_path(name))
            self._wine([r"C:\e2e\runner.exe", *names, *(["--verbatim"] if verbatim else []), win_exe, *args],
                       timeout=timeout)
            exit_text, stdout, stderr = (self.read_file(name) for name in names)
            if exit_text is None or not exit_text.startswith(b"start-failed"):
                break
        if exit_text is None or not exit_text.isdigit():
            raise WineError(f"the runner gave no exit code for {win_exe} ({exit_text!r}); see {self._log()}")
        return Result(int(exit_text), stdout.decode("utf-8", "replace"), stderr.decode("utf-8", "replace"))

    def run_tool(self, *args, tool_dir=TOOL_DIR, timeout=RUN_TIMEOUT):
        """Runs corvsetup.exe from tool_dir (copied there on first use)."""
        exe = tool_dir + r"\corvsetup.exe"
        if not self.exists(exe):
            self.copy_in(built("corvsetup.exe"), exe)
        return self.run(exe, *args, timeout=timeout)

    def start_tool(self, *args, tool_dir=TOOL_DIR):
        """Starts corvsetup.exe without waiting for it; returns the host process of its wine launcher."""
        exe = tool_dir + r"\corvsetup.exe"
        if not self.exists(exe):
            self.copy_in(built("corvsetup.exe"), exe)
        if self._server is None:
            self._start_session()
        with open(self._log(), "ab") as log:
            return subprocess.Popen(["wine", exe, *args], env=self.env, cwd=self.drive_c, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=log)

    def power_loss(self):
        """Kills the wineserver and with it every program of the session, at once.

        What the session changed in files stays; what it changed in the
        registry and Wine had not yet written to the registry files is lost.
        """
        if self._server is None:
            return
        self._server.kill()
        self._server.wait()
        self._server = None
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT, check=False)
        shutil.rmtree(self._server_folder(), ignore_errors=True)

    def stop(self):
        """Ends the session; Wine saves the registry files."""
        if self._server is None:
            return
        self._server.send_signal(signal.SIGINT)  # what "wineserver -k" sends, without its slow polling
        try:
            self._server.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self._server.kill()
            self._server.wait()
        self._server = None
        shutil.rmtree(self._server_folder(), ignore_errors=True)

    def _server_folder(self):
        # Named after the prefix's device and inode, under a folder that the
        # prefix names (Debian's Wine) or the user's.
        marker = os.path.join(self.prefix, "wineserver")
        base = f"/tmp/.wine-{os.getuid()}"
        if os.path.isfile(marker):
            # Debian's Wine names a folder of its temporary folder: $TMPDIR, else /tmp.
            with open(marker) as f:
                base = os.path.join(os.environ.get("TMPDIR") or "/tmp", f.read().strip())
        info = os.stat(self.prefix)
        return os.path.join(base, f"server-{info.st_dev:x}-{info.st_ino:x}")

    def _start_session(self):
        # Our own child in the foreground, so stopping it needs no polling;
        # persistent, so the session outlives each program.
        with open(self._log(), "ab") as log:
            self._server = subprocess.Popen(["wineserver", "--foreground", "--persistent"], env=self.env,
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            preexec_fn=_end_with_parent)
        socket = os.path.join(self._server_folder(), "socket")
        deadline = time.monotonic() + RUN_TIMEOUT
        while not os.path.exists(socket):
            if self._server.poll() is not None or time.monotonic() > deadline:
                raise WineError(f"the wineserver did not start; see {self._log()}")
            time.sleep(0.005)

    def restart(self):
        """Ends the session and starts the next, as a restart would: pending file operations run now."""
        self.stop()
        self._wine(["cmd", "/c", "exit"])

    def _log(self):
        return os.path.join(self.dir, "wine.log")

    def _wine(self, command, timeout=RUN_TIMEOUT):
        if self._server is None:
            self._start_session()
        with open(self._log(), "ab") as log:
            try:
                subprocess.run(["wine", *command], env=self.env, cwd=self.drive_c, stdin=subprocess.DEVNULL,
                               stdout=log, stderr=log, timeout=timeout, check=False)
            except subprocess.TimeoutExpired:
                self.stop()
                raise WineError(f"{command} took more than {timeout} s; see {self._log()}") from None


def main(argv):
    if len(argv) == 3 and argv[1] == "prepare":
        prepare_prefix(os.path.abspath(argv[2]))
        return 0
    if len(argv) == 3 and argv[1] == "remove":
        remove_prefix(os.path.abspath(argv[2]))
        return 0
    if len(argv) == 2 and argv[1] == "sessions-ended":
        left = session_processes()
        for pid, command in left:
            print(f"still running after the tests: process {pid}: {command}", file=sys.stderr)
        end_processes(left)
        return 1 if left else 0
    print("usage: wine.py prepare|remove DIR, or wine.py sessions-ended", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
