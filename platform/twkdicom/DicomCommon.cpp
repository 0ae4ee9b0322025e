// Life cycle, decoder registration and the conversions that every TwkDicom source uses.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "dcmtk/dcmdata/dcistrmf.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcrledrg.h"
#include "dcmtk/dcmdata/dcvr.h"
#include "dcmtk/dcmjpeg/djdecode.h"
#include "dcmtk/dcmjpls/djdecode.h"
#include "dcmtk/oflog/oflog.h"

#include "DicomDecode.h"
#include "DicomInternal.h"
#include "DicomNesting.h"
#include "TextCodec.h"
#include "TwkUi.h"

namespace twk::dicom {

namespace {

// Guards g_decoderCount; the codec registration and cleanup calls in TWKDCM_DJDecodeRegister,
// TWKDCM_DJDecodeClean and TWKDCM_Shutdown all run under it, so two threads cannot register or
// clean up the codecs at once.
std::mutex g_decoderMutex;
// Counts TWKDCM_DJDecodeRegister calls not yet matched by TWKDCM_DJDecodeClean: the codecs are
// registered on the step from 0 to 1 and cleaned up on the step from 1 to 0.
int g_decoderCount = 0;

// Whole-token number parse: "12.5" yes, "12.5mm" or "" no.
bool parseNumber(const std::string& text, double& value) {
  // An empty or whitespace-only string has no token and fails here; otherwise `last` is at or
  // after `first`, so the substring length below cannot wrap.
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  size_t last = text.find_last_not_of(" \t\r\n\0");
  std::string token = text.substr(first, last - first + 1);
  char* end = nullptr;
  double v = std::strtod(token.c_str(), &end);
  // The whole token must be consumed and finite: for "12.5mm" strtod stops at 'm', so `*end` is
  // not NUL and the call fails; "inf" and "nan" parse but are refused by isfinite.
  if (end == token.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// The raw bytes of a UN/OB element read as text values separated by '\'.
bool rawTextValues(DcmElement* element, std::vector<std::string>& values) {
  Uint8* bytes = nullptr;
  // The value is taken as raw bytes with the element's length, with no VR interpretation; an
  // element with no byte array gives false.
  if (element->getUint8Array(bytes).bad() || !bytes) return false;
  Uint32 length = element->getLength();
  std::string text(reinterpret_cast<const char*>(bytes), length);
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;  // binary, not text
  // Values are split on every backslash, keeping empty pieces: "1\\2\\" gives "1", "2" and "".
  values.clear();
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('\\', start);
    values.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // All-padding bytes give false even though `values` then holds one empty string.
  return !text.empty();
}

}  // namespace

DcmElement* findElement(DcmItem* item, uint32_t tag) {
  if (!item) return nullptr;
  DcmElement* element = nullptr;
  // OFFalse limits the search to this item's own elements, so a tag inside a nested sequence item
  // is not found.
  if (item->findAndGetElement(key(tag), element, OFFalse).bad()) return nullptr;
  return element;
}

bool elementString(DcmElement* element, std::string& value) {
  if (!element || element->getLength() == 0) return false;
  DcmEVR vr = element->getTag().getEVR();
  if (vr == EVR_SQ) return false;
  // UN values that pass the text check are rejoined with backslashes, which gives back the
  // padding-trimmed raw text, so callers see the same "a\\b" form as for typed elements.
  if (vr == EVR_UN || vr == EVR_UNKNOWN) {
    std::vector<std::string> values;
    if (!rawTextValues(element, values)) return false;
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? "\\" : "") + values[i];
    value = joined;
    return !value.empty();
  }
  OFString text;
  // getOFStringArray returns all values of the element joined by backslashes; trailing padding is
  // then removed, and a value that was only padding counts as absent.
  if (element->getOFStringArray(text).bad()) return false;
  value.assign(text.c_str(), text.length());
  while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
  return !value.empty();
}

int elementCount(DcmElement* element) {
  if (!element || element->getLength() == 0) return 0;
  const DcmEVR vr = element->getTag().getEVR();
  // For UN the count is the number of backslash-separated pieces of the raw text, e.g. "1\\2\\3"
  // gives 3; bytes that look binary give 0.
  if (vr == EVR_UN || vr == EVR_UNKNOWN) {
    std::vector<std::string> values;
    return rawTextValues(element, values) ? int(values.size()) : 0;
  }
  return int(element->getVM());
}

bool elementNumber(DcmElement* element, int index, double& value) {
  if (!element || index < 0 || element->getLength() == 0) return false;
  // Checking the index against elementCount first makes an out-of-range index fail cleanly for
  // every VR, including UN, whose count comes from its raw text.
  if (index >= elementCount(element)) return false;
  const unsigned long pos = static_cast<unsigned long>(index);
  // Each binary or numeric-string VR is read with its own typed getter at position `pos`, e.g.
  // index 1 of DS "0.5\\0.25" gives 0.25; floats that are not finite are refused.
  switch (element->getTag().getEVR()) {
    case EVR_DS: case EVR_FD: case EVR_OD: {
      Float64 v = 0;
      if (element->getFloat64(v, pos).bad() || !std::isfinite(v)) return false;
      value = v;
      return true;
    }
    case EVR_FL: case EVR_OF: {
      Float32 v = 0;
      if (element->getFloat32(v, pos).bad() || !std::isfinite(v)) return false;
      value = v;
      return true;
    }
    case EVR_IS: case EVR_SL: {
      Sint32 v = 0;
      if (element->getSint32(v, pos).bad()) return false;
      value = v;
      return true;
    }
    case EVR_US: {
      Uint16 v = 0;
      if (element->getUint16(v, pos).bad()) return false;
      value = v;
      return true;
    }
    case EVR_SS: {
      Sint16 v = 0;
      if (element->getSint16(v, pos).bad()) return false;
      value = v;
      return true;
    }
    case EVR_UL: {
      Uint32 v = 0;
      if (element->getUint32(v, pos).bad()) return false;
      value = v;
      return true;
    }
    case EVR_UN: case EVR_UNKNOWN: {
      // Private values read without a dictionary VR (implicit VR files): their bytes as text.
      std::vector<std::string> values;
      if (!rawTextValues(element, values) || size_t(index) >= values.size()) return false;
      return parseNumber(values[size_t(index)], value);
    }
    case EVR_SQ: case EVR_OB: case EVR_OW: case EVR_ox: case EVR_px:
      return false;
    // Other string VRs (LO, SH, CS and the like) are read as the text of value `pos` and must
    // parse whole, so "3" gives 3 but "3 mm" fails.
    default: {
      OFString text;
      if (element->getOFString(text, pos).bad()) return false;
      return parseNumber(std::string(text.c_str()), value);
    }
  }
}

// Writes one value in the form the element's VR needs, refusing anything out of range instead of
// wrapping; SQ, UN and binary VRs not listed give false.
bool putNumber(DcmElement* element, double value) {
  if (!element || !std::isfinite(value)) return false;
  switch (element->getTag().getEVR()) {
    case EVR_FD: return element->putFloat64(value).good();
    case EVR_FL: return element->putFloat32(Float32(value)).good();
    case EVR_IS: {
      // IS is stored as a rounded integer string: 2.5 becomes "3", since llround rounds halves
      // away from zero.
      if (std::fabs(value) > 2147483647.0) return false;
      std::string text = std::to_string(std::llround(value));
      return element->putString(text.c_str()).good();
    }
    case EVR_US:
      // The range is checked before rounding, so 65535.4 is kept as 65535 while 65535.6 is
      // refused.
      if (value < 0 || value > 65535) return false;
      return element->putUint16(Uint16(std::lround(value))).good();
    case EVR_SS:
      if (value < -32768 || value > 32767) return false;
      return element->putSint16(Sint16(std::lround(value))).good();
    case EVR_UL:
      if (value < 0 || value > 4294967295.0) return false;
      return element->putUint32(Uint32(std::llround(value))).good();
    case EVR_SL:
      if (std::fabs(value) > 2147483647.0) return false;
      return element->putSint32(Sint32(std::llround(value))).good();
    case EVR_DS: case EVR_LO: case EVR_SH: case EVR_ST: case EVR_LT: case EVR_UT: case EVR_CS:
      // Text VRs take the decimal form from formatDecimalString, which stays within 16 characters.
      return element->putString(formatDecimalString(value).c_str()).good();
    default:
      return false;
  }
}

namespace {

// The element with the tag at the top level, created with the dictionary VR when absent.
DcmElement* findOrCreate(DcmItem* item, uint32_t tag) {
  if (!item) return nullptr;
  if (DcmElement* existing = findElement(item, tag)) return existing;
  // The VR comes from the data dictionary entry for the tag; tags whose dictionary VR is unknown,
  // UN or SQ are not created, so only plain valued elements are made here.
  DcmTag dictionaryTag(key(tag));
  DcmEVR vr = dictionaryTag.getEVR();
  if (vr == EVR_UNKNOWN || vr == EVR_UN || vr == EVR_SQ || vr == EVR_UNKNOWN2B) return nullptr;
  DcmElement* created = nullptr;
  if (DcmItem::newDicomElement(created, dictionaryTag).bad() || !created) return nullptr;
  // insert with OFTrue replaces an element of the same tag; if insertion fails the item did not
  // take the element, so it is deleted here.
  if (item->insert(created, OFTrue).bad()) {
    delete created;
    return nullptr;
  }
  return created;
}

}  // namespace

bool setNumber(DcmItem* item, uint32_t tag, double value) {
  if (!std::isfinite(value)) return false;
  // Whether the element existed is noted first, so that an element created only for this call is
  // removed again when the value does not fit its VR, while an element already present is left in
  // the item.
  bool existed = findElement(item, tag) != nullptr;
  DcmElement* element = findOrCreate(item, tag);
  if (!element) return false;
  if (putNumber(element, value)) return true;
  if (!existed) item->findAndDeleteElement(key(tag));
  return false;
}

bool setText(DcmItem* item, uint32_t tag, const std::string& bytes) {
  bool existed = findElement(item, tag) != nullptr;
  DcmElement* element = findOrCreate(item, tag);
  if (!element) return false;
  // The bytes are stored as given, with no character set conversion; callers pass text already
  // encoded, e.g. by encodeText.
  if (element->putString(bytes.c_str()).good()) return true;
  if (!existed) item->findAndDeleteElement(key(tag));
  return false;
}

// Walks the item's elements and the items of every sequence recursively, writing the value into
// each element with the tag; the result counts only the writes that succeeded, summed over all
// levels.
int replaceNumberEverywhere(DcmItem* item, uint32_t tag, double value) {
  if (!item) return 0;
  int changed = 0;
  for (DcmElement* element : elementsOf(item)) {
    if (tagOf(element->getTag()) == tag && putNumber(element, value)) ++changed;
    if (element->getTag().getEVR() == EVR_SQ)
      for (DcmItem* inner : itemsOf(static_cast<DcmSequenceOfItems*>(element)))
        changed += replaceNumberEverywhere(inner, tag, value);
  }
  return changed;
}

// Tries precisions from 15 down until the text fits the 16-character DS limit: 1.0/3 gives
// "0.333333333333333" (17) at 15 and "0.33333333333333" (16) at 14.
std::string formatDecimalString(double value) {
  char text[64];
  for (int precision = 15; precision >= 1; --precision) {
    std::snprintf(text, sizeof(text), "%.*g", precision, value);
    if (std::strlen(text) <= 16) return text;
  }
  return "0";
}

std::string formatTime(double seconds) {
  // Microseconds in one day; the time is reduced modulo a day so that it always formats as a time
  // of day.
  const int64_t day = int64_t(86400) * 1000000;
  int64_t micro = std::llround(seconds * 1e6) % day;
  // C++ modulo keeps the sign, so a negative time is moved into the day: -1 s becomes 86399 s,
  // formatted "235959.000000".
  if (micro < 0) micro += day;
  const int64_t whole = micro / 1000000;
  char text[32];
  // 3661.5 s gives whole = 3661 and the text "010101.500000".
  std::snprintf(text, sizeof(text), "%02d%02d%02d.%06d", int(whole / 3600), int(whole / 60 % 60), int(whole % 60),
                int(micro % 1000000));
  return text;
}

bool parseTime(const std::string& raw, double& seconds) {
  std::string text;
  // Colons and spaces are dropped first, so "10:30:15" and "103015" are read alike.
  for (char c : raw)
    if (c != ':' && c != ' ') text += c;
  size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  // The part before the dot must be HH, HHMM or HHMMSS: "1030" gives 10 h 30 min, "103" fails.
  if (whole.size() < 2 || whole.size() > 6 || whole.size() % 2) return false;
  for (char c : whole)
    if (c < '0' || c > '9') return false;
  int hours = std::stoi(whole.substr(0, 2));
  int minutes = whole.size() >= 4 ? std::stoi(whole.substr(2, 2)) : 0;
  int secs = whole.size() >= 6 ? std::stoi(whole.substr(4, 2)) : 0;
  // Seconds may reach 60, which allows a leap second.
  if (hours > 23 || minutes > 59 || secs > 60) return false;
  double fraction = 0;
  if (dot != std::string::npos) {
    std::string digits = text.substr(dot + 1);
    for (char c : digits)
      if (c < '0' || c > '9') return false;
    // The fraction digits are read as "0." followed by them: "103015.25" gives 37815.25 s.
    if (!digits.empty()) fraction = std::strtod(("0." + digits).c_str(), nullptr);
  }
  seconds = hours * 3600.0 + minutes * 60.0 + secs + fraction;
  return true;
}

// Returns days since 1970-01-01 for a YYYYMMDD date, with dots, spaces and dashes removed first,
// so "2001-02-03" is also read.
bool parseDate(const std::string& raw, int64_t& days) {
  std::string text;
  for (char c : raw)
    if (c != '.' && c != ' ' && c != '-') text += c;
  if (text.size() != 8) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  int64_t y = std::stoi(text.substr(0, 4));
  const unsigned m = unsigned(std::stoi(text.substr(4, 2)));
  const unsigned d = unsigned(std::stoi(text.substr(6, 2)));
  // Only the month range and 1..31 are checked; the day is not checked against the month's length.
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  // Days from the civil date (proleptic Gregorian calendar).
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked check: 19700101 gives y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  days = era * 146097 + int64_t(doe) - 719468;
  return true;
}

// True only when the item's Specific Character Set (0008,0005) names ISO_IR 192, the DICOM term
// for UTF-8; any other or missing value leads decodeText and encodeText to use code page 1252.
bool isUtf8(DcmItem* item) {
  std::string charset;
  return item && elementString(findElement(item, TWKDCM_TAG(0x0008, 0x0005)), charset) &&
         charset.find("ISO_IR 192") != std::string::npos;
}

CString decodeText(DcmItem* item, const std::string& bytes) {
  return isUtf8(item) ? CString(twk::fromUtf8(bytes)) : CString(twk::fromCodePage1252(bytes));
}

std::string encodeText(DcmItem* item, const wchar_t* text) {
  // A null pointer is encoded as empty text.
  std::wstring_view view = text ? std::wstring_view(text) : std::wstring_view();
  return isUtf8(item) ? twk::toUtf8(view) : twk::toCodePage1252(view);
}

std::string newUid() {
  static std::mutex mutex;
  // One generator is seeded once, on first use, from eight random_device words, and shared by all
  // calls.
  static std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  unsigned __int128 value = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    while (value == 0) value = (static_cast<unsigned __int128>(generator()) << 64) | generator();
  }
  std::string digits;
  while (value) {
    digits.insert(digits.begin(), char('0' + int(value % 10)));
    value /= 10;
  }
  // "2.25." is the DICOM root for UIDs made from a 128-bit number; at most 39 decimal digits
  // follow, so the UID stays within the 64-character limit.
  return "2.25." + digits;
}

bool looksLikeDicom(DcmFileFormat& file) {
  DcmMetaInfo* meta = file.getMetaInfo();
  // A Transfer Syntax UID (0002,0010) in the meta header is enough; otherwise one of SOP Class
  // UID, Modality, Rows or Study Instance UID must be in the data set.
  if (meta && findElement(meta, TWKDCM_TAG(0x0002, 0x0010))) return true;
  DcmDataset* data = file.getDataset();
  for (uint32_t tag : {TWKDCM_TAG(0x0008, 0x0016), TWKDCM_TAG(0x0008, 0x0060), TWKDCM_TAG(0x0028, 0x0010),
                       TWKDCM_TAG(0x0020, 0x000D)})
    if (findElement(data, tag)) return true;
  return false;
}

namespace {

// Values longer than this stay in the file when a header is read lazily.
constexpr Uint32 kLazyValueLength = 1024;
// Header reads stop at the first tag of group 7FE0, so pixel data are not read.
const DcmTagKey kPixelGroupStart(0x7FE0, 0x0000);

// The transfer syntax a file's meta header names and the offset of its data set, read from the
// preamble, "DICM" and group 0002 (explicit VR little endian), and whether the data set's first
// element looks implicit (no VR of two capital letters after its tag). False for files without a
// preamble or with a meta header of undefined-length elements: the toolkit reads those alone.
struct MetaFacts {
  // Transfer syntax UID from (0002,0010), with its trailing NUL and space padding removed.
  std::string syntax;
  bool implicitDataSet = false;
};

bool readMetaFacts(const std::string& nativePath, MetaFacts& facts) {
  std::ifstream in(nativePath, std::ios::binary);
  std::vector<uint8_t> b(16 * 1024);
  in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
  const size_t n = size_t(in.gcount());
  // A file shorter than 140 bytes, or without "DICM" after the 128-byte preamble, is left to the
  // toolkit.
  if (n < 140 || std::memcmp(b.data() + 128, "DICM", 4) != 0) return false;
  // Little-endian readers over the buffer; u32 joins two 16-bit halves.
  auto u16 = [&](size_t at) { return unsigned(b[at] | (b[at + 1] << 8)); };
  auto u32 = [&](size_t at) { return uint64_t(u16(at)) | (uint64_t(u16(at + 2)) << 16); };
  size_t at = 132;
  while (at + 8 <= n && u16(at) == 0x0002) {
    const std::string vr(reinterpret_cast<const char*>(b.data() + at + 4), 2);
    // These VRs use 2 reserved bytes and a 4-byte length, so a 12-byte element header; the rest
    // use a 2-byte length and an 8-byte header. A UI element of length 20 at `at` moves the next
    // one to at + 28.
    const bool longForm = vr == "OB" || vr == "OW" || vr == "OF" || vr == "OD" || vr == "OL" || vr == "OV" ||
                          vr == "SQ" || vr == "UT" || vr == "UN" || vr == "UC" || vr == "UR" || vr == "SV" || vr == "UV";
    if (longForm && at + 12 > n) return false;
    const uint64_t length = longForm ? u32(at + 8) : u16(at + 6);
    const size_t header = longForm ? 12 : 8;
    // An undefined length or a value running past the bytes read (at most 16 KiB) stops the check
    // with false.
    if (length == 0xFFFFFFFFu || at + header + length > n) return false;
    if (u16(at + 2) == 0x0010) {
      facts.syntax.assign(reinterpret_cast<const char*>(b.data() + at + header), size_t(length));
      while (!facts.syntax.empty() && (facts.syntax.back() == '\0' || facts.syntax.back() == ' ')) facts.syntax.pop_back();
    }
    at += header + size_t(length);
  }
  if (at + 6 > n) return false;
  // After the group 0002 elements, an explicit data set has its VR letters at bytes 4 and 5 of the
  // first element; anything other than two capital letters is taken as implicit.
  facts.implicitDataSet = !(std::isupper(b[at + 4]) && std::isupper(b[at + 5]));
  return true;
}

// An explicit little-endian syntax (known to the toolkit, or high-throughput JPEG 2000) whose data
// set was written in implicit VR: the key under which the pixel data are kept, else EXS_Unknown.
E_TransferSyntax mislabelledImplicit(const MetaFacts& facts) {
  // Only a data set that looks implicit under a named syntax is a candidate.
  if (!facts.implicitDataSet || facts.syntax.empty()) return EXS_Unknown;
  if (isHighThroughputJpeg2000(facts.syntax)) return EXS_LittleEndianExplicit;
  const DcmXfer xfer(facts.syntax.c_str());
  // Only explicit little-endian syntaxes without stream compression qualify, so deflated syntaxes
  // are read normally.
  if (xfer.getXfer() == EXS_Unknown || !xfer.isExplicitVR() || !xfer.isLittleEndian() ||
      xfer.getStreamCompression() != ESC_none)
    return EXS_Unknown;
  return xfer.getXfer();
}

OFCondition readImplicitDataSet(const std::string& nativePath, DcmFileFormat& file, ReadExtent extent,
                                E_TransferSyntax pixelSyntax) {
  // Reads the meta header and data set by hand: the meta header with syntax detection, the data
  // set forced to implicit little endian.
  DcmInputFileStream stream{OFFilename(nativePath.c_str())};
  OFCondition status = stream.status();
  if (status.bad()) return status;
  DcmMetaInfo* meta = file.getMetaInfo();
  DcmDataset* data = file.getDataset();
  // transferInit and transferEnd bracket each read as the toolkit's streaming read requires.
  meta->transferInit();
  status = meta->read(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
  meta->transferEnd();
  if (status.bad()) return status;
  // Lazy reads leave values over kLazyValueLength bytes in the file; the other extents read values
  // of any length.
  const Uint32 longest = extent == ReadExtent::Lazy ? kLazyValueLength : DCM_MaxReadLength;
  data->transferInit();
  status = extent == ReadExtent::Header
               ? data->readUntilTag(stream, EXS_LittleEndianImplicit, EGL_noChange, longest, kPixelGroupStart)
               : data->read(stream, EXS_LittleEndianImplicit, EGL_noChange, longest);
  data->transferEnd();
  if (status.bad()) return status;
  // Header and Whole reads load any values still in the file, so nothing more is read from the
  // file afterwards.
  if (extent != ReadExtent::Lazy && (status = file.loadAllDataIntoMemory()).bad()) return status;
  // The pixel sequence was filed under the syntax it was read in: refile it under the meta header's.
  DcmElement* element = nullptr;
  // Refiling is needed only for encapsulated syntaxes and for the EXS_LittleEndianExplicit key
  // returned for high-throughput JPEG 2000.
  if (!DcmXfer(pixelSyntax).isEncapsulated() && pixelSyntax != EXS_LittleEndianExplicit) return EC_Normal;
  if (data->findAndGetElement(DCM_PixelData, element).bad() || !element || element->ident() != EVR_PixelData)
    return EC_Normal;
  auto* pixels = static_cast<DcmPixelData*>(element);
  DcmPixelSequence* sequence = nullptr;
  // A pixel element without a sequence under the implicit key is left as read.
  if (pixels->getEncapsulatedRepresentation(EXS_LittleEndianImplicit, nullptr, sequence).bad() || !sequence)
    return EC_Normal;
  // A copy of the sequence is filed under the meta header's syntax, and updateOriginalXfer then
  // records that syntax as the data set's original one.
  pixels->putOriginalRepresentation(pixelSyntax, nullptr, new DcmPixelSequence(*sequence));
  data->updateOriginalXfer();
  return EC_Normal;
}

bool readWithToolkit(const std::string& nativePath, DcmFileFormat& file, ReadExtent extent, std::string* reason) {
  MetaFacts facts;
  // A file whose own meta facts cannot be read falls through to the toolkit's usual reading.
  const E_TransferSyntax mislabelled = readMetaFacts(nativePath, facts) ? mislabelledImplicit(facts) : EXS_Unknown;
  OFCondition status;
  const OFFilename name(nativePath.c_str());
  if (mislabelled != EXS_Unknown) {
    status = readImplicitDataSet(nativePath, file, extent, mislabelled);
  } else if (extent == ReadExtent::Header) {
    // Header reads stop before group 7FE0 and then load what was read, so no value stays in the
    // file.
    status = file.loadFileUntilTag(name, EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect, kPixelGroupStart);
    if (status.good()) status = file.loadAllDataIntoMemory();
  } else {
    // Lazy reads keep values over 1024 bytes in the file; Whole reads load them all after the
    // read.
    status = file.loadFile(name, EXS_Unknown, EGL_noChange,
                           extent == ReadExtent::Lazy ? kLazyValueLength : DCM_MaxReadLength, ERM_autoDetect);
    if (status.good() && extent == ReadExtent::Whole) status = file.loadAllDataIntoMemory();
  }
  if (status.bad()) {
    // The toolkit's condition text becomes the reason on failure.
    if (reason) *reason = status.text();
    return false;
  }
  return true;
}

}  // namespace

std::string toolkitFailure(const char* what) {
  return std::string("the DICOM toolkit failed on its contents (") + (what && *what ? what : "an error of no known kind") +
         ")";
}

bool readFile(const std::string& nativePath, DcmFileFormat& file, ReadExtent extent, std::string* reason) {
  // Elements of known tags that a writer stored with the VR UN (identifiers, positions, the dose
  // grid's offsets) are read with the VR of the dictionary, as their values were meant.
  static const bool unknownVrConverted = [] {
    // The static initializer runs once, on the first call, and sets the toolkit-wide conversion
    // flag before any file is read here.
    dcmEnableUnknownVRConversion.set(OFTrue);
    return true;
  }();
  (void)unknownVrConverted;
  // The toolkit reads sequences by recursion, and keeps whatever the meta group's length covers as
  // meta information: a file nested too deep or with a stretched meta group is refused before it reads.
  if (std::string fault = fileStructureFault(nativePath, kDeepestSequenceNesting, extent == ReadExtent::Header);
      !fault.empty()) {
    if (reason) *reason = std::move(fault);
    return false;
  }
  // The read runs through guardToolkit, which also receives `reason`.
  return guardToolkit([&] { return readWithToolkit(nativePath, file, extent, reason); }, reason);
}

bool readFileLazily(const std::string& nativePath, DcmFileFormat& file, PixelElement* pixels, std::string* reason) {
  // Sets the same toolkit-wide flag as readFile, once, in case this is the first read.
  static const bool unknownVrConverted = [] {
    dcmEnableUnknownVRConversion.set(OFTrue);
    return true;
  }();
  (void)unknownVrConverted;
  // Cleared first, so on any failure the caller sees no pixel element.
  if (pixels) *pixels = {};
  // The walk goes over the whole file (a deflated data set that inflates too far is refused as it
  // streams, nothing of it kept); the toolkit reads a deflated one up to its pixel data alone.
  WalkFacts facts;
  // The structure walk also fills `facts`, which says whether the data set is deflated and, if so,
  // where its pixel data are.
  if (std::string fault = fileStructureFault(nativePath, kDeepestSequenceNesting, false, &facts); !fault.empty()) {
    if (reason) *reason = std::move(fault);
    return false;
  }
  // A deflated data set is read only up to its pixel data; others are read lazily, with large
  // values left in the file.
  const ReadExtent extent = facts.deflated ? ReadExtent::Header : ReadExtent::Lazy;
  if (!guardToolkit([&] { return readWithToolkit(nativePath, file, extent, reason); }, reason)) return false;
  if (!pixels) return true;
  if (facts.deflated) {
    *pixels = facts.pixels;
    return true;
  }
  DcmDataset* data = file.getDataset();
  // Pixel Data, Float Pixel Data and Double Float Pixel Data are tried in that order; the first
  // found is reported with its length, which a lazy read knows without loading the value.
  for (uint32_t tag : {TWKDCM_TAG(0x7FE0, 0x0010), TWKDCM_TAG(0x7FE0, 0x0008), TWKDCM_TAG(0x7FE0, 0x0009)})
    if (DcmElement* element = findElement(data, tag)) {
      *pixels = {true, tag, element->getLength()};
      return true;
    }
  // A file with none of them still reads, with `pixels` left empty.
  return true;
}

bool loadWholeFile(const wchar_t* path, DcmFileFormat& file, std::string* reason) {
  std::string native = twk::pathToNative(path);
  std::error_code error;
  // The error_code overload keeps a filesystem error from throwing; the file is then reported as
  // not existing.
  if (!path || !std::filesystem::is_regular_file(native, error)) {
    if (reason) *reason = "the file does not exist";
    return false;
  }
  // The whole file is loaded into memory, then must pass looksLikeDicom.
  if (!readFile(native, file, ReadExtent::Whole, reason)) return false;
  if (!looksLikeDicom(file)) {
    if (reason) *reason = "not a DICOM file";
    return false;
  }
  return true;
}

bool saveFileSafely(DcmFileFormat& file, const std::string& nativePath, E_TransferSyntax xfer, E_FileWriteMode mode,
                    std::string* reason) {
  // The file is written next to the target under a name with the process id, e.g.
  // "a.dcm.twktmp4242", so the original is only replaced once a complete new file exists.
  const std::string temporary = nativePath + ".twktmp" + std::to_string(::getpid());
  std::error_code error;
  const bool written = guardToolkit(
      [&] {
        // EGL_recalcGL recomputes group lengths on writing; the encoding is explicit length.
        const OFCondition status = file.saveFile(OFFilename(temporary.c_str()), xfer, EET_ExplicitLength,
                                                 EGL_recalcGL, EPD_noChange, 0, 0, mode);
        if (status.bad() && reason) *reason = status.text();
        return status.good();
      },
      reason);
  if (!written) {
    std::filesystem::remove(temporary, error);
    return false;
  }
  DcmFileFormat check;
  // The written file must load whole and pass looksLikeDicom before it replaces the original; the
  // toolkit's message is not kept here, so the reason is set below.
  const bool readsBack = guardToolkit(
      [&] {
        return check.loadFile(OFFilename(temporary.c_str())).good() && check.loadAllDataIntoMemory().good() &&
               looksLikeDicom(check);
      },
      nullptr);
  if (!readsBack) {
    std::filesystem::remove(temporary, error);
    if (reason) *reason = "the written file does not read back";
    return false;
  }
  // rename replaces the existing target; on failure the temporary file is removed and the original
  // is left as it was.
  std::filesystem::rename(temporary, nativePath, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    if (reason) *reason = "cannot replace the file";
    return false;
  }
  return true;
}

void reportError(const char* function, const CString& message) { twk::showNamedError(CString(function), message); }

// Values are written as one backslash-separated text through setText; a non-finite value stops the
// call before anything is written.
bool setMultiNumbers(DcmItem* item, uint32_t tag, const double* values, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
    text += (i ? "\\" : "") + formatDecimalString(values[i]);
  }
  return setText(item, tag, text);
}

bool getNumbers(DcmItem* item, uint32_t tag, double* values, int count) {
  DcmElement* element = findElement(item, tag);
  // A missing element counts 0, so the call fails whenever count is positive; with fewer values
  // than asked for nothing is read.
  if (elementCount(element) < count) return false;
  // Values are written into `values` in order; if one fails, those before it are already filled.
  for (int i = 0; i < count; ++i)
    if (!elementNumber(element, i, values[i])) return false;
  return true;
}

}  // namespace twk::dicom

