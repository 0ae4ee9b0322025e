// The command sweep's variants of the view and its drawing objects: the mouse in the active view as
// the user works it (a tool's clicks and drags after its row was chosen, objects drawn and selected
// with the mouse before a row that needs them), the view zoomed, turned or split, the document
// windows moved about, and the rows' own states of the View, Edit, Vector, Trace, Measure,
// Transform, Volume, ROI, Segment and File menus (SweepStates.h).
#include <QAction>
#include <QApplication>
#include <QMdiArea>
#include <QKeyEvent>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChildFrame.h"
#include "CommandTable.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DrawViewWidget.h"
#include "DocumentDigest.h"
#include "DynExpDialogsQt.h"
#include "DrawVol.h"
#include "MainFrame.h"
#include "ProgressPump.h"
#include "SweepMouse.h"
#include "SweepStates.h"
#include "SweepTruths.h"
#include "SweepViewFacts.h"
#include "Vol.h"
#include "VolProj.h"

namespace twk::sweep {

namespace {

namespace fs = std::filesystem;

void settle() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// The widget of the active document window, laid out (a variant may come before the first paint).
CDrawViewWidget* activeView(VARIANT_CONTEXT& c) {
  settle();
  CDrawView* view = c.frame->ActiveView();
  CChildFrame* child = view ? CChildFrame::OfView(view) : nullptr;
  return child ? child->ViewWidget() : nullptr;
}

QPoint clientOf(const CDrawViewWidget* view, DPOINT world) {
  const POINT2D p = view->WorldToClientPoint(world);
  return QPoint(p.x, p.y);
}

// The client point of the centre of voxel (x, y) of the fixtures' 16 x 16 grid, in the slice the view
// shows: on a volume of another size the point at the same place (a 1-voxel volume: within its voxel).
QPoint voxel(CDrawViewWidget* view, double x, double y) { return VoxelClientPoint(view, x, y); }

const TW_COMMAND_ROW* rowOf(const std::string& menuPath) {
  for (const TW_COMMAND_ROW* row : TW_CommandRows())
    if (row->family != TW_UPDATE_HANDLER && TW_RowMenuPath(row) == menuPath) return row;
  return nullptr;
}

// Fires a row through its menu action with the UI installed (in the run: the run's).
bool fire(VARIANT_CONTEXT& c, const std::string& menuPath) {
  const TW_COMMAND_ROW* row = rowOf(menuPath);
  c.frame->UpdateCommandStates();
  QAction* action = row ? c.frame->Action(row->id) : nullptr;
  if (!action || !action->isEnabled()) return false;
  action->trigger();
  settle();
  return true;
}

CDrawPoly* selectedPolyline(const CDrawDoc* doc) {
  if (!doc || doc->selection.size() != 1 || doc->selection.front()->kind != DRAWOBJ_POLY) return nullptr;
  return static_cast<CDrawPoly*>(doc->selection.front());
}

CDrawPoly* fixturePolyline(const CDrawDoc* doc) {
  for (CDrawObj* obj : doc->objects)
    if (obj && obj->kind == DRAWOBJ_POLY) return static_cast<CDrawPoly*>(obj);
  return nullptr;
}

// A polyline clicked with its nodes on the centres of the voxels (4, 4), (11, 4), (11, 11) and
// (4, 11) of the base volume's plane is 21 voxel steps long open (two along x, one along y) and 28
// closed: its lengths in millimetres by the voxels' spacing, recorded where the view shows that
// plane as one picture (no film view, no rotation).
void recordPolylineLengths(const CDrawViewWidget* view) {
  const VA_VOLPROJ* p = view->GetProjection();
  const CDrawDoc* doc = view->GetDocument();
  const CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  const CVol* base = set ? set->GetBaseVol() : nullptr;
  if (!p || !base || p->filmView || p->rotation[0] != 0 || p->rotation[1] != 0 || p->rotation[2] != 0) return;
  const std::string title = doc->GetTitle().toUtf8();
  RecordTruth(title, "clicked polyline's length mm", 14 * base->Vx() + 7 * base->Vy());
  RecordTruth(title, "clicked polyline's closed length mm", 14 * base->Vx() + 14 * base->Vy());
}

// The middle of a polyline's first edge: a point on its line, away from its nodes.
QPoint onFirstEdge(const CDrawViewWidget* view, const CDrawPoly* poly) {
  return clientOf(view, DPOINT{(poly->points[0].x + poly->points[1].x) / 2, (poly->points[0].y + poly->points[1].y) / 2});
}

size_t objectCount(const CDrawViewWidget* view) { return view->GetDocument() ? view->GetDocument()->objects.size() : 0; }

// A variant that works the active view; false where there is none.
VARIANT inView(const char* name, std::function<bool(CDrawViewWidget* view, VARIANT_CONTEXT& c)> act,
               VARIANT_WHEN when = VARIANT_WHEN::Before) {
  return {name,
          [act](const std::string&, VARIANT_CONTEXT& c) {
            CDrawViewWidget* view = activeView(c);
            return view && view->GetDocument() && act(view, c);
          },
          when};
}

void key(CDrawViewWidget* view, Qt::Key k, Qt::KeyboardModifiers keys = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, k, keys), release(QEvent::KeyRelease, k, keys);
  QApplication::sendEvent(view, &press);
  QApplication::sendEvent(view, &release);
  settle();
}

// The polyline tool's clicks at the voxels, the pointer resting on the last; true where they made a
// polyline of that many nodes (and the rubber-band point), selected.
bool clickNodes(CDrawViewWidget* view, const std::vector<std::pair<double, double>>& nodes) {
  for (const auto& [x, y] : nodes) click(view, voxel(view, x, y));
  settle();
  const CDrawPoly* poly = selectedPolyline(view->GetDocument());
  return poly && poly->NumPoints() == int(nodes.size()) + 1;
}

// A polyline drawn with the polyline tool, finished with Esc: the nodes alone, selected.
bool drawPolyline(CDrawViewWidget* view, VARIANT_CONTEXT& c, const std::vector<std::pair<double, double>>& nodes) {
  if (!fire(c, "Vector > Insert Polyline") || !clickNodes(view, nodes)) return false;
  key(view, Qt::Key_Escape);
  const CDrawPoly* poly = selectedPolyline(view->GetDocument());
  return poly && poly->NumPoints() == int(nodes.size());
}

// A box of the rectangle tools (a vector ROI, an ellipse, an arc): pressed at one corner, the pointer
// moved to the other and pressed again; true where the document gained the object.
bool drawBox(CDrawViewWidget* view, double x0, double y0, double x1, double y1) {
  const size_t before = objectCount(view);
  click(view, voxel(view, x0, y0));
  hover(view, voxel(view, (x0 + x1) / 2, (y0 + y1) / 2));
  click(view, voxel(view, x1, y1));
  settle();
  return objectCount(view) == before + 1;
}

// The magnetic trace's clicks about the ball's edge, finished with Esc: a spline, selected.
bool traceEdge(CDrawViewWidget* view) {
  CDrawDoc* doc = view->GetDocument();
  const size_t before = objectCount(view);
  // A click finds the edge near it; where the image has none there (a flat one), nothing comes of the
  // click and the user places the node with Ctrl held.
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{{4, 8}, {8, 4}, {12, 8}, {8, 12}}) {
    const CDrawPoly* drawn = objectCount(view) > before ? selectedPolyline(doc) : nullptr;
    const int nodes = drawn ? drawn->NumPoints() : 0;
    click(view, voxel(view, x, y));
    settle();
    const CDrawPoly* now = objectCount(view) > before ? selectedPolyline(doc) : nullptr;
    if (!now || now->NumPoints() == nodes) click(view, voxel(view, x, y), Qt::ControlModifier);
  }
  key(view, Qt::Key_Escape);
  const CDrawPoly* poly = selectedPolyline(doc);
  return objectCount(view) == before + 1 && poly && poly->spline;
}

