"""The DICOM load references against pydicom's reading of the same files (verify_references.py).

A 3D load holds the volume of the named file: the images of its series with its b-value (or time
point), in slice order along the normal of the images, with the modality LUT applied. A 4D load
holds every volume of the series in time order (b-value, temporal position or frame time).
"""
import os

import numpy as np
import pydicom

import twkfile

# (folder, file, reference, mode) of the DICOM group's load cases.
CASES = [
    ("DICOM_Load/CT_Mouse_Electrodes", "1.2.826.0.1.3417726.3.28640.20170210144933716.dcm", "VolA.twk", 1),
    ("DICOM_Load/IVIM_GE_BRAIN", "I223", "VolD.twk", 2),
    ("DICOM_Load/JP2k_samples", "874.dcm", "BrainJp2k.twk", 1),
    ("DICOM_Load/IntermingledVolumes", "IM1", "DiffusionIntermingled3vol.twk", 2),
    ("DICOM_Load/DWI_Example1", "IM17", "VolA.twk", 2),
    ("DICOM_Load/IVIM_GE_BRAIN", "I138", "VolA.twk", 1),
    ("DICOM_Load/IVIM_GE_BRAIN", "I177", "VolB.twk", 1),
    ("DICOM_Load/IVIM_GE_BRAIN", "I176", "VolC.twk", 1),
    ("DICOM_Load/MovingSliceDicom", "20c/0881.IMA", "VolA.twk", 2),
    ("DICOM_Load/MovingSliceDicom", "20c/1050.IMA", "VolC.twk", 1),
    ("DICOM_Load/IVIM_Example1", "IM_0007", "Example1.twk", 2),
    ("DICOM_Load/MovingSliceDicom", "20c/1052.IMA", "VolB.twk", 2),
    ("DicomLoad4D", "1_0064.dcm", "VolD.twk", 2),
]


def time_key(ds):
    for keyword in ("DiffusionBValue", "TemporalPositionIdentifier", "FrameReferenceTime"):
        if keyword in ds:
            return float(ds.data_element(keyword).value)
    return 0.0


def derived_kind(ds):
    kinds = ("TRACEW", "TRACE", "ADC", "EADC", "FA", "COLFA", "MD", "TENSOR", "ISOTROPIC", "EXP")
    values = list(ds.get("ImageType", []))
    if values and values[0] == "DERIVED":
        for value in values:
            if value in kinds:
                return value
    return ""


def normal_position(ds):
    """The image's position along the normal of its orientation."""
    o = np.array(ds.ImageOrientationPatient, float)
    return round(float(np.dot(np.cross(o[:3], o[3:]), np.array(ds.ImagePositionPatient, float))), 2)


def item_volumes(folder, named, mode):
    """The volumes of the DICOM tree item that the load takes: for a 3D load the images of the named
    file's kind within its series (a derived kind is a sub-series of its own), for a 4D load the
    series' acquired images. At each slice position the images are the time points, ordered by
    b-value, temporal position or frame time; a series whose images share no position is one stack.
    Each volume is in slice order along the normal, modality LUT applied."""
    target = pydicom.dcmread(named)
    images = []
    for base, _, files in os.walk(folder):
        for name in files:
            try:
                ds = pydicom.dcmread(os.path.join(base, name))
            except Exception:
                continue
            if "PixelData" in ds and ds.SeriesInstanceUID == target.SeriesInstanceUID:
                images.append(ds)
    if mode == 1:
        images = [d for d in images if derived_kind(d) == derived_kind(target)]
    elif any(not derived_kind(d) for d in images):
        images = [d for d in images if not derived_kind(d)]
    normal = np.cross(np.array(target.ImageOrientationPatient[:3], float), np.array(target.ImageOrientationPatient[3:], float))
    where = lambda d: round(float(np.dot(normal, np.array(d.ImagePositionPatient, float))), 2)
    rescaled = lambda d: d.pixel_array * float(getattr(d, "RescaleSlope", 1)) + float(getattr(d, "RescaleIntercept", 0))
    positions = sorted(set(where(d) for d in images))
    if len(positions) == len(images):
        return [np.stack([rescaled(d) for d in sorted(images, key=where)])]
    volumes = {}
    for ds in images:
        volumes.setdefault(time_key(ds), []).append(ds)
    return [np.stack([rescaled(d) for d in sorted(volumes[key], key=where)]) for key in sorted(volumes)]


