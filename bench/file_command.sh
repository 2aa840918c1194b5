#!/usr/bin/env bash
# The whole one-shot command on a stored case: process start, file read, calculation, printout. Runs it
# RUNS times (default 10) pinned to one core and prints the median wall time and the largest peak
# resident memory. Usage: bench/file_command.sh [build dir] [case file, gzip or plain]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
case_file="${2:-$here/data/case2869pegase-loadflow.xml.gz}"
runs="${RUNS:-10}"
core="${CORE:-2}"
exe="$build/bin/tarvoltnetwork"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
gzip -dcf "$case_file" > "$work/request.xml"

times=()
peak=0
for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -f '%M' -o "$work/rss" taskset -c "$core" "$exe" --file "$work/request.xml" > /dev/null
        rss=$(tail -n 1 "$work/rss")
        [ "$rss" -gt "$peak" ] && peak=$rss
    else
        taskset -c "$core" "$exe" --file "$work/request.xml" > /dev/null
    fi
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}')
min=$(printf '%s\n' "${times[@]}" | sort -n | head -n 1)
printf 'runs %d  median %.1f ms  min %.1f ms  peak RSS %s\n' "$runs" "$(echo "$median / 1000" | bc -l)" \
    "$(echo "$min / 1000" | bc -l)" "$([ "$peak" -gt 0 ] && echo "$((peak / 1024)) MiB" || echo "not measured")"
