#pragma once
// Fitting helpers that the models share: small least-squares regressions solved through the
// imaging core's SVD solver, the interval-arithmetic box costs of mono- and bi-exponential decays
// for the interval optimisers, the mono-exponential fit, the input function on a common uniform
// time grid, and the progress announcement of a single region curve. Reentrant.

#include <cstdint>
#include <memory>
#include <vector>

#include "KinmodelsApi.h"
#include "TwkMem.h"
#include "TwkTypes.h"

namespace kin {

// --- least squares (false when the solver fails) ---

// y = slope * x + intercept; maxRelDev (optional) gets the largest |(y - fit) / fit| over the points
// whose fit is at least 1e-100 (0 for none).
bool FitLine(const double* x, const double* y, int count, double* slope, double* intercept, double* maxRelDev = nullptr);
// y = a * x1 + b * x2; maxRelDev: the largest |y - fit| / |y| over the points with |y| >= 1e-100;
// relRms: root mean squared residual over the mean of y (0 when |mean y| < 1e-100).
bool FitTwoRegressors(const double* y, const double* x1, const double* x2, int count, double* a, double* b,
                      double* maxRelDev = nullptr, double* relRms = nullptr);
// y = a * x1 + b * x2 + c * x3.
bool FitThreeRegressorsA(const double* y, const double* x1, const double* x2, const double* x3, int count, double* a,
                         double* b, double* c, double* maxRelDev = nullptr);
// y = a * x1 + b * x2 + c.
bool FitThreeRegressorsB(const double* y, const double* x1, const double* x2, int count, double* a, double* b,
                         double* c, double* maxRelDev = nullptr);

// --- exponentials of one fit ---

// The decays exp(-x_i * rate) (or exp(-x_i / time)) at every point x_i of a fit, computed once per
// distinct rate. A fit's searches ask for the same rates again and again (the grid's values, the
// sides and centres a bisection leaves unchanged, the end points of a halved side), so a cost reads
// them here instead of calling exp. Each value is the std::exp of the same argument, formed the same
// way, as a direct evaluation: results are the same bits. Single-threaded: one table per fit.
class DecayTable {
 public:
  enum class Form { kRate, kTime };  // exp(-x * rate), exp(-x / time)

  DecayTable() = default;
  explicit DecayTable(Form form) : form_(form) {}
  DecayTable(const DecayTable&) = delete;
  DecayTable& operator=(const DecayTable&) = delete;

  // The points whose decays the rows hold (copied); rows made for other points are forgotten.
  void Bind(const double* x, int count);
  bool BoundTo(const double* x, int count) const { return bound_ && source_ == x && count_ == (count > 0 ? count : 0); }
  int count() const { return count_; }

  // Starts one cost evaluation that asks for at most `rows` rows; the rows it is handed stay valid
  // until the next Begin.
  void Begin(int rows);
  // The row of count() decays at one rate (or time).
  const double* Row(double key);

 private:
  static constexpr int kSlotBits = 11;
  static constexpr int kSlots = 1 << kSlotBits;  // open addressing, at most half full
  static constexpr int kMaxRows = kSlots / 2 - 16;
  static constexpr int kChunkRows = 32;

  double* rowStorage(int index);
  void fill(double key, double* row) const;

  Form form_ = Form::kRate;
  bool bound_ = false;
  const double* source_ = nullptr;
  int count_ = 0;
  std::vector<double> x_;
  // Per slot: the key's bits, the generation that filled it (older generations are empty) and its row.
  std::vector<uint64_t> keys_;
  std::vector<uint32_t> generations_;
  std::vector<int> rows_;
  uint32_t generation_ = 1;
  int used_ = 0;
  std::vector<std::unique_ptr<double[]>> chunks_;
};

// --- box costs for PR_GO_NonconstrCostOptimizeSLX and PR_GOWSS_OptimizeBestSol ---

// The data of a decay fit. The optimisers hand y and x to the cost; when they pass null (the
// best-solution search), the cost takes them from here. The costs keep the decays of x in `decays`.
struct DecayFitContext {
  DecayFitContext(int n, const double* values, const double* points) : count(n), y(values), x(points) {}

