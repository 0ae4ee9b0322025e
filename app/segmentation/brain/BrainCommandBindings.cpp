// The brain rows of the command table: "White Matter FLAIR Lesions", "Segment Lateral Ventricle from
// T1W or FLAIR", the seed, brain-mask and chamber commands and "Measure Surface Atrophy depth"
// (Workflows > Brain MR), "MR - Brain mask (axial)" (Brain FDG-DCE), the BrainPrint commands, the
// NIfTI lesion batch of the Applications menu, the MR and PET registrations of Brain FDG-DCE, and
// three rows without a menu entry that scripts and tests reach by their ids: the ROI distance map,
// the wave distance to the convex hull and the MR and PET registration with a target ROI. A row
// without an active set ends as its operation does without an operand.
#include "AdniWorkflows.h"
#include "BrainDialogs.h"
#include "BrainFdgOperations.h"
#include "BrainFdgRegistration.h"
#include "BrainMaskOperations.h"
#include "BrainMultiProtocol.h"
#include "BrainOperations.h"
#include "BrainPrintOperations.h"
#include "CommandTable.h"
#include "DocMessages.h"
#include "DrawSet.h"
#include "EdgeWaveDialog.h"
#include "registration/AutoFocus.h"

namespace {

// clang-format off
const TW_COMMAND_ROW kBrainOwnRows[] = {
    {36600, "Workflows", "BrainPrint > ROI Distance map", TW_SET_FORWARDER, "CDrawSet::RoiDistanceMap", "", 0, nullptr, nullptr},
    {36601, "Workflows", "BrainPrint > Wave distance to convex hull", TW_SET_FORWARDER, "CDrawSet::WaveDistanceToConvexHull", "", 0, nullptr, nullptr},
    {36602, "Workflows", "Brain FDG-DCE > Register MR and PET with a target ROI", TW_FRAME_COMMAND, "TW_BRAIN_FDGDCE_RegisterMRandPET4D", "", 0, nullptr, nullptr},
};
// clang-format on

// Binds an operation on the ROI operand of the view's set; without a set, "Operand is not present".
void bindRoiOperation(const char* operation, bool (*run)(CDrawSet&)) {
  TW_BindOperation(operation, [run](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      twk::doc::message(nullptr, L"Operand is not present");
      return;
    }
    run(*c.set);
  });
}

}  // namespace

namespace brain = twk::brain;

