// Breathing-curve measures and free-knot splines: turning points, the average cycle of a curve
// with known inspiration and expiration, derivative, slopes, incoherence in closed forms, and the
// free-knot fit against scipy's LSQUnivariateSpline run by Debian's Python on the same samples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "numerics/BreathingCurves.h"
#include "numerics/FreeKnotSpline.h"

namespace {

// Copies the array returned by VA_CurveFindLocalExtremums into a vector and releases it with
// pf_free, leaving the vector empty when the call returns null. As the expected lists below show,
// each entry is a one-based sample index, positive for a maximum and negative for a minimum: {0,
// 1, 3, 1, 0, 2, 5, 2} has maxima at indices 2 and 6 and a minimum at 4, hence {3, -5, 7}.
std::vector<int> extremums(const std::vector<double>& v, double tolerance) {
  int count = -1;
  int* p = VA_CurveFindLocalExtremums(v.data(), nullptr, int(v.size()), tolerance, &count);
  std::vector<int> out;
  if (p) out.assign(p, p + count);
  pf_free(&p);
  return out;
}

// An asymmetric breathing curve: per cycle a half-cosine rise of amplitude A over the inspiration
// and a half-cosine fall over the expiration; the curve starts in mid-expiration.
struct Breathing {
  // Parallel arrays, one entry per sample; the values carry an offset of 1000.
  std::vector<double> times, values;
  // Holds every cycle start, including the ones generated past the sampled span.
  std::vector<double> minima;  // times of the minima
};
Breathing breathing(double amplitude, double step, double span, const std::vector<double>& jitter) {
  Breathing b;
  std::vector<double> starts;  // cycle start (minimum) times
  double t0 = 1.0;
  for (size_t c = 0; t0 < span + 4; ++c) {
    starts.push_back(t0);
    const double e = c < jitter.size() ? jitter[c] : 0.0;
    t0 += 4.0 + 2 * e;
  }
  auto inspirationOf = [&](size_t c) { return 1.5 + (c < jitter.size() ? jitter[c] : 0.0); };
  // The 1e-9 slack keeps the last sample at t = span despite rounding of i * step. Step 0.25 over
  // span 20 gives the 81 samples the next test asserts.
  for (int i = 0; i * step <= span + 1e-9; ++i) {
    const double t = i * step;
    double v;
    if (t < starts[0]) {
      // Before the first minimum at t = 1 the curve is the last 1 s of a 2.5 s fall: at t = 0 the
      // phase is 1.5 / 2.5 = 0.6, and at t = 1 the cosine reaches -1, giving 0, which joins the
      // minimum without a step.
      v = amplitude * 0.5 * (1 + std::cos(std::numbers::pi * (t + 1.5) / 2.5));  // the fall before
    } else {
      size_t c = 0;
      while (c + 1 < starts.size() && starts[c + 1] <= t) ++c;
      const double in = inspirationOf(c), out = starts[c + 1] - starts[c] - in;
      const double s = t - starts[c];
      // Both halves give the full amplitude at s = in, so the curve is continuous at the peak as
      // well as at each minimum.
      v = s < in ? amplitude * 0.5 * (1 - std::cos(std::numbers::pi * s / in))
                 : amplitude * 0.5 * (1 + std::cos(std::numbers::pi * (s - in) / out));
    }
    b.times.push_back(t);
    b.values.push_back(v + 1000);
  }
  b.minima = starts;
  return b;
}

// The interpreter is taken from this fixed path.
std::string python() { return "/usr/bin/python3"; }

}  // namespace

