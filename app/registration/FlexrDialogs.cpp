/*
 * Each FLEXR dialog edits an aligned SHOWN copy of its byte-packed record. initShown checks the
 * precision and the measure, then loads the listed fields. addCommonFields lays out the shared
 * rows and their greying rules, and TW_RunDialog shows the dialog. Only after it accepts does
 * store write the fields onto a copy of the record, which then replaces the original. The 3D
 * dialog adds file-name texts, Browse and DICOM buttons and a length check. The MC dialog adds its
 * 4D fields, and the morph dialog edits three locals directly.
 */
#include "FlexrDialogs.h"

#include <cwchar>

#include "AutofocusDialogs.h"
#include "FilePickers.h"
#include "FlexrPresets.h"
#include "ParameterDialog.h"
#include "TwkUi.h"
#include "Vol.h"

namespace {

// 511 characters leave room for the terminating zero in the 512-wide fields that copyFileName
// fills.
constexpr int kMaxFileName = 511;  // characters of the records' file-name fields
// This is the sixth entry of the measure list in addCommonFields; confirmSsc and the SSC rows'
// greying depend on that list keeping its order.
constexpr int kSscPosition = 5;    // "Self Similarity Context (SSC)" in the measure list

const wchar_t* const kInitialFile = L"Initial Transform";
const wchar_t* const kFlowFieldFile = L"Resulting Flow Field";
const wchar_t* const kMeasure = L"Similarity measure";
const wchar_t* const kFeatures = L"Features";
const wchar_t* const kRoiSurface = L"ROI surface";
const wchar_t* const kEdge = L"Edge";
const wchar_t* const kRegularGrid = L"Regular grid";

// The fields the dialogs edit. The records are byte-packed, so the dialog edits an aligned copy.
#define FLEXR_EDITED_FIELDS(X)                                                                       \
  X(double, maxDisplacement) X(double, workingResolution) X(double, regularization)                \
  X(double, inflateTargetRoi) X(int32_t, inflateUnits) X(uint8_t, featureKeypoints)                 \
  X(int32_t, featureDetector) X(double, featureScale) X(double, featureDensity)                     \
  X(double, featureThreshold) X(uint8_t, roiSurfaceKeypoints) X(double, roiSurfaceGrid)             \
  X(uint8_t, edgeKeypoints) X(double, edgeMinRadius) X(double, edgeMaxRadius) X(double, edgeGrid)   \
  X(uint8_t, regularGridKeypoints) X(double, regularGrid) X(int32_t, crossCorrelationRadius)        \
  X(uint8_t, sameModality) X(int32_t, signalDifferenceRadius) X(int32_t, mutualInfoRadius)          \
  X(int32_t, mutualInfoBins) X(int32_t, microSegmentationRadius) X(int32_t, sscRadius)              \
  X(int32_t, sscPatch) X(double, flowFieldSmoothness) X(int32_t, interpolation) X(uint8_t, realVoxels) \
  X(uint8_t, outputKeypoints) X(uint8_t, replicateOutboundVoxels) X(int32_t, targetMasking)

// The dialog's copy: the edited fields, the measure and the precision as list positions, the file
// names as texts, and the fields of the 3D and MC records.
struct SHOWN {
// Every listed field is declared and zero-initialised, so the copy holds defined values before
// load runs.
#define FLEXR_DECLARE(type, name) type name = 0;
  FLEXR_EDITED_FIELDS(FLEXR_DECLARE)
#undef FLEXR_DECLARE
  int32_t measurePosition = 0;
  int32_t precisionPosition = 1;  // 0 "32-bit", 1 "64-bit"
  CString initialFile, flowFieldFile;
  uint8_t sourceToTarget = 0, jacobianMap = 0;
  int32_t algorithm4D = 0, skipStartingTimePoints = 0;

