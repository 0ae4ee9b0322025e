#pragma once
// Signal-to-concentration conversion of dynamic curves (VA_CONCCONV records, DynExp.h).
//
// Every method works on one curve at a time: the baseline signal S0 is the mean of the curve's
// baseline points (see VA_ConcBaselineSpan), and the concentration C (mM) at each point follows
// from the signal S there. r1 is the agent's relaxivity (1/(mM*s)); for the susceptibility method it
// is read as the transverse relaxivity r2*, for the CT method as the enhancement per mM (HU/mM).
// Blood and input-function records carry a haematocrit: their concentration is the plasma's,
// C / (1 - HCT) (HCT is 0 in tissue records).
//
//  method  name                                   formula (S0 baseline, R10 = 1/T10)
//  0       "Signal"                               C = S (no conversion)
//  1       "Relative enhancement"                 C = (S/S0 - 1) / r1
//  2       "Absolute enhancement"                 C = (S - S0) / r1
//  3       "T2* susceptibility (DSC)"             C = -ln(S/S0) / (r1 * TE)
//                                                 (Rosen et al., Magn Reson Med 1990;14:249)
//  4       "Spoiled gradient echo (tissue T1)"    SPGR ratio, T10 of the curve's tissue attributes:
//                                                 S/S0 = f(R1)/f(R10), f(R) = (1-E)/(1-cos(a)E),
//                                                 E = exp(-TR*R); R1 = R10 + r1*C
//                                                 (Haase, Magn Reson Med 1990;13:77; Schabel and
//                                                 Parker, Phys Med Biol 2008;53:2345)
//  5       "Spoiled gradient echo (blood T1)"     as 4 with T10 of the host's blood attributes
//  6       "Water exchange (two-site)"            SPGR ratio gives the observed R1, the smaller rate
//                                                 of two-site exchange between extracellular water
//                                                 (fraction fw, holds the agent) and intracellular
//                                                 water (rate R1i, lifetime ti); extracellular
//                                                 R1e = R10e + r1*C/fw (Landis et al., Magn Reson
//                                                 Med 1999;42:467; Yankeelov et al., Magn Reson Med
//                                                 2003;50:1151)
//  7       "CT enhancement (HU)"                  C = (S - S0) / r1, S in HU (r1: HU per mM)
//                                                 (Miles, Br J Radiol 1991;64:409)
//  8       "Spoiled gradient echo (linear)"       first-order SPGR: S/S0 - 1 = k*r1*C,
//                                                 k = TR*E0*(1-cos a)/((1-E0)(1-cos(a)E0)),
//                                                 E0 = exp(-TR*R10), T10 of the tissue attributes
//
// A point whose conversion has no value (a signal the SPGR ratio cannot reach, S <= 0 for the
// susceptibility method) gives 1e60.

#include <cstdint>
#include <vector>

#include "CString.h"
#include "DynExp.h"

struct DICOMREC;

constexpr int VA_NUM_CONC_METHODS = 9;

// Name of a method; false (text emptied) outside 0..8.
// The conversion settings the curve windows start with: spoiled gradient echo at 10 degrees,
// TR 5.7 ms, TE 1.5 ms, gadolinium relaxivity 4.2 /(mM*s), the exchange model's tissue values and
// a baseline of the first time point; the haematocrit is the window's own (blood or tissue curves).
inline VA_CONCCONV VA_ConcConvStartValues(double hct) {
  VA_CONCCONV record;
  record.method = 0;
  record.hct = hct;
  record.flipAngle = 10.0;
  record.tr = 0.0057;
  record.te = 0.0015;
  record.r1 = 4.2;
  record.waterFraction = 0.8;
  record.lifetime = 0.69;
  record.relaxationRate = 1.1;
  record.manualBaseline = 0;
  record.skipFirst = 0;
  record.averageNext = 1;
  return record;
}

bool VA_GetConcentrationName(int method, CString* text);
// The method of a name (exact match); -1 when none.
int VA_GetConcentrationByName(const wchar_t* text);
// Methods that take the pre-contrast T1 of the curve's tissue attributes.
bool VA_ConcRequiresTissueAttrib(int method);
// Moves *method into the allowed mask (bit i: method i): kept when allowed, else the lowest
// allowed method; false when the mask allows none.
bool VA_UpdateCurrentConc(int mask, int* method);
// Fills TR, TE (seconds) and flip angle (degrees) from a DICOM header record; values the header
// does not hold are left as they are. False without a header or record.
bool VA_GetConcentrationAttributes(const DICOMREC* header, VA_CONCCONV* record);

// Relaxivity r1 (1/(mM*s)) of agent 0..5 (Magnevist, Omniscan, MultiHance, Gadavist, ProHance,
// Dotarem\ClariScan) in medium 0..5 (human blood, human plasma, bovine blood, bovine plasma,
// canine blood, canine plasma) at field strength 0..2 (1.5 T, 3 T, 7 T); 0 outside the table.
double VA_GetContrastRelaxivity(int agent, int medium, int field);

// The first and the count of the baseline points of a curve of n points: with the manual flag the
// record's skip-first and average-next (clamped into the curve), else the first
// max(1, min(5, n / 10)) points. count 0 for an empty curve.
void VA_ConcBaselineSpan(const VA_CONCCONV& record, int n, int* first, int* count);

// One conversion, ready for curves: the record, the pre-contrast T1 (seconds; 0 where the method
// does not need one) and whether it converts blood (HCT applies).
struct VA_CONCSETUP {
  VA_CONCCONV record;
  double t10 = 0;
  bool blood = false;
};

