# The C++ unit and integration tests and every other test CMake registers
# (the page and the window under Xvfb, the desktop files), on the test build.
ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS" --timeout 600
