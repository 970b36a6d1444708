"""A run cut off midway, then run again, ends as a run that was never cut off."""

import time
import unittest

from installation import (SHELL_KEYS, HeldFile, found_shell_integration, library_files, seed_installation,
                          shell_integration, shell_keys_present, staged_content)
from names import STAGED_FILES
from wine import APP_PATH, TOOL_DIR, Case


class InterruptedRunTest(unittest.TestCase):
    def test_uninstall_after_a_power_loss_during_the_deletions_withdraws_the_integration(self):
        case = self.enterContext(Case())
        seed_installation(case, APP_PATH)
        install = case.run_tool("--install")
        self.assertEqual(install.exit_code, 0, install)
        self.assertEqual(shell_keys_present(case.registry(), "HKEY_CURRENT_USER"), list(SHELL_KEYS))

        # The second library held: the run pauses there, just after it deleted the first.
        core = rf"{APP_PATH}\program\corvcore.dll"
        HeldFile(case, rf"{APP_PATH}\program\concrt140.dll")
        uninstall = case.start_tool("--uninstall")
        deadline = time.monotonic() + 60
        while case.exists(core) and uninstall.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertFalse(case.exists(core), "the uninstall did not delete the core library")
        self.assertIsNone(uninstall.poll(), "the uninstall ended before it could be cut off")
        case.power_loss()
        uninstall.wait()

        again = case.run_tool("--uninstall")
        self.assertEqual((again.exit_code, again.stdout, again.stderr), (0, "", ""), again)
        self.assertEqual(shell_keys_present(case.registry(), "HKEY_CURRENT_USER"), [],
                         "the integration still names the deleted library")
        self.assertEqual(library_files(case, rf"{APP_PATH}\program"), {})

    def test_second_install_with_nothing_staged_fails_and_keeps_the_integration(self):
        case = self.enterContext(Case())
        seed_installation(case, APP_PATH)
        first = case.run_tool("--install")
        self.assertEqual(first.exit_code, 0, first)

        second = case.run_tool("--install")
        self.assertEqual((second.exit_code, second.stdout, second.stderr), (1, "", "ReplaceFileRobust failed: 2\r\n"),
                         second)
        self.assertEqual(found_shell_integration(case.registry(), "HKEY_CURRENT_USER"),
                         shell_integration("HKEY_CURRENT_USER", TOOL_DIR))
        for name in STAGED_FILES:
            self.assertEqual(case.read_file(rf"{APP_PATH}\program\{name}"), staged_content(name), name)


if __name__ == "__main__":
    unittest.main()
