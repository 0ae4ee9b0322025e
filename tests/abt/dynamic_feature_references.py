"""The independent checks of the dynamic group's feature tests (called by verify_references.py).

Parametric-map batch features: every row of "DIDU/BM3/checkBM3result.txt" (document x ROI x map)
holds the ROI's voxel count and the first-order and GLCM features that scipy and skimage compute
from the map and ROI images the document was made of, with the batch's discretisation: each map's
range over all three documents in 64 bins, clipped (verify_references.radiomics_features).
Liver vessels: the result document keeps the series and the liver, and its "Vessel" and "Liver"
layers match the phantom's vessels and the rest of its liver with a Dice of at least 0.9.
"""
import os

import numpy as np

import twkfile


def dice(a, b):
    a, b = a.astype(bool), b.astype(bool)
    total = a.sum() + b.sum()
    return 2.0 * (a & b).sum() / total if total else 1.0


def check_bm3(problems, root, reference):
    import verify_references
    folder = os.path.join(root, "DIDU", "BM3")
    lines = open(os.path.join(root, reference), encoding="utf-8").read().splitlines()
    columns = lines[0].split("\t") if lines else []
    if columns[:4] != ["File", "ROI", "Map", "Voxels"]:
        problems.append("%s: header %s" % (reference, columns[:4]))
        return
    rows = {}
    for line in lines[1:]:
        fields = line.split("\t")
        rows[tuple(fields[:3])] = {c: float(v) for c, v in zip(columns[3:], fields[3:])}
    images = {}
    for case in ("Case1", "Case2", "Case3"):
        sources = os.path.join(folder, "sources", case)
        images[case] = {name: twkfile.read_im(os.path.join(sources, name + ".im"))[0][0]
                        for name in ("Ktrans", "Ve", "tumour", "rim")}
    expected_rows = [(case + ".twk", roi, m) for case in images for roi in ("tumour", "rim") for m in ("Ktrans", "Ve")]
    if sorted(rows) != sorted(expected_rows):
        problems.append("%s: rows %s, expected %s" % (reference, sorted(rows), sorted(expected_rows)))
        return
    for m in ("Ktrans", "Ve"):
        low = min(images[c][m].min() for c in images)
        high = max(images[c][m].max() for c in images)
        bins, width = 64, (high - low) / 64
        for case in images:
            for roi in ("tumour", "rim"):
                mask = images[case][roi].astype(bool)
                row = rows[(case + ".twk", roi, m)]
                if row["Voxels"] != mask.sum():
                    problems.append("%s: %s %s %s holds %g voxels, the ROI %d" % (reference, case, roi, m,
                                                                                row["Voxels"], mask.sum()))
                expected = verify_references.radiomics_features(images[case][m].astype(np.float64), mask, low, high,
                                                                width, bins, 1)
                for key, value in expected.items():
                    got = row.get(key)
                    if got is None or not np.isclose(got, value, rtol=1e-7, atol=1e-9 * max(1.0, abs(value))):
                        problems.append("%s: %s %s %s: %s is %s, independently %.12g"
                                        % (reference, case, roi, m, key, got, value))


def check_liver(problems, root, reference):
    folder = os.path.join(root, "BloodVesselSegmentation")
    truth = np.load(os.path.join(folder, "Vbvs.truth.npz"))
    liver, vessels = truth["liver"].transpose(2, 1, 0), truth["vessels"].transpose(2, 1, 0)  # z, y, x
    series, _ = twkfile.read_im(os.path.join(folder, "Vbvs_data.im"))
    layers = twkfile.read_layers(os.path.join(root, reference))
    if len(layers) != 4:
        problems.append("%s: %d layers, 4 expected (series, liver, Vessel, Liver)" % (reference, len(layers)))
        return
    if not np.array_equal(layers[0].voxels, series):
        problems.append("%s: the series differs from Vbvs_data.im" % reference)
    if not np.array_equal(layers[1].voxels[0].astype(bool), liver):
        problems.append("%s: the liver differs from Vbvs_roi.im" % reference)
    for index, name, expected in ((2, "Vessel", vessels), (3, "Liver", liver & ~vessels)):
        score = dice(layers[index].voxels[0], expected)
        if layers[index].kind != twkfile.ROI or score < 0.9:
            problems.append("%s: layer %s has a Dice of %.3f with the phantom's (0.9 needed)" % (reference, name, score))


def checks(root, problems, skipped):
    out = []
    if "ABT_ParmMapBatchFeatureAnalysis" not in skipped:
        reference = "DIDU/BM3/checkBM3result.txt"
        out.append((reference, lambda r=reference: check_bm3(problems, root, r)))
    if "ABT_LiverBloodVesselSegmentation" not in skipped:
        reference = "BloodVesselSegmentation/Liver_withoutBloodVessels.twk"
        out.append((reference, lambda r=reference: check_liver(problems, root, r)))
    return out
