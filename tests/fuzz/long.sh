#!/usr/bin/env bash
# Every fuzz target for an hour of CPU time, as many at once as there are
# processors (or JOBS): long.sh [JOBS]. Not part of ./run test.
set -euo pipefail
exec "$(dirname "$0")/run.sh" 3600 "${1:-$(nproc)}"
