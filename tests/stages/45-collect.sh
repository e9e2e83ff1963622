# The statistics collector's cases on PostgreSQL (tests/collect): ctest ran
# them on SQLite; here the same cases run once more against a PostgreSQL
# server of this stage's own, in a temporary directory on a free port of
# 127.0.0.1, stopped when the stage ends.
(
    set -euo pipefail
    source "$ROOT/tests/collect/postgres.sh"
    trap postgres_stop EXIT
    postgres_start
    echo "PostgreSQL on ${POSTGRES_URL#*@}" >&2
    TALVENOR_TEST_POSTGRES=$POSTGRES_URL "$ROOT/build/tests/collect/collect_tests" --gtest_brief=1 \
        '--gtest_filter=*/postgres'
)
