#!/usr/bin/env python3
"""The files of the command sweep: what its file pickers offer and the folders its folder jobs get.

    sweep_fixtures.py <root>

writes, with nibabel and pydicom,
  <root>/files/   one file of each kind a picker asks for (NIfTI, gzip NIfTI, MGZ, NumPy, a DICOM
                  series, a MATLAB array, a vector-ROI list, a transform file, a task file, a
                  time-activity curve, an input-function curve, landmarks, a tar.gz of a series)
  <root>/damaged/ damaged files of some of those kinds: truncated, declaring more than they hold,
                  or holding values out of range; the pickers give them one at a time
  <root>/source/  a folder of cases: a DICOM series in a case folder, NIfTI files, an archive, a
                  normalised trio whose field of view misses a part of the head
  <root>/target/  a folder that already holds the user's files (and subfolders of them): notes, a
                  table, a DICOM file of another patient in an archive folder and in an earlier
                  copy of a DICOM tree (PAT00001/STU00001/SER00001), notes in a folder named as a
                  job's work folder (FixTagTempDir)
  <root>/output/  the folder of the further folder pickers and every save picker, holding the user's
                  files too, and an earlier DICOM export of the series as the export names its files
  <root>/reach/   what the rows' own states open or choose that no picker offers: a classic multiframe
                  DICOM file, a volume in coronal slices
The source holds a file of the user's beside the cases. The program's own documents (.twk) are saved
beside them by the sweep itself, which puts a copy among the user's files too. The text files a
picker asks for by the kind in its filter's description are named after it (tac, curve, task,
landmarks), so that each picker gets a file of its own kind.
"""
import gzip
import os
import struct
import sys
import tarfile
import zlib

import nibabel as nib
import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileDataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

# The kidneys of known filtration of the GFR tests (scipy's forward simulation).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "platform", "basalt",
                                "renal", "testdata"))
import kidney_filtration  # noqa: E402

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


def new_slice(path, sop_class, study, series_uid, frame_uid):
    """The dataset of one slice file: its file meta and the identifiers of the instance, its series and
    study."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(path, {}, file_meta=meta, preamble=b"\0" * 128)
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, series_uid, frame_uid
    return ds


def save_grid_slice(ds, path, z, pixels):
    """Writes slice z of the fixtures' grid (1 x 1 mm pixels, 2 mm apart, axial) with its 16-bit
    pixels, signed or not as their type is."""
    ds.ImagePositionPatient = [0.0, 0.0, 2.0 * z]
    ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
    ds.PixelSpacing = [1.0, 1.0]
    ds.SliceThickness = 2.0
    ds.Rows, ds.Columns = SHAPE[1], SHAPE[0]
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    signed = pixels.dtype.kind == "i"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1 if signed else 0
    ds.PixelData = pixels.astype("<i2" if signed else "<u2").tobytes()
    ds.save_as(path, write_like_original=False)


def write_dicom_series(folder, modality="MR", series=1, slices=SHAPE[2], names=None, patient=("Sweep^Case", "SWEEP1")):
    os.makedirs(folder, exist_ok=True)
    data = volume()[0]
    study, series_uid, frame_uid = generate_uid(), generate_uid(), generate_uid()
    for z in range(slices):
        path = os.path.join(folder, names(z) if names else "IM%d.dcm" % (z + 1))
        ds = new_slice(path, "1.2.840.10008.5.1.4.1.1.4", study, series_uid, frame_uid)
        ds.PatientName, ds.PatientID = patient
        ds.Modality = modality
        ds.SeriesDescription = "t1_sweep"
        ds.SeriesNumber, ds.InstanceNumber = series, z + 1
        ds.RepetitionTime, ds.EchoTime = 500.0, 10.0
        save_grid_slice(ds, path, z, data[z].astype(np.int16))


def write_dicom_volume(folder, data, spacing):
    """A DICOM MR series of the array (z, y, x), one file a slice."""
    os.makedirs(folder, exist_ok=True)
    study, series_uid, frame_uid = generate_uid(), generate_uid(), generate_uid()
    for z in range(data.shape[0]):
        path = os.path.join(folder, "IM%d.dcm" % (z + 1))
        ds = new_slice(path, "1.2.840.10008.5.1.4.1.1.4", study, series_uid, frame_uid)
        ds.PatientName, ds.PatientID = "Sweep^Head", "SWEEP2"
        ds.Modality, ds.SeriesDescription, ds.SeriesNumber, ds.InstanceNumber = "MR", "t1_head", 2, z + 1
        ds.ImagePositionPatient = [0.0, 0.0, spacing[2] * z]
        ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
        ds.PixelSpacing, ds.SliceThickness = [spacing[1], spacing[0]], spacing[2]
        ds.Rows, ds.Columns = data.shape[1], data.shape[2]
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
        ds.PixelData = data[z].astype("<i2").tobytes()
        ds.save_as(path, write_like_original=False)


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


# Where the voxels each file was written with are recorded (<root>/truths, which no picker offers),
# for the sweep to hold the rows that read the files to them; set by main.
TRUTHS = None


def write_truth(name, data, spacing, times=()):
    """Records what a file was written with as <TRUTHS>/<name>.truth: a line "w h d t sx sy sz" (voxels,
    mm), a line of its time points' times in seconds (empty where the file gives none), then the
    voxels (data: t, z, y, x) as little-endian float32, x fastest, then y, z and t; NaN where a voxel
    is undefined."""
    if TRUTHS is None:
        return
    data = np.asarray(data, dtype=np.float64)
    while data.ndim < 4:
        data = data[np.newaxis]
    t, d, h, w = data.shape
    with open(os.path.join(TRUTHS, name + ".truth"), "wb") as f:
        f.write(("%d %d %d %d %r %r %r\n" % (w, h, d, t, float(spacing[0]), float(spacing[1]), float(spacing[2]))).encode())
        f.write((" ".join("%r" % float(e) for e in times) + "\n").encode())
        f.write(np.ascontiguousarray(data, dtype="<f4").tobytes())


def write_boxes(name, rois):
    """Records the vector ROIs a file holds as <TRUTHS>/<name>.boxes: a line a box, "label t0 t1 x0 y0
    z0 x1 y1 z1" (rois as write_vroi takes them: label, t0, t1, (x0, x1, y0, y1, z0, z1))."""
    if TRUTHS is None:
        return
    with open(os.path.join(TRUTHS, name + ".boxes"), "w") as f:
        for label, t0, t1, (x0, x1, y0, y1, z0, z1) in rois:
            f.write("%s %d %d %r %r %r %r %r %r\n" % (label, t0, t1, float(x0), float(y0), float(z0), float(x1), float(y1), float(z1)))


def mat_element(kind, payload):
    """A MAT-file v5 data element: its tag and its payload padded to 8 bytes."""
    return struct.pack("<II", kind, len(payload)) + payload + b"\0" * (-len(payload) % 8)


MI_INT8, MI_INT32, MI_UINT32, MI_DOUBLE, MI_MATRIX, MI_COMPRESSED, MX_DOUBLE_CLASS = 1, 5, 6, 9, 14, 15, 6


