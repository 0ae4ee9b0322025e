/*
 * Builds volumes from DICOM records in a fixed order of steps.
 * VA_CheckCompatibleAndGetCommonDimensions assembles the images of a set of series into one
 * volume, reports its dimensions and reorders the caller's records to volume order, in which image
 * i is slice i % D of time point i / D. VA_LoadByItem_VolHeader turns those records into a CVol
 * with spacing, slice positions and time coordinates. VA_LoadByItem_CreateFrame checks that every
 * file can decode its declared frames and that the frame plus the decoding fit free memory, and
 * only then allocates the frame; VA_LoadByItem_VolData fills it in parallel blocks.
 * VA_LoadDicomVolume runs that sequence from file names; the remaining functions reorient, split
 * mosaics, make or fill headers, and list or clear identifying facts, with load failures left in a
 * per-thread string read by VA_GetDicomLoadError.
 */
#include "dicom/DicomVolume.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "ArrayHelpers.h"
#include "OwnedPtrArray.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "DicomDecode.h"
#include "DicomNesting.h"
#include "dicom/DicomAssembly.h"
#include "dicom/DicomRecords.h"
#include "dicom/DicomTree.h"
#include "dicom/DicomWrite.h"
#include "docsupport/DocSupport.h"
#include "paths/FilePaths.h"
#include "volops/VolumeOperations.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using namespace twk::dcm;

namespace {

// Maps a record's modality text to a modality code; any text other than CT, MR or PT gives
// MODALITY_UNKNOWN.
int modalityCode(const CString& text) {
  if (text == L"CT") return MODALITY_CT;
  if (text == L"MR") return MODALITY_MR;
  if (text == L"PT") return MODALITY_PET;
  return MODALITY_UNKNOWN;
}

// True when an image's stored values cannot be kept unchanged as unsigned integers: a rescale
// other than slope 1 and intercept 0, signed pixels (pixelRepresentation 1), a Modality LUT or
// float pixels. In volumeHeader, any such record makes the whole volume a real frame.
bool needsReal(const DICOMREC& r) {
  return r.rescaleSlope != 1.0 || r.rescaleIntercept != 0.0 || r.pixelRepresentation == 1 || r.modalityLut || r.floatPixels;
}

// Same record: the same object, or the same file and instance.
bool sameRecord(const DICOMREC* a, const DICOMREC* b) {
  // Records copied from one another still compare equal by path and SOP instance UID, which is how
  // the caller's records are matched to the assembled ones.
  return a == b || (a->filePath == b->filePath && a->sopInstanceUid == b->sopInstanceUid);
}

// Dynamic coordinates of the time points from their records (records in volume order).
void dynamicsFromRecords(DICOMREC* const* records, int D, int T, DYNCRD* dyn) {
  // Every record of every time point, D times T of them, for the all-of checks below.
  std::vector<const DICOMREC*> all(records, records + int64_t(D) * T);
  // When every record carries stored dynamic coordinates, each time point takes them as they are
  // from its first slice and nothing is derived.
  const bool stored = std::all_of(all.begin(), all.end(), [](auto* r) { return r->dynStored; });
  for (int t = 0; t < T; ++t) {
    const DICOMREC& r = *records[int64_t(t) * D];
    dyn[t] = r.dyn;
    // The spin-lock time is kept only when every record has stored coordinates; otherwise it is
    // voided.
    dyn[t].spinLockTime = stored ? r.dyn.spinLockTime : VOID_VALUE;
  }
  if (stored) return;
  // Times: the earliest image of each time point on the first clock that every image has and that
  // tells the time points apart: acquisition date and time, time of day, trigger time, frame
  // reference time (PET); else the time point's number.
  using Clock = double (*)(const DICOMREC&);
  const Clock clocks[] = {[](const DICOMREC& r) { return r.acquisitionDateTime; },
                          [](const DICOMREC& r) { return r.acquisitionSeconds; },
                          [](const DICOMREC& r) { return r.triggerTime; },
                          [](const DICOMREC& r) { return r.frameReferenceTime; }};
  std::vector<double> start(size_t(T), 0.0), duration(size_t(T), VOID_VALUE);
  bool found = false;
  for (Clock clock : clocks) {
    // A clock is skipped as soon as any image lacks a value for it.
    if (!std::all_of(all.begin(), all.end(), [&](auto* r) { return clock(*r) != VOID_VALUE; })) continue;
    for (int t = 0; t < T; ++t) {
      double earliest = VOID_VALUE;
      for (int z = 0; z < D; ++z) earliest = std::min(earliest, clock(*records[int64_t(t) * D + z]));
      start[size_t(t)] = earliest;
    }
    // A clock is accepted only when some time point starts at a different time from the first;
    // with T == 1 any complete clock is accepted. Example: trigger times 0, 0, 0 for three time
    // points tell nothing apart, so the next clock is tried.
    found = T == 1 || std::any_of(start.begin(), start.end(), [&](double v) { return v != start[0]; });
    if (found) break;
  }
  for (int t = 0; t < T; ++t) {
    // With no usable clock, time point t starts at t: 0, 1, 2 and so on.
    if (!found) start[size_t(t)] = double(t);
    duration[size_t(t)] = records[int64_t(t) * D]->frameDuration;
  }
  // Times are made relative to the first time point, so time point 0 starts at 0.
  for (int t = 0; t < T; ++t) dyn[t].time = start[size_t(t)] - start[0];
  for (int t = 0; t < T; ++t) {
    // Each time point ends where the next begins. The last one uses its frame duration, else
    // repeats the previous step, else ends at its start. Example: starts 0, 30 and 60 with no
    // duration give ends 30, 60 and 90.
    if (t + 1 < T) dyn[t].timeEnd = dyn[t + 1].time;
    else if (duration[size_t(t)] != VOID_VALUE) dyn[t].timeEnd = dyn[t].time + duration[size_t(t)];
    else if (T > 1) dyn[t].timeEnd = dyn[t].time + (dyn[t].time - dyn[t - 1].time);
    else dyn[t].timeEnd = dyn[t].time;
  }
}

// How the stored values of one image become voxel values: its Modality LUT, else its rescale.
struct ValueMap {
  // The record's rescale, used only when no LUT was read.
  double slope = 1, intercept = 0;
  std::vector<double> lut;  // entry k is the value of the stored value lutFirst + k
  double lutFirst = 0;

