// Sweeps of the fitted perfusion models over physiological parameter grids, with the catalogue's
// default settings: every fit must reach the global minimum of its cost, in the concentration domain
// and in the signal domain of the spoiled gradient-echo conversion.
//
// The curves are made here, never by the models' own builders: Runge-Kutta integrations of the
// compartment equations driven by a population-average input in closed form (ReferenceCurves.h).
//
// Tolerances are the usual ones of DCE test curves: Ktrans and PS within 0.005 /min + 10 %, ve
// within 0.05, vp within 0.025, Fp within 5 ml/100 ml/min + 10 %. A fit has reached the global
// minimum when its residual is no larger than the residual of the true parameters (the model's
// curve at the truth differs from the reference only by taking the sampled input as piecewise
// linear), allowing 2 % for the balanced solution, which trades up to 1 % of cost for a central
// point.
//
// The noisy sweeps run a reduced number of curves per grid point; TWK_FULL_SWEEPS=1 runs the full
// counts (20 per point).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "KinmodelsApi.h"
#include "ModelTestHost.h"
#include "TestPaths.h"
#include "TestTools.h"

namespace {

using modeltest::api;
using modeltest::median;
using modeltest::populationInput;
using modeltest::range;
using modeltest::rmse;
using modeltest::sample;
using modeltest::spgrSignal;
using modeltest::toftsReference;

constexpr double kBaseline = 1000;  // pre-contrast signal of every voxel

bool fullSweeps() {
  const char* v = std::getenv("TWK_FULL_SWEEPS");
  return v && std::string(v) == "1";
}

// Tolerances of the parameters (Ktrans and PS per minute).
bool rateWithin(double fit, double truth) { return std::fabs(fit - truth) <= 0.005 + 0.1 * truth; }
bool volumeWithin(double fit, double truth, double tolerance) { return std::fabs(fit - truth) <= tolerance; }

struct ToftsCase {
  double ktrans, ve, vp;  // Ktrans per minute
};

// The usual phantom grid: Ktrans 0.01 to 0.35 /min by ve 0.01 to 0.5, by vp for the extended model.
std::vector<ToftsCase> phantomGrid(std::vector<double> vps) {
  std::vector<ToftsCase> cases;
  for (double ktrans : {0.01, 0.02, 0.05, 0.1, 0.2, 0.35})
    for (double ve : {0.01, 0.05, 0.1, 0.2, 0.5})
      for (double vp : vps) cases.push_back({ktrans, ve, vp});
  return cases;
}

class ToftsSweepTest : public modeltest::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    modeltest::connectSpoiledGradientEcho();
    setTimes(range(0, 0.5, 1321));
    input_ = sample(times_, [](double t) { return populationInput(t); });
    setInputs({input_});
  }
  // The signal of a case: the reference with the population input in closed form.
  std::vector<double> signalOf(const ToftsCase& c) const {
    return spgrSignal(toftsReference(times_, c.ktrans / 60, c.ve, c.vp), kBaseline);
  }
  // The model's signal at the true parameters for a measured curve: the same equation driven by the
  // sampled input, converted with the baseline the host takes from the curve's first frames.
  std::vector<double> modelAtTruth(const ToftsCase& c, const std::vector<double>& measured) const {
    const int frames = modeltest::spoiledGradientEcho().baselineFrames;
    double baseline = 0;
    for (int i = 0; i < frames; ++i) baseline += measured[i] / frames;
    return spgrSignal(toftsReference(times_, c.ktrans / 60, c.ve, c.vp, 0.05, modeltest::sampledInput(times_, input_)),
                      baseline);
  }

  std::vector<double> input_;
};

std::string describe(const ToftsCase& c) {
  char text[96];
  std::snprintf(text, sizeof text, "Ktrans %.3f ve %.2f vp %.2f", c.ktrans, c.ve, c.vp);
  return text;
}

