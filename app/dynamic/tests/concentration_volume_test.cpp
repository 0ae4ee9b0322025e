// "using T1-map": the whole-volume conversion against the closed form computed by numpy, the
// methods the dialog offers with and without a T1-map layer, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ConcConv.h"
#include "ConcVolume.h"
#include "ConcentrationVolume.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DynExpDialogs.h"
#include "OperationsTestKit.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

namespace fs = std::filesystem;

// These sizes must equal W, H, D and T in the numpy script, because every flat index below, ((t *
// D + z) * H + y) * W + x, assumes the (T, D, H, W) C-order layout the script writes after moving
// the time axis first.
constexpr int W = 6, H = 5, D = 3, T = 12;

// The folder is created on every call, so the script and the readers can use it in any order.
fs::path folder() {
  const fs::path dir = twk::testing::testFolder() / "concentration_volume_test";
  fs::create_directories(dir);
  return dir;
}

// The script writes little-endian doubles ('<f8') and the bytes are copied as they are, so the
// values are right only on a little-endian host. A missing or short file leaves the unread entries
// at 0.0.
std::vector<double> readDoubles(const fs::path& path, size_t n) {
  std::vector<double> v(n);
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(v.data()), std::streamsize(n * sizeof(double)));
  return v;
}

// numpy: SPGR signals (flip 12 degrees, TR 5 ms, r1 4.0) of known concentration curves over a
// voxel-wise T10 map in seconds (one voxel 0, one NaN), and the first-order SPGR inversion of those
// signals with the baseline of the first point (1e60 where the T1 is unusable).
bool makeSeries() {
  // The generator is seeded (3), so each run writes the same series. The voxel with T10 0 and the
  // one with NaN must give 1e60 at every time point. Because the baseline s0 is the first time
  // point, the expected concentration at t = 0 is 0 wherever the T1 can be used.
  const std::string script = R"(
import numpy as np, os
os.chdir(os.environ['OUT'])
W, H, D, T = 6, 5, 3, 12
r = np.random.default_rng(3)
t10 = r.uniform(0.5, 2.0, (D, H, W))
t10[0, 0, 0] = 0.0
t10[1, 2, 3] = np.nan
tt = np.arange(T)
amp = r.uniform(0.1, 1.5, (D, H, W))
c = amp[..., None] * np.where(tt >= 3, (tt - 2) * np.exp(-(tt - 2) / 4.0), 0.0)
a, tr, r1 = np.deg2rad(12.0), 0.005, 4.0
R = np.where(np.isfinite(t10) & (t10 > 0), 1 / np.where(t10 > 0, t10, 1), 1.0)[..., None] + r1 * c
E = np.exp(-tr * R)
s = 1000 * r.uniform(0.8, 1.2, (D, H, W))[..., None] * (1 - E) * np.sin(a) / (1 - np.cos(a) * E)
s0 = s[..., :1]
with np.errstate(all='ignore'):
    e0 = np.exp(-tr / t10)[..., None]
    k = tr * e0 * (1 - np.cos(a)) / ((1 - e0) * (1 - np.cos(a) * e0))
    conc = (s / s0 - 1) / (k * r1)
bad = ~(np.isfinite(t10) & (t10 > 0))
conc[bad] = 1e60
np.moveaxis(s, 3, 0).astype('<f8').tofile('signal.f64')
t10.astype('<f8').tofile('t10.f64')
np.moveaxis(conc, 3, 0).astype('<f8').tofile('conc.f64')
)";
  const fs::path file = folder() / "make.py";
  std::ofstream(file) << script;
  // The script changes into OUT, so its three .f64 files land beside make.py. Success is judged
  // only by the exit status, not by whether the files exist.
  const std::string command = "OUT='" + folder().string() + "' /usr/bin/python3 " + file.string();
  return std::system(command.c_str()) == 0;
}

