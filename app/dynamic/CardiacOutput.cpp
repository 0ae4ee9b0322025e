// Cardiac output measurement and input-function correction (see CardiacOutput.h).

#include "CardiacOutput.h"

#include <algorithm>
#include <cmath>

#include "AppOptions.h"
#include "CommandTable.h"
#include "ConcConv.h"
#include "DynExpDialogs.h"
#include "FilePickers.h"
#include "InputFunctionCorrection.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "dynamics/InputFunctionCurves.h"
#include "paths/FilePaths.h"

// Seeds the concentration settings with VA_ConcConvStartValues(0) when the global parameters are
// built.
TW_CARDIACOUTPUTPARMS::TW_CARDIACOUTPUTPARMS() { conc = VA_ConcConvStartValues(0); }

// Settings kept between dialog sessions: TW_CardiacOutputOpen copies them into a new state,
// TW_CardiacOutputStore writes them back, and TW_CardiacOutputPlot takes its colours from here.
TW_CARDIACOUTPUTPARMS g_CardiacOutputParms;

namespace {

// Source names handed to showNamedError, so each error text appears under the step that raised it.
constexpr const wchar_t* kCorrectName = L"CDlgCardiacOutput::OnBnClickedIfCorrect";
constexpr const wchar_t* kSaveName = L"CDlgCardiacOutput::IfSave";
constexpr const wchar_t* kEstimateName = L"CDlgCardiacOutput::OnBnClickedEstimateCO";
constexpr const wchar_t* kLoadName = L"CDlgCardiacOutput::OnBnClickedLoad";

// Runs the dialog on a state; while it is empty, TW_DlgCardiacOutput returns false without showing
// anything.
TW_CARDIACOUTPUTVIEW g_view;

// Copies n values out of an array the library allocated, then hands the pointer's address to
// pf_free; the result is empty when the array is null or n is not positive.
template <class T>
std::vector<double> adopt(T** values, int n) {
  std::vector<double> out;
  if (*values && n > 0) out.assign(*values, *values + n);
  pf_free(values);
  return out;
}

// Entries equal to 1e60 are skipped, as the plot skips them; an empty or fully skipped curve gives
// -1e60.
double largest(const std::vector<double>& v) {
  double m = -1e60;
  for (double x : v)
    if (x != 1e60) m = std::max(m, x);
  return m;
}

// The curve converted with the dialog's blood attributes and record; empty when it fails.
std::vector<double> converted(const TW_CARDIACOUTPUT& s, const std::vector<double>& signal) {
  // VA_TacToConc works in place, so the copy keeps the stored signal unchanged.
  std::vector<double> c = signal;
  if (c.empty() || !VA_TacToConc(&s.blood, &s.concConv, c.data(), int(c.size()))) return {};
  return c;
}

// Values with magnitude below 1e-100 count as zero; the gamma fit, the first pass and the
// correction all need the curve to start there.
bool firstValueIsZero(const std::vector<double>& c) { return !c.empty() && std::fabs(c[0]) < 1e-100; }

}  // namespace

void TW_SetCardiacOutputView(TW_CARDIACOUTPUTVIEW view) { g_view = std::move(view); }

const std::vector<CString>& TW_CardiacOutputMethods() {
  static const std::vector<CString> items = {L"Shift whole curve vertically",
                                             L"Shift pre-contrast timepoints (S0) vertically", L"Adjust flip angle"};
  return items;
}

// Starts a new state from the stored settings; the curves stay empty until a file is loaded.
void TW_CardiacOutputOpen(TW_CARDIACOUTPUT* s) {
  const TW_CARDIACOUTPUTPARMS& p = g_CardiacOutputParms;
  s->gammaPrecision = p.gammaPrecision;
  s->coPrecision = p.coPrecision;
  s->blood.t1 = p.bloodT1;
  s->concConv = p.conc;
}

// Converts the original, corrected and first-pass signals; only the original decides the result,
// which is also true when nothing is loaded.
bool TW_CardiacOutputConvert(TW_CARDIACOUTPUT* s) {
  s->conc = converted(*s, s->signal);
  s->corrConc = converted(*s, s->corrSignal);
  s->firstConc = converted(*s, s->firstSignal);
  return !s->Loaded() || !s->conc.empty();
}

