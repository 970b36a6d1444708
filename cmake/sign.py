"""Signs a built program with Authenticode through Debian's osslsigncode: the
build's signing step (cmake/Windows.cmake), which the signing test runs too.

    sign.py OSSLSIGNCODE CERTIFICATE KEY TIMESTAMP_URL SOURCE TARGET

The signature is SHA-256 over the whole image; an empty TIMESTAMP_URL signs
without a time stamp (the signature then lasts only as long as the
certificate). SOURCE stays as it was: TARGET is the signed copy.
"""

import os
import subprocess
import sys


def sign(osslsigncode, certificate, key, timestamp_url, source, target):
    command = [osslsigncode, "sign", "-certs", certificate, "-key", key, "-h", "sha256", "-n", "Corvane setup"]
    if timestamp_url:
        command += ["-ts", timestamp_url]
    if os.path.exists(target):
        os.remove(target)  # osslsigncode writes a new file only
    signed = subprocess.run(command + ["-in", source, "-out", target], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, check=False)
    if signed.returncode != 0:
        sys.stderr.write(f"signing {source} failed:\n{signed.stdout}{signed.stderr}")
        if os.path.exists(target):
            os.remove(target)
    return signed.returncode


if __name__ == "__main__":
    if len(sys.argv) != 7:
        sys.exit("usage: sign.py OSSLSIGNCODE CERTIFICATE KEY TIMESTAMP_URL SOURCE TARGET")
    sys.exit(1 if sign(*sys.argv[1:]) else 0)
