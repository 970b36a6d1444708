"""An upgrade or an uninstall while applications hold the product's libraries, with real processes.

The libraries are real DLLs that report their version (library_image), and the
applications load them as a program loads its libraries (LoadLibraryW), so
Wine treats them as Windows treats a loaded library: it may be renamed within
its folder, not deleted, moved over or written. The prefix's Restart Manager
is the tests' own (fixtures/rstrtmgr.cpp): it lists the applications of app.cpp
that hold a registered file, ends them on RmShutdown and starts the
restartable ones again on RmRestart; one of kind "reboot" stands for an
application that cannot be shut down (a service, an elevated process, the
product in another user's session). Each case reads the exit code, the version
of every library, the aside copies, the restart-time list, how often each
application was shut down and started, and what each restarted or newly
started application loaded; then it restarts (ends the Wine session, so that
the restart-time operations run) and runs the tool again.

An unelevated run cannot be shown here: under Wine every process has an
elevated administrator's token, so the tool may always schedule restart-time
operations. The host tests run it in the simulated Windows.
"""

import dataclasses
import os
import re
import unittest

from installation import (APPS_FOLDER, HeldFile, install_restart_manager, library_image, loads, restart_manager_log,
                          seed_installation, start_app, version_of)
from names import PENDING, SESSION_MANAGER_KEY, STAGED_FILES, whole_set_at_restart
from wine import APP_PATH, Case

PROGRAM = APP_PATH + r"\program"
TEMP = APP_PATH + r"\temp"
PRODUCT = PROGRAM + r"\Corvane.exe"
LIBRARIES = [rf"{PROGRAM}\{name}" for name in STAGED_FILES]
ASIDE = re.compile(r"^(.+\.dll)\.[0-9a-f]{8}\.aside$")
# The library that the application that cannot be shut down keeps.
KEPT = "msvcp140.dll"


def whole(version, names=STAGED_FILES):
    """{name: what it reports} of a whole set of one version."""
    return {name: f"{version} {name}" for name in names}


@dataclasses.dataclass(frozen=True)
class Upgrade:
    """One upgrade with Corvane running on all 13 libraries, and what it must leave."""

    title: str
    guard: str = ""  # how an application that cannot be shut down holds KEPT: "load", "open" or none
    missing: str = ""  # a library the release lacks
    staged_held: str = ""  # a staged library that a program no Restart Manager knows holds shared for reading
    exit_code: int = 0
    now: str = "new"  # the version of all 13 libraries after the run
    product_started_on: tuple = ("old", "new")  # the version the product found at each start
    pending: str = ""  # "aside deletion", "13 moves" or none


UPGRADES = [
    Upgrade("a loaded library kept by an application that cannot be shut down is renamed aside",
            guard="load", exit_code=3010, now="new", pending="aside deletion"),
    Upgrade("a library kept open without delete sharing holds the whole set back until the restart",
            guard="open", exit_code=3010, now="old", product_started_on=("old", "old"), pending="13 moves"),
    Upgrade("a release missing a library changes nothing", missing="xlat0816.dll", exit_code=1, now="old",
            product_started_on=("old",)),
    # Found before anything changes: the product is not shut down for a pass that could not finish.
    Upgrade("a staged library held open changes nothing", staged_held="vcruntime140_1.dll", exit_code=1, now="old",
            product_started_on=("old",)),
]