  // Reads the record's rescale and, when the data set has a Modality LUT Sequence, the LUT of its
  // first item. The descriptor's three values are the entry count, the first mapped stored value
  // and the bit depth. Returns true with only the rescale when there is no LUT, and false with a
  // reason when the LUT is malformed.
  bool read(DcmItem* data, const DICOMREC& rec, bool signedPixels, std::string* why) {
    slope = rec.rescaleSlope;
    intercept = rec.rescaleIntercept;
    lut.clear();
    DcmItem* item = nullptr;
    if (data->findAndGetSequenceItem(DCM_ModalityLUTSequence, item, 0).bad() || !item) return true;
    double entries = 0, first = 0, bits = 0;
    if (!getNumber(item, DCM_LUTDescriptor, entries, 0) || !getNumber(item, DCM_LUTDescriptor, first, 1) ||
        !getNumber(item, DCM_LUTDescriptor, bits, 2) || !(bits >= 1 && bits <= 16)) {
      if (why) *why = "the Modality LUT has no valid descriptor";
      return false;
    }
    // A descriptor entry count of 0 stands for 65536 entries.
    if (entries == 0) entries = 65536;
    // The first value mapped is signed when the stored values are, whatever the descriptor's VR.
    if (signedPixels && first > 32767) first -= 65536;
    DcmElement* data16 = nullptr;
    Uint16* values = nullptr;
    // Fails when the LUT data hold fewer 16-bit words than the entry count; getLength is in bytes,
    // hence the halving.
    if (item->findAndGetElement(DCM_LUTData, data16).bad() || !data16 || data16->getUint16Array(values).bad() || !values ||
        int64_t(data16->getLength() / 2) < int64_t(entries)) {
      if (why) *why = "the Modality LUT holds fewer values than its descriptor gives";
      return false;
    }
    // Only the low bits of each LUT word count: 12 bits give mask 0xFFF, so 0xF123 reads as 0x123.
    const uint32_t mask = bits >= 16 ? 0xFFFFu : (1u << int(bits)) - 1u;
    lut.resize(size_t(entries));
    for (size_t k = 0; k < lut.size(); ++k) lut[k] = double(values[k] & mask);
    lutFirst = first;
    return true;
  }

  // Maps a row of stored values in place. With a LUT, stored values below lutFirst take entry 0
  // and those past the end take the last entry; without one, slope and intercept apply, skipped
  // when they are the identity. Example: with lutFirst -1024, stored value -1000 reads entry 24.
  void apply(double* row, int n) const {
    if (!lut.empty()) {
      const double last = double(lut.size() - 1);
      for (int x = 0; x < n; ++x) row[x] = lut[size_t(std::clamp(row[x] - lutFirst, 0.0, last))];
    } else if (slope != 1.0 || intercept != 0.0) {
      for (int x = 0; x < n; ++x) row[x] = row[x] * slope + intercept;
    }
  }
};

// Reads an image's voxel values into slice z of time point t, row by row straight into the frame
// (real frames) or through one row of values (integer frames, clamped to the voxel type); rows(y,
// values) gives row y's stored values, false when it cannot.
template <class V, class Rows>
bool storeSlice(FRAME* frame, int z, int t, const Rows& rows, const ValueMap& map, std::vector<double>& row) {
  // The scratch row holds W values and is reused across rows and calls through the vector the
  // caller passes.
  const int W = frame->dim.w, H = frame->dim.h;
  row.resize(size_t(W));
  for (int y = 0; y < H; ++y) {
    V* line = reinterpret_cast<V*>(twk::frameLine(frame, y, z, t));
    if constexpr (std::is_same_v<V, double>) {
      // Real frames receive stored values straight into their line, which is then mapped in place.
      // A false from rows ends the slice with only its earlier rows written.
      if (!rows(y, line)) return false;
      map.apply(line, W);
    } else {
      if (!rows(y, row.data())) return false;
      map.apply(row.data(), W);
      const double top = double(std::numeric_limits<V>::max());
      // Mapped values are rounded to nearest and clamped to 0 through the maximum of V: for
      // uint8_t, -3.2 becomes 0 and 300 becomes 255.
      for (int x = 0; x < W; ++x) line[x] = V(std::clamp(std::nearbyint(row[size_t(x)]), 0.0, top));
    }
  }
  return true;
}

// Picks storeSlice's voxel type from the frame's element type: 8-, 16- or 32-bit unsigned, or
// double.
template <class Rows>
bool storeSliceAs(twk::VoxelElem elem, FRAME* frame, int z, int t, const Rows& rows, const ValueMap& map,
                  std::vector<double>& row) {
  switch (elem) {
    case twk::VoxelElem::U8: return storeSlice<uint8_t>(frame, z, t, rows, map, row);
    case twk::VoxelElem::U16: return storeSlice<uint16_t>(frame, z, t, rows, map, row);
    case twk::VoxelElem::U32: return storeSlice<uint32_t>(frame, z, t, rows, map, row);
    case twk::VoxelElem::F64: return storeSlice<double>(frame, z, t, rows, map, row);
    default: return true;
  }
}

// Outcome of storeDeflatedSlice: Stored when the slice was written, NotTaken when the caller
// should read the file whole instead, Refused with a reason when the file cannot give the slice.
enum class Streamed { Stored, NotTaken, Refused };

// A slice of one-sample integer pixels in a file whose data set is deflated, read into the frame as
// its pixel data inflate: the toolkit, reading the file whole, would inflate them and keep them all
// beside the frame (a 256 MB slice deflated 79 times took 770 MB). NotTaken for any other layout,
// which is read whole.
Streamed storeDeflatedSlice(const std::string& path, DICOMREC& rec, FRAME* frame, twk::VoxelElem elem, int z, int t,
                            std::vector<double>& row, std::string* why) {
  DcmFileFormat header;
  twk::dicom::PixelElement pixels;
  // Reads the header without the pixel data and notes where the pixel element lies.
  if (!twk::dicom::readFileLazily(path, header, &pixels, why)) return Streamed::Refused;
  twk::dicom::PixelDescription d;
  if (!twk::dicom::describePixels(header.getDataset(), d, why)) return Streamed::Refused;
  const std::string& p = d.photometric;
  const bool monochrome = p.empty() || p == "MONOCHROME1" || p == "MONOCHROME2";
  // Only integer, single-sample, monochrome pixels of 8, 16 or 32 bits held in the Pixel Data
  // element (7FE0,0010) are streamed.
  if (d.storage != twk::dicom::PixelDescription::Storage::Integer || d.samples != 1 || !monochrome ||
      (d.bitsAllocated != 8 && d.bitsAllocated != 16 && d.bitsAllocated != 32) || !pixels.found ||
      pixels.tag != TWKDCM_TAG(0x7FE0, 0x0010))
    return Streamed::NotTaken;
  if (d.columns != frame->dim.w || d.rows != frame->dim.h) {
    *why = "the image size differs from the volume's";
    return Streamed::Refused;
  }
  ValueMap map;
  if (!map.read(header.getDataset(), rec, d.isSigned, why)) return Streamed::Refused;
  twk::dicom::DeflatedPixelData data(path);
  // A stream that cannot be opened falls back to whole-file reading rather than refusing.
  if (!data.open()) return Streamed::NotTaken;
  // Example: 512 columns of 16 bits give 1024 bytes per row, so 512 rows need 524288 inflated
  // bytes.
  const size_t rowBytes = size_t(d.columns) * size_t(d.bitsAllocated / 8);
  if (data.length() < uint64_t(rowBytes) * uint64_t(d.rows)) {
    *why = "the pixel data are shorter than the image";
    return Streamed::Refused;
  }
  // One byte buffer per thread, reused across slices. Rows are read in order from the stream, so
  // the row index is ignored.
  thread_local std::vector<uint8_t> bytes;
  bytes.resize(rowBytes);
  const auto rows = [&](int, double* values) {
    if (!data.read(bytes.data(), rowBytes)) return false;
    twk::dicom::storedRow(d, bytes.data(), values);
    return true;
  };
  if (!storeSliceAs(elem, frame, z, t, rows, map, row)) {
    *why = "the pixel data end before the image";
    return Streamed::Refused;
  }
  // The header is stored on the record once, by the first load that reads it.
  if (rec.header.empty()) rec.header = headerBlock(header);
  return Streamed::Stored;
}

// The cause of the last failed voxel load of this thread (see VA_GetDicomLoadError).
thread_local CString t_loadError;

// Frees a pf_malloc array of new CStrings.
bool appendLines(const std::vector<CString>& lines, CString*** records, int64_t* count) {
  // Grows the caller's array by one new CString per line, placed after its *count existing
  // entries. *count changes only after the reallocation succeeds, and no lines leave the array
  // untouched.
  if (lines.empty()) return true;
  const int64_t n = *count + int64_t(lines.size());
  if (!pf_realloc(records, n * int64_t(sizeof(CString*)))) return false;
  for (size_t i = 0; i < lines.size(); ++i) (*records)[*count + int64_t(i)] = new CString(lines[i]);
  *count = n;
  return true;
}

// The identifying facts of a record, for records without a readable header: listed as its PHI and
// cleared by de-identification (a document writes them into the basic header it makes).
struct PhiFact {
  // Tag and keyword shown before the value.
  const wchar_t* label;
  // The record field holding the value; it is read for PHI lists and emptied by VA_VolDeidentify.
  CString DICOMREC::*member;
};
// Seven patient and study facts, used only for records without a readable header.
const PhiFact kPhiFacts[] = {
    {L"(0010,0010) PatientName", &DICOMREC::patientName},
    {L"(0010,0020) PatientID", &DICOMREC::patientId},
    {L"(0010,0030) PatientBirthDate", &DICOMREC::patientBirthDate},
    {L"(0010,0040) PatientSex", &DICOMREC::patientSex},
    {L"(0008,0020) StudyDate", &DICOMREC::studyDate},
    {L"(0008,0030) StudyTime", &DICOMREC::studyTime},
    {L"(0008,1030) StudyDescription", &DICOMREC::studyDescription},
};

}  // namespace

