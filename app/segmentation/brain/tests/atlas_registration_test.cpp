// The atlas recipes headless with a scripted UI: the stage records, every refusal of the brain and
// hip recipes, the overlay of atlas layers by a known flow field against scipy's map_coordinates,
// the CerebrA+ assembly against numpy, the hip documents told apart and prepared, and Stage 1 on
// mricron-data's ch2 brain moved by a known rigid transform.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <cstring>
#include <cwchar>
#include <vector>

#include "AtlasRegistration.h"
#include "AutofocusPresets.h"
#include "CommandTable.h"
#include "EscAfter.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "FlexrPresets.h"
#include "OperationsTestKit.h"
#include "PresetSnapshot.h"
#include "PythonRun.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TestTools.h"
#include "TwkMem.h"
#include "registration/Reslice.h"
#include "volume/VoxelAccess.h"

namespace {

using twk::optest::Documents;
using twk::optest::makeVolume;
using twk::optest::rowId;
using twk::testkit::makeLayer;
namespace atlas = twk::atlas;

// ---------------------------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------------------------

constexpr int kAW = 22, kAH = 20, kAD = 16;  // atlas grid
constexpr int kSW = 19, kSH = 17, kSD = 13;  // subject grid

double smooth(int x, int y, int z) { return 100 + 40 * std::sin(0.3 * x) + 25 * std::cos(0.25 * y) + 7.0 * z + 0.5 * x * y; }
bool inBrain(int x, int y, int z) {
  const double dx = (x - 11.0) / 8, dy = (y - 10.0) / 7, dz = (z - 8.0) / 6;
  return dx * dx + dy * dy + dz * dz <= 1.0;
}
int labelAt(int x, int y, int z) { return inBrain(x, y, z) ? 1 + (x / 4 + 3 * (y / 5) + 7 * (z / 4)) % 13 : 0; }

CVol* atlasVolume(int index, const wchar_t* name = nullptr) {
  const DIM3D dims{kAW, kAH, kAD, 1};
  CVol* v = nullptr;
  switch (index) {
    case 0: v = makeVolume(FRM_REAL, 64, dims, [](int x, int y, int z, int) { return smooth(x, y, z); }, atlas::kTemplateName); break;
    case 1: v = makeVolume(FRM_ROI, 0, dims, [](int x, int y, int z, int) { return inBrain(x, y, z) ? 1 : 0; }, atlas::kWholeBrainName); break;
    case 2: v = makeVolume(FRM_INT, 32, dims, [](int x, int y, int z, int) { return labelAt(x, y, z); }, atlas::kCerebrAName); break;
    default: v = makeVolume(FRM_INT, 32, dims, [](int x, int y, int z, int) { return inBrain(x, y, z) ? 1000 * (1 + (x + y) % 3) : 0; }, atlas::kGeneralName); break;
  }
  if (name) v->name = name;
  v->spc = SPC{1.0, 1.0, 1.0};
  return v;
}

// The atlas layers with distinct opacities, colour schemes and windows (General Atlas marked).
std::vector<CDrawVol*> atlasLayers(int count = 4) {
  std::vector<CDrawVol*> layers;
  for (int i = 0; i < count; ++i) {
    CDrawVol* layer = makeLayer(atlasVolume(i), true);
    layer->opacity = 30 + 10 * i;
    layer->filter.scheme = 2 + i;
    layer->filter.level = 50 + i;
    layer->filter.width = 300 + i;
    layer->filter.invert = uint8_t(i % 2);
    layer->filter.roiColor = 0x102030 + i;
    layers.push_back(layer);
  }
  return layers;
}

CVol* subjectVolume(int t = 1, const wchar_t* name = L"subject") {
  CVol* v = makeVolume(FRM_REAL, 64, DIM3D{kSW, kSH, kSD, t},
                       [](int x, int y, int z, int tt) { return smooth(x + 1, y + 1, z + 1) + tt; }, name);
  v->spc = SPC{1.2, 1.1, 1.3};
  const double orient[6] = {0.0, 1.0, 0.0, -1.0, 0.0, 0.0};
  std::copy(orient, orient + 6, v->orient);
  v->imgPos = static_cast<DPOINT3D*>(pf_calloc(int64_t(kSD) * int64_t(sizeof(DPOINT3D))));
  for (int z = 0; z < kSD; ++z) v->imgPos[z] = DPOINT3D{-10.0, 20.0, 5.0 + 1.3 * z};
  return v;
}

struct BrainPair {
  Documents docs;
  CDrawDoc* atlasDoc = nullptr;
  CDrawDoc* subjectDoc = nullptr;
  CDrawSet* atlasSet() const { return atlasDoc->GetActiveSet(); }
  CDrawSet* subjectSet() const { return subjectDoc->GetActiveSet(); }
  void open(std::vector<CDrawVol*> atlasL, std::vector<CDrawVol*> subjectL, bool atlasFirst = true) {
    if (atlasFirst) atlasDoc = docs.open(atlasL, L"/data/atlas.twk");
    subjectDoc = docs.open(subjectL, L"/data/subject.twk");
    if (!atlasFirst) atlasDoc = docs.open(atlasL, L"/data/atlas.twk");
    atlasDoc->SetTitle(L"atlas.twk");
    subjectDoc->SetTitle(L"subject.twk");
  }
};

// Writes doubles to a raw file of the test folder.
std::string writeRaw(const std::string& name, const std::vector<double>& values) {
  const std::string path = twk::testing::testFile(name);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(values.data()),
                                             std::streamsize(values.size() * sizeof(double)));
  return path;
}

std::vector<double> readRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<double> out(size_t(in.tellg()) / sizeof(double));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * sizeof(double)));
  return out;
}

bool runPython(const std::string& script) {
  return twk::testing::runPython(twk::testing::testFile("atlas_reference.py"), script);
}

std::vector<double> frameValues(const FRAME* f) { return twk::optest::voxels(f); }

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

