#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan (LeakSanitizer
# included) in build-fuzz and runs each for SECONDS of CPU time, JOBS at once.
# Each run starts from the committed seeds and the units earlier runs found
# (kept in build-fuzz/corpus); a crash, a leak, a time-out or a failed check
# stops that target, leaves its input beside the corpus as crash-*, leak-* or
# timeout-*, and makes this script fail.
#   run.sh [SECONDS [JOBS]]      defaults: 20 s, the number of processors
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SECONDS_EACH=${1:-20}
JOBS=${2:-$(nproc)}
BUILD=${TALVENOR_FUZZ_BUILD:-$ROOT/build-fuzz}
TARGETS=(version release state manifest bundle unpack usage itch)

# clang 16 lacks the __cpp_concepts value that libstdc++ 12 asks for before it
# offers std::expected, though it implements what <expected> needs.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DTALVENOR_WERROR=ON -DTALVENOR_BENCH=OFF -DTALVENOR_SANITIZE=fuzzer-no-link,address,undefined \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]/%/_fuzz}"

OUT=$BUILD/runs
mkdir -p "$OUT"
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if command -v llvm-symbolizer >/dev/null; then
    ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
    export ASAN_SYMBOLIZER_PATH
fi

fuzz_one() {
    local target=$1 corpus=$BUILD/corpus/$1 log=$OUT/$1.log
    local scratch
    scratch=$(mktemp -d)
    mkdir -p "$corpus"
    local status=0
    local TIMEFORMAT='%U %S'
    { time TMPDIR=$scratch "$BUILD/tests/fuzz/${target}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$BUILD/corpus/$target-" \
        "$corpus" "$ROOT/tests/fuzz/corpus/$target" >"$log" 2>&1; } 2>"$OUT/$target.time" || status=$?
    rm -rf "$scratch"
    local runs cov units cpu
    cpu=$(awk '{printf "%.1f", $1 + $2}' "$OUT/$target.time")
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    units=$(find "$corpus" -type f | wc -l)
    if ((status != 0)); then
        echo "$target: FAILED (status $status), see $log" >&2
        grep -E '^(==[0-9]+==ERROR|SUMMARY|fuzz check failed|artifact_prefix|Test unit written)' "$log" >&2 || true
        return 1
    fi
    printf '%-9s %10s runs %7s s CPU %6s edges %6s units\n' "$target" "$runs" "$cpu" "$cov" "$units"
}
export -f fuzz_one
export BUILD OUT ROOT SECONDS_EACH

echo "fuzzing ${#TARGETS[@]} targets for $SECONDS_EACH s each, $JOBS at once" >&2
printf '%s\n' "${TARGETS[@]}" | xargs -P "$JOBS" -I{} bash -c 'fuzz_one {}'
