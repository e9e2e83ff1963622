# Sourced by bench/run.sh: the LAN party, six hosts in network namespaces
# with their own avahi-daemon installing a release of BENCH_LAN_MIB MiB
# (512) from one server line of 20 MB/s and 50 ms, one after another and
# all at once, with and without each other (bench/lan/lan_bench.py).
source "$ROOT/tests/faults/prepare.sh"
faults_prepare "$ROOT" "${JOBS:?}"
cmake --build "$BUILD" -j "$JOBS" --target talvenor-link-proxy > /dev/null
while IFS= read -r line; do
    note "${line#lan: }"
done < <(python3 "$ROOT/bench/lan/lan_bench.py" "${FAULTS_ARGS[@]}" --proxy "$BUILD/bench/talvenor-link-proxy" \
    --work "$WORK/lan" --size "${BENCH_LAN_MIB:-512}")
unset -f faults_prepare faults_key
