// The BrainPrint commands, the distance maps and the surface atrophy depth on small fixtures: a
// grooved sphere, two-dimensional prints, concentric spheres; one table of every refusal; the rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "AppOptions.h"
#include "BrainMaskOperations.h"
#include "BrainPrintOperations.h"
#include "CommandTable.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "roi/RoiComponents.h"
#include "volume/VoxelAccess.h"

using twk::optest::Documents;
using twk::testkit::makeLayer;
using twk::testkit::makeVol;

namespace {

// A sphere of radius 16 mm on 1 mm voxels with one radial groove from the top (+z): 3 voxels wide
// (plane x = 18), 6 mm deep, within 35 degrees of the axis.
CVol* groovedSphere() {
  // A 37-voxel cube puts the centre on voxel 18, so the radius-16 sphere fits with a two-voxel
  // margin on each side; makeVol's remaining arguments are passed as they stand.
  CVol* vol = makeVol(FRM_ROI, 37, 37, 37, 1, L"/data/brainmask.nii");
  for (int z = 0; z < 37; ++z)
    for (int y = 0; y < 37; ++y)
      for (int x = 0; x < 37; ++x) {
        // Offsets are taken from the centre voxel 18, so r is the distance in voxels, which is
        // millimetres at the 1 mm spacing.
        const double px = x - 18, py = y - 18, pz = z - 18, r = std::sqrt(px * px + py * py + pz * pz);
        // |px| <= 1.25 keeps only px = -1, 0, 1 (x = 17..19, three voxels), r > 10 leaves the
        // groove 16 - 10 = 6 mm deep, and the cosine test keeps it inside a 35-degree cone around
        // +z. For example, voxel (18, 18, 34) has px 0, pz 16 and r 16, so it falls in the groove
        // and stays clear.
        const bool groove = std::abs(px) <= 1.25 && r > 10.0 && pz > r * std::cos(35 * M_PI / 180);
        // Only voxels inside the sphere and outside the groove are set. Every other voxel keeps
        // the value makeVol gave it.
        if (r <= 16.0 && !groove) twk::setRoiBit(vol->frame, x, y, z, 0, true);
      }
  return vol;
}

// Fills an integer layer voxel by voxel from the callback, writing only the first index of the
// fourth dimension.
CVol* intLayer(int w, int h, int d, const std::function<double(int, int, int)>& value, const wchar_t* name) {
  CVol* vol = makeVol(FRM_INT, w, h, d, 1, name, 1, 16);
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) twk::setVoxelValue(vol->frame, x, y, z, 0, value(x, y, z));
  return vol;
}

// Starts from 0, so negative voxels never lower the result and an all-negative or empty volume
// reports 0.
double maxOf(const CVol* vol) {
  double m = 0;
  for (int z = 0; z < vol->D(); ++z)
    for (int y = 0; y < vol->H(); ++y)
      for (int x = 0; x < vol->W(); ++x) m = std::max(m, twk::voxelValue(vol->frame, x, y, z, 0));
  return m;
}

// Reads interpVols when constructed and writes it back when destroyed, so neither the test nor the
// command under test can leave the option changed for later tests.
struct InterpVolsKept {
  uint8_t saved = TW_Options().interpVols;
  ~InterpVolsKept() { TW_EditOptions().interpVols = saved; }
};

}  // namespace