// SetUp runs makeSeries, so each test rebuilds the files it reads.
class ConcentrationT1map : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeSeries());
  }
  // Clears the dialog callback, because the lambda installed by dialogPicks captures this and must
  // not outlive the fixture.
  void TearDown() override {
    TW_SetConcConvView(nullptr);
  }
  CVol* series() {
    const std::vector<double> s = readDoubles(folder() / "signal.f64", size_t(W) * H * D * T);
    return twk::optest::makeVolume(FRM_REAL, 0, DIM3D{W, H, D, T},
                                    [&](int x, int y, int z, int t) { return s[size_t(((t * D + z) * H + y) * W + x)]; },
                                    L"/data/dce.nii");
  }
  // dims may be larger than the file's grid. A voxel outside W x H x D reads 1.0, so the index
  // never leaves the array. For example, with W + 1 the column x = 6 is all 1.0.
  CVol* t1map(const wchar_t* name, DIM3D dims = DIM3D{W, H, D, 1}) {
    const std::vector<double> m = readDoubles(folder() / "t10.f64", size_t(W) * H * D);
    return twk::optest::makeVolume(FRM_REAL, 0, dims, [&](int x, int y, int z, int) {
      return x < W && y < H && z < D ? m[size_t((z * H + y) * W + x)] : 1.0;
    }, name);
  }
  // The dialog stand-in: remembers the methods offered and picks method 8 with the phantom's
  // values (or cancels).
  void dialogPicks(bool ok) {
    // The returned ok becomes the dialog's result. The flip angle, TR and r1 are the script's
    // values (12 degrees, 0.005, 4.0), so a successful conversion should reproduce the numpy
    // closed form.
    TW_SetConcConvView([this, ok](TW_CONCCONVDLG* dialog) {
      offered_ = dialog->methods;
      dialog->record.method = 8;
      dialog->record.flipAngle = 12.0;
      dialog->record.tr = 0.005;
      dialog->record.r1 = 4.0;
      dialog->record.manualBaseline = 0;
      return ok;
    });
  }

  twk::optest::Documents docs_;
  twk::ScriptedUi ui_;
  // Declared after ui_ because members are initialised in declaration order and this one refers to
  // ui_.
  twk::ScopedUi installed_{ui_};
  twk::testing::PresetSnapshot presets_{g_ConcConvT1map};
  std::vector<int> offered_;
};

TEST_F(ConcentrationT1map, ConvertedLayerEqualsTheClosedFormOfNumpy) {
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(series()), twk::testkit::makeLayer(t1map(L"/data/T1-map.nii"))});
  CDrawSet* set = doc->GetActiveSet();
  set->SetActive(0);
  dialogPicks(true);
  ASSERT_TRUE(twk::dynamic::ConcentrationUsingT1map(*set)) << ui_.lastMessage().toUtf8();
  // With a layer named "T1-map" present, the dialog offers methods 2, 7 and 8.
  EXPECT_EQ(offered_, (std::vector<int>{2, 7, 8}));
  ASSERT_EQ(set->NumLayers(), 3);
  const CVol* conc = set->GetLayerVol(2);
  CString method;
  VA_GetConcentrationName(8, &method);
  // The new layer's name is the series stem "dce" from /data/dce.nii, then " - ", then the
  // method's display name.
  EXPECT_EQ(conc->name, CString(L"dce - ") + method);
  const std::vector<double> expected = readDoubles(folder() / "conc.f64", size_t(W) * H * D * T);
  double worst = 0;
  for (int t = 0; t < T; ++t)
    for (int z = 0; z < D; ++z)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const double want = expected[size_t(((t * D + z) * H + y) * W + x)];
          const double got = twk::voxelValue(conc->frame, x, y, z, t);
          // The unusable-T1 marker is compared exactly. Every other voxel counts towards the
          // largest absolute error, which must stay within 1e-9.
          if (want == 1e60) {
            EXPECT_EQ(got, 1e60) << x << " " << y << " " << z << " " << t;
          } else {
            worst = std::max(worst, std::abs(got - want));
          }
        }
  EXPECT_LE(worst, 1e-9);
}

TEST_F(ConcentrationT1map, WithoutAMapOnlyMethodTwoAndRefusals) {
  // No layer named "T1-map" (the search is case-sensitive): method 2 alone; a cancelled dialog adds
  // nothing.
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(series()), twk::testkit::makeLayer(t1map(L"/data/t1-MAP.nii"))});
  CDrawSet* set = doc->GetActiveSet();
  set->SetActive(0);
  dialogPicks(false);
  EXPECT_FALSE(twk::dynamic::ConcentrationUsingT1map(*set));
  EXPECT_EQ(offered_, std::vector<int>{2});
  EXPECT_EQ(set->NumLayers(), 2);

  // A map of another size (as a document of older files may hold one) is refused before the
  // dialog, naming both sizes.
  set->AppendLayer(twk::testkit::makeLayer(t1map(L"/data/T1-map big.nii", DIM3D{W + 1, H, D, 1})));
  set->SetActive(0);
  offered_.clear();
  EXPECT_FALSE(twk::dynamic::ConcentrationUsingT1map(*set));
  EXPECT_TRUE(offered_.empty());
  // The refused map has the width W + 1 = 7 and the series has 6, which produces "7 x 5 x 3"
  // against "6 x 5 x 3".
  EXPECT_EQ(ui_.lastMessage(),
            CString(L"CDrawSet::ConcentrationUsingT1map : T1 map of 7 x 5 x 3 does not match the volume of 6 x 5 x 3"));
  EXPECT_EQ(set->NumLayers(), 3);

  // The core refuses a method that needs a T1 without a map, and a 3D volume.
  VA_CONCCONV record = VA_ConcConvStartValues(0);
  // Method 8 needs a T1, so the first call without a map must fail. The second call passes the 3D
  // map as the volume and must fail on the missing dynamic dimension.
  record.method = 8;
  EXPECT_EQ(VA_WholeVolumeConcentrationConversion_WithT1map(&record, set->GetLayerVol(0)->frame, nullptr, nullptr, true),
            nullptr);
  EXPECT_EQ(ui_.lastMessage(), CString(L"VA_WholeVolumeConcentrationConversion_WithT1map : T1 map is required"));
  EXPECT_EQ(VA_WholeVolumeConcentrationConversion_WithT1map(&record, set->GetLayerVol(1)->frame, nullptr,
                                                            set->GetLayerVol(1)->frame, true),
            nullptr);
  EXPECT_EQ(ui_.lastMessage(), CString(L"VA_WholeVolumeConcentrationConversion_WithT1map : 4D volume is required"));
}

