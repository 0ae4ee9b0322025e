// Sweeps of the exchange models over physiological grids at the catalogue's defaults: the exchange
// model by interval search (type 44) and the tissue uptake model (type 47), in the concentration
// domain, noise-free and with Gaussian noise at two levels.
//
// The curves are Runge-Kutta integrations of the compartment equations written in the tests
// (ReferenceCurves.h), never the models' own builders. A fit has reached the optimum when its
// residual is no larger than the residual of the true parameters (the reference driven by the input
// as the model sees it, linear between samples), allowing 2 %.
//
// Tolerances are the usual ones of DCE test curves: PS within 0.005 /min + 10 %, ve within 0.05,
// vp within 0.025, Fp within 5 ml/100 ml/min + 10 % (0.05 /min + 10 %), on the parameters the data
// determine (the rules are stated with each test). The noisy sweeps compare the median error of a
// few noise draws per grid point (one for the interval search unless TWK_FULL_SWEEPS=1).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "KinmodelsApi.h"
#include "ModelTestHost.h"

namespace {

using modeltest::api;
using modeltest::exchangeReference;
using modeltest::InputCurve;
using modeltest::integralL2;
using modeltest::median;
using modeltest::populationInput;
using modeltest::range;
using modeltest::rmse;
using modeltest::sample;
using modeltest::sampledInput;
using modeltest::uptakeReference;

// TWK_FULL_SWEEPS=1 fits more noise draws per curve.
bool fullSweeps() {
  const char* v = std::getenv("TWK_FULL_SWEEPS");
  return v && std::string(v) == "1";
}

// Rates and flows per minute.
bool flowWithin(double fit, double truth) { return std::fabs(fit - truth) <= 0.05 + 0.1 * truth; }
bool permeabilityWithin(double fit, double truth) { return std::fabs(fit - truth) <= 0.005 + 0.1 * truth; }

struct Draws {
  std::vector<std::vector<double>> curves, truths;  // measured curves and the model at the truth
};

class ExchangeSweepTest : public modeltest::ModelTest {
 protected:
  void useTimes(double step, int count) {
    setTimes(range(0, step, count));
    input_ = sample(times_, [](double t) { return populationInput(t); });
    setInputs({input_});
  }
  // `draws` noisy copies of each clean curve (none when sigma is 0), each with the model's curve at
  // the truth for its residual check.
  template <class Truth>
  Draws noisy(const std::vector<std::vector<double>>& clean, const Truth& truthOf, double sigma, int draws,
              unsigned seed) const {
    Draws d;
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, sigma);
    for (size_t c = 0; c < clean.size(); ++c)
      for (int k = 0; k < (sigma > 0 ? draws : 1); ++k) {
        std::vector<double> curve = clean[c];
        if (sigma > 0)
          for (double& v : curve) v += noise(random);
        d.curves.push_back(std::move(curve));
        d.truths.push_back(truthOf(c));
      }
    return d;
  }
  std::vector<double> input_;
};

// --- the tissue uptake model (type 47) ---

// The lower bound of PS in the catalogue's box, per minute.
constexpr double kPsBound = 0.006;
// The sampling interval of the uptake curves, seconds.
constexpr double kUptakeStep = 1;

struct UptakeCase {
  double vp, fp, ps;  // Fp and PS per minute
};

std::string describe(const UptakeCase& c) {
  char text[96];
  std::snprintf(text, sizeof text, "vp %.2f Fp %.2f PS %.2f", c.vp, c.fp, c.ps);
  return text;
}

