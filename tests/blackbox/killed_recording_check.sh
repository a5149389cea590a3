#!/usr/bin/env bash
# A recording killed with SIGKILL part way replays what it left on disk:
# the replay exits 0 and hands the page frames. Prints the frames on disk
# and the frames replayed.
source "$(dirname "$0")/lib.sh"

mkdir -p "$WORK/docs" "$WORK/docs2"
"$KESTREL" --headless --record "$WORK/rec" --duration 30 --documents "$WORK/docs" >"$WORK/record.log" 2>&1 &
recorder=$!
on_exit "kill -KILL $recorder 2>/dev/null"
# Killed once it has recorded for a while: five seconds after its first frame.
wait_for 30 test -e "$WORK/rec/depth/000000.png" || fail "no frame recorded in 30 s: $(tail -3 "$WORK/record.log")"
sleep 5
kill -KILL "$recorder"
wait "$recorder" 2>/dev/null || true

rows=$(($(wc -l <"$WORK/rec/odometry.csv") - 1))
depth=$(find "$WORK/rec/depth" -name '*.png' | wc -l)
megabytes=$(du -sm "$WORK/rec" | cut -f1)
status=0
"$KESTREL" --headless --capture "$WORK/rec" --duration 3 --documents "$WORK/docs2" --frames-out "$WORK/frames.txt" \
    >"$WORK/replay.log" 2>&1 || status=$?
replayed=$(wc -l <"$WORK/frames.txt" 2>/dev/null || echo 0)
say "killed recording: $rows odometry rows and $depth depth maps on disk ($megabytes MB); replay status $status, $replayed frames to the page"
[ "$status" -eq 0 ] || fail "the replay exited $status: $(grep kestrel: "$WORK/replay.log" | tail -3)"
[ "$rows" -gt 0 ] || fail "no odometry row on disk"
[ "$replayed" -gt 0 ] || fail "no frame replayed"
