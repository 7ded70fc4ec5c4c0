#!/usr/bin/env python3
"""Prints the benchmark table from the results bench/run left in DIR.

Each figure is the median over all runs of all rounds (min and max beside it), divided by the
median of its floor from the same invocation, and compared with its target.

    report.py DIR
"""

import glob
import json
import os
import statistics
import sys

CASES = 7  # the suite's cases, for the harness cost per case


def load_hyperfine(results):
    """Command name -> every run time in seconds, merged over rounds; and command name -> mean
    CPU time (user + system, the process tree) per run."""
    times, cpu_sum = {}, {}
    for path in sorted(glob.glob(os.path.join(results, "*.json"))):
        if os.path.basename(path) == "spawn.json":
            continue
        with open(path) as f:
            for r in json.load(f)["results"]:
                times.setdefault(r["command"], []).extend(r["times"])
                cpu_sum[r["command"]] = cpu_sum.get(r["command"], 0.0) + (
                    r["user"] + r["system"]
                ) * len(r["times"])
    cpu = {name: total / len(times[name]) for name, total in cpu_sum.items()}
    return times, cpu


def load_benchmark(results):
    """Benchmark name -> real time per iteration of each repetition, in seconds."""
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    times = {}
    with open(os.path.join(results, "spawn.json")) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            name = b["run_name"].removesuffix("/real_time")
            times.setdefault(name, []).append(b["real_time"] * scale[b["time_unit"]])
    return times


def load_numbers(path):
    with open(path) as f:
        return [float(line) for line in f if line.strip()]


def ms(seconds):
    value = seconds * 1e3
    if value >= 1000:
        return f"{value / 1e3:.2f} s"
    if value >= 100:
        return f"{value:.0f} ms"
    if value >= 10:
        return f"{value:.1f} ms"
    return f"{value:.2f} ms"


def us(seconds):
    return f"{seconds * 1e6:.0f} µs"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


class Table:
    def __init__(self, cpu):
        self.rows = []
        self.misses = []
        self.cpu = cpu

    def section(self, title):
        self.rows.append(f"| **{title}** | | | | | | | |")

    def add(self, name, values, floor_name, floor, target=None, fmt=ms, cpu=None):
        """One figure against its floor; target is the highest ratio that meets it; cpu names
        the two commands whose CPU times make the CPU ratio."""
        median, floor_median = statistics.median(values), statistics.median(floor)
        cpu_text = "—"
        if cpu is not None:
            cpu_text = f"{self.cpu[cpu[0]] / self.cpu[cpu[1]]:.2f}×"
        ratio = median / floor_median
        spread = f"{fmt(min(values))} … {fmt(max(values))}"
        if target is None:
            verdict, target_text = "", "—"
        else:
            met = ratio <= target
            verdict = "yes" if met else "**no**"
            target_text = f"≤ {target:g}×"
            if not met:
                self.misses.append(name)
        floor_text = f"{floor_name}: {fmt(floor_median)}"
        self.rows.append(
            f"| {name} | {fmt(median)} | {spread} | {floor_text} | {ratio:.2f}× "
            f"| {target_text} | {verdict} | {cpu_text} |"
        )

    def text(self):
        head = (
            "| figure | median | min … max | floor (median) | ratio | target | met | CPU ratio |\n"
            "|---|---:|---:|---|---:|---:|:---:|---:|\n"
        )
        return head + "\n".join(self.rows) + "\n"


VESK_BUDGET = 1024 * 1024  # bytes of message text one hook-check prints at most


def vesk_rows(table, t, results):
    """vesk against the floors of its own work: SQLite, reading info.json files, one check."""
    table.section("6. vesk against its own floors")
    table.add(
        "hook-check, one message waiting",
        t["hook-check, one waiting"],
        "sqlite read-mark-commit",
        t["sqlite read-mark-commit"],
        1.2,
        cpu=("hook-check, one waiting", "sqlite read-mark-commit"),
    )
    # A first lookup reads every info.json and keeps the cache: it reads the cache and replaces
    # it. Judged against the least program doing both; the files alone are shown beside it.
    table.add(
        "hook-check, 1,000 agents, first lookup",
        t["1,000 agents, first lookup"],
        "read 1,000 info.json, rewrite the cache",
        t["read 1,000 info.json, rewrite the cache"],
        1.5,
        cpu=("1,000 agents, first lookup", "read 1,000 info.json, rewrite the cache"),
    )
    table.add(
        "hook-check, 1,000 agents, first lookup (against the files alone)",
        t["1,000 agents, first lookup"],
        "read 1,000 info.json",
        t["read 1,000 info.json"],
        None,
        cpu=("1,000 agents, first lookup", "read 1,000 info.json"),
    )
    # A session no perch carries is answered from memory only while no info.json changed since
    # it was found unknown, which takes a stat of every one; a hit reads the one it names.
    table.add(
        "hook-check, 1,000 agents, unknown session",
        t["1,000 agents, unknown session"],
        "cache hit",
        t["1,000 agents, cache hit"],
        1.5,
        cpu=("1,000 agents, unknown session", "1,000 agents, cache hit"),
    )
    table.add(
        "hook-check, 1,000 agents, unknown session (against the stats alone)",
        t["1,000 agents, unknown session"],
        "stat 1,000 info.json",
        t["stat 1,000 info.json"],
        None,
        cpu=("1,000 agents, unknown session", "stat 1,000 info.json"),
    )
    drain, one = t["hook-check, drain of 100 x 1 MB"], t["hook-check, one 1 MB message"]
    table.add("hook-check, drain of 100 x 1 MB (median check)", drain, "one 1 MB message", one)
    # Every check of the drain is held to the target, so the slowest one is the figure.
    table.add("hook-check, drain of 100 x 1 MB (slowest check)", [max(drain)],
              "one 1 MB message", one, 3)
    printed = load_numbers(os.path.join(results, "drain-bytes.txt"))
    table.add(
        "hook-check, drain of 100 x 1 MB, bytes printed (largest check)",
        [max(printed)],
        "budget",
        [VESK_BUDGET],
        1.5,
        fmt=lambda b: f"{b / 1024:.0f} KiB",
    )


