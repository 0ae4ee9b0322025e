/*
 * Reads DICOM files and in-memory header blocks through DCMTK, pulls typed values out of data
 * sets, writes values back, and fills a DICOMREC from a header's facts. loadFile screens a file's
 * first bytes before the toolkit parses it. fileFromBlock and headerBlock convert between a data
 * set and a block made of an 8-byte little-endian length followed by explicit little-endian data.
 * fillFacts is a template run over two fact sources with the same interface: ToolkitFacts over a
 * parsed data set, indexed once by tag, and DirectFacts over a DirectHeader.
 * fillRecordFromStoredHeader tries the direct source first and falls back to the toolkit when that
 * source marks itself unsure; the program's own dynamic coordinates are kept as nine doubles in a
 * private element that both sources read back.
 */
#include "dicom/DicomCore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "dcmtk/dcmdata/dcistrmb.h"
#include "dcmtk/dcmdata/dcostrmb.h"

#include "DicomDecode.h"
#include "DicomNesting.h"
#include "dicom/DicomDirect.h"
#include "DicomVendor.h"
#include "TextCodec.h"

namespace twk::dcm {

namespace {

// The group of the program's private element and its creator.
const Uint16 kPrivateGroup = 0x0071;
// Read-back compares the stored creator text exactly, after trimming, against this constant; the
// values element at 0x1000 lies in the block that a creator at 0x0010 reserves.
const char kPrivateCreator[] = "TARNWICK DYNCRD";

// Strips the space and NUL padding that DICOM values carry at either end, e.g. "ADC " becomes
// "ADC"; inner spaces are kept, and an all-padding value becomes empty.
void trim(std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\0')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  s = s.substr(b, e - b);
}

// True only when Specific Character Set is present and contains ISO_IR 192 anywhere among its
// values; an absent or other set makes callers decode one byte per character.
bool isUtf8Item(DcmItem* item) {
  std::string cs;
  return getText(item, DCM_SpecificCharacterSet, cs) && cs.find("ISO_IR 192") != std::string::npos;
}

// In the non-UTF-8 path each byte becomes the character with the same code, so byte 0xE9 becomes
// U+00E9; no other multi-byte set is decoded.
CString decodeText(bool utf8, const std::string& bytes) {
  if (utf8) return CString::fromUtf8(bytes);
  std::wstring w;
  w.reserve(bytes.size());
  for (unsigned char c : bytes) w.push_back(wchar_t(c));
  return CString(w);
}

// The non-empty element of a private creator's block (creator at (group,00xx), element at (group,xxee)).
DcmElement* privateElement(DcmItem* item, Uint16 group, const char* creatorPart, Uint8 element,
                           const char* excludedPart = nullptr) {
  // A found but zero-length element counts as absent, so callers only need to test the pointer.
  DcmElement* e = twk::dicom::privateElement(item, group, creatorPart, element, excludedPart);
  return e && e->getLength() > 0 ? e : nullptr;
}

// Value index of a binary element through its typed getter.
template <class T>
OFCondition binaryNumber(DcmElement* e, OFCondition (DcmElement::*get)(T&, unsigned long), unsigned long index,
                         double& value) {
  // The caller's value is written only on success, so a failed getter leaves it unchanged.
  T v{};
  const OFCondition st = (e->*get)(v, index);
  if (st.good()) value = double(v);
  return st;
}

// A number of an element of any VR: binary kinds directly, text kinds (and UN holding text) parsed.
// An empty element is told by its length field: asking a text element for its length would turn its
// value into the padded file form, only for reading it to turn it back.
bool elementNumber(DcmElement* e, unsigned long index, double& value) {
  // Null or empty input returns false before value is touched; st starts as an illegal-call status
  // so any VR without a case below ends as false.
  if (!e || e->getLengthField() == 0) return false;
  OFCondition st = EC_IllegalCall;
  switch (e->ident()) {
    case EVR_FD:
    // DS and IS are text kinds; the toolkit's getFloat64 and getSint32 parse their text for the
    // requested value index.
    case EVR_DS: st = binaryNumber(e, &DcmElement::getFloat64, index, value); break;
    case EVR_FL: st = binaryNumber(e, &DcmElement::getFloat32, index, value); break;
    case EVR_IS:
    case EVR_SL: st = binaryNumber(e, &DcmElement::getSint32, index, value); break;
    case EVR_US: st = binaryNumber(e, &DcmElement::getUint16, index, value); break;
    case EVR_SS: st = binaryNumber(e, &DcmElement::getSint16, index, value); break;
    case EVR_UL: st = binaryNumber(e, &DcmElement::getUint32, index, value); break;
    case EVR_UN:
    case EVR_UNKNOWN:
    case EVR_UNKNOWN2B:
    case EVR_OB: {
      // Private values of implicit VR files: text numbers, or one float or double.
      Uint8* bytes = nullptr;
      // The raw bytes of the value; n is its byte length.
      if (e->getUint8Array(bytes).bad() || !bytes) return false;
      const Uint32 n = e->getLength();
      std::string text(reinterpret_cast<const char*>(bytes), n);
      // The text test allows only digits, sign, point, exponent letters, space, backslash and NUL,
      // so any other byte sends the value to the binary cases below.
      const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E' || c == ' ' ||
               c == '\\' || c == '\0';
      });
      if (printable) {
        size_t start = 0;
        // Skips index backslashes, e.g. "1.5\2.5\3" with index 2 starts at "3"; too few separators
        // mean the requested value is absent.
        for (unsigned long i = 0; i < index; ++i) {
          start = text.find('\\', start);
          if (start == std::string::npos) return false;
          ++start;
        }
        // When no later backslash exists, find gives npos and substr takes the rest of the text.
        std::string token = text.substr(start, text.find('\\', start) - start);
        trim(token);
        if (token.empty()) return false;
        char* end = nullptr;
        value = std::strtod(token.c_str(), &end);
        // The whole token must parse: "1.5e" or "1 2" leave unparsed characters and are rejected.
        if (!end || *end != '\0') return false;
        st = EC_Normal;
      } else if (index == 0 && n == 4) {
        // Non-text bytes count only for index 0: four bytes are taken as one float and eight as
        // one double, copied byte for byte.
        float f;
        std::memcpy(&f, bytes, 4);
        value = f;
        st = EC_Normal;
      } else if (index == 0 && n == 8) {
        std::memcpy(&value, bytes, 8);
        st = EC_Normal;
      }
      break;
    }
    default: break;
  }
  // NaN and infinities count as absent, whatever VR produced them.
  return st.good() && std::isfinite(value);
}

