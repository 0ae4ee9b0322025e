// Pixel access: the first frame of a file as 32-bit values, pixel data facts, and splitting
// multi-frame files into single-frame files.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"

#include "DicomDecode.h"
#include "DicomInternal.h"
#include "DicomNesting.h"
#include "TextCodec.h"
#include "TwkMem.h"

// The split reinterprets frame bytes as Float32, Float64 and Uint16 arrays, which reads the right
// values only on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel words are read as little-endian bytes");

using namespace twk::dicom;

namespace {

// The name without its folder and last extension, as "scan" from ".../scan.dcm".
std::wstring fileTitle(const wchar_t* path) {
  std::filesystem::path p(twk::pathToNative(path));
  return twk::fromUtf8(p.stem().string());
}

// Storage classes of single-frame images that the enhanced classes split into.
const char* singleFrameClass(const std::string& sopClass) {
  static const struct { const char* enhanced; const char* single; } classes[] = {
      {UID_EnhancedMRImageStorage, UID_MRImageStorage},
      {UID_LegacyConvertedEnhancedMRImageStorage, UID_MRImageStorage},
      {UID_EnhancedCTImageStorage, UID_CTImageStorage},
      {UID_LegacyConvertedEnhancedCTImageStorage, UID_CTImageStorage},
      {UID_EnhancedPETImageStorage, UID_PositronEmissionTomographyImageStorage},
      {UID_LegacyConvertedEnhancedPETImageStorage, UID_PositronEmissionTomographyImageStorage},
  };
  for (const auto& entry : classes)
    if (sopClass == entry.enhanced) return entry.single;
  return nullptr;
}

// The elements of one functional-groups item (each macro is a sequence of one item) as plain
// elements of the target, replacing what stands there. Private macros and standard ones are taken
// in separate passes: vendors copy positions into private per-frame sequences that need not agree
// with the standard macros, so the private pass goes first and the standard one overrides it.
void flattenFunctionalGroups(DcmItem* groups, DcmItem* target, bool privateMacros) {
  if (!groups) return;
  for (DcmElement* macro : elementsOf(groups)) {
    if (macro->getTag().isPrivate() != privateMacros) continue;
    if (macro->getTag().getEVR() != EVR_SQ) {
      target->insert(static_cast<DcmElement*>(macro->clone()), OFTrue);
      continue;
    }
    auto* sequence = static_cast<DcmSequenceOfItems*>(macro);
    if (sequence->card() == 0) continue;
    for (DcmElement* element : elementsOf(sequence->getItem(0)))
      target->insert(static_cast<DcmElement*>(element->clone()), OFTrue);
  }
}

// Plain elements that single-frame readers look for, from their functional-group forms.
void mapFrameElements(DcmItem* data) {
  // Each value is read from the first position of its source and copied when readable; otherwise
  // the target keeps its value.
  double value = 0;
  if (elementNumber(findElement(data, TWKDCM_TAG(0x0018, 0x9082)), 0, value))
    setNumber(data, TWKDCM_TAG(0x0018, 0x0081), value);
  if (elementNumber(findElement(data, TWKDCM_TAG(0x0020, 0x9128)), 0, value))
    setNumber(data, TWKDCM_TAG(0x0020, 0x0100), value);
  std::string when;
  // The first eight characters become the date and the rest the time, with any zone offset cut
  // away. A time part of "123000.5+0100" gives "123000.5". That time is written only when
  // parseTime accepts it, so a value of exactly eight characters changes the date alone.
  if (elementString(findElement(data, TWKDCM_TAG(0x0018, 0x9074)), when) && when.size() >= 8) {
    // The frame's own acquisition date and time replace the whole file's.
    setText(data, TWKDCM_TAG(0x0008, 0x002A), when);
    setText(data, TWKDCM_TAG(0x0008, 0x0022), when.substr(0, 8));
    std::string clock = when.substr(8);
    const size_t zone = clock.find_first_of("+-");
    if (zone != std::string::npos) clock = clock.substr(0, zone);
    double seconds = 0;
    if (!clock.empty() && parseTime(clock, seconds)) setText(data, TWKDCM_TAG(0x0008, 0x0032), clock);
  }
}

// The planes of a dose grid: frame f lies at the image position moved along the normal of the
// orientation by the frame's offset in the Grid Frame Offset Vector (3004,000C) less the first
// offset, which reads both the relative form (first offset 0) and the absolute one (offsets are the
// planes' z, the first one that of the image position).
struct DosePlanes {
  bool valid = false;
  std::vector<std::array<double, 3>> positions;
};

// Gives an invalid result when there are fewer offsets than frames, when the position or
// orientation is missing, or when the row and column directions are parallel. The normal is row ×
// column, scaled to length 1. For example, orientation 1,0,0,0,1,0 gives (0,0,1); with position z
// 10, offsets 0, 2.5 and 5 and offsets 10, 12.5 and 15 both give planes at z 10, 12.5 and 15.
DosePlanes dosePlanes(DcmItem* data, int64_t frames) {
  DosePlanes planes;
  DcmElement* offsets = findElement(data, TWKDCM_TAG(0x3004, 0x000C));
  double position[3], orientation[6], first = 0;
  if (!offsets || elementCount(offsets) < frames || !getNumbers(data, TWKDCM_TAG(0x0020, 0x0032), position, 3) ||
      !getNumbers(data, TWKDCM_TAG(0x0020, 0x0037), orientation, 6) || !elementNumber(offsets, 0, first))
    return planes;
  const double* r = orientation;
  const double* c = orientation + 3;
  double normal[3] = {r[1] * c[2] - r[2] * c[1], r[2] * c[0] - r[0] * c[2], r[0] * c[1] - r[1] * c[0]};
  const double length = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
  if (!(length > 0)) return planes;
  for (double& n : normal) n /= length;
  for (int64_t f = 0; f < frames; ++f) {
    double offset = 0;
    // An unreadable offset drops all planes rather than returning a partial list.
    if (!elementNumber(offsets, int(f), offset)) return DosePlanes();
    const double along = offset - first;
    planes.positions.push_back({position[0] + normal[0] * along, position[1] + normal[1] * along,
                                position[2] + normal[2] * along});
  }
  planes.valid = true;
  return planes;
}

// Each failure is shown when show is set and stored into why when one is given. fail always
// returns false, so callers can return its result directly.
class SplitReport {
 public:
  SplitReport(bool show, const wchar_t* path, CString* why) : show_(show), path_(path), why_(why) {}
  bool fail(const CString& cause) {
    if (show_) reportError("TWKDCM_SplitMultiframeFile", CString(path_) + L" : " + cause);
    if (why_) *why_ = cause;
    return false;
  }

