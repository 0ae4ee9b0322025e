"""The DICOM series of the build test's DICOM group, written by pydicom with fixed UIDs and seeds.

Each folder takes the loader paths of its load cases: a 3D CT with a rescale, an interleaved
b-value series loaded as 3D and as 4D volumes, a JPEG 2000 series, intermingled volumes, a
diffusion series, a dynamic series whose slices move over time beside a still one, a coronal liver
series of b-values, a 4D PET. SERIES below lists every series: folder, file names in slice order
per time point, and what the reference of each load case holds (verify_references.py reads it).
"""
import hashlib
import os
import subprocess
import tempfile

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, JPEG2000Lossless

MR = "1.2.840.10008.5.1.4.1.1.4"
CT = "1.2.840.10008.5.1.4.1.1.2"
PT = "1.2.840.10008.5.1.4.1.1.128"
AXIAL = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
CORONAL = [1.0, 0.0, 0.0, 0.0, 0.0, -1.0]


def uid(*parts):
    """A fixed UID from the parts (2.25 form), so that the files are the same on every run."""
    digest = hashlib.sha256("/".join(str(p) for p in parts).encode()).hexdigest()
    return "2.25.%d" % (int(digest[:30], 16))


def dataset(sop_class, modality, study, series, number, description, instance, key):
    ds = Dataset()
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = uid(key, "sop")
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    meta.ImplementationClassUID = "1.2.826.0.1.3680043.8.498.1"
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SpecificCharacterSet = "ISO_IR 100"
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = modality
    ds.PatientName = "ABT^Phantom"
    ds.PatientID = "ABT59"
    ds.PatientSex = "O"
    ds.StudyInstanceUID = uid(study, "study")
    ds.StudyDate = "20260101"
    ds.StudyTime = "101500"
    ds.StudyDescription = "Build test " + study
    ds.SeriesInstanceUID = uid(study, series, "series")
    ds.SeriesNumber = number
    ds.SeriesDescription = description
    ds.FrameOfReferenceUID = uid(study, "frame")
    ds.InstanceNumber = instance
    ds.Manufacturer = "Tarnwick test"
    return ds


def pixels(ds, array, signed=False):
    ds.Rows, ds.Columns = array.shape
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = 16
    ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 1 if signed else 0
    ds.PixelData = array.astype(np.int16 if signed else np.uint16).tobytes()


def place(ds, position, orientation=AXIAL, spacing=(0.9, 0.9), thickness=3.0):
    ds.ImageOrientationPatient = orientation
    ds.ImagePositionPatient = [float(v) for v in position]
    ds.PixelSpacing = list(spacing)
    ds.SliceThickness = thickness


def blob_image(rng, shape, t, k, base=200.0, amplitude=600.0):
    y, x = np.mgrid[0:shape[0], 0:shape[1]]
    cy, cx = shape[0] / 2 + 3 * np.sin(k), shape[1] / 2 + 2 * np.cos(t)
    body = np.exp(-(((x - cx) / (shape[1] / 3)) ** 2 + ((y - cy) / (shape[0] / 3.5)) ** 2))
    return np.round(base + amplitude * body + 15 * k + rng.normal(0, 4, shape)).clip(0, 4000).astype(np.int32)


