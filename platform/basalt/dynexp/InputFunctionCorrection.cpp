// Correction of an input function to a known cardiac output (see InputFunctionCorrection.h).
#include "InputFunctionCorrection.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ConcConv.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "dynamics/InputFunctionCurves.h"

namespace {

// Prefix of every message that fail shows.
constexpr const wchar_t* kName = L"VA_InputFunctionCardiacOutputCorrection";

// The conversion methods that the flip-angle correction accepts; for any other conc->method,
// method 2 is rejected before the search starts.
bool gradientEcho(uint32_t method) { return method == 4 || method == 5 || method == 6 || method == 8; }

// Holds the fixed inputs of one correction so that the searches only vary p. blood and conc are
// copies, but parm is a reference and must outlive the Problem.
struct Problem {
  const VA_IFCOPARM& parm;
  const double* signal;
  const double* times;
  int n;
  VA_TISSUEATTRIB blood;
  VA_CONCCONV conc;
  double start;
  // The mean signal of the baseline points, filled after construction. It scales the shift bounds,
  // and the flip-angle method converts back to signal with it.
  double s0 = 0;
  int baselineFirst = 0, baselineCount = 0;

  // The corrected signal for the unknown p, and the concentration it converts to.
  bool corrected(double p, std::vector<double>* out, std::vector<double>* concentration) const {
    // Each try starts again from the measured signal, so shifts never add up across calls.
    out->assign(signal, signal + n);
    if (parm.method == 0) {
      for (double& v : *out) v += p;
    } else if (parm.method == 1) {
      // Only the baseline points move. This changes S0 and so every converted concentration, while
      // the later points keep their measured values.
      for (int i = baselineFirst; i < baselineFirst + baselineCount; ++i) (*out)[size_t(i)] += p;
    } else {
      // The measured signal is converted with a' = p. That concentration is then converted back to
      // signal with the record's own settings, so the record maps out to the same concentration.
      VA_CONCCONV adjusted = conc;
      adjusted.flipAngle = p;
      concentration->assign(signal, signal + n);
      if (!VA_TacToConc(&blood, &adjusted, concentration->data(), n)) return false;
      VA_CONCSETUP setup;
      setup.record = conc;
      setup.t10 = blood.t1;
      setup.blood = true;
      return VA_ConcentrationToSignal(setup, s0, concentration->data(), n, out->data());
    }
    // For both shifts, the concentration comes from the shifted signal through the unchanged
    // record.
    concentration->assign(out->begin(), out->end());
    return VA_TacToConc(&blood, &conc, concentration->data(), n);
  }

  // The cardiac output (L/min) the unknown p gives; false when it cannot be estimated.
  bool cardiacOutput(double p, std::vector<double>* out, double* co) const {
    std::vector<double> concentration;
    double perSecond = 0;
    if (!corrected(p, out, &concentration) ||
        !VA_CalculateCardiacOutput(parm.iterations, concentration.data(), times, n, start, parm.dose, &perSecond))
      return false;
    *co = perSecond * 60;
    // An infinite or NaN estimate counts as failure, so farthest treats it like a curve that
    // cannot be converted.
    return std::isfinite(*co);
  }
};

// Returns null in every case, so each check can end with return fail(...).
double* fail(bool show, const wchar_t* message) {
  if (show) twk::showNamedError(kName, message);
  return nullptr;
}

}  // namespace

bool VA_ImpliedCardiacOutput(const VA_IFCOPARM* parm, const double* signal, const double* times, int n,
                             const VA_TISSUEATTRIB* blood, const VA_CONCCONV* conc, double recirculationStart,
                             double* cardiacOutput) {
  if (!parm || !signal || !times || n < 1 || !blood || !conc || !cardiacOutput) return false;
  std::vector<double> concentration(signal, signal + n);
  double perSecond = 0;
  if (!VA_TacToConc(blood, conc, concentration.data(), n) ||
      !VA_CalculateCardiacOutput(parm->iterations, concentration.data(), times, n, recirculationStart, parm->dose,
                                 &perSecond))
    return false;
  *cardiacOutput = perSecond * 60;
  return true;
}