// Converts a curve of n signals into concentrations (in place allowed). baseline, when not null,
// receives S0. False for a method outside 0..8.
bool VA_SignalToConcentration(const VA_CONCSETUP& setup, const double* signal, int64_t n, double* conc,
                              double* baseline = nullptr);
// The same for count voxels at once: sample t of voxel i is signal[t * stride + i] (n samples each),
// its concentration goes to conc[t * stride + i] (in place allowed); t10 (null: setup.t10 for every
// voxel) gives each voxel's pre-contrast T1 and baselines (may be null) receives each S0. Every
// voxel is converted exactly as VA_SignalToConcentration converts its curve alone. undefined (may
// be null) receives 1 for each voxel with a point of no value (1e60 written: a void or NaN signal,
// or a conversion without value; method 0: a void or NaN signal), else 0.
bool VA_SignalToConcentrationBatch(const VA_CONCSETUP& setup, const double* signal, int64_t stride, int64_t count,
                                   int64_t n, const double* t10, double* conc, double* baselines = nullptr,
                                   uint8_t* undefined = nullptr);
// The inverse for a known baseline S0. False for a method outside 0..8.
bool VA_ConcentrationToSignal(const VA_CONCSETUP& setup, double s0, const double* conc, int64_t n, double* signal);

// Converts a curve in place with the record and the curve's attributes (their T1 is the
// pre-contrast T1; the haematocrit of the record applies, 0 in tissue records). Points of 1e60 are
// left out: the baseline and the conversion use the defined points only. base is not used (kept
// for callers that hand a reference record). False when the record's method is unknown.
bool VA_TacToConc(const VA_TISSUEATTRIB* attrib, const VA_CONCCONV* record, double* curve, int n,
                  const VA_TISSUEATTRIB* base = nullptr);
// The same conversion into a new curve (pf_malloc, n values, freed by the caller); the signal curve
// is left as it is. Null for a bad argument or an unknown method.
double* VA_GetTacToConc(const VA_TISSUEATTRIB* attrib, const VA_CONCCONV* record, const double* curve, int n);

// Reads a curve text file (the format of CDynExp::LoadInputFunction): lines starting with '#' form
// the header (their text after "# ", one line each), the others hold a time and a value; times
// increase strictly. With show a problem is reported (prefix PR_LoadTacFile). times and values are
// new pf_malloc arrays of *count values (null when the file holds no point), freed by the caller.
// problem (optional) receives the cause of a false, naming the file, as VA_ReadCurveText gives it.
// A curve of more than mostPoints points is refused before its arrays are made.
bool PR_LoadTacFile(const wchar_t* path, CString* header, double** times, int* count, double** values, bool show,
                    CString* problem = nullptr, int mostPoints = INT32_MAX);
// The parser of both: false with *problem ("<path>, line <n>: <why>", or "<path> : the curve holds
// more than <mostPoints> points") when the file cannot be read or a line breaks the rules; name
// receives the curve's "# name:" line (empty when none). The points are counted first and the
// arrays made to their number, so that reading costs the curve and not a multiple of it.
bool VA_ReadCurveText(const wchar_t* path, CString* header, CString* name, std::vector<double>* times,
                      std::vector<double>* values, CString* problem, int64_t mostPoints = INT32_MAX);

// Writes a curve as text: each line of header as a comment ("# " + line), an optional ROI volume
// comment ("# vol_cm3: <value>", when roiVolumeCm3 >= 0), then "time<TAB>value" per point in the
// shortest text that reads back exactly, so the file reads back as an input function (CDynExp::LoadInputFunction).
// With a path the text goes to that file (replaced); with text it is returned there. False when
// the file cannot be written or there is nothing to write.
bool VA_SaveTacFile(const wchar_t* path, CString* text, const wchar_t* header, int n, const double* times,
                    const double* values, double roiVolumeCm3 = -1);

// Why a record cannot convert (TR or flip angle 0 for the gradient-echo methods, TE 0 for the
// susceptibility method, r1 0, a water fraction outside (0, 1], ...); empty when it can. t10 is
// checked only for the methods that need it (pass a negative value to leave it out).
CString VA_ConcConvProblem(const VA_CONCSETUP& setup);

// The callbacks the kinetic-model plug-in calls on each curve, working with the conversion
// installed by VA_PrepareSigToConcCallbacks (one conversion for the whole process: a map runs at a
// time). The info record of the plug-in holds three doubles: the baseline S0, the method and the
// pre-contrast R1; SigToConc fills it, ConcToSig reads it back (S0 1 without a record).
void VA_PrepareSigToConcCallbacks(const VA_CONCSETUP& setup);
void VA_SigToConcCallback(const double* signal, int64_t n, double* conc, int64_t mode, void* info);
void VA_ConcToSigCallback(const double* conc, int64_t n, double* signal, int64_t mode, const void* info);

// The same installation for an input function's blood and its conversion record (its T1 is the
// pre-contrast T1 of the gradient-echo methods; the haematocrit applies), and the two directions as
// the input-function tools call them: SigToConc fills the info record (S0, method, pre-contrast
// R1; three doubles), ConcToSig converts back with the S0 of that record.
void VA_PrepareSigToConcCallbacks(const VA_TISSUEATTRIB* blood, const VA_CONCCONV* record);
void VA_clbkConvertSigToConc(const double* signal, int n, double* conc, double* info);
void VA_clbkConvertConcToSig(const double* conc, int n, double* signal, const double* info);
