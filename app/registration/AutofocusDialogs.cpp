/*
 * Builds and runs the parameter dialogs for 3D and 4D AutoFocus registration, and saves the
 * transform implied by two volumes' DICOM tags. Each dialog binds its fields to a working copy of
 * the record and adds the shared search and scale/shear groups with its own upper bounds. It
 * converts the inflate value when its units change, and blocks OK while the URAL-UNI measure lacks
 * a noise level. The caller's record is overwritten only when TW_RunDialog returns true; otherwise
 * it stays as it was, including the URAL settings edited through their own button.
 */
#include "AutofocusDialogs.h"

#include <algorithm>
#include <cmath>

#include "AppOptions.h"
#include "FilePickers.h"
#include "ParameterDialog.h"
#include "TextureEdgeDialog.h"
#include "TwkTypes.h"
#include "TwkUi.h"
#include "paths/FilePaths.h"
#include "registration/DicomTransform.h"
#include "registration/TransformFiles.h"
#include "Vol.h"
#include "registration/Transform.h"

namespace {

// Noise levels and converted inflates are shown to one decimal.
double roundTenth(double v) { return std::floor(v / 0.1 + 0.5) * 0.1; }

// Null spacing or a non-positive smallest size gives 1.0, so the inflate conversion never divides
// by zero; spacing 0.8, 0.8, 2.5 gives 0.8.
double smallestVoxel(const SPC* spacing) {
  if (!spacing) return 1.0;
  const double v = std::min({spacing->x, spacing->y, spacing->z});
  return v > 0 ? v : 1.0;
}

// These labels are also the keys through which the check and change callbacks read and set fields,
// so each label and its lookups must stay identical.
const wchar_t* const kMeasure = L"Similarity measure";
const wchar_t* const kUnits = L"Inflate units";
const wchar_t* const kInflate = L"Inflate";
const wchar_t* const kInitialFile = L"Load inital transformation";
const wchar_t* const kFinalFile = L"Save final transformation";

// The fields both dialogs share, bound to the working copy; the ranges that differ are passed in.
struct SharedRanges {
  // Upper bounds for the fields added by the two helpers below; each dialog passes its own values.
  double translationMax, shearMax, gridMax, rotationGridMax, scaleGridMax, shearGridMax;
};

// The fields point into w, so w must outlive the dialog's run.
void addSearchFields(TW_DIALOG& d, VA_AF3D& w, const SharedRanges& r) {
  d.Integer(L"Mutual Info number of bins", &w.miBins, 0, 100000);
  d.Real(L"Subsample [1,8]", &w.subsample, 1, 10);
  d.Real(L"Translation max X mm", &w.translationMax[0], 0, r.translationMax);
  d.Real(L"Translation max Y mm", &w.translationMax[1], 0, r.translationMax);
  d.Real(L"Translation max Z mm", &w.translationMax[2], 0, r.translationMax);
  d.Real(L"Rotation angle max X (deg)", &w.rotationMax[0], 0, 90);
  d.Real(L"Rotation angle max Y (deg)", &w.rotationMax[1], 0, 90);
  d.Real(L"Rotation angle max Z (deg)", &w.rotationMax[2], 0, 90);
  d.Integer(L"Rotation grid", &w.rotationGrid, 1, r.rotationGridMax);
}

void addScaleShearFields(TW_DIALOG& d, VA_AF3D& w, const SharedRanges& r) {
  d.Real(L"Scale deformation max X", &w.scaleMax[0], 0, 10);
  d.Real(L"Scale deformation max Y", &w.scaleMax[1], 0, 10);
  d.Real(L"Scale deformation max Z", &w.scaleMax[2], 0, 10);
  d.Integer(L"Scale grid", &w.scaleGrid, 1, r.scaleGridMax);
  d.Real(L"Shear magnitude max [0,10]", &w.shearMax, 0, r.shearMax);
  d.Integer(L"Shear grid", &w.shearGrid, 1, r.shearGridMax);
  d.Integer(L"Power [0,1000]", &w.power, 0, 100000);
  d.Flag(L"Multipass", &w.multipass);
}

// "voxels" <-> "mm": the inflate is multiplied or divided by the smallest voxel size.
std::function<void(TW_DIALOG_VALUES&, int)> inflateUnitsSwitch(double voxel) {
  // Reacts only to a change of the units field; changes to other fields leave the inflate alone.
  return [voxel](TW_DIALOG_VALUES& v, int field) {
    if (field != v.IndexOf(kUnits)) return;
    const double value = v.Number(kInflate);
    // Choice 1 is "mm", so the old value was in voxels and is multiplied: with a smallest voxel of
    // 0.8, 5 voxels become 4.0 mm; going back to voxels, 2 mm at 0.3 gives 6.666... and is rounded
    // to 6.7.
    v.SetText(kInflate, TW_RoundTripText(roundTenth(v.Choice(kUnits) == 1 ? value * voxel : value / voxel)));
  };
}

// "URAL Settings": the texture-gradient dialog edits the dialog's copy of the settings (its OK
// keeps the edit; the record itself changes only with the AutoFocus dialog's OK).
void addUralButton(TW_DIALOG& d, VA_URALGRAD* settings) {
  d.Button(L"URAL Settings", [settings](TW_DIALOG_VALUES&) {
    VA_URALGRAD edited = *settings;
    if (TW_DlgMultiScaleTextureGrad(&edited)) *settings = edited;
  });
}

// The measure needs noise levels: a gradient measure with the dialog's current magnitude.
bool needsNoise(int measure, const VA_URALGRAD& settings) {
  // 5 and 6 are the two Normalized Gradient Field entries of the measure lists, counted from zero;
  // settings is read when the check runs, so it sees edits made through URAL Settings.
  return (measure == 5 || measure == 6) && settings.magnitude == 2;
}

}  // namespace

