// The segmentation commands on small documents: EdgeWave with its questions, names and result
// layers, competing ROI layers with undo, the N largest components, and the EdgeWave dialog
// (seed average, greyed controls, the unit switch) offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSlider>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "AtlasSplitOperation.h"
#include "BimodalSplitOperation.h"
#include "BoundedRun.h"
#include "CommandTable.h"
#include "DetectorOperations.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "DetectSpotsDialog.h"
#include "EdgeWaveDialog.h"
#include "EdgeWaveOperations.h"
#include "HighObj.h"
#include "ParameterDialog.h"
#include "OperationsTestKit.h"
#include "PfHolder.h"
#include "PresetSnapshot.h"
#include "RecordDialog.h"
#include "RidgeDialog.h"
#include "RoiStat3D.h"
#include "SplitThrDialog.h"
#include "SplitThreshold.h"
#include "TextureEdgeDialog.h"
#include "ThresholdOperations.h"
#include "MagTraceDialog.h"
#include "SplitThrParms.h"
#include "SegTestApp.h"
#include "DrawTool.h"
#include "ScriptedUi.h"
#include "TwkMem.h"
#include "UndefinedVoxels.h"
#include "Vol.h"
#include "roi/RoiComponents.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

using namespace twk::testkit;

namespace {

using twk::segtest::app;

bool inBall(int x, int y, int z) { return (x - 10) * (x - 10) + (y - 10) * (y - 10) + (z - 8) * (z - 8) <= 36; }

// A 20 x 20 x 16 ball of radius 6 (value 100 on 10), t time points.
CVol* ballVol(int t = 1, const wchar_t* name = L"/data/ball.nii") {
  CVol* vol = makeVol(FRM_INT, 20, 20, 16, t, name);
  for (int k = 0; k < t; ++k)
    for (int z = 0; z < 16; ++z)
      for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) twk::setVoxelValue(vol->frame, x, y, z, k, inBall(x, y, z) ? 100 : 10);
  vol->spc = SPC{1, 1, 1};
  // makeVol gave it one zeroed time record per time point.
  for (int k = 0; k < t; ++k) vol->dyn[k].time = vol->dyn[k].timeEnd = 10.0 * k;
  return vol;
}

struct Fixture {
  CDrawDoc doc;
  CountingView view;
  CDrawSet* set = nullptr;
  twk::ScriptedUi script;
  twk::ScopedUi installed{script};

  explicit Fixture(std::vector<std::pair<CVol*, bool>> layers) {
    std::vector<CDrawVol*> made;
    for (auto& [vol, marked] : layers) made.push_back(makeLayer(vol, marked));
    set = addSet(&doc, made);
    doc.AddView(&view);
    set->AddViewProjection(&view);
  }
  ~Fixture() { doc.RemoveView(&view); }
  // A vector ROI of the set over the box.
  void addSeed(double x0, double y0, double z0, double x1, double y1, double z1) {
    auto* seed = new CDrawSet(&doc);
    seed->vroi = static_cast<HIGHOBJ*>(pf_calloc(sizeof(HIGHOBJ)));
    *seed->vroi = HIGHOBJ{};
    seed->vroi->kind = HIGHOBJ_VECTOR_ROI;
    seed->vroi->shape = HIGHOBJ_SHAPE_BOX;
    seed->vroi->owner = set;
    seed->vroi->x0 = x0;
    seed->vroi->y0 = y0;
    seed->vroi->z0 = z0;
    seed->vroi->x1 = x1;
    seed->vroi->y1 = y1;
    seed->vroi->z1 = z1;
    CDrawObj* obj = seed;
    doc.AddObject(&obj, true);
  }
  CVol* last() const { return set->GetLayerVol(set->NumLayers() - 1); }
};

VA_EW quickRecord() {
  VA_EW r;
  r.distanceUnits = 0;
  r.peel = 1.0;
  r.grow = 3.0;
  r.gaussianDownscale = 0;
  return r;
}

int64_t roiVoxels(const CVol* vol, int t = -1) {
  int64_t n = 0;
  VA_RoiNumVox(vol->frame, t, -1, &n);
  return n;
}

int64_t ballVoxels() {
  int64_t n = 0;
  for (int z = 0; z < 16; ++z)
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) n += inBall(x, y, z);
  return n;
}

CVol* boxRoi(const RECT3D& box, const wchar_t* name) {
  CVol* vol = makeVol(FRM_ROI, 20, 20, 16, 1, name);
  VA_VolFillBox(vol->frame, 0, &box, true, 1.0);
  return vol;
}

}  // namespace

TEST(EdgeWaveCommand, A3DOperandGivesItsEwmaskLayerFromTheSeed) {
  Fixture f({{ballVol(), true}});
  f.addSeed(9, 9, 7, 12, 12, 10);
  VA_EW record = quickRecord();
  ASSERT_TRUE(twk::seg::EdgeWave(*f.set, true, true, &f.view, &record));
  ASSERT_EQ(f.set->NumLayers(), 2);
  EXPECT_EQ(f.last()->name, CString(L"ball_ewmask"));
  EXPECT_TRUE(f.last()->IsROI());
  EXPECT_EQ(roiVoxels(f.last()), ballVoxels());
  EXPECT_EQ(f.set->GetActive(), 1);
  EXPECT_TRUE(f.script.messages.empty());  // no time-point question for a 3D operand

  // Not binary: the operand's values inside, cleared outside, shown with the operand's window.
  f.set->GetLayer(0)->filter.scheme = 3;
  f.set->SetActive(0);
  record.outputBinaryRoi = 0;
  ASSERT_TRUE(twk::seg::EdgeWave(*f.set, false, false, &f.view, &record));
  ASSERT_EQ(f.set->NumLayers(), 3);
  const CVol* masked = f.last();
  EXPECT_FALSE(masked->IsROI());
  EXPECT_EQ(f.set->GetLayer(2)->filter.scheme, 3);
  EXPECT_EQ(twk::voxelValue(masked->frame, 10, 10, 8, 0), 100.0);
  EXPECT_EQ(twk::voxelValue(masked->frame, 1, 1, 1, 0), 0.0);
}

TEST(EdgeWaveCommand, AbsoluteUnitsAskAboutTheSeedOnlyWhenOneIsDrawn) {
  Fixture f({{ballVol(), true}});
  VA_EW record = quickRecord();
  record.siUnits = 0;
  record.siLow = 50;
  record.siHigh = 150;
  record.connectedComponents = 0;
  // No seed: no question, the largest component.
  ASSERT_TRUE(twk::seg::EdgeWave(*f.set, false, false, &f.view, &record));
  EXPECT_TRUE(f.script.messages.empty());
  EXPECT_EQ(f.set->NumLayers(), 2);
  // A seed: answering no adds nothing and counts as done.
  f.addSeed(9, 9, 7, 12, 12, 10);
  f.set->SetActive(0);
  f.script.answerMessage(IDNO);
  EXPECT_TRUE(twk::seg::EdgeWave(*f.set, false, false, &f.view, &record));
  EXPECT_EQ(f.script.lastMessage(),
            CString(L"Seed is present but Absolute Units mode is specified. Seed will be ignored."));
  EXPECT_EQ(f.set->NumLayers(), 2);
  // Other refusals: a subvoxel level other than 1, an empty result.
  record.subvoxelLevel = 2;
  EXPECT_FALSE(twk::seg::EdgeWave(*f.set, false, false, &f.view, &record));
  EXPECT_EQ(f.script.lastMessage(), CString(L"CDrawSet::EdgeWave : This version only allows SubLevel=1 in EdgeWave"));
  record.subvoxelLevel = 1;
  record.siLow = 500;
  record.siHigh = 600;
  f.script.answerMessage(IDYES);
  EXPECT_FALSE(twk::seg::EdgeWave(*f.set, false, false, &f.view, &record));
  EXPECT_EQ(f.script.lastMessage(), CString(L"CDrawSet::EdgeWave : ROI is empty"));
  EXPECT_EQ(f.set->NumLayers(), 2);
}

TEST(EdgeWaveCommand, A4DOperandAtTimePoint3NamesItsDimensionAndTime) {
  Fixture f({{ballVol(5, L"/data/series.nii"), true}});
  f.addSeed(9, 9, 7, 12, 12, 10);
  ASSERT_TRUE(f.set->VolChangeSlice(&f.view, 1, 3, 0, 0));
  VA_EW record = quickRecord();
  f.script.answerMessage(IDNO);
  ASSERT_TRUE(twk::seg::EdgeWave(*f.set, false, false, &f.view, &record));
  EXPECT_EQ(f.script.messages.front(), CString(L"Process each timepoint individually?"));
  CString label, unit;
  twk::PfHolder<double> values;
  ASSERT_TRUE(f.set->GetLayerVol(0)->GetDynamicDimension(&label, &unit, &values.p));
  EXPECT_EQ(f.last()->name, CString(L"series_ewmask-") + label + L"#3");
  EXPECT_EQ(f.last()->T(), 1);
  // Each time point on its own: a 4D ROI.
  f.set->SetActive(0);
  f.script.answerMessage(IDYES);
  ASSERT_TRUE(twk::seg::EdgeWave(*f.set, false, false, &f.view, &record));
  EXPECT_EQ(f.last()->T(), 5);
  EXPECT_EQ(roiVoxels(f.last(), 4), ballVoxels());
}

