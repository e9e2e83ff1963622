#!/usr/bin/env bash
# ./run bench: every scenario beside the tools a player or publisher would
# otherwise use, in one run on this machine, printed as one table.
#
# Settings (environment):
#   BENCH_RUNS=3        runs per figure; the table shows medians
#   BENCH_WORK=DIR      scratch directory (default build-perf-data; needs ~30 GB)
#   BENCH_ONLY="a b"    run only these scenarios (micro install update repair
#                       rss catalogue startup link limit collect)
#   BENCH_KEEP=1        keep the generated data for the next run
#   BENCH_JOBS=N        build jobs (default: every processor)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${BENCH_JOBS:-$(nproc)}
RUNS=${BENCH_RUNS:-3}
WORK=${BENCH_WORK:-$ROOT/build-perf-data}
BUILD=$ROOT/build-perf
ONLY=${BENCH_ONLY:-micro install update repair rss catalogue startup link limit collect}
SCEN=$ROOT/bench/scenarios
MiB=1048576

say() { printf '%s\n' "$*" >&2; }
wanted() { [[ " $ONLY " == *" $1 "* ]]; }

source "$ROOT/deps/need.sh"

need build test bench

mkdir -p "$WORK/keys"
chmod 700 "$WORK/keys"
free_kb=$(df -Pk "$WORK" | awk 'NR == 2 { print $4 }')
if ((free_kb < 30 * 1024 * 1024)); then
    say "bench: $WORK has $((free_kb / 1024 / 1024)) GiB free; the scenarios need about 30 GiB (set BENCH_WORK)"
    exit 1
fi

RESULTS=$WORK/results.tsv
: > "$RESULTS"
NOTES=$WORK/notes.md
: > "$NOTES"
# record SCENARIO SUBJECT METRIC VALUE: one figure of one run.
record() { printf '%s\t%s\t%s\t%s\n' "$@" >> "$RESULTS"; }
# note TEXT...: a line printed now and below the table.
note() {
    say "bench: $*"
    printf '\n%s\n' "$*" >> "$NOTES"
}
now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.4f}')" "$1" "$2"; }

# --- the release build, pointed at this run's nginx -----------------------

port_free() { ! python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket()
# As nginx and the link proxy bind, so that connections of an earlier run
# still in TIME_WAIT do not move the port, which would rebuild the build.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(0)
sys.exit(1)
EOF
}
PORT=${BENCH_PORT:-18431}
while ! port_free "$PORT"; do PORT=$((PORT + 1)); done
URL=http://127.0.0.1:$PORT

# Warnings stay warnings here: g++ 12 reports false -Wrestrict at -O3.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVENOR_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target talvenor-publish >/dev/null
PUBLISH=$BUILD/tools/publish/talvenor-publish
KEY=$WORK/keys/release.key
[[ -e $KEY ]] || "$PUBLISH" keygen --key "$KEY" >/dev/null
PUBLIC=$("$PUBLISH" public-key --key "$KEY")
cmake -S "$ROOT" -B "$BUILD" -DTALVENOR_SERVER_URL="$URL/updates" -DTALVENOR_SERVER_KEY="$PUBLIC" >/dev/null
say "bench: building $BUILD (Release, server $URL/updates)"
cmake --build "$BUILD" -j "$JOBS" --target talvenor-action talvenor-publish lib_bench scenarios_bench catalogue_memory_bench >/dev/null
ACTION=$BUILD/tools/action/talvenor-action

# --- nginx on 127.0.0.1 ---------------------------------------------------

WWW=$WORK/www
NGX=$WORK/nginx
mkdir -p "$WWW" "$NGX"
# docs/hosting.md's locations (tools/nginx/serve.py writes them and becomes
# nginx) and the peers' files below /peers/.
python3 "$ROOT/tools/nginx/serve.py" --prefix "$NGX" --root "$WWW" --port "$PORT" --location "location /peers/ { }" &
NGINX_PID=$!
PROXY_PID=
# Further servers a scenario starts, stopped with nginx.
PIDS=()
cleanup() {
    [[ -z $PROXY_PID ]] || kill "$PROXY_PID" 2>/dev/null || true
    kill "$NGINX_PID" "${PIDS[@]}" 2>/dev/null || true
    wait "$NGINX_PID" "${PIDS[@]}" 2>/dev/null || true
    if [[ ${BENCH_KEEP:-0} != 1 ]]; then
        rm -rf "$WORK/data" "$WORK/srv" "$WORK/run" "$WWW"
    fi
}
trap cleanup EXIT
for _ in $(seq 50); do
    curl -s -o /dev/null "$URL/peers/" && break
    sleep 0.1
