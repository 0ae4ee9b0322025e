// Thresholds to ROI: local Otsu against scikit-image's filters.rank.otsu run by Debian's Python on
// the same levels and window, the histogram split threshold, the signal-to-gradient mask and the
// live split, on phantoms with known truth.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "PythonRun.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "roi/RoiStatistics.h"
#include "roi/Thresholds.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

bool runPython(const std::string& script) {
  return twk::testing::runPython(twk::testing::testFile("twk_thresholds.py"), script);
}

}  // namespace

// A shaded two-class phantom: discs of 150 on a background of 60, both shaded by a ramp of 70
// across x, with noise. Local Otsu (radius 5) finds the discs, and agrees with scikit-image.
TEST(Thresholds, LocalOtsuFindsShadedDiscsAsScikitImageDoes) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const int w = 64, h = 48, d = 2;
  std::vector<double> v(size_t(w) * h * d);
  std::vector<uint8_t> truth(v.size());
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 4.0);
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Discs of radius 4 on a 12-pixel grid: every window of radius 5 sees both classes.
        const int cx = (x / 12) * 12 + 6, cy = (y / 12) * 12 + 6;
        const bool disc = (x - cx) * (x - cx) + (y - cy) * (y - cy) <= 16;
        const size_t i = (size_t(z) * h + y) * w + x;
        truth[i] = disc;
        v[i] = (disc ? 150.0 : 60.0) + 70.0 * x / (w - 1) + noise(rng);
      }
  FramePtr volume(VA_CreateVol(v.data(), 64, w, h, d, 1));
  VA_ADAPTIVETHR record;
  record.radius = 5.0;
  FramePtr roi(VA_LocalOtzuThresholdToROI(&record, volume.get(), nullptr, 0, true));
  ASSERT_TRUE(roi.get());
  int64_t a = 0, b = 0, both = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const int x = int(i % w), y = int((i / w) % h), z = int(i / (size_t(w) * h));
    const bool r = twk::roiBit(roi.get(), x, y, z, 0);
    a += r;
    b += truth[i];
    both += r && truth[i];
  }
  EXPECT_GE(2.0 * double(both) / double(a + b), 0.95);

  // The same levels through scikit-image.
  const std::string dir = twk::testing::testFolder().string() + "/";
  {
    std::ofstream out(dir + "twk_otsu_in.raw", std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(double)));
  }
  ASSERT_TRUE(runPython("import numpy as np\nfrom skimage.filters import rank\nfrom skimage.morphology import disk\n"
                        "v = np.fromfile('" + dir + "twk_otsu_in.raw', dtype=np.float64).reshape((" +
                        std::to_string(d) + "," + std::to_string(h) + "," + std::to_string(w) + "))\n"
                        "lv = np.clip(np.rint((v - v.min()) / (v.max() - v.min()) * 255), 0, 255).astype(np.uint8)\n"
                        "m = np.stack([lv[z] >= rank.otsu(lv[z], disk(5)) for z in range(lv.shape[0])])\n"
                        "m.astype(np.uint8).tofile('" + dir + "twk_otsu_out.raw')\n"));
  std::vector<uint8_t> reference(v.size());
  std::ifstream in(dir + "twk_otsu_out.raw", std::ios::binary);
  in.read(reinterpret_cast<char*>(reference.data()), std::streamsize(reference.size()));
  ASSERT_TRUE(in);
  int64_t same = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const int x = int(i % w), y = int((i / w) % h), z = int(i / (size_t(w) * h));
    same += twk::roiBit(roi.get(), x, y, z, 0) == (reference[i] != 0);
  }
  EXPECT_GE(double(same) / double(v.size()), 0.98);

  record.radius = 0.5;
  EXPECT_FALSE(VA_LocalOtzuThresholdToROI(&record, volume.get(), nullptr, 0, true));
  EXPECT_EQ(ui.lastMessage(), CString(L"VA_LocalOtzuThresholdToROI : Radius should be at least 1"));
}

