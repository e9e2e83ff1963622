# Sourced by bench/link/link.sh: the launcher build whose release server is
# talvenor-link-proxy, and the proxy in front of this run's nginx. Sourcing
# it again builds nothing.

if [[ -z ${LINK_ACTION:-} ]]; then
    LINK_WINDOW=${BENCH_LINK_WINDOW:-4194304}
    PROXY=$BUILD/bench/talvenor-link-proxy

    # A second Release build whose server is the proxy; the port stays the
    # same from run to run so that the build is only redone when the
    # sources change.
    LINK_PORT=${BENCH_LINK_PORT:-18531}
    while [[ $LINK_PORT == "$PORT" ]] || ! port_free "$LINK_PORT"; do LINK_PORT=$((LINK_PORT + 1)); done
    LINK_URL=http://127.0.0.1:$LINK_PORT
    LINK_BUILD=$ROOT/build-perf-link
    say "bench: building $LINK_BUILD (Release, server $LINK_URL/updates) and the link proxy"
    cmake -S "$ROOT" -B "$LINK_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVENOR_TESTS=OFF -DTALVENOR_BENCH=OFF \
        -DTALVENOR_SERVER_URL="$LINK_URL/updates" -DTALVENOR_SERVER_KEY="$PUBLIC" > /dev/null
    cmake --build "$LINK_BUILD" -j "$JOBS" --target talvenor-action > /dev/null
    cmake --build "$BUILD" -j "$JOBS" --target talvenor-link-proxy > /dev/null
    LINK_ACTION=$LINK_BUILD/tools/action/talvenor-action
fi

# proxy_start RTT_MS CAP [OPTION...]: a fresh proxy for one measured run, so
# that its counters are that run's alone; its output is $RUN/proxy.out.
proxy_start() {
    : > "$RUN/proxy.out"
    "$PROXY" --listen "$LINK_PORT" --to "$PORT" --delay-ms "$(awk -v r="$1" 'BEGIN { print r / 2 }')" \
        --rate "$2" --window "$LINK_WINDOW" --stats "$RUN/proxy.stats" "${@:3}" > "$RUN/proxy.out" 2> "$RUN/proxy.err" &
    PROXY_PID=$!
    for _ in $(seq 100); do
        grep -q ready "$RUN/proxy.out" && return 0
        sleep 0.05
    done
    say "bench: the link proxy did not start: $(cat "$RUN/proxy.err")"
    exit 1
}

# proxy_stop: ends the proxy and sets PEAK to the most connections it had
# open at once. (Not in a command substitution: a subshell cannot wait for
# the proxy, and would read its counters before it has written them.)
proxy_stop() {
    kill "$PROXY_PID"
    wait "$PROXY_PID" || true
    PROXY_PID=
    # shellcheck disable=SC2034 # read by bench/link/link.sh
    PEAK=$(awk '$1 == "peak" { print $2 }' "$RUN/proxy.stats")
}