TEST(EdgeWaveCommand, MultiLabelPartitionsTheMarkedRoisWithOneUndoEach) {
  CVol* a = boxRoi(RECT3D{2, 2, 2, 11, 17, 13}, L"a");
  CVol* b = boxRoi(RECT3D{8, 2, 2, 17, 17, 13}, L"b");
  CVol* unmarked = boxRoi(RECT3D{0, 0, 0, 19, 19, 15}, L"c");
  Fixture f({{ballVol(), true}, {a, true}, {unmarked, false}, {b, true}});
  const FramePtr beforeA(VA_VolClone(a->frame));
  const FramePtr beforeB(VA_VolClone(b->frame));
  f.script.answerValues({1.0});
  ASSERT_TRUE(twk::seg::EdgeWaveML(*f.set, false));
  int64_t both = 0, inUnion = 0;
  for (int z = 0; z < 16; ++z)
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) {
        const bool ia = twk::roiBit(a->frame, x, y, z, 0), ib = twk::roiBit(b->frame, x, y, z, 0);
        both += ia && ib;
        inUnion += ia || ib;
      }
  EXPECT_EQ(both, 0);
  EXPECT_EQ(inUnion, 16 * 16 * 12);
  EXPECT_EQ(roiVoxels(unmarked), 20 * 20 * 16);
  ASSERT_EQ(f.doc.UndoCount(), 2);
  ASSERT_TRUE(f.doc.Undo());
  ASSERT_TRUE(f.doc.Undo());
  EXPECT_EQ(std::memcmp(a->frame->data, beforeA->data, PR_FrameMemSize(beforeA.get())), 0);
  EXPECT_EQ(std::memcmp(b->frame->data, beforeB->data, PR_FrameMemSize(beforeB.get())), 0);

  f.set->SetLayerMarked(b, false);
  EXPECT_FALSE(twk::seg::EdgeWaveML(*f.set, true));
  EXPECT_EQ(f.script.lastMessage(), CString(L"CDrawSet::EdgeWaveML : At least two enabled ROIs are required"));
}

// Empty ROIs come out of the competition as they went in: the document keeps its flag and no undo
// step is left.
TEST(EdgeWaveCommand, MultiLabelOverEmptyRoisChangesNothing) {
  CVol* a = boxRoi(RECT3D{2, 2, 2, 11, 17, 13}, L"a");
  CVol* b = boxRoi(RECT3D{8, 2, 2, 17, 17, 13}, L"b");
  for (CVol* roi : {a, b}) std::memset(roi->frame->data, 0, PR_FrameMemSize(roi->frame));
  Fixture f({{ballVol(), true}, {a, true}, {b, true}});
  f.doc.SetModifiedFlag(false);  // as opened
  for (const bool boundaryOnly : {false, true}) {
    f.script.answerValues({1.0});
    twk::seg::EdgeWaveML(*f.set, boundaryOnly);
    EXPECT_EQ(roiVoxels(a) + roiVoxels(b), 0) << boundaryOnly;
    EXPECT_FALSE(f.doc.IsModified()) << boundaryOnly;
  }
}

// "EdgeWave MultiLabel" from its row over two 4D ROI layers: each layer becomes the competition's
// result as a whole (the 3D partition of their first time points, as for 3D layers); no time point
// keeps its old region beside it.
TEST(EdgeWaveCommand, MultiLabelReplacesEach4DLayerByItsResult) {
  auto fourD = [](const RECT3D& box, const wchar_t* name) {
    CVol* vol = makeVol(FRM_ROI, 20, 20, 16, 2, name);
    VA_VolFillBox(vol->frame, 0, &box, true, 1.0);
    const RECT3D all{0, 0, 0, 19, 19, 15};
    VA_VolFillBox(vol->frame, 1, &all, true, 1.0);
    return vol;
  };
  const RECT3D boxA{2, 2, 2, 11, 17, 13}, boxB{8, 2, 2, 17, 17, 13};
  Fixture reference({{ballVol(), true}, {boxRoi(boxA, L"a"), true}, {boxRoi(boxB, L"b"), true}});
  reference.script.answerValues({1.0});
  ASSERT_TRUE(twk::seg::EdgeWaveML(*reference.set, false));

  Fixture f({{ballVol(), true}, {fourD(boxA, L"a"), true}, {fourD(boxB, L"b"), true}});
  int row = 0;
  for (const TW_COMMAND_ROW* r : TW_CommandRows())
    if (r->path && std::string(r->path) == "EdgeWave MultiLabel") row = r->id;
  ASSERT_NE(row, 0);
  f.script.answerValues({1.0});
  ASSERT_TRUE(TW_DispatchCommand(row, &f.view));
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const CVol* made = f.set->GetLayerVol(i);
    ASSERT_EQ(made->T(), 1);
    const FRAME* expected = reference.set->GetLayerVol(i)->frame;
    for (int z = 0; z < 16; ++z)
      for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
          ASSERT_EQ(twk::roiBit(made->frame, x, y, z, 0), twk::roiBit(expected, x, y, z, 0)) << x << "," << y << "," << z;
    EXPECT_EQ(made->name, reference.set->GetLayerVol(i)->name);
    EXPECT_TRUE(f.set->IsLayerMarked(made));
  }
}

TEST(EdgeWaveCommand, NLargestAddsOnlyAsManyLayersAsThereAreComponents) {
  app();
  TW_InstallRecordDialog();
  CVol* roi = boxRoi(RECT3D{1, 1, 1, 8, 8, 8}, L"blobs");
  const RECT3D second{12, 12, 2, 17, 17, 7};
  VA_VolFillBox(roi->frame, 0, &second, true, 1.0);
  Fixture f({{ballVol(), true}, {roi, true}});
  twk::testing::PresetSnapshot presets;
  presets.keep(g_EdgeWaveParms);
  g_EdgeWaveParms = quickRecord();
  twk::DialogScript dialog;
  twk::ScopedDialogScript scripted(dialog);
  dialog.ok();
  f.script.answerValues({5});
  ASSERT_TRUE(twk::seg::EdgeWaveNLargest(*f.set, &f.view));
  EXPECT_EQ(dialog.titles, std::vector<CString>{L"EdgeWave Parameters"});
  ASSERT_EQ(f.set->NumLayers(), 4);
  EXPECT_EQ(f.set->GetLayerVol(2)->name, CString(L"CC_0"));
  EXPECT_EQ(f.set->GetLayerVol(3)->name, CString(L"CC_1"));
  EXPECT_EQ(roiVoxels(f.set->GetLayerVol(2)), 8 * 8 * 8);
  EXPECT_EQ(roiVoxels(f.set->GetLayerVol(3)), 6 * 6 * 6);
  EXPECT_EQ(f.set->GetLayer(2)->opacity, 25);
  TW_RemoveRecordDialog();
}

TEST(SegmentationRows, EveryRowOfTheseOperationsIsAvailable) {
  TW_RegisterPreset("g_MagTraceParms", &g_MagTraceParms);  // the program's view bindings register it
  for (const char* op : {"CDrawSet::EdgeWave", "CDrawSet::EdgeWaveML", "CDrawSet::EdgeWaveNLargest", "CDlgEdgeWave",
                         "CDrawSet::ThesholdToROI", "CDrawSet::ThesholdToROI_SignalToGradRatio",
                         "CDrawSet::LocalOtzuThresholdToROI", "CDrawSet::DetectSpots",
                         "CDrawSet::ThresholdBimodalHistSplit", "CDrawSet::SegmentRidges", "TW_DlgSplitThr",
                         "CDrawSet::EdgeWaveLive", "TW_DlgMagPoly", "TW_MagtracePresetParms",
                         "CDrawSet::AtlasSplit", "TW_AllDocumentsMeanOverRois",
                         "TW_AllDocumentsIrregularity2D"}) {
    SCOPED_TRACE(op);
    int rows = 0;
    for (const TW_COMMAND_ROW* row : TW_CommandRows())
      if (row->operation && std::strcmp(row->operation, op) == 0) {
        ++rows;
        EXPECT_TRUE(TW_RowAvailable(row)) << row->path;
      }
    EXPECT_GT(rows, 0);
  }
}

// A ramp 0..190 along x (10 per voxel) in 2 time points, the second shifted by 5.
CVol* rampVol(int t) {
  CVol* vol = makeVol(FRM_INT, 20, 4, 3, t, L"/data/ramp.nii");
  for (int k = 0; k < t; ++k)
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 20; ++x) twk::setVoxelValue(vol->frame, x, y, z, k, 10.0 * x + 5 * k);
  return vol;
}

TEST(ThresholdCommands, SignalIntervalSwapsItsBoundsAndAsksOnlyFor4D) {
  {
    Fixture f({{rampVol(1), true}});
    f.script.answerValuesText({L"150", L"50"});  // low above high: the interval 50..150
    ASSERT_TRUE(twk::seg::ThesholdToROI(*f.set, &f.view));
    ASSERT_EQ(f.set->NumLayers(), 2);
    EXPECT_TRUE(f.last()->IsROI());
    EXPECT_EQ(roiVoxels(f.last()), 11 * 4 * 3);
    EXPECT_EQ(f.set->GetActive(), 1);
    EXPECT_EQ(f.script.messages.size(), 1u);  // the range prompt only
  }
  {
    Fixture f({{rampVol(2), true}});
    ASSERT_TRUE(f.set->VolChangeSlice(&f.view, 1, 1, 0, 0));
    f.script.answerValuesText({L"50", L"150"}).answerMessage(IDNO);
    ASSERT_TRUE(twk::seg::ThesholdToROI(*f.set, &f.view));
    EXPECT_EQ(f.script.lastMessage(), CString(L"Perform thresholding over all timepoints?"));
    EXPECT_EQ(f.last()->T(), 1);
    EXPECT_EQ(roiVoxels(f.last()), 10 * 4 * 3);  // 55 .. 145 at time point 1
    f.script.answerValuesText({L"50", L"150"}).answerMessage(IDYES);
    ASSERT_TRUE(twk::seg::ThesholdToROI(*f.set, &f.view));
    EXPECT_EQ(f.last()->T(), 2);
    EXPECT_EQ(roiVoxels(f.last(), 0), 11 * 4 * 3);
    f.script.answerValuesText({L"50", L"150"}).answerMessage(IDCANCEL);
    EXPECT_FALSE(twk::seg::ThesholdToROI(*f.set, &f.view));
    EXPECT_EQ(f.set->NumLayers(), 3);
  }
  Fixture none({{boxRoi(RECT3D{1, 1, 1, 2, 2, 2}, L"r"), true}});
  EXPECT_FALSE(twk::seg::ThesholdToROI(*none.set, &none.view));
  EXPECT_EQ(none.script.lastMessage(), CString(L"CDrawSet::ThesholdToROI : Integer or Real volume is required"));
}

