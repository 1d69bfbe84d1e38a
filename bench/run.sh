#!/usr/bin/env bash
# Extraction benchmark: tarvok against GNU tar, bsdtar and cp -r.
#
#   bench/run.sh [--quick] [--build-dir DIR] [--work-dir DIR] [--results DIR]
#                [--runs N] [--scale-runs N] [--reuse] [--cpus-sweep]
#                [--cold] [--cold-runs N] [--one-cpu-runs N]
#                [--baseline BIN | --baseline-commit REV] [--release REV]...
#                [--flat-runs N]
#                [--fs TYPE] [--workloads LIST]
#
# Generates nine workloads (small files, the same at ten times the count,
# three of small files in other shapes: unsorted, deep and flat, two trees
# grown as real ones are: mixed and binaries, large files and images), each
# as a tarvok archive, a plain source tree and a GNU tar archive of the same
# names in the same order; extracts each with every tool into fresh
# folders on the same file system, the tools taking turns round by round
# under bench/cold.py (with --quick only flat, mixed, binaries and every
# workload with --fs; the others, and re-extract always, timed with
# hyperfine); measures each tool's peak RSS with
# /usr/bin/time -v and checks that every tool produced the same tree;
# prints a table per workload and writes results.md and results.png.
#
# Every archive is laid out as real ones are: each directory's entry comes
# before the files inside it, and every file, large ones and images
# included, is inside a directory that the archive lists. small, scale,
# large and images are packed by tarvok-mkarchive, which lists each
# directory's entries by name, a subdirectory's own entries right after
# it, and GNU tar packs them in that order (tar --sort=name):
#   small     30,000 files of 1-8 KiB in 300 directories
#   scale     300,000 files of 1-8 KiB in 3,000 directories
#   large     a directory big, and 2 files of 768 MiB in it
#   images    a directory img, and 100 raw BGRA images of 1024x1024 in it
#             (the tree and GNU tar's archive hold their BMP files)
# The other shapes are written with their archive by tarvok-mkworkload,
# and GNU tar packs the same names in the same order (tar -T). shuffled
# lists every directory first and then the files in a random order:
#   unsorted  30,000 files of 1-8 KiB, each in a random one of 3,000
#             directories at the top
#   deep      20,000 files of 1-8 KiB in 2,000 directories twelve levels deep
#   flat      100,000 files of 100-2,000 bytes in one directory
# grown grows a tree as real ones grow, from a fixed seed: directories of
# varied depth (each below an earlier one, those with many subdirectories
# more likely to get another), files spread unevenly over them, sizes drawn
# from a real tree's distribution; it lists the tree directory by directory
# in the order they were made, each directory's entry and then its files in
# the order they went into it, not sorted by name:
#   mixed     a software tree: about 70,000 files, 300 of them BGRA images
#             of 16 to 360 pixels a side, in 5,000 directories up to 12
#             levels deep, about 1 GB; sizes: median 1.6 KiB, 90% at most
#             23 KiB, 99% at most 180 KiB, about 50 files of 1 to 4 MiB
#   binaries  a tree of binaries: about 13,000 files in 900 directories,
#             2.9 GB; sizes: median 8 KiB, 90% at most 153 KiB, 360 files
#             of 1 to 120 MiB holding 2.3 GB, 60% of those in one directory
# (The generator prints what it made; the report gives that line as the
# workload's description.)
#
# Every workload but re-extract also times floors, in the same hyperfine
# call (where the tools take turns: the same rounds) as the tools: on 1, 2,
# 4, 8 ... threads below the number of CPUs the run may use and on that
# number (--quick: on 1 and on that number), tarvok-floor extracts the
# workload's own archive with nothing but mkdir, open, the file's bytes and
# close. floor-T makes the directory entries on one thread, in archive
# order, while T threads take the files from one shared counter, in archive
# order (a file once the directories listed before it are made); dirfloor-T,
# on the workloads of several directories (small, scale, unsorted, deep,
# mixed, binaries), has T threads take whole directories instead, so that no
# two threads create files in the same one. A file's bytes are the
# archive's, copied once: with copy_file_range from the archive (a write
# from a mapping of it where the kernel refuses that), its first 16 bytes
# read with pread to tell an image; an image comes out as its BMP, the
# header and the rows bottom-up written with writev from that mapping.
# Nothing is decoded or checked, and the output is the tree the tools must
# produce, checked as theirs is. The report names the fastest floor, and the
# fastest of those taking files.
#
# The large workload also times a read floor in the same hyperfine call:
# tarvok-floor reading the tarvok archive from start to end in 256 KiB reads,
# writing nothing; warm that is what copying the bytes out of memory takes,
# cold what the disk gives one plain reader. Its output folder is checked
# to stay empty.
#
# A tenth workload, re-extract, extracts the small workload over the tree
# the same tool left: each tool's output folder is filled once by an untimed
# run, then every warm-up and timed run extracts over it (tarvok ARCHIVE,
# tar -xf, bsdtar -xf and cp -rT SRC DEST, each over its own previous
# output). Its output is checked before and after the timed runs.
#
# The CPU sweep (--cpus-sweep; --quick always runs it, at its sizes) times
# tarvok on the small, images, large, unsorted, deep, flat, mixed and
# binaries workloads under taskset -c with the first 1, 2, 4 and 8 of the
# CPUs the run may use and with all of them (--quick: one and all), and the
# baseline, if any, on the first CPU, with peak RSS and the output checked
# at every CPU count; it adds a table to results.md and writes scaling.png.
# Its runs take turns under bench/cold.py without dropping the page cache
# (each after a sync, after one untimed round), so that a drift of the
# machine's speed during the sweep weighs on every CPU count and the
# baseline alike. With a baseline, tarvok and the baseline on one CPU then
# take turns for more rounds on their own (--one-cpu-runs), which the report
# adds to the sweep's: a mark of a few per cent needs more than a handful of
# runs on a machine whose speed wanders by more than that.
#
# The cold part (--cold) comes after all of that: the small, unsorted, large
# and images workloads again, every run with a cold page cache. Before each
# run, untimed: the tool's output folder is removed and made again, dirty
# pages are flushed and the page cache dropped (sync; echo 3 >
# /proc/sys/vm/drop_caches), so the archive or source tree, and the tool's
# binary and sh, are read back from the disk. hyperfine runs one command's
# runs back to back, so bench/cold.py drives these: the tools take turns, a
# round running every tool once (the floors too, the baseline if any), the
# first tool of a round moving on by one each round and the others shuffled
# (see cold.py); each run is the same
# command line as the warm one, through sh -c, its wall clock taken around
# the child. Each tool's first cold output is checked. The times go to
# DATA/cold-WORKLOAD.json in hyperfine's shape; results.md gets a section of
# its own and the cold targets, results.png a column per cold workload. A
# full run with --cold drops the cache once at start-up and stops there if
# it cannot (it needs root); --quick --cold only syncs, never drops the
# cache, and runs 2 rounds.
#
#   --quick       tiny workloads and few runs: proves the script works, the
#                 figures mean nothing; results go to the work directory
#   --build-dir   build with tarvok and the tools, used as it is (default
#                 build/release, configured and built with the release preset)
#   --work-dir    where workloads and outputs go (default build/bench-work/full
#                 or build/bench-work/quick); must be on the file system to test
#   --results     where results.md, results.png and scaling.png go (default
#                 bench/ for a full run of every workload; the work directory
#                 for --quick or --workloads; with --fs,
#                 build/bench-work/fs-TYPE-quick-results or -full-results)
#   --runs N      timed runs per tool (default 10, --quick 2), after one warm-up
#   --scale-runs N
#                 timed runs per tool on the scale workload (default 3,
#                 --quick as --runs), after one warm-up
#   --cpus-sweep  also run the CPU sweep (a full run; --quick always does)
#   --cold        also time small, unsorted, large and images with a cold
#                 page cache (a full run must be root, to drop the cache)
#   --cold-runs N cold rounds, so runs per tool (default 6, at least 6 for a
#                 full run; --quick: default 2)
#   --one-cpu-runs N
#                 further rounds of tarvok and the baseline on one CPU after
#                 each workload's sweep (default 25, --quick 1)
#   --flat-runs N rounds on the flat workload, each running every tool
#                 once, the tools taking turns (default 5, --quick as
#                 --runs), after a warm-up round
#   --fs TYPE     (root) run small, unsorted, deep, flat and mixed, warm, the
#                 tools taking turns (--runs rounds, --flat-runs on flat), on
#                 a freshly made file system of TYPE (ext4, xfs, btrfs or
#                 tmpfs) mounted on the work directory (default
#                 build/bench-work/fs-TYPE); ext4, xfs and btrfs on a loop
#                 device over a sparse image file beside it (ext4 made and
#                 mounted without discard), tmpfs of a size to fit. Installs
#                 xfsprogs or btrfs-progs with apt-get when mkfs.xfs or
#                 mkfs.btrfs is missing. Unmounts, detaches the loop device
#                 and removes the image on exit. Writes fs-TYPE.md and
#                 fs-TYPE.json to the results directory and the row of TYPE
#                 in the file-system table of results.md there. Not with
#                 --cold or --cpus-sweep.
#   --workloads LIST
#                 time only these workloads, a list separated by commas or
#                 spaces, in the usual order, and generate only what they
#                 extract (re-extract: small's); the sweep and the cold part
#                 keep theirs among them. The results do not go to bench/
#                 (see --results). For rerunning one workload quickly:
#                 bench/run.sh --workloads mixed --reuse
#   --reuse       keep workloads generated by an earlier run with the same sizes
#   --baseline BIN
#                 also time a second tarvok binary (say one built from an
#                 earlier commit) on every workload, in the same run, and
#                 report tarvok's time against it per workload
#   --baseline-commit REV
#                 build commit REV of this repository (release build, the
#                 tarvok target only) in a git worktree under the work
#                 directory, WORK/baseline-src, and use it as --baseline
#   --release REV build commit REV the same way (WORK/release-src-N) and
#                 time it beside tarvok on every workload, warm, as a tool
#                 of its own; may be given several times, for a table of
#                 tarvok against each of those releases from the same run
#
# A full run with a baseline and the CPU sweep takes an estimated 90
# minutes: about 14 for the scale workload, 8 for the flat one, 14 for
# mixed, 9 for binaries (each checking every output, then 11 rounds of 16
# tools and floors) and 20 for the sweep. It needs about 25 GiB of free
# space: the inputs (each tree with its two archives; binaries 8 GiB, mixed
# 3 GiB) and one extracted tree at a time, each tool's output being removed
# before the next tool runs (re-extract keeps one small tree per tool).
#
# --cold adds, at the default 6 rounds, an estimated 5 to 15 minutes, as
# fast as the disk reads: 50 to 150 s a round. A round, with a baseline, is
# 15 runs of small and of unsorted (the tools and the floors; ~140 MiB of
# archive read back each; cp -r reads its 30,000 files one by one), 11 of
# large (each reads ~1.5 GiB from the disk, and all but the read floor write
# ~1.5 GiB) and 10 of images (~400 MiB read, as much written), each after a
# sync and a cache drop. Only one output tree is on disk at a time.
#
# Needs: hyperfine, GNU tar, bsdtar (libarchive-tools), GNU time, gnuplot,
# python3, taskset (Debian packages hyperfine libarchive-tools time
# gnuplot-nox python3 util-linux);
# --baseline-commit also needs git, cmake and a C++ compiler.
set -euo pipefail

