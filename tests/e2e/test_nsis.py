r"""The NSIS installer and uninstaller of README.md, built with makensis and run silently under Wine.

The script is README.md's NSIS block itself, so the two cannot drift apart; the
case adds only what every NSIS script names for itself (product name, output
file, default folder) and a 64-bit target, as Wine here runs 64-bit programs only.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from installation import (PRODUCT_PROGRAMS, HeldFile, found_shell_integration, library_files, readme_block,
                          registered_files, release_content, shell_integration, shell_keys_present)
from names import HKCU, HKLM, PENDING, PRODUCT_KEY_USER, REG_SZ, SESSION_MANAGER_KEY, STAGED_FILES
from wine import APP_PATH, TOOL_DIR, Case, built

UNINSTALLER = r"C:\e2e\uninstall-copy.exe"
HEADER = """Unicode true
Target amd64-unicode
Name "Corvane"
OutFile "{output}"
InstallDir "$PROFILE\\Corvane"
"""


def build_installer(work, version, libraries=STAGED_FILES):
    """Builds the README's installer over a release folder of its own; returns the installer's host path."""
    files = os.path.join(work, f"release-{version}")
    os.makedirs(files)
    shutil.copy2(built("corvsetup.exe"), files)
    shutil.copy2(built("Corvane.tlb"), files)
    for name in ("Corvane.exe",) + tuple(libraries):
        with open(os.path.join(files, name), "wb") as f:
            f.write(release_content(version, name))
    output = os.path.join(work, f"corvane-{version}-setup.exe")
    script = os.path.join(work, f"corvane-{version}.nsi")
    with open(script, "w", encoding="utf-8") as f:
        f.write(HEADER.format(output=output) + readme_block("NSIS", "nsis"))
    built_script = subprocess.run(["makensis", "-V2", f"-DCORVANE_FILES={files}", script], capture_output=True,
                                  text=True, timeout=120, check=False)
    if built_script.returncode != 0:
        raise AssertionError(f"makensis failed:\n{built_script.stdout}\n{built_script.stderr}")
    return output


class NsisInstallerTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if shutil.which("makensis") is None:
            raise AssertionError("makensis is missing: install Debian's nsis package (scripts/test.sh does)")
        cls.work = tempfile.mkdtemp(prefix="corv-nsis-")
        cls.installers = {version: build_installer(cls.work, version) for version in (1, 2)}
        # A broken release: one library is missing, so the tool cannot put it in place.
        cls.installers[3] = build_installer(cls.work, 3, [n for n in STAGED_FILES if n != "xlat0816.dll"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def install(self, case, version, timeout=120):
        """Runs the installer of a version silently into APP_PATH."""
        setup = rf"C:\e2e\corvane-{version}-setup.exe"
        if not case.exists(setup):
            case.copy_in(self.installers[version], setup)
        # /D= is read from the raw command line: last, and unquoted even with blanks.
        return case.run(setup, "/S", f"/D={APP_PATH}", verbatim=True, timeout=timeout)

    def uninstall(self, case):
        """Runs the uninstaller silently from a copy, in place of the one it would make in the temporary folder,
        so that its exit code comes back."""
        shutil.copy2(case.host_path(APP_PATH + r"\uninstall.exe"), case.host_path(UNINSTALLER))
        return case.run(UNINSTALLER, "/S", f"_?={APP_PATH}", verbatim=True, timeout=120)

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
        self.assertEqual(result.exit_code, 0, result)
        registry = self.assertInstalled(case, 1)
        self.assertIsNone(registry.value(SESSION_MANAGER_KEY, PENDING), "the install left work for the restart")

    def test_failed_install_fails_the_silent_installer(self):
        case = self.enterContext(Case())
        # Wine without a display answers a message box at once, so this does
        # not prove the box's /SD answer; a box that waited would end the run
        # at the timeout.
        result = self.install(case, 3, timeout=60)
        self.assertEqual(result.exit_code, 2, f"the installer did not fail: {result}")
        self.assertEqual(shell_keys_present(case.registry(), HKCU), [], "the failed install registered")

    def test_upgrade_with_a_library_held_finishes_at_the_restart(self):
        case = self.enterContext(Case())
        self.assertEqual(self.install(case, 1).exit_code, 0)
        core = TOOL_DIR + r"\corvcore.dll"
        HeldFile(case, core)

        result = self.install(case, 2)
        self.assertEqual(result.exit_code, 3010, f"the installer did not report its reboot flag: {result}")
        expected = {name: release_content(2, name) for name in STAGED_FILES}
        expected["corvcore.dll"] = release_content(1, "corvcore.dll")
        self.assertLibraries(case, "program", expected)
        self.assertLibraries(case, "temp", {"corvcore.dll": release_content(2, "corvcore.dll")})
        registry = case.registry()
        self.assertEqual(registry.value(SESSION_MANAGER_KEY, PENDING).value,
                         [rf"\??\{APP_PATH}\temp\corvcore.dll", rf"!\??\{core}"])
        self.assertEqual(found_shell_integration(registry, HKCU), shell_integration(HKCU))

        case.restart()
        self.assertInstalled(case, 2)

    def test_uninstall_removes_the_files_and_the_integration(self):
        case = self.enterContext(Case())
        self.assertEqual(self.install(case, 1).exit_code, 0)
        result = self.uninstall(case)
        self.assertEqual(result.exit_code, 0, result)
        self.assertFalse(case.exists(APP_PATH), f"left in {APP_PATH}: {case.listdir(APP_PATH)}")
        registry = case.registry()
        self.assertEqual(shell_keys_present(registry, HKCU), [], "the uninstall left the integration")
        self.assertIsNone(registry.value(PRODUCT_KEY_USER, "AppPath"))
        self.assertIsNone(registry.value(SESSION_MANAGER_KEY, PENDING), "the uninstall left work for the restart")

    def test_refused_uninstall_stops_the_uninstaller(self):
        case = self.enterContext(Case())
        self.assertEqual(self.install(case, 1).exit_code, 0)
        # An AppPath the tool refuses (a ".." component): it deletes nothing and ends with 1.
        case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, APP_PATH + r"\..\Corvane")

        result = self.uninstall(case)
        self.assertEqual(result.exit_code, 2, f"the uninstaller went on: {result}")
        self.assertTrue(case.exists(APP_PATH + r"\uninstall.exe"), "the uninstaller removed itself")
        case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, APP_PATH)
        self.assertInstalled(case, 1)

    def test_uninstall_with_a_library_held_deletes_it_at_the_restart(self):
        case = self.enterContext(Case())
        self.assertEqual(self.install(case, 1).exit_code, 0)
        core = TOOL_DIR + r"\corvcore.dll"
        HeldFile(case, core)

        result = self.uninstall(case)
        self.assertEqual(result.exit_code, 3010, f"the uninstaller did not report its reboot flag: {result}")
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
