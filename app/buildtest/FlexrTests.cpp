// The registration group's FLEXR tests: a head with its Jacobian map, a lung CT pair measured
// against its landmarks in four preset versions, the motion-corrected segmentation of a breathing
// lung and the motion correction of a neck series. Each returns false, after its label's entry,
// when a step could not run; differences are the harness's entries.
#include <algorithm>
#include <string>
#include <vector>

#include "BuildTestHarness.h"
#include "BuildTestSteps.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "FlexrDialogs.h"
#include "FlexrOperations.h"
#include "HighObj.h"
#include "PfHolder.h"
#include "RegistrationTests.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "VectRois.h"
#include "VectorRois.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "registration/Flexr.h"
#include "registration/Landmarks.h"
#include "volops/VolumeOperations.h"
#include "volume/Frame.h"

using twk::PfHolder;
using twk::abt::CloseAllTestDocuments;
using twk::abt::OpenTestDocument;
using twk::abt::TestFolder;
using twk::abt::TestPath;

namespace {

// One column of the tests' FLEXR presets, in the order of the dialog's fields. The mutual
// information radius and bins and, where a column leaves them, the SSC radius and patch keep the
// values every preset of the program starts from (0, 0: automatic; 2, 2).
struct FLEXR_PRESET {
  double maxDisplacement, workingResolution;
  int measure;
  double regularization;
  int precision;
  bool features;
  double featureScale;
  bool roiSurface;
  double roiSurfaceGrid;
  double edgeGrid;
  bool regularGrid;
  double regularGridSpacing;
  int crossCorrelationRadius;
  int mutualInfoRadius, mutualInfoBins;
  int sscRadius, sscPatch;
  double smoothness;
  int masking;
  double hiddenValue1;
};

// The columns: the Jacobian test, the CT lung versions 6 to 9, the motion-corrected segmentation
// and the neck.
constexpr FLEXR_PRESET kJacobian{30, 0, 1, 20, 64, false, 4.5, false, 20, 20, true, 5, 2, 0, 0, 2, 3, 10, 0, 20};
constexpr FLEXR_PRESET kLung[4] = {
    {30, 1.0, 1, 5, 64, true, 1.3, false, 20, 20, false, 10, 3, 0, 0, 2, 3, 10, 2, 20},
    {30, 1.0, 1, 20, 64, false, 1.3, false, 20, 20, true, 10, 3, 0, 0, 2, 3, 10, 0, 20},
    {30, 1.0, 8, 10, 64, true, 1.3, false, 20, 3, false, 5, 3, 0, 0, 2, 3, 10, 0, 20},
    {30, 1.0, 1, 20, 32, false, 1.3, false, 20, 20, true, 5, 3, 0, 0, 2, 3, 10, 0, 20}};
constexpr FLEXR_PRESET kMcseg{60, 0, 1, 1, 64, false, 4.0, true, 2, 20, false, 3, 4, 0, 0, 2, 2, 20, 2, 20};
constexpr FLEXR_PRESET kNeck{10, 0, 1, 100, 64, false, 4.0, false, 20, 4, true, 4, 4, 4, 2, 2, 2, 5, 0, 10};

void writePreset(VA_FLEXRCOMMON& r, const FLEXR_PRESET& p) {
  r = VA_FLEXRCOMMON{};
  r.maxDisplacement = p.maxDisplacement;
  r.workingResolution = p.workingResolution;
  r.measure = p.measure;
  r.regularization = p.regularization;
  r.precision = p.precision;
  r.inflateTargetRoi = 0;
  r.inflateUnits = 0;
  r.featureKeypoints = p.features ? 1 : 0;
  r.featureDetector = 1;
  r.featureScale = p.featureScale;
  r.featureDensity = 5;
  r.featureThreshold = 1;
  r.roiSurfaceKeypoints = p.roiSurface ? 1 : 0;
  r.roiSurfaceGrid = p.roiSurfaceGrid;
  r.edgeKeypoints = 0;
  r.edgeMinRadius = r.edgeMaxRadius = 3;
  r.edgeGrid = p.edgeGrid;
  r.regularGridKeypoints = p.regularGrid ? 1 : 0;
  r.regularGrid = p.regularGridSpacing;
  r.crossCorrelationRadius = p.crossCorrelationRadius;
  r.sameModality = 1;
  r.signalDifferenceRadius = 3;
  r.mutualInfoRadius = p.mutualInfoRadius;
  r.mutualInfoBins = p.mutualInfoBins;
  r.microSegmentationRadius = 4;
  r.sscRadius = p.sscRadius;
  r.sscPatch = p.sscPatch;
  r.flowFieldSmoothness = p.smoothness;
  r.interpolation = 1;
  r.realVoxels = r.outputKeypoints = r.replicateOutboundVoxels = 0;
  r.targetMasking = p.masking;
  r.hiddenInt1 = 1;
  r.hiddenValue1 = p.hiddenValue1;
  r.hiddenValue2 = 0.1;
  r.hiddenValue3 = 1e-6;
  r.hiddenInt2 = 1;
}

VA_FLEXR3D preset3D(const FLEXR_PRESET& p, bool sourceToTarget) {
  VA_FLEXR3D r;
  writePreset(r, p);
  r.sourceToTarget = sourceToTarget ? 1 : 0;
  r.jacobianMap = 0;
  return r;
}

}  // namespace