// Collects the image records under every series and assembles them into one volume. On success it
// reports the width and height of the first image in volume order, the assembled depth and the
// number of time points, and sets seriesCombined to seriesCount. A null series or empty input
// fails without a message; an assembly failure shows its problem when show is set.
bool VA_CheckCompatibleAndGetCommonDimensions(const VA_DICOMTREE* tree, VA_DICOMTREEITEM* const* series, int seriesCount,
                                              DICOMREC** records, int recordCount, DIM3D* dims, int* seriesCombined,
                                              bool show) {
  const wchar_t* kName = L"VA_CheckCompatibleAndGetCommonDimensions";
  if (!tree || !series || seriesCount < 1 || !dims) return false;
  std::vector<const DICOMREC*> images;
  for (int s = 0; s < seriesCount; ++s) {
    std::vector<VA_DICOMTREEITEM*> items;
    if (!series[s] || !VA_EnumerateTreeImageItems(series[s], &items)) return false;
    for (VA_DICOMTREEITEM* i : items)
      if (i->rec) images.push_back(i->rec.get());
  }
  // Derived images join acquired ones never: with both at hand, the volume is the acquired one.
  if (std::any_of(images.begin(), images.end(), [](const DICOMREC* r) { return r->derivedKind.IsEmpty(); }))
    images.erase(std::remove_if(images.begin(), images.end(), [](const DICOMREC* r) { return !r->derivedKind.IsEmpty(); }),
                 images.end());
  Assembly a;
  if (!assemble(images, a)) {
    if (show) twk::showNamedError(kName, a.problem);
    return false;
  }
  if (records) {
    // The volume's records first, in volume order, then the others.
    std::vector<DICOMREC*> pool(records, records + std::max(0, recordCount));
    std::vector<DICOMREC*> ordered;
    std::vector<bool> used(pool.size(), false);
    // Records are indexed by file path, several per path where a file gives more than one record,
    // so each wanted record is found without scanning the whole pool.
    std::unordered_multimap<std::wstring, size_t> byPath;
    for (size_t k = 0; k < pool.size(); ++k)
      if (pool[k]) byPath.emplace(pool[k]->filePath.wstr(), k);
    for (const DICOMREC* want : a.order) {
      size_t found = pool.size();
      auto [first, last] = byPath.equal_range(want->filePath.wstr());
      // Each caller record is used at most once, so two assembled images of the same file and
      // instance take two distinct records.
      for (auto it = first; it != last && found == pool.size(); ++it)
        if (!used[it->second] && sameRecord(pool[it->second], want)) found = it->second;
      if (found == pool.size()) {
        if (show) twk::showNamedError(kName, L"The records do not belong to the tree's images");
        return false;
      }
      used[found] = true;
      ordered.push_back(pool[found]);
    }
    for (size_t k = 0; k < pool.size(); ++k)
      if (!used[k]) ordered.push_back(pool[k]);
    // The reordered list holds the same records, so the caller's array is rewritten in place:
    // assembled records first, then the unused ones in their original order.
    std::copy(ordered.begin(), ordered.end(), records);
  }
  dims->w = a.order.front()->width;
  dims->h = a.order.front()->height;
  dims->d = a.depth;
  dims->t = a.times;
  if (seriesCombined) *seriesCombined = seriesCount;
  return true;
}

