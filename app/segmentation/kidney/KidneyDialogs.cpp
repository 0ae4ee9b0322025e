/*
 * Sets up the kidney workflow records with their start values and provides the two dialogs that
 * edit them. Each dialog copies the record's fields into locals and binds the locals to a
 * TW_DIALOG. It runs the dialog through TW_RunDialog and writes the locals back only when that
 * returns true, so a cancelled dialog leaves the record unchanged.
 */
#include "KidneyDialogs.h"

#include "ParameterDialog.h"
#include "SegmentationDialogs.h"
#include "SplitThrParms.h"

namespace {

// Fills a record through VA_SetDefault_SegmentKidneyFAP so that g_KidneySegFAP can be initialized
// by value at start-up.
VA_KIDNEYSEGFAP arterialDefaults() {
  VA_KIDNEYSEGFAP r;
  VA_SetDefault_SegmentKidneyFAP(&r);
  return r;
}

}  // namespace

VA_KIDNEYSEGFAP g_KidneySegFAP = arterialDefaults();
VA_SEGMENTDYN g_SegmentDynKidneyAuto = TW_SegmentDynPreset(1);
VA_SEGMENTDYN g_SegmentDynParms = TW_SegmentDynPreset(2);
VA_SEGMENTDYN g_SegmentDynAdjustParms = TW_SegmentDynPreset(3);
TW_PALVENPROFILE g_PalvenProfile;

bool TW_DlgKidneySegFAP(VA_KIDNEYSEGFAP* params, bool silent, int mode) {
  (void)mode;  // both modes show the same fields
  if (!params) return false;
  // Aligned copies of the packed record's fields, written back only when the values are accepted.
  VA_KIDNEYSEGFAP r = *params;
  uint8_t correct = r.correctNonuniformity;
  double precision = r.biasPrecision, blanketLow = r.blanketCoreLow, blanketPeel = r.blanketPeel,
         wholeLow = r.wholeCoreLow, wholePeel = r.wholePeel, radius = r.featureRadius, cortex = r.cortexThreshold,
         system = r.collectingSystemThreshold;
  TW_DIALOG d(L"Kidney Segmentation from Arterial Phase", L"CDlgKidneySegFAP");
  d.Flag(L"Correct nonuniformity", &correct);
  d.Real(L"Bias field precision (mm)", &precision, 1.0, 1000.0);
  // The two groups "Blanket" and "Whole kidney" hold a core low and a peel each, in that order.
  d.Real(L"Core low", &blanketLow, 0.0, 1.0);
  d.Real(L"Peel (mm)", &blanketPeel, 0.0, 20.0);
  d.Real(L"Core low", &wholeLow, 0.0, 1.0);
  d.Real(L"Peel (mm)", &wholePeel, 0.0, 100.0);
  d.Real(L"Feature radius (mm)", &radius, 0.0, 100.0);
  d.Real(L"Cortex threshold", &cortex, 0.0, 1000.0);
  d.Real(L"Collecting System threshold", &system, 0.0, 1000.0);
  // With silent set, the stored values go straight through the dialog's checks. On false, the
  // function returns before any write, so *params keeps its old values.
  if (!TW_RunDialog(silent, d)) return false;
  r.correctNonuniformity = correct;
  r.biasPrecision = precision;
  r.blanketCoreLow = blanketLow;
  r.blanketPeel = blanketPeel;
  r.wholeCoreLow = wholeLow;
  r.wholePeel = wholePeel;
  r.featureRadius = radius;
  r.cortexThreshold = cortex;
  r.collectingSystemThreshold = system;
  *params = r;
  return true;
}

bool TW_DlgPALVENxpProfile() {
  // The flag is bound as a byte (0 or 1) and turned back into bool only after OK, so Cancel leaves
  // g_PalvenProfile untouched.
  uint8_t invoke = g_PalvenProfile.invokeDialog ? 1 : 0;
  TW_DIALOG d(L"ZEDEROvirova Profile", L"CDlgPALVENxpProfile");
  d.Flag(L"Invoke dialog", &invoke);
  // Opens the split's preprocessing dialog as soon as the button is pressed, whatever the profile
  // dialog later returns.
  d.Button(L"Parameters", [](TW_DIALOG_VALUES&) { TW_DlgSplitThrParms(); });
  d.Button(L"Load", [](TW_DIALOG_VALUES&) {});
  d.Button(L"Save", [](TW_DIALOG_VALUES&) {});
  if (!TW_RunDialog(d)) return false;
  g_PalvenProfile.invokeDialog = invoke != 0;
  return true;
}
