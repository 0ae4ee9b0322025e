"""The independent checks of the registration group's references (called by verify_references.py).

The inputs are scenes with known motion (registration_inputs.py); each reference is read without
the program (twkfile.py) and measured against that motion:
- AutoFocus from the initial transform, kidney 4D and FDG motion correction: the rigid motion left
  between the markers (their intensity centroids) and the target's (or the base time point's)
  moves the corners of the ROI's box by at most 0.5 mm;
- the DTI mosaic: in every tile of every acquisition the same, in pixels, at the corners of the
  box of the kidney, within 0.5 pixel;
- the breast-lesion EPI: the lesion of the registered b = 800 image lies at the lesion of the
  anatomy, within 1 mm; PET onto MR: the brains of the two registered documents overlap (Dice) and
  their centres lie within 2 mm;
- FLEXR: the Jacobian map against the Jacobian determinant of the known warp, the registered
  volumes against the target (better than before), the landmark deviation files against the known
  warp (endpoint error) and against their own arithmetic, the carried lung ROI against the lung of
  every time point (Dice), the neck markers of every corrected time point against the first.
"""
import os

import numpy as np

import registration_inputs as gen
import twkfile


def xyz(layer, t=0):
    return layer.voxels[t].transpose(2, 1, 0).astype(np.float64)


def centroid(image, centre, half):
    """The intensity centroid (voxel indices) of the bright spot about centre, within a box of the
    half-widths, above the median of the box's border."""
    lo = np.maximum(np.floor(np.asarray(centre) - half).astype(int), 0)
    hi = np.minimum(np.ceil(np.asarray(centre) + half).astype(int) + 1, image.shape)
    box = image[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]]
    border = np.concatenate([box[[0, -1]].ravel(), box[:, [0, -1]].ravel(), box[:, :, [0, -1]].ravel()])
    weights = np.clip(box - np.median(border), 0, None)
    if weights.sum() <= 0:
        return np.full(3, np.nan)
    grid = np.meshgrid(*[np.arange(a, b) for a, b in zip(lo, hi)], indexing="ij")
    return np.array([(g * weights).sum() / weights.sum() for g in grid])


def marker_centroids(image, points, half):
    return np.array([centroid(image, p, half) for p in points])


def rigid_fit(p, q):
    """The rigid motion (R, t) of least squares taking the points p onto q (Kabsch), millimetres."""
    pc, qc = p.mean(0), q.mean(0)
    u, _, vt = np.linalg.svd((p - pc).T @ (q - qc))
    r = vt.T @ np.diag([1, 1, np.sign(np.linalg.det(vt.T @ u.T))]) @ u.T
    return r, qc - r @ pc


def motion_at(moved, still, truth, half):
    """How far (mm, the largest) the rigid motion between the markers of two images moves the
    corners of the ROI's box."""
    spacing, origin = truth["spacing"], truth["origin"]
    index = (truth["markers"] - origin) / spacing
    a = marker_centroids(still, index, half) * spacing
    b = marker_centroids(moved, index, half) * spacing
    r, t = rigid_fit(a, b)
    corners = truth["corners"] - origin
    return float(np.linalg.norm(corners @ r.T + t - corners, axis=1).max())


def known_motion(truth, t):
    """How far (mm, the largest) the generator's motion of time point t moves the ROI's box corners."""
    m = truth["motions"][t]
    corners = truth["corners"]
    return float(np.linalg.norm(corners @ m[:3, :3].T + m[:3, 3] - corners, axis=1).max())


def check_init_transform(problems, root, reference):
    folder = os.path.join(root, "RegWithInitTransform")
    truth = np.load(os.path.join(folder, "truth.npz"))
    target, _ = twkfile.read_im(os.path.join(folder, "KneeTarget_image.im"))
    result, _ = twkfile.read_im(os.path.join(root, reference))
    target, result = (v[0].transpose(2, 1, 0).astype(float) for v in (target, result))
    if result.shape != target.shape:
        problems.append("%s: shape %s, the target's %s" % (reference, result.shape, target.shape))
        return
    error, before = motion_at(result, target, truth, np.array([3.0, 3.0, 2.0])), known_motion(truth, 0)
    if not error <= 0.5:
        problems.append("%s: the ROI's box corners %.3f mm from the target's (%.3f before)" % (reference, error, before))


