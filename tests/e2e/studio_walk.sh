#!/usr/bin/env bash
# The studio's side as README.md's "Installing" and the guides it links give
# it, step by step from an empty directory: the studio's key, a launcher
# configured with the three addresses, a release published and served by the
# documented nginx configuration with the collector behind it, an install,
# an update, a republished title, a rollback, the statistics report, the
# player switching statistics off, and a launcher update published.
#
#   tests/e2e/studio_walk.sh --port N
#
# Run by the e2e stage on the suite's build. The publisher and the collector
# are the suite's own (build/); the launcher's back end is built in
# build-walk/ with this run's key, at -O0 since only its behaviour counts
# here, as talvenor-action, the headless front end that runs the page's
# operations with the launcher's build settings. Each step checks what it
# printed or left behind; the first failure ends the walk with status 1.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
JOBS=${JOBS:-4}
port=
while (($#)); do
    case $1 in
        --port) port=$2; shift 2 ;;
        *) echo "usage: studio_walk.sh --port N" >&2; exit 2 ;;
    esac
done
[[ -n $port ]] || { echo "studio_walk.sh: --port is needed" >&2; exit 2; }

BUILD=$ROOT/build
LAUNCHER_BUILD=$ROOT/build-walk
PUBLISH=$BUILD/tools/publish/talvenor-publish
COLLECT=$BUILD/tools/collect/talvenor-collect
cmake --build "$BUILD" -j "$JOBS" --target talvenor-publish talvenor-collect talvenor-launcher >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/talvenor-walk.XXXXXX")
pids=()
finish() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap finish EXIT
cd "$WORK"

