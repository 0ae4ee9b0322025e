"""The inputs of the core group's brain, region-growing, BiCal-brain and input-function tests,
written with numpy from fixed seeds (make_inputs.py calls write_all).

Each document is a set of layer images (".im") that twk_abt_document turns into a Tarnwick
document (make_dynamic_documents.sh runs it on every document.txt of the tree):

    WMlesionsFLAIR/C_3D_FLAIR.twk       an axial FLAIR of a brain with white-matter lesions
    EdgeWave/SingleSlice.twk            one axial slice of a head, a seed box in the white matter
    Bical/Brain_Bias{Y,XZ,Coil}.twk   a T1 brain (mricron-data's ch2bet, 3 mm) under a bias field,
                                        with a white-matter and a grey-matter ROI
    IDIF/Liver_DCDI_IDIFtest.twk        a dynamic liver series with a portal vein and an aorta, a
                                        seed box on the portal vein

The geometry of every phantom is a function of this module (flair_truth, single_slice_truth,
idif_vessel), so that verify_references.py compares the references with the truth.
"""
import os

import numpy as np

import twkfile

CH2BET = "/usr/share/mricron/templates/ch2bet.nii.gz"



def write_layer(path, voxels, spacing, kind=4, modality=1, positions=True, times=None):
    """A ".im" file of an x, y, z[, t] array: an ROI (kind 1) or 16-bit unsigned integer voxels
    (kind 4), axial, with the image positions of the slices (the first voxel of slice z at
    z * spacing) and, for a series, one time record per time point (dynamic dimension 0, time)."""
    depth = voxels.shape[2]
    places = [(0.0, 0.0, z * spacing[2]) for z in range(depth)] if positions else None
    records = None if times is None else [dict(time=v, timeEnd=v) for v in times]
    twkfile.write_im(path, voxels, spacing, kind=kind, modality=modality, positions=places, dyn=records)


def write_seed(path, box):
    """One seed box (voxel coordinates x0, y0, z0, x1, y1, z1; upper bounds one past the last voxel)
    as a vector-ROI file."""
    lines = ["Number of ROIs=1", "Roi Label=seed", "color=65280", "t0=0", "t1=0"]
    for axis, low, high in zip("xyz", box[:3], box[3:]):
        lines += ["%s0=%e" % (axis, low), "%s1=%e" % (axis, high)]
    with open(path, "wb") as f:
        f.write("".join(line + "\n" for line in lines).encode("utf-16-le"))


def write_document_listing(folder, words):
    with open(os.path.join(folder, "document.txt"), "w") as f:
        f.write(" ".join(words) + "\n")


def grid(shape):
    """Voxel index arrays x, y, z of an (x, y, z) shape."""
    return np.meshgrid(*[np.arange(n, dtype=float) for n in shape], indexing="ij")


def ellipsoid(shape, centre, radii):
    x, y, z = grid(shape)
    return sum(((g - c) / r) ** 2 for g, c, r in zip((x, y, z), centre, radii)) <= 1


# ---- white-matter lesions of a FLAIR ----

FLAIR_SHAPE = (48, 56, 40)           # x, y, z; 2 mm voxels, axial
FLAIR_SPACING = (2.0, 2.0, 2.0)
FLAIR_CENTRE = (23.5, 27.5, 19.5)
# Two lesions of radius 3 voxels in the deep white matter, and one of a single voxel (8 mm^3, under
# the smallest lesion of the test's record, 12 mm^3) that is not one.
FLAIR_LESIONS = ((-10, 9, -3, 3.0), (10, -10, 4, 3.0))
FLAIR_SPECK = (7, 12, -5)


def flair_labels():
    """0 air, 1 grey matter (a rim of two voxels), 2 white matter, 3 ventricles, 4 lesions, 5 the
    speck."""
    cx, cy, cz = FLAIR_CENTRE
    labels = np.zeros(FLAIR_SHAPE, np.uint8)
    labels[ellipsoid(FLAIR_SHAPE, FLAIR_CENTRE, (20, 24, 17))] = 1
    labels[ellipsoid(FLAIR_SHAPE, FLAIR_CENTRE, (18, 22, 15))] = 2
    for dx in (-3, 3):
        labels[ellipsoid(FLAIR_SHAPE, (cx + dx, cy, cz + 1), (4, 8, 3.5))] = 3
    for dx, dy, dz, r in FLAIR_LESIONS:
        labels[ellipsoid(FLAIR_SHAPE, (cx + dx, cy + dy, cz + dz), (r, r, r))] = 4
    labels[int(cx) + FLAIR_SPECK[0], int(cy) + FLAIR_SPECK[1], int(cz) + FLAIR_SPECK[2]] = 5
    return labels


def flair_truth():
    """The lesions the test must find (x, y, z)."""
    return flair_labels() == 4


