// Geometry operations of the layer sets: rotations and "Make Isotropic" into new documents (names,
// grids, patient geometry, carried vector ROIs, the refusals), padding, mirroring with undo, the
// patient position dialog, landmarks as vector ROIs, discarding an alignment and the rows.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "AppOptions.h"
#include "BoundedRun.h"
#include "EscAfter.h"
#include "CommandTable.h"
#include "DicomRec.h"
#include "DrawShapes.h"
#include "DynamicOperations.h"
#include "GeometryDialogs.h"
#include "LayerExport.h"
#include "ExternalTools.h"
#include "GeometryOperations.h"
#include "HighObj.h"
#include "OpenDicomDir.h"
#include "OperationsTestKit.h"
#include "PfHolder.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "VectorRois.h"
#include "geometry/Geometry.h"
#include "registration/Reslice.h"
#include "registration/Transform.h"
#include "registration/TransformFiles.h"
#include "volops/VolumeOperations.h"

using namespace twk::optest;

extern unsigned g_RotationCounter;

namespace {

// An axial volume (identity cosines) with positions along +z, voxels x + 10y + 100z.
CVol* axial(DIM3D dims, SPC spc, const wchar_t* name = L"/data/vol.nii", FRMTYPE type = FRM_INT, int bpv = 16) {
  CVol* vol = makeVolume(type, bpv, dims, [](int x, int y, int z, int t) { return x + 10 * y + 100 * z + t; }, name);
  vol->spc = spc;
  const DPOINT3D start{-10, -20, 30};
  vol->SetImagePositions(&start);
  return vol;
}

CDrawDoc* lastOpened(int before) {
  const std::vector<CDrawDoc*> opened = Documents::openedAfter(before);
  return opened.empty() ? nullptr : opened.back();
}

class GeometryOperations : public ::testing::Test {
 protected:
  Documents docs_;
  twk::ScriptedUi ui_;
  twk::ScopedUi installed_{ui_};
};

TEST_F(GeometryOperations, MakeIsotropicGivesHalfMillimetreVoxelsAndSixTimesTheSlices) {
  CVol* roi = makeVolume(FRM_ROI, 1, DIM3D{8, 6, 4, 1}, [](int x, int, int, int) { return x < 4; }, L"/data/mask.im");
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(axial(DIM3D{8, 6, 4, 1}, SPC{0.5, 0.5, 3})),
                              twk::testkit::makeLayer(roi)});
  const unsigned counter = g_RotationCounter;
  const int before = Documents::openCount();
  ui_.answerValues({0.5});  // the default: the smallest voxel size
  ASSERT_TRUE(twk::geometry::MakeIsotropic(*doc->GetActiveSet(), Documents::viewOf(doc)));
  EXPECT_EQ(ui_.prompts[0][0].label, L"Resolution (mm)");
  EXPECT_EQ(ui_.prompts[0][0].number, 0.5);
  CDrawDoc* made = lastOpened(before);
  ASSERT_TRUE(made);
  const CString sfx = FmtStr(L"iso_%u", counter);
  EXPECT_EQ(made->GetPathName(), CString(L"/data/source") + sfx + L".twk");
  CDrawSet* set = made->GetActiveSet();
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetLayerVol(0)->name, CString(L"/data/vol") + sfx + L".nii");
  EXPECT_EQ(set->GetLayerVol(1)->name, CString(L"/data/mask") + sfx + L".im");
  const CVol* iso = set->GetLayerVol(0);
  EXPECT_EQ(iso->W(), 8);
  EXPECT_EQ(iso->D(), 24);
  EXPECT_DOUBLE_EQ(iso->spc.z, 0.5);
  EXPECT_TRUE(set->GetLayerVol(1)->IsROI());
  EXPECT_EQ(g_RotationCounter, counter + 1);
  // The slices stay where the source's voxel boxes were: 24 of 0.5 mm centred on the 4 of 3 mm.
  EXPECT_NEAR(iso->imgPos[0].z, 30 - 1.5 + 0.25, 1e-9);
  EXPECT_NEAR(iso->imgPos[23].z, 30 + 9 + 1.5 - 0.25, 1e-9);
}

// The resampling rows on real volumes holding undefined voxels, each run on the NaN volume and on
// its twins holding the void value and either infinity: all give the same layer, every defined
// voxel reads the volume's one value (the void value was interpolated into "defined" voxels of
// 2.5e59 and 7.5e59),
// and the Gaussian downscale leaves as many voxels defined as the plain resampling (NaN spread
// over its kernel ate the rim of the map).
TEST_F(GeometryOperations, ResamplingRowsKeepUndefinedVoxelsUndefined) {
  // Every run's volume has a name of its own: the new documents are named by it.
  int run = 0;
  auto oneVoid = [&](double mark) {
    return makeVolume(FRM_REAL, 64, DIM3D{8, 8, 4, 1},
                      [=](int x, int y, int z, int) { return x == 3 && y == 4 && z == 1 ? mark : 50.0; },
                      FmtStr(L"/data/undefined_%d.nii", run++));
  };
  auto ballMap = [&](double mark) {
    return makeVolume(FRM_REAL, 64, DIM3D{16, 16, 8, 1}, [=](int x, int y, int z, int) {
      const double dx = x - 7.5, dy = y - 7.5, dz = 2.0 * (z - 3.5);
      return dx * dx + dy * dy + dz * dz < 36 ? 50.0 : mark;
    }, FmtStr(L"/data/undefined_%d.nii", run++));
  };
  const struct {
    const char* path;
    std::function<CVol*(double)> volume;
    std::vector<double> answers;
    int gaussian;  // the rotation record's Gaussian downscale (-1: not the rotation row)
  } cases[] = {
      {"Make Isotropic", oneVoid, {1.0}, -1},
      {"Change resolution", oneVoid, {0.7, 0.7, 0.9}, -1},
      {"Rotate & Create new volume (changes voxel size)", ballMap, {}, 0},
      {"Rotate & Create new volume (changes voxel size)", ballMap, {}, 1},
  };
  std::map<int, int> definedByGaussian;
  const VOLROTATEPARM kept = g_RotateParms;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.gaussian));
    std::vector<double> first;
    for (double mark : {std::nan(""), 1e60, HUGE_VAL, -HUGE_VAL}) {
      SCOPED_TRACE(mark);
      CVol* vol = c.volume(mark);
      const DPOINT3D start{-10, -20, 30};
      vol->SetImagePositions(&start);
      CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(vol)});
      ui_.clear();
      if (c.gaussian >= 0) ui_.answerValues({0.5, 0, 0, 20, 1, 0, double(c.gaussian), 50});
      else ui_.answerValues(c.answers);
      const int before = Documents::openCount();
      TW_DispatchCommand(rowId("Transform", c.path), Documents::viewOf(doc));
      CDrawDoc* made = lastOpened(before);
      ASSERT_TRUE(made) << ui_.lastMessage().toUtf8();
      const std::vector<double> got = voxels(made->GetActiveSet()->GetLayerVol(0)->frame);
      int defined = 0;
      for (double v : got) {
        if (twk::isUndefinedReal(v)) continue;
        ++defined;
        ASSERT_NEAR(v, 50.0, 1e-9);
      }
      EXPECT_GT(defined, 0);
      if (first.empty()) {
        first = got;
        if (c.gaussian >= 0) definedByGaussian[c.gaussian] = defined;
      } else {
        EXPECT_EQ(got, first);
      }
    }
  }
  g_RotateParms = kept;
  EXPECT_EQ(definedByGaussian[1], definedByGaussian[0]);
}

TEST_F(GeometryOperations, RotateRefusesWithoutOrientationOrWithABadScale) {
  CVol* vol = axial(DIM3D{6, 5, 4, 1}, SPC{1, 1, 2});
  vol->orient[0] = 0;  // not a unit vector: no valid orientation
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  const int before = Documents::openCount();
  VOLROTATEPARM parms;
  parms.angle[2] = 20;
  EXPECT_FALSE(twk::geometry::Rotate(*set, false, nullptr, &parms, 100, L"_rotated", nullptr, true));
  EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::CheckValidOrientation : Valid Orientation is required in this "
                                       L"operation.\nUse Main Menu>Volume>Set Volume Orientation"));
  EXPECT_EQ(Documents::openCount(), before);
  EXPECT_FALSE(twk::geometry::CheckValidOrientation(*set, false));

  vol->orient[0] = 1;
  for (double scale : {0.0, -1.0, 0.005, 101.0, std::nan("")}) {
    SCOPED_TRACE(scale);
    parms.scale = scale;
    EXPECT_FALSE(twk::geometry::Rotate(*set, false, nullptr, &parms, 100, L"_rotated", nullptr, true));
    EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::Rotate : Scale must be within [0.01, 100]"));
    EXPECT_EQ(Documents::openCount(), before);
  }
  // Nothing turns: refused by name, nothing made.
  VA_ROT none;
  EXPECT_FALSE(twk::geometry::RotateVolumeOrtho(*set, false, &none, true));
  EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::RotateVolumeOrtho : Rotation is not specified"));
  EXPECT_EQ(Documents::openCount(), before);
}

// The menu rows "Make Isotropic" and "Rotate to Coronal" on a document opened from a ".nii.gz"
// file: the new document and its layer put their suffix before ".nii.gz", not inside it.
TEST_F(GeometryOperations, DerivedDocumentsOfANiiGzKeepTheExtensionWhole) {
  const struct {
    int row;
    const wchar_t* suffix;
  } rows[] = {{35287, L"iso"}, {35295, L"_rotated"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    CDrawDoc* doc =
        docs_.open({twk::testkit::makeLayer(axial(DIM3D{8, 6, 4, 1}, SPC{1, 1, 2}, L"/data/head.nii.gz"))},
                   L"/data/head.nii.gz");
    const unsigned counter = g_RotationCounter;
    const int before = Documents::openCount();
    // Make Isotropic asks the resolution; Rotate to Coronal shows its dialog, accepted as shown.
    ui_.answerValues(r.row == 35287 ? std::vector<double>{1.0} : std::vector<double>{});
    ASSERT_TRUE(TW_DispatchCommand(r.row, Documents::viewOf(doc)));
    CDrawDoc* made = lastOpened(before);
    ASSERT_TRUE(made) << ui_.lastMessage().toUtf8();
    const CString expected = CString(L"/data/head") + FmtStr(L"%s_%u", r.suffix, counter) + L".nii.gz";
    EXPECT_EQ(made->GetPathName(), expected);
    EXPECT_EQ(made->GetActiveSet()->GetLayerVol(0)->name, expected);
  }
}

// Volume > Set Volume Orientation: the letters of the orientation the layers have change nothing and
// leave the document unmarked; other letters turn the slice positions and mark it.
TEST_F(GeometryOperations, SetVolumeOrientationMarksTheDocumentOnlyForAChange) {
  const struct {
    const wchar_t* letters;
    bool marked;
    double lastSliceZ;  // the last slice's position along the patient's z
  } cases[] = {{L"APRLIS", false, 36}, {L"APRLSI", true, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(CString(c.letters).toUtf8());
    CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(axial(DIM3D{8, 6, 4, 1}, SPC{1, 1, 2}))});
    doc->SetModifiedFlag(false);
    ui_.answerValuesText({c.letters});
    ASSERT_TRUE(TW_DispatchCommand(rowId("Volume", "Set Volume Orientation"), Documents::viewOf(doc)));
    EXPECT_FALSE(ui_.pendingAnswers());
    const CVol* vol = doc->GetActiveSet()->GetBaseVol();
    ASSERT_TRUE(vol->imgPos);
    EXPECT_NEAR(vol->imgPos[3].z, c.lastSliceZ, 1e-9);
    EXPECT_EQ(doc->IsModified(), c.marked);
  }
}

