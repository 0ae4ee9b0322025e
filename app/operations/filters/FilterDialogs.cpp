/*
 * Holds the parameter records of the filter, denoising, bias-field and radiomics commands, and
 * builds a TW_DIALOG for each one that binds its fields to a record's members and hands it to
 * TW_RunDialog. Callbacks tie the fields together: EnabledWhen predicates grey fields by the
 * current choices, onInit and onChange fill read-only text, onCheck can refuse an OK, and buttons
 * open nested dialogs. The explorer and radiomics dialogs edit local copies and write the record
 * back only when TW_RunDialog returns true. The other dialogs bind the record's members directly.
 * TW_InitFilterDefaults resets these records to value-initialised or preset values.
 */
#include "FilterDialogs.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <utility>

#include "BicalBatch.h"
#include "PackedText.h"
#include "ParameterDialog.h"
#include "RoiStat3D.h"
#include "TextureEdgeDialog.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "roi/RoiStatistics.h"
#include "TwkUi.h"

VA_VOLSMOOTH g_VolSmoothParms;
// The second smoothing preset starts from these literal values; TW_InitFilterDefaults assigns the
// same literal, so a reset returns it to this state.
VA_VOLSMOOTH g_VolSmoothParms2{0, 0, 3.0, 0, VA_VOXWGHT_GAUSSIAN};
VA_IVCS g_IvcsParms;
VA_N4PARAM g_N4Parms;
// VA_N3setBasicParms fills a record through a pointer, so a lambda runs it once during static
// initialisation to give the global its basic values for 2.0.
VA_N3PARM g_N3Parms = [] {
  VA_N3PARM r;
  VA_N3setBasicParms(&r, 2.0);
  return r;
}();
VA_NLMDENOISE g_NlmParms;
VA_BICALZF g_BicalParms;
VA_N4EXPLR g_N4ExplrParms;
VA_BICALEXPLR g_BicalExplrParms;
// This preset is a value-initialised BiCal record whose only difference is outputReal set to 1.
VA_BICALZF g_BicalBreastFgtParms = [] {
  VA_BICALZF r;
  r.outputReal = 1;
  return r;
}();
// The TSM and shared TSM records start alike. STSM differs only in its third value, which
// TW_InitFilterDefaults also restores.
VA_NLMDENOISE g_TsmParms{0, 0, 0, 1.0, 1.0};
VA_NLMDENOISE g_StsmParms{0, 0, 100, 1.0, 1.0};
VA_NLMDENOISE g_SharedTsmParms{0, 0, 0, 1.0, 1.0};
VA_PARM_RADIOM2D g_Radiom2DReal;
VA_PARM_RADIOM2D g_Radiom2DInt;
VA_PARM_RADIOM2D g_Radiom2DBatch;

void TW_InitFilterDefaults() {
  g_VolSmoothParms = VA_VOLSMOOTH{};
  g_VolSmoothParms2 = VA_VOLSMOOTH{0, 0, 3.0, 0, VA_VOXWGHT_GAUSSIAN};
  g_IvcsParms = VA_IVCS{};
  g_N4Parms = VA_N4PARAM{};
  VA_N3setBasicParms(&g_N3Parms, 2.0);
  g_NlmParms = VA_NLMDENOISE{};
  // Both BiCal records are cleared here, so the breast preset's outputReal must be set again
  // below. The explorer copies g_BicalParms only after this reset.
  g_BicalParms = g_BicalBreastFgtParms = VA_BICALZF{};
  g_N4ExplrParms = VA_N4EXPLR{};
  g_BicalExplrParms = VA_BICALEXPLR{};
  g_BicalExplrParms.bical = g_BicalParms;
  g_BicalBreastFgtParms.outputReal = 1;
  // The batch records are reset by their own defaults step, called as part of this one.
  TW_InitBicalBatchDefaults();
  g_TsmParms = g_SharedTsmParms = VA_NLMDENOISE{0, 0, 0, 1.0, 1.0};
  g_StsmParms = VA_NLMDENOISE{0, 0, 100, 1.0, 1.0};
  g_Radiom2DReal = g_Radiom2DInt = g_Radiom2DBatch = VA_PARM_RADIOM2D{};
}

