#!/usr/bin/env python3
"""Times extractions, the tools taking turns, by default with a cold page cache.

  cold.py drop
      Flushes dirty pages and drops the page cache once; on failure prints
      why and exits 1 (bench/run.sh calls it at start-up to fail early).

  cold.py run --workload NAME --rounds N --json FILE [--no-drop] [--check]
              [--warmup] --tool NAME OUT COMMAND [--tool NAME OUT COMMAND ...]
      Runs N rounds (with --warmup, after one untimed round of every tool
      in --tool order); each round runs every tool once: first the tool
      whose turn it is (round 1 the first tool, round 2 the second, ...),
      then the others in an order of the round's own, shuffled with the
      workload's name and the round's number as the seed (so the same on
      every run of the benchmark). A run leaves the
      machine in a state the next one meets: on a virtual machine that
      hands free memory back to its host, the run after one that wrote
      nothing, or after the file floors, met memory the host had taken
      back and took up to 2.5 times as long (bench/choices.md, "What a run
      leaves to the next"). In a fixed cycle that always fell on the same
      tool; shuffled, it falls on each tool alike (bench/run.sh also holds
      that hand-back off where it may). Before each run, untimed: OUT is
      removed and made again, dirty pages are flushed (sync) and the page
      cache is dropped (with --no-drop: only the sync). The run is COMMAND
      through sh -c, its wall clock taken with time.perf_counter around the
      child; a command that fails fails the whole run. COMMAND starts in
      cold.py's own working folder, not in OUT: it changes to OUT itself,
      as bench/run.sh's commands do. With --check, each
      tool's first output is checked by the shell function check, which
      bench/run.sh exports (bash -c 'check WORKLOAD NAME OUT'). Each output
      is removed after its run, so one output tree is on disk at a time.
      FILE gets the times in the shape of hyperfine's --export-json (one
      result per tool, in --tool order, named NAME), plus the rounds, their
      order and whether the cache was dropped.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

DROP_CACHES = "/proc/sys/vm/drop_caches"


def drop_cache():
    """sync; echo 3 > /proc/sys/vm/drop_caches. Returns None, or why it failed."""
    os.sync()
    try:
        with open(DROP_CACHES, "w") as f:
            f.write("3\n")
    except OSError as e:
        reason = f"writing 3 to {DROP_CACHES} failed: {e.strerror}"
        if os.geteuid() != 0:
            reason = f"not root (uid {os.geteuid()}); {reason}"
        return reason
    return None


def fresh_folder(path):
    if os.path.lexists(path):
        subprocess.run(["rm", "-rf", "--", path], check=True)
    os.mkdir(path)


def stats(name, times):
    return {
        "command": name,
        "mean": statistics.fmean(times),
        "stddev": statistics.stdev(times) if len(times) > 1 else None,
        "median": statistics.median(times),
        "min": min(times),
        "max": max(times),
        "times": times,
    }


def timed_run(workload, name, command, when):
    """Runs command through sh -c and returns its wall clock; exits if it fails."""
    began = time.perf_counter()
    child = subprocess.run(["sh", "-c", command], stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - began
    if child.returncode != 0:
        sys.exit(f"cold.py: {workload}: {name} failed (exit status {child.returncode}) in {when}: {command}")
    return elapsed


def run(args):
    names = [name for name, _, _ in args.tool]
    if len(set(names)) != len(names):
        sys.exit(f"cold.py: a tool is given twice: {' '.join(names)}")
    tools = {name: (out, command) for name, out, command in args.tool}
    times = {name: [] for name in names}
    order = []
    if args.warmup:
        for name in names:
            out, command = tools[name]
            fresh_folder(out)
            os.sync()
            timed_run(args.workload, name, command, "the warm-up round")
            shutil.rmtree(out)
    for index in range(args.rounds):
        first = names[index % len(names)]
        rest = [name for name in names if name != first]
        random.Random(f"{args.workload} {index + 1}").shuffle(rest)
        turn = [first] + rest
        order.append(turn)
        line = []
        for name in turn:
            out, command = tools[name]
            fresh_folder(out)
            if args.no_drop:
                os.sync()
            else:
                reason = drop_cache()
                if reason:
                    sys.exit(f"cold.py: {args.workload}: {reason}")
            elapsed = timed_run(args.workload, name, command, f"round {index + 1}")
            if args.check and index == 0:
                checked = subprocess.run(["bash", "-c", 'check "$@"', "check", args.workload, name, out])
                if checked.returncode != 0:
                    sys.exit(f"cold.py: {args.workload}: the output of {name} is wrong (see above)")
            shutil.rmtree(out)
            times[name].append(elapsed)
            line.append(f"{name} {elapsed:.3f} s")
        print(f"  round {index + 1}/{args.rounds}: " + ", ".join(line), flush=True)

    results = [stats(name, times[name]) for name in names]
    width = max(len(name) for name in names)
    for r in results:
        print(f"  {r['command']:<{width}}  median {r['median']:.3f} s  ({r['min']:.3f} … {r['max']:.3f} s)")
    with open(args.json, "w") as f:
        json.dump({"results": results, "rounds": args.rounds, "cache_dropped": not args.no_drop,
                   "order": order}, f, indent=2)
        f.write("\n")


def main():
    parser = argparse.ArgumentParser(description="Times extractions in turn, by default with a cold page cache.")
    commands = parser.add_subparsers(dest="action", required=True)
    commands.add_parser("drop", help="drop the page cache once, or say why it cannot be")
    timing = commands.add_parser("run", help="time the tools in alternating rounds")
    timing.add_argument("--workload", required=True)
    timing.add_argument("--rounds", type=int, required=True)
    timing.add_argument("--json", required=True)
    timing.add_argument("--no-drop", action="store_true", help="only sync before each run")
    timing.add_argument("--check", action="store_true", help="check each tool's first output")
    timing.add_argument("--warmup", action="store_true", help="run every tool once, untimed, first")
    timing.add_argument("--tool", nargs=3, action="append", required=True, metavar=("NAME", "OUT", "COMMAND"))
    args = parser.parse_args()
    if args.action == "drop":
        reason = drop_cache()
        if reason:
            print(reason)
            sys.exit(1)
        return
    if args.rounds < 1:
        sys.exit("cold.py: --rounds must be at least 1")
    run(args)


if __name__ == "__main__":
    main()
