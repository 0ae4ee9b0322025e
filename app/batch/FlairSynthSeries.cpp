// FLAIR-synthesis series selection: the pruning of unwanted series, the loading and suitability
// test of the wanted ones, the choice of a T1/T2/FLAIR trio and its NIfTI files.
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "DicomLoad.h"
#include "DicomRec.h"
#include "FlairSynth.h"
#include "TextCodec.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "Vol.h"
#include "dicom/DicomRecords.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "volume/VolumeBox.h"

namespace twk::batch {
namespace {

// Deletes from disk the DICOM files whose series description is not one of four wanted ones, then
// loads each wanted description's series as volumes and keeps only those that pass a suitability
// test. Records are grouped into one run per series UID and ordered by z before loading. From
// three lists of loaded volumes one trio is chosen by in-plane size, and the trio is written as
// three NIfTI files. The list below is what pruning keeps; matching is exact, so any difference in
// case or spacing counts as unwanted.
const wchar_t* const kWantedDescriptions[] = {L"AX T1", L"AX T1 PRE", L"AX T2", L"AX FLAIR"};

// The scan options (0018,0022) of the volume's first image; false when it has none.
bool scanOptions(const CVol* vol, CString* options) {
  // Fails before reading any header when the volume carries no DICOM records, so such a volume
  // reads as having no scan options.
  if (!vol->dicom || vol->numDicom < 1 || !vol->dicom[0]) return false;
  DCMFF* header = VA_DicomRecGetHeader(vol->dicom[0]);
  if (!header) return false;
  const bool found = TWKDCM_GetString(header, TWKDCM_TAG(0x0018, 0x0022), options);
  // The header is fetched for this call and deleted after the read, whether or not the tag was
  // found.
  TWKDCM_DeleteFF(&header);
  // An empty tag value counts as absent, so when fat saturation is required an empty value is
  // refused like a missing one.
  return found && !options->IsEmpty();
}

// Widened to 64 bits before multiplying so large sizes do not overflow int; 512 by 512 gives
// 262144.
int64_t inPlaneSize(const CVol* vol) { return int64_t(vol->W()) * vol->H(); }

}  // namespace

// Records themselves are neither freed nor removed from the array, only their files. A null array
// or entry is skipped, and a failed removal is absorbed by the error code, so nothing is reported.
void TW_FLAIRSYNTH_PruneSeries(DICOMREC** records, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    if (!records || !records[i]) continue;
    bool wanted = false;
    for (const wchar_t* description : kWantedDescriptions) wanted = wanted || records[i]->seriesDescription == description;
    if (wanted) continue;
    std::error_code error;
    std::filesystem::remove(std::filesystem::path(twk::pathToNative(records[i]->filePath)), error);
  }
}

// Tests run in a fixed order and the first failure sets the reason; on success the reason is left
// as it was, so a caller must not read it then.
bool TW_FLAIRSYNTH_IsSuitable(const CVol* vol, bool requireFatSat, CString* reason) {
  auto refuse = [&](const wchar_t* text) {
    if (reason) *reason = text;
    return false;
  };
  if (!vol || !vol->frame) return refuse(L"Unsuitable image type or dimensions");
  // A slice spacing of 6.0 or more is refused; 5.9 passes.
  if (vol->Vz() >= 6.0) return refuse(L"z-resolution too coarse");
  CString options;
  // Scan options are a code string (upper case, "FS" for fat saturation): compared without case,
  // so that a fat-saturated series is not refused for its letters.
  if (requireFatSat && (!scanOptions(vol, &options) || !PR_StringContainsSubstring(options, L"fs", true)))
    return refuse(L"Scan options without FS");
  // Refuses ROI volumes, volumes with more than one time point and single-slice volumes.
  if (vol->IsROI() || vol->T() > 1 || vol->D() == 1) return refuse(L"Unsuitable image type or dimensions");
  return true;
}

