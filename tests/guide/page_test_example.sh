#!/usr/bin/env bash
# The guide's page test in CI (docs/guide.md, section 7), run as a page
# author would: page-test.sh, site/index.html and check.py are taken from
# the guide itself, and kestrel is the built program.
#  - a folder without site/index.html fails at once, saying so;
#  - a port another server holds fails, naming the port;
#  - on the kitchen capture (where it is) the test passes and leaves the
#    frame texts, the last picture and the picture of frame 30;
#  - every time the temporary folder is removed and the server is gone.
# Usage: page_test_example.sh SOURCE_DIR BUILD_DIR CAPTURES_DIR
set -euo pipefail
source=$1 build=$2 captures=$3

work=$(mktemp -d)
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The fenced block after the first line of the guide that starts with $1.
from_guide() {
    awk -v label="$1" '
        index($0, label) == 1 && !found { found = 1; next }
        found == 1 && /^```/ { found = 2; next }
        found == 2 && /^```$/ { exit }
        found == 2 { print }' "$source/docs/guide.md"
}
mkdir -p "$work/tmp" "$work/test/site" "$work/empty"
from_guide '`page-test.sh`' >"$work/page-test.sh"
from_guide '`check.py`' >"$work/test/check.py"
from_guide '`site/index.html`' >"$work/test/site/index.html"
for file in page-test.sh test/check.py test/site/index.html; do
    [ -s "$work/$file" ] || fail "no $file in the guide"
done
export PATH="$build:$PATH" TMPDIR="$work/tmp"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
nothing_left() {
    [ -z "$(ls -A "$work/tmp")" ] || fail "$1: left in the temporary folder: $(ls -A "$work/tmp")"
}
# Whether something listens on 127.0.0.1:$1.
listening() { python3 -c 'import socket, sys; sys.exit(socket.socket().connect_ex(("127.0.0.1", int(sys.argv[1]))) != 0)' "$1"; }

# Runs the guide's script from folder $1 with the rest as its arguments;
# its exit status in $status, stdout and stderr in $work/log.
run_script() {
    local folder=$1
    shift
    status=0
    (cd "$folder" && sh "$work/page-test.sh" "$@") >"$work/log" 2>&1 || status=$?
}
expect_failure_saying() {
    [ "$status" -eq 1 ] || { cat "$work/log" >&2; fail "$2: exit status $status, not 1"; }
    grep -qF -- "$1" "$work/log" || { cat "$work/log" >&2; fail "$2: no '$1'"; }
}

# No page.
run_script "$work/empty" "$captures/kitchen-7scenes" "$(free_port)"
expect_failure_saying "page-test: site/index.html is missing" "without index.html"
nothing_left "without index.html"

# A busy port: another listener holds it for as long as the script runs.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True); time.sleep(120)' >"$work/holder" &
holder=$!
for _ in $(seq 100); do [ -s "$work/holder" ] && break; sleep 0.1; done
busy=$(cat "$work/holder")
[ -n "$busy" ] || fail "the port holder did not start"
run_script "$work/test" "$captures/kitchen-7scenes" "$busy"
expect_failure_saying "page-test: cannot serve on 127.0.0.1:$busy: Address already in use" "a busy port"
expect_failure_saying "page-test: the server on port $busy did not start" "a busy port"
nothing_left "a busy port"
kill "$holder"
holder=

# The whole test, where the capture is.
if [ ! -d "$captures/kitchen-7scenes" ]; then
    echo "SKIP: the passing run needs $captures/kitchen-7scenes"
    exit 0
fi
port=$(free_port)
run_script "$work/test" "$captures/kitchen-7scenes" "$port"
[ "$status" -eq 0 ] || { cat "$work/log" >&2; fail "the passing run: exit status $status"; }
grep -q "states \['limited', 'normal'\], anchors \['here'\]" "$work/log" || { cat "$work/log" >&2; fail "the check's line"; }
for file in frames.txt end.png frame-000030.png; do
    [ -s "$work/test/page-test-out/$file" ] || fail "no page-test-out/$file"
done
nothing_left "the passing run"
for _ in $(seq 50); do listening "$port" || break; sleep 0.1; done
! listening "$port" || fail "the server still listens on port $port"
echo "the guide's page test: fails clearly without a page and on a busy port, passes on the kitchen capture"
