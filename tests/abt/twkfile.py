"""The volume layers of a Tarnwick document file (".twk"), read without the program.

A document stores each volume layer as its 128-byte volume block (spacing, modality, direction
cosines, whether image positions are kept) followed at once by the frame record, which starts with
the magic "TWKFRM01" (kind, width, height, depth, time points, bits per voxel, bytes per line,
voxel bytes, then the voxels: slices z + t * depth, lines of bytes-per-line bytes; ROI lines hold
one bit per voxel, the leftmost in the most significant bit). Layers come in document order.
"""
import os
import struct

import numpy as np

MAGIC = b"TWKFRM01"
ROI, INTEGER, REAL = 1, 4, 5
# The fields of a dynamic record (DYNCRD), in the order of the file.
DYN_FIELDS = ("time", "timeEnd", "echoTime", "inversionTime", "bValue", "spinLockTime", "flipAngle",
              "repetitionTime", "reserved")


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


def write_im(path, voxels, spacing, kind=INTEGER, modality=1, positions=None, dyn=None, dyndim=0,
             bits=16):
    """A ".im" file (platform/basalt/io/ImageFiles.h) of an x, y, z[, t] array: integer voxels of
    the given bits, real (64-bit) voxels or a ROI; axial orientation; image positions (one per
    slice, patient mm) and dynamic records (dicts of DYNCRD fields, one per time point) when given."""
    if voxels.ndim == 3:
        voxels = voxels[..., None]
    w, h, d, t = voxels.shape
    slices = np.ascontiguousarray(voxels.transpose(3, 2, 1, 0))  # t, z, y, x
    if kind == ROI:
        line_bytes = (w + 15) // 16 * 2
        packed = np.packbits(slices != 0, axis=3)
        lines = np.zeros(slices.shape[:3] + (line_bytes,), np.uint8)
        lines[..., :packed.shape[3]] = packed
        data, bpv = lines.tobytes(), 1
    elif kind == REAL:
        line_bytes, bpv = w * 8, 64
        data = slices.astype("<f8").tobytes()
    else:
        bpv = bits
        line_bytes = w * bits // 8
        assert slices.min() >= 0 and slices.max() < 2 ** bits, path
        data = slices.astype("<u%d" % (bits // 8)).tobytes()
    positions = [] if positions is None else list(positions)
    records = dyn or []
    assert not positions or len(positions) == d
    assert not records or len(records) == t
    size = 172 + 24 * len(positions) + 72 * len(records)
    header = b"TWKIM01\n" + struct.pack("<3i", size, kind, bpv) + struct.pack("<4i", w, h, d, t)
    header += struct.pack("<3d", *spacing) + struct.pack("<6d", 1, 0, 0, 0, 1, 0) + struct.pack("<i", modality)
    header += bytes(26) + bytes(2) + struct.pack("<2i", len(positions), len(records))
    header += struct.pack("<2q", len(data), line_bytes) + struct.pack("<2i", dyndim, 0)
    assert len(header) == 172
    for p in positions:
        header += struct.pack("<3d", *p)
    for r in records:
        header += struct.pack("<9d", *[float(r.get(f, 0.0)) for f in DYN_FIELDS])
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(header + data)