// Clears the old fit first, so any failure leaves no fit. The iteration count is gammaPrecision
// times 1000; a precision of 5 gives 5000.
bool TW_CardiacOutputGammaFit(TW_CARDIACOUTPUT* s) {
  s->gamma.clear();
  s->gammaTimes.clear();
  if (s->conc.empty() || !firstValueIsZero(s->conc)) return false;
  double *fit = nullptr, *fitTimes = nullptr;
  int count = 0;
  if (!VA_InputFunctionGammaVariateFit2(s->gammaPrecision * 1000, s->conc.data(), s->times.data(), int(s->times.size()),
                                        s->recirculationStart, nullptr, 1.0, &fit, &fitTimes, &count, false))
    return false;
  s->gamma = adopt(&fit, count);
  s->gammaTimes = adopt(&fitTimes, count);
  return true;
}

// Needs a gamma fit and a loaded signal. The signal is converted with callbacks prepared from the
// blood attributes and conversion record, the first-pass curve is cut from it, and the result is
// converted back into firstSignal with the same info array.
bool TW_CardiacOutputFirstPass(TW_CARDIACOUTPUT* s) {
  s->firstConc.clear();
  s->firstTimes.clear();
  s->firstSignal.clear();
  if (s->gamma.empty() || !s->Loaded()) return false;
  VA_PrepareSigToConcCallbacks(&s->blood, &s->concConv);
  const int n = int(s->signal.size());
  std::vector<double> temporary(static_cast<size_t>(n));
  double info[3] = {1, 0, 0};
  VA_clbkConvertSigToConc(s->signal.data(), n, temporary.data(), info);
  // The same zero start the gamma fit requires; otherwise nothing is stored.
  if (!firstValueIsZero(temporary)) return false;
  double* times = nullptr;
  int count = 0;
  double* pass = VA_GetFirstPassCurve(temporary.data(), s->times.data(), n, s->recirculationStart, s->gamma.data(),
                                      s->gammaTimes.data(), int(s->gamma.size()), &times, &count);
  if (!pass) return false;
  s->firstConc = adopt(&pass, count);
  s->firstTimes = adopt(&times, count);
  // firstSignal is sized before the conversion writes count values into it.
  s->firstSignal.assign(s->firstConc.size(), 0.0);
  VA_clbkConvertConcToSig(s->firstConc.data(), count, s->firstSignal.data(), info);
  return true;
}

// The order matters: the gamma fit reads conc from the conversion, and the first pass reads the
// gamma fit.
void TW_CardiacOutputRefresh(TW_CARDIACOUTPUT* s) {
  TW_CardiacOutputConvert(s);
  TW_CardiacOutputGammaFit(s);
  TW_CardiacOutputFirstPass(s);
}

CString TW_CardiacOutputValueName(const TW_CARDIACOUTPUT& s) {
  return s.concConv.method == 0 ? CString(L"Signal") : CString(L"Whole blood concentration (mmol/L)");
}

// With a null or empty path the user picks a file; cancelling returns false and leaves the state
// as it was.
bool TW_CardiacOutputLoad(TW_CARDIACOUTPUT* s, const wchar_t* path) {
  CString file(path ? path : L"");
  if (file.IsEmpty()) {
    CString extension;
    int filterIndex = 0;
    if (!TW_GetFileLoadName(TW_FILTER_INPUT_FUNCTION, &TW_EditOptions().tacLoadFolder, &filterIndex, &extension, &file))
      return false;
  }
  // Read into new arrays: the curves in the dialog stay until the file has been read.
  CString header;
  double *times = nullptr, *values = nullptr;
  int count = 0;
  if (!PR_LoadTacFile(file.GetString(), &header, &times, &count, &values, true)) return false;
  std::vector<double> t = adopt(&times, count), v = adopt(&values, count);
  // Only the ends are compared: times {0, 2} pass, while a single point or {5, 5} is rejected with
  // a message.
  if (t.size() < 2 || !(t.back() > t.front())) {
    twk::showNamedError(kLoadName, L"The input function needs at least two time points with increasing times");
    return false;
  }
  s->signal = std::move(v);
  s->times = std::move(t);
  // Every derived curve of the previous file is cleared, so none is drawn against the new times.
  for (std::vector<double>* curve : {&s->conc, &s->gamma, &s->gammaTimes, &s->corrSignal, &s->corrTimes, &s->corrConc,
                                     &s->firstConc, &s->firstTimes, &s->firstSignal})
    curve->clear();
  s->caption = L"Cardiac Output Measurement and Correction: " + file;
  double start = 0;
  // When no recirculation start is found, the last time point is used.
  s->recirculationStart = VA_TacDetermineRicirculationStart(s->signal.data(), s->times.data(), int(s->times.size()), &start)
                              ? start
                              : s->times.back();
  // Method 0 is the one TW_CardiacOutputValueName names "Signal".
  s->concConv.method = 0;
  TW_CardiacOutputRefresh(s);
  return true;
}

