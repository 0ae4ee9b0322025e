// FLEXR deformable registration of the layer sets and the menu rows that run it.
#include "FlexrOperations.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <vector>

#include "CommandTable.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "FlexrDialogs.h"
#include "FlexrPresets.h"
#include "ModifiedFlag.h"
#include "OperationScope.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "VectorRois.h"
#include "Vol.h"
#include "ops/VolumeOps.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "registration/Measures.h"
#include "registration/Reslice.h"
#include "registration/TransformFiles.h"
#include "roi/RoiComponents.h"
#include "volume/Frame.h"

namespace twk::registration {

namespace {

constexpr double kVoid = 1e60;

using twk::PfHolder;

// The layers one run added to the documents, taken out again when a later step fails: a failure
// adds nothing and leaves the documents' modified flags as they were.
class AddedLayers {
 public:
  explicit AddedLayers(std::initializer_list<CDrawDoc*> docs) {
    for (CDrawDoc* doc : docs) flags_.push_back(std::make_unique<twk::doc::ModifiedFlagGuard>(doc));
  }
  ~AddedLayers() {
    if (kept_) return;
    for (auto it = added_.rbegin(); it != added_.rend(); ++it) {
      const int index = it->first->IndexOfVol(it->second);
      if (index >= 0) it->first->RemoveLayer(index, true);
    }
  }
  void Add(CDrawSet* set, CVol* vol) { added_.emplace_back(set, vol); }
  void Keep() {
    kept_ = true;
    for (auto& flag : flags_) flag->Keep();
  }

