#!/usr/bin/python3
"""The independent check of every reference of the automatic build test.

    verify_references.py [<data root>]          checks each reference of the tree (default: this folder)
    verify_references.py --difference <old> <new>   prints the mean absolute difference of two references

The references are made by the program (scripts/abt-rebaseline.sh); here they are read without the
program (twkfile.py) and compared with what independent tools make of the same inputs: nibabel for
MGH and NIfTI, pydicom and dcm2niix for DICOM series, scipy's affine_transform for the
rotate-and-scale results, skimage's GLCM and scipy's moments for the radiomics tables, numpy for
the BiCal checkerboards and brains, the phantoms' truth (core_inputs.py) for the lesion, EdgeWave
and input-function results. The references of tests listed in
not_available.txt do not exist yet and are skipped.
"""
import os
import sys

import numpy as np
import nibabel as nib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import twkfile  # noqa: E402


def lps_cosines(affine):
    """Row and column direction cosines of a nibabel affine in patient LPS, with the voxel sizes."""
    zooms = np.sqrt((affine[:3, :3] ** 2).sum(axis=0))
    cosines = affine[:3, :3] / zooms
    flip = np.array([-1.0, -1.0, 1.0])
    return cosines[:, 0] * flip, cosines[:, 1] * flip, zooms


def check_image_reference(problems, root, image, reference, modality=None):
    path = os.path.join(root, reference)
    layers = twkfile.read_layers(path)
    img = nib.load(os.path.join(root, image))
    data = np.asanyarray(img.dataobj)
    if data.ndim == 3:
        data = data[..., None]
    if len(layers) != 1:
        problems.append("%s: %d layers, 1 expected" % (reference, len(layers)))
        return
    layer = layers[0]
    got = layer.voxels.transpose(3, 2, 1, 0)  # x, y, z, t
    if got.shape != data.shape:
        problems.append("%s: shape %s, nibabel %s" % (reference, got.shape, data.shape))
        return
    if not np.array_equal(got.astype(np.float64), data.astype(np.float64)):
        problems.append("%s: voxels differ from nibabel's array (largest difference %g)"
                        % (reference, np.abs(got.astype(float) - data.astype(float)).max()))
    row, column, zooms = lps_cosines(img.affine)
    if not np.allclose(layer.spacing, zooms, atol=1e-4):
        problems.append("%s: spacing %s, nibabel %s" % (reference, layer.spacing, zooms))
    if not (np.allclose(layer.orientation[:3], row, atol=1e-4) and np.allclose(layer.orientation[3:], column, atol=1e-4)):
        problems.append("%s: direction cosines %s, nibabel %s %s" % (reference, layer.orientation, row, column))
    if modality is not None and layer.modality != modality:
        problems.append("%s: modality %d, %d expected" % (reference, layer.modality, modality))


def check_n3(problems, root, reference):
    """The N3 result lowers the coefficient of variation of each tissue of the phantom (grey and
    white matter, the bias field's spread) below that of the input."""
    import dicom_references
    folder = os.path.join(root, "EdgeWave")
    corrected, _ = twkfile.read_im(os.path.join(root, reference))
    source = dicom_references.item_volumes(folder, os.path.join(folder, "SAG_MPRAGE_0008.dcm"), 1)[0]
    labels = np.load(os.path.join(folder, "phantom_labels.npy"))
    # The labels are by instance number; the volumes in slice order along the normal.
    import pydicom
    order = sorted(range(labels.shape[0]), key=lambda s: dicom_references.normal_position(
        pydicom.dcmread(os.path.join(folder, "SAG_MPRAGE_%04d.dcm" % (s + 1)))))
    labels = labels[order]
    if corrected.shape[1:] != source.shape or labels.shape != source.shape:
        problems.append("%s: shape %s, input %s" % (reference, corrected.shape, source.shape))
        return
    for tissue, name in ((2, "grey"), (3, "white")):
        inside = labels == tissue
        before = source[inside].std() / source[inside].mean()
        after = corrected[0][inside].std() / corrected[0][inside].mean()
        if not after < before:
            problems.append("%s: %s matter CV %.4f, input %.4f" % (reference, name, after, before))