// 27 curves: vp 0.02 to 0.2, Fp 5 to 100 ml/100 ml/min, PS 0 to 0.3 /min, without and with an
// arterial delay of 4 s (searched from 0 to 6 s). The PS bound of the catalogue's box, 1e-4 /s
// (0.006 /min), is what a PS of 0 reports. The data determine every parameter except where the
// uptake is flow-limited: with PS above Fp / 2 only Ktrans = Fp PS / (Fp + PS) is determined
// (checked within the PS tolerance); and Fp only when the plasma transit vp / (Fp + PS) spans at
// least five samples (with fewer, Fp trades against the arterial delay).
TEST_F(ExchangeSweepTest, UptakeModelFindsTheOptimumOverAPhysiologicalGrid) {
  useTimes(kUptakeStep, 301);
  std::vector<UptakeCase> cases;
  for (double vp : {0.02, 0.08, 0.2})
    for (double fp : {0.05, 0.3, 1.0})
      for (double ps : {0.0, 0.1, 0.3}) cases.push_back({vp, fp, ps});
  const InputCurve input = sampledInput(times_, input_);
  for (double delay : {0.0, 4.0}) {
    SCOPED_TRACE(delay);
    setParms(47, {{4, 0}, {5, delay > 0 ? 6 : 0}, {6, 1}});
    ASSERT_TRUE(init(47));
    std::vector<std::vector<double>> clean;
    for (const UptakeCase& c : cases) clean.push_back(uptakeReference(times_, c.vp, c.fp / 60, c.ps / 60, delay));
    auto truthOf = [&](size_t c) {
      // The model's best curve within its box: a PS below the bound is reported as the bound.
      const double ps = std::max(cases[c].ps, kPsBound);
      return uptakeReference(times_, cases[c].vp, cases[c].fp / 60, ps / 60, delay, 0.05, input);
    };
    for (double sigma : {0.0, 0.005, 0.02}) {
      SCOPED_TRACE(sigma);
      const int draws = 5;
      const Draws d = noisy(clean, truthOf, sigma, draws, 47);
      const auto out = computeMany(47, d.curves);
      const int per = sigma > 0 ? draws : 1;
      for (size_t c = 0; c < cases.size(); ++c) {
        const UptakeCase& u = cases[c];
        SCOPED_TRACE(describe(u));
        std::vector<double> vp, fp, ps, ktrans;
        for (int k = 0; k < per; ++k) {
          const size_t i = c * per + k;
          EXPECT_LE(out[i][5].value, 1.02 * integralL2(d.truths[i], d.curves[i], times_) + 1e-6)
              << k << ": vp " << out[i][0].value << " Fp " << out[i][1].value << " PS " << out[i][2].value << " Ta "
              << out[i][3].value;
          vp.push_back(std::fabs(out[i][0].value - u.vp));
          fp.push_back(out[i][1].value);
          ps.push_back(out[i][2].value);
          ktrans.push_back(out[i][4].value);
        }
        const double psReported = std::max(u.ps, kPsBound);
        const double ktransTruth = u.fp * psReported / (u.fp + psReported);
        EXPECT_TRUE(permeabilityWithin(median(ktrans), ktransTruth)) << median(ktrans);
        if (u.ps > u.fp / 2) continue;
        EXPECT_LE(median(vp), 0.025);
        EXPECT_TRUE(permeabilityWithin(median(ps), psReported)) << median(ps);
        if (u.vp / (u.fp + psReported) * 60 >= 5 * kUptakeStep) {
          EXPECT_TRUE(flowWithin(median(fp), u.fp)) << median(fp);
        }
      }
    }
  }
}

// --- the exchange model by interval search (type 44) ---

struct ExchangeCase {
  double vp, ve, fp, ps;  // Fp and PS per minute
};

std::string describe(const ExchangeCase& c) {
  char text[96];
  std::snprintf(text, sizeof text, "vp %.2f ve %.2f Fp %.2f PS %.2f", c.vp, c.ve, c.fp, c.ps);
  return text;
}

// The transit times of the truths whose parameters this sweep checks, seconds: Tc = vp / Fp in
// [0.01, 150] and Te - Tc in [0.01, 150] with Te = ve / PS. The model's search box reaches further,
// to what the catalogue's volume and flow limits allow (6000 s); beyond 150 s the 10 minutes of
// these curves leave the slowest flow's volumes undetermined (vp 0.2, ve 0.4, Fp 5 ml/100 ml/min).
constexpr double kTransitMax = 150, kTransitMin = 0.01;

