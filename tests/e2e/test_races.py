r"""Another program of the same user changes what a run checked while the run goes on.

The racer (racer.cpp) waits for a moment the run itself opens: the withdrawal of
the shell integration (a registry change it learns of through
RegNotifyChangeKeyValue), or the pause after the holders of a library are shut
down (a library held by an application of app.cpp, which the tests' own Restart
Manager ends and logs). It then points AppPath elsewhere, or moves a folder or
file (MoveFileExW, through Wine), and may then signal the test, which puts in
or re-points a link (a unix symbolic link inside the prefix's drive; no Windows
call of Wine makes one). Each case checks that no file outside the product's
folder changed, what the run did inside it and how it ended, and that the racer
acted in time: before the run's second attempt at a held library, or before the
step after the withdrawal. Only the simulated Windows can act at a chosen call
of the run (tests/unit/product_folders_test.cpp); the moments here are the ones
a program can wait for.

Two attacks Windows stops and Wine does not, each checked as Wine does it: Wine
lets another program's MoveFileExW rename a folder the run holds open without
sharing deletion, and DeleteFileW on a link to a file deletes its target under
Wine (Windows deletes the link).
"""

import os
import re
import threading
import time
import unittest

from installation import (CLASS_KEY, PRODUCT_PROGRAMS, drive_files, install_restart_manager, make_link,
                          restart_manager_log, seed_installation, staged_content, start_app)
from names import HKCU, PRODUCT_KEY_USER, REG_SZ, STAGED_FILES
from wine import TOOL_DIR, Case, built

RACER = r"C:\e2e\racer.exe"
OUTCOME = r"C:\e2e\race.txt"
FLAG = r"C:\e2e\race.flag"
RUN_LOG = r"C:\e2e\run.log"
PAUSE = r"file:C:\e2e\apps\rm.log"  # written by the tests' Restart Manager as it shuts the holders down
WITHDRAWAL = r"key:Software\Classes"  # where the per-user shell integration is withdrawn
APP_PATH_KEY = PRODUCT_KEY_USER.partition("\\")[2]
# A folder standing for the system's, holding files of every library's name.
VICTIM = r"C:\sysdir"
VICTIM_FILES = {name: f"system {name}".encode() for name in STAGED_FILES}
# Wine's programs, large and never touched by a run; the tool's own folder is kept.
WINE_PROGRAMS = tuple(rf"c:\{folder}\{name}".lower() for folder in ("program files", "program files (x86)")
                      for name in ("common files", "internet explorer", "windows media player", "windows nt"))
TIME = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (.*)$")


def files_of(case):
    """{Windows path: bytes} of every file on drive C: but Wine's own and the tests' programs."""
    files = drive_files(case)
    return {p: c for p, c in files.items() if not p.lower().startswith(WINE_PROGRAMS)}


def second_content(name):
    return f"second {name}".encode()


