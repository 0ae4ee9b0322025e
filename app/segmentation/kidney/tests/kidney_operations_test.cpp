// The kidney workflows on a kidney phantom (numpy and scipy, kidney_phantom.py): the two-phase
// steps (extraction, seed, registration, cortex and medulla), the arterial-phase segmentation with
// its side-named layers, the cortex/medulla splits by curve clustering with the verification
// loop, the T1 seed and whole-kidney steps, and every message and edge case of the steps in one
// table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "ArterialKidney.h"
#include "AutofocusPresets.h"
#include "CommandTable.h"
#include "CortexMedullaSplit.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "EdgeWaveLive.h"
#include "HighObj.h"
#include "KidneyDialogs.h"
#include "KidneySegVerify.h"
#include "OperationsTestKit.h"
#include "PfHolder.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"
#include "SegmentationDialogs.h"
#include "SegTestApp.h"
#include "T1Kidney.h"
#include "TestFolder.h"
#include "TwoPhaseKidney.h"
#include "VectorRois.h"
#include "Vol.h"
#include "testdata/KidneyPhantom.h"
#include "volume/VolumeBox.h"

using twk::kidneytest::dice;
using twk::kidneytest::labelRoi;
using twk::kidneytest::Phantom;
using twk::optest::Documents;

namespace {

// Time points of a frame one after the other as a new frame of their type.
FramePtr stack(std::initializer_list<const FRAME*> frames) {
  const FRAME* first = *frames.begin();
  DIM3D d = first->dim;
  d.t = int(frames.size());
  FramePtr out(VA_VolCreateUniform(first->type, d, 0.0, first->type == FRM_ROI ? 1 : first->bpv));
  int t = 0;
  for (const FRAME* f : frames) EXPECT_TRUE(VA_VolSetBox(out.get(), t++, nullptr, f, 0, nullptr));
  return out;
}

// A volume over a frame (taken): 1.5 mm voxels, standard axial orientation, times 0, 5, 10 s ...
CVol* volumeOf(FramePtr frame, const wchar_t* name) {
  auto* vol = new CVol;
  vol->name = name;
  vol->spc = SPC{1.5, 1.5, 1.5};
  vol->dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(frame->dim.t) * int64_t(sizeof(DYNCRD))));
  for (int t = 0; t < frame->dim.t; ++t) vol->dyn[t].time = vol->dyn[t].timeEnd = 5.0 * t;
  vol->frame = frame.release();
  return vol;
}

CDrawVol* layerOf(FramePtr frame, const wchar_t* name, bool marked = true) {
  return twk::testkit::makeLayer(volumeOf(std::move(frame), name), marked);
}

std::vector<CString> layerNames(const CDrawSet* set) {
  std::vector<CString> names;
  for (int i = 0; i < set->NumLayers(); ++i) names.push_back(set->GetLayerVol(i)->name);
  return names;
}

// Bytes of every layer's frame, to show that a refused step changed nothing.
std::vector<std::vector<uint8_t>> layerBytes(const CDrawSet* set) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < set->NumLayers(); ++i) {
    const FRAME* f = set->GetLayerVol(i)->frame;
    const size_t n = size_t(f->lineBytes) * size_t(f->dim.h) * size_t(f->dim.d) * size_t(f->dim.t);
    out.emplace_back(f->data, f->data + n);
  }
  return out;
}

int vectorRoiCount(CDrawSet* set) { return int(TW_CollectVectRoiObjects(set).size()); }

// The view's projection record of the set, with film view switched off.
VA_VOLPROJ* singleView(CDrawSet* set, CDrawView* view) {
  VA_VOLPROJ* p = set->FindViewProjection(view);
  if (p) set->SetFilmView(p, false);
  return p;
}

// Phantoms shared by the suite (each script run takes a few seconds).
struct Phantoms {
  Phantom still, shifted, left, dce;
};
Phantoms* g_phantoms = nullptr;

class KidneyWorkflows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    twk::segtest::app();
    TW_InitAutofocus3DDefaults();  // what start-up does
    g_phantoms = new Phantoms;
    const auto folder = [](const char* name) { return twk::testing::testFolder(name).string(); };
    ASSERT_TRUE(twk::kidneytest::makePhantom(folder("still"), "--series 40", &g_phantoms->still));
    ASSERT_TRUE(twk::kidneytest::makePhantom(folder("shifted"), "--shift 3 --angle 4", &g_phantoms->shifted));
    ASSERT_TRUE(twk::kidneytest::makePhantom(folder("left"), "--side left", &g_phantoms->left));
    ASSERT_TRUE(twk::kidneytest::makePhantom(folder("dce"), "--series 40 --peaks 15,40,90", &g_phantoms->dce));
  }
  static void TearDownTestSuite() {
    delete g_phantoms;
    g_phantoms = nullptr;
  }
  const Phantom& still() const { return g_phantoms->still; }
};

// ---------------------------------------------------------------------------------------------
// Two-phase workflow.

TEST_F(KidneyWorkflows, ExtractionKeepsTheChosenTimePointsBitExact) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const DIM3D dims{6, 5, 4, 12};
  CVol* series = twk::optest::makeVolume(FRM_INT, 16, dims, [](int x, int y, int z, int t) {
    return double((x * 7 + y * 13 + z * 29 + t * 101) % 4000);
  });
  for (int t = 0; t < dims.t; ++t) series->dyn[t].time = 2.5 * t + 1.0, series->dyn[t].timeEnd = 2.5 * t + 3.0;
  FramePtr original(VA_VolClone(series->frame));
  std::vector<DYNCRD> records(series->dyn, series->dyn + dims.t);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(series)});
  CDrawSet* set = doc->GetActiveSet();
  ui.answerValues({3, 9});
  TW_EditOptions().interpVols = 1;
  ASSERT_TRUE(twk::kidney::PALVEN_VibeExtractArterialAndEquilibrium(*set, Documents::viewOf(doc)));
  const CVol* phases = set->GetLayerVol(0);
  ASSERT_EQ(phases->T(), 2);
  EXPECT_EQ(phases->frame->type, FRM_INT);
  const int64_t bytes = original->lineBytes * dims.h * dims.d;
  EXPECT_EQ(std::memcmp(phases->frame->data, original->data + 2 * bytes, size_t(bytes)), 0);
  EXPECT_EQ(std::memcmp(phases->frame->data + bytes, original->data + 8 * bytes, size_t(bytes)), 0);
  EXPECT_EQ(std::memcmp(&phases->dyn[0], &records[2], sizeof(DYNCRD)), 0);
  EXPECT_EQ(std::memcmp(&phases->dyn[1], &records[8], sizeof(DYNCRD)), 0);
  // The interpolation the workflow turns off while it works is the user's again once it ends.
  EXPECT_EQ(TW_Options().interpVols, 1);
  // Every view shows the equilibrium phase.
  EXPECT_EQ(set->FindViewProjection(Documents::viewOf(doc))->timeIndex, 1);
  // A two-phase volume is left as it is, without a question.
  FramePtr before(VA_VolClone(phases->frame));
  ASSERT_TRUE(twk::kidney::PALVEN_VibeExtractArterialAndEquilibrium(*set, Documents::viewOf(doc)));
  EXPECT_EQ(std::memcmp(set->GetLayerVol(0)->frame->data, before->data, size_t(2 * bytes)), 0);
  EXPECT_FALSE(ui.pendingAnswers());
}

// The two-phase set of a phantom: the volume (arterial, equilibrium) and the kidney ROI whose
// equilibrium time point holds the kidney where the equilibrium phase shows it.
CDrawDoc* openTwoPhase(Documents& docs, const Phantom& p, bool arterialRoi = false) {
  FramePtr kidneyEq = labelRoi(p.labelsEq.get(), {1, 2, 3});
  FramePtr arterial = arterialRoi ? labelRoi(p.labels.get(), {1, 2, 3})
                                  : FramePtr(VA_VolCreateUniform(FRM_ROI, kidneyEq->dim, 0.0));
  return docs.open({layerOf(stack({p.arterial.get(), p.equilibrium.get()}), L"/data/kidney/vibe.nii"),
                    layerOf(stack({arterial.get(), kidneyEq.get()}), L"/data/kidney/kidney.nii")});
}

// A short registration search on the plain signal difference, for the cases in which only what the
// registration row does around its search matters (what it keeps, refuses and gives back): the
// preset's texture-gradient measure and full search would cost most of their time, and where the
// registration lands is RegistrationUndoesTheShiftOfTheEquilibriumPhase's, on the preset as it is.
void shortKidneyRoiSearch(twk::testing::PresetSnapshot& presets) {
  presets.keep(g_AF3DPalvenKidneyRoi);
  g_AF3DPalvenKidneyRoi.measure = VA_REGMEASURE_SIGNAL_DIFFERENCE;
  g_AF3DPalvenKidneyRoi.power = 0;
  g_AF3DPalvenKidneyRoi.rotationGrid = 1;
  g_AF3DPalvenKidneyRoi.subsample = 4;
}

