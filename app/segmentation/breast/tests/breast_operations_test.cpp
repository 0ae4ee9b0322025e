// The breast MR commands on a nibabel breast phantom (breast_phantom.py): the whole breast against
// the analytic body volume, the FGT against the phantom's spheres, the left/right split at the
// midline, the automatic and two-point chest-wall seeds, MapFit's four masks and chest wall, the
// FGT/fat measurement of each side with its own tissue layer, and the messages of bad input.
#include <gtest/gtest.h>

#include <chrono>

#include <cmath>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BreastOperations.h"
#include "CommandTable.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "ImageOpen.h"
#include "OperationsTestKit.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "VectorRois.h"
#include "Vol.h"
#include "VolProj.h"
#include "paths/FilePaths.h"
#include "HighObj.h"
#include "roi/RoiComponents.h"
#include "trace/BreastMR.h"
#include "volume/VolumeProjection.h"
#include "volume/VoxelAccess.h"

using twk::optest::Documents;

namespace {

std::string phantomScript() { return std::string(TWK_SOURCE_DIR) + "/app/segmentation/breast/tests/breast_phantom.py"; }

bool run(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return false;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = ::pclose(p);
  if (rc != 0) ADD_FAILURE() << out;
  return rc == 0;
}

std::map<std::string, double> readReference(const std::string& folder) {
  std::map<std::string, double> values;
  std::ifstream in(folder + "/reference.txt");
  std::string key;
  double value;
  while (in >> key >> value) values[key] = value;
  return values;
}

// The phantom, written once per test program.
const std::string& phantomFolder() {
  static const std::string folder = [] {
    const std::string f = twk::testing::testFolder("breast_phantom").string();
    run("/usr/bin/python3 " + phantomScript() + " phantom " + f);
    return f;
  }();
  return folder;
}

CDrawDoc* openImage(const std::string& path) { return TW_OpenImageDocument(CString::fromUtf8(path), false, false, 1); }

// A truth mask of the phantom as a frame (read through the program's own reader).
FramePtr truth(const char* name) {
  CDrawDoc* doc = openImage(phantomFolder() + "/" + name + ".nii");
  if (!doc) return nullptr;
  FramePtr frame(VA_VolClone(doc->GetActiveSet()->GetLayerVol(0)->frame));
  if (const auto& close = TW_DocumentHooks().closeDocument) close(doc);
  return frame;
}

double dice(const FRAME* a, const FRAME* b) {
  int64_t na = 0, nb = 0, both = 0;
  for (int z = 0; z < a->dim.d; ++z)
    for (int y = 0; y < a->dim.h; ++y)
      for (int x = 0; x < a->dim.w; ++x) {
        const bool in = twk::voxelValue(a, x, y, z, 0) != 0, ref = twk::voxelValue(b, x, y, z, 0) != 0;
        na += in, nb += ref, both += in && ref;
      }
  return na + nb ? 2.0 * double(both) / double(na + nb) : 0.0;
}

int64_t count(const FRAME* roi) {
  int64_t n = 0;
  EXPECT_TRUE(VA_RoiNumVox(roi, -1, -1, &n));
  return n;
}

CVol* layerNamed(CDrawSet* set, const wchar_t* title) {
  for (int i = 0; i < set->NumLayers(); ++i)
    if (CVol* vol = set->GetLayerVol(i); vol && PR_GetFileTitleName(vol->name) == CString(title)) return vol;
  return nullptr;
}

// The view shows the sagittal slice through column x, film view off.
void showSagittal(CDrawSet* set, CDrawView* view, int x) {
  VA_VOLPROJ* p = set->FindViewProjection(view);
  ASSERT_NE(p, nullptr);
  p->rotation[0] = -90, p->rotation[1] = 0, p->rotation[2] = -90;
  p->filmView = 0;
  const CVol* vol = set->GetLayerVol(0);
  const DPOINT3D v{x + 0.5, 0.5, 0.5};
  DPOINT3D q;
  ASSERT_TRUE(VA_VolProjConversion(vol->Dim(), vol->Spc(), p, &v, &q, 1));
  p->slice = int(std::floor(q.z));
}

// A plain polyline through voxel points of the shown slice, appended to the document.
CDrawPoly* addPolyline(CDrawSet* set, CDrawView* view, const std::vector<DPOINT3D>& points, bool spline = false) {
  const VA_VOLPROJ* p = set->FindViewProjection(view);
  const CVol* vol = set->GetLayerVol(0);
  auto* poly = new CDrawPoly(1, int(points.size()), spline, 0, false, p->slice, p->rotation);
  poly->pointsPerContour[0] = int(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    DPOINT3D q;
    EXPECT_TRUE(VA_VolProjConversion(vol->Dim(), vol->Spc(), p, &points[i], &q, 1));
    const DRECT3D box{q.x, q.y, q.z, q.x, q.y, q.z};
    DRECT world;
    EXPECT_TRUE(set->VolBoxToWorldRect(view, &box, int(std::floor(q.z)), &world));
    poly->points[i] = DPOINT{world.x0, world.y1};
  }
  poly->style.lineColor = 0x0000FF;
  poly->ComputeBounds();
  CDrawObj* add = poly;
  view->GetDocument()->AddObject(&add, true);
  return poly;
}

// The volume voxel points of a polyline.
std::vector<DPOINT3D> voxelsOf(CDrawSet* set, CDrawView* view, const CDrawPoly* poly) {
  std::vector<DPOINT3D> out;
  for (int i = 0; i < poly->pointsPerContour[0]; ++i) {
    const DRECT r{poly->points[i].x, poly->points[i].y, poly->points[i].x, poly->points[i].y};
    DRECT3D vb, pb;
    int t = 0;
    EXPECT_TRUE(set->GetInVolCoords(view, &r, &t, &vb, &pb));
    out.push_back(DPOINT3D{vb.x0, vb.y0, vb.z0});
  }
  return out;
}

std::vector<CDrawPoly*> polylines(CDrawDoc* doc) {
  std::vector<CDrawPoly*> out;
  for (CDrawObj* obj : doc->objects)
    if (obj->kind == DRAWOBJ_POLY) out.push_back(static_cast<CDrawPoly*>(obj));
  return out;
}

// The front row of the mask in column x, slice z (-1 when the column is empty).
int frontRow(const FRAME* roi, int x, int z) {
  for (int y = 0; y < roi->dim.h; ++y)
    if (twk::roiBit(roi, x, y, z, 0)) return y;
  return -1;
}

}  // namespace