bool TW_CardiacOutputAttributes(TW_CARDIACOUTPUT* s, void* parent) {
  // Refresh runs whether or not the dialog changed anything; the return value is the dialog's own
  // result.
  const bool changed = TW_DlgTissueProp(parent, 4, &s->blood);
  TW_CardiacOutputRefresh(s);
  return changed;
}

bool TW_CardiacOutputConcentration(TW_CARDIACOUTPUT* s, void* parent) {
  const bool changed = TW_DlgConcConv(parent, 511, false, &s->concConv, nullptr);
  TW_CardiacOutputRefresh(s);
  return changed;
}

// A failed detection keeps the current start; the conversion is not rerun because its settings did
// not change.
void TW_CardiacOutputFindRecirculation(TW_CARDIACOUTPUT* s) {
  double start = 0;
  if (s->Loaded() && VA_TacDetermineRicirculationStart(s->signal.data(), s->times.data(), int(s->times.size()), &start))
    s->recirculationStart = start;
  TW_CardiacOutputGammaFit(s);
  TW_CardiacOutputFirstPass(s);
}

bool TW_CardiacOutputClick(TW_CARDIACOUTPUT* s, const TW_PANE_RECT& frame, int x, int y) {
  if (!s->Loaded() || x < frame.left || x >= frame.right || y < frame.top || y >= frame.bottom) return false;
  const double first = s->times.front(), last = s->times.back();
  // A pane one pixel wide would divide by zero below.
  if (frame.right - 1 - frame.left <= 0) return false;
  // Linear map from pixel to time: with left 0, right 101 and times 0 to 50, x = 50 gives 50 /
  // (100 / 50) = 25.
  s->recirculationStart = first + (x - frame.left) / ((frame.right - 1 - frame.left) / (last - first));
  TW_CardiacOutputGammaFit(s);
  TW_CardiacOutputFirstPass(s);
  return true;
}

bool TW_CardiacOutputEstimate(TW_CARDIACOUTPUT* s, CString* text) {
  if (s->conc.empty()) {
    twk::showNamedError(kEstimateName, L"Original input function is not present");
    return false;
  }
  if (s->gamma.empty()) {
    twk::showNamedError(kEstimateName, L"Gamma variate fit is not present");
    return false;
  }
  double perSecond = 0;
  if (!VA_CalculateCardiacOutput(s->gammaPrecision * 1000, s->conc.data(), s->times.data(), int(s->times.size()),
                                 s->recirculationStart, s->dose, &perSecond))
    return false;
  // The library gives a rate per second; times 60 gives per minute, so 0.1 becomes 6, written as
  // "6.00".
  s->estimatedCO = perSecond * 60;
  if (text) *text = FmtStr(L"%4.2lf", s->estimatedCO);
  return true;
}

