// The host's calculation side: concentration conversions (round trips, a hand calculation, the
// whole volume against each curve alone),
// input-function files, the checks made before a run, and Tofts maps of a small three-region
// phantom in modes 1, 2 and 3, cross-checked against scipy's curve_fit; Esc stops a map cleanly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ConcConv.h"
#include "ConcVolume.h"
#include "InputFunctionCorrection.h"
#include "RegularisedMaps.h"
#include "DynExp.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

namespace fs = std::filesystem;

// Creates the folder on every call and returns it. create_directories does nothing when the folder
// already exists, so every test can call this freely and share the same scratch folder under the
// test root.
fs::path tempFolder() {
  fs::path dir = twk::testing::testFolder() / "dynexp_calc_test";
  fs::create_directories(dir);
  return dir;
}

// Turns a narrow std::string into a CString through CString's const char* constructor. The host's
// file functions take CString paths.
CString wide(const std::string& s) { return CString(s.c_str()); }

// Builds the conversion setup shared by most tests: one fixed set of acquisition values and a
// tissue T10 of 1.4 s, with only the method varied. With manualBaseline 1, skipFirst 0 and
// averageNext 3, the baseline comes from the first three points of a curve, following the span
// rules checked in BaselineSpanAndProblems.
VA_CONCSETUP spgrSetup(int method) {
  VA_CONCSETUP s;
  s.record.method = uint32_t(method);
  s.record.tr = 0.0057;
  s.record.flipAngle = 10;
  s.record.te = 0.03;
  s.record.r1 = 4.2;
  s.record.waterFraction = 0.8;
  s.record.lifetime = 0.5;
  s.record.relaxationRate = 0.6;
  s.record.manualBaseline = 1;
  s.record.skipFirst = 0;
  s.record.averageNext = 3;
  s.t10 = 1.4;
  return s;
}

// Covers the name lookups in both directions for every method index, the update of the current
// method from a bit mask of allowed methods, and the range of the relaxivity table.
TEST(ConcConv, NamesAndMethodMasks) {
  for (int m = 0; m < VA_NUM_CONC_METHODS; ++m) {
    CString name;
    ASSERT_TRUE(VA_GetConcentrationName(m, &name));
    EXPECT_FALSE(name.IsEmpty());
    EXPECT_EQ(VA_GetConcentrationByName(name), m);
  }
  CString name = L"kept";
  // A failed lookup also empties the output string rather than leaving "kept" in it.
  EXPECT_FALSE(VA_GetConcentrationName(9, &name));
  EXPECT_TRUE(name.IsEmpty());
  EXPECT_EQ(VA_GetConcentrationByName(L"Nonsense"), -1);

  int method = 4;
  // 511 sets bits 0 to 8, so the current method 4 is allowed and stays.
  EXPECT_TRUE(VA_UpdateCurrentConc(511, &method));
  EXPECT_EQ(method, 4);
  // The mask 1<<2 | 1<<7 = 132 allows only methods 2 and 7. Method 4 is not among them, so the
  // current method moves to 2.
  EXPECT_TRUE(VA_UpdateCurrentConc(1 << 2 | 1 << 7, &method));
  EXPECT_EQ(method, 2);
  // An empty mask allows no method at all, and the update fails.
  EXPECT_FALSE(VA_UpdateCurrentConc(0, &method));

  EXPECT_DOUBLE_EQ(VA_GetContrastRelaxivity(3, 1, 0), 4.78);  // Gadavist, human plasma, 1.5 T
  EXPECT_DOUBLE_EQ(VA_GetContrastRelaxivity(5, 0, 2), 2.8);   // Dotarem, human blood, 7 T
  // Every entry of the 6 agent by 6 medium by 3 field table must lie strictly between 2 and 8.
  for (int agent = 0; agent < 6; ++agent)
    for (int medium = 0; medium < 6; ++medium)
      for (int field = 0; field < 3; ++field) {
        const double r = VA_GetContrastRelaxivity(agent, medium, field);
        EXPECT_GT(r, 2.0);
        EXPECT_LT(r, 8.0);
      }
  // An agent index of 6 or a field index of 3 is outside the table and gives 0 rather than a
  // relaxivity.
  EXPECT_EQ(VA_GetContrastRelaxivity(6, 0, 0), 0.0);
  EXPECT_EQ(VA_GetContrastRelaxivity(0, 0, 3), 0.0);
}

// Concentration -> signal -> concentration for every method with an inverse, tissue and blood.
TEST(ConcConv, RoundTripsEveryInvertibleMethod) {
  // The first three concentrations are 0. spgrSetup averages three points, so the baseline
  // recovered from the signal is exactly the no-agent signal s0.
  const std::vector<double> conc = {0, 0, 0, 0.05, 0.4, 1.2, 3.0, 0.8, 0.2};
  // The loop starts at 1, so method 0 is left out of the round trip.
  for (int method = 1; method < VA_NUM_CONC_METHODS; ++method)
    for (bool blood : {false, true}) {
      // Method 6 is checked for tissue only.
      if (blood && method == 6) continue;
      VA_CONCSETUP s = spgrSetup(method);
      s.blood = blood;
      // A blood curve carries a haematocrit of 0.42. A tissue curve has none.
      s.record.hct = blood ? 0.42 : 0;
      // Method 7 is run with a baseline signal of 40 instead of 812.5.
      const double s0 = method == 7 ? 40.0 : 812.5;
      std::vector<double> signal(conc.size()), back(conc.size());
      ASSERT_TRUE(VA_ConcentrationToSignal(s, s0, conc.data(), int64_t(conc.size()), signal.data()));
      double baseline = 0;
      ASSERT_TRUE(VA_SignalToConcentration(s, signal.data(), int64_t(signal.size()), back.data(), &baseline));
      // The returned baseline must match s0 to a relative 1e-9. This shows that the three
      // zero-concentration points averaged back to s0.
      EXPECT_NEAR(baseline, s0, 1e-9 * s0) << method;
      for (size_t i = 0; i < conc.size(); ++i) EXPECT_NEAR(back[i], conc[i], 1e-9) << "method " << method << " point " << i;
    }
}

// The three 100-signal points form the baseline, so point 0 converts to 0. Point 3 carries the
// precomputed ratio and must come back as 0.5 mM to within 1e-12.
TEST(ConcConv, SpoiledGradientEchoMatchesHandCalculation) {
  // TR 5.7 ms, flip 10 degrees, r1 4.2, T10 1.4 s: 0.5 mM raises the signal 2.43561... times.
  const double ratio = 2.4356116489148016;
  const VA_CONCSETUP s = spgrSetup(4);
  const double signal[4] = {100, 100, 100, 100 * ratio};
  double conc[4];
  ASSERT_TRUE(VA_SignalToConcentration(s, signal, 4, conc));
  EXPECT_NEAR(conc[3], 0.5, 1e-12);
  EXPECT_NEAR(conc[0], 0.0, 1e-12);
  // A signal the gradient echo cannot reach has no concentration.
  const double beyond[4] = {100, 100, 100, 1e6};
  ASSERT_TRUE(VA_SignalToConcentration(s, beyond, 4, conc));
  EXPECT_EQ(conc[3], VOID_VALUE);
}

// The baseline signal converts to a concentration of exactly 0 (the input-function tools refuse a
// first concentration that is not 0), not to a rounding residue of the baseline's mean or of the
// gradient-echo inversion.
TEST(ConcConv, BaselineSignalIsExactlyNoAgent) {
  // Methods 1, 2, 4, 5, 6 and 8 must each give an exact 0.0 at the four identical baseline points
  // (checked with EXPECT_EQ, not NEAR). The enhanced fifth point must give a positive value.
  for (int method : {1, 2, 4, 5, 6, 8}) {
    const VA_CONCSETUP s = spgrSetup(method);
    const double signal[5] = {812.7, 812.7, 812.7, 812.7, 1650.3};
    double conc[5];
    ASSERT_TRUE(VA_SignalToConcentration(s, signal, 5, conc)) << method;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(conc[i], 0.0) << "method " << method << " point " << i;
    EXPECT_GT(conc[4], 0.0) << method;
  }
}