def mat_array(name, shape, values):
    """A real double array as a miMATRIX element."""
    body = mat_element(MI_UINT32, struct.pack("<II", MX_DOUBLE_CLASS, 0))
    body += mat_element(MI_INT32, struct.pack("<%di" % len(shape), *shape))
    body += mat_element(MI_INT8, name.encode())
    body += mat_element(MI_DOUBLE, np.asarray(values, dtype="<f8").tobytes(order="F"))
    return mat_element(MI_MATRIX, body)


def mat_bomb(name, shape):
    """A miMATRIX element declaring `shape` doubles (its tags count their bytes) that holds one."""
    declared = 8 * int(np.prod(shape))
    body = mat_element(MI_UINT32, struct.pack("<II", MX_DOUBLE_CLASS, 0))
    body += mat_element(MI_INT32, struct.pack("<%di" % len(shape), *shape))
    body += mat_element(MI_INT8, name.encode())
    body += struct.pack("<II", MI_DOUBLE, declared) + struct.pack("<d", 1.0)
    return struct.pack("<II", MI_MATRIX, len(body) - 8 + declared) + body


def mat_file(elements):
    header = b"MATLAB 5.0 MAT-file, written by the command sweep".ljust(116, b" ")
    return header + b"\0" * 8 + struct.pack("<H", 0x0100) + b"IM" + b"".join(elements)


