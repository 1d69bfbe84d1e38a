#!/usr/bin/env python3
"""Turns the benchmark's raw figures into tables, results.md and chart data.

Reads, from the data directory that bench/run.sh fills:
  WORKLOAD.json         hyperfine's export for one workload, one result per
                        tool, named as the tool (tarvok first)
  WORKLOAD-TOOL.time    /usr/bin/time -v output of one extraction
  sweep-WORKLOAD.json   bench/cold.py's times (without dropping the cache) of
                        the CPU sweep on one workload, in hyperfine's shape,
                        results named tarvok-N (N CPUs) and baseline-1
  sweep-WORKLOAD-NAME.time
                        /usr/bin/time -v output of one such run
  sweep-WORKLOAD-one.json
                        further rounds of baseline-1 and tarvok-1 alone, in
                        the same shape; their times are added to the sweep's
  cold-WORKLOAD.json    bench/cold.py's times of the tools on one workload
                        with a cold page cache, in hyperfine's shape, with
                        the number of rounds and whether the cache was
                        dropped
  machine.txt           a description of the machine
Writes RESULTS/results.md, DATA/chart.dat and, with a sweep,
DATA/scaling.dat (and DATA/scaling-baseline.dat with a baseline), and prints
the tables. With --fs TYPE (a run on a file system made for it) it writes
RESULTS/fs-TYPE.md instead of results.md, and RESULTS/fs-TYPE.json, the
medians that the file-system table is made from. Every run puts that table,
one row per RESULTS/fs-*.json, into RESULTS/results.md, between the
markers FS_BEGIN and FS_END (replacing what was there, else at the end).
"""

import argparse
import glob
import json
import os
import re
import statistics
import sys

LABELS = {"tarvok": "tarvok", "gnutar": "GNU tar -xf", "bsdtar": "bsdtar -xf", "cp": "cp -r",
          "floor-1": "floor, 1 thread", "dirfloor-1": "floor by directories, 1 thread",
          "floor-read": "read floor", "fastest": "fastest floor"}
# Every tool in the order of the tables and the chart; the floors on T
# threads, floor-T (taking files from a shared counter) and dirfloor-T
# (taking whole directories), each after the one on all CPUs, fewest
# threads first.
THREADS = (1, 2, 4, 8, 16, 32, 64, 128)
RELEASES = [f"release-{n}" for n in range(1, 9)]
TOOL_ORDER = (["tarvok", "baseline"] + RELEASES + ["gnutar", "bsdtar", "cp", "floor"] + [f"floor-{t}" for t in THREADS]
              + ["dirfloor"] + [f"dirfloor-{t}" for t in THREADS] + ["floor-read"])
for _t in THREADS[1:]:
    LABELS[f"floor-{_t}"] = f"floor, {_t} threads"
    LABELS[f"dirfloor-{_t}"] = f"floor by directories, {_t} threads"
# The workloads that a run on a file system made for it (--fs) times.
FS_WORKLOADS = ["small", "unsorted", "deep", "flat", "mixed"]
FS_BEGIN = "<!-- file systems: written by bench/report.py from fs-*.json -->"
FS_END = "<!-- end of file systems -->"

# (workload, peer, largest allowed tarvok time / peer time); peer "fastest"
# is the fastest floor timed on the workload, "fastest-files" the fastest of
# those taking files from a shared counter (floor, floor-T).
TIME_TARGETS = [
    ("small", "gnutar", 0.3),
    ("small", "cp", 1.0),
    ("small", "dirfloor", 1.5),
    ("unsorted", "gnutar", 0.3),
    ("unsorted", "dirfloor", 1.5),
    ("deep", "gnutar", 0.5),
    ("flat", "floor-1", 1.1),
    ("flat", "floor", 1.05),
    ("flat", "gnutar", 1.0),
    ("mixed", "fastest-files", 1.1),
    ("mixed", "gnutar", 0.3),
    ("binaries", "fastest-files", 1.2),
    ("binaries", "gnutar", 0.3),
    ("large", "gnutar", 0.5),
    ("large", "cp", 0.6),
    ("images", "bsdtar", 1.0),
    ("images", "cp", 0.3),
    ("re-extract", "gnutar", 0.15),
]
# The same with a cold page cache, against the cold runs' medians.
COLD_TIME_TARGETS = [
    ("small", "gnutar", 0.3),
    ("unsorted", "gnutar", 0.3),
    ("large", "cp", 0.8),
    ("images", "cp", 0.6),
]
# On a file system made for the run (--fs): (file system, workload, peer,
# limit); peer "fastest" is the fastest of the floors. ext4 has the targets
# above.
FS_TIME_TARGETS = [
    (fs, workload, peer, limit)
    for fs, tar_limit, floor_limit in (("xfs", 0.9, 1.3), ("btrfs", 1.0, 1.3), ("tmpfs", 0.9, 2.0))
    for workload in ("small", "unsorted")
    for peer, limit in (("gnutar", tar_limit), ("fastest", floor_limit))
] + [
    (fs, "mixed", peer, limit)
    for fs, tar_limit, floor_limit in (("xfs", 0.5, 1.2), ("btrfs", 1.0, 1.2), ("tmpfs", 0.5, 1.5))
    for peer, limit in (("gnutar", tar_limit), ("fastest", floor_limit))
]
RSS_TARGET_MIB = 16.0
# tarvok on one CPU against the baseline on one CPU, at most.
ONE_CPU_TARGET = 1.03
# Time per file on scale against small, at most.
SCALE_TARGET = 1.3


