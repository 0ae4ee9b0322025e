// The body-composition and lung rows of the command table: Workflows > "CT Abdominal
// Segmentation", "Lung (CT)" and "Lung (MR)", with their preset records, and the row without a menu
// entry that runs the single-slice cavity segmentation on an "abdominal cavity" layer.
#include "AbdominalFatOperations.h"
#include "CommandTable.h"
#include "CtFatDialog.h"
#include "DrawSet.h"
#include "LungOperations.h"
#include "LungPresets.h"

namespace tissue = twk::tissue;

namespace {

// clang-format off
const TW_COMMAND_ROW kTissueRows[] = {
    {36451, "Workflows", "CT Abdominal Segmentation > Single slice 2D : Segment SAT, VAT, MAT and Muscle using Abdominal Cavity ROI", TW_PRESET_FORWARDER, "CDrawSet::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice", "false; view; false; @g_CtFatSegParms", 0, nullptr, nullptr},
};
// clang-format on

}  // namespace

// Adds the table rows and registers each preset record under the name that row argument strings
// use, as in "@g_CtFatSegParms". It then binds each operation name to a lambda that unpacks the
// call's arguments by their position in the row's argument string.
TW_COMMAND_BINDINGS(tissue_operations) {
  TW_AddCommandRows(kTissueRows, int(sizeof(kTissueRows) / sizeof(kTissueRows[0])));
  TW_RegisterPreset("g_CtFatSegParms", &g_CtFatSegParms);
  TW_RegisterPreset("g_LungSegParms", &g_LungSegParms);
  TW_RegisterPreset("g_MriLung4dParms", &g_MriLung4dParms);
  TW_RegisterPreset("g_MriLungSliceParms", &g_MriLungSliceParms);
  TW_RegisterPreset("g_LungSegCurrentTimeParms", &g_LungSegCurrentTimeParms);
  TW_RegisterPreset("g_CtFatLungParms", &g_CtFatLungParms);

  // A row without an active set ends as the operand pickers do: without a result.
  TW_BindOperation("CDrawSet::CTsegmentAbdomenWholeFat", [](const TW_COMMAND_CALL& c) {
    if (c.set) tissue::CTsegmentAbdomenWholeFat(*c.set, c.view, c.Flag(2));
  });
  TW_BindOperation("CDrawSet::CTproduceFatMasks", [](const TW_COMMAND_CALL& c) {
    if (c.set) tissue::CTproduceFatMasks(*c.set);
  });
  TW_BindOperation("CDrawSet::CtFatSegmentation_AbdominalCavity", [](const TW_COMMAND_CALL& c) {
    if (c.set) tissue::CtFatSegmentation_AbdominalCavity(*c.set, c.view, c.Flag(1));
  });
  TW_BindOperation("CDrawSet::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice",
                   [](const TW_COMMAND_CALL& c) {
                     // The positions follow the row's argument string "false; view; false;
                     // @g_CtFatSegParms": positions 0 and 2 are flags and 3 is the record. c.view
                     // is passed directly instead of reading position 1.
                     if (c.set)
                       tissue::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice(
                           *c.set, c.Flag(0), c.view, c.Flag(2), c.Record<VA_CTFATMASKPARM>(3));
                   });
  TW_BindOperation("CDrawSet::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_MultiSlice",
                   [](const TW_COMMAND_CALL& c) {
                     if (c.set) tissue::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_MultiSlice(*c.set, c.view);
                   });
  TW_BindOperation("CDrawSet::ReportFatTissue", [](const TW_COMMAND_CALL& c) {
    if (c.set) tissue::ReportFatTissue(*c.set);
  });
  TW_BindOperation("CDrawSet::CtFatSegmentation_MeasureFatRatio", [](const TW_COMMAND_CALL& c) {
    if (c.set) tissue::CtFatSegmentation_MeasureFatRatio(*c.set, c.view, c.Flag(1));
  });

  TW_BindOperation("CDrawSet::SegmentLungsTracheaBody", [](const TW_COMMAND_CALL& c) {
    // The preset pair is the argument at position 1. If either the set or the record is null,
    // nothing runs and the call ends without a result.
    TW_LUNGSEGPRESET* preset = c.Record<TW_LUNGSEGPRESET>(1);
    if (c.set && preset) tissue::SegmentLungsTracheaBody(*c.set, &preset->lung, &preset->trachea);
  });
  TW_BindOperation("CDrawSet::SegmentLungsAndTrachea", [](const TW_COMMAND_CALL& c) {
    TW_LUNGSEGPRESET* preset = c.Record<TW_LUNGSEGPRESET>(1);
    // The flag at position 0 is the silent switch, which lets the records pass the dialog without
    // user input.
    if (c.set && preset) tissue::SegmentLungsAndTrachea(*c.set, c.Flag(0), &preset->lung, &preset->trachea, c.view);
  });
  TW_BindOperation("CDrawSet::LungSplitSections", [](const TW_COMMAND_CALL& c) {
    int count = 0;
    // With no set, the operand picker is called with null so that the user sees its own refusal.
    // count only receives its output and is never read.
    if (!c.set) CDrawSet::WorkVolROI(nullptr, &count);  // "Volumetric Entity is required"
    else tissue::LungSplitSections(*c.set, c.Flag(1));
  });
  TW_BindOperation("CDrawSet::CTlung_SegmentMuscleFatOutsideTheLung", [](const TW_COMMAND_CALL& c) {
    if (c.set) tissue::CTlung_SegmentMuscleFatOutsideTheLung(*c.set);
  });
}
