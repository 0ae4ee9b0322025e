#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ScriptedUi.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "dynamics/Dynamics.h"
#include "dynamics/InputFunctionCurves.h"
#include "dynamics/LungVolumes.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// A 2x1x2 volume of T time points whose voxel values are 100 * stored time index + voxel number.
CVol* dynamicVolume(const std::vector<double>& times) {
  const int T = int(times.size());
  auto* vol = new CVol;
  vol->frame = PR_FrameCreate(FRM_INT, 16, DIM3D{2, 1, 2, T}, true);
  vol->dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(T) * sizeof(DYNCRD)));
  for (int t = 0; t < T; ++t) {
    vol->dyn[t].time = times[size_t(t)];
    for (int z = 0; z < 2; ++z)
      for (int x = 0; x < 2; ++x) twk::setVoxelValue(vol->frame, x, 0, z, t, 100 * t + 2 * z + x);
  }
  return vol;
}

}  // namespace

TEST(Dynamics, IndexMapsFollowTheVaryingCoordinate) {
  // Inversion times out of order; two equal values keep acquisition order.
  const double times[] = {0, 1, 2, 3};
  const double ti[] = {0.8, 0.1, 0.4, 0.1};
  const int expected[] = {1, 3, 2, 0};  // time index of each dynamic index
  for (int i = 0; i < 4; ++i) {
    int t = -1, back = -1;
    ASSERT_TRUE(VA_DynInxToTimeInx(times, ti, 4, i, &t));
    EXPECT_EQ(t, expected[i]);
    ASSERT_TRUE(VA_TimeInxToDynInx(times, ti, 4, t, &back));
    EXPECT_EQ(back, i);
  }
  int out;
  EXPECT_FALSE(VA_DynInxToTimeInx(times, ti, 4, 4, &out));
  EXPECT_FALSE(VA_TimeInxToDynInx(times, ti, 4, -1, &out));

  CVol* vol = dynamicVolume({0, 1, 2, 3});
  for (int t = 0; t < 4; ++t) vol->dyn[t].inversionTime = ti[t];
  DYNDIM kind;
  CString name, unit;
  double* values = nullptr;
  ASSERT_TRUE(VA_VolGetDynamicDimension(vol, &kind, &name, &unit, &values));
  EXPECT_EQ(kind, DYN_INVERSION_TIME);
  EXPECT_EQ(name, CString(L"Inversion time"));
  EXPECT_EQ(unit, CString(L"sec"));
  EXPECT_EQ(values[0], 0.1);
  EXPECT_EQ(values[3], 0.8);
  pf_free(&values);
  double curve[] = {10, 11, 12, 13};  // in time order
  ASSERT_TRUE(VA_VolTacToDynamicOrder(vol, curve));
  EXPECT_EQ(curve[0], 11);
  EXPECT_EQ(curve[1], 13);
  EXPECT_EQ(curve[3], 10);
  int t = -1;
  ASSERT_TRUE(VA_VolDynInxToTimeInx(vol, 3, &t));
  EXPECT_EQ(t, 0);
  delete vol;
}

TEST(Dynamics, EnforceChronoOrderMovesVoxelsAndRecordsTogether) {
  CVol* vol = dynamicVolume({20, 0, 10});
  vol->dyn[0].echoTime = 0.02;
  ASSERT_TRUE(VA_EnforceChronoOrder(vol, false));
  EXPECT_EQ(vol->dyn[0].time, 0);
  EXPECT_EQ(vol->dyn[1].time, 10);
  EXPECT_EQ(vol->dyn[2].time, 20);
  EXPECT_EQ(vol->dyn[2].echoTime, 0.02);
  // Time point 0 now holds what was stored at 1, and so on.
  EXPECT_EQ(twk::voxelValue(vol->frame, 1, 0, 1, 0), 100 + 3);
  EXPECT_EQ(twk::voxelValue(vol->frame, 0, 0, 0, 2), 0);
  FRAME* before = vol->frame;
  ASSERT_TRUE(VA_EnforceChronoOrder(vol, false));  // already in order: nothing changes
  EXPECT_EQ(vol->frame, before);
  delete vol;
}

