#!/usr/bin/env bash
# A document reopens at the slice and in the plane it was saved with, in the real program with its
# start-up options (a new image opens as a film in the radiological display). A NIfTI head of 70
# slices whose voxels tell where they lie (100 z, + 50 in the anterior half, + 20 in the left half)
# is opened, a right double-click on a tile leaves the film at slice 45, and the pointer there reads
# SI=4470 (anterior at the top, the patient's left on the right). The document is saved three ways:
# "Save As", the close question answered "Yes" and the exit question answered "Yes". Each saved
# document opened again from "Open Tarnwick document" reads SI=4470 at the same pointer.
#   sourced by tests/support/program_test.sh

image="$folder/head.nii"
/usr/bin/python3 - "$image" <<'PY' || { echo "nibabel cannot write the volume"; exit 1; }
import sys
import numpy as np
import nibabel as nib
i, j, k = np.meshgrid(np.arange(48), np.arange(48), np.arange(70), indexing='ij')
data = (100 * k + 50 * (j >= 24) + 20 * (i >= 24)).astype(np.int16)
nib.save(nib.Nifti1Image(data, np.eye(4)), sys.argv[1])
PY

printf '[Settings]\nWindowPos=0:1:-1:-1:-1:-1:0:0:900:800\n' > "$folder/Tarnwick.ini"  # a larger frame
# The tile of slice 45, then a pointer in the upper left of the slice.
saved_view="dblclick right 360,480
move 320,200
expect-status SI=4470, xyz=("
reopen() {
  printf 'files %s\nmenu File/Open Tarnwick document\nexpect-documents 1\nmove 320,200\nexpect-status SI=4470, xyz=(\n' "$1"
}

cat > "$folder/first.txt" <<SCRIPT
files $image
menu File/Open Image
expect-documents 1
$saved_view
files $folder/save-as.twk
menu File/Save As Tarnwick Document
expect-answers-used
set-modified
answer Yes
files $folder/closed.twk
menu View/Close Document
expect-answers-used
expect-documents 0
$(reopen "$folder/save-as.twk")
menu View/Close Document
expect-documents 0
$(reopen "$folder/closed.twk")
menu View/Close Document
expect-documents 0
files $image
menu File/Open Image
expect-documents 1
$saved_view
set-modified
answer Yes
files $folder/exit.twk
menu File/Exit
SCRIPT
program_run "$folder/first.txt"

cat > "$folder/second.txt" <<SCRIPT
$(reopen "$folder/exit.twk")
menu File/Exit
SCRIPT
program_run "$folder/second.txt"
echo "documents saved by Save As, the close question and the exit question reopened at their slice and plane"
