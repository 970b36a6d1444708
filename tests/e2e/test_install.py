"""Install and uninstall of a product installation with the built tool."""

import time
import unittest

from installation import (PRODUCT_PROGRAMS, HeldFile, found_shell_integration, installed_content, library_files,
                          registered_files, seed_installation, shell_integration, shell_keys_present, staged_content)
from names import HKCU, HKLM, PENDING, REG_SZ, SESSION_MANAGER_KEY, STAGED_FILES, whole_set_at_restart
from wine import APP_PATH, Case


class InstallTest(unittest.TestCase):
    def new_case(self):
        return self.enterContext(Case())

    def assertFolder(self, case, folder, expected):
        """The folder holds exactly the libraries of {name: bytes}; program\\ holds the product's programs too."""
        path = rf"{APP_PATH}\{folder}"
        self.assertEqual(library_files(case, path), expected, f"files of {path}")
        if folder == "program":
            missing = [name for name in PRODUCT_PROGRAMS if not case.exists(rf"{path}\{name}")]
            self.assertEqual(missing, [], f"product files gone from {path}")

    def assertClean(self, result):
        self.assertEqual((result.exit_code, result.stdout, result.stderr), (0, "", ""), result)

    def test_first_install_puts_the_staged_files_in_place_and_registers_the_shell_integration(self):
        case = self.new_case()
        seed_installation(case, APP_PATH, installed=())
        self.assertClean(case.run_tool("--install"))
        self.assertFolder(case, "program", {name: staged_content(name) for name in STAGED_FILES})
        self.assertFolder(case, "temp", {})
        registry = case.registry()
        self.assertEqual(found_shell_integration(registry, HKCU), shell_integration(HKCU))
        registered = registered_files(registry, HKCU)
        self.assertEqual(len(registered), 4, registered)
        self.assertEqual({where: path for where, path in registered.items() if not case.exists(path)}, {},
                         "the registration names files the installation does not have")
        self.assertEqual(shell_keys_present(registry, HKLM), [], "the user scope wrote per machine")
        self.assertIsNone(registry.value(SESSION_MANAGER_KEY, PENDING), "a move was put off to the restart")

    def test_machine_scope_registers_and_withdraws_per_machine(self):
        case = self.new_case()
        seed_installation(case, APP_PATH)
        self.assertClean(case.run_tool("--install", "--scope=machine"))
        registry = case.registry()
        self.assertEqual(found_shell_integration(registry, HKLM), shell_integration(HKLM))
        self.assertEqual(shell_keys_present(registry, HKCU), [], "the machine scope wrote per user")

        self.assertClean(case.run_tool("--uninstall", "--scope=machine"))
        self.assertEqual(shell_keys_present(case.registry(), HKLM), [], "the uninstall left keys per machine")

    def test_install_over_a_file_held_open_puts_the_whole_set_off_to_the_restart(self):
        case = self.new_case()
        seed_installation(case, APP_PATH)
        HeldFile(case, rf"{APP_PATH}\program\corvcore.dll")
        result = case.run_tool("--install")
        self.assertEqual((result.exit_code, result.stdout, result.stderr), (3010, "", ""), result)

        # Opened without sharing deletion, it can be neither replaced nor
        # renamed: the whole old set stays until the restart moves the new one.
        self.assertFolder(case, "program", {name: installed_content(name) for name in STAGED_FILES})
        self.assertFolder(case, "temp", {name: staged_content(name) for name in STAGED_FILES})
        registry = case.registry()
        self.assertEqual(registry.value(SESSION_MANAGER_KEY, PENDING).value, whole_set_at_restart(APP_PATH))
        self.assertEqual(found_shell_integration(registry, HKCU), shell_integration(HKCU))

        case.restart()
        self.assertFolder(case, "program", {name: staged_content(name) for name in STAGED_FILES})
        self.assertFolder(case, "temp", {})

    def test_uninstall_withdraws_the_shell_integration_and_deletes_the_installed_files_only(self):
        case = self.new_case()
        seed_installation(case, APP_PATH)
        # Another product's file type, whose name begins like ours.
        case.set_value(HKCU + r"\Software\Classes\.cvnx", "", REG_SZ, "OtherConnection")
        self.assertClean(case.run_tool("--install"))
        next_version = {name: b"next " + staged_content(name) for name in STAGED_FILES}
        for name, data in next_version.items():
            case.write_file(rf"{APP_PATH}\temp\{name}", data)

        self.assertClean(case.run_tool("--uninstall"))
        self.assertFolder(case, "program", {})
        self.assertFolder(case, "temp", next_version)
        registry = case.registry()
        self.assertEqual(shell_keys_present(registry, HKCU), [], "the uninstall left keys per user")
        self.assertEqual(registry.value(HKCU + r"\Software\Classes\.cvnx").value, "OtherConnection")
        self.assertIsNone(registry.value(SESSION_MANAGER_KEY, PENDING), "a deletion was put off to the restart")

    def test_uninstall_of_an_empty_program_folder_ends_at_once(self):
        case = self.new_case()
        seed_installation(case, APP_PATH, installed=(), staged=())
        self.assertClean(case.run_tool("--uninstall"))  # starts the session, whose start is slow
        started = time.monotonic()
        result = case.run_tool("--uninstall")
        elapsed = time.monotonic() - started
        self.assertClean(result)
        # One Wine run on a busy machine may itself take seconds, so this only
        # rules out a pause for each of the 13 missing files (19.5 s); that not
        # even one pause is taken is checked on the simulated clock.
        self.assertLess(elapsed, 10, "the uninstall paused for each missing file as if it were held")
        self.assertIsNone(case.registry().value(SESSION_MANAGER_KEY, PENDING),
                          "deletions of missing files were put off to the restart")

    def test_install_with_a_staged_file_missing_changes_nothing(self):
        staged = [name for name in STAGED_FILES if name != "xlat0816.dll"]
        for installed_before in (True, False):
            with self.subTest(installed_before=installed_before):
                case = self.new_case()
                seed_installation(case, APP_PATH, installed=STAGED_FILES if installed_before else (), staged=staged)
                if installed_before:
                    # The registration of the installation in place, which the install withdraws first.
                    case.set_value(rf"{HKCU}\Software\Classes\.cvn", "", REG_SZ, "CorvaneConnection")
                integration = found_shell_integration(case.registry(), HKCU)
                result = case.run_tool("--install")
                self.assertEqual((result.exit_code, result.stdout, result.stderr),
                                 (1, "", "ReplaceFileRobust failed: 2\r\n"), result)
                # Nothing was touched: no library, no staged file, not the shell integration.
                self.assertFolder(case, "program",
                                  {name: installed_content(name) for name in STAGED_FILES} if installed_before else {})
                self.assertFolder(case, "temp", {name: staged_content(name) for name in staged})
                self.assertEqual(found_shell_integration(case.registry(), HKCU), integration)

if __name__ == "__main__":
    unittest.main()
