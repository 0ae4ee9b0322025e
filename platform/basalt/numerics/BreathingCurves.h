#pragma once
// Measures of periodic curves such as a lung volume over time: turning points, the average
// breathing cycle with its inspiration and expiration, derivatives, slopes, spread and the temporal
// incoherence of a curve. A curve is n values over strictly ascending times (seconds); arrays that
// a function returns are new pf_malloc blocks the caller frees with pf_free.

#include <cstdint>

// The turning points of the curve: interior samples where the curve turns and has moved away from
// them by more than tolerance (in the curve's units) before it turns again, so ripples smaller than
// the tolerance make none. Returned as signed indices counted from 1: +(i + 1) for a maximum at
// sample i, -(i + 1) for a minimum; maxima and minima alternate, in time order. The end samples are
// never turning points. Of a plateau the first sample counts. times may be null. Null (count 0) for
// n < 1, a null array, non-finite values, a negative tolerance or failed allocation; a curve without
// turning points gives a block with count 0.
int* VA_CurveFindLocalExtremums(const double* values, const double* times, int n, double tolerance, int* count);

// The average minimum-maximum-minimum cycle of the curve. The turning points are taken from the
// signed indices (as VA_CurveFindLocalExtremums returns them) or, when extremums is null, found with
// the tolerance. Every minimum followed by a maximum and the next minimum is a cycle; its turning
// times are refined between the samples by the parabola through the three samples around each turn.
// Cycles whose rise or fall is below minAmplitude times the largest cycle amplitude are left out.
// The rising parts (inspiration, minimum to maximum) are resampled onto a common phase grid of
// inspCount points over the mean rise duration and averaged; so are the falling parts (expiration,
// maximum to minimum) over the mean fall duration. The cycle is the inspiration followed by the
// expiration (the maximum once), times from 0; the expiration's times run on from the mean rise
// duration. phasePoints > 1 fixes the points of each phase; 0 takes the mean duration over the
// curve's mean sample step, plus one (at least 2). period receives the mean cycle duration and the
// SDs the sample standard deviations of the rise and fall durations (0 for a single cycle). Any
// output pointer may be null. False (outputs untouched) on bad input or when the curve holds no
// complete cycle.
bool VA_CurveConstructSingleCycleMinMaxMin(const int* extremums, int extremumCount, const double* values,
                                           const double* times, int n, double tolerance, int phasePoints,
                                           double minAmplitude, double** cycle, double** cycleTimes,
                                           int* cycleCount, double* period, double** insp, double** inspTimes,
                                           int* inspCount, double* inspDurationSD, double** expi,
                                           double** expiTimes, int* expiCount, double* expiDurationSD);

// The derivative of the curve: central differences (values[i+1] - values[i-1]) / (times[i+1] -
// times[i-1]) inside, one-sided differences at the ends; a single sample gives 0. Null on bad
// input (non-ascending times, null arrays, n < 1).
double* PR_FuncDeriv(const double* values, const double* times, int n);

// Sample standard deviation over the mean (0 when |mean| < 1e-100 or n < 2).
double PR_CoefficientOfVar(const double* values, int n);

// The mean of the positive and the mean of the negative slopes between consecutive samples (0 when
// there is none of a kind; the downslope is negative or 0). False on bad input (n < 2, times not
// ascending, null arrays or outputs).
bool PR_GetAverageUpslopeAndDownslope(const double* values, const double* times, int n, double* upslope,
                                      double* downslope);

// Temporal incoherence of a curve, the curve form of the voxel-wise incoherence map
// (VA_VolIncoherence2map). The second derivative d2 at the inner samples is the divided difference
// 2 ((v[i+1] - v[i]) / (t[i+1] - t[i]) - (v[i] - v[i-1]) / (t[i] - t[i-1])) / (t[i+1] - t[i-1]).
//   incoherence     root mean square of d2 (units / s^2);
//   norm            incoherence over the curve's range max - min (1 / s^2; 0 for a flat curve);
//   doubleNorm      norm times the squared period (dimensionless; 0 without a period);
//   period          mean time between consecutive maxima found with the tolerance
//                   (VA_CurveFindLocalExtremums), else between consecutive minima, else 0.
// At least 3 samples whose times are at least delta apart are required; false with a message
// ("VA_CurveIncoherence : ...") when show is set.
bool VA_CurveIncoherence(const double* values, const double* times, int n, double tolerance, double delta,
                         double* incoherence, double* norm, double* doubleNorm, double* period, bool show);

// Second-order incoherence of a curve, as the map's second output: the mean of the squared second
// differences of consecutive samples over 6 times the sample variance (1 in expectation for white
// noise, 0 for a straight line; 0 for a constant curve). period is the period of the sinusoid with
// the curve's ratio of variance to mean squared second derivative d2 (as above):
// 2 pi (population variance / mean d2^2)^(1/4); 0 when d2 vanishes. Same requirements and messages
// ("VA_CurveIncoherence2 : ...") as VA_CurveIncoherence.
bool VA_CurveIncoherence2(const double* values, const double* times, int n, double delta, double* incoherence2,
                          double* period, bool show);
