#!/usr/bin/env bash
# Two runs on one documents folder: the first holds it, the second is
# refused at once with status 2 and a line naming the folder and the first
# run's process id; once the first has ended, a new run on it works.
source "$(dirname "$0")/lib.sh"

docs=$WORK/docs
"$KESTREL" --headless --duration 20 --documents "$docs" >"$WORK/first.out" 2>"$WORK/first.err" &
first=$!
on_exit "kill $first 2>/dev/null; wait $first 2>/dev/null"
wait_for 20 grep -qx "$first" "$docs/vault.worldmap.lock" 2>/dev/null ||
    fail "the first run (process $first) did not take the folder: $(cat "$WORK/first.err")"

started=$SECONDS
status=0
"$KESTREL" --headless --duration 1 --documents "$docs" >"$WORK/second.out" 2>"$WORK/second.err" || status=$?
said=$(cat "$WORK/second.err")
say "second run on the folder: status $status after $((SECONDS - started)) s: $said"
[ "$status" -eq 2 ] || fail "the second run ended with status $status, not 2"
[ "$(wc -l <"$WORK/second.err")" -eq 1 ] || fail "the second run said more than one line"
case $said in *"$docs"*"process $first"*) ;; *) fail "the refusal does not name the folder and process $first" ;; esac
kill -0 "$first" 2>/dev/null || fail "the first run did not go on"

kill -TERM "$first"
wait "$first" || true
status=0
"$KESTREL" --headless --duration 1 --documents "$docs" >"$WORK/third.out" 2>"$WORK/third.err" || status=$?
say "a run after the first ended: status $status"
[ "$status" -eq 0 ] || fail "a run after the first ended failed: $(cat "$WORK/third.err")"
