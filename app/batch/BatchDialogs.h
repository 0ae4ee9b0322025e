#pragma once
// The parameter dialogs of two batch commands of the Applications menu, as records and runners:
// "Batch Processing Input and Results" (CDlgBatchIO) of "Measure Nodule Volume" and "Batch
// Transform Using Task File" (CDlgTransformBatch) of "Transform using Task File".

#include <cstdint>

#include "CString.h"
#include "registration/TaskFileBatch.h"


// The input folder and the results file; both change only through their browse buttons (the
// folder picker; a save picker that takes a new name and asks before replacing a file). The
// "Include subfolders" box is shown and not read.
struct CDlgBatchIO {
  CString inputFolder;
  CString resultsFile;
  bool DoModal();
};

struct CDlgTransformBatch {
  CString rootFolder;
  CString taskFile;
  int32_t gaussianDownscale = 0;
  int32_t threshold = 50;      // 0 to 99
  int32_t interpolation = 0;   // 0 to 4
  bool DoModal();
};

// The dialogs from their start values; on OK the values are copied out and true returned.
bool TW_DlgBatchIO(CString* inputFolder, CString* resultsFile);
bool TW_DlgTransformBatch(VA_TRANSFORMBYFILE* rec, CString* rootFolder, CString* taskFile);
