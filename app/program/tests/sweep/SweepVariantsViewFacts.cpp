// The view truths of the command sweep (SweepViewFacts.h): the facts of the views, the windows and
// the drawing objects read as they stand, and each held row's definition written again as a rule
// from the facts before it to the facts after it (a zoom by its factor about the client area's
// centre, a fit to the union of the objects' bounds, a switch flipped, a document closed with
// every other left as it was, an object moved in the drawing order, the time point of most signal
// over the ROI); and the states on which those rows' work shows.
#include "SweepViewFacts.h"

#include <QMdiArea>
#include <QMdiSubWindow>
#include <QToolBar>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "BrushParms.h"
#include "CommandSweep.h"
#include "CommandTable.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawTool.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "EdgeWaveDialog.h"
#include "HighObj.h"
#include "KidneyDialogs.h"
#include "MainFrame.h"
#include "SweepFixtures.h"
#include "SweepStates.h"
#include "ViewGeometry.h"
#include "Vol.h"
#include "VolProj.h"
#include "volume/VoxelAccess.h"

namespace twk::sweep {

namespace {

std::string number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string titleOf(const CDrawDoc* doc) { return doc ? std::string(doc->GetTitle().toUtf8()) : std::string(); }

// An object by its kind and its place in memory (it keeps both while the run lasts).
std::string labelOf(const CDrawObj* obj) {
  char text[64];
  std::snprintf(text, sizeof text, "%d@%" PRIxPTR, obj ? int(obj->kind) : -1, reinterpret_cast<uintptr_t>(obj));
  return text;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " | ") + p;
  return out;
}

std::vector<std::string> labelsOf(const std::vector<CDrawObj*>& objects) {
  std::vector<std::string> out;
  for (const CDrawObj* o : objects) out.push_back(labelOf(o));
  return out;
}

std::string locksOf(const std::vector<CDrawObj*>& objects, const std::function<int(const CDrawObj*)>& lock) {
  std::vector<std::string> out;
  for (const CDrawObj* o : objects) out.push_back(std::to_string(lock(o)));
  return joined(out);
}

// The document windows shown (visible and not minimised), in the area's order.
QList<QMdiSubWindow*> shownWindows(CMainFrame* frame) {
  QList<QMdiSubWindow*> out;
  if (QMdiArea* area = frame ? frame->MdiArea() : nullptr)
    for (QMdiSubWindow* w : area->subWindowList())
      if (w->isVisible() && !w->isMinimized()) out.append(w);
  return out;
}

// Whether the windows lie as the frame tiles them by its client area's aspect: one above the other
// across the whole width where the area is taller than wide, else side by side over its whole
// height, each the i-th share of it.
bool tiledByAspect(CMainFrame* frame) {
  const QList<QMdiSubWindow*> windows = shownWindows(frame);
  const QSize client = frame->MdiArea()->viewport()->size();
  const int n = int(windows.size());
  for (int i = 0; i < n; ++i) {
    QRect want;
    if (client.height() > client.width()) {
      const int top = client.height() * i / n;
      want = QRect(0, top, client.width(), client.height() * (i + 1) / n - top);
    } else {
      const int left = client.width() * i / n;
      want = QRect(left, 0, client.width() * (i + 1) / n - left, client.height());
    }
    if (windows[i]->geometry() != want) return false;
  }
  return true;
}

// The world rectangle a fit of the view shows: the displayed bounds of the document's first object
// widened by both corners of every volume set's; false where a bound cannot be had.
bool fitRect(const CDrawView* view, DRECT* out) {
  const CDrawDoc* doc = view ? view->GetDocument() : nullptr;
  if (!doc || doc->objects.empty()) return false;
  DRECT u;
  if (!doc->objects.front()->DisplayedBounds(view, &u)) return false;
  for (const CDrawObj* obj : doc->objects) {
    if (obj->kind != DRAWOBJ_SET || !static_cast<const CDrawSet*>(obj)->IsVolumeSet()) continue;
    DRECT b;
    if (!obj->DisplayedBounds(view, &b)) return false;
    u.x0 = std::min({u.x0, b.x0, b.x1});
    u.y0 = std::min({u.y0, b.y0, b.y1});
    u.x1 = std::max({u.x1, b.x0, b.x1});
    u.y1 = std::max({u.y1, b.y0, b.y1});
  }
  *out = u;
  return true;
}

// The view zoomed onto a world rectangle: its left and top corner at the client's, the scale the
// larger that shows all of it.
void zoomedTo(const DRECT& r, double width, double height, VIEW_FACTS* f) {
  (*f)["view: left"] = number(r.x0);
  (*f)["view: top"] = number(r.y1);
  (*f)["view: zoom"] = number(std::fabs(r.x0 - r.x1) < 1e-100 || std::fabs(r.y0 - r.y1) < 1e-100
                                  ? 1.0
                                  : std::min(width / (r.x1 - r.x0), height / (r.y1 - r.y0)));
}

std::string windowOf(const PR_VIEWFILT& filter) {
  return number(filter.level) + " " + number(filter.width) + " " + std::to_string(int(filter.invert)) + " " + std::to_string(filter.scheme);
}

// The points a drag of the sweep's mouse passes (SweepMouse.h): pressed at from, moved in four
// steps to to.
std::vector<QPoint> dragSteps(QPoint from, QPoint to) {
  std::vector<QPoint> out;
  for (int i = 1; i <= 4; ++i) out.push_back(from + (to - from) * i / 4);
  return out;
}

// The set a view's commands work on: a volume set that is the only object selected, else the
// document's active set.
CDrawSet* viewSet(const CDrawView* view) {
  const CDrawDoc* doc = view ? view->GetDocument() : nullptr;
  if (!doc) return nullptr;
  if (doc->selection.size() == 1 && doc->selection[0]->kind == DRAWOBJ_SET && static_cast<CDrawSet*>(doc->selection[0])->IsVolumeSet())
    return static_cast<CDrawSet*>(doc->selection[0]);
  return doc->GetActiveSet();
}

// What a rule reads: the facts before the row, the frame, its active view and that view's document.
struct RULE_INPUT {
  const VIEW_FACTS& before;
  CMainFrame* frame;
  CDrawView* view;
  CDrawDoc* doc;
  const std::vector<std::string>& variants;  // the state's, by name
  bool has(const char* variant) const { return std::find(variants.begin(), variants.end(), variant) != variants.end(); }
};
// Writes the facts the row's definition leaves into expected (the facts before, to begin with);
// false where the state has nothing of what the rule reads.
using RULE = std::function<bool(const RULE_INPUT&, VIEW_FACTS*)>;

struct VIEW_RULE {
  const char* row;    // the menu path
  const char* truth;  // as the judge's entries name it
  RULE rule;
};

// The view moved to a time point as a set's slice change moves it: where the time point changes,
// zoomed to fit afterwards (but on a volume of one slice); where it does not, the zoom left open.
void movedToTime(const RULE_INPUT& in, int t, VIEW_FACTS* f) {
  (*f)["view: time point"] = std::to_string(t);
  const CDrawSet* set = in.doc ? in.doc->GetActiveSet() : nullptr;
  const CVol* base = set ? set->GetBaseVol() : nullptr;
  DRECT r;
  if (in.before.count("view: time point") && in.before.at("view: time point") == std::to_string(t)) {
    for (const char* fact : {"view: zoom", "view: left", "view: top"}) (*f)[fact] = kAnyFact;
  } else if (base && base->D() > 1 && fitRect(in.view, &r)) {
    zoomedTo(r, in.view->clientWidth, in.view->clientHeight, f);
  }
}

double factNumber(const VIEW_FACTS& f, const std::string& key) {
  const auto it = f.find(key);
  return it == f.end() ? std::nan("") : std::strtod(it->second.c_str(), nullptr);
}

// Every fact of the active view left open (the view that is active after the row is another).
void anyView(VIEW_FACTS* f) {
  for (auto& [key, value] : *f)
    if (key.rfind("view: ", 0) == 0) value = kAnyFact;
}

// The document's facts gone (closed).
void closed(const std::string& title, VIEW_FACTS* f) {
  for (auto it = f->begin(); it != f->end();)
    it = it->first.rfind(title + ": ", 0) == 0 ? f->erase(it) : std::next(it);
}

// The documents open but those not kept; the windows and the active view open where any is left.
void keepDocuments(const RULE_INPUT& in, const std::function<bool(const CDrawDoc*)>& keep, VIEW_FACTS* f) {
  std::vector<std::string> left;
  for (CDrawDoc* doc : TW_GetAllDocuments()) {
    if (keep(doc)) left.push_back(titleOf(doc));
    else closed(titleOf(doc), f);
  }
  (*f)["frame: documents"] = joined(left);
  if (left.empty()) {
    closed("view", f);
    f->erase("frame: active document");
  } else {
    anyView(f);
    (*f)["frame: active document"] = kAnyFact;
  }
  (*f)["frame: document windows"] = kAnyFact;
  (*f)["frame: windows tiled"] = kAnyFact;
  (void)in;
}

// A view's zoom by a factor about its client area's centre.
RULE zoomBy(double factor) {
  return [factor](const RULE_INPUT& in, VIEW_FACTS* f) {
    if (!in.view) return false;
    const double w = in.view->clientWidth, h = in.view->clientHeight, s = in.view->scale;
    const double cx = in.view->worldLeft + w / (2 * s), cy = in.view->worldTop - h / (2 * s);
    (*f)["view: zoom"] = number(s * factor);
    (*f)["view: left"] = number(cx - w / (2 * s * factor));
    (*f)["view: top"] = number(cy + h / (2 * s * factor));
    return true;
  };
}

// A switch of the view flipped.
RULE flips(const char* fact) {
  return [fact](const RULE_INPUT& in, VIEW_FACTS* f) {
    const std::string key = std::string("view: ") + fact;
    if (!in.view || !f->count(key)) return false;
    (*f)[key] = (*f)[key] == "0" ? "1" : "0";
    return true;
  };
}

// The objects of the row's document in a new order: the first selected one moved (nothing without
// a selection).
RULE movesSelected(const std::function<size_t(size_t at, size_t n)>& to) {
  return [to](const RULE_INPUT& in, VIEW_FACTS* f) {
    if (!in.doc || in.doc->selection.empty()) return false;
    std::vector<CDrawObj*> objects = in.doc->objects;
    const auto at = std::find(objects.begin(), objects.end(), in.doc->selection.front());
    if (at == objects.end()) return false;
    const size_t from = size_t(at - objects.begin()), dest = to(from, objects.size());
    CDrawObj* moved = *at;
    objects.erase(at);
    objects.insert(objects.begin() + std::ptrdiff_t(dest), moved);
    const std::string title = titleOf(in.doc);
    (*f)[title + ": objects"] = joined(labelsOf(objects));
    (*f)[title + ": locks"] = locksOf(objects, [](const CDrawObj* o) { return o->lockState; });
    return true;
  };
}

// The selected objects' lock states set.
RULE locks(const std::function<int(const CDrawObj*)>& next) {
  return [next](const RULE_INPUT& in, VIEW_FACTS* f) {
    if (!in.doc || in.doc->selection.empty()) return false;
    const std::vector<CDrawObj*>& chosen = in.doc->selection;
    (*f)[titleOf(in.doc) + ": locks"] = locksOf(in.doc->objects, [&](const CDrawObj* o) {
      return std::find(chosen.begin(), chosen.end(), o) != chosen.end() ? next(o) : o->lockState;
    });
    return true;
  };
}

// The objects of the row's document for which gone holds removed, with their facts; the selection
// less them, or emptied where any was removed and emptying is the row's.
bool removes(const RULE_INPUT& in, const std::function<bool(const CDrawObj*)>& gone, bool emptiesSelection, VIEW_FACTS* f) {
  if (!in.doc) return false;
  const std::string title = titleOf(in.doc);
  std::vector<CDrawObj*> left, chosen;
  bool any = false;
  for (CDrawObj* o : in.doc->objects) {
    if (gone(o)) {
      any = true;
      f->erase(title + ": " + labelOf(o));
    } else {
      left.push_back(o);
    }
  }
  if (!any) return false;
  for (CDrawObj* o : in.doc->selection)
    if (!gone(o) && !emptiesSelection) chosen.push_back(o);
  (*f)[title + ": objects"] = joined(labelsOf(left));
  (*f)[title + ": locks"] = locksOf(left, [](const CDrawObj* o) { return o->lockState; });
  (*f)[title + ": selection"] = joined(labelsOf(chosen));
  return true;
}

bool isVectorRoiOf(const CDrawObj* o, const CDrawSet* owner) {
  if (!o || o->kind != DRAWOBJ_SET) return false;
  const CDrawSet* s = static_cast<const CDrawSet*>(o);
  return s->IsVectorRoi() && s->vroi && s->vroi->owner == owner;
}

// The time point of the largest sum of the signal's defined voxels over the ROI (every voxel where
// there is none; an ROI of one time point at every time point); -1 where no voxel of it is
// defined. The first of equal sums.
int timeOfMostSignal(const CVol& signal, const CVol* roi) {
  int best = -1;
  double most = -HUGE_VAL;
  for (int t = 0; t < signal.T(); ++t) {
    double sum = 0;
    bool any = false;
    for (int z = 0; z < signal.D(); ++z)
      for (int y = 0; y < signal.H(); ++y)
        for (int x = 0; x < signal.W(); ++x) {
          if (roi && !twk::roiInsideFromDouble(twk::voxelValue(roi->frame, x, y, z, roi->T() > 1 ? t : 0))) continue;
          const double v = twk::voxelValue(signal.frame, x, y, z, t);
          if (!std::isfinite(v) || twk::isVoidVoxel(signal.frame, v)) continue;
          sum += v;
          any = true;
        }
    if (any && sum > most) {
      most = sum;
      best = t;
    }
  }
  return best;
}

const std::vector<VIEW_RULE>& rules() {
  static const std::vector<VIEW_RULE> kRules = {
      // The zooms: by 1.05 and 1 / 1.05 about the client area's centre; 1x1 keeps the left and
      // top corner; Zoom All fits the union of the objects' displayed bounds.
      {"View > Zoom In", "zoom facts wrong", zoomBy(1.05)},
      {"View > Zoom Out", "zoom facts wrong", zoomBy(1 / 1.05)},
      {"View > Zoom 1x1", "zoom facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         if (!in.view) return false;
         (*f)["view: zoom"] = number(1.0);
         return true;
       }},
      {"View > Zoom All and fit to View", "zoom facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         DRECT r;
         if (!in.view || !fitRect(in.view, &r)) return false;
         zoomedTo(r, in.view->clientWidth, in.view->clientHeight, f);
         return true;
       }},
      // The zoom tool chosen, and the rectangle the user then drags with it (of the client's
      // aspect, from the press to the corner the last move gives) zoomed to; the tool is given up.
      {"View > Zoom By Window", "zoom facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         if (!in.view || !in.has("a zoom rectangle dragged") || g_CurrentTool != 0 || in.view->clientWidth <= 0) return false;
         const QPoint down = VoxelClientPoint(in.view, 5, 5), to = VoxelClientPoint(in.view, 11, 11);
         if (down.x() < 0 || to.x() < 0) return false;
         const double aspect = double(in.view->clientHeight) / in.view->clientWidth;
         int dx = std::abs(to.x() - down.x()), dy = std::abs(to.y() - down.y());
         if (dy > dx * aspect) dx = int(std::floor(dy / aspect + 0.5));
         else dy = int(std::floor(dx * aspect + 0.5));
         const QPoint corner(down.x() + (to.x() >= down.x() ? dx : -dx), down.y() + (to.y() >= down.y() ? dy : -dy));
         const RECT2D client{std::min(down.x(), corner.x()), std::min(down.y(), corner.y()), std::max(down.x(), corner.x()),
                             std::max(down.y(), corner.y())};
         if (client.right == client.left || client.bottom == client.top) return false;
         zoomedTo(in.view->ClientToWorldRect(client), in.view->clientWidth, in.view->clientHeight, f);
         (*f)["frame: tool"] = "0";
         return true;
       }},
      // The window/level drag chosen, and the drag the user then makes with it: each move's larger
      // part (the vertical where equal) changes the operand layer's width (horizontal) or level by
      // floor(value * 0.005 * move + 0.5), at least 1 either way; Esc gives the tool up.
      {"View > horizontal drag to the right >> increase W; drag down >> increase L, ESC>> exit", "window facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         const GIVEN_PARTS given = GivenParts(in.doc);
         if (!in.view || !in.has("a window/level drag") || g_CurrentTool != 0 || !given.signal) return false;
         QPoint last = VoxelClientPoint(in.view, 6, 6);
         const QPoint to = VoxelClientPoint(in.view, 10, 9);
         if (last.x() < 0 || to.x() < 0) return false;
         PR_VIEWFILT window = given.signal->filter;
         const auto step = [](double value, int move) {
           const double d = std::floor(value * 0.005 * move + 0.5);
           return move > 0 ? std::max(d, 1.0) : std::min(d, -1.0);
         };
         for (const QPoint p : dragSteps(last, to)) {
           const int dx = p.x() - last.x(), dy = p.y() - last.y();
           if (dx == 0 && dy == 0) continue;
           if (std::abs(dx) > std::abs(dy)) window.width += step(window.width, dx);
           else window.level += step(window.level, dy);
           last = p;
         }
         (*f)[titleOf(in.doc) + ": " + labelOf(given.signal) + " window"] = windowOf(window);
         (*f)["frame: tool"] = "0";
         return true;
       }},
      // The display switches.
      {"View > Display\\Hide Grid", "display switch facts wrong", flips("grid")},
      {"View > Display\\Hide Raster", "display switch facts wrong", flips("raster")},
      {"View > Display\\Hide Vector", "display switch facts wrong", flips("vector")},
      {"View > Show Object contours only", "display switch facts wrong", flips("contours only")},
      {"View > Enumerate polylines", "display switch facts wrong", flips("enumerate")},
      {"View > Display\\Hide Curve Length", "display switch facts wrong",
       [](const RULE_INPUT&, VIEW_FACTS* f) {
         std::string& shown = (*f)["frame: curve lengths"];
         shown = shown == "shown" ? "hidden" : "shown";
         return true;
       }},
      // The main toolbar hidden or shown, the windows tiled again.
      {"View > Show Main Toolbar", "window facts wrong",
       [](const RULE_INPUT&, VIEW_FACTS* f) {
         std::string& bar = (*f)["frame: toolbar MainToolBar"];
         bar = bar == "shown" ? "hidden" : "shown";
         (*f)["frame: windows tiled"] = "yes";
         anyView(f);  // the views' client areas change with the frame's
         return true;
       }},
      {"View > Tile", "window facts wrong",
       [](const RULE_INPUT&, VIEW_FACTS* f) {
         (*f)["frame: windows tiled"] = "yes";
         // A view's resize fits it to its objects again.
         for (const char* fact : {"view: zoom", "view: left", "view: top", "view: client"}) (*f)[fact] = kAnyFact;
         return true;
       }},
      {"View > Display All Volumes and their projections", "window facts wrong",
       [](const RULE_INPUT&, VIEW_FACTS* f) {
         (*f)["frame: windows tiled"] = "yes";
         for (const char* fact : {"view: zoom", "view: left", "view: top", "view: client"}) (*f)[fact] = kAnyFact;
         return true;
       }},
      // A further view of the document showing the plane, slice and time point this one shows, fit
      // to its own frame; every view but the active one closed.
      {"View > New View", "view facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         if (!in.doc) return false;
         const std::string title = titleOf(in.doc);
         (*f)[title + ": views"] = std::to_string(in.doc->Views().size() + 1);
         for (const char* fact : {"view: zoom", "view: left", "view: top", "view: client"}) (*f)[fact] = kAnyFact;
         (*f)["frame: document windows"] = std::to_string(int(factNumber(in.before, "frame: document windows")) + 1);
         (*f)["frame: windows tiled"] = kAnyFact;
         return true;
       }},
      {"View > Close All Views But This", "view facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         if (!in.doc) return false;
         const int others = int(in.doc->Views().size()) - 1;
         (*f)[titleOf(in.doc) + ": views"] = "1";
         (*f)["frame: document windows"] = std::to_string(int(factNumber(in.before, "frame: document windows")) - others);
         (*f)["frame: windows tiled"] = kAnyFact;
         return true;
       }},
      // The documents closed: the view's, every one, every one but the view's; the others as they
      // were, layer for layer.
      {"View > Close Document", "document facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         if (!in.doc) return false;
         keepDocuments(in, [&in](const CDrawDoc* d) { return d != in.doc; }, f);
         return true;
       }},
      {"View > Close All Documents", "document facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         keepDocuments(in, [](const CDrawDoc*) { return false; }, f);
         return true;
       }},
      {"View > Close All Documents But This", "document facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         if (!in.doc) return false;
         keepDocuments(in, [&in](const CDrawDoc* d) { return d == in.doc; }, f);
         // The view's document stays, with its view as it was.
         for (auto& [key, value] : *f)
           if (key.rfind("view: ", 0) == 0) value = in.before.at(key);
         (*f)["frame: active document"] = titleOf(in.doc);
         return true;
       }},
      // The plane of the view turned back: no rotation, the base volume's middle slice; the
      // projection type, time point and film view as they were.
      {"View > Reset Projection for this View", "view facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         const CDrawSet* set = in.doc ? in.doc->GetActiveSet() : nullptr;
         const CVol* base = set ? set->GetBaseVol() : nullptr;
         if (!in.view || !in.view->GetProjection() || !base) return false;
         (*f)["view: rotation"] = "0 0 0";
         (*f)["view: slice"] = std::to_string(base->D() / 2);
         // Its resize to the plane's bounds.
         for (const char* fact : {"view: zoom", "view: left", "view: top"}) (*f)[fact] = kAnyFact;
         return true;
       }},
      // The next vector ROI of the view's set in the document's order after the first selected
      // (the first where none is), the only one selected; the view on its middle slice and, where
      // it spans one time point, on that, film view off.
      {"View > Next Vector ROI (F11)", "view facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         const CDrawSet* set = viewSet(in.view);
         const VA_VOLPROJ* p = in.view ? in.view->GetProjection() : nullptr;
         if (!set || !p || !TW_IsProjUnrotated(p)) return false;
         std::vector<CDrawObj*> rois;
         for (CDrawObj* o : in.doc->objects)
           if (isVectorRoiOf(o, set)) rois.push_back(o);
         if (rois.empty()) return false;
         size_t next = 0;
         if (!in.doc->selection.empty())
           if (const auto at = std::find(rois.begin(), rois.end(), in.doc->selection.front()); at != rois.end())
             next = (size_t(at - rois.begin()) + 1) % rois.size();
         const HIGHOBJ* h = static_cast<const CDrawSet*>(rois[next])->vroi;
         (*f)[titleOf(in.doc) + ": selection"] = labelOf(rois[next]);
         if (h->t0 == h->t1) (*f)["view: time point"] = std::to_string(h->t0);
         (*f)["view: slice"] = std::to_string(int(std::floor((h->z0 + h->z1) / 2)));
         (*f)["view: film view"] = "0";
         for (const char* fact : {"view: zoom", "view: left", "view: top"}) (*f)[fact] = kAnyFact;
         return true;
       }},
      // The drawing order: the first selected object to the end (drawn last), to the head, one
      // place on, one place back.
      {"Edit > Pop To Top", "order facts wrong", movesSelected([](size_t, size_t n) { return n - 1; })},
      {"Edit > Push To Bottom", "order facts wrong", movesSelected([](size_t, size_t) { return size_t(0); })},
      {"Edit > Pop Up", "order facts wrong", movesSelected([](size_t at, size_t n) { return std::min(at + 1, n - 1); })},
      {"Edit > Push Down", "order facts wrong", movesSelected([](size_t at, size_t) { return at == 0 ? 0 : at - 1; })},
      // Lock steps each selected object's state 0 -> 1 -> 2 -> 0 (a volume set to 2); Pin pins.
      {"Edit > Lock", "lock facts wrong",
       locks([](const CDrawObj* o) {
         if (o->kind == DRAWOBJ_SET && static_cast<const CDrawSet*>(o)->IsVolumeSet()) return 2;
         return (o->lockState + 1) % 3;
       })},
      {"Edit > Pin", "lock facts wrong", locks([](const CDrawObj*) { return 1; })},
      {"Edit > Select All", "selection facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         if (!in.doc) return false;
         (*f)[titleOf(in.doc) + ": selection"] = joined(labelsOf(in.doc->objects));
         return true;
       }},
      // The selection tool chosen (the zoom tool where it was current already), and the click beside
      // the objects the user then gives with it takes the selection away.
      {"Edit > Selection Tool", "selection facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         if (!in.doc || g_CurrentTool == 0 || !in.has("a click beside the objects")) return false;
         (*f)["frame: tool"] = "0";
         (*f)[titleOf(in.doc) + ": selection"] = "";
         return true;
       }},
      // The selected objects but volume sets taken out of the document; the selection tool.
      {"Edit > Erase", "removal facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         if (!in.doc) return false;
         const std::vector<CDrawObj*> chosen = in.doc->selection;
         const bool any = removes(in, [&chosen](const CDrawObj* o) {
           return std::find(chosen.begin(), chosen.end(), o) != chosen.end() &&
                  !(o->kind == DRAWOBJ_SET && static_cast<const CDrawSet*>(o)->IsVolumeSet());
         }, false, f);
         (*f)["frame: tool"] = "0";
         return any;
       }},
      // Every polyline that is a spline taken out, the selection emptied.
      {"Vector > Delete All Splines", "removal facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         return removes(in, [](const CDrawObj* o) { return o->kind == DRAWOBJ_POLY && static_cast<const CDrawPoly*>(o)->spline; },
                        true, f);
       }},
      // Every vector ROI the active set owns taken out.
      {"Vector > Delete All Vector ROIs", "removal facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         const CDrawSet* set = in.doc ? in.doc->GetActiveSet() : nullptr;
         return set && removes(in, [set](const CDrawObj* o) { return isVectorRoiOf(o, set); }, false, f);
       }},
      // The view on the time point of the largest sum of the signal over the ROI (its defined
      // voxels; the whole grid where no ROI is given).
      {"Volume > Advance to > Timepoint of Maximum Signal over ROI", "time point facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         const GIVEN_PARTS given = GivenParts(in.doc);
         const CVol* signal = given.signal ? given.signal->vol : nullptr;
         if (!signal || !signal->frame || signal->T() < 2) return false;
         const int t = timeOfMostSignal(*signal, given.roi && given.roi->vol && given.roi->vol->frame ? given.roi->vol : nullptr);
         if (t < 0) return false;
         movedToTime(in, t, f);
         return true;
       }},
      {"Volume > Advance to > Timepoint of Maximum Info over ROI", "time point facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         const GIVEN_PARTS given = GivenParts(in.doc);
         const CVol* signal = given.signal ? given.signal->vol : nullptr;
         if (!signal || !signal->frame || signal->T() < 2) return false;
         const int t = timeOfMostSignal(*signal, given.roi && given.roi->vol && given.roi->vol->frame ? given.roi->vol : nullptr);
         if (t < 0) return false;
         movedToTime(in, t, f);
         return true;
       }},
      // The view on the time point of the largest mean of the operand's defined voxels in the
      // selected seed's box (its voxels from the floor of each lower bound to each upper bound).
      {"Volume > Advance to > Timepoint of Vector ROI peak", "time point facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         const GIVEN_PARTS given = GivenParts(in.doc);
         const CVol* signal = given.signal ? given.signal->vol : nullptr;
         if (!signal || !signal->frame || signal->T() < 2 || in.doc->selection.size() != 1) return false;
         const CDrawObj* seed = in.doc->selection.front();
         if (seed->kind != DRAWOBJ_SET || !static_cast<const CDrawSet*>(seed)->IsVectorRoi()) return false;
         const HIGHOBJ* h = static_cast<const CDrawSet*>(seed)->vroi;
         const auto range = [](double a, double b, int n) {
           return std::make_pair(std::max(0, int(std::floor(std::min(a, b)))), std::min(n - 1, int(std::floor(std::max(a, b)))));
         };
         const auto [x0, x1] = range(h->x0, h->x1, signal->W());
         const auto [y0, y1] = range(h->y0, h->y1, signal->H());
         const auto [z0, z1] = range(h->z0, h->z1, signal->D());
         int best = -1;
         double most = -HUGE_VAL;
         for (int t = 0; t < signal->T(); ++t) {
           double sum = 0;
           int n = 0;
           for (int z = z0; z <= z1; ++z)
             for (int y = y0; y <= y1; ++y)
               for (int x = x0; x <= x1; ++x) {
                 const double v = twk::voxelValue(signal->frame, x, y, z, t);
                 if (!std::isfinite(v) || twk::isVoidVoxel(signal->frame, v)) continue;
                 sum += v;
                 ++n;
               }
           if (n && sum / n > most) {
             most = sum / n;
             best = t;
           }
         }
         if (best < 0) return false;
         movedToTime(in, best, f);
         return true;
       }},
      // The two conventional planes the document's only view (on the native plane) does not show
      // opened in views of their own (their count: the planes they show are not among the facts),
      // the windows tiled by the frame's aspect.
      {"View > Display orthogonal projections", "view facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         const VA_VOLPROJ* p = in.view ? in.view->GetProjection() : nullptr;
         if (!p || !TW_IsProjUnrotated(p) || in.doc->Views().size() != 1 || !viewSet(in.view) || !viewSet(in.view)->IsVolumeSet())
           return false;
         (*f)[titleOf(in.doc) + ": views"] = "3";
         (*f)["frame: document windows"] = std::to_string(int(factNumber(in.before, "frame: document windows")) + 2);
         (*f)["frame: windows tiled"] = "yes";
         anyView(f);
         return true;
       }},
      // The view on the middle slice of the operand ROI's voxel box (at time point 0 of a 3D ROI,
      // else at the time point shown), film view off, zoomed to the box's part of the set's
      // displayed bounds: left X0 + x0 (X1 - X0) / W, right X0 + x1 (X1 - X0) / W, top Y1 - y0
      // (Y1 - Y0) / H, bottom Y1 - y1 (Y1 - Y0) / H, the box's bounds its first and last voxels.
      // Read on a view out of film view, whose bounds the change of slice keeps.
      {"ROI > Zoom whole extent", "zoom facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         const GIVEN_PARTS given = GivenParts(in.doc);
         const CVol* roi = given.roi ? given.roi->vol : nullptr;
         const CDrawSet* set = in.doc ? in.doc->GetActiveSet() : nullptr;
         const VA_VOLPROJ* p = in.view ? in.view->GetProjection() : nullptr;
         if (!roi || !roi->frame || !set || !p || p->filmView || !TW_IsProjUnrotated(p)) return false;
         const int t = roi->T() == 1 ? 0 : p->timeIndex;
         int x0 = roi->W(), y0 = roi->H(), z0 = roi->D(), x1 = -1, y1 = -1, z1 = -1;
         for (int z = 0; z < roi->D(); ++z)
           for (int y = 0; y < roi->H(); ++y)
             for (int x = 0; x < roi->W(); ++x)
               if (twk::roiInsideFromDouble(twk::voxelValue(roi->frame, x, y, z, std::min(t, roi->T() - 1)))) {
                 x0 = std::min(x0, x), x1 = std::max(x1, x);
                 y0 = std::min(y0, y), y1 = std::max(y1, y);
                 z0 = std::min(z0, z), z1 = std::max(z1, z);
               }
         DRECT b;
         if (x1 < 0 || !set->DisplayedBounds(in.view, &b)) return false;
         const double w = roi->W(), h = roi->H();
         const DRECT r{b.x0 + x0 * (b.x1 - b.x0) / w, b.y1 - y1 * (b.y1 - b.y0) / h, b.x0 + x1 * (b.x1 - b.x0) / w,
                       b.y1 - y0 * (b.y1 - b.y0) / h};
         zoomedTo(r, in.view->clientWidth, in.view->clientHeight, f);
         (*f)["view: slice"] = std::to_string((z0 + z1) / 2);
         (*f)["view: film view"] = "0";
         return true;
       }},
      // The settings rows: the values their users type stored where the program keeps them (where
      // they type none, the dialog's own values: every setting as it was), the MagTrace presets'
      // values (the common ones, then the application's), every other setting as it was.
      {"Toolbar, accelerator and main-frame menu entries > Voxel Paintbrush settings", "setting facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         if (!in.has("typed: Raster Paintbrush = 200 | | 4")) return !in.has("typed");  // its own values: every setting as it was
         (*f)["setting: brush paint signal"] = number(200);
         (*f)["setting: brush radius"] = number(4);
         return true;
       }},
      {"Trace > MagTrace settings", "setting facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         if (!in.has("typed: MagTrace Parameters = 3 | 0.7")) return !in.has("typed");  // its own values: every setting as it was
         (*f)["setting: MagTrace snap radius"] = number(3);
         (*f)["setting: MagTrace tension"] = number(0.7);
         return true;
       }},
      {"Trace > Application specific settings > Femur MR (0.24x0.24mm)", "setting facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         if (in.has("typed")) return false;
         (*f)["setting: MagTrace snap radius"] = number(10);
         (*f)["setting: MagTrace tension"] = number(0.5);
         (*f)["setting: MagTrace flags"] = "1 0 0";
         (*f)["setting: MagTrace edge"] = "1 0 2 " + number(1) + " " + number(6) + " " + number(6);
         (*f)["setting: MagTrace strength"] = number(70);
         return true;
       }},
      {"Trace > Application specific settings > Hippocampus (1x1mm)", "setting facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         if (in.has("typed")) return false;
         (*f)["setting: MagTrace snap radius"] = number(8);
         (*f)["setting: MagTrace tension"] = number(0.5);
         (*f)["setting: MagTrace flags"] = "1 0 0";
         (*f)["setting: MagTrace edge"] = "1 2 2 " + number(1) + " " + number(2.2) + " " + number(2.2);
         (*f)["setting: MagTrace strength"] = number(70);
         return true;
       }},
      {"Workflows > Brain MR > Brain segmentation profile", "setting facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         if (!in.has("typed: EdgeWave Parameters = | 0.5 | 1.4")) return !in.has("typed");  // its own values: every setting as it was
         (*f)["setting: brain EdgeWave signal interval"] = number(0.5) + " " + number(1.4);
         return true;
       }},
      {"Workflows > PALVEN2D > Profile", "setting facts wrong",
       [](const RULE_INPUT& in, VIEW_FACTS* f) {
         if (!in.has("typed: ZEDEROvirova Profile = 0")) return !in.has("typed");  // its own values: every setting as it was
         (*f)["setting: kidney profile invokes its dialog"] = "0";
         return true;
       }},
  };
  return kRules;
}

