# The hardening of the programs players and servers run, read from the
# executables of the test build with readelf: position-independent, the
# whole GOT read-only after start (RELRO and BIND_NOW), the stack protector,
# fortified libc calls, the standard library's bounds checks, every compile
# unit built with the stack protector, stack clash probes and control-flow
# protection, and on x86-64 the IBT and shadow stack notes in every object
# the executable is linked from.

hardening_check() {
    local build=$1 target=$2
    local exe=$build/$target problems=()
    local header dynamic symbols
    if [[ ! -x $exe ]]; then
        echo "$target: not built" >&2
        return 1
    fi
    header=$(readelf -hW "$exe")
    dynamic=$(readelf -dW "$exe")
    symbols=$(readelf --dyn-syms -W "$exe")

    grep -q 'Type: *DYN' <<<"$header" && grep -q 'FLAGS_1.*PIE' <<<"$dynamic" ||
        problems+=("not a position-independent executable")
    readelf -lW "$exe" | grep -q GNU_RELRO || problems+=("no RELRO segment")
    grep -Eq 'BIND_NOW|FLAGS_1.* NOW' <<<"$dynamic" || problems+=("no BIND_NOW, so RELRO is partial")
    grep -q ' __stack_chk_fail' <<<"$symbols" || problems+=("no stack protector (__stack_chk_fail)")
    grep -Eo ' __[a-z0-9_]+_chk' <<<"$symbols" | grep -vq __stack_chk ||
        problems+=("no fortified libc call (__*_chk): _FORTIFY_SOURCE is off")
    grep -q __glibcxx_assert_fail <<<"$symbols" || problems+=("no _GLIBCXX_ASSERTIONS (std::__glibcxx_assert_fail)")

    # The options g++ records in each compile unit's debug information.
    local producers flag units="no debug information to read the compile units' options from"
    producers=$(readelf -p .debug_str "$exe" 2>/dev/null | grep -o 'GNU C[^]]*' || true)
    if [[ -n $producers ]]; then
        units="compile units with $(echo -fstack-protector-strong -fstack-clash-protection -fcf-protection)"
        for flag in -fstack-protector-strong -fstack-clash-protection -fcf-protection; do
            grep -vq -- "$flag" <<<"$producers" && problems+=("compile units without $flag")
        done
    fi

    local cet="not x86-64"
    if [[ $(uname -m) == x86_64 ]]; then
        local objects=() object lacking=()
        mapfile -t objects < <(ninja -C "$build" -t inputs "$target" | grep -E '\.(o|a)$')
        for object in "${objects[@]}"; do
            [[ $object == /* ]] || object=$build/$object
            # An archive prints the notes of each member.
            local members=1 marked
            [[ $object != *.a ]] || members=$(ar t "$object" | wc -l)
            marked=$(readelf -nW "$object" | grep -c 'x86 feature: IBT, SHSTK' || true)
            ((marked >= members)) || lacking+=("${object#"$build"/}")
        done
        ((${#lacking[@]} == 0)) ||
            problems+=("${#lacking[@]} of ${#objects[@]} objects without the IBT and shadow stack notes, as ${lacking[*]:0:3}")
        if readelf -nW "$exe" | grep -q 'x86 feature: IBT, SHSTK'; then
            cet="IBT and SHSTK notes"
        else
            # The linker keeps the notes only when every input has them, the
            # C library's start files included; Debian 12 builds those
            # without, so only our own objects can carry them there.
            local start
            for start in Scrt1.o crti.o crtn.o; do
                readelf -nW "$(gcc -print-file-name="$start")" | grep -q 'x86 feature: IBT, SHSTK' ||
                    lacking+=("$start")
            done
            if [[ " ${lacking[*]} " == *" Scrt1.o "* ]]; then
                cet="IBT and SHSTK notes in all ${#objects[@]} objects, not in the C library's start files"
            else
                problems+=("no IBT and shadow stack notes although the start files have them")
            fi
        fi
    fi

    if ((${#problems[@]})); then
        local problem
        for problem in "${problems[@]}"; do echo "$target: $problem" >&2; done
        return 1
    fi
    echo "$target: PIE, full RELRO, stack protector, fortified, assertions; $units; $cet" >&2
}

hardening_stage() {
    local build=$ROOT/build target failed=0
    for target in src/main/talvenor-launcher tools/action/talvenor-action tools/publish/talvenor-publish \
        tools/collect/talvenor-collect; do
        hardening_check "$build" "$target" || failed=1
    done
    return "$failed"
}

hardening_stage
unset -f hardening_stage hardening_check