say() { printf '\n== %s\n' "$*"; }

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
quick=0
reuse=0
build_dir=""
work_dir=""
results_dir=""
runs=""
scale_runs=""
sweep=0
cold=0
cold_runs=""
one_cpu_runs=""
flat_runs=""
fs_type=""
selected=""
baseline=""
baseline_rev=""
release_revs=()

while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --reuse) reuse=1 ;;
    --build-dir) build_dir=$2; shift ;;
    --work-dir) work_dir=$2; shift ;;
    --results) results_dir=$2; shift ;;
    --runs) runs=$2; shift ;;
    --scale-runs) scale_runs=$2; shift ;;
    --cpus-sweep) sweep=1 ;;
    --cold) cold=1 ;;
    --cold-runs) cold_runs=$2; shift ;;
    --flat-runs) flat_runs=$2; shift ;;
    --one-cpu-runs) one_cpu_runs=$2; shift ;;
    --fs) fs_type=$2; shift ;;
    --workloads) selected=$2; shift ;;
    --baseline) baseline=$2; shift ;;
    --baseline-commit) baseline_rev=$2; shift ;;
    --release) release_revs+=("$2"); shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/run.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ -n "$baseline" ] && [ -n "$baseline_rev" ]; then
  echo "bench/run.sh: give --baseline or --baseline-commit, not both" >&2
  exit 2