def check_linear(problems, root, reference, kind, conversion):
    """The stored linear conversion equals a x + b (clamped; rounded for integer voxels) of the source."""
    a, b, low, high = conversion
    source = np.asanyarray(nib.load(os.path.join(root, "VolLinearConversion", "source_%s.nii" % kind.lower())).dataobj)
    expected = np.clip(a * source.astype(np.float64) + b, low, high)
    if kind == "Int":
        expected = np.floor(expected + 0.5)
    layers = twkfile.read_layers(os.path.join(root, reference))
    got = layers[0].xyz().astype(np.float64) if layers else None
    if got is None or got.shape != expected.shape:
        problems.append("%s: shape %s, source %s" % (reference, None if got is None else got.shape, expected.shape))
    elif np.abs(got - expected).max() > 1e-9 * max(1.0, np.abs(expected).max()):
        problems.append("%s: differs from %g x + %g by up to %g" % (reference, a, b, np.abs(got - expected).max()))


def read_radiomics_table(path):
    """The settings line's range, bin width, bin count and clip flag, and the first row's features."""
    import re
    lines = open(path, encoding="utf-8").read().splitlines()
    settings = re.search(r"range \[([^,]+), ([^\]]+)\], bin width ([^,]+), (\d+) bins, clip (\d)", lines[0])
    columns, values = lines[1].split("\t"), lines[2].split("\t")
    row = {c: float(v) for c, v in zip(columns[1:], values[1:])}
    low, high, width, bins, clip = settings.groups()
    return float(low), float(high), float(width), int(bins), int(clip), row


def radiomics_features(image, roi, low, high, width, bins, clip):
    """The first-order moments and percentiles of the ROI's voxels in the range (clipped into it with
    the clip flag) by scipy.stats and numpy, and the GLCM features of each slice (distance 1, the four
    in-plane directions summed, symmetric) by skimage's graycomatrix and graycoprops, averaged over the
    slices that hold ROI voxels; image and roi are (z, y, x) arrays."""
    from scipy import stats
    from skimage.feature import graycomatrix, graycoprops
    values = image.copy()
    inside = roi.copy()
    if clip:
        values = np.clip(values, low, high)
    else:
        inside &= (values >= low) & (values <= high)
    v = values[inside]
    expected = {"FO_mean": v.mean(), "FO_variance": v.var(), "FO_skewness": stats.skew(v),
                "FO_kurtosis": stats.kurtosis(v), "FO_median": np.percentile(v, 50), "FO_p10": np.percentile(v, 10),
                "FO_p90": np.percentile(v, 90), "FO_minimum": v.min(), "FO_maximum": v.max()}
    levels = np.where(inside, np.clip(np.floor((values - low) / width).astype(int) + 1, 1, bins), 0)
    props = {"GLCM_contrast": "contrast", "GLCM_dissimilarity": "dissimilarity",
             "GLCM_inverse_difference_moment": "homogeneity", "GLCM_angular_second_moment": "ASM",
             "GLCM_correlation": "correlation"}
    per_slice = {key: [] for key in props}
    for z in range(levels.shape[0]):
        if not inside[z].any():
            continue
        m = graycomatrix(levels[z].astype(np.uint16), [1], [0, np.pi / 4, np.pi / 2, 3 * np.pi / 4], levels=bins + 1,
                         symmetric=True, normed=False).astype(np.float64)
        merged = m[1:, 1:, :, :].sum(axis=3, keepdims=True)
        if merged.sum() == 0:
            continue
        for key, prop in props.items():
            per_slice[key].append(graycoprops(merged, prop)[0, 0])
    for key, slices in per_slice.items():
        expected[key] = np.mean(slices) if slices else np.nan
    return expected


def check_radiomics(problems, root, base, document, low, high, width, clip):
    """The 2D radiomics table against skimage and scipy (radiomics_features)."""
    name = "Radiomics2D/" + base
    t_low, t_high, t_width, bins, t_clip, row = read_radiomics_table(os.path.join(root, name))
    if (t_low, t_high, t_width, t_clip) != (low, high, width, clip) or bins != int(np.ceil((high - low) / width)):
        problems.append("%s: discretisation %s, %s expected" % (name, (t_low, t_high, t_width, bins, t_clip),
                                                               (low, high, width, clip)))
        return
    layers = twkfile.read_layers(os.path.join(root, "Radiomics2D", document))
    image = [l for l in layers if l.kind != twkfile.ROI][0].voxels[0].astype(np.float64)  # z, y, x of time 0
    roi = [l for l in layers if l.kind == twkfile.ROI][0].voxels[0].astype(bool)
    expected = radiomics_features(image, roi, low, high, width, bins, clip)
    for key, value in expected.items():
        got = row.get(key)
        if got is None or not np.isclose(got, value, rtol=1e-9, atol=1e-9 * max(1.0, abs(value))):
            problems.append("%s: %s is %s, independently %.12g" % (name, key, got, value))


