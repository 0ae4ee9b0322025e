#!/usr/bin/env bash
# A start-up script never leaves the real program waiting on a question it did not answer: after
# the script's last line (its "quit", or a last menu command such as File/Exit) a message box that
# no queued answer meets ends the program at once with exit code 3, naming the question. Answered,
# the same quit ends the program with 0. Before the last line, a menu command that waits in a
# dialog the script did not announce (a parameter dialog, a question) cannot be answered by a later
# line: the script fails past its state limit (set short here), the program waiting there, naming the
# dialog, and the program ends with 3.
#   sourced by tests/support/program_test.sh

/usr/bin/python3 - "$folder/head.nii" <<'PY' || { echo "nibabel cannot write the volume"; exit 1; }
import sys
import numpy as np
import nibabel as nib
nib.save(nib.Nifti1Image(np.arange(16 * 12 * 4, dtype=np.int16).reshape(16, 12, 4), np.eye(4)), sys.argv[1])
PY
printf 'ImageOpenLayout:=1\n' > "$folder/TarnwickConfig.txt"

# Runs the script; prints the exit code, the standard error goes to the file given (or
# $folder/err.txt). The timeout, a last resort a little below the test's own, stands far above the
# program's own limits (60 s after the last line or a failure, more on a busy machine).
run_script() {
  local status=0
  (cd "$folder" &&
    env LD_LIBRARY_PATH="$program_libs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" QT_QPA_PLATFORM=xcb \
      TARNWICK_SCRIPT="$1" timeout "$program_stop_seconds" bash "$program_kit_dir/run_in_xvfb.sh" ./tarnwick 2> "${2:-$folder/err.txt}") ||
    status=$?
  echo "$status"
}

# Lines that wait on an answer the script does not give, both run at once (each waits out its limit
# of 3 s, the program doing nothing meanwhile): the parameter dialog of Make Isotropic, and the close
# question of a modified document.
cat > "$folder/dialog.txt" <<SCRIPT
state-limit 3
files $folder/head.nii
menu File/Open Image
expect-documents 1
menu Transform/Make Isotropic
expect-documents 2
quit
SCRIPT
cat > "$folder/question.txt" <<SCRIPT
state-limit 3
files $folder/head.nii
menu File/Open Image
expect-documents 1
set-modified
menu View/Close Document
expect-documents 0
quit
SCRIPT
run_script "$folder/dialog.txt" "$folder/dialog_err.txt" > "$folder/dialog_status.txt" &
dialog=$!
run_script "$folder/question.txt" "$folder/question_err.txt" > "$folder/question_status.txt" &
question_run=$!
wait "$dialog" "$question_run"
for case in 'dialog:line 5: timed out waiting for an answer to the dialog "Specify value", which the script does not give' \
            'question:line 6: timed out waiting for an answer to the message "Document was modified. Would you like to save it?", which the script does not give'; do
  name="${case%%:*}" expected="TARNWICK_SCRIPT ${case#*:}"
  status="$(cat "$folder/${name}_status.txt")"
  [ "$status" = 3 ] || { echo "$name: the unanswered line ended with $status"; cat "$folder/${name}_err.txt"; exit 1; }
  grep -qF "$expected (" "$folder/${name}_err.txt" ||
    { echo "$name: the dialog waited for is not named"; cat "$folder/${name}_err.txt"; exit 1; }
  # The program sat waiting for the answer, taking next to no processor time: the line failed past its
  # limit as the program's wait, not at the last resort of eight times the limit.
  grep -qE "which the script does not give \([0-9]+ s: the program waiting, [0-9.]+ s of processor time\)" "$folder/${name}_err.txt" ||
    { echo "$name: the wait did not end as the program's wait"; cat "$folder/${name}_err.txt"; exit 1; }
  ! grep -q "did not end within" "$folder/${name}_err.txt" ||
    { echo "$name: the program did not end on the failure"; cat "$folder/${name}_err.txt"; exit 1; }
done

question='the program asked "Document was modified. Would you like to save it?" and the script gave no answer'
for last in quit "menu File/Exit"; do
  cat > "$folder/unanswered.txt" <<SCRIPT
files $folder/head.nii
menu File/Open Image
expect-documents 1
set-modified
$last
SCRIPT
  status="$(run_script "$folder/unanswered.txt")"
  [ "$status" = 3 ] || { echo "'$last' on an unanswered question ended with $status"; cat "$folder/err.txt"; exit 1; }
  grep -qF "$question" "$folder/err.txt" || { echo "'$last': the question is not named"; cat "$folder/err.txt"; exit 1; }
  # The question failed the script when it came, not the guard after the last line.
  ! grep -q "did not end within" "$folder/err.txt" || { echo "'$last' ended by the guard"; cat "$folder/err.txt"; exit 1; }
done

cat > "$folder/answered.txt" <<SCRIPT
files $folder/head.nii
menu File/Open Image
expect-documents 1
set-modified
answer No
quit
SCRIPT
status="$(run_script "$folder/answered.txt")"
[ "$status" = 0 ] || { echo "an answered quit ended with $status"; cat "$folder/err.txt"; exit 1; }
[ -f "$folder/head.nii" ] || { echo "the image is gone"; exit 1; }
echo "an unanswered dialog or question before the last line fails the script within its limit naming it; after the"
echo "last line an unanswered question ends the program with its text; an answered quit ends it with 0"
