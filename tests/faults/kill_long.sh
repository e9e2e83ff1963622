#!/usr/bin/env bash
# The long kill run: 1,000 SIGKILLs of "apply" over rounds of an install and
# an update of a 200 MiB release, each resumed to the end and checked like
# the 50 of ./run test. About 10 minutes on 2 cores.
#   tests/faults/kill_long.sh [KILLS] [SEED]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/tests/faults/prepare.sh"
faults_prepare "$ROOT" "$(nproc)"
python3 "$ROOT/tests/faults/kill.py" "${FAULTS_ARGS[@]}" --work "$FAULTS_DIR/kill-long" \
    --kills "${1:-1000}" --seed "${2:-1011}"
