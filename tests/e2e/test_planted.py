r"""Libraries planted in the tool's folder, where the user who installed the product may write, are never loaded.

Each planted library leaves a marker in C:\e2e\markers whenever it is loaded.
They carry the names of the libraries a program or the system's own libraries
look for by name: ones Windows does not map from its known-DLL list, and ones
that COM, the shell and the type-library calls load late.
"""

import os
import unittest

from installation import HeldFile, seed_installation, staged_content
from names import HKCU, HKLM, PENDING, SESSION_MANAGER_KEY, whole_set_at_restart
from wine import TOOL_DIR, WINE_DLL_OVERRIDES, Case, built

APP_PATH = r"C:\Corvane"
MARKERS = r"C:\e2e\markers"
PLANTED = ("rstrtmgr.dll", "RstrtMgr.DLL", "version.dll", "uxtheme.dll", "propsys.dll", "cryptbase.dll", "cryptsp.dll",
           "profapi.dll", "userenv.dll", "dwmapi.dll", "sspicli.dll", "wldp.dll", "windows.storage.dll", "winmm.dll",
           "dbghelp.dll", "secur32.dll", "mpr.dll", "netapi32.dll", "ntmarta.dll", "textshaping.dll")
# A library held open without sharing deletion puts the whole set off to the restart.
HELD_MOVE = whole_set_at_restart(APP_PATH)


class PlantedLibraryTest(unittest.TestCase):
    def new_case(self):
        case = self.enterContext(Case())
        case.copy_in(built("corvsetup.exe"), TOOL_DIR + r"\corvsetup.exe")
        return case

    def plant(self, case, folder):
        # Wine's folders are case-insensitive: the upper-case spelling replaces the lower-case one.
        for name in dict.fromkeys(n.lower() for n in PLANTED):
            case.copy_in(built("e2e_planted.dll"), rf"{folder}\{name}")

    def markers(self, case):
        return case.listdir(MARKERS)

    def test_a_planted_library_is_loaded_by_a_program_that_searches_its_own_folder(self):
        # Shows that the planted libraries and their markers work, so that no
        # marker below means no load.
        case = self.new_case()
        self.plant(case, TOOL_DIR)
        probe = TOOL_DIR + r"\probe.exe"
        case.copy_in(built("e2e_probe.exe"), probe)
        result = case.run(probe, "0", "load:rstrtmgr.dll")
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(self.markers(case), ["rstrtmgr.dll.txt"])
        self.assertEqual(case.read_file(rf"{MARKERS}\rstrtmgr.dll.txt").decode("utf-16-le"), probe)

    def test_no_mode_loads_a_library_from_the_tools_folder(self):
        case = self.new_case()
        self.plant(case, TOOL_DIR)
        case.copy_in(built("Corvane.tlb"), TOOL_DIR + r"\Corvane.tlb")
        seed_installation(case, APP_PATH)
        # The event page cannot open: no browser of the prefix starts.
        unhandled = case.run(r"C:\windows\system32\reg.exe", "delete", rf"{HKLM}\Software\Classes\https", "/f")
        self.assertEqual(unhandled.exit_code, 0, unhandled)

        held = HeldFile(case, rf"{APP_PATH}\program\corvcore.dll")
        result = case.run_tool("--install", "--scope=machine")
        self.assertEqual((result.exit_code, result.stdout, result.stderr), (3010, "", ""), result)
        held.release()
        self.assertEqual(self.markers(case), [], "--install loaded a planted library")
        registry = case.registry()
        self.assertEqual(registry.value(SESSION_MANAGER_KEY, PENDING).value, HELD_MOVE)
        self.assertTrue(registry.has_key(rf"{HKLM}\Software\Classes\.cvn"), "the install did not register")

        runs = [("--installRegister",), ("--uninstallUnregister",), ("--startRegistration",), ("--uninstall",), ()]
        for args in runs:
            result = case.run_tool(*args)
            self.assertEqual((result.exit_code, result.stdout, result.stderr), (0, "", ""), f"{args}: {result}")
            self.assertEqual(self.markers(case), [], f"{args} loaded a planted library")

    def test_the_restart_manager_is_loaded_from_the_system_folder(self):
        case = self.new_case()
        self.plant(case, TOOL_DIR)
        seed_installation(case, APP_PATH)
        case.env["WINEDEBUG"] = "-all,+loaddll"
        HeldFile(case, rf"{APP_PATH}\program\corvcore.dll")  # held until the session ends
        result = case.run_tool("--install")
        self.assertEqual((result.exit_code, result.stdout), (3010, ""), result)
        case.stop()
        with open(os.path.join(case.dir, "wine.log"), encoding="utf-8", errors="replace") as f:
            loads = [line for line in f.read().lower().split("\n") + result.stderr.lower().split("\n")
                     if "rstrtmgr.dll" in line and "loaded" in line]
        self.assertTrue(loads, "the install never loaded the Restart Manager")
        self.assertTrue(all(r"c:\\windows\\system32\\rstrtmgr.dll" in line for line in loads), loads)
        self.assertEqual(self.markers(case), [])

    def test_without_the_restart_manager_a_held_file_still_waits_for_the_restart(self):
        case = self.new_case()
        seed_installation(case, APP_PATH)
        case.env["WINEDLLOVERRIDES"] = WINE_DLL_OVERRIDES + ";rstrtmgr=d"
        held = HeldFile(case, rf"{APP_PATH}\program\corvcore.dll")
        result = case.run_tool("--install")
        self.assertEqual((result.exit_code, result.stdout, result.stderr), (3010, "", ""), result)
        held.release()
        registry = case.registry()
        self.assertEqual(registry.value(SESSION_MANAGER_KEY, PENDING).value, HELD_MOVE)
        self.assertTrue(registry.has_key(rf"{HKCU}\Software\Classes\.cvn"), "the install did not register")
        case.restart()
        self.assertEqual(case.read_file(rf"{APP_PATH}\program\corvcore.dll"), staged_content("corvcore.dll"))


if __name__ == "__main__":
    unittest.main()
