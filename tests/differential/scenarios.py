r"""The differential scenarios: one table, played both in the simulated Windows and under Wine.

Each scenario is a starting state (files, held files, registry values, the
restart-time list, the tool's folder) and steps (runs of the tool, files let
go). After the steps both sides record the end state, restart, and record it
again. tests/e2e/test_differential.py plays the table on both sides and
compares what they give.

Where Wine is known to differ from Windows, the simulated Windows follows
Windows and the scenario is built so that the difference cannot show:
- Wine's Restart Manager is a stub: it reports no holders and closes nothing.
  A held file here is held by a process that the Restart Manager cannot close
  (a service, or a program that ignores the request), so on both sides the
  replacement or deletion goes to the restart-time fallback. Shutting
  holders down is left to the simulated Windows' own tests.
- Running applications (`apps`) are played with the tests' own Restart
  Manager in place of Wine's (tests/e2e/fixtures/rstrtmgr.cpp, written from
  Windows' documentation, as the simulated one is): it lists, shuts down and
  starts again real processes that announce the files they hold.
- Wine's ShellExecuteW and HKEY_CLASSES_ROOT ignore HKCU\Software\Classes.
  The https handler that receives the event page is registered per machine;
  the tool's per-user class registrations are compared as registry entries,
  never through a lookup.
- Wine's MoveFileExW replaces a read-only file; Windows refuses with
  ERROR_ACCESS_DENIED. No scenario moves a file over a read-only one.
- Wine's type library registration writes the library's path and folder with
  the "\\?\" prefix; Windows writes them as the path was given. The Wine
  side's text drops the prefix there.
"""

import dataclasses

# The Windows-side tests' shared names (tests/e2e, on the path of whoever
# imports these scenarios).
from names import (HKCU, HKLM, PENDING, PRODUCT_KEY_MACHINE, PRODUCT_KEY_USER, REG_BINARY, REG_MULTI_SZ, REG_SZ,
                   SESSION_MANAGER_KEY, STAGED_FILES, long_folder)

APP = r"C:\Corvane"
# The product's layout: the tool runs from the program folder under AppPath.
TOOL_DIR = APP + r"\program"
# Where running applications other than the product's own program run from.
OTHER_PROGRAM = r"C:\e2e\app.exe"

# The registry the comparison looks at: the product keys and every class
# registration the tool writes, under both roots.
_CLASS_TREES = (r"CLSID\{4B7D2E91-3A6C-4F08-9D15-72C3E8A0B6F4}", "CorvaneConnection", ".cvn",
                r"CLSID\{9E21C5D7-6B84-4A3F-8C02-1D5F7B93E460}", "Corvane.object", "Corvane.object.1",
                r"TypeLib\{2F8A6C13-D94E-4B71-A5C8-0E3B69D2F715}", r"Interface\{6A1D4F82-3C5B-4E97-B208-91E7D3C5A4F6}")
WATCHED_TREES = tuple(f"{root}\\Software\\Halvorn Software" for root in (HKLM, HKCU)) + tuple(
    f"{root}\\Software\\Classes\\{tree}" for root in (HKLM, HKCU) for tree in _CLASS_TREES)
# Of the Session Manager key, only the restart-time list.
WATCHED_VALUES = ((SESSION_MANAGER_KEY, PENDING),)


@dataclasses.dataclass
class Scenario:
    name: str
    # {Windows path: content}; folders are made as the files need them.
    files: dict = dataclasses.field(default_factory=dict)
    folders: tuple = ()
    # Files with the read-only attribute.
    read_only: tuple = ()
    # (key, name, type, data): text, a list of texts (REG_MULTI_SZ), a number, or raw bytes.
    values: list = dataclasses.field(default_factory=list)
    # The restart-time list as seeded before the first run: a list of texts, or (type, raw bytes).
    pending: object = None
    held: tuple = ()
    # Running applications: (name, kind, files, program), kind "restartable",
    # "closable" or "reboot" (only a restart of the system ends it).
    apps: tuple = ()
    tool_dir: str = TOOL_DIR
    # ("run", argument...) or ("release", path)
    steps: tuple = ()
    # Where Wine differs from Windows in what the scenario touches (filled in
    # by wine_differences()), and anything else worth saying.
    note: str = ""


