/*
 * Computes a kidney's GFR from the documents of one case folder. TW_DlgPalvenGFR fills a
 * CDlgPalvenGFR from the shared g_PalvenGfr, derives the document paths from the folder and side,
 * and hands the dialog to the installed window or to the askPalven prompt. CalculateGfr gets the
 * cortex and medulla volumes from the anatomy document and the three concentration curves through
 * GetConc. It then turns the aorta's blood curve into plasma, fits the three-compartment model and
 * shows the report through TW_DlgGfrResult. GetConc loads its documents again on each call.
 */
#include "PalvenGfr.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "CurveViewer.h"
#include "DocMessages.h"
#include "DocumentFile.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "FilePickers.h"
#include "KidneyGfr.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "renal/DceConcentration.h"
#include "renal/GfrModels.h"
#include "renal/KidneyPhases.h"
#include "roi/RoiComponents.h"
#include "volops/VolumeOperations.h"
#include "volume/Frame.h"

TW_PALVENGFR g_PalvenGfr;

namespace {

// These are the windows installed by the two setters. While a window is empty, the commands fall
// back to askPalven and askResult.
TW_PALVENGFRVIEW g_palvenView;
TW_GFRRESULTVIEW g_resultView;

const wchar_t* kGetConc = L"CDlgPalvenGFR::GetConc";
const wchar_t* kMass = L"GetCortexMedullaMass";

bool stop(const wchar_t* name, const CString& text) {
  twk::doc::message(name, text);
  return false;
}

// A document loaded without a view, deleted on every way out.
using DocPtr = std::unique_ptr<CDrawDoc>;

// The returned pointer owns the document, so every early return in a caller deletes it. Layer
// pointers taken from the document stay valid only while this pointer lives.
DocPtr load(const CString& path) { return DocPtr(TW_LoadDocumentNoView(path, false)); }

CString layerName(const CVol* vol) { return vol ? PR_GetFileTitleName(vol->name) : CString(); }

// The one inversion time of all time points; false when they differ (or none is given).
bool constInversionTime(const CVol* vol, double* ti) {
  // A volume without dynamic records gives false. Every later time point must match the first
  // within a tolerance relative to its size; for 300 that is 300 × 1e-9 = 3e-7. *ti is written
  // even when the value is not positive, and the answer is then false.
  if (!vol->dyn || vol->T() < 1) return false;
  const double first = vol->dyn[0].inversionTime;
  for (int t = 1; t < vol->T(); ++t)
    if (std::fabs(vol->dyn[t].inversionTime - first) > 1e-9 * std::max(1.0, std::fabs(first))) return false;
  *ti = first;
  return first > 0;
}

using ArrayHolder = twk::PfHolder<double>;

double peakOf(const double* v, int n) {
  // With n of 0, -1e300 comes back, which never trips the 25 mmol/L check in CalculateGfr.
  double m = -1e300;
  for (int i = 0; i < n; ++i) m = std::max(m, v[i]);
  return m;
}

bool askPalven(CDlgPalvenGFR* d) {
  TW_PALVENGFR& v = d->values;
  // The fields are read back by position below, so their order here must stay in step with the
  // indices f[0] to f[11].
  std::vector<twk::PromptField> f = {
      twk::PromptField::string(L"Case folder", v.caseFolder),
      twk::PromptField::string(L"Kidney slice with ROI", v.kidneyPerfusion),
      twk::PromptField::string(L"Aorta slice with ROI", v.aortaPerfusion),
      twk::PromptField::string(L"Kidney slice registered", v.kidneyPd),
      twk::PromptField::string(L"Aorta slice with ROI", v.aortaPd),
      twk::PromptField::string(L"Cortex and Medulla ROIs", v.anatomy),
      twk::PromptField::real(L"Specific relaxivity  (L/(mmol*sec))", v.relaxivity),
      twk::PromptField::integer(L"Baseline (pre-contrast) frames [Start,End]", v.baselineStart),
      twk::PromptField::integer(L"Baseline (pre-contrast) frames [Start,End]", v.baselineEnd),
      twk::PromptField::check(L"Use standard T1 (cortex=950 ms, medulla=1250 ms, blood=1500 ms)", v.useStandardT1),
      twk::PromptField::check(L"Use Cortex\\Medulla 2:1 mass ratio", v.massRatio21),
      twk::PromptField::check(L"Weight cost by Cortex and Medulla volume  (uncheck for equal weights)",
                              v.weightByVolume)};
  f[6].minimum = 0;
  f[6].maximum = 100;
  // Both baseline frame numbers take the range 0 to 1000. They come back as doubles and are
  // truncated to int.
  f[7].minimum = f[8].minimum = 0;
  f[7].maximum = f[8].maximum = 1000;
  if (!twk::ui().askValues(L"PALVEN GFR Calculation", f)) return false;
  v.caseFolder = f[0].text;
  v.kidneyPerfusion = f[1].text;
  v.aortaPerfusion = f[2].text;
  v.kidneyPd = f[3].text;
  v.aortaPd = f[4].text;
  v.anatomy = f[5].text;
  v.relaxivity = f[6].number;
  v.baselineStart = int(f[7].number);
  v.baselineEnd = int(f[8].number);
  v.useStandardT1 = f[9].number != 0;
  v.massRatio21 = f[10].number != 0;
  v.weightByVolume = f[11].number != 0;
  // The fallback presses "GFR" once. Its result is not passed on, so true here means only that the
  // values were accepted.
  d->CalculateGfr();
  return true;
}

bool askResult(const TW_GFRRESULT& r) {
  // True only when the message box is closed with OK. Cancel gives false, and so the report is not
  // copied to the clipboard.
  return twk::ui().messageBox(r.report, L"GFR ", MB_OKCANCEL) == IDOK;
}

}  // namespace

