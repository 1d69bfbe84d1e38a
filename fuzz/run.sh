#!/usr/bin/env bash
# Runs a libFuzzer campaign on one target:
#
#   fuzz/run.sh TARGET SECONDS [JOBS]    TARGET: index, paths, image or extract
#
# With JOBS above 1, libFuzzer's fork mode runs that many fuzzing processes.
# Builds the clang fuzz binaries in build/fuzz, copies the committed seed
# corpus into a work corpus (build/fuzz/work/TARGET, kept between runs, so
# fuzz/corpus only changes by hand), and fuzzes for SECONDS. Crash, leak and
# timeout inputs land in build/fuzz/artifacts/TARGET/; the log, with
# libFuzzer's final statistics, in build/fuzz/logs/TARGET.log.
set -euo pipefail

if [ "$#" -lt 2 ] || [ "$#" -gt 3 ]; then
  echo "usage: $0 TARGET SECONDS [JOBS]" >&2
  exit 2
fi
target=$1
seconds=$2
jobs=${3:-1}
case "$target" in
  index | image | extract) max_len=4096 ;;
  paths) max_len=2200 ;;   # past the 1024-byte path buffer
  *) echo "$0: unknown target $target (index, paths, image, extract)" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVOK_FUZZ=ON -DTARVOK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target "fuzz_$target" -j "$(nproc)" >/dev/null

work=$build/work/$target
artifacts=$build/artifacts/$target
mkdir -p "$work" "$artifacts" "$build/logs"
cp -n "$root/fuzz/corpus/$target/"* "$work/" 2>/dev/null || true

extra=()
if [ "$jobs" -gt 1 ]; then extra+=(-fork="$jobs"); fi
if [ "$target" = extract ]; then
  # The tool's messages would drown the log; sanitizer reports still show.
  extra+=(-close_fd_mask=2)
  # Each input is extracted into a fresh folder: a memory file system is faster.
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
log=$build/logs/$target.log
set +e
"$build/fuzz/fuzz_$target" "$work" \
  -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" >"$log" 2>&1
status=$?
set -e
grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)|INFO: fuzzed|Done|stat::|==[0-9]+==ERROR|SUMMARY|.*property violated)' "$log" || true
# Fork mode reports its running totals on lines of their own; the last is the result.
grep -E '^#[0-9]+: cov' "$log" | tail -n 1 || true
exit "$status"
