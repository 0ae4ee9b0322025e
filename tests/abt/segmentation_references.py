"""The independent checks of the segmentation group's workflow tests (called by
verify_references.py).

Kidney from the arterial phase: the result document keeps the arterial phase voxel for voxel, its
"whole kidney" layer matches the phantom's kidney (cortex, medulla and pelvis) with a Dice of at
least 0.9, and every further tissue layer lies within the whole kidney.
Whole breast by MapFit: the stored left and right breast masks match the phantom's breasts with a
Dice of at least 0.9.
Abdominal fat: the result document keeps the CT, and its subcutaneous fat, visceral fat, muscle and
muscle fat layers lie on the contour's slice only and match the phantom's tissues there with a Dice
of at least 0.9 (0.8 for the thin fat streaks in the muscle).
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


def check_breast(problems, root, reference, side):
    truth = np.load(os.path.join(root, "MapFit_WholeBreast", "BR001.truth.npz"))[side].transpose(2, 1, 0)
    mask, _ = twkfile.read_im(os.path.join(root, reference))
    if mask.shape[1:] != truth.shape:
        problems.append("%s: shape %s, the phantom's %s" % (reference, mask.shape[1:], truth.shape))
        return
    score = dice(mask[0], truth)
    if score < 0.9:
        problems.append("%s: a Dice of %.3f with the phantom's %s breast (0.9 needed)" % (reference, score, side))


def check_abdomen(problems, root, reference):
    import segmentation_inputs
    folder = os.path.join(root, "AbdominalFatSeg")
    truth = np.load(os.path.join(folder, "Abdomen.truth.npz"))
    image, _ = twkfile.read_im(os.path.join(folder, "Abdomen_data.im"))
    layers = twkfile.read_layers(os.path.join(root, reference))
    tissues = (("sat", 0.9), ("vat", 0.9), ("muscle", 0.9), ("imat", 0.8))
    if len(layers) != 1 + len(tissues) or any(l.kind != twkfile.ROI for l in layers[1:]):
        problems.append("%s: %d layers, the CT and four tissue ROIs expected" % (reference, len(layers)))
        return
    if not np.array_equal(layers[0].voxels, image):
        problems.append("%s: the CT differs from Abdomen_data.im" % reference)
    k = segmentation_inputs.ABDOMEN_SLICE
    for layer, (tissue, needed) in zip(layers[1:], tissues):
        mask = layer.voxels[0].astype(bool)
        elsewhere = mask.sum() - mask[k].sum()
        score = dice(mask[k], truth[tissue].T)
        if elsewhere or score < needed:
            problems.append("%s: %s has %d voxels off slice %d and a Dice of %.3f with the phantom's (%.1f needed)"
                            % (reference, tissue, elsewhere, k, score, needed))


def checks(root, problems, skipped):
    out = []
    if "ABT_KidneySegFAP" not in skipped:
        reference = "KidneySegFAP/KidneyAP_Result.twk"
        out.append((reference, lambda r=reference: check_kidney(problems, root, r)))
    if "ABT_MapFit_WholeBreast" not in skipped:
        for mask, side in (("LB", "left"), ("RB", "right")):
            reference = "MapFit_WholeBreast/BR001_%smask.im" % mask
            out.append((reference, lambda r=reference, s=side: check_breast(problems, root, r, s)))
    if "ABT_AbdominalFatSeg" not in skipped:
        reference = "AbdominalFatSeg/Abdomen_Result.twk"
        out.append((reference, lambda r=reference: check_abdomen(problems, root, r)))
    return out
