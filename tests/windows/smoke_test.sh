#!/usr/bin/env bash
# Smoke tests of the Windows build under Wine:
#   tests/windows/smoke_test.sh BUILD_DIR
# BUILD_DIR is a cross-build (cmake/mingw-w64-x86_64.cmake) holding zorvik.exe
# and workload/test.exe. Needs Debian's wine64; WINE names another wine64.
#
# Adding a case: one line in the table at the bottom,
#   expect CODE OUT ERR ARG...
# runs `zorvik.exe ARG...` in a folder of its own that holds test.exe and
# in.txt (two lines, "first line" and "second line"), and checks that the
# exit code is CODE and that the whole standard output and the whole
# standard error match the extended regular expressions OUT and ERR
# (anchored at both ends; '' means empty; `.` matches line breaks too).
# Every line zorvik.exe and its child write must end in CR LF, the runtime's
# text mode, and in one CR only; in OUT and ERR a line break is written ${n}. Files the run left
# behind are checked on the lines after it with
#   holds FILE PATTERN
# (same rules), or, for the -json file, which is written in binary with
# line feeds alone, as JSON is everywhere, with `holds_json FILE PATTERN`. A case that must be tried with a standard stream that
# cannot be written takes `expect_lost STREAM CODE ARG...`. Whether zorvik.exe
# made a system call is seen in Wine's trace of it:
# `expect_call FUNCTION yes|no ARG...` runs `zorvik.exe ARG...` and checks
# that it called FUNCTION (one of those traced, see RelayInclude below) or
# not, where what the call does cannot be seen. Above the table,
# $figures is the report after its verdict ("OK, ${figures}"), $version and
# $usage are zorvik's texts, $system_text the system's text for an error.
#
# Only what Wine really implements is checked here. These behaviours of
# Windows itself are not, as Wine cannot show them:
# - the figures of the report. Wine's process counters are incomplete: after
#   the child's end it may report 0 for the peak pagefile usage and for user
#   time, and user time grows little or not at all while the child runs. So
#   no exact figure, no limit boundary and no TLE of -t are tested: only the
#   verdict and the report's grammar, and -c far below what the workload
#   spends in all.
# - what a finer timer (timeBeginPeriod) does to the waits: Wine's are fine
#   already. That it is asked for is checked.
# - the system's message texts: Wine words them differently from Windows
#   ("File not found." for error 2), so only the error code and that a text
#   follows the message are checked.
# - what -pr does to the child's scheduling, which is Windows's own.
# - Ctrl-C in the console zorvik shares with its child: these runs have no
#   console, their streams being files.
set -uo pipefail