TEST_F(ConcentrationT1map, OnlyTheRoiIsConvertedAndA3DDocumentIsRefused) {
  // The ROI covers x >= 3. Voxel (1, 1, 1) therefore lies outside and must read 0, while (4, 1, 1)
  // lies inside.
  CVol* roi = twk::optest::makeVolume(FRM_ROI, 1, DIM3D{W, H, D, 1}, [](int x, int, int, int) { return x >= 3; },
                                       L"/data/roi.nii");
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(series()), twk::testkit::makeLayer(t1map(L"/data/T1-map.nii")),
                              twk::testkit::makeLayer(roi)});
  CDrawSet* set = doc->GetActiveSet();
  set->SetActive(0);
  dialogPicks(true);
  ASSERT_TRUE(twk::dynamic::ConcentrationUsingT1map(*set)) << ui_.lastMessage().toUtf8();
  ASSERT_EQ(set->NumLayers(), 4);
  const FRAME* conc = set->GetLayerVol(3)->frame;
  EXPECT_EQ(twk::voxelValue(conc, 1, 1, 1, 6), 0.0);  // outside
  // Time point 6 comes after the script's arrival at tt >= 3, so the concentration is positive. A
  // value below 1e59 shows the voxel's T1 was usable.
  EXPECT_GT(twk::voxelValue(conc, 4, 1, 1, 6), 0.0);  // inside, after the arrival
  EXPECT_LT(twk::voxelValue(conc, 4, 1, 1, 6), 1e59);

  // This document holds only a 3D map and no series, so it is refused before the dialog, offered_
  // stays empty and no layer is added.
  CDrawDoc* flat = docs_.open({twk::testkit::makeLayer(t1map(L"/data/T1-map.nii"))}, L"/data/flat.twk");
  offered_.clear();
  EXPECT_FALSE(twk::dynamic::ConcentrationUsingT1map(*flat->GetActiveSet()));
  EXPECT_TRUE(offered_.empty());
  EXPECT_EQ(flat->GetActiveSet()->NumLayers(), 1);
}

}  // namespace

namespace {

// Counts message pumps until a stop; -1 disables it. The decrement is a post-decrement, so with 1
// the first pump only lowers it to 0. The second pump sees 0 and clears the in-work flag, then
// leaves -1, so no further stop happens.
int pumpsUntilEsc = -1;
bool escAfterPumps(const wchar_t*, bool) {
  if (pumpsUntilEsc >= 0 && pumpsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}

TEST_F(ConcentrationT1map, EscDuringTheConversionAddsNothingAndSaysNothing) {
  CDrawDoc* doc = docs_.open({twk::testkit::makeLayer(series()), twk::testkit::makeLayer(t1map(L"/data/T1-map.nii"))});
  CDrawSet* set = doc->GetActiveSet();
  set->SetActive(0);
  dialogPicks(true);
  MSGBLOCK block;
  block.showMessage = escAfterPumps;
  PR_InitFrameFunctions(&block);
  // The value 1 lets the conversion's start message through and stops it at its first progress
  // report.
  pumpsUntilEsc = 1;  // the start message pumps once, the first progress report stops
  // Taking the total before the run and comparing it afterwards checks that a stopped conversion
  // frees everything it allocated.
  const int64_t before = PR_GetTotalAllocSize();
  ui_.clear();
  EXPECT_FALSE(twk::dynamic::ConcentrationUsingT1map(*set));
  // Resets the counter and installs an empty MSGBLOCK, so later tests no longer call
  // escAfterPumps.
  pumpsUntilEsc = -1;
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
  EXPECT_EQ(set->NumLayers(), 2);
  // A stop by Esc must add no layer and show no message.
  EXPECT_TRUE(ui_.messages.empty());
  EXPECT_EQ(PR_GetTotalAllocSize(), before);
}

}  // namespace
