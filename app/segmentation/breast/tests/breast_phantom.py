#!/usr/bin/python3
"""Breast MR phantoms of the breast tests, written by nibabel (axial, 0.8 x 0.8 x 2 mm voxels, the
array's x across the patient with low x on the patient's right, y from anterior to posterior),
with their truth as NIfTI masks and the reference numbers in <folder>/reference.json.

    breast_phantom.py phantom <folder> [seed]   the chest wall (200) from row WALL to the back,
                                                 two half-ellipsoid breasts of fat (300) in front
                                                 of it with FGT spheres (150) of known volume, air
                                                 |N(0, 5)| (a magnitude image), noise N(0, 5) on
                                                 the tissue, all times a smooth field of +-20 %
    breast_phantom.py master <folder>            a master folder of the compound documents: for
                                                 case ABC the pydicom MR series t1_pre_non_FS
                                                 (the phantom), sub_1 (half the signal on 1 mm
                                                 pixels, 128 x 77) and sub_2 (a quarter, on the
                                                 phantom's grid), a fat-suppressed series in
                                                 <folder>/fs_ABC (for the input document), the
                                                 vector ROI file and the cropped ROI as roi.raw;
                                                 case DEF without its series; sub1.raw: sub_1
                                                 resliced by scipy (doubles, x fastest)
    breast_phantom.py cases <folder> <n>         n two-layer phantom cases for the batches:
                                                 case_<k>.nii (phantom with other FGT spheres) and
                                                 case_<k>_breast.nii (both breasts), truth FGT
                                                 percentages in reference.json
"""
import json
import os
import sys

import nibabel as nib
import numpy as np

W, H, D = 160, 96, 40
SPACING = (0.8, 0.8, 2.0)
WALL = 56                      # first row of the chest wall
CENTRES = (40.0, 120.0)        # breast centres (x); the midline lies at W / 2
AXES = (30.0, 40.0, 15.0)      # breast semi-axes in voxels (x, anterior depth, z)


def affine():
    # DICOM axial: x to the patient's left, y to the back; RAS files flip x and y.
    a = np.diag([-SPACING[0], -SPACING[1], SPACING[2], 1.0])
    return a


def save(path, data, dtype):
    nib.save(nib.Nifti1Image(np.asarray(data).astype(dtype), affine()), path)


def make(seed, spheres):
    rng = np.random.default_rng(seed)
    x, y, z = np.mgrid[:W, :H, :D].astype(float)
    cx, cy, cz = x + 0.5, y + 0.5, z + 0.5
    chest = y >= WALL
    breasts = []
    for xc in CENTRES:
        inside = ((cx - xc) / AXES[0]) ** 2 + ((WALL - cy) / AXES[1]) ** 2 + ((cz - D / 2) / AXES[2]) ** 2 <= 1
        breasts.append(inside & (y < WALL))
    fgt = np.zeros(x.shape, bool)
    for (sx, sy, sz, r) in spheres:
        fgt |= ((cx - sx) * SPACING[0]) ** 2 + ((cy - sy) * SPACING[1]) ** 2 + ((cz - sz) * SPACING[2]) ** 2 <= r * r
    breast = breasts[0] | breasts[1]
    fgt &= breast
    data = np.zeros(x.shape)
    data[chest] = 200
    data[breast] = 300
    data[fgt] = 150
    field = 1 + 0.2 * ((cx - W / 2) / (W / 2)) * np.cos(np.pi * (cy / H - 0.5)) * np.cos(np.pi * (cz / D - 0.5))
    data = np.abs(data * field + rng.normal(0, 5, data.shape))
    return np.rint(data).astype(np.uint16), chest, breasts, fgt


# FGT spheres (centre x, y, z in voxels, radius in mm): away from the skin and the chest wall.
SPHERES = [(30, 36, 14, 9.0), (50, 36, 26, 9.0), (40, 30, 20, 6.0),
           (110, 36, 26, 9.0), (130, 36, 14, 8.0), (120, 30, 20, 6.0)]