TEST(BrainPrint, SulciLayersOfAGroovedSphere) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  InterpVolsKept kept;
  // Switches interpolation on so that the check after the base print shows the command restores
  // the user's setting.
  TW_EditOptions().interpVols = 1;
  CDrawDoc* doc = docs.open({makeLayer(groovedSphere())});
  CDrawSet* set = doc->GetActiveSet();
  // 35108 is the GM/CSF sulci command (see the refusal table). It adds the "sulci gmcsf" ROI and
  // makes it active.
  ASSERT_TRUE(TW_DispatchCommand(35108, Documents::viewOf(doc)));
  ASSERT_EQ(set->NumLayers(), 2);
  CDrawVol* sulci = set->GetLayer(1);
  EXPECT_EQ(sulci->vol->name, L"sulci gmcsf");
  EXPECT_TRUE(sulci->vol->IsROI());
  EXPECT_EQ(sulci->filter.scheme, 1);
  EXPECT_EQ(set->GetActive(), 1);
  int64_t voxels = 0;
  VA_RoiNumVox(sulci->vol->frame, 0, -1, &voxels);
  // More than 50 marked voxels shows that the groove was found as a sulcus.
  EXPECT_GT(voxels, 50);
  // Unmarking the sulci layer leaves the mask as the only marked ROI for the base-print command.
  // The refusal table shows two ROIs being refused as ambiguous.
  set->SetLayerMarked(sulci->vol, false);

  // The base print adds two layers: the print at index 2 and the ancestor map at index 3, which
  // becomes active.
  ASSERT_TRUE(TW_DispatchCommand(35107, Documents::viewOf(doc)));
  ASSERT_EQ(set->NumLayers(), 4);
  EXPECT_EQ(set->GetLayerVol(2)->name, L"sulci base print");
  EXPECT_EQ(set->GetLayerVol(3)->name, L"ancestor map");
  EXPECT_EQ(set->GetActive(), 3);
  // The print's largest value only has to fall within 100 of 600.
  EXPECT_NEAR(maxOf(set->GetLayerVol(2)), 600, 100);
  // The interpolation switched off while the row worked is the user's again once it ends.
  EXPECT_EQ(TW_Options().interpVols, 1);
  EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
}

// The 6-projection command removes the print it added, whatever the other layers: the mask and the
// ancestor map stay, in depth mode.
TEST(BrainPrint, SixProjectionsKeepTheMaskAndTheAncestorMap) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  InterpVolsKept kept;
  CDrawDoc* doc = docs.open({makeLayer(groovedSphere())});
  CDrawSet* set = doc->GetActiveSet();
  // 35105 adds its print and then removes it again, so only the ancestor map is left beside the
  // mask.
  ASSERT_TRUE(TW_DispatchCommand(35105, Documents::viewOf(doc)));
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetLayerVol(0)->name, L"/data/brainmask.nii");
  EXPECT_EQ(set->GetLayerVol(1)->name, L"ancestor map");
  EXPECT_EQ(set->GetActive(), 1);
  // Level 300 and width 600 are the same depth-mode window that 35109 sets in the next test.
  EXPECT_DOUBLE_EQ(set->GetLayer(1)->filter.level, 300.0);
  EXPECT_DOUBLE_EQ(set->GetLayer(1)->filter.width, 600.0);
  EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
}

// Only integer layers take the view modes' windows (fixed); real and ROI layers keep theirs.
TEST(BrainPrint, ViewModesChangeOnlyIntegerWindows) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // Two integer layers (values x*100, and a constant 7) surround a real layer and an ROI layer, so
  // the check can tell which types a view mode touches.
  CDrawDoc* doc = docs.open({makeLayer(intLayer(6, 5, 4, [](int x, int, int) { return x * 100.0; }, L"print")),
                             makeLayer(makeVol(FRM_REAL, 6, 5, 4, 1, L"real")), makeLayer(makeVol(FRM_ROI, 6, 5, 4, 1, L"roi")),
                             makeLayer(intLayer(6, 5, 4, [](int, int, int) { return 7.0; }, L"other"))});
  CDrawSet* set = doc->GetActiveSet();
  // Adaptive is switched on for every layer so the test can see which layers the mode commands
  // switch it off for.
  for (int i = 0; i < 4; ++i) set->GetLayer(i)->filter.adaptive = 1;
  const struct {
    int id;
    double level, width;
  } modes[] = {{35110, 1.0, 0.0}, {35109, 300.0, 600.0}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.id);
    ASSERT_TRUE(TW_DispatchCommand(m.id, Documents::viewOf(doc)));
    // Only the integer layers, at indices 0 and 3, take the fixed window and lose adaptive.
    for (int i : {0, 3}) {
      EXPECT_DOUBLE_EQ(set->GetLayer(i)->filter.level, m.level);
      EXPECT_DOUBLE_EQ(set->GetLayer(i)->filter.width, m.width);
      EXPECT_EQ(set->GetLayer(i)->filter.adaptive, 0);
    }
    // The real and ROI layers keep level 100, width 200 and adaptive through both modes.
    for (int i : {1, 2}) {
      EXPECT_DOUBLE_EQ(set->GetLayer(i)->filter.level, 100.0);
      EXPECT_DOUBLE_EQ(set->GetLayer(i)->filter.width, 200.0);
      EXPECT_EQ(set->GetLayer(i)->filter.adaptive, 1);
    }
  }
  EXPECT_EQ(set->NumLayers(), 4);
  // "Generate SulciPrint2D from SulciPrint3D" shows the active set in depth mode.
  set->GetLayer(0)->filter.level = 5;
  ASSERT_TRUE(TW_DispatchCommand(35106, Documents::viewOf(doc)));
  EXPECT_DOUBLE_EQ(set->GetLayer(0)->filter.level, 300.0);
}

