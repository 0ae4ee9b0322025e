#!/usr/bin/python3
"""Studies of the brain batch benchmarks, written slice by slice with pydicom (and nibabel):

    brain_batch_bench_data.py ct <folder> <n>
        n head CT studies of 512 x 512 x 300 (0.45 x 0.45 mm pixels, 0.6 mm slices; stored =
        HU + 1024, RescaleIntercept -1024): skull 1000 HU, brain 40 HU, CSF 8 HU (ventricles and a
        rim under the skull), air -1000 HU, noise SD 2 HU; one patient per study under
        <folder>/dicom/S<i>.
    brain_batch_bench_data.py flair <folder>
        a FLAIR head of 256 x 256 x 48 (0.9 x 0.9 x 3 mm; white matter 600, gray rim 480, ventricles
        120, two lesions 900, noise SD 6) as the DICOM case folder <folder>/case/FLAIR_ax and the
        same voxels as <folder>/nifti/flair.nii.
"""
import os
import sys

import numpy as np
from pydicom.uid import generate_uid

# The slice writer of the batch tests' phantoms.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "batch", "tests"))
from brain_study_phantoms import write_slice  # noqa: E402

ORIGIN = (-115.0, -115.0)


def ct(root, n):
    rng = np.random.default_rng(52)
    w = h = 512
    d = 300
    spacing = (0.45, 0.45, 0.6)
    y, x = np.mgrid[0:h, 0:w].astype(float)
    X = (x - (w - 1) / 2) * spacing[0]
    Y = (y - (h - 1) / 2) * spacing[1]
    for s in range(n):
        folder = os.path.join(root, "dicom", "S%d" % s)
        os.makedirs(folder, exist_ok=True)
        uids = (generate_uid(), generate_uid(), generate_uid())
        for k in range(d):
            Z = (k - (d - 1) / 2) * spacing[2]
            def ell(a, b, c, dx=0.0, dz=0.0):
                return ((X - dx) / a) ** 2 + (Y / b) ** 2 + ((Z - dz) / c) ** 2 <= 1.0
            lab = np.zeros((h, w), np.uint8)
            lab[ell(70, 85, 80)] = 3
            lab[ell(65, 80, 75)] = 2
            lab[ell(62, 77, 72)] = 1
            lab[ell(9, 22, 12, -11, 6) | ell(9, 22, 12, 11, 6)] = 2
            hu = np.choose(lab, [-1000.0, 40.0, 8.0, 1000.0]) + np.where(lab > 0, rng.normal(0.0, 2.0, lab.shape), 0.0)
            write_slice(folder, hu + 1024, k, uids, s + 2, "Head", "B%d" % s, "CT", "2024%02d10" % (s + 1), spacing,
                        intercept=-1024, origin=ORIGIN)


def flair(root):
    import nibabel as nib
    rng = np.random.default_rng(49)
    w = h = 256
    d = 48
    spacing = (0.9, 0.9, 3.0)
    z, y, x = np.mgrid[0:d, 0:h, 0:w].astype(float)
    X = (x - (w - 1) / 2) * spacing[0]
    Y = (y - (h - 1) / 2) * spacing[1]
    Z = (z - (d - 1) / 2) * spacing[2]
    def ell(a, b, c, dx=0.0, dy=0.0, dz=0.0):
        return ((X - dx) / a) ** 2 + ((Y - dy) / b) ** 2 + ((Z - dz) / c) ** 2 <= 1.0
    lab = np.zeros((d, h, w), np.uint8)
    lab[ell(70, 85, 66)] = 1
    lab[ell(62, 77, 58)] = 2
    lab[ell(9, 22, 12, -11, 0, 6) | ell(9, 22, 12, 11, 0, 6)] = 3
    lab[ell(5, 5, 6, -35, 30, -10) | ell(5, 5, 6, 35, -30, 15)] = 4
    values = np.choose(lab, [0.0, 480.0, 600.0, 120.0, 900.0]) + np.where(lab > 0, rng.normal(0.0, 6.0, lab.shape), 0.0)
    folder = os.path.join(root, "case", "FLAIR_ax")
    os.makedirs(folder, exist_ok=True)
    uids = (generate_uid(), generate_uid(), generate_uid())
    for k in range(d):
        write_slice(folder, values[k], k, uids, 3, "FLAIR ax", "BF", spacing=spacing, origin=ORIGIN)
    os.makedirs(os.path.join(root, "nifti"), exist_ok=True)
    affine = np.diag([spacing[0], spacing[1], spacing[2], 1.0])
    stored = np.clip(np.rint(values), 0, 4095).astype(np.int16).transpose(2, 1, 0)
    nib.save(nib.Nifti1Image(stored, affine), os.path.join(root, "nifti", "flair.nii"))


if __name__ == "__main__":
    if sys.argv[1] == "ct":
        ct(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "flair":
        flair(sys.argv[2])
    else:
        sys.exit("unknown data " + sys.argv[1])