void TW_SetPalvenGfrView(TW_PALVENGFRVIEW view) { g_palvenView = std::move(view); }
void TW_SetGfrResultView(TW_GFRRESULTVIEW view) { g_resultView = std::move(view); }

void CDlgPalvenGFR::DerivePaths() {
  // Every path is rebuilt from the case folder. Both sides use the same aorta documents; the
  // kidney documents take the "LK_" or "RK_" prefix of the side.
  const CString& folder = values.caseFolder;
  const CString side = rightKidney ? L"RK_" : L"LK_";
  values.aortaPerfusion = PR_JoinPath(folder, L"AS_PERF_WithROI.twk");
  values.aortaPd = PR_JoinPath(folder, L"AS_PD.twk");
  values.anatomy = PR_JoinPath(folder, side + L"AnatomyRegistered.twk");
  values.kidneyPerfusion = PR_JoinPath(folder, side + L"PERF_CtxMdl.twk");
  values.kidneyPd = PR_JoinPath(folder, side + L"PDtoPERF.twk");
}

bool CDlgPalvenGFR::GetConc(int which, CString* title, double** concentration, double** times, int* n,
                            double* t1) const {
  const bool aorta = which == 2;
  const TW_PALVENGFR& v = values;
  static const wchar_t* const titles[] = {L"Cortex concentration", L"Medulla concentration", L"Blood concentration"};
  // Standard T1 values in seconds for cortex, medulla and blood, indexed by which like the titles.
  static const double standard[] = {0.95, 1.25, 1.5};
  if (which < 0 || which > 2) return false;
  if (title) *title = titles[which];
  // perfDoc lives to the end of the function, so vol and roi, which point into it, stay valid
  // through the conversion.
  DocPtr perfDoc = load(aorta ? v.aortaPerfusion : v.kidneyPerfusion);
  if (!perfDoc)
    return stop(kGetConc, aorta ? L"Failed to load Aorta slice Perfusion document"
                                : L"Failed to load Kidney slice Perfusion document");
  CDrawSet* set = perfDoc->GetActiveSet();
  if (!set) return false;
  CVol *vol = nullptr, *roi = nullptr;
  // The aorta takes the set's working volume and ROI. The kidney takes the working volume and
  // layer 1 or 2, whose file title must be exactly "CORTEX" or "MEDULLA".
  if (aorta) {
    if (!set->WorkVolSIandROI(false, false, true, &vol, &roi)) return false;
  } else {
    vol = set->WorkVolSI();
    if (!vol) return false;
    roi = set->GetLayerVol(which == 0 ? 1 : 2);
    if (!roi || layerName(roi) != (which == 0 ? L"CORTEX" : L"MEDULLA")) return stop(kGetConc, L"Unexpected Layer name");
  }
  double ti = 0;
  if (!constInversionTime(vol, &ti)) return stop(kGetConc, L"Constant Inversion time is expected");
  double t1Used = 0;
  double* conc = nullptr;
  // With standard T1, no PD document is read: the PD arguments are null and the tissue's standard
  // T1 is passed. Otherwise T1 is passed as 0 together with the PD volume and the perfusion ROI.
  // In both cases, t1Used receives the T1 the conversion applied.
  if (v.useStandardT1) {
    conc = VA_CalConcDCE(nullptr, nullptr, nullptr, nullptr, standard[which], vol->frame, vol->Dim(), roi->frame,
                         roi->Dim(), v.baselineStart, v.baselineEnd, v.relaxivity, ti, &t1Used, true);
  } else {
    DocPtr pdDoc = load(aorta ? v.aortaPd : v.kidneyPd);
    if (!pdDoc)
      return stop(kGetConc, aorta ? L"Failed to load Aorta slice Proton Density document"
                                  : L"Failed to load Kidney slice Proton Density document");
    CDrawSet* pdSet = pdDoc->GetActiveSet();
    if (!pdSet) return false;
    CVol* pd = nullptr;
    bool match = false;
    // For the aorta, the PD volume must match the perfusion volume. For the kidney, the PD
    // document's ROI must match the perfusion ROI.
    if (aorta) {
      pd = pdSet->WorkVolSI();
      if (!pd) return false;
      if (!pd->IsMatchingVolume(vol, 1e60, &match) || !match)
        return stop(kGetConc, L"Aorta Slice incompatible PD and Perfusion data");
    } else {
      CVol* pdRoi = nullptr;
      if (!pdSet->WorkVolSIandROI(false, false, true, &pd, &pdRoi)) return false;
      if (!pdRoi->IsMatchingVolume(roi, 1e60, &match) || !match)
        return stop(kGetConc, L"Kidney Slice PD volume should be registered to Perfusion");
    }
    conc = VA_CalConcDCE(pd->frame, pd->Dim(), roi->frame, roi->Dim(), 0.0, vol->frame, vol->Dim(), roi->frame,
                         roi->Dim(), v.baselineStart, v.baselineEnd, v.relaxivity, ti, &t1Used, true);
  }
  if (!conc) return false;
  double* when = nullptr;
  // A failed time read frees the curve. Below, each output the caller did not request is freed
  // instead of handed out.
  if (!vol->GetDynamicDimension(nullptr, nullptr, &when, true)) {
    pf_free(&conc);
    return false;
  }
  if (concentration) *concentration = conc; else pf_free(&conc);
  if (times) *times = when; else pf_free(&when);
  if (n) *n = vol->T();
  if (t1) *t1 = t1Used;
  return true;
}

