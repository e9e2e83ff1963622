# Sourced by bench/run.sh: scenario 9, the long link. The launcher and its
# peers fetch the same objects from the same nginx through
# talvenor-link-proxy, which delays each direction by half the round trip
# and caps each connection's rate, at every round trip and cap in one run.
#
# Settings (environment):
#   BENCH_LINK_RTTS="0 50 100"      round trips in milliseconds
#   BENCH_LINK_CAPS="0 20000000"    per-connection caps in bytes a second (0: none)
#   BENCH_LINK_SIZES="512 2048"     fresh-install sizes in MiB; the update
#                                   edits the release of the first size
#   BENCH_LINK_RUNS=1               runs per figure (the capped rows are
#                                   paced by the cap and vary little)
#   BENCH_LINK_WINDOW=4194304       the proxy's window per connection and
#                                   direction, about Linux's largest receive
#                                   window by default
#   BENCH_LINK_PROTOCOLS="http https"  plain HTTP/1.1 rows, and rows over
#                                   HTTPS from an nginx offering HTTP/2
#   BENCH_LINK_ROWS="install update"   fresh installs, updates
#   BENCH_LINK_REQUESTS, BENCH_LINK_CONNECTIONS  the launcher's build
#                                   settings of requests in flight and
#                                   connections (bench/link/proxy.sh)

source "$ROOT/bench/link/proxy.sh"
LINK_RTTS=${BENCH_LINK_RTTS:-0 50 100}
LINK_CAPS=${BENCH_LINK_CAPS:-0 20000000}
LINK_SIZES=${BENCH_LINK_SIZES:-512 2048}
LINK_RUNS=${BENCH_LINK_RUNS:-1}
LINK_PROTOCOLS=${BENCH_LINK_PROTOCOLS:-http https}
LINK_ROWS=${BENCH_LINK_ROWS:-install update}

# over PROTOCOL: the rows that follow go over plain HTTP or over HTTPS: the
# nginx the proxy forwards to and its log, the launcher build, the peers'
# address and the suffix of the rows' scenario ("link-install-https/...").
over() {
    if [[ $1 == https ]]; then
        PROXY_TO=$TLS_PORT NGX_LOG=$NGX_TLS/access.log ACTION=$LINK_TLS_ACTION PEER_URL=$LINK_TLS_URL KIND=-https
    else
        PROXY_TO=$PORT NGX_LOG=$NGX/access.log ACTION=$LINK_ACTION PEER_URL=$LINK_URL KIND=
    fi
}
over http

# Peak resident size of the launcher's run, in KiB, into $RUN/rss.
link_action() { XDG_DATA_HOME=$1 command time -f %M -o "$RUN/rss" "$ACTION" apply stable 2> /dev/null; }

# link_spread SCENARIO LINES: how the object requests logged since LINES
# lay on connections: how many connections, the most and fewest requests
# on one, how many connections resumed a TLS session, and the requests
# over HTTP/2.
link_spread() {
    tail -n +"$(($2 + 1))" "$NGX_LOG" | awk -F '\t' -v s="$1" '
        $4 ~ /\/objects\// { n[$10]++; if ($13 == "r") r[$10] = 1; if ($9 == "HTTP/2.0") h2++ }
        END {
            for (c in n) { k++; if (n[c] > most) most = n[c]; if (!fewest || n[c] < fewest) fewest = n[c] }
            for (c in r) resumed++
            printf "%s\ttalvenor-action\tobject_connections\t%d\n", s, k
            printf "%s\ttalvenor-action\tmost_per_connection\t%d\n", s, most
            printf "%s\ttalvenor-action\tfewest_per_connection\t%d\n", s, fewest
            printf "%s\ttalvenor-action\tresumed_connections\t%d\n", s, resumed
            printf "%s\ttalvenor-action\thttp2_requests\t%d\n", s, h2
        }' >> "$RESULTS"
}

