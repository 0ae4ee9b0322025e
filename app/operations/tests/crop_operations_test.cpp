// Crops into new documents against numpy slicing: by a 4D vector ROI (one layer or all, with the
// other vector ROIs that meet the box), by time points, the current slice and a 4D volume split into
// layers; the names and views of the new documents; the seeds of seeded operations; the restriction
// of a vector ROI to a crop.
#include <gtest/gtest.h>

#include <cstring>

#include "CropOperations.h"
#include "HighObj.h"
#include "OperationHelpers.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "VectorRois.h"

using namespace twk::optest;

namespace {

// 16-bit voxels x + 10y + 100z + 1000t of 6 x 5 x 4 x 3, times 0, 10, 20.
CVol* grid4D(const wchar_t* name = L"/data/grid.nii") {
  // Each voxel's value spells out its coordinates, so any slice result shows where it came from.
  // Voxel (2, 3, 1, 2) holds 2 + 30 + 100 + 2000 = 2132, and the largest value, 2345, fits in 16
  // bits.
  return makeVolume(FRM_INT, 16, DIM3D{6, 5, 4, 3}, [](int x, int y, int z, int t) { return x + 10 * y + 100 * z + 1000 * t; },
                    name);
}
// A one-time-point mask with the same in-plane and slice size as grid4D. Crops that cut time must
// therefore carry it whole. A voxel is set where x > y: (3, 1) is inside, (1, 1) is not.
CVol* roi3D() {
  return makeVolume(FRM_ROI, 1, DIM3D{6, 5, 4, 1}, [](int x, int y, int, int) { return x > y ? 1 : 0; },
                    L"/data/mask.im");
}

// Axes run from outermost to innermost, so the numpyReference expressions index a[t, z, y, x];
// "a[[0, 2]]", for example, picks time points.
std::vector<int> shapeOf(const FRAME* f) { return {f->dim.t, f->dim.d, f->dim.h, f->dim.w}; }

// UTF-8 lets the name checks use std::string::ends_with and print readable failure text.
std::string narrow(const CString& s) { return s.toUtf8(); }

}  // namespace

TEST(CropOperations, TimePointsAreCheckedAndNothingIsMadeOnARefusal) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(grid4D())});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  const int extract = rowId("Volume", "Crop > Extract specified dynamic points");
  const int remove = rowId("Volume", "Crop > Remove specified dynamic points");
  const wchar_t* const invalid = L"CDrawSet::CropSpecifiedDynPnts : Invalid dynamic points";
  // Typed into the rows' prompt: what holds no list of indices in range is said, as is a list that
  // would leave no time point.
  const struct {
    // Typed as the prompt's answer.
    const char* text;
    // True dispatches the extract row, false the remove row. "1,2,3" removed would leave no time
    // point, and "0,2" fails because indices are base 1.
    bool keep;
    // Expected last message. Every case is a refusal, so none opens a document.
    const wchar_t* message;
  } cases[] = {
      {"1,2,3", false, L"CDrawSet::CropSpecifiedDynPnts : No dynamic points present"},
      {"0,2", true, invalid},
      {"4", false, invalid},
      {"one", true, invalid},
      {"", false, invalid},
      {"nan", true, invalid},
      {"1e12", true, invalid},
  };
  // The open-document count is taken before each dispatch, so a refusal shows as an unchanged
  // count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ui.clear();
    const int before = Documents::openCount();
    ui.answerValuesText({CString::fromUtf8(c.text)});
    TW_DispatchCommand(c.keep ? extract : remove, view);
    // Each dispatch asks exactly once, even when the answer is unusable.
    ASSERT_EQ(ui.prompts.size(), 1u);
    EXPECT_EQ(ui.prompts[0][0].label, L"Enter dynamic indices (base 1) separated by commas");
    EXPECT_EQ(ui.lastMessage(), c.message);
    EXPECT_EQ(Documents::openCount(), before);
  }
  // Cancel ends without a word.
  ui.clear();
  ui.cancelValues();
  const int open = Documents::openCount();
  TW_DispatchCommand(extract, view);
  EXPECT_EQ(ui.messages.size(), 1u);  // the prompt alone
  EXPECT_EQ(Documents::openCount(), open);
  // No marked layer: nothing is made, no document shows.
  set->GetLayer(0)->SetMarked(false);
  const int before = Documents::openCount();
  // Called directly rather than through the row, so the boolean result can be checked.
  EXPECT_FALSE(twk::ops::CropSpecifiedDynPnts(*set, view, nullptr, true, true));
  EXPECT_EQ(Documents::openCount(), before);
}

