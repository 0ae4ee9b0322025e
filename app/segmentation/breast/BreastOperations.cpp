/*
 * Holds the breast parameter records and the interactive breast operations. Four global records
 * receive their presets during static initialisation. WholeBreastSegmentation builds a "whole
 * breast" ROI layer, which BreastFGTSegmentation then looks up by name. The seed and map-fit
 * operations convert drawn polylines between world and voxel coordinates through the view's
 * projection, either adding polylines back to the document or adding ROI layers to the set.
 * BreastMeasureFGTFAT uses the layers MapFitBreastSegment produces, finding breast and tissue
 * layers by name.
 */
#include "BreastOperations.h"

#include <cmath>
#include <vector>

#include "CropOperations.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "FilterDialogs.h"
#include "OperationHelpers.h"
#include "OperationScope.h"
#include "PfHolder.h"
#include "Prompts.h"
#include "SegmentationDialogs.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "VectRois.h"
#include "VectorRois.h"
#include "Vol.h"
#include "VolProj.h"
#include "filters/Filters.h"
#include "paths/FilePaths.h"
#include "roi/EdgeWaveRegions.h"
#include "roi/RoiComponents.h"
#include "roi/RoiStatistics.h"
#include "volume/VolumeProjection.h"

VA_WHOLEBREASTMAPFIT g_ChestWallSeedParms;
VA_WHOLEBREASTMAPFIT g_BreastMapFitParms;
VA_BREASTFGTBATCH g_BreastFgtBatch;
VA_BREASTFGTBATCH g_BreastPhantomFgtBatch;

void TW_InitBreastDefaults() {
  // Preset 1 is the chest-wall seed record and preset 2 the map-fit record; the FGT batch and
  // phantom batch records differ only by the flag passed to the defaults.
  g_ChestWallSeedParms = TW_WholeBreastPreset(1);
  g_BreastMapFitParms = TW_WholeBreastPreset(2);
  g_BreastFgtBatch = VA_BreastFgtBatchDefaults(false);
  g_BreastPhantomFgtBatch = VA_BreastFgtBatchDefaults(true);
}

namespace {
// Runs during this file's static initialisation, so the records already hold their defaults when a
// dialog or batch first reads them.
const bool g_breastDefaultsSet = (TW_InitBreastDefaults(), true);
}  // namespace