double* VA_InputFunctionCardiacOutputCorrection(const VA_IFCOPARM* parm, const double* signal, const double* times,
                                                int n, const VA_TISSUEATTRIB* blood, const VA_CONCCONV* conc,
                                                double recirculationStart, double** correctedTimes,
                                                int* correctedCount, bool show) {
  if (!parm || !signal || !times || n < 2 || !blood || !conc || !correctedTimes || !correctedCount)
    return fail(show, L"Invalid arguments");
  if (parm->method < 0 || parm->method > 2) return fail(show, L"Unknown correction method");
  // Written as !(x > 0) so that NaN is rejected as well.
  if (!(parm->dose > 0) || !std::isfinite(parm->dose)) return fail(show, L"The dose must be positive");
  if (!(parm->cardiacOutput > 0) || !std::isfinite(parm->cardiacOutput))
    return fail(show, L"The cardiac output must be positive");
  // The tolerance is target / precision; with 5 L/min and 500, any estimate from 4.99 to 5.01 is
  // accepted.
  if (parm->precision < 2) return fail(show, L"The cardiac output precision must be at least 2");
  // NaN fails both comparisons and is rejected.
  if (!(recirculationStart >= times[0] && recirculationStart <= times[n - 1]))
    return fail(show, L"Recirculation start is outside the curve");
  if (parm->method == 2 && !gradientEcho(conc->method))
    return fail(show, L"Adjusting the flip angle requires a spoiled gradient echo conversion");

  // Fields are filled in declaration order: start takes recirculationStart, and s0 and the
  // baseline span start at 0.
  Problem problem{*parm, signal, times, n, *blood, *conc, recirculationStart, 0, 0, 0};
  VA_ConcBaselineSpan(*conc, n, &problem.baselineFirst, &problem.baselineCount);
  // With a baseline count of 0, s0 stays 0 and both shift methods are rejected below.
  for (int i = problem.baselineFirst; i < problem.baselineFirst + problem.baselineCount; ++i) problem.s0 += signal[i];
  if (problem.baselineCount > 0) problem.s0 /= problem.baselineCount;

  double lo = 0, hi = 0;
  if (parm->method == 2) {
    const double a = conc->flipAngle;
    if (!(a > 0 && a < 180) || !(parm->flipLimit > 0 && parm->flipLimit < 1))
      return fail(show, L"Invalid flip angle bounds");
    lo = parm->flipLimit * a;
    // Example: a = 30 with flipLimit 0.6 gives lo 18 and hi 50. For a = 120, a / 0.6 = 200 is
    // capped to 179.
    hi = std::min(179.0, a / parm->flipLimit);
  } else {
    if (!(std::fabs(problem.s0) > 1e-100)) return fail(show, L"A baseline signal S0 other than 0 is required");
    if (!(parm->shiftLimit > 0)) return fail(show, L"Invalid shift bounds");
    // Example: S0 = 200 with shiftLimit 0.9 allows shifts from -180 to 180.
    lo = -parm->shiftLimit * std::fabs(problem.s0);
    hi = parm->shiftLimit * std::fabs(problem.s0);
  }

  const double target = parm->cardiacOutput, tolerance = target / parm->precision;
  // The unchanged curve (no shift, the record's flip angle) must give an estimate. A bound whose
  // curve cannot be converted (a signal beyond what the changed flip angle can give) or fitted is
  // pulled towards the unchanged value until it can.
  const double unchanged = parm->method == 2 ? conc->flipAngle : 0.0;
  std::vector<double> atLow, atHigh, mid;
  double coLow = 0, coHigh = 0;
  // farthest bisects towards this unchanged value, so it must give an estimate. coLow is only
  // scratch here and is overwritten.
  if (!problem.cardiacOutput(unchanged, &mid, &coLow))
    return fail(show, L"The cardiac output cannot be estimated from this input function");
  // A bound that works is kept. Otherwise, 30 halvings between the unchanged value (valid) and the
  // bound (invalid) move the bound to the last valid value, and its curve and estimate are
  // recomputed into curve and co.
  auto farthest = [&](double* bound, std::vector<double>* curve, double* co) {
    if (problem.cardiacOutput(*bound, curve, co)) return;
    double valid = unchanged, invalid = *bound;
    for (int step = 0; step < 30; ++step) {
      const double p = 0.5 * (valid + invalid);
      if (problem.cardiacOutput(p, &mid, co)) valid = p;
      else invalid = p;
    }
    *bound = valid;
    problem.cardiacOutput(valid, curve, co);
  };
  farthest(&lo, &atLow, &coLow);
  farthest(&hi, &atHigh, &coHigh);
  // These are the signed misses at both ends; a root lies between them only when their signs
  // differ.
  double fLow = coLow - target, fHigh = coHigh - target;
  std::vector<double>* best = nullptr;
  // A bound already within tolerance is used as it is, without bisection.
  if (std::fabs(fLow) <= tolerance) best = &atLow;
  else if (std::fabs(fHigh) <= tolerance) best = &atHigh;
  else if ((fLow < 0) == (fHigh < 0))
    return fail(show, L"The cardiac output cannot be reached by this correction");
  for (int step = 0; !best && step < 100; ++step) {
    const double p = 0.5 * (lo + hi);
    double co = 0;
    if (!problem.cardiacOutput(p, &mid, &co))
      return fail(show, L"The cardiac output cannot be estimated from this input function");
    const double f = co - target;
    if (std::fabs(f) <= tolerance) {
      // mid holds the curve just computed at p, and the loop stops at once, so best stays valid.
      best = &mid;
    } else if ((f < 0) == (fLow < 0)) {
      lo = p;
      fLow = f;
    } else {
      hi = p;
    }
  }
  if (!best) return fail(show, L"The cardiac output cannot be reached by this correction");

  // Sizes are computed in 64 bits so that n * 8 cannot overflow an int.
  auto* out = static_cast<double*>(pf_malloc(int64_t(n) * int64_t(sizeof(double))));
  auto* at = static_cast<double*>(pf_malloc(int64_t(n) * int64_t(sizeof(double))));
  if (!out || !at) {
    pf_free(&out);
    pf_free(&at);
    return fail(show, L"Out of memory");
  }
  std::copy(best->begin(), best->end(), out);
  // Times are returned as a copy of the input times, because only signal values change.
  std::copy(times, times + n, at);
  *correctedTimes = at;
  *correctedCount = n;
  return out;
}
