# The LAN party (tests/lan/party.py): launcher hosts in network namespaces
# on one bridge, each with its own D-Bus and avahi-daemon, and one release
# server behind the link proxy; the headless front end of the faults'
# build (its release server is on 127.0.0.1) installs from the server and
# from the others, among hosts that leave and peers that lie.
source "$ROOT/tests/faults/prepare.sh"
faults_prepare "$ROOT" "${JOBS:?}"
cmake --build "$ROOT/build" -j "$JOBS" --target talvenor-link-proxy
python3 "$ROOT/tests/lan/party.py" run "${FAULTS_ARGS[@]}" --proxy "$ROOT/build/bench/talvenor-link-proxy" \
    --work "$FAULTS_DIR/lan"
unset -f faults_prepare faults_key
