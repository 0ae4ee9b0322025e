// FLAIR-synthesis case normalisation: the head mask, the FLEXR preset, the registration of the
// moving volumes onto T1 and the trio and pair operations, with the single-case command.
#include "FlairSynth.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "AppOptions.h"
#include "Clock.h"
#include "DocMessages.h"
#include "FilePickers.h"
#include "Gyrelab.h"
#include "TwkMem.h"
#include "Vol.h"
#include "anndata/AnnData.h"
#include "filters/Filters.h"
#include "io/ImageFiles.h"
#include "ops/VolumeOps.h"
#include "paths/FilePaths.h"
#include "registration/DicomTransform.h"
#include "registration/Flexr.h"
#include "registration/Reslice.h"
#include "registration/TransformFiles.h"
#include "renal/RoiBits.h"
#include "roi/EdgeWaveRegions.h"
#include "roi/RoiComponents.h"
#include "roi/RoiSetOps.h"
#include "roi/RoiShape.h"
#include "roi/RoiStatistics.h"
#include "volops/VolumeOperations.h"

namespace twk::batch {
namespace {

using VolPtr = std::unique_ptr<CVol>;

// The path must have at least three characters before its last three can be compared, so
// "case7_t1" passes and a bare "t1" fails.
bool endsWithT1(const CString& pathWithoutExtension) {
  return pathWithoutExtension.GetLength() >= 3 && pathWithoutExtension.Right(3) == L"_t1";
}

// A "/" is added unless the folder already ends in either separator, so "out" becomes "out/" and
// "out\" stays as it is; an empty folder becomes "/".
CString withFinalSeparator(CString folder) {
  if (folder.IsEmpty() || (folder.Right(1) != L"\\" && folder.Right(1) != L"/")) folder += L"/";
  return folder;
}

// A volume of the T1 grid holding an ROI frame (the head mask handed to the registration).
VolPtr roiVolumeOn(const CVol* t1, FramePtr& roi) {
  // The caller's FramePtr gives up its frame to the returned volume and is left empty, so the mask
  // must not be used through it afterwards.
  VolPtr vol(new CVol);
  vol->frame = roi.release();
  vol->spc = t1->spc;
  vol->SetOrientation(const_cast<CVol*>(t1));
  vol->modality = t1->modality;
  return vol;
}

// The frame as 64-bit reals: real frames are taken over, others converted (voids stay void).
bool toReal(FramePtr& frame) {
  // A frame that is already 64-bit real is kept without a copy; otherwise it is replaced by its
  // conversion, and a failed conversion leaves it null and returns false.
  if (frame->type == FRM_REAL && frame->bpv == 64) return true;
  frame.reset(VA_VolConvertBits(frame.get(), 64, 1, 0));
  return bool(frame);
}

// The normalisation shared by the trio and the pair: the T1 path, then the moving volumes' paths.
bool normalizeCase(const wchar_t* fn, const std::vector<const wchar_t*>& paths, CString outputFolder, CString* error,
                   bool show, FlairSynthRegistration registration) {
  // Each early false return below keeps this text; only the two white-matter checks write their
  // own.
  if (error) *error = L"unspecified failure";
  // 1. Every input exists before anything loads.
  for (const wchar_t* path : paths)
    if (!path || !PR_FileExists(path)) {
      // A null path gives the bare "Missing file" text; the error slot keeps its generic text.
      twk::doc::message(fn, CString(L"Missing file") + (path ? path : L""));
      return false;
    }
  // 2. Load the volumes.
  std::vector<VolPtr> volumes;
  for (const wchar_t* path : paths) {
    // Volumes load in path order, so index 0 is always the T1 that the others are brought onto.
    volumes.emplace_back(VA_RAW_LoadVolume(path, nullptr, nullptr, nullptr, false));
    if (!volumes.back() || !volumes.back()->frame || !volumes.back()->Is3D() || volumes.back()->IsROI()) return false;
  }
  CVol* t1 = volumes[0].get();
  // 3. Head mask and preset.
  FramePtr mask(TW_FLAIRSYNTH_HeadMask(t1));
  // A null mask means the noise threshold found no head, and the case fails. After the next line,
  // mask is empty because its frame has moved into maskVol.
  if (!mask) return false;
  VolPtr maskVol = roiVolumeOn(t1, mask);
  auto preset = std::make_unique<VA_FLEXR3D>();
  TW_FLAIRSYNTH_InitFlexrPreset(preset.get());
  // 4. Register the moving volumes, each deleted as soon as its registered copy exists.
  std::vector<FramePtr> frames(paths.size());
  // The loop starts at 1 because the T1 is the fixed target; frames[0] is filled only at step 5.
  for (size_t i = 1; i < paths.size(); ++i) {
    if (!registration(preset.get(), volumes[i].get(), t1, maskVol.get(), &frames[i], show) || !frames[i]) return false;
    volumes[i].reset();
    const DIM3D* d = t1->Dim();
    // Steps 7 to 10 combine frames voxel by voxel, so a registered frame must match the T1 grid
    // exactly before it is turned into reals.
    if (frames[i]->dim.w != d->w || frames[i]->dim.h != d->h || frames[i]->dim.d != d->d || !toReal(frames[i]))
      return false;
  }
  // 5. T1 as reals.
  frames[0].reset(VA_VolConvertBits(t1->frame, 64, 1, 0));
  if (!frames[0]) return false;
  // 6. The white-matter seed box.
  DRECT3D box;
  // One box, found on the T1 alone, serves every volume, so each volume is divided by its own mean
  // over the same T1-derived region.
  if (!BP_VoldFindWMseedBasic(frames[0].get(), t1->Spc(), 0, 10.0, 1, &box, show)) return false;
  // 7. Every volume divided by its mean over the box.
  for (FramePtr& frame : frames) {
    double mean = 0;
    if (!VA_VolAverageOverSeeds(frame.get(), 0, &box, 1, -1e60, 1e60, &mean)) return false;
    // This guard stops a division by a near-zero mean. For example, a mean of 250 gives a factor
    // of 0.004, which brings the box mean to 1.
    if (std::fabs(mean) < 1e-100) {
      if (error) *error = L"WM seed average is zero";
      return false;
    }
    if (twk::isUndefinedReal(mean)) {
      if (error) *error = L"WM seed is void";
      return false;
    }
    if (!VA_VolMul(frame.get(), 0, 1.0 / mean, show)) return false;
  }
  // 8. The void region of the registered volumes is -1 in every output.
  FramePtr voids;
  for (size_t i = 1; i < frames.size(); ++i) {
    // Only the registered volumes are marked. With a trio, voids becomes the OR of the T2 and
    // FLAIR marks; with a pair, it is the T2 mark alone.
    FramePtr mark(VA_MarkVoidVox(frames[i].get(), 0, show));
    if (!mark) return false;
    voids = voids ? FramePtr(VA_RoisOR(voids.get(), mark.get())) : std::move(mark);
    if (!voids) return false;
  }
  for (FramePtr& frame : frames)
    if (!VA_VolCleanMask(frame.get(), 0, voids.get(), true, -1.0, show)) return false;
  // 9. Outside the head and inside the fields of view: 0.
  FramePtr outside(VA_VolClone(maskVol->frame));
  // The complement of the head mask is the outside. Removing the voids from it keeps the -1
  // written at step 8 from being overwritten with 0 below.
  if (!outside || !VA_RoiBitOperation(outside.get(), nullptr, VA_ROIBIT_COMPLEMENT, show)) return false;
  outside.reset(VA_RoisAandNotB(outside.get(), voids.get()));
  if (!outside) return false;
  for (FramePtr& frame : frames)
    if (!VA_VolCleanMask(frame.get(), 0, outside.get(), true, 0.0, show)) return false;
  // 10. The outputs on the T1 grid and geometry, in input order.
  double orientation[6];
  // Every output is on the T1 grid, so all of them take the T1's orientation and position.
  t1->GetOrientation(orientation);
  DPOINT3D position;
  const bool hasPosition = t1->GetImagePosition(0, &position);
  const CString folder = withFinalSeparator(outputFolder);
  twk::ProgressGuard progress(L"Saving normalized volumes", show);
  for (size_t i = 0; i < frames.size(); ++i) {
    // Each name comes from its input's title. By the header's naming, ".../case7_t2.nii" yields
    // "<folder>case7_t2.proc.nii".
    const CString out = folder + PR_GetFileTitleName(paths[i]) + L".proc.nii";
    const DIM3D dim = frames[i]->dim;
    // When the T1 has no image position, the file is written without one.
    if (!VA_NiftiSaveVol(out, frames[i]->data, 64, &dim, t1->Spc(), orientation, hasPosition ? &position : nullptr,
                         nullptr, MODALITY_MR, nullptr, show))
      return false;
    progress.Step(int64_t(i) + 1, int64_t(frames.size()));
  }
  return true;
}

}  // namespace

bool TW_FLAIRSYNTH_RegisterFlexr(const VA_FLEXR3D* preset, CVol* moving, CVol* t1, CVol* headMask,
                                 FramePtr* registered, bool show) {
  double matrix[16];
  // headMask is not checked here and is passed to FLEXR as given.
  if (!preset || !moving || !t1 || !registered || !VA_GetInitTransformWithDicomTags(moving, t1, false, matrix, show))
    return false;
  const DIM3D movingDims = moving->tdim(1), t1Dims = t1->tdim(1);
  // The matrix is written under the file name the preset carries, with both grids, so the preset's
  // initial transform is the one just computed.
  if (!VTF_Save(preset->initialTransformFile, 2, &movingDims, moving->Spc(), &t1Dims, t1->Spc(), matrix, show))
    return false;
  FRAME* frame = nullptr;
  const bool ok = VA_FLEXRturbo(preset, moving, nullptr, t1, headMask, &frame, nullptr, nullptr, nullptr, nullptr, show,
                                false);
  // The frame is taken into the caller's pointer even on failure, so it is never left unowned;
  // success needs both ok and a frame.
  registered->reset(frame);
  return ok && frame;
}

// The preset and head mask are ignored: the moving volume is converted to reals and resliced onto
// the T1 grid with the scanner-geometry matrix alone.
bool TW_FLAIRSYNTH_RegisterRigid(const VA_FLEXR3D*, CVol* moving, CVol* t1, CVol*, FramePtr* registered, bool show) {
  double matrix[16];
  if (!moving || !t1 || !registered || !VA_GetInitTransformWithDicomTags(moving, t1, false, matrix, show)) return false;
  FramePtr real(VA_VolConvertBits(moving->frame, 64, 1, 0));
  if (!real) return false;
  const DIM3D dims = t1->tdim(1);
  registered->reset(VA_ResliceTB(2, 0, matrix, real.get(), &dims, 1, VOID_VALUE, show));
  return bool(*registered);
}

// Every call returns the same name, so each FLEXR registration overwrites the file the previous
// one wrote.
CString TW_FLAIRSYNTH_InitialTransformPath() { return TW_ComputedFilesFolder() + L"/DicomTags.vtf"; }

void TW_FLAIRSYNTH_InitFlexrPreset(VA_FLEXR3D* r) {
  // Zero-filling first means any field not set below is zero. Copying at most 511 characters onto
  // the zeroed record leaves the name terminated whenever the field is longer than 511.
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  const CString initial = TW_FLAIRSYNTH_InitialTransformPath();
  std::wcsncpy(r->initialTransformFile, initial, 511);
  r->maxDisplacement = 10.0;
  r->workingResolution = 1.0;
  r->measure = 1;  // cross-correlation
  r->regularization = 10.0;
  r->precision = 32;
  r->inflateTargetRoi = 3.0;
  r->inflateUnits = 0;
  r->featureKeypoints = 0;
  r->featureDetector = 1;
  r->featureScale = 4.5;
  r->featureDensity = 5.0;
  r->featureThreshold = 1.0;
  r->roiSurfaceKeypoints = 0;
  r->roiSurfaceGrid = 0.0;
  r->edgeKeypoints = 0;
  r->edgeMinRadius = r->edgeMaxRadius = r->edgeGrid = 0.0;
  r->regularGridKeypoints = 1;
  r->regularGrid = 4.0;
  r->crossCorrelationRadius = 3;
  r->sameModality = 1;
  r->signalDifferenceRadius = 0;
  r->microSegmentationRadius = 0;
  r->sscRadius = 2;
  r->sscPatch = 2;
  r->hiddenInt1 = 1;
  r->hiddenValue1 = 20.0;
  r->hiddenValue2 = 0.1;
  r->flowFieldSmoothness = 20.0;
  r->hiddenValue3 = 1e-6;
  r->hiddenInt2 = 1;
  r->interpolation = 1;
  r->realVoxels = 1;
  r->outputKeypoints = 0;
  r->replicateOutboundVoxels = 0;
  r->targetMasking = 0;
  r->sourceToTarget = 1;
  r->jacobianMap = 0;
}

FRAME* TW_FLAIRSYNTH_HeadMask(CVol* t1) {
  // An ROI or frameless volume has no signal to threshold.
  if (!t1 || !t1->frame || t1->IsROI()) return nullptr;
  double sigma = 0;
  if (!VA_VolMeasureNoise(t1, VA_NOISE_DIFFERENCE_2D, 0, &sigma, false, false)) return nullptr;
  // Voxels from 4 sigma upward become head. For example, a sigma of 12.5 keeps voxels from 50
  // upward.
  FramePtr roi(VA_VolThreshold(t1->frame, 0, 4.0 * sigma, 1e60, false));
  if (!roi || !VA_FillSliceContours(roi.get(), false)) return nullptr;
  VA_SALTPEPPER record;
  record.connectivity = 6;
  record.mode2D = 0;
  record.saltRemoval = 1;
  record.saltThreshold = 4;
  record.pepperRemoval = 1;
  record.pepperThreshold = 4;
  FramePtr filtered(VA_FilterSaltPepper(&record, roi.get(), false));
  int64_t count = 0;
  // An empty mask is reported as null, so callers never register against an empty target.
  // Intermediate frames are released at every early return, and only the final mask is handed out.
  if (!filtered || !VA_RoiNumVox(filtered.get(), 0, -1, &count) || count == 0) return nullptr;
  return filtered.release();
}

bool NormalizeOneCase(bool, CString, CString, const wchar_t* t1Path, const wchar_t* t2Path, const wchar_t* flairPath,
                      CString outputFolder, CString* error, bool show, FlairSynthRegistration registration) {
  // The order T1, T2, FLAIR is what normalizeCase needs, because it treats the first path as the
  // target.
  return normalizeCase(L"NormalizeOneCase", {t1Path, t2Path, flairPath}, outputFolder, error, show, registration);
}

bool NormalizeOneCaseTwoNiftiFiles(CString, CString, const wchar_t* t1Path, const wchar_t* t2Path, CString outputFolder,
                                   bool, CString* error, FlairSynthRegistration registration) {
  // Progress is always shown here, and the flag is ignored.
  return normalizeCase(L"NormalizeOneCaseTwoNiftiFiles", {t1Path, t2Path}, outputFolder, error, true, registration);
}

bool TW_FLAIRSYNTH_RegisterAndNormalize(FlairSynthRegistration registration) {
  const wchar_t* fn = L"TW_FLAIRSYNTH_RegisterAndNormalize";
  CString folder, extension, t1;
  int filterIndex = 0;
  if (!TW_GetFileLoadName(13, &folder, &filterIndex, &extension, &t1) || t1.IsEmpty()) {
    twk::doc::message(fn, L"Unable to find T1 file");
    return false;
  }
  CString output;
  if (!TW_SpecifyFolder(&output) || !PR_FolderExists(output)) return false;
  // Timing starts after both prompts, so the elapsed time leaves out the user's answers.
  const int64_t start = PR_GetPerformanceCounter();
  const CString base = PR_GetFileName(t1);
  if (!endsWithT1(base)) {
    twk::doc::message(fn, L"T1 file is required");
    return false;
  }
  // The partners come from stripping "_t1", so ".../case7_t1" gives ".../case7_t2.nii" and
  // ".../case7_fl.nii". A missing partner is caught by normalizeCase's existence check.
  const CString t2 = base.Left(base.GetLength() - 3) + L"_t2.nii";
  const CString flair = base.Left(base.GetLength() - 3) + L"_fl.nii";
  CString error;
  if (!NormalizeOneCase(false, CString(), CString(), t1, t2, flair, output, &error, true, registration)) {
    twk::doc::message(fn, error);
    return false;
  }
  CString elapsed;
  // The elapsed time is shown in seconds to one decimal.
  elapsed.Format(L"Elapsed time %.1lf sec", PR_GetElapsedTime(start, true));
  PR_SendSingleMessage(elapsed, false);
  return true;
}

}  // namespace twk::batch
