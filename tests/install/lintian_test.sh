#!/usr/bin/env bash
# The Debian package as Debian's checker sees it: builds the .deb of this
# build tree (CPack) into a scratch folder and runs lintian on it, which
# must report no error. Its warnings and notes are printed for the reader.
# Skips (77) where lintian is not installed.
# Usage: lintian_test.sh BUILD_DIR CPACK
set -euo pipefail
build=$1 cpack=$2

command -v lintian >/dev/null || { echo "lintian is not installed (Debian: lintian)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
deb=$(ls "$work"/*.deb)
status=0
lintian --fail-on error --tag-display-limit 0 "$deb" || status=$?
[ "$status" = 0 ] || { echo "FAIL: lintian reports errors on $(basename "$deb")" >&2; exit 1; }
echo "lintian: no errors on $(basename "$deb")"