def check_bical_checker(problems, root, case):
    """A BiCal checkerboard case: the corrected volume stored at re-baseline against the checkerboard,
    whose largest and mean absolute differences (numpy) are the case's expected values (written a
    ten-thousandth above), and the coefficient of joint variation of the two squares' values
    (sd1 + sd2) / |mean1 - mean2| falls by at least half from the biased input."""
    folder = os.path.join(root, "Bical")
    truth = twkfile.read_im(os.path.join(folder, "Rchecker128.im"))[0][0]
    biased = twkfile.read_im(os.path.join(folder, case))[0][0]
    corrected = twkfile.read_im(os.path.join(folder, case[:-3] + "_BiCal.im"))[0][0]
    expected = {}
    for line in open(os.path.join(folder, "expected_values.txt"), encoding="utf-8"):
        fields = line.split()
        if fields:
            expected[fields[0]] = [float(v) for v in fields[1:]]
    name = "Bical/" + case
    if case not in expected or len(expected[case]) != 2:
        problems.append("%s: no expected values" % name)
        return
    if corrected.shape != truth.shape:
        problems.append("%s: corrected shape %s, checkerboard %s" % (name, corrected.shape, truth.shape))
        return
    difference = np.abs(corrected - truth)
    for measured, bound, what in ((difference.max(), expected[case][0], "largest"),
                                  (difference.mean(), expected[case][1], "mean")):
        if not measured <= bound <= measured * 1.001 + 1e-12:
            problems.append("%s: %s difference %.9g, expected value %.9g" % (name, what, measured, bound))

    def cjv(v):
        low, high = v[truth == truth.min()], v[truth == truth.max()]
        return (low.std() + high.std()) / abs(low.mean() - high.mean())
    if not cjv(corrected) <= 0.5 * cjv(biased):
        problems.append("%s: CJV %.4f after BiCal, %.4f before" % (name, cjv(corrected), cjv(biased)))


# ---- the core group's lesions, region growing, BiCal brains and input function ----

def dice(a, b):
    a, b = np.asarray(a, bool), np.asarray(b, bool)
    total = a.sum() + b.sum()
    return 2.0 * (a & b).sum() / total if total else 1.0


def check_flair_lesions(problems, root, reference):
    """The lesion layer (the first after the FLAIR) against the phantom's lesions: Dice >= 0.7."""
    import core_inputs
    layers = twkfile.read_layers(os.path.join(root, reference))
    truth = core_inputs.flair_truth()
    if len(layers) < 2 or layers[1].kind != twkfile.ROI or layers[1].xyz().shape != truth.shape:
        problems.append("%s: no lesion layer of %s voxels after the FLAIR" % (reference, truth.shape))
        return
    score = dice(layers[1].xyz(), truth)
    if score < 0.7:
        problems.append("%s: lesion Dice %.3f against the phantom, 0.7 expected" % (reference, score))


def check_edgewave(problems, root, reference):
    """The EdgeWave mask (the second layer) of the N3-corrected sagittal T1 against the phantom's
    brain (grey and white matter, in the slice order of the loaded volume): Dice >= 0.9."""
    import pydicom
    folder = os.path.join(root, "EdgeWave")
    labels = np.load(os.path.join(folder, "phantom_labels.npy"))
    import dicom_references
    order = sorted(range(labels.shape[0]), key=lambda s: dicom_references.normal_position(
        pydicom.dcmread(os.path.join(folder, "SAG_MPRAGE_%04d.dcm" % (s + 1)))))
    brain = labels[order] >= 2
    layers = twkfile.read_layers(os.path.join(root, reference))
    if len(layers) != 2 or layers[1].kind != twkfile.ROI or layers[1].voxels.shape[1:] != brain.shape:
        problems.append("%s: %d layers, the corrected volume and a mask of %s expected" % (reference, len(layers),
                                                                                        brain.shape))
        return
    score = dice(layers[1].voxels[0], brain)
    if score < 0.9:
        problems.append("%s: brain Dice %.3f against the phantom, 0.9 expected" % (reference, score))