// Stage 1's AutoFocus record and the two Stage 2 FLEXR records as start-up leaves them, found under
// the names the rows pass.
TEST(AtlasPresets, StageRecordsHoldTheirStartValues) {
  TW_InitBrainAtlasStage1Defaults();
  const auto* af = static_cast<VA_AF3D*>(TW_FindPreset("g_AF3DBrainAtlasStage1", typeid(VA_AF3D)));
  ASSERT_EQ(af, &g_AF3DBrainAtlasStage1);
  EXPECT_EQ(af->measure, 3);
  EXPECT_EQ(af->ural.metric, 0);
  EXPECT_DOUBLE_EQ(af->ural.highRadius, 2.6);
  EXPECT_EQ(af->ural.magnitude, 0);
  EXPECT_DOUBLE_EQ(af->ural.normalization, 1.0);
  EXPECT_EQ(af->useTargetRoi, 0);
  EXPECT_EQ(af->inflateUnits, 0);
  EXPECT_EQ(af->inflate, 0.0);
  EXPECT_EQ(af->extraFlag, 0);
  EXPECT_EQ(af->miBins, 0);
  EXPECT_EQ(af->subsample, 4.0);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(af->translationMax[k], 60.0);
    EXPECT_EQ(af->rotationMax[k], 20.0);
    EXPECT_EQ(af->scaleMax[k], 0.3);
  }
  EXPECT_EQ(af->rotationGrid, 5);
  EXPECT_EQ(af->uniformScale, 1);
  EXPECT_EQ(af->scaleGrid, 20);
  EXPECT_EQ(af->shearMax, 0.0);
  EXPECT_EQ(af->shearGrid, 1);
  EXPECT_EQ(af->power, 1);
  EXPECT_EQ(af->multipass, 0);
  EXPECT_EQ(af->transformType, 2);
  EXPECT_EQ(af->interpolation, 1);
  EXPECT_EQ(af->resliceTargetToSource, 0);
  EXPECT_EQ(af->cleanByMask, 0);
  EXPECT_TRUE(af->initialTransformFile.IsEmpty() && af->finalTransformFile.IsEmpty());

  // The 2SW and 3SW columns: {2SW, 3SW}.
  struct Field {
    const char* name;
    std::function<double(const VA_FLEXR3D&)> get;
    double twoSW, threeSW;
  } fields[] = {
      {"maxDisplacement", [](const VA_FLEXR3D& r) { return r.maxDisplacement; }, 15, 15},
      {"workingResolution", [](const VA_FLEXR3D& r) { return r.workingResolution; }, 0, 0},
      {"measure", [](const VA_FLEXR3D& r) { return r.measure; }, 1, 1},
      {"regularization", [](const VA_FLEXR3D& r) { return r.regularization; }, 50, 50},
      {"precision", [](const VA_FLEXR3D& r) { return r.precision; }, 32, 64},
      {"inflateTargetRoi", [](const VA_FLEXR3D& r) { return r.inflateTargetRoi; }, 0, 0},
      {"inflateUnits", [](const VA_FLEXR3D& r) { return r.inflateUnits; }, 0, 0},
      {"featureKeypoints", [](const VA_FLEXR3D& r) { return r.featureKeypoints; }, 0, 0},
      {"featureDetector", [](const VA_FLEXR3D& r) { return r.featureDetector; }, 1, 1},
      {"featureScale", [](const VA_FLEXR3D& r) { return r.featureScale; }, 2, 4.5},
      {"featureDensity", [](const VA_FLEXR3D& r) { return r.featureDensity; }, 2, 5},
      {"featureThreshold", [](const VA_FLEXR3D& r) { return r.featureThreshold; }, 1, 1},
      {"roiSurfaceKeypoints", [](const VA_FLEXR3D& r) { return r.roiSurfaceKeypoints; }, 0, 0},
      {"roiSurfaceGrid", [](const VA_FLEXR3D& r) { return r.roiSurfaceGrid; }, 20, 20},
      {"edgeKeypoints", [](const VA_FLEXR3D& r) { return r.edgeKeypoints; }, 0, 0},
      {"edgeMinRadius", [](const VA_FLEXR3D& r) { return r.edgeMinRadius; }, 3, 3},
      {"edgeMaxRadius", [](const VA_FLEXR3D& r) { return r.edgeMaxRadius; }, 3, 3},
      {"edgeGrid", [](const VA_FLEXR3D& r) { return r.edgeGrid; }, 20, 20},
      {"regularGridKeypoints", [](const VA_FLEXR3D& r) { return r.regularGridKeypoints; }, 1, 1},
      {"regularGrid", [](const VA_FLEXR3D& r) { return r.regularGrid; }, 2, 5},
      {"crossCorrelationRadius", [](const VA_FLEXR3D& r) { return r.crossCorrelationRadius; }, 2, 2},
      {"sameModality", [](const VA_FLEXR3D& r) { return r.sameModality; }, 1, 1},
      {"signalDifferenceRadius", [](const VA_FLEXR3D& r) { return r.signalDifferenceRadius; }, 3, 3},
      {"mutualInfoRadius", [](const VA_FLEXR3D& r) { return r.mutualInfoRadius; }, 3, 3},
      {"mutualInfoBins", [](const VA_FLEXR3D& r) { return r.mutualInfoBins; }, 16, 16},
      {"microSegmentationRadius", [](const VA_FLEXR3D& r) { return r.microSegmentationRadius; }, 4, 4},
      {"sscRadius", [](const VA_FLEXR3D& r) { return r.sscRadius; }, 2, 0},
      {"sscPatch", [](const VA_FLEXR3D& r) { return r.sscPatch; }, 2, 0},
      {"hiddenInt1", [](const VA_FLEXR3D& r) { return r.hiddenInt1; }, 1, 1},
      {"hiddenValue1", [](const VA_FLEXR3D& r) { return r.hiddenValue1; }, 20, 20},
      {"hiddenValue2", [](const VA_FLEXR3D& r) { return r.hiddenValue2; }, 0.1, 0.1},
      {"flowFieldSmoothness", [](const VA_FLEXR3D& r) { return r.flowFieldSmoothness; }, 5, 10},
      {"hiddenValue3", [](const VA_FLEXR3D& r) { return r.hiddenValue3; }, 1e-10, 1e-10},
      {"hiddenInt2", [](const VA_FLEXR3D& r) { return r.hiddenInt2; }, 1, 1},
      {"interpolation", [](const VA_FLEXR3D& r) { return r.interpolation; }, 1, 1},
      {"realVoxels", [](const VA_FLEXR3D& r) { return r.realVoxels; }, 0, 0},
      {"outputKeypoints", [](const VA_FLEXR3D& r) { return r.outputKeypoints; }, 0, 0},
      {"replicateOutboundVoxels", [](const VA_FLEXR3D& r) { return r.replicateOutboundVoxels; }, 0, 0},
      {"targetMasking", [](const VA_FLEXR3D& r) { return r.targetMasking; }, 2, 2},
      {"sourceToTarget", [](const VA_FLEXR3D& r) { return r.sourceToTarget; }, 0, 0},
      {"jacobianMap", [](const VA_FLEXR3D& r) { return r.jacobianMap; }, 0, 0},
  };
  const auto* two = static_cast<VA_FLEXR3D*>(TW_FindPreset("g_Flexr3dBrainAtlas2SW", typeid(VA_FLEXR3D)));
  const auto* three = static_cast<VA_FLEXR3D*>(TW_FindPreset("g_Flexr3dBrainAtlas3SW", typeid(VA_FLEXR3D)));
  ASSERT_EQ(two, &g_Flexr3dBrainAtlas2SW);
  ASSERT_EQ(three, &g_Flexr3dBrainAtlas3SW);
  for (const Field& f : fields) {
    EXPECT_DOUBLE_EQ(f.get(*two), f.twoSW) << f.name;
    EXPECT_DOUBLE_EQ(f.get(*three), f.threeSW) << f.name;
  }
  for (const VA_FLEXR3D* r : {two, three}) EXPECT_TRUE(r->initialTransformFile[0] == 0 && r->flowFieldFile[0] == 0);
}

// ---------------------------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------------------------

