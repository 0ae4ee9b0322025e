/*
 * Runs the parameter dialogs of the ROI operations and holds the program-wide records that some of
 * them edit across runs. Each runner copies the record's fields into local values, binds those
 * locals to a TW_DIALOG, runs it through TW_RunDialog and writes the copies back only when the run
 * reports OK. The salt-and-pepper, linear-conversion and nodule-volume records live here and keep
 * the last accepted values between calls. The inflate, normalisation and lung-segmentation runners
 * edit records or outputs the caller passes in.
 */
#include "RoiDialogs.h"

#include "ParameterDialog.h"
#include "TwkMem.h"

// The records are byte-packed, so their multi-byte fields are edited through aligned copies that
// an OK writes back.

bool TW_DlgRoiInflate(ROIPEELGROW* record) {
  // A null record gives false before any dialog is built.
  if (!record) return false;
  double radius = record->radius;
  TW_DIALOG d(record->grow ? L"Grow ROI" : L"Peel ROI", L"CDlgRoiInflate");
  d.Real(L"Radius", &radius);
  // The flags are bound to the record itself; only the radius goes through a copy.
  d.Flag(L"Use voxels (uncheck for mm)", &record->useVoxels);
  d.Flag(L"All layers", &record->allLayers);
  d.Flag(L"3D mode", &record->mode3D);
  if (!TW_RunDialog(d)) return false;
  // The radius reaches the record only after OK; a cancel leaves the old radius.
  record->radius = radius;
  return true;
}

// RoiRemoveSaltPepper hands this record to VA_FilterSaltPepper right after an OK, so the last
// accepted settings are reused on the next run.
VA_SALTPEPPER g_SaltPepperParms;

bool TW_DlgSaltPepper() {
  VA_SALTPEPPER& r = g_SaltPepperParms;
  // The thresholds are edited as int32 copies, limited by the dialog to 0 through 1000000.
  int32_t salt = r.saltThreshold, pepper = r.pepperThreshold;
  TW_DIALOG d(L"\"Salt & Pepper\" Artefact Removal", L"CDlgSaltPepper");
  d.Flag(L"2D mode", &r.mode2D);
  d.Flag(L"Salt removal", &r.saltRemoval);
  d.Integer(L"Salt weight threshold", &salt, 0, 1000000);
  d.Flag(L"Pepper removal", &r.pepperRemoval);
  d.Integer(L"Pepper weight threshold", &pepper, 0, 1000000);
  if (!TW_RunDialog(d)) return false;
  r.saltThreshold = salt;
  r.pepperThreshold = pepper;
  return true;
}

VA_LINCONV g_LinConvParms;

bool TW_DlgVolLinAmplif() {
  VA_LINCONV& r = g_LinConvParms;
  double coefficient = r.coefficient, bias = r.bias, low = r.lowLimit, high = r.highLimit;
  TW_DIALOG d(L" Linear Converison", L"CDlgVolLinAmplif");
  d.Real(L"Coefficient", &coefficient);
  d.Real(L"Bias", &bias);
  d.Real(L"Low limit", &low);
  d.Real(L"High limit", &high);
  if (!TW_RunDialog(d)) return false;
  // The aggregate fills the record in its declaration order, so that order must stay coefficient,
  // bias, low limit, high limit; any members after them are value-initialised.
  r = VA_LINCONV{coefficient, bias, low, high};
  return true;
}

// Any null argument gives false without showing the dialog.
bool TW_DlgVolNormalize(const VA_ROIINFO* info, int* type, double* stdev, double* coefficient) {
  if (!info || !type || !stdev || !coefficient) return false;
  int32_t method = 0;  // "Division by coefficient" each time
  // The coefficient field starts at the region mean and the stdev field at the region standard
  // deviation.
  double mean = info->mean, deviation = info->stdev;
  TW_DIALOG d(L"Volume Normalization", L"CDlgVolNormalize");
  // The label shows the four statistics; the chosen index (0 or 1) becomes *type.
  d.Choice(L"MIN / MAX / AVERAGE / STDDEV: " +
               FmtStr(L"%e / %e / %e / %e", info->minimum, info->maximum, info->mean, info->stdev),
           &method, {L"Division by coefficient", L"Z-score"});
  // The local called mean holds the coefficient the user types, and it is written to *coefficient.
  d.Real(L"Normalization coefficient", &mean);
  d.Real(L"Region stdev", &deviation);
  if (!TW_RunDialog(d)) return false;
  *type = method;
  *coefficient = mean;
  *stdev = deviation;
  return true;
}

VA_VOLNODEPARM g_NodVolParms;

