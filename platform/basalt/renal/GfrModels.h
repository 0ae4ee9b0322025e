#pragma once
// Glomerular filtration rate (GFR) of one kidney from dynamic contrast curves.
//
// All three models describe the agent that the glomeruli filter out of the cortical plasma and that
// collects in the tubules. Each input curve is taken as piecewise linear between its samples, and
// every convolution with an exponential is computed exactly over each sample interval:
//   Y_k[x](t) = integral_0^t x(s) exp(-k (t - s)) ds,
//   Y_k(t_i+1) = Y_k(t_i) E + x_i I0 + (x_i+1 - x_i) / h * I1,  E = exp(-k h), h = t_i+1 - t_i,
//   I0 = (1 - E) / k,  I1 = h / k - (1 - E) / k^2   (k -> 0: I0 = h, I1 = h^2 / 2),
// so a curve simulated from the same equations by an ODE solver (with the input interpolated
// linearly) is met to the solver's accuracy. GFR is returned in mL/min; volumes are in mL.
//
// Baumann-Rudin (VA_GFR_BaumannRudin), on the signal of the cortex and medulla ROIs:
//   E_c, E_m  the enhancement of the ROI mean curves (signal minus its baseline, the mean of the
//             points before the cortex reaches a tenth of its peak enhancement over the first
//             point), taken as proportional to the concentration with one constant for both tissues;
//   V_m       the medulla's share of the kidney: (N_c + N_m) * voxel volume / (1 + rho), rho the
//             cortex:medulla mass ratio, N the ROI voxel counts;
//   uptake    V_m dE_m/dt = GFR * E_c(t), from the first time point to the peak of E_m (the
//             tubular agent has not left the medulla yet).
//   Differential form: V_m (E_m(j) - E_m(i)) = GFR * (Y_0[E_c](j) - Y_0[E_c](i)) for every point i
//   of the uptake phase, j = i + s (at most the peak), s the number of samples in about 10 s (at
//   least 1, from the median sampling interval); integral form: V_m E_m(t_i) = GFR * Y_0[E_c](t_i)
//   at its points.
//   Both are solved by least squares through the origin; the fitted curve is GFR / V_m * Y_0[E_c].
//
// JZ2C (VA_GFR_JZ2C), a two-compartment model on the same enhancement curves, the whole curve:
//   V_m dE_m/dt = GFR * E_c(t) - k_out V_m E_m(t)   (filtration into the medulla, outflow rate k_out),
//   E_m = GFR / V_m * Y_kout[E_c]. For each k_out the GFR follows in closed form (L2: least squares,
//   L1: the weighted median of E_m / Y); k_out (1e-5 .. 1 1/s) is searched on a logarithmic grid of
//   41 points, refined depth - 1 times by 21 points over the neighbours of the best point.
//   residual: the root mean square (L2) or mean absolute (L1) misfit divided by the peak of E_m.
//
// Baumann-Rudin and JZ2C are surrogates, as published: the cortex's enhancement stands for the
// filtered plasma and all the medulla's for filtrate. A cortex is mostly tubules and interstitium
// (a fifth plasma) and the medulla's own plasma enhances too, so neither tells a kidney's GFR:
// app/README.md gives the bounds measured on kidneys of known filtration.
//
// JZ3C (VA_JZ3C_ModelFit), three compartments driven by the arterial plasma curve C_a (mmol/L; the
// caller converts a blood curve to plasma, C_a = C_b / (1 - Hct)). The kidney's vascular plasma is a
// compartment of its own, shared by cortex and medulla: the bolus reaches it D seconds after the
// input function and is dispersed there with the plasma's mean transit time T_p:
//   plasma   C_p(t) = (1 / T_p) integral C_a(s - D) exp(-(t - s) / T_p) ds
//   cortex   C_c = vp_c C_p + Q_tc / V_c,  dQ_tc/dt = GFR C_p - k_t Q_tc   (proximal tubules)
//   medulla  C_m = vp_m C_p + Q_tm / V_m,  dQ_tm/dt = k_t Q_tc - k_out Q_tm (loops and collecting ducts)
// With k_p = 1 / T_p and Y_k the exact convolution of the delayed input with exp(-k t) (the model grid
// holds the kidney times, the input's times and those shifted by D, so the delayed input is exactly
// piecewise linear there): C_p = k_p Y_kp, Q_tc = GFR k_p (Y_kp - Y_kt) / (k_t - k_p) and
// Q_tm = GFR k_t k_p sum_j Y_kj / prod_{i != j} (k_i - k_j) over the rates k_p, k_t, k_out.
// For given (D, T_p, k_t, k_out) the plasma fractions vp_c, vp_m and GFR enter linearly and are solved
// by weighted least squares with none of them negative; (D, log T_p, log k_t, log k_out) over
// [0, 10] s x [0.01, 30] s x [1e-4, 0.1] 1/s x [1e-4, 0.1] 1/s is searched by the grid-and-simplex
// optimiser (PR_OptimizeAmoebaOverGrid). The tubular rates stop at 0.1 1/s (a transit of 10 s): a
// faster "tubule" would pass for the plasma's own dispersion. Cost: w_c * sum r_c^2 + w_m * sum r_m^2
// over the kidney times, w = V / (V_c + V_m) with weighting, 1/2 each without.
//   The renal plasma flow the fit implies is the vascular plasma volume over its transit time,
// RPF = (vp_c V_c + vp_m V_m) / T_p. A fit with a plasma fraction above 1 or a GFR above its RPF
// measures no filtration: it is refused (reported when show is set) rather than told as a rate.
//   The input function is held at its first value before its first time and at its last after its
// last, so it may be sampled on another grid than the kidney curves. Mode 1 gives the fitted curves
// on the kidney times, mode 2 on the input function's times. residual: sqrt(cost / (w_c + w_m) / n)
// / the larger tissue peak.

