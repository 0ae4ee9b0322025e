#pragma once
// DICOM files whose cost to a reader follows what they claim or their own size, written byte by byte
// in explicit VR little endian, for the tests of what reading them may cost: encapsulated pixel data
// of any transfer syntax with any frame count and fragment list (empty fragments, frames of one byte),
// JPEG 2000 codestreams of any image and tile size with tiles left out, and a DICOMDIR of many
// records.
//
//   EncapsulatedDicom shape{.syntax = kRleLossless, .rows = 64, .columns = 64};
//   shape.fragments = {rleFrame(64, 64)};
//   shape.emptyFragments = 1000000;
//   writeBytes(path, encapsulatedDicom(shape));

#include <cstdint>
#include <string>
#include <vector>

#include "NestedDicom.h"

namespace twk::testing {

constexpr const char* kRleLossless = "1.2.840.10008.1.2.5";
constexpr const char* kJpegLsLossless = "1.2.840.10008.1.2.4.80";
constexpr const char* kJpeg2000Lossless = "1.2.840.10008.1.2.4.90";

struct EncapsulatedDicom {
  const char* syntax = kRleLossless;
  int rows = 1, columns = 1;
  int bitsAllocated = 8;
  int frames = 1;  // Number of Frames, written when above 1
  bool rescaled = false;  // a rescale slope of 0.5: the volume made of it holds real voxels
  // The fragments after the (empty) offset table, then as many empty fragments again; or, when not
  // encapsulated, native pixel data of every frame, all zero (the syntax explicit VR little endian).
  bool encapsulated = true;
  std::vector<std::string> fragments = {};
  int64_t emptyFragments = 0;
  std::string seriesUid = "1.2.826.0.1.3680043.10.1127.2";
  int instance = 1;
};

// One 8-bit run-length frame of rows x columns zeros: the header of one segment, then runs of up to
// 128 zero bytes.
inline std::string rleFrame(int rows, int columns) {
  nested_dicom::Writer w(true, false);
  w.u32(1);
  w.u32(64);
  for (int k = 0; k < 14; ++k) w.u32(0);
  for (int64_t left = int64_t(rows) * columns; left > 0; left -= 128) {
    const int run = int(left < 128 ? left : 128);
    w.bytes += run == 1 ? std::string("\0\0", 2) : std::string{char(257 - run), '\0'};
  }
  return w.bytes;
}

// A JPEG-LS stream of rows x columns 8-bit samples, one component, whose scan is `bytes` bytes of
// 1 bits (0xFF then seven bits): in run mode each stands for a run of up to 32,768 zeros, so that
// the stream holds as many rows as its bits at the most, as a blank image's would.
inline std::string jpegLsRunStream(uint32_t rows, uint32_t columns, size_t bytes) {
  std::string s;
  auto be16 = [&s](uint32_t v) {
    s += char((v >> 8) & 0xFF);
    s += char(v & 0xFF);
  };
  s += "\xFF\xD8\xFF\xF7";
  be16(11);
  s += char(8);
  be16(rows);
  be16(columns);
  s += std::string("\x01\x01\x11\x00", 4);
  s += "\xFF\xDA";
  be16(8);
  s += std::string("\x01\x01\x00\x00\x00\x00", 6);
  for (size_t i = 0; i < bytes / 2; ++i) s += "\xFF\x7F";
  return s;
}

using nested_dicom::jpeg2000Codestream;

// The file: preamble, "DICM", the meta group and an MR image's data set whose pixel data are the
// shape's fragments.
inline std::string encapsulatedDicom(const EncapsulatedDicom& shape) {
  using nested_dicom::Writer;
  const char* kMrImage = "1.2.840.10008.5.1.4.1.1.4";
  const std::string instanceUid = shape.seriesUid + "." + std::to_string(shape.instance);
  Writer meta(true, false);
  meta.header(0x0002, 0x0001, "OB", 2);
  meta.bytes += std::string("\0\1", 2);
  meta.text(0x0002, 0x0002, "UI", kMrImage);
  meta.text(0x0002, 0x0003, "UI", instanceUid);
  meta.text(0x0002, 0x0010, "UI", shape.encapsulated ? shape.syntax : "1.2.840.10008.1.2.1");
  meta.text(0x0002, 0x0012, "UI", "1.2.826.0.1.3680043.10.1127");
  Writer data(true, false);
  data.text(0x0008, 0x0016, "UI", kMrImage);
  data.text(0x0008, 0x0018, "UI", instanceUid);
  data.text(0x0008, 0x0060, "CS", "MR");
  nested_dicom::sliceElements(data, "Costly^Test", "COST1127", "1.2.826.0.1.3680043.10.1127.1", shape.seriesUid,
                              shape.instance, shape.rows, shape.columns, uint32_t(shape.bitsAllocated),
                              shape.frames > 1 ? shape.frames : 0);
  if (shape.rescaled) {
    data.text(0x0028, 0x1052, "DS", "0");
    data.text(0x0028, 0x1053, "DS", "0.5");
  }
  if (!shape.encapsulated) {
    const uint32_t bytes = uint32_t(shape.frames) * uint32_t(shape.rows) * uint32_t(shape.columns) * uint32_t(shape.bitsAllocated / 8);
    data.header(0x7FE0, 0x0010, shape.bitsAllocated > 8 ? "OW" : "OB", bytes);
    data.bytes += std::string(bytes, '\0');
  } else {
    data.header(0x7FE0, 0x0010, "OB", 0xFFFFFFFFu);
    data.item(0);
  }
  for (std::string fragment : shape.fragments) {
    if (fragment.size() % 2) fragment += '\0';
    data.item(uint32_t(fragment.size()));
    data.bytes += fragment;
  }
  data.bytes.reserve(data.bytes.size() + size_t(shape.emptyFragments) * 8 + 8);
  for (int64_t k = 0; k < shape.emptyFragments; ++k) data.item(0);
  if (shape.encapsulated) data.delimiter(0xE0DD);
  Writer group(true, false);
  group.header(0x0002, 0x0000, "UL", 4);
  group.u32(uint32_t(meta.bytes.size()));
  return std::string(128, '\0') + "DICM" + group.bytes + meta.bytes + data.bytes;
}

// A DICOMDIR of one patient, study and series and `images` image records, each naming a file of the
// folder it lies in.
inline std::string dicomDirectory(int images) {
  using nested_dicom::Writer;
  const char* kDirectory = "1.2.840.10008.1.3.10";
  Writer meta(true, false);
  meta.header(0x0002, 0x0001, "OB", 2);
  meta.bytes += std::string("\0\1", 2);
  meta.text(0x0002, 0x0002, "UI", kDirectory);
  meta.text(0x0002, 0x0003, "UI", "1.2.826.0.1.3680043.10.1127.9");
  meta.text(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
  meta.text(0x0002, 0x0012, "UI", "1.2.826.0.1.3680043.10.1127");
  struct Text {
    uint32_t group, element;
    const char* vr;
    std::string value;
  };
  auto record = [](const char* type, const std::vector<Text>& texts) {
    Writer r(true, false);
    r.header(0x0004, 0x1400, "UL", 4);
    r.u32(0);
    r.us(0x0004, 0x1410, 0xFFFF);
    r.header(0x0004, 0x1420, "UL", 4);
    r.u32(0);
    r.text(0x0004, 0x1430, "CS", type);
    for (const Text& t : texts) r.text(t.group, t.element, t.vr, t.value);
    return r.bytes;
  };
  Writer data(true, false);
  data.text(0x0004, 0x1130, "CS", "COSTLY");
  data.header(0x0004, 0x1200, "UL", 4);
  data.u32(0);
  data.header(0x0004, 0x1202, "UL", 4);
  data.u32(0);
  data.us(0x0004, 0x1212, 0);
  data.header(0x0004, 0x1220, "SQ", 0xFFFFFFFFu);
  const std::string items[] = {record("PATIENT", {{0x0010, 0x0020, "LO", "COST1127"}}),
                               record("STUDY", {{0x0020, 0x0010, "SH", "1"}}),
                               record("SERIES", {{0x0020, 0x0011, "IS", "1"}})};
  for (const std::string& item : items) {
    data.item(0xFFFFFFFFu);
    data.bytes += item;
    data.delimiter(0xE00D);
  }
  for (int i = 0; i < images; ++i) {
    const std::string item = record("IMAGE", {{0x0004, 0x1500, "CS", "IMAGES\\IM" + std::to_string(i % 100000)},
                                              {0x0020, 0x0013, "IS", std::to_string(i + 1)}});
    data.item(uint32_t(item.size()));
    data.bytes += item;
  }
  data.delimiter(0xE0DD);
  Writer group(true, false);
  group.header(0x0002, 0x0000, "UL", 4);
  group.u32(uint32_t(meta.bytes.size()));
  return std::string(128, '\0') + "DICM" + group.bytes + meta.bytes + data.bytes;
}

}  // namespace twk::testing
