#!/usr/bin/env bash
# A driven run (--automation) asked for a second WebDriver session, as
# another driver pointed at the same port would ask (WebKitWebDriver
# --target), of another account where the check runs as root: the second
# is refused at once, and the first goes on (it runs a script afterwards). The WebDriver protocol is spoken with curl. Prints
# how long the refusal took.
source "$(dirname "$0")/lib.sh"
command -v WebKitWebDriver >/dev/null || skip "no WebKitWebDriver (Debian: webkit2gtk-driver)"
command -v curl >/dev/null || skip "no curl"
# Debian's python3 where there is one: a version manager's shim before it on
# the PATH costs a second a call.
python=$(command -v /usr/bin/python3 || command -v python3) || skip "no python3"

free_port() { "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# json FIELD.PATH < answer: the field's value, or nothing.
json() { "$python" -c 'import json, sys
text = sys.stdin.read()
value = json.loads(text) if text.strip() else None
for key in sys.argv[1].split("."):
    value = value.get(key) if isinstance(value, dict) else None
print("" if value is None else value)' "$1"; }

first=$(free_port)
WebKitWebDriver --port="$first" >"$WORK/first.log" 2>&1 &
driver=$!
on_exit "kill $driver; wait $driver"
wait_for 10 listening "$first" || fail "the first driver does not listen"

capabilities='{"capabilities": {"alwaysMatch": {"browserName": "kestrel", "webkitgtk:browserOptions": {
    "binary": "'"$KESTREL"'", "args": ["--automation", "--headless", "--documents", "'"$WORK/documents"'"]}}}}'
curl -s -m 60 -H 'Content-Type: application/json' -d "$capabilities" "http://127.0.0.1:$first/session" >"$WORK/session"
session=$(json value.sessionId <"$WORK/session")
[ -n "$session" ] || fail "the first session was not made: $(cat "$WORK/session") $(tail -n 5 "$WORK/first.log")"

# The port the driver gave the program.
kestrel=$(pgrep -P "$driver" | head -n 1)
target=$(tr '\0' '\n' <"/proc/$kestrel/environ" | sed -n 's/^WEBKIT_INSPECTOR_SERVER=//p')
[ -n "$target" ] || fail "the program has no driver's port"

# The second driver runs as another account where the check may start one
# (as root: nobody), else as this one.
second=$(free_port)
as_other=()
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
    as_other=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups)
    say "the second driver runs as the account nobody"
fi
"${as_other[@]}" WebKitWebDriver --port="$second" --target="$target" >"$WORK/second.log" 2>&1 &
intruder=$!
on_exit "kill $intruder; wait $intruder"
wait_for 10 listening "$second" || fail "the second driver does not listen"

started=$(date +%s.%N)
curl -s -m 20 -H 'Content-Type: application/json' -d '{"capabilities": {"alwaysMatch": {}}}' \
    "http://127.0.0.1:$second/session" >"$WORK/refused" || true
seconds=$("$python" -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$started" "$(date +%s.%N)")
error=$(json value.error <"$WORK/refused")
say "the second session request: \"$error\" after $seconds s ($(json value.message <"$WORK/refused"))"
[ "$error" = "session not created" ] || fail "the second session was not refused: $(cat "$WORK/refused")"
"$python" -c "import sys; sys.exit(float(sys.argv[1]) >= 5)" "$seconds" || fail "the refusal took $seconds s"
if [ "${#as_other[@]}" -gt 0 ]; then
    grep -q "kestrel: another account (user id $(id -u nobody)) asked for a WebDriver session, refused" \
        "$WORK/first.log" || fail "the program did not tell the other account's request: $(tail -n 5 "$WORK/first.log")"
fi

curl -s -m 10 -H 'Content-Type: application/json' -d '{"script": "return 6 * 7", "args": []}' \
    "http://127.0.0.1:$first/session/$session/execute/sync" >"$WORK/script"
value=$(json value <"$WORK/script")
say "the first session runs a script afterwards: $value"
[ "$value" = 42 ] || fail "the first session no longer answers: $(cat "$WORK/script")"
curl -s -m 30 -X DELETE "http://127.0.0.1:$first/session/$session" >/dev/null || true