def phantom(folder, seed):
    data, chest, breasts, fgt = make(seed, SPHERES)
    os.makedirs(folder, exist_ok=True)
    save(os.path.join(folder, 'breast.nii'), data, np.uint16)
    body = chest | breasts[0] | breasts[1]
    for name, mask in (('body', body), ('fgt', fgt), ('right_breast', breasts[0]), ('left_breast', breasts[1]),
                       ('chest', chest)):
        save(os.path.join(folder, name + '.nii'), mask, np.uint8)
    voxel = SPACING[0] * SPACING[1] * SPACING[2]
    half = 2.0 / 3.0 * np.pi * AXES[0] * AXES[1] * AXES[2] * voxel
    ref = {
        'analytic_body_mm3': W * (H - WALL) * D * voxel + 2 * half,
        'voxel_mm3': voxel,
        'wall': WALL,
        'midline': W / 2,
        'fgt_cm3': {'right': float((fgt & breasts[0]).sum() * voxel / 1000),
                    'left': float((fgt & breasts[1]).sum() * voxel / 1000)},
        'fat_cm3': {'right': float((breasts[0] & ~fgt).sum() * voxel / 1000),
                    'left': float((breasts[1] & ~fgt).sum() * voxel / 1000)},
    }
    with open(os.path.join(folder, 'reference.json'), 'w') as f:
        json.dump(ref, f)
    with open(os.path.join(folder, 'reference.txt'), 'w') as f:
        f.write('analytic_body_mm3 %r\nwall %d\nmidline %r\n' % (ref['analytic_body_mm3'], WALL, W / 2))
        for side in ('right', 'left'):
            f.write('fgt_%s_cm3 %r\nfat_%s_cm3 %r\n' % (side, ref['fgt_cm3'][side], side, ref['fat_cm3'][side]))


MR = "1.2.840.10008.5.1.4.1.1.4"


def write_series(folder, vol, spacing, description, number):
    """vol: (x, y, z) stored values; slices along z from position (0, 0, 0) in DICOM patient axes."""
    import pydicom
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid
    os.makedirs(folder, exist_ok=True)
    series = generate_uid()
    for k in range(vol.shape[2]):
        ds = Dataset()
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = MR
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        meta.ImplementationClassUID = "1.2.826.0.1.3680043.8.498.1"
        ds.file_meta = meta
        ds.is_little_endian = True
        ds.is_implicit_VR = False
        ds.SOPClassUID = MR
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.Modality = "MR"
        ds.PatientName = "Phantom^Breast"
        ds.PatientID = "TW50"
        ds.StudyInstanceUID = "1.2.826.0.1.3680043.8.498.50"
        ds.StudyDate = "20240105"
        ds.SeriesInstanceUID = series
        ds.SeriesNumber = number
        ds.SeriesDescription = description
        ds.FrameOfReferenceUID = "1.2.826.0.1.3680043.8.498.51"
        ds.InstanceNumber = k + 1
        ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
        ds.ImagePositionPatient = [spacing[0] / 2 - 0.4, spacing[1] / 2 - 0.4, spacing[2] * k]
        ds.SliceLocation = spacing[2] * k
        ds.SliceThickness = spacing[2]
        ds.PixelSpacing = [spacing[1], spacing[0]]
        ds.Rows, ds.Columns = vol.shape[1], vol.shape[0]
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated = 16
        ds.BitsStored = 16
        ds.HighBit = 15
        ds.PixelRepresentation = 0
        ds.PixelData = np.ascontiguousarray(vol[:, :, k].T).astype(np.uint16).tobytes()
        ds.save_as(os.path.join(folder, "MR_%03d.dcm" % (k + 1)), write_like_original=False)


