"""Strips a linked PE32+ image, points its load-configuration directory at
the table named _load_config_used, clears the header's time stamp and sets
its checksum to fit the final bytes.

GNU ld of this toolchain keeps the table but leaves the directory empty for
64-bit images. The table's address is read from the symbol table before
stripping; the directory's size is the table's own first field, as the
loader expects. The linker is told to write no time stamp, but strip writes
the time of its run; with none, two builds of the same sources give the same
bytes. The checksum that ld wrote no longer fits once the image is
stripped and patched; the one written here is what the system's
CheckSumMappedFile computes, so a packager's tools read a consistent header.

    point_load_config.py IMAGE NM STRIP
"""

import struct
import subprocess
import sys

SYMBOL = "_load_config_used"
LOAD_CONFIG_DIRECTORY = 10
TIME_STAMP_OFFSET = 8  # in the PE header
CHECKSUM_OFFSET = 64  # in the optional header


def pe_checksum(image, field):
    """The image's checksum: its 16-bit words summed with the carries folded in, the checksum field left out,
    plus the file's length."""
    total = 0
    padded = image + b"\0" * (len(image) % 2)
    for offset in range(0, len(padded), 2):
        if field <= offset < field + 4:
            continue
        total += padded[offset] | padded[offset + 1] << 8
        total = (total & 0xFFFF) + (total >> 16)
    return (total & 0xFFFF) + len(image)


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
    struct.pack_into("<I", image, pe + TIME_STAMP_OFFSET, 0)
    checksum = optional + CHECKSUM_OFFSET
    struct.pack_into("<I", image, checksum, pe_checksum(image, checksum))
    with open(image_path, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main(*sys.argv[1:])
