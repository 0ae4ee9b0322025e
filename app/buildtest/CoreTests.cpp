// The core group: loading, white-matter lesions, bias-field correction, region growing, radiomics,
// BiCal, texture maps, dialogs, document files, input functions, linear conversion and ridges.
#include <algorithm>
#include <cmath>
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
#include "PfHolder.h"
#include "RadiomicsOperations.h"
#include "RoiStat4D.h"
#include "RoiStatisticsOperation.h"
#include "DetectorOperations.h"
#include "TextureOperations.h"
#include "roi/Ridges.h"
#include "BatchFolders.h"
#include "BrainMaskOperations.h"
#include "BrainOperations.h"
#include "EdgeWaveOperations.h"
#include "VesselInputFunction.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "ops/VolumeOps.h"
#include "registration/Measures.h"
#include "roi/EdgeWave.h"
#include "filters/BiasField.h"
#include "filters/NonUniformity.h"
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

// White-matter lesions of a FLAIR (variant 4 of the lesion search, N3 first) against the stored
// lesion document: the set with the lesion, grey-matter, ventricle and white-matter layers. The two
// fields the test leaves alone (the largest white-matter component only, the bright grey-matter
// factor) keep the record's defaults.
bool ABT_WMlesionsFLAIR(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* label = L"ABT_WMlesionsFLAIR";
  const wchar_t* folder = L"/WMlesionsFLAIR/";
  const auto [doc, set, view] = twk::abt::OpenTestView(TestPath(root, folder, L"C_3D_FLAIR.twk"));
  if (!doc) return TestError(label, failureList, failureCount);
  VA_WMLVENTRSEG record;
  record.AlgoVersion = 4;
  record.DoN3 = 1;
  VA_N3setBasicParms(&record.N3parms, 2.0);
  record.AF3Dparms = VA_AF3D();
  record.BmCoreSiLo = 0.4;
  record.BmCoreSiHi = 1.5;
  record.BmPeel = 2.9;
  record.BmGrow = 6.4;
  record.StemWeightThr = 0.05;
  record.VentPeel = 2.0;
  record.VentGrow = 3.0;
  record.VentMaxCC = 1;
  record.UseWMseedForNormVoxels = 1;
  record.WmDeflateToNormal = 5.0;
  record.WMLThresholdStddevMult = 2.0;
  record.WMLzoneDeflate = 3.0;
  record.WMLminSize = 12.0;
  if (!TW_SegmentFlairLesions(set, true, view, &record) ||
      !ABT_CompareWithReferenceDoc(set, TestFolder(root, folder), L"C_3D_FLAIR_WMlesions.twk", 0.0, failureList,
                                   failureCount))
    return TestError(label, failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}

namespace {

// The EdgeWave record of the region-growing tests: what the brain volume and the single slice share.
VA_EW edgeWaveRecord(bool mode3D, double low, double high, double peel, double grow) {
  VA_EW r = VA_EdgeWaveBasicParms(low, high, peel, grow);
  r.mode3D = mode3D;
  return r;
}

}  // namespace

// EdgeWave of a sagittal T1 after N3 (the uncorrected layer removed) from its white-matter seed, in
// four variants: without edges, with texture edges of threshold 30, 60 and 90, the last with
// competitive growth from the seed's components (the others keep the largest component). Each result set against the variant's document; the mask
// is removed before the next variant. g_N3Parms keeps what the test set.
bool ABT_EdgeWave(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* label = L"ABT_EdgeWave";
  const wchar_t* folder = L"/EdgeWave/";
  CDrawDoc* doc = LoadTestDicom(TestPath(root, folder), TestPath(root, folder, L"SAG_MPRAGE_0008.dcm"), DICOMLOAD_3D);
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  CVol* vol = set ? set->WorkVolNonRoi() : nullptr;
  if (!vol || !set->VolChangeSlice(nullptr, 7, 0, vol->D() / 2, 3)) return TestError(label, failureList, failureCount);
  doc->RedrawAllViews(false);
  CDrawView* view = doc->GetActiveOrFirstView();
  if (!view) return TestError(label, failureList, failureCount);
  VA_N3setBasicParms(&g_N3Parms, 3.0);
  if (!twk::filterops::VolProc_N3(*set, view, false) || set->NumLayers() < 2 || !set->RemoveLayer(0, true))
    return TestError(label, failureList, failureCount);
  doc->RedrawAllViews(false);
  if (!twk::brain::VolumeWMseedBasic(*set, view)) return TestError(label, failureList, failureCount);
  for (int i = 0; i < 4; ++i) doc->RedrawAllViews(false);
  for (unsigned variant = 0; variant <= 3; ++variant) {
    VA_EW record = edgeWaveRecord(true, 0.528, 1.35, 2.9, 6.4);
    record.useEdges = variant >= 1;
    if (variant >= 1) record.edge.edgeThreshold = 30.0 * variant;
    record.competitiveGrowth = variant == 3;
    record.connectedComponents = variant == 3 ? 2 : 0;
    CString reference;
    reference.Format(L"Sag_Mprage_EdgeWave%u_Build%u.twk", variant, 115u);
    if (!twk::seg::EdgeWave(*set, true, true, view, &record) ||
        !ABT_CompareWithReferenceDoc(set, TestFolder(root, folder), reference, 0.0, failureList, failureCount) ||
        set->NumLayers() < 2 || !set->RemoveLayer(1, true))
      return TestError(label, failureList, failureCount);
    doc->RedrawAllViews(false);
  }
  CloseAllTestDocuments();
  return true;
}

// EdgeWave in 2D on one axial slice from the seed box it holds, against "SingleSliceResult.twk".
bool ABT_EdgeWaveSingleSlice(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* label = L"ABT_EdgeWaveSingleSlice";
  const wchar_t* folder = L"/EdgeWave/";
  CloseAllTestDocuments();
  const auto [doc, set, view] = twk::abt::OpenTestView(TestPath(root, folder, L"SingleSlice.twk"));
  if (!doc) return TestError(label, failureList, failureCount);
  VA_EW record = edgeWaveRecord(false, 0.5, 1.4, 2.0, 3.0);
  if (!twk::seg::EdgeWave(*set, true, true, view, &record) ||
      !ABT_CompareWithReferenceDoc(set, TestFolder(root, folder), L"SingleSliceResult.twk", 0.0, failureList,
                                   failureCount))
    return TestError(label, failureList, failureCount);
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
  const auto [doc, set, view] = twk::abt::OpenTestView(TestPath(root, L"/DIDU/M0_SignalMeasurements/", L"BP.twk"));
  if (!doc) return TestError(label, failureList, failureCount);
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
    twk::PfHolder<char> text(PR_LoadStrFromClipboard());
    const CString produced = TestPath(root, folder, pass.produced);
    const bool written = text && *text && PR_FileSave(produced, text);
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

namespace {

// The corrected volume beside its input, "<input stem>_BiCal.im", for the independent check of a
// re-baseline run; noted for the re-baseline script.
bool saveCorrectedForCheck(const CVol* corrected, const CString& input) {
  const int dot = input.ReverseFind(L'.');
  const CString path = (dot > 0 ? input.Left(dot) : input) + L"_BiCal.im";
  return ABT_NoteRebaselined(path, twk::batch::SaveVolumeAsNifti(corrected, path, -1, nullptr, false));
}

// The measures of a brain variant: the blob and voxel CJV of the corrected volume over the two
// tissue ROIs, and the misclassified portion of their optimal threshold separation, the thresholds
// one signal unit apart (the step as a fraction of the range of the two ROIs' values). False when a
// measure cannot be computed (no third volume layer among them).
bool brainMeasures(const CVol* corrected, const CVol* first, const CVol* second, std::vector<double>* values) {
  if (!corrected || !corrected->frame || !first || !first->frame || !second || !second->frame) return false;
  double blob = 0, voxel = 0, separation = 0;
  double lo[2] = {0, 0}, hi[2] = {0, 0};
  if (!VA_CalculateCJV(corrected->frame, first->frame, second->frame, &blob, &voxel) ||
      !VA_VolMinMax(corrected->frame, 0, first->frame, &lo[0], &hi[0]) ||
      !VA_VolMinMax(corrected->frame, 0, second->frame, &lo[1], &hi[1]))
    return false;
  const double range = std::max(hi[0], hi[1]) - std::min(lo[0], lo[1]);
  const double step = range > 1.0 ? 1.0 / range : 1.0;
  if (!VA_OptimalLabelSeparation(corrected->frame, 0, step, first->frame, second->frame, false, &separation, nullptr))
    return false;
  *values = {blob, voxel, separation};
  return true;
}

}  // namespace

// BiCal of six cases (variants 0 to 5), each run on the active set with the variant's record and
// logged under its file name:
// - 0, 1, 2: a checkerboard under a bias field along x, y or z. The corrected volume (the last
//   layer) against the checkerboard "Rchecker128.im" by its largest and mean absolute difference,
//   bounded by the case's expected values.
// - 3, 4, 5: a brain document of a T1 volume, a white-matter and a grey-matter ROI. The blob and
//   voxel CJV and the separation of the corrected volume over the second and third layers (the
//   third only when the set holds exactly four layers) within 0.0001, 0.0001 and 0.00001 of the
//   case's expected values.
// The expected values belong to the phantoms ("Bical/expected_values.txt"): a re-baseline run writes
// the measured ones (the checkerboard bounds a ten-thousandth above, for the rounding of another
// run) and the corrected volume beside its input ("<case>_BiCal.im") for the independent check.
bool ABT_Bical(CString root, int variant, CString* failureList, uint32_t* failureCount) {
  static const wchar_t* const names[] = {L"Rchecker128_ExpLinX.im", L"Rchecker128_ExpLinY.im",
                                         L"Rchecker128_ExpLinZ.im", L"Brain_BiasY.twk",
                                         L"Brain_BiasXZ.twk",       L"Brain_BiasCoil.twk"};
  const wchar_t* label = L"ABT_Bical";
  if (variant < 0 || variant > 5) return TestError(label, failureList, failureCount);
  const bool checker = variant <= 2;
  const wchar_t* folder = L"/Bical/";
  const CString input = TestPath(root, folder, names[variant]);
  CDrawDoc* doc = OpenTestDocument(input);
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!set) return TestError(label, failureList, failureCount);
  doc->RedrawAllViews(false);
  if (!doc->GetActiveOrFirstView()) return TestError(label, failureList, failureCount);
  VA_BICALZF record = bicalRecord(variant);
  if (!twk::filterops::Bical(*set, 1, &record) || set->NumLayers() < 2) return TestError(label, failureList, failureCount);
  const int layers = set->NumLayers();
  const CVol* second = set->GetLayerVol(1);
  const CVol* third = layers == 4 ? set->GetLayerVol(2) : nullptr;
  const CVol* corrected = set->GetLayerVol(layers - 1);
  const CString standard = TestPath(root, folder, L"Rchecker128.im");
  const CString expectedPath = TestPath(root, folder, L"expected_values.txt");
  const std::string name = CString(names[variant]).toUtf8();
  std::vector<double> measured;
  if (checker && ABT_Rebaselining(L"expected_values.txt")) {
    std::unique_ptr<CVol> truth(VA_RAW_LoadVolume(standard, nullptr, nullptr, nullptr, false));
    if (!truth || !truth->frame || !corrected || !corrected->frame) return TestError(label, failureList, failureCount);
    const FRAME* pair[2] = {corrected->frame, truth->frame};
    double largest = 0, mean = 0;
    if (!VA_VolMaxDiff(corrected->frame, truth->frame, &largest, nullptr, nullptr, nullptr, false) ||
        !VA_VolumeSingleMeasurement(2, pair, nullptr, VA_SINGLEMEASURE_MEANABSDIFF, &mean, false))
      return TestError(label, failureList, failureCount);
    measured = {largest * 1.0001, mean * 1.0001};
  } else if (!checker && !brainMeasures(corrected, second, third, &measured)) {
    return TestError(label, failureList, failureCount);
  }
  if (ABT_Rebaselining(L"expected_values.txt")) {
    if (!saveCorrectedForCheck(corrected, input) ||
        !ABT_NoteRebaselined(expectedPath, writeExpectedValues(expectedPath, name, measured)))
      return TestError(label, failureList, failureCount);
    CloseAllTestDocuments();
    return true;
  }
  std::vector<double> expected;
  if (!readExpectedValues(expectedPath, name, &expected) || expected.size() != (checker ? 2u : 3u))
    return TestError(label, failureList, failureCount);
  bool passed = false;
  if (checker) {
    if (!corrected || !corrected->CompareToStandard(-1, standard, expected[0], expected[1], &passed))
      return TestError(label, failureList, failureCount);
  } else {
    passed = std::fabs(measured[0] - expected[0]) <= 0.0001 && std::fabs(measured[1] - expected[1]) <= 0.0001 &&
             std::fabs(measured[2] - expected[2]) <= 0.00001;
  }
  ABT_LogResult(names[variant], passed, failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}

// The image-derived input function of a dynamic liver series: the portal vein tracked from the seed
// box the document holds (no question), against "Liver_DCDI_PV.twk".
bool ABT_IDIF(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* label = L"ABT_IDIF";
  const wchar_t* folder = L"/IDIF/";
  const auto [doc, set, view] = twk::abt::OpenTestView(TestPath(root, folder, L"Liver_DCDI_IDIFtest.twk"));
  if (!doc) return TestError(label, failureList, failureCount);
  VA_IDIFOMNIDIR record;
  record.conversion = 0;
  record.reserved = 2.0;
  record.maxLength = 15.0;
  record.minDiameter = record.maxDiameter = 7.5;
  record.maxTurn = 30.0;
  record.bidirectional = 1;
  record.adaptive = 1;
  record.norm = 2;
  record.peakTimeTolerance = 10.0;
  record.peakLowThreshold = 80.0;
  record.higherSignal = 0;
  record.higherPercentage = 100.0;
  record.higherVolume = 200.0;
  record.trackingMap = 0;
  if (!twk::dynorgan::GetIDIF_OmniDir(*set, view, &record, nullptr, true) ||
      !ABT_CompareWithReferenceDoc(set, TestFolder(root, folder), L"Liver_DCDI_PV.twk", 0.0, failureList,
                                   failureCount))
    return TestError(label, failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}

std::vector<ABT_TEST> ABT_CoreTests() {
  const auto bicalRow = [](const wchar_t* label, int variant) {
    return ABT_TEST{label, {"CDrawSet::Bical"}, [variant](CString root, CString* list, uint32_t* count) {
                      return ABT_Bical(root, variant, list, count);
                    }};
  };
  // In run order. A row without a run is a test not built yet; it is NOT AVAILABLE.
  return {
      {L"ABT_MGH_Load", {}, ABT_MGH_Load},
      {L"ABT_WMlesionsFLAIR", {"CDrawSet::SegmentFlairLesionsAlgo2"}, ABT_WMlesionsFLAIR},
      {L"ABT_TestN3", {"CDrawSet::VolProc_N3"}, ABT_TestN3},
      {L"ABT_EdgeWave", {"CDrawSet::VolProc_N3", "CDrawSet::VolumeWMseedBasic", "CDrawSet::EdgeWave"}, ABT_EdgeWave},
      {L"ABT_EdgeWaveSingleSlice", {"CDrawSet::EdgeWave"}, ABT_EdgeWaveSingleSlice},
      {L"ABT_Radiomics2D", {"CDrawSet::Radiomics2Dfeatures"}, ABT_Radiomics2D},
      bicalRow(L"ABT_Bical Rchecker128_ExpLinX.im", 0),
      bicalRow(L"ABT_Bical Rchecker128_ExpLinY.im", 1),
      bicalRow(L"ABT_Bical Rchecker128_ExpLinZ.im", 2),
      bicalRow(L"ABT_Bical brain variant 4", 4),
      bicalRow(L"ABT_Bical brain variant 3", 3),
      bicalRow(L"ABT_Bical brain variant 5", 5),
      {L"ABT_TestUralMSTG", {"CDrawSet::TextureGradientLayer"}, ABT_TestUralMSTG},
      {L"ABT_NIFTI_load", {}, ABT_NIFTI_load},
      {L"ABT_CoreDialogs", {"TW_DlgUserOpt"}, ABT_CoreDialogs},
      {L"TwkSaveLoad_1", {}, ABT_DocumentSaveLoad},
      {L"ABT_IDIF", {"CDrawSet::GetIDIF_OmniDir"}, ABT_IDIF},
      {L"ABT_TestRerazo3D", {"CDrawSet::TextureEdgeLayer"}, ABT_TestRerazo3D},
      {L"ABT_VolLinearConv", {}, ABT_VolLinearConv},
      {L"ABT_SegmentRidges", {"CDrawSet::SegmentRidges"}, ABT_SegmentRidges},
  };
}