TEST_F(KidneyWorkflows, SeedOnTheEquilibriumPhaseLiesInsideTheKidney) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = openTwoPhase(docs, still());
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  ASSERT_TRUE(twk::kidney::PALVEN_Anatomy_AutoDetectKidneySeed(*set, view));
  const std::vector<CDrawSet*> seeds = TW_CollectVectRoiObjects(set);
  int count = int(seeds.size());
  ASSERT_EQ(count, 1);
  const HIGHOBJ box = *seeds[0]->vroi;
  EXPECT_EQ(box.t0, 1);
  EXPECT_EQ(box.t1, 1);
  FramePtr kidney = labelRoi(still().labelsEq.get(), {1, 2, 3});
  for (int z = int(box.z0); z < int(box.z1); ++z)
    for (int y = int(box.y0); y < int(box.y1); ++y)
      for (int x = int(box.x0); x < int(box.x1); ++x) ASSERT_TRUE(twk::roiBit(kidney.get(), x, y, z, 0));
  const VA_VOLPROJ* p = set->FindViewProjection(view);
  EXPECT_EQ(p->slice, (int(box.z0) + int(box.z1) - 1) / 2);
  // Run again: the old seed goes, one seed stays.
  ASSERT_TRUE(twk::kidney::PALVEN_Anatomy_AutoDetectKidneySeed(*set, view));
  EXPECT_EQ(vectorRoiCount(set), 1);
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(KidneyWorkflows, RegistrationUndoesTheShiftOfTheEquilibriumPhase) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const Phantom& p = g_phantoms->shifted;
  CDrawDoc* doc = openTwoPhase(docs, p);
  CDrawSet* set = doc->GetActiveSet();
  FramePtr truth = labelRoi(p.labels.get(), {1, 2, 3});
  // Before: the equilibrium kidney lies 3 mm and 4 degrees away from the arterial one.
  const double before = dice(set->GetLayerVol(1)->frame, truth.get(), 1, 0);
  ui.answerValues({});  // the AutoFocus dialog as it stands
  ASSERT_TRUE(twk::kidney::PALVEN_VibeRegisterToKidneyROI(*set, Documents::viewOf(doc)));
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_EQ(set->GetLayerVol(1)->name, L"Equilibrium_registered");
  EXPECT_FALSE(set->IsLayerMarked(set->GetLayerVol(1)));
  const CVol* roi = set->GetLayerVol(2);
  const double after = dice(roi->frame, truth.get(), 0, 0);
  EXPECT_GE(after, 0.9) << "before " << before;
  EXPECT_GT(after, before + 0.05);  // (0.92 before, 0.99 after)
  // The registered equilibrium image lies on the arterial kidney: bright inside it.
  EXPECT_GT(twk::voxelValue(set->GetLayerVol(1)->frame, int(p.centre[0]), int(p.centre[1]) + 12, int(p.centre[2]), 0),
            150.0);
  EXPECT_EQ(set->FindViewProjection(Documents::viewOf(doc))->timeIndex, 0);
}

// The seed row replaces only the seed it made, and the registration row takes only that seed away:
// a vector ROI of the user's (a lesion outside the kidney, on both phases) stays through both.
TEST_F(KidneyWorkflows, SeedAndRegistrationRowsKeepTheUsersVectorRoi) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  twk::testing::PresetSnapshot presets;
  shortKidneyRoiSearch(presets);
  CDrawDoc* doc = openTwoPhase(docs, still());
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  const double lesionBox[6] = {1, 1, 0, 4, 4, 2};
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, lesionBox, 0, 1, "lesion"));
  const CDrawSet* lesion = TW_CollectVectRoiObjects(set).back();
  const auto labels = [&] {
    std::vector<std::string> out;
    for (CDrawSet* roi : TW_CollectVectRoiObjects(set)) out.push_back(roi->vroi->label);
    return out;
  };
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(TW_DispatchCommand(36410, view)) << run;
    ASSERT_EQ(labels(), (std::vector<std::string>{"lesion", ""})) << run;
    EXPECT_EQ(TW_CollectVectRoiObjects(set).front(), lesion);
    EXPECT_EQ(TW_CollectVectRoiObjects(set).back()->vroi->t0, 1);
  }
  ui.answerValues({});  // the AutoFocus dialog as it stands
  ASSERT_TRUE(TW_DispatchCommand(35180, view));
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_EQ(labels(), (std::vector<std::string>{"lesion"}));
  EXPECT_EQ(TW_CollectVectRoiObjects(set).front(), lesion);
}

// The interpolation the kidney workflows turn off while they work is the user's again when the row
// ends: after its result, and after a cancelled prompt.
TEST_F(KidneyWorkflows, RowsGiveTheDisplaySwitchesBackWhenTheyEnd) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "prompt cancelled" : "answered");
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    const DIM3D dims{6, 5, 4, 12};
    CVol* series = twk::optest::makeVolume(FRM_INT, 16, dims, [](int x, int y, int z, int t) { return double((x + y + z + t) % 7); });
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(series)});
    TW_EditOptions().interpVols = 1;
    if (cancel) ui.cancelValues();
    else ui.answerValues({3, 9});
    TW_DispatchCommand(35179, Documents::viewOf(doc));  // "PALVEN2D > Extract Arterial and Equilibrium phase"
    EXPECT_EQ(doc->GetActiveSet()->GetLayerVol(0)->T(), cancel ? 12 : 2);
    EXPECT_EQ(TW_Options().interpVols, 1);
  }
  twk::testing::PresetSnapshot presets;
  shortKidneyRoiSearch(presets);
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = openTwoPhase(docs, still());
  TW_EditOptions().interpVols = 1;
  ui.answerValues({});  // the AutoFocus dialog as it stands
  ASSERT_TRUE(TW_DispatchCommand(35180, Documents::viewOf(doc)));  // the registration to the kidney ROI
  EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 3);
  EXPECT_EQ(TW_Options().interpVols, 1);
}

TEST_F(KidneyWorkflows, RefusedRegistrationLeavesTheSetAsItWas) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const Phantom& p = g_phantoms->shifted;
  CDrawDoc* doc = openTwoPhase(docs, p);
  CDrawSet* set = doc->GetActiveSet();
  const auto names = layerNames(set);
  const auto bytes = layerBytes(set);
  // A quadratic transform is not affine.
  {
    twk::testing::PresetSnapshot presets;
    shortKidneyRoiSearch(presets);  // (only the transform's kind matters here)
    g_AF3DPalvenKidneyRoi.transformType = 3;
    ui.answerValues({});
    EXPECT_FALSE(twk::kidney::PALVEN_VibeRegisterToKidneyROI(*set, Documents::viewOf(doc)));
  }
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::PALVEN_VibeRegisterToKidneyROI : Affine transform is required");
  EXPECT_EQ(layerNames(set), names);
  EXPECT_EQ(layerBytes(set), bytes);
  // Cancel in the AutoFocus dialog changes nothing either.
  ui.cancelValues();
  EXPECT_FALSE(twk::kidney::PALVEN_VibeRegisterToKidneyROI(*set, Documents::viewOf(doc)));
  EXPECT_EQ(layerNames(set), names);
  EXPECT_EQ(layerBytes(set), bytes);
}

std::string saveRoiNpy(const FRAME* roi, const std::string& name) {
  const std::string path = twk::testing::testFile(name);
  EXPECT_TRUE(twk::kidneytest::saveRoiNpy(roi, 0, path));
  return path;
}

double numpyCount(const std::string& path) {
  const std::string command = "/usr/bin/python3 -c \"import numpy as np; print(np.count_nonzero(np.load('" + path + "')))\"";
  FILE* pipe = ::popen(command.c_str(), "r");
  double n = -1;
  if (pipe && std::fscanf(pipe, "%lf", &n) != 1) n = -1;
  if (pipe) ::pclose(pipe);
  return n;
}

TEST_F(KidneyWorkflows, CortexAndMedullaOfThreeLayersWithTheirVolumes) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const Phantom& p = still();
  FramePtr kidney = labelRoi(p.labels.get(), {1, 2, 3});
  FramePtr empty(VA_VolCreateUniform(FRM_ROI, kidney->dim, 0.0));
  CDrawDoc* doc = docs.open({layerOf(stack({p.arterial.get(), p.equilibrium.get()}), L"/data/kidney/vibe.nii"),
                             layerOf(stack({p.equilibrium.get()}), L"Equilibrium_registered", false),
                             layerOf(stack({kidney.get(), empty.get()}), L"/data/kidney/kidney.nii")});
  CDrawView* view = Documents::viewOf(doc);
  ASSERT_TRUE(twk::kidney::PALVEN_Anatomy_CtxMdlSeg(*view));
  CDrawSet* set = doc->GetActiveSet();
  ASSERT_EQ(set->NumLayers(), 5);
  const CVol* cortex = set->GetLayerVol(3);
  const CVol* medulla = set->GetLayerVol(4);
  EXPECT_EQ(cortex->name, L"Cortex");
  EXPECT_EQ(medulla->name, L"Medulla");
  EXPECT_EQ(uint32_t(set->GetLayer(3)->filter.roiColor), 0xFF0000u);
  EXPECT_EQ(uint32_t(set->GetLayer(4)->filter.roiColor), 0x00FF00u);
  EXPECT_EQ(set->GetLayer(3)->opacity, 20);
  EXPECT_GE(dice(cortex->frame, labelRoi(p.labels.get(), {1}).get()), 0.8);
  EXPECT_GE(dice(medulla->frame, labelRoi(p.labels.get(), {2, 3}).get()), 0.8);
  // The volumes in cm3 from numpy's voxel counts.
  const double voxel = 1.5 * 1.5 * 1.5 * 0.001;
  const double nc = numpyCount(saveRoiNpy(cortex->frame, "cortex.npy"));
  const double nm = numpyCount(saveRoiNpy(medulla->frame, "medulla.npy"));
  ASSERT_GT(nc, 0);
  ASSERT_GT(nm, 0);
  char expected[200];
  std::snprintf(expected, sizeof expected, "Cortex volume = %8.2lf cm3\nMedulla volume = %8.2lf cm3", nc * voxel,
                nm * voxel);
  EXPECT_EQ(ui.lastMessage(), CString::fromUtf8(expected));
  twk::PfHolder<char> clip(PR_LoadStrFromClipboard());
  ASSERT_TRUE(clip);
  EXPECT_STREQ(clip, expected);
}