// Each case is manual flag, skipFirst, averageNext, curve length, then the expected first point
// and count. Automatic spans (manual 0) depend on the length: 5 points for 60, 1 for 12. Manual
// spans start at skipFirst and take averageNext points: skip 2, average 3 gives 2 and 3. The span
// is clipped to the curve: skip 5 with average 1000 on 8 points gives 5 and 3. Average 0 still
// takes 1 point, and an empty curve gives 0 and 0.
TEST(ConcConv, BaselineSpanAndProblems) {
  struct Case {
    int manual, skip, average, n, first, count;
  } cases[] = {
      {0, 0, 0, 60, 0, 5}, {0, 0, 0, 12, 0, 1}, {1, 2, 3, 60, 2, 3},
      {1, 10000, 3, 60, 59, 1},  // skips beyond the curve are clamped
      {1, 0, 0, 60, 0, 1},       {1, 5, 1000, 8, 5, 3}, {1, 0, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    VA_CONCCONV r;
    r.manualBaseline = c.manual;
    r.skipFirst = c.skip;
    r.averageNext = c.average;
    int first = -1, count = -1;
    VA_ConcBaselineSpan(r, c.n, &first, &count);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(count, c.count);
  }
  // Each case is method, TR, flip, TE and r1, and whether a problem message is expected. Method 0
  // needs nothing. Method 4 needs TR and flip but not TE. Method 8 with flip 0 is refused. Method
  // 3 is fine with TE alone and TR and flip at 0. Method 2 with r1 0 is refused.
  struct Problem {
    int method;
    double tr, flip, te, r1;
    bool bad;
  } problems[] = {
      {0, 0, 0, 0, 0, false}, {4, 0.0057, 10, 0, 4.2, false}, {4, 0, 10, 0, 4.2, true},
      {4, 0.0057, 0, 0, 4.2, true}, {8, 0.0057, 0, 0, 4.2, true}, {3, 0, 0, 0, 4.2, true},
      {3, 0, 0, 0.03, 4.2, false}, {2, 0, 0, 0, 0, true},
  };
  for (const Problem& p : problems) {
    // T10 is fixed at 1.4, so only the record's fields decide whether a problem is reported.
    VA_CONCSETUP s;
    s.record.method = uint32_t(p.method);
    s.record.tr = p.tr;
    s.record.flipAngle = p.flip;
    s.record.te = p.te;
    s.record.r1 = p.r1;
    s.t10 = 1.4;
    // A non-empty message from VA_ConcConvProblem means the setup was judged unusable.
    EXPECT_EQ(!VA_ConcConvProblem(s).IsEmpty(), p.bad) << p.method;
  }
}

// The whole-volume conversion with a T1 map converts every voxel as its curve alone is converted:
// every method, a real series (voids and NaN among its points) and a 32-bit integer one (void
// points), over slices of several runs of lines (the last one short), with a T1 map holding zero,
// negative, NaN and void values and an ROI: outside the ROI 0, without a usable T1 (methods that
// need one) void throughout, a curve with voids converted on its defined points, the rest void.
TEST(ConcVolume, EveryVoxelIsConvertedAsItsCurveAlone) {
  // 200 x 23 x 2 voxels with 7 points each, small enough to compare every voxel against its own
  // single-curve conversion.
  constexpr int W = 200, H = 23, D = 2, T = 7;
  FramePtr real(PR_FrameCreate(FRM_REAL, 64, DIM3D{W, H, D, T}, false));
  FramePtr integer(PR_FrameCreate(FRM_INT, 32, DIM3D{W, H, D, T}, false));
  FramePtr map(PR_FrameCreate(FRM_REAL, 64, DIM3D{W, H, D, 1}, false));
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{W, H, D, 1}, true));
  ASSERT_TRUE(real && integer && map && roi);
  for (int z = 0; z < D; ++z)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // cell runs from 0 to 49 across the volume. Cells 0 to 3 get unusable T1 values, and cells
        // 10 to 13 get void or NaN points.
        const int cell = (x * 7 + y * 13 + z * 5) % 50;
        const double t10[] = {0.0, -1.0, std::nan(""), VOID_VALUE};
        // Cells 0 to 3 store 0, -1, NaN and void as T1. The other cells store 0.5 + 0.03 * cell,
        // so cell 20 gets 1.1 s.
        twk::setVoxelValue(map.get(), x, y, z, 0, cell < 4 ? t10[cell] : 0.5 + 0.03 * cell);
        // Voxels whose x + y + z is a multiple of 7 are outside the ROI.
        twk::setRoiBit(roi.get(), x, y, z, 0, (x + y + z) % 7 != 0);
        for (int t = 0; t < T; ++t) {
          // Points 0 and 1 hold 800 + 3 * cell. From point 2 on, the signal rises by 20 * t * ((x
          // + y) % 5). For cell 20 with x + y = 3, point 4 is 800 + 60 + 240 = 1100. Rounding
          // keeps the real and integer series equal.
          const double signal = std::round(800 + 3 * cell + (t >= 2 ? 20.0 * t * ((x + y) % 5) : 0.0));
          double value = signal;
          if (cell == 10 && t == 1) value = VOID_VALUE;                     // a void in the baseline
          if (cell == 11 && t == 5) value = VOID_VALUE;                     // a void after it
          if (cell == 12 && t == 3) value = std::nan("");                   // no number
          if (cell == 13) value = VOID_VALUE;                               // no point at all
          twk::setVoxelValue(real.get(), x, y, z, t, value);
          // An integer frame cannot hold VOID_VALUE or NaN, so both are written as VOID_INT_VALUE
          // there. Every other point is the same rounded signal.
          twk::setVoxelValue(integer.get(), x, y, z, t, value == VOID_VALUE || value != value ? double(VOID_INT_VALUE) : signal);
        }
      }
  for (int method = 0; method < VA_NUM_CONC_METHODS; ++method)
    for (const FRAME* series : {real.get(), integer.get()})
      for (const FRAME* mask : {static_cast<const FRAME*>(nullptr), static_cast<const FRAME*>(roi.get())}) {
        SCOPED_TRACE(testing::Message() << "method " << method << (series == real.get() ? " real" : " integer")
                                        << (mask ? " ROI" : ""));
        VA_CONCSETUP setup = spgrSetup(method);
        setup.record.manualBaseline = 0;  // the first point of 7
        // Converts the whole series at once, using the T1 map and the optional mask.
        FramePtr conc(VA_WholeVolumeConcentrationConversion_WithT1map(&setup.record, series, mask, map.get(), false));
        ASSERT_TRUE(conc.get());
        // Only methods that need a tissue T1 turn voxels with an unusable T1 into all-void curves.
        const bool needsT1 = VA_ConcRequiresTissueAttrib(method);
        int mismatches = 0;
        for (int z = 0; z < D; ++z)
          for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
              // The expected curve starts all void. This covers voxels with no usable T1 and
              // curves whose conversion fails or has no points.
              std::vector<double> want(T, VOID_VALUE);
              const double t1 = twk::voxelValue(map.get(), x, y, z, 0);
              // Outside the ROI every point is expected to be 0, not void.
              if (mask && !twk::roiBit(mask, x, y, z, 0)) {
                want.assign(T, 0.0);
              } else if (!needsT1 || (t1 > 0 && t1 != VOID_VALUE)) {
                VA_CONCSETUP alone = setup;
                // The reference conversion is run per curve, with no haematocrit and this voxel's
                // own T1 as T10. The whole-volume result must match it.
                alone.record.hct = 0;
                alone.t10 = needsT1 ? t1 : 0;
                std::vector<double> points, out;
                std::vector<int> at;
                for (int t = 0; t < T; ++t) {
                  double v = twk::voxelValue(series, x, y, z, t);
                  // The integer void marker is read back as VOID_VALUE, so both series skip the
                  // same points.
                  if (series == integer.get() && v == double(VOID_INT_VALUE)) v = VOID_VALUE;
                  // v != v is true only for NaN.
                  if (v == VOID_VALUE || v != v) continue;
                  points.push_back(v);
                  at.push_back(t);
                }
                out.resize(points.size());
                // Only the defined points are converted, and `at` puts each result back at its
                // original time. Void and NaN positions therefore stay void in the expected curve.
                if (!points.empty() && VA_SignalToConcentration(alone, points.data(), int64_t(points.size()), out.data()))
                  for (size_t k = 0; k < at.size(); ++k) want[size_t(at[k])] = out[k];
              }
              for (int t = 0; t < T; ++t) {
                const double got = twk::voxelValue(conc.get(), x, y, z, t);
                // Exact equality is required. Only the first three mismatches of each method,
                // series and mask combination are printed, but all of them are counted.
                if (got != want[size_t(t)] && mismatches++ < 3)
                  ADD_FAILURE() << "voxel " << x << "," << y << "," << z << " point " << t << ": " << got << " against "
                                << want[size_t(t)];
              }
            }
        EXPECT_EQ(mismatches, 0);
      }
}

