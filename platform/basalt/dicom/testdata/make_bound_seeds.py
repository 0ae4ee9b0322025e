"""Writes the seeds of the DICOM fuzz targets beyond what the readers take: sequences nested too
deep, and frames declared far beyond their compressed data.

    python3 make_bound_seeds.py <folder of the file seeds> <folder of the blob seeds>

A CT slice of 4 x 4 pixels whose Referenced Series Sequence (0008,1115) holds itself, level within
level: a few hundred levels in explicit VR (undefined lengths), implicit VR (defined lengths), big
endian and a sequence stored as UN (implicit VR inside), within the targets' input length; and
twenty thousand levels deflated, a few kilobytes, deep enough to end the DICOM toolkit's recursive
reader on its stack. For the stored headers of documents: one nested a few hundred levels in the
plain stored form and one twenty thousand levels deep in the compressed form ("TWKH"). And a
multi-frame slice of run-length data declaring a hundred frames of 4096 x 4096 pixels (3.2 GB) over
a few kilobytes, each frame's data two runs of 128 bytes. Run once; the seeds are committed.
"""
import os
import struct
import sys
import zlib

CT = b'1.2.840.10008.5.1.4.1.1.2'
UNDEFINED = 0xFFFFFFFF
LONG_VRS = (b'OB', b'OW', b'SQ', b'UN', b'UT')


class Writer:
    def __init__(self, explicit=True, big=False):
        self.explicit, self.big, self.out = explicit, big, bytearray()

    def u16(self, v):
        self.out += struct.pack('>H' if self.big else '<H', v)

    def u32(self, v):
        self.out += struct.pack('>I' if self.big else '<I', v)

    def header(self, group, element, vr, length):
        self.u16(group)
        self.u16(element)
        if not self.explicit:
            self.u32(length)
        elif vr in LONG_VRS:
            self.out += vr + b'\0\0'
            self.u32(length)
        else:
            self.out += vr
            self.u16(length)

    def text(self, group, element, vr, value):
        if len(value) % 2:
            value += b'\0' if vr == b'UI' else b' '
        self.header(group, element, vr, len(value))
        self.out += value

    def us(self, group, element, value):
        self.header(group, element, b'US', 2)
        self.u16(value)

    def item(self, length):
        self.u16(0xFFFE)
        self.u16(0xE000)
        self.u32(length)

    def delimiter(self, element):
        self.u16(0xFFFE)
        self.u16(element)
        self.u32(0)


def nest(w, depth, defined, outer_vr=b'SQ'):
    if not defined:
        for level in range(depth):
            w.header(0x0008, 0x1115, outer_vr if level == 0 else b'SQ', UNDEFINED)
            w.item(UNDEFINED)
        for _ in range(depth):
            w.delimiter(0xE00D)
            w.delimiter(0xE0DD)
        return
    level_bytes = (12 if w.explicit else 8) + 8
    for level in range(depth):
        below = level_bytes * (depth - 1 - level)
        w.header(0x0008, 0x1115, b'SQ', below + 8)
        w.item(below)


def dicom(depth, syntax=b'1.2.840.10008.1.2.1', explicit=True, big=False, defined=False, as_un=False,
          deflate=False, pixels=True):
    uid = b'1.2.826.0.1.3680043.10.1114.2.1'
    meta = Writer()
    meta.header(0x0002, 0x0001, b'OB', 2)
    meta.out += b'\0\1'
    meta.text(0x0002, 0x0002, b'UI', CT)
    meta.text(0x0002, 0x0003, b'UI', uid)
    meta.text(0x0002, 0x0010, b'UI', syntax)
    meta.text(0x0002, 0x0012, b'UI', b'1.2.826.0.1.3680043.10.1114')
    group = Writer()
    group.header(0x0002, 0x0000, b'UL', 4)
    group.u32(len(meta.out))
    data = Writer(explicit, big)
    data.text(0x0008, 0x0016, b'UI', CT)
    data.text(0x0008, 0x0018, b'UI', uid)
    data.text(0x0008, 0x0060, b'CS', b'CT')
    if as_un:
        data.header(0x0008, 0x1115, b'UN', UNDEFINED)
        data.item(UNDEFINED)
        inner = Writer(False)
        nest(inner, depth - 1, defined)
        data.out += inner.out
        data.delimiter(0xE00D)
        data.delimiter(0xE0DD)
    else:
        nest(data, depth, defined)
    data.text(0x0010, 0x0010, b'PN', b'Nested^Seed')
    data.text(0x0020, 0x000D, b'UI', b'1.2.826.0.1.3680043.10.1114.1')
    data.text(0x0020, 0x000E, b'UI', b'1.2.826.0.1.3680043.10.1114.2')
    data.text(0x0020, 0x0013, b'IS', b'1')
    data.us(0x0028, 0x0002, 1)
    data.text(0x0028, 0x0004, b'CS', b'MONOCHROME2')
    data.us(0x0028, 0x0010, 4)
    data.us(0x0028, 0x0011, 4)
    data.us(0x0028, 0x0100, 16)
    data.us(0x0028, 0x0101, 16)
    data.us(0x0028, 0x0102, 15)
    data.us(0x0028, 0x0103, 0)
    if pixels:
        data.header(0x7FE0, 0x0010, b'OW', 32)
        for i in range(16):
            data.u16(100 + i)
    body = bytes(data.out)
    if deflate:
        packer = zlib.compressobj(9, zlib.DEFLATED, -15)
        body = packer.compress(body) + packer.flush()
    return b'\0' * 128 + b'DICM' + bytes(group.out) + bytes(meta.out) + body


