// "FastSurfer Segmentation (95 regions)" (AI\DL): the container segmentation of the view's set.
#include "CommandTable.h"
#include "DocMessages.h"
#include "FastSurferSegment.h"

TW_COMMAND_BINDINGS(fastsurfer) {
  TW_BindOperation("CDrawSet::FastSurferSegment", [](const TW_COMMAND_CALL& c) {
    if (!c.set) {
      twk::doc::message(L"CDrawSet::FastSurferSegment", L"Integer or Real volume is required");
      return;
    }
    twk::brain::FastSurferSegment(*c.set, c.view);
  });
}