// The kind of a derived diffusion image from its image type and Diffusion Directionality (empty
// texts when absent): a value of the image type of a DERIVED image that names a computed map (trace,
// ADC, FA and the like), else ISOTROPIC when the directionality says so; empty for acquired images.
CString derivedImageKind(const std::string& type, const std::string& directionality) {
  // The rfind at position 0 is a prefix test on the first value. All values are then scanned and
  // the first exact match after trimming wins, e.g. "DERIVED\PRIMARY\DIFFUSION\ADC" gives "ADC",
  // while "ADC_MAP" matches nothing.
  if (type.rfind("DERIVED", 0) == 0) {
    static const char* const kinds[] = {"TRACEW", "TRACE", "ADC", "EADC", "FA", "COLFA", "MD", "TENSOR", "ISOTROPIC", "EXP"};
    size_t start = 0;
    // The <= bound also visits a trailing empty value; start becomes size()+1 after the last
    // value, which ends the loop.
    while (start <= type.size()) {
      const size_t end = std::min(type.find('\\', start), type.size());
      std::string value = type.substr(start, end - start);
      trim(value);
      for (const char* kind : kinds)
        if (value == kind) return CString::fromUtf8(value);
      start = end + 1;
    }
  }
  // Directionality is consulted after the image type kinds, and it is also consulted for images
  // that are not DERIVED.
  if (directionality == "ISOTROPIC") return L"ISOTROPIC";
  return CString();
}

// A bad status only sets reason; notDicom is left for the caller, which has already cleared it.
bool loadStatus(OFCondition st, DcmFileFormat& file, std::string* reason, bool* notDicom) {
  if (st.bad()) {
    if (reason) *reason = st.text();
    return false;
  }
  // A file without the meta header parses as a data set from almost any bytes: ask for the
  // elements that every image has.
  DcmMetaInfo* meta = file.getMetaInfo();
  DcmDataset* data = file.getDataset();
  std::string xfer, sop;
  const bool hasMeta = meta && getText(meta, DCM_TransferSyntaxUID, xfer);
  // Without a transfer syntax in the meta header, at least one of SOP Class UID, SOP Instance UID
  // or Modality must be in the data set; sop is only scratch text.
  if (!hasMeta && !(getText(data, DCM_SOPClassUID, sop) || getText(data, DCM_SOPInstanceUID, sop) ||
                    getText(data, DCM_Modality, sop))) {
    if (reason) *reason = "not a DICOM file";
    if (notDicom) *notDicom = true;
    return false;
  }
  return true;
}

}  // namespace

std::string native(const wchar_t* path) { return twk::pathToNative(path); }

// notDicom is cleared first, so it stays false on failures that are not format rejections, such as
// an unopenable file or a failed read; reason and notDicom may both be null.
bool loadFile(const std::string& nativePath, DcmFileFormat& file, bool whole, std::string* reason, bool* notDicom,
              twk::dicom::PixelElement* pixels) {
  if (notDicom) *notDicom = false;
  // A quick look at the first bytes keeps DCMTK from parsing large files of other kinds.
  std::ifstream in(nativePath, std::ios::binary);
  if (!in) {
    if (reason) *reason = "cannot open the file";
    return false;
  }
  // A Part 10 file has a 128-byte preamble followed by the four bytes DICM, hence 132.
  unsigned char head[132] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const std::streamsize got = in.gcount();
  in.close();
  const bool preamble = got == 132 && std::memcmp(head + 128, "DICM", 4) == 0;
  if (!preamble) {
    // Without the preamble a data set must start with a tag of a low group (little or big endian).
    const unsigned groupLE = got >= 2 ? unsigned(head[0] | (head[1] << 8)) : 0xFFFF;
    const unsigned groupBE = got >= 2 ? unsigned((head[0] << 8) | head[1]) : 0xFFFF;
    const bool plausible = got >= 8 && ((groupLE >= 0x0002 && groupLE <= 0x0028) || (groupBE >= 0x0002 && groupBE <= 0x0028));
    if (!plausible) {
      if (reason) *reason = got == 0 ? "empty file" : "not a DICOM file";
      if (notDicom) *notDicom = true;
      return false;
    }
  }
  std::string why;
  // A lazy read that hands pixel data to pixels is used only when pixels is given and whole is
  // false; otherwise the extent decides between a whole and a lazy read.
  const bool read = pixels && !whole ? twk::dicom::readFileLazily(nativePath, file, pixels, &why)
                                     : twk::dicom::readFile(nativePath, file, whole ? twk::dicom::ReadExtent::Whole
                                                                                    : twk::dicom::ReadExtent::Lazy, &why);
  if (!read) {
    if (reason) *reason = why;
    return false;
  }
  // Passing a good status runs only the meta and identity check on the parsed file.
  return loadStatus(EC_Normal, file, reason, notDicom);
}

// Expects an 8-byte little-endian length n followed by at least n bytes; bytes after 8+n are
// ignored. Zero, or n larger than length-8, is refused, e.g. length 100 allows n up to 92.
std::unique_ptr<DcmFileFormat> fileFromBlock(const uint8_t* bytes, int64_t length) {
  if (!bytes || length < 8) return nullptr;
  uint64_t n = 0;
  for (int b = 0; b < 8; ++b) n |= uint64_t(bytes[b]) << (8 * b);
  if (n == 0 || n > uint64_t(length - 8)) return nullptr;
  // The toolkit reads sequences by recursion: a block nested too deep, or with a stretched meta
  // group, is not given to it.
  if (!twk::dicom::structureFault(bytes + 8, n).empty()) return nullptr;
  auto file = std::make_unique<DcmFileFormat>();
  const bool read = twk::dicom::guardToolkit(
      [&] {
        DcmInputBufferStream stream;
        // setEos marks the buffer as the whole input, so the parser treats its end as the end of
        // the data.
        stream.setBuffer(bytes + 8, offile_off_t(n));
        stream.setEos();
        file->transferInit();
        // EXS_Unknown lets the toolkit detect the transfer syntax of the data.
        const OFCondition st = file->read(stream, EXS_Unknown, EGL_noChange, 0xFFFFFFFEu);
        file->transferEnd();
        // The same identity check as for files, with no reason or notDicom to report.
        return loadStatus(st, *file, nullptr, nullptr);
      },
      nullptr);
  // Any failure drops the parsed file and returns null.
  return read ? std::move(file) : nullptr;
}

