"""--help, -h, /? and --version: text on standard output, exit code 0, and nothing changed on the drive or in the
registry, whatever else the command line holds."""

import unittest

from installation import drive_files, seed_installation
from names import HKCU, HKLM
from wine import APP_PATH, TOOL_DIR, Case, built

USAGE_LINES = (
    "corvsetup 13.17 - setup tool of Corvane (Halvorn Software)",
    "Usage: corvsetup.exe [mode] [--scope=user|--scope=machine] [--purge] [--log=<file>]",
)
# What a person reading the usage must find in it.
USAGE_MENTIONS = ("--install", "--uninstall", "--installRegister", "--uninstallUnregister", "--startRegistration",
                  "--scope=user", "--purge", "--help, -h, /?", "--version",
                  r"HKEY_CURRENT_USER\Software\Halvorn Software\Corvane", r"HKEY_LOCAL_MACHINE\Software\Classes",
                  "  0     Done.", "  3010  ", "  1     The install failed")


# Wine's font lists, which its graphics library rewrites whenever a program starts.
WINE_FONT_KEYS = (HKCU + r"\Software\Wine\Fonts", HKLM + r"\Software\Microsoft\Windows NT\CurrentVersion\Fonts",
                  HKLM + r"\Software\Microsoft\Windows\CurrentVersion\Fonts")


def registry_snapshot(registry):
    """{key: {value name: (type, bytes)}} of the whole registry but Wine's font lists."""
    fonts = tuple(key.lower() for key in WINE_FONT_KEYS)
    return {key: {name: (value.type, value.data) for name, value in registry.values(key).items()}
            for root in (HKLM, HKCU) for key in registry.keys_under(root)
            if not key.lower().startswith(fonts)}


class HelpTest(unittest.TestCase):
    maxDiff = None

    def new_installation(self):
        """An installed product with the next version staged and the tool in place, and the drive and registry as
        they are then."""
        case = self.enterContext(Case())
        seed_installation(case)
        case.copy_in(built("corvsetup.exe"), TOOL_DIR + r"\corvsetup.exe")
        case.restart()  # what a session's start writes is in the snapshot already
        return case, drive_files(case), registry_snapshot(case.registry())

    def assertNothingChanged(self, case, files, registry, line):
        after = drive_files(case)
        self.assertEqual(sorted(p for p in set(files) | set(after) if files.get(p) != after.get(p)), [],
                         f"{line}: files changed")
        snapshot = registry_snapshot(case.registry())
        changed = sorted(k for k in set(registry) | set(snapshot) if registry.get(k) != snapshot.get(k))
        self.assertEqual(changed, [], f"{line}: registry keys changed")

    def test_help_prints_the_usage_and_changes_nothing_wherever_it_stands(self):
        case, files, registry = self.new_installation()
        lines = [["--help"], ["-h"], ["/?"], ["--install", "--help"], ["/?", "--uninstall", "--scope=machine"],
                 ["--installRegister", "-h"], ["--uninstallUnregister", "/?"], ["--startRegistration", "--help"],
                 ["--version", "-h"]]
        for line in lines:
            with self.subTest(line=line):
                result = case.run_tool(*line)
                self.assertEqual((result.exit_code, result.stderr), (0, ""), result)
                shown = result.stdout.split("\r\n")
                self.assertEqual(tuple(shown[:1] + shown[2:3]), USAGE_LINES, result.stdout)
                self.assertEqual(shown[-1], "", "the usage does not end with a line end")
                for mention in USAGE_MENTIONS:
                    self.assertIn(mention, result.stdout)
                self.assertNotIn("\n", result.stdout.replace("\r\n", ""), "a line end without its carriage return")
                self.assertNothingChanged(case, files, registry, line)

    def test_version_prints_the_name_and_file_version_and_changes_nothing(self):
        case, files, registry = self.new_installation()
        for line in (["--version"], ["--install", "--version", "--scope=machine"]):
            with self.subTest(line=line):
                result = case.run_tool(*line)
                self.assertEqual((result.exit_code, result.stdout, result.stderr), (0, "corvsetup 13.17\r\n", ""),
                                 result)
                self.assertNothingChanged(case, files, registry, line)

    def test_an_option_like_help_or_a_mode_is_named_and_the_run_uninstalls(self):
        case, _, _ = self.new_installation()
        result = case.run_tool("-help", "/install", "--Inställ")
        self.assertEqual((result.exit_code, result.stdout), (0, ""), result)
        self.assertEqual(result.stderr.split("\r\n"),
                         [f'corvsetup: unrecognised option "{word}" (ignored)' for word in ("-help", "/install", "--Inställ")]
                         + [""], result)
        self.assertFalse(case.exists(APP_PATH + r"\program\xlat0409.dll"), "the uninstall kept the libraries")


if __name__ == "__main__":
    unittest.main()
