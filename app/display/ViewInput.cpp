// Mouse input of the views: the messages routed to the current tool or handled by the view itself
// (brush, window/level drag, wheel, film-view toggle), the selection operations, spline points and
// the step to the next vector ROI.

#include "ViewInput.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "AppOptions.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawTool.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "HighObj.h"
#include "TwkMem.h"
#include "Vol.h"
#include "ViewGeometry.h"
#include "render/ProjectionGeometry.h"

namespace {

// The client area is half open: x from 0 to clientWidth - 1, y from 0 to clientHeight - 1.
bool insideClient(const CDrawView* view, POINT2D p) {
  return p.x >= 0 && p.y >= 0 && p.x < view->clientWidth && p.y < view->clientHeight;
}

// The tool is looked up by the global id on every call and can be null.
CDrawTool* currentTool() { return CDrawTool::FindTool(g_CurrentTool); }

void redrawAll(CDrawView* view) {
  if (CDrawDoc* doc = view->GetDocument()) doc->RedrawAllViews(false);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Window/level drag
// ---------------------------------------------------------------------------------------------

double TW_WindowLevelStep(double value, double widthForZeroLevel, int move, bool integerLayer) {
  if (move == 0) return 0;
  double measure = std::fabs(value);
  // A zero value (or NaN, which also fails the test) falls back to the width, so a level of 0
  // still moves.
  if (!(measure > 0)) measure = std::fabs(widthForZeroLevel);
  // The step is 0.5% of the measure per pixel: level 200 with a move of 4 gives 4.
  const double step = measure * 0.005 * std::fabs(double(move));
  if (!integerLayer) return move > 0 ? step : -step;
  // Integer layers round to the nearest whole step and take at least 1: measure 100 with a move of
  // 1 gives 0.5, rounded to 1; measure 50 gives 0.25, rounded to 0 and raised to 1.
  const double rounded = std::max(1.0, std::floor(step + 0.5));
  return move > 0 ? rounded : -rounded;
}

bool TW_WindowLevelDrag(CDrawVol* layer, int dx, int dy) {
  if (!layer || !layer->vol || !layer->vol->frame || (dx == 0 && dy == 0)) return false;
  const bool integer = !layer->vol->IsReal();
  PR_VIEWFILT& f = layer->filter;
  // The larger of the two moves picks the value: horizontal changes the width, vertical the level,
  // and a tie goes to the level.
  if (std::abs(dx) > std::abs(dy)) {
    const double width = f.width + TW_WindowLevelStep(f.width, f.width, dx, integer);
    // The width never reaches 0: an integer layer stops at 1, a real one halves instead.
    if (width > 0) f.width = width;
    else f.width = integer ? 1.0 : f.width / 2;
  } else {
    f.level += TW_WindowLevelStep(f.level, f.width, dy, integer);
  }
  // True is returned even when the values did not change, so callers compare the filter
  // themselves.
  return true;
}

// ---------------------------------------------------------------------------------------------
// Mouse messages
// ---------------------------------------------------------------------------------------------

void CDrawView::OnLButtonDown(unsigned flags, POINT2D point) {
  // The point is stored before the client test, so a window/level drag measures its first move
  // from this press.
  lastButtonPoint = point;
  NoteCursor(point);
  if (!insideClient(this, point)) return;
  brushTime = -1;
  CDrawDoc* doc = GetDocument();
  if (!doc) return;
  DisplayVoxelInfo(doc->GetActiveSet(), true);
  if (g_CurrentTool == 0 && TW_Options().volCursor == 1) doc->SyncLinkedCursor(this);
  // With tool 0, Ctrl plus left paints with brush mode 0 and returns before the active-view test,
  // so the tool never sees the press.
  if (g_CurrentTool == 0 && (flags & TW_MK_CONTROL)) {
    RoiBrush(0, point, 0);
    return;
  }
  if (!IsActive()) return;
  if (CDrawTool* tool = currentTool()) tool->OnLButtonDown(this, flags, point);
}

void CDrawView::OnLButtonUp(unsigned flags, POINT2D point) {
  NoteCursor(point);
  brushTime = -1;
  if (!IsActive()) return;
  if (CDrawTool* tool = currentTool()) tool->OnLButtonUp(this, flags, point);
  // The redraw and the arrow cursor follow every release in an active view, whatever the tool did.
  redrawAll(this);
  SetViewCursor(TW_CURSOR::Arrow);
}

void CDrawView::OnLButtonDblClk(unsigned flags, POINT2D point) {
  NoteCursor(point);
  if (!IsActive()) return;
  if (CDrawTool* tool = currentTool()) tool->OnLButtonDblClk(this, flags, point);
}

void CDrawView::OnRButtonDown(unsigned flags, POINT2D point) {
  NoteCursor(point);
  brushTime = -1;
  // Ctrl plus right uses brush mode 1 before both the active-view and tool tests.
  if (flags & TW_MK_CONTROL) {
    RoiBrush(1, point, 0);
    return;
  }
  if (!IsActive()) return;
  if (g_CurrentTool == 1) {
    // A right click ends the zoom tool through the selection tool's cancel.
    g_CurrentTool = 0;
    // CancelTool reads the global id, so setting it to 0 first sends OnCancel to tool 0 with id 0,
    // not to tool 1.
    CancelTool();
    return;
  }
  if (CDrawTool* tool = currentTool()) tool->OnRButtonDown(this, flags, point);
}

void CDrawView::OnRButtonUp(unsigned flags, POINT2D point) {
  NoteCursor(point);
  brushTime = -1;
  if (!IsActive()) return;
  if (CDrawTool* tool = currentTool()) tool->OnRButtonUp(this, flags, point);
  redrawAll(this);
  SetViewCursor(TW_CURSOR::Arrow);
}

void CDrawView::OnRButtonDblClk(unsigned flags, POINT2D point) {
  NoteCursor(point);
  // Double clicks with Ctrl or Shift are ignored.
  if ((flags & (TW_MK_CONTROL | TW_MK_SHIFT)) || !IsActive()) return;
  CDrawSet* set = GetActiveSet();
  if (!set || !set->IsVolumeSet()) return;
  if (IsFilmView(nullptr)) {
    // In a film view the clicked point becomes a zero-size rectangle, and its volume coordinates
    // give the time and the slice (the floor of z0) passed on with mask 1 | 2 | 4.
    const DPOINT w = ClientToWorldPoint(point);
    const DRECT r{w.x, w.y, w.x, w.y};
    int time = 0;
    DRECT3D box;
    if (!set->GetInVolCoords(this, &r, &time, nullptr, &box)) return;
    set->VolChangeSlice(this, 1 | 2 | 4, time, int(std::floor(box.z0)), 1);
  } else {
    // Outside a film view only mask 4 is passed, with time and slice 0.
    set->VolChangeSlice(this, 4, 0, 0, 1);
  }
  RedrawNow();
}

void CDrawView::OnMouseMove(unsigned flags, POINT2D point) {
  NoteCursor(point);
  if (!IsActive() || PR_InWorkProcess()) return;
  CDrawDoc* doc = GetDocument();
  if (!doc) return;
  // Capture is taken while a tool other than 0 is current, so moves outside the client area keep
  // arriving.
  if (!GetCapture() && g_CurrentTool != 0) SetCapture();
  bool readValue = true;
  // The branches are tried in order: any tool other than 0 and 10 gets the move, then
  // Ctrl-brushing, then paint or erase, then the window/level drag of tool 10, and last the tool-0
  // move. Brushing therefore only happens under tool 0 or 10.
  if (g_CurrentTool != 0 && g_CurrentTool != 10) {
    if (CDrawTool* tool = currentTool()) tool->OnMouseMove(this, flags, point);
  } else if ((flags & TW_MK_CONTROL) && (flags & (TW_MK_LBUTTON | TW_MK_RBUTTON))) {
    RoiBrush((flags & TW_MK_LBUTTON) ? 0 : 1, point, 0);
    readValue = false;
  } else if ((paintMode || eraseMode) && (flags & TW_MK_LBUTTON)) {
    RoiBrush(paintMode ? 0 : 1, point, 0);
    readValue = false;
  } else if (g_CurrentTool == 10) {
    SetViewCursor(TW_CURSOR::WindowLevel);
    if (flags & TW_MK_LBUTTON) {
      const int dx = point.x - lastButtonPoint.x, dy = point.y - lastButtonPoint.y;
      CDrawSet* set = doc->GetActiveSet();
      // The set is dereferenced only when the mouse moved and a set exists.
      CVol* vol = (dx || dy) && set ? set->WorkVolNonRoi() : nullptr;
      CDrawVol* layer = vol ? set->GetLayerOfVol(vol) : nullptr;
      const PR_VIEWFILT before = layer ? layer->filter : PR_VIEWFILT{};
      if (layer && TW_WindowLevelDrag(layer, dx, dy)) {
        // The document file keeps the window.
        if (std::memcmp(&before, &layer->filter, sizeof before) != 0) doc->SetModifiedFlag();
        doc->RedrawAllViews(false);
        // The start point advances only when a drag was applied: a 3 pixel move right widens by 3
        // steps of 0.5%, and the next move is measured from here.
        lastButtonPoint = point;
      }
    }
  } else if (CDrawTool* select = CDrawTool::FindTool(0)) {
    select->OnMouseMove(this, flags, point);
  }
  // While brushing, the voxel value readout is skipped.
  DisplayVoxelInfo(doc->GetActiveSet(), readValue);
  // With the volCursor option at 2, every move redraws all views.
  if (TW_Options().volCursor == 2) doc->RedrawAllViews(false);
}

void CDrawView::OnMouseWheel(unsigned flags, int delta, POINT2D point) {
  if (delta == 0) return;
  NoteCursor(point);
  if ((flags & TW_MK_CONTROL) || paintMode || eraseMode) {
    // The brush gets mode 2 with +1 for a forward wheel and -1 for a backward one.
    RoiBrush(2, point, delta > 0 ? 1 : -1);
  } else if (g_CurrentTool != 11) {
    ScrollSlices(delta < 0 ? TW_VK_DOWN : TW_VK_UP, 1);
  } else {
    // Under tool 11 each notch changes the smoothing by 1 within 0 to 32, and a replayed move lets
    // the tool use the new value.
    g_MagTraceSmoothing = std::clamp(g_MagTraceSmoothing + (delta > 0 ? 1.0 : -1.0), 0.0, 32.0);
    if (CDrawTool* tool = CDrawTool::FindTool(11)) tool->OnMouseMove(this, flags, point);
  }
}

void CDrawView::OnSetFocus() {
  if (g_CurrentTool != 0) SetCapture();
}

void CDrawView::CancelTool() {
  // The order matters: capture goes first, the tool is told its own id, and only then is the id
  // reset to 0.
  ReleaseCapture();
  const int id = g_CurrentTool;
  if (CDrawTool* tool = CDrawTool::FindTool(id)) tool->OnCancel(this, id);
  g_CurrentTool = 0;
  SetViewCursor(TW_CURSOR::Arrow);
  redrawAll(this);
}

void CDrawView::SpaceAction() {
  ReleaseCapture();
  if (CDrawTool* tool = currentTool()) tool->OnSpaceAction(this);
}

// ---------------------------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------------------------

bool CDrawView::OnViewKey(int key, bool ctrl) {
  CDrawSet* set = GetActiveSet();
  if (!set) return false;
  TW_VIEW_HOOKS& hooks = TW_ViewHooks();
  // Under tool 11, Ctrl with plus or minus first centres on the cursor; the same key then also
  // zooms below.
  if (g_CurrentTool == 11 && ctrl && (key == TW_VK_OEM_PLUS || key == TW_VK_OEM_MINUS)) CenterOnCursor();
  CDrawDoc* doc = GetDocument();
  switch (key) {
    case TW_VK_BACK:
      // Backspace removes the last point (-1) of a single selected polygon with one contour; the
      // key counts as handled in any case.
      if (doc->selection.size() == 1 && doc->selection[0]->kind == DRAWOBJ_POLY &&
          static_cast<CDrawPoly*>(doc->selection[0])->contourCount == 1) {
        static_cast<CDrawPoly*>(doc->selection[0])->RemovePoint(-1);
        doc->RedrawAllViews(false);
      }
      return true;
    case TW_VK_ESCAPE:
      CancelTool();
      // Escape also clears the work-process flag.
      if (PR_InWorkProcess()) PR_SetInWorkProcess(false);
      return true;
    case TW_VK_SPACE:
      SpaceAction();
      return true;
    // Page Up and Page Down scroll 10 steps left and right; the arrows scroll 1 step.
    case TW_VK_PRIOR: ScrollSlices(TW_VK_LEFT, 10); return true;
    case TW_VK_NEXT: ScrollSlices(TW_VK_RIGHT, 10); return true;
    case TW_VK_LEFT:
    case TW_VK_RIGHT:
    case TW_VK_UP:
    case TW_VK_DOWN: ScrollSlices(key, 1); return true;
    case TW_VK_F3:
    case TW_VK_F4:
      // F3 passes 1 and F4 passes 2; an unset hook still consumes the key.
      if (hooks.roiStatistics) hooks.roiStatistics(set, this, key == TW_VK_F3 ? 1 : 2);
      return true;
    case TW_VK_F5: doc->RedrawAllViews(false); return true;
    case TW_VK_F7:
      if (hooks.fillContours2D) hooks.fillContours2D(set, this);
      return true;
    case TW_VK_F8:
      if (hooks.viewFilter) hooks.viewFilter(set, this);
      return true;
    case TW_VK_F9:
    case TW_VK_F12:
      On3DProjectionSet();
      return true;
    case TW_VK_F11:
      OnNextLandmark();
      return true;
    case TW_VK_OEM_PLUS:
      if (ctrl) ZoomBy(1.05);
      return true;
    case TW_VK_OEM_MINUS:
      if (ctrl) ZoomBy(1 / 1.05);
      return true;
    default: return false;
  }
}

bool CDrawView::OnViewChar(int ch, bool ctrl) {
  // Only characters 8 to 122 are handled; others return false.
  if (ch < 8 || ch > 122) return false;
  CDrawDoc* doc = GetDocument();
  switch (ch) {
    case 8:
      if (doc && doc->selection.size() == 1 && doc->selection[0]->kind == DRAWOBJ_POLY &&
          static_cast<CDrawPoly*>(doc->selection[0])->contourCount == 1) {
        static_cast<CDrawPoly*>(doc->selection[0])->RemovePoint(-1);
        doc->RedrawAllViews(false);
      }
      return true;
    case 27:
      CancelTool();
      return true;
    case 32:
      // The space character maximizes the frame, while the space key runs SpaceAction.
      MaximizeFrame();
      return true;
    case 43:
    case 61:
      if (ctrl) ZoomBy(1.05);
      return true;
    case 45:
    case 95:
      if (ctrl) ZoomBy(1 / 1.05);
      return true;
    case 97:
    case 65:
      // "a" and "A" toggle paint mode and clear erase mode when it turns on, so the two modes
      // never hold together.
      paintMode = !paintMode;
      if (paintMode) eraseMode = 0;
      return true;
    case 122:
    case 90:
      eraseMode = !eraseMode;
      if (eraseMode) paintMode = 0;
      return true;
    default: return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Selection and objects
// ---------------------------------------------------------------------------------------------

void CDrawView::Select(CDrawObj* obj) {
  CDrawDoc* doc = GetDocument();
  if (!doc || !obj) return;
  // Select appends and SelectFirst prepends; neither checks for duplicates.
  doc->selection.push_back(obj);
  doc->UpdateVectorRoiPanel();
}

void CDrawView::SelectFirst(CDrawObj* obj) {
  CDrawDoc* doc = GetDocument();
  if (!doc || !obj) return;
  doc->selection.insert(doc->selection.begin(), obj);
  doc->UpdateVectorRoiPanel();
}

void CDrawView::ClearSelection() {
  CDrawDoc* doc = GetDocument();
  if (!doc) return;
  doc->selection.clear();
  doc->UpdateVectorRoiPanel();
}

CDrawObj* CDrawView::HitObject(POINT2D point) {
  CDrawDoc* doc = GetDocument();
  if (!doc) return nullptr;
  // The list is searched from its end, so the last object in it wins; here any result of 0 or more
  // counts.
  for (auto it = doc->objects.rbegin(); it != doc->objects.rend(); ++it)
    if ((*it)->HitTest(point, this, true) >= 0) return *it;
  return nullptr;
}

CDrawObj* CDrawView::ObjectAtPoint(POINT2D point) {
  CDrawDoc* doc = GetDocument();
  if (!doc) return nullptr;
  for (auto it = doc->objects.rbegin(); it != doc->objects.rend(); ++it)
    if ((*it)->HitTest(point, this, false) != -1) return *it;
  return nullptr;
}

void CDrawView::InvalidateObject(CDrawObj* obj) {
  if (!obj) return;
  DRECT b;
  // Without displayed bounds the stored position is used.
  if (!obj->DisplayedBounds(this, &b)) b = obj->position;
  const int kind = obj->kind;
  if ((kind == DRAWOBJ_RECT || kind == DRAWOBJ_ELLIPSE || kind == DRAWOBJ_POLY || kind == DRAWOBJ_ARC) &&
      obj->style.outlined) {
    const double w = obj->style.lineWidth;
    // An outlined shape is padded by its line width: width 2 adds 2 world units on each side.
    b = DRECT{b.x0 - w, b.y0 - w, b.x1 + w, b.y1 + w};
  }
  RECT2D r = WorldToClientRect(b);
  // The client rectangle is normalized, since the conversion can swap the edges.
  if (r.left > r.right) std::swap(r.left, r.right);
  if (r.top > r.bottom) std::swap(r.top, r.bottom);
  int grow = 0;
  if (kind == DRAWOBJ_POLY && contoursOnly && enumerate) grow += 32;
  CDrawDoc* doc = GetDocument();
  const bool selected = doc && std::find(doc->selection.begin(), doc->selection.end(), obj) != doc->selection.end();
  // A selected object in the active view adds 6 pixels, otherwise 1; an enumerating, contours-only
  // polygon that is selected in the active view grows by 32 + 6 + 48 = 86.
  grow += selected && IsActive() ? 6 : 1;
  if (enumerate) {
    if (kind == DRAWOBJ_SET) {
      // Set names widen the area by 16 pixels per character and extend it 16 pixels down.
      r.right = std::max(r.right, r.left + 16 * static_cast<CDrawSet*>(obj)->name.GetLength());
      r.bottom += 16;
    }
    grow += 48;
  }
  InvalidateRect(RECT2D{r.left - grow, r.top - grow, r.right + grow, r.bottom + grow});
}

bool CDrawView::EditSplinePoint(bool insert) {
  CDrawDoc* doc = GetDocument();
  POINT2D point;
  if (!doc || !IsActive() || !GetCursorClientPos(&point)) return false;
  CDrawPoly* poly = nullptr;
  int hit = -1;
  // The search stops at the first visible hit, even one that is not a polygon, so a polygon under
  // another object is not edited.
  for (auto it = doc->objects.rbegin(); it != doc->objects.rend(); ++it) {
    if (!(*it)->IsVisibleInView(this)) continue;
    const int h = (*it)->HitTest(point, this, true);
    if (h < 0) continue;
    if ((*it)->kind == DRAWOBJ_POLY) {
      poly = static_cast<CDrawPoly*>(*it);
      hit = h;
    }
    break;
  }
  bool changed = false;
  if (poly) {
    if (insert) {
      // Points are inserted only into polygons with one contour.
      changed = poly->contourCount == 1 && poly->InsertSplinePoint(ClientToWorldPoint(point));
    } else {
      // The point index is hit - 1; a hit of 0 gives -1 and deletes nothing.
      const int index = hit - 1;
      const int contour = index >= 0 && index < poly->NumPoints() ? poly->ContourOfPoint(index) : -1;
      // A point goes only when its contour keeps at least three.
      if (contour >= 0 && poly->pointsPerContour[contour] > 3) changed = poly->DeletePoint(index);
    }
  }
  if (changed) {
    // The document file holds the points.
    doc->SetModifiedFlag();
    // The edited polygon becomes the only selected object.
    ClearSelection();
    SelectFirst(poly);
  }
  redrawAll(this);
  SetViewCursor(TW_CURSOR::Arrow);
  return changed;
}

void CDrawView::OnNextLandmark() {
  CDrawDoc* doc = GetDocument();
  CDrawSet* set = GetActiveSet();
  if (!doc || !set) return;
  std::vector<CDrawSet*> rois;
  // Only vector ROIs owned by the active set are collected, in document order.
  for (CDrawObj* obj : doc->objects)
    if (obj->kind == DRAWOBJ_SET && static_cast<CDrawSet*>(obj)->IsVectorRoi() &&
        static_cast<CDrawSet*>(obj)->vroi->owner == set)
      rois.push_back(static_cast<CDrawSet*>(obj));
  if (rois.empty()) {
    twk::doc::message(L"CDrawView::OnNextLandmark", L"There are no VROIs in this document");
    return;
  }
  size_t next = 0;
  for (CDrawObj* selected : doc->selection) {
    const auto it = std::find(rois.begin(), rois.end(), selected);
    if (it != rois.end()) {
      // The first selected ROI picks the one after it, wrapping: with 3 ROIs, index 1 gives 2 and
      // index 2 gives 0; without a selected ROI the first one is taken.
      next = (size_t(it - rois.begin()) + 1) % rois.size();
      break;
    }
  }
  CDrawSet* roi = rois[next];
  ClearSelection();
  Select(roi);
  const HIGHOBJ& h = *roi->vroi;
  // A ROI with one time point shows that time; otherwise the current time stays.
  const int time = h.t0 == h.t1 ? h.t0 : CurrentTime();
  const VA_VOLPROJ* p = GetProjection();
  const CVol* base = set->GetBaseVol();
  int slice = p ? p->slice : 0;
  if (p && base && base->frame) {
    const DRECT3D box{h.x0, h.y0, h.z0, h.x1, h.y1, h.z1};
    DRECT3D inView;
    // The slice is the middle of the ROI box in view coordinates: z0 4 and z1 9 give 6.5, so 6;
    // otherwise the projection's slice (or 0) stays.
    if (VA_VolProjGridBoxConversion(base->Dim(), base->Spc(), p, &box, &inView, 1))
      slice = int(std::floor((inView.z0 + inView.z1) / 2));
  }
  set->VolChangeSlice(this, 1 | 2 | 4, time, slice, 3);
  DisplayVoxelInfo(set, true);
  TW_DOCUMENT_HOOKS& hooks = TW_DocumentHooks();
  // The ROI panel is bound only when it is already open.
  if (hooks.vroiPanelOpen && hooks.vroiPanelOpen() && hooks.vroiPanelBind) hooks.vroiPanelBind(roi, true);
  redrawAll(this);
  SetViewCursor(TW_CURSOR::Arrow);
}

void CDrawView::CenterOnCursor() {
  POINT2D p;
  if (!GetCursorClientPos(&p)) return;
  const DPOINT w = ClientToWorldPoint(p);
  CenterOnWorldPoint(w, true);
  // After re-centering, the cursor is moved to the point's new client position, so it stays over
  // the same world point.
  SetCursorClientPos(WorldToClientPoint(w));
}
