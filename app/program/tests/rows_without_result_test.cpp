// Menu rows that make their result on an ordinary volume, run on a volume where they can make none
// (constant or all zero, a single voxel, labels that select no region, a volume with two time
// points already): each says why in a message, and leaves the documents as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "DrawDoc.h"
#include "Gyrelab.h"
#include "OperationsTestKit.h"
#include "QtTestApp.h"
#include "ScriptedUi.h"
#include "SweepFixtures.h"
#include "Vol.h"
#include "volume/Frame.h"

namespace {

using twk::optest::Documents;
using twk::sweep::EDGE;

// The fixture's volumes made in a state, and the state reset afterwards.
struct InState {
  explicit InState(EDGE edge) { twk::sweep::SetFixtureEdge(edge); }
  ~InState() { twk::sweep::SetFixtureEdge(EDGE::None); }
};

// A document of the layers made in the state, unmodified.
CDrawDoc* openInState(Documents& docs, EDGE edge, const std::function<std::vector<CDrawVol*>()>& layers) {
  CDrawDoc* doc = nullptr;
  {
    InState state(edge);
    doc = docs.open(layers());
  }
  doc->SetModifiedFlag(false);
  return doc;
}

const char* stateName(EDGE edge) {
  switch (edge) {
    case EDGE::OneVoxel: return "1 voxel";
    case EDGE::OneSlice: return "1 slice";
    case EDGE::Constant: return "constant";
    case EDGE::Zero: return "all zero";
    case EDGE::TwoTimePoints: return "2 time points";
    case EDGE::Huge: return "real voxels near 1e32";
    case EDGE::EmptyRoi: return "empty ROIs";
    case EDGE::FullRoi: return "ROIs filling the volume";
    default: return "as made";
  }
}

// An MR volume of the fixture grid, uniform (100) but for a bright corner outside the slab through
// the middle along every axis: not constant, yet no cube of the slab is brighter than the average.
CDrawVol* flatMiddle() {
  return twk::sweep::fixtureLayer(twk::sweep::fixtureVolume(
      FRM_INT, twk::sweep::kGrid, MODALITY_MR, L"flat.nii",
      [](int x, int y, int z, int) { return x < 3 && y < 3 && z < 2 ? 1000 + x + y : 100; }));
}

CDrawVol* series(int modality, const wchar_t* name) {
  return twk::sweep::fixtureLayer(
      twk::sweep::fixtureVolume(FRM_INT, DIM3D{16, 16, 8, 5}, modality, name, twk::sweep::signal));
}

TEST(RowsWithoutResult, SayWhyAndLeaveTheDocuments) {
  twk::testkit::qtApp();
  const auto stored = [](twk::ScriptedUi& ui) { ui.answerValues({}); };
  const auto allRegions = [](twk::ScriptedUi& ui) { ui.answerValuesText({L""}); };
  const auto nothing = [](twk::ScriptedUi&) {};
  const auto mr = [] { return std::vector<CDrawVol*>{twk::sweep::volume3D(L"t1.nii")}; };
  const auto ct = [] { return std::vector<CDrawVol*>{twk::sweep::volume3D(L"ct.nii", MODALITY_CT)}; };
  const auto pet = [] { return std::vector<CDrawVol*>{series(MODALITY_PET, L"pet.nii")}; };
  const auto mrSeries = [] { return std::vector<CDrawVol*>{series(MODALITY_MR, L"series.nii")}; };
  const auto flat = [] { return std::vector<CDrawVol*>{flatMiddle()}; };
  const struct {
    const char* group;
    const char* path;
    EDGE edge;
    std::function<std::vector<CDrawVol*>()> layers;
    std::function<void(twk::ScriptedUi&)> answers;
    const wchar_t* said;  // the last message
  } cases[] = {
      {"Workflows", "Brain MR > Find White Matter Seed", EDGE::Constant, mr, nothing,
       L"CDrawSet::VolumeWMseedBasic : Volume is constant"},
      {"Workflows", "Brain MR > Find White Matter Seed", EDGE::Zero, mr, nothing,
       L"CDrawSet::VolumeWMseedBasic : Volume is constant"},
      {"Workflows", "Brain MR > Find White Matter Seed", EDGE::None, flat, nothing,
       L"CDrawSet::VolumeWMseedBasic : No white matter seed is found"},
      {"Workflows", "Brain MR > Brain EdgeWave\\N3", EDGE::Constant, mr, nothing,
       L"CDrawSet::BrainEdgeWaveExpress : Volume is constant"},
      {"Workflows", "Brain FDG-DCE > PET - generate BrainMask", EDGE::Constant, pet, nothing,
       L"CDrawSet::BrainEdgeWaveExpress : Volume is constant"},
      {"Workflows", "Brain FDG-DCE > PET - generate BrainMask", EDGE::Zero, pet, nothing,
       L"CDrawSet::BrainEdgeWaveExpress : Volume is constant"},
      {"Workflows", "Brain MR > Segment Lateral Ventricle from T1W or FLAIR", EDGE::Constant, ct, stored,
       L"BP_BrainSegmentLateralVentricle : Volume is constant"},
      {"Workflows", "Brain MR > Segment Lateral Ventricle from T1W or FLAIR", EDGE::Zero, ct, stored,
       L"BP_BrainSegmentLateralVentricle : Volume is constant"},
      {"Workflows", "Brain MR > Segment Lateral Ventricle from T1W or FLAIR", EDGE::OneSlice, ct, stored,
       L"BP_BrainSegmentLateralVentricle : No white matter seed is found"},
      {"Workflows", "Brain MR > White Matter FLAIR Lesions", EDGE::Constant, ct, stored,
       L"BP_SegmentWMlesionsMriFlairUsingVentricle_Algo2 : Volume is constant"},
      {"Workflows", "Breast BPE map analysis > Whole Breast Segmentation", EDGE::Constant, mr, nothing,
       L"VA_VolMeasureNoise : Constant volume: noise cannot be measured"},
      {"Workflows", "Breast BPE map analysis > Whole Breast Segmentation", EDGE::OneVoxel, mr, nothing,
       L"VA_VolMeasureNoise : Constant volume: noise cannot be measured"},
      {"ROI", "Extract ROIs from LabelMap", EDGE::Zero, ct, allRegions, L"CDrawSet::AtlasSplit : No regions were found"},
      {"ROI", "Extract ROIs from LabelMap", EDGE::Huge, ct, allRegions, L"CDrawSet::AtlasSplit : No regions were found"},
      {"Workflows", "PALVEN2D > Extract Arterial and Equilibrium phase", EDGE::TwoTimePoints, mrSeries, nothing,
       L"CDrawSet::PALVEN_VibeExtractArterialAndEquilibrium : Volume has two timepoints already"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " > " + c.path + " on " + stateName(c.edge));
    const int id = twk::optest::rowId(c.group, c.path);
    ASSERT_NE(id, 0);
    Documents docs;
    CDrawDoc* doc = openInState(docs, c.edge, c.layers);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    c.answers(ui);
    const twk::optest::DocumentsSnapshot before;
    TW_DispatchCommand(id, Documents::viewOf(doc));
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_EQ(ui.lastMessage(), CString(c.said));
    EXPECT_EQ(twk::optest::DocumentsSnapshot().ChangesSince(before), "");
  }
}

// Rows that change layers' voxels in place, on a state where they find nothing to change (an empty
// ROI, an ROI filling the volume, a single voxel): the row tells so once under its own title, and the
// document stays unmodified.
TEST(RowsWithoutResult, InPlaceRowsThatChangeNothingSaySo) {
  twk::testkit::qtApp();
  const auto withRoi = [] { return std::vector<CDrawVol*>{twk::sweep::volume3D(L"t1.nii"), twk::sweep::ballRoi()}; };
  const auto volumeOnly = [] { return std::vector<CDrawVol*>{twk::sweep::volume3D(L"t1.nii")}; };
  const struct {
    const char* group;
    const char* path;
    EDGE edge;
    std::function<std::vector<CDrawVol*>()> layers;
    const wchar_t* said;
  } cases[] = {
      {"ROI", "Make Convex 2D", EDGE::EmptyRoi, withRoi, L"Make Convex 2D : ROI is empty"},
      {"ROI", "Morphology > Grow (all timepoints)", EDGE::EmptyRoi, withRoi, L"Grow (all timepoints) : ROI is empty"},
      {"ROI", "Morphology > Grow (all timepoints)", EDGE::FullRoi, withRoi, L"Grow (all timepoints) : Nothing changed"},
      {"ROI", "Remove \"Salt and Pepper\" artefacts", EDGE::EmptyRoi, withRoi,
       L"Remove \"Salt and Pepper\" artefacts : ROI is empty"},
      {"Transform", "Mirror voxels along axis > Mirror Z", EDGE::OneVoxel, volumeOnly, L"Mirror Z : Nothing changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " > " + c.path + " on " + stateName(c.edge));
    const int id = twk::optest::rowId(c.group, c.path);
    ASSERT_NE(id, 0);
    Documents docs;
    CDrawDoc* doc = openInState(docs, c.edge, c.layers);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    ui.answerValues({});  // a prompt of the row keeps its values
    TW_DispatchCommand(id, Documents::viewOf(doc));
    EXPECT_EQ(ui.lastMessage(), CString(c.said));
    EXPECT_EQ(std::count(ui.messages.begin(), ui.messages.end(), CString(c.said)), 1);
    EXPECT_FALSE(doc->IsModified());
  }
}

// Pop To Top on the active volume set of a document holding a second one: the second would become
// the active set, but the view shows no projection of it. The row refuses before anything moves;
// with the second set projected in the view it moves the set as asked.
TEST(RowsWithoutResult, PopToTopRefusesAnOrderTheViewCannotShow) {
  twk::testkit::qtApp();
  const int id = twk::optest::rowId("Edit", "Pop To Top");
  ASSERT_NE(id, 0);
  for (const bool projected : {false, true}) {
    SCOPED_TRACE(projected ? "second set projected" : "second set without a projection");
    Documents docs;
    CDrawDoc* doc = docs.open({twk::sweep::volume3D(L"t1.nii")});
    CDrawSet* first = doc->GetActiveSet();
    CDrawSet* second = twk::testkit::addSet(doc, {twk::sweep::volume3D(L"user.nii")});
    CDrawView* view = Documents::viewOf(doc);
    if (projected) second->AddViewProjection(view);
    doc->SetSelection({first});
    doc->SetModifiedFlag(false);
    const std::vector<CDrawObj*> order = doc->objects;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    TW_DispatchCommand(id, view);
    if (projected) {
      EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
      EXPECT_EQ(doc->objects.back(), first);
      EXPECT_EQ(doc->GetActiveSet(), second);
      EXPECT_TRUE(doc->IsModified());
    } else {
      EXPECT_EQ(ui.lastMessage(), CString(L"CDrawView::OnMoveToFront : Valid Projection is required"));
      EXPECT_EQ(doc->objects, order);
      EXPECT_EQ(doc->GetActiveSet(), first);
      EXPECT_FALSE(doc->IsModified());
    }
  }
}

// The seed search reports only a volume thinner than its cube; a volume without a qualifying cube
// it leaves to its caller.
TEST(RowsWithoutResult, TheSeedSearchItselfSaysNothingWithoutACube) {
  const SPC spacing{1.0, 1.0, 2.0};
  for (EDGE edge : {EDGE::Constant, EDGE::Zero}) {
    InState state(edge);
    CVol* vol = twk::sweep::fixtureVolume(FRM_INT, twk::sweep::kGrid, MODALITY_MR, L"t1.nii", twk::sweep::signal);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    DRECT3D seed{};
    EXPECT_FALSE(BP_VoldFindWMseedBasic(vol->frame, &spacing, 0, 10.0, 2, &seed, true));
    EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
    delete vol;
  }
}

}  // namespace
