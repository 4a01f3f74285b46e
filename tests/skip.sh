#!/usr/bin/env bash
# Ends a test as skipped, saying why. ctest does not show a skipped test's
# output, so the reason also goes to the folder of skip notes, which ctest
# prints once every test has run (see CMakeLists.txt).
#   skip.sh TEST-NAME REASON...
name=$1
shift
echo "skipped: $*"
if [[ -n ${ZORVIK_SKIP_NOTES:-} ]]; then
  mkdir -p "$ZORVIK_SKIP_NOTES" && echo "$name: $*" >"$ZORVIK_SKIP_NOTES/$name"
fi
exit 77
