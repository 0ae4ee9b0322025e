// The segmentation group: principal components of a 4D volume, kidney from the arterial phase,
// rodent holder, lungs on the current time point, whole breast by map fit, two empty steps and the
// abdominal fat, in that order. A test returns false only when a step could not run; differences
// are the harness's entries.
#include <cwctype>
#include <set>
#include <string>
#include <vector>

#include "AbdominalFatOperations.h"
#include "ArterialKidney.h"
#include "BreastOperations.h"
#include "BuildTestDriver.h"
#include "BuildTestHarness.h"
#include "BuildTestSteps.h"
#include "BatchDocuments.h"
#include "SegmentationTests.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "TwkMem.h"
#include "LungOperations.h"
#include "MultimodalWorkflows.h"
#include "SegmentationDialogs.h"
#include "LungPresets.h"
#include "DynamicOperations.h"
#include "paths/FilePaths.h"

using twk::abt::CloseAllTestDocuments;
using twk::abt::OpenTestDocument;
using twk::abt::TestFolder;
using twk::abt::TestPath;

namespace {

// The comparison document of an open document: folder + its file title (its title when it has no
// path yet) with "_Cmp" added and the extension "twk".
CString comparisonPath(const CString& folder, CDrawDoc* doc) {
  CString title = PR_GetFileTitle(doc->GetPathName());
  if (title.IsEmpty()) title = PR_GetFileTitle(doc->GetTitle());
  return folder + PR_AddFileNameSfxChangeExt(title, L"_Cmp", L"twk");
}

std::wstring lowerCase(const CString& text) {
  std::wstring out = static_cast<const wchar_t*>(text);
  for (wchar_t& c : out) c = wchar_t(towlower(c));
  return out;
}

// The file titles of the "_Cmp" documents of the folder, sorted by name.
std::vector<CString> comparisonDocuments(const CString& folder) {
  std::vector<CString> out;
  for (const CString& title : PR_ListFilesInFolder(folder, L"twk", false, true, false)) {
    const std::wstring name = lowerCase(PR_GetFileTitleName(title));
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, L"_cmp") == 0) out.emplace_back(PR_GetFileTitle(title));
  }
  return out;
}

}  // namespace

// ABT_CompareOpenDocsWithCmp: SegmentationTests.h.
bool ABT_CompareOpenDocsWithCmp(const CString& folder, CString* failureList, uint32_t* failureCount) {
  // The list is taken before any comparison document opens.
  const std::vector<CDrawDoc*> results = TW_GetAllDocuments();

  std::set<std::wstring> claimed;
  bool rebaselined = false;
  for (CDrawDoc* result : results) {
    const CString path = comparisonPath(folder, result);
    claimed.insert(lowerCase(PR_GetFileTitle(path)));
    if (ABT_Rebaselining(PR_GetFileTitle(path))) {
      if (!ABT_RebaselineDocument(result, path)) return false;
      rebaselined = true;
      continue;
    }
    CDrawDoc* reference = OpenTestDocument(path);
    if (!reference) return false;
    twk::batch::DocumentScope closeReference(reference);
    bool identical = false;
    if (!TW_DocumentsIdentical(result, reference, &identical)) return false;
    ABT_LogResult(path, identical, failureList, failureCount);
    reference->RedrawAllViews(false);
    if (CDrawSet* set = reference->GetActiveSet())
      for (int i = 0; i < set->NumLayers(); ++i)
        if (CDrawVol* layer = set->GetLayer(i)) layer->FreeViewCaches();
  }
  if (rebaselined) return true;
  for (const CString& stored : comparisonDocuments(folder))
    if (!claimed.count(lowerCase(stored))) ABT_LogResult(folder + stored, false, failureList, failureCount);
  return true;
}

// The principal components of a 4D volume (all of them, without the question) in a new document,
// against "V4D_PCA.twk" with a mean absolute difference of at most 1e-6 per layer.
bool ABT_Vol4D_PCA(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/Vol4D_PCA/";
  auto [source, set, view] = twk::abt::OpenTestView(TestPath(root, folder, L"V4D.twk"));
  if (!source) return false;
  if (!twk::geometry::Volume4DtoPCA(*set, true)) {
    CloseAllTestDocuments();
    return false;
  }
  int others = 0;
  CDrawDoc* made = TW_LocateAnotherVolumetricDoc(&source, 1, &others);
  CDrawSet* components = made ? made->GetActiveSet() : nullptr;
  const bool ran = components && ABT_CompareWithReferenceDoc(components, TestFolder(root, folder), L"V4D_PCA.twk",
                                                              1e-6, failureList, failureCount);
  CloseAllTestDocuments();
  return ran;
}

