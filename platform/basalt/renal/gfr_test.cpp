// The GFR models against curves that scipy's odeint simulates from the same equations
// (testdata/gfr_simulate.py): known GFR of 20, 45 and 70 mL/min, an arterial input of a gamma
// variate with recirculation, noise-free and with 2 % noise; the three-compartment fit on kidneys
// whose plasma has its own delay and transit (testdata/kidney_filtration.py) and its refusal of fits
// no kidney gives; the exact convolution against closed forms; the common-interval resampling.

#include <gtest/gtest.h>

#include <cmath>
#include <cwchar>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "TwkMem.h"
#include "ScriptedUi.h"
#include "renal/GfrModels.h"
#include "testdata/KidneyFiltration.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

struct Case {
  std::vector<double> t, input, cortex, medulla;
};

// model name, GFR, noise level -> curves.
using Cases = std::map<std::string, Case>;

std::string key(const std::string& model, double gfr, double noise) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %g %g", model.c_str(), gfr, noise);
  return text;
}

// The medulla volume of the enhancement models: 20 voxels of 2 mL.
constexpr double kMedullaMl = 40.0;

const Cases& simulated() {
  static const Cases cases = [] {
    Cases out;
    const std::string command = "/usr/bin/python3 " + std::string(TWK_SOURCE_DIR) +
                                "/platform/basalt/renal/testdata/gfr_simulate.py " + std::to_string(kMedullaMl);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char line[512];
    Case* current = nullptr;
    while (std::fgets(line, sizeof line, pipe)) {
      char model[16];
      double gfr = 0, noise = 0;
      if (std::sscanf(line, "case %15s %lf %lf", model, &gfr, &noise) == 3) {
        current = &out[key(model, gfr, noise)];
        continue;
      }
      double v[4];
      if (current && std::sscanf(line, "%lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]) == 4) {
        current->t.push_back(v[0]);
        current->input.push_back(v[1]);
        current->cortex.push_back(v[2]);
        current->medulla.push_back(v[3]);
      }
    }
    if (pclose(pipe) != 0) out.clear();
    return out;
  }();
  return cases;
}

// A 4D signal volume of 8 x 8 x 1 voxels of 10 x 10 x 20 mm (2 mL): 40 cortex voxels with
// 500 + cortex, 20 medulla voxels with 300 + medulla, the rest 100.
struct KidneyFrames {
  FramePtr volume, cortex, medulla;
  SPC spc{10, 10, 20};
};

KidneyFrames framesOf(const Case& c) {
  KidneyFrames k;
  const int T = int(c.t.size());
  k.volume.reset(VA_VolCreateUniform(FRM_REAL, DIM3D{8, 8, 1, T}, 100.0));
  k.cortex.reset(VA_VolCreateUniform(FRM_ROI, DIM3D{8, 8, 1, 1}, 0.0));
  k.medulla.reset(VA_VolCreateUniform(FRM_ROI, DIM3D{8, 8, 1, 1}, 0.0));
  for (int i = 0; i < 60; ++i) {
    const int x = i % 8, y = i / 8;
    const bool ctx = i < 40;
    twk::setVoxelValue(ctx ? k.cortex.get() : k.medulla.get(), x, y, 0, 0, 1.0);
    for (int t = 0; t < T; ++t)
      twk::setVoxelValue(k.volume.get(), x, y, 0, t, ctx ? 500.0 + c.cortex[t] : 300.0 + c.medulla[t]);
  }
  return k;
}

TEST(GfrModels, RecoverTheSimulatedFiltrationRate) {
  const Cases& cases = simulated();
  ASSERT_EQ(cases.size(), 18u) << "the simulation did not run";
  for (double gfr : {20.0, 45.0, 70.0}) {
    for (double noise : {0.0, 0.02}) {
      const double tolerance = noise > 0 ? 0.05 : 0.005;
      SCOPED_TRACE(key("", gfr, noise));
      // Baumann-Rudin, both forms: ratio 40:20 gives the medulla's 40 mL.
      {
        const Case& c = cases.at(key("br", gfr, noise));
        KidneyFrames k = framesOf(c);
        for (bool integral : {false, true}) {
          double g = 0;
          double *a = nullptr, *b = nullptr;
          int n = 0;
          ASSERT_TRUE(VA_GFR_BaumannRudin(k.volume.get(), k.cortex.get(), k.medulla.get(), c.t.data(), &k.spc, 2.0,
                                          integral, &g, &a, &b, &n, false));
          EXPECT_EQ(n, int(c.t.size()));
          EXPECT_NEAR(g, gfr, tolerance * gfr) << (integral ? "integral" : "differential");
          pf_free(&a);
          pf_free(&b);
        }
      }
      // Two compartments, both metrics.
      {
        const Case& c = cases.at(key("jz2c", gfr, noise));
        KidneyFrames k = framesOf(c);
        for (int metric : {1, 2}) {
          const VA_JZ2CPARM parms{5, metric};
          double g = 0, residual = -1;
          double *a = nullptr, *b = nullptr;
          int n = 0;
          ASSERT_TRUE(VA_GFR_JZ2C(&parms, k.volume.get(), k.cortex.get(), k.medulla.get(), c.t.data(), &k.spc, 2.0,
                                  &g, &a, &b, &n, &residual, false));
          EXPECT_NEAR(g, gfr, tolerance * gfr) << "metric " << metric;
          if (noise == 0) {
            EXPECT_LT(residual, 1e-3);
          }
          pf_free(&a);
          pf_free(&b);
        }
      }
      // Three compartments with the input function, both modes, weighted and not.
      {
        const Case& c = cases.at(key("jz3c", gfr, noise));
        const int n = int(c.t.size());
        for (const JZ3CPARM parms : {JZ3CPARM{1, true}, JZ3CPARM{2, false}}) {
          double g = 0, residual = -1;
          double *fc = nullptr, *fm = nullptr;
          CString report;
          ASSERT_TRUE(VA_JZ3C_ModelFit(&parms, c.t.data(), n, c.input.data(), c.t.data(), n, c.cortex.data(),
                                       c.medulla.data(), 110.0, 45.0, &g, &fc, &fm, &report, &residual, false));
          EXPECT_NEAR(g, gfr, tolerance * gfr) << "mode " << parms.mode;
          EXPECT_NE(report.Find(L"GFR = "), -1);
          if (noise == 0) {
            EXPECT_LT(residual, 1e-3);
            EXPECT_NEAR(fm[n / 2], c.medulla[n / 2], 0.005 * c.medulla[n / 2]);
          }
          pf_free(&fc);
          pf_free(&fm);
        }
      }
    }
  }
}

using twk::kidneytest::FiltrationStudy;
using twk::kidneytest::filtrationStudies;

std::vector<double> plasmaOf(const FiltrationStudy& s) {
  std::vector<double> plasma(s.blood);
  for (double& c : plasma) c /= 1 - twk::kidneytest::kFiltrationHct;
  return plasma;
}

// A number of the fit's report, after the words.
double reported(const CString& report, const wchar_t* words) {
  const int at = report.Find(words);
  double v = NAN;
  if (at >= 0) std::swscanf(report.GetString() + at + std::wcslen(words), L"%lf", &v);
  return v;
}

// The plasma's own passage: the filtration rate within 10 % (under 5 mL/min where the kidney filters
// nothing); on the noise-free kidneys whose transit the frames resolve, the mean arrival of the
// plasma (delay and transit) within 10 % and the plasma flow the fit implies within 20 %.
TEST(GfrModels, ThreeCompartmentsRecoverKidneysWithThePlasmasOwnTransit) {
  const std::vector<FiltrationStudy> studies = filtrationStudies();
  ASSERT_EQ(studies.size(), 16u) << "the simulation did not run";
  for (const FiltrationStudy& s : studies) {
    SCOPED_TRACE(s.name);
    const int n = int(s.t.size());
    const std::vector<double> plasma = plasmaOf(s);
    const JZ3CPARM parms{1, true};
    double g = -1;
    CString report;
    ASSERT_TRUE(VA_JZ3C_ModelFit(&parms, s.t.data(), n, plasma.data(), s.t.data(), n, s.cortex.data(),
                                 s.medulla.data(), 100.0, 50.0, &g, nullptr, nullptr, &report, nullptr, false));
    if (s.gfr > 0) {
      EXPECT_NEAR(g, s.gfr, 0.1 * s.gfr);
    } else {
      EXPECT_LT(g, 5.0);
    }
    EXPECT_NEAR(reported(report, L"GFR = "), g, 1e-3);
    if (s.noise == 0 && s.transit > 1) {
      const double arrival = reported(report, L"Plasma transit time = ") + reported(report, L"delay after the input function = ");
      EXPECT_NEAR(arrival, s.transit + s.delay, 0.1 * (s.transit + s.delay)) << report.toUtf8();
      EXPECT_NEAR(reported(report, L"Renal plasma flow = "), s.flow, 0.2 * s.flow) << report.toUtf8();
    }
  }
}

// Fits no kidney can give are refused, not told as a rate: a cortex of 1.5 times the plasma's
// concentration (plasma fraction 1.5), and a kidney that filters 40 mL/min from 2.5 mL of vascular
// plasma passing in 10 s (15 mL/min).
TEST(GfrModels, FitsNoKidneyGivesAreRefused) {
  const std::vector<FiltrationStudy> studies = filtrationStudies();
  ASSERT_FALSE(studies.empty()) << "the simulation did not run";
  const FiltrationStudy& s = studies.front();
  const int n = int(s.t.size());
  const size_t count = static_cast<size_t>(n);
  const std::vector<double> plasma = plasmaOf(s);
  // The kidney's plasma (transit 10 s), its cortex tubules (rate 0.03 1/s) and medulla (0.008 1/s).
  std::vector<double> cp(count), qc(count), qm(count);
  VA_ConvolveExpPwl(s.t.data(), plasma.data(), n, 0.1, cp.data());
  for (double& c : cp) c *= 0.1;
  VA_ConvolveExpPwl(s.t.data(), cp.data(), n, 0.03, qc.data());
  VA_ConvolveExpPwl(s.t.data(), qc.data(), n, 0.008, qm.data());
  const double g = 40.0 / 60;
  std::vector<double> vascular(count), medulla(count), cortex(count), medullaFiltering(count);
  for (size_t i = 0; i < count; ++i) {
    vascular[i] = 1.5 * plasma[i];
    medulla[i] = 0.1 * plasma[i];
    cortex[i] = 0.02 * cp[i] + g * qc[i] / 100.0;
    medullaFiltering[i] = 0.01 * cp[i] + g * 0.03 * qm[i] / 50.0;
  }
  const struct {
    const char* what;
    const std::vector<double>& cortex;
    const std::vector<double>& medulla;
    const wchar_t* message;
  } cases[] = {
      {"plasma fraction 1.5", vascular, medulla,
       L"VA_JZ3C_ModelFit : The fit does not support a filtration rate: the plasma fraction of the cortex (1.500) lies "
       L"outside 0-1"},
      {"more filtered than passes", cortex, medullaFiltering,
       L"VA_JZ3C_ModelFit : The fit does not support a filtration rate: GFR 40.0 mL/min lies above the renal plasma "
       L"flow the fit found ("},
  };
  for (const auto& k : cases) {
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    const JZ3CPARM parms{1, true};
    double gfr = -1;
    double* fit = nullptr;
    EXPECT_FALSE(VA_JZ3C_ModelFit(&parms, s.t.data(), n, plasma.data(), s.t.data(), n, k.cortex.data(),
                                  k.medulla.data(), 100.0, 50.0, &gfr, &fit, nullptr, nullptr, nullptr, true))
        << k.what;
    EXPECT_EQ(gfr, -1) << k.what;
    EXPECT_EQ(fit, nullptr) << k.what;
    EXPECT_TRUE(ui.lastMessage().toUtf8().starts_with(CString(k.message).toUtf8()))
        << k.what << ": " << ui.lastMessage().toUtf8();
    pf_free(&fit);
  }
}

TEST(GfrModels, InputFunctionOnItsOwnGridAndFitsOnTheChosenGrid) {
  // The aorta sampled every second from 0 to 300 s, the kidney every 2 s: the fit is the same as
  // on a common grid, and mode 2 returns the fitted curves on the aorta's 301 times.
  const Case& c = simulated().at(key("jz3c", 45, 0));
  std::vector<double> at, a;
  for (int i = 0; i <= 300; ++i) {
    at.push_back(i);
    a.push_back(i % 2 == 0 ? c.input[i / 2] : 0.5 * (c.input[i / 2] + c.input[i / 2 + 1]));
  }
  const int n = int(c.t.size());
  double g = 0;
  double *fc = nullptr, *fm = nullptr;
  const JZ3CPARM parms{2, true};
  ASSERT_TRUE(VA_JZ3C_ModelFit(&parms, at.data(), int(at.size()), a.data(), c.t.data(), n, c.cortex.data(),
                               c.medulla.data(), 110.0, 45.0, &g, &fc, &fm, nullptr, nullptr, false));
  EXPECT_NEAR(g, 45.0, 0.005 * 45.0);
  EXPECT_NEAR(fc[200], c.cortex[100], 0.005 * c.cortex[100]);
  pf_free(&fc);
  pf_free(&fm);
}

TEST(GfrModels, RefuseBadInput) {
  const Case& c = simulated().at(key("jz3c", 45, 0));
  const int n = int(c.t.size());
  std::vector<double> back(c.t.rbegin(), c.t.rend());
  const JZ3CPARM good{1, true}, badMode{3, true};
  struct {
    const char* what;
    const JZ3CPARM* parms;
    const double* kidneyTimes;
    int nK;
    double cortexMl;
  } cases[] = {{"mode 3", &badMode, c.t.data(), n, 110.0},
               {"times that decrease", &good, back.data(), n, 110.0},
               {"too few points", &good, c.t.data(), 3, 110.0},
               {"no cortex volume", &good, c.t.data(), n, 0.0}};
  for (const auto& k : cases) {
    double g = -1;
    EXPECT_FALSE(VA_JZ3C_ModelFit(k.parms, c.t.data(), n, c.input.data(), k.kidneyTimes, k.nK, c.cortex.data(),
                                  c.medulla.data(), k.cortexMl, 45.0, &g, nullptr, nullptr, nullptr, nullptr, false))
        << k.what;
    EXPECT_EQ(g, -1) << k.what;
  }
  // An empty medulla ROI and a flat medulla refuse the enhancement models.
  KidneyFrames k = framesOf(simulated().at(key("br", 45, 0)));
  FramePtr empty(VA_VolCreateUniform(FRM_ROI, DIM3D{8, 8, 1, 1}, 0.0));
  double g = 0;
  EXPECT_FALSE(VA_GFR_BaumannRudin(k.volume.get(), k.cortex.get(), empty.get(), c.t.data(), &k.spc, 2.0, false, &g,
                                   nullptr, nullptr, nullptr, false));
  FramePtr flat(VA_VolCreateUniform(FRM_REAL, DIM3D{8, 8, 1, n}, 100.0));
  EXPECT_FALSE(VA_GFR_BaumannRudin(flat.get(), k.cortex.get(), k.medulla.get(), c.t.data(), &k.spc, 2.0, true, &g,
                                   nullptr, nullptr, nullptr, false));
}

TEST(GfrModels, ExactConvolutionOfPiecewiseLinearCurves) {
  // x(t) = t on uneven knots: Y_0 = t^2 / 2 and Y_k = t/k - (1 - exp(-k t)) / k^2, exactly.
  const std::vector<double> t = {0, 0.5, 2, 2.1, 7, 20};
  std::vector<double> y(t.size());
  VA_ConvolveExpPwl(t.data(), t.data(), int(t.size()), 0.0, y.data());
  for (size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(y[i], t[i] * t[i] / 2, 1e-12 * (1 + t[i] * t[i]));
  for (double k : {1e-6, 0.03, 2.0}) {
    VA_ConvolveExpPwl(t.data(), t.data(), int(t.size()), k, y.data());
    for (size_t i = 0; i < t.size(); ++i) {
      const double exact = k * t[i] < 1e-3 ? t[i] * t[i] / 2 - k * t[i] * t[i] * t[i] / 6
                                           : t[i] / k - (1 - std::exp(-k * t[i])) / (k * k);
      EXPECT_NEAR(y[i], exact, 1e-9 * (1 + std::fabs(exact))) << "k " << k << " t " << t[i];
    }
  }
}

TEST(GfrModels, ResampleOntoTheCommonInterval) {
  const double ta[] = {0, 2, 4, 6, 8}, ma[] = {1, 2, 3, 4, 5};
  const double tb[] = {3, 5, 7, 9}, fb[] = {30, 50, 70, 90};
  double *t = nullptr, *m = nullptr, *f = nullptr;
  int n = 0;
  ASSERT_TRUE(PR_ResampleCommonInterval(ma, ta, 5, fb, tb, 4, &t, &m, &f, &n));
  ASSERT_EQ(n, 3);  // 4, 6 and 8 lie inside [3, 8]
  EXPECT_EQ(t[0], 4);
  EXPECT_EQ(m[1], 4);
  EXPECT_DOUBLE_EQ(f[0], 40);
  EXPECT_DOUBLE_EQ(f[1], 60);
  EXPECT_DOUBLE_EQ(f[2], 80);
  pf_free(&t);
  pf_free(&m);
  pf_free(&f);
  const double tc[] = {10, 11};
  EXPECT_FALSE(PR_ResampleCommonInterval(ma, ta, 5, fb, tc, 2, &t, &m, &f, &n));
}

}  // namespace