TEST_F(KidneyWorkflows, ThresholdSplitOfTheArterialPhase) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = openTwoPhase(docs, still(), true);
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  set->VolChangeSlice(view, 1, 0, 0, 0);
  twk::testing::PresetSnapshot presets;
  presets.keep(g_PalvenProfile);
  g_PalvenProfile.invokeDialog = false;
  ui.answerValues({});  // the split's threshold prompt: the threshold found
  const bool split = twk::kidney::PALVEN_VibeSegmentCortexMedulla(*set, view);
  ASSERT_TRUE(split);
  // The split dialog replaces the kidney ROI by its two parts, named after the volume's file.
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_EQ(set->GetLayerVol(1)->name, L"vibe_Medulla");
  EXPECT_EQ(set->GetLayerVol(2)->name, L"vibe_Cortex");
  EXPECT_EQ(uint32_t(set->GetLayer(1)->filter.roiColor), 0xFF00FFu);
  EXPECT_EQ(uint32_t(set->GetLayer(2)->filter.roiColor), 0x00FF00u);
  const Phantom& p = still();
  EXPECT_GE(dice(set->GetLayerVol(2)->frame, labelRoi(p.labels.get(), {1}).get()), 0.8);
  EXPECT_GE(dice(set->GetLayerVol(1)->frame, labelRoi(p.labels.get(), {2, 3}).get()), 0.8);
}

// ---------------------------------------------------------------------------------------------
// Arterial-phase kidney.

// The arterial phase alone with a seed box around the given centre (half-widths in voxels).
CDrawDoc* openArterial(Documents& docs, const Phantom& p, const double* c, double hx, double hy, double z0, double z1) {
  CDrawDoc* doc = docs.open({layerOf(stack({p.arterial.get()}), L"/data/kidney/arterial.nii")});
  CDrawSet* set = doc->GetActiveSet();
  singleView(set, Documents::viewOf(doc));
  const RECT4D seed{int(c[0] - hx), int(c[1] - hy), int(z0), int(c[0] + hx), int(c[1] + hy), int(z1), 0, 0};
  EXPECT_TRUE(TW_CreateVectRoiFromRect(set, &seed));
  return doc;
}

void expectKidneyLayers(CDrawSet* set, const Phantom& p, const wchar_t* side) {
  ASSERT_EQ(set->NumLayers(), 5);
  const wchar_t* names[4] = {L"whole kidney", L"cortex", L"medulla", L"collecting system"};
  const uint32_t colours[4] = {0x00FF00u, 0x0000FFu, 0xFF0000u, 0x00FFFFu};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(set->GetLayerVol(i + 1)->name, CString(side) + L" " + names[i]);
    EXPECT_EQ(uint32_t(set->GetLayer(i + 1)->filter.roiColor), colours[i]);
  }
  // Cortex and medulla came back: the whole kidney is unmarked.
  EXPECT_FALSE(set->IsLayerMarked(set->GetLayerVol(1)));
  EXPECT_GE(dice(set->GetLayerVol(1)->frame, labelRoi(p.labels.get(), {1, 2, 3}).get()), 0.9);
  EXPECT_GE(dice(set->GetLayerVol(2)->frame, labelRoi(p.labels.get(), {1}).get()), 0.8);
  EXPECT_GE(dice(set->GetLayerVol(3)->frame, labelRoi(p.labels.get(), {2}).get()), 0.75);
}

TEST_F(KidneyWorkflows, ArterialPhaseFromASeedBoxAroundTheKidney) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const Phantom& p = still();
  const double* c = p.centre;
  // Drawn past the image's left edge (the kidney lies 26 voxels from it): clipped to the image.
  CDrawDoc* doc = openArterial(docs, p, c, 40, 18, c[2] - 38, c[2] + 38);
  CDrawSet* set = doc->GetActiveSet();
  ui.answerValues({});  // the dialog as it stands
  VA_KIDNEYSEGFAP record = g_KidneySegFAP;
  TW_EditOptions().interpVols = 1;
  TW_EditOptions().interpRois = 1;
  ASSERT_TRUE(twk::kidney::SegmentKidneyFAP(*set, 1, false, Documents::viewOf(doc), &record));
  expectKidneyLayers(set, p, L"Right");
  const std::vector<CDrawSet*> seeds = TW_CollectVectRoiObjects(set);
  int count = int(seeds.size());
  ASSERT_EQ(count, 1);
  EXPECT_EQ(seeds[0]->vroi->x0, 0.0);
  EXPECT_EQ(seeds[0]->vroi->x1, double(int(c[0] + 40)));
  EXPECT_EQ(ui.prompts.size(), 1u);
  // The display switches turned off while it worked are the user's again.
  EXPECT_EQ(TW_Options().interpVols, 1);
  EXPECT_EQ(TW_Options().interpRois, 1);
}

TEST_F(KidneyWorkflows, ArterialPhaseAutoBoundSilentOnEitherSide) {
  for (const bool left : {false, true}) {
    SCOPED_TRACE(left ? "left" : "right");
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    const Phantom& p = left ? g_phantoms->left : still();
    const double* c = p.centre;
    // A small seed in the kidney's upper cortex; the bound is found around it.
    CDrawDoc* doc = openArterial(docs, p, c, 3, 3, c[2] + 24, c[2] + 28);
    CDrawSet* set = doc->GetActiveSet();
    CDrawView* view = Documents::viewOf(doc);
    set->FindViewProjection(view)->projType = 2;
    VA_KIDNEYSEGFAP record = g_KidneySegFAP;
    ASSERT_TRUE(twk::kidney::SegmentKidneyFAP(*set, 2, true, view, &record));
    expectKidneyLayers(set, p, left ? L"Left" : L"Right");
    EXPECT_TRUE(ui.messages.empty());  // silent: no dialog
    EXPECT_EQ(set->FindViewProjection(view)->projType, 0);
    // The seed took the bound found around the kidney; the view shows its middle slice.
    const std::vector<CDrawSet*> seeds = TW_CollectVectRoiObjects(set);
    int count = int(seeds.size());
    ASSERT_EQ(count, 1);
    const HIGHOBJ box = *seeds[0]->vroi;
    EXPECT_LE(box.z0, c[2] - 33);
    EXPECT_GE(box.z1, c[2] + 33);
    EXPECT_EQ(set->FindViewProjection(view)->slice, int(std::lround((box.z0 + box.z1) * 0.5)));
  }
}

// ---------------------------------------------------------------------------------------------
// Cortex and medulla splits of the dynamic series.

CDrawDoc* openSeries(Documents& docs, const Phantom& p, FramePtr kidney) {
  return docs.open({layerOf(FramePtr(VA_VolClone(p.series.get())), L"/data/kidney/flash.nii"),
                    layerOf(std::move(kidney), L"/data/kidney/kidney.nii")});
}

// What the verification window saw, and its answer.
struct VerifyScript {
  std::vector<std::vector<CString>> candidates;  // the candidates' layer names, per opening
  std::vector<FramePtr> last;                    // the candidates' ROIs of the last opening
  std::vector<int> answers;                      // per opening; OK when they run out
  VerifyScript() {
    TW_SetKidneySegVerifyView([this](CKidneySegVerifySession& s) {
      std::vector<CString> names;
      last.clear();
      for (int k = 0; k < s.Candidates(); ++k) {
        names.push_back(s.Set()->GetLayerVol(k + 1)->name);
        last.emplace_back(VA_VolClone(s.Set()->GetLayerVol(k + 1)->frame));
      }
      candidates.push_back(names);
      const size_t i = candidates.size() - 1;
      return i < answers.size() ? answers[i] : int(TW_VERIFY_OK);
    });
  }
  ~VerifyScript() { TW_SetKidneySegVerifyView(nullptr); }
};

