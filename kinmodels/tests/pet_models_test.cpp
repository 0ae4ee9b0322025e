// Tests of the PET models of the Kinmodels plug-in through its exports (library loaded by dlopen):
// the reference-tissue graphical models (Logan, MRTM0, MRTM, MRTM2) and the two-tissue compartment
// models of FDG (four-parameter, short and long irreversible forms).
//
// The reference data are made here by Runge-Kutta integration of the compartment equations driven
// by a continuous arterial input (a sum of exponentials with a linear rise, the shape measured for
// FDG), never by the models' own curve builders; the irreversible fits are checked against a
// Patlak regression computed here.

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "ModelTestHost.h"

namespace {

using namespace modeltest;

// Arterial plasma input (t in seconds): (A1 m - A2 - A3) e^(l1 m) + A2 e^(l2 m) + A3 e^(l3 m), m = t/60.
double arterialInput(double t) {
  if (t <= 0) return 0;
  const double m = t / 60;
  const double a1 = 851.1225, a2 = 21.8798, a3 = 20.8113, l1 = -4.1339, l2 = -0.1191, l3 = -0.0104;
  return (a1 * m - a2 - a3) * std::exp(l1 * m) + a2 * std::exp(l2 * m) + a3 * std::exp(l3 * m);
}

// Rate constants per minute.
struct TwoTissue {
  double K1, k2, k3, k4;
};

// Total tissue activity of the two-tissue model at the times (RK4, step h seconds), for the input
// arriving `lead` seconds after the first frame.
std::vector<double> twoTissueCurve(const std::vector<double>& times, const TwoTissue& p, double h, double lead = 0) {
  const double K1 = p.K1 / 60, k2 = p.k2 / 60, k3 = p.k3 / 60, k4 = p.k4 / 60;
  return integrate(
      times, h, 2,
      [=](double t, const double* y, double* dy) {
        dy[0] = K1 * arterialInput(t - lead) - (k2 + k3) * y[0] + k4 * y[1];
        dy[1] = k3 * y[0] - k4 * y[1];
      },
      [](const double* y) { return y[0] + y[1]; });
}

// Frames: every 2 s for 3 minutes, then every 30 s.
std::vector<double> petTimes(double lastSeconds) {
  std::vector<double> t = range(0, 2, 91);
  for (double s = 210; s <= lastSeconds + 1e-9; s += 30) t.push_back(s);
  return t;
}

std::vector<double> trapezoidIntegral(const std::vector<double>& y, const std::vector<double>& t) {
  std::vector<double> out(y.size(), 0.0);
  for (size_t i = 1; i < y.size(); ++i) out[i] = out[i - 1] + (y[i] + y[i - 1]) * (t[i] - t[i - 1]) / 2;
  return out;
}

// Least-squares slope of y on x.
double slopeOf(const std::vector<double>& x, const std::vector<double>& y) {
  double mx = 0, my = 0;
  for (size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
  mx /= double(x.size());
  my /= double(y.size());
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < x.size(); ++i) sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
  return sxy / sxx;
}

class PetModelTest : public ModelTest {
 protected:
  // A one-tissue reference region and a two-tissue target with BPnd = k3/k4 = 1.5 and
  // R1 = K1/K1' = 1.2, both with the nondisplaceable volume of the reference (k2 = R1 k2').
  static constexpr double kRefK1 = 0.1, kRefK2 = 0.15, kR1 = 1.2, kBPnd = 1.5;

  void makeReferenceTissueData(double lastSeconds, bool twoTissueTarget = true) {
    setTimes(petTimes(lastSeconds));
    reference_ = integrate(
        times_, 0.05, 1, [](double t, const double* y, double* dy) { dy[0] = kRefK1 / 60 * arterialInput(t) - kRefK2 / 60 * y[0]; },
        [](const double* y) { return y[0]; });
    // k3 and k4 fast against k2, as for a tracer that binds and unbinds quickly; the one-tissue
    // target has the same distribution volume ratio, K1 / (k2 / (1 + BPnd)).
    target_ = twoTissueTarget ? twoTissueCurve(times_, {kR1 * kRefK1, kR1 * kRefK2, 0.9, 0.6}, 0.05)
                              : twoTissueCurve(times_, {kR1 * kRefK1, kR1 * kRefK2 / (1 + kBPnd), 0, 0}, 0.05);
    setInputs({reference_});
  }

