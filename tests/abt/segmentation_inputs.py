"""The inputs of the segmentation group's workflow tests, written with numpy from fixed seeds:

    KidneySegFAP/   KidneyAP_data.im, the arterial phase of a right kidney (unsigned 16 bits,
                    2.5 mm voxels, 44 x 36 x 36): a bright cortex 5 mm thick around a darker medulla and a
                    pelvis towards the midline, in soft tissue, with an aorta beside the midline;
                    every voxel averaged over 2 x 2 x 2 sub-voxels and given Rician noise.
                    KidneyAP.truth.npz holds the tissue labels (x, y, z: 0 outside, 1 cortex,
                    2 medulla, 3 pelvis). The document (KidneyAP.twk) holds the image and the seed
                    box, a small box in the kidney's upper pole from which the segmentation finds
                    the kidney's bound itself.
    MapFit_WholeBreast/
                    BR001_data.im, a breast MR (unsigned 16 bits, 0.8 x 0.8 x 2 mm, 128 x 64 x 20,
                    low x on the patient's right): the chest wall from row 40 back, two
                    half-ellipsoid breasts of fat in front of it with spheres of fibroglandular
                    tissue, a magnitude background, under a smooth field of +-20 %; BR001.truth.npz
                    holds the left and right breasts (x, y, z). The document (BR001.twk) opens on the
                    sagittal slice through the right breast's centre and holds the two-point segment
                    drawn along the chest wall there, the seed of the chest-wall contour.
    AbdominalFatSeg/
                    Abdomen_data.im, an abdominal CT (stored value = HU + 1024, 1.6 x 1.6 x 5 mm,
                    128 x 112 x 6): body, a subcutaneous fat ring of 15 mm, a muscle ring of 12 mm
                    with thin fat streaks, the cavity with organs, visceral fat blobs and a
                    vertebra; Abdomen.truth.npz holds the subcutaneous and visceral fat, the muscle
                    and the intra-muscular fat of slice 3 (x, y). The document (Abdomen.twk) opens on
                    slice 3 and holds the closed contour of the abdominal cavity there.

make_dynamic_documents.sh makes the documents (document.txt), a re-baseline run the references;
segmentation_references.py checks them.
"""
import os

import numpy as np

from dynamic_feature_inputs import write_im_u16

KIDNEY_SHAPE = (44, 36, 36)   # x, y, z
KIDNEY_SPACING = 2.5
KIDNEY_CENTRE_MM = (0.28 * 44 * 2.5, 0.5 * 36 * 2.5, 0.5 * 36 * 2.5)


def kidney_labels(x, y, z):
    """Tissue labels at points (mm): cortex 1, medulla 2, pelvis 3 (towards the midline, larger x)."""
    u, v, w = x - KIDNEY_CENTRE_MM[0], y - KIDNEY_CENTRE_MM[1], z - KIDNEY_CENTRE_MM[2]
    kidney = (u / 24) ** 2 + (v / 18) ** 2 + (w / 38) ** 2 <= 1
    inner = (u / 19) ** 2 + (v / 13) ** 2 + (w / 33) ** 2 <= 1
    pelvis = ((u - 6) / 8) ** 2 + (v / 6) ** 2 + (w / 15) ** 2 <= 1
    out = np.zeros(kidney.shape, np.uint8)
    out[kidney] = 1
    out[inner] = 2
    out[inner & pelvis] = 3
    return out


def body_parts(x, y):
    w, h = KIDNEY_SHAPE[0] * KIDNEY_SPACING, KIDNEY_SHAPE[1] * KIDNEY_SPACING
    body = ((x - w / 2) / (w * 0.48)) ** 2 + ((y - h / 2) / (h * 0.48)) ** 2 <= 1
    aorta = (x - w * 0.56) ** 2 + (y - h * 0.36) ** 2 <= 7 ** 2
    return body, aorta


def kidney_phantom(rng):
    """The arterial phase (x, y, z) and the labels at the voxel centres."""
    grid = [np.arange(n) for n in KIDNEY_SHAPE]
    x, y, z = np.meshgrid(*grid, indexing="ij")
    centre = lambda g, o: (g + 0.5 + o) * KIDNEY_SPACING
    labels = kidney_labels(centre(x, 0), centre(y, 0), centre(z, 0))
    values = {1: 300.0, 2: 100.0, 3: 60.0}
    image = np.zeros(KIDNEY_SHAPE)
    offsets = (-0.25, 0.25)
    for ox in offsets:
        for oy in offsets:
            for oz in offsets:
                px, py, pz = centre(x, ox), centre(y, oy), centre(z, oz)
                lab = kidney_labels(px, py, pz)
                body, aorta = body_parts(px, py)
                sample = np.where(body, 90.0, 0.0)
                sample = np.where(aorta & (lab == 0), 400.0, sample)
                for k, value in values.items():
                    sample = np.where(lab == k, value, sample)
                image += sample / 8
    noisy = np.hypot(image + rng.normal(0, 10, image.shape), rng.normal(0, 10, image.shape))
    return np.round(noisy).astype(np.uint16), labels


