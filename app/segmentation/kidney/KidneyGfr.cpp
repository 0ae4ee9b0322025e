#include "KidneyGfr.h"

#include <cmath>
#include <vector>

#include "ConcConv.h"
#include "CurveViewer.h"
#include "DocMessages.h"
#include "DrawSet.h"
#include "DynExpDialogs.h"
#include "KineticModelHost.h"
#include "OperationHelpers.h"
#include "Prompts.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "paths/ValueText.h"
#include "renal/GfrModels.h"
#include "roi/RoiComponents.h"

VA_CONCCONV g_ConcConvGFR = [] {
  VA_CONCCONV r;
  r.method = 4;
  r.hct = twk::kidney::kDefaultHaematocrit;
  r.flipAngle = 10.0;
  r.tr = 0.0057;
  r.te = 0.0015;
  r.r1 = 4.2;
  r.waterFraction = 0.8;
  r.lifetime = 0.69;
  r.relaxationRate = 1.1;
  r.manualBaseline = 0;
  r.skipFirst = 0;
  r.averageNext = 1;
  return r;
}();

namespace {

const wchar_t* kName = L"CDrawSet::GFR_SingleKidney";

bool stop(const wchar_t* text) {
  twk::doc::message(kName, text);
  return false;
}

const wchar_t* modelLabel(int model) {
  static const wchar_t* const labels[] = {L"Baumann-Rudin/Diff", L"Baumann-Rudin/Integral", L"JZ2C", L"JZ3C"};
  return labels[model];
}

// A concentration curve starts from 0 before the bolus, so its lowest value lies near 0 (within a
// quarter of its largest, room for the noise); a signal curve, which the "Signal" conversion leaves
// as it is, never falls to 0 but stays at its baseline signal.
bool startsFromZero(const double* curve, int n) {
  double peak = 0, low = HUGE_VAL;
  for (int i = 0; i < n; ++i) {
    if (twk::isUndefinedReal(curve[i])) continue;
    peak = std::max(peak, std::fabs(curve[i]));
    low = std::min(low, curve[i]);
  }
  return low != HUGE_VAL && std::fabs(low) <= 0.25 * peak;
}

}  // namespace

bool TW_ShowSingleKidneyGfrResult(double gfr, const CString& label, const double* curveA, const double* curveB,
                                  const double* times, int n, double residual) {
  const double* curves[2] = {curveA, curveB};
  TW_CURVEVIEWER viewer;
  viewer.title = FmtStr(L"Single kidney %s GFR = %8.3lf(mL/min). residual=%8.6lf", label.GetString(), gfr, residual);
  viewer.argName = L"Time (sec)";
  viewer.curves = curves;
  viewer.count = 2;
  viewer.x = times;
  viewer.n = n;
  // Without the curve window (a headless run) the result is told in a message of the window's title.
  if (!TW_CurveViewerInstalled()) {
    twk::ui().messageBox(viewer.title, L"Tarnwick", MB_OK | MB_ICONINFORMATION);
    return true;
  }
  return TW_DlgViewCurves(viewer);
}

