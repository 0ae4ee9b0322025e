#!/usr/bin/env bash
# Makes the references of the automatic build test anew, on purpose only (CI never runs it).
#   scripts/abt-rebaseline.sh [group | label [group]]
# group: core, dicom, dynamic, segmentation or registration (that group's row); label: test labels
# ("ABT_TestN3": every reference of that test) or reference names ("NiftiVol4D.twk"), several
# separated by commas ("ABT_TestN3,a.twk"), re-baselined in the run of every group but registration,
# or of the group named after them ("ABT_MosaicReg registration"); nothing: every reference of every
# group but registration.
# The data tree tests/abt is copied, the program (./build/bin/tarnwick, or $TARNWICK) runs the row
# headless with TARNWICK_ABT_REBASELINE set, so that each comparison writes the produced result to
# its reference path; the written references come back into tests/abt, each changed one printed
# with its mean absolute difference to the old one, and tests/abt/verify_references.py checks them
# all. Review the printed changes and commit them with the reason.
set -euo pipefail
export PYTHONDONTWRITEBYTECODE=1
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/tests/abt/abt_run.sh"
build="${BUILD:-$here/build}"
program="${TARNWICK:-$build/bin/tarnwick}"
plugin="$(find "$build" -name 'libKinmodels.so' -print -quit)"
[ -x "$program" ] && [ -n "$plugin" ] || { echo "build the program first (./scripts/build.sh)"; exit 1; }

selection="${1:-}"
case "$selection" in
  ""|core|dicom|dynamic|segmentation|registration) row="$(abt_row "${selection:-all}")"; export TARNWICK_ABT_REBASELINE=1 ;;
  *) row="$(abt_row "${2:-all}")"; export TARNWICK_ABT_REBASELINE="$selection" ;;
esac

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -a "$here/tests/abt/." "$work/data"
export TARNWICK_ABT_REBASELINE_LIST="$work/rebaselined.txt"
: > "$TARNWICK_ABT_REBASELINE_LIST"
abt_run "$program" "$plugin" "$work" "$work/data" "$row" "$work/abt.log" || { cat "$work/abt.log" 2>/dev/null; exit 1; }
# A run that ended on its failure path re-baselined only the tests before the one that could not run.
if grep -q "^Automatic Build Test failed" "$work/abt.log"; then
  cat "$work/abt.log"
  echo "the run ended on its failure path: nothing re-baselined"
  exit 1
fi

count=0
while IFS= read -r written; do
  [ -n "$written" ] || continue
  relative="${written#"$work/data/"}"
  target="$here/tests/abt/$relative"
  if [ -f "$target" ] && cmp -s "$written" "$target"; then continue; fi
  if [ -f "$target" ]; then
    # Exit code 3: the same voxels and geometry in other bytes; the old file stays.
    status=0
    /usr/bin/python3 "$here/tests/abt/verify_references.py" --difference "$target" "$written" || status=$?
    [ "$status" -eq 3 ] && continue
    [ "$status" -eq 0 ] || exit "$status"
  else
    echo "new      $relative"
  fi
  mkdir -p "$(dirname "$target")"
  cp "$written" "$target"
  count=$((count + 1))
done < <(sort -u "$TARNWICK_ABT_REBASELINE_LIST")
echo "$count reference(s) written"
/usr/bin/python3 "$here/tests/abt/verify_references.py" "$here/tests/abt"
