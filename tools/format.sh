#!/usr/bin/env bash
# Formats the C++ sources with clang-format 16 and the root's .clang-format.
#   tools/format.sh --all       every C++ file of the repository; empties the
#                               list of files not formatted yet
#   tools/format.sh FILE...     those files, dropped from that list
#   tools/format.sh --check     the lint stage's check: fails naming each file
#                               clang-format would change that is not on the
#                               list, and each file on it that needs no change
#   tools/format.sh --relist    writes the list anew: the files clang-format
#                               would change now (after files were moved)
# The list, tests/lint/unformatted.txt, holds the files written before the
# formatter came; every other file is checked.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
FORMAT=clang-format-16
LIST=tests/lint/unformatted.txt

# The C++ files of the repository, one a line.
sources() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -- '*.cpp' '*.h' '*.c' | while read -r f; do [[ -f $f ]] && echo "$f"; done
    else
        find src tools tests bench -name '*.cpp' -o -name '*.h' -o -name '*.c' | sort
    fi
}

listed() { grep -v '^#' "$LIST" 2>/dev/null || true; }

# Rewrites the list without the files given on standard input.
unlist() {
    local keep
    keep=$(grep -vxF -f /dev/stdin <(listed) || true)
    { grep '^#' "$LIST"; [[ -z $keep ]] || echo "$keep"; } >"$LIST.new"
    mv "$LIST.new" "$LIST"
}

# The files clang-format would change, one a line.
unformatted() {
    sources | xargs -r "$FORMAT" --dry-run 2>&1 |
        sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u
}

check() {
    local failed=0 f
    declare -A skip=() changed=()
    while read -r f; do skip[$f]=1; done < <(listed)
    while read -r f; do changed[$f]=1; done < <(unformatted)
    while read -r f; do
        if [[ -n ${skip[$f]:-} && -z ${changed[$f]:-} ]]; then
            echo "$f: formatted already; take it off $LIST" >&2
            failed=1
        elif [[ -z ${skip[$f]:-} && -n ${changed[$f]:-} ]]; then
            echo "$f: not formatted; run tools/format.sh $f" >&2
            failed=1
        fi
    done < <(sources)
    return "$failed"
}

case ${1:-} in
    --check) check ;;
    --all)
        sources | xargs -r "$FORMAT" -i
        grep '^#' "$LIST" >"$LIST.new"
        mv "$LIST.new" "$LIST"
        ;;
    --relist)
        { grep '^#' "$LIST"; unformatted; } >"$LIST.new"
        mv "$LIST.new" "$LIST"
        ;;
    "" | -*)
        echo "usage: tools/format.sh --all | --check | --relist | FILE..." >&2
        exit 2
        ;;
    *)
        "$FORMAT" -i "$@"
        printf '%s\n' "$@" | unlist
        ;;
esac
