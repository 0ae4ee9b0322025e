#!/usr/bin/env bash
# "Workflows > Neck Mutlumodality Project" steps 1 to 3 in the real program, from the menu in their
# order, on a body phantom (numpy): an MR (GRASP) and a CT of another contrast moved by 3 degrees and
# 4 mm with a smooth bend of the neck. Step 1 adds "whole body GRASP ROI" to the MR, step 2 "whole
# body CT ROI" to the CT, step 3 (its AutoFocus dialog accepted as offered, the ROIs registered) the
# layer "CT in GRASP coordinates initial alignment" to the MR and the transform file
# "CTtoGRASPinitAlign.vtf" to the temporary work folder. The MR document (asked first on exit, as
# it was opened first) is saved and holds the steps' layers; the CT document is not saved.
#   sourced by tests/support/program_test.sh

mr="$folder/grasp.nii"
ct="$folder/ct.nii"
/usr/bin/python3 - "$mr" "$ct" <<'PY'
import sys
import numpy as np
import nibabel as nib
# The body in millimetres on a grid of 64 x 48 x 40 voxels of 3 mm: the torso with shoulders sloping
# up to 48 mm, the neck (set back) to 80 mm, the head above; a spine and two organs inside. kind 0
# MR, 1 CT.
def body(x, y, z, kind):
    tx, ty, tz = (x - 96) / 80, (y - 72) / 35, np.maximum(0, (z - 28) / 20)
    torso = tx * tx + ty * ty + tz * tz <= 1
    neck = (z >= 40) & (z < 80) & ((x - 96) ** 2 + (y - 76) ** 2 <= 400)
    head = (x - 96) ** 2 + (y - 66) ** 2 + (z - 100) ** 2 <= 32 * 32
    inside = torso | neck | head
    spine = (x - 96) ** 2 + (y - 84) ** 2 <= 36
    organ = ((x - 70) ** 2 + (y - 65) ** 2 + (z - 25) ** 2 <= 144) | ((x - 115) ** 2 + (y - 70) ** 2 + (z - 100) ** 2 <= 100)
    values = [(5, 250, 800, 500), (-1000, 800, 60, 40)][kind]
    return np.where(~inside, values[0], np.where(spine, values[1], np.where(organ, values[2], values[3])))
x, y, z = np.meshgrid(np.arange(64) * 3.0, np.arange(48) * 3.0, np.arange(40) * 3.0, indexing='ij')
# The CT shows the body point of a patient point moved by 3 degrees about z through the grid's
# centre, 4 mm along x and 2 mm along z, and a bend of the neck of up to 3 mm along x.
a = np.radians(3.0)
cx, cy = x - 96, y - 72
bend = 3 * np.exp(-(z - 65) ** 2 / 100)
ctx, cty, ctz = 96 + np.cos(a) * cx - np.sin(a) * cy + 4 + bend, 72 + np.sin(a) * cx + np.cos(a) * cy, z + 2
affine = np.diag([3.0, 3.0, 3.0, 1.0])
nib.save(nib.Nifti1Image(body(x, y, z, 0).astype(np.int16), affine), sys.argv[1])
nib.save(nib.Nifti1Image(body(ctx, cty, ctz, 1).astype(np.int16), affine), sys.argv[2])
PY
mkdir -p "$folder/Temp"
printf 'Temp Folder:=%s\nVerifyModality:=1\nImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' \
  "$folder/Temp" > "$folder/TarnwickConfig.txt"

neck="Workflows > Neck Mutlumodality Project"
cat > "$folder/script.txt" <<SCRIPT
$(open_image_lines "$mr" MR)
accept-dialog Detect Body Mask
menu $neck > GRASP: Body Segmentation
menu Edit/Edit drawing object properties
expect-layers 2
expect-layer 1 whole body GRASP ROI
files $ct
menu-start File/Open Image
wait-dialog Specify Modality
choose CT
press OK
wait-idle
expect-documents 2
accept-dialog EdgeWave Parameters
menu $neck > CT Whole Body Segmentation
expect-layers 2
expect-layer 1 whole body CT ROI
answer Yes
accept-dialog 3D Registration with AutoFocus
menu $neck > CT to GRASP Inital Alignment
expect-answers-used
expect-documents 2
expect-layers 2
answer Yes
answer No
files $folder/grasp_saved.twk
menu File/Exit
SCRIPT
program_run "$folder/script.txt"

[ -s "$folder/Temp/CTtoGRASPinitAlign.vtf" ] || { echo "no transform file in the temporary work folder"; exit 1; }
/usr/bin/python3 - "$folder/grasp_saved.twk" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
for name in ('whole body GRASP ROI', 'CT in GRASP coordinates initial alignment'):
    if name.encode('utf-16-le') not in data and name.encode('utf-8') not in data:
        sys.exit('the saved MR document has no layer "%s"' % name)
PY
echo "neck steps 1 to 3 from the menu made both body ROIs, the initial alignment layer and its transform file"
