// Sweeps of the two-tissue compartment fits of PET (types 32, 33 and 34) over the physiological range
// of the rate constants, at the catalogue's defaults, on the frames of a real protocol with an
// arterial plasma input sampled every second, as an online blood counter gives it.
//
// The tissue curves are made here: a fine-step Runge-Kutta integration of the compartment
// equations driven by the input in closed form (a three-exponential shape of Feng's kind), averaged
// over each frame, with noise whose deviation follows the square root of the counts over the frame
// duration. The reference minimum of each fit's cost is found by scipy: the cost is rebuilt from
// the model's documented discretisation (its time grid, the input and the curve sampled on it, the
// exact integrals of piecewise-linear curves), searched on a dense grid of starts and polished by
// scipy.optimize.least_squares (tests/two_tissue_reference.py, run by Debian's python3). The
// recomputed cost at the plug-in's own parameters must equal the plug-in's residual, so both sides
// minimise the same function.
//
// A fit has reached the minimum when its residual is within 0.1 % of scipy's. The rate constants
// are checked where the data determine them: where scipy's minimum recovers K1 (or the total
// volume of distribution Vt = K1 / k2 (1 + k3 / k4) of the reversible model, the net influx
// Ki = K1 k3 / (k2 + k3) of the irreversible ones) within 2.5 % of the truth, the fit must recover
// it within 5 %.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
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
using modeltest::integrate;

// The plasma input arrives 15 s after the start of the scan.
constexpr double kArrival = 15;
double plasma(double t) { return modeltest::fengInput(t, kArrival); }

// Rate constants per minute.
struct Rates {
  double K1, k2, k3, k4;
  double vt() const { return K1 / k2 * (1 + k3 / k4); }
  double ki() const { return K1 * k3 / (k2 + k3); }
};

std::string describe(const Rates& r) {
  char text[128];
  std::snprintf(text, sizeof text, "K1 %.3f k2 %.3f k3 %.3f k4 %.3f", r.K1, r.k2, r.k3, r.k4);
  return text;
}

// Linear interpolation holding the end values, as the models resample.
double interpolate(const std::vector<double>& x, const std::vector<double>& y, double at) {
  if (at <= x.front()) return y.front();
  if (at >= x.back()) return y.back();
  const size_t j = size_t(std::upper_bound(x.begin(), x.end(), at) - x.begin());
  return y[j - 1] + (y[j] - y[j - 1]) * ((at - x[j - 1]) / (x[j] - x[j - 1]));
}
std::vector<double> resampled(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& at) {
  std::vector<double> out;
  for (double t : at) out.push_back(interpolate(x, y, t));
  return out;
}

// A uniform grid from 0 over the relative times, its step the smallest spacing.
std::vector<double> uniformGrid(const std::vector<double>& relative, double maxStep = HUGE_VAL) {
  double step = maxStep;
  for (size_t i = 1; i < relative.size(); ++i)
    if (relative[i] > relative[i - 1]) step = std::min(step, relative[i] - relative[i - 1]);
  const int cells = int(std::ceil(relative.back() / step - 1e-9));
  std::vector<double> grid;
  for (int i = 0; i <= cells; ++i) grid.push_back(i * step);
  return grid;
}

// What scipy is asked: the cost's discretisation, the box, the curves and the plug-in's fits.
struct ReferenceQuery {
  int model = 32;
  std::vector<double> times, input, delays{0.0};
  double scale = 1, blood = 0;
  std::vector<std::pair<double, double>> box;  // per second
  std::vector<std::vector<double>> curves, fits;
};
struct ReferenceMinimum {
  double cost = HUGE_VAL, delay = 0;
  std::vector<double> params;  // per second
};
struct ReferenceAnswer {
  std::vector<ReferenceMinimum> minima;
  std::vector<double> atFits;
};

ReferenceAnswer scipyReference(const ReferenceQuery& q) {
  std::ostringstream f;
  f.precision(17);
  f << "{\"model\":" << q.model << ",\"scale\":" << q.scale << ",\"blood\":" << q.blood
    << ",\"times\":" << modeltest::jsonArray(q.times) << ",\"input\":" << modeltest::jsonArray(q.input)
    << ",\"delays\":" << modeltest::jsonArray(q.delays) << ",\"box\":[";
  for (size_t i = 0; i < q.box.size(); ++i) f << (i ? "," : "") << '[' << q.box[i].first << ',' << q.box[i].second << ']';
  f << "],\"curves\":" << modeltest::jsonArrays(q.curves) << ",\"fits\":" << modeltest::jsonArrays(q.fits) << "}";
  ReferenceAnswer answer;
  for (const std::string& line : modeltest::runReferenceScript(TWO_TISSUE_REFERENCE_SCRIPT, f.str())) {
    std::istringstream values(line);
    std::string kind;
    values >> kind;
    if (kind == "minimum") {
      ReferenceMinimum m;
      values >> m.cost >> m.delay;
      for (double v; values >> v;) m.params.push_back(v);
      answer.minima.push_back(m);
    } else if (kind == "fit") {
      double v = 0;
      values >> v;
      answer.atFits.push_back(v);
    }
  }
  return answer;
}