def master(folder):
    from scipy import ndimage
    data, chest, breasts, fgt = make(21, SPHERES)
    case = os.path.join(folder, 'DICOMS', 'ABC')
    write_series(os.path.join(case, 't1_pre_non_FS'), data, SPACING, 't1_pre_non_FS', 3)
    # sub_1 on 1 mm pixels: the half signal sampled at the centres of the coarser grid.
    half = (data.astype(float) * 0.5)
    w1, h1 = int(W * SPACING[0] / 1.0), int(H * SPACING[1] / 1.0)
    gx = (np.arange(w1) + 0.5) * 1.0 / SPACING[0] - 0.5
    gy = (np.arange(h1) + 0.5) * 1.0 / SPACING[1] - 0.5
    X, Y, Z = np.meshgrid(gx, gy, np.arange(D), indexing='ij')
    sub1 = ndimage.map_coordinates(half, [X, Y, Z], order=1, mode='nearest')
    write_series(os.path.join(case, 'sub_1'), np.rint(sub1), (1.0, 1.0, SPACING[2]), 'sub_1', 4)
    write_series(os.path.join(case, 'sub_2'), np.rint(data * 0.25), SPACING, 'sub_2', 5)
    write_series(os.path.join(folder, 'fs_ABC'), np.rint(data * 0.8), SPACING, 't1_pre_FS', 6)
    # sub_1 brought back onto the phantom's grid by scipy, as the reslicing should give it.
    px = (np.arange(W) + 0.5) * SPACING[0] / 1.0 - 0.5
    py = (np.arange(H) + 0.5) * SPACING[1] / 1.0 - 0.5
    X, Y, Z = np.meshgrid(px, py, np.arange(D), indexing='ij')
    back = ndimage.map_coordinates(np.rint(sub1), [X, Y, Z], order=1, mode='nearest')
    np.ascontiguousarray(back.transpose(2, 1, 0)).astype('<f8').tofile(os.path.join(folder, 'sub1.raw'))
    roi = (breasts[0] | breasts[1])[:, :WALL + 8, :]
    np.ascontiguousarray(roi.transpose(2, 1, 0)).astype(np.uint8).tofile(os.path.join(folder, 'roi.raw'))
    os.makedirs(os.path.join(folder, 'ROIs'), exist_ok=True)
    box = {'x0': 0, 'x1': W, 'y0': 0, 'y1': WALL + 8, 'z0': 0, 'z1': D}
    lines = ['Number of ROIs=1', 'Roi Label=bilateral', 'color=65535', 't0=0', 't1=0']
    lines += ['%s=%e' % (k, float(box[k])) for k in ('x0', 'x1', 'y0', 'y1', 'z0', 'z1')]
    open(os.path.join(folder, 'ROIs', 'ABC_bilateral_vector.vroi'), 'wb').write(
        ''.join(l + '\n' for l in lines).encode('utf-16-le'))
    os.makedirs(os.path.join(folder, 'DICOMS', 'DEF'), exist_ok=True)


def cases(folder, n):
    os.makedirs(folder, exist_ok=True)
    truth = {}
    for k in range(n):
        rng = np.random.default_rng(100 + k)
        spheres = []
        for xc in CENTRES:
            for _ in range(2 + k % 3):
                spheres.append((xc + rng.uniform(-12, 12), rng.uniform(32, 40), D / 2 + rng.uniform(-5, 5),
                                rng.uniform(5.0, 9.0)))
        data, chest, breasts, fgt = make(k, spheres)
        breast = breasts[0] | breasts[1]
        save(os.path.join(folder, 'case_%d.nii' % k), data, np.uint16)
        save(os.path.join(folder, 'case_%d_breast.nii' % k), breast, np.uint8)
        truth['case_%d' % k] = float(100.0 * fgt.sum() / breast.sum())
    with open(os.path.join(folder, 'reference.json'), 'w') as f:
        json.dump({'fgt_percent': truth}, f)
    with open(os.path.join(folder, 'reference.txt'), 'w') as f:
        for name, value in truth.items():
            f.write('%s %r\n' % (name, value))


if __name__ == '__main__':
    if sys.argv[1] == 'phantom':
        phantom(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 7)
    elif sys.argv[1] == 'master':
        master(sys.argv[2])
    elif sys.argv[1] == 'cases':
        cases(sys.argv[2], int(sys.argv[3]))
