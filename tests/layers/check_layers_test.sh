#!/usr/bin/env bash
# scripts/check-layers.sh on a small tree of one file per layer: each
# include a layer may make passes, and each include across a layer's bounds
# (planted alone in a file of its layer's folder) fails, naming the file, the
# line and the include. Two runs of the check for the whole table.
set -euo pipefail
checker="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# file|include line, one a row: the includes each layer may make.
allowed='
app/A.cpp|#include "platform/AR.h"
app/A.cpp|#include "render/EyeLayout.h"
app/A.cpp|#include <string_view>
render/R.cpp|#include "render/EyeLayout.h"
platform/Simd.cpp|#include <immintrin.h>
platform/Simd.cpp|#include "platform/Simd.h"
platform/tracking/T.cpp|#include "platform/tracking/Geometry.h"
platform/tracking/T.cpp|#include <opencv2/core.hpp>
platform/captures/C.cpp|#include "platform/tracking/FrameSource.h"
platform/captures/C.cpp|#include "platform/posix/RegularFile.h"
platform/captures/C.cpp|#include <turbojpeg.h>
platform/captures/video/V.cpp|#include <libavcodec/avcodec.h>
platform/room/R.cpp|#include "platform/captures/ImageConversion.h"
platform/room/R.cpp|#include "platform/tracking/FrameSource.h"
platform/room/R.cpp|#include <EGL/egl.h>
platform/hands/H.cpp|#include "platform/Hands.h"
platform/hands/H.cpp|#include <xnnpack.h>
platform/desktop/D.cpp|#include "platform/posix/PosixFileManager.h"
platform/desktop/D.cpp|#include <gtk/gtk.h>
platform/posix/P.cpp|#include "platform/FileManager.h"
platform/posix/P.cpp|#include <sys/stat.h>
program/main.cpp|#include "app/ARViewController.h"
program/main.cpp|#include "platform/desktop/DesktopPlatform.h"
program/main.cpp|#include "platform/room/RoomSource.h"
program/main.cpp|#include <gtk/gtk.h>
program/main.cpp|#include <CLI/CLI.hpp>
'
# file|include line: one across a layer's bounds each.
wrong='
app/A.cpp|#include "platform/desktop/GtkShell.h"
app/A.cpp|#include <gtk/gtk.h>
app/A.cpp|#include <opencv2/core.hpp>
app/A.cpp|#include <unistd.h>
render/R.cpp|#include "app/FrameText.h"
render/R.cpp|#include "program/Options.h"
render/R.cpp|#include "../platform/AR.h"
platform/URL.cpp|#include "platform/posix/RegularFile.h"
platform/URL.cpp|#include <glib.h>
platform/tracking/T.cpp|#include "platform/captures/CaptureSources.h"
platform/tracking/T.cpp|#include "platform/room/RoomSource.h"
platform/tracking/T.cpp|#include <gtk/gtk.h>
platform/tracking/T.cpp|#include <opencv2/../gtk/gtk.h>
platform/captures/C.cpp|#include "platform/room/RoomScene.h"
platform/captures/C.cpp|#include "tests/support/TestPlatform.h"
platform/captures/C.cpp|#include <libavcodec/avcodec.h>
platform/room/R.cpp|#include "platform/captures/CaptureSources.h"
platform/hands/H.cpp|#include "platform/tracking/Geometry.h"
platform/hands/H.cpp|#include <opencv2/core.hpp>
platform/desktop/D.cpp|#include "platform/room/RoomSource.h"
platform/desktop/D.cpp|#include "program/Options.h"
platform/posix/P.cpp|#include "platform/desktop/GtkShell.h"
platform/posix/P.cpp|#include <glib.h>
program/main.cpp|#include "tests/support/TestPlatform.h"
program/main.cpp|#include "bench/BenchSupport.h"
program/main.cpp|#include <libavformat/avformat.h>
'

plant() {  # plant FILE LINE: append an include line to a file of the tree
    mkdir -p "$tree/$(dirname "$1")"
    printf '%s\n' "$2" >>"$tree/$1"
}
while IFS='|' read -r file line; do [ -n "$file" ] && plant "$file" "$line"; done <<<"$allowed"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if ! out=$(bash "$checker" "$tree" 2>&1); then fail "the allowed includes are refused: $out"; fi

# Each wrong include alone in a file of its own, and a folder of platform/
# that has no bounds yet: one run refuses each of them, by file and line.
cases=0
while IFS='|' read -r file line; do
    [ -n "$file" ] || continue
    cases=$((cases + 1))
    planted[cases]="$(dirname "$file")/wrong$cases.cpp|$line"
    plant "${planted[cases]%%|*}" "$line"
done <<<"$wrong"
plant platform/newengine/N.cpp '#include "platform/AR.h"'

if out=$(bash "$checker" "$tree" 2>&1); then fail "the wrong includes pass: $out"; fi
for ((i = 1; i <= cases; i++)); do
    file=${planted[i]%%|*} line=${planted[i]#*|}
    if ! grep -F "$file:1: " <<<"$out" | grep -qF "include ${line#\#include } ("; then
        fail "$file: $line is not refused by name"
    fi
done
grep -qF "platform/newengine/N.cpp: in no layer" <<<"$out" || fail "a file of a new platform folder is not refused"
# Nothing else is refused: the allowed includes stay allowed beside them.
grep -qF "layers: $((cases + 1)) include(s)" <<<"$out" || fail "not $cases wrong includes and one file in no layer"
[ "$failures" = 0 ] || printf 'the check said:\n%s\n' "$out" >&2

[ "$failures" = 0 ] && echo "check-layers: every case as expected"
exit $((failures != 0))