 private:
  bool show_;
  const wchar_t* path_;
  CString* why_;
};

}  // namespace

// Decodes the file and reads frame 0 only, row by row, as doubles. Each value is clamped to the
// int32 range and rounded, and a non-finite value becomes 0. The buffer comes from pf_malloc and
// passes to the caller. isSigned is true for single-sample images whose data are signed or not
// stored as integers.
bool TWKDCM_GetImage(const wchar_t* path, int* width, int* height, int32_t** pixels, bool* isSigned) {
  if (!path || !width || !height || !pixels || !isSigned) return false;
  DecoderScope decoders;
  DcmFileFormat file;
  std::string reason;
  PixelReader reader;
  if (!loadWholeFile(path, file, &reason)) return false;
  // Its frame in 32-bit values, beside the decoded frames, must fit the memory free before anything
  // is decoded.
  PixelDescription declared;
  uint64_t total = 0, available = 0;
  // The check needs rows × columns × 4 bytes for the output, so 512 × 512 gives 1,048,576. It also
  // adds each frame's size rounded up to whole bytes. The check is skipped when the memory query
  // fails or reports nothing available.
  if (!describePixels(file.getDataset(), declared, &reason) ||
      (PR_GetTotalSystemMemory(&total, &available) && available > 0 &&
       uint64_t(declared.rows) * uint64_t(declared.columns) * 4 + uint64_t(declared.frames) * uint64_t((declared.bitsPerFrame() + 7) / 8) > available))
    return false;
  if (!decodeToNative(file, &reason) || !reader.open(file, &reason)) return false;
  const PixelDescription& d = reader.description();
  const int64_t count = int64_t(d.rows) * d.columns;
  auto* values = static_cast<int32_t*>(pf_malloc(count * int64_t(sizeof(int32_t))));
  if (!values) return false;
  std::vector<double> row(size_t(d.columns));
  for (int y = 0; y < d.rows; ++y) {
    reader.row(0, y, row.data());
    for (int x = 0; x < d.columns; ++x) {
      const double v = std::clamp(row[size_t(x)], -2147483648.0, 2147483647.0);
      values[int64_t(y) * d.columns + x] = int32_t(std::isfinite(v) ? std::llround(v) : 0);
    }
  }
  *width = d.columns;
  *height = d.rows;
  *pixels = values;
  *isSigned = d.samples == 1 && (d.isSigned || d.storage != PixelDescription::Storage::Integer);
  return true;
}