TEST_F(GeometryOperations, RotateToAxialTurnsASagittalSeriesIntoAxialCosines) {
  CVol* vol = axial(DIM3D{10, 8, 6, 1}, SPC{1, 1, 1.5});
  const double sagittal[6] = {0, 1, 0, 0, 0, -1};
  vol->SetOrientation(sagittal);
  const DPOINT3D start{0, 0, 0};
  vol->SetImagePositions(&start);
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(vol)});
  const int before = Documents::openCount();
  bool rotated = false;
  ASSERT_TRUE(twk::geometry::Rotate(*doc->GetActiveSet(), false, Documents::viewOf(doc), nullptr, 1, L"_rotated",
                                    &rotated, true));
  EXPECT_TRUE(rotated);
  CDrawDoc* made = lastOpened(before);
  ASSERT_TRUE(made);
  const CVol* out = made->GetActiveSet()->GetBaseVol();
  EXPECT_EQ(out->GetMajorProjType(nullptr), 1);  // its native plane is axial
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(std::fabs(out->orient[k]), k == 0 || k == 4 ? 1.0 : 0.0, 1e-9);
}

TEST_F(GeometryOperations, HalfTurnsAboutXAndYAreExactQuarterTurnRotations) {
  // An axial volume stored upside down: turning it to the conventional axial view is a half turn.
  CVol* vol = axial(DIM3D{7, 5, 3, 1}, SPC{0.8, 0.8, 2.5});
  const double flipped[6] = {1, 0, 0, 0, -1, 0};
  vol->SetOrientation(flipped);
  const DPOINT3D start{0, 0, 0};
  vol->SetImagePositions(&start);
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(vol)});
  DPOINT3D angles;
  ASSERT_TRUE(VA_RotateToSpecifiedOrient(vol, VA_PROJ_CONVENTION_RADIOLOGICAL, 1, &angles, false));
  // Half turns (or none) about x and y: the exact rotation, no resampling.
  for (double a : {angles.x, angles.y}) ASSERT_TRUE(a == 0 || std::fabs(a) == 180) << a;
  ASSERT_NE(std::fabs(angles.x) + std::fabs(angles.y) + std::fabs(angles.z), 0);
  const int before = Documents::openCount();
  ASSERT_TRUE(twk::geometry::Rotate(*doc->GetActiveSet(), false, Documents::viewOf(doc), nullptr, 1, L"_rotated",
                                    nullptr, true));
  CDrawDoc* made = lastOpened(before);
  ASSERT_TRUE(made);
  const CVol* out = made->GetActiveSet()->GetBaseVol();
  // Voxels copied, never interpolated: the same multiset of values, spacing kept per axis.
  std::vector<double> a = voxels(vol->frame), b = voxels(out->frame);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
  EXPECT_EQ(out->spc.z, 2.5);
}

TEST_F(GeometryOperations, CarriedVectorRoisStillHoldTheirVoxelsOnAnisotropicGrids) {
  // A bright block inside a vector ROI box, on voxels four times deeper than wide.
  CVol* vol = makeVolume(FRM_INT, 16, DIM3D{20, 20, 6, 1},
                         [](int x, int y, int z, int) { return x >= 12 && x <= 15 && y >= 3 && y <= 6 && z >= 2 && z <= 3 ? 1000 : 0; });
  vol->spc = SPC{1, 1, 4};
  const DPOINT3D start{0, 0, 0};
  vol->SetImagePositions(&start);
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  const double box[6] = {12, 3, 2, 15, 6, 3};
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, box, 0, 0, "block"));
  const int before = Documents::openCount();
  for (double angle : {0.0, 35.0}) {
    SCOPED_TRACE(angle);
    VOLROTATEPARM parms;
    parms.angle[2] = angle;
    parms.interpolation = VA_INTERP_NEAREST;
    ASSERT_TRUE(twk::geometry::Rotate(*set, false, nullptr, &parms, 100, L"_rotated", nullptr, true));
    CDrawDoc* made = lastOpened(before);
    ASSERT_TRUE(made);
    CDrawSet* newSet = made->GetActiveSet();
    const std::vector<CDrawSet*> rois = TW_CollectVectRoiObjects(newSet);
    int count = int(rois.size());
    ASSERT_EQ(count, 1);
    const HIGHOBJ r = *rois[0]->vroi;
    EXPECT_STREQ(r.label, "block");
    // Every bright voxel of the result lies in the carried box.
    const FRAME* f = newSet->GetBaseVol()->frame;
    int bright = 0;
    for (int z = 0; z < f->dim.d; ++z)
      for (int y = 0; y < f->dim.h; ++y)
        for (int x = 0; x < f->dim.w; ++x)
          if (twk::voxelValue(f, x, y, z, 0) == 1000) {
            ++bright;
            EXPECT_TRUE(x >= r.x0 - 0.5 && x <= r.x1 + 0.5 && y >= r.y0 - 0.5 && y <= r.y1 + 0.5 && z >= r.z0 - 0.5 &&
                        z <= r.z1 + 0.5)
                << x << "," << y << "," << z << " box " << r.x0 << ".." << r.x1 << " " << r.y0 << ".." << r.y1 << " "
                << r.z0 << ".." << r.z1;
          }
    EXPECT_GT(bright, 0);
    docs_.close(made);
  }
}

TEST_F(GeometryOperations, PadRoundsMillimetresToVoxels) {
  const struct {
    double mm;
    int voxels;
  } cases[] = {{5.0, 3}, {4.9, 2}, {0.0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mm);
    CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(axial(DIM3D{4, 3, 2, 1}, SPC{2, 2, 2}))});
    const int before = Documents::openCount();
    ui_.answerValues({c.mm});
    ASSERT_TRUE(twk::geometry::PadVolume(*doc->GetActiveSet()));
    CDrawDoc* made = lastOpened(before);
    ASSERT_TRUE(made);
    const CVol* out = made->GetActiveSet()->GetBaseVol();
    EXPECT_EQ(out->W(), 4 + 2 * c.voxels);
    EXPECT_EQ(out->D(), 2 + 2 * c.voxels);
    EXPECT_EQ(twk::voxelValue(out->frame, c.voxels + 1, c.voxels + 2, c.voxels + 1, 0), 1 + 20 + 100);
    // The old voxels keep their patient place.
    EXPECT_NEAR(out->imgPos[c.voxels].z, 30, 1e-9);
    EXPECT_NEAR(out->imgPos[0].x, -10 - 2.0 * c.voxels, 1e-9);
    docs_.close(made);
  }
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(axial(DIM3D{4, 3, 2, 1}, SPC{2, 2, 2}))});
  const int before = Documents::openCount();
  ui_.answerValues({-1.0});
  EXPECT_FALSE(twk::geometry::PadVolume(*doc->GetActiveSet()));
  EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::PadVolume : Pad size must not be negative"));
  EXPECT_EQ(Documents::openCount(), before);
}

// A pad whose padded sides are no voxel count is refused with the millimetres typed (it was once
// taken for a negative pad); one that only the memory cannot hold says so. No document opens and
// the source stays as it was. Run from the row with little memory and time.
TEST_F(GeometryOperations, PadBeyondAnyVoxelCountIsRefusedWithItsSize) {
  CDrawDoc* doc = openBallCase(docs_);
  const int id = rowId("Volume", "Pad ");
  TWK_EXPECT_BOUNDED([&] {
    const struct {
      double mm;
      const wchar_t* message;
      bool marksModified;  // the pad starts on the document before the memory runs short
    } cases[] = {
        {1e12, L"CDrawSet::PadVolume : Pad size 1e+12 mm is too large", false},
        {1.1e9, L"CDrawSet::PadVolume : Pad size 1.1e+09 mm is too large", false},
        {1e300, L"CDrawSet::PadVolume : Pad size 1e+300 mm is too large", false},
        {1e9, L"VA_VolumePad : Not enough memory", true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.mm);
      ui_.answerValues({c.mm});
      const DocumentsSnapshot before;
      ASSERT_TRUE(TW_DispatchCommand(id, Documents::viewOf(doc)));
      EXPECT_EQ(ui_.lastMessage(), c.message);
      EXPECT_EQ(DocumentsSnapshot().ChangesSince(before, !c.marksModified), "");
    }
  });
}

TEST_F(GeometryOperations, MirrorTurnsMarkedLayersOnlyAndEachCanBeUndone) {
  CVol* a = axial(DIM3D{4, 3, 2, 1}, SPC{1, 1, 1});
  CVol* b = axial(DIM3D{4, 3, 2, 1}, SPC{1, 1, 1}, L"/data/b.nii");
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(a), twk::testkit::makeLayer(b, false)});
  const std::vector<double> original = voxels(a->frame);
  const FRAME* frame = a->frame;
  ASSERT_TRUE(twk::geometry::MirrorVolume(*doc->GetActiveSet(), 1));
  EXPECT_EQ(a->frame, frame);  // mirrored in place: the undo record's frame is the layer's
  // x turned, and the two slices swapped so that they run along the turned normal again.
  EXPECT_EQ(twk::voxelValue(a->frame, 0, 0, 0, 0), 103);
  EXPECT_EQ(voxels(b->frame), original);  // unmarked: untouched
  EXPECT_TRUE(doc->IsModified());
  ASSERT_TRUE(doc->Undo());
  EXPECT_EQ(voxels(a->frame), original);
}

// "Mirror Z" marks the document when the voxels turned: a single slice stays as it was.
TEST_F(GeometryOperations, MirrorZMarksTheDocumentOnlyWhenTheVoxelsTurned) {
  for (const int slices : {1, 2}) {
    SCOPED_TRACE(slices);
    CVol* a = axial(DIM3D{4, 3, slices, 1}, SPC{1, 1, 1});
    CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(a)});
    doc->SetModifiedFlag(false);
    ASSERT_TRUE(twk::geometry::MirrorVolume(*doc->GetActiveSet(), 3));
    EXPECT_EQ(doc->IsModified(), slices > 1);
  }
}

// "Mirror X" and "Mirror Y" from their rows keep every voxel at its world place and leave the
// slices running along the slice normal (row x column), the order every loader gives.
TEST_F(GeometryOperations, MirrorXAndYKeepTheStackAlongItsNormal) {
  auto world = [](const CVol* v, int x, int y, int z) {
    const double* o = v->orient;
    const DPOINT3D& p = v->imgPos[z];
    return std::array<double, 3>{p.x + x * v->spc.x * o[0] + y * v->spc.y * o[3],
                                 p.y + x * v->spc.x * o[1] + y * v->spc.y * o[4],
                                 p.z + x * v->spc.x * o[2] + y * v->spc.y * o[5]};
  };
  for (const char* row : {"Mirror voxels along axis > Mirror X", "Mirror voxels along axis > Mirror Y"}) {
    SCOPED_TRACE(row);
    CVol* vol = axial(DIM3D{4, 3, 5, 1}, SPC{1, 2, 3});
    std::unique_ptr<CVol> before(axial(DIM3D{4, 3, 5, 1}, SPC{1, 2, 3}));
    CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(vol)});
    const int id = rowId("Transform", row);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(TW_DispatchCommand(id, Documents::viewOf(doc)));
    const double* o = vol->orient;
    const double normal[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
    const DPOINT3D &first = vol->imgPos[0], &last = vol->imgPos[vol->D() - 1];
    EXPECT_GT((last.x - first.x) * normal[0] + (last.y - first.y) * normal[1] + (last.z - first.z) * normal[2], 0);
    // Each voxel holds the value that lay at its world place before.
    for (int z = 0; z < 5; ++z)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
          const auto p = world(vol, x, y, z);
          bool found = false;
          for (int k = 0; k < 5 && !found; ++k)
            for (int j = 0; j < 3 && !found; ++j)
              for (int i = 0; i < 4 && !found; ++i) {
                const auto q = world(before.get(), i, j, k);
                if (std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]) > 1e-9) continue;
                found = true;
                EXPECT_EQ(twk::voxelValue(vol->frame, x, y, z, 0), twk::voxelValue(before->frame, i, j, k, 0));
              }
          EXPECT_TRUE(found) << x << " " << y << " " << z;
        }
  }
}