// Fails on any null argument or missing frame; path is written only after the file has been saved.
bool TW_SaveDicomTagsTransform(CVol* source, CVol* target, CString* path) {
  if (!source || !target || !source->frame || !target->frame || !path) return false;
  double matrix[16];
  if (!VA_GetInitTransformWithDicomTags(source, target, false, matrix, false)) return false;
  // In the 3D save folder, else in the temporary folder: never beside whatever the program's
  // working folder is.
  CString file = TW_ComputedFilesFolder();
  // Without a computed-files folder nothing is saved.
  if (file.IsEmpty()) return false;
  file += L"/DicomTags.vtf";
  // Each volume's frame size and spacing go into the file together with the matrix, saved as an
  // affine transform.
  const DIM3D sd{source->frame->dim.w, source->frame->dim.h, source->frame->dim.d, 1};
  const DIM3D td{target->frame->dim.w, target->frame->dim.h, target->frame->dim.d, 1};
  if (!VTF_Save(file, VA_TRANSFORM_AFFINE, &sd, &source->spc, &td, &target->spc, matrix, false)) return false;
  *path = file;
  return true;
}

// Works from a stored record, whereas the dialogs' checks use the measure currently chosen in the
// dialog.
bool TW_AutofocusNeedsNoise(const VA_AF3D& record) {
  return VA_AF3D_UsesGradientMeasure(record) && record.ural.magnitude == 2;
}