done

# The bytes nginx sent (headers included) since the access log had LINES
# lines; the log's fields are serve.py's LOG_FIELDS, the URI 4th and the
# bytes sent 11th. NGX_LOG is the log of the nginx being measured.
NGX_LOG=$NGX/access.log
log_lines() { wc -l < "$NGX_LOG"; }
sent_since() {
    sleep 0.3 # nginx logs a request just after its last byte
    tail -n +"$(($1 + 1))" "$NGX_LOG" | awk -F '\t' '{ s += $11 } END { print s + 0 }'
}
requests_since() { tail -n +"$(($1 + 1))" "$NGX_LOG" | wc -l; }

# Serve release server directory DIR as /updates.
serve() { ln -sfn "$1" "$WWW/updates"; }

# --- data from a fixed seed -----------------------------------------------

# gen FILE BYTES TAG: the bytes of AES-128-CTR over zeros keyed by TAG.
gen() {
    local key
    key=$(printf 'talvenor-bench-%s' "$3" | sha256sum | cut -c1-32)
    mkdir -p "$(dirname "$1")"
    # openssl ends on the broken pipe once head has its bytes.
    { openssl enc -aes-128-ctr -nosalt -K "$key" -iv 00000000000000000000000000000000 < /dev/zero 2>/dev/null || true; } |
        head -c "$2" > "$1"
    [[ $(stat -c %s "$1") == "$2" ]]
}

# game DIR TOTAL_MiB TAG: 20 files, one of half the total, the game
# executable of 16 MiB and 18 packs sharing the rest.
game() {
    local dir=$1 total=$2 tag=$3 i
    rm -rf "$dir"
    gen "$dir/talvenor.x86_64" $((16 * MiB)) "$tag-exe"
    gen "$dir/data/world.pak" $(((total / 2) * MiB)) "$tag-world"
    local pack=$(((total / 2 - 16) * MiB / 18))
    for i in $(seq -w 1 18); do gen "$dir/data/pack$i.pak" "$pack" "$tag-pack$i"; done
}

release() { # release GAME SERVER VERSION
    "$PUBLISH" release --quiet --key "$KEY" --game "$1" --server "$2" --version "$3" --channel stable \
        --title "Выпуск $3" --notes "Сборка для замеров" >/dev/null
}

DATA=$WORK/data
SRV=$WORK/srv
RUN=$WORK/run
mkdir -p "$DATA" "$SRV" "$RUN" "$WWW/peers"

if [[ ! -d $DATA/v1 ]] && { wanted install || wanted update || wanted repair || wanted rss; }; then
    say "bench: making the 2 GiB release and its update"
    game "$DATA/v1" 2048 v1
    # The update: a new game executable, two packs with 256 KiB rewritten,
    # and the large file with 20 edits of 4 KiB and one 1 MiB insertion.
    cp -a "$DATA/v1" "$DATA/v2"
    gen "$DATA/v2/talvenor.x86_64" $((16 * MiB)) v2-exe
    python3 "$SCEN/edit.py" "$DATA/v1/data/world.pak" "$DATA/v2/data/world.pak" 7
    python3 "$SCEN/edit.py" --overwrite $((256 * 1024)) "$DATA/v1/data/pack05.pak" "$DATA/v2/data/pack05.pak" 11
    python3 "$SCEN/edit.py" --overwrite $((256 * 1024)) "$DATA/v1/data/pack12.pak" "$DATA/v2/data/pack12.pak" 13
fi
if [[ ! -d $SRV/v1 ]] && [[ -d $DATA/v1 ]]; then
    say "bench: publishing"
    release "$DATA/v1" "$SRV/v1" 1.0.0
    cp -al "$SRV/v1" "$SRV/v2"
    rm "$SRV/v2/stable-linux.signed"
    cp "$SRV/v1/stable-linux.signed" "$SRV/v2/"
    release "$DATA/v2" "$SRV/v2" 1.1.0