TEST_F(GeometryOperations, PatientPositionDialogAlignsWithTheScanner) {
  double orient[6] = {0.6, -0.8, 0.0, 0.5, 0.5, 0.1};
  TW_AlignWithScanner(true, orient);
  const double want[6] = {0, -1, 0, 1, 0, 0};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(orient[k], want[k]);
  double typed[6] = {0.2, 0.9, 0.1, 0.7, 0.1, 0.1};
  TW_AlignWithScanner(false, typed);  // an invalid stored orientation: the axial identity
  const double axialCosines[6] = {1, 0, 0, 0, 1, 0};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(typed[k], axialCosines[k]);

  // Silent: the set takes the snapped orientation and positions from the given start.
  CVol* vol = axial(DIM3D{4, 3, 3, 1}, SPC{1, 1, 2});
  const double c = std::cos(0.2), s = std::sin(0.2);
  const double oblique[6] = {c, s, 0, -s, c, 0};
  vol->SetOrientation(oblique);
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(vol)});
  ASSERT_TRUE(twk::geometry::SetImagePositionOrientation(*doc->GetActiveSet(), true));
  for (int k = 0; k < 6; ++k) EXPECT_EQ(vol->orient[k], axialCosines[k]);
  EXPECT_NEAR(vol->imgPos[2].z - vol->imgPos[0].z, 4.0, 1e-12);
  // Modal, with cosines that are no orthonormal pair: refused, asked again, then cancelled.
  ui_.answerValues({0, 0, 0, 1, 1, 0, 0, 1, 0});
  ui_.cancelValues();
  EXPECT_FALSE(twk::geometry::SetImagePositionOrientation(*doc->GetActiveSet(), false));
  EXPECT_NE(std::find(ui_.messages.begin(), ui_.messages.end(),
                      CString(L"CDlgSlicePosOrient : Orientation must be two orthogonal unit vectors")),
            ui_.messages.end());
  for (int k = 0; k < 6; ++k) EXPECT_EQ(vol->orient[k], axialCosines[k]);
}

TEST_F(GeometryOperations, RotateDialogRefusesAThresholdOf101) {
  VOLROTATEPARM record;
  ui_.answerValues({1.0, 0, 0, 10, 1, 0, 0, 101});
  ui_.cancelValues();
  EXPECT_FALSE(TW_DlgVolumeRotate(nullptr, &record));
  EXPECT_EQ(record.binaryThreshold, 50);
  EXPECT_EQ(record.angle[2], 0);
  EXPECT_GE(ui_.messages.size(), 2u);
}

TEST_F(GeometryOperations, OrthogonalRotationButtonsAndClipboardText) {
  VA_ROT rot;
  rot.axis[0] = 3;
  for (double want : {90.0, 180.0, 270.0, 0.0}) {
    TW_RotOrthoStep(&rot, 0, true);
    EXPECT_EQ(rot.angle[0], want);
  }
  TW_RotOrthoStep(&rot, 1, true);  // axis none: nothing
  EXPECT_EQ(rot.angle[1], 0);
  rot.angle[0] = 90;
  const DIM3D dims{4, 3, 2, 1};
  const SPC spc{1, 1, 1};
  CString text;
  ASSERT_TRUE(TW_RotOrthoMatrixText(&rot, 0, &dims, &spc, &text));
  // Target x runs along source y, target y against source x.
  EXPECT_EQ(text, CString(L"  0.000000    -1.000000    0.000000    3.000000\n"
                          L"  1.000000    0.000000    0.000000    0.000000\n"
                          L"  0.000000    0.000000    1.000000    0.000000\n"));
  rot.angle[0] = 45;
  EXPECT_FALSE(TW_RotOrthoMatrixText(&rot, 0, &dims, &spc, &text));
  EXPECT_TRUE(text.IsEmpty());
}

TEST_F(GeometryOperations, OrthogonalRotationSavesATransformFileThatReslicesIntoTheRotatedVolume) {
  // Quarter turns about z then x of an anisotropic grid; the file's kind, grids and matrix, and
  // the file applied by the reslicer equal the exact orthogonal rotation voxel for voxel.
  CVol* vol = makeVolume(FRM_INT, 16, DIM3D{5, 4, 3, 1}, [](int x, int y, int z, int) { return 100 * z + 10 * y + x; });
  vol->spc = SPC{1.0, 2.0, 3.0};
  std::unique_ptr<CVol> owned(vol);
  VA_ROT rot;
  rot.axis[0] = 3;
  rot.angle[0] = 90;
  rot.axis[1] = 1;
  rot.angle[1] = -90;
  CString path;
  ASSERT_TRUE(TW_RotOrthoSave(&rot, 0, vol->Dim(), vol->Spc(), &path));
  EXPECT_EQ(path, TW_Options().tempFolder + L"/RotOrtho.vtf");
  ASSERT_EQ(ui_.shownFiles.size(), 1u);
  EXPECT_EQ(ui_.shownFiles[0], path);
  VA_VTFINFO info;
  twk::PfHolder<double> m(VTF_Load(path, &info, true));
  ASSERT_TRUE(m);
  EXPECT_EQ(info.type, VA_TRANSFORM_AFFINE);
  EXPECT_EQ(info.sourceDim.w, 5);
  EXPECT_EQ(info.sourceSpc.y, 2.0);
  ASSERT_TRUE(info.hasTarget);
  double fitted[12];
  SPC targetSpc;
  DIM3D targetDims;
  ASSERT_TRUE(VA_FitOrthoRotation_DstToSrcMatx(true, vol->Spc(), vol->Dim(), &rot, &targetSpc, &targetDims, fitted));
  EXPECT_EQ(info.targetDim.w, targetDims.w);
  EXPECT_EQ(info.targetDim.h, targetDims.h);
  EXPECT_EQ(info.targetDim.d, targetDims.d);
  EXPECT_EQ(info.targetSpc.x, targetSpc.x);
  EXPECT_EQ(info.targetSpc.z, targetSpc.z);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(m[i], fitted[i]) << i;
  EXPECT_EQ(m[15], 1.0);
  std::unique_ptr<CVol> rotated(VA_VolOrthoRotate(vol, &rot, true, true));
  ASSERT_TRUE(rotated);
  const FramePtr resliced(VA_ResliceAffine(m, vol->frame, &info.targetDim, 0, 0.0, true));
  ASSERT_TRUE(resliced);
  EXPECT_TRUE(PR_FramesHaveIdenticalData(resliced.get(), rotated->frame));

  // A rotation off quarter turns saves nothing.
  rot.angle[1] = 45;
  EXPECT_FALSE(TW_RotOrthoSave(&rot, 0, vol->Dim(), vol->Spc(), &path));
  EXPECT_TRUE(path.IsEmpty());
  EXPECT_EQ(ui_.shownFiles.size(), 1u);

  // The headless dialog shows the matrix rows of the rotation it opens with (direction 0).
  rot.angle[1] = -90;
  ui_.cancelValues();
  EXPECT_FALSE(TW_DlgVolRotOrtho(&rot, vol->Dim(), vol->Spc()));
  ASSERT_EQ(ui_.prompts.size(), 1u);
  ASSERT_EQ(ui_.prompts[0].size(), 10u);
  EXPECT_EQ(ui_.prompts[0][6].label, L"Matrix direction");
  EXPECT_EQ(ui_.prompts[0][7].text, FmtStr(L"%lf  %lf  %lf  %lf", fitted[0], fitted[1], fitted[2], fitted[3]));
}

TEST_F(GeometryOperations, LandmarkFileBecomesNumberedVectorRois) {
  const std::string path = twk::testing::testFile("landmarks.txt");
  ASSERT_EQ(std::system(("/usr/bin/python3 -c \"import numpy as np; np.savetxt('" + path +
                         "', np.array([[1, 2, 0], [3.5, 1, 1], [0, 0, 1]]))\"")
                            .c_str()),
            0);
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(axial(DIM3D{5, 4, 2, 1}, SPC{1, 1, 1}))});
  ui_.answerOpenFile(CString::fromUtf8(path));
  ASSERT_TRUE(twk::geometry::LoadLandmarkFile(*doc->GetActiveSet(), Documents::viewOf(doc)));
  const std::vector<CDrawSet*> rois = TW_CollectVectRoiObjects(doc->GetActiveSet());
  int count = int(rois.size());
  ASSERT_EQ(count, 3);
  for (int i = 0; i < count; ++i) EXPECT_STREQ(rois[i]->vroi->label, std::to_string(i).c_str());
  EXPECT_EQ(rois[1]->vroi->x0, 1.5);
  EXPECT_EQ(rois[1]->vroi->x1, 5.5);
  EXPECT_EQ(rois[1]->vroi->z0, 1);
}

TEST_F(GeometryOperations, DiscardAlignmentRestoresTheUnalignedVoxels) {
  CVol* aligned = axial(DIM3D{4, 3, 2, 1}, SPC{1, 1, 1});
  CVol* plain = axial(DIM3D{4, 3, 2, 1}, SPC{1, 1, 1}, L"/data/plain.nii");
  FRAME* before = VA_VolCreateUniform(FRM_INT, DIM3D{4, 3, 2, 1}, 7.0, 16);
  const double transform[16] = {1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ASSERT_TRUE(aligned->SetAlignment(&before, transform));
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(aligned), twk::testkit::makeLayer(plain)});
  doc->SetModifiedFlag(false);
  const std::vector<double> plainVoxels = voxels(plain->frame);
  twk::geometry::DiscardAlignment(*doc->GetActiveSet());
  EXPECT_TRUE(doc->IsModified());
  EXPECT_FALSE(aligned->HasAlignment());
  EXPECT_EQ(twk::voxelValue(aligned->frame, 1, 1, 1, 0), 7);
  EXPECT_EQ(aligned->alignment[3], 0);
  EXPECT_EQ(voxels(plain->frame), plainVoxels);
}

TEST_F(GeometryOperations, RowsAreAvailable) {
  for (const char* path : {"Make Isotropic", "Rotate to Axial", "Rotate & Create new volume (changes voxel size)",
                           "Rotate Orthogonal and Create new volume (preserves voxel size)", "Change resolution",
                           "Discard Alignment", "Load landmark file", "Mirror voxels along axis > Mirror Z"}) {
    const TW_COMMAND_ROW* row = TW_FindCommandRow(rowId("Transform", path));
    ASSERT_TRUE(row) << path;
    EXPECT_TRUE(TW_RowAvailable(row)) << path;
  }
  for (const char* path : {"Pad ", "Set Volume Orientation", "Change Patient Position and Orientation"})
    EXPECT_TRUE(TW_RowAvailable(TW_FindCommandRow(rowId("Volume", path)))) << path;
  EXPECT_TRUE(TW_RowAvailable(TW_FindCommandRow(rowId("ROI", "Crop Volume By ROI"))));
}

// A b-value series of 3 x 2 x 2 voxels: values t + 1, b-values 0, 0, 500, 500, 1000 (other lengths:
// 100 t).
CVol* bSeries(const wchar_t* name = L"/data/dwi.nii", int T = 5) {
  CVol* vol = makeVolume(FRM_INT, 16, DIM3D{3, 2, 2, T}, [](int, int, int, int t) { return t + 1.0; }, name);
  const double b[5] = {0, 0, 500, 500, 1000};
  for (int t = 0; t < T; ++t) vol->dyn[t].bValue = T == 5 ? b[t] : 100.0 * t;
  return vol;
}