def write_kidney(root, rng):
    folder = os.path.join(root, "KidneySegFAP")
    os.makedirs(folder, exist_ok=True)
    image, labels = kidney_phantom(rng)
    write_im_u16(os.path.join(folder, "KidneyAP_data.im"), image[..., None], (KIDNEY_SPACING,) * 3, [], 0)
    np.savez(os.path.join(folder, "KidneyAP.truth.npz"), labels=labels)
    # The seed: 3 x 3 voxels in-plane around the kidney's axis, 25 to 32.5 mm above its centre.
    cx, cy, cz = (c / KIDNEY_SPACING - 0.5 for c in KIDNEY_CENTRE_MM)
    seed = (int(cx - 1), int(cy - 1), int(cz + 10), int(cx + 2), int(cy + 2), int(cz + 13))
    with open(os.path.join(folder, "document.txt"), "w") as f:
        f.write("--seed-box %s KidneyAP.twk KidneyAP_data.im\n" % ",".join(str(v) for v in seed))


BREAST_SHAPE = (128, 64, 20)   # x, y, z
BREAST_SPACING = (0.8, 0.8, 2.0)
WALL = 40                       # first row of the chest wall
BREAST_CENTRES = (32.0, 96.0)   # right, left (x)
BREAST_AXES = (26.0, 34.0, 8.0)  # voxels: x, depth in front of the wall, z
# Fibroglandular spheres: centre x, y, z (voxels) and radius (mm), away from the skin and the wall.
FGT_SPHERES = [(26, 26, 7, 7.0), (40, 26, 12, 7.0), (32, 20, 10, 5.0),
               (90, 26, 12, 7.0), (104, 26, 7, 6.0), (96, 20, 10, 5.0)]


def breast_phantom(rng):
    """The breast image (x, y, z) and the right and left breasts."""
    w, h, d = BREAST_SHAPE
    x, y, z = np.meshgrid(*[np.arange(n, dtype=float) for n in BREAST_SHAPE], indexing="ij")
    cx, cy, cz = x + 0.5, y + 0.5, z + 0.5
    chest = y >= WALL
    breasts = []
    for xc in BREAST_CENTRES:
        inside = (((cx - xc) / BREAST_AXES[0]) ** 2 + ((WALL - cy) / BREAST_AXES[1]) ** 2 +
                  ((cz - d / 2) / BREAST_AXES[2]) ** 2 <= 1)
        breasts.append(inside & ~chest)
    fgt = np.zeros(x.shape, bool)
    for sx, sy, sz, r in FGT_SPHERES:
        fgt |= (((cx - sx) * BREAST_SPACING[0]) ** 2 + ((cy - sy) * BREAST_SPACING[1]) ** 2 +
                ((cz - sz) * BREAST_SPACING[2]) ** 2 <= r * r)
    breast = breasts[0] | breasts[1]
    data = np.zeros(x.shape)
    data[chest] = 200
    data[breast] = 300
    data[fgt & breast] = 150
    field = 1 + 0.2 * ((cx - w / 2) / (w / 2)) * np.cos(np.pi * (cy / h - 0.5)) * np.cos(np.pi * (cz / d - 0.5))
    data = np.abs(data * field + rng.normal(0, 5, data.shape))
    return np.rint(data).astype(np.uint16), breasts[0], breasts[1]


def write_breast(root, rng):
    folder = os.path.join(root, "MapFit_WholeBreast")
    os.makedirs(folder, exist_ok=True)
    image, right, left = breast_phantom(rng)
    write_im_u16(os.path.join(folder, "BR001_data.im"), image[..., None], BREAST_SPACING, [], 0)
    np.savez_compressed(os.path.join(folder, "BR001.truth.npz"), right=right, left=left)
    column = int(BREAST_CENTRES[0])
    with open(os.path.join(folder, "BR001_segment.txt"), "w") as f:
        f.write("open\n%.1f %.1f %.1f\n%.1f %.1f %.1f\n" % (column + 0.5, WALL + 0.5, 2.5, column + 0.5, WALL + 0.5,
                                                             BREAST_SHAPE[2] - 2.5))
    with open(os.path.join(folder, "document.txt"), "w") as f:
        f.write("--sagittal %d --polyline BR001_segment.txt BR001.twk BR001_data.im\n" % column)


