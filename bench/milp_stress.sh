#!/usr/bin/env bash
# Many small mixed-integer solves side by side: a two-hour dispatch (a genset's commitment, a battery, the grid)
# run RUNS times (default 1200) through the one-shot command, JOBS at a time (default 4). A solve's time must
# follow its model: every run takes some tens of milliseconds, and the script prints the slowest runs, the
# count of runs over LIMIT seconds (default 2) and the total wall time. Every answer must be the first one's.
# CPUS (a taskset list, e.g. 0-7) pins the whole run to those cores.
# Usage: bench/milp_stress.sh [build dir] [request file]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/timing.sh"
build="${1:-$here/../build}"
request="${2:-$here/data/dispatch-two-hours.xml}"
runs="${RUNS:-1200}"
jobs="${JOBS:-4}"
limit="${LIMIT:-2}"
exe="$build/bin/tarvoltnetwork"

if [ -n "${CPUS:-}" ] && [ -z "${MILP_STRESS_PINNED:-}" ]; then
    MILP_STRESS_PINNED=1 exec taskset -c "$CPUS" "$0" "$@"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$exe" --file "$request" > "$work/reference"

# One line per run: its wall time in microseconds, and whether its answer was the reference's.
one_run() {
    local start end us same=same
    start=$EPOCHREALTIME
    "$exe" --file "$request" > "$work/answer.$1"
    end=$EPOCHREALTIME
    cmp -s "$work/reference" "$work/answer.$1" || same=different
    rm -f "$work/answer.$1"
    elapsed_us us "$start" "$end"
    echo "$us $same"
}
export -f one_run elapsed_us
export exe request work

start=$EPOCHREALTIME
seq "$runs" | xargs -P "$jobs" -I{} bash -c 'one_run {}' > "$work/times"
end=$EPOCHREALTIME
elapsed_us total "$start" "$end"

sort -n "$work/times" | awk -v limit="$limit" -v total="$total" -v jobs="$jobs" '
    { t[NR] = $1; if ($1 > limit * 1e6) ++slow; if ($2 != "same") ++differ }
    END {
        printf "runs %d, %d at a time: total %.2f s, median %.1f ms, slowest %.1f / %.1f / %.1f ms\n",
               NR, jobs, total / 1e6, t[int((NR + 1) / 2)] / 1e3, t[NR] / 1e3, t[NR - 1] / 1e3, t[NR - 2] / 1e3
        printf "runs over %g s: %d; answers unlike the first: %d\n", limit, slow, differ
    }'
