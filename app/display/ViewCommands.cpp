// The view's display commands (zoom, window/level tool, raster, vector and grid switches, new
// view, projection), its tool choices, the commands on the selection (select all, erase, drawing
// order, lock, pin, properties), the display clock and the optimal window.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "DocHooks.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawTool.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "Prompts.h"
#include "TwkUi.h"
#include "Vol.h"
#include "ViewGeometry.h"
#include "ViewInput.h"
#include "VolRender.h"
#include "docsupport/DocSupport.h"
#include "paths/ValueText.h"

namespace {

// Redraws every view of the view's document; a view with no document redraws nothing.
void redrawAll(CDrawView* view) {
  if (CDrawDoc* doc = view->GetDocument()) doc->RedrawAllViews(false);
}

// True only for a set object that is a volume set, and false for null. Erase uses it to spare
// volume sets, and lock uses it to hold them at state 2.
bool isVolumeSet(const CDrawObj* obj) {
  return obj && obj->kind == DRAWOBJ_SET && static_cast<const CDrawSet*>(obj)->IsVolumeSet();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Zoom, window/level, display switches
// ---------------------------------------------------------------------------------------------

void CDrawView::OnZoomIn() { ZoomBy(1.05); }

// Divides by the same 1.05 that zoom in multiplies by, so one step in and one step out return to
// the same scale, up to floating-point rounding.
void CDrawView::OnZoomOut() { ZoomBy(1 / 1.05); }

// Unlike the stepped zooms, this sets the scale outright. It also resets paintMode to 0, as the
// tool switches below do, before repainting.
void CDrawView::OnZoom1x1() {
  scale = 1.0;
  paintMode = 0;
  InvalidateClient();
}

void CDrawView::OnZoomByWindow() {
  // Tool 1 is a toggle. Choosing it while it is current goes back to tool 0, and choosing it from
  // any other tool, for example 10, makes it 1. The cursor follows the result.
  g_CurrentTool = g_CurrentTool == 1 ? 0 : 1;
  paintMode = 0;
  SetViewCursor(g_CurrentTool == 1 ? TW_CURSOR::Zoom : TW_CURSOR::Arrow);
  InvalidateClient();
}

// The check mark reads the global tool, so every view shows the same state.
void CDrawView::OnUpdateZoomByWindow(TW_CMDUI* ui) const { ui->checked = g_CurrentTool == 1; }

void CDrawView::OnWindowLevelTool() {
  // Works the same way for tool 10: a second choice returns to tool 0.
  g_CurrentTool = g_CurrentTool == 10 ? 0 : 10;
  paintMode = 0;
  SetViewCursor(g_CurrentTool == 10 ? TW_CURSOR::WindowLevel : TW_CURSOR::Arrow);
  InvalidateClient();
}

void CDrawView::OnUpdateWindowLevelTool(TW_CMDUI* ui) const { ui->checked = g_CurrentTool == 10; }

void CDrawView::OnDisplayRaster() {
  showRaster = !showRaster;
  RedrawNow();
}

void CDrawView::OnUpdateDisplayRaster(TW_CMDUI* ui) const { ui->checked = showRaster != 0; }

void CDrawView::OnDisplayVector() {
  showVector = !showVector;
  RedrawNow();
}

void CDrawView::OnUpdateDisplayVector(TW_CMDUI* ui) const { ui->checked = showVector != 0; }

void CDrawView::OnDisplayGrid() {
  // The step is asked for only when the grid is being turned on. If the prompt is cancelled, the
  // grid stays off and gridStep keeps its old value.
  if (!showGrid) {
    double step = gridStep;
    // The prompt takes finite numbers only.
    if (!TW_EnterDouble(L"Grid Step (mm)", &step)) return;
    gridStep = step;
  }
  showGrid = !showGrid;
  RedrawNow();
}

void CDrawView::OnUpdateDisplayGrid(TW_CMDUI* ui) const { ui->checked = showGrid != 0; }

void CDrawView::OnContoursOnly() {
  contoursOnly = !contoursOnly;
  paintMode = 0;
  RedrawNow();
}

void CDrawView::OnUpdateContoursOnly(TW_CMDUI* ui) const { ui->checked = contoursOnly != 0; }

void CDrawView::OnEnumeratePolylines() {
  enumerate = !enumerate;
  RedrawNow();
}

void CDrawView::OnUpdateEnumeratePolylines(TW_CMDUI* ui) const { ui->checked = enumerate != 0; }

void CDrawView::OnNewView() {
  CDrawDoc* doc = GetDocument();
  if (!doc) return;
  TW_VIEW_HOOKS& hooks = TW_ViewHooks();
  RECT2D frame;
  // The frame rectangle is used only when the hook exists and reports success. Otherwise null is
  // passed and the document places the new view. Either way, the new view starts from this view's
  // projection.
  const bool haveRect = hooks.frameRect && hooks.frameRect(this, &frame);
  doc->CreateNewProjectionView(haveRect ? &frame : nullptr, GetProjection());
}

void CDrawView::On3DProjectionSet() {
  // The view needs an active set and the document needs one before a projection is even looked
  // for.
  if (!GetActiveSet() || !GetDocument() || !GetDocument()->GetActiveSet()) return;
  VA_VOLPROJ* record = GetProjection();
  if (!record) {
    twk::doc::message(L"CDrawView::On3DProjectionSet", L"Valid Projection is required");
    return;
  }
  // With no dialog hook installed, the command does nothing after the projection check.
  if (TW_ViewHooks().projectionDialog) TW_ViewHooks().projectionDialog(this, record);
}

// ---------------------------------------------------------------------------------------------
// Tool choices
// ---------------------------------------------------------------------------------------------

void CDrawView::OnChooseSelectTool() {
  // Toggles between tool 0 and tool 1: choosing it while tool 0 is current switches to the zoom
  // tool. From any other tool, it switches to 0.
  g_CurrentTool = g_CurrentTool == 0 ? 1 : 0;
  SetViewCursor(g_CurrentTool == 1 ? TW_CURSOR::Zoom : TW_CURSOR::Arrow);
}

void CDrawView::OnUpdateChooseSelectTool(TW_CMDUI* ui) const { ui->checked = g_CurrentTool == 0; }

void CDrawView::OnVectorRoiTool() { g_CurrentTool = 2; }

void CDrawView::OnUpdateVectorRoiTool(TW_CMDUI* ui) const { ui->checked = g_CurrentTool == 2; }

void CDrawView::OnEllipseTool() { g_CurrentTool = 4; }

void CDrawView::OnArcTool() { g_CurrentTool = 6; }

void CDrawView::OnInsertPolyline() {
  // The polyline tool can be chosen only while vectors are shown. The update handler below greys
  // the command out otherwise.
  if (showVector) g_CurrentTool = 5;
}

void CDrawView::OnUpdateInsertPolyline(TW_CMDUI* ui) const {
  ui->enabled = showVector != 0;
  ui->checked = g_CurrentTool == 5;
}

void CDrawView::OnVolMagTrace() {
  const VA_VOLPROJ* p = GetProjection();
  if (!p) return;
  // MagTrace needs an unrotated projection and a view that is not a film view. If either check
  // fails, the current tool stays as it was.
  if (!TW_IsProjUnrotated(p)) {
    twk::doc::message(L"CDrawView::OnVolMagTrace",
                      L"MagTrace requires the original projection.\nUse Main menu > View > Reset Projection for this View");
    return;
  }
  if (IsFilmView(nullptr)) {
    twk::ui().messageBox(L"Film View is not allowed in this operation", L"Tarnwick", MB_OK | MB_ICONSTOP);
    return;
  }
  g_CurrentTool = 11;
}

void CDrawView::OnUpdateVolMagTrace(TW_CMDUI* ui) const { ui->checked = g_CurrentTool == 11; }

// ---------------------------------------------------------------------------------------------
// The selection
// ---------------------------------------------------------------------------------------------

void CDrawView::OnSelectAll() {
  CDrawDoc* doc = GetDocument();
  if (!doc) return;
  // The selection is cleared first, so afterwards it holds exactly the document's objects.
  ClearSelection();
  for (CDrawObj* obj : doc->objects) Select(obj);
  InvalidateClient();
}

void CDrawView::OnEditClear() {
  CDrawDoc* doc = GetDocument();
  if (!doc) return;
  const int id = g_CurrentTool;
  // The current tool is told to cancel before any object is removed.
  if (CDrawTool* tool = CDrawTool::FindTool(id)) tool->OnCancel(this, id);
  // Iterates over a copy of the selection, so any change the removals make to doc->selection
  // cannot disturb the loop.
  const std::vector<CDrawObj*> chosen = doc->selection;
  for (CDrawObj* obj : chosen) {
    // Volume sets are never erased. Objects not in the document's list are neither removed nor
    // deleted.
    if (isVolumeSet(obj)) continue;
    if (std::find(doc->objects.begin(), doc->objects.end(), obj) == doc->objects.end()) continue;
    doc->RemoveObject(obj);
    delete obj;
  }
  // After an erase, the select tool and arrow cursor are restored whatever tool was active.
  g_CurrentTool = 0;
  SetViewCursor(TW_CURSOR::Arrow);
  redrawAll(this);
}

namespace {

// Moves the first selected object within the drawing order: to (the end, the head) or by one step.
void moveSelected(CDrawView* view, int where) {
  CDrawDoc* doc = view->GetDocument();
  if (!doc || doc->selection.empty()) return;
  // Only the first selected object moves.
  CDrawObj* obj = doc->selection.front();
  std::vector<CDrawObj*>& list = doc->objects;
  const auto it = std::find(list.begin(), list.end(), obj);
  if (it == list.end()) return;
  const size_t i = size_t(it - list.begin());
  // The move is made on a copy, so a refused order leaves the document's list as it was.
  std::vector<CDrawObj*> order = list;
  const auto at = order.begin() + std::ptrdiff_t(i);
  switch (where) {
    // Example with [A,B,C,D] and B at i=1: case 0 gives [A,C,D,B], case 1 gives [B,A,C,D], case 2
    // gives [A,C,B,D], case 3 gives [B,A,C,D]. Stepping past either end leaves the order
    // unchanged.
    case 0: std::rotate(at, at + 1, order.end()); break;                        // to the top (drawn last)
    case 1: std::rotate(order.begin(), at, at + 1); break;                      // to the back
    case 2: if (i + 1 < order.size()) std::swap(order[i], order[i + 1]); break;  // one up
    case 3: if (i > 0) std::swap(order[i], order[i - 1]); break;                 // one down
    default: break;
  }
  // The first volume set of the list is the active one: a new order that makes another set active
  // needs that set's projection in every view of the document, else it is refused as it stands.
  const auto firstVolumeSet = [](const std::vector<CDrawObj*>& objects) -> CDrawSet* {
    for (CDrawObj* o : objects)
      if (o && o->kind == DRAWOBJ_SET && static_cast<CDrawSet*>(o)->IsVolumeSet()) return static_cast<CDrawSet*>(o);
    return nullptr;
  };
  CDrawSet* active = firstVolumeSet(order);
  // The projection check runs only when the move changes which volume set comes first.
  if (active && active != firstVolumeSet(list))
    for (const CDrawView* v : doc->Views())
      if (!active->FindViewProjection(v)) {
        static const wchar_t* const kNames[] = {L"CDrawView::OnMoveToFront", L"CDrawView::OnMoveToBack",
                                                 L"CDrawView::OnMoveForward", L"CDrawView::OnMoveBackward"};
        // Names the message after the command that asked for the move.
        twk::doc::message(kNames[where >= 0 && where < 4 ? where : 0], L"Valid Projection is required");
        return;
      }
  const std::vector<CDrawObj*> before = list;
  list = order;
  // The document file keeps the drawing order.
  if (list != before) doc->SetModifiedFlag();
  view->InvalidateObject(obj);
}

}  // namespace

void CDrawView::OnMoveToFront() { moveSelected(this, 0); }
void CDrawView::OnMoveToBack() { moveSelected(this, 1); }
void CDrawView::OnMoveForward() { moveSelected(this, 2); }
void CDrawView::OnMoveBackward() { moveSelected(this, 3); }

void CDrawView::OnObjectLock() {
  CDrawDoc* doc = GetDocument();
  if (!doc) return;
  for (CDrawObj* obj : doc->selection) {
    // Other objects cycle through 0, 1, 2 and back to 0 (for example, 2 becomes 0). A volume set
    // is always put at 2.
    obj->lockState = isVolumeSet(obj) ? 2 : (obj->lockState + 1) % 3;
    InvalidateObject(obj);
  }
}

void CDrawView::OnUpdateObjectLock(TW_CMDUI* ui) const { OnUpdateNeedsSelection(ui); }

void CDrawView::OnObjectPin() {
  CDrawDoc* doc = GetDocument();
  if (!doc) return;
  for (CDrawObj* obj : doc->selection) {
    // Sets state 1 on every selected object, volume sets included, whatever state they had.
    obj->lockState = 1;
    InvalidateObject(obj);
  }
}

void CDrawView::OnUpdateNeedsSelection(TW_CMDUI* ui) const {
  const CDrawDoc* doc = GetDocument();
  ui->enabled = doc && !doc->selection.empty();
}

void CDrawView::OnEditProperties() {
  CDrawDoc* doc = GetDocument();
  // Acts only with the select tool (0) current and exactly one object selected, and hands the work
  // to that tool.
  if (!doc || doc->selection.size() != 1 || g_CurrentTool != 0) return;
  if (CDrawTool* tool = CDrawTool::FindTool(0)) tool->OnEditProperties(this);
}

void CDrawView::OnContourFillProperties() {
  CDrawDoc* doc = GetDocument();
  if (!doc || doc->selection.size() != 1) return;
  CDrawObj* obj = doc->selection.front();
  // Only rectangles, ellipses, polylines and arcs open their properties here; other kinds are
  // ignored.
  if (obj->kind == DRAWOBJ_RECT || obj->kind == DRAWOBJ_ELLIPSE || obj->kind == DRAWOBJ_POLY || obj->kind == DRAWOBJ_ARC)
    obj->OnEditProperties(this);
}

// Dispatches on the object kind through the hook tables; a missing hook means nothing opens. A
// vector ROI's panel opens only when it is not already open. A volume set's layers panel opens
// only while the floating panels are closed. Any other set gets a message.
void CDrawObj::OnEditProperties(CDrawView* view) {
  TW_VIEW_HOOKS& hooks = TW_ViewHooks();
  switch (kind) {
    case DRAWOBJ_POLY:
      if (hooks.polylineProperties) hooks.polylineProperties(view, this);
      return;
    case DRAWOBJ_SET: {
      auto* set = static_cast<CDrawSet*>(this);
      TW_DOCUMENT_HOOKS& docHooks = TW_DocumentHooks();
      const bool panelsOpen = docHooks.floatingPanelsOpen && docHooks.floatingPanelsOpen();
      if (set->IsVectorRoi()) {
        const bool open = docHooks.vroiPanelOpen && docHooks.vroiPanelOpen();
        if (!open && hooks.vectorRoiPanel) hooks.vectorRoiPanel(view, this, panelsOpen);
      } else if (set->IsVolumeSet()) {
        if (!panelsOpen && hooks.layersPanel) hooks.layersPanel(view);
      } else {
        twk::doc::message(L"CDrawObj::OnEditProperties", L"Volumetric Entity is required");
      }
      return;
    }
    default: return;
  }
}

// ---------------------------------------------------------------------------------------------
// Windows, display clock, optimal window
// ---------------------------------------------------------------------------------------------

void CDrawView::OnTileByAspect() {
  if (TW_ViewHooks().tileWindows) TW_ViewHooks().tileWindows();
}

void CDrawView::OnShowDocDisplayClock() {
  // Before any draw there is nothing to average over.
  const double average = g_DocDisplayCount > 0 ? g_DocDisplayClock / g_DocDisplayCount : 0.0;
  // Shows the number of document draws and the average clock per draw.
  PR_DisplayTwoDoubleValues(L"Doc Display Count", double(g_DocDisplayCount), L"Doc Display Avg Clock", average);
}

void CDrawView::OnResetDocDisplayClock() {
  // The count and the total are cleared together, so the next average starts afresh.
  g_DocDisplayCount = 0;
  g_DocDisplayClock = 0;
}

void CDrawView::OnOptimalWindow(int mode) {
  if (CDrawSet* set = GetActiveSet()) set->OptimalWindow(this, mode);
}

bool CDrawSet::OptimalWindow(CDrawView* view, int mode) {
  const wchar_t* fn = L"CDrawSet::OptimalWindow";
  CVol* signal = nullptr;
  CVol* roi = nullptr;
  // Mode 2 needs a signal volume paired with an ROI. Every other mode takes the non-ROI volume
  // alone and passes the mode on to VA_OptimalIntensWindow.
  if (mode == 2) {
    if (!WorkVolNonROIandROI(false, false, true, &signal, &roi)) return false;
  } else {
    signal = WorkVolNonRoi();
    if (!signal) {
      twk::doc::message(fn, L"No suitable volume is present or enabled");
      return false;
    }
  }
  CDrawVol* layer = GetLayerOfVol(signal);
  const VA_VOLPROJ* p = view ? view->GetProjection() : nullptr;
  // Only a missing projection is reported. A missing layer or frame fails without a message.
  if (!layer || !signal->frame || !p) {
    if (!p) twk::doc::message(fn, L"Valid Projection is required");
    return false;
  }
  // The window is computed into a copy, which reaches the layer only when the computation
  // succeeds.
  PR_VIEWFILT filter = layer->filter;
  // The projection's time index is turned into the signal's own time point before it is used.
  const int t = signal->effT(p->timeIndex);
  // The ROI's window is the full range of the signal inside the ROI (the outside left void),
  // computed in place.
  const bool done = mode == 2 ? VA_OptimalIntensWindowInMask(0, signal->frame, t, roi->frame, &filter, true)
                              : VA_OptimalIntensWindow(mode, signal->frame, t, &filter, true);
  // The document is marked when the window changed: the window it has already, computed again,
  // leaves the flag as it was.
  if (done && std::memcmp(&layer->filter, &filter, sizeof filter) != 0) {
    layer->filter = filter;
    if (document) document->SetModifiedFlag();
  }
  // Views are redrawn and the cursor reset even when the computation fails or the window is
  // unchanged.
  if (document) document->RedrawAllViews(false);
  if (view) view->SetViewCursor(TW_CURSOR::Arrow);
  return done;
}