def write_flair(root, rng):
    folder = os.path.join(root, "WMlesionsFLAIR")
    os.makedirs(folder, exist_ok=True)
    labels = flair_labels()
    image = np.array([0.0, 320.0, 400.0, 80.0, 800.0, 800.0])[labels]
    x = grid(FLAIR_SHAPE)[0]
    bias = 1.0 + 0.08 * (x - FLAIR_CENTRE[0]) / 20.0   # a gentle field for N3
    image = image * bias + rng.normal(0, 8, FLAIR_SHAPE) * (labels > 0)
    write_layer(os.path.join(folder, "C_3D_FLAIR_data.im"), np.clip(np.round(image), 0, 4000), FLAIR_SPACING)
    write_document_listing(folder, ["C_3D_FLAIR.twk", "C_3D_FLAIR_data.im"])


# ---- EdgeWave on one slice ----

SLICE_SHAPE = (64, 64, 1)
SLICE_SPACING = (1.2, 1.2, 3.0)
SLICE_SEED = (18, 27, 0, 25, 34, 1)    # in the white matter, left of the ventricles


def single_slice_labels():
    """0 air, 1 scalp, 2 skull, 3 CSF, 4 grey matter, 5 white matter, 6 ventricles."""
    x, y, _ = grid(SLICE_SHAPE)
    r = np.hypot((x - 31.5) / 1.0, (y - 31.5) / 1.12)
    wiggle = 1.2 * np.sin(np.arctan2(y - 31.5, x - 31.5) * 7)   # gyri
    labels = np.zeros(SLICE_SHAPE, np.uint8)
    labels[r <= 28.5] = 1
    labels[r <= 25.5] = 2
    labels[r <= 23.5] = 3
    labels[r <= 21.5 + 0.4 * wiggle] = 4
    labels[r <= 16.0 + wiggle] = 5
    for cx in (28.5, 34.5):
        labels[((x - cx) / 2.5) ** 2 + ((y - 31.5) / 7.0) ** 2 <= 1] = 6
    return labels


def single_slice_truth():
    """The brain tissue that EdgeWave grows into from the seed: grey and white matter."""
    labels = single_slice_labels()
    return (labels == 4) | (labels == 5)


def write_single_slice(root, rng):
    folder = os.path.join(root, "EdgeWave")
    os.makedirs(folder, exist_ok=True)
    labels = single_slice_labels()
    image = np.array([0.0, 800.0, 30.0, 150.0, 450.0, 700.0, 150.0])[labels]
    image = image + rng.normal(0, 10, SLICE_SHAPE) * (labels > 0)
    write_layer(os.path.join(folder, "SingleSlice_data.im"), np.clip(np.round(image), 0, 4000), SLICE_SPACING)
    write_seed(os.path.join(folder, "SingleSlice_seed.vroi"), SLICE_SEED)
    write_document_listing(folder, ["--vroi", "SingleSlice_seed.vroi", "SingleSlice.twk", "SingleSlice_data.im"])


# ---- BiCal of brains ----

BRAIN_CASES = (
    # document, bias field of the normalised coordinates u, v, w in [-0.5, 0.5] (x, y, z)
    ("Brain_BiasY.twk", lambda u, v, w: np.exp(0.45 * v)),
    ("Brain_BiasXZ.twk", lambda u, v, w: np.exp(0.35 * u - 0.3 * w)),
    # a surface coil behind the head: bright at the back, falling off forwards and sideways
    ("Brain_BiasCoil.twk", lambda u, v, w: np.exp(-0.5 * (u ** 2 + (v - 0.6) ** 2))),
)
BRAIN_SPACING = (3.0, 3.0, 3.0)