TEST_F(GeometryOperations, AggregationNamesCountAndRefusals) {
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(bSeries())});
  CDrawSet* set = doc->GetActiveSet();
  int before = Documents::openCount();
  ui_.answerMessage(IDNO);
  ASSERT_TRUE(twk::geometry::AggregateDynamicPoints(*set, 0));
  CDrawDoc* made = lastOpened(before);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->GetActiveSet()->GetBaseVol()->name, CString(L"dwi_Aggregate"));
  EXPECT_EQ(made->GetActiveSet()->GetBaseVol()->T(), 3);
  // A refused run advances the counter too.
  CDrawDoc* timeDoc = docs_.open({twk::testkit::makeLayer(makeVolume(FRM_INT, 16, DIM3D{2, 2, 1, 3}, nullptr))},
                                 L"/data/time.twk");
  ui_.clear();
  EXPECT_FALSE(twk::geometry::AggregateDynamicPoints(*timeDoc->GetActiveSet(), 1));
  EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::AggregateDynamicPoints : Invalid Dynamic dimension"));
  before = Documents::openCount();
  ui_.answerMessage(IDYES);
  ASSERT_TRUE(twk::geometry::AggregateDynamicPoints(*set, 1));
  made = lastOpened(before);
  ASSERT_TRUE(made);
  const CString name = made->GetActiveSet()->GetBaseVol()->name;
  EXPECT_EQ(name.Find(L"dwi_AggregateMedian_"), 0) << name.toUtf8();
  // Real volumes have no residual aggregation.
  CVol* real = bSeries(L"/data/real.nii");
  real->IntegerToReal(1.0, 0.0);
  CDrawDoc* realDoc = docs_.open({twk::testkit::makeLayer(real)}, L"/data/real.twk");
  EXPECT_FALSE(twk::geometry::AggregateDynamicPoints(*realDoc->GetActiveSet(), 2));
  EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::AggregateDynamicPoints : Invalid Aggregate type for Real images"));
}

// "Convert 3D layers to 4D volume" from its row: every time point's slices carry the headers of
// their own source (its acquisition time, UID and echo time, its slices' positions), numbered on.
TEST_F(GeometryOperations, StackingThreeDLayersKeepsEachSourcesHeaders) {
  auto source = [](const wchar_t* name, double time, const char* clock, double te) {
    CVol* vol = makeVolume(FRM_INT, 16, DIM3D{3, 2, 2, 1}, [&](int x, int, int z, int) { return x + 10 * z + time; }, name);
    vol->dyn[0].time = time;
    vol->numDicom = 2;
    vol->dicom = static_cast<DICOMREC**>(pf_calloc(2 * sizeof(DICOMREC*)));
    for (int z = 0; z < 2; ++z) {
      auto* rec = new DICOMREC;
      rec->acquisitionTime = CString::fromUtf8(clock);
      rec->sopInstanceUid = FmtStr(L"1.2.3.%d.%d", int(time), z);
      rec->echoTime = te;
      rec->imagePosition[0] = 0, rec->imagePosition[1] = 0, rec->imagePosition[2] = 5.0 * z;
      vol->dicom[z] = rec;
    }
    return vol;
  };
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(source(L"/data/late.nii", 20, "101500", 0.02)),
                              twk::testkit::makeLayer(source(L"/data/early.nii", 10, "101000", 0.01))});
  const int before = Documents::openCount();
  const int id = rowId("Dynamic Analysis", "Convert 3D layers to 4D volume");
  ASSERT_NE(id, 0);
  ASSERT_TRUE(TW_DispatchCommand(id, Documents::viewOf(doc)));
  CDrawDoc* made = lastOpened(before);
  ASSERT_TRUE(made) << ui_.lastMessage().toUtf8();
  const CVol* vol = made->GetActiveSet()->GetBaseVol();
  ASSERT_EQ(vol->T(), 2);
  ASSERT_EQ(vol->numDicom, 4);
  const struct {
    const char* clock;
    double time, te;
  } expected[2] = {{"101000", 10, 0.01}, {"101500", 20, 0.02}};
  for (int t = 0; t < 2; ++t)
    for (int z = 0; z < 2; ++z) {
      SCOPED_TRACE(testing::Message() << "t " << t << " z " << z);
      const DICOMREC* rec = vol->dicom[t * 2 + z];
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->acquisitionTime, CString::fromUtf8(expected[t].clock));
      EXPECT_EQ(rec->sopInstanceUid, FmtStr(L"1.2.3.%d.%d", int(expected[t].time), z));
      EXPECT_EQ(rec->echoTime, expected[t].te);
      EXPECT_EQ(rec->imagePosition[2], 5.0 * z);
      EXPECT_EQ(rec->instanceNumber, t * 2 + z + 1);
      EXPECT_EQ(rec->temporalPosition, t + 1);
      EXPECT_EQ(twk::voxelValue(vol->frame, 1, 0, z, t), 1 + 10 * z + expected[t].time);
    }
  // The exported series read by pydicom: each file of a temporal position carries its own source's
  // acquisition time beside that time point's voxels.
  const std::filesystem::path out = twk::testing::testFolder("stacked_headers") / "series";
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  ui_.answerSaveFile(CString::fromUtf8((out / "s.dcm").string())).answerMessage(IDYES);
  ASSERT_TRUE(twk::files::SaveDicomData(*made->GetActiveSet())) << ui_.lastMessage().toUtf8();
  std::string result;
  ASSERT_TRUE(twk::test::runPython(
      "import pydicom, glob\n"
      "seen = {}\n"
      "for f in glob.glob('" + out.string() + "/*.dcm'):\n"
      "    ds = pydicom.dcmread(f)\n"
      "    seen[(int(ds.TemporalPositionIdentifier), int(ds.pixel_array[0, 1]))] = str(ds.AcquisitionTime)\n"
      "want = {(1, 11): '101000', (1, 21): '101000', (2, 21): '101500', (2, 31): '101500'}\n"
      "print('ok' if seen == want else seen)\n",
      &result));
  while (!result.empty() && result.back() == '\n') result.pop_back();
  EXPECT_EQ(result, "ok");
}

TEST_F(GeometryOperations, StackingThreeDLayersKeepsTheirEchoTimesAndRefusesOtherSizes) {
  auto echo = [](const wchar_t* name, double time, double te, FRMTYPE type) {
    CVol* vol = makeVolume(type, type == FRM_REAL ? 64 : 16, DIM3D{3, 2, 2, 1}, [](int x, int, int, int) { return x + 0.5; }, name);
    vol->dyn[0].time = time;
    vol->dyn[0].echoTime = te;
    return vol;
  };
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(echo(L"/data/e2.nii", 20, 0.020, FRM_INT)),
                              twk::testkit::makeLayer(echo(L"/data/e1.nii", 10, 0.010, FRM_REAL)),
                              twk::testkit::makeLayer(makeVolume(FRM_ROI, 1, DIM3D{3, 2, 2, 1}, nullptr, L"/data/m.im"))});
  CDrawDoc* made = twk::geometry::ConvertDocumentLayersTo4D(*doc);
  ASSERT_TRUE(made);
  const CVol* vol = made->GetActiveSet()->GetBaseVol();
  ASSERT_EQ(vol->T(), 2);
  EXPECT_TRUE(vol->IsReal());  // an integer and a real layer stack as real
  EXPECT_EQ(vol->dyn[0].echoTime, 0.010);  // sorted by time, each keeping its own echo time
  EXPECT_EQ(vol->dyn[1].echoTime, 0.020);
  EXPECT_EQ(twk::voxelValue(vol->frame, 1, 0, 0, 0), 1.5);
  EXPECT_EQ(twk::voxelValue(vol->frame, 1, 0, 0, 1), 2.0);  // the integer layer's rounded values

  const struct {
    std::vector<CVol*> layers;
    const wchar_t* message;
  } refused[] = {
      {{makeVolume(FRM_INT, 16, DIM3D{3, 2, 2, 2}, nullptr, L"/data/a.nii")}, L"3D volume is required"},
      {{makeVolume(FRM_ROI, 1, DIM3D{3, 2, 2, 1}, nullptr, L"/data/r.im")}, L"No suitable Source volume is found"},
      {{makeVolume(FRM_INT, 16, DIM3D{3, 2, 2, 1}, nullptr, L"/data/b.nii"),
        makeVolume(FRM_INT, 16, DIM3D{4, 2, 2, 1}, nullptr, L"/data/c.nii")},
       L"Equal dimensions are expected"},
  };
  int n = 0;
  for (const auto& r : refused) {
    std::vector<CDrawVol*> layers;
    for (CVol* v : r.layers) layers.push_back(twk::testkit::makeLayer(v));
    CDrawDoc* d = docs_.open(layers, CString(L"/data/refused") + FmtStr(L"%d", n++) + L".twk");
    const int before = Documents::openCount();
    EXPECT_EQ(twk::geometry::ConvertDocumentLayersTo4D(*d), nullptr);
    EXPECT_EQ(ui_.lastMessage(), CString(L"TW_ConvertDocumentLayersTo4D : ") + r.message);
    EXPECT_EQ(Documents::openCount(), before);
  }
}

TEST_F(GeometryOperations, DynamicAccumulateRefusesIntervalsOutsideTheSeries) {
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(bSeries())});
  CDrawSet* set = doc->GetActiveSet();
  for (std::vector<double> interval : {std::vector<double>{3, 1}, {-1, 2}, {0, 5}}) {
    ui_.answerValues(interval);
    EXPECT_FALSE(twk::geometry::DynamicAccumulate(*set, 0, true));
    EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::DynamicAccumulate : Time interval should lie in 0..4 with T0 <= T1"));
    EXPECT_EQ(set->NumLayers(), 1);
  }
  ui_.answerValues({1, 3});
  ASSERT_TRUE(twk::geometry::DynamicAccumulate(*set, 0, true));
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetLayerVol(1)->name, CString(L"signal average"));
  EXPECT_EQ(twk::voxelValue(set->GetLayerVol(1)->frame, 0, 0, 0, 0), 3.0);
  EXPECT_EQ(set->GetActive(), 1);
}

// "Dynamic Integral" from its row on curves of 20 points, 0 to 95 s: a curve undefined after 55 s
// (NaN, or its twin the void value) has no integral over 0-95 s and is void there, not the integral
// of its first 55 s; over 0-55 s it has one, equal to the defined curve's. A -Inf at 0 s voids only
// the intervals that hold it.
TEST_F(GeometryOperations, DynamicIntegralIsVoidWhereTheCurveIsUndefinedInTheInterval) {
  auto curve = [](int t) { return 2.0 + std::sin(0.3 * t) + 0.01 * t * t; };
  CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{4, 1, 1, 20}, [&](int x, int, int, int t) {
    if ((x == 1 || x == 2) && t > 11) return x == 1 ? std::nan("") : VOID_VALUE;
    if (x == 3 && t == 0) return -HUGE_VAL;
    return curve(t);
  });
  for (int t = 0; t < 20; ++t) vol->dyn[t].time = vol->dyn[t].timeEnd = 5.0 * t;
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  auto trapezoids = [&](int t0, int t1) {
    double sum = 0;
    for (int t = t0; t < t1; ++t) sum += 0.5 * (curve(t) + curve(t + 1)) * 5.0;
    return sum;
  };
  const struct {
    int t0, t1;
    bool defined[4];
  } cases[] = {{0, 19, {true, false, false, false}}, {0, 11, {true, true, true, false}},
               {1, 19, {true, false, false, true}}, {1, 11, {true, true, true, true}}};
  const int row = rowId("Dynamic Analysis", "Dynamic Integral");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t0 << ".." << c.t1);
    set->SetActive(0);
    ui_.clear();
    ui_.answerValues({double(c.t0), double(c.t1)});
    ASSERT_TRUE(TW_DispatchCommand(row, Documents::viewOf(doc)));
    const CVol* integral = set->GetLayerVol(set->NumLayers() - 1);
    ASSERT_EQ(integral->name, CString(L"signal integral"));
    for (int x = 0; x < 4; ++x) {
      SCOPED_TRACE(x);
      const double v = twk::voxelValue(integral->frame, x, 0, 0, 0);
      if (c.defined[x]) EXPECT_NEAR(v, trapezoids(c.t0, c.t1), 1e-12 * trapezoids(c.t0, c.t1));
      else EXPECT_EQ(v, VOID_VALUE);
    }
  }
}