fi

if [ -n "$cold_runs" ]; then
  [ "$cold" = 1 ] || { echo "bench/run.sh: --cold-runs needs --cold" >&2; exit 2; }
  [[ "$cold_runs" =~ ^[0-9]+$ ]] && [ "$cold_runs" -ge 1 ] ||
    { echo "bench/run.sh: --cold-runs takes a number of rounds, not $cold_runs" >&2; exit 2; }
  if [ "$quick" = 0 ] && [ "$cold_runs" -lt 6 ]; then
    echo "bench/run.sh: --cold-runs must be at least 6 for a full run" >&2
    exit 2
  fi
fi

if [ -n "$one_cpu_runs" ]; then
  [[ "$one_cpu_runs" =~ ^[0-9]+$ ]] ||
    { echo "bench/run.sh: --one-cpu-runs takes a number of rounds, not $one_cpu_runs" >&2; exit 2; }
fi

# remove_fs does nothing until a file system is made.
trap 'remove_fs; release_reporting' EXIT
trap 'exit 130' INT TERM
if [ -n "$fs_type" ]; then
  case "$fs_type" in
    ext4 | xfs | btrfs | tmpfs) ;;
    *) echo "bench/run.sh: --fs takes ext4, xfs, btrfs or tmpfs, not $fs_type" >&2; exit 2 ;;
  esac
  [ "$cold" = 0 ] && [ "$sweep" = 0 ] ||
    { echo "bench/run.sh: --fs runs warm only, without --cold or --cpus-sweep" >&2; exit 2; }
  [ "$(id -u)" = 0 ] || { echo "bench/run.sh: --fs needs root, to make and mount a file system" >&2; exit 1; }
fi

# The workloads timed, in the order they run: every one, or with --fs those
# of small files, or those of them that --workloads names.
if [ -n "$fs_type" ]; then
  workloads=(small unsorted deep flat mixed)
else
  workloads=(small scale unsorted deep flat mixed binaries large images re-extract)
fi
if [ -n "$selected" ]; then
  read -r -a wanted <<<"${selected//,/ }"
  [ "${#wanted[@]}" -gt 0 ] || { echo "bench/run.sh: --workloads takes a list of workloads" >&2; exit 2; }
  for workload in "${wanted[@]}"; do
    [[ " ${workloads[*]} " == *" $workload "* ]] ||
      { echo "bench/run.sh: no workload $workload${fs_type:+ with --fs} (there are: ${workloads[*]})" >&2; exit 2; }
  done
  kept=()
  for workload in "${workloads[@]}"; do
    [[ " ${wanted[*]} " == *" $workload "* ]] && kept+=("$workload")
  done
  workloads=("${kept[@]}")
fi
# among WORKLOAD...: the workloads of the run among those given.
among() {
  local workload
  for workload in "$@"; do
    if [[ " ${workloads[*]} " == *" $workload "* ]]; then echo "$workload"; fi
  done
}

if [ "$quick" = 1 ]; then
  mode=quick
  : "${runs:=2}"
  : "${scale_runs:=$runs}"
  : "${flat_runs:=$runs}"
  [ -n "$fs_type" ] || sweep=1
  : "${cold_runs:=2}"
  : "${one_cpu_runs:=1}"
  small_files=300; small_dirs=10
  scale_files=600; scale_dirs=30
  large_count=2; large_bytes=$((8 * 1024 * 1024))
  image_count=4; image_side=64
  unsorted_files=300; unsorted_dirs=30
  deep_files=200; deep_dirs=24
  flat_files=500
  mixed_files=400; mixed_dirs=40; mixed_images=6; mixed_max=$((1024 * 1024))
  binaries_files=200; binaries_dirs=20; binaries_max=$((2 * 1024 * 1024))
else
  mode=full
  : "${runs:=10}"
  : "${scale_runs:=3}"
  : "${flat_runs:=5}"
  : "${cold_runs:=6}"
  : "${one_cpu_runs:=25}"
  small_files=30000; small_dirs=300
  scale_files=300000; scale_dirs=3000
  large_count=2; large_bytes=$((768 * 1024 * 1024))
  image_count=100; image_side=1024
  unsorted_files=30000; unsorted_dirs=3000
  deep_files=20000; deep_dirs=2000
  flat_files=100000
  mixed_files=70000; mixed_dirs=5000; mixed_images=300; mixed_max=$((4 * 1024 * 1024))
  binaries_files=13000; binaries_dirs=900; binaries_max=$((120 * 1024 * 1024))
fi
small_min=1024; small_max=8192
deep_levels=12
flat_min=100; flat_max=2000

: "${work_dir:=$repo/build/bench-work/${fs_type:+fs-$fs_type-}$mode}"
if [ -z "$results_dir" ]; then
  # A file system made for the run goes at its end: quick results, and
  # those of some workloads only, next to it. Only a full run of every
  # workload writes bench/.
  if [ "$quick" = 0 ] && [ -z "$selected" ]; then results_dir=$repo/bench
  elif [ -n "$fs_type" ]; then results_dir=$repo/build/bench-work/fs-$fs_type-$mode-results
  else results_dir=$work_dir; fi
fi

for command in hyperfine tar bsdtar cp python3 gnuplot taskset; do
  command -v "$command" >/dev/null || { echo "bench/run.sh: $command is missing" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "bench/run.sh: /usr/bin/time (Debian package time) is missing" >&2; exit 1; }

# A full cold run drops the page cache before every run: find out now
# whether it can, before building and generating anything.
if [ "$cold" = 1 ] && [ "$quick" = 0 ]; then
  if ! reason=$(python3 "$repo/bench/cold.py" drop 2>&1); then
    echo "bench/run.sh: --cold needs to drop the page cache: ${reason:-cold.py drop failed}" >&2
    exit 1
  fi
fi

# The tool and the generators.
if [ -z "$build_dir" ]; then
  # The release build, brought up to date so the figures are the sources'.
  build_dir=$repo/build/release
  [ -f "$build_dir/CMakeCache.txt" ] || (cd "$repo" && cmake --preset release >/dev/null)
  (cd "$repo" && cmake --build --preset release >/dev/null)
