#!/usr/bin/env bash
# The whole `--file` short circuit against the load flow of the same network, for one or more builds side by
# side: the requests of bench/shortcircuit_requests.sh, each run RUNS times (default 5) pinned to one core,
# builds and requests interleaved so that a disturbance of the shared machine hits all of them alike. Prints the
# fastest wall time of each, the ratio short circuit / load flow, and the peak resident memory of one more run
# against the request's size.
# Usage: bench/shortcircuit_cost.sh BUILD_DIR...   (e.g. a build of the previous commit, then ./build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/timing.sh"
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR..." >&2; exit 2; }
if [ -z "${SC_COST_PINNED:-}" ]; then
    SC_COST_PINNED=1 exec taskset -c "${CORE:-2}" "$0" "$@"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$here/shortcircuit_requests.sh" "$work" > /dev/null

declare -A best
for _ in $(seq "${RUNS:-5}"); do
    for build in "$@"; do
        for request in pegase-lf pegase-sc meshed-lf meshed-sc; do
            start=$EPOCHREALTIME
            "$build/bin/tarvoltnetwork" --file "$work/$request.xml" > /dev/null
            end=$EPOCHREALTIME
            elapsed_us us "$start" "$end"
            key="$build|$request"
            if [ -z "${best[$key]:-}" ] || [ "$us" -lt "${best[$key]}" ]; then best[$key]=$us; fi
        done
    done
done

printf '%-40s %-7s %9s %9s %7s %12s %10s\n' build network lf_ms sc_ms sc/lf sc_peak_MiB peak/bytes
for build in "$@"; do
    for network in pegase meshed; do
        /usr/bin/time -f '%M' -o "$work/rss" "$build/bin/tarvoltnetwork" --file "$work/$network-sc.xml" > /dev/null
        kib=$(tail -n 1 "$work/rss")
        bytes=$(stat -c %s "$work/$network-sc.xml")
        lf=${best[$build|$network-lf]}
        sc=${best[$build|$network-sc]}
        printf '%-40s %-7s %9.1f %9.1f %7.2f %12.1f %10.1f\n' "$build" "$network" "$(echo "$lf / 1000" | bc -l)" \
            "$(echo "$sc / 1000" | bc -l)" "$(echo "$sc / $lf" | bc -l)" "$(echo "$kib / 1024" | bc -l)" \
            "$(echo "$kib * 1024 / $bytes" | bc -l)"
    done
done
