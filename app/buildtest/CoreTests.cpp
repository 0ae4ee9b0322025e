// The core group: loading, white-matter lesions, bias-field correction, region growing, radiomics,
// BiCal, texture maps, dialogs, document files, input functions, linear conversion and ridges.
#include <algorithm>
#include <cwchar>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BuildTestDriver.h"
#include "BuildTestHarness.h"
#include "BuildTestSteps.h"
#include "DrawDoc.h"
#include "AutofocusDialogs.h"
#include "AutofocusPresets.h"
#include "BiasFieldOperations.h"
#include "CommandTable.h"
#include "DicomLoad.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "FilterDialogs.h"
#include "RadiomicsOperations.h"
#include "RoiStat4D.h"
#include "RoiStatisticsOperation.h"
#include "DetectorOperations.h"
#include "TextureOperations.h"
#include "roi/Ridges.h"
#include "BatchFolders.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "registration/Measures.h"
#include "filters/BiasField.h"
#include "filters/TextureMaps.h"

using twk::abt::CloseAllTestDocuments;
using twk::abt::LoadTestDicom;
using twk::abt::OpenTestDocument;
using twk::abt::TestError;
using twk::abt::TestFolder;
using twk::abt::TestPath;

namespace {

// Opens each image of the folder and compares its set with the reference document of the pair.
bool openAndCompare(const CString& root, const wchar_t* folder, const wchar_t* image, const wchar_t* reference,
                    int modality, const wchar_t* label, CString* failureList, uint32_t* failureCount) {
  CDrawDoc* doc = OpenTestDocument(TestPath(root, folder, image), modality);
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!set) return TestError(label, failureList, failureCount);
  if (!ABT_CompareWithReferenceDoc(set, TestFolder(root, folder), reference, 0.0, failureList, failureCount))
    return TestError(label, failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}

}  // namespace

// The four MGH files of a brain segmentation, each against the document of its name.
bool ABT_MGH_Load(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* names[] = {L"T1", L"aparc.a2009s+aseg", L"aparc.DKTatlas+aseg", L"aparc+aseg"};
  for (const wchar_t* name : names) {
    const std::wstring stem = name;
    if (!openAndCompare(root, L"/MGH/", (stem + L".mgz").c_str(), (stem + L".twk").c_str(), 10000, L"ABT_MGH_Load",
                        failureList, failureCount))
      return false;
  }
  return true;
}

// A 4D NIfTI opened as PET and a 3D MPRAGE opened as MR (the modality given where a file has none).
bool ABT_NIFTI_load(CString root, CString* failureList, uint32_t* failureCount) {
  return openAndCompare(root, L"/NIFTI/", L"filtered_func_data.nii", L"NiftiVol4D.twk", 2, L"ABT_NIFTI_load",
                        failureList, failureCount) &&
         openAndCompare(root, L"/NIFTI/", L"MPRAGE_7mm.nii", L"NiftiVol3D.twk", 1, L"ABT_NIFTI_load", failureList,
                        failureCount);
}

// Stored results of the linear conversion (an integer and a real volume) reopened and compared.
bool ABT_VolLinearConv(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* inputs[] = {L"VolLinearConv_Int.twk", L"VolLinearConv_Real.twk"};
  const wchar_t* references[] = {L"Cmp_LinConv_Int.twk", L"Cmp_LinConv_Real.twk"};
  for (int pass = 0; pass < 2; ++pass) {
    CDrawDoc* doc = OpenTestDocument(TestPath(root, L"/VolLinearConversion/", inputs[pass]));
    CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
    if (!set) return TestError(L"ABT_VolLinearConv", failureList, failureCount);
    doc->RedrawAllViews(false);
    if (!ABT_CompareWithReferenceDoc(set, TestFolder(root, L"/VolLinearConversion/"), references[pass], 0.0,
                                     failureList, failureCount))
      return TestError(L"ABT_VolLinearConv", failureList, failureCount);
    CloseAllTestDocuments();
  }
  return true;
}

