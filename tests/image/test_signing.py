"""Signs the built corvsetup.exe and corvsetup_msi.dll with a throwaway code-signing certificate made by openssl,
by calling cmake/sign.py's sign() directly, the function a packager's build runs for each program: the signatures
verify, the signed exe runs, and removing the signature gives back the unsigned build byte for byte, so the
reproducible-build check speaks for the signed exe too.

The CMake wiring around that function is not configured here: no build is made with the CORV_SIGN_* cache
variables, so neither their checks nor the corvsetup_signed target that writes signed/ are exercised by this test.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "cmake"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from sign import sign  # noqa: E402
from wine import TOOL_DIR, Case, built  # noqa: E402

SIGNED = ("corvsetup.exe", "corvsetup_msi.dll")


def run(*command):
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                          check=False)


class SigningTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        for tool in ("osslsigncode", "openssl"):
            if shutil.which(tool) is None:
                raise AssertionError(f"{tool} is missing: install Debian's {tool} package (scripts/test.sh does)")
        cls.work = tempfile.mkdtemp(prefix="corv-signing-")
        cls.certificate = os.path.join(cls.work, "certificate.pem")
        cls.key = os.path.join(cls.work, "key.pem")
        made = run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                   "-subj", "/CN=Corvane test signer", "-addext", "extendedKeyUsage=codeSigning",
                   "-keyout", cls.key, "-out", cls.certificate)
        if made.returncode != 0:
            raise AssertionError(f"openssl made no certificate:\n{made.stderr}")
        cls.signed = {}
        for name in SIGNED:
            cls.signed[name] = os.path.join(cls.work, "signed-" + name)
            if sign("osslsigncode", cls.certificate, cls.key, "", built(name), cls.signed[name]) != 0:
                raise AssertionError(f"{name} could not be signed")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def verify(self, path):
        return run("osslsigncode", "verify", "-CAfile", self.certificate, "-in", path)

    def test_signatures_verify_and_the_unsigned_build_does_not(self):
        for name in SIGNED:
            with self.subTest(name=name):
                verified = self.verify(self.signed[name])
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertIn("CN=Corvane test signer", verified.stdout)
                self.assertIn("Signature verification: ok", verified.stdout)
                self.assertNotEqual(self.verify(built(name)).returncode, 0, "an unsigned build verified")

    def test_removing_the_signature_gives_back_the_unsigned_build(self):
        for name in SIGNED:
            with self.subTest(name=name):
                unsigned = os.path.join(self.work, "unsigned-" + name)
                removed = run("osslsigncode", "remove-signature", "-in", self.signed[name], "-out", unsigned)
                self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
                with open(unsigned, "rb") as again, open(built(name), "rb") as original:
                    self.assertEqual(again.read(), original.read(), f"{name} differs from its unsigned build")

    def test_the_signed_exe_runs(self):
        with Case() as case:
            case.copy_in(self.signed["corvsetup.exe"], TOOL_DIR + r"\corvsetup.exe")
            result = case.run_tool("--version")
            self.assertEqual((result.exit_code, result.stdout, result.stderr), (0, "corvsetup 13.17\r\n", ""), result)


if __name__ == "__main__":
    unittest.main()
