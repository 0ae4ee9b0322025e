#!/usr/bin/env bash
# The curve tools in the real program: a 4D lung phantom (a sphere of signal 1000 whose volume
# breathes, 72 x 72 x 36 voxels of 1 x 1 x 2 mm, 20 time points 0.5 s apart) is opened, thresholded
# into a 4D ROI over all time points and saved as a document, which is opened again;
# "ROI > Volumetric profile curve" shows its volume curve and "Copy Measures" puts numpy's smallest
# and largest volume on the clipboard. "Cardiac Output Measurement and Correction" loads an input
# function simulated with scipy (a first pass of area 120 mmol s / L and a recirculation) and
# "Estimate CO" for 10 mmol shows the closed form, 5.00 L/min. "Display Single Curve" shows a
# two-column curve file (0 to 30 s, 100 to 250) in the curve viewer titled "Single curve".
#   sourced by tests/support/program_test.sh

row="$(/usr/bin/python3 - "$folder" <<'PY'
import sys, os
import numpy as np
import nibabel as nib
from scipy import stats
folder = sys.argv[1]
times = np.arange(20) * 0.5
def volume(t):  # cm3
    if t <= 6.0:
        v = 300.0 + 45.0 * (1 - np.cos(np.pi * t))
    elif t < 6.5:
        v = 600.0
    else:
        v = 150.0 + 450.0 * np.exp(-(t - 6.5) / 0.8)
    return 0.25 * v
x, y, z = np.meshgrid(np.arange(72) - 35.5, np.arange(72) - 35.5, (np.arange(36) - 17.5) * 2, indexing='ij')
r2 = x * x + y * y + z * z
data = np.zeros((72, 72, 36, 20), dtype=np.int16)
counts = []
for k, t in enumerate(times):
    r = (3 * volume(t) * 1000 / (4 * np.pi)) ** (1 / 3)
    data[..., k] = np.where(r2 <= r * r, 1000, 0)
    counts.append(int((r2 <= r * r).sum()))
img = nib.Nifti1Image(data, np.diag([1.0, 1.0, 2.0, 1.0]))
img.header.set_xyzt_units('mm', 'sec')
img.header['pixdim'][4] = 0.5
nib.save(img, os.path.join(folder, 'lung.nii'))
cm3 = np.array(counts) * 2.0 / 1000
print(' \\t %8.3f\\t %8.3f\\t' % (cm3.min(), cm3.max()))
t = np.arange(60.0)
c = 120 * stats.gamma.pdf(t - 8, 4, scale=1.5) + 60 * stats.gamma.pdf(t - 20, 2, scale=6)
with open(os.path.join(folder, 'aif.txt'), 'w') as f:
    for a, b in zip(t, c):
        f.write('%.17g\t%.17g\n' % (a, b))
with open(os.path.join(folder, 'curve.txt'), 'w') as f:
    f.write('time\tsignal\n')
    for k in range(31):
        f.write('%d\t%d\n' % (k, 100 + 5 * k))
PY
)"

printf '[Settings]\nWindowPos=0:1:-1:-1:-1:-1:0:0:900:800\n' > "$folder/Tarnwick.ini"
printf 'ImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' > "$folder/TarnwickConfig.txt"
cat > "$folder/script.txt" <<SCRIPT
$(open_image_lines "$folder/lung.nii" MR)
answer Yes
accept-dialog Specify signal range = 500 2000
menu ROI/Threshold to ROI by Signal interval
menu Edit/Edit drawing object properties
expect-layers 2
files $folder/lung.twk
menu File/Save As Tarnwick Document
menu View/Close Document
expect-documents 0
files $folder/lung.twk
menu File/Open Tarnwick document
expect-documents 1
menu-start ROI/Volumetric profile curve
wait-dialog 4D Roi volume time profile
press Copy Measures
expect-clipboard name\t MinVol\t MaxVol\t FEV1\t FVC\t FEV1/FVC\tTidalVol\n
expect-clipboard $row
press OK
wait-idle
menu-start Dynamic Analysis/Cardiac Output Measurement and Correction
wait-dialog CDlgCardiacOutput
files $folder/aif.txt
press Load
type Dose 10
press Estimate CO
expect-label EstimatedCO 5.00
press OK
wait-idle
menu View/Close Document
expect-documents 0
files $folder/curve.txt
menu-start Dynamic Analysis/Display Single Curve
wait-dialog CDlgViewTac
expect-dialog Single curve : Signal
expect-label TimeMax 30.000000
expect-label ValueMax 250.000000
press OK
wait-idle
expect-answers-used
menu File/Exit
SCRIPT
program_run "$folder/script.txt"
echo "the volume profile and the cardiac output were measured and the single curve shown in the program"
