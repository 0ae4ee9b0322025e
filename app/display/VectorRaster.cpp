// Vector ROIs, polylines and splines burnt into the ROI layer, and the length of a polyline.

#include "VectorRaster.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "BoxHelpers.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "HighObj.h"
#include "ModifiedFlag.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "Vol.h"
#include "paths/ValueText.h"
#include "render/Polygon.h"
#include "render/ProjectionGeometry.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VolumeProjection.h"

namespace {

// The ROI operand of the active set when there is exactly one, else null.
CVol* singleRoiOperand(CDrawDoc* doc) {
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!set || !set->IsVolumeSet()) return nullptr;
  int count = 0;
  CVol* roi = set->WorkVolROI(&count);
  return count == 1 && roi && roi->frame ? roi : nullptr;
}

bool drawnInOwnSlices(const CDrawPoly* poly) {
  return std::fabs(poly->planePoint[0]) < 1e-100 && std::fabs(poly->planePoint[1]) < 1e-100 &&
         std::fabs(poly->planePoint[2]) < 1e-100;
}

// The view shows the polyline's plane: the record's three rotations are the polyline's plane point.
bool drawnInViewsPlane(const CDrawPoly* poly, const VA_VOLPROJ* record) {
  if (!record) return false;
  for (int k = 0; k < 3; ++k)
    if (std::fabs(poly->planePoint[k] - record->rotation[k]) >= 1e-100) return false;
  return true;
}

// The first contour's points, a spline sampled, as points of the view's picture.
std::vector<DPOINT> contourPoints(const CDrawPoly* poly) {
  int n = 0;
  const twk::PfHolder<DPOINT> points(poly->ContourPoints(0, &n));
  std::vector<DPOINT> out;
  if (points && n > 0) out.assign(points.get(), points.get() + n);
  return out;
}

bool usableVertex(double x, double y) {
  return std::isfinite(x) && std::isfinite(y) && std::fabs(x) < 1e9 && std::fabs(y) < 1e9;
}

// The first contour's points in voxels of the volume and the volume slice they lie on; each vertex
// is the voxel the point lies in (the floor of its voxel box's centre), as the status bar tells it
// under the pointer, for every rasterizing command alike. A polyline drawn in the volume's own slices
// lies on its own slice. One drawn in a plane of quarter turns whose depth runs along the volume's
// slices (the radiological or neurological display of a volume stored the other way round, which
// the program shows by default) is taken through that plane onto the volume slice it was drawn on;
// the view must show that plane. False when the polyline lies across the volume's slices (a
// reformatted plane) or a point does not map.
bool contourVertices(const CDrawPoly* poly, CDrawView* view, const CDrawSet* set, std::vector<POINT2D>* out,
                     int* slice) {
  const std::vector<DPOINT> points = contourPoints(poly);
  if (points.empty()) return false;
  if (drawnInOwnSlices(poly)) {
    *slice = poly->slice;
    for (const DPOINT& w : points) {
      const DRECT world{w.x, w.y, w.x, w.y};
      DRECT3D box;
      int time = 0;
      if (!set->GetInVolCoords(view, &world, &time, &box, nullptr)) return false;
      const double x = std::floor((box.x0 + box.x1) / 2), y = std::floor((box.y0 + box.y1) / 2);
      if (!usableVertex(x, y)) return false;
      out->push_back(POINT2D{int32_t(x), int32_t(y)});
    }
    return true;
  }
  const VA_VOLPROJ* record = view->GetProjection();
  const CVol* vol = set->GetActiveVol();
  if (!drawnInViewsPlane(poly, record) || !VA_IsOrthoProj(record) || !vol || !vol->frame) return false;
  int found = -1;
  for (const DPOINT& w : points) {
    const DRECT world{w.x, w.y, w.x, w.y};
    DRECT3D inPlane, inVolume;
    int time = 0;
    if (!set->GetInVolCoords(view, &world, &time, nullptr, &inPlane)) return false;
    // The point on the polyline's own slice of the plane, one slice deep.
    const DRECT3D onSlice{inPlane.x0, inPlane.y0, double(poly->slice), inPlane.x1, inPlane.y1, poly->slice + 0.9999};
    if (!VA_VolProjGridBoxConversion(vol->Dim(), vol->Spc(), record, &onSlice, &inVolume, 0)) return false;
    // The plane's depth must be the volume's z: the slice's depth lands on z alone.
    if (std::fabs(inVolume.z1 - inVolume.z0) < 0.5 || std::fabs(inVolume.x1 - inVolume.x0) > 0.5 ||
        std::fabs(inVolume.y1 - inVolume.y0) > 0.5)
      return false;
    const int z = int(std::floor((inVolume.z0 + inVolume.z1) / 2));
    if (found >= 0 && z != found) return false;
    found = z;
    const double x = std::floor((inVolume.x0 + inVolume.x1) / 2), y = std::floor((inVolume.y0 + inVolume.y1) / 2);
    if (!usableVertex(x, y)) return false;
    out->push_back(POINT2D{int32_t(x), int32_t(y)});
  }
  *slice = found;
  return true;
}