namespace {

// The volume of VA_LoadByItem_VolHeader; with take it holds the records themselves, not copies.
CVol* volumeHeader(const DIM3D* dims, DICOMREC* const* records, const SPC* spacing, FRMTYPE* kind, bool interactive,
                   bool take) {
  // Returns nullptr for missing or non-positive dimensions, or for any null record among the first
  // D times T.
  if (!dims || !records || dims->w < 1 || dims->h < 1 || dims->d < 1 || dims->t < 1) return nullptr;
  const int D = dims->d, T = dims->t;
  const int64_t n = int64_t(D) * T;
  for (int64_t i = 0; i < n; ++i)
    if (!records[i]) return nullptr;
  auto vol = std::make_unique<CVol>();
  const DICOMREC& first = *records[0];
  vol->modality = modalityCode(first.modality);
  vol->unit = first.unit;
  // Orientation is copied only when valid; otherwise the volume's default stays.
  if (validOrientation(first.orientation)) std::copy(first.orientation, first.orientation + 6, vol->orient);
  // Missing pixel spacing becomes 1.
  vol->spc.x = first.pixelSpacing[0] != VOID_VALUE ? first.pixelSpacing[0] : 1.0;
  vol->spc.y = first.pixelSpacing[1] != VOID_VALUE ? first.pixelSpacing[1] : 1.0;

  double normal[3];
  sliceNormal(vol->orient, normal);
  bool allPositions = true;
  for (int z = 0; z < D; ++z)
    for (double c : records[z]->imagePosition) allPositions = allPositions && c != VOID_VALUE;
  double z = VOID_VALUE;
  // The slice spacing is the distance between the first and last positions along the normal,
  // divided by D - 1. Example: positions 0 and 90 mm along the normal with D = 10 give 10 mm.
  // Without every position, the sliceZ values are used the same way.
  if (allPositions && D > 1) {
    auto along = [&](const DICOMREC* r) {
      return r->imagePosition[0] * normal[0] + r->imagePosition[1] * normal[1] + r->imagePosition[2] * normal[2];
    };
    z = std::fabs(along(records[D - 1]) - along(records[0])) / double(D - 1);
  } else if (D > 1) {
    std::vector<double> zs;
    for (int k = 0; k < D; ++k) zs.push_back(records[k]->sliceZ);
    if (std::none_of(zs.begin(), zs.end(), [](double v) { return v == VOID_VALUE; })) z = std::fabs(zs.back() - zs.front()) / double(D - 1);
  }
  // A zero, negative or missing spacing falls back to Spacing Between Slices, then Slice
  // Thickness, then 1. A spacing argument overrides all three spacings.
  if (!(z > 0) || z == VOID_VALUE)
    z = first.spacingBetweenSlices != VOID_VALUE ? first.spacingBetweenSlices
        : first.sliceThickness != VOID_VALUE     ? first.sliceThickness
                                                 : 1.0;
  vol->spc.z = z;
  if (spacing) vol->spc = *spacing;

  // Zeroed arrays: one position per slice, one dynamic coordinate per time point and one record
  // pointer per image.
  vol->imgPos = static_cast<DPOINT3D*>(pf_calloc(int64_t(D) * int64_t(sizeof(DPOINT3D))));
  vol->dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(T) * int64_t(sizeof(DYNCRD))));
  vol->dicom = static_cast<DICOMREC**>(pf_calloc(n * int64_t(sizeof(DICOMREC*))));
  if (!vol->imgPos || !vol->dyn || !vol->dicom) {
    if (interactive) twk::showNamedError(L"VA_LoadByItem_VolHeader", L"Memory allocation failure");
    return nullptr;
  }
  vol->numDicom = n;
  // With take, the volume holds the caller's pointers; otherwise each record is copied.
  for (int64_t i = 0; i < n; ++i) vol->dicom[i] = take ? records[i] : new DICOMREC(*records[i]);
  // The origin is the first position, or zero when any of its coordinates is missing.
  const DPOINT3D origin = first.imagePosition[0] != VOID_VALUE && first.imagePosition[1] != VOID_VALUE &&
                                  first.imagePosition[2] != VOID_VALUE
                              ? DPOINT3D{first.imagePosition[0], first.imagePosition[1], first.imagePosition[2]}
                              : DPOINT3D{};
  for (int k = 0; k < D; ++k) {
    // Without every position, slices are placed along the normal from the origin at the spacing:
    // slice k lies at origin + normal * spc.z * k.
    if (allPositions) {
      vol->imgPos[k] = DPOINT3D{records[k]->imagePosition[0], records[k]->imagePosition[1], records[k]->imagePosition[2]};
    } else {
      vol->imgPos[k] = DPOINT3D{origin.x + normal[0] * vol->spc.z * k, origin.y + normal[1] * vol->spc.z * k,
                                origin.z + normal[2] * vol->spc.z * k};
    }
  }
  dynamicsFromRecords(records, D, T, vol->dyn);

  // The frame kind is real when any record needs real values, else integer.
  if (kind) {
    bool real = false;
    for (int64_t i = 0; i < n; ++i) real = real || needsReal(*records[i]);
    *kind = real ? FRM_REAL : FRM_INT;
  }
  return vol.release();
}

}  // namespace

// Header made with copies of the records; the caller keeps its own.
CVol* VA_LoadByItem_VolHeader(const DIM3D* dims, DICOMREC* const* records, const SPC* spacing, FRMTYPE* kind,
                              bool interactive) {
  return volumeHeader(dims, records, spacing, kind, interactive, false);
}

// Header that holds the caller's record pointers instead of copies.
CVol* VA_LoadByItem_VolHeaderTakingRecords(const DIM3D* dims, DICOMREC* const* records, const SPC* spacing,
                                           FRMTYPE* kind, bool interactive) {
  return volumeHeader(dims, records, spacing, kind, interactive, true);
}

