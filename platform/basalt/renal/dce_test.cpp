// Renal DCE concentration curves against the closed form of the recovery signal: raw series written
// from known T1(t) curves (relaxivity 4.1, TI 300 ms), converted voxel by voxel and by the ROI mean,
// from files and from frames; the identical-time-point search; bad input refused with no file left.

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "io/ImageFiles.h"
#include "renal/DceConcentration.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace fs = std::filesystem;

namespace {

// kTi is the inversion time in seconds (300 ms), kR1 the relaxivity in the recovery exponent, and
// kM0 the M0 of the x < 3 tissue and of the uniform PD frames.
constexpr double kTi = 0.3, kR1 = 4.1, kM0 = 2000.0;
constexpr int kT = 30;
const DIM3D kDims{6, 5, 2, kT};

double conc(int t) {  // a bolus, mmol/L
  const double s = t < 4 ? 0.0 : (t - 4) / 5.0;
  return 1.5 * s * s * std::exp(2.0 - 2.0 * s);
}
// Recovery signal with R1 = 1/T10 + r1 C; at C 0, M0 2000 and T10 1.2 s it gives 2000 (1 -
// e^-0.25), about 442.4, stored as 442.
double signal(double m0, double t10, double c) { return m0 * (1 - std::exp(-kTi * (1 / t10 + kR1 * c))); }

// The tissue: x < 3 has T1 1.2 s and M0 2000, x >= 3 T1 0.9 s and M0 1500 (so that voxel-based and
// mean conversions differ only by the nonlinearity).
double t10Of(int x) { return x < 3 ? 1.2 : 0.9; }
double m0Of(int x) { return x < 3 ? kM0 : 1500.0; }

CString wide(const fs::path& p) { return CString::fromUtf8(p.string()); }

// Writes T time points, x fastest, rounded to 16 bits. Signals never exceed M0 (at most 2000), so
// they fit. The time points lie 2 s apart.
bool writeSeries(const fs::path& path, int T, const std::function<double(int, int, int, int)>& value) {
  DIM3D d = kDims;
  d.t = T;
  std::vector<uint16_t> v(size_t(d.w) * d.h * d.d * T);
  size_t i = 0;
  for (int t = 0; t < T; ++t)
    for (int z = 0; z < d.d; ++z)
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x) v[i++] = uint16_t(std::lround(value(x, y, z, t)));
  std::vector<DYNCRD> dyn(static_cast<size_t>(T));
  // The comma operator sets the start and end times and the inversion time of each time point in
  // one statement.
  for (int t = 0; t < T; ++t) dyn[t].time = dyn[t].timeEnd = 2.0 * t, dyn[t].inversionTime = kTi;
  const SPC spc{1.5, 1.5, 4.0};
  return VA_RAW_VolSaveFile(wide(path), v.data(), 16, &d, -1, &spc, nullptr, nullptr, nullptr, 10000,
                            RAWSAVE_TIMESET_IM, nullptr, nullptr, dyn.data(), false);
}

// A single-time-point 8-bit ROI holding 1 where inside holds and 0 elsewhere.
bool writeRoi(const fs::path& path, const std::function<bool(int, int, int)>& inside) {
  DIM3D d = kDims;
  d.t = 1;
  std::vector<uint8_t> v(size_t(d.w) * d.h * d.d);
  size_t i = 0;
  for (int z = 0; z < d.d; ++z)
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) v[i++] = inside(x, y, z) ? 1 : 0;
  const SPC spc{1.5, 1.5, 4.0};
  return VA_RAW_VolSaveFile(wide(path), v.data(), 8, &d, -1, &spc, nullptr, nullptr, nullptr, 10000, RAWSAVE_SINGLE,
                            nullptr, nullptr, nullptr, false);
}

struct Case {
  fs::path pd, baseline, perfusion, roi;
};

// The PD and baseline series have 3 time points each, the perfusion series kT. The ROI covers rows
// 1 to 3 across all x and z: 36 voxels, half of each tissue.
Case writeCase(const std::string& name) {
  const fs::path folder = twk::testing::testFolder(name);
  Case c{folder / "pd.time", folder / "base.time", folder / "perf.time", folder / "roi.im"};
  EXPECT_TRUE(writeSeries(c.pd, 3, [](int x, int, int, int) { return m0Of(x); }));
  EXPECT_TRUE(writeSeries(c.baseline, 3, [](int x, int, int, int) { return signal(m0Of(x), t10Of(x), 0); }));
  EXPECT_TRUE(writeSeries(c.perfusion, kT, [](int x, int, int, int t) { return signal(m0Of(x), t10Of(x), conc(t)); }));
  EXPECT_TRUE(writeRoi(c.roi, [](int, int y, int) { return y >= 1 && y <= 3; }));
  return c;
}