def write_matlab(files, damaged):
    layer = np.transpose(volume()[0], (2, 1, 0)).astype(np.float64)  # x, y, z
    whole = mat_file([mat_array("layer", layer.shape, layer)])
    write_bytes(os.path.join(files, "fixture.mat"), whole)
    write_truth("fixture.mat", volume()[0], (1.0, 1.0, 2.0))
    # Cut in the middle of its voxels.
    write_bytes(os.path.join(damaged, "truncated.mat"), whole[: len(whole) // 2])
    # A compressed element of a few hundred bytes declaring 1000 x 1000 x 500 doubles.
    packed = zlib.compress(mat_bomb("layer", (1000, 1000, 500)), 9)
    write_bytes(os.path.join(damaged, "huge.mat"), mat_file([struct.pack("<II", MI_COMPRESSED, len(packed)) + packed]))
    # Whole as a file, but its array's data element holds 100 of the 16 x 16 x 8 doubles its
    # dimensions declare: only the reader's check of the data's size against the dimensions refuses it.
    write_bytes(os.path.join(damaged, "short.mat"), mat_file([mat_array("layer", layer.shape, layer.flatten(order="F")[:100])]))


def write_vroi(path, rois, count=None, padding=0):
    """The vector-ROI list as the program writes it: UTF-16LE lines "key=value" (count: the number
    the first line declares, where it is not the number of ROIs; padding: blank lines after them)."""
    lines = ["Number of ROIs=%d" % (len(rois) if count is None else count)]
    for label, t0, t1, box in rois:
        lines += ["Roi Label=" + label, "color=255", "t0=%s" % t0, "t1=%s" % t1]
        lines += ["%s=%s" % (k, v) for k, v in zip(("x0", "x1", "y0", "y1", "z0", "z1"), box)]
    lines += [""] * padding
    write_bytes(path, "".join(l + "\n" for l in lines).encode("utf-16-le"))


def write_transform(files, damaged):
    good = ("Tarnwick volume transform 1\ntype 2\ndegree 1\ntimepoints 1\n"
            "source 16 16 8 1 1 1 2\ntarget 16 16 8 1 1 1 2\ncoefficients 16\n"
            "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\nend\n")
    write_text(os.path.join(files, "transform.vtf"), good)
    write_text(os.path.join(damaged, "truncated.vtf"), good[: good.index("0 1 0 0")])
    write_text(os.path.join(damaged, "huge.vtf"), good.replace("timepoints 1", "timepoints 100000"))
    # Numbers that are no finite numbers: a coefficient, and a voxel size of the source grid.
    write_text(os.path.join(damaged, "nan.vtf"), good.replace("0 1 0 0\n", "0 nan 0 0\n"))
    write_text(os.path.join(damaged, "grid.vtf"), good.replace("source 16 16 8 1 1 1 2", "source 16 16 8 1 1 inf 2"))


def write_nifti_damaged(damaged):
    good = os.path.join(damaged, "whole.nii")
    write_nifti(good)
    with open(good, "rb") as f:
        data = f.read()
    os.remove(good)
    write_bytes(os.path.join(damaged, "truncated.nii"), data[: 352 + (len(data) - 352) // 2])
    # A header declaring 1000 x 1000 x 1000 voxels over the few bytes of the small volume.
    header = bytearray(data[:352])
    struct.pack_into("<8h", header, 40, 3, 1000, 1000, 1000, 1, 1, 1, 1)
    with gzip.open(os.path.join(damaged, "huge.nii.gz"), "wb") as f:
        f.write(bytes(header) + data[352:])


def write_users_files(folder):
    """What a user keeps in a folder: notes, a table of measurements, an archived DICOM file that names
    its patient."""
    write_text(os.path.join(folder, "my_notes.txt"), "the user's notes\n")
    write_text(os.path.join(folder, "my_measurements.csv"), "lesion,volume_ml\nleft,1.25\nright,0.75\n")
    write_dicom_series(os.path.join(folder, "my_archive"), slices=1, patient=("Archived^Patient", "USER7"))


def write_flow_field(path, target=(16, 16, 8), voxels=None):
    """A flow field of no displacement from the 16 x 16 x 8 grid (1 x 1 x 2 mm) to the target grid
    (voxels: how many displacements the file holds, where it is not the target grid's)."""
    header = b"TWKFFF\0\0" + struct.pack("<I", 1)
    for dims in ((16, 16, 8), target):
        header += struct.pack("<4i", dims[0], dims[1], dims[2], 1) + struct.pack("<3d", 1.0, 1.0, 2.0)
    n = int(np.prod(target)) if voxels is None else voxels
    write_bytes(path, header + np.zeros(3 * n, dtype="<f8").tobytes())


def write_view_files(root, files, damaged):
    """What the states of the view, volume and file rows choose or open beside the pickers' folders
    (<root>/reach, which no picker offers): a classic multiframe DICOM file, a volume in coronal
    slices; and a flow field among the files, with damaged ones."""
    reach = os.path.join(root, "reach")
    os.makedirs(reach, exist_ok=True)
    write_flow_field(os.path.join(files, "flow.fff"))
    write_flow_field(os.path.join(damaged, "truncated.fff"), voxels=100)
    write_flow_field(os.path.join(damaged, "huge.fff"), target=(1000, 1000, 1000), voxels=16 * 16 * 8)
    # A volume whose slices are coronal: its second axis runs from feet to head, its third from back
    # to front.
    data = np.transpose(volume()[0], (2, 1, 0))
    img = nib.Nifti1Image(data, np.array([[1.0, 0, 0, 0], [0, 0, 2.0, 0], [0, 1.0, 0, 0], [0, 0, 0, 1]]))
    img.header.set_xyzt_units("mm", "sec")
    nib.save(img, os.path.join(reach, "coronal.nii"))
    # The series' eight slices as the frames of one file.
    write_multiframe(os.path.join(reach, "multiframe"), 7)


def write_multiframe(path, series, seed=0):
    """The fixtures' volume (its eight slices) as the frames of one classic multi-frame MR file."""
    ds = new_slice(path, "1.2.840.10008.5.1.4.1.1.4", generate_uid(), generate_uid(), generate_uid())
    ds.PatientName, ds.PatientID = "Sweep^Case", "SWEEP1"
    ds.Modality, ds.SeriesDescription, ds.SeriesNumber, ds.InstanceNumber = "MR", "multiframe_sweep", series, 1
    ds.ImagePositionPatient = [0.0, 0.0, 0.0]
    ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
    ds.PixelSpacing, ds.SliceThickness = [1.0, 1.0], 2.0
    ds.NumberOfFrames = SHAPE[2]
    ds.Rows, ds.Columns = SHAPE[1], SHAPE[0]
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
    ds.PixelData = volume(seed=seed)[0].astype("<i2").tobytes()
    ds.save_as(path, write_like_original=False)

def write_array(path, data, spacing=(1.0, 1.0, 2.0)):
    """A NIfTI file of the array (x, y, z[, t]) as it is, with the voxel spacing in mm."""
    img = nib.Nifti1Image(data, np.diag(list(spacing) + [1.0]))
    img.header.set_xyzt_units("mm", "sec")
    nib.save(img, path)


def breast_case(shape, frames, seed):
    """A breast-like series on the grid (x, y, z[, t]) and its labels: the breast (1), a half disk
    of each side, and the fibroglandular tissue inside it (2), whose signal rises with time."""
    w, h, d = shape
    x, y = np.meshgrid(np.arange(w), np.arange(h), indexing="ij")
    labels = np.zeros(shape, np.int16)
    for z in range(d):
        for cx in (w // 4, 3 * w // 4):
            r2 = (x - cx) ** 2 + (y - h // 3) ** 2
            labels[..., z][(r2 <= (w // 5) ** 2) & (y >= h // 3)] = 1
            labels[..., z][(r2 <= (w // 10) ** 2) & (y >= h // 3)] = 2
    rng = np.random.default_rng(seed)
    series = []
    for t in range(frames):
        v = 40 + 300 * (labels == 1) + (200 + 60 * t) * (labels == 2) + rng.integers(0, 6, shape)
        series.append(v.astype(np.int16))
    return np.stack(series, axis=-1) if frames > 1 else series[0], labels


def write_sets(sets):
    """The folders of cases the rows' users keep (sets/<name>): training folders of image_<n> /
    mask_<n> pairs, the case folders the preparations read, a NIfTI trio, gzip archives of DICOM
    files, a DICOM series for the BiCal batch. The documents for the batches are made by the sweep."""
    def folder(*names):
        path = os.path.join(sets, *names)
        os.makedirs(path, exist_ok=True)
        return path

    # FlexDim training folders: 5 time points (as the documents' series), and the 4 of GRASP with
    # its nine labels (three cases: one each to train, to evaluate and to test).
    for name, frames, classes, cases in (("flexdim", 5, 3, 2), ("grasp4d", 4, 9, 3)):
        for n in range(1, cases + 1):
            image, labels = breast_case((16, 16, 2), frames, n)
            if classes > 3:
                labels = (labels + 3 * (labels == 2) * (np.arange(16)[:, None, None] >= 8)).astype(np.int16)
            write_array(os.path.join(folder(name), "image_%d.nii" % n), image)
            write_array(os.path.join(folder(name), "mask_%d.nii" % n), labels)
    # 3D U-Net pairs: 16 voxels a side for its four levels, the organ a ball.
    z, y, x = np.meshgrid(np.arange(16), np.arange(16), np.arange(16), indexing="ij")
    for n in (1, 2):
        ball = ((x - 8) ** 2 + (y - 7 - n) ** 2 + (z - 8) ** 2 <= 16).transpose(2, 1, 0)
        write_array(os.path.join(folder("unet3d"), "image_%d.nii" % n), (100 + 200 * ball + n).astype(np.int16), (1, 1, 1))
        write_array(os.path.join(folder("unet3d"), "mask_%d.nii" % n), ball.astype(np.int16), (1, 1, 1))
        # At 2 mm: 32 voxels a side at the preparation's working resolution of 1 mm, more than its
        # margin of 30.
        write_array(os.path.join(folder("pancreas", "images"), "img_%d.nii" % n), (100 + 200 * ball).astype(np.int16), (2, 2, 2))
        write_array(os.path.join(folder("pancreas", "masks"), "msk_%d.nii" % n), ball.astype(np.int16), (2, 2, 2))
    folder("pancreas", "pairs")
    # The VIBE cases of the BRUNET2D preparation: a folder a case, the images 320 x 320 and their
    # masks 320 x 321 as exported, label 5 the tissue it takes.
    for case in ("caseA", "caseB"):
        image, labels = breast_case((320, 320, 2), 1, len(case))
        mask = np.zeros((320, 321, 2), np.int16)
        mask[:, :320, :] = 5 * (labels > 0)
        write_array(os.path.join(folder("vibe", case), case + "_preVIBE_3D.nii"), image)
        write_array(os.path.join(folder("vibe", case), case + "_mask_3D.nii"), mask)
    folder("vibe_pairs")
    # GRASP cases as exported (an image and its "_mask"), one mask with a label past the last class.
    for n, case in enumerate(("graspA", "graspB")):
        image, labels = breast_case((16, 16, 2), 4, 7 + n)
        if n == 1:
            labels[0, 0, 0] = 12
        write_array(os.path.join(folder("grasp_cases"), case + ".nii"), image)
        write_array(os.path.join(folder("grasp_cases"), case + "_mask.nii"), labels)
    # A NIfTI trio of one head: T1, T2 and FLAIR of the same grid.
    z, y, x = np.meshgrid(np.arange(16), np.arange(24), np.arange(24), indexing="ij")
    head = (((x - 12) / 9.0) ** 2 + ((y - 12) / 10.0) ** 2 + ((z - 8) / 6.0) ** 2 <= 1).transpose(2, 1, 0)
    brain = (((x - 12) / 7.0) ** 2 + ((y - 12) / 8.0) ** 2 + ((z - 8) / 4.5) ** 2 <= 1).transpose(2, 1, 0)
    for suffix, skin, tissue in (("t1", 500, 300), ("t2", 200, 600), ("fl", 250, 400)):
        write_array(os.path.join(folder("flair"), "head_%s.nii" % suffix),
                    (10 + skin * head + (tissue - skin) * brain).astype(np.int16), (1, 1, 1))
        # The inbox of the inference preprocessing service: a case folder of its T1 and T2.
        if suffix != "fl":
            write_array(os.path.join(folder("flair_inbox", "case1"), "case1_%s.nii" % suffix),
                        (10 + skin * head + (tissue - skin) * brain).astype(np.int16), (1, 1, 1))
    # A head of 48 x 48 x 12 voxels for the BiCal batch, as a DICOM series in a case folder: the
    # skull (bright), the brain of two tissues, a smooth field of +-25 % and noise.
    z, y, x = np.meshgrid(np.arange(12), np.arange(48), np.arange(48), indexing="ij")
    r = np.sqrt(((x - 23.5) / 20) ** 2 + ((y - 23.5) / 22) ** 2 + ((z - 5.5) / 7) ** 2)
    tissue = np.where(r <= 0.8, np.where(((x // 4 + y // 4 + z // 2) % 2) == 0, 600, 400), np.where(r <= 1, 900, 0))
    field = 1 + 0.25 * (x - 23.5) / 23.5 + 0.15 * (y - 23.5) / 23.5
    head = np.abs(tissue * field + np.random.default_rng(5).normal(0, 8, tissue.shape)).astype(np.int16)
    write_dicom_volume(folder("bical", "case"), head, (1.0, 1.0, 2.0))
    # DICOM files kept gzip-compressed, no tar archives.
    scans = folder("archives_src")
    write_dicom_series(scans, slices=2)
    for name in sorted(os.listdir(scans)):
        with open(os.path.join(scans, name), "rb") as f, gzip.open(os.path.join(folder("archives"), name + ".gz"), "wb") as g:
            g.write(f.read())
        os.remove(os.path.join(scans, name))
    os.rmdir(scans)


CONTAINER = r"""#!/usr/bin/python3
# The FastSurfer container as its user has it installed, standing in for the Docker client: "run"
# of the segmentation writes the conformed volume and the label maps into the bound work folder's
# result folder, the conversion to native space ("mri_label2vol ... --o") writes the labels on the
# source's grid. Both on the source's own grid; labels 2 and 41 (white matter, left and right) above
# the volume's mean, 3 and 42 (cortex) in the rest of the head.
import os, shlex, sys
import nibabel as nib
import numpy as np

args = sys.argv[1:]
if not args or args[0] != "run":
    sys.exit("docker: only 'run' is known here")
mount = next((a for a in args if a.startswith("type=bind,source=")), None)
if not mount:
    sys.exit("docker: no work folder bound")
work = mount[len("type=bind,source="):].split(",target=")[0]


def host(path):
    return os.path.join(work, path[len("/work/"):]) if path.startswith("/work/") else path


def labels(image):
    data = np.asanyarray(image.dataobj).astype(np.float64)
    head = data > data.min()
    bright = data > data[head].mean() if head.any() else head
    left = np.arange(data.shape[0])[:, None, None] < data.shape[0] / 2
    out = np.where(bright, np.where(left, 2, 41), np.where(head, np.where(left, 3, 42), 0))
    return nib.Nifti1Image(out.astype(np.int16), image.affine)


if "--t1" in args:
    source = nib.load(host(args[args.index("--t1") + 1]))
    for flag in ("--conformed_name", "--asegdkt_segfile", "--cereb_segfile", "--hypo_segfile"):
        if flag in args:
            image = source if flag == "--conformed_name" else labels(source)
            nib.save(image, host(args[args.index(flag) + 1]))
    print("FastSurfer segmentation done")
elif "-lc" in args:
    words = shlex.split(args[args.index("-lc") + 1].split(";")[-1])
    seg, out = host(words[words.index("--seg") + 1]), host(words[words.index("--o") + 1])
    nib.save(nib.load(seg), out)
else:
    sys.exit("docker: unknown container command")
"""


def write_container(root):
    """The Docker client on the sweep's PATH, acting as the FastSurfer container."""
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    path = os.path.join(root, "bin", "docker")
    write_text(path, CONTAINER)
    os.chmod(path, 0o755)
def write_dynamic_sets(sets):
    """The folders of the dynamic-analysis and kidney rows' users (sets/<name>): a dynamic PET study
    with the header of its dose (pet/PET01), the arterial and venous input functions of the liver
    series and the kidney of known filtration with its aorta's curve (curves), a diffusion series as DICOM files (dwi_dicom), as NIfTI images of one
    b-value each with their .bval file (dwi_nii), and as case folders of DICOM images beside case
    folders of their ROIs (dwi_images, dwi_rois)."""
    write_pet_study(os.path.join(sets, "pet", "PET01"))
    write_input_functions(os.path.join(sets, "curves"))
    write_kidney_filtration(os.path.join(sets, "curves"))
    write_cardiac_bolus(os.path.join(sets, "curves"))
    write_bolus_tac(os.path.join(sets, "curves"))
    bvalues = (0, 50, 400, 800)
    write_dwi_dicom(os.path.join(sets, "dwi_dicom"), bvalues)
    write_dwi_nifti(os.path.join(sets, "dwi_nii"), bvalues)
    write_dwi_dicom(os.path.join(sets, "dwi_images", "case1"), bvalues)
    write_truth("dwi_images_case1", np.stack([diffusion(b) for b in bvalues]), (1.0, 1.0, 2.0))
    # The series as the scanner gives it, with its noise, in a case folder (the denoising batches').
    write_dwi_dicom(os.path.join(sets, "dwi_noisy", "case1"), bvalues, noise=4)
    roi = os.path.join(sets, "dwi_rois", "case1")
    os.makedirs(roi, exist_ok=True)
    z, y, x = np.meshgrid(np.arange(SHAPE[2]), np.arange(SHAPE[1]), np.arange(SHAPE[0]), indexing="ij")
    ball = ((x - 8) ** 2 + (y - 8) ** 2 + ((z - 4) * 2) ** 2 <= 16).astype(np.uint8)
    img = nib.Nifti1Image(np.transpose(ball, (2, 1, 0)), np.diag([1.0, 1.0, 2.0, 1.0]))
    nib.save(img, os.path.join(roi, "lesion.nii"))


def diffusion(bvalue):
    """The fixtures' volume weighted by the b-value: the ball's tissue diffuses twice as fast."""
    z, y, x = np.meshgrid(np.arange(SHAPE[2]), np.arange(SHAPE[1]), np.arange(SHAPE[0]), indexing="ij")
    ball = (x - 8) ** 2 + (y - 8) ** 2 + ((z - 4) * 2) ** 2 <= 16
    adc = np.where(ball, 0.002, 0.001)
    return np.round(volume()[0] * np.exp(-bvalue * adc)).astype(np.int16)  # z, y, x


def write_dwi_dicom(folder, bvalues, noise=0):
    """A diffusion series as a scanner writes it: each slice once per b-value, the b-value in its
    header (Diffusion b-value); with a scanner's noise of the given spread."""
    os.makedirs(folder, exist_ok=True)
    study, series_uid, frame_uid = generate_uid(), generate_uid(), generate_uid()
    rng = np.random.default_rng(7)
    written = []
    for k, b in enumerate(bvalues):
        data = diffusion(b)
        if noise:
            data = np.abs(data + rng.normal(0, noise, data.shape)).round().astype(np.int16)
        written.append(data)
        for z in range(SHAPE[2]):
            number = k * SHAPE[2] + z + 1
            path = os.path.join(folder, "DWI%03d.dcm" % number)
            ds = new_slice(path, "1.2.840.10008.5.1.4.1.1.4", study, series_uid, frame_uid)
            ds.PatientName, ds.PatientID = "Sweep^Diffusion", "SWEEPDWI1"
            ds.Modality = "MR"
            ds.SeriesDescription = "dwi_sweep"
            ds.SeriesNumber, ds.InstanceNumber = 5, number
            ds.AcquisitionTime = "1000%02d" % k
            ds.DiffusionBValue = float(b)
            ds.RepetitionTime, ds.EchoTime = 3000.0, 80.0
            save_grid_slice(ds, path, z, data[z].astype(np.int16))
    if noise:
        # The series the noise was added to (what a denoiser of the case should give back), and the
        # noisy one as written.
        name = os.path.basename(os.path.dirname(folder))
        write_truth(name + "_clean", np.stack([diffusion(b) for b in bvalues]), (1.0, 1.0, 2.0))
        write_truth(name + "_noisy", np.stack(written), (1.0, 1.0, 2.0))


def write_dwi_nifti(folder, bvalues):
    """A diffusion series as NIfTI images of one b-value each, with the .bval file that lists them."""
    os.makedirs(folder, exist_ok=True)
    for k, b in enumerate(bvalues):
        img = nib.Nifti1Image(np.transpose(diffusion(b), (2, 1, 0)), np.diag([1.0, 1.0, 2.0, 1.0]))
        nib.save(img, os.path.join(folder, "dwi_%02d.nii" % k))
    write_text(os.path.join(folder, "dwi.bval"), " ".join("%d" % b for b in bvalues) + "\n")
    write_truth("dwi_nii", np.stack([diffusion(b) for b in bvalues]), (1.0, 1.0, 2.0))


def write_pet_study(folder, frames=3):
    """A dynamic PET series as a scanner writes it: the frames of the 16 x 16 x 8 grid, each slice at its
    position once per frame, stored as integers with a fractional rescale slope (the voxels read as real
    activity in Bq/ml, of fractions), with what the SUV and the tag correction read: the patient's weight, the
    radiopharmaceutical with its dose, half-life and injection time, the decay correction, the series,
    acquisition and frame times and the frames' durations."""
    os.makedirs(folder, exist_ok=True)
    data = volume(frames)
    study, series_uid, frame_uid = generate_uid(), generate_uid(), generate_uid()
    duration = 60000  # ms
    for t in range(frames):
        for z in range(SHAPE[2]):
            number = t * SHAPE[2] + z + 1
            path = os.path.join(folder, "PT%03d.dcm" % number)
            ds = new_slice(path, "1.2.840.10008.5.1.4.1.1.128", study, series_uid, frame_uid)
            ds.PatientName, ds.PatientID = "Sweep^Pet", "SWEEPPET1"
            ds.PatientWeight = 70.0
            ds.Modality = "PT"
            ds.SeriesDescription = "pet_dynamic"
            ds.StudyDate = ds.SeriesDate = ds.AcquisitionDate = "20240105"
            ds.SeriesTime = "101000"
            start = 10 * 3600 + 10 * 60 + t * duration // 1000
            ds.AcquisitionTime = "%02d%02d%02d" % (start // 3600, start // 60 % 60, start % 60)
            ds.FrameReferenceTime = t * duration
            ds.ActualFrameDuration = duration
            ds.Units, ds.DecayCorrection = "BQML", "START"
            ds.NumberOfTimeSlices, ds.NumberOfSlices = frames, SHAPE[2]
            drug = Dataset()
            drug.Radiopharmaceutical = "Florbetaben"
            drug.RadiopharmaceuticalStartTime = "100000"
            drug.RadionuclideTotalDose = 3.7e8
            drug.RadionuclideHalfLife = 6586.2
            ds.RadiopharmaceuticalInformationSequence = Sequence([drug])
            ds.SeriesNumber, ds.InstanceNumber = 7, number
            ds.RescaleSlope, ds.RescaleIntercept = 0.37, 0.0
            save_grid_slice(ds, path, z, (data[t, z] * 3 + 1).astype(np.uint16))
    # Its activity as its rescale gives it: the stored integers times the slope.
    write_truth("pet_" + os.path.basename(folder), (data * 3 + 1).astype(np.uint16) * 0.37, (1.0, 1.0, 2.0),
                times=[t * duration / 1000.0 for t in range(frames)])


def write_input_functions(folder):
    """The arterial and the venous input function of the liver series of the dual-input rows (8 time
    points, 10 s apart), in concentration: a bolus in the aorta, and its later, wider passage through
    the portal vein."""
    os.makedirs(folder, exist_ok=True)
    times = [10.0 * t for t in range(8)]
    write_text(os.path.join(folder, "arterial.txt"),
               "".join("%g\t%.17g\n" % (t, 900 * (t / 10.0) * np.exp(1 - t / 10.0)) for t in times))
    write_text(os.path.join(folder, "venous.txt"),
               "".join("%g\t%.17g\n" % (t, 500 * (t / 20.0) * np.exp(1 - t / 20.0)) for t in times))


def write_cardiac_bolus(folder):
    """The arterial curve of a bolus of known dose through a heart of known output, the cardiac output
    window's input: by the indicator-dilution principle the first pass's area (mmol/L s) is the dose
    (mmol) over the output (L/s). The first pass a gamma variate (t0 4 s, alpha 3, beta 1.5 s) of that
    area, a recirculation of a tenth of it from 19 s on (alpha 2, beta 3 s), in concentration (the
    window's "Signal" takes the curve as it stands), every second over a minute, no noise.
    cardiac_bolus.txt holds the curve; cardiac_output.txt the values it was made with (a line
    "# truth: <name>=<value> ...")."""
    import math
    os.makedirs(folder, exist_ok=True)
    dose, output = 10.0, 5.0  # mmol, L/min
    area = dose / (output / 60.0)

    def gamma(t, t0, alpha, beta, share):
        k = share * area / (beta ** (alpha + 1) * math.gamma(alpha + 1))
        s = np.clip(t - t0, 0, None)
        return k * s ** alpha * np.exp(-s / beta)

    t = np.arange(0.0, 61.0)
    curve = gamma(t, 4.0, 3.0, 1.5, 1.0) + gamma(t, 19.0, 2.0, 3.0, 0.1)
    write_text(os.path.join(folder, "cardiac_bolus.txt"), "".join("%g\t%.17g\n" % row for row in zip(t, curve)))
    write_text(os.path.join(folder, "cardiac_output.txt"), "# truth: dose=%g cardiac_output=%g\n" % (dose, output))


def write_bolus_tac(folder):
    """A time-activity curve of a bolus over a baseline, of known measures: 100 + 50 (x / 20)
    exp(1 - x / 20) every 5 s from 0 to 80 s, whose peak of 150 at 20 s is one of its samples
    (bolus_tac.txt), below a line naming its columns, as the readers of named columns take it."""
    os.makedirs(folder, exist_ok=True)
    x = np.arange(0.0, 81.0, 5.0)
    y = 100 + 50 * (x / 20) * np.exp(1 - x / 20)
    write_text(os.path.join(folder, "bolus_tac.txt"), "time\tactivity\n" + "".join("%g\t%.17g\n" % row for row in zip(x, y)))


def write_kidney_filtration(folder):
    """The kidney of the filtration (GFR) rows, simulated forward from known values by scipy
    (kidney_filtration.py): GFR 40 mL/min, renal plasma flow 200 mL/min (plasma transit 7.5 s),
    cortex 100 mL with 20 % plasma, medulla 50 mL with 10 %, the population arterial input, frames
    every 3 s over 5 min, no noise. Its aorta's blood curve (mmol/L) is the input function
    kidney_aorta.txt; kidney_filtration.txt holds the values it was made with (a line
    "# truth: <name>=<value> ...") and, per frame, the time (s) and the blood, cortex and medulla
    concentrations (mmol/L)."""
    os.makedirs(folder, exist_ok=True)
    gfr, delay, dt, duration, vc, vm = 40.0, 2.0, 3.0, 300.0, 100.0, 50.0
    t, blood, cortex, medulla, _, _, flow, transit = kidney_filtration.simulate(gfr, None, delay, dt, duration, 0.0,
                                                                                vc, vm, 0)
    write_text(os.path.join(folder, "kidney_aorta.txt"),
               "".join("%g\t%.17g\n" % row for row in zip(t, blood)))
    truth = "gfr=%g plasma_flow=%g transit=%g delay=%g haematocrit=%g cortex_ml=%g medulla_ml=%g" % (
        gfr, flow, transit, delay, kidney_filtration.HCT, vc, vm)
    write_text(os.path.join(folder, "kidney_filtration.txt"),
               "# truth: " + truth + "\n" + "".join("%g %.17g %.17g %.17g\n" % row for row in zip(t, blood, cortex, medulla)))


def head(x, y, z, contrast="T1"):
    """The sweep's head at points in millimetres from its centre (arrays): scalp, skull, gray and
    white matter and two ventricles in air, as the command sweep's registration states make it."""
    r = np.sqrt(x * x / 12.5 ** 2 + y * y / 14.0 ** 2 + z * z / 13.0 ** 2)
    ventricle = ((np.abs(x) - 3.5) / 2) ** 2 + ((y + 2) / 4) ** 2 + (z / 3) ** 2 <= 1
    texture = 12 * np.sin(x / 3.0) * np.cos(y / 4.0) + 6 * np.sin(z / 5.0)
    air, scalp, skull, gray, white, csf = {"T1": (0, 250, 60, 380, 520, 120), "T2": (0, 150, 40, 500, 300, 900),
                                           "FLAIR": (0, 200, 40, 420, 330, 60),
                                           "CT": (-1000, 40, 1200, 38, 28, 5)}[contrast]
    v = np.where(r < 0.55, white, gray) + texture
    v = np.where(ventricle, csf, v)
    v = np.where(r > 0.8, skull + texture, v)
    v = np.where(r > 0.9, scalp + texture, v)
    return np.where(r > 1, air, v)


def phantom(x, y, z):
    """A quality-control phantom: a water cylinder along z with three inserts."""
    inside = x * x + y * y <= 12 ** 2
    v = np.where(inside, 400.0, 0.0)
    for cx, cy, value in ((5, 0, 700), (-4, 4, 150), (-3, -5, 550)):
        v = np.where(inside & ((x - cx) ** 2 + (y - cy) ** 2 + z * z <= 16), value, v)
    return v


def write_head_series(folder, protocol, series, when, sagittal, shift=(0, 0, 0), image=head, contrast="T1",
                      patient=("Sweep^Brain", "SWEEPBRAIN1"), slices=18, gap=1.5, noise=0, seed=0, lesions=(), study=None,
                      truth=None):
    """A 3D series of the head as a scanner writes it: 32 x 32 pixels of 1 mm, 18 slices 1.5 mm
    apart (or as many as asked), sagittal (slices along the patient's x) or axial; the protocol
    named, acquired at when ("YYYYMMDD", "HHMMSS"); the head moved by shift (mm); MR, or CT in the
    "CT" contrast (Hounsfield units stored + 1024); with a scanner's noise of the given spread, and
    bright lesions (balls: x, y, z, radius in mm) in the brain; the series of one visit share its
    study (its UID given)."""
    os.makedirs(folder, exist_ok=True)
    rows = cols = 32
    ct = contrast == "CT"
    rng = np.random.default_rng(seed)
    study, series_uid, frame_uid = study or generate_uid(), generate_uid(), generate_uid()
    stored = []
    r, c = np.meshgrid(np.arange(rows) - (rows - 1) / 2.0, np.arange(cols) - (cols - 1) / 2.0, indexing="ij")
    for k in range(slices):
        s = (k - (slices - 1) / 2.0) * gap
        if sagittal:  # columns along y, rows along -z, slices along x
            x, y, z = s + 0 * r, c, -r
            orientation, position = [0.0, 1.0, 0.0, 0.0, 0.0, -1.0], [s, -(cols - 1) / 2.0, (rows - 1) / 2.0]
        else:  # columns along x, rows along y, slices along z
            x, y, z = c, r, s + 0 * r
            orientation, position = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0], [-(cols - 1) / 2.0, -(rows - 1) / 2.0, s]
        pixels = (image(x - shift[0], y - shift[1], z - shift[2], contrast) if image is head
                  else image(x - shift[0], y - shift[1], z - shift[2]))
        for lx, ly, lz, radius in lesions:
            pixels = np.where((x - shift[0] - lx) ** 2 + (y - shift[1] - ly) ** 2 + (z - shift[2] - lz) ** 2 <= radius ** 2,
                              1.8 * pixels, pixels)
        if noise:  # an MR magnitude is never below 0
            pixels = pixels + rng.normal(0, noise, pixels.shape)
            pixels = pixels if ct else np.abs(pixels)
        if ct:
            pixels = np.clip(pixels + 1024, 0, None)
        path = os.path.join(folder, "IM%d.dcm" % (k + 1))
        ds = new_slice(path, "1.2.840.10008.5.1.4.1.1.2" if ct else "1.2.840.10008.5.1.4.1.1.4", study, series_uid, frame_uid)
        ds.PatientName, ds.PatientID = patient
        ds.PatientBirthDate, ds.PatientSex = "19500101", "F"
        ds.Modality = "CT" if ct else "MR"
        ds.ProtocolName = ds.SeriesDescription = protocol
        ds.StudyDate = ds.SeriesDate = ds.AcquisitionDate = when[0]
        ds.StudyTime = ds.SeriesTime = ds.AcquisitionTime = when[1]
        ds.SeriesNumber, ds.InstanceNumber = series, k + 1
        ds.ImagePositionPatient = position
        ds.ImageOrientationPatient = orientation
        ds.PixelSpacing = [1.0, 1.0]
        ds.SliceThickness = ds.SpacingBetweenSlices = gap
        if ct:
            ds.RescaleIntercept, ds.RescaleSlope, ds.KVP = -1024.0, 1.0, 120.0
        else:
            ds.RepetitionTime, ds.EchoTime = 2300.0, 3.0
        ds.Rows, ds.Columns = rows, cols
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
        ds.PixelData = np.round(pixels).astype("<i2").tobytes()
        ds.save_as(path, write_like_original=False)
        stored.append(np.round(pixels).astype("<i2"))
    if truth and not sagittal:
        # Axial: columns along x, rows along y, the slices in the order of their positions.
        write_truth(truth, np.stack(stored), (1.0, 1.0, gap))


def write_case_folders(sets):
    """The DICOM folders the multi-protocol brain workflows read (sets/<name>): a patient's sagittal
    MPRAGE of two visits, a quality-control phantom's of two, and an axial T1, a later T1 and a T2 of
    a multi-protocol study (the later series of each a little moved, as a patient lies)."""
    write_head_series(os.path.join(sets, "adni_patient", "visit1"), "MPRAGE", 2, ("20200110", "093000"), True)
    write_head_series(os.path.join(sets, "adni_patient", "visit2"), "MPRAGE", 2, ("20210112", "101500"), True,
                      shift=(1.5, -1, 1))
    for visit, when, shift in ((1, ("20200110", "090000"), (0, 0, 0)), (2, ("20210112", "100000"), (1.5, 1, 0))):
        write_head_series(os.path.join(sets, "adni_phantom", "visit%d" % visit), "QC Phantom Sagittal MPRAGE", 5,
                          when, True, shift=shift, image=phantom, patient=("QC^Phantom", "PHANTOM1"))
    study = os.path.join(sets, "multiprotocol")
    write_head_series(os.path.join(study, "t1"), "AX T1", 3, ("20200110", "093000"), False)
    write_head_series(os.path.join(study, "t1_later"), "AX T1", 7, ("20210112", "101500"), False, shift=(1, 1.5, 0))
    write_head_series(os.path.join(study, "t2"), "AX T2", 4, ("20200110", "094000"), False, contrast="T2",
                      shift=(0, 1, 1))


def write_patient_folders(sets):
    """The DICOM folders of patients as a PACS export gives them (sets/<name>), small heads of 32 x 32
    pixels with a scanner's noise: dicom_patients, two patients of two visits each (patient, visit,
    series folders): an axial T1 and a FLAIR with lesions, a T1 a year later, and a head CT at two
    visits two years apart (20 slices, as the CT atrophy batch takes them); wml_dicom, the cases of
    the white-matter lesion batch (a FLAIR and an MPRAGE folder, or the FLAIR alone); multiframe, a
    scanner's multi-frame files beside a series of single-frame files."""
    patients = os.path.join(sets, "dicom_patients")
    for (pid, name), visits in ((("ALPHA1", "Sweep^Alpha"), (("20200302", "091500", (0, 0, 0)), ("20210308", "102000", (1, 1, 0)))),
                                (("BETA1", "Sweep^Beta"), (("20210511", "080000", (0, 0, 0)), ("20230615", "083000", (0, -1, 1))))):
        for v, (date, time, shift) in enumerate(visits):
            study = generate_uid()
            visit = os.path.join(patients, pid, date)
            common = dict(patient=(name, pid), study=study, shift=shift, noise=6, seed=len(pid) * 10 + v)
            named = "dicom_patients_%s_%s_" % (pid, date)
            if pid == "ALPHA1":
                write_head_series(os.path.join(visit, "AX_T1"), "AX T1", 2, (date, time), False, slices=12, gap=2.0,
                                  truth=named + "AX_T1", **common)
                if v == 0:
                    write_head_series(os.path.join(visit, "AX_FLAIR"), "AX FLAIR", 3, (date, time), False, contrast="FLAIR",
                                      slices=12, gap=2.0, lesions=((4, 3, 2, 2.5), (-5, -2, -2, 2)), truth=named + "AX_FLAIR",
                                      **common)
            else:
                write_head_series(os.path.join(visit, "CT_HEAD"), "CT HEAD", 2, (date, time), False, contrast="CT",
                                  slices=20, gap=2.0, truth=named + "CT_HEAD", **common)
    wml = os.path.join(sets, "wml_dicom")
    for case, mprage in (("caseA", True), ("caseB", False)):
        when = ("20220110", "090000")
        common = dict(patient=("Sweep^" + case, case.upper()), study=generate_uid(), noise=5, seed=len(case) + mprage)
        write_head_series(os.path.join(wml, case, "FLAIR"), "AX FLAIR", 3, when, False, contrast="FLAIR", slices=12, gap=2.0,
                          lesions=((4, 3, 2, 2.5), (-5, -2, -2, 2)), **common)
        if mprage:
            write_head_series(os.path.join(wml, case, "MPRAGE"), "MPRAGE", 2, when, False, slices=12, gap=2.0, **common)
    multiframe = os.path.join(sets, "multiframe")
    os.makedirs(multiframe, exist_ok=True)
    write_multiframe(os.path.join(multiframe, "MF0001.dcm"), 7)
    write_multiframe(os.path.join(multiframe, "MF0002.dcm"), 8, seed=5)
    write_dicom_series(os.path.join(multiframe, "single"), slices=2)


def write_compound_master(sets):
    """The master folder of the breast FGT compound documents (sets/fgt_master) as its users keep it,
    for case SWP: its axial MR series t1_pre_non_FS, the subtraction series sub_1 and sub_2 (DICOMS/
    SWP), the vector ROI about both breasts and the chest wall's front (ROIs), an empty Compound
    folder; and, in sets/fgt_master_parts, the fat-suppressed series the case's input document is
    made of and the breasts' ROI on the cropped grid (roi.raw, bytes x fastest), from which the sweep
    writes T1_Pre_FS/swp_T1_PRE_FS.twk and ROIs/SWP_bilateral_ROI.im. 48 x 30 pixels of 1.6 mm, 8
    slices of 4 mm; low x the patient's right, the chest wall from row 18 to the back, two
    half-ellipsoid breasts of fat in front of it with a ball of fibroglandular tissue in each."""
    w, h, d, wall = 48, 30, 8, 18
    spacing = (1.6, 1.6, 4.0)
    z, y, x = np.meshgrid(np.arange(d) + 0.5, np.arange(h) + 0.5, np.arange(w) + 0.5, indexing="ij")
    breasts = np.zeros((d, h, w), bool)
    fgt = np.zeros((d, h, w), bool)
    for cx in (12.0, 36.0):
        breasts |= (((x - cx) / 9.0) ** 2 + ((wall - y) / 12.0) ** 2 + ((z - d / 2) / 3.5) ** 2 <= 1) & (y < wall)
        fgt |= ((x - cx) ** 2 + (y - (wall - 5)) ** 2 + ((z - d / 2) * 2.5) ** 2 <= 9)
    fgt &= breasts
    texture = 4 * np.sin(x / 2.0) * np.cos(y / 3.0) + np.arange(w * h * d).reshape(d, h, w) % 5
    image = np.where(y >= wall, 200, 0) + np.where(breasts, 300, 0) - np.where(fgt, 150, 0)
    image = np.where(image > 0, image + texture, np.arange(w * h * d).reshape(d, h, w) % 3)
    master = os.path.join(sets, "fgt_master")
    case = os.path.join(master, "DICOMS", "SWP")
    write_dicom_volume(os.path.join(case, "t1_pre_non_FS"), np.rint(image), spacing)
    write_dicom_volume(os.path.join(case, "sub_1"), np.rint(0.5 * image), spacing)
    write_dicom_volume(os.path.join(case, "sub_2"), np.rint(0.25 * image), spacing)
    for folder in ("T1_Pre_FS", "ROIs", "Compound"):
        os.makedirs(os.path.join(master, folder), exist_ok=True)
    rows = wall + 2
    write_vroi(os.path.join(master, "ROIs", "SWP_bilateral_vector.vroi"), [("bilateral", 0, 0, (0, w, 0, rows, 0, d))])
    parts = os.path.join(sets, "fgt_master_parts")
    write_dicom_volume(os.path.join(parts, "fs"), np.rint(0.8 * image), spacing)
    np.ascontiguousarray(breasts[:, :rows, :]).astype(np.uint8).tofile(os.path.join(parts, "roi.raw"))


def main(root):
    global TRUTHS
    files, damaged, source, target, output = (os.path.join(root, n) for n in ("files", "damaged", "source", "target", "output"))
    TRUTHS = os.path.join(root, "truths")
    os.makedirs(TRUTHS, exist_ok=True)
    for folder in (files, damaged, source, target, output, os.path.join(target, "kept")):
        os.makedirs(folder, exist_ok=True)

    write_nifti(os.path.join(files, "fixture.nii"))
    write_truth("fixture.nii", volume()[0], (1.0, 1.0, 2.0))
    write_nifti(os.path.join(files, "fixture4d.nii.gz"), frames=5)
    nib.save(nib.MGHImage(np.transpose(volume()[0], (2, 1, 0)).astype(np.float32), np.eye(4)),
             os.path.join(files, "fixture.mgz"))
    np.save(os.path.join(files, "fixture.npy"), volume()[0])
    # As the array open lays it out with its dialog's own answers: the axes "tzyx", voxels of 1 mm.
    write_truth("fixture.npy", volume()[0], (1.0, 1.0, 1.0))
    write_dicom_series(os.path.join(files, "dicom"))
    write_truth("dicom_IM1.dcm", volume()[0][:1], (1.0, 1.0, 2.0))
    write_text(os.path.join(files, "fixture.txt"),
               "".join("%g\t%g\n" % (10.0 * t, 100 + 20 * t) for t in range(8)))
    write_text(os.path.join(files, "fixture.csv"), "time,value\n0,100\n10,120\n20,140\n")
    write_text(os.path.join(files, "tac.txt"), "".join("%g\t%g\n" % (10.0 * t, 100 + 20 * t) for t in range(8)))
    # Its curve in every voxel of the open's 32 x 32 x 1 grid (its dialog's own size), no noise.
    write_truth("tac.txt", np.broadcast_to(np.array([100.0 + 20 * t for t in range(8)])[:, None, None, None], (8, 1, 32, 32)),
                (1.0, 1.0, 1.0), times=[10.0 * t for t in range(8)])
    write_text(os.path.join(files, "curve.txt"),
               "".join("%g\t%g\n" % (5.0 * t, 1000 * t * np.exp(-t / 3.0)) for t in range(16)))
    write_text(os.path.join(files, "landmarks.txt"), "# x y z (voxels)\n2 2 1\n13 3 2\n8 12 5\n4 10 6\n")
    write_text(os.path.join(files, "task.txt"), "# source ; transform file ; output\n"
               "case2.nii ; %s ; out/case2_moved.nii\n" % os.path.join(files, "transform.vtf"))
    write_text(os.path.join(files, "tasks.tsk"), "# no task\n")
    write_vroi(os.path.join(files, "fixture.vroi"), [("lesion", 0, 4, (2, 7, 2, 7, 1, 4))])
    write_boxes("fixture.vroi", [("lesion", 0, 4, (2, 7, 2, 7, 1, 4))])
    # Each landmark a box two voxels about its point in the plane, none across, at the first time
    # point, labelled by its number.
    write_boxes("landmarks.txt", [(str(k), 0, 0, (x - 2, x + 2, y - 2, y + 2, z, z))
                                  for k, (x, y, z) in enumerate(((2, 2, 1), (13, 3, 2), (8, 12, 5), (4, 10, 6)))])
    write_matlab(files, damaged)
    write_transform(files, damaged)
    write_nifti_damaged(damaged)
    write_view_files(root, files, damaged)
    # Vector ROIs out of range: a time point past 2^31, a box at 1e300, a reversed box, a box wholly
    # outside the volume.
    write_vroi(os.path.join(damaged, "time.vroi"), [("lesion", 4294967295, 4294967295, (2, 7, 2, 7, 1, 4))])
    write_vroi(os.path.join(damaged, "far.vroi"), [("lesion", 0, 4, (2, 1e300, 2, 7, 1, 4))])
    write_vroi(os.path.join(damaged, "reversed.vroi"), [("lesion", 0, 4, (7, 2, 7, 2, 4, 1))])
    write_vroi(os.path.join(damaged, "outside.vroi"), [("lesion", 0, 4, (100, 120, 100, 120, 50, 60))])
    # A bound that is no number; a count of a hundred million ROIs over one; a count of three over
    # one, the file long enough for three (blank lines after it).
    write_vroi(os.path.join(damaged, "nan.vroi"), [("lesion", 0, 4, (2, "nan", 2, 7, 1, 4))])
    write_vroi(os.path.join(damaged, "count.vroi"), [("lesion", 0, 4, (2, 7, 2, 7, 1, 4))], count=100000000)
    write_vroi(os.path.join(damaged, "labels.vroi"), [("lesion", 0, 4, (2, 7, 2, 7, 1, 4))], count=3, padding=40)
    # Curves and landmarks that are no numbers, or out of the volume.
    write_text(os.path.join(damaged, "tac.txt"), "0\t100\n10\tinf\n20\tnan\n30\t1e309\n")
    write_text(os.path.join(damaged, "curve.txt"), "0\t0\n5\tnan\n10\t1e309\n15\t-inf\n")
    write_text(os.path.join(damaged, "landmarks.txt"), "2 2 1\n1e300 3 2\n")
    with open(os.path.join(files, "fixture.npy"), "rb") as f:
        npy = f.read()
    write_bytes(os.path.join(damaged, "truncated.npy"), npy[: len(npy) // 2])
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
    write_users_files(target)
    write_users_files(output)
    write_text(os.path.join(source, "my_notes.txt"), "the user's notes on the cases\n")
    # A normalised trio (outside the head -1) whose T2 misses a quarter of the field of view.
    for suffix, voids in (("t1", 0), ("t2", 64), ("fl", 0)):
        trio = np.ones((8, 8, 4), np.float32)
        trio.reshape(-1)[:voids] = -1
        write_array(os.path.join(source, "case5_%s.proc.nii" % suffix), trio)
    # Subfolders of the user's where jobs write or work: an earlier copy of a DICOM tree of another
    # patient, named as the copy names its folders and files, and notes in a folder named as the
    # PET tag fix names its work folder.
    write_dicom_series(os.path.join(target, "PAT00001", "STU00001", "SER00001"), slices=1,
                       names=lambda z: "IM%06d" % (z + 1), patient=("Archived^Patient", "USER7"))
    os.makedirs(os.path.join(target, "FixTagTempDir"), exist_ok=True)
    write_text(os.path.join(target, "FixTagTempDir", "my_notes.txt"), "the user's notes on the tag fixes\n")
    # An earlier export of the fixtures' series where a DICOM export chooses the same names.
    write_dicom_series(output, slices=2, names=lambda z: "saved_t0000_n%06d.dcm" % z, patient=("Sweep^Case", "SWEEP1"))
    write_sets(os.path.join(root, "sets"))
    write_container(root)
    write_dynamic_sets(os.path.join(root, "sets"))
    write_case_folders(os.path.join(root, "sets"))
    write_compound_master(os.path.join(root, "sets"))
    write_patient_folders(os.path.join(root, "sets"))


if __name__ == "__main__":
    main(sys.argv[1])
