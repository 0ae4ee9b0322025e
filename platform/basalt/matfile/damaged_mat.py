"""Matlab files for the tests of the Matlab layer reader: good ones written by scipy.io.savemat and
damaged ones made from them or put together element by element (MAT v5 layout: a 128-byte header,
then per variable a tag of type and byte count and its data, padded to 8 bytes).

    damaged_mat.py <folder> [w h d t]

writes into <folder>:
  good.mat, good_z.mat, good4.mat  the array vol[x, y, z] = x + 10 y + 100 z of 5 x 4 x 3 doubles,
                                   uncompressed v5, compressed v5 and v4
  trunc.mat, trunc_z.mat, trunc4.mat  the same cut short inside the array's data
  short_data.mat   dimensions 5 x 4 x 3, but the data element holds 10 doubles
  bomb.mat         a compressed variable of about a hundred bytes declaring w x h x d x t doubles
                   (default 1000 x 1000 x 500 x 1) whose data is not there
  unread_z.mat     a compressed array of 4 MiB of zeros that no read asks for (it is no 5 x 4 x 3
                   array), then the array vol of good_z.mat
"""

import struct
import sys
import zlib

import numpy as np
import scipy.io as sio


def tag(kind, count):
    return struct.pack('<II', kind, count)


def padded(data):
    return data + b'\0' * (-len(data) % 8)


def matrix_body(name, dims, declared_bytes, data):
    """A double array's sub-elements: flags, dimensions, name and the real part's tag and data."""
    flags = tag(6, 8) + struct.pack('<II', 6, 0)
    shape = tag(5, 4 * len(dims)) + padded(struct.pack('<%di' % len(dims), *dims))
    label = tag(1, len(name)) + padded(name)
    return flags + shape + label + tag(9, declared_bytes) + padded(data)


def header():
    return b'MATLAB 5.0 MAT-file, damaged on purpose'.ljust(116, b' ') + b'\0' * 8 + struct.pack('<H', 0x0100) + b'IM'


def main():
    folder = sys.argv[1].rstrip('/') + '/'
    dims = [int(v) for v in sys.argv[2:6]] if len(sys.argv) >= 6 else [1000, 1000, 500, 1]
    x, y, z = np.mgrid[0:5, 0:4, 0:3]
    vol = (x + 10 * y + 100 * z).astype(float)
    sio.savemat(folder + 'good.mat', {'vol': vol})
    sio.savemat(folder + 'good_z.mat', {'vol': vol}, do_compression=True)
    sio.savemat(folder + 'good4.mat', {'vol': vol[:, :, 0]}, format='4')
    sio.savemat(folder + 'unread_z.mat', {'other': np.zeros((512, 1024)), 'vol': vol}, do_compression=True)
    for name, cut in (('good.mat', 40), ('good_z.mat', 10), ('good4.mat', 30)):
        data = open(folder + name, 'rb').read()
        open(folder + 'trunc' + name[4:], 'wb').write(data[:-cut])

    body = matrix_body(b'vol', [5, 4, 3], 80, struct.pack('<10d', *range(10)))
    open(folder + 'short_data.mat', 'wb').write(header() + tag(14, len(body)) + body)

    declared = 8
    for d in dims:
        declared *= d
    if dims[3] == 1:
        dims = dims[:3]
    body = matrix_body(b'vol', dims, declared, struct.pack('<d', 1.0))
    element = tag(14, len(body) - 8 + declared) + body
    packed = zlib.compress(element, 9)
    open(folder + 'bomb.mat', 'wb').write(header() + tag(15, len(packed)) + packed)


main()