def save(ds, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    ds.save_as(path, write_like_original=False)


def ct_mouse(root, rng):
    folder = os.path.join(root, "DICOM_Load", "CT_Mouse_Electrodes")
    names = ["1.2.826.0.1.3417726.3.28640.20170210144933716.dcm"] + [
        "1.2.826.0.1.3417726.3.28640.201702101449337%02d.dcm" % (20 + k) for k in range(9)]
    for k, name in enumerate(names):
        ds = dataset(CT, "CT", "ct", "mouse", 3, "Mouse CT", k + 1, ("ct", k))
        place(ds, [-21.6, -21.6, -12.0 + 0.5 * k], spacing=(0.45, 0.45), thickness=0.5)
        ds.RescaleIntercept = -1024
        ds.RescaleSlope = 1
        ds.KVP = 80
        data = blob_image(rng, (48, 48), 0, k, base=24, amplitude=1100)
        data[20:23, 30:33] = 3900  # an electrode
        pixels(ds, data)
        save(ds, os.path.join(folder, name))


def bvalue_series(root, rng, folder, study, names, bvalues, slices, shape, orientation=AXIAL, slice_major=True):
    """A diffusion series of the b-values; names[k] is the file of acquisition k (slice-major:
    every b-value of a slice before the next slice)."""
    k = 0
    order = [(s, b) for s in range(slices) for b in range(len(bvalues))] if slice_major else \
        [(s, b) for b in range(len(bvalues)) for s in range(slices)]
    normal = np.cross(orientation[:3], orientation[3:])
    for s, b in order:
        ds = dataset(MR, "MR", study, "dwi", 5, "DWI " + study, k + 1, (study, k))
        place(ds, np.array([-18.0, -18.0, -9.0]) + 4.0 * s * normal, orientation)
        ds.DiffusionBValue = bvalues[b]
        ds.RepetitionTime = 4000
        ds.EchoTime = 80
        ds.AcquisitionTime = "1020%02d.000000" % k
        signal = blob_image(rng, shape, b, s, base=50, amplitude=900) * np.exp(-bvalues[b] * 0.0012)
        pixels(ds, np.round(signal).astype(np.int32))
        save(ds, os.path.join(root, folder, names[k]))
        k += 1


def derived_images(root, rng, folder, study, kind, names, slices, shape):
    """Images the scanner derives from a diffusion series (ADC, trace): the same series, a sub-series
    of their own in the DICOM tree."""
    for s, name in enumerate(names):
        ds = dataset(MR, "MR", study, "dwi", 5, "DWI " + study, 100 + s, (study, kind, s))
        ds.ImageType = ["DERIVED", "PRIMARY", "DIFFUSION", kind]
        place(ds, [-18.0, -18.0, -9.0 + 4.0 * s])
        ds.AcquisitionTime = "1021%02d.000000" % s
        pixels(ds, blob_image(rng, shape, 3, s, base=20, amplitude=300))
        save(ds, os.path.join(root, folder, name))


def jp2k(root, rng):
    folder = os.path.join(root, "DICOM_Load", "JP2k_samples")
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for k in range(8):
            ds = dataset(MR, "MR", "jp2k", "brain", 7, "Brain JPEG 2000", k + 1, ("jp2k", k))
            place(ds, [-21.0, -21.0, -20.0 + 5.0 * k], spacing=(0.875, 0.875), thickness=5.0)
            data = blob_image(rng, (48, 48), 1, k, base=30, amplitude=1500).astype(np.uint16)
            raw = os.path.join(tmp, "slice.pgm")
            with open(raw, "wb") as f:
                f.write(b"P5\n48 48\n65535\n" + data.astype(">u2").tobytes())
            j2k = os.path.join(tmp, "slice.j2k")
            subprocess.run(["opj_compress", "-i", raw, "-o", j2k], check=True, stdout=subprocess.DEVNULL)
            pixels(ds, data)
            ds.file_meta.TransferSyntaxUID = JPEG2000Lossless
            ds.PixelData = pydicom.encaps.encapsulate([open(j2k, "rb").read()])
            ds["PixelData"].VR = "OB"
            ds["PixelData"].is_undefined_length = True
            save(ds, os.path.join(folder, "%d.dcm" % (870 + k)))


def moving_slices(root, rng):
    folder = os.path.join(root, "DICOM_Load", "MovingSliceDicom", "20c")
    # Series A: 5 time points x 6 slices, the table moving 1.5 mm a time point; series B still.
    for series, first, moving in (("A", 870, 1.5), ("B", 1040, 0.0)):
        k = 0
        for t in range(5):
            for s in range(6):
                ds = dataset(MR, "MR", "moving", series, 11 if series == "A" else 12, "Dynamic " + series, k + 1,
                             ("moving", series, k))
                place(ds, [-16.0, -16.0, -10.0 + 4.0 * s + moving * t])
                ds.AcquisitionTime = "10%02d%02d.000000" % (20 + t, s)
                ds.ContentTime = ds.AcquisitionTime
                ds.TemporalPositionIdentifier = t + 1
                ds.NumberOfTemporalPositions = 5
                ds.TriggerTime = 10000.0 * t
                pixels(ds, blob_image(rng, (32, 32), t, s, base=100, amplitude=300 + 60 * t))
                save(ds, os.path.join(folder, "%04d.IMA" % (first + k)))
                k += 1


def pet4d(root, rng):
    folder = os.path.join(root, "DicomLoad4D")
    k = 0
    for t in range(4):
        for s in range(6):
            ds = dataset(PT, "PT", "pet4d", "dyn", 2, "Dynamic PET", k + 1, ("pet4d", k))
            place(ds, [-48.0, -48.0, -15.0 + 3.0 * s], spacing=(3.0, 3.0), thickness=3.0)
            ds.RescaleIntercept = 0
            ds.RescaleSlope = 0.25
            ds.Units = "BQML"
            ds.FrameReferenceTime = 60000.0 * t + 30000.0
            ds.ActualFrameDuration = 60000
            ds.AcquisitionTime = "1030%02d.000000" % t
            ds.ImageIndex = k + 1
            pixels(ds, blob_image(rng, (32, 32), t, s, base=10, amplitude=400 * (t + 1)))
            save(ds, os.path.join(folder, "1_%04d.dcm" % (41 + k)))
            k += 1


def sagittal_mprage(root, rng):
    """A sagittal T1 series without rescale (an integer volume), for the save-and-reload tests."""
    folder = os.path.join(root, "DicomLoadModifySaveCompareA")
    for k in range(12):
        ds = dataset(MR, "MR", "mprage", "sag", 4, "MPRAGE sagittal", k + 1, ("mprage", k))
        place(ds, [-30.0 + 5.0 * k, -22.0, 24.0], orientation=[0.0, 1.0, 0.0, 0.0, 0.0, -1.0], spacing=(1.1, 1.0),
              thickness=5.0)
        ds.RepetitionTime = 2300
        ds.EchoTime = 3
        ds.InversionTime = 900
        pixels(ds, blob_image(rng, (44, 40), 0, k, base=60, amplitude=700))
        save(ds, os.path.join(folder, "MPRAGE_%04d.dcm" % (k + 1)))


def pet_dynamic(root, rng):
    """A dynamic PET of 5 frames x 6 slices with a rescale (a real volume), for the average test."""
    folder = os.path.join(root, "PetWorkflow", "DicomLoad")
    k = 0
    for t in range(5):
        for s in range(6):
            ds = dataset(PT, "PT", "petavg", "dyn", 6, "PET dynamic", k + 1, ("petavg", k))
            place(ds, [-40.0, -40.0, -10.0 + 4.0 * s], spacing=(2.5, 2.5), thickness=4.0)
            ds.RescaleIntercept = 0
            ds.RescaleSlope = 0.125
            ds.Units = "BQML"
            ds.FrameReferenceTime = 120000.0 * t + 60000.0
            ds.ActualFrameDuration = 120000
            ds.AcquisitionTime = "1100%02d.000000" % t
            ds.ImageIndex = k + 1
            pixels(ds, blob_image(rng, (32, 32), t, s, base=5, amplitude=300 + 120 * t))
            save(ds, os.path.join(folder, "PET_%04d.dcm" % (k + 1)))
            k += 1


def rotate_scale(root, rng):
    """A small axial MR series (12 x 12 x 6 voxels of 2 mm) for the rotate-and-scale test."""
    folder = os.path.join(root, "RotateScale")
    for k in range(6):
        ds = dataset(MR, "MR", "rotate", "ax", 8, "Rotate source", k + 1, ("rotate", k))
        ds.PatientName = "Anonymous"
        place(ds, [-11.0, -11.0, -5.0 + 2.0 * k], spacing=(2.0, 2.0), thickness=2.0)
        data = np.zeros((12, 12), np.int32) + 40
        data[3:9, 4:8] = 400 + 50 * k
        data[6, 6] = 1200
        pixels(ds, data + rng.integers(0, 5, data.shape))
        save(ds, os.path.join(folder, "IM_%04d.dcm" % (k + 1)))
    os.makedirs(os.path.join(root, "RotateScale_SaveDicom"), exist_ok=True)
    with open(os.path.join(root, "RotateScale_SaveDicom", "README.txt"), "w") as f:
        f.write("The rotate-and-scale test saves its results here as DICOM files.\n")


def brain_labels(shape):
    """Tissue labels of a sagittal head (slices, rows, columns): 1 CSF, 2 grey, 3 white matter."""
    k, r, c = np.meshgrid(*[np.arange(n, dtype=float) for n in shape], indexing="ij")
    centre = [(n - 1) / 2 for n in shape]
    def inside(scale):
        return (((k - centre[0]) / (shape[0] * scale[0])) ** 2 + ((r - centre[1]) / (shape[1] * scale[1])) ** 2
                + ((c - centre[2]) / (shape[2] * scale[2])) ** 2) <= 1
    labels = np.zeros(shape, np.uint8)
    labels[inside((0.48, 0.46, 0.46))] = 1
    labels[inside((0.42, 0.40, 0.40))] = 2
    labels[inside((0.30, 0.28, 0.28))] = 3
    return labels


def sagittal_brain_with_bias(root, rng):
    """A sagittal T1 brain under a smooth multiplicative bias field, for N3 (EdgeWave folder); the
    tissue labels of each file (by instance number) are kept in phantom_labels.npy."""
    folder = os.path.join(root, "EdgeWave")
    os.makedirs(folder, exist_ok=True)
    shape = (16, 40, 40)
    labels = brain_labels(shape)
    intensity = np.array([0.0, 150.0, 450.0, 700.0])[labels]
    k, r, c = np.meshgrid(*[np.arange(n, dtype=float) for n in shape], indexing="ij")
    bias = 0.75 + 0.5 * (c / (shape[2] - 1)) + 0.15 * ((r - 20) / 20) ** 2
    image = np.round(intensity * bias + rng.normal(0, 6, shape) * (labels > 0)).clip(0, 4000)
    for s in range(shape[0]):
        ds = dataset(MR, "MR", "n3", "sag", 9, "MPRAGE sagittal bias", s + 1, ("n3", s))
        place(ds, [-20.0 + 2.5 * s, -24.0, 24.0], orientation=[0.0, 1.0, 0.0, 0.0, 0.0, -1.0], spacing=(1.2, 1.2),
              thickness=2.5)
        ds.RepetitionTime = 2300
        ds.EchoTime = 3
        pixels(ds, image[s].astype(np.int32))
        save(ds, os.path.join(folder, "SAG_MPRAGE_%04d.dcm" % (s + 1)))
    np.save(os.path.join(folder, "phantom_labels.npy"), labels)


def write_all(root):
    rng = np.random.default_rng(59010)
    ct_mouse(root, rng)
    # The acquired b-value images (4D) and three derived kinds, each a 3D sub-series of the series.
    bvalue_series(root, rng, "DICOM_Load/IVIM_GE_BRAIN", "ivim", ["I%d" % n for n in range(200, 224)],
                  [0, 100, 400, 800], 6, (40, 40))
    for kind, first in (("ADC", 138), ("EXP", 171), ("TRACEW", 177)):
        derived_images(root, rng, "DICOM_Load/IVIM_GE_BRAIN", "ivim", kind, ["I%d" % (first + s) for s in range(6)], 6, (40, 40))
    jp2k(root, rng)
    bvalue_series(root, rng, "DICOM_Load/IntermingledVolumes", "mingled", ["IM%d" % (k + 1) for k in range(18)],
                  [0, 500, 1000], 6, (32, 32))
    bvalue_series(root, rng, "DICOM_Load/DWI_Example1", "dwi1", ["IM%d" % (k + 1) for k in range(24)],
                  [0, 600, 1200], 8, (32, 32), slice_major=False)
    moving_slices(root, rng)
    bvalue_series(root, rng, "DICOM_Load/IVIM_Example1", "liver", ["IM_%04d" % (k + 1) for k in range(20)],
                  [0, 50, 100, 200], 5, (36, 40), orientation=CORONAL)
    pet4d(root, rng)
    sagittal_mprage(root, rng)
    pet_dynamic(root, rng)
    rotate_scale(root, rng)
    sagittal_brain_with_bias(root, rng)