def check_case(root, problems, folder, file, reference, mode):
    layers = twkfile.read_layers(os.path.join(root, folder, reference))
    label = "%s/%s" % (folder, reference)
    if not layers:
        problems.append("%s: no volume layer" % label)
        return
    voxels = layers[0].voxels.astype(np.float64)  # t, z, y, x
    expected = np.stack(item_volumes(os.path.join(root, folder), os.path.join(root, folder, file), mode))
    if voxels.shape != expected.shape:
        problems.append("%s: shape %s, pydicom %s" % (label, voxels.shape, expected.shape))
        return
    difference = np.abs(voxels - expected).max()
    if difference > 1e-6 * max(1.0, np.abs(expected).max()):
        problems.append("%s: voxels differ from pydicom's rescaled arrays by up to %g" % (label, difference))


# Series whose volumes dcm2niix also makes (one NIfTI each): folder, reference, series number.
NIIX_CASES = [
    ("DICOM_Load/CT_Mouse_Electrodes", "VolA.twk", 3),
    ("DICOM_Load/JP2k_samples", "BrainJp2k.twk", 7),
    ("DicomLoad4D", "VolD.twk", 2),
]


def check_niix(root, problems, folder, reference, series):
    """dcm2niix's volume of the series holds the reference's voxels: per time point, the same sorted
    values (dcm2niix turns the images into its own axis order, so the comparison is orientation free)
    and the same slice, row and column counts."""
    import glob
    import shutil
    import subprocess
    import tempfile
    import nibabel as nib
    if not shutil.which("dcm2niix"):
        problems.append("dcm2niix is missing (apt-get install dcm2niix)")
        return
    layers = twkfile.read_layers(os.path.join(root, folder, reference))
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["dcm2niix", "-o", out, "-f", "%s", os.path.join(root, folder)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found = glob.glob(os.path.join(out, "%d.nii" % series))
        if not found:
            problems.append("%s/%s: dcm2niix made no volume of series %d" % (folder, reference, series))
            return
        data = np.asanyarray(nib.load(found[0]).get_fdata())
    if data.ndim == 3:
        data = data[..., None]
    voxels = layers[0].voxels.astype(np.float64)
    if sorted(data.shape[:3]) != sorted(voxels.shape[1:]) or data.shape[3] != voxels.shape[0]:
        problems.append("%s/%s: shape %s, dcm2niix %s" % (folder, reference, voxels.shape, data.shape))
        return
    for t in range(voxels.shape[0]):
        if np.abs(np.sort(voxels[t].ravel()) - np.sort(data[..., t].ravel())).max() > 1e-4:
            problems.append("%s/%s: time point %d holds other values than dcm2niix's volume" % (folder, reference, t))


def checks(root, problems, skipped):
    out = []
    for folder, file, reference, mode in CASES:
        if "%s/%s" % ("/" + folder, reference) in skipped:
            continue
        out.append(("%s/%s" % (folder, reference),
                    lambda f=folder, n=file, r=reference, m=mode: check_case(root, problems, f, n, r, m)))
    for folder, reference, series in NIIX_CASES:
        out.append(("%s/%s" % (folder, reference),
                    lambda f=folder, r=reference, n=series: check_niix(root, problems, f, r, n)))
    if "ABT_PET_LoadAverage" not in skipped:
        out.append(("PetWorkflow/DicomLoad/PET_DynAverage_ref.im", lambda: check_pet_average(root, problems)))
    if "ABT_RotateAndScale" not in skipped:
        for order in (0, 1):
            reference = "RotateScale/RotateScale_Interp%d.twk" % order
            out.append((reference, lambda r=reference, o=order: check_rotate_scale(root, problems, r, o)))
    return out


def rotation_matrix(ax, ay, az):
    """Rz Ry Rx of angles in degrees: turned about x, then y, then z."""
    ax, ay, az = np.radians([ax, ay, az])
    rx = np.array([[1, 0, 0], [0, np.cos(ax), -np.sin(ax)], [0, np.sin(ax), np.cos(ax)]])
    ry = np.array([[np.cos(ay), 0, np.sin(ay)], [0, 1, 0], [-np.sin(ay), 0, np.cos(ay)]])
    rz = np.array([[np.cos(az), -np.sin(az), 0], [np.sin(az), np.cos(az), 0], [0, 0, 1]])
    return rz @ ry @ rx


def check_rotate_scale(root, problems, reference, order):
    """The rotate-and-scale reference (45 degrees about x, y and z, voxels of half the source's
    finest spacing, turned about the volume's centre) against scipy.ndimage.affine_transform of
    pydicom's volume at the same interpolation order (0 nearest, 1 linear), inside the source.
    Integer voxels hold the rounded value, so linear results agree to 0.5; nearest-neighbour
    results agree exactly except at exact ties between two source voxels."""
    from scipy import ndimage
    folder = os.path.join(root, "RotateScale")
    first = pydicom.dcmread(os.path.join(folder, "IM_0001.dcm"))
    source = item_volumes(folder, os.path.join(folder, "IM_0003.dcm"), 1)[0].transpose(2, 1, 0)  # x, y, z
    source_spacing = np.array([float(v) for v in first.PixelSpacing][::-1] + [float(first.SliceThickness)])
    o = np.array(first.ImageOrientationPatient, float)
    source_axes = np.column_stack([o[:3], o[3:], np.cross(o[:3], o[3:])])
    layers = twkfile.read_layers(os.path.join(root, reference))
    if len(layers) != 1:
        problems.append("%s: %d layers, 1 expected" % (reference, len(layers)))
        return
    layer = layers[0]
    got = layer.xyz().astype(np.float64)
    spacing = np.array(layer.spacing)
    if not np.allclose(spacing, source_spacing.min() / 2.0, atol=1e-9):
        problems.append("%s: spacing %s, %g expected" % (reference, spacing, source_spacing.min() / 2.0))
        return
    row, column = np.array(layer.orientation[:3]), np.array(layer.orientation[3:])
    axes = np.column_stack([row, column, np.cross(row, column)])
    turn = source_axes.T @ axes
    if np.abs(turn - rotation_matrix(45.0, 45.0, 45.0)).max() > 1e-9:
        problems.append("%s: orientation %s is not the source's turned by 45 degrees about x, y, z"
                        % (reference, layer.orientation))
        return
    n, m = np.array(source.shape, float), np.array(got.shape, float)
    matrix = turn * spacing[None, :] / source_spacing[:, None]
    offset = (n - 1) / 2 - matrix @ ((m - 1) / 2)
    expected = ndimage.affine_transform(source, matrix, offset, output_shape=got.shape, order=order, mode="constant",
                                        cval=0.0)
    where = (matrix @ np.indices(got.shape).reshape(3, -1) + offset[:, None]).reshape((3,) + got.shape)
    inside = np.all((where >= 0) & (where <= (n - 1)[:, None, None, None]), axis=0)
    if order == 0:
        tie = np.any(np.abs(where - np.floor(where) - 0.5) < 1e-9, axis=0)
        inside &= ~tie
        bound = 1e-6
    else:
        bound = 0.5 + 1e-6 if layer.kind == twkfile.INTEGER else 1e-6
    difference = np.abs(got - expected)[inside]
    if inside.sum() < got.size // 10:
        problems.append("%s: only %d voxels inside the source" % (reference, inside.sum()))
    elif difference.max() > bound:
        problems.append("%s: differs from scipy's affine_transform (order %d) by up to %g at %d voxels"
                        % (reference, order, difference.max(), int((difference > bound).sum())))


def check_pet_average(root, problems):
    folder = os.path.join(root, "PetWorkflow", "DicomLoad")
    voxels, _ = twkfile.read_im(os.path.join(folder, "PET_DynAverage_ref.im"))
    volumes = np.stack(item_volumes(folder, os.path.join(folder, "PET_0001.dcm"), 2))
    expected = volumes.mean(axis=0)
    if voxels.shape[1:] != expected.shape:
        problems.append("PET_DynAverage_ref.im: shape %s, numpy %s" % (voxels.shape, expected.shape))
    elif np.abs(voxels[0] - expected).max() > 1e-9 * max(1.0, np.abs(expected).max()):
        problems.append("PET_DynAverage_ref.im: differs from numpy's mean over time by up to %g"
                        % np.abs(voxels[0] - expected).max())