TEST_F(KidneyWorkflows, CurveClusteringNamesTheTissuesByTheirOrder) {
  const Phantom& p = still();
  const struct {
    int level;
    std::vector<const wchar_t*> names;
  } cases[] = {
      {2, {L"CORTEX", L"COLLECTING SYSTEM"}},
      {3, {L"CORTEX", L"MEDULLA", L"COLLECTING SYSTEM"}},
      {4, {L"CORTEX", L"MEDULLA", L"MEDULLA", L"COLLECTING SYSTEM"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    VerifyScript verify;
    CDrawDoc* doc = openSeries(docs, p, labelRoi(p.labels.get(), {1, 2, 3}));
    CDrawSet* set = doc->GetActiveSet();
    VA_SEGMENTDYN record = TW_SegmentDynPreset(2);
    record.level = c.level;
    ui.answerValues({});
    ASSERT_TRUE(twk::kidney::SegmentCortexMedulla3D(*set, Documents::viewOf(doc), &record));
    ASSERT_EQ(verify.candidates.size(), 1u);
    std::vector<CString> expected(c.names.begin(), c.names.end());
    EXPECT_EQ(verify.candidates[0], expected);
    if (c.level == 3) {
      for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_GE(dice(verify.last[size_t(k)].get(), labelRoi(p.labels.get(), {k + 1}).get()), 0.85);
      }
    }
    // Accepted: one layer per tissue, the collecting system (not allowed here) discarded, the
    // kidney ROI gone.
    std::vector<CString> kept{L"/data/kidney/flash.nii", L"CORTEX"};
    if (c.level > 2) kept.push_back(L"MEDULLA");
    EXPECT_EQ(layerNames(set), kept);
  }
}

TEST_F(KidneyWorkflows, CurveClusteringKeepsTheKidneyRoiUntilAccepted) {
  const Phantom& p = still();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  VerifyScript verify;
  CDrawDoc* doc = openSeries(docs, p, labelRoi(p.labels.get(), {1, 2, 3}));
  CDrawSet* set = doc->GetActiveSet();
  const auto names = layerNames(set);
  const auto bytes = layerBytes(set);
  VA_SEGMENTDYN record = TW_SegmentDynPreset(2);
  // Rejected: the candidates go, the kidney ROI comes back as it was.
  verify.answers = {TW_VERIFY_CANCEL};
  ui.answerValues({});
  EXPECT_TRUE(twk::kidney::SegmentCortexMedulla3D(*set, Documents::viewOf(doc), &record));
  EXPECT_EQ(layerNames(set), names);
  EXPECT_EQ(layerBytes(set), bytes);
  // "Rerun": the candidates go, the dialog of the segmentation comes again; Cancel there ends
  // with the kidney ROI in place.
  verify.candidates.clear();
  verify.answers = {TW_VERIFY_RERUN};
  ui.answerValues({}).cancelValues();
  EXPECT_FALSE(twk::kidney::SegmentCortexMedulla3D(*set, Documents::viewOf(doc), &record));
  EXPECT_EQ(verify.candidates.size(), 1u);
  EXPECT_EQ(layerNames(set), names);
  EXPECT_EQ(layerBytes(set), bytes);
  // "Rerun" and then OK: one result.
  verify.candidates.clear();
  verify.answers = {TW_VERIFY_RERUN, TW_VERIFY_OK};
  ui.answerValues({}).answerValues({});
  EXPECT_TRUE(twk::kidney::SegmentCortexMedulla3D(*set, Documents::viewOf(doc), &record));
  EXPECT_EQ(verify.candidates.size(), 2u);
  EXPECT_EQ(layerNames(set), (std::vector<CString>{L"/data/kidney/flash.nii", L"CORTEX", L"MEDULLA"}));
  EXPECT_FALSE(ui.pendingAnswers());
}

TEST_F(KidneyWorkflows, AutomaticSplitAddsCortexAndMedulla) {
  const Phantom& p = still();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = openSeries(docs, p, labelRoi(p.labels.get(), {1, 2, 3}));
  CDrawSet* set = doc->GetActiveSet();
  VA_SEGMENTDYN record = TW_SegmentDynPreset(1);
  ui.answerValues({});
  ASSERT_TRUE(twk::kidney::AutoSegmentCortexMedulla3D(*set, &record));
  ASSERT_EQ(set->NumLayers(), 4);
  EXPECT_EQ(set->GetLayerVol(2)->name, L"cortex");
  EXPECT_EQ(set->GetLayerVol(3)->name, L"medulla");
  EXPECT_EQ(uint32_t(set->GetLayer(2)->filter.roiColor), 0x0000FFu);
  EXPECT_EQ(uint32_t(set->GetLayer(3)->filter.roiColor), 0xFF0000u);
  EXPECT_EQ(set->GetLayer(2)->opacity, 15);
  EXPECT_FALSE(set->IsLayerMarked(set->GetLayerVol(1)));
  EXPECT_GE(dice(set->GetLayerVol(2)->frame, labelRoi(p.labels.get(), {1}).get()), 0.85);
  EXPECT_GE(dice(set->GetLayerVol(3)->frame, labelRoi(p.labels.get(), {2, 3}).get()), 0.85);
}

// ---------------------------------------------------------------------------------------------
// The symmetric DCE split (cortex peaking at 15 s, medulla at 40 s, collecting system at 90 s) and
// the adjustment of one tissue.

TEST_F(KidneyWorkflows, DceSplitNamesTheThreeTissues) {
  const Phantom& p = g_phantoms->dce;
  const struct {
    int level;
    std::vector<const wchar_t*> names;
  } cases[] = {
      {2, {L"CORTEX", L"COLLECTING SYSTEM"}},
      {3, {L"CORTEX", L"MEDULLA", L"COLLECTING SYSTEM"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    VerifyScript verify;
    CDrawDoc* doc = openSeries(docs, p, labelRoi(p.labels.get(), {1, 2, 3}));
    CDrawSet* set = doc->GetActiveSet();
    VA_SEGMENTDYN record = TW_SegmentDynPreset(2);
    record.level = c.level;
    ui.answerValues({});
    ASSERT_TRUE(twk::kidney::KidneyDCE_AutoSegmentSymm(*set, Documents::viewOf(doc), true, true, true, &record))
        << ui.lastMessage().toUtf8();
    ASSERT_EQ(verify.candidates.size(), 1u);
    EXPECT_EQ(verify.candidates[0], std::vector<CString>(c.names.begin(), c.names.end()));
    if (c.level == 3) {
      for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_GE(dice(verify.last[size_t(k)].get(), labelRoi(p.labels.get(), {k + 1}).get()), 0.85);
      }
      EXPECT_EQ(layerNames(set), (std::vector<CString>{L"/data/kidney/flash.nii", L"CORTEX", L"MEDULLA",
                                                       L"COLLECTING SYSTEM"}));
    }
  }
}

// Cancel gives the set back by identity; "Rerun" runs again on the input ROI, which stays until
// the final OK.
TEST_F(KidneyWorkflows, DceSplitKeepsTheInputRoiUntilTheFinalOk) {
  const Phantom& p = g_phantoms->dce;
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  VerifyScript verify;
  CDrawDoc* doc = openSeries(docs, p, labelRoi(p.labels.get(), {1, 2, 3}));
  CDrawSet* set = doc->GetActiveSet();
  const std::vector<CDrawVol*> layers{set->GetLayer(0), set->GetLayer(1)};
  const auto bytes = layerBytes(set);
  VA_SEGMENTDYN record = TW_SegmentDynPreset(2);
  verify.answers = {TW_VERIFY_CANCEL};
  ui.answerValues({});
  EXPECT_TRUE(twk::kidney::KidneyDCE_AutoSegmentSymm(*set, Documents::viewOf(doc), true, true, true, &record));
  EXPECT_EQ((std::vector<CDrawVol*>{set->GetLayer(0), set->GetLayer(1)}), layers);
  EXPECT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(layerBytes(set), bytes);

  verify.candidates.clear();
  verify.answers = {TW_VERIFY_RERUN, TW_VERIFY_OK};
  ui.answerValues({}).answerValues({});
  EXPECT_TRUE(twk::kidney::KidneyDCE_AutoSegmentSymm(*set, Documents::viewOf(doc), true, true, true, &record));
  EXPECT_EQ(verify.candidates.size(), 2u);
  EXPECT_EQ(verify.candidates[0], verify.candidates[1]);
  EXPECT_EQ(layerNames(set), (std::vector<CString>{L"/data/kidney/flash.nii", L"CORTEX", L"MEDULLA",
                                                   L"COLLECTING SYSTEM"}));
  EXPECT_FALSE(ui.pendingAnswers());
}

TEST_F(KidneyWorkflows, AdjustingMedullaPutsTheNewRoiInItsPlace) {
  const Phantom& p = g_phantoms->dce;
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  VerifyScript verify;
  CDrawDoc* doc = openSeries(docs, p, labelRoi(p.labels.get(), {1, 2, 3}));
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  VA_SEGMENTDYN record = TW_SegmentDynPreset(2);
  ui.answerValues({});
  ASSERT_TRUE(twk::kidney::KidneyDCE_AutoSegmentSymm(*set, view, true, true, true, &record));
  ASSERT_EQ(set->NumLayers(), 4);
  std::vector<CDrawVol*> before;
  for (int i = 0; i < 4; ++i) before.push_back(set->GetLayer(i));
  const int32_t colour = set->GetLayer(2)->filter.roiColor;
  ASSERT_TRUE(set->SetActive(2));
  verify.candidates.clear();
  ui.answerValues({});
  ASSERT_TRUE(twk::kidney::KidneyDCE_AdjustSegmentation(*set, view)) << ui.lastMessage().toUtf8();
  ASSERT_EQ(set->NumLayers(), 4);
  EXPECT_EQ(set->GetLayer(0), before[0]);
  EXPECT_EQ(set->GetLayer(1), before[1]);
  EXPECT_NE(set->GetLayer(2), before[2]);
  EXPECT_EQ(set->GetLayer(3), before[3]);
  EXPECT_EQ(set->GetLayerVol(2)->name, CString(L"MEDULLA"));
  EXPECT_EQ(set->GetLayer(2)->filter.roiColor, colour);
  // The segmentation saw only the base volume and the medulla.
  ASSERT_EQ(verify.candidates.size(), 1u);


  // Cancel of the adjustment's verification: the set is as it was, by identity (the segmentation
  // itself ended without error, so the adjustment does too); Cancel of its dialog: false.
  std::vector<CDrawVol*> now;
  for (int i = 0; i < 4; ++i) now.push_back(set->GetLayer(i));
  verify.answers = {TW_VERIFY_CANCEL};
  verify.candidates.clear();
  ASSERT_TRUE(set->SetActive(2));
  ui.answerValues({});
  EXPECT_TRUE(twk::kidney::KidneyDCE_AdjustSegmentation(*set, view));
  EXPECT_EQ(verify.candidates.size(), 1u);
  ui.cancelValues();
  ASSERT_TRUE(set->SetActive(2));
  EXPECT_FALSE(twk::kidney::KidneyDCE_AdjustSegmentation(*set, view));
  std::vector<CDrawVol*> after;
  for (int i = 0; i < set->NumLayers(); ++i) after.push_back(set->GetLayer(i));
  EXPECT_EQ(after, now);
}

TEST_F(KidneyWorkflows, DceSplitRefusals) {
  const Phantom& p = g_phantoms->dce;
  // No segment at all: an ROI over a corner where the signal never changes.
  {
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    VerifyScript verify;
    FramePtr corner(VA_VolCreateUniform(FRM_ROI, DIM3D{p.labels->dim.w, p.labels->dim.h, p.labels->dim.d, 1}, 0.0));
    const RECT3D box{0, 0, 0, 2, 2, 2};
    ASSERT_TRUE(VA_VolFillBox(corner.get(), 0, &box, true, 1.0));
    FramePtr flat(VA_VolClone(p.series.get()));
    ASSERT_TRUE(VA_VolFillBox(flat.get(), -1, &box, true, 100.0));
    CDrawDoc* doc = docs.open({layerOf(std::move(flat), L"/data/kidney/flash.nii"),
                               layerOf(std::move(corner), L"/data/kidney/kidney.nii")});
    CDrawSet* set = doc->GetActiveSet();
    const std::vector<CDrawVol*> layers{set->GetLayer(0), set->GetLayer(1)};
    const auto bytes = layerBytes(set);
    VA_SEGMENTDYN record = TW_SegmentDynPreset(2);
    ui.answerValues({});
    EXPECT_FALSE(twk::kidney::KidneyDCE_AutoSegmentSymm(*set, Documents::viewOf(doc), true, true, true, &record));
    EXPECT_EQ((std::vector<CDrawVol*>{set->GetLayer(0), set->GetLayer(1)}), layers);
    EXPECT_EQ(set->NumLayers(), 2);
    EXPECT_EQ(layerBytes(set), bytes);
    if (ui.lastMessage() != CString(L"CDrawSet::KidneyDCE_AutoSegmentSymm : No suitable Segments were detected"))
      ADD_FAILURE() << "last message: " << ui.lastMessage().toUtf8();
  }
  // Three layers; a 3D volume.
  {
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CDrawDoc* doc = docs.open({layerOf(FramePtr(VA_VolClone(p.series.get())), L"/data/kidney/flash.nii"),
                               layerOf(labelRoi(p.labels.get(), {1, 2, 3}), L"kidney"),
                               layerOf(labelRoi(p.labels.get(), {1}), L"cortex")});
    VA_SEGMENTDYN record = TW_SegmentDynPreset(2);
    EXPECT_FALSE(twk::kidney::KidneyDCE_AutoSegmentSymm(*doc->GetActiveSet(), Documents::viewOf(doc), true, true,
                                                        true, &record));
    EXPECT_EQ(ui.lastMessage(),
              CString(L"CDrawSet::KidneyDCE_AutoSegmentSymm : Exactly two raster layers should be present"));
    EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 3);
    Documents docs3;
    CDrawDoc* flat = docs3.open({layerOf(stack({p.arterial.get()}), L"/data/kidney/arterial.nii"),
                                 layerOf(labelRoi(p.labels.get(), {1, 2, 3}), L"kidney")});
    EXPECT_FALSE(twk::kidney::KidneyDCE_AutoSegmentSymm(*flat->GetActiveSet(), Documents::viewOf(flat), true, true,
                                                        true, &record));
    EXPECT_EQ(ui.lastMessage(), CString(L"CDrawSet::KidneyDCE_AutoSegmentSymm : 4D volume is required"));
    // The adjustment: an active layer that is not an ROI.
    flat->GetActiveSet()->SetActive(0);
    EXPECT_FALSE(twk::kidney::KidneyDCE_AdjustSegmentation(*flat->GetActiveSet(), Documents::viewOf(flat)));
    EXPECT_EQ(ui.lastMessage(), CString(L"CDrawSet::KidneyDCE_AdjustSegmentation : Active ROI volume is required"));
    // A tissue ROI over a 3D base.
    flat->GetActiveSet()->GetLayerVol(1)->name = L"MEDULLA";
    flat->GetActiveSet()->SetActive(1);
    EXPECT_FALSE(twk::kidney::KidneyDCE_AdjustSegmentation(*flat->GetActiveSet(), Documents::viewOf(flat)));
    EXPECT_EQ(ui.lastMessage(), CString(L"CDrawSet::KidneyDCE_AdjustSegmentation : Base 4D volume is required"));
  }
  // The two rows are present without a menu and available, each under an id of its own.
  const struct {
    int id;
    const char* operation;
  } rows[] = {{36426, "CDrawSet::KidneyDCE_AutoSegmentSymm"}, {36425, "CDrawSet::KidneyDCE_AdjustSegmentation"}};
  for (const auto& r : rows) {
    const TW_COMMAND_ROW* row = TW_FindCommandRow(r.id);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->operation, r.operation);
    EXPECT_EQ(row->menus, 0u);
    EXPECT_TRUE(TW_RowAvailable(row));
  }
}