// Every refusal of both recipes: its exact message, and no layer added to any open document.
TEST(AtlasRefusals, EveryRefusalShowsItsMessageAndAddsNothing) {
  TW_InitBrainAtlasStage1Defaults();
  TW_InitAutofocus3DDefaults();
  TW_InitFlexrDefaults();
  auto named = [](int i, const wchar_t* name) { return makeLayer(atlasVolume(i, name)); };
  auto subject = [](int t = 1) { return makeLayer(subjectVolume(t)); };
  auto roiSubject = [] {
    return makeLayer(makeVolume(FRM_ROI, 0, DIM3D{kSW, kSH, kSD, 1}, [](int x, int, int, int) { return x > 4; }, L"subject"));
  };
  using Layers = std::vector<CDrawVol*>;
  const std::function<bool(CDrawSet&)> stage1 = [](CDrawSet&) { return atlas::BrainAtlas_Stage1(nullptr); };
  const std::function<bool(CDrawSet&)> sw2 = [](CDrawSet&) { return atlas::BrainAtlas_2SW_Stage2(); };
  const std::function<bool(CDrawSet&)> sw3 = [](CDrawSet&) { return atlas::BrainAtlas_3SW_Stage2(&g_Flexr3dBrainAtlas3SW); };
  struct Case {
    const char* what;
    std::function<std::vector<Layers>()> documents;
    std::function<bool(CDrawSet&)> run;
    std::vector<CString> messages;
  } cases[] = {
      {"one document", [&] { return std::vector<Layers>{atlasLayers()}; }, stage1,
       {L"CDrawSet::BrainAtlas_Stage1 : Exactly two open documents are required"}},
      {"three documents", [&] { return std::vector<Layers>{atlasLayers(), {subject()}, {subject()}}; }, sw2,
       {L"CDrawSet::BrainAtlas_2SW_Stage2 : Exactly two open documents are required"}},
      {"three documents 3SW", [&] { return std::vector<Layers>{atlasLayers(), {subject()}, {subject()}}; }, sw3,
       {L"CDrawSet::BrainAtlas_3SW_Stage2 : Exactly two open documents are required"}},
      {"subject of two layers", [&] { return std::vector<Layers>{atlasLayers(), {subject(), subject()}}; }, stage1,
       {L"CDrawSet::BrainAtlas_Stage1 : One layer document is required"}},
      {"2SW subject of three layers", [&] { return std::vector<Layers>{atlasLayers(), {subject(), subject(), subject()}}; }, sw2,
       {L"CDrawSet::BrainAtlas_2SW_Stage2 : Target brain document should have one layer"}},
      {"3SW atlas of two layers", [&] { return std::vector<Layers>{{subject()}, atlasLayers(2)}; }, sw3,
       {L"CDrawSet::BrainAtlas_3SW_Stage2 : Three layer document is required"}},
      {"4D subject for Stage 1", [&] { return std::vector<Layers>{atlasLayers(), {subject(3)}}; }, stage1,
       {L"CDrawSet::BrainAtlas_Stage1 : Invalid volume type : subject.twk"}},
      {"ROI subject for 2SW", [&] { return std::vector<Layers>{atlasLayers(), {roiSubject()}}; }, sw2,
       {L"CDrawSet::BrainAtlas_2SW_Stage2 : Invalid volume type : subject.twk"}},
      {"atlas of three layers", [&] { return std::vector<Layers>{atlasLayers(3), {subject()}}; }, stage1,
       {L"VerifyAtlasEntity : Atlas document requires at least 4 layers"}},
      {"template name in other case",
       [&] { return std::vector<Layers>{{named(0, L"MNI_icbm152_t1_tal_nlin_sym_09c"), named(1, nullptr), named(2, nullptr), named(3, nullptr)}, {subject()}}; },
       stage1, {L"VerifyAtlasEntity : Atlas document layer0: Real3D is expected named mni_icbm152_t1_tal_nlin_sym_09c"}},
      {"region name in other case",
       [&] { return std::vector<Layers>{{named(0, nullptr), named(1, L"Whole brain"), named(2, nullptr), named(3, nullptr)}, {subject()}}; },
       sw2, {L"VerifyAtlasEntity : Atlas document layer1: ROI3D is expected named Whole Brain"}},
      {"labels of a real kind",
       [&] { return std::vector<Layers>{{named(0, nullptr), named(1, nullptr), named(0, atlas::kCerebrAName), named(3, nullptr)}, {subject()}}; },
       sw3, {L"VerifyAtlasEntity : Atlas document layer2: INT3D is expected named CerebrA_atlas"}},
      {"General Atlas misnamed",
       [&] { return std::vector<Layers>{{named(0, nullptr), named(1, nullptr), named(2, nullptr), named(3, L"General atlas")}, {subject()}}; },
       sw2, {L"VerifyAtlasEntity : Atlas document layer3: INT3D is expected named General Atlas"}},
      {"CerebrA+ without CSF",
       [&] {
         Layers l = atlasLayers(3);
         l.push_back(makeLayer(makeVolume(FRM_REAL, 64, DIM3D{kAW, kAH, kAD, 1}, nullptr, L"WM")));
         return std::vector<Layers>{l};
       },
       [](CDrawSet& set) { return atlas::AddCerebrAAtlas(set); },
       {L"Layer containing CSF not found"}},
      {"hip: one document", [&] { return std::vector<Layers>{{subject()}}; },
       [](CDrawSet& set) { return atlas::HipAtlasPrealignment(set, nullptr); },
       {L"CDrawSet::HipAtlasPrealignment : Exactly two open documents are required"}},
      {"hip: no atlas layer", [&] { return std::vector<Layers>{{subject()}, {subject()}}; },
       [](CDrawSet& set) { return atlas::HipAtlas_CombineInitialAndFLEXR(set, nullptr); },
       {L"Layer containing ATLAS not found", L"CDrawSet::HipAtlas_CombineInitialAndFLEXR : Atlas document is not present"}},
      {"hip: patient of three layers",
       [&] { return std::vector<Layers>{{makeLayer(atlasVolume(0, L"hip atlas")), makeLayer(atlasVolume(1, L"atlas labels"))}, {subject(), subject(), subject()}}; },
       [](CDrawSet& set) { return atlas::HipAtlasFLEXRregistration(set, nullptr, &g_Flexr3dHipAtlas); },
       {L"CDrawSet::HipAtlasFLEXRregistration : Invalid layer operand"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    Documents docs;
    std::vector<CDrawDoc*> opened;
    std::vector<int> counts;
    int n = 0;
    for (Layers& l : c.documents()) {
      CDrawDoc* d = docs.open(l, n == 0 ? L"/data/first.twk" : L"/data/other.twk");
      opened.push_back(d);
      counts.push_back(d->GetActiveSet()->NumLayers());
      ++n;
    }
    // The subject's title is what the refusals name.
    for (CDrawDoc* d : opened)
      d->SetTitle(d->GetActiveSet()->GetLayerVol(0)->name == L"subject" ? L"subject.twk" : L"atlas.twk");
    EXPECT_FALSE(c.run(*opened[0]->GetActiveSet()));
    EXPECT_EQ(ui.messages, c.messages) << ui.lastMessage().toUtf8();
    for (size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(opened[i]->GetActiveSet()->NumLayers(), counts[i]);
  }
}

// A subject of the atlas's grid: the template moved by a voxel.
CDrawVol* shiftedSubject() {
  CVol* subject = makeVolume(FRM_REAL, 64, DIM3D{kAW, kAH, kAD, 1},
                             [](int x, int y, int z, int) { return smooth(x + 1, y, z); }, L"subject");
  subject->spc = SPC{1.0, 1.0, 1.0};
  return makeLayer(subject);
}

// Stage 1's search narrowed to what the small fixtures need (the start values search a head).
void narrowStage1Search() {
  VA_AF3D& r = g_AF3DBrainAtlasStage1;
  r.subsample = 1;
  for (int a = 0; a < 3; ++a) r.translationMax[a] = 2, r.rotationMax[a] = 2, r.scaleMax[a] = 0;
  r.rotationGrid = r.scaleGrid = r.shearGrid = 1;
  r.uniformScale = 0;
}

// Stage 1 from its row on a subject of the atlas's grid (the template moved by a voxel), with a
// search small enough for it: stopped with Esc early, half-way or near its end, or failing (a
// search that moves the subject out of the atlas), the atlas keeps its layers and its active layer
// (before, layer 1 stayed active, the document unmarked) and neither document is marked; no work
// begins after the Esc. Run to its end, the registered subject is the atlas's fifth layer.
TEST(AtlasStage1, StoppedOrFailedLeavesTheAtlasAsItWas) {
  TW_InitBrainAtlasStage1Defaults();
  const int row = rowId("Workflows", "MRI Brain Atlas > Stage 1: Initial Alignment (AutoFocus3D)");
  ASSERT_NE(row, 0);
  int reports = 0;  // of a whole run
  const struct {
    const char* what;
    int escAt;  // percent of the run's reports (-1: no Esc)
    bool wideSearch;
  } cases[] = {{"run to its end", -1, false}, {"Esc early", 0, false}, {"Esc half-way", 50, false},
               {"Esc near the end", 90, false}, {"a search that fails", -1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    twk::testing::PresetSnapshot presets;
    presets.keep(g_AF3DBrainAtlasStage1);
    g_AF3DBrainAtlasStage1.finalTransformFile = CString::fromUtf8(twk::testing::testFile("stage1_esc.vtf"));
    if (!c.wideSearch) narrowStage1Search();
    BrainPair p;
    p.open(atlasLayers(), {shiftedSubject()});
    p.atlasSet()->SetActive(3);
    p.atlasDoc->SetModifiedFlag(false);
    p.subjectDoc->SetModifiedFlag(false);
    bool pressed = false;
    int begunAfter = 0;
    {
      twk::testing::EscAfterReports esc(c.escAt < 0 ? -1 : reports * c.escAt / 100);
      TW_DispatchCommand(row, Documents::viewOf(p.atlasDoc));
      pressed = esc.Pressed();
      begunAfter = esc.BegunAfter();
      if (c.escAt < 0 && !c.wideSearch) reports = esc.Reports();
    }
    EXPECT_EQ(p.subjectSet()->NumLayers(), 1);
    EXPECT_FALSE(p.subjectDoc->IsModified());
    if (c.escAt < 0 && !c.wideSearch) {
      ASSERT_GT(reports, 10);
      ASSERT_EQ(p.atlasSet()->NumLayers(), 5) << ui.lastMessage().toUtf8();
      EXPECT_EQ(p.atlasSet()->GetActive(), 1);
      EXPECT_TRUE(p.atlasDoc->IsModified());
      continue;
    }
    if (c.escAt >= 0) {
      ASSERT_TRUE(pressed);
      EXPECT_EQ(begunAfter, 0);
    } else {
      EXPECT_FALSE(ui.messages.empty());
    }
    EXPECT_EQ(p.atlasSet()->NumLayers(), 4);
    EXPECT_EQ(p.atlasSet()->GetActive(), 3);
    EXPECT_FALSE(p.atlasDoc->IsModified());
  }
}

// The two Stage 2 rows from the transform Stage 1 wrote, stopped with Esc early, in the engine and
// in the overlay: the subject keeps its one layer and its flag, nothing is said beyond the FLEXR
// dialog (before, an Esc in the overlay left the layers added so far, marked, and said "Unable to
// add the atlas layer ..."), and no work begins after the Esc. Run to the end, the overlay comes.
TEST(AtlasStage2, StoppedWithEscLeavesTheSubjectAsItWas) {
  TW_InitBrainAtlasStage1Defaults();
  TW_InitFlexrDefaults();
  const std::string vtf = twk::testing::testFile("stage2_initial.vtf");
  {
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    twk::testing::PresetSnapshot presets;
    presets.keep(g_AF3DBrainAtlasStage1);
    g_AF3DBrainAtlasStage1.finalTransformFile = CString::fromUtf8(vtf);
    narrowStage1Search();
    BrainPair p;
    p.open(atlasLayers(), {shiftedSubject()});
    ASSERT_TRUE(atlas::BrainAtlas_Stage1(nullptr)) << ui.lastMessage().toUtf8();
  }
  const struct {
    const char* row;
    bool threeSW;
    int overlaid;  // the subject's layers after a whole run
  } rows[] = {{"MRI Brain Atlas > 2SW Stage 2: Template Final Registration and Atlas Overlay (FLEXR-3D)", false, 5},
              {"MRI Brain Atlas > 3SW Stage 2: Atlas Template Registration and Skull Stripping (FLEXR-3D)", true, 4}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    const int id = rowId("Workflows", r.row);
    ASSERT_NE(id, 0);
    VA_FLEXR3D& record = r.threeSW ? g_Flexr3dBrainAtlas3SW : g_Flexr3dBrainAtlas2SW;
    const VA_FLEXR3D saved = record;
    std::wcsncpy(record.initialTransformFile, CString::fromUtf8(vtf).GetString(), 511);
    int reports = 0;
    for (const int percent : {-1, 0, 30, 80, 95}) {
      SCOPED_TRACE("Esc at " + std::to_string(percent) + " %");
      twk::ScriptedUi ui;
      twk::ScopedUi installed(ui);
      BrainPair p;
      p.open(atlasLayers(r.threeSW ? 3 : 4), {shiftedSubject()});
      p.atlasDoc->SetModifiedFlag(false);
      p.subjectDoc->SetModifiedFlag(false);
      ui.answerValues({});  // the FLEXR dialog as the record stands
      bool pressed = false;
      int begunAfter = 0;
      {
        twk::testing::EscAfterReports esc(percent < 0 ? -1 : reports * percent / 100);
        TW_DispatchCommand(id, Documents::viewOf(p.atlasDoc));
        pressed = esc.Pressed();
        begunAfter = esc.BegunAfter();
        if (percent < 0) reports = esc.Reports();
      }
      EXPECT_FALSE(ui.pendingAnswers());
      EXPECT_FALSE(p.atlasDoc->IsModified());
      if (percent < 0) {
        ASSERT_GT(reports, 10);
        EXPECT_EQ(p.subjectSet()->NumLayers(), r.overlaid) << ui.lastMessage().toUtf8();
        EXPECT_TRUE(p.subjectDoc->IsModified());
        continue;
      }
      ASSERT_TRUE(pressed);
      EXPECT_EQ(begunAfter, 0);
      EXPECT_EQ(p.subjectSet()->NumLayers(), 1);
      EXPECT_FALSE(p.subjectDoc->IsModified());
      EXPECT_EQ(ui.messages.size(), 1u) << ui.lastMessage().toUtf8();
    }
    record = saved;
  }
}

// Past the checks: a 4D subject is accepted by the 2SW Stage 2 and three atlas layers by the 3SW
// Stage 2 (the dialog comes); an empty initial transform and a set Source-to-Target are refused
// after the dialog; Cancel ends the stage. Nothing is added.
TEST(AtlasRefusals, StageTwoChecksAfterItsDialog) {
  TW_InitBrainAtlasStage1Defaults();
  struct Case {
    const char* what;
    int subjectT, atlasLayerCount;
    bool threeSW, cancel;
    const wchar_t* initial;
    bool sourceToTarget;
    std::vector<CString> messages;
  } cases[] = {
      {"4D subject, cancelled", 3, 4, false, true, L"", false, {L"FLEXR3D Deformable Registration"}},
      {"three atlas layers, cancelled", 1, 3, true, true, L"", false, {L"FLEXR3D Deformable Registration"}},
      {"no initial transform", 1, 4, false, false, L"", false,
       {L"FLEXR3D Deformable Registration", L"CDrawSet::BrainAtlas_2SW_Stage2 : Initial transform is required"}},
      {"source to target", 1, 3, true, false, L"/data/init.vtf", true,
       {L"FLEXR3D Deformable Registration", L"CDrawSet::BrainAtlas_3SW_Stage2 : Source-to-Target option should be OFF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    BrainPair p;
    p.open(atlasLayers(c.atlasLayerCount), {makeLayer(subjectVolume(c.subjectT))});
    VA_FLEXR3D record = c.threeSW ? g_Flexr3dBrainAtlas3SW : g_Flexr3dBrainAtlas2SW;
    VA_FLEXR3D& used = c.threeSW ? g_Flexr3dBrainAtlas3SW : g_Flexr3dBrainAtlas2SW;
    std::wcsncpy(used.initialTransformFile, c.initial, 511);
    used.sourceToTarget = c.sourceToTarget ? 1 : 0;
    if (c.cancel) ui.cancelValues();
    else ui.answerValues({});
    EXPECT_FALSE(c.threeSW ? atlas::BrainAtlas_3SW_Stage2(&used) : atlas::BrainAtlas_2SW_Stage2());
    used = record;
    EXPECT_EQ(ui.messages, c.messages) << ui.lastMessage().toUtf8();
    EXPECT_EQ(p.atlasSet()->NumLayers(), c.atlasLayerCount);
    EXPECT_EQ(p.subjectSet()->NumLayers(), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Overlay by a flow field
// ---------------------------------------------------------------------------------------------

// A translation plus a smooth sinusoidal field on the subject grid (subject voxel -> atlas voxel).
std::vector<DPOINT3D> knownFlow() {
  std::vector<DPOINT3D> flow(size_t(kSW) * kSH * kSD);
  for (int z = 0; z < kSD; ++z)
    for (int y = 0; y < kSH; ++y)
      for (int x = 0; x < kSW; ++x)
        flow[(size_t(z) * kSH + y) * kSW + x] =
            DPOINT3D{1.3 + 0.9 * std::sin(0.37 * y + 0.1 * z), 0.6 + 0.7 * std::cos(0.29 * x), 1.1 + 0.4 * std::sin(0.21 * (x + y))};
  return flow;
}

// scipy's map_coordinates of a layer's voxels at the flow's sample points, order 1 or 0, edges
// replicated up to half a voxel beyond the grid; points further out read nan.
std::vector<double> scipyReslice(const CVol* vol, const std::vector<DPOINT3D>& flow, int order) {
  std::vector<double> coords;
  for (size_t i = 0; i < flow.size(); ++i) {
    const int x = int(i % kSW), y = int((i / kSW) % kSH), z = int(i / (size_t(kSW) * kSH));
    coords.push_back(z + flow[i].z);
    coords.push_back(y + flow[i].y);
    coords.push_back(x + flow[i].x);
  }
  const std::string in = writeRaw("atlas_in.raw", frameValues(vol->frame));
  const std::string pts = writeRaw("atlas_pts.raw", coords);
  const std::string out = twk::testing::testFile("atlas_out.raw");
  char script[2048];
  std::snprintf(script, sizeof script,
                "import numpy as np\nfrom scipy.ndimage import map_coordinates\n"
                "a = np.fromfile('%s').reshape(%d, %d, %d)\n"
                "p = np.fromfile('%s').reshape(-1, 3).T\n"
                "shape = np.array(a.shape)[:, None]\n"
                "inside = np.all((p >= -0.5) & (p <= shape - 0.5), axis=0)\n"
                "v = map_coordinates(a, p, order=%d, mode='nearest')\n"
                "v[~inside] = np.nan\n"
                "v.astype(np.float64).tofile('%s')\n",
                in.c_str(), kAD, kAH, kAW, pts.c_str(), order, out.c_str());
  if (!runPython(script)) return {};
  return readRaw(out);
}

// Every atlas layer resliced by the flow equals scipy (order 1 for the template, order 0 for the
// labels and the region) to 1e-9 wherever the sample lies in the atlas grid (to half a voxel
// beyond its edge voxels), and void elsewhere
// for real layers; labels keep to the original values; opacity, scheme and filter are copied;
// only "General Atlas" is marked; the geometry is the subject's.
TEST(AtlasOverlay, EveryLayerEqualsScipyAndKeepsItsDisplay) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  BrainPair p;
  p.open(atlasLayers(), {makeLayer(subjectVolume())});
  const std::vector<DPOINT3D> flow = knownFlow();
  ASSERT_TRUE(atlas::OverlayAtlasByFlow(L"test", *p.atlasSet(), *p.subjectSet(), flow.data(), atlas::AtlasOverlay::EveryLayer, 1));
  EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
  CDrawSet* s = p.subjectSet();
  ASSERT_EQ(s->NumLayers(), 5);
  const CVol* subject = s->GetLayerVol(0);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const CDrawVol* src = p.atlasSet()->GetLayer(i);
    const CDrawVol* got = s->GetLayer(i + 1);
    EXPECT_EQ(got->vol->name, src->vol->name);
    EXPECT_EQ(got->vol->Type(), src->vol->Type());
    EXPECT_EQ(got->opacity, src->opacity);
    EXPECT_EQ(std::memcmp(&got->filter, &src->filter, sizeof(PR_VIEWFILT)), 0);
    EXPECT_EQ(got->IsMarked(), i == 3);
    EXPECT_EQ(got->vol->spc.x, subject->spc.x);
    EXPECT_EQ(got->vol->spc.z, subject->spc.z);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(got->vol->orient[k], subject->orient[k]);
    ASSERT_TRUE(got->vol->imgPos);
    for (int z = 0; z < kSD; ++z) EXPECT_EQ(got->vol->imgPos[z].z, subject->imgPos[z].z);

    const std::vector<double> want = scipyReslice(src->vol, flow, src->vol->IsReal() ? 1 : 0);
    ASSERT_EQ(want.size(), flow.size());
    const std::vector<double> have = frameValues(got->vol->frame);
    std::set<double> originals;
    for (double v : frameValues(src->vol->frame)) originals.insert(v);
    int compared = 0;
    for (size_t k = 0; k < want.size(); ++k) {
      if (std::isnan(want[k])) {
        if (src->vol->IsReal()) {
          EXPECT_EQ(have[k], 1e60) << k;
        }
        continue;
      }
      ++compared;
      ASSERT_NEAR(have[k], want[k], 1e-9) << k;
      if (!src->vol->IsReal()) {
        EXPECT_TRUE(originals.count(have[k])) << have[k];
      }
    }
    EXPECT_GT(compared, int(want.size() / 2));
  }
}

// The skull-stripped form: "clipped volume" is the subject inside the resliced region and 0 outside
// it, the template comes unmarked with its display, the labels come as "atlas" (opacity 100,
// scheme 1).
TEST(AtlasOverlay, SkullStrippedFormClipsTheSubjectByTheResolvedRegion) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  BrainPair p;
  p.open(atlasLayers(3), {makeLayer(subjectVolume())});
  const std::vector<DPOINT3D> flow = knownFlow();
  ASSERT_TRUE(atlas::OverlayAtlasByFlow(L"test", *p.atlasSet(), *p.subjectSet(), flow.data(), atlas::AtlasOverlay::SkullStripped, 1));
  CDrawSet* s = p.subjectSet();
  ASSERT_EQ(s->NumLayers(), 4);
  EXPECT_EQ(s->GetLayerVol(1)->name, L"clipped volume");
  EXPECT_EQ(s->GetLayer(1)->opacity, 100);
  EXPECT_EQ(s->GetLayerVol(2)->name, atlas::kTemplateName);
  EXPECT_FALSE(s->GetLayer(2)->IsMarked());
  EXPECT_EQ(s->GetLayer(2)->filter.level, p.atlasSet()->GetLayer(0)->filter.level);
  EXPECT_EQ(s->GetLayerVol(3)->name, L"atlas");
  EXPECT_EQ(s->GetLayer(3)->opacity, 100);
  EXPECT_EQ(s->GetLayer(3)->filter.scheme, 1);
  EXPECT_TRUE(s->GetLayerVol(3)->IsINT());

  DIM3D dims{kSW, kSH, kSD, 1};
  FramePtr mask(VA_ResliceByFlow(p.atlasSet()->GetLayerVol(1)->frame, -1, flow.data(), &dims, 1, 0.0, false));
  ASSERT_TRUE(mask);
  const std::vector<double> m = frameValues(mask.get());
  const std::vector<double> clipped = frameValues(s->GetLayerVol(1)->frame);
  const std::vector<double> original = frameValues(s->GetLayerVol(0)->frame);
  int inside = 0, outside = 0;
  for (size_t k = 0; k < m.size(); ++k) {
    if (m[k] != 0) {
      ++inside;
      EXPECT_EQ(clipped[k], original[k]);
    } else {
      ++outside;
      EXPECT_EQ(clipped[k], 0.0);
    }
  }
  EXPECT_GT(inside, 50);
  EXPECT_GT(outside, 50);
}

// ---------------------------------------------------------------------------------------------
// CerebrA+
// ---------------------------------------------------------------------------------------------

// A 6 x 6 x 6 fixture with every label class, the two cleared labels, unlabelled voxels inside and
// outside the brain mask: the counts of 1000, 2000 and 3000 (and the whole map) equal numpy's.
TEST(CerebrAPlus, GeneralAtlasEqualsNumpy) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const DIM3D dims{6, 6, 6, 1};
  const int pool[] = {5, 29, 17, 39, 68, 90, 11, 62, 0xFFFFFF, 0xFFFFFF, 3, 44, 0, 92, 0xFFFFFF};
  auto label = [&](int x, int y, int z, int) { return double(pool[(x * 7 + y * 3 + z * 5) % 15]); };
  auto brain = [](int x, int y, int z, int) { return (x + y + z) % 4 != 0 ? 1.0 : 0.0; };
  auto wm = [](int x, int y, int z, int) { return 0.1 * ((x * 3 + y + z * 2) % 10); };
  auto csf = [](int x, int y, int z, int) { return 0.1 * ((x + y * 2 + z) % 10); };
  CDrawDoc* doc = docs.open({makeLayer(makeVolume(FRM_INT, 32, dims, label, L"CerebrA_atlas")),
                             makeLayer(makeVolume(FRM_ROI, 0, dims, brain, L"Whole Brain")),
                             makeLayer(makeVolume(FRM_REAL, 64, dims, wm, L"tissue WM")),
                             makeLayer(makeVolume(FRM_REAL, 64, dims, csf, L"tissue CSF"))});
  CDrawSet* set = doc->GetActiveSet();
  ASSERT_TRUE(atlas::AddCerebrAAtlas(*set));
  EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
  ASSERT_EQ(set->NumLayers(), 5);
  const CVol* general = set->GetLayerVol(4);
  EXPECT_EQ(general->name, L"General Atlas");
  EXPECT_TRUE(general->IsINT3D());
  EXPECT_EQ(general->frame->bpv, 32);

  std::vector<double> all;
  for (int k = 0; k < 4; ++k)
    for (double v : frameValues(set->GetLayerVol(k)->frame)) all.push_back(v);
  const std::vector<double> want = twk::optest::numpyReference(
      all, {4, 6, 6, 6}, "float64",
      "(lambda L, M, W, C: np.where(np.isin(L, [11, 62]), 0, np.where(L != 0xFFFFFF, 1, M)).astype(bool) * "
      "np.select([np.isin(L, [5, 29, 37, 41, 56, 80, 88, 92]), np.isin(L, [17, 39, 68, 90]), L == 0xFFFFFF], "
      "[3000, 1000, np.where(W > C, 1000, 3000)], 2000))(a[0], a[1], a[2], a[3])");
  const std::vector<double> have = frameValues(general->frame);
  ASSERT_EQ(want.size(), have.size());
  for (size_t k = 0; k < have.size(); ++k) EXPECT_EQ(have[k], want[k]) << k;
  for (double c : {1000.0, 2000.0, 3000.0}) {
    const auto n = std::count(have.begin(), have.end(), c);
    EXPECT_EQ(n, std::count(want.begin(), want.end(), c)) << c;
    EXPECT_GT(n, 0) << c;
  }
}

// Real label and probability layers with undefined voxels (NaN, +Inf and -Inf, or the void value at
// the same places) give the same atlas: an undefined label is unlabelled (classed by the
// probabilities), and an unlabelled voxel whose probability is undefined has no class (void).
TEST(CerebrAPlus, UndefinedLabelsAndProbabilitiesGiveTheSameAtlasAsTheVoid) {
  const DIM3D dims{6, 6, 6, 1};
  const int pool[] = {5, 29, 17, 39, 68, 90, 11, 62, 0xFFFFFF, 0xFFFFFF, 3, 44, 0, 92, 0xFFFFFF};
  const double kinds[3] = {std::nan(""), INFINITY, -INFINITY};
  std::vector<std::vector<double>> atlases;
  for (const bool asVoid : {false, true}) {
    SCOPED_TRACE(asVoid ? "void" : "NaN and infinite");
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    Documents docs;
    const auto undefinedAt = [&](int x, int y, int z, int salt) -> const double* {
      static double value;
      if ((x * 5 + y * 3 + z + salt) % 9 != 0) return nullptr;
      value = asVoid ? VOID_VALUE : kinds[(x + y + z) % 3];
      return &value;
    };
    auto label = [&](int x, int y, int z, int) {
      const double* u = undefinedAt(x, y, z, 0);
      return u ? *u : double(pool[(x * 7 + y * 3 + z * 5) % 15]);
    };
    auto brain = [](int x, int y, int z, int) { return (x + y + z) % 4 != 0 ? 1.0 : 0.0; };
    auto wm = [&](int x, int y, int z, int) {
      // Undefined at half the undefined labels' places.
      const double* u = x % 2 == 0 ? undefinedAt(x, y, z, 0) : nullptr;
      return u ? *u : 0.1 * ((x * 3 + y + z * 2) % 10);
    };
    auto csf = [](int x, int y, int z, int) { return 0.1 * ((x + y * 2 + z) % 10); };
    CDrawDoc* doc = docs.open({makeLayer(makeVolume(FRM_REAL, 64, dims, label, L"CerebrA_atlas")),
                               makeLayer(makeVolume(FRM_ROI, 0, dims, brain, L"Whole Brain")),
                               makeLayer(makeVolume(FRM_REAL, 64, dims, wm, L"tissue WM")),
                               makeLayer(makeVolume(FRM_REAL, 64, dims, csf, L"tissue CSF"))});
    CDrawSet* set = doc->GetActiveSet();
    ASSERT_TRUE(atlas::AddCerebrAAtlas(*set)) << ui.lastMessage().toUtf8();
    const std::vector<double> have = frameValues(set->GetLayerVol(4)->frame);
    int undefinedLabels = 0, unclassed = 0;
    for (int z = 0; z < 6; ++z)
      for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
          const double c = have[size_t((z * 6 + y) * 6 + x)];
          const bool inside = brain(x, y, z, 0) != 0;
          if (undefinedAt(x, y, z, 0) && inside) {
            ++undefinedLabels;
            const double w = wm(x, y, z, 0), f = csf(x, y, z, 0);
            const double want = twk::isUndefinedReal(w) ? double(VOID_INT_VALUE) : w > f ? 1000 : 3000;
            EXPECT_EQ(c, want) << x << " " << y << " " << z;
          }
          unclassed += c == double(VOID_INT_VALUE);
        }
    EXPECT_GT(undefinedLabels, 3);
    EXPECT_GT(unclassed, 0);
    atlases.push_back(have);
  }
  EXPECT_EQ(atlases[0], atlases[1]);
}

// ---------------------------------------------------------------------------------------------
// Hip atlas
// ---------------------------------------------------------------------------------------------

// The atlas is told apart in either order (the second silently only after the first failed); a
// patient "ground_truth" second layer turns green and is unmarked for the deformable pass.
TEST(HipAtlas, DocumentsToldApartAndGroundTruthKeptOut) {
  TW_InitFlexrDefaults();
  for (bool atlasFirst : {true, false}) {
    SCOPED_TRACE(atlasFirst);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    Documents docs;
    auto atlasDocLayers = [] { return std::vector<CDrawVol*>{makeLayer(atlasVolume(0, L"pelvis template")), makeLayer(atlasVolume(1, L"hip atlas labels"))}; };
    auto patientLayers = [] {
      return std::vector<CDrawVol*>{makeLayer(subjectVolume()),
                                    makeLayer(makeVolume(FRM_ROI, 0, DIM3D{kSW, kSH, kSD, 1}, [](int x, int, int, int) { return x < 5; }, L"ground_truth femur"))};
    };
    CDrawDoc *atlasDoc, *patientDoc;
    if (atlasFirst) {
      atlasDoc = docs.open(atlasDocLayers(), L"/data/a.twk");
      patientDoc = docs.open(patientLayers(), L"/data/p.twk");
    } else {
      patientDoc = docs.open(patientLayers(), L"/data/p.twk");
      atlasDoc = docs.open(atlasDocLayers(), L"/data/a.twk");
    }
    CDrawDoc *foundAtlas = nullptr, *foundPatient = nullptr;
    ASSERT_TRUE(atlas::FindHipAtlasDocuments(L"test", &foundAtlas, &foundPatient));
    EXPECT_EQ(foundAtlas, atlasDoc);
    EXPECT_EQ(foundPatient, patientDoc);
    EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();

    // The deformable pass: the ground truth leaves the operands while it runs; Cancel of the FLEXR
    // dialog gives it its mark back, and the patient's document stays as it was.
    patientDoc->SetModifiedFlag(false);
    ui.cancelValues();
    EXPECT_FALSE(atlas::HipAtlasFLEXRregistration(*patientDoc->GetActiveSet(), nullptr, &g_Flexr3dHipAtlas));
    EXPECT_TRUE(patientDoc->GetActiveSet()->GetLayer(1)->IsMarked());
    EXPECT_FALSE(patientDoc->IsModified());
    EXPECT_EQ(patientDoc->GetActiveSet()->NumLayers(), 2);
    EXPECT_EQ(atlasDoc->GetActiveSet()->NumLayers(), 2);

    // The prealignment's preparation: the ground truth green; Cancel of the AutoFocus dialog.
    ui.clear();
    ui.cancelValues();
    EXPECT_FALSE(atlas::HipAtlasPrealignment(*patientDoc->GetActiveSet(), nullptr));
    EXPECT_EQ(patientDoc->GetActiveSet()->GetLayer(1)->filter.roiColor, 0x00FF00);
    EXPECT_EQ(patientDoc->GetActiveSet()->GetActive(), 0);
    EXPECT_EQ(atlasDoc->GetActiveSet()->GetActive(), 0);
    EXPECT_EQ(atlasDoc->GetActiveSet()->NumLayers(), 2);
  }
}

// The combined row refused for an ambiguous atlas operand (two ROIs of the atlas marked) leaves
// both documents as the user had them: their active layers, the ground truth's colour, their flags
// (it once made the first layers active and recoloured, then refused).
TEST(HipAtlas, ACombinedRunRefusedLeavesTheDocumentsAsTheyWere) {
  TW_InitFlexrDefaults();
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  auto roi = [](const wchar_t* name, int from) {
    return makeLayer(makeVolume(FRM_ROI, 0, DIM3D{kSW, kSH, kSD, 1}, [from](int x, int, int, int) { return x >= from; }, name));
  };
  CDrawDoc* atlasDoc = docs.open({makeLayer(atlasVolume(0, L"pelvis template")), makeLayer(atlasVolume(1, L"hip atlas labels")),
                                  roi(L"pelvis roi", 2), roi(L"femur roi", 4)},
                                 L"/data/a.twk");
  CDrawDoc* patientDoc = docs.open({makeLayer(subjectVolume()), roi(L"ground_truth femur", 5)}, L"/data/p.twk");
  CDrawSet* atlasSet = atlasDoc->GetActiveSet();
  CDrawSet* patientSet = patientDoc->GetActiveSet();
  ASSERT_EQ(atlasSet->NumLayers(), 4);
  atlasSet->SetActive(3);
  patientSet->SetActive(1);
  patientSet->GetLayer(1)->filter.roiColor = 0x0000FF;
  atlasDoc->SetModifiedFlag(false);
  patientDoc->SetModifiedFlag(false);
  const int row = rowId("Workflows", "Hip Atlas Registration > Combined Initial Alignment and Deformable Registration to Template");
  ASSERT_NE(row, 0);
  TW_DispatchCommand(row, Documents::viewOf(patientDoc));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::HipAtlas_CombineInitialAndFLEXR : Ambiguous Layer Configuration.\nUse Layer Control "
                              L"dialog to remove, disable or activate the layers");
  EXPECT_EQ(atlasSet->GetActive(), 3);
  EXPECT_EQ(patientSet->GetActive(), 1);
  EXPECT_EQ(patientSet->GetLayer(1)->filter.roiColor, 0x0000FF);
  EXPECT_FALSE(atlasDoc->IsModified());
  EXPECT_FALSE(patientDoc->IsModified());
}

// The combined row cancelled at its AutoFocus dialog or at its FLEXR dialog, through its menu row:
// the transform file names it sets for its two steps go back, so the user's AutoFocus and FLEXR
// records hold what they held (a cancelled run once left the FLEXR record starting from a
// transform no run wrote).
TEST(HipAtlas, ACombinedRunCancelledKeepsTheTransformNames) {
  TW_InitFlexrDefaults();
  const VA_AF3D savedAf = g_AF3DHipAtlas;
  const VA_FLEXR3D savedFlexr = g_Flexr3dHipAtlas;
  for (const int cancelAt : {0, 1}) {
    SCOPED_TRACE(cancelAt);
    g_AF3DHipAtlas = savedAf;
    g_Flexr3dHipAtlas = savedFlexr;
    g_AF3DHipAtlas.finalTransformFile = L"";
    std::wcsncpy(g_Flexr3dHipAtlas.initialTransformFile, L"/data/users_start.vtf", 511);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    Documents docs;
    CDrawDoc* atlasDoc = docs.open({makeLayer(atlasVolume(0, L"pelvis template")), makeLayer(atlasVolume(1, L"hip atlas labels"))},
                                   L"/data/a.twk");
    CDrawDoc* patientDoc = docs.open({makeLayer(subjectVolume())}, L"/data/p.twk");
    if (cancelAt == 0) ui.cancelValues();
    else ui.answerValues({}).cancelValues();
    const int row = rowId("Workflows", "Hip Atlas Registration > Combined Initial Alignment and Deformable Registration to Template");
    ASSERT_NE(row, 0);
    TW_DispatchCommand(row, Documents::viewOf(patientDoc));
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_EQ(g_AF3DHipAtlas.finalTransformFile, L"");
    EXPECT_EQ(CString(g_Flexr3dHipAtlas.initialTransformFile), L"/data/users_start.vtf");
    EXPECT_EQ(atlasDoc->GetActiveSet()->NumLayers(), 2);
    EXPECT_EQ(patientDoc->GetActiveSet()->NumLayers(), 1);
  }
  g_AF3DHipAtlas = savedAf;
  g_Flexr3dHipAtlas = savedFlexr;
}

// ---------------------------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------------------------

// The seven rows are available; "3SW Stage 3" keeps no handler.
TEST(AtlasRows, RecipeRowsAreBound) {
  const std::pair<const char*, const char*> rows[] = {
      {"System", "Test > Assemble CerebrA+ Atlas"},
      {"Workflows", "Hip Atlas Registration > 2nd Pass Deformable Registration to Template"},
      {"Workflows", "Hip Atlas Registration > Aligned Image Deformable Registration to Template"},
      {"Workflows", "Hip Atlas Registration > Combined Initial Alignment and Deformable Registration to Template"},
      {"Workflows", "Hip Atlas Registration > Initial alignment of Image to Template Coordinates"},
      {"Workflows", "MRI Brain Atlas > 2SW Stage 2: Template Final Registration and Atlas Overlay (FLEXR-3D)"},
      {"Workflows", "MRI Brain Atlas > 3SW Stage 2: Atlas Template Registration and Skull Stripping (FLEXR-3D)"},
      {"Workflows", "MRI Brain Atlas > Stage 1: Initial Alignment (AutoFocus3D)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.second);
    const int id = rowId(r.first, r.second);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(TW_RowAvailable(TW_FindCommandRow(id)));
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// The brain atlas on mricron-data's ch2
// ---------------------------------------------------------------------------------------------

const char* const kTemplates = "/usr/share/mricron/templates/";

// The fixture on a grid of 2 mm over ch2's field of view: ch2better resampled as the template,
// ch2bet > 0 as "Whole Brain", aal as the labels (a derived "General Atlas": 1000 + label % 3 *
// 1000 inside the labels), and the subject: ch2 moved by 6 degrees about z and (3, -4, 5) mm,
// with its own brain mask moved alike. truth holds the 3 x 4 map of template voxels to subject
// voxels.
struct Ch2Fixture {
  int w = 0, h = 0, d = 0;
  double spacing = 2.0;
  std::vector<double> templ, bet, aal, subject, subjectBet, ch2, ideal;
  double truth[12] = {};
  bool make() {
    const std::string folder = twk::testing::testFolder().string();
    char script[4096];
    std::snprintf(script, sizeof script, R"(import nibabel as nib, numpy as np
from scipy.ndimage import affine_transform
T = '%s'; out = '%s/'; f = %g
c = nib.load(T + 'ch2.nii.gz')
shape = tuple(int(np.floor((s - 1) / f)) + 1 for s in c.shape)
S = np.diag([f, f, f, 1.0])
def onto(img, order):
    M = np.linalg.inv(img.affine) @ c.affine @ S
    return affine_transform(np.asarray(img.dataobj).astype(np.float64), M[:3, :3], M[:3, 3], output_shape=shape, order=order)
tmpl = onto(nib.load(T + 'ch2better.nii.gz'), 1)
ch2 = onto(c, 1)
bet = (onto(nib.load(T + 'ch2bet.nii.gz'), 0) > 0).astype(np.float64)
aal = onto(nib.load(T + 'aal.nii.gz'), 0)
a = np.deg2rad(6.0)
R = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1.0]])
cen = (np.array(shape) - 1) / 2.0
b = cen - R @ cen + np.array([3.0, -4.0, 5.0]) / f
subject = affine_transform(ch2, R, b, order=1)
subjectBet = affine_transform(bet, R, b, order=0)
Ri = np.linalg.inv(R)
truth = np.hstack([Ri, (-Ri @ b)[:, None]])
ideal = affine_transform(subject, Ri, -Ri @ b, order=1, cval=1e60)
def save(name, v): np.ascontiguousarray(v.transpose(2, 1, 0)).astype(np.float64).tofile(out + name)
for n, v in [('templ', tmpl), ('bet', bet), ('aal', aal), ('subject', subject), ('subjectBet', subjectBet), ('ch2', ch2), ('ideal', ideal)]: save(n + '.raw', v)
open(out + 'fixture.txt', 'w').write(' '.join(map(str, shape)) + ' ' + ' '.join(repr(float(x)) for x in truth.ravel()))
)",
                  kTemplates, folder.c_str(), spacing);
    if (!runPython(script)) return false;
    std::ifstream in(folder + "/fixture.txt");
    in >> w >> h >> d;
    for (double& t : truth) in >> t;
    templ = readRaw(folder + "/templ.raw");
    bet = readRaw(folder + "/bet.raw");
    aal = readRaw(folder + "/aal.raw");
    subject = readRaw(folder + "/subject.raw");
    subjectBet = readRaw(folder + "/subjectBet.raw");
    ch2 = readRaw(folder + "/ch2.raw");
    ideal = readRaw(folder + "/ideal.raw");
    return w > 0 && templ.size() == size_t(w) * h * d && subject.size() == templ.size();
  }
  CVol* volume(FRMTYPE type, int bpv, const std::vector<double>& values, const wchar_t* name) const {
    const int ww = w, hh = h;
    CVol* v = makeVolume(type, bpv, DIM3D{w, h, d, 1},
                         [&](int x, int y, int z, int) { return values[(size_t(z) * hh + y) * ww + x]; }, name);
    v->spc = SPC{spacing, spacing, spacing};
    return v;
  }
};

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  int64_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] >= 1e59 || b[i] >= 1e59) continue;
    sa += a[i], sb += b[i], saa += a[i] * a[i], sbb += b[i] * b[i], sab += a[i] * b[i];
    ++n;
  }
  const double cov = sab / n - sa / n * sb / n;
  return cov / std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
}