// "Threshold to ROI by Signal interval" from its row proposes the volume's minimum and maximum:
// accepted as proposed, the ROI holds every voxel, the minimum and the maximum among them (a
// proposal of nine digits rounds the minimum 94.10987096064453 up past itself).
TEST(ThresholdCommands, AcceptedProposalSelectsEveryVoxel) {
  CVol* map = twk::optest::makeVolume(FRM_REAL, 64, DIM3D{5, 4, 3, 1}, [](int x, int y, int z, int) {
    return 94.10987096064453 + 0.1234567890123 * (x + 5 * y + 20 * z);
  });
  Fixture f({{map, true}});
  const int row = twk::optest::rowId("ROI", "Threshold to ROI by Signal interval");
  ASSERT_NE(row, 0);
  f.script.answerValues({});
  ASSERT_TRUE(TW_DispatchCommand(row, &f.view));
  ASSERT_EQ(f.set->NumLayers(), 2);
  EXPECT_EQ(f.script.prompts.at(0).at(0).text, CString(L"94.10987096064453"));
  const CVol* roi = f.last();
  ASSERT_TRUE(roi->IsROI());
  EXPECT_TRUE(twk::roiBit(roi->frame, 0, 0, 0, 0));  // the minimum
  EXPECT_TRUE(twk::roiBit(roi->frame, 4, 3, 2, 0));  // the maximum
  EXPECT_EQ(roiVoxels(roi), 5 * 4 * 3);
}

TEST(ThresholdCommands, GradientRatioAndLocalOtsuAddActiveRois) {
  Fixture f({{ballVol(), true}});
  f.script.answerValues({0.1});
  ASSERT_TRUE(twk::seg::ThesholdToROI_SignalToGradRatio(*f.set, &f.view));
  ASSERT_EQ(f.set->NumLayers(), 2);
  EXPECT_GT(roiVoxels(f.last()), ballVoxels());  // the flat background (10) is kept too
  f.set->SetActive(0);
  f.script.answerValues({3});
  ASSERT_TRUE(twk::seg::LocalOtzuThresholdToROI(*f.set, &f.view));
  ASSERT_EQ(f.set->NumLayers(), 3);
  EXPECT_EQ(f.set->GetActive(), 2);
  EXPECT_TRUE(twk::roiBit(f.last()->frame, 10, 10, 8, 0));  // the ball's centre
  f.script.cancelValues();
  EXPECT_FALSE(twk::seg::LocalOtzuThresholdToROI(*f.set, &f.view));
  EXPECT_EQ(f.set->NumLayers(), 3);
}

// "Current Slice Structure Graph" on a one-slice volume: a threshold that is no positive number, or
// one whose triangles do not fit the slice, and a slice whose ROI holds no triangle are named; the
// document keeps its objects, its undo history and its modified mark. A threshold of 2 over a box
// of 8 x 8 pixels draws its triangles.
TEST(StructureGraphCommand, ThresholdsThatGiveNoTriangleAreNamed) {
  twk::optest::Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol* signal = twk::optest::makeVolume(FRM_INT, 16, DIM3D{20, 16, 1, 1}, [](int x, int, int, int) { return x; });
  CVol* box = twk::optest::makeVolume(FRM_ROI, 1, DIM3D{20, 16, 1, 1}, [](int x, int y, int, int) {
    return x >= 4 && x <= 12 && y >= 4 && y <= 12 ? 1.0 : 0.0;
  }, L"/data/box.roi");
  CVol* none = twk::optest::makeVolume(FRM_ROI, 1, DIM3D{20, 16, 1, 1}, [](int, int, int, int) { return 0.0; },
                                       L"/data/none.roi");
  CDrawDoc* doc = docs.open({makeLayer(signal), makeLayer(box), makeLayer(none, false)});
  doc->SetModifiedFlag(false);
  CDrawView* view = twk::optest::Documents::viewOf(doc);
  const int id = twk::optest::rowId("ROI", "Morphology > Current Slice Structure Graph");
  const wchar_t* where = L"CDrawSet::CurrentSliceStructureGraph : ";
  const struct {
    double typed;
    const wchar_t* message;
  } cases[] = {
      {0, L"Triangle size threshold 0 must be a positive number"},
      {-1, L"Triangle size threshold -1 must be a positive number"},
      {100000, L"Triangle size threshold 100000 is larger than the slice (20 x 16 pixels)"},
      {1e300, L"Triangle size threshold 1e+300 is larger than the slice (20 x 16 pixels)"},
      {15.5, L"Triangle size threshold 15.5 is larger than the slice (20 x 16 pixels)"},
      {9, L"No triangle of size 9 lies inside the ROI in this slice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ui.clear();
    ui.answerValues({c.typed});
    const twk::optest::DocumentsSnapshot before;
    ASSERT_TRUE(TW_DispatchCommand(id, view));
    EXPECT_EQ(ui.lastMessage(), CString(where) + c.message);
    EXPECT_EQ(twk::optest::DocumentsSnapshot().ChangesSince(before), "");
  }
  // The empty ROI, marked before the box, is the first marked ROI: no triangle at any size.
  doc->GetActiveSet()->GetLayer(2)->SetMarked(true);
  doc->GetActiveSet()->SwapLayers(1, 2);
  ui.clear();
  ui.answerValues({2});
  ASSERT_TRUE(TW_DispatchCommand(id, view));
  EXPECT_EQ(ui.lastMessage(), CString(where) + L"No triangle of size 2 lies inside the ROI in this slice");
  doc->GetActiveSet()->SwapLayers(1, 2);
  const size_t objects = doc->objects.size();
  ui.clear();
  ui.answerValues({2});
  ASSERT_TRUE(TW_DispatchCommand(id, view));
  EXPECT_EQ(doc->objects.size(), objects + 32);  // 4 x 4 cells of two triangles
  EXPECT_TRUE(doc->IsModified());
}

// The two reports over every document's marked real volumes, through their menu rows: a real
// volume whose voxels hold their x beside a marked ROI of x < 4 (and an integer volume, which
// neither report reads). The mean over the ROI is 1.5; the irregularity report holds a row of the
// real volume (a report of its title alone tells nothing). A NaN voxel at x = 0 and an infinite one
// at x = 3 inside the ROI are undefined voxels, left out (the mean of the others is 1.5 again), and
// neither report tells a value that is no number.
TEST(StructureReports, TheReportsHoldARowOfEachRealVolume) {
  twk::optest::Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol* map = twk::optest::makeVolume(
      FRM_REAL, 64, DIM3D{12, 10, 3, 1},
      [](int x, int y, int z, int) {
        if (y == 0 && z == 0 && x == 0) return std::numeric_limits<double>::quiet_NaN();
        if (y == 0 && z == 0 && x == 3) return std::numeric_limits<double>::infinity();
        return double(x);
      },
      L"/data/map.nii");
  CVol* counts = twk::optest::makeVolume(FRM_INT, 16, DIM3D{12, 10, 3, 1}, [](int x, int, int, int) { return 7 * x; },
                                         L"/data/counts.nii");
  CVol* roi = twk::optest::makeVolume(FRM_ROI, 1, DIM3D{12, 10, 3, 1}, [](int x, int, int, int) { return x < 4 ? 1.0 : 0.0; },
                                      L"/data/left.roi");
  CDrawDoc* doc = docs.open({makeLayer(map), makeLayer(counts), makeLayer(roi)}, L"/data/maps.twk");
  doc->SetModifiedFlag(false);
  CDrawView* view = twk::optest::Documents::viewOf(doc);
  const struct {
    const char* path;
    const wchar_t* row;
  } reports[] = {{"All Real Volumes : calculate mean over all ROIs", L"left.roi\t1.500000e+00"},
                 {"All Layers Vicinity Irregularity 2D", L"map.nii:\t"}};
  for (const auto& r : reports) {
    SCOPED_TRACE(r.path);
    ui.clear();
    ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("Measure", r.path), view));
    ASSERT_EQ(ui.shownFileTexts.size(), 1u) << ui.lastMessage().toUtf8();
    const CString& text = ui.shownFileTexts[0];
    EXPECT_GE(text.Find(r.row), 0) << text.toUtf8();
    EXPECT_LT(text.Find(L"counts"), 0) << text.toUtf8();
    EXPECT_LT(text.Find(L"nan"), 0) << text.toUtf8();
    EXPECT_LT(text.Find(L"inf"), 0) << text.toUtf8();
  }
  EXPECT_FALSE(doc->IsModified());
}

// A real volume of one voxel has no vicinity: the irregularity report says so, naming the layer,
// and shows no report (it ended without a word).
TEST(StructureReports, IrregularityOfAVolumeWithoutNeighboursIsSaid) {
  twk::optest::Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol* dot = twk::optest::makeVolume(FRM_REAL, 64, DIM3D{1, 1, 1, 1}, [](int, int, int, int) { return 5.0; }, L"/data/dot.nii");
  CDrawDoc* doc = docs.open({makeLayer(dot)}, L"/data/dot.twk");
  doc->SetModifiedFlag(false);
  TW_DispatchCommand(twk::optest::rowId("Measure", "All Layers Vicinity Irregularity 2D"), twk::optest::Documents::viewOf(doc));
  EXPECT_TRUE(ui.shownFileTexts.empty());
  EXPECT_GE(ui.lastMessage().Find(L"dot.nii : no voxel of the layer has a neighbour in its slice"), 0) << ui.lastMessage().toUtf8();
  EXPECT_FALSE(doc->IsModified());
}