TEST(InputFunctionFile, ReadsBackExactlyAndRefusesBadFiles) {
  // ScriptedUi collects the messages the host would show, and ScopedUi installs it for this scope.
  // The failure cases below count the messages it receives.
  twk::ScriptedUi script;
  twk::ScopedUi ui(script);
  CDynExp host;
  const fs::path dir = tempFolder();
  // Values written with 17 significant digits come back bit for bit.
  std::vector<double> t, v;
  {
    std::ofstream out(dir / "aif.txt");
    // A "# name:" line supplies the curve name. The other comment line, the CRLF ending and the
    // empty line must all be skipped.
    out << "# name: Aorta\r\n# seconds, mM\n\n";
    for (int i = 0; i < 50; ++i) {
      // Times are 0, 0.701, 1.401 and so on. The 1e-3 offset is added to every point except the
      // first, so the curve still starts at exactly 0.
      t.push_back(i * 0.7 + (i ? 1e-3 : 0));
      v.push_back(std::exp(-i / 7.0) * std::sin(i + 0.3) / 3.0);
      char line[96];
      // Odd lines use a comma and even lines a tab, so both separators are read. %.17g prints
      // enough digits for every double to parse back to the same bits.
      std::snprintf(line, sizeof line, i % 2 ? "%.17g, %.17g\n" : "%.17g\t%.17g\n", t.back(), v.back());
      out << line;
    }
  }
  ASSERT_TRUE(host.LoadInputFunction(wide((dir / "aif.txt").string())));
  EXPECT_EQ(host.NumberIfuncs(), 1);
  EXPECT_EQ(host.ifuncName[0], CString(L"Aorta"));
  ASSERT_EQ(host.ifunc[0].count, 50);
  for (int i = 0; i < 50; ++i) {
    // EXPECT_EQ, not NEAR: the loaded times and values must be bit-identical to what was written.
    EXPECT_EQ(host.ifunc[0].times[i], t[size_t(i)]);
    EXPECT_EQ(host.ifunc[0].values[i], v[size_t(i)]);
  }

  struct Bad {
    const char* name;
    const char* text;
  } bad[] = {
      {"decreasing.txt", "0 1\n2 3\n1 4\n"}, {"single.txt", "0 1\n"},  {"words.txt", "0 1\ntime value\n"},
      {"negative.txt", "-1 0\n0 1\n"},      {"three.txt", "0 1 2\n1 2 3\n"}, {"empty.txt", ""},
  };
  for (const Bad& b : bad) {
    std::ofstream(dir / b.name) << b.text;
    script.messages.clear();
    EXPECT_FALSE(host.LoadInputFunction(wide((dir / b.name).string()))) << b.name;
    EXPECT_EQ(script.messages.size(), 1u) << b.name;
  }
  // A missing file also fails. The slot count staying at 1 shows that no refused load took a slot.
  EXPECT_FALSE(host.LoadInputFunction(wide((dir / "absent.txt").string())));
  EXPECT_EQ(host.NumberIfuncs(), 1);

  // Untitled curves take the file's title; a fifth curve finds no slot.
  std::ofstream(dir / "portal.txt") << "0 0\n1 1\n";
  // With no name line, the file stem "portal" becomes the name. Three loads fill slots 2 to 4.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.LoadInputFunction(wide((dir / "portal.txt").string())));
  EXPECT_EQ(host.ifuncName[1], CString(L"portal"));
  script.messages.clear();
  // All four slots are taken, so this load fails with one message.
  EXPECT_FALSE(host.LoadInputFunction(wide((dir / "portal.txt").string())));
  EXPECT_EQ(script.messages.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The three-region Tofts phantom.

constexpr int kW = 12, kH = 12, kD = 2, kT = 60;
// 60 frames 5 s apart cover 0 to 295 s.
constexpr double kDt = 5.0;
constexpr double kTR = 0.0057, kFlip = 10, kR1 = 4.2, kT10 = 1.4, kM0 = 1000;
// Region r of the phantom uses kKtrans[r] and kVe[r]. Ktrans is per minute and is turned into a
// per-second value in tofts().
constexpr double kKtrans[3] = {0.25, 0.10, 0.05};  // 1/min
constexpr double kVe[3] = {0.30, 0.20, 0.45};

// With kW 12, x 0–3 is region 0, x 4–7 is region 1 and x 8–11 is region 2.
int regionOf(int x) { return x * 3 / kW; }

// The plasma curve is zero up to 10 s. At t = 25, x = 1 and the curve is 6 + 0.8 * (1 - e^-1),
// about 6.51.
double plasma(double t) {
  const double x = (t - 10) / 15;
  return x <= 0 ? 0.0 : 6 * x * std::exp(1 - x) + 0.8 * (1 - std::exp(-x));
}

// Tofts concentration for a piecewise-linear plasma curve on the sample times: exact integral of
// each linear piece against exp(-kep (t - tau)).
std::vector<double> tofts(double ktransPerMin, double ve, const std::vector<double>& times, const std::vector<double>& cp) {
  // Ktrans is per minute, so region 0 gives kt = 0.25 / 60 ≈ 0.00417 per s and kep = kt / 0.30 ≈
  // 0.0139 per s.
  const double kt = ktransPerMin / 60, kep = kt / ve;
  std::vector<double> c(times.size(), 0.0);
  for (size_t i = 1; i < times.size(); ++i) {
    const double h = times[i] - times[i - 1], e = std::exp(-kep * h);
    const double a = cp[i - 1], b = cp[i], slope = (b - a) / h;
    // integral over [0, h] of (a + slope s) exp(-kep (h - s)) ds
    const double piece = a * (1 - e) / kep + slope * (h / kep - (1 - e) / (kep * kep));
    // Each step decays the previous concentration by exp(-kep h) and adds the uptake over the
    // step. c[0] stays 0.
    c[i] = c[i - 1] * e + kt * piece;
  }
  return c;
}

// Signal for a concentration with the phantom's TR, flip, T10, r1 and M0. At zero concentration it
// is about 36.8.
double spgrSignal(double conc) {
  const double a = kFlip * std::numbers::pi / 180, e = std::exp(-kTR * (1 / kT10 + kR1 * conc));
  return kM0 * std::sin(a) * (1 - e) / (1 - std::cos(a) * e);
}

struct Phantom {
  std::unique_ptr<CVol> vol;
  std::vector<double> times, cp;
};

// Every voxel of a region carries the same Tofts curve turned into signal, plus independent
// Gaussian noise. The noise SD is noiseFraction times the zero-concentration signal, about 0.74 at
// the default 2 %. A noiseFraction of 0 gives exact signals and draws nothing from the generator.
Phantom makePhantom(uint32_t seed, double noiseFraction = 0.02) {
  Phantom p;
  for (int k = 0; k < kT; ++k) p.times.push_back(k * kDt);
  for (double t : p.times) p.cp.push_back(plasma(t));
  p.vol = std::make_unique<CVol>();
  p.vol->frame = PR_FrameCreate(FRM_REAL, 64, DIM3D{kW, kH, kD, kT}, true);
  std::vector<DYNCRD> dyn(kT);
  // Each frame's start and end are both its sample time.
  for (int k = 0; k < kT; ++k) dyn[size_t(k)].time = dyn[size_t(k)].timeEnd = p.times[size_t(k)];
  p.vol->SetDynamicCoords(dyn.data(), kT);
  p.vol->SetModality(MODALITY_MR);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, noiseFraction * spgrSignal(0));
  std::vector<double> curves[3];
  for (int r = 0; r < 3; ++r) curves[r] = tofts(kKtrans[r], kVe[r], p.times, p.cp);
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int k = 0; k < kT; ++k)
          twk::setVoxelValue(p.vol->frame, x, y, z, k,
                             spgrSignal(curves[regionOf(x)][size_t(k)]) + (noiseFraction > 0 ? noise(rng) : 0.0));
  return p;
}

// Writes two space-separated columns with 17 significant digits, so LoadInputFunction reads the
// times and values back exactly.
void writeCurve(const fs::path& path, const std::vector<double>& t, const std::vector<double>& v) {
  std::ofstream out(path);
  char line[96];
  for (size_t i = 0; i < t.size(); ++i) {
    std::snprintf(line, sizeof line, "%.17g %.17g\n", t[i], v[i]);
    out << line;
  }
}

// Sorts a copy, so the caller's vector keeps its order. For an even count it returns the upper of
// the two middle values. An empty vector gives VOID_VALUE.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? VOID_VALUE : v[v.size() / 2];
}

