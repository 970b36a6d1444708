r"""Hostile input to the built tool: product values edited by hand, long folders, a long command line.

Every case checks the exit code, both streams, and every file of drive C:
outside Wine's own folders, so that a file moved or deleted anywhere but in
the product's program\ and temp\ folders shows.
"""

import re
import unittest

from installation import drive_files, found_shell_integration, seed_installation, shell_integration, shell_keys_present
from names import (HKCU, HKLM, PENDING, PRODUCT_KEY_MACHINE, PRODUCT_KEY_USER, REG_BINARY, REG_DWORD, REG_SZ,
                   SESSION_MANAGER_KEY, STAGED_FILES, long_folder)
from wine import APP_PATH, TOOL_DIR, Case, RegValue, built

PATH_CAPACITY = 260  # characters of a path buffer, its NUL included
UUID_TEXT = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
SENTINEL = b"not the product's"


def fitting_names(app_path):
    """The staged files whose installed path fits a path buffer."""
    return [n for n in STAGED_FILES if len(rf"{app_path}\program\{n}") < PATH_CAPACITY]


def sentinels(app_path):
    """Files a careless tool would reach: the product's folders at the root of the drive (no AppPath), beside
    AppPath's folder or in an AppPath cut to a path buffer, and installed paths cut to a path buffer."""
    paths = {rf"C:\{folder}\{name}" for folder in ("program", "temp") for name in STAGED_FILES}
    for folder in (app_path.rpartition("\\")[0], app_path[:PATH_CAPACITY - 1].rstrip("\\")):
        if folder.startswith("C:\\"):
            paths |= {rf"{folder}\program\corvcore.dll", rf"{folder}\temp\corvcore.dll"}
    for name in STAGED_FILES:
        path = rf"{app_path}\program\{name}"
        cut = path[:PATH_CAPACITY - 1]
        if cut != path and len(cut) > len(rf"{app_path}\program"):
            paths.add(cut)
    product = {rf"{app_path}\{folder}\{name}".lower() for folder in ("program", "temp") for name in STAGED_FILES}
    return sorted(p for p in paths if p.lower() not in product)


def moved(files, app_path, names):
    """The drive's files after the names moved from temp to program."""
    files = dict(files)
    for name in names:
        files[rf"{app_path}\program\{name}"] = files.pop(rf"{app_path}\temp\{name}")
    return files


def deleted(files, app_path, names):
    """The drive's files after the names were deleted from program."""
    gone = {rf"{app_path}\program\{name}".lower() for name in names}
    return {path: data for path, data in files.items() if path.lower() not in gone}


