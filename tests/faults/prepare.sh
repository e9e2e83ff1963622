# Sourced by tests/stages/40-faults.sh and tests/faults/kill_long.sh: builds
# talvenor-action and talvenor-publish against a release server on
# 127.0.0.1 (the address and key are build settings) and the power-cut seam,
# and sets FAULTS_DIR, FAULTS_PORT, FAULTS_ARGS for the drivers.
faults_prepare() {
    local root=$1 jobs=$2
    ROOT=${ROOT:-$root}
    FAULTS_DIR=$root/build-faults
    mkdir -p "$FAULTS_DIR"
    FAULTS_PORT=$(python3 "$root/tests/faults/faultlib.py" "$FAULTS_DIR/port")
    # Optimised: the drivers hash and move hundreds of MiB per run.
    cmake -S "$root" -B "$FAULTS_DIR" -G Ninja -DTALVENOR_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
        -DTALVENOR_TESTS=OFF -DTALVENOR_BENCH=OFF -DTALVENOR_SERVER_URL="http://127.0.0.1:$FAULTS_PORT/updates" \
        -DTALVENOR_SERVER_KEY="$(faults_key "$FAULTS_DIR")" >/dev/null
    cmake --build "$FAULTS_DIR" -j "$jobs" --target talvenor-action talvenor-publish
    cc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$FAULTS_DIR/powercut.so" "$root/tests/faults/powercut.c" -ldl
    # shellcheck disable=SC2034 # for the stage that sources this file
    FAULTS_ARGS=(--action "$FAULTS_DIR/tools/action/talvenor-action"
                 --publisher "$FAULTS_DIR/tools/publish/talvenor-publish"
                 --key "$FAULTS_DIR/server.key" --port "$FAULTS_PORT")
}

# The signing key lives only in the build directory and is made once, by
# this build's own publisher (built first without a server when there is no
# key yet).
faults_key() {
    local dir=$1 publisher=$1/tools/publish/talvenor-publish
    if [[ ! -f $dir/server.key ]]; then
        cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVENOR_TESTS=OFF -DTALVENOR_BENCH=OFF \
            -DTALVENOR_SERVER_URL= -DTALVENOR_SERVER_KEY= >/dev/null
        cmake --build "$dir" --target talvenor-publish >/dev/null
        "$publisher" keygen --key "$dir/server.key" >/dev/null
    fi
    "$publisher" public-key --key "$dir/server.key"
}