def check_single_slice(problems, root, reference):
    """The 2D EdgeWave mask against the slice's grey and white matter: Dice >= 0.9."""
    import core_inputs
    layers = twkfile.read_layers(os.path.join(root, reference))
    truth = core_inputs.single_slice_truth()
    if len(layers) != 2 or layers[1].kind != twkfile.ROI or layers[1].xyz().shape != truth.shape:
        problems.append("%s: %d layers, the slice and its mask expected" % (reference, len(layers)))
        return
    score = dice(layers[1].xyz(), truth)
    if score < 0.9:
        problems.append("%s: brain Dice %.3f against the phantom, 0.9 expected" % (reference, score))


def nonuniformity_measures(signal, first, second):
    """Blob CJV, voxel CJV (population deviations; blobs the 6-connected parts of each ROI, each
    counted by its mean) and the misclassified portion of the best threshold between the two ROIs'
    values, the thresholds lo + k * (hi - lo) / (hi - lo) one unit apart from the least value lo of
    both to the largest hi, a voxel of the darker class misclassified above the threshold, one of the
    brighter at or below it."""
    from scipy import ndimage
    a, b = signal[first.astype(bool)], signal[second.astype(bool)]
    def cjv(x, y):
        return (x.std() + y.std()) / abs(x.mean() - y.mean())
    def blob_means(roi):
        labels, count = ndimage.label(roi.astype(bool))
        return np.array(ndimage.mean(signal, labels, np.arange(1, count + 1)))
    lo, hi = min(a.min(), b.min()), max(a.max(), b.max())
    step = 1.0 / (hi - lo) if hi - lo > 1.0 else 1.0
    count = int(np.ceil(1.0 / step - 1e-9))
    delta = step * (hi - lo)
    thresholds = lo + np.arange(count + 1) * delta
    dark, bright = (a, b) if a.mean() <= b.mean() else (b, a)
    below_dark = np.searchsorted(thresholds, dark, side="left")      # thresholds under each voxel
    below_bright = np.searchsorted(thresholds, bright, side="left")
    k = np.arange(count + 1)[:, None]
    wrong = (below_dark > k).sum(axis=1) + (below_bright <= k).sum(axis=1)
    return cjv(blob_means(first), blob_means(second)), cjv(a, b), wrong.min() / float(a.size + b.size)


def check_bical_brain(problems, root, document):
    """A BiCal brain case: the blob CJV, voxel CJV and separation of the corrected volume stored at
    re-baseline over the document's two tissue ROIs, by numpy and scipy, equal the case's expected
    values; the correction lowers the voxel CJV of the biased input."""
    folder = os.path.join(root, "Bical")
    name = "Bical/" + document
    layers = twkfile.read_layers(os.path.join(folder, document))
    if len(layers) != 3 or [l.kind for l in layers[1:]] != [twkfile.ROI, twkfile.ROI]:
        problems.append("%s: a volume and two ROIs expected" % name)
        return
    biased = layers[0].voxels[0].astype(np.float64)
    first, second = layers[1].voxels[0], layers[2].voxels[0]
    corrected = twkfile.read_im(os.path.join(folder, document[:-4] + "_BiCal.im"))[0][0]
    expected = {}
    for line in open(os.path.join(folder, "expected_values.txt"), encoding="utf-8"):
        fields = line.split()
        if fields:
            expected[fields[0]] = [float(v) for v in fields[1:]]
    if len(expected.get(document, [])) != 3:
        problems.append("%s: no expected values" % name)
        return
    if corrected.shape != biased.shape:
        problems.append("%s: corrected shape %s, input %s" % (name, corrected.shape, biased.shape))
        return
    measured = nonuniformity_measures(corrected, first, second)
    for what, value, wanted in zip(("blob CJV", "voxel CJV", "separation"), measured, expected[document]):
        if not abs(value - wanted) <= 1e-9 * max(1.0, abs(value)):
            problems.append("%s: %s %.12g by numpy, expected value %.12g" % (name, what, value, wanted))
    before = nonuniformity_measures(biased, first, second)[1]
    if not measured[1] < before:
        problems.append("%s: voxel CJV %.4f after BiCal, %.4f before" % (name, measured[1], before))