fi
build_dir=$(cd "$build_dir" && pwd)
tarvok=$build_dir/src/tarvok
mkarchive=$build_dir/tools/tarvok-mkarchive
mkworkload=$build_dir/tools/tarvok-mkworkload
floor=$build_dir/tools/tarvok-floor
for binary in "$tarvok" "$mkarchive" "$mkworkload" "$floor"; do
  [ -x "$binary" ] || { echo "bench/run.sh: $binary is missing; build $build_dir first" >&2; exit 1; }
done

# --fs: a fresh file system of that type on the work directory, gone again
# when the script exits, however it exits.
fs_image=""
# On a virtual machine whose kernel hands free memory back to the host
# (page_reporting's parameters), the host takes back what lies free, and
# whatever writes next pays for getting it again: up to 2.5 times as long
# on large, on whichever tool ran after one that freed much and wrote
# little (bench/choices.md, "What a run leaves to the next"). Where the
# run may, it holds the reporting off until it ends, puts the settings
# back, and says so in the report.
reporting=/sys/module/page_reporting/parameters
reporting_held=""
# Kernels name the wait before a free page is handed back differently:
# page_reporting_delay_ms on some, min_free_ms (how long a page must have
# lain free, at most 300000 ms) on others. Whichever there is is raised as
# far as the kernel takes, with the amount that may wait (max_waiting_mib).
hold_reporting() {
  local knob delay waiting value
  for knob in page_reporting_delay_ms min_free_ms; do
    [ -w "$reporting/$knob" ] && break
  done
  [ -w "$reporting/$knob" ] && [ -w "$reporting/max_waiting_mib" ] || return 0
  delay=$(cat "$reporting/$knob") && waiting=$(cat "$reporting/max_waiting_mib") || return 0
  for value in 100000000 300000; do
    echo "$value" 2>/dev/null >"$reporting/$knob" && break
  done
  [ "$(cat "$reporting/$knob")" != "$delay" ] || return 0
  echo 100000000 >"$reporting/max_waiting_mib" || { echo "$delay" >"$reporting/$knob"; return 0; }
  reporting_held="$knob $delay $waiting"
  reporting_wait=$(cat "$reporting/$knob")
}
release_reporting() {
  [ -n "$reporting_held" ] || return 0
  local knob delay waiting
  read -r knob delay waiting <<<"$reporting_held"
  echo "$delay" >"$reporting/$knob" || true
  echo "$waiting" >"$reporting/max_waiting_mib" || true
  reporting_held=""
}

fs_loop=""
fs_mounted=0
remove_fs() {
  if [ "$fs_mounted" = 1 ]; then
    umount "$work_dir" 2>/dev/null || { sync; sleep 1; umount "$work_dir"; } || umount -l "$work_dir" || true
  fi
  if [ -n "$fs_loop" ]; then losetup -d "$fs_loop" || true; fi
  if [ -n "$fs_image" ]; then rm -f "$fs_image"; fi
}
# remove_fs does nothing until a file system is made.
trap 'remove_fs; release_reporting' EXIT
trap 'exit 130' INT TERM
if [ -n "$fs_type" ]; then
  case "$fs_type" in
    xfs) make_fs=mkfs.xfs; fs_package=xfsprogs ;;
    btrfs) make_fs=mkfs.btrfs; fs_package=btrfs-progs ;;
    ext4) make_fs=mkfs.ext4; fs_package=e2fsprogs ;;
    tmpfs) make_fs=""; fs_package="" ;;
  esac
  if [ -n "$make_fs" ] && ! command -v "$make_fs" >/dev/null; then
    say "installing $fs_package for $make_fs"
    apt-get install -y "$fs_package" >/dev/null || { apt-get update >/dev/null && apt-get install -y "$fs_package" >/dev/null; }
  fi
  # Room for every input and one tool's output at a time (the image is
  # sparse: only what is written takes space on the disk under it).
  if [ "$quick" = 1 ]; then fs_size=1G; tmpfs_size=256M; else fs_size=16G; tmpfs_size=8G; fi
  mkdir -p "$work_dir"
  work_dir=$(cd "$work_dir" && pwd)
  mountpoint -q "$work_dir" && { echo "bench/run.sh: $work_dir is a mount point already" >&2; exit 1; }
  if [ "$fs_type" = tmpfs ]; then
    mount -t tmpfs -o "size=$tmpfs_size" tarvok-bench "$work_dir"
  else
    fs_image=$work_dir.img
    rm -f "$fs_image"
    truncate -s "$fs_size" "$fs_image"
    fs_loop=$(losetup --find --show "$fs_image")
    case "$fs_type" in
      ext4) mkfs.ext4 -q -F -E nodiscard "$fs_loop" ;;
      xfs) mkfs.xfs -q -f -K "$fs_loop" ;;
      btrfs) mkfs.btrfs -q -f -K "$fs_loop" >/dev/null ;;
    esac
    if [ "$fs_type" = ext4 ]; then
      mount -t ext4 -o nodiscard "$fs_loop" "$work_dir"
    else
      mount -t "$fs_type" "$fs_loop" "$work_dir"
    fi
  fi
  fs_mounted=1
  say "$fs_type made and mounted on $work_dir"
fi
hold_reporting
[ -z "$reporting_held" ] || say "free memory handed back to the host: held off until the run ends"

mkdir -p "$work_dir" "$results_dir"
work_dir=$(cd "$work_dir" && pwd)
results_dir=$(cd "$results_dir" && pwd)
data_dir=$work_dir/data
mkdir -p "$data_dir"
# No cold figures of an earlier run: the report reads those of this one only.
rm -f "$data_dir"/cold-*.json


# build_commit REV DIR: builds commit REV of this repository (release build,
# the tarvok target only) in a git worktree at DIR, so that the checked-out
# tree and the release build stay as they are; sets built_commit and
# built_binary.
build_commit() {
  local rev=$1 src=$2
  built_commit=$(git -C "$repo" rev-parse --verify --quiet "$rev^{commit}") ||
    { echo "bench/run.sh: $rev is not a commit of $repo" >&2; exit 1; }
  say "building $rev ($built_commit) in $src"
  git -C "$repo" worktree prune
  if [ -e "$src/.git" ]; then
    git -C "$src" checkout --quiet --force --detach "$built_commit"
  else
    rm -rf "$src"
    git -C "$repo" worktree add --quiet --detach "$src" "$built_commit"
  fi
  cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$src/build" --target tarvok -j "$(nproc)" >/dev/null
  built_binary=$src/build/src/tarvok
  [ -x "$built_binary" ] || built_binary=$(find "$src/build" -type f -name tarvok -perm -u+x | head -1)
  [ -n "$built_binary" ] || { echo "bench/run.sh: building $rev gave no tarvok binary" >&2; exit 1; }
}