// The checks run in order and the first failing one shows its message; dose and actual CO must
// have magnitude of at least 1e-100.
bool TW_CardiacOutputCorrect(TW_CARDIACOUTPUT* s) {
  if (s->conc.empty()) {
    twk::showNamedError(kCorrectName, L"Original input function is not present");
    return false;
  }
  if (!firstValueIsZero(s->conc)) {
    twk::showNamedError(kCorrectName, L"Unsuitable concentration conversion");
    return false;
  }
  if (std::fabs(s->dose) < 1e-100) {
    twk::showNamedError(kCorrectName, L"Invalid dose is specified");
    return false;
  }
  if (std::fabs(s->actualCO) < 1e-100) {
    twk::showNamedError(kCorrectName, L"Invalid Cardiac Output is specified");
    return false;
  }
  if (s->gamma.empty()) {
    twk::showNamedError(kCorrectName, L"Gamma variate fit is not present");
    return false;
  }
  // Cleared before the library call, so any failure below leaves no corrected curve.
  s->corrSignal.clear();
  s->corrTimes.clear();
  s->corrConc.clear();
  VA_IFCOPARM parm;
  parm.method = s->method;
  parm.dose = s->dose;
  parm.cardiacOutput = s->actualCO;
  parm.shiftLimit = 0.9;
  parm.flipLimit = 0.6;
  parm.precision = s->coPrecision;
  parm.iterations = s->gammaPrecision * 1000;
  double* times = nullptr;
  int count = 0;
  double* corrected =
      VA_InputFunctionCardiacOutputCorrection(&parm, s->signal.data(), s->times.data(), int(s->times.size()), &s->blood,
                                              &s->concConv, s->recirculationStart, &times, &count, true);
  // Times and values come back as separate arrays of count entries.
  if (!corrected) return false;
  std::vector<double> signal = adopt(&corrected, count), at = adopt(&times, count);
  // The corrected signal is converted with the current attributes; if that fails, none of the
  // three corrected curves is stored.
  std::vector<double> conc = converted(*s, signal);
  if (conc.empty()) return false;
  s->corrSignal = std::move(signal);
  s->corrTimes = std::move(at);
  s->corrConc = std::move(conc);
  return true;
}

bool TW_CardiacOutputSave(const TW_CARDIACOUTPUT& s, bool corrected, const wchar_t* path) {
  // The values and their times are taken from the same pair, and their sizes must match.
  const std::vector<double>& curve = corrected ? s.corrConc : s.conc;
  const std::vector<double>& times = corrected ? s.corrTimes : s.times;
  if (curve.empty() || curve.size() != times.size()) {
    twk::showNamedError(kSaveName, corrected ? L"Corrected input function is not present"
                                             : L"Original input function is not present");
    return false;
  }
  CString file(path ? path : L"");
  if (file.IsEmpty()) {
    CString extension;
    int filterIndex = 0;
    if (!TW_GetFileSaveName(TW_FILTER_TAC, &TW_EditOptions().tacLoadFolder, &filterIndex, &extension, &file))
      return false;
  }
  // The file's title name is passed along with the times and values; the header is null.
  if (!VA_SaveTacFile(file.GetString(), nullptr, PR_GetFileTitleName(file.GetString()).GetString(), int(curve.size()),
                      times.data(), curve.data())) {
    twk::showNamedError(kSaveName, L"Failed to save Input Function file");
    return false;
  }
  return true;
}

CString TW_CardiacOutputStatsText(const TW_CARDIACOUTPUT& s) {
  CString text = FmtStr(L"Dose = %4.2lf\n", s.dose);
  text += FmtStr(L"Recirculation start = %5.2lf\n", s.recirculationStart);
  text += FmtStr(L"Estimated CO = %4.2lf L\\min\n", s.estimatedCO);
  // Peaks come from largest, so entries equal to 1e60 are left out.
  if (s.Loaded()) text += FmtStr(L"Signal peak = %7.3lf\n", largest(s.signal));
  if (!s.conc.empty()) {
    CString name;
    VA_GetConcentrationName(int(s.concConv.method), &name);
    text += FmtStr(L"{ %s } Concentration peak = %6.2lf mmol\\L\n", name.GetString(), largest(s.conc));
  }
  return text;
}

bool TW_CardiacOutputStats(const TW_CARDIACOUTPUT& s) {
  // The statistics text is handed to PR_NotepadExeOpenString together with the options' temp
  // folder.
  return PR_NotepadExeOpenString(TW_Options().tempFolder, TW_CardiacOutputStatsText(s).GetString());
}

