#!/usr/bin/env bash
# validate.sh CMAKE BUILD_DIR APP_ID: installs the build into a scratch
# prefix and checks the desktop entry, the icons and the AppStream metainfo
# with the validators desktop environments and software centres rely on.
set -euo pipefail
cmake=$1 build=$2 id=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for file in bin/talvenor-launcher share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
    share/icons/hicolor/scalable/apps/$id.svg share/icons/hicolor/256x256/apps/$id.png; do
    [[ -f $prefix/$file ]] || { echo "not installed: $file" >&2; exit 1; }
done
[[ -x $prefix/bin/talvenor-launcher ]] || { echo "bin/talvenor-launcher is not executable" >&2; exit 1; }

# The PNG must really be 256 × 256: width and height sit at bytes 16-23.
size=$(od -An -tx1 -j16 -N8 "$prefix/share/icons/hicolor/256x256/apps/$id.png" | tr -d ' \n')
[[ $size == 0000010000000100 ]] || { echo "the 256x256 icon is not 256 x 256 ($size)" >&2; exit 1; }

desktop-file-validate "$prefix/share/applications/$id.desktop"
appstreamcli validate --no-net --explain "$prefix/share/metainfo/$id.metainfo.xml"
# The tree check also matches the metainfo with its desktop entry and icon.
appstreamcli validate-tree --no-net "$prefix"