  std::vector<double> reference_, target_;
};

// Every model sees the same data; with a two-tissue target the multilinear models hold only
// approximately (they assume that the target's two compartments equilibrate at once), so R1 is
// checked tightly on a one-tissue target of the same BPnd and R1, where they are exact.
TEST_F(PetModelTest, ReferenceTissueModelsRecoverBindingPotentialAndDelivery) {
  for (const bool twoTissueTarget : {true, false}) {
    SCOPED_TRACE(twoTissueTarget ? "two-tissue target" : "one-tissue target");
    makeReferenceTissueData(5400, twoTissueTarget);
    const double last = times_.back();
    const double r1Tolerance = twoTissueTarget ? 0.1 : 0.01;

    // Logan from t* = 30 min: Vt is the distribution volume ratio 1 + BPnd.
    setParms(27, {{0, 30}});
    ASSERT_TRUE(init(27));
    auto logan = computeRequested(27, target_, {1, 1, 0});
    EXPECT_LT(relativeError(logan[0].value - 1, kBPnd), 0.02) << logan[0].value;

    // MRTM0 from 30 min to the end.
    setParms(29, {{0, 1800}, {1, last}});
    ASSERT_TRUE(init(29));
    auto mrtm0 = computeRequested(29, target_, {1, 1, 1, 1, 0});
    EXPECT_LT(relativeError(mrtm0[0].value, kBPnd), 0.02) << mrtm0[0].value;

    // MRTM over all frames: R1 is the coefficient of the reference curve, not 0.
    setParms(30, {{0, 0}, {1, last}});
    ASSERT_TRUE(init(30));
    auto mrtm = computeRequested(30, target_, {1, 1, 1, 0});
    EXPECT_LT(relativeError(mrtm[0].value, kBPnd), 0.02) << mrtm[0].value;
    EXPECT_LT(relativeError(mrtm[1].value * 60, kRefK2), 2 * r1Tolerance) << "k2' per second " << mrtm[1].value;
    EXPECT_LT(relativeError(mrtm[2].value, kR1), r1Tolerance) << mrtm[2].value;

    // MRTM2 with the reference clearance known: R1 = g1 / k2' is the ratio itself, not 1/60 of it.
    setParms(31, {{0, 0}, {1, last / 60}, {4, kRefK2}});
    ASSERT_TRUE(init(31));
    auto mrtm2 = computeRequested(31, target_, {1, 1, 0, 1, 1});
    EXPECT_LT(relativeError(mrtm2[0].value, kBPnd), 0.02) << mrtm2[0].value;
    EXPECT_LT(relativeError(mrtm2[1].value, kR1), r1Tolerance) << mrtm2[1].value;
    EXPECT_LT(mrtm2[2].value, r1Tolerance);  // largest relative error of the regression
    EXPECT_LT(mrtm2[3].value, 0.05);         // residual over the average signal
  }
}

// With the t* output requested the regression start moves forward until the fit is within
// "Max Err": the start found is a frame time, and a tighter limit never starts earlier.
TEST_F(PetModelTest, EquilibrationSearchMovesTheStartForward) {
  makeReferenceTissueData(5400);
  for (int type : {27, 29, 30, 31}) {
    SCOPED_TRACE(type);
    double starts[2];
    for (int k = 0; k < 2; ++k) {
      const double maxErr = k == 0 ? 10 : 0.5;
      if (type == 27) setParms(27, {{1, maxErr}});
      if (type == 29) setParms(29, {{1, times_.back()}, {2, maxErr}});
      if (type == 30) setParms(30, {{1, times_.back()}, {2, maxErr}});
      if (type == 31) setParms(31, {{1, times_.back() / 60}, {2, maxErr}, {4, kRefK2}});
      ASSERT_TRUE(init(type));
      const auto out = compute(type, target_);
      const int tStar = type == 27 || type == 31 ? 2 : type == 29 ? 4 : 3;
      starts[k] = out[tStar].value;
      ASSERT_NE(starts[k], kVoid);
      EXPECT_NE(std::find(times_.begin(), times_.end(), starts[k]), times_.end());
    }
    EXPECT_LE(starts[0], starts[1]);
  }
  // A limit no start can meet gives no values.
  setParms(31, {{1, times_.back() / 60}, {2, 1e-9}, {4, kRefK2}});
  ASSERT_TRUE(init(31));
  for (const DEMPOUT& r : compute(31, target_)) EXPECT_EQ(r.value, kVoid);
}

// Logan with t* = 0 and the t* output not requested regresses over all frames: Vt is the slope of
// the line through every point of the plot.
TEST_F(PetModelTest, LoganWithoutEquilibrationTimeUsesEveryFrame) {
  makeReferenceTissueData(5400);
  const std::vector<double> refIntegral = trapezoidIntegral(reference_, times_);
  const std::vector<double> integral = trapezoidIntegral(target_, times_);
  std::vector<double> x(times_.size()), y(times_.size());
  for (size_t i = 0; i < times_.size(); ++i)
    if (target_[i] != 0) x[i] = refIntegral[i] / target_[i], y[i] = integral[i] / target_[i];
  ASSERT_TRUE(init(27));
  std::vector<double> fit;
  const auto out = computeRequested(27, target_, {1, 1, 0});
  EXPECT_NEAR(out[0].value, slopeOf(x, y), 1e-9 * std::fabs(out[0].value));
  // Requested, t* is searched: the start moves off the first frame for this curve.
  EXPECT_GT(compute(27, target_, &fit)[2].value, 0);
  EXPECT_EQ(fit[0], 0);  // the fitted curve is 0 before the regression start
  const size_t late = times_.size() - 1;
  EXPECT_LT(relativeError(fit[late], target_[late]), 0.1);
}

TEST_F(PetModelTest, BackgroundCurvesAndInitChecks) {
  makeReferenceTissueData(3600);
  // The mean below "Background threshold" (3) gives no values.
  std::vector<double> faint = target_;
  for (double& v : faint) v *= 1e-3;
  for (int type : {27, 29, 30, 31}) {
    SCOPED_TRACE(type);
    if (type == 31) setParms(31, {{4, kRefK2}});
    ASSERT_TRUE(init(type));
    std::vector<double> fit;
    for (const DEMPOUT& r : compute(type, faint, &fit)) EXPECT_EQ(r.value, kVoid);
    for (double v : fit) EXPECT_EQ(v, kVoid);
  }
  // A reference curve of another length.
  ifuncs_[0].count = int(times_.size()) - 1;
  struct { int type; const wchar_t* text; } cases[] = {
      {27, L"M27_ModelInit : Input functions are missing or incorrect"},
      {29, L"M29_ModelInit : Input functions are missing or incorrect"},
      {30, L"M30_ModelInit : Input functions are missing or incorrect"},
      {31, L"M31_ModelInit : Input functions are missing or incorrect"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_FALSE(init(c.type));
    EXPECT_EQ(lastMessage(), c.text);
  }
  // Two frames only.
  setTimes({0, 60});
  setInputs({{1, 2}});
  EXPECT_FALSE(init(29));
  EXPECT_EQ(lastMessage(), L"M29_ModelInit : Insufficient number of timepoints");
  EXPECT_FALSE(init(31));
  EXPECT_EQ(lastMessage(), L"M31_ModelInit : This model requires at least 3 dynamic points");
  EXPECT_FALSE(init(27));
  EXPECT_EQ(lastMessage(), L"PrepareAndCheckTimeArr : At least 3 timepoints are required");
}

// --- two-tissue compartment models ---

TEST_F(PetModelTest, FourParameterModelRecoversTheRateConstants) {
  setTimes(petTimes(3600));
  const std::vector<double> input = sample(times_, arterialInput);
  setInputs({input});
  const TwoTissue truth{0.1, 0.13, 0.06, 0.012};
  const std::vector<double> tissue = twoTissueCurve(times_, truth, 0.1);
  setParms(32, {{0, 1}, {1, 1}, {2, 0.5}, {3, 0.1}});
  ASSERT_TRUE(init(32));
  std::vector<double> fit;
  const auto out = compute(32, tissue, &fit);
  EXPECT_LT(relativeError(out[0].value, truth.K1), 0.02) << out[0].value;
  EXPECT_LT(relativeError(out[1].value, truth.k2), 0.05) << out[1].value;
  EXPECT_LT(relativeError(out[2].value, truth.k3), 0.05) << out[2].value;
  EXPECT_LT(relativeError(out[3].value, truth.k4), 0.1) << out[3].value;
  EXPECT_LT(out[4].value, 0.01 * *std::max_element(tissue.begin(), tissue.end()));
  for (size_t i = 0; i < tissue.size(); i += 10) EXPECT_NEAR(fit[i], tissue[i], 0.02 * tissue.back()) << i;
}

// The four-parameter fit over boxes that its search treats differently: the catalogue's box (every
// rate 1e-4 /s to 100 /min, searched over the logarithms of the rates) and a "k4 max" of 0, whose
// box [0, 1e-4 /s] reaches 0 and is searched in the rate itself (an irreversible curve then fits
// with k4 at most 0.006 /min).
TEST_F(PetModelTest, FourParameterModelSearchesTheCatalogueBoxAndOneReachingZero) {
  setTimes(petTimes(3600));
  setInputs({sample(times_, arterialInput)});
  const struct {
    const char* name;
    TwoTissue truth;
    double k4Max;  // < 0: the catalogue's
  } cases[] = {{"catalogue box", {0.1, 0.13, 0.06, 0.012}, -1}, {"k4 max 0", {0.1, 0.13, 0.06, 0}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.k4Max < 0)
      setParms(32, {});
    else
      setParms(32, {{3, c.k4Max}});
    ASSERT_TRUE(init(32));
    const auto out = compute(32, twoTissueCurve(times_, c.truth, 0.1));
    EXPECT_LT(relativeError(out[0].value, c.truth.K1), 0.02) << out[0].value;
    EXPECT_LT(relativeError(out[1].value, c.truth.k2), 0.05) << out[1].value;
    EXPECT_LT(relativeError(out[2].value, c.truth.k3), 0.05) << out[2].value;
    if (c.k4Max < 0) {
      EXPECT_LT(relativeError(out[3].value, c.truth.k4), 0.1) << out[3].value;
    } else {
      EXPECT_GE(out[3].value, 0);
      EXPECT_LE(out[3].value, 1e-4 * 60) << out[3].value;
    }
  }
}

// The four-parameter fit (type 32) over a 4 x 4 grid of K1 0.05 to 0.4 /min by k3 0.02 to 0.2 /min
// (k2 0.13, k4 0.012 /min), in the concentration domain and in the signal domain of the spoiled
// gradient-echo conversion (the model compares signals through the host's conversion; there the
// input arrives 10 s after the first frame, so the conversion's five baseline frames see no
// tracer), and the irreversible fits over the same grid with k4 = 0, Sokoloff's (type 33, no blood
// volume) and Reivich's (type 34, catalogue defaults; both fit the curve as it is, so they have one
// domain). No false minimum: the four-parameter fit's residual (the time-integral L2 residual over
// the duration) is at or below the residual of the true parameters, that is of the reference driven
// by the input as the model sees it (linear between the frames), allowing 2 %. The rate constants
// within the tolerances of the worked values above (K1 2 %, k2 and k3 5 %, k4 10 % of their value or
// 0.002 /min; k3 6 % in the signal domain, where the signal rises ever more slowly with the
// concentration, so the frames weigh differently: at K1 0.4 and k3 0.2 /min the fit lies below the
// truth's residual with k3 5.3 % high), Ki within 3 %; the irreversible fits' rates within 1 %.
TEST_F(PetModelTest, CompartmentFitsRecoverTheRatesOverAGrid) {
  std::vector<TwoTissue> truths;
  for (double k1 : {0.05, 0.1, 0.2, 0.4})
    for (double k3 : {0.02, 0.05, 0.1, 0.2}) truths.push_back({k1, 0.13, k3, 0.012});
  setParms(32, {{0, 1}, {1, 1}, {2, 0.5}, {3, 0.1}});
  std::vector<std::vector<DEMPOUT>> out;
  for (bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "signal" : "concentration");
    const double lead = signal ? 10 : 0;
    setTimes(petTimes(3600));
    setInputs({sample(times_, [&](double t) { return arterialInput(t - lead); })});
    std::vector<std::vector<double>> curves;
    for (const TwoTissue& t : truths) curves.push_back(twoTissueCurve(times_, t, 0.1, lead));
    if (signal) {
      connectSpoiledGradientEcho();
      for (auto& c : curves) c = spgrSignal(c, 1000);
    }
    ASSERT_TRUE(init(32));
    out = computeMany(32, curves);
    const InputCurve seen = sampledInput(times_, std::vector<double>(ifuncs_[0].values, ifuncs_[0].values + times_.size()));
    for (size_t i = 0; i < truths.size(); ++i) {
      const TwoTissue& t = truths[i];
      SCOPED_TRACE(testing::Message() << "K1 " << t.K1 << " k3 " << t.k3);
      const double K1 = t.K1 / 60, k2 = t.k2 / 60, k3 = t.k3 / 60, k4 = t.k4 / 60;
      std::vector<double> truthSeen = integrate(
          times_, 0.1, 2,
          [&](double time, const double* y, double* dy) {
            dy[0] = K1 * seen(time) - (k2 + k3) * y[0] + k4 * y[1];
            dy[1] = k3 * y[0] - k4 * y[1];
          },
          [](const double* y) { return y[0] + y[1]; });
      if (signal) truthSeen = spgrSignal(truthSeen, 1000);
      const double atTruth = integralL2(truthSeen, curves[i], times_);
      EXPECT_LE(out[i][4].value, 1.02 * atTruth) << "the truth's residual " << atTruth;
      EXPECT_LT(relativeError(out[i][0].value, t.K1), 0.02) << out[i][0].value;
      EXPECT_LT(relativeError(out[i][1].value, t.k2), 0.05) << out[i][1].value;
      EXPECT_LT(relativeError(out[i][2].value, t.k3), signal ? 0.06 : 0.05) << out[i][2].value;
      EXPECT_LE(std::fabs(out[i][3].value - t.k4), std::max(0.002, 0.1 * t.k4)) << out[i][3].value;
    }
    connectHost(recorder_, callbacks_);
  }
  setTimes(petTimes(3600));
  setInputs({sample(times_, arterialInput)});
  std::vector<std::vector<double>> curves;
  for (TwoTissue& t : truths) {
    t.k4 = 0;
    curves.push_back(twoTissueCurve(times_, t, 0.1));
  }
  setParms(33, {{6, 0}});
  for (const auto& [type, kiIndex] : {std::pair{33, 3}, std::pair{34, -1}}) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    ASSERT_TRUE(init(type));
    out = computeMany(type, curves);
    for (size_t i = 0; i < truths.size(); ++i) {
      const TwoTissue& t = truths[i];
      SCOPED_TRACE(testing::Message() << "K1 " << t.K1 << " k3 " << t.k3);
      const double ki = kiIndex >= 0 ? out[i][kiIndex].value
                                     : out[i][0].value * out[i][2].value / (out[i][1].value + out[i][2].value);
      EXPECT_LT(relativeError(ki, t.K1 * t.k3 / (t.k2 + t.k3)), 0.03) << ki;
      EXPECT_LT(relativeError(out[i][0].value, t.K1), 0.01) << out[i][0].value;
      EXPECT_LT(relativeError(out[i][1].value, t.k2), 0.01) << out[i][1].value;
      EXPECT_LT(relativeError(out[i][2].value, t.k3), 0.01) << out[i][2].value;
    }
  }
}