// The 4 x 4 coefficients of a ".vtf" file (rows of four after "coefficients").
bool readVtfMatrix(const std::string& path, double m[16]) {
  std::ifstream in(path);
  std::string word;
  while (in >> word && word != "coefficients") {
  }
  int count = 0;
  in >> count;
  for (int i = 0; i < 16; ++i)
    if (!(in >> m[i])) return false;
  return count == 16;
}

// Stage 1 brings the moved ch2 back onto the template: the corners of the grid map within 1 mm of
// the known motion composed with the map found for the unmoved ch2 (the template is another scan
// of the same head; taken as one with ch2, within 1.5 mm), and the result correlates with the
// subject resliced by the known map; then the 2SW
// Stage 2 from Stage 1's transform overlays the four atlas layers, whose "Whole Brain" agrees with
// the subject's own brain mask.
TEST(BrainAtlasStages, Ch2MovedByAKnownRigidTransformComesBackAndTakesTheAtlas) {
  TWK_REQUIRE_TOOL(std::filesystem::exists(std::string(kTemplates) + "ch2better.nii.gz"), "the ch2 templates of mricron-data");
  Ch2Fixture fx;
  ASSERT_TRUE(fx.make());
  TW_InitBrainAtlasStage1Defaults();
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  std::vector<double> general(fx.aal.size());
  for (size_t i = 0; i < general.size(); ++i) general[i] = fx.aal[i] > 0 ? 1000 + 1000 * (int(fx.aal[i]) % 3) : 0;
  // Stage 1 of the fixture's atlas and the given subject; the transform file it wrote.
  auto runStage1 = [&](BrainPair& p, const std::vector<double>& subject, const std::string& vtf) {
    p.open({makeLayer(fx.volume(FRM_REAL, 64, fx.templ, atlas::kTemplateName)),
            makeLayer(fx.volume(FRM_ROI, 0, fx.bet, atlas::kWholeBrainName)),
            makeLayer(fx.volume(FRM_INT, 32, fx.aal, atlas::kCerebrAName)),
            makeLayer(fx.volume(FRM_INT, 32, general, atlas::kGeneralName))},
           {makeLayer(fx.volume(FRM_REAL, 64, subject, L"subject"))});
    twk::testing::PresetSnapshot presets;
    presets.keep(g_AF3DBrainAtlasStage1);
    g_AF3DBrainAtlasStage1.finalTransformFile = CString::fromUtf8(vtf);
    const bool ran = atlas::BrainAtlas_Stage1(nullptr);
    return ran;
  };
  // The template and ch2 are two scans of one head: the map Stage 1 finds for ch2 itself is the
  // reference that the known motion is composed with.
  double base[16];
  {
    BrainPair unmoved;
    const std::string vtf = twk::testing::testFile("stage1_unmoved.vtf");
    ASSERT_TRUE(runStage1(unmoved, fx.ch2, vtf)) << ui.lastMessage().toUtf8();
    ASSERT_TRUE(readVtfMatrix(vtf, base));
  }
  BrainPair p;
  const std::string vtf = twk::testing::testFile("stage1.vtf");
  const bool ran = runStage1(p, fx.subject, vtf);
  ASSERT_TRUE(ran) << ui.lastMessage().toUtf8();
  EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
  CDrawSet* a = p.atlasSet();
  ASSERT_EQ(a->NumLayers(), 5);
  EXPECT_EQ(a->GetActive(), 1);
  EXPECT_EQ(a->GetLayerVol(4)->name, L"subject_registered");
  EXPECT_EQ(p.subjectSet()->NumLayers(), 1);

  double m[16];
  ASSERT_TRUE(readVtfMatrix(vtf, m));
  auto apply = [](const double* t, const double c[3], double out[3]) {
    for (int r = 0; r < 3; ++r) out[r] = t[4 * r] * c[0] + t[4 * r + 1] * c[1] + t[4 * r + 2] * c[2] + t[4 * r + 3];
  };
  // The largest distance (mm) between the found map and the known motion (composed with the map of
  // the unmoved ch2 when composed is set) over the corners of a box.
  auto cornerError = [&](const int lo[3], const int hi[3], bool composed) {
    double worst = 0;
    for (int corner = 0; corner < 8; ++corner) {
      const double c[3] = {double(corner & 1 ? hi[0] : lo[0]), double(corner & 2 ? hi[1] : lo[1]), double(corner & 4 ? hi[2] : lo[2])};
      double est[3], onCh2[3], truth[3];
      apply(m, c, est);
      if (composed) apply(base, c, onCh2);
      apply(fx.truth, composed ? onCh2 : c, truth);
      double err = 0;
      for (int r = 0; r < 3; ++r) err += (est[r] - truth[r]) * (est[r] - truth[r]);
      worst = std::max(worst, std::sqrt(err) * fx.spacing);
    }
    return worst;
  };
  // The box of the atlas's brain, where the registration is measured (the target mask).
  int lo[3] = {fx.w, fx.h, fx.d}, hi[3] = {0, 0, 0};
  for (int z = 0; z < fx.d; ++z)
    for (int y = 0; y < fx.h; ++y)
      for (int x = 0; x < fx.w; ++x)
        if (fx.bet[(size_t(z) * fx.h + y) * fx.w + x] != 0) {
          const int p3[3] = {x, y, z};
          for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p3[k]), hi[k] = std::max(hi[k], p3[k]);
        }
  const int gridLo[3] = {0, 0, 0}, gridHi[3] = {fx.w - 1, fx.h - 1, fx.d - 1};
  const double gridError = cornerError(gridLo, gridHi, true), brainError = cornerError(lo, hi, true);
  const double rawGrid = cornerError(gridLo, gridHi, false);
  // The registered subject against the subject resliced by the known map (same interpolation).
  const double r = correlation(frameValues(a->GetLayerVol(4)->frame), fx.ideal);
  std::printf("Stage 1: corner error against the known motion %.3f mm over the grid, %.3f mm over the brain's "
              "box (%.3f mm over the grid taking template and ch2 as one); correlation with the ideal result "
              "%.4f\n",
              gridError, brainError, rawGrid, r);
  EXPECT_LE(gridError, 1.0);
  EXPECT_LE(brainError, 1.0);
  EXPECT_LE(rawGrid, 1.5);
  EXPECT_GE(r, 0.95);

  // 2SW Stage 2 from Stage 1's transform: the atlas set without the registered layer.
  a->RemoveLayer(4, true);
  twk::testing::PresetSnapshot presets;
  presets.keep(g_Flexr3dBrainAtlas2SW);
  std::wcsncpy(g_Flexr3dBrainAtlas2SW.initialTransformFile, CString::fromUtf8(vtf).GetString(), 511);
  ui.answerValues({});
  const bool overlaid = atlas::BrainAtlas_2SW_Stage2();
  ASSERT_TRUE(overlaid) << ui.lastMessage().toUtf8();
  CDrawSet* s = p.subjectSet();
  ASSERT_EQ(s->NumLayers(), 5);
  const std::vector<double> brain = frameValues(s->GetLayerVol(2)->frame);
  EXPECT_EQ(s->GetLayerVol(2)->name, atlas::kWholeBrainName);
  int64_t both = 0, sum = 0;
  for (size_t i = 0; i < brain.size(); ++i) {
    both += brain[i] != 0 && fx.subjectBet[i] != 0;
    sum += (brain[i] != 0) + (fx.subjectBet[i] != 0);
  }
  const double dice = 2.0 * double(both) / double(sum);
  std::printf("2SW Stage 2: Whole Brain Dice with the subject's brain mask %.4f\n", dice);
  EXPECT_GE(dice, 0.9);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(s->GetLayer(i)->IsMarked(), i == 4) << i;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// The hip atlas, combined run
