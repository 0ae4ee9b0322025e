#pragma once
// Valid DICOM files of many small parts, for the tests of what reading costs against what a file
// holds: a CT slice of 4 x 4 pixels (explicit VR little endian) with any number of empty private
// elements, a sequence of any number of items that each hold one identifying element, its data set
// deflated over any mebibytes of zero pixel data, or an enhanced MR image of any number of frames
// whose per-frame groups give each frame its position (and, on request, its own pixel spacing).
//
//   writeBytes(path, twk::testing::manyPartsDicom({.privateElements = 1000000}));      // 8 MB
//   writeBytes(path, twk::testing::manyPartsDicom({.sequenceItems = 300000}));         // 8.6 MB
//   writeBytes(path, twk::testing::manyPartsDicom({.deflatedZeroMebibytes = 1024}));   // 1 MB
//   writeBytes(path, twk::testing::enhancedDicom({.frames = 4096, .spacingPerFrame = true}));

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "DeflatedZeros.h"
#include "NestedDicom.h"

namespace twk::testing {

struct ManyPartsShape {
  int64_t privateElements = 0;  // empty private elements (LO), each a tag of its own, in tag order
  int64_t sequenceItems = 0;    // items of the Referenced Image Sequence (0008,1140), each a Referenced
                                // SOP Instance UID (0008,1155), which the PHI profile replaces, and
                                // with identifiedItems a study date, a patient's name and ID, which it empties
  bool identifiedItems = false;
  int64_t deflatedZeroMebibytes = 0;  // > 0: the data set deflated, its pixel data this many MiB of zeros
  std::string seriesUid = "1.2.826.0.1.3680043.10.1139.2";
  int instance = 1;
};

namespace many_parts {

using nested_dicom::Writer;

// The file: preamble, "DICM", the meta group (explicit VR little endian) naming the syntax, and the
// data set's bytes.
inline std::string withMeta(const char* sopClass, const std::string& instanceUid, const char* syntax,
                            const std::string& dataSet) {
  Writer meta(true, false);
  meta.header(0x0002, 0x0001, "OB", 2);
  meta.bytes += std::string("\0\1", 2);
  meta.text(0x0002, 0x0002, "UI", sopClass);
  meta.text(0x0002, 0x0003, "UI", instanceUid);
  meta.text(0x0002, 0x0010, "UI", syntax);
  meta.text(0x0002, 0x0012, "UI", "1.2.826.0.1.3680043.10.1139");
  Writer group(true, false);
  group.header(0x0002, 0x0000, "UL", 4);
  group.u32(uint32_t(meta.bytes.size()));
  return std::string(128, '\0') + "DICM" + group.bytes + meta.bytes + dataSet;
}

}  // namespace many_parts

inline std::string manyPartsDicom(const ManyPartsShape& shape) {
  using many_parts::Writer;
  const char* kCtImage = "1.2.840.10008.5.1.4.1.1.2";
  const std::string instanceUid = shape.seriesUid + "." + std::to_string(shape.instance);
  // The elements by tag, so that the private ones fall between the slice's in tag order.
  std::vector<std::pair<uint32_t, std::string>> elements;
  auto add = [&](uint32_t tag, Writer& w) { elements.emplace_back(tag, std::move(w.bytes)); };
  {
    Writer w(true, false);
    w.text(0x0008, 0x0016, "UI", kCtImage);
    w.text(0x0008, 0x0018, "UI", instanceUid);
    w.text(0x0008, 0x0060, "CS", "CT");
    add(0x00080016, w);
  }
  if (shape.sequenceItems > 0) {
    Writer w(true, false);
    w.header(0x0008, 0x1140, "SQ", 0xFFFFFFFFu);
    for (int64_t i = 0; i < shape.sequenceItems; ++i) {
      std::string uid = "1.2.3." + std::to_string(i);
      if (uid.size() % 2) uid += '\0';
      Writer item(true, false);
      if (shape.identifiedItems) item.text(0x0008, 0x0020, "DA", "20240101");
      item.text(0x0008, 0x1155, "UI", uid);
      if (shape.identifiedItems) {
        item.text(0x0010, 0x0010, "PN", "Doe^Jane");
        item.text(0x0010, 0x0020, "LO", "ID" + std::to_string(i % 1000));
      }
      w.item(uint32_t(item.bytes.size()));
      w.bytes += item.bytes;
    }
    w.delimiter(0xE0DD);
    add(0x00081140, w);
  }
  // Private groups 0009, 000B, ... with elements 1000 to FFFF each.
  for (int64_t i = 0; i < shape.privateElements; ++i) {
    const uint32_t group = 0x0009 + 2 * uint32_t(i / 0xF000), element = 0x1000 + uint32_t(i % 0xF000);
    Writer w(true, false);
    w.header(group, element, "LO", 0);
    add(group << 16 | element, w);
  }
  {
    // The slice's elements one by one, each at its tag (private groups reach past 0010 from a
    // million elements on).
    Writer w(true, false);
    nested_dicom::sliceElements(w, "Many^Parts", "PARTS1139", "1.2.826.0.1.3680043.10.1139.1", shape.seriesUid,
                                shape.instance, 4, 4, 16, 0);
    for (size_t at = 0; at + 8 <= w.bytes.size();) {
      auto u16 = [&](size_t i) { return uint32_t(uint8_t(w.bytes[i])) | uint32_t(uint8_t(w.bytes[i + 1])) << 8; };
      const uint32_t tag = u16(at) << 16 | u16(at + 2);
      const size_t length = 8 + u16(at + 6);  // the slice's elements all have short forms
      Writer one(true, false);
      one.bytes = w.bytes.substr(at, length);
      add(tag, one);
      at += length;
    }
  }
  std::stable_sort(elements.begin(), elements.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string data;
  for (const auto& e : elements) data += e.second;
  Writer pixels(true, false);
  if (shape.deflatedZeroMebibytes > 0) {
    pixels.header(0x7FE0, 0x0010, "OW", uint32_t(shape.deflatedZeroMebibytes << 20));
    data += pixels.bytes;
    // The header deflated up to a full flush, then the zeros as a deflate stream of their own: raw
    // deflate blocks follow one another.
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string head(deflateBound(&z, uLong(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(head.data());
    z.avail_out = uInt(head.size());
    deflate(&z, Z_FULL_FLUSH);
    head.resize(z.total_out);
    deflateEnd(&z);
    return many_parts::withMeta(kCtImage, instanceUid, "1.2.840.10008.1.2.1.99",
                                head + deflatedZeros(shape.deflatedZeroMebibytes, -MAX_WBITS));
  }
  pixels.header(0x7FE0, 0x0010, "OW", 32);
  for (int k = 0; k < 16; ++k) pixels.u16(uint32_t(10 * shape.instance + k));
  return many_parts::withMeta(kCtImage, instanceUid, "1.2.840.10008.1.2.1", data + pixels.bytes);
}

struct EnhancedShape {
  int frames = 2;
  int rows = 4;
  // Each frame its own pixel measures, the spacing growing with the frame (the first frame's 1 mm):
  // no two frames agree. Otherwise one shared 1 x 1 mm spacing.
  bool spacingPerFrame = false;
  std::string seriesUid = "1.2.826.0.1.3680043.10.1139.5";
};

// An enhanced MR image: shared functional groups of orientation (and spacing), one per-frame group
// of each frame's position 2 mm apart along z (and its spacing), 16-bit pixels of frame f all f.
inline std::string enhancedDicom(const EnhancedShape& shape) {
  using many_parts::Writer;
  const char* kEnhancedMr = "1.2.840.10008.5.1.4.1.1.4.1";
  const std::string instanceUid = shape.seriesUid + ".1";
  auto sequence = [](Writer& w, uint32_t group, uint32_t element, const std::string& itemBytes) {
    w.header(group, element, "SQ", uint32_t(8 + itemBytes.size()));
    w.item(uint32_t(itemBytes.size()));
    w.bytes += itemBytes;
  };
  auto measures = [&](double spacing) {
    Writer m(true, false);
    m.text(0x0018, 0x0050, "DS", "2");
    char text[64];
    std::snprintf(text, sizeof text, "%.4g\\%.4g", spacing, spacing);
    m.text(0x0028, 0x0030, "DS", text);
    Writer w(true, false);
    sequence(w, 0x0028, 0x9110, m.bytes);
    return w.bytes;
  };
  Writer data(true, false);
  data.text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\M\\NONE");
  data.text(0x0008, 0x0016, "UI", kEnhancedMr);
  data.text(0x0008, 0x0018, "UI", instanceUid);
  data.text(0x0008, 0x0060, "CS", "MR");
  data.text(0x0010, 0x0010, "PN", "Enhanced^Frames");
  data.text(0x0010, 0x0020, "LO", "ENH1139");
  data.text(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.10.1139.4");
  data.text(0x0020, 0x000E, "UI", shape.seriesUid);
  data.text(0x0020, 0x0013, "IS", "1");
  data.us(0x0028, 0x0002, 1);
  data.text(0x0028, 0x0004, "CS", "MONOCHROME2");
  data.text(0x0028, 0x0008, "IS", std::to_string(shape.frames));
  data.us(0x0028, 0x0010, uint32_t(shape.rows));
  data.us(0x0028, 0x0011, uint32_t(shape.rows));
  data.us(0x0028, 0x0100, 16);
  data.us(0x0028, 0x0101, 16);
  data.us(0x0028, 0x0102, 15);
  data.us(0x0028, 0x0103, 0);
  {
    // Shared: the orientation, and the spacing when the frames share it.
    Writer orientation(true, false);
    orientation.text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0");
    Writer shared(true, false);
    if (!shape.spacingPerFrame) shared.bytes += measures(1.0);
    sequence(shared, 0x0020, 0x9116, orientation.bytes);
    sequence(data, 0x5200, 0x9229, shared.bytes);
  }
  Writer frames(true, false);
  for (int f = 0; f < shape.frames; ++f) {
    Writer content(true, false);
    content.header(0x0020, 0x9057, "UL", 4);
    content.u32(uint32_t(f + 1));
    Writer position(true, false);
    position.text(0x0020, 0x0032, "DS", "0\\0\\" + std::to_string(2 * f));
    Writer group(true, false);
    sequence(group, 0x0020, 0x9111, content.bytes);
    sequence(group, 0x0020, 0x9113, position.bytes);
    if (shape.spacingPerFrame) group.bytes += measures(1.0 + 0.25 * f);
    frames.item(uint32_t(group.bytes.size()));
    frames.bytes += group.bytes;
  }
  data.header(0x5200, 0x9230, "SQ", uint32_t(frames.bytes.size()));
  data.bytes += frames.bytes;
  const uint32_t pixelBytes = uint32_t(shape.frames) * uint32_t(shape.rows * shape.rows) * 2;
  data.header(0x7FE0, 0x0010, "OW", pixelBytes);
  for (int f = 0; f < shape.frames; ++f)
    for (int k = 0; k < shape.rows * shape.rows; ++k) data.u16(uint32_t(f));
  return many_parts::withMeta(kEnhancedMr, instanceUid, "1.2.840.10008.1.2.1", data.bytes);
}

}  // namespace twk::testing