class RunningProductTest(unittest.TestCase):
    def new_case(self, **seed):
        return self.seeded(self.enterContext(Case()), **seed)

    def seeded(self, case, **seed):
        seed_installation(case, APP_PATH, libraries=True, **seed)
        install_restart_manager(case)
        return case

    def pending(self, case):
        """The restart-time list; this ends the session and every application, so the restart is next."""
        value = case.registry().value(SESSION_MANAGER_KEY, PENDING)
        # Wine numbers the processes of the next session afresh: an ended application's announcement could
        # name a new one.
        for name in case.listdir(APPS_FOLDER):
            if name.endswith(".txt"):
                os.remove(case.host_path(rf"{APPS_FOLDER}\{name}"))
        return [] if value is None else value.value

    def versions(self, case, folder=PROGRAM):
        """{name: what it reports, or None when missing} of the 13 libraries in the folder."""
        return {name: version_of(case.read_file(rf"{folder}\{name}")) for name in STAGED_FILES}

    def asides(self, case):
        return [name for name in case.listdir(PROGRAM) if ASIDE.match(name)]

    def started_on(self, case, app):
        """{library name: the version it loaded} at each start of the application."""
        return [{path.rpartition("\\")[2]: version for path, version in start.items()} for start in loads(case, app)]

    def assertStartsOnWholeSets(self, case, app, versions):
        self.assertEqual(self.started_on(case, app), [whole(v) for v in versions], f"what {app} loaded")

    def assertNewProcessLoads(self, case, name, version):
        start_app(case, name, "closable", LIBRARIES, load=True)
        self.assertStartsOnWholeSets(case, name, [version])

    def stage(self, case, version):
        for name in STAGED_FILES:
            case.write_file(rf"{TEMP}\{name}", library_image(version, name))

    def assertRunAgainInstalls(self, case, version):
        """A later install of the release in temp\\: the whole set, nothing left over."""
        result = case.run_tool("--install")
        self.assertEqual((result.exit_code, result.stderr), (0, ""), result)
        self.assertEqual(self.versions(case), whole(version))
        self.assertEqual(self.asides(case), [])
        self.assertEqual(self.pending(case), [])

    def test_upgrades_with_the_product_running(self):
        for u in UPGRADES:
            with self.subTest(u.title), Case() as case:
                staged = [name for name in STAGED_FILES if name != u.missing]
                self.seeded(case, staged=staged)
                staged_before = {name: case.read_file(rf"{TEMP}\{name}") for name in staged}
                program_before = {name: case.read_file(rf"{PROGRAM}\{name}") for name in STAGED_FILES}
                if u.guard:
                    start_app(case, "guard", "reboot", [rf"{PROGRAM}\{KEPT}"], load=u.guard == "load")
                start_app(case, "Corvane Terminal", "restartable", LIBRARIES, program=PRODUCT, load=True)
                if u.staged_held:
                    HeldFile(case, rf"{TEMP}\{u.staged_held}", share_read=True)  # until the session ends

                result = case.run_tool("--install")
                self.assertEqual(result.exit_code, u.exit_code, result)
                if u.exit_code == 1:
                    self.assertRegex(result.stderr.splitlines()[-1], r"^ReplaceFileRobust failed: \d+$")
                if u.missing:
                    self.assertEqual(result.stderr.splitlines()[-1], "ReplaceFileRobust failed: 2")
                self.assertEqual(self.versions(case), whole(u.now))
                if u.now == "old":  # nothing changed: both folders as they were, byte for byte
                    self.assertEqual({name: case.read_file(rf"{PROGRAM}\{name}") for name in STAGED_FILES},
                                     program_before)
                    self.assertEqual({name: case.read_file(rf"{TEMP}\{name}") for name in staged}, staged_before)
                else:
                    self.assertEqual(self.versions(case, TEMP), dict.fromkeys(STAGED_FILES))
                asides = self.asides(case)
                self.assertEqual([ASIDE.match(a).group(1) for a in asides], [KEPT] if u.guard == "load" else [])
                self.assertEqual(restart_manager_log(case), ["shutdown Corvane Terminal", "restart Corvane Terminal"]
                                 if len(u.product_started_on) > 1 else [])
                self.assertStartsOnWholeSets(case, "Corvane Terminal", u.product_started_on)
                self.assertNewProcessLoads(case, "started after the run", u.now)

                pending = self.pending(case)  # the session ends: every application with it
                if u.pending == "aside deletion":
                    self.assertEqual(pending, [rf"\??\{PROGRAM}\{asides[0]}", ""])
                elif u.pending == "13 moves":
                    self.assertEqual(pending, whole_set_at_restart(APP_PATH))
                else:
                    self.assertEqual(pending, [])

                # The restart, then the installer runs again: with the release it staged when this one
                # failed, with the next one after a success.
                after = "new" if u.pending else u.now
                self.assertNewProcessLoads(case, "started after the restart", after)
                self.assertEqual(self.versions(case), whole(after))
                self.assertEqual(self.asides(case), [])
                self.assertEqual(self.pending(case), [])
                if u.missing:
                    case.write_file(rf"{TEMP}\{u.missing}", library_image("new", u.missing))
                if after == "new":
                    self.stage(case, "next")
                self.assertRunAgainInstalls(case, "next" if after == "new" else "new")

    def test_one_restartable_application_holding_all_13_is_shut_down_and_started_once(self):
        case = self.new_case()
        start_app(case, "Corvane Terminal", "restartable", LIBRARIES, program=PRODUCT, load=True)
        result = case.run_tool("--install")
        self.assertEqual((result.exit_code, result.stderr), (0, ""), result)
        self.assertEqual(self.versions(case), whole("new"))
        self.assertEqual(self.asides(case), [])
        self.assertEqual(restart_manager_log(case), ["shutdown Corvane Terminal", "restart Corvane Terminal"])
        self.assertStartsOnWholeSets(case, "Corvane Terminal", ["old", "new"])
        self.assertEqual(self.pending(case), [])

    def test_only_the_restartable_holder_is_started_again(self):
        case = self.new_case()
        start_app(case, "Corvane Terminal", "restartable", [rf"{PROGRAM}\corvcore.dll"], program=PRODUCT, load=True)
        start_app(case, "Sync Agent", "closable", [rf"{PROGRAM}\vcruntime140_1.dll"], load=True)
        result = case.run_tool("--install")
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(self.versions(case), whole("new"))
        log = restart_manager_log(case)
        self.assertEqual(sorted(log[:2]), ["shutdown Corvane Terminal", "shutdown Sync Agent"])
        self.assertEqual(log[2:], ["restart Corvane Terminal"])
        self.assertEqual(self.started_on(case, "Corvane Terminal"),
                         [{"corvcore.dll": "old corvcore.dll"}, {"corvcore.dll": "new corvcore.dll"}])
        self.assertEqual(len(loads(case, "Sync Agent")), 1)

    def test_aside_copies_an_earlier_run_left_are_gone_after_the_next_install_or_uninstall(self):
        # What a run that could not delete its aside copies leaves (unelevated, or cut off): one beside its
        # library, one whose library is gone, which is then the only copy.
        for option in ("--install", "--uninstall"):
            with self.subTest(option), Case() as case:
                self.seeded(case, installed=[name for name in STAGED_FILES if name != "xlat0409.dll"])
                case.write_file(rf"{PROGRAM}\corvcore.dll.0badc0de.aside", library_image("older", "corvcore.dll"))
                case.write_file(rf"{PROGRAM}\xlat0409.dll.0badc0de.aside", library_image("old", "xlat0409.dll"))
                result = case.run_tool(option)
                self.assertEqual((result.exit_code, result.stderr), (0, ""), result)
                self.assertEqual(self.asides(case), [])
                self.assertEqual(self.versions(case),
                                 whole("new") if option == "--install" else dict.fromkeys(STAGED_FILES))
                self.assertEqual(self.pending(case), [])

    def test_uninstall_with_the_product_running_deletes_all_and_starts_only_the_shell_again(self):
        case = self.new_case()
        start_app(case, "Corvane Terminal", "restartable", LIBRARIES, program=PRODUCT, load=True)
        start_app(case, "shell", "restartable", [rf"{PROGRAM}\corvcore.dll"], load=True)
        result = case.run_tool("--uninstall")
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(self.versions(case), dict.fromkeys(STAGED_FILES))
        self.assertEqual(self.asides(case), [])
        log = restart_manager_log(case)
        self.assertEqual(sorted(log[:2]), ["shutdown Corvane Terminal", "shutdown shell"])
        self.assertEqual(log[2:], ["restart shell"])
        self.assertEqual(len(loads(case, "Corvane Terminal")), 1, "the product started against deleted libraries")
        self.assertEqual(loads(case, "shell")[1:], [{}], "the shell found its library still there")
        self.assertEqual(self.pending(case), [])


if __name__ == "__main__":
    unittest.main()
