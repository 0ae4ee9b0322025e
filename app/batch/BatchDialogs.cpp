// "Batch Processing Input and Results" and "Batch Transform Using Task File".
#include "BatchDialogs.h"

#include "FilePickers.h"
#include "ParameterDialog.h"
#include "paths/FilePaths.h"

namespace {

// The field labels double as keys: the browse buttons read and set their fields through
// TW_DIALOG_VALUES by these texts, so a label and its lookups must stay identical.
const wchar_t* kInput = L"Input folder";
const wchar_t* kResults = L"Results file";
const wchar_t* kRoot = L"Root folder";
const wchar_t* kTask = L"Task file";

}  // namespace

bool CDlgBatchIO::DoModal() {
  // The controls edit local copies, and the members change only after TW_RunDialog returns true,
  // so a cancelled dialog leaves the start values untouched.
  CString input = inputFolder, results = resultsFile;
  int32_t subfolders = 0;  // the template's box; the batch does not read it
  TW_DIALOG d(L"Batch Processing Input and Results", L"CDlgBatchIO");
  d.Text(kInput, &input);
  d.Text(kResults, &results);
  d.Flag(L"Include subfolders", &subfolders);
  d.Button(L"Browse input folder", [](TW_DIALOG_VALUES& v) {
    CString folder = v.Text(kInput);
    if (TW_SpecifyFolder(&folder)) v.SetText(kInput, folder);
  });
  // The results are written: a new name is accepted and an existing file is replaced only when
  // the user says so.
  d.Button(L"Browse results file", [](TW_DIALOG_VALUES& v) {
    // The save picker opens in the folder of the path now in the field, with filter index 1 and
    // extension "txt"; the field changes only when a name is picked.
    CString folder = PR_GetFileFolder(v.Text(kResults)), extension = L"txt", path;
    int filterIndex = 1;
    if (TW_GetFilteredSaveName(L"Results File (*.txt)|*.txt|", &folder, &filterIndex, &extension, &path))
      v.SetText(kResults, path);
  });
  if (!TW_RunDialog(d)) return false;
  inputFolder = input;
  resultsFile = results;
  return true;
}

bool CDlgTransformBatch::DoModal() {
  CString root = rootFolder, task = taskFile;
  // The controls bind to int32_t copies: percent is limited to 0 to 99, and method indexes the
  // five choices below, 0 for nearest neighbour up to 4 for windowed sinc 4.
  int32_t downscale = gaussianDownscale, percent = threshold, method = interpolation;
  TW_DIALOG d(L"Batch Transform Using Task File", L"CDlgTransformBatch");
  d.Text(kRoot, &root);
  d.Text(kTask, &task);
  d.Flag(L"On", &downscale);
  d.Integer(L"Binary threshold (%)", &percent, 0, 99);
  d.Choice(L"Interpolation", &method,
           {L"Nearest neighbour", L"Linear", L"Windowed sinc 2", L"Windowed sinc 3", L"Windowed sinc 4"});
  d.Button(L"Browse root folder", [](TW_DIALOG_VALUES& v) {
    CString folder = v.Text(kRoot);
    if (TW_SpecifyFolder(&folder)) v.SetText(kRoot, folder);
  });
  d.Button(L"Browse task file", [](TW_DIALOG_VALUES& v) {
    // The load picker opens in the folder of the current task path and uses the transform-task
    // filter; a cancelled pick leaves the field as it was.
    CString folder = PR_GetFileFolder(v.Text(kTask)), extension = L"txt", path;
    int filterIndex = 1;
    if (TW_GetFileLoadName(TW_FILTER_TRANSFORM_TASK, &folder, &filterIndex, &extension, &path)) v.SetText(kTask, path);
  });
  if (!TW_RunDialog(d)) return false;
  rootFolder = root;
  taskFile = task;
  gaussianDownscale = downscale;
  threshold = percent;
  interpolation = method;
  return true;
}

bool TW_DlgBatchIO(CString* inputFolder, CString* resultsFile) {
  CDlgBatchIO dialog;
  // A null output pointer skips that value, and on cancel none of the outputs is written.
  if (!dialog.DoModal()) return false;
  if (inputFolder) *inputFolder = dialog.inputFolder;
  if (resultsFile) *resultsFile = dialog.resultsFile;
  return true;
}

bool TW_DlgTransformBatch(VA_TRANSFORMBYFILE* rec, CString* rootFolder, CString* taskFile) {
  CDlgTransformBatch dialog;
  if (!dialog.DoModal()) return false;
  if (rec) {
    rec->interpolation = dialog.interpolation;
    // Any nonzero flag, for example 7, is stored as 1, so the record's downscale holds only 0 or
    // 1.
    rec->downscale = dialog.gaussianDownscale != 0 ? 1 : 0;
    rec->threshold = dialog.threshold;
  }
  if (rootFolder) *rootFolder = dialog.rootFolder;
  if (taskFile) *taskFile = dialog.taskFile;
  return true;
}
