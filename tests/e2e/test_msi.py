r"""The Windows Installer package of README.md, built with wixl and run silently by Wine's msiexec.

The package source is README.md's WiX block, built from a release folder of the case's own (the
built corvsetup.exe, corvsetup_msi.dll and Corvane.tlb, and a product program and 13 libraries whose
contents name the release). The one change the tests make to it: each command line of the tool logs
to C:\e2e\tool.log in place of the user's temporary folder, and the test reads that log after every
msiexec, so each case says which runs of the tool a package made and what each did. Every run is
the README's deployment line: `msiexec /i|/x package /qn /norestart`.

Where Wine's Windows Installer differs from Windows:
- Wine's RemoveExistingProducts does not set UPGRADINGPRODUCTCODE in the older version's removal,
  so that removal runs the older package's uninstall action, which Windows skips: an upgrade under
  Wine withdraws the integration and deletes the libraries before the new version's tool installs
  them again. The upgrade case checks what Wine does; the Windows path is proven apart, by a removal
  given the property on its command line. The cases with something running or held upgrade from a
  test-only older package without the uninstall action, as Windows' upgrade would run it.
- Wine does not put the older version back when an upgrade fails after its removal (Windows does:
  the removal is part of the new version's transaction); see the failed upgrade case.
- Wine's token is an administrator's, so the per-user package's tool can leave a held library for
  the restart and the package ends with 3010. On Windows, without administrator rights, the
  restart-time move is refused and the install fails (README).
- Wine never restarts the machine: without /norestart a silent package that asked for a restart
  ends with 3010 there too, where Windows restarts and ends with 1641. The cases always pass
  /norestart, as deployment tools should.
- Wine writes the /l*v log in the ANSI code page (Windows 1252 here).
- The deferred install leaves its restart mark for the check after the commit as a value in the
  user's product key. Wine runs every custom action in processes of one session that share one
  registry (and also one atom table, which is why an atom there showed nothing of Windows): the
  tests show that the mark is left, turned into the request and never outlives an msiexec, and
  that one left by a transaction rolled back after the tool ended with 3010 is not taken for the
  next installation's. That the two actions see the same value on Windows rests on what the
  package is: both are impersonated, so each runs as the installing user, whose HKEY_CURRENT_USER
  is the same hive whichever process or window station Windows Installer runs the action in.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from installation import (HeldFile, found_shell_integration, install_restart_manager, library_files, loads,
                          readme_block, registered_files, release_content, restart_manager_log, shell_integration,
                          shell_keys_present, start_app, summary, tool_runs, user_folder)
from names import (HKCU, HKLM, PENDING, PRODUCT_KEY_USER, REG_SZ, SESSION_MANAGER_KEY, STAGED_FILES,
                   whole_set_at_restart)
from wine import Case, built

# Where the package installs for the user the Wine session runs as: <LocalAppDataFolder>Corvane.
APP_PATH_FORM = re.compile(r"C:\\users\\[^\\]+\\AppData\\Local\\Corvane")
PACKAGE_KEY = PRODUCT_KEY_USER + r"\Package"
ERROR_INSTALL_FAILURE = 1603
ERROR_FUNCTION_FAILED = 1627
ERROR_SUCCESS_REBOOT_REQUIRED = 3010
MSI_TIMEOUT = 180
# Every run of the tool logs here in the tests' packages (README's log option, pointed elsewhere).
TOOL_LOG = r"C:\e2e\tool.log"
README_LOG_OPTION = "--log=[TempFolder]Corvane setup.log"
# The property Windows' RemoveExistingProducts sets in the older version's removal.
UPGRADING = "UPGRADINGPRODUCTCODE={00000000-0000-0000-0000-000000000001}"
# The deferred install's mark that the tool asked for a restart, for the check after the commit.
RESTART_MARK = "RestartPending"
# Test-only: with FAILLATE=1, a deferred action after the tool's fails (cmd.exe ends with 1), so the
# transaction rolls back after the tool ran and before the check could run.
FAILING_LATE_ACTION = (
    '    <Property Id="FailLateProgram" Value="C:\\windows\\system32\\cmd.exe" />\n'
    '    <CustomAction Id="FailLate" Property="FailLateProgram" ExeCommand="/c exit 1" Execute="deferred"\n'
    '                  Impersonate="yes" Return="check" />\n')
FAILING_LATE_STEP = '      <Custom Action="FailLate" Sequence="6599">FAILLATE</Custom>\n'


def observed(source, log=TOOL_LOG):
    """The package source with each run of the tool logging to `log`."""
    if source.count(README_LOG_OPTION) != 2:
        raise AssertionError(f"the package's two command lines no longer log with {README_LOG_OPTION}")
    return source.replace(README_LOG_OPTION, "--log=" + log)


def without_line(source, pattern):
    changed, count = re.subn(r"^.*" + pattern + r".*\n", "", source, flags=re.MULTILINE)
    if count != 1:
        raise AssertionError(f"the package source has no single line matching {pattern}")
    return changed


def failing_late(source):
    """The package source with the test-only action that fails after the tool's."""
    for anchor, line in (("    <!-- Every place by number", FAILING_LATE_ACTION), ("    </InstallExecuteSequence>",
                                                                                   FAILING_LATE_STEP)):
        if source.count(anchor) != 1:
            raise AssertionError(f"the package source has no single {anchor.strip()!r}")
        source = source.replace(anchor, line + anchor)
    return source