# A plain-HTTP listener in front of the proxy that speaks TLS to it, for
# the peers that have no TLS of their own (zsync; casync, whose helper
# trusts only the system's roots): tunnel_start, tunnel_stop.
TUNNEL_PORT=$((LINK_PORT + 1))
while [[ $TUNNEL_PORT == "$PORT" || $TUNNEL_PORT == "$TLS_PORT" ]] || ! port_free "$TUNNEL_PORT"; do
    TUNNEL_PORT=$((TUNNEL_PORT + 1))
done
tunnel_start() {
    socat "TCP-LISTEN:$TUNNEL_PORT,bind=127.0.0.1,reuseaddr,fork" \
        "OPENSSL:127.0.0.1:$LINK_PORT,cafile=$TLS_DIR/cert.pem,verify=1" &
    TUNNEL_PID=$!
    PIDS+=("$TUNNEL_PID")
    for _ in $(seq 50); do
        ! port_free "$TUNNEL_PORT" && return 0
        sleep 0.05
    done
}
tunnel_stop() {
    kill "$TUNNEL_PID" 2> /dev/null || true
    wait "$TUNNEL_PID" 2> /dev/null || true
}

# link_data SIZE: the release of SIZE MiB (the shape of scenario 3) as
# 1.0.0, and for the update a 1.1.0 whose large file has 20 rewrites of
# 4 KiB and one insertion of 1 MiB, nothing else.
link_data() {
    local size=$1 dir=$DATA/link$1 srv=$SRV/link$1
    if [[ ! -d $dir/v2 ]]; then
        say "bench: making the $size MiB release of the long link"
        game "$dir/v1" "$size" "link$size"
        rm -rf "$dir/v2"
        cp -a "$dir/v1" "$dir/v2"
        python3 "$SCEN/edit.py" "$dir/v1/data/world.pak" "$dir/v2/data/world.pak" 7
    fi
    if [[ ! -e $srv/v2/stable-linux.signed ]]; then
        rm -rf "$srv"
        release "$dir/v1" "$srv/v1" 1.0.0
        cp -al "$srv/v1" "$srv/v2"
        rm "$srv/v2/stable-linux.signed"
        cp "$srv/v1/stable-linux.signed" "$srv/v2/"
        release "$dir/v2" "$srv/v2" 1.1.0
    fi
}

# through SCENARIO SUBJECT RTT CAP COMMAND...: runs COMMAND through a fresh
# proxy, records the connections it opened and the requests nginx logged,
# and sets T0 and T1 to its start and end.
through() {
    local lines
    proxy_start "$3" "$4"
    lines=$(log_lines)
    T0=$(now)
    "${@:5}"
    T1=$(now)
    proxy_stop
    record "$1" "$2" connections "$PEAK"
    record "$1" "$2" requests "$(requests_since "$lines")"
}

