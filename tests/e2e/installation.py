r"""A product installation for the cases to seed, and what the tool should make of it.

    with Case() as case:
        seed_installation(case, APP_PATH)
        held = HeldFile(case, APP_PATH + r"\program\corvcore.dll")
        result = case.run_tool("--install")  # from APP_PATH's program folder
        held.release()

The layout is the one installers make: AppPath in the per-user product key,
the tool, Corvane.exe, Corvane.tlb and the installed libraries in
<AppPath>\program, the new libraries staged in <AppPath>\temp.
"""

import dataclasses
import os
import re
import shutil

from names import PRODUCT_KEY_USER, REG_SZ, STAGED_FILES
from wine import APP_PATH, TOOL_DIR, built


CLASS_ID = "{4B7D2E91-3A6C-4F08-9D15-72C3E8A0B6F4}"
CLASS_KEY = r"Software\Classes\CLSID" + "\\" + CLASS_ID
PROGID_KEY = r"Software\Classes\CorvaneConnection"
EXTENSION_KEY = r"Software\Classes\.cvn"
SHELL_KEYS = (CLASS_KEY, PROGID_KEY, EXTENSION_KEY)

# The product's files beside the libraries in program\, which the tool never moves or deletes.
PRODUCT_PROGRAMS = ("corvsetup.exe", "Corvane.exe", "Corvane.tlb")

HOLDER = r"C:\e2e\holder.exe"


