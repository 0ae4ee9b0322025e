"""The inputs of the dynamic group's feature tests, written with numpy from fixed seeds:

    DIDU/BM3/            three map documents (Case1..3.twk) for the parametric-map batch features:
                         each holds the real maps "Ktrans" and "Ve" and the marked ROIs "tumour" and
                         "rim" of a 16 x 14 x 4 grid; their layer images lie in sources/<case>/
                         (the layer names, and so the map names, are the images' titles), each
                         folder with the document.txt that builds the document one level up.
    BloodVesselSegmentation/
                         Vbvs_data.im, a dynamic contrast-enhanced liver series (24 x 24 x 5 voxels,
                         20 frames 6 s apart, unsigned 16 bits): three vessels along z take up the
                         agent early and sharply, the parenchyma late and slowly; Vbvs_roi.im, the
                         liver; Vbvs.truth.npz, the liver and vessel masks (x, y, z). The document
                         carries model 5's settings with only its slope requested and a conversion
                         of relaxivity 1 (the recipe sets the method), so the map the recipe splits
                         is the rise slope.

make_dynamic_documents.sh makes the documents, a re-baseline run the references;
dynamic_feature_references.py checks them.
"""
import os

import numpy as np

import twkfile
from dynamic_inputs import DYN_TIME, write_im

BM3_SHAPE = (16, 14, 4)
LIVER_SHAPE = (24, 24, 5)
LIVER_TIMES = np.arange(20) * 6.0


def write_im_u16(path, voxels, spacing, dyn, dyndim, modality=1):
    """A ".im" file of unsigned 16-bit voxels (x, y, z, t) with dynamic records."""
    twkfile.write_im(path, voxels, spacing, kind=twkfile.INTEGER, modality=modality, dyn=dyn, dyndim=dyndim)


def ellipsoid(shape, centre, radii):
    grid = np.meshgrid(*[np.arange(n, dtype=float) for n in shape], indexing="ij")
    return sum(((g - c) / r) ** 2 for g, c, r in zip(grid, centre, radii)) <= 1


def write_bm3(root, rng):
    """Three cases of a tumour and its rim, each with a Ktrans and a Ve map."""
    folder = os.path.join(root, "DIDU", "BM3")
    x, y, z = np.meshgrid(*[np.arange(n, dtype=float) for n in BM3_SHAPE], indexing="ij")
    for case in range(1, 4):
        sources = os.path.join(folder, "sources", "Case%d" % case)
        os.makedirs(sources, exist_ok=True)
        centre = (7.5 + case * 0.5, 6.5 - case * 0.3, 1.5)
        tumour = ellipsoid(BM3_SHAPE, centre, (4.5, 3.5, 2.2))
        rim = ellipsoid(BM3_SHAPE, centre, (6.5, 5.5, 2.8)) & ~tumour
        ktrans = 0.05 + 0.02 * case + 0.25 * tumour + 0.1 * rim + 0.004 * x + rng.normal(0, 0.02, BM3_SHAPE)
        ve = 0.15 + 0.03 * case + 0.2 * tumour + 0.05 * rim + 0.005 * y + rng.normal(0, 0.03, BM3_SHAPE)
        write_im(os.path.join(sources, "Ktrans.im"), np.clip(ktrans, 0.001, None), spacing=(1.5, 1.5, 4.0))
        write_im(os.path.join(sources, "Ve.im"), np.clip(ve, 0.01, 1.0), spacing=(1.5, 1.5, 4.0))
        write_im(os.path.join(sources, "tumour.im"), tumour, spacing=(1.5, 1.5, 4.0), kind=1)
        write_im(os.path.join(sources, "rim.im"), rim, spacing=(1.5, 1.5, 4.0), kind=1)
        with open(os.path.join(sources, "document.txt"), "w") as f:
            f.write("../../Case%d.twk Ktrans.im Ve.im tumour.im rim.im\n" % case)


def liver_phantom(rng):
    """The series (x, y, z, t), the liver and the vessels."""
    x, y, z = np.meshgrid(*[np.arange(n, dtype=float) for n in LIVER_SHAPE], indexing="ij")
    liver = ((x - 11.5) / 10) ** 2 + ((y - 11.5) / 9) ** 2 <= 1
    vessels = np.zeros(LIVER_SHAPE, bool)
    for cx, cy in ((7.5, 9.0), (15.0, 13.0), (10.5, 16.5)):
        vessels |= (x - cx) ** 2 + (y - cy) ** 2 <= 3.2
    vessels &= liver
    t = LIVER_TIMES
    s = np.clip(t - 8, 0, None)
    vessel_curve = (s / 5) ** 2 * np.exp(2 - 2 * s / 5)              # early and sharp, peak 1 at 13 s
    parenchyma_curve = np.clip((t - 24) / 90, 0, 1) ** 1.2           # late and slow
    signal = 100 + 300 * vessels[..., None] * vessel_curve + 120 * (liver & ~vessels)[..., None] * parenchyma_curve
    # Magnitude data: the noise of both channels.
    series = np.hypot(signal + rng.normal(0, 3, signal.shape), rng.normal(0, 3, signal.shape))
    return np.round(series).astype(np.uint16), liver, vessels


def write_liver_vessels(root, rng):
    folder = os.path.join(root, "BloodVesselSegmentation")
    os.makedirs(folder, exist_ok=True)
    series, liver, vessels = liver_phantom(rng)
    spacing = (1.5, 1.5, 4.0)
    write_im_u16(os.path.join(folder, "Vbvs_data.im"), series, spacing,
                 [{"time": v, "timeEnd": v} for v in LIVER_TIMES], DYN_TIME)
    write_im(os.path.join(folder, "Vbvs_roi.im"), liver, spacing=spacing, kind=1)
    np.savez(os.path.join(folder, "Vbvs.truth.npz"), liver=liver, vessels=vessels)
    with open(os.path.join(folder, "document.txt"), "w") as f:
        f.write("--model 5 --tissue-conc 2,1.0 --requested 0,1 Vbvs.twk Vbvs_data.im Vbvs_roi.im\n")


def write_all(root, seed=60301):
    write_bm3(root, np.random.default_rng(seed))
    write_liver_vessels(root, np.random.default_rng(seed + 1))
