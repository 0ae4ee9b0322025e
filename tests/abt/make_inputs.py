#!/usr/bin/python3
"""The inputs of the automatic build test, written with numpy, nibabel and pydicom from fixed seeds.

    make_inputs.py [<root>]     writes the input files below into <root> (default: this folder)

The input documents are made from these files by the program itself (make_documents.sh) and the
references by a re-baseline run (scripts/abt-rebaseline.sh); verify_references.py checks them.

Folders (the data-tree names of the tests):
    MGH/                T1.mgz (uint8 head phantom) and three label volumes (int32) of its tissues
    NIFTI/              filtered_func_data.nii (4D int16, 8 time points), MPRAGE_7mm.nii (3D, 7 mm voxels)
    TwkSaveLoad_1/      source.nii, the image of the saved document
    Radiomics2D/        kidney_int.nii and pet_fdg4d.nii, the sources of the radiomics documents
    Bical/              Rchecker128.im, the checkerboard, and Rchecker128_ExpLinX/Y/Z.im under a bias field
    WMlesionsFLAIR/, EdgeWave/SingleSlice*, Bical/Brain_*, IDIF/   the core group's phantoms (core_inputs.py)
    DICOM_Load/...      the DICOM series of the load cases (see dicom_series below)
    DIDU/..., LoadTacAs4D/, DynamicAggregate/   the dynamic group (see dynamic_inputs.py, kinetic_inputs.py)
    DIDU/BM3/, BloodVesselSegmentation/   the dynamic group's feature tests (dynamic_feature_inputs.py)
    Vol4D_PCA/          V4D.nii (4D int16, 6 time points mixed from three temporal patterns)
    LungSegCurrTm3D/    LungMri.nii (4D int16, 3 time points: body, two lungs, trachea)
    MouseHolder/        MouseHolder_Coronal.nii (3D int16, four animals in a holder)
    KidneySegFAP/       the segmentation workflows' phantoms (see segmentation_inputs.py)
    QM24_RegistrationManual/  landmark registration pairs (prostate ANALYZE, monkey, MPRAGE/PET) and
                        their landmark lists (*_list.vroi)
    the other registration tests' folders (see registration_inputs.py)
"""
import os
import sys

import numpy as np
import nibabel as nib

from registration_inputs import rotation

HERE = os.path.dirname(os.path.abspath(__file__))


def ellipsoid(shape, centre, radii):
    z, y, x = np.meshgrid(*[np.arange(n, dtype=float) for n in shape], indexing="ij")
    return ((x - centre[0]) / radii[0]) ** 2 + ((y - centre[1]) / radii[1]) ** 2 + ((z - centre[2]) / radii[2]) ** 2 <= 1


