#!/usr/bin/env python3
"""Seeds of the model archive's fuzz target (fuzz_seeds/archive): small zip archives laid out as the
tensor library writes them, and the shapes its check must refuse before it inflates anything.

  intact.zip            a stored and a deflated record, their CRC-32 right
  wrong_crc.zip         the deflated record's CRC-32 one bit off
  cut_short.zip         the archive cut inside its central directory
  declares_more.zip     a deflated record declaring far more than deflate gives from its bytes
  zip64_record.zip      a record whose sizes are in a zip64 extra field (a terabyte declared), with the
                        zip64 end record and its locator
  zip64_intact.zip      the same layout with the record's true size
  many_records.zip      400 one-byte records
  overlapping_records.zip  60 directory entries over the data of one deflated record of 48 MiB of
                        zeros, each within deflate's ratio alone

Run: python3 make_archive_seeds.py <folder>
"""
import struct
import sys
import zlib
from pathlib import Path


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def archive(records, zip64_end=False, shared=()):
    """records: (name, method, crc, stored bytes, plain size, zip64 extra); shared: names of further
    directory entries that point at the first record's local header"""
    out, central = b"", b""
    for k, (name, method, crc, data, plain, z64) in enumerate(records + [(n,) + records[0][1:] for n in shared]):
        name = name.encode()
        extra = struct.pack("<HHQQ", 1, 16, plain, len(data)) if z64 else b""
        packed32 = 0xFFFFFFFF if z64 else len(data)
        plain32 = 0xFFFFFFFF if z64 else plain
        version = 45 if z64 else 20
        local = 0 if k >= len(records) else len(out)
        if k < len(records):
            out += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, 0, method, 0, 0, crc, packed32, plain32,
                               len(name), len(extra)) + name + extra + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, version, 0, method, 0, 0, crc, packed32,
                               plain32, len(name), len(extra), 0, 0, 0, 0, local) + name + extra
    offset = len(out)
    out += central
    if zip64_end:
        end64 = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, len(records), len(records), len(central),
                           offset)
        out += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(records), len(records), len(central), offset, 0)
    return out


def main(folder):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    version = b"3\n"
    weights = bytes(range(256)) * 4
    zeros = bytes(48 << 20)
    stored = ("archive/version", 0, zlib.crc32(version), version, len(version), False)
    packed = deflate(weights)
    deflated = ("archive/data/0", 8, zlib.crc32(weights), packed, len(weights), False)
    intact = archive([stored, deflated])
    seeds = {
        "intact.zip": intact,
        "wrong_crc.zip": archive([stored, deflated[:2] + (deflated[2] ^ 1,) + deflated[3:]]),
        "cut_short.zip": intact[: len(intact) - 30],
        "declares_more.zip": archive([stored, deflated[:4] + (1 << 31, False)]),
        "zip64_record.zip": archive([stored, deflated[:4] + (1 << 40, True)], zip64_end=True),
        "zip64_intact.zip": archive([stored, deflated[:5] + (True,)], zip64_end=True),
        "many_records.zip": archive([("archive/r%d" % k, 8, zlib.crc32(b"1"), deflate(b"1"), 1, False)
                                     for k in range(400)]),
        "overlapping_records.zip": archive([("archive/z0", 8, zlib.crc32(zeros), deflate(zeros), len(zeros), False)],
                                           shared=["archive/z%d" % k for k in range(1, 60)]),
    }
    for name, data in seeds.items():
        assert len(data) <= 4096 or name in ("many_records.zip", "overlapping_records.zip"), name
        assert len(data) <= 65536, name  # the fuzz target's longest input
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1])