def check_idif(problems, root, reference):
    """The input-function ROI (the second layer) lies in the phantom's portal vein (at least 95 % of
    its voxels), follows it over at least 12 mm (the tracked length is at most 15 mm) and holds at
    least 70 % of the vein's voxels over its own extent along the vein; its mean curve in the series
    follows the vein's curve (within 5 % of the vein's peak at every time point)."""
    import core_inputs
    layers = twkfile.read_layers(os.path.join(root, reference))
    if len(layers) < 2 or layers[1].kind != twkfile.ROI or layers[0].voxels.shape[0] != len(core_inputs.IDIF_TIMES):
        problems.append("%s: the series and an input-function ROI expected" % reference)
        return
    roi = layers[1].xyz().astype(bool)
    vein = core_inputs.idif_vessel()
    if roi.shape != vein.shape or not roi.any():
        problems.append("%s: an input-function ROI of %s voxels, empty or of %s" % (reference, vein.shape, roi.shape))
        return
    rows = np.flatnonzero(roi.any(axis=(0, 2)))                     # the ROI's extent along the vein (y)
    span = (rows[-1] - rows[0] + 1) * core_inputs.IDIF_SPACING[1]
    inside = (roi & vein).sum() / float(roi.sum())
    covered = (roi & vein).sum() / float(vein[:, rows[0]:rows[-1] + 1, :].sum())
    if inside < 0.95 or span < 12.0 or covered < 0.7:
        problems.append("%s: %.0f %% of the ROI in the vein, %.1f mm of it followed, %.0f %% of that covered"
                        % (reference, 100 * inside, span, 100 * covered))
    series = layers[0].voxels.transpose(0, 3, 2, 1).astype(np.float64)      # t, x, y, z
    curve = series[:, roi].mean(axis=1)
    vein_curve = core_inputs.idif_curves()[1]
    if np.abs(curve - vein_curve).max() > 0.05 * vein_curve.max():
        problems.append("%s: input function %s, the vein's %s" % (reference, np.round(curve, 1), vein_curve))


def core_feature_checks(root, problems, skipped):
    checks = []
    if "ABT_WMlesionsFLAIR" not in skipped:
        name = "WMlesionsFLAIR/C_3D_FLAIR_WMlesions.twk"
        checks.append((name, lambda n=name: check_flair_lesions(problems, root, n)))
    if "ABT_EdgeWave" not in skipped:
        for variant in range(4):
            name = "EdgeWave/Sag_Mprage_EdgeWave%d_Build115.twk" % variant
            checks.append((name, lambda n=name: check_edgewave(problems, root, n)))
    if "ABT_EdgeWaveSingleSlice" not in skipped:
        checks.append(("EdgeWave/SingleSliceResult.twk",
                       lambda: check_single_slice(problems, root, "EdgeWave/SingleSliceResult.twk")))
    for variant, document in ((3, "Brain_BiasY.twk"), (4, "Brain_BiasXZ.twk"), (5, "Brain_BiasCoil.twk")):
        if "ABT_Bical brain variant %d" % variant not in skipped:
            checks.append(("Bical/" + document[:-4] + "_BiCal.im", lambda d=document: check_bical_brain(problems, root, d)))
    if "ABT_IDIF" not in skipped:
        checks.append(("IDIF/Liver_DCDI_PV.twk", lambda: check_idif(problems, root, "IDIF/Liver_DCDI_PV.twk")))
    return checks


def check_pca(problems, root, reference):
    """The principal components of the 4D volume equal scikit-learn's PCA scores of the voxel curves
    read by nibabel, component by component up to sign, within 1e-6."""
    from sklearn.decomposition import PCA
    curves = np.asanyarray(nib.load(os.path.join(root, "Vol4D_PCA/V4D.nii")).dataobj).astype(np.float64)
    times = curves.shape[3]
    samples = curves.reshape(-1, times)                       # x fastest last: (x, y, z) order
    expected = PCA(n_components=times, svd_solver="full").fit_transform(samples)
    layers = twkfile.read_layers(os.path.join(root, reference))
    if len(layers) != 1 or layers[0].voxels.shape[0] != times:
        problems.append("%s: %d layers of %s time points, 1 layer of %d expected"
                        % (reference, len(layers), [l.voxels.shape[0] for l in layers], times))
        return
    got = layers[0].voxels.transpose(3, 2, 1, 0).reshape(-1, times)  # (t, z, y, x) -> (x, y, z) rows
    for k in range(times):
        a, b = got[:, k], expected[:, k]
        error = min(np.abs(a - b).max(), np.abs(a + b).max())
        if error > 1e-6:
            problems.append("%s: component %d differs from scikit-learn's by %g" % (reference, k + 1, error))