TEST_F(GeometryOperations, PrincipalComponentsCountIsCheckedAndNumbered) {
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(makeVolume(FRM_REAL, 64, DIM3D{4, 3, 2, 5},
                                                                 [](int x, int y, int z, int t) { return std::sin(x + t) + y * t + z; }))});
  CDrawSet* set = doc->GetActiveSet();
  for (double k : {0.0, 6.0}) {
    ui_.answerValues({k});
    EXPECT_FALSE(twk::geometry::Volume4DtoPCA(*set, false));
    EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::Volume4DtoPCA : Number of Principal Components should be 1..5"));
  }
  const int before = Documents::openCount();
  ASSERT_TRUE(twk::geometry::Volume4DtoPCA(*set, true));
  CDrawDoc* made = lastOpened(before);
  ASSERT_TRUE(made);
  const CVol* pca = made->GetActiveSet()->GetBaseVol();
  ASSERT_EQ(pca->T(), 5);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(pca->dyn[k].time, k + 1);
}

TEST_F(GeometryOperations, PlayShowsTheRemainingTimePointsThenTheFirstInEverySyncedDocument) {
  CDrawDoc* a = docs_.open({twk::testkit::makeLayer(bSeries(L"/data/a.nii", 10))}, L"/data/a.twk");
  CDrawDoc* b = docs_.open({twk::testkit::makeLayer(bSeries(L"/data/b.nii", 10))}, L"/data/b.twk");
  CVol* other = bSeries(L"/data/c.nii", 10);
  other->dyn[9].bValue = 999;  // one b-value differs: not played along
  CDrawDoc* c = docs_.open({twk::testkit::makeLayer(other)}, L"/data/c.twk");
  for (CDrawDoc* d : {a, b, c}) d->GetActiveSet()->FindViewProjection(Documents::viewOf(d))->timeIndex = 3;
  CDrawView* view = Documents::viewOf(a);
  int start = 0;
  a->GetActiveSet()->VolChangeSlice(view, 1, 7, 0, 0);
  start = view->CurrentDynInx();
  ASSERT_EQ(start, 7);
  ui_.answerValues({0.0});
  ui_.statusTexts.clear();
  ASSERT_TRUE(twk::geometry::Play4D(*a->GetActiveSet(), view));
  std::vector<CString> shown;
  for (const CString& text : ui_.statusTexts)
    if (text.Find(L"B-value") == 0) shown.push_back(text.Mid(text.ReverseFind(L'(')));
  EXPECT_EQ(shown, (std::vector<CString>{L"(7)", L"(8)", L"(9)", L"(0)"}));
  EXPECT_EQ(Documents::viewOf(b)->CurrentTime(), 0);
  EXPECT_EQ(Documents::viewOf(c)->CurrentTime(), 3);
}

// Esc pressed while a command waits: the work flag is cleared at the given pump of the progress
// protocol (the wait's own event pumping), as the program's key handler clears it.
int g_pumpsUntilEsc = -1;
bool escAtPump(const wchar_t* text, bool pump) {
  if (!text && pump && g_pumpsUntilEsc >= 0 && g_pumpsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}

// "Play 4D experiment" from its row: a delay past a minute a frame, or below 0, is refused with the
// delay typed, and the remembered delay stays; a long delay it takes still ends at Esc pressed
// while it waits, on the frame it was showing.
TEST_F(GeometryOperations, PlayRefusesAnEndlessDelayAndStopsAtEscWhileItWaits) {
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(bSeries(L"/data/a.nii", 10))}, L"/data/a.twk");
  CDrawView* view = Documents::viewOf(doc);
  const int id = rowId("Toolbar, accelerator and main-frame menu entries", "Play 4D experiment");
  TWK_EXPECT_BOUNDED([&] {
    ui_.answerValues({0.002});
    ASSERT_TRUE(TW_DispatchCommand(id, view));
    const struct {
      double delay;
      const wchar_t* message;
    } refused[] = {{1e5, L"CDrawSet::Play4D : Interframe time delay 100000 s is outside 0 to 60 s"},
                   {60.001, L"CDrawSet::Play4D : Interframe time delay 60.001 s is outside 0 to 60 s"},
                   {-1, L"CDrawSet::Play4D : Interframe time delay -1 s is outside 0 to 60 s"}};
    for (const auto& c : refused) {
      SCOPED_TRACE(c.delay);
      ui_.clear();
      ui_.answerValues({c.delay});
      ASSERT_TRUE(TW_DispatchCommand(id, view));
      EXPECT_EQ(ui_.lastMessage(), c.message);
      EXPECT_TRUE(ui_.statusTexts.empty());
      EXPECT_EQ(view->CurrentTime(), 0);
    }
    // The prompt starts from the delay last taken.
    ui_.clear();
    ui_.cancelValues();
    TW_DispatchCommand(id, view);
    ASSERT_EQ(ui_.prompts.size(), 1u);
    EXPECT_EQ(ui_.prompts[0][0].number, 0.002);

    ui_.clear();
    ui_.answerValues({30});
    MSGBLOCK block;
    block.showMessage = escAtPump;
    PR_InitFrameFunctions(&block);
    g_pumpsUntilEsc = 20;
    ASSERT_TRUE(TW_DispatchCommand(id, view));
    g_pumpsUntilEsc = -1;
    MSGBLOCK none;
    PR_InitFrameFunctions(&none);
    std::vector<CString> shown;
    for (const CString& text : ui_.statusTexts)
      if (text.Find(L"B-value") == 0) shown.push_back(text.Mid(text.ReverseFind(L'(')));
    EXPECT_EQ(shown, std::vector<CString>{L"(0)"});
  });
}

TEST_F(GeometryOperations, DynamicRowsAreAvailable) {
  for (const char* path : {"Aggregate", "Calculate Subtraction Volume (V[t]-V[1])", "Convert 3D layers to 4D volume",
                           "Dynamic Averaging", "Dynamic Integral", "Dynamic Max", "SUV map calculation ",
                           "4D Volume to Principal Components (PCA)"})
    EXPECT_TRUE(TW_RowAvailable(TW_FindCommandRow(rowId("Dynamic Analysis", path)))) << path;
  for (const char* path : {"Time To Depth", "Depth To Time"})
    EXPECT_TRUE(TW_RowAvailable(TW_FindCommandRow(rowId("Volume", path)))) << path;
}

// "SUV map calculation " from its row on a dynamic PET series written by pydicom with a rescale
// slope of 0.5 and loaded through the DICOM browser's "Load": its voxels are real, and the SUV of
// every voxel is the hand formula's.
TEST_F(GeometryOperations, SuvRowOnAPetSeriesOfFractionalSlopeGivesTheHandFormula) {
  const std::string folder = twk::testing::testFile("suv_row_pet");
  ASSERT_EQ(std::system(("rm -rf '" + folder + "' && " + TWK_DEBIAN_PYTHON + " -W ignore " + TWK_SOURCE_DIR +
                         "/platform/basalt/geometry/testdata/make_pet.py '" + folder + "' START 093000 101600")
                            .c_str()),
            0);
  OpenDicomDir browser(CString::fromUtf8(folder), nullptr, nullptr, false, true, nullptr, false, false);
  ASSERT_TRUE(browser.OnInitDialog());
  VA_DICOMTREEITEM* series = nullptr;
  for (VA_DICOMTREEITEM* item = browser.Tree().items.empty() ? nullptr : browser.Tree().items[0].get();
       item && !series; item = item->Child(0))
    if (item->kind == DCMITEM_SERIES) series = item;
  ASSERT_TRUE(series);
  browser.OnSelect(series, false, false);
  ASSERT_TRUE(browser.OnLoad()) << ui_.lastMessage().toUtf8();
  CDrawDoc* doc = browser.NewDocument();
  ASSERT_TRUE(doc);
  CDrawSet* set = doc->GetActiveSet();
  const CVol* pet = set->GetBaseVol();
  ASSERT_EQ(pet->T(), 2);
  ASSERT_EQ(pet->D(), 2);
  EXPECT_TRUE(pet->IsReal());

  ui_.clear();
  ASSERT_TRUE(TW_DispatchCommand(rowId("Dynamic Analysis", "SUV map calculation "), Documents::viewOf(doc)));
  EXPECT_TRUE(ui_.messages.empty()) << ui_.lastMessage().toUtf8();
  ASSERT_EQ(set->NumLayers(), 2);
  const CVol* suv = set->GetLayerVol(1);
  EXPECT_EQ(suv->unit, CString(L"SUV"));
  std::vector<double> expected(2 * 2 * 5 * 6);
  std::ifstream(folder + "/expected.raw", std::ios::binary)
      .read(reinterpret_cast<char*>(expected.data()), std::streamsize(expected.size() * sizeof(double)));
  const std::vector<double> got = voxels(suv->frame);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-9 * std::fabs(expected[i])) << i;
}

TEST_F(GeometryOperations, MatlabArrayLoadsAsALayer) {
  const std::string path = twk::testing::testFile("layer.mat");
  ASSERT_EQ(std::system(("/usr/bin/python3 -c \"import numpy as np, scipy.io as sio; x, y, z = np.mgrid[0:4, 0:3, 0:2]; "
                         "sio.savemat('" + path + "', {'other': np.ones((3, 3)), 'map': (x + 10 * y + 100 * z) * 0.5})\"")
                            .c_str()),
            0);
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(axial(DIM3D{4, 3, 2, 1}, SPC{1, 1, 2}))});
  CDrawSet* set = doc->GetActiveSet();
  ui_.answerOpenFile(CString::fromUtf8(path));
  ASSERT_TRUE(twk::geometry::LoadMatlabLayer(*set));
  ASSERT_EQ(set->NumLayers(), 2);
  const CVol* layer = set->GetLayerVol(1);
  EXPECT_TRUE(layer->IsReal());
  EXPECT_EQ(twk::voxelValue(layer->frame, 3, 2, 1, 0), 0.5 * (3 + 20 + 100));
  EXPECT_TRUE(TW_RowAvailable(TW_FindCommandRow(rowId("System", "Test > Load Matlab Layer"))));
}

// "Load Matlab Layer" from its row with an array of NaN alone, and one of +Inf alone: refused with
// one message naming the variable and its file, and no layer.
TEST_F(GeometryOperations, MatlabArrayWithoutADefinedVoxelIsRefusedNamingItsFile) {
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(axial(DIM3D{4, 3, 2, 1}, SPC{1, 1, 2}))});
  CDrawSet* set = doc->GetActiveSet();
  const int id = rowId("System", "Test > Load Matlab Layer");
  for (const char* kind : {"nan", "inf"}) {
    SCOPED_TRACE(kind);
    const std::string path = twk::testing::testFile(std::string("all_") + kind + ".mat");
    const std::string script = "import numpy as np, scipy.io as sio; sio.savemat('" + path +
                               "', {'empty_map': np.full((4, 3, 2), np.float64('" + kind + "'))})";
    ASSERT_EQ(std::system(("/usr/bin/python3 -c \"" + script + "\"").c_str()), 0);
    ui_.clear();
    ui_.answerOpenFile(CString::fromUtf8(path));
    ASSERT_TRUE(TW_DispatchCommand(id, Documents::viewOf(doc)));
    const CString expected =
        L"CDrawSet::LoadMatlabLayer : No defined voxels : Variable \"empty_map\" of " + CString::fromUtf8(path);
    EXPECT_EQ(ui_.messages, std::vector<CString>{expected});
    EXPECT_EQ(set->NumLayers(), 1);
  }
}