namespace {

using twk::abt::RecordRestore;

}  // namespace

// The lungs and trachea of the view's time point of a dynamic lung MR, with the group's preset in
// the lung records (put back as they were when the test ends, however it ends), against
// "LungMri_Result.twk".
bool ABT_LungSegCurrTm3D(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/LungSegCurrTm3D/";
  RecordRestore<TW_LUNGSEGPRESET> restore(g_LungSegParms);
  const auto [doc, set, view] = twk::abt::OpenTestView(TestPath(root, folder, L"LungMri.twk"));
  if (!doc) return false;
  VA_SEGLUNG4D& lung = g_LungSegParms.lung;
  lung = VA_SEGLUNG4D{};
  lung.nonuniformityCorrection = 0;
  lung.biasFieldPrecision = 50.0;
  lung.smoothRadius = 2.0;
  lung.airThreshold = 1000.0;
  lung.internal0 = 40.0;
  lung.internal1 = 0;
  lung.bodyFilterRadius = 100.0;
  lung.bodyFilterThreshold = 0.001;
  lung.internal4 = 3;
  lung.lungSplit = 15.0;
  lung.internal5 = 6.0;
  lung.internal6 = 6.0;
  lung.minLungThickness = 0.0;
  lung.correctFringes = 1;
  lung.excludeTrachea = 1;
  lung.outputLungMask = 1;
  VA_SEGTRACHEA4D& trachea = g_LungSegParms.trachea;
  trachea.centralZoneWidth = 30.0;
  trachea.adaptiveFilterRadius = 10.0;
  trachea.filterThreshold = 0.1;
  trachea.minRadius = 5.0;
  trachea.outputTracheaMask = 0;
  const bool ran = twk::tissue::SegmentLungsAndTrachea(*set, true, &lung, &trachea, view) &&
                   ABT_CompareWithReferenceDoc(set, TestFolder(root, folder), L"LungMri_Result.twk", 0.0, failureList,
                                               failureCount);
  CloseAllTestDocuments();
  return ran;
}

// The animals of a multi-animal holder scan, each in a document of its own, against the folder's
// "_Cmp" documents one to one (ABT_CompareOpenDocsWithCmp) after the scan's document is closed.
bool ABT_MouseHolder(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/MouseHolder/";
  const auto [scan, set, view] = twk::abt::OpenTestView(TestPath(root, folder, L"MouseHolder_Coronal.twk"));
  if (!scan) return false;
  VA_MOUSEHOLDERSEG record;
  record.regions = 6;
  record.lowSignalThreshold = 3000;
  record.chamberSeparation = 3.0;
  record.outputCroppedVolumes = 1;
  record.outputAtlas = 1;
  if (!twk::registration::MouseHolderSegmentation(*set, view, true, record)) {
    CloseAllTestDocuments();
    return false;
  }
  scan->RedrawAllViews(false);
  for (int i = 0; i < set->NumLayers(); ++i)
    if (CDrawVol* layer = set->GetLayer(i)) layer->FreeViewCaches();
  twk::batch::closeDocumentNow(scan);
  const bool ran = ABT_CompareOpenDocsWithCmp(TestFolder(root, folder), failureList, failureCount);
  CloseAllTestDocuments();
  return ran;
}

// One kidney segmented on the arterial phase from the document's seed box, the bound found from
// maximum-intensity projections (mode 2, silent), with the group's preset, against
// "KidneyAP_Result.twk".
bool ABT_KidneySegFAP(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/KidneySegFAP/";
  const auto [doc, set, view] = twk::abt::OpenTestView(TestPath(root, folder, L"KidneyAP.twk"));
  if (!doc) return false;
  // The record's fields the dialog does not show keep their start values (the search and bound
  // margins of the automatic bound).
  VA_KIDNEYSEGFAP record;
  VA_SetDefault_SegmentKidneyFAP(&record);
  record.correctNonuniformity = 1;
  record.biasPrecision = 100.0;
  record.blanketCoreLow = 0.75;
  record.blanketPeel = 2.0;
  record.wholeCoreLow = 0.5;
  record.wholePeel = 4.0;
  record.featureRadius = 8.0;
  record.cortexThreshold = 0.025;
  record.collectingSystemThreshold = 0.6;
  const bool ran = twk::kidney::SegmentKidneyFAP(*set, 2, true, view, &record) &&
                   ABT_CompareWithReferenceDoc(set, TestFolder(root, folder), L"KidneyAP_Result.twk", 0.0, failureList,
                                               failureCount);
  CloseAllTestDocuments();
  return ran;
}