def build_package(work, version, source, label=None):
    """Builds a package of the release with wixl (named after the release, or `label`); returns its host path."""
    label = label or str(version)
    files = os.path.join(work, f"release-{label}")
    os.makedirs(files)
    for name in ("corvsetup.exe", "corvsetup_msi.dll", "Corvane.tlb"):
        shutil.copy2(built(name), files)
    for name in ("Corvane.exe",) + STAGED_FILES:
        with open(os.path.join(files, name), "wb") as f:
            f.write(release_content(version, name))
    script = os.path.join(work, f"corvane-{label}.wxs")
    with open(script, "w", encoding="utf-8") as f:
        f.write(source)
    output = os.path.join(work, f"corvane-{label}.msi")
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
        cls.readme_source = readme_block("WiX", "xml")
        source = observed(cls.readme_source)
        cls.packages = {version: build_package(cls.work, version, source) for version in (1, 2)}
        # A broken release: its package lacks a library, so the tool cannot put the set in place.
        cls.packages[3] = build_package(cls.work, 3, without_line(source, r'<File Id="xlat0816\.dll"'))
        # Test-only: release 1 without the uninstall action, as Windows' upgrade runs the older package.
        cls.packages["1-upgraded"] = build_package(cls.work, 1, without_line(source, r'Action="CorvaneSetupUninstall"'),
                                                   label="1-upgraded")
        cls.packages["2-failing-late"] = build_package(cls.work, 2, failing_late(source), label="2-failing-late")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def msiexec(self, case, action, version, *properties, mark_left=False):
        """Runs `msiexec /i` (or /x) of a release's package silently, as the README's deployment line does;
        the result carries Windows Installer's log and the runs of the tool. Afterwards no restart mark is
        left, unless the case says one is."""
        package = rf"C:\e2e\corvane-{version}.msi"
        if not case.exists(package):
            case.copy_in(self.packages[version], package)
        log = rf"C:\e2e\msiexec-{action[1:]}-{version}.log"
        result = case.run("msiexec", action, package, "/qn", "/norestart", "/l*v", log, *properties,
                          timeout=MSI_TIMEOUT)
        text = case.read_file(log) or b""
        result.log = text.decode("utf-16") if text.startswith(b"\xff\xfe") else text.decode("cp1252", "replace")
        result.runs = tool_runs(case, TOOL_LOG)
        self.assertEqual(self.restart_mark(case), "0x1" if mark_left else None,
                         f"the restart mark after msiexec {action} {version}: {result}")
        return result

    def restart_mark(self, case):
        """The restart mark's data as reg.exe shows it, or None; read inside the session, which stays up."""
        query = case.run("reg", "query", PRODUCT_KEY_USER, "/v", RESTART_MARK)
        if query.exit_code != 0:
            self.assertIn("Unable to find", query.stdout + query.stderr, query)
            return None
        found = re.search(r"^\s+" + RESTART_MARK + r"\s+REG_DWORD\s+(\S+)\s*$", query.stdout, re.MULTILINE)
        self.assertIsNotNone(found, query)
        return found.group(1)

    def install(self, case, version):
        result = self.msiexec(case, "/i", version)
        self.assertEqual((result.exit_code, summary(result.runs)), (0, [("install", 0)]), result)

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

    def assertRemoved(self, case):
        registry = case.registry()
        self.assertEqual(shell_keys_present(registry, HKCU), [], "the uninstall left the integration")
        self.assertIsNone(registry.value(PRODUCT_KEY_USER, "AppPath"))
        self.assertFalse(registry.has_key(PACKAGE_KEY), "the package's own values stayed")

    def test_custom_actions_are_impersonated_and_the_install_is_deferred(self):
        case = self.enterContext(Case())
        case.copy_in(built("e2e_msi_query.exe"), r"C:\e2e\msi_query.exe")
        # README's package as written, not the tests' variant.
        case.copy_in(build_package(self.work, 1, self.readme_source, label="as-written"), r"C:\e2e\corvane.msi")
        result = case.run(r"C:\e2e\msi_query.exe", r"C:\e2e\corvane.msi",
                          "SELECT `Action`, `Type` FROM `CustomAction`")
        self.assertEqual(result.exit_code, 0, result)
        # 1: a DLL in the Binary table, run at once; 1025: the same, deferred; 51: sets a property.
        # None has the no-impersonate bit (2048), which only a deferred action may carry.
        self.assertEqual(dict(line.split("\t") for line in result.stdout.splitlines()),
                         {"CorvaneSetupInstallCommand": "51", "CorvaneSetupInstall": "1025",
                          "CorvaneSetupRestartCheck": "1", "CorvaneSetupUninstall": "1"})

    def test_fresh_install(self):
        case = self.enterContext(Case())
        result = self.msiexec(case, "/i", 1)
        self.assertEqual((result.exit_code, summary(result.runs)), (0, [("install", 0)]), result)
        self.assertInstalled(case, 1)
        self.assertIsNone(case.registry().value(SESSION_MANAGER_KEY, PENDING), "the install left work for the restart")
        # Wine's log shows nothing of a custom action's result by itself; the package's action writes it.
        self.assertRegex(result.log, r"corvsetup\.exe\" --install --scope=user .* ended with 0\.")

    def test_tool_output_reaches_the_log_as_utf16_from_utf8(self):
        case = self.enterContext(Case())
        # A log in a folder that does not exist: the tool says so on standard error, path and all.
        package = build_package(self.work, 1, observed(self.readme_source, "C:\\e2e\\zo\u00eb\\tool.log"),
                                label="non-ascii")
        case.copy_in(package, r"C:\e2e\corvane-non-ascii.msi")
        result = self.msiexec(case, "/i", "non-ascii")
        self.assertEqual(result.exit_code, 0, result)
        self.assertIn('ended with 0. corvsetup: cannot write the log "C:\\e2e\\zo\u00eb\\tool.log": error 3',
                      result.log)

    def test_upgrade_replaces_every_library(self):
        case = self.enterContext(Case())
        self.install(case, 1)
        result = self.msiexec(case, "/i", 2)
        # Wine runs the older package's uninstall action in its removal (Windows skips it, see below):
        # it deletes the 13 libraries, and the new version's tool installs its own.
        self.assertEqual((result.exit_code, summary(result.runs)), (0, [("uninstall", 0), ("install", 0)]), result)
        self.assertTrue(any(line.endswith(r"\program\corvcore.dll: deleted") for line in result.runs[0].lines),
                        result.runs[0].lines)
        self.assertInstalled(case, 2)
        self.assertIsNone(case.registry().value(SESSION_MANAGER_KEY, PENDING), "the upgrade left work for the restart")

    def test_removal_for_an_upgrade_leaves_the_libraries_to_the_new_version(self):
        case = self.enterContext(Case())
        self.install(case, 1)
        app_path = self.app_path(case)
        # What Windows' RemoveExistingProducts does: the older version's removal with the property set.
        result = self.msiexec(case, "/x", 1, UPGRADING)
        self.assertEqual((result.exit_code, summary(result.runs)), (0, []), result)
        self.assertIn("Property(S): " + UPGRADING.replace("=", " = "), result.log)
        self.assertLibraries(case, app_path + r"\program",
                             {name: release_content(1, name) for name in STAGED_FILES})
        self.assertFalse(case.exists(app_path + r"\program\Corvane.exe"), "the removal kept the package's files")

    def test_older_release_does_not_install_over_a_newer_one(self):
        case = self.enterContext(Case())
        self.install(case, 2)
        result = self.msiexec(case, "/i", 1)
        # Refused by the launch condition (whose message Wine's log leaves out), before anything changed.
        self.assertEqual((result.exit_code, summary(result.runs)), (ERROR_INSTALL_FAILURE, []), result)
        self.assertRegex(result.log, r"LaunchConditions\. Return value 0\.")
        self.assertInstalled(case, 2)

    def test_upgrade_with_the_product_running_closes_and_starts_it_once(self):
        case = self.enterContext(Case())
        self.install(case, "1-upgraded")
        app_path = self.app_path(case)
        install_restart_manager(case)
        libraries = [rf"{app_path}\program\{name}" for name in STAGED_FILES]
        start_app(case, "Corvane Terminal", "restartable", libraries)

        result = self.msiexec(case, "/i", 2)
        self.assertEqual((result.exit_code, summary(result.runs)), (0, [("install", 0)]), result)
        # Closed once, and started again once, by the upgrade's own run of the tool.
        self.assertEqual(restart_manager_log(case), ["shutdown Corvane Terminal", "restart Corvane Terminal"])
        self.assertEqual([line for line in result.runs[0].lines if line.startswith(("RmShutdown", "RmRestart"))],
                         ["RmShutdown: ok", "RmRestart: 1 of the 1 applications listed are registered for restart: ok"])
        # Started again on the new set, whole.
        starts = loads(case, "Corvane Terminal")
        self.assertEqual(len(starts), 2, starts)
        self.assertEqual(starts[-1], {path: release_content(2, name).decode()
                                      for path, name in zip(libraries, STAGED_FILES)})
        self.assertInstalled(case, 2)

    def test_upgrade_over_a_held_library_finishes_at_the_restart(self):
        case = self.enterContext(Case())
        self.install(case, "1-upgraded")
        app_path = self.app_path(case)
        HeldFile(case, app_path + r"\program\corvcore.dll")

        result = self.msiexec(case, "/i", 2)
        self.assertEqual((result.exit_code, summary(result.runs)), (ERROR_SUCCESS_REBOOT_REQUIRED, [("install", 3010)]),
                         f"the package failed or asked nothing: {result}")
        self.assertRegex(result.log, r"Corvane setup: a restart finishes the installation\.")
        # Held open, the library can be neither replaced nor renamed: the older set stays whole until the
        # restart moves the new one in.
        self.assertLibraries(case, app_path + r"\program", {name: release_content(1, name) for name in STAGED_FILES})
        self.assertLibraries(case, app_path + r"\temp", {name: release_content(2, name) for name in STAGED_FILES})
        registry = case.registry()
        self.assertEqual(registry.value(SESSION_MANAGER_KEY, PENDING).value, whole_set_at_restart(app_path))
        self.assertEqual(found_shell_integration(registry, HKCU), shell_integration(HKCU, app_path + r"\program"))

        case.restart()
        self.assertInstalled(case, 2)

    def test_mark_of_a_rolled_back_install_asks_nothing_of_the_next(self):
        case = self.enterContext(Case())
        self.install(case, "1-upgraded")
        app_path = self.app_path(case)
        held = HeldFile(case, app_path + r"\program\corvcore.dll")
        # The tool ends with 3010 and the install leaves its mark; the action after it fails, and the
        # check after the commit never runs.
        result = self.msiexec(case, "/i", "2-failing-late", "FAILLATE=1", mark_left=True)
        # Wine ends with the failed exe action's own error, ERROR_FUNCTION_FAILED.
        self.assertEqual((result.exit_code, summary(result.runs)), (ERROR_FUNCTION_FAILED, [("install", 3010)]), result)
        self.assertNotIn("CorvaneSetupRestartCheck", result.log)
        held.release()

        # The same package again, its product code the same: nothing is held, so nothing asks for a restart.
        result = self.msiexec(case, "/i", "2-failing-late")
        self.assertEqual((result.exit_code, summary(result.runs)), (0, [("install", 0)]), result)
        self.assertNotIn("a restart finishes the installation", result.log)
        self.assertInstalled(case, 2)

    def test_failed_first_install_leaves_nothing(self):
        case = self.enterContext(Case())
        result = self.msiexec(case, "/i", 3)
        self.assertEqual((result.exit_code, summary(result.runs)), (ERROR_INSTALL_FAILURE, [("install", 1)]), result)
        self.assertRegex(result.log, r"Corvane setup failed \(exit code 1\)\. ReplaceFileRobust failed: 2")
        # The tool changed nothing, and the transaction it failed took the package's own files back.
        app_path = user_folder(case) + r"\AppData\Local\Corvane"
        self.assertIsNotNone(APP_PATH_FORM.fullmatch(app_path), app_path)
        self.assertFalse(case.exists(app_path), f"left in {app_path}: {case.listdir(app_path)}")
        self.assertRemoved(case)

    def test_failed_upgrade_leaves_the_older_libraries_whole(self):
        case = self.enterContext(Case())
        self.install(case, "1-upgraded")
        app_path = self.app_path(case)
        result = self.msiexec(case, "/i", 3)
        self.assertEqual((result.exit_code, summary(result.runs)), (ERROR_INSTALL_FAILURE, [("install", 1)]), result)
        # The tool put nothing of the broken release in place, and the transaction it failed took the
        # release's own files back: program\ holds the older release's 13 libraries, byte for byte.
        self.assertLibraries(case, app_path + r"\program", {name: release_content(1, name) for name in STAGED_FILES})
        self.assertLibraries(case, app_path + r"\temp", {})
        # Windows undoes the older version's removal too and puts its programs back; Wine does not (see above).
        self.assertFalse(case.exists(app_path + r"\program\Corvane.exe"), "Wine put the older programs back")
        registry = case.registry()
        self.assertIsNone(registry.value(PRODUCT_KEY_USER, "AppPath"))
        # The integration is still the older version's, naming its libraries.
        self.assertEqual(found_shell_integration(registry, HKCU), shell_integration(HKCU, app_path + r"\program"))

    def test_product_without_its_tool_can_be_removed(self):
        case = self.enterContext(Case())
        self.install(case, 1)
        app_path = self.app_path(case)
        os.remove(case.host_path(app_path + r"\program\corvsetup.exe"))

        result = self.msiexec(case, "/x", 1)
        self.assertEqual((result.exit_code, summary(result.runs)), (0, []), result)
        self.assertRegex(result.log, r"Corvane setup could not start .*corvsetup\.exe.* error 2\.")
        self.assertIsNone(case.registry().value(PRODUCT_KEY_USER, "AppPath"))

    def test_uninstall_removes_the_files_and_the_integration(self):
        case = self.enterContext(Case())
        self.install(case, 1)
        app_path = self.app_path(case)
        result = self.msiexec(case, "/x", 1)
        self.assertEqual((result.exit_code, summary(result.runs)), (0, [("uninstall", 0)]), result)
        self.assertFalse(case.exists(app_path), f"left in {app_path}: {case.listdir(app_path)}")
        self.assertRemoved(case)
        self.assertIsNone(case.registry().value(SESSION_MANAGER_KEY, PENDING), "the uninstall left work for the restart")

    def test_refused_uninstall_fails_the_package_and_keeps_the_product(self):
        case = self.enterContext(Case())
        self.install(case, 1)
        app_path = self.app_path(case)
        # An AppPath the tool refuses (a ".." component): it deletes nothing and ends with 1.
        case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, app_path + r"\..\Corvane")

        result = self.msiexec(case, "/x", 1)
        self.assertEqual((result.exit_code, summary(result.runs)), (ERROR_INSTALL_FAILURE, [("uninstall", 1)]), result)
        self.assertRegex(result.log, r"Corvane setup failed \(exit code 1\)\. DeleteFileRobust failed: 161")
        case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, app_path)
        self.assertInstalled(case, 1)

    def test_uninstall_with_a_library_held_deletes_it_at_the_restart(self):
        case = self.enterContext(Case())
        self.install(case, 1)
        app_path = self.app_path(case)
        core = app_path + r"\program\corvcore.dll"
        HeldFile(case, core)

        result = self.msiexec(case, "/x", 1)
        self.assertEqual((result.exit_code, summary(result.runs)),
                         (ERROR_SUCCESS_REBOOT_REQUIRED, [("uninstall", 3010)]), result)
        self.assertEqual(case.listdir(app_path + r"\program"), ["corvcore.dll"])
        registry = case.registry()
        self.assertEqual(registry.value(SESSION_MANAGER_KEY, PENDING).value, [rf"\??\{core}", ""])
        self.assertRemoved(case)

        case.restart()
        self.assertFalse(case.exists(core), "the held library outlived the restart")
        # Windows Installer leaves no folder for the restart: the emptied folders stay.
        self.assertEqual(case.listdir(app_path), ["program"])


if __name__ == "__main__":
    unittest.main()