TEST(CropOperations, ExtractedTimePointsEqualNumpyAndTheViewKeepsItsTime) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol* vol = grid4D();
  const std::vector<double> source = voxels(vol->frame);
  const std::vector<int> shape = shapeOf(vol->frame);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol), twk::testkit::makeLayer(roi3D())});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  // Times are 0, 10, 20, so index 2 is 20 s. After extracting 1 and 3, that time sits at index 1
  // of the crop, as checked below.
  set->FindViewProjection(view)->timeIndex = 2;  // time 20
  const int before = Documents::openCount();
  // The space after the comma is accepted.
  ui.answerValuesText({L"1, 3"});
  ASSERT_TRUE(twk::ops::CropSpecifiedDynPnts(*set, view, nullptr, true, false)) << ui.lastMessage().toUtf8();
  const std::vector<CDrawDoc*> made = Documents::openedAfter(before);
  ASSERT_EQ(made.size(), 1u);
  CDrawSet* cropped = made[0]->GetActiveSet();
  ASSERT_EQ(cropped->NumLayers(), 2);
  // Numpy fancy indexing on the time axis: 0-based time points 0 and 2, every voxel of each.
  EXPECT_EQ(voxels(cropped->GetLayerVol(0)->frame), numpyReference(source, shape, "float64", "a[[0, 2]]"));
  EXPECT_EQ(cropped->GetLayerVol(1)->T(), 1);  // the 3D ROI comes whole
  EXPECT_TRUE(narrow(cropped->GetLayerVol(1)->name).ends_with("mask_cropped")) << narrow(cropped->GetLayerVol(1)->name);
  EXPECT_TRUE(narrow(made[0]->GetPathName()).ends_with("/source_cropped.twk")) << narrow(made[0]->GetPathName());
  // The new view shows the middle slice and the time point with the source's time (20 s).
  const VA_VOLPROJ* record = cropped->FindViewProjection(Documents::viewOf(made[0]));
  ASSERT_NE(record, nullptr);
  // Slice 2 is the middle of the 4 slices.
  EXPECT_EQ(record->slice, 2);
  EXPECT_EQ(record->timeIndex, 1);
  // Removing time point 2 keeps 1 and 3, in order.
  ui.answerValuesText({L"2"});
  const int next = Documents::openCount();
  EXPECT_FALSE(twk::ops::CropSpecifiedDynPnts(*set, view, nullptr, false, false));  // the name is taken by the open crop
  EXPECT_EQ(Documents::openCount(), next);
  // Closing the crop frees its name, so the same removal now succeeds.
  docs.close(made[0]);
  ui.answerValuesText({L"2"});
  ASSERT_TRUE(twk::ops::CropSpecifiedDynPnts(*set, view, nullptr, false, false)) << ui.lastMessage().toUtf8();
  // The close lowered the count to next - 1, so the new document is the one opened after that
  // count.
  const std::vector<CDrawDoc*> again = Documents::openedAfter(next - 1);
  ASSERT_EQ(again.size(), 1u);
  // Removing 0-based time point 1 leaves 0 and 2, the same voxels as the extraction.
  EXPECT_EQ(voxels(again[0]->GetActiveSet()->GetLayerVol(0)->frame),
            numpyReference(source, shape, "float64", "a[[0, 2]]"));
}

