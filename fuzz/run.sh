#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset, clang 14, binary dir
# build/fuzz) and runs each one for the given number of seconds on its own
# corpus, build/fuzz/corpus-NAME, seeded here with a few hand-made inputs
# (the hand model fuzzer's: small models it writes, and fuzz/corpus/hand_model;
# the keyframe map fuzzer's: maps the engine makes in the simulated room;
# the image fuzzer's: small pictures ImageMagick makes).
# Exits non-zero when any fuzzer finds a crash, a leak, a timeout or a
# sanitizer report; the reproducer lands in build/fuzz/artifacts-NAME/.
#   bash fuzz/run.sh 60
#   FUZZ_BUILD_DIR=build/fuzz-mine bash fuzz/run.sh 10   (another binary dir)
#   KESTREL_WERROR=ON bash fuzz/run.sh 10   (compiler warnings as errors)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
out="${FUZZ_BUILD_DIR:-build/fuzz}"

cmake --preset fuzz -B "$out" -DKESTREL_WERROR="${KESTREL_WERROR:-OFF}" >/dev/null
mapfile -t fuzzers < <(for f in fuzz/*.cpp; do basename "$f" .cpp; done)
cmake --build "$out" -j "$(nproc)" --target "${fuzzers[@]}" keyframe_map_seeds

# Little-endian bytes of a number as printf escapes: le VALUE WIDTH.
le() {
    local value=$1 width=$2 i
    for ((i = 0; i < width; i++)); do printf '\\x%02x' $(((value >> (8 * i)) & 255)); done
}

# A world-map archive around a payload file: header, length, CRC-32 (the
# gzip trailer carries the same IEEE CRC, little-endian), payload.
seal() {
    local payload=$1 size
    size=$(stat -c %s "$payload")
    printf 'KWMA\x01\x00\x0a\x00ARWorldMap'
    printf "$(le "$size" 8)"
    gzip -c <"$payload" | tail -c 8 | head -c 4
    cat "$payload"
}

seed_archive() {
    local dir=$1 identity="" v
    for v in 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1; do
        # 1.0f is 0x3f800000.
        if [ "$v" = 1 ]; then identity+='\x00\x00\x80\x3f'; else identity+='\x00\x00\x00\x00'; fi
    done
    # Payloads: no anchors and no engine bytes; one named anchor and three
    # engine bytes; one unnamed anchor.
    printf '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$dir/payload-empty"
    printf "\\x01\\x00\\x00\\x00\\x01$(le 6 4)oryx-a$(le 1 4)X${identity}$(le 3 8)abc" >"$dir/payload-named"
    printf "\\x01\\x00\\x00\\x00\\x00$(le 2 4)ID${identity}$(le 0 8)" >"$dir/payload-unnamed"
    local p
    for p in empty named unnamed; do seal "$dir/payload-$p" >"$dir/archive-$p"; done
}

seed_command() {
    local dir=$1
    printf 'start\x00stop\x00layout\x00anchor\x00removeAnchor\x00resetMap' >"$dir/names"
    head -c 256 /dev/zero >"$dir/zeros"
    head -c 256 /dev/zero | tr '\0' '\377' >"$dir/ones"
    printf 'type\x01eyes\x02x\x03w\x04shift\x05crop\x06id\x07p\x08q%.0s' {1..8} >"$dir/keys"
}

# Step programs for the script value fuzzer (see its program()): the first
# byte picks the budget, then each step is a byte choosing its kind and the
# bytes it reads. A layout body, a sparse array, a string of odd code units.
seed_script_value() {
    local dir=$1
    printf '\xff\xff\x01\x05\x00\x00\x01\x00\x03\x02\x04\x01' >"$dir/layout"
    printf '\xff\xff\x05\x06\x05\x00\x0c\x40\x00' >"$dir/sparse"
    printf '\x00\x10\x01\x08\x01\x05\x01\x06\x00\x00\xd8\x00\x00\x00\x00' >"$dir/units"
}

# Small models with one of each operator, written by the fuzzer itself, and
# the damaged real models kept in fuzz/corpus/hand_model (changes to the
# fetched models; passed over where those are not installed).
seed_hand_model() {
    local dir=$1
    KESTREL_FUZZ_WRITE_SEEDS="$dir" "$out/fuzz/hand_model_fuzzer"
    cp fuzz/corpus/hand_model/*.txt "$dir/"
}

# The engine's own maps, from a short walk in the simulated room on Mesa's
# software OpenGL; where the room cannot be drawn the fuzzer starts from
# nothing, saying so.
seed_keyframe_map() {
    local dir=$1
    LIBGL_ALWAYS_SOFTWARE=1 "$out/fuzz/keyframe_map_seeds" "$dir" ||
        echo "note: no room maps as seeds; the keyframe map fuzzer starts from an empty corpus" >&2
}

# Start URLs as the program builds them and as people give them, with the
# hosts the parser treats apart: IPv4, IPv6 (with an IPv4 tail), escapes,
# ports, user info, and a bare configured host.
seed_url() {
    local dir=$1 i=0 u
    for u in 'https://127.0.0.1:8443/index.html?ar' 'HTTPS://Sub.Example.COM:443/a/b.html?x=1&y#frag' \
        'http://[::ffff:192.168.1.20]:8080/' 'https://[2001:DB8:0:0:1::1]/?q' 'https://ex%41mple.com/%7Euser' \
        'wss://user@host/' 'ftp://host:21' 'localhost:8443' 'https://1.2.3.256/'; do
        printf '%s' "$u" >"$dir/url-$((i++))"
    done
}

# Small pictures of each kind a capture holds: 16-bit grey depth maps
# (plain and interlaced), an 8-bit colour PNG and JPEGs (ImageMagick).
seed_image() {
    local dir=$1
    convert -size 16x12 gradient:black-white -depth 16 -define png:color-type=0 -define png:bit-depth=16 \
        "$dir/depth.png" &&
        convert -size 16x12 gradient:black-white -depth 16 -define png:color-type=0 -define png:bit-depth=16 \
            -interlace PNG "$dir/depth-interlaced.png" &&
        convert -size 16x12 gradient:red-blue "$dir/colour.png" &&
        convert -size 16x12 gradient:red-blue "$dir/colour.jpg" &&
        convert -size 16x12 gradient:red-blue -sampling-factor 2x2 -interlace JPEG "$dir/colour-progressive.jpg" ||
        echo "note: no ImageMagick pictures as seeds; the image fuzzer starts from what it has" >&2
}

failed=()
for name in "${fuzzers[@]}"; do
    corpus="$out/corpus-$name"
    artifacts="$out/artifacts-$name"
    mkdir -p "$corpus" "$artifacts"
    case "$name" in
        archive_fuzzer) seed_archive "$corpus" ;;
        command_fuzzer) seed_command "$corpus" ;;
        script_value_fuzzer) seed_script_value "$corpus" ;;
        hand_model_fuzzer) seed_hand_model "$corpus" ;;
        keyframe_map_fuzzer) seed_keyframe_map "$corpus" ;;
        url_fuzzer) seed_url "$corpus" ;;
        image_fuzzer) seed_image "$corpus" ;;
    esac
    # The hand model fuzzer's damaged real models take tens of milliseconds
    # each, its small models a tenth of one: its time goes to the quick ones
    # by preference.
    extra=()
    if [ "$name" = hand_model_fuzzer ]; then extra=(-entropic_scale_per_exec_time=1); fi
    log="$out/$name.log"
    printf '\n== %s, %s s\n' "$name" "$seconds"
    status=0
    "$out/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 "${extra[@]}" \
        -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?
    grep -E '^#[0-9]+ +DONE|^stat::number_of_executed_units|^stat::average_exec_per_sec|^stat::peak_rss_mb' "$log" || true
    if [ "$status" != 0 ]; then
        echo "FAILED: $name (exit $status); see $log and $artifacts/" >&2
        grep -E 'ERROR|SUMMARY|Test unit written' "$log" >&2 || true
        failed+=("$name")
    fi
done

if [ "${#failed[@]}" != 0 ]; then
    echo "fuzzers with findings: ${failed[*]}" >&2
    exit 1
fi
echo "fuzzers: no findings"