// 24 curves: vp 0.02 and 0.2, ve 0.1 and 0.4, Fp 5, 50 and 200 ml/100 ml/min, PS 0.05 and 2 /min,
// 10 minutes at 2 s. The residual must be at or below the residual of the truth, or of the truth
// with Tc and Te - Tc clamped into [0.01, 150] s (Fp and PS kept). The parameters are checked only
// for truths within those transit times, where the data determine them: Fp when the plasma transit Tc spans at least two samples
// (4 s); vp and PS as well when the exchange is not flow-limited either (PS below Fp / 2); ve as
// well when its exchange time ve / PS is within the acquisition (ve / PS <= 5 min). Otherwise the
// plasma and extravascular spaces act as one compartment of vp + ve, whose sum is checked.
TEST_F(ExchangeSweepTest, IntervalExchangeFindsTheOptimumOverAPhysiologicalGrid) {
  const double step = 2;
  useTimes(step, 301);
  std::vector<ExchangeCase> cases;
  for (double vp : {0.02, 0.2})
    for (double ve : {0.1, 0.4})
      for (double fp : {0.05, 0.5, 2.0})
        for (double ps : {0.05, 2.0}) cases.push_back({vp, ve, fp, ps});
  const InputCurve input = sampledInput(times_, input_);
  ASSERT_TRUE(init(44));
  std::vector<std::vector<double>> clean;
  for (const ExchangeCase& c : cases) clean.push_back(exchangeReference(times_, c.vp, c.ve, c.fp / 60, c.ps / 60));
  auto transits = [](const ExchangeCase& e, double* tc, double* gap) {
    *tc = e.vp / (e.fp / 60);
    *gap = e.ve / (e.ps / 60) - *tc;
    return *tc >= kTransitMin && *tc <= kTransitMax && *gap >= kTransitMin && *gap <= kTransitMax;
  };
  auto truthOf = [&](size_t c) {
    const ExchangeCase& e = cases[c];
    double tc = 0, gap = 0;
    transits(e, &tc, &gap);
    tc = std::clamp(tc, kTransitMin, kTransitMax);
    gap = std::clamp(gap, kTransitMin, kTransitMax);
    const double fp = e.fp / 60, ps = e.ps / 60;
    return exchangeReference(times_, fp * tc, ps * (tc + gap), fp, ps, 0.05, input);
  };
  for (double sigma : {0.0, 0.005, 0.02}) {
    SCOPED_TRACE(sigma);
    const int draws = fullSweeps() ? 5 : 1;
    const Draws d = noisy(clean, truthOf, sigma, draws, 44);
    const auto out = computeMany(44, d.curves);
    const int per = sigma > 0 ? draws : 1;
    for (size_t c = 0; c < cases.size(); ++c) {
      const ExchangeCase& e = cases[c];
      SCOPED_TRACE(describe(e));
      std::vector<double> vp, ve, total, fp, ps;
      for (int k = 0; k < per; ++k) {
        const size_t i = c * per + k;
        EXPECT_LE(out[i][4].value, 1.02 * rmse(d.truths[i], d.curves[i]) + 1e-6)
            << k << ": vp " << out[i][0].value << " ve " << out[i][1].value << " Fp " << out[i][2].value << " PS "
            << out[i][3].value;
        vp.push_back(std::fabs(out[i][0].value - e.vp));
        ve.push_back(std::fabs(out[i][1].value - e.ve));
        total.push_back(std::fabs(out[i][0].value + out[i][1].value - e.vp - e.ve));
        fp.push_back(out[i][2].value);
        ps.push_back(out[i][3].value);
      }
      double tc = 0, gap = 0;
      if (!transits(e, &tc, &gap)) continue;
      const bool plasmaResolved = tc >= 2 * step;
      if (plasmaResolved) {
        EXPECT_TRUE(flowWithin(median(fp), e.fp)) << median(fp);
      }
      if (!plasmaResolved || e.ps >= e.fp / 2) {
        EXPECT_LE(median(total), 0.05);
        continue;
      }
      EXPECT_LE(median(vp), 0.025);
      EXPECT_TRUE(permeabilityWithin(median(ps), e.ps)) << median(ps);
      if (e.ve / e.ps <= 5) {
        EXPECT_LE(median(ve), 0.05);
      }
    }
  }
}