def head_phantom(rng, shape=(36, 44, 40)):
    """A head of scalp, grey matter, white matter and ventricles in x, y, z order; labels and T1 image."""
    d, h, w = shape[2], shape[1], shape[0]
    c = (w / 2 - 0.5, h / 2 - 0.5, d / 2 - 0.5)
    head = ellipsoid((d, h, w), c, (w * 0.45, h * 0.45, d * 0.45))
    brain = ellipsoid((d, h, w), c, (w * 0.36, h * 0.37, d * 0.36))
    white = ellipsoid((d, h, w), c, (w * 0.26, h * 0.27, d * 0.25))
    ventricles = ellipsoid((d, h, w), (c[0] - 3, c[1], c[2]), (2.5, 6, 3)) | ellipsoid((d, h, w), (c[0] + 3, c[1], c[2]), (2.5, 6, 3))
    labels = np.zeros((d, h, w), np.int32)
    labels[head] = 0
    labels[brain] = 3            # cortex
    labels[white] = 2            # cerebral white matter
    labels[ventricles] = 4       # lateral ventricle
    labels[:, :, w // 2:][labels[:, :, w // 2:] == 3] = 42
    labels[:, :, w // 2:][labels[:, :, w // 2:] == 2] = 41
    labels[:, :, w // 2:][labels[:, :, w // 2:] == 4] = 43
    t1 = np.where(head, 40, 0) + np.where(brain, 40, 0) + np.where(white, 40, 0) - np.where(ventricles, 100, 0)
    t1 = np.clip(t1 + rng.normal(0, 3, t1.shape), 0, 255).astype(np.uint8)
    # nibabel's arrays are x, y, z
    return np.ascontiguousarray(t1.transpose(2, 1, 0)), np.ascontiguousarray(labels.transpose(2, 1, 0))


def write_mgh(root, rng):
    folder = os.path.join(root, "MGH")
    os.makedirs(folder, exist_ok=True)
    t1, labels = head_phantom(rng)
    # The conformed orientation of the segmentation tool: LIA, 1 mm (here with a shifted centre).
    affine = np.array([[-1.0, 0, 0, 18.0], [0, 0, 1.0, -20.0], [0, -1.0, 0, 22.0], [0, 0, 0, 1]])
    nib.save(nib.MGHImage(t1, affine), os.path.join(folder, "T1.mgz"))
    # Three parcellations: the cortex split into regions of the atlas code ranges.
    x = np.arange(labels.shape[0])[:, None, None]
    for name, first, step in (("aparc.a2009s+aseg", 11101, 8), ("aparc.DKTatlas+aseg", 1002, 6), ("aparc+aseg", 1001, 5)):
        parcel = labels.copy()
        cortex = (labels == 3) | (labels == 42)
        code = first + (x // step).astype(np.int32) + np.where(labels == 42, 1000, 0)
        parcel[cortex] = np.broadcast_to(code, labels.shape)[cortex]
        nib.save(nib.MGHImage(parcel.astype(np.int32), affine), os.path.join(folder, name + ".mgz"))


def write_nifti(root, rng):
    folder = os.path.join(root, "NIFTI")
    os.makedirs(folder, exist_ok=True)
    # A functional run: 32 x 32 x 10 voxels of 3 x 3 x 4 mm, 8 volumes 2 s apart, a block response.
    shape = (32, 32, 10)
    base = np.zeros(shape)
    x, y, z = np.meshgrid(*[np.arange(n) for n in shape], indexing="ij")
    brain = ((x - 15.5) / 13) ** 2 + ((y - 15.5) / 14) ** 2 + ((z - 4.5) / 5) ** 2 <= 1
    base[brain] = 600 + 8 * z[brain]
    active = brain & (((x - 10) ** 2 + (y - 20) ** 2) < 10)
    data = np.zeros(shape + (8,), np.int16)
    for t in range(8):
        frame = base + rng.normal(0, 5, shape) * brain
        if t in (2, 3, 4):
            frame[active] += 30
        data[..., t] = np.round(frame).astype(np.int16)
    affine = np.diag([-3.0, 3.0, 4.0, 1.0])
    affine[:3, 3] = [46.5, -46.5, -18.0]
    img = nib.Nifti1Image(data, affine)
    img.header.set_xyzt_units("mm", "sec")
    img.header["pixdim"][4] = 2.0
    img.set_qform(affine, 1)
    img.set_sform(affine, 1)
    nib.save(img, os.path.join(folder, "filtered_func_data.nii"))
    # A 3D T1 at 7 mm isotropic: an oblique slab of the head phantom (float32 values).
    t1, _ = head_phantom(rng, (24, 28, 24))
    c, s = np.cos(np.radians(12)), np.sin(np.radians(12))
    rot = np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])
    affine = np.eye(4)
    affine[:3, :3] = rot * 7.0
    affine[:3, 3] = [-80.0, -95.0, -70.0]
    img = nib.Nifti1Image(t1.astype(np.float32) * 1.5, affine)
    img.set_qform(affine, 1)
    img.set_sform(affine, 1)
    nib.save(img, os.path.join(folder, "MPRAGE_7mm.nii"))


def write_save_load(root, rng):
    folder = os.path.join(root, "TwkSaveLoad_1")
    os.makedirs(folder, exist_ok=True)
    t1, _ = head_phantom(rng, (40, 40, 12))
    affine = np.diag([0.9, 0.9, 3.0, 1.0])
    nib.save(nib.Nifti1Image(t1.astype(np.uint16) * 7, affine), os.path.join(folder, "source.nii"))


def write_im(path, voxels, spacing, modality=1):
    """A ".im" volume file of the program (the layout of platform/basalt/io/ImageFiles.h) from an
    integer or float64 array (x, y, z): no image positions, no dynamic records, no unit."""
    import struct
    bits = voxels.dtype.itemsize * 8
    w, h, d = voxels.shape
    line_bytes = w * voxels.dtype.itemsize
    real = voxels.dtype == np.float64
    data = np.ascontiguousarray(voxels.transpose(2, 1, 0)).astype("<f8" if real else "<u%d" % voxels.dtype.itemsize).tobytes()
    header = b"TWKIM01\n" + struct.pack("<3i", 172, 5 if real else 4, bits) + struct.pack("<4i", w, h, d, 1)
    header += struct.pack("<3d", *spacing) + struct.pack("<6d", 1, 0, 0, 0, 1, 0) + struct.pack("<i", modality)
    header += bytes(26) + bytes(2) + struct.pack("<2i", 0, 0) + struct.pack("<2q", len(data), line_bytes)
    header += struct.pack("<2i", 0, 0)
    assert len(header) == 172
    with open(path, "wb") as f:
        f.write(header + data)


def write_raw_cases(root, rng):
    folder = os.path.join(root, "IMsaveDICOMload_Compare")
    os.makedirs(folder, exist_ok=True)
    t1, _ = head_phantom(rng, (32, 36, 10))
    write_im(os.path.join(folder, "test_case_unsigned_char.im"), t1.astype(np.uint8), (0.8, 0.8, 2.0))
    write_im(os.path.join(folder, "test_case_unsigned_int.im"), t1.astype(np.uint32) * 211 + 70000, (1.2, 1.2, 3.0))


def write_linear_sources(root, rng):
    """The images that the program converts linearly (make_documents.sh): integer and real."""
    folder = os.path.join(root, "VolLinearConversion")
    os.makedirs(folder, exist_ok=True)
    t1, _ = head_phantom(rng, (28, 30, 8))
    affine = np.diag([1.2, 1.2, 3.0, 1.0])
    nib.save(nib.Nifti1Image(t1.astype(np.uint16) * 5, affine), os.path.join(folder, "source_int.nii"))
    real = t1.astype(np.float64) * 0.37 - 12.5 + rng.normal(0, 0.01, t1.shape)
    nib.save(nib.Nifti1Image(real, affine), os.path.join(folder, "source_real.nii"))


def write_kidney(root, rng):
    """A right kidney (cortex, medulla, pelvis) in fat, 40 x 36 x 10 voxels of 1.5 x 1.5 x 4 mm, for
    the texture maps."""
    folder = os.path.join(root, "UralMSTG")
    os.makedirs(folder, exist_ok=True)
    shape = (10, 36, 40)
    c = (19.5, 17.5, 4.5)
    kidney = ellipsoid(shape, c, (13, 9, 4))
    medulla = ellipsoid(shape, c, (8, 5, 3))
    pelvis = ellipsoid(shape, (c[0] - 3, c[1], c[2]), (3, 2, 2))
    image = np.full(shape, 300.0)
    image[kidney] = 900
    image[medulla] = 600
    image[pelvis] = 150
    image += rng.normal(0, 25, shape)
    write_im(os.path.join(folder, "RightKidney.im"), np.clip(image, 0, 4000).astype(np.uint16).transpose(2, 1, 0),
             (1.5, 1.5, 4.0))


def write_tau(root, rng):
    """A tau PET of three slices (real values) whose uptake runs along bright curved ridges."""
    folder = os.path.join(root, "PET_ridges")
    os.makedirs(folder, exist_ok=True)
    y, x = np.mgrid[0:64, 0:64].astype(float)
    slices = []
    for z in range(3):
        ridge = np.exp(-((np.hypot(x - 32, y - 30) - 18 - 2 * np.sin(x / 5 + z)) / 2.0) ** 2)
        ridge += 0.7 * np.exp(-((y - 0.4 * x - 12 - z) / 1.8) ** 2)
        slices.append(1.0 + 2.5 * ridge + rng.normal(0, 0.05, x.shape))
    data = np.stack(slices, axis=-1).transpose(1, 0, 2)
    nib.save(nib.Nifti1Image(data, np.diag([2.0, 2.0, 2.0, 1.0])), os.path.join(folder, "pet_tau.nii"))


def write_radiomics(root, rng):
    """The sources of the 2D radiomics (make_documents.sh adds each one's ROI by a threshold): a
    kidney of integer voxels mostly within the test's range 12..80 (cortex, medulla and pelvis in
    fat, 40 x 36 x 5 voxels of 1.2 x 1.2 x 4 mm; ROI 20..200), and a cropped dynamic FDG PET of real
    voxels (24 x 22 x 4 voxels, four frames; ROI 8000..200000 at the first frame)."""
    folder = os.path.join(root, "Radiomics2D")
    os.makedirs(folder, exist_ok=True)
    shape = (5, 36, 40)
    c = (19.5, 17.5, 2.0)
    kidney = ellipsoid(shape, c, (14, 10, 3.2))
    medulla = ellipsoid(shape, c, (9, 6, 2.2))
    pelvis = ellipsoid(shape, (c[0] - 3, c[1], c[2]), (3, 2, 1.5))
    image = np.full(shape, 6.0)
    image[kidney] = 62
    image[medulla] = 38
    image[pelvis] = 24
    image += rng.normal(0, 6, shape) * (image > 10)
    data = np.clip(np.round(image), 0, 200).astype(np.uint16).transpose(2, 1, 0)
    nib.save(nib.Nifti1Image(data, np.diag([1.2, 1.2, 4.0, 1.0])), os.path.join(folder, "kidney_int.nii"))
    shape = (4, 22, 24)
    lesion = ellipsoid(shape, (11.5, 10.5, 1.5), (7, 6, 1.8))
    hot = ellipsoid(shape, (9.5, 9.5, 1.5), (3, 3, 1.2))
    frames = []
    for t in range(4):
        frame = np.full(shape, 1500.0) + rng.normal(0, 150, shape)
        frame[lesion] = 20000 + 6000 * t + rng.normal(0, 2500, lesion.sum())
        frame[hot] += 30000 + 10000 * t
        frames.append(frame.transpose(2, 1, 0))
    img = nib.Nifti1Image(np.stack(frames, axis=-1).astype(np.float32), np.diag([2.0, 2.0, 3.0, 1.0]))
    img.header.set_xyzt_units("mm", "sec")
    img.header["pixdim"][4] = 60.0
    nib.save(img, os.path.join(folder, "pet_fdg4d.nii"))


def bical_checker(shape=(24, 48, 48), block=8):
    """The checkerboard of the BiCal tests (z, y, x): cubes of 100 and 200."""
    z, y, x = np.indices(shape)
    return np.where(((x // block) + (y // block) + (z // block)) % 2 == 0, 100.0, 200.0)


def write_bical(root, rng):
    """The BiCal checkerboard phantoms: Rchecker128.im (the checkerboard, real voxels of 6.5 x 6.5 x
    13 mm (48 x 48 x 24), a field of view of 312 mm, so that the test's field precision of 300 mm fits a field of
    degree one) and the same under a multiplicative bias field exp(k u) rising along x, y or z
    (Rchecker128_ExpLinX/Y/Z.im), with a little noise."""
    folder = os.path.join(root, "Bical")
    os.makedirs(folder, exist_ok=True)
    checker = bical_checker()
    spacing = (6.5, 6.5, 13.0)
    write_im(os.path.join(folder, "Rchecker128.im"), checker.transpose(2, 1, 0).copy(), spacing)
    for axis, name in ((2, "X"), (1, "Y"), (0, "Z")):
        u = np.indices(checker.shape)[axis] / (checker.shape[axis] - 1.0) - 0.5
        biased = checker * np.exp(0.5 * u) + rng.normal(0, 1.0, checker.shape)
        write_im(os.path.join(folder, "Rchecker128_ExpLin%s.im" % name), biased.transpose(2, 1, 0).copy(), spacing)


def vol4d_curves(rng, shape=(14, 12, 6), times=6):
    """Voxel curves (x, y, z, t) mixed from three temporal patterns of distinct strength plus noise,
    so that every principal component is well defined (distinct variances)."""
    t = np.arange(times, dtype=float)
    patterns = np.stack([np.ones(times), t / times, np.exp(-((t - 2.5) / 1.2) ** 2)])
    weights = rng.normal(0, 1, shape + (3,)) * np.array([60.0, 25.0, 10.0]) + np.array([500.0, 0.0, 0.0])
    curves = weights @ patterns + rng.normal(0, 2.0, shape + (times,))
    return np.round(curves).astype(np.int16)


def write_vol4d_pca(root, rng):
    """The 4D volume of the principal-component test (the program saves it as V4D.twk)."""
    folder = os.path.join(root, "Vol4D_PCA")
    os.makedirs(folder, exist_ok=True)
    nib.save(nib.Nifti1Image(vol4d_curves(rng), np.diag([2.0, 2.0, 3.0, 1.0])), os.path.join(folder, "V4D.nii"))


def write_lung_mri(root, rng):
    """A dynamic lung MR of three time points (the program saves it as LungMri.twk): a bright body,
    two dark lungs either side of a dark trachea in the middle, breathing by one voxel between time
    points; 56 x 44 x 12 voxels of 3 x 3 x 6 mm."""
    folder = os.path.join(root, "LungSegCurrTm3D")
    os.makedirs(folder, exist_ok=True)
    shape = (12, 44, 56)  # z, y, x
    frames = []
    for t in range(3):
        body = ellipsoid(shape, (27.5, 21.5, 5.5), (25, 19, 40))
        left = ellipsoid(shape, (40.5, 22.5, 6.0 + 0.5 * t), (8, 11, 6 + t * 0.5))
        right = ellipsoid(shape, (14.5, 22.5, 6.0 + 0.5 * t), (8, 11, 6 + t * 0.5))
        z, y, x = np.meshgrid(*[np.arange(n, dtype=float) for n in shape], indexing="ij")
        trachea = ((x - 27.5) ** 2 + (y - 18.5) ** 2 <= 2.6 ** 2) & (z >= 1) & (z <= 10) & body
        image = np.where(body, 900.0, 5.0)
        image[left | right] = 40.0
        image[trachea] = 20.0
        frames.append(image + rng.normal(0, 8, shape))
    data = np.clip(np.stack(frames, axis=-1), 0, 4000).astype(np.int16).transpose(2, 1, 0, 3)
    nib.save(nib.Nifti1Image(data, np.diag([3.0, 3.0, 6.0, 1.0])), os.path.join(folder, "LungMri.nii"))


def write_vroi_list(path, points, labels=None):
    """Landmarks (voxel indices x, y, z) as a vector-ROI file: each a box two voxels wide centred
    on the landmark's voxel (the program reads a landmark at its box centre less half a voxel).
    make_documents.sh loads these lists in the program, which writes the landmark files."""
    lines = ["Number of ROIs=%d" % len(points)]
    for k, p in enumerate(points):
        lines.append("Roi Label=%s" % (labels[k] if labels else "LM%02d" % (k + 1)))
        lines += ["color=65280", "t0=0", "t1=0"]
        for axis, c in zip("xyz", p):
            lines += ["%s0=%e" % (axis, c - 0.5), "%s1=%e" % (axis, c + 1.5)]
    with open(path, "wb") as f:
        f.write("".join(line + "\n" for line in lines).encode("utf-16-le"))


# The landmark pairs of the registration tests: target voxel index p maps to source voxel index
# A p + b (A, b in voxel indices of the two grids), so that the source image is the target's anatomy
# moved; verify_references.py refits the transforms to the landmark files.
LANDMARK_CASES = {
    # name: (shape x, y, z, spacing, rotation degrees, shift voxels, landmark count)
    "prostate": ((40, 36, 16), (1.0, 1.0, 2.0), (2.0, -3.0, 6.0), (1.6, -2.2, 0.7), 24),
    "monkey": ((32, 32, 14), (1.5, 1.5, 2.0), (0.0, 0.0, 8.0), (2.0, 1.0, 0.5), 3),
    "pet": ((30, 34, 12), (2.0, 2.0, 3.0), (3.0, 0.0, -5.0), (-1.5, 2.5, 0.4), 6),
}


def landmark_motion(case):
    shape, spacing, degrees, shift, _ = LANDMARK_CASES[case]
    scale = np.diag(spacing)
    centre = (np.array(shape) - 1) / 2.0
    a = np.linalg.inv(scale) @ rotation(degrees) @ scale    # rigid in millimetres
    b = centre + np.array(shift) - a @ centre
    return a, b


def anatomy(rng, shape, kind):
    """A smooth integer image: nested ellipsoids, an off-centre nodule, gentle noise."""
    c = (np.array(shape) - 1) / 2.0
    grid = np.meshgrid(*[np.arange(n, dtype=float) for n in shape], indexing="ij")
    def blob(centre, radii):
        return np.exp(-sum(((g - q) / r) ** 2 for g, q, r in zip(grid, centre, radii)))
    image = 400 * blob(c, c * 0.8) + 700 * blob(c + np.array([3, -2, 1]), c * 0.35)
    image += 500 * blob(c + np.array([-shape[0] * 0.2, shape[1] * 0.15, 0]), (3, 3, 2))
    if kind == "pet":
        image = 1500 * blob(c + np.array([2, 0, 0]), c * 0.3) + 200 * blob(c, c * 0.7)
    return np.clip(image + rng.normal(0, 3, shape), 0, 4000).astype(np.int16)


def landmark_pair(rng, case):
    """The target image, the source image (the target's anatomy under the case's motion) and the
    landmark lists (target and source voxel indices)."""
    from scipy import ndimage
    shape, _, _, _, count = LANDMARK_CASES[case]
    target = anatomy(rng, shape, case)
    a, b = landmark_motion(case)
    inverse = np.linalg.inv(a)
    # output index q of the source: its anatomy at the target index A^-1 (q - b)
    source = ndimage.affine_transform(target.astype(float), inverse, -inverse @ b, order=1, mode="nearest")
    source = np.round(source).astype(np.int16)
    margin = np.array([4, 4, 2])
    points = rng.uniform(margin, np.array(shape) - 1 - margin, (count, 3)).round(1)
    return target, source, points, points @ a.T + b


def write_landmark_cases(root, rng):
    """The landmark registration inputs: an MRI and an ultrasound of a prostate (ANALYZE pairs),
    with 24 landmark pairs; a monkey head pair with three; an MPRAGE and a PET with six. The
    program makes the landmark files and documents of them (make_documents.sh)."""
    folder = os.path.join(root, "QM24_RegistrationManual")
    os.makedirs(folder, exist_ok=True)
    names = {"prostate": ("prost_MRI", "prost_US"), "monkey": ("MonkeyTarget", "MonkeySource"),
             "pet": ("mprage", "pet")}
    for case, (target_name, source_name) in names.items():
        target, source, target_points, source_points = landmark_pair(rng, case)
        spacing = LANDMARK_CASES[case][1]
        for name, image in ((target_name, target), (source_name, source)):
            if case == "prostate":
                img = nib.AnalyzeImage(image, np.diag(list(spacing) + [1.0]))
                nib.save(img, os.path.join(folder, name + ".img"))
            else:
                nib.save(nib.Nifti1Image(image, np.diag(list(spacing) + [1.0])), os.path.join(folder, name + ".nii"))
        write_vroi_list(os.path.join(folder, target_name + "_list.vroi"), target_points)
        write_vroi_list(os.path.join(folder, source_name + "_list.vroi"), source_points)


def write_mouse_holder(root, rng):
    """A holder of four animals in two columns of chambers (the program saves it as
    MouseHolder_Coronal.twk): bright bodies (above the threshold 3000) on a dim holder, 1 x 1 x 2 mm
    voxels, chambers 8 mm or more apart."""
    folder = os.path.join(root, "MouseHolder")
    os.makedirs(folder, exist_ok=True)
    shape = (10, 48, 44)  # z, y, x
    image = np.full(shape, 120.0)
    for k, (cx, cy) in enumerate(((11.5, 11.5), (31.5, 12.5), (11.5, 34.5), (32.5, 35.5))):
        body = ellipsoid(shape, (cx, cy, 4.5 + (k % 2)), (6 + k % 2, 7, 3.5))
        image[body] = 3600 + 150 * k
    image += rng.normal(0, 30, shape)
    data = np.clip(image, 0, 30000).astype(np.int16).transpose(2, 1, 0)
    nib.save(nib.Nifti1Image(data, np.diag([1.0, 1.0, 2.0, 1.0])), os.path.join(folder, "MouseHolder_Coronal.nii"))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else HERE
    write_mgh(root, np.random.default_rng(59001))
    write_nifti(root, np.random.default_rng(59002))
    write_save_load(root, np.random.default_rng(59003))
    write_raw_cases(root, np.random.default_rng(59004))
    write_linear_sources(root, np.random.default_rng(59005))
    write_kidney(root, np.random.default_rng(59006))
    write_tau(root, np.random.default_rng(59007))
    write_radiomics(root, np.random.default_rng(59009))
    write_bical(root, np.random.default_rng(59010))
    # The core group's FLAIR, EdgeWave slice, BiCal brains and input-function series.
    sys.path.insert(0, HERE)
    import core_inputs
    core_inputs.write_all(root)
    # The dynamic group's cases and documents' layers.
    sys.path.insert(0, HERE)
    import dynamic_inputs
    dynamic_inputs.write_all(root)
    import kinetic_inputs
    kinetic_inputs.write_all(root)
    import dynamic_feature_inputs
    dynamic_feature_inputs.write_all(root)
    import segmentation_inputs
    segmentation_inputs.write_all(root)
    write_vol4d_pca(root, np.random.default_rng(60101))
    write_lung_mri(root, np.random.default_rng(60102))
    write_landmark_cases(root, np.random.default_rng(60103))
    write_mouse_holder(root, np.random.default_rng(60104))
    import registration_inputs
    registration_inputs.write_all(root)
    if os.path.exists(os.path.join(HERE, "dicom_series.py")):
        sys.path.insert(0, HERE)
        import dicom_series
        dicom_series.write_all(root)


if __name__ == "__main__":
    main()
