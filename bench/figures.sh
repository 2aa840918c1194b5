#!/usr/bin/env bash
# The speed figures of one request's whole road, pinned to one core: each benchmark runs REPS times
# (default 7) and the fastest repetition is printed, the least disturbed on a shared machine.
# Usage: bench/figures.sh [build dir] [benchmark filter]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
filter="${2:-caseEndToEnd/case:1|caseParseAndBuild/case:1|caseSolve/case:1/method:0|caseNumericSolve/case:1/method:0|caseAnswer/case:1|syntheticEndToEnd}"
taskset -c "${CORE:-2}" "$build/bin/tarvolt_bench" --benchmark_filter="$filter" \
    --benchmark_repetitions="${REPS:-7}" --benchmark_report_aggregates_only=false 2>/dev/null |
    awk '$1 !~ /_(mean|median|stddev|cv)$/ && $3 == "ms" {
             if (!($1 in best) || $2 < best[$1]) best[$1] = $2
             if (!($1 in order)) { order[$1] = ++n; names[n] = $1 }
         }
         END { for (i = 1; i <= n; ++i) printf "%-45s %10.2f ms\n", names[i], best[names[i]] }'
