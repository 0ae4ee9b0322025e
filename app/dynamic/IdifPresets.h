#pragma once
// The settings of the image-derived input function (IDIF) that the vessel tracking of the layer
// sets takes: the four program-wide presets of VA_IDIFOMNIDIR (dynamics/IdifOmniDir.h) and the
// "Image Derived Input Function (IDIF)" dialog (CDlgBloodVesselFinderDir) that edits one of them.

#include "dynamics/IdifOmniDir.h"

// The presets, set at start-up and kept as the dialog last stored them until the program exits.
// The command rows pass them as @g_IdifParms (g_IdifGeneral), @g_IdifLiverVenous
// (g_IdifVenousRegistered), @g_IdifLiverArterial (g_IdifArterialUnregistered) and
// @g_IdifPalvenArterial (g_IdifArterial).
extern VA_IDIFOMNIDIR g_IdifGeneral;
extern VA_IDIFOMNIDIR g_IdifVenousRegistered;
extern VA_IDIFOMNIDIR g_IdifArterialUnregistered;
extern VA_IDIFOMNIDIR g_IdifArterial;

// The dialog on a copy of the preset; OK (its ranges: "Max length (mm)" 0..500, "Peak time
// tolerance (sec)" 0..1000, "Peak signal low threshold %" 0..100, the percentage 0..100, the volume
// 0.1..100000) writes every field back. The percentage edit is enabled only for "percentage " and
// the volume edit only for "volume (mm3)". Not silent: modal, true on OK; silent: the stored values
// pass through the dialog's own OK step at once. Cancel or a refused value leaves the preset as it
// was, byte for byte.
bool TW_DlgBloodVesselFinderDir(VA_IDIFOMNIDIR* preset, bool silent);