// ---------------------------------------------------------------------------------------------

constexpr int kHW = 36, kHH = 30, kHD = 22;

// A pelvis-like phantom in millimetres about the grid centre: a ring (the pelvis) and two balls
// (the femoral heads) with smooth edges on a dim background.
double pelvis(double x, double y, double z) {
  auto edge = [](double d) { return 1.0 / (1.0 + std::exp(d / 1.5)); };
  const double ring = std::sqrt(x * x / 1.4 + y * y) - 16.0;
  const double tube = std::sqrt(ring * ring + z * z / 2.0) - 6.0;
  const double left = std::sqrt((x + 14) * (x + 14) + (y - 12) * (y - 12) + (z + 8) * (z + 8)) - 7.0;
  const double right = std::sqrt((x - 14) * (x - 14) + (y - 12) * (y - 12) + (z + 8) * (z + 8)) - 7.0;
  return 100 + 800 * edge(tube) + 600 * edge(left) + 600 * edge(right);
}

// The phantom on the 2 mm grid, seen through a rotation of 5 degrees, a shift of (4, -3, 2) mm and
// a smooth warp of 1.5 mm: the patient.
double patientAt(int i, int j, int k) {
  const double x = (i - (kHW - 1) / 2.0) * 2, y = (j - (kHH - 1) / 2.0) * 2, z = (k - (kHD - 1) / 2.0) * 2;
  const double a = 5.0 * M_PI / 180;
  const double wx = 1.5 * std::sin(y / 9.0), wy = 1.5 * std::cos(x / 11.0), wz = 1.0 * std::sin((x + y) / 13.0);
  return pelvis(std::cos(a) * x - std::sin(a) * y + 4 + wx, std::sin(a) * x + std::cos(a) * y - 3 + wy, z + 2 + wz);
}
double atlasAt(int i, int j, int k) {
  return pelvis((i - (kHW - 1) / 2.0) * 2, (j - (kHH - 1) / 2.0) * 2, (k - (kHD - 1) / 2.0) * 2);
}