// Noise-free curves of the whole grid, by the simultaneous fit (method 4) and the delay grid
// (method 3): every parameter within tolerance and every residual at the level of the truth's.
TEST_F(ToftsSweepTest, ToftsInTheSignalDomainReachesTheGlobalMinimumOverThePhantomGrid) {
  const std::vector<ToftsCase> cases = phantomGrid({0.0});
  std::vector<std::vector<double>> curves;
  for (const ToftsCase& c : cases) curves.push_back(signalOf(c));
  for (int method : {4, 3}) {
    SCOPED_TRACE(method);
    setOptimisation(8, 11, 2000);
    int a = 0, b = 0;
    api().DIDU_GetCurrentOptimization(8, &a, &b);
    api().DIDU_SetCurrentOptimization(8, method, a, b);
    ASSERT_TRUE(init(8));
    const auto out = computeMany(8, curves);
    for (size_t i = 0; i < cases.size(); ++i) {
      const ToftsCase& c = cases[i];
      SCOPED_TRACE(describe(c));
      EXPECT_TRUE(rateWithin(out[i][0].value, c.ktrans)) << out[i][0].value;
      EXPECT_TRUE(volumeWithin(out[i][1].value, c.ve, 0.05)) << out[i][1].value;
      EXPECT_LE(out[i][3].value, 1.02 * rmse(modelAtTruth(c, curves[i]), curves[i]) + 1e-6);
    }
  }
}

// 2 % Gaussian noise of the baseline signal: the median errors per grid point meet the tolerances
// for Ktrans >= 0.02 /min (ve of the slowest uptake is not determined by such noise), and no fit ends
// above the residual of the true parameters on its own noisy curve.
TEST_F(ToftsSweepTest, ToftsUnderNoiseMeetsTheTolerancesAtEveryGridPoint) {
  const int perPoint = fullSweeps() ? 20 : 8;
  std::mt19937 random(2028);
  std::normal_distribution<double> noise(0, 0.02 * kBaseline);
  const std::vector<ToftsCase> cases = phantomGrid({0.0});
  std::vector<std::vector<double>> curves, truths;
  for (const ToftsCase& c : cases) {
    const std::vector<double> clean = signalOf(c);
    for (int k = 0; k < perPoint; ++k) {
      std::vector<double> noisy = clean;
      for (double& v : noisy) v += noise(random);
      truths.push_back(modelAtTruth(c, noisy));
      curves.push_back(std::move(noisy));
    }
  }
  ASSERT_TRUE(init(8));
  const auto out = computeMany(8, curves);
  for (size_t p = 0; p < cases.size(); ++p) {
    const ToftsCase& c = cases[p];
    SCOPED_TRACE(describe(c));
    std::vector<double> ktransErrors, veErrors;
    for (int k = 0; k < perPoint; ++k) {
      const size_t i = p * perPoint + k;
      ktransErrors.push_back(std::fabs(out[i][0].value - c.ktrans));
      veErrors.push_back(std::fabs(out[i][1].value - c.ve));
      EXPECT_LE(out[i][3].value, 1.02 * rmse(truths[i], curves[i])) << k;
    }
    if (c.ktrans < 0.02) continue;
    EXPECT_LE(median(ktransErrors), 0.005 + 0.1 * c.ktrans);
    EXPECT_LE(median(veErrors), 0.05);
  }
}

// The extended model over the grid by vp 0.01, 0.05 and 0.1, with "Ve max" 10 (the default) and 1
// (the physiological bound): the fit must not depend on the box.
TEST_F(ToftsSweepTest, ModifiedToftsReachesTheGlobalMinimumWhateverTheVeBound) {
  const std::vector<ToftsCase> cases = phantomGrid({0.01, 0.05, 0.1});
  std::vector<std::vector<double>> curves;
  for (const ToftsCase& c : cases) curves.push_back(signalOf(c));
  for (double veMax : {10.0, 1.0}) {
    SCOPED_TRACE(veMax);
    setParms(9, {{1, veMax}});
    ASSERT_TRUE(init(9));
    const auto out = computeMany(9, curves);
    for (size_t i = 0; i < cases.size(); ++i) {
      const ToftsCase& c = cases[i];
      SCOPED_TRACE(describe(c));
      EXPECT_TRUE(rateWithin(out[i][0].value, c.ktrans)) << out[i][0].value;
      EXPECT_TRUE(volumeWithin(out[i][1].value, c.ve, 0.05)) << out[i][1].value;
      EXPECT_TRUE(volumeWithin(out[i][2].value, c.vp, 0.025)) << out[i][2].value;
      EXPECT_LE(out[i][4].value, 1.02 * rmse(modelAtTruth(c, curves[i]), curves[i]) + 1e-6);
    }
  }
}