// Local Otsu on a shaded phantom whose columns x >= 40 are undefined (NaN, the void value, either
// infinity; the integer void in a 32-bit frame): no undefined voxel is in the ROI, and on the
// defined columns the ROI is the ROI of those columns cut out as a volume of their own (undefined
// voxels in no window). The zero level once gave them to every window and to the ROI.
TEST(Thresholds, LocalOtsuLeavesUndefinedVoxelsOutOfEveryWindowAndTheRoi) {
  const int w = 64, h = 48, d = 2, defined = 40;
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 4.0);
  std::vector<double> v(size_t(w) * h * d);
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int cx = (x / 12) * 12 + 6, cy = (y / 12) * 12 + 6;
        const bool disc = (x - cx) * (x - cx) + (y - cy) * (y - cy) <= 16;
        v[(size_t(z) * h + y) * w + x] = std::round((disc ? 150.0 : 60.0) + 70.0 * x / (w - 1) + noise(rng));
      }
  VA_ADAPTIVETHR record;
  record.radius = 5.0;
  const struct {
    const char* name;
    int bpv;
    double undefined;
  } cases[] = {{"NaN", 64, std::nan("")}, {"void", 64, 1e60}, {"+Inf", 64, HUGE_VAL}, {"-Inf", 64, -HUGE_VAL},
               {"integer void", 32, double(VOID_INT_VALUE)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> cut(size_t(defined) * h * d), masked(v);
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const size_t i = (size_t(z) * h + y) * w + x;
          if (x < defined) cut[(size_t(z) * h + y) * defined + x] = v[i];
          else masked[i] = c.undefined;
        }
    auto frameOf = [&](const std::vector<double>& values, int width) {
      if (c.bpv == 64) return VA_CreateVol(values.data(), 64, width, h, d, 1);
      std::vector<uint32_t> ints(values.begin(), values.end());
      return VA_CreateVol(ints.data(), 32, width, h, d, 1);
    };
    FramePtr whole(frameOf(masked, w)), part(frameOf(cut, defined));
    FramePtr roi(VA_LocalOtzuThresholdToROI(&record, whole.get(), nullptr, 0, false));
    FramePtr own(VA_LocalOtzuThresholdToROI(&record, part.get(), nullptr, 0, false));
    ASSERT_TRUE(roi.get() && own.get());
    int64_t inside = 0;
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const bool r = twk::roiBit(roi.get(), x, y, z, 0);
          inside += r;
          if (x >= defined) ASSERT_FALSE(r) << x << "," << y << "," << z;
          else ASSERT_EQ(r, twk::roiBit(own.get(), x, y, z, 0)) << x << "," << y << "," << z;
        }
    EXPECT_GT(inside, 200);
  }
}

// A disk that reaches across the slice from every voxel is the whole slice: any radius from the
// slice's diagonal on, however large, thresholds each slice at its global Otsu level.
TEST(Thresholds, LocalOtsuWiderThanTheSliceIsTheSlicesOwnOtsu) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const int w = 12, h = 9, d = 2;
  std::vector<double> v(size_t(w) * h * d);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> value(0.0, 1000.0);
  for (double& x : v) x = value(rng);
  FramePtr volume(VA_CreateVol(v.data(), 64, w, h, d, 1));
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::vector<uint8_t> levels(v.size());
  const double scale = 255.0 / (*hi - *lo);
  for (size_t i = 0; i < v.size(); ++i) levels[i] = uint8_t(std::clamp(std::lround((v[i] - *lo) * scale), 0L, 255L));
  for (double radius : {15.0, 46341.0, 1e9, 1e300}) {
    SCOPED_TRACE(radius);
    VA_ADAPTIVETHR record;
    record.radius = radius;
    FramePtr roi(VA_LocalOtzuThresholdToROI(&record, volume.get(), nullptr, 0, true));
    ASSERT_TRUE(roi.get());
    for (int z = 0; z < d; ++z) {
      int32_t histogram[256] = {};
      for (int i = 0; i < w * h; ++i) ++histogram[levels[size_t(z) * w * h + size_t(i)]];
      const int level = VA_OtsuLevel256(histogram);
      for (int i = 0; i < w * h; ++i)
        ASSERT_EQ(twk::roiBit(roi.get(), i % w, i / w, z, 0), levels[size_t(z) * w * h + size_t(i)] >= level)
            << "voxel " << i << " of slice " << z;
    }
  }
}

// Two modes inside an ROI (100 with 60 % of the voxels, 200 with 40 %, within the record's
// default mass and peak ratios), a third one (at 900) outside it: the split falls between the
// ROI's two modes, whatever the outside holds.
TEST(Thresholds, HistogramSplitFallsBetweenTheRoisModes) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const int n = 40;
  std::vector<double> v(size_t(n) * n * n);
  std::mt19937 rng(5);
  std::normal_distribution<double> low(100, 12), high(200, 12), far(900, 10);
  FRAME* roi = PR_FrameCreate(FRM_ROI, 1, DIM3D{n, n, n, 1}, true);
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const size_t i = (size_t(z) * n + y) * n + x;
        if (z >= 30) {
          v[i] = far(rng);
        } else {
          v[i] = x < 24 ? low(rng) : high(rng);
          twk::setRoiBit(roi, x, y, z, 0, true);
        }
      }
  FramePtr volume(VA_CreateVol(v.data(), 64, n, n, n, 1));
  FramePtr mask(roi);
  for (const int method : {VA_HISTSEG_OTSU, VA_HISTSEG_BIGAUSS}) {
    SCOPED_TRACE(method);
    VA_BIMODALSPLIT record;
    double threshold = 0;
    ASSERT_TRUE(VA_VolSegHistSingleThreshold(method, &record, volume.get(), mask.get(), 0, &threshold, true));
    EXPECT_GT(threshold, 130.0);
    EXPECT_LT(threshold, 170.0);
  }
  FramePtr empty(PR_FrameCreate(FRM_ROI, 1, DIM3D{n, n, n, 1}, true));
  double threshold = 0;
  EXPECT_FALSE(VA_VolSegHistSingleThreshold(0, nullptr, volume.get(), empty.get(), 0, &threshold, true));
  EXPECT_EQ(ui.lastMessage(), CString(L"VA_VolSegHistSingleThreshold : ROI is empty"));
}