# The baseline tarvok, timed beside the tool under test when asked for.
baseline_label=""
baseline_note=""
if [ -n "$baseline_rev" ]; then
  build_commit "$baseline_rev" "$work_dir/baseline-src"
  baseline=$built_binary
  baseline_label="baseline $(git -C "$repo" describe --always "$built_commit")"
  baseline_note="commit $built_commit, built in $work_dir/baseline-src/build"
elif [ -n "$baseline" ]; then
  baseline_label="baseline $baseline"
  baseline_note=$baseline
fi
if [ -n "$baseline" ]; then
  [ -f "$baseline" ] && [ -x "$baseline" ] ||
    { echo "bench/run.sh: baseline $baseline is not an executable file" >&2; exit 1; }
  baseline=$(cd "$(dirname "$baseline")" && pwd)/$(basename "$baseline")
fi

# Earlier releases (--release REV, any number): each built like the baseline
# and timed beside tarvok on every workload, in the same hyperfine call or
# the same rounds, as the tools release-1, release-2 ... Unlike the
# baseline they take no part in the CPU sweep or the cold runs.
release_bins=()
release_labels=()
for index in "${!release_revs[@]}"; do
  build_commit "${release_revs[$index]}" "$work_dir/release-src-$((index + 1))"
  release_bins+=("$built_binary")
  release_labels+=("$(git -C "$repo" rev-parse --short "$built_commit")")
done

# generate NAME STAMP COMMAND...: runs COMMAND to fill $work_dir/NAME unless
# --reuse is given and the stamp matches the earlier run's.
generate() {
  local name=$1 stamp=$2
  shift 2
  local dir=$work_dir/$name
  if [ "$reuse" = 1 ] && [ -f "$dir/stamp" ] && [ "$(cat "$dir/stamp")" = "$stamp" ]; then
    echo "reusing $dir"
    return
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  "$@"
  echo "$stamp" >"$dir/stamp"
}

# Each workload directory holds:
#   tree/     the tree every tool must produce (what cp -r copies)
#   input/    for images only: the raw BGRA images tarvok-mkarchive packs
#             (other workloads pack tree/ itself)
#   w.arc     the tarvok archive (of input/ or tree/)
#   w.tar     the GNU tar archive of tree/, its names in w.arc's order
#   order     where tarvok-mkworkload wrote w.arc: tree/'s names in that
#             order, which GNU tar packs (tar -T)
#   summary   for mixed and binaries: what the generator made (counts,
#             depth, sizes)
# Every archive lists each directory before the files inside it, and every
# file is inside a directory that the archive lists.
pack() {
  local dir=$1 input=$2
  "$mkarchive" "$input" "$dir/w.arc" >/dev/null
  # In tarvok-mkarchive's order: each directory's entries by name, a
  # directory's own entries right after it.
  tar -cf "$dir/w.tar" --sort=name -C "$dir/tree" .
}
make_small() {
  "$mkworkload" tree "$1/tree" "$small_files" "$small_dirs" "$small_min" "$small_max"
  pack "$1" "$1/tree"
}
make_scale() {
  "$mkworkload" tree "$1/tree" "$scale_files" "$scale_dirs" "$small_min" "$small_max"
  pack "$1" "$1/tree"
}
make_large() {
  "$mkworkload" big "$1/tree/big" "$large_count" "$large_bytes"
  pack "$1" "$1/tree"
}
make_images() {
  "$mkworkload" images "$1/input/img" "$1/tree/img" "$image_count" "$image_side" "$image_side"
  pack "$1" "$1/input"
}
# make_shuffled DIR FILES DIRS LEVELS MIN MAX: the tree and its archive in
# a random order of files, and a GNU tar archive in the same order.
make_shuffled() {
  "$mkworkload" shuffled "$1/tree" "$1/w.arc" "$1/order" "${@:2}"
  tar -cf "$1/w.tar" -C "$1/tree" --no-recursion -T "$1/order"
}
make_unsorted() { make_shuffled "$1" "$unsorted_files" "$unsorted_dirs" 1 "$small_min" "$small_max"; }
make_deep() { make_shuffled "$1" "$deep_files" "$deep_dirs" "$deep_levels" "$small_min" "$small_max"; }
make_flat() { make_shuffled "$1" "$flat_files" 1 1 "$flat_min" "$flat_max"; }
# make_grown DIR PROFILE FILES DIRS IMAGES MAX: a tree grown as real ones
# are, listed directory by directory, and a GNU tar archive in that order.
make_grown() {
  "$mkworkload" grown "$2" "$1/tree" "$1/w.arc" "$1/order" "${@:3}" >"$1/summary"
  tar -cf "$1/w.tar" -C "$1/tree" --no-recursion -T "$1/order"
}
make_mixed() { make_grown "$1" mixed "$mixed_files" "$mixed_dirs" "$mixed_images" "$mixed_max"; }
make_binaries() { make_grown "$1" binaries "$binaries_files" "$binaries_dirs" 0 "$binaries_max"; }

# What each workload is made of, for generate's stamp.
stamp_of() {
  case "$1" in
    small) echo "$small_files $small_dirs $small_min $small_max" ;;
    scale) echo "$scale_files $scale_dirs $small_min $small_max" ;;
    large) echo "big/ $large_count $large_bytes" ;;
    images) echo "img/ $image_count $image_side" ;;
    unsorted) echo "$unsorted_files $unsorted_dirs 1 $small_min $small_max" ;;
    deep) echo "$deep_files $deep_dirs $deep_levels $small_min $small_max" ;;
    flat) echo "$flat_files 1 1 $flat_min $flat_max" ;;
    mixed) echo "grown mixed $mixed_files $mixed_dirs $mixed_images $mixed_max" ;;
    binaries) echo "grown binaries $binaries_files $binaries_dirs 0 $binaries_max" ;;
  esac
}

# What the workloads timed extract (re-extract: small's archives and tree).
generated=()
for workload in "${workloads[@]}"; do
  [ "$workload" = re-extract ] && workload=small
  [[ " ${generated[*]} " == *" $workload "* ]] || generated+=("$workload")
done
say "generating workloads in $work_dir"
for workload in "${generated[@]}"; do
  generate "$workload" "$(stamp_of "$workload")" "make_$workload" "$work_dir/$workload"
