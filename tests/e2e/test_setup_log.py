"""The setup log that --log=<file> asks for, written by the built tool under Wine."""

import re
import unittest

from installation import HeldFile, drive_files, found_shell_integration, make_link, seed_installation, staged_content
from names import HKCU, PENDING, SESSION_MANAGER_KEY, STAGED_FILES
from wine import TOOL_DIR, Case

APP_PATH = r"C:\Corvane"
# Blanks, Latin letters with marks and CJK in both the folder and the file name.
LOG_FOLDER = "C:\\Setup Logs\\Ünïcødé 東京"
LOG = LOG_FOLDER + "\\corvsetup run é.log"
LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S.*")
WIN_INI = "[fonts]\r\n[extensions]\r\n"


class SetupLogTest(unittest.TestCase):
    def new_case(self):
        case = self.enterContext(Case())
        case.env["LANG"] = "C.UTF-8"  # so Wine reads the host's file names and arguments as UTF-8
        return case

    def install_over_a_held_library(self, case, *options):
        seed_installation(case, APP_PATH)
        HeldFile(case, rf"{APP_PATH}\program\corvcore.dll")
        return case.run_tool("--install", *options)

    def assertInOrder(self, text, expected):
        at = 0
        for part in expected:
            found = text.find(part, at)
            self.assertNotEqual(found, -1, f"{part!r} not found after offset {at} in the log:\n{text}")
            at = found + len(part)

    def test_install_over_a_held_library_logs_each_stage_in_utf8(self):
        case = self.new_case()
        case.make_dir(LOG_FOLDER)
        result = self.install_over_a_held_library(case, "--log=" + LOG)
        self.assertEqual((result.exit_code, result.stdout, result.stderr), (3010, "", ""), result)

        text = case.read_file(LOG).decode("utf-8")  # fails on anything but UTF-8
        self.assertTrue(text.endswith("\r\n"), "the last line is not whole")
        lines = text[:-2].split("\r\n")
        for line in lines:
            self.assertRegex(line, LINE)
        program, temp = rf"{APP_PATH}\program\corvcore.dll", rf"{APP_PATH}\temp\corvcore.dll"
        self.assertInOrder(text, [
            f'corvsetup 13.17 started: "{TOOL_DIR}\\corvsetup.exe" --install "--log={LOG}"',
            'mode: install; scope "user": HKEY_CURRENT_USER',
            f'AppPath: "{APP_PATH}"',
            "1 of the libraries in use",
            "Restart Manager session for the run's files: ok",
            f"registered with the session: {program}",
            "RmRegisterResources: 13 files: ok",
            # Wine's Restart Manager reports no holders and shuts nothing down.
            "RmGetList: 0 applications listed, reboot reasons 0x0: ok",
            "RmShutdown: ok",
            "pause of 1500 ms",
            f"{program}: held open by an application that was not shut down: cannot be renamed",
            f"{program}: to be replaced by {temp} at the next restart",
            "restart-time list: flushed to disk: ok",
            "the 13 libraries are replaced at the next restart: one is held open by an application that was not "
            "shut down",
            r"HKEY_CURRENT_USER\Software\Classes\.cvn [default] = " + '"CorvaneConnection": ok',
            "RmRestart: 0 of the 0 applications listed are registered for restart: ok",
            "exit code 3010 (done, a restart is needed to finish) after ",
        ])
        elapsed = int(re.search(r"after (\d+) ms", lines[-1]).group(1))
        self.assertGreaterEqual(elapsed, 1500, "the run's time leaves out its pause")

    def test_a_log_that_cannot_be_written_leaves_the_run_as_without_the_option(self):
        plain_case = self.new_case()
        plain = self.install_over_a_held_library(plain_case)
        logged_case = self.new_case()
        missing = r"C:\No Such Folder\setup.log"
        logged = self.install_over_a_held_library(logged_case, "--log=" + missing)

        self.assertEqual(plain.exit_code, 3010, plain)
        self.assertEqual((logged.exit_code, logged.stdout), (plain.exit_code, plain.stdout), logged)
        self.assertEqual(logged.stderr, plain.stderr + f'corvsetup: cannot write the log "{missing}": error 3\r\n')
        self.assertEqual(drive_files(logged_case), drive_files(plain_case))
        plain_registry, logged_registry = plain_case.registry(), logged_case.registry()
        self.assertEqual(logged_registry.value(SESSION_MANAGER_KEY, PENDING).value,
                         plain_registry.value(SESSION_MANAGER_KEY, PENDING).value)
        self.assertEqual(found_shell_integration(logged_registry, HKCU), found_shell_integration(plain_registry, HKCU))

    def test_only_a_plain_disk_file_is_taken_as_the_log(self):
        """Each refused log: the one line with its code, no log anywhere, and the install as without it."""
        cases = [
            ("a folder that links to C:\\windows", r"C:\ProgramData\Corvane Setup\install.log",
             lambda case: make_link(case, r"C:\ProgramData\Corvane Setup", r"C:\windows"), 4395),
            ("a file that links to win.ini", r"C:\logs\setup.log",
             lambda case: make_link(case, r"C:\logs\setup.log", r"C:\windows\win.ini"), 4395),
            ("an installed library", rf"{APP_PATH}\program\corvcore.dll", None, 5),
            ("a staged library", rf"{APP_PATH}\temp\msvcp140.dll", None, 5),
            ("the tool itself", rf"{TOOL_DIR}\corvsetup.exe", None, 5),
            ("a device", "NUL", None, 161),
            ("a serial port", r"C:\logs\COM1", None, 161),
            ("a stream", r"C:\logs\x.log:stream", None, 161),
            ("a \\\\?\\ form", r"\\?\C:\logs\x.log", None, 161),
            ("a name outside Latin-1 in a missing folder", "C:\\No Such Folder\\журнал ✓ 😀.log", None, 3),
        ]
        for why, path, arrange, code in cases:
            with self.subTest(why):
                case = self.new_case()
                seed_installation(case, APP_PATH)
                case.make_dir(r"C:\logs")
                case.write_file(r"C:\windows\win.ini", WIN_INI)
                if arrange:
                    arrange(case)
                result = case.run_tool("--install", "--log=" + path)
                self.assertEqual((result.exit_code, result.stdout), (0, ""), result)
                self.assertEqual(result.stderr, f'corvsetup: cannot write the log "{path}": error {code}\r\n')
                for name in STAGED_FILES:
                    self.assertEqual(case.read_file(rf"{APP_PATH}\program\{name}"), staged_content(name), name)
                self.assertEqual(case.read_file(r"C:\windows\win.ini"), WIN_INI.encode())
                self.assertFalse(case.exists(r"C:\windows\install.log"))
                self.assertEqual(case.listdir(r"C:\logs"), ["setup.log"] if arrange and "win.ini" in why else [])


if __name__ == "__main__":
    unittest.main()
