#pragma once
// Least-squares cubic splines whose interior knots move to lower the residual (free-knot splines).
// A curve of n samples (values over strictly ascending times) is fitted by a cubic B-spline on
// [times[0], times[n-1]] with the given number of interior knots; the fit minimises the sum of
// squared residuals at the samples. The optimisation moves one knot at a time (a golden-section
// search between its neighbours), sweep after sweep, keeping the knots ordered and apart, until a
// sweep lowers the residual by less than 1e-9 of it or the evaluation budget is spent.

#include <cstdint>

// The control record of a free-knot fit.
struct PR_FKNSPLINE {
  int32_t iterations = 2000;  // budget: the number of least-squares fits the search may evaluate
  // Optional, knots entries: the start knots on entry (null: uniformly placed), the optimised knots
  // on return. Start knots outside the span or too close together are moved apart first.
  double* knots = nullptr;
  double residual = 0;  // out: sum of squared residuals of the returned fit
  int32_t evaluations = 0;  // out: the least-squares fits evaluated
  // Optional: asked between the search's steps, from the thread that runs the fit; true ends the
  // fit as failed, without a message (the user stopped the work).
  bool (*stop)(void* context) = nullptr;
  void* stopContext = nullptr;
};

// Fits the curve; the fitted spline at the sample times comes back as new pf_malloc arrays of
// values and times (*count = n). knots is the number of interior knots; more than n - 4 are
// reduced to n - 4 (the fit then passes through the samples). tolerance is the smallest distance of
// neighbouring knots (and of a knot from either end), as a fraction of the uniform knot spacing
// (span / (knots + 1)); values in [0, 0.5] are accepted. False (outputs untouched) for n < 2,
// null arrays, values or times that are not finite, times that do not ascend, knots < 0, a bad
// tolerance or failed allocation, with a message when show is set.
bool PR_OptimizeFreeKnotSpline(PR_FKNSPLINE* record, const double* values, const double* times, int n, int knots,
                               double tolerance, double** splineValues, double** splineTimes, int* count,
                               bool show);

// The least-squares cubic spline with fixed interior knots (ascending, inside the span) at the
// sample times, into fit (n values); the sum of squared residuals is returned, or -1 on bad input.
double PR_LeastSquaresCubicSpline(const double* values, const double* times, int n, const double* knots,
                                  int knotCount, double* fit);