// Both dialogs accepted as they stand: AutoFocus writes "InitTransform.vtf" into the temporary work
// folder, its own result layer goes again, FLEXR starts from that transform and brings each atlas
// layer onto the patient; the user's layers stay the same objects with the same voxels, the atlas
// document, left as it was, is not marked modified, and the second path field is emptied. A FLEXR run that fails keeps the transform path and the second
// path field.
TEST(HipAtlas, CombinedRunKeepsOnlyTheFlexrLayersAndTheUsersLayers) {
  twk::testing::PresetSnapshot presets;
  presets.keep(g_AF3DHipAtlas);
  presets.keep(g_Flexr3dHipAtlas);
  TW_InitAutofocus3DDefaults();
  TW_InitFlexrDefaults();
  const VA_AF3D savedAf = g_AF3DHipAtlas;
  const VA_FLEXR3D savedFlexr = g_Flexr3dHipAtlas;
  for (bool flexrFails : {false, true}) {
    SCOPED_TRACE(flexrFails);
    g_AF3DHipAtlas = savedAf;
    g_Flexr3dHipAtlas = savedFlexr;
    g_AF3DHipAtlas.subsample = 1;
    g_AF3DHipAtlas.scaleGrid = 1;
    for (double& s : g_AF3DHipAtlas.scaleMax) s = 0;
    for (double& t : g_AF3DHipAtlas.translationMax) t = 10;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    Documents docs;
    const DIM3D dims{kHW, kHH, kHD, 1};
    auto spaced = [](CVol* v) {
      v->spc = SPC{2, 2, 2};
      return v;
    };
    CDrawDoc* patientDoc = docs.open({makeLayer(spaced(makeVolume(FRM_REAL, 64, dims, [](int i, int j, int k, int) { return patientAt(i, j, k); }, L"patient")))},
                                     L"/data/patient.twk");
    CDrawDoc* atlasDoc = docs.open({makeLayer(spaced(makeVolume(FRM_REAL, 64, dims, [](int i, int j, int k, int) { return atlasAt(i, j, k); }, L"template"))),
                                    makeLayer(spaced(makeVolume(FRM_ROI, 0, dims, [](int i, int j, int k, int) { return atlasAt(i, j, k) > 400; }, L"hip atlas")))},
                                   L"/data/atlas.twk");
    CDrawSet* atlasSet = atlasDoc->GetActiveSet();
    CDrawSet* patientSet = patientDoc->GetActiveSet();
    const std::vector<const CDrawVol*> atlasBefore{atlasSet->GetLayer(0), atlasSet->GetLayer(1)};
    const CDrawVol* patientLayer = patientSet->GetLayer(0);
    const std::vector<double> patientVoxels = frameValues(patientLayer->vol->frame);
    atlasDoc->SetModifiedFlag(false);  // as saved
    const std::string flowFile = twk::testing::testFile("hip.fff");
    const CString wantedFlow = CString::fromUtf8(flexrFails ? "/nonexistent-folder/hip.fff" : flowFile.c_str());
    ui.answerValues({}).answerValues({});
    std::wcsncpy(g_Flexr3dHipAtlas.flowFieldFile, wantedFlow.GetString(), 511);
    const bool done = atlas::HipAtlas_CombineInitialAndFLEXR(*atlasSet, nullptr);
    EXPECT_FALSE(ui.pendingAnswers());

    const CString transform = CString::fromUtf8((twk::testing::testFolder() / "InitTransform.vtf").string());
    EXPECT_EQ(g_AF3DHipAtlas.finalTransformFile, transform);
    EXPECT_EQ(CString(g_Flexr3dHipAtlas.initialTransformFile), transform);
    EXPECT_TRUE(std::filesystem::exists(transform.toUtf8()));
    ASSERT_EQ(atlasSet->NumLayers(), 2);  // no AutoFocus layer
    EXPECT_EQ(atlasSet->GetLayer(0), atlasBefore[0]);
    EXPECT_EQ(atlasSet->GetLayer(1), atlasBefore[1]);
    EXPECT_EQ(patientSet->GetLayer(0), patientLayer);
    EXPECT_EQ(frameValues(patientLayer->vol->frame), patientVoxels);
    EXPECT_FALSE(atlasDoc->IsModified());
    if (flexrFails) {
      EXPECT_FALSE(done);
      EXPECT_EQ(CString(g_Flexr3dHipAtlas.flowFieldFile), wantedFlow);
      EXPECT_EQ(patientSet->NumLayers(), 1);
      EXPECT_EQ(ui.lastMessage(), L"CDrawSet::FLEXR3D : Unable to write the flow field file " + wantedFlow);
    } else {
      EXPECT_TRUE(done) << ui.lastMessage().toUtf8();
      EXPECT_EQ(g_Flexr3dHipAtlas.flowFieldFile[0], 0);
      ASSERT_EQ(patientSet->NumLayers(), 3);
      EXPECT_EQ(patientSet->GetLayerVol(1)->name, L"template");
      EXPECT_EQ(patientSet->GetLayerVol(2)->name, L"hip atlas");
      EXPECT_TRUE(std::filesystem::exists(flowFile));
    }
  }
}

