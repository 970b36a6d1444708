"""The Wine driver itself, proved on a small program of its own."""

import glob
import os
import subprocess
import tempfile
import unittest
import unittest.mock

from names import HKCU, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_SZ, SESSION_MANAGER_KEY
from wine import RUN_TIMEOUT, Case, built, session_processes

PROBE = r"C:\e2e\probe.exe"
PROBE_KEY = HKCU + r"\Software\Halvorn Software\E2E Probe"
# Quotes, backslashes, a hex digit right after a non-ASCII character (which
# Wine writes as \xXXXX) and a character outside the basic plane.
AWKWARD_TEXT = 'say "hi" C:\\dir\\ \u00fca \u20ac \U0001d11e'


class DriverTest(unittest.TestCase):
    def new_case(self):
        case = self.enterContext(Case())
        case.copy_in(built("e2e_probe.exe"), PROBE)
        return case

    def test_exit_codes_and_streams_come_back_whole_and_apart(self):
        case = self.new_case()
        for code in (0, 1, 3010, 0x80004005):
            with self.subTest(code=code):
                result = case.run(PROBE, str(code))
                self.assertEqual(result.exit_code, code, result)
                self.assertEqual(result.stdout, f"{code}\n", result)
                self.assertEqual(result.stderr, "probe: standard error\n", result)

    def test_arguments_reach_the_program_unchanged(self):
        case = self.new_case()
        arguments = ["two words", 'a "quoted" word', "trailing\\", "back\\\\slashes\\\"", "", AWKWARD_TEXT]
        result = case.run(PROBE, "0", *[f"sz:Arg{i}={a}" for i, a in enumerate(arguments)])
        self.assertEqual(result.stdout.split("\n")[1:-1], [f"sz:Arg{i}={a}" for i, a in enumerate(arguments)], result)

    def test_values_the_program_writes_are_read_back(self):
        case = self.new_case()
        result = case.run(PROBE, "0", f"sz:Text={AWKWARD_TEXT}", "dword:Number=0x80004005", "multi:List=a||b|")
        self.assertEqual(result.exit_code, 0, result)
        values = case.registry().values(PROBE_KEY)
        self.assertEqual({name: (v.type, v.value) for name, v in values.items()},
                         {"Text": (REG_SZ, AWKWARD_TEXT), "Number": (REG_DWORD, 0x80004005),
                          "List": (REG_MULTI_SZ, ["a", "", "b"])})
        self.assertEqual(values["List"].data, "a\0\0b\0\0".encode("utf-16-le"))

    def test_seeded_values_and_files_reach_the_program(self):
        case = self.new_case()
        case.set_value(PROBE_KEY, "BeforeSession", REG_SZ, AWKWARD_TEXT)
        case.write_file(r"C:\Seed\in.bin", b"\x00\x01payload")
        first = case.run(PROBE, "0", "get:BeforeSession", r"copy:C:\seed\IN.bin=C:\Seed\out.bin")
        self.assertIn(f"BeforeSession={AWKWARD_TEXT}\n", first.stdout, first)
        self.assertEqual(case.read_file(r"C:\SEED\OUT.BIN"), b"\x00\x01payload")

        case.set_value(PROBE_KEY, "DuringSession", REG_SZ, AWKWARD_TEXT)
        second = case.run(PROBE, "0", "get:DuringSession")
        self.assertIn(f"DuringSession={AWKWARD_TEXT}\n", second.stdout, second)

    def test_raw_values_keep_their_bytes(self):
        case = self.new_case()
        long_binary = bytes(range(200))  # Wine splits its line
        unterminated = "no NUL".encode("utf-16-le") + b"\x21"  # odd byte count, no terminator
        case.set_value(PROBE_KEY, "Binary", REG_BINARY, long_binary)
        case.set_value(PROBE_KEY, "Raw", REG_SZ, unterminated)
        case.run(PROBE, "0", "sz:Touch=rewrites the user registry")
        values = case.registry().values(PROBE_KEY)
        self.assertEqual((values["Binary"].type, values["Binary"].data), (REG_BINARY, long_binary))
        self.assertEqual((values["Raw"].type, values["Raw"].data), (REG_SZ, unterminated))

    def test_pending_file_operations_wait_for_the_restart(self):
        case = self.new_case()
        case.write_file(r"C:\data\doomed.txt", b"x")
        case.run(PROBE, "0")
        case.set_value(SESSION_MANAGER_KEY, "PendingFileRenameOperations", REG_MULTI_SZ,
                       [r"\??\C:\data\doomed.txt", ""])
        case.run(PROBE, "0")
        self.assertTrue(case.exists(r"C:\data\doomed.txt"), "the deletion ran before the restart")
        pending = case.registry().value(SESSION_MANAGER_KEY, "PendingFileRenameOperations")
        self.assertEqual(pending.value, [r"\??\C:\data\doomed.txt", ""])

        case.restart()
        self.assertFalse(case.exists(r"C:\data\doomed.txt"), "the deletion did not run at the restart")
        self.assertIsNone(case.registry().value(SESSION_MANAGER_KEY, "PendingFileRenameOperations"))

    def test_a_closed_case_leaves_no_program_of_its_prefix_running(self):
        case = Case()
        try:
            case.copy_in(built("e2e_holder.exe"), r"C:\e2e\holder.exe")
            # A holder started outside the case's own session, as a program that outlived its server
            # would: it starts a server of its own and would keep the prefix's session up for ever.
            started = subprocess.run(["wine", r"C:\e2e\holder.exe", "start", r"C:\e2e\runner.exe", r"C:\e2e\never"],
                                     env=case.env, cwd=case.drive_c, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT,
                                     check=False)
            self.assertEqual(started.returncode, 0, "the holder did not start")
            running = session_processes(prefix=case.prefix)
            self.assertTrue(any("holder.exe" in command.lower() for _, command in running),
                            f"no holder among the stray session's processes: {running}")
        finally:
            case.close()
        self.assertEqual(session_processes(prefix=case.prefix), [])

    def test_a_session_starts_with_tmpdir_set_elsewhere(self):
        # Debian's Wine then keeps its server folder under $TMPDIR, not /tmp: looked for on disk, by the name
        # Wine gives it (the prefix's device and inode) under any folder of Wine's there.
        elsewhere = self.enterContext(tempfile.TemporaryDirectory(prefix="corv-tmpdir-"))
        self.enterContext(unittest.mock.patch.dict(os.environ, TMPDIR=elsewhere))
        case = self.new_case()
        info = os.stat(case.prefix)
        name = f"server-{info.st_dev:x}-{info.st_ino:x}"

        def server_folders(base):
            return [path for pattern in ("wine-*", ".wine-*") for path in glob.glob(os.path.join(base, pattern, name))]

        result = case.run(PROBE, "0")
        self.assertEqual(result.exit_code, 0, result)
        self.assertEqual(len(server_folders(elsewhere)), 1, f"no server folder under {elsewhere}")
        self.assertEqual(server_folders("/tmp"), [], "the session's server folder is under /tmp")
        case.stop()
        self.assertEqual(server_folders(elsewhere), [], "the server folder outlived the session")
        self.assertEqual([c for _, c in session_processes(prefix=case.prefix) if "wineserver" in c], [],
                         "the session's server still runs")

    def test_host_files_are_out_of_reach(self):
        case = self.new_case()
        result = case.run(PROBE, "0", r"copy:Z:\etc\hostname=C:\hostname")
        self.assertEqual(result.exit_code, 2, result)
        self.assertFalse(case.exists(r"C:\hostname"))


if __name__ == "__main__":
    unittest.main()
