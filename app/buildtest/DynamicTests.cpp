// The dynamic group: the kinetic-model cases (one parametric-map calculation per model and
// variant, its result text and every produced map against stored references), the parametric-map
// batch features, a time-activity curve opened as 4D, liver blood-vessel removal, a Ktrans/Ve
// document saved and reopened, and the aggregation of a 4D volume.
#include <cstring>
#include <utility>
#include <iterator>

#include "AppOptions.h"
#include "BuildTestDriver.h"
#include "BuildTestHarness.h"
#include "BuildTestSteps.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DynExp.h"
#include "ImageOpen.h"
#include "KineticModelHost.h"
#include "KineticSetup.h"
#include "LiverDualInput.h"
#include "MapFeatureBatch.h"
#include "ParametricMaps.h"
#include "TacVolume.h"
#include "TwkUi.h"
#include "Vol.h"
#include "geometry/Dynamic4D.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"

using twk::abt::CloseAllTestDocuments;
using twk::abt::OpenTestDocument;
using twk::abt::TestError;
using twk::abt::TestFolder;
using twk::abt::TestPath;

namespace {

constexpr int kKeep = -1;  // a conversion method the case leaves as it is

// One kinetic-model case: where its data lie and how it sets the host's conversions.
struct DIDU_CASE {
  int model;
  int variant;
  const wchar_t* subfolder;   // under "DIDU", ends with a separator
  const wchar_t* document;    // the 4D document with its ROI
  int tissueMethod;           // kKeep: unchanged
  bool zeroAfterMethod;       // the 8 bytes after the tissue method zeroed
  int ifuncMethod;            // kKeep: unchanged
  const wchar_t* inputFunction;  // loaded from the case folder; null: none
};

// Every case the dynamic group runs, in its order.
constexpr DIDU_CASE kDiduCases[] = {
    {0, 0, L"M0_SignalMeasurements/", L"BP.twk", 0, true, kKeep, nullptr},
    {1, 0, L"M1_Variation/", L"BP.twk", 0, true, kKeep, nullptr},
    {5, 0, L"M5_CustomTimeOfActiveRise/", L"Sample.twk", 0, true, kKeep, nullptr},
    {7, 0, L"M7_T1mappingInversionRecovery/Signed/", L"IR_signed_Sample.twk", 0, false, kKeep, nullptr},
    {7, 1, L"M7_T1mappingInversionRecovery/Modulus/", L"IR_ModulusSample.twk", 0, false, kKeep, nullptr},
    {9, 0, L"M9_ExtendedTofts/", L"KtransVeVa.twk", 2, false, 2, L"Arterial.txt"},
    {10, 0, L"M10_RPFintegration/", L"Sample_RPF.twk", 2, false, 2, nullptr},
    {15, 0, L"M15_DCDI/", L"HDCDI.twk", 2, false, 2, nullptr},
    {16, 0, L"M16_T2_T2star_Mapping/", L"0.twk", 0, false, kKeep, nullptr},
    {17, 0, L"M17_IVIM_Segmented/", L"BreastVol.twk", 0, false, kKeep, nullptr},
    {18, 0, L"M18_IVIM_Free/", L"BreastVol.twk", 0, false, kKeep, nullptr},
    {19, 0, L"M19_ADC/", L"AdcVol.twk", 0, false, kKeep, nullptr},
    {21, 0, L"M21_DDC/", L"AdcVol.twk", 0, false, kKeep, nullptr},
    {25, 0, L"M25_T2_Biexponential/", L"0.twk", 0, false, kKeep, nullptr},
    {26, 0, L"M26_T1rho_MonoExp_var0/", L"KneeT1rho_1.twk", kKeep, false, kKeep, nullptr},
    {26, 1, L"M26_T1rho_MonoExp_var1/", L"KneeT1rho_2.twk", kKeep, false, kKeep, nullptr},
    {28, 0, L"M28_Kurtosis/", L"Kurt.twk", 0, false, kKeep, nullptr},
    {31, 0, L"M31_MRTM2/", L"PetMRTM2.twk", 0, false, 0, nullptr},
    {32, 0, L"M32_FDG_2CM/", L"PetV_M32.twk", 0, false, 0, nullptr},
    {33, 0, L"M33_Sokoloff_short/", L"PetV.twk", 0, false, 0, L"PET_Aif_0dot3.txt"},
    {34, 0, L"M34_Sokoloff_long/", L"PetV.twk", 0, false, 0, L"PET_Aif_0dot3.txt"},
    {43, 0, L"M43_2CXM_GridSimplex/", L"GraspVol.twk", 2, false, 2, nullptr},
    {45, 0, L"M45_2CXM_LLS/", L"GraspVol.twk", 2, false, 2, nullptr},
    {46, 0, L"M46_2CFM_GridSimplex/", L"GraspVol.twk", 2, false, 2, nullptr},
    {47, 0, L"M47_TUM_GridSimplex/", L"GraspVol.twk", 2, false, 2, nullptr},
    {49, 0, L"M49_MR_DCE_ReferenceRegion/", L"RR49.twk", kKeep, false, kKeep, nullptr},
    {50, 0, L"M50_T1rho_Biexp_var0/", L"KneeT1rho_1.twk", kKeep, false, kKeep, nullptr},
    {50, 1, L"M50_T1rho_Biexp_var1/", L"KneeT1rho_2.twk", kKeep, false, kKeep, nullptr},
};

const DIDU_CASE* findCase(int model, int variant) {
  for (const DIDU_CASE& c : kDiduCases)
    if (c.model == model && c.variant == variant) return &c;
  return nullptr;
}

void diduMessage(const wchar_t* text) {
  CString shown = L"ABT_DIDU";
  shown += L" : ";
  shown += text;
  twk::ui().messageBox(shown, L"Tarnwick", MB_OK);
}

// The host's two conversion records and the option "LoadDMDBfromTWK", saved when a case starts
// and put back when it ends, on every path; the option is 1 while the case runs. The whole
// kinetic-model set-up the user had (the input functions the case clears, the block its document
// brings in) is back when the scope ends.
class DiduScope {
 public:
  explicit DiduScope(CDynExp* host) : host_(host), option_(TW_Options().loadDmdbFromTwk) {
    if (host_) {
      tissue_ = host_->tissueConc;
      ifunc_ = host_->ifuncConc;
    }
    TW_EditOptions().loadDmdbFromTwk = 1;
  }
  ~DiduScope() { Restore(); }
  DiduScope(const DiduScope&) = delete;
  DiduScope& operator=(const DiduScope&) = delete;
  void Restore() {
    if (host_) {
      host_->tissueConc = tissue_;
      host_->ifuncConc = ifunc_;
    }
    TW_EditOptions().loadDmdbFromTwk = option_;
  }

