#include "dicom/DicomDirect.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/ofstd/ofstd.h"

namespace twk::dcm {

namespace {

uint32_t littleEndian(const uint8_t* p, int bytes) {
  uint32_t value = 0;
  for (int b = 0; b < bytes; ++b) value |= uint32_t(p[b]) << (8 * b);
  return value;
}

bool isVr(const char vr[2], const char* a) { return vr[0] == a[0] && vr[1] == a[1]; }

template <size_t N>
bool oneOf(const char vr[2], const char* const (&list)[N]) {
  return std::any_of(std::begin(list), std::end(list), [vr](const char* v) { return isVr(vr, v); });
}

// The VRs of the Explicit VR form: a 2-byte length after the VR, or 2 reserved bytes and a 4-byte one.
const char* const kShortForm[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO",
                                  "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};
const char* const kLongForm[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
const char* const kStringVrs[] = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "LT",
                                  "PN", "SH", "ST", "TM", "UI", "UC", "UR", "UT"};

// Sequences nest a few levels in real headers; deeper ones are left to the toolkit.
constexpr int kDeepestSequence = 16;

void trimEnds(std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\0')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  s = s.substr(b, e - b);
}

}  // namespace

bool DirectHeader::walk(const uint8_t* p, uint64_t end, uint64_t& at, Element& out, int depth) {
  if (end - at < 8) return false;
  const uint16_t group = uint16_t(littleEndian(p + at, 2));
  if (group == 0xFFFE) return false;  // an item or delimiter where an element belongs
  out.tag = uint32_t(group) << 16 | littleEndian(p + at + 2, 2);
  out.vr[0] = char(p[at + 4]);
  out.vr[1] = char(p[at + 5]);
  uint32_t length = 0;
  if (oneOf(out.vr, kLongForm)) {
    if (end - at < 12) return false;
    length = littleEndian(p + at + 8, 4);
    at += 12;
  } else if (oneOf(out.vr, kShortForm)) {
    length = littleEndian(p + at + 6, 2);
    at += 8;
  } else {
    return false;
  }
  // Undefined lengths and odd lengths are read by the toolkit's own rules.
  if (length == 0xFFFFFFFFu || length % 2 != 0 || length > end - at) return false;
  out.value = p + at;
  out.length = length;
  const uint64_t valueEnd = at + length;
  if (isVr(out.vr, "SQ")) {
    if (depth >= kDeepestSequence) return false;
    // Items of defined length, each filled exactly by its elements.
    while (at < valueEnd) {
      if (valueEnd - at < 8 || littleEndian(p + at, 2) != 0xFFFE || littleEndian(p + at + 2, 2) != 0xE000) return false;
      const uint32_t itemLength = littleEndian(p + at + 4, 4);
      at += 8;
      if (itemLength == 0xFFFFFFFFu || itemLength > valueEnd - at) return false;
      const uint64_t itemEnd = at + itemLength;
      Element inner{};
      while (at < itemEnd)
        if (!walk(p, itemEnd, at, inner, depth + 1)) return false;
    }
  }
  at = valueEnd;
  return true;
}

bool DirectHeader::read(const uint8_t* bytes, uint64_t length) {
  meta_.clear();
  data_.clear();
  unsure_ = false;
  if (!bytes || length < 132 || std::memcmp(bytes + 128, "DICM", 4) != 0) return false;
  uint64_t at = 132;
  Element e{};
  // The meta group: its group length, then exactly that many bytes of group 0002 elements. (A group
  // length that does not fit its elements is read by the toolkit's rules.)
  if (!walk(bytes, length, at, e, 0) || e.tag != 0x00020000u || !isVr(e.vr, "UL") || e.length != 4) return false;
  const uint64_t metaEnd = at + littleEndian(e.value, 4);
  if (metaEnd > length) return false;
  meta_.push_back(e);
  while (at < metaEnd) {
    if (!walk(bytes, metaEnd, at, e, 0) || e.tag >> 16 != 0x0002) return false;
    meta_.push_back(e);
  }
  while (at < length) {
    if (!walk(bytes, length, at, e, 0) || e.tag >> 16 == 0x0002) return false;
    data_.push_back(e);
  }
  // Sorted by tag for the lookups; a tag given twice is left to the toolkit's rules.
  for (auto* elements : {&meta_, &data_}) {
    std::stable_sort(elements->begin(), elements->end(), [](const Element& a, const Element& b) { return a.tag < b.tag; });
    if (std::adjacent_find(elements->begin(), elements->end(),
                           [](const Element& a, const Element& b) { return a.tag == b.tag; }) != elements->end())
      return false;
  }
  // The stored form is Explicit VR Little Endian, as its meta group says.
  static const char kExplicitLittle[] = "1.2.840.10008.1.2.1";
  const size_t size = sizeof kExplicitLittle - 1;
  const Element* syntax = find(meta_, 0x00020010u);
  return syntax && syntax->length >= size && std::memcmp(syntax->value, kExplicitLittle, size) == 0 &&
         (syntax->length == size || (syntax->length == size + 1 && (syntax->value[size] == 0 || syntax->value[size] == ' ')));
}

const DirectHeader::Element* DirectHeader::find(const std::vector<Element>& elements, uint32_t tag) {
  const auto it = std::lower_bound(elements.begin(), elements.end(), tag,
                                   [](const Element& a, uint32_t t) { return a.tag < t; });
  return it != elements.end() && it->tag == tag ? &*it : nullptr;
}

bool DirectHeader::hasGroup(uint16_t group) const {
  const auto it = std::lower_bound(data_.begin(), data_.end(), uint32_t(group) << 16,
                                   [](const Element& a, uint32_t t) { return a.tag < t; });
  return it != data_.end() && it->tag >> 16 == group;
}

bool DirectHeader::cleanText(const Element& e, std::string& value) const {
  if (!oneOf(e.vr, kStringVrs)) {
    unsure_ = true;
    return false;
  }
  std::string s(reinterpret_cast<const char*>(e.value), e.length);
  // The toolkit trims the padding of each value of a multi-valued text, and treats a NUL inside a
  // text by its own rules: such texts are left to it.
  size_t end = s.size();
  while (end > 0 && s[end - 1] == '\0') --end;
  bool clean = s.find('\0') >= end;
  for (size_t i = s.find('\\'); clean && i != std::string::npos; i = s.find('\\', i + 1))
    clean = !(i > 0 && s[i - 1] == ' ') && !(i + 1 < s.size() && s[i + 1] == ' ');
  if (!clean) {
    unsure_ = true;
    return false;
  }
  trimEnds(s);
  // The toolkit takes every blank and control space (tab, line ends) out of a UID.
  if (isVr(e.vr, "UI") && s.find_first_of(" \t\n\v\f\r") != std::string::npos) {
    unsure_ = true;
    return false;
  }
  value = std::move(s);
  return true;
}

bool DirectHeader::textOf(const Element* e, std::string& value) const {
  if (!e || e->length == 0) return false;
  std::string s;
  if (!cleanText(*e, s)) return false;
  value = std::move(s);
  return !value.empty();
}

namespace {

template <class T>
bool binaryValue(const uint8_t* bytes, uint32_t length, unsigned index, double& value, bool& unsure) {
  if (length % sizeof(T) != 0) {
    unsure = true;
    return false;
  }
  if (index >= length / sizeof(T)) return false;
  T v;
  std::memcpy(&v, bytes + size_t(index) * sizeof(T), sizeof(T));
  value = double(v);
  return true;
}

}  // namespace

bool DirectHeader::number(uint32_t tag, unsigned index, double& value) const {
  const Element* e = find(data_, tag);
  if (!e || e->length == 0) return false;
  double v = 0;
  bool got = false;
  const char* vr = e->vr;
  if (isVr(vr, "FD")) got = binaryValue<double>(e->value, e->length, index, v, unsure_);
  else if (isVr(vr, "FL")) got = binaryValue<float>(e->value, e->length, index, v, unsure_);
  else if (isVr(vr, "US")) got = binaryValue<uint16_t>(e->value, e->length, index, v, unsure_);
  else if (isVr(vr, "SS")) got = binaryValue<int16_t>(e->value, e->length, index, v, unsure_);
  else if (isVr(vr, "UL")) got = binaryValue<uint32_t>(e->value, e->length, index, v, unsure_);
  else if (isVr(vr, "SL")) got = binaryValue<int32_t>(e->value, e->length, index, v, unsure_);
  else if (isVr(vr, "DS") || isVr(vr, "IS")) {
    // Number texts are read only in the plain form: no NUL, no leading blank, values of number
    // characters alone, so that the value's text is the one the toolkit converts.
    const std::string raw(reinterpret_cast<const char*>(e->value), e->length);
    if (raw.find('\0') != std::string::npos || raw[0] == ' ') {
      unsure_ = true;
      return false;
    }
    std::string s;
    if (!cleanText(*e, s)) return false;
    size_t start = 0;
    for (unsigned i = 0; i < index; ++i) {
      start = s.find('\\', start);
      if (start == std::string::npos) return false;
      ++start;
    }
    const std::string token = s.substr(start, s.find('\\', start) - start);
    const bool ds = isVr(vr, "DS");
    const char* allowed = ds ? "0123456789+-.eE" : "0123456789+-";
    bool plain = !token.empty() && token.find_first_not_of(allowed) == std::string::npos;
    if (plain && !ds) {
      // [+-] and at most nine digits: within the 32-bit range the toolkit converts to.
      const size_t digits = token.size() - (token[0] == '+' || token[0] == '-');
      plain = digits >= 1 && digits <= 9 && token.find_first_of("+-", 1) == std::string::npos;
    }
    if (!plain) {
      unsure_ = true;
      return false;
    }
    if (ds) {
      OFBool ok = OFFalse;
      v = OFStandard::atof(token.c_str(), &ok);
      got = ok;
    } else {
      v = double(std::strtol(token.c_str(), nullptr, 10));
      got = true;
    }
  } else if (isVr(vr, "UN") || isVr(vr, "OB")) {
    // The toolkit reads these by the dictionary's VR or as text or binary numbers.
    unsure_ = true;
    return false;
  }
  if (!got || !std::isfinite(v)) return false;
  value = v;
  return true;
}

int DirectHeader::valueCount(uint32_t tag) const {
  const Element* e = find(data_, tag);
  if (!e || e->length == 0) return 0;
  static const std::pair<const char*, uint32_t> kBinary[] = {{"FD", 8}, {"FL", 4}, {"US", 2},
                                                             {"SS", 2}, {"UL", 4}, {"SL", 4}};
  for (const auto& [vr, size] : kBinary)
    if (isVr(e->vr, vr)) {
      if (e->length % size == 0) return int(e->length / size);
      unsure_ = true;
      return 0;
    }
  std::string s;
  if (!cleanText(*e, s)) return 0;
  return 1 + int(std::count(e->value, e->value + e->length, uint8_t('\\')));
}

bool DirectHeader::doubles(uint32_t tag, double* values, int count) const {
  const Element* e = find(data_, tag);
  if (!e) return false;
  if (!isVr(e->vr, "FD")) {
    unsure_ = true;
    return false;
  }
  if (count <= 0 || e->length != uint32_t(count) * 8) return false;
  std::memcpy(values, e->value, size_t(count) * 8);
  return true;
}

}  // namespace twk::dcm
