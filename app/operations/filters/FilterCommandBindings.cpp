// The command rows of the filter, smoothing and noise operations. A row without an active set ends
// as the operation always did without one: silently, or with the operation's message.
#include "BiasFieldOperations.h"
#include "BicalBatch.h"
#include "CommandTable.h"
#include "DenoiseOperations.h"
#include "DocMessages.h"
#include "FeatureOperations.h"
#include "FilterDialogs.h"
#include "FilterOperationKit.h"
#include "FilterOperations.h"
#include "NonUniformityOperations.h"
#include "RadiomicsOperations.h"
#include "TwkUi.h"

namespace fo = twk::filterops;

// Each binding receives the command call with its set, view and row values. Where c.set is null, a
// binding either does nothing or shows the operation's own message before returning, so the
// operation functions always get a valid set.
TW_COMMAND_BINDINGS(filter_operations) {
  TW_RegisterPreset("g_VolSmoothParms", &g_VolSmoothParms);
  TW_RegisterPreset("g_IvcsParms", &g_IvcsParms);
  TW_RegisterPreset("g_N4Parms", &g_N4Parms);
  TW_RegisterPreset("g_NlmParms", &g_NlmParms);
  TW_RegisterPreset("g_N4ExplrParms", &g_N4ExplrParms);
  TW_RegisterPreset("g_BicalExplrParms", &g_BicalExplrParms);
  TW_RegisterPreset("g_BicalBatchParms", &g_BicalBatchParms);
  // Flag 0 of the row is handed to SmoothVolume unchanged.
  TW_BindOperation("CDrawSet::SmoothVolume", [](const TW_COMMAND_CALL& c) {
    if (c.set) fo::SmoothVolume(*c.set, c.Flag(0));
  });
  TW_BindOperation("CDrawSet::SingleVolConstrainedSmooth", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      fo::Named(L"CDrawSet::SingleVolConstrainedSmooth", L"No suitable volume is present or enabled");
      return;
    }
    fo::SingleVolConstrainedSmooth(*c.set);
  });
  TW_BindOperation("CDrawSet::ConstrainedSmooth", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      fo::Named(L"CDrawSet::ConstrainedSmooth", L"No suitable volume is present or enabled");
      return;
    }
    fo::ConstrainedSmooth(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::RoiSmoothShape", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      // This message goes through the document messages with no document attached.
      twk::doc::message(nullptr, L"Operand is not present");
      return;
    }
    fo::RoiSmoothShape(*c.set);
  });
  // The four noise commands: the estimator is the row's constant.
  TW_BindOperation("CVol::MeasureNoise", [](const TW_COMMAND_CALL& c) {
    if (c.set) fo::MeasureNoise(*c.set, c.view, c.Int(0));
  });
  TW_BindOperation("CDrawSet::N4BiasCorrection", [](const TW_COMMAND_CALL& c) {
    if (c.set) fo::N4BiasCorrection(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::VolProc_N3", [](const TW_COMMAND_CALL& c) {
    // Flag 1 decides whether N3 shows its dialog; without it, the current g_N3Parms are used as
    // they stand.
    if (c.set) fo::VolProc_N3(*c.set, c.view, c.Flag(1));
  });
  TW_BindOperation("PerformBicalBatch", [](const TW_COMMAND_CALL&) {
    // Ignores the active set. The batch runs only when its dialog is accepted, on the same global
    // record the dialog just filled; a cancelled dialog does nothing.
    if (TW_DlgBicalBatch(&g_BicalBatchParms)) PerformBicalBatch(&g_BicalBatchParms);
  });
  TW_BindOperation("CDrawSet::Bical", [](const TW_COMMAND_CALL& c) {
    // Int 0 is the silent flag and slot 1 the BiCal record; Bical itself reports a null record as
    // a missing volume.
    if (c.set) fo::Bical(*c.set, c.Int(0), c.Record<VA_BICALZF>(1));
  });
  TW_RegisterPreset("g_BicalParms", &g_BicalParms);
  // The radiomics dialogs keep their values between runs, as the other settings records do.
  TW_RegisterPreset("g_Radiom2DReal", &g_Radiom2DReal);
  TW_RegisterPreset("g_Radiom2DInt", &g_Radiom2DInt);
  TW_RegisterPreset("g_Radiom2DBatch", &g_Radiom2DBatch);
  // The non-uniformity measures and explorers.
  TW_BindOperation("CDrawSet::MeasureBlobContrastTwoLayers", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      fo::Named(L"CDrawSet::MeasureBlobContrastTwoLayers", L"No suitable volume is present or enabled");
      return;
    }
    fo::MeasureBlobContrastTwoLayers(*c.set);
  });
  // These two need no set, so they run whether or not a document is active.
  TW_BindOperation("CDrawSet::MeasureNUAllDocuments", [](const TW_COMMAND_CALL&) { fo::MeasureNUAllDocuments(); });
  TW_BindOperation("TW_NUExplorer", [](const TW_COMMAND_CALL& c) { fo::TW_NUExplorer(c.Int(0)); });
  TW_RegisterPreset("g_BicalBreastFgtParms", &g_BicalBreastFgtParms);
  TW_BindOperation("CDrawSet::NLMdenoising", [](const TW_COMMAND_CALL& c) {
    if (c.set) fo::NLMdenoising(*c.set);
  });
  TW_BindOperation("CDrawSet::TSMdenoising", [](const TW_COMMAND_CALL& c) {
    if (c.set) fo::TSMdenoising(*c.set);
  });
  TW_BindOperation("CDrawSet::STSMdenoising", [](const TW_COMMAND_CALL& c) {
    if (c.set) fo::STSMdenoising(*c.set);
  });
  TW_BindOperation("CDrawSet::ModelBasedTSMdenoising", [](const TW_COMMAND_CALL& c) {
    if (c.set) fo::ModelBasedTSMdenoising(*c.set);
  });
  TW_BindOperation("CDrawSet::ComplexTSMdenoising", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      // Shown as an error box rather than the operation's named message.
      twk::messageBox(L"Operand is not present", MB_OK | MB_ICONERROR);
      return;
    }
    fo::ComplexTSMdenoising(*c.set);
  });
  TW_BindOperation("CDrawSet::Incoherence2Map", [](const TW_COMMAND_CALL& c) {
    if (c.set) fo::Incoherence2Map(*c.set);
  });
  TW_BindOperation("CDrawSet::Radiomics2Dfeatures", [](const TW_COMMAND_CALL& c) {
    // Flags 0 and 2 and the view pass straight through to Radiomics2Dfeatures.
    if (c.set) fo::Radiomics2Dfeatures(*c.set, c.Flag(0), c.view, c.Flag(2));
  });
  TW_BindOperation("CDrawSet::OutputParamMapNtupleFile", [](const TW_COMMAND_CALL& c) {
    if (c.set) fo::OutputParamMapNtupleFile(*c.set);
  });
  TW_BindOperation("CDrawSet::ProjectionSnapshot", [](const TW_COMMAND_CALL& c) {
    if (c.set) fo::ProjectionSnapshot(*c.set, c.view);
  });
  // Rows: unused, Tomasi (true) or basic (false), points (true) or the response map.
  TW_BindOperation("CDrawSet::ProduceFeatureMap", [](const TW_COMMAND_CALL& c) {
    // Mapping the flag to 1 or 0 keeps the type inside the range ProduceFeatureMap accepts. Each
    // type reads and keeps its own entry of g_FeatureDetectParms.
    if (c.set) fo::ProduceFeatureMap(*c.set, c.Flag(1) ? 1 : 0, c.Flag(2));
  });
}