// Reads the file without loading its large values. For encapsulated syntaxes, the size is the sum
// of the fragments' value lengths; otherwise it is the length of the pixel element as read. The
// transfer syntax is reported by its DCMTK name.
bool TWKDCM_GetPixelDataInfo(const wchar_t* path, int64_t* pixelDataSize, CString* transferSyntax) {
  if (!path || !pixelDataSize || !transferSyntax) return false;
  const std::string native = twk::pathToNative(path);
  std::error_code error;
  if (!std::filesystem::is_regular_file(native, error) || isDirectoryFile(native)) return false;
  DcmFileFormat file;
  // Large values stay in the file (a deflated data set is read up to them): only their lengths are needed.
  PixelElement pixels;
  if (!readFileLazily(native, file, &pixels, nullptr) || !looksLikeDicom(file)) return false;
  // Only this pixel tag is accepted; a file whose pixel element has another tag fails.
  if (!pixels.found || pixels.tag != TWKDCM_TAG(0x7FE0, 0x0010)) return false;
  DcmDataset* data = file.getDataset();
  const E_TransferSyntax xfer = data->getOriginalXfer();
  const DcmXfer info(xfer);
  int64_t size = 0;
  DcmElement* element = findElement(data, TWKDCM_TAG(0x7FE0, 0x0010));
  if (info.isEncapsulated()) {
    DcmPixelSequence* sequence = nullptr;
    auto* pixelData = static_cast<DcmPixelData*>(element);
    if (!element || pixelData->getEncapsulatedRepresentation(xfer, nullptr, sequence).bad() || !sequence) return false;
    for (DcmPixelItem* fragment : fragmentsOf(sequence)) size += fragment->getLength();
  } else {
    size = pixels.length;
  }
  *pixelDataSize = size;
  *transferSyntax = CString(info.getXferName());
  return true;
}

