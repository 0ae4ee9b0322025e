#!/usr/bin/env bash
# The BrainPrint commands in the real program: a brain mask made from mricron-data's ch2bet (its
# non-zero voxels) is opened and turned into an ROI by "Threshold to ROI by Signal interval";
# "Generate SulciPrint3D from BrainMask" adds "sulci base print" and "ancestor map", "View
# SulciPrint (2D\3D) in Depth mode" sets their window to 300 / 600; the document is saved, equals
# the saved file, and reopened from it shows the same layers.
#   sourced by tests/support/program_test.sh
bet=/usr/share/mricron/templates/ch2bet.nii.gz
[ -f "$bet" ] || { bash "$(dirname "${BASH_SOURCE[0]}")/../../../../scripts/missing-tool.sh" "the ch2bet template (mricron-data)"; exit $?; }

mask="$folder/brainmask.nii"
/usr/bin/python3 - "$bet" "$mask" <<'PY'
import sys
import numpy as np
import nibabel as nib
img = nib.load(sys.argv[1])
brain = (np.asarray(img.dataobj) > 0).astype(np.uint8) * 100
nib.save(nib.Nifti1Image(brain, img.affine), sys.argv[2])
PY
printf 'ImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' > "$folder/TarnwickConfig.txt"

cat > "$folder/script.txt" <<SCRIPT
files $mask
menu File/Open Image
expect-documents 1
menu Edit/Edit drawing object properties
expect-layers 1
accept-dialog Specify signal range = 50 1000
menu ROI > Threshold to ROI by Signal interval
wait-idle
expect-layers 2
expect-roi-voxels >1000000
menu Workflows > BrainPrint > Generate SulciPrint3D from BrainMask
wait-idle
expect-layers 4
expect-layer 2 sulci base print
expect-layer 3 ancestor map
menu Workflows > BrainPrint > View SulciPrint (2D\\3D) in Depth mode
expect-window 300 600
files $folder/saved.twk
menu File/Save As Tarnwick Document
expect-identical $folder/saved.twk
menu View/Close Document
expect-documents 0
files $folder/saved.twk
menu File/Open Tarnwick document
expect-documents 1
menu Edit/Edit drawing object properties
expect-layers 4
expect-layer 2 sulci base print
expect-layer 3 ancestor map
expect-window 300 600
expect-identical $folder/saved.twk
menu File/Exit
SCRIPT
program_run "$folder/script.txt"
[ -s "$folder/saved.twk" ] || { echo "the document was not saved"; exit 1; }
echo "Generate SulciPrint3D and the depth mode ran from the menus; the saved document reopens equal"
