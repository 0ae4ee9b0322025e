// The menu rows of the rodent, neck and breast-lesion workflows.
#include "CommandTable.h"
#include "DrawSet.h"
#include "MultimodalWorkflows.h"
#include "SegmentationDialogs.h"

// Each binding ties a command-table name to a lambda that receives the call record. Operations
// that work on a layer set do nothing when the call carries no set; the ones that take no
// arguments ignore the call altogether.
TW_COMMAND_BINDINGS(multimodal_workflows) {
  using namespace twk::registration;
  // The mouse-holder record is registered under its global's name, so command rows that name
  // "g_MouseHolderParms" can find it.
  TW_RegisterPreset("g_MouseHolderParms", &g_MouseHolderParms);
  TW_BindOperation("TW_MousePETCTATLAS_Register_ToCT", [](const TW_COMMAND_CALL&) { TW_MousePETCTATLAS_Register_ToCT(); });
  TW_BindOperation("TW_MousePETCTATLAS_Register_ToPET", [](const TW_COMMAND_CALL&) { TW_MousePETCTATLAS_Register_ToPET(); });
  TW_BindOperation("CDrawSet::MouseHolderSegmentation", [](const TW_COMMAND_CALL& c) {
    // The call's record argument 2 is read as the segmentation parameters; without it the
    // operation does not run. Flag 1 of the call is passed as the operation's flag.
    VA_MOUSEHOLDERSEG* parms = c.Record<VA_MOUSEHOLDERSEG>(2);
    if (c.set && parms) MouseHolderSegmentation(*c.set, c.view, c.Flag(1), *parms);
  });
  TW_BindOperation("CDrawSet::WholeBodyCtRoi", [](const TW_COMMAND_CALL& c) {
    if (c.set) WholeBodyCtRoi(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::NeckModality_CTtoGRASPinitAlignment", [](const TW_COMMAND_CALL& c) {
    if (c.set) NeckModality_CTtoGRASPinitAlignment(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::NeckModality_CTtoGRASP_FLEXR", [](const TW_COMMAND_CALL&) { NeckModality_CTtoGRASP_FLEXR(); });
  TW_BindOperation("CDrawSet::NeckPetFinal", [](const TW_COMMAND_CALL& c) {
    if (c.set) NeckPetFinal(*c.set);
  });
  TW_BindOperation("CDrawSet::MriNeckSegmentNeck", [](const TW_COMMAND_CALL& c) {
    if (c.set) MriNeckSegmentNeck(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::DwiBodyRoi", [](const TW_COMMAND_CALL& c) {
    if (c.set) DwiBodyRoi(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::NeckMultimodality_DWI_TwoPointADC", [](const TW_COMMAND_CALL& c) {
    if (c.set) NeckMultimodality_DWI_TwoPointADC(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::DwiBodyRoiRegister", [](const TW_COMMAND_CALL&) { DwiBodyRoiRegister(); });
  TW_BindOperation("CDrawSet::WorkflowBreastLesion_Register_PETtoT1", [](const TW_COMMAND_CALL& c) {
    if (c.set) WorkflowBreastLesion_Register_PETtoT1(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::WorkflowBreastLesion_Register_EPItoT1", [](const TW_COMMAND_CALL& c) {
    // Flags 0 and 1 of the call are passed through in that order, as the operation's two switches.
    if (c.set) WorkflowBreastLesion_Register_EPItoT1(*c.set, c.view, c.Flag(0), c.Flag(1));
  });
}
