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
    return out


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