// Clears the load error, then fails with a reason when any record's file cannot decode its
// declared frames, or when the frame plus the largest decodings exceed free memory. Only after
// both checks does it replace the volume's frame with an unfilled one of the given kind.
bool VA_LoadByItem_CreateFrame(CVol* vol, const DIM3D* dims, FRMTYPE kind) {
  t_loadError.Empty();
  if (!vol || !dims || (kind != FRM_INT && kind != FRM_REAL)) return false;
  // Images whose headers declare more than their data can hold (compressed or not) are refused
  // before the frame is made for their size, as reading their pixels would refuse them after.
  const int64_t n = vol->dicom ? vol->numDicom : 0;
  // One reason and one decoding byte count per record, each written at its own index in parallel,
  // so no lock is needed.
  std::vector<std::string> refusals(size_t(std::max<int64_t>(n, 0)));
  std::vector<int64_t> decoding(size_t(std::max<int64_t>(n, 0)), 0);
  tbb::parallel_for(int64_t(0), n, [&](int64_t i) {
    const DICOMREC* rec = vol->dicom[i];
    if (!rec || rec->filePath.IsEmpty()) return;
    std::string why;
    if (!twk::dicom::declaredFramesDecodable(native(rec->filePath), &why, &decoding[size_t(i)]))
      refusals[size_t(i)] = why.empty() ? "no file" : why;
  });
  // The first refused file in record order names the error.
  for (int64_t i = 0; i < n; ++i)
    if (!refusals[size_t(i)].empty()) {
      t_loadError = CString(L"Cannot read the pixels of ") + vol->dicom[i]->filePath + L" : " +
                    CString::fromUtf8(refusals[size_t(i)]);
      return false;
    }
  bool wide = false;
  // Any record with more than 16 allocated bits makes an integer frame 32 bits wide.
  for (int64_t i = 0; vol->dicom && i < vol->numDicom; ++i) wide = wide || (vol->dicom[i] && vol->dicom[i]->bitsAllocated > 16);
  // The frame and the files read into it side by side (VA_LoadByItem_VolData decodes a block of
  // them at once) must fit the memory free before the frame is made: an 8-byte voxel of a real frame
  // is four times the 16-bit pixel a header declares (a 5 KB JPEG-LS file of 46340 x 46340 pixels
  // asked 17 GB and was refused by the allocator, naming no file).
  const int voxelBytes = kind == FRM_REAL ? 8 : wide ? 4 : 2;
  // Example: a real frame of 512 x 512 x 100 x 1 voxels takes 209715200 bytes.
  const uint64_t voxels = uint64_t(dims->w) * uint64_t(dims->h) * uint64_t(std::max(dims->d, 1)) * uint64_t(std::max(dims->t, 1));
  std::vector<int64_t> largest(decoding);
  // As many files as there are logical CPUs can be decoding at once, so that many of the largest
  // decodings are added to the frame's size.
  const size_t together = std::min<size_t>(largest.size(), size_t(std::max(1, PR_GetNumLogicalCpus())));
  std::partial_sort(largest.begin(), largest.begin() + long(together), largest.end(), std::greater<int64_t>());
  uint64_t need = voxels * uint64_t(voxelBytes);
  for (size_t k = 0; k < together; ++k) need += uint64_t(largest[k]);
  uint64_t total = 0, available = 0;
  // The check is skipped when there are no records, when system memory cannot be read, or when it
  // reports 0 bytes free.
  if (n > 0 && PR_GetTotalSystemMemory(&total, &available) && available > 0 && need > available) {
    // The needed size is rounded up to whole MB and the free size down: a need of 200 MB plus one
    // byte shows as 201.
    t_loadError.Format(L"Cannot make the volume of %s%s : its %d x %d x %d x %d voxels of %d bytes, with the decoding "
                       L"of its files, take %llu MB, more than the %llu MB of memory free",
                       vol->dicom[0]->filePath.GetString(),
                       n > 1 ? FmtStr(L" and its %lld other files", static_cast<long long>(n - 1)).GetString() : L"",
                       dims->w, dims->h, dims->d, dims->t, voxelBytes, static_cast<unsigned long long>((need + (1 << 20) - 1) >> 20),
                       static_cast<unsigned long long>(available >> 20));
    return false;
  }
  // Not filled: VA_LoadByItem_VolData writes every voxel, and a failed load discards the frame; so
  // it may take the block of a volume freed shortly before (a series loaded again), its pages in
  // memory already.
  FramePtr frame(PR_FrameCreateUnfilled(kind, kind == FRM_REAL ? 64 : wide ? 32 : 16, *dims));
  if (!frame) return false;
  // The old frame is deleted only once the new one exists, so a failed allocation leaves the
  // volume as it was.
  PR_FrameDelete(&vol->frame);
  vol->frame = frame.release();
  return true;
}

// Fills the volume's frame from its records, image i going to time point i / D and slice i % D. It
// reads blocks of 32 images in parallel and updates progress between blocks. A deflated file is
// streamed when its layout allows; every other file is loaded whole, decoded to native pixels and
// mapped through its ValueMap. The first failure stops further reads and sets the load error.
bool VA_LoadByItem_VolData(CVol* vol, bool interactive) {
  const wchar_t* kName = L"VA_LoadByItem_VolData";
  if (!vol || !vol->frame || !vol->dicom || !vol->imgPos) return false;
  FRAME* frame = vol->frame;
  const int D = vol->D(), T = vol->T();
  const int64_t n = int64_t(D) * T;
  if (vol->numDicom < n) {
    if (interactive) twk::showNamedError(kName, L"The volume has fewer DICOM records than slices");
    return false;
  }
  const twk::VoxelElem elem = twk::voxelElemOf(frame);
  if (elem == twk::VoxelElem::Invalid || elem == twk::VoxelElem::Bit) return false;

  // Decoders are registered for the load and cleaned up on every exit by the guard.
  TWKDCM_DJDecodeRegister();
  struct DecodersGuard {
    ~DecodersGuard() { TWKDCM_DJDecodeClean(); }
  } guard;
  twk::ProgressGuard progress(L"Loading DICOM images", interactive);
  std::mutex errorMutex;
  CString error;
  std::atomic<bool> failed{false};
  const int64_t block = 32;
  bool stopped = false;
  // Blocks let progress report and stop between them. A failure is checked at block boundaries and
  // at the start of each image, so images already running finish.
  for (int64_t begin = 0; begin < n && !failed && !stopped; begin += block) {
    const int64_t end = std::min(n, begin + block);
    tbb::parallel_for(begin, end, [&](int64_t i) {
      if (failed) return;
      DICOMREC& rec = *vol->dicom[i];
      auto report = [&](const std::string& why) {
        std::lock_guard<std::mutex> lock(errorMutex);
        // Only the first failure writes its message; later ones find failed already set.
        if (!failed.exchange(true)) error = CString(L"Cannot read the pixels of ") + rec.filePath + L" : " + CString::fromUtf8(why);
      };
      // Example: with D = 40, image 85 is slice 5 of time point 2.
      const int t = int(i / D), z = int(i % D);
      thread_local std::vector<double> row;
      std::string why;
      if (!rec.filePath.IsEmpty() && twk::dicom::deflatedDataSet(native(rec.filePath))) {
        const Streamed streamed = storeDeflatedSlice(native(rec.filePath), rec, frame, elem, z, t, row, &why);
        if (streamed == Streamed::Refused) return report(why);
        if (streamed == Streamed::Stored) return;
        // NotTaken falls through to whole-file reading with a fresh reason.
        why.clear();
      }
      DcmFileFormat file;
      if (rec.filePath.IsEmpty() || !loadFile(native(rec.filePath), file, true, &why)) return report(why.empty() ? "no file" : why);
      twk::dicom::PixelReader reader;
      ValueMap map;
      if (!twk::dicom::decodeToNative(file, &why) || !reader.open(file, &why) ||
          !map.read(file.getDataset(), rec, reader.description().isSigned, &why))
        return report(why);
      const twk::dicom::PixelDescription& format = reader.description();
      // Each image must match the frame's width and height, else it is refused.
      if (format.columns != frame->dim.w || format.rows != frame->dim.h) return report("the image size differs from the volume's");
      storeSliceAs(elem, frame, z, t, [&](int y, double* values) { reader.row(0, y, values); return true; }, map, row);
      if (rec.header.empty()) rec.header = headerBlock(file);
    });
    // Progress counts the images done so far; a false from Step marks the load as stopped.
    if (!progress.Step(end, n)) stopped = true;
  }
  progress.End();
  if (failed) {
    t_loadError = error;
    if (interactive) twk::showNamedError(kName, error);
    return false;
  }
  // A stopped load returns false with its own message but shows nothing.
  t_loadError = stopped ? CString(L"Stopped by the user") : CString();
  return !stopped;
}

// Returns the last load error of the calling thread, which is empty after a successful
// VA_LoadByItem_VolData.
CString VA_GetDicomLoadError() { return t_loadError; }