  int count = 0;
  const double* y = nullptr;
  const double* x = nullptr;
  mutable DecayTable decays;
};

// Box (amplitude A, rate r), model A * exp(-r * x): lower bound and centre value of the mean squared
// residual.
void MonoExpIntervalCost(void* context, const INTERVAL* box, const double* y, const double* x, double* lowerBound,
                         double* centreCost, double* upperBound);
// Box (amplitude A, fraction f, fast rate, slow rate), model A * ((1 - f) * exp(-x * slow) + f * exp(-x * fast)):
// lower bound, centre value and upper bound of the mean squared residual.
void BiExpIntervalCost(void* context, const INTERVAL* box, const double* y, const double* x, double* lowerBound,
                       double* centreCost, double* upperBound);
// Box (amplitude S0, fraction w, rate 1, rate 2), model S0 * (w * exp(-x * rate1) + (1 - w) * exp(-x * rate2)),
// for curves whose noise floor was subtracted: lower bound, centre value and upper bound.
void BiExpNoiseIntervalCost(void* context, const INTERVAL* box, const double* y, const double* x, double* lowerBound,
                            double* centreCost, double* upperBound);
// Mean squared residuals at one parameter point (A, r) and (A, f, fast, slow).
double MonoExpCentreCost(const DecayFitContext& data, double amplitude, double rate);
double BiExpCentreCost(const DecayFitContext& data, double amplitude, double fraction, double fastRate, double slowRate);

// Fits y = A * exp(-rate * x) by the interval optimiser. The rate box is [min, max] of the two
// limits; the amplitude box is the amplitude that the first point implies over the rate box,
// y[0] * exp(x[0] * rate), widened by halfWidth (a negative halfWidth means -halfWidth * y[0]).
// A and rate are the centres of the best box; rmse is the root mean squared residual.
// confidenceBox (2 intervals) and costRange are optional outputs of the optimiser.
bool FitMonoExp(double halfWidth, const double* y, const double* x, int count, double rateLimit1, double rateLimit2,
                int iterations, double* amplitude, double* rate, double* rmse, INTERVAL* confidenceBox = nullptr,
                INTERVAL* costRange = nullptr);

// --- local least squares ---

// The residuals of a least-squares fit at the point p (count values); false where the model cannot
// be built there.
using ResidualFunction = bool (*)(void* context, const double* p, double* residuals);

// Levenberg-Marquardt from p within the box (nVars <= 8 intervals; steps are cut at its faces and
// variables held at a face the gradient pushes against are kept there), with a forward-difference
// Jacobian. Stops when a step no longer lowers the sum of squares by 1e-12 of it, or after
// maxIterations Jacobians. p receives the best point; sumSquares (optional) its sum of squares.
// False when the residuals cannot be computed at the start.
bool FitLeastSquaresInBox(ResidualFunction residuals, void* context, int nVars, int count, const INTERVAL* box,
                          double* p, int maxIterations, double* sumSquares = nullptr);

// --- input function on the data's time grid ---

struct UniformTiming {
  std::vector<double> grid;       // uniform times from 0
  std::vector<double> ifunc;      // the input function at the grid times
};
// Builds the common uniform grid of the acquisition times and one input function. An input
// function that does not match the data's times asks whether to proceed; the grid then takes the
// finer step of the two, unless that needs more than maxGridPoints points: then the input is
// resampled onto the data's own grid (whose size the caller checks).
bool CombineTacAndIfuncTiming(const INPUTFUNC* ifunc, int n, UniformTiming& timing, int maxGridPoints = DIDU_MAX_POINTS);

// --- progress ---

// Esc inside a long search of one curve (a delay search runs one fit per delay): Stopped() is true
// once the work that was under way when the search began has been stopped. On the host's thread it
// first pumps pending events, so that Esc is seen while that thread is busy in the search; other
// threads only read the flag. A search begun outside any work is never stopped.
class SearchStop {
 public:
  SearchStop();
  bool Stopped() const;

 private:
  bool watched_;
  bool pumps_;
};

// Announces the fit of a single region curve in the status bar (only in the single-curve
// calculation mode) for the life of the object.
class SingleCurveAnnouncement {
 public:
  explicit SingleCurveAnnouncement(int type);

 private:
  twk::ProgressGuard progress_;
};
// The status title of the fit of a single region curve by the model of that type.
CString SingleCurveTitle(int type);

}  // namespace kin