bool TW_DlgAutofocus3D(VA_AF3D* record, CVol* source, CVol* target, const SPC* spacing,
                       const wchar_t* targetRoiName, bool silent) {
  if (!record) return false;
  VA_AF3D w = *record;
  // Rounded so the noise fields show one decimal; the rounded values reach the record only on OK.
  w.sourceNoise = roundTenth(w.sourceNoise);
  w.targetNoise = roundTenth(w.targetNoise);
  // A null or empty ROI name counts as no ROI: the flag is cleared, and the ROI flag, units and
  // inflate fields are disabled.
  const bool haveRoi = targetRoiName && *targetRoiName;
  if (!haveRoi) w.useTargetRoi = 0;
  const CString roiLabel = haveRoi ? CString(L"Use Target ROI : ") + targetRoiName : CString(L"Use Target ROI:");
  // Maxima for translation, shear magnitude, grid, rotation grid, scale grid and shear grid, in
  // SharedRanges' order.
  const SharedRanges ranges{3000, 10, 0, 999, 1000, 100};

  TW_DIALOG d(L"3D Registration with AutoFocus", L"CDlgAutofocus3D");
  d.Choice(kMeasure, &w.measure,
           {L"Signal Difference", L"Cross Correlation", L"Image Ratio Uniformity", L"Mutual Info",
            L"Mutual Info Normalized", L"Normalized Gradient Field", L"Normalized Gradient Field+"});
  auto roiEnabled = [haveRoi](const TW_DIALOG_VALUES&) { return haveRoi; };
  d.Flag(roiLabel, &w.useTargetRoi).EnabledWhen(roiEnabled);
  d.Choice(kUnits, &w.inflateUnits, {L"voxels", L"mm"}).EnabledWhen(roiEnabled);
  d.Real(kInflate, &w.inflate, 0, 1024).EnabledWhen(roiEnabled);
  d.Real(L"Source noise", &w.sourceNoise, 0, kAutofocusMaxNoise);
  d.Real(L"Target noise", &w.targetNoise, 0, kAutofocusMaxNoise);
  addSearchFields(d, w, ranges);
  d.Flag(L"Uniform scale", &w.uniformScale);
  addScaleShearFields(d, w, ranges);
  d.Choice(L"Transform", &w.transformType,
           {L"Translation", L"Rigid", L"Affine", L"Quadratic", L"Polynomial Multipass"});
  d.Choice(L"Interpolation", &w.interpolation,
           {L"Nearest Neighbor", L"Tri linear", L"Wsinc2", L"Wsinc3", L"Wsinc4"});
  d.Flag(L"Reslice Target to Source", &w.resliceTargetToSource);
  d.Text(kInitialFile, &w.initialTransformFile);
  d.Text(kFinalFile, &w.finalTransformFile);
  // The voxel size is fixed when the dialog is built, not when the units change.
  d.onChange = inflateUnitsSwitch(smallestVoxel(spacing));
  addUralButton(d, &w.ural);
  // The two transformation files are picked with the transform-file filter; Cancel keeps the text.
  d.Button(L"Browse initial transformation", [](TW_DIALOG_VALUES& v) {
    CString path = v.Text(kInitialFile);
    if (TW_GetFileLoadName(TW_FILTER_VTF, nullptr, nullptr, nullptr, &path)) v.SetText(kInitialFile, path);
  });
  d.Button(L"Browse final transformation", [](TW_DIALOG_VALUES& v) {
    CString path = v.Text(kFinalFile);
    if (TW_GetFileSaveName(TW_FILTER_VTF, nullptr, nullptr, nullptr, &path)) v.SetText(kFinalFile, path);
  });
  // "From DICOM" (offered with both volumes): the transform the two volumes' patient geometry
  // implies, saved as "DicomTags.vtf" in the 3D save folder, becomes the initial transformation.
  // A failure leaves the field as it was and says nothing.
  if (source && target && source->frame && target->frame) {
    // Captures the raw volume pointers, so both volumes must stay alive while the dialog is open.
    d.Button(L"From DICOM", [source, target](TW_DIALOG_VALUES& v) {
      CString path;
      if (TW_SaveDicomTagsTransform(source, target, &path)) v.SetText(kInitialFile, path);
    });
  }
  // URAL-UNI (a gradient measure with the normalized magnitude) needs both noise levels.
  const VA_URALGRAD* ural = &w.ural;
  d.onCheck = [ural](const TW_DIALOG_VALUES& v) {
    if (needsNoise(v.Choice(kMeasure), *ural) &&
        (std::fabs(v.Number(L"Source noise")) < 1e-100 || std::fabs(v.Number(L"Target noise")) < 1e-100)) {
      twk::messageBox(L"Specify Source and Target noise for URAL-UNI registration measure", MB_OK | MB_ICONSTOP);
      return false;
    }
    return true;
  };
  // A cancelled or failed run leaves record untouched and discards w's pending edits, including
  // the URAL settings.
  if (!TW_RunDialog(silent, d)) return false;
  *record = w;
  return true;
}

