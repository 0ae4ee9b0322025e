#include "Fitting.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <vector>

#include "DirectBounds.h"
#include "numerics/CurveTools.h"
#include "numerics/IntervalArith.h"
#include "numerics/LinearAlgebra.h"
#include "Messages.h"
#include "ModelFrame.h"
#include "numerics/Optimize.h"
#include "TwkMem.h"

namespace kin {
namespace {

// Per-point scratch of the interval bounds of a P-parameter model: on the stack for the usual
// short curves, on the heap for longer ones.
template <int P>
struct BoundScratch {
  static constexpr int kOnStack = 64;
  double stackResidual[kOnStack], stackJacobian[P * kOnStack], stackSlack[kOnStack], stackWork[2 * kOnStack];
  // Raw storage: an INTERVAL array would be zeroed on every evaluation, and every slope is written
  // before it is read.
  alignas(INTERVAL) unsigned char stackSlopes[sizeof(INTERVAL) * P * kOnStack];
  std::vector<double> heap;
  std::vector<INTERVAL> heapSlopes;
  double *residual = stackResidual, *jacobian = stackJacobian, *slack = stackSlack, *work = stackWork;
  INTERVAL* slopes = reinterpret_cast<INTERVAL*>(stackSlopes);

  explicit BoundScratch(int n) {
    if (n <= kOnStack) return;
    heap.resize(size_t(n) * (P + 4));
    heapSlopes.resize(size_t(n) * P);
    residual = heap.data();
    jacobian = residual + n;
    slack = jacobian + P * size_t(n);
    work = slack + n;
    slopes = heapSlopes.data();
  }
  BoundScratch(const BoundScratch&) = delete;
  BoundScratch& operator=(const BoundScratch&) = delete;
};


// Normal equations of a small regression solved through the SVD, as every regression here does.
bool solveNormalEquations(const double* matrix, const double* rhs, int k, double* solution) {
  return PR_SolveLinearSystemParSVD(0, INT_MAX, matrix, k, rhs, solution, false, 10, nullptr);
}

double largestRelativeDeviation(const double* y, const double* fit, int count) {
  double largest = 0;
  for (int i = 0; i < count; ++i)
    if (std::fabs(y[i]) >= 1e-100) largest = std::max(largest, std::fabs(y[i] - fit[i]) / std::fabs(y[i]));
  return largest;
}

struct DecayData {
  int count;
  const double* y;
  const double* x;
  DecayTable* decays;  // the decays of x, or null
};

// The data of a box cost; the context's table holds the decays when the optimiser's x are the
// context's own.
DecayData dataOf(void* context, const double* y, const double* x) {
  const auto* c = static_cast<const DecayFitContext*>(context);
  DecayData d{c->count, y ? y : c->y, x ? x : c->x, nullptr};
  if (d.x == c->x && d.x) {
    if (!c->decays.BoundTo(d.x, d.count)) c->decays.Bind(d.x, d.count);
    d.decays = &c->decays;
  }
  return d;
}

// The table of the data's decays: the context's, or `own` bound to data the context does not hold.
DecayTable* decaysOf(const DecayData& d, DecayTable& own) {
  if (d.decays) return d.decays;
  own.Bind(d.x, d.count);
  return &own;
}

// Widens an enclosure computed from end-point formulas by a few units in the last place, so that
// their rounding can never put the true range outside it.
INTERVAL widened(INTERVAL a) {
  const double margin = 0x1p-48;
  return INTERVAL{a.lo - (std::fabs(a.lo) * margin + 1e-300), a.hi + (std::fabs(a.hi) * margin + 1e-300)};
}

// The mean squared residual of A * ((1 - f) * exp(-x * slow) + f * exp(-x * fast)) from the rows of
// its two decays, summed as BiExpCentreCost sums it.
double biExponentialCentreCost(const DecayData& d, double amplitude, double fraction, const double* fast,
                               const double* slow) {
  if (d.count < 1) return 0;
  double sum = 0;
  for (int i = 0; i < d.count; ++i) {
    const double model = amplitude * ((1 - fraction) * slow[i] + fraction * fast[i]);
    sum += (d.y[i] - model) * (d.y[i] - model);
  }
  return sum / d.count;
}

// Box costs of A * (w * exp(-x * r1) + (1 - w) * exp(-x * r2)) on the decay data, over a box of
// (A, w, r1, r2). For A >= 0, w in [0, 1] and x >= 0 the model falls with both rates and moves with
// w one way when the rate ranges do not overlap, so its range and its slopes at each point are
// taken at the corners (sums of non-negative terms, so rounding stays relative to the result);
// otherwise the interval forms serve. The lower bound is the best of the summed per-point bounds
// (tight on wide boxes), the mean-value form cost(centre) - sum_j |dcost/dp_j over the box| *
// halfwidth_j, and the least-squares bound of the centre's linearisation (PR_LeastSquaresBoxBound),
// which closes as the square of the box around the minimum, so that the boxes there are settled
// after a few bisections even on noisy data and the search stops when its enclosure closes.
void biExponentialBoxCost(const DecayData& d, const INTERVAL* box, double* lowerBound, double* centreCost,
                          double* upperBound) {
  const INTERVAL a = box[0], w = box[1], r1 = box[2], r2 = box[3];
  const double aC = IntervalMid(a), wC = IntervalMid(w), r1C = IntervalMid(r1), r2C = IntervalMid(r2);
  DecayTable own;
  DecayTable* decays = decaysOf(d, own);
  decays->Begin(6);
  const double* e1Centre = decays->Row(r1C);
  const double* e2Centre = decays->Row(r2C);
  if (a.lo == a.hi && w.lo == w.hi && r1.lo == r1.hi && r2.lo == r2.hi) {
    // A single point (the optimiser's local fits): its cost is all there is to know.
    const double cost = biExponentialCentreCost(d, aC, wC, e1Centre, e2Centre);
    *centreCost = std::isfinite(cost) ? cost : VOID_VALUE;
    *lowerBound = cost * (1 - 1e-12);
    if (upperBound) *upperBound = cost * (1 + 1e-12);
    return;
  }
  const bool positive = a.lo >= 0 && w.lo >= 0 && w.hi <= 1;
  const bool firstFaster = r1.lo >= r2.hi, firstSlower = r1.hi <= r2.lo;
  const bool ordered = positive && (firstFaster || firstSlower);
  // exp(-x r) at the low and high rate ends: e(lo rate) >= e(hi rate).
  const double* e1LoRow = ordered ? decays->Row(r1.hi) : nullptr;
  const double* e1HiRow = ordered ? decays->Row(r1.lo) : nullptr;
  const double* e2LoRow = ordered ? decays->Row(r2.hi) : nullptr;
  const double* e2HiRow = ordered ? decays->Row(r2.lo) : nullptr;
  const int n = std::max(d.count, 0);
  BoundScratch<4> scratch(n);
  double *residualC = scratch.residual, *jacobian = scratch.jacobian, *slack = scratch.slack, *work = scratch.work;
  INTERVAL* slopeRows = scratch.slopes;

  double lower = 0, upper = 0, centre = 0;
  for (int i = 0; i < n; ++i) {
    const double x = d.x[i], y = d.y[i];
    INTERVAL model;
    INTERVAL* slopes = slopeRows + 4 * i;
    if (ordered && x >= 0) {
      const double e1Lo = e1LoRow[i], e1Hi = e1HiRow[i];
      const double e2Lo = e2LoRow[i], e2Hi = e2HiRow[i];
      // The shape is lowest with the weight on the smaller exponential.
      const double wLow = firstFaster ? w.hi : w.lo, wHigh = firstFaster ? w.lo : w.hi;
      const INTERVAL shape = widened({(1 - wLow) * e2Lo + wLow * e1Lo, (1 - wHigh) * e2Hi + wHigh * e1Hi});
      model = widened({a.lo * shape.lo, a.hi * shape.hi});
      slopes[0] = shape;
      slopes[1] = a * widened({e1Lo - e2Hi, e1Hi - e2Lo});
      slopes[2] = widened({-a.hi * w.hi * x * e1Hi, -a.lo * w.lo * x * e1Lo});
      slopes[3] = widened({-a.hi * (1 - w.lo) * x * e2Hi, -a.lo * (1 - w.hi) * x * e2Lo});
    } else {
      const INTERVAL e1 = IntervalExp(-(r1 * x)), e2 = IntervalExp(-(r2 * x));
      const INTERVAL shape = e2 + w * (e1 - e2);
      model = a * shape;
      slopes[0] = shape;
      slopes[1] = a * (e1 - e2);
      slopes[2] = -(a * w * x * e1);
      slopes[3] = -(a * (1.0 - w) * x * e2);
    }
    const INTERVAL square = mr::squaredResidualRange(model, y);
    lower += square.lo;
    upper += square.hi;
    // The centre: residual and Jacobian of the linearisation.
    const double e1 = e1Centre[i], e2 = e2Centre[i];
    const double shapeC = (1 - wC) * e2 + wC * e1, modelC = aC * shapeC;
    const double r = modelC - y;
    residualC[i] = r;
    slack[i] = 0x1p-48 * (std::fabs(modelC) + std::fabs(y)) + 1e-300;
    double* row = jacobian + 4 * i;
    row[0] = shapeC;
    row[1] = aC * (e1 - e2);
    row[2] = -aC * wC * x * e1;
    row[3] = -aC * (1 - wC) * x * e2;
    centre += r * r;
  }
  const double count = n > 0 ? double(n) : 1.0;
  double halfWidth[4];
  for (int j = 0; j < 4; ++j) {
    const double c = IntervalMid(box[j]);
    halfWidth[j] = std::max(c - box[j].lo, box[j].hi - c) * (1 + 0x1p-50);
  }
  const double linearised = PR_LeastSquaresBoxBound(n, 4, residualC, jacobian, slopeRows, halfWidth, slack, work, true);
  double best = lower;
  if (std::isfinite(linearised)) best = std::max(best, linearised);
  *lowerBound = best / count;
  *centreCost = std::isfinite(centre) ? centre / count : VOID_VALUE;
  if (upperBound) *upperBound = upper / count;
}

}  // namespace

// --- exponentials of one fit ---

void DecayTable::Bind(const double* x, int count) {
  bound_ = true;
  source_ = x;
  count_ = std::max(count, 0);
  x_.assign(x, x + count_);
  if (keys_.empty()) {
    keys_.resize(kSlots);
    generations_.resize(kSlots);
    rows_.resize(kSlots);
  }
  std::fill(generations_.begin(), generations_.end(), 0u);
  generation_ = 1;
  used_ = 0;
  chunks_.clear();
}

void DecayTable::Begin(int rows) {
  // Forgetting every row at once (a new generation) is cheaper than choosing which to keep.
  if (used_ + rows > kMaxRows) {
    if (++generation_ == 0) {
      std::fill(generations_.begin(), generations_.end(), 0u);
      generation_ = 1;
    }
    used_ = 0;
  }
}

double* DecayTable::rowStorage(int index) {
  const size_t chunk = size_t(index / kChunkRows);
  while (chunks_.size() <= chunk) chunks_.push_back(std::make_unique<double[]>(size_t(kChunkRows) * std::max(count_, 1)));
  return chunks_[chunk].get() + size_t(index % kChunkRows) * std::max(count_, 1);
}

void DecayTable::fill(double key, double* row) const {
  const double* x = x_.data();
  if (form_ == Form::kRate)
    for (int i = 0; i < count_; ++i) row[i] = std::exp(-x[i] * key);
  else
    for (int i = 0; i < count_; ++i) row[i] = std::exp(-x[i] / key);
}

const double* DecayTable::Row(double key) {
  const uint64_t bits = std::bit_cast<uint64_t>(key);
  size_t slot = size_t((bits * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
  while (generations_[slot] == generation_) {
    if (keys_[slot] == bits) return rowStorage(rows_[slot]);
    slot = (slot + 1) & (kSlots - 1);
  }
  // A row beyond what Begin allowed for is made but not kept, so the table never fills.
  double* row = rowStorage(used_);
  if (used_ < kMaxRows) {
    keys_[slot] = bits;
    generations_[slot] = generation_;
    rows_[slot] = used_;
  }
  ++used_;
  fill(key, row);
  return row;
}

// --- least squares ---

bool FitLine(const double* x, const double* y, int count, double* slope, double* intercept, double* maxRelDev) {
  double sxx = 0, sx = 0, sxy = 0, sy = 0;
  for (int i = 0; i < count; ++i) {
    sxx += x[i] * x[i];
    sx += x[i];
    sxy += x[i] * y[i];
    sy += y[i];
  }
  const double matrix[4] = {sxx, sx, sx, double(count)};
  const double rhs[2] = {sxy, sy};
  double solution[2];
  if (!solveNormalEquations(matrix, rhs, 2, solution)) return false;
  *slope = solution[0];
  *intercept = solution[1];
  if (maxRelDev) {
    double largest = 0;
    for (int i = 0; i < count; ++i) {
      const double fit = *slope * x[i] + *intercept;
      if (fit >= 1e-100) largest = std::max(largest, std::fabs((y[i] - fit) / fit));
    }
    *maxRelDev = largest;
  }
  return true;
}

bool FitTwoRegressors(const double* y, const double* x1, const double* x2, int count, double* a, double* b,
                      double* maxRelDev, double* relRms) {
  double s11 = 0, s12 = 0, s22 = 0, s1y = 0, s2y = 0;
  for (int i = 0; i < count; ++i) {
    s11 += x1[i] * x1[i];
    s12 += x1[i] * x2[i];
    s22 += x2[i] * x2[i];
    s1y += x1[i] * y[i];
    s2y += x2[i] * y[i];
  }
  const double matrix[4] = {s11, s12, s12, s22};
  const double rhs[2] = {s1y, s2y};
  double solution[2];
  if (!solveNormalEquations(matrix, rhs, 2, solution)) return false;
  *a = solution[0];
  *b = solution[1];
  std::vector<double> fit(std::max(count, 0));
  double squares = 0, mean = 0;
  for (int i = 0; i < count; ++i) {
    fit[i] = *a * x1[i] + *b * x2[i];
    squares += (y[i] - fit[i]) * (y[i] - fit[i]);
    mean += y[i];
  }
  if (maxRelDev) *maxRelDev = largestRelativeDeviation(y, fit.data(), count);
  if (relRms) {
    mean = count > 0 ? mean / count : 0;
    *relRms = std::fabs(mean) < 1e-100 || count < 1 ? 0 : std::sqrt(squares / count) / mean;
  }
  return true;
}

bool FitThreeRegressorsA(const double* y, const double* x1, const double* x2, const double* x3, int count, double* a,
                         double* b, double* c, double* maxRelDev) {
  const double* x[3] = {x1, x2, x3};
  double matrix[9] = {}, rhs[3] = {};
  for (int i = 0; i < count; ++i)
    for (int r = 0; r < 3; ++r) {
      rhs[r] += x[r][i] * y[i];
      for (int k = 0; k < 3; ++k) matrix[r * 3 + k] += x[r][i] * x[k][i];
    }
  double solution[3];
  if (!solveNormalEquations(matrix, rhs, 3, solution)) return false;
  *a = solution[0];
  *b = solution[1];
  *c = solution[2];
  if (maxRelDev) {
    std::vector<double> fit(std::max(count, 0));
    for (int i = 0; i < count; ++i) fit[i] = *a * x1[i] + *b * x2[i] + *c * x3[i];
    *maxRelDev = largestRelativeDeviation(y, fit.data(), count);
  }
  return true;
}

bool FitThreeRegressorsB(const double* y, const double* x1, const double* x2, int count, double* a, double* b,
                         double* c, double* maxRelDev) {
  const std::vector<double> ones(std::max(count, 0), 1.0);
  return FitThreeRegressorsA(y, x1, x2, ones.data(), count, a, b, c, maxRelDev);
}

// --- box costs ---

double MonoExpCentreCost(const DecayFitContext& data, double amplitude, double rate) {
  if (data.count < 1) return 0;
  double sum = 0;
  for (int i = 0; i < data.count; ++i) {
    const double r = data.y[i] - amplitude * std::exp(-rate * data.x[i]);
    sum += r * r;
  }
  return sum / data.count;
}

double BiExpCentreCost(const DecayFitContext& data, double amplitude, double fraction, double fastRate,
                       double slowRate) {
  if (data.count < 1) return 0;
  double sum = 0;
  for (int i = 0; i < data.count; ++i) {
    const double x = data.x[i];
    const double model = amplitude * ((1 - fraction) * std::exp(-x * slowRate) + fraction * std::exp(-x * fastRate));
    sum += (data.y[i] - model) * (data.y[i] - model);
  }
  return sum / data.count;
}

// The lower bound is the better of the summed per-point bounds (tight on wide boxes) and the
// least-squares bound of the centre's linearisation (PR_LeastSquaresBoxBound), which closes as the
// square of the box around the minimum: without it the bound closes only as fast as the box, and
// the search spends its whole budget on the boxes around the minimum before it can stop.
void MonoExpIntervalCost(void* context, const INTERVAL* box, const double* y, const double* x, double* lowerBound,
                         double* centreCost, double*) {
  const DecayData d = dataOf(context, y, x);
  const INTERVAL amplitude = box[0], rate = box[1];
  const double aC = IntervalMid(amplitude), rC = IntervalMid(rate);
  DecayTable own;
  DecayTable* decays = decaysOf(d, own);
  decays->Begin(1);
  const double* decayC = decays->Row(rC);
  // The mean squared residual at the centre, summed as MonoExpCentreCost sums it.
  double centre = 0;
  if (d.count >= 1) {
    for (int i = 0; i < d.count; ++i) {
      const double r = d.y[i] - aC * decayC[i];
      centre += r * r;
    }
    centre /= d.count;
  }
  *centreCost = std::isfinite(centre) ? centre : VOID_VALUE;
  if (amplitude.lo == amplitude.hi && rate.lo == rate.hi) {
    // A single point (the optimiser's local fits): its cost is all there is to know.
    *lowerBound = centre * (1 - 1e-12);
    return;
  }
  const int n = std::max(d.count, 0);
  BoundScratch<2> scratch(n);
  double *residual = scratch.residual, *jacobian = scratch.jacobian, *slack = scratch.slack, *work = scratch.work;
  INTERVAL* slopes = scratch.slopes;
  double lower = 0;
  for (int i = 0; i < n; ++i) {
    const double xi = d.x[i], yi = d.y[i];
    const INTERVAL decay = IntervalExp(-(rate * xi));
    lower += mr::squaredResidualRange(amplitude * decay, yi).lo;
    slopes[2 * i] = decay;
    slopes[2 * i + 1] = -(amplitude * xi * decay);
    const double e = decayC[i], model = aC * e;
    residual[i] = model - yi;
    jacobian[2 * i] = e;
    jacobian[2 * i + 1] = -aC * xi * e;
    slack[i] = 0x1p-48 * (std::fabs(model) + std::fabs(yi)) + 1e-300;
  }
  double halfWidth[2];
  for (int j = 0; j < 2; ++j) {
    const double c = IntervalMid(box[j]);
    halfWidth[j] = std::max(c - box[j].lo, box[j].hi - c) * (1 + 0x1p-50);
  }
  const double linearised = PR_LeastSquaresBoxBound(n, 2, residual, jacobian, slopes, halfWidth, slack, work);
  if (std::isfinite(linearised)) lower = std::max(lower, linearised);
  *lowerBound = n > 0 ? lower / n : 0;
}

void BiExpIntervalCost(void* context, const INTERVAL* box, const double* y, const double* x, double* lowerBound,
                       double* centreCost, double* upperBound) {
  // A * ((1 - f) exp(-x slow) + f exp(-x fast)): the weight f goes with the fast rate.
  biExponentialBoxCost(dataOf(context, y, x), box, lowerBound, centreCost, upperBound);
}

void BiExpNoiseIntervalCost(void* context, const INTERVAL* box, const double* y, const double* x, double* lowerBound,
                            double* centreCost, double* upperBound) {
  // S0 * (w exp(-x rate1) + (1 - w) exp(-x rate2)): the same form with the weight on the first rate.
  biExponentialBoxCost(dataOf(context, y, x), box, lowerBound, centreCost, upperBound);
}

bool FitMonoExp(double halfWidth, const double* y, const double* x, int count, double rateLimit1, double rateLimit2,
                int iterations, double* amplitude, double* rate, double* rmse, INTERVAL* confidenceBox,
                INTERVAL* costRange) {
  if (count < 1) return false;
  const INTERVAL rates = IntervalOf(rateLimit1, rateLimit2);
  const double width = halfWidth < 0 ? -halfWidth * y[0] : halfWidth;
  // The amplitude at x = 0 that the first point implies for every rate of the box.
  const double corners[4] = {(y[0] - width) * std::exp(x[0] * rates.lo), (y[0] - width) * std::exp(x[0] * rates.hi),
                             (y[0] + width) * std::exp(x[0] * rates.lo), (y[0] + width) * std::exp(x[0] * rates.hi)};
  const INTERVAL box[2] = {{*std::min_element(corners, corners + 4), *std::max_element(corners, corners + 4)}, rates};

  DecayFitContext context{count, y, x};
  INTERVAL best[2];
  double bestCost = VOID_VALUE;
  if (!PR_GO_NonconstrCostOptimizeSLX(2, MonoExpIntervalCost, &context, box, y, x, 1e-6, 1e-8, iterations, best,
                                      &bestCost, confidenceBox, costRange, nullptr, false))
    return false;
  *amplitude = IntervalMid(best[0]);
  *rate = IntervalMid(best[1]);
  *rmse = std::sqrt(MonoExpCentreCost(context, *amplitude, *rate));
  return true;
}

// --- local least squares ---

namespace {

constexpr int kMaxLeastSquaresVariables = 8;

double sumOfSquares(const std::vector<double>& r) {
  double sum = 0;
  for (double v : r) sum += v * v;
  return std::isfinite(sum) ? sum : HUGE_VAL;
}

// Solves the symmetric positive definite system a x = b of size n (row-major) by Cholesky; false
// when it is not positive definite.
bool solveSymmetric(double* a, const double* b, int n, double* x) {
  for (int j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (int k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
    if (!(d > 0)) return false;
    d = std::sqrt(d);
    a[j * n + j] = d;
    for (int i = j + 1; i < n; ++i) {
      double v = a[i * n + j];
      for (int k = 0; k < j; ++k) v -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = v / d;
    }
  }
  for (int i = 0; i < n; ++i) {
    double v = b[i];
    for (int k = 0; k < i; ++k) v -= a[i * n + k] * x[k];
    x[i] = v / a[i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double v = x[i];
    for (int k = i + 1; k < n; ++k) v -= a[k * n + i] * x[k];
    x[i] = v / a[i * n + i];
  }
  return true;
}

}  // namespace

bool FitLeastSquaresInBox(ResidualFunction residuals, void* context, int nVars, int count, const INTERVAL* box,
                          double* p, int maxIterations, double* sumSquares) {
  if (!residuals || !box || !p || nVars < 1 || nVars > kMaxLeastSquaresVariables || count < 1) return false;
  double lo[kMaxLeastSquaresVariables], hi[kMaxLeastSquaresVariables];
  for (int i = 0; i < nVars; ++i) {
    lo[i] = std::min(box[i].lo, box[i].hi);
    hi[i] = std::max(box[i].lo, box[i].hi);
    p[i] = std::clamp(p[i], lo[i], hi[i]);
  }
  std::vector<double> r(count), trial(count), jacobian(size_t(count) * nVars);
  if (!residuals(context, p, r.data())) return false;
  double cost = sumOfSquares(r);
  if (!(cost < HUGE_VAL)) return false;
  double lambda = 1e-3;
  double x[kMaxLeastSquaresVariables], step[kMaxLeastSquaresVariables], gradient[kMaxLeastSquaresVariables];
  double normal[kMaxLeastSquaresVariables * kMaxLeastSquaresVariables], system[kMaxLeastSquaresVariables * kMaxLeastSquaresVariables];
  for (int iteration = 0; iteration < maxIterations; ++iteration) {
    // Forward differences, backwards at the upper face.
    for (int j = 0; j < nVars; ++j) {
      std::copy(p, p + nVars, x);
      double h = 1e-7 * std::max({std::fabs(p[j]), 1e-3 * (hi[j] - lo[j]), 1e-300});
      if (x[j] + h > hi[j]) h = -h;
      x[j] += h;
      if (!residuals(context, x, trial.data())) {  // keep the point reached
        if (sumSquares) *sumSquares = cost;
        return true;
      }
      for (int i = 0; i < count; ++i) jacobian[size_t(i) * nVars + j] = (trial[i] - r[i]) / h;
    }
    for (int a = 0; a < nVars; ++a) {
      double g = 0;
      for (int i = 0; i < count; ++i) g += jacobian[size_t(i) * nVars + a] * r[i];
      gradient[a] = g;
      for (int b = 0; b <= a; ++b) {
        double v = 0;
        for (int i = 0; i < count; ++i) v += jacobian[size_t(i) * nVars + a] * jacobian[size_t(i) * nVars + b];
        normal[a * nVars + b] = normal[b * nVars + a] = v;
      }
    }
    // Variables at a face that the descent direction pushes against stay there.
    int active[kMaxLeastSquaresVariables], nFree = 0;
    for (int j = 0; j < nVars; ++j)
      if (!((p[j] <= lo[j] && gradient[j] > 0) || (p[j] >= hi[j] && gradient[j] < 0))) active[nFree++] = j;
    if (nFree == 0) break;
    bool improved = false;
    for (int attempt = 0; attempt < 30 && !improved; ++attempt) {
      double b[kMaxLeastSquaresVariables], d[kMaxLeastSquaresVariables];
      for (int a = 0; a < nFree; ++a) {
        b[a] = -gradient[active[a]];
        for (int c = 0; c < nFree; ++c) system[a * nFree + c] = normal[active[a] * nVars + active[c]];
        system[a * nFree + a] += lambda * std::max(normal[active[a] * nVars + active[a]], 1e-300);
      }
      if (!solveSymmetric(system, b, nFree, d)) {
        lambda *= 10;
        continue;
      }
      std::copy(p, p + nVars, step);
      for (int a = 0; a < nFree; ++a) step[active[a]] = std::clamp(p[active[a]] + d[a], lo[active[a]], hi[active[a]]);
      bool moved = false;
      for (int j = 0; j < nVars; ++j) moved = moved || step[j] != p[j];
      if (!moved) break;
      const double value = residuals(context, step, trial.data()) ? sumOfSquares(trial) : HUGE_VAL;
      if (value < cost) {
        const double gain = cost - value;
        std::copy(step, step + nVars, p);
        r.swap(trial);
        cost = value;
        lambda = std::max(lambda / 3, 1e-12);
        improved = true;
        if (gain <= 1e-12 * cost) iteration = maxIterations;  // converged
      } else {
        lambda *= 4;
      }
    }
    if (!improved) break;
  }
  if (sumSquares) *sumSquares = cost;
  return true;
}

// --- input function on the data's time grid ---

bool CombineTacAndIfuncTiming(const INPUTFUNC* ifunc, int n, UniformTiming& timing, int maxGridPoints) {
  const wchar_t* const kName = L"CombineTacAndIfuncTiming";
  if (std::fabs(ifunc->times[0]) >= 1e-100) {
    showNamedMessage(kName, L"Input function start time should always be zero");
    return false;
  }
  if (n < 1) return false;
  const double* time = acquisition().time;
  std::vector<double> rel(n);
  for (int i = 0; i < n; ++i) rel[i] = time[i] - time[0];

  bool sameTimes = ifunc->count == n;
  for (int i = 0; sameTimes && i < n; ++i) sameTimes = std::fabs(ifunc->times[i] - rel[i]) < 1e-100;

  double* grid = nullptr;
  double* resampled = nullptr;
  int m = 0;
  if (sameTimes) {
    grid = PR_MakeUniformSamplingArray(rel.data(), n, &m);
    if (grid) resampled = PR_ResampleFunction(ifunc->values, rel.data(), n, grid, m, true);
  } else {
    if (!askYesNo(L"Input function different number of timepoints from data.\nProceed?")) return false;
    // The finest step of either curve; repeated times carry no step.
    double dt = VOID_VALUE;
    for (int i = 1; i < n; ++i)
      if (rel[i] > rel[i - 1]) dt = std::min(dt, rel[i] - rel[i - 1]);
    for (int i = 1; i < ifunc->count; ++i)
      if (ifunc->times[i] > ifunc->times[i - 1]) dt = std::min(dt, ifunc->times[i] - ifunc->times[i - 1]);
    if (dt == VOID_VALUE || rel[n - 1] <= 0) return false;
    // A grid finer than the largest curve would be is coarsened to it.
    dt = std::max(dt, rel[n - 1] / (kMaxPoints - 1));
    m = std::min(int(std::ceil(rel[n - 1] / dt)), kMaxPoints);
    if (m <= maxGridPoints) {
      grid = static_cast<double*>(pf_malloc(int64_t(m) * sizeof(double)));
      if (grid)
        for (int i = 0; i < m; ++i) grid[i] = i * dt;
    } else {
      // An input sampled more finely than the model's grid can hold (a blood curve sampled every
      // second over hours) is resampled onto the data's own grid.
      grid = PR_MakeUniformSamplingArray(rel.data(), n, &m);
    }
    if (grid) resampled = PR_ResampleFunction(ifunc->values, ifunc->times, ifunc->count, grid, m, true);
  }
  const bool ok = grid && resampled;
  if (ok) {
    timing.grid.assign(grid, grid + m);
    timing.ifunc.assign(resampled, resampled + m);
  }
  pf_free(&grid);
  pf_free(&resampled);
  return ok;
}

// --- progress ---

CString SingleCurveTitle(int type) {
  const ModelSpec* entry = modelSpec(type);
  return CString(L"Compute parameters for a single ROI TAC : ") + CString(entry ? entry->name : "");
}

SearchStop::SearchStop() : watched_(PR_InWorkProcess()), pumps_(onHostThread()) {}

bool SearchStop::Stopped() const {
  if (!watched_) return false;
  if (pumps_) PR_SendSingleMessage(nullptr, true);
  return !PR_InWorkProcess();
}

SingleCurveAnnouncement::SingleCurveAnnouncement(int type)
    : progress_(SingleCurveTitle(type).GetString(), acquisition().calcMode == kCalcModeSingleCurve) {}

}  // namespace kin
