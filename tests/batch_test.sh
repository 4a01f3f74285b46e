#!/usr/bin/env bash
# examples/batch on this machine: one input held to each verdict, one that
# crashes, one that exits non-zero, one whose output differs, one that
# hangs, one that leaves a process running and one that writes to its
# standard error without a final newline, checked in the table it prints
# and its exit status. Arguments: the batch script, then the folder of
# zorvik and the fixture.
set -euo pipefail
batch=$1
export PATH="$2:$PATH"
skip() { exec bash "$(dirname "$0")/skip.sh" Batch.TableShowsEachVerdict "$@"; }
parallel --version 2>/dev/null | grep -q "GNU parallel" ||
  skip "GNU parallel is not installed (apt-get install parallel)"
command -v jq >/dev/null || skip "jq is not installed (apt-get install jq)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/inputs" "$work/sub"
# The fixture reads its steps from its input. -poll -1 lets every run go to
# its end, so the output shows whether it still matches; -w stops the one
# that hangs all the same.
printf 'out 42\n' >"$work/inputs/ok.in"
printf '42\n' >"$work/inputs/ok.out"
printf 'alloc 50000000 out 42\n' >"$work/inputs/memory.in"
printf '42\n' >"$work/inputs/memory.out"
printf 'burn 400 out 42\n' >"$work/inputs/time.in"
printf '41\n' >"$work/inputs/time.out"
printf 'alloc 50000000 burn 400 out 42\n' >"$work/inputs/both.in"
printf 'out 42 crash\n' >"$work/inputs/crash.in"
printf '42\n' >"$work/inputs/crash.out"
printf 'out 42 exit 3\n' >"$work/inputs/exit3.in"
printf 'out 42 sleep 60000\n' >"$work/inputs/hang.in"
printf 'errpart no-newline out 42\n' >"$work/inputs/stderr.in"
printf '42\n' >"$work/inputs/stderr.out"
printf 'out 41\n' >"$work/inputs/wrong.in"
printf '42\n' >"$work/inputs/wrong.out"
# Starts a process that would sleep for a minute and writes its pid: the
# batch's zorvik -tree ends it with the run.
printf 'grandchild 60000\n' >"$work/inputs/orphan.in"

# The program named by a relative path, as a user in its folder would, and
# started again by a relative path in its arguments: each must be made
# absolute for the run in the results folder.
cp "$2/fixture" "$work/sub/fixture"
fixture=$(realpath --relative-to="$work" "$2/fixture")
started=$(date +%s)
# The wall-clock limit leaves the inputs that burn CPU time room on a
# loaded machine.
wall_s=5
status=0
table=$(cd "$work" && "$batch" -m 20 -t 300 -w $((wall_s * 1000)) -i -1 -j 4 -o results inputs \
          "$fixture" exec sub/fixture stdin) || status=$?
echo "$table"

fail() { echo "FAIL: $*"; exit 1; }
# The hanging input sleeps 60 s: a batch that waited for it takes longer.
(($(date +%s) - started < 50)) || fail "the hanging input held up the batch"
[[ $(sed -n 1p <<<"$table") =~ ^input\ +verdict\ +memory\ +user\ +real\ +ended\ +output$ ]] ||
  fail "header"
(($(wc -l <<<"$table") == 11)) || fail "one line per input"
((status == 1)) || fail "exit status $status, with inputs not OK"
row() {  # name verdict ended output (both EREs) minimum-MB minimum-user-seconds minimum-real-seconds
  local line
  line=$(grep "^$1 " <<<"$table") || fail "no line for $1"
  [[ $line =~ ^$1\ +([A-Z\&]+)\ +([0-9.]+)M\ +([0-9.]+)s\ +([0-9.]+)s\ +(exit\ [0-9]+|SIG[A-Z]+)\ +(.+)$ ]] ||
    fail "line for $1: $line"
  local verdict=${BASH_REMATCH[1]} memory=${BASH_REMATCH[2]} user=${BASH_REMATCH[3]}
  local real=${BASH_REMATCH[4]} ended=${BASH_REMATCH[5]} output=${BASH_REMATCH[6]}
  [[ $verdict == "$2" ]] || fail "$1: verdict $verdict, not $2"
  [[ $ended =~ ^($3)$ ]] || fail "$1: ended $ended, not $3"
  [[ $output =~ ^($4)$ ]] || fail "$1: output $output, not $4"
  # A run stopped at the wall-clock limit may not have had its user time.
  awk -v m="$memory" -v u="$user" -v r="$real" -v mm="$5" -v mu="$6" -v mr="$7" -v w="$wall_s" \
    'BEGIN { exit !(m >= mm && (u >= mu || r >= w) && r >= mr && r >= u) }' ||
    fail "$1: figures below $5 MB, $6 s user, $7 s real"
}
row ok OK 'exit 0' matches 0 0 0
row memory ME 'exit 0' matches 50 0 0
# On a machine too loaded to give them their CPU time within the wall-clock
# limit, the two that burn it are stopped there, short of their user time:
# TLE all the same.
row time TLE 'exit 0|SIGKILL' differs 0 0.3 0.3
row both 'ME&TLE' 'exit 0|SIGKILL' - 50 0.3 0.3
row crash RE SIGSEGV matches 0 0 0
row exit3 RE 'exit 3' - 0 0 0
row hang TLE SIGKILL - 0 0 5
row stderr OK 'exit 0' matches 0 0 0
row wrong WA 'exit 0' differs 0 0 0
row orphan OK 'exit 0' - 0 0 0
if kill -0 "$(cat "$work/results/orphan.got")" 2>/dev/null; then
  fail "the orphan's process outlived the batch"
fi
[[ $(cat "$work/results/stderr.err") == no-newline ]] || fail "the program's standard error"
# The rows come in the order of the inputs' names.
[[ $(awk 'NR > 1 { print $1 }' <<<"$table" | tr '\n' ' ') == \
   'both crash exit3 hang memory ok orphan stderr time wrong ' ]] || fail "order"
# Every input OK: the batch exits 0.
mkdir "$work/good"
cp "$work/inputs/ok.in" "$work/inputs/ok.out" "$work/good/"
(cd "$work" && "$batch" -o good-results good "$fixture" exec sub/fixture stdin >/dev/null) ||
  fail "exit status $?, with every input OK"
echo "batch: each verdict as expected"
