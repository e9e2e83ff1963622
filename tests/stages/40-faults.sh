# Faults from outside (tests/faults): "apply" killed at 50 points of an
# install and an update of 200 MiB and resumed, a power cut at every
# operation of one update, and a full disk at different points of both.
# They run the headless front end against nginx on 127.0.0.1; the hostile
# server table and the lock tests are gtest cases in the main build.
source "$ROOT/tests/faults/prepare.sh"
faults_prepare "$ROOT" "${JOBS:?}"
python3 "$ROOT/tests/faults/kill.py" "${FAULTS_ARGS[@]}" --work "$FAULTS_DIR/kill" --kills 50
python3 "$ROOT/tests/faults/powercut.py" "${FAULTS_ARGS[@]}" --shim "$FAULTS_DIR/powercut.so" \
    --work "$FAULTS_DIR/powercut" --resume-every 1
python3 "$ROOT/tests/faults/full_disk.py" "${FAULTS_ARGS[@]}" --work "$FAULTS_DIR/full-disk"
unset -f faults_prepare faults_key