// Both breasts of a breast MR by MapFit from the chest-wall contour that the document's two-point
// segment seeds on its sagittal slice, with the presets the program starts its chest-wall seed and
// MapFit records with; the left and right breast layers against the subject's stored masks.
bool ABT_MapFit_WholeBreast(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/MapFit_WholeBreast/";
  const auto [doc, set, view] = twk::abt::OpenTestView(TestPath(root, folder, L"BR001.twk"));
  if (!doc) return false;
  doc->RedrawAllViews(false);
  VA_WHOLEBREASTMAPFIT seed = TW_WholeBreastPreset(1), mapFit = TW_WholeBreastPreset(2);
  bool ran = twk::breast::Sagittal_ChestWallSeed(view, true, &seed) &&
             twk::breast::MapFitBreastSegment(view, true, 1, &mapFit);
  const CVol* left = ran ? set->GetLayerVol(1) : nullptr;
  const CVol* right = ran ? set->GetLayerVol(2) : nullptr;
  if (ran && left && right) {
    const CString leftMask = TestPath(root, folder, L"BR001_LBmask.im");
    const CString rightMask = TestPath(root, folder, L"BR001_RBmask.im");
    ran = ABT_CompareVolumeWithStandard(left, -1, leftMask, 0.0, 1e60, leftMask, failureList, failureCount) &&
          ABT_CompareVolumeWithStandard(right, -1, rightMask, 0.0, 1e60, rightMask, failureList, failureCount);
  } else {
    ran = false;
  }
  CloseAllTestDocuments();
  return ran;
}

// A step that only closes every document.
bool ABT_EmptyTest(CString, CString*, uint32_t*) {
  CloseAllTestDocuments();
  return true;
}

// The subcutaneous and visceral fat, the muscle and the fat inside it of one abdominal CT slice,
// from the closed contour of the abdominal cavity drawn on the slice the document shows, with the
// group's preset, against "Abdomen_Result.twk".
bool ABT_AbdominalFatSeg(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/AbdominalFatSeg/";
  const auto [doc, set, view] = twk::abt::OpenTestView(TestPath(root, folder, L"Abdomen.twk"));
  if (!doc) return false;
  doc->RedrawAllViews(false);
  // The preset: the record's start values, the fields the dialog shows named once more.
  VA_CTFATMASKPARM record;
  record.fatLow = 874;
  record.fatHigh = 1014;
  record.muscleLow = 1015;
  record.muscleHigh = 1097;
  record.smoothRadius = 2.0;
  record.inferiorCropping = 1;
  record.superiorCropping = 1;
  record.boneLow = 1400;
  record.lungHigh = 430;
  record.lungPortionThreshold = 0.02;
  record.holeRemoval = 10;
  record.sfatMaxThickness = 70.0;
  record.sfatExternalSurfaceMaxDepth = 15.0;
  record.sfatStructureMaxDepth = 6.5;
  record.segmentIMAT = 1;
  record.imatMaxThickness = 10.0;
  // No tissue report: a box in the middle of the run would wait for the user.
  record.displayMeasurement = 0;
  const bool ran =
      twk::tissue::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice(*set, true, view, true, &record) &&
      ABT_CompareWithReferenceDoc(set, TestFolder(root, folder), L"Abdomen_Result.twk", 0.0, failureList,
                                  failureCount);
  CloseAllTestDocuments();
  return ran;
}

std::vector<ABT_TEST> ABT_SegmentationTests() {
  return {
      {L"ABT_Vol4D_PCA", {"CDrawSet::Volume4DtoPCA"}, ABT_Vol4D_PCA},
      {L"ABT_KidneySegFAP", {"CDrawSet::SegmentKidneyFAP"}, ABT_KidneySegFAP},
      {L"ABT_MouseHolder", {"CDrawSet::MouseHolderSegmentation"}, ABT_MouseHolder},
      {L"ABT_LungSegCurrTm3D", {"CDrawSet::SegmentLungsAndTrachea"}, ABT_LungSegCurrTm3D},
      {L"ABT_MapFit_WholeBreast", {"CDrawView::Sagittal_ChestWallSeed", "CDrawView::MapFitBreastSegment"},
       ABT_MapFit_WholeBreast},
      {L"ABT_EmptyTest", {}, ABT_EmptyTest},
      {L"ABT_EmptyTest", {}, ABT_EmptyTest},
      {L"ABT_AbdominalFatSeg", {"CDrawSet::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice"},
       ABT_AbdominalFatSeg},
  };
}
