// The menu rows of the dynamic-series operations (DynamicOperations.h): each row's operation bound
// to the set's operation with the row's constant arguments, and the texture-gradient record the
// rows pass. A row without an active set (or document) does nothing.
#include "CommandTable.h"
#include "CardiacOutput.h"
#include "DynamicOperations.h"
#include "GeometryDialogs.h"

namespace geo = twk::geometry;

// Each binding maps the operation string from a row's operation column to a lambda. c.Int(k) and
// c.Flag(k) take the k-th field of the row's argument text, so the row argument "1; true" gives
// Int(0) = 1 and Flag(1) = true. Every lambda checks c.set (or c.doc) first, so a call with no
// active set or document returns without touching anything.
TW_COMMAND_BINDINGS(dynamic_operations) {
  // The preset is registered under its own name, the form a row's argument text uses for a preset
  // (the IDIF row passes "@g_IdifParms").
  TW_RegisterPreset("g_CardiacOutputParms", &g_CardiacOutputParms);
  TW_BindOperation("CDrawSet::SUVmapCalculation", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::SUVmapCalculation(*c.set);
  });
  TW_BindOperation("CDrawSet::DynSubtractionVolume", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::DynSubtractionVolume(*c.set);
  });
  TW_BindOperation("CDrawSet::AggregateDynamicPoints", [](const TW_COMMAND_CALL& c) {
    // Int(0) is the aggregation type from the row: 0 plain, 1 median, 2 residual, 3 relative
    // residual; types 2 and 3 are refused for real volumes.
    if (c.set) geo::AggregateDynamicPoints(*c.set, c.Int(0));
  });
  TW_BindOperation("TW_ConvertDocumentLayersTo4D", [](const TW_COMMAND_CALL& c) {
    // This operation works on the document and not on the set: it stacks the 3D layers of the
    // document's active set. Its row passes "doc", and the lambda checks c.doc.
    if (c.doc) geo::ConvertDocumentLayersTo4D(*c.doc);
  });
  TW_BindOperation("CDrawSet::Cross4DMutualInfoOverRoi", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::Cross4DMutualInfoOverRoi(*c.set, c.Int(0));
  });
  TW_BindOperation("CDrawSet::DynamicAccumulate", [](const TW_COMMAND_CALL& c) {
    // Int(0) selects 0 average, 1 integral, or anything else max; Flag(1) decides whether the
    // T0/T1 interval is asked or the whole series is used.
    if (c.set) geo::DynamicAccumulate(*c.set, c.Int(0), c.Flag(1));
  });
  TW_BindOperation("CDrawSet::Volume4DtoPCA", [](const TW_COMMAND_CALL& c) {
    // Flag(0) is withoutPrompt; the menu row passes "false", so the user is asked how many
    // components to keep.
    if (c.set) geo::Volume4DtoPCA(*c.set, c.Flag(0));
  });
  TW_BindOperation("CDrawSet::VolumeTimeToDepth", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::VolumeTimeToDepth(*c.set);
  });
  TW_BindOperation("CDrawSet::VolumeDepthToTime", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::VolumeDepthToTime(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::CropEmptyAreas", [](const TW_COMMAND_CALL& c) {
    // The crop needs the view: without one the operation computes the mask and then returns false.
    if (c.set) geo::CropEmptyAreas(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::Play4D", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::Play4D(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::ExtrapolateMultiechoToTE0", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::ExtrapolateMultiechoToTE0(*c.set);
  });
  TW_BindOperation("CDrawSet::RestoreIvimResidualMap", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::RestoreIvimResidualMap(*c.set);
  });
  TW_BindOperation("CDrawSet::AdvanceToTimepointOfVroiPeak", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::AdvanceToTimepointOfVroiPeak(*c.set, c.view);
  });
  // "Maximum Info" passes mode 0; the "Maximum Signal" row carries its mode (1) in its handler.
  TW_BindOperation("CDrawSet::AdvanceToTimepointOfMax", [](const TW_COMMAND_CALL& c) {
    // When c.row is null, or the row is not an inline handler, the mode comes from the argument
    // text. An inline-handler row always gets 1, whatever its text says.
    const int mode = c.row && c.row->family == TW_INLINE_HANDLER ? 1 : c.Int(0);
    if (c.set) geo::AdvanceToTimepointOfMax(*c.set, mode, c.view);
  });
  TW_BindOperation("CDrawSet::Basic4Dgradient", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::Basic4Dgradient(*c.set);
  });
  TW_BindOperation("CDrawSet::ImageGradientAverageOverTime", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::ImageGradientAverageOverTime(*c.set, c.view);
  });
  // The operation below edits this same record through its dialog, so the registered preset and
  // the operation share one set of settings.
  TW_RegisterPreset("g_UralGradParms", &g_UralGradParms);
  TW_BindOperation("CDrawSet::BPEmapAnalysisAndReport", [](const TW_COMMAND_CALL& c) {
    // Flag(0) is passed on, but the operation ignores its second parameter.
    if (c.set) geo::BPEmapAnalysisAndReport(*c.set, c.Flag(0));
  });
  TW_BindOperation("CDrawSet::AggregateGrad4D", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::AggregateGrad4D(*c.set);
  });
}