// Runs the whole load from file names: it builds the tree and records, assembles all simple series
// into one volume, makes the header from copies, then the frame and its data, and finally names
// the volume. The records built here are freed on every exit by Free; the volume keeps only its
// copies.
CVol* VA_LoadDicomVolume(const wchar_t* const* files, int count, bool show) {
  VA_DICOMTREE tree;
  DICOMREC** records = nullptr;
  int recordCount = 0;
  if (!VA_FolderFullDicomTree(false, nullptr, nullptr, nullptr, true, nullptr, &tree, files, count, &records,
                              &recordCount, nullptr, nullptr, show))
    return nullptr;
  struct Free {
    DICOMREC*** r;
    int* n;
    ~Free() { TW_FreeDicomRecArray(r, *n); }
  } freeRecords{&records, &recordCount};
  std::vector<VA_DICOMTREEITEM*> series;
  VA_EnumerateAllSimpleSeries(&tree, &series);
  DIM3D dims;
  int combined = 0;
  if (!VA_CheckCompatibleAndGetCommonDimensions(&tree, series.data(), int(series.size()), records, recordCount, &dims,
                                                &combined, show))
    return nullptr;
  FRMTYPE kind = FRM_INT;
  std::unique_ptr<CVol> vol(VA_LoadByItem_VolHeader(&dims, records, nullptr, &kind, show));
  if (!vol) return nullptr;
  if (!VA_LoadByItem_CreateFrame(vol.get(), &dims, kind)) {
    // VA_LoadByItem_CreateFrame shows nothing itself, so its reason is shown here when show is
    // set.
    if (show && !t_loadError.IsEmpty()) twk::showNamedError(L"VA_LoadByItem_VolData", t_loadError);
    return nullptr;
  }
  if (!VA_LoadByItem_VolData(vol.get(), show)) return nullptr;
  CString name;
  // After reordering, records[0] is the first image in volume order, so the name comes from that
  // image and its folder.
  VA_ConstructVolumeName(vol->dicom[0], true, true, 16, PR_GetFileFolder(records[0]->filePath), L"", &name);
  vol->name = name;
  return vol.release();
}

// Estimates slice spacing from the sliceZ of the first depth records as the mean of neighbouring
// gaps. The gap farthest from the mean is reported as pair and pairDistance, and the spacing is
// irregular when that gap is more than 0.01 from the mean. Example: sliceZ 0, 2, 4 and 7 give gaps
// 2, 2 and 3, mean 2.333, farthest gap 3 at pair 2, irregular.
bool VA_DicomSliceSpacing(const DICOMREC* const* records, int depth, VA_SLICESPACING* result) {
  if (!records || depth < 1 || !result) return false;
  *result = VA_SLICESPACING();
  for (int i = 0; i < depth; ++i) {
    if (!records[i]) return false;
    // The first missing sliceZ ends the search and undefinedSlice keeps its index. The spacing
    // then becomes the first record's thickness when it has one; otherwise the call fails.
    if (records[i]->sliceZ == VOID_VALUE) {
      result->undefinedSlice = i;
      if (records[0]->sliceThickness != VOID_VALUE) {
        result->spacing = records[0]->sliceThickness;
        return true;
      }
      return false;
    }
  }
  // A single slice takes its thickness as the spacing, even when the thickness is missing.
  if (depth < 2) {
    result->spacing = records[0]->sliceThickness;
    return true;
  }
  std::vector<double> d;
  for (int i = 0; i + 1 < depth; ++i) d.push_back(std::fabs(records[i + 1]->sliceZ - records[i]->sliceZ));
  double mean = 0;
  for (double v : d) mean += v;
  mean /= double(d.size());
  int k = 0;
  // Ties keep the earlier gap.
  for (int i = 1; i < int(d.size()); ++i)
    if (std::fabs(mean - d[size_t(i)]) > std::fabs(mean - d[size_t(k)])) k = i;
  result->spacing = mean;
  result->pair = k;
  result->pairDistance = d[size_t(k)];
  result->irregular = std::fabs(mean - d[size_t(k)]) > 0.01;
  return true;
}

// Makes slice order run along the slice normal. When the last position lies behind the first,
// slices z and D-1-z of every time point are swapped byte for byte, and the positions and each
// time point's records are reversed. Volumes with fewer than 2 slices or no positions are left as
// they are.
bool VA_VolEnsurePositiveOrient(CVol* vol, bool show) {
  if (!vol || !vol->frame) return false;
  const int D = vol->D(), T = vol->T();
  if (D < 2 || !vol->imgPos) return true;
  double n[3];
  sliceNormal(vol->orient, n);
  const DPOINT3D &a = vol->imgPos[0], &b = vol->imgPos[D - 1];
  if ((b.x - a.x) * n[0] + (b.y - a.y) * n[1] + (b.z - a.z) * n[2] >= 0) return true;
  FRAME* f = vol->frame;
  // Each swap copies h lines of lineBytes, starting at the slice's first line.
  const int64_t sliceBytes = f->lineBytes * f->dim.h;
  std::vector<uint8_t> swap(static_cast<size_t>(sliceBytes));
  for (int t = 0; t < T; ++t)
    for (int z = 0; z < D / 2; ++z) {
      uint8_t* p = twk::frameLine(f, 0, z, t);
      uint8_t* q = twk::frameLine(f, 0, D - 1 - z, t);
      std::memcpy(swap.data(), p, size_t(sliceBytes));
      std::memcpy(p, q, size_t(sliceBytes));
      std::memcpy(q, swap.data(), size_t(sliceBytes));
    }
  std::reverse(vol->imgPos, vol->imgPos + D);
  // Records are reversed only when there is exactly one per image.
  if (vol->dicom && vol->numDicom == int64_t(D) * T)
    for (int t = 0; t < T; ++t) std::reverse(vol->dicom + int64_t(t) * D, vol->dicom + int64_t(t + 1) * D);
  (void)show;
  return true;
}

// Writes the size into every record without touching the frame; 65535 is the largest a 16-bit
// width can hold.
bool VA_VolSetWiHi(CVol* vol, int width, int height) {
  if (!vol || width < 1 || height < 1 || width > 65535 || height > 65535) return false;
  for (int64_t i = 0; vol->dicom && i < vol->numDicom; ++i)
    if (vol->dicom[i]) {
      vol->dicom[i]->width = uint16_t(width);
      vol->dicom[i]->height = uint16_t(height);
    }
  return true;
}

// True when every time point has a spin-lock number and at least two of those numbers differ.
bool VA_VolIsTSLdata(const CVol* vol) {
  std::vector<double> values;
  if (!VA_VolExtractTSLdata(vol, &values, nullptr) || values.size() < 2) return false;
  return std::any_of(values.begin(), values.end(), [&](double v) { return v != values.front(); });
}

// Takes one spin-lock number per time point from that time point's first slice record; any missing
// number fails. Each line pairs a 1-based time point with its image comments.
bool VA_VolExtractTSLdata(const CVol* vol, std::vector<double>* values, std::vector<CString>* lines) {
  if (!vol || !vol->frame || !vol->dicom) return false;
  const int D = vol->D(), T = vol->T();
  if (vol->numDicom < int64_t(D) * T) return false;
  if (values) values->clear();
  if (lines) lines->clear();
  for (int t = 0; t < T; ++t) {
    const DICOMREC* r = vol->dicom[int64_t(t) * D];
    const double v = r ? spinLockNumber(*r) : VOID_VALUE;
    if (v == VOID_VALUE) return false;
    if (values) values->push_back(v);
    if (lines) {
      CString line;
      line.Format(L"Time point %u : %s", unsigned(t + 1), r->imageComments.GetString());
      lines->push_back(line);
    }
  }
  return true;
}

