#!/usr/bin/python3
"""CT phantoms of the body-composition and lung tests, written by pydicom as CT series (stored
value = HU + 1024, RescaleIntercept -1024, 0.8 x 0.8 mm pixels, 3 mm slices, axial, the slices'
positions growing towards the head), with their truth as .npy masks (z, y, x) and reference
numbers from numpy in <folder>/reference.json.

    tissue_phantoms.py abdomen <folder>   an abdomen: body ellipse, subcutaneous fat ring (-100 HU)
                                          of 15 mm, muscle ring (45 HU) of 12 mm with thin fat
                                          streaks, the cavity with organs (40 HU), visceral fat
                                          blobs and a vertebra (700 HU); lung bases (-850 HU) in the
                                          cavity from slice LUNG_BASE up
    tissue_phantoms.py chest <folder>     a chest: the same wall of fat and muscle, two lungs
                                          (-850 HU) with vessels (40 HU), the trachea (-1000 HU)
                                          from the top slice down to the lungs' middle
    tissue_phantoms.py counts <mm> <spacing_x,y,z> <a.npy> <b.npy> ...
                                          per slice the voxel count of each mask times the voxel
                                          volume / 1000 (cm3), one line per slice, masks as columns
"""
import json
import os
import sys

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

CT = "1.2.840.10008.5.1.4.1.1.2"
SPACING = (0.8, 0.8, 3.0)  # x, y, z in mm
LUNG_BASE = 12


def write_series(folder, hu, description):
    """hu: (z, y, x) Hounsfield units; one file per slice."""
    os.makedirs(folder, exist_ok=True)
    study, series, frame = generate_uid(), generate_uid(), generate_uid()
    stored = np.clip(np.rint(hu) + 1024, 0, 4095).astype(np.uint16)
    for k in range(stored.shape[0]):
        ds = Dataset()
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = CT
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        meta.ImplementationClassUID = "1.2.826.0.1.3680043.8.498.1"
        ds.file_meta = meta
        ds.is_little_endian = True
        ds.is_implicit_VR = False
        ds.SpecificCharacterSet = "ISO_IR 100"
        ds.SOPClassUID = CT
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.Modality = "CT"
        ds.PatientName = "Phantom^Tissue"
        ds.PatientID = "TW51"
        ds.StudyInstanceUID = study
        ds.StudyDate = "20240105"
        ds.StudyTime = "101500"
        ds.SeriesInstanceUID = series
        ds.SeriesNumber = 3
        ds.SeriesDescription = description
        ds.FrameOfReferenceUID = frame
        ds.InstanceNumber = k + 1
        ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
        ds.ImagePositionPatient = [-100.0, -100.0, SPACING[2] * k]
        ds.SliceLocation = SPACING[2] * k
        ds.SliceThickness = SPACING[2]
        ds.PixelSpacing = [SPACING[1], SPACING[0]]
        ds.RescaleIntercept = -1024
        ds.RescaleSlope = 1
        ds.RescaleType = "HU"
        ds.KVP = 120
        ds.Rows, ds.Columns = stored.shape[1], stored.shape[2]
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated = 16
        ds.BitsStored = 16
        ds.HighBit = 15
        ds.PixelRepresentation = 0
        ds.PixelData = stored[k].tobytes()
        ds.save_as(os.path.join(folder, "CT_%03d.dcm" % (k + 1)), write_like_original=False)


def ellipse(x, y, cx, cy, a, b):
    return ((x - cx) / a) ** 2 + ((y - cy) / b) ** 2 <= 1


def wall(shape):
    """The body's wall of a (z, y, x) grid: body, subcutaneous fat ring, muscle ring, fat streaks
    in the muscle, and the cavity inside."""
    d, h, w = shape
    z, y, x = np.mgrid[0:d, 0:h, 0:w].astype(float)
    cx, cy = (w - 1) / 2, (h - 1) / 2
    a, b = 115.0, 88.0                  # pixels: the body's half axes (92 x 70 mm)
    sat_px, muscle_px = 15.0 / SPACING[0], 12.0 / SPACING[0]
    body = ellipse(x, y, cx, cy, a, b)
    inner = ellipse(x, y, cx, cy, a - sat_px, b - sat_px)
    cavity = ellipse(x, y, cx, cy, a - sat_px - muscle_px, b - sat_px - muscle_px)
    sat = body & ~inner
    muscle_ring = inner & ~cavity
    # Fat streaks: short arcs of 4 pixels in the middle of the muscle ring, away from its faces.
    mid_a, mid_b = a - sat_px - muscle_px / 2, b - sat_px - muscle_px / 2
    radial = np.sqrt(((x - cx) / mid_a) ** 2 + ((y - cy) / mid_b) ** 2)
    angle = np.degrees(np.arctan2(y - cy, x - cx))
    band = np.abs(radial - 1) * min(mid_a, mid_b) <= 2.0
    arcs = np.zeros_like(band)
    for centre in (-150, -30, 20, 160):
        arcs |= np.abs(angle - centre) <= 8
    streak = muscle_ring & band & arcs
    return z, y, x, cx, cy, body, sat, muscle_ring, streak, cavity


