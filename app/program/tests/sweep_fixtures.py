#!/usr/bin/env python3
"""The files of the command sweep: what its file pickers offer and the folders its folder jobs get.

    sweep_fixtures.py <root>

writes, with nibabel and pydicom,
  <root>/files/   one file of each kind a picker asks for (NIfTI, gzip NIfTI, MGZ, NumPy, a DICOM
                  series, text tables, a vector-ROI list, a transform file, a tar.gz of a series)
  <root>/source/  a folder of cases: a DICOM series in a case folder, NIfTI files, an archive
  <root>/target/  a folder that already holds the user's files (and a subfolder of them)
The program's own documents (.twk) are saved beside them by the sweep itself.
"""
import os
import sys
import tarfile

import nibabel as nib
import numpy as np
import pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

SHAPE = (16, 16, 8)


def volume(frames=1, seed=0):
    z, y, x = np.meshgrid(np.arange(SHAPE[2]), np.arange(SHAPE[1]), np.arange(SHAPE[0]), indexing="ij")
    ball = (x - 8) ** 2 + (y - 8) ** 2 + ((z - 4) * 2) ** 2 <= 16
    out = []
    for t in range(frames):
        v = 100 + 3 * x + 2 * y + z + ball * (200 * (1 - np.exp(-t / 2.0)) + 50) + seed
        out.append(v.astype(np.int16))
    return np.stack(out)  # t, z, y, x


def write_nifti(path, frames=1):
    data = np.transpose(volume(frames), (3, 2, 1, 0))  # x, y, z, t
    if frames == 1:
        data = data[..., 0]
    img = nib.Nifti1Image(data, np.diag([1.0, 1.0, 2.0, 1.0]))
    img.header.set_xyzt_units("mm", "sec")
    nib.save(img, path)


def write_dicom_series(folder, modality="MR", series=1):
    os.makedirs(folder, exist_ok=True)
    data = volume()[0]
    study, series_uid, frame_uid = generate_uid(), generate_uid(), generate_uid()
    for z in range(SHAPE[2]):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.4"
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        path = os.path.join(folder, "IM%d.dcm" % (z + 1))
        ds = FileDataset(path, {}, file_meta=meta, preamble=b"\0" * 128)
        ds.SOPClassUID = meta.MediaStorageSOPClassUID
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, series_uid, frame_uid
        ds.PatientName, ds.PatientID = "Sweep^Case", "SWEEP1"
        ds.Modality = modality
        ds.SeriesDescription = "t1_sweep"
        ds.SeriesNumber, ds.InstanceNumber = series, z + 1
        ds.ImagePositionPatient = [0.0, 0.0, 2.0 * z]
        ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
        ds.PixelSpacing = [1.0, 1.0]
        ds.SliceThickness = 2.0
        ds.RepetitionTime, ds.EchoTime = 500.0, 10.0
        ds.Rows, ds.Columns = SHAPE[1], SHAPE[0]
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
        ds.PixelData = data[z].astype("<i2").tobytes()
        ds.save_as(path, write_like_original=False)


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


def main(root):
    files, source, target = (os.path.join(root, n) for n in ("files", "source", "target"))
    for folder in (files, source, target, os.path.join(target, "kept")):
        os.makedirs(folder, exist_ok=True)

    write_nifti(os.path.join(files, "fixture.nii"))
    write_nifti(os.path.join(files, "fixture4d.nii.gz"), frames=5)
    nib.save(nib.MGHImage(np.transpose(volume()[0], (2, 1, 0)).astype(np.float32), np.eye(4)),
             os.path.join(files, "fixture.mgz"))
    np.save(os.path.join(files, "fixture.npy"), volume()[0])
    write_dicom_series(os.path.join(files, "dicom"))
    write_text(os.path.join(files, "fixture.txt"),
               "".join("%g\t%g\n" % (10.0 * t, 100 + 20 * t) for t in range(8)))
    write_text(os.path.join(files, "fixture.csv"), "time,value\n0,100\n10,120\n20,140\n")
    write_text(os.path.join(files, "fixture.vroi"),
               "Number of ROIs=1\nRoi Label=lesion\n")
    write_text(os.path.join(files, "tasks.tsk"), "# no task\n")
    with tarfile.open(os.path.join(files, "series.tar.gz"), "w:gz") as tar:
        tar.add(os.path.join(files, "dicom"), arcname="dicom")

    write_dicom_series(os.path.join(source, "case1", "T1"))
    write_nifti(os.path.join(source, "case2.nii"))
    write_nifti(os.path.join(source, "case3_4d.nii.gz"), frames=5)
    with tarfile.open(os.path.join(source, "case4.tar.gz"), "w:gz") as tar:
        tar.add(os.path.join(source, "case1"), arcname="case4")

    write_text(os.path.join(target, "notes.txt"), "the user's notes\n")
    write_nifti(os.path.join(target, "result.nii"))
    write_text(os.path.join(target, "kept", "log.txt"), "an earlier run\n")


if __name__ == "__main__":
    main(sys.argv[1])