def read_landmarks(path):
    """The landmarks of a vector-ROI file in label order: voxel indices (box centres less half a
    voxel, as the program reads them)."""
    text = open(path, "rb").read().decode("utf-16-le")
    values = dict()
    marks = []
    for line in text.split("\n"):
        if "=" not in line:
            continue
        key, value = line.split("=", 1)
        if key == "Number of ROIs":
            continue
        if key == "Roi Label" and values:
            marks.append(values)
            values = dict()
        values[key] = value
    if values:
        marks.append(values)
    marks.sort(key=lambda m: m["Roi Label"])
    return np.array([[(float(m[a + "0"]) + float(m[a + "1"])) / 2 - 0.5 for a in "xyz"] for m in marks])


def monomials(points, degree):
    """The monomials of degree <= degree of the points (n x 3), one column each."""
    x, y, z = points.T
    return np.stack([x ** i * y ** j * z ** k for i in range(degree + 1) for j in range(degree + 1 - i)
                     for k in range(degree + 1 - i - j)], axis=1)


def rigid_fit(target, source, spacing_t, spacing_s):
    """The rigid motion in millimetres of the landmarks (Kabsch) as a map of target voxel indices
    to source voxel indices."""
    p, q = target * spacing_t, source * spacing_s
    pc, qc = p.mean(0), q.mean(0)
    u, _, vt = np.linalg.svd((p - pc).T @ (q - qc))
    d = np.sign(np.linalg.det(vt.T @ u.T))
    r = vt.T @ np.diag([1, 1, d]) @ u.T
    return lambda pts: ((pts * spacing_t - pc) @ r.T + qc) / spacing_s


def check_landmark_standard(problems, root, standard, target, source, fit, order):
    """A landmark-registration standard against the source image sampled (scipy, order 0 or 1) at
    the target voxels mapped by the transform that numpy fits to the landmark files: within the
    interpolation's error (a rounding step) on the voxels that map well inside the source."""
    from scipy import ndimage
    got = twkfile.read_im(os.path.join(root, standard))[0][0].transpose(2, 1, 0).astype(float)  # x, y, z
    image = np.asanyarray(nib.load(os.path.join(root, source)).dataobj).astype(float)
    shape = np.asanyarray(nib.load(os.path.join(root, target)).dataobj).shape
    if got.shape != tuple(shape):
        problems.append("%s: shape %s, the target's %s" % (standard, got.shape, shape))
        return
    grid = np.stack(np.meshgrid(*[np.arange(n, dtype=float) for n in shape], indexing="ij"), -1).reshape(-1, 3)
    mapped = fit(grid)
    expected = ndimage.map_coordinates(image, mapped.T, order=order, mode="nearest").reshape(shape)
    inside = np.all((mapped >= 1) & (mapped <= np.array(image.shape) - 2), axis=1).reshape(shape)
    error = np.abs(got - expected)[inside]
    span = image.max() - image.min()
    bad = np.mean(error > (1.0 if order else 0.02 * span))
    if inside.sum() < 0.3 * inside.size or bad > 0.01:
        problems.append("%s: %.1f%% of %d voxels inside the source differ from scipy's (largest %g)"
                        % (standard, 100 * bad, inside.sum(), error.max() if error.size else 0))


