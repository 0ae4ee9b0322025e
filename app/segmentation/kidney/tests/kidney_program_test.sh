#!/usr/bin/env bash
# The arterial-phase kidney in the real program: the kidney phantom's arterial phase (cortex 300,
# medulla 100, pelvis 60 in a body of 90 beside a contrast aorta, Rician noise, 1.5 mm voxels) is
# opened as NIfTI with the kidney on the patient's right, a small seed box in the kidney's upper
# cortex is loaded as a vector ROI, and "Segment Kidney Arterial Phase (MIP AutoBound default
# parameters)" runs from the Workflows menu: the four side-named layers appear; the document is
# saved and equals the saved file when read back.
#   sourced by tests/support/program_test.sh

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../.." && pwd)"
/usr/bin/python3 "$here/platform/basalt/renal/testdata/kidney_phantom.py" "$folder" > "$folder/centre.txt"
/usr/bin/python3 - "$folder" <<'PY'
import os, sys
import numpy as np
import nibabel as nib
folder = sys.argv[1]
cx, cy, cz = (float(v) for v in open(os.path.join(folder, 'centre.txt')).read().split())
arterial = np.load(os.path.join(folder, 'arterial.npy'))  # z, y, x
# x and y run towards the patient's left and back (the program's own axes), so the kidney at
# small x lies on the patient's right.
nib.save(nib.Nifti1Image(arterial.transpose(2, 1, 0).astype(np.int16), np.diag([-1.5, -1.5, 1.5, 1.0])),
         os.path.join(folder, 'arterial.nii'))
box = {'x0': cx - 3, 'x1': cx + 3, 'y0': cy - 3, 'y1': cy + 3, 'z0': cz + 24, 'z1': cz + 28}
lines = ['Number of ROIs=1', 'Roi Label=seed', 'color=65535', 't0=0', 't1=0']
lines += ['%s=%e' % (k, float(int(box[k]))) for k in ('x0', 'x1', 'y0', 'y1', 'z0', 'z1')]
open(os.path.join(folder, 'seed.vroi'), 'wb').write(''.join(l + '\n' for l in lines).encode('utf-16-le'))
PY
printf 'ImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' > "$folder/TarnwickConfig.txt"

cat > "$folder/script.txt" <<SCRIPT
files $folder/arterial.nii
menu File/Open Image
expect-documents 1
menu Edit/Edit drawing object properties
expect-layers 1
files $folder/seed.vroi
menu Vector/Load Vector ROIs
expect-answers-used
menu Workflows > PALVEN3D > Segment Kidney Arterial Phase (MIP AutoBound default parameters)
wait-idle
expect-layers 5
expect-layer 1 Right whole kidney
expect-layer 2 Right cortex
expect-layer 3 Right medulla
expect-layer 4 Right collecting system
files $folder/saved.twk
menu File/Save As Tarnwick Document
expect-identical $folder/saved.twk
menu File/Exit
SCRIPT
program_run "$folder/script.txt"
[ -s "$folder/saved.twk" ] || { echo "the document was not saved"; exit 1; }
echo "the arterial-phase kidney ran from the menu: four side-named layers, saved and read back identical"