bool TW_DlgVolSmooth(VA_VOLSMOOTH* record, bool maskAvailable) {
  if (!record) return false;
  // Without a mask the constrain flag is cleared before the dialog opens, so it stays cleared even
  // on Cancel.
  if (!maskAvailable) record->constrainByMask = 0;
  TW_DIALOG d(L"Volume Smooth Parameters", L"CDlgVolSmooth");
  d.Flag(L"Process 3D", &record->process3D);
  d.Flag(L"Separable", &record->separable);
  d.Real(L"Radius (vox)", &record->radius);
  // The enabling predicate ignores the dialog values and depends only on maskAvailable, captured
  // when the dialog is built.
  d.Flag(L"Constrain by mask", &record->constrainByMask).EnabledWhen([maskAvailable](const TW_DIALOG_VALUES&) {
    return maskAvailable;
  });
  d.Choice(L"Kernel", &record->kernel,
           {L"Uniform", L"Gaussian", L"Radial", L"Raleigh", L"Median", L"Minimal SI", L"Maximal SI"});
  // The title is captured by value, so the check does not depend on the dialog object staying
  // alive. Choices 0 to 4 pass, which means Uniform through Median. "Minimal SI" and "Maximal SI"
  // are refused and the dialog stays open.
  d.onCheck = [title = d.title](const TW_DIALOG_VALUES& v) {
    if (v.Choice(L"Kernel") <= 4) return true;
    twk::ui().messageBox(L"Kernel : Please enter an integer between 0 and 4.", title, MB_OK | MB_ICONEXCLAMATION);
    return false;
  };
  return TW_RunDialog(d);
}

bool TW_DlgIntervolConstrSmooth(const CString& edgeName, const CString& smoothedName, double noise) {
  VA_IVCS& r = g_IvcsParms;
  // Rounds the noise to the nearest tenth. For example, 0.37 / 0.1 = 3.7, plus 0.5 gives 4.2,
  // floored to 4, times 0.1 gives 0.4, which is shown as "    0.40".
  const double level = std::floor(noise / 0.1 + 0.5) * 0.1;
  CString edgeText = edgeName, smoothedText = smoothedName, noiseText;
  noiseText.Format(L"%8.2lf", level);
  // The three text fields are display only: a predicate that is always false keeps them greyed.
  auto never = [](const TW_DIALOG_VALUES&) { return false; };
  TW_DIALOG d(L"Edge Constrained Smooth", L"CDlgIntervolConstrSmooth");
  d.Text(L"Edge volume:", &edgeText).EnabledWhen(never);
  d.Text(L"Smoothed volume:", &smoothedText).EnabledWhen(never);
  d.Text(L"Edge Noise level =", &noiseText).EnabledWhen(never);
  d.Choice(L"Regional smooth filter", &r.filter, {L"Average", L"Median", L"Gaussian"});
  d.Integer(L"Regional smooth radius (vox)", &r.regionalRadius, 1, 100);
  d.Integer(L"Final smooth radius (vox)", &r.finalRadius, -1, 100);
  // Both buttons change the record's edge settings at once: the change stays when the dialog is
  // then cancelled.
  d.Button(L"Edge Settings", [&r](TW_DIALOG_VALUES&) { TW_DlgTextureEdge(&r.edge); });
  // The Default button builds the edge record from the rounded level, not the raw noise. A level
  // of 0.4 gives an edge threshold of 0.8.
  d.Button(L"Default", [&r, level](TW_DIALOG_VALUES&) { r.edge = VA_URALEDGE{0, 0, 3.0, 3.0, 2.0 * level}; });
  return TW_RunDialog(d);
}

bool TW_DlgAntsN4(VA_N4PARAM* record) {
  if (!record) return false;
  TW_DIALOG d(L"N4 nonuniformity correction", L"CDlgAntsN4");
  d.Real(L"Air threshold", &record->airThreshold, 0, 1e6);
  d.Integer(L"Number of iterations", &record->iterations, 1, 10000);
  d.Real(L"Spline distance (mm)", &record->splineDistance, 1, 1000);
  d.Real(L"FWHM", &record->fwhm, 1e-7, 100);
  d.Real(L"Noise [0-1.0]", &record->noise, 1e-6, 1);
  d.Flag(L"Output bias field", &record->outputBiasField);
  return TW_RunDialog(d);
}

