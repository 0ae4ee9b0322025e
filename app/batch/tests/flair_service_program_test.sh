#!/usr/bin/env bash
# "Workflows > FLAIR Synthesis > Run Inference Preprocessing" in the real program: the input folder
# holds a case of three NIfTI files (S05), a good pair (S06) and a pair still being uploaded
# (S07_tmp). The service reports S05 once and goes on with S06; while S07_tmp is there the status
# reads "Data folder is being uploaded " and that folder; renamed to S07 (by this script once the
# program has shown that status) it is processed: the outputs S06 and S07 appear and their input
# folders go. Esc ends the service (the program goes idle) and "quit" ends the program with 0. The failure log beside the output folder holds S05's line once.
#   sourced by tests/support/program_test.sh

input="$folder/input"
output="$folder/output"
mkdir -p "$input/S05" "$input/S06" "$input/S07_tmp" "$output" "$folder/Temp"
/usr/bin/python3 - "$input" <<'PY'
import sys, numpy as np, nibabel as nib
folder = sys.argv[1]
rng = np.random.default_rng(5)
def head(shape, origin, values, sp=4.0):
    A = np.diag([sp, sp, sp, 1.0]); A[:3, 3] = origin
    i, j, k = np.meshgrid(*[np.arange(s) for s in shape], indexing='ij')
    x, y, z = (A[a, a] * (i, j, k)[a] + A[a, 3] for a in range(3))
    ell = lambda a, b, c: (x / a) ** 2 + (y / b) ** 2 + (z / c) ** 2 <= 1.0
    img = np.zeros(shape, np.float32)
    img[ell(52, 58, 40)] = values[0]
    img[ell(44, 50, 33)] = values[1]
    img[ell(30, 36, 22)] = values[2]
    img += rng.normal(0, 2.0, shape).astype(np.float32)
    return nib.Nifti1Image(img, A)
for case, files in (('S05', ('t1', 't2', 'fl')), ('S06', ('t1', 't2')), ('S07_tmp', ('t1', 't2'))):
    name = case.replace('_tmp', '')
    for f in files:
        values = {'t1': (60, 70, 100), 't2': (80, 110, 60), 'fl': (50, 90, 70)}[f]
        origin = [-63.0, -63.0, -47.0] if f == 't1' else [-61.0, -65.0, -47.0]
        nib.save(head((32, 32, 24), origin, values), '%s/%s/%s_%s.nii' % (folder, case, name, f))
PY
printf 'Temp Folder:=%s\n' "$folder/Temp" > "$folder/TarnwickConfig.txt"

# The upload ends when the program has shown it: the script leaves a screenshot then. The watch
# lasts as long as the program runs (it is stopped after it): on a busy machine the program may take
# minutes to get there.
( while :; do
    if [ -s "$folder/uploading.png" ]; then mv "$input/S07_tmp" "$input/S07"; exit 0; fi
    sleep 0.1
  done ) &
renamer=$!

cat > "$folder/script.txt" <<SCRIPT
menu-start Workflows > FLAIR Synthesis > Run Inference Preprocessing
wait-dialog Specify Two Folders
type field1 $input
type field2 $output
press OK
expect-status Data folder is being uploaded $input/S07_tmp
screenshot $folder/uploading.png
expect-status Polling Input Folder $input
esc-after 0
wait-idle
quit
SCRIPT
status=0
( program_run "$folder/script.txt" ) || status=$?
kill "$renamer" 2>/dev/null || true
wait "$renamer" 2>/dev/null || true
[ "$status" -eq 0 ] || exit "$status"

for case in S06 S07; do
  [ -s "$output/$case/${case}_t1.proc.nii" ] && [ -s "$output/$case/${case}_t2.proc.nii" ] ||
    { echo "no outputs of $case"; ls -R "$output"; exit 1; }
  [ ! -e "$input/$case" ] || { echo "the input folder $case is still there"; exit 1; }
done
[ -d "$input/S05" ] || { echo "the failed case S05 was removed"; exit 1; }
log="${output}_failed_cases.txt"
[ "$(grep -c '^S05 : ' "$log")" -eq 1 ] && [ "$(wc -l < "$log")" -eq 1 ] ||
  { echo "the failure log does not hold S05 once:"; cat "$log"; exit 1; }
echo "the service waited for the upload, processed S06 and S07, reported S05 once and stopped on Esc"