void TW_CardiacOutputStore(const TW_CARDIACOUTPUT& s) {
  TW_CARDIACOUTPUTPARMS& p = g_CardiacOutputParms;
  p.conc = s.concConv;
  p.bloodT1 = s.blood.t1;
  p.gammaPrecision = s.gammaPrecision;
  p.coPrecision = s.coPrecision;
}

TW_CARDIACOUTPUTPLOT TW_CardiacOutputPlot(const TW_CARDIACOUTPUT& s, const TW_PANE_RECT& pane) {
  TW_CARDIACOUTPUTPLOT plot;
  const TW_CARDIACOUTPUTPARMS& colours = g_CardiacOutputParms;
  plot.scene.fillBackground = true;
  plot.scene.background = colours.background;
  TW_DrawPaneGrid(pane, &plot.scene);
  // Background and grid are drawn even without a file; curves, labels and marker need one.
  if (!s.Loaded()) return plot;
  struct SHOWN {
    bool on;
    const std::vector<double>* values;
    const std::vector<double>* times;
    COLORREF colour;
    bool markers;
  };
  // Measured curves get markers in their own colour; for fitted curves 0xFFFFFFFF is passed in
  // place of a marker colour.
  const SHOWN curves[] = {
      {s.showUncorrected, &s.conc, &s.times, colours.uncorrected, true},
      {s.showGamma, &s.gamma, &s.gammaTimes, colours.gammaFit, false},
      {s.showCorrection, &s.corrConc, &s.corrTimes, colours.corrected, true},
      {s.showFirstPass, &s.firstConc, &s.firstTimes, colours.firstPass, false},
  };
  // The range covers only curves that are switched on, skipping 1e60 entries; with nothing shown
  // lo stays above hi and the check below returns.
  double lo = 1e60, hi = -1e60;
  for (const SHOWN& c : curves) {
    if (!c.on || c.values->empty()) continue;
    for (double v : *c.values)
      if (v != 1e60) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
  }
  // Without an offset a positive minimum is lowered to zero: values from 2 to 8 give an axis from
  // 0 to 8.
  if (!s.offset && lo > 0) lo = 0;
  // Written as a negated comparison, so a NaN range also returns the plot with its grid only.
  if (!(hi - lo >= 1e-100)) return plot;
  plot.low = lo;
  plot.high = hi;
  const double first = s.times.front(), last = s.times.back();
  for (int i = 0; i < 6; ++i) {
    // Six labels at fifths of the range: 0 to 8 gives 0, 1.6, 3.2, 4.8, 6.4, 8; times are measured
    // from the first time point.
    plot.values[i] = FmtStr(L"%8.4lf", lo + i * (hi - lo) / 5);
    plot.times[i] = FmtStr(L"%6.2lf %s", i * (last - first) / 5, L"s");
  }
  for (const SHOWN& c : curves) {
    // A curve whose values and times differ in length is skipped rather than drawn.
    if (!c.on || c.values->empty() || c.values->size() != c.times->size()) continue;
    // The range goes in by pointer, so each curve starts from fresh copies of lo and hi.
    double yMin = lo, yMax = hi;
    TW_DrawPaneTac(&plot.scene, &yMin, &yMax, pane, c.values->data(), c.times->data(), int(c.values->size()), c.colour,
                   c.markers ? c.colour : 0xFFFFFFFF, colours.background, 3, nullptr, 0, true);
  }
  plot.marker = true;
  // The recirculation start mapped linearly from time to a pixel column across the pane.
  plot.markerX = int(std::lround(pane.left + (pane.right - pane.left) / (last - first) * (s.recirculationStart - first)));
  plot.scene.lines.push_back({plot.markerX, pane.top, plot.markerX, pane.bottom, TW_RECIRCULATION_MARKER});
  return plot;
}

bool TW_DlgCardiacOutput() {
  // Each opening starts from a new state seeded with the stored settings.
  TW_CARDIACOUTPUT state;
  TW_CardiacOutputOpen(&state);
  return g_view ? g_view(&state) : false;
}

// "Cardiac Output Measurement and Correction" (a command of the main frame).
TW_COMMAND_BINDINGS(cardiac_output) {
  // The dialog's result is not used by the command.
  TW_BindOperation("CDlgCardiacOutput", [](const TW_COMMAND_CALL&) { TW_DlgCardiacOutput(); });
}
