#!/bin/bash
# Figures of a whole headless run on the simulated room: frames handed to the
# page per second (from the run summary: over the seconds after the load, and
# from the first frame to the last) and the peak resident memory of the
# program alone and with its web processes (each process's VmHWM, sampled
# every 0.2 s while the run lasts and summed over the processes).
#
#   bench/room_run.sh [--cores LIST] [--seconds N] [--program PATH] [-- kestrel options...]
#
# --cores runs the program under `taskset -c LIST` (e.g. 0,1 or 0-3).
set -euo pipefail

cores="" seconds=20 program="build/default/kestrel"
while [[ $# -gt 0 ]]; do
    case "$1" in
    --cores) cores="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --program) program="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
    esac
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
launch=()
[[ -n "$cores" ]] && launch=(taskset -c "$cores")
"${launch[@]}" "$program" --headless --duration "$seconds" --documents "$out/documents" "$@" >"$out/summary" 2>"$out/stderr" &
pid=$!

# The peak of each process of the run, by pid: VmHWM only grows.
declare -A peak
descendants() {
    local p
    for p in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        echo "$p"
        descendants "$p"
    done
}
while kill -0 "$pid" 2>/dev/null; do
    for p in "$pid" $(descendants "$pid"); do
        kb=$(awk '/^VmHWM:/ {print $2}' /proc/"$p"/status 2>/dev/null || true)
        name=$(cat /proc/"$p"/comm 2>/dev/null || true)
        [[ -n "$kb" && "$name" != Xvfb ]] && peak[$p]=$kb
    done
    sleep 0.2
done
wait "$pid" || { cat "$out/stderr" >&2; exit 1; }

cat "$out/summary"
total=0
for p in "${!peak[@]}"; do total=$((total + peak[$p])); done
frames=$(sed -n 's/^ *frames to page *\([0-9]*\).*/\1/p' "$out/summary")
steady=$(sed -n 's/^ *frames to page .*, \([0-9.]*\) per second.*/\1/p' "$out/summary")
# --duration counts from the page's load, when the page starts tracking.
printf 'cores %s: %s frames to the page in %s s after the load = %.1f a second; %s a second from the first frame\n' \
    "${cores:-all}" "$frames" "$seconds" "$(echo "$frames / $seconds" | bc -l)" "${steady:-no figure}"
printf 'peak resident: program %d MiB, with its web processes %d MiB\n' $((peak[$pid] / 1024)) $((total / 1024))