// Every Tofts test starts from this setup. The model library is loaded, model 8's
// single-input-function variant is chosen with Ktrans and ve requested, and tissue is converted by
// method 4. A seeded 2 % noise phantom is built, and its plasma curve is written out and loaded
// into input-function slot 1.
class ToftsMaps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.LoadDomain(wide(KINMODELS_LIBRARY)));
    // Appending " : 1IF" to model 8's name selects that variant. The assertion checks that the
    // current model index is still 8.
    ASSERT_TRUE(host.SetCurrentModelByName(host.GetModelName(8) + L" : 1IF"));
    ASSERT_EQ(host.GetCurrentModel(), 8);
    int req[DYNEXP_NUM_OUTPUTS] = {1, 1, 0, 0};  // Ktrans, ve
    host.SetParmReq(req, DYNEXP_NUM_OUTPUTS);
    // Plain least squares, as scipy's curve_fit does: the model's balanced solution leans slow
    // regions' Ktrans upwards under noise (about 7 % for region 2 here).
    double free[DYNEXP_MAX_FREE_PARMS];
    host.GetFreeParms(8, free);
    // Free parameter 5 set to 0 gives the plain least-squares fit the preceding comment describes,
    // so the maps can be compared with scipy's.
    free[5] = 0;
    host.SetFreeParms(8, free);
    host.tissueConc = spgrSetup(4).record;
    host.tissueConc.averageNext = 2;  // the plasma arrives after 10 s
    // Method 0 leaves the loaded input-function values as they are.
    host.ifuncConc.method = 0;        // the curve file holds concentrations
    // A fixed seed makes the noise, and so every fitted map, the same on every run.
    phantom = makePhantom(20261211);
    aifPath = tempFolder() / "phantom_aif.txt";
    writeCurve(aifPath, phantom.times, phantom.cp);
    ASSERT_TRUE(host.LoadInputFunction(wide(aifPath.string())));
    // The tissue T1 handed to the fits matches the T10 the phantom was generated with.
    attrib.t1 = kT10;
  }
  // Members are built in declaration order, so the UI hook is installed before host exists and
  // removed only after host is destroyed.
  twk::ScriptedUi script;
  twk::ScopedUi ui{script};
  CDynExp host;
  Phantom phantom;
  fs::path aifPath;
  VA_TISSUEATTRIB attrib;
};

TEST_F(ToftsMaps, WholeVolumeRecoversEachRegionAndAgreesWithScipy) {
  // Mode 1 fits every voxel. The checks must pass before the run.
  ASSERT_TRUE(host.VerifyProcessing(1, phantom.vol.get(), nullptr, 0, false));
  FramePtr fits;
  // Mode 1 with no mask returns one array per requested output, indexed by voxel.
  // FrameHandOff(fits) receives the volume of fitted signal curves.
  double** maps = host.CalculateDynamicExperiment(phantom.vol.get(), nullptr, &attrib, 8, 1, nullptr, nullptr, FrameHandOff(fits), 0);
  ASSERT_NE(maps, nullptr);
  ASSERT_NE(fits.get(), nullptr);
  EXPECT_TRUE(script.messages.empty());

  std::vector<double> ktrans[3], ve[3];
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        // Voxel index with x fastest, then y, then z, which is how the output arrays are laid out.
        const int64_t v = (int64_t(z) * kH + y) * kW + x;
        ktrans[regionOf(x)].push_back(maps[0][v]);
        ve[regionOf(x)].push_back(maps[1][v]);
      }
  for (int r = 0; r < 3; ++r) {
    // Each region holds 4 x 12 x 2 = 96 voxels. Their median estimate must be within 5 % of the
    // true value.
    EXPECT_NEAR(median(ktrans[r]), kKtrans[r], 0.05 * kKtrans[r]) << "region " << r;
    EXPECT_NEAR(median(ve[r]), kVe[r], 0.05 * kVe[r]) << "region " << r;
  }
  // The fit volume holds signal curves close to the measured ones.
  const double measured = twk::voxelValue(phantom.vol->frame, 1, 1, 0, 30);
  EXPECT_NEAR(twk::voxelValue(fits.get(), 1, 1, 0, 30), measured, 0.1 * measured);

  // scipy's curve_fit on the same curves, converted with the same gradient-echo formula.
  const fs::path data = tempFolder() / "phantom_curves.txt";
  {
    std::ofstream out(data);
    char num[40];
    for (int z = 0; z < kD; ++z)
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          out << regionOf(x);
          for (int k = 0; k < kT; ++k) {
            std::snprintf(num, sizeof num, " %.17g", twk::voxelValue(phantom.vol->frame, x, y, z, k));
            out << num;
          }
          out << "\n";
        }
  }
  // The script converts signal to concentration with the mean of the first two points as baseline,
  // matching averageNext 2. It fits the same piecewise-linear Tofts curve within bounds and prints
  // the median Ktrans and ve of each region.
  const std::string script_py = R"PY(
import sys, numpy as np
from scipy.optimize import curve_fit
aif = np.loadtxt(sys.argv[1]); t, cp = aif[:, 0], aif[:, 1]
TR, a, r1, T10 = 0.0057, np.radians(10), 4.2, 1.4
def f(R): E = np.exp(-TR * R); return (1 - E) / (1 - np.cos(a) * E)
def conc(s):
    q = s / s[:2].mean() * f(1 / T10); E = (1 - q) / (1 - np.cos(a) * q)
    return (-np.log(E) / TR - 1 / T10) / r1
def tofts(t, kt, ve):
    kt = kt / 60; kep = kt / ve; c = np.zeros_like(t)
    for i in range(1, len(t)):
        h = t[i] - t[i-1]; e = np.exp(-kep * h); sl = (cp[i] - cp[i-1]) / h
        c[i] = c[i-1] * e + kt * (cp[i-1] * (1 - e) / kep + sl * (h / kep - (1 - e) / kep**2))
    return c
rows = np.loadtxt(sys.argv[2]); out = {0: [], 1: [], 2: []}
for row in rows:
    p, _ = curve_fit(tofts, t, conc(row[1:]), p0=[0.1, 0.3], bounds=([1e-6, 0.01], [5, 10]))
    out[int(row[0])].append(p)
for r in range(3):
    m = np.median(np.array(out[r]), axis=0); print("%.10g %.10g" % (m[0], m[1]))
)PY";
  const fs::path py = tempFolder() / "tofts_fit.py";
  std::ofstream(py) << script_py;
  // Needs /usr/bin/python3 with numpy and scipy. A failing script makes pclose return non-zero and
  // the test stop.
  const std::string command = "/usr/bin/python3 " + py.string() + " " + aifPath.string() + " " + data.string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  double ref[3][2] = {};
  int got = 0;
  // fscanf returns how many numbers it read, so three full lines give 6.
  for (int r = 0; r < 3; ++r) got += std::fscanf(pipe, "%lf %lf", &ref[r][0], &ref[r][1]);
  ASSERT_EQ(pclose(pipe), 0);
  ASSERT_EQ(got, 6);
  for (int r = 0; r < 3; ++r) {
    EXPECT_NEAR(median(ktrans[r]), ref[r][0], 0.05 * ref[r][0]) << "region " << r;
    EXPECT_NEAR(median(ve[r]), ref[r][1], 0.05 * ref[r][1]) << "region " << r;
  }
  // Frees the output arrays, one per requested output (2 here).
  pf_free_parr(&maps, host.NumReqOutputParms());
  fits.reset();
}