TEST(CropOperations, CurrentSliceAndSplitIntoLayers) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol* vol = grid4D();
  const std::vector<double> source = voxels(vol->frame);
  const std::vector<int> shape = shapeOf(vol->frame);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol), twk::testkit::makeLayer(roi3D())});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  VA_VOLPROJ* record = set->FindViewProjection(view);
  // Film view is refused.
  record->filmView = 1;
  EXPECT_FALSE(twk::ops::CropCurrentSlice(*set, view));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::CropCurrentSlice : Film View is not allowed");
  record->filmView = 0;
  // Slice 1 is 0-based. The names below use 1-based "slice2".
  record->slice = 1;
  int before = Documents::openCount();
  ASSERT_TRUE(twk::ops::CropCurrentSlice(*set, view)) << ui.lastMessage().toUtf8();
  std::vector<CDrawDoc*> made = Documents::openedAfter(before);
  ASSERT_EQ(made.size(), 1u);
  CDrawSet* slice = made[0]->GetActiveSet();
  ASSERT_EQ(slice->NumLayers(), 2);
  EXPECT_EQ(slice->GetLayerVol(0)->D(), 1);
  EXPECT_EQ(slice->GetLayerVol(1)->D(), 1);
  EXPECT_EQ(made[0]->GetTitle(), L"grid slice2.twk");
  EXPECT_TRUE(narrow(slice->GetLayerVol(1)->name).ends_with("mask slice2")) << narrow(slice->GetLayerVol(1)->name);
  // All time points, z = 1 kept as a length-1 axis, which matches D() == 1.
  EXPECT_EQ(voxels(slice->GetLayerVol(0)->frame), numpyReference(source, shape, "float64", "a[:, 1:2]"));

  // Split: one layer per time point, the 3D ROI whole.
  before = Documents::openCount();
  ASSERT_TRUE(twk::ops::Split4DToLayers(*set, view));
  made = Documents::openedAfter(before);
  ASSERT_EQ(made.size(), 1u);
  CDrawSet* split = made[0]->GetActiveSet();
  // Three layers for grid's time points and one for the mask.
  ASSERT_EQ(split->NumLayers(), 4);
  EXPECT_TRUE(narrow(made[0]->GetPathName()).ends_with("/source_layers.twk"));
  // The first layer's name is not checked.
  const char* names[] = {nullptr, "grid_t1", "grid_t2", "mask"};
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(voxels(split->GetLayerVol(t)->frame),
              numpyReference(source, shape, "float64", "a[" + std::to_string(t) + "]"));
    if (names[t]) {
      EXPECT_TRUE(narrow(split->GetLayerVol(t)->name).ends_with(names[t])) << narrow(split->GetLayerVol(t)->name);
    }
  }
  EXPECT_TRUE(narrow(split->GetLayerVol(3)->name).ends_with(names[3])) << narrow(split->GetLayerVol(3)->name);
  EXPECT_TRUE(split->GetLayerVol(3)->IsROI());
}