def make_link(case, win_path, target, replace_folder=False):
    """Makes win_path a link to target, or re-points the link there, in one rename, its folders made first: a unix
    symbolic link inside the prefix's drive, which no Windows call of Wine makes. A file there is replaced; a
    folder only with replace_folder, which removes it with all it holds."""
    path = case.host_path(win_path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if replace_folder and os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    draft = path + ".relink"
    os.symlink(case.host_path(target), draft)
    os.replace(draft, path)


def user_folder(case):
    """C:\\users\\<name> of the user Wine runs as: the prefix's one user folder besides Public."""
    users = [name for name in case.listdir(r"C:\users") if name.lower() != "public"]
    if len(users) != 1:
        raise AssertionError(f"not one user folder in C:\\users: {users}")
    return rf"C:\users\{users[0]}"


# The README's installer sections, which the installer tests build as written.
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def readme_block(heading, language):
    """The first fenced block of that language under README.md's "### <heading>" section."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^### " + re.escape(heading) + r"\n(.*?)(?=^#{1,3} )", text, re.DOTALL | re.MULTILINE)
    if section is None:
        raise AssertionError(f"README.md has no {heading} section")
    block = re.search(r"^```" + language + r"\n(.*?)^```", section.group(1), re.DOTALL | re.MULTILINE)
    if block is None:
        raise AssertionError(f"README.md's {heading} section has no {language} block")
    return block.group(1)


def release_content(version, name):
    """What each file of a release holds in the installer tests."""
    return f"release {version} {name}".encode()


def installed_content(name):
    return f"installed {name}".encode()


def staged_content(name):
    return f"staged {name}".encode()


def product_program_content(name):
    return f"product {name}".encode()


# The version text of fixtures/library.cpp: a marker, the version, zeros.
# As library_version.h has them.
_VERSION_MARKER = b"e2e-library-version:"
_VERSION_CAPACITY = 96


def library_image(version, name):
    """A real DLL (fixtures/library.cpp) that reports "<version> <name>" to a process that loads it."""
    with open(built("e2e_library.dll"), "rb") as f:
        image = f.read()
    at = image.index(_VERSION_MARKER)
    text = _VERSION_MARKER + f"{version} {name}".encode()
    if len(text) >= _VERSION_CAPACITY:
        raise ValueError(f"version too long: {version} {name}")
    return image[:at] + text.ljust(_VERSION_CAPACITY, b"\0") + image[at + _VERSION_CAPACITY:]


def version_of(data):
    """What a library_image reports, read from its bytes; None for no file, "?" for a file that is no such image."""
    if data is None:
        return None
    at = data.find(_VERSION_MARKER)
    if at < 0:
        return "?"
    return data[at + len(_VERSION_MARKER):at + _VERSION_CAPACITY].partition(b"\0")[0].decode()


def seed_installation(case, app_path=APP_PATH, installed=STAGED_FILES, staged=STAGED_FILES, libraries=False):
    """AppPath in the per-user product key, Corvane.exe, Corvane.tlb and the installed libraries in program\\,
    the staged ones in temp\\. The tool comes with its first run (`Case.run_tool`).

    The libraries are short texts, or with `libraries` real DLLs that processes can load, the installed ones
    of version "old" and the staged ones of version "new" (library_image)."""
    case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, app_path)
    if libraries:
        # Wine has libraries of its own under some of these names, which it would load in place of the file
        # named by its path; Windows loads the file.
        for name in STAGED_FILES:
            case.set_value(WINE_OVERRIDES_KEY, name[:-len(".dll")], REG_SZ, "native,builtin")
    case.make_dir(app_path + r"\program")
    case.make_dir(app_path + r"\temp")
    for name in PRODUCT_PROGRAMS[1:]:
        case.write_file(rf"{app_path}\program\{name}", product_program_content(name))
    for name in installed:
        content = library_image("old", name) if libraries else installed_content(name)
        case.write_file(rf"{app_path}\program\{name}", content)
    for name in staged:
        content = library_image("new", name) if libraries else staged_content(name)
        case.write_file(rf"{app_path}\temp\{name}", content)


def shell_integration(root, tool_dir=TOOL_DIR):
    """{key: {value name: text}} of the 13 entries the tool writes under root, the tool being in tool_dir."""
    program = tool_dir + r"\Corvane.exe"
    return {
        rf"{root}\{CLASS_KEY}": {"": "Pelko Properties"},
        rf"{root}\{CLASS_KEY}\InprocServer32": {"": tool_dir + r"\corvcore.dll", "ThreadingModel": "Apartment"},
        rf"{root}\{EXTENSION_KEY}": {"": "CorvaneConnection"},
        rf"{root}\{EXTENSION_KEY}\ShellNew": {"Command": f'"{program}" "/newfile" "%2"'},
        rf"{root}\{PROGID_KEY}": {"": "Corvane Connection"},
        rf"{root}\{PROGID_KEY}\DefaultIcon": {"": program},
        rf"{root}\{PROGID_KEY}\CLSID": {"": CLASS_ID},
        rf"{root}\{PROGID_KEY}\shell\open\command": {"": f'"{program}" "%1"'},
        rf"{root}\{PROGID_KEY}\shellex\{{00021500-0000-0000-C000-000000000046}}": {"": CLASS_ID},
        rf"{root}\{PROGID_KEY}\shellex\ContextMenuHandlers\PelkoSheet": {"": CLASS_ID},
        rf"{root}\{PROGID_KEY}\shellex\IconHandler": {"": CLASS_ID},
        rf"{root}\{PROGID_KEY}\shellex\PropertySheetHandlers\PelkoSheet": {"": CLASS_ID},
    }


def registered_files(registry, root):
    """{where: file path} of every file the shell integration under root names."""
    found = {}
    server = registry.value(rf"{root}\{CLASS_KEY}\InprocServer32")
    icon = registry.value(rf"{root}\{PROGID_KEY}\DefaultIcon")
    command = registry.value(rf"{root}\{PROGID_KEY}\shell\open\command")
    new_file = registry.value(rf"{root}\{EXTENSION_KEY}\ShellNew", "Command")
    if server:
        found["InprocServer32"] = server.value
    if icon:
        found["DefaultIcon"] = icon.value
    for where, value in (("shell\\open\\command", command), ("ShellNew", new_file)):
        if value and value.value.startswith('"'):
            found[where] = value.value[1:].partition('"')[0]
    return found


def library_files(case, folder):
    """{name: bytes} of the files in a folder of the installation, the product's programs left out."""
    programs = {name.lower() for name in PRODUCT_PROGRAMS}
    return {name: case.read_file(rf"{folder}\{name}") for name in case.listdir(folder) if name.lower() not in programs}


def found_shell_integration(registry, root):
    """{key: {value name: text}} of every key with values under the three keys of the shell integration."""
    found = {}
    for base in SHELL_KEYS:
        for key in registry.keys_under(rf"{root}\{base}"):
            values = registry.values(key)
            if values:
                found[key] = {name: value.value for name, value in values.items()}
    return found


def shell_keys_present(registry, root):
    """The keys of the shell integration that exist under root."""
    return [base for base in SHELL_KEYS if registry.has_key(rf"{root}\{base}")]


# Folders of drive C: that Wine itself writes to during a session, and the
# driver's own.
_WINE_FOLDERS = {"windows", "users", "programdata", "e2e"}


def drive_files(case):
    """{Windows path: bytes} of every file on drive C: outside the folders Wine and the driver write to."""
    files = {}
    for folder, subfolders, names in os.walk(case.drive_c):
        if folder == case.drive_c:
            subfolders[:] = [s for s in subfolders if s.lower() not in _WINE_FOLDERS]
        relative = os.path.relpath(folder, case.drive_c)
        for name in names:
            win_path = "C:\\" + ("" if relative == "." else relative.replace("/", "\\") + "\\") + name
            with open(os.path.join(folder, name), "rb") as f:
                files[win_path] = f.read()
    return files


class HeldFile:
    """A file held open by a process of the case's session, until release() or the session's end: with no
    sharing, or with `share_read` shared for reading only (others may read it, not move, delete or write it)."""

    def __init__(self, case, win_path, flag=r"C:\e2e\holder.stop", share_read=False):
        self.case = case
        self.path = win_path
        self.flag = flag
        if not case.exists(HOLDER):
            case.copy_in(built("e2e_holder.exe"), HOLDER)
        result = case.run(HOLDER, "start", win_path, flag, *(["read"] if share_read else []))
        if result.exit_code != 0:
            raise AssertionError(f"could not hold {win_path}: {result}")

    def release(self):
        """Lets go of the file; returns once it is free."""
        result = self.case.run(HOLDER, "stop", self.flag)
        if result.exit_code != 0:  # a starved holder on a loaded machine gets one more wait
            result = self.case.run(HOLDER, "stop", self.flag)
        if result.exit_code != 0:
            raise AssertionError(f"could not let go of {self.path}: {result}")


# --- The tool's own log, read back after an installer ran it -----------------

@dataclasses.dataclass
class ToolRun:
    mode: str = ""
    exit_code: int = -1
    lines: list = dataclasses.field(default_factory=list)


def tool_runs(case, log):
    """The runs of the tool that its log holds, in order; the log is removed, so the next run starts afresh."""
    text = case.read_file(log)
    if text is None:
        return []
    os.remove(case.host_path(log))
    runs = []
    for line in text.decode("utf-8").splitlines():
        body = line[24:]  # after the time stamp
        if " started: " in body:
            runs.append(ToolRun())
        if not runs:
            raise AssertionError(f"the tool's log starts inside a run: {line}")
        runs[-1].lines.append(body)
        mode = re.match(r"mode: (\w+);", body)
        end = re.match(r"exit code (\d+) ", body)
        if mode:
            runs[-1].mode = mode.group(1)
        if end:
            runs[-1].exit_code = int(end.group(1))
    return runs


def summary(runs):
    """(mode, exit code) of each run."""
    return [(run.mode, run.exit_code) for run in runs]


# --- Running applications and the tests' own Restart Manager ------------------

APP = r"C:\e2e\app.exe"
APPS_FOLDER = r"C:\e2e\apps"
WINE_OVERRIDES_KEY = r"HKEY_CURRENT_USER\Software\Wine\DllOverrides"


def install_restart_manager(case):
    """Puts the tests' own rstrtmgr.dll in the prefix's system32, in place of Wine's, which lists nothing."""
    target = case.host_path(r"C:\windows\system32\rstrtmgr.dll")
    # The prefix's system files are links to the prepared prefix's: replace, never write through.
    if os.path.lexists(target):
        os.remove(target)
    case.copy_in(built("rstrtmgr.dll"), r"C:\windows\system32\rstrtmgr.dll")
    case.set_value(WINE_OVERRIDES_KEY, "rstrtmgr", REG_SZ, "native")


def start_app(case, name, kind, files, program=APP, load=False):
    """Starts an application of tests/e2e/app.cpp (kind "restartable", "closable" or "reboot") that holds files:
    opened for reading and shared for reading only, or with `load` loaded as libraries (LoadLibraryW)."""
    with open(built("e2e_app.exe"), "rb") as f:
        app = f.read()
    if case.read_file(program) != app:
        case.write_file(program, app)
    result = case.run(program, "start", name, kind, *(["--load"] if load else []), *files)
    if result.exit_code != 0:
        raise AssertionError(f"could not start {name}: {result}")


def restart_manager_log(case):
    """The shutdowns and restarts of the tests' own Restart Manager, as "shutdown NAME" and "restart NAME"."""
    text = case.read_file(APPS_FOLDER + r"\rm.log")
    return text.decode("utf-8").splitlines() if text else []


def loads(case, name):
    """What the application got at each of its starts: a list of {file path: first line of its content}, or of
    {file path: the version it reports} for an application that loads its files."""
    text = case.read_file(rf"{APPS_FOLDER}\{name}.loaded")
    starts = []
    for line in (text.decode("utf-8").splitlines() if text else []):
        if line == "start":
            starts.append({})
        elif starts:
            path, _, content = line.partition("=")
            starts[-1][path] = content
    return starts