// The ROI is a 4 x 4 square (16 voxels) in slice 1 at x 4–7, all in region 1.
TEST_F(ToftsMaps, RoiModesLeaveOutsideUndefinedAndFitTheMeanCurve) {
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{kW, kH, kD, 1}, true));
  for (int y = 2; y < 6; ++y)
    for (int x = 4; x < 8; ++x) twk::setRoiBit(roi.get(), x, y, 1, 0, true);  // region 1, slice 1
  // Mode 2 fits only the voxels inside the ROI. Every voxel outside must hold VOID_VALUE in both
  // maps.
  double** maps = host.CalculateDynamicExperiment(phantom.vol.get(), roi.get(), &attrib, 8, 2, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(maps, nullptr);
  int inside = 0;
  std::vector<double> insideKtrans;
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const int64_t v = (int64_t(z) * kH + y) * kW + x;
        if (twk::roiBit(roi.get(), x, y, z, 0)) {
          ++inside;
          insideKtrans.push_back(maps[0][v]);
          EXPECT_NE(maps[1][v], VOID_VALUE);
        } else {
          EXPECT_EQ(maps[0][v], VOID_VALUE);
          EXPECT_EQ(maps[1][v], VOID_VALUE);
        }
      }
  EXPECT_EQ(inside, 16);
  // The median of 16 noisy voxels gets a 10 % tolerance, looser than the 5 % used for 96.
  EXPECT_NEAR(median(insideKtrans), kKtrans[1], 0.1 * kKtrans[1]);
  pf_free_parr(&maps, 2);

  // Mode 3: the ROI's mean curve, with bounds and the fitted curve in stored order.
  std::vector<double> fit(kT + 1, VOID_VALUE), intervals(8, 0.0);
  maps = host.CalculateDynamicExperiment(phantom.vol.get(), roi.get(), &attrib, 8, 3, fit.data(), intervals.data(), nullptr, 0);
  ASSERT_NE(maps, nullptr);
  // Mode 3 fits the ROI's mean curve once, so each output holds a single value at index 0.
  EXPECT_NEAR(maps[0][0], kKtrans[1], 0.05 * kKtrans[1]);
  EXPECT_NEAR(maps[1][0], kVe[1], 0.05 * kVe[1]);
  // Entries 0 and 4 of the intervals array must equal the Ktrans and ve estimates exactly.
  EXPECT_EQ(intervals[0], maps[0][0]);
  EXPECT_EQ(intervals[4], maps[1][0]);
  EXPECT_EQ(fit[kT], VOID_VALUE);
  double* tac = phantom.vol->GetRoiTac(roi.get());
  // The tolerance is 2 % of the zero-concentration signal, about 0.74.
  for (int k = 0; k < kT; ++k) EXPECT_NEAR(fit[size_t(k)], tac[k], 0.02 * spgrSignal(0)) << k;
  // GetRoiTac's array is released with pf_free, matching the pf allocator.
  pf_free(&tac);
  pf_free_parr(&maps, 2);

  // A mean curve with a void time point cannot be fitted: undefined outputs, no fitted curve.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) twk::setVoxelValue(phantom.vol->frame, x, y, 1, 7, VOID_VALUE);
  std::fill(fit.begin(), fit.end(), 0.0);
  maps = host.CalculateDynamicExperiment(phantom.vol.get(), roi.get(), &attrib, 8, 3, fit.data(), intervals.data(), nullptr, 0);
  ASSERT_NE(maps, nullptr);
  EXPECT_EQ(maps[0][0], VOID_VALUE);
  EXPECT_EQ(intervals[0], VOID_VALUE);
  EXPECT_EQ(fit[3], VOID_VALUE);
  pf_free_parr(&maps, 2);
  roi.reset();
}

// -1 turns the hook off. Otherwise it counts message pumps down, and on the pump at which the
// count reads 0 it clears the work-process flag, which the calculation treats as Esc. Starting
// from 1, the first pump only lowers the count to 0 and the second stops the run.
int pumpsUntilEsc = -1;
bool escAfterPumps(const wchar_t*, bool) {
  // The hook itself always reports success. Only the cleared flag stops the work.
  if (pumpsUntilEsc >= 0 && pumpsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}

// A run stopped by the hook must return no maps, hand off no fit volume, show no message and leave
// the total allocation where it was.
TEST_F(ToftsMaps, EscStopsTheMapAndFreesWhatItMade) {
  MSGBLOCK block;
  block.showMessage = escAfterPumps;
  PR_InitFrameFunctions(&block);
  pumpsUntilEsc = 1;  // the start message pumps once, the first progress report stops
  const int64_t before = PR_GetTotalAllocSize();
  FramePtr fits;
  double** maps = host.CalculateDynamicExperiment(phantom.vol.get(), nullptr, &attrib, 8, 1, nullptr, nullptr, FrameHandOff(fits), 0);
  // The counter and the default message block are restored right after the call, so later tests
  // are not stopped.
  pumpsUntilEsc = -1;
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
  EXPECT_EQ(maps, nullptr);
  EXPECT_EQ(fits.get(), nullptr);
  EXPECT_TRUE(script.messages.empty());  // a stop is silent
  // An equal allocation total means everything allocated during the stopped run was freed.
  EXPECT_EQ(PR_GetTotalAllocSize(), before);
}

// Every input the model cannot use is reported before any fitting, and nothing is made.
TEST_F(ToftsMaps, BadInputIsReportedBeforeFitting) {
  // Each case spoils a copy of the fixture's host or volume, names a fragment of the one message
  // the checks must show, and also requires the calculation to return nothing with no net
  // allocation.
  struct Case {
    const char* what;
    std::function<void(CDynExp&, CVol&)> spoil;
    const char* expected;  // part of the message
  } cases[] = {
      {"3D volume",
       [](CDynExp&, CVol& v) {
         // Swaps in a single-frame frame of the same size, so the volume is no longer a series.
         PR_FrameDelete(&v.frame);
         v.frame = PR_FrameCreate(FRM_REAL, 64, DIM3D{kW, kH, kD, 1}, true);
       },
       "4D volume is required"},
      {"b-value axis",
       [](CDynExp&, CVol& v) {
         // The comma operator sets both fields: every frame gets a b-value of 10 * k and time 0.
         for (int k = 0; k < kT; ++k) v.dyn[k].bValue = 10.0 * k, v.dyn[k].time = 0;
       },
       "dynamic dimension"},
      {"too few points",
       [](CDynExp&, CVol& v) {
         const int32_t list[] = {4, 0, 1, 2, 3};
         // The cropped clone is copied into v and then deleted, so v owns its own copy.
         CVol* cut = v.CloneByCrop(nullptr, list, false);
         v = *cut;
         delete cut;
       },
       "at least 5 time points"},
      {"short input function",
       [](CDynExp& h, CVol&) { h.ifunc[0].count = 20; },
       "covers 0 to 95 sec"},
      {"no input function", [](CDynExp& h, CVol&) { h.ClearInputFunctions(); }, "slot 1 is empty"},
      {"flip angle 0", [](CDynExp& h, CVol&) { h.tissueConc.flipAngle = 0; }, "flip angle"},
      {"TR 0", [](CDynExp& h, CVol&) { h.tissueConc.tr = 0; }, "repetition time"},
      {"no output", [](CDynExp& h, CVol&) { h.SetParmReq(nullptr, 0); }, "At least one Output parameter is required"},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so one spoil never leaks into the next.
    CDynExp h(host);
    CVol v(*phantom.vol);
    c.spoil(h, v);
    script.messages.clear();
    EXPECT_FALSE(h.VerifyProcessing(1, &v, nullptr, 0, false)) << c.what;
    ASSERT_EQ(script.messages.size(), 1u) << c.what;
    EXPECT_NE(script.messages[0].Find(CString(c.expected)), -1) << c.what << ": " << twk::toUtf8(script.messages[0].wstr());
    const int64_t before = PR_GetTotalAllocSize();
    EXPECT_EQ(h.CalculateDynamicExperiment(&v, nullptr, &attrib, 8, 1, nullptr, nullptr, nullptr, 0), nullptr) << c.what;
    EXPECT_EQ(PR_GetTotalAllocSize(), before) << c.what;
  }
  // Mode 2 needs a ROI; a tissue T1 is needed by the gradient-echo conversion.
  script.messages.clear();
  // Mode 2 without a ROI is refused with one message. The run with an empty tissue attribute and
  // no T1 adds the second.
  EXPECT_FALSE(host.VerifyProcessing(2, phantom.vol.get(), nullptr, 0, false));
  VA_TISSUEATTRIB none;
  EXPECT_EQ(host.CalculateDynamicExperiment(phantom.vol.get(), nullptr, &none, 8, 1, nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(script.messages.size(), 2u);
}

}  // namespace

// Extrapolation of a diffusion series with the monoexponential ADC model: every voxel's model curve
// at the wanted b-values becomes a time point of the new volume (coordinates = the wanted values);
// a model that does not extrapolate and a text without numbers are refused.
TEST(Extrapolation, AdcSeriesToWantedBValues) {
  // Each voxel holds 1000 * exp(-b * ADC) at six b-values. At x 2, y 1 the ADC is 0.0015, so b 800
  // gives about 301.2.
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  CDynExp host;
  ASSERT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
  constexpr int kB = 6;
  const double bValues[kB] = {0, 100, 200, 400, 600, 800};
  auto vol = std::make_unique<CVol>();
  vol->frame = PR_FrameCreate(FRM_REAL, 64, DIM3D{3, 2, 1, kB}, true);
  vol->modality = MODALITY_MR;
  // pf_calloc zeroes the coordinates, so only bValue is set and every time stays 0.
  vol->dyn = static_cast<DYNCRD*>(pf_calloc(kB * int64_t(sizeof(DYNCRD))));
  for (int k = 0; k < kB; ++k) vol->dyn[k].bValue = bValues[k];
  auto adc = [](int x, int y) { return 0.0005 + 0.0004 * x + 0.0002 * y; };
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int k = 0; k < kB; ++k)
        twk::setVoxelValue(vol->frame, x, y, 0, k, 1000.0 * std::exp(-bValues[k] * adc(x, y)));
  // Method 0 leaves the signals as they are.
  host.tissueConc.method = 0;
  const int none[DYNEXP_NUM_OUTPUTS] = {};
  host.SetCurrentModel(19);
  host.SetParmReq(none, DYNEXP_NUM_OUTPUTS);  // extrapolation needs no output

  // Commas and spaces both separate the wanted values, so three b-values are read: 50, 1000 and
  // 1500.
  CVol* out = host.VolExtrapolateModel(vol.get(), nullptr, nullptr, 19, L"50, 1000 1500");
  ASSERT_NE(out, nullptr) << twk::toUtf8(script.lastMessage().wstr());
  ASSERT_EQ(out->T(), 3);
  EXPECT_EQ(out->dyn[0].bValue, 50);
  EXPECT_EQ(out->dyn[2].bValue, 1500);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int k = 0; k < 3; ++k) {
        const double b = out->dyn[k].bValue;
        // The extrapolated points, including b 1500 beyond the measured 800, must match the exact
        // curve to within 1.
        EXPECT_NEAR(twk::voxelValue(out->frame, x, y, 0, k), 1000.0 * std::exp(-b * adc(x, y)), 1.0) << x << y << k;
      }
  // The caller owns the returned volume.
  delete out;

  script.clear();
  // Text with no number is refused. Model 8 is refused because it does not extrapolate.
  EXPECT_EQ(host.VolExtrapolateModel(vol.get(), nullptr, nullptr, 19, L"none"), nullptr);
  EXPECT_EQ(script.lastMessage(), CString(L"CDynExp::VolExtrapolateModel : Enter at least one value to extrapolate to"));
  EXPECT_EQ(host.VolExtrapolateModel(vol.get(), nullptr, nullptr, 8, L"100"), nullptr);
  EXPECT_EQ(script.lastMessage(), CString(L"CDynExp::VolExtrapolateModel : The model does not extrapolate"));
}