 private:
  std::vector<std::pair<CDrawSet*, CVol*>> added_;
  std::vector<std::unique_ptr<twk::doc::ModifiedFlagGuard>> flags_;
  bool kept_ = false;
};

// Adds frame as the last layer of set (the frame is taken); the new layer, or null.
CDrawVol* addLayer(CDrawSet& set, bool askSpatial, bool showProgress, const CString& name, CVol* templateVol,
                   FramePtr frame, int opacity, int scheme, int colour, const SPC* spacing = nullptr,
                   const double* orientation = nullptr, const DPOINT3D* position = nullptr,
                   const PR_VIEWFILT* filter = nullptr) {
  // An empty name: the layer is named as new volumes are.
  if (!set.AddResultLayer(askSpatial, showProgress, name.IsEmpty() ? nullptr : (const wchar_t*)name, templateVol,
                          FrameHandOff(frame), opacity, scheme, colour, spacing, orientation, position, filter))
    return nullptr;
  return set.GetLayer(set.NumLayers() - 1);
}

// Whether a file can be written at path: its folder exists and takes new files, and the name is
// not a folder.
bool canWriteFile(const CString& path) {
  namespace fs = std::filesystem;
  const fs::path file(path.toUtf8());
  std::error_code ec;
  if (fs::is_directory(file, ec)) return false;
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  return fs::is_directory(folder, ec) && ::access(folder.c_str(), W_OK) == 0;
}

// A moving layer resliced by the flow field onto the grid, in the voxel kind it will be added with:
// its own, or real with "Real voxels" (integer layers; ROIs stay ROIs). Voxels mapped from outside
// read void (1e60) with "Void" masking where the result is real, else 0.
FramePtr resliceLayer(const CVol* vol, const DPOINT3D* field, const DIM3D& grid, const VA_FLEXR3D& parms) {
  DIM3D dims = grid;
  dims.t = vol->frame->dim.t;
  const bool toReal = vol->IsINT() && parms.realVoxels;
  const bool realResult = vol->IsReal() || toReal;
  const double outside = realResult && parms.targetMasking == 2 ? kVoid : 0.0;
  FramePtr real;
  if (toReal) {
    real.reset(VA_VolConvertBits(vol->frame, 64));
    if (!real) return nullptr;
  }
  FramePtr out(VA_ResliceByFlow(real ? real.get() : vol->frame, -1, field, &dims, parms.interpolation, outside, true));
  if (!out || toReal || vol->IsROI() || out->bpv == vol->frame->bpv) return out;
  return FramePtr(VA_VolConvertBits(out.get(), vol->frame->bpv));
}

}  // namespace

bool FLEXR3D(CDrawSet& set, VA_FLEXR3D* parms, bool useStoredValues) {
  const wchar_t* const fn = L"CDrawSet::FLEXR3D";
  CDrawDoc* doc = set.GetDocument();
  TW_OPERATION_END endTarget(doc, true);
  if (!parms || !doc) return false;

  // 1. Exactly one other document with an active set.
  int others = 0;
  CDrawDoc* sourceDoc = TW_LocateAnotherVolumetricDoc(&doc, 1, &others);
  if (!sourceDoc || others != 1) {
    twk::showNamedError(fn, L"Exactly two open documents are required");
    return false;
  }
  TW_OPERATION_END endSource(sourceDoc, true);

  // 2, 3. Operands: a volume and an ROI of this set, a volume and an optional ROI of the other.
  CVol *target = nullptr, *targetRoi = nullptr;
  if (!set.WorkVolNonROIandROI(false, false, true, &target, &targetRoi)) return false;
  CDrawSet* sourceSet = sourceDoc->GetActiveSet();
  if (!sourceSet) return false;
  CVol* source = sourceSet->WorkVolNonRoi();
  if (!source) {
    twk::showNamedError(fn, L"No suitable Source volume is present or enabled");
    return false;
  }
  CVol* sourceRoi = nullptr;
  if (!sourceSet->WorkVolROI_SingleOptional(&sourceRoi)) return false;

  // 4. The dialog.
  if (!useStoredValues && !TW_DlgFLEXR3D(parms, source, sourceRoi, target, targetRoi, false)) return false;
  const CString flowFile(parms->flowFieldFile);
  if (!flowFile.IsEmpty() && !canWriteFile(flowFile)) {
    twk::showNamedError(fn, CString(L"Unable to write the flow field file ") + flowFile);
    return false;
  }

  // 5. The registration; the Jacobian only on the target grid.
  const bool sourceToTarget = parms->sourceToTarget != 0;
  const bool wantJacobian = parms->jacobianMap && sourceToTarget;
  PfHolder<DPOINT3D> field;
  PfHolder<double> jacobian;
  bool corrected = false;
  if (!VA_FLEXRturbo(parms, source, sourceRoi, target, targetRoi, nullptr, &field.p, nullptr, nullptr,
                     wantJacobian ? &jacobian.p : nullptr, true, false, &corrected))
    return false;
  if (!field.p) return false;

  // 7. Direction: the moving set's layers go onto the receiving set's grid.
  CDrawSet& moving = sourceToTarget ? *sourceSet : set;
  CDrawSet& receiving = sourceToTarget ? set : *sourceSet;
  const CVol* gridVol = sourceToTarget ? target : source;

  // The passes moved nothing (none made the images more alike, most often as the measure does not
  // fit their contrast): the map is the start alone. Layers that the start leaves where they were would only look
  // registered, so none is added; layers that an initial transform or the patient geometry moved
  // are added, and the user learns that they carry that start only.
  if (!corrected) {
    const FRAME* gridFrame = gridVol->frame;
    const int64_t n = int64_t(gridFrame->dim.w) * gridFrame->dim.h * gridFrame->dim.d;
    const bool moved = std::any_of(field.p, field.p + n, [](const DPOINT3D& d) {
      return std::fabs(d.x) > 1e-6 || std::fabs(d.y) > 1e-6 || std::fabs(d.z) > 1e-6;
    });
    const CString advice =
        L"Images of different contrast need a multi-modal similarity measure: Mutual Info, Mutual Info NORM, "
        L"Micro Segmentation or Self Similarity Context (SSC).";
    if (!moved) {
      twk::showNamedError(fn, L"No correction improved the match of the two images; no registered layer is added.\n" +
                                  advice);
      return false;
    }
    twk::doc::information(L"No correction improved the match of the two images: the registered layers carry the "
                          L"initial alignment only.\n" + advice);
  }
  const CVol* gridBase = receiving.GetLayerVol(0);
  if (!gridBase || !gridBase->frame) return false;
  const DIM3D grid{gridBase->frame->dim.w, gridBase->frame->dim.h, gridBase->frame->dim.d, 1};

  // 8. Every volume layer of the moving set is resliced before any is added.
  struct RESLICED {
    CDrawVol* layer;
    FramePtr frame;
  };
  std::vector<RESLICED> resliced;
  for (int i = 0; i < moving.NumLayers(); ++i) {
    CDrawVol* layer = moving.GetLayer(i);
    if (!layer || !layer->vol || !layer->vol->frame) continue;
    FramePtr frame = resliceLayer(layer->vol, field.p, grid, *parms);
    if (!frame) return false;
    resliced.push_back({layer, std::move(frame)});
  }
  if (resliced.empty()) return false;
  if (!flowFile.IsEmpty()) {
    const CVol* first = resliced.front().layer->vol;
    const DIM3D firstDims{first->frame->dim.w, first->frame->dim.h, first->frame->dim.d, 1};
    if (!VA_SaveFlowField(flowFile, &firstDims, &first->spc, &grid, &gridVol->spc, field.p, true)) return false;
  }
  AddedLayers added{receiving.GetDocument(), set.GetDocument()};
  for (RESLICED& r : resliced) {
    CVol* vol = r.layer->vol;
    CDrawVol* layer = addLayer(receiving, false, true, vol->name, vol, std::move(r.frame), r.layer->opacity,
                               r.layer->filter.scheme, r.layer->filter.roiColor, &gridVol->spc, gridVol->orient,
                               gridVol->imgPos, &r.layer->filter);
    if (!layer) return false;
    added.Add(&receiving, layer->vol);
    layer->filter = r.layer->filter;
    receiving.SetLayerMarked(layer->vol, r.layer->IsMarked());
  }

  // 9. The Jacobian determinant on the target grid.
  if (wantJacobian && jacobian.p) {
    FramePtr map(VA_CreateVol(jacobian.p, 64, grid.w, grid.h, grid.d, 1));
    pf_free(&jacobian.p);
    if (!map) return false;
    CDrawVol* layer = addLayer(set, false, true, L"jacobian map", target, std::move(map), 50, 1, -1, &target->spc,
                               target->orient, target->imgPos);
    if (!layer) return false;
    added.Add(&set, layer->vol);
  }
  added.Keep();
  receiving.GetDocument()->SetModifiedFlag();
  return true;
}

bool FLEXRMCSEG(CDrawSet& set, int mode, VA_FLEXR3D* parms, CDrawView* view) {
  const wchar_t* const fn = L"CDrawSet::FLEXRMCSEG";
  CDrawDoc* doc = set.GetDocument();
  TW_OPERATION_END end(doc, true);
  if (!parms) return false;
  if (mode != 1 && mode != 2) {
    twk::showNamedError(fn, L"Invalid parameter");
    return false;
  }
  CVol *vol = nullptr, *roi1 = nullptr, *roi2 = nullptr;
  if (mode == 1) {
    if (!set.WorkVolSIandROI(false, false, true, &vol, &roi1)) return false;
  } else {
    if (set.CountMarkedNonRoi() != 1) {
      twk::showNamedError(fn, L"Single non-ROI enabled layer is expected");
      return false;
    }
    if (set.CountMarkedRoi() != 2) {
      twk::showNamedError(fn, L"Two ROI enabled layers are expected");
      return false;
    }
    if (!set.WorkVolNonROIandTwoROIs(&vol, &roi1, &roi2) || !vol || !roi1 || !roi2) return false;
  }
  if (!TW_DlgFLEXR3D(parms, nullptr, nullptr, nullptr, nullptr, false)) return false;
  if (!view && doc) view = doc->GetActiveView(true);
  if (!view) return false;
  const int t = view->CurrentTime();

  // One run per ROI; the layers are added once every run has succeeded.
  VA_FLEXREXECINFO total;
  std::vector<std::pair<CVol*, FramePtr>> results;
  for (CVol* roi : {roi1, roi2}) {
    if (!roi) continue;
    VA_FLEXREXECINFO report;
    FramePtr result(VA_FLEXR_MCSEG(parms, vol->frame, &vol->spc, roi->frame, t, &report, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, true));
    if (!result) return false;
    total.elapsedSeconds += report.elapsedSeconds;
    total.memoryLeak += report.memoryLeak;
    results.emplace_back(roi, std::move(result));
  }
  AddedLayers added{doc};
  for (auto& [roi, frame] : results) {
    CDrawVol* layer = addLayer(set, true, true, PR_AddFileNameSfx(roi->name, L"_MCSEG"), vol, std::move(frame), -1, 0, -1);
    if (!layer) return false;
    added.Add(&set, layer->vol);
  }
  added.Keep();
  twk::doc::information(FmtStr(L"Elapsed time = %8.3lf sec\nMemory leak=%I64d\n", total.elapsedSeconds,
                               static_cast<long long>(total.memoryLeak)));
  return true;
}

bool FLEXRMotionCorrect4D(CDrawSet& set, VA_FLEXRMC* parms, bool useStoredValues, CDrawView* view, bool showProgress) {
  const wchar_t* const fn = L"CDrawSet::FLEXRMotionCorrect4D";
  CDrawDoc* doc = set.GetDocument();
  TW_OPERATION_END end(doc, true);
  if (!parms || !doc) return false;
  if (!view) view = doc->GetActiveView(true);
  if (!view) return false;
  CVol *vol = nullptr, *targetRoi = nullptr;
  if (!set.WorkVolNonROIandROI(false, true, true, &vol, &targetRoi)) return false;

  // The reference: the view's dynamic index, 1-based in the record, then as a time point. The
  // dialog works on a copy, taken byte for byte as the stored preset is: a cancel leaves the record
  // the user had.
  static_assert(std::is_trivially_copyable_v<VA_FLEXRMC>);
  VA_FLEXRMC asked;
  std::memcpy(&asked, parms, sizeof asked);
  asked.referenceTimePoint = view->CurrentDynInx() + 1;
  if (!useStoredValues && !TW_DlgFLEXRMC(&asked, targetRoi)) return false;
  std::memcpy(parms, &asked, sizeof asked);
  int timeIndex = 0;
  if (!vol->DynInxToTimeInx(parms->referenceTimePoint - 1, &timeIndex)) {
    twk::showNamedError(fn, L"Invalid reference timepoint");
    return false;
  }
  parms->referenceTimePoint = timeIndex + 1;

  VA_FLEXREXECINFO report;
  PfHolder<DPOINT3D> keypoints;
  int keypointCount = 0;
  FramePtr result(VA_FLEXR_MC(parms, vol->frame, &vol->spc, targetRoi ? targetRoi->frame : nullptr,
                              view->CurrentTime(), &report, &keypoints.p, &keypointCount, nullptr, showProgress));
  if (!result) return false;
  CDrawVol* volLayer = set.GetLayerOfVol(vol);
  const PR_VIEWFILT filter = volLayer ? volLayer->filter : PR_VIEWFILT{};
  CVol* activeVol = set.GetActiveVol();
  CDrawVol* layer = addLayer(set, true, showProgress, PR_AddFileNameSfx(vol->name, L"_MC"), vol, std::move(result), -1,
                             filter.scheme, -1, nullptr, nullptr, nullptr, &filter);
  if (!layer) return false;
  layer->filter = filter;
  doc->SetModifiedFlag();

  // The result becomes the second volume layer; the active layer stays active.
  if (set.NumLayers() - 1 >= 2) {
    set.MoveLayer(layer, set.GetLayer(1));
    set.SetActiveVol(activeVol);
  }
  set.SetLayerMarked(vol, false);

  // The keypoints come as vector ROIs beside those the set holds, which stay.
  if (parms->outputKeypoints) {
    for (int i = 0; i < keypointCount; ++i) {
      const DPOINT3D& k = keypoints.p[i];
      const double box[6] = {k.x - 1, k.y - 1, k.z, k.x + 1, k.y + 1, k.z};
      if (!TW_CreateVectRoiFromLabel(&set, box, 0, 0, FmtStr(L"flexr_kp_%u", unsigned(i)).GetString())) return false;
    }
  }
  if (!useStoredValues)
    twk::doc::information(FmtStr(L"Elapsed time = %8.3lf sec\nMemory leak=%I64d\nMutual Info=%lf",
                                 report.elapsedSeconds, static_cast<long long>(report.memoryLeak), report.mutualInfo));
  return true;
}

bool FlexrRoiMorph(CDrawSet& set, VA_FLEXRMORPH& record) {
  TW_OPERATION_END end(set.GetDocument(), false);
  CVol* roi = set.WorkVolRoiFirstMarked();
  if (!roi) return false;
  if (!TW_DlgFlexrMorph(&record)) return false;
  FramePtr baseline;
  FRAME* baselineOut = nullptr;
  FramePtr result(VA_FlexrRoiMorph(&record, roi->frame, &roi->spc, record.outputBaseline ? &baselineOut : nullptr, true));
  baseline.reset(baselineOut);
  if (!result) return false;
  if (!record.outputBaseline) return addLayer(set, true, true, CString(), roi, std::move(result), -1, 1, -1) != nullptr;
  if (!baseline) return false;
  int64_t count = 0;
  const FramePtr difference(VA_RoisXOR(roi->frame, baseline.get(), true));
  if (!difference || !VA_RoiNumVox(difference.get(), -1, -1, &count)) return false;
  if (!addLayer(set, true, true, L"baseline morph", roi, std::move(baseline), -1, 1, -1)) return false;
  PR_DisplayInteger(L"Baseline vox difference", count);
  return true;
}

}  // namespace twk::registration

