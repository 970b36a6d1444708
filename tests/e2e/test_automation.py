"""The automation server's registration and its removal, under each scope."""

import re
import unittest

from names import HKCU, HKLM
from wine import TOOL_DIR, Case, built

CLASS_ID = "{9E21C5D7-6B84-4A3F-8C02-1D5F7B93E460}"
LIBRARY_ID = "{2F8A6C13-D94E-4B71-A5C8-0E3B69D2F715}"
DESCRIPTION = "Corvane Library"
CLASS_KEY = "Software\\Classes\\CLSID\\" + CLASS_ID
VERSION_INDEPENDENT_PROGID_KEY = r"Software\Classes\Corvane.object"
PROGID_KEY = r"Software\Classes\Corvane.object.1"
TYPE_LIBRARY_KEY = "Software\\Classes\\TypeLib\\" + LIBRARY_ID
TREES = (CLASS_KEY, VERSION_INDEPENDENT_PROGID_KEY, PROGID_KEY, TYPE_LIBRARY_KEY)
WIN32_KEY = TYPE_LIBRARY_KEY + r"\1.0\0\win32"
# The fixture library is built for Win64, as a 64-bit product's is: the system records it there.
WIN64_KEY = TYPE_LIBRARY_KEY + r"\1.0\0\win64"
# What only the system writes when it registers the library file.
SYSTEM_MARKS = (TYPE_LIBRARY_KEY + r"\1.0\FLAGS", TYPE_LIBRARY_KEY + r"\1.0\HELPDIR")
# The library's automation interface, which the system registers too.
INTERFACE_KEY = r"Software\Classes\Interface\{6A1D4F82-3C5B-4E97-B208-91E7D3C5A4F6}"
# The system's OLE Automation library and two interfaces Wine records for it.
SYSTEM_LIBRARY_KEY = r"Software\Classes\TypeLib\{00020430-0000-0000-C000-000000000046}"
SYSTEM_INTERFACE_KEYS = (r"Software\Classes\Interface\{7BF80981-BF32-101A-8BBB-00AA00300CAB}",
                         r"Software\Classes\Interface\{BEF6E003-A874-101A-8BBA-00AA00300CAB}")
# IPersistFile, which Wine records with its own proxy and no TypeLib subkey, as Windows does.
PERSIST_FILE_KEY = r"Software\Classes\Interface\{0000010B-0000-0000-C000-000000000046}"
# Libraries built with widl that are not the product's (tests/e2e/fixtures).
FOREIGN_LIBRARIES = ("system_identity.tlb", "system_interfaces.tlb", "system_persist_file.tlb")


def tool_entries(server):
    """The four trees as the tool writes them, key (lower case, below the root) -> {value name: text}."""
    entries = {
        CLASS_KEY: {"": DESCRIPTION},
        CLASS_KEY + r"\LocalServer32": {"": f'"{server}"'},
        CLASS_KEY + r"\ProgID": {"": "Corvane.object.1"},
        CLASS_KEY + r"\VersionIndependentProgID": {"": "Corvane.object"},
        CLASS_KEY + r"\TypeLib": {"": LIBRARY_ID},
        VERSION_INDEPENDENT_PROGID_KEY: {"": DESCRIPTION},
        VERSION_INDEPENDENT_PROGID_KEY + r"\CLSID": {"": CLASS_ID},
        VERSION_INDEPENDENT_PROGID_KEY + r"\CurVer": {"": "Corvane.object.1"},
        PROGID_KEY: {"": DESCRIPTION},
        PROGID_KEY + r"\CLSID": {"": CLASS_ID},
        TYPE_LIBRARY_KEY: {},
        TYPE_LIBRARY_KEY + r"\1.0": {"": DESCRIPTION},
        TYPE_LIBRARY_KEY + r"\1.0\0": {},
        WIN32_KEY: {"": server},
    }
    return {key.lower(): values for key, values in entries.items()}


def found_entries(registry, root):
    """The four trees as found under the root, in the form of `tool_entries`."""
    found = {}
    for tree in TREES:
        for key in registry.keys_under(f"{root}\\{tree}"):
            relative = key[len(root) + 1:].lower()
            found[relative] = {name: value.value for name, value in registry.values(key).items()}
            # Wine's registry files leave out keys that hold only subkeys.
            parent = relative
            while len(parent) > len(tree):
                parent = parent.rsplit("\\", 1)[0]
                found.setdefault(parent, {})
    return found


def plain_path(text):
    """A path as the system wrote it, without the long-path prefix Wine puts in front."""
    return text[4:] if text.startswith("\\\\?\\") else text


