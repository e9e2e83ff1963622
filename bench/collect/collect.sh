#!/usr/bin/env bash
# bench/collect/collect.sh BUILD WORK RUNS: how many events per second
# talvenor-collect takes from 64 launchers posting at once, each waiting for
# its answer as the launcher does, behind nginx as docs/collecting.md sets it
# up: on SQLite and on PostgreSQL, every 204 after the event is on disk.
# Beside it, the ceiling: the same nginx answering 204 on the same path
# itself. Also the collector's peak RSS. Everything runs on two processors
# (taskset), the machine size the targets are stated for. Prints a Markdown
# table of medians over RUNS runs.
#
# BENCH_COLLECT_EVENTS=20000 sets the events per run.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$1
WORK=$2
RUNS=$3
EVENTS=${BENCH_COLLECT_EVENTS:-20000}
SENDERS=64

say() { printf '%s\n' "$*" >&2; }

cmake --build "$BUILD" --target talvenor-collect collect-load >/dev/null
COLLECT=$BUILD/tools/collect/talvenor-collect
LOAD=$BUILD/bench/collect/collect-load
# This shell and all it starts (nginx, PostgreSQL, the collector, the load)
# share two processors.
if (($(nproc) > 2)); then taskset -p -c 0,1 $$ >/dev/null; fi

rm -rf "$WORK"
mkdir -p "$WORK/nginx"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
CEILING_PORT=$(free_port)
PROXY_PORT=$(free_port)
COLLECTOR_PORT=$(free_port)

source "$ROOT/tests/collect/postgres.sh"
nginx_pid=
collector_pid=
cleanup() {
    [[ -z $collector_pid ]] || kill "$collector_pid" 2>/dev/null || true
    [[ -z $nginx_pid ]] || kill "$nginx_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    postgres_stop
}
trap cleanup EXIT

# tools/nginx/serve.py's configuration with two workers and no access log;
# on its http level the collector's upstream and the server of the
# ceiling. Its own server passes /measure on to the collector.
mkdir -p "$WORK/nginx/www"
python3 "$ROOT/tools/nginx/serve.py" --prefix "$WORK/nginx" --root "$WORK/nginx/www" --port "$PROXY_PORT" \
    --workers 2 --connections 1024 --access-log off \
    --http "keepalive_requests 100000;" \
    --http "upstream collector { server 127.0.0.1:$COLLECTOR_PORT; keepalive 64; }" \
    --http "server { listen 127.0.0.1:$CEILING_PORT; location = /measure { return 204; } }" \
    --location "location = /measure {
            client_max_body_size 16k;
            proxy_pass http://collector;
            proxy_http_version 1.1;
            proxy_set_header Connection \"\";
        }" &
nginx_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$PROXY_PORT") 2>/dev/null && break
    sleep 0.05
done

postgres_start

RESULTS=$WORK/results.tsv
: > "$RESULTS"
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# measure SUBJECT PORT: one load run; records events/s, checks that every
# event was answered 204.
measure() {
    local out accepted seconds
    out=$("$LOAD" --port "$2" --senders "$SENDERS" --events "$EVENTS" --seed "$seed")
    accepted=$(field "$out" accepted)
    seconds=$(field "$out" seconds)
    if ((accepted != EVENTS)); then
        say "bench collect: $1: only $accepted of $EVENTS events answered 204: $out"
        exit 1
    fi
    printf '%s\tevents_s\t%s\n' "$1" "$(python3 -c "print($accepted / $seconds)")" >> "$RESULTS"
}

# collector SUBJECT DATABASE: the collector behind nginx on one database.
collector() {
    "$COLLECT" serve --database "$2" --listen "127.0.0.1:$COLLECTOR_PORT" > "$WORK/collector.out" \
        2> "$WORK/collector.err" &
    collector_pid=$!
    for _ in $(seq 200); do
        grep -q '^listening' "$WORK/collector.out" 2>/dev/null && break
        sleep 0.05
    done
    measure "$1" "$PROXY_PORT"
    printf '%s\tpeak_rss_kib\t%s\n' "$1" "$(awk '/^VmHWM/ { print $2 }' "/proc/$collector_pid/status")" >> "$RESULTS"
    kill "$collector_pid"
    wait "$collector_pid" || true
    collector_pid=
    # Every 204 is an event in the database.
    local stored
    stored=$(field "$("$COLLECT" report --database "$2" --format json)" events)
    if ((stored != EVENTS)); then
        say "bench collect: $1: $stored events stored of $EVENTS answered"
        exit 1
    fi
}

for run in $(seq "$RUNS"); do
    seed=$run
    say "bench: collector run $run of $RUNS ($EVENTS events, $SENDERS senders)"
    measure "nginx return 204" "$CEILING_PORT"
    collector "talvenor-collect, SQLite" "$WORK/run$run.sqlite"
    psql "$POSTGRES_URL" -qc "CREATE DATABASE bench_$run" >/dev/null
    collector "talvenor-collect, PostgreSQL" "${POSTGRES_URL%/*}/bench_$run"
done

python3 - "$RESULTS" "$RUNS" <<'PY'
import collections, statistics, sys
values = collections.defaultdict(list)
for line in open(sys.argv[1]):
    subject, metric, value = line.rstrip("\n").split("\t")
    values[(subject, metric)].append(float(value))
med = {k: statistics.median(v) for k, v in values.items()}
ceiling = med[("nginx return 204", "events_s")]
print("| 64 senders, one event per request | events/s | of the ceiling | peak RSS MiB | target | runs |")
print("|---|---:|---:|---:|---|---:|")
for subject in ("nginx return 204", "talvenor-collect, SQLite", "talvenor-collect, PostgreSQL"):
    rate = med[(subject, "events_s")]
    rss = med.get((subject, "peak_rss_kib"))
    target = "" if rss is None else "≥ 5000/s, < 64 MiB"
    name = subject + (" (ceiling)" if rss is None else " behind nginx")
    print(f"| {name} | {rate:.0f} | {rate / ceiling:.2f} | {'' if rss is None else f'{rss / 1024:.1f}'} | {target} | {sys.argv[2]} |")
PY
