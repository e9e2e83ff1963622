# The Debian package of the test build: it holds the launcher and its desktop
# files, and its dependencies were found from the libraries the launcher links.
(
    set -euo pipefail
    cd "$ROOT/build"
    rm -f talvenor-launcher_*.deb
    cpack -G DEB >/dev/null
    id=$(sed -n 's/^TALVENOR_APP_ID:STRING=//p' CMakeCache.txt)
    deb=talvenor-launcher_$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' CMakeCache.txt)_$(dpkg --print-architecture).deb
    info=$(dpkg-deb -I "$deb")
    files=$(dpkg-deb -c "$deb")
    for field in 'Package: talvenor-launcher' 'Maintainer: ' 'Section: games' 'Depends: .*libgtk-3-0.*libwebkit2gtk-4.1-0'; do
        grep -q "^ $field" <<<"$info" || { echo "$deb: no \"$field\" in its control file" >&2; exit 1; }
    done
    for file in bin/talvenor-launcher share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
        share/icons/hicolor/scalable/apps/$id.svg share/icons/hicolor/256x256/apps/$id.png; do
        grep -q " \./usr/$file\$" <<<"$files" || { echo "$deb: no /usr/$file" >&2; exit 1; }
    done
    echo "$deb: $(wc -l <<<"$files") entries" >&2
)
