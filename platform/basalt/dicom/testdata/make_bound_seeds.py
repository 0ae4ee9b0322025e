"""Writes the seeds of the DICOM fuzz targets beyond what the readers take: sequences nested too
deep, frames declared far beyond their compressed data, and files that cost more than they hold.

    python3 make_bound_seeds.py <folder of the file seeds> <folder of the blob seeds>

A CT slice of 4 x 4 pixels whose Referenced Series Sequence (0008,1115) holds itself, level within
level: a few hundred levels in explicit VR (undefined lengths), implicit VR (defined lengths), big
endian and a sequence stored as UN (implicit VR inside), within the targets' input length; and
twenty thousand levels deflated, a few kilobytes, deep enough to end the DICOM toolkit's recursive
reader on its stack. For the stored headers of documents: one nested a few hundred levels in the
plain stored form and one twenty thousand levels deep in the compressed form ("TWKH"). And a
multi-frame slice of run-length data declaring a hundred frames of 4096 x 4096 pixels (3.2 GB) over
a few kilobytes, each frame's data two runs of 128 bytes. And files whose cost follows what they
claim or their own size: a JPEG 2000 multi-frame image, a run-length frame followed by many empty
fragments, JPEG-LS frames of fewer bits than rows and of a real volume, JPEG 2000 frames
with tiles missing and of a decoding of 48 GB, a DICOMDIR, and multi-frame files of one-pixel frames
(run-length and native). Run once; the seeds are committed.
"""
import os
import struct
import sys
import zlib

CT = b'1.2.840.10008.5.1.4.1.1.2'
MR = b'1.2.840.10008.5.1.4.1.1.4'
RLE = b'1.2.840.10008.1.2.5'
JPEG_LS = b'1.2.840.10008.1.2.4.80'
J2K = b'1.2.840.10008.1.2.4.90'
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


def file_start(sop_class, uid, syntax, implementation=None):
    """The preamble, "DICM" and the meta group of a file."""
    meta = Writer()
    meta.header(0x0002, 0x0001, b'OB', 2)
    meta.out += b'\0\1'
    meta.text(0x0002, 0x0002, b'UI', sop_class)
    meta.text(0x0002, 0x0003, b'UI', uid)
    meta.text(0x0002, 0x0010, b'UI', syntax)
    if implementation:
        meta.text(0x0002, 0x0012, b'UI', implementation)
    group = Writer()
    group.header(0x0002, 0x0000, b'UL', 4)
    group.u32(len(meta.out))
    return b'\0' * 128 + b'DICM' + bytes(group.out) + bytes(meta.out)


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
    return file_start(CT, uid, syntax, b'1.2.826.0.1.3680043.10.1114') + body


def rle_frames(frames, rows):
    """Encapsulated run-length pixel data of frames frames, each far shorter than its frame."""
    fragment = struct.pack('<16I', 2, 64, 66, *([0] * 13)) + b'\x81\0\x81\0'
    return encapsulated(RLE, rows, rows, [fragment] * frames, frames=frames, bits=16, sop=CT, modality=b'CT',
                        uid=b'1.2.826.0.1.3680043.10.1114.3.1', patient=b'Frames^Seed',
                        study=b'1.2.826.0.1.3680043.10.1114.1', series=b'1.2.826.0.1.3680043.10.1114.3')


def encapsulated(syntax, rows, columns, fragments, frames=1, bits=8, empty=0, rescaled=False, native=None, sop=MR,
                 modality=b'MR', uid=b'1.2.826.0.1.3680043.10.1127.3.1', patient=b'Costly^Seed',
                 study=b'1.2.826.0.1.3680043.10.1127.1', series=b'1.2.826.0.1.3680043.10.1127.3'):
    """An image (MR unless said) whose pixel data are the fragments after an empty offset table, then
    `empty` empty fragments; or, with native set, that many bytes of native pixel data."""
    data = Writer()
    data.text(0x0008, 0x0016, b'UI', sop)
    data.text(0x0008, 0x0018, b'UI', uid)
    data.text(0x0008, 0x0060, b'CS', modality)
    data.text(0x0010, 0x0010, b'PN', patient)
    data.text(0x0020, 0x000D, b'UI', study)
    data.text(0x0020, 0x000E, b'UI', series)
    data.us(0x0028, 0x0002, 1)
    data.text(0x0028, 0x0004, b'CS', b'MONOCHROME2')
    if frames > 1:
        data.text(0x0028, 0x0008, b'IS', str(frames).encode())
    data.us(0x0028, 0x0010, rows)
    data.us(0x0028, 0x0011, columns)
    data.us(0x0028, 0x0100, bits)
    data.us(0x0028, 0x0101, bits)
    data.us(0x0028, 0x0102, bits - 1)
    data.us(0x0028, 0x0103, 0)
    if rescaled:
        data.text(0x0028, 0x1052, b'DS', b'0')
        data.text(0x0028, 0x1053, b'DS', b'0.5')
    if native is not None:
        data.header(0x7FE0, 0x0010, b'OW' if bits > 8 else b'OB', native)
        data.out += b'\0' * native
    else:
        data.header(0x7FE0, 0x0010, b'OB', UNDEFINED)
        data.item(0)
        for fragment in fragments:
            if len(fragment) % 2:
                fragment += b'\0'
            data.item(len(fragment))
            data.out += fragment
        for _ in range(empty):
            data.item(0)
        data.delimiter(0xE0DD)
    return file_start(sop, uid, b'1.2.840.10008.1.2.1' if native is not None else syntax) + bytes(data.out)


