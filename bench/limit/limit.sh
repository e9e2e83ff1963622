# Sourced by bench/run.sh: scenario 10, the download limit. A fresh install
# from nginx on 127.0.0.1 under `talvenor-action --limit` at each set rate
# and number of requests in flight, of a release that takes about
# BENCH_LIMIT_SECONDS at that rate, and with no limit for reference;
# bench/limit/rate.py takes the rate from the progress events.
#
# Settings (environment):
#   BENCH_LIMIT_RATES="1 5 20"   set rates in MiB/s
#   BENCH_LIMIT_REQUESTS="1 8"   requests in flight
#   BENCH_LIMIT_SECONDS=10       seconds each download should take

LIMIT_RATES=${BENCH_LIMIT_RATES:-1 5 20}
LIMIT_REQUESTS=${BENCH_LIMIT_REQUESTS:-1 8}
LIMIT_SECONDS=${BENCH_LIMIT_SECONDS:-10}

# limit_release MIB: a release of a 1 MiB game executable and one data file,
# MIB in all, published once.
limit_release() {
    local dir=$DATA/limit$1 srv=$SRV/limit$1
    [[ ! -e $srv/stable-linux.signed ]] || return 0
    rm -rf "$dir" "$srv"
    # shellcheck disable=SC2154 # MiB is bench/run.sh's, which sources this file
    gen "$dir/talvenor.x86_64" "$MiB" limit-exe
    gen "$dir/data/limit.pak" $(($1 * MiB - MiB)) "limit$1"
    release "$dir" "$srv" 1.0.0
    rm -rf "$dir"
}

limit_run() { # limit_run SUBJECT RATE_MIB REQUESTS RELEASE_MIB
    local args=() rate
    # The number in flight is an option of talvenor-action, or for older
    # builds an environment setting; both are given.
    [[ $("$ACTION" --help) != *--requests* ]] || args+=(--requests "$3")
    [[ $2 == 0 ]] || args+=(--limit $(($2 * MiB)))
    serve "$SRV/limit$4"
    home "$RUN/home"
    rate=$(TALVENOR_REQUESTS=$3 XDG_DATA_HOME=$RUN/home python3 "$ROOT/bench/limit/rate.py" \
        "$ACTION" "${args[@]}" apply stable)
    record limit "$1" B_s "$rate"
    rm -rf "${RUN:?}/home"
}

limit_scenario() {
    local help requests rate largest=0
    help=$("$ACTION" --help)
    if [[ $help != *--limit* ]]; then
        note "10 download limit: skipped, this talvenor-action has no --limit option yet."
        return 0
    fi
    if [[ $help != *--requests* ]] && ! grep -qa TALVENOR_REQUESTS "$ACTION"; then
        note "10 download limit: this talvenor-action cannot be told how many requests to keep in flight;" \
            "every row ran with its build's number."
    fi
    record limit window seconds "$LIMIT_SECONDS"
    for rate in $LIMIT_RATES; do
        limit_release $((rate * LIMIT_SECONDS))
        ((rate * LIMIT_SECONDS > largest)) && largest=$((rate * LIMIT_SECONDS))
    done
    for _ in $(seq "$RUNS"); do
        for requests in $LIMIT_REQUESTS; do
            say "bench: download limit, $requests requests in flight"
            limit_run "none/$requests" 0 "$requests" "$largest"
            for rate in $LIMIT_RATES; do
                limit_run "$rate/$requests" "$rate" "$requests" $((rate * LIMIT_SECONDS))
            done
        done
    done
}

limit_scenario