def installed(name):
    return f"installed {name}"


def staged(name):
    return f"staged {name}"


def installation(app=APP, installed_names=STAGED_FILES, staged_names=STAGED_FILES):
    """The files of an installation in place with its staged update."""
    files = {rf"{app}\program\{n}": installed(n) for n in installed_names}
    files.update({rf"{app}\temp\{n}": staged(n) for n in staged_names})
    return files


def app_path(text, type_=REG_SZ):
    return (PRODUCT_KEY_USER, "AppPath", type_, text)


def _scenarios():
    core = rf"{APP}\program\corvcore.dll"
    install = ("run", "--install")
    uninstall = ("run", "--uninstall")
    table = [
        # Install.
        Scenario("install fresh", installation(installed_names=()), folders=(rf"{APP}\program",),
                 values=[app_path(APP)], steps=(install,)),
        Scenario("install over an installation", installation(), values=[app_path(APP)], steps=(install,)),
        Scenario("install twice, per machine", installation(), values=[app_path(APP)],
                 steps=(("run", "--install", "--scope=machine"), ("run", "--install", "--scope=machine"))),
        Scenario("install over a held library", installation(), values=[app_path(APP)], held=(core,),
                 steps=(install,)),
        Scenario("install over two held libraries, then again once they are let go", installation(),
                 values=[app_path(APP)], held=(core, rf"{APP}\program\xlat0419.dll"),
                 steps=(install, ("release", core), ("release", rf"{APP}\program\xlat0419.dll"), install)),
        Scenario("install with a missing staged file",
                 installation(staged_names=tuple(n for n in STAGED_FILES if n != "xlat0407.dll")),
                 values=[app_path(APP)], steps=(install,)),
        Scenario("install with read-only staged libraries", installation(), values=[app_path(APP)],
                 read_only=(rf"{APP}\temp\corvcore.dll", rf"{APP}\temp\xlat0409.dll"), steps=(install, uninstall)),
        Scenario("install without an installation folder", {}, values=[app_path(APP)], steps=(install,)),
        Scenario("install with the tool in another folder", installation(), values=[app_path(APP)],
                 tool_dir=r"C:\Tools\Corvane Setup", steps=(install,)),
        Scenario("install and uninstall with the tool in the maker's folder", installation(), values=[app_path(APP)],
                 tool_dir=r"C:\Program Files\Halvorn Software\Corvane", steps=(install, uninstall)),
        # Uninstall.
        Scenario("uninstall", installation(), values=[app_path(APP)], steps=(uninstall,)),
        Scenario("uninstall without arguments, after an install per user", installation(), values=[app_path(APP)],
                 steps=(install, ("run",))),
        Scenario("uninstall with a held library", installation(), values=[app_path(APP)], held=(core,),
                 steps=(uninstall,)),
        Scenario("uninstall with a read-only library", installation(), values=[app_path(APP)],
                 read_only=(core,), steps=(uninstall,)),
        Scenario("uninstall of an empty folder", {}, folders=(rf"{APP}\program", rf"{APP}\temp"),
                 values=[app_path(APP)], steps=(uninstall,)),
        Scenario("uninstall per machine after an install per machine", installation(), values=[app_path(APP)],
                 steps=(("run", "--install", "--scope=machine"), ("run", "--uninstall", "--scope=machine"))),
        Scenario("uninstall while held, then install once let go", installation(), values=[app_path(APP)],
                 held=(core,), steps=(uninstall, ("release", core), install)),
        # The automation server.
        Scenario("register per user", values=[app_path(APP)], steps=(("run", "--installRegister"),)),
        Scenario("register per machine", values=[app_path(APP)],
                 steps=(("run", "--installRegister", "--scope=machine"),)),
        Scenario("register and unregister per user", values=[app_path(APP)],
                 steps=(("run", "--installRegister"), ("run", "--uninstallUnregister"))),
        Scenario("register and unregister per machine", values=[app_path(APP)],
                 steps=(("run", "--installRegister", "--scope=Machine"),
                        ("run", "--uninstallUnregister", "--scope=Machine"))),
        Scenario("unregister with nothing registered", values=[app_path(APP)],
                 steps=(("run", "--uninstallUnregister"), ("run", "--uninstallUnregister", "--scope="))),
        # The install event page.
        Scenario("event page without a stored ID", values=[app_path(APP)], steps=(("run", "--startRegistration"),
                                                                                ("run", "--startRegistration"))),
        Scenario("event page with an ID per machine", values=[app_path(APP), (PRODUCT_KEY_MACHINE, "EventID", REG_SZ,
                                                                            "id&with=odd?characters")],
                 steps=(("run", "--startRegistration"),)),
        Scenario("event page with an ID per user only", values=[app_path(APP), (PRODUCT_KEY_USER, "EventID", REG_SZ,
                                                                              "per-user-id")],
                 steps=(("run", "--startRegistration"),)),
        Scenario("event page with an ID of 100 characters", values=[
            app_path(APP), (PRODUCT_KEY_MACHINE, "EventID", REG_SZ, "e" * 100)], steps=(("run", "--startRegistration"),)),
        Scenario("install makes an event ID, the event page carries it", installation(), values=[app_path(APP)],
                 steps=(install, ("run", "--startRegistration"))),
    ]

    # Class registrations found in place: an earlier installation's, with
    # keys added below them, and another program's beside them.
    shell_class = r"Software\Classes\CLSID\{4B7D2E91-3A6C-4F08-9D15-72C3E8A0B6F4}"
    automation_class = r"Software\Classes\CLSID\{9E21C5D7-6B84-4A3F-8C02-1D5F7B93E460}"
    for root, scope in ((HKCU, "user"), (HKLM, "machine")):
        earlier = [
            (rf"{root}\Software\Classes\.cvn", "", REG_SZ, "CorvaneConnection"),
            (rf"{root}\Software\Classes\.cvn\OpenWithProgids", "Other.Viewer", REG_SZ, ""),
            (rf"{root}\Software\Classes\CorvaneConnection\shell\edit\command", "", REG_SZ, "notepad.exe %1"),
            (rf"{root}\{shell_class}\InprocServer32", "", REG_SZ, r"C:\Old\corvcore.dll"),
            (rf"{root}\{automation_class}\LocalServer32", "", REG_SZ, r"C:\Old\Corvane.exe"),
            (rf"{root}\Software\Classes\Corvane.object\CurVer", "", REG_SZ, "Corvane.object.0"),
            (rf"{root}\Software\Classes\Other.Viewer", "", REG_SZ, "another program's"),
        ]
        table += [
            Scenario(f"install over an earlier registration per {scope}", installation(),
                     values=[app_path(APP)] + earlier, steps=(("run", "--install", f"--scope={scope}"),)),
            Scenario(f"uninstall and unregister an earlier registration per {scope}", installation(),
                     values=[app_path(APP)] + earlier,
                     steps=(("run", "--uninstall", f"--scope={scope}"),
                            ("run", "--uninstallUnregister", f"--scope={scope}"))),
        ]

    # AppPath forms of the hostile table, each installed over and uninstalled.
    forms = [
        ("empty", ""),
        ("every installed path just fits", long_folder(232)),
        ("the longest name does not fit", long_folder(233)),
        ("the longest that reads", long_folder(259)),
        ("too long to read", long_folder(260)),
        ("far too long to read", long_folder(1000)),
        ("a file", r"C:\hostile\corvane.txt"),
        ("prefixed", "\\\\?\\" + APP),
        ("forward slashes and a trailing one", "C:/Corvane/"),
        ("a trailing backslash", APP + "\\"),
        ("a trailing dot", APP + "."),
        ("a trailing blank", APP + " "),
        ("a dot-dot component", APP + r"\..\Corvane"),
        ("relative", "Corvane"),
        ("a network path", r"\\server\share\Corvane"),
        ("the root of the drive", "C:\\"),
        ("another letter case", r"c:\CORVANE"),
    ]
    for why, text in forms:
        files = installation()
        files[r"C:\hostile\corvane.txt"] = "not the product's"
        if len(text) > 200 and text.startswith("C:\\hostile"):
            files.update(installation(text))
        table.append(Scenario(f"AppPath {why}", files, values=[app_path(text)],
                              steps=(install, ("run", "--uninstall"))))
    # Restart-time entries recorded for AppPaths stored another way.
    for why, text, folder in (("prefixed", "\\\\?\\" + APP, APP), ("forward slashes", "C:/Corvane/", APP),
                              ("a trailing blank", APP + " ", APP + " "), ("a trailing dot", APP + ".", APP)):
        held_core = rf"{folder}\program\corvcore.dll"
        table.append(Scenario(f"AppPath {why}, a library held", {**installation(), **installation(folder)},
                              values=[app_path(text)], held=(held_core,),
                              steps=(uninstall, ("release", held_core), install)))
    table += [
        Scenario("AppPath missing", installation(), steps=(install, uninstall)),
        Scenario("AppPath of another type", installation(), values=[app_path(APP.encode("utf-16-le"), REG_BINARY)],
                 steps=(install, uninstall)),
        Scenario("AppPath without its NUL", installation(), values=[app_path((APP + "x").encode("utf-16-le"))],
                 steps=(install, uninstall)),
        Scenario("AppPath only per machine", installation(),
                 values=[(PRODUCT_KEY_MACHINE, "AppPath", REG_SZ, APP)], steps=(install, uninstall)),
        Scenario("AppPath in a folder with a trailing blank beside one without", {
            **installation(), **{rf"C:\Corvane \program\{n}": "beside" for n in STAGED_FILES}},
                 values=[app_path(APP + " ")], steps=(install, uninstall)),
    ]

    # The product running: shut down once, started again once after the run.
    libraries = tuple(rf"{APP}\program\{n}" for n in STAGED_FILES)
    product = ("Corvane Terminal", "restartable", libraries, rf"{APP}\program\Corvane.exe")
    guard = ("guard", "reboot", (rf"{APP}\program\msvcp140.dll",), OTHER_PROGRAM)
    shell = ("shell", "restartable", (core,), OTHER_PROGRAM)
    table += [
        Scenario("install with the product running", installation(), values=[app_path(APP)], apps=(product,),
                 steps=(install,)),
        Scenario("install with the product running and a library held until the restart", installation(),
                 values=[app_path(APP)], apps=(guard, product), steps=(install,)),
        Scenario("install with one library each held by a restartable and a closable program", installation(),
                 values=[app_path(APP)],
                 apps=(("agent", "closable", (rf"{APP}\program\vcruntime140_1.dll",), OTHER_PROGRAM), shell),
                 steps=(install,)),
        Scenario("uninstall with the product and the shell running", installation(), values=[app_path(APP)],
                 apps=(product, shell), steps=(uninstall,)),
    ]

    # The restart-time list seeded with foreign entries, then an uninstall
    # with a held library and an install once it is let go.
    foreign = {
        "prefixed entries of another product": [r"\??\C:\Other\temp\corvcore.dll", r"!\??\C:\Other\program\corvcore.dll",
                                                r"\??\C:\Other\old.dll", ""],
        "a network path": [r"\??\UNC\server\share\Corvane\program\corvcore.dll", ""],
        "our library in another case and form": [r"\??\c:\CORVANE\PROGRAM\CORVCORE.DLL", "",
                                                 r"\??\C:\Corvane\.\program\xlat0409.dll", ""],
        "our library as a move target": [r"\??\C:\Other\temp\corvcore.dll", r"!\??\C:\Corvane\program\corvcore.dll"],
        "entries without a prefix": [r"C:\Other\old.dll", "", r"\\?\C:\Other\temp\corvcore.dll", ""],
        "a lone source, its target and the closing string missing":
            (REG_MULTI_SZ, "\\??\\C:\\Other\\old.dll\0".encode("utf-16-le")),
        "an empty string after the closing one":
            (REG_MULTI_SZ, "\\??\\C:\\Other\\old.dll\0\0\0\0".encode("utf-16-le")),
        "strings after the closing one":
            (REG_MULTI_SZ, "\\??\\C:\\Other\\old.dll\0\0\0\\??\\C:\\Other\\late.dll\0\0\0".encode("utf-16-le")),
        "an odd entry count": [r"\??\C:\Other\old.dll"],
        "a value of another type": (REG_SZ, "\\??\\C:\\Other\\old.dll\0\0".encode("utf-16-le")),
        "a binary value": (REG_BINARY, b"\x01\x02\x03"),
    }
    for why, entries in foreign.items():
        files = installation()
        files.update({r"C:\Other\temp\corvcore.dll": "other staged", r"C:\Other\program\corvcore.dll": "other installed",
                      r"C:\Other\old.dll": "other old", r"C:\Other\late.dll": "other late"})
        table.append(Scenario(f"restart-time list with {why}", files, values=[app_path(APP)], pending=entries,
                              held=(core,), steps=(uninstall, ("release", core), install)))
        # The install meets the list first, as another program left it.
        if why.startswith(("a lone source", "an empty string", "strings after")):
            table.append(Scenario(f"install over a held library, restart-time list with {why}", files,
                                  values=[app_path(APP)], pending=entries, held=(core,), steps=(install,)))

    # The setup log, and the options that change nothing.
    log = r"--log=C:\logs\setup.log"
    table += [
        Scenario("install and uninstall with a log", installation(), folders=(r"C:\logs",), values=[app_path(APP)],
                 steps=(("run", "--install", log), ("run", "--uninstall", log))),
        Scenario("install over a held library with a log", installation(), folders=(r"C:\logs",),
                 values=[app_path(APP)], held=(core,), steps=(("run", "--install", log),)),
        Scenario("uninstall of a refused AppPath with a log", installation(), folders=(r"C:\logs",),
                 values=[app_path(long_folder(233))], steps=(("run", "--uninstall", log),)),
        Scenario("install with a log that cannot be written", installation(), values=[app_path(APP)],
                 steps=(("run", "--install", r"--log=C:\missing\setup.log"),)),
        Scenario("help and version change nothing", installation(), values=[app_path(APP)],
                 steps=(("run", "--help"), ("run", "--version"), ("run", "--install", "/?"), ("run", "-h", "--version"),
                        ("run", "--uninstall", "--version"))),
    ]
    return table


def wine_differences(scenario):
    """What of Wine's known differences from Windows the scenario runs into, and how it keeps them out of sight."""
    runs = [step for step in scenario.steps if step[0] == "run"]
    notes = []
    if scenario.held:
        notes.append("Wine's Restart Manager closes nothing: the holders are ones Windows' cannot close either")
    if any("--startRegistration" in run for run in runs):
        notes.append("Wine's shell ignores per-user classes: the https handler is registered per machine")
    if any("--installRegister" in run for run in runs):
        notes.append(r"Wine prefixes the type library's registered paths with \\?\: dropped from its text")
    return notes


SCENARIOS = _scenarios()
for _scenario in SCENARIOS:
    _scenario.note = "; ".join(filter(None, [_scenario.note] + wine_differences(_scenario)))
assert len({s.name for s in SCENARIOS}) == len(SCENARIOS), "every scenario needs a name of its own"
