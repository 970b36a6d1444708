"""Strips a linked PE32+ image and points its load-configuration directory at
the table named _load_config_used.

GNU ld of this toolchain keeps the table but leaves the directory empty for
64-bit images. The table's address is read from the symbol table before
stripping; the directory's size is the table's own first field, as the
loader expects.

    point_load_config.py IMAGE NM STRIP
"""

import struct
import subprocess
import sys

SYMBOL = "_load_config_used"
LOAD_CONFIG_DIRECTORY = 10


def main(image_path, nm, strip):
    symbols = subprocess.run([nm, image_path], capture_output=True, text=True, check=True).stdout.split("\n")
    found = [int(line.split()[0], 16) for line in symbols if line.endswith(" " + SYMBOL)]
    if len(found) != 1:
        sys.exit(f"{image_path}: {SYMBOL} not found once among its symbols")
    subprocess.run([strip, "--strip-all", image_path], check=True)

    with open(image_path, "rb") as f:
        image = bytearray(f.read())
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    if image[pe:pe + 4] != b"PE\0\0" or struct.unpack_from("<H", image, optional)[0] != 0x20B:
        sys.exit(f"{image_path}: not a PE32+ image")
    image_base = struct.unpack_from("<Q", image, optional + 24)[0]
    rva = found[0] - image_base

    def file_offset(address):
        for i in range(sections):
            size, virtual, raw_size, raw = struct.unpack_from("<IIII", image, optional + optional_size + i * 40 + 8)
            if virtual <= address < virtual + min(size, raw_size):
                return raw + address - virtual
        sys.exit(f"{image_path}: {SYMBOL} lies outside the file's sections")

    size = struct.unpack_from("<I", image, file_offset(rva))[0]
    directory = optional + 112 + LOAD_CONFIG_DIRECTORY * 8
    if struct.unpack_from("<II", image, directory) not in ((0, 0), (rva, size)):
        sys.exit(f"{image_path}: the load-configuration directory is set already")
    struct.pack_into("<II", image, directory, rva, size)
    with open(image_path, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main(*sys.argv[1:])