// The valley split of VA_VolSegHist: two Gaussian classes of 1:9 mass cut at the minimum of their
// mixture density (found here by scanning it), where the masses do not pull the cut as they pull
// Otsu's; the void value and the voxels outside the ROI stay out; three classes are refused.
TEST(Thresholds, ValleySplitCutsAtTheMinimumOfTheMixture) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const int n = 60;
  std::vector<double> v(size_t(n) * n * n);
  std::mt19937 rng(11);
  std::normal_distribution<double> low(100, 12), high(200, 12);
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{n, n, n, 1}, true));
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const size_t i = (size_t(z) * n + y) * n + x;
        if (z >= 50) {
          v[i] = x % 2 ? 5000 : 1e60;  // outside the ROI, or void
          if (x % 2 == 0) twk::setRoiBit(roi.get(), x, y, z, 0, true);
          continue;
        }
        v[i] = x < 6 ? low(rng) : high(rng);
        twk::setRoiBit(roi.get(), x, y, z, 0, true);
      }
  FramePtr volume(VA_CreateVol(v.data(), 64, n, n, n, 1));
  double valley = 100, lowest = 1e300;
  for (double t = 100; t <= 200; t += 0.01) {
    const double p = 0.1 * std::exp(-0.5 * (t - 100) * (t - 100) / 144) + 0.9 * std::exp(-0.5 * (t - 200) * (t - 200) / 144);
    if (p < lowest) lowest = p, valley = t;
  }
  double* cuts = VA_VolSegHist(volume.get(), roi.get(), 0, VA_HISTSEG_VALLEY, 2, nullptr, 1e60, 256, true);
  ASSERT_TRUE(cuts);
  const double width = (cuts[2] - cuts[0]) / 256;
  EXPECT_LT(cuts[2], 400.0);  // neither 5000 nor the void value entered
  EXPECT_NEAR(cuts[1], valley, std::max(3 * width, 4.0));  // the smoothing widens the classes a little
  pf_free(&cuts);
  EXPECT_FALSE(VA_VolSegHist(volume.get(), roi.get(), 0, VA_HISTSEG_VALLEY, 3, nullptr, 1e60, 256, true));
  EXPECT_EQ(ui.lastMessage(), CString(L"VA_SegHist : The valley split needs two segments"));
}

TEST(Thresholds, SignalOverGradientKeepsFlatTissueAndDropsEdgesAndBackground) {
  // A 9 x 9 x 1 slice: 100 inside x 2..6, 0 outside; a ramp would give s / |g| = x / 1.
  std::vector<double> v(81, 0.0);
  for (int y = 0; y < 9; ++y)
    for (int x = 2; x <= 6; ++x) v[size_t(y) * 9 + x] = 100;
  FramePtr volume(VA_CreateVol(v.data(), 64, 9, 9, 1, 1));
  uint8_t* mask = VA_VolSignalOverGradMask(volume.get(), 0, 1.5);
  ASSERT_TRUE(mask);
  // Interior: gradient 0, kept; the border columns x = 2 and 6: s = 100, |g| = 50 -> 100 >= 75, kept;
  // background: s = 0, dropped.
  for (int x = 0; x < 9; ++x) EXPECT_EQ(mask[4 * 9 + x], x >= 2 && x <= 6 ? 1 : 0) << x;
  pf_free(&mask);
  mask = VA_VolSignalOverGradMask(volume.get(), 0, 2.5);  // 100 < 2.5 * 50: the border columns go
  ASSERT_TRUE(mask);
  for (int x = 0; x < 9; ++x) EXPECT_EQ(mask[4 * 9 + x], x >= 3 && x <= 5 ? 1 : 0) << x;
  pf_free(&mask);
  EXPECT_FALSE(VA_VolSignalOverGradMask(volume.get(), 1, 0.1));
}

TEST(Thresholds, LiveSplitSharesTheMaskAtTheThreshold) {
  const double values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  FramePtr up(PR_FrameCreate(FRM_ROI, 1, DIM3D{2, 2, 2, 1}, true));
  for (int i = 0; i < 7; ++i) twk::setRoiBit(up.get(), i % 2, (i / 2) % 2, i / 4, 0, true);  // not the last voxel
  FramePtr low(VA_VolClone(up.get()));
  ASSERT_TRUE(VA_ThresholdVol(values, 4.0, up.get(), low.get()));
  int64_t nUp = 0, nLow = 0;
  for (int i = 0; i < 8; ++i) {
    const bool u = twk::roiBit(up.get(), i % 2, (i / 2) % 2, i / 4, 0), l = twk::roiBit(low.get(), i % 2, (i / 2) % 2, i / 4, 0);
    EXPECT_FALSE(u && l);
    EXPECT_EQ(u, i < 7 && values[i] >= 4.0) << i;
    nUp += u;
    nLow += l;
  }
  EXPECT_EQ(nUp, 4);
  EXPECT_EQ(nLow, 3);
}
