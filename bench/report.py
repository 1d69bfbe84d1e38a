#!/usr/bin/env python3
"""Turns the benchmark's raw figures into tables, results.md and chart data.

Reads, from the data directory that bench/run.sh fills:
  WORKLOAD.json         hyperfine's export for one workload
  WORKLOAD-TOOL.time    /usr/bin/time -v output of one extraction
  machine.txt           a description of the machine
Writes RESULTS/results.md and DATA/chart.dat, and prints the tables.
"""

import argparse
import json
import os
import re
import sys

LABELS = {"tarvok": "tarvok", "gnutar": "GNU tar -xf", "bsdtar": "bsdtar -xf", "cp": "cp -r"}

# (workload, peer, largest allowed tarvok time / peer time)
TIME_TARGETS = [
    ("small", "gnutar", 0.8),
    ("small", "cp", 1.0),
    ("large", "gnutar", 0.5),
    ("large", "cp", 1.0),
    ("images", "bsdtar", 1.0),
]
RSS_TARGET_MIB = 8.0


def peak_rss_mib(path):
    with open(path) as f:
        match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
    if not match:
        sys.exit(f"report.py: no peak RSS in {path}")
    return int(match.group(1)) / 1024


def load(data, workloads, tools):
    figures = {}
    for workload in workloads:
        with open(os.path.join(data, f"{workload}.json")) as f:
            results = {r["command"]: r for r in json.load(f)["results"]}
        for tool in tools:
            if tool not in results:
                sys.exit(f"report.py: no timing of {tool} in {workload}.json")
            r = results[tool]
            figures[workload, tool] = {
                "median": r["median"],
                "mean": r["mean"],
                "stddev": r["stddev"] or 0.0,
                "min": r["min"],
                "max": r["max"],
                "runs": len(r["times"]),
                "rss": peak_rss_mib(os.path.join(data, f"{workload}-{tool}.time")),
            }
    return figures


def workload_table(figures, workload, tools):
    base = figures[workload, "tarvok"]["median"]
    lines = [
        "| tool | median | mean ± σ | min … max | ratio to tarvok | peak RSS |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for tool in tools:
        f = figures[workload, tool]
        lines.append(
            f"| {LABELS[tool]} | {f['median']:.3f} s | {f['mean']:.3f} ± {f['stddev']:.3f} s"
            f" | {f['min']:.3f} … {f['max']:.3f} s | {f['median'] / base:.2f} | {f['rss']:.1f} MiB |"
        )
    return lines


def baseline_table(figures, workloads):
    """tarvok against the baseline binary timed in the same run."""
    lines = [
        "| workload | tarvok median (min … max) | baseline median (min … max) | tarvok / baseline |",
        "|---|---:|---:|---:|",
    ]
    for workload in workloads:
        t = figures[workload, "tarvok"]
        b = figures[workload, "baseline"]
        lines.append(
            f"| {workload} | {t['median']:.3f} s ({t['min']:.3f} … {t['max']:.3f}) "
            f"| {b['median']:.3f} s ({b['min']:.3f} … {b['max']:.3f}) | {t['median'] / b['median']:.2f} |"
        )
    return lines


def target_table(figures, workloads):
    lines = ["| target | measured | met |", "|---|---:|:---:|"]
    for workload, peer, limit in TIME_TARGETS:
        ratio = figures[workload, "tarvok"]["median"] / figures[workload, peer]["median"]
        lines.append(
            f"| {workload}: tarvok ≤ {limit:g} × {LABELS[peer]} | {ratio:.2f} × | {'yes' if ratio <= limit else '**no**'} |"
        )
    for workload in workloads:
        rss = figures[workload, "tarvok"]["rss"]
        lines.append(
            f"| {workload}: tarvok peak RSS ≤ {RSS_TARGET_MIB:g} MiB | {rss:.1f} MiB"
            f" | {'yes' if rss <= RSS_TARGET_MIB else '**no**'} |"
        )
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True)
    parser.add_argument("--runs", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--tools", nargs="+", required=True,
                        help="tool names as given to hyperfine, tarvok first")
    parser.add_argument("--baseline-label", help='label of the "baseline" tool, e.g. "baseline 3748e55"')
    parser.add_argument("--workloads", nargs="+", required=True, help='"NAME: description" per workload')
    args = parser.parse_args()

    tools = args.tools
    if tools[0] != "tarvok":
        sys.exit("report.py: --tools must start with tarvok")
    has_baseline = "baseline" in tools
    if has_baseline:
        if not args.baseline_label:
            sys.exit("report.py: the baseline tool needs --baseline-label")
        LABELS["baseline"] = f"tarvok ({args.baseline_label})"
    descriptions = dict(w.split(": ", 1) for w in args.workloads)
    workloads = list(descriptions)

    figures = load(args.data, workloads, tools)
    with open(os.path.join(args.data, "machine.txt")) as f:
        machine = [line.rstrip("\n") for line in f if line.strip()]

    out = ["# tarvok extraction benchmark", ""]
    out.append("Generated by `bench/run.sh`" + (" --quick (sizes too small to mean anything)" if args.mode == "quick" else "")
               + "; do not edit by hand.")
    out.append("")
    out.append(f"Each tool extracts into a fresh folder on the same file system; hyperfine, one warm-up and "
               f"{args.runs} timed runs per tool; the output folder is removed (and, in a full run, dirty pages "
               f"flushed with `sync`) before every run, outside the timing. Ratio = the tool's median / "
               f"tarvok's median (above 1: tarvok is faster). Peak RSS from `/usr/bin/time -v` of one more run, "
               f"whose output is checked against the expected tree.")
    if "re-extract" in workloads:
        out.append("")
        out.append("re-extract is the exception: each tool's output folder is filled once by an untimed run and "
                   "kept, and every later run (the peak-RSS run, the warm-up and the timed runs) extracts over the "
                   "tree the tool itself left there: `tarvok ARCHIVE`, `tar -xf`, `bsdtar -xf` (both overwrite "
                   "existing files) and `cp -rT SRC DEST`. In a full run `sync` still comes before every run. "
                   "The output is checked against the expected tree before and after the timed runs.")
    if has_baseline:
        out.append("")
        out.append(f"{LABELS['baseline']} is a second tarvok binary timed in the same run, on every workload, "
                   f"right after tarvok.")
    out.append("")
    out.append("Machine:")
    out.append("")
    out += [f"- {line}" for line in machine]
    for workload in workloads:
        out += ["", f"## {workload}: {descriptions[workload]}", ""]
        out += workload_table(figures, workload, tools)
    if has_baseline:
        out += ["", f"## tarvok against the {args.baseline_label}", ""]
        out.append("Median time of tarvok / median time of the baseline, per workload, from the same run "
                   "(below 1: tarvok is faster).")
        out.append("")
        out += baseline_table(figures, workloads)
    out += ["", "## Targets" + (" (meaningless at --quick sizes)" if args.mode == "quick" else ""), ""]
    out += target_table(figures, workloads)
    out.append("")
    text = "\n".join(out)

    with open(os.path.join(args.results, "results.md"), "w") as f:
        f.write(text)
    print(text)

    with open(os.path.join(args.data, "chart.dat"), "w") as f:
        f.write("workload " + " ".join(f'"{LABELS[t]}"' for t in tools) + "\n")
        for workload in workloads:
            base = figures[workload, "tarvok"]["median"]
            f.write(workload + " " + " ".join(f"{figures[workload, t]['median'] / base:.4f}" for t in tools) + "\n")


if __name__ == "__main__":
    main()