namespace twk::breast {

namespace {

void message(const wchar_t* where, const wchar_t* text) { twk::doc::message(where, text); }

// The arrow cursor and the redraw of the view's document on every path.
struct ViewEnd {
  CDrawView* view;
  // Runs on every return path of an operation, including early failures, so the view is always
  // redrawn and the cursor restored.
  ~ViewEnd() {
    if (!view) return;
    if (CDrawDoc* doc = view->GetDocument()) doc->RedrawAllViews(false);
    TW_RestoreArrowCursor();
  }
};

bool addLayer(CDrawSet& set, const CString& name, CVol* templateVol, FramePtr& frame, int colour = -1) {
  // A null frame fails without adding a layer; -1 is the colour used when none is given.
  return frame && set.AddResultLayer(false, false, name, templateVol, FrameHandOff(frame), -1, 0, colour);
}

// Continuous volume voxel coordinates of a world point of the view on the projection's slice
// `slice` (the slice the object was drawn on, whatever the view shows now).
bool worldToVoxel(CDrawSet* set, CDrawView* view, const CVol* vol, DPOINT w, int slice, DPOINT3D* v) {
  const VA_VOLPROJ* projection = set->FindViewProjection(view);
  // The world point becomes a zero-size rectangle, the form the set's conversion expects.
  const DRECT r{w.x, w.y, w.x, w.y};
  DRECT3D volumeBox, projectionBox;
  int t = 0;
  if (!projection || !set->GetInVolCoords(view, &r, &t, &volumeBox, &projectionBox)) return false;
  // The depth is the centre of the slice the object was drawn on (slice+0.5), not the slice the
  // view shows.
  const DPOINT3D p{projectionBox.x0, projectionBox.y0, slice + 0.5};
  return VA_VolProjConversion(vol->Dim(), vol->Spc(), projection, &p, v, 0);
}

// The world point of continuous volume voxel coordinates in the view (its tile of that slice).
bool voxelToWorld(CDrawSet* set, CDrawView* view, const CVol* vol, const DPOINT3D& v, DPOINT* w) {
  const VA_VOLPROJ* projection = set->FindViewProjection(view);
  DPOINT3D p;
  // Conversion mode 1 is the reverse of the mode 0 used in worldToVoxel: volume to projection
  // coordinates.
  if (!projection || !VA_VolProjConversion(vol->Dim(), vol->Spc(), projection, &v, &p, 1)) return false;
  const DRECT3D box{p.x, p.y, p.z, p.x, p.y, p.z};
  DRECT world;
  // The world tile is chosen by the slice containing the converted depth, floor(p.z).
  if (!set->VolBoxToWorldRect(view, &box, int(std::floor(p.z)), &world)) return false;
  *w = DPOINT{world.x0, world.y1};
  return true;
}

// A one-contour polyline of the voxel points in the view's plane on the shown slice, appended to
// the document (which owns it) and marking it modified.
bool addPolyline(CDrawSet* set, CDrawView* view, const CVol* vol, const DPOINT3D* points, int n, int slice,
                 COLORREF colour) {
  CDrawDoc* doc = view->GetDocument();
  const VA_VOLPROJ* projection = set->FindViewProjection(view);
  if (!doc || !projection || n < 1) return false;
  auto* made = new CDrawPoly(1, n, false, 0, false, slice, projection->rotation);
  // Both point arrays must have been allocated; otherwise the object is deleted and nothing is
  // added.
  if (!made->points || !made->pointsPerContour) {
    delete made;
    return false;
  }
  made->pointsPerContour[0] = n;
  for (int i = 0; i < n; ++i)
    if (!voxelToWorld(set, view, vol, points[i], &made->points[i])) {
      delete made;
      return false;
    }
  made->style.lineColor = colour;
  made->slice = slice;
  made->ComputeBounds();
  CDrawObj* add = made;
  // After AddObject the document holds the object, so it is not deleted here.
  doc->AddObject(&add, true);
  doc->SetModifiedFlag();
  return true;
}

// The volume column x of the sagittal slice the view shows; the record's slice for other planes.
int shownSagittalColumn(const CVol* vol, const VA_VOLPROJ* projection) {
  // Two points one voxel apart in both in-plane axes on the shown slice. If both map to the same
  // volume column, x does not vary across the view (a sagittal plane) and that column is the
  // answer; e.g. both mapping into x∈[120,121) gives 120.
  const DPOINT3D a{0.5, 0.5, projection->slice + 0.5}, b{1.5, 1.5, projection->slice + 0.5};
  DPOINT3D va, vb;
  if (VA_VolProjConversion(vol->Dim(), vol->Spc(), projection, &a, &va, 0) &&
      VA_VolProjConversion(vol->Dim(), vol->Spc(), projection, &b, &vb, 0) && std::floor(va.x) == std::floor(vb.x))
    return int(std::floor(va.x));
  return projection->slice;
}

std::vector<CDrawPoly*> polylinesOf(CDrawDoc* doc) {
  std::vector<CDrawPoly*> found;
  for (CDrawObj* obj : doc->objects)
    if (obj && obj->kind == DRAWOBJ_POLY) found.push_back(static_cast<CDrawPoly*>(obj));
  return found;
}

int firstContourPoints(const CDrawPoly* poly) {
  // A polyline without contours counts as 0 points, so it never qualifies as a seed.
  return poly->pointsPerContour && poly->contourCount > 0 ? poly->pointsPerContour[0] : 0;
}

}  // namespace

bool WholeBreastSegmentation(CDrawSet& set, CDrawView* view) {
  TW_OPERATION_END end(set.GetDocument(), false);
  CVol* vol = set.WorkVolNonRoi();
  if (!vol || !vol->frame) return false;
  // Without a view the first time point is used.
  const int t = vol->effT(view ? view->CurrentTime() : 0);
  // A volume whose noise cannot be measured (constant, a single voxel) has no air threshold: the
  // measurement says why.
  double noise = 0;
  // The noise is measured before asking the user, so the dialog's defaults are multiples of a
  // known value.
  if (!VA_VolMeasureNoise(vol, VA_NOISE_DIFFERENCE_2D, t, &noise, true, true)) return false;
  double air = 3.0, peel = 3.0;
  if (!TW_SpecifyTwoDouble(L"Whole Breast Segmentation", L"Air Threshold (xNoise)", &air, L"Peel (mm)", &peel))
    return false;
  VA_EW ew;
  ew.mode3D = 1;
  ew.siLow = 0;
  // The air band runs from 0 to air×noise, e.g. noise 12 and factor 3 give an upper bound of 36.
  ew.siHigh = air * noise;
  ew.siUnits = 0;
  ew.textureSimilarity = 0;
  ew.distanceUnits = 1;
  ew.peel = peel;
  // Growth is twice the peel: 6 mm for the default 3 mm peel.
  ew.grow = 2 * peel;
  ew.competitiveGrowth = 0;
  ew.connectedComponents = 0;
  ew.strictCoreSurface = 1;
  ew.useEdges = 0;
  ew.thinEdge = 0;
  ew.subvoxelLevel = 1;
  ew.outputBinaryRoi = 1;
  ew.gaussianDownscale = 0;
  FramePtr airRegion(VA_VolEdgeWave(vol, &ew, nullptr, 0, false, t, true));
  // The grown region is the air, so inverting it gives the body, of which the largest component is
  // kept as the breast.
  if (!airRegion || !VA_RoiInvert(airRegion.get(), true)) return false;
  FramePtr breast(VA_RoiExtractMaxCC(airRegion.get(), 0, 6, false, true));
  if (!breast) return false;
  return addLayer(set, L"whole breast", vol, breast, 255);
}

bool BreastFGTSegmentation(CDrawSet& set, CDrawView* view) {
  TW_OPERATION_END end(set.GetDocument(), false);
  CVol* vol = set.WorkVolNonRoi();
  if (!vol || !vol->frame) return false;
  CVol* roi = twk::ops::FindLayerContaining(set, true, L"whole breast", true);
  if (!roi) return false;
  double peel = 3.0;
  if (!TW_EnterDouble(L"Skin peel (mm)", &peel)) return false;
  FramePtr fgt(VA_BPEbreastFGTseg(peel, vol, roi->frame, vol->effT(view ? view->CurrentTime() : 0), true));
  // BreastFGTSegmentation needs the "whole breast" layer that WholeBreastSegmentation creates.
  return fgt && addLayer(set, L"FGT", vol, fgt, int(set.NewRoiColor()));
}

bool SplitLeftRight(CDrawSet& set, CDrawView* view, CDrawDoc** right, CDrawDoc** left) {
  // Both outputs are cleared first, so a failure before a crop leaves them null.
  if (right) *right = nullptr;
  if (left) *left = nullptr;
  CVol* vol = set.WorkVolSI();
  if (!vol || !vol->frame || !view) return false;
  // The crop takes the view's active set: the split's own set, whose volume gave the column.
  if (view->GetActiveSet() != &set) return false;
  int column = 0;
  // The separating column is found on the whole volume and splits it into two x ranges.
  if (!VA_BreastsSeparateLR(1, 0, vol->frame, &column, true)) return false;
  const int w = vol->W(), h = vol->H(), d = vol->D();
  // Each side is cropped by its own box, every row, slice and time point: the user's vector ROIs,
  // a selected one too, neither choose the box nor go (those that meet a side come along into it).
  const struct {
    int x0, x1;
    const wchar_t* suffix;
    CDrawDoc** made;
  } sides[] = {{0, column - 1, L"_RIGHT", right}, {column, w - 1, L"_LEFT", left}};
  for (const auto& side : sides) {
    const RECT4D box{side.x0, 0, 0, side.x1, h - 1, d - 1, 0, vol->T() - 1};
    CDrawDoc* made = twk::ops::VolumeCrop(*view, true, &box, side.suffix, false);
    if (!made) return false;
    // The right document is stored before the left crop runs, so a failure on the left returns
    // false with *right already set.
    if (side.made) *side.made = made;
  }
  return true;
}

bool SeparateLeftRightBreasts(CDrawSet& set, CDrawView* view) {
  TW_OPERATION_END end(set.GetDocument(), false);
  return SplitLeftRight(set, view, nullptr, nullptr);
}

bool Sagittal_ChestWall_AutoSeedHR(CDrawView* view) {
  const wchar_t* where = L"CDrawView::Sagittal_ChestWall_AutoSeedHR";
  if (!view) return false;
  ViewEnd end{view};
  // Film views are refused without a message.
  if (view->IsFilmView(nullptr)) return false;
  CDrawSet* set = view->GetActiveSet();
  if (!set) {
    message(where, L"Volumetric Entity is required");
    return false;
  }
  CVol* vol = set->WorkVolNonRoi();
  const VA_VOLPROJ* projection = set->FindViewProjection(view);
  if (!vol || !vol->frame || !projection) return false;
  const int column = shownSagittalColumn(vol, projection);
  twk::PfHolder<DPOINT3D> points;
  int count = 0;
  // The seed points are held by PfHolder and freed when the function ends, after the polyline has
  // copied them.
  if (!VA_SagittalAutoSeed_HR(vol, 0, vol->W() - 1, column, 15, &points.p, &count, true)) return false;
  // The polyline goes on the projection's slice in green.
  const bool added = addPolyline(set, view, vol, points, count, projection->slice, 0x00FF00);
  return added;
}

bool Sagittal_ChestWallSeed(CDrawView* view, bool silent, VA_WHOLEBREASTMAPFIT* record) {
  const wchar_t* where = L"CDrawView::Sagittal_ChestWallSeed";
  if (!view || !record) return false;
  ViewEnd end{view};
  if (view->IsFilmView(nullptr)) return false;
  CDrawDoc* doc = view->GetDocument();
  CDrawSet* set = view->GetActiveSet();
  if (!doc) return false;
  const std::vector<CDrawPoly*> polylines = polylinesOf(doc);
  CDrawPoly* segment = nullptr;
  // A document with exactly one polyline uses it; otherwise exactly one selected polyline is
  // required.
  if (polylines.size() == 1) segment = polylines[0];
  else if (doc->selection.size() == 1 && doc->selection[0]->kind == DRAWOBJ_POLY)
    segment = static_cast<CDrawPoly*>(doc->selection[0]);
  // The segment must be straight (no spline) with exactly two points in its first contour.
  if (!segment || segment->spline || firstContourPoints(segment) != 2) {
    message(where, L"Two point segment is required");
    return false;
  }
  if (!set) {
    message(where, L"Volumetric Entity is required");
    return false;
  }
  const int slice = segment->slice;
  if (!TW_DlgWholeBreastSeg(record, silent)) return false;
  // Every view of the document moves to the segment's slice before the contour is computed.
  for (CDrawView* v : doc->Views()) set->VolChangeSlice(v, 7, 0, slice, 3);
  CVol* vol = set->WorkVolNonRoi();
  if (!vol || !vol->frame) return false;
  DPOINT3D a, b;
  if (!worldToVoxel(set, view, vol, segment->points[0], slice, &a) ||
      !worldToVoxel(set, view, vol, segment->points[1], slice, &b))
    return false;
  int count = 0;
  // The column is the floor of the first endpoint's x.
  DPOINT3D* contour = VA_ChestWallSegmentInitialContour(record, vol->frame, vol->Spc(), int(std::floor(a.x)), a, b,
                                                        &count, true);
  if (!contour) return false;
  // The contour gets the segment's colour inverted, e.g. green 0x00FF00 gives 0xFF00FF, so the two
  // can be told apart.
  const bool added = addPolyline(set, view, vol, contour, count, slice, segment->style.lineColor ^ 0xFFFFFF);
  pf_free(&contour);
  return added;
}

bool MapFitBreastSegment(CDrawView* view, bool silent, int mode, VA_WHOLEBREASTMAPFIT* record) {
  const wchar_t* where = L"CDrawView::MapFitBreastSegment";
  if (!view || !record) return false;
  ViewEnd end{view};
  if (view->IsFilmView(nullptr)) {
    message(where, L"Film View is not allowed");
    return false;
  }
  CDrawDoc* doc = view->GetDocument();
  CDrawSet* set = view->GetActiveSet();
  if (!doc) return false;
  CDrawPoly* seed = nullptr;
  if (doc->selection.size() == 1) {
    if (doc->selection[0]->kind == DRAWOBJ_POLY) seed = static_cast<CDrawPoly*>(doc->selection[0]);
  } else {
    for (CDrawPoly* poly : polylinesOf(doc))
      if (!seed || firstContourPoints(poly) > firstContourPoints(seed)) seed = poly;
  }
  // A single selection that is not a polyline leaves seed null and ends as "Invalid seed".
  if (!seed || firstContourPoints(seed) < 2 || !set) {
    message(where, L"Invalid seed");
    return false;
  }
  CVol* vol = set->WorkVolNonRoi();
  if (!vol || !vol->frame) return false;
  const int n = firstContourPoints(seed);
  std::vector<DPOINT3D> points(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    if (!worldToVoxel(set, view, vol, seed->points[i], seed->slice, &points[size_t(i)])) {
      message(where, L"Invalid seed");
      return false;
    }
  if (!TW_DlgWholeBreastSeg(record, silent)) return false;
  // Mode 3 adds only the chest-wall layer; any other mode adds the four breast and tissue layers.
  if (mode == 3) {
    FramePtr wall(VA_ChestwallSegmentationMapFit(*record, vol, points.data(), n, true));
    return wall && addLayer(*set, PR_GetFileTitleNameAddSfx(vol->name, L"_Chestwall"), vol, wall);
  }
  FRAME *leftBreast = nullptr, *rightBreast = nullptr, *leftTissue = nullptr, *rightTissue = nullptr;
  if (!VA_BreastSegmentationMapFit(*record, vol, points.data(), n, &leftBreast, &rightBreast, &leftTissue,
                                   &rightTissue, true))
    return false;
  FramePtr masks[4] = {FramePtr(leftBreast), FramePtr(rightBreast), FramePtr(leftTissue), FramePtr(rightTissue)};
  const wchar_t* suffixes[4] = {L" Left Breast", L" Right Breast", L"Left Tissue", L"Right Tissue"};
  for (int k = 0; k < 4; ++k)
    if (!addLayer(*set, PR_GetFileTitleNameAddSfx(vol->name, suffixes[k]), vol, masks[k])) return false;
  // Only the last added layer (the right tissue) is unmarked.
  set->SetLayerMarked(set->GetLayerVol(set->NumLayers() - 1), false);
  return true;
}

bool BreastMeasureFGTFAT(CDrawView* view, bool left) {
  const wchar_t* where = L"CDrawView::BreastMeasureFGTFAT";
  if (!view) return false;
  ViewEnd end{view};
  CDrawSet* set = view->GetActiveSet();
  CVol* vol = set && set->NumLayers() > 0 ? set->GetLayerVol(0) : nullptr;
  if (!vol || !vol->frame || !vol->IsINT3D()) {
    message(where, L"3D volume is required");
    return false;
  }
  std::vector<const CVol*> contrasts;
  // Every later integer 3D layer counts as a contrast; ROI layers do not pass IsINT3D.
  for (int i = 1; i < set->NumLayers(); ++i) {
    const CVol* layer = set->GetLayerVol(i);
    if (layer && layer->frame && layer->IsINT3D()) contrasts.push_back(layer);
  }
  // The side's own tissue layer; a single layer named "Tissue" serves either side.
  CVol* tissue = twk::ops::FindLayerContaining(*set, false, left ? L"Left Tissue" : L"Right Tissue", false);
  if (!tissue) {
    int count = 0;
    for (int i = 0; i < set->NumLayers(); ++i) {
      CVol* layer = set->GetLayerVol(i);
      CString title = layer ? PR_GetFileTitleName(layer->name) : CString();
      title.MakeUpper();
      if (title.Find(L"TISSUE") != -1) tissue = layer, ++count;
    }
    // The fallback applies only when exactly one layer title contains "TISSUE"; zero or several
    // give no tissue layer.
    if (count != 1) tissue = nullptr;
  }
  if (!tissue) {
    message(where, L"Tissue ROI layer is missing");
    return false;
  }
  CVol* breast = twk::ops::FindLayerContaining(*set, false, left ? L"Left breast" : L"Right breast", false);
  if (!breast) {
    message(where, left ? L"Left breast ROI layer is missing" : L"Right breast ROI layer is missing");
    return false;
  }
  if (!breast->IsROI() || !tissue->IsROI()) {
    message(where, L"3D ROI is required");
    return false;
  }
  // The BiCal dialog edits the FGT batch record's block itself, so its settings carry over to
  // later batches.
  if (!TW_DlgBicalZF(false, vol, &g_BreastFgtBatch.bical)) return false;
  const FRAME* rois[2] = {breast->frame, tissue->frame};
  FRAME *fgtOut = nullptr, *fatOut = nullptr;
  CString report;
  // Two ROIs are passed, breast then tissue, against the single ROI of the batch.
  if (!VA_ProcessBreastFGT(L"Case Name", &g_BreastFgtBatch, vol, rois, 2, contrasts.data(), int(contrasts.size()),
                           &fgtOut, &fatOut, &report, true))
    return false;
  FramePtr fgt(fgtOut), fat(fatOut);
  if (!addLayer(*set, left ? L"Left breast FGT mask" : L"Right breast FGT mask", vol, fgt)) return false;
  if (!addLayer(*set, left ? L"Left breast FAT mask" : L"Right breast FAT mask", vol, fat)) return false;
  twk::doc::information(report);
  return true;
}

}  // namespace twk::breast
