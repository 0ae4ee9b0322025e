// "Open TAC as 4D": a curve file as a synthetic 4D document (see TacVolume.h).

#include "TacVolume.h"

#include <algorithm>
#include <memory>

#include "ConcConv.h"
#include "DocHooks.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "FileChecks.h"
#include "ParametricMaps.h"
#include "FilePickers.h"
#include "ImageOpen.h"
#include "ParameterDialog.h"
#include "Prompts.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "dicom/DicomVolume.h"
#include "dynamics/Dynamics.h"
#include "geometry/Dynamic4D.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"

bool TW_DlgTacVolume(DIM3D* dims, double* noise) {
  if (!dims || !noise) return false;
  // Every run starts from the defaults.
  int32_t width = 32, height = 32, depth = 1;
  double percent = 0;
  TW_DIALOG d(L"TAC Volume Attributes", L"CDlgTacVolume");
  d.Integer(L"Width", &width, 1, 10000);
  d.Integer(L"Height", &height, 1, 10000);
  d.Integer(L"Depth", &depth, 1, 10000);
  d.Real(L"Noise [0,100]%", &percent, 0, 30000);
  if (!TW_RunDialog(d)) return false;
  *dims = DIM3D{width, height, depth, 1};
  *noise = percent;
  return true;
}

namespace {

// What one slice of one time point of a curve's volume costs beyond its values: its header record
// and its time point's dynamic coordinates, in the volume made here and in the document's copy of
// it, and what the document keeps of each. Measured at about 4.5 KB (a curve of 100,000 points,
// one voxel, took 454 MB); twice that is taken, so that the check errs on the side of the memory.
constexpr int64_t kCurveHeaderBytes = int64_t(9) << 10;

// The bytes a curve's volume of dims voxels and count time points is made of: its values (in the
// volume and the document's copy) and each time point's headers.
int64_t curveVolumeBytes(const DIM3D& dims, int64_t count) {
  const int64_t voxels = int64_t(dims.w) * dims.h * dims.d;
  return count * (2 * voxels * int64_t(sizeof(double)) + dims.d * kCurveHeaderBytes);
}

}  // namespace