// The document of the file opened as the user opens one, first among the state's and active.
bool openBeside(VARIANT_CONTEXT& c, const fs::path& file) {
  CDrawDoc* doc = fs::is_regular_file(file) ? c.app.OpenDocumentFile(CString::fromUtf8(file.string()).GetString()) : nullptr;
  if (!doc) return false;
  c.docs.erase(std::remove(c.docs.begin(), c.docs.end(), doc), c.docs.end());
  c.docs.insert(c.docs.begin(), doc);
  ActivateDocument(c.frame, doc);
  settle();
  return true;
}

const bool registered = RegisterVariants({
    {
        // --- the view and the windows, as the user left them ---
        inView("view zoomed in",
               [](CDrawViewWidget* view, VARIANT_CONTEXT&) {
                 const double scale = view->scale;
                 view->ZoomBy(2.0);
                 settle();
                 return view->scale != scale;
               }),
        // A projection turned a quarter about the first axis, as "Set Projection for this View"
        // applies it.
        inView("projection rotated",
               [](CDrawViewWidget* view, VARIANT_CONTEXT&) {
                 VA_VOLPROJ* p = view->GetProjection();
                 CDrawDoc* doc = view->GetDocument();
                 CDrawSet* set = doc->GetActiveSet();
                 if (!p || !set) return false;
                 p->rotation[0] = 90;
                 p->slice = 0;
                 view->ZoomAll();
                 set->FreeAllViewCaches();
                 doc->RedrawAllViews(false);
                 settle();
                 return true;
               }),
        {"windows cascaded",
         [](const std::string&, VARIANT_CONTEXT& c) {
           c.frame->MdiArea()->cascadeSubWindows();
           settle();
           return !c.frame->MdiArea()->subWindowList().isEmpty();
         }},
        // The next slice, with the arrow key in the view (a volume of one slice has none).
        inView("next slice",
               [](CDrawViewWidget* view, VARIANT_CONTEXT&) {
                 const VA_VOLPROJ* p = view->GetProjection();
                 const CDrawSet* set = view->GetDocument()->GetActiveSet();
                 const CVol* base = set ? set->GetBaseVol() : nullptr;
                 const int slice = p ? p->slice : -1;
                 key(view, Qt::Key_Up);
                 return p && base && (p->slice != slice || base->D() == 1);
               }),
        // The series' 3D volume "t1.nii" active (whatever its size): the image whose ball has the
        // contrast of the series' later time points, whose edges the trace snaps to.
        {"t1 active",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CDrawSet* set = ActiveSet(c.docs);
           for (int i = 0; set && i < set->NumLayers(); ++i)
             if (const CVol* v = set->GetLayerVol(i); v && v->name == CString(L"t1.nii")) return set->SetActive(i);
           return false;
         }},
        // --- objects drawn and selected with the mouse ---
        // The fixture's polyline clicked on its line with the selection tool. Where the view does not
        // show it (a volume of fewer slices than its slice), the user draws the polyline there instead.
        inView("polyline clicked",
               [](CDrawViewWidget* view, VARIANT_CONTEXT& c) {
                 CDrawDoc* doc = view->GetDocument();
                 CDrawPoly* poly = fixturePolyline(doc);
                 if (!poly || g_CurrentTool != 0) return false;
                 if (!poly->IsVisibleInView(view)) return drawPolyline(view, c, {{4, 4}, {11, 4}, {11, 11}, {4, 11}});
                 click(view, onFirstEdge(view, poly));
                 settle();
                 return selectedPolyline(doc) == poly;
               }),
        inView("polyline tool chosen", [](CDrawViewWidget*, VARIANT_CONTEXT& c) { return fire(c, "Vector > Insert Polyline"); }),
        // A polyline of three nodes being drawn: the tool still at work, its rubber-band point on the
        // pointer.
        inView("polyline being drawn",
               [](CDrawViewWidget* view, VARIANT_CONTEXT& c) {
                 return fire(c, "Vector > Insert Polyline") && clickNodes(view, {{5, 6}, {10, 6}, {10, 11}});
               }),
        // A polyline of three edges drawn with the polyline tool about the ball, its lengths recorded.
        inView("polyline drawn",
               [](CDrawViewWidget* view, VARIANT_CONTEXT& c) {
                 if (!drawPolyline(view, c, {{4, 4}, {11, 4}, {11, 11}, {4, 11}})) return false;
                 recordPolylineLengths(view);
                 return true;
               }),
        inView("line segment drawn",
               [](CDrawViewWidget* view, VARIANT_CONTEXT& c) { return drawPolyline(view, c, {{5, 8}, {11, 8}}); }),
        // A sector: the centre, then the two ends of its arms.
        inView("sector drawn",
               [](CDrawViewWidget* view, VARIANT_CONTEXT& c) { return drawPolyline(view, c, {{11, 5}, {6, 6}, {10, 11}}); }),
        inView("spline traced",
               [](CDrawViewWidget* view, VARIANT_CONTEXT& c) { return fire(c, "Trace > Start MagTrace") && traceEdge(view); }),
        // An ROI brush stroke: Ctrl and a drag over the ball; where it painted nothing (an ROI full
        // there already), the user erases with the right button instead.
        // Each step of a stroke is a brush call of its own, undone alone: the active layer as it was
        // before the stroke's last step and as the stroke left it are recorded (what an undo and a
        // redo of that step give back).
        inView("brush stroke",
               [](CDrawViewWidget* view, VARIANT_CONTEXT&) {
                 CDrawDoc* doc = view->GetDocument();
                 const int steps = doc->UndoCount();
                 const uint64_t before = twk::files::documentDigest(*doc).digest;
                 const CDrawSet* set = doc->GetActiveSet();
                 const CVol* painted = set ? set->GetActiveVol() : nullptr;
                 const std::string title = doc->GetTitle().toUtf8();
                 GRID_TRUTH lastStep;
                 // drag() of SweepMouse.h, the layer taken before its last move.
                 const auto stroke = [&](Qt::MouseButton button) {
                   const QPoint from = voxel(view, 3, 3), to = voxel(view, 12, 9);
                   hover(view, from, Qt::ControlModifier);
                   mouse(view, QEvent::MouseButtonPress, from, button, button, Qt::ControlModifier);
                   for (int i = 1; i <= 4; ++i) {
                     if (i == 4 && painted && painted->frame)
                       lastStep = LayerAsItIs("layer before the last brush step max |difference|", title, *painted);
                     mouse(view, QEvent::MouseMove, from + (to - from) * i / 4, Qt::NoButton, button, Qt::ControlModifier);
                   }
                   mouse(view, QEvent::MouseButtonRelease, to, button, Qt::NoButton, Qt::ControlModifier);
                   settle();
                 };
                 stroke(Qt::LeftButton);
                 if (twk::files::documentDigest(*doc).digest == before) stroke(Qt::RightButton);
                 const bool stroked = doc->UndoCount() > steps && twk::files::documentDigest(*doc).digest != before;
                 if (stroked && painted && set->GetActiveVol() == painted && painted->frame && !lastStep.voxels.empty()) {
                   GRID_TRUTH left = LayerAsItIs("layer after the brush stroke max |difference|", title, *painted);
                   lastStep.given = left.given = LargestDifference(lastStep, left);
                   RecordGridTruth(std::move(lastStep));
                   RecordGridTruth(std::move(left));
                 }
                 return stroked;
               }),
        // The pointer resting on the selected polyline's line (a spline's curve between its first two
        // nodes), or on its first node.
        inView("pointer on the selected polyline",
               [](CDrawViewWidget* view, VARIANT_CONTEXT&) {
                 const CDrawPoly* poly = selectedPolyline(view->GetDocument());
                 if (!poly || poly->NumPoints() < 2) return false;
                 if (!poly->spline) {
                   hover(view, onFirstEdge(view, poly));
                   return true;
                 }
                 std::unique_ptr<CDrawPoly> curve(poly->ToSampledPolyline(0.1));
                 if (!curve || curve->NumPoints() < 4) return false;
                 hover(view, clientOf(view, curve->points[curve->NumPoints() / (2 * poly->NumPoints())]));
                 return true;
               }),
        inView("pointer on a node of the selected polyline",
               [](CDrawViewWidget* view, VARIANT_CONTEXT&) {
                 const CDrawPoly* poly = selectedPolyline(view->GetDocument());
                 if (!poly || poly->NumPoints() < 1) return false;
                 hover(view, clientOf(view, poly->points[0]));
                 return true;
               }),
        // --- after the row was chosen: the mouse in the view as the row waits for it ---
        inView("a zoom rectangle dragged",
               [](CDrawViewWidget* view, VARIANT_CONTEXT&) {
                 drag(view, voxel(view, 5, 5), voxel(view, 11, 11));
                 return true;
               },
               VARIANT_WHEN::After),
        inView("a window/level drag",
               [](CDrawViewWidget* view, VARIANT_CONTEXT&) {
                 drag(view, voxel(view, 6, 6), voxel(view, 10, 9));
                 key(view, Qt::Key_Escape);
                 return true;
               },
               VARIANT_WHEN::After),
        // A click with the selection tool on the image beside every object (voxel 0, 15): what was
        // selected is no more.
        inView("a click beside the objects",
               [](CDrawViewWidget* view, VARIANT_CONTEXT&) {
                 click(view, voxel(view, 0, 15));
                 settle();
                 return view->GetDocument()->selection.empty();
               },
               VARIANT_WHEN::After),
        inView("a box drawn", [](CDrawViewWidget* view, VARIANT_CONTEXT&) { return drawBox(view, 6, 6, 10, 10); },
               VARIANT_WHEN::After),
        inView("nodes clicked",
               [](CDrawViewWidget* view, VARIANT_CONTEXT&) {
                 const bool drawn = clickNodes(view, {{5, 6}, {10, 6}, {10, 11}});
                 key(view, Qt::Key_Escape);
                 return drawn;
               },
               VARIANT_WHEN::After),
        inView("the edge traced", [](CDrawViewWidget* view, VARIANT_CONTEXT&) { return traceEdge(view); }, VARIANT_WHEN::After),
        // Another row right after this one, in the same run (the row whose result only that one shows).
        {"then",
         [](const std::string& argument, VARIANT_CONTEXT& c) { return fire(c, argument); },
         VARIANT_WHEN::After},
        // --- documents of data the rows ask for, opened beside the state's ---
        // A volume in coronal slices, opened from its file as the user opens one.
        {"coronal volume", [](const std::string&, VARIANT_CONTEXT& c) { return openBeside(c, c.root / "reach" / "coronal.nii"); }},
        // The isotropic volume with its ball ROI and a single seed (the live state's document).
        {"isotropic document", [](const std::string&, VARIANT_CONTEXT& c) { return openBeside(c, c.places.files / "live.twk"); }},
        // A single-slice image tiling the ball's eight slices three by three (a mosaic).
        {"mosaic image",
         [](const std::string&, VARIANT_CONTEXT& c) {
           constexpr int kTile = 16, kGridSide = 3;
           CDrawVol* mosaic = fixtureLayer(fixtureVolume(
               FRM_INT, DIM3D{kTile * kGridSide, kTile * kGridSide, 1, 1}, MODALITY_MR, L"mosaic.nii", [](int x, int y, int, int) {
                 const int k = (y / kTile) * kGridSide + x / kTile;
                 return k < kGrid.d ? twk::sweep::signal(x % kTile, y % kTile, k, 0) : 0.0;
               }));
           CDrawDoc* doc = openDocument(c.app, L"mosaic.twk", c.root / "reach" / "mosaic.twk", {mosaic}, {}, false);
           if (!doc) return false;
           c.docs.insert(c.docs.begin(), doc);
           ActivateDocument(c.frame, doc);
           return true;
         }},
        // The program's own curve windows (the volume profile's, the parametric-map dialogs), as the
        // program shows them: the sweep's scripted state has no stand-in for a window that only shows
        // curves. Put away again after the row.
        {"the program's curve windows",
         [](const std::string&, VARIANT_CONTEXT&) {
           TW_InstallDynExpDialogs([](const std::function<bool()>& run) {
             TW_MODAL_SCOPE modal;
             return run();
           });
           return true;
         }},
        {"the curve windows put away",
         [](const std::string&, VARIANT_CONTEXT&) {
           TW_RemoveDynExpDialogs();
           return true;
         },
         VARIANT_WHEN::After},
        // --- what the user answers beyond the defaults (SweepStates.h, GiveAnswers) ---
        {"file chosen", [](const std::string& argument, VARIANT_CONTEXT& c) { return fs::is_regular_file(c.root / argument); }},
        {"typed", [](const std::string& argument, VARIANT_CONTEXT&) { return argument.find(" = ") != std::string::npos; }},
    },
    {
        {"Single selected polyline is required", {"polyline clicked"}},
    },
    {
        {"View > Zoom All and fit to View", {"view zoomed in"}},
        {"View > Zoom By Window", {"film view off & a zoom rectangle dragged", "a zoom rectangle dragged"}},
        {"View > horizontal drag to the right >> increase W; drag down >> increase L, ESC>> exit",
         {"film view off & a window/level drag", "a window/level drag"}},
        {"View > Reset Projection for this View", {"projection rotated"}},
        {"View > Close All Views But This", {"after: View > New View"}},
        {"View > Tile", {"windows cascaded", "two documents & windows cascaded"}},
        {"View > Display All Volumes and their projections", {"windows cascaded", "two documents & windows cascaded"}},
        {"View > Reset DocDisplay Clock", {"then: View > Show DocDisplay Clock"}},
        {"Edit > Cancel", {"film view off & polyline being drawn"}},
        {"Edit > Selection Tool", {"film view off & polyline clicked & polyline tool chosen & a click beside the objects"}},
        {"Edit > Edit drawing object properties", {"film view off & polyline clicked"}},
        {"Edit > Contour and Fill Properties...", {"film view off & polyline clicked"}},
        {"Edit > Erase", {"film view off & polyline clicked"}},
        {"Edit > Lock", {"film view off & polyline clicked"}},
        {"Edit > Pin", {"film view off & polyline clicked"}},
        {"Edit > Push Down", {"film view off & polyline clicked"}},
        {"Edit > Push To Bottom", {"film view off & polyline clicked"}},
        {"Edit > Insert spline point", {"film view off & spline traced & pointer on the selected polyline"}},
        {"Edit > Delete spline point", {"film view off & spline traced & pointer on a node of the selected polyline"}},
        {"Edit > Undo", {"film view off & ROI active & brush stroke"}},
        {"Edit > Redo", {"film view off & ROI active & brush stroke & after: Edit > Undo"}},
        {"Vector > Close Polyline", {"film view off & polyline being drawn"}},
        {"Vector > Finish Polyline", {"film view off & polyline being drawn"}},
        {"Vector > Remove Last Node", {"film view off & polyline being drawn"}},
        {"Vector > Construct vector ROI", {"film view off & a box drawn"}},
        {"Vector > Draw ellipse", {"film view off & a box drawn"}},
        {"Vector > Draw arc", {"film view off & a box drawn"}},
        {"Vector > Insert Polyline", {"film view off & nodes clicked"}},
        {"Vector > Rasterize All Splines", {"film view off & spline traced"}},
        {"Vector > Rasterize selected Vector entities", {"film view off & polyline clicked"}},
        {"Trace > Start MagTrace", {"film view off & t1 active & the edge traced"}},
        // The edges of the slice shown, on the image whose ball has the contrast the trace snaps to.
        {"Trace > Overlay Edges", {"film view off & t1 active"}},
        {"Trace > Copy selected spline (Alt+5)", {"film view off & polyline clicked & next slice"}},
        // The spline traced along the ball's edge, copied into the next slice, where the ball's edge
        // lies a little inside it: what the snap moves the copy's nodes onto.
        {"Trace > Copy from adjacent Slice and Snap", {"film view off & t1 active & spline traced & next slice"}},
        {"Trace > Snap selected spline to image (Any Direction : Alt+2)", {"film view off & t1 active & spline traced"}},
        {"Toolbar, accelerator and main-frame menu entries > Snap selected spline to image (Normal : Alt+3)",
         {"film view off & t1 active & spline traced"}},
        {"Measure > Polyline length", {"film view off & polyline drawn"}},
        {"Volume > Convert 2D Mosaic to Volume", {"mosaic image & typed: Number of images in the Mosaic = 8"}},
        // The user gives the uniform layer a value of its own: 0, the prompt's default, makes a layer of nothing.
        {"Volume > Insert Uniform Layer", {"typed: Uniform signal value = 100"}},
        {"Segment > EdgeWave-Live with Single Seed and Constraint ROI", {"isotropic document"}},
        {"ROI > Volumetric profile curve", {"4D ROIs left and right & the program's curve windows & the curve windows put away"}},
        {"Measure > Generate Two Layer Joint Histogarm over optional ROI", {"two 3D volumes marked & typed: Number of bins = 64"}},
        {"File > DICOM > Split Multiframe DICOM file", {"file chosen: reach/multiframe"}},
        {"File > Open Single DICOM File", {"file chosen: files/dicom/IM1.dcm"}},
        {"File > DICOM > Minimize DICOM headers in Current Document", {"DICOM document"}},
        {"File > DICOM > De-identify document", {"DICOM document"}},
    },
});

// A box pressed from the centre of (6, 4) to that of (9, 11): taller than wide, so that its bounds
// along x and y are not each other's.
const bool tallBox = RegisterVariants({
    {
        inView("a tall box drawn", [](CDrawViewWidget* view, VARIANT_CONTEXT&) { return drawBox(view, 6, 4, 9, 11); },
               VARIANT_WHEN::After),
    },
    {},
    {},
});

}  // namespace

}  // namespace twk::sweep