TEST(BrainPrint, CenterlinesAndDifferencesOfTwoDimensionalPrints) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // a is a rectangle over x 3..19 and y 4..8 whose values are 300 + x. b covers x 10..24 and y
  // 5..11 with the value 200. Each is zero elsewhere.
  auto a = [](int x, int y, int) { return x >= 3 && x < 20 && y >= 4 && y < 9 ? 300.0 + x : 0.0; };
  auto b = [](int x, int y, int) { return x >= 10 && x < 25 && y >= 5 && y < 12 ? 200.0 : 0.0; };
  CDrawDoc* doc = docs.open({makeLayer(intLayer(30, 16, 1, a, L"/data/first.nii"))});
  CDrawSet* set = doc->GetActiveSet();
  // 35104 skeletonizes the single-slice print into an ROI named "centerline".
  ASSERT_TRUE(TW_DispatchCommand(35104, Documents::viewOf(doc)));
  ASSERT_EQ(set->NumLayers(), 2) << ui.lastMessage().toUtf8();
  CVol* centerline = set->GetLayerVol(1);
  EXPECT_EQ(centerline->name, L"centerline");
  ASSERT_TRUE(centerline->IsROI());
  int64_t voxels = 0;
  VA_RoiNumVox(centerline->frame, 0, -1, &voxels);
  // The rectangle is 17 voxels long, so its centerline is expected to mark more than 5 and fewer
  // than 20 voxels.
  EXPECT_GT(voxels, 5);
  EXPECT_LT(voxels, 20);
  // Removing the centerline leaves two raster layers once b is appended. The difference commands
  // require exactly two.
  set->DeleteLayerVol(&centerline);

  set->AppendLayer(makeLayer(intLayer(30, 16, 1, b, L"/data/second.nii")));
  const struct {
    int id;
    const wchar_t* name;
    double level, width;  // the window; 0: the default window kept
  } cases[] = {{35102, L" SulciPrint2D binary difference", 0, 0}, {35103, L" SulciPrint2D depth difference", 50.0, 100.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(TW_DispatchCommand(c.id, Documents::viewOf(doc)));
    ASSERT_EQ(set->NumLayers(), 3);
    CDrawVol* result = set->GetLayer(2);
    EXPECT_EQ(result->vol->name, c.name);
    EXPECT_EQ(set->GetActive(), 2);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 30; ++x) {
        const double va = a(x, y, 0), vb = b(x, y, 0);
        // The depth difference is va - vb. The binary difference is 1 where exactly one of the two
        // is nonzero. At (15, 6): 315 - 200 = 115, binary 0. At (5, 6): 305, binary 1. At (22,
        // 10): -200, binary 1.
        ASSERT_EQ(twk::voxelValue(result->vol->frame, x, y, 0, 0), c.level ? va - vb : double((va != 0) != (vb != 0)));
      }
    if (c.level) {
      EXPECT_DOUBLE_EQ(result->filter.level, c.level);
      EXPECT_DOUBLE_EQ(result->filter.width, c.width);
    } else {
      // The binary layer must not carry the depth difference's window.
      EXPECT_FALSE(result->filter.level == 50.0 && result->filter.width == 100.0);
    }
    CVol* added = result->vol;
    // Deleting the result puts the set back to two layers, so the next case again adds its layer
    // at index 2.
    set->DeleteLayerVol(&added);
  }
  EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
}

