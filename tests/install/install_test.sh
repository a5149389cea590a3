#!/usr/bin/env bash
# The installed program, run from a fresh prefix with no build tree to fall
# back on and nothing in the environment pointing at one:
#  - the menu entry names the installed program and icon;
#  - on its defaults it serves and loads the installed front end, and says
#    so clearly once that folder is gone;
#  - it finds the installed shaders: under a page that starts tracking, the
#    camera picture is drawn;
#  - it finds the installed video module: that run is recorded with its
#    video, and without the module a recording is refused, saying why;
#  - copyright is machine-readable, and the hand models have their
#    licence's text beside them;
#  - the Debian changelog is compressed without name or time and names the
#    program's version;
#  - the manual page renders, names the program and lists every option of
#    kestrel --help;
#  - every relative link of the installed README, guide and SDK reference
#    finds its file.
# Runs are headless: the program brings up its own virtual display.
# Usage: install_test.sh BUILD_DIR CMAKE
set -euo pipefail
build=$1 cmake=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir "$work/elsewhere" "$work/site"

fail() { echo "FAIL: $*" >&2; exit 1; }
show() { echo "--- $1:" >&2; cat "$1" >&2; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { show "$work/install.log"; fail "cmake --install $build --prefix $prefix"; }

# The menu entry starts the installed program and shows the installed icon.
desktop=$prefix/share/applications/kestrel.desktop
[ -f "$desktop" ] || fail "no desktop entry at $desktop"
program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -n "$program" ] && [ -x "$prefix/bin/$program" ] ||
    fail "the desktop entry runs '$program', which is not in $prefix/bin"
[ -n "$icon" ] && [ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "the desktop entry's icon '$icon' is not installed"

doc=$prefix/share/doc/kestrel
head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$doc/copyright is not in the machine-readable format"
if [ -d "$prefix/share/kestrel/hand-models" ]; then
    grep -q 'Apache License' "$prefix/share/kestrel/hand-models/LICENSE" ||
        fail "the hand models are installed without their licence's text"
fi
version=$("$prefix/bin/kestrel" --version | sed -n 's/^kestrel //p')
# gzip -n: no file name (flag bit 3 of byte 3) and no time (bytes 4..7).
[ "$(head -c 8 "$doc/changelog.Debian.gz" | od -An -tx1 | tr -d ' ')" = 1f8b080000000000 ] ||
    fail "changelog.Debian.gz carries a file name or a time"
zcat "$doc/changelog.Debian.gz" | head -n 1 | grep -q "^kestrel ($version-[0-9]*) " ||
    fail "changelog.Debian.gz does not start with version $version"

manpage=$prefix/share/man/man1/kestrel.1.gz
[ -f "$manpage" ] || fail "no manual page at $manpage"
MANWIDTH=100 man -l "$manpage" 2>"$work/man.err" >"$work/man.txt" || { show "$work/man.err"; fail "man -l $manpage"; }
[ ! -s "$work/man.err" ] || { show "$work/man.err"; fail "man -l $manpage complains"; }
grep -A1 '^NAME' "$work/man.txt" | grep -q '^ *kestrel - [a-z]' || { show "$work/man.txt"; fail "the manual page's NAME"; }
while IFS= read -r option; do
    grep -q -- "$option" "$work/man.txt" || fail "the manual page lacks $option"
done < <("$prefix/bin/kestrel" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)

# Every relative link of the installed Markdown finds its file (web
# addresses and in-page anchors aside).
for page in "$doc/README.md" "$doc"/docs/*.md; do
    while IFS= read -r target; do
        target=${target%%#*}
        [ -z "$target" ] || [ -e "$(dirname "$page")/$target" ] ||
            fail "${page#"$prefix"/} links to $target, which is not installed"
    done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](//; s/)$//' | grep -v '^[a-z]*:')
done
[ -f "$doc/docs/guide.md" ] && [ -f "$doc/docs/sdk.md" ] || fail "the guide and the SDK reference are not installed"

# Runs "$@" (leading NAME=VALUE words set variables) from a folder that is
# not the build tree, with no front end, shaders or host named.
run_away() {
    (cd "$work/elsewhere" && env -u KESTREL_WEB_ROOT -u KESTREL_SHADER_DIR -u KESTREL_HOST "$@")
}
kestrel=("$prefix/bin/kestrel" --headless --report-loads --documents "$work/docs")

# On its defaults: the installed front end, served on 127.0.0.1, loads.
status=0
run_away "${kestrel[@]}" --duration 8 >/dev/null 2>"$work/stderr" || status=$?
[ "$status" = 0 ] || { show "$work/stderr"; fail "exit status $status on the installed front end"; }
grep -q '^kestrel: page loaded https://127\.0\.0\.1:[0-9]*/index\.html?ar$' "$work/stderr" ||
    { show "$work/stderr"; fail "no page loaded from the program's own server"; }

# The shaders: a page that starts tracking over the simulated room. A window
# with the camera picture in it has many colours; one where nothing is drawn
# has one.
printf '%s' "<!doctype html><body style='margin:0'><script>" \
    "window.webkit.messageHandlers.oryx.postMessage({type: 'start'});</script>" >"$work/site/index.html"
# The run is recorded: the video is written by the installed video module.
status=0
run_away KESTREL_WEB_ROOT="$work/site" "${kestrel[@]}" --duration 8 --screenshot "$work/shot.png" \
    --record "$work/recorded" >/dev/null 2>"$work/stderr" || status=$?
[ "$status" = 0 ] || { show "$work/stderr"; fail "exit status $status on a page that starts tracking"; }
colours=$(convert "$work/shot.png" -format %k info:)
[ "$colours" -gt 100 ] ||
    { show "$work/stderr"; fail "no camera picture drawn ($colours colours): the installed shaders were not found"; }
[ -s "$work/recorded/rgb.mp4" ] || { show "$work/stderr"; fail "no video recorded: the installed video module"; }

# Without the video module a recording is refused before the run, saying why.
rm "$prefix/lib/kestrel/kestrel-video.so"
status=0
run_away KESTREL_WEB_ROOT="$work/site" "${kestrel[@]}" --duration 8 --record "$work/recorded-again" \
    >/dev/null 2>"$work/stderr" || status=$?
[ "$status" != 0 ] || { show "$work/stderr"; fail "exit status 0 recording without the video module"; }
grep -q 'the video module kestrel-video.so is missing' "$work/stderr" ||
    { show "$work/stderr"; fail "no clear message without the video module"; }

# Without the installed front end the program has nothing to serve, and says so.
rm -r "$prefix/share/kestrel/web"
status=0
run_away "${kestrel[@]}" --duration 8 >/dev/null 2>"$work/stderr" || status=$?
[ "$status" != 0 ] || { show "$work/stderr"; fail "exit status 0 with the installed front end removed"; }
grep -q '^kestrel: cannot serve the bundled front end from ' "$work/stderr" ||
    { show "$work/stderr"; fail "no clear message with the installed front end removed"; }

echo "installed into $prefix: documentation whole, page loaded, camera picture drawn and recorded, missing video module and front end reported"