fi

# A clean data directory for talvenor-action.
home() { rm -rf "$1"; mkdir -p "$1"; }
action() { XDG_DATA_HOME=$1 "$ACTION" apply stable 2> "$RUN/events.log"; }
downloaded() { python3 -c 'import json, sys; print(json.loads(sys.stdin.readline())["downloaded"])'; }
FILES=()
list_files() { (cd "$1" && find . -type f | sort | sed 's|^\./||'); }

# --- 1, 2, 7: the micro-benchmarks ----------------------------------------

if wanted micro; then
    say "bench: micro-benchmarks (cut search, digest, verify, catalogue)"
    "$BUILD/bench/lib_bench" --benchmark_filter='BM_cut|BM_memory_sum|BM_gear_lookups|BM_digest_memory|BM_verify_file|BM_openssl_dgst_file|BM_sha256sum_file|BM_read_validate' \
        --benchmark_repetitions="$RUNS" --benchmark_format=json --benchmark_out="$RUN/lib.json" \
        --benchmark_out_format=json > /dev/null
    python3 "$SCEN/gbench.py" micro "$RUN/lib.json" >> "$RESULTS"
fi
if wanted catalogue; then
    say "bench: catalogue scaling"
    "$BUILD/bench/scenarios_bench" --benchmark_repetitions="$RUNS" --benchmark_format=json \
        --benchmark_out="$RUN/catalogue.json" --benchmark_out_format=json > /dev/null
    python3 "$SCEN/gbench.py" catalogue "$RUN/catalogue.json" >> "$RESULTS"
    say "bench: peak memory of reading a 16 MiB catalogue for an installation"
    "$BUILD/bench/catalogue_memory_bench" | tee "$RUN/catalogue_memory.txt" >&2
fi

# --- 3: fresh install against curl + sync + openssl -----------------------

