#!/usr/bin/env bash
# The non-uniformity commands in the real program: a phantom of white and grey balls under a
# left-right field is opened, two ROI layers are thresholded from it, "Measure {CV,CJV,Spillover}
# for two ROI layers " leaves its report in the clipboard, and "N4 Explorer" over a grid of two
# combinations writes its table to the temporary folder.
#   sourced by tests/support/program_test.sh

volume="$folder/phantom.nii"
/usr/bin/python3 - "$volume" <<'PY'
import sys
import numpy as np
import nibabel as nib
rng = np.random.default_rng(46)
x, y, z = np.mgrid[:64, :64, :24]
clean = np.zeros(x.shape)
for i, cx in enumerate((10, 26, 42, 58)):
    for j, cy in enumerate((10, 26, 42, 58)):
        ball = (x - cx)**2 + (y - cy)**2 + ((z - 12) * 1.5)**2 <= 36
        clean[ball] = 200 if (i + j) % 2 == 0 else 100
noise = np.where(clean == 200, 8, 10) * rng.normal(0, 1, clean.shape)
field = 0.8 + 0.4 * x / 63.0
data = np.where(clean > 0, (clean + noise) * field, 0).clip(0, None)
nib.save(nib.Nifti1Image(data.astype(np.int16), np.diag([1.0, 1.0, 1.5, 1.0])), sys.argv[1])
PY
printf 'ImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' > "$folder/TarnwickConfig.txt"

cat > "$folder/script.txt" <<SCRIPT
files $volume
menu File/Open Image
expect-documents 1
menu Edit/Edit drawing object properties
expect-layers 1
accept-dialog Specify signal range = 140 1000
menu ROI/Threshold to ROI by Signal interval
expect-layers 2
accept-dialog Specify signal range = 40 140
menu ROI/Threshold to ROI by Signal interval
expect-layers 3
answer OK
menu Nonuniformity/Measure {CV,CJV,Spillover} for two ROI layers 
wait-idle
expect-answers-used
expect-clipboard name | #seeds | average | stddev | non-uniformity\n
expect-clipboard blob Coefficient of Joint Variation (CJV) : 
accept-dialog N4 Explorer = 60 120 2 0.1 0.1 1 0.01 0.01 1
menu Nonuniformity/N4 Explorer
wait-idle
expect-clipboard N4 parameter explorer, 1 documents
expect-layers 3
answer No
menu File/Exit
SCRIPT
program_run "$folder/script.txt"
table="$folder/Temp/NotepadTempFile.txt"
[ -s "$table" ] || { echo "the explorer's table was not written to the temporary folder"; exit 1; }
rows=$(/usr/bin/python3 -c "import sys; t = open(sys.argv[1], encoding='utf-16').read(); print(sum(1 for l in t.splitlines() if l[:1].isdigit()))" "$table")
[ "$rows" = 2 ] || { echo "the explorer's table holds $rows rows, not 2"; cat "$table"; exit 1; }
echo "the measure's report reached the clipboard and the N4 explorer's table of two rows the temporary folder"