// A document saved without questions and opened again holds the same layers and vector ROIs.
bool ABT_DocumentSaveLoad(CString root, CString* failureList, uint32_t* failureCount) {
  CDrawDoc* original = OpenTestDocument(TestPath(root, L"/TwkSaveLoad_1/", L"Original.twk"));
  if (!original) return TestError(L"TwkSaveLoad_1", failureList, failureCount);
  const CString saved = TestPath(root, L"/TwkSaveLoad_1/", L"Original_S.twk");
  if (!original->Save(saved, original->GetActiveOrFirstView(), false, false, false))
    return TestError(L"TwkSaveLoad_1", failureList, failureCount);
  CDrawDoc* reopened = OpenTestDocument(saved);
  bool identical = false;
  if (!reopened || !TW_DocumentsIdentical(original, reopened, &identical))
    return TestError(L"TwkSaveLoad_1", failureList, failureCount);
  ABT_LogResult(L"TwkSaveLoad_1", identical, failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}

// N3 of a sagittal T1 under a bias field at scales (subsampling) 2 and 3, each result against its
// stored volume (mean absolute difference at most 0.001); the record keeps what the test set.
bool ABT_TestN3(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/EdgeWave/";
  CDrawDoc* doc = LoadTestDicom(TestPath(root, folder), TestPath(root, folder, L"SAG_MPRAGE_0008.dcm"), DICOMLOAD_3D);
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!set) return TestError(L"ABT_TestN3", failureList, failureCount);
  CDrawView* view = doc->GetActiveOrFirstView();
  VA_N3setBasicParms(&g_N3Parms, 1.0);
  for (unsigned scale : {2u, 3u}) {
    g_N3Parms.subsample = scale;
    if (!twk::filterops::VolProc_N3(*set, view, false) || set->NumLayers() < 2)
      return TestError(L"ABT_TestN3", failureList, failureCount);
    CVol* corrected = set->GetLayerVol(1);
    CString name, label;
    name.Format(L"Sag_Mprage_N3_Scale%u_Build%u.im", scale, 115u);
    label.Format(L"N3 at Scale=%u : ", scale);
    if (!ABT_CompareVolumeWithStandard(corrected, -1, TestPath(root, folder, name), 1e60, 0.001, label, failureList,
                                       failureCount))
      return TestError(L"ABT_TestN3", failureList, failureCount);
    set->DeleteLayerVol(&corrected);
    doc->RedrawAllViews(false);
  }
  CloseAllTestDocuments();
  return true;
}

namespace {

using twk::abt::RecordRestore;

// The eight texture settings in their order: distance metric m, voxel weights w, radius 2.6 (k = 0)
// or 2.2 (k = 1).
template <class Fn>
bool forEachTextureSetting(Fn&& run) {
  for (int m = 0; m <= 1; ++m)
    for (int w = 0; w <= 1; ++w)
      for (int k = 0; k <= 1; ++k)
        if (!run(m, w, k == 0 ? 2.6 : 2.2)) return false;
  return true;
}

}  // namespace