ABDOMEN_SHAPE = (128, 112, 6)   # x, y, z
ABDOMEN_SPACING = (1.6, 1.6, 5.0)
ABDOMEN_SLICE = 3


def ellipse(x, y, cx, cy, a, b):
    return ((x - cx) / a) ** 2 + ((y - cy) / b) ** 2 <= 1


def abdomen_phantom(rng):
    """Hounsfield units (x, y, z), the truth masks of every slice and the cavity's half axes
    (pixels) about the centre."""
    w, h, d = ABDOMEN_SHAPE
    x, y, z = np.meshgrid(*[np.arange(n, dtype=float) for n in ABDOMEN_SHAPE], indexing="ij")
    cx, cy = (w - 1) / 2, (h - 1) / 2
    a, b = 57.5, 44.0                                   # the body's half axes (92 x 70 mm)
    sat_px, muscle_px = 15.0 / ABDOMEN_SPACING[0], 12.0 / ABDOMEN_SPACING[0]
    body = ellipse(x, y, cx, cy, a, b)
    inner = ellipse(x, y, cx, cy, a - sat_px, b - sat_px)
    cavity = ellipse(x, y, cx, cy, a - sat_px - muscle_px, b - sat_px - muscle_px)
    sat = body & ~inner
    muscle_ring = inner & ~cavity
    # Fat streaks: short arcs in the middle of the muscle ring, away from its faces.
    mid_a, mid_b = a - sat_px - muscle_px / 2, b - sat_px - muscle_px / 2
    radial = np.sqrt(((x - cx) / mid_a) ** 2 + ((y - cy) / mid_b) ** 2)
    angle = np.degrees(np.arctan2(y - cy, x - cx))
    band = np.abs(radial - 1) * min(mid_a, mid_b) <= 1.0
    arcs = np.zeros_like(band)
    for centre in (-150, -30, 20, 160):
        arcs |= np.abs(angle - centre) <= 10
    streak = muscle_ring & band & arcs
    blobs = (ellipse(x, y, cx - 17, cy - 5, 6, 5) | ellipse(x, y, cx + 15, cy + 2, 5.5, 6.5) |
             ellipse(x, y, cx, cy - 12, 5, 4)) & cavity
    vertebra = ellipse(x, y, cx, cy + 17, 6, 6) & cavity
    hu = np.full(ABDOMEN_SHAPE, -1024.0)
    hu[body] = 40.0
    hu[sat] = -100.0
    hu[muscle_ring] = 45.0
    hu[streak] = -100.0
    hu[blobs] = -100.0
    hu[vertebra] = 700.0
    hu = np.where(body, hu + rng.normal(0, 4, hu.shape), hu)
    truth = {"sat": sat, "vat": blobs, "muscle": muscle_ring & ~streak, "imat": streak}
    return hu, truth, (a - sat_px - muscle_px, b - sat_px - muscle_px)


def write_abdomen(root, rng):
    folder = os.path.join(root, "AbdominalFatSeg")
    os.makedirs(folder, exist_ok=True)
    hu, truth, (ca, cb) = abdomen_phantom(rng)
    stored = np.clip(np.rint(hu) + 1024, 0, 4095).astype(np.uint16)
    write_im_u16(os.path.join(folder, "Abdomen_data.im"), stored[..., None], ABDOMEN_SPACING, [], 0, modality=0)
    np.savez_compressed(os.path.join(folder, "Abdomen.truth.npz"), **{k: v[:, :, ABDOMEN_SLICE] for k, v in truth.items()})
    # The cavity's contour in continuous voxel coordinates (voxel i spans [i, i + 1]), 72 points.
    w, h, _ = ABDOMEN_SHAPE
    angles = np.arange(72) * 2 * np.pi / 72
    with open(os.path.join(folder, "Abdomen_cavity.txt"), "w") as f:
        f.write("closed\n")
        for t in angles:
            f.write("%.4f %.4f %.1f\n" % (w / 2 + ca * np.cos(t), h / 2 + cb * np.sin(t), ABDOMEN_SLICE + 0.5))
    with open(os.path.join(folder, "document.txt"), "w") as f:
        f.write("--slice %d --polyline Abdomen_cavity.txt Abdomen.twk Abdomen_data.im\n" % ABDOMEN_SLICE)


def write_all(root, seed=60401):
    write_kidney(root, np.random.default_rng(seed))
    write_breast(root, np.random.default_rng(seed + 1))
    write_abdomen(root, np.random.default_rng(seed + 2))
