#!/usr/bin/env bash
# A start-up script never leaves the real program waiting on a question it did not answer: after
# the script's last line (its "quit", or a last menu command such as File/Exit) a message box that
# no queued answer meets ends the program at once with exit code 3, naming the question. Answered,
# the same quit ends the program with 0.
#   sourced by tests/support/program_test.sh

/usr/bin/python3 - "$folder/head.nii" <<'PY' || { echo "nibabel cannot write the volume"; exit 1; }
import sys
import numpy as np
import nibabel as nib
nib.save(nib.Nifti1Image(np.arange(16 * 12 * 4, dtype=np.int16).reshape(16, 12, 4), np.eye(4)), sys.argv[1])
PY
printf 'ImageOpenLayout:=1\n' > "$folder/TarnwickConfig.txt"

# Runs the script; prints the exit code, the standard error goes to $folder/err.txt. The timeout
# stands far above the program's own guards (60 s after the last line).
run_script() {
  local status=0
  (cd "$folder" &&
    env LD_LIBRARY_PATH="$program_libs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" QT_QPA_PLATFORM=xcb \
      TARNWICK_SCRIPT="$1" timeout 150 xvfb-run -a -s "-screen 0 1280x1024x24" ./tarnwick 2> "$folder/err.txt") ||
    status=$?
  echo "$status"
}

question='the program asked "Document was modified. Would you like to save it?" and the script gave no answer'
for last in quit "menu File/Exit"; do
  cat > "$folder/unanswered.txt" <<SCRIPT
files $folder/head.nii
menu File/Open Image
expect-documents 1
set-modified
$last
SCRIPT
  start=$(date +%s)
  status="$(run_script "$folder/unanswered.txt")"
  took=$(( $(date +%s) - start ))
  [ "$status" = 3 ] || { echo "'$last' on an unanswered question ended with $status"; cat "$folder/err.txt"; exit 1; }
  grep -qF "$question" "$folder/err.txt" || { echo "'$last': the question is not named"; cat "$folder/err.txt"; exit 1; }
  # Well before the 60 s guard: the question failed the script when it came.
  [ "$took" -lt 50 ] || { echo "'$last' took $took s to end"; exit 1; }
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
echo "an unanswered question after the last line ends the program with its text; an answered quit ends it with 0"