bool CDlgPalvenGFR::DisplayConcentration(int which) const {
  ArrayHolder ct, at, curve, times;
  int nc = 0, na = 0, n = 0;
  if (!GetConc(0, nullptr, nullptr, &ct.p, &nc, nullptr) || !GetConc(2, nullptr, nullptr, &at.p, &na, nullptr))
    return false;
  CString title;
  double t1 = 0;
  if (!GetConc(which, &title, &curve.p, &times.p, &n, &t1)) return false;
  // ct and at receive the kidney and aorta time points, and the displayed curve is shifted by the
  // earlier first time of the two. Example: a kidney series from 12 s and an aorta series from 10
  // s give a shift of 10, so the kidney times start at 2 s.
  const double shift = std::min(ct.p[0], at.p[0]);
  for (int i = 0; i < n; ++i) times.p[i] -= shift;
  const double* curves[1] = {curve.p};
  TW_CURVEVIEWER viewer;
  // The T1 is shown in ms, rounded: 0.95 s gives "T1o = 950 ms".
  viewer.title = FmtStr(L"%s (T1o = %u ms)", title.GetString(), unsigned(std::lround(t1 * 1000)));
  viewer.valueName = L"Concentration (mmol/L)";
  viewer.argName = L"Time (sec)";
  viewer.curves = curves;
  viewer.count = 1;
  viewer.x = times.p;
  viewer.n = n;
  return TW_DlgViewCurves(viewer);
}

