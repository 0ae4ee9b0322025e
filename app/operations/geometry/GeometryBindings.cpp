// The menu rows of the geometry operations: each row's operation bound to the set's operation with
// the row's constant arguments, and the rotation records the rows pass. A row without an active set
// (or document) does nothing.
#include "CommandTable.h"
#include "GeometryDialogs.h"
#include "GeometryOperations.h"

namespace geo = twk::geometry;

namespace {

// The view command without menu text: the short axis of the ROIs through the current slice.
// clang-format off
const TW_COMMAND_ROW kGeometryRows[] = {
    {36427, "ROI", "Short axis of the ROIs on the current slice", TW_SET_FORWARDER, "CDrawSet::RoiCurrSliceSymmetryAxis", "view", 0, nullptr, nullptr},
};
// clang-format on

}  // namespace

TW_COMMAND_BINDINGS(geometry_operations) {
  TW_AddCommandRows(kGeometryRows, int(sizeof(kGeometryRows) / sizeof(kGeometryRows[0])));
  TW_BindOperation("CDrawSet::RoiCurrSliceSymmetryAxis", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::RoiCurrSliceSymmetryAxis(*c.set, c.view);
  });
  TW_RegisterPreset("g_RotateParms", &g_RotateParms);
  TW_RegisterPreset("g_RotateOrthoParms", &g_RotateOrthoParms);
  TW_BindOperation("CDrawSet::SetVolumeOrientation", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::SetVolumeOrientation(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::RotateVolumeOrtho", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::RotateVolumeOrtho(*c.set, c.Flag(0), c.Record<VA_ROT>(1), c.Flag(2));
  });
  TW_BindOperation("CDrawSet::ChangeResolution", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::ChangeResolution(*c.set);
  });
  TW_BindOperation("CDrawSet::MirrorVolume", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::MirrorVolume(*c.set, c.Int(0));
  });
  TW_BindOperation("CDrawSet::Rotate", [](const TW_COMMAND_CALL& c) {
    if (!c.set) return;
    const CString suffix = c.IsNull(4) ? CString() : c.Text(4);
    geo::Rotate(*c.set, c.Flag(0), c.view, c.Record<VOLROTATEPARM>(2), c.Int(3),
                c.IsNull(4) ? nullptr : (const wchar_t*)suffix, nullptr, c.Flag(6));
  });
  TW_BindOperation("CDrawSet::MakeIsotropic", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::MakeIsotropic(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::PadVolume", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::PadVolume(*c.set);
  });
  TW_BindOperation("CDrawSet::CropByROI", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::CropByROI(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::SetImagePositionOrientation", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::SetImagePositionOrientation(*c.set, c.Flag(0));
  });
  TW_BindOperation("CDrawSet::DiscardAlignment", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::DiscardAlignment(*c.set);
  });
  TW_BindOperation("CDrawSet::LoadLandmarkFile", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::LoadLandmarkFile(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::TranslateUsingLineGuide", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::TranslateUsingLineGuide(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::RotateUsingLineGuides", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::RotateUsingLineGuides(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::LoadMatlabLayer", [](const TW_COMMAND_CALL& c) {
    if (c.set) geo::LoadMatlabLayer(*c.set);
  });
}