done
# Write the generated files back now rather than during the timed runs, and
# drop them from the page cache: each tool's first (untimed) run reads its
# input back, so every input is cached the way reading caches it, not the
# way the generators' writes left it (which changes copy speeds).
if [ "$quick" = 0 ]; then
  sync
  python3 - "${generated[@]/#/$work_dir/}" <<'EOF_PY'
import os, sys
for top in sys.argv[1:]:
    for root, _, files in os.walk(top):
        for name in files:
            fd = os.open(os.path.join(root, name), os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)
EOF_PY
fi

# The floors, tarvok-floor on the workload's own archive, on T = 1, 2, 4 ...
# threads below the number of CPUs this run may use and on that number
# (--quick: 1 and that number): floor-T (and floor on all the CPUs) taking
# files from a shared counter, dirfloor-T (and dirfloor) whole directories.
floor_threads=$(nproc)
floors=()
dirfloors=()
for count in 1 2 4 8 16 32 64 128; do
  [ "$count" -lt "$floor_threads" ] || break
  floors+=("floor-$count")
  dirfloors+=("dirfloor-$count")
  [ "$quick" = 0 ] || break
done
floors+=(floor)
dirfloors+=(dirfloor)

tools=(tarvok)
[ -n "$baseline" ] && tools+=(baseline)
for index in "${!release_bins[@]}"; do tools+=("release-$((index + 1))"); done
tools+=(gnutar bsdtar cp)
q() { printf '%q' "$1"; }

# The tools timed on workload $1: every tool; the floors on every workload
# but re-extract (whose output folder is not empty), those taking whole
# directories where there are several directories to take; on large the
# read floor.
tools_of() {
  case "$1" in
    small | scale | unsorted | deep | mixed | binaries) echo "${tools[*]} ${floors[*]} ${dirfloors[*]}" ;;
    flat | images) echo "${tools[*]} ${floors[*]}" ;;
    large) echo "${tools[*]} ${floors[*]} floor-read" ;;
    *) echo "${tools[*]}" ;;
  esac
}

# floor_count TOOL: the threads of floor TOOL.
floor_count() {
  case "$1" in
    floor | dirfloor) echo "$floor_threads" ;;
    *) echo "${1##*-}" ;;
  esac
}

# The workload whose inputs workload $1 extracts: re-extract uses the small
# workload's archives and tree.
inputs_of() {
  case "$1" in
    re-extract) echo small ;;
    *) echo "$1" ;;
  esac
}

# run_tool WORKLOAD TOOL OUT [PREFIX...]: extracts WORKLOAD with TOOL into
# the existing folder OUT, the tool itself run under PREFIX (for instance
# /usr/bin/time -v -o FILE) rather than a shell around it.
run_tool() {
  local workload=$1 tool=$2 out=$3
  shift 3
  local dir
  dir=$work_dir/$(inputs_of "$workload")
  case "$tool" in
    tarvok) (cd "$out" && "$@" "$tarvok" "$dir/w.arc") ;;
    baseline) (cd "$out" && "$@" "$baseline" "$dir/w.arc") ;;
    release-*) (cd "$out" && "$@" "${release_bins[$((${tool#release-} - 1))]}" "$dir/w.arc") ;;
    floor-read) (cd "$out" && "$@" "$floor" read "$dir/w.arc") ;;
    floor | floor-*) (cd "$out" && "$@" "$floor" files "$(floor_count "$tool")" "$dir/w.arc") ;;
    dirfloor | dirfloor-*) (cd "$out" && "$@" "$floor" directories "$(floor_count "$tool")" "$dir/w.arc") ;;
    gnutar) "$@" tar -xf "$dir/w.tar" -C "$out" ;;
    bsdtar) "$@" bsdtar -xf "$dir/w.tar" -C "$out" ;;
    cp)
      if [ "$workload" = re-extract ]; then
        "$@" cp -rT "$dir/tree" "$out"
      else
        "$@" cp -r "$dir/tree/." "$out"
      fi
      ;;
  esac
}

# The same extraction as a shell command line, for hyperfine.
extract_command() {
  local workload=$1 tool=$2 out=$3
  local dir
  dir=$work_dir/$(inputs_of "$workload")
  case "$tool" in
    tarvok) echo "cd $(q "$out") && $(q "$tarvok") $(q "$dir/w.arc")" ;;
    baseline) echo "cd $(q "$out") && $(q "$baseline") $(q "$dir/w.arc")" ;;
    release-*) echo "cd $(q "$out") && $(q "${release_bins[$((${tool#release-} - 1))]}") $(q "$dir/w.arc")" ;;
    floor-read) echo "cd $(q "$out") && $(q "$floor") read $(q "$dir/w.arc")" ;;
    floor | floor-*) echo "cd $(q "$out") && $(q "$floor") files $(floor_count "$tool") $(q "$dir/w.arc")" ;;
    dirfloor | dirfloor-*) echo "cd $(q "$out") && $(q "$floor") directories $(floor_count "$tool") $(q "$dir/w.arc")" ;;
    gnutar) echo "tar -xf $(q "$dir/w.tar") -C $(q "$out")" ;;
    bsdtar) echo "bsdtar -xf $(q "$dir/w.tar") -C $(q "$out")" ;;
    cp)
      if [ "$workload" = re-extract ]; then
        echo "cp -rT $(q "$dir/tree") $(q "$out")"
      else
        echo "cp -r $(q "$dir/tree")/. $(q "$out")"
      fi
      ;;
  esac
}

# What runs before every timed run (empty: nothing). A fresh-folder workload
# removes every tool's output folder (so one tree at a time takes space)
# and makes the tool's own again; re-extract keeps it. A full run also
# flushes dirty pages, so no run pays for the previous one's writeback.
prepare_command() {
  local workload=$1 out=$2 command=""
  [ "$workload" = re-extract ] || command="rm -rf $(q "$(dirname "$out")")/out-* && mkdir $(q "$out")"
  if [ "$quick" = 0 ]; then command="${command:+$command && }sync"; fi
  echo "$command"
}

# check WORKLOAD TOOL OUT: fails the run unless OUT holds exactly the
# workload's expected tree (for the read floor: nothing at all). The floors
# write the archive's own bytes, so their trees are checked as the tools'.
check() {
  local tree
  tree=$work_dir/$(inputs_of "$1")/tree
  if [ "$2" = floor-read ]; then
    if [ -n "$(ls -A "$3")" ]; then
      echo "bench/run.sh: the read floor wrote into $3 ($1)" >&2
      exit 1
    fi
  elif ! diff -r "$tree" "$3" >/dev/null; then
    echo "bench/run.sh: $2 did not reproduce $tree in $3 ($1)" >&2
    exit 1
  fi
}

