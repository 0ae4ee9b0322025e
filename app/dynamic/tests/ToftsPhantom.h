#pragma once
// The noise-free Tofts phantom of the parametric-map tests: a plasma curve (a bolus 10 s in, with a
// plateau) and the tissue curve it gives, in concentration, for K-trans (1/min) and Ve.

#include <cmath>
#include <vector>

namespace twk::phantom {

inline double toftsPlasma(double t) {
  const double x = (t - 10) / 15;
  return x <= 0 ? 0.0 : 6 * x * std::exp(1 - x) + 0.8 * (1 - std::exp(-x));
}

// Exact for a plasma curve linear between the given times.
inline std::vector<double> toftsTissue(const std::vector<double>& times, double ktrans, double ve) {
  const double kt = ktrans / 60, kep = kt / ve;
  std::vector<double> c(times.size(), 0.0);
  for (size_t i = 1; i < times.size(); ++i) {
    const double h = times[i] - times[i - 1], e = std::exp(-kep * h);
    const double a = toftsPlasma(times[i - 1]), slope = (toftsPlasma(times[i]) - a) / h;
    c[i] = c[i - 1] * e + kt * (a * (1 - e) / kep + slope * (h / kep - (1 - e) / (kep * kep)));
  }
  return c;
}

}  // namespace twk::phantom
