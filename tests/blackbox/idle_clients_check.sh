# Clients that connect to a run's page server and say nothing (a hundred
# plain connections, and one that made its TLS handshake): a real GET is
# still answered at once, and SIGTERM still ends the run within seconds,
# with its summary.
source "$(dirname "$0")/lib.sh"
command -v curl >/dev/null || skip "curl is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"

"$KESTREL" --headless --duration 60 --report-loads --documents "$WORK/documents" >"$WORK/stdout" 2>"$WORK/stderr" &
pid=$!
on_exit "kill -9 $pid 2>/dev/null"
port=$(page_port "$pid")

# Holds the connections open, silent, until killed.
python3 - "$port" >"$WORK/held" <<'EOF' &
import socket, ssl, sys, time
port = int(sys.argv[1])
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
held = [context.wrap_socket(socket.create_connection(("127.0.0.1", port)))]
held += [socket.create_connection(("127.0.0.1", port)) for _ in range(100)]
print("held", len(held), flush=True)
time.sleep(120)
EOF
holder=$!
on_exit "kill $holder 2>/dev/null"
wait_for 30 grep -q held "$WORK/held" || fail "could not open the idle connections"
say "holding $(cut -d' ' -f2 "$WORK/held") idle connections (100 plain, 1 after its TLS handshake)"

answer=$(curl -sk --max-time 10 -o /dev/null -w '%{http_code} %{time_total}' "https://127.0.0.1:$port/index.html" || true)
say "GET /index.html meanwhile: status ${answer% *} in ${answer#* } s"
[ "${answer% *}" = 200 ] || fail "the page server did not answer within 10 s ($answer)"

start=$(date +%s%N)
kill -TERM "$pid"
ended=""
for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || { ended=yes; break; }
    sleep 0.1
done
[ -n "$ended" ] || fail "the run had not ended 10 s after SIGTERM"
status=0
wait "$pid" || status=$?
seconds=$(awk -v ns=$(($(date +%s%N) - start)) 'BEGIN { printf "%.1f", ns / 1e9 }')
say "SIGTERM: the run ended in $seconds s with status $status"
[ "$status" = 0 ] || fail "the run ended with status $status: $(cat "$WORK/stderr")"
grep -q "kestrel: run summary" "$WORK/stdout" || fail "the run printed no summary"
say "its summary: $(head -1 "$WORK/stdout")"
