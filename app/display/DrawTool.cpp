// The selection, zoom and rectangle tools and the tool list.

#include "DrawTool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "DocHooks.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "HighObj.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "render/RectHelpers.h"

// One state for every tool and view: a press in any view overwrites down and last, and a tool
// reads what the previous tool left there unless it resets the fields itself.
TW_TOOLSTATE g_ToolState;
double g_MagTraceSmoothing = 0;

namespace {

// A function-local static, so the list exists before the static tool objects below, and those in
// other files, construct and append themselves to it, whatever order the files are initialised in.
std::vector<CDrawTool*>& toolList() {
  static std::vector<CDrawTool*> list;
  return list;
}

// Orders two corners given either way round, e.g. (10, 20) and (4, 30) give {4, 20, 10, 30}.
RECT2D normalised(POINT2D a, POINT2D b) {
  return RECT2D{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

bool samePoint(POINT2D a, POINT2D b) { return a.x == b.x && a.y == b.y; }

// The tool objects of the program, in order of creation.
CRectTool g_vectorRoiTool(2);
// The id also serves as the object kind that OnLButtonDown creates: 2 and 4 go to CDrawRect, and 6
// is matched against DRAWOBJ_ARC.
CRectTool g_ellipseTool(4);
CRectTool g_arcTool(6);
CZoomTool g_zoomTool;
// Also called directly by CRectTool, whose second click ends through this tool's OnLButtonUp.
CSelectTool g_selectTool;

}  // namespace

// ---------------------------------------------------------------------------------------------
// CDrawTool
// ---------------------------------------------------------------------------------------------

CDrawTool::CDrawTool(int toolId) : id(toolId) { toolList().push_back(this); }

// Leaving the list here means FindTool never returns a tool that has been destroyed.
CDrawTool::~CDrawTool() {
  std::vector<CDrawTool*>& list = toolList();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// A linear search; when two tools share an id, the one registered first wins.
CDrawTool* CDrawTool::FindTool(int toolId) {
  for (CDrawTool* tool : toolList())
    if (tool->id == toolId) return tool;
  return nullptr;
}

const std::vector<CDrawTool*>& CDrawTool::Tools() { return toolList(); }

void CDrawTool::OnLButtonDown(CDrawView* view, unsigned, POINT2D point) {
  view->SetCapture();
  g_ToolState.down = g_ToolState.last = point;
}

void CDrawTool::OnLButtonDblClk(CDrawView*, unsigned, POINT2D) {}

// A click without movement always returns to the selection tool, and the zoom tool ends after any
// drag; other tools stay current.
void CDrawTool::OnLButtonUp(CDrawView* view, unsigned, POINT2D point) {
  view->ReleaseCapture();
  if (samePoint(point, g_ToolState.down)) {
    g_CurrentTool = 0;
    view->SetViewCursor(TW_CURSOR::Arrow);
  } else if (g_CurrentTool == 1) {
    g_CurrentTool = 0;
    view->SetViewCursor(TW_CURSOR::Arrow);
  } else if (g_CurrentTool == 0) {
    view->SetViewCursor(TW_CURSOR::Arrow);
  }
}

void CDrawTool::OnRButtonDown(CDrawView* view, unsigned, POINT2D point) {
  view->SetCapture();
  g_ToolState.down = g_ToolState.last = point;
}

void CDrawTool::OnRButtonUp(CDrawView* view, unsigned, POINT2D) { view->ReleaseCapture(); }

void CDrawTool::OnEditProperties(CDrawView*) {}

void CDrawTool::OnMouseMove(CDrawView*, unsigned, POINT2D point) { g_ToolState.last = point; }

void CDrawTool::OnCancel(CDrawView*, int) {}

void CDrawTool::OnSpaceAction(CDrawView*) {}

// ---------------------------------------------------------------------------------------------
// Selection tool
// ---------------------------------------------------------------------------------------------

void CSelectTool::OnLButtonDown(CDrawView* view, unsigned flags, POINT2D point) {
  // A press on a control point of the only selected object starts a point drag (mode 5); any other
  // press starts a rubber band. Shift takes precedence over Ctrl.
  TW_TOOLSTATE& s = g_ToolState;
  s.selectMode = 0;
  s.handle = -1;
  CDrawDoc* doc = view->GetDocument();
  if (doc && doc->selection.size() == 1) {
    // A hit of 0 stays in handle, so a drag with a band mode still passes handle 0 to
    // MoveControlPoint in OnMouseMove.
    s.handle = doc->selection.front()->HitTest(point, view, true);
    if (s.handle > 0) {
      s.selectMode = 5;
      view->SetViewCursor(TW_CURSOR::Edit);
      view->SetCapture();
      s.down = s.last = point;
      return;
    }
  }
  s.selectMode = (flags & TW_MK_SHIFT) ? 2 : (flags & TW_MK_CONTROL) ? 3 : 1;
  view->SetViewCursor(TW_CURSOR::Arrow);
  view->SetCapture();
  s.down = s.last = point;
}

void CSelectTool::OnMouseMove(CDrawView* view, unsigned flags, POINT2D point) {
  TW_TOOLSTATE& s = g_ToolState;
  // Moves outside the client area are ignored completely, last included, so the band and any drag
  // stop at the edge.
  if (point.x < 0 || point.y < 0 || point.x >= view->clientWidth || point.y >= view->clientHeight) return;
  CDrawDoc* doc = view->GetDocument();
  if (view->HasCapture()) {
    if (s.selectMode >= 1 && s.selectMode <= 3) {
      const RECT2D band = normalised(s.down, point);
      view->SetFocusRect(&band);
    }
    if ((flags & (TW_MK_LBUTTON | TW_MK_RBUTTON)) && doc && doc->selection.size() == 1 && s.handle >= 0) {
      CDrawObj* obj = doc->selection.front();
      // The right-button move passes a local 0, so MoveControlPoint cannot change the shared
      // handle and the whole object keeps moving.
      if (s.selectMode == 4) {
        int whole = 0;
        obj->MoveControlPoint(view, &whole, s.last, point);
      } else {
        obj->MoveControlPoint(view, &s.handle, s.last, point);
      }
      // The panel shows the box as it moves; its binding (and the undo copy) stays.
      doc->RefreshVectorRoiPanel();
    }
    // The next move's delta is measured from here, so each MoveControlPoint call gets only the
    // step since the previous call.
    s.last = point;
    return;
  }
  view->SetViewCursor(TW_CURSOR::Arrow);
  if (g_CurrentTool != 0 || !doc) {
    s.last = point;
    return;
  }
  // Hover feedback goes top-down: a control point of any object counts, but a body hit only on
  // objects other than sets and volumes.
  for (auto it = doc->objects.rbegin(); it != doc->objects.rend(); ++it) {
    CDrawObj* obj = *it;
    const int hit = obj->HitTest(point, view, true);
    if (hit > 0 || (hit == 0 && obj->kind != DRAWOBJ_SET && obj->kind != DRAWOBJ_VOL)) {
      view->SetViewCursor(TW_CURSOR::Edit);
      break;
    }
  }
  s.last = point;
}

void CSelectTool::OnLButtonUp(CDrawView* view, unsigned, POINT2D point) {
  TW_TOOLSTATE& s = g_ToolState;
  CDrawDoc* doc = view->GetDocument();
  // last follows only moves inside the client area, so a drag that ends outside the view is judged
  // by the last point inside it.
  const bool click = samePoint(s.down, s.last);
  if (view->HasCapture() && s.selectMode >= 1 && s.selectMode <= 3 && doc) {
    view->SetFocusRect(nullptr);
    RECT2D area = normalised(s.down, s.last);
    bool pointClick = false;
    if (click) {
      // A click searches a 10-pixel square, e.g. a press at (100, 50) gives {95, 45, 105, 55}.
      area = RECT2D{s.down.x - 5, s.down.y - 5, s.down.x + 5, s.down.y + 5};
      // When an object lies right at the point, only the topmost object meeting the square is
      // selected; otherwise every object that meets it is.
      pointClick = view->ObjectAtPoint(s.down) != nullptr;
    }
    // The selection is replaced in all three band modes; Shift and Ctrl make no difference here.
    view->ClearSelection();
    CDrawSet* active = doc->GetActiveSet();
    for (auto it = doc->objects.rbegin(); it != doc->objects.rend(); ++it) {
      CDrawObj* obj = *it;
      // The active set is never selected by a band or a click.
      if (obj == active || !obj->IsVisibleInView(view) || !obj->Intersects(view, area)) continue;
      view->Select(obj);
      if (pointClick) break;
    }
    doc->RedrawAllViews(false);
  }
  view->SetViewCursor(TW_CURSOR::Arrow);
  view->ReleaseCapture();
  // Mode, handle and the right-button flag are reset even when no band was active.
  if (samePoint(point, s.down) || g_CurrentTool == 1) g_CurrentTool = 0;
  s.handle = -1;
  s.selectMode = 0;
  g_MovingSelectionWithRightButton = false;
}

void CSelectTool::OnRButtonDown(CDrawView* view, unsigned, POINT2D point) {
  TW_TOOLSTATE& s = g_ToolState;
  CDrawDoc* doc = view->GetDocument();
  // Only when no left-button gesture is in progress. Only the topmost visible object near the
  // press is checked: when it is not selected, nothing moves, even if a selected object lies
  // beneath it.
  if (s.selectMode == 0 && doc) {
    const RECT2D square{point.x - 5, point.y - 5, point.x + 5, point.y + 5};
    for (auto it = doc->objects.rbegin(); it != doc->objects.rend(); ++it) {
      CDrawObj* obj = *it;
      if (!obj->IsVisibleInView(view) || !obj->Intersects(view, square)) continue;
      if (std::find(doc->selection.begin(), doc->selection.end(), obj) != doc->selection.end()) {
        s.selectMode = 4;
        s.handle = 0;
        g_MovingSelectionWithRightButton = true;
        view->SetViewCursor(TW_CURSOR::Move);
      }
      break;
    }
  }
  view->SetCapture();
  s.down = s.last = point;
}

void CSelectTool::OnRButtonUp(CDrawView* view, unsigned, POINT2D) {
  TW_TOOLSTATE& s = g_ToolState;
  if (s.selectMode == 4) {
    view->SetViewCursor(TW_CURSOR::Arrow);
    s.selectMode = 0;
    s.handle = -1;
    g_MovingSelectionWithRightButton = false;
  }
  view->ReleaseCapture();
}

// Shift suppresses the double click. One selected object edits its own properties, no selection
// edits the active set's, and a multiple selection does nothing.
void CSelectTool::OnLButtonDblClk(CDrawView* view, unsigned flags, POINT2D) {
  if (flags & TW_MK_SHIFT) return;
  CDrawDoc* doc = view->GetDocument();
  if (!doc) return;
  if (doc->selection.size() == 1) doc->selection.front()->OnEditProperties(view);
  else if (doc->selection.empty())
    if (CDrawSet* set = doc->GetActiveSet()) set->OnEditProperties(view);
}

void CSelectTool::OnEditProperties(CDrawView* view) {
  CDrawDoc* doc = view->GetDocument();
  if (doc && doc->selection.size() == 1) doc->selection.front()->OnEditProperties(view);
}

// ---------------------------------------------------------------------------------------------
// Zoom tool
// ---------------------------------------------------------------------------------------------

void CZoomTool::OnLButtonDown(CDrawView* view, unsigned, POINT2D point) {
  // Without this check the aspect below would divide by zero.
  if (view->clientWidth <= 0 || view->clientHeight <= 0) return;
  TW_TOOLSTATE& s = g_ToolState;
  // For example, an 800 by 600 client gives 0.75.
  s.zoomAspect = double(view->clientHeight) / view->clientWidth;
  const RECT2D empty{point.x, point.y, point.x, point.y};
  view->SetFocusRect(&empty);
  s.zoomDragging = true;
  view->SetCapture();
  s.down = s.last = point;
  view->SetViewCursor(TW_CURSOR::Zoom);
}

void CZoomTool::OnMouseMove(CDrawView* view, unsigned, POINT2D point) {
  TW_TOOLSTATE& s = g_ToolState;
  view->SetViewCursor(TW_CURSOR::Zoom);
  if (!s.zoomDragging || samePoint(point, s.last)) return;
  // Keeps the band at the client's aspect, growing whichever side is short. With aspect 0.75: a
  // drag of dx 100, dy 30 gives dy = floor(75 + 0.5) = 75; a drag of dx 40, dy 90 gives dx =
  // floor(120 + 0.5) = 120.
  int dx = std::abs(point.x - s.down.x), dy = std::abs(point.y - s.down.y);
  if (dy > dx * s.zoomAspect)
    dx = int(std::floor(dy / s.zoomAspect + 0.5));
  else
    dy = int(std::floor(dx * s.zoomAspect + 0.5));
  // The corner extends from the press in the direction of the drag.
  const POINT2D corner{point.x >= s.down.x ? s.down.x + dx : s.down.x - dx,
                       point.y >= s.down.y ? s.down.y + dy : s.down.y - dy};
  const RECT2D band = normalised(s.down, corner);
  view->SetFocusRect(&band);
  // Stores the constrained corner, not the pointer, because OnLButtonUp rebuilds the band from
  // down and last.
  s.last = corner;
}

void CZoomTool::OnLButtonUp(CDrawView* view, unsigned, POINT2D point) {
  TW_TOOLSTATE& s = g_ToolState;
  if (s.zoomDragging) {
    view->SetFocusRect(nullptr);
    const RECT2D band = normalised(s.down, s.last);
    // A click or a flat band leaves the view unchanged.
    if (band.right > band.left && band.bottom > band.top) {
      const DRECT w = view->ClientToWorldRect(band);
      view->worldLeft = w.x0;
      // The view's top edge is the band's y1 edge in world coordinates.
      view->worldTop = w.y1;
      // Takes the smaller scale so the whole band fits. For example, a 200 by 150 world band in an
      // 800 by 600 client gives min(4, 4) = 4.
      view->scale = std::min(view->clientWidth / (w.x1 - w.x0), view->clientHeight / (w.y1 - w.y0));
      view->InvalidateClient();
    }
  }
  s.zoomDragging = false;
  view->ReleaseCapture();
  if (samePoint(point, s.down) || g_CurrentTool == 1) g_CurrentTool = 0;
  view->SetViewCursor(TW_CURSOR::Arrow);
}

// ---------------------------------------------------------------------------------------------
// Rectangle tools: vector-ROI box (2), ellipse (4), arc (6)
// ---------------------------------------------------------------------------------------------

CRectTool::~CRectTool() { hold(nullptr); }

// One removal watch covers the whole time an object is held. The callback compares against the
// current object, so it ends creation only when that object is deleted. hold(nullptr) inside the
// callback removes the watch itself.
void CRectTool::hold(CDrawObj* made) {
  object = made;
  // std::exchange zeroes the stored id as it is passed to the unwatch call.
  if (!made && removalWatch_) TW_UnwatchObjectRemoval(std::exchange(removalWatch_, 0));
  if (made && !removalWatch_)
    removalWatch_ = TW_WatchObjectRemoval([this](const CDrawObj* o, TW_OBJECT_REMOVAL how) {
      if (how != TW_OBJECT_REMOVAL::Deleted || !o || o != object) return;
      g_ToolState.creating = false;
      hold(nullptr);
    });
}

// Two clicks make an object: the first creates it, moves size it, and the second fixes it. That
// second click reuses the selection tool's release to drop capture and reset the shared mode and
// handle.
void CRectTool::OnLButtonDown(CDrawView* view, unsigned flags, POINT2D point) {
  CDrawDoc* doc = view->GetDocument();
  if (object) {
    // The second click fixes the object.
    g_selectTool.OnLButtonUp(view, flags, point);
    g_CurrentTool = 0;
    g_ToolState.creating = false;
    hold(nullptr);
    view->SetViewCursor(TW_CURSOR::Arrow);
    return;
  }
  CDrawSet* active = doc ? doc->GetActiveSet() : nullptr;
  if (!active) return;
  // Bounds are recomputed first so that GetWorldRect below sees the active set's current extent.
  active->ComputeBounds();
  const DPOINT w = view->ClientToWorldPoint(point);
  view->SetCapture();
  g_ToolState.down = g_ToolState.last = point;
  // The new object starts as a 1 by 1 world-unit rectangle at the pressed point.
  const DRECT rect{w.x, w.y, w.x + 1.0, w.y + 1.0};
  CDrawObj* made = nullptr;
  if (id == DRAWOBJ_ARC) {
    // An arc is made without the document assignment and intersection test that rectangles and
    // ellipses get.
    made = new CDrawArc(rect);
    g_ToolState.handle = 1;
  } else {
    auto* r = new CDrawRect(id, rect);
    r->document = doc;
    DRECT activeRect;
    active->GetWorldRect(&activeRect);
    // A press outside the active set's rectangle creates nothing and releases the capture.
    if (!PR_IntersectDrects(&rect, &activeRect, nullptr)) {
      delete r;
      view->ReleaseCapture();
      return;
    }
    if (id == DRAWOBJ_ELLIPSE) {
      made = r;
      g_ToolState.handle = 1;
    } else {
      // A vector-ROI box: a set holding the rectangle and the record of its box in the volume.
      int time = 0;
      DRECT3D box;
      if (!active->GetInVolCoords(view, &rect, &time, &box, nullptr)) {
        delete r;
        view->ReleaseCapture();
        return;
      }
      // pf_calloc zero-fills the record, so fields not set below start at 0.
      auto* record = static_cast<HIGHOBJ*>(pf_calloc(sizeof(HIGHOBJ)));
      if (!record) {
        delete r;
        view->ReleaseCapture();
        return;
      }
      // The counter is process-wide and advances only here, so the names run vroi_0, vroi_1 and so
      // on across all documents.
      std::snprintf(record->label, sizeof(record->label), "vroi_%u", g_ToolState.vroiCounter++);
      record->kind = HIGHOBJ_VECTOR_ROI;
      record->shape = HIGHOBJ_SHAPE_BOX;
      record->owner = active;
      record->t0 = record->t1 = time;
      record->x0 = box.x0;
      record->y0 = box.y0;
      record->z0 = box.z0;
      record->x1 = box.x1;
      record->y1 = box.y1;
      record->z1 = box.z1;
      auto* set = new CDrawSet(doc);
      set->AppendLayer(r);
      set->vroi = record;
      // The set, not the rectangle, is the object that is added, selected and sized, through its
      // control point 2.
      made = set;
      g_ToolState.handle = 2;
    }
  }
  hold(made);
  // Passed through a copy, so made and object keep the created object whatever AddObject does with
  // the pointer it is given.
  CDrawObj* add = made;
  doc->AddObject(&add, true);
  view->ClearSelection();
  view->Select(made);
  view->InvalidateClient();
  // From here OnMouseMove sizes the object until the second click or a cancel.
  g_ToolState.creating = true;
}

void CRectTool::OnLButtonDblClk(CDrawView*, unsigned, POINT2D) {}

// Releasing the button ends nothing; sizing continues until the next press.
void CRectTool::OnLButtonUp(CDrawView*, unsigned, POINT2D) {}

void CRectTool::OnMouseMove(CDrawView* view, unsigned, POINT2D point) {
  view->SetViewCursor(TW_CURSOR::Edit);
  CDrawDoc* doc = view->GetDocument();
  if (g_ToolState.creating && object && doc && !doc->selection.empty()) {
    // The created object is the last one selected, because OnLButtonDown selected it after
    // clearing the selection.
    CDrawObj* made = doc->selection.back();
    if (made->kind == DRAWOBJ_SET && static_cast<CDrawSet*>(made)->vroi) {
      // A new box spans the pressed point and the pointer. Its rectangle is rebuilt in order from
      // the box at every draw, so a corner handle would stop following the pointer once the box is
      // drawn upwards or to the left of where it was started.
      const DPOINT corners[2] = {view->ClientToWorldPoint(g_ToolState.down), view->ClientToWorldPoint(point)};
      if (made->SetControlSeq(view, corners)) {
        doc->SetModifiedFlag();
        made->ComputeBounds();
        doc->RedrawAllViews(false);
      }
    } else {
      // MoveControlPoint may renumber the shared handle, and later moves keep using the new
      // number.
      made->MoveControlPoint(view, &g_ToolState.handle, g_ToolState.last, point);
    }
  }
  g_ToolState.last = point;
}

void CRectTool::OnCancel(CDrawView* view, int) {
  CDrawDoc* doc = view->GetDocument();
  if (doc) doc->RedrawAllViews(false);
  view->InvalidateClient();
  // The object being sized goes; one that is no longer in the view's document (its document was
  // closed meanwhile) is only forgotten.
  CDrawObj* made = object;
  hold(nullptr);
  // Deleted only while the view's document still lists the object, so it is never deleted twice.
  if (made && doc && std::find(doc->objects.begin(), doc->objects.end(), made) != doc->objects.end()) {
    doc->RemoveObject(made);
    delete made;
  }
  g_CurrentTool = 0;
  g_ToolState.creating = false;
  view->SetViewCursor(TW_CURSOR::Arrow);
}

// Space only shows a message; the object is not changed.
void CRectTool::OnSpaceAction(CDrawView*) { twk::messageBox(L"Edit Rectangle coordinate now"); }
