#!/usr/bin/python3
"""Brain study phantoms of the batch tests, written by pydicom, with their truth in
<folder>/reference.json.

    brain_study_phantoms.py lesions <folder>
        FLAIR case folders of a brain-like head (1.5 mm voxels, 64 x 72 x 56, axial): white matter
        600, a gray rim 480, two joined lateral-ventricle lobes 120, two spherical lesions 900
        (radius 3 voxels), air 0, noise SD 6; the MPRAGE is the same head rotated 4 degrees about
        the head's long axis with T1 contrast (white matter 700, gray 450, ventricles 150,
        lesions 450).
          caseA/FLAIR_ax + caseA/T1_MPRAGE   FLAIR and MPRAGE
          caseB_flair                        FLAIR images directly in the case folder
          caseC/FLAIR_1, FLAIR_2, MPRAGE_3   three subfolders (refused)
        reference.json: {"lesion_cm3": ...}

    brain_study_phantoms.py ct <folder>
        Head CT series (stored = HU + 1024, RescaleIntercept -1024, 1 x 1 mm pixels, 3 mm slices):
        skull 1000 HU (5 mm shell), brain 40 HU, CSF 8 HU (two ventricle lobes and a rim of 3 mm under
        the skull), air -1000 HU, noise SD 2 HU, one folder per series under <folder>/dicom:
          P1: studies 2023-01-10 and 2024-03-12 (14 months apart), 40 slices each
          P2: studies 2022-05-02 and 2023-07-04, 40 slices each, and one of 12 slices (2023-07-05)
          P3: one study (2024-02-01), 40 slices
        and <folder>/aniso: one study of 1.0 x 0.9 mm pixels (P9).
        reference.json: per series (by "<patient>_<date>") the voxel counts' volumes icc_ml, csf_ml,
        the slices, birth date, sex and series number.
"""
import json
import os
import sys

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

MR = "1.2.840.10008.5.1.4.1.1.4"
CT = "1.2.840.10008.5.1.4.1.1.2"
W, H, D = 64, 72, 56
VOXEL = 1.5
CX, CY, CZ = 31.5, 35.5, 27.5


def ellipsoid(x, y, z, cx, cy, cz, rx, ry, rz):
    return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 + ((z - cz) / rz) ** 2 <= 1.0


def labels(angle_deg=0.0):
    """(z, y, x) tissue labels: 0 air, 1 gray, 2 white, 3 ventricle, 4 lesion; the head rotated by
    angle_deg about the z axis through the centre."""
    z, y, x = np.mgrid[0:D, 0:H, 0:W].astype(float)
    a = np.deg2rad(angle_deg)
    xr = CX + (x - CX) * np.cos(a) + (y - CY) * np.sin(a)
    yr = CY - (x - CX) * np.sin(a) + (y - CY) * np.cos(a)
    lab = np.zeros((D, H, W), np.uint8)
    lab[ellipsoid(xr, yr, z, CX, CY, CZ, 26, 30, 22)] = 1
    lab[ellipsoid(xr, yr, z, CX, CY, CZ, 23, 27, 19)] = 2
    vent = ellipsoid(xr, yr, z, CX - 4, CY, CZ + 2, 6, 11, 5) | ellipsoid(xr, yr, z, CX + 4, CY, CZ + 2, 6, 11, 5)
    lab[vent] = 3
    les = ellipsoid(xr, yr, z, CX - 13, CY + 12, CZ - 4, 3, 3, 3) | ellipsoid(xr, yr, z, CX + 13, CY - 14, CZ + 6, 3, 3, 3)
    lab[les] = 4
    return lab


def write_slice(folder, image, k, uids, series_number, description, patient, modality="MR", date="20240105",
                spacing=(VOXEL, VOXEL, VOXEL), birth="19500101", sex="F", intercept=None, origin=(-48.0, -54.0)):
    """Writes slice k of a series (uids: study, series, frame of reference) as <folder>/MR_<k+1>.dcm,
    its values rounded and clipped to 0..4095."""
    ds = Dataset()
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = CT if modality == "CT" else MR
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    meta.ImplementationClassUID = "1.2.826.0.1.3680043.8.498.1"
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SpecificCharacterSet = "ISO_IR 100"
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = modality
    ds.PatientName = "Phantom^Brain"
    ds.PatientID = patient
    ds.PatientBirthDate = birth
    ds.PatientSex = sex
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = uids
    ds.StudyDate = date
    ds.SeriesDate = date
    ds.StudyTime = "101500"
    ds.SeriesNumber = series_number
    ds.SeriesDescription = description
    ds.InstanceNumber = k + 1
    ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
    ds.ImagePositionPatient = [origin[0], origin[1], spacing[2] * k]
    ds.SliceLocation = spacing[2] * k
    ds.SliceThickness = spacing[2]
    ds.PixelSpacing = [spacing[1], spacing[0]]
    if intercept is not None:
        ds.RescaleIntercept = intercept
        ds.RescaleSlope = 1
        ds.RescaleType = "HU"
        ds.KVP = 120
    ds.Rows, ds.Columns = image.shape
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = 16
    ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 0
    ds.PixelData = np.clip(np.rint(image), 0, 4095).astype(np.uint16).tobytes()
    ds.save_as(os.path.join(folder, "MR_%03d.dcm" % (k + 1)), write_like_original=False)


