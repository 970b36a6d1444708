"""Checks the built corvsetup.exe: a 64-bit console program that imports only
Windows system DLLs, asks to run as its invoker, carries the product's version
information, stays small and has a header that is the same for every build."""

import os
import re
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

BUILD_DIR = os.environ.get("CORV_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "windows")
EXE = os.path.join(BUILD_DIR, "corvsetup.exe")
OBJDUMP = os.environ.get("CORV_OBJDUMP", "x86_64-w64-mingw32-objdump")

# Libraries of Windows' known-DLL list, which the loader maps from the system
# folder whatever the search order; a static import of any other library
# would first be looked for in the tool's own folder.
KNOWN_DLLS = {"advapi32.dll", "comdlg32.dll", "gdi32.dll", "imm32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll",
              "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shell32.dll", "shlwapi.dll",
              "user32.dll", "ws2_32.dll"}
IMPORTS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "shell32.dll",
           "shlwapi.dll"}
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
SIZE_LIMIT = 400 * 1024

RT_VERSION = 16
RT_MANIFEST = 24


CHECKSUM_OFFSET = 64  # in the optional header
TIME_STAMP_OFFSET = 8  # in the PE header

RESOURCE_DIRECTORY = 2
LOAD_CONFIG_DIRECTORY = 10
DELAY_IMPORT_DIRECTORY = 13