def rle_frame(rows, columns):
    """An 8-bit run-length frame of zeros: one segment of runs of up to 128 bytes."""
    out = bytearray(struct.pack('<16I', 1, 64, *([0] * 14)))
    left = rows * columns
    while left > 0:
        run = min(left, 128)
        out += bytes([257 - run if run > 1 else 0, 0])
        left -= run
    return bytes(out)


def jpeg_ls_runs(rows, columns, length):
    """A JPEG-LS stream of 8-bit samples whose scan is `length` bytes of 1 bits: in run mode a bit
    stands for up to 32,768 zeros."""
    return (b'\xFF\xD8\xFF\xF7' + struct.pack('>HBHH', 11, 8, rows, columns) + b'\x01\x01\x11\x00' +
            b'\xFF\xDA' + struct.pack('>H', 8) + b'\x01\x01\x00\x00\x00\x00' + b'\xFF\x7F' * (length // 2))


def jpeg2000(size, tile, tiles_written, comment=0):
    """A JPEG 2000 codestream of size x size 8-bit zeros (every packet empty) in tiles of tile x tile,
    the first tiles_written of them given."""
    s = b'\xFF\x4F\xFF\x51' + struct.pack('>HH8I', 41, 0, size, size, 0, 0, tile, tile, 0, 0)
    s += struct.pack('>H', 1) + b'\x07\x01\x01'
    s += b'\xFF\x52' + struct.pack('>H', 12) + b'\x00\x00\x00\x01\x00\x05\x04\x04\x00\x01'
    s += b'\xFF\x5C' + struct.pack('>HBB', 19, 0x40, 8 << 3) + bytes([9 << 3, 9 << 3, 10 << 3]) * 5
    if comment:
        s += b'\xFF\x64' + struct.pack('>HH', 4 + comment, 1) + b'x' * comment
    for t in range(tiles_written):
        s += b'\xFF\x90' + struct.pack('>HHIBB', 10, t, 20, 0, 1) + b'\xFF\x93' + b'\0' * 6
    return s + b'\xFF\xD9'


def directory(images):
    """A DICOMDIR of one patient, study and series and `images` image records."""
    data = Writer()
    data.text(0x0004, 0x1130, b'CS', b'COSTLY')
    data.header(0x0004, 0x1220, b'SQ', UNDEFINED)
    for k in range(images + 3):
        record = Writer()
        record.header(0x0004, 0x1400, b'UL', 4)
        record.u32(0)
        record.us(0x0004, 0x1410, 0xFFFF)
        kind = (b'PATIENT', b'STUDY', b'SERIES')[k] if k < 3 else b'IMAGE'
        record.text(0x0004, 0x1430, b'CS', kind)
        if k >= 3:
            record.text(0x0004, 0x1500, b'CS', b'IMAGES\\IM%d' % k)
        data.item(len(record.out))
        data.out += record.out
    data.delimiter(0xE0DD)
    return file_start(b'1.2.840.10008.1.3.10', b'1.2.826.0.1.3680043.10.1127.9', b'1.2.840.10008.1.2.1') + bytes(data.out)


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
        # Each frame's codestream decoded once; fragment lists walked once; sizes read before they
        # are made; frames and records counted before they are made.
        os.path.join(files, 'jpeg2000_frames.dcm'): encapsulated(J2K, 64, 64, [jpeg2000(64, 64, 1)] * 40, frames=40),
        os.path.join(files, 'rle_empty_fragments.dcm'): encapsulated(RLE, 64, 64, [rle_frame(64, 64)], empty=1500),
        os.path.join(files, 'jpeg_ls_fewer_bits_than_rows.dcm'): encapsulated(JPEG_LS, 16384, 16384,
                                                                            [jpeg_ls_runs(16384, 16384, 1500)]),
        os.path.join(files, 'jpeg_ls_real_volume.dcm'): encapsulated(JPEG_LS, 4096, 4096, [jpeg_ls_runs(4096, 4096, 1200)],
                                                                    rescaled=True),
        os.path.join(files, 'jpeg2000_missing_tiles.dcm'): encapsulated(J2K, 8192, 8192, [jpeg2000(8192, 1024, 1, 700)]),
        os.path.join(files, 'jpeg2000_decoding_of_48_gb.dcm'): encapsulated(J2K, 65535, 65535,
                                                                           [jpeg2000(65535, 65535, 1, 9000)]),
        os.path.join(files, 'dicomdir.dcm'): directory(150),
        os.path.join(files, 'rle_frames_of_one_pixel.dcm'): encapsulated(RLE, 1, 1, [rle_frame(1, 1)] * 180, frames=180),
        os.path.join(files, 'native_frames_of_one_pixel.dcm'): encapsulated(None, 1, 1, [], frames=500, bits=16,
                                                                            native=1000),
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