 private:
  TW_KINETIC_SETUP_KEEPER setup_;
  CDynExp* host_;
  uint8_t option_;
  VA_CONCCONV tissue_;
  VA_CONCCONV ifunc_;
};

void setConversions(CDynExp& host, const DIDU_CASE& c) {
  if (c.tissueMethod != kKeep) host.tissueConc.method = uint32_t(c.tissueMethod);
  if (c.zeroAfterMethod) std::memset(&host.tissueConc.hct, 0, sizeof host.tissueConc.hct);
  if (c.ifuncMethod != kKeep) host.ifuncConc.method = uint32_t(c.ifuncMethod);
}

// The check of the case document's set; the message of the first problem, or null.
const wchar_t* setProblem(const CDrawSet* set) {
  if (!set || set->NumLayers() != 2) return L"Exactly 2 layers are required";
  const CVol* data = set->GetLayerVol(0);
  const CVol* roi = set->GetLayerVol(1);
  if (!data || !data->frame || !roi || !roi->frame || data->IsROI() || !roi->IsROI())
    return L"Integer volume and ROI are required";
  if (data->T() < 2) return L"4D volume is required";
  return nullptr;
}

// The reference of a produced map: the case folder and the map's title (without the annotations
// the program adds to layer names) with ".im".
CString mapReference(const CString& folder, const CVol* map) {
  CString title = PR_GetFileTitleName(map->name);
  title += L".im";
  CString path = folder;
  path += title;
  return PR_LayerNameRemoveExtraInfo(path);
}

}  // namespace