(($# == 1)) || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(realpath "$1")
zorvik="$build/zorvik.exe"
workload="$build/workload/test.exe"
[[ -f $zorvik && -f $workload ]] || {
  echo "$build has no zorvik.exe and workload/test.exe: cross-build it first" >&2
  exit 2
}
wine=${WINE:-/usr/lib/wine/wine64}
[[ -x $wine ]] || { echo "no $wine: apt-get install wine64" >&2; exit 2; }

# A prefix of our own, made anew: no state left by an earlier run or by
# the user's own Wine. Mono and Gecko are never needed by console programs.
export WINEPREFIX="$build/wine-smoke"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
work="$build/smoke"
rm -rf "$WINEPREFIX" "$work"
mkdir -p "$work"
# The Wine server of this prefix outlives its last process by a few seconds.
trap '"$(dirname "$wine")/wineserver" -k 2>/dev/null' EXIT

start=$EPOCHREALTIME
"$wine" wineboot --init >"$work/wineboot.log" 2>&1 ||
  { cat "$work/wineboot.log"; echo "wine could not make its prefix" >&2; exit 1; }
# The calls whose making expect_call looks for in Wine's relay trace; only
# they are traced, so that a traced run stays as fast as any.
"$wine" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ \
  /d 'winmm.timeBeginPeriod' /f >>"$work/wineboot.log" 2>&1 ||
  { cat "$work/wineboot.log"; echo "wine could not set what its trace shows" >&2; exit 1; }
tenths=$(((${EPOCHREALTIME/./} - ${start/./}) / 100000))
echo "Wine's first start (its prefix made): $((tenths / 10)).$((tenths % 10)) s"

n=$'\n'
# The report after its verdict: Wine's figures are not checked (above).
figures='Memory: [0-9]+\.[0-9]{3}M, Time: user: [0-9]+\.[0-9]{3}s, system: [0-9]+\.[0-9]{3}s, real: [0-9]+\.[0-9]{3}s'
version="zorvik 1\.1 compiled 20111023 1326, [^${n}]+"
usage="${version}${n}.*${n}Usage: zorvik\.exe \[option \[value\]\] <command line>${n}.*${n}Example: zorvik\.exe -m 4 -t 1000 test\.exe <in\.txt >out\.txt${n}${n}More options:${n}.* -tree .*${n}${n}"
# After a failed system call: its message line, then the system's text.
system_text="[^${n}]+${n}"

passed=0
failed=0
case_dir=
label=
pending=0
problems=()

# Reads FILE into `text` with its CR LF line ends made plain line breaks;
# a line break without its CR is a problem.
read_text() {
  local raw
  raw=$(cat "$1"; echo .) && raw=${raw%.}
  local no_crlf=${raw//$'\r\n'/}
  [[ $no_crlf != *$'\n'* ]] || problems+=("$(basename "$1"): a line ends without CR")
  [[ $raw != *$'\r\r\n'* ]] || problems+=("$(basename "$1"): a line ends in CR CR LF")
  text=${raw//$'\r\n'/$'\n'}
}

# Checks that FILE's whole text matches PATTERN.
matches() {
  local text
  read_text "$1"
  [[ $text =~ ^($2)$ ]] || problems+=("$(basename "$1") is:${n}${text}${n}-- expected:${n}$2")
}

# Runs zorvik.exe with the arguments after STDOUT and STDERR (files, or a
# device) in a new case folder; sets `code`.
run() {
  local stdout=$1 stderr=$2
  shift 2
  case_dir="$work/case-$((passed + failed + 1))"
  mkdir "$case_dir"
  cp "$workload" "$case_dir/test.exe"
  printf 'first line\r\nsecond line\r\n' >"$case_dir/in.txt"
  label="$*"
  pending=1
  problems=()
  (cd "$case_dir" && "$wine" "$zorvik" "$@" >"$stdout" 2>"$stderr" </dev/null)
  code=$?
}

# Ends the current case: passed when nothing was found wrong.
verdict() {
  ((pending)) || return 0
  pending=0
  if ((${#problems[@]} == 0)); then
    ((++passed))
    echo "ok:   zorvik.exe $label"
  else
    ((++failed))
    echo "FAIL: zorvik.exe $label"
    printf '  %s\n' "${problems[@]}"
  fi
}

expect() {
  local want_code=$1 out=$2 err=$3
  shift 3
  verdict
  run stdout stderr "$@"
  ((code == want_code)) || problems+=("exit code $code, expected $want_code")
  matches "$case_dir/stdout" "$out"
  matches "$case_dir/stderr" "$err"
}

expect_call() {
  local function=$1 want=$2
  shift 2
  verdict
  WINEDEBUG=+relay run stdout stderr "$@"
  local made=no
  grep -q "Call [a-z0-9]*\.${function}(" "$case_dir/stderr" && made=yes
  [[ $made == "$want" ]] || problems+=("called $function: $made, expected $want")
  label="$label (calls $function: $want)"
}

holds() {
  [[ -f $case_dir/$1 ]] || { problems+=("no file $1"); return; }
  matches "$case_dir/$1" "$2"
}

holds_json() {
  [[ -f $case_dir/$1 ]] || { problems+=("no file $1"); return; }
  local text
  text=$(cat "$case_dir/$1"; echo .) && text=${text%.}
  [[ $text != *$'\r'* ]] || problems+=("$1 holds a carriage return")
  [[ $text =~ ^($2)$ ]] || problems+=("$1 is:${n}${text}${n}-- expected:${n}$2")
}

expect_lost() {
  local stream=$1 want_code=$2
  shift 2
  verdict
  if [[ $stream == stdout ]]; then run /dev/full stderr "$@"; else run stdout /dev/full "$@"; fi
  ((code == want_code)) || problems+=("exit code $code, expected $want_code")
  label="$label (its $stream full)"
}

# The informational texts: standard output, exit code 0.
expect 0 "zorvik: No files specified\. Try \"zorvik -h\"\.${n}" ''
expect 0 "${usage}" '' -h
expect 0 "${usage}" '' /?
expect 0 "${usage}" '' --help
expect 0 "zorvik - runs a child process under memory and time limits${n}.*MIT License.*${n}" '' -L
expect 0 "${version}${n}" '' --version
expect 0 "${version}${n}" '' /-version

# Option errors.
expect 12 '' "No command line on input \(only switches detected\)${n}" -m 4
expect 14 '' "Option m specified more than once${n}" -m 4 /m 5 test.exe
expect 15 '' "No value specified for option m${n}" -m
expect 16 '' "Unrecognized option: M${n}" -M 5 test.exe
# '/' is Windows's switch character: a /word that names no option is an
# error there, where on Linux it is an absolute path that starts the command.
expect 16 '' "Unrecognized option: bin/prog${n}" /bin/prog
expect 17 '' "Invalid value for priority: 7${n}" -pr 7 test.exe
# Windows has no limit on the size of the files a process writes.
expect 16 '' "Option f is not supported on Windows${n}" -f 10 test.exe
expect 16 '' "Option f is not supported on Windows${n}" /f 10 test.exe

# Failed system calls: the step, the system's text, its error code. The
# output file is made before the child is tried.
expect 2 '' "Error during invoking: no-such-program\.exe${n}${system_text}" -out out.txt no-such-program.exe
holds out.txt ''
expect 2 '' "Error during opening the in file: missing\.txt${n}${system_text}" -in missing.txt test.exe
# An output file is the run's alone; the input is shared for reading only.
expect 32 '' "Error during opening the err file: same\.txt${n}${system_text}" -out same.txt -err same.txt test.exe
expect 32 '' "Error during opening the out file: in\.txt${n}${system_text}" -in in.txt -out in.txt test.exe

# Runs: the workload's two lines and checksum, then the report.
expect 0 "this goes to standard output${n}767107648${n}" "writing this to standard error${n}OK, ${figures}${n}" test.exe
expect 0 '' "OK, ${figures}${n}" -in in.txt -out out.txt -err err.txt test.exe
holds out.txt "this goes to standard output${n}767107648${n}"
holds err.txt "writing this to standard error${n}"
# The child's standard input is the -in file: find passes on the line it asks for.
expect 0 '' "OK, ${figures}${n}" -in in.txt -out out.txt find.exe '"second"'
holds out.txt "second line${n}"
# Stopped while it runs: its first line is out, its checksum never.
expect 0 "this goes to standard output${n}" "ME, ${figures}${n}" -m 4 test.exe
# The runtime expands wildcards in the arguments before zorvik reads them,
# but for those after --, which reach the child as given.
expect 0 "this goes to standard output${n}767107648${n}" "Creating process: test\.exe in\.txt${n}Priority: 0, memory limit: 100M${n}Watch: exact${n}.*${n}OK, ${figures}${n}" -v -m 100 test.exe '*.txt'
expect 0 "this goes to standard output${n}767107648${n}" "Creating process: test\.exe \*\.txt in\.tx\?${n}Priority: 0, memory limit: 100M${n}Watch: exact${n}.*${n}OK, ${figures}${n}" -v -m 100 -- test.exe '*.txt' 'in.tx?'
# An interval below the system timer's tick (15.6 ms) needs finer ticks.
expect_call timeBeginPeriod yes -m 100 -poll 10 test.exe
expect_call timeBeginPeriod no -m 100 -poll 100 test.exe

# After a lone --, each argument reaches the child as it is: find gets one.
expect 0 '' "Creating process: find\.exe \"second line\"${n}Priority: 0${n}Watch: exact${n}(OK, ${figures}${n})+" -v -in in.txt -out out.txt -- find.exe 'second line'
holds out.txt "second line${n}"
# Stopped at the wall-clock limit, long before its checksum.
expect 0 "(this goes to standard output${n})?" "(writing this to standard error${n})?TLE, ${figures}${n}" -w 100 test.exe
# Stopped at a sample past the CPU time limit, user and kernel time added
# (the child's line on standard error may come among the samples' lines).
expect 0 "(this goes to standard output${n})?" "Creating process: test\.exe${n}Priority: 0, cpu limit: 0\.050s${n}Watch: exact${n}((writing this to standard error|OK, ${figures})${n})*(TLE, ${figures}${n})+" -v -c 50 test.exe
# The result file: the child's exit code and arguments, or the run's error.
expect 0 "this goes to standard output${n}767107648${n}" "writing this to standard error${n}OK, ${figures}${n}" -json result.json -- test.exe 'a b' '*.txt'
holds_json result.json "\{${n}  \"verdict\": \"OK\",${n}.*  \"exit_code\": 0,${n}  \"signal\": null,${n}.*  \"command\": \[\"test\.exe\", \"a b\", \"\*\.txt\"\],${n}  \"error\": null${n}\}${n}"
# The whole tree, in a job: the child and what it starts through cmd.exe.
expect 0 "this goes to standard output${n}767107648${n}" "writing this to standard error${n}OK, ${figures}${n}" -tree -json result.json cmd.exe /c test.exe
holds_json result.json "\{${n}.*  \"processes\": [2-9],${n}  \"leftovers_killed\": 0,${n}.*"
expect 0 '' "Creating process: test\.exe${n}Priority: 0${n}Watch: exact${n}Process [0-9]+: [^${n}]*test\.exe${n}.*OK, ${figures}${n}" -v -tree -out out.txt -err err.txt test.exe
# A task limit is the job's active-process limit, set with the job: Wine
# takes it without holding it, so only its acceptance, its text and the
# figures Windows does not keep (null) are checked.
expect 0 "this goes to standard output${n}767107648${n}" "Creating process: test\.exe${n}Priority: 0, task limit: 3${n}Watch: exact${n}.*OK, ${figures}${n}" -v -p 3 -json result.json test.exe
holds_json result.json "\{${n}.*  \"leftovers_killed\": 0,${n}  \"tasks_peak\": null,${n}  \"tasks_refused\": null,${n}.*"
expect 2 '' "Error during opening the in file: missing\.txt${n}${system_text}" -json result.json -in missing.txt test.exe
holds_json result.json "\{${n}  \"verdict\": null,${n}.*  \"error\": \"Error during opening the in file: missing\.txt\\\\n[^${n}]+\"${n}\}${n}"
# A result file naming the child's output file is refused, before the run,
# and the file is left as it was.
expect 32 '' "Error during opening the json file: in\.txt${n}${system_text}" -out in.txt -json in.txt test.exe
holds in.txt "first line${n}second line${n}"

# A message or report that cannot be written fails the run: ENOSPC.
expect_lost stdout 28 --version
expect_lost stderr 28 -m 4 /m 5 test.exe

verdict
echo "$passed passed, $failed failed"
((failed == 0))
