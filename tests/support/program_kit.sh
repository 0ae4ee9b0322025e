# Shared steps of the tests that drive the real program under Xvfb; sourced by program_test.sh,
# the runner, which sets up the program folder before it sources a test's own script.
#   program_setup <tarnwick> <libKinmodels.so> <test tmp folder> <test name>
#     makes an empty program folder "$folder" of this run's own under the test tmp folder (removed
#     when the test passes, tests/support/test_folder.sh) holding the program and its plug-in, with a
#     normal 740 x 720 frame placement so that panels open beside it on the 1280 x 1024 screen;
#     "$program_libs" is the program's library folder. Without Xvfb the test is skipped outside
#     CI and fails under CI (scripts/missing-tool.sh).
#   open_image_lines <image file> <modality>
#     prints the script lines that open the image from File > Open Image, answer the modality
#     question and wait for the one document
#   roi_stats_3d_lines
#     prints the script lines that open the Layers panel of the active document (one layer), open
#     its "ROI Stats 3D", write RoiStats3D.txt into the temporary work folder with "Save Stats" and
#     close the dialog with OK
#   program_run <script file>
#     starts the program there under Xvfb with the script of user actions (StartupScript.h); fails
#     the test when the program does not end with 0; it is stopped after $program_timeout seconds
#     (unless the test sets it: 30 s less than the test's timeout, TWK_TEST_TIMEOUT, so that the
#     test reports the stop itself; 1170 s without one: program_stop_seconds). A last resort: the
#     script's own limits end a program that waits on what never comes.
#   $program_stop_seconds
#     that stop for tests that start the program themselves
program_stop_seconds=$(( ${TWK_TEST_TIMEOUT:-1200} - 30 ))
# The kit's own folder (run_in_xvfb.sh beside it).
program_kit_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

program_setup() {
  local program="$1" plugin="$2" tmp="$3" name="$4"
  # Checked before the program folder is touched: skipped outside CI, failed under CI.
  command -v Xvfb >/dev/null ||
    { bash "$program_kit_dir/../../scripts/missing-tool.sh" "Xvfb (xvfb)"; exit $?; }
  source "$(dirname "${BASH_SOURCE[0]}")/test_folder.sh"
  test_folder "$tmp" "$name"
  folder="$test_folder"
  cp "$program" "$folder/tarnwick"
  ln -s "$plugin" "$folder/libKinmodels.so"
  program_libs="$(dirname "$program")"
  printf '[Settings]\nWindowPos=0:1:-1:-1:-1:-1:0:0:740:720\n' > "$folder/Tarnwick.ini"
}

program_run() {
  local script="$1" status=0
  (cd "$folder" &&
    env LD_LIBRARY_PATH="$program_libs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" QT_QPA_PLATFORM=xcb \
      TARNWICK_SCRIPT="$script" timeout "${program_timeout:-$program_stop_seconds}" \
      bash "$program_kit_dir/run_in_xvfb.sh" ./tarnwick) || status=$?
  [ "$status" -eq 0 ] || { echo "the program ended with $status"; exit 1; }
}

open_image_lines() {
  printf 'files %s\nmenu-start File/Open Image\nwait-dialog Specify Modality\nchoose %s\npress OK\nwait-idle\nexpect-documents 1\n' "$1" "$2"
}

roi_stats_3d_lines() {
  printf 'menu Edit/Edit drawing object properties\nexpect-layers 1\npress ROI Stats 3D\nwait-dialog CDlgRoiStat3D\npress Save Stats\npress OK\nexpect-no-dialog CDlgRoiStat3D\n'
}
