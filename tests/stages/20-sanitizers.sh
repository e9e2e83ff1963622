# The C++ suite under AddressSanitizer with UndefinedBehaviorSanitizer (and
# LeakSanitizer, which comes with ASan), then the threaded parts under
# ThreadSanitizer. Every test that runs a program of the sanitizer build
# runs; the tests driven by a script of their own (the page and the shell in
# WebKitGTK under Xvfb, the desktop files) are left out, because WebKit, GTK
# and GLib are not built with sanitizers and would report their own memory as
# lost or raced. Any report fails the test that made it.

# Unit and integration test programs, and the fuzz targets as corpus
# replays, of a configured build directory.
sanitizer_targets() {
    cmake --build "$1" --target help | sed -n 's/^\([a-z_]*_\(tests\|fuzz\)\): phony$/\1/p'
}

# The ctest names whose command is not a program of the build directory.
sanitizer_script_tests() {
    ctest --test-dir "$1" --show-only=json-v1 | python3 -c '
import json, sys
build = sys.argv[1] + "/"
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or [""]
    if not command[0].startswith(build):
        print(test["name"])
' "$1"
}

sanitizers_stage() {
    local asan=$ROOT/build-asan tsan=$ROOT/build-tsan
    # -O0 -g1: building, not running, is what costs here, and line tables
    # are enough for the reports' stacks.
    local common=(-DTALVENOR_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
                  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1")

    # The main build runs the chunker's tests on the assembly cut search;
    # this one runs them on the portable search.
    configure "$asan" "${common[@]}" -DTALVENOR_SANITIZE=address,undefined -DTALVENOR_PORTABLE_CUT=ON
    local targets
    mapfile -t targets < <(sanitizer_targets "$asan")
    cmake --build "$asan" -j "$JOBS" --target "${targets[@]}"
    local names skipped
    names=$(sanitizer_script_tests "$asan")
    # shellcheck disable=SC2001,SC2016 # a backslash before each regex character of the names, $ among them
    skipped=$(sed 's/[].[\\*^$()+?{|]/\\&/g' <<<"$names" | paste -sd '|')
    echo "ASan+UBSan: ${#targets[@]} programs; left out: ${names//$'\n'/ }" >&2
    ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$asan" --output-on-failure -j "$JOBS" --timeout 600 ${skipped:+-E "^($skipped)\$"}

    # The threads: the usage sender and the usage file's lock, "pause" and
    # the channel lock between operations on worker threads, the installer
    # and the feed client's transfers, and the parallel downloads with their
    # out-of-order blocks and first failure.
    configure "$tsan" "${common[@]}" -DTALVENOR_SANITIZE=thread
    cmake --build "$tsan" -j "$JOBS" --target usage_tests main_tests lib_tests faults_tests
    local tsan_options=halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp
    echo "TSan: usage_tests, main_tests, lib_tests (locks, installer, fetch), faults_tests (parallel downloads)" >&2
    TSAN_OPTIONS=$tsan_options "$tsan/tests/lib_tests" --gtest_brief=1 \
        '--gtest_filter=Files.*:InstallTest.*:ApplyReporter.*:FeedTest.Fetch*:ProgressBoard.*' &
    local lib=$!
    if ! TSAN_OPTIONS=$tsan_options "$tsan/tests/usage/usage_tests" --gtest_brief=1 ||
        ! TSAN_OPTIONS=$tsan_options "$tsan/tests/main/main_tests" --gtest_brief=1 ||
        ! TSAN_OPTIONS=$tsan_options "$tsan/tests/faults/faults_tests" --gtest_brief=1 '--gtest_filter=ParallelTest.*'; then
        kill "$lib"
        wait "$lib" || true
        return 1
    fi
    wait "$lib"
}

sanitizers_stage