def abdomen(folder):
    shape = (16, 256, 256)
    z, y, x, cx, cy, body, sat, muscle_ring, streak, cavity = wall(shape)
    blobs = (ellipse(x, y, cx - 35, cy - 10, 12, 10) | ellipse(x, y, cx + 30, cy + 5, 11, 13) |
             ellipse(x, y, cx, cy - 25, 10, 8)) & cavity
    vertebra = ellipse(x, y, cx, cy + 40, 14, 14) & cavity
    lung = (z >= LUNG_BASE) & (ellipse(x, y, cx - 40, cy - 5, 22, 26) | ellipse(x, y, cx + 40, cy - 5, 22, 26)) & cavity
    hu = np.full(shape, -1024.0)
    hu[body] = 40.0
    hu[sat] = -100.0
    hu[muscle_ring] = 45.0
    hu[streak] = -100.0
    hu[blobs] = -100.0
    hu[vertebra] = 700.0
    hu[lung] = -850.0
    rng = np.random.default_rng(51)
    hu = np.where(body, hu + rng.normal(0, 4, shape), hu)
    write_series(os.path.join(folder, "series"), hu, "Abdomen phantom")
    stored = np.clip(np.rint(hu) + 1024, 0, 4095)
    fat_window = body & (stored >= 874) & (stored <= 1014)
    muscle_window = (stored >= 1015) & (stored <= 1097)
    np.save(os.path.join(folder, "cavity.npy"), cavity.astype(np.uint8))
    pixel_cm2 = SPACING[0] * SPACING[1] * 0.01
    k = 6  # the slice of the single-slice references
    ref = {
        "lung_base": LUNG_BASE,
        "slice": k,
        "fat_below_lungs": int(fat_window[:LUNG_BASE].sum()),
        "fat_all": int(fat_window.sum()),
        "sat_cm2": float((sat[k] & fat_window[k]).sum() * pixel_cm2),
        "vat_cm2": float((blobs[k] & fat_window[k]).sum() * pixel_cm2),
        "muscle_cm2": float((muscle_ring[k] & ~streak[k] & muscle_window[k]).sum() * pixel_cm2),
        "imat_cm2": float((streak[k] & fat_window[k]).sum() * pixel_cm2),
        "cavity_a": float(115.0 - 27.0 / SPACING[0]),
        "cavity_b": float(88.0 - 27.0 / SPACING[0]),
        "centre": [float(cx), float(cy)],
    }
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump(ref, f)


def chest(folder):
    shape = (40, 256, 256)
    z, y, x, cx, cy, body, sat, muscle_ring, streak, cavity = wall(shape)

    def lung(side):
        return (((x - (cx + side * 42)) / 30) ** 2 + ((y - cy) / 40) ** 2 + ((z - 16.5) / 13) ** 2 <= 1) & cavity

    left, right = lung(1), lung(-1)  # the rows run to the patient's left: left is at larger x
    vessels = (np.hypot(x - (cx + 50), y - (cy + 12)) <= 3) | (np.hypot(x - (cx - 36), y - (cy - 15)) <= 3) | \
              (np.hypot(x - (cx - 45), y - (cy + 20)) <= 2)
    trachea = (z >= 20) & (np.hypot(x - cx, y - (cy - 18)) <= 10)
    hu = np.full(shape, -1024.0)
    hu[body] = 40.0
    hu[sat] = -100.0
    hu[muscle_ring] = 45.0
    hu[streak] = -100.0
    hu[(left | right) & ~vessels] = -850.0
    hu[trachea] = -1000.0
    rng = np.random.default_rng(52)
    hu = np.where(body, hu + rng.normal(0, 4, shape), hu)
    write_series(os.path.join(folder, "series"), hu, "Chest phantom")
    np.save(os.path.join(folder, "left.npy"), left.astype(np.uint8))
    np.save(os.path.join(folder, "right.npy"), right.astype(np.uint8))
    np.save(os.path.join(folder, "trachea.npy"), trachea.astype(np.uint8))
    lung_slices = [int(k) for k in range(shape[0]) if (left[k] | right[k]).any()]
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump({"lung_slices": lung_slices}, f)


def counts(spacing, masks):
    sx, sy, sz = (float(v) for v in spacing.split(","))
    arrays = [np.load(m) for m in masks]
    for k in range(arrays[0].shape[0]):
        print("\t".join("%.6f" % (a[k].sum() * sx * sy * sz / 1000.0) for a in arrays))


if __name__ == "__main__":
    if sys.argv[1] == "abdomen":
        abdomen(sys.argv[2])
    elif sys.argv[1] == "chest":
        chest(sys.argv[2])
    elif sys.argv[1] == "counts":
        counts(sys.argv[3], sys.argv[4:])
