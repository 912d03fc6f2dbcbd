#!/bin/sh
# A second opinion on the modelled chips of the shipped database: plays our register stream
# (make_stream.py) through Debian's sidplayfp, with both of its emulations, and through our
# chips, and prints per-section distances (sid_chip_compare).
#
#   compare_with_reference.sh BUILD_DIR [WORK_DIR]
#
# The 6581 profiles (slots 18, 20, 21) are measured against the player's default emulation
# forced to the 6581, with its other emulation as the second opinion; slot 19 likewise against
# the 8580. The player renders the C64 board's output filters, so ours gets the same before it
# is measured (SID_COMPARE_NO_BOARD=1 measures the chip alone, as before). Exits 77 (skipped)
# when the player or python3 is missing.
set -eu
build=${1:?usage: compare_with_reference.sh BUILD_DIR [WORK_DIR]}
here=$(cd "$(dirname "$0")" && pwd)
for tool in sidplayfp python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done
compare="$build/bin/sid_chip_compare"
database="$build/lib/TolvarSIDChips.iff"
[ -x "$compare" ] && [ -f "$database" ] || { echo "build sid_chip_compare and sid_chip_database first" >&2; exit 1; }
work=${2:-$(mktemp -d)}
mkdir -p "$work"

python3 "$here/make_stream.py" "$work/stream.sid" "$work/stream.txt"
seconds=$(awk '/^tick_cycles/ {c = $2} /^end/ {e = $2} END {print int(e * c / 985248) + 1}' "$work/stream.txt")
render() {  # output, emulation option, model option
    sidplayfp -q "-w$work/$1.wav" $2 "$3" "-t$seconds" "$work/stream.sid" >/dev/null 2>&1
}
render fp6581 --residfp -mof &
render resid6581 --resid -mof &
render fp8580 --residfp -mnf &
render resid8580 --resid -mnf &
wait

for slot in 18 20 21; do
    echo "== slot $slot against the reference 6581"
    "$compare" "$database" "$slot" "$work/stream.txt" "$work/fp6581.wav" "$work/resid6581.wav"
done
echo "== slot 19 against the reference 8580"
"$compare" "$database" 19 "$work/stream.txt" "$work/fp8580.wav" "$work/resid8580.wav"
echo "renders and stream in $work"