// One kinetic-model case (see the group's comment): true when it ran to its end, whatever the
// comparisons found; false, after "Didu Model Failed: <model>", when it could not run.
bool ABT_DIDU(CString root, int model, int variant, CString* failureList, uint32_t* failureCount) {
  CDynExp* host = TW_DynExpHost();
  DiduScope scope(host);
  CDrawDoc* doc = nullptr;
  const auto fail = [&](const wchar_t* message) {
    if (message) diduMessage(message);
    scope.Restore();
    PR_DisplayInteger(L"Didu Model Failed:", model);
    CloseAllTestDocuments();
    return false;
  };
  if (!host || !host->IsLoaded()) return fail(L"Dynamic Expreriment Modelling DLL is not present");
  if (!host->ClearInputFunctions()) return fail(nullptr);
  const DIDU_CASE* c = findCase(model, variant);
  if (!c) return fail(L"ABT: Unsupported DIDU model");
  CString folder = TestFolder(root, L"/DIDU/");
  folder += c->subfolder;
  setConversions(*host, *c);
  if (c->inputFunction) {
    CString path = folder;
    path += c->inputFunction;
    if (!host->LoadInputFunction(path)) return fail(L"Failed to load Input Function file");
  }
  CString document = folder;
  document += c->document;
  doc = OpenTestDocument(document);
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!set) return fail(nullptr);
  if (const wchar_t* problem = setProblem(set)) return fail(problem);

  int requested[20];
  std::fill(std::begin(requested), std::end(requested), 1);
  CString text;
  if (!twk::dynamic::ActivateParametricMapCalculation(*set, model, requested, 15, 3, &text, nullptr, false, false, 0))
    return fail(nullptr);
  if (!text.IsEmpty()) {
    CString written, stored;
    written.Format(L"%s%s_var%u.txt", folder.GetString(), L"CmpClpbMsg", unsigned(variant));
    stored.Format(L"%s%s_var%u.txt", folder.GetString(), L"ClpbMsg", unsigned(variant));
    if (!PR_SaveTextToFile(written, text)) return fail(nullptr);
    // A comparison that cannot be made counts as a difference.
    if (!ABT_CompareTextFiles(written, stored, failureList, failureCount))
      ABT_LogResult(stored, false, failureList, failureCount);
  }
  const int earlier = set->NumLayers();
  if (!twk::dynamic::ActivateParametricMapCalculation(*set, model, requested, 15, 2, nullptr, nullptr, false, false, 0))
    return fail(nullptr);
  for (int i = earlier; i < set->NumLayers(); ++i) {
    const CVol* map = set->GetLayerVol(i);
    if (!map) return fail(nullptr);
    const CString reference = mapReference(folder, map);
    if (!ABT_CompareVolumeWithStandard(map, model, reference, 0.001, 1e60, reference, failureList, failureCount))
      return fail(nullptr);
  }
  scope.Restore();
  CloseAllTestDocuments();
  return true;
}

// The parametric-map batch features of a folder of map documents: the table against the stored one.
bool ABT_ParmMapBatchFeatures(CString root, CString* failureList, uint32_t* failureCount) {
  const CString folder = TestPath(root, L"/DIDU/BM3");
  CString result;
  if (!twk::batch::TW_DlgParmMapBatchFeatureAnalysis(true, true, folder, &result)) return false;
  const CString written = TestPath(root, L"/DIDU/BM3/", L"BM3result.txt");
  const CString expected = TestPath(root, L"/DIDU/BM3/", L"checkBM3result.txt");
  if (!PR_SaveTextToFile(written, result)) return false;
  if (!ABT_CompareTextFiles(written, expected, failureList, failureCount))
    ABT_LogResult(expected, false, failureList, failureCount);
  return true;
}

// A time-activity curve opened as a one-voxel 4D MR document, against its stored document.
bool ABT_LoadTacAs4D(CString root, CString* failureList, uint32_t* failureCount) {
  CDrawDoc* doc = TW_OpenTacAs4D(1, TestPath(root, L"/LoadTacAs4D/", L"TestTac.txt"), true);
  if (!doc || !doc->GetActiveSet()) return false;
  if (!ABT_CompareWithReferenceDoc(doc->GetActiveSet(), TestFolder(root, L"/LoadTacAs4D/"), L"LoadTacDoc.twk", 0.0,
                                   failureList, failureCount))
    return false;
  CloseAllTestDocuments();
  return true;
}

