# Sourced by ./run, ./run bench and ./run demo: need LIST... installs the
# Debian packages of deps/LIST.txt that are not installed yet, through sudo
# when not root.
need() {
    local deps_dir wanted=() missing=() p list
    deps_dir=$(dirname "${BASH_SOURCE[0]}")
    for list in "$@"; do
        while read -r p; do
            [[ -z $p || $p == \#* ]] || wanted+=("$p")
        done < "$deps_dir/$list.txt"
    done
    for p in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    echo "Installing: ${missing[*]}" >&2
    local sudo=()
    ((EUID == 0)) || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
