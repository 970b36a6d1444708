r"""The Windows Installer package of README.md, built with wixl and run silently by Wine's msiexec.

The package source is README.md's WiX block itself, built as written from a release folder of
the case's own (the built corvsetup.exe, corvsetup_msi.dll and Corvane.tlb, and a product program
and 13 libraries whose contents name the release). Every run is the README's deployment line:
`msiexec /i|/x package /qn /norestart`.

Where Wine's Windows Installer differs from Windows:
- Wine's token is an administrator's, so the per-user package's tool can leave a held library for
  the restart and the package ends with 3010. On Windows, without administrator rights, the
  restart-time move is refused: the install ends with 1603, the uninstall with 0 and the library
  stays. The cases below that hold a library show what an elevated run does on Windows.
- Wine never restarts the machine: without /norestart a silent package that asked for a restart
  ends with 3010 there too, where Windows restarts and ends with 1641. The cases always pass
  /norestart, as deployment tools should.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from installation import (HeldFile, found_shell_integration, install_restart_manager, library_files, readme_block,
                          registered_files, release_content, restart_manager_log, shell_integration, shell_keys_present,
                          start_app)
from names import HKCU, HKLM, PENDING, PRODUCT_KEY_USER, REG_SZ, SESSION_MANAGER_KEY, STAGED_FILES
from wine import Case, built

# Where the package installs for the user the Wine session runs as: <LocalAppDataFolder>Corvane.
APP_PATH_FORM = re.compile(r"C:\\users\\[^\\]+\\AppData\\Local\\Corvane")
PACKAGE_KEY = PRODUCT_KEY_USER + r"\Package"
ERROR_INSTALL_FAILURE = 1603
ERROR_SUCCESS_REBOOT_REQUIRED = 3010
MSI_TIMEOUT = 180


def build_package(work, version, source):
    """Builds a package of the release with wixl; returns its host path."""
    files = os.path.join(work, f"release-{version}")
    os.makedirs(files)
    for name in ("corvsetup.exe", "corvsetup_msi.dll", "Corvane.tlb"):
        shutil.copy2(built(name), files)
    for name in ("Corvane.exe",) + STAGED_FILES:
        with open(os.path.join(files, name), "wb") as f:
            f.write(release_content(version, name))
    script = os.path.join(work, f"corvane-{version}.wxs")
    with open(script, "w", encoding="utf-8") as f:
        f.write(source)
    output = os.path.join(work, f"corvane-{version}.msi")
    # wixl takes a file's Source relative to the folder it runs in, never as an absolute path.
    built_package = subprocess.run(
        ["wixl", "-a", "x64", "-D", f"Version=13.17.{version}", "-D", f"CorvaneFiles={os.path.basename(files)}",
         "-o", output, script], cwd=work, capture_output=True, text=True, timeout=120, check=False)
    if built_package.returncode != 0:
        raise AssertionError(f"wixl failed:\n{built_package.stdout}\n{built_package.stderr}")
    return output


class MsiPackageTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if shutil.which("wixl") is None:
            raise AssertionError("wixl is missing: install Debian's wixl package (scripts/test.sh does)")
        cls.work = tempfile.mkdtemp(prefix="corv-msi-")
        source = readme_block("WiX", "xml")
        cls.packages = {version: build_package(cls.work, version, source) for version in (1, 2)}
        # A broken release: its package lacks a library, so the tool cannot put that one in place.
        broken, removed = re.subn(r"^.*<File Id=\"xlat0816\.dll\".*\n", "", source, flags=re.MULTILINE)
        if removed != 1:
            raise AssertionError("the package source has no xlat0816.dll line to leave out")
        cls.packages[3] = build_package(cls.work, 3, broken)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def msiexec(self, case, action, version):
        """Runs `msiexec /i` (or /x) of a release's package silently, as the README's deployment line does."""
        package = rf"C:\e2e\corvane-{version}.msi"
        if not case.exists(package):
            case.copy_in(self.packages[version], package)
        log = rf"C:\e2e\msiexec-{action[1:]}-{version}.log"
        result = case.run("msiexec", action, package, "/qn", "/norestart", "/l*v", log, timeout=MSI_TIMEOUT)
        text = case.read_file(log) or b""
        result.log = text.decode("utf-16" if text.startswith(b"\xff\xfe") else "utf-8", "replace")
        return result

    def app_path(self, case):
        """The AppPath the package wrote, checked for the per-user folder it names."""
        value = case.registry().value(PRODUCT_KEY_USER, "AppPath")
        self.assertIsNotNone(value, "the package wrote no AppPath")
        self.assertIsNotNone(APP_PATH_FORM.fullmatch(value.value), f"AppPath {value.value!r}")
        return value.value

    def assertLibraries(self, case, folder, expected):
        self.assertEqual(library_files(case, folder), expected, f"libraries in {folder}")

    def assertInstalled(self, case, version):
        """The release whole: its programs and libraries in program\\, temp\\ empty, the integration naming them."""
        app_path = self.app_path(case)
        program = app_path + r"\program"
        self.assertLibraries(case, program, {name: release_content(version, name) for name in STAGED_FILES})
        self.assertLibraries(case, app_path + r"\temp", {})
        with open(built("corvsetup.exe"), "rb") as tool:
            self.assertEqual(case.read_file(program + r"\corvsetup.exe"), tool.read())
        self.assertEqual(case.read_file(program + r"\Corvane.exe"), release_content(version, "Corvane.exe"))
        registry = case.registry()
        self.assertEqual(found_shell_integration(registry, HKCU), shell_integration(HKCU, program))
        registered = registered_files(registry, HKCU)
        self.assertEqual(len(registered), 4, registered)
        self.assertEqual({where: path for where, path in registered.items() if not case.exists(path)}, {},
                         "the registration names files that are not there")
        self.assertEqual(shell_keys_present(registry, HKLM), [], "the per-user package wrote per machine")
        return app_path

    def assertRemoved(self, case, app_path):
        registry = case.registry()
        self.assertEqual(shell_keys_present(registry, HKCU), [], "the uninstall left the integration")
        self.assertIsNone(registry.value(PRODUCT_KEY_USER, "AppPath"))
        self.assertFalse(registry.has_key(PACKAGE_KEY), "the package's own values stayed")

    def test_fresh_install(self):
        case = self.enterContext(Case())
        result = self.msiexec(case, "/i", 1)
        self.assertEqual(result.exit_code, 0, result)
        self.assertInstalled(case, 1)
        self.assertIsNone(case.registry().value(SESSION_MANAGER_KEY, PENDING), "the install left work for the restart")
        # Wine's log shows nothing of a custom action's result by itself; the package's action writes it.
        self.assertRegex(result.log, r"corvsetup\.exe\" --install --scope=user .* ended with 0\.")

    def test_upgrade_replaces_every_library(self):
        case = self.enterContext(Case())
        self.assertEqual(self.msiexec(case, "/i", 1).exit_code, 0)
        result = self.msiexec(case, "/i", 2)
        self.assertEqual(result.exit_code, 0, result)
        self.assertInstalled(case, 2)
        self.assertIsNone(case.registry().value(SESSION_MANAGER_KEY, PENDING), "the upgrade left work for the restart")
        # The older version's removal leaves the libraries to the new version's tool.
        self.assertNotRegex(result.log, r"--uninstall --scope=user .* ended with")

    def test_older_release_does_not_install_over_a_newer_one(self):
        case = self.enterContext(Case())
        self.assertEqual(self.msiexec(case, "/i", 2).exit_code, 0)
        result = self.msiexec(case, "/i", 1)
        # Refused by the launch condition (whose message Wine's log leaves out), before anything changed.
        self.assertEqual(result.exit_code, ERROR_INSTALL_FAILURE, result)
        self.assertRegex(result.log, r"LaunchConditions\. Return value 0\.")
        self.assertInstalled(case, 2)

    def test_upgrade_with_the_product_running_closes_and_starts_it_once(self):
        case = self.enterContext(Case())
        self.assertEqual(self.msiexec(case, "/i", 1).exit_code, 0)
        app_path = self.app_path(case)
        install_restart_manager(case)
        start_app(case, "Corvane Terminal", "restartable", [rf"{app_path}\program\{name}" for name in STAGED_FILES])

        result = self.msiexec(case, "/i", 2)
        self.assertEqual(result.exit_code, 0, result)
        # Closed once, and started again once, by the package's one run of the tool.
        self.assertEqual(restart_manager_log(case), ["shutdown Corvane Terminal", "restart Corvane Terminal"])
        self.assertInstalled(case, 2)

    def test_upgrade_over_a_held_library_finishes_at_the_restart(self):
        case = self.enterContext(Case())
        self.assertEqual(self.msiexec(case, "/i", 1).exit_code, 0)
        app_path = self.app_path(case)
        core = app_path + r"\program\corvcore.dll"
        HeldFile(case, core)

        result = self.msiexec(case, "/i", 2)
        self.assertEqual(result.exit_code, ERROR_SUCCESS_REBOOT_REQUIRED, f"the package failed or asked nothing: {result}")
        expected = {name: release_content(2, name) for name in STAGED_FILES}
        expected["corvcore.dll"] = release_content(1, "corvcore.dll")
        self.assertLibraries(case, app_path + r"\program", expected)
        self.assertLibraries(case, app_path + r"\temp", {"corvcore.dll": release_content(2, "corvcore.dll")})
        self.assertEqual(case.read_file(app_path + r"\program\Corvane.exe"), release_content(2, "Corvane.exe"))
        registry = case.registry()
        self.assertEqual(registry.value(SESSION_MANAGER_KEY, PENDING).value,
                         [rf"\??\{app_path}\temp\corvcore.dll", rf"!\??\{core}"])
        self.assertEqual(found_shell_integration(registry, HKCU), shell_integration(HKCU, app_path + r"\program"))

        case.restart()
        self.assertInstalled(case, 2)

    def test_failed_install_fails_the_package_and_says_why(self):
        case = self.enterContext(Case())
        self.assertEqual(self.msiexec(case, "/i", 1).exit_code, 0)

        result = self.msiexec(case, "/i", 3)
        self.assertEqual(result.exit_code, ERROR_INSTALL_FAILURE, result)
        self.assertRegex(result.log, r"Corvane setup failed \(exit code 1\)\. ReplaceFileRobust failed: 2")
        # What the folder holds now is Wine's: Wine 8 still runs the package's rollback script after
        # InstallFinalize (it removed the new release's programs here), where Windows has deleted that
        # script and keeps the committed package, so nothing is checked of it.

    def test_product_without_its_tool_can_be_removed(self):
        case = self.enterContext(Case())
        self.assertEqual(self.msiexec(case, "/i", 1).exit_code, 0)
        app_path = self.app_path(case)
        os.remove(case.host_path(app_path + r"\program\corvsetup.exe"))

        result = self.msiexec(case, "/x", 1)
        self.assertEqual(result.exit_code, 0, result)
        self.assertRegex(result.log, r"Corvane setup could not start .*corvsetup\.exe.* error 2\.")
        self.assertIsNone(case.registry().value(PRODUCT_KEY_USER, "AppPath"))

    def test_uninstall_removes_the_files_and_the_integration(self):
        case = self.enterContext(Case())
        self.assertEqual(self.msiexec(case, "/i", 1).exit_code, 0)
        app_path = self.app_path(case)
        result = self.msiexec(case, "/x", 1)
        self.assertEqual(result.exit_code, 0, result)
        self.assertFalse(case.exists(app_path), f"left in {app_path}: {case.listdir(app_path)}")
        self.assertRemoved(case, app_path)
        self.assertIsNone(case.registry().value(SESSION_MANAGER_KEY, PENDING), "the uninstall left work for the restart")

    def test_refused_uninstall_fails_the_package_and_keeps_the_product(self):
        case = self.enterContext(Case())
        self.assertEqual(self.msiexec(case, "/i", 1).exit_code, 0)
        app_path = self.app_path(case)
        # An AppPath the tool refuses (a ".." component): it deletes nothing and ends with 1.
        case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, app_path + r"\..\Corvane")

        result = self.msiexec(case, "/x", 1)
        self.assertEqual(result.exit_code, ERROR_INSTALL_FAILURE, result)
        self.assertRegex(result.log, r"Corvane setup failed \(exit code 1\)\. DeleteFileRobust failed: 161")
        case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, app_path)
        self.assertInstalled(case, 1)

    def test_uninstall_with_a_library_held_deletes_it_at_the_restart(self):
        case = self.enterContext(Case())
        self.assertEqual(self.msiexec(case, "/i", 1).exit_code, 0)
        app_path = self.app_path(case)
        core = app_path + r"\program\corvcore.dll"
        HeldFile(case, core)

        result = self.msiexec(case, "/x", 1)
        self.assertEqual(result.exit_code, ERROR_SUCCESS_REBOOT_REQUIRED, result)
        self.assertEqual(case.listdir(app_path + r"\program"), ["corvcore.dll"])
        registry = case.registry()
        self.assertEqual(registry.value(SESSION_MANAGER_KEY, PENDING).value, [rf"\??\{core}", ""])
        self.assertRemoved(case, app_path)

        case.restart()
        self.assertFalse(case.exists(core), "the held library outlived the restart")
        # Windows Installer leaves no folder for the restart: the emptied folders stay.
        self.assertEqual(case.listdir(app_path), ["program"])


if __name__ == "__main__":
    unittest.main()
