// The brain FDG PET commands on a 4D PET phantom: 20 frames of a brain with three hot spheres, still
// until frame 7 and under a known rigid motion per frame from frame 8 on; motion correction from
// the shown time point, the motion-correction mask from an atlas, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "AutofocusPresets.h"
#include "BrainFdgOperations.h"
#include "CommandTable.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "Vol.h"
#include "VolProj.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using twk::optest::Documents;

namespace {

constexpr int kW = 40, kH = 44, kD = 26, kT = 20;
constexpr double kSpc = 2.0;
constexpr double kSpheres[3][3] = {{10.0, 12.0, 6.0}, {-12.0, -8.0, 5.0}, {4.0, -14.0, -8.0}};

struct Motion {
  double rx, ry, rz, tx, ty, tz;  // degrees about x, y, z (about the grid centre), then mm
};

// The motion of frame t: none before frame 8, then a different one per frame (up to 4 mm, 4 deg).
Motion motionOf(int t) {
  if (t < 8) return {0, 0, 0, 0, 0, 0};
  const double k = t - 7;
  return {4.0 * std::sin(k), -3.0 * std::cos(0.7 * k), 3.5 * std::sin(1.3 * k), 4.0 * std::cos(k), -3.0 * std::sin(0.9 * k),
          2.5 * std::sin(1.7 * k)};
}

void rotation(const Motion& m, double r[3][3]) {
  const double a = m.rx * M_PI / 180, b = m.ry * M_PI / 180, c = m.rz * M_PI / 180;
  const double rx[3][3] = {{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}};
  const double ry[3][3] = {{std::cos(b), 0, std::sin(b)}, {0, 1, 0}, {-std::sin(b), 0, std::cos(b)}};
  const double rz[3][3] = {{std::cos(c), -std::sin(c), 0}, {std::sin(c), std::cos(c), 0}, {0, 0, 1}};
  double t[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      t[i][j] = 0;
      for (int k = 0; k < 3; ++k) t[i][j] += ry[i][k] * rx[k][j];
    }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      r[i][j] = 0;
      for (int k = 0; k < 3; ++k) r[i][j] += rz[i][k] * t[k][j];
    }
}

// Millimetres of a voxel about the grid centre.
void mmOf(int x, int y, int z, double p[3]) {
  p[0] = (x - (kW - 1) / 2.0) * kSpc;
  p[1] = (y - (kH - 1) / 2.0) * kSpc;
  p[2] = (z - (kD - 1) / 2.0) * kSpc;
}

// Where a point of the still head lies in frame t.
void moved(int t, const double q[3], double p[3]) {
  const Motion m = motionOf(t);
  double r[3][3];
  rotation(m, r);
  const double tr[3] = {m.tx, m.ty, m.tz};
  for (int i = 0; i < 3; ++i) p[i] = r[i][0] * q[0] + r[i][1] * q[1] + r[i][2] * q[2] + tr[i];
}

// The still head's value at q (mm about the centre): brain 1000, hot spheres 3000, background 0.
double still(const double q[3]) {
  for (const auto& s : kSpheres)
    if (std::hypot(q[0] - s[0], q[1] - s[1], q[2] - s[2]) <= 5.0) return 3000;
  const double e = std::pow(q[0] / 30, 2) + std::pow(q[1] / 34, 2) + std::pow(q[2] / 20, 2);
  return e <= 1 ? 1000 : 0;
}