def write_series(folder, values, description, series_number, patient="TW49", modality="MR", date="20240105",
                 spacing=(VOXEL, VOXEL, VOXEL), birth="19500101", sex="F", intercept=None):
    os.makedirs(folder, exist_ok=True)
    uids = (generate_uid(), generate_uid(), generate_uid())
    for k in range(values.shape[0]):
        write_slice(folder, values[k], k, uids, series_number, description, patient, modality, date, spacing, birth,
                    sex, intercept)


def contrast(lab, table, rng, sd):
    out = np.zeros(lab.shape)
    for label, value in table.items():
        out[lab == label] = value
    return out + np.where(lab > 0, rng.normal(0.0, sd, lab.shape), 0.0)


def lesions(root):
    rng = np.random.default_rng(49)
    flair_lab = labels(0.0)
    flair = contrast(flair_lab, {1: 480, 2: 600, 3: 120, 4: 900}, rng, 6.0)
    mprage = contrast(labels(4.0), {1: 450, 2: 700, 3: 150, 4: 450}, rng, 6.0)
    write_series(os.path.join(root, "caseA", "FLAIR_ax"), flair, "FLAIR ax", 3)
    write_series(os.path.join(root, "caseA", "T1_MPRAGE"), mprage, "T1 MPRAGE", 4)
    write_series(os.path.join(root, "caseB_flair"), flair, "FLAIR ax", 3, "TW49B")
    for name, values in (("FLAIR_1", flair), ("FLAIR_2", flair), ("MPRAGE_3", mprage)):
        write_series(os.path.join(root, "caseC", name), values, name, 5, "TW49C")
    ref = {"lesion_cm3": float((flair_lab == 4).sum()) * VOXEL ** 3 / 1000.0}
    with open(os.path.join(root, "reference.json"), "w") as f:
        json.dump(ref, f)


def head_ct(shape, spacing, rng):
    """(z, y, x) HU of a head and its labels: 1 brain, 2 CSF, 3 skull."""
    d, h, w = shape
    z, y, x = np.mgrid[0:d, 0:h, 0:w].astype(float)
    X = (x - (w - 1) / 2) * spacing[0]
    Y = (y - (h - 1) / 2) * spacing[1]
    Z = (z - (d - 1) / 2) * spacing[2]
    def ell(a, b, c, dx=0.0, dy=0.0, dz=0.0):
        return ((X - dx) / a) ** 2 + ((Y - dy) / b) ** 2 + ((Z - dz) / c) ** 2 <= 1.0
    lab = np.zeros(shape, np.uint8)
    lab[ell(65, 75, 70)] = 3
    lab[ell(60, 70, 65)] = 2
    lab[ell(57, 67, 62)] = 1
    lab[ell(8, 20, 10, -10, 0, 5) | ell(8, 20, 10, 10, 0, 5)] = 2
    hu = np.full(shape, -1000.0)
    hu[lab == 1] = 40.0
    hu[lab == 2] = 8.0
    hu[lab == 3] = 1000.0
    hu += np.where(lab > 0, rng.normal(0.0, 2.0, shape), 0.0)
    return hu, lab


def ct(root):
    rng = np.random.default_rng(120)
    ref = {}
    studies = [("P1", "20230110", 40, 2, "19480304", "M"), ("P1", "20240312", 40, 3, "19480304", "M"),
               ("P2", "20220502", 40, 4, "19551120", "F"), ("P2", "20230704", 40, 5, "19551120", "F"),
               ("P2", "20230705", 12, 6, "19551120", "F"), ("P3", "20240201", 40, 7, "19600101", "F")]
    for patient, date, slices, series, birth, sex in studies:
        spacing = (1.0, 1.0, 3.0)
        hu, lab = head_ct((slices, 150, 150), spacing, rng)
        write_series(os.path.join(root, "dicom", patient + "_" + date), hu + 1024, "Head 3mm", series, patient, "CT",
                     date, spacing, birth, sex, -1024)
        voxel_ml = spacing[0] * spacing[1] * spacing[2] / 1000.0
        ref[patient + "_" + date] = {"icc_ml": float(((lab == 1) | (lab == 2)).sum()) * voxel_ml,
                                     "csf_ml": float((lab == 2).sum()) * voxel_ml, "slices": slices,
                                     "birth": birth, "sex": sex, "series": series}
    hu, lab = head_ct((30, 150, 160), (0.9, 1.0, 3.0), rng)
    write_series(os.path.join(root, "aniso", "P9"), hu + 1024, "Head", 8, "P9", "CT", "20240101", (0.9, 1.0, 3.0),
                 intercept=-1024)
    with open(os.path.join(root, "reference.json"), "w") as f:
        json.dump(ref, f, indent=1)


if __name__ == "__main__":
    if sys.argv[1] == "lesions":
        lesions(sys.argv[2])
    elif sys.argv[1] == "ct":
        ct(sys.argv[2])
    else:
        sys.exit("unknown phantom " + sys.argv[1])
