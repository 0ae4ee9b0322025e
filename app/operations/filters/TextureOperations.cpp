#include "TextureOperations.h"

#include <algorithm>

#include "CommandTable.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "FilterOperationKit.h"
#include "OperationScope.h"
#include "TextureEdgeDialog.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UiHelpers.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"

VA_URALEDGE g_UralEdgeParms;
VA_URALGRAD g_MultiscaleTextureGradParms{0, 0, 0, 1.0, 1.0, 3.0};
VA_URALGRAD g_SingleScaleTextureGradParms{0, 0, 0, 1.0, 2.0, 2.0};

namespace twk::filterops {

namespace {

// The operand and its constraint: the working non-ROI volume and, without a given mask, the
// operand rule's ROI (asked about when interactive). False after the rule's message.
bool operands(CDrawSet& set, const FRAME* given, bool interactive, CVol** vol, const FRAME** mask) {
  *mask = given;
  if (given) {
    *vol = set.WorkVolNonRoi();
    return *vol != nullptr;
  }
  CVol* roi = nullptr;
  if (!set.WorkVolNonROIandROI(false, false, false, vol, &roi) || !*vol) return false;
  if (roi && interactive) {
    CDrawVol* layer = set.GetLayerOfVol(roi);
    TW_ConfirmConstraintLayer(&layer);
    if (!layer) roi = nullptr;
  }
  *mask = roi ? roi->frame : nullptr;
  return true;
}

// The time point to compute: -1 for all; an interactive call on a 4D volume asks.
int timeToProcess(const CVol* vol, CDrawView* view, bool interactive) {
  if (!interactive || !vol->frame || vol->frame->dim.t <= 1) return -1;
  if (twk::askYesNo(L"Process all timepoints?")) return -1;
  const int t = view ? view->CurrentTime() : 0;
  return std::clamp(t, 0, vol->frame->dim.t - 1);
}

bool addMap(CDrawSet& set, CVol* vol, const CString& name, FramePtr map, bool show) {
  if (!map) return false;
  const bool added = set.AddResultLayer(false, show, name, vol, FrameHandOff(map), 50, 0, -1);
  if (added) set.SetActiveLayerLast();
  return added;
}

}  // namespace

bool TextureEdgeLayer(CDrawSet& set, CDrawView* view, bool interactive) {
  TW_OPERATION_END end(set.document, false);
  CVol* vol = nullptr;
  const FRAME* mask = nullptr;
  if (!operands(set, nullptr, interactive, &vol, &mask)) return false;
  const int time = timeToProcess(vol, view, interactive);
  if (interactive && !TW_DlgTextureEdge(&g_UralEdgeParms)) return false;
  const VA_URALEDGE record = g_UralEdgeParms;
  FramePtr map(vol->DetectEdgeMagOnly(&record, mask, time, true));
  return addMap(set, vol, vol->CreateEdgeMapName(&record), std::move(map), true);
}

bool TextureGradientLayer(CDrawSet& set, CDrawView* view, const FRAME* constraint, VA_URALGRAD* record,
                          bool multiScale, bool interactive, bool show) {
  TW_OPERATION_END end(set.document, false);
  if (!record) return false;
  CVol* vol = nullptr;
  const FRAME* mask = nullptr;
  if (!operands(set, constraint, interactive, &vol, &mask)) return false;
  const int time = timeToProcess(vol, view, interactive);
  if (interactive) {
    if (multiScale) {
      if (!TW_DlgMultiScaleTextureGrad(record)) return false;
    } else {
      VA_URALGRAD copy = *record;
      if (!TW_DlgTextrGradSS(&copy)) return false;
      *record = copy;
    }
  }
  VA_URALGRAD params = *record;
  if (!multiScale) {
    // The single-scale radius is in millimetres: in voxels of the smallest spacing.
    const SPC* spc = vol->Spc();
    const double smallest = spc ? std::min({spc->x, spc->y, spc->z}) : 1.0;
    if (!(smallest > 0)) {
      Named(L"CDrawSet::TextureGradientLayer",
            CString(L"Voxel spacing must be positive: ") + PR_GetFileTitle(vol->name));
      return false;
    }
    params.lowRadius /= smallest;
    params.highRadius /= smallest;
    // A ball wider than the volume reaches past every voxel: such a radius is refused with its
    // value before any work (the ball's offsets alone would fill the memory).
    const DIM3D& dims = vol->frame->dim;
    const bool inPlane = dims.d == 1;
    const int extent = inPlane ? std::max(dims.w, dims.h) : std::max({dims.w, dims.h, dims.d});
    if (params.highRadius > extent) {
      Named(L"CDrawSet::TextureGradientLayer",
            inPlane ? FmtStr(L"Radius %g mm is larger than the slice (%d x %d voxels of %g mm)", record->highRadius,
                             dims.w, dims.h, smallest)
                    : FmtStr(L"Radius %g mm is larger than the volume (%d x %d x %d voxels of %g mm)",
                             record->highRadius, dims.w, dims.h, dims.d, smallest));
      return false;
    }
  } else {
    // The multiple scales' radii are in voxels: one wider than the volume is refused the same way
    // (a radius of 1e12 voxels overflowed and ended the program).
    const DIM3D& dims = vol->frame->dim;
    const int extent = dims.d == 1 ? std::max(dims.w, dims.h) : std::max({dims.w, dims.h, dims.d});
    if (!(params.lowRadius <= extent && params.highRadius <= extent)) {
      Named(L"CDrawSet::TextureGradientLayer",
            FmtStr(L"Radius %g voxels is larger than the volume (%d x %d x %d voxels)",
                   params.highRadius <= extent ? params.lowRadius : params.highRadius, dims.w, dims.h, dims.d));
      return false;
    }
  }
  FramePtr map(vol->DetectGradMagOnly(&params, mask, time, show));
  return addMap(set, vol, vol->CreateGradMapName(&params), std::move(map), show);
}

}  // namespace twk::filterops

// The three Volume rows. A command started while other work runs (its progress pumps events) is
// refused: the in-work flag is set.
TW_COMMAND_BINDINGS(texture_operations) {
  TW_BindOperation("CDrawSet::TextureEdgeLayer", [](const TW_COMMAND_CALL& c) {
    if (PR_InWorkProcess()) return;
    if (c.set) twk::filterops::TextureEdgeLayer(*c.set, c.view, c.Flag(1));
  });
  TW_BindOperation("CDrawSet::TextureGradientLayer", [](const TW_COMMAND_CALL& c) {
    if (PR_InWorkProcess()) return;
    if (c.set)
      twk::filterops::TextureGradientLayer(*c.set, c.view, nullptr, c.Record<VA_URALGRAD>(2), c.Flag(3), c.Flag(4),
                                           c.Flag(5));
  });
  TW_RegisterPreset("g_UralEdgeParms", &g_UralEdgeParms);
  TW_RegisterPreset("g_MultiscaleTextureGradParms", &g_MultiscaleTextureGradParms);
  TW_RegisterPreset("g_SingleScaleTextureGradParms", &g_SingleScaleTextureGradParms);
}