// Draws polygons into slice z of time point 0 of the ROI.
bool burnSlice(CVol* roi, int z, const std::vector<POINT2D>& vertices, const std::vector<int>& counts) {
  FRAME* f = roi->frame;
  if (z < 0 || z >= f->dim.d) return false;
  const RECT3D slice{0, 0, z, f->dim.w - 1, f->dim.h - 1, z};
  twk::PfHolder<uint8_t> buffer(static_cast<uint8_t*>(VA_VolGetBox(f, 0, &slice)));
  if (!buffer) return false;
  bool ok = PR_DrawPolypolygon(buffer, f->dim.w, f->dim.h, vertices.data(), counts.data(), int(counts.size()), -1, 1);
  ok = ok && VA_VolSetSlice(f, 0, z, buffer, 0);
  return ok;
}

}  // namespace

bool TW_VectRoiToRoi(CDrawSet* object) {
  if (!object || !object->IsVectorRoi() || !object->vroi->owner) return false;
  CDrawSet* owner = object->vroi->owner;
  if (!owner->IsVolumeSet()) return false;
  int count = 0;
  CVol* roi = owner->WorkVolROI(&count);
  if (count != 1 || !roi || !roi->frame) return false;
  const HIGHOBJ* r = object->vroi;
  const DRECT3D box{r->x0, r->y0, r->z0, r->x1, r->y1, r->z1};
  RECT3D voxels;
  // Clipped to the volume: a box wholly outside fills nothing and is no failure.
  if (!PR_DRect3DToRect3D(&box, &voxels, &roi->frame->dim)) return true;
  return VA_VolFillBox(roi->frame, 0, &voxels, true, 1.0);
}

bool TW_PolylineRasterizable(CDrawPoly* poly, CDrawView* view) {
  if (!poly || !view || !view->GetDocument()) return false;
  if (drawnInOwnSlices(poly)) return true;
  const CDrawSet* set = view->GetDocument()->GetActiveSet();
  if (!set || !set->IsVolumeSet() || !view->GetProjection()) return false;
  std::vector<POINT2D> vertices;
  int slice = -1;
  return contourVertices(poly, view, set, &vertices, &slice);
}

bool TW_RasterizeContoursToRoi(CDrawPoly* poly, CDrawView* view) {
  if (!poly || !view) return false;
  CDrawDoc* doc = view->GetDocument();
  CVol* roi = singleRoiOperand(doc);
  if (!roi) return false;
  if (!drawnInOwnSlices(poly) && !view->GetProjection()) return false;
  std::vector<POINT2D> vertices;
  int slice = -1;
  if (!contourVertices(poly, view, doc->GetActiveSet(), &vertices, &slice)) return false;
  return burnSlice(roi, slice, vertices, {int(vertices.size())});
}

