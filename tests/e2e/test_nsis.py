r"""The NSIS installer and uninstaller of README.md, built with makensis and run silently under Wine.

The script is README.md's NSIS block itself, so the two cannot drift apart; the
case adds only what every NSIS script names for itself (product name, output
file, default folder) and a 64-bit target, as Wine here runs 64-bit programs only.
A release folder holds what a packager's does, the custom-action DLL of the
Windows Installer package included. A silent installer keeps no log, so each case
reads the tool's own log (the block's --log, in the user's temporary folder) to
see which runs of the tool happened and what each did.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from installation import (HeldFile, found_shell_integration, library_files, readme_block, registered_files,
                          release_content, shell_integration, shell_keys_present, summary, tool_runs, user_folder)
from names import (HKCU, HKLM, PENDING, PRODUCT_KEY_USER, REG_SZ, SESSION_MANAGER_KEY, STAGED_FILES,
                   whole_set_at_restart)
from wine import APP_PATH, TOOL_DIR, Case, built

UNINSTALLER = r"C:\e2e\uninstall-copy.exe"
HEADER = """Unicode true
Target amd64-unicode
Name "Corvane"
OutFile "{output}"
InstallDir "$PROFILE\\Corvane"
"""


def build_installer(work, version, libraries=STAGED_FILES):
    """Builds the README's installer over a release folder of its own; returns the installer's host path, or
    makensis's result when it failed."""
    files = os.path.join(work, f"release-{version}")
    os.makedirs(files)
    for name in ("corvsetup.exe", "Corvane.tlb", "corvsetup_msi.dll"):
        shutil.copy2(built(name), files)
    for name in ("Corvane.exe",) + tuple(libraries):
        with open(os.path.join(files, name), "wb") as f:
            f.write(release_content(version, name))
    output = os.path.join(work, f"corvane-{version}-setup.exe")
    script = os.path.join(work, f"corvane-{version}.nsi")
    with open(script, "w", encoding="utf-8") as f:
        f.write(HEADER.format(output=output) + readme_block("NSIS", "nsis"))
    built_script = subprocess.run(["makensis", "-V2", f"-DCORVANE_FILES={files}", script], capture_output=True,
                                  text=True, timeout=120, check=False)
    return output if built_script.returncode == 0 else built_script


class NsisInstallerTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if shutil.which("makensis") is None:
            raise AssertionError("makensis is missing: install Debian's nsis package (scripts/test.sh does)")
        cls.work = tempfile.mkdtemp(prefix="corv-nsis-")
        cls.installers = {version: build_installer(cls.work, version) for version in (1, 2)}
        for version, installer in cls.installers.items():
            if not isinstance(installer, str):
                raise AssertionError(f"makensis failed:\n{installer.stdout}\n{installer.stderr}")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def tool_log(self, case):
        """The block's --log file: "Corvane setup.log" in the temporary folder of the user Wine runs as
        (Wine puts it in the user folder: Temp beside AppData)."""
        return user_folder(case) + r"\Temp\Corvane setup.log"

    def install(self, case, version, timeout=120):
        """Runs the installer of a version silently into APP_PATH; the result carries the runs of the tool."""
        setup = rf"C:\e2e\corvane-{version}-setup.exe"
        if not case.exists(setup):
            case.copy_in(self.installers[version], setup)
        # /D= is read from the raw command line: last, and unquoted even with blanks.
        result = case.run(setup, "/S", f"/D={APP_PATH}", verbatim=True, timeout=timeout)
        result.runs = tool_runs(case, self.tool_log(case))
        return result

    def uninstall(self, case):
        """Runs the uninstaller silently from a copy, in place of the one it would make in the temporary folder,
        so that its exit code comes back."""
        shutil.copy2(case.host_path(APP_PATH + r"\uninstall.exe"), case.host_path(UNINSTALLER))
        result = case.run(UNINSTALLER, "/S", f"_?={APP_PATH}", verbatim=True, timeout=120)
        result.runs = tool_runs(case, self.tool_log(case))
        return result

    def assertLibraries(self, case, folder, expected):
        self.assertEqual(library_files(case, rf"{APP_PATH}\{folder}"), expected, f"libraries in {folder}")

    def assertInstalled(self, case, version):
        """The release's files in program\\ and the shell integration naming them."""
        self.assertLibraries(case, "program", {name: release_content(version, name) for name in STAGED_FILES})
        self.assertLibraries(case, "temp", {})
        with open(built("corvsetup.exe"), "rb") as tool:
            self.assertEqual(case.read_file(TOOL_DIR + r"\corvsetup.exe"), tool.read())
        self.assertEqual(case.read_file(TOOL_DIR + r"\Corvane.exe"), release_content(version, "Corvane.exe"))
        registry = case.registry()
        self.assertEqual(registry.value(PRODUCT_KEY_USER, "AppPath").value, APP_PATH)
        self.assertEqual(found_shell_integration(registry, HKCU), shell_integration(HKCU))
        registered = registered_files(registry, HKCU)
        self.assertEqual(len(registered), 4, registered)
        self.assertEqual({where: path for where, path in registered.items() if not case.exists(path)}, {},
                         "the registration names files the installer did not put there")
        self.assertEqual(shell_keys_present(registry, HKLM), [], "the per-user installer wrote per machine")
        return registry

    def test_fresh_install(self):
        case = self.enterContext(Case())
        result = self.install(case, 1)
        self.assertEqual((result.exit_code, summary(result.runs)), (0, [("install", 0)]), result)
        # Nothing but the release's own files: the custom-action DLL beside them is not staged.
        self.assertEqual(case.listdir(APP_PATH + r"\temp"), [])
        registry = self.assertInstalled(case, 1)
        self.assertIsNone(registry.value(SESSION_MANAGER_KEY, PENDING), "the install left work for the restart")

    def test_a_release_missing_a_library_does_not_build(self):
        failed = build_installer(self.work, 3, [n for n in STAGED_FILES if n != "xlat0816.dll"])
        self.assertNotIsInstance(failed, str, "makensis built an installer that lacks a library")
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("xlat0816.dll", failed.stdout + failed.stderr)

    def test_failed_install_fails_the_silent_installer(self):
        case = self.enterContext(Case())
        # A library link in program\ to a file elsewhere: the tool refuses it, changes nothing and ends with 1.
        case.write_file(r"C:\e2e\elsewhere.dll", b"not the product's")
        case.make_dir(TOOL_DIR)
        os.symlink(case.host_path(r"C:\e2e\elsewhere.dll"), case.host_path(TOOL_DIR + r"\corvcore.dll"))
        # Wine without a display answers a message box at once, so this does
        # not prove the box's /SD answer; a box that waited would end the run
        # at the timeout.
        result = self.install(case, 1, timeout=60)
        self.assertEqual((result.exit_code, summary(result.runs)), (2, [("install", 1)]),
                         f"the installer did not fail: {result}")
        self.assertIn("message: ReplaceFileRobust failed: 4395", result.runs[0].lines)
        self.assertEqual(case.read_file(r"C:\e2e\elsewhere.dll"), b"not the product's")
        self.assertEqual(shell_keys_present(case.registry(), HKCU), [], "the failed install registered")

    def test_upgrade_with_a_library_held_finishes_at_the_restart(self):
        case = self.enterContext(Case())
        self.assertEqual(summary(self.install(case, 1).runs), [("install", 0)])
        core = TOOL_DIR + r"\corvcore.dll"
        HeldFile(case, core)

        result = self.install(case, 2)
        self.assertEqual((result.exit_code, summary(result.runs)), (3010, [("install", 3010)]),
                         f"the installer did not report its reboot flag: {result}")
        # Held open, the library can be neither replaced nor renamed: the older set stays whole until the
        # restart moves the new one in.
        self.assertLibraries(case, "program", {name: release_content(1, name) for name in STAGED_FILES})
        self.assertLibraries(case, "temp", {name: release_content(2, name) for name in STAGED_FILES})
        registry = case.registry()
        self.assertEqual(registry.value(SESSION_MANAGER_KEY, PENDING).value, whole_set_at_restart(APP_PATH))
        self.assertEqual(found_shell_integration(registry, HKCU), shell_integration(HKCU))

        case.restart()
        self.assertInstalled(case, 2)

    def test_uninstall_removes_the_files_and_the_integration(self):
        case = self.enterContext(Case())
        self.assertEqual(summary(self.install(case, 1).runs), [("install", 0)])
        self.assertIsNotNone(case.registry().value(PRODUCT_KEY_USER, "EventID"), "the install made no event ID")
        result = self.uninstall(case)
        self.assertEqual((result.exit_code, summary(result.runs)), (0, [("uninstall", 0)]), result)
        self.assertFalse(case.exists(APP_PATH), f"left in {APP_PATH}: {case.listdir(APP_PATH)}")
        registry = case.registry()
        self.assertEqual(shell_keys_present(registry, HKCU), [], "the uninstall left the integration")
        # The tool never deletes the event ID; the uninstaller does, and with it the product's key.
        self.assertFalse(registry.has_key(PRODUCT_KEY_USER), registry.values(PRODUCT_KEY_USER))
        self.assertIsNone(registry.value(SESSION_MANAGER_KEY, PENDING), "the uninstall left work for the restart")

    def test_refused_uninstall_stops_the_uninstaller(self):
        case = self.enterContext(Case())
        self.assertEqual(summary(self.install(case, 1).runs), [("install", 0)])
        # An AppPath the tool refuses (a ".." component): it deletes nothing and ends with 1.
        case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, APP_PATH + r"\..\Corvane")

        result = self.uninstall(case)
        self.assertEqual((result.exit_code, summary(result.runs)), (2, [("uninstall", 1)]),
                         f"the uninstaller went on: {result}")
        self.assertTrue(case.exists(APP_PATH + r"\uninstall.exe"), "the uninstaller removed itself")
        case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, APP_PATH)
        self.assertInstalled(case, 1)

    def test_uninstall_with_a_library_held_deletes_it_at_the_restart(self):
        case = self.enterContext(Case())
        self.assertEqual(summary(self.install(case, 1).runs), [("install", 0)])
        core = TOOL_DIR + r"\corvcore.dll"
        HeldFile(case, core)

        result = self.uninstall(case)
        self.assertEqual((result.exit_code, summary(result.runs)), (3010, [("uninstall", 3010)]),
                         f"the uninstaller did not report its reboot flag: {result}")
        self.assertEqual(case.listdir(TOOL_DIR), ["corvcore.dll"])
        registry = case.registry()
        # The library first, then the folders that hold it (NSIS names them with a closing backslash).
        self.assertEqual(registry.value(SESSION_MANAGER_KEY, PENDING).value,
                         [rf"\??\{core}", "", rf"\??\{TOOL_DIR}" + "\\", "", rf"\??\{APP_PATH}" + "\\", ""])
        self.assertEqual(shell_keys_present(registry, HKCU), [], "the uninstall left the integration")

        case.restart()
        self.assertFalse(case.exists(APP_PATH), f"left after the restart: {case.listdir(APP_PATH)}")


if __name__ == "__main__":
    unittest.main()