def landmark_checks(root, problems):
    folder = "QM24_RegistrationManual/"
    checks = []
    target_lm = read_landmarks_safe(os.path.join(root, folder, "Prostate_MRI_LM.vroi"))
    source_lm = read_landmarks_safe(os.path.join(root, folder, "Prostate_US_LM.vroi"))
    interpolation = ["Nearest Neighbor", "Tri linear"]
    for order, name in enumerate(interpolation):
        for transform, degrees in (("Rigid", [0]), ("Affine", [0]), ("Polynomial", [1, 2, 3])):
            for degree in degrees:
                standard = folder + "Prostate_UStoMRI_%s_%s%s_build115.im" % (
                    transform, name, "_polydeg%d" % degree if degree else "")
                def fit(pts, d=max(degree, 1)):
                    coefficients = np.linalg.lstsq(monomials(target_lm, d), source_lm, rcond=None)[0]
                    return monomials(pts, d) @ coefficients
                checks.append((standard, lambda s=standard, f=fit, o=order: check_landmark_standard(
                    problems, root, s, folder + "prost_MRI.img", folder + "prost_US.img", f, o)))
    for standard, target, source in (("Monkey3LM_Rigid_Tri linear.im", "MonkeyTarget", "MonkeySource"),
                                     ("pet_Affine_Tri linear.im", "mprage", "pet")):
        t = read_landmarks_safe(os.path.join(root, folder, target + "_list.vroi"))
        q = read_landmarks_safe(os.path.join(root, folder, source + "_list.vroi"))
        st = nib.load(os.path.join(root, folder, target + ".nii")).header.get_zooms()[:3]
        sq = nib.load(os.path.join(root, folder, source + ".nii")).header.get_zooms()[:3]
        fit = rigid_fit(t, q, np.array(st), np.array(sq))
        checks.append((folder + standard, lambda s=folder + standard, f=fit, a=target, b=source: check_landmark_standard(
            problems, root, s, folder + a + ".nii", folder + b + ".nii", f, 1)))
    return checks


def read_landmarks_safe(path):
    return read_landmarks(path) if os.path.exists(path) else np.zeros((0, 3))


