#pragma once
// Arterial input functions: the start of recirculation, the gamma variate of the first pass, the
// first-pass curve and the cardiac output by the indicator-dilution (Stewart-Hamilton) principle.
//
// Curves are n values over strictly increasing times in seconds; concentrations in mmol/L, doses in
// mmol. The first pass of a bolus is modelled by the gamma variate
//     C(t) = K (t - t0)^alpha exp(-(t - t0) / beta)  for t > t0,  0 before,
// whose area is K beta^(alpha + 1) Gamma(alpha + 1) (Thompson et al., Circ Res 1964;14:502). The
// points after the recirculation start hold the second pass of the indicator and are left out.
// Arrays that a function returns are new pf_malloc blocks the caller frees with pf_free.

// The start of recirculation: after the curve's peak the running minimum is followed; the first
// time the curve rises above it by more than the noise, the time of that minimum is the start.
// The noise is 3 standard deviations of the baseline (the points before the curve first rises
// above its first value by a tenth of the peak height), at least 1 % of the peak height. False
// (start untouched) when the curve never rises again, for n < 3, null arrays, non-finite values
// or times that do not increase.
bool VA_TacDetermineRicirculationStart(const double* curve, const double* times, int n, double* start);

// Fits the gamma variate to the first pass: the points whose time is at most the recirculation
// start. K follows by least squares for every (t0, alpha, beta), which are searched by the imaging
// core's grid and simplex search (PR_OptimizeAmoebaOverGrid) with `iterations` simplex iterations:
// t0 from the first time to the time of the first pass's peak, alpha 0.1..30 and the rise time
// alpha * beta from a tenth of the shortest time step to the first pass's span.
//   parameters  optional out: K, t0, alpha, beta (4 doubles).
//   resolution  the step of the fitted curve in units of the curve's shortest time step (1: that
//               step); the fitted curve is sampled uniformly from the first to the last time of the
//               curve, so that it spans the same times as the curve.
//   fit, fitTimes, fitCount  the fitted curve, its times and its count.
//   show        failures are reported ("VA_InputFunctionGammaVariateFit2 : ...").
// False for fewer than 4 first-pass points, a recirculation start outside the curve, a first pass
// without a positive peak, iterations < 1, resolution <= 0 or a failed search.
bool VA_InputFunctionGammaVariateFit2(int iterations, const double* conc, const double* times, int n,
                                      double recirculationStart, double* parameters, double resolution,
                                      double** fit, double** fitTimes, int* fitCount, bool show);

// The area of a gamma variate of the parameters (K, t0, alpha, beta): K beta^(alpha+1) Gamma(alpha+1).
double VA_GammaVariateArea(const double* parameters);

// The first-pass curve: the measured curve up to the recirculation start, then the fitted curve
// (fit, fitTimes, fitCount, as VA_InputFunctionGammaVariateFit2 gives it) at its times after the
// start. The new curve and its times (firstPassTimes, firstPassCount); null on bad arguments or
// a start outside the curve.
double* VA_GetFirstPassCurve(const double* conc, const double* times, int n, double recirculationStart,
                             const double* fit, const double* fitTimes, int fitCount, double** firstPassTimes,
                             int* firstPassCount);

// The cardiac output in L/s by the Stewart-Hamilton principle: dose / area of the first pass, the
// area being that of the gamma variate fitted to the first pass (VA_InputFunctionGammaVariateFit2
// with the iteration budget; its closed-form area covers the whole first pass, the part the
// recirculation hides included). False (nothing written) when the fit fails or its area is not
// positive.
bool VA_CalculateCardiacOutput(int iterations, const double* conc, const double* times, int n,
                               double recirculationStart, double dose, double* cardiacOutput);
