// Runners of the parametric-map dialogs and the single-curve report.

#include "DynExpDialogs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "ConcConv.h"
#include "ParameterDialog.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"

namespace {

// Views installed through the setters below; while one is empty, its dialog runs headless through
// twk::ui() prompts.
TW_PPMCALCVIEW g_ppmView;
TW_TISSUEPROPVIEW g_tissueView;
TW_SINGLECURVEVIEW g_singleCurveView;
TW_CONCCONVVIEW g_concConvView;
TW_RELAXIVITYVIEW g_relaxivityView;

// Marks a missing value in the intervals records; tested by exact equality, so only this exact
// value reads as undefined.
constexpr double kUndefined = 1e60;

// Without an ROI array, or with a null entry, curve i is the whole volume.
CString curveName(const TW_SINGLECURVE& r, int i) {
  return r.rois && r.rois[i] ? r.rois[i]->name : CString(L"whole volume");
}

}  // namespace

// Null when there is no volume, no DICOM array or a zero count.
const DICOMREC* TW_FirstDicom(const CVol* vol) {
  return vol && vol->dicom && vol->numDicom > 0 ? vol->dicom[0] : nullptr;
}

void TW_SetPpmCalcView(TW_PPMCALCVIEW view) { g_ppmView = std::move(view); }
TW_PPMCALCVIEW TW_PpmCalcView() { return g_ppmView; }
void TW_SetTissuePropView(TW_TISSUEPROPVIEW view) { g_tissueView = std::move(view); }
void TW_SetSingleCurveView(TW_SINGLECURVEVIEW view) { g_singleCurveView = std::move(view); }
void TW_SetConcConvView(TW_CONCCONVVIEW view) { g_concConvView = std::move(view); }
void TW_SetRelaxivityView(TW_RELAXIVITYVIEW view) { g_relaxivityView = std::move(view); }

// Modes without a button, 4 among them, get an empty text. For mode 3 the text follows the ROI
// count: 0 gives the volume text, 1 the single-ROI text, 2 or more the separate-curves text.
CString TW_PpmCalcButtonText(int mode, int roiCount) {
  switch (mode) {
    case 1: return L"Process All voxelwise";
    case 2: return roiCount > 1 ? L"Process all ROIs voxelwise" : L"Process ROI only voxelwise";
    case 3:
      if (roiCount == 0) return L"Process volume as a single curve";
      return roiCount == 1 ? L"Process ROI as a single curve" : L"Process all ROIs as separate curves";
    case 5: return L"Extrapolate";
    default: return L"";
  }
}

// Trims spaces and tabs, drops one leading '+' (from_chars refuses it), then demands that the
// whole rest parse and be finite. For example " +1.5e3 " stores 1500 and returns an empty string;
// "1.5x", "" and "inf" return the message and leave *value unchanged.
CString TW_PpmCalcParameterProblem(const CString& name, const CString& text, double* value) {
  std::string s = text.toUtf8();
  const size_t first = s.find_first_not_of(" \t");
  const size_t last = s.find_last_not_of(" \t");
  s = first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  double v = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || error != std::errc() || end != s.data() + s.size() || !std::isfinite(v))
    return name + L" : \"" + text + L"\" is not a finite number";
  *value = v;
  return CString();
}

// Each mode has its bit in d.mask: 1, 2, 4 and 8 for modes 1, 2, 3 and 5; mode 2 also needs an
// ROI, and mode 5 needs the host to allow extrapolation for its current model.
bool TW_PpmCalcButtonEnabled(const TW_PPMCALC& d, int mode) {
  switch (mode) {
    case 1: return (d.mask & 1) != 0;
    case 2: return (d.mask & 2) != 0 && d.roiCount >= 1;
    case 3: return (d.mask & 4) != 0;
    case 5: return (d.mask & 8) != 0 && d.host && d.host->ExtrapolateEnabled(d.host->GetCurrentModel());
    default: return false;
  }
}

