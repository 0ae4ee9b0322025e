#!/usr/bin/env bash
# The floor check on small trees of its own: a tree whose includes go down passes; an include that
# points up fails and is named; an upward include listed with "allow" passes; two folders of one
# floor that include each other fail as a cycle.
#   include_arrows_test.sh <test tmp folder>
set -uo pipefail
source="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
. "$source/tests/support/test_folder.sh"
test_folder "$1" include_arrows
fail=0

# tree <name> <floors text>: a tree with the script, its floors and the rooms low/, high/ and
# high/a, high/b; the includes are written by the caller.
tree() {
  local root="$test_folder/$1"
  mkdir -p "$root/scripts" "$root/low" "$root/high/a" "$root/high/b"
  cp "$source/scripts/include-arrows.py" "$root/scripts/"
  printf '%s\n' "$2" > "$root/scripts/floors.txt"
  printf '#pragma once\n' > "$root/low/Low.h"
  printf '#pragma once\n' > "$root/high/a/A.h"
  printf '#pragma once\n' > "$root/high/b/B.h"
  printf '#include "Low.h"\n' > "$root/high/a/A.cpp"
  echo "$root"
}

# expect <name> <status> <text the output must hold> (the text may be empty)
expect() {
  local out status
  out="$(python3 "$test_folder/$1/scripts/include-arrows.py" 2>&1)"
  status=$?
  if [ "$status" != "$2" ]; then
    echo "FAIL $1: exit $status, expected $2"; echo "$out"; fail=1
  elif [ -n "$3" ] && ! grep -qF -- "$3" <<< "$out"; then
    echo "FAIL $1: output lacks '$3'"; echo "$out"; fail=1
  else
    echo "ok $1"
  fi
}

root="$(tree down "$(printf 'low\nhigh\n')")"
expect down 0 ""

root="$(tree up "$(printf 'low\nhigh\n')")"
printf '#include "A.h"\n' > "$root/low/Low.cpp"
expect up 1 "low -> high/a (1)"

root="$(tree allowed "$(printf 'low\nhigh\nallow low -> high/a  # kept for the test\n')")"
printf '#include "A.h"\n' > "$root/low/Low.cpp"
expect allowed 0 "[listed]"

root="$(tree cycle "$(printf 'low\nhigh\n')")"
printf '#include "B.h"\n' > "$root/high/a/A2.cpp"
printf '#include "A.h"\n' > "$root/high/b/B.cpp"
expect cycle 1 "high/a <-> high/b"

# Tests are leaves: a test that includes a higher floor is not an arrow.
root="$(tree test_leaf "$(printf 'low\nhigh\n')")"
mkdir -p "$root/low/tests"
printf '#include "A.h"\n' > "$root/low/tests/low_test.cpp"
expect test_leaf 0 ""

exit $fail
