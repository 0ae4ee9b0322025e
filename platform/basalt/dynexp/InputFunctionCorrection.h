#pragma once
// Correction of an arterial input function to a known cardiac output.
//
// The cardiac output that an input function implies is dose / area of its first pass
// (VA_CalculateCardiacOutput, dynamics/InputFunctionCurves.h). A measured arterial curve is often
// too low or too high (partial volume, inflow, a wrong baseline), so that it implies a cardiac
// output that does not agree with one measured otherwise. The correction changes the signal by one
// of three methods, with one unknown each, until the concentration converted from the corrected
// signal implies the known cardiac output:
//   0  "Shift whole curve vertically": every signal value + s;
//   1  "Shift pre-contrast timepoints (S0) vertically": the baseline points of the conversion
//      (VA_ConcBaselineSpan), which make S0, + s;
//   2  "Adjust flip angle": the concentration is converted with the flip angle a' instead of the
//      record's; the corrected signal is that concentration converted back with the record, so
//      that the record's own conversion of the corrected signal gives it (gradient-echo methods
//      4, 5, 6 and 8 only).
// The unknown is found by bisection between the bounds the record's constants give: shifts within
// +- shiftLimit x |S0| (0.9: the shifted baseline keeps a tenth of its signal), flip angles within
// [flipLimit x a, a / flipLimit] (0.6), and 179 degrees at most; a bound whose curve cannot be
// converted or fitted is pulled towards the unchanged value until it can. The search ends when
// the implied cardiac output is within cardiac output / precision of the known one (at most 100
// halvings).

#include <cstdint>

#include "DynExp.h"
#include "TwkTypes.h"

#pragma pack(push, 4)
// The correction settings (44 bytes, packed on 4 bytes).
struct VA_IFCOPARM {
  int32_t method = 0;          // 0 shift whole curve, 1 shift S0 points, 2 adjust flip angle
  double dose = 0;             // mmol
  double cardiacOutput = 0;    // the known cardiac output, L/min
  double shiftLimit = 0.9;     // shifts within +- shiftLimit x |S0|
  double flipLimit = 0.6;      // flip angles within [flipLimit x a, a / flipLimit]
  int32_t precision = 500;     // the implied cardiac output within 1 / precision of the known one
  int32_t iterations = 50000;  // simplex iterations of each gamma variate fit
};
#pragma pack(pop)
static_assert(sizeof(VA_IFCOPARM) == 44, "VA_IFCOPARM is 44 bytes packed on 4");

// The cardiac output (L/min) that a signal implies: converted with the blood attributes and the
// record (VA_TacToConc), then VA_CalculateCardiacOutput with the record's budget, times 60. False
// when the conversion or the fit fails.
bool VA_ImpliedCardiacOutput(const VA_IFCOPARM* parm, const double* signal, const double* times, int n,
                             const VA_TISSUEATTRIB* blood, const VA_CONCCONV* conc, double recirculationStart,
                             double* cardiacOutput);

// The corrected signal (a new pf_malloc array), its times (a new copy of times) and count. Null,
// with the reason shown ("VA_InputFunctionCardiacOutputCorrection : ...") when show is set, for an
// unknown method, a dose or a cardiac output that is not positive, a precision below 2, a
// recirculation start outside the curve, a flip-angle correction without a gradient-echo
// conversion, a baseline of 0 for the shifts, a curve whose cardiac output cannot be estimated,
// or a known cardiac output that the method cannot reach within its bounds.
double* VA_InputFunctionCardiacOutputCorrection(const VA_IFCOPARM* parm, const double* signal, const double* times,
                                                int n, const VA_TISSUEATTRIB* blood, const VA_CONCCONV* conc,
                                                double recirculationStart, double** correctedTimes,
                                                int* correctedCount, bool show);
