#!/usr/bin/env bash
# Where the peak resident memory of a whole `--file` run sits: the run under gdb, with the resident memory and
# its high-water mark printed at each phase entry and each large block taken or given back (bench/memory_phases.py).
# The figures under gdb are those of the plain run within a few hundred KiB (its address layout differs).
# Usage: bench/memory_phases.sh [build dir] REQUEST.xml   (requests: bench/shortcircuit_requests.sh, or the
# synthetic feeder written by tarvolt_synthetic_request)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ $# -ge 2 ]; then build="$1"; shift; else build="$here/../build"; fi
request="${1:?usage: $0 [build dir] REQUEST.xml}"
command -v gdb > /dev/null || { echo "gdb is needed" >&2; exit 2; }
gdb -q -batch -x "$here/memory_phases.py" --args "$build/bin/tarvoltnetwork" --file "$request" 2>&1 |
    grep -E '^(phase|take|give|exit) '
