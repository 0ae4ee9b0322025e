// "Region Heterogeinity Analysis Batch" (CDlgTextrAnalysisBatch) over the program-wide texture
// batch record, and its command row.
#include <cwchar>

#include "CommandTable.h"
#include "DocMessages.h"
#include "FilePickers.h"
#include "ParameterDialog.h"
#include "TextureBatch.h"
#include "TwkMem.h"
#include "paths/FilePaths.h"

namespace {

const wchar_t* kSource = L"Source folder";
const wchar_t* kLog = L"Output log";
const wchar_t* kRadii = L"Texture levels (mm)";
const wchar_t* kRangeMin = L"Value range: minimum";
const wchar_t* kRangeMax = L"Value range: maximum";
const wchar_t* kFullRange = L"Use full range";

void copyText(wchar_t (&to)[2048], const CString& text) {
  std::wcsncpy(to, text.GetString(), 2047);
  to[2047] = 0;
}

}  // namespace

bool TW_DlgTextrAnalysisBatch() {
  TXTRBATCHPARMS* record = &g_TextrBatchParms;
  // The dialog's working copy of the record's fields (the record is byte-packed).
  CString source(record->sourceFolder), log(record->outputLog), radii(record->radii);
  double outer = record->outerWidth, inner = record->innerWidth;
  int32_t layers = record->innerLayers, bins = record->bins, weights = record->voxelWeights;
  double rangeMin = record->rangeMin, rangeMax = record->rangeMax;
  uint8_t exclude = record->excludeOutside, full = record->fullRange, texture = record->textureGradient;

  TW_DIALOG d(L"Region Heterogeinity Analysis Batch", L"CDlgTextrAnalysisBatch");
  d.Text(kSource, &source);
  d.Text(kLog, &log);
  d.Text(kRadii, &radii);
  d.Real(L"Outer layer width (mm)", &outer, 0.0, 1000.0);
  d.Real(L"Inner layer width (mm)", &inner, 0.0, 1000.0);
  d.Integer(L"Number of inner layers (without core)", &layers, 0, 100);
  d.Integer(L"Number of bins", &bins, 2, 100000);
  d.Real(kRangeMin, &rangeMin, 0.0, 100000.0);
  d.Real(kRangeMax, &rangeMax, 0.0, 100000.0);
  d.Choice(L"Voxel weights", &weights, {L"Constant", L"Gaussian", L"Rayleigh", L"Radial"});
  d.Flag(L"Exclude outside range", &exclude);
  d.Flag(L"Texture sensitive gradient (EMD)", &texture);
  d.Flag(kFullRange, &full);
  d.Button(L"Browse source folder", [](TW_DIALOG_VALUES& v) {
    CString folder = v.Text(kSource);
    if (TW_SpecifyFolder(&folder)) v.SetText(kSource, folder);
  });
  d.Button(L"Browse output log", [](TW_DIALOG_VALUES& v) {
    const CString current = v.Text(kLog);
    CString folder = PR_GetFileFolder(current), extension = L"txt", path;
    int filterIndex = 1;
    if (TW_GetFilteredSaveName(L"Output log (*.txt)|*.txt|", &folder, &filterIndex, &extension, &path))
      v.SetText(kLog, path);
  });
  // OK: the checks beyond the ranges, then the values go to the record and the batch runs while
  // the dialog is still shown; the dialog closes with OK whatever the batch returned.
  d.onCheck = [&](const TW_DIALOG_VALUES& v) {
    for (const wchar_t* label : {kSource, kLog, kRadii})
      if (v.Text(label).GetLength() > 2047) {
        twk::doc::message(L"CDlgTextrAnalysisBatch",
                          CString(label) + L" is longer than 2047 characters");
        return false;
      }
    if (!v.Checked(kFullRange) && !(v.Number(kRangeMin) < v.Number(kRangeMax))) {
      twk::doc::message(L"CDlgTextrAnalysisBatch", L"The range minimum should be below the maximum");
      return false;
    }
    TW_StoreDialogValues(d, v);
    copyText(record->sourceFolder, source);
    copyText(record->outputLog, log);
    copyText(record->radii, radii);
    record->outerWidth = outer;
    record->innerWidth = inner;
    record->innerLayers = layers;
    record->bins = bins;
    record->rangeMin = rangeMin;
    record->rangeMax = rangeMax;
    record->voxelWeights = weights;
    record->excludeOutside = exclude ? 1 : 0;
    record->textureGradient = texture ? 1 : 0;
    record->fullRange = full ? 1 : 0;
    TW_TextureAnalysisBatchProcess(record);
    return true;
  };
  return TW_RunDialog(d);
}

TW_COMMAND_BINDINGS(texture_batch) {
  // Refused while other work runs (the batch itself pumps events while it works).
  TW_BindOperation("CDlgTextrAnalysisBatch", [](const TW_COMMAND_CALL&) {
    if (!PR_InWorkProcess()) TW_DlgTextrAnalysisBatch();
  });
}
