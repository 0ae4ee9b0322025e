/*
 * Implements the BrainPrint commands. Each command checks its operand, mostly through
 * roiOperand3D, which adds 3D, slice-count, spacing and non-empty checks to the shared ROI operand
 * rule. It then calls one library routine that returns a new frame, and holds that frame in a
 * FramePtr so it is released on every early return. addLayer appends the frame as a layer shaped
 * like the operand and makes it active. sulciBasePrint serves both SulciBasePrint and
 * GenerateSulciPrint2D_6proj, and SetSulciPrintViewMode serves GenerateSulciPrint2D and the
 * 6-projection row. setWindow fixes display windows by clearing the adaptive flag and dropping the
 * view caches.
 */
#include "BrainPrintOperations.h"

#include <cstring>

#include "AppOptions.h"
#include "DisplaySwitches.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "Gyrelab.h"
#include "RoiOperationFrame.h"
#include "SegOperationEnd.h"
#include "TwkMem.h"
#include "Vol.h"
#include "ops/VolumeOps.h"
#include "roi/RoiComponents.h"
#include "roi/RoiDistance.h"
#include "roi/RoiShape.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

VA_SULCISEGM_GMCSF g_SulciSegmGMCSF{4.0, 2.0};
VA_SULCIBASEPRINT g_SulciBasePrintParms{4.0, 2.0, 5.0};

namespace {

using twk::roiops::Named;

// The ROI operand of a 3D command: the operand rule's bare messages, then a 3D ROI of several
// slices (when asked), valid spacing and at least one voxel.
CVol* roiOperand3D(CDrawSet& set, const wchar_t* name, bool severalSlices) {
  // A null result has already been reported by the operand rule, so no further message is added
  // here.
  CVol* roi = twk::roiops::RoiOperand(&set);
  if (!roi) return nullptr;
  // The frame and the 3D check come first, so the later checks always read the frame of a 3D
  // volume.
  if (!roi->frame || !roi->Is3D()) {
    Named(name, L"3D ROI is required");
    return nullptr;
  }
  // Only the sulci commands ask for several slices; the distance commands accept a one-slice 3D
  // ROI.
  if (severalSlices && roi->D() < 2) {
    Named(name, L"ROI of several slices is required");
    return nullptr;
  }
  if (!roi->IsValidSpc()) {
    Named(name, L"Invalid or missing resolution info");
    return nullptr;
  }
  // The whole frame is scanned, and an empty mask is refused before any library call is made.
  if (VA_CheckRoiIsEmpty(false, roi->frame, nullptr, nullptr)) {
    Named(name, L"ROI is empty");
    return nullptr;
  }
  return roi;
}

// True when no voxel of time point 0 is non-zero.
bool allZero(const FRAME* frame) {
  // Only time point 0 is scanned, so a print whose other time points hold values still counts as
  // all zero.
  for (int z = 0; z < frame->dim.d; ++z)
    for (int y = 0; y < frame->dim.h; ++y)
      for (int x = 0; x < frame->dim.w; ++x)
        if (twk::voxelValue(frame, x, y, z, 0) != 0) return false;
  return true;
}

// The frame as the set's last layer made like templateVol; it becomes active. The layer, or null.
CDrawVol* addLayer(CDrawSet& set, const wchar_t* name, CVol* templateVol, FramePtr& frame) {
  // On failure nothing becomes active and null is returned, which every caller turns into false.
  if (!set.AddResultLayer(false, false, name, templateVol, FrameHandOff(frame), -1, 0, -1)) return nullptr;
  // The new layer was appended last, so making the last layer active and reading it back returns
  // that layer.
  set.SetActiveLayerLast();
  return set.GetActiveLayer();
}

// A fixed display window (level, width).
void setWindow(CDrawVol* layer, double level, double width) {
  // With the adaptive flag cleared the level and width hold as given. Example: level 300, width
  // 600 spans values 0 to 600. The caches are freed so views are rendered again with the new
  // window.
  layer->filter.adaptive = 0;
  layer->filter.level = level;
  layer->filter.width = width;
  layer->FreeViewCaches();
}

// The sulci print of the set's mask; *printLayer receives the print layer it added.
bool sulciBasePrint(CDrawSet& set, CDrawVol** printLayer) {
  const wchar_t* name = L"CDrawSet::SulciBasePrint";
  // The display switches turned off below come back as they were when the row ends.
  TW_DISPLAY_SWITCHES_HELD displaySwitches;
  // This is cleared first, so the caller sees null after every refusal.
  if (printLayer) *printLayer = nullptr;
  CVol* mask = roiOperand3D(set, name, true);
  if (!mask) return false;
  FRAME *printOut = nullptr, *ancestorsOut = nullptr;
  const bool done = VA_SulciBasePrint(&g_SulciBasePrintParms, mask->frame, &mask->spc, &printOut, &ancestorsOut, true);
  // Both frames are wrapped at once, so each is released even when the other is missing or the
  // call failed.
  FramePtr print(printOut), ancestors(ancestorsOut);
  if (!done || !print || !ancestors) return false;
  if (allZero(print.get())) {
    Named(name, L"No sulci are found");
    return false;
  }
  // The print is added before the ancestor map, so the ancestor map ends up last and active.
  CDrawVol* added = addLayer(set, L"sulci base print", mask, print);
  if (!added) return false;
  // This is set only once the layer exists, so GenerateSulciPrint2D_6proj removes exactly this
  // layer.
  if (printLayer) *printLayer = added;
  if (!addLayer(set, L"ancestor map", mask, ancestors)) return false;
  // Nothing in this file turns the option back on.
  TW_EditOptions().interpVols = 0;
  return true;
}

}  // namespace