class PetSweepTest : public modeltest::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    protocol_ = modeltest::brainProtocol();
    setTimes(protocol_.middles);
    for (double t : protocol_.middles) relative_.push_back(t - protocol_.middles.front());
  }

  // The input sampled every second from the first frame's time for two hours.
  void useOnlineInput() {
    auto record = std::make_unique<INPUTFUNC>();
    const int count = 7201;
    record->count = count;
    for (int i = 0; i < count; ++i) {
      record->times[i] = i;
      record->values[i] = plasma(protocol_.middles.front() + i);
    }
    ifuncs_.assign(1, *record);
    inputTimes_.assign(record->times, record->times + count);
    inputValues_.assign(record->values, record->values + count);
  }

  // Noise-free curves and noisy copies at two levels, for every truth.
  struct Sweep {
    std::vector<Rates> truths;
    std::vector<std::vector<double>> curves;
  };
  Sweep sweep(const std::vector<Rates>& grid) const {
    Sweep s;
    std::mt19937 random(62);
    std::normal_distribution<double> unit(0, 1);
    for (const Rates& r : grid) {
      const std::vector<double> clean = modeltest::twoTissueFrameAverages(protocol_, r.K1, r.k2, r.k3, r.k4, plasma);
      for (double level : {0.5, 1.5}) {
        s.truths.push_back(r);
        s.curves.push_back(modeltest::withCountingNoise(clean, protocol_, level, [&] { return unit(random); }));
      }
    }
    return s;
  }

  modeltest::FrameProtocol protocol_;
  std::vector<double> relative_, inputTimes_, inputValues_;
};

// The physiological corner of the reversible model: K1 0.05-0.5 /min, k2 0.02-0.5, k3 0.005-0.2,
// k4 0.005-0.1.
std::vector<Rates> reversibleGrid() {
  std::vector<Rates> grid;
  for (double K1 : {0.05, 0.15, 0.5})
    for (double k2 : {0.02, 0.1, 0.5})
      for (double k3 : {0.005, 0.03, 0.2})
        for (double k4 : {0.005, 0.02, 0.1}) grid.push_back({K1, k2, k3, k4});
  return grid;
}

// The reversible model (type 32) over the grid at the catalogue's box (every rate 1e-4 /s to
// 100 /min), with the input sampled every second, which the model resamples onto the tissue
// curve's own grid. A k4 of 0.005 /min lies below the box (1e-4 /s is 0.006 /min): there Vt is
// not checked.
TEST_F(PetSweepTest, ReversibleModelReachesTheMinimumOverThePhysiologicalGrid) {
  TWK_REQUIRE_TOOL(modeltest::scipyAvailable(), "python3-scipy of Debian");
  useOnlineInput();
  ASSERT_TRUE(init(32));
  EXPECT_EQ(lastMessage(), L"Input function different number of timepoints from data.\nProceed?");
  const Sweep s = sweep(reversibleGrid());
  const auto out = computeMany(32, s.curves);

  ReferenceQuery q;
  q.model = 32;
  q.times = uniformGrid(relative_);
  q.input = resampled(inputTimes_, inputValues_, q.times);
  q.scale = 1 / (q.times.back() - q.times.front());
  q.box.assign(4, {1e-4, 100.0 / 60});
  for (size_t i = 0; i < s.curves.size(); ++i) {
    q.curves.push_back(resampled(relative_, s.curves[i], q.times));
    q.fits.push_back({out[i][0].value / 60, out[i][1].value / 60, out[i][2].value / 60, out[i][3].value / 60});
  }
  const ReferenceAnswer ref = scipyReference(q);
  ASSERT_EQ(ref.minima.size(), s.curves.size()) << "scipy gave no answer";
  ASSERT_EQ(ref.atFits.size(), s.curves.size());
  int misses = 0, checked[2] = {0, 0};
  for (size_t i = 0; i < s.curves.size(); ++i) {
    const Rates& truth = s.truths[i];
    SCOPED_TRACE(describe(truth) + (i % 2 ? " high noise" : " low noise"));
    const Rates fit{out[i][0].value, out[i][1].value, out[i][2].value, out[i][3].value};
    const double residual = out[i][4].value;
    const ReferenceMinimum& m = ref.minima[i];
    const Rates best{m.params[0] * 60, m.params[1] * 60, m.params[2] * 60, m.params[3] * 60};
    EXPECT_NEAR(ref.atFits[i], residual, 1e-6 * residual) << "the recomputed cost differs";
    const bool reached = residual <= 1.001 * m.cost;
    misses += !reached;
    EXPECT_TRUE(reached) << "residual " << residual << " scipy " << m.cost << " at " << describe(best) << "; fit "
                         << describe(fit);
    if (std::fabs(best.K1 / truth.K1 - 1) <= 0.025) {
      ++checked[0];
      EXPECT_LE(std::fabs(fit.K1 / truth.K1 - 1), 0.05) << describe(fit);
    }
    if (truth.k4 >= 0.006 && std::fabs(best.vt() / truth.vt() - 1) <= 0.025) {
      ++checked[1];
      EXPECT_LE(std::fabs(fit.vt() / truth.vt() - 1), 0.05) << describe(fit);
    }
  }
  std::printf("type 32: %d of %zu fits above the minimum; K1 checked on %d, Vt on %d\n", misses, s.curves.size(),
              checked[0], checked[1]);
}