def peak_rss_mib(path):
    with open(path) as f:
        match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
    if not match:
        sys.exit(f"report.py: no peak RSS in {path}")
    return int(match.group(1)) / 1024


def summary(result, time_file):
    """One tool's figures; its peak RSS from time_file, if any."""
    figures = {
        "median": result["median"],
        "mean": result["mean"],
        "stddev": result["stddev"] or 0.0,
        "min": result["min"],
        "max": result["max"],
        "runs": len(result["times"]),
        "times": result["times"],
    }
    if time_file:
        figures["rss"] = peak_rss_mib(time_file)
    return figures


def load(data, workloads, prefix=""):
    """Figures per (workload, tool), the tools timed per workload in order,
    and each workload's export as read.

    prefix "" reads the warm exports, WORKLOAD.json, with the peak RSS of
    WORKLOAD-TOOL.time; "cold-" reads cold-WORKLOAD.json, without RSS."""
    figures = {}
    timed = {}
    exports = {}
    for workload in workloads:
        name = f"{prefix}{workload}.json"
        with open(os.path.join(data, name)) as f:
            exports[workload] = json.load(f)
        results = exports[workload]["results"]
        timed[workload] = [r["command"] for r in results]
        if not timed[workload] or timed[workload][0] != "tarvok":
            sys.exit(f"report.py: {name} does not start with tarvok")
        for r in results:
            tool = r["command"]
            if tool not in TOOL_ORDER and not is_floor(tool):
                sys.exit(f"report.py: unknown tool {tool} in {name}")
            time_file = None if prefix else os.path.join(data, f"{workload}-{tool}.time")
            figures[workload, tool] = summary(r, time_file)
    return figures, timed, exports


def cold_rounds(exports):
    """The cold runs' rounds and whether the cache was dropped, the same in
    every workload and matching the times."""
    rounds = {e["rounds"] for e in exports.values()}
    dropped = {e["cache_dropped"] for e in exports.values()}
    if len(rounds) != 1 or len(dropped) != 1:
        sys.exit("report.py: the cold workloads differ in rounds or in dropping the cache")
    count = rounds.pop()
    for workload, e in exports.items():
        for r in e["results"]:
            if len(r["times"]) != count:
                sys.exit(f"report.py: cold-{workload}.json: {r['command']} has {len(r['times'])} times, "
                         f"not one per round ({count})")
    return count, dropped.pop()


def merged(result, more):
    """result with the times of more added, its figures made again."""
    times = result["times"] + more["times"]
    return {"command": result["command"], "times": times, "median": statistics.median(times),
            "mean": statistics.mean(times), "stddev": statistics.stdev(times) if len(times) > 1 else 0.0,
            "min": min(times), "max": max(times)}


def load_sweep(data, workloads, counts, has_baseline):
    """Figures per (workload, N) of tarvok on N CPUs; N = 0: the baseline on one."""
    figures = {}
    for workload in workloads:
        with open(os.path.join(data, f"sweep-{workload}.json")) as f:
            results = {r["command"]: r for r in json.load(f)["results"]}
        more_name = os.path.join(data, f"sweep-{workload}-one.json")
        if os.path.exists(more_name):
            with open(more_name) as f:
                for more in json.load(f)["results"]:
                    if more["command"] not in results:
                        sys.exit(f"report.py: {more['command']} in sweep-{workload}-one.json, not in the sweep")
                    results[more["command"]] = merged(results[more["command"]], more)
        names = [(count, f"tarvok-{count}") for count in counts]
        if has_baseline:
            names.append((0, "baseline-1"))
        for key, name in names:
            if name not in results:
                sys.exit(f"report.py: no timing of {name} in sweep-{workload}.json")
            figures[workload, key] = summary(results[name], os.path.join(data, f"sweep-{workload}-{name}.time"))
    return figures