// ---------------------------------------------------------------------------------------------
// T1 kidney steps.

// The equilibrium phase as a T1 volume, with a constraint ROI over the body's right half.
CDrawDoc* openT1(Documents& docs, const Phantom& p) {
  FramePtr half(VA_VolCreateUniform(FRM_ROI, DIM3D{p.labels->dim.w, p.labels->dim.h, p.labels->dim.d, 1}, 0.0));
  const RECT3D right{2, 2, 2, p.labels->dim.w / 2 + 4, p.labels->dim.h - 3, p.labels->dim.d - 3};
  EXPECT_TRUE(VA_VolFillBox(half.get(), 0, &right, true, 1.0));
  return docs.open({layerOf(stack({p.equilibrium.get()}), L"/data/kidney/t1/t1.nii"),
                    layerOf(std::move(half), L"/data/kidney/t1/constraint.nii")});
}

TEST_F(KidneyWorkflows, T1SeedLiesInsideTheKidney) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const Phantom& p = still();
  CDrawDoc* doc = openT1(docs, p);
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  ASSERT_TRUE(twk::kidney::PALVEN3D_T1_KidneyPlaceSeeds(*set, view));
  const std::vector<CDrawSet*> seeds = TW_CollectVectRoiObjects(set);
  int count = int(seeds.size());
  ASSERT_EQ(count, 1);
  const HIGHOBJ box = *seeds[0]->vroi;
  FramePtr kidney = labelRoi(p.labels.get(), {1, 2, 3});
  for (int z = int(box.z0); z < int(box.z1); ++z)
    for (int y = int(box.y0); y < int(box.y1); ++y)
      for (int x = int(box.x0); x < int(box.x1); ++x) ASSERT_TRUE(twk::roiBit(kidney.get(), x, y, z, 0));
  const VA_VOLPROJ* projection = set->FindViewProjection(view);
  EXPECT_EQ(projection->slice, (int(box.z0) + int(box.z1) - 1) / 2);
  EXPECT_EQ(projection->filmView, 0);
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(KidneyWorkflows, T1WholeKidneyWithConstraintsRestoresRoiAndSignal) {
  const Phantom& p = still();
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "cancelled");
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CDrawDoc* doc = openT1(docs, p);
    CDrawSet* set = doc->GetActiveSet();
    CDrawView* view = Documents::viewOf(doc);
    ASSERT_TRUE(twk::kidney::PALVEN3D_T1_KidneyPlaceSeeds(*set, view));
    const auto bytes = layerBytes(set);
    const int opacity = set->GetLayer(1)->opacity;
    TW_EditOptions().interpVols = 1;
    if (accept) ui.answerValues({});
    else ui.cancelValues();
    ui.answerMessage(IDNO);  // the live tool's temporary document's own save question
    twk::kidney::PALVEN3D_T1_SegWholeKidney(*set, view, false);
    EXPECT_EQ(TW_Options().interpVols, 1);
    // The signal and the constraint ROI hold their voxels again, the ROI its opacity.
    ASSERT_GE(set->NumLayers(), 2);
    EXPECT_EQ(set->GetLayerVol(0)->name, L"/data/kidney/t1/t1.nii");
    EXPECT_EQ(set->GetLayerVol(1)->name, L"/data/kidney/t1/constraint.nii");
    const auto after = layerBytes(set);
    EXPECT_TRUE(after[0] == bytes[0]);
    EXPECT_TRUE(after[1] == bytes[1]);
    EXPECT_EQ(set->GetLayer(1)->opacity, opacity);
    // Accepted, the whole kidney is the one layer more, named by the title of the result path
    // ("Kidney_RK_ROI.time" beside the volume's file: a kidney on the image's left is the right
    // kidney); cancelled, nothing is added.
    if (accept) {
      ASSERT_EQ(set->NumLayers(), 3);
      EXPECT_EQ(set->GetLayerVol(2)->name, L"Kidney_RK_ROI");
      EXPECT_GE(dice(set->GetLayerVol(2)->frame, labelRoi(p.labels.get(), {1, 2, 3}).get()), 0.8);
    } else {
      EXPECT_EQ(set->NumLayers(), 2);
    }
    EXPECT_FALSE(ui.pendingAnswers());
  }
}