def moving_layers(path):
    """The integer 4D layers of a document in layer order (the input series, then its correction)."""
    return [l for l in twkfile.read_layers(path) if l.kind == twkfile.INTEGER and l.voxels.shape[0] > 1]


def check_series_markers(problems, root, folder, reference, bound, half):
    """The corrected series (the second integer 4D layer) against the base time point of the first:
    the corners of the ROI's box within bound mm at every time point, the base copied."""
    truth = np.load(os.path.join(root, folder, "truth.npz"))
    series = moving_layers(os.path.join(root, reference))
    if len(series) != 2:
        problems.append("%s: %d integer 4D layers, 2 expected" % (reference, len(series)))
        return
    source, corrected = series
    base = xyz(source, 0)
    if not np.array_equal(xyz(corrected, 0), base):
        problems.append("%s: the base time point is not copied as it was" % reference)
    for t in range(1, corrected.voxels.shape[0]):
        error, before = motion_at(xyz(corrected, t), base, truth, half), known_motion(truth, t)
        if not error <= bound:
            problems.append("%s: time point %d, the ROI's box corners %.3f mm from the base's (%.3f before)"
                            % (reference, t, error, before))


def check_mosaic(problems, root, reference):
    """Every tile of every corrected acquisition: the rigid motion left between its four markers
    and the first acquisition's moves the corners of the kidney's box (pixels of the tile) by at
    most 0.5 pixel."""
    truth = np.load(os.path.join(root, "MosaicReg", "truth.npz"))
    n, side, tiles = int(truth["tile"]), int(truth["side"]), int(truth["tiles"])
    layers = twkfile.read_layers(os.path.join(root, reference))
    if len(layers) != 1 or layers[0].voxels.shape[1:] != (1, n * side, n * side):
        problems.append("%s: %s, one mosaic of %d x %d expected" % (reference, [l.voxels.shape for l in layers],
                                                                  n * side, n * side))
        return
    mosaic = layers[0].voxels[:, 0].astype(float)  # t, y, x
    half = np.array([2.0, 2.0, 0])
    worst = 0.0
    for s in range(tiles):
        r0, c0 = (s // side) * n, (s % side) * n
        spots = [[p[0], p[1], 0] for p in truth["spots"][s]]
        corners = np.array([[p[0], p[1], 0] for p in truth["corners"][s]])
        base = marker_centroids(mosaic[0, r0:r0 + n, c0:c0 + n].T[:, :, None], spots, half)
        for t in range(1, mosaic.shape[0]):
            found = marker_centroids(mosaic[t, r0:r0 + n, c0:c0 + n].T[:, :, None], spots, half)
            r, shift = rigid_fit(base, found)
            worst = max(worst, float(np.linalg.norm(corners @ r.T + shift - corners, axis=1).max()))
    if not worst <= 0.5:
        problems.append("%s: the corners of the kidney's box in the corrected tiles up to %.3f pixel from the first "
                        "acquisition's" % (reference, worst))

def check_breast(problems, root, reference):
    truth = np.load(os.path.join(root, "Workflow_BreastLesion", "truth.npz"))
    grid = gen.Grid((48, 40, 16), (1.0, 1.0, 2.5), (-23.5, -19.5, -18.75))
    series = [l for l in twkfile.read_layers(os.path.join(root, reference)) if l.voxels.shape[0] == 3]
    if len(series) != 1:
        problems.append("%s: %d layers of three b-values, 1 expected" % (reference, len(series)))
        return
    b800 = xyz(series[0], 2)
    expected = grid.index_of(truth["lesion"])
    found = centroid(b800, expected, np.array([7.0, 7.0, 3.0]))
    error = float(np.linalg.norm((found - expected) * grid.spacing))
    if not error <= 1.0:
        problems.append("%s: the registered lesion lies %.3f mm from the anatomy's" % (reference, error))


def check_pet_mr(problems, root):
    """The brains of the registered PET (above 300) and MR (above 400, below the void value) on
    their common grid: Dice of at least 0.85 and centres within 2 mm (two thirds of a PET voxel)."""
    folder = "PetWorkflow/RegisterPET4DtoMR4D_NoROIs/"
    pet = twkfile.read_layers(os.path.join(root, folder + "PET_reg.twk"))
    mr = twkfile.read_layers(os.path.join(root, folder + "MR_reg.twk"))
    pet_brain = xyz(pet[0], 0) > 300
    mr_image = xyz(mr[0], 0)
    mr_brain = (mr_image > 400) & (mr_image < 16777215)
    if pet_brain.shape != mr_brain.shape:
        problems.append("%s: PET grid %s, MR grid %s" % (folder, pet_brain.shape, mr_brain.shape))
        return
    spacing = np.array(pet[0].spacing)
    dice = 2 * (pet_brain & mr_brain).sum() / (pet_brain.sum() + mr_brain.sum())
    offset = (np.argwhere(pet_brain).mean(0) - np.argwhere(mr_brain).mean(0)) * spacing
    if not dice >= 0.85 or not np.linalg.norm(offset) <= 2.0:
        problems.append("%s: registered brains Dice %.3f, centres %.3f mm apart" % (folder, dice, np.linalg.norm(offset)))

def check_jacobian(problems, root, reference):
    """Within the head ROI less two voxels (where the registration is held on every side): the
    Jacobian map correlates with the known warp's determinant (at least 0.8) and is closer to it
    than 0.6 of the determinant's own departure from 1; the registered volume is closer to the
    target than 0.6 of the source's distance (void voxels left out)."""
    from scipy import ndimage
    layers = twkfile.read_layers(os.path.join(root, reference))
    kinds = [l.kind for l in layers]
    if kinds != [twkfile.INTEGER, twkfile.ROI, twkfile.INTEGER, twkfile.REAL]:
        problems.append("%s: layers of kinds %s, image, ROI, Reg volume and Jacobian map expected" % (reference, kinds))
        return
    _, _, det = gen.flexr_jacobian_truth(root)
    roi = xyz(layers[1]) > 0
    got = xyz(layers[3])
    if got.shape != det.shape or np.any(got[~roi] != 1e60):
        problems.append("%s: the Jacobian map is not the target grid's, void outside the ROI" % reference)
        return
    inner = ndimage.binary_erosion(roi, iterations=2)
    error = np.abs(got - det)[inner].mean()
    spread = np.abs(det - 1)[inner].mean()
    correlation = np.corrcoef(got[inner], det[inner])[0, 1]
    target, registered = xyz(layers[0]), xyz(layers[2])
    source, _ = twkfile.read_im(os.path.join(root, "FLEXR_Jacobian", "Source_image.im"))
    source = source[0].transpose(2, 1, 0).astype(float)
    kept = inner & (registered < 65535)
    after, before = np.abs(registered - target)[kept].mean(), np.abs(source - target)[kept].mean()
    if not correlation >= 0.8 or not error <= 0.6 * spread or not after <= 0.6 * before:
        problems.append("%s: Jacobian map off the warp's determinant by %.4f (its departure from 1 %.4f, correlation "
                        "%.3f); registered volume %.2f from the target (%.2f before)"
                        % (reference, error, spread, correlation, after, before))

def read_deviation(path):
    lines = open(path, encoding="utf-8").read().splitlines()
    rows = [[float(v) for v in line.split("\t")] for line in lines[2:] if line and line[0].isdigit()]
    summary = lines[-1].split("\t")
    return lines[0], np.array(rows), dict(zip(summary[0::2], map(float, summary[1::2])))


# The landmark endpoint error left by each version, as a share of the error before the
# registration: the self-similarity version (8) corrects these lungs less than the others.
CTLUNG_ENDPOINT_SHARE = {6: 0.35, 7: 0.35, 8: 0.8, 9: 0.35}


def lung_mask(image):
    """The lungs of a chest CT (HU + 1024): below 500 inside the filled body."""
    from scipy import ndimage
    return ndimage.binary_fill_holes(image > 500) & (image < 500)


def check_ctlung(problems, root, version):
    """The deviation file: one row per landmark pair, its deviations the distances of the carried
    points from the source landmarks, the carried points near the known warp's (a share of the
    error before); the registered CT's lungs against the target's (Dice at least 0.9 and better
    than before; void voxels, outside the target ROI with void masking, read as the target)."""
    folder = os.path.join(root, "FLEXR", "CTLUNG")
    name = "FLEXR/CTLUNG/CmpLandmarkDeviation_v%d.txt" % version
    grid, phi = gen.ctlung_truth()
    title, rows, summary = read_deviation(os.path.join(root, name))
    listing = open(os.path.join(folder, "CT_Inspiration_list.vroi"), "rb").read().decode("utf-16-le")
    count = int(listing.split("\n")[0].split("=")[1])
    if title != "Landmark deviation of the flow field (mm): %d pairs" % count or rows.shape != (count, 11):
        problems.append("%s: %s and %d rows, %d pairs expected" % (name, title, len(rows), count))
        return
    spacing = grid.spacing
    deviations = np.linalg.norm((rows[:, 4:7] - rows[:, 7:10]) * spacing, axis=1)
    if np.abs(deviations - rows[:, 10]).max() > 1e-2 or abs(deviations.mean() - summary["Mean"]) > 1e-2 or \
            abs(deviations.max() - summary["Max"]) > 1e-2:
        problems.append("%s: the deviations are not the distances of the mapped points from the source landmarks" % name)
    truth = grid.index_of(phi(grid.mm_of(rows[:, 1:4])))
    endpoint = np.linalg.norm((rows[:, 4:7] - truth) * spacing, axis=1)
    start = np.linalg.norm((rows[:, 1:4] - truth) * spacing, axis=1)
    if not endpoint.mean() <= CTLUNG_ENDPOINT_SHARE[version] * start.mean():
        problems.append("%s: the flow field carries the landmarks %.2f mm from the known warp on average (%.2f before)"
                        % (name, endpoint.mean(), start.mean()))
    reference = "FLEXR/CTLUNG/CTlungReg_v%d.twk" % version
    layers = twkfile.read_layers(os.path.join(root, reference))
    if len(layers) != 3 or layers[1].kind != twkfile.ROI:
        problems.append("%s: %d layers, the CT, its lungs and the registered CT expected" % (reference, len(layers)))
        return
    target = xyz(layers[0])
    registered = xyz(layers[2])
    registered = np.where(registered < 65535, registered, target)
    source, _ = twkfile.read_im(os.path.join(folder, "CT_Expiration_image.im"))
    lungs = lung_mask(target)

    def dice(image):
        mask = lung_mask(image)
        return 2 * (mask & lungs).sum() / (mask.sum() + lungs.sum())
    after, before = dice(registered), dice(source[0].transpose(2, 1, 0).astype(float))
    if not after >= 0.9 or not after > before:
        problems.append("%s: registered lungs Dice %.3f with the target's (%.3f before)" % (reference, after, before))

def check_mcseg(problems, root, reference):
    layers = twkfile.read_layers(os.path.join(root, reference))
    rois = [l for l in layers if l.kind == twkfile.ROI and l.voxels.shape[0] > 1]
    if len(rois) != 1:
        problems.append("%s: %d 4D ROI layers, 1 expected" % (reference, len(rois)))
        return
    truth = gen.mcseg_truth()
    for t in range(truth.shape[3]):
        got = xyz(rois[0], t) > 0
        dice = 2 * (got & truth[..., t]).sum() / (got.sum() + truth[..., t].sum())
        if not dice >= 0.85:
            problems.append("%s: time point %d, Dice %.3f with the right lung" % (reference, t, dice))


def check_neck(problems, root, reference):
    """Every corrected time point's markers within 0.5 mm of the first time point's (the motion
    between time points is up to 1.6 mm); the reference time point copied."""
    truth = np.load(os.path.join(root, "FLEXR", "NeckMotionCorrection", "truth.npz"))
    series = moving_layers(os.path.join(root, reference))
    if len(series) != 2:
        problems.append("%s: %d integer 4D layers, 2 expected" % (reference, len(series)))
        return
    source, corrected = series
    spacing = truth["spacing"]
    spots = (truth["spots"] - truth["origin"]) / spacing
    half = np.array([3.0, 3.0, 1.0])
    base = marker_centroids(xyz(source, 0), spots, half)
    if not np.array_equal(xyz(corrected, 0), xyz(source, 0)):
        problems.append("%s: the reference time point is not copied as it was" % reference)
    worst, moved = 0.0, 0.0
    for t in range(1, corrected.voxels.shape[0]):
        after = marker_centroids(xyz(corrected, t), spots, half)
        before = marker_centroids(xyz(source, t), spots, half)
        worst = max(worst, float(np.linalg.norm((after - base) * spacing, axis=1).max()))
        moved = max(moved, float(np.linalg.norm((before - base) * spacing, axis=1).max()))
    if not worst <= 0.5 or not moved > 1.0:
        problems.append("%s: the markers of the corrected time points up to %.3f mm from the first's (%.3f before)"
                        % (reference, worst, moved))

def checks(root, problems, skipped):
    """(reference, check) pairs of the tests that are not listed as not available."""
    out = []
    if "ABT_RegWithInitTransform" not in skipped:
        for measure in ("Mutual Info", "Mutual Info Normalized"):
            name = "RegWithInitTransform/FemorInitTrf_%s_Buid115.im" % measure
            out.append((name, lambda n=name: check_init_transform(problems, root, n)))
    if "ABT_Kidney4DReg" not in skipped:
        name = "PALVEN3D/Kidney4Dreg/Results/KidneyDCE4D.twk"
        out.append((name, lambda n=name: check_series_markers(problems, root, "PALVEN3D/Kidney4Dreg", n, 0.5,
                                                              np.array([3.0, 3.0, 2.0]))))
    if "ABT_MosaicReg" not in skipped:
        out.append(("MosaicReg/DtiMosaicRegResult.twk", lambda: check_mosaic(problems, root,
                                                                             "MosaicReg/DtiMosaicRegResult.twk")))
    if "ABT_FDG_MOCO" not in skipped:
        name = "FDG_MOCO/FDG_moco_test.twk"
        out.append((name, lambda n=name: check_series_markers(problems, root, "FDG_MOCO", n, 0.5,
                                                              np.array([2.5, 2.5, 2.5]))))
    if "ABT_WorkflowBreastLesion" not in skipped:
        name = "Workflow_BreastLesion/EPI-Anat_reg.twk"
        out.append((name, lambda n=name: check_breast(problems, root, n)))
    if "ABT_RegisterPET4DtoMR4D_NoROIs" not in skipped:
        out.append(("PetWorkflow/RegisterPET4DtoMR4D_NoROIs/PET_reg.twk", lambda: check_pet_mr(problems, root)))
    if "ABT_FLEXR3D_JACOBIANMAP" not in skipped:
        name = "FLEXR_Jacobian/HeadFlexrRegistration.twk"
        out.append((name, lambda n=name: check_jacobian(problems, root, n)))
    for version in (6, 7, 8, 9):
        if "ABT_FLEXR3D_CTLUNG version %d" % version not in skipped:
            out.append(("FLEXR/CTLUNG/CTlungReg_v%d.twk" % version, lambda v=version: check_ctlung(problems, root, v)))
    if "ABT_FLEXR_MCSEG" not in skipped:
        name = "FLEXR/MCSEG/LungMRI4D_Result.twk"
        out.append((name, lambda n=name: check_mcseg(problems, root, n)))
    if "ABT_FLEXR_NeckMotionCorrection" not in skipped:
        name = "FLEXR/NeckMotionCorrection/NeckDCE_Result.twk"
        out.append((name, lambda n=name: check_neck(problems, root, n)))
    return out
