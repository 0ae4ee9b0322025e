#!/usr/bin/env bash
# The brain atlas recipe in the real program: the atlas document (template, "Whole Brain",
# "CerebrA_atlas", "General Atlas", built from mricron-data's ch2better, ch2bet and aal at 2 mm in
# the program's own ".im" files through the Layer Control's "Load Image") and the subject (ch2
# moved by 6 degrees and (3, -4, 5) mm) are open; "Stage 1: Initial Alignment (AutoFocus3D)" adds
# "subject_registered" to the atlas document and, once "WM" and "CSF" maps are loaded, "Assemble
# CerebrA+ Atlas" adds "General Atlas": the layer lists the headless tests expect.
#   sourced by tests/support/program_test.sh

mkdir -p "$folder/atlas"
/usr/bin/python3 - "$folder" <<'PY'
import sys, struct
import numpy as np, nibabel as nib
from scipy.ndimage import affine_transform
out = sys.argv[1]
T = '/usr/share/mricron/templates/'
f = 2.0
c = nib.load(T + 'ch2.nii.gz')
shape = tuple(int(np.floor((s - 1) / f)) + 1 for s in c.shape)
S = np.diag([f, f, f, 1.0])
def onto(img, order):
    M = np.linalg.inv(img.affine) @ c.affine @ S
    return affine_transform(np.asarray(img.dataobj).astype(np.float64), M[:3, :3], M[:3, 3], output_shape=shape, order=order)
tmpl = onto(nib.load(T + 'ch2better.nii.gz'), 1)
ch2 = onto(c, 1)
bet = onto(nib.load(T + 'ch2bet.nii.gz'), 0) > 0
aal = onto(nib.load(T + 'aal.nii.gz'), 0)
a = np.deg2rad(6.0)
R = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1.0]])
cen = (np.array(shape) - 1) / 2.0
subject = affine_transform(ch2, R, cen - R @ cen + np.array([3.0, -4.0, 5.0]) / f, order=1)
general = np.where(aal > 0, 1000 + 1000 * (aal.astype(int) % 3), 0)
wm = np.where(bet, tmpl / max(tmpl.max(), 1), 0.0)
csf = np.where(bet, 1 - wm, 0.0)

def save_im(path, v, kind):
    # The program's own volume file (layout in platform/basalt/io/ImageFiles.h), x fastest.
    w, h, d = v.shape
    if kind == 1:
        lines = np.packbits(v.transpose(2, 1, 0).astype(bool), axis=2)
        lb = (w + 15) // 16 * 2
        lines = np.pad(lines, ((0, 0), (0, 0), (0, lb - lines.shape[2])))
        data, bpv = lines.tobytes(), 1
    elif kind == 4:
        data, bpv, lb = np.ascontiguousarray(v.transpose(2, 1, 0)).astype('<u4').tobytes(), 32, 4 * w
    else:
        data, bpv, lb = np.ascontiguousarray(v.transpose(2, 1, 0)).astype('<f8').tobytes(), 64, 8 * w
    head = b'TWKIM01\n' + struct.pack('<iii4i3d6di', 172, kind, bpv, w, h, d, 1, f, f, f, 1, 0, 0, 0, 1, 0, 1)
    head += bytes(26) + bytes(2) + struct.pack('<iiqqii', 0, 0, len(data), lb, 0, 0)
    assert len(head) == 172
    open(path, 'wb').write(head + data)

save_im(out + '/atlas/mni_icbm152_t1_tal_nlin_sym_09c.im', tmpl, 5)
save_im(out + '/atlas/Whole Brain.im', bet, 1)
save_im(out + '/atlas/CerebrA_atlas.im', aal, 4)
save_im(out + '/atlas/General Atlas.im', general, 4)
save_im(out + '/atlas/WM.im', wm, 5)
save_im(out + '/atlas/CSF.im', csf, 5)
save_im(out + '/subject.im', subject, 5)
PY
printf 'ImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' > "$folder/TarnwickConfig.txt"

cat > "$folder/script.txt" <<SCRIPT
files $folder/subject.im
menu File/Open Image
files $folder/atlas/mni_icbm152_t1_tal_nlin_sym_09c.im
menu File/Open Image
expect-documents 2
menu Edit/Edit drawing object properties
expect-layers 1
files "$folder/atlas/Whole Brain.im"
press Load Image
expect-layers 2
files $folder/atlas/CerebrA_atlas.im
press Load Image
expect-layers 3
files "$folder/atlas/General Atlas.im"
press Load Image
expect-layers 4
expect-layer 1 Whole Brain
menu Workflows/MRI Brain Atlas/Stage 1: Initial Alignment (AutoFocus3D)
wait-idle
expect-layers 5
expect-layer 0 mni_icbm152_t1_tal_nlin_sym_09c
expect-layer 3 General Atlas
expect-layer 4 subject_registered
files $folder/atlas/WM.im
press Load Image
files $folder/atlas/CSF.im
press Load Image
expect-layers 7
menu System/Test/Assemble CerebrA+ Atlas
wait-idle
expect-layers 8
expect-layer 5 WM
expect-layer 6 CSF
expect-layer 7 General Atlas
answer No
answer No
menu File/Exit
SCRIPT
program_run "$folder/script.txt"
echo "Stage 1 added subject_registered and Assemble CerebrA+ Atlas added General Atlas in the real program"
