"""The volume layers of a Tarnwick document file (".twk"), read without the program.

A document stores each volume layer as its 128-byte volume block (spacing, modality, direction
cosines, whether image positions are kept) followed at once by the frame record, which starts with
the magic "TWKFRM01" (kind, width, height, depth, time points, bits per voxel, bytes per line,
voxel bytes, then the voxels: slices z + t * depth, lines of bytes-per-line bytes; ROI lines hold
one bit per voxel, the leftmost in the most significant bit). Layers come in document order.
"""
import struct

import numpy as np

MAGIC = b"TWKFRM01"
ROI, INTEGER, REAL = 1, 4, 5


class Layer:
    def __init__(self, kind, voxels, spacing, modality, orientation):
        self.kind = kind              # 1 ROI, 4 integer, 5 real
        self.voxels = voxels          # numpy array (t, z, y, x)
        self.spacing = spacing        # x, y, z in mm
        self.modality = modality
        self.orientation = orientation  # row and column direction cosines (patient LPS)

    def xyz(self, t=0):
        """Time point t as an (x, y, z) array, the axis order of nibabel."""
        return self.voxels[t].transpose(2, 1, 0)


def read_layers(path):
    data = open(path, "rb").read()
    layers = []
    at = data.find(MAGIC)
    while at >= 0:
        kind, w, h, d, t, bpv = struct.unpack_from("<6i", data, at + 8)
        line_bytes, n = struct.unpack_from("<2q", data, at + 32)
        raw = np.frombuffer(data, np.uint8, n, at + 48).reshape(t, d, h, line_bytes)
        if kind == ROI:
            voxels = np.unpackbits(raw, axis=3)[..., :w].astype(np.uint8)
        else:
            dtype = {8: "<u1", 16: "<u2", 32: "<u4", 64: "<f8"}[bpv]
            voxels = raw.view(dtype)[..., :w].copy()
        block = data[at - 128:at]
        spacing = struct.unpack_from("<3d", block, 0)
        modality = struct.unpack_from("<i", block, 24)[0]
        orientation = struct.unpack_from("<6d", block, 28)
        layers.append(Layer(kind, voxels, spacing, modality, orientation))
        at = data.find(MAGIC, at + 48 + n)
    return layers


def read_im(path):
    """A ".im" volume file of the program (platform/basalt/io/ImageFiles.h): the voxels (t, z, y, x)
    and the spacing."""
    data = open(path, "rb").read()
    assert data[:8] == b"TWKIM01\n", path
    header, kind, bpv = struct.unpack_from("<3i", data, 8)
    w, h, d, t = struct.unpack_from("<4i", data, 20)
    spacing = struct.unpack_from("<3d", data, 36)
    n, line_bytes = struct.unpack_from("<2q", data, 148)
    raw = np.frombuffer(data, np.uint8, n, header).reshape(t, d, h, line_bytes)
    if kind == ROI:
        return np.unpackbits(raw, axis=3)[..., :w].astype(np.uint8), spacing
    dtype = {8: "<u1", 16: "<u2", 32: "<u4", 64: "<f8"}[bpv]
    return raw.view(dtype)[..., :w].copy(), spacing