bool rowIsPath(int rowId, const char* path) {
  const TW_COMMAND_ROW* r = rowId ? TW_FindCommandRow(rowId) : nullptr;
  return r && TW_RowMenuPath(r) == path;
}

// The rows whose rule reads the view out of film view run there in place of the one-document
// fixture, whose view shows the film.
const bool registeredViewFactStates = RegisterVariants({{}, {}, {}, {}, {}, {{"ROI > Zoom whole extent", FIXTURE::One, "film view off"}}});

}  // namespace

VIEW_FACTS ReadViewFacts(CMainFrame* frame) {
  VIEW_FACTS f;
  if (!frame) return f;
  const std::vector<CDrawDoc*> docs = TW_GetAllDocuments();
  std::vector<std::string> titles;
  for (const CDrawDoc* doc : docs) titles.push_back(titleOf(doc));
  f["frame: documents"] = joined(titles);
  CDrawView* view = frame->ActiveView();
  if (view && view->GetDocument()) f["frame: active document"] = titleOf(view->GetDocument());
  for (const QToolBar* bar : frame->findChildren<QToolBar*>())
    f["frame: toolbar " + bar->objectName().toStdString()] = bar->isHidden() ? "hidden" : "shown";
  f["frame: curve lengths"] = g_DrawSettings.m_bShowCurveLength ? "shown" : "hidden";
  f["frame: tool"] = std::to_string(g_CurrentTool);
  f["frame: document windows"] = std::to_string(shownWindows(frame).size());
  f["frame: windows tiled"] = tiledByAspect(frame) ? "yes" : "no";
  // The settings records the settings rows write.
  const BRUSHPARMS& brush = g_BrushParms;
  f["setting: brush paint signal"] = number(brush.paintSignal);
  f["setting: brush erase signal"] = number(brush.eraseSignal);
  f["setting: brush radius"] = number(brush.radius);
  f["setting: brush shape"] = std::to_string(brush.shape);
  f["setting: brush flags"] = std::to_string(brush.allTimepoints) + " " + std::to_string(brush.onIntegerVolumes) + " " +
                              std::to_string(brush.onRois) + " " + std::to_string(brush.onRealVolumes) + " " +
                              std::to_string(brush.centerZoomOnMouse);
  const VA_MAGTRACE& trace = g_MagTraceParms;
  f["setting: MagTrace snap radius"] = number(trace.snapRadius);
  f["setting: MagTrace tension"] = number(trace.tension);
  f["setting: MagTrace flags"] = std::to_string(int(trace.connectEndToStart)) + " " + std::to_string(int(trace.wholeSliceMaps)) + " " +
                                 std::to_string(int(trace.centeredAutoZoom));
  f["setting: MagTrace edge"] = std::to_string(trace.edge.metric) + " " + std::to_string(trace.edge.weights) + " " +
                                std::to_string(trace.edge.magnitude) + " " + number(trace.edge.normalization) + " " +
                                number(trace.edge.lowRadius) + " " + number(trace.edge.highRadius);
  f["setting: MagTrace strength"] = number(trace.strength);
  const VA_EW& brain = g_EdgeWaveBrain;
  f["setting: brain EdgeWave 3D mode"] = std::to_string(int(brain.mode3D));
  f["setting: brain EdgeWave signal interval"] = number(brain.siLow) + " " + number(brain.siHigh);
  f["setting: brain EdgeWave distances"] = std::to_string(brain.distanceUnits) + " " + number(brain.peel) + " " + number(brain.grow);
  f["setting: kidney profile invokes its dialog"] = g_PalvenProfile.invokeDialog ? "1" : "0";
  const std::vector<DOC_PRINT> prints = PrintDocuments(docs);
  for (size_t k = 0; k < docs.size() && k < prints.size(); ++k) {
    const CDrawDoc* doc = docs[k];
    const std::string title = titleOf(doc);
    f[title + ": views"] = std::to_string(doc->Views().size());
    f[title + ": objects"] = joined(labelsOf(doc->objects));
    f[title + ": selection"] = joined(labelsOf(doc->selection));
    f[title + ": locks"] = locksOf(doc->objects, [](const CDrawObj* o) { return o->lockState; });
    // Each object by its record (a volume set's holds the views' planes, slices and time points,
    // facts of the view's own) and its layers' voxels, headers and names; each layer's display
    // window apart.
    for (const OBJECT_PRINT& o : prints[k].objects) {
      WORD_HASH h;
      const bool volumeSet = o.id && o.id->kind == DRAWOBJ_SET && static_cast<const CDrawSet*>(o.id)->IsVolumeSet();
      if (!volumeSet) h.add(&o.hash, sizeof o.hash);
      for (const LAYER_PRINT& l : o.layers) {
        h.add(&l.voxels, sizeof l.voxels);
        h.add(&l.headers, sizeof l.headers);
        h.add(l.name.data(), l.name.size());
        if (l.id) f[title + ": " + labelOf(l.id) + " window"] = windowOf(l.id->filter);
      }
      char text[32];
      std::snprintf(text, sizeof text, "%016" PRIx64, h.get());
      f[title + ": " + labelOf(o.id)] = text;
    }
  }
  if (view && view->GetDocument()) {
    f["view: document"] = titleOf(view->GetDocument());
    f["view: zoom"] = number(view->scale);
    f["view: left"] = number(view->worldLeft);
    f["view: top"] = number(view->worldTop);
    f["view: client"] = std::to_string(view->clientWidth) + " x " + std::to_string(view->clientHeight);
    f["view: grid"] = std::to_string(int(view->showGrid));
    f["view: grid step"] = number(view->gridStep);
    f["view: raster"] = std::to_string(int(view->showRaster));
    f["view: vector"] = std::to_string(int(view->showVector));
    f["view: contours only"] = std::to_string(int(view->contoursOnly));
    f["view: enumerate"] = std::to_string(int(view->enumerate));
    if (const VA_VOLPROJ* p = view->GetProjection()) {
      f["view: slice"] = std::to_string(p->slice);
      f["view: time point"] = std::to_string(p->timeIndex);
      f["view: rotation"] = number(p->rotation[0]) + " " + number(p->rotation[1]) + " " + number(p->rotation[2]);
      f["view: film view"] = std::to_string(int(p->filmView));
      f["view: projection"] = std::to_string(p->projType) + " " + number(p->slabThickness);
    }
  }
  return f;
}