bool TW_DlgN3(VA_N3PARM* record) {
  if (!record) return false;
  TW_DIALOG d(L"N3 - Bias Field Correction", L"CDlgN3");
  d.Real(L"Field smoothness (mm)", &record->fieldSmoothness, 0.001, 1000);
  d.Integer(L"Number of iterations", &record->iterations, 0, 100000);
  d.Real(L"Subsample [1.0-5.0]", &record->subsample, 1, 5);
  d.Real(L"FWHM", &record->fwhm, 0, 100000);
  d.Real(L"Noise [0-1.0]", &record->noise, 0, 1);
  // The pad-volume field is always greyed, so the dialog never changes the record's padVolume.
  d.Flag(L"Pad volume", &record->padVolume).EnabledWhen([](const TW_DIALOG_VALUES&) { return false; });
  d.Flag(L"Dynamic field", &record->dynamicField);
  d.Flag(L"Output bias field", &record->outputBiasField);
  return TW_RunDialog(d);
}

namespace {

// "max deg=%u": the largest field degree of the operand at this precision; 0 without an operand or
// a precision that does not read as a positive length.
CString maxDegreeText(CVol* volume, double precision) {
  // A degree is computed only with a volume that has a frame and a finite positive precision. Any
  // other case shows 0.
  const int degree = volume && volume->frame && precision > 0 && std::isfinite(precision)
                         ? VA_BicalFieldDegree(volume->Dim(), volume->Spc(), precision)
                         : 0;
  CString text;
  // A negative degree is clamped to 0 before the unsigned cast, so it prints as 0 rather than as a
  // huge number.
  text.Format(L"max deg=%u", unsigned(std::max(degree, 0)));
  return text;
}

}  // namespace

bool TW_DlgBicalZF(bool silent, CVol* volume, VA_BICALZF* record) {
  if (!record) return false;
  double noise = 0;
  CString noiseText, degreeText;  // shown only
  // The background transition is an integer edit: truncated on the way in, a double again on OK.
  int32_t transition = int32_t(std::trunc(std::clamp(record->backgroundTransition, -2e9, 2e9)));
  TW_DIALOG d(L"BiCal Parameters", L"CDlgBicalZF");
  auto never = [](const TW_DIALOG_VALUES&) { return false; };
  // "Gradient (time+)" is choice 2. These two predicates switch between the edge-based fields and
  // the gradient inclusion field.
  auto notGradient = [](const TW_DIALOG_VALUES& v) { return v.Choice(L"Region separation") != 2; };
  auto gradient = [](const TW_DIALOG_VALUES& v) { return v.Choice(L"Region separation") == 2; };
  d.Choice(L"Basis functions", &record->basis,
           {L"Legendre polynomial", L"Chebyshev first kind", L"Chebyshev second kind", L"Regular polynomial", L"Cosine"});
  d.Real(L"Processing scale", &record->processingScale, 0.1, 10);
  d.Real(L"Field precision (mm)", &record->fieldPrecision, 1, 1000);
  d.Text(L"max deg", &degreeText).EnabledWhen(never);
  d.Real(L"Max correction", &record->maxCorrection, 1, 100);
  d.Real(L"Air level (*noise)", &record->airLevel);
  d.Text(L"Noise", &noiseText).EnabledWhen(never);
  d.Real(L"Low signal level", &record->lowSignal, 0, 10000).EnabledWhen(notGradient);
  d.Choice(L"Region separation", &record->separation, {L"Regular Edge", L"Thin Edge", L"Gradient (time+)"});
  d.Flag(L"Adaptive edge (time+)", &record->adaptiveEdge).EnabledWhen(notGradient);
  d.Real(L"Gradient radius (vox)", &record->gradientRadius);
  d.Real(L"Edge level (*noise)", &record->edgeLevel).EnabledWhen(notGradient);
  d.Real(L"Gradient inclusion [0,1]", &record->gradientInclusion).EnabledWhen(gradient);
  d.Real(L"Region smooth eps", &record->regionSmoothEps).EnabledWhen(notGradient);
  d.Integer(L"Background transition (mm)", &transition);
  d.Flag(L"Real voxels", &record->outputReal);
  d.Flag(L"Field", &record->outputField);
  d.Flag(L"Work mask", &record->outputWorkMask);
  d.Flag(L"All documents", &record->allDocuments);
  d.onInit = [&](TW_DIALOG_VALUES& v) {
    if (volume && volume->frame) {
      // A failed noise estimate makes onInit return false, so the dialog is refused.
      if (!VA_VolDiffNoise2D(volume->frame, 0, &noise, true)) return false;
      noiseText.Format(L"(noise=%8.5lf)", noise);
      v.SetText(L"Noise", noiseText);
    }
    // Runs even without a volume, in which case the field reads "max deg=0".
    v.SetText(L"max deg", maxDegreeText(volume, record->fieldPrecision));
    return true;
  };
  // The largest field degree follows the precision as it is typed.
  d.onChange = [volume](TW_DIALOG_VALUES& v, int field) {
    // Only edits to the precision field refresh the degree. The value is read from the current
    // text, not from the record.
    if (field == v.IndexOf(L"Field precision (mm)"))
      v.SetText(L"max deg", maxDegreeText(volume, v.Number(L"Field precision (mm)")));
  };
  if (!TW_RunDialog(silent, d)) return false;
  // The truncated integer replaces the stored double only after OK. Cancel leaves the original
  // fraction untouched.
  record->backgroundTransition = double(transition);
  return true;
}

