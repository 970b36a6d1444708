"""An upgrade or an uninstall while applications hold the product's libraries, with real processes.

The prefix's Restart Manager is the tests' own (fixtures/rstrtmgr.cpp): it lists
the applications of app.cpp that hold a registered file, ends them on
RmShutdown and starts the restartable ones again on RmRestart. Each case reads
the exit code, the files, the restart-time list, how often each application
was shut down and started, and what each restarted application loaded.
"""

import unittest

from installation import (install_restart_manager, installed_content, loads, restart_manager_log, seed_installation,
                          staged_content, start_app)
from names import PENDING, SESSION_MANAGER_KEY, STAGED_FILES, whole_set_at_restart
from wine import APP_PATH, Case

PRODUCT = APP_PATH + r"\program\Corvane.exe"
LIBRARIES = [rf"{APP_PATH}\program\{name}" for name in STAGED_FILES]


def library(name):
    return rf"{APP_PATH}\program\{name}"


class RunningProductTest(unittest.TestCase):
    def new_case(self):
        case = self.enterContext(Case())
        seed_installation(case, APP_PATH)
        install_restart_manager(case)
        return case

    def pending(self, case):
        value = case.registry().value(SESSION_MANAGER_KEY, PENDING)
        return [] if value is None else value.value

    def assertLibraries(self, case, expected):
        """{name: bytes or None} of every library in program\\."""
        found = {name: case.read_file(library(name)) for name in STAGED_FILES}
        self.assertEqual(found, expected)

    def assertLoadedAsTheyAreNow(self, case, name, start):
        """The application's nth start read every file it holds as it is now."""
        loaded = loads(case, name)
        self.assertGreater(len(loaded), start, f"{name} did not start {start + 1} times: {loaded}")
        now = {path: case.read_file(path) for path in loaded[0]}
        self.assertEqual(loaded[start], {path: data.decode() for path, data in now.items() if data is not None})

    def test_one_restartable_application_holding_all_13_is_shut_down_and_started_once(self):
        case = self.new_case()
        start_app(case, "Corvane Terminal", "restartable", LIBRARIES, program=PRODUCT)
        result = case.run_tool("--install")
        self.assertEqual((result.exit_code, result.stderr), (0, ""), result)
        self.assertLibraries(case, {name: staged_content(name) for name in STAGED_FILES})
        self.assertEqual(restart_manager_log(case), ["shutdown Corvane Terminal", "restart Corvane Terminal"])
        self.assertLoadedAsTheyAreNow(case, "Corvane Terminal", 1)
        self.assertEqual(self.pending(case), [])

    def test_only_the_restartable_holder_is_started_again(self):
        case = self.new_case()
        start_app(case, "Corvane Terminal", "restartable", [library("corvcore.dll")], program=PRODUCT)
        start_app(case, "Sync Agent", "closable", [library("vcruntime140_1.dll")])
        result = case.run_tool("--install")
        self.assertEqual(result.exit_code, 0, result)
        self.assertLibraries(case, {name: staged_content(name) for name in STAGED_FILES})
        log = restart_manager_log(case)
        self.assertEqual(sorted(log[:2]), ["shutdown Corvane Terminal", "shutdown Sync Agent"])
        self.assertEqual(log[2:], ["restart Corvane Terminal"])
        self.assertLoadedAsTheyAreNow(case, "Corvane Terminal", 1)
        self.assertEqual(len(loads(case, "Sync Agent")), 1)

    # The holder below opens its library for reading, sharing no deletion: it
    # can be neither replaced nor renamed, so the whole set waits for the restart.
    def test_a_holder_that_needs_a_reboot_keeps_the_whole_old_set_until_the_restart(self):
        case = self.new_case()
        start_app(case, "guard", "reboot", [library("msvcp140.dll")])
        result = case.run_tool("--install")
        self.assertEqual(result.exit_code, 3010, result)
        self.assertLibraries(case, {name: installed_content(name) for name in STAGED_FILES})
        self.assertEqual(restart_manager_log(case), [])
        self.assertEqual(self.pending(case), whole_set_at_restart(APP_PATH))

    def test_with_the_product_running_too_it_starts_again_on_the_whole_old_set(self):
        case = self.new_case()
        start_app(case, "guard", "reboot", [library("msvcp140.dll")])
        start_app(case, "Corvane Terminal", "restartable", LIBRARIES, program=PRODUCT)
        result = case.run_tool("--install")
        self.assertEqual(result.exit_code, 3010, result)
        self.assertLibraries(case, {name: installed_content(name) for name in STAGED_FILES})
        self.assertEqual(restart_manager_log(case), ["shutdown Corvane Terminal", "restart Corvane Terminal"])
        self.assertLoadedAsTheyAreNow(case, "Corvane Terminal", 1)
        self.assertEqual(self.pending(case), whole_set_at_restart(APP_PATH))

    def test_uninstall_with_the_product_running_deletes_all_and_starts_only_the_shell_again(self):
        case = self.new_case()
        start_app(case, "Corvane Terminal", "restartable", LIBRARIES, program=PRODUCT)
        start_app(case, "shell", "restartable", [library("corvcore.dll")])
        result = case.run_tool("--uninstall")
        self.assertEqual(result.exit_code, 0, result)
        self.assertLibraries(case, {name: None for name in STAGED_FILES})
        log = restart_manager_log(case)
        self.assertEqual(sorted(log[:2]), ["shutdown Corvane Terminal", "shutdown shell"])
        self.assertEqual(log[2:], ["restart shell"])
        self.assertEqual(len(loads(case, "Corvane Terminal")), 1, "the product started against deleted libraries")
        self.assertEqual(loads(case, "shell")[1:], [{}], "the shell found its library still there")
        self.assertEqual(self.pending(case), [])


if __name__ == "__main__":
    unittest.main()
