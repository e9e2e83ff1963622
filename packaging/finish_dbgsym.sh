#!/usr/bin/env bash
# finish_dbgsym.sh DDEB: makes a -dbgsym package of CPack's as Debian's own
# are. CPack (CMake 3.25) lists the build directory's absolute paths in its
# md5sums, so `dpkg --verify` finds none of its files, marks the debug files
# executable and leaves out the copyright and changelog.
set -euo pipefail
ddeb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -R "$ddeb" "$work/root"
package=$(dpkg-deb -f "$ddeb" Package)
find "$work/root/usr/lib/debug" -type f -exec chmod 0644 {} +
# The documentation is the main package's, on which this one depends at the
# same version: a link, as debhelper makes it.
mkdir -p "$work/root/usr/share/doc"
ln -s "${package%-dbgsym}" "$work/root/usr/share/doc/$package"
(cd "$work/root" && find usr -type f -exec md5sum {} + | LC_ALL=C sort -k 2) >"$work/root/DEBIAN/md5sums"
dpkg-deb --root-owner-group -b "$work/root" "$work/out.ddeb" >/dev/null
mv "$work/out.ddeb" "$ddeb"