def check_holder(problems, root, reference, centre):
    """An animal's document of the holder segmentation is a block of the scan read by nibabel, voxel
    for voxel, holding the animal of the generator's chamber centre (x, y) and all of its voxels above
    the threshold, and no voxel above it of another animal."""
    from scipy import ndimage
    scan = np.asanyarray(nib.load(os.path.join(root, "MouseHolder/MouseHolder_Coronal.nii")).dataobj)  # x, y, z
    layers = twkfile.read_layers(os.path.join(root, reference))
    if len(layers) != 1:
        problems.append("%s: %d layers, 1 expected" % (reference, len(layers)))
        return
    crop = layers[0].xyz().astype(scan.dtype)
    animals, _ = ndimage.label(scan > 3000)
    mine = animals[int(centre[0]), int(centre[1]), scan.shape[2] // 2]
    for x0 in range(scan.shape[0] - crop.shape[0] + 1):
        for y0 in range(scan.shape[1] - crop.shape[1] + 1):
            for z0 in range(scan.shape[2] - crop.shape[2] + 1):
                box = (slice(x0, x0 + crop.shape[0]), slice(y0, y0 + crop.shape[1]), slice(z0, z0 + crop.shape[2]))
                if not np.array_equal(scan[box], crop):
                    continue
                inside = animals[box]
                if mine and (inside == mine).sum() == (animals == mine).sum() and set(np.unique(inside)) <= {0, mine}:
                    return
                problems.append("%s: the block at %s does not hold exactly the animal at %s" % (reference, (x0, y0, z0), centre))
                return
    problems.append("%s: no block of the scan equals it" % reference)


def not_available(root):
    names = set()
    listing = os.path.join(root, "not_available.txt")
    if os.path.exists(listing):
        for line in open(listing, encoding="utf-8"):
            if ":" in line and not line.startswith("#"):
                names.add(line.split(":", 1)[1].strip())
    return names


def main_check(root):
    skipped = not_available(root)
    problems = []
    checks = []
    if "ABT_MGH_Load" not in skipped:
        for stem in ("T1", "aparc.a2009s+aseg", "aparc.DKTatlas+aseg", "aparc+aseg"):
            checks.append(("MGH/%s.twk" % stem, lambda s=stem: check_image_reference(problems, root, "MGH/%s.mgz" % s, "MGH/%s.twk" % s)))
    if "ABT_NIFTI_load" not in skipped:
        checks.append(("NIFTI/NiftiVol4D.twk", lambda: check_image_reference(
            problems, root, "NIFTI/filtered_func_data.nii", "NIFTI/NiftiVol4D.twk")))
        checks.append(("NIFTI/NiftiVol3D.twk", lambda: check_image_reference(
            problems, root, "NIFTI/MPRAGE_7mm.nii", "NIFTI/NiftiVol3D.twk")))
    if "ABT_TestN3" not in skipped:
        for scale in (2, 3):
            name = "EdgeWave/Sag_Mprage_N3_Scale%d_Build115.im" % scale
            checks.append((name, lambda n=name: check_n3(problems, root, n)))
    if "ABT_VolLinearConv" not in skipped:
        for kind, a, b, low, high in (("Int", 1.5, 20.0, 0.0, 10000.0), ("Real", 0.75, -3.5, -100.0, 1e6)):
            name = "VolLinearConversion/Cmp_LinConv_%s.twk" % kind
            checks.append((name, lambda n=name, k=kind, c=(a, b, low, high): check_linear(problems, root, n, k, c)))
    if "ABT_Radiomics2D" not in skipped:
        for base, document, low, high, width, clip in (
                ("Radiomics2D_srcINT_base.txt", "KidneyINT.twk", 12.0, 80.0, 1.5, 0),
                ("Radiomics2D_srcREAL_base.txt", "PetFDG4D_cropped.twk", 305.0, 118000.0, 1180.0, 1)):
            checks.append(("Radiomics2D/" + base, lambda b=base, d=document, r=(low, high, width, clip):
                           check_radiomics(problems, root, b, d, *r)))
    for axis in "XYZ":
        case = "Rchecker128_ExpLin%s.im" % axis
        if "ABT_Bical " + case not in skipped:
            checks.append(("Bical/" + case[:-3] + "_BiCal.im", lambda c=case: check_bical_checker(problems, root, c)))
    if "ABT_Registration3D_Landmarks" not in skipped:
        checks += landmark_checks(root, problems)
    if "ABT_MouseHolder" not in skipped:
        # Chambers left to right, then top to bottom within a column (the generator's centres).
        for k, centre in enumerate(((11.5, 11.5), (11.5, 34.5), (31.5, 12.5), (32.5, 35.5))):
            name = "MouseHolder/Animal_%d_Cmp.twk" % (k + 1)
            checks.append((name, lambda n=name, c=centre: check_holder(problems, root, n, c)))
    if "ABT_Vol4D_PCA" not in skipped:
        checks.append(("Vol4D_PCA/V4D_PCA.twk", lambda: check_pca(problems, root, "Vol4D_PCA/V4D_PCA.twk")))
    checks += core_feature_checks(root, problems, skipped)
    try:
        import dicom_references
        checks += dicom_references.checks(root, problems, skipped)
    except ImportError:
        pass
    import dynamic_references
    checks += dynamic_references.checks(root, problems, skipped)
    # The kinetic-model cases with input functions, PET and bi-exponential T1rho, the batch
    # features, the liver vessels and the segmentation workflows.
    import kinetic_references
    import dynamic_feature_references
    checks += kinetic_references.checks(root, problems, skipped)
    checks += dynamic_feature_references.checks(root, problems, skipped)
    import segmentation_references
    checks += segmentation_references.checks(root, problems, skipped)
    import registration_references
    checks += registration_references.checks(root, problems, skipped)
    for reference, check in checks:
        if not os.path.exists(os.path.join(root, reference)):
            problems.append("%s: missing" % reference)
            continue
        check()
    if problems:
        sys.exit("\n".join(problems))
    print("%d references agree with the independent readings" % len(checks))


def main_difference(old, new):
    """Prints how a re-baselined reference differs from the old one; exit code 3 when the voxels and
    the geometry are the same (a document written again holds other bytes, not other data)."""
    if not old.endswith((".twk", ".im")):  # a stored result text
        if open(old, "rb").read() == open(new, "rb").read():
            return 3
        print("changed  %s : other text" % old)
        return 0
    read = twkfile.read_layers if old.endswith(".twk") else (lambda p: [twkfile.Layer(0, twkfile.read_im(p)[0],
                                                                                     twkfile.read_im(p)[1], 0, ())])
    a, b = read(old), read(new)
    if len(a) != len(b) or any(x.voxels.shape != y.voxels.shape for x, y in zip(a, b)):
        print("changed  %s : other layers or sizes" % old)
        return 0
    diffs = [np.abs(x.voxels.astype(float) - y.voxels.astype(float)).mean() for x, y in zip(a, b)]
    same_geometry = all(np.allclose(x.spacing, y.spacing) and np.allclose(x.orientation, y.orientation)
                        and x.modality == y.modality for x, y in zip(a, b))
    if not any(diffs) and same_geometry:
        return 3
    print("changed  %s : mean absolute difference %s" % (old, ", ".join("%.6g" % d for d in diffs)))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--difference":
        sys.exit(main_difference(sys.argv[2], sys.argv[3]))
    else:
        main_check(sys.argv[1] if len(sys.argv) > 1 else HERE)