// Writes the caller's file as a block that fileFromBlock reads back. It first deletes Pixel Data,
// the float and double float pixel elements and the (FFFC,FFFC) padding element from the caller's
// data set, so the file is changed even when the write then fails. An empty result means refusal
// or failure.
std::vector<uint8_t> headerBlock(DcmFileFormat& file) {
  if (!twk::dicom::metaInformationHoldsNoSequence(file)) return {};
  DcmDataset* data = file.getDataset();
  data->findAndDeleteElement(DCM_PixelData);
  data->findAndDeleteElement(DcmTagKey(0x7FE0, 0x0008));
  data->findAndDeleteElement(DcmTagKey(0x7FE0, 0x0009));
  data->findAndDeleteElement(DcmTagKey(0xFFFC, 0xFFFC));
  // The first 8 bytes are held for the length, which is only known after writing.
  std::vector<uint8_t> all(8);
  std::vector<uint8_t> chunk(64 * 1024);
  // When the 64 KiB buffer fills, write returns EC_StreamNotifyClient; the loop drains the buffer
  // and calls write again, which resumes where it stopped.
  DcmOutputBufferStream stream(chunk.data(), offile_off_t(chunk.size()));
  auto drain = [&] {
    void* bytes = nullptr;
    offile_off_t length = 0;
    stream.flushBuffer(bytes, length);
    if (length > 0) all.insert(all.end(), static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + length);
  };
  // transferInit and transferEnd bracket all resumed write calls, so the write state carries from
  // one call to the next.
  file.transferInit();
  auto writeOnce = [&] {
    // Explicit little endian with explicit lengths and recalculated group lengths; EWM_updateMeta
    // lets the toolkit update the meta header for this write.
    return file.write(stream, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr, EGL_recalcGL, EPD_noChange, 0, 0,
                      0, EWM_updateMeta);
  };
  OFCondition st = writeOnce();
  while (st == EC_StreamNotifyClient) {
    drain();
    st = writeOnce();
  }
  file.transferEnd();
  if (st.bad()) return {};
  // flush and a last drain collect the final partial chunk that the loop did not see.
  stream.flush();
  drain();
  const uint64_t n = all.size() - 8;
  // Stores the data length little endian, e.g. 1000 data bytes make all.size() 1008 and the first
  // bytes E8 03 00 00 00 00 00 00.
  for (int b = 0; b < 8; ++b) all[size_t(b)] = uint8_t(n >> (8 * b));
  return all;
}

namespace {

// The trimmed text of all values of an element ('\' between); false when absent, empty or unreadable.
// (Empty is told by the length field, as for numbers.)
bool elementText(DcmElement* e, std::string& value) {
  // getOFStringArray joins all values with backslashes; a value of only padding trims to empty and
  // counts as absent.
  if (!e || e->getLengthField() == 0) return false;
  OFString s;
  if (e->getOFStringArray(s).bad()) return false;
  value.assign(s.c_str(), s.length());
  trim(value);
  return !value.empty();
}

// int32_t(v) truncates toward zero (3.9 gives 3); NaN fails both comparisons and counts as absent.
bool elementInt32(DcmElement* e, int32_t& value) {
  double v = 0;
  // A damaged file may put any number where an integer belongs (a DS or FD of 1e300): values out
  // of the 32-bit range that the integer kinds hold count as absent.
  if (!elementNumber(e, 0, v) || !(v >= -2147483648.0 && v <= 2147483647.0)) return false;
  value = int32_t(v);
  return true;
}

// All or nothing: values is written only when every one of count values reads.
bool elementNumbers(DcmElement* e, double* values, int count) {
  std::vector<double> v(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    if (!elementNumber(e, unsigned(i), v[size_t(i)])) return false;
  std::copy(v.begin(), v.end(), values);
  return true;
}

// The top-level elements of an item by tag, gathered in one walk of its list, so that the many
// lookups of a record find each element without walking the list again. A tag that occurs twice
// finds its first occurrence, as a search of the item does.
class ElementIndex {
 public:
  // The index is built once from the item's list and sorted by tag; later lookups are binary
  // searches instead of list walks.
  explicit ElementIndex(DcmItem* item) {
    if (!item) return;
    elements_.reserve(item->card());
    // An item holds elements only.
    for (DcmObject* o = item->nextInContainer(nullptr); o; o = item->nextInContainer(o))
      elements_.emplace_back(o->getTag(), static_cast<DcmElement*>(o));
    // stable_sort keeps list order among equal tags, so lower_bound lands on the first occurrence.
    std::stable_sort(elements_.begin(), elements_.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
  }
  DcmElement* operator()(const DcmTagKey& key) const {
    const auto it = std::lower_bound(elements_.begin(), elements_.end(), key,
                                     [](const Entry& a, const DcmTagKey& k) { return a.first < k; });
    return it != elements_.end() && it->first == key ? it->second : nullptr;
  }
  // (group,0000) is the smallest tag of a group, so lower_bound lands on the group's first element
  // if there is one.
  bool hasGroup(Uint16 group) const {
    const auto it = std::lower_bound(elements_.begin(), elements_.end(), DcmTagKey(group, 0),
                                     [](const Entry& a, const DcmTagKey& k) { return a.first < k; });
    return it != elements_.end() && it->first.getGroup() == group;
  }

 private:
  using Entry = std::pair<DcmTagKey, DcmElement*>;
  // Pointers into the item: the index must not outlive it or be used after elements are inserted
  // into it or deleted from it.
  std::vector<Entry> elements_;
};

}  // namespace

// Looks only at the item's top level and fails on a null item, a missing element, or an empty or
// padding-only value.
bool getText(DcmItem* item, const DcmTagKey& key, std::string& value) {
  if (!item) return false;
  DcmElement* e = nullptr;
  if (item->findAndGetElement(key, e).bad()) return false;
  return elementText(e, value);
}

// The item's character set is read on each call, which is why fillFacts reads it once for all its
// texts.
CString getWide(DcmItem* item, const DcmTagKey& key) {
  std::string s;
  return getText(item, key, s) ? decodeText(isUtf8Item(item), s) : CString();
}

// value is written only on success, so callers may preload a default.
bool getNumber(DcmItem* item, const DcmTagKey& key, double& value, unsigned long index) {
  if (!item) return false;
  DcmElement* e = nullptr;
  if (item->findAndGetElement(key, e).bad() || !e) return false;
  double v = 0;
  if (!elementNumber(e, index, v)) return false;
  value = v;
  return true;
}

bool getNumbers(DcmItem* item, const DcmTagKey& key, double* values, int count) {
  DcmElement* e = nullptr;
  if (!item || item->findAndGetElement(key, e).bad()) return false;
  return elementNumbers(e, values, count);
}

bool getInt32(DcmItem* item, const DcmTagKey& key, int32_t& value) {
  DcmElement* e = nullptr;
  if (!item || item->findAndGetElement(key, e).bad()) return false;
  return elementInt32(e, value);
}

// Zero for a null item or a missing or empty element, else the value multiplicity.
int valueCount(DcmItem* item, const DcmTagKey& key) {
  DcmElement* e = nullptr;
  if (!item || item->findAndGetElement(key, e).bad() || !e || e->getLength() == 0) return 0;
  return int(e->getVM());
}

// Accepts HH, HHMM or HHMMSS, with or without colons, then an optional fraction, e.g. "143015.25"
// gives 14*3600 + 30*60 + 15 + 0.25 = 52215.25. An odd digit count fails, and digit pairs after
// the sixth are ignored.
bool parseTime(const std::string& text, double& seconds) {
  std::string digits;
  size_t i = 0;
  for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ':'); ++i)
    if (text[i] != ':') digits.push_back(text[i]);
  if (digits.size() < 2 || digits.size() % 2) return false;
  const int h = std::stoi(digits.substr(0, 2));
  const int m = digits.size() >= 4 ? std::stoi(digits.substr(2, 2)) : 0;
  const int s = digits.size() >= 6 ? std::stoi(digits.substr(4, 2)) : 0;
  double fraction = 0;
  // A fraction counts only when the digits stop at a point, adding 0.1, 0.01 and so on per digit.
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, scale *= 0.1)
      fraction += (text[i] - '0') * scale;
  }
  // Seconds up to 60 are allowed, to hold a leap second.
  if (h > 23 || m > 59 || s > 60) return false;
  seconds = h * 3600.0 + m * 60.0 + s + fraction;
  return true;
}

