// Header handles: loading from files and blobs, serialising, cloning for new geometries and mosaics,
// and the basic header made from an element tree.

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "dcmtk/dcmdata/dcistrmb.h"
#include "dcmtk/dcmdata/dcostrmb.h"

#include "DicomDecode.h"
#include "DicomInternal.h"
#include "DicomNesting.h"
#include "DicomVendor.h"
#include "TextCodec.h"
#include "TwkMem.h"

using namespace twk::dicom;

namespace {

// Tags are packed by TWKDCM_TAG from group and element, the same form that TWKDCM_FindDCMNODE and
// the helpers of DicomInternal.h take.
constexpr uint32_t kRows = TWKDCM_TAG(0x0028, 0x0010);
constexpr uint32_t kColumns = TWKDCM_TAG(0x0028, 0x0011);
constexpr uint32_t kPixelSpacing = TWKDCM_TAG(0x0028, 0x0030);
constexpr uint32_t kImagePosition = TWKDCM_TAG(0x0020, 0x0032);
constexpr uint32_t kImageOrientation = TWKDCM_TAG(0x0020, 0x0037);
constexpr uint32_t kSliceThickness = TWKDCM_TAG(0x0018, 0x0050);
constexpr uint32_t kSpacingBetweenSlices = TWKDCM_TAG(0x0018, 0x0088);
constexpr uint32_t kInstanceNumber = TWKDCM_TAG(0x0020, 0x0013);
constexpr uint32_t kTemporalPosition = TWKDCM_TAG(0x0020, 0x0100);
constexpr uint32_t kSopInstanceUid = TWKDCM_TAG(0x0008, 0x0018);
constexpr uint32_t kSopClassUid = TWKDCM_TAG(0x0008, 0x0016);


// The smallest stored header: its 8-byte length, the preamble, "DICM" and one element.
constexpr int64_t kSmallestStoredHeader = 8 + 128 + 4 + 8;

// Builds the value from the lowest byte up, so {0x10, 0x00} gives 0x0010. It reads exactly `bytes`
// bytes (at most 4) from p, so the caller must already know they are there.
uint32_t littleEndian(const uint8_t* p, int bytes) {
  uint32_t value = 0;
  for (int b = 0; b < bytes; ++b) value |= uint32_t(p[b]) << (8 * b);
  return value;
}

// Whether a stored header (a DICOM file in Explicit VR Little Endian, as TWKDCM_SaveHeaders writes it)
// is sound down to its lengths: every defined length of an element, sequence or item lies within the
// bytes left. The toolkit takes a value's memory at its declared length before it finds the bytes
// short, so a damaged length must be refused before the toolkit reads the header. Sequences and items
// are walked into, so that the elements inside them are checked as well; sequences nested deeper
// than the toolkit may read (DicomNesting.h) are refused.
bool storedHeaderIsSound(const uint8_t* p, uint64_t n, std::string* why = nullptr) {
  // 128 bytes of preamble and the 4 bytes of "DICM" come first. A shorter block or another magic
  // word is refused with no reason given.
  if (n < 132 || std::memcmp(p + 128, "DICM", 4) != 0) return false;
  // A non-empty text from structureFault is the reason passed out. The length walk below gives no
  // reason of its own.
  if (std::string fault = structureFault(p, n); !fault.empty()) {
    if (why) *why = std::move(fault);
    return false;
  }
  // This is the transfer syntax that (0002,0010) must name. Short-form VRs carry a 2-byte length
  // right after the VR; long-form VRs carry two reserved bytes and then a 4-byte length.
  static const char kExplicitLittle[] = "1.2.840.10008.1.2.1";
  static const char* const kShortForm[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO",
                                           "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};
  static const char* const kLongForm[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
  // Only the two VR letters are compared; the lists' entries are always two characters long.
  auto oneOf = [](const uint8_t* vr, const auto& list) {
    return std::any_of(std::begin(list), std::end(list), [vr](const char* v) { return vr[0] == v[0] && vr[1] == v[1]; });
  };
  bool explicitLittle = false;
  uint64_t at = 132;
  // Each pass reads one element or item header at `at` and moves past it. A sequence's header is
  // skipped alone, so its items and their elements are read by the passes that follow.
  while (at < n) {
    // Every header needs at least 8 bytes: tag and length for items, or tag, VR and 2-byte length
    // for short-form elements.
    if (n - at < 8) return false;
    const uint16_t group = uint16_t(littleEndian(p + at, 2)), element = uint16_t(littleEndian(p + at + 2, 2));
    if (group == 0xFFFE) {  // item or delimiter: the item's elements follow
      // Only item, item delimiter and sequence delimiter tags are known in group FFFE; any other
      // element there makes the header unsound.
      if (element != 0xE000 && element != 0xE00D && element != 0xE0DD) return false;
      const uint32_t length = littleEndian(p + at + 4, 4);
      at += 8;
      // Only an item's defined length is checked against what is left. An undefined length
      // (0xFFFFFFFF) passes, and a delimiter's length is not looked at.
      if (element == 0xE000 && length != 0xFFFFFFFFu && length > n - at) return false;
      continue;
    }
    const uint8_t* vr = p + at + 4;
    const bool longForm = oneOf(vr, kLongForm);
    // A VR in neither list, unknown letters for instance, refuses the header.
    if (!longForm && !oneOf(vr, kShortForm)) return false;
    uint32_t length = 0;
    if (longForm) {
      // The long-form header is 12 bytes: tag 4, VR 2, reserved 2, length 4.
      if (n - at < 12) return false;
      length = littleEndian(p + at + 8, 4);
      at += 12;
    } else {
      length = littleEndian(p + at + 6, 2);
      at += 8;
    }
    const bool sequence = vr[0] == 'S' && vr[1] == 'Q';
    if (length == 0xFFFFFFFFu && !sequence) return false;  // no encapsulated data in a header
    // Comparing with n - at cannot overflow. For example, at 200 with n 300, a length of 100 fits
    // and 101 is refused.
    if (length != 0xFFFFFFFFu && length > n - at) return false;
    // The sequence's value is not skipped: the next pass reads its first item header.
    if (sequence) continue;
    // The UID is 19 characters, so the length must be 19, or 20 with one NUL or space pad byte to
    // reach even length.
    if (group == 0x0002 && element == 0x0010) {
      const uint32_t size = sizeof kExplicitLittle - 1;
      explicitLittle = length >= size && std::memcmp(p + at, kExplicitLittle, size) == 0 &&
                       (length == size || (length == size + 1 && (p[at + size] == 0 || p[at + size] == ' ')));
    }
    // The value is skipped. The loop ends when `at` reaches n exactly; fewer than 8 leftover bytes
    // refuse the header.
    at += length;
  }
  // A header with no (0002,0010), or one naming another syntax, is refused. The last such element
  // seen decides.
  return explicitLittle;
}

// TWKDCM_LoadHeaders reads the last slot to learn whether every header was loaded, which relies on
// unfilled slots reading as null.
DCMFF** newHeaderArray(int64_t count) {
  if (count <= 0) return nullptr;
  return static_cast<DCMFF**>(pf_calloc(count * int64_t(sizeof(DCMFF*))));
}

// A new SOP instance UID in the data set and in the meta information.
void giveNewInstanceUid(DCMFF* header) {
  // One UID goes into both places so that the meta information agrees with the data set. The meta
  // update is skipped when there is no meta information.
  const std::string uid = newUid();
  setText(header->file.getDataset(), kSopInstanceUid, uid);
  if (DcmMetaInfo* meta = header->file.getMetaInfo()) meta->putAndInsertString(DCM_MediaStorageSOPInstanceUID, uid.c_str());
}

// Bits allocated, stored, high bit and pixel representation of one grey sample.
void setPixelFormat(DcmItem* data, int bits, bool isSigned) {
  // For example, bits 16 give allocated 16, stored 16 and high bit 15.
  data->putAndInsertUint16(DCM_BitsAllocated, Uint16(bits));
  data->putAndInsertUint16(DCM_BitsStored, Uint16(bits));
  data->putAndInsertUint16(DCM_HighBit, Uint16(bits - 1));
  data->putAndInsertUint16(DCM_PixelRepresentation, isSigned ? 1 : 0);
  data->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  data->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  // Planar configuration only applies to more than one sample per pixel, so it is removed for one
  // grey sample.
  data->findAndDeleteElement(DCM_PlanarConfiguration);
  // Their VR follows the pixel representation; the old values no longer describe the pixels.
  data->findAndDeleteElement(DCM_SmallestImagePixelValue);
  data->findAndDeleteElement(DCM_LargestImagePixelValue);
}

// Removes every pixel data element of group 7FE0 handled here, and the frame count, so that a
// cloned header describes no pixels until new ones are given.
void dropPixelData(DcmItem* data) {
  data->findAndDeleteElement(DCM_PixelData);
  data->findAndDeleteElement(DcmTagKey(0x7FE0, 0x0008));
  data->findAndDeleteElement(DcmTagKey(0x7FE0, 0x0009));
  data->findAndDeleteElement(DCM_NumberOfFrames);
}

// Returns null both when the tag is absent from the tree and when its node carries no value.
const wchar_t* nodeValue(const DCMNODE* tree, uint32_t tag) {
  const DCMNODE* node = TWKDCM_FindDCMNODE(tree, tag);
  return node && node->value ? node->value : nullptr;
}

// Parses the first count backslash-separated values; L"1\\0\\5" with count 2 gives 1 and 0, and
// extra values are ignored. It returns false on an empty token, anything but trailing spaces after
// a number, or a non-finite value. Values already parsed are written into the array even when a
// later one fails.
bool nodeNumbers(const DCMNODE* tree, uint32_t tag, double* values, int count) {
  const wchar_t* text = nodeValue(tree, tag);
  if (!text) return false;
  std::wstring all(text);
  size_t start = 0;
  for (int i = 0; i < count; ++i) {
    // After the last token, start becomes size + 1. So asking for 3 values of L"1\\2" fails here
    // on the third.
    if (start > all.size()) return false;
    size_t slash = all.find(L'\\', start);
    std::wstring token = all.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
    wchar_t* end = nullptr;
    // wcstod skips leading white space itself; trailing spaces are skipped on the next line.
    double v = std::wcstod(token.c_str(), &end);
    while (end && *end == L' ') ++end;
    if (token.empty() || !end || *end != L'\0' || !std::isfinite(v)) return false;
    values[i] = v;
    start = slash == std::wstring::npos ? all.size() + 1 : slash + 1;
  }
  return true;
}

}  // namespace

// Returns null for a null path, anything but a regular file, a failed read, or content that does
// not look like DICOM. The unique_ptr frees the header on each of those paths.
DCMFF* TWKDCM_LoadDcmFF(const wchar_t* path) {
  if (!path) return nullptr;
  const std::string native = twk::pathToNative(path);
  std::error_code error;
  if (!std::filesystem::is_regular_file(native, error)) return nullptr;
  auto header = std::make_unique<DCMFF>();
  // The header must not depend on the file afterwards: files get moved and deleted while headers live.
  if (!readFile(native, header->file, ReadExtent::Header, nullptr) || !looksLikeDicom(header->file)) return nullptr;
  return header.release();
}

namespace twk::dicom {

// The length walk runs before the toolkit sees the bytes. setEos tells the stream the buffer is
// all there is, and EXS_Unknown lets the toolkit find the syntax. The last argument is the size
// above which values stay unloaded, so every value is read now rather than from the caller's block
// later.
bool readStoredHeader(const uint8_t* bytes, uint64_t length, DcmFileFormat& file) {
  if (!bytes || length == 0 || !storedHeaderIsSound(bytes, length)) return false;
  return guardToolkit(
      [&] {
        DcmInputBufferStream stream;
        stream.setBuffer(bytes, offile_off_t(length));
        stream.setEos();
        file.transferInit();
        const OFCondition status = file.read(stream, EXS_Unknown, EGL_noChange, 0xFFFFFFFEu);
        file.transferEnd();
        return status.good() && looksLikeDicom(file);
      },
      nullptr);
}

// Returns false as soon as one meta element is not a leaf, such as a sequence. Missing meta
// information counts as holding none.
bool metaInformationHoldsNoSequence(DcmFileFormat& file) {
  DcmMetaInfo* meta = file.getMetaInfo();
  for (unsigned long i = 0; meta && i < meta->card(); ++i)
    if (const DcmElement* element = meta->getElement(i); element && !element->isLeaf()) return false;
  return true;
}

// Appends an 8-byte little-endian length followed by the file written in Explicit VR Little
// Endian. This is the form that storedHeaderIsSound and TWKDCM_LoadHeaders read back.
bool appendStoredHeader(DcmFileFormat& file, std::vector<uint8_t>& out) {
  if (!metaInformationHoldsNoSequence(file)) return false;
  // The stream's buffer is the thread's own, made once: a fresh 64 KB for every header made the
  // records of a large series spend their time in the allocator.
  thread_local std::vector<uint8_t> chunk(64 * 1024);
  // The length slot is reserved now and filled once the written size is known. On failure, out is
  // cut back to this size so that nothing partial stays behind.
  const size_t lengthAt = out.size();
  out.resize(out.size() + 8);
  DcmOutputBufferStream stream(chunk.data(), offile_off_t(chunk.size()));
  file.transferInit();
  auto writeOnce = [&] {
    return file.write(stream, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr, EGL_recalcGL, EPD_noChange, 0, 0,
                      0, EWM_updateMeta);
  };
  auto drain = [&] {
    void* bytes = nullptr;
    offile_off_t length = 0;
    stream.flushBuffer(bytes, length);
    if (length > 0) out.insert(out.end(), static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + length);
  };
  OFCondition status = writeOnce();
  // The toolkit answers EC_StreamNotifyClient when the stream's buffer is full. The buffer is then
  // drained into out, and write is called again to continue where it stopped.
  while (status == EC_StreamNotifyClient) {
    drain();
    status = writeOnce();
  }
  file.transferEnd();
  if (status.bad()) {
    out.resize(lengthAt);
    return false;
  }
  // flush pushes out the bytes still buffered, and the last drain appends them.
  stream.flush();
  drain();
  // For example, 1000 bytes written make the slot E8 03 00 00 00 00 00 00.
  const uint64_t length = out.size() - lengthAt - 8;
  for (int b = 0; b < 8; ++b) out[lengthAt + size_t(b)] = uint8_t(length >> (8 * b));
  return true;
}

}  // namespace twk::dicom

// The returned block is every header's stored form back to back, allocated with pf_malloc. A null
// header, a failed write or a failed allocation returns null and leaves byteCount unchanged.
void* TWKDCM_SaveHeaders(DCMFF* const* headers, int64_t headerCount, int64_t* byteCount) {
  if (!headers || headerCount <= 0 || !byteCount) return nullptr;
  std::vector<uint8_t> all;
  // Room for 8 KB per header is reserved, counting at most 64 headers; larger series grow the
  // vector as needed.
  all.reserve(size_t(std::min<int64_t>(headerCount, 64)) * 8 * 1024);
  for (int64_t h = 0; h < headerCount; ++h) {
    if (!headers[h]) return nullptr;
    DcmFileFormat copy(headers[h]->file);  // writing updates the meta information; the caller's header stays as it is
    if (!appendStoredHeader(copy, all)) return nullptr;
  }
  void* block = pf_malloc(int64_t(all.size()));
  if (!block) return nullptr;
  std::memcpy(block, all.data(), all.size());
  *byteCount = int64_t(all.size());
  return block;
}

// `why` is written whenever it is given, and is empty when no cause was found.
bool TWKDCM_StoredHeaderIsSound(const void* bytes, int64_t byteCount, CString* why) {
  std::string cause;
  const bool sound =
      bytes && byteCount > 0 && storedHeaderIsSound(static_cast<const uint8_t*>(bytes), uint64_t(byteCount), &cause);
  if (why) *why = CString::fromUtf8(cause);
  return sound;
}

DCMFF** TWKDCM_LoadHeaders(const void* bytes, int64_t byteCount, int64_t headerCount) {
  // Each stored header takes at least kSmallestStoredHeader (148) bytes, so a count the block
  // cannot hold is refused before any array is made. For example, 1000 bytes hold at most 6.
  if (!bytes || byteCount <= 0 || headerCount <= 0 || headerCount > byteCount / kSmallestStoredHeader) return nullptr;
  const uint8_t* at = static_cast<const uint8_t*>(bytes);
  int64_t left = byteCount;
  DCMFF** headers = newHeaderArray(headerCount);
  if (!headers) return nullptr;
  for (int64_t h = 0; h < headerCount; ++h) {
    uint64_t length = 0;
    // Any shortfall ends the loop and leaves the remaining slots empty.
    if (left < 8) break;
    for (int b = 0; b < 8; ++b) length |= uint64_t(at[b]) << (8 * b);
    at += 8;
    left -= 8;
    // A zero length, or one reaching past the block's end, stops reading.
    if (length == 0 || length > uint64_t(left)) break;
    auto header = std::make_unique<DCMFF>();
    if (!readStoredHeader(at, length, header->file)) break;
    headers[h] = header.release();
    at += length;
    left -= int64_t(length);
  }
  if (!headers[headerCount - 1]) TWKDCM_DeleteFFarr(&headers, headerCount);
  return headers;
}

// Nulls the caller's pointer after deleting, so a second call deletes nothing.
void TWKDCM_DeleteFF(DCMFF** header) {
  if (!header) return;
  delete *header;
  *header = nullptr;
}

// Deleting a null entry does nothing, so a partly filled array can be passed.
void TWKDCM_DeleteFFarr(DCMFF*** headers, int64_t count) {
  if (!headers || !*headers) return;
  for (int64_t i = 0; i < count; ++i) delete (*headers)[i];
  pf_free(headers);
}

// DcmFileFormat's copy constructor copies the whole element tree, so the clone shares nothing with
// the source.
DCMFF* TWKDCM_CloneHeader(const DCMFF* header) {
  if (!header) return nullptr;
  return new DCMFF{header->file};
}

// Makes d × t headers in time-major order: header i is slice i % d of time point i / d. Sources
// beyond sourceCount repeat the last one; with 3 sources and 10 outputs, source 2 serves headers 2
// to 9.
DCMFF** TWKDCM_CloneHeaderWithNewGeometryAndType(DCMFF* const* source, int64_t sourceCount, const DIM3D* dim,
                                                 FRMTYPE kind) {
  // Rows and columns are 16-bit values, hence the 65535 limit.
  if (!source || sourceCount <= 0 || !dim || dim->w <= 0 || dim->h <= 0 || dim->d <= 0 || dim->t <= 0 ||
      dim->w > 65535 || dim->h > 65535)
    return nullptr;
  if (kind != FRM_ROI && kind != FRM_INT && kind != FRM_REAL) return nullptr;
  for (int64_t i = 0; i < sourceCount; ++i)
    if (!source[i]) return nullptr;
  const int64_t count = int64_t(dim->d) * dim->t;
  DCMFF** headers = newHeaderArray(count);
  if (!headers) return nullptr;
  for (int64_t i = 0; i < count; ++i) {
    const DCMFF* from = source[i < sourceCount ? i : sourceCount - 1];
    DCMFF* header = new DCMFF{from->file};
    headers[i] = header;
    DcmDataset* data = header->file.getDataset();
    dropPixelData(data);
    data->putAndInsertUint16(DCM_Rows, Uint16(dim->h));
    data->putAndInsertUint16(DCM_Columns, Uint16(dim->w));
    if (kind == FRM_ROI) {
      // ROI masks are 8-bit unsigned.
      setPixelFormat(data, 8, false);
    } else if (kind == FRM_INT) {
      // Integer images keep 32 bits when the source already allocated 32, else they get 16; a
      // source without bits allocated counts as 16. Rescale elements stay as cloned for this kind.
      Uint16 bits = 16;
      data->findAndGetUint16(DCM_BitsAllocated, bits);
      setPixelFormat(data, bits == 32 ? 32 : 16, false);
    } else {
      // Real images are 32-bit signed.
      setPixelFormat(data, 32, true);
    }
    if (kind != FRM_INT) {
      // The voxel values stand as they are: no rescale.
      setNumber(data, TWKDCM_TAG(0x0028, 0x1053), 1.0);
      setNumber(data, TWKDCM_TAG(0x0028, 0x1052), 0.0);
    }
    // Instance numbers run from 1 to count across all time points. With d 20, header 25 gets
    // instance 26 and temporal position 2.
    setNumber(data, kInstanceNumber, double(i + 1));
    setNumber(data, kTemporalPosition, double(i / dim->d + 1));
    // Every clone gets its own UID; otherwise each would carry its source's.
    giveNewInstanceUid(header);
  }
  return headers;
}

// Returns false when the header or output is null, or when mosaicImageCount gives fewer than 1.
// numImages is left untouched in those cases.
bool TWKDCM_GetNumImagesInMosaic(const DCMFF* header, int* numImages) {
  DcmDataset* data = dataset(header);
  if (!data || !numImages) return false;
  const int count = mosaicImageCount(data);
  if (count < 1) return false;
  *numImages = count;
  return true;
}

DCMFF** TWKDCM_CloneHeaderFromMosaic(DCMFF* const* mosaics, int64_t mosaicCount, int numImages) {
  if (!mosaics || mosaicCount <= 0 || numImages < 1) return nullptr;
  // The tiles form the smallest square grid holding numImages. The 1e-9 keeps an exact square from
  // rounding up through floating error: 36 gives 6 and 37 gives 7.
  const int perSide = int(std::ceil(std::sqrt(double(numImages)) - 1e-9));
  // The header of mosaic t, tile z, sits at t * numImages + z.
  const int64_t count = mosaicCount * numImages;
  DCMFF** headers = newHeaderArray(count);
  if (!headers) return nullptr;
  // The slices of one mosaic are made from it alone: mosaics are cloned in parallel unless one is
  // given twice (reading a DCMTK data set moves its list cursor, so no two threads may share one).
  auto cloneMosaic = [&](int64_t t) -> bool {
    DcmDataset* mosaic = dataset(mosaics[t]);
    Uint16 rows = 0, columns = 0;
    // The mosaic must divide evenly into tiles. For example, 384 rows with perSide 6 give 64-row
    // tiles, while 380 rows would refuse the mosaic.
    if (!mosaic || mosaic->findAndGetUint16(DCM_Rows, rows).bad() || mosaic->findAndGetUint16(DCM_Columns, columns).bad() ||
        rows == 0 || columns == 0 || rows % perSide || columns % perSide)
      return false;
    const int tileRows = rows / perSide, tileColumns = columns / perSide;
    double position[3], orientation[6], spacing[2], step = 0;
    // Positions are written only when position, orientation and spacing all read. The step falls
    // back to slice thickness and stays 0 when neither is found, which gives every slice the first
    // tile's position.
    const bool hasGeometry = getNumbers(mosaic, kImagePosition, position, 3) &&
                             getNumbers(mosaic, kImageOrientation, orientation, 6) &&
                             getNumbers(mosaic, kPixelSpacing, spacing, 2);
    if (!getNumbers(mosaic, kSpacingBetweenSlices, &step, 1)) getNumbers(mosaic, kSliceThickness, &step, 1);
    double first[3] = {0, 0, 0}, normal[3] = {0, 0, 0};
    if (hasGeometry) {
      const double* row = orientation;
      const double* column = orientation + 3;
      // The mosaic's position is its top-left pixel as if the whole mosaic were one slice: move it
      // to the top-left pixel of the first tile (spacing[0] is between rows, spacing[1] between columns).
      const double shiftColumns = (columns - tileColumns) / 2.0 * spacing[1];
      // For example, 384 columns of 64-column tiles at spacing 2 move the position 320 along the
      // row direction.
      const double shiftRows = (rows - tileRows) / 2.0 * spacing[0];
      for (int k = 0; k < 3; ++k) first[k] = position[k] + row[k] * shiftColumns + column[k] * shiftRows;
      // The cross product of the row and column directions, row × column.
      normal[0] = row[1] * column[2] - row[2] * column[1];
      normal[1] = row[2] * column[0] - row[0] * column[2];
      normal[2] = row[0] * column[1] - row[1] * column[0];
      // The tiles follow each other along the scanner's slice normal, which may point against the
      // normal of the orientation: then the slices run the other way.
      double scanner[3];
      if (mosaicSliceNormal(mosaic, scanner) &&
          normal[0] * scanner[0] + normal[1] * scanner[1] + normal[2] * scanner[2] < 0)
        for (double& n : normal) n = -n;
    }
    // What every slice of this mosaic shares, made once: no pixels, the tile size, and no mosaic
    // marks (a slice is no mosaic any more).
    DCMFF base{mosaics[t]->file};
    DcmDataset* shared = base.file.getDataset();
    dropPixelData(shared);
    shared->putAndInsertUint16(DCM_Rows, Uint16(tileRows));
    shared->putAndInsertUint16(DCM_Columns, Uint16(tileColumns));
    // remove only unlinks the element and hands it back, so it is deleted here.
    if (DcmElement* mark = privateElement(shared, 0x0019, "SIEMENS", 0x0A)) delete shared->remove(mark);
    std::string type;
    if (elementString(findElement(shared, TWKDCM_TAG(0x0008, 0x0008)), type)) {
      // Every "\MOSAIC" is cut out: "ORIGINAL\PRIMARY\M\ND\MOSAIC" becomes
      // "ORIGINAL\PRIMARY\M\ND". A first value of MOSAIC stays, having no backslash before it.
      for (size_t at; (at = type.find("\\MOSAIC")) != std::string::npos;) type.erase(at, 7);
      setText(shared, TWKDCM_TAG(0x0008, 0x0008), type);
    }
    for (int z = 0; z < numImages; ++z) {
      const int64_t i = t * numImages + z;
      DCMFF* header = new DCMFF{base.file};
      headers[i] = header;
      DcmDataset* data = header->file.getDataset();
      if (hasGeometry) {
        double slice[3];
        // Slice z lies z steps along the normal from the first tile; with a 3 mm step, z 4 lies 12
        // mm away.
        for (int k = 0; k < 3; ++k) slice[k] = first[k] + normal[k] * step * z;
        setMultiNumbers(data, kImagePosition, slice, 3);
      }
      // Instance numbers run over all mosaics in order, from 1 to count.
      setNumber(data, kInstanceNumber, double(i + 1));
      giveNewInstanceUid(header);
    }
    return true;
  };
  // Duplicate pointers are found by sorting a copy and comparing neighbours. When any exists, the
  // mosaics are cloned one after another, stopping at the first failure.
  std::vector<DCMFF*> distinct(mosaics, mosaics + mosaicCount);
  std::sort(distinct.begin(), distinct.end());
  std::atomic<bool> ok{true};
  if (std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end()) {
    for (int64_t t = 0; t < mosaicCount && ok; ++t) ok = cloneMosaic(t);
  } else {
    tbb::parallel_for(int64_t(0), mosaicCount, [&](int64_t t) {
      // ok is atomic because any task may clear it. Tasks starting after a failure skip their
      // mosaic; those already running finish.
      if (ok && !cloneMosaic(t)) ok = false;
    });
  }
  if (!ok) TWKDCM_DeleteFFarr(&headers, count);
  return headers;
}

// CT gives 0, MR 1, PT 2 and any other text 10000. The result is false only for a null output or a
// modality that cannot be read.
bool TWKDCM_GetModality(const DCMFF* header, int* modality) {
  std::string text;
  if (!modality || !elementString(findElement(dataset(header), TWKDCM_TAG(0x0008, 0x0060)), text)) return false;
  *modality = text == "CT" ? 0 : text == "MR" ? 1 : text == "PT" ? 2 : 10000;
  return true;
}

DCMFF* TWKDCM_CreateBasicDCMFF(const DCMNODE* tree, int width, int height, int bitsPerVoxel, int timeIndex,
                               int sliceIndex, const DYNCRD* dyn) {
  // Rows and columns are 16-bit. The time and slice indices are 0-based and are written 1-based
  // below.
  if (!tree || width <= 0 || height <= 0 || width > 65535 || height > 65535 || timeIndex < 0 || sliceIndex < 0)
    return nullptr;
  const wchar_t* modality = nodeValue(tree, TWKDCM_TAG(0x0008, 0x0060));
  // The SOP class is chosen from the modality, so without one no header is made.
  if (!modality || !*modality) return nullptr;
  auto header = std::make_unique<DCMFF>();
  DcmDataset* data = header->file.getDataset();

  // Texts beyond the single-byte set need UTF-8, declared before any text is written.
  for (uint32_t tag : {TWKDCM_TAG(0x0010, 0x0010), TWKDCM_TAG(0x0010, 0x0020)}) {
    const wchar_t* text = nodeValue(tree, tag);
    for (; text && *text; ++text)
      if (*text > 0xFF) {
        data->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
        break;
      }
  }
  // A missing node is skipped, except when emptyWhenMissing is set, which writes an empty element
  // instead; here that is only the SOP instance UID.
  auto copyText = [&](uint32_t tag, bool emptyWhenMissing) {
    const wchar_t* text = nodeValue(tree, tag);
    if (text) return setText(data, tag, encodeText(data, text));
    return emptyWhenMissing ? data->insertEmptyElement(key(tag)).good() : true;
  };
  bool ok = copyText(TWKDCM_TAG(0x0020, 0x000D), false) && copyText(TWKDCM_TAG(0x0020, 0x000E), false) &&
            copyText(kSopInstanceUid, true) && copyText(TWKDCM_TAG(0x0010, 0x0010), false) &&
            copyText(TWKDCM_TAG(0x0010, 0x0020), false) && copyText(TWKDCM_TAG(0x0008, 0x0060), false);
  if (!ok) return nullptr;

  const std::wstring modalityText(modality);
  // Any modality other than MR, CT and PT gets the secondary capture class.
  const char* sopClass = modalityText == L"MR"   ? UID_MRImageStorage
                         : modalityText == L"CT" ? UID_CTImageStorage
                         : modalityText == L"PT" ? UID_PositronEmissionTomographyImageStorage
                                                 : UID_SecondaryCaptureImageStorage;
  setText(data, kSopClassUid, sopClass);

  double orientation[6];
  if (nodeNumbers(tree, kImageOrientation, orientation, 6)) setMultiNumbers(data, kImageOrientation, orientation, 6);
  double position[3] = {0, 0, 0};
  // Image position is always written; a tree without one yields 0\0\0.
  nodeNumbers(tree, kImagePosition, position, 3);
  setMultiNumbers(data, kImagePosition, position, 3);
  double spacing[2];
  if (nodeNumbers(tree, kPixelSpacing, spacing, 2)) setMultiNumbers(data, kPixelSpacing, spacing, 2);
  double thickness = 0, sliceSpacing = 0;
  const bool hasThickness = nodeNumbers(tree, kSliceThickness, &thickness, 1);
  const bool hasSpacing = nodeNumbers(tree, kSpacingBetweenSlices, &sliceSpacing, 1);
  // When only one of thickness and spacing is given, it fills both; thickness 5 alone sets both to
  // 5.
  if (hasSpacing || hasThickness) {
    setNumber(data, kSpacingBetweenSlices, hasSpacing ? sliceSpacing : thickness);
    setNumber(data, kSliceThickness, hasThickness ? thickness : sliceSpacing);
  }
  double tr = 0;
  // The tree's repetition time is written first, so a defined one in dyn replaces it below.
  if (nodeNumbers(tree, TWKDCM_TAG(0x0018, 0x0080), &tr, 1)) setNumber(data, TWKDCM_TAG(0x0018, 0x0080), tr);

  data->putAndInsertUint16(DCM_Rows, Uint16(height));
  data->putAndInsertUint16(DCM_Columns, Uint16(width));
  // Bits round up to 8, 16 or 32 and are always unsigned; 12 becomes 16.
  setPixelFormat(data, bitsPerVoxel <= 8 ? 8 : bitsPerVoxel <= 16 ? 16 : 32, false);
  setNumber(data, kTemporalPosition, double(timeIndex + 1));
  setNumber(data, kInstanceNumber, double(sliceIndex + 1));

  if (dyn) {
    // Non-finite values, or values of magnitude 1e59 or more, count as unset and write nothing.
    auto defined = [](double v) { return std::isfinite(v) && std::fabs(v) < 1e59; };
    // The three times in dyn are multiplied by 1000 before writing; 0.03 becomes 30.
    if (defined(dyn->echoTime)) setNumber(data, TWKDCM_TAG(0x0018, 0x0081), dyn->echoTime * 1000.0);
    if (defined(dyn->inversionTime)) setNumber(data, TWKDCM_TAG(0x0018, 0x0082), dyn->inversionTime * 1000.0);
    if (defined(dyn->repetitionTime)) setNumber(data, TWKDCM_TAG(0x0018, 0x0080), dyn->repetitionTime * 1000.0);
    if (defined(dyn->flipAngle)) setNumber(data, TWKDCM_TAG(0x0018, 0x1314), dyn->flipAngle);
    if (defined(dyn->bValue)) setNumber(data, TWKDCM_TAG(0x0018, 0x9087), dyn->bValue);
    // formatTime takes dyn->time as seconds and wraps it within one day.
    if (defined(dyn->time)) setText(data, TWKDCM_TAG(0x0008, 0x0032), formatTime(dyn->time));
  }
  return header.release();
}