// Picks the processing mode, the model-volume flag and the free parameters; true means the caller
// should process.
bool TW_DlgPpmCalc(TW_PPMCALC* d) {
  if (!d || !d->host) return false;
  // The requested outputs go to the host first, so the output count checked below already reflects
  // them.
  if (d->requested) d->host->SetParmReq(d->requested, DYNEXP_NUM_OUTPUTS);
  // A preset press of buttons 1 to 3 skips every prompt: the button must be enabled, the mode is
  // taken as is, no model volume is made, and true comes back even when no output is requested.
  if (d->press >= 1 && d->press <= 3) {
    if (d->opened) d->opened();
    if (!TW_PpmCalcButtonEnabled(*d, d->press)) return false;
    d->mode = d->press;
    d->fitVolume = false;
    // The button's own check: the dialog stays open with its stop box, the caller carries on.
    if (d->host->NumReqOutputParms() == 0)
      twk::ui().messageBox(L"At least one Output parameter is required", L"Tarnwick", MB_OK | MB_ICONSTOP);
    return true;
  }
  if (g_ppmView) return g_ppmView(d);
  if (d->opened) d->opened();
  // Headless: the processing button, the model-volume check and the hyperparameters (texts, as
  // the dialog's edits hold them) through a value prompt.
  std::vector<CString> buttons;
  std::vector<int> modes;
  // The order fixes the choice indices: pick k in the prompt maps back through modes[k].
  for (int mode : {1, 2, 3, 5})
    if (TW_PpmCalcButtonEnabled(*d, mode)) {
      buttons.push_back(TW_PpmCalcButtonText(mode, d->roiCount));
      modes.push_back(mode);
    }
  if (modes.empty()) return false;
  const int model = d->host->GetCurrentModel();
  // Clamped so values[] cannot overflow when the model has more free parameters than the array
  // holds.
  const int nParms = std::min(d->host->GetNumFreeParms(model), DYNEXP_MAX_FREE_PARMS);
  double values[DYNEXP_MAX_FREE_PARMS] = {};
  d->host->GetFreeParms(model, values);
  std::vector<twk::PromptField> fields = {twk::PromptField::choice(L"Processing", buttons, 0),
                                          twk::PromptField::check(L"Create model volume layer", false)};
  for (int i = 0; i < nParms; ++i)
    fields.push_back(twk::PromptField::string(d->host->GetFreeParmName(model, i), TW_RoundTripText(values[i])));
  // Repeats until every parameter text parses; a cancel returns false with the host untouched,
  // since values[] only reaches SetFreeParms after the loop.
  for (;;) {
    if (!twk::ui().askValues(L" Parametric Map Calculation for Dynamic Experiment", fields)) return false;
    // A text that is not a finite number keeps the dialog open with its message.
    CString problem;
    // Fields 0 and 1 are the choice and the check, so parameter i sits at field 2 + i; the first
    // bad text stops the scan.
    for (int i = 0; i < nParms && problem.IsEmpty(); ++i)
      problem = TW_PpmCalcParameterProblem(fields[size_t(2 + i)].label, fields[size_t(2 + i)].text, &values[i]);
    if (problem.IsEmpty()) break;
    twk::ui().messageBox(problem, L"Tarnwick", MB_OK | MB_ICONEXCLAMATION);
  }
  const int pick = int(fields[0].number);
  if (pick < 0 || pick >= int(modes.size())) return false;
  d->mode = modes[size_t(pick)];
  d->fitVolume = fields[1].number != 0;
  if (nParms > 0) d->host->SetFreeParms(model, values);
  // Extrapolate (mode 5) is exempt from the output check; on refusal the new free parameters have
  // already been stored.
  if (d->mode != 5 && d->host->NumReqOutputParms() == 0) {
    twk::ui().messageBox(L"At least one Output parameter is required", L"Tarnwick", MB_OK | MB_ICONSTOP);
    return false;
  }
  return true;
}