// Whole breast, FGT and the split on the phantom: the body within 5 % of its analytic volume, the
// FGT with Dice >= 0.85 against the spheres, the prompts offering 3.0 again after other answers, and
// the low-x side "_RIGHT" with every layer, cropped within 2 columns of the midline.
TEST(BreastSegmentation, WholeBreastFgtAndSeparation) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const std::map<std::string, double> ref = readReference(phantomFolder());
  CDrawDoc* doc = openImage(phantomFolder() + "/breast.nii");
  ASSERT_NE(doc, nullptr);
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  ASSERT_NE(view, nullptr);

  ui.answerValuesText({L"4", L"5"});
  EXPECT_TRUE(twk::breast::WholeBreastSegmentation(*set, view));
  ui.answerValuesText({L"3", L"3"});
  ASSERT_TRUE(twk::breast::WholeBreastSegmentation(*set, view));
  ASSERT_EQ(ui.prompts.size(), 2u);
  for (const auto& prompt : ui.prompts) {
    ASSERT_EQ(prompt.size(), 2u);
    EXPECT_EQ(std::wcstod(prompt[0].text, nullptr), 3.0);
    EXPECT_EQ(std::wcstod(prompt[1].text, nullptr), 3.0);
  }
  ASSERT_EQ(set->NumLayers(), 3);
  CVol* whole = set->GetLayerVol(2);
  ASSERT_TRUE(whole->IsROI());
  const double volume = double(count(whole->frame)) * whole->VoxSz();
  EXPECT_NEAR(volume, ref.at("analytic_body_mm3"), 0.05 * ref.at("analytic_body_mm3"));

  ui.answerValues({3.0});
  ASSERT_TRUE(twk::breast::BreastFGTSegmentation(*set, view));
  CVol* fgt = layerNamed(set, L"FGT");
  ASSERT_NE(fgt, nullptr);
  const FramePtr spheres = truth("fgt");
  ASSERT_TRUE(spheres);
  EXPECT_GE(dice(fgt->frame, spheres.get()), 0.85);

  const int before = Documents::openCount();
  ASSERT_TRUE(twk::breast::SeparateLeftRightBreasts(*set, view));
  const std::vector<CDrawDoc*> made = Documents::openedAfter(before);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_NE(made[0]->GetTitle().Find(L"_RIGHT"), -1);
  EXPECT_NE(made[1]->GetTitle().Find(L"_LEFT"), -1);
  const int right = made[0]->GetActiveSet()->GetLayerVol(0)->W();
  const int left = made[1]->GetActiveSet()->GetLayerVol(0)->W();
  EXPECT_EQ(right + left, set->GetLayerVol(0)->W());
  EXPECT_NEAR(right, ref.at("midline"), 2.0);
  for (CDrawDoc* side : made) {
    ASSERT_EQ(side->GetActiveSet()->NumLayers(), set->NumLayers());
    for (int i = 0; i < set->NumLayers(); ++i)
      EXPECT_EQ(side->GetActiveSet()->GetLayerVol(i)->H(), set->GetLayerVol(i)->H());
  }
  // The right document holds the right breast's voxels: column 0 of both is the volume's column 0.
  EXPECT_EQ(twk::voxelValue(made[0]->GetActiveSet()->GetLayerVol(0)->frame, 10, 60, 20, 0),
            twk::voxelValue(set->GetLayerVol(0)->frame, 10, 60, 20, 0));
  // The vector ROIs of the crops are gone again.
  for (CDrawObj* obj : doc->objects) {
    auto* vroi = dynamic_cast<CDrawSet*>(obj);
    EXPECT_FALSE(vroi && vroi->IsVectorRoi());
  }
}

