#!/usr/bin/env bash
# ./run demo [--crashing-update] [--keep] [--port N] [--rate MIB]
#
# Builds the launcher against a release server on 127.0.0.1, publishes a demo
# game there (1.0.0 on "stable", 1.2.0 on "beta"), serves it with nginx and
# opens the launcher window with a data directory of its own. Pressing Enter
# in this terminal publishes 1.1.0 on "stable", an update that changes only
# part of the data. Closing the window stops everything the demo started.
#
#   --crashing-update  1.1.0's executable dies of a signal at once, so the
#                      launcher's recovery can be seen
#   --keep             keep what the launcher installed in earlier demo runs
#   --port N           the server's port (default 8765, or TALVENOR_DEMO_PORT)
#   --rate MIB         the server sends at most MIB MiB/s per request
#                      (default 1.25: with the launcher's requests in flight
#                      the first install takes about half a minute, so
#                      progress, pause and the update's reuse can be
#                      followed; 0 for no limit)
#
# JOBS limits the build's parallel jobs (default: every processor).
#
# Everything the demo keeps lives in $XDG_DATA_HOME/talvenor-demo (by default
# ~/.local/share/talvenor-demo): the release key, the generated game data,
# the server directory and the launcher's data directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
BUILD=$ROOT/build-demo

usage() {
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
    exit 2
}