// "Local radius (vox)" past the slice is refused with its value, the document as it was (the flag
// aside: the command marks it before its prompt); the slice's width itself still thresholds. Run
// with little memory and time: such radii once overflowed the disk's half-widths.
TEST(ThresholdCommands, LocalOtsuRadiusPastTheSliceIsRefused) {
  twk::optest::BallCaseRow row;
  const int id = twk::optest::rowId("ROI", "Local Otsu threshold to ROI");
  TWK_EXPECT_BOUNDED([&] {
    const struct {
      double radius;
      const wchar_t* message;
    } cases[] = {
        {50000, L"CDrawSet::LocalOtzuThresholdToROI : Local radius 50000 is larger than the slice (32 x 32 voxels)"},
        {46341, L"CDrawSet::LocalOtzuThresholdToROI : Local radius 46341 is larger than the slice (32 x 32 voxels)"},
        {1e9, L"CDrawSet::LocalOtzuThresholdToROI : Local radius 1e+09 is larger than the slice (32 x 32 voxels)"},
        {32.5, L"CDrawSet::LocalOtzuThresholdToROI : Local radius 32.5 is larger than the slice (32 x 32 voxels)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.radius);
      row.ui.answerValues({c.radius});
      const twk::optest::DocumentsSnapshot before;
      ASSERT_TRUE(TW_DispatchCommand(id, row.view));
      EXPECT_EQ(row.ui.lastMessage(), c.message);
      EXPECT_EQ(twk::optest::DocumentsSnapshot().ChangesSince(before, false), "");
    }
    row.ui.answerValues({32});
    ASSERT_TRUE(TW_DispatchCommand(id, row.view));
    CDrawSet* set = row.doc->GetActiveSet();
    ASSERT_EQ(set->NumLayers(), 3);
    EXPECT_TRUE(twk::roiBit(set->GetLayerVol(2)->frame, 16, 16, 8, 0));  // inside the bright ball
  });
}

// "Local Otsu threshold to ROI" on a noisy ramp whose columns x >= 8 are undefined (NaN, or the void
// value): the ROI holds no undefined voxel, and on the defined columns it is the ROI of those
// columns opened as a volume of their own. The zero level once put the undefined voxels in every
// window and in the ROI (384 of its 932 voxels).
TEST(ThresholdCommands, LocalOtsuLeavesUndefinedVoxelsOut) {
  twk::optest::Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0.0, 6.0);
  std::vector<double> ramp(16 * 16 * 4);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = 10.0 * double(i % 16) + 3.0 * double(i / 16 % 16) + noise(rng);
  const int id = twk::optest::rowId("ROI", "Local Otsu threshold to ROI");
  auto roiOf = [&](int width, double undefined) {
    CVol* vol = twk::optest::makeVolume(FRM_REAL, 64, DIM3D{width, 16, 4, 1}, [&](int x, int y, int z, int) {
      return x >= 8 ? undefined : ramp[(size_t(z) * 16 + y) * 16 + x];
    });
    CDrawDoc* doc = docs.open({makeLayer(vol)});
    CDrawSet* set = doc->GetActiveSet();
    ui.clear();
    ui.answerValues({3.0});
    EXPECT_TRUE(TW_DispatchCommand(id, twk::optest::Documents::viewOf(doc)));
    EXPECT_EQ(set->NumLayers(), 2) << ui.lastMessage().toUtf8();
    std::vector<uint8_t> bits;
    if (set->NumLayers() == 2)
      for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < width; ++x) bits.push_back(twk::roiBit(set->GetLayerVol(1)->frame, x, y, z, 0));
    return bits;
  };
  const std::vector<uint8_t> own = roiOf(8, 0.0), nan = roiOf(16, std::nan("")), voided = roiOf(16, 1e60);
  ASSERT_EQ(own.size(), size_t(8 * 16 * 4));
  ASSERT_EQ(nan.size(), size_t(16 * 16 * 4));
  EXPECT_EQ(voided, nan);
  int64_t inside = 0;
  for (size_t i = 0; i < nan.size(); ++i) {
    const size_t x = i % 16, row = i / 16;
    inside += nan[i];
    if (x >= 8) ASSERT_FALSE(nan[i]) << i;
    else ASSERT_EQ(nan[i], own[row * 8 + x]) << i;
  }
  EXPECT_GT(inside, 0);
}

// "Threshold to ROI by Signal-to-Gradient ratio" on a noisy slope whose columns x >= 8 hold no
// value (NaN, the infinities, the void value, or the 32-bit integer void): the gradient at the
// mask's edge is one-sided over the defined neighbours, as at the grid's end, so on the defined
// columns the ROI is numpy's s > 0 and s >= 8 |np.gradient(s)| of those columns alone, and no
// undefined voxel is in it. An undefined neighbour once read as 0, a steep edge that dropped the
// whole rim column (400 voxels kept of 457, none of the 57 at x = 7).
TEST(ThresholdCommands, SignalToGradientTakesOnlyDefinedNeighbours) {
  twk::optest::Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> noise(0, 12);
  std::vector<double> slope(16 * 16 * 4);
  for (size_t i = 0; i < slope.size(); ++i)
    slope[i] = 60.0 + 5.0 * double(i % 16) + 2.0 * double(i / 16 % 16) + noise(rng);
  std::vector<double> columns;  // x < 8, z outermost
  for (size_t i = 0; i < slope.size(); ++i)
    if (i % 16 < 8) columns.push_back(slope[i]);
  const std::vector<double> reference = twk::optest::numpyReference(
      columns, {4, 16, 8}, "float64",
      "(lambda g: ((a > 0) & (a >= 8.0 * np.sqrt(g[2] * g[2] + g[1] * g[1] + g[0] * g[0]))).astype(float))"
      "(np.gradient(a))");
  ASSERT_EQ(reference.size(), columns.size());
  int64_t kept = 0, rim = 0;
  for (size_t i = 0; i < reference.size(); ++i) kept += reference[i] != 0, rim += i % 8 == 7 ? reference[i] != 0 : 0;
  // Neither everything nor nothing, and the rim column is there to be lost.
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, int64_t(reference.size()));
  ASSERT_GT(rim, 0);
  const int id = twk::optest::rowId("ROI", "Threshold to ROI by Signal-to-Gradient ratio");
  ASSERT_NE(id, 0);
  for (const auto& c : twk::testing::undefinedVoxelKinds()) {
    SCOPED_TRACE(c.what);
    CVol* vol = twk::optest::makeVolume(c.type, c.bpv, DIM3D{16, 16, 4, 1}, [&](int x, int y, int z, int) {
      return x >= 8 ? c.value : slope[(size_t(z) * 16 + y) * 16 + x];
    });
    CDrawDoc* doc = docs.open({makeLayer(vol)});
    CDrawSet* set = doc->GetActiveSet();
    ui.clear();
    ui.answerValues({8.0});
    ASSERT_TRUE(TW_DispatchCommand(id, twk::optest::Documents::viewOf(doc)));
    ASSERT_EQ(set->NumLayers(), 2) << ui.lastMessage().toUtf8();
    const FRAME* roi = set->GetLayerVol(1)->frame;
    for (int z = 0; z < 4; ++z)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          ASSERT_EQ(twk::roiBit(roi, x, y, z, 0), x < 8 && reference[(size_t(z) * 16 + y) * 8 + x] != 0)
              << x << " " << y << " " << z;
  }
}

// The two spot rows differ only by their items: bright finds the bright spot, dark the dark one.
TEST(DetectSpotsCommand, EachRowPassesItsPolarity) {
  CVol* vol = makeVol(FRM_INT, 24, 24, 1, 1, L"/data/spots.nii");
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 24; ++x) twk::setVoxelValue(vol->frame, x, y, 0, 0, 100);
  for (const auto& [cx, cy, value] : {std::tuple{6, 6, 170}, std::tuple{17, 16, 30}})
    for (const auto& [dx, dy] : {std::pair{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}})
      twk::setVoxelValue(vol->frame, cx + dx, cy + dy, 0, 0, value);
  Fixture f({{vol, true}});
  int bright = 0, dark = 0;
  for (const TW_COMMAND_ROW* row : TW_CommandRows()) {
    const std::string path = row->path ? row->path : "";
    if (path == "Detect bright spots") bright = row->id;
    if (path == "Detect dark spots") dark = row->id;
  }
  twk::testing::PresetSnapshot presets;
  presets.keep(g_DetectSpotsParms);
  g_DetectSpotsParms.maxSpotSize = 20;
  // 3D mode, threshold, radius, size
  f.script.answerValues({0, 0.075, 8, 20});
  ASSERT_TRUE(TW_DispatchCommand(bright, &f.view));
  ASSERT_EQ(f.set->NumLayers(), 2);
  EXPECT_EQ(f.last()->name, CString(L"spots"));
  EXPECT_EQ(f.set->GetActive(), 0);
  EXPECT_TRUE(twk::roiBit(f.last()->frame, 6, 6, 0, 0));
  EXPECT_FALSE(twk::roiBit(f.last()->frame, 17, 16, 0, 0));
  f.script.answerValues({0, 0.075, 8, 20});
  ASSERT_TRUE(TW_DispatchCommand(dark, &f.view));
  ASSERT_EQ(f.set->NumLayers(), 3);
  EXPECT_FALSE(twk::roiBit(f.last()->frame, 6, 6, 0, 0));
  EXPECT_TRUE(twk::roiBit(f.last()->frame, 17, 16, 0, 0));
}