// The menu row with a vector ROI of the user's ("lesion", a 4x4 box in the right breast), selected
// or not: each side is cropped by the split's own box (the right one as wide as the column the
// plain split finds), the lesion comes along into the right side, and the source keeps it.
TEST(BreastSegmentation, SeparateLeftAndRightKeepsTheUsersVectorRoi) {
  const int row = twk::optest::rowId("Workflows", "Breast-MR  FGT > Separate Left and Right");
  ASSERT_NE(row, 0);
  for (const bool selected : {false, true}) {
    SCOPED_TRACE(selected ? "lesion selected" : "lesion not selected");
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CDrawDoc* doc = openImage(phantomFolder() + "/breast.nii");
    ASSERT_NE(doc, nullptr);
    CDrawSet* set = doc->GetActiveSet();
    CDrawView* view = Documents::viewOf(doc);
    const int width = set->GetLayerVol(0)->W();
    int column = 0;
    ASSERT_TRUE(VA_BreastsSeparateLR(1, 0, set->WorkVolSI()->frame, &column, false));
    const double lesion[6] = {10, 60, 20, 14, 64, 22};
    ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, lesion, 0, 0, "lesion"));
    std::vector<CDrawSet*> rois = TW_CollectVectRoiObjects(set);
    ASSERT_EQ(rois.size(), 1u);
    if (selected) doc->SetSelection({rois[0]});
    doc->SetModifiedFlag(false);

    const int before = Documents::openCount();
    TW_DispatchCommand(row, view);
    EXPECT_FALSE(ui.pendingAnswers());
    const std::vector<CDrawDoc*> made = Documents::openedAfter(before);
    ASSERT_EQ(made.size(), 2u) << ui.lastMessage().toUtf8();
    EXPECT_NE(made[0]->GetTitle().Find(L"_RIGHT"), -1);
    EXPECT_NE(made[1]->GetTitle().Find(L"_LEFT"), -1);
    EXPECT_EQ(made[0]->GetActiveSet()->GetLayerVol(0)->W(), column);
    EXPECT_EQ(made[1]->GetActiveSet()->GetLayerVol(0)->W(), width - column);
    for (CDrawDoc* side : made)
      EXPECT_EQ(side->GetActiveSet()->GetLayerVol(0)->H(), set->GetLayerVol(0)->H());
    EXPECT_EQ(TW_CollectVectRoiObjects(made[0]->GetActiveSet()).size(), 1u);
    EXPECT_TRUE(TW_CollectVectRoiObjects(made[1]->GetActiveSet()).empty());

    rois = TW_CollectVectRoiObjects(set);
    ASSERT_EQ(rois.size(), 1u);
    EXPECT_STREQ(rois[0]->vroi->label, "lesion");
    EXPECT_EQ(rois[0]->vroi->x0, 10);
    EXPECT_EQ(rois[0]->vroi->x1, 14);
    EXPECT_FALSE(doc->IsModified());
  }
}

