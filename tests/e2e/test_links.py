"""Links inside the product's folder: the tool acts only on the product's own files, never on what a link
there points to. Wine shows a unix symbolic link to a folder as a reparse point and resolves a link to a file
in the file's final path; both stand here for the junctions and symbolic links of Windows."""

import os
import unittest

from installation import installed_content, make_link, seed_installation, staged_content
from names import PRODUCT_KEY_USER, REG_SZ, STAGED_FILES
from wine import Case

APP_PATH = r"C:\Corvane"
TOOL_DIR = r"C:\Corvane Tool"
# A folder standing for System32, with libraries of the product's names.
SYSTEM_DIR = r"C:\sysdir"
SYSTEM_FILES = {name: f"system {name}".encode() for name in ("corvcore.dll", "msvcp140.dll", "vcruntime140.dll")}


class LinksTest(unittest.TestCase):
    def new_case(self):
        case = self.enterContext(Case())
        for name, content in SYSTEM_FILES.items():
            case.write_file(rf"{SYSTEM_DIR}\{name}", content)
        return case

    def system_files(self, case):
        return {name: case.read_file(rf"{SYSTEM_DIR}\{name}") for name in case.listdir(SYSTEM_DIR)}

    def test_a_link_inside_the_product_stops_the_run_before_it_changes_anything(self):
        program, temp = APP_PATH + r"\program", APP_PATH + r"\temp"
        links = [
            ("program a link to the system folder", program, SYSTEM_DIR, program, ("--install", "--uninstall")),
            ("temp a link to the system folder", temp, SYSTEM_DIR, temp, ("--install",)),
            ("an installed library a link", program + r"\msvcp140.dll", SYSTEM_DIR + r"\msvcp140.dll",
             program + r"\msvcp140.dll", ("--install", "--uninstall")),
            ("a staged library a link", temp + r"\vcruntime140.dll", SYSTEM_DIR + r"\vcruntime140.dll",
             temp + r"\vcruntime140.dll", ("--install",)),
        ]
        for why, at, target, refused, modes in links:
            for mode in modes:
                with self.subTest(why=why, mode=mode):
                    case = self.new_case()
                    seed_installation(case, APP_PATH)
                    make_link(case, at, target, replace_folder=True)
                    before = self.system_files(case)
                    self.assertEqual(before, SYSTEM_FILES)

                    result = case.run_tool(mode, "--scope=machine", tool_dir=TOOL_DIR)
                    failed = "ReplaceFileRobust" if mode == "--install" else "DeleteFileRobust"
                    self.assertEqual((result.exit_code, result.stdout), (1, ""), result)
                    self.assertRegex(result.stderr, rf'^refused "{refused.replace(chr(92), chr(92) * 2)}": '
                                                    rf"(a link|outside the product's folder)\r\n"
                                                    rf"{failed} failed: 4395\r\n$")
                    self.assertEqual(self.system_files(case), SYSTEM_FILES, "the system folder changed")
                    for name in STAGED_FILES:
                        if not os.path.islink(case.host_path(rf"{temp}\{name}")) and at != temp:
                            self.assertEqual(case.read_file(rf"{temp}\{name}"), staged_content(name), name)
                        if not os.path.islink(case.host_path(rf"{program}\{name}")) and at != program:
                            self.assertEqual(case.read_file(rf"{program}\{name}"), installed_content(name), name)

    def test_app_path_reached_through_a_link_is_followed(self):
        case = self.new_case()
        real = r"C:\Real\Corvane"
        seed_installation(case, real)
        case.make_dir(r"C:\Real")
        os.symlink(case.host_path(real), case.host_path(APP_PATH))
        case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, APP_PATH)

        result = case.run_tool("--install", tool_dir=TOOL_DIR)
        self.assertEqual((result.exit_code, result.stderr), (0, ""), result)
        for name in STAGED_FILES:
            self.assertEqual(case.read_file(rf"{real}\program\{name}"), staged_content(name), name)
        self.assertEqual(self.system_files(case), SYSTEM_FILES)


if __name__ == "__main__":
    unittest.main()
