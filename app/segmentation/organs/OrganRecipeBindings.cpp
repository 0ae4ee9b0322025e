// The menu rows of the organ recipes (heart from CT, cartilage, the pancreas's axis): each bound to
// the set's recipe; a row without an active set ends silently.
#include "CommandTable.h"
#include "OrganOperations.h"

namespace seg = twk::seg;

TW_COMMAND_BINDINGS(organ_recipes) {
  TW_BindOperation("CDrawSet::DetectCartilage", [](const TW_COMMAND_CALL& c) {
    if (c.set) seg::DetectCartilage(*c.set);
  });
  TW_BindOperation("CDrawSet::Pancreas_MeasurementAlongCentralAxis", [](const TW_COMMAND_CALL& c) {
    if (c.set) seg::Pancreas_MeasurementAlongCentralAxis(*c.set);
  });
  TW_BindOperation("CDrawSet::SegmentHeartCT", [](const TW_COMMAND_CALL& c) {
    if (c.set) seg::SegmentHeartCT(*c.set, c.view);
  });
}
