#!/usr/bin/env bash
# The whole one-shot command on a stored case: process start, file read, calculation, printout. Runs it
# RUNS times (default 10) pinned to one core and prints the median and fastest wall time, then the peak
# resident memory of one more run and its ratio to the request's bytes. The loop itself is pinned once and
# reads the shell's own clock, so no helper process is started inside a timed run.
# Usage: bench/file_command.sh [build dir] [case file, gzip or plain, or synthetic:BUSES]
# (synthetic:10000 is the benchmarks' radial feeder of 10,000 PQ buses, written by tarvolt_synthetic_request)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/timing.sh"
build="${1:-$here/../build}"
case_file="${2:-$here/data/case2869pegase-loadflow.xml.gz}"
runs="${RUNS:-10}"
core="${CORE:-2}"
exe="$build/bin/tarvoltnetwork"

if [ -z "${FILE_COMMAND_PINNED:-}" ]; then
    FILE_COMMAND_PINNED=1 exec taskset -c "$core" "$0" "$@"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if [[ "$case_file" == synthetic:* ]]; then
    "$build/bin/tarvolt_synthetic_request" "${case_file#synthetic:}" > "$work/request.xml"
else
    gzip -dcf "$case_file" > "$work/request.xml"
fi
bytes=$(stat -c %s "$work/request.xml")

# One run first, untimed: the file and the program are then in the page cache as for every later run.
"$exe" --file "$work/request.xml" > /dev/null
times=()
for _ in $(seq "$runs"); do
    start=$EPOCHREALTIME
    "$exe" --file "$work/request.xml" > /dev/null
    end=$EPOCHREALTIME
    elapsed_us us "$start" "$end"
    times+=("$us")
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}')
min=$(printf '%s\n' "${times[@]}" | sort -n | head -n 1)
peak="not measured"
if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%M' -o "$work/rss" "$exe" --file "$work/request.xml" > /dev/null
    kib=$(tail -n 1 "$work/rss")
    peak="$(printf '%.1f MiB, %.2f x the request (%d bytes)' "$(echo "$kib / 1024" | bc -l)" \
        "$(echo "$kib * 1024 / $bytes" | bc -l)" "$bytes")"
fi
printf 'runs %d  median %.1f ms  min %.1f ms  peak RSS %s\n' "$runs" "$(echo "$median / 1000" | bc -l)" \
    "$(echo "$min / 1000" | bc -l)" "$peak"