bool GetCortexMedullaMass(const wchar_t* path, double* cortex, double* medulla) {
  DocPtr doc = load(path);
  if (!doc) return stop(kMass, L"Failed to load Anatomy Segmentation module");
  CDrawSet* set = doc->GetActiveSet();
  if (!set || set->NumLayers() != 3) return stop(kMass, L"Exactly three raster layers should be present");
  CVol* vol = set->GetBaseVol();
  CVol* a = set->GetLayerVol(1);
  CVol* r = set->GetLayerVol(2);
  if (!vol || !a || !r) return false;
  // The base volume and layers 1 and 2 all go to the segmentation. Both the base volume and layer
  // 2 must have more than one time point.
  if (vol->T() == 1) return stop(kMass, L"4D volume is required");
  if (r->T() == 1) return stop(kMass, L"4D ROI is required");
  FramePtr c, m;
  {
    // c and m are read only after this block closes and the hand-off objects are destroyed.
    FrameHandOff cs(c), ms(m);
    if (!VA_SegmentCtxMdl_FromArterEqilib(a->frame, a->Dim(), 0, vol->frame, vol->Dim(), 0, r->frame, r->Dim(), 0, cs,
                                          ms))
      return false;
  }
  int64_t nc = 0, nm = 0;
  VA_RoiNumVox(c.get(), -1, -1, &nc);
  VA_RoiNumVox(m.get(), -1, -1, &nm);
  // 0.001 turns cubic millimetres into millilitres. Example: voxels of 1 × 1 × 2 and 5000 cortex
  // voxels give 5000 × 0.002 = 10 mL.
  const double voxelMl = vol->Vx() * vol->Vy() * vol->Vz() * 0.001;
  if (cortex) *cortex = double(nc) * voxelMl;
  if (medulla) *medulla = double(nm) * voxelMl;
  return true;
}

bool TW_GFRRESULT::ShowFit(int which) const {
  const double* measured = which == 0 ? cortex : medulla;
  const double* fitted = which == 0 ? cortexFit : medullaFit;
  ArrayHolder t, m, f;
  int n = 0;
  // Measured curves lie on the kidney times and fitted curves on the aorta times, so both are
  // resampled onto the interval they share before they are drawn together.
  if (!PR_ResampleCommonInterval(measured, kidneyTimes, kidneyCount, fitted, aortaTimes, aortaCount, &t.p, &m.p, &f.p,
                                 &n))
    return false;
  const double* curves[2] = {m.p, f.p};
  TW_CURVEVIEWER viewer;
  viewer.title = which == 0 ? L"Cortex model fit" : L"Medulla model fit";
  viewer.valueName = L"Concentation (mmol/L)";
  viewer.argName = L"time (sec)";
  viewer.curves = curves;
  viewer.count = 2;
  viewer.x = t.p;
  viewer.n = n;
  return TW_DlgViewCurves(viewer);
}

bool TW_DlgGfrResult(const TW_GFRRESULT& result) {
  return g_resultView ? g_resultView(result) : askResult(result);
}

