"""The install event page, opened through the https handler of the prefix."""

import os
import re
import time
import unittest

from names import HKLM, PRODUCT_KEY_MACHINE, PRODUCT_KEY_USER, REG_SZ
from wine import APP_PATH, Case, build_dir, built

CAPTURE = r"C:\e2e\capture.exe"
CAPTURED = r"C:\e2e\capture.txt"
HTTPS_KEY = HKLM + r"\Software\Classes\https"
# The shell hands the page to its handler and returns at once; the handler
# writes what it was given a moment later.
CAPTURE_TIMEOUT = 10
UUID_FORM = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


def event_page_origin():
    with open(os.path.join(build_dir(), "CMakeCache.txt"), encoding="utf-8") as f:
        return re.search(r"^CORV_EVENT_PAGE_ORIGIN:STRING=(.*)$", f.read(), re.MULTILINE).group(1)


def event_page(event_id_in_address):
    return (event_page_origin() + "/index.php?option=com_chronocontact&chronoformname=event_write&product_id=1"
            f"&event_id={event_id_in_address}&event_type=INSTALL_NEW&version=13.17")


class EventPageTest(unittest.TestCase):
    def new_case(self):
        """A prefix whose https handler is the capture program, with the product keys an installer makes."""
        case = self.enterContext(Case())
        case.copy_in(built("e2e_capture.exe"), CAPTURE)
        case.set_value(HTTPS_KEY + r"\shell\open\command", "", REG_SZ, f'"{CAPTURE}" "%1"')
        case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, APP_PATH)
        case.set_value(PRODUCT_KEY_MACHINE, "AppPath", REG_SZ, APP_PATH)
        return case

    def open_page(self, case):
        """Runs the tool and gives back the command line the handler received."""
        result = case.run_tool("--startRegistration")
        self.assertEqual((result.exit_code, result.stdout, result.stderr), (0, "", ""), result)
        deadline = time.monotonic() + CAPTURE_TIMEOUT
        while (captured := case.read_file(CAPTURED)) is None:
            if time.monotonic() > deadline:
                self.fail(f"the https handler was not started within {CAPTURE_TIMEOUT} s")
            time.sleep(0.02)
        os.remove(case.host_path(CAPTURED))  # the next run is waited for anew
        return captured.decode("utf-16-le")

    def test_a_new_event_id_is_stored_and_every_run_carries_it(self):
        case = self.new_case()
        first = self.open_page(case)
        registry = case.registry()
        stored = registry.value(PRODUCT_KEY_MACHINE, "EventID")
        self.assertIsNotNone(stored, "no EventID in the per-machine product key")
        self.assertRegex(stored.value, UUID_FORM)
        self.assertIsNone(registry.value(PRODUCT_KEY_USER, "EventID"), "an EventID was made per user as well")
        self.assertEqual(first, f'"{CAPTURE}" "{event_page(stored.value)}"')

        self.assertEqual(self.open_page(case), first, "the second run opened another page")

    def test_an_event_id_that_would_change_the_query_is_percent_encoded(self):
        case = self.new_case()
        # Per user only: that ID counts, and no per-machine one is made.
        case.set_value(PRODUCT_KEY_USER, "EventID", REG_SZ, "x&event_type=UNINSTALL #\u00fc")
        captured = self.open_page(case)
        self.assertEqual(captured, f'"{CAPTURE}" "{event_page("x%26event_type%3DUNINSTALL%20%23%C3%BC")}"')
        self.assertIsNone(case.registry().value(PRODUCT_KEY_MACHINE, "EventID"), "a per-machine EventID was made")

    def test_without_an_https_handler_the_run_still_succeeds_silently(self):
        case = self.new_case()
        removal = case.run(r"C:\windows\system32\reg.exe", "delete", HTTPS_KEY, "/f")
        self.assertEqual(removal.exit_code, 0, f"the https handler could not be removed: {removal}")
        result = case.run_tool("--startRegistration")
        self.assertEqual((result.exit_code, result.stdout, result.stderr), (0, "", ""), result)
        registry = case.registry()
        self.assertFalse(registry.has_key(HTTPS_KEY), "an https handler is still there")
        self.assertIsNotNone(registry.value(PRODUCT_KEY_MACHINE, "EventID"), "the run made no EventID")


if __name__ == "__main__":
    unittest.main()