// Undefined voxels are no spots and make none about them: a patch of NaN and one of +Inf in a flat
// field beside a bright and a dark spot of 2 x 2 voxels leave each row's spots those of the field
// without them, voxel for voxel (read as 0, the patches were dark spots, their rims bright ones).
TEST(DetectSpotsCommand, UndefinedVoxelsAreNoSpots) {
  const auto spots = [](bool withUndefined, bool bright) {
    CVol* vol = makeVol(FRM_REAL, 24, 24, 1, 1, L"/data/spots.nii");
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x) twk::setVoxelValue(vol->frame, x, y, 0, 0, 100);
    for (int k = 0; k < 4; ++k) {
      twk::setVoxelValue(vol->frame, 5 + k % 2, 5 + k / 2, 0, 0, 170);
      twk::setVoxelValue(vol->frame, 17 + k % 2, 5 + k / 2, 0, 0, 30);
      if (withUndefined) {
        twk::setVoxelValue(vol->frame, 6 + k % 2, 17 + k / 2, 0, 0, std::nan(""));
        twk::setVoxelValue(vol->frame, 17 + k % 2, 17 + k / 2, 0, 0, HUGE_VAL);
      }
    }
    Fixture f({{vol, true}});
    twk::testing::PresetSnapshot presets;
    presets.keep(g_DetectSpotsParms);
    // 3D mode, threshold, radius, size: the start values
    f.script.answerValues({0, 0.075, 8, 8});
    EXPECT_TRUE(TW_DispatchCommand(twk::optest::rowId("Segment", bright ? "Detect bright spots" : "Detect dark spots"), &f.view));
    std::vector<uint8_t> bits;
    if (f.set->NumLayers() == 2)
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) bits.push_back(twk::roiBit(f.last()->frame, x, y, 0, 0));
    return bits;
  };
  for (const bool bright : {true, false}) {
    SCOPED_TRACE(bright ? "bright" : "dark");
    const std::vector<uint8_t> own = spots(false, bright), beside = spots(true, bright);
    ASSERT_EQ(own.size(), size_t(24 * 24));
    EXPECT_EQ(std::count(own.begin(), own.end(), 1), 4);
    EXPECT_EQ(beside, own);
  }
}

// The dialog as its window sees it: the values and which fields are greyed.
struct SeenDialog {
  CString seedText;
  std::vector<std::pair<CString, bool>> enabled;
  bool Enabled(const wchar_t* label) const {
    for (const auto& [l, on] : enabled)
      if (l == CString(label)) return on;
    ADD_FAILURE() << "no field " << CString(label).toUtf8();
    return false;
  }
};

TEST(EdgeWaveDialog, SeedAverageGreyedSignalControlsAndNoSeedDefaults) {
  twk::ScriptedUi ui;
  twk::ScopedUi installedUi(ui);
  SeenDialog seen;
  TW_SetDialogView([&](const TW_DIALOG& dialog, TW_DIALOG_VALUES& values, bool) {
    seen = SeenDialog{};
    seen.seedText = values.Text(L"Seed average");
    for (size_t i = 0; i < dialog.fields.size(); ++i) seen.enabled.push_back({dialog.fields[i].label, values.Enabled(i)});
    return true;
  });
  CVol* ball = ballVol();
  const DRECT3D seed{9, 9, 7, 12, 12, 10};
  VA_EW record;
  ASSERT_TRUE(TW_DlgEdgeWave(false, ball->frame, nullptr, 0, &seed, 1, &record));
  EXPECT_EQ(seen.seedText, CString(L"Seed average = 100.0000"));
  EXPECT_TRUE(seen.Enabled(L"Signal units"));
  EXPECT_EQ(record.siUnits, 1);

  // A seed over nothing: "Invalid Seed-Volume combination" and the dialog cancels itself.
  const DRECT3D outside{50, 50, 50, 60, 60, 60};
  EXPECT_FALSE(TW_DlgEdgeWave(false, ball->frame, nullptr, 0, &outside, 1, &record));
  EXPECT_EQ(ui.lastMessage(), CString(L"CDlgEdgeWave::OnInitDialog : Invalid Seed-Volume combination"));

  // An ROI operand greys the six signal controls, which keep and write back their values.
  CVol* roi = boxRoi(RECT3D{2, 2, 2, 5, 5, 5}, L"r");
  record = VA_EW{};
  record.siLow = 0.25;
  ASSERT_TRUE(TW_DlgEdgeWave(false, roi->frame, nullptr, 0, nullptr, 0, &record));
  for (const wchar_t* label : {L"Signal intensity interval  [low, high]", L"high", L"Use edges", L"Output binary ROI",
                               L"Subvoxel level", L"Strict Core Set surface"})
    EXPECT_FALSE(seen.Enabled(label)) << CString(label).toUtf8();
  EXPECT_TRUE(seen.Enabled(L"Peel distance"));
  EXPECT_EQ(record.siLow, 0.25);
  // Without seeds: seed components become the largest, units absolute, texture none, both greyed.
  EXPECT_EQ(record.connectedComponents, 0);
  EXPECT_EQ(record.siUnits, 0);
  EXPECT_EQ(record.textureSimilarity, 0);
  EXPECT_FALSE(seen.Enabled(L"Signal units"));
  EXPECT_FALSE(seen.Enabled(L"Use texture similarity"));
  TW_SetDialogView(nullptr);
  delete ball;
  delete roi;
}

TEST(EdgeWaveDialog, SwitchingDistanceUnitsConvertsByTheSmallestVoxel) {
  app();
  twk::ScriptedUi ui;
  twk::ScopedUi installedUi(ui);
  TW_InstallRecordDialog();
  static const double anisotropic[3] = {0.7, 0.9, 3.0};
  const struct {
    const double* spacing;
    double peel, grow;  // after voxels -> mm -> voxels
    double peelMm;      // after voxels -> mm
  } spacings[] = {{nullptr, 2.9, 6.4, 2.9}, {anisotropic, 2.9, 6.4, 2.0}};
  for (const auto& c : spacings) {
    VA_EW record;  // mm, 2.9 and 6.4
    record.distanceUnits = 0;
    twk::DialogScript script;
    twk::ScopedDialogScript installed(script);
    script.choose(L"Distance units", 1).ok();
    ASSERT_TRUE(TW_DlgEdgeWave(false, nullptr, c.spacing, 0, nullptr, 0, &record));
    EXPECT_EQ(record.distanceUnits, 1);
    EXPECT_NEAR(record.peel, c.peelMm, 1e-12);
    script.choose(L"Distance units", 0).ok();
    ASSERT_TRUE(TW_DlgEdgeWave(false, nullptr, c.spacing, 0, nullptr, 0, &record));
    EXPECT_EQ(record.distanceUnits, 0);
    EXPECT_NEAR(record.peel, c.peel, 1e-12);
    EXPECT_NEAR(record.grow, c.grow, 1e-12);
  }
  TW_RemoveRecordDialog();
}

// A 10 x 10 x 20 volume of 1 mm voxels: 100 in the lower half of z, 200 in the upper.
CVol* halvesVol() {
  CVol* vol = makeVol(FRM_INT, 10, 10, 20, 1, L"/data/halves.nii");
  for (int z = 0; z < 20; ++z)
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) twk::setVoxelValue(vol->frame, x, y, z, 0, z < 10 ? 100 : 200);
  vol->spc = SPC{1, 1, 1};
  return vol;
}

TEST(SplitThreshold, TitleVolumesRatioAndTheLayersOnOkAndCancel) {
  Fixture f({{halvesVol(), true}});
  const double spacing[3] = {1, 1, 1};
  VA_SPLITTHRVALUE record;  // mode 1, fraction 0.5: starts at 150
  {
    CSplitThrSession session;
    ASSERT_TRUE(session.Open(&f.view, f.set, L"A", L"B", 0x0000FF, 0xFFFF00, nullptr, spacing, &record));
    EXPECT_EQ(session.Threshold(), 150.0);
    EXPECT_EQ(session.SliderPosition(), 500);
    EXPECT_EQ(session.Title(), CString(L"B= 1.00 cm3 (50%), A= 1.00 cm3 (50%) , ratio= 1/1.00"));
    ASSERT_EQ(f.set->NumLayers(), 3);
    EXPECT_EQ(f.set->GetLayerVol(1)->name, CString(L"halves_A"));
    EXPECT_EQ(f.set->GetLayerVol(2)->name, CString(L"halves_B"));
    EXPECT_EQ(roiVoxels(f.set->GetLayerVol(1)), 1000);
    session.SetThreshold(250);  // above everything: the upper part is empty, no ratio
    EXPECT_EQ(session.Title(), CString(L"B= 2.00 cm3 (100%), A= 0.00 cm3 (0%)"));
    session.Cancel();
    EXPECT_EQ(f.set->NumLayers(), 1);
  }
  // An ROI of the lower three quarters (1000 voxels of 100, 500 of 200): the ratio in the
  // "%4.2lf/1" form, and OK removes the ROI layer.
  CVol* roi = makeVol(FRM_ROI, 10, 10, 20, 1, L"roi");
  const RECT3D lower{0, 0, 0, 9, 9, 14};
  VA_VolFillBox(roi->frame, 0, &lower, true, 1.0);
  f.set->AppendLayer(makeLayer(roi, true));
  record = VA_SPLITTHRVALUE{0, 1e6, 0.5};  // an absolute value above the range is clamped
  {
    CSplitThrSession session;
    ASSERT_TRUE(session.Open(&f.view, f.set, L"A", L"B", 0x0000FF, 0xFFFF00, nullptr, spacing, &record));
    EXPECT_EQ(session.Threshold(), 200.0);
    EXPECT_FALSE(f.set->IsLayerMarked(roi));
    session.SetThreshold(150);
    EXPECT_EQ(session.Title(), CString(L"B= 1.00 cm3 (67%), A= 0.50 cm3 (33%) , ratio= 2.00/1"));
    session.Default();
    EXPECT_EQ(session.Threshold(), 200.0);
    session.SetThreshold(150);
    session.Ok();
  }
  EXPECT_EQ(record.value, 150.0);
  ASSERT_EQ(f.set->NumLayers(), 3);  // the ROI gave way to its two parts
  EXPECT_EQ(f.set->IndexOfVol(roi), -1);
  EXPECT_EQ(f.set->GetActive(), 0);
}