TW_COMMAND_BINDINGS(brain_operations) {
  TW_RegisterPreset("g_LateralVentrSeg", &g_LateralVentrSeg);
  TW_AddCommandRows(kBrainOwnRows, int(sizeof(kBrainOwnRows) / sizeof(kBrainOwnRows[0])));
  TW_RegisterPreset("g_FlairLesionParms", &g_WmlVentrSeg);
  TW_RegisterPreset("g_EdgeWaveBrain", &g_EdgeWaveBrain);
  TW_RegisterPreset("g_SulciSegmGMCSF", &g_SulciSegmGMCSF);
  TW_RegisterPreset("g_SulciBasePrintParms", &g_SulciBasePrintParms);
  TW_BindOperation("CDrawSet::SegmentFlairLesionsAlgo2", [](const TW_COMMAND_CALL& c) {
    TW_SegmentFlairLesions(c.set, c.Flag(0), c.view, c.Record<VA_WMLVENTRSEG>(2));
  });
  TW_BindOperation("CDrawSet::BrainSegmentLateralVentricle",
                   [](const TW_COMMAND_CALL& c) { TW_BrainSegmentLateralVentricle(c.set); });
  // "NIFTI Folder : White Matter Lesions (FLAIR) batch measurement" (Applications).
  TW_BindOperation("BP_WMlesionsFlair_BatchProcess", [](const TW_COMMAND_CALL&) { TW_WMLBatchFromNiftiFolder(); });

  // "DICOM Multi-protocol Register" (Workflows > Brain Multi-protocol Change Tracking).
  TW_BindOperation("TW_BrainMultiProtocolDicomRegistration",
                   [](const TW_COMMAND_CALL&) { TW_BrainMultiProtocolDicomRegistration(); });
  // "ADNI workflow -1" (Workflows): each handler only runs its workflow, which reports its outcome.
  TW_RegisterPreset("g_N4ParmsADNI", &g_N4ParmsADNI);
  TW_RegisterPreset("g_EdgeWaveADNI", &g_EdgeWaveADNI);
  TW_RegisterPreset("g_Flexr3dPatientADNI", &g_Flexr3dPatientADNI);
  TW_RegisterPreset("g_Flexr3dPhantomADNI", &g_Flexr3dPhantomADNI);
  TW_RegisterPreset("g_AutofocusPatientADNI", &g_AutofocusPatientADNI);
  TW_RegisterPreset("g_AutofocusPhantomADNI", &g_AutofocusPhantomADNI);
  TW_BindOperation("TW_ADNIworkflow1_ProcessPhantom", [](const TW_COMMAND_CALL&) { TW_ADNIworkflow1_ProcessPhantom(); });
  TW_BindOperation("TW_ADNIworkflow1_PhantomProcessing_FLEXRwithSignalCalibration",
                   [](const TW_COMMAND_CALL&) { TW_ADNIworkflow1_PhantomProcessing_FLEXRwithSignalCalibration(); });
  TW_BindOperation("TW_ADNIworkflow1_PatientProcessing_Rigid",
                   [](const TW_COMMAND_CALL&) { TW_ADNIworkflow1_PatientProcessing_Rigid(); });
  TW_BindOperation("TW_ADNIworkflow1_PatientProcessing_FLEXR",
                   [](const TW_COMMAND_CALL&) { TW_ADNIworkflow1_PatientProcessing_FLEXR(); });

  TW_BindOperation("CDrawSet::VolumeWMseedBasic", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      twk::doc::message(L"CDrawSet::VolumeWMseedBasic", L"No suitable volume is present or enabled");
      return;
    }
    brain::VolumeWMseedBasic(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::BrainEdgeWaveExpress", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      twk::doc::message(L"CDrawSet::BrainEdgeWaveExpress", L"No suitable volume is present or enabled");
      return;
    }
    brain::BrainEdgeWaveExpress(*c.set, c.view, c.Record<VA_EW>(1), c.Flag(2));
  });
  TW_BindOperation("CDrawSet::BRAIN_FDGDCE_PET_BrainMask", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      twk::doc::message(L"CDrawSet::BRAIN_FDGDCE_PET_BrainMask", L"4D PET volume is required");
      return;
    }
    brain::BRAIN_FDGDCE_PET_BrainMask(*c.set, c.view, c.Flag(1));
  });
  TW_BindOperation("CDrawSet::BRAIN_FDG_MocoMask", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      twk::doc::message(L"CDrawSet::BRAIN_FDG_MocoMask", L"4D PET volume is required");
      return;
    }
    brain::BRAIN_FDG_MocoMask(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::BRAIN_PETFDG_MotionCorrection", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      twk::doc::message(L"CDrawSet::BRAIN_PETFDG_MotionCorrection", L"PET volume required");
      return;
    }
    brain::BRAIN_PETFDG_MotionCorrection(*c.set, c.view, c.Record<VA_AF4D>(2), c.Flag(0));
  });
  // "Register MR and PET" (binary and signal modes) and the target-ROI variant without a menu entry:
  // each works on the open documents and reports its own refusals.
  TW_BindOperation("TW_BRAIN_FDGDCE_RegisterMRandPET4D_NoROIs", [](const TW_COMMAND_CALL& c) {
    TW_BRAIN_FDGDCE_RegisterMRandPET4D_NoROIs(c.Flag(0), c.Record<VA_AF3D>(1), c.Flag(2));
  });
  TW_BindOperation("TW_BRAIN_FDGDCE_RegisterMRandPET4D", [](const TW_COMMAND_CALL&) { TW_BRAIN_FDGDCE_RegisterMRandPET4D(); });
  TW_BindOperation("CDrawSet::BRAIN_FDGDCE_MR_BrainMask", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      twk::doc::message(L"CDrawSet::BRAIN_FDGDCE_MR_BrainMask", L"MR volume required");
      return;
    }
    brain::BRAIN_FDGDCE_MR_BrainMask(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::DetectLargestRoiChambers",
                   [](const TW_COMMAND_CALL& c) { brain::DetectLargestRoiChambers(c.set); });
  TW_BindOperation("CDrawSet::BrainMeasureSurfaceAtrophyDepth", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      twk::doc::message(L"CDrawSet::BrainMeasureSurfaceAtrophyDepth",
                        L"This operation requires 2 layers representing brain ROIs at different times");
      return;
    }
    brain::BrainMeasureSurfaceAtrophyDepth(*c.set);
  });

  bindRoiOperation("CDrawSet::SulciSegmentGMCSF", &brain::SulciSegmentGMCSF);
  bindRoiOperation("CDrawSet::SulciBasePrint", &brain::SulciBasePrint);
  bindRoiOperation("CDrawSet::RoiDistanceMap", &brain::RoiDistanceMap);
  bindRoiOperation("CDrawSet::WaveDistanceToConvexHull", &brain::WaveDistanceToConvexHull);
  TW_BindOperation("CDrawSet::GenerateSulciPrint2D",
                   [](const TW_COMMAND_CALL& c) { brain::GenerateSulciPrint2D(c.doc, c.view); });
  TW_BindOperation("CDrawSet::GenerateSulciPrint2D_6proj", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      twk::doc::message(L"CDrawSet::GenerateSulciPrint2D_6proj", L"Single layer entity is expected");
      return;
    }
    brain::GenerateSulciPrint2D_6proj(*c.set);
  });
  TW_BindOperation("CDrawSet::SetSulciPrintViewMode", [](const TW_COMMAND_CALL& c) {
    if (c.set) brain::SetSulciPrintViewMode(*c.set, c.Flag(0));
  });
  TW_BindOperation("CDrawSet::SkeletonizeBinarySulciPrint2D", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      twk::doc::message(nullptr, L"Volumetric Entity is required");
      return;
    }
    brain::SkeletonizeBinarySulciPrint2D(*c.set);
  });
  TW_BindOperation("CDrawSet::DifferenceOfSulciPrint2D", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      twk::doc::message(L"CDrawSet::DifferenceOfSulciPrint2D", L"Exactly two raster layers should be present");
      return;
    }
    brain::DifferenceOfSulciPrint2D(*c.set, c.Flag(0));
  });
}