bool TW_DlgN4Explr() {
  // The record is byte-packed: the dialog edits aligned copies and writes them back on OK.
  VA_N4PARAM n4 = g_N4ExplrParms.n4;
  double minSpline = g_N4ExplrParms.minSplineDistance, maxSpline = g_N4ExplrParms.maxSplineDistance;
  double minFwhm = g_N4ExplrParms.minFwhm, maxFwhm = g_N4ExplrParms.maxFwhm;
  double minNoise = g_N4ExplrParms.minNoise, maxNoise = g_N4ExplrParms.maxNoise;
  int32_t splineGrid = g_N4ExplrParms.splineDistanceGrid, fwhmGrid = g_N4ExplrParms.fwhmGrid,
          noiseGrid = g_N4ExplrParms.noiseGrid;
  TW_DIALOG d(L"N4 Explorer", L"CDlgN4Explr");
  d.Real(L"Min spline distance (mm)", &minSpline, 1, 1000);
  d.Real(L"Max spline distance (mm)", &maxSpline, 1, 1000);
  d.Integer(L"Spline distance grid", &splineGrid, 1, 100);
  d.Real(L"Min FWHM", &minFwhm, 1e-4, 1);
  d.Real(L"Max FWHM", &maxFwhm, 1e-4, 1);
  d.Integer(L"FWHM grid", &fwhmGrid, 1, 100);
  d.Real(L"Min noise", &minNoise, 1e-4, 1);
  d.Real(L"Max noise", &maxNoise, 0.001, 1);
  d.Integer(L"Noise grid", &noiseGrid, 1, 100);
  // The nested N4 dialog edits the local copy n4 through its reference capture. Its own OK or
  // Cancel decides that copy, and only this dialog's OK stores it.
  d.Button(L"N4 Parameters", [&n4](TW_DIALOG_VALUES&) { TW_DlgAntsN4(&n4); });
  if (!TW_RunDialog(d)) return false;
  g_N4ExplrParms.n4 = n4;
  g_N4ExplrParms.minSplineDistance = minSpline, g_N4ExplrParms.maxSplineDistance = maxSpline;
  g_N4ExplrParms.splineDistanceGrid = splineGrid;
  g_N4ExplrParms.minFwhm = minFwhm, g_N4ExplrParms.maxFwhm = maxFwhm, g_N4ExplrParms.fwhmGrid = fwhmGrid;
  g_N4ExplrParms.minNoise = minNoise, g_N4ExplrParms.maxNoise = maxNoise, g_N4ExplrParms.noiseGrid = noiseGrid;
  return true;
}