// The extended model where ve is hardest to see: high ve over low Ktrans (ve 0.3 to 0.6, Ktrans
// 0.01 to 0.05 /min, vp 0.01 to 0.1), noise-free and with 2 % noise of the baseline (four draws per
// point), at the catalogue's defaults. The minimum of the cost (the RMSE of the signal) is found by
// scipy on the same discretisation (tests/tofts_reference.py); the recomputed cost at the fit's
// values must equal its residual, the residual must lie within 1 % of the minimum (the balanced
// solution trades up to 1 % of cost for a central point), and where the minimum's ve lies within
// 0.05 of the truth, so must the fit's. Where it does not (10 of the 135 curves, all at Ktrans
// 0.01 /min, ve 10 to 30 % from the truth), the fit lies within 0.012 of the minimum's ve: what is
// left there is the data's, not the search's.
TEST_F(ToftsSweepTest, ModifiedToftsFindsVeWhereTheCostsMinimumHasIt) {
  TWK_REQUIRE_TOOL(modeltest::scipyAvailable(), "python3-scipy of Debian");
  std::vector<ToftsCase> cases;
  for (double ktrans : {0.01, 0.02, 0.05})
    for (double ve : {0.3, 0.45, 0.6})
      for (double vp : {0.01, 0.05, 0.1}) cases.push_back({ktrans, ve, vp});
  const int draws = 4;
  std::mt19937 random(950);
  std::normal_distribution<double> noise(0, 0.02 * kBaseline);
  std::vector<std::vector<double>> curves;
  std::vector<ToftsCase> truths;
  for (const ToftsCase& c : cases) {
    const std::vector<double> clean = signalOf(c);
    curves.push_back(clean);
    truths.push_back(c);
    for (int k = 0; k < draws; ++k) {
      std::vector<double> noisy = clean;
      for (double& v : noisy) v += noise(random);
      curves.push_back(std::move(noisy));
      truths.push_back(c);
    }
  }
  ASSERT_TRUE(init(9));
  const auto out = computeMany(9, curves);

  const modeltest::SpoiledGradientEcho& spgr = modeltest::spoiledGradientEcho();
  std::vector<double> m0;
  std::vector<std::vector<double>> fits;
  for (size_t i = 0; i < curves.size(); ++i) {
    double baseline = 0;
    for (int k = 0; k < spgr.baselineFrames; ++k) baseline += curves[i][k] / spgr.baselineFrames;
    m0.push_back(spgr.m0Of(baseline));
    fits.push_back({out[i][0].value / 60, out[i][1].value, out[i][2].value});
  }
  std::ostringstream query;
  query.precision(17);
  query << "{\"times\":" << modeltest::jsonArray(times_) << ",\"input\":" << modeltest::jsonArray(input_)
        << ",\"spgr\":[" << spgr.tr << ',' << spgr.flipDegrees << ',' << spgr.t10 << ',' << spgr.relaxivity
        << "],\"box\":[[1e-6," << 5.0 / 60 << "],[0.01,10],[0,1]],\"curves\":" << modeltest::jsonArrays(curves)
        << ",\"m0\":" << modeltest::jsonArray(m0) << ",\"fits\":" << modeltest::jsonArrays(fits) << "}";
  std::vector<std::vector<double>> minima;
  std::vector<double> atFits;
  for (const std::string& line : modeltest::runReferenceScript(TOFTS_REFERENCE_SCRIPT, query.str())) {
    std::istringstream values(line);
    std::string kind;
    values >> kind;
    std::vector<double> v;
    for (double x; values >> x;) v.push_back(x);
    if (kind == "minimum" && v.size() == 4) minima.push_back(v);
    if (kind == "fit" && v.size() == 1) atFits.push_back(v[0]);
  }
  ASSERT_EQ(minima.size(), curves.size()) << "scipy gave no answer";
  ASSERT_EQ(atFits.size(), curves.size());
  int checked = 0;
  for (size_t i = 0; i < curves.size(); ++i) {
    const ToftsCase& c = truths[i];
    SCOPED_TRACE(describe(c) + (i % (draws + 1) ? " noisy" : " noise-free"));
    const double residual = out[i][4].value, ve = out[i][1].value;
    const std::vector<double>& m = minima[i];  // cost, Ktrans per second, ve, vp
    EXPECT_NEAR(atFits[i], residual, 1e-6 * residual + 1e-12) << "the recomputed cost differs";
    EXPECT_LE(residual, 1.01 * m[0] + 1e-9) << "Ktrans " << out[i][0].value << " ve " << ve << " vp "
                                            << out[i][2].value << "; minimum at Ktrans " << m[1] * 60 << " ve "
                                            << m[2] << " vp " << m[3];
    if (std::fabs(m[2] - c.ve) <= 0.05) {
      ++checked;
      EXPECT_TRUE(volumeWithin(ve, c.ve, 0.05)) << ve << "; the minimum's " << m[2];
    }
  }
  std::printf("type 9: ve checked on %d of %zu curves\n", checked, curves.size());
}

}  // namespace
