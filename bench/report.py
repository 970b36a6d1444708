"""Turns the benchmark's raw figures into its report.

    report.py RESULTS_DIR SIM_TSV EXE MARKDOWN

RESULTS_DIR holds the launcher's operations.tsv (its table of operations),
its results.tsv and the state each program left behind; SIM_TSV is
bench_sim_calls --tsv; EXE is the built corvsetup.exe.
Prints the tables and writes the summary, quoted as ratios, to MARKDOWN.
Exits 1 when a run went wrong (a program that did not start, an unexpected
exit code, a floor whose changes differ from the tool's); a missed target is
reported, not an error.
"""

import collections
import csv
import datetime
import os
import statistics
import subprocess
import sys

# An operation of the launcher's table, by its name there: the title shown,
# its name in bench_sim_calls, the exit code every run must end with, and the
# libraries one program holds meanwhile. With files held, the floor makes one
# Restart Manager session, one shutdown, one pause of 1.5 s and one restart, as
# the tool does; judged against HELD_TARGET.
Operation = collections.namedtuple("Operation", "title simulated exit_code held")
HELD_TARGET = 1.10
CONTENDERS = ("tool", "floor", "floor+dlls", "floor+dlls+com")
RATIO_TARGET = 1.2
# What each step from the floor to the tool adds: (label, from, to).
STEPS = (("the tool's DLLs", "floor", "floor+dlls"), ("COM initialisation", "floor+dlls", "floor+dlls+com"),
         ("the tool's own work", "floor+dlls+com", "tool"))
SIZE_TARGET = 400 * 1024


def read_operations(folder):
    """{operation: Operation}, in the launcher's order."""
    with open(os.path.join(folder, "operations.tsv"), newline="", encoding="utf-8") as f:
        return {row["operation"]: Operation(row["title"], row["simulated"], int(row["exit"]), int(row["held"]))
                for row in csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE)}


def read_results(folder, operations):
    """{(operation, program): {round: ms}}, {(operation, program): peak bytes}, problems."""
    samples, memory, problems = {}, {}, []
    with open(os.path.join(folder, "results.tsv"), newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            op, who = row["operation"], row["program"]
            if row["started"] != "1":
                problems.append(f"{op}: {who} did not start")
                continue
            expected = operations[op].exit_code
            if int(row["exit"]) != expected:
                problems.append(f"{op}: {who} ended with {row['exit']}, expected {expected} ({row['kind']} run)")
            if row["kind"] == "sample":
                samples.setdefault((op, who), {})[int(row["rep"])] = float(row["ms"])
            elif row["kind"] == "memory":
                memory[(op, who)] = int(row["peak_bytes"])
    return samples, memory, problems


def state_of(folder, op, who):
    """The lines of the state the program's first run left, sorted; None when none was saved."""
    path = os.path.join(folder, f"state-{op}-{who}.txt")
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8") as f:
        return sorted(f.read().splitlines())


def effect_differences(folder, op):
    """The floors whose changes differ from the tool's, with the lines that differ."""
    tool = state_of(folder, op, "tool")
    differing = {}
    for who in CONTENDERS[1:]:
        other = state_of(folder, op, who)
        if tool is None or other is None:
            differing[who] = ["(no state saved)"]
        elif other != tool:
            differing[who] = sorted(set(tool) ^ set(other))
    return differing


def paired(samples, op, numerator, denominator, combine):
    """The median over rounds of combine(numerator's run, denominator's run).

    Runs of one round follow each other within a second, so a burst of load
    from outside falls on both; the median of these pairs keeps steady where
    a ratio of two medians swings with whichever runs the burst hit.
    """
    a, b = samples[(op, numerator)], samples[(op, denominator)]
    return statistics.median(combine(a[r], b[r]) for r in a if r in b)


def read_sim(path):
    with open(path, newline="") as f:
        return {row["operation"]: row for row in csv.DictReader(f, delimiter="\t")}


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    nproc = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    return nproc, model, wine


def imports_of(exe):
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True, text=True).stdout
    return [line.split(":", 1)[1].strip() for line in out.splitlines() if "DLL Name:" in line]