std::vector<VIEW_TRUTH> ViewTruthsOf(int rowId, CMainFrame* frame, const std::vector<std::string>& names,
                                     const std::vector<std::string>& stateVariants) {
  std::vector<VIEW_TRUTH> out;
  bool read = false;
  VIEW_FACTS before;
  for (const VIEW_RULE& r : rules()) {
    if (!rowIsPath(rowId, r.row) || std::find(names.begin(), names.end(), r.truth) == names.end()) continue;
    if (!read) {
      before = ReadViewFacts(frame);
      read = true;
    }
    CDrawView* view = frame ? frame->ActiveView() : nullptr;
    const RULE_INPUT in{before, frame, view, view ? view->GetDocument() : nullptr, stateVariants};
    VIEW_TRUTH truth{r.truth, before, 0};
    if (!r.rule(in, &truth.expected)) continue;
    truth.given = FactsDiffering(truth.expected, before);
    out.push_back(std::move(truth));
  }
  return out;
}

QPoint VoxelClientPoint(const CDrawView* view, double x, double y) {
  CDrawSet* set = view && view->GetDocument() ? view->GetDocument()->GetActiveSet() : nullptr;
  const VA_VOLPROJ* p = view ? view->GetProjection() : nullptr;
  const CVol* base = set ? set->GetBaseVol() : nullptr;
  if (!base || !p) return QPoint(-1, -1);
  x = (x + 0.5) * base->W() / kGrid.w - 0.5;
  y = (y + 0.5) * base->H() / kGrid.h - 0.5;
  const DRECT3D box{x, y, double(p->slice), x + 1, y + 1, double(p->slice)};
  DRECT world{};
  if (!set->VolBoxToWorldRect(view, &box, p->slice, &world)) return QPoint(-1, -1);
  const POINT2D client = view->WorldToClientPoint(DPOINT{(world.x0 + world.x1) / 2, (world.y0 + world.y1) / 2});
  return QPoint(client.x, client.y);
}