// The irreversible forms report the net influx Ki = K1 k3 / (k2 + k3), which for an irreversible
// tissue is the slope of the Patlak plot (Ct / Cp against integral Cp / Cp at late times).
TEST_F(PetModelTest, IrreversibleFormsGiveThePatlakSlope) {
  setTimes(petTimes(3600));
  const std::vector<double> input = sample(times_, arterialInput);
  setInputs({input});
  const TwoTissue truth{0.1, 0.13, 0.06, 0};
  const std::vector<double> tissue = twoTissueCurve(times_, truth, 0.1);

  const std::vector<double> inputIntegral = trapezoidIntegral(input, times_);
  std::vector<double> x, y;
  for (size_t i = 0; i < times_.size(); ++i)
    if (times_[i] >= 1200) x.push_back(inputIntegral[i] / input[i]), y.push_back(tissue[i] / input[i]);
  const double patlak = slopeOf(x, y) * 60;  // per minute
  ASSERT_LT(relativeError(patlak, 0.1 * 0.06 / 0.19), 0.02) << "the reference itself";

  setParms(33, {{6, 0}});  // no blood volume
  ASSERT_TRUE(init(33));
  std::vector<double> fit;
  const auto sokoloff = compute(33, tissue, &fit);
  EXPECT_LT(relativeError(sokoloff[3].value, patlak), 0.03) << sokoloff[3].value;
  EXPECT_LT(relativeError(sokoloff[3].value,
                          sokoloff[0].value * sokoloff[2].value / (sokoloff[1].value + sokoloff[2].value)),
            1e-12);
  EXPECT_EQ(sokoloff[4].value, 0);  // the delay of the undelayed input
  EXPECT_NEAR(fit.back(), tissue.back(), 0.01 * tissue.back());

  ASSERT_TRUE(init(34));
  const auto reivich = compute(34, tissue);
  const double ki = reivich[0].value * reivich[2].value / (reivich[1].value + reivich[2].value);
  EXPECT_LT(relativeError(ki, patlak), 0.03) << ki;
  EXPECT_EQ(reivich[3].value, 0);
}

