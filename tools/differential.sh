#!/usr/bin/env bash
# Extracts random archives (tarvok-mkarchive --random) with the Linux build
# on one CPU, the reference, and again with the Linux build on 7 CPUs and
# the Windows build under Wine on 1, 2 and 7, each into a fresh folder, and
# reports every run whose exit status, messages (CR LF read as LF) or tree
# (each directory and each file with its bytes' checksum) differs from the
# reference. A manual check, about five minutes for 500 archives; needs
# taskset.
#
#   tools/differential.sh [COUNT [FIRST_SEED]]
#
# after `cmake --workflow --preset windows` and
# `cmake --preset release && cmake --build --preset release`. Exits 1 when
# any run differs.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-500}
first=${2:-1}
linux=${TARVOK_LINUX:-$root/build/release/src/tarvok}
windows=${TARVOK_WINDOWS:-$root/build/windows/src/tarvok.exe}
mkarchive=${TARVOK_MKARCHIVE:-$root/build/release/tools/tarvok-mkarchive}
export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wine-prefix} WINEDEBUG=-all
wine=$(command -v wine || command -v wine64) || { echo "no wine" >&2; exit 2; }
for program in "$linux" "$windows" "$mkarchive"; do
  [ -x "$program" ] || [ -f "$program" ] || { echo "missing $program" >&2; exit 2; }
done

# The first N processors this shell may use, as taskset -c takes them.
usable=()
for part in $(taskset -cp $$ | sed 's/.*: //' | tr ',' ' '); do
  if [[ $part == *-* ]]; then
    for ((cpu = ${part%-*}; cpu <= ${part#*-}; cpu++)); do usable+=("$cpu"); done
  else
    usable+=("$part")
  fi
done
first_cpus() { local list=("${usable[@]:0:$1}"); local IFS=,; echo "${list[*]}"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One Wine server for all the runs, ending a minute after the last, with
# no pipe of the caller's held open meanwhile.
wineserver -p60 </dev/null >/dev/null 2>&1

# run NAME CPUS PROGRAM...: extracts $work/in.arc into $work/NAME/out and
# writes the outcome to $work/NAME.txt.
run() {
  local name=$1 cpus=$2
  shift 2
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name/out"
  local status
  (cd "$work/$name/out" && taskset -c "$(first_cpus "$cpus")" "$@" ../../in.arc >/dev/null 2>../err)
  status=$?
  {
    echo "status $status"
    tr -d '\r' <"$work/$name/err"
    (cd "$work/$name/out" && find . -mindepth 1 -type d -printf '%p/\n' && find . -type f -exec md5sum {} +) |
      LC_ALL=C sort
  } >"$work/$name.txt"
}

differences=0
runs=0
relaunched=0
for ((seed = first; seed < first + count; seed++)); do
  "$mkarchive" --random "$seed" "$work/in.arc" || exit 2
  run reference 1 "$linux"
  for mode in "linux 7" "windows 1" "windows 2" "windows 7"; do
    set -- $mode
    if [ "$1" = linux ]; then
      run "$1-$2" "$2" "$linux"
    else
      run "$1-$2" "$2" "$wine" "$windows"
      # Status 1 is Wine's own, when it cannot start the program (about one
      # start in 2,000 here: "failed to map the shared user data"); tarvok
      # never exits with it. Such a run is started once more.
      if [ "$(head -1 "$work/$1-$2.txt")" = "status 1" ]; then
        relaunched=$((relaunched + 1))
        run "$1-$2" "$2" "$wine" "$windows"
      fi
    fi
    runs=$((runs + 1))
    if ! cmp -s "$work/reference.txt" "$work/$1-$2.txt"; then
      differences=$((differences + 1))
      echo "seed $seed, $1 on $2 CPUs differs from linux on 1:"
      diff "$work/reference.txt" "$work/$1-$2.txt" | head -20
    fi
  done
done
echo "$count archives (seeds $first to $((first + count - 1))), $runs runs against the reference, $differences differ;" \
  "$relaunched Windows runs started again after Wine could not start them"
[ "$differences" -eq 0 ]
