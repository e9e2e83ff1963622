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
    # BENCH_LINK_REQUESTS and BENCH_LINK_CONNECTIONS try other build settings
    # of requests in flight and connections; unset, the project's defaults.
    SHAPE=()
    if [[ -n ${BENCH_LINK_REQUESTS:-} ]]; then
        SHAPE+=(-DTALVENOR_REQUESTS_IN_FLIGHT="$BENCH_LINK_REQUESTS")
    else
        SHAPE+=(-UTALVENOR_REQUESTS_IN_FLIGHT)
    fi
    if [[ -n ${BENCH_LINK_CONNECTIONS:-} ]]; then
        SHAPE+=(-DTALVENOR_CONNECTIONS="$BENCH_LINK_CONNECTIONS")
    else
        SHAPE+=(-UTALVENOR_CONNECTIONS)
    fi
    LINK_BUILD=$ROOT/build-perf-link
    say "bench: building $LINK_BUILD (Release, server $LINK_URL/updates) and the link proxy"
    cmake -S "$ROOT" -B "$LINK_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVENOR_TESTS=OFF -DTALVENOR_BENCH=OFF \
        -DTALVENOR_SERVER_URL="$LINK_URL/updates" -DTALVENOR_SERVER_KEY="$PUBLIC" "${SHAPE[@]}" > /dev/null
    cmake --build "$LINK_BUILD" -j "$JOBS" --target talvenor-action > /dev/null
    cmake --build "$BUILD" -j "$JOBS" --target talvenor-link-proxy > /dev/null
    LINK_ACTION=$LINK_BUILD/tools/action/talvenor-action

    # Where players download: HTTPS from an nginx that offers HTTP/2 and
    # TLS 1.3, behind the same proxy. The certificate authority is this
    # benchmark's own, kept between runs (the build embeds it among the
    # roots it trusts, TALVENOR_ROOTS_PEM, so a new one rebuilds it).
    TLS_DIR=$WORK/tls
    if [[ ! -e $TLS_DIR/roots.pem ]]; then
        mkdir -p "$TLS_DIR"
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
            -subj /CN=talvenor-bench -addext subjectAltName=IP:127.0.0.1 \
            -keyout "$TLS_DIR/key.pem" -out "$TLS_DIR/cert.pem" 2> /dev/null
        cat /etc/ssl/certs/ca-certificates.crt "$TLS_DIR/cert.pem" > "$TLS_DIR/roots.pem"
    fi
    TLS_PORT=$((PORT + 1))
    while [[ $TLS_PORT == "$LINK_PORT" ]] || ! port_free "$TLS_PORT"; do TLS_PORT=$((TLS_PORT + 1)); done
    NGX_TLS=$WORK/nginx-tls
    python3 "$ROOT/tools/nginx/serve.py" --prefix "$NGX_TLS" --root "$WWW" --port "$TLS_PORT" \
        --tls "$TLS_DIR/cert.pem" "$TLS_DIR/key.pem" --location "location /peers/ { }" &
    PIDS+=($!)
    LINK_TLS_URL=https://127.0.0.1:$LINK_PORT
    LINK_TLS_BUILD=$ROOT/build-perf-link-tls
    say "bench: building $LINK_TLS_BUILD (Release, server $LINK_TLS_URL/updates)"
    cmake -S "$ROOT" -B "$LINK_TLS_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVENOR_TESTS=OFF \
        -DTALVENOR_BENCH=OFF -DTALVENOR_SERVER_URL="$LINK_TLS_URL/updates" -DTALVENOR_SERVER_KEY="$PUBLIC" \
        -DTALVENOR_ROOTS_PEM="$TLS_DIR/roots.pem" "${SHAPE[@]}" > /dev/null
    cmake --build "$LINK_TLS_BUILD" -j "$JOBS" --target talvenor-action > /dev/null
    # shellcheck disable=SC2034 # read by bench/link/link.sh
    LINK_TLS_ACTION=$LINK_TLS_BUILD/tools/action/talvenor-action
    for _ in $(seq 50); do
        curl -s -o /dev/null --cacert "$TLS_DIR/cert.pem" "https://127.0.0.1:$TLS_PORT/peers/" && break
        sleep 0.1
    done
fi

# The nginx the proxy forwards to (PORT: plain HTTP, TLS_PORT: HTTPS) and
# its access log; link.sh sets both for each row.
PROXY_TO=$PORT

# proxy_start RTT_MS CAP [OPTION...]: a fresh proxy for one measured run, so
# that its counters are that run's alone; its output is $RUN/proxy.out.
proxy_start() {
    : > "$RUN/proxy.out"
    "$PROXY" --listen "$LINK_PORT" --to "$PROXY_TO" --delay-ms "$(awk -v r="$1" 'BEGIN { print r / 2 }')" \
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