class HostileInputTest(unittest.TestCase):
    def new_case(self):
        """A case with the tool in place already, so that its copy is on the drive before any snapshot."""
        case = Case()
        try:
            case.copy_in(built("corvsetup.exe"), TOOL_DIR + r"\corvsetup.exe")
        except BaseException:
            case.close()
            raise
        return case

    def assertDrive(self, case, expected, after):
        found = drive_files(case)
        changed = sorted(p for p in set(found) | set(expected) if found.get(p) != expected.get(p))
        self.assertEqual(changed, [], f"files that differ from what was expected after {after}")

    def assertRun(self, result, exit_code, stderr=""):
        self.assertEqual((result.exit_code, result.stdout, result.stderr), (exit_code, "", stderr), result)

    def test_app_path_values(self):
        file_path = r"C:\hostile\corvane.txt"
        too_long = (1, "ReplaceFileRobust failed: 206\r\n", 1, "DeleteFileRobust failed: 206\r\n")
        rows = [
            # why, AppPath, install's exit code and message, uninstall's
            ("every installed path just fits", long_folder(232), (0, "", 0, "")),
            ("the longest name does not fit: refused whole", long_folder(233), too_long),
            ("the longest AppPath that reads", long_folder(259), too_long),
            ("too long to read", long_folder(260), too_long),
            ("far too long to read", long_folder(1000), too_long),
            ("empty", "", (1, "ReplaceFileRobust failed: 3\r\n", 0, "")),
            ("a file", file_path, (1, "ReplaceFileRobust failed: 3\r\n", 0, "")),
        ]
        for why, app_path, (install_exit, install_stderr, uninstall_exit, uninstall_stderr) in rows:
            with self.subTest(why, length=len(app_path)), self.new_case() as case:
                if app_path in ("", file_path):
                    case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, app_path)
                    names = []
                else:
                    seed_installation(case, app_path)
                    # A refused AppPath touches no file under it.
                    names = fitting_names(app_path) if install_exit == 0 else []
                case.write_file(file_path, SENTINEL)
                for path in sentinels(app_path):
                    case.write_file(path, SENTINEL)
                # The registration of an installation in place.
                case.set_value(rf"{HKCU}\Software\Classes\.cvn", "", REG_SZ, "CorvaneConnection")
                before = drive_files(case)

                self.assertRun(case.run_tool("--install"), install_exit, install_stderr)
                after_install = moved(before, app_path, names)
                self.assertDrive(case, after_install, "--install")
                self.assertRun(case.run_tool("--uninstall"), uninstall_exit, uninstall_stderr)
                self.assertDrive(case, deleted(after_install, app_path, names), "--uninstall")

                registry = case.registry()
                # Withdrawn only where the installed core library could be found.
                kept = [] if "corvcore.dll" in names else [r"Software\Classes\.cvn"]
                self.assertEqual(shell_keys_present(registry, HKCU), kept, "registration left per user")
                self.assertIsNone(registry.value(SESSION_MANAGER_KEY, PENDING), "operations left for the restart")

    def test_app_path_not_in_plain_form_is_refused(self):
        folder = r"C:\Corvane"
        rows = [
            # why, AppPath as stored
            ("a '.' component", r"C:\.\Corvane"),
            ("a trailing '.' component", r"C:\Corvane\."),
            ("a '..' component", r"C:\Corvane\temp\..\..\Corvane"),
            ("a trailing '..' component", r"C:\Corvane\program\.."),
            ("a verbatim prefix", r"\\?\C:\Corvane"),
            ("a device prefix", r"\\.\C:\Corvane"),
            ("an object-manager prefix", r"\??\C:\Corvane"),
            ("a stream", r"C:\Corvane:stream"),
            ("a stream of the folder's index", r"C:\Corvane::$INDEX_ALLOCATION"),
            ("a component ending in a dot", r"C:\Corvane."),
            ("a component ending in a blank", r"C:\Corvane "),
            ("a relative path, from the current folder", "Corvane"),
            ("a path from the drive's root", r"\Corvane"),
            ("a path from the drive's current folder", "C:Corvane"),
        ]
        for why, app_path in rows:
            with self.subTest(why, app_path=app_path), self.new_case() as case:
                seed_installation(case, folder)
                case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, app_path)
                for path in sentinels(folder):
                    case.write_file(path, SENTINEL)
                case.set_value(rf"{HKCU}\Software\Classes\.cvn", "", REG_SZ, "CorvaneConnection")
                before = drive_files(case)

                self.assertRun(case.run_tool("--install"), 1, "ReplaceFileRobust failed: 161\r\n")
                self.assertDrive(case, before, "--install")
                self.assertRun(case.run_tool("--uninstall"), 1, "DeleteFileRobust failed: 161\r\n")
                self.assertDrive(case, before, "--uninstall")
                registry = case.registry()
                self.assertEqual(shell_keys_present(registry, HKCU), [r"Software\Classes\.cvn"], "registration")
                self.assertIsNone(registry.value(SESSION_MANAGER_KEY, PENDING), "operations left for the restart")

        # Forward slashes and doubled separators still name the folder.
        for app_path in ("C:/Corvane", "C:\\\\Corvane\\"):
            with self.subTest(app_path=app_path), self.new_case() as case:
                seed_installation(case, folder)
                case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, app_path)
                before = drive_files(case)
                self.assertRun(case.run_tool("--install"), 0)
                self.assertDrive(case, moved(before, folder, STAGED_FILES), "--install")

    def test_event_id_values(self):
        app_path = APP_PATH
        rows = [
            # why, key, value seeded, replaced by a new ID
            ("99 characters are read", PRODUCT_KEY_MACHINE, RegValue.of(REG_SZ, "e" * 99), False),
            ("100 characters do not fit", PRODUCT_KEY_MACHINE, RegValue.of(REG_SZ, "e" * 100), True),
            ("1000 characters do not fit", PRODUCT_KEY_MACHINE, RegValue.of(REG_SZ, "e" * 1000), True),
            ("1000 characters per user only", PRODUCT_KEY_USER, RegValue.of(REG_SZ, "e" * 1000), True),
            ("a number counts as an ID", PRODUCT_KEY_MACHINE, RegValue.of(REG_DWORD, 0xDEADBEEF), False),
            ("odd bytes count as an ID", PRODUCT_KEY_MACHINE, RegValue(REG_BINARY, b"\x01\x02\x03"), False),
        ]
        for why, key, seeded, replaced in rows:
            with self.subTest(why), self.new_case() as case:
                other_key = PRODUCT_KEY_USER if key == PRODUCT_KEY_MACHINE else PRODUCT_KEY_MACHINE
                seed_installation(case, app_path)
                # No browser handler: the event page cannot open, and the run must still end well.
                unhandled = case.run(r"C:\windows\system32\reg.exe", "delete", rf"{HKLM}\Software\Classes\https", "/f")
                self.assertEqual(unhandled.exit_code, 0, unhandled)

                for option in ("--install", "--startRegistration"):
                    case.set_value(key, "EventID", seeded.type, seeded.data)
                    before = drive_files(case)
                    self.assertRun(case.run_tool(option), 0)
                    names = STAGED_FILES if option == "--install" else []
                    self.assertDrive(case, moved(before, app_path, names), option)

                    registry = case.registry()
                    found = registry.value(key, "EventID")
                    if replaced:
                        self.assertEqual((found.type, len(found.data)), (REG_SZ, 74), f"{option}: {found}")
                        self.assertRegex(found.value, UUID_TEXT, option)
                    else:
                        self.assertEqual(found, seeded, f"{option} changed the EventID")
                    self.assertIsNone(registry.value(other_key, "EventID"), f"{option} wrote an EventID in {other_key}")

    def test_tool_in_a_long_folder(self):
        app_path = r"C:\Corvane"
        rows = [
            # why, tool's folder, its file name, install's exit code and message
            ("the longest module path that fits", long_folder(245), "corvsetup.exe", 0, ""),
            ("the files beside the module do not fit", long_folder(250), "c.exe", 1,
             "DllRegisterServer(new) 0x800700CE\r\n"),
        ]
        for why, tool_dir, exe_name, install_exit, install_stderr in rows:
            with self.subTest(why), self.new_case() as case:
                seed_installation(case, app_path)
                exe = rf"{tool_dir}\{exe_name}"
                case.copy_in(built("corvsetup.exe"), exe)
                before = drive_files(case)
                self.assertRun(case.run(exe, "--install"), install_exit, install_stderr)
                # The files are replaced before the registration; a failed registration undoes nothing.
                self.assertDrive(case, moved(before, app_path, STAGED_FILES), "--install")
                registry = case.registry()
                if install_exit == 0:
                    self.assertEqual(found_shell_integration(registry, HKCU), shell_integration(HKCU, tool_dir))
                else:
                    self.assertEqual(shell_keys_present(registry, HKCU), [], "a registration with paths cut short")

    def test_command_line_near_its_limit(self):
        app_path = APP_PATH
        with self.new_case() as case:
            seed_installation(case, app_path)
            # Many unknown options, a scope text of thousands of characters, and the mode last.
            arguments = ["--unknown"] * 1000 + ["--scope=" + "x" * 20000, "--install"]
            command_line = " ".join(f'"{a}"' for a in [TOOL_DIR + r"\corvsetup.exe"] + arguments)
            arguments[-2] += "x" * (32640 - len(command_line))
            before = drive_files(case)
            # Each unknown option is named on a line of its own.
            self.assertRun(case.run_tool(*arguments), 0, 'corvsetup: unrecognised option "--unknown" (ignored)\r\n' * 1000)
            self.assertDrive(case, moved(before, app_path, STAGED_FILES), "--install")
            registry = case.registry()
            # Any scope but "user" is the machine's.
            self.assertEqual(found_shell_integration(registry, HKLM), shell_integration(HKLM))
            self.assertEqual(shell_keys_present(registry, HKCU), [], "a scope other than user wrote per user")


if __name__ == "__main__":
    unittest.main()