// The first line is the header; the rest is read as time and value pairs until a read fails.
std::vector<std::pair<double, double>> readCurve(const fs::path& path, std::string* firstLine) {
  std::ifstream in(path);
  std::string line;
  std::vector<std::pair<double, double>> out;
  std::getline(in, *firstLine);
  double t = 0, v = 0;
  while (in >> t >> v) out.emplace_back(t, v);
  return out;
}

TEST(DceConcentration, CurveFilesEqualTheClosedForm) {
  const Case c = writeCase("closed");
  // The voxel-based conversion and the conversion of the ROI's mean signal must both follow conc
  // within the tolerance.
  for (bool voxelBased : {true, false}) {
    const fs::path out = c.pd.parent_path() / (voxelBased ? "voxel.txt" : "mean.txt");
    ASSERT_TRUE(VA_CalConcDCE(wide(c.pd), wide(c.baseline), wide(c.perfusion), wide(c.roi), voxelBased, kR1, kTi,
                              L"LK_Cortex", wide(out), false));
    std::string header;
    const auto curve = readCurve(out, &header);
    EXPECT_EQ(header, "# name: LK_Cortex");
    ASSERT_EQ(curve.size(), size_t(kT));
    for (int t = 0; t < kT; ++t) {
      EXPECT_DOUBLE_EQ(curve[t].first, 2.0 * t);
      // Within 1 % of the peak, by voxel and by the mean of the two tissues' signals.
      EXPECT_NEAR(curve[t].second, conc(t), 0.01 * 1.5) << t;
    }
    // A successful conversion must not leave the ".partial" file behind.
    EXPECT_FALSE(fs::exists(out.string() + ".partial"));
  }
}

TEST(DceConcentration, FramesWithPdOrStandardT1) {
  // One tissue (T1 1.2 s) over the whole ROI: with the PD frame, T1 comes out 1.2 s; with the
  // standard T1 of 1.2 s the same curve follows without any PD.
  FramePtr perf(VA_VolCreateUniform(FRM_REAL, kDims, 0.0)), pd(VA_VolCreateUniform(FRM_REAL, DIM3D{6, 5, 2, 2}, kM0));
  DIM3D one = kDims;
  one.t = 1;
  FramePtr roi(VA_VolCreateUniform(FRM_ROI, one, 1.0));
  for (int t = 0; t < kT; ++t)
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) twk::setVoxelValue(perf.get(), x, y, z, t, signal(kM0, 1.2, conc(t)));
  // With standard false the PD frame gives T1 and the standard T1 is 0. With standard true the PD
  // is null and 1.2 s is passed directly. Both must report T1 1.2 and the exact curve.
  for (const bool standard : {false, true}) {
    double t1 = 0;
    double* curve = VA_CalConcDCE(standard ? nullptr : pd.get(), &pd->dim, roi.get(), &roi->dim, standard ? 1.2 : 0.0,
                                  perf.get(), &perf->dim, roi.get(), &roi->dim, 0, 2, kR1, kTi, &t1, false);
    ASSERT_NE(curve, nullptr);
    EXPECT_NEAR(t1, 1.2, 1e-9);
    for (int t = 0; t < kT; ++t) EXPECT_NEAR(curve[t], conc(t), 1e-9) << t;
    pf_free(&curve);
  }
  // Bad input: a non-positive baseline, baseline frames outside the series, an empty ROI.
  FramePtr dark(VA_VolCreateUniform(FRM_REAL, kDims, 0.0)), empty(VA_VolCreateUniform(FRM_ROI, one, 0.0));
  // Each case must return null and raise exactly one message, because show is true.
  struct {
    const char* what;
    const FRAME *perfusion, *roi;
    int b0, b1;
  } bad[] = {{"zero baseline", dark.get(), roi.get(), 0, 2},
             {"baseline beyond the series", perf.get(), roi.get(), 0, kT},
             {"empty ROI", perf.get(), empty.get(), 0, 2}};
  for (const auto& b : bad) {
    // Installed for one iteration only, so the message count below covers that case alone.
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    // Baseline frames 0 and kT are passed in the second case; kT is one past the last time point
    // of the series.
    double* curve = VA_CalConcDCE(pd.get(), &pd->dim, b.roi, &b.roi->dim, 0, b.perfusion, &b.perfusion->dim, b.roi,
                                  &b.roi->dim, b.b0, b.b1, kR1, kTi, nullptr, true);
    EXPECT_EQ(curve, nullptr) << b.what;
    EXPECT_EQ(ui.messages.size(), 1u) << b.what;
    pf_free(&curve);
  }
}