// 24 curves of the exchange model with noise (vp 0.02 and 0.1, ve 0.1, 0.2 and 0.4, Fp 25 and
// 100 ml/100 ml/min, PS 0.05 and 0.3 /min; 10 minutes at 2 s; noise 0.005 and 0.02 mM), fitted by
// the interval search at its default budget and by the simplex fit over a grid (type 43, its
// defaults) on the same curves, both by the RMSE of the concentration on the same grid. The
// interval search must end at or below the simplex fit's residual (within 1 %) on every curve,
// and report the point it found: its residual is the RMSE of the curve of its reported values.
// Where the data determine a parameter, it must lie within the tolerances of the truth: by the
// rules of the sweep above, and where one noisy draw carries it, which the simplex fit shows by
// recovering it within the tolerance (where it does not, the minimum itself lies outside: at the
// higher noise the two fits agree to six digits on an Fp of 0.38 for 0.25 /min and a PS of 0.37
// for 0.3 /min).
TEST_F(ExchangeSweepTest, IntervalExchangeMatchesTheSimplexFitOnNoisyCurves) {
  const double step = 2;
  useTimes(step, 301);
  std::vector<ExchangeCase> cases;
  for (double vp : {0.02, 0.1})
    for (double ve : {0.1, 0.2, 0.4})
      for (double fp : {0.25, 1.0})
        for (double ps : {0.05, 0.3}) cases.push_back({vp, ve, fp, ps});
  std::vector<std::vector<double>> clean;
  for (const ExchangeCase& c : cases) clean.push_back(exchangeReference(times_, c.vp, c.ve, c.fp / 60, c.ps / 60));
  const InputCurve input = sampledInput(times_, input_);
  for (double sigma : {0.005, 0.02}) {
    SCOPED_TRACE(sigma);
    const Draws d = noisy(clean, [](size_t) { return std::vector<double>(); }, sigma, 1, 4462);
    ASSERT_TRUE(init(44));
    std::vector<std::vector<double>> fits;
    const auto interval = computeMany(44, d.curves, &fits);
    ASSERT_TRUE(init(43));
    const auto simplex = computeMany(43, d.curves);
    for (size_t c = 0; c < cases.size(); ++c) {
      const ExchangeCase& e = cases[c];
      SCOPED_TRACE(describe(e));
      const auto& out = interval[c];
      const double vp = out[0].value, ve = out[1].value, fp = out[2].value, ps = out[3].value;
      EXPECT_LE(out[4].value, 1.01 * simplex[c][5].value)
          << "vp " << vp << " ve " << ve << " Fp " << fp << " PS " << ps << "; type 43: vp " << simplex[c][0].value
          << " ve " << simplex[c][1].value << " Fp " << simplex[c][2].value << " PS " << simplex[c][3].value;
      // The reported values are the fitted point: the model's curve at them has the residual.
      const std::vector<double> atReported = exchangeReference(times_, vp, ve, fp / 60, ps / 60, 0.05, input);
      EXPECT_NEAR(rmse(atReported, d.curves[c]), out[4].value, 0.01 * out[4].value);
      const double tc = e.vp / e.fp * 60;
      const bool plasmaResolved = tc >= 2 * step;
      const auto& other = simplex[c];
      if (plasmaResolved && flowWithin(other[2].value, e.fp)) {
        EXPECT_TRUE(flowWithin(fp, e.fp)) << fp;
      }
      if (!plasmaResolved || e.ps >= e.fp / 2) {
        if (std::fabs(other[0].value + other[1].value - e.vp - e.ve) <= 0.05) {
          EXPECT_LE(std::fabs(vp + ve - e.vp - e.ve), 0.05);
        }
        continue;
      }
      if (std::fabs(other[0].value - e.vp) <= 0.025) {
        EXPECT_LE(std::fabs(vp - e.vp), 0.025);
      }
      if (permeabilityWithin(other[3].value, e.ps)) {
        EXPECT_TRUE(permeabilityWithin(ps, e.ps)) << ps;
      }
      if (e.ve / e.ps <= 5 && std::fabs(other[1].value - e.ve) <= 0.05) {
        EXPECT_LE(std::fabs(ve - e.ve), 0.05);
      }
    }
  }
}

// Low flow, where the plasma transit outlasts the extravascular one (vp 0.1 at Fp 5 ml/100 ml/min
// passes in 120 s; ve 0.1 or 0.2 at PS 0.15 /min exchanges in 40 or 80 s): 10 minutes at 5 s with
// small noise, three draws each. The interval search must end at the minimum inside its box, at
// most the residual of the simplex fit over a grid (type 43) on the same curve plus 0.1 %, and
// report the point it found.
TEST_F(ExchangeSweepTest, IntervalExchangeReachesTheMinimumAtLowFlow) {
  useTimes(5, 121);
  const std::vector<ExchangeCase> cases = {{0.1, 0.1, 0.05, 0.15}, {0.1, 0.2, 0.05, 0.15}};
  std::vector<std::vector<double>> clean;
  for (const ExchangeCase& c : cases) clean.push_back(exchangeReference(times_, c.vp, c.ve, c.fp / 60, c.ps / 60));
  const InputCurve input = sampledInput(times_, input_);
  const Draws d = noisy(clean, [](size_t) { return std::vector<double>(); }, 0.002, 3, 4471);
  ASSERT_TRUE(init(44));
  const auto interval = computeMany(44, d.curves);
  ASSERT_TRUE(init(43));
  const auto simplex = computeMany(43, d.curves);
  for (size_t i = 0; i < d.curves.size(); ++i) {
    SCOPED_TRACE(describe(cases[i / 3]) + " draw " + std::to_string(i % 3));
    const auto& out = interval[i];
    const double vp = out[0].value, ve = out[1].value, fp = out[2].value, ps = out[3].value;
    EXPECT_LE(out[4].value, 1.001 * simplex[i][5].value)
        << "vp " << vp << " ve " << ve << " Fp " << fp << " PS " << ps << "; type 43: vp " << simplex[i][0].value
        << " ve " << simplex[i][1].value << " Fp " << simplex[i][2].value << " PS " << simplex[i][3].value;
    const std::vector<double> atReported = exchangeReference(times_, vp, ve, fp / 60, ps / 60, 0.05, input);
    EXPECT_NEAR(rmse(atReported, d.curves[i]), out[4].value, 0.01 * out[4].value);
  }
}

}  // namespace