#include "CString.h"
#include "TwkTypes.h"

struct FRAME;

// Parameters of the two-compartment fit: grid refinements 1..10 and the misfit norm 1 or 2.
struct VA_JZ2CPARM {
  int depth = 5;
  int metric = 2;
};

// Parameters of the three-compartment fit: mode 1 or 2 (the grid of the fitted curves), and
// whether the cortex and medulla misfits are weighted by their volumes.
struct JZ3CPARM {
  int mode = 1;
  bool weighting = true;
};

// volume: a 4D signal frame; cortex, medulla: one-time-point ROIs of its size; times: the T times
// (seconds) of the volume; spc: its spacing (mm). curveA receives the medulla enhancement, curveB its
// fit (new pf_malloc arrays of *n = T values, freed by the caller). False (reported when show is set,
// "VA_GFR_BaumannRudin : ...") for an empty ROI, a ratio not above 0, a flat medulla curve.
bool VA_GFR_BaumannRudin(const FRAME* volume, const FRAME* cortex, const FRAME* medulla, const double* times,
                         const SPC* spc, double massRatio, bool integral, double* gfr, double** curveA,
                         double** curveB, int* n, bool show = true);

// The two-compartment fit on the same inputs; residual as described above.
bool VA_GFR_JZ2C(const VA_JZ2CPARM* parms, const FRAME* volume, const FRAME* cortex, const FRAME* medulla,
                 const double* times, const SPC* spc, double massRatio, double* gfr, double** curveA,
                 double** curveB, int* n, double* residual, bool show = true);

// The three-compartment fit. aif: nA concentrations at aifTimes; cortex, medulla: nK concentrations
// at kidneyTimes; cortexMl, medullaMl: the tissue volumes (mL). Outputs may be null: gfr (mL/min),
// cortexFit and medullaFit (new pf_malloc arrays on the grid of the mode), report (a text of the
// fitted values, lines ended by "\r\n"), residual. False (reported when show is set) for too few
// points, times that do not increase, volumes not above 0, a mode other than 1 or 2, and a fit that
// supports no filtration rate (above).
bool VA_JZ3C_ModelFit(const JZ3CPARM* parms, const double* aifTimes, int nA, const double* aif,
                      const double* kidneyTimes, int nK, const double* cortex, const double* medulla, double cortexMl,
                      double medullaMl, double* gfr, double** cortexFit, double** medullaFit, CString* report,
                      double* residual, bool show = true);

// Brings a measured curve (at timesA, nA points) and a fitted curve (at timesB, nB points) onto one
// grid: the times of A inside the interval both cover, with the fitted curve interpolated linearly
// there. New pf_malloc arrays of *n values. False when the intervals do not overlap.
bool PR_ResampleCommonInterval(const double* measured, const double* timesA, int nA, const double* fitted,
                               const double* timesB, int nB, double** times, double** measuredOut,
                               double** fittedOut, int* n);

// The exact convolution Y_k of a piecewise-linear curve x (n points at times) with exp(-k t), from
// the first time; out receives n values.
void VA_ConvolveExpPwl(const double* times, const double* x, int n, double k, double* out);