// The automatic seed on the sagittal slice through the right breast lies within 2 voxels of the
// chest wall on at least 90 % of its rows and is green; the two-point segment gives a contour in
// the inverted colour along the wall; MapFit from a hand-placed contour gives the four layers (the
// last unmarked), breasts with Dice >= 0.85, and a chest wall whose front is within 2 voxels.
TEST(BreastSegmentation, ChestWallSeedsAndMapFit) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const int wall = int(readReference(phantomFolder()).at("wall"));
  CDrawDoc* doc = openImage(phantomFolder() + "/breast.nii");
  ASSERT_NE(doc, nullptr);
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  CVol* vol = set->GetLayerVol(0);
  showSagittal(set, view, 40);

  ASSERT_TRUE(twk::breast::Sagittal_ChestWall_AutoSeedHR(view));
  ASSERT_EQ(polylines(doc).size(), 1u);
  CDrawPoly* seed = polylines(doc)[0];
  EXPECT_EQ(seed->style.lineColor, COLORREF(0x00FF00));
  std::vector<DPOINT3D> points = voxelsOf(set, view, seed);
  ASSERT_GE(points.size(), size_t(vol->D() * 9 / 10));
  int near = 0;
  for (const DPOINT3D& p : points) {
    EXPECT_NEAR(p.x, 40.5, 0.51);
    near += std::fabs(p.y - wall) <= 2;
  }
  EXPECT_GE(near, int(points.size()) * 9 / 10);

  // One polyline of 2 points: the segment; the new contour inverts its colour.
  doc->RemoveObject(seed);
  delete seed;
  addPolyline(set, view, {{40.5, wall + 0.5, 3.5}, {40.5, wall + 0.5, 36.5}});
  ASSERT_TRUE(twk::breast::Sagittal_ChestWallSeed(view, true, &g_ChestWallSeedParms));
  ASSERT_EQ(polylines(doc).size(), 2u);
  CDrawPoly* contour = polylines(doc)[1];
  EXPECT_EQ(contour->style.lineColor, COLORREF(0x0000FF ^ 0xFFFFFF));
  // The strongest edge: the chest wall, except where a thin breast margin brings the skin near it.
  const std::vector<DPOINT3D> traced = voxelsOf(set, view, contour);
  near = 0;
  for (const DPOINT3D& p : traced) near += std::fabs(p.y - wall) <= 2;
  EXPECT_GE(near, int(traced.size()) * 9 / 10);

  // MapFit from the contour (the polyline with the most points; none selected).
  doc->selection.clear();
  ASSERT_TRUE(twk::breast::MapFitBreastSegment(view, true, 1, &g_BreastMapFitParms));
  const CString title = PR_GetFileTitleName(vol->name);
  const wchar_t* names[4] = {L" Left Breast", L" Right Breast", L"Left Tissue", L"Right Tissue"};
  CVol* layers[4];
  for (int k = 0; k < 4; ++k) {
    layers[k] = layerNamed(set, title + names[k]);
    ASSERT_NE(layers[k], nullptr) << k;
  }
  EXPECT_EQ(set->GetLayerVol(set->NumLayers() - 1), layers[3]);
  EXPECT_FALSE(set->GetLayer(set->NumLayers() - 1)->IsMarked());
  EXPECT_TRUE(set->GetLayer(set->NumLayers() - 2)->IsMarked());
  const FramePtr leftTruth = truth("left_breast"), rightTruth = truth("right_breast");
  EXPECT_GE(dice(layers[0]->frame, leftTruth.get()), 0.85);
  EXPECT_GE(dice(layers[1]->frame, rightTruth.get()), 0.85);

  // From the rows, every size of the dialog at its maximum (a smoothness of 10000 voxels ran for
  // minutes): refused at once, naming the first size beyond the volume's largest side, nothing added.
  const int before = set->NumLayers();
  for (const char* row : {"Breast-MR  FGT > Segment Whole Breast with MapFit", "Breast-MR  FGT > Segment Chest Wall with MapFit"}) {
    SCOPED_TRACE(row);
    const int id = twk::optest::rowId("Workflows", row);
    ASSERT_NE(id, 0);
    const twk::testing::PresetSnapshot keep{g_BreastMapFitParms};
    ui.clear();
    ui.answerValues({100, 100, 10000, 10000, 1000});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(TW_DispatchCommand(id, view));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
    EXPECT_NE(ui.lastMessage().Find(L"Contour evolution step 10000 voxels is more than the volume's 160 voxels"), -1)
        << ui.lastMessage().toUtf8();
    EXPECT_EQ(set->NumLayers(), before);
  }

  ASSERT_TRUE(twk::breast::MapFitBreastSegment(view, true, 3, &g_BreastMapFitParms));
  CVol* chest = layerNamed(set, title + L"_Chestwall");
  ASSERT_NE(chest, nullptr);
  int onWall = 0, columns = 0;
  for (int z = 0; z < vol->D(); ++z)
    for (int x = 0; x < vol->W(); ++x, ++columns) onWall += std::abs(frontRow(chest->frame, x, z) - wall) <= 2;
  EXPECT_GE(onWall, columns * 95 / 100);
}