def main():
    results = sys.argv[1]
    t, cpu = load_hyperfine(results)
    g = load_benchmark(results)
    table = Table(cpu)

    def timed(name, key, floor_name, floor_key, target=None):
        table.add(name, t[key], floor_name, t[floor_key], target, cpu=(key, floor_key))

    table.section("1. suite against its floor (the same 7 cases and 9 tool runs, bare launcher)")
    timed("hook_chain, default threads", "suite", "floor", "floor", 1.25)
    timed("hook_chain --test-threads 1", "suite 1 thread", "floor", "floor 1 thread", 1.25)
    costs = []
    for suite, floor in (("suite", "floor"), ("suite 1 thread", "floor 1 thread")):
        cost = (statistics.median(t[suite]) - statistics.median(t[floor])) / CASES
        costs.append(f"{cost * 1e3:.2f} ms")
    harness = "harness cost per case (suite − floor) / 7: " + ", ".join(
        f"{c} ({label})" for c, label in zip(costs, ("default threads", "1 thread"))
    )

    table.section("2. tool latency against /bin/true started the same way")
    check_empty, check_one = "hook-check, nothing waiting", "hook-check, one waiting"
    timed(check_empty, check_empty, "true", "/bin/true", 2)
    # Judged against the least program that does the same work in section 6, not here: a
    # spool hand-over cannot cost what /bin/true costs.
    timed("hook-check, one message waiting", check_one, "true", "/bin/true")
    # The host runs hook-idle on every stop: it finds the agent and touches one file.
    timed("hook-idle", "hook-idle", "true", "/bin/true", 1.25)
    timed("deliver", "deliver", "true", "/bin/true")

    table.section("3. tool scaling against the one-agent, empty-spool case")
    timed("hook-check, 1,000 agents, cache hit", "1,000 agents, cache hit", "1 agent",
          check_empty, 1.2)
    # Reading 1,000 files has a cost of its own: judged against that floor in section 6.
    timed("hook-check, 1,000 agents, first lookup (scan)", "1,000 agents, first lookup",
          "1 agent, first lookup", "hook-check, first lookup")
    timed("hook-check, 100,000 delivered rows + 1 pending", "100,000 rows, one waiting",
          "empty spool + 1 pending", check_one, 1.2)

    table.section("4. suite scaling and the process layer")
    timed("hook_chain --repeat 100, time", "repeat 100", "one run", "one run", 105)
    rss_one = load_numbers(os.path.join(results, "rss-one.txt"))
    rss_repeat = load_numbers(os.path.join(results, "rss-repeat.txt"))
    table.add(
        "hook_chain --repeat 100, peak RSS", rss_repeat, "one run", rss_one, 1.1, fmt=mib
    )
    bare = g["bare_posix_spawn"]
    table.add(
        "run_process, spawn and drain /bin/true",
        g["run_process_spawn_and_drain"],
        "bare posix_spawn",
        bare,
        1.1,
        fmt=us,
    )
    table.add(
        "run_process, hook-shaped (4 variables, payload)",
        g["run_process_hook_shaped"],
        "bare posix_spawn",
        bare,
        fmt=us,
    )

    table.section("5. contract profile against its floor (the same 18 cases, bare launcher)")
    timed("hook_chain_contract, default threads", "contract", "floor", "contract floor", 1.25)

    vesk_rows(table, t, results)

    flood_rss = None
    if os.path.exists(os.path.join(results, "rss-flood.txt")):
        table.section("7. peak memory against hostile tools (default settings)")
        flood_rss = load_numbers(os.path.join(results, "rss-flood.txt"))
        table.add(
            "tool floods its output without end",
            flood_rss,
            "normal run",
            load_numbers(os.path.join(results, "rss-normal.txt")),
            fmt=mib,
        )
        table.add(
            "--repeat 200, tool prints 2 MB, cases fail",
            load_numbers(os.path.join(results, "rss-noisy-repeat.txt")),
            "one run",
            load_numbers(os.path.join(results, "rss-noisy-one.txt")),
            1.5,
            fmt=mib,
        )

    table.section("8. history explorer against a bare launcher (the same seeded tool runs)")
    timed("history explorer, 12 histories of 24 steps", "history explorer", "bare launcher",
          "history floor", 1.2)

    print(table.text())
    print(harness)
    if flood_rss is not None:
        peak = max(flood_rss) / 1024
        print(f"peak RSS against the flooding tool: {peak:.1f} MiB at most "
              f"(bound 300 MiB: {'met' if peak < 300 else 'NOT met'})")
    runs = {name: len(v) for name, v in t.items()}
    print(
        f"runs per figure: {min(runs.values())} to {max(runs.values())}; "
        f"targets missed: {len(table.misses)}"
        + (" (" + "; ".join(table.misses) + ")" if table.misses else "")
    )


if __name__ == "__main__":
    main()
