# The whole launcher end to end (tests/e2e): two automation-enabled builds of
# the real launcher, one against nginx on 127.0.0.1 serving releases made by
# talvenor-publish, one without a release server against a stand-in for
# itch.io, both driven through their page by WebKitWebDriver under Xvfb, on
# pytest with selenium's WebKitGTK driver.
# The addresses are build settings, so the ports are chosen here, before the
# builds, and kept in the build directory while they stay free.

e2e_stage() {
    local server_build=$ROOT/build-e2e itch_build=$ROOT/build-e2e-itch
    local publisher=$ROOT/build/tools/publish/talvenor-publish
    local key=$server_build/server.key
    mkdir -p "$server_build" "$itch_build"
    [[ -x $publisher ]] || cmake --build "$ROOT/build" --target talvenor-publish
    # The key pair lives only in the build directory and is made once.
    [[ -f $key ]] || "$publisher" keygen --key "$key" >/dev/null
    local public
    public=$("$publisher" public-key --key "$key")

    local port itch_port
    port=$(e2e_port "$server_build/port")
    itch_port=$(e2e_port "$itch_build/port" "$port")

    # -O0: these builds are compiled on every run of the suite, and speed is
    # not what they test.
    local app_id=org.talvenor.Launcher
    local common=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DTALVENOR_TESTS=OFF -DTALVENOR_BENCH=OFF
                  -DTALVENOR_AUTOMATION=ON "-DTALVENOR_APP_ID=$app_id")
    configure "$server_build" "${common[@]}" -DTALVENOR_SERVER_URL="http://127.0.0.1:$port/updates" \
        -DTALVENOR_SERVER_KEY="$public" -DTALVENOR_ITCH_API=https://itch.io
    configure "$itch_build" "${common[@]}" -DTALVENOR_SERVER_URL= -DTALVENOR_SERVER_KEY= \
        -DTALVENOR_ITCH_API="http://127.0.0.1:$itch_port"
    cmake --build "$server_build" -j "$JOBS" --target talvenor-launcher
    cmake --build "$itch_build" -j "$JOBS" --target talvenor-launcher

    # The launcher of a default build has none of the automation code.
    local shipped=$ROOT/build/src/main/talvenor-launcher
    if [[ -e $shipped ]] && grep -qa automation-started "$shipped"; then
        echo "the default build of the launcher allows automation" >&2
        return 1
    fi
    grep -qa automation-started "$server_build/src/main/talvenor-launcher"

    # Debian's pytest-3 runs on the system's Python, which has Debian's
    # selenium; -s shows the flows' figures as they come.
    PYTHONDONTWRITEBYTECODE=1 pytest-3 -q -s "$ROOT/tests/e2e" \
        --launcher "$server_build/src/main/talvenor-launcher" \
        --itch-launcher "$itch_build/src/main/talvenor-launcher" \
        --app-id "$app_id" --publisher "$publisher" --key "$key" --port "$port" --itch-port "$itch_port" \
        --out "$server_build/e2e"

    # The studio's side as README.md's "Installing" gives it, from an empty
    # directory to a report (tests/e2e/studio_walk.sh); its launcher build
    # lives in build-walk/.
    local walk_port
    mkdir -p "$ROOT/build-walk"
    walk_port=$(e2e_port "$ROOT/build-walk/port" "$port" "$itch_port")
    JOBS=$JOBS "$ROOT/tests/e2e/studio_walk.sh" --port "$walk_port"
}

# e2e_port FILE [TAKEN...]: the port stored in FILE when nothing listens on
# it (and it is not TAKEN), else a fresh free one, stored for the next run.
e2e_port() {
    python3 "$ROOT/tests/faults/faultlib.py" "$@"
}

e2e_stage
unset -f e2e_stage e2e_port