namespace twk::kidney {

bool GFR_SingleKidney(CDrawSet& set, int model, VA_CONCCONV* record) {
  if (model < 0 || model > 3 || !record) return false;
  CVol* vol = set.GetBaseVol();
  if (!vol || vol->T() < 2 || !vol->IsINT()) return stop(L"4D volume is required");
  CVol* cortex = twk::ops::FindLayerContaining(set, false, L"cortex", true);
  if (!cortex || !cortex->IsROI3D()) return stop(L"Cortex ROI is required");
  CVol* medulla = twk::ops::FindLayerContaining(set, false, L"medulla", true);
  if (!medulla || !medulla->IsROI3D()) return stop(L"Medulla ROI is required");
  if (cortex->W() != vol->W() || cortex->H() != vol->H() || cortex->D() != vol->D() || medulla->W() != vol->W() ||
      medulla->H() != vol->H() || medulla->D() != vol->D())
    return stop(L"ROI and volume dimensions differ");
  if (vol->GetDynType() != DYN_TIME) return stop(L"Invalid Dynamic dimension");
  twk::PfHolder<double> times;
  if (!vol->GetDynamicDimension(nullptr, nullptr, &times.p, true) || !times) return false;
  const int T = vol->T();
  const double start = times[0];
  for (int i = 0; i < T; ++i) times[i] -= start;

  int64_t nc = 0, nm = 0;
  VA_RoiNumVox(cortex->frame, 0, -1, &nc);
  VA_RoiNumVox(medulla->frame, 0, -1, &nm);
  if (nc == 0) return stop(L"Cortex ROI is empty");
  if (nm == 0) return stop(L"Medulla ROI is empty");
  if (nc < nm && !twk::askYesNo(L"Cortex is smaller than Medulla. Proceed?")) return false;
  double ratio = PR_SetValuePrecision(double(nc) / double(nm), 4);
  if (!TW_EnterDouble(L"Ctx:Mdl mass ratio", &ratio)) return false;

  // The record is shown with the volume's acquisition values. A method it holds outside the two
  // offered (the start-up method 4) becomes "Absolute enhancement", the one of them that gives a
  // concentration: "Signal" leaves the signal as it is. Its haematocrit is that of the arterial blood
  // (the input function's record gives it where it holds one).
  const double fa = vol->GetFlipAngle(), tr = vol->GetTR(), te = vol->GetTE();
  if (fa < 1e59) record->flipAngle = fa;
  if (tr < 1e59) record->tr = tr;
  if (te < 1e59) record->te = te;
  if (record->method != 0 && record->method != 2) record->method = 2;
  CDynExp* host = TW_DynExpHost();
  if (host && host->ifuncConc.hct > 0 && host->ifuncConc.hct < 1) record->hct = host->ifuncConc.hct;
  if (!TW_DlgConcConv(nullptr, 5, false, record, nullptr)) return false;

  VA_TISSUEATTRIB cortexAttrib, medullaAttrib;
  cortexAttrib.t1 = 1.665;
  medullaAttrib.t1 = 1.665;
  if (!TW_EnterDouble(L"Cortex T1-value (sec)", &cortexAttrib.t1)) return false;
  if (!TW_EnterDouble(L"Medulla T1-value (sec)", &medullaAttrib.t1)) return false;

  // Tissue curves in concentration, converted with the record just confirmed (tissue has no
  // haematocrit).
  VA_CONCCONV tissueRecord = *record;
  tissueRecord.hct = 0;
  twk::PfHolder<double> conc[2];
  const CVol* rois[2] = {cortex, medulla};
  const VA_TISSUEATTRIB* attribs[2] = {&cortexAttrib, &medullaAttrib};
  for (int k = 0; k < 2; ++k) {
    const twk::PfHolder<double> tac(vol->GetRoiTac(rois[k]->frame));
    if (!tac) return false;
    conc[k].p = VA_GetTacToConc(attribs[k], &tissueRecord, tac.get(), T);
    if (!conc[k]) return false;
  }

  double gfr = 0, residual = 0;
  twk::PfHolder<double> curveA, curveB;
  int n = 0;
  bool ok = false;
  if (model <= 1) {
    ok = VA_GFR_BaumannRudin(vol->frame, cortex->frame, medulla->frame, times.get(), vol->Spc(), ratio, model == 1,
                             &gfr, &curveA.p, &curveB.p, &n, true);
    residual = 0;
  } else if (model == 2) {
    VA_JZ2CPARM parms;
    if (!TW_SpecifyTwoInt(L"Specify", L"Metric 1\\2", &parms.metric, L"Depth [1,10]", &parms.depth)) return false;
    ok = VA_GFR_JZ2C(&parms, vol->frame, cortex->frame, medulla->frame, times.get(), vol->Spc(), ratio, &gfr, &curveA.p,
                     &curveB.p, &n, &residual, true);
  } else {
    if (!host || host->NumberIfuncs() != 1) return stop(L"Single Input Function is required");
    int slot = 0;
    while (slot < DYNEXP_NUM_INPUTFUNCS && host->ifuncName[slot].IsEmpty()) ++slot;
    if (slot >= DYNEXP_NUM_INPUTFUNCS) return stop(L"Single Input Function is required");
    const INPUTFUNC& aif = host->ifunc[slot];
    if (aif.count != T) return stop(L"Incorrect number of timepoints in AIF");
    if (!(record->hct >= 0 && record->hct < 1)) return stop(L"The haematocrit must lie in [0, 1)");
    if (!startsFromZero(conc[0].get(), T) || !startsFromZero(conc[1].get(), T))
      return stop(L"Cortex and medulla curves are not concentrations: they do not start from 0 before the bolus "
                  L"(choose a concentration conversion)");
    // The input function's blood concentration, then its plasma's: the glomeruli filter plasma.
    VA_CONCCONV bloodRecord = host->ifuncConc;
    bloodRecord.hct = 0;
    twk::PfHolder<double> plasma(VA_GetTacToConc(&host->bloodAttrib, &bloodRecord, aif.values, aif.count));
    if (!plasma) return false;
    if (!startsFromZero(plasma.get(), aif.count))
      return stop(L"Input function is not a concentration: it does not start from 0 before the bolus");
    for (int i = 0; i < aif.count; ++i)
      if (!twk::isUndefinedReal(plasma[i])) plasma[i] /= 1 - record->hct;
    // One clock: the input function's times move with the series' (to its first time point), so an
    // input function sampled at other instants keeps its place against the series.
    std::vector<double> aifTimes(aif.times, aif.times + aif.count);
    for (double& t : aifTimes) t -= start;
    const double voxelMl = vol->Vx() * vol->Vy() * vol->Vz() / 1000.0;
    const JZ3CPARM parms{1, true};
    CString report;
    ok = VA_JZ3C_ModelFit(&parms, aifTimes.data(), aif.count, plasma.get(), times.get(), T, conc[0].get(),
                          conc[1].get(), double(nc) * voxelMl, double(nm) * voxelMl, &gfr, nullptr, &curveB.p, &report,
                          &residual, true);
    if (ok) {
      curveA.p = static_cast<double*>(pf_malloc(int64_t(T) * int64_t(sizeof(double))));
      // Without the curve's memory there is no result to show: the command ends like a failed fit.
      ok = curveA != nullptr;
      for (int i = 0; ok && i < T; ++i) curveA[i] = conc[1][i];
      n = ok ? T : 0;
    }
  }
  if (!ok) return false;
  return TW_ShowSingleKidneyGfrResult(gfr, modelLabel(model), curveA.get(), curveB.get(), times.get(), n, residual);
}

}  // namespace twk::kidney
