/*
 * Holds the program's two CT fat-mask records and edits them. TW_DlgWholeFatCT copies the record's
 * fields into local variables, binds them to the dialog's controls, and writes them back only when
 * the dialog returns OK. TW_AskBodyMaskParms carries the body-mask fields through a VA_BODYFORG
 * prompt and back. The dialog's button calls that prompt on the record itself, so what it writes
 * stays whatever the outer dialog returns.
 */
#include "CtFatDialog.h"

#include <algorithm>

#include "OperationHelpers.h"
#include "ParameterDialog.h"

VA_CTFATMASKPARM g_CtFatSegParms;
VA_CTFATMASKPARM g_CtFatLungParms;

namespace {

// A real typed for an integer limit, truncated toward zero (held within the integers' range).
int32_t truncated(double value) {
  // NaN fails the self-comparison and gives 0. Other values are clamped to the int32 range and
  // then truncated, so -3.7 becomes -3 and 1e12 becomes 2147483647.
  if (!(value == value)) return 0;
  return int32_t(std::clamp(value, -2147483648.0, 2147483647.0));
}

}  // namespace

void TW_InitWholeFatCTDefaults() {
  // Both records are value-initialised from the record type's defaults.
  g_CtFatSegParms = VA_CTFATMASKPARM{};
  g_CtFatLungParms = VA_CTFATMASKPARM{};
}

// Mode and passes are passed to the prompt, but only the radius, the threshold and the two
// peel/grow fields are copied back on OK.
bool TW_AskBodyMaskParms(VA_CTFATMASKPARM* record) {
  if (!record) return false;
  // The landed prompt edits the detection's own record; the block takes its values back.
  VA_BODYFORG body;
  body.mode = record->bodyMode;
  body.bodyRadius = record->bodyRadius;
  body.relativeThreshold = record->bodyRelativeThreshold;
  body.peelGrow = record->bodyPeelGrow;
  body.peelGrowApplied = record->bodyPeelGrowApplied;
  body.passes = record->bodyPasses;
  // Calls the VA_BODYFORG overload; false (Cancel) leaves the record untouched.
  if (!TW_AskBodyMaskParms(&body)) return false;
  record->bodyRadius = body.bodyRadius;
  record->bodyRelativeThreshold = body.relativeThreshold;
  record->bodyPeelGrow = body.peelGrow;
  record->bodyPeelGrowApplied = body.peelGrowApplied;
  return true;
}

bool TW_DlgWholeFatCT(bool silent, VA_CTFATMASKPARM& record) {
  // The record is byte-packed: the dialog edits aligned copies, which OK writes back.
  int32_t fatLow = record.fatLow, fatHigh = record.fatHigh, boneLow = record.boneLow, lungHigh = record.lungHigh;
  int32_t holes = record.holeRemoval;
  uint8_t superior = record.superiorCropping, inferior = record.inferiorCropping, imat = record.segmentIMAT;
  uint8_t display = record.displayMeasurement;
  double lungPortion = record.lungPortionThreshold, smooth = record.smoothRadius;
  double sfatThickness = record.sfatMaxThickness, sfatSurface = record.sfatExternalSurfaceMaxDepth;
  double sfatStructure = record.sfatStructureMaxDepth, imatThickness = record.imatMaxThickness;
  double muscleLow = record.muscleLow, muscleHigh = record.muscleHigh;

  TW_DIALOG d(L"CT Fat Segmentation", L"CDlgWholeFatCT");
  d.Group(L"Whole fat and muscle segmentation");
  d.Integer(L"Fat signal low:", &fatLow);
  d.Integer(L"Fat signal high:", &fatHigh);
  // The lambda captures the caller's record and not the local copies, so its changes are not among
  // the values OK writes back below.
  d.Button(L"BodyMask Parameters", [&record](TW_DIALOG_VALUES&) { TW_AskBodyMaskParms(&record); });
  d.Group(L"Abdomen cropping");
  d.Flag(L"Superior (diaphragm)", &superior);
  d.Flag(L"Inferior (pelvic)", &inferior);
  d.Integer(L"Bone signal low:", &boneLow);
  d.Integer(L"Lung signal high:", &lungHigh);
  d.Real(L"Lung portion threshold:", &lungPortion);
  d.Group(L"SFAT\\VFAT separation");
  d.Integer(L"Hole removal (vox)", &holes);
  d.Real(L"SFAT max thickness (mm)", &sfatThickness);
  d.Real(L"SFAT external surface max depth (mm)", &sfatSurface);
  d.Real(L"SFAT structure max depth (mm)", &sfatStructure);
  d.Real(L"Smooth radius (vox)", &smooth);
  d.Group(L"Muscle and IMAT");
  d.Real(L"Muscle signal low:", &muscleLow);
  d.Real(L"Muscle signal high:", &muscleHigh);
  d.Flag(L"Segment IMAT", &imat);
  d.Real(L"IMAT max thickness", &imatThickness);
  d.Group(L"Display measurement");
  d.Flag(L"Display measurement", &display);
  if (!TW_RunDialog(silent, d)) return false;
  record.fatLow = fatLow;
  record.fatHigh = fatHigh;
  record.superiorCropping = superior ? 1 : 0;
  record.inferiorCropping = inferior ? 1 : 0;
  record.boneLow = boneLow;
  record.lungHigh = lungHigh;
  record.lungPortionThreshold = lungPortion;
  record.holeRemoval = holes;
  record.sfatMaxThickness = sfatThickness;
  record.sfatExternalSurfaceMaxDepth = sfatSurface;
  record.sfatStructureMaxDepth = sfatStructure;
  record.smoothRadius = smooth;
  record.muscleLow = truncated(muscleLow);
  record.muscleHigh = truncated(muscleHigh);
  record.segmentIMAT = imat ? 1 : 0;
  record.imatMaxThickness = imatThickness;
  record.displayMeasurement = display ? 1 : 0;
  return true;
}