VA_FLEXR3D ABT_FlexrJacobianPreset() { return preset3D(kJacobian, true); }

VA_FLEXR3D ABT_FlexrLungPreset(int version) { return preset3D(kLung[std::clamp(version, 6, 9) - 6], true); }

VA_FLEXR3D ABT_FlexrMcsegPreset() { return preset3D(kMcseg, false); }

VA_FLEXRMC ABT_FlexrNeckPreset() {
  // The motion-correction fields the preset leaves hold what every motion-correction preset of the
  // program starts from: radial, no time point skipped, the view's time point as the reference.
  VA_FLEXRMC record;
  writePreset(record, kNeck);
  record.algorithm4D = 1;
  record.skipStartingTimePoints = 0;
  record.referenceTimePoint = 0;
  return record;
}

namespace {

// The open documents in opening order; exactly two, or an empty list after the test's box.
std::vector<CDrawDoc*> twoDocuments(const wchar_t* boxLabel) {
  std::vector<CDrawDoc*> docs = TW_GetAllDocuments();
  if (docs.size() != 2) {
    twk::ui().messageBox(CString(boxLabel) + L" : Exactly two open documents are required", L"Tarnwick",
                         MB_OK | MB_ICONERROR);
    docs.clear();
  }
  return docs;
}

// The set's operands by the operand rule (a 3D volume and, when marked, an ROI); false when there
// is no volume.
bool operands(CDrawSet* set, CVol** volume, CVol** roi) {
  *volume = *roi = nullptr;
  return set && set->WorkVolSIandROI(true, false, false, volume, roi) && *volume;
}

// Adds the registered frame as "Reg volume" (template: the source volume) with the source layer's
// display filter; the frame is taken.
bool addRegistered(CDrawSet& target, CDrawSet& sourceSet, CVol* source, FramePtr frame) {
  if (!target.AddResultLayer(false, false, L"Reg volume", source, FrameHandOff(frame), 100, 0, -1)) return false;
  if (const CDrawVol* from = sourceSet.GetLayerOfVol(source)) target.GetLayer(target.NumLayers() - 1)->filter = from->filter;
  return true;
}

// The landmarks of a document (voxel indices: box centres less half a voxel): its vector ROIs
// owned by its active set whose time range holds time point 0, with their labels.
struct LANDMARKS {
  std::vector<DPOINT3D> points;
  std::vector<std::string> labels;
};

LANDMARKS landmarksOf(CDrawSet* set) {
  LANDMARKS out;
  const std::vector<CDrawSet*> objects = TW_CollectVectRoiObjects(set);
  int count = int(objects.size());
  for (int i = 0; i < count; ++i) {
    const HIGHOBJ* h = objects[i]->vroi;
    if (!h || h->t0 > 0 || h->t1 < 0) continue;
    out.points.push_back({(h->x0 + h->x1) / 2 - 0.5, (h->y0 + h->y1) / 2 - 0.5, (h->z0 + h->z1) / 2 - 0.5});
    out.labels.emplace_back(h->label);
  }
  return out;
}

// The target landmarks reordered so that each pairs with the source landmark of its label, when
// every label pairs; otherwise the lists pair in their order.
void pairByLabel(const LANDMARKS& source, LANDMARKS& target) {
  std::vector<DPOINT3D> ordered;
  for (const std::string& label : source.labels) {
    const auto at = std::find(target.labels.begin(), target.labels.end(), label);
    if (at == target.labels.end() || std::count(target.labels.begin(), target.labels.end(), label) != 1) return;
    ordered.push_back(target.points[size_t(at - target.labels.begin())]);
  }
  target.points = ordered;
  target.labels = source.labels;
}

}  // namespace

