"""The inputs of the segmentation group's workflow tests, written with numpy from fixed seeds:

    KidneySegFAP/   KidneyAP_data.im, the arterial phase of a right kidney (unsigned 16 bits,
                    2.5 mm voxels, 44 x 36 x 36): a bright cortex 5 mm thick around a darker medulla and a
                    pelvis towards the midline, in soft tissue, with an aorta beside the midline;
                    every voxel averaged over 2 x 2 x 2 sub-voxels and given Rician noise.
                    KidneyAP.truth.npz holds the tissue labels (x, y, z: 0 outside, 1 cortex,
                    2 medulla, 3 pelvis). The document (KidneyAP.twk) holds the image and the seed
                    box, a small box in the kidney's upper pole from which the segmentation finds
                    the kidney's bound itself.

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


def write_all(root, seed=60401):
    write_kidney(root, np.random.default_rng(seed))
