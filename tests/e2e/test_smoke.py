"""corvsetup.exe starts and ends under Wine."""

import unittest

from names import PRODUCT_KEY_MACHINE, PRODUCT_KEY_USER
from wine import Case


class SmokeTest(unittest.TestCase):
    def test_default_run_without_an_installation_is_silent_and_succeeds(self):
        with Case() as case:
            result = case.run_tool()
            self.assertEqual((result.exit_code, result.stdout, result.stderr), (0, "", ""), result)
            registry = case.registry()
            self.assertFalse(registry.has_key(PRODUCT_KEY_USER), "the run created the per-user product key")
            self.assertFalse(registry.has_key(PRODUCT_KEY_MACHINE), "the run created the per-machine product key")


if __name__ == "__main__":
    unittest.main()