// Keeps only digits, so separators between year, month and day are ignored; exactly eight digits
// in YYYYMMDD order are required. The result counts days from the Unix epoch, negative before it.
bool parseDate(const std::string& text, int64_t& days) {
  std::string d;
  for (char c : text)
    if (std::isdigit(static_cast<unsigned char>(c))) d.push_back(c);
  if (d.size() != 8) return false;
  const int y = std::stoi(d.substr(0, 4)), m = std::stoi(d.substr(4, 2)), dd = std::stoi(d.substr(6, 2));
  if (m < 1 || m > 12 || dd < 1 || dd > 31) return false;
  // Days from civil (proleptic Gregorian).
  const int yy = y - (m <= 2);
  // Flooring division for negative years, so each 400-year era starts at a multiple of 400.
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const unsigned yoe = unsigned(yy - era * 400);
  // Day of the March-based year, e.g. March 1 gives (0+2)/5 + 0 = 0.
  const unsigned doy = unsigned((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + dd - 1);
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days; the constant shifts the count so that the epoch's day is zero.
  days = int64_t(era) * 146097 + int64_t(doe) - 719468;
  return true;
}

// putAndInsertString replaces an element already at the tag.
bool putText(DcmItem* item, const DcmTagKey& key, const std::string& value) {
  return item && item->putAndInsertString(key, value.c_str()).good();
}

// Outside UTF-8 each character is one byte, and characters above 255 become '?', e.g. a Greek
// capital omega is written as "?".
bool putWide(DcmItem* item, const DcmTagKey& key, const CString& value) {
  if (isUtf8Item(item)) return putText(item, key, value.toUtf8());
  std::string bytes;
  for (wchar_t c : value.wstr()) bytes.push_back(c < 256 ? char(c) : '?');
  return putText(item, key, bytes);
}

// DS values are at most 16 characters long, so precision drops from 12 until the text fits, e.g.
// -1.23456789012e-100 fits at precision 9 as "-1.23456789e-100".
std::string formatDS(double value) {
  char buf[32];
  for (int precision = 12; precision > 0; --precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, value);
    if (std::strlen(buf) <= 16) return buf;
  }
  return "0";
}

// Wraps into one day first, e.g. 90061.5 becomes 3661.5 and "010101.500000", and -1 becomes
// "235959.000000".
std::string formatTime(double seconds) {
  seconds = std::fmod(seconds, 86400.0);
  if (seconds < 0) seconds += 86400.0;
  const int h = int(seconds / 3600), m = int((seconds - h * 3600) / 60);
  const double s = seconds - h * 3600 - m * 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%09.6f", h, m, s);
  return buf;
}

// The VR comes from the tag's dictionary entry. Any non-finite value refuses the whole write. US
// clamps each value to 0..65535. SS, UL, SL and FL take exactly one value. IS rounds half away
// from zero, so {1.5, 2} writes "2\2". DS and any other VR are written as DS text.
bool putNumbers(DcmItem* item, const DcmTagKey& key, const double* values, int count) {
  if (!item || count < 1) return false;
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  DcmTag tag(key);
  switch (tag.getEVR()) {
    case EVR_US: {
      std::vector<Uint16> v(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) v[size_t(i)] = Uint16(std::clamp(std::lround(values[i]), 0L, 65535L));
      if (count == 1) return item->putAndInsertUint16(key, v[0]).good();
      return item->putAndInsertUint16Array(key, v.data(), unsigned(count)).good();
    }
    case EVR_SS: return count == 1 && item->putAndInsertSint16(key, Sint16(std::lround(values[0]))).good();
    case EVR_UL: return count == 1 && item->putAndInsertUint32(key, Uint32(std::llround(values[0]))).good();
    case EVR_SL: return count == 1 && item->putAndInsertSint32(key, Sint32(std::lround(values[0]))).good();
    case EVR_FD: return item->putAndInsertFloat64Array(key, values, unsigned(count)).good();
    case EVR_FL: {
      if (count != 1) return false;
      return item->putAndInsertFloat32(key, Float32(values[0])).good();
    }
    case EVR_IS: {
      std::string text;
      for (int i = 0; i < count; ++i) text += (i ? "\\" : "") + std::to_string(std::llround(values[i]));
      return putText(item, key, text);
    }
    default: {
      std::string text;
      for (int i = 0; i < count; ++i) text += (i ? "\\" : "") + formatDS(values[i]);
      return putText(item, key, text);
    }
  }
}

// A per-thread switch: -1 means random UIDs, while a value of zero or more makes newUid count
// upward from it, e.g. 0 gives "2.25.1" then "2.25.2".
int64_t& repeatableUidCount() {
  thread_local int64_t count = -1;
  return count;
}

