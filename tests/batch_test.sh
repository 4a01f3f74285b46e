#!/usr/bin/env bash
# examples/batch on this machine: four inputs, one held to each verdict,
# checked in the table it prints. Arguments: the batch script, then the
# folder of zorvik and the fixture.
set -euo pipefail
batch=$1
export PATH="$2:$PATH"
parallel --version 2>/dev/null | grep -q "GNU parallel" ||
  exec bash "$(dirname "$0")/skip.sh" Batch.TableShowsEachVerdict \
    "GNU parallel is not installed (apt-get install parallel)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/inputs"
# The fixture reads its steps from its input. -poll -1 lets every run go to
# its end, so the output shows whether it still matches.
printf 'out 42\n' >"$work/inputs/ok.in"
printf '42\n' >"$work/inputs/ok.out"
printf 'alloc 50000000 out 42\n' >"$work/inputs/memory.in"
printf '42\n' >"$work/inputs/memory.out"
printf 'burn 400 out 42\n' >"$work/inputs/time.in"
printf '41\n' >"$work/inputs/time.out"
printf 'alloc 50000000 burn 400 out 42\n' >"$work/inputs/both.in"

# The program named by a relative path, as a user in its folder would.
fixture=$(realpath --relative-to="$work" "$2/fixture")
table=$(cd "$work" && "$batch" -m 20 -t 300 -p -1 -j 4 -o results inputs "$fixture" stdin)
echo "$table"

fail() { echo "FAIL: $*"; exit 1; }
[[ $(sed -n 1p <<<"$table") =~ ^input\ +verdict\ +memory\ +user\ +output$ ]] || fail "header"
(($(wc -l <<<"$table") == 5)) || fail "one line per input"
row() {  # name verdict output minimum-MB minimum-user-seconds
  local line
  line=$(grep "^$1 " <<<"$table") || fail "no line for $1"
  [[ $line =~ ^$1\ +([A-Z\&]+)\ +([0-9.]+)M\ +([0-9.]+)s\ +(.+)$ ]] || fail "line for $1: $line"
  [[ ${BASH_REMATCH[1]} == "$2" ]] || fail "$1: verdict ${BASH_REMATCH[1]}, not $2"
  [[ ${BASH_REMATCH[4]} == "$3" ]] || fail "$1: output ${BASH_REMATCH[4]}, not $3"
  awk -v m="${BASH_REMATCH[2]}" -v u="${BASH_REMATCH[3]}" -v mm="$4" -v mu="$5" \
    'BEGIN { exit !(m >= mm && u >= mu) }' || fail "$1: figures below $4 MB, $5 s"
}
row ok OK matches 0 0
row memory ME matches 50 0
row time TLE differs 0 0.3
row both 'ME&TLE' - 50 0.3
# The rows come in the order of the inputs' names.
[[ $(awk 'NR > 1 { print $1 }' <<<"$table" | tr '\n' ' ') == 'both memory ok time ' ]] ||
  fail "order"
echo "batch: each verdict as expected"
