#!/usr/bin/env bash
# The image-derived input function and the landmark cone in the real program. The tube phantom
# (idif_phantom.py: a curved artery and a parallel vein, 60 frames of 2 s, Rician noise) is opened
# as NIfTI, a seed box on the artery is loaded as a vector ROI, and "Image Derived Input Function "
# runs from the Dynamic Analysis menu with its dialog accepted: "idif" and "Fitness map" appear, as
# in the offscreen runs. Then a body volume whose bright sphere becomes the ROI by a threshold, and
# one landmark loaded as a vector ROI: "Make Cone: Landmark to ROI" runs from the Workflows menu and
# the layer "Landmark-ROI cone" appears.
#   sourced by tests/support/program_test.sh

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../.." && pwd)"
/usr/bin/python3 "$here/app/segmentation/organs/tests/idif_phantom.py" "$folder" > "$folder/seeds.txt"
/usr/bin/python3 - "$folder" <<'PY'
import os, sys
import numpy as np
import nibabel as nib
folder = sys.argv[1]
x0, y0, z0, x1, y1, z1 = (int(v) for v in open(os.path.join(folder, 'seeds.txt')).readline().split())
def vroi(name, boxes):
    lines = ['Number of ROIs=%d' % len(boxes)]
    for b in boxes:
        lines += ['Roi Label=seed', 'color=65535', 't0=0', 't1=0']
        lines += ['%s=%e' % (k, float(v)) for k, v in zip(('x0', 'x1', 'y0', 'y1', 'z0', 'z1'),
                                                           (b[0], b[3], b[1], b[4], b[2], b[5]))]
    open(os.path.join(folder, name), 'wb').write(''.join(l + '\n' for l in lines).encode('utf-16-le'))

vroi('artery.vroi', [(x0, y0, z0, x1, y1, z1)])
# The cone's document: a body volume with a bright sphere (centre 26, 20, 12, radius 6), made an
# ROI by a threshold in the program, and one landmark.
w, h, d = 40, 36, 20
z, y, x = np.mgrid[0:d, 0:h, 0:w]
sphere = (x + 0.5 - 26) ** 2 + (y + 0.5 - 20) ** 2 + (z + 0.5 - 12) ** 2 <= 36
aff = np.diag([-1.5, -1.5, 1.5, 1.0])
body = np.where(sphere, 1000, 50).astype(np.int16)
nib.save(nib.Nifti1Image(body.transpose(2, 1, 0), aff), os.path.join(folder, 'body.nii'))
vroi('landmark.vroi', [(5, 6, 4, 6, 7, 5)])
PY
printf 'ImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' > "$folder/TarnwickConfig.txt"

cat > "$folder/idif.txt" <<SCRIPT
$(open_image_lines "$folder/idif.nii" MR)
menu Edit/Edit drawing object properties
expect-layers 1
files $folder/artery.vroi
menu Vector/Load Vector ROIs
expect-answers-used
accept-dialog Image Derived Input Function (IDIF)
menu Dynamic Analysis > Image Derived Input Function 
wait-idle
expect-layers 3
expect-layer 1 idif
expect-layer 2 Fitness map
answer No
menu File/Exit
SCRIPT
program_run "$folder/idif.txt"

cat > "$folder/cone.txt" <<SCRIPT
files $folder/body.nii
menu File/Open Image
expect-documents 1
menu Edit/Edit drawing object properties
accept-dialog Specify signal range = 500 2000
menu ROI/Threshold to ROI by Signal interval
expect-layers 2
files $folder/landmark.vroi
menu Vector/Load Vector ROIs
expect-answers-used
menu Workflows > Renal Fat Assessment > Make Cone: Landmark to ROI
wait-idle
expect-layers 3
expect-layer 2 Landmark-ROI cone
answer No
menu File/Exit
SCRIPT
program_run "$folder/cone.txt"
echo "the input function and the landmark cone ran from the menus: their layers as offscreen"