def brain_slab():
    """ch2bet averaged over 3 mm cubes, cropped to the brain, twelve slices through the ventricles:
    the clean T1 (x, y, z) and its white- and grey-matter ROIs. The tissues are the classes of a
    three-class k-means of the brain's values: the white matter less its border voxels (the 6
    neighbours all white) and the whole grey-matter class."""
    import nibabel as nib
    full = np.asanyarray(nib.load(CH2BET).dataobj).astype(np.float64)
    n = [s // 3 * 3 for s in full.shape]
    full = full[:n[0], :n[1], :n[2]]
    cubes = full.reshape(n[0] // 3, 3, n[1] // 3, 3, n[2] // 3, 3).mean(axis=(1, 3, 5))
    inside = np.argwhere(cubes > 5)
    low, high = inside.min(0), inside.max(0) + 1
    slab = cubes[low[0]:high[0], low[1]:high[1], :]
    z0 = 28
    slab = slab[:, :, z0:z0 + 12]
    values = slab[slab > 5]
    centres = np.percentile(values, [10, 50, 90])
    for _ in range(50):
        nearest = np.argmin(np.abs(values[:, None] - centres[None, :]), axis=1)
        centres = np.array([values[nearest == k].mean() for k in range(3)])
    classes = np.where(slab > 5, np.argmin(np.abs(slab[..., None] - centres), axis=-1), -1)
    white = classes == 2
    eroded = white.copy()
    for axis in range(3):
        for shift in (-1, 1):
            eroded &= np.roll(white, shift, axis=axis)
    eroded[[0, -1], :, :] = eroded[:, [0, -1], :] = eroded[:, :, [0, -1]] = False
    return slab, eroded, classes == 1


def write_bical_brains(root, rng):
    folder = os.path.join(root, "Bical")
    os.makedirs(folder, exist_ok=True)
    slab, white, grey = brain_slab()
    shape = slab.shape
    u, v, w = [g / (n - 1.0) - 0.5 for g, n in zip(grid(shape), shape)]
    write_layer(os.path.join(folder, "Brain_white.im"), white, BRAIN_SPACING, kind=1)
    write_layer(os.path.join(folder, "Brain_grey.im"), grey, BRAIN_SPACING, kind=1)
    listing = []
    for document, field in BRAIN_CASES:
        stem = document[:-4]
        image = 8.0 * slab * field(u, v, w) + rng.normal(0, 4, shape) * (slab > 5)
        write_layer(os.path.join(folder, stem + "_data.im"), np.clip(np.round(image), 0, 4000), BRAIN_SPACING)
        listing.append([document, stem + "_data.im", "Brain_white.im", "Brain_grey.im"])
    # The brains share the folder: each has a listing of its own ("<stem>.document.txt").
    for words in listing:
        with open(os.path.join(folder, words[0][:-4] + ".document.txt"), "w") as f:
            f.write(" ".join(words) + "\n")


# ---- image-derived input function ----

IDIF_SHAPE = (28, 28, 10)            # x, y, z
IDIF_SPACING = (1.5, 1.5, 2.0)
IDIF_TIMES = np.arange(10) * 4.0     # s
IDIF_PV = (14.0, 4.5, 2.5, 1.875)    # portal vein along y: centre x, z, radii (voxels) in x and z
IDIF_AORTA = (5.0, 6.0, 2.5)         # aorta along z: centre x, y, radius (voxels)
IDIF_SEED = (12, 12, 3, 17, 17, 7)   # on the portal vein, across its middle


def idif_vessel():
    """The portal vein (x, y, z)."""
    x, y, z = grid(IDIF_SHAPE)
    cx, cz, rx, rz = IDIF_PV
    return ((x - cx) / rx) ** 2 + ((z - cz) / rz) ** 2 <= 1


def idif_curves():
    """The curves of the liver, the portal vein and the aorta at IDIF_TIMES."""
    t = IDIF_TIMES
    def bolus(arrival, peak, level, settle):
        # a gamma-variate rise to the peak, then a fall to the settling level
        s = np.clip((t - arrival) / (peak - arrival), 0, 1)
        rise = level * s ** 2 * np.exp(2 * (1 - s))
        return np.where(t <= peak, rise, settle + (level - settle) * np.exp(-(t - peak) / 8.0))
    liver = 100 + 180 * np.clip((t - 12) / 24.0, 0, 1)
    vein = 100 + bolus(12.0, 20.0, 800.0, 300.0)
    aorta = 100 + bolus(0.0, 8.0, 1100.0, 250.0)
    return liver, vein, aorta


def write_idif(root, rng):
    folder = os.path.join(root, "IDIF")
    os.makedirs(folder, exist_ok=True)
    x, y, z = grid(IDIF_SHAPE)
    body = ((x - 13.5) / 13.0) ** 2 + ((y - 13.5) / 13.0) ** 2 <= 1
    ax, ay, ar = IDIF_AORTA
    aorta = (x - ax) ** 2 + (y - ay) ** 2 <= ar ** 2
    vein = idif_vessel() & body
    liver_curve, vein_curve, aorta_curve = idif_curves()
    series = np.zeros(IDIF_SHAPE + (len(IDIF_TIMES),))
    for k in range(len(IDIF_TIMES)):
        frame = np.where(body, liver_curve[k], 10.0)
        frame[vein] = vein_curve[k]
        frame[aorta] = aorta_curve[k]
        series[..., k] = frame + rng.normal(0, 8, IDIF_SHAPE)
    write_layer(os.path.join(folder, "Liver_DCDI_IDIFtest_data.im"), np.clip(np.round(series), 0, 4000),
                IDIF_SPACING, times=IDIF_TIMES)
    write_seed(os.path.join(folder, "Liver_DCDI_IDIFtest_seed.vroi"), IDIF_SEED)
    write_document_listing(folder, ["--vroi", "Liver_DCDI_IDIFtest_seed.vroi", "Liver_DCDI_IDIFtest.twk",
                                    "Liver_DCDI_IDIFtest_data.im"])


def write_all(root):
    write_flair(root, np.random.default_rng(59101))
    write_single_slice(root, np.random.default_rng(59102))
    write_bical_brains(root, np.random.default_rng(59103))
    write_idif(root, np.random.default_rng(59104))
