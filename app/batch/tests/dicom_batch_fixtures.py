#!/usr/bin/python3
"""DICOM trees of the DICOM folder batch tests, written by pydicom, and the references they are
compared with (dcm2niix, nibabel, scipy.ndimage, pydicom).

    dicom_batch_fixtures.py convert <root>            root/lvl1/S (two series), root/lvl1/lvl2/T (one series)
    dicom_batch_fixtures.py smooth <root>             root/a/b/c and root/d: one 12x10x6 series each, 1 mm voxels
    dicom_batch_fixtures.py real <root>               root/r: a series with rescale slope 0.37 (real values)
    dicom_batch_fixtures.py dwi <folder>              4 slices x b = 0, 500, 1000 (DiffusionBValue): dwi_001..012.dcm
    dicom_batch_fixtures.py pet <folder> <desc> <radio|-> <series time> <dose|-> <D> <duration ms>...
                                                      a dynamic PET series (real values), one file per image
    dicom_batch_fixtures.py niix <folder> <out> <ours.nii>
                                                      dcm2niix of the folder's one series against our NIfTI:
                                                      "<max voxel difference> <max affine difference>"
    dicom_batch_fixtures.py gauss <source folder> <our file>
                                                      our smoothed multi-frame file against scipy's Gaussian
                                                      (sigma 1, truncate 2, reflect): max difference
    dicom_batch_fixtures.py tags <file> <tag>...      the value of each element, "-" when absent
"""
import glob
import os
import subprocess
import sys

import numpy as np
import pydicom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "files", "tests"))
import dicom_fixtures as fx  # noqa: E402
from pydicom.dataset import Dataset  # noqa: E402
from pydicom.sequence import Sequence  # noqa: E402
from pydicom.uid import generate_uid  # noqa: E402

PATIENT = ("Batch^Case", "B001", "F")


def study():
    return (generate_uid(), "20240102", "Batch study", generate_uid())


def series(folder, number, description, slices=6, size=(10, 12), slope=None, seed=0):
    uid = generate_uid()
    st = study()
    rng = np.random.default_rng(seed + number)
    for k in range(slices):
        ds = fx.base(fx.MR, "MR", PATIENT, st, uid, number, description)
        ds.EchoTime = 12
        ds.RepetitionTime = 3000
        fx.place(ds, float(k), thickness=1.0, instance=k + 1)
        ds.PixelSpacing = [1.0, 1.0]
        data = rng.integers(100, 1000, size)
        if slope is not None:
            ds.RescaleSlope = slope
            ds.RescaleIntercept = 0
        fx.pixels(ds, data)
        fx.save(ds, os.path.join(folder, "%s_%03d.dcm" % (description, k + 1)))


def pet(folder, description, radio, series_time, dose, depth, durations):
    uid = generate_uid()
    st = study()
    instance = 1
    for t, duration in enumerate(durations):
        for k in range(depth):
            ds = fx.base(fx.PT, "PT", PATIENT, st, uid, 7, description, charset="ISO_IR 100")
            ds.SeriesTime = series_time
            fx.place(ds, 2.0 * k, thickness=2.0, instance=instance)
            ds.AcquisitionTime = series_time
            ds.RescaleIntercept = 0
            ds.RescaleSlope = 0.25
            ds.Units = "BQML"
            ds.FrameReferenceTime = 1000 * t
            if duration != "-":
                ds.ActualFrameDuration = int(duration)
            ds.ScatterFractionFactor = 0.3
            item = Dataset()
            if radio != "-":
                item.Radiopharmaceutical = radio
            if dose != "-":
                item.RadionuclideTotalDose = dose
            item.RadiopharmaceuticalStartTime = "095500.000000"
            ds.RadiopharmaceuticalInformationSequence = Sequence([item])
            fx.pixels(ds, fx.image(t * 50 + k, 8, 8))
            fx.save(ds, os.path.join(folder, "PT_%04d.dcm" % instance))
            instance += 1


def niix(folder, out, ours):
    import nibabel
    os.makedirs(out, exist_ok=True)
    subprocess.run(["dcm2niix", "-z", "n", "-b", "n", "-f", "ref", "-o", out, folder], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ref = nibabel.as_closest_canonical(nibabel.load(os.path.join(out, "ref.nii")))
    mine = nibabel.as_closest_canonical(nibabel.load(ours))
    a, b = np.asarray(ref.dataobj, dtype=float), np.asarray(mine.dataobj, dtype=float)
    if a.shape != b.shape:
        print("shape %s %s" % (a.shape, b.shape))
        return
    print("%.9g %.9g" % (np.abs(a - b).max(), np.abs(ref.affine - mine.affine).max()))


def gauss(source, ours):
    from scipy import ndimage
    files = sorted(glob.glob(os.path.join(source, "*.dcm")), key=lambda p: pydicom.dcmread(p).InstanceNumber)
    volume = np.stack([pydicom.dcmread(p).pixel_array.astype(float) for p in files])
    expected = ndimage.gaussian_filter(volume, sigma=1.0, truncate=2.0, mode="reflect")
    ds = pydicom.dcmread(ours)
    got = ds.pixel_array.astype(float)
    if got.ndim == 2:
        got = got[np.newaxis]
    slope = float(getattr(ds, "RescaleSlope", 1) or 1)
    intercept = float(getattr(ds, "RescaleIntercept", 0) or 0)
    got = got * slope + intercept
    if got.shape != expected.shape:
        print("shape %s %s" % (got.shape, expected.shape))
        return
    print("%.9g" % np.abs(got - np.rint(expected)).max())


def tags(path, names):
    ds = pydicom.dcmread(path)
    out = []
    for name in names:
        group, element = int(name[:4], 16), int(name[4:], 16)
        out.append(str(ds[group, element].value) if (group, element) in ds else "-")
    print("|".join(out))


def main():
    command = sys.argv[1]
    if command == "convert":
        root = sys.argv[2]
        series(os.path.join(root, "lvl1", "S"), 3, "first")
        series(os.path.join(root, "lvl1", "S"), 4, "second", slices=5)
        series(os.path.join(root, "lvl1", "lvl2", "T"), 5, "third")
    elif command == "smooth":
        root = sys.argv[2]
        series(os.path.join(root, "a", "b", "c"), 3, "deep")
        series(os.path.join(root, "d"), 4, "flat")
    elif command == "real":
        series(os.path.join(sys.argv[2], "r"), 3, "real", slope=0.37)
    elif command == "dwi":
        fx.mr_series(sys.argv[2], PATIENT, study(), 3, "dwi", 4, bvalues=[0, 500, 1000])
    elif command == "pet":
        pet(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], int(sys.argv[7]), sys.argv[8:])
    elif command == "niix":
        niix(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "gauss":
        gauss(sys.argv[2], sys.argv[3])
    elif command == "tags":
        tags(sys.argv[2], sys.argv[3:])


if __name__ == "__main__":
    main()
