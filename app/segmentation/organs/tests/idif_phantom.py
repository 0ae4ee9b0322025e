"""A 4D DCE tube phantom for the image-derived input function, written with nibabel.

1.5 mm voxels, 48 x 48 x 24 voxels, 60 frames of 2 s. A curved artery of radius 3.5 mm runs along
y (its centre swings in x), a parallel vein of radius 3 mm lies 6 mm beyond the artery's wall, and
the tissue around them takes contrast up slowly. The artery's bolus is a gamma variate peaking at
10 s, the vein's at 24 s. Voxels carry partial volumes (27 sub-samples) and Rician noise.

Writes into the folder: idif.nii (16-bit signal), artery.npy / vein.npy (fraction of each voxel
inside the vessel, z, y, x), artery_curve.txt (the true arterial signal per frame) and prints the
seed boxes of the artery and the vein (x0 y0 z0 x1 y1 z1, box coordinates) on two lines.
"""
import sys

import nibabel as nib
import numpy as np

folder = sys.argv[1]
W, H, D, T = 48, 48, 24, 60
sp = 1.5
times = np.arange(T) * 2.0


def gamma(t, t0, alpha, beta):
    s = np.clip(t - t0, 0, None)
    c = s ** alpha * np.exp(-s / beta)
    return c / c.max()


artery_c = gamma(times, 4.0, 3.0, 2.0)    # peak at 4 + 3 * 2 = 10 s
vein_c = gamma(times, 18.0, 3.0, 2.0)     # peak at 24 s
tissue_c = 1 - np.exp(-times / 80.0)

ra, rv = 3.5, 3.0
gap = 6.0
z_c = 12.0 * sp


def centre_x(y):  # mm, the artery's centre line swinging in x
    return 16.0 * sp + 4.0 * sp * np.sin(2 * np.pi * y / (H * sp))


sub = (np.arange(3) - 1) / 3.0
zz, yy, xx = np.meshgrid(np.arange(D), np.arange(H), np.arange(W), indexing="ij")
fa = np.zeros((D, H, W))
fv = np.zeros((D, H, W))
for dz in sub:
    for dy in sub:
        for dx in sub:
            x = (xx + dx) * sp
            y = (yy + dy) * sp
            z = (zz + dz) * sp
            cx = centre_x(y)
            da = np.hypot(x - cx, z - z_c)
            dv = np.hypot(x - (cx + ra + gap + rv), z - z_c)
            fa += da <= ra
            fv += dv <= rv
fa /= 27.0
fv /= 27.0
ft = np.clip(1 - fa - fv, 0, None)

s0 = 100.0
signal = s0 * (1 + 4.0 * fa[None] * artery_c[:, None, None, None] + 3.5 * fv[None] * vein_c[:, None, None, None]
               + 0.6 * ft[None] * tissue_c[:, None, None, None])
rng = np.random.default_rng(53)
sigma = 6.0
noisy = np.hypot(signal + rng.normal(0, sigma, signal.shape), rng.normal(0, sigma, signal.shape))
data = np.round(noisy).astype(np.int16).transpose(3, 2, 1, 0)  # x, y, z, t
img = nib.Nifti1Image(data, np.diag([sp, sp, sp, 1.0]))
img.header.set_xyzt_units("mm", "sec")
img.header["pixdim"][4] = 2.0
nib.save(img, folder + "/idif.nii")
np.save(folder + "/artery.npy", fa.astype(np.float32))
np.save(folder + "/vein.npy", fv.astype(np.float32))
np.savetxt(folder + "/artery_curve.txt", s0 * (1 + 4.0 * artery_c))
yc = H // 2
ax = int(round(centre_x(yc * sp) / sp))
vx = int(round((centre_x(yc * sp) + ra + gap + rv) / sp))
print(ax - 1, yc - 1, 11, ax + 2, yc + 2, 14)
print(vx - 1, yc - 1, 11, vx + 2, yc + 2, 14)