TEST(BrainPrint, DistanceMapAndWaveDistanceLayers) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // A box of 9 x 7 x 5 voxels on 1 x 1 x 2 mm: its centre lies 3 mm from the nearest clear voxel (y).
  CVol* box = twk::optest::makeVolume(FRM_ROI, 1, DIM3D{13, 11, 9, 1}, [](int x, int y, int z, int) {
    // The box covers x 2..10, y 2..8 and z 2..6, with clear voxels all around it.
    return x >= 2 && x <= 10 && y >= 2 && y <= 8 && z >= 2 && z <= 6 ? 1.0 : 0.0;
  });
  CDrawDoc* doc = docs.open({makeLayer(box)});
  CDrawSet* set = doc->GetActiveSet();
  ASSERT_TRUE(TW_DispatchCommand(36600, Documents::viewOf(doc)));
  ASSERT_EQ(set->NumLayers(), 2);
  CDrawVol* map = set->GetLayer(1);
  EXPECT_EQ(map->vol->name, L"Distance map");
  // The distance map is shown with a fixed window of level 5000 and width 10000.
  EXPECT_DOUBLE_EQ(map->filter.level, 5000.0);
  EXPECT_DOUBLE_EQ(map->filter.width, 10000.0);
  // Values are hundredths of a millimetre. The centre (6, 5, 4) is 4 voxels in y from the clear
  // row y = 1, or 4 mm. In z it is 3 voxels from z = 1, but the larger z spacing makes that
  // farther, so the value is 400. The edge voxel x = 2 is 1 mm from x = 1, giving 100. Outside
  // voxels read 0.
  EXPECT_EQ(twk::voxelValue(map->vol->frame, 6, 5, 4, 0), 400.0);
  EXPECT_EQ(twk::voxelValue(map->vol->frame, 2, 5, 4, 0), 100.0);
  EXPECT_EQ(twk::voxelValue(map->vol->frame, 0, 0, 0, 0), 0.0);
  // Unmarking the map leaves the box as the operand of the wave-distance command.
  set->SetLayerMarked(map->vol, false);
  ASSERT_TRUE(TW_DispatchCommand(36601, Documents::viewOf(doc)));
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_EQ(set->GetLayerVol(2)->name, L"wave distance");
  // In the wave distance the box's edge reads 0, its centre 300, and voxels outside the ROI hold
  // VOID_INT_VALUE rather than 0.
  EXPECT_EQ(twk::voxelValue(set->GetLayerVol(2)->frame, 2, 5, 4, 0), 0.0);
  EXPECT_EQ(twk::voxelValue(set->GetLayerVol(2)->frame, 6, 5, 4, 0), 300.0);
  EXPECT_EQ(twk::voxelValue(set->GetLayerVol(2)->frame, 0, 0, 0, 0), double(VOID_INT_VALUE));
}

