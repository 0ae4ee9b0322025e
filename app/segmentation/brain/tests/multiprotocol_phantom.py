#!/usr/bin/python3
"""A brain examination of several MR protocols at several visits, written by pydicom into one folder
(one file per slice, uint16, one 70 x 72 x 48 grid of 1.8 x 2 x 2.5 mm voxels written as axial
slices, or as sagittal slices of 1.8 mm), for the multi-protocol workflows' tests.

    multiprotocol_phantom.py <folder> <visits> <protocol>[,<protocol>...] [extras]

The head is a set of ellipsoids about the grid's centre: CSF (semi-axes 52, 60, 48 mm), grey matter
(48, 56, 44), white matter (40, 48, 36) with two CSF ventricles and three small spheres (5 mm radius)
of a fourth tissue inside the white matter, far apart, so that a registration error shows as a
shift of their centroids. The tissue levels per protocol are in LEVELS; visit v multiplies every
level by GAIN[v]; noise SD 12. A voxel shows the mean level of the tissues at 3 x 3 x 3 points
spread over it (the partial volume a scanner's voxel integrates): sampled at its centre alone, every
series would carry the staircase of the fixed grid rather than of its own moved head, an error of up
to half a voxel at every edge that hides the motion between series. Series s of the run (visit-major, protocol order) shows the head moved
by a known rigid motion (MOTION[s]: rotations about x, y, z in degrees about the head centre, then a
translation in mm); the first series (the first protocol of visit 0) is not moved. The series are
written in reverse order with series numbers counting down, so that only the acquisition date and
time give their order; visit v is acquired on day v (2024-03-01 + v years), protocol p at 09:00 + 10
min x p.

extras (comma-separated): "big" writes 192 x 192 x 120 voxels of 1.2 mm instead (the benchmark's size),
"sagittal" writes every series as sagittal slices, "warp" replaces the
rigid motions by smooth deformations (up to 3 mm, a different one per series, none for the first),
"4d" adds a 4D series (protocol "DCE PERFUSION", 8 slices x 4 time points),
"sag" a sagittal series (protocol "SAG MPRAGE"), "lower" a copy of the first series whose protocol is
the first protocol in lower case. <folder>/truth.json holds the levels, gains and motions.
"""
import json
import os
import sys

import numpy as np
import pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

MR = '1.2.840.10008.5.1.4.1.1.4'
SHAPE = (48, 72, 70)            # z, y, x
SPACING = (1.8, 2.0, 2.5)       # x, y, z mm
LEVELS = {                      # background, CSF, GM, WM, spheres
    'AX T1': (0, 200, 600, 900, 1170),
    'AX T2': (0, 1100, 700, 500, 1000),
    'AX FLAIR': (0, 100, 800, 600, 1000),
    'MPRAGE': (0, 200, 600, 900, 1170),
    'QC Phantom Sagittal MPRAGE': (0, 200, 600, 900, 1170),
}
GAIN = (1.0, 1.15, 0.9, 1.05)
MOTION = [
    (0, 0, 0, 0, 0, 0),
    (3, -2, 4, 2.5, -3.0, 1.5),
    (-4, 3, -2, -3.5, 2.0, -2.0),
    (2, 4, -3, 4.0, 1.0, -2.5),
    (-3, -4, 3, -2.0, -4.0, 3.0),
    (4, -3, -4, 1.5, 3.5, 4.0),
    (-2, 2, 5, -4.0, -1.5, -3.5),
    (5, 1, 2, 3.0, 4.5, 1.0),
    (-5, -2, -1, -1.0, -2.5, -4.5),
]
SPHERES = ((15.0, 18.0, 10.0), (-18.0, -14.0, 8.0), (5.0, -20.0, -14.0))
ORIGIN = (-63.0, -72.0, -60.0)  # patient position of voxel (0, 0, 0)


def rotation(ax, ay, az):
    ax, ay, az = np.radians([ax, ay, az])
    rx = np.array([[1, 0, 0], [0, np.cos(ax), -np.sin(ax)], [0, np.sin(ax), np.cos(ax)]])
    ry = np.array([[np.cos(ay), 0, np.sin(ay)], [0, 1, 0], [-np.sin(ay), 0, np.cos(ay)]])
    rz = np.array([[np.cos(az), -np.sin(az), 0], [np.sin(az), np.cos(az), 0], [0, 0, 1]])
    return rz @ ry @ rx


def centre():
    return np.array([ORIGIN[i] + SPACING[i] * ((SHAPE[2 - i] - 1) / 2.0) for i in range(3)])