// ---------------------------------------------------------------------------------------------
// Regularised maps.

namespace {

// A real 4D volume of w x h x 1 voxels whose curve at (x, y) is curve(x, y) plus Gaussian noise.
std::unique_ptr<CVol> curveVolume(int w, int h, const std::vector<DYNCRD>& dyn,
                                  const std::function<std::vector<double>(int, int)>& curve, double sigma,
                                  uint32_t seed, std::vector<double>* noiseRms = nullptr) {
  // Builds a single-slice series whose dynamic coordinates and modality come from the arguments,
  // with one noise stream drawn in voxel order from the seed. noiseRms gets each voxel's actual
  // noise RMS at index y * w + x. A sigma of 0 draws nothing.
  auto vol = std::make_unique<CVol>();
  const int n = int(dyn.size());
  vol->frame = PR_FrameCreate(FRM_REAL, 64, DIM3D{w, h, 1, n}, true);
  vol->SetDynamicCoords(dyn.data(), n);
  vol->SetModality(MODALITY_MR);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  if (noiseRms) noiseRms->assign(size_t(w) * h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::vector<double> c = curve(x, y);
      double ss = 0;
      for (int k = 0; k < n; ++k) {
        const double e = sigma > 0 ? noise(rng) : 0.0;
        ss += e * e;
        twk::setVoxelValue(vol->frame, x, y, 0, k, c[size_t(k)] + e);
      }
      if (noiseRms) (*noiseRms)[size_t(y) * w + x] = std::sqrt(ss / n);
    }
  return vol;
}

// An all-set ROI of one frame with the volume's width, height and depth.
FRAME* wholeMask(const CVol& vol) { return VA_VolCreateUniform(FRM_ROI, DIM3D{vol.W(), vol.H(), vol.D(), 1}, 1.0); }

// Population standard deviation (divides by n, not n - 1).
double spread(const std::vector<double>& v) {
  double mean = 0, ss = 0;
  for (double x : v) mean += x;
  mean /= double(v.size());
  for (double x : v) ss += (x - mean) * (x - mean);
  return std::sqrt(ss / double(v.size()));
}

// Reads frame 0 of slice 0 row by row, in the same y * w + x order as noiseRms.
std::vector<double> mapValues(const FRAME* f) {
  std::vector<double> v;
  for (int y = 0; y < f->dim.h; ++y)
    for (int x = 0; x < f->dim.w; ++x) v.push_back(twk::voxelValue(f, x, y, 0, 0));
  return v;
}

}  // namespace

// Noise-free IVIM curves whose f and Dt change across the image: with tolerance 0 each voxel keeps
// its own fit, so the maps are the truth; the non-void mask leaves out a voxel with a void point.
TEST(RegularisedMaps, IvimWithoutToleranceKeepsEachVoxelsFit) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const double b[] = {0, 10, 20, 40, 80, 150, 300, 500, 700, 900};
  std::vector<DYNCRD> dyn(std::size(b));
  for (size_t k = 0; k < dyn.size(); ++k) dyn[k].bValue = b[k];
  // f rises across x from 0.08 to 0.20, and Dt rises across y from 0.0007 to 0.0011. Dp and S0 are
  // the same everywhere.
  auto f = [](int x) { return 0.08 + 0.03 * x; };
  auto dt = [](int y) { return 0.0007 + 0.0002 * y; };
  constexpr double kDp = 0.03, kS0 = 1000;
  auto vol = curveVolume(5, 3, dyn, [&](int x, int y) {
    std::vector<double> c;
    for (double v : b) c.push_back(kS0 * ((1 - f(x)) * std::exp(-v * dt(y)) + f(x) * std::exp(-v * kDp)));
    return c;
  }, 0.0, 1);
  // A void point at voxel (4, 2) must drop that voxel from the non-void mask, while its neighbour
  // (3, 2) stays in.
  twk::setVoxelValue(vol->frame, 4, 2, 0, 3, VOID_VALUE);
  FramePtr mask(VA_GetNonVoidMask(vol->frame));
  ASSERT_NE(mask.get(), nullptr);
  EXPECT_FALSE(twk::roiBit(mask.get(), 4, 2, 0, 0));
  EXPECT_TRUE(twk::roiBit(mask.get(), 3, 2, 0, 0));

  const double freeParms[7] = {0.2, 0, 1, 0.00014, 0.0031, 0.006, 0.2};
  VA_SMOOTHSETTINGS settings;
  // Tolerance 0 lets no neighbour pull a voxel away from its own best fit.
  settings.tolerance = 0;
  VA_SMOOTHMAPS maps;
  ASSERT_TRUE(VA_SmoothMapIvimM18(vol.get(), mask.get(), settings, freeParms, &maps)) << twk::toUtf8(script.lastMessage().wstr());
  ASSERT_EQ(maps.maps.size(), 4u);  // S0, f, Dp, Dt
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      if (x == 4 && y == 2) {
        // The masked-out voxel is void in both the f map and the additional map.
        EXPECT_EQ(twk::voxelValue(maps.maps[1], x, y, 0, 0), VOID_VALUE);
        EXPECT_EQ(twk::voxelValue(maps.additional, x, y, 0, 0), VOID_VALUE);
        continue;
      }
      EXPECT_NEAR(twk::voxelValue(maps.maps[0], x, y, 0, 0), kS0, 1) << x << y;
      EXPECT_NEAR(twk::voxelValue(maps.maps[1], x, y, 0, 0), f(x), 0.005) << x << y;
      EXPECT_NEAR(twk::voxelValue(maps.maps[2], x, y, 0, 0), kDp, 0.003) << x << y;
      EXPECT_NEAR(twk::voxelValue(maps.maps[3], x, y, 0, 0), dt(y), 2e-5) << x << y;
      // The curves are noise-free, so each voxel's value in the additional map must stay below
      // 0.5.
      EXPECT_LT(twk::voxelValue(maps.additional, x, y, 0, 0), 0.5) << x << y;
    }
  mask.reset();

  // A volume along time is refused.
  std::vector<DYNCRD> timed(4);
  for (int k = 0; k < 4; ++k) timed[size_t(k)].time = k;
  auto wrong = curveVolume(2, 2, timed, [](int, int) { return std::vector<double>(4, 1.0); }, 0.0, 1);
  FramePtr all(wholeMask(*wrong));
  EXPECT_FALSE(VA_SmoothMapIvimM18(wrong.get(), all.get(), settings, freeParms, &maps));
  EXPECT_EQ(script.lastMessage(), CString(L"VA_SmoothMapIvimM18 : The volume's dynamic dimension must be the b-value"));
  EXPECT_TRUE(maps.maps.empty());
  all.reset();
}