// The irreversible corner (k4 = 0): K1 0.05-0.5 /min, k2 0.02-0.5, k3 0.005-0.2.
std::vector<Rates> irreversibleGrid() {
  std::vector<Rates> grid;
  for (double K1 : {0.05, 0.15, 0.5})
    for (double k2 : {0.02, 0.1, 0.5})
      for (double k3 : {0.005, 0.03, 0.2}) grid.push_back({K1, k2, k3, 0});
  return grid;
}

// The irreversible fits at the catalogue's defaults (Sokoloff's short form, type 33, with no blood
// volume, as the curves have none), over the same frames and input: the short form takes the input
// at the frame times and tries the arterial delays 0 and 0.1 s; the long form (type 34) takes it on
// its own uniform grid (5 s), with no delay. Both divide input and tissue by the input's peak.
TEST_F(PetSweepTest, IrreversibleModelsReachTheMinimumOverThePhysiologicalGrid) {
  TWK_REQUIRE_TOOL(modeltest::scipyAvailable(), "python3-scipy of Debian");
  useOnlineInput();
  const Sweep s = sweep(irreversibleGrid());
  setParms(33, {{6, 0}});
  const struct {
    int type, residual;
  } models[] = {{33, 5}, {34, 4}};
  for (const auto& model : models) {
    SCOPED_TRACE(testing::Message() << "type " << model.type);
    ASSERT_TRUE(init(model.type));
    const auto out = computeMany(model.type, s.curves);

    ReferenceQuery q;
    q.model = model.type;
    if (model.type == 33) {
      q.times = relative_;
      q.delays = {0, 0.1};
    } else {
      q.times = uniformGrid(relative_, 5);
    }
    q.input = resampled(inputTimes_, inputValues_, q.times);
    const double peak = *std::max_element(q.input.begin(), q.input.end());
    for (double& v : q.input) v /= peak;
    q.box = {{0.001 / 60, 1.5 / 60}, {0.001 / 60, 1.0 / 60}, {0.001 / 60, 1.0 / 60}};
    for (size_t i = 0; i < s.curves.size(); ++i) {
      std::vector<double> curve = resampled(relative_, s.curves[i], q.times);
      for (double& v : curve) v /= peak;
      q.curves.push_back(std::move(curve));
      std::vector<double> fit = {out[i][0].value / 60, out[i][1].value / 60, out[i][2].value / 60};
      if (model.type == 33) fit.push_back(out[i][4].value);  // the delay
      q.fits.push_back(fit);
    }
    const ReferenceAnswer ref = scipyReference(q);
    ASSERT_EQ(ref.minima.size(), s.curves.size()) << "scipy gave no answer";
    ASSERT_EQ(ref.atFits.size(), s.curves.size());
    int misses = 0, checked[2] = {0, 0};
    for (size_t i = 0; i < s.curves.size(); ++i) {
      const Rates& truth = s.truths[i];
      SCOPED_TRACE(describe(truth) + (i % 2 ? " high noise" : " low noise"));
      const Rates fit{out[i][0].value, out[i][1].value, out[i][2].value, 0};
      const double residual = out[i][model.residual].value;
      const ReferenceMinimum& m = ref.minima[i];
      const Rates best{m.params[0] * 60, m.params[1] * 60, m.params[2] * 60, 0};
      EXPECT_NEAR(ref.atFits[i], residual, 1e-6 * residual) << "the recomputed cost differs";
      const bool reached = residual <= 1.001 * m.cost;
      misses += !reached;
      EXPECT_TRUE(reached) << "residual " << residual << " scipy " << m.cost << " at " << describe(best)
                           << " delay " << m.delay << "; fit " << describe(fit);
      if (std::fabs(best.K1 / truth.K1 - 1) <= 0.025) {
        ++checked[0];
        EXPECT_LE(std::fabs(fit.K1 / truth.K1 - 1), 0.05) << describe(fit);
      }
      if (std::fabs(best.ki() / truth.ki() - 1) <= 0.025) {
        ++checked[1];
        EXPECT_LE(std::fabs(fit.ki() / truth.ki() - 1), 0.05) << describe(fit);
      }
    }
    std::printf("type %d: %d of %zu fits above the minimum; K1 checked on %d, Ki on %d\n", model.type, misses,
                s.curves.size(), checked[0], checked[1]);
  }
}

}  // namespace
