# Runs one menu row of the automatic build test in the real program under Xvfb, unattended; sourced
# by the headless tests and by scripts/abt-rebaseline.sh.
#   abt_run <tarnwick> <libKinmodels.so> <work folder> <data root> <row text> <log>
# The program runs in <work folder>/program with TARNWICK_ABT_ROOT=<data root> and
# TARNWICK_ABT_LOG=<log> (every message box of the run goes there); the caller sets
# TARNWICK_ABT_REBASELINE and TARNWICK_ABT_REBASELINE_LIST when it re-baselines.
# The folder of this file (the test support kit is beside it).
abt_kit_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

abt_run() {
  local program="$1" plugin="$2" work="$3" root="$4" row="$5" log="$6" status=0
  command -v Xvfb >/dev/null ||
    { bash "$abt_kit_dir/../../scripts/missing-tool.sh" "Xvfb (xvfb)"; return $?; }
  mkdir -p "$work/program"
  cp "$program" "$work/program/tarnwick"
  ln -sf "$plugin" "$work/program/libKinmodels.so"
  printf '[Settings]\nWindowPos=0:1:-1:-1:-1:-1:0:0:740:720\n' > "$work/program/Tarnwick.ini"
  cat > "$work/script.txt" <<SCRIPT
menu System > Test > $row
menu File/Exit
SCRIPT
  rm -f "$log"
  (cd "$work/program" &&
    env LD_LIBRARY_PATH="$(dirname "$program")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" QT_QPA_PLATFORM=xcb \
      TARNWICK_SCRIPT="$work/script.txt" TARNWICK_ABT_ROOT="$root" TARNWICK_ABT_LOG="$log" \
      timeout "$(( ${TWK_TEST_TIMEOUT:-1200} - 30 ))" bash "$abt_kit_dir/../support/run_in_xvfb.sh" ./tarnwick) || status=$?
  [ "$status" -eq 0 ] || { echo "the program ended with $status"; return 1; }
  [ -s "$log" ] || { echo "the run wrote no log"; return 1; }
}

# The menu row of a group name.
abt_row() {
  case "$1" in
    core) echo "Automatic Build Test - EdgeWave" ;;
    dynamic) echo "Automatic Build Test - Dynamic Framework" ;;
    dicom) echo "Automatic Build Test - DICOM" ;;
    segmentation) echo "Automatic Build Test - Segmentation" ;;
    registration) echo "Automatic Build Test - Fast Registration" ;;
    full) echo "Automatic Build Test - Full" ;;
    *) echo "Automatic Build Test - Full without Registration" ;;
  esac
}