  // Only the fields of the shared list are copied here; the measure, precision, file names and
  // per-dialog fields are set by initShown and the runners.
  void load(const VA_FLEXRCOMMON& r) {
#define FLEXR_LOAD(type, name) name = r.name;
    FLEXR_EDITED_FIELDS(FLEXR_LOAD)
#undef FLEXR_LOAD
  }
  // OnOK's write-back: the measure of the list position, 64 for "64-bit" and 32 otherwise.
  void store(VA_FLEXRCOMMON& r) const {
#define FLEXR_STORE(type, name) r.name = name;
    FLEXR_EDITED_FIELDS(FLEXR_STORE)
#undef FLEXR_STORE
    r.measure = VA_FLEXR_GetMeasure(measurePosition);
    // Any position other than 1 stores 32; for example, position 0 gives 32 and position 1 gives
    // 64.
    r.precision = precisionPosition == 1 ? 64 : 32;
  }
};

// The checks of OnInitDialog: a precision of 32 or 64 bits and a listed measure. False after the
// message: the dialog closes as cancelled.
bool initShown(const VA_FLEXRCOMMON& record, const wchar_t* dialogClass, SHOWN* shown) {
  // Precision is checked before the measure, so a bad precision shows only its own message.
  if (record.precision != 32 && record.precision != 64) {
    twk::showNamedError(CString(dialogClass) + L"::OnInitDialog", L"Invalid Regularization precision");
    return false;
  }
  // When the measure code has no list position, this returns false and the record stays untouched.
  if (!VA_FLEXR_SetMeasure(record.measure, &shown->measurePosition)) return false;
  // For example, a stored 64 selects position 1 ("64-bit") and 32 selects position 0.
  shown->precisionPosition = record.precision == 64 ? 1 : 0;
  shown->load(record);
  return true;
}

// Returns a predicate that is true while the measure choice is one of positions; for example, {0,
// 1} enables a row for both Mutual Info entries.
std::function<bool(const TW_DIALOG_VALUES&)> measureIs(std::initializer_list<int> positions) {
  // The positions are copied into a vector because the initializer_list's storage ends with this
  // call, while the lambda lives as long as the dialog.
  std::vector<int> list(positions);
  return [list](const TW_DIALOG_VALUES& v) {
    const int position = v.Choice(kMeasure);
    for (int p : list)
      if (p == position) return true;
    return false;
  };
}

// Only the label pointer is captured; the file-scope label constants outlive any dialog.
std::function<bool(const TW_DIALOG_VALUES&)> checked(const wchar_t* label) {
  return [label](const TW_DIALOG_VALUES& v) { return v.Checked(label); };
}

// The fields both dialogs show, in the dialog's order.
void addCommonFields(TW_DIALOG& d, SHOWN& w, const wchar_t* regularizationLabel) {
  d.Real(L"Max displacement (mm)", &w.maxDisplacement);
  d.Real(L"Working resolution (mm)", &w.workingResolution);
  // The entry order must match the positions that VA_FLEXR_GetMeasure and VA_FLEXR_SetMeasure use
  // and the numbers given to measureIs below.
  d.Choice(kMeasure, &w.measurePosition,
           {L"Mutual Info", L"Mutual Info NORM", L"Cross Correlation", L"Signal Difference", L"Micro Segmentation",
            L"Self Similarity Context (SSC)"});
  // The 0.01–100 range is the one both regularization labels state.
  d.Real(regularizationLabel, &w.regularization, 0.01, 100);
  d.Choice(L"Regularization precision", &w.precisionPosition, {L"32-bit", L"64-bit"});
  d.Real(L"Inflate Target ROI", &w.inflateTargetRoi);
  d.Choice(L"Inflate units", &w.inflateUnits, {L"voxels", L"mm"});

  // Keypoints: each row's fields only while its check box is set.
  d.Flag(kFeatures, &w.featureKeypoints);
  d.Choice(L"Feature detector", &w.featureDetector, {L"Basic", L"Tomasi", L"Foerstner"}).EnabledWhen(checked(kFeatures));
  d.Real(L"scale\\density (mm): scale", &w.featureScale).EnabledWhen(checked(kFeatures));
  d.Real(L"scale\\density (mm): density", &w.featureDensity).EnabledWhen(checked(kFeatures));
  d.Real(L"threshold", &w.featureThreshold).EnabledWhen(checked(kFeatures));
  d.Flag(kRoiSurface, &w.roiSurfaceKeypoints);
  d.Real(L"ROI surface grid (mm)", &w.roiSurfaceGrid).EnabledWhen(checked(kRoiSurface));
  d.Flag(kEdge, &w.edgeKeypoints);
  d.Real(L"min\\max radius (vox): min", &w.edgeMinRadius).EnabledWhen(checked(kEdge));
  d.Real(L"min\\max radius (vox): max", &w.edgeMaxRadius).EnabledWhen(checked(kEdge));
  d.Real(L"Edge grid (mm)", &w.edgeGrid).EnabledWhen(checked(kEdge));
  d.Flag(kRegularGrid, &w.regularGridKeypoints);
  d.Real(L"Regular grid (mm)", &w.regularGrid).EnabledWhen(checked(kRegularGrid));

  // The measures' own fields only while their measure is selected.
  d.Integer(L"X-correlation radius (vox)", &w.crossCorrelationRadius).EnabledWhen(measureIs({2}));
  d.Flag(L"Same modality", &w.sameModality).EnabledWhen(measureIs({2}));
  d.Integer(L"Signal Difference radius (vox)", &w.signalDifferenceRadius).EnabledWhen(measureIs({3}));
  d.Integer(L"Mutual Info radius (vox)", &w.mutualInfoRadius).EnabledWhen(measureIs({0, 1}));
  d.Integer(L"Number of bins", &w.mutualInfoBins).EnabledWhen(measureIs({0, 1}));
  d.Integer(L"Micro segmentation radius (vox)", &w.microSegmentationRadius).EnabledWhen(measureIs({4}));
  // The SSC radius is limited to 1–3 voxels and the patch to 1–10.
  d.Integer(L"SSC radius (vox)", &w.sscRadius, 1, 3).EnabledWhen(measureIs({5}));
  d.Integer(L"patch", &w.sscPatch, 1, 10).EnabledWhen(measureIs({5}));

  d.Real(L"Flow field smoothness (mm)", &w.flowFieldSmoothness);
  d.Choice(L"Interpolation", &w.interpolation,
           {L"Nearest Neighbor", L"Tri Linear", L"Wsinc 2", L"Wsinc 3", L"Wsinc 4"});
  d.Flag(L"Real voxels", &w.realVoxels);
  d.Flag(L"Keypoints", &w.outputKeypoints);
  d.Flag(L"Replicate Outbound Voxels (VOID otherwise)", &w.replicateOutboundVoxels);
  d.Choice(L"Target masking", &w.targetMasking, {L"None", L"Zero", L"Void"});
}

// OnOK's question: self-similarity context without feature keypoints. No keeps the dialog open.
bool confirmSsc(const TW_DIALOG_VALUES& v) {
  // The question is asked only when SSC is selected and Features is unchecked; every other
  // combination passes at once.
  if (v.Choice(kMeasure) != kSscPosition || v.Checked(kFeatures)) return true;
  return twk::askYesNo(L"SSC measure works best with Feature keypoints enabled.\nProceed without it enabled?");
}

bool fitsFileField(const CString& name) { return name.GetLength() <= kMaxFileName; }

// The whole field is zeroed first, so the terminator comes from the fill; callers pass only names
// that fitsFileField allowed, so the last character stays zero.
void copyFileName(const CString& name, wchar_t (&field)[512]) {
  std::wmemset(field, 0, 512);
  std::wmemcpy(field, (const wchar_t*)name, size_t(name.GetLength()));
}

const wchar_t* const kTooLong = L"The file name is longer than 511 characters";

// A null operand is listed as "none" in Operands Info.
CString layerName(const CVol* vol) { return vol ? vol->name : CString(L"none"); }

}  // namespace