// Concentric spheres of radii 50 (earlier) and 47 mm (later): the later surface lies 3 mm deep; the
// depth layer has the second layer's geometry.
TEST(BrainPrint, SurfaceAtrophyDepthOfConcentricSpheres) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // Centring on 53.5, between voxels, makes each sphere symmetric in every axis. The radius is
  // counted in voxels.
  auto sphere = [](double radius, const wchar_t* name) {
    CVol* vol = makeVol(FRM_ROI, 108, 108, 108, 1, name);
    for (int z = 0; z < 108; ++z)
      for (int y = 0; y < 108; ++y)
        for (int x = 0; x < 108; ++x) {
          const double px = x - 53.5, py = y - 53.5, pz = z - 53.5;
          if (px * px + py * py + pz * pz <= radius * radius) twk::setRoiBit(vol->frame, x, y, z, 0, true);
        }
    // A non-identity orientation is set so that the saved affines can show whether the depth layer
    // took the second layer's geometry.
    const double orient[6] = {0, 1, 0, -1, 0, 0};
    vol->SetOrientation(orient);
    return vol;
  };
  // The earlier visit comes first and the later one second. The command measures the later surface
  // against the earlier one.
  CDrawDoc* doc = docs.open({makeLayer(sphere(50, L"/data/visit1.nii")), makeLayer(sphere(47, L"/data/visit2.nii"))});
  CDrawSet* set = doc->GetActiveSet();
  ASSERT_TRUE(TW_DispatchCommand(35096, Documents::viewOf(doc)));
  ASSERT_EQ(set->NumLayers(), 3);
  CVol* depth = set->GetLayerVol(2);
  EXPECT_EQ(depth->name, L"surface atrophy depth");
  EXPECT_EQ(set->GetActive(), 2);
  EXPECT_TRUE(doc->IsModified());
  // scipy's reference: at every boundary voxel of the later sphere (a 6-neighbour outside it) the
  // Euclidean distance to the nearest voxel outside the earlier one, in C order.
  const std::vector<double> reference = twk::optest::numpyReference(
      {0}, {1}, "float64",
      "(lambda g, ndi: (lambda ref, sur: ndi.distance_transform_edt(ref)[sur & ~ndi.binary_erosion(sur, border_value=0)]"
      " * 100)(g <= 2500, g <= 2209))(sum((c - 53.5) ** 2 for c in np.indices((108, 108, 108)).astype(float)),"
      " __import__('scipy.ndimage', fromlist=['ndimage']))");
  // Only non-void voxels are collected, in z, y, x order. The spheres and their distances are
  // unchanged when axes are swapped, so this order matches the reference whichever axis numpy
  // treats as first.
  std::vector<double> measured;
  for (int z = 0; z < 108; ++z)
    for (int y = 0; y < 108; ++y)
      for (int x = 0; x < 108; ++x) {
        const double v = twk::voxelValue(depth->frame, x, y, z, 0);
        if (v != double(VOID_INT_VALUE)) measured.push_back(v);
      }
  // Equal counts mean the command marked exactly the later sphere's boundary voxels, those with a
  // 6-neighbour outside it.
  ASSERT_EQ(measured.size(), reference.size());
  EXPECT_GT(measured.size(), 10000u);
  double sum = 0, worst = 0;
  for (size_t i = 0; i < measured.size(); ++i) {
    sum += measured[i];
    worst = std::max(worst, std::abs(measured[i] - reference[i]));
  }
  std::printf("atrophy depth: mean %.1f, largest difference from scipy %.1f\n", sum / double(measured.size()), worst);
  // 50 - 47 = 3 mm, so the mean depth should be about 300 hundredths.
  EXPECT_NEAR(sum / double(measured.size()), 300.0, 100.0);
  // Each voxel may differ from scipy by at most one hundredth of a millimetre.
  EXPECT_LE(worst, 1.0);
  // The saved layers' affines (nibabel) agree.
  const std::string folder = twk::testing::testFolder("atrophy_depth").string();
  for (int i : {1, 2}) {
    CVol* v = set->GetLayerVol(i);
    double o[6];
    v->GetOrientation(o);
    // A layer without imgPos is saved with a null position rather than dereferenced.
    ASSERT_TRUE(VA_RAW_VolSaveFile(CString::fromUtf8(folder + "/layer" + std::to_string(i) + ".nii"), v->frame, 0,
                                   &v->spc, o, v->imgPos ? &v->imgPos[0] : nullptr, nullptr, MODALITY_MR, RAWSAVE_SINGLE,
                                   L"", nullptr, nullptr, false));
  }
  // nibabel loads both files. The script returns 1.0 only if the two affines are allclose.
  const std::vector<double> same = twk::optest::numpyReference(
      {0}, {1}, "float64",
      "float(np.allclose(__import__('nibabel').load('" + folder + "/layer1.nii').affine, __import__('nibabel').load('" +
          folder + "/layer2.nii').affine))");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0], 1.0);
}

namespace {
// Simulates Esc: the given pump after the start clears the work flag.
int pumpsUntilEsc = -1;
// With the counter at 1, the first pump only decrements it to 0. The second pump sees 0, clears
// the work flag and leaves -1, so no later pump fires again. The hook always returns true.
bool escAfterPumps(const wchar_t*, bool) {
  if (pumpsUntilEsc >= 0 && pumpsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}
}  // namespace

// Esc during the long core calls: nothing added, no message, every window kept.
TEST(BrainPrint, EscLeavesTheSetAsItWas) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  InterpVolsKept kept;
  MSGBLOCK block;
  block.showMessage = escAfterPumps;
  // Installs the hook as the frame's message pump, so the commands' progress calls drive the
  // countdown.
  PR_InitFrameFunctions(&block);
  const struct {
    const char* what;
    int id;
  } cases[] = {{"sulci gmcsf", 35108}, {"sulci base print", 35107}, {"6 projections", 35105}, {"chambers", 35094}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ui.clear();
    CDrawDoc* doc = docs.open({makeLayer(groovedSphere())});
    CDrawSet* set = doc->GetActiveSet();
    const double level = set->GetLayer(0)->filter.level;
    // The chambers command prompts twice, so one answer is queued for each prompt before it runs.
    if (c.id == 35094) ui.answerValues({1}).answerValues({3.0});
    pumpsUntilEsc = 1;
    TW_DispatchCommand(c.id, Documents::viewOf(doc));
    // A counter still at 0 or 1 would mean the command never pumped twice, so Esc was never
    // simulated.
    EXPECT_EQ(pumpsUntilEsc, -1) << "Esc was never pressed";
    pumpsUntilEsc = -1;
    EXPECT_EQ(set->NumLayers(), 1);
    EXPECT_EQ(set->GetLayer(0)->filter.level, level);
    // Prompt entries are the only messages allowed. Any error or warning fails the case.
    for (size_t i = 0; i < ui.messages.size(); ++i)
      EXPECT_EQ(ui.messageTypes[i], twk::ScriptedUi::kPromptEntry) << ui.messages[i].toUtf8();
    EXPECT_FALSE(ui.pendingAnswers());
    docs.close(doc);
  }
  // Installing an empty block removes the hook so later tests do not pump into it.
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
}