bool TW_DlgBicalExplorer(VA_BICALEXPLR* record) {
  if (!record) return false;
  VA_BICALZF bical = record->bical;
  double minRadius = record->minEdgeRadius, maxRadius = record->maxEdgeRadius;
  // The smooth-power and degree pairs are put in order before display. For example, a stored min
  // 50 and max 10 open as 10 and 50. The edge radii are shown as stored.
  int32_t minPower = std::min(record->minSmoothPower, record->maxSmoothPower),
          maxPower = std::max(record->minSmoothPower, record->maxSmoothPower), powerGrid = record->smoothPowerGrid;
  int32_t minDegree = std::min(record->minDegree, record->maxDegree),
          maxDegree = std::max(record->minDegree, record->maxDegree);
  TW_DIALOG d(L"BiCal Explorer Parameters", L"CDlgBicalExplorer");
  d.Real(L"Min edge radius", &minRadius, 1, 20);
  d.Real(L"Max edge radius", &maxRadius, 1, 20);
  d.Integer(L"Min smooth power [0,200]", &minPower, 0, 1000);
  d.Integer(L"Max smooth power [0,200]", &maxPower, 0, 1000);
  d.Integer(L"Smooth power grid", &powerGrid, 1, 1000);
  d.Integer(L"Min polynomial degree [0,22]", &minDegree, 0, 100);
  d.Integer(L"Max polynomial degree [0,22]", &maxDegree, 0, 100);
  // The nested BiCal dialog runs non-silently on the local copy with no volume. It therefore
  // estimates no noise and shows "max deg=0".
  d.Button(L"BiCal parameters", [&bical](TW_DIALOG_VALUES&) { TW_DlgBicalZF(false, nullptr, &bical); });
  if (!TW_RunDialog(d)) return false;
  record->bical = bical;
  record->minEdgeRadius = minRadius, record->maxEdgeRadius = maxRadius;
  record->minSmoothPower = minPower, record->maxSmoothPower = maxPower, record->smoothPowerGrid = powerGrid;
  record->minDegree = minDegree, record->maxDegree = maxDegree;
  return true;
}

bool TW_DlgNLMdenoise(bool silent, int variant, VA_NLMDENOISE* record, CVol* volume) {
  if (!record) return false;
  TW_DIALOG d(L"Non-local Means Denoising", L"CDlgNLMdenoise");
  d.onInit = [variant](TW_DIALOG_VALUES&) {
    // Variants 0 to 2 are the only ones accepted. Any other variant shows a named error and
    // refuses the dialog before it opens.
    if (variant >= 0 && variant <= 2) return true;
    twk::showNamedError(L"CDlgNLMdenoise::OnInitDialog", L"Invalid dialog variant");
    return false;
  };
  auto radiiEnabled = [variant](const TW_DIALOG_VALUES&) { return variant != 1; };
  d.Flag(L"Use 3D", &record->use3D);
  // The TSM variant shows the two radii greyed without their labels.
  d.Integer(variant == 1 ? L" " : L"Patch radius (vox)", &record->patchRadius).EnabledWhen(radiiEnabled);
  d.Integer(variant == 1 ? L"  " : variant == 2 ? L"Temporal group [2,10000]" : L"Search radius (vox)",
            &record->searchRadius)
      .EnabledWhen(radiiEnabled);
  d.Real(L"Noise sigma", &record->sigma, 1e-6, 1e6);
  d.Real(L"Noise coefficient", &record->coefficient);
  // "Get noise": the operand's in-plane difference noise (the median over its time points) replaces
  // the shown sigma; a failed estimate leaves it as it was.
  d.Button(L"Get noise", [volume](TW_DIALOG_VALUES& v) {
    double sigma = 0;
    // A missing volume or frame, or a failed estimate, leaves the shown sigma unchanged.
    if (volume && volume->frame && VA_VolDiffNoise2D(volume->frame, -1, &sigma, true))
      v.SetText(L"Noise sigma", TW_RoundTripText(sigma));
  });
  return TW_RunDialog(silent, d);
}

namespace {

// The histogram step: the 3D ROI statistics of the volume at time point t over the ROI (the whole
// volume without one), whose OK writes range, bin width and clip into preset. The dialog only
// reads the ROI, so its frame is handed over as it is.
bool histogramStep(CVol* volume, int t, CVol* roi, const CString& roiName, int colour, ROISTATPRESET* preset) {
  if (!volume) return false;
  return TW_DlgRoiStat3D(volume, t, roi ? roi->frame : nullptr, roiName, colour, preset, nullptr, false);
}

bool defined(const ROISTATPRESET& p) {
  // A preset counts as defined only when its range low, range high and bin width are all defined
  // reals.
  return !twk::isUndefinedReal(p.rangeLow) && !twk::isUndefinedReal(p.rangeHigh) && !twk::isUndefinedReal(p.binWidth);
}

CString discretisationText(const ROISTATPRESET& p) {
  if (!defined(p)) return L"Undefined";
  double width = p.binWidth;
  int bins = 0;
  // The bin count comes from VA_CalcRangeBins and becomes 0 if that call fails. The text still
  // prints the preset's own bin width, not the width the call may adjust.
  if (!VA_CalcRangeBins(p.rangeLow, p.rangeHigh, &width, &bins)) bins = 0;
  CString text;
  text.Format(L"Range [%e,%e]  Bin width (%e)  Bins (%u)  Clip range (%u)", p.rangeLow, p.rangeHigh, p.binWidth, unsigned(bins),
              unsigned(p.clip));
  return text;
}

}  // namespace