// An ROI over voxels the volume leaves undefined is empty once they are taken out: the split
// refuses it (no division by a zero count) and adds nothing.
TEST(SplitThreshold, AMaskEmptiedByUndefinedVoxelsIsRefused) {
  CVol* vol = makeVol(FRM_REAL, 10, 10, 20, 1, L"/data/void.nii");
  for (int z = 0; z < 20; ++z)
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) twk::setVoxelValue(vol->frame, x, y, z, 0, z < 5 ? 1e60 : 50.0);
  CVol* roi = makeVol(FRM_ROI, 10, 10, 20, 1, L"roi");
  const RECT3D voids{0, 0, 0, 9, 9, 4};
  VA_VolFillBox(roi->frame, 0, &voids, true, 1.0);
  Fixture f({{vol, true}, {roi, true}});
  const double spacing[3] = {1, 1, 1};
  VA_SPLITTHRVALUE record;
  CSplitThrSession session;
  EXPECT_FALSE(session.Open(&f.view, f.set, L"A", L"B", 0x0000FF, 0xFFFF00, nullptr, spacing, &record));
  EXPECT_EQ(f.script.lastMessage(), CString(L"ROI is empty"));
  EXPECT_EQ(f.set->NumLayers(), 2);
  EXPECT_TRUE(f.set->IsLayerMarked(roi));
}

// "Split ROI with Threshold > using initial Threshold" on a 32-bit integer volume whose lower
// quarter holds the void (16777215): the void is no value above the threshold, so "A" holds the
// 500 voxels of 200 alone and "B" the 1000 of 100. The void once went into "A" as a value.
TEST(SplitThreshold, TheIntegerVoidIsOnNeitherSide) {
  app();
  CVol* vol = twk::optest::makeVolume(FRM_INT, 32, DIM3D{10, 10, 20, 1}, [](int, int, int z, int) {
    return z < 5 ? VOID_VALUE : z < 15 ? 100.0 : 200.0;
  }, L"/data/void.nii");
  vol->spc = SPC{1, 1, 1};
  Fixture f({{vol, true}});
  const int initial = twk::optest::rowId("ROI", "Split ROI with Threshold > using initial Threshold");
  ASSERT_NE(initial, 0);
  g_SplitThrValue = VA_SPLITTHRVALUE{};
  f.script.answerValues({150});
  ASSERT_TRUE(TW_DispatchCommand(initial, &f.view));
  ASSERT_EQ(f.set->NumLayers(), 3);
  EXPECT_EQ(roiVoxels(f.set->GetLayerVol(1)), 500);   // "A": at or above 150
  EXPECT_EQ(roiVoxels(f.set->GetLayerVol(2)), 1000);  // "B": below
  g_SplitThrValue = VA_SPLITTHRVALUE{};
}

TEST(SplitThreshold, RowsRunTheDialogAndTheWindowFollowsItsSlider) {
  app();
  Fixture f({{halvesVol(), true}});
  int initial = 0;
  for (const TW_COMMAND_ROW* row : TW_CommandRows())
    if (row->path && std::string(row->path) == "Split ROI with Threshold > using initial Threshold") initial = row->id;
  // Headless: the "Threshold" prompt, then OK.
  g_SplitThrValue = VA_SPLITTHRVALUE{};
  f.script.answerValues({120});
  ASSERT_TRUE(TW_DispatchCommand(initial, &f.view));
  EXPECT_EQ(g_SplitThrValue.mode, 0);
  EXPECT_EQ(g_SplitThrValue.value, 120.0);
  ASSERT_EQ(f.set->NumLayers(), 3);
  EXPECT_EQ(roiVoxels(f.set->GetLayerVol(1)), 1000);  // "A": at or above 120

  // The window: the slider moves the threshold and the title; OK keeps the layers.
  f.set->RemoveLayer(2, true);
  f.set->RemoveLayer(1, true);
  const double spacing[3] = {1, 1, 1};
  VA_SPLITTHRVALUE record;
  CSplitThrSession session;
  ASSERT_TRUE(session.Open(&f.view, f.set, L"A", L"B", 0x0000FF, 0xFFFF00, nullptr, spacing, &record));
  CSplitThrDialog window(session);
  EXPECT_EQ(window.windowTitle().toStdWString(), std::wstring(L"B= 1.00 cm3 (50%), A= 1.00 cm3 (50%) , ratio= 1/1.00"));
  window.ThresholdSlider()->setValue(1000);
  EXPECT_EQ(session.Threshold(), 200.0);
  window.OnDefault();
  EXPECT_EQ(window.ThresholdSlider()->value(), 500);
  window.accept();
  EXPECT_EQ(record.value, 150.0);
  EXPECT_EQ(f.set->NumLayers(), 3);
}

// A split cancelled at its threshold leaves the record as it was: its mode (each row asks for its
// own), and its value however far outside the volume's values (before, the mode was set and the
// value clamped into the record whatever the answer); and the set as it was: the ROI the user made
// active to split it active again and marked (before, a cancel left the signal layer active).
TEST(SplitThreshold, ACancelledSplitLeavesTheRecordAndTheSetAsTheyWere) {
  app();
  CVol* roi = makeVol(FRM_ROI, 10, 10, 20, 1, L"roi");
  const RECT3D box{2, 2, 5, 7, 7, 14};
  VA_VolFillBox(roi->frame, 0, &box, true, 1.0);
  roi->spc = SPC{1, 1, 1};
  Fixture f({{halvesVol(), true}, {roi, true}});
  ASSERT_TRUE(f.set->SetActive(1));
  // Each row with the record in the other row's mode.
  const struct {
    const char* row;
    int32_t otherMode;
  } cases[] = {{"Split ROI with Threshold > using initial Threshold", 1}, {"Split ROI with Threshold > using Low Portion", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const VA_SPLITTHRVALUE kept{c.otherMode, 7.0, 0.25};
    g_SplitThrValue = kept;
    f.script.cancelValues();
    TW_DispatchCommand(twk::optest::rowId("ROI", c.row), &f.view);
    EXPECT_EQ(f.set->NumLayers(), 2);
    EXPECT_EQ(f.set->GetActive(), 1);
    EXPECT_TRUE(f.set->IsLayerMarked(roi));
    EXPECT_EQ(g_SplitThrValue.mode, kept.mode);
    EXPECT_EQ(g_SplitThrValue.value, kept.value);
    EXPECT_EQ(g_SplitThrValue.fraction, kept.fraction);
  }
}

// The window that "using Low Portion" opens states its result whole inside it, not only in a title
// that the title bar may cut: a text equal to the title, as wide as it needs, at the start and after
// the slider changed the result.
TEST(SplitThreshold, TheWindowShowsItsWholeResult) {
  app();
  // 10 x 10 x 20 at 1 mm, each slice z of the value 10 z.
  CVol* grades = makeVol(FRM_INT, 10, 10, 20, 1, L"/data/grades.nii");
  for (int z = 0; z < 20; ++z)
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) twk::setVoxelValue(grades->frame, x, y, z, 0, 10.0 * z);
  grades->spc = SPC{1, 1, 1};
  Fixture f({{grades, true}});
  g_SplitThrValue = VA_SPLITTHRVALUE{};
  TW_InstallSplitThrDialog();
  std::vector<QString> shown;
  auto check = [&shown](CSplitThrDialog* window) {
    QApplication::processEvents();
    const QString title = window->windowTitle();
    shown.push_back(title);
    bool whole = false;
    for (QLabel* label : window->findChildren<QLabel*>())
      if (label->isVisible() && label->text() == title)
        whole = label->width() >= label->fontMetrics().horizontalAdvance(title) &&
                window->rect().contains(QRect(label->mapTo(window, QPoint(0, 0)), label->size()));
    EXPECT_TRUE(whole) << title.toStdString() << " in a window " << window->width() << " wide";
  };
  QTimer::singleShot(0, [&] {
    auto* window = qobject_cast<CSplitThrDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(window, nullptr);
    check(window);
    window->ThresholdSlider()->setValue(900);  // "A" the top two slices: ratio 9.00/1
    check(window);
    window->accept();
  });
  ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("ROI", "Split ROI with Threshold > using Low Portion"), &f.view));
  TW_RemoveSplitThrDialog();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0], shown[1]);
  EXPECT_EQ(f.set->NumLayers(), 3);
}

TEST(RidgeCommand, RidgesOpenANewDocumentOfTheBaseAnd4DIsRefused) {
  twk::optest::Documents docs;
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  CVol* vol = twk::optest::makeVolume(FRM_REAL, 64, DIM3D{30, 30, 1, 1},
                                      [](int, int y, int, int) { return y == 15 ? 160.0 : 100.0; }, L"/data/lines.nii");
  CDrawDoc* doc = docs.open({makeLayer(vol)});
  const int before = twk::optest::Documents::openCount();
  VA_RIDGEPARM record;
  record.smoothRadius = 4.0;
  ASSERT_TRUE(twk::seg::SegmentRidges(*doc->GetActiveSet(), true, &record, true));
  const auto opened = twk::optest::Documents::openedAfter(before);
  ASSERT_EQ(opened.size(), 1u);
  CDrawSet* set = opened[0]->GetActiveSet();
  ASSERT_TRUE(set);
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetLayerVol(1)->name, CString(L"Ridges"));
  EXPECT_TRUE(twk::roiBit(set->GetLayerVol(1)->frame, 15, 15, 0, 0));
  EXPECT_FALSE(twk::roiBit(set->GetLayerVol(1)->frame, 15, 5, 0, 0));

  CVol* series = twk::optest::makeVolume(FRM_REAL, 64, DIM3D{8, 8, 2, 3}, nullptr, L"/data/series.nii");
  CDrawDoc* dynamic = docs.open({makeLayer(series)}, L"/data/series.twk");
  EXPECT_FALSE(twk::seg::SegmentRidges(*dynamic->GetActiveSet(), false, &record, true));
  EXPECT_EQ(script.lastMessage(), CString(L"CDrawSet::SegmentRidges : 3D volume is required"));
}