bool TW_DlgAutofocus4D(VA_AF4D* record, int currentDynamic, const SPC* spacing, bool disable2D, bool silent) {
  if (!record) return false;
  VA_AF4D w = *record;
  // Taken from the record on entry: when the record's ROI flag is off, the flag and inflate fields
  // stay disabled, so ROI cannot be switched on here.
  const bool roiAllowed = w.useTargetRoi != 0;
  const SharedRanges ranges{10000, 1000, 0, 10000, 10000, 10000};
  CString dynamicText;
  // Shown one-based and clamped at zero: dynamic 4 shows 5, and a negative index shows 1.
  dynamicText.Format(L"Current dynamic index %u", unsigned(std::max(0, currentDynamic) + 1));
  CString dynamicValue;

  TW_DIALOG d(L"4D Registration with AutoFocus", L"CDlgAutofocus4D");
  // A read-only field whose label carries the index; its empty value is discarded after the run.
  d.Text(dynamicText, &dynamicValue).EnabledWhen([](const TW_DIALOG_VALUES&) { return false; });
  d.Choice(kMeasure, &w.measure,
           {L"Signal Difference", L"Cross Correlation", L"Image Ratio Uniformity", L"Mutual Info",
            L"Mutual Info Norm", L"Normalized Gradient Field", L"Normalized Gradient Field+"});
  auto roiEnabled = [roiAllowed](const TW_DIALOG_VALUES&) { return roiAllowed; };
  d.Flag(L"Use Target ROI", &w.useTargetRoi).EnabledWhen(roiEnabled);
  // Unlike in the 3D dialog, the units choice stays enabled without ROI, though the inflate field
  // does not.
  d.Choice(kUnits, &w.inflateUnits, {L"voxels", L"mm"});
  d.Real(kInflate, &w.inflate, 0, 1024).EnabledWhen(roiEnabled);
  // The 4D dialog has a single noise level, kept in the record's target noise.
  d.Real(L"Noise (URAL-UNI measure only)", &w.targetNoise, 0, kAutofocusMaxNoise);
  addSearchFields(d, w, ranges);
  addScaleShearFields(d, w, ranges);
  d.Choice(L"Transform", &w.transformType, {L"Translation", L"Rigid", L"Affine", L"Quadratic"});
  d.Choice(L"Interpolation", &w.interpolation,
           {L"Nearest Neighbor", L"Tri Linear", L"Wsinc 2", L"Wsinc 3", L"Wsinc 4"});
  // Disabled when the caller passes disable2D; the stored flag is then kept as it is.
  d.Flag(L"2D mode", &w.mode2D).EnabledWhen([disable2D](const TW_DIALOG_VALUES&) { return !disable2D; });
  d.Choice(L"4D algorithm", &w.algorithm4D, {L"Serial", L"Radial", L"Serial Forward", L"Radial Forward"});
  d.Flag(L"Output ROI motion", &w.outputRoiMotion);
  d.Flag(L"Save timepoint transform", &w.saveTimepointTransform);
  d.onChange = inflateUnitsSwitch(smallestVoxel(spacing));
  addUralButton(d, &w.ural);
  const VA_URALGRAD* ural = &w.ural;
  // Applies the same rule as the 3D check, but on the single noise field.
  d.onCheck = [ural](const TW_DIALOG_VALUES& v) {
    if (needsNoise(v.Choice(kMeasure), *ural) &&
        std::fabs(v.Number(L"Noise (URAL-UNI measure only)")) < 1e-100) {
      twk::messageBox(L"Specify noise for URAL-UNI registration measure", MB_OK | MB_ICONSTOP);
      return false;
    }
    return true;
  };
  if (!TW_RunDialog(silent, d)) return false;
  *record = w;
  return true;
}