TEST(Dynamics, VoxelCurveIsTheNeighbourhoodMeanWithoutVoidVoxels) {
  FramePtr f(PR_FrameCreate(FRM_REAL, 64, DIM3D{3, 3, 3, 2}, true));
  for (int t = 0; t < 2; ++t)
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) twk::setVoxelValue(f.get(), x, y, z, t, t == 1 && z == 1 ? VOID_VALUE : x + 3 * y + 9 * z + 100 * t);
  double* c = VA_VolGetTac(f.get(), 1, 1, 1, 1, false);
  ASSERT_NE(c, nullptr);
  EXPECT_DOUBLE_EQ(c[0], 13);        // mean of 0..26
  EXPECT_DOUBLE_EQ(c[1], 113);       // slice 1 void: mean of the other two slices, plus 100
  pf_free(&c);
  c = VA_VolGetTac(f.get(), 1, 1, 1, 1, true);
  EXPECT_EQ(c[1], VOID_VALUE);       // only the void slice
  pf_free(&c);
  c = VA_VolGetTac(f.get(), 0, 0, 0, 1, true);
  EXPECT_DOUBLE_EQ(c[0], (0 + 1 + 3 + 4) / 4.0);  // clipped at the corner
  pf_free(&c);
  EXPECT_EQ(VA_VolGetTac(f.get(), 3, 0, 0, 1, true), nullptr);
  f.reset();
}

// --- lung volumes ---

// Counts per time point times the voxel volume; bits in the line padding (a 20-voxel line holds 32
// bits) do not count, and a frame that is not an ROI gives no curve.
TEST(LungVolumes, RoiVolumeCurveCountsVoxelsOfEveryTimePoint) {
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{20, 3, 2, 3}, true));
  const int expected[3] = {0, 7, 120};
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < expected[t]; ++i) twk::setRoiBit(roi.get(), i % 20, (i / 20) % 3, i / 60, t, true);
  for (int64_t y = 0; y < 3; ++y) twk::frameLine(roi.get(), y, 1, 1)[3] = 0xFF;  // padding of time point 1, z 1
  const SPC spc{0.5, 2.0, 2.5};
  CVol vol;
  vol.frame = roi.release();
  vol.spc = spc;
  double* curve = vol.GetRoiVolumeCurve();
  ASSERT_NE(curve, nullptr);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(curve[t], expected[t] * 2.5) << t;
  pf_free(&curve);
  FramePtr real(PR_FrameCreate(FRM_REAL, 64, DIM3D{2, 2, 1, 2}, true));
  EXPECT_EQ(VA_RoiVolumeCurve(real.get(), spc), nullptr);
  EXPECT_EQ(VA_RoiVolumeCurve(nullptr, spc), nullptr);
}

// The diaphragm under a coronal ROI whose columns run towards the feet: the mean lowest row of the
// columns, relative to the first time point, in cm (rows of 2 mm); an empty time point takes the
// level between its neighbours; axial slices stored from head to feet are read the same way.
TEST(LungVolumes, DiaphragmDisplacementFollowsTheInferiorSurface) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const int bottoms[4][2] = {{5, 5}, {8, 8}, {-1, -1}, {9, 5}};  // per time point, left and right half
  CVol coronal;
  coronal.frame = PR_FrameCreate(FRM_ROI, 1, DIM3D{6, 12, 2, 4}, true);
  coronal.spc = SPC{1.5, 2.0, 3.0};
  const double orientation[6] = {1, 0, 0, 0, 0, -1};
  ASSERT_TRUE(coronal.SetOrientation(orientation));
  for (int t = 0; t < 4; ++t)
    for (int x = 0; x < 6; ++x)
      for (int y = 2; y <= bottoms[t][x / 3]; ++y)
        for (int z = 0; z < 2; ++z) twk::setRoiBit(coronal.frame, x, y, z, t, true);
  double* d = VA_LungDiaphragmDisplacementCM(&coronal, true);
  ASSERT_NE(d, nullptr);
  const double expected[4] = {0, 0.6, 0.5, 0.4};
  for (int t = 0; t < 4; ++t) EXPECT_NEAR(d[t], expected[t], 1e-12) << t;
  pf_free(&d);

  // Axial slices whose image positions run from the head to the feet: the highest slice index of a
  // column is its lowest voxel.
  CVol axial;
  axial.frame = PR_FrameCreate(FRM_ROI, 1, DIM3D{2, 2, 10, 2}, true);
  axial.spc = SPC{1, 1, 4};
  axial.imgPos = static_cast<DPOINT3D*>(pf_malloc(10 * int64_t(sizeof(DPOINT3D))));
  for (int z = 0; z < 10; ++z) axial.imgPos[z] = DPOINT3D{0, 0, 100.0 - 4 * z};
  for (int t = 0; t < 2; ++t)
    for (int z = 1; z <= 4 + 3 * t; ++z) twk::setRoiBit(axial.frame, 0, 0, z, t, true);
  d = VA_LungDiaphragmDisplacementCM(&axial, true);
  ASSERT_NE(d, nullptr);
  EXPECT_NEAR(d[1], 1.2, 1e-12);  // three slices of 4 mm further down
  pf_free(&d);

  CVol empty;
  empty.frame = PR_FrameCreate(FRM_ROI, 1, DIM3D{4, 4, 2, 3}, true);
  d = VA_LungDiaphragmDisplacementCM(&empty, true);
  ASSERT_NE(d, nullptr);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(d[t], 0);
  pf_free(&d);
  CVol real;
  real.frame = PR_FrameCreate(FRM_REAL, 64, DIM3D{2, 2, 1, 2}, true);
  EXPECT_EQ(VA_LungDiaphragmDisplacementCM(&real, true), nullptr);
  EXPECT_EQ(ui.lastMessage(), L"VA_LungDiaphragmDisplacementCM : ROI volume is required");
}

