/*
 * Converts the set's 4D work volume (ROI optional) to concentration and adds it as a layer, taking
 * pre-contrast T1 from a T1-map layer when there is one. The run goes operand, map size check,
 * method narrowing, dialog, conversion, layer; g_ConcConvT1map carries the settings from one run
 * to the next.
 */
#include "ConcentrationVolume.h"

#include "CommandTable.h"
#include "ConcConv.h"
#include "ConcVolume.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DynExpDialogs.h"
#include "OperationScope.h"
#include "TwkMem.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"

// The spoiled-gradient-echo start values of the curve windows, on the one method both dialogs
// allow.
VA_CONCCONV g_ConcConvT1map = [] {
  VA_CONCCONV record = VA_ConcConvStartValues(0.0);
  record.method = 2;
  return record;
}();

CVol* TW_FindT1mapLayer(CDrawSet& set) {
  for (int i = 0; i < set.NumLayers(); ++i) {
    CVol* vol = set.GetLayerVol(i);
    // Real frame and a single time point; Find is case-sensitive and the lowest matching layer
    // index wins.
    if (vol && vol->frame && vol->frame->type == FRM_REAL && vol->T() == 1 && vol->name.Find(L"T1-map") >= 0)
      return vol;
  }
  return nullptr;
}

namespace twk::dynamic {

bool ConcentrationUsingT1map(CDrawSet& set) {
  const wchar_t* where = L"CDrawSet::ConcentrationUsingT1map";
  TW_OPERATION_END end(set.document, true);
  CVol* vol = nullptr;
  CVol* roi = nullptr;
  if (!set.WorkVolNonROIandROI(false, true, false, &vol, &roi) || !vol) return false;
  CVol* map = TW_FindT1mapLayer(set);
  // Only width, height and depth are compared; the map has one time point while the series has
  // many.
  if (map && (map->W() != vol->W() || map->H() != vol->H() || map->D() != vol->D())) {
    twk::doc::message(where, FmtStr("T1 map of %d x %d x %d does not match the volume of %d x %d x %d", map->W(),
                                    map->H(), map->D(), vol->W(), vol->H(), vol->D()));
    return false;
  }
  // 0x184 sets bits 2, 7 and 8; 0x4 sets bit 2 alone.
  const int mask = map ? 0x184 : 0x4;
  int method = int(g_ConcConvT1map.method);
  // A stored method outside the mask is moved into it first, since TW_DlgConcConv refuses an
  // initial method the mask lacks.
  if (VA_UpdateCurrentConc(mask, &method)) g_ConcConvT1map.method = uint32_t(method);
  if (!TW_DlgConcConv(nullptr, mask, true, &g_ConcConvT1map, TW_FirstDicom(vol))) return false;
  FramePtr conc(VA_WholeVolumeConcentrationConversion_WithT1map(&g_ConcConvT1map, vol->frame,
                                                                roi ? roi->frame : nullptr,
                                                                map ? map->frame : nullptr, true));
  // A failed conversion adds no layer.
  if (!conc) return false;
  CString methodName;
  VA_GetConcentrationName(int(g_ConcConvT1map.method), &methodName);
  // The layer is named by the title of the name it is given: the volume's title and the method.
  const CString name = PR_GetFileTitleNameAddSfx(vol->name.GetString(), (L" - " + methodName).GetString());
  return set.AddResultLayer(true, true, name.GetString(), vol, FrameHandOff(conc), -1, 1, int(set.NewRoiColor()));
}

}  // namespace twk::dynamic

TW_COMMAND_BINDINGS(concentration_volume) {
  TW_BindOperation("CDrawSet::ConcentrationUsingT1map", [](const TW_COMMAND_CALL& c) {
    if (c.set) twk::dynamic::ConcentrationUsingT1map(*c.set);
  });
}
