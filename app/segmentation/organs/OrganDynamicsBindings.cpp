// The rows of the image-derived input function (Dynamic Analysis, the liver and PALVEN3D menus),
// the landmark cone of the renal fat assessment and the liver dual-input recipes.
#include "CommandTable.h"
#include "DrawSet.h"
#include "LandmarkCone.h"
#include "LiverDualInput.h"
#include "VesselInputFunction.h"

TW_COMMAND_BINDINGS(organ_dynamics) {
  TW_BindOperation("CDrawSet::GetIDIF_OmniDir", [](const TW_COMMAND_CALL& c) {
    if (!c.set) return;
    const CString name = c.IsNull(2) ? CString() : c.Text(2);
    twk::dynorgan::GetIDIF_OmniDir(*c.set, c.view, c.Record<VA_IDIFOMNIDIR>(1), c.IsNull(2) ? nullptr : name.GetString(),
                                   c.Flag(3));
  });
  TW_BindOperation("CDrawSet::MakeConeLandmarkToRoi", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::kidney::MakeConeLandmarkToRoi(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::LiverDCDI_LiverRegister4D", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::liver::LiverDCDI_LiverRegister4D(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::LiverDCDI_BloodVesselSegment_TimeOfActiveRise", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::liver::LiverDCDI_BloodVesselSegment_TimeOfActiveRise(*c.set, c.view, c.Flag(1));
  });
}