// The whole-kidney rows take a single vector ROI as their seed only where it lies in the ROI the
// kidney grows in (the blanket, or the constraint ROI). A landmark of the user's in a corner of the
// volume, outside that ROI (and, with the blanket, inside the blanket's box, which the live tool
// crops to), is refused by name: nothing changes and the landmark stays, where before the live tool
// grew from it and Accept took it away. The seed the seed row placed is taken, and Accept takes only
// it away.
TEST_F(KidneyWorkflows, T1WholeKidneyRowsTakeOnlyASeedInsideTheRoi) {
  const Phantom& p = still();
  const int seedRow = twk::optest::rowId("Workflows", "PALVEN3D > T1: Detect kidney seed");
  const struct {
    const char* what;
    const char* row;
    bool landmark;  // the user's landmark the only vector ROI, else the seed row's seed
    const wchar_t* refusal;
  } cases[] = {
      {"blanket, a landmark outside the ROI", "PALVEN3D > T1: Segment whole kidney with BLANKET", true,
       L"CDrawSet::EdgeWaveLive : The seed lies outside the blanket ROI"},
      {"constraints, a landmark outside the ROI", "PALVEN3D > T1: Segment whole kidney with CONSTRAINTS", true,
       L"CDrawSet::PALVEN3D_T1_SegWholeKidney : The seed lies outside the constraint ROI"},
      {"blanket, the placed seed", "PALVEN3D > T1: Segment whole kidney with BLANKET", false, nullptr},
      {"constraints, the placed seed", "PALVEN3D > T1: Segment whole kidney with CONSTRAINTS", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int row = twk::optest::rowId("Workflows", c.row);
    ASSERT_NE(row, 0);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CDrawDoc* doc = openT1(docs, p);
    CDrawSet* set = doc->GetActiveSet();
    CDrawView* view = Documents::viewOf(doc);
    singleView(set, view);
    if (c.landmark) {
      // Voxel (0, 0, 0): inside the blanket's box widened by 3 voxels, outside the ROI (from 2).
      const double corner[6] = {0, 0, 0, 1, 1, 1};
      ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, corner, 0, 0, "my_landmark"));
    } else {
      ASSERT_TRUE(TW_DispatchCommand(seedRow, view));
      ASSERT_EQ(vectorRoiCount(set), 1) << ui.lastMessage().toUtf8();
    }
    doc->SetModifiedFlag(false);
    const auto names = layerNames(set);
    const auto bytes = layerBytes(set);
    const int open = Documents::openCount();
    ui.clear();
    ui.answerValues({});       // the live tool's values as they stand
    ui.answerMessage(IDNO);    // its temporary document's own save question
    TW_DispatchCommand(row, view);
    EXPECT_EQ(Documents::openCount(), open);
    if (c.refusal) {
      EXPECT_EQ(ui.lastMessage(), c.refusal);
      EXPECT_EQ(layerNames(set), names);
      EXPECT_TRUE(layerBytes(set) == bytes);
      const std::vector<CDrawSet*> rois = TW_CollectVectRoiObjects(set);
      ASSERT_EQ(rois.size(), 1u);
      EXPECT_STREQ(rois[0]->vroi->label, "my_landmark");
      EXPECT_FALSE(doc->IsModified());
    } else {
      EXPECT_FALSE(ui.pendingAnswers()) << ui.lastMessage().toUtf8();
      EXPECT_EQ(layerNames(set).back(), L"Kidney_RK_ROI");
      EXPECT_EQ(vectorRoiCount(set), 0);
      EXPECT_TRUE(doc->IsModified());
    }
  }
}

// The live tool's values typed at once, as its headless window takes them: values it cannot process
// (a negative peel, a low end above the high end) are refused with their message and nothing is
// accepted: the tool is cancelled (its temporary document's own save question asked), and the
// document, its layers and the seed stay as they were (no box layer of the constraint mode left, no
// flag). The values as they stand make the kidney.
TEST_F(KidneyWorkflows, T1WholeKidneyRowsAcceptNothingOfValuesTheLiveToolRefuses) {
  const Phantom& p = still();
  const int seedRow = twk::optest::rowId("Workflows", "PALVEN3D > T1: Detect kidney seed");
  const double siLow = g_EWLParmsKidney.siLow, siHigh = g_EWLParmsKidney.siHigh;
  const struct {
    const char* what;
    std::vector<double> values;  // SI low, SI high, peel, ...; empty: as they stand
    const wchar_t* refusal;
  } typed[] = {
      {"a negative peel", {siLow, siHigh, -1}, L"VA_EdgeWaveLive : Peel and grow should not be negative"},
      {"a low end above the high end", {siHigh + 1, siHigh}, L"VA_EdgeWaveLive : Invalid signal intensity interval"},
      {"the values as they stand", {}, nullptr},
  };
  for (const char* rowPath : {"PALVEN3D > T1: Segment whole kidney with BLANKET", "PALVEN3D > T1: Segment whole kidney with CONSTRAINTS"})
    for (const auto& c : typed) {
      SCOPED_TRACE(std::string(rowPath) + ", " + c.what);
      const int row = twk::optest::rowId("Workflows", rowPath);
      ASSERT_NE(row, 0);
      Documents docs;
      twk::ScriptedUi ui;
      twk::ScopedUi installed(ui);
      CDrawDoc* doc = openT1(docs, p);
      CDrawSet* set = doc->GetActiveSet();
      CDrawView* view = Documents::viewOf(doc);
      singleView(set, view);
      ASSERT_TRUE(TW_DispatchCommand(seedRow, view));
      ASSERT_EQ(vectorRoiCount(set), 1) << ui.lastMessage().toUtf8();
      doc->SetModifiedFlag(false);
      const auto names = layerNames(set);
      const auto bytes = layerBytes(set);
      const int open = Documents::openCount();
      ui.clear();
      ui.answerValues(c.values);  // the live tool's values
      ui.answerMessage(IDNO);     // its temporary document's own save question
      TW_DispatchCommand(row, view);
      EXPECT_EQ(Documents::openCount(), open);
      if (c.refusal) {
        EXPECT_NE(std::find(ui.messages.begin(), ui.messages.end(), CString(c.refusal)), ui.messages.end())
            << ui.lastMessage().toUtf8();
        EXPECT_EQ(layerNames(set), names);
        EXPECT_TRUE(layerBytes(set) == bytes);
        EXPECT_EQ(vectorRoiCount(set), 1);
        EXPECT_FALSE(doc->IsModified());
      } else {
        EXPECT_EQ(layerNames(set).back(), L"Kidney_RK_ROI");
        EXPECT_EQ(vectorRoiCount(set), 0);
        EXPECT_TRUE(doc->IsModified());
      }
    }
}

// ---------------------------------------------------------------------------------------------
// Every message and edge case of the steps: what each says, and that nothing changed.

const DIM3D kSmall{10, 8, 6, 1};

// A small signal volume of T time points with a bright block, 1 mm voxels (anisotropic: 2 mm
// slices when asked).
CDrawVol* smallVolume(int T, bool anisotropic = false) {
  CVol* vol = twk::optest::makeVolume(FRM_INT, 16, DIM3D{kSmall.w, kSmall.h, kSmall.d, T}, [](int x, int y, int z, int t) {
    return (x > 2 && x < 7 && y > 2 && y < 6 && z > 1 && z < 5) ? 300.0 + 10 * t : 50.0 + x;
  });
  vol->spc = anisotropic ? SPC{1.0, 1.0, 2.0} : SPC{1.0, 1.0, 1.0};
  return twk::testkit::makeLayer(vol);
}

// A small ROI of T time points, the block filled on the time points listed.
CDrawVol* smallRoi(int T, std::initializer_list<int> filled, const wchar_t* name = L"/data/small/kidney.nii",
                   DIM3D dims = kSmall) {
  FramePtr roi(VA_VolCreateUniform(FRM_ROI, DIM3D{dims.w, dims.h, dims.d, T}, 0.0));
  const RECT3D block{3, 3, 2, 6, 5, 4};
  for (int t : filled) EXPECT_TRUE(VA_VolFillBox(roi.get(), t, &block, true, 1.0));
  CVol* vol = volumeOf(std::move(roi), name);
  vol->spc = SPC{1.0, 1.0, 1.0};
  return twk::testkit::makeLayer(vol);
}

void addSeed(CDrawSet* set, RECT4D box) { EXPECT_TRUE(TW_CreateVectRoiFromRect(set, &box)); }

using Opener = std::function<CDrawDoc*(Documents&)>;
using Prepare = std::function<void(twk::ScriptedUi&, CDrawSet*, CDrawView*)>;
using Run = std::function<bool(CDrawSet*, CDrawView*)>;

struct MessageCase {
  const char* what;
  Opener open;
  Prepare prepare;  // may be empty
  Run run;
  bool result;
  const wchar_t* message;  // the last message; null: none at all
};

Opener layers(std::function<std::vector<CDrawVol*>()> make) {
  return [make](Documents& docs) { return docs.open(make()); };
}

bool extract(CDrawSet* s, CDrawView* v) { return twk::kidney::PALVEN_VibeExtractArterialAndEquilibrium(*s, v); }
bool seed(CDrawSet* s, CDrawView* v) { return twk::kidney::PALVEN_Anatomy_AutoDetectKidneySeed(*s, v); }
bool registerRoi(CDrawSet* s, CDrawView* v) { return twk::kidney::PALVEN_VibeRegisterToKidneyROI(*s, v); }
bool ctxMdl(CDrawSet*, CDrawView* v) { return twk::kidney::PALVEN_Anatomy_CtxMdlSeg(*v); }
bool thresholdSplit(CDrawSet* s, CDrawView* v) { return twk::kidney::PALVEN_VibeSegmentCortexMedulla(*s, v); }
Run arterialKidney(int mode, bool silent) {
  return [mode, silent](CDrawSet* s, CDrawView* v) {
    VA_KIDNEYSEGFAP record = g_KidneySegFAP;
    return twk::kidney::SegmentKidneyFAP(*s, mode, silent, v, &record);
  };
}
bool autoSplit(CDrawSet* s, CDrawView*) {
  VA_SEGMENTDYN record = TW_SegmentDynPreset(1);
  return twk::kidney::AutoSegmentCortexMedulla3D(*s, &record);
}
bool clusterSplit(CDrawSet* s, CDrawView* v) {
  VA_SEGMENTDYN record = TW_SegmentDynPreset(2);
  return twk::kidney::SegmentCortexMedulla3D(*s, v, &record);
}
bool t1Seed(CDrawSet* s, CDrawView* v) { return twk::kidney::PALVEN3D_T1_KidneyPlaceSeeds(*s, v); }
Run t1Whole(bool blanket) {
  return [blanket](CDrawSet* s, CDrawView* v) { return twk::kidney::PALVEN3D_T1_SegWholeKidney(*s, v, blanket); };
}