bool TW_PolylinesToRoi(CDrawDoc* doc, CDrawView* view, bool splines, bool polylines, int* burnt) {
  if (burnt) *burnt = 0;
  CVol* roi = singleRoiOperand(doc);
  if (!roi || !view) return false;
  const CDrawSet* set = doc->GetActiveSet();
  std::vector<CDrawPoly*> chosen;
  for (CDrawObj* o : doc->objects) {
    if (!o || o->kind != DRAWOBJ_POLY) continue;
    auto* poly = static_cast<CDrawPoly*>(o);
    if ((poly->spline && !splines) || (!poly->spline && !polylines)) continue;
    // Polylines of a plane the view does not show, or of a plane across the volume's slices, stay.
    if (!drawnInOwnSlices(poly) && !TW_PolylineRasterizable(poly, view)) continue;
    chosen.push_back(poly);
  }
  // Every polygon is mapped into voxels first, so that a point that fails to map leaves the ROI
  // untouched; then the slices, which do not share voxels, are drawn side by side.
  struct SlicePolygons {
    std::vector<POINT2D> vertices;
    std::vector<int> counts;
  };
  const int depth = roi->frame->dim.d;
  std::vector<std::vector<POINT2D>> mapped(chosen.size());
  std::vector<int> slices(chosen.size(), -1);
  // Without a projection the mapping fails with its message: said once, from this thread.
  if (!chosen.empty() && !view->GetProjection()) {
    contourVertices(chosen.front(), view, set, &mapped[0], &slices[0]);
    return false;
  }
  std::atomic<bool> ok{true};
  tbb::parallel_for(size_t(0), chosen.size(), [&](size_t i) {
    const CDrawPoly* poly = chosen[i];
    // A polyline of the volume's own slices beyond the volume is left out, as it always was.
    if (drawnInOwnSlices(poly) && (poly->slice < 0 || poly->slice >= depth)) return;
    if (!contourVertices(poly, view, set, &mapped[i], &slices[i])) ok = false;
  });
  if (!ok) return false;
  std::vector<SlicePolygons> bySlice(size_t(std::max(depth, 0)));
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (slices[i] < 0 || slices[i] >= depth || mapped[i].empty()) continue;
    SlicePolygons& target = bySlice[size_t(slices[i])];
    target.vertices.insert(target.vertices.end(), mapped[i].begin(), mapped[i].end());
    target.counts.push_back(int(mapped[i].size()));
    if (burnt) ++*burnt;
  }
  tbb::parallel_for(0, depth, [&](int z) {
    const SlicePolygons& p = bySlice[size_t(z)];
    if (!p.vertices.empty() && !burnSlice(roi, z, p.vertices, p.counts)) ok = false;
  });
  return ok;
}

CDrawPoly* TW_GetSingleSplineOnSlice(CDrawDoc* doc, int slice) {
  if (!doc) return nullptr;
  CDrawPoly* found = nullptr;
  for (CDrawObj* o : doc->objects) {
    if (!o || o->kind != DRAWOBJ_POLY) continue;
    auto* poly = static_cast<CDrawPoly*>(o);
    if (!poly->spline || poly->slice != slice) continue;
    if (found) return nullptr;
    found = poly;
  }
  return found;
}