// Only kind 4 (blood) and 5 (tissue) are served; T1 is bounded to 0..10000 s and the record
// changes only on OK.
bool TW_DlgTissueProp(void* /*parent*/, int kind, VA_TISSUEATTRIB* record) {
  if (!record || (kind != 4 && kind != 5)) return false;
  if (g_tissueView) return g_tissueView(kind, record);
  std::vector<twk::PromptField> fields = {twk::PromptField::real(L"T1 (sec)", record->t1)};
  fields[0].minimum = 0;
  fields[0].maximum = 10000;
  if (!twk::ui().askValues(kind == 4 ? L"Blood attributes" : L"Tissue attributes", fields)) return false;
  record->t1 = fields[0].number;
  return true;
}

// One line per curve: its name, then for each requested output its name, its value in %e or
// "undefined", and its units, all tab-separated, after a first line with the volume name.
CString TW_SingleCurveReport(const TW_SINGLECURVE& r) {
  CString report = r.vol ? r.vol->name : CString();
  report += L"\n";
  for (int i = 0; i < r.count; ++i) {
    report += curveName(r, i) + L" : ";
    for (int j = 0; j < r.nReq; ++j) {
      // Intervals hold four doubles per (curve, output) pair, value first; curve 1, output 2 with
      // nReq 3 starts at (1 * 3 + 2) * 4 = 20. The index is widened to 64 bits before multiplying.
      const double value = r.intervals ? r.intervals[(int64_t(i) * r.nReq + j) * 4] : kUndefined;
      report += (r.names ? r.names[j] : CString()) + L"\t";
      report += value == kUndefined ? CString(L"undefined\t") : FmtStr(L"%e\t", value);
      report += (r.units ? r.units[j] : CString()) + L"\t";
    }
    report += L"\n";
  }
  return report;
}

// Out-of-range indices or no intervals give an empty row; an undefined value gives only the name
// and "undefined", with no units or bounds.
TW_SINGLECURVEROW TW_SingleCurveRow(const TW_SINGLECURVE& r, int i, int j) {
  TW_SINGLECURVEROW row;
  if (i < 0 || i >= r.count || j < 0 || j >= r.nReq || !r.intervals) return row;
  const double* rec = r.intervals + (int64_t(i) * r.nReq + j) * 4;
  row.name = r.names ? r.names[j] : CString();
  if (rec[0] == kUndefined) {
    row.value = L"undefined";
    return row;
  }
  row.value = FmtStr(L"%.10g", rec[0]);
  row.units = r.units ? r.units[j] : CString();
  // rec[1] and rec[2] are the interval's low and high ends, shown only when the low end is
  // defined.
  if (rec[1] != kUndefined) {
    const double value = rec[0], low = rec[1], high = rec[2];
    row.bounds = FmtStr(L"[ %lf , %lf ]", low, high);
    // Spread is the farther bound's distance as a percent of the value, capped at 100 when it
    // reaches |value|: value 2, bounds 1.8 and 2.3 give d 0.3 and "15.000".
    const double d = std::max(high - value, value - low);
    row.spread = FmtStr(L"%2.3lf", d >= std::fabs(value) ? 100.0 : 100.0 * d / value);
  }
  return row;
}

bool TW_DlgDiduSingleCurveResult(bool silent, const TW_SINGLECURVE& results, CString* report) {
  // False when there is no volume, frame or curve, or when any curve's mean curve cannot be
  // obtained.
  if (!results.vol || !results.vol->frame || results.count < 1) return false;
  // The measured curves must be at hand for the plot: every ROI's (or the volume's) mean curve.
  for (int i = 0; i < results.count; ++i) {
    const CVol* roi = results.rois ? results.rois[i] : nullptr;
    twk::PfHolder<double> tac(results.vol->GetRoiTac(roi ? roi->frame : nullptr));
    if (!tac) return false;
  }
  const CString text = TW_SingleCurveReport(results);
  if (report) *report = text;
  // Silent runs still fill *report.
  if (silent) return true;
  // Without the results window (a headless run) the report is told in a box, or the fit would end
  // unseen (Process Single Curve closes the curve's document after it).
  if (!g_singleCurveView) {
    twk::ui().messageBox(text, L"Tarnwick", MB_OK | MB_ICONINFORMATION);
    return true;
  }
  return g_singleCurveView(results, text);
}