// The measurement of each side on the MapFit layers: FGT and fat within 10 % of the phantom's, the
// right side with "Right Tissue" (not the first "Tissue" layer), the report in a message box.
TEST(BreastSegmentation, MeasureFgtFatOfEachSide) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const std::map<std::string, double> ref = readReference(phantomFolder());
  CDrawDoc* doc = openImage(phantomFolder() + "/breast.nii");
  ASSERT_NE(doc, nullptr);
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  const int wall = int(ref.at("wall"));
  showSagittal(set, view, 80);
  addPolyline(set, view, {{80.5, wall + 0.5, 0.5}, {80.5, wall + 0.5, 20.5}, {80.5, wall + 0.5, 39.5}});
  ASSERT_TRUE(twk::breast::MapFitBreastSegment(view, true, 1, &g_BreastMapFitParms));
  const double cm3 = set->GetLayerVol(0)->VoxSz() / 1000;
  for (const bool left : {true, false}) {
    SCOPED_TRACE(left ? "left" : "right");
    ui.clear();
    ui.answerValues(std::vector<double>{});  // the BiCal dialog keeps the record's block
    const int layers = set->NumLayers();
    ASSERT_TRUE(twk::breast::BreastMeasureFGTFAT(view, left)) << ui.lastMessage().toUtf8();
    ASSERT_EQ(set->NumLayers(), layers + 2);
    const std::string side = left ? "left" : "right";
    CVol* fgt = layerNamed(set, left ? L"Left breast FGT mask" : L"Right breast FGT mask");
    CVol* fat = layerNamed(set, left ? L"Left breast FAT mask" : L"Right breast FAT mask");
    ASSERT_TRUE(fgt && fat);
    EXPECT_NEAR(double(count(fgt->frame)) * cm3, ref.at("fgt_" + side + "_cm3"), 0.1 * ref.at("fgt_" + side + "_cm3"));
    EXPECT_NEAR(double(count(fat->frame)) * cm3, ref.at("fat_" + side + "_cm3"), 0.1 * ref.at("fat_" + side + "_cm3"));
    EXPECT_NE(ui.lastMessage().Find(L"FGT volume (cm3)"), -1);
  }
}