bool TW_DlgNodVol() {
  VA_VOLNODEPARM& r = g_NodVolParms;
  // The attenuations are edited as doubles but stored as int32 once OK is given.
  double background = r.background, groundGlass = r.groundGlass, solid = r.solid, threshold = r.threshold;
  double pure = r.purePercent, low = r.lowClamp, high = r.highClamp, deltaR = r.targetDeltaR;
  TW_DIALOG d(L"Nodule Volume Measurement", L"CDlgNodVol");
  d.Real(L"Background attenuation", &background, 0, 65200);
  d.Real(L"Ground glass nodule attenuation", &groundGlass, 0, 65200);
  d.Real(L"Solid nodule attenuation", &solid, 0, 65200);
  d.Real(L"Assumed threshold  GG\\SN", &threshold, 0, 65200);
  d.Real(L"Pure percent", &pure, 0, 100);
  d.Real(L"Low clamp", &low, 0, 1);
  d.Real(L"High clamp", &high, 0, 100);
  d.Real(L"Target DeltaR", &deltaR, 0, 100);
  // What the measurement cannot use is refused here, as it would be there, so that the dialog never
  // keeps values that every later measurement refuses.
  d.onCheck = [](const TW_DIALOG_VALUES& v) {
    // The comparison uses the same int32 truncation that is stored later, so background 100.7 and
    // ground glass 100.9 both become 100 and are refused; equal values are refused too.
    const int32_t bg = int32_t(v.Number(L"Background attenuation"));
    if (!(int32_t(v.Number(L"Ground glass nodule attenuation")) > bg && int32_t(v.Number(L"Solid nodule attenuation")) > bg &&
          v.Number(L"Low clamp") <= v.Number(L"High clamp"))) {
      twk::doc::message(L"CDlgNodVol", L"Nodule attenuations must lie above the background attenuation");
      return false;
    }
    return true;
  };
  if (!TW_RunDialog(d)) return false;
  // The conversion truncates toward zero: 99.9 is stored as 99.
  r.background = int32_t(background);
  r.groundGlass = int32_t(groundGlass);
  r.solid = int32_t(solid);
  r.threshold = int32_t(threshold);
  r.purePercent = pure;
  r.lowClamp = low;
  r.highClamp = high;
  r.targetDeltaR = deltaR;
  return true;
}

// Null records give false before any dialog is built.
bool TW_DlgLungSeg4D(VA_SEGLUNG4D* lung, VA_SEGTRACHEA4D* trachea, bool silent) {
  if (!lung || !trachea) return false;
  // Aligned copies of the packed fields, written back on OK.
  uint8_t nonuniformity = lung->nonuniformityCorrection, fringes = lung->correctFringes;
  uint8_t excludeTrachea = lung->excludeTrachea, lungMask = lung->outputLungMask;
  uint8_t tracheaMask = trachea->outputTracheaMask;
  double precision = lung->biasFieldPrecision, smooth = lung->smoothRadius, air = lung->airThreshold;
  double bodyRadius = lung->bodyFilterRadius, bodyThreshold = lung->bodyFilterThreshold, split = lung->lungSplit;
  double thickness = lung->minLungThickness;
  double zone = trachea->centralZoneWidth, adaptive = trachea->adaptiveFilterRadius;
  double filter = trachea->filterThreshold, radius = trachea->minRadius;
  TW_DIALOG d(L"Lung and Trachea Segmentation 4D", L"CDlgLungSeg4D");
  d.Flag(L"Nonuniformity correction", &nonuniformity);
  d.Real(L"Bias field precision (mm)", &precision, 5, 200);
  d.Real(L"Smooth radius (mm)", &smooth, 0, 100);
  d.Real(L"Air threshold (xNoise)", &air);
  d.Real(L"Body filter radius (mm)", &bodyRadius, 1, 1000);
  d.Real(L"Body filter threshold [0,1]", &bodyThreshold);
  d.Real(L"L\\R lung split (mm)", &split, 0, 100);
  d.Real(L"Min lung thickness (mm)", &thickness);
  d.Flag(L"Correct fringes", &fringes);
  d.Flag(L"Exclude trachea mask", &excludeTrachea);
  d.Flag(L"Output lung mask", &lungMask);
  d.Real(L"Central zone width (mm)", &zone, 0, 200);
  d.Real(L"Adaptive filter radius (mm)", &adaptive, 0, 200);
  d.Real(L"Filter threshold [0,1]", &filter, 0, 200);
  d.Real(L"Trachea min radius(mm)", &radius, 2, 100);
  d.Flag(L"Output trachea mask", &tracheaMask);
  // The silent flag is passed to the runner, which then answers without the user.
  if (!TW_RunDialog(silent, d)) return false;
  // In a silent run the copies are discarded, so both records keep the values they had.
  if (silent) return true;
  // Flags are written back as exactly 0 or 1, whatever nonzero value the dialog left in the copy.
  lung->nonuniformityCorrection = nonuniformity ? 1 : 0;
  lung->biasFieldPrecision = precision;
  lung->smoothRadius = smooth;
  lung->airThreshold = air;
  lung->bodyFilterRadius = bodyRadius;
  lung->bodyFilterThreshold = bodyThreshold;
  lung->lungSplit = split;
  lung->minLungThickness = thickness;
  lung->correctFringes = fringes ? 1 : 0;
  lung->excludeTrachea = excludeTrachea ? 1 : 0;
  lung->outputLungMask = lungMask ? 1 : 0;
  trachea->centralZoneWidth = zone;
  trachea->adaptiveFilterRadius = adaptive;
  trachea->filterThreshold = filter;
  trachea->minRadius = radius;
  trachea->outputTracheaMask = tracheaMask ? 1 : 0;
  return true;
}