// "Load Matlab Layer" from its row with damaged files of the document's size: one cut short inside
// its data, and one of 190 bytes declaring 5 x 4 x 3 x 8,000,000 doubles (3.8 GB). Each is
// refused naming the file, with little memory and time, and the document is as it was.
TEST_F(GeometryOperations, DamagedMatlabFilesAddNoLayer) {
  const std::string dir = twk::testing::testFolder().string() + "/";
  ASSERT_EQ(std::system((std::string(TWK_DEBIAN_PYTHON) + " " + TWK_SOURCE_DIR +
                         "/platform/basalt/matfile/damaged_mat.py " + dir + " 5 4 3 8000000")
                            .c_str()),
            0);
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(axial(DIM3D{5, 4, 3, 1}, SPC{1, 1, 2}))});
  doc->SetModifiedFlag(false);
  const int id = rowId("System", "Test > Load Matlab Layer");
  TWK_EXPECT_BOUNDED([&] {
    for (const char* file : {"trunc.mat", "trunc_z.mat", "bomb.mat"}) {
      SCOPED_TRACE(file);
      const CString path = CString::fromUtf8(dir + file);
      ui_.clear();
      ui_.answerOpenFile(path);
      const twk::optest::DocumentsSnapshot before;
      ASSERT_TRUE(TW_DispatchCommand(id, Documents::viewOf(doc)));
      const CString start = L"VA_LoadMatlabFileLayer : Damaged or truncated file " + path + L" : ";
      EXPECT_EQ(ui_.lastMessage().Left(start.GetLength()), start);
      EXPECT_EQ(twk::optest::DocumentsSnapshot().ChangesSince(before), "");
    }
    ui_.clear();
    ui_.answerOpenFile(CString::fromUtf8(dir + "good_z.mat"));
    ASSERT_TRUE(TW_DispatchCommand(id, Documents::viewOf(doc)));
    ASSERT_EQ(doc->GetActiveSet()->NumLayers(), 2);
    EXPECT_EQ(twk::voxelValue(doc->GetActiveSet()->GetLayerVol(1)->frame, 4, 3, 2, 0), 4 + 30 + 200);
  });
}

// "Load Matlab Layer" from its row with damaged MAT v7.3 files (damaged_mat73.py) on which the
// library, when it ran in the program, crashed it (every open document lost), or asked for 4 GB
// and read for a minute and a half: each is refused naming the file within seconds and with little
// memory, the documents as they were, and no reader process is left behind. Esc stops the wait
// for the reader without a message. The good v7.3 files still load, compressed or not.
TEST_F(GeometryOperations, DamagedMatlab73FilesAddNoLayer) {
  const std::string seeds = std::string(TWK_SOURCE_DIR) + "/platform/basalt/matfile/fuzz_seeds/";
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(axial(DIM3D{5, 4, 3, 1}, SPC{1, 1, 2}))});
  CDrawDoc* other = docs_.open({twk::testkit::makeLayer(axial(DIM3D{3, 3, 2, 1}, SPC{1, 1, 1}))}, L"/data/other.twk");
  other->SetModifiedFlag(true);
  doc->SetModifiedFlag(false);
  const int id = rowId("System", "Test > Load Matlab Layer");
  const char* factorText = std::getenv("TWK_TIME_FACTOR");
  const int factor = std::max(1, factorText ? std::atoi(factorText) : 1);
  auto childLeft = [] {
    int status = 0;
    return !(::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
  };
  // The row with one file: refused with `message` (before the path, the path, after it) within
  // seconds, the documents as they were.
  auto refused = [&](const char* file, const wchar_t* before, const wchar_t* after) {
    SCOPED_TRACE(file);
    const CString path = CString::fromUtf8(seeds + file);
    ui_.clear();
    ui_.answerOpenFile(path);
    const twk::optest::DocumentsSnapshot documents;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(TW_DispatchCommand(id, Documents::viewOf(doc)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12 * factor));
    EXPECT_EQ(ui_.lastMessage(), L"VA_LoadMatlabFileLayer : " + CString(before) + path + after);
    EXPECT_EQ(twk::optest::DocumentsSnapshot().ChangesSince(documents), "");
    EXPECT_FALSE(childLeft());
  };
  // The 4 GB are asked for, and refused, in the reader: this process, whose memory is not limited
  // here, grows by little.
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  const long peakKb = used.ru_maxrss;
  refused("slow73.mat", L"Variable \"vol\" of ", L" cannot be read: the file is damaged");
  getrusage(RUSAGE_SELF, &used);
  EXPECT_LT(used.ru_maxrss - peakKb, 256L << 10);
  TWK_EXPECT_BOUNDED([&] {
    refused("crash73.mat", L"Damaged or truncated file ", L" : its HDF5 structure cannot be read");
    {
      // Esc while the reader is awaited: nothing is taken of a good file, and nothing is said.
      ui_.clear();
      ui_.answerOpenFile(CString::fromUtf8(seeds + "good73_z.mat"));
      const twk::testing::EscAtMessage esc(1, true);
      ASSERT_TRUE(TW_DispatchCommand(id, Documents::viewOf(doc)));
      EXPECT_TRUE(esc.Pressed());
      EXPECT_TRUE(ui_.messages.empty()) << ui_.lastMessage().toUtf8();
      EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 1);
      EXPECT_FALSE(childLeft());
    }
    int layers = 1;
    for (const char* file : {"good73.mat", "good73_z.mat"}) {
      SCOPED_TRACE(file);
      ui_.clear();
      ui_.answerOpenFile(CString::fromUtf8(seeds + file));
      ASSERT_TRUE(TW_DispatchCommand(id, Documents::viewOf(doc)));
      EXPECT_TRUE(ui_.messages.empty()) << ui_.lastMessage().toUtf8();
      const CDrawSet* set = doc->GetActiveSet();
      ASSERT_EQ(set->NumLayers(), ++layers);
      EXPECT_EQ(set->GetLayerVol(set->NumLayers() - 1)->name, CString(L"vol"));
      EXPECT_EQ(twk::voxelValue(set->GetLayerVol(set->NumLayers() - 1)->frame, 4, 3, 2, 0), 4 + 30 + 200);
    }
    EXPECT_TRUE(other->IsModified());
    EXPECT_EQ(other->GetActiveSet()->NumLayers(), 1);
  });
}

}  // namespace

TEST_F(GeometryOperations, ExtrapolationToTeZeroOpensTheS0DocumentWithAHiddenT2Layer) {
  const double te[4] = {0.01, 0.02, 0.04, 0.06};
  CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{4, 3, 2, 4},
                         [](int x, int, int, int t) {
                           const double echo[4] = {0.01, 0.02, 0.04, 0.06};
                           return (400.0 + 50 * x) * std::exp(-echo[t] / 0.05);
                         },
                         L"/data/me.nii");
  for (int t = 0; t < 4; ++t) vol->dyn[t].echoTime = te[t];
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(vol)});
  const int before = Documents::openCount();
  // The smoothing dialog cancelled (no smoothing), then the air threshold.
  ui_.cancelValues();
  ui_.answerValues({0.0});
  ASSERT_TRUE(twk::geometry::ExtrapolateMultiechoToTE0(*doc->GetActiveSet()));
  CDrawDoc* made = lastOpened(before);
  ASSERT_TRUE(made);
  CDrawSet* set = made->GetActiveSet();
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_NEAR(twk::voxelValue(set->GetLayerVol(0)->frame, 2, 1, 1, 0), 500.0, 1e-6);
  EXPECT_NEAR(twk::voxelValue(set->GetLayerVol(1)->frame, 2, 1, 1, 0), 0.05, 1e-9);
  EXPECT_FALSE(set->GetLayer(1)->IsMarked());
  EXPECT_EQ(set->GetLayer(1)->filter.level, 0.05);
  EXPECT_EQ(set->GetLayer(1)->filter.width, 0.1);
  // A 3D operand has no echoes to fold.
  CDrawDoc* flat = docs_.open({twk::testkit::makeLayer(makeVolume(FRM_INT, 16, DIM3D{3, 3, 2, 1}, nullptr))},
                              L"/data/flat.twk");
  EXPECT_FALSE(twk::geometry::ExtrapolateMultiechoToTE0(*flat->GetActiveSet()));
  EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::ExtrapolateMultiechoToTE0 : 4D volume is required"));
}

TEST_F(GeometryOperations, IvimResidualNeedsItsThreeParameterLayers) {
  const double b[5] = {0, 50, 200, 500, 800};
  CVol* series = makeVolume(FRM_REAL, 64, DIM3D{3, 2, 2, 5},
                            [](int, int, int, int t) {
                              const double bv[5] = {0, 50, 200, 500, 800};
                              return 1000.0 * (0.9 * std::exp(-bv[t] * 0.001) + 0.1 * std::exp(-bv[t] * 0.03));
                            },
                            L"/data/ivim.nii");
  for (int t = 0; t < 5; ++t) series->dyn[t].bValue = b[t];
  auto uniform = [](const wchar_t* name, double value) {
    return makeVolume(FRM_REAL, 64, DIM3D{3, 2, 2, 1}, [value](int, int, int, int) { return value; }, name);
  };
  auto map = [&](const wchar_t* name, double value) { return twk::testkit::makeLayer(uniform(name, value)); };
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(series), map(L"/data/f microcirculation.nii", 0.1),
                              map(L"/data/Dt component.nii", 0.001)});
  CDrawSet* set = doc->GetActiveSet();
  EXPECT_FALSE(twk::geometry::RestoreIvimResidualMap(*set));
  EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::RestoreIvimResidualMap : Missing parameter map layer"));
  EXPECT_EQ(set->NumLayers(), 3);
  CVol* dp = uniform(L"/data/Dp component.nii", 0.03);
  ASSERT_TRUE(set->AddLayer(&dp, 100, 0, 0));
  delete dp;
  ASSERT_TRUE(twk::geometry::RestoreIvimResidualMap(*set));
  ASSERT_EQ(set->NumLayers(), 5);
  EXPECT_EQ(set->GetLayerVol(4)->name, CString(L"rmse"));
  EXPECT_NEAR(twk::voxelValue(set->GetLayerVol(4)->frame, 1, 1, 1, 0), 0.0, 1e-9);
}

TEST_F(GeometryOperations, TimepointOfVectorRoiPeakMovesEveryView) {
  CVol* vol = makeVolume(FRM_INT, 16, DIM3D{8, 8, 2, 6},
                         [](int x, int y, int, int t) { return x >= 5 && y >= 5 ? 100 - (t - 2) * (t - 2) : 10 * t; });
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  // Without a seed the seed box names what is missing.
  EXPECT_FALSE(twk::geometry::AdvanceToTimepointOfVroiPeak(*set, view));
  EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::ExtractOperSeedBox : At least one seed is expected"));
  const double box[6] = {5, 5, 0, 7, 7, 1};
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, box, 0, 0, "peak"));
  ASSERT_TRUE(twk::geometry::AdvanceToTimepointOfVroiPeak(*set, view));
  EXPECT_EQ(view->CurrentTime(), 2);
  EXPECT_TRUE(doc->IsModified());
  CDrawDoc* flat = docs_.open({twk::testkit::makeLayer(makeVolume(FRM_INT, 16, DIM3D{3, 3, 2, 1}, nullptr))},
                              L"/data/flat.twk");
  EXPECT_FALSE(twk::geometry::AdvanceToTimepointOfVroiPeak(*flat->GetActiveSet(), Documents::viewOf(flat)));
  EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::AdvanceToTimepointOfVroiPeak : 4D volume is required"));
}

