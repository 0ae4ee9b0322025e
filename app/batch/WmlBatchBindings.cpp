// The rows of the DICOM and document lesion batches (Applications menu); frame commands that need
// no layer set.
#include "CommandTable.h"
#include "WmlBatches.h"

TW_COMMAND_BINDINGS(wml_batches) {
  TW_BindOperation("TW_WMLBatchFromDicomFolder", [](const TW_COMMAND_CALL&) { TW_WMLBatchFromDicomFolder(); });
  TW_BindOperation("TW_WMLBatchFromTwkFolder", [](const TW_COMMAND_CALL&) { TW_WMLBatchFromTwkFolder(); });
}
