"""The independent checks of the segmentation group's workflow tests (called by
verify_references.py).

Kidney from the arterial phase: the result document keeps the arterial phase voxel for voxel, its
"whole kidney" layer matches the phantom's kidney (cortex, medulla and pelvis) with a Dice of at
least 0.9, and every further tissue layer lies within the whole kidney.
"""
import os

import numpy as np

import twkfile


def dice(a, b):
    a, b = a.astype(bool), b.astype(bool)
    total = a.sum() + b.sum()
    return 2.0 * (a & b).sum() / total if total else 1.0


def check_kidney(problems, root, reference):
    folder = os.path.join(root, "KidneySegFAP")
    labels = np.load(os.path.join(folder, "KidneyAP.truth.npz"))["labels"].transpose(2, 1, 0)  # z, y, x
    image, _ = twkfile.read_im(os.path.join(folder, "KidneyAP_data.im"))
    layers = twkfile.read_layers(os.path.join(root, reference))
    if len(layers) < 3 or layers[0].kind == twkfile.ROI or any(l.kind != twkfile.ROI for l in layers[1:]):
        problems.append("%s: %d layers, the image and at least the whole kidney and the cortex expected"
                        % (reference, len(layers)))
        return
    if not np.array_equal(layers[0].voxels, image):
        problems.append("%s: the image differs from KidneyAP_data.im" % reference)
    whole = layers[1].voxels[0].astype(bool)
    score = dice(whole, labels > 0)
    if score < 0.9:
        problems.append("%s: the whole kidney has a Dice of %.3f with the phantom's (0.9 needed)" % (reference, score))
    for index, layer in enumerate(layers[2:], 2):
        outside = (layer.voxels[0].astype(bool) & ~whole).sum()
        if outside:
            problems.append("%s: layer %d holds %d voxels outside the whole kidney" % (reference, index, outside))


def checks(root, problems, skipped):
    out = []
    if "ABT_KidneySegFAP" not in skipped:
        reference = "KidneySegFAP/KidneyAP_Result.twk"
        out.append((reference, lambda r=reference: check_kidney(problems, root, r)))
    return out