bool TW_DlgFLEXR3D(VA_FLEXR3D* record, CVol* source, CVol* sourceRoi, CVol* target, CVol* targetRoi, bool silent) {
  if (!record) return false;
  SHOWN w;
  if (!initShown(*record, L"CDlgFLEXR3D", &w)) return false;
  w.initialFile = CString(record->initialTransformFile);
  w.flowFieldFile = CString(record->flowFieldFile);
  w.sourceToTarget = record->sourceToTarget;
  w.jacobianMap = record->jacobianMap;

  TW_DIALOG d(L"FLEXR3D Deformable Registration", L"CDlgFLEXR3D");
  d.Text(kInitialFile, &w.initialFile);
  d.Text(kFlowFieldFile, &w.flowFieldFile);
  addCommonFields(d, w, L"Similarity preference over Regularity [0.01,100]");
  d.Flag(L"Source-to-Target", &w.sourceToTarget);
  d.Flag(L"Jacobian map", &w.jacobianMap);

  // "Browse": a name that the record cannot hold is refused; the field keeps its text.
  d.Button(L"Browse initial transform", [](TW_DIALOG_VALUES& v) {
    CString path = v.Text(kInitialFile);
    if (!TW_GetFileLoadName(TW_FILTER_VTF, nullptr, nullptr, nullptr, &path)) return;
    // The refused path is dropped and the text field keeps its previous value.
    if (!fitsFileField(path)) return twk::showNamedError(L"CDlgFLEXR3D", kTooLong);
    v.SetText(kInitialFile, path);
  });
  d.Button(L"Browse resulting flow field", [](TW_DIALOG_VALUES& v) {
    CString path = v.Text(kFlowFieldFile);
    if (!TW_GetFileSaveName(TW_FILTER_FLOW_FIELD, nullptr, nullptr, nullptr, &path)) return;
    if (!fitsFileField(path)) return twk::showNamedError(L"CDlgFLEXR3D", kTooLong);
    v.SetText(kFlowFieldFile, path);
  });
  // "From DICOM" is added only when both the source and the target are present.
  if (source && target) {
    d.Button(L"From DICOM", [source, target](TW_DIALOG_VALUES& v) {
      CString path;
      // A written path that is too long for the field is ignored without a message.
      if (TW_SaveDicomTagsTransform(source, target, &path) && fitsFileField(path)) v.SetText(kInitialFile, path);
    });
  }
  d.Button(L"Operands Info", [source, sourceRoi, target, targetRoi](TW_DIALOG_VALUES&) {
    twk::ui().messageBox(CString(L"Target layer: ") + layerName(target) + L"\nTarget ROI layer: " +
                             layerName(targetRoi) + L"\nSource layer: " + layerName(source) +
                             L"\nSource ROI layer: " + layerName(sourceRoi),
                         L"Operands Info", MB_OK | MB_ICONINFORMATION);
  });
  // On OK, the lengths are checked first, so an over-long name is refused before the SSC question
  // is asked.
  d.onCheck = [](const TW_DIALOG_VALUES& v) {
    if (!fitsFileField(v.Text(kInitialFile)) || !fitsFileField(v.Text(kFlowFieldFile))) {
      twk::showNamedError(L"CDlgFLEXR3D::OnOK", kTooLong);
      return false;
    }
    return confirmSsc(v);
  };
  if (!TW_RunDialog(silent, d)) return false;
  // The write-back goes to a copy so the fields outside SHOWN keep their values; the caller's
  // record changes only in one final assignment.
  VA_FLEXR3D out = *record;
  w.store(out);
  copyFileName(w.initialFile, out.initialTransformFile);
  copyFileName(w.flowFieldFile, out.flowFieldFile);
  out.sourceToTarget = w.sourceToTarget;
  out.jacobianMap = w.jacobianMap;
  *record = out;
  return true;
}