def paired_ratio(one, base):
    """The median of one's time over base's in each round: the two took
    turns, so a drift of the machine's speed from round to round weighs on
    both times of a round alike. None when a time is 0."""
    pairs = list(zip(one["times"], base["times"]))
    if not pairs or any(b <= 0 for _, b in pairs):
        return None
    return statistics.median(a / b for a, b in pairs)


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


def cold_table(cold, workload, tools):
    base = cold[workload, "tarvok"]["median"]
    lines = [
        "| tool | median | min … max | ratio to tarvok |",
        "|---|---:|---:|---:|",
    ]
    for tool in tools:
        f = cold[workload, tool]
        lines.append(f"| {LABELS[tool]} | {f['median']:.3f} s | {f['min']:.3f} … {f['max']:.3f} s"
                     f" | {f['median'] / base:.2f} |")
    return lines


def is_floor(tool):
    """A floor that extracts: taking files (floor, floor-T) or whole
    directories (dirfloor, dirfloor-T); not the read floor."""
    return re.fullmatch(r"(dir)?floor(-\d+)?", tool) is not None


def takes_files(tool):
    return re.fullmatch(r"floor(-\d+)?", tool) is not None


def fastest_floor(figures, workload, tools, files_only=False):
    """The floor of the least median on workload, among tools (with
    files_only, among those taking files from a shared counter)."""
    floors = [t for t in tools if is_floor(t) and (takes_files(t) or not files_only)]
    return min(floors, key=lambda t: figures[workload, t]["median"]) if floors else None


def floor_table(figures, workloads, timed):
    """tarvok against the floors timed in the same hyperfine call (or the
    same rounds)."""
    lines = [
        f"| workload | tarvok | {LABELS['floor']} | tarvok / that | {LABELS['floor-1']} | tarvok / that"
        f" | fastest floor taking files | tarvok / that | fastest floor of all | tarvok / that |",
        "|---|---:|---:|---:|---:|---:|---|---:|---|---:|",
    ]
    for workload in workloads:
        t = figures[workload, "tarvok"]["median"]
        p = figures[workload, "floor"]["median"]
        one = figures[workload, "floor-1"]["median"]
        row = f"| {workload} | {t:.3f} s | {p:.3f} s | {t / p:.2f} | {one:.3f} s | {t / one:.2f} |"
        for files_only in (True, False):
            best = fastest_floor(figures, workload, timed[workload], files_only)
            b = figures[workload, best]["median"]
            row += f" {LABELS[best]}: {b:.3f} s | {t / b:.2f} |"
        lines.append(row)
    return lines


def fs_summary(figures, workloads, timed):
    """What the file-system table needs of one run: medians per workload."""
    out = {}
    for workload in workloads:
        tools = timed[workload]
        best = fastest_floor(figures, workload, tools)
        out[workload] = {
            "tarvok": figures[workload, "tarvok"]["median"],
            "tarvok_min": figures[workload, "tarvok"]["min"],
            "tarvok_max": figures[workload, "tarvok"]["max"],
            "tarvok_rss": figures[workload, "tarvok"]["rss"],
            "gnutar": figures[workload, "gnutar"]["median"],
            "fastest_floor": LABELS[best] if best else None,
            "fastest_floor_time": figures[workload, best]["median"] if best else None,
        }
    return out


def fs_table(results_dir):
    """One row per file system that a --fs run left a summary of."""
    summaries = {}
    for path in sorted(glob.glob(os.path.join(results_dir, "fs-*.json"))):
        with open(path) as f:
            summaries[os.path.basename(path)[3:-5]] = json.load(f)
    if not summaries:
        return []
    workloads = [w for w in FS_WORKLOADS if any(w in s["workloads"] for s in summaries.values())]
    lines = [FS_BEGIN, "", "## File systems", "",
             "Each row is a `bench/run.sh --fs TYPE` run on a file system of that type made for it (see "
             "`fs-TYPE.md` for its tables). Per workload: tarvok's median, then tarvok / GNU tar and tarvok / "
             "the fastest floor, medians from the same run (the same hyperfine call or the same rounds in turn; "
             "`fs-TYPE.md` says which).", "",
             "| file system | when | " + " | ".join(workloads) + " |",
             "|---|---|" + "---:|" * len(workloads)]
    for fs, summary in summaries.items():
        row = f"| {fs} | {summary['when']} |"
        for workload in workloads:
            w = summary["workloads"].get(workload)
            if w is None:
                row += " |"
                continue
            row += (f" {w['tarvok']:.3f} s, {w['tarvok'] / w['gnutar']:.2f} × tar,"
                    f" {w['tarvok'] / w['fastest_floor_time']:.2f} × {w['fastest_floor']} |")
        lines.append(row)
    lines += ["", FS_END]
    return lines