// --- optimisation names ---

namespace {
// Method 5 is not used by the catalogue and has no name.
const wchar_t* const kOptimizationNames[8] = {
    nullptr,                          // 0: none
    L"Direct computation",            // 1: the model's own closed-form computation
    L"Global interval optimization",  // 2: guaranteed global search over the parameter box
    L"Grid + simplex, stepped delay", // 3: simplex from the best grid point, delay stepped apart
    L"Grid + simplex",                // 4: simplex from the best grid point over all parameters
    nullptr,                          // 5
    L"Linearized solution",           // 6: the model's linear form
    L"Regularized maps",              // 7: fits coupled over neighbouring voxels
};
}  // namespace

// False, with an empty name, for methods outside 0..7 and for the unnamed 0 and 5; name may be
// null.
bool VA_GetOptimizationName(int method, CString* name) {
  const wchar_t* text = method >= 0 && method < 8 ? kOptimizationNames[method] : nullptr;
  if (name) *name = text ? CString(text) : CString();
  return text != nullptr;
}

// Exact, case-sensitive match on the table; -1 for null or unknown names.
int VA_GetOptimizationFromName(const wchar_t* name) {
  if (!name) return -1;
  for (int m = 0; m < 8; ++m)
    if (kOptimizationNames[m] && CString(kOptimizationNames[m]) == name) return m;
  return -1;
}

// --- the parametric-map dialog's lists ---

std::vector<CString> TW_PpmCalcModelEntries(const CDynExp& host, const CVol* vol, std::vector<int>* models) {
  // Skips models with no name or not allowed for vol; a model needing n >= 1 input functions is
  // listed as "name : nIF", and *models gets the model index of each entry in step.
  std::vector<CString> entries;
  if (models) models->clear();
  for (int m = 0; m < host.GetNumModels(); ++m) {
    const CString name = host.GetModelName(m);
    if (name.IsEmpty() || !host.ModelIsAllowed(vol, m)) continue;
    const int n = host.GetNumRequiredIfuncs(m);
    entries.push_back(n >= 1 ? FmtStr(L"%s : %uIF", name.GetString(), unsigned(n)) : name);
    if (models) models->push_back(m);
  }
  return entries;
}

int TW_PpmCalcSelectedEntry(const CDynExp& host, const std::vector<CString>& entries) {
  const CString name = host.GetModelName(host.GetCurrentModel());
  if (name.IsEmpty()) return -1;
  // Matches by substring and keeps the last hit, so an entry whose name merely contains the
  // current name can be chosen; -1 when nothing matches or the current model has no name.
  int found = -1;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].Find(name) >= 0) found = int(i);
  return found;
}

bool TW_PpmCalcOptimizations(const CDynExp& host, int model, std::vector<int>* methods, int* current) {
  const int allowed = host.GetAllowedOptimization(model);
  const int method = host.GetCurrentOptimization(model, nullptr, nullptr);
  if (methods) methods->clear();
  if (current) *current = -1;
  // The 0..30 bound keeps 1 << method inside an int; a current method outside the allowed bits
  // reports an error and lists nothing.
  if (method < 0 || method > 30 || !(allowed & (1 << method))) {
    twk::showNamedError(L"CDlgPpmCalc::OnModelChange_UpdateOptimization", L"Invalid Optimization method");
    return false;
  }
  // Lists allowed methods 1..7 upward but stops at the first allowed one without a name, so with
  // bit 5 set, 6 and 7 are not listed. *current is the current method's list index (0 when methods
  // is null), else -1.
  for (int m = 1; m <= 7; ++m) {
    if (!(allowed & (1 << m))) continue;
    if (!VA_GetOptimizationName(m, nullptr)) break;
    if (m == method && current) *current = methods ? int(methods->size()) : 0;
    if (methods) methods->push_back(m);
  }
  return true;
}

