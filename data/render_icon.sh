#!/usr/bin/env bash
# Renders data/icon.svg into the committed 256 × 256 PNG icon. Run it after
# changing the SVG; it needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
rsvg-convert --width 256 --height 256 --format png --output icon-256.png.tmp icon.svg
mv icon-256.png.tmp icon-256.png
