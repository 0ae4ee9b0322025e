#!/usr/bin/env bash
# One group of the automatic build test in the real program under Xvfb: the data tree tests/abt is
# copied into the test folder, the group's row of System > Test runs unattended (every box into the
# log), and the test passes when the summary counts exactly the group's lines of
# tests/abt/not_available.txt and names exactly those tests as NOT AVAILABLE, and no other box was
# shown (one would stop a run from the menu until clicked). Group "full" runs "Automatic Build Test -
# Full".
#   abt_group_test.sh <tarnwick> <libKinmodels.so> <test tmp folder> <group>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
source "$here/tests/support/test_folder.sh"
source "$here/tests/abt/abt_run.sh"
command -v Xvfb >/dev/null || exec bash "$here/scripts/missing-tool.sh" "Xvfb (xvfb)"
test_folder "$3" "abt_$4"
cp -a "$here/tests/abt/." "$test_folder/data"
abt_run "$1" "$2" "$test_folder" "$test_folder/data" "$(abt_row "$4")" "$test_folder/abt.log" || exit 1
/usr/bin/python3 "$here/tests/abt/check_log.py" "$test_folder/abt.log" "$here/tests/abt/not_available.txt" "$4" ||
  { cat "$test_folder/abt.log"; exit 1; }