def rle_frames(frames, rows):
    """Encapsulated run-length pixel data of frames frames, each far shorter than its frame."""
    uid = b'1.2.826.0.1.3680043.10.1114.3.1'
    meta = Writer()
    meta.header(0x0002, 0x0001, b'OB', 2)
    meta.out += b'\0\1'
    meta.text(0x0002, 0x0002, b'UI', CT)
    meta.text(0x0002, 0x0003, b'UI', uid)
    meta.text(0x0002, 0x0010, b'UI', b'1.2.840.10008.1.2.5')
    group = Writer()
    group.header(0x0002, 0x0000, b'UL', 4)
    group.u32(len(meta.out))
    data = Writer()
    data.text(0x0008, 0x0016, b'UI', CT)
    data.text(0x0008, 0x0018, b'UI', uid)
    data.text(0x0008, 0x0060, b'CS', b'CT')
    data.text(0x0010, 0x0010, b'PN', b'Frames^Seed')
    data.text(0x0020, 0x000D, b'UI', b'1.2.826.0.1.3680043.10.1114.1')
    data.text(0x0020, 0x000E, b'UI', b'1.2.826.0.1.3680043.10.1114.3')
    data.us(0x0028, 0x0002, 1)
    data.text(0x0028, 0x0004, b'CS', b'MONOCHROME2')
    data.text(0x0028, 0x0008, b'IS', str(frames).encode())
    data.us(0x0028, 0x0010, rows)
    data.us(0x0028, 0x0011, rows)
    data.us(0x0028, 0x0100, 16)
    data.us(0x0028, 0x0101, 16)
    data.us(0x0028, 0x0102, 15)
    data.us(0x0028, 0x0103, 0)
    fragment = struct.pack('<16I', 2, 64, 66, *([0] * 13)) + b'\x81\0\x81\0'
    data.header(0x7FE0, 0x0010, b'OB', UNDEFINED)
    data.item(0)
    for _ in range(frames):
        data.item(len(fragment))
        data.out += fragment
    data.delimiter(0xE0DD)
    return b'\0' * 128 + b'DICM' + bytes(group.out) + bytes(meta.out) + bytes(data.out)


def stored_block(header):
    return struct.pack('<Q', len(header)) + header


def main():
    files, blobs = sys.argv[1], sys.argv[2]
    seeds = {
        os.path.join(files, 'deep_explicit.dcm'): dicom(300),
        os.path.join(files, 'deep_implicit_defined.dcm'): dicom(300, b'1.2.840.10008.1.2', explicit=False, defined=True),
        os.path.join(files, 'deep_big_endian.dcm'): dicom(300, b'1.2.840.10008.1.2.2', big=True),
        os.path.join(files, 'deep_as_un.dcm'): dicom(300, as_un=True),
        os.path.join(files, 'deep_deflated.dcm'): dicom(20000, b'1.2.840.10008.1.2.1.99', deflate=True),
        os.path.join(files, 'rle_frames_declaring_gigabytes.dcm'): rle_frames(100, 4096),
    }
    plain = dicom(300, defined=True, pixels=False)
    seeds[os.path.join(blobs, 'deep_plain.bin')] = stored_block(plain)
    deep = stored_block(dicom(20000, pixels=False))
    seeds[os.path.join(blobs, 'deep_compressed.bin')] = (b'TWKH' + struct.pack('<IQQ', 1, 1, len(deep)) +
                                                         zlib.compress(deep, 9))
    for path, data in seeds.items():
        with open(path, 'wb') as f:
            f.write(data)


main()
