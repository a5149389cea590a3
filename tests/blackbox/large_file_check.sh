# Huge files in the folder a run serves, fetched from outside with curl: a
# 100-byte range far into a 4 GB file is exact, HEAD gives its size, and
# neither they nor a whole GET of 512 MB raise the run's peak memory by
# more than a bound; the page's frames keep coming while the GET streams.
source "$(dirname "$0")/lib.sh"
command -v curl >/dev/null || skip "curl is not installed"

root=$WORK/root
mkdir "$root"
cp -r "$SOURCE_DIR"/web/. "$root"/
huge=$((4 << 30)) large=$((512 << 20)) far=$(((4 << 30) - (300 << 20) + 12345))
truncate -s "$huge" "$root/huge.bin"
truncate -s "$large" "$root/large.bin"
mark=$(printf 'kestrel mark at %020d, a hundred bytes long; what follows pads it out to the end:....' "$far")
printf '%s' "$mark" | dd of="$root/huge.bin" bs=1 seek="$far" conv=notrunc status=none

KESTREL_WEB_ROOT=$root "$KESTREL" --headless --duration 60 --report-loads --documents "$WORK/documents" \
    --frames-out "$WORK/frames.txt" >"$WORK/stdout" 2>"$WORK/stderr" &
pid=$!
on_exit "kill $pid 2>/dev/null; wait $pid 2>/dev/null"
port=$(page_port "$pid")
url=https://127.0.0.1:$port
kib() { awk -v field="$1:" '$1 == field { print $2 }' "/proc/$pid/status"; }

# The peak starts over from what is resident now, where the kernel allows.
printf 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
resident_before=$(kib VmRSS)

got=$(curl -sk --max-time 30 -r "$far-$((far + 99))" "$url/huge.bin")
[ "$got" = "$mark" ] || fail "the range of huge.bin at $far is not the bytes there: '$got'"
say "range of 100 bytes at $far of a 4 GB file: exact"
length=$(curl -sk --max-time 30 --head "$url/huge.bin" | tr -d '\r' | awk 'tolower($1) == "content-length:" { print $2 }')
[ "$length" = "$huge" ] || fail "HEAD of huge.bin gives length '$length', not $huge"
say "HEAD of the 4 GB file: Content-Length $length"

# The whole GET, the frames counted every tenth of a second meanwhile.
start=$(date +%s%N)
curl -sk --max-time 120 -o /dev/null -w '%{http_code} %{size_download}' "$url/large.bin" >"$WORK/get" &
fetch=$!
frames_before=$(wc -l <"$WORK/frames.txt")
last_count=$frames_before last_change=$start longest_gap=0
while kill -0 "$fetch" 2>/dev/null; do
    sleep 0.1
    now=$(date +%s%N) count=$(wc -l <"$WORK/frames.txt")
    if [ "$count" != "$last_count" ]; then
        last_count=$count last_change=$now
    elif [ $((now - last_change)) -gt "$longest_gap" ]; then
        longest_gap=$((now - last_change))
    fi
done
wait "$fetch" || true
end=$(date +%s%N)
[ "$(cat "$WORK/get")" = "200 $large" ] || fail "the GET of large.bin got '$(cat "$WORK/get")', not 200 and $large bytes"
peak=$(kib VmHWM)
growth_mb=$(((peak - resident_before) / 1024))
frames=$((last_count - frames_before))
seconds=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.1f", ns / 1e9 }')
say "GET of 512 MB: $seconds s; peak memory $((peak / 1024)) MB, $growth_mb MB over what was resident before"
# Sampled every tenth of a second: a gap shorter than that reads as none.
if [ "$longest_gap" -eq 0 ]; then gap_text="under 0.1 s (a new frame at every sample)"
else gap_text="$((longest_gap / 1000000)) ms"; fi
say "frames to the page during the GET: $frames, longest time without one $gap_text"
[ "$growth_mb" -lt 128 ] || fail "serving the files took $growth_mb MB"
[ "$longest_gap" -lt 2000000000 ] || fail "no frame came for $((longest_gap / 1000000)) ms while the file streamed"