def megabytes(count):
    return f"{count / (1024 * 1024):.1f} MB" if count else "n/a"


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    folder, sim_path, exe, markdown = argv[1:]
    operations = read_operations(folder)
    held = [op for op, o in operations.items() if o.held]
    samples, memory, problems = read_results(folder, operations)
    sim = read_sim(sim_path)
    nproc, model, wine = machine()
    size = os.path.getsize(exe)
    imports = imports_of(exe)
    cpu = os.environ.get("BENCH_CPU", "?")
    measured = [op for op in operations if (op, "tool") in samples]
    reps = {op: len(samples[(op, "tool")]) for op in measured}

    rows = []
    for op in measured:
        title, sim_name = operations[op].title, operations[op].simulated
        median = {who: statistics.median(samples[(op, who)].values()) for who in CONTENDERS if (op, who) in samples}
        differing = effect_differences(folder, op)
        for who, lines in differing.items():
            problems.append(f"{op}: {who} leaves another state than the tool:\n    " + "\n    ".join(lines[:20]))
        figures = sim.get(sim_name, {})
        tool_runs = samples[(op, "tool")].values()
        rows.append({
            "op": op, "title": title, "median": median,
            "ratio": median["tool"] / median["floor"],
            "paired": paired(samples, op, "tool", "floor", lambda t, f: t / f),
            # Every operation must run on a thread prepared for COM (a
            # single-threaded apartment), so this floor is the one the tool
            # can reach; the bare floor shows what the apartment itself costs.
            "paired_com": paired(samples, op, "tool", "floor+dlls+com", lambda t, f: t / f),
            "best": min(tool_runs) / min(samples[(op, "floor")].values()),
            "steps": [paired(samples, op, to, frm, lambda t, f: t - f) for _, frm, to in STEPS],
            "spread": (min(tool_runs), max(tool_runs)),
            "memory": memory.get((op, "tool"), 0), "floor_memory": memory.get((op, "floor"), 0),
            "calls": figures.get("calls", "?"),
            "pauses": int(figures["pauses"]) if figures else None,
            "pause_ms": figures.get("pause_ms", "?"),
            "pause_target": int(figures["target_pauses"]) if figures else None,
            "same": not differing,
        })

    print(f"\nUnder Wine ({wine}), every process on CPU {cpu}: wall time from process creation to exit,")
    print(f"{reps.get('install-fresh', '?')} rounds ({reps.get(held[0], '?')} with files held), each running every "
          "program once, in turns.")
    print("tool/floor is the ratio of the medians; paired, the median of each round's ratio (steadier on a busy")
    print("machine, and what the target is judged on); best, the ratio of the fastest runs.\n")
    print(f"{'operation':34}{'tool ms':>9}{'floor ms':>10}{'tool/floor':>11}{'paired':>9}{'best':>8}  {'target':8}"
          f"{'tool peak':>10}{'floor peak':>11}  same effect")
    for r in rows:
        target = HELD_TARGET if r["op"] in held else RATIO_TARGET
        verdict = "met" if r["paired"] <= target else "MISSED"
        print(f"{r['title']:34}{r['median']['tool']:9.1f}{r['median']['floor']:10.1f}{r['ratio']:10.3f}x"
              f"{r['paired']:8.3f}x{r['best']:7.3f}x  {verdict:8}{megabytes(r['memory']):>10}"
              f"{megabytes(r['floor_memory']):>11}  {'yes' if r['same'] else 'NO'}")

    print("\nWhere the tool's time goes: what each step from the floor to the tool adds, median over rounds, ms.")
    print("The floor importing the tool's DLLs, then also initialising COM as the tool does, then the tool.\n")
    print(f"{'operation':34}{'floor':>8}" + "".join(f"{'+ ' + label:>22}" for label, _, _ in STEPS)
          + f"{'tool':>8}   tool runs, min-max")
    for r in rows:
        print(f"{r['title']:34}{r['median']['floor']:8.1f}" + "".join(f"{step:22.1f}" for step in r["steps"])
              + f"{r['median']['tool']:8.1f}   {r['spread'][0]:.1f}-{r['spread'][1]:.1f}")

    print("\nIn the simulated Windows, one run of each operation:\n")
    with open(sim_path) as f:
        header, *lines = [line.rstrip("\n").split("\t") for line in f]
    widths = [max(len(header[i]), *(len(line[i]) for line in lines)) for i in range(len(header))]
    for line in [header, *lines]:
        print("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w) for i, (cell, w) in enumerate(zip(line, widths))))

    pause_ok = all(r["pauses"] == r["pause_target"] for r in rows if r["pauses"] is not None)
    ratio_ok = all(r["paired"] <= RATIO_TARGET for r in rows if r["op"] not in held)
    ratio_com_ok = all(r["paired_com"] <= RATIO_TARGET for r in rows if r["op"] not in held)
    held_rows = [r for r in rows if r["op"] in held]
    held_ok = bool(held_rows) and all(r["paired"] <= HELD_TARGET for r in held_rows)
    size_ok = size < SIZE_TARGET
    print(f"\ncorvsetup.exe: {size:,} bytes ({'under' if size_ok else 'OVER'} 400 KB), "
          f"imports {', '.join(imports)}")
    print(f"Targets: tool within {RATIO_TARGET}x its floor with no file held: {'met' if ratio_ok else 'MISSED'} "
          f"(against the floor with the COM apartment and DLLs: {'met' if ratio_com_ok else 'MISSED'}); "
          f"pauses as targeted: {'met' if pause_ok else 'MISSED'}; exe size: {'met' if size_ok else 'MISSED'}; "
          f"files held, within {HELD_TARGET}x the floor: {'met' if held_ok else 'MISSED'}")

    floor_peaks = [r["floor_memory"] for r in rows if r["floor_memory"]]
    floor_peak = f"{megabytes(min(floor_peaks))} to {megabytes(max(floor_peaks))}" if floor_peaks else "not measured"
    today = datetime.date.today().isoformat()
    with open(markdown, "w") as f:
        f.write("## Benchmark\n\n")
        f.write(f"Measured {today} with `bench/run.sh` on a machine with {nproc} CPUs ({model}), {wine}, every "
                f"Wine process on one CPU. Each operation ran in {reps.get('install-fresh', '?')} rounds "
                f"({reps.get(held[0], '?')} with files held), each round running the tool and its floor, a program "
                "of the benchmark's own that makes only the operation's system calls. Tool / floor is the median "
                "over rounds of the ratio of their wall times, process start to exit. Every operation runs on a "
                "thread prepared for COM (a single-threaded apartment), which under Wine costs 15-20% of a floor "
                "by itself (the apartment's hidden window); the next column compares the tool with the floor that "
                "also imports the tool's DLLs and initialises COM, and the one after says what those two add to "
                "the bare floor, as fractions of it. Peak "
                f"memory is the peak working set that Wine reports, its own libraries included (the floors': "
                f"{floor_peak}). Calls and pauses come from one run in the simulated Windows. An upgrade's floor "
                "opens each installed library once to find those in use, then renames each aside and moves the "
                "staged one in, and once all 13 are in place deletes the aside copies (one still loaded by a "
                "program at the restart). With libraries held by one program (loaded, as a running product holds "
                "them, or open without delete sharing), it also makes one Restart Manager session over those in "
                "use, one shutdown, one pause of 1.5 s, opens them again, for delete alone too, and makes one "
                "restart at the end; when one is still open without delete sharing it moves nothing and writes "
                "all 13 moves into the restart-time list in one write. \"Not closable\" is Wine's own Restart "
                "Manager, which closes nothing, \"closable\" the tests' own in the prefix's system32, which "
                "ends the program and starts it again.\n\n")
        f.write("| Operation | Tool / floor | Within 1.2 | Tool / floor with COM | DLLs, COM init "
                "| Tool peak memory | Platform calls | Pauses |\n")
        f.write("|---|---:|:-:|---:|---:|---:|---:|---:|\n")
        for r in rows:
            pauses = "?" if r["pauses"] is None else f"{r['pauses']} ({r['pause_ms']} ms)"
            floor = r["median"]["floor"]
            steps = f"+{r['steps'][0] / floor:.2f}, +{r['steps'][1] / floor:.2f}"
            target = HELD_TARGET if r["op"] in held else RATIO_TARGET
            within = ("yes" if r["paired"] <= target else "no") + (f" ({HELD_TARGET:.2f})" if r["op"] in held else "")
            f.write(f"| {r['title']} | {r['paired']:.3f} | {within} | {r['paired_com']:.3f} | {steps} "
                    f"| {megabytes(r['memory'])} "
                    f"| {r['calls']} | {pauses} |\n")
        f.write(f"\ncorvsetup.exe is {size:,} bytes, statically linked; it imports {', '.join(imports)}.\n\n")
        f.write("Targets: the tool within 1.2 times its floor in every operation with no file held: "
                f"**{'met' if ratio_ok else 'missed'}** against the bare floor, "
                f"**{'met' if ratio_com_ok else 'missed'}** against the floor with the COM apartment; "
                "no pause unless a file is held, exactly one with files held: "
                f"**{'met' if pause_ok else 'missed'}**; the exe under 400 KB: "
                f"**{'met' if size_ok else 'missed'}**; with files held by one program, the tool within "
                f"{HELD_TARGET} times its floor (the \"Within\" column of those rows): "
                f"**{'met' if held_ok else 'missed'}**.\n")
    print(f"\nSummary written to {markdown}")

    for problem in problems:
        print(f"problem: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