# link_peer SCENARIO SUBJECT RTT CAP COMMAND...: a peer's download into
# $RUN/peer, then what an installer must do after it: make the files
# durable and hash them.
link_peer() {
    rm -rf "$RUN/peer"
    mkdir -p "$RUN/peer"
    through "$@"
    sync "$RUN"/peer/*
    openssl dgst -sha256 "$RUN"/peer/* > /dev/null
    record "$1" "$2" download_s "$(elapsed "$T0" "$T1")"
    record "$1" "$2" wall_s "$(elapsed "$T0" "$(now)")"
    rm -rf "$RUN/peer"
}

link_install() { # link_install SIZE RTT CAP
    local size=$1 rtt=$2 cap=$3 scenario="link-install$KIND/$1/$2/$3" h lines
    local objects=() args=()
    mapfile -t objects < <(ls "$SRV/link$size/v1/objects")
    : > "$RUN/aria2.list"
    for h in "${objects[@]}"; do
        printf '%s\n' "$PEER_URL/updates/objects/$h" >> "$RUN/aria2.list"
        args+=(-o "$RUN/peer/$h" "$PEER_URL/updates/objects/$h")
    done
    record "$scenario" objects count "${#objects[@]}"
    serve "$SRV/link$size/v1"
    for _ in $(seq "$LINK_RUNS"); do
        home "$RUN/home"
        lines=$(log_lines)
        through "$scenario" talvenor-action "$rtt" "$cap" link_action "$RUN/home" > "$RUN/reply"
        record "$scenario" talvenor-action wall_s "$(elapsed "$T0" "$T1")"
        record "$scenario" talvenor-action downloaded_bytes "$(downloaded < "$RUN/reply")"
        record "$scenario" talvenor-action peak_rss_kib "$(cat "$RUN/rss")"
        sleep 0.3 # nginx logs a request just after its last byte
        link_spread "$scenario" "$lines"
        rm -rf "${RUN:?}/home"
        # aria2c: 8 objects at a time, one connection each, so never more
        # than 8 connections (several per object would open up to 64).
        # It speaks HTTP/1.1 only, over TLS too.
        link_peer "$scenario" aria2c "$rtt" "$cap" aria2c --no-conf -q -i "$RUN/aria2.list" -d "$RUN/peer" \
            -j 8 -x 1 -s 1 --max-tries=1 --file-allocation=none --auto-file-renaming=false --allow-overwrite=true \
            --ca-certificate="$TLS_DIR/cert.pem"
        # curl: every object in one curl, over one connection (plain HTTP
        # only: over HTTPS it is one connection's time again).
        [[ -n $KIND ]] || link_peer "$scenario" curl "$rtt" "$cap" curl -s --fail "${args[@]}"
    done
}

# The address zsync and casync fetch from: the proxy, or over HTTPS the
# tunnel in front of it.
plain_peer_url() { if [[ -n $KIND ]]; then echo "http://127.0.0.1:$TUNNEL_PORT"; else echo "$LINK_URL"; fi; }

link_zsync() { # link_zsync SIZE: zsync of the one file that changed
    mkdir -p "$RUN/zsync"
    zsync -q -i "$LINK_GAME_V1/data/world.pak" -o "$RUN/zsync/world.pak" \
        "$(plain_peer_url)/peers/link$1-zsync/world.pak.zsync" > /dev/null 2>&1
}

link_casync() { # link_casync SIZE: the whole new tree over the installed one
    casync extract --store="$(plain_peer_url)/peers/link$1-casync/store.castr" --seed="$LINK_GAME_V1" \
        "$(plain_peer_url)/peers/link$1-casync/v2.caidx" "$RUN/casync" > /dev/null 2>&1
}

link_update() { # link_update SIZE RTT CAP, with $RUN/link-v1home installed and the peers' files made
    local size=$1 rtt=$2 cap=$3 scenario="link-update$KIND/$1/$2/$3"
    serve "$SRV/link$size/v2"
    for _ in $(seq "$LINK_RUNS"); do
        rm -rf "${RUN:?}/home" "$RUN/zsync" "$RUN/casync"
        cp -al "$RUN/link-v1home" "$RUN/home"
        through "$scenario" talvenor-action "$rtt" "$cap" link_action "$RUN/home" > "$RUN/reply"
        record "$scenario" talvenor-action wall_s "$(elapsed "$T0" "$T1")"
        record "$scenario" talvenor-action block_bytes "$(downloaded < "$RUN/reply")"
        # A zsync updater that knew which files changed would fetch
        # nothing for the other 19.
        through "$scenario" zsync "$rtt" "$cap" link_zsync "$size"
        record "$scenario" zsync wall_s "$(elapsed "$T0" "$T1")"
        through "$scenario" casync "$rtt" "$cap" link_casync "$size"
        record "$scenario" casync wall_s "$(elapsed "$T0" "$T1")"
        rm -rf "${RUN:?}/home" "$RUN/zsync" "$RUN/casync"
    done
}

# The proxy's own ceiling: one and eight curls of the largest file, direct
# and through the proxy with no delay and no cap.
link_ceiling() {
    local file=$1 bytes url subject t0 t1 pids connections
    bytes=$(stat -c %s "$file")
    rm -rf "$WWW/peers/link-ceiling"
    mkdir -p "$WWW/peers/link-ceiling"
    ln "$file" "$WWW/peers/link-ceiling/file"
    cat "$file" > /dev/null
    proxy_start 0 0
    # At least three runs: these figures move with the machine's other load.
    for _ in $(seq $((RUNS > 3 ? RUNS : 3))); do
        for url in "$URL" "$LINK_URL"; do
            subject=direct
            [[ $url == "$LINK_URL" ]] && subject="through the proxy"
            for connections in 1 8; do
                pids=()
                t0=$(now)
                for _ in $(seq "$connections"); do
                    curl -s --fail -o /dev/null "$url/peers/link-ceiling/file" &
                    pids+=($!)
                done
                wait "${pids[@]}"
                t1=$(now)
                record link-ceiling "$subject" "GB_s_$connections" \
                    "$(awk -v b="$bytes" -v n="$connections" -v t="$(elapsed "$t0" "$t1")" 'BEGIN { print b * n / t / 1e9 }')"
            done
        done
    done
    proxy_stop
    rm -rf "$WWW/peers/link-ceiling"
}

read -ra sizes <<< "$LINK_SIZES"
for size in "${sizes[@]}"; do link_data "$size"; done
link_ceiling "$DATA/link${sizes[-1]}/v1/data/world.pak"

for protocol in $LINK_PROTOCOLS; do
    [[ " $LINK_ROWS " == *" install "* ]] || break
    over "$protocol"
    for size in "${sizes[@]}"; do
        for cap in $LINK_CAPS; do
            for rtt in $LINK_RTTS; do
                say "bench: long link over $protocol, fresh install of $size MiB, round trip $rtt ms, cap $cap B/s"
                link_install "$size" "$rtt" "$cap"
            done
        done
    done
done
over http

if [[ " $LINK_ROWS " != *" update "* ]]; then
    return 0
fi
size=${sizes[0]}
say "bench: long link, update of the $size MiB release"
python3 "$SCEN/new_blocks.py" "$SRV/link$size/v1/stable-linux.signed" "$SRV/link$size/v2/stable-linux.signed" \
    > "$RUN/new_blocks"
record "link-update/$size" "new blocks (cut rule)" block_bytes "$(cat "$RUN/new_blocks")"
if [[ ! -d $WWW/peers/link$size-zsync ]]; then
    mkdir -p "$WWW/peers/link$size-zsync"
    ln -f "$DATA/link$size/v2/data/world.pak" "$WWW/peers/link$size-zsync/world.pak"
    (cd "$WWW/peers/link$size-zsync" && zsyncmake -u world.pak -o world.pak.zsync world.pak > /dev/null 2>&1)
fi
if [[ ! -d $WWW/peers/link$size-casync ]]; then
    mkdir -p "$WWW/peers/link$size-casync"
    casync make --compression=zstd --chunk-size=65536:262144:1048576 \
        --store="$WWW/peers/link$size-casync/store.castr" "$WWW/peers/link$size-casync/v2.caidx" \
        "$DATA/link$size/v2" > /dev/null
    chmod -R a+rX "$WWW/peers/link$size-casync"
fi
serve "$SRV/link$size/v1"
home "$RUN/link-v1home"
proxy_start 0 0
link_action "$RUN/link-v1home" > /dev/null
proxy_stop
LINK_GAME_V1=$(find "$RUN/link-v1home" -maxdepth 4 -type d -path '*/games/stable/1.0.0')
for protocol in $LINK_PROTOCOLS; do
    over "$protocol"
    [[ -z $KIND ]] || tunnel_start
    for cap in $LINK_CAPS; do
        for rtt in $LINK_RTTS; do
            say "bench: long link over $protocol, update, round trip $rtt ms, cap $cap B/s"
            link_update "$size" "$rtt" "$cap"
        done
    done
    [[ -z $KIND ]] || tunnel_stop
done
over http
rm -rf "$RUN/link-v1home"
