#pragma once
// A DICOM data set of one directory record, as a DICOMDIR holds its records, written byte by byte in
// implicit VR little endian without a preamble: a Directory Record Sequence (0004,1220) of undefined
// length whose one item holds a Directory Record Type (0004,1430) longer than the 16 characters a
// code string may hold. The toolkit shortens that value as it reads the record and, for a value of
// 33 characters or more, throws std::out_of_range from inside its read (exit 134 where nothing
// catches it). With the defaults the item's length ends inside the element, whose value runs past
// the item: 77 bytes in all. As a stored header (the form a document keeps of a slice's header: a
// preamble, "DICM", a meta group naming explicit VR little endian, and the data set in it) the
// record's lengths are sound, and the toolkit throws on the value as it does in a file.
//
//   const std::string bytes = twk::testing::directoryRecordDicom({});
//   twk::testing::writeDirectoryRecordDicom(path, {.valueLength = 38, .runsPastItem = false});

#include <cstdint>
#include <fstream>
#include <string>

namespace twk::testing {

struct DirectoryRecordShape {
  int valueLength = 45;      // of the record type: "IMAGE" and then 'X'
  bool runsPastItem = true;  // the item's length covers the element's header alone
  bool storedHeader = false;  // explicit VR little endian after a preamble and a meta group
};

inline std::string directoryRecordDicom(const DirectoryRecordShape& shape) {
  const bool explicitVr = shape.storedHeader;
  std::string bytes;
  auto u16 = [&](uint32_t v) {
    bytes += char(v & 0xFF);
    bytes += char((v >> 8) & 0xFF);
  };
  auto u32 = [&](uint32_t v) {
    for (int s = 0; s <= 24; s += 8) bytes += char((v >> s) & 0xFF);
  };
  // The header of an element; items and delimiters have no VR.
  auto element = [&](uint32_t group, uint32_t number, const char* vr, uint32_t length) {
    u16(group);
    u16(number);
    if (!explicitVr || group == 0xFFFE) return u32(length);
    bytes += vr;
    if (std::string(vr) == "SQ" || std::string(vr) == "OB") {
      u16(0);
      u32(length);
    } else {
      u16(length);
    }
  };
  if (shape.storedHeader) {
    const std::string syntax("1.2.840.10008.1.2.1\0", 20);
    bytes.assign(128, '\0');
    bytes += "DICM";
    element(0x0002, 0x0000, "UL", 4);
    u32(uint32_t(14 + 8 + syntax.size()));
    element(0x0002, 0x0001, "OB", 2);
    bytes += std::string("\0\1", 2);
    element(0x0002, 0x0010, "UI", uint32_t(syntax.size()));
    bytes += syntax;
  }
  std::string value = "IMAGE";
  value.resize(size_t(shape.valueLength < 5 ? 5 : shape.valueLength), 'X');
  const uint32_t recordType = uint32_t(8 + value.size());
  element(0x0004, 0x1220, "SQ", 0xFFFFFFFFu);
  element(0xFFFE, 0xE000, "", shape.runsPastItem ? 8u : recordType);
  element(0x0004, 0x1430, "CS", uint32_t(value.size()));
  bytes += value;
  element(0xFFFE, 0xE0DD, "", 0);
  return bytes;
}

inline bool writeDirectoryRecordDicom(const std::string& path, const DirectoryRecordShape& shape) {
  const std::string bytes = directoryRecordDicom(shape);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out);
}

}  // namespace twk::testing