bool TW_DlgFLEXRMC(VA_FLEXRMC* record, CVol* targetRoi) {
  if (!record) return false;
  SHOWN w;
  if (!initShown(*record, L"CDlgFLEXRMC", &w)) return false;
  w.algorithm4D = record->algorithm4D;
  w.skipStartingTimePoints = record->skipStartingTimePoints;

  TW_DIALOG d(L"FLEXR  Motion Correction", L"CDlgFLEXRMC");
  CString roiText;
  // A permanently greyed text row serves as the ROI label; roiText is never read.
  d.Text(targetRoi ? CString(L"Target ROI: ") + targetRoi->name : CString(L"Target ROI:"), &roiText)
      .EnabledWhen([](const TW_DIALOG_VALUES&) { return false; });
  addCommonFields(d, w, L"Regularization factor [0.01,100]");
  d.Choice(L"4D algorithm", &w.algorithm4D, {L"Serial", L"Radial", L"Ensemble"});
  // Skipped time points range from 0 to 1e9.
  d.Integer(L"Skip starting timepoints", &w.skipStartingTimePoints, 0, 1e9);
  d.onCheck = confirmSsc;
  // The MC dialog always runs with user input.
  if (!TW_RunDialog(false, d)) return false;
  VA_FLEXRMC out = *record;
  w.store(out);
  out.algorithm4D = w.algorithm4D;
  out.skipStartingTimePoints = w.skipStartingTimePoints;
  *record = out;
  return true;
}

bool TW_DlgFlexrMorph(VA_FLEXRMORPH* record) {
  if (!record) return false;
  // The dialog edits locals, so a cancel leaves all three record fields as they were.
  double radius = record->morphRadius, grid = record->morphGrid;
  uint8_t baseline = record->outputBaseline;
  TW_DIALOG d(L"FLEXR ROI Morph", L"CDlgFlexrMorph");
  d.Real(L"Morph radius (vox)", &radius);
  d.Real(L"Morph grid (vox)", &grid);
  d.Flag(L"Output baseline", &baseline);
  if (!TW_RunDialog(false, d)) return false;
  record->morphRadius = radius;
  record->morphGrid = grid;
  record->outputBaseline = baseline;
  return true;
}