// The brain MR registrations measure the two volumes' noise for their measure and offer it in the
// AutoFocus dialog, which takes 0 to 10000: volumes of huge values (a noise of 1e29 and more) are
// refused with the noise said, before a dialog that would refuse its own values, and nothing is
// added; on volumes of ordinary values the dialog is asked (cancelled here: nothing is added).
TEST(BrainMrRegistration, NoiseBeyondTheDialogIsSaidAndNothingIsAdded) {
  TW_InitAutofocus3DDefaults();
  const auto head = [](double scale, double shift) {
    return [=](int x, int y, int z, int) {
      const double dx = x - 8 - shift, dy = y - 8, dz = z - 6;
      const uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(z) * 83492791u;
      return scale * (100 + (dx * dx + dy * dy + dz * dz <= 25 ? 300 : 0) + double(h % 17u));
    };
  };
  for (const char* item : {"Brain MR > Register Single Modality", "Brain MR > Register Postmortem volume",
                           "Brain MR > Register Multi Modality"}) {
    for (const double scale : {1e30, 1.0}) {
      SCOPED_TRACE(std::string(item) + (scale > 1 ? " huge" : " ordinary"));
      Documents docs;
      twk::ScriptedUi ui;
      twk::ScopedUi installed(ui);
      CDrawDoc* fixed = docs.open({makeLayer(makeVolume(FRM_REAL, 64, DIM3D{16, 16, 12, 1}, head(scale, 0), L"/data/fixed.nii"))},
                                  L"/data/fixed.twk");
      CDrawDoc* moving = docs.open({makeLayer(makeVolume(FRM_REAL, 64, DIM3D{16, 16, 12, 1}, head(scale, 1), L"/data/moving.nii"))},
                                   L"/data/moving.twk");
      fixed->SetModifiedFlag(false);
      ui.cancelValues();
      TW_DispatchCommand(rowId("Workflows", item), Documents::viewOf(fixed));
      if (scale > 1) {
        EXPECT_TRUE(ui.prompts.empty());
        EXPECT_EQ(ui.lastMessage().Find(L"CDrawSet::RegisterAF3D : The noise of the volumes (source "), 0)
            << ui.lastMessage().toUtf8();
      } else {
        ASSERT_EQ(ui.prompts.size(), 1u);
        EXPECT_TRUE(ui.messages.size() == 1u);  // the dialog alone
      }
      EXPECT_EQ(fixed->GetActiveSet()->NumLayers(), 1);
      EXPECT_EQ(moving->GetActiveSet()->NumLayers(), 1);
      EXPECT_FALSE(fixed->IsModified());
    }
  }
}

}  // namespace