// "Detect bright ridges" from its row on a slice with a NaN band and a +Inf voxel, and on its twin
// holding the void value there: the new document's base layer and its output (the elevation map,
// or the ridge mask) are void, or outside the mask, at every voxel whose value is undefined or
// interpolated from an undefined one (the refined grid's linear neighbours), and defined elsewhere;
// the two documents agree voxel for voxel, and the line is still found.
TEST(RidgeCommand, UndefinedVoxelsAreVoidInTheBaseAndOutsideTheRidges) {
  using twk::optest::Documents;
  Documents docs;
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  twk::testing::PresetSnapshot presets;
  presets.keep(g_RidgeParms);
  const int w = 24, h = 24;
  auto undefinedAt = [](int x, int y) { return x >= 18 || (x == 5 && y == 5); };
  auto value = [](int x, int y) { return y == 12 ? 160.0 : 100.0 + x % 3; };
  const int row = twk::optest::rowId("Segment", "Detect bright ridges");
  ASSERT_NE(row, 0);
  const struct {
    int coefficient, output;
  } cases[] = {{1, 0}, {2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "coefficient " << c.coefficient << ", output " << c.output);
    std::vector<double> bases[2], outputs[2];
    for (bool twin : {false, true}) {
      CVol* vol = twk::optest::makeVolume(
          FRM_REAL, 64, DIM3D{w, h, 1, 1},
          [&](int x, int y, int, int) {
            if (!undefinedAt(x, y)) return value(x, y);
            return twin ? VOID_VALUE : x == 5 ? HUGE_VAL : std::nan("");
          },
          twin ? L"/data/twin.nii" : L"/data/lines.nii");
      CDrawDoc* doc = docs.open({makeLayer(vol)}, twin ? L"/data/twin.twk" : L"/data/lines.twk");
      const int before = Documents::openCount();
      script.clear();
      script.answerValues({0, double(c.coefficient), 4, 0, 1, double(c.output), 0.05});
      ASSERT_TRUE(TW_DispatchCommand(row, Documents::viewOf(doc)));
      const auto opened = Documents::openedAfter(before);
      ASSERT_EQ(opened.size(), 1u) << script.lastMessage().toUtf8();
      const CDrawSet* made = opened[0]->GetActiveSet();
      ASSERT_EQ(made->NumLayers(), 2);
      bases[twin] = twk::optest::voxels(made->GetLayerVol(0)->frame);
      outputs[twin] = twk::optest::voxels(made->GetLayerVol(1)->frame);
      docs.close(opened[0]);
      docs.close(doc);
    }
    // The source voxels the linear interpolation reads for a refined index: itself at the
    // original resolution, its two neighbours (clamped) on the grid refined twice.
    auto reach = [&](int i, int n) {
      if (c.coefficient == 1) return std::pair<int, int>{i, i};
      return std::pair<int, int>{std::max(0, (i - 1) >> 1), std::min(n - 1, (i + 1) >> 1)};
    };
    const int fw = w * c.coefficient, fh = h * c.coefficient;
    ASSERT_EQ(bases[0].size(), size_t(fw * fh));
    size_t wrong = 0, ridge = 0;
    for (int y = 0; y < fh; ++y)
      for (int x = 0; x < fw; ++x) {
        const auto [x0, x1] = reach(x, w);
        const auto [y0, y1] = reach(y, h);
        bool undefined = false;
        for (int sy = y0; sy <= y1; ++sy)
          for (int sx = x0; sx <= x1; ++sx) undefined = undefined || undefinedAt(sx, sy);
        const size_t i = size_t(y * fw + x);
        const double base = bases[0][i], out = outputs[0][i];
        wrong += undefined ? base != VOID_VALUE : !std::isfinite(base);
        if (c.coefficient == 1 && !undefined) wrong += base != value(x, y);
        if (c.output == 0) wrong += undefined ? out != VOID_VALUE : !std::isfinite(out);
        else wrong += undefined && out != 0;
        ridge += !undefined && out > 0.5 && y / c.coefficient == 12;
      }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(ridge, 0u);
    EXPECT_EQ(bases[0], bases[1]);
    EXPECT_EQ(outputs[0], outputs[1]);
  }
}

// Two modes inside an ROI, negative signal outside it: the split names its masks with a signed
// integer and the low mask starts at the volume's minimum, so no voxel falls between the masks.
TEST(ThresholdCommands, BimodalSplitNamesAndCoversNegativeSignal) {
  CVol* vol = makeVol(FRM_REAL, 20, 20, 10, 1, L"/data/bimodal.nii");
  std::mt19937 rng(4);
  std::normal_distribution<double> low(-400, 20), high(-200, 20);
  for (int z = 0; z < 10; ++z)
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) twk::setVoxelValue(vol->frame, x, y, z, 0, x < 12 ? low(rng) : high(rng));
  CVol* roi = makeVol(FRM_ROI, 20, 20, 10, 1, L"roi");
  const RECT3D all{0, 0, 0, 19, 19, 9};
  VA_VolFillBox(roi->frame, 0, &all, true, 1.0);
  Fixture f({{vol, true}, {roi, true}});
  // BiGaussian, mass ratio unconstrained, peak position ratio 0.2 .. 5 (negative modes: 0.5).
  twk::testing::PresetSnapshot presets;
  presets.keep(g_BimodalSplitParms);
  g_BimodalSplitParms.constrainMassRatio = 0;
  f.script.answerValues({0, 0.59, 0.77, 0.2, 5.0, 20000});
  ASSERT_TRUE(twk::seg::ThresholdBimodalHistSplit(*f.set, &f.view));
  ASSERT_EQ(f.set->NumLayers(), 4);
  const CString lo = f.set->GetLayerVol(2)->name, hi = f.set->GetLayerVol(3)->name;
  EXPECT_EQ(lo.Left(12), CString(L"mask_lo_thr-"));
  EXPECT_EQ(hi.Left(12), CString(L"mask_hi_thr-"));
  EXPECT_EQ(roiVoxels(f.set->GetLayerVol(2)) + roiVoxels(f.set->GetLayerVol(3)), 20 * 20 * 10);
}

// "Brain segmentation profile" edits the brain profile that "Brain EdgeWave\N3" passes on: OK keeps
// the edited values, Cancel leaves the profile as it was; no volume is needed.
TEST(BrainProfile, TheRowEditsTheStoredBrainProfileAndCancelKeepsIt) {
  Fixture f({{makeVol(FRM_INT, 4, 4, 2, 1, L"/data/b.nii"), true}});
  int row = 0;
  for (const TW_COMMAND_ROW* r : TW_CommandRows())
    if (r->path && std::string(r->path) == "Brain MR > Brain segmentation profile") row = r->id;
  ASSERT_NE(row, 0);
  twk::testing::PresetSnapshot presets;
  presets.keep(g_EdgeWaveBrain);
  CString title;
  bool accept = true;
  TW_SetDialogView([&](const TW_DIALOG& dialog, TW_DIALOG_VALUES& values, bool) {
    title = dialog.title;
    values.SetText(L"Peel distance", L"4.5");
    return accept;
  });
  g_EdgeWaveBrain.peel = 1.5;
  ASSERT_TRUE(TW_DispatchCommand(row, &f.view));
  EXPECT_EQ(title, CString(L"EdgeWave Parameters"));
  EXPECT_EQ(g_EdgeWaveBrain.peel, 4.5);
  accept = false;
  g_EdgeWaveBrain.peel = 1.5;
  ASSERT_TRUE(TW_DispatchCommand(row, &f.view));
  EXPECT_EQ(g_EdgeWaveBrain.peel, 1.5);
  TW_SetDialogView(nullptr);
}

// "3D Edge Detector": the radii move to their closest admissible radius and a reversed pair is put
// in order; in the EdgeWave dialog, "Edge Settings" edits the edge block, which only OK keeps.
TEST(EdgeWaveDialog, EdgeSettingsSnapAndOrderTheRadii) {
  app();
  twk::ScriptedUi ui;
  twk::ScopedUi installedUi(ui);
  VA_URALEDGE edge{0, 0, 2.6, 1.2, 0.0};
  // Headless: metric, weights, low, high, threshold.
  ui.answerValues({1, 2, 2.6, 1.2, 40});
  ASSERT_TRUE(TW_DlgTextureEdge(&edge));
  EXPECT_EQ(edge.distanceMetric, 1);
  EXPECT_EQ(edge.voxelWeights, 2);
  EXPECT_DOUBLE_EQ(edge.lowRadius, 1.0);
  EXPECT_DOUBLE_EQ(edge.highRadius, std::sqrt(6.0));
  EXPECT_EQ(edge.edgeThreshold, 40);
  ui.cancelValues();
  const VA_URALEDGE kept = edge;
  EXPECT_FALSE(TW_DlgTextureEdge(&edge));
  EXPECT_EQ(std::memcmp(&kept, &edge, sizeof edge), 0);

  TW_InstallRecordDialog();
  for (const bool ok : {false, true}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    VA_EW record;
    twk::DialogScript script;
    twk::ScopedDialogScript installed(script);
    script.press(L"Edge Settings").set(L"Low radius [1-20] (vox)", L"3.1").set(L"Edge signal threshold", L"25").ok();
    if (ok) script.ok();
    else script.cancel();
    EXPECT_EQ(TW_DlgEdgeWave(false, nullptr, nullptr, 0, nullptr, 0, &record), ok);
    ASSERT_EQ(script.titles.size(), 2u);
    EXPECT_EQ(script.titles[1], L"3D Edge Detector");
    EXPECT_DOUBLE_EQ(record.edge.lowRadius, ok ? std::sqrt(6.0) : 2.6);
    EXPECT_DOUBLE_EQ(record.edge.highRadius, ok ? std::sqrt(10.0) : 2.6);
    EXPECT_EQ(record.edge.edgeThreshold, ok ? 25.0 : 0.0);
  }
  TW_RemoveRecordDialog();
}