int TW_PpmCalcConcMask(CDynExp* host, int model, int allowedConc) {
  if (!host) return 0;
  // The caller's mask narrows the model's own; both the tissue and the input-function methods are
  // then moved into it, written back only when VA_UpdateCurrentConc reports a change.
  const int mask = host->GetAllowedConcConv(model) & allowedConc;
  int method = int(host->tissueConc.method);
  if (VA_UpdateCurrentConc(mask, &method)) host->tissueConc.method = uint32_t(method);
  method = int(host->ifuncConc.method);
  if (VA_UpdateCurrentConc(mask, &method)) host->ifuncConc.method = uint32_t(method);
  return mask;
}

uint32_t TW_PpmCalcSlotColour(const CDynExp& host, int slot) {
  static const uint32_t colours[DYNEXP_NUM_INPUTFUNCS] = {0x0000FF, 0xFF0000, 0x00FF00, 0x00FFFF};
  // Out-of-range slots and slots without an input-function name get 0xFFFFFF.
  if (slot < 0 || slot >= DYNEXP_NUM_INPUTFUNCS || host.ifuncName[slot].IsEmpty()) return 0xFFFFFF;
  return colours[slot];
}

// --- concentration conversion settings ---

unsigned TW_ConcConvControls(int method, bool tissue, bool manual) {
  // Method 0 and out-of-range methods have no controls. All others show r1 and Manual; HCT only
  // when not tissue; the baseline counts only when Manual is set. For example method 6 on tissue
  // with Manual gives R1, MANUAL, BASELINE, TR, FLIP, FW, LIFETIME and RATE.
  if (method <= 0 || method >= VA_NUM_CONC_METHODS) return 0;
  unsigned c = CONCCTRL_R1 | CONCCTRL_MANUAL;
  if (!tissue) c |= CONCCTRL_HCT;
  if (manual) c |= CONCCTRL_BASELINE;
  switch (method) {
    case 3: c |= CONCCTRL_TE; break;
    case 4:
    case 5:
    case 8: c |= CONCCTRL_TR | CONCCTRL_FLIP; break;
    case 6: c |= CONCCTRL_TR | CONCCTRL_FLIP | CONCCTRL_FW | CONCCTRL_LIFETIME | CONCCTRL_RATE; break;
    default: break;
  }
  return c;
}

std::vector<int> TW_ConcConvMethods(int mask, bool tissue) {
  std::vector<int> methods;
  for (int m = 0; m < VA_NUM_CONC_METHODS; ++m)
    if ((mask & (1 << m)) && (m != 6 || tissue)) methods.push_back(m);
  return methods;
}

CString TW_ConcConvRangeProblem(const VA_CONCCONV& r, unsigned controls) {
  struct RANGE {
    unsigned control;
    const wchar_t* label;
    double value, low, high;
  };
  const RANGE ranges[] = {
      {CONCCTRL_HCT, L"HCT", r.hct, 0, 1},
      {CONCCTRL_R1, L"Relaxivity r1 of contrast agent (1/(mM*s))", r.r1, 0, 10000},
      {CONCCTRL_FW, L"Tissue water fraction (fw)", r.waterFraction, 0, 10000},
      {CONCCTRL_LIFETIME, L"Mean intracellular lifetime (sec)", r.lifetime, 0, 10000},
      {CONCCTRL_RATE, L"Intracellular relaxation rate without exchange (1/sec)", r.relaxationRate, 0, 10000},
      {CONCCTRL_BASELINE, L"Skip first", double(r.skipFirst), 0, 1000},
      {CONCCTRL_BASELINE, L"Average next", double(r.averageNext), 1, 1000},
  };
  // Returns the first failing range; NaN fails both comparisons and is caught too. Controls not
  // shown are not checked.
  for (const RANGE& range : ranges)
    if ((controls & range.control) && !(range.value >= range.low && range.value <= range.high))
      return FmtStr(L"%s : enter a value from %g to %g", range.label, range.low, range.high);
  // The acquisition's values have no range of their own, but each must be a number.
  const RANGE acquisition[] = {
      {CONCCTRL_FLIP, L"Flip angle (deg)", r.flipAngle, 0, 0},
      {CONCCTRL_TR, L"TR (sec)", r.tr, 0, 0},
      {CONCCTRL_TE, L"TE (sec)", r.te, 0, 0},
  };
  for (const RANGE& value : acquisition)
    if ((controls & value.control) && !std::isfinite(value.value))
      return FmtStr(L"%s : enter a finite number", value.label);
  return CString();
}