namespace twk::brain {

bool SulciSegmentGMCSF(CDrawSet& set) {
  const wchar_t* name = L"CDrawSet::SulciSegmentGMCSF";
  // The guard is held for the whole call and is tied to the set's document.
  twk::seg::RedrawAtEnd end{set.GetDocument()};
  CVol* mask = roiOperand3D(set, name, true);
  if (!mask) return false;
  FramePtr sulci(VA_SulciSegmentation_GMCSF(&g_SulciSegmGMCSF, mask->frame, &mask->spc, true));
  if (!sulci) return false;
  // An empty result is refused instead of adding an empty layer.
  if (VA_CheckRoiIsEmpty(false, sulci.get(), nullptr, nullptr)) {
    Named(name, L"No sulci are found");
    return false;
  }
  CDrawVol* layer = addLayer(set, L"sulci gmcsf", mask, sulci);
  if (!layer) return false;
  // The colour scheme is set after the layer is added, on the layer itself.
  layer->filter.scheme = 1;
  return true;
}

bool SulciBasePrint(CDrawSet& set) {
  twk::seg::RedrawAtEnd end{set.GetDocument()};
  // The public row does not need the print layer, so it passes null.
  return sulciBasePrint(set, nullptr);
}

bool GenerateSulciPrint2D(CDrawDoc* doc, CDrawView* view) {
  CDrawSet* active = doc ? doc->GetActiveSet() : nullptr;
  // The view serves only this check; the projection must belong to the document's active set, and
  // a null document fails the same way.
  if (!view || !active || !active->FindViewProjection(view)) {
    twk::doc::message(L"CDrawSet::GenerateSulciPrint2D", L"Valid Projection is required");
    return false;
  }
  return SetSulciPrintViewMode(*active, false);
}

bool GenerateSulciPrint2D_6proj(CDrawSet& set) {
  const wchar_t* name = L"CDrawSet::GenerateSulciPrint2D_6proj";
  twk::seg::RedrawAtEnd end{set.GetDocument()};
  // Example: a mask plus any second layer gives two layers and is refused.
  if (set.NumLayers() != 1) {
    Named(name, L"Single layer entity is expected");
    return false;
  }
  const CVol* only = set.GetLayerVol(0);
  if (!only || !only->frame || !only->IsROI()) {
    twk::doc::message(nullptr, L"ROI is not present or enabled");
    return false;
  }
  CDrawVol* print = nullptr;
  if (!sulciBasePrint(set, &print)) return false;
  // Depth mode is applied while the print layer still exists, to every integer layer including the
  // ancestor map.
  SetSulciPrintViewMode(set, false);
  // Only the print layer this call added goes: the mask and the ancestor map stay.
  if (const int index = set.IndexOfLayer(print); index >= 0) {
    set.RemoveLayer(index, true);
    if (CDrawDoc* doc = set.GetDocument()) doc->SetModifiedFlag();
    // After the removal the ancestor map is last again, and it becomes the active layer.
    set.SetActiveLayerLast();
  }
  return true;
}

bool SetSulciPrintViewMode(CDrawSet& set, bool binary) {
  int changed = 0;
  bool windowsChanged = false;
  for (int i = 0; i < set.NumLayers(); ++i) {
    CDrawVol* layer = set.GetLayer(i);
    if (!layer || !layer->vol || !layer->vol->frame || !layer->vol->IsINT()) continue;
    // The filter is copied before the change, so a second call with the same mode finds no
    // difference and leaves the document unmarked.
    const PR_VIEWFILT before = layer->filter;
    setWindow(layer, binary ? 1.0 : 300.0, binary ? 0.0 : 600.0);
    windowsChanged = windowsChanged || std::memcmp(&before, &layer->filter, sizeof before) != 0;
    ++changed;
  }
  // changed counts the integer layers visited, not the windows that actually moved.
  if (changed == 0) {
    Named(L"CDrawSet::SetSulciPrintViewMode", L"Integer volume is required");
    return false;
  }
  if (CDrawDoc* doc = set.GetDocument()) {
    // The document file keeps the layers' windows.
    if (windowsChanged) doc->SetModifiedFlag();
    // Views are redrawn even when no window changed.
    CDrawDoc::RedrawAllViews(doc, false);
  }
  return true;
}

bool SkeletonizeBinarySulciPrint2D(CDrawSet& set) {
  const wchar_t* name = L"CDrawSet::SkeletonizeBinarySulciPrint2D";
  twk::seg::RedrawAtEnd end{set.GetDocument()};
  // The marked integer layers are counted only to decide which message follows a failed WorkVolSI.
  int markedIntegers = 0;
  for (int i = 0; i < set.NumLayers(); ++i)
    if (const CVol* v = set.GetLayerVol(i); v && v->frame && v->IsINT() && set.IsLayerMarked(v)) ++markedIntegers;
  const bool volumeSet = set.IsVolumeSet();
  CVol* print = set.WorkVolSI();
  if (!print || !print->frame) {
    // The operand rule has reported an ambiguity or a set without layers already.
    if (volumeSet && markedIntegers < 2) twk::doc::message(nullptr, L"Volumetric Entity is required");
    return false;
  }
  // The print must be a single slice at a single time point.
  if (print->D() != 1 || print->T() != 1) {
    Named(name, L"Wrong SucliPrint2D dimensions");
    return false;
  }
  // The print is converted to a one-bit region, which is the input the skeleton is taken from.
  FramePtr region(VA_VolConvertBits(print->frame, 1, true, 0));
  if (!region) return false;
  if (VA_CheckRoiIsEmpty(false, region.get(), nullptr, nullptr)) {
    Named(name, L"SulciPrint2D is empty");
    return false;
  }
  FramePtr skeleton(VA_RoiSkeleton(region.get(), 0, 0, 1, true));
  // A null skeleton returns false before addLayer is called.
  return skeleton && addLayer(set, L"centerline", print, skeleton);
}

bool DifferenceOfSulciPrint2D(CDrawSet& set, bool binary) {
  const wchar_t* name = L"CDrawSet::DifferenceOfSulciPrint2D";
  twk::seg::RedrawAtEnd end{set.GetDocument()};
  if (set.NumLayers() != 2) {
    Named(name, L"Exactly two raster layers should be present");
    return false;
  }
  CVol* first = set.GetLayerVol(0);
  CVol* second = set.GetLayerVol(1);
  if (!first || !second || !first->frame || !second->frame || !first->IsINT() || !second->IsINT()) {
    Named(name, L"Signal Intensity volume is required");
    return false;
  }
  if (first->D() != 1 || second->D() != 1) {
    Named(name, L"Single slice volume is required");
    return false;
  }
  // The second print is read with the first one's size: both must agree.
  if (first->W() != second->W() || first->H() != second->H()) {
    Named(name, L"Equal dimensions are expected");
    return false;
  }
  // The order of the operands matters: in depth mode the second print is subtracted from the
  // first.
  FramePtr difference(VA_SulciPrint2D_Difference(binary, first->frame, second->frame));
  if (!difference) return false;
  CDrawVol* layer =
      addLayer(set, FmtStr(L" SulciPrint2D %s difference", binary ? L"binary" : L"depth"), first, difference);
  if (!layer) return false;
  // Only the depth difference gets a fixed window; the binary result keeps the window it was added
  // with.
  if (!binary) setWindow(layer, 50.0, 100.0);
  return true;
}

bool RoiDistanceMap(CDrawSet& set) {
  const wchar_t* name = L"CDrawSet::RoiDistanceMap";
  twk::seg::RedrawAtEnd end{set.GetDocument()};
  CVol* mask = roiOperand3D(set, name, false);
  if (!mask) return false;
  int64_t voxels = 0;
  VA_RoiNumVox(mask->frame, 0, -1, &voxels);
  // A mask that sets every voxel has no boundary to measure from. Example: a 10×10×10 volume with
  // all 1000 voxels set is refused.
  if (voxels == mask->NumVox()) {
    Named(name, L"ROI has no surface: it fills the whole volume");
    return false;
  }
  FramePtr distance(VA_RoiDist(mask->frame, &mask->spc, 0, 100, 100.0, true));
  if (!distance) return false;
  CDrawVol* layer = addLayer(set, L"Distance map", mask, distance);
  if (!layer) return false;
  // Level 5000 with width 10000 spans 0 to 10000, the cap of the map.
  setWindow(layer, 5000.0, 10000.0);
  return true;
}

bool WaveDistanceToConvexHull(CDrawSet& set) {
  const wchar_t* name = L"CDrawSet::WaveDistanceToConvexHull";
  twk::seg::RedrawAtEnd end{set.GetDocument()};
  CVol* mask = roiOperand3D(set, name, false);
  if (!mask) return false;
  // No check beyond the ROI operand is made before the library call.
  FramePtr distance(VA_CalcWaveDistanceToConvexHull(mask->frame, &mask->spc, 0, 1.0, 1.0, true));
  return distance && addLayer(set, L"wave distance", mask, distance);
}

bool BrainMeasureSurfaceAtrophyDepth(CDrawSet& set) {
  const wchar_t* name = L"CDrawSet::BrainMeasureSurfaceAtrophyDepth";
  twk::seg::RedrawAtEnd end{set.GetDocument()};
  if (set.NumLayers() != 2) {
    Named(name, L"This operation requires 2 layers representing brain ROIs at different times");
    return false;
  }
  CVol* first = set.GetLayerVol(0);
  CVol* second = set.GetLayerVol(1);
  // This refusal, unlike the others, returns false without a message.
  if (!first || !second || !first->frame || !second->frame || !first->IsROI() || !second->IsROI()) return false;
  // The library walks both masks with the first one's size.
  if (!first->IsEqualDim(second)) {
    Named(name, L"Equal dimensions are expected");
    return false;
  }
  // The first mask's spacing is the one passed in, applied to both masks.
  FramePtr depth(BP_AtrophySurfaceDepth_x100(first->frame, second->frame, &first->spc));
  if (!depth) return false;
  // The result takes the second layer's geometry through the clone.
  CVol* result = second->CloneByReformat(FrameHandOff(depth));
  if (!result) return false;
  result->name = L"surface atrophy depth";
  if (!set.AddLayerVol(false, &result, L"surface atrophy depth", -1, 0, -1, nullptr, false)) return false;
  set.SetActiveLayerLast();
  return true;
}

}  // namespace twk::brain