// Texture edge maps of a kidney volume in eight settings, each against its stored volume (largest
// difference 0.001). Each map is deleted after its comparison, so that the second layer is always
// the setting's own map; the edge record is restored.
bool ABT_TestRerazo3D(CString root, CString* failureList, uint32_t* failureCount) {
  RecordRestore<VA_URALEDGE> restore(g_UralEdgeParms);
  const wchar_t* folder = L"/UralMSTG/";
  CDrawDoc* doc = OpenTestDocument(TestPath(root, folder, L"RightKidney.im"));
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  CDrawView* view = doc ? doc->GetActiveOrFirstView() : nullptr;
  if (!set) return TestError(L"ABT_TestRerazo3D", failureList, failureCount);
  const bool ran = forEachTextureSetting([&](int metric, int weights, double radius) {
    g_UralEdgeParms.distanceMetric = metric;
    g_UralEdgeParms.voxelWeights = weights;
    g_UralEdgeParms.lowRadius = g_UralEdgeParms.highRadius = radius;
    g_UralEdgeParms.edgeThreshold = 2.0;
    if (!twk::filterops::TextureEdgeLayer(*set, view, false) || set->NumLayers() < 2) return false;
    CVol* map = set->GetLayerVol(1);
    CString name;
    name.Format(L"RightKidney_%s.im", VA_GetUralEdgeName(&g_UralEdgeParms).GetString());
    const CString standard = TestPath(root, folder, name);
    if (!ABT_CompareVolumeWithStandard(map, -1, standard, 0.001, 1e60, standard, failureList, failureCount))
      return false;
    set->DeleteLayerVol(&map);
    doc->RedrawAllViews(false);
    return true;
  });
  if (!ran) return TestError(L"ABT_TestRerazo3D", failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}

// Multi-scale texture gradient maps of the kidney volume in eight settings (real voxels required),
// each against its stored volume; the gradient record is restored.
bool ABT_TestUralMSTG(CString root, CString* failureList, uint32_t* failureCount) {
  RecordRestore<VA_URALGRAD> restore(g_MultiscaleTextureGradParms);
  g_MultiscaleTextureGradParms.magnitude = 0;
  const wchar_t* folder = L"/UralMSTG/";
  CDrawDoc* doc = OpenTestDocument(TestPath(root, folder, L"RightKidney.im"));
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  CDrawView* view = doc ? doc->GetActiveOrFirstView() : nullptr;
  if (!set) return TestError(L"ABT_TestUralMSTG", failureList, failureCount);
  doc->RedrawAllViews(false);
  const bool ran = forEachTextureSetting([&](int metric, int weights, double radius) {
    VA_URALGRAD& r = g_MultiscaleTextureGradParms;
    r.metric = metric;
    r.weights = weights;
    r.lowRadius = r.highRadius = radius;
    if (!twk::filterops::TextureGradientLayer(*set, view, nullptr, &r, true, false, false) || set->NumLayers() < 2)
      return false;
    CVol* map = set->GetLayerVol(1);
    if (!map || !map->frame || map->frame->type != FRM_REAL) return false;
    CString name;
    name.Format(L"RightKidney_%s.im", VA_GetUralGradName(&r).GetString());
    if (!ABT_CompareVolumeWithStandard(map, -1, TestPath(root, folder, name), 0.001, 1e60, name, failureList,
                                       failureCount))
      return false;
    set->DeleteLayerVol(&map);
    doc->RedrawAllViews(false);
    return true;
  });
  if (!ran) return TestError(L"ABT_TestUralMSTG", failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}

// Bright ridges of a tau PET (ridge skeletons at the base resolution, smoothing radius 8 voxels)
// into a new document, against its reference document.
bool ABT_SegmentRidges(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/PET_ridges/";
  CDrawDoc* doc = OpenTestDocument(TestPath(root, folder, L"pet_tau.twk"));
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  VA_RIDGEPARM record{0, 1.0, 8.0, 0, 1, 2, 0.0};
  if (!set || !twk::seg::SegmentRidges(*set, true, &record, true))
    return TestError(L"ABT_SegmentRidges", failureList, failureCount);
  int count = 0;
  CDrawDoc* ridges = TW_LocateAnotherVolumetricDoc(&doc, 1, &count);
  if (!ridges || !ridges->GetActiveSet() ||
      !ABT_CompareWithReferenceDoc(ridges->GetActiveSet(), TestFolder(root, folder), L"tau_ridges.twk", 0.0, failureList,
                                   failureCount))
    return TestError(L"ABT_SegmentRidges", failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}

namespace {

// The user options dialog belongs to the program's windows: the build test reaches it through the
// command table's binding, asking for the silent apply. False when it is not bound.
bool applyUserOptionsSilently() {
  const TW_OPERATION_BINDING* binding = TW_FindBinding("TW_DlgUserOpt");
  if (!binding || !binding->run) return false;
  std::vector<TW_COMMAND_ARG> args(1);
  args[0].kind = TW_COMMAND_ARG::Kind::Bool;
  args[0].number = 1;
  TW_COMMAND_CALL call;
  call.args = &args;
  binding->run(call);
  return true;
}

}  // namespace

// The dialogs of the core on a dynamic series with an ROI, each of which must run: the operand
// choice of a non-ROI volume and an ROI, the user options applied silently, the ROI statistics in
// 3D and 4D, and the AutoFocus 4D and 3D parameter dialogs applied silently on the records of the
// view commands "AutoFocus Motion Correction (4D)" and "Mutual Info with AutoFocus". No comparison.
bool ABT_CoreDialogs(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* label = L"ABT_CoreDialogs";
  CDrawDoc* doc = OpenTestDocument(TestPath(root, L"/DIDU/M0_SignalMeasurements/", L"BP.twk"));
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  CDrawView* view = doc ? doc->GetActiveOrFirstView() : nullptr;
  if (!set || !view) return TestError(label, failureList, failureCount);
  doc->RedrawAllViews(false);
  CVol* volume = nullptr;
  CVol* roi = nullptr;
  if (!set->WorkVolNonROIandROI(false, false, true, &volume, &roi) || !volume || !roi)
    return TestError(label, failureList, failureCount);
  if (!applyUserOptionsSilently()) return TestError(label, failureList, failureCount);
  if (!twk::roiops::RoiStatistics(*set, view, 1, true, TW_DlgRoiStat4D) ||
      !twk::roiops::RoiStatistics(*set, view, 2, true, TW_DlgRoiStat4D))
    return TestError(label, failureList, failureCount);
  const SPC spacing = volume->spc;
  if (!TW_DlgAutofocus4D(&g_AF4DBuildTest, 0, &spacing, volume->D() == 1, true) ||
      !TW_DlgAutofocus3D(&g_AF3DBuildTest, nullptr, nullptr, &spacing, nullptr, true))
    return TestError(label, failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}

// 2D radiomics of an integer kidney volume and a real PET volume, each over its ROI, to the clipboard;
// the clipboard's table is written to the pass's "_cmp" file and compared with its "_base" file.
// Each pass's record is put back after the feature run. A failing step (no document or view, the
// operation, a clipboard without text, the file write) returns false with no entry of its own.
bool ABT_Radiomics2D(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/Radiomics2D/";
  struct Pass {
    const wchar_t* document;
    VA_PARM_RADIOM2D* record;
    double low, high, width;
    uint8_t clip;
    const wchar_t *produced, *expected, *label;
  };
  const Pass passes[] = {
      {L"KidneyINT.twk", &g_Radiom2DInt, 12, 80, 1.5, 0, L"Radiomics2D_srcINT_cmp.txt", L"Radiomics2D_srcINT_base.txt",
       L"ABT_Radiomics2D_INT"},
      {L"PetFDG4D_cropped.twk", &g_Radiom2DReal, 305, 118000, 1180, 1, L"Radiomics2D_srcREAL_cmp.txt",
       L"Radiomics2D_srcREAL_base.txt", L"ABT_Radiomics2D_REAL"},
  };
  for (const Pass& pass : passes) {
    CDrawDoc* doc = OpenTestDocument(TestPath(root, folder, pass.document));
    CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
    if (!set) return false;
    doc->RedrawAllViews(false);
    CDrawView* view = doc->GetActiveOrFirstView();
    if (!view) return false;
    bool ran = false;
    {
      RecordRestore<VA_PARM_RADIOM2D> restore(*pass.record);
      VA_PARM_RADIOM2D& r = *pass.record;
      r.discretisation.rangeLow = pass.low;
      r.discretisation.rangeHigh = pass.high;
      r.discretisation.binWidth = pass.width;
      r.discretisation.clip = pass.clip;
      r.glcm = r.symmetric = r.glrlm = r.firstOrder = 1;
      std::wcsncpy(r.distances, L"1", sizeof r.distances / sizeof r.distances[0]);
      r.weights = 1;
      r.headerRow = 1;
      r.toFile = 0;
      r.toClipboard = 1;
      ran = twk::filterops::Radiomics2Dfeatures(*set, true, view, false);
    }
    if (!ran) return false;
    char* text = PR_LoadStrFromClipboard();
    const CString produced = TestPath(root, folder, pass.produced);
    const bool written = text && *text && PR_FileSave(produced, text);
    pf_free(&text);
    if (!written) return false;
    if (!ABT_CompareTextFiles(produced, TestPath(root, folder, pass.expected), failureList, failureCount, pass.label))
      return false;
    CloseAllTestDocuments();
  }
  return true;
}

namespace {

// The expected values of the BiCal cases ("Bical/expected_values.txt"): one line a case, its file
// name and its numbers. They belong to the phantoms, so a re-baseline run writes them (with the
// measured values) and verify_references.py checks them.
bool readExpectedValues(const CString& path, const std::string& name, std::vector<double>* values) {
  std::ifstream in(path.toUtf8());
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first;
    if (!(fields >> first) || first != name) continue;
    values->clear();
    for (double v; fields >> v;) values->push_back(v);
    return true;
  }
  return false;
}

bool writeExpectedValues(const CString& path, const std::string& name, const std::vector<double>& values) {
  std::vector<std::string> lines;
  {
    std::ifstream in(path.toUtf8());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(name + " ", 0) != 0 && !line.empty()) lines.push_back(line);
  }
  std::ostringstream entry;
  entry.precision(17);
  entry << name;
  for (double v : values) entry << ' ' << v;
  lines.push_back(entry.str());
  std::sort(lines.begin(), lines.end());
  std::ofstream out(path.toUtf8(), std::ios::trunc);
  for (const std::string& line : lines) out << line << '\n';
  return bool(out);
}

// The record of the BiCal cases: what every variant shares, then the variant's own values.
VA_BICALZF bicalRecord(int variant) {
  VA_BICALZF r;
  r.processingScale = 1.0;
  r.separation = 0;
  r.maxCorrection = 10;
  r.backgroundTransition = 10;
  r.gradientRadius = 3.0;
  r.outputReal = 1;
  r.outputField = r.outputWorkMask = r.allDocuments = 0;
  struct Row {
    int basis;
    double precision, air, low;
    uint8_t adaptive;
    double edge, inclusion, eps;
  };
  static const Row rows[] = {{0, 300, 0, 0, 0, 0, 0, -1.0}, {0, 300, 0, 0, 0, 0, 0, -1.0}, {0, 300, 0, 0, 0, 0, 0, -1.0},
                             {0, 90, 2, 2, 1, 0, 0, 0.01},    {0, 80, 2, 4, 1, 0, 0, 0.01},    {4, 100, 2, 5, 1, 4, 0, 0.01}};
  const Row& v = rows[variant];
  r.basis = v.basis;
  r.fieldPrecision = v.precision;
  r.airLevel = v.air;
  r.lowSignal = v.low;
  r.adaptiveEdge = v.adaptive;
  r.edgeLevel = v.edge;
  r.gradientInclusion = v.inclusion;
  r.regionSmoothEps = v.eps;
  return r;
}

}  // namespace

// BiCal of a checkerboard under a bias field along x, y or z (variants 0, 1, 2): the corrected
// volume (the last layer) against the checkerboard "Rchecker128.im" by its largest and mean absolute
// difference, bounded by the case's expected values. A re-baseline run writes the measured values
// (a ten-thousandth above, for the rounding of another run) as the expected ones and the corrected
// volume beside them ("<case>_BiCal.im") for the check.
bool ABT_BicalChecker(CString root, int variant, CString* failureList, uint32_t* failureCount) {
  static const wchar_t* const names[] = {L"Rchecker128_ExpLinX.im", L"Rchecker128_ExpLinY.im", L"Rchecker128_ExpLinZ.im"};
  const wchar_t* label = L"ABT_Bical";
  if (variant < 0 || variant > 2) return TestError(label, failureList, failureCount);
  const wchar_t* folder = L"/Bical/";
  CDrawDoc* doc = OpenTestDocument(TestPath(root, folder, names[variant]));
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!set) return TestError(label, failureList, failureCount);
  doc->RedrawAllViews(false);
  if (!doc->GetActiveOrFirstView()) return TestError(label, failureList, failureCount);
  VA_BICALZF record = bicalRecord(variant);
  if (!twk::filterops::Bical(*set, 1, &record) || set->NumLayers() < 2) return TestError(label, failureList, failureCount);
  const CVol* corrected = set->GetLayerVol(set->NumLayers() - 1);
  const CString standard = TestPath(root, folder, L"Rchecker128.im");
  const CString expectedPath = TestPath(root, folder, L"expected_values.txt");
  const std::string name = CString(names[variant]).toUtf8();
  if (ABT_Rebaselining(L"expected_values.txt")) {
    std::unique_ptr<CVol> truth(VA_RAW_LoadVolume(standard, nullptr, nullptr, nullptr, false));
    if (!truth || !truth->frame || !corrected || !corrected->frame) return TestError(label, failureList, failureCount);
    const FRAME* pair[2] = {corrected->frame, truth->frame};
    double largest = 0, mean = 0;
    if (!VA_VolMaxDiff(corrected->frame, truth->frame, &largest, nullptr, nullptr, nullptr, false) ||
        !VA_VolumeSingleMeasurement(2, pair, nullptr, VA_SINGLEMEASURE_MEANABSDIFF, &mean, false))
      return TestError(label, failureList, failureCount);
    CString result = TestPath(root, folder, names[variant]);
    result = result.Left(result.GetLength() - 3) + L"_BiCal.im";
    if (!ABT_NoteRebaselined(result, twk::batch::SaveVolumeAsNifti(corrected, result, -1, nullptr, false)) ||
        !ABT_NoteRebaselined(expectedPath, writeExpectedValues(expectedPath, name, {largest * 1.0001, mean * 1.0001})))
      return TestError(label, failureList, failureCount);
    CloseAllTestDocuments();
    return true;
  }
  std::vector<double> bounds;
  if (!readExpectedValues(expectedPath, name, &bounds) || bounds.size() != 2)
    return TestError(label, failureList, failureCount);
  bool passed = false;
  if (!corrected || !corrected->CompareToStandard(-1, standard, bounds[0], bounds[1], &passed))
    return TestError(label, failureList, failureCount);
  ABT_LogResult(names[variant], passed, failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}

std::vector<ABT_TEST> ABT_CoreTests() {
  // In run order. A row without a run is a test not built yet; it is NOT AVAILABLE.
  return {
      {L"ABT_MGH_Load", {}, ABT_MGH_Load},
      {L"ABT_WMlesionsFLAIR", {}, {}},
      {L"ABT_TestN3", {"CDrawSet::VolProc_N3"}, ABT_TestN3},
      {L"ABT_EdgeWave", {"CDrawSet::VolumeWMseedBasic"}, {}},
      {L"ABT_EdgeWaveSingleSlice", {}, {}},
      {L"ABT_Radiomics2D", {"CDrawSet::Radiomics2Dfeatures"}, ABT_Radiomics2D},
      {L"ABT_Bical Rchecker128_ExpLinX.im", {"CDrawSet::Bical"},
       [](CString root, CString* list, uint32_t* count) { return ABT_BicalChecker(root, 0, list, count); }},
      {L"ABT_Bical Rchecker128_ExpLinY.im", {"CDrawSet::Bical"},
       [](CString root, CString* list, uint32_t* count) { return ABT_BicalChecker(root, 1, list, count); }},
      {L"ABT_Bical Rchecker128_ExpLinZ.im", {"CDrawSet::Bical"},
       [](CString root, CString* list, uint32_t* count) { return ABT_BicalChecker(root, 2, list, count); }},
      {L"ABT_Bical brain variant 4", {}, {}},
      {L"ABT_Bical brain variant 3", {}, {}},
      {L"ABT_Bical brain variant 5", {}, {}},
      {L"ABT_TestUralMSTG", {"CDrawSet::TextureGradientLayer"}, ABT_TestUralMSTG},
      {L"ABT_NIFTI_load", {}, ABT_NIFTI_load},
      {L"ABT_CoreDialogs", {"TW_DlgUserOpt"}, ABT_CoreDialogs},
      {L"TwkSaveLoad_1", {}, ABT_DocumentSaveLoad},
      {L"ABT_IDIF", {"CDrawSet::GetIDIF_OmniDir"}, {}},
      {L"ABT_TestRerazo3D", {"CDrawSet::TextureEdgeLayer"}, ABT_TestRerazo3D},
      {L"ABT_VolLinearConv", {}, ABT_VolLinearConv},
      {L"ABT_SegmentRidges", {"CDrawSet::SegmentRidges"}, ABT_SegmentRidges},
  };
}
