#!/usr/bin/env bash
# examples/judge on a table of small solutions, each held to its verdict:
# every verdict the judge gives, with its detail, and its exit status.
# Arguments: the judge script, then the folder of zorvik.
set -euo pipefail
judge=$(realpath "$1")
bin=$(realpath "$2")
export PATH="$bin:$PATH"
name=Judge.GivesEachVerdict
skip() { exec bash "$(dirname "$0")/skip.sh" "$name" "$@"; }
command -v jq >/dev/null || skip "jq is not installed (apt-get install jq)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/one" "$work/sums" "$work/vanished"
printf '2 3\n' | tee "$work/one/1.in" >"$work/sums/1.in"
printf '5\n' | tee "$work/one/1.out" >"$work/sums/1.out"
printf '40   2\n' >"$work/sums/2.in"
printf '  42 \n\n' >"$work/sums/2.out"  # compared word by word
# An input gone by the time zorvik opens it: zorvik's own error.
ln -s "$work/nowhere" "$work/vanished/1.in"
printf 'exit 1\n' >"$work/failing-zorvik"
chmod +x "$work/failing-zorvik"

fail() { echo "FAIL: $*"; exit 1; }
# row VERDICT DETAIL-ERE TESTS 'JUDGE OPTIONS' 'SOLUTION': the solution, a
# shell script, judged over TESTS; each test's line must give VERDICT and
# a detail that matches DETAIL-ERE, and the judge exit 0 for AC alone.
row=0
row() {
  local verdict=$1 detail=$2 tests=$3 options=$4 solution=$5
  local program="$work/solution-$((++row))"
  printf '#!/bin/sh\n%s\n' "$solution" >"$program"
  chmod +x "$program"
  local table status=0
  # shellcheck disable=SC2086  # the options are words
  table=$("$judge" $options "$work/$tests" "$program" 2>"$work/judge.err") || status=$?
  echo "$solution ($options):"
  echo "$table"
  [[ $(sed -n 1p <<<"$table") =~ ^test\ +verdict\ +memory\ +cpu\ +detail$ ]] || fail "header"
  local line
  while read -r line; do
    [[ $line =~ ^[^\ ]+\ +$verdict\ +([0-9.]+M|-)\ +([0-9.]+s|-)(\ \ ($detail))?$ ]] &&
      [[ -z $detail || -n ${BASH_REMATCH[3]} ]] || fail "$solution: $line"
  done < <(tail -n +2 <<<"$table")
  (($(wc -l <<<"$table") == $(find "$work/$tests" -name '*.in' | wc -l) + 1)) || fail "one line per test"
  [[ $status == "$([[ $verdict == AC ]] && echo 0 || echo 1)" ]] || fail "$solution: exit status $status"
}

row AC '' sums '' 'read a b; echo $((a + b))'
row WA '' sums '' 'echo 0'
row RE 'exit 3' one '' 'exit 3'
row RE SIGSEGV one '' 'kill -SEGV $$'
row TLE '' one '-t 300' 'while :; do :; done'
row TLE '' one '-w 300' 'sleep 10'
row MLE '' one '-m 32 -t 20000' 'hog=$(head -c 100000000 /dev/zero | tr "\0" x); echo ${#hog}'
# A row for a limit zorvik may lack: run where its -h lists the option,
# else skipped, saying so among the skip notes.
skipped=()
row_with() {
  local option=$1
  shift
  if zorvik -h | grep -q "^ $option "; then
    row "$@"
  else
    skipped+=("$1 under $option")
  fi
}
row_with -f OLE '' one '-f 1' 'yes'
row_with -c TLE '' one '-c 300' 'cat /dev/zero >/dev/null'
# -p counts the solution's tasks, not the sandbox's: with 2 the shell may
# fork once, with 1 not at all (and fails with its status 2).
forking='read a b; echo $(($(echo "$a") + b))'
row_with -p AC '' sums '-p 2' "$forking"
row_with -p RE 'exit 2' one '-p 1' "$forking"
if ((${#skipped[@]})); then
  note="rows skipped, as this zorvik lacks their option: ${skipped[*]}"
  echo "$note"
  if [[ -n ${ZORVIK_SKIP_NOTES:-} ]]; then
    mkdir -p "$ZORVIK_SKIP_NOTES" && echo "$name: $note" >"$ZORVIK_SKIP_NOTES/$name"
  fi
fi
row IE 'Error during opening the in file: .*: No such file or directory' vanished '' 'true'
row IE 'zorvik exited 1 with no result' one "-z $work/failing-zorvik" 'true'
# Unsandboxed, a signal comes back as it is, not through bwrap's status.
row RE SIGSEGV one '-u' 'kill -SEGV $$'
echo "judge: each verdict as expected"