// Every refusal of the commands: its exact message (or none, where the command is silent) and no
// layer added, no window changed.
TEST(BrainPrint, EveryRefusalNamesItsCauseAndAddsNothing) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  using Layers = std::function<std::vector<CDrawVol*>()>;
  auto roi3D = [] { return makeLayer(groovedSphere()); };
  auto roi4D = [] { return makeLayer(makeVol(FRM_ROI, 8, 8, 8, 2, L"roi4d")); };
  auto emptyRoi = [] { return makeLayer(makeVol(FRM_ROI, 8, 8, 8, 1, L"empty")); };
  // Marks every voxel of an 8-cube, so the ROI has no surface inside the volume.
  auto fullRoi = [] {
    CVol* v = makeVol(FRM_ROI, 8, 8, 8, 1, L"full");
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) twk::setRoiBit(v->frame, x, y, z, 0, true);
    return makeLayer(v);
  };
  auto slab = [] {
    CVol* v = makeVol(FRM_ROI, 8, 8, 1, 1, L"slab");
    twk::setRoiBit(v->frame, 3, 3, 0, 0, true);
    return makeLayer(v);
  };
  // Zero spacing triggers the resolution refusal of the base print.
  auto noSpacing = [] {
    CVol* v = makeVol(FRM_ROI, 8, 8, 8, 1, L"nospacing");
    twk::setRoiBit(v->frame, 3, 3, 3, 0, true);
    v->spc = SPC{0, 0, 0};
    return makeLayer(v);
  };
  // An integer print of width w, height 8 and depth d whose values are x. Depth 1 makes it a
  // single slice.
  auto int2D = [](int w, int d) { return makeLayer(intLayer(w, 8, d, [](int x, int, int) { return x; }, L"print")); };
  auto real2D = [] { return makeLayer(makeVol(FRM_REAL, 8, 8, 1, 1, L"real")); };
  const wchar_t* ambiguous = L"Ambiguous Layer Configuration.\nUse Layer Control dialog to remove, disable or activate the layers";
  const struct {
    const char* what;
    int id;
    Layers layers;
    // A null message means the command must refuse without showing any message.
    const wchar_t* message;  // null: silent
  } cases[] = {
      {"gmcsf: no ROI", 35108, [&] { return std::vector<CDrawVol*>{int2D(8, 8)}; }, L"ROI is not present or enabled"},
      {"gmcsf: two ROIs", 35108, [&] { return std::vector<CDrawVol*>{int2D(8, 8), roi3D(), roi3D()}; }, ambiguous},
      {"gmcsf: 4D ROI", 35108, [&] { return std::vector<CDrawVol*>{roi4D()}; }, L"CDrawSet::SulciSegmentGMCSF : 3D ROI is required"},
      {"gmcsf: empty", 35108, [&] { return std::vector<CDrawVol*>{emptyRoi()}; }, L"CDrawSet::SulciSegmentGMCSF : ROI is empty"},
      {"gmcsf: full", 35108, [&] { return std::vector<CDrawVol*>{fullRoi()}; }, L"CDrawSet::SulciSegmentGMCSF : No sulci are found"},
      {"print: one slice", 35107, [&] { return std::vector<CDrawVol*>{slab()}; },
       L"CDrawSet::SulciBasePrint : ROI of several slices is required"},
      {"print: no spacing", 35107, [&] { return std::vector<CDrawVol*>{noSpacing()}; },
       L"CDrawSet::SulciBasePrint : Invalid or missing resolution info"},
      {"print: full", 35107, [&] { return std::vector<CDrawVol*>{fullRoi()}; }, L"CDrawSet::SulciBasePrint : No sulci are found"},
      {"6proj: two layers", 35105, [&] { return std::vector<CDrawVol*>{roi3D(), int2D(37, 37)}; },
       L"CDrawSet::GenerateSulciPrint2D_6proj : Single layer entity is expected"},
      {"6proj: not an ROI", 35105, [&] { return std::vector<CDrawVol*>{int2D(8, 8)}; }, L"ROI is not present or enabled"},
      {"view mode: no integer layer", 35109, [&] { return std::vector<CDrawVol*>{real2D(), slab()}; },
       L"CDrawSet::SetSulciPrintViewMode : Integer volume is required"},
      {"centerline: 3D", 35104, [&] { return std::vector<CDrawVol*>{int2D(8, 4)}; },
       L"CDrawSet::SkeletonizeBinarySulciPrint2D : Wrong SucliPrint2D dimensions"},
      {"centerline: empty", 35104, [&] { return std::vector<CDrawVol*>{makeLayer(makeVol(FRM_INT, 8, 8, 1, 1, L"zero"))}; },
       L"CDrawSet::SkeletonizeBinarySulciPrint2D : SulciPrint2D is empty"},
      {"centerline: no integer layer", 35104, [&] { return std::vector<CDrawVol*>{real2D()}; }, L"Volumetric Entity is required"},
      {"difference: three layers", 35103, [&] { return std::vector<CDrawVol*>{int2D(8, 1), int2D(8, 1), int2D(8, 1)}; },
       L"CDrawSet::DifferenceOfSulciPrint2D : Exactly two raster layers should be present"},
      {"difference: real layer", 35102, [&] { return std::vector<CDrawVol*>{int2D(8, 1), real2D()}; },
       L"CDrawSet::DifferenceOfSulciPrint2D : Signal Intensity volume is required"},
      {"difference: first 3D", 35103, [&] { return std::vector<CDrawVol*>{int2D(8, 3), int2D(8, 3)}; },
       L"CDrawSet::DifferenceOfSulciPrint2D : Single slice volume is required"},
      {"difference: second 3D", 35103, [&] { return std::vector<CDrawVol*>{int2D(8, 1), int2D(8, 3)}; },
       L"CDrawSet::DifferenceOfSulciPrint2D : Single slice volume is required"},
      {"difference: other width", 35102, [&] { return std::vector<CDrawVol*>{int2D(8, 1), int2D(9, 1)}; },
       L"CDrawSet::DifferenceOfSulciPrint2D : Equal dimensions are expected"},
      {"distance: empty", 36600, [&] { return std::vector<CDrawVol*>{emptyRoi()}; }, L"CDrawSet::RoiDistanceMap : ROI is empty"},
      {"distance: full", 36600, [&] { return std::vector<CDrawVol*>{fullRoi()}; },
       L"CDrawSet::RoiDistanceMap : ROI has no surface: it fills the whole volume"},
      {"wave: 4D", 36601, [&] { return std::vector<CDrawVol*>{roi4D()}; },
       L"CDrawSet::WaveDistanceToConvexHull : 3D ROI is required"},
      {"atrophy: one layer", 35096, [&] { return std::vector<CDrawVol*>{roi3D()}; },
       L"CDrawSet::BrainMeasureSurfaceAtrophyDepth : This operation requires 2 layers representing brain ROIs at different "
       L"times"},
      {"atrophy: a signal layer", 35096, [&] { return std::vector<CDrawVol*>{roi3D(), int2D(37, 37)}; }, nullptr},
      {"atrophy: other sizes", 35096, [&] { return std::vector<CDrawVol*>{roi3D(), slab()}; },
       L"CDrawSet::BrainMeasureSurfaceAtrophyDepth : Equal dimensions are expected"},
      {"chambers: 4D", 35094, [&] { return std::vector<CDrawVol*>{roi4D()}; },
       L"CDrawSet::DetectLargestRoiChambers : 3D ROI is required"},
      {"chambers: no ROI", 35094, [&] { return std::vector<CDrawVol*>{int2D(8, 8)}; }, L"ROI is not present or enabled"},
      {"seed: ROI only", 35095, [&] { return std::vector<CDrawVol*>{roi3D()}; },
       L"CDrawSet::VolumeWMseedBasic : No suitable volume is present or enabled"},
      {"brain mask: ROI only", 35092, [&] { return std::vector<CDrawVol*>{roi3D()}; },
       L"CDrawSet::BrainEdgeWaveExpress : No suitable volume is present or enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ui.clear();
    // Each case opens a fresh document and closes it at the end, so no layers carry over between
    // cases.
    CDrawDoc* doc = docs.open(c.layers());
    CDrawSet* set = doc->GetActiveSet();
    // The windows are captured first so that any change a refusal makes to them is caught.
    std::vector<PR_VIEWFILT> before;
    for (int i = 0; i < set->NumLayers(); ++i) before.push_back(set->GetLayer(i)->filter);
    const int layers = set->NumLayers();
    // The return value is ignored here. The case is judged by the layer count, the windows and the
    // message.
    TW_DispatchCommand(c.id, Documents::viewOf(doc));
    EXPECT_EQ(set->NumLayers(), layers);
    for (int i = 0; i < layers; ++i) {
      EXPECT_EQ(set->GetLayer(i)->filter.level, before[size_t(i)].level);
      EXPECT_EQ(set->GetLayer(i)->filter.width, before[size_t(i)].width);
    }
    if (c.message) EXPECT_EQ(ui.lastMessage(), c.message);
    else EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
    EXPECT_FALSE(ui.pendingAnswers());
    docs.close(doc);
  }
  // "Valid Projection is required": a view without a record on the active set.
  ui.clear();
  CDrawDoc* doc = docs.open({int2D(8, 1)});
  // A view added without a record makes 35106 refuse for want of a projection.
  CDrawView* bare = docs.addView(doc);
  ASSERT_TRUE(TW_DispatchCommand(35106, bare));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::GenerateSulciPrint2D : Valid Projection is required");
}