// One noisy region of a single gamma variate: a tolerance of about the noise level makes the maps
// far smoother than the voxels' own fits, keeps their median at the truth, and no voxel's error
// exceeds its own best error plus the tolerance (its own best is at most its noise RMS).
TEST(RegularisedMaps, GammaVariateToleranceSmoothsWithinTheErrorBound) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  constexpr int kN = 30, kSide = 8;
  // The peak lies at u = alpha * beta = 0.6, where 2000 * 0.36 * e^-2 ≈ 97.4.
  constexpr double kK = 2000, kAlpha = 2, kBeta = 0.3, kSigma = 2;  // peak about 100
  std::vector<DYNCRD> dyn(kN);
  for (int k = 0; k < kN; ++k) dyn[size_t(k)].time = dyn[size_t(k)].timeEnd = 2.0 * k;
  auto curve = [&](int, int) {
    std::vector<double> c;
    for (int k = 0; k < kN; ++k) {
      const double u = double(k) / (kN - 1);
      c.push_back(kK * std::pow(u, kAlpha) * std::exp(-u / kBeta));
    }
    return c;
  };
  std::vector<double> noiseRms;
  auto vol = curveVolume(kSide, kSide, dyn, curve, kSigma, 7, &noiseRms);
  FramePtr mask(wholeMask(*vol));
  const double freeParms[2] = {0, 0};
  VA_SMOOTHSETTINGS own, smooth;
  own.tolerance = 0;
  // A tolerance equal to the noise SD allows each voxel that much extra error in exchange for
  // smoother maps.
  smooth.tolerance = kSigma;
  VA_SMOOTHMAPS a, b;
  ASSERT_TRUE(VA_SmoothMapGammaVariateM52(vol.get(), mask.get(), own, freeParms, &a));
  ASSERT_TRUE(VA_SmoothMapGammaVariateM52(vol.get(), mask.get(), smooth, freeParms, &b));
  ASSERT_EQ(b.maps.size(), 3u);  // K, alpha, beta
  const std::vector<double> alphaOwn = mapValues(a.maps[1]), alphaSmooth = mapValues(b.maps[1]);
  // The smoothed alpha map must spread less than half as much as the voxel-by-voxel one.
  EXPECT_LT(spread(alphaSmooth), 0.5 * spread(alphaOwn));
  EXPECT_NEAR(median(alphaSmooth), kAlpha, 0.05 * kAlpha);
  EXPECT_NEAR(median(mapValues(b.maps[2])), kBeta, 0.05 * kBeta);
  EXPECT_NEAR(median(mapValues(b.maps[0])), kK, 0.05 * kK);
  const std::vector<double> error = mapValues(b.additional);
  // Each voxel's error may exceed its own noise RMS only by the tolerance, plus 1e-6 for rounding.
  for (size_t i = 0; i < error.size(); ++i) EXPECT_LE(error[i], noiseRms[i] + kSigma + 1e-6) << i;
  mask.reset();
}

// The Tofts fit through the host's spoiled-gradient-echo conversion recovers each region of the
// noise-free phantom; Esc stops it with nothing left allocated.
TEST(RegularisedMaps, ToftsThroughTheConversionRecoversTheRegions) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  // A noise-free phantom, so the recovered values can be held to 2 %.
  Phantom p = makePhantom(3, 0.0);
  VA_CONCSETUP tissue = spgrSetup(4);
  tissue.record.averageNext = 2;
  tissue.t10 = kT10;
  // Sets the conversion that VA_SigToConcCallback and VA_ConcToSigCallback use. It must come
  // before the fits that are handed those callbacks.
  VA_PrepareSigToConcCallbacks(tissue);
  FramePtr mask(wholeMask(*p.vol));
  const double freeParms[7] = {1, 10, 0, 0, 2, 1.01, 1};
  VA_SMOOTHSETTINGS settings;
  settings.tolerance = 0.01;
  VA_SMOOTHMAPS maps;
  ASSERT_TRUE(VA_SmoothKtransM57(p.vol.get(), mask.get(), settings, freeParms, p.times.data(), p.cp.data(), kT,
                                 VA_SigToConcCallback, VA_ConcToSigCallback, &maps))
      << twk::toUtf8(script.lastMessage().wstr());
  ASSERT_EQ(maps.maps.size(), 3u);  // Ktrans (1/min), ve, delay
  std::vector<double> ktrans[3], ve[3];
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        ktrans[regionOf(x)].push_back(twk::voxelValue(maps.maps[0], x, y, z, 0));
        ve[regionOf(x)].push_back(twk::voxelValue(maps.maps[1], x, y, z, 0));
        // The delay map must be exactly 0 at every voxel.
        EXPECT_EQ(twk::voxelValue(maps.maps[2], x, y, z, 0), 0.0);
      }
  for (int r = 0; r < 3; ++r) {
    EXPECT_NEAR(median(ktrans[r]), kKtrans[r], 0.02 * kKtrans[r]) << r;
    EXPECT_NEAR(median(ve[r]), kVe[r], 0.02 * kVe[r]) << r;
  }

  // Same stop as EscStopsTheMapAndFreesWhatItMade: the second message pump clears the work flag.
  // maps is cleared first, so an empty result after the call comes from this run.
  MSGBLOCK block;
  block.showMessage = escAfterPumps;
  PR_InitFrameFunctions(&block);
  pumpsUntilEsc = 1;
  maps.clear();
  const int64_t before = PR_GetTotalAllocSize();
  EXPECT_FALSE(VA_SmoothKtransM57(p.vol.get(), mask.get(), settings, freeParms, p.times.data(), p.cp.data(), kT,
                                  VA_SigToConcCallback, VA_ConcToSigCallback, &maps));
  pumpsUntilEsc = -1;
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
  EXPECT_TRUE(maps.maps.empty());
  // The stopped fit must leave the maps empty and the allocation total unchanged.
  EXPECT_EQ(PR_GetTotalAllocSize(), before);
  mask.reset();
}

// A model with a vicinity radius fits, at each voxel, the mean of the curves within that radius in
// the slice (clipped at the border): the voxel's map value is the single-curve fit of that square.
TEST(VicinityRadius, VoxelsAreFittedWithTheirNeighbours) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  CDynExp host;
  ASSERT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
  ASSERT_TRUE(host.SetCurrentModel(51));
  // Model 51 with a vicinity radius as free parameter 0. Its two outputs are T1 and M0.
  const int req[DYNEXP_NUM_OUTPUTS] = {1, 1};  // T1, M0
  host.SetParmReq(req, DYNEXP_NUM_OUTPUTS);
  host.tissueConc.method = 0;
  const double flips[] = {3, 6, 10, 15, 20, 25};
  std::vector<DYNCRD> dyn(std::size(flips));
  for (size_t k = 0; k < dyn.size(); ++k) {
    dyn[k].flipAngle = flips[k];
    dyn[k].repetitionTime = 0.01;
    dyn[k].time = dyn[k].timeEnd = double(k);
  }
  // T1 takes one of five values from 0.6 to 1.2 s, in a pattern that changes between neighbours so
  // that averaging shifts the result.
  auto t1 = [](int x, int y) { return 0.6 + 0.15 * ((x * 7 + y * 3) % 5); };
  auto vol = curveVolume(5, 5, dyn, [&](int x, int y) {
    std::vector<double> c;
    for (double a : flips) {
      const double e = std::exp(-0.01 / t1(x, y)), s = std::sin(a * std::numbers::pi / 180);
      c.push_back(1000 * s * (1 - e) / (1 - std::cos(a * std::numbers::pi / 180) * e));
    }
    return c;
  }, 0.0, 1);

  // Sets free parameter 0 to the radius, runs mode 1 over the whole 5 x 5 slice and copies both
  // 25-value maps out before freeing them.
  auto mapAt = [&](int radius, double* t1Map, double* m0Map) {
    double free[DYNEXP_MAX_FREE_PARMS];
    host.GetFreeParms(51, free);
    free[0] = radius;
    host.SetFreeParms(51, free);
    double** maps = host.CalculateDynamicExperiment(vol.get(), nullptr, nullptr, 51, 1, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(maps, nullptr) << twk::toUtf8(script.lastMessage().wstr());
    std::copy_n(maps[0], 25, t1Map);
    std::copy_n(maps[1], 25, m0Map);
    pf_free_parr(&maps, 2);
  };
  // Fits the mean curve of the square from (x0, y0) to (x1, y1) in mode 3. The one value of each
  // output sits at index 0.
  auto squareFit = [&](int x0, int y0, int x1, int y1, double* t1Out, double* m0Out) {
    FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{5, 5, 1, 1}, true));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) twk::setRoiBit(roi.get(), x, y, 0, 0, true);
    double** maps = host.CalculateDynamicExperiment(vol.get(), roi.get(), nullptr, 51, 3, nullptr, nullptr, nullptr, 0);
    roi.reset();
    ASSERT_NE(maps, nullptr);
    *t1Out = maps[0][0];
    *m0Out = maps[1][0];
    pf_free_parr(&maps, 2);
  };
  double t1One[25], m0One[25], t1Own[25], m0Own[25], t1Square, m0Square;
  mapAt(1, t1One, m0One);
  mapAt(0, t1Own, m0Own);
  // Radius 1 around (2, 2) covers x and y from 1 to 3.
  squareFit(1, 1, 3, 3, &t1Square, &m0Square);  // around (2, 2)
  // The map index is y * 5 + x.
  EXPECT_NEAR(m0One[2 * 5 + 2], m0Square, 1e-3 * m0Square);
  EXPECT_NEAR(t1One[2 * 5 + 2], t1Square, 1e-3 * t1Square);
  // With radius 0, M0 at (2, 2) must differ from the square's fit by more than 0.2 %. Agreement
  // within 0.1 % above therefore cannot happen by chance.
  EXPECT_GT(std::fabs(m0Own[2 * 5 + 2] - m0Square), 2e-3 * m0Square);  // the test tells them apart
  // Radius 1 around (4, 0) is clipped at the border to x 3–4 and y 0–1.
  squareFit(3, 0, 4, 1, &t1Square, &m0Square);  // around (4, 0), clipped
  EXPECT_NEAR(m0One[0 * 5 + 4], m0Square, 1e-3 * m0Square);
}

