#!/usr/bin/env bash
# The README's recipe for untrusted code, zorvik -tree outside and
# examples/sandbox (bubblewrap) inside, on this machine: the solution's
# figures are what it uses alone plus a fixed amount for the sandbox's own
# processes, which -v names; its limits stop it, and nothing is left
# running; it reaches no network and no file outside its folder.
# Arguments: the sandbox script, then the folder of zorvik and the fixture.
set -euo pipefail
sandbox=$(realpath "$1")
bin=$(realpath "$2")
skip() { exec bash "$(dirname "$0")/skip.sh" Sandbox.RecipeKeepsFiguresAndWalls "$@"; }
command -v jq >/dev/null || skip "jq is not installed (apt-get install jq)"
why=$("$sandbox" --check 2>&1) || skip "no sandbox can be made here: $why"

work=$(mktemp -d)
listener=
trap '[[ -z $listener ]] || kill "$listener"; rm -rf "$work"' EXIT
# The solution's folder, reached through this one by the user it runs as.
chmod 755 "$work"
solution=$work/solution
mkdir "$solution"
cp "$bin/fixture" "$solution/"
((EUID != 0)) || chown -R 65534:65534 "$solution"
echo "the expected answer" >"$work/secret"
chmod 644 "$work/secret"

fail() { echo "FAIL: $*"; exit 1; }
# The processes whose command line holds a text, read without a process of
# its own (procps may be missing), which would hold it too.
running_with() {
  local file words
  for file in /proc/[0-9]*/cmdline; do
    mapfile -d '' words 2>/dev/null <"$file" || continue
    [[ " ${words[*]} " != *"$1"* ]] || echo "${file%/cmdline}: ${words[*]}"
  done
}
# run NAME [OPTION]... -- COMMAND...: zorvik -tree with the command's
# output in NAME.out, zorvik's standard error in NAME.err, its result in
# NAME.json, run from the solution's folder.
run() {
  local name=$1
  shift
  (cd "$solution" && "$bin/zorvik" -tree -json "$work/$name.json" -out "$work/$name.out" "$@") \
    2>"$work/$name.err" || fail "$name: zorvik exited $?: $(cat "$work/$name.err")"
}
field() { jq -c ".$2" "$work/$1.json"; }
boxed=("$sandbox" "$solution")

# Memory: the sandbox adds what its own processes commit, the same
# whatever the solution does, so the solution's own figure is exact.
run plain_empty -- ./fixture
run plain_alloc -- ./fixture alloc 50000000
run boxed_empty -- "${boxed[@]}" ./fixture
run boxed_alloc -- "${boxed[@]}" ./fixture alloc 50000000
own=$(($(field boxed_empty memory_bytes) - $(field plain_empty memory_bytes)))
echo "the sandbox's own processes commit $own bytes"
((own > 0 && own < 4000000)) || fail "the sandbox's own memory: $own bytes"
(($(field boxed_alloc memory_bytes) - $(field boxed_empty memory_bytes) ==
  $(field plain_alloc memory_bytes) - $(field plain_empty memory_bytes))) ||
  fail "50 MB in the sandbox: $(field boxed_alloc memory_bytes) bytes"
# The sandbox's two processes and the solution.
[[ $(field boxed_alloc processes) == 3 ]] || fail "processes: $(field boxed_alloc processes)"

# -v names them, each by what it runs when first seen: the child (the
# script, setpriv or bwrap), bwrap as process 1 of its namespace, then the
# solution (bwrap until its exec).
run named -v -- "${boxed[@]}" ./fixture
grep -E '^Process [0-9]+: ' "$work/named.err" | cut -d' ' -f3 | tr '\n' ' ' |
  grep -qE '^[^ ]+ bwrap (bwrap|\./fixture) $' || fail "-v names: $(cat "$work/named.err")"

# Limits stop the solution inside, and nothing of the sandbox is left: a
# process still running would show the run's mark in its command line.
# The limits leave room for setting the sandbox up on a loaded machine.
#   name  options  steps  verdict  stopped_by
while read -r name options steps verdict stopped_by; do
  mark="mark-$name-$$"
  # shellcheck disable=SC2086  # options and steps are words, | apart
  run "$name" ${options//|/ } -- "${boxed[@]}" ./fixture out "$mark" ${steps//|/ }
  [[ $(field "$name" verdict) == "\"$verdict\"" ]] || fail "$name: $(cat "$work/$name.json")"
  [[ $(field "$name" stopped_by) == "$stopped_by" ]] || fail "$name: $(cat "$work/$name.json")"
  [[ $(cat "$work/$name.out") == "$mark" ]] || fail "$name: output $(cat "$work/$name.out")"
  left=$(running_with "$mark")
  [[ -z $left ]] || fail "$name: left running: $left"
done <<'EOF'
memory -m|20 alloc|50000000|sleep|10000 ME ["memory"]
time -t|1000 burn|20000 TLE ["time"]
wall -w|3000 sleep|20000 TLE ["wall"]
EOF
(($(field time user_ms) >= 1000)) || fail "time: user $(field time user_ms) ms"

# No network: a port that takes connections here refuses them inside,
# where the loopback is the sandbox's own.
coproc LISTENER { exec "$bin/fixture" listen 60000; }
listener=$LISTENER_PID
read -r _ port <&"${LISTENER[0]}"
run connect_here -- ./fixture connect "$port"
run connect_boxed -- "${boxed[@]}" ./fixture connect "$port"
[[ $(cat "$work/connect_here.out") == connected ]] || fail "the port takes no connection here"
[[ $(cat "$work/connect_boxed.out") == "connect: Connection refused" ]] ||
  fail "connected from the sandbox: $(cat "$work/connect_boxed.out")"

# Files: the solution's folder is writable; nothing else is, and a file
# outside it cannot be read, though its mode lets everyone read it.
run files -- "${boxed[@]}" /bin/sh -c "cat $work/secret; echo written >note
  for file in /usr/x /x /dev/shm/x $work/x; do : 2>/dev/null >\$file && echo wrote \$file; done"
[[ $(cat "$work/files.out") == "" ]] || fail "files: $(cat "$work/files.out")"
grep -q "$work/secret: No such file" "$work/files.err" || fail "files: $(cat "$work/files.err")"
[[ $(cat "$solution/note") == written ]] || fail "the solution's folder is not writable"
[[ ! -e $work/x ]] || fail "written outside the solution's folder"
echo "sandbox: figures exact, limits kept, no network, no file outside"
