// The breast MR rows of the command table: Workflows > "Breast-MR  FGT" and "Breast BPE map
// analysis" (whole breast, FGT, the left/right split, chest-wall seeds, MapFit, the FGT/fat
// measurement) and the breast FGT batches of the Applications menu, with their preset records.
#include "BreastCompoundDocuments.h"
#include "BreastFgtBatch.h"
#include "BreastOperations.h"
#include "CommandTable.h"
#include "DrawSet.h"

namespace breast = twk::breast;

TW_COMMAND_BINDINGS(breast_operations) {
  TW_RegisterPreset("g_MapFitChestWallSeedParms", &g_ChestWallSeedParms);
  TW_RegisterPreset("g_MapFitBreastParms", &g_BreastMapFitParms);
  // The records of the FGT batches and of the FGT\FAT measurement (its BiCal block), which their
  // dialogs keep between runs.
  TW_RegisterPreset("g_BreastFgtBatch", &g_BreastFgtBatch);
  TW_RegisterPreset("g_BreastPhantomFgtBatch", &g_BreastPhantomFgtBatch);

  // A row without an active set ends as the operand pickers do: without a result.
  TW_BindOperation("CDrawView::WholeBreastSegmentation", [](const TW_COMMAND_CALL& c) {
    if (c.set) breast::WholeBreastSegmentation(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::FgtSegmentation", [](const TW_COMMAND_CALL& c) {
    if (c.set) breast::BreastFGTSegmentation(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::BreastsSeparateLeftRight", [](const TW_COMMAND_CALL& c) {
    if (c.set) breast::SeparateLeftRightBreasts(*c.set, c.view);
  });
  TW_BindOperation("CDrawView::Sagittal_ChestWall_AutoSeedHR",
                   [](const TW_COMMAND_CALL& c) { breast::Sagittal_ChestWall_AutoSeedHR(c.view); });
  TW_BindOperation("CDrawView::Sagittal_ChestWallSeed", [](const TW_COMMAND_CALL& c) {
    breast::Sagittal_ChestWallSeed(c.view, c.Flag(0), c.Record<VA_WHOLEBREASTMAPFIT>(1));
  });
  TW_BindOperation("CDrawView::MapFitBreastSegment", [](const TW_COMMAND_CALL& c) {
    breast::MapFitBreastSegment(c.view, c.Flag(0), c.Int(1), c.Record<VA_WHOLEBREASTMAPFIT>(2));
  });
  TW_BindOperation("CDrawView::BreastMeasureFGTFAT",
                   [](const TW_COMMAND_CALL& c) { breast::BreastMeasureFGTFAT(c.view, c.Flag(0)); });

  TW_BindOperation("TW_BreastFGTbatch", [](const TW_COMMAND_CALL&) { TW_BreastFGTbatch(); });
  TW_BindOperation("TW_BreastPhantomFGTbatch", [](const TW_COMMAND_CALL&) { TW_BreastPhantomFGTbatch(); });
  TW_BindOperation("TW_FGR_CreateCompoundDocument",
                   [](const TW_COMMAND_CALL&) { TW_FGR_CreateCompoundDocumentCommand(); });
  TW_BindOperation("TW_ProcessCompareTableThresholdsToAuto",
                   [](const TW_COMMAND_CALL&) { TW_ProcessCompareTableThresholdsToAuto(); });
}