for workload in "${workloads[@]}"; do
  outs=$work_dir/$workload
  mkdir -p "$outs"
  read -r -a workload_tools <<<"$(tools_of "$workload")"
  workload_runs=$runs
  [ "$workload" = scale ] && workload_runs=$scale_runs
  [ "$workload" = flat ] && workload_runs=$flat_runs
  say "$workload: checking output and peak RSS"
  for tool in "${workload_tools[@]}"; do
    out=$outs/out-$tool
    rm -rf "$out"
    mkdir "$out"
    if [ "$workload" = re-extract ]; then
      # The tree the timed runs extract over: the tool's own output.
      run_tool "$workload" "$tool" "$out"
    fi
    run_tool "$workload" "$tool" "$out" /usr/bin/time -v -o "$data_dir/$workload-$tool.time"
    check "$workload" "$tool" "$out"
    [ "$workload" = re-extract ] || rm -rf "$out"
  done

  # A drift of the machine's speed over one tool's runs back to back would
  # fall on that tool and not on another: minutes for the long runs of
  # flat, mixed and binaries, and for the short ones a few percent, as much
  # as the differences a full run compares tarvok's releases by. So in a
  # full run, and always for the long workloads, the tools take turns,
  # round by round under bench/cold.py, without dropping the page cache. So
  # do all the workloads on a file system made for the run: what it still
  # does in the background after the workloads were written to it (btrfs
  # discards deleted extents asynchronously, for one) would otherwise fall
  # on whichever tool hyperfine happens to time first. Only re-extract,
  # which extracts over the tool's own output, is timed by hyperfine.
  if [ "$workload" != re-extract ] && { [ "$quick" = 0 ] || [ "$workload" = flat ] || [ "$workload" = mixed ] ||
    [ "$workload" = binaries ] || [ -n "$fs_type" ]; }; then
    say "$workload: timing ($workload_runs alternating rounds after a warm-up round)"
    args=()
    for tool in "${workload_tools[@]}"; do
      args+=(--tool "$tool" "$outs/out-$tool" "$(extract_command "$workload" "$tool" "$outs/out-$tool")")
    done
    python3 "$repo/bench/cold.py" run --workload "$workload" --rounds "$workload_runs" --warmup \
      --json "$data_dir/$workload.json" --no-drop "${args[@]}"
    continue
  fi
  say "$workload: timing ($workload_runs runs after a warm-up)"
  args=()
  for tool in "${workload_tools[@]}"; do
    out=$outs/out-$tool
    mkdir -p "$out"
    prepare=$(prepare_command "$workload" "$out")
    # hyperfine takes one --prepare per command or none at all; only quick
    # re-extract has nothing to prepare, and then for every tool.
    [ -z "$prepare" ] || args+=(--prepare "$prepare")
    args+=(-n "$tool" "$(extract_command "$workload" "$tool" "$out")")
  done
  style=full
  [ "$quick" = 1 ] && style=basic
  hyperfine --style "$style" --warmup 1 --runs "$workload_runs" --export-json "$data_dir/$workload.json" "${args[@]}"
  for tool in "${workload_tools[@]}"; do
    # Extracting over its own output left each tool's tree as it should be.
    [ "$workload" = re-extract ] && check "$workload" "$tool" "$outs/out-$tool"
    rm -rf "$outs/out-$tool"
  done
done

# The CPU sweep: tarvok under taskset -c with the first 1, 2, 4 and 8 of the
# CPUs this run may use and with all of them (--quick: one and all), the
# baseline on the first CPU. Hyperfine names the runs tarvok-N and
# baseline-1 (N the CPU count); their peak RSS goes to
# sweep-WORKLOAD-NAME.time.
read -r -a run_cpus <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
sweep_counts=()
sweep_workloads=()
if [ "$sweep" = 1 ]; then
  mapfile -t sweep_workloads < <(among small images large unsorted deep flat mixed binaries)
fi
if [ "${#sweep_workloads[@]}" -gt 0 ]; then
  if [ "$quick" = 1 ]; then candidates=(1); else candidates=(1 2 4 8); fi
  for count in "${candidates[@]}"; do
    [ "$count" -lt "${#run_cpus[@]}" ] && sweep_counts+=("$count")
  done
  sweep_counts+=("${#run_cpus[@]}")