def labels(motion, warp, x, y, z):
    """Tissue labels 0..4 of the head moved by motion (or deformed by warp number warp) at the grid
    positions (x, y, z) (voxel units, any shape)."""
    p = np.stack([ORIGIN[0] + SPACING[0] * x, ORIGIN[1] + SPACING[1] * y, ORIGIN[2] + SPACING[2] * z], -1)
    c = centre()
    r = rotation(*motion[:3])
    # The moved head at p shows the still head at q = R^T (p - c - t).
    q = (p - c - np.array(motion[3:])) @ r
    if warp:
        # The deformed head at p shows the still head at p - d(p), d smooth and at most 3 mm.
        u = p - c
        ph = 0.7 * warp
        d = np.stack([3.0 * np.sin(2 * np.pi * u[..., 1] / 140 + ph),
                      2.5 * np.sin(2 * np.pi * u[..., 2] / 130 + 2 * ph),
                      2.0 * np.sin(2 * np.pi * u[..., 0] / 120 + 3 * ph)], -1)
        q = u - d
    X, Y, Z = q[..., 0], q[..., 1], q[..., 2]

    def ell(a, b, cc, dx=0.0, dy=0.0, dz=0.0):
        return ((X - dx) / a) ** 2 + ((Y - dy) / b) ** 2 + ((Z - dz) / cc) ** 2 <= 1

    lab = np.zeros(X.shape, np.uint8)
    lab[ell(52, 60, 48)] = 1
    lab[ell(48, 56, 44)] = 2
    lab[ell(40, 48, 36)] = 3
    lab[ell(4, 12, 6, -8, 4, 4) | ell(4, 12, 6, 8, 4, 4)] = 1
    for s in SPHERES:
        lab[ell(5, 5, 5, *s)] = 4
    return lab


def tissues(motion, warp=0):
    """The share of each tissue 0..4 in every voxel (5, z, y, x): the labels at 3 x 3 x 3 points spread
    evenly over the voxel, as a voxel integrates what it holds. Every tissue is thicker than a voxel,
    so a voxel whose own label and its 26 neighbours' agree lies wholly in that tissue; only the
    others are sampled."""
    z, y, x = np.mgrid[:SHAPE[0], :SHAPE[1], :SHAPE[2]].astype(float)
    lab = labels(motion, warp, x, y, z)
    share = np.stack([(lab == k).astype(np.float32) for k in range(5)])
    padded = np.pad(lab, 1, mode='edge')
    mixed = np.zeros(lab.shape, bool)
    for dz in (0, 1, 2):
        for dy in (0, 1, 2):
            for dx in (0, 1, 2):
                mixed |= padded[dz:dz + SHAPE[0], dy:dy + SHAPE[1], dx:dx + SHAPE[2]] != lab
    ez, ey, ex = np.nonzero(mixed)
    counts = np.zeros((5, ez.size), np.float32)
    offsets = (-1 / 3, 0.0, 1 / 3)
    for a in offsets:
        for b in offsets:
            for c in offsets:
                sub = labels(motion, warp, ex + a, ey + b, ez + c)
                for k in range(5):
                    counts[k] += sub == k
    share[:, ez, ey, ex] = counts / 27.0
    return share


