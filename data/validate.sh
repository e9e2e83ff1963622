#!/usr/bin/env bash
# validate.sh CMAKE BUILD_DIR APP_ID: installs the build into a scratch
# prefix and checks the desktop entry, the icons and the AppStream metainfo
# with the validators desktop environments and software centres rely on.
set -euo pipefail
cmake=$1 build=$2 id=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for file in games/talvenor-launcher share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
    share/icons/hicolor/scalable/apps/$id.svg; do
    [[ -f $prefix/$file ]] || { echo "not installed: $file" >&2; exit 1; }
done
[[ -x $prefix/games/talvenor-launcher ]] || { echo "games/talvenor-launcher is not executable" >&2; exit 1; }

# Each PNG must really have its directory's size: width and height sit at
# bytes 16-23, big-endian.
for size in 16 32 48 64 128 256; do
    png=$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png
    [[ -f $png ]] || { echo "not installed: ${png#"$prefix"/}" >&2; exit 1; }
    read -r width height < <(od -An -tu4 --endian=big -j16 -N8 "$png")
    [[ $width == "$size" && $height == "$size" ]] || { echo "the ${size}x$size icon is $width x $height" >&2; exit 1; }
done

desktop-file-validate "$prefix/share/applications/$id.desktop"
appstreamcli validate --no-net --explain "$prefix/share/metainfo/$id.metainfo.xml"
# The tree check also matches the metainfo with its desktop entry and icon.
appstreamcli validate-tree --no-net "$prefix"