// Mosaic image count from the first record's header; 0 when the header cannot be read or gives no
// count.
int VA_VolNumImgMosaic(const CVol* vol) {
  if (!vol || !vol->dicom || vol->numDicom < 1 || !vol->dicom[0]) return 0;
  DCMFF* header = VA_DicomRecGetHeader(vol->dicom[0]);
  int n = 0;
  if (!header || !TWKDCM_GetNumImagesInMosaic(header, &n)) n = 0;
  TWKDCM_DeleteFF(&header);
  return n;
}

// Splits a single-slice mosaic volume of T time points into n slices per time point. The frame
// comes from VA_VolumeMosaicToVolumeUser and the slice records are cloned from each time point's
// header. Positions come from those records and spacing from the first two positions, and slice
// order is then made positive.
CVol* VA_VolMosaicToVolume(const CVol* mosaic, int n, bool show) {
  auto fail = [&](const wchar_t* why) -> CVol* {
    if (show) twk::showNamedError(L"VA_VolMosaicToVolume", why);
    return nullptr;
  };
  if (!mosaic || !mosaic->frame || mosaic->D() != 1) return fail(L"A single slice mosaic is required");
  const int T = mosaic->T();
  if (!mosaic->dicom || mosaic->numDicom < T) return fail(L"The mosaic has no DICOM records");
  std::vector<DCMFF*> headers(size_t(T), nullptr);
  // Frees every header read, on every exit.
  struct Headers {
    std::vector<DCMFF*>& list;
    ~Headers() {
      for (DCMFF*& h : list) TWKDCM_DeleteFF(&h);
    }
  } freeHeaders{headers};
  for (int t = 0; t < T; ++t)
    if (!(headers[size_t(t)] = VA_DicomRecGetHeader(mosaic->dicom[t]))) return fail(L"A DICOM header of the mosaic cannot be read");
  std::unique_ptr<CVol> vol(new CVol);
  vol->frame = VA_VolumeMosaicToVolumeUser(mosaic->frame, n, show);
  if (!vol->frame) return nullptr;
  const int64_t count = int64_t(T) * n;
  DCMFF** slices = TWKDCM_CloneHeaderFromMosaic(headers.data(), T, n);
  if (!slices) return fail(L"The slice headers of the mosaic cannot be made");
  vol->dicom = VA_GetDicomRecArr(slices, count);
  TWKDCM_DeleteFFarr(&slices, count);
  if (!vol->dicom) return fail(L"The slice headers of the mosaic cannot be made");
  vol->numDicom = count;
  // Slice record i comes from time point i / n, so it takes that mosaic file's path.
  for (int64_t i = 0; i < count; ++i) vol->dicom[i]->filePath = mosaic->dicom[i / n]->filePath;
  vol->name = mosaic->name;
  vol->unit = mosaic->unit;
  vol->modality = mosaic->modality;
  std::copy(mosaic->orient, mosaic->orient + 6, vol->orient);
  vol->spc = mosaic->spc;
  vol->imgPos = static_cast<DPOINT3D*>(pf_calloc(int64_t(n) * int64_t(sizeof(DPOINT3D))));
  if (!vol->imgPos) return fail(L"Memory allocation failure");
  for (int z = 0; z < n; ++z) {
    const double* p = vol->dicom[z]->imagePosition;
    // A slice without a position takes the mosaic's first position, or zero.
    vol->imgPos[z] = p[0] != VOID_VALUE ? DPOINT3D{p[0], p[1], p[2]} : mosaic->imgPos ? mosaic->imgPos[0] : DPOINT3D{};
  }
  if (n > 1) {
    const DPOINT3D &a = vol->imgPos[0], &b = vol->imgPos[1];
    // Distance between the first two slices; example: positions 3 mm apart set spc.z to 3.
    const double step = std::sqrt((b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y) + (b.z - a.z) * (b.z - a.z));
    if (step > 0) vol->spc.z = step;
  }
  if (mosaic->dyn && !vol->SetDynamicCoords(mosaic->dyn, T)) return fail(L"Memory allocation failure");
  if (!VA_VolEnsurePositiveOrient(vol.get(), show)) return nullptr;
  return vol.release();
}

// Protocol name of the first record, else its series description; false when both are empty.
bool VA_VolGetProtocolName(const CVol* vol, CString* name) {
  if (!vol || !name || !vol->dicom || vol->numDicom < 1 || !vol->dicom[0]) return false;
  *name = vol->dicom[0]->protocolName.IsEmpty() ? vol->dicom[0]->seriesDescription : vol->dicom[0]->protocolName;
  return !name->IsEmpty();
}

// Builds patientId_studyDate_seriesNumber from the first record and replaces characters that are
// invalid in file names.
bool VA_VolGetDicomBasedName(const CVol* vol, CString* name) {
  if (!vol || !name || !vol->dicom || vol->numDicom < 1 || !vol->dicom[0]) return false;
  const DICOMREC& r = *vol->dicom[0];
  CString text;
  text.Format(L"%s_%s_%d", r.patientId.GetString(), r.studyDate.GetString(), r.seriesNumber);
  PR_FilenameReplaceInvalidChars(&text);
  *name = text;
  return true;
}