Prepare seeds(std::vector<RECT4D> boxes) {
  return [boxes](twk::ScriptedUi&, CDrawSet* s, CDrawView* v) {
    singleView(s, v);
    for (const RECT4D& b : boxes) addSeed(s, b);
  };
}
Prepare answers(std::function<void(twk::ScriptedUi&)> queue) {
  return [queue](twk::ScriptedUi& ui, CDrawSet* s, CDrawView* v) {
    singleView(s, v);
    queue(ui);
  };
}

TEST_F(KidneyWorkflows, EveryMessageAndEdgeCaseChangesNothing) {
  const wchar_t* const kTwoLayers = L"Exactly two raster layers should be present";
  const RECT4D inside{3, 3, 2, 7, 6, 5, 0, 0};
  const MessageCase cases[] = {
      // Two-phase workflow.
      {"extract without a signal volume", layers([] { return std::vector<CDrawVol*>{smallRoi(1, {0})}; }), nullptr,
       extract, false, L"CDrawSet::PALVEN_VibeExtractArterialAndEquilibrium : Signal Intensity volume is required"},
      {"extract one time point", layers([] { return std::vector<CDrawVol*>{smallVolume(1)}; }), nullptr, extract, false,
       L"CDrawSet::PALVEN_VibeExtractArterialAndEquilibrium : 4D volume is required"},
      {"extract arterial index T", layers([] { return std::vector<CDrawVol*>{smallVolume(12)}; }),
       answers([](twk::ScriptedUi& ui) { ui.answerValues({12, 12}); }), extract, false,
       L"CDrawSet::PALVEN_VibeExtractArterialAndEquilibrium : Incorrect time index is specified"},
      {"extract equilibrium index 1", layers([] { return std::vector<CDrawVol*>{smallVolume(12)}; }),
       answers([](twk::ScriptedUi& ui) { ui.answerValues({1, 1}); }), extract, false,
       L"CDrawSet::PALVEN_VibeExtractArterialAndEquilibrium : Incorrect time index is specified"},
      {"extract cancelled", layers([] { return std::vector<CDrawVol*>{smallVolume(12)}; }),
       answers([](twk::ScriptedUi& ui) { ui.cancelValues(); }), extract, false, L""},  // the untitled prompt
      {"seed with three layers",
       layers([] { return std::vector<CDrawVol*>{smallVolume(2), smallRoi(2, {1}), smallRoi(2, {1}, L"/data/b.nii")}; }),
       nullptr, seed, false, kTwoLayers},
      {"seed with a 3D ROI", layers([] { return std::vector<CDrawVol*>{smallVolume(2), smallRoi(1, {0})}; }), nullptr, seed,
       false, L"CDrawSet::PALVEN_Anatomy_AutoDetectKidneySeed : Volume and ROI should have two timepoints"},
      {"seed with three time points", layers([] { return std::vector<CDrawVol*>{smallVolume(3), smallRoi(3, {2})}; }),
       nullptr, seed, false, L"CDrawSet::PALVEN_Anatomy_AutoDetectKidneySeed : Volume and ROI should have two timepoints"},
      {"seed with the ROI on the arterial time point",
       layers([] { return std::vector<CDrawVol*>{smallVolume(2), smallRoi(2, {0})}; }), nullptr, seed, false,
       L"CDrawSet::PALVEN_Anatomy_AutoDetectKidneySeed : Last timepoint should contain a Whole Kidney ROI"},
      {"seed with an empty kidney ROI", layers([] { return std::vector<CDrawVol*>{smallVolume(2), smallRoi(2, {})}; }),
       nullptr, seed, false,
       L"CDrawSet::PALVEN_Anatomy_AutoDetectKidneySeed : Last timepoint should contain a Whole Kidney ROI"},
      {"seed keeps a non-empty arterial ROI on No",
       layers([] { return std::vector<CDrawVol*>{smallVolume(2), smallRoi(2, {0, 1})}; }),
       answers([](twk::ScriptedUi& ui) { ui.answerMessage(IDNO); }), seed, true,
       L"Arterial ROI is non-empty and will be replaced"},
      {"register with three layers",
       layers([] { return std::vector<CDrawVol*>{smallVolume(2), smallRoi(2, {1}), smallRoi(2, {1}, L"/data/b.nii")}; }),
       nullptr, registerRoi, false, L"CDrawSet::PALVEN_VibeRegisterToKidneyROI : Exactly two raster layers should be present"},
      {"register with the ROI on the arterial time point",
       layers([] { return std::vector<CDrawVol*>{smallVolume(2), smallRoi(2, {0})}; }), nullptr, registerRoi, false,
       L"CDrawSet::PALVEN_VibeRegisterToKidneyROI : Last timepoint should contain a Whole Kidney ROI"},
      {"register keeps a non-empty arterial ROI on No",
       layers([] { return std::vector<CDrawVol*>{smallVolume(2), smallRoi(2, {0, 1})}; }),
       answers([](twk::ScriptedUi& ui) { ui.answerMessage(IDNO); }), registerRoi, true,
       L"Arterial ROI is non-empty and will be replaced"},
      {"cortex and medulla of two layers", layers([] { return std::vector<CDrawVol*>{smallVolume(2), smallRoi(2, {0})}; }),
       nullptr, ctxMdl, false, L"PALVEN_Anatomy_CtxMdlSeg : This operation requires exactly three layers"},
      {"cortex and medulla of a 3D volume",
       layers([] { return std::vector<CDrawVol*>{smallVolume(1), smallVolume(1), smallRoi(2, {0})}; }), nullptr, ctxMdl,
       false, L"PALVEN_Anatomy_CtxMdlSeg : 4D volume is required"},
      {"cortex and medulla of a 3D ROI",
       layers([] { return std::vector<CDrawVol*>{smallVolume(2), smallVolume(1), smallRoi(1, {0})}; }), nullptr, ctxMdl,
       false, L"PALVEN_Anatomy_CtxMdlSeg : 4D ROI is required"},
      {"cortex and medulla of an ROI of another grid",
       layers([] {
         return std::vector<CDrawVol*>{smallVolume(2), smallVolume(1),
                                       smallRoi(2, {0}, L"/data/other.nii", DIM3D{12, 8, 6, 1})};
       }),
       nullptr, ctxMdl, false, L"VA_SegmentCtxMdl_FromArterEqilib : Volumes and ROI of equal dimensions are expected"},
      {"split with three layers",
       layers([] { return std::vector<CDrawVol*>{smallVolume(2), smallRoi(2, {0}), smallRoi(2, {0}, L"/data/b.nii")}; }),
       nullptr, thresholdSplit, false, kTwoLayers},
      {"split on the equilibrium time point", layers([] { return std::vector<CDrawVol*>{smallVolume(2), smallRoi(2, {0})}; }),
       [](twk::ScriptedUi&, CDrawSet* s, CDrawView* v) { s->VolChangeSlice(v, 1, 1, 0, 0); }, thresholdSplit, false,
       L"CDrawSet::PALVEN_VibeSegmentCortexMedulla : Arterial timepoint should be selected"},
      {"split of an empty arterial ROI", layers([] { return std::vector<CDrawVol*>{smallVolume(2), smallRoi(2, {1})}; }),
       [](twk::ScriptedUi&, CDrawSet* s, CDrawView* v) { s->VolChangeSlice(v, 1, 0, 0, 0); }, thresholdSplit, false,
       L"CDrawSet::PALVEN_VibeSegmentCortexMedulla : ROI is empty"},
      // Arterial-phase kidney.
      {"arterial phase in film view", layers([] { return std::vector<CDrawVol*>{smallVolume(1)}; }),
       [](twk::ScriptedUi&, CDrawSet* s, CDrawView* v) { s->SetFilmView(s->FindViewProjection(v), true); },
       arterialKidney(2, true), false, L"CDrawSet::SegmentKidneyFAP : Film View is not allowed"},
      {"arterial phase without a seed", layers([] { return std::vector<CDrawVol*>{smallVolume(1)}; }), seeds({}),
       arterialKidney(2, true), false, L"CDrawSet::SegmentKidneyFAP : Single seed is expected"},
      {"arterial phase with two seeds", layers([] { return std::vector<CDrawVol*>{smallVolume(1)}; }),
       seeds({inside, inside}), arterialKidney(1, true), false, L"CDrawSet::SegmentKidneyFAP : Single seed is expected"},
      {"arterial phase in another mode", layers([] { return std::vector<CDrawVol*>{smallVolume(1)}; }), seeds({inside}),
       arterialKidney(3, true), false, L"CDrawSet::SegmentKidneyFAP : Invalid mode"},
      {"arterial phase with a seed outside the image", layers([] { return std::vector<CDrawVol*>{smallVolume(1)}; }),
       seeds({RECT4D{40, 40, 2, 50, 50, 4, 0, 0}}), arterialKidney(1, true), false,
       L"VA_SegmentKidneyFromArterialPhase : The seed box lies outside the volume"},
      {"arterial phase dialog cancelled", layers([] { return std::vector<CDrawVol*>{smallVolume(1)}; }),
       [inside](twk::ScriptedUi& ui, CDrawSet* s, CDrawView* v) {
         singleView(s, v);
         addSeed(s, inside);
         ui.cancelValues();
       },
       arterialKidney(2, false), false, L"Kidney Segmentation from Arterial Phase"},
      // Cortex and medulla splits.
      {"automatic split of one layer", layers([] { return std::vector<CDrawVol*>{smallVolume(8)}; }), nullptr, autoSplit,
       false, L"CDrawSet::AutoSegmentCortexMedulla3D : Exactly two raster layers should be present"},
      {"automatic split of three layers",
       layers([] { return std::vector<CDrawVol*>{smallVolume(8), smallRoi(1, {0}), smallRoi(1, {0}, L"/data/b.nii")}; }),
       nullptr, autoSplit, false, L"CDrawSet::AutoSegmentCortexMedulla3D : Exactly two raster layers should be present"},
      {"automatic split of a 4D ROI", layers([] { return std::vector<CDrawVol*>{smallVolume(8), smallRoi(8, {0})}; }),
       nullptr, autoSplit, false, L"CDrawSet::AutoSegmentCortexMedulla3D : 3D ROI is required"},
      // A kidney that does not part into cortex and medulla: no empty tissue layers, the ROI kept marked.
      {"automatic split of an empty kidney ROI", layers([] { return std::vector<CDrawVol*>{smallVolume(8), smallRoi(1, {})}; }),
       answers([](twk::ScriptedUi& ui) { ui.answerValues({}); }), autoSplit, false,
       L"CDrawSet::AutoSegmentCortexMedulla3D : No suitable Segments were detected"},
      {"automatic split of a kidney whose voxels enhance alike",
       layers([] { return std::vector<CDrawVol*>{smallVolume(8), smallRoi(1, {0})}; }),
       answers([](twk::ScriptedUi& ui) { ui.answerValues({}); }), autoSplit, false,
       L"CDrawSet::AutoSegmentCortexMedulla3D : No suitable Segments were detected"},
      {"clustering of one layer", layers([] { return std::vector<CDrawVol*>{smallVolume(8)}; }), nullptr, clusterSplit,
       false, L"CDrawSet::SegmentCortexMedulla3D : Exactly two raster layers should be present"},
      {"clustering of three layers",
       layers([] { return std::vector<CDrawVol*>{smallVolume(8), smallRoi(1, {0}), smallRoi(1, {0}, L"/data/b.nii")}; }),
       nullptr, clusterSplit, false, L"CDrawSet::SegmentCortexMedulla3D : Exactly two raster layers should be present"},
      {"clustering of a 4D ROI", layers([] { return std::vector<CDrawVol*>{smallVolume(8), smallRoi(8, {0})}; }), nullptr,
       clusterSplit, false, L"CDrawSet::SegmentCortexMedulla3D : 3D ROI is required"},
      {"clustering of an empty kidney ROI", layers([] { return std::vector<CDrawVol*>{smallVolume(8), smallRoi(1, {})}; }),
       answers([](twk::ScriptedUi& ui) { ui.answerValues({}); }), clusterSplit, false,
       L"CDrawSet::SegmentCortexMedulla3D : No suitable Segments were detected"},
      {"clustering cancelled", layers([] { return std::vector<CDrawVol*>{smallVolume(8), smallRoi(1, {0})}; }),
       answers([](twk::ScriptedUi& ui) { ui.cancelValues(); }), clusterSplit, false, L"Dynamic Segmentation"},
      // T1 kidney steps.
      {"T1 seed without a signal volume", layers([] { return std::vector<CDrawVol*>{smallRoi(1, {0})}; }), nullptr, t1Seed,
       false, L"CDrawSet::PALVEN3D_T1_KidneyPlaceSeeds : Signal Intensity volume is required"},
      {"T1 seed declined before the last time point", layers([] { return std::vector<CDrawVol*>{smallVolume(3)}; }),
       [](twk::ScriptedUi& ui, CDrawSet* s, CDrawView* v) {
         s->VolChangeSlice(v, 1, 0, 0, 0);
         ui.answerMessage(IDNO);
       },
       t1Seed, false, L"Generally a last timepoint should be selected. Proceed?"},
      {"T1 whole kidney with two seeds", layers([] { return std::vector<CDrawVol*>{smallVolume(1), smallRoi(1, {0})}; }),
       seeds({inside, inside}), t1Whole(false), false, L"CDrawSet::PALVEN3D_T1_SegWholeKidney : Single seed is expected"},
      {"T1 whole kidney with two ROIs",
       layers([] { return std::vector<CDrawVol*>{smallVolume(1), smallRoi(1, {0}), smallRoi(1, {0}, L"/data/b.nii")}; }),
       seeds({inside}), t1Whole(false), false,
       L"CDrawSet::PALVEN3D_T1_SegWholeKidney : Ambiguous Layer Configuration.\nUse Layer Control dialog to remove, "
       L"disable or activate the layers"},
      {"T1 whole kidney without an ROI", layers([] { return std::vector<CDrawVol*>{smallVolume(1)}; }), seeds({inside}),
       t1Whole(false), false, L"CDrawSet::PALVEN3D_T1_SegWholeKidney : ROI is not present or enabled"},
      {"T1 whole kidney when the live tool refuses",
       layers([] { return std::vector<CDrawVol*>{smallVolume(1, true), smallRoi(1, {0})}; }), seeds({inside}),
       t1Whole(false), false, L"CDrawSet::EdgeWaveLive : Isotropic volume is expected"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.what);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CDrawDoc* doc = c.open(docs);
    CDrawSet* set = doc->GetActiveSet();
    CDrawView* view = Documents::viewOf(doc);
    if (c.prepare) c.prepare(ui, set, view);
    const auto names = layerNames(set);
    const auto bytes = layerBytes(set);
    const int vectors = vectorRoiCount(set);
    EXPECT_EQ(c.run(set, view), c.result);
    if (c.message) EXPECT_EQ(ui.lastMessage(), c.message);
    else EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
    EXPECT_EQ(layerNames(set), names);
    EXPECT_TRUE(layerBytes(set) == bytes);
    EXPECT_EQ(vectorRoiCount(set), vectors);
    EXPECT_FALSE(ui.pendingAnswers());
  }
}

