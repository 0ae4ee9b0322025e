// The kidney rows of the command table (Workflows > PALVEN2D and PALVEN3D) and the rows of the
// kidney commands that no menu shows.
#include "ArterialKidney.h"
#include "CommandTable.h"
#include "CortexMedullaSplit.h"
#include "CurveModule.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "KidneyDialogs.h"
#include "KidneyConcentration.h"
#include "KidneyGfr.h"
#include "PalvenGfr.h"
#include "T1Kidney.h"
#include "TwoPhaseKidney.h"

namespace {

// clang-format off
const TW_COMMAND_ROW kKidneyRows[] = {
    {36410, "Workflows", "PALVEN2D > Autodetect Kidney Seed at Equilibrium phase", TW_SET_FORWARDER, "CDrawSet::PALVEN_Anatomy_AutoDetectKidneySeed", "view", TW_DOCUMENT_MENU, nullptr, nullptr},
    {36411, "Workflows", "PALVEN2D > Cortex and Medulla from three layers", TW_VIEW_FORWARDER, "PALVEN_Anatomy_CtxMdlSeg", "view", 0, nullptr, nullptr},
    {36412, "Workflows", "PALVEN2D > Split Cortex and Medulla by Threshold", TW_SET_FORWARDER, "CDrawSet::PALVEN_VibeSegmentCortexMedulla", "view", 0, nullptr, nullptr},
    {36413, "Workflows", "PALVEN2D > Profile", TW_FRAME_COMMAND, "TW_DlgPALVENxpProfile", "", 0, nullptr, nullptr},
    {36414, "Workflows", "PALVEN3D > Segment Kidney Arterial Phase (seed box)", TW_PRESET_FORWARDER, "CDrawSet::SegmentKidneyFAP", "1; 0; view; @g_KidneyFAPParms", 0, nullptr, nullptr},
    {33656, "Workflows", "Kidney DCE > Aorta concentration", TW_VIEW_FORWARDER, "TW_KidneyDCE_ConcConv", "3", 0, nullptr, nullptr},
    {33657, "Workflows", "Kidney DCE > Left kidney concentration", TW_VIEW_FORWARDER, "TW_KidneyDCE_ConcConv", "1", 0, nullptr, nullptr},
    {33658, "Workflows", "Kidney DCE > Right kidney concentration", TW_VIEW_FORWARDER, "TW_KidneyDCE_ConcConv", "2", 0, nullptr, nullptr},
    {36416, "Workflows", "PALVEN2D > Register Perfusion", TW_PRESET_FORWARDER, "CDrawSet::RegisterAF4D", "1; view; @g_AF4DPalvenPerfusion", TW_DOCUMENT_MENU, nullptr, nullptr},
    {36417, "Workflows", "PALVEN2D > Register Proton Density", TW_PRESET_FORWARDER, "CDrawSet::RegisterAF4D", "1; view; @g_AF4DPalvenProtonDensity", TW_DOCUMENT_MENU, nullptr, nullptr},
    {36418, "Workflows", "PALVEN2D > Register Perfusion (no menu)", TW_PRESET_FORWARDER, "CDrawSet::RegisterAF4D", "1; view; @g_AF4DPalvenPerfusion", 0, nullptr, nullptr},
    {36419, "Workflows", "PALVEN2D > Register Slice A", TW_PRESET_FORWARDER, "CDrawSet::RegisterAF3D", "true; false; view; @g_AF3DPalvenSliceA; none; true", 0, nullptr, nullptr},
    {36420, "Workflows", "PALVEN2D > Register Slice B", TW_PRESET_FORWARDER, "CDrawSet::RegisterAF3D", "true; false; view; @g_AF3DPalvenSliceB; none; true", 0, nullptr, nullptr},
    {36421, "Workflows", "PALVEN2D > Register Proton Density to Perfusion ", TW_SET_FORWARDER, "PALVEN_CurveModule_RegisterPDtoPERF", "view", TW_DOCUMENT_MENU, nullptr, nullptr},
    {36422, "Workflows", "PALVEN2D > Segment registered Perfusion using Patch4D", TW_SET_FORWARDER, "PALVEN_CurveModule_PerfSegmentCtxMdl", "view", TW_DOCUMENT_MENU, nullptr, nullptr},
    {36423, "Workflows", "PALVEN2D > Remove Collecting System", TW_SET_FORWARDER, "PALVEN_CurveModule_RemoveCollectSys", "view", 0, nullptr, nullptr},
    {36424, "Workflows", "PALVEN2D > Remove Static Voxels", TW_SET_FORWARDER, "PALVEN_CurveModule_RemoveStatVoxelsFromPerfROI", "view", 0, nullptr, nullptr},
    {36415, "Workflows", "PALVEN3D > Single kidney: Baumann-Rudin (integral)", TW_SET_FORWARDER, "CDrawSet::GFR_SingleKidney", "1", 0, nullptr, nullptr},
    {36426, "Workflows", "Kidney DCE > Auto-segment cortex, medulla and collecting system", TW_PRESET_FORWARDER, "CDrawSet::KidneyDCE_AutoSegmentSymm", "view; true; true; true; @g_SegmentDynParms", 0, nullptr, nullptr},
    {36425, "Workflows", "Kidney DCE > Adjust segmentation", TW_SET_FORWARDER, "CDrawSet::KidneyDCE_AdjustSegmentation", "view", 0, nullptr, nullptr},
};
// clang-format on

}  // namespace