def write_slice(path, pixels, *, study, series, frame, number, protocol, date, seconds, position, row, col,
                spacing, thickness, instance, extra=None):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = MR
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(path, {}, file_meta=meta, preamble=b'\0' * 128)
    ds.SpecificCharacterSet = 'ISO_IR 100'
    ds.SOPClassUID = MR
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.PatientName, ds.PatientID = 'Phantom^Brain', 'MP001'
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = series
    ds.FrameOfReferenceUID = frame
    ds.StudyDate = date
    ds.StudyTime = '090000'
    ds.SeriesDescription = protocol
    ds.ProtocolName = protocol
    ds.SeriesNumber = number
    ds.InstanceNumber = instance
    ds.Modality = 'MR'
    ds.Manufacturer = 'Test'
    h, m = int(seconds // 3600), int(seconds % 3600 // 60)
    ds.AcquisitionDate = date
    ds.AcquisitionTime = '%02d%02d%09.6f' % (h, m, seconds - 3600 * h - 60 * m)
    ds.ImagePositionPatient = [float('%.6f' % v) for v in position]
    ds.ImageOrientationPatient = [float(v) for v in list(row) + list(col)]
    ds.PixelSpacing = [spacing[1], spacing[0]]
    ds.SliceThickness = thickness
    ds.SpacingBetweenSlices = thickness
    ds.Rows, ds.Columns = pixels.shape
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = 'MONOCHROME2'
    ds.BitsAllocated = 16
    ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 0
    for keyword, value in (extra or {}).items():
        setattr(ds, keyword, value)
    ds.PixelData = np.ascontiguousarray(pixels).astype(np.uint16).tobytes()
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(path, write_like_original=False)


def image(share, protocol, gain, rng):
    levels = np.array(LEVELS.get(protocol, LEVELS['AX T1']), float) * gain
    data = np.tensordot(levels, share, axes=1)
    data = np.where(share[0] < 1, data + rng.normal(0, 12, data.shape), 0)
    return np.clip(np.rint(data), 0, 65535).astype(np.uint16)


def axial(folder, tag, volume, *, study, frame, number, protocol, date, seconds, extra_of=None, times=1, z0=0):
    series = generate_uid()
    os.makedirs(folder, exist_ok=True)
    for t in range(times):
        vol = volume[t] if times > 1 else volume
        for k in range(vol.shape[0]):
            z = z0 + k
            write_slice(os.path.join(folder, '%s_%02d_%03d.dcm' % (tag, t, k)), vol[k], study=study, series=series,
                        frame=frame, number=number, protocol=protocol, date=date, seconds=seconds + 4.0 * t,
                        position=(ORIGIN[0], ORIGIN[1], ORIGIN[2] + SPACING[2] * z), row=(1, 0, 0), col=(0, 1, 0),
                        spacing=SPACING, thickness=SPACING[2], instance=t * vol.shape[0] + k + 1,
                        extra=extra_of(t) if extra_of else None)


def sagittal(folder, tag, volume, *, study, frame, number, protocol, date, seconds):
    series = generate_uid()
    os.makedirs(folder, exist_ok=True)
    for i in range(volume.shape[2]):  # rows along y, columns along z
        write_slice(os.path.join(folder, '%s_%03d.dcm' % (tag, i)), volume[:, :, i].T, study=study, series=series,
                    frame=frame, number=number, protocol=protocol, date=date, seconds=seconds,
                    position=(ORIGIN[0] + SPACING[0] * i, ORIGIN[1], ORIGIN[2]), row=(0, 0, 1), col=(0, 1, 0),
                    spacing=(SPACING[2], SPACING[1]), thickness=SPACING[0], instance=i + 1)


def main():
    global SHAPE, SPACING, ORIGIN
    folder, visits, protocols = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(',')
    extras = sys.argv[4].split(',') if len(sys.argv) > 4 else []
    if 'big' in extras:
        SHAPE, SPACING, ORIGIN = (120, 192, 192), (1.2, 1.2, 1.2), (-115.0, -115.0, -72.0)
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(45)
    study, frame = generate_uid(), generate_uid()
    runs = []
    for v in range(visits):
        for p, protocol in enumerate(protocols):
            runs.append((v, p, protocol))
    number = 100
    first_image = None
    for s in reversed(range(len(runs))):
        v, p, protocol = runs[s]
        if 'warp' in extras:
            share = tissues(MOTION[0], s)
        else:
            share = tissues(MOTION[s % len(MOTION)])
        img = image(share, protocol, GAIN[v], rng)
        if s == 0:
            first_image = img
        date = '%04d0301' % (2024 + v)
        write = sagittal if 'sagittal' in extras else axial
        # 'samenumber': each protocol keeps its series number at every visit, as a scanner's protocol does.
        write(os.path.join(folder, 'series_%02d' % s), 'im', img, study=study, frame=frame,
              number=100 + p if 'samenumber' in extras else number,
              protocol=protocol, date=date, seconds=9 * 3600 + 600 * p)
        number -= 1
    if '4d' in extras:
        share = tissues(MOTION[0])
        vols = np.stack([image(share[:, 20:28], protocols[0], 1.0 + 0.1 * t, rng) for t in range(4)])
        axial(os.path.join(folder, 'dce'), 'dce', vols, study=study, frame=frame, number=200,
              protocol='DCE PERFUSION', date='20240301', seconds=11 * 3600, times=4, z0=20,
              extra_of=lambda t: {'TemporalPositionIdentifier': t + 1})
    if 'sag' in extras:
        img = image(tissues(MOTION[0]), protocols[0], 1.0, rng)
        series = generate_uid()
        sub = os.path.join(folder, 'sagittal')
        os.makedirs(sub, exist_ok=True)
        for i in range(8, SHAPE[2] - 8, 2):  # sagittal slices: rows along y, columns along z
            pix = img[:, :, i].T
            write_slice(os.path.join(sub, 'sag_%03d.dcm' % i), pix, study=study, series=series, frame=frame,
                        number=300, protocol='SAG MPRAGE', date='20240301', seconds=12 * 3600,
                        position=(ORIGIN[0] + SPACING[0] * i, ORIGIN[1], ORIGIN[2]), row=(0, 0, 1),
                        col=(0, 1, 0), spacing=(SPACING[2], SPACING[1]), thickness=2 * SPACING[0], instance=i + 1)
    if 'lower' in extras:
        axial(os.path.join(folder, 'lower'), 'low', first_image, study=study, frame=frame, number=400,
              protocol=protocols[0].lower(), date='20240301', seconds=13 * 3600)
    with open(os.path.join(folder, 'truth.json'), 'w') as f:
        json.dump({'levels': LEVELS, 'gain': GAIN, 'motion': MOTION, 'spheres': SPHERES,
                   'runs': [[v, p] for v, p, _ in runs]}, f)


if __name__ == '__main__':
    main()
