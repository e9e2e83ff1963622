# Lint. Every part runs, so that one run shows every finding, and any finding
# fails the stage:
# - format: clang-format 16 with .clang-format on the C++ files, through
#   tools/format.sh --check (the files of tests/lint/unformatted.txt, written
#   before the formatter came, excepted);
# - whitespace: the rules of .editorconfig on every text file;
# - clang-tidy 16 with .clang-tidy on src/ and tools/, from the test build's
#   compile commands; a source unchanged since a clean run is not checked
#   again (tests/lint/tidy.py, its record in build-lint/tidy);
# - shellcheck on every shell script, flake8 with .flake8 on every Python
#   file, eslint 9 with tests/lint/eslint.config.mjs on every JavaScript file
#   (npm installs it into tests/lint/node_modules when its lock file changed);
# - the comments that silence any of them (tests/lint/suppressions.py).

# The repository's files matching the patterns that exist, one a line.
lint_files() {
    git -C "$ROOT" ls-files -- "$@" | while read -r f; do [[ -f $ROOT/$f ]] && echo "$f"; done
}

# The files with no extension whose first line starts the interpreter given.
lint_scripts_of() {
    local f line
    while read -r f; do
        [[ ${f##*/} == *.* ]] && continue
        IFS= read -r line <"$ROOT/$f" || true
        [[ $line == "#!"*$1* ]] && echo "$f"
    done < <(lint_files)
}

# shellcheck disable=SC2317 # called through lint_part
lint_eslint() {
    local dir=$ROOT/tests/lint
    if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json"; then
        command -v npm >/dev/null || need npm
        npm ci --prefix "$dir" --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null
        cp "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json"
    fi
    "$dir/node_modules/.bin/eslint" --config "$dir/eslint.config.mjs" --max-warnings 0 "$@"
}

# lint_part NAME COMMAND...: runs one part, noting its time and its failure.
lint_part() {
    local name=$1 started=$SECONDS
    shift
    if ! "$@"; then
        LINT_FAILED+=("$name")
    fi
    LINT_TIMES+=("$name $((SECONDS - started)) s")
}

lint_stage() {
    local shell python js cpp text
    mapfile -t text < <(lint_files ':!tests/fuzz/corpus/*')
    mapfile -t shell < <({ lint_files '*.sh'; lint_scripts_of sh; } | sort -u)
    mapfile -t python < <({ lint_files '*.py'; lint_scripts_of python; } | sort -u)
    mapfile -t js < <(lint_files '*.js')
    mapfile -t cpp < <(lint_files '*.cpp' '*.h' '*.c')
    LINT_FAILED=() LINT_TIMES=()

    # Every script is checked as bash; one for another shell would be
    # checked by the wrong rules.
    local f line others=()
    for f in "${shell[@]}"; do
        IFS= read -r line <"$f" || true
        [[ $line != "#!"* || $line == "#!"*bash* ]] || others+=("$f")
    done
    ((${#others[@]} == 0)) || { echo "not bash: ${others[*]}" >&2; LINT_FAILED+=(shebang); }

    lint_part format tools/format.sh --check
    lint_part whitespace python3 tests/lint/whitespace.py "${text[@]}"
    lint_part clang-tidy python3 tests/lint/tidy.py "$ROOT" "$ROOT/build" "$ROOT/build-lint/tidy" "$JOBS"
    lint_part shellcheck shellcheck --shell=bash --external-sources --format=gcc "${shell[@]}"
    lint_part flake8 flake8 "${python[@]}"
    lint_part eslint lint_eslint "${js[@]}"
    lint_part suppressions python3 tests/lint/suppressions.py "$ROOT" --shell "${shell[@]}" \
        --python "${python[@]}" --cpp "${cpp[@]}"

    local times
    printf -v times '%s, ' "${LINT_TIMES[@]}"
    echo "lint: ${#cpp[@]} C++, ${#shell[@]} shell, ${#python[@]} Python, ${#js[@]} JavaScript files; ${times%, }" >&2
    if ((${#LINT_FAILED[@]})); then
        echo "lint: findings of ${LINT_FAILED[*]}" >&2
        return 1
    fi
}

(cd "$ROOT" && lint_stage)
unset -f lint_files lint_scripts_of lint_eslint lint_part lint_stage