TEST_F(PetModelTest, IrreversibleFormsFindTheArterialDelay) {
  setTimes(petTimes(3600));
  setInputs({sample(times_, arterialInput)});
  const TwoTissue truth{0.1, 0.13, 0.06, 0};
  // The tissue sees the input 10 s late.
  std::vector<double> shifted = petTimes(3600 + 10);
  std::vector<double> tissue(times_.size());
  {
    std::vector<double> fine = range(0, 0.1, 36101);
    const std::vector<double> all = twoTissueCurve(fine, truth, 0.1);
    for (size_t i = 0; i < times_.size(); ++i) {
      const double t = times_[i] - 10;
      tissue[i] = t <= 0 ? 0 : all[size_t(std::llround(t / 0.1))];
    }
  }
  setParms(33, {{6, 0}, {7, 0}, {8, 15}, {9, 5}});  // delays 0, 5, 10, 15
  ASSERT_TRUE(init(33));
  EXPECT_EQ(compute(33, tissue)[4].value, 10);
  setParms(34, {{7, 12}});  // delays 0, 5, 10
  ASSERT_TRUE(init(34));
  EXPECT_EQ(compute(34, tissue)[3].value, 10);
}

TEST_F(PetModelTest, CompartmentModelInitChecks) {
  setTimes(petTimes(600));
  setInputs({std::vector<double>(times_.size(), 0.0)});
  for (int type : {33, 34}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(init(type));
    EXPECT_EQ(lastMessage(), type == 33 ? L"M33_ModelInit : Input Function is a flat zero"
                                        : L"M34_ModelInit : Input Function is a flat zero");
  }
  setInputs({sample(times_, arterialInput)});
  setParms(33, {{10, 3}});
  EXPECT_FALSE(init(33));
  EXPECT_EQ(lastMessage(), L"M33_ModelInit : Specify L1 or L2 metric only");
  // A combined grid of more than 5000 points: 0.5 s steps over an hour.
  std::vector<double> fine = range(0, 0.5, 7201);
  setTimes(fine);
  setInputs({sample(times_, arterialInput)});
  EXPECT_FALSE(init(32));
  EXPECT_EQ(lastMessage(), L"M32_ModelInit : Too many timepoints");
}

// Model 33 extrapolates the fitted tissue curve to wanted times instead of writing outputs.
TEST_F(PetModelTest, ShortFormExtrapolatesToWantedTimes) {
  setTimes(petTimes(1800));
  setInputs({sample(times_, arterialInput)});
  const TwoTissue truth{0.1, 0.13, 0.06, 0};
  const std::vector<double> tissue = twoTissueCurve(times_, truth, 0.1);
  const std::vector<double> reference = twoTissueCurve(range(0, 15, 121), truth, 0.1);
  setParms(33, {{6, 0}});
  ASSERT_TRUE(init(33));
  std::vector<double> wanted = {15, 300, 1200, 1785};
  std::vector<double> fit;
  const auto out = compute(33, tissue, &fit, &wanted);
  for (const DEMPOUT& r : out) EXPECT_EQ(r.value, -7) << "no outputs while extrapolating";
  for (size_t j = 0; j < wanted.size(); ++j)
    EXPECT_NEAR(fit[j], reference[size_t(wanted[j] / 15)], 0.02 * tissue.back()) << wanted[j];
}

}  // namespace