using namespace twk::dicom;

bool TWKDCM_Initialize() {
  // Toolkit logging is limited to fatal messages.
  OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
  // Without a loaded data dictionary the toolkit cannot map tags to VRs, so initialization fails.
  if (!dcmDataDict.isDictionaryLoaded()) {
    reportError("TWKDCM_Initialize", L"The DICOM data dictionary is not available");
    return false;
  }
  resetPhiProfile();
  return true;
}

void TWKDCM_Shutdown() {
  {
    std::lock_guard<std::mutex> lock(g_decoderMutex);
    // Cleans up the codecs if any registrations remain, whatever their count, and sets the count
    // to 0, so later TWKDCM_DJDecodeClean calls return at once.
    if (g_decoderCount > 0) {
      DJDecoderRegistration::cleanup();
      DJLSDecoderRegistration::cleanup();
      DcmRLEDecoderRegistration::cleanup();
    cleanupJpeg2000Codec();
    }
    g_decoderCount = 0;
  }
  forgetReplacedUids();
}

void TWKDCM_DJDecodeRegister() {
  std::lock_guard<std::mutex> lock(g_decoderMutex);
  // Only the first registration installs the JPEG, JPEG-LS, RLE and JPEG 2000 decoders; later
  // calls only raise the count.
  if (g_decoderCount++ == 0) {
    // JPEG streams of YCbCr images stay YCbCr (full resolution, YBR_FULL): their grey value is
    // their Y, as that of uncompressed YCbCr images is, not the luminance of RGB clipped after
    // shared chroma. Images labelled RGB are never converted.
    DJDecoderRegistration::registerCodecs(EDC_never);
    DJLSDecoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
    registerJpeg2000Codec();
  }
}

void TWKDCM_DJDecodeClean() {
  std::lock_guard<std::mutex> lock(g_decoderMutex);
  // A clean-up call with no registration left is ignored, so the count never goes below 0.
  if (g_decoderCount == 0) return;
  // The decoders are removed only when the last registration is released.
  if (--g_decoderCount == 0) {
    DJDecoderRegistration::cleanup();
    DJLSDecoderRegistration::cleanup();
    DcmRLEDecoderRegistration::cleanup();
    cleanupJpeg2000Codec();
  }
}
