#pragma once
// Interval expressions of the MR box costs, each beside the same bounds formed directly for the
// usual box (finite bounds, the signs the fits give), where the interval operations take one fixed
// path per sign and their guards against infinities and NaN never apply: the range of a squared
// residual, and the inversion-recovery model M0 * (1 - 2 exp(-TI / T1) + exp(-TR / T1)) over a box
// from the decays at the two ends of the T1 side. The direct forms give the bits of the interval
// expressions for every input. Reentrant.

#include <bit>
#include <cmath>
#include <cstdint>

#include "TwkTypes.h"
#include "numerics/IntervalArith.h"

namespace kin::mr {

// Widens an enclosure computed from exact end-point formulas by a few units in the last place, so
// that the rounding of those formulas can never put the true range outside it.
inline INTERVAL widen(INTERVAL a) {
  const double margin = 0x1p-48;
  return INTERVAL{a.lo - (std::fabs(a.lo) * margin + 1e-300), a.hi + (std::fabs(a.hi) * margin + 1e-300)};
}

// The range of (model - y)^2 over the model interval, bit for bit as IntervalSquaredResidual gives
// it, without a branch on the signs where model and y are finite and the square does not
// overflow: the ends are chosen by minimum and maximum (of non-NaN values these pick the same
// operand as the interval code's comparisons, ties included).
__attribute__((always_inline)) inline INTERVAL squaredResidualRange(INTERVAL model, double y) {
  constexpr double kTiny = twk::interval_detail::kTiny;
  const double lowDiff = model.lo - y, highDiff = model.hi - y;
  const double low = lowDiff - (std::fabs(lowDiff) * 0x1p-52 + kTiny);
  const double high = highDiff + (std::fabs(highDiff) * 0x1p-52 + kTiny);
  const double lowSquare = low * low, highSquare = high * high;
  const double larger = lowSquare > highSquare ? lowSquare : highSquare;
  const double smaller = lowSquare < highSquare ? lowSquare : highSquare;
  const double smallerDown = smaller - (std::fabs(smaller) * 0x1p-52 + kTiny);
  const double floor = 0.0 > smallerDown ? 0.0 : smallerDown;
  // 0 where the interval holds 0: a mask rather than a branch, since the sign of the residual
  // changes from point to point.
  const bool containsZero = (low <= 0) & (high >= 0);
  const double lowEnd = std::bit_cast<double>(std::bit_cast<uint64_t>(floor) & (uint64_t(containsZero) - 1));
  if (!std::isfinite(lowDiff) || !std::isfinite(highDiff) || !std::isfinite(larger))
    return IntervalSquaredResidual(model, y);
  return INTERVAL{lowEnd, larger + (std::fabs(larger) * 0x1p-52 + kTiny)};
}

// M0 * (1 - 2 D + steady), D the decay between the decays at the two ends of the T1 side.
// Out of line: the direct form below falls back to it only for unusual bounds.
__attribute__((noinline)) inline INTERVAL recoveryEnclosure(INTERVAL m0, double decayAtLow, double decayAtHigh, INTERVAL steady) {
  return m0 * (1.0 - 2.0 * widen(IntervalOf(decayAtLow, decayAtHigh)) + steady);
}

// The bounds of recoveryEnclosure, bit for bit, formed directly: where M0 is finite with
// 0 <= M0.lo <= M0.hi and every intermediate bound is finite, each interval operation is one
// rounding of an end point moved outwards, and the product with M0 takes its ends from M0.lo or
// M0.hi by the signs of the other factor. Anywhere else the interval expression is evaluated.
__attribute__((always_inline)) inline INTERVAL recoveryEnclosureNonNegative(INTERVAL m0, double decayAtLow, double decayAtHigh, INTERVAL steady) {
  constexpr double kTiny = twk::interval_detail::kTiny;
  const auto down = [](double x) { return x - (std::fabs(x) * 0x1p-52 + kTiny); };
  const auto up = [](double x) { return x + (std::fabs(x) * 0x1p-52 + kTiny); };
  const INTERVAL d = widen(IntervalOf(decayAtLow, decayAtHigh));
  const double twiceLo = down(2.0 * d.lo), twiceHi = up(2.0 * d.hi);
  const double restLo = down(1.0 - twiceHi), restHi = up(1.0 - twiceLo);
  const double shapeLo = down(restLo + steady.lo), shapeHi = up(restHi + steady.hi);
  const double lo = down((shapeLo >= 0 ? m0.lo : m0.hi) * shapeLo);
  const double hi = up((shapeHi <= 0 ? m0.lo : m0.hi) * shapeHi);
  if (!(m0.lo >= 0 && m0.lo <= m0.hi && std::isfinite(m0.hi)) || !(shapeLo <= shapeHi) || !std::isfinite(d.lo) || !std::isfinite(d.hi) || !std::isfinite(twiceLo) || !std::isfinite(twiceHi) ||
      !std::isfinite(shapeLo) || !std::isfinite(shapeHi) || !std::isfinite(lo) || !std::isfinite(hi))
    return recoveryEnclosure(m0, decayAtLow, decayAtHigh, steady);
  return INTERVAL{lo, hi};
}

}  // namespace kin::mr