TEST(BreathingCurves, TurningPointsAlternateIgnoreRipplesAndEnds) {
  // Each case gives a curve, a tolerance and the signed one-based turning points expected from it.
  const struct {
    const char* name;
    std::vector<double> v;
    double tolerance;
    std::vector<int> expected;
  } cases[] = {
      {"rise and fall", {0, 1, 3, 1, 0, 2, 5, 2}, 0.5, {3, -5, 7}},
      {"ripple below tolerance", {0, 3, 2.8, 3.1, 0, 0.3, 0.1, 4}, 1.0, {4, -5}},
      {"ripple counted at zero tolerance", {0, 3, 2.8, 3.1, 0}, 0.0, {2, -3, 4}},
      {"plateau gives its first sample", {0, 2, 2, 2, 0, 1}, 0.5, {2, -5}},
      {"monotone", {0, 1, 2, 3}, 0.1, {}},
      {"constant", {5, 5, 5, 5}, 0.0, {}},
      {"ends are never turning points", {3, 0, 3}, 1.0, {-2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extremums(c.v, c.tolerance), c.expected);
  }
  // Count is preset to 7 so that the check below shows a negative tolerance resets it to 0 while
  // returning null.
  int count = 7;
  const double v[] = {0, 1, 0};
  EXPECT_EQ(VA_CurveFindLocalExtremums(v, nullptr, 3, -1, &count), nullptr);
  EXPECT_EQ(count, 0);
  // A NaN among the values is refused with null as well.
  const double bad[] = {0, NAN, 0};
  EXPECT_EQ(VA_CurveFindLocalExtremums(bad, nullptr, 3, 0, &count), nullptr);
}

// Four complete cycles of known inspiration (1.5 s) and expiration (2.5 s) durations with a
// cycle-to-cycle jitter of SD 0.11 s, sampled every 0.25 s: the average cycle keeps the durations
// within a sample, the SDs within 0.05 s and the amplitude within 2 %.
TEST(BreathingCurves, AverageCycleRecoversPhaseDurationsJitterAndAmplitude) {
  const std::vector<double> jitter = {0.12, -0.06, 0.06, -0.12};
  const Breathing b = breathing(480, 0.25, 20, jitter);
  const int n = int(b.values.size());
  // 20 / 0.25 + 1 = 81 samples.
  ASSERT_EQ(n, 81);
  double *cyc = nullptr, *cycT = nullptr, *in = nullptr, *inT = nullptr, *ex = nullptr, *exT = nullptr;
  int nc = 0, ni = 0, ne = 0;
  double period = 0, sdIn = 0, sdEx = 0;
  ASSERT_TRUE(VA_CurveConstructSingleCycleMinMaxMin(nullptr, 0, b.values.data(), b.times.data(), n, 1.0, 0, 0.1, &cyc,
                                                    &cycT, &nc, &period, &in, &inT, &ni, &sdIn, &ex, &exT, &ne, &sdEx));
  // Each phase is timed from its first to its last output time, within one 0.25 s sample.
  EXPECT_NEAR(inT[ni - 1] - inT[0], 1.5, 0.25);
  EXPECT_NEAR(exT[ne - 1] - exT[0], 2.5, 0.25);
  EXPECT_NEAR(period, 4.0, 0.25);
  const double jitterSD = std::sqrt((0.12 * 0.12 * 2 + 0.06 * 0.06 * 2) / 3);
  EXPECT_NEAR(sdIn, jitterSD, 0.05);
  EXPECT_NEAR(sdEx, jitterSD, 0.05);
  EXPECT_EQ(nc, ni + ne - 1);
  EXPECT_DOUBLE_EQ(cycT[0], 0);
  EXPECT_DOUBLE_EQ(exT[0], inT[ni - 1]);
  double lo = 1e300, hi = -1e300;
  for (int i = 0; i < nc; ++i) {
    lo = std::min(lo, cyc[i]);
    hi = std::max(hi, cyc[i]);
    if (i > 0) {
      EXPECT_GT(cycT[i], cycT[i - 1]);
    }
  }
  // A 2 % tolerance on an amplitude of 480 allows 9.6.
  EXPECT_NEAR(hi - lo, 480, 480 * 0.02);
  // Iterating over the addresses lets pf_free receive each of the six output pointers.
  for (double** p : {&cyc, &cycT, &in, &inT, &ex, &exT}) pf_free(p);

  // A fixed phase grid; indices given instead of the tolerance give the same cycle.
  int count = 0;
  // These turning-point indices are passed in place of a search by tolerance in the call below.
  int* points = VA_CurveFindLocalExtremums(b.values.data(), b.times.data(), n, 1.0, &count);
  ASSERT_TRUE(VA_CurveConstructSingleCycleMinMaxMin(points, count, b.values.data(), b.times.data(), n, 1e9, 9, 0.1,
                                                    nullptr, nullptr, &nc, nullptr, nullptr, nullptr, &ni, nullptr,
                                                    nullptr, nullptr, &ne, nullptr));
  // With 9 points on each phase grid, the cycle has 9 + 9 - 1 = 17 samples because the peak is
  // shared.
  EXPECT_EQ(ni, 9);
  EXPECT_EQ(ne, 9);
  EXPECT_EQ(nc, 17);
  pf_free(&points);
}

// Each curve lacks a complete minimum-maximum-minimum cycle, so the call must fail.
TEST(BreathingCurves, NoCompleteCycleFailsAndLeavesOutputsUntouched) {
  const struct {
    const char* name;
    std::vector<double> v;
  } cases[] = {
      {"flat", std::vector<double>(40, 7.0)},
      {"one rise", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"rise and fall only", {0, 5, 10, 5, 0, 0}},
      {"two samples", {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> t(c.v.size());
    for (size_t i = 0; i < t.size(); ++i) t[i] = 0.5 * double(i);
    // Sentinel values, a pointer of 0x1 and a count of -3, show that the outputs are left as they
    // were after a failure.
    double* cycle = reinterpret_cast<double*>(0x1);
    int count = -3;
    EXPECT_FALSE(VA_CurveConstructSingleCycleMinMaxMin(nullptr, 0, c.v.data(), t.data(), int(c.v.size()), 1.0, 0, 0.1,
                                                       &cycle, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(cycle, reinterpret_cast<double*>(0x1));
    EXPECT_EQ(count, -3);
  }
}

TEST(BreathingCurves, DerivativeOfSineIsCosineToTheDifferencingError) {
  const int n = 201;
  const double h = 0.05;
  std::vector<double> t(n), v(n);
  for (int i = 0; i < n; ++i) {
    t[i] = i * h;
    v[i] = std::sin(t[i]);
  }
  // On a spacing of 0.05 the interior error bound is h^2 / 6, about 4.2e-4, and the one-sided ends
  // allow h / 2 = 0.025.
  double* d = PR_FuncDeriv(v.data(), t.data(), n);
  ASSERT_NE(d, nullptr);
  for (int i = 1; i + 1 < n; ++i) EXPECT_NEAR(d[i], std::cos(t[i]), h * h / 6 + 1e-12) << i;  // central: h^2/6 |f'''|
  EXPECT_NEAR(d[0], std::cos(t[0]), h / 2);                                                   // one-sided: h/2 |f''|
  EXPECT_NEAR(d[n - 1], std::cos(t[n - 1]), h / 2);
  pf_free(&d);
  const double one = 3, at = 0;
  // A single sample has derivative 0.
  d = PR_FuncDeriv(&one, &at, 1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d[0], 0);
  pf_free(&d);
  const double back[] = {1, 0};
  // The same array serves as both values and times, and times that fall from 1 to 0 are refused
  // with null.
  EXPECT_EQ(PR_FuncDeriv(back, back, 2), nullptr);
}

TEST(BreathingCurves, SlopesAndCoefficientOfVariation) {
  const double t[] = {0, 1, 2, 4, 5};
  const double v[] = {0, 2, 1, 5, 5};
  double up = 0, down = 0;
  // The segment slopes are 2, -1, 2 and 0. Upslope averages the two rising ones to 2, downslope is
  // the single -1, and the flat segment counts in neither.
  ASSERT_TRUE(PR_GetAverageUpslopeAndDownslope(v, t, 5, &up, &down));
  EXPECT_DOUBLE_EQ(up, (2.0 + 2.0) / 2);
  EXPECT_DOUBLE_EQ(down, -1.0);
  const double rising[] = {0, 1, 2};
  ASSERT_TRUE(PR_GetAverageUpslopeAndDownslope(rising, t, 3, &up, &down));
  // A curve with no falling segment reports a downslope of 0 and still succeeds.
  EXPECT_EQ(down, 0);
  EXPECT_FALSE(PR_GetAverageUpslopeAndDownslope(v, t, 1, &up, &down));

  const double values[] = {2, 4, 4, 4, 5, 5, 7, 9};
  // The mean is 5 and the sample variance is 32 / 7, dividing by n - 1, so the coefficient of
  // variation is sqrt(32/7) / 5.
  EXPECT_NEAR(PR_CoefficientOfVar(values, 8), std::sqrt(32.0 / 7) / 5, 1e-14);
  const double zeroMean[] = {-1, 1};
  // A zero mean gives 0 instead of dividing by it, and so does a single value.
  EXPECT_EQ(PR_CoefficientOfVar(zeroMean, 2), 0);
  EXPECT_EQ(PR_CoefficientOfVar(values, 1), 0);
}

TEST(BreathingCurves, IncoherenceInClosedForms) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const int n = 401;
  const double h = 0.05, period = 4.0, amplitude = 3.0;
  std::vector<double> t(n), sine(n), ramp(n);
  std::mt19937 rng(5);
  std::normal_distribution<double> gauss(0, 1);
  for (int i = 0; i < n; ++i) {
    t[i] = i * h;
    sine[i] = amplitude * std::sin(2 * std::numbers::pi * t[i] / period);
    ramp[i] = 2 * t[i] + 1;
  }
  std::vector<double> noise(4001), noiseTimes(4001);
  for (size_t i = 0; i < noise.size(); ++i) {
    noise[i] = gauss(rng);
    noiseTimes[i] = 0.05 * double(i);
  }
  double inc = 0, norm = 0, dbl = 0, per = 0, inc2 = 0, per2 = 0;
  // A sine: RMS of the second derivative A w^2 / sqrt(2), the period between maxima, and the
  // period recovered from the variance ratio.
  ASSERT_TRUE(VA_CurveIncoherence(sine.data(), t.data(), n, 0.1, 0.01, &inc, &norm, &dbl, &per, true));
  // Here w = pi / 2, so the expected incoherence is 3 * (pi/2)^2 / sqrt(2), about 5.23. The
  // normalised value divides this by the peak-to-peak range 2A = 6.
  const double w = 2 * std::numbers::pi / period;
  EXPECT_NEAR(inc, amplitude * w * w / std::sqrt(2.0), 0.01 * inc);
  EXPECT_NEAR(norm, inc / (2 * amplitude), 0.01 * norm);
  EXPECT_NEAR(per, period, 1e-9);
  // The doubled form scales the normalised value by the period squared, 16.
  EXPECT_NEAR(dbl, norm * period * period, 1e-9);
  ASSERT_TRUE(VA_CurveIncoherence2(sine.data(), t.data(), n, 0.01, &inc2, &per2, true));
  EXPECT_NEAR(per2, period, 0.02 * period);
  EXPECT_LT(inc2, 0.01);
  // A straight line has none; white noise has a second-order incoherence of 1.
  ASSERT_TRUE(VA_CurveIncoherence(ramp.data(), t.data(), n, 0.1, 0.01, &inc, &norm, &dbl, &per, true));
  EXPECT_NEAR(inc, 0, 1e-9);
  EXPECT_EQ(per, 0);
  ASSERT_TRUE(VA_CurveIncoherence2(ramp.data(), t.data(), n, 0.01, &inc2, &per2, true));
  EXPECT_NEAR(inc2, 0, 1e-12);
  ASSERT_TRUE(VA_CurveIncoherence2(noise.data(), noiseTimes.data(), int(noise.size()), 0.01, &inc2, &per2, true));
  EXPECT_NEAR(inc2, 1.0, 0.15);
  // A constant curve: all zero, no division by its zero range.
  const std::vector<double> flat(10, 4.0);
  ASSERT_TRUE(VA_CurveIncoherence(flat.data(), t.data(), 10, 1.0, 0.01, &inc, &norm, &dbl, &per, true));
  EXPECT_EQ(norm, 0);
  ASSERT_TRUE(VA_CurveIncoherence2(flat.data(), t.data(), 10, 0.01, &inc2, &per2, true));
  EXPECT_EQ(inc2, 0);
  EXPECT_EQ(per2, 0);
  // Refusals.
  EXPECT_FALSE(VA_CurveIncoherence(flat.data(), t.data(), 2, 1.0, 0.01, &inc, &norm, &dbl, &per, true));
  EXPECT_EQ(ui.lastMessage(), L"VA_CurveIncoherence : A curve of at least 3 samples is required");
  const double close[] = {0, 0.005, 1};
  // The first two samples are 0.005 s apart, which is less than the 0.01 s minimum spacing passed
  // in.
  EXPECT_FALSE(VA_CurveIncoherence2(flat.data(), close, 3, 0.01, &inc2, &per2, true));
  EXPECT_EQ(ui.lastMessage(), L"VA_CurveIncoherence2 : Samples closer than 0.01 sec");
}

// The least-squares fit with fixed knots equals scipy's LSQUnivariateSpline; the free-knot fit of a
// noisy curve made from a known spline with five interior knots, started from uniform knots, ends
// at or below scipy's uniform-knot residual and within 5 % of the fit with the true knots; a
// noiseless spline started at its true knots is reproduced to 1e-6.
TEST(FreeKnotSpline, MatchesScipyAndApproachesTheTrueKnots) {
  const std::string data = twk::testing::testFile("spline_data.txt");
  const std::string script = twk::testing::testFile("spline.py");
  // The script generates noisy data from a known cubic spline and writes the two reference
  // residuals on the first line, then x, noisy y and clean y on each further line.
  std::ofstream(script) << R"(import numpy as np, sys
from scipy.interpolate import BSpline, LSQUnivariateSpline
rng = np.random.default_rng(3)
x = np.linspace(0.0, 10.0, 301)
true = np.array([1.2, 2.0, 5.5, 6.3, 8.9])
t = np.r_[[0.0] * 4, true, [10.0] * 4]
c = np.array([1.0, 4.0, -2.0, 3.0, 8.0, -1.0, 0.5, 6.0, 2.0])
clean = BSpline(t, c, 3)(x)
y = clean + rng.normal(0, 0.3, x.size)
uniform = np.linspace(0, 10, 7)[1:-1]
ru = LSQUnivariateSpline(x, y, uniform, k=3).get_residual()
rt = LSQUnivariateSpline(x, y, true, k=3).get_residual()
with open(sys.argv[1], "w") as f:
    f.write("%r %r\n" % (ru, rt))
    for a, b, d in zip(x, y, clean):
        f.write("%r %r %r\n" % (a, b, d))
)";
  std::string command = python();
  command.append(" ").append(script).append(" ").append(data);
  // A non-zero exit status, for instance from a missing interpreter or library, fails the test
  // here.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(data);
  double residualUniform = 0, residualTrue = 0;
  in >> residualUniform >> residualTrue;
  std::vector<double> x, y, clean;
  double a, b, c;
  while (in >> a >> b >> c) {
    x.push_back(a);
    y.push_back(b);
    clean.push_back(c);
  }
  ASSERT_EQ(x.size(), 301u);
  const int n = int(x.size());
  // These match the script's linspace(0, 10, 7)[1:-1]: five equally spaced interior knots.
  const std::vector<double> uniform = {10.0 / 6, 20.0 / 6, 30.0 / 6, 40.0 / 6, 50.0 / 6};
  const std::vector<double> trueKnots = {1.2, 2.0, 5.5, 6.3, 8.9};
  std::vector<double> fit(static_cast<size_t>(n));
  EXPECT_NEAR(PR_LeastSquaresCubicSpline(y.data(), x.data(), n, uniform.data(), 5, fit.data()), residualUniform,
              1e-8 * residualUniform);
  EXPECT_NEAR(PR_LeastSquaresCubicSpline(y.data(), x.data(), n, trueKnots.data(), 5, fit.data()), residualTrue,
              1e-8 * residualTrue);

  // The record's knots are not set before this first fit; the header comment says it then starts
  // from uniform knots.
  PR_FKNSPLINE record;
  std::vector<double> knots(5, 0.0);
  double *values = nullptr, *times = nullptr;
  int count = 0;
  ASSERT_TRUE(PR_OptimizeFreeKnotSpline(&record, y.data(), x.data(), n, 5, 0.05, &values, &times, &count, false));
  EXPECT_EQ(count, n);
  EXPECT_LE(record.residual, residualUniform);
  EXPECT_LE(record.residual, 1.05 * residualTrue) << residualTrue;
  // The number of cost evaluations is capped at 2001.
  EXPECT_LE(record.evaluations, 2000 + 1);
  pf_free(&values);
  pf_free(&times);

  knots = trueKnots;
  record.knots = knots.data();
  ASSERT_TRUE(PR_OptimizeFreeKnotSpline(&record, clean.data(), x.data(), n, 5, 0.05, &values, &times, &count, false));
  double worst = 0;
  for (int i = 0; i < n; ++i) worst = std::max(worst, std::fabs(values[i] - clean[i]));
  EXPECT_LT(worst, 1e-6);
  for (int j = 0; j < 5; ++j) EXPECT_NEAR(knots[size_t(j)], trueKnots[size_t(j)], 1e-9);
  pf_free(&values);
  pf_free(&times);
}

TEST(FreeKnotSpline, KeepsKnotsApartAndRefusesBadInput) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  std::vector<double> x(50), y(50);
  for (int i = 0; i < 50; ++i) {
    x[size_t(i)] = i;
    // The kink at x = 20 draws all four knots, which start together at 20, towards it.
    y[size_t(i)] = std::abs(i - 20.0);  // a kink pulls the knots together
  }
  PR_FKNSPLINE record;
  std::vector<double> knots = {20, 20, 20, 20};
  record.knots = knots.data();
  double *v = nullptr, *t = nullptr;
  int count = 0;
  ASSERT_TRUE(PR_OptimizeFreeKnotSpline(&record, y.data(), x.data(), 50, 4, 0.1, &v, &t, &count, true));
  // The minimum gap is tolerance * span / (knots + 1) = 0.1 * 49 / 5 = 0.98. It holds between
  // neighbouring knots and between each end knot and the data ends.
  const double gap = 0.1 * 49 / 5;
  EXPECT_GE(knots[0], gap - 1e-9);
  for (int j = 1; j < 4; ++j) EXPECT_GE(knots[size_t(j)] - knots[size_t(j - 1)], gap - 1e-9);
  EXPECT_LE(knots[3], 49 - gap + 1e-9);
  pf_free(&v);
  pf_free(&t);

  // More knots than the samples carry: the fit passes through the samples.
  const double fx[] = {0, 1, 2, 3, 4, 5}, fy[] = {1, -1, 2, 0, 3, 1};
  PR_FKNSPLINE plain;
  // Forty knots on six samples leave the fit free enough to pass through every sample.
  ASSERT_TRUE(PR_OptimizeFreeKnotSpline(&plain, fy, fx, 6, 40, 0.05, &v, &t, &count, true));
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(v[i], fy[i], 1e-6);
  pf_free(&v);
  pf_free(&t);

  const struct {
    const char* name;
    int n, knots;
    double tolerance;
    const wchar_t* message;
  } refused[] = {
      {"one sample", 1, 1, 0.05, L"PR_OptimizeFreeKnotSpline : At least 2 samples are required"},
      {"negative knots", 6, -3, 0.05, L"PR_OptimizeFreeKnotSpline : Invalid number of knots"},
      {"tolerance", 6, 1, 0.7, L"PR_OptimizeFreeKnotSpline : Invalid knot tolerance"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(PR_OptimizeFreeKnotSpline(&plain, fy, fx, r.n, r.knots, r.tolerance, &v, &t, &count, true));
    EXPECT_EQ(ui.lastMessage(), r.message);
  }
  const double back[] = {0, 2, 1};
  // The times 0, 2, 1 are not ascending, so the call is refused.
  EXPECT_FALSE(PR_OptimizeFreeKnotSpline(&plain, fy, back, 3, 1, 0.05, &v, &t, &count, true));
  EXPECT_EQ(ui.lastMessage(), L"PR_OptimizeFreeKnotSpline : Values and ascending times are required");
}
