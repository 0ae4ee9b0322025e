#!/usr/bin/python3
"""DICOM trees of the DICOM folder batch tests, written by pydicom, and the references they are
compared with (dcm2niix, nibabel, scipy.ndimage, pydicom).

    dicom_batch_fixtures.py convert <root>            root/lvl1/S (two series), root/lvl1/lvl2/T (one series)
    dicom_batch_fixtures.py smooth <root>             root/a/b/c and root/d: one 12x10x6 series each, 1 mm voxels
    dicom_batch_fixtures.py real <root>               root/r: a series with rescale slope 0.37 (real values)
    dicom_batch_fixtures.py dwi <folder>              4 slices x b = 0, 500, 1000 (DiffusionBValue): dwi_001..012.dcm
    dicom_batch_fixtures.py bm1 <images> <rois>       NIfTI IVIM maps of Case1, Case2 and ROI folders case1, Other;
                                                      <rois>/../bm1_expected.nii: the case1 ROI on the image grid
    dicom_batch_fixtures.py pet <folder> <desc> <radio|-> <series time> <dose|-> <D> <duration ms>...
                                                      a dynamic PET series (real values), one file per image
    dicom_batch_fixtures.py pet128 ...                the same with 128 x 128 images (the benchmark's series)
    dicom_batch_fixtures.py tagfix <source> <target>  the tag table applied by pydicom, every file written to target
    dicom_batch_fixtures.py niix <folder> <out> <ours.nii>
                                                      dcm2niix of the folder's one series against our NIfTI:
                                                      "<max voxel difference> <max affine difference>"
    dicom_batch_fixtures.py gauss <source folder> <our file>
                                                      our smoothed multi-frame file against scipy's correlation
                                                      with the Gaussian ball kernel (r 2, sigma 1): max difference
    dicom_batch_fixtures.py tags <file> <tag>...      the value of each element, "-" when absent
    dicom_batch_fixtures.py tagsdir <folder> <tag>... the same for every file below the folder, one a line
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


def pet(folder, description, radio, series_time, dose, depth, durations, size=8):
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
            fx.pixels(ds, fx.image(t * 50 + k, size, size))
            fx.save(ds, os.path.join(folder, "PT_%04d.dcm" % instance))
            instance += 1


def bm1(images, rois):
    """NIfTI IVIM maps per case and ROI folders; prints the sums of the maps times their scales."""
    import nibabel
    from scipy import ndimage
    shape = (8, 6, 4)
    x, y, z = np.meshgrid(*[np.arange(n) for n in shape], indexing="ij")
    raw = ((x + 1) * 100 + y * 10 + z).astype(np.int16)
    image_affine = np.array([[2.0, 0, 0, -8], [0, 2.0, 0, -6], [0, 0, 3.0, -6], [0, 0, 0, 1]])
    for case in ("Case1", "Case2"):
        os.makedirs(os.path.join(images, case), exist_ok=True)
        nibabel.save(nibabel.Nifti1Image(raw, image_affine), os.path.join(images, case, "IVIM_DSTAR.nii"))
        nibabel.save(nibabel.Nifti1Image(raw * 2, image_affine), os.path.join(images, case, "map_ivim_d.nii"))
    roi = np.zeros(shape, dtype=np.uint8)
    roi[2:6, 1:4, 1:3] = 1
    roi_affine = image_affine.copy()
    roi_affine[0, 3] += 2.0
    roi_affine[2, 3] += 3.0
    for case in ("case1", "Other"):
        os.makedirs(os.path.join(rois, case), exist_ok=True)
        nibabel.save(nibabel.Nifti1Image(roi, roi_affine), os.path.join(rois, case, "lesion.nii"))
    matrix = np.linalg.inv(roi_affine) @ image_affine
    expected = ndimage.affine_transform(roi, matrix, order=0, cval=0).astype(np.uint8)
    nibabel.save(nibabel.Nifti1Image(expected, image_affine), os.path.join(rois, "..", "bm1_expected.nii"))
    print("%.9g %.9g %d" % (raw.astype(float).sum() * 0.0001, (raw * 2).astype(float).sum() * 0.000001, int(expected.sum())))


def tagfix(source, target):
    """The table of the PET tag correction applied by pydicom to every file, written to target."""
    os.makedirs(target, exist_ok=True)
    datasets = [pydicom.dcmread(os.path.join(source, name)) for name in sorted(os.listdir(source))]
    datasets.sort(key=lambda ds: int(ds.InstanceNumber))
    ref = datasets[0]
    category = "Amyloid_PIB" if "PIB" in str(ref.RadiopharmaceuticalInformationSequence[0].Radiopharmaceutical) else "Unknown"
    description = "%s %s" % (ref.SeriesDescription, category)
    frames = {}
    for ds in datasets:
        frames.setdefault(float(ds.FrameReferenceTime), []).append(ds)
    times = sorted(frames)
    depth = len(frames[times[0]])
    h, m, sec = int(ref.SeriesTime[0:2]), int(ref.SeriesTime[2:4]), float(ref.SeriesTime[4:])
    start = h * 3600 + m * 60 + sec
    for t, key in enumerate(times):
        clock = start % 86400
        text = "%02d%02d%02d.000000" % (clock // 3600, clock // 60 % 60, clock % 60)
        for z, ds in enumerate(sorted(frames[key], key=lambda d: float(d.ImagePositionPatient[2]))):
            ds.InstanceNumber = t * depth + z + 1
            ds.StudyDescription = description
            ds.SeriesDescription = description
            ds.AcquisitionTime = text
            ds.ImageType = ["ORIGINAL", "PRIMARY", "DYNAMIC", "AC"]
            ds.ManufacturerModelName = "Biograph_mMR"
            ds.ImagesInAcquisition = depth
            ds.NumberOfTimeSlices = len(times)
            ds.SeriesType = ["DYNAMIC", "IMAGE"]
            ds.RandomsCorrectionMethod = "DLYD"
            ds.AttenuationCorrectionMethod = "measured"
            ds.ScatterCorrectionMethod = "Model-based"
            ds.SeriesInstanceUID = ref.SeriesInstanceUID
            for tag in ((0x0054, 0x1323), (0x0008, 0x0033)):
                if tag in ds:
                    del ds[tag]
            ds.save_as(os.path.join(target, "IM%06d.dcm" % int(ds.InstanceNumber)))
        start += float(frames[key][0].ActualFrameDuration) * 0.001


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
    # The smoothing kernel of the filters: Gaussian weights exp(-d^2 / (2 sigma^2)), sigma = r / 2, over
    # the ball |d| <= r (r = 2 voxels), normalised, borders mirrored ("reflect").
    zz, yy, xx = np.mgrid[-2:3, -2:3, -2:3]
    d2 = zz ** 2 + yy ** 2 + xx ** 2
    kernel = np.where(d2 <= 4 + 1e-9, np.exp(-d2 / 2.0), 0.0)
    expected = ndimage.correlate(volume, kernel / kernel.sum(), mode="reflect")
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
    print("%.9g" % np.abs(got - expected).max())


def tagsdir(folder, names):
    for root, _, files in os.walk(folder):
        for name in files:
            tags(os.path.join(root, name), names)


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
    elif command == "bm1":
        bm1(sys.argv[2], sys.argv[3])
    elif command == "pet":
        pet(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], int(sys.argv[7]), sys.argv[8:])
    elif command == "pet128":
        pet(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], int(sys.argv[7]), sys.argv[8:], size=128)
    elif command == "tagfix":
        tagfix(sys.argv[2], sys.argv[3])
    elif command == "niix":
        niix(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "gauss":
        gauss(sys.argv[2], sys.argv[3])
    elif command == "tagsdir":
        tagsdir(sys.argv[2], sys.argv[3:])
    elif command == "tags":
        tags(sys.argv[2], sys.argv[3:])


if __name__ == "__main__":
    main()
