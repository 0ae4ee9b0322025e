#!/usr/bin/env bash
# The texture commands in the real program: a phantom is opened and an ROI painted (Esc then makes
# the selection tool current, whose object properties open the Layers panel); the edge map
# (the ROI confirmed as its constraint), the multi-scale and the single-scale gradient (each of the
# active layer, the map before it) run from the
# Volume menu, each adding one layer with its setting's name; the document is saved twice into a
# folder and "Region Heterogeneity Analysis Batch process" runs over it; numpy reads every row of
# the log.
#   sourced by tests/support/program_test.sh

volume="$folder/phantom.nii"
/usr/bin/python3 - "$volume" <<'PY'
import sys
import numpy as np
import nibabel as nib
rng = np.random.default_rng(11)
x, y, z = np.mgrid[:128, :128, :24]
r = np.sqrt((x - 63.5)**2 + (y - 63.5)**2)
data = np.where(r < 40, 600.0, 200.0) + rng.normal(0, np.where(x < 64, 10, 40))
nib.save(nib.Nifti1Image(data.clip(0, None).astype(np.int16), np.diag([1.0, 1.0, 2.0, 1.0])), sys.argv[1])
PY
printf 'ImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' > "$folder/TarnwickConfig.txt"
mkdir -p "$folder/cases"

edge="phantom_UralEdge_m0_w0_r2-3_t10"
wl="horizontal drag to the right >> increase W; drag down >> increase L, ESC>> exit"
cat > "$folder/script.txt" <<SCRIPT
files $volume
menu File/Open Image
expect-documents 1
toolbar $wl
drag left ctrl 250,250 330,290 2
key Escape
menu Edit/Edit drawing object properties
expect-layers 2
expect-roi-voxels >20
click 300,300
answer Yes
accept-dialog 3D Edge Detector = 2 3 10
menu Volume/Texture Edge Detector with optional Constraint ROI
wait-idle
expect-layers 3
expect-layer 2 $edge
answer No
accept-dialog Multiscale Texture Gradient = 1 1 2
menu Volume/Multiscale Texture Gradient
wait-idle
expect-layers 4
expect-layer 3 ${edge}_UralGrad_m0_w0_s0_n1_r1-2
answer No
accept-dialog Single Scale Texture Gradient = 1 3
menu Volume/Single Scale Texture Gradient
wait-idle
expect-layers 5
expect-layer 4 ${edge}_UralGrad_m0_w0_s0_n1_r1-2_UralGrad_m0_w0_s0_n1_r3-3
expect-answers-used
files $folder/cases/first.twk
menu File/Save As Tarnwick Document
files $folder/cases/second.twk
menu File/Save As Tarnwick Document
menu View/Close All Documents
expect-documents 0
answer Yes
answer Yes
answer OK
accept-dialog Region Heterogeinity Analysis Batch = $folder/cases $folder/heterogeneity.txt 0,2
menu Applications/Region Heterogeneity Analysis Batch process
wait-idle
expect-message 2 file(s) were processed successfully
expect-answers-used
expect-documents 0
menu File/Exit
SCRIPT
program_run "$folder/script.txt"
/usr/bin/python3 - "$folder/heterogeneity.txt" <<'PY'
import sys
import numpy as np
lines = open(sys.argv[1]).read().split('\n')
rows = [l for l in lines[12:] if l]
table = np.loadtxt(sys.argv[1], skiprows=12, delimiter='\t', usecols=range(3, 10), ndmin=2)
assert table.shape[0] == len(rows) and len(rows) > 0, (table.shape, len(rows))
assert set(table[:, 0]) == {0.0, 2.0}, set(table[:, 0])
print('rows read:', len(rows))
PY
echo "the three texture commands added their layers from the menu; the batch log of two documents reads back"