// The PET: frame t shows the head moved by motionOf(t), 16-bit integers, uptake growing 2 % per frame.
CVol* petPhantom() {
  CVol* vol = twk::testkit::makeVol(FRM_INT, kW, kH, kD, kT, L"/data/pet.nii", MODALITY_PET, 16);
  vol->spc = SPC{kSpc, kSpc, kSpc};
  for (int t = 0; t < kT; ++t) {
    const Motion m = motionOf(t);
    double r[3][3];
    rotation(m, r);
    const double tr[3] = {m.tx, m.ty, m.tz};
    for (int z = 0; z < kD; ++z)
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          double p[3], d[3], q[3];
          mmOf(x, y, z, p);
          for (int i = 0; i < 3; ++i) d[i] = p[i] - tr[i];
          for (int i = 0; i < 3; ++i) q[i] = r[0][i] * d[0] + r[1][i] * d[1] + r[2][i] * d[2];  // R^T
          // Noise of -10 .. 10 from a hash of the voxel, clipped at 0.
          const uint32_t h = (uint32_t(x) * 73856093u) ^ (uint32_t(y) * 19349663u) ^ (uint32_t(z) * 83492791u) ^
                             (uint32_t(t) * 2654435761u);
          const double noise = double(h % 21u) - 10.0;
          twk::setVoxelValue(vol->frame, x, y, z, t, std::max(0.0, std::round(still(q) * (1.0 + 0.02 * t)) + noise));
        }
  }
  return vol;
}

// An ROI of the still brain grown by grow mm (moved as frame t).
CVol* brainRoi(int t, double grow) {
  CVol* vol = twk::testkit::makeVol(FRM_ROI, kW, kH, kD, 1, L"/data/brain mask", MODALITY_PET);
  vol->spc = SPC{kSpc, kSpc, kSpc};
  const Motion m = motionOf(t);
  double r[3][3];
  rotation(m, r);
  const double tr[3] = {m.tx, m.ty, m.tz};
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        double p[3], d[3], q[3];
        mmOf(x, y, z, p);
        for (int i = 0; i < 3; ++i) d[i] = p[i] - tr[i];
        for (int i = 0; i < 3; ++i) q[i] = r[0][i] * d[0] + r[1][i] * d[1] + r[2][i] * d[2];
        const double e = std::pow(q[0] / (30 + grow), 2) + std::pow(q[1] / (34 + grow), 2) + std::pow(q[2] / (20 + grow), 2);
        if (e <= 1) twk::setRoiBit(vol->frame, x, y, z, 0, true);
      }
  return vol;
}

// The centroid (mm) of frame t's voxels above threshold within 9 mm of p.
bool centroid(const FRAME* f, int t, const double p[3], double threshold, double out[3]) {
  double sum[3] = {0, 0, 0}, n = 0;
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        double q[3];
        mmOf(x, y, z, q);
        if (std::hypot(q[0] - p[0], q[1] - p[1], q[2] - p[2]) > 9.0) continue;
        if (twk::voxelValue(f, x, y, z, t) < threshold) continue;
        for (int i = 0; i < 3; ++i) sum[i] += q[i];
        n += 1;
      }
  if (n < 5) return false;
  for (int i = 0; i < 3; ++i) out[i] = sum[i] / n;
  return true;
}

bool sameTimePoint(const FRAME* a, int ta, const FRAME* b, int tb) {
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        if (twk::voxelValue(a, x, y, z, ta) != twk::voxelValue(b, x, y, z, tb)) return false;
  return true;
}

}  // namespace

// The view on frame 8: frames 0 to 8 come out bit-identical, frames 9 to 19 are brought onto
// frame 8 (the hot spheres within 1 mm of where frame 8 has them); the result "_moco" is a 16-bit
// PET like its source with the source's display filter.
TEST(BrainFdg, MotionCorrectionFromTheShownFrameOn) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(petPhantom()), twk::testkit::makeLayer(brainRoi(8, 4.0))});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  set->FindViewProjection(view)->timeIndex = 8;
  set->SetActive(0);
  TW_InitAutofocus4DDefaults();
  VA_AF4D record = g_AF4DPetBrainMask;
  record.saveTimepointTransform = 0;
  ui.answerValues({});
  ASSERT_TRUE(twk::brain::BRAIN_PETFDG_MotionCorrection(*set, view, &record, false)) << ui.lastMessage().toUtf8();
  ASSERT_EQ(set->NumLayers(), 3);
  CVol* source = set->GetLayerVol(0);
  CVol* moco = set->GetLayerVol(2);
  EXPECT_EQ(moco->name, L"pet_moco");
  ASSERT_EQ(moco->frame->type, FRM_INT);
  EXPECT_EQ(moco->frame->bpv, 16);
  ASSERT_EQ(moco->T(), kT);
  const double levelA = set->GetLayer(0)->filter.level, levelB = set->GetLayer(2)->filter.level;
  const double widthA = set->GetLayer(0)->filter.width, widthB = set->GetLayer(2)->filter.width;
  EXPECT_EQ(levelA, levelB);
  EXPECT_EQ(widthA, widthB);
  for (int t = 0; t <= 8; ++t) EXPECT_TRUE(sameTimePoint(moco->frame, t, source->frame, t)) << t;
  for (int t = 9; t < kT; ++t) {
    SCOPED_TRACE(t);
    for (const auto& s : kSpheres) {
      double at8[3], found[3];
      moved(8, s, at8);
      ASSERT_TRUE(centroid(moco->frame, t, at8, 2000 * (1.0 + 0.02 * t), found));
      EXPECT_LT(std::hypot(found[0] - at8[0], found[1] - at8[1], found[2] - at8[2]), 1.0);
    }
  }
}