bool TW_FLAIRSYNTH_LoadSeries(CDlgOpenDicomDir*, const CString* descriptions, int descriptionCount, DICOMREC** records,
                              int64_t recordCount, CVol*** volumes, int64_t* volumeCount, bool requireFatSat,
                              CString* reasons) {
  // Bad arguments return false before the outputs are cleared.
  if (!volumes || !volumeCount || !reasons || (recordCount > 0 && !records) || (descriptionCount > 0 && !descriptions))
    return false;
  *volumes = nullptr;
  *volumeCount = 0;
  // Owns the loaded volumes until the end, so every early return frees them and the caller
  // receives none.
  std::vector<std::unique_ptr<CVol>> kept;
  CString why;
  for (int d = 0; d < descriptionCount; ++d) {
    std::vector<DICOMREC*> matching;
    for (int64_t i = 0; i < recordCount; ++i)
      if (records[i] && records[i]->seriesDescription == descriptions[d]) matching.push_back(records[i]);
    if (matching.empty()) continue;
    // Sorting by series UID puts equal UIDs side by side, so the loop below cuts the matches into
    // one run per series; two series sharing a description load as two volumes.
    VA_SortDICOMRECbySeriesUID(matching.data(), int64_t(matching.size()));
    for (size_t first = 0; first < matching.size();) {
      size_t end = first + 1;
      while (end < matching.size() && matching[end]->seriesInstanceUid == matching[first]->seriesInstanceUid) ++end;
      std::vector<DICOMREC*> run(matching.begin() + long(first), matching.begin() + long(end));
      // Each run is ordered by z so its files are passed in slice order.
      VA_SortDICOMRECbyIncreasingZ(run.data(), int64_t(run.size()));
      std::vector<const wchar_t*> paths;
      for (const DICOMREC* rec : run) paths.push_back(rec->filePath);
      // The request names the run's first file; a path longer than the record holds is not cut
      // into the name of another file: the request then names none (the run is given by its files).
      DICOMLOADREQ request{};
      TW_SetDicomLoadRequest(&request, run[0]->filePath, DICOMLOAD_4D, false);
      std::unique_ptr<CVol> vol(TW_LoadDicomFileSet(paths.data(), int(paths.size()), L"", &request, false, false));
      if (!vol) return false;  // the volumes kept so far go with `kept`
      CString reason;
      // An unsuitable volume is freed at the end of this pass; its reason is appended after a
      // space, giving e.g. " z-resolution too coarse Scan options without FS".
      if (TW_FLAIRSYNTH_IsSuitable(vol.get(), requireFatSat, &reason)) kept.push_back(std::move(vol));
      else why += L" " + reason;
      first = end;
    }
  }
  // The caller gets a pf_calloc array that owns each kept volume; with none kept the outputs stay
  // null and 0. In both cases the reasons are written only on this successful path.
  if (!kept.empty()) {
    *volumes = static_cast<CVol**>(pf_calloc(int64_t(kept.size() * sizeof(CVol*))));
    if (!*volumes) return false;
    // Ownership leaves the unique pointers only after the allocation has succeeded.
    for (size_t i = 0; i < kept.size(); ++i) (*volumes)[i] = kept[i].release();
    *volumeCount = int64_t(kept.size());
  }
  *reasons = why;
  return true;
}

// C's largest in-plane volume becomes the reference, ties keeping the earliest; A and B each give
// the volume nearest to it in in-plane size, ties again keeping the earliest. With C sizes 65536
// and 262144 the reference is 262144; A sizes 65536 and 230400 differ by 196608 and 31744, so the
// second is chosen.
bool TW_FLAIRSYNTH_ChooseTrio(CVol** a, int64_t countA, CVol** b, int64_t countB, CVol** c, int64_t countC, CVol** outA,
                              CVol** outB, CVol** outC) {
  // Outputs are cleared first so a refused call leaves them null.
  if (outA) *outA = nullptr;
  if (outB) *outB = nullptr;
  if (outC) *outC = nullptr;
  if (!a || !b || !c || countA < 1 || countB < 1 || countC < 1 || !outA || !outB || !outC) return false;
  CVol* reference = c[0];
  for (int64_t i = 1; i < countC; ++i)
    if (inPlaneSize(c[i]) > inPlaneSize(reference)) reference = c[i];
  const int64_t size = inPlaneSize(reference);
  auto closest = [&](CVol** array, int64_t count) {
    CVol* best = array[0];
    for (int64_t i = 1; i < count; ++i)
      if (std::llabs(inPlaneSize(array[i]) - size) < std::llabs(inPlaneSize(best) - size)) best = array[i];
    return best;
  };
  *outC = reference;
  *outA = closest(a, countA);
  *outB = closest(b, countB);
  return true;
}

// Each file is folder plus the title of name plus its suffix plus ".nii", so the folder must
// already end with a separator. A failure stops at that volume and leaves files already written in
// place.
bool TW_FLAIRSYNTH_SaveTrio(const wchar_t* folder, CString name, const CVol* t1, const CVol* t2, const CVol* flair) {
  const CVol* volumes[3] = {t1, t2, flair};
  const wchar_t* suffixes[3] = {L"_t1", L"_t2", L"_fl"};
  const CString title = PR_GetFileTitleName(name);
  for (int i = 0; i < 3; ++i) {
    const CVol* vol = volumes[i];
    if (!vol || !vol->frame) return false;
    double orientation[6];
    vol->GetOrientation(orientation);
    DPOINT3D first{}, last{};
    // Both slice positions are passed only when both reads succeed; otherwise neither is.
    const bool positions = vol->GetImagePosition(0, &first) && vol->GetImagePosition(vol->D() - 1, &last);
    void* values = VA_VolGetAll(vol->frame, 0, 64, 1, false);
    if (!values) return false;
    const DIM3D dim = vol->tdim(1);
    const bool ok = VA_NiftiSaveVol(CString(folder) + title + suffixes[i] + L".nii", values, 64, &dim, vol->Spc(),
                                    orientation, positions ? &first : nullptr, positions ? &last : nullptr, MODALITY_MR,
                                    nullptr, true);
    // The buffer is freed before the result is checked, so a failed save does not keep it.
    pf_free(&values);
    if (!ok) return false;
  }
  return true;
}

}  // namespace twk::batch