// The rows are bound (the two without a menu entry too); "Assemble NUVIK19K case" stays greyed and
// its check only counts the layers.
TEST(BrainPrint, RowsAreBoundAndTheNuvikCaseStaysGreyed) {
  // Every listed command row must be bound, including the two distance rows that have no menu
  // entry.
  for (int id : {35084, 35092, 35094, 35095, 35096, 35102, 35103, 35104, 35105, 35106, 35107, 35108, 35109, 35110,
                 36600, 36601})
    EXPECT_TRUE(TW_RowAvailable(TW_FindCommandRow(id))) << id;
  EXPECT_EQ(TW_FindCommandRow(36600)->menus, 0u);
  EXPECT_EQ(TW_FindCommandRow(36601)->menus, 0u);
  // The row 35001, "Assemble NUVIK19K case", must stay greyed.
  EXPECT_FALSE(TW_RowAvailable(TW_FindCommandRow(35001)));
  // The sulci records start at their program-wide values.
  EXPECT_DOUBLE_EQ(g_SulciSegmGMCSF.closingRadius, 4.0);
  EXPECT_DOUBLE_EQ(g_SulciSegmGMCSF.minThickness, 2.0);
  EXPECT_DOUBLE_EQ(g_SulciBasePrintParms.closingRadius, 4.0);
  EXPECT_DOUBLE_EQ(g_SulciBasePrintParms.minThickness, 2.0);
  EXPECT_DOUBLE_EQ(g_SulciBasePrintParms.patchSpacing, 5.0);
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // With only two layers the assembly is refused and names the required count.
  CDrawDoc* doc = docs.open({makeLayer(makeVol(FRM_INT, 4, 4, 4, 1)), makeLayer(makeVol(FRM_INT, 4, 4, 4, 1))});
  EXPECT_FALSE(twk::brain::AssembleNUVIK19Kcase(doc->GetActiveSet()));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::AssembleNUVIK19Kcase : Exactly 3 layers are required");
  // A null set returns false.
  EXPECT_FALSE(twk::brain::AssembleNUVIK19Kcase(nullptr));
  // A third layer satisfies the check. The call then succeeds silently and leaves the layer count
  // at 3.
  doc->GetActiveSet()->AppendLayer(makeLayer(makeVol(FRM_INT, 4, 4, 4, 1)));
  ui.clear();
  EXPECT_TRUE(twk::brain::AssembleNUVIK19Kcase(doc->GetActiveSet()));
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 3);
}