// The atlas mask: the atlas brain inflated by 3 voxels without the PET's background, one
// component, as "moco target mask"; without an atlas, or without a 4D PET, the refusals.
TEST(BrainFdg, MotionCorrectionMaskFromAnAtlasAndRefusals) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol* atlas = twk::testkit::makeVol(FRM_INT, kW, kH, kD, 1, L"/data/atlas.nii", MODALITY_PET, 16);
  atlas->spc = SPC{kSpc, kSpc, kSpc};
  CVol* brain = brainRoi(0, 0.0);
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        twk::setVoxelValue(atlas->frame, x, y, z, 0, twk::voxelValue(brain->frame, x, y, z, 0) != 0 ? 3 : 0);
  FramePtr truth(VA_VolClone(brain->frame));
  delete brain;
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(petPhantom())});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  EXPECT_FALSE(twk::brain::BRAIN_FDG_MocoMask(*set, view));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::BRAIN_FDG_MocoMask : Brain atlas INT3D is required");
  CVol* atlasVol = atlas;
  ASSERT_TRUE(set->AddLayer(&atlasVol, 100, 0, 0));
  ui.clear();
  ui.answerValuesText({L"3", L"3"});
  ASSERT_TRUE(twk::brain::BRAIN_FDG_MocoMask(*set, view)) << ui.lastMessage().toUtf8();
  CVol* mask = set->GetLayerVol(set->NumLayers() - 1);
  EXPECT_EQ(mask->name, L"moco target mask");
  ASSERT_TRUE(mask->IsROI());
  int64_t inside = 0, brainVoxels = 0;
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const bool in = twk::voxelValue(mask->frame, x, y, z, 0) != 0;
        // The background (0 to 10, below 3 x noise) is never inside; the whole brain is.
        if (in) {
          EXPECT_GT(twk::voxelValue(set->GetLayerVol(0)->frame, x, y, z, 0), 100.0);
        }
        if (twk::voxelValue(truth.get(), x, y, z, 0) != 0) {
          ++brainVoxels;
          inside += in;
        }
      }
  EXPECT_EQ(inside, brainVoxels);

  // A 3D MR is no 4D PET.
  CDrawDoc* mr = docs.open({twk::testkit::makeLayer(twk::testkit::makeVol(FRM_INT, 8, 8, 8, 1, L"/data/mr.nii", MODALITY_MR, 16))});
  ui.clear();
  EXPECT_FALSE(twk::brain::BRAIN_FDG_MocoMask(*mr->GetActiveSet(), Documents::viewOf(mr)));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::BRAIN_FDG_MocoMask : 4D PET volume is required");
  ui.clear();
  VA_AF4D record = g_AF4DPetBrainMask;
  EXPECT_FALSE(twk::brain::BRAIN_PETFDG_MotionCorrection(*mr->GetActiveSet(), Documents::viewOf(mr), &record, false));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::BRAIN_PETFDG_MotionCorrection : PET volume required");
  ui.clear();
  EXPECT_FALSE(twk::brain::BRAIN_FDGDCE_PET_BrainMask(*mr->GetActiveSet(), Documents::viewOf(mr), false));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::BRAIN_FDGDCE_PET_BrainMask : 4D PET volume is required");
}
