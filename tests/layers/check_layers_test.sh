#!/usr/bin/env bash
# scripts/check-layers.sh on a small tree of one file per layer: each
# include a layer may make passes, and each include across a layer's bounds
# (planted one at a time) fails, naming the file, the line and the include.
set -euo pipefail
checker="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# file|include line, one a row: the includes each layer may make.
allowed='
app/A.cpp|#include "platform/AR.h"
app/A.cpp|#include "render/EyeLayout.h"
app/A.cpp|#include <string_view>
render/R.cpp|#include "app/FrameText.h"
platform/Simd.cpp|#include <immintrin.h>
platform/Simd.cpp|#include "platform/Simd.h"
platform/tracking/T.cpp|#include "platform/tracking/Geometry.h"
platform/tracking/T.cpp|#include <opencv2/core.hpp>
platform/captures/C.cpp|#include "platform/tracking/FrameSource.h"
platform/captures/C.cpp|#include "platform/posix/RegularFile.h"
platform/room/R.cpp|#include "platform/captures/ImageConversion.h"
platform/room/R.cpp|#include "platform/tracking/FrameSource.h"
platform/hands/H.cpp|#include "platform/Hands.h"
platform/desktop/D.cpp|#include "platform/posix/PosixFileManager.h"
platform/desktop/D.cpp|#include <gtk/gtk.h>
platform/posix/P.cpp|#include "platform/FileManager.h"
'
# file|include line: one across a layer's bounds each.
wrong='
app/A.cpp|#include "platform/desktop/GtkShell.h"
app/A.cpp|#include <gtk/gtk.h>
render/R.cpp|#include "program/Options.h"
render/R.cpp|#include "../platform/AR.h"
platform/URL.cpp|#include "platform/posix/RegularFile.h"
platform/URL.cpp|#include <glib.h>
platform/tracking/T.cpp|#include "platform/captures/CaptureSources.h"
platform/tracking/T.cpp|#include "platform/room/RoomSource.h"
platform/captures/C.cpp|#include "platform/room/RoomScene.h"
platform/captures/C.cpp|#include "tests/support/TestPlatform.h"
platform/room/R.cpp|#include "platform/captures/CaptureSources.h"
platform/hands/H.cpp|#include "platform/tracking/Geometry.h"
platform/desktop/D.cpp|#include "platform/room/RoomSource.h"
platform/desktop/D.cpp|#include "program/Options.h"
platform/posix/P.cpp|#include "platform/desktop/GtkShell.h"
'

plant() {  # plant FILE LINE: append an include line to a file of the tree
    mkdir -p "$tree/$(dirname "$1")"
    printf '%s\n' "$2" >>"$tree/$1"
}
while IFS='|' read -r file line; do [ -n "$file" ] && plant "$file" "$line"; done <<<"$allowed"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if ! out=$(bash "$checker" "$tree" 2>&1); then fail "the allowed includes are refused: $out"; fi

while IFS='|' read -r file line; do
    [ -n "$file" ] || continue
    plant "$file" "$line"
    number=$(wc -l <"$tree/$file")
    include=${line#\#include }
    if out=$(bash "$checker" "$tree" 2>&1); then
        fail "$file: $line passes"
    elif ! grep -qF "$file:$number: " <<<"$out" || ! grep -qF "include $include" <<<"$out"; then
        fail "$file: $line: the message does not name it: $out"
    fi
    sed -i '$d' "$tree/$file"  # the planted line again
done <<<"$wrong"

# A folder of platform/ that has no bounds yet is refused, not passed over.
plant platform/newengine/N.cpp '#include "platform/AR.h"'
if out=$(bash "$checker" "$tree" 2>&1) || ! grep -qF "platform/newengine/N.cpp: in no layer" <<<"$out"; then
    fail "a file of a new platform folder is not refused: $out"
fi

[ "$failures" = 0 ] && echo "check-layers: every case as expected"
exit $((failures != 0))
