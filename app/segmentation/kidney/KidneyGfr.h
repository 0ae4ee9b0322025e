#pragma once
// Glomerular filtration rate of one kidney from the mean curves of its cortex and medulla ROIs on a
// registered dynamic acquisition, with one of four models (renal/GfrModels.h), and its result
// window. Messages under "CDrawSet::GFR_SingleKidney".

#include "CString.h"
#include "DynExp.h"

class CDrawSet;

// The conversion record of the GFR command; its flip angle, TR and TE are those of the last
// volume measured, its haematocrit that of the arterial blood. Start values: method 4, haematocrit
// 0.42, flip angle 10 degrees, TR 0.0057 s, TE 0.0015 s, relaxivity 4.2, water fraction 0.8,
// lifetime 0.69 s, relaxation rate 1.1 1/s, average-next 1.
extern VA_CONCCONV g_ConcConvGFR;

namespace twk::kidney {

// The haematocrit of arterial blood that the GFR commands take where no record gives one (an
// adult's lies between about 0.40 and 0.45): the glomeruli filter plasma, C_p = C_b / (1 - Hct).
constexpr double kDefaultHaematocrit = 0.42;

// model 0 "Baumann-Rudin/Diff", 1 "Baumann-Rudin/Integral", 2 "JZ2C", 3 "JZ3C" (with the host's one
// input function); any other model does nothing (false). The set's first volume layer is the
// signal; the marked one-time-point ROIs whose names contain "cortex" and "medulla" (any case) are
// the tissues. Asks, in order: "Cortex is smaller than Medulla. Proceed?" (only then), the mass
// ratio, the conversion record (record; shown with methods 0 and 2 and the volume's flip angle, TR
// and TE; a method outside those two proposed as "Absolute enhancement"; its haematocrit taken from
// the host's input-function record where that holds one), the cortex and medulla T1, and for model
// 2 the metric and depth. The tissue curves are converted with the record the user confirmed
// (without its haematocrit). JZ3C: the input function is converted with the host's records to blood
// concentration and taken to plasma with the confirmed haematocrit; its times move with the
// series' to the series' first time point; tissue curves or an input function that do not start
// from 0 before the bolus (signal, not concentration) are refused. True when the result window
// closed with OK.
bool GFR_SingleKidney(CDrawSet& set, int model, VA_CONCCONV* record);

}  // namespace twk::kidney

// The curve viewer titled "Single kidney <label> GFR = <gfr>(mL/min). residual=<residual>" with
// curveA and curveB over the n times. True when closed with OK; without an installed curve window
// the title is told in an information message and the answer is true.
bool TW_ShowSingleKidneyGfrResult(double gfr, const CString& label, const double* curveA, const double* curveB,
                                  const double* times, int n, double residual);