TEST_F(GeometryOperations, TimepointOfMaximumSignalOrInfoFollowsTheRoi) {
  // The ROI's mean peaks at t = 7, the whole volume (mostly outside) at t = 3. Both menu rows run
  // through the command table: the Signal row's handler passes mode 1, the Info row mode 0.
  auto value = [](int x, int y, int, int t) { return x < 2 && y < 2 ? (t == 7 ? 90 : 10) : (t == 3 ? 60 : 20); };
  CVol* vol = makeVolume(FRM_INT, 16, DIM3D{8, 8, 2, 10}, value);
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  doc->SetModifiedFlag(false);
  ASSERT_TRUE(TW_DispatchCommand(35231, view));
  EXPECT_EQ(view->CurrentTime(), 3);
  EXPECT_TRUE(doc->IsModified());
  int64_t info = -1;
  ASSERT_TRUE(VA_VolGetTimeOfMaxInfo(vol->frame, nullptr, &info, false));
  ASSERT_TRUE(TW_DispatchCommand(35230, view));
  EXPECT_EQ(view->CurrentTime(), int(info));

  CVol* roi = makeVolume(FRM_ROI, 1, DIM3D{8, 8, 2, 1}, [](int x, int y, int, int) { return x < 2 && y < 2; },
                         L"/data/roi.nii");
  ASSERT_TRUE(set->AddLayer(&roi, 20, 0, 0));
  ASSERT_TRUE(TW_DispatchCommand(35231, view));
  EXPECT_EQ(view->CurrentTime(), 7);
  ASSERT_TRUE(VA_VolGetTimeOfMaxInfo(vol->frame, set->GetLayerVol(1)->frame, &info, false));
  ASSERT_TRUE(twk::geometry::AdvanceToTimepointOfMax(*set, 0, view));
  EXPECT_EQ(view->CurrentTime(), int(info));

  // A 3D document changes nothing and is not marked.
  CDrawDoc* flat = docs_.open({twk::testkit::makeLayer(makeVolume(FRM_INT, 16, DIM3D{3, 3, 2, 1}, nullptr))},
                              L"/data/flat.twk");
  flat->SetModifiedFlag(false);
  EXPECT_TRUE(twk::geometry::AdvanceToTimepointOfMax(*flat->GetActiveSet(), 1, Documents::viewOf(flat)));
  EXPECT_FALSE(flat->IsModified());
  EXPECT_EQ(Documents::viewOf(flat)->CurrentTime(), 0);
}

TEST_F(GeometryOperations, Basic4DGradientLayerAndRefusals) {
  CVol* vol = makeVolume(FRM_INT, 16, DIM3D{4, 3, 2, 3}, [](int x, int, int, int t) { return 3 * x + 2 * t; });
  for (int t = 0; t < 3; ++t) vol->dyn[t].time = 10.0 * t;
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  ASSERT_TRUE(twk::geometry::Basic4Dgradient(*set));
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetActive(), 1);
  EXPECT_NEAR(twk::voxelValue(set->GetLayerVol(1)->frame, 1, 1, 1, 1), std::sqrt(9 + 0.04), 1e-12);
  CDrawDoc* flat = docs_.open({twk::testkit::makeLayer(makeVolume(FRM_INT, 16, DIM3D{3, 3, 2, 1}, nullptr))},
                              L"/data/flat.twk");
  EXPECT_FALSE(twk::geometry::Basic4Dgradient(*flat->GetActiveSet()));
  EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::Basic4Dgradient : 4D volume is required"));
}

TEST_F(GeometryOperations, NewDynamicRowsAreAvailable) {
  for (const auto& [menu, path] : std::vector<std::pair<const char*, const char*>>{
           {"Dynamic Analysis", "Extrapolate Multi-echo volume into TE=0"},
           {"Dynamic Analysis", "Basic 4D Gradient"},
           {"System", "Test > Restore IVIM Residual Map (Model 18)"},
           {"Dynamic Analysis", "Image Gradient Average over Time"},
           {"Workflows", "Breast BPE map analysis > BPE Slope Map Generation and Report"},
           {"Volume", "Multiscale Texture Gradient with 4D Max"},
           {"Transform", "Rotate Active layer using sector"},
           {"Transform", "Translate Active layer using vector"},
           {"Volume", "Advance to > Timepoint of Vector ROI peak"}})
    EXPECT_TRUE(TW_RowAvailable(TW_FindCommandRow(rowId(menu, path)))) << path;
}

TEST_F(GeometryOperations, LineGuideMovesNeedTheirPolylineAndEachLayerCanBeUndone) {
  CVol* a = makeVolume(FRM_INT, 16, DIM3D{12, 10, 1, 1}, [](int x, int y, int, int) { return 1 + x + 20 * y; });
  CVol* b = makeVolume(FRM_INT, 16, DIM3D{12, 10, 1, 1}, [](int x, int, int, int) { return 500 + x; }, L"/data/b.nii");
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(a), twk::testkit::makeLayer(b)});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  const std::vector<double> originalA = voxels(a->frame), originalB = voxels(b->frame);
  set->position = DRECT{0, 0, 120, 100};  // the set's place in the world
  // A guide through voxel centres, in the view's world coordinates.
  auto guide = [&](std::vector<DPOINT3D> voxelPoints) {
    const double plane[3] = {0, 0, 0};
    auto* poly = new CDrawPoly(1, int(voxelPoints.size()), false, 0, false, 0, plane);
    poly->pointsPerContour[0] = int(voxelPoints.size());
    for (size_t i = 0; i < voxelPoints.size(); ++i) {
      const DPOINT3D& p = voxelPoints[i];
      const DRECT3D box{p.x, p.y, p.z, p.x, p.y, p.z};
      DRECT r;
      EXPECT_TRUE(set->VolBoxToWorldRect(view, &box, 0, &r));
      poly->points[i] = DPOINT{(r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2};
    }
    CDrawObj* obj = poly;
    doc->AddObject(&obj, true);
    doc->selection = {poly};
    return poly;
  };
  TW_EditOptions().defaultInterpolation = VA_INTERP_NEAREST;
  // Nothing selected, a three-point guide for the shift, a two-point one for the sector.
  doc->selection.clear();
  EXPECT_FALSE(twk::geometry::TranslateUsingLineGuide(*set, view));
  EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::TranslateUsingLineGuide : Polyline object should be selected"));
  EXPECT_FALSE(twk::geometry::RotateUsingLineGuides(*set, view));
  EXPECT_EQ(ui_.lastMessage(),
            CString(L"CDrawSet::RotateUsingLineGuides : Single object should be present or selected in the destination document"));
  CDrawPoly* three = guide({{2, 2, 0}, {4, 2, 0}, {4, 4, 0}});
  EXPECT_FALSE(twk::geometry::TranslateUsingLineGuide(*set, view));
  EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::TranslateUsingLineGuide : Single line segment is required"));
  doc->RemoveObject(three);
  delete three;
  // A vector within a voxel moves nothing: the guide stays for another try, no undo step is left and
  // the flag stays as it was (before, the guide was deleted beside "Nothing changed").
  CDrawPoly* still = guide({{2, 2, 0}, {2.2, 2.1, 0}});
  doc->SetModifiedFlag(false);
  const int undoSteps = doc->UndoCount();
  TW_DispatchCommand(rowId("Transform", "Translate Active layer using vector"), view);
  EXPECT_EQ(voxels(a->frame), originalA);
  EXPECT_EQ(voxels(b->frame), originalB);
  EXPECT_EQ(doc->UndoCount(), undoSteps);
  EXPECT_FALSE(doc->IsModified());
  ASSERT_EQ(doc->GetObjectsArray().size(), 1u);
  doc->RemoveObject(still);
  delete still;
  CDrawPoly* two = guide({{2, 2, 0}, {5, 3, 0}});
  EXPECT_FALSE(twk::geometry::RotateUsingLineGuides(*set, view));
  EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::RotateUsingLineGuides : Polyline with 3 points is required"));
  EXPECT_EQ(voxels(a->frame), originalA);
  // The shift by (3, 1) moves both marked layers and removes the guide.
  ASSERT_TRUE(twk::geometry::TranslateUsingLineGuide(*set, view)) << ui_.lastMessage().toUtf8();
  EXPECT_EQ(twk::voxelValue(a->frame, 5, 4, 0, 0), 1 + 2 + 20 * 3);
  EXPECT_EQ(twk::voxelValue(b->frame, 5, 4, 0, 0), 502);
  EXPECT_EQ(twk::voxelValue(a->frame, 0, 0, 0, 0), 0);
  EXPECT_EQ(doc->GetObjectsArray().size(), 0u);
  (void)two;
  // One undo record per layer: two steps give both layers back.
  ASSERT_TRUE(doc->Undo());
  ASSERT_TRUE(doc->Undo());
  EXPECT_EQ(voxels(a->frame), originalA);
  EXPECT_EQ(voxels(b->frame), originalB);
  TW_EditOptions().defaultInterpolation = 1;
}

// The two line-guide rows stopped with Esc, in the first layer's resampling, at its last report and
// in the second layer's: every layer holds its voxels, no undo step is left (none that undoes
// nothing), the document keeps its flag and the user's guide stays; no further work begins after
// the Esc, so the program's status bar says that it stopped. Not stopped, both layers move.
TEST_F(GeometryOperations, LineGuideRowsStoppedWithEscChangeNothing) {
  for (const bool rotate : {false, true}) {
    const int row = rowId("Transform", rotate ? "Rotate Active layer using sector" : "Translate Active layer using vector");
    ASSERT_NE(row, 0);
    int perLayer = 0;  // the percent reports of one layer's move
    for (const int escAt : {-1, 0, 1, 2, 3}) {
      SCOPED_TRACE(std::string(rotate ? "rotate" : "translate") + ", Esc at " + std::to_string(escAt));
      Documents docs;
      CVol* a = makeVolume(FRM_INT, 16, DIM3D{64, 64, 24, 1}, [](int x, int y, int z, int) { return 1 + x + 20 * y + z; });
      CVol* b = makeVolume(FRM_INT, 16, DIM3D{64, 64, 24, 1}, [](int x, int, int z, int) { return 500 + x + 7 * z; },
                           L"/data/b.nii");
      CDrawDoc* doc = docs.open({twk::testkit::makeLayer(a), twk::testkit::makeLayer(b)});
      CDrawSet* set = doc->GetActiveSet();
      CDrawView* view = Documents::viewOf(doc);
      const std::vector<double> originalA = voxels(a->frame), originalB = voxels(b->frame);
      set->position = DRECT{0, 0, 640, 640};  // the set's place in the world
      const std::vector<DPOINT3D> points = rotate ? std::vector<DPOINT3D>{{40, 30, 12}, {30, 30, 12}, {30, 40, 12}}
                                                  : std::vector<DPOINT3D>{{20, 20, 12}, {23, 21, 12}};
      const double plane[3] = {0, 0, 0};
      auto* guide = new CDrawPoly(1, int(points.size()), false, 0, false, 0, plane);
      guide->pointsPerContour[0] = int(points.size());
      for (size_t i = 0; i < points.size(); ++i) {
        const DRECT3D box{points[i].x, points[i].y, points[i].z, points[i].x, points[i].y, points[i].z};
        DRECT r;
        ASSERT_TRUE(set->VolBoxToWorldRect(view, &box, 0, &r));
        guide->points[i] = DPOINT{(r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2};
      }
      CDrawObj* obj = guide;
      doc->AddObject(&obj, true);
      doc->selection = {guide};
      doc->SetModifiedFlag(false);
      const int undo = doc->UndoCount();
      // Esc in the first layer's move, at its last report, in the second's.
      const int reports = escAt <= 0 ? escAt : escAt == 1 ? perLayer / 2 : escAt == 2 ? perLayer - 1 : perLayer + perLayer / 2;
      bool pressed = false;
      int begunAfter = 0, endedAfter = 0;
      {
        twk::testing::EscAfterReports esc(reports);
        TW_DispatchCommand(row, view);
        pressed = esc.Pressed();
        begunAfter = esc.BegunAfter();
        endedAfter = esc.EndedAfter();
        if (escAt < 0) perLayer = esc.Reports() / 2;
      }
      if (escAt < 0) {
        ASSERT_GT(perLayer, 2) << ui_.lastMessage().toUtf8();
        EXPECT_NE(voxels(a->frame), originalA);
        EXPECT_NE(voxels(b->frame), originalB);
        EXPECT_TRUE(doc->IsModified());
        EXPECT_EQ(doc->UndoCount(), undo + 2);
        EXPECT_TRUE(doc->GetObjectsArray().empty());
        continue;
      }
      ASSERT_TRUE(pressed);
      EXPECT_EQ(begunAfter, 0);
      EXPECT_GE(endedAfter, 1);
      EXPECT_EQ(voxels(a->frame), originalA);
      EXPECT_EQ(voxels(b->frame), originalB);
      EXPECT_EQ(doc->UndoCount(), undo);
      EXPECT_FALSE(doc->IsModified());
      EXPECT_EQ(doc->GetObjectsArray().size(), 1u);
    }
  }
}

TEST_F(GeometryOperations, GradientOfTheAverageOverTimeIsDrawnInsideTheRoi) {
  CVol* vol = makeVolume(FRM_INT, 16, DIM3D{6, 5, 1, 3}, [](int x, int, int, int t) { return 10 + 2 * x + t; });
  CVol* roi = makeVolume(FRM_ROI, 1, DIM3D{6, 5, 1, 1}, [](int x, int y, int, int) { return x >= 2 && x <= 3 && y == 2; },
                         L"/data/roi.nii");
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  // Without an ROI nothing happens.
  EXPECT_FALSE(twk::geometry::ImageGradientAverageOverTime(*set, view));
  EXPECT_EQ(set->NumLayers(), 1);
  ASSERT_TRUE(set->AddLayer(&roi, 20, 0, 0));
  ASSERT_TRUE(twk::geometry::ImageGradientAverageOverTime(*set, view));
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_EQ(twk::voxelValue(set->GetLayerVol(2)->frame, 4, 0, 0, 0), 8.0);  // mean 19 less the smallest 11
  EXPECT_EQ(doc->GetObjectsArray().size(), 2u);  // one per ROI voxel
}

TEST_F(GeometryOperations, BreastEnhancementMapIsAddedAndItsReportShown) {
  CVol* vol = makeVolume(FRM_INT, 16, DIM3D{8, 2, 1, 3}, [](int x, int, int, int t) { return t == 0 ? 100 : 100 + 10 * x + 6 * (t - 1); });
  for (int t = 0; t < 3; ++t) vol->dyn[t].time = vol->dyn[t].timeEnd = 60.0 * t;
  CVol* roi = makeVolume(FRM_ROI, 1, DIM3D{8, 2, 1, 1}, [](int, int, int, int) { return 1; }, L"/data/breast.nii");
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(vol), twk::testkit::makeLayer(roi)});
  CDrawSet* set = doc->GetActiveSet();
  set->SetActive(0);
  ui_.answerValues({45});
  ui_.answerMessage(IDNO);
  ASSERT_TRUE(twk::geometry::BPEmapAnalysisAndReport(*set, false));
  ASSERT_EQ(set->NumLayers(), 3);
  // The layer is named as a path: "BPE map _45.0 pct" shows as its title.
  EXPECT_EQ(set->GetLayerVol(2)->name.Find(L"BPE map _45"), 0) << set->GetLayerVol(2)->name.toUtf8();
  EXPECT_NEAR(twk::voxelValue(set->GetLayerVol(2)->frame, 6, 0, 0, 0), 6.0, 1e-9);
  ASSERT_EQ(ui_.shownFileTexts.size(), 1u);
  EXPECT_NE(ui_.shownFileTexts[0].Find(L"16\t0.0320\t6\t0.0120\t37.5000"), -1) << ui_.shownFileTexts[0].toUtf8();
  // An echo-time series is no contrast series.
  for (int t = 0; t < 3; ++t) {
    vol->dyn[t].time = vol->dyn[t].timeEnd = 0;
    vol->dyn[t].echoTime = 0.01 * (t + 1);
  }
  EXPECT_FALSE(twk::geometry::BPEmapAnalysisAndReport(*set, false));
  EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::BPEmapAnalysisAndReport : Time dynamic dimension is required"));
}

