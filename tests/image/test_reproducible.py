"""Builds corvsetup.exe a second time from a copy of the sources in another folder and compares it byte for byte
with the windows preset's own build: a packager who builds the same commit with the same toolchain gets the
same SHA-256.

The copy's build has no compiler cache, so every object is compiled there, and its path differs in length from
the original's, so a path that reached the code would show."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("CORV_BUILD_DIR") or os.path.join(SOURCE_DIR, "build", "windows")
EXE = os.path.join(BUILD_DIR, "corvsetup.exe")
BUILD_TIMEOUT = 900
# The settings of the build that change the exe; the copy is configured with the same.
SETTINGS = ("CORV_EVENT_PAGE_ORIGIN",)


def cache_settings(build_dir):
    """-D options for the SETTINGS found in a build folder's CMake cache."""
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        cache = f.read()
    options = []
    for name in SETTINGS:
        found = re.search(rf"^{name}:\w+=(.*)$", cache, re.MULTILINE)
        if found:
            options.append(f"-D{name}={found.group(1)}")
    return options


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ReproducibleBuildTest(unittest.TestCase):
    def test_a_build_in_another_folder_gives_the_same_bytes(self):
        if not os.path.isfile(EXE):
            raise AssertionError(f"{EXE} is missing: build the windows preset first")
        work = tempfile.mkdtemp(prefix="corv-reproducible-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        copy = os.path.join(work, "another folder for the sources")
        shutil.copytree(SOURCE_DIR, copy, ignore=lambda folder, names: [
            n for n in names if n in (".git", ".cache") or (folder == SOURCE_DIR and n == "build")])
        env = dict(os.environ, CCACHE_DISABLE="1")
        for command in (["cmake", "--preset", "windows", *cache_settings(BUILD_DIR)],
                        ["cmake", "--build", "--preset", "windows", "--target", "corvsetup", "-j", "2"]):
            built = subprocess.run(command, cwd=copy, env=env, capture_output=True, text=True, timeout=BUILD_TIMEOUT,
                                   check=False)
            self.assertEqual(built.returncode, 0, f"{command} failed:\n{built.stdout}\n{built.stderr}")
        rebuilt = os.path.join(copy, "build", "windows", "corvsetup.exe")
        with open(EXE, "rb") as first, open(rebuilt, "rb") as second:
            first_bytes, second_bytes = first.read(), second.read()
        differing = [offset for offset, (a, b) in enumerate(zip(first_bytes, second_bytes)) if a != b]
        self.assertEqual((len(first_bytes), differing[:16]), (len(second_bytes), []),
                         f"the two builds differ: SHA-256 {sha256(EXE)} and {sha256(rebuilt)}")


if __name__ == "__main__":
    unittest.main()