CDrawDoc* TW_OpenTacAs4D(int modality, const wchar_t* path, bool silent) {
  constexpr const wchar_t* kName = L"TW_OpenTacAs4D";
  CString file(path ? path : L"");
  if (file.IsEmpty()) {
    static CString folder;
    CString extension;
    int filterIndex = 0;
    if (!TW_GetFileLoadName(TW_FILTER_TAC, &folder, &filterIndex, &extension, &file)) return nullptr;
  }
  // A named pipe or a device would hold the read forever: regular files only.
  if (CString reason; PR_IsSpecialFile(file, &reason)) {
    twk::showNamedError(kName, L"Failed to load Dynamic Activity Curve : " + file + L" : " + reason);
    return nullptr;
  }
  CString header;
  twk::PfHolder<double> times, values;
  int count = 0;
  // A refusal names the file (and, where the reader found it, the line and the cause). Every point
  // is a time point of the volume: a curve of more points than the smallest volume may hold, or
  // than the memory holds such a volume of, is refused once counted, before any of it is made.
  const int64_t mostPoints = std::min<int64_t>(
      TW_TAC_VOLUME_MOST_VALUES, int64_t(std::min<uint64_t>(PR_GetMemoryAllowed(), INT64_MAX)) /
                                     curveVolumeBytes(DIM3D{1, 1, 1, 1}, 1));
  CString problem;
  if (!PR_LoadTacFile(file.GetString(), &header, &times.p, &count, &values.p, false, &problem, int(mostPoints))) {
    twk::showNamedError(kName, L"Failed to load Dynamic Activity Curve : " + problem);
    return nullptr;
  }
  if (count == 0) {
    twk::showNamedError(kName, L"Invalid TAC text file : " + file);
    return nullptr;
  }
  DIM3D dims{1, 1, 1, 1};
  double noise = 0;
  if (!silent) {
    if (!TW_DlgTacVolume(&dims, &noise)) return nullptr;
    noise *= 0.01;
  }
  dims.t = count;
  // Every voxel holds a noisy copy of the curve: the copies are bounded, not the memory a size the
  // dialog accepts would ask (10000 x 10000 voxels of an 8-point curve are 6.4 GB).
  const int64_t held = int64_t(dims.w) * dims.h * dims.d * dims.t;
  if (held > TW_TAC_VOLUME_MOST_VALUES) {
    twk::showNamedError(kName, file + FmtStr(L" : %d x %d x %d voxels of the %d-point curve would hold %lld values; "
                                             L"a curve's volume holds at most %lld",
                                             dims.w, dims.h, dims.d, count, static_cast<long long>(held),
                                             static_cast<long long>(TW_TAC_VOLUME_MOST_VALUES)));
    return nullptr;
  }
  const int64_t needed = curveVolumeBytes(dims, count);
  if (uint64_t(needed) > PR_GetMemoryAllowed()) {
    twk::showNamedError(kName, file + FmtStr(L" : the volume of the %d-point curve needs %lld bytes, more than the "
                                             L"memory available",
                                             count, static_cast<long long>(needed)));
    return nullptr;
  }

  twk::ProgressGuard progress(L"Open TAC as 4D", true);
  auto vol = std::make_unique<CVol>();
  vol->frame = VA_VolumeCreateFromTAC(values.get(), count, dims, noise);
  if (!vol->frame) return nullptr;
  vol->name = PR_GetFileTitleName(file.GetString());
  twk::PfHolder<DYNCRD> dyn(VA_AllocDynCrd(count));
  if (!dyn) return nullptr;
  for (int k = 0; k < count; ++k) dyn[k].time = dyn[k].timeEnd = times[k];
  const bool placed = vol->SetDynamicCoords(dyn, count);
  if (!placed) return nullptr;
  unsigned chosen = unsigned(modality);
  if (modality == MODALITY_UNKNOWN && !TW_SpecifyModality(&chosen)) return nullptr;
  if (!vol->SetModality(int(chosen))) return nullptr;
  // One basic header per time point of the one slice, as a loaded series has.
  vol->dicom = VA_CreateBasicDicomHeader(int(chosen), dims, nullptr, 16, vol->dyn, nullptr, nullptr, true, false);
  if (!vol->dicom) return nullptr;
  vol->numDicom = int64_t(dims.d) * dims.t;
  CDrawDoc* doc = TW_CreateDocumentByClone(vol->name.GetString(), vol.get(), nullptr, nullptr, nullptr, false);
  if (!doc) return nullptr;
  doc->RedrawAllViews(false);
  return doc;
}

bool TW_ProcessSingleCurve(const std::function<void(CDrawDoc* doc)>& minimise) {
  CDrawDoc* doc = TW_OpenTacAs4D(MODALITY_PET, L"", true);
  if (!doc) return false;
  if (minimise) minimise(doc);
  bool fitted = false;
  if (CDrawSet* set = doc->GetActiveSet(); set && set->GetBaseVol()) {
    CVol* base = set->GetBaseVol();
    const DIM3D whole{base->W(), base->H(), base->D(), 1};
    FramePtr roi(VA_VolCreateUniform(FRM_ROI, whole, 1.0));
    if (roi && set->AddResultLayer(false, false, L"roi", base, FrameHandOff(roi), -1, 0, -1) &&
        set->SetActive(set->NumLayers() - 1))
      fitted = twk::dynamic::ActivateParametricMapCalculation(*set, 0, nullptr, 4, 0, nullptr, nullptr, true, true, 1);
  }
  // The curve's document has done its work: closed without saving.
  doc->RedrawAllViews(false);
  if (CDrawSet* set = doc->GetActiveSet()) set->FreeAllViewCaches();
  if (const auto& close = TW_DocumentHooks().closeDocument) close(doc);
  else delete doc;
  return fitted;
}

bool TW_ProcessSingleCurveMonteCarlo() {
  CDrawDoc* doc = TW_OpenTacAs4D(MODALITY_PET, L"", false);
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  return set && twk::dynamic::ActivateParametricMapCalculation(*set, 0, nullptr, 1, 0, nullptr, nullptr, true, true, 1);
}