class RacesTest(unittest.TestCase):
    @staticmethod
    def prepare(case):
        """The tests' Restart Manager, the tool and the system's stand-in in a case's prefix."""
        install_restart_manager(case)
        case.copy_in(built("corvsetup.exe"), TOOL_DIR + r"\corvsetup.exe")
        for name, content in VICTIM_FILES.items():
            case.write_file(rf"{VICTIM}\{name}", content)
        return case

    def arm(self, case, moment, *action):
        if not case.exists(RACER):
            case.copy_in(built("e2e_racer.exe"), RACER)
        result = case.run(RACER, "start", OUTCOME, moment, *action)
        self.assertEqual(result.exit_code, 0, result)

    def on_signal(self, case, act):
        """Runs act() once the racer signals, then lets the racer go on; returns the thread to join."""
        flag = case.host_path(FLAG)

        def wait():
            deadline = time.monotonic() + 60
            while not os.path.exists(flag):
                if time.monotonic() > deadline:
                    return
                time.sleep(0.001)
            act()
            os.remove(flag)

        thread = threading.Thread(target=wait, daemon=True)
        thread.start()
        return thread

    def run_raced(self, case, mode, thread=None, deadline=None):
        """The tool's run with its log, the racer's error, and whether it acted before the run's last step
        (and, with a library held, before the run's second attempt at it), or before the line of the run's
        log that deadline(lines) picks."""
        result = case.run_tool(mode, f"--log={RUN_LOG}")
        if thread is not None:
            thread.join(timeout=60)
        outcome = (case.read_file(OUTCOME) or b"(none)").decode()
        acted = re.match(r"^acted (\S+ \S+) error (\d+)\n$", outcome)
        self.assertIsNotNone(acted, f"the racer did not act: {outcome}")
        lines = [m for m in map(TIME.match, case.read_file(RUN_LOG).decode("utf-8").splitlines()) if m]
        self.assertTrue(lines[-1].group(2).startswith("exit code"), lines[-1].group(0))
        seconds = [m for m in lines if "second attempt" in m.group(2)]
        line = deadline(lines) if deadline else seconds[0] if seconds else lines[-1]
        in_time = acted.group(1) < line.group(1)
        return result, int(acted.group(2)), in_time

    def after_withdrawal(self, lines):
        """The log line after the withdrawal of the per-user integration and its flush: the step after it, where a
        run that still used an AppPath missing when checked would start deleting."""
        flush = r"HKEY_CURRENT_USER\Software\Classes: flushed to disk: ok"
        flushed = [i for i, m in enumerate(lines) if m.group(2) == flush]
        self.assertEqual(len(flushed), 1, [m.group(0) for m in lines])
        line = lines[flushed[0] + 1]
        self.assertEqual(line.group(2), "shell told that file associations changed", line.group(0))
        return line

    def assertOutsideUnchanged(self, before, after, product):
        """Every file outside the product's folder is as it was (product: its Windows path, or None)."""
        inside = (product.lower() + "\\") if product else None
        changed = sorted(p for p in set(before) | set(after)
                         if before.get(p) != after.get(p) and not (inside and p.lower().startswith(inside)))
        self.assertEqual(changed, [], "files outside the product's folder changed")

    def install_again(self, case, app_path):
        """An installation whose shell integration the tool wrote, with new libraries staged once more."""
        result = case.run_tool("--install")
        self.assertEqual((result.exit_code, result.stderr), (0, ""), result)
        for name in STAGED_FILES:
            case.write_file(rf"{app_path}\temp\{name}", second_content(name))

    def test_install_acts_on_the_folder_it_checked_when_app_path_is_pointed_elsewhere(self):
        # At the withdrawal, AppPath is pointed at a folder whose program\ is a link to the system's folder.
        case = self.prepare(self.enterContext(Case()))
        app_path = TOOL_DIR.rpartition("\\")[0]
        seed_installation(case, app_path)
        self.install_again(case, app_path)
        for name in STAGED_FILES:
            case.write_file(rf"C:\Evil\temp\{name}", b"evil")
        make_link(case, r"C:\Evil\program", VICTIM)
        start_app(case, "Corvane Terminal", "closable", [rf"{app_path}\program\corvcore.dll"])
        self.arm(case, WITHDRAWAL, "value", APP_PATH_KEY, "AppPath", r"C:\Evil")
        before = files_of(case)

        result, error, in_time = self.run_raced(case, "--install")

        self.assertTrue(in_time, "the racer acted after the run's second attempt")
        self.assertEqual(error, 0)
        after = files_of(case)
        self.assertOutsideUnchanged(before, after, app_path)
        self.assertEqual((result.exit_code, result.stderr), (0, ""), result)
        self.assertEqual(restart_manager_log(case), ["shutdown Corvane Terminal"])
        for name in STAGED_FILES:
            self.assertEqual(after.get(rf"{app_path}\program\{name}"), second_content(name), name)

    def test_a_link_re_pointed_during_the_pause_redirects_nothing(self):
        # (why, mode, AppPath, the link, where it points when checked, where it is re-pointed, the product's folder)
        cases = [
            ("install: a link above AppPath", "--install", r"C:\Home\ana\Corvane", r"C:\Home\ana",
             r"C:\Profiles\ana", r"C:\Evil\ana", r"C:\Profiles\ana\Corvane"),
            ("uninstall: AppPath itself a link", "--uninstall", r"C:\Corvane", r"C:\Corvane", r"C:\Real\Corvane",
             r"C:\Evil\Corvane", r"C:\Real\Corvane"),
        ]
        for why, mode, app_path, link, target, evil, real in cases:
            with self.subTest(why):
                with Case() as case:
                    self.prepare(case)
                    seed_installation(case, real)
                    case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, app_path)
                    make_link(case, link, target)
                    evil_folder = evil + app_path[len(link):]
                    for name in STAGED_FILES:
                        case.write_file(rf"{evil_folder}\program\{name}", f"other's {name}".encode())
                        case.write_file(rf"{evil_folder}\temp\{name}", b"evil")
                    # Held under both its names, so that the holder is listed whichever the run registers.
                    start_app(case, "Corvane Terminal", "closable",
                              [rf"{app_path}\program\corvcore.dll", rf"{real}\program\corvcore.dll"])
                    self.arm(case, PAUSE, "signal", FLAG)
                    thread = self.on_signal(case, lambda: make_link(case, link, evil))
                    before = files_of(case)

                    result, _, in_time = self.run_raced(case, mode, thread)

                    self.assertTrue(in_time, "the link was re-pointed after the run's second attempt")

                    self.assertEqual(os.readlink(case.host_path(link)), case.host_path(evil),
                                     "the link was not re-pointed")
                    after = files_of(case)
                    self.assertOutsideUnchanged(before, after, real)
                    self.assertEqual((result.exit_code, result.stderr), (0, ""), result)
                    for name in STAGED_FILES:
                        expected = staged_content(name) if mode == "--install" else None
                        self.assertEqual(after.get(rf"{real}\program\{name}"), expected, name)

    def test_uninstall_never_uses_an_app_path_missing_when_checked(self):
        # At the withdrawal of an integration naming the tool's own folder, a folder whose program\ is a link to
        # the system's folder is moved to where AppPath was missing, in time when before the step after the
        # withdrawal, where the deletion would start. Nothing holds the run up here, so a racer that came too
        # late is given another run.
        for _ in range(3):
            with Case() as case:
                self.prepare(case)
                case.set_value(PRODUCT_KEY_USER, "AppPath", REG_SZ, r"C:\Corvane")
                case.set_value(rf"{HKCU}\{CLASS_KEY}\InprocServer32", "", REG_SZ, TOOL_DIR + r"\corvcore.dll")
                case.make_dir(r"C:\Staging\Corvane")
                make_link(case, r"C:\Staging\Corvane\program", VICTIM)
                self.arm(case, WITHDRAWAL, "move", r"C:\Staging\Corvane", r"C:\Corvane")
                before = files_of(case)

                result, error, in_time = self.run_raced(case, "--uninstall", deadline=self.after_withdrawal)

                self.assertEqual(error, 0)
                self.assertTrue(os.path.islink(case.host_path(r"C:\Corvane\program")), "the folder was not moved in")
                self.assertOutsideUnchanged(before, files_of(case), None)
                self.assertEqual((result.exit_code, result.stderr), (0, ""), result)
                if in_time:
                    break
        self.assertTrue(in_time, "the racer acted after the step that follows the withdrawal in every run")

    def test_what_wine_lets_through_during_the_pause(self):
        # Windows refuses both (a held folder cannot be renamed; deleting a link deletes the link), which the
        # simulated race table shows (tests/unit/product_folders_test.cpp); under Wine the other program's
        # MoveFileExW goes through and its link is followed, so the held library's second attempt deletes the
        # system's file. The other twelve were deleted before the pause, in the folder checked.
        program = r"C:\Corvane\program"
        cases = [
            # (why, what the other program renames through Wine, where the link goes, what it points to, where
            # the product's held library is left)
            ("a held folder renamed and a link put in its place", (program, program + ".old"), program, VICTIM,
             program + r".old\corvcore.dll"),
            ("the held library swapped for a link to a file", (program + r"\corvcore.dll", r"C:\Corvane\corvcore.old"),
             program + r"\corvcore.dll", VICTIM + r"\corvcore.dll", r"C:\Corvane\corvcore.old"),
        ]
        for why, (moved, moved_to), link, target, left in cases:
            with self.subTest(why):
                with Case() as case:
                    self.prepare(case)
                    seed_installation(case, r"C:\Corvane")
                    start_app(case, "Corvane Terminal", "closable", [program + r"\corvcore.dll"])
                    # The rename first, through Wine; the link after it, which only the host can make.
                    self.arm(case, PAUSE, "move", moved, moved_to, "signal", FLAG)
                    thread = self.on_signal(case, lambda: make_link(case, link, target))
                    before = files_of(case)

                    result, error, in_time = self.run_raced(case, "--uninstall", thread)

                    self.assertEqual(error, 0, "Wine refused the other program's rename")
                    self.assertTrue(case.exists(moved_to), "the rename did not happen")
                    self.assertTrue(in_time, "the change came after the run's second attempt")

                    self.assertEqual((result.exit_code, result.stderr), (0, ""), result)
                    if os.path.islink(case.host_path(program + r"\corvcore.dll")):
                        os.remove(case.host_path(program + r"\corvcore.dll"))  # Wine left the link, its target gone
                    after = files_of(case)
                    self.assertNotIn(VICTIM + r"\corvcore.dll", after, "Wine no longer lets this through")
                    del before[VICTIM + r"\corvcore.dll"]
                    self.assertOutsideUnchanged(before, after, r"C:\Corvane")
                    # The product's own held library, where the other program put it; the rest deleted.
                    libraries = [p for p in after if p.lower().startswith("c:\\corvane\\")
                                 and not p.lower().startswith("c:\\corvane\\temp\\")
                                 and p.rpartition("\\")[2] not in PRODUCT_PROGRAMS]
                    self.assertEqual(libraries, [left])

if __name__ == "__main__":
    unittest.main()