class AutomationServerTest(unittest.TestCase):
    maxDiff = None

    def new_case(self, tool_dir, with_type_library=True):
        case = self.enterContext(Case())
        case.copy_in(built("corvsetup.exe"), tool_dir + r"\corvsetup.exe")
        if with_type_library:
            case.copy_in(built("Corvane.tlb"), tool_dir + r"\Corvane.tlb")
        return case

    def run_quietly(self, case, tool_dir, *args):
        result = case.run_tool(*args, tool_dir=tool_dir)
        self.assertEqual((result.exit_code, result.stdout, result.stderr), (0, "", ""), f"{args}: {result}")

    def test_user_scope_registers_per_user_and_unregisters_with_the_system_library(self):
        case = self.new_case(TOOL_DIR)
        server = TOOL_DIR + r"\Corvane.exe"

        self.run_quietly(case, TOOL_DIR, "--installRegister", "--scope=user")
        registry = case.registry()
        self.assertEqual(found_entries(registry, HKCU), tool_entries(server))
        # The system records the library file itself, through the machine's classes.
        machine = found_entries(registry, HKLM)
        system_path = machine.get(WIN64_KEY.lower(), {}).get("")
        self.assertIsNotNone(system_path, f"the system did not register the type library: {machine}")
        self.assertEqual(plain_path(system_path), TOOL_DIR + r"\Corvane.tlb")
        self.assertFalse([key for key in machine if not key.startswith(TYPE_LIBRARY_KEY.lower())],
                         f"the user scope wrote class or ProgID keys for the machine: {machine}")
        self.assertTrue(registry.has_key(rf"{HKLM}\{INTERFACE_KEY}"), "the system did not register the interface")

        self.run_quietly(case, TOOL_DIR, "--uninstallUnregister", "--scope=user")
        registry = case.registry()
        self.assertEqual(found_entries(registry, HKCU), {}, "keys left under the user's classes")
        self.assertEqual(found_entries(registry, HKLM), {}, "the system's registration of the library is left")
        self.assertFalse(registry.has_key(rf"{HKLM}\{INTERFACE_KEY}"), "the library's interface is still registered")

    def test_machine_scope_registers_per_machine_and_unregisters(self):
        case = self.new_case(TOOL_DIR)

        self.run_quietly(case, TOOL_DIR, "--installRegister", "--scope=machine")
        registry = case.registry()
        found = found_entries(registry, HKLM)
        for mark in SYSTEM_MARKS:
            self.assertIn(mark.lower(), found, "the system did not register the type library")
            del found[mark.lower()]
        # The system's registration comes last and adds the Win64 entry, which names the library file.
        expected = tool_entries(TOOL_DIR + r"\Corvane.exe")
        expected[WIN64_KEY.lower()] = {"": TOOL_DIR + r"\Corvane.tlb"}
        found[WIN64_KEY.lower()] = {name: plain_path(text) for name, text in found.get(WIN64_KEY.lower(), {}).items()}
        self.assertEqual(found, expected)
        self.assertEqual(found_entries(registry, HKCU), {}, "the machine scope wrote per-user keys")
        self.assertTrue(registry.has_key(rf"{HKLM}\{INTERFACE_KEY}"), "the system did not register the interface")

        self.run_quietly(case, TOOL_DIR, "--uninstallUnregister", "--scope=machine")
        registry = case.registry()
        self.assertEqual(found_entries(registry, HKLM), {}, "keys left under the machine's classes")
        self.assertFalse(registry.has_key(rf"{HKLM}\{INTERFACE_KEY}"), "the library's interface is still registered")

    def test_registration_without_a_type_library_file_still_writes_every_entry(self):
        # No blank in this folder: the local server entry is quoted all the same.
        tool_dir = r"C:\Corvane"
        case = self.new_case(tool_dir, with_type_library=False)

        self.run_quietly(case, tool_dir, "--installRegister", "--scope=machine")
        self.assertEqual(found_entries(case.registry(), HKLM), tool_entries(tool_dir + r"\Corvane.exe"))

    def system_records(self, registry):
        """The system's records that a foreign library would rewire or delete."""
        records = {key: {n: v.value for n, v in registry.values(rf"{HKLM}\{key}\TypeLib").items()}
                   for key in SYSTEM_INTERFACE_KEYS}
        records["library"] = sorted(registry.keys_under(rf"{HKLM}\{SYSTEM_LIBRARY_KEY}"))
        # Every key and value of IPersistFile's record, each value's type and bytes.
        records[PERSIST_FILE_KEY] = {key: registry.values(key)
                                     for key in registry.keys_under(rf"{HKLM}\{PERSIST_FILE_KEY}")}
        return records

    def assert_refused(self, result, path):
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(result.stdout, "", result)
        self.assertRegex(result.stderr, r'^refused "' + re.escape(path) + r'": [^\n]+\n$')

    def test_a_library_that_is_not_the_products_is_never_registered(self):
        for library in FOREIGN_LIBRARIES:
            for scope in ("--scope=user", "--scope=machine"):
                with self.subTest(library=library, scope=scope):
                    case = self.new_case(TOOL_DIR, with_type_library=False)
                    case.copy_in(built(library), TOOL_DIR + r"\Corvane.tlb")
                    registry = case.registry()
                    before = self.system_records(registry)
                    self.assertTrue(before[SYSTEM_INTERFACE_KEYS[0]], "the prefix lacks the system's interfaces")
                    self.assertTrue(registry.has_key(rf"{HKLM}\{PERSIST_FILE_KEY}\ProxyStubClsid32"),
                                    "the prefix lacks IPersistFile's proxy")
                    self.assertFalse(registry.has_key(rf"{HKLM}\{PERSIST_FILE_KEY}\TypeLib"),
                                     "IPersistFile is recorded with a TypeLib subkey")

                    self.assert_refused(case.run_tool("--installRegister", scope), TOOL_DIR + r"\Corvane.tlb")
                    registry = case.registry()
                    self.assertEqual(self.system_records(registry), before)
                    self.assertEqual(found_entries(registry, HKCU), {}, "entries written per user")
                    self.assertEqual(found_entries(registry, HKLM), {}, "entries written per machine")

    def test_unregistration_never_hands_the_system_a_swapped_library(self):
        for library in FOREIGN_LIBRARIES:
            with self.subTest(library=library):
                case = self.new_case(TOOL_DIR)
                self.run_quietly(case, TOOL_DIR, "--installRegister", "--scope=machine")
                before = self.system_records(case.registry())
                case.copy_in(built(library), TOOL_DIR + r"\Corvane.tlb")

                self.assert_refused(case.run_tool("--uninstallUnregister", "--scope=machine"),
                                    TOOL_DIR + r"\Corvane.tlb")
                registry = case.registry()
                self.assertEqual(self.system_records(registry), before)
                self.assertEqual(found_entries(registry, HKLM), {}, "the product's keys are left")


if __name__ == "__main__":
    unittest.main()
