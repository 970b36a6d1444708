"""Restart-time operations that an earlier run left must not undo a later run at the restart."""

import unittest

from installation import HeldFile, installed_content, seed_installation, staged_content
from names import PENDING, PRODUCT_KEY_USER, REG_MULTI_SZ, REG_SZ, SESSION_MANAGER_KEY, STAGED_FILES, whole_set_at_restart
from wine import APP_PATH, Case, RegValue

# Another product's operations, one on a library of the same name as ours.
FOREIGN = [r"\??\C:\Other\temp\corvcore.dll", r"!\??\C:\Other\program\corvcore.dll", r"\??\C:\Other\old.dll", ""]


class RestartOperationsTest(unittest.TestCase):
    def test_install_before_the_restart_withdraws_the_pending_deletion_and_keeps_foreign_entries(self):
        case = self.enterContext(Case())
        seed_installation(case, APP_PATH)
        case.write_file(r"C:\Other\temp\corvcore.dll", b"other staged")
        case.write_file(r"C:\Other\program\corvcore.dll", b"other installed")
        case.write_file(r"C:\Other\old.dll", b"other old")
        core = rf"{APP_PATH}\program\corvcore.dll"

        held = HeldFile(case, core)
        # Seeded within the session, or its start would carry the entries out.
        case.set_value(SESSION_MANAGER_KEY, PENDING, REG_MULTI_SZ, FOREIGN)
        uninstall = case.run_tool("--uninstall")
        self.assertEqual(uninstall.exit_code, 3010, uninstall)
        self.assertEqual(case.read_file(core), installed_content("corvcore.dll"), "the held library went")
        held.release()

        install = case.run_tool("--install")
        self.assertEqual((install.exit_code, install.stderr), (0, ""), install)
        pending = case.registry().value(SESSION_MANAGER_KEY, PENDING)  # ends the session: the restart is next
        self.assertEqual(pending, RegValue.of(REG_MULTI_SZ, FOREIGN),
                         f"{PENDING} is not the foreign entries alone, unchanged: {pending.value if pending else None}")
        for name in STAGED_FILES:
            self.assertEqual(case.read_file(rf"{APP_PATH}\program\{name}"), staged_content(name), name)

        case.restart()
        self.assertEqual(case.read_file(core), staged_content("corvcore.dll"), "the restart undid the install")
        self.assertEqual(case.read_file(r"C:\Other\program\corvcore.dll"), b"other staged",
                         "the foreign move did not run at the restart")
        self.assertFalse(case.exists(r"C:\Other\old.dll"), "the foreign deletion did not run at the restart")
        self.assertIsNone(case.registry().value(SESSION_MANAGER_KEY, PENDING))

    def test_app_path_stored_another_way_still_finds_its_pending_deletion(self):
        # Windows records the paths it schedules completed and prefixed
        # ("\??\C:\..."); AppPath is used as the installer stored it.
        for stored in (APP_PATH.replace("\\", "/") + "/", APP_PATH.replace("\\", "\\\\") + "\\\\"):
            with self.subTest(app_path=stored):
                case = self.enterContext(Case())
                seed_installation(case, APP_PATH)
                case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, stored)
                core = rf"{APP_PATH}\program\corvcore.dll"

                held = HeldFile(case, core)
                uninstall = case.run_tool("--uninstall")
                self.assertEqual(uninstall.exit_code, 3010, uninstall)
                held.release()
                install = case.run_tool("--install")
                self.assertEqual((install.exit_code, install.stderr), (0, ""), install)
                pending = case.registry().value(SESSION_MANAGER_KEY, PENDING)
                self.assertIsNone(pending, f"{PENDING} still holds {pending.value if pending else None}")
                case.restart()
                self.assertEqual(case.read_file(core), staged_content("corvcore.dll"), "the restart undid the install")

    def test_a_foreign_list_without_its_closing_empty_string_stays_apart_from_the_tools_entry(self):
        # The system drops the list's last NUL before it appends: a list ending
        # in a deletion and lacking its empty string would fuse with our entry.
        case = self.enterContext(Case())
        seed_installation(case, APP_PATH)
        case.write_file(r"C:\Other\f.dll", b"other")
        library = rf"{APP_PATH}\program\msvcp140.dll"
        held = HeldFile(case, library)
        foreign = [r"\??\C:\Other\f.dll", ""]
        case.set_value(SESSION_MANAGER_KEY, PENDING, REG_MULTI_SZ, "".join(s + "\0" for s in foreign).encode("utf-16-le"))

        install = case.run_tool("--install")
        self.assertEqual((install.exit_code, install.stderr), (3010, ""), install)
        pending = case.registry().value(SESSION_MANAGER_KEY, PENDING)
        expected = foreign + whole_set_at_restart(APP_PATH)
        self.assertEqual(pending, RegValue.of(REG_MULTI_SZ, expected), pending.value if pending else None)
        del held  # the session's end let go of it

        case.restart()
        self.assertFalse(case.exists(r"C:\Other\f.dll"), "the foreign deletion was lost")
        self.assertEqual(case.read_file(library), staged_content("msvcp140.dll"), "the tool's replacement was lost")

    def test_a_verbatim_app_path_leaves_the_entries_of_the_folder_the_system_would_complete_it_to(self):
        # The system completes "\\?\C:\Corv." to "\\?\C:\Corv", another folder,
        # while MoveFileExW records such a path as given. Such an AppPath is
        # refused before anything is compared or moved.
        case = self.enterContext(Case())
        seed_installation(case, r"C:\Corv.")
        case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, r"\\?\C:\Corv.")
        other = r"C:\Corv\program\corvcore.dll"
        case.write_file(other, b"another folder's")
        case.restart()  # a session, so that the entry waits for the next one
        foreign = [rf"\??\{other}", ""]
        case.set_value(SESSION_MANAGER_KEY, PENDING, REG_MULTI_SZ, foreign)

        install = case.run_tool("--install")
        self.assertEqual((install.exit_code, install.stderr), (1, "ReplaceFileRobust failed: 161\r\n"), install)
        self.assertEqual(case.read_file(r"C:\Corv.\program\corvcore.dll"), installed_content("corvcore.dll"))
        pending = case.registry().value(SESSION_MANAGER_KEY, PENDING)
        self.assertEqual(pending, RegValue.of(REG_MULTI_SZ, foreign), pending.value if pending else None)

if __name__ == "__main__":
    unittest.main()