// MagTrace: the dialog writes what it shows and passes the rest through; the presets set their
// values before the dialog (which Cancel does not undo) and an unknown type is refused; "Edge
// Parameters" edits the edge block through the texture-gradient dialog.
TEST(MagTraceDialog, ShownFieldsPresetsAndEdgeParameters) {
  app();
  twk::ScriptedUi ui;
  twk::ScopedUi installedUi(ui);
  twk::testing::PresetSnapshot snapshot{g_MagTraceParms};
  VA_MAGTRACE record;
  record.strength = 55.0;
  record.wholeSliceMaps = 1;
  ui.answerValues({4.5, 0.25, 0, 1});  // snap radius, tension, connect, centered zoom
  ASSERT_TRUE(TW_DlgMagPoly(nullptr, &record));
  EXPECT_EQ(record.snapRadius, 4.5);
  EXPECT_EQ(record.tension, 0.25);
  EXPECT_EQ(record.connectEndToStart, 0);
  EXPECT_EQ(record.centeredAutoZoom, 1);
  EXPECT_EQ(record.strength, 55.0);
  EXPECT_EQ(record.wholeSliceMaps, 1);
  ui.answerValues({101, 0.25, 0, 1}).cancelValues();  // out of range, then Cancel
  EXPECT_FALSE(TW_DlgMagPoly(nullptr, &record));
  EXPECT_EQ(record.snapRadius, 4.5);

  EXPECT_FALSE(TW_MagtracePresetParms(3));
  EXPECT_EQ(ui.lastMessage(), L"TW_MagtracePresetParms : Uknown MagTrace application type");
  const struct {
    int type;
    double snap, radius;
    int weights;
  } presets[] = {{0, 10.0, 6.0, 0}, {1, 8.0, 2.2, 2}};
  for (const auto& p : presets) {
    SCOPED_TRACE(p.type);
    g_MagTraceParms.wholeSliceMaps = 1;
    ui.cancelValues();
    EXPECT_FALSE(TW_MagtracePresetParms(p.type));
    EXPECT_EQ(g_MagTraceParms.snapRadius, p.snap);
    EXPECT_EQ(g_MagTraceParms.edge.lowRadius, p.radius);
    EXPECT_EQ(g_MagTraceParms.edge.highRadius, p.radius);
    EXPECT_EQ(g_MagTraceParms.edge.weights, p.weights);
    EXPECT_EQ(g_MagTraceParms.edge.metric, 1);
    EXPECT_EQ(g_MagTraceParms.edge.magnitude, 2);
    EXPECT_EQ(g_MagTraceParms.wholeSliceMaps, 0);
  }
  TW_InstallRecordDialog();
  {
    twk::DialogScript script;
    twk::ScopedDialogScript installed(script);
    script.press(L"Edge Parameters").choose(L"Magnitude measure", 0).set(L"High radius [1-20] (vox)", L"4").ok().ok();
    VA_MAGTRACE r;
    ASSERT_TRUE(TW_DlgMagPoly(nullptr, &r));
    EXPECT_EQ(script.titles.back(), L"Multiscale Texture Gradient");
    EXPECT_EQ(r.edge.magnitude, 0);
    EXPECT_DOUBLE_EQ(r.edge.lowRadius, 4.0);  // 5 and 4: ordered
    EXPECT_DOUBLE_EQ(r.edge.highRadius, 5.0);
  }
  TW_RemoveRecordDialog();
}

// "Preprocess for Split by Threshold": its start values, the three fields, and the N3 block edited
// through its button, kept only by OK.
TEST(SplitThrParmsDialog, FieldsAndTheN3BlockKeptOnlyByOk) {
  app();
  twk::ScriptedUi ui;
  twk::ScopedUi installedUi(ui);
  twk::testing::PresetSnapshot presets;
  presets.keep(g_SplitThrParms);
  EXPECT_EQ(g_SplitThrParms.n3.subsample, 1.0);
  EXPECT_EQ(g_SplitThrParms.smoothing.kernel, VA_VOXWGHT_MEDIAN);
  EXPECT_EQ(g_SplitThrParms.gradient.metric, 1);
  ui.answerValues({1, 0, 0});
  ASSERT_TRUE(TW_DlgSplitThrParms());
  EXPECT_EQ(g_SplitThrParms.initialSegmentation, 1);
  EXPECT_EQ(g_SplitThrParms.n3Correction, 0);
  EXPECT_EQ(g_SplitThrParms.smooth, 0);
  TW_InstallRecordDialog();
  for (const bool ok : {false, true}) {
    twk::DialogScript script;
    twk::ScopedDialogScript installed(script);
    script.press(L"N3 Parameters").set(L"Field smoothness (mm)", L"150").ok();
    if (ok) script.ok();
    else script.cancel();
    EXPECT_EQ(TW_DlgSplitThrParms(), ok);
    EXPECT_EQ(g_SplitThrParms.n3.fieldSmoothness, ok ? 150.0 : 200.0);
  }
  TW_RemoveRecordDialog();
}

// "Extract ROIs from LabelMap": every region present (an empty list), or the listed ones, each as
// "atlas region <label>" with its voxels; a 4D operand and a list that does not read are refused.
TEST(AtlasSplit, RegionsOfTheLabelMapBecomeLayers) {
  auto labelMap = [](int t) {
    CVol* vol = makeVol(FRM_REAL, 6, 5, 4, t, L"/data/atlas.nii");
    for (int k = 0; k < t; ++k)
      for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 5; ++y)
          for (int x = 0; x < 6; ++x) twk::setVoxelValue(vol->frame, x, y, z, k, x < 2 ? 0.0 : x < 4 ? 2.0 : 5.2);
    return vol;
  };
  const struct {
    const wchar_t* list;
    std::vector<std::pair<const wchar_t*, int64_t>> layers;
  } cases[] = {{L"", {{L"atlas region 2", 40}, {L"atlas region 5", 40}}},
               {L"5, 7", {{L"atlas region 5", 40}}}};
  for (const auto& c : cases) {
    Fixture f({{labelMap(1), true}});
    f.script.answerValuesText({c.list});
    EXPECT_TRUE(twk::seg::AtlasSplit(*f.set));
    ASSERT_EQ(f.set->NumLayers(), int(1 + c.layers.size()));
    for (size_t i = 0; i < c.layers.size(); ++i) {
      CVol* roi = f.set->GetLayerVol(int(i) + 1);
      EXPECT_EQ(roi->name, c.layers[i].first);
      EXPECT_EQ(roiVoxels(roi), c.layers[i].second);
    }
    EXPECT_EQ(f.script.prompts.back()[0].label, L"Enter region indices from [0,5] range separated by commas.\nEmpty string for all regions");
  }
  Fixture bad({{labelMap(1), true}});
  bad.script.answerValuesText({L"two"});
  EXPECT_FALSE(twk::seg::AtlasSplit(*bad.set));
  EXPECT_EQ(bad.set->NumLayers(), 1);
  Fixture series({{labelMap(2), true}});
  EXPECT_FALSE(twk::seg::AtlasSplit(*series.set));
  EXPECT_EQ(series.script.lastMessage(), L"CDrawSet::AtlasSplit : 3D volume is required");
}

// "Extract ROIs from LabelMap" from its row on maps whose voxels outside a box hold no value: the
// 32-bit integer void (16777215), or NaN, an infinity or the void value of a real map. Only the
// labels 1 and 3 become regions, as the prompt's range says; the void once made a region
// "16777215" of every undefined voxel.
TEST(AtlasSplit, VoidVoxelsAreInNoRegion) {
  const int id = twk::optest::rowId("ROI", "Extract ROIs from LabelMap");
  ASSERT_NE(id, 0);
  for (const auto& c : twk::testing::undefinedVoxelKinds()) {
    SCOPED_TRACE(c.what);
    // Labels 1 (x < 2) and 3 (x >= 2) inside y < 3; no value elsewhere.
    CVol* map = twk::optest::makeVolume(c.type, c.bpv, DIM3D{6, 5, 4, 1}, [&](int x, int y, int, int) {
      return y >= 3 ? c.value : x < 2 ? 1.0 : 3.0;
    });
    Fixture f({{map, true}});
    f.script.answerValuesText({L""});
    ASSERT_TRUE(TW_DispatchCommand(id, &f.view));
    EXPECT_EQ(f.script.prompts.at(0).at(0).label,
              L"Enter region indices from [1,3] range separated by commas.\nEmpty string for all regions");
    ASSERT_EQ(f.set->NumLayers(), 3);
    EXPECT_EQ(f.set->GetLayerVol(1)->name, L"atlas region 1");
    EXPECT_EQ(roiVoxels(f.set->GetLayerVol(1)), 2 * 3 * 4);
    EXPECT_EQ(f.set->GetLayerVol(2)->name, L"atlas region 3");
    EXPECT_EQ(roiVoxels(f.set->GetLayerVol(2)), 4 * 3 * 4);
  }
}