// Bad input: every refusal leaves the document without new layers or polylines.
TEST(BreastSegmentation, BadInputMessages) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = openImage(phantomFolder() + "/breast.nii");
  ASSERT_NE(doc, nullptr);
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  VA_VOLPROJ* p = set->FindViewProjection(view);
  const int layers = set->NumLayers();

  // Film view.
  p->filmView = 1;
  EXPECT_FALSE(twk::breast::MapFitBreastSegment(view, true, 1, &g_BreastMapFitParms));
  EXPECT_EQ(ui.lastMessage(), CString(L"CDrawView::MapFitBreastSegment : Film View is not allowed"));
  ui.clear();
  EXPECT_FALSE(twk::breast::Sagittal_ChestWall_AutoSeedHR(view));
  EXPECT_FALSE(twk::breast::Sagittal_ChestWallSeed(view, true, &g_ChestWallSeedParms));
  EXPECT_TRUE(ui.messages.empty());

  showSagittal(set, view, 40);
  // No polyline: no seed.
  EXPECT_FALSE(twk::breast::MapFitBreastSegment(view, true, 1, &g_BreastMapFitParms));
  EXPECT_EQ(ui.lastMessage(), CString(L"CDrawView::MapFitBreastSegment : Invalid seed"));
  EXPECT_FALSE(twk::breast::Sagittal_ChestWallSeed(view, true, &g_ChestWallSeedParms));
  EXPECT_EQ(ui.lastMessage(), CString(L"CDrawView::Sagittal_ChestWallSeed : Two point segment is required"));

  const struct {
    std::vector<std::vector<DPOINT3D>> polylines;
    bool spline;
  } refused[] = {
      {{{{40.5, 56.5, 3.5}, {40.5, 56.5, 20.5}, {40.5, 56.5, 36.5}}}, false},  // a 3-point polyline
      {{{{40.5, 56.5, 3.5}, {40.5, 56.5, 36.5}}}, true},                       // a MagTrace contour
      {{{{40.5, 56.5, 3.5}, {40.5, 56.5, 36.5}}, {{40.5, 50.5, 3.5}, {40.5, 50.5, 36.5}}}, false},  // two
  };
  for (const auto& c : refused) {
    for (const auto& points : c.polylines) addPolyline(set, view, points, c.spline);
    const size_t objects = doc->objects.size();
    ui.clear();
    EXPECT_FALSE(twk::breast::Sagittal_ChestWallSeed(view, true, &g_ChestWallSeedParms));
    EXPECT_EQ(ui.lastMessage(), CString(L"CDrawView::Sagittal_ChestWallSeed : Two point segment is required"));
    EXPECT_EQ(doc->objects.size(), objects);
    for (CDrawPoly* poly : polylines(doc)) {
      doc->RemoveObject(poly);
      delete poly;
    }
  }

  // Measurement without MapFit layers, and on a 4D-free but ROI-first set.
  ui.clear();
  EXPECT_FALSE(twk::breast::BreastMeasureFGTFAT(view, false));
  EXPECT_EQ(ui.lastMessage(), CString(L"CDrawView::BreastMeasureFGTFAT : Tissue ROI layer is missing"));
  // FGT without a "whole breast" layer.
  ui.clear();
  EXPECT_FALSE(twk::breast::BreastFGTSegmentation(*set, view));
  CString missing = ui.lastMessage();
  EXPECT_NE(missing.MakeUpper().Find(L"LAYER CONTAINING WHOLE BREAST NOT FOUND"), -1);
  EXPECT_EQ(set->NumLayers(), layers);
}

// The rows of the menus are bound, and the records are registered under the rows' names.
TEST(BreastSegmentation, RowsAreBound) {
  for (const char* op : {"CDrawView::WholeBreastSegmentation", "CDrawSet::FgtSegmentation",
                         "CDrawSet::BreastsSeparateLeftRight", "CDrawView::Sagittal_ChestWall_AutoSeedHR",
                         "CDrawView::Sagittal_ChestWallSeed", "CDrawView::MapFitBreastSegment",
                         "CDrawView::BreastMeasureFGTFAT", "TW_BreastFGTbatch", "TW_BreastPhantomFGTbatch",
                         "TW_ProcessCompareTableThresholdsToAuto"})
    EXPECT_TRUE(TW_OperationBound(op)) << op;
}