bool TW_DlgRadiomics2D(bool silent, CVol* volume, int t, CVol* roi, int colour, VA_PARM_RADIOM2D* record) {
  if (!record) return false;
  // The dialog edits copies; the record is written only by an OK that passes.
  VA_PARM_RADIOM2D r = *record;
  // The distances are edited as a CString and packed back into the 32-place field only after OK.
  CString distances = twk::packedText(r.distances, 32);
  // The ROI's file title names it in the group heading. Without a ROI the heading uses "whole
  // volume".
  const CString roiName = roi ? PR_GetFileTitleName(roi->name) : CString(L"whole volume");
  CString shown = discretisationText(r.discretisation);
  TW_DIALOG d(L"Radiomics Features 2D", L"CDlgRadiomics2D");
  d.Flag(L"First order", &r.firstOrder);
  d.Flag(L"Gray Level Co-occurrence Matrix (GLCM)", &r.glcm);
  d.Flag(L"Symmetric", &r.symmetric);
  d.Text(L"Distance list", &distances);
  d.Choice(L"Averaging weights", &r.weights,
           {L"No averaging", L"Constant", L"Infinity norm", L"Euclidinan norm", L"Manhattan norm"});
  d.Flag(L"Gray Level Run Length Matrix (GLRLM)", &r.glrlm);
  d.Flag(L"Gray Level Dependence Matrix (GLDM)", &r.gldm);
  d.Integer(L"Dependence eps", &r.dependenceEps);
  d.Real(L"Working resolution (mm)", &r.resolution);
  d.Flag(L"Include header row", &r.headerRow);
  d.Flag(L"To tab-delimited file", &r.toFile);
  d.Flag(L"To Clipboard", &r.toClipboard);
  const CString group = roi ? L"Discretization (over ROI : " + roiName + L")" : CString(L"Discretization (over whole volume)");
  // The discretisation group: its text (read-only) and "Change", which runs the histogram step at
  // once on the dialog's copy and shows what the statistics dialog set.
  d.Group(group);
  d.Text(group, &shown).EnabledWhen([](const TW_DIALOG_VALUES&) { return false; });
  // The histogram step on a copy of the ROI (or the whole volume) writes the dialog's discretisation.
  auto step = [&]() { return histogramStep(volume, t, roi, roiName, colour, &r.discretisation); };
  d.Button(
      L"Change",
      [&, group](TW_DIALOG_VALUES& v) {
        // The step's return value is ignored here. The text is refreshed from whatever the
        // statistics dialog left in the copy.
        step();
        v.SetText(group, discretisationText(r.discretisation));
      },
      volume != nullptr);
  d.onCheck = [&, title = d.title](const TW_DIALOG_VALUES& v) {
    // The 31-character limit keeps the list within the 32 places it is packed into on OK.
    if (v.Text(L"Distance list").GetLength() > 31) {
      if (!silent)
        twk::ui().messageBox(L"Distance list : at most 31 characters", title, MB_OK | MB_ICONEXCLAMATION);
      return false;
    }
    // Without a volume an undefined discretisation is accepted, because there is nothing to run
    // the histogram step on.
    if (!volume || defined(r.discretisation)) return true;
    // Undefined: refused; outside a silent run the user is told and the histogram step runs.
    if (silent) return false;
    PR_ShowStop(L"Histogram-based discretization is undefined.");
    // A defined result is also copied straight into the caller's record, so it is kept even if
    // this dialog is later cancelled.
    if (step() && defined(r.discretisation)) record->discretisation = r.discretisation;
    // The check refuses even after a successful step, so the user sees the new discretisation and
    // must press OK again. That second OK passes because the copy is now defined.
    return false;
  };
  if (!TW_RunDialog(silent, d)) return false;
  twk::setPackedText(r.distances, 32, distances);
  *record = r;
  return true;
}