// --- cardiac output correction ---

namespace {

// A gamma variate k * u^alpha * exp(-u / beta) has area k * alpha! * beta^(alpha + 1). For the
// first pass that is k * 6 * 5.0625 = 30.375 k, so k = 120 / 30.375 gives area 120.
double bolus(double t) {
  auto g = [](double u, double k, double alpha, double beta) {
    return u > 0 ? k * std::pow(u, alpha) * std::exp(-u / beta) : 0.0;
  };
  // A first pass of area 120 mmol s / L from 8 s (5 L/min for 10 mmol) and a recirculation from 20 s.
  return g(t - 8, 120 / 30.375, 3, 1.5) + g(t - 20, 1.63, 1, 6);
}

struct BloodCurve {
  std::vector<double> times, signal;
  VA_TISSUEATTRIB blood;
  VA_CONCCONV conc;
  // Relative enhancement (method 1) or the gradient-echo signal of blood (method 5).
  explicit BloodCurve(uint32_t method) {
    blood.t1 = 1.4;
    conc.method = method;
    conc.flipAngle = 10;
    conc.tr = 0.0057;
    conc.te = 0.0015;
    conc.r1 = 4.2;
    conc.averageNext = 1;
    VA_CONCSETUP setup;
    setup.record = conc;
    setup.t10 = blood.t1;
    setup.blood = true;
    std::vector<double> c;
    for (int i = 0; i <= 60; ++i) {
      times.push_back(i);
      c.push_back(bolus(i));
    }
    signal.resize(c.size());
    EXPECT_TRUE(VA_ConcentrationToSignal(setup, 200, c.data(), int64_t(c.size()), signal.data()));
  }
  int n() const { return int(times.size()); }
};

}  // namespace

// The callbacks of the input-function tools convert as VA_TacToConc does and back to the signal.
TEST(CardiacOutputCorrection, CallbacksRoundTripTheBloodConversion) {
  const BloodCurve b(5);
  // Sets the blood conversion that the two callbacks below use.
  VA_PrepareSigToConcCallbacks(&b.blood, &b.conc);
  std::vector<double> conc(b.signal.size()), back(b.signal.size()), expected = b.signal;
  double info[3] = {};
  // info[0] receives the baseline the conversion found, which must be 200.
  VA_clbkConvertSigToConc(b.signal.data(), b.n(), conc.data(), info);
  // Converts a copy in place, as the reference for the callback's output.
  ASSERT_TRUE(VA_TacToConc(&b.blood, &b.conc, expected.data(), b.n()));
  EXPECT_DOUBLE_EQ(info[0], 200);
  for (int i = 0; i < b.n(); ++i) EXPECT_NEAR(conc[size_t(i)], expected[size_t(i)], 1e-9) << i;
  // Point 13 must come back as the concentration the curve was built from.
  EXPECT_NEAR(conc[13], bolus(13), 1e-6);
  VA_clbkConvertConcToSig(conc.data(), b.n(), back.data(), info);
  for (int i = 0; i < b.n(); ++i) EXPECT_NEAR(back[size_t(i)], b.signal[size_t(i)], 1e-9) << i;
}

// Every method brings the cardiac output that the corrected signal implies to the known one.
TEST(CardiacOutputCorrection, EachMethodReachesTheKnownCardiacOutput) {
  // Each case is a correction method, the conversion method of the blood curve, and the cardiac
  // output to reach. Method 2 is paired with gradient-echo conversion 5, since flip-angle
  // adjustment requires it.
  const struct {
    int method;
    uint32_t conversion;
    double target;
  } cases[] = {{0, 1, 6.0}, {0, 1, 4.2}, {1, 1, 5.5}, {2, 5, 5.6}, {2, 5, 4.4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    SCOPED_TRACE(c.target);
    const BloodCurve b(c.conversion);
    VA_IFCOPARM parm;
    parm.method = c.method;
    parm.dose = 10;
    parm.cardiacOutput = c.target;
    double before = 0;
    ASSERT_TRUE(VA_ImpliedCardiacOutput(&parm, b.signal.data(), b.times.data(), b.n(), &b.blood, &b.conc, 20, &before));
    // 10 mmol over a first-pass area of 120 mmol s/L gives 0.0833 L/s, which is 5 L/min.
    EXPECT_NEAR(before, 5.0, 0.01);
    double* times = nullptr;
    int count = 0;
    // Returns a new signal array and, through times and count, a new time array. Both are freed
    // with pf_free below.
    double* corrected = VA_InputFunctionCardiacOutputCorrection(&parm, b.signal.data(), b.times.data(), b.n(), &b.blood,
                                                                &b.conc, 20, &times, &count, true);
    ASSERT_NE(corrected, nullptr);
    ASSERT_EQ(count, b.n());
    EXPECT_EQ(times[60], 60);
    double after = 0;
    ASSERT_TRUE(VA_ImpliedCardiacOutput(&parm, corrected, times, count, &b.blood, &b.conc, 20, &after));
    // The corrected curve must imply the target to within 0.2 %, with a slight margin for
    // rounding.
    EXPECT_NEAR(after, c.target, c.target / 500 * 1.0001);
    if (c.method == 1) {
      EXPECT_EQ(corrected[10], b.signal[10]);  // only the baseline points move
    }
    pf_free(&corrected);
    pf_free(&times);
  }
}

TEST(CardiacOutputCorrection, RefusesWhatItCannotCorrect) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const BloodCurve relative(1);
  // Shifting every point down by 200 leaves a baseline signal S0 of 0.
  BloodCurve zeroBaseline(1);
  for (double& v : zeroBaseline.signal) v -= 200;
  const struct {
    const char* what;
    const BloodCurve* curve;
    int method;
    double dose, target, start;
    const wchar_t* message;
  } cases[] = {
      {"flip angle without gradient echo", &relative, 2, 10, 6, 20,
       L"Adjusting the flip angle requires a spoiled gradient echo conversion"},
      {"no dose", &relative, 0, 0, 6, 20, L"The dose must be positive"},
      {"no cardiac output", &relative, 0, 10, 0, 20, L"The cardiac output must be positive"},
      {"start outside", &relative, 0, 10, 6, 70, L"Recirculation start is outside the curve"},
      {"out of reach", &relative, 1, 10, 500, 20, L"The cardiac output cannot be reached by this correction"},
      {"baseline 0", &zeroBaseline, 0, 10, 6, 20, L"A baseline signal S0 other than 0 is required"},
      {"unknown method", &relative, 3, 10, 6, 20, L"Unknown correction method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script.clear();
    VA_IFCOPARM parm;
    parm.method = c.method;
    parm.dose = c.dose;
    parm.cardiacOutput = c.target;
    double* times = nullptr;
    // count starts at -1 so the check can show that a refusal leaves it untouched and times still
    // null.
    int count = -1;
    EXPECT_EQ(VA_InputFunctionCardiacOutputCorrection(&parm, c.curve->signal.data(), c.curve->times.data(),
                                                      c.curve->n(), &c.curve->blood, &c.curve->conc, c.start, &times,
                                                      &count, true),
              nullptr);
    // Each refusal message is prefixed with the function's name.
    EXPECT_EQ(script.lastMessage(), L"VA_InputFunctionCardiacOutputCorrection : " + CString(c.message));
    EXPECT_EQ(times, nullptr);
    EXPECT_EQ(count, -1);
  }
}
