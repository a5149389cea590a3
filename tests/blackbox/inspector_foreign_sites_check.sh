#!/usr/bin/env bash
# The remote Web Inspector of a headless run (--inspector-port), asked with
# curl as a page of another site in a browser on the machine would ask it:
# with a foreign Origin, or a foreign Host (DNS rebinding), its page and its
# WebSocket answer 403; with its own Host and no Origin or its own, 200 and
# 101. Prints each status.
source "$(dirname "$0")/lib.sh"
command -v curl >/dev/null || skip "no curl"
# Debian's python3 where there is one: a version manager's shim before it on
# the PATH costs a second a call.
python=$(command -v /usr/bin/python3 || command -v python3) || skip "no python3"

port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$WORK/site"
echo '<p>inspect me</p>' >"$WORK/site/index.html"
KESTREL_WEB_ROOT="$WORK/site" "$KESTREL" --headless --duration 60 --inspector-port "$port" \
    --documents "$WORK/documents" >"$WORK/stdout" 2>"$WORK/stderr" &
pid=$!
on_exit "kill $pid; wait $pid"

own="127.0.0.1:$port"
listing() { curl -s -m 5 "http://$own/" >"$WORK/listing" && grep -q 'index.html?ar' "$WORK/listing"; }
wait_for 40 listing || fail "the inspector's page never listed the page: $(cat "$WORK/stderr")"
socket=$(grep -o "/socket/[^']*" "$WORK/listing" | head -n 1)
[ -n "$socket" ] || fail "the inspector's page names no WebSocket: $(cat "$WORK/listing")"

# status HOST ORIGIN(or -) page|socket
status() {
    local arguments=(-s -o /dev/null -m 2 -w '%{http_code}' -H "Host: $1")
    [ "$2" = - ] || arguments+=(-H "Origin: $2")
    local path=/
    if [ "$3" = socket ]; then
        path=$socket
        arguments+=(-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13'
            -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==')
    fi
    # A WebSocket that is let through stays open: curl's time runs out after its 101.
    curl "${arguments[@]}" "http://$own$path" || true
}

failed=0
while read -r host origin what expected; do
    got=$(status "$host" "$origin" "$what")
    say "$what, Host $host, Origin $origin: $got (expected $expected)"
    [ "$got" = "$expected" ] || failed=1
done <<CASES
$own - page 200
$own http://$own page 200
$own - socket 101
$own http://$own socket 101
$own http://evil.example page 403
$own http://evil.example socket 403
evil.example:$port - page 403
evil.example:$port http://evil.example:$port socket 403
CASES
[ "$failed" = 0 ] || fail "a request was answered against the rule"
say "foreign Origin and Host refused, the inspector's own served"