namespace {

// Headless form of the conversion dialog: the method first, then the values it enables.
bool askConcConv(TW_CONCCONVDLG* d) {
  // Two prompts: the method, then the values that method enables, asked again until they pass the
  // range check.
  VA_CONCCONV& r = d->record;
  std::vector<CString> names;
  int pick = 0;
  for (size_t i = 0; i < d->methods.size(); ++i) {
    CString name;
    VA_GetConcentrationName(d->methods[i], &name);
    names.push_back(name);
    // Starts on the record's method, or on the first entry when the list lacks it.
    if (d->methods[i] == int(r.method)) pick = int(i);
  }
  std::vector<twk::PromptField> method = {twk::PromptField::choice(L"Method:", names, pick)};
  if (!twk::ui().askValues(L"Concentration Conversion", method)) return false;
  pick = int(method[0].number);
  if (pick < 0 || pick >= int(d->methods.size())) return false;
  r.method = uint32_t(d->methods[size_t(pick)]);
  // HCT is zeroed for tissue, where its control is never shown.
  if (d->tissue) r.hct = 0;
  for (;;) {
    // "Manual" decides whether the baseline counts are asked: the check first, then the values.
    unsigned controls = TW_ConcConvControls(int(r.method), d->tissue, r.manualBaseline != 0);
    // No controls besides the baseline counts (method 0) means there is nothing more to ask.
    if (!(controls & ~CONCCTRL_BASELINE)) return true;
    struct FIELD {
      unsigned control;
      twk::PromptField field;
      double* real;
      int32_t* integer;
    };
    std::vector<FIELD> all = {
        {CONCCTRL_HCT, twk::PromptField::real(L"HCT", r.hct), &r.hct, nullptr},
        {CONCCTRL_FLIP, twk::PromptField::real(L"Flip angle (deg)", r.flipAngle), &r.flipAngle, nullptr},
        {CONCCTRL_TR, twk::PromptField::real(L"TR (sec)", r.tr), &r.tr, nullptr},
        {CONCCTRL_TE, twk::PromptField::real(L"TE (sec)", r.te), &r.te, nullptr},
        {CONCCTRL_R1, twk::PromptField::real(L"Relaxivity r1 of contrast agent (1/(mM*s))", r.r1), &r.r1, nullptr},
        {CONCCTRL_FW, twk::PromptField::real(L"Tissue water fraction (fw)", r.waterFraction), &r.waterFraction,
         nullptr},
        {CONCCTRL_LIFETIME, twk::PromptField::real(L"Mean intracellular lifetime (sec)", r.lifetime), &r.lifetime,
         nullptr},
        {CONCCTRL_RATE,
         twk::PromptField::real(L"Intracellular relaxation rate without exchange (1/sec)", r.relaxationRate),
         &r.relaxationRate, nullptr},
        {CONCCTRL_MANUAL, twk::PromptField::check(L"Manual", r.manualBaseline != 0), nullptr, &r.manualBaseline},
        {CONCCTRL_BASELINE, twk::PromptField::integer(L"Skip first", r.skipFirst), nullptr, &r.skipFirst},
        {CONCCTRL_BASELINE, twk::PromptField::integer(L"Average next", r.averageNext), nullptr, &r.averageNext},
    };
    std::vector<FIELD> shown;
    std::vector<twk::PromptField> fields;
    for (FIELD& f : all)
      if (controls & f.control) {
        shown.push_back(f);
        fields.push_back(f.field);
      }
    if (!twk::ui().askValues(L"Concentration Conversion", fields)) return false;
    // Snapshot to roll back a rejected entry.
    const VA_CONCCONV before = r;
    for (size_t i = 0; i < shown.size(); ++i) {
      // Check fields store 0 or 1; integer fields round to nearest.
      if (shown[i].real) *shown[i].real = fields[i].number;
      else if (fields[i].kind == twk::PromptField::Kind::Bool) *shown[i].integer = fields[i].number != 0 ? 1 : 0;
      else *shown[i].integer = int32_t(std::llround(fields[i].number));
    }
    // Recomputed because Manual may have just changed which controls apply.
    controls = TW_ConcConvControls(int(r.method), d->tissue, r.manualBaseline != 0);
    const CString problem = TW_ConcConvRangeProblem(r, controls);
    if (!problem.IsEmpty()) {
      twk::ui().messageBox(problem, L"Concentration Conversion", MB_OK | MB_ICONEXCLAMATION);
      // The whole entry is undone and the same prompt shown again.
      r = before;
      continue;
    }
    // Ticking "Manual" opens the baseline counts: ask once more for them.
    if (r.manualBaseline != 0 && before.manualBaseline == 0) continue;
    return true;
  }
}

}  // namespace