if wanted install; then
    say "bench: fresh install of 2 GiB"
    serve "$SRV/v1"
    rm -rf "$WWW/peers/v1"
    cp -al "$DATA/v1" "$WWW/peers/v1"
    mapfile -t FILES < <(list_files "$DATA/v1")
    for _ in $(seq "$RUNS"); do
        home "$RUN/home"
        lines=$(log_lines)
        t0=$(now)
        # shellcheck disable=SC2016 # expanded by the inner bash
        /usr/bin/time -f '%M' -o "$RUN/rss" bash -c 'XDG_DATA_HOME=$0 "$1" apply stable 2>/dev/null' "$RUN/home" "$ACTION" > "$RUN/reply"
        t1=$(now)
        record install talvenor-action wall_s "$(elapsed "$t0" "$t1")"
        record install talvenor-action sent_bytes "$(sent_since "$lines")"
        record install talvenor-action downloaded_bytes "$(downloaded < "$RUN/reply")"
        record rss talvenor-action-2GiB peak_rss_kib "$(cat "$RUN/rss")"
        rm -rf "${RUN:?}/home"

        rm -rf "$RUN/curl"
        mkdir -p "$RUN/curl"
        args=()
        for f in "${FILES[@]}"; do args+=(-o "$RUN/curl/${f//\//_}" "$URL/peers/v1/$f"); done
        lines=$(log_lines)
        t0=$(now)
        curl -s --fail "${args[@]}"
        sync "$RUN"/curl/*
        openssl dgst -sha256 "$RUN"/curl/* > /dev/null
        t1=$(now)
        record install curl+sync+openssl wall_s "$(elapsed "$t0" "$t1")"
        record install curl+sync+openssl sent_bytes "$(sent_since "$lines")"
        rm -rf "$RUN/curl"
    done
fi

# An installed 1.0.0 kept for the update and repair runs; each run works on
# a hard-linked copy, which the installer only reads.
installed_v1() {
    if [[ ! -d $RUN/v1home ]]; then
        serve "$SRV/v1"
        home "$RUN/v1home"
        action "$RUN/v1home" > /dev/null
    fi
}

# --- 4: update against zsync and casync -----------------------------------

if wanted update; then
    say "bench: update 1.0.0 -> 1.1.0"
    installed_v1
    GAME_V1=$(find "$RUN/v1home" -maxdepth 4 -type d -path '*/games/stable/1.0.0')
    mapfile -t FILES < <(list_files "$DATA/v2")
    # zsync: one control file per file of the new version.
    if [[ ! -d $WWW/peers/zsync ]]; then
        mkdir -p "$WWW/peers/zsync"
        for f in "${FILES[@]}"; do
            n=${f//\//_}
            ln -f "$DATA/v2/$f" "$WWW/peers/zsync/$n"
            (cd "$WWW/peers/zsync" && zsyncmake -u "$n" -o "$n.zsync" "$n" > /dev/null 2>&1)
        done
    fi
    # casync: one index of the whole new version over a chunk store.
    if [[ ! -d $WWW/peers/casync ]]; then
        mkdir -p "$WWW/peers/casync"
        casync make --compression=zstd --chunk-size=65536:262144:1048576 \
            --store="$WWW/peers/casync/store.castr" "$WWW/peers/casync/v2.caidx" "$DATA/v2" > /dev/null
        chmod -R a+rX "$WWW/peers/casync"
    fi
    python3 "$SCEN/new_blocks.py" "$SRV/v1/stable-linux.signed" "$SRV/v2/stable-linux.signed" > "$RUN/new_blocks"
    record update "new blocks (cut rule)" block_bytes "$(cat "$RUN/new_blocks")"
    serve "$SRV/v2"
    for _ in $(seq "$RUNS"); do
        rm -rf "${RUN:?}/home"
        cp -al "$RUN/v1home" "$RUN/home"
        lines=$(log_lines)
        t0=$(now)
        action "$RUN/home" > "$RUN/reply"
        t1=$(now)
        record update talvenor-action wall_s "$(elapsed "$t0" "$t1")"
        record update talvenor-action sent_bytes "$(sent_since "$lines")"
        record update talvenor-action requests "$(requests_since "$lines")"
        record update talvenor-action block_bytes "$(downloaded < "$RUN/reply")"
        rm -rf "${RUN:?}/home"

        rm -rf "$RUN/zsync"
        mkdir -p "$RUN/zsync"
        lines=$(log_lines)
        t0=$(now)
        for f in "${FILES[@]}"; do
            n=${f//\//_}
            zsync -q -i "$GAME_V1/$f" -o "$RUN/zsync/$n" "$URL/peers/zsync/$n.zsync" > /dev/null 2>&1
        done
        t1=$(now)
        record update zsync wall_s "$(elapsed "$t0" "$t1")"
        record update zsync sent_bytes "$(sent_since "$lines")"
        record update zsync requests "$(requests_since "$lines")"
        control=$(tail -n +"$((lines + 1))" "$NGX/access.log" | awk -F '\t' '$4 ~ /\.zsync$/ { s += $11 } END { print s + 0 }')
        record update zsync control_bytes "$control"
        rm -rf "$RUN/zsync"

        rm -rf "$RUN/casync"
        lines=$(log_lines)
        t0=$(now)
        casync extract --store="$URL/peers/casync/store.castr" --seed="$GAME_V1" \
            "$URL/peers/casync/v2.caidx" "$RUN/casync" > /dev/null 2>&1
        t1=$(now)
        record update casync wall_s "$(elapsed "$t0" "$t1")"
        record update casync sent_bytes "$(sent_since "$lines")"
        record update casync requests "$(requests_since "$lines")"
        control=$(tail -n +"$((lines + 1))" "$NGX/access.log" | awk -F '\t' '$4 ~ /\.caidx$/ { s += $11 } END { print s + 0 }')
        record update casync control_bytes "$control"
        rm -rf "$RUN/casync"
    done
fi

# --- 5: repair of an intact install against sha256sum ---------------------

if wanted repair; then
    say "bench: repair of an intact 2 GiB install"
    installed_v1
    serve "$SRV/v1"
    GAME_V1=$(find "$RUN/v1home" -maxdepth 4 -type d -path '*/games/stable/1.0.0')
    for _ in $(seq "$RUNS"); do
        rm -rf "${RUN:?}/home"
        cp -al "$RUN/v1home" "$RUN/home"
        lines=$(log_lines)
        t0=$(now)
        action "$RUN/home" > "$RUN/reply"
        t1=$(now)
        record repair talvenor-action wall_s "$(elapsed "$t0" "$t1")"
        record repair talvenor-action downloaded_bytes "$(downloaded < "$RUN/reply")"
        record repair talvenor-action sent_bytes "$(sent_since "$lines")"
        rm -rf "${RUN:?}/home"

        t0=$(now)
        (cd "$GAME_V1" && find . -type f -print0 | sort -z | xargs -0 sha256sum > /dev/null)
        t1=$(now)
        record repair sha256sum wall_s "$(elapsed "$t0" "$t1")"
        t0=$(now)
        (cd "$GAME_V1" && find . -type f -print0 | sort -z | xargs -0 openssl dgst -sha256 > /dev/null)
        t1=$(now)
        record repair "openssl dgst" wall_s "$(elapsed "$t0" "$t1")"
    done
fi

# --- 6: peak RSS against the release size ---------------------------------

if wanted rss; then
    for size in 1024 4096; do
        say "bench: peak RSS of a fresh install of $((size / 1024)) GiB"
        game "$DATA/rss" "$size" "rss$size"
        rm -rf "$SRV/rss"
        release "$DATA/rss" "$SRV/rss" 1.0.0
        rm -rf "$DATA/rss"
        serve "$SRV/rss"
        for _ in $(seq "$RUNS"); do
            home "$RUN/home"
            # shellcheck disable=SC2016 # expanded by the inner bash
            /usr/bin/time -f '%M' -o "$RUN/rss" bash -c 'XDG_DATA_HOME=$0 "$1" apply stable >/dev/null 2>&1' "$RUN/home" "$ACTION"
            record rss "talvenor-action-$((size / 1024))GiB" peak_rss_kib "$(cat "$RUN/rss")"
            rm -rf "${RUN:?}/home"
        done
        rm -rf "$SRV/rss"
    done
fi

# --- 8: launcher start-up against MiniBrowser -----------------------------

if wanted startup; then
    say "bench: start-up under Xvfb"
    SHELL_BUILD=$ROOT/build-perf-shell
    cmake -S "$ROOT" -B "$SHELL_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    if cmake --build "$SHELL_BUILD" -j "$JOBS" --target talvenor-launcher-test >/dev/null 2>&1; then
        python3 bench/shell/startup.py --launcher "$SHELL_BUILD/tests/main/talvenor-launcher-test" --runs "$RUNS" \
            > "$RUN/startup.txt" 2>&1 || true
        python3 "$SCEN/startup_rows.py" "$RUN/startup.txt" >> "$RESULTS"
    else
        say "bench: the launcher's test build failed; start-up skipped"
    fi
fi

# --- 9: installs and updates over a long link ----------------------------

if wanted link; then
    source "$ROOT/bench/link/link.sh"
fi

# --- 10: the download limit -----------------------------------------------

if wanted limit; then
    source "$ROOT/bench/limit/limit.sh"
fi
if [[ -z ${BENCH_ONLY:-} ]] || wanted local; then source "$ROOT/bench/local/local_work.sh"; fi

if wanted lan || [[ -z ${BENCH_ONLY:-} ]]; then source "$ROOT/bench/lan/lan.sh"; fi

python3 "$SCEN/report.py" "$RESULTS" "$WORK/table.tsv" "$WORK" > "$WORK/table.md"
cat "$NOTES" >> "$WORK/table.md"
cat "$WORK/table.md"
rm -f "$WORK/performance-link.png"
if [[ -e $WORK/link-panels.txt ]]; then
    gnuplot -e "$(cat "$WORK/link-panels.txt"); dir='$WORK'; out='$WORK/performance-link.png'" "$SCEN/link.gp"
fi
# The statistics collector, in a table of its own.
if wanted collect; then
    "$ROOT/bench/collect/collect.sh" "$BUILD" "$WORK/collect" "$RUNS"
fi
# The documented figures are those of the last full run.
if [[ -z ${BENCH_ONLY:-} ]]; then
    gnuplot -e "table='$WORK/table.tsv'; out='$ROOT/docs/performance.png'" "$SCEN/plot.gp"
    [[ ! -e $WORK/performance-link.png ]] || cp "$WORK/performance-link.png" "$ROOT/docs/performance-link.png"
    python3 "$SCEN/docs.py" "$ROOT/docs/performance.md" "$WORK/table.md"
fi
say "bench: table in $WORK/table.md, figures of every run in $RESULTS"