TW_COMMAND_BINDINGS(flexr_operations) {
  using namespace twk::registration;
  TW_BindOperation("CDrawSet::FLEXR3D", [](const TW_COMMAND_CALL& c) {
    if (c.set) FLEXR3D(*c.set, c.Record<VA_FLEXR3D>(0), c.Flag(1));
  });
  TW_BindOperation("CDrawSet::FLEXRMCSEG", [](const TW_COMMAND_CALL& c) {
    if (c.set) FLEXRMCSEG(*c.set, c.Int(0), c.Record<VA_FLEXR3D>(1), c.view);
  });
  TW_BindOperation("CDrawSet::FLEXRMotionCorrect4D", [](const TW_COMMAND_CALL& c) {
    if (!c.set) return;
    if (c.Arg(4)) {
      // The breast submenu's row passes a single-slice and a volume preset.
      const CVol* base = c.set->GetLayerVol(0);
      VA_FLEXRMC* record = base && base->frame && base->frame->dim.d == 1 ? c.Record<VA_FLEXRMC>(0)
                                                                          : c.Record<VA_FLEXRMC>(1);
      FLEXRMotionCorrect4D(*c.set, record, c.Flag(2), c.view, c.Flag(4));
      return;
    }
    FLEXRMotionCorrect4D(*c.set, c.Record<VA_FLEXRMC>(0), c.Flag(1), c.view, c.Flag(3));
  });
  TW_BindOperation("CDrawSet::FlexrRoiMorph", [](const TW_COMMAND_CALL& c) {
    if (c.set) FlexrRoiMorph(*c.set, g_FlexrMorph);
  });
}
