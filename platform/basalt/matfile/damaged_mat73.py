"""MAT v7.3 (HDF5) files for the tests and the fuzz seeds of the Matlab layer reader: the damaged
ones are the good ones with a few bytes changed, each change one that made the library, when it
still ran in the program, crash the program, read for a minute or ask for gigabytes.

    damaged_mat73.py <folder of the good files> <folder to write to>

The good files, good73.mat and good73_z.mat (fuzz_seeds/), were written by the library itself
(Mat_CreateVer with MAT_FT_MAT73): the array vol[x, y, z] = x + 10 y + 100 z of 5 x 4 x 3 doubles,
as an HDF5 file behind the 512-byte MAT header, uncompressed and compressed (deflate chunks). The
offsets below are those of these two files: writing them anew with another library version moves
every structure, so they are kept as they are.
"""

import sys

# name: (good file, [(offset, new bytes)], what the change is and what the library made of it)
DAMAGES = {
    'crash73.mat': ('good73_z.mat', [(0x5E1, b'\xff')],
                    'a chunk dimension in the compressed array\'s layout grows by 2**32: the library '
                    'reads outside its buffers and the process ends on a segmentation fault'),
    'slow73.mat': ('good73.mat', [(0x57F, b'\xff')],
                   'the element size of the array\'s datatype becomes 4 GB: 4 GB asked for and about '
                   'a minute and a half of reading before the refusal'),
}


def h5py_class_as_variable_string(path):
    """A v7.3 file as h5py writes one: the array's MATLAB_class attribute a variable-length string,
    which the library does not read (it stops listing the variables there): the refusal must say
    what the file holds rather than take it for a damaged file."""
    import h5py
    import numpy as np
    with h5py.File(path, 'w', userblock_size=512) as f:
        f.create_dataset('vol', data=np.arange(60, dtype='f8').reshape(3, 4, 5)).attrs['MATLAB_class'] = 'double'
    head = b'MATLAB 7.3 MAT-file, Platform: GLNXA64, Created on: Mon Jan  1 00:00:00 2024 HDF5 schema 1.00 .'
    with open(path, 'r+b') as f:
        f.write((head.ljust(116, b' ') + b'\0' * 8 + b'\x00\x02IM').ljust(512, b'\0'))


def main():
    source = sys.argv[1].rstrip('/') + '/'
    target = sys.argv[2].rstrip('/') + '/'
    for name, (good, changes, _why) in DAMAGES.items():
        data = bytearray(open(source + good, 'rb').read())
        for offset, new in changes:
            data[offset:offset + len(new)] = new
        open(target + name, 'wb').write(bytes(data))
    h5py_class_as_variable_string(target + 'class_as_variable_string73.mat')


main()
