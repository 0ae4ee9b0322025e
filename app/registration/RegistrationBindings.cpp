// The menu rows of the registration, transform and comparison operations, and the view command
// that saves a layer's alignment as a transform file.
#include "RegistrationBindings.h"

#include "CommandTable.h"
#include "DrawSet.h"
#include "LandmarkOperations.h"
#include "LandmarkRegistration.h"
#include "MeasureOperations.h"
#include "TransformOperations.h"

// Binds the view command by itself, so that TW_RemoveRegistrationServices can take it away while
// the set commands bound below stay.
void TW_InstallRegistrationServices() {
  TW_BindOperation("CDrawView::OnTransformSaveAlignmentVTF", [](const TW_COMMAND_CALL& c) {
    if (c.view) twk::registration::OnTransformSaveAlignmentVTF(*c.view);
  });
}

// Unbinds only the view command bound in TW_InstallRegistrationServices.
void TW_RemoveRegistrationServices() { TW_UnbindOperation("CDrawView::OnTransformSaveAlignmentVTF"); }

TW_COMMAND_BINDINGS(registration_operations) {
  // Registers the landmark registration parameters under their global's name, so they can be
  // stored as a preset.
  TW_RegisterPreset("g_LandmarkRegisterParms", &g_LandmarkRegisterParms);
  TW_InstallRegistrationServices();
  TW_BindOperation("CDrawSet::SingleMeasurement", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::registration::SingleMeasurement(*c.set, c.view, c.Int(1));
  });
  TW_BindOperation("CDrawSet::MeasureTVTable", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::registration::MeasureTVTable(*c.set);
  });
  TW_BindOperation("CDrawSet::AffineTransformByVTF", [](const TW_COMMAND_CALL& c) {
    // The task records are globals handed by reference: the dialog writes into them, so a later
    // run opens with the last choices.
    if (c.set) twk::registration::AffineTransformByVTF(*c.set, g_VtfTransformTask);
  });
  TW_BindOperation("CDrawSet::FlowFieldTransformByFFF", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::registration::FlowFieldTransformByFFF(*c.set, g_FlowFieldTransformTask);
  });
  TW_BindOperation("CDrawSet::FitPlaneToLandmarks", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::registration::FitPlaneToLandmarks(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::Register3D_WithInitPoints", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::registration::Register3D_WithInitPoints(*c.set, c.view, c.Flag(1), c.Flag(2));
  });
  TW_BindOperation("CDrawSet::RegisterByDicomTags", [](const TW_COMMAND_CALL& c) {
    // The nullptr means the caller does not get the document that may be created; argument 2 of
    // the call is not read.
    if (c.set) twk::registration::RegisterByDicomTags(*c.set, c.Flag(0), c.Flag(1), nullptr, c.Flag(3), c.Flag(4));
  });
}
