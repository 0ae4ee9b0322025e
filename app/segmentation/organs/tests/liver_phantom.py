"""Liver phantoms of the dual-input recipes (numpy and scipy).

  liver_phantom.py <folder> motion   a 4D series of 8 frames (1.5 mm voxels, 48 x 48 x 24) of a
      bright liver (100 on a background of 20) with a marker sphere (400) inside it, each frame
      translated by a known vector of at most 4 mm (frame 0 in place); writes series.npy (uint16,
      t, z, y, x), liver.npy (uint8, the liver of frame 0) and prints the translations (mm, x y z
      per frame).
  liver_phantom.py <folder> vessels  a 4D DCE series of 30 frames 4 s apart (40 x 40 x 12) of a
      liver whose vessels (tubes along z) take up contrast early and sharply and whose parenchyma
      takes it up late and slowly; writes series.npy, liver.npy and vessels.npy (uint8).
"""
import sys

import numpy as np
from scipy import ndimage

folder, kind = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(53)
if kind == "motion":
    D, H, W, T = 24, 48, 48, 8
    sp = 1.5
    z, y, x = np.mgrid[0:D, 0:H, 0:W].astype(float)
    liver = ((x - 24) / 14) ** 2 + ((y - 22) / 11) ** 2 + ((z - 12) / 7) ** 2 <= 1
    marker = (x - 28) ** 2 + (y - 24) ** 2 + (z - 12) ** 2 <= 9
    base = 20 + 80 * liver + 300 * marker
    base = ndimage.gaussian_filter(base.astype(float), 0.7)
    shifts = [np.zeros(3)] + [rng.uniform(-1, 1, 3) * 4.0 / np.sqrt(3) for _ in range(T - 1)]
    series = np.zeros((T, D, H, W), np.uint16)
    for t, s in enumerate(shifts):
        moved = ndimage.shift(base, (s[2] / sp, s[1] / sp, s[0] / sp), order=3, mode="nearest")
        series[t] = np.clip(np.round(moved * (1 + 0.05 * t) + rng.normal(0, 2, moved.shape)), 0, 65535)
    np.save(folder + "/series.npy", series)
    np.save(folder + "/liver.npy", liver.astype(np.uint8))
    for s in shifts:
        print(s[0], s[1], s[2])
else:
    D, H, W, T = 12, 40, 40, 30
    z, y, x = np.mgrid[0:D, 0:H, 0:W].astype(float)
    liver = ((x - 20) / 16) ** 2 + ((y - 20) / 14) ** 2 <= 1
    vessels = np.zeros_like(liver)
    for cx, cy in ((14, 16), (26, 22), (19, 28)):
        vessels |= (x - cx) ** 2 + (y - cy) ** 2 <= 4
    vessels &= liver
    times = np.arange(T) * 4.0

    def gamma(t0, a, b):
        s = np.clip(times - t0, 0, None)
        g = s ** a * np.exp(-s / b)
        return g / g.max()

    vessel_c = gamma(8, 2, 3)                         # early and sharp
    paren_c = np.clip((times - 20) / 90, 0, 1) ** 1.2  # late and slow
    signal = 100 + 300 * vessels[None] * vessel_c[:, None, None, None] \
        + 120 * (liver & ~vessels)[None] * paren_c[:, None, None, None]
    series = np.round(np.hypot(signal + rng.normal(0, 3, signal.shape), rng.normal(0, 3, signal.shape)))
    np.save(folder + "/series.npy", series.astype(np.uint16))
    np.save(folder + "/liver.npy", liver.astype(np.uint8))
    np.save(folder + "/vessels.npy", vessels.astype(np.uint8))