TEST(CropOperations, VectorRoiCropEqualsNumpySlicingAndCarriesTheOtherBoxes) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol* vol = grid4D();
  const std::vector<double> source = voxels(vol->frame);
  const std::vector<int> shape = shapeOf(vol->frame);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol), twk::testkit::makeLayer(roi3D())});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  // Without a vector ROI: its message, nothing made.
  int before = Documents::openCount();
  EXPECT_EQ(twk::ops::VolumeCrop(*view, true, nullptr, nullptr, true), nullptr);
  EXPECT_EQ(ui.lastMessage(), L"CDrawView::OperVectRoi : 4D Vector ROI is required");
  EXPECT_EQ(Documents::openCount(), before);
  // The crop box: voxels x 1..2, y 1..3, z 0, time points 1..2; a second box half inside it.
  const double crop[6] = {1, 1, 0, 3, 4, 1};
  // Covers x 2..5, y 0..1, all slices, and time points 0..2 once created below.
  const double other[6] = {2, 0, 0, 6, 2, 1};
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, crop, 1, 2, "box"));
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, other, 0, 2, "other"));
  // The box is the first object added after the set at index 0.
  CDrawObj* box = doc->objects[1];
  // Two vector ROIs, none selected: which one is not known.
  EXPECT_EQ(twk::ops::VolumeCrop(*view, true, nullptr, nullptr, true), nullptr);
  EXPECT_EQ(ui.lastMessage(), L"CDrawView::OperVectRoi : More than one Vector ROI is present and none selected");
  doc->SetSelection({box});
  CDrawDoc* cropped = twk::ops::VolumeCrop(*view, true, nullptr, nullptr, true);
  ASSERT_NE(cropped, nullptr);
  EXPECT_EQ(cropped->GetTitle(), L"grid_cropped.twk");
  CDrawSet* result = cropped->GetActiveSet();
  ASSERT_EQ(result->NumLayers(), 2);
  // Numpy order t, z, y, x: time points 1..2, slice 0, y 1..3, x 1..2, matching the box.
  EXPECT_EQ(voxels(result->GetLayerVol(0)->frame), numpyReference(source, shape, "float64", "a[1:3, 0:1, 1:4, 1:3]"));
  EXPECT_EQ(result->GetLayerVol(1)->T(), 1);
  EXPECT_TRUE(narrow(result->GetLayerVol(1)->name).ends_with("mask_cropped"));
  // The other box comes along, clipped into the crop's coordinates, without its label.
  const std::vector<CDrawSet*> carried = TW_CollectVectRoiObjects(result);
  int count = int(carried.size());
  ASSERT_EQ(count, 1);
  const HIGHOBJ* r = carried[0]->vroi;
  EXPECT_STREQ(r->label, "");
  // x: 2..6 clipped to 1..3 gives 2..3, then shifting by the crop's origin 1 gives 1..2. y: 0..2
  // clipped to 1..4 gives 1..2, shifted to 0..1. Time: 0..2 clipped to 1..2 gives 1..2, shifted to
  // 0..1.
  EXPECT_EQ(r->x0, 1);
  EXPECT_EQ(r->x1, 2);
  EXPECT_EQ(r->y0, 0);
  EXPECT_EQ(r->y1, 1);
  EXPECT_EQ(r->t0, 0);
  EXPECT_EQ(r->t1, 1);
  // The active layer alone.
  docs.close(cropped);
  set->SetActive(1);
  // Layer 1 is the mask. Passing false takes only the active layer.
  cropped = twk::ops::VolumeCrop(*view, false, nullptr, L"_roi", true);
  ASSERT_NE(cropped, nullptr);
  ASSERT_EQ(cropped->GetActiveSet()->NumLayers(), 1);
  EXPECT_TRUE(cropped->GetActiveSet()->GetLayerVol(0)->IsROI());
}

