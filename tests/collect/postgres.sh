# Sourced by the collector's test stage and benchmark: a PostgreSQL server of
# its own (Debian's postgresql) in a temporary data directory on a free port
# of 127.0.0.1, trusting local connections of the user "talvenor".
#
#   postgres_start   sets POSTGRES_URL (postgresql://talvenor@127.0.0.1:PORT/postgres)
#   postgres_stop    stops the server and removes its directory
#
# PostgreSQL refuses to run as root; as root, the server runs as the system
# user "postgres" that the package creates.

postgres_start() {
    local bin
    bin=$(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
    if [[ -z $bin || ! -x $bin/initdb ]]; then
        echo "postgres.sh: no PostgreSQL server (Debian package postgresql)" >&2
        return 1
    fi
    POSTGRES_BIN=$bin
    POSTGRES_AS=()
    POSTGRES_DIR=$(mktemp -d "${TMPDIR:-/tmp}/talvenor-postgres.XXXXXX")
    if ((EUID == 0)); then
        POSTGRES_AS=(runuser -u postgres --)
        chown postgres: "$POSTGRES_DIR"
    fi
    "${POSTGRES_AS[@]}" "$bin/initdb" -D "$POSTGRES_DIR/data" -U talvenor --auth=trust -E UTF8 \
        --no-sync >"$POSTGRES_DIR/initdb.log" 2>&1 || {
        cat "$POSTGRES_DIR/initdb.log" >&2
        return 1
    }
    local port
    for _ in 1 2 3 4 5; do
        port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        if "${POSTGRES_AS[@]}" "$bin/pg_ctl" -D "$POSTGRES_DIR/data" -l "$POSTGRES_DIR/server.log" -w -t 60 \
            -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$POSTGRES_DIR" \
            start >/dev/null; then
            # shellcheck disable=SC2034 # for the script that sources this one
            POSTGRES_URL=postgresql://talvenor@127.0.0.1:$port/postgres
            return 0
        fi
        # Another program may have taken the port first; try another.
        grep -q 'could not bind' "$POSTGRES_DIR/server.log" 2>/dev/null || break
    done
    cat "$POSTGRES_DIR/server.log" >&2 2>/dev/null || true
    return 1
}

postgres_stop() {
    [[ -n ${POSTGRES_DIR:-} ]] || return 0
    "${POSTGRES_AS[@]}" "$POSTGRES_BIN/pg_ctl" -D "$POSTGRES_DIR/data" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$POSTGRES_DIR"
    POSTGRES_DIR=
}
