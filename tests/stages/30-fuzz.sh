# The fuzz targets of tests/fuzz under libFuzzer with ASan, UBSan and
# LeakSanitizer: each reader of outside bytes for 20 s from its seeds and
# what earlier runs found. tests/fuzz/long.sh runs them for an hour each.
"$ROOT/tests/fuzz/run.sh" 20 "$JOBS"
