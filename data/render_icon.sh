#!/usr/bin/env bash
# Renders data/icon.svg into the committed PNG icons, one per hicolor size
# (data/icons/SIZE.png). Run it after changing the SVG; it needs
# rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 32 48 64 128 256; do
    rsvg-convert --width $size --height $size --format png --output icons/$size.png.tmp icon.svg
    mv icons/$size.png.tmp icons/$size.png
done