fi
# cpu_list N: the first N CPUs of the run, as taskset -c takes them.
cpu_list() {
  local IFS=,
  echo "${run_cpus[*]:0:$1}"
}
for workload in "${sweep_workloads[@]}"; do
  outs=$work_dir/sweep-$workload
  mkdir -p "$outs"
  runners=()
  [ -n "$baseline" ] && runners+=(baseline-1)
  for count in "${sweep_counts[@]}"; do runners+=("tarvok-$count"); done
  say "CPU sweep, $workload: checking output and peak RSS"
  for runner in "${runners[@]}"; do
    out=$outs/out-$runner
    rm -rf "$out"
    mkdir "$out"
    run_tool "$workload" "${runner%-*}" "$out" taskset -c "$(cpu_list "${runner##*-}")" \
      /usr/bin/time -v -o "$data_dir/sweep-$workload-$runner.time"
    check "$workload" "$runner" "$out"
    rm -rf "$out"
  done
  say "CPU sweep, $workload: timing ($runs alternating rounds after a warm-up round)"
  args=()
  for runner in "${runners[@]}"; do
    out=$outs/out-$runner
    command=$(extract_command "$workload" "${runner%-*}" "$out")
    # taskset in front of the binary, after the cd.
    command="${command%%&& *}&& taskset -c $(cpu_list "${runner##*-}") ${command#*&& }"
    args+=(--tool "$runner" "$out" "$command")
  done
  python3 "$repo/bench/cold.py" run --workload "$workload" --rounds "$runs" --warmup \
    --json "$data_dir/sweep-$workload.json" --no-drop "${args[@]}"
  # The first two commands are baseline-1 and tarvok-1.
  if [ -n "$baseline" ] && [ "$one_cpu_runs" -gt 0 ]; then
    say "CPU sweep, $workload: $one_cpu_runs more alternating rounds of the baseline and tarvok on one CPU"
    python3 "$repo/bench/cold.py" run --workload "$workload" --rounds "$one_cpu_runs" \
      --json "$data_dir/sweep-$workload-one.json" --no-drop "${args[@]:0:8}"
  else
    rm -f "$data_dir/sweep-$workload-one.json"
  fi
  rm -rf "$outs"
done

# The cold part: small, unsorted, large and images again, every run after a
# sync and a dropped page cache (--quick: the sync only), the tools taking
# turns round by round under bench/cold.py. The driver checks each tool's
# first output with check, run in a bash of its own: check and what it uses
# are exported for it.
cold_workloads=()
if [ "$cold" = 1 ]; then
  mapfile -t cold_workloads < <(among small unsorted large images)
  export work_dir
  export -f check inputs_of
fi
cold_drop=()
cold_how="dropping the page cache before every run"
if [ "$quick" = 1 ]; then
  cold_drop=(--no-drop)
  cold_how="syncing before every run, without dropping the page cache (--quick)"
fi
for workload in "${cold_workloads[@]}"; do
  outs=$work_dir/$workload
  read -r -a workload_tools <<<"$(tools_of "$workload")"
  say "$workload, cold: $cold_runs alternating rounds, $cold_how"
  args=()
  for tool in "${workload_tools[@]}"; do
    out=$outs/cold-out-$tool
    args+=(--tool "$tool" "$out" "$(extract_command "$workload" "$tool" "$out")")
  done
  python3 "$repo/bench/cold.py" run --workload "$workload" --rounds "$cold_runs" \
    --json "$data_dir/cold-$workload.json" --check ${cold_drop[0]:+"${cold_drop[@]}"} "${args[@]}"
done

# The machine, for the report.
{
  echo "cpu: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc --all) cores, this run may use $(nproc) (CPUs $(cpu_list "${#run_cpus[@]}"))"
  echo "memory: $(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "kernel: $(uname -sr)"
  if [ -n "$reporting_held" ]; then
    echo "free memory handed back to the host: held off during the run (page_reporting's wait raised to $reporting_wait ms and its threshold raised, put back at its end)"
  elif [ -d "$reporting" ]; then
    echo "free memory handed back to the host: on during the run (page_reporting's settings could not be changed)"
  fi
  echo "date: $(date -u +%Y-%m-%d)"
  echo "os: $(. /etc/os-release 2>/dev/null && echo "$PRETTY_NAME")"
  echo "file system: $(df -PT "$work_dir" | awk 'NR == 2 { print $2 " on " $1 }')"
  echo "tools: tarvok $(git -C "$repo" describe --always --dirty 2>/dev/null || echo '?'), $(tar --version | head -1), $(bsdtar --version | cut -d' ' -f1-4), $(cp --version | head -1), $(hyperfine --version)"
  [ -z "$baseline" ] || echo "baseline: $baseline_note"
  for index in "${!release_bins[@]}"; do echo "release ${release_labels[$index]}: built in $(dirname "$(dirname "${release_bins[$index]}")")"; done
} >"$data_dir/machine.txt"

declare -A described=(
  [small]="$small_files files of $small_min-$small_max bytes in $small_dirs directories"
  [scale]="$scale_files files of $small_min-$small_max bytes in $scale_dirs directories"
  [unsorted]="$unsorted_files files of $small_min-$small_max bytes, each in a random one of $unsorted_dirs directories, listed in a random order"
  [deep]="$deep_files files of $small_min-$small_max bytes in $deep_dirs directories $deep_levels levels deep, listed in a random order"
  [flat]="$flat_files files of $flat_min-$flat_max bytes in one directory, listed in a random order"
  [large]="a directory, big, and $large_count files of $((large_bytes / 1048576)) MiB in it"
  [images]="a directory, img, and $image_count BGRA images of ${image_side}x${image_side} in it (peers extract the BMP files)"
  [mixed]="a software tree's sizes, listed directory by directory in the order they were made (peers extract the BMP files)"
  [binaries]="a tree of binaries' sizes, listed directory by directory in the order they were made"
  [re-extract]="the small workload extracted over each tool's own previous output (cp -rT over its own copy)"
)
descriptions=()
for workload in "${workloads[@]}"; do
  description=${described[$workload]}
  # What the generator made of a grown tree, in its own words.
  [ -f "$work_dir/$workload/summary" ] && description="$(cat "$work_dir/$workload/summary"); $description"
  descriptions+=("$workload: $description")
done
python3 "$repo/bench/report.py" --mode "$mode" --runs "$runs" --scale-runs "$scale_runs" --flat-runs "$flat_runs" \
  --data "$data_dir" --results "$results_dir" ${baseline:+--baseline-label "$baseline_label"} \
  ${release_labels[0]:+--releases "${release_labels[@]}"} \
  --floor-threads "$floor_threads" ${fs_type:+--fs "$fs_type"} \
  --files small="$small_files" scale="$scale_files" \
  ${sweep_counts[0]:+--sweep "${sweep_workloads[@]}" --sweep-cpus "${sweep_counts[@]}"} \
  ${cold_workloads[0]:+--cold "${cold_workloads[@]}"} \
  --workloads "${descriptions[@]}"
if [ -n "$fs_type" ]; then
  echo
  echo "wrote $results_dir/fs-$fs_type.md, $results_dir/fs-$fs_type.json and the $fs_type row of $results_dir/results.md"
  exit 0
fi
columns=$(head -1 "$data_dir/chart.dat" | grep -o '"[^"]*"' | wc -l)
# One row per workload, warm, then cold if timed.
rows=$(($(wc -l <"$data_dir/chart.dat") - 1))
gnuplot -e "datafile='$data_dir/chart.dat'; outfile='$results_dir/results.png'; tools=$columns; workloads=$rows" \
  "$repo/bench/chart.gp"
wrote="$results_dir/results.md and $results_dir/results.png"
if [ "${#sweep_workloads[@]}" -gt 0 ]; then
  basefile=""
  [ -z "$baseline" ] || basefile=$data_dir/scaling-baseline.dat
  gnuplot -e "datafile='$data_dir/scaling.dat'; basefile='$basefile'; outfile='$results_dir/scaling.png'; workloads=${#sweep_workloads[@]}; cpus='${sweep_counts[*]}'" \
    "$repo/bench/scaling.gp"
  wrote="$results_dir/results.md, $results_dir/results.png and $results_dir/scaling.png"
fi
echo
echo "wrote $wrote"