class PeImage:
    """The data directories of a PE32+ image and its bytes by RVA."""

    def __init__(self, image):
        self.image = image
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        if image[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        self.sections, self.optional_size = struct.unpack_from("<H12xH", image, pe + 6)
        self.optional = pe + 24
        if struct.unpack_from("<H", image, self.optional)[0] != 0x20B:
            raise ValueError("not a PE32+ image")

    def directory(self, index):
        """(RVA, size) of a data directory."""
        return struct.unpack_from("<II", self.image, self.optional + 112 + index * 8)

    def file_offset(self, rva):
        for i in range(self.sections):
            size, address, raw_size, raw = struct.unpack_from(
                "<IIII", self.image, self.optional + self.optional_size + i * 40 + 8)
            if address <= rva < address + max(min(size, raw_size), 1):
                return raw + rva - address
        raise ValueError(f"RVA {rva:#x} lies in no section's file data")


def read_resources(image):
    """{(type, id): [data for each language]} from the image's resource section."""
    pe = PeImage(image)
    resource_rva = pe.directory(RESOURCE_DIRECTORY)[0]
    if resource_rva == 0:
        return {}
    file_offset = pe.file_offset
    base = file_offset(resource_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", image, base + directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", image, base + directory + 16 + i * 8)
            yield name, target

    found = {}
    for kind, types in entries(0):
        for ident, languages in entries(types & 0x7FFFFFFF):
            for _, leaf in entries(languages & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", image, base + leaf)
                start = file_offset(rva)
                found.setdefault((kind, ident), []).append(image[start:start + size])
    return found


def version_nodes(blob, start, end):
    """The (key, type, value, children start, end) of each node of a version resource."""
    while start + 6 <= end:
        length, value_length, kind = struct.unpack_from("<HHH", blob, start)
        if length == 0:
            return
        key_end = start + 6
        while blob[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = blob[start + 6:key_end].decode("utf-16-le")
        value_start = (key_end + 2 + 3) & ~3
        value_end = value_start + (value_length * 2 if kind == 1 else value_length)
        yield key, kind, blob[value_start:value_end], (value_end + 3) & ~3, start + length
        start = (start + length + 3) & ~3


def version_strings(blob):
    root = next(version_nodes(blob, 0, len(blob)))
    strings = {}
    for key, _, _, children, end in version_nodes(blob, root[3], root[4]):
        if key == "StringFileInfo":
            for _, _, _, table_start, table_end in version_nodes(blob, children, end):
                for name, _, value, _, _ in version_nodes(blob, table_start, table_end):
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
    return root[2], strings


class ImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(EXE):
            raise AssertionError(f"{EXE} is missing: build the windows preset first")
        with open(EXE, "rb") as f:
            cls.image = f.read()
        cls.headers = subprocess.run([OBJDUMP, "-p", EXE], capture_output=True, text=True, check=True).stdout
        cls.resources = read_resources(cls.image)

    def test_is_a_64_bit_console_program(self):
        self.assertIn("file format pei-x86-64", self.headers)
        self.assertRegex(self.headers, r"Magic\s+020b\s+\(PE32\+\)")
        self.assertRegex(self.headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")

    def test_imports_only_known_dlls(self):
        imported = [name.lower() for name in re.findall(r"DLL Name: (\S+)", self.headers)]
        self.assertIn("kernel32.dll", imported, "the import table was not found")
        self.assertEqual(sorted(imported), sorted(IMPORTS))
        self.assertLessEqual(IMPORTS, KNOWN_DLLS, "an allowed import is not a known DLL")
        self.assertEqual(PeImage(self.image).directory(DELAY_IMPORT_DIRECTORY), (0, 0), "delay-loaded imports")

    def test_load_configuration_limits_imports_to_the_system_folder(self):
        pe = PeImage(self.image)
        rva, size = pe.directory(LOAD_CONFIG_DIRECTORY)
        self.assertNotEqual(rva, 0, "no load-configuration directory")
        table = pe.file_offset(rva)
        self.assertEqual(struct.unpack_from("<I", self.image, table)[0], size, "the table's size and the directory's")
        # DependentLoadFlags, a 16-bit field at offset 0x4E of the 64-bit table.
        self.assertGreaterEqual(size, 0x50, "the table ends before its dependent-load flags")
        self.assertEqual(struct.unpack_from("<H", self.image, table + 0x4E)[0], LOAD_LIBRARY_SEARCH_SYSTEM32)

    def test_manifest_asks_for_the_invokers_rights(self):
        manifests = self.resources.get((RT_MANIFEST, 1), [])
        self.assertEqual(len(manifests), 1, f"manifest resources: {sorted(k for k in self.resources)}")
        self.assertEqual([k for k in self.resources if k[0] == RT_MANIFEST], [(RT_MANIFEST, 1)])
        root = ElementTree.fromstring(manifests[0])
        levels = [e.attrib for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
        self.assertEqual(levels, [{"level": "asInvoker", "uiAccess": "false"}])
        supported = [e.attrib.get("Id") for e in root.iter() if e.tag.endswith("}supportedOS")]
        self.assertIn("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", supported, "Windows 10 and 11 not declared")

    def test_version_resource_names_the_product(self):
        blobs = self.resources.get((RT_VERSION, 1), [])
        self.assertEqual(len(blobs), 1, "one version resource expected")
        fixed, strings = version_strings(blobs[0])
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
        self.assertEqual(signature, 0xFEEF04BD)
        self.assertEqual((file_ms, file_ls, product_ms, product_ls), (13 << 16 | 17, 0, 13 << 16 | 17, 0))
        expected = {"ProductName": "Corvane", "CompanyName": "Halvorn Software", "FileVersion": "13.17",
                    "ProductVersion": "13.17"}
        self.assertEqual({k: strings.get(k) for k in expected}, expected)

    def test_header_is_the_same_for_every_build(self):
        """No link time stamp, and a checksum that fits the bytes (what CheckSumMappedFile computes)."""
        pe = struct.unpack_from("<I", self.image, 0x3C)[0]
        self.assertEqual(struct.unpack_from("<I", self.image, pe + TIME_STAMP_OFFSET)[0], 0, "a link time stamp")
        field = PeImage(self.image).optional + CHECKSUM_OFFSET
        total = 0
        for offset in range(0, len(self.image) - 1, 2):
            if not field <= offset < field + 4:
                total += struct.unpack_from("<H", self.image, offset)[0]
                total = (total & 0xFFFF) + (total >> 16)
        if len(self.image) % 2:
            total += self.image[-1]
            total = (total & 0xFFFF) + (total >> 16)
        self.assertEqual(struct.unpack_from("<I", self.image, field)[0], total + len(self.image))

    def test_is_small(self):
        self.assertLess(len(self.image), SIZE_LIMIT, f"corvsetup.exe is {len(self.image)} bytes")


if __name__ == "__main__":
    unittest.main()