// FEV1 from each maximum over the next second of the interpolated curve, FVC, the median cycle.
TEST(LungVolumes, SpirometryIndicesOfKnownCurves) {
  const struct {
    const char* what;
    std::vector<double> volume, times;
    double fvc, fev1, tidal;
  } cases[] = {
      {"constant", {3, 3, 3, 3}, {0, 1, 2, 3}, 0, 0, 0},
      // Cycles of 1 between 2 and 3, then an expiration from 5 to 1 (the largest maximum).
      {"cycles then forced", {2, 3, 2, 3, 2, 5, 4, 2, 1}, {0, 1, 2, 3, 4, 5, 5.5, 6, 6.5}, 4, 3, 1},
      // A maximum whose second ends between samples: 6 - (4 + 0.5 * (2 - 4)) = 3.
      {"interpolated second", {1, 6, 4, 2, 2}, {0, 1, 1.5, 2.5, 3.5}, 5, 3, 4},
      // Jitter below 5 % of the FVC makes no cycles: one peak, one trough.
      {"jitter", {0, 10, 9.8, 10, 0}, {0, 1, 2, 3, 4}, 10, 10, 10},
      // The drop is cut at the last time.
      {"short", {4, 3}, {0, 0.5}, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    double fvc = -1, fev1 = -1, tidal = -1;
    ASSERT_TRUE(VA_SpirometryCalculate(c.volume.data(), c.times.data(), int(c.volume.size()), &fvc, &fev1, &tidal));
    EXPECT_DOUBLE_EQ(fvc, c.fvc);
    EXPECT_DOUBLE_EQ(fev1, c.fev1);
    EXPECT_DOUBLE_EQ(tidal, c.tidal);
  }
  const double v[] = {1, 2, 3}, unordered[] = {0, 2, 1}, bad[] = {1, NAN, 2};
  double fvc = 7;
  EXPECT_FALSE(VA_SpirometryCalculate(v, unordered, 3, &fvc, nullptr, nullptr));
  EXPECT_FALSE(VA_SpirometryCalculate(bad, v, 3, &fvc, nullptr, nullptr));
  EXPECT_FALSE(VA_SpirometryCalculate(v, v, 1, &fvc, nullptr, nullptr));
  EXPECT_EQ(fvc, 7);
}

// --- input functions ---

namespace {

double gammaVariate(double t, double k, double t0, double alpha, double beta) {
  return t > t0 ? k * std::pow(t - t0, alpha) * std::exp(-(t - t0) / beta) : 0.0;
}

// A first pass (t0 8 s, alpha 3, beta 1.5 s, area 120) and, from 20 s on, a recirculation.
struct Bolus {
  std::vector<double> times, conc;
  static constexpr double kK = 120 / 30.375, kT0 = 8, kAlpha = 3, kBeta = 1.5, kRecirculation = 20;
  explicit Bolus(double step = 1.0, double until = 60) {
    for (double t = 0; t <= until + 1e-9; t += step) {
      times.push_back(t);
      conc.push_back(gammaVariate(t, kK, kT0, kAlpha, kBeta) + gammaVariate(t, 1.63, kRecirculation, 1, 6));
    }
  }
  int n() const { return int(times.size()); }
};

}  // namespace

TEST(InputFunctions, RecirculationStartIsTheMinimumBeforeTheSecondRise) {
  const Bolus b;
  double start = -1;
  ASSERT_TRUE(VA_TacDetermineRicirculationStart(b.conc.data(), b.times.data(), b.n(), &start));
  EXPECT_NEAR(start, Bolus::kRecirculation, 1.0);
  // A single pass never rises again; a rise below 1 % of the peak is noise.
  std::vector<double> single;
  for (double t : b.times) single.push_back(gammaVariate(t, Bolus::kK, Bolus::kT0, Bolus::kAlpha, Bolus::kBeta));
  start = -1;
  EXPECT_FALSE(VA_TacDetermineRicirculationStart(single.data(), b.times.data(), b.n(), &start));
  single[40] += 0.005 * 17.9;
  EXPECT_FALSE(VA_TacDetermineRicirculationStart(single.data(), b.times.data(), b.n(), &start));
  EXPECT_EQ(start, -1);
  const double flat[] = {1, 1, 1, 1};
  EXPECT_FALSE(VA_TacDetermineRicirculationStart(flat, b.times.data(), 4, &start));
}

// The fit of the first pass finds the bolus' parameters; its area and the cardiac output follow in
// closed form; the first-pass curve is the measured curve, then the fit.
TEST(InputFunctions, GammaFitAreaAndCardiacOutputOfAKnownBolus) {
  const Bolus b;
  double p[4] = {};
  double *fit = nullptr, *fitTimes = nullptr;
  int fitCount = 0;
  ASSERT_TRUE(VA_InputFunctionGammaVariateFit2(50000, b.conc.data(), b.times.data(), b.n(), Bolus::kRecirculation, p,
                                               0.5, &fit, &fitTimes, &fitCount, true));
  EXPECT_NEAR(p[1], Bolus::kT0, 1e-3);
  EXPECT_NEAR(p[2], Bolus::kAlpha, 1e-3);
  EXPECT_NEAR(p[3], Bolus::kBeta, 1e-3);
  EXPECT_NEAR(VA_GammaVariateArea(p), 120, 0.01);
  ASSERT_EQ(fitCount, 121);  // half steps over 0 .. 60 s
  EXPECT_EQ(fitTimes[0], 0);
  EXPECT_EQ(fitTimes[fitCount - 1], 60);
  EXPECT_NEAR(fit[30], b.conc[15], 1e-3);  // 15 s

  double* fpTimes = nullptr;
  int fpCount = 0;
  double* fp = VA_GetFirstPassCurve(b.conc.data(), b.times.data(), b.n(), Bolus::kRecirculation, fit, fitTimes,
                                    fitCount, &fpTimes, &fpCount);
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(fpCount, 21 + 80);  // 0 .. 20 s measured, 20.5 .. 60 s fitted
  EXPECT_EQ(fp[20], b.conc[20]);
  EXPECT_EQ(fpTimes[21], 20.5);
  EXPECT_EQ(fp[21], fit[41]);
  pf_free(&fp);
  pf_free(&fpTimes);
  pf_free(&fit);
  pf_free(&fitTimes);

  double co = 0;
  ASSERT_TRUE(VA_CalculateCardiacOutput(50000, b.conc.data(), b.times.data(), b.n(), Bolus::kRecirculation, 10, &co));
  EXPECT_NEAR(co * 60, 5.0, 5e-4);  // 10 mmol over 120 mmol s / L: 1/12 L/s
}

TEST(InputFunctions, FitRefusesWhatItCannotFit) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const Bolus b;
  double p[4];
  const struct {
    const char* what;
    double start;
    int iterations;
    const wchar_t* message;
  } cases[] = {
      {"start after the curve", 61, 100, L"VA_InputFunctionGammaVariateFit2 : Recirculation start is outside the curve"},
      {"start before the curve", -1, 100, L"VA_InputFunctionGammaVariateFit2 : Recirculation start is outside the curve"},
      {"three points", 2, 100, L"VA_InputFunctionGammaVariateFit2 : The first pass needs at least 4 points"},
      {"no peak", 5, 100, L"VA_InputFunctionGammaVariateFit2 : The first pass has no positive peak"},
      {"no budget", 20, 0, L"VA_InputFunctionGammaVariateFit2 : Invalid fit settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script.clear();
    EXPECT_FALSE(VA_InputFunctionGammaVariateFit2(c.iterations, b.conc.data(), b.times.data(), b.n(), c.start, p, 1,
                                                  nullptr, nullptr, nullptr, true));
    EXPECT_EQ(script.lastMessage(), CString(c.message));
  }
  double co = -1;
  EXPECT_FALSE(VA_CalculateCardiacOutput(100, b.conc.data(), b.times.data(), b.n(), 61, 10, &co));
  EXPECT_EQ(co, -1);
}
