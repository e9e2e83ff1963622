# The Debian packages of the test build: talvenor-launcher (the launcher and
# its desktop files), talvenor-studio (the publisher, the collector and its
# systemd unit) and their -dbgsym packages. lintian must find no error and
# no warning that an override file does not explain; the collector's unit
# must pass systemd's own checks, and its exposure score is printed.
(
    set -euo pipefail
    cd "$ROOT/build"
    rm -f talvenor-*.deb talvenor-*.ddeb
    cpack -G DEB >/dev/null
    id=$(sed -n 's/^TALVENOR_APP_ID:STRING=//p' CMakeCache.txt)
    suffix=_$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' CMakeCache.txt)_$(dpkg --print-architecture)
    launcher=talvenor-launcher$suffix.deb studio=talvenor-studio$suffix.deb
    fail() { echo "$*" >&2; exit 1; }

    # package, control fields, files
    check() {
        local deb=$1 fields=$2 files=$3 info listing field file
        info=$(dpkg-deb -I "$deb")
        listing=$(dpkg-deb -c "$deb")
        while read -r field; do
            grep -q "^ $field" <<<"$info" || fail "$deb: no \"$field\" in its control file"
        done <<<"$fields"
        for file in $files; do
            grep -q " \./usr/$file\$" <<<"$listing" || fail "$deb: no /usr/$file"
        done
        echo "$deb:" >&2
        awk '$6 !~ /\/$/ {print "  " $1 " " $3 " " $6}' <<<"$listing" >&2
    }
    icons=
    for size in 16 32 48 64 128 256; do icons+=" share/icons/hicolor/${size}x$size/apps/$id.png"; done
    check "$launcher" $'Package: talvenor-launcher\nSection: games\nMaintainer: \nDepends: .*libgtk-3-0.*libwebkit2gtk-4.1-0\nDepends: .*hyphen-ru' \
        "games/talvenor-launcher share/applications/$id.desktop share/metainfo/$id.metainfo.xml
         share/icons/hicolor/scalable/apps/$id.svg $icons share/man/man6/talvenor-launcher.6.gz
         share/doc/talvenor-launcher/copyright share/doc/talvenor-launcher/changelog.gz"
    check "$studio" $'Package: talvenor-studio\nSection: utils\nDepends: .*libsqlite3-0' \
        "bin/talvenor-publish bin/talvenor-collect share/man/man1/talvenor-publish.1.gz
         share/man/man1/talvenor-collect.1.gz lib/systemd/system/talvenor-collect.service
         share/doc/talvenor-studio/copyright share/doc/talvenor-studio/changelog.gz"
    for deb in "talvenor-launcher-dbgsym$suffix.ddeb" "talvenor-studio-dbgsym$suffix.ddeb"; do
        [[ -f $deb ]] || fail "no $deb"
        [[ $(dpkg-deb -c "$deb") =~ \./usr/lib/debug/\.build-id/[^$'\n']*\.debug ]] || fail "$deb: no debug file"
    done
    # The launcher's debug file is found by the build id the stripped executable carries.
    unpacked=$(mktemp -d)
    trap 'rm -rf "$unpacked"' EXIT
    dpkg-deb -x "$launcher" "$unpacked"
    dpkg-deb -x "talvenor-launcher-dbgsym$suffix.ddeb" "$unpacked"
    build_id=$(readelf -n "$unpacked/usr/games/talvenor-launcher" | sed -n 's/.*Build ID: //p')
    [[ -f $unpacked/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug ]] ||
        fail "no debug file for the launcher's build id $build_id"
    [[ $(readelf -S "$unpacked/usr/games/talvenor-launcher") != *.debug_info* ]] || fail "the launcher is not stripped"

    # lintian: any error, and any warning no override explains, fails.
    report=$(lintian -EvIL +pedantic --show-overrides ./*.deb ./*.ddeb 2>&1 | grep -v -e '^N: ' -e 'root privileges')
    echo "lintian -EvIL +pedantic:" >&2
    echo "  ${report:-(nothing)}" | sed '2,$s/^/  /' >&2
    grep -q '^[EW]: ' <<<"$report" && fail "lintian found errors or warnings"

    # The collector's unit against the files of its own package.
    dpkg-deb -x "$studio" "$unpacked"
    unit=talvenor-collect.service
    if [[ -d /run/systemd/system ]] && ((EUID == 0)); then
        # systemd runs this machine: the unit starts as packaged, with only
        # the collector's path and port changed, and answers through its sandbox.
        # The copy lives below /run, which its PrivateTmp= does not hide.
        live=$(mktemp -d /run/talvenor-package.XXXXXX)
        trap 'systemctl stop talvenor-collect-test.service 2>/dev/null || true
              rm -f /run/systemd/system/talvenor-collect-test.service; systemctl daemon-reload
              rm -rf "$unpacked" "$live"' EXIT
        cp "$unpacked/usr/bin/talvenor-collect" "$live/"
        chmod 0755 "$live" "$live/talvenor-collect"
        port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        sed -e "s|^ExecStart=/usr/bin/talvenor-collect \(.*\) --listen 127.0.0.1:8787|ExecStart=$live/talvenor-collect \1 --listen 127.0.0.1:$port|" \
            -e "s|talvenor-collect\$|talvenor-collect-test|" "$unpacked/usr/lib/systemd/system/$unit" \
            >/run/systemd/system/talvenor-collect-test.service
        systemctl daemon-reload
        systemctl start talvenor-collect-test.service
        for _ in $(seq 100); do
            status=$(curl -s -o /dev/null -w '%{http_code}' -X DELETE \
                "http://127.0.0.1:$port/measure/0123456789abcdef0123456789abcdef" || true)
            [[ $status == 204 ]] && break
            sleep 0.1
        done
        [[ $status == 204 ]] || fail "the collector's unit did not answer: $(systemctl status talvenor-collect-test.service)"
        echo "$unit: started by systemd, answered 204" >&2
    else
        echo "$unit: systemd does not run this machine; checked with systemd-analyze only" >&2
    fi
    # verify looks for the units the service needs (sysinit.target and the
    # like), its executable and its manual page in the root it is given.
    cp -an /usr/lib/systemd/system/. "$unpacked/usr/lib/systemd/system/"
    MANPATH=$unpacked/usr/share/man systemd-analyze verify --root="$unpacked" "$unit" || fail "$unit: systemd-analyze verify failed"
    # Above 2.0 the sandbox has lost something; the score is in docs/collecting.md.
    security=$(systemd-analyze security --offline=yes --root="$unpacked" --threshold=20 "$unit") ||
        fail "$unit: exposure above 2.0: $security"
    echo "systemd-analyze security $unit:" >&2
    grep -e '^✗' -e 'Overall' <<<"$security" | sed 's/ \{2,\}/  /g; s/^/  /' >&2
)
