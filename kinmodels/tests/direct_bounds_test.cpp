// The direct bounds of the MR box costs against their interval expressions, bit for bit: on the
// boxes a fit bisects and on the edges where the direct forms must give way.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "DirectBounds.h"

namespace {

void expectSameBits(INTERVAL direct, INTERVAL plain) {
  EXPECT_EQ(std::bit_cast<uint64_t>(direct.lo), std::bit_cast<uint64_t>(plain.lo)) << direct.lo << " vs " << plain.lo;
  EXPECT_EQ(std::bit_cast<uint64_t>(direct.hi), std::bit_cast<uint64_t>(plain.hi)) << direct.hi << " vs " << plain.hi;
}

TEST(RecoveryEnclosure, DirectBoundsMatchTheIntervalExpressionOnBisectedBoxes) {
  // Boxes of (M0, T1) halved down from (0..10000, 0.1..4) at the inversion times of a curve and a
  // TR of 5 s: the model runs from negative through zero to positive over the times.
  const double ti[] = {0.05, 0.1, 0.2, 0.4, 0.7, 1.0, 1.5, 2.0, 3.0, 5.0};
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int box = 0; box < 4000; ++box) {
    const int depth = box % 40;
    const double m0Width = 10000 * std::ldexp(1.0, -depth / 2), t1Width = 3.9 * std::ldexp(1.0, -(depth + 1) / 2);
    const double m0Lo = (box % 7 == 0) ? 0.0 : std::floor(unit(random) * (10000 - m0Width) / m0Width) * m0Width;
    const double t1Lo = 0.1 + std::floor(unit(random) * (3.9 - t1Width) / t1Width) * t1Width;
    const INTERVAL m0{m0Lo, m0Lo + m0Width};
    const double t1High = t1Lo + t1Width;
    const INTERVAL steady = kin::mr::widen(IntervalOf(std::exp(-5 / t1Lo), std::exp(-5 / t1High)));
    for (double t : ti) {
      const double atLow = std::exp(-t / t1Lo), atHigh = std::exp(-t / t1High);
      SCOPED_TRACE(testing::Message() << "box " << box << " TI " << t);
      expectSameBits(kin::mr::recoveryEnclosureNonNegative(m0, atLow, atHigh, steady),
                     kin::mr::recoveryEnclosure(m0, atLow, atHigh, steady));
    }
  }
}

TEST(RecoveryEnclosure, DirectBoundsMatchTheIntervalExpressionAtTheEdges) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const INTERVAL m0s[] = {{0, 10000}, {0, 0}, {2.5, 7.5}, {3, 3}, {-1, 3}, {-4, -2}, {3, 1}, {0, inf}, {nan, 1},
                          {0, 1e308}};
  const double decays[][2] = {{0.1, 0.3}, {0.3, 0.1}, {0.45, 0.55}, {0.9, 0.95}, {0, 0}, {1, 1}, {0, 1e-320},
                              {0.5, 0.5}, {inf, 0.5}, {nan, 0.2}, {1e308, 1e308}, {-0.0, 0.0}, {0.505, 0.505}};
  const INTERVAL steadies[] = {{0.01, 0.02}, {0, 0}, {0.5, 0.6}, {0.3, 0.1}, {-inf, 0}, {0.01, nan}, {-0.0, -0.0}};
  for (const INTERVAL& m0 : m0s)
    for (const auto& d : decays)
      for (const INTERVAL& steady : steadies) {
        SCOPED_TRACE(testing::Message() << "M0 " << m0.lo << ".." << m0.hi << " decays " << d[0] << ", " << d[1]
                                        << " steady " << steady.lo << ".." << steady.hi);
        expectSameBits(kin::mr::recoveryEnclosureNonNegative(m0, d[0], d[1], steady),
                       kin::mr::recoveryEnclosure(m0, d[0], d[1], steady));
      }
}

TEST(SquaredResidualRange, MatchesTheIntervalExpression) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double big = std::numeric_limits<double>::max(), tiny = std::numeric_limits<double>::denorm_min();
  // Intervals above, below, around and touching each value; points; zeros of both signs; ends
  // whose squares overflow; infinities and NaN.
  const INTERVAL models[] = {{1, 2}, {-2, -1}, {-1, 2}, {-2, 1}, {0, 0}, {-0.0, 0.0}, {3, 3}, {0, 5}, {-5, 0},
                             {1e-300, 2e-300}, {tiny, tiny}, {-1e200, 1e200}, {1e160, 1e170}, {-big, big},
                             {-inf, 1}, {1, inf}, {nan, 1}, {1, nan}, {2, 1}};
  const double ys[] = {0, -0.0, 1, 1.5, -1.5, 3, 1e-300, -1e170, tiny, big, inf, nan};
  for (const INTERVAL& model : models)
    for (double y : ys) {
      SCOPED_TRACE(testing::Message() << "model " << model.lo << ".." << model.hi << " y " << y);
      expectSameBits(kin::mr::squaredResidualRange(model, y), IntervalSquaredResidual(model, y));
    }
  // Residuals of every sign and size around the measured values, as a fit's boxes give them.
  std::mt19937 random(11);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (int k = 0; k < 20000; ++k) {
    const double y = 1000 * unit(random), centre = y + std::ldexp(unit(random), -(k % 60));
    const double half = std::fabs(std::ldexp(unit(random), -(k % 50)));
    SCOPED_TRACE(testing::Message() << "case " << k);
    expectSameBits(kin::mr::squaredResidualRange(INTERVAL{centre - half, centre + half}, y),
                   IntervalSquaredResidual(INTERVAL{centre - half, centre + half}, y));
  }
}

}  // namespace