// A refused file conversion must report "<function> : <text>" and leave neither the output nor its
// ".partial" file.
TEST(DceConcentration, RefusedInputWritesNothing) {
  const Case c = writeCase("refused");
  const fs::path folder = c.pd.parent_path();
  // A PD series of other dimensions, an empty ROI.
  DIM3D small{3, 3, 1, 1};
  std::vector<uint16_t> v(9, 100);
  const SPC spc{1.5, 1.5, 4.0};
  // A 3 x 3 x 1 PD volume, against the case's 6 x 5 x 2 series.
  ASSERT_TRUE(VA_RAW_VolSaveFile(wide(folder / "small.im"), v.data(), 16, &small, -1, &spc, nullptr, nullptr, nullptr,
                                 10000, RAWSAVE_SINGLE, nullptr, nullptr, nullptr, false));
  ASSERT_TRUE(writeRoi(folder / "empty.im", [](int, int, int) { return false; }));
  struct {
    const char* what;
    fs::path pd, roi;
    const wchar_t* message;
  } cases[] = {{"unequal dimensions", folder / "small.im", c.roi, L"VA_CalConcDCE : Equal dimensions are expected"},
               {"empty ROI", c.pd, folder / "empty.im", L"VA_CalConcDCE : Empty ROI"}};
  for (const auto& k : cases) {
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    // Both cases share one output path; the first must leave nothing, so the second starts clean.
    const fs::path out = folder / "out.txt";
    EXPECT_FALSE(VA_CalConcDCE(wide(k.pd), wide(c.baseline), wide(c.perfusion), wide(k.roi), true, kR1, kTi, L"X",
                               wide(out), true))
        << k.what;
    EXPECT_EQ(ui.lastMessage(), k.message) << k.what;
    EXPECT_FALSE(fs::exists(out)) << k.what;
    EXPECT_FALSE(fs::exists(out.string() + ".partial")) << k.what;
  }
}

TEST(DceConcentration, IdenticalTimePoints) {
  const fs::path folder = twk::testing::testFolder("identical");
  // Values run from 100 to 185 and are whole numbers, so they survive the 16-bit rounding
  // unchanged.
  const auto base = [](int x, int y, int z, int t) { return 100.0 + x + 7 * y + 31 * z + 3 * t; };
  ASSERT_TRUE(writeSeries(folder / "a.time", 8, base));
  struct {
    const char* name;
    std::vector<int> same;
  } cases[] = {{"none", {}}, {"one", {4}}, {"two", {0, 6}}};
  for (const auto& k : cases) {
    const fs::path b = folder / (std::string(k.name) + ".time");
    // Voxel (2, 1) at every z is raised by 1 except at the listed time points. For "two", only
    // time points 0 and 6 stay equal to a.
    ASSERT_TRUE(writeSeries(b, 8, [&](int x, int y, int z, int t) {
      const bool same = std::find(k.same.begin(), k.same.end(), t) != k.same.end();
      return base(x, y, z, t) + (same ? 0.0 : (x == 2 && y == 1 ? 1.0 : 0.0));
    }));
    int* indices = nullptr;
    int count = -1;
    // The function name is spelled as declared.
    ASSERT_TRUE(RAW_FindIndenticalTimepoints(wide(folder / "a.time"), wide(b), &indices, &count)) << k.name;
    // The indices must come back in the listed, increasing order.
    ASSERT_EQ(count, int(k.same.size())) << k.name;
    for (int i = 0; i < count; ++i) EXPECT_EQ(indices[i], k.same[size_t(i)]) << k.name;
    pf_free(&indices);
  }
  // Other time-point counts and a 3D file are refused with their messages.
  ASSERT_TRUE(writeSeries(folder / "short.time", 7, base));
  // One time point: 3D, which is refused as not 4D.
  ASSERT_TRUE(writeSeries(folder / "single.time", 1, base));
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  int* indices = nullptr;
  int count = 0;
  // Eight against seven time points is refused as unequal dimensions.
  EXPECT_FALSE(RAW_FindIndenticalTimepoints(wide(folder / "a.time"), wide(folder / "short.time"), &indices, &count));
  EXPECT_EQ(ui.lastMessage(), L"RAW_FindIndenticalTimepoints : Equal dimensions are expected");
  EXPECT_FALSE(RAW_FindIndenticalTimepoints(wide(folder / "single.time"), wide(folder / "single.time"), &indices, &count));
  EXPECT_EQ(ui.lastMessage(), L"RAW_FindIndenticalTimepoints : 4D volume is required");
  // A missing file fails and leaves indices null; no message is checked.
  EXPECT_FALSE(RAW_FindIndenticalTimepoints(wide(folder / "missing.time"), wide(folder / "a.time"), &indices, &count));
  EXPECT_EQ(indices, nullptr);
}

}  // namespace