// Refuses, with a named error, an initial method out of range or outside mask; works on a copy and
// writes it back only on OK.
bool TW_DlgConcConv(void* /*parent*/, int mask, bool tissue, VA_CONCCONV* record, const DICOMREC* dicom) {
  if (!record) return false;
  if (record->method >= uint32_t(VA_NUM_CONC_METHODS) || !(mask & (1 << record->method))) {
    twk::showNamedError(L"CDlgConcConv::OnInitDialog", L"Invalid Initial Concentration method in the dialog");
    return false;
  }
  TW_CONCCONVDLG d;
  d.methods = TW_ConcConvMethods(mask, tissue);
  d.tissue = tissue;
  d.dicom = dicom;
  d.record = *record;
  // A blood record whose method is 6 cannot be shown: the list does not offer it.
  if (std::find(d.methods.begin(), d.methods.end(), int(record->method)) == d.methods.end()) return false;
  if (tissue) d.record.hct = 0;
  const bool ok = g_concConvView ? g_concConvView(&d) : askConcConv(&d);
  if (ok) *record = d.record;
  return ok;
}

// The index of each list entry is what the lookup receives; the texts, leading spaces included,
// are shown as they stand.
const std::vector<CString>& TW_RelaxivityAgents() {
  static const std::vector<CString> items = {L"Magnevist", L"Omniscan", L"MultiHance",
                                             L"Gadavist",  L"ProHance", L"Dotarem\\ClariScan"};
  return items;
}
const std::vector<CString>& TW_RelaxivityFields() {
  static const std::vector<CString> items = {L"1.5 T", L" 3T", L" 7T"};
  return items;
}
const std::vector<CString>& TW_RelaxivityMedia() {
  static const std::vector<CString> items = {L"Human blood",   L" Human plasma",  L" Bovine blood",
                                             L" Bovine plasma", L" Canine blood", L" Canine plasma"};
  return items;
}

CString TW_RelaxivityText(double r1) { return FmtStr(L"%3.3lf  (1/(mM*s))", r1); }

// The lookup takes agent, medium and field strength in that order, hence fields 0, 2, 1; every
// choice starts on its first entry.
bool TW_DlgRelaxivity(double* r1) {
  if (!r1) return false;
  if (g_relaxivityView) return g_relaxivityView(r1);
  std::vector<twk::PromptField> fields = {twk::PromptField::choice(L"Contrast agent", TW_RelaxivityAgents(), 0),
                                          twk::PromptField::choice(L"Field strength", TW_RelaxivityFields(), 0),
                                          twk::PromptField::choice(L"Medium", TW_RelaxivityMedia(), 0)};
  if (!twk::ui().askValues(L"Contrast Relaxivity Lookup", fields)) return false;
  *r1 = VA_GetContrastRelaxivity(int(fields[0].number), int(fields[2].number), int(fields[1].number));
  return true;
}
