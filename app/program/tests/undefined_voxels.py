#!/usr/bin/env python3
"""Float images holding NaN and infinite voxels beside ordinary ones, as statistics maps, masked
outputs and registration results hold them, and the checks of what the program made of them.

  undefined_voxels.py make <folder>
      nan_patch.nii   64 x 64 x 16 float32 with a 10 x 10 patch of NaN through every slice
      all_nan.nii     8 x 8 x 4 float32 of NaN only
      values.nii, values.mgh, values.nrrd, values.npy, values_dicom/ (a float multi-frame DICOM
      file) and values.npz (the reference): one 32 x 24 x 6 float32 volume of fractional values
      with a patch of NaN, a row of +Inf and a row of -Inf
  undefined_voxels.py stats <RoiStats3D.txt> <folder>
      the statistics are those of the defined voxels: their count, minimum, maximum and mean
  undefined_voxels.py kept <image file> <folder>
      the file read by nibabel holds every NaN, +Inf and -Inf of the reference and its other
      values unchanged (compared as sorted values: a format's axis order does not matter)
"""
import os
import re
import sys

import numpy as np


def reference():
    x, y, z = np.mgrid[0:32, 0:24, 0:6]
    data = (3.25 * x + 0.5 * y + 7 * z + 0.125).astype(np.float32)
    data[4:12, 5:15, :] = np.nan
    data[20:26, 2, :] = np.inf
    data[20:26, 20, 1:5] = -np.inf
    return data


def write_dicom(folder, data):
    # A parametric map of float pixels, written as the DICOM family's float series are.
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, '..', '..', '..', 'platform', 'basalt', 'dicom', 'testdata'))
    import make_series
    os.makedirs(folder, exist_ok=True)
    frames = np.ascontiguousarray(data.transpose(2, 1, 0))  # slices of rows of columns
    make_series.float_file(os.path.join(folder, 'map.dcm'), frames, make_series.PARAMETRIC_MAP, False)


def make(folder):
    import nibabel as nib
    os.makedirs(folder, exist_ok=True)
    patch = (np.arange(64 * 64 * 16) % 997).reshape(64, 64, 16).astype(np.float32) / 7
    patch[20:30, 20:30, :] = np.nan
    nib.save(nib.Nifti1Image(patch, np.eye(4)), os.path.join(folder, 'nan_patch.nii'))
    nib.save(nib.Nifti1Image(np.full((8, 8, 4), np.nan, np.float32), np.eye(4)), os.path.join(folder, 'all_nan.nii'))

    data = reference()
    np.savez(os.path.join(folder, 'values.npz'), data=data)
    affine = np.diag([1.0, 1.0, 2.0, 1.0])
    nib.save(nib.Nifti1Image(data, affine), os.path.join(folder, 'values.nii'))
    nib.save(nib.MGHImage(data, affine), os.path.join(folder, 'values.mgh'))
    np.save(os.path.join(folder, 'values.npy'), data)
    header = ('NRRD0004\ntype: float\ndimension: 3\nsizes: %d %d %d\nspacings: 1 1 2\nencoding: raw\n'
              'endian: little\n\n' % data.shape)
    with open(os.path.join(folder, 'values.nrrd'), 'wb') as out:
        out.write(header.encode('ascii') + data.astype('<f4').tobytes(order='F'))
    write_dicom(os.path.join(folder, 'values_dicom'), data)


def stats(text_path, folder):
    text = open(text_path, encoding='utf-8').read()
    data = np.load(os.path.join(folder, 'values.npz'))['data'].astype(np.float64)
    defined = data[np.isfinite(data)]

    def field(name):
        match = re.search(r'^' + re.escape(name) + r'\s*:=\s*(\S+)', text, re.M)
        if not match:
            sys.exit('%s lacks "%s":\n%s' % (text_path, name, text[:600]))
        return float(match.group(1))

    got = {'Volume (vox)': field('Volume (vox)'), 'Signal Min': field('Signal Min'),
           'Signal Max': field('Signal Max'), 'Signal Mean': field('Signal Mean')}
    want = {'Volume (vox)': defined.size, 'Signal Min': defined.min(), 'Signal Max': defined.max(),
            'Signal Mean': defined.mean()}
    wrong = ['%s: %r, not %r' % (k, got[k], want[k]) for k in want
             if not np.isclose(got[k], want[k], rtol=1e-6, atol=0)]
    if wrong:
        sys.exit('the statistics of %s are not those of the defined voxels: %s' % (text_path, '; '.join(wrong)))


def kept(image_path, folder):
    import nibabel as nib
    got = np.asarray(nib.load(image_path).dataobj, dtype=np.float64).ravel()
    want = np.load(os.path.join(folder, 'values.npz'))['data'].astype(np.float64).ravel()
    counts = lambda v: (int(np.isnan(v).sum()), int(np.isposinf(v).sum()), int(np.isneginf(v).sum()))
    if got.size != want.size or counts(got) != counts(want):
        sys.exit('%s: %d voxels, (NaN, +Inf, -Inf) = %s; the file read held %d, %s' %
                 (image_path, got.size, counts(got), want.size, counts(want)))
    g, w = np.sort(got[np.isfinite(got)]), np.sort(want[np.isfinite(want)])
    if not np.allclose(g, w, rtol=1e-6, atol=0):
        sys.exit('%s: the finite values changed' % image_path)


if __name__ == '__main__':
    {'make': make, 'stats': stats, 'kept': kept}[sys.argv[1]](*sys.argv[2:])