std::string newUid() {
  if (int64_t& counted = repeatableUidCount(); counted >= 0) return "2.25." + std::to_string(++counted);
  static std::mutex mutex;
  // One engine, seeded once from two random_device draws and shared by all threads, so each draw
  // holds the mutex.
  static std::mt19937_64 engine([] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
  }());
  // Two 64-bit draws make a 128-bit integer, written in decimal below the 2.25 root.
  unsigned __int128 value;
  {
    std::lock_guard<std::mutex> lock(mutex);
    value = (static_cast<unsigned __int128>(engine()) << 64) | engine();
  }
  std::string digits;
  // do-while so a value of zero still yields the digit "0".
  do {
    digits.push_back(char('0' + int(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return "2.25." + digits;
}

// The normal is the cross product of the row and column direction cosines, scaled to unit length;
// when they are parallel or zero it stays the zero vector.
void sliceNormal(const double o[6], double n[3]) {
  n[0] = o[1] * o[5] - o[2] * o[4];
  n[1] = o[2] * o[3] - o[0] * o[5];
  n[2] = o[0] * o[4] - o[1] * o[3];
  const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (len > 0)
    for (int i = 0; i < 3; ++i) n[i] /= len;
}

// Rejects non-finite or VOID_VALUE entries and near-zero direction vectors (squared length 1e-6 or
// less); perpendicularity is not checked.
bool validOrientation(const double o[6]) {
  for (int i = 0; i < 6; ++i)
    if (!std::isfinite(o[i]) || o[i] == VOID_VALUE) return false;
  const double r = o[0] * o[0] + o[1] * o[1] + o[2] * o[2];
  const double c = o[3] * o[3] + o[4] * o[4] + o[5] * o[5];
  return r > 1e-6 && c > 1e-6;
}

// The first hit wins: the top-level b-value, then the shared and then the first per-frame
// functional group item, then vendor private elements in a fixed order.
bool diffusionBvalue(DcmItem* data, double& bvalue) {
  if (!data) return false;
  const DcmTagKey kB(0x0018, 0x9087);
  if (getNumber(data, kB, bvalue)) return true;
  // Functional groups of enhanced files: shared first, then the first frame's.
  for (const DcmTagKey& groups : {DcmTagKey(0x5200, 0x9229), DcmTagKey(0x5200, 0x9230)}) {
    DcmItem* groupItem = nullptr;
    if (data->findAndGetSequenceItem(groups, groupItem, 0).bad() || !groupItem) continue;
    DcmItem* diffusion = nullptr;
    if (groupItem->findAndGetSequenceItem(DcmTagKey(0x0018, 0x9117), diffusion, 0).good() && diffusion &&
        getNumber(diffusion, kB, bvalue))
      return true;
  }
  double v = 0;
  if (DcmElement* e = privateElement(data, 0x0019, "SIEMENS", 0x0C); e && elementNumber(e, 0, v)) {
    bvalue = v;
    return true;
  }
  if (DcmElement* e = privateElement(data, 0x0043, "GEMS", 0x39); e && elementNumber(e, 0, v)) {
    // GE adds multiples of 1e9 to mark the kind of the diffusion scan.
    bvalue = std::fmod(v, 1e9);
    return true;
  }
  if (DcmElement* e = privateElement(data, 0x2001, "Philips", 0x03); e && elementNumber(e, 0, v)) {
    bvalue = v;
    return true;
  }
  if (DcmElement* e = privateElement(data, 0x0019, "", 0xB0, "SIEMENS"); e && elementNumber(e, 0, v)) {
    bvalue = v;
    return true;
  }
  return false;
}

// Any stored coordinates are removed first, so a refused write leaves none. Nine doubles are read
// starting at dyn.time, so DYNCRD must hold nine contiguous doubles from time onward.
bool putStoredDyn(DcmItem* data, const DYNCRD& dyn) {
  if (!data) return false;
  removeStoredDyn(data);
  const double* v = &dyn.time;
  for (int i = 0; i < 9; ++i)
    if (!std::isfinite(v[i])) return false;
  if (data->putAndInsertString(DcmTagKey(kPrivateGroup, 0x0010), kPrivateCreator).bad()) return false;
  // The tag carries the creator so the toolkit can place it in the creator's block; the VR is set
  // to FD explicitly.
  DcmTag tag(kPrivateGroup, 0x1000, kPrivateCreator);
  tag.setVR(EVR_FD);
  auto* element = new DcmFloatingPointDouble(tag);
  // A failed put or insert leaves the element unowned, so it is deleted here; on success the data
  // set owns it.
  if (element->putFloat64Array(v, 9).bad() || data->insert(element, OFTrue).bad()) {
    delete element;
    return false;
  }
  return true;
}

namespace {

// The stored dynamic coordinates from the private creator element and the values element.
bool storedDyn(DcmElement* creatorElement, DcmElement* e, DYNCRD& dyn) {
  // The creator must match exactly and the value must be 72 bytes, nine doubles of 8 bytes each.
  std::string creator;
  if (!elementText(creatorElement, creator) || creator != kPrivateCreator) return false;
  if (!e || e->getLength() != 72) return false;
  double v[9];
  if (e->ident() == EVR_FD) {
    for (int i = 0; i < 9; ++i) {
      Float64 f;
      if (e->getFloat64(f, unsigned(i)).bad()) return false;
      v[i] = f;
    }
  } else {
    // A value that is not FD (e.g. read as OB or UN from implicit VR data) is copied byte for
    // byte.
    Uint8* bytes = nullptr;
    if (e->getUint8Array(bytes).bad() || !bytes) return false;
    std::memcpy(v, bytes, 72);
  }
  for (double x : v)
    if (!std::isfinite(x)) return false;
  std::memcpy(&dyn.time, v, sizeof v);
  return true;
}

}  // namespace

bool getStoredDyn(DcmItem* data, DYNCRD& dyn) {
  if (!data) return false;
  DcmElement* creator = nullptr;
  DcmElement* values = nullptr;
  // Failed lookups leave the pointers null, which storedDyn rejects, so the statuses are not
  // checked.
  data->findAndGetElement(DcmTagKey(kPrivateGroup, 0x0010), creator);
  data->findAndGetElement(DcmTagKey(kPrivateGroup, 0x1000), values);
  return storedDyn(creator, values, dyn);
}

void removeStoredDyn(DcmItem* data) {
  if (!data) return;
  data->findAndDeleteElement(DcmTagKey(kPrivateGroup, 0x1000));
  data->findAndDeleteElement(DcmTagKey(kPrivateGroup, 0x0010));
}

namespace {

// The top-level elements of a data set read by the toolkit, for the record's facts.
class ToolkitFacts {
 public:
  // data_ is declared before at_ and is initialised first, so the index is built from the data
  // set; it shows the elements present at construction.
  explicit ToolkitFacts(DcmFileFormat& file) : data_(file.getDataset()), meta_(file.getMetaInfo()), at_(data_) {}
  bool text(const DcmTagKey& key, std::string& value) const { return elementText(at_(key), value); }
  bool metaText(const DcmTagKey& key, std::string& value) const { return meta_ && getText(meta_, key, value); }
  bool number(const DcmTagKey& key, unsigned index, double& value) const { return elementNumber(at_(key), index, value); }
  int valueCount(const DcmTagKey& key) const {
    DcmElement* e = at_(key);
    // The length field tells empty elements apart, as in elementNumber.
    return e && e->getLengthField() > 0 ? int(e->getVM()) : 0;
  }
  bool has(const DcmTagKey& key) const { return at_(key) != nullptr; }
  bool hasGroup(Uint16 group) const { return at_.hasGroup(group); }
  bool storedDyn(DYNCRD& dyn) const {
    return twk::dcm::storedDyn(at_(DcmTagKey(kPrivateGroup, 0x0010)), at_(DcmTagKey(kPrivateGroup, 0x1000)), dyn);
  }
  // The searches below the top level: diffusion values of vendors and functional groups, the mosaic,
  // the modality LUT's item (with its LUT type text, left empty when it has none).
  bool bvalueAnywhere(double& value) const { return diffusionBvalue(data_, value); }
  int mosaicImages() const { return twk::dicom::mosaicImageCount(data_); }
  bool gradientDirection(double direction[3]) const { return twk::dicom::diffusionGradientDirection(data_, direction); }
  bool modalityLut(std::string& lutType) const {
    DcmItem* lut = nullptr;
    // The sequence must be at the top level before its first item is fetched; lutType keeps its
    // content when the item has no LUT type.
    if (!at_(DCM_ModalityLUTSequence) || data_->findAndGetSequenceItem(DCM_ModalityLUTSequence, lut, 0).bad() || !lut)
      return false;
    getText(lut, DCM_ModalityLUTType, lutType);
    return true;
  }

 private:
  DcmDataset* data_;
  DcmMetaInfo* meta_;
  const ElementIndex at_;
};

// The same facts from a stored header read directly. The searches below the top level are never
// asked for in the plain headers it reads; asked, they mark the header unsure (the toolkit reads it).
class DirectFacts {
 public:
  // Holds a reference, so the header must outlive these facts.
  explicit DirectFacts(const DirectHeader& header) : h_(header) {}
  // Packs the tag as group and element, e.g. (0028,0010) becomes 0x00280010.
  static uint32_t tag(const DcmTagKey& key) { return uint32_t(key.getGroup()) << 16 | key.getElement(); }
  bool text(const DcmTagKey& key, std::string& value) const { return h_.text(tag(key), value); }
  bool metaText(const DcmTagKey& key, std::string& value) const { return h_.metaText(tag(key), value); }
  bool number(const DcmTagKey& key, unsigned index, double& value) const { return h_.number(tag(key), index, value); }
  int valueCount(const DcmTagKey& key) const { return h_.valueCount(tag(key)); }
  bool has(const DcmTagKey& key) const { return h_.has(tag(key)); }
  bool hasGroup(Uint16 group) const { return h_.hasGroup(group); }
  // The same checks as the toolkit's storedDyn: exact creator, nine doubles, all finite.
  bool storedDyn(DYNCRD& dyn) const {
    std::string creator;
    double v[9];
    if (!h_.text(tag(DcmTagKey(kPrivateGroup, 0x0010)), creator) || creator != kPrivateCreator ||
        !h_.doubles(tag(DcmTagKey(kPrivateGroup, 0x1000)), v, 9))
      return false;
    for (double x : v)
      if (!std::isfinite(x)) return false;
    std::memcpy(&dyn.time, v, sizeof v);
    return true;
  }
  // Each deeper search answers "none" and marks the header unsure, so the caller throws the direct
  // reading away and rereads with the toolkit.
  bool bvalueAnywhere(double&) const { return unsure(); }
  int mosaicImages() const { return unsure(); }
  bool gradientDirection(double*) const { return unsure(); }
  // Without the sequence the absence of a LUT is certain, so only its presence marks the header
  // unsure.
  bool modalityLut(std::string&) const { return has(DCM_ModalityLUTSequence) && unsure(); }

 private:
  bool unsure() const {
    h_.markUnsure();
    return false;
  }
  const DirectHeader& h_;
};

template <class Facts>
bool int32Of(const Facts& at, const DcmTagKey& key, int32_t& value) {
  double v = 0;
  // A damaged file may put any number where an integer belongs (a DS or FD of 1e300): values out
  // of the 32-bit range that the integer kinds hold count as absent.
  if (!at.number(key, 0, v) || !(v >= -2147483648.0 && v <= 2147483647.0)) return false;
  value = int32_t(v);
  return true;
}

template <class Facts>
bool numbersOf(const Facts& at, const DcmTagKey& key, double* values, int count) {
  std::vector<double> v(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    if (!at.number(key, unsigned(i), v[size_t(i)])) return false;
  std::copy(v.begin(), v.end(), values);
  return true;
}

template <class Facts>
void fillFacts(const Facts& at, DICOMREC& rec) {
  std::string s;
  double v = 0;
  // Texts decode by the character set the data set declares, read once.
  std::string charset;
  // The character set is read once here instead of once per text field.
  const bool utf8 = at.text(DCM_SpecificCharacterSet, charset) && charset.find("ISO_IR 192") != std::string::npos;
  auto wide = [&](const DcmTagKey& key) {
    std::string text;
    return at.text(key, text) ? decodeText(utf8, text) : CString();
  };
  auto number = [&](const DcmTagKey& key, double& value) { return at.number(key, 0, value); };
  rec.patientName = wide(DCM_PatientName);
  rec.patientId = wide(DCM_PatientID);
  rec.patientBirthDate = wide(DCM_PatientBirthDate);
  rec.patientSex = wide(DCM_PatientSex);
  rec.studyInstanceUid = wide(DCM_StudyInstanceUID);
  rec.studyDate = wide(DCM_StudyDate);
  rec.studyTime = wide(DCM_StudyTime);
  rec.studyDescription = wide(DCM_StudyDescription);
  rec.seriesInstanceUid = wide(DCM_SeriesInstanceUID);
  rec.seriesDescription = wide(DCM_SeriesDescription);
  rec.modality = wide(DCM_Modality);
  rec.protocolName = wide(DCM_ProtocolName);
  rec.acquisitionTime = wide(DCM_AcquisitionTime);
  if (rec.acquisitionTime.IsEmpty()) rec.acquisitionTime = wide(DCM_ContentTime);
  rec.sopInstanceUid = wide(DCM_SOPInstanceUID);
  rec.sopClassUid = wide(DCM_SOPClassUID);
  // The meta header's SOP class is the fallback, decoded as single bytes.
  if (rec.sopClassUid.IsEmpty() && at.metaText(DCM_MediaStorageSOPClassUID, s)) rec.sopClassUid = decodeText(false, s);
  rec.imageType = wide(DCM_ImageType);
  rec.manufacturer = wide(DCM_Manufacturer);
  rec.imageComments = wide(DCM_ImageComments);
  rec.frameOfReferenceUid = wide(DCM_FrameOfReferenceUID);
  if (at.metaText(DCM_TransferSyntaxUID, s)) rec.transferSyntaxUid = CString::fromUtf8(s);

  int32_t n = 0;
  // Absent or out-of-range values give 0, except samples per pixel (1) and frames (1, also for
  // counts below 1).
  rec.seriesNumber = int32Of(at, DCM_SeriesNumber, n) ? n : 0;
  rec.instanceNumber = int32Of(at, DCM_InstanceNumber, n) ? n : 0;
  rec.acquisitionNumber = int32Of(at, DCM_AcquisitionNumber, n) ? n : 0;
  rec.bitsAllocated = int32Of(at, DCM_BitsAllocated, n) ? n : 0;
  rec.pixelRepresentation = int32Of(at, DCM_PixelRepresentation, n) ? n : 0;
  rec.samplesPerPixel = int32Of(at, DCM_SamplesPerPixel, n) ? n : 1;
  rec.numberOfFrames = int32Of(at, DCM_NumberOfFrames, n) && n >= 1 ? n : 1;
  rec.temporalPosition = int32Of(at, DCM_TemporalPositionIdentifier, n) ? n : 0;
  // Outside 0..65535 gives 0; fractions are truncated.
  rec.width = number(DCM_Columns, v) && v >= 0 && v <= 65535 ? uint16_t(v) : 0;
  rec.height = number(DCM_Rows, v) && v >= 0 && v <= 65535 ? uint16_t(v) : 0;

  double ps[2];
  // Imager Pixel Spacing is the fallback; a zero or negative spacing leaves rec's spacing as it
  // was, e.g. "0.5\0.7" gives x 0.7 and y 0.5.
  if (numbersOf(at, DCM_PixelSpacing, ps, 2) || numbersOf(at, DCM_ImagerPixelSpacing, ps, 2)) {
    // The file gives the row spacing (between rows, y) first, then the column spacing (x).
    if (ps[0] > 0 && ps[1] > 0) {
      rec.pixelSpacing[0] = ps[1];
      rec.pixelSpacing[1] = ps[0];
    }
  }
  double pos[3], orient[6];
  const bool hasPos = numbersOf(at, DCM_ImagePositionPatient, pos, 3);
  if (hasPos) std::copy(pos, pos + 3, rec.imagePosition);
  const bool hasOrient = numbersOf(at, DCM_ImageOrientationPatient, orient, 6) && validOrientation(orient);
  if (hasOrient) std::copy(orient, orient + 6, rec.orientation);
  rec.sliceThickness = number(DCM_SliceThickness, v) && v > 0 ? v : VOID_VALUE;
  rec.spacingBetweenSlices = number(DCM_SpacingBetweenSlices, v) && v > 0 ? v : VOID_VALUE;
  // The slice position is the position projected on the normal, e.g. orientation 1,0,0,0,1,0 with
  // position (-100,-120,35) gives 35.
  if (hasPos && hasOrient) {
    double normal[3];
    sliceNormal(orient, normal);
    rec.sliceZ = pos[0] * normal[0] + pos[1] * normal[1] + pos[2] * normal[2];
  } else {
    rec.sliceZ = number(DCM_SliceLocation, v) ? v : VOID_VALUE;
  }

  // Times are stored in milliseconds and kept in seconds; (0018,9082) is read when Echo Time is
  // missing.
  rec.echoTime = number(DCM_EchoTime, v) || number(DcmTagKey(0x0018, 0x9082), v) ? v * 0.001 : VOID_VALUE;
  rec.inversionTime = number(DCM_InversionTime, v) ? v * 0.001 : VOID_VALUE;
  rec.repetitionTime = number(DCM_RepetitionTime, v) ? v * 0.001 : VOID_VALUE;
  rec.flipAngle = number(DCM_FlipAngle, v) ? v : VOID_VALUE;
  rec.triggerTime = number(DCM_TriggerTime, v) ? v * 0.001 : VOID_VALUE;
  // Without vendor groups and without the diffusion and functional-group sequences (the program's
  // own headers and most others), the b-value, gradient and mosaic count can only be at the top
  // level: the vendor searches, each a walk of the data set, are left out.
  const bool plain = !at.hasGroup(0x0019) && !at.hasGroup(0x0029) && !at.hasGroup(0x0043) && !at.hasGroup(0x2001) &&
                     !at.hasGroup(0x2005) && !at.has(DcmTagKey(0x5200, 0x9229)) && !at.has(DcmTagKey(0x5200, 0x9230)) &&
                     !at.has(DcmTagKey(0x0018, 0x9117)) && !at.has(DcmTagKey(0x0018, 0x9076));
  // The b-value search only runs when plain is false; otherwise only the top-level element counts.
  rec.bValue = (plain ? number(DcmTagKey(0x0018, 0x9087), v) : at.bvalueAnywhere(v)) ? v : VOID_VALUE;
  rec.frameReferenceTime = number(DcmTagKey(0x0054, 0x1300), v) ? v * 0.001 : VOID_VALUE;
  rec.frameDuration = number(DCM_ActualFrameDuration, v) ? v * 0.001 : VOID_VALUE;

  double seconds = 0;
  rec.acquisitionSeconds = VOID_VALUE;
  // The first parseable of Acquisition Time and Content Time wins.
  for (const DcmTagKey& key : {DCM_AcquisitionTime, DCM_ContentTime})
    if (at.text(key, s) && parseTime(s, seconds)) {
      rec.acquisitionSeconds = seconds;
      break;
    }
  rec.acquisitionDateTime = VOID_VALUE;
  int64_t days = 0;
  // The first 8 characters are the date and the rest the time, e.g. YYYYMMDDhhmmss gives
  // days*86400 plus the seconds; an unparseable time part counts as 0.
  if (at.text(DCM_AcquisitionDateTime, s) && s.size() >= 8 && parseDate(s.substr(0, 8), days)) {
    rec.acquisitionDateTime = double(days) * 86400.0 + (s.size() > 8 && parseTime(s.substr(8), seconds) ? seconds : 0.0);
  } else {
    // Otherwise the first pair whose date and time both parse wins.
    const std::pair<DcmTagKey, DcmTagKey> pairs[] = {{DCM_AcquisitionDate, DCM_AcquisitionTime},
                                                     {DCM_ContentDate, DCM_ContentTime}};
    for (const auto& [dateKey, timeKey] : pairs) {
      std::string date, time;
      if (at.text(dateKey, date) && parseDate(date, days) && at.text(timeKey, time) && parseTime(time, seconds)) {
        rec.acquisitionDateTime = double(days) * 86400.0 + seconds;
        break;
      }
    }
  }

  // A zero slope is replaced by 1, so scaling never erases values.
  rec.rescaleSlope = number(DCM_RescaleSlope, v) && v != 0 ? v : 1.0;
  rec.rescaleIntercept = number(DCM_RescaleIntercept, v) ? v : 0.0;
  // Dose grids store dose / Dose Grid Scaling.
  if (!number(DCM_RescaleSlope, v) && number(DcmTagKey(0x3004, 0x000E), v) && v > 0) rec.rescaleSlope = v;
  std::string lutType;
  const bool lut = at.modalityLut(lutType);
  rec.modalityLut = lut ? 1 : 0;
  // Float pixels count only when there is no integer Pixel Data.
  rec.floatPixels = !at.has(DCM_PixelData) && (at.has(DcmTagKey(0x7FE0, 0x0008)) || at.has(DcmTagKey(0x7FE0, 0x0009))) ? 1 : 0;

  // Frame Content values of frames split from enhanced files.
  rec.temporalPositionIndex = int32Of(at, DcmTagKey(0x0020, 0x9128), n) && n > 0 ? n : 0;
  rec.inStackPosition = int32Of(at, DcmTagKey(0x0020, 0x9057), n) && n > 0 ? n : 0;
  rec.dimensionIndex.clear();
  const DcmTagKey dims(0x0020, 0x9157);
  // At most 16 indices; unreadable entries become 0 and fractions are truncated.
  for (int k = 0, count = at.valueCount(dims); k < count && k < 16; ++k) {
      double x = 0;
      rec.dimensionIndex.push_back(at.number(dims, unsigned(k), x) ? int32_t(x) : 0);
    }

  rec.mosaicImages = plain ? 0 : at.mosaicImages();
  double direction[3];
  // The gradient is searched in non-plain headers, or in plain ones when (0018,9089) is at the top
  // level.
  if ((!plain || at.has(DcmTagKey(0x0018, 0x9089))) && at.gradientDirection(direction))
    std::copy(direction, direction + 3, rec.gradientDirection);
  else
    std::fill(rec.gradientDirection, rec.gradientDirection + 3, VOID_VALUE);
  std::string type, directionality;
  at.text(DCM_ImageType, type);
  at.text(DcmTagKey(0x0018, 0x9075), directionality);
  rec.derivedKind = derivedImageKind(type, directionality);
  rec.windowCenter = number(DCM_WindowCenter, v) ? v : VOID_VALUE;
  rec.windowWidth = number(DCM_WindowWidth, v) ? v : VOID_VALUE;

  std::string rescaleType;
  if (!at.text(DCM_RescaleType, rescaleType) && lut) rescaleType = lutType;
  std::string doseUnit;
  // HU comes from the rescale type (or the LUT type when the type is missing) or from CT; a dose
  // unit of GY is shown as Gy; then (0054,1001); otherwise the unit is empty.
  if (rescaleType == "HU" || rec.modality == L"CT") rec.unit = L"HU";
  else if (at.text(DcmTagKey(0x3004, 0x0002), doseUnit)) rec.unit = doseUnit == "GY" ? CString(L"Gy") : CString::fromUtf8(doseUnit);
  else if (at.text(DcmTagKey(0x0054, 0x1001), s)) rec.unit = CString::fromUtf8(s);
  else rec.unit.Empty();

  // The program's stored coordinates keep the times exactly; acquisition values that the header
  // gives win over them, so that a value rewritten in the file is not hidden.
  DYNCRD dyn;
  // Without stored coordinates, the time is the frame reference time when known, else the
  // acquisition seconds.
  rec.dynStored = at.storedDyn(dyn) ? 1 : 0;
  if (!rec.dynStored) {
    dyn.time = rec.frameReferenceTime != VOID_VALUE ? rec.frameReferenceTime : rec.acquisitionSeconds;
    dyn.timeEnd = VOID_VALUE;
    dyn.spinLockTime = VOID_VALUE;
    dyn.reserved = VOID_VALUE;
  }
  // Over stored coordinates only values the header gives replace them; without them every value is
  // copied, VOID_VALUE included.
  auto take = [&](double& field, double value) {
    if (value != VOID_VALUE || !rec.dynStored) field = value;
  };
  take(dyn.echoTime, rec.echoTime);
  take(dyn.inversionTime, rec.inversionTime);
  take(dyn.bValue, rec.bValue);
  take(dyn.flipAngle, rec.flipAngle);
  take(dyn.repetitionTime, rec.repetitionTime);
  rec.dyn = dyn;
}

}  // namespace

void fillRecord(DcmFileFormat& file, DICOMREC& rec) { fillFacts(ToolkitFacts(file), rec); }

// With direct set, the header is read without the toolkit first. If that reading marks itself
// unsure, the four conditionally written facts are put back, since fillFacts writes every other
// field on each run. The toolkit then fills rec again.
StoredHeaderReading fillRecordFromStoredHeader(const uint8_t* bytes, uint64_t length, DICOMREC& rec, bool direct) {
  if (direct) {
    DirectHeader header;
    if (header.read(bytes, length)) {
      // The facts a header may leave as they were, kept for the toolkit's reading when the direct
      // one turns out unsure half way.
      double spacing[2], position[3], orientation[6];
      std::copy(rec.pixelSpacing, rec.pixelSpacing + 2, spacing);
      std::copy(rec.imagePosition, rec.imagePosition + 3, position);
      std::copy(rec.orientation, rec.orientation + 6, orientation);
      const CString syntax = rec.transferSyntaxUid;
      fillFacts(DirectFacts(header), rec);
      if (!header.unsure()) return StoredHeaderReading::Direct;
      std::copy(spacing, spacing + 2, rec.pixelSpacing);
      std::copy(position, position + 3, rec.imagePosition);
      std::copy(orientation, orientation + 6, rec.orientation);
      rec.transferSyntaxUid = syntax;
    }
  }
  DcmFileFormat file;
  // Refused when the toolkit cannot read the block; a direct reading that failed to parse also
  // ends here.
  if (!twk::dicom::readStoredHeader(bytes, length, file)) return StoredHeaderReading::Refused;
  fillRecord(file, rec);
  return StoredHeaderReading::Toolkit;
}

}  // namespace twk::dcm
