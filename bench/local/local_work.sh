# Sourced by bench/run.sh: the local work of an update. A game of
# BENCH_LOCAL_MIB (4 GiB) in 20 files, whose update rewrites about 10 MB
# (the large file with 20 edits of 4 KiB and one insertion of 1 MiB, and
# 3 MiB in each of three packs), is updated by talvenor-action from nginx
# on 127.0.0.1, where the download of those 10 MB is a small part of the
# time. Beside it, in the same run and alternated with it, the least that
# a tool that copies the game and checks the copy must do: `cp -r
# --reflink=auto` of the installed version and `sha256sum` of every copied
# file; the same followed by `sync`, since the launcher flushes the new
# version to disk before it switches and cp does not; and the copy checked
# with `openssl dgst -sha256`, which uses the SHA instructions that
# sha256sum lacks here. All find the installed game in the page cache.
# Medians of BENCH_RUNS.
#
# Settings (environment):
#   BENCH_LOCAL_MIB=4096   size of the game in MiB

LOCAL_MIB=${BENCH_LOCAL_MIB:-4096}
LOCAL_SRV=$SRV/local$LOCAL_MIB

if [[ ! -e $LOCAL_SRV-2/stable-linux.signed ]]; then
    say "bench: making the $LOCAL_MIB MiB game and its 10 MB update"
    game "$DATA/local1" "$LOCAL_MIB" local1
    cp -a "$DATA/local1" "$DATA/local2"
    python3 "$SCEN/edit.py" "$DATA/local1/data/world.pak" "$DATA/local2/data/world.pak" 17
    for pack in 03 09 15; do
        # shellcheck disable=SC2154 # MiB is bench/run.sh's, which sources this file
        python3 "$SCEN/edit.py" --overwrite $((3 * MiB)) "$DATA/local1/data/pack$pack.pak" \
            "$DATA/local2/data/pack$pack.pak" "1$pack"
    done
    rm -rf "$LOCAL_SRV-1" "$LOCAL_SRV-2"
    release "$DATA/local1" "$LOCAL_SRV-1" 1.0.0
    cp -al "$LOCAL_SRV-1" "$LOCAL_SRV-2"
    rm "$LOCAL_SRV-2/stable-linux.signed"
    cp "$LOCAL_SRV-1/stable-linux.signed" "$LOCAL_SRV-2/"
    release "$DATA/local2" "$LOCAL_SRV-2" 1.1.0
    rm -rf "$DATA/local1" "$DATA/local2"
fi
python3 "$SCEN/new_blocks.py" "$LOCAL_SRV-1/stable-linux.signed" "$LOCAL_SRV-2/stable-linux.signed" > "$RUN/new_blocks"
record local "new blocks (cut rule)" block_bytes "$(cat "$RUN/new_blocks")"

# The installed 1.0.0; each run updates a hard-linked copy of it, which the
# installer only reads.
if [[ ! -d $RUN/local_v1 ]]; then
    serve "$LOCAL_SRV-1"
    home "$RUN/local_v1"
    action "$RUN/local_v1" > /dev/null
fi
LOCAL_GAME=$(find "$RUN/local_v1" -maxdepth 4 -type d -path '*/games/stable/1.0.0')
serve "$LOCAL_SRV-2"

local_peer() { # local_peer SUBJECT HASHER [sync]
    local t0 t1
    rm -rf "${RUN:?}/local_copy"
    sync
    t0=$(now)
    cp -r --reflink=auto "$LOCAL_GAME" "$RUN/local_copy"
    # shellcheck disable=SC2086 # the hasher is a command and its options
    (cd "$RUN/local_copy" && find . -type f -print0 | xargs -0 $2 > /dev/null)
    [[ -z ${3:-} ]] || sync
    t1=$(now)
    record local "$1" wall_s "$(elapsed "$t0" "$t1")"
    rm -rf "${RUN:?}/local_copy"
}

for _ in $(seq "$RUNS"); do
    rm -rf "${RUN:?}/local_home"
    cp -al "$RUN/local_v1" "$RUN/local_home"
    sync
    lines=$(log_lines)
    t0=$(now)
    # shellcheck disable=SC2016 # expanded by the inner bash
    /usr/bin/time -f '%M' -o "$RUN/rss" bash -c 'XDG_DATA_HOME=$0 "$1" apply stable 2>/dev/null' \
        "$RUN/local_home" "$ACTION" > "$RUN/reply"
    t1=$(now)
    record local talvenor-action wall_s "$(elapsed "$t0" "$t1")"
    record local talvenor-action peak_rss_kib "$(cat "$RUN/rss")"
    record local talvenor-action sent_bytes "$(sent_since "$lines")"
    record local talvenor-action block_bytes "$(downloaded < "$RUN/reply")"
    rm -rf "${RUN:?}/local_home"

    local_peer "cp --reflink=auto + sha256sum" sha256sum
    local_peer "cp --reflink=auto + sha256sum + sync" sha256sum sync
    local_peer "cp --reflink=auto + openssl dgst -sha256" "openssl dgst -sha256"
done

LOCAL_RATIOS=$(python3 - "$RESULTS" <<'EOF'
import collections, statistics, sys
walls = collections.defaultdict(list)
for line in open(sys.argv[1]):
    scenario, subject, metric, value = line.rstrip("\n").split("\t")
    if scenario == "local" and metric == "wall_s":
        walls[subject].append(float(value))
rss = collections.defaultdict(list)
for line in open(sys.argv[1]):
    scenario, subject, metric, value = line.rstrip("\n").split("\t")
    if scenario == "local" and metric == "peak_rss_kib":
        rss[subject].append(float(value))
ours = statistics.median(walls["talvenor-action"])
out = [f"launcher {ours:.2f} s (peak RSS {statistics.median(rss['talvenor-action']) / 1024:.1f} MiB)"]
for subject in ("cp --reflink=auto + sha256sum", "cp --reflink=auto + sha256sum + sync",
                "cp --reflink=auto + openssl dgst -sha256"):
    theirs = statistics.median(walls[subject])
    out.append(f"{subject} {theirs:.2f} s (ratio {ours / theirs:.2f})")
print("; ".join(out))
EOF
)
note "Local work of an update of a $LOCAL_MIB MiB game with a 10 MB change (medians of $RUNS): $LOCAL_RATIOS; target ≤ 1.0× cp --reflink=auto + sha256sum."