// Blood vessels removed from a liver ROI on the last time point shown, against the stored document.
bool ABT_LiverBloodVessels(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/BloodVesselSegmentation/";
  CDrawDoc* doc = OpenTestDocument(TestPath(root, folder, L"Vbvs.twk"));
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  CDrawView* view = doc ? doc->GetActiveOrFirstView() : nullptr;
  int maxT = 0, index = 0;
  if (!set || !set->MaxT(&maxT, &index) || maxT < 1) return false;
  set->VolChangeSlice(view, 1, maxT - 1, 0, 0);
  if (!twk::liver::LiverDCDI_BloodVesselSegment_TimeOfActiveRise(*set, view, true)) return false;
  set->VolChangeSlice(view, 1, 0, 0, 0);
  if (!ABT_CompareWithReferenceDoc(set, TestFolder(root, folder), L"Liver_withoutBloodVessels.twk", 0.0, failureList,
                                   failureCount))
    return false;
  CloseAllTestDocuments();
  return true;
}

// A Ktrans/Ve map document saved without questions and opened again holds the same layers.
bool ABT_KtransVeSaveLoad(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/DIDU/M8_KtransVe/";
  CDrawDoc* original = OpenTestDocument(TestPath(root, folder, L"KtransVe.twk"));
  if (!original) return false;
  const CString saved = TestPath(root, folder, L"SaveKtransVe.twk");
  if (!original->Save(saved, original->GetActiveOrFirstView(), false, false, false)) return false;
  CDrawDoc* reopened = OpenTestDocument(saved);
  bool identical = false;
  if (!reopened || !TW_DocumentsIdentical(original, reopened, &identical)) return false;
  ABT_LogResult(L"TWK Save-Load", identical, failureList, failureCount);
  CloseAllTestDocuments();
  return true;
}

// The mean over every run of equal dynamic values of the base volume, as a new document in the
// temporary work folder, against the stored result.
bool ABT_DynamicAggregate(CString root, CString* failureList, uint32_t* failureCount) {
  const wchar_t* folder = L"/DynamicAggregate/";
  CDrawDoc* doc = OpenTestDocument(TestPath(root, folder, L"V0.twk"));
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  const CVol* base = set ? set->GetBaseVol() : nullptr;
  if (!base) return false;
  CVol* aggregate = VA_AggregateVolume4D(0, true, base, true);
  if (!aggregate) return false;
  aggregate->name = PR_ReplaceFolderInName(PR_AddFileNameSfx(base->name, L"_AggregateResult"),
                                           TW_Options().tempFolder);
  CDrawDoc* result = TW_CreateDocumentFromVolume(&aggregate);
  delete aggregate;  // left only when the document did not take it
  if (!result || !result->GetActiveSet()) return false;
  if (!ABT_CompareWithReferenceDoc(result->GetActiveSet(), TestFolder(root, folder), L"DynamicAggregateResult.twk", 0.0,
                                   failureList, failureCount))
    return false;
  CloseAllTestDocuments();
  return true;
}

std::vector<ABT_TEST> ABT_DynamicTests() {
  // In run order: the kinetic-model cases, then the dynamic features.
  std::vector<ABT_TEST> tests;
  for (const DIDU_CASE& c : kDiduCases) {
    CString label;
    label.Format(L"ABT_DIDU model %d variant %d", c.model, c.variant);
    const int model = c.model, variant = c.variant;
    tests.push_back({label, {"CDrawSet::ActivateParametricMapCalculation"},
                     [model, variant](CString root, CString* failureList, uint32_t* failureCount) {
                       return ABT_DIDU(root, model, variant, failureList, failureCount);
                     }});
  }
  tests.push_back({L"ABT_ParmMapBatchFeatureAnalysis", {"TW_DlgParmMapBatchFeatureAnalysis"}, ABT_ParmMapBatchFeatures});
  tests.push_back({L"ABT_LoadTacAs4D", {"TW_OpenTacAs4D"}, ABT_LoadTacAs4D});
  tests.push_back({L"ABT_LiverBloodVesselSegmentation", {"CDrawSet::LiverDCDI_BloodVesselSegment_TimeOfActiveRise"},
                   ABT_LiverBloodVessels});
  tests.push_back({L"TWK Save-Load", {}, ABT_KtransVeSaveLoad});
  tests.push_back({L"ABT_DynamicAggregate", {}, ABT_DynamicAggregate});
  return tests;
}