TEST(VectorRois, IntersectionWithACropBox) {
  // Order x0, y0, z0, x1, y1, z1, t0, t1. Spatial limits are inclusive, so a clipped upper corner
  // stops at limit + 1.
  const int32_t limits[8] = {10, 10, 0, 19, 19, 4, 2, 5};  // x, y 10..19, z 0..4, t 2..5
  const struct {
    const char* what;
    double box[6];
    int t0, t1;
    bool meets;
    double out[6];
    int o0, o1;
  } cases[] = {
      {"inside", {12, 12, 1, 14, 15, 2}, 3, 4, true, {2, 2, 1, 4, 5, 2}, 1, 2},
      {"straddling", {5, 15, 0, 12, 30, 9}, 0, 9, true, {0, 5, 0, 2, 10, 5}, 0, 3},
      {"beyond the upper x bound + 1", {21, 12, 0, 25, 14, 1}, 2, 3, false, {}, 0, 0},
      {"before the time range", {12, 12, 0, 14, 14, 1}, 0, 1, false, {}, 0, 0},
  };
  // Straddling traced: x 5..12 stays 10..12, minus 10 gives 0..2. y 15..30 clips to 15..20, giving
  // 5..10. z 0..9 clips to 0..5. t 0..9 clips to 2..5, minus 2 gives 0..3, so time's upper bound
  // is not raised by one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HIGHOBJ r;
    r.kind = HIGHOBJ_VECTOR_ROI;
    r.x0 = c.box[0], r.y0 = c.box[1], r.z0 = c.box[2], r.x1 = c.box[3], r.y1 = c.box[4], r.z1 = c.box[5];
    r.t0 = c.t0, r.t1 = c.t1;
    const HIGHOBJ before = r;
    ASSERT_EQ(TW_IntersectVectRoiBounds(&r, limits), c.meets);
    if (!c.meets) {
      // A box that misses the limits is left byte for byte as it was.
      EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
      continue;
    }
    const double got[6] = {r.x0, r.y0, r.z0, r.x1, r.y1, r.z1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], c.out[i]) << i;
    EXPECT_EQ(r.t0, c.o0);
    EXPECT_EQ(r.t1, c.o1);
  }
}

TEST(Seeds, OneSeedOrTheSelectedOneClippedToTheVolume) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(grid4D())});
  CDrawSet* set = doc->GetActiveSet();
  // The plane's width and height: x is clipped to 0..6, y to 0..5.
  const int wh[2] = {6, 5};
  DRECT3D box;
  EXPECT_FALSE(twk::ops::ExtractOperSeedBox(*set, nullptr, wh, &box));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::ExtractOperSeedBox : At least one seed is expected");
  // One seed drawn partly outside, corners reversed: ordered and clipped in plane, z as stored.
  const double first[6] = {8, 4, -1, 2, -3, 7};
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, first, 0, 0, "s1"));
  ASSERT_TRUE(twk::ops::ExtractOperSeedBox(*set, nullptr, wh, &box));
  EXPECT_EQ(box.x0, 2);
  EXPECT_EQ(box.x1, 6);
  EXPECT_EQ(box.y0, 0);
  EXPECT_EQ(box.y1, 4);
  EXPECT_EQ(box.z0, -1);
  EXPECT_EQ(box.z1, 7);
  const double second[6] = {1, 1, 0, 2, 2, 1};
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, second, 0, 0, "s2"));
  // Seeds follow the set in creation order.
  CDrawObj* s1 = doc->objects[1];
  CDrawObj* s2 = doc->objects[2];
  const struct {
    const char* what;
    std::vector<CDrawObj*> selection;
    bool ok;
    double x1;
    int selected, selectedCount;
  } cases[] = {{"neither selected", {}, false, 0, -1, 0},
               {"both selected", {s1, s2}, false, 0, 1, 2},
               {"the second selected", {s2}, true, 2, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    doc->SetSelection(c.selection);
    ui.clear();
    EXPECT_EQ(twk::ops::ExtractOperSeedBox(*set, nullptr, wh, &box), c.ok);
    if (c.ok) {
      EXPECT_EQ(box.x1, c.x1);
    } else {
      EXPECT_EQ(ui.lastMessage(), L"CDrawSet::ExtractOperSeedBox : With several seeds present a single one should be selected");
    }
    std::vector<DRECT3D> boxes;
    int count = 0, selected = 0, selectedCount = 0;
    // Reports every seed whatever the selection. Boxes are clipped as in ExtractOperSeedBox.
    ASSERT_TRUE(twk::ops::GetSeedBoxes(*set, nullptr, wh, &boxes, &count, &selected, &selectedCount));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(selected, c.selected);
    EXPECT_EQ(selectedCount, c.selectedCount);
    // The first seed's box, with x clipped to the width 6.
    EXPECT_EQ(boxes[0].x1, 6);
  }
}
