#!/usr/bin/env bash
# The headless run's own display, from outside: another process of the
# user's without the run's cookie is refused, and so is another account
# (nobody, when this runs as root); the run's cookie, in a file only the
# user can read, lets a client in; the file goes when the run ends.
source "$(dirname "$0")/lib.sh"

command -v xdpyinfo >/dev/null || skip "xdpyinfo is not installed (Debian's package x11-utils)"

"$KESTREL" --headless --duration 8 --documents "$WORK/docs" >"$WORK/run.out" 2>"$WORK/run.err" &
run=$!
on_exit "kill $run 2>/dev/null; wait $run 2>/dev/null"

# The run's Xvfb, the X socket it listens on and the -auth file it was given.
xvfb_of_run() { xvfb=$(pgrep -P "$run" -x Xvfb) && [ -n "$(display_of "$xvfb")" ]; }
display_of() {
    local fd inodes=" "
    for fd in /proc/"$1"/fd/*; do
        inodes+="$(readlink "$fd" 2>/dev/null | sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p') "
    done
    awk -v inodes="$inodes" 'index(inodes, " " $7 " ") && $8 ~ /\/tmp\/\.X11-unix\/X[0-9]+$/ {
        sub(/.*\/X/, ":", $8); print $8; exit }' /proc/net/unix
}
wait_for 20 xvfb_of_run || fail "no display of the run's own was found: $(cat "$WORK/run.err")"
display=$(display_of "$xvfb")
cookie=$(tr '\0' '\n' <"/proc/$xvfb/cmdline" | sed -n '/^-auth$/{n;p}')
say "the run's display $display (Xvfb $xvfb), cookie file ${cookie:-none}"

# Whether a client (the command after the name) gets in: says what happened.
try() {
    local who=$1
    shift
    if "$@" xdpyinfo -display "$display" >"$WORK/client.out" 2>&1; then
        say "$who: connected"
        return 0
    fi
    say "$who: refused ($(grep -v '^$' "$WORK/client.out" | head -n 1))"
    return 1
}

: >"$WORK/empty"
try "a process without the cookie" env XAUTHORITY="$WORK/empty" && fail "the display took a client without the cookie"
if [ "$(id -u)" -eq 0 ] && command -v runuser >/dev/null; then
    try "the account nobody" runuser -u nobody -- env XAUTHORITY=/nonexistent &&
        fail "the display took the account nobody"
    if [ -n "$cookie" ] && runuser -u nobody -- cat "$cookie" >/dev/null 2>&1; then
        fail "the account nobody can read the cookie file"
    fi
    say "the account nobody cannot read the cookie file"
else
    say "not root (or no runuser): the other account's try is left out"
fi
[ -n "$cookie" ] || fail "the run's Xvfb has no -auth file"
try "a process with the run's cookie" env XAUTHORITY="$cookie" || fail "the run's own cookie was refused"

status=0
wait "$run" || status=$?
say "the run ended with status $status"
[ "$status" -eq 0 ] || fail "the run failed: $(cat "$WORK/run.err")"
[ ! -e "$(dirname "$cookie")" ] || fail "the cookie's folder $(dirname "$cookie") is left after the run"
say "the cookie's folder is gone"