GRID_TRUTH LayerAsItIs(const std::string& name, const std::string& document, const CVol& vol) {
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Values;
  truth.name = name;
  truth.document = document;
  truth.w = vol.W();
  truth.h = vol.H();
  truth.d = vol.D();
  truth.t = vol.T();
  truth.spacing[0] = vol.spc.x;
  truth.spacing[1] = vol.spc.y;
  truth.spacing[2] = vol.spc.z;
  truth.voxels.reserve(size_t(truth.w) * truth.h * truth.d * truth.t);
  for (int t = 0; t < truth.t; ++t)
    for (int z = 0; z < truth.d; ++z)
      for (int y = 0; y < truth.h; ++y)
        for (int x = 0; x < truth.w; ++x) {
          const double v = twk::voxelValue(vol.frame, x, y, z, t);
          truth.voxels.push_back(!std::isfinite(v) || twk::isVoidVoxel(vol.frame, v) ? std::nanf("") : float(v));
        }
  return truth;
}

double LargestDifference(const GRID_TRUTH& a, const GRID_TRUTH& b) {
  if (a.voxels.size() != b.voxels.size() || a.w != b.w || a.h != b.h || a.d != b.d || a.t != b.t) return HUGE_VAL;
  double most = 0;
  for (size_t i = 0; i < a.voxels.size(); ++i) {
    if (std::isnan(a.voxels[i]) != std::isnan(b.voxels[i])) return HUGE_VAL;
    if (!std::isnan(a.voxels[i])) most = std::max(most, double(std::fabs(a.voxels[i] - b.voxels[i])));
  }
  return most;
}

}  // namespace twk::sweep