crashing=no
keep=no
port=${TALVENOR_DEMO_PORT:-8765}
rate=1.25
while (($#)); do
    case $1 in
        --crashing-update) crashing=yes ;;
        --keep) keep=yes ;;
        --port) (($# > 1)) || usage; port=$2; shift ;;
        --port=*) port=${1#--port=} ;;
        --rate) (($# > 1)) || usage; rate=$2; shift ;;
        --rate=*) rate=${1#--rate=} ;;
        -h | --help) usage ;;
        *) echo "demo: unknown option $1" >&2; usage ;;
    esac
    shift
done
if ! [[ $port =~ ^[0-9]+$ ]] || ((port < 1024 || port > 65535)); then
    echo "demo: the port must be a number from 1024 to 65535, not \"$port\"" >&2
    exit 2
fi
if ! [[ $rate =~ ^[0-9]{1,5}(\.[0-9]{1,3})?$ ]]; then
    echo "demo: the rate must be a number of MiB/s, not \"$rate\"" >&2
    exit 2
fi
# nginx takes whole KiB.
rate_kib=$(awk -v mib="$rate" 'BEGIN { printf "%d", mib * 1024 }')

say() { printf '\033[1mdemo:\033[0m %s\n' "$*" >&2; }

source "$ROOT/deps/need.sh"

# True while something accepts connections on 127.0.0.1:$1.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

need build demo

if [[ ${XDG_DATA_HOME:-} == /* ]]; then
    DEMO=$XDG_DATA_HOME/talvenor-demo
else
    DEMO=$HOME/.local/share/talvenor-demo
fi
mkdir -p "$DEMO"
chmod 700 "$DEMO"
KEY=$DEMO/release.key
SERVER=$DEMO/server
URL=http://127.0.0.1:$port

if listening "$port"; then
    echo "demo: something already listens on 127.0.0.1:$port; stop it or pick another port with --port N" >&2
    exit 1
fi

# --- Build -------------------------------------------------------------------
configure() {
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTALVENOR_TESTS=OFF -DTALVENOR_BENCH=OFF "$@" >/dev/null
}
publish() { "$BUILD/tools/publish/talvenor-publish" "$@"; }

# The key is built into the launcher, so a demo without one first builds the
# publisher alone to make it.
if [[ ! -f $KEY ]]; then
    say "making the demo's release key in $KEY"
    configure -DTALVENOR_SERVER_URL= -DTALVENOR_SERVER_KEY=
    cmake --build "$BUILD" -j "$JOBS" --target talvenor-publish
    publish keygen --key "$KEY" >/dev/null
fi
public_key=$(publish public-key --key "$KEY" 2>/dev/null || true)
if [[ -z $public_key ]]; then
    configure -DTALVENOR_SERVER_URL= -DTALVENOR_SERVER_KEY=
    cmake --build "$BUILD" -j "$JOBS" --target talvenor-publish
    public_key=$(publish public-key --key "$KEY")
fi

say "building the launcher for $URL/updates in $BUILD"
configure -DTALVENOR_SERVER_URL="$URL/updates" -DTALVENOR_SERVER_KEY="$public_key" \
    -DTALVENOR_SITE_URL="$URL/"
cmake --build "$BUILD" -j "$JOBS" --target talvenor-launcher talvenor-publish \
    talvenor-demo-game talvenor-demo-game-crashing talvenor-demo-data
LAUNCHER=$BUILD/src/main/talvenor-launcher
GAME_BIN=$BUILD/tools/demo/game

# --- The demo game -------------------------------------------------------------
# Each data file is a list of segments of seeded pseudo-random streams
# (talvenor-demo-data); a file is generated once per distinct list and kept
# in the cache, and the version directories are hard links into it.
#
# 1.1.0 inserts 6 MiB into world.pak, rewrites 2 MiB near its end and
# replaces intro.video: about 20 MiB of 306 MiB are new, the rest is found
# on disk. 1.2.0 (beta) also rewrites 16 MiB of textures.pak and adds a file.
WORLD_1=1:0:128M
WORLD_2="1:0:60M 11:0:6M 1:60M:64M 12:0:2M 1:126M:2M"
TEXTURES_1=2:0:96M
TEXTURES_3="2:0:40M 13:0:16M 2:56M:40M"
SOUNDS_1=3:0:64M
INTRO_1=4:0:12M
INTRO_2=5:0:12M
WINTER_3=14:0:8M

CACHE=$DEMO/cache
GAMES=$DEMO/games
mkdir -p "$CACHE" "$GAMES"

# data_file VERSION_DIR NAME SEGMENTS
data_file() {
    local dir=$1 name=$2 segments=$3 cached
    cached=$CACHE/$(printf '%s' "$segments" | sha256sum | cut -c1-16)
    if [[ ! -f $cached ]]; then
        # shellcheck disable=SC2086 # the segments are separate arguments
        "$GAME_BIN/talvenor-demo-data" "$cached" $segments
    fi
    mkdir -p "$(dirname "$dir/$name")"
    ln -f "$cached" "$dir/$name"
}

# game VERSION EXECUTABLE FILE=SEGMENTS...
game() {
    local version=$1 executable=$2 dir=$GAMES/$1 entry
    shift 2
    rm -rf "$dir"
    mkdir -p "$dir/data"
    for entry in "$@"; do data_file "$dir" "${entry%%=*}" "${entry#*=}"; done
    cp "$executable" "$dir/talvenor.x86_64"
    printf '%s\n' "$version" > "$dir/data/version.txt"
}

say "preparing the demo game (about 300 MiB, generated once into $CACHE)"
game 1.0.0 "$GAME_BIN/talvenor-demo-game" \
    "data/world.pak=$WORLD_1" "data/textures.pak=$TEXTURES_1" \
    "data/sounds.pak=$SOUNDS_1" "data/intro.video=$INTRO_1"
update_executable=$GAME_BIN/talvenor-demo-game
[[ $crashing == no ]] || update_executable=$GAME_BIN/talvenor-demo-game-crashing
game 1.1.0 "$update_executable" \
    "data/world.pak=$WORLD_2" "data/textures.pak=$TEXTURES_1" \
    "data/sounds.pak=$SOUNDS_1" "data/intro.video=$INTRO_2"
game 1.2.0 "$GAME_BIN/talvenor-demo-game" \
    "data/world.pak=$WORLD_2" "data/textures.pak=$TEXTURES_3" \
    "data/sounds.pak=$SOUNDS_1" "data/intro.video=$INTRO_2" "data/winter.pak=$WINTER_3"

# --- The release server --------------------------------------------------------
# Objects never change under their name and are kept between runs; the
# catalogues start over, so 1.0.0 can be published again below 1.1.0.
mkdir -p "$SERVER/updates" "$SERVER/download" "$SERVER/site"
rm -f "$SERVER/updates/"*.signed

# release VERSION CHANNEL TITLE NOTES
release() {
    publish release --key "$KEY" --game "$GAMES/$1" --server "$SERVER/updates" \
        --version "$1" --channel "$2" --title "$3" --notes "$4" --quiet
}

say "publishing 1.0.0 on stable and 1.2.0 on beta"
release 1.0.0 stable "Демо: первая версия" \
    "Демонстрационная сборка: 300 МиБ данных, чтобы были видны установка, пауза и докачка."
release 1.2.0 beta "Демо: бета" \
    "Бета-канал: обновление 1.1.0 и ещё 24 МиБ новых данных."

# The server offers the launcher the demo runs, so the launcher's own check
# answers "up to date".
launcher_version=$(sed -n 's/.*LAUNCHER_VERSION = "\([0-9.]*\)".*/\1/p' "$BUILD/src/lib/generated/build_config.h")
publish launcher --key "$KEY" --server "$SERVER/updates" --version "$launcher_version" \
    --executable "$LAUNCHER" --force >/dev/null

# A stand-in for the game's site, so that its links and the usage collector
# stay on this machine.
for page in index.html devlog/index.html privacy.html; do
    mkdir -p "$(dirname "$SERVER/site/$page")"
    printf '<!DOCTYPE html><meta charset="utf-8"><title>Талвенор</title><p>Демо-сайт Талвенора (%s).</p>\n' \
        "$page" > "$SERVER/site/$page"
done
chmod -R a+rX "$SERVER"

# --- Running ---------------------------------------------------------------------
nginx_pid=
launcher_pid=
PREFIX=$(mktemp -d "${TMPDIR:-/tmp}/talvenor-demo-nginx.XXXXXX")

# shellcheck disable=SC2317 # called by the traps below
stop() {
    local status=$?
    trap - EXIT INT TERM HUP
    # The launcher leads a process group of its own, which also holds a
    # game it started; a game run outlives the window, the demo does not.
    if [[ -n $launcher_pid ]]; then
        kill -TERM -- "-$launcher_pid" 2>/dev/null || true
        wait "$launcher_pid" 2>/dev/null || true
        kill -KILL -- "-$launcher_pid" 2>/dev/null || true
    fi
    if [[ -n $nginx_pid ]]; then
        kill -TERM "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    if [[ -n ${collector_pid:-} ]]; then
        kill -TERM "$collector_pid" 2>/dev/null || true
        wait "$collector_pid" 2>/dev/null || true
    fi
    rm -rf "$PREFIX"
    exit "$status"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# The launcher posts its usage events to the site's "measure"; nginx hands
# them to talvenor-collect on SQLite, as docs/collecting.md sets up a site.
cmake --build "$BUILD" -j "$JOBS" --target talvenor-collect >/dev/null
COLLECT=$BUILD/tools/collect/talvenor-collect
STATISTICS=$DEMO/statistics.sqlite
"$COLLECT" serve --database "$STATISTICS" --listen 127.0.0.1:0 >"$PREFIX/collect.out" 2>"$PREFIX/collect.err" &
collector_pid=$!
collect_port=
for _ in $(seq 100); do
    collect_port=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$PREFIX/collect.out")
    [[ -n $collect_port ]] && break
    kill -0 "$collector_pid" 2>/dev/null || break
    sleep 0.05
done
if [[ -z $collect_port ]]; then
    echo "demo: talvenor-collect did not start:" >&2
    cat "$PREFIX/collect.err" >&2 || true
    exit 1
fi

# The same locations and headers as docs/hosting.md, below /updates/; the
# launcher's own files below /download/; the site at /
# (tools/nginx/serve.py writes the configuration and becomes nginx).
python3 "$ROOT/tools/nginx/serve.py" --prefix "$PREFIX" --root "$SERVER" --port "$port" --rate "${rate_kib}k" \
    --site "$SERVER/site" --access-log "$DEMO/access.log" \
    --location "location ~ \"^/measure(/[0-9a-f]{32})?\$\" { proxy_pass http://127.0.0.1:$collect_port; }" &
nginx_pid=$!
for _ in $(seq 100); do
    listening "$port" && break
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
done
if ! listening "$port"; then
    echo "demo: nginx did not start on 127.0.0.1:$port:" >&2
    cat "$PREFIX/error.log" >&2 || true
    exit 1
fi
say "serving $SERVER on $URL (requests: $DEMO/access.log)"

# The launcher sees only the demo's data directory; the developer's own
# launcher data stays untouched.
export XDG_DATA_HOME=$DEMO/home
if [[ $keep == no ]]; then rm -rf "$XDG_DATA_HOME"; fi
mkdir -p "$XDG_DATA_HOME"
setsid "$LAUNCHER" &
launcher_pid=$!

update_title="Демо: обновление"
update_notes="Меняет около 20 МиБ из 306: остальное лаунчер берёт «Из игры»."
if [[ $crashing == yes ]]; then
    update_title="Демо: сломанное обновление"
    update_notes="Игра этой версии падает при запуске; лаунчер вернёт предыдущую версию."
fi
say "the launcher is open (data in $XDG_DATA_HOME/org.talvenor.Launcher)."
say "install 1.0.0 there, then press Enter here to publish 1.1.0 on stable and press ↻ in the launcher."

# Enter publishes the update once; the demo ends with the window.
published=no
while kill -0 "$launcher_pid" 2>/dev/null; do
    if [[ $published == no ]]; then
        if read -r -t 1 _; then
            release 1.1.0 stable "$update_title" "$update_notes"
            published=yes
            say "1.1.0 is on stable$([[ $crashing == yes ]] && echo ', and it crashes at start')."
        elif (($? <= 128)); then
            published=eof # standard input ended: nothing more to publish
        fi
    else
        sleep 0.5
    fi
done
status=0
wait "$launcher_pid" || status=$?
say "the launcher closed with status $status"
if "$COLLECT" report --database "$STATISTICS" --format html --output "$DEMO/statistics.html"; then
    say "usage statistics of the demo runs: $DEMO/statistics.html ($COLLECT report --database $STATISTICS)"
fi
exit "$status"