TEST_F(GeometryOperations, TextureGradientMaximumOverTimeLayer) {
  CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{10, 8, 4, 2}, [](int x, int, int, int t) { return x < 5 ? 10.0 : 40.0 + t; },
                         L"/data/kidney.nii");
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  // Metric, weights, magnitude, coefficient, low and high radius (1.5 snaps to sqrt(2)).
  ui_.answerValues({0, 0, 0, 1.0, 1.0, 1.5});
  ASSERT_TRUE(twk::geometry::AggregateGrad4D(*set));
  EXPECT_NEAR(g_UralGradParms.highRadius, std::sqrt(2.0), 1e-12);
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetLayerVol(1)->name, CString(L"kidney_AggregateGrad4D"));
  EXPECT_EQ(set->GetActive(), 1);
  EXPECT_GT(twk::voxelValue(set->GetLayerVol(1)->frame, 5, 4, 2, 0), 0.0);
  ui_.cancelValues();
  EXPECT_FALSE(twk::geometry::AggregateGrad4D(*set));
  EXPECT_EQ(set->NumLayers(), 2);
}

namespace {

// The ROI of the short-axis test: an ellipse of semi-axes 12 and 5 voxels turned by 30 degrees about
// (23.3, 19.6), on every slice; the signal rises along x so that it pulls the centre to the right.
bool inEllipse(int x, int y) {
  const double a = 30 * 3.14159265358979323846 / 180, dx = x + 0.5 - 23.3, dy = y + 0.5 - 19.6;
  const double u = dx * std::cos(a) + dy * std::sin(a), v = -dx * std::sin(a) + dy * std::cos(a);
  return u * u / 144 + v * v / 25 <= 1;
}

}  // namespace

// The command without menu text: for each marked ROI a line through the view's slice along the
// short axis of its signal-weighted shape, centred on its weighted centre of mass, in the ROI's
// colour; numpy's weighted covariance (its eigenvector of the smaller eigenvalue) gives the same
// centre and direction. Film view is refused, and so is an ROI over no signal.
TEST_F(GeometryOperations, ShortAxisRowDrawsTheSignalWeightedShortAxisThroughTheCurrentSlice) {
  const DIM3D dims{48, 40, 3, 1};
  CVol* signal = makeVolume(FRM_INT, 16, dims, [](int x, int, int, int) { return 100 + 4 * x; }, L"/data/signal.nii");
  CVol* roi = makeVolume(FRM_ROI, 1, dims, [](int x, int y, int, int) { return inEllipse(x, y); }, L"/data/ellipse.im");
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(signal), twk::testkit::makeLayer(roi)});
  CDrawSet* set = doc->GetActiveSet();
  set->GetLayer(1)->filter.roiColor = 0x00C08040;
  CDrawView* view = Documents::viewOf(doc);
  VA_VOLPROJ* p = set->FindViewProjection(view);
  ASSERT_NE(p, nullptr);
  p->filmView = 0;  // one slice shown
  p->slice = 1;
  const size_t objects = doc->objects.size();
  ASSERT_TRUE(TW_DispatchCommand(36427, view));
  ASSERT_EQ(doc->objects.size(), objects + 1) << ui_.lastMessage().toUtf8();
  auto* line = static_cast<CDrawPoly*>(doc->objects.back());
  ASSERT_EQ(line->kind, DRAWOBJ_POLY);
  ASSERT_EQ(line->NumPoints(), 2);
  EXPECT_EQ(line->slice, 1);
  EXPECT_EQ(line->style.lineColor, 0x00C08040u);
  // Back to voxel coordinates of the unturned view (1 mm voxels): x from the left, y down.
  const double x0 = line->points[0].x - view->worldLeft, y0 = view->worldTop - line->points[0].y;
  const double x1 = line->points[1].x - view->worldLeft, y1 = view->worldTop - line->points[1].y;
  EXPECT_NEAR(std::hypot(x1 - x0, y1 - y0), 48, 1e-9);  // the larger side of the ROI
  const std::string script = R"(import numpy as np
a = np.deg2rad(30); x, y = np.meshgrid(np.arange(48) + 0.5, np.arange(40) + 0.5, indexing='ij')
dx, dy = x - 23.3, y - 19.6
u, v = dx * np.cos(a) + dy * np.sin(a), -dx * np.sin(a) + dy * np.cos(a)
m = u * u / 144 + v * v / 25 <= 1
w = np.where(m, 100 + 4 * (x - 0.5), 0.0)
cx, cy = (w * x).sum() / w.sum(), (w * y).sum() / w.sum()
c = np.cov(np.vstack([x[m], y[m]]), aweights=w[m], bias=True)
vals, vecs = np.linalg.eigh(c)
s = vecs[:, 0]
print('%.12f %.12f %.12f %.12f' % (cx, cy, s[0], s[1]))
)";
  const std::string file = (twk::testing::testFolder("short_axis") / "axis.py").string();
  std::ofstream(file) << script;
  FILE* pipe = popen(("/usr/bin/python3 " + file).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  double cx = 0, cy = 0, sx = 0, sy = 0;
  ASSERT_EQ(std::fscanf(pipe, "%lf %lf %lf %lf", &cx, &cy, &sx, &sy), 4);
  pclose(pipe);
  EXPECT_NEAR((x0 + x1) / 2, cx, 1e-6);
  EXPECT_NEAR((y0 + y1) / 2, cy, 1e-6);
  EXPECT_GT(cx, 23.3 + 0.2);  // the brighter right side pulls the centre
  // The line runs along numpy's short axis (either way round).
  const double ux = (x1 - x0) / 48, uy = (y1 - y0) / 48;
  EXPECT_NEAR(std::fabs(ux * sx + uy * sy), 1.0, 1e-6);

  // Film view is refused.
  p->filmView = 1;
  ui_.clear();
  EXPECT_TRUE(TW_DispatchCommand(36427, view));
  EXPECT_EQ(ui_.lastMessage(), L"CDrawSet::RoiCurrSliceSymmetryAxis : Film View is not allowed");
  EXPECT_EQ(doc->objects.size(), objects + 1);

  // An ROI over no signal above 0 (all zero here) has no axis: the row says so and draws nothing
  // (it ended without a word).
  p->filmView = 0;
  std::memset(signal->frame->data, 0, size_t(PR_FrameMemSize(signal->frame)));
  ui_.clear();
  EXPECT_TRUE(TW_DispatchCommand(36427, view));
  EXPECT_EQ(ui_.lastMessage(), L"CDrawSet::RoiCurrSliceSymmetryAxis : /data/ellipse.im : no voxel of the ROI has signal above 0");
  EXPECT_EQ(doc->objects.size(), objects + 1);
}

// The short-axis row over two marked ROIs, stopped with Esc after the first one's axis or failing at
// an empty second one: the first axis goes again, and the document keeps its objects and its flag.
TEST_F(GeometryOperations, ShortAxisRowStoppedOrFailingLeavesNoAxis) {
  const DIM3D dims{48, 40, 3, 1};
  for (const bool esc : {true, false}) {
    SCOPED_TRACE(esc ? "Esc before the second ROI" : "an empty second ROI");
    Documents docs;
    CVol* signal = makeVolume(FRM_INT, 16, dims, [](int x, int, int, int) { return 100 + 4 * x; }, L"/data/signal.nii");
    CVol* first = makeVolume(FRM_ROI, 1, dims, [](int x, int y, int, int) { return inEllipse(x, y); }, L"/data/a.im");
    CVol* second = makeVolume(FRM_ROI, 1, dims, [esc](int x, int y, int, int) { return esc && inEllipse(x, y); },
                              L"/data/b.im");
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(signal), twk::testkit::makeLayer(first), twk::testkit::makeLayer(second)});
    CDrawView* view = Documents::viewOf(doc);
    doc->GetActiveSet()->SetActive(1);  // the operand among the two ROIs
    VA_VOLPROJ* p = doc->GetActiveSet()->FindViewProjection(view);
    ASSERT_NE(p, nullptr);
    p->filmView = 0;
    p->slice = 1;
    doc->SetModifiedFlag(false);
    const std::vector<CDrawObj*> objects = doc->objects;
    bool pressed = false;
    {
      // The progress reports one step a layer: Esc with the third, before the second ROI.
      twk::testing::EscAfterReports stop(esc ? 2 : -1);
      TW_DispatchCommand(36427, view);
      pressed = stop.Pressed();
    }
    EXPECT_EQ(pressed, esc);
    if (!esc) {
      EXPECT_EQ(ui_.lastMessage(), CString(L"CDrawSet::RoiCurrSliceSymmetryAxis : /data/b.im : no voxel of the ROI has signal above 0"));
    }
    EXPECT_EQ(doc->objects, objects);
    EXPECT_FALSE(doc->IsModified());
  }
}