step() { echo "walk: $*" >&2; }
fail() {
    echo "walk: FAILED: $*" >&2
    exit 1
}
# expect TEXT PATTERN: TEXT holds the fixed string PATTERN.
expect() { [[ $1 == *"$2"* ]] || fail "expected \"$2\" in: $1"; }
# json TEXT EXPRESSION: a value of a JSON reply, by a Python expression on j.
json() { python3 -c 'import json, sys; j = json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
# game DIR VERSION SEED: a small game; the world file changes with SEED.
game() {
    mkdir -p "$1/bin" "$1/data"
    printf '#!/bin/sh\necho "Талвенор %s"\n' "$2" > "$1/talvenor.x86_64"
    printf '#!/bin/sh\necho helper\n' > "$1/bin/helper.sh"
    chmod 0755 "$1/talvenor.x86_64" "$1/bin/helper.sh"
    python3 -c 'import random, sys; r = random.Random(1); data = bytearray(r.randbytes(3 << 20))
r2 = random.Random(int(sys.argv[2])); data[1 << 20:(1 << 20) + 65536] = r2.randbytes(65536)
open(sys.argv[1], "wb").write(data)' "$1/data/world.pak" "$3"
    printf 'x' > "$1/.DS_Store"
}

step "the studio's key"
out=$("$PUBLISH" keygen --key talvenor-release.key)
[[ $out =~ ^[0-9a-f]{64}$ ]] || fail "keygen printed: $out"
public=$out
[[ $("$PUBLISH" public-key --key talvenor-release.key) == "$public" ]] || fail "public-key differs from keygen"

step "a key of the wrong length stops the configuration"
if out=$(cmake -S "$ROOT" -B broken -G Ninja -DTALVENOR_SERVER_URL="http://127.0.0.1:$port/updates" \
    -DTALVENOR_SERVER_KEY=abcd 2>&1); then
    fail "configured with the key abcd"
fi
expect "$out" "TALVENOR_SERVER_KEY must be 64 hexadecimal digits"

step "the launcher with the three addresses"
site=http://127.0.0.1:$port/
cmake -S "$ROOT" -B "$LAUNCHER_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
    -DTALVENOR_TESTS=OFF -DTALVENOR_BENCH=OFF \
    -DTALVENOR_SERVER_URL="http://127.0.0.1:$port/updates" -DTALVENOR_SERVER_KEY="$public" \
    -DTALVENOR_SITE_URL="$site" >/dev/null
cmake --build "$LAUNCHER_BUILD" -j "$JOBS" --target talvenor-action >/dev/null
ACTION=$LAUNCHER_BUILD/tools/action/talvenor-action
export XDG_DATA_HOME=$WORK/data
action() { "$ACTION" "$@" 2>/dev/null; }
channel=$XDG_DATA_HOME/org.talvenor.Launcher/games/stable

step "release 1.0.0, leaving out .DS_Store"
mkdir -p www/updates
game game-1.0.0 1.0.0 2
out=$("$PUBLISH" release --key talvenor-release.key --game game-1.0.0 --server www/updates --version 1.0.0 \
    --channel stable --title "Первая версия" --notes "Начало." --exclude .DS_Store --quiet 2>&1)
expect "$out" "stable-linux.signed 1.0.0: 3 files"
[[ $out != *dot-file* ]] || fail "a dot-file was published: $out"
out=$("$PUBLISH" verify --server www/updates --public-key "$public" --quiet)
expect "$out" "1 catalogues, 3 files"
expect "$out" "all good"

step "the collector behind nginx, as docs/collecting.md sets it up"
if out=$("$COLLECT" report --database statistics.sqlite 2>&1); then fail "report made a database: $out"; fi
expect "$out" "no database at statistics.sqlite"
[[ ! -e statistics.sqlite ]] || fail "report left statistics.sqlite behind"
"$COLLECT" serve --database statistics.sqlite --listen 127.0.0.1:0 > collect.out 2> collect.err &
pids+=($!)
collect_port=
for _ in $(seq 200); do
    collect_port=$(sed -n 's/^listening on 127\.0\.0\.1://p' collect.out)
    [[ -n $collect_port ]] && break
    sleep 0.05
done
[[ -n $collect_port ]] || fail "talvenor-collect did not start: $(cat collect.err)"
python3 "$ROOT/tools/nginx/serve.py" --prefix nginx --root www --port "$port" \
    --location "location ~ \"^/measure(/[0-9a-f]{32})?\$\" { proxy_pass http://127.0.0.1:$collect_port; }" \
    2> nginx.err &
pids+=($!)
for _ in $(seq 200); do
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$port" \
        2>/dev/null && break
    sleep 0.05
done

step "install"
[[ $(action stats_on stable) == true ]] || fail "stats_on"
out=$(action check stable)
[[ $(json "$out" 'j["latest"]') == 1.0.0 ]] || fail "check: $out"
out=$(action apply stable)
[[ $(json "$out" 'j["version"]') == 1.0.0 ]] || fail "apply: $out"
[[ $(stat -c %a "$channel/1.0.0/bin/helper.sh") == 755 ]] || fail "bin/helper.sh is not 0755"
[[ ! -e $channel/1.0.0/.DS_Store ]] || fail ".DS_Store was installed"

step "update to 1.1.0"
game game-1.1.0 1.1.0 3
"$PUBLISH" release --key talvenor-release.key --game game-1.1.0 --server www/updates --version 1.1.0 \
    --channel stable --title "Зимнее обновленье" --notes "Новые перевалы." --exclude .DS_Store --quiet >/dev/null
out=$(action apply stable)
[[ $(json "$out" 'j["version"]') == 1.1.0 ]] || fail "apply: $out"
(($(json "$out" 'j["downloaded"]') < 1048576)) || fail "the update downloaded more than the change: $out"

step "republish 1.1.0 with a corrected title"
"$PUBLISH" release --key talvenor-release.key --game game-1.1.0 --server www/updates --version 1.1.0 \
    --channel stable --title "Зимнее обновление" --notes "Новые перевалы." --exclude .DS_Store --quiet >/dev/null
out=$(action check stable)
[[ $(json "$out" 'j["title"]') == "Зимнее обновление" && $(json "$out" 'j["update"]') == False ]] ||
    fail "check: $out"
out=$(action apply stable)
[[ $(json "$out" 'j["version"]') == 1.1.0 && $(json "$out" 'j["downloaded"]') == 0 ]] || fail "apply: $out"
[[ -z $(find "$channel" -maxdepth 1 -name '1.1.0-repair-*') ]] || fail "the corrected title made a copy"
grep -q "Зимнее обновление" "$channel/1.1.0.json" || fail "the record keeps the old title"

step "roll back"
out=$(action rollback stable)
[[ $(json "$out" 'j["version"]') == 1.0.0 ]] || fail "rollback: $out"

step "the report"
out=$("$COLLECT" report --database statistics.sqlite --format json)
[[ $(json "$out" 'j["clients"]') == 1 ]] || fail "report: $out"
[[ $(json "$out" 'sum(v["installs"] for v in j["versions"])') == 1 ]] || fail "installs: $out"
[[ $(json "$out" 'sum(v["updates"] + v["repairs"] for v in j["versions"])') == 2 ]] || fail "updates: $out"
[[ $(json "$out" '[v["players"] for v in j["versions"] if v["version"] == "1.0.0"][0]') == 1 ]] ||
    fail "the player is not counted on 1.0.0 after the rollback: $out"
out=$("$COLLECT" report --database statistics.sqlite)
expect "$out" "only from downloads of 10 s or more"

step "statistics off deletes the player's events at the collector"
[[ $(action stats_off stable) == false ]] || fail "stats_off"
out=$("$COLLECT" report --database statistics.sqlite --format json)
[[ $(json "$out" 'j["events"]') == 0 ]] || fail "events left after stats_off: $out"

step "a launcher update, published beside the release directory"
launcher=$BUILD/src/main/talvenor-launcher
if out=$("$PUBLISH" launcher --key talvenor-release.key --server www/updates --version 0.2.0 \
    --executable "$launcher" 2>&1); then
    fail "published a 0.1.2 launcher as 0.2.0"
fi
expect "$out" "is version 0.1.2, not 0.2.0"
out=$("$PUBLISH" launcher --key talvenor-release.key --server www/updates --version 0.1.2 --executable "$launcher")
expect "$out" "launcher.signed 0.1.2: talvenor-launcher-linux.zip"
[[ -f www/download/launcher.signed ]] || fail "the manifest is not in www/download/"
out=$(action launcher_check stable)
[[ $(json "$out" 'j["version"]') == 0.1.2 && $(json "$out" 'j["ready"]') == False ]] ||
    fail "launcher_check: $out"

step "done"