// Makes D times T new records for a volume without DICOM: a straight stack along the orientation's
// normal from the given position, one spacing apart. With newUids, all records share study, series
// and frame-of-reference UIDs and each gets its own SOP instance UID. Returns a pf_calloc array of
// new records, or nullptr with a message when dimensions or bits are invalid.
DICOMREC** VA_CreateBasicDicomHeader(int modality, const DIM3D& dims, const SPC* spacing, int bits, const DYNCRD* dyn,
                                     const double* orientation, const DPOINT3D* position, bool newUids, bool show) {
  if (dims.w < 1 || dims.h < 1 || dims.d < 1 || dims.t < 1 || dims.w > 65535 || dims.h > 65535 ||
      (bits != 8 && bits != 16 && bits != 32 && bits != 64)) {
    if (show) twk::showNamedError(L"VA_CreateBasicDicomHeader", L"Invalid dimensions or bits");
    return nullptr;
  }
  const int64_t n = int64_t(dims.d) * dims.t;
  auto** records = static_cast<DICOMREC**>(pf_calloc(n * int64_t(sizeof(DICOMREC*))));
  if (!records) {
    if (show) twk::showNamedError(L"VA_CreateBasicDicomHeader", L"Memory allocation failure");
    return nullptr;
  }
  const SPC spc = spacing ? *spacing : SPC{1, 1, 1};
  const double axial[6] = {1, 0, 0, 0, 1, 0};
  const double* o = orientation ? orientation : axial;
  // The normal is the cross product of the row and column directions; axial orientation gives (0,
  // 0, 1).
  const double normal[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
  const DPOINT3D origin = position ? *position : DPOINT3D{0, 0, 0};
  const wchar_t* modalityText = modality == MODALITY_CT ? L"CT" : modality == MODALITY_MR ? L"MR"
                                : modality == MODALITY_PET ? L"PT" : L"OT";
  const CString study = newUids ? CString::fromUtf8(twk::dcm::newUid()) : CString();
  const CString series = newUids ? CString::fromUtf8(twk::dcm::newUid()) : CString();
  const CString frame = newUids ? CString::fromUtf8(twk::dcm::newUid()) : CString();
  for (int64_t i = 0; i < n; ++i) {
    // Image i is slice i % d of time point i / d, matching the volume order used when loading.
    const int z = int(i % dims.d), t = int(i / dims.d);
    auto* rec = new DICOMREC;
    rec->modality = modalityText;
    rec->width = uint16_t(dims.w);
    rec->height = uint16_t(dims.h);
    rec->bitsAllocated = bits;
    rec->pixelSpacing[0] = spc.x;
    rec->pixelSpacing[1] = spc.y;
    rec->sliceThickness = spc.z;
    rec->spacingBetweenSlices = spc.z;
    std::copy(o, o + 6, rec->orientation);
    // Example: spacing 2.5 with axial orientation puts slice 4 at z = origin.z + 10.
    rec->imagePosition[0] = origin.x + normal[0] * spc.z * z;
    rec->imagePosition[1] = origin.y + normal[1] * spc.z * z;
    rec->imagePosition[2] = origin.z + normal[2] * spc.z * z;
    // sliceZ is the z coordinate itself, not the distance along the normal.
    rec->sliceZ = rec->imagePosition[2];
    rec->instanceNumber = int32_t(i + 1);
    rec->temporalPosition = t + 1;
    rec->numberOfFrames = 1;
    if (dyn) {
      rec->dyn = dyn[t];
      // Given dynamics are marked stored, so dynamicsFromRecords takes them as they are.
      rec->dynStored = 1;
    }
    if (newUids) {
      rec->studyInstanceUid = study;
      rec->seriesInstanceUid = series;
      rec->frameOfReferenceUid = frame;
      rec->sopInstanceUid = CString::fromUtf8(twk::dcm::newUid());
    }
    records[i] = rec;
  }
  return records;
}

// Gives every image a record with a header block. Records that already have one are copied; the
// others get a header built by sliceHeader for their time point and slice, filled into a copy of
// the record or a new one. Only when every image succeeds does the new array replace the volume's
// records; on failure the new records are deleted and the volume is left unchanged.
bool VA_VolEnsureDicomHeaders(CVol* vol) {
  if (!vol || !vol->frame) return false;
  const int D = vol->D(), T = vol->T();
  const int64_t n = int64_t(D) * T;
  HeaderContext context;
  std::vector<DICOMREC*> records(size_t(n), nullptr);
  for (int64_t i = 0; i < n; ++i) {
    const DICOMREC* own = vol->dicom && i < vol->numDicom ? vol->dicom[i] : nullptr;
    if (own && !own->header.empty()) {
      records[size_t(i)] = new DICOMREC(*own);
      continue;
    }
    // The header is made for time point i / D and slice i % D.
    std::unique_ptr<DcmFileFormat> file = sliceHeader(*vol, int(i / D), int(i % D), context, true);
    if (!file) {
      for (DICOMREC* r : records) delete r;
      return false;
    }
    auto* rec = own ? new DICOMREC(*own) : new DICOMREC;
    fillRecord(*file, *rec);
    rec->header = headerBlock(*file);
    records[size_t(i)] = rec;
  }
  auto** array = static_cast<DICOMREC**>(pf_calloc(n * int64_t(sizeof(DICOMREC*))));
  if (!array) {
    for (DICOMREC* r : records) delete r;
    return false;
  }
  std::copy(records.begin(), records.end(), array);
  // The old array and its records are freed only after the new array is complete.
  TW_FreeDicomRecArray(&vol->dicom, int(vol->numDicom));
  vol->dicom = array;
  vol->numDicom = n;
  return true;
}

// Lists the identifying lines of every record, each distinct line once, and appends them to the
// caller's array. A readable header gives its own lines; otherwise the record's non-empty
// kPhiFacts fields are used. A failed extraction returns false and appends nothing.
bool VA_VolExtractPHIrecords(const CVol* vol, CString*** records, int64_t* count) {
  if (!vol || !records || !count) return false;
  std::set<CString> seen;
  std::vector<CString> lines;
  for (int64_t i = 0; vol->dicom && i < vol->numDicom; ++i) {
    const DICOMREC* rec = vol->dicom[i];
    if (!rec) continue;
    DCMFF* header = VA_DicomRecGetHeader(rec);
    if (!header) {
      for (const PhiFact& fact : kPhiFacts) {
        const CString& value = rec->*(fact.member);
        if (value.IsEmpty()) continue;
        const CString line = CString(fact.label) + L" : " + value;
        if (seen.insert(line).second) lines.push_back(line);
      }
      continue;
    }
    twk::OwnedPtrArray<CString> found;
    const bool ok = TWKDCM_ExtractPHIrecords(header, found.Items(), found.CountPtr());
    TWKDCM_DeleteFF(&header);
    for (int64_t k = 0; k < found.Count(); ++k)
      if (found[k] && seen.insert(*found[k]).second) lines.push_back(*found[k]);
    if (!ok) return false;
  }
  return appendLines(lines, records, count);
}

// Clears the identifying data of each record: through its header when readable, which is written
// back to the record, else by emptying its kPhiFacts fields. Esc on the progress or a failed
// header ends the call with false, leaving earlier records already changed.
bool VA_VolDeidentify(CVol* vol, bool show) {
  if (!vol) return false;
  twk::ProgressGuard progress(L"Deidentify volume", show);
  for (int64_t i = 0; vol->dicom && i < vol->numDicom; ++i) {
    if (!progress.Step(i, vol->numDicom)) return false;  // Esc
    DICOMREC* rec = vol->dicom[i];
    if (!rec) continue;
    DCMFF* header = VA_DicomRecGetHeader(rec);
    if (!header) {
      for (const PhiFact& fact : kPhiFacts) (rec->*(fact.member)).Empty();
      continue;
    }
    // The file path is saved and written back after the header is set, so the record keeps naming
    // its file.
    const CString path = rec->filePath;
    const bool ok = TWKDCM_DeidentifyFF(header) && VA_DicomRecSetHeader(rec, header);
    TWKDCM_DeleteFF(&header);
    rec->filePath = path;
    if (!ok) {
      if (show) twk::showNamedError(L"VA_VolDeidentify", L"Unable to de-identify a DICOM header of the volume");
      return false;
    }
  }
  return true;
}