// Multi-frame files become one file per frame, named stem_0001.dcm upward. The stem is name when
// given, else the source file's title. The first failure stops the split, and files already
// written stay in the folder.
bool TWKDCM_SplitMultiframeFile(const wchar_t* path, const wchar_t* targetFolder, const wchar_t* name,
                                bool copySingleFrame, bool showMessages, CString* why) {
  SplitReport report(showMessages, path, why);
  if (!path || !targetFolder || !*targetFolder) return report.fail(L"No file or target folder");
  const std::filesystem::path folder(twk::pathToNative(targetFolder));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!std::filesystem::is_directory(folder, error)) return report.fail(CString(L"Unable to create a folder : ") + targetFolder);

  DecoderScope decoders;
  DcmFileFormat file;
  std::string reason;
  if (!loadWholeFile(path, file, &reason)) return report.fail(CString(reason.c_str()));
  DcmDataset* data = file.getDataset();
  const std::wstring stem = name && *name ? std::wstring(name) : fileTitle(path);

  Sint32 frames = 1;
  // A missing frame count counts as a single frame.
  if (data->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames <= 1) {
    if (!copySingleFrame) return report.fail(L"The file holds a single frame");
    const std::filesystem::path source(twk::pathToNative(path));
    const std::filesystem::path target =
        name && *name ? folder / (twk::toUtf8(stem) + ".dcm") : folder / source.filename();
    // Copying a file onto itself would fail or destroy it, so when the target already is the
    // source, the call succeeds without copying.
    if (std::filesystem::exists(target, error) && std::filesystem::equivalent(source, target, error)) return true;
    if (!std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, error))
      return report.fail(CString(L"Cannot copy to ") + CString(twk::fromUtf8(target.string())));
    return true;
  }

  PixelReader reader;
  if (!decodeToNative(file, &reason) || !reader.open(file, &reason)) return report.fail(CString(reason.c_str()));
  const PixelDescription& layout = reader.description();
  // The pixel element taken aside, and later written, depends on whether the frames hold 32-bit
  // floats, 64-bit floats or integers.
  const DcmTagKey pixelTag = layout.storage == PixelDescription::Storage::Float32   ? DcmTagKey(0x7FE0, 0x0008)
                             : layout.storage == PixelDescription::Storage::Float64 ? DcmTagKey(0x7FE0, 0x0009)
                                                                                    : DCM_PixelData;

  // Keep the pixel data and the functional groups aside, so that the per-frame copies stay small
  // (the reader keeps reading the pixel data element, which lives on here).
  std::unique_ptr<DcmElement> pixelData(data->remove(pixelTag));
  std::unique_ptr<DcmElement> shared(data->remove(DcmTagKey(0x5200, 0x9229)));
  std::unique_ptr<DcmElement> perFrame(data->remove(DcmTagKey(0x5200, 0x9230)));
  // The frame count and the frame increment pointer are dropped so that each output reads as a
  // single-frame image.
  data->findAndDeleteElement(DCM_NumberOfFrames);
  data->findAndDeleteElement(DCM_FrameIncrementPointer);
  std::string sopClass;
  elementString(findElement(data, TWKDCM_TAG(0x0008, 0x0016)), sopClass);
  if (const char* single = singleFrameClass(sopClass)) setText(data, TWKDCM_TAG(0x0008, 0x0016), single);
  // Computed once from the top-level position and orientation, since the functional groups have
  // already been taken out of data.
  const DosePlanes dose = dosePlanes(data, layout.frames);

  // The functional groups' items, each list walked once.
  auto itemsIn = [](DcmElement* element) {
    return element && element->getTag().getEVR() == EVR_SQ ? itemsOf(static_cast<DcmSequenceOfItems*>(element))
                                                            : std::vector<DcmItem*>();
  };
  const std::vector<DcmItem*> sharedItems = itemsIn(shared.get()), frameItems = itemsIn(perFrame.get());

  std::vector<uint8_t> frame;
  for (int64_t f = 0; f < layout.frames; ++f) {
    if (!reader.frameBytes(f, frame)) return report.fail(L"The pixel data are truncated");
    auto single = std::make_unique<DcmFileFormat>();
    DcmDataset* out = single->getDataset();
    out->copyFrom(*data);
    // Only the first shared item is used. Frames beyond the number of per-frame items get no
    // per-frame groups.
    DcmItem* sharedGroups = sharedItems.empty() ? nullptr : sharedItems.front();
    DcmItem* frameGroups = f < int64_t(frameItems.size()) ? frameItems[size_t(f)] : nullptr;
    // The order is private shared, private per-frame, standard shared, standard per-frame. A
    // frame's own values override shared ones, and standard ones override private ones.
    for (bool privateMacros : {true, false}) {
      flattenFunctionalGroups(sharedGroups, out, privateMacros);
      flattenFunctionalGroups(frameGroups, out, privateMacros);
    }
    mapFrameElements(out);
    // A dose plane position overrides whatever the flattening wrote for that element.
    if (dose.valid) setMultiNumbers(out, TWKDCM_TAG(0x0020, 0x0032), dose.positions[size_t(f)].data(), 3);
    // Each frame gets its own new UID and an instance number starting at 1.
    setText(out, TWKDCM_TAG(0x0008, 0x0018), newUid());
    setNumber(out, TWKDCM_TAG(0x0020, 0x0013), double(f + 1));
    DcmElement* pixels = nullptr;
    OFCondition status;
    switch (layout.storage) {
      case PixelDescription::Storage::Float32: {
        auto* values = new DcmOtherFloat(DcmTag(pixelTag, EVR_OF));
        // frame.size() / 4 values are stored, so trailing bytes that do not fill a value are
        // dropped; the same holds for 8 and 2 below.
        status = values->putFloat32Array(reinterpret_cast<const Float32*>(frame.data()), Uint32(frame.size() / 4));
        pixels = values;
        break;
      }
      case PixelDescription::Storage::Float64: {
        auto* values = new DcmOtherDouble(DcmTag(pixelTag, EVR_OD));
        status = values->putFloat64Array(reinterpret_cast<const Float64*>(frame.data()), Uint32(frame.size() / 8));
        pixels = values;
        break;
      }
      case PixelDescription::Storage::Integer: {
        auto* values = new DcmPixelData(DCM_PixelData);
        // Frames of up to 8 bits allocated are stored as bytes (OB), and all others as 16-bit
        // words (OW).
        if (layout.bitsAllocated <= 8) {
          values->setVR(EVR_OB);
          status = values->putUint8Array(frame.data(), static_cast<unsigned long>(frame.size()));
        } else {
          values->setVR(EVR_OW);
          status = values->putUint16Array(reinterpret_cast<const Uint16*>(frame.data()),
                                          static_cast<unsigned long>(frame.size() / 2));
        }
        pixels = values;
        break;
      }
    }
    // If the put or the insert fails, out does not own the element, so it is deleted here.
    if (status.bad() || out->insert(pixels, OFTrue).bad()) {
      delete pixels;
      return report.fail(L"Cannot build the frame's pixel data");
    }
    wchar_t number[16];
    // The number is padded to four digits: frame 1 gives "_0001.dcm", and frame 12345 gives
    // "_12345.dcm".
    std::swprintf(number, 16, L"_%04u.dcm", unsigned(f + 1));
    const std::filesystem::path target = folder / twk::toUtf8(stem + number);
    // Each file is written in explicit little endian with a new meta header.
    if (!saveFileSafely(*single, target.string(), EXS_LittleEndianExplicit, EWM_createNewMeta, &reason))
      return report.fail(CString(L"Cannot write ") + CString(twk::fromUtf8(target.string())) + L" : " +
                         CString(reason.c_str()));
  }
  return true;
}