bool CDrawView::VectorObjectsToRoi(int mode) {
  static const wchar_t* const prefix = L"CDrawView::VectorObjectsToRoi";
  CDrawDoc* doc = GetDocument();
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!set || !set->IsVolumeSet()) {
    twk::doc::message(prefix, L"Volumetric Entity is required");
    return false;
  }
  int count = 0;
  CVol* roi = set->WorkVolROI(&count);
  if (count > 1) {
    // Two marked ROIs: the ambiguity is reported before anything is added.
    twk::doc::message(prefix, TW_AMBIGUOUS_LAYERS);
    return false;
  }
  // An ROI layer made here for the result goes again when the command ends without one, and the
  // document's modified flag is put back.
  const int layersBefore = set->NumLayers(), activeBefore = set->GetActive();
  twk::doc::ModifiedFlagGuard flag(doc);
  const auto dropNewLayer = [&] {
    if (set->NumLayers() <= layersBefore) return;
    if (CDrawVol* made = set->GetLayer(set->NumLayers() - 1)) doc->PurgeUndoForLayer(made->LayerId(), nullptr);
    set->RemoveLayer(set->NumLayers() - 1, true);
    set->SetActive(activeBefore);
  };
  if (!roi) {
    if (!set->NewRoiLayer(false)) return false;
    roi = set->WorkVolROI(&count);
    if (!roi || count != 1) {
      twk::doc::message(prefix, L"ROI is not present or enabled");
      dropNewLayer();
      return false;
    }
  }
  CDrawVol* layer = set->GetLayerOfVol(roi);
  if (!layer) return false;
  const int undoBefore = doc->UndoCurrent();
  doc->PushUndoForLayer(layer);
  const bool recorded = doc->UndoCurrent() > undoBefore;
  bool ok = true;
  // What the command burns: nothing burnt is said, and leaves no step behind.
  int burnt = 0;
  const wchar_t* nothing = nullptr;
  switch (mode) {
    case 0:
      for (CDrawObj* o : std::vector<CDrawObj*>(doc->selection)) {
        if (o && o->kind == DRAWOBJ_SET && static_cast<CDrawSet*>(o)->IsVectorRoi()) {
          ok = TW_VectRoiToRoi(static_cast<CDrawSet*>(o));
          ++burnt;
        } else if (o && o->kind == DRAWOBJ_POLY) {
          auto* poly = static_cast<CDrawPoly*>(o);
          if (!TW_PolylineRasterizable(poly, this)) {
            twk::doc::message(prefix, L"The polyline does not lie in a slice of the volume shown in this view");
            ok = false;
          } else {
            ok = TW_RasterizeContoursToRoi(poly, this);
            ++burnt;
          }
        }
        if (!ok) break;
      }
      nothing = L"Select a vector ROI or a polyline to rasterize";
      break;
    case 1:
      ok = TW_PolylinesToRoi(doc, this, true, false, &burnt);
      nothing = L"No spline lies in a slice of the volume shown in this view";
      break;
    case 2:
      ok = TW_PolylinesToRoi(doc, this, false, true, &burnt);
      nothing = L"No polyline lies in a slice of the volume shown in this view";
      break;
    case 3:
      for (CDrawObj* o : std::vector<CDrawObj*>(doc->objects)) {
        auto* s = o && o->kind == DRAWOBJ_SET ? static_cast<CDrawSet*>(o) : nullptr;
        if (s && s->IsVectorRoi() && s->vroi->owner == set) {
          ok = TW_VectRoiToRoi(s);
          ++burnt;
        }
        if (!ok) break;
      }
      break;
    default:
      ok = false;
  }
  if (ok && nothing && burnt == 0) {
    twk::doc::message(prefix, nothing);
    ok = false;
  }
  // A failed object leaves no part of the command behind: its record restores the ROI.
  if (!ok && recorded) doc->Undo();
  layer->FreeViewCaches();
  if (ok) {
    // Objects burnt again where they are burnt already change no voxel.
    if (burnt > 0) doc->MarkIfLayerChanged(layer);
    flag.Keep();
  } else {
    dropNewLayer();
  }
  CDrawDoc::RedrawAllViews(doc, false);
  return ok;
}

void CDrawView::MeasurePolylineLength() {
  static const wchar_t* const prefix = L"CDrawView::MeasurePolylineLength";
  CDrawDoc* doc = GetDocument();
  if (!doc || doc->selection.size() != 1 || !doc->selection.front() ||
      doc->selection.front()->kind != DRAWOBJ_POLY) {
    twk::doc::message(prefix, L"Single polyline needs to be selected");
    return;
  }
  auto* poly = static_cast<CDrawPoly*>(doc->selection.front());
  if (!poly->IsVisibleInView(this)) return;
  if (poly->spline) {
    twk::doc::message(prefix, L"Non-spline is required");
    return;
  }
  if (poly->contourCount > 1) {
    twk::doc::message(prefix, L"Single contour polyline is required");
    return;
  }
  // The points in projection voxels, as every length label of the view measures them.
  std::vector<DPOINT> voxels;
  SPC spacing;
  if (!poly->ProjectionVoxels(this, &voxels, &spacing)) return;
  auto step = [&spacing](const DPOINT& a, const DPOINT& b) {
    return std::hypot((a.x - b.x) * spacing.x, (a.y - b.y) * spacing.y);
  };
  double length = 0;
  for (size_t i = 1; i < voxels.size(); ++i) length += step(voxels[i - 1], voxels[i]);
  const double closedLength = voxels.size() > 1 ? length + step(voxels.front(), voxels.back()) : length;
  PR_DisplayTwoDoubleValues(L"Poly length (mm)", length, L"Closed Poly length (mm)", closedLength);
}