def put_fs_table(results_dir):
    """Writes the file-system table into results.md, if there is one."""
    path = os.path.join(results_dir, "results.md")
    lines = fs_table(results_dir)
    if not lines or not os.path.exists(path):
        return
    with open(path) as f:
        text = f.read()
    block = "\n".join(lines)
    if FS_BEGIN in text and FS_END in text:
        before, rest = text.split(FS_BEGIN, 1)
        text = before + block + rest.split(FS_END, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    with open(path, "w") as f:
        f.write(text)


def per_file_table(figures, files, timed):
    """Median time divided by the number of files, small against scale."""
    small, scale = "small", "scale"
    lines = [
        f"| tool | {small} ({files[small]:,} files) | {scale} ({files[scale]:,} files) | {scale} / {small} |",
        "|---|---:|---:|---:|",
    ]
    for tool in TOOL_ORDER:
        if tool not in timed[small] or tool not in timed[scale]:
            continue
        a = figures[small, tool]["median"] / files[small] * 1e6
        b = figures[scale, tool]["median"] / files[scale] * 1e6
        lines.append(f"| {LABELS[tool]} | {a:.2f} µs | {b:.2f} µs | {b / a:.2f} |")
    return lines


def listed(items):
    """a, b and c."""
    items = [str(i) for i in items]
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def cpus(count):
    return f"{count} CPU{'s' if count > 1 else ''}"


def sweep_tables(sweep, workloads, counts, has_baseline, baseline_label):
    """Median (min … max) per CPU count, peak RSS per CPU count, and the checks."""
    keys = ([0] if has_baseline else []) + counts
    head = "| workload | " + " | ".join(f"{baseline_label}, 1 CPU" if key == 0 else f"tarvok, {cpus(key)}"
                                       for key in keys) + " |"
    cells = "|---|" + "---:|" * len(keys)
    time_lines = [head, cells]
    rss_lines = [head, cells]
    for workload in workloads:
        row = f"| {workload} |"
        rss = f"| {workload} |"
        for key in keys:
            f = sweep[workload, key]
            row += f" {f['median']:.3f} s ({f['min']:.3f} … {f['max']:.3f}) |"
            rss += f" {f['rss']:.1f} MiB |"
        time_lines.append(row)
        rss_lines.append(rss)

    check_lines = []
    if len(counts) > 1 or has_baseline:
        columns = []
        if has_baseline:
            columns.append(f"tarvok on 1 CPU / baseline on 1 CPU (≤ {ONE_CPU_TARGET:g})")
            columns.append("the same, round by round (median)")
        if 2 in counts:
            columns.append("tarvok on 2 CPUs / on 1 (< 1)")
        columns.append(f"tarvok on {counts[-1]} CPUs / on 1")
        check_lines = ["| workload | " + " | ".join(columns) + " |", "|---|" + "---:|" * len(columns)]
        for workload in workloads:
            one = sweep[workload, 1]["median"]
            row = f"| {workload} |"
            # A median of 0 (a run shorter than what hyperfine takes off
            # for the shell) gives no ratio.
            if has_baseline:
                base = sweep[workload, 0]["median"]
                if base > 0:
                    ratio = one / base
                    row += f" {ratio:.3f} {'yes' if ratio <= ONE_CPU_TARGET else '**no**'} |"
                else:
                    row += " n/a |"
                paired = paired_ratio(sweep[workload, 1], sweep[workload, 0])
                row += f" {paired:.3f} |" if paired is not None else " n/a |"
            if 2 in counts:
                if one > 0:
                    ratio = sweep[workload, 2]["median"] / one
                    row += f" {ratio:.3f} {'yes' if ratio < 1 else '**no**'} |"
                else:
                    row += " n/a |"
            row += f" {sweep[workload, counts[-1]]['median'] / one:.2f} |" if one > 0 else " n/a |"
            check_lines.append(row)
    return time_lines, rss_lines, check_lines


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


def release_table(figures, workloads, releases):
    """tarvok against each earlier release timed in the same run."""
    head = "| workload | tarvok | " + " | ".join(f"{LABELS[r]} | tarvok / that" for r in releases) + " |"
    lines = [head, "|---|---:|" + "---:|---:|" * len(releases)]
    for workload in workloads:
        t = figures[workload, "tarvok"]["median"]
        row = f"| {workload} | {t:.3f} s |"
        for release in releases:
            f = figures.get((workload, release))
            row += f" {f['median']:.3f} s | {t / f['median']:.2f} |" if f else " | |"
        lines.append(row)
    return lines


def time_targets(figures, targets, timed, suffix=""):
    """Peer "fastest" is the fastest floor timed on the workload,
    "fastest-files" the fastest of those taking files."""
    lines = []
    for workload, peer, limit in targets:
        what = ""
        if peer in ("fastest", "fastest-files"):
            files_only = peer == "fastest-files"
            what = " (the fastest floor taking files)" if files_only else " (the fastest floor)"
            peer = fastest_floor(figures, workload, timed.get(workload, []), files_only)
        if peer is None or (workload, "tarvok") not in figures or (workload, peer) not in figures:
            continue
        ratio = figures[workload, "tarvok"]["median"] / figures[workload, peer]["median"]
        name = LABELS[peer] + what
        lines.append(
            f"| {workload}{suffix}: tarvok ≤ {limit:g} × {name} | {ratio:.2f} ×"
            f" | {'yes' if ratio <= limit else '**no**'} |"
        )
    return lines


def target_table(figures, workloads, sweep, sweep_workloads, counts, has_baseline, files, cold, fs, timed,
                 cold_timed):
    lines = ["| target | measured | met |", "|---|---:|:---:|"]
    if fs in (None, "ext4"):
        lines += time_targets(figures, TIME_TARGETS, timed)
    else:
        lines += time_targets(figures, [t[1:] for t in FS_TIME_TARGETS if t[0] == fs], timed, f" on {fs}")
    for workload in workloads:
        rss = figures[workload, "tarvok"]["rss"]
        lines.append(
            f"| {workload}: tarvok peak RSS ≤ {RSS_TARGET_MIB:g} MiB | {rss:.1f} MiB"
            f" | {'yes' if rss <= RSS_TARGET_MIB else '**no**'} |"
        )
    for workload in sweep_workloads:
        rss = sweep[workload, counts[-1]]["rss"]
        lines.append(
            f"| {workload}: tarvok peak RSS on {counts[-1]} CPUs (sweep) ≤ {RSS_TARGET_MIB:g} MiB | {rss:.1f} MiB"
            f" | {'yes' if rss <= RSS_TARGET_MIB else '**no**'} |"
        )
    for workload in sweep_workloads:
        one = sweep[workload, 1]["median"]
        # A median of 0 (a run shorter than what hyperfine takes off for
        # the shell) gives no ratio.
        base = sweep[workload, 0]["median"] if has_baseline else 0
        if has_baseline and base > 0:
            ratio = one / base
            lines.append(f"| {workload}: tarvok on 1 CPU ≤ {ONE_CPU_TARGET:g} × baseline on 1 CPU | {ratio:.3f} ×"
                         f" | {'yes' if ratio <= ONE_CPU_TARGET else '**no**'} |")
        if 2 in counts and one > 0:
            ratio = sweep[workload, 2]["median"] / one
            lines.append(f"| {workload}: tarvok on 2 CPUs < 1 × tarvok on 1 CPU | {ratio:.3f} ×"
                         f" | {'yes' if ratio < 1 else '**no**'} |")
    if ("small", "tarvok") in figures and ("scale", "tarvok") in figures:
        ratio = (figures["scale", "tarvok"]["median"] / files["scale"]) / (
            figures["small", "tarvok"]["median"] / files["small"])
        lines.append(f"| scale: tarvok's time per file ≤ {SCALE_TARGET:g} × small's | {ratio:.2f} ×"
                     f" | {'yes' if ratio <= SCALE_TARGET else '**no**'} |")
    lines += time_targets(cold, COLD_TIME_TARGETS, cold_timed, ", cold page cache")
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True)
    parser.add_argument("--runs", required=True)
    parser.add_argument("--scale-runs", required=True, help="timed runs per tool on the scale workload")
    parser.add_argument("--flat-runs", required=True, help="timed runs per tool on the flat workload")
    parser.add_argument("--fs", help="the type of the file system made for the run, if one was")
    parser.add_argument("--data", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--baseline-label", help='label of the "baseline" tool, e.g. "baseline 3748e55"')
    parser.add_argument("--releases", nargs="+", default=[], help="short commits of release-1, release-2 ...")
    parser.add_argument("--floor-threads", type=int, required=True, help="threads of the parallel floor")
    parser.add_argument("--files", nargs=2, metavar="WORKLOAD=COUNT", required=True,
                        help="number of files of small and scale, for the time per file")
    parser.add_argument("--sweep", nargs="+", default=[], help="workloads of the CPU sweep")
    parser.add_argument("--sweep-cpus", nargs="+", type=int, default=[], help="CPU counts of the sweep, ascending")
    parser.add_argument("--workloads", nargs="+", required=True, help='"NAME: description" per workload')
    parser.add_argument("--cold", nargs="+", default=[], help="workloads timed with a cold page cache")
    args = parser.parse_args()

    LABELS["floor"] = f"floor, {args.floor_threads} threads"
    LABELS["dirfloor"] = f"floor by directories, {args.floor_threads} threads"
    descriptions = dict(w.split(": ", 1) for w in args.workloads)
    workloads = list(descriptions)
    files = {k: int(v) for k, v in (item.split("=", 1) for item in args.files)}
    figures, timed, exports = load(args.data, workloads)
    has_baseline = all("baseline" in timed[w] for w in workloads)
    if has_baseline:
        if not args.baseline_label:
            sys.exit("report.py: the baseline tool needs --baseline-label")
        LABELS["baseline"] = f"tarvok ({args.baseline_label})"
    releases = [f"release-{n + 1}" for n in range(len(args.releases))]
    for release, label in zip(releases, args.releases):
        LABELS[release] = f"tarvok {label}"
    floor_workloads = [w for w in workloads if "floor" in timed[w] and "floor-1" in timed[w]]
    dirfloor_workloads = [w for w in workloads if "dirfloor" in timed[w]]
    floor_counts = sorted({int(t.rsplit("-", 1)[1]) for w in workloads for t in timed[w]
                           if is_floor(t) and "-" in t} | {args.floor_threads})
    # The workloads whose tools took turns (bench/cold.py's rounds), not
    # hyperfine's runs of one tool after another.
    turned = [w for w in workloads if "rounds" in exports[w]]
    counts = args.sweep_cpus
    if args.sweep and (not counts or counts[0] != 1):
        sys.exit("report.py: a sweep needs --sweep-cpus starting at 1")
    sweep = load_sweep(args.data, args.sweep, counts, has_baseline)
    if any(w not in descriptions for w in args.cold):
        sys.exit("report.py: a cold workload is not among --workloads")
    cold, cold_timed, cold_exports = load(args.data, args.cold, prefix="cold-")
    if cold_exports:
        rounds, dropped = cold_rounds(cold_exports)
    with open(os.path.join(args.data, "machine.txt")) as f:
        machine = [line.rstrip("\n") for line in f if line.strip()]

    title = "# tarvok extraction benchmark" + (f" on a fresh {args.fs}" if args.fs else "")
    out = [title, ""]
    out.append("Generated by `bench/run.sh`" + (" --quick (sizes too small to mean anything)" if args.mode == "quick" else "")
               + "; do not edit by hand.")
    out.append("")
    turns = (f"each round running every tool once, the first tool of a round moving on by one each round and "
             f"the others in an order of the round's own (shuffled, the same on every run of the benchmark), so that a drift of the machine's speed, and what a run leaves to the next, weigh on every "
             f"tool alike (there the shell's start-up, about a "
             f"millisecond, is not taken off)")
    if args.fs:
        timing = (f"the tools take turns under `bench/cold.py`, one warm-up round and {args.runs} timed rounds "
                  f"({args.flat_runs} on flat), {turns}; and so does what the new file system still does in the "
                  f"background after the workloads were written to it.")
    elif turned:
        by_rounds = {}
        for w in turned:
            by_rounds.setdefault(exports[w]["rounds"], []).append(w)
        rounds_of = "; ".join(f"{n} on {listed(ws)}" for n, ws in by_rounds.items())
        rest = [w for w in workloads if w not in turned]
        timing = (f"on {listed(turned)} the tools take turns under `bench/cold.py`, one warm-up round and timed "
                  f"rounds ({rounds_of}), {turns}")
        if rest:
            timing += (f"; {listed(rest)} timed with hyperfine, one warm-up and {args.runs} timed runs per tool"
                       + (f" ({args.scale_runs} on scale)" if "scale" in rest else ""))
        timing += "."
    else:
        timing = f"hyperfine, one warm-up and {args.runs} timed runs per tool ({args.scale_runs} on scale)."
    if args.fs:
        same = "the same rounds"
    elif all(w in turned for w in floor_workloads + dirfloor_workloads):
        same = "the same rounds"
    elif turned:
        same = f"the same hyperfine call (on {listed(turned)}, the same rounds)"
    else:
        same = "the same hyperfine call"
    out.append(f"Each tool extracts into a fresh folder on the same file system; {timing} The output folder is removed (and, "
               f"in a full run, dirty pages flushed with `sync`) before every run, outside the timing. Ratio = "
               f"the tool's median / tarvok's median (above 1: tarvok is faster). Peak RSS from "
               f"`/usr/bin/time -v` of one more run, whose output is checked against the expected tree.")
    if floor_workloads:
        out.append("")
        out.append(f"On {listed(floor_workloads)} floors are timed in {same} as the tools, each extracting "
                   f"the workload's own archive with nothing but `mkdir`, `open`, the file's bytes and `close`: "
                   f"`tarvok-floor files T` makes the directory entries on one thread, in archive order, while T "
                   f"threads take the files from a shared counter, in archive order (a file once the directories "
                   f"listed before it are made)"
                   + (f"; on {listed(dirfloor_workloads)} `tarvok-floor directories T` (floor by directories) "
                      f"too, T threads taking whole directories (a directory after its parent), so that no two "
                      f"threads create files in the same directory" if dirfloor_workloads else "")
                   + f". On {listed(floor_counts)} threads ({args.floor_threads}: one per CPU "
                   f"the run may use). A file's bytes are the archive's, copied once: with `copy_file_range` "
                   f"from the archive (a `write` from a mapping of it where the kernel refuses), an image's BMP "
                   f"header and rows bottom-up with `writev` from that mapping (which the floor's peak RSS "
                   f"counts); a file's first 16 bytes, read with `pread`, tell an image; nothing is decoded or "
                   f"checked. Their output is checked against the expected tree as the tools' is. The fastest "
                   f"floor is the one of the least median.")
    read_floor_workloads = [w for w in workloads if "floor-read" in timed[w]]
    if read_floor_workloads:
        out.append("")
        same_call = "the same rounds" if all(w in turned for w in read_floor_workloads) else "the same hyperfine call"
        out.append(f"On {' and '.join(read_floor_workloads)} the read floor is timed in {same_call} as the tools: "
                   f"`tarvok-floor read` reads the tarvok archive from its start to its end in 256 KiB reads (the size "
                   f"of tarvok's worker buffers) on "
                   f"one thread and writes nothing, so it is what reading the bytes costs at least, from memory "
                   f"warm and from the disk cold. Its output folder is checked to stay empty.")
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
        out += workload_table(figures, workload, timed[workload])
    if has_baseline:
        out += ["", f"## tarvok against the {args.baseline_label}", ""]
        out.append("Median time of tarvok / median time of the baseline, per workload, from the same run "
                   "(below 1: tarvok is faster).")
        out.append("")
        out += baseline_table(figures, workloads)
    if releases:
        out += ["", "## tarvok against earlier releases", ""]
        out.append("Median times from the same run, each release timed beside tarvok on every workload "
                   "(tarvok / that below 1: tarvok is faster).")
        out.append("")
        out += release_table(figures, workloads, releases)
    if floor_workloads:
        out += ["", "## tarvok against the floors", ""]
        out.append(f"Median times from {same}; tarvok / that is how many times the floor's time before it "
                   "tarvok takes (1: as fast as that floor).")
        out.append("")
        out += floor_table(figures, floor_workloads, timed)
    if "small" in workloads and "scale" in workloads:
        out += ["", "## Time per file: small against scale", ""]
        out.append("Median time / number of files; scale / small above 1: each file costs more in the larger "
                   "tree.")
        out.append("")
        out += per_file_table(figures, files, timed)
    if args.sweep:
        one_cpu_rounds = 0
        if has_baseline:
            more = [sweep[w, 1]["runs"] - int(args.runs) for w in args.sweep]
            one_cpu_rounds = more[0]
            if len(set(more)) != 1:
                sys.exit("report.py: the sweeps differ in their further rounds on one CPU")
        time_lines, rss_lines, check_lines = sweep_tables(sweep, args.sweep, counts, has_baseline,
                                                          args.baseline_label)
        out += ["", "## CPU scaling", ""]
        out.append(f"tarvok under `taskset -c` with the first 1 … {counts[-1]} of the CPUs the run may use"
                   + (", and the baseline on the first CPU," if has_baseline else ",")
                   + f" taking turns under `bench/cold.py` without dropping the page cache (one untimed round, "
                   f"then {args.runs} rounds, each run after a fresh folder and a sync, the round's first run "
                   f"moving on by one each round, the others shuffled); the output of every CPU count is checked."
                   + (f" Then tarvok and the baseline on one CPU took turns alone for {one_cpu_rounds} more "
                      f"round{'s' if one_cpu_rounds > 1 else ''} the same way, which their figures here include." if one_cpu_rounds else "")
                   + " Median (min … max):")
        out.append("")
        out += time_lines
        out += ["", "Peak RSS (`/usr/bin/time -v` under the same `taskset -c`):", ""]
        out += rss_lines
        if check_lines:
            out += ["", "Ratios of the medians" + (" (and, beside the one-CPU ratio, the median of the ratios of the two "
                                               "runs of each round, which a drift of the machine's speed between "
                                               "rounds moves less)" if has_baseline else "") + ":", ""]
            out += check_lines
    if args.cold:
        out += ["", "## Cold page cache", ""]
        if dropped:
            out.append(f"{rounds} alternating rounds; the page cache was dropped before every run.")
        else:
            out.append(f"{rounds} alternating rounds; the page cache was **not** dropped (--quick only syncs "
                       f"before each run), so these runs are not cold and their figures mean nothing.")
        out.append("")
        out.append(f"{', '.join(args.cold)} again. Before every run, outside the timing, the tool's output folder "
                   f"is removed and made again and dirty pages are flushed with `sync`"
                   + (", then the page cache is dropped (`echo 3 > /proc/sys/vm/drop_caches`): each run reads "
                      "its archive (`cp -r`: the source tree), the tool's binary and `sh` back from the disk"
                      if dropped else "")
                   + f". A round runs every tool once, the round's first tool moving on by one each round and the "
                   f"others shuffled, so "
                   f"{rounds} runs per tool and no tool always runs first or after the same tool. Each run is the warm command line "
                   f"through `sh -c`, timed by `bench/cold.py` from starting it to its exit (unlike hyperfine, "
                   f"the shell's start-up is not subtracted); no warm-up. Each tool's first cold output is "
                   f"checked against the expected tree. Ratio = the tool's median / tarvok's median.")
        for workload in args.cold:
            out += ["", f"### {workload}, cold: {descriptions[workload]}", ""]
            out += cold_table(cold, workload, cold_timed[workload])
            if "floor-read" in cold_timed[workload]:
                ratio = cold[workload, "tarvok"]["median"] / cold[workload, "floor-read"]["median"]
                out += ["", f"tarvok / read floor, cold: {ratio:.2f} (1: tarvok extracts in the time one plain "
                            f"reader takes to read the archive from the disk)."]
    out += ["", "## Targets" + (" (meaningless at --quick sizes)" if args.mode == "quick" else ""), ""]
    out += target_table(figures, workloads, sweep, args.sweep, counts, has_baseline, files, cold, args.fs, timed,
                        cold_timed)
    if not args.fs:
        # The measurements behind rules in the code, kept beside the report.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "choices.md")) as f:
            out += ["", "## Measurements behind the code's choices", "", f.read().rstrip("\n")]
    out.append("")
    text = "\n".join(out)

    name = f"fs-{args.fs}.md" if args.fs else "results.md"
    with open(os.path.join(args.results, name), "w") as f:
        f.write(text)
    print(text)
    if args.fs:
        when = next((line.split(": ", 1)[1] for line in machine if line.startswith("date: ")), "?")
        with open(os.path.join(args.results, f"fs-{args.fs}.json"), "w") as f:
            json.dump({"when": when, "workloads": fs_summary(figures, workloads, timed)}, f, indent=1)
    put_fs_table(args.results)

    # The chart's columns: every tool timed anywhere, the floors that
    # extract as one, the fastest of them on each workload; NaN where a
    # workload did not time it (gnuplot leaves a gap).
    # The cold workloads follow the warm ones, as "WORKLOAD (cold)".
    rows = [(w, w, figures, timed) for w in workloads] + [(f"{w} (cold)", w, cold, cold_timed) for w in args.cold]
    tools = [t for t in TOOL_ORDER if not is_floor(t) and any(t in row_timed[w] for _, w, _, row_timed in rows)]
    if any(fastest_floor(row_figures, w, row_timed[w]) for _, w, row_figures, row_timed in rows):
        tools.insert(tools.index("floor-read") if "floor-read" in tools else len(tools), "fastest")
    with open(os.path.join(args.data, "chart.dat"), "w") as f:
        f.write("workload " + " ".join(f'"{LABELS[t]}"' for t in tools) + "\n")
        for label, workload, row_figures, row_timed in rows:
            base = row_figures[workload, "tarvok"]["median"]
            cells = []
            for t in tools:
                if t == "fastest":
                    t = fastest_floor(row_figures, workload, row_timed[workload])
                cells.append(f"{row_figures[workload, t]['median'] / base:.4f}" if t in row_timed[workload]
                             else "NaN")
            f.write(f'"{label}" ' + " ".join(cells) + "\n")
    if args.sweep:
        with open(os.path.join(args.data, "scaling.dat"), "w") as f:
            f.write("cpus " + " ".join(f'"{w}"' for w in args.sweep) + "\n")
            for count in counts:
                f.write(f"{count} " + " ".join(f"{sweep[w, count]['median']:.4f}" for w in args.sweep) + "\n")
        if has_baseline:
            with open(os.path.join(args.data, "scaling-baseline.dat"), "w") as f:
                f.write("cpus " + " ".join(f'"{w}, {args.baseline_label} on 1 CPU"' for w in args.sweep) + "\n")
                f.write("1 " + " ".join(f"{sweep[w, 0]['median']:.4f}" for w in args.sweep) + "\n")


if __name__ == "__main__":
    main()
