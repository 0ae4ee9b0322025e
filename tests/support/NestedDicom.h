#pragma once
// DICOM files for the tests of the readers' bounds, written byte by byte: a CT slice of 4 x 4
// pixels whose Referenced Series Sequence (0008,1115) holds itself, nested `depth` levels deep, in
// any of the encodings a reader meets (explicit or implicit VR, little or big endian, deflated, a
// sequence stored as UN), with defined or undefined lengths. A few levels are what real files have;
// a few thousand end a recursive reader on its stack.
//
//   const std::string bytes = twk::testing::nestedDicom({.depth = 3000});
//   twk::testing::writeNestedDicom(path, {.depth = 20000, .encoding = DicomEncoding::ImplicitLittle});
//
// The same slice can carry a meta group whose length (0002,0000) is stretched over the nested
// sequence, or one compressed frame of each codec declaring far more pixels than its data hold.

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace twk::testing {

// SequenceAsUnknownVr: as SequenceAsUn, the outer sequence's VR one that no dictionary knows ("XX").
enum class DicomEncoding { ExplicitLittle, ImplicitLittle, ExplicitBig, Deflated, SequenceAsUn, SequenceAsUnknownVr };

// One encapsulated 8-bit frame of rows x rows pixels, all zero, whose data are a valid start of the
// codec's stream cut short after about a kilobyte (JPEG 2000: the whole stream, a few hundred bytes,
// every packet empty). A decoder given it makes the declared frame and fills it.
enum class CompressedFrame { None, JpegLs, Jpeg2000, Jpeg };

struct NestedDicomShape {
  int depth = 0;  // sequences within one another; 0: none
  DicomEncoding encoding = DicomEncoding::ExplicitLittle;
  bool definedLengths = false;
  bool pixelData = true;  // false: a header as documents store it
  // > 0: run-length encoded pixel data of that many frames of rows x rows pixels (explicit VR little
  // endian), each frame's data two runs of 128 bytes, far fewer than the frame holds.
  int rleFrames = 0;
  int rows = 4;
  CompressedFrame compressed = CompressedFrame::None;
  // The meta group's length (0002,0000) reaches over the data set to the end of the nested sequence,
  // as if it were meta information (explicit VR little endian only).
  bool metaGroupOverSequence = false;
  std::string seriesUid = "1.2.826.0.1.3680043.10.1114.2";
  int instance = 1;
};

namespace nested_dicom {

// Elements of one encoding.
class Writer {
 public:
  Writer(bool explicitVr, bool big) : explicit_(explicitVr), big_(big) {}
  std::string bytes;

  void u16(uint32_t v) {
    const char b[2] = {char(v & 0xFF), char((v >> 8) & 0xFF)};
    bytes += big_ ? std::string{b[1], b[0]} : std::string{b[0], b[1]};
  }
  void u32(uint32_t v) {
    if (big_) {
      for (int s = 24; s >= 0; s -= 8) bytes += char((v >> s) & 0xFF);
    } else {
      for (int s = 0; s <= 24; s += 8) bytes += char((v >> s) & 0xFF);
    }
  }
  void tag(uint32_t group, uint32_t element) {
    u16(group);
    u16(element);
  }
  // The header of an element: tag, VR (explicit forms) and a length of 2 or 4 bytes.
  void header(uint32_t group, uint32_t element, const char* vr, uint32_t length) {
    tag(group, element);
    if (!explicit_) {
      u32(length);
      return;
    }
    bytes += vr;
    const std::string v(vr);
    if (v == "OB" || v == "OW" || v == "SQ" || v == "UN" || v == "UT") {
      u16(0);
      u32(length);
    } else {
      u16(length);
    }
  }
  void text(uint32_t group, uint32_t element, const char* vr, std::string value) {
    if (value.size() % 2) value += std::string(vr) == "UI" ? '\0' : ' ';
    header(group, element, vr, uint32_t(value.size()));
    bytes += value;
  }
  void us(uint32_t group, uint32_t element, uint32_t value) {
    header(group, element, "US", 2);
    u16(value);
  }
  void item(uint32_t length) {
    tag(0xFFFE, 0xE000);
    u32(length);
  }
  void delimiter(uint32_t element) {
    tag(0xFFFE, element);
    u32(0);
  }
  bool explicitVr() const { return explicit_; }

 private:
  bool explicit_, big_;
};

// The sequence (0008,1115) holding itself depth levels deep, each level one item.
inline void nest(Writer& w, int depth, bool defined, const char* outerVr = "SQ") {
  if (depth < 1) return;
  const uint32_t undefined = 0xFFFFFFFFu;
  if (!defined) {
    for (int level = 0; level < depth; ++level) {
      w.header(0x0008, 0x1115, level == 0 ? outerVr : "SQ", undefined);
      w.item(undefined);
    }
    for (int level = 0; level < depth; ++level) {
      w.delimiter(0xE00D);
      w.delimiter(0xE0DD);
    }
    return;
  }
  // Each level: the sequence's header and its item's; the innermost item is empty.
  const uint32_t levelBytes = (w.explicitVr() ? 12 : 8) + 8;
  for (int level = 0; level < depth; ++level) {
    const uint32_t below = levelBytes * uint32_t(depth - 1 - level);
    w.header(0x0008, 0x1115, "SQ", below + 8);
    w.item(below);
  }
}

// The codestream of a compressed frame (CompressedFrame) of rows x rows 8-bit pixels.
inline std::string frameStream(CompressedFrame kind, int rows) {
  std::string s;
  auto be16 = [&s](uint32_t v) {
    s += char((v >> 8) & 0xFF);
    s += char(v & 0xFF);
  };
  const uint32_t n = uint32_t(rows);
  switch (kind) {
    case CompressedFrame::JpegLs:
      // SOI, SOF55 (8 bits, rows x rows, one component), SOS (no interleave, lossless); in run mode
      // every bit is a 1 (a run of up to 32,768 zero samples), 0xFF followed by 7 bits.
      s += "\xFF\xD8\xFF\xF7";
      be16(11);
      s += char(8);
      be16(n);
      be16(n);
      s += std::string("\x01\x01\x11\x00", 4);
      s += "\xFF\xDA";
      be16(8);
      s += std::string("\x01\x01\x00\x00\x00\x00", 6);
      for (int i = 0; i < 500; ++i) s += "\xFF\x7F";
      break;
    case CompressedFrame::Jpeg2000:
      // SOC, SIZ (one tile, one 8-bit component), COD (5 levels, 64 x 64 blocks, reversible), QCD
      // (no quantisation), one tile of six empty packets, EOC.
      s += "\xFF\x4F\xFF\x51";
      be16(41);
      be16(0);
      for (uint32_t v : {n, n, 0u, 0u, n, n, 0u, 0u}) {
        be16(0);
        be16(v);
      }
      be16(1);
      s += std::string("\x07\x01\x01", 3);
      s += "\xFF\x52";
      be16(12);
      s += std::string("\x00\x00\x00\x01\x00\x05\x04\x04\x00\x01", 10);
      s += "\xFF\x5C";
      be16(19);
      s += char(0x40);
      s += char(8 << 3);
      for (int level = 0; level < 5; ++level) s += std::string{char(9 << 3), char(9 << 3), char(10 << 3)};
      s += "\xFF\x90";
      be16(10);
      be16(0);
      be16(0);
      be16(0);
      s += std::string("\x00\x01", 2);
      s += "\xFF\x93";
      s += std::string(6, '\0');
      s += "\xFF\xD9";
      break;
    case CompressedFrame::Jpeg: {
      // SOI, DQT, SOF0 (8 bits, rows x rows, one component), a DC table whose one code (0) is
      // difference 0 and an AC table whose one code (0) is the end of block, SOS: every block of
      // zeros is two 0 bits.
      s += "\xFF\xD8\xFF\xDB";
      be16(67);
      s += char(0);
      s += std::string(64, char(1));
      s += "\xFF\xC0";
      be16(11);
      s += char(8);
      be16(n);
      be16(n);
      s += std::string("\x01\x01\x11\x00", 4);
      for (int table : {0x00, 0x10}) {
        s += "\xFF\xC4";
        be16(3 + 16 + 1);
        s += char(table);
        s += char(1);
        s += std::string(15, '\0');
        s += char(0);
      }
      s += "\xFF\xDA";
      be16(8);
      s += std::string("\x01\x01\x00\x00\x3F\x00", 6);
      s += std::string(1000, '\0');
      break;
    }
    case CompressedFrame::None: break;
  }
  return s;
}

inline std::string deflated(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(plain.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = uInt(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace nested_dicom

// The bytes of the file: preamble, "DICM", the meta group and the data set.
inline std::string nestedDicom(const NestedDicomShape& shape) {
  using nested_dicom::Writer;
  const char* kCtImage = "1.2.840.10008.5.1.4.1.1.2";
  const std::string instanceUid = shape.seriesUid + "." + std::to_string(shape.instance);
  const char* syntax = shape.compressed == CompressedFrame::JpegLs     ? "1.2.840.10008.1.2.4.80"
                       : shape.compressed == CompressedFrame::Jpeg2000 ? "1.2.840.10008.1.2.4.90"
                       : shape.compressed == CompressedFrame::Jpeg     ? "1.2.840.10008.1.2.4.50"
                       : shape.rleFrames > 0                              ? "1.2.840.10008.1.2.5"
                       : shape.encoding == DicomEncoding::ImplicitLittle ? "1.2.840.10008.1.2"
                       : shape.encoding == DicomEncoding::ExplicitBig  ? "1.2.840.10008.1.2.2"
                       : shape.encoding == DicomEncoding::Deflated     ? "1.2.840.10008.1.2.1.99"
                                                                      : "1.2.840.10008.1.2.1";
  Writer meta(true, false);
  meta.header(0x0002, 0x0001, "OB", 2);
  meta.bytes += std::string("\0\1", 2);
  meta.text(0x0002, 0x0002, "UI", kCtImage);
  meta.text(0x0002, 0x0003, "UI", instanceUid);
  meta.text(0x0002, 0x0010, "UI", syntax);
  meta.text(0x0002, 0x0012, "UI", "1.2.826.0.1.3680043.10.1114");

  const bool implicitVr = shape.encoding == DicomEncoding::ImplicitLittle;
  Writer data(!implicitVr, shape.encoding == DicomEncoding::ExplicitBig);
  data.text(0x0008, 0x0016, "UI", kCtImage);
  data.text(0x0008, 0x0018, "UI", instanceUid);
  data.text(0x0008, 0x0060, "CS", "CT");
  if (shape.encoding == DicomEncoding::SequenceAsUn || shape.encoding == DicomEncoding::SequenceAsUnknownVr) {
    // The outer sequence as UN (or an unknown VR, which readers take for UN) of undefined length:
    // what it holds is implicit VR little endian.
    if (shape.encoding == DicomEncoding::SequenceAsUn) {
      data.header(0x0008, 0x1115, "UN", 0xFFFFFFFFu);
    } else {
      data.tag(0x0008, 0x1115);
      data.bytes += "XX";
      data.u16(0);
      data.u32(0xFFFFFFFFu);
    }
    Writer inner(false, false);
    nested_dicom::nest(inner, shape.depth - 1, shape.definedLengths);
    // With defined lengths the outer item has one too.
    data.item(shape.definedLengths ? uint32_t(inner.bytes.size()) : 0xFFFFFFFFu);
    data.bytes += inner.bytes;
    if (!shape.definedLengths) data.delimiter(0xE00D);
    data.delimiter(0xE0DD);
  } else {
    nested_dicom::nest(data, shape.depth, shape.definedLengths);
  }
  const size_t sequenceEnd = data.bytes.size();
  data.text(0x0010, 0x0010, "PN", "Nested^Test");
  data.text(0x0010, 0x0020, "LO", "NEST1114");
  data.text(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.10.1114.1");
  data.text(0x0020, 0x000E, "UI", shape.seriesUid);
  data.text(0x0020, 0x0013, "IS", std::to_string(shape.instance));
  data.text(0x0020, 0x0032, "DS", "0\\0\\" + std::to_string(shape.instance));
  data.text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0");
  data.us(0x0028, 0x0002, 1);
  data.text(0x0028, 0x0004, "CS", "MONOCHROME2");
  if (shape.rleFrames > 0) data.text(0x0028, 0x0008, "IS", std::to_string(shape.rleFrames));
  data.us(0x0028, 0x0010, uint32_t(shape.rows));
  data.us(0x0028, 0x0011, uint32_t(shape.rows));
  data.text(0x0028, 0x0030, "DS", "1\\1");
  const uint32_t bits = shape.compressed == CompressedFrame::None ? 16 : 8;
  data.us(0x0028, 0x0100, bits);
  data.us(0x0028, 0x0101, bits);
  data.us(0x0028, 0x0102, bits - 1);
  data.us(0x0028, 0x0103, 0);
  if (shape.compressed != CompressedFrame::None) {
    std::string stream = nested_dicom::frameStream(shape.compressed, shape.rows);
    if (stream.size() % 2) stream += '\0';
    data.header(0x7FE0, 0x0010, "OB", 0xFFFFFFFFu);
    data.item(0);
    data.item(uint32_t(stream.size()));
    data.bytes += stream;
    data.delimiter(0xE0DD);
  } else if (shape.rleFrames > 0) {
    // Each frame: the run-length header (two segments), then each segment one run of 128 bytes.
    Writer fragment(true, false);
    for (uint32_t v : {2u, 64u, 66u}) fragment.u32(v);
    for (int k = 0; k < 13; ++k) fragment.u32(0);
    fragment.bytes += std::string("\x81\0\x81\0", 4);
    data.header(0x7FE0, 0x0010, "OB", 0xFFFFFFFFu);
    data.item(0);
    for (int f = 0; f < shape.rleFrames; ++f) {
      data.item(uint32_t(fragment.bytes.size()));
      data.bytes += fragment.bytes;
    }
    data.delimiter(0xE0DD);
  } else if (shape.pixelData) {
    data.header(0x7FE0, 0x0010, "OW", 32);
    for (int i = 0; i < 16; ++i) data.u16(uint32_t(100 * shape.instance + i));
  }
  Writer group(true, false);
  group.header(0x0002, 0x0000, "UL", 4);
  group.u32(uint32_t(meta.bytes.size() + (shape.metaGroupOverSequence ? sequenceEnd : 0)));
  std::string out(128, '\0');
  out += "DICM" + group.bytes + meta.bytes;
  out += shape.encoding == DicomEncoding::Deflated ? nested_dicom::deflated(data.bytes) : data.bytes;
  return out;
}

// The bytes of a saved document with the stored headers of its first layer (the compressed form,
// "TWKH", and the two sizes before it) replaced by a compressed block that declares count headers of
// declared bytes in all and holds the given zlib stream; empty when the document has no such block.
inline std::string withStoredHeaderBlock(const std::string& document, uint64_t count, uint64_t declared,
                                         const std::string& stream) {
  const size_t packed = document.find("TWKH");
  if (packed == std::string::npos || packed < 16) return {};
  int64_t storedSize = 0;
  for (int b = 7; b >= 0; --b) storedSize = storedSize << 8 | uint8_t(document[packed - 8 + size_t(b)]);
  if (storedSize <= 0 || packed + size_t(storedSize) > document.size()) return {};
  auto le64 = [](uint64_t v) {
    std::string out(8, '\0');
    for (int b = 0; b < 8; ++b) out[size_t(b)] = char((v >> (8 * b)) & 0xFF);
    return out;
  };
  const std::string stored = "TWKH" + std::string("\1\0\0\0", 4) + le64(count) + le64(declared) + stream;
  return document.substr(0, packed - 16) + le64(declared) + le64(stored.size()) + stored +
         document.substr(packed + size_t(storedSize));
}

// The same with one block holding the given header, compressed.
inline std::string withStoredHeader(const std::string& document, const std::string& header) {
  std::string block(8, '\0');
  for (int b = 0; b < 8; ++b) block[size_t(b)] = char((uint64_t(header.size()) >> (8 * b)) & 0xFF);
  block += header;
  uLongf size = compressBound(uLong(block.size()));
  std::string zipped(size, '\0');
  compress2(reinterpret_cast<Bytef*>(zipped.data()), &size, reinterpret_cast<const Bytef*>(block.data()),
            uLong(block.size()), 9);
  zipped.resize(size);
  return withStoredHeaderBlock(document, 1, block.size(), zipped);
}

inline bool writeNestedDicom(const std::string& path, const NestedDicomShape& shape) {
  const std::string bytes = nestedDicom(shape);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out);
}

}  // namespace twk::testing