bool ABT_FLEXR3D_JACOBIANMAP(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* label = L"ABT_FLEXR3D_JACOBIANMAP";
  const wchar_t* folder = L"/FLEXR_Jacobian/";
  if (!OpenTestDocument(TestPath(root, folder, L"Source.twk")) || !OpenTestDocument(TestPath(root, folder, L"Target.twk")))
    return twk::abt::TestError(label, failureList, failureCount);
  const std::vector<CDrawDoc*> docs = twoDocuments(L"ABT_FLEXR3D_Jacobian");
  if (docs.empty()) return twk::abt::TestError(label, failureList, failureCount);
  CDrawSet* sourceSet = docs[0]->GetActiveSet();
  CDrawSet* targetSet = docs[1]->GetActiveSet();
  CVol* source = sourceSet ? sourceSet->WorkVolSI() : nullptr;
  CVol *target = nullptr, *targetRoi = nullptr;
  if (!source || !operands(targetSet, &target, &targetRoi)) return twk::abt::TestError(label, failureList, failureCount);
  VA_FLEXR3D record = ABT_FlexrJacobianPreset();
  targetSet->SetActive(0);
  FRAME* registered = nullptr;
  PfHolder<double> jacobian;
  if (!TW_DlgFLEXR3D(&record, source, nullptr, target, targetRoi, true) ||
      !VA_FLEXRturbo(&record, source, nullptr, target, targetRoi, &registered, nullptr, nullptr, nullptr, &jacobian.p,
                     true, false) ||
      !addRegistered(*targetSet, *sourceSet, source, FramePtr(registered)) || !jacobian.p)
    return twk::abt::TestError(label, failureList, failureCount);
  // The Jacobian values as a real volume on the target grid, void outside the target ROI.
  DIM3D dims = target->frame->dim;
  dims.t = 1;
  FramePtr map(PR_FrameCreate(FRM_REAL, 64, dims, false));
  if (!map) return twk::abt::TestError(label, failureList, failureCount);
  std::copy(jacobian.p, jacobian.p + int64_t(dims.w) * dims.h * dims.d, reinterpret_cast<double*>(map->data));
  if (targetRoi && !VA_VolCleanMask(map.get(), 0, targetRoi->frame, false, 1e60, true))
    return twk::abt::TestError(label, failureList, failureCount);
  const bool ran = targetSet->AddResultLayer(false, false, L"Jacobian map", target, FrameHandOff(map), 100, 1, -1) && ABT_CompareWithReferenceDoc(targetSet, TestFolder(root, folder),
                                                        L"HeadFlexrRegistration.twk", 1e-10, failureList, failureCount);
  if (!ran) return twk::abt::TestError(label, failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}

bool ABT_FLEXR3D_CTLUNG(int version, CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* label = L"ABT_FLEXR3D_CTLUNG";
  const wchar_t* folder = L"/FLEXR/CTLUNG/";
  if (version < 6 || version > 9) return twk::abt::TestError(label, failureList, failureCount);
  if (!OpenTestDocument(TestPath(root, folder, L"CT_Expiration.twk")) ||
      !OpenTestDocument(TestPath(root, folder, L"CT_Inspiration.twk")))
    return twk::abt::TestError(label, failureList, failureCount);
  std::vector<CDrawDoc*> docs = twoDocuments(label);
  if (docs.empty()) return twk::abt::TestError(label, failureList, failureCount);
  // The document whose view is active is the target; without exactly one such, the one opened
  // last (the one the program makes active).
  const bool firstActive = docs[0]->HasActiveView(), secondActive = docs[1]->HasActiveView();
  if (!(firstActive && !secondActive)) std::swap(docs[0], docs[1]);
  CDrawSet* targetSet = docs[0]->GetActiveSet();
  CDrawSet* sourceSet = docs[1]->GetActiveSet();
  CVol *target = nullptr, *targetRoi = nullptr, *source = nullptr, *sourceRoi = nullptr;
  if (!operands(targetSet, &target, &targetRoi) || !operands(sourceSet, &source, &sourceRoi))
    return twk::abt::TestError(label, failureList, failureCount);
  const LANDMARKS sourceMarks = landmarksOf(sourceSet);
  LANDMARKS targetMarks = landmarksOf(targetSet);
  if (sourceMarks.points.size() != targetMarks.points.size()) {
    twk::ui().messageBox(CString(label) + L" : Same number of manual landmarks is expected in both documents",
                         L"Tarnwick", MB_OK | MB_ICONERROR);
    return twk::abt::TestError(label, failureList, failureCount);
  }
  pairByLabel(sourceMarks, targetMarks);
  VA_FLEXR3D record = ABT_FlexrLungPreset(version);
  CString reference, deviationName, comparisonName;
  reference.Format(L"CTlungReg_v%d.twk", version);
  deviationName.Format(L"//LandmarkDeviation_v%d.txt", version);
  comparisonName.Format(L"//CmpLandmarkDeviation_v%d.txt", version);
  const CString deviationPath = TestPath(root, folder, deviationName);
  const CString comparisonPath = TestPath(root, folder, comparisonName);

  FRAME* registered = nullptr;
  PfHolder<DPOINT3D> field;
  if (!TW_DlgFLEXR3D(&record, source, nullptr, target, targetRoi, true) ||
      !VA_FLEXRturbo(&record, source, sourceRoi, target, targetRoi, &registered, &field.p, nullptr, nullptr, nullptr,
                     true, false))
    return twk::abt::TestError(label, failureList, failureCount);
  FramePtr result(registered);
  CString deviation;
  if (!field.p ||
      !VA_FlowFieldLandmarkDeviation(field.p, &target->frame->dim, &source->spc, sourceMarks.points.data(),
                                     targetMarks.points.data(), int(sourceMarks.points.size()), &deviation, true) ||
      !PR_SaveTextToFile(deviationPath, deviation))
    return twk::abt::TestError(label, failureList, failureCount);
  // A comparison that cannot be made counts as a difference; the test goes on to the volumes.
  if (!ABT_CompareTextFiles(deviationPath, comparisonPath, failureList, failureCount))
    ABT_LogResult(comparisonPath, false, failureList, failureCount);
  twk::files::DeleteVectROIs(*sourceSet, 0, false);
  twk::files::DeleteVectROIs(*targetSet, 0, false);
  if (result && !addRegistered(*targetSet, *sourceSet, source, std::move(result)))
    return twk::abt::TestError(label, failureList, failureCount);
  if (!ABT_CompareWithReferenceDoc(targetSet, TestFolder(root, folder), reference, 0.0, failureList, failureCount))
    return twk::abt::TestError(label, failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}

bool ABT_FLEXR_MCSEG(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* label = L"ABT_FLEXR_MCSEG";
  const wchar_t* folder = L"/FLEXR/MCSEG/";
  const auto [doc, set, view] = twk::abt::OpenTestView(TestPath(root, folder, L"LungMRI4D.twk"));
  CVol *volume = nullptr, *roi = nullptr;
  if (!doc || !set->WorkVolSIandROI(false, false, true, &volume, &roi) || !volume || !roi)
    return twk::abt::TestError(label, failureList, failureCount);
  VA_FLEXR3D record = ABT_FlexrMcsegPreset();
  VA_FLEXREXECINFO info;
  FramePtr segmentation(VA_FLEXR_MCSEG(&record, volume->frame, &volume->spc, roi->frame, view->CurrentTime(), &info,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, true));
  if (!segmentation ||
      !set->AddResultLayer(false, false, PR_AddFileNameSfx(volume->name, L"_MCSEG"), volume, FrameHandOff(segmentation),
                           100, 0, -1) || !ABT_CompareWithReferenceDoc(set, TestFolder(root, folder), L"LungMRI4D_Result.twk", 0.0, failureList,
                                             failureCount))
    return twk::abt::TestError(label, failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}

bool ABT_FLEXR_NeckMotionCorrection(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* label = L"ABT_FLEXR_NeckMotionCorrection";
  const wchar_t* folder = L"/FLEXR/NeckMotionCorrection/";
  CDrawDoc* doc = OpenTestDocument(TestPath(root, folder, L"NeckDCE.twk"));
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  VA_FLEXRMC record = ABT_FlexrNeckPreset();
  if (!set || !twk::registration::FLEXRMotionCorrect4D(*set, &record, true, doc->GetActiveOrFirstView(), true) ||
      !ABT_CompareWithReferenceDoc(set, TestFolder(root, folder), L"NeckDCE_Result.twk", 0.0, failureList,
                                   failureCount))
    return twk::abt::TestError(label, failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}