// ---------------------------------------------------------------------------------------------
// The rows.

// The seed and registration rows stopped before their result (a refused set, No to replacing the
// arterial ROI, the AutoFocus dialog cancelled) keep the set's vector ROIs and the document's flag.
TEST_F(KidneyWorkflows, RowsStoppedBeforeTheirResultKeepTheVectorRois) {
  const int seedRow = 36410, registerRow = 35180;
  const RECT4D kept{3, 3, 2, 7, 6, 5, 1, 1};
  const struct {
    const char* what;
    int row;
    std::function<CDrawDoc*(Documents&)> open;
    std::function<void(twk::ScriptedUi&)> answers;
    const wchar_t* message;  // the last box shown
  } cases[] = {
      {"seed on one layer", seedRow, layers([] { return std::vector<CDrawVol*>{smallVolume(2)}; }), nullptr,
       L"Exactly two raster layers should be present"},
      {"register on one layer", registerRow, layers([] { return std::vector<CDrawVol*>{smallVolume(2)}; }), nullptr,
       L"CDrawSet::PALVEN_VibeRegisterToKidneyROI : Exactly two raster layers should be present"},
      {"seed, arterial ROI kept", seedRow,
       layers([] { return std::vector<CDrawVol*>{smallVolume(2), smallRoi(2, {0, 1})}; }),
       [](twk::ScriptedUi& ui) { ui.answerMessage(IDNO); }, L"Arterial ROI is non-empty and will be replaced"},
      {"register, arterial ROI kept", registerRow,
       layers([] { return std::vector<CDrawVol*>{smallVolume(2), smallRoi(2, {0, 1})}; }),
       [](twk::ScriptedUi& ui) { ui.answerMessage(IDNO); }, L"Arterial ROI is non-empty and will be replaced"},
      {"register, AutoFocus dialog cancelled", registerRow, [this](Documents& d) { return openTwoPhase(d, still()); },
       [](twk::ScriptedUi& ui) { ui.cancelValues(); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CDrawDoc* doc = c.open(docs);
    CDrawSet* set = doc->GetActiveSet();
    singleView(set, Documents::viewOf(doc));
    addSeed(set, kept);
    doc->SetModifiedFlag(false);
    const auto names = layerNames(set);
    if (c.answers) c.answers(ui);
    ASSERT_TRUE(TW_DispatchCommand(c.row, Documents::viewOf(doc)));
    EXPECT_FALSE(ui.pendingAnswers());
    if (c.message) {
      EXPECT_EQ(ui.lastMessage(), c.message);
    }
    EXPECT_EQ(vectorRoiCount(set), 1);
    EXPECT_EQ(layerNames(set), names);
    EXPECT_FALSE(doc->IsModified());
  }
}

TEST_F(KidneyWorkflows, RowsAreBoundAndReachTheirSteps) {
  for (int id : {35179, 35180, 35182, 35187, 35188, 35189, 35193, 35194, 35195, 36410, 36411, 36412, 36413, 36414})
    EXPECT_TRUE(TW_RowAvailable(TW_FindCommandRow(id))) << id;
  const TW_COMMAND_ROW* seedRow = TW_FindCommandRow(36410);
  ASSERT_TRUE(seedRow);
  EXPECT_STREQ(seedRow->path, "PALVEN2D > Autodetect Kidney Seed at Equilibrium phase");
  EXPECT_EQ(seedRow->menus, unsigned(TW_DOCUMENT_MENU));
  for (int id : {36411, 36412, 36413, 36414}) EXPECT_EQ(TW_FindCommandRow(id)->menus, 0u) << id;
  // The seed row on the two-phase phantom.
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = openTwoPhase(docs, still());
  ASSERT_TRUE(TW_DispatchCommand(36410, Documents::viewOf(doc)));
  EXPECT_EQ(vectorRoiCount(doc->GetActiveSet()), 1);
  // The threshold split takes the one selected volume set, else the document's active set: on the
  // equilibrium time point both say so under the operation's name.
  doc->GetActiveSet()->VolChangeSlice(Documents::viewOf(doc), 1, 1, 0, 0);
  doc->selection = {doc->GetActiveSet()};
  ASSERT_TRUE(TW_DispatchCommand(36412, Documents::viewOf(doc)));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::PALVEN_VibeSegmentCortexMedulla : Arterial timepoint should be selected");
}

}  // namespace