bool CDlgPalvenGFR::CalculateGfr() const {
  double cortexMl = 0, medullaMl = 0;
  if (!GetCortexMedullaMass(values.anatomy, &cortexMl, &medullaMl)) return false;
  ArrayHolder ctx, mdl, aorta, kt, at;
  int nk = 0, nm = 0, na = 0;
  if (!GetConc(0, nullptr, &ctx.p, &kt.p, &nk, nullptr)) return false;
  if (!GetConc(1, nullptr, &mdl.p, nullptr, &nm, nullptr)) return false;
  if (!GetConc(2, nullptr, &aorta.p, &at.p, &na, nullptr)) return false;
  // The medulla curve is paired with the cortex's time points, so a count mismatch stops the
  // calculation, with no message.
  if (nm != nk) return false;
  const double peak = std::max({peakOf(ctx.p, nk), peakOf(mdl.p, nk), peakOf(aorta.p, na)});
  // A peak concentration above 25 mmol/L asks for confirmation, and No ends the calculation.
  if (peak > 25.0 && !twk::askYesNo(FmtStr(L"Maximum concentration is  %8.1lf mmol/L.\nProceed?", peak))) return false;
  // The aorta gives the blood's concentration; the glomeruli filter its plasma. The dialog has no
  // haematocrit: an adult's is taken, and the report says which.
  const double hct = twk::kidney::kDefaultHaematocrit;
  std::vector<double> plasma(aorta.p, aorta.p + na);
  // Blood to plasma is C_p = C_b / (1 - 0.42); for example, a blood value of 2.9 gives 2.9 / 0.58
  // = 5.0. Undefined samples are left as they are.
  for (double& c : plasma)
    if (!twk::isUndefinedReal(c)) c /= 1 - hct;
  // The fit runs in mode 2, with the cost weighted by tissue volume when weightByVolume is set.
  // Only the two fitted curves and the report are requested, not the GFR value or residual.
  const JZ3CPARM parms{2, values.weightByVolume};
  ArrayHolder fc, fm;
  CString report;
  if (!VA_JZ3C_ModelFit(&parms, at.p, na, plasma.data(), kt.p, nk, ctx.p, mdl.p, cortexMl, medullaMl, nullptr, &fc.p,
                        &fm.p, &report, nullptr, true))
    return false;
  report.AppendFormat(L"Haematocrit = %.2f (the aorta's blood concentration taken to plasma)\r\n", hct);
  // The result only borrows the holders' arrays, which are freed when this function returns. The
  // result window is run before that happens.
  TW_GFRRESULT result;
  result.report = report;
  result.cortex = ctx.p;
  result.medulla = mdl.p;
  result.kidneyTimes = kt.p;
  result.kidneyCount = nk;
  result.cortexFit = fc.p;
  result.medullaFit = fm.p;
  result.aortaTimes = at.p;
  result.aortaCount = na;
  // The report reaches the clipboard only on OK, but true is returned either way.
  if (TW_DlgGfrResult(result)) PR_CopyStrToClipboard(report.GetString());
  return true;
}

bool TW_DlgPalvenGFR(bool rightKidney) {
  // An empty case folder is asked for first; cancelling that prompt ends the command before the
  // dialog opens.
  if (g_PalvenGfr.caseFolder.IsEmpty()) {
    CString folder;
    if (!TW_SpecifyFolder(&folder)) return false;
    g_PalvenGfr.caseFolder = folder;
  }
  CDlgPalvenGFR d;
  d.values = g_PalvenGfr;
  d.rightKidney = rightKidney;
  // The paths are derived after the side is set and overwrite the stored ones. g_PalvenGfr takes
  // the dialog's values only on OK, so cancelling keeps the previous folder and settings.
  d.DerivePaths();
  const bool ok = g_palvenView ? g_palvenView(&d) : askPalven(&d);
  if (ok) g_PalvenGfr = d.values;
  return ok;
}
