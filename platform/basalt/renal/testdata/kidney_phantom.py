#!/usr/bin/python3
"""A kidney phantom for the kidney segmentation tests, written as .npy files (z, y, x order).

One kidney in a body of soft tissue on a grid of 1.5 mm voxels: an ellipsoid (semi-axes 28, 22 and
50 mm along x, y and z) whose outer 6 mm are cortex; inside, medulla split by three cortical
columns 6 mm thick, and a pelvis (semi-axes 10, 8, 20 mm) towards the body's midline. A contrast
aorta runs along z beside the body's midline. Intensities are averaged over 2 x 2 x 2 sub-voxels
(partial volume) and carry Rician noise of sigma 10 (SNR 20 on the kidney's equilibrium signal 200).

  kidney_phantom.py <folder> [--side left|right] [--shift MM] [--angle DEG] [--series T] [--peaks C,M,P] [--seed N]

Files: labels.npy (uint8: 0 outside, 1 cortex, 2 medulla, 3 pelvis, on the arterial grid),
arterial.npy and equilibrium.npy (uint16), labels_eq.npy (the labels where the equilibrium phase
holds them: moved by --shift mm along x and turned by --angle degrees about z around the kidney's
centre), and with --series T a dynamic series series.npy (uint16, t, z, y, x) of T time points 5 s
apart whose cortex, medulla and pelvis follow gamma variates peaking at 18 s, 51 s and 140 s
(--peaks C,M,P: at C, M and P seconds).
--side left puts the kidney on the patient's left (larger x, the standard axial orientation).
Prints the kidney centre in voxels.
"""
import argparse
import os

import numpy as np

p = argparse.ArgumentParser()
p.add_argument("folder")
p.add_argument("--side", default="right")
p.add_argument("--shift", type=float, default=0.0)
p.add_argument("--angle", type=float, default=0.0)
p.add_argument("--series", type=int, default=0)
p.add_argument("--peaks", default="")  # "cortex,medulla,pelvis" peak times in s (default 18,51,140)
p.add_argument("--seed", type=int, default=41)
p.add_argument("--shape", default="96,80,80")
a = p.parse_args()

W, H, D = (int(v) for v in a.shape.split(","))
S = 1.5
rng = np.random.default_rng(a.seed)
cx = (W * 0.28 if a.side == "right" else W * 0.72) * S
cy, cz = H * 0.5 * S, D * 0.5 * S
medial = 1.0 if a.side == "right" else -1.0  # towards the body's midline along x


def labels_at(x, y, z, shift=0.0, angle=0.0):
    """Tissue labels at points (mm), the kidney moved by shift along x and turned about z."""
    t = np.deg2rad(angle)
    dx, dy = x - (cx + shift), y - cy
    u = np.cos(t) * dx + np.sin(t) * dy  # into the kidney's own frame
    v = -np.sin(t) * dx + np.cos(t) * dy
    w = z - cz
    kidney = (u / 28) ** 2 + (v / 22) ** 2 + (w / 50) ** 2 <= 1
    inner = (u / 22) ** 2 + (v / 16) ** 2 + (w / 44) ** 2 <= 1
    pelvis = ((u - 6 * medial) / 10) ** 2 + (v / 8) ** 2 + (w / 20) ** 2 <= 1
    columns = np.zeros_like(kidney)
    for k in (-1, 0, 1):
        columns |= np.abs(w - 22 * k) < 3
    out = np.zeros(kidney.shape, np.uint8)
    out[kidney] = 1
    out[inner & ~columns] = 2
    out[inner & pelvis] = 3
    return out


def body_at(x, y, z):
    body = ((x - W * S / 2) / (W * S * 0.47)) ** 2 + ((y - H * S / 2) / (H * S * 0.47)) ** 2 <= 1
    aorta = (x - W * S / 2) ** 2 + (y - H * S * 0.35) ** 2 <= 10 ** 2
    return body, aorta


def grids(sub):
    """Point coordinates (mm) of the voxel centres, or of the 2 x 2 x 2 sub-voxels (made once)."""
    if sub in made_grids:
        return made_grids[sub]
    offsets = (-0.25, 0.25) if sub else (0.0,)
    z, y, x = np.meshgrid(np.arange(D), np.arange(H), np.arange(W), indexing="ij")
    made_grids[sub] = [((x + 0.5 + ox) * S, (y + 0.5 + oy) * S, (z + 0.5 + oz) * S)
                       for oz in offsets for oy in offsets for ox in offsets]
    return made_grids[sub]


made_grids = {}


def fractions(shift=0.0, angle=0.0):
    """The share of each tissue (cortex, medulla, pelvis, body, aorta) in every voxel."""
    out = np.zeros((5, D, H, W))
    pts = grids(True)
    for x, y, z in pts:
        lab = labels_at(x, y, z, shift, angle)
        body, aorta = body_at(x, y, z)
        out[3] += body & ~aorta & (lab == 0)
        out[4] += aorta & (lab == 0)
        for k in (1, 2, 3):
            out[k - 1] += lab == k
    return out / len(pts)


def phase(share, values):
    return np.tensordot(np.asarray(values, float), share, axes=1)


def rician(signal, sigma=10.0):
    return np.hypot(signal + rng.normal(0, sigma, signal.shape), rng.normal(0, sigma, signal.shape))


def save(name, array):
    np.save(os.path.join(a.folder, name), array)


# Without a move the equilibrium phase's labels and tissue shares are the arterial phase's: they are
# computed once (the same arrays; the noise draws keep their order).
moved = a.shift != 0.0 or a.angle != 0.0
x, y, z = grids(False)[0]
labels = labels_at(x, y, z)
save("labels.npy", labels)
save("labels_eq.npy", labels_at(x, y, z, a.shift, a.angle) if moved else labels)
still = fractions()
save("arterial.npy", np.round(rician(phase(still, (300, 100, 60, 90, 400)))).astype(np.uint16))
save("equilibrium.npy", np.round(rician(phase(fractions(a.shift, a.angle) if moved else still,
                                              (200, 200, 80, 90, 200)))).astype(np.uint16))
if a.series:
    from scipy import stats  # (only the series' gamma variates need it)

    times = np.arange(a.series) * 5.0
    def curve(arrival, shape, scale, amplitude):
        g = stats.gamma.pdf(times - arrival, shape, scale=scale)
        return 100 + amplitude * g / g.max()
    arrivals, shapes, scales = (10, 15, 40), (3, 4, 5), [4, 12, 25]
    if a.peaks:  # the gamma variate (shape k, scale s) peaks (k - 1) s after its arrival
        scales = [(float(t) - t0) / (k - 1) for t, t0, k in zip(a.peaks.split(","), arrivals, shapes)]
    cortex, medulla, pelvis = (curve(arrivals[0], 3, scales[0], 200), curve(arrivals[1], 4, scales[1], 150),
                               curve(arrivals[2], 5, scales[2], 150))
    aorta = curve(5, 2, 3, 300)
    series = np.zeros((a.series, D, H, W), np.uint16)
    for i in range(a.series):
        series[i] = np.round(rician(phase(still, (cortex[i], medulla[i], pelvis[i], 90, aorta[i]))))
    save("series.npy", series)
print("%.3f %.3f %.3f" % (cx / S - 0.5, cy / S - 0.5, cz / S - 0.5))