// Binds the kidney rows, their named presets and the operations they name. A row's argument string
// is matched by position to the index given to Flag, Int or Record. For example, "view; true;
// true; true; @g_SegmentDynParms" gives Flag(1), Flag(2) and Flag(3) as true, and Record(4) as the
// preset registered under that name. Every binding discards the operation's result.
TW_COMMAND_BINDINGS(kidney_operations) {
  // The count comes from the array's size, so a row added to kKidneyRows needs no other change.
  TW_AddCommandRows(kKidneyRows, int(sizeof(kKidneyRows) / sizeof(kKidneyRows[0])));
  // The registered name need not match the variable's own name: rows that say "@g_KidneyFAPParms"
  // reach g_KidneySegFAP.
  TW_RegisterPreset("g_KidneyFAPParms", &g_KidneySegFAP);
  TW_RegisterPreset("g_SegmentDynParms", &g_SegmentDynParms);
  // The profile is no packed record (a bool beside a double): its print is its values.
  TW_RegisterPresetAddress(
      "g_PalvenProfile", &g_PalvenProfile, typeid(TW_PALVENPROFILE),
      []() -> TW_PRESET_RESTORE { return [copy = g_PalvenProfile] { g_PalvenProfile = copy; }; },
      [] {
        // The print is space-separated: invokeDialog as 0 or 1, then the two other fields as
        // std::to_string writes them.
        return std::to_string(int(g_PalvenProfile.invokeDialog)) + " " + std::to_string(g_PalvenProfile.reserved1) + " " +
               std::to_string(g_PalvenProfile.reserved2);
      });
  // Flag(1), Flag(2) and Flag(3) are the cortex, medulla and collecting-system permissions, and
  // Record(4) is the segmentation record. Row 36426 passes true for all three and
  // g_SegmentDynParms.
  TW_BindOperation("CDrawSet::KidneyDCE_AutoSegmentSymm", [](const TW_COMMAND_CALL& c) {
    // Without a set the call does nothing and shows no message; the same holds for every binding
    // that tests c.set.
    if (c.set)
      twk::kidney::KidneyDCE_AutoSegmentSymm(*c.set, c.view, c.Flag(1), c.Flag(2), c.Flag(3),
                                             c.Record<VA_SEGMENTDYN>(4));
  });
  // Only the set and view are used; the row's "view" argument adds nothing else.
  TW_BindOperation("CDrawSet::KidneyDCE_AdjustSegmentation", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::kidney::KidneyDCE_AdjustSegmentation(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::PALVEN_VibeExtractArterialAndEquilibrium", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::kidney::PALVEN_VibeExtractArterialAndEquilibrium(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::PALVEN_Anatomy_AutoDetectKidneySeed", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::kidney::PALVEN_Anatomy_AutoDetectKidneySeed(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::PALVEN_VibeRegisterToKidneyROI", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::kidney::PALVEN_VibeRegisterToKidneyROI(*c.set, c.view);
  });
  // This operation works on a view, not a set, so without a view it does nothing.
  TW_BindOperation("PALVEN_Anatomy_CtxMdlSeg", [](const TW_COMMAND_CALL& c) {
    if (c.view) twk::kidney::PALVEN_Anatomy_CtxMdlSeg(*c.view);
  });
  TW_BindOperation("CDrawSet::PALVEN_VibeSegmentCortexMedulla", [](const TW_COMMAND_CALL& c) {
    // The one selected object when it is a volume set, else the document's active set.
    CDrawDoc* doc = c.view ? c.view->GetDocument() : nullptr;
    // Without a view there is no document, so the call's own set is used. With a view, c.set is
    // never consulted: if the document has no active set and nothing suitable is selected, set
    // stays null and nothing runs.
    CDrawSet* set = doc ? doc->GetActiveSet() : c.set;
    // Only a selection of exactly one object can override the active set. Several selected
    // objects, or one that is not a volume set, leave the active set in place.
    if (doc && doc->selection.size() == 1)
      if (auto* selected = dynamic_cast<CDrawSet*>(doc->selection.front()); selected && selected->IsVolumeSet())
        set = selected;
    if (set) twk::kidney::PALVEN_VibeSegmentCortexMedulla(*set, c.view);
  });
  TW_BindOperation("TW_DlgPALVENxpProfile", [](const TW_COMMAND_CALL&) { TW_DlgPALVENxpProfile(); });
  TW_BindOperation("CDrawSet::SegmentKidneyFAP", [](const TW_COMMAND_CALL& c) {
    // From "1; 0; view; @g_KidneyFAPParms": Int(0) is 1, Flag(1) is 0 (false), the view comes from
    // c.view, and Record(3) is the preset.
    if (c.set) twk::kidney::SegmentKidneyFAP(*c.set, c.Int(0), c.Flag(1), c.view, c.Record<VA_KIDNEYSEGFAP>(3));
  });
  TW_BindOperation("CDrawSet::AutoSegmentCortexMedulla3D", [](const TW_COMMAND_CALL& c) {
    // The record is always g_SegmentDynKidneyAuto, whatever the row says, and no view is passed.
    if (c.set) twk::kidney::AutoSegmentCortexMedulla3D(*c.set, &g_SegmentDynKidneyAuto);
  });
  TW_BindOperation("CDrawSet::SegmentCortexMedulla3D", [](const TW_COMMAND_CALL& c) {
    // The record is fixed to g_SegmentDynParms here, not read from the call.
    if (c.set) twk::kidney::SegmentCortexMedulla3D(*c.set, c.view, &g_SegmentDynParms);
  });
  // The organ comes from the row's single argument: 1 is the left kidney, 2 the right kidney and 3
  // the aorta, as TW_KidneyDCE_ConcConv dispatches them.
  TW_BindOperation("TW_KidneyDCE_ConcConv", [](const TW_COMMAND_CALL& c) { TW_KidneyDCE_ConcConv(c.Int(0)); });
  TW_BindOperation("TW_DlgPalvenGFR", [](const TW_COMMAND_CALL& c) { TW_DlgPalvenGFR(c.Flag(0)); });
  TW_BindOperation("PALVEN_CurveModule_RegisterPDtoPERF", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::kidney::PALVEN_CurveModule_RegisterPDtoPERF(*c.set, c.view);
  });
  TW_BindOperation("PALVEN_CurveModule_RemoveCollectSys", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::kidney::PALVEN_CurveModule_RemoveCollectSys(*c.set, c.view);
  });
  TW_BindOperation("PALVEN_CurveModule_RemoveStatVoxelsFromPerfROI", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::kidney::PALVEN_CurveModule_RemoveStatVoxelsFromPerfROI(*c.set, c.view);
  });
  TW_BindOperation("PALVEN_CurveModule_PerfSegmentCtxMdl", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::kidney::PALVEN_CurveModule_PerfSegmentCtxMdl(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::GFR_SingleKidney", [](const TW_COMMAND_CALL& c) {
    // Int(0) is 1 for row 36415; the concentration record is always g_ConcConvGFR.
    if (c.set) twk::kidney::GFR_SingleKidney(*c.set, c.Int(0), &g_ConcConvGFR);
  });
  TW_BindOperation("CDrawSet::PALVEN3D_T1_KidneyPlaceSeeds", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::kidney::PALVEN3D_T1_KidneyPlaceSeeds(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::PALVEN3D_T1_SegWholeKidney", [](const TW_COMMAND_CALL& c) {
    // Flag(1) reads the second argument of the call; no row in this table supplies it.
    if (c.set) twk::kidney::PALVEN3D_T1_SegWholeKidney(*c.set, c.view, c.Flag(1));
  });
}
