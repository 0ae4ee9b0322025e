#!/usr/bin/env bash
# "FLEXR 3D  : Large Deformation 3D Registration" in the real program: the ch2 head at 2 mm and a
# copy warped by smooth Gaussian displacement bumps (peak 6 mm, scipy) are opened, the head
# thresholded into the target ROI; an Esc during the registration adds nothing; the run from the
# menu with "Jacobian map" on adds the registered copy and "jacobian map" to the head's document.
# Saved as NIfTI, the registered copy matches the head far better than the warped one did where the
# warp moved it, and the Jacobian is positive everywhere and near 1 on average inside the head.
#   sourced by tests/support/program_test.sh

head="$folder/head.nii"
warped="$folder/warped.nii"
/usr/bin/python3 - "$head" "$warped" "$folder/moved.npy" <<'PY'
import sys
import numpy as np
import nibabel as nib
from scipy import ndimage as ndi
img = nib.load('/usr/share/mricron/templates/ch2.nii.gz')
a = np.asarray(img.dataobj, dtype=np.float64)
a = ndi.zoom(ndi.gaussian_filter(a, 0.8), 0.5, order=1)   # 1 mm -> 2 mm
a = np.pad(a, 3)
sp = 2.0
affine = np.diag([sp, sp, sp, 1.0])
nib.save(nib.Nifti1Image(a.astype(np.int16), affine), sys.argv[1])
# The warped copy: warped(x) = head(x + u(x)), u a sum of Gaussian bumps (sigma 25 mm) of peak 6 mm;
# where it moves the head by more than 2 mm is kept for the check.
rng = np.random.default_rng(3)
g = np.stack(np.meshgrid(*[np.arange(n) * sp for n in a.shape], indexing='ij'))
inside = np.argwhere(a > 0.3 * a.max()) * sp
u = np.zeros_like(g)
for c in inside[rng.choice(len(inside), 6)]:
    u += rng.normal(size=3)[:, None, None, None] * np.exp(-((g - c[:, None, None, None]) ** 2).sum(0) / (2 * 25.0 ** 2))
u *= 6.0 / np.sqrt((u ** 2).sum(0)).max()
w = ndi.map_coordinates(a, (g + u) / sp, order=1, mode='constant', cval=0.0)
nib.save(nib.Nifti1Image(np.round(w).astype(np.int16), affine), sys.argv[2])
np.save(sys.argv[3], (np.sqrt((u ** 2).sum(0)) > 2.0) & (a > 0.3 * a.max()))
PY
printf 'ImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' > "$folder/TarnwickConfig.txt"

# The warped copy opens first: the head's document, opened last, is active and is the target.
flexr="Register/FLEXR 3D  : Large Deformation 3D Registration"
cat > "$folder/script.txt" <<SCRIPT
files $warped
menu File/Open Image
files $head
menu File/Open Image
expect-documents 2
accept-dialog Specify signal range = 25 10000
menu ROI/Threshold to ROI by Signal interval
menu Edit/Edit drawing object properties
expect-layers 2
menu-start $flexr
wait-dialog FLEXR3D Deformable Registration
press Jacobian map
press OK
wait-working
esc-after 0
expect-stopped
wait-idle
expect-layers 2
menu-start $flexr
wait-dialog FLEXR3D Deformable Registration
press OK
wait-idle
expect-layers 4
expect-layer 2 warped
expect-layer 3 jacobian map
select-row warped
files $folder/registered.nii
answer No
menu File/Save Active Layer As Image
expect-answers-used
select-row jacobian map
files $folder/jacobian.nii
answer No
menu File/Save Active Layer As Image
expect-answers-used
answer No
answer No
menu File/Exit
SCRIPT
program_run "$folder/script.txt"

/usr/bin/python3 - "$head" "$warped" "$folder/registered.nii" "$folder/jacobian.nii" "$folder/moved.npy" <<'PY'
import sys
import numpy as np
import nibabel as nib
a, w, r, j = (np.asarray(nib.load(p).dataobj, dtype=np.float64) for p in sys.argv[1:5])
moved = np.load(sys.argv[5])
if r.shape != a.shape or j.shape != a.shape:
    sys.exit('shapes: head %s, registered %s, jacobian %s' % (a.shape, r.shape, j.shape))
head = a > 0.3 * a.max()
before = np.abs(w - a)[moved].mean()
after = np.abs(r - a)[moved].mean()
print('mean difference where the warp moves the head by more than 2 mm (%d voxels): %.2f warped, '
      '%.2f registered; Jacobian %.3f..%.3f, mean inside the head %.3f'
      % (moved.sum(), before, after, j.min(), j.max(), j[head].mean()))
if after > 0.6 * before:
    sys.exit('the registration undid too little of the warp: %.2f -> %.2f' % (before, after))
if j.min() <= 0 or abs(j[head].mean() - 1) > 0.1:
    sys.exit('Jacobian %.3f..%.3f, mean inside the head %.3f' % (j.min(), j.max(), j[head].mean()))
PY
echo "Esc in FLEXR 3D added nothing; FLEXR 3D undid the warp and added a positive Jacobian map"
