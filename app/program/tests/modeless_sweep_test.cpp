// The windows and view tools that keep a document, a layer set, a layer or a drawing object across
// the event loop, swept against every menu row. Each is opened the way the user opens it (its menu
// row, the properties command, its tool); with it open, every row of the document window runs in
// each document it works on, each row on fresh documents. Where a row removed or replaced a
// document, layer set, layer or drawing object that was there before it, every button, check box,
// slider and edit of the window is worked (the pointer and clicks in the view for a tool), its
// closing button last, before the events that follow the row are let run. While the row runs, at
// each deletion and in each of its progress pumps (which paint the window), the window may hold
// nothing the row deleted: the Layers panel's rows and set, the vector-ROI panel's vector ROI, the
// box tool's box, the trace tool's spline and maps, and EdgeWave Live's session (lost once what it
// works on went) are checked there, before the row's end refills them. Nothing may crash; under the address sanitizer a window that used what a row deleted is a
// use after free. After the row and after the window's work the documents' modified flag must
// follow what their files would hold, both ways (CommandSweep.h).
//
// The prompts take their defaults (DefaultAnswersUi); rows that end the program's run or run its
// automatic build test are left out. The sweep is one test per window (EdgeWave Live's one per
// document); ctest runs each on its own. The windows are small: their painting is most of the time.
// Beside the sweep, the faults it stands for, each under its own row: the profile of a replaced
// layer, the trace tool's maps, the box tool's box.
//
// EdgeWave Live's parts also check, after every row, that its window shows the session's values
// and the volume of what Accept would add, again after its field lost the focus to a main-window
// menu opened and closed (rows that removed nothing), and that once the session ended (the window
// worked, or its Cancel) neither the window nor the cropped document is left.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMenu>
#include <QMenuBar>
#include <QMdiSubWindow>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ChildFrame.h"
#include "ColumnTreeCtrl.h"
#include "CommandSweep.h"
#include "CommandTable.h"
#include "DlgLayerCtrl.h"
#include "DlgMotionProfile.h"
#include "DlgVROI.h"
#include "DocHooks.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawTool.h"
#include "DrawView.h"
#include "DrawViewWidget.h"
#include "EdgeWaveLive.h"
#include "EdgeWaveLiveDialog.h"
#include "MainFrame.h"
#include "OperationsTestKit.h"
#include "PanelSlots.h"
#include "PresetSnapshot.h"
#include "ShellQtTestKit.h"
#include "TwkUi.h"
#include "VectorRois.h"
#include "roi/RoiComponents.h"

using namespace twk::shelltest;

namespace {

// Every prompt takes its default: a message its first button (a save question No, so that nothing
// is written), a value prompt the values it holds, a picker nothing.
class DefaultAnswersUi : public twk::Ui {
 public:
  int messageBox(const CString&, const CString&, unsigned type) override {
    switch (type & 0xF) {
      case MB_YESNOCANCEL: return IDNO;
      case MB_YESNO: return IDYES;
      case MB_ABORTRETRYIGNORE: return IDIGNORE;
      case MB_RETRYCANCEL: return IDCANCEL;
      default: return IDOK;
    }
  }
  int threeButtons(const CString&, const CString&, const CString&, const CString&, const CString&) override {
    return 0;
  }
  bool askValues(const CString&, std::vector<twk::PromptField>&) override { return true; }
  bool openFileName(const twk::FileRequest&, CString&) override { return false; }
  bool openFileNames(const twk::FileRequest&, std::vector<CString>&) override { return false; }
  bool saveFileName(const twk::FileRequest&, CString&) override { return false; }
  bool folderName(const CString&, const CString&, CString&) override { return false; }
  void setStatusText(const CString&) override {}
  void setProgress(int) override {}
  void pumpEvents() override {}
  bool showTextFile(const CString&) override { return true; }
};

// 20 x 20 x 18 voxels at 1 mm: a ball of radius 4 (100) inside a blanket ball of radius 7 (20).
CVol* ballVolume(FRMTYPE type, const wchar_t* name) {
  return blanketBallVolume(type, name, DIM3D{20, 20, 18, 1}, {10, 9, 8}, 4, 7);
}

// 12 x 12 x 6 voxels, 4 time points at 0, 10, 20, 30 s: the ball's signal rises with time.
CVol* dynamicVolume() {
  CVol* vol = twk::optest::makeVolume(FRM_INT, 16, DIM3D{12, 12, 6, 4}, [](int x, int y, int z, int t) {
    const double dx = x - 6, dy = y - 6, dz = z - 3;
    return dx * dx + dy * dy + dz * dz <= 9 ? 50.0 + 10.0 * t : 10.0;
  }, L"/data/dynamic.nii");
  return vol;
}

CVol* dynamicRoi() {
  return twk::optest::makeVolume(FRM_ROI, 1, DIM3D{12, 12, 6, 1}, [](int x, int y, int z, int) {
    return x >= 4 && x < 9 && y >= 4 && y < 9 && z >= 2 && z < 5 ? 1.0 : 0.0;
  }, L"/data/dynamic_roi.nii");
}

enum class Window { EdgeWaveLive, LayersPanel, VectorRoiPanel, CurveBrowser, MotionProfile, TraceTool, BoxTool };

// The program offscreen with the prompts taking their defaults, and the windows opened on fresh
// documents as the user opens them.
class ProgramWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    installed_ = std::make_unique<twk::ScopedUi>(ui_);
    ASSERT_TRUE(startApp(drawApp_, scratch("modeless_windows")));
    // The program's own windows, which headless start-up leaves out.
    TW_InstallEdgeWaveLiveDialog();
    frame_ = drawApp_.MainFrame();
    frame_->resize(360, 300);
    frame_->show();
    // A short live range; no nonuniformity correction (each Process would correct the crop again);
    // the trace tool keeps the maps of the slice it traces.
    g_EWLParms.correctNonuniformity = 0;
    g_EWLParms.peelSteps = 3;
    g_EWLParms.edgeSteps = 3;
    g_MagTraceParms.wholeSliceMaps = 1;
    TW_EditOptions().autoTile = 0;
    g_CurrentTool = 0;
    // A Qt window opened modally (a dialog that has no headless form) is cancelled as it shows.
    modalWatch_ = new QTimer(frame_);
    QObject::connect(modalWatch_, &QTimer::timeout, [] {
      if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
    });
    modalWatch_->start(10);
  }
  void TearDown() override {
    closeEverything();
    TW_RemoveEdgeWaveLiveDialog();
    frame_->close();
    g_CurrentTool = 0;
  }

  static void settle() {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void closeEverything() {
    settle();
    drawApp_.CloseAllDocuments(false);
    settle();
    frame_->ReleasePanels();
    settle();
    g_CurrentTool = 0;
  }

  // The document in a window that shows one slice (the trace tool refuses the film view), its set
  // at world (0, 0, W, H) mm.
  CDrawView* show(CDrawDoc* doc) {
    CDrawSet* set = doc->GetActiveSet();
    const CVol* base = set->GetBaseVol();
    set->position = DRECT{0, 0, base->W() * base->Vx(), base->H() * base->Vy()};
    for (int i = 0; i < set->NumLayers(); ++i) set->GetLayer(i)->position = set->position;
    CDrawView* view = drawApp_.CreateDocumentView(doc);
    if (CChildFrame* child = CChildFrame::OfView(view)) {
      child->showNormal();
      child->resize(150, 130);
      QApplication::processEvents();
      if (VA_VOLPROJ* p = view->GetProjection()) p->filmView = 0;
      child->ViewWidget()->ZoomAll();
      child->ViewWidget()->OnActivateView(true);
    }
    return view;
  }
  void activate(CDrawDoc* doc) {
    twk::shelltest::activateWindowOf(frame_, doc);
  }
  static CDrawViewWidget* widgetOf(CDrawDoc* doc) {
    CChildFrame* child = doc ? CChildFrame::OfView(doc->GetActiveOrFirstView()) : nullptr;
    return child ? child->ViewWidget() : nullptr;
  }
  bool dispatch(const char* group, const char* path, CDrawDoc* doc) {
    const int id = twk::optest::rowId(group, path);
    activate(doc);
    return id && TW_DispatchCommand(id, doc->GetActiveOrFirstView());
  }

  static void mouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(at), QPointF(w->mapToGlobal(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
  }
  static void click(QWidget* w, QPoint at) {
    mouse(w, QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton);
    mouse(w, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    mouse(w, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
  }
  static QPoint centre(QWidget* w) { return w->rect().center(); }

  // The documents of a window and the window itself, made afresh for every row.
  struct Opened {
    std::vector<CDrawDoc*> docs;  // the documents the rows run in
    QPointer<QWidget> window;     // null for the tools (their window is the view)
  };

  // The ball document: volume, blanket ROI (marked, opacity 20) and one seed box at the ball's centre.
  CDrawDoc* ballDocument() {
    auto* doc = new CDrawDoc;
    doc->SetTitle(L"ball");
    addSet(doc, {makeLayer(ballVolume(FRM_INT, L"/data/ball.nii")),
                 makeLayer(ballVolume(FRM_ROI, L"/data/blanket.nii"), 20)});
    show(doc);
    const double box[6] = {9, 8, 7, 12, 11, 10};
    TW_CreateVectRoiFromLabel(doc->GetActiveSet(), box, 0, 0, "seed");
    return doc;
  }
  CDrawDoc* dynamicDocument() {
    auto* doc = new CDrawDoc;
    doc->SetTitle(L"dynamic");
    addSet(doc, {makeLayer(dynamicVolume()), makeLayer(dynamicRoi(), 20)});
    show(doc);
    return doc;
  }

  Opened open(Window w) {
    Opened o;
    switch (w) {
      case Window::EdgeWaveLive: {
        CDrawDoc* source = ballDocument();
        dispatch("Segment", "EdgeWave-Live with Single Seed and Constraint ROI", source);
        o.window = TW_PanelInSlot(0);
        o.docs = {source};
        for (CDrawDoc* doc : TW_GetAllDocuments())
          if (doc != source) o.docs.push_back(doc);
        break;
      }
      case Window::LayersPanel:
      case Window::VectorRoiPanel: {
        CDrawDoc* doc = ballDocument();
        CDrawSet* set = doc->GetActiveSet();
        CDrawObj* chosen = set;
        if (w == Window::VectorRoiPanel) chosen = TW_CollectVectRoiObjects(set).front();
        doc->SetSelection({chosen});
        dispatch("Edit", "Edit drawing object properties", doc);
        o.window = TW_PanelInSlot(w == Window::LayersPanel ? 2 : 3);
        o.docs = {doc};
        break;
      }
      case Window::CurveBrowser:
      case Window::MotionProfile: {
        CDrawDoc* doc = dynamicDocument();
        if (w == Window::CurveBrowser)
          dispatch("Toolbar, accelerator and main-frame menu entries", "Voxel Time Activity Curve Browser", doc);
        else
          dispatch("Measure", "Motion Profile Diagram", doc);
        o.window = TW_PanelInSlot(w == Window::CurveBrowser ? 1 : 4);
        o.docs = {doc};
        // The pointer over the view feeds it.
        if (CDrawViewWidget* view = widgetOf(doc)) mouse(view, QEvent::MouseMove, centre(view), Qt::NoButton, Qt::NoButton);
        break;
      }
      case Window::TraceTool:
      case Window::BoxTool: {
        CDrawDoc* doc = ballDocument();
        o.docs = {doc};
        if (w == Window::TraceTool) dispatch("Trace", "Start MagTrace", doc);
        else dispatch("Vector", "Construct vector ROI", doc);
        // A spline begun (its maps computed), or a box's first corner set.
        if (CDrawViewWidget* view = widgetOf(doc)) click(view, centre(view));
        break;
      }
    }
    settle();
    return o;
  }

  bool opened(Window w, const Opened& o) const {
    if (w == Window::TraceTool) return g_CurrentTool == 11;
    if (w == Window::BoxTool) return g_CurrentTool == 2;
    return !o.window.isNull();
  }

  // Everything of the window a user can work, its closing buttons last (closingOnly: its closing
  // buttons alone, as the user's first step after the row); for a tool, the pointer and clicks in the
  // view, then Esc (closingOnly: Esc). The window may go at any step.
  void workWindow(Window w, const Opened& o, bool closingOnly) {
    if (w == Window::TraceTool || w == Window::BoxTool) {
      for (CDrawDoc* doc : o.docs) {
        if (!TW_IsDocumentOpen(doc)) continue;
        QPointer<CDrawViewWidget> view = widgetOf(doc);
        if (!view) continue;
        if (!closingOnly) {
          const QPoint at = centre(view) + QPoint(12, 9);
          mouse(view, QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton);
          click(view, at);
        }
        if (view && !closingOnly) click(view, centre(view) - QPoint(10, 4));
        if (view) {
          QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
          QApplication::sendEvent(view, &esc);
        }
      }
      return;
    }
    QPointer<QWidget> window = o.window;
    if (!window) return;
    const QStringList closing = {QStringLiteral("OK"), QStringLiteral("Cancel"), QStringLiteral("Accept"),
                                 QStringLiteral("Close")};
    std::vector<QPointer<QAbstractButton>> buttons, closers;
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
      (closing.contains(b->text().remove(QLatin1Char('&'))) ? closers : buttons).emplace_back(b);
    // Accept before Cancel: the one that writes into the documents.
    const auto close = [&] {
      for (const QString& text : {QStringLiteral("Accept"), QStringLiteral("OK"), QStringLiteral("Close"),
                                  QStringLiteral("Cancel")})
        for (const auto& b : closers)
          if (window && b && b->isEnabled() && b->text().remove(QLatin1Char('&')) == text) b->click();
    };
    if (closingOnly) {
      close();
      return;
    }
    // The pointer over the views of its documents first (the curve panels follow it).
    for (CDrawDoc* doc : o.docs)
      if (TW_IsDocumentOpen(doc))
        if (CDrawViewWidget* view = widgetOf(doc)) mouse(view, QEvent::MouseMove, centre(view), Qt::NoButton, Qt::NoButton);
    if (!window) return;
    if (auto* panel = qobject_cast<CDlgLayerCtrl*>(window.data())) {
      // Each row: a click, its check box, Ctrl+double click (to the ROI's middle slice); a drag.
      for (int i = 0; window && i < panel->Tree()->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = panel->Tree()->topLevelItem(i);
        panel->OnItemClicked(item);
        if (window && i < panel->Tree()->topLevelItemCount()) panel->OnCheckToggled(panel->Tree()->topLevelItem(i), true);
        if (window && i < panel->Tree()->topLevelItemCount()) panel->OnItemDoubleClicked(panel->Tree()->topLevelItem(i), true);
      }
      if (window && panel->Tree()->topLevelItemCount() > 0) {
        panel->BeginDrag(panel->Tree()->topLevelItem(0));
        panel->DropOnTree(nullptr);
      }
    }
    std::vector<QPointer<QSlider>> sliders;
    for (QSlider* s : window->findChildren<QSlider*>()) sliders.emplace_back(s);
    std::vector<QPointer<QLineEdit>> edits;
    for (QLineEdit* e : window->findChildren<QLineEdit*>()) edits.emplace_back(e);
    for (const auto& b : buttons)
      if (window && b && b->isEnabled()) b->click();
    for (const auto& s : sliders)
      if (window && s && s->isEnabled()) s->setValue((s->minimum() + s->maximum() + 1) / 2);
    for (const auto& e : edits)
      if (window && e && e->isEnabled()) emit e->editingFinished();
    close();
  }

  DefaultAnswersUi ui_;
  std::unique_ptr<twk::ScopedUi> installed_;
  twk::testing::PresetSnapshot presets_;
  CDrawApp drawApp_;
  CMainFrame* frame_ = nullptr;
  QTimer* modalWatch_ = nullptr;
};

// The motion profile keeps copies of the marked 4D layers it shows. A row that replaces such a
// layer's volume ("Extract Arterial and Equilibrium phase" keeps two of its four time points) drops
// them: the pointer's next move over the view shows the profile of the two that are left.
TEST_F(ProgramWindows, TheMotionProfileOfAReplacedLayerIsMadeAnew) {
  const Opened o = open(Window::MotionProfile);
  CDlgMotionProfile* profile = TW_MotionProfileDialog();
  ASSERT_NE(profile, nullptr);
  ASSERT_EQ(profile->Dims().t, 4);
  CDrawDoc* doc = o.docs[0];
  ASSERT_TRUE(dispatch("Workflows", "PALVEN2D > Extract Arterial and Equilibrium phase", doc));
  ASSERT_EQ(doc->GetActiveSet()->GetBaseVol()->T(), 2);
  CDrawViewWidget* view = widgetOf(doc);
  mouse(view, QEvent::MouseMove, centre(view) + QPoint(3, 2), Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(profile->Dims().t, 2);
  EXPECT_EQ(profile->Dims().w, 12);
}

// The trace tool keeps the edge maps of the slice it traces, keyed by the frame's address. A row
// that replaces the traced layer's volume takes the maps with the old frame, before another frame
// can take its address and be traced with the old image's edges; tracing goes on over the new one.
TEST_F(ProgramWindows, TheTraceToolDropsTheMapsOfAReplacedVolume) {
  CDrawDoc* doc = dynamicDocument();
  ASSERT_TRUE(dispatch("Trace", "Start MagTrace", doc));
  ASSERT_EQ(g_CurrentTool, 11);
  CDrawViewWidget* view = widgetOf(doc);
  click(view, centre(view));
  const CMagtraceTool* tool = TW_MagtraceTool();
  ASSERT_NE(tool->maps.frame, nullptr);
  EXPECT_EQ(tool->maps.frame, doc->GetActiveSet()->GetBaseVol()->frame);
  ASSERT_TRUE(dispatch("Workflows", "PALVEN2D > Extract Arterial and Equilibrium phase", doc));
  EXPECT_EQ(tool->maps.frame, nullptr);
  click(view, centre(view) + QPoint(6, 4));
  EXPECT_EQ(tool->maps.frame, doc->GetActiveSet()->GetBaseVol()->frame);
}

// The box tool holds the vector-ROI box being drawn between its two clicks. A row that deletes it
// meanwhile ("Delete All Vector ROIs"): the tool lets go of it, and the next click begins a new box
// instead of fixing the deleted one; Esc takes the new box away again.
TEST_F(ProgramWindows, TheBoxToolLetsGoOfABoxARowDeleted) {
  CDrawDoc* doc = ballDocument();
  ASSERT_TRUE(dispatch("Vector", "Construct vector ROI", doc));
  ASSERT_EQ(g_CurrentTool, 2);
  CDrawViewWidget* view = widgetOf(doc);
  const size_t objects = doc->objects.size();  // the set and the seed
  click(view, centre(view));
  ASSERT_EQ(doc->objects.size(), objects + 1);
  ASSERT_TRUE(dispatch("Vector", "Delete All Vector ROIs", doc));
  ASSERT_EQ(doc->objects.size(), objects - 1);
  ASSERT_EQ(g_CurrentTool, 2);
  click(view, centre(view) + QPoint(12, 9));
  EXPECT_EQ(doc->objects.size(), objects);
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(view, &esc);
  EXPECT_EQ(doc->objects.size(), objects - 1);
}

// One part of the sweep: a window and the document its rows run in (EdgeWave Live's source or its
// cropped document).
struct SWEEP_PART {
  const char* name;
  Window window;
  size_t target;
};

// gtest names a part by its name (not by its bytes).
void PrintTo(const SWEEP_PART& part, std::ostream* out) { *out << part.name; }

class ModelessSweep : public ProgramWindows, public ::testing::WithParamInterface<SWEEP_PART> {
 protected:
  // The document rows a user reaches from a document window, but those that end the program's run
  // or run its automatic build test (which starts by closing every document, then runs for minutes).
  static std::vector<const TW_COMMAND_ROW*> sweptRows() {
    std::vector<const TW_COMMAND_ROW*> rows;
    for (const TW_COMMAND_ROW* row : TW_CommandRows()) {
      if (row->family == TW_UPDATE_HANDLER || !*row->operation) continue;
      if (row->menus != 0 && !(row->menus & TW_DOCUMENT_MENU)) continue;
      const std::string op = row->operation;
      if (op == "ABT_RunAutomaticBuildTest" || op == "CMainFrame::OnAppExit" || op == "CMainFrame::OnClose") continue;
      rows.push_back(row);
    }
    return rows;
  }

  // Runs the rows with the window open, each on fresh documents. After a row that removed or
  // replaced something that was there before it the window is worked, and the row runs once more
  // on fresh documents for the window's closing buttons alone (Accept, with what the window holds
  // as the row left it).
  void sweep(const SWEEP_PART& part) {
    int ran = 0;
    std::set<std::string> removers;
    for (const TW_COMMAND_ROW* row : sweptRows())
      for (const bool closingOnly : {false, true}) {
        if (!runRow(part, row, closingOnly, &ran)) break;
        removers.insert(TW_RowMenuPath(row));
      }
    for (const std::string& r : removers) std::printf("removes or replaces: %s\n", r.c_str());
    std::printf("%d rows ran, %zu removed or replaced something\n", ran, removers.size());
    // The part reached rows it is about.
    EXPECT_FALSE(removers.empty());
  }

  // The window or tool while the row runs, at each deletion and in the row's pumps: it holds
  // nothing the row deleted (it learns of a deletion at once; the row refills it only as it ends).
  // The Layers panel's rows, which hold their layers, and its set; the vector-ROI panel's vector ROI;
  // the box tool's box and the trace tool's spline and the layer of its maps; EdgeWave Live's session,
  // lost once a set or blanket layer it works on went (sessionParts). The curve browser keeps copies
  // of its curves, the motion profile only compares the layers it copied: they hold nothing to check.
  static void checkWhileRunning(const SWEEP_PART& part, const Opened& o, const std::set<const void*>& deleted,
                                const std::set<const void*>& sessionParts, const TW_COMMAND_ROW* row) {
    const std::string during = std::string("while ") + TW_RowMenuPath(row) + " ran, ";
    switch (part.window) {
      case Window::LayersPanel: {
        auto* panel = qobject_cast<CDlgLayerCtrl*>(o.window.data());
        if (!panel) return;
        if (deleted.count(panel->Set())) ADD_FAILURE() << during << "the Layers panel held its deleted layer set";
        for (int i = 0; i < panel->Tree()->topLevelItemCount(); ++i)
          if (deleted.count(panel->LayerOfRow(panel->Tree()->topLevelItem(i))))
            ADD_FAILURE() << during << "the Layers panel showed a layer the row had deleted (row " << i << ")";
        return;
      }
      case Window::VectorRoiPanel:
        if (auto* panel = qobject_cast<CDlgVROI*>(o.window.data()); panel && deleted.count(panel->Object()))
          ADD_FAILURE() << during << "the vector-ROI panel held the vector ROI the row had deleted";
        return;
      case Window::BoxTool:
        if (auto* tool = dynamic_cast<CRectTool*>(CDrawTool::FindTool(2)); tool && deleted.count(tool->object))
          ADD_FAILURE() << during << "the box tool held the box the row had deleted";
        return;
      case Window::TraceTool:
        if (CMagtraceTool* tool = TW_MagtraceTool()) {
          if (deleted.count(tool->poly)) ADD_FAILURE() << during << "the trace tool held the spline the row had deleted";
          if (deleted.count(tool->mapsLayer)) ADD_FAILURE() << during << "the trace tool kept the maps of a layer the row had deleted";
        }
        return;
      case Window::EdgeWaveLive:
        if (auto* window = dynamic_cast<CEdgeWaveLiveDialog*>(o.window.data())) {
          const CEdgeWaveLiveSession& s = window->Session();
          if (s.Finished() || s.Lost()) return;
          for (const void* held : sessionParts)
            if (deleted.count(held)) ADD_FAILURE() << during << "EdgeWave Live's session went on after a set or blanket it works on was deleted";
        }
        return;
      case Window::CurveBrowser:
      case Window::MotionProfile: return;
    }
  }

  // One run of a row on fresh documents with the window open; true when it removed or replaced
  // something, and the window was worked.
  bool runRow(const SWEEP_PART& part, const TW_COMMAND_ROW* row, bool closingOnly, int* ran) {
    twk::testing::PresetSnapshot presets;
    const Opened o = open(part.window);
    if (!opened(part.window, o) || o.docs.size() <= part.target) {
      ADD_FAILURE() << "the window did not open (row " << TW_RowMenuPath(row) << ")";
      closeEverything();
      return false;
    }
    CDrawDoc* doc = o.docs[part.target];
    CDrawView* view = doc->GetActiveOrFirstView();
    // What is there before the row: the documents, their objects and the sets' layers (a vector
    // ROI's entries are the rectangles of its last drawing, made anew at every drawing).
    std::set<const void*> before;
    for (CDrawDoc* d : TW_GetAllDocuments()) {
      before.insert(d);
      for (CDrawObj* obj : d->objects) {
        before.insert(obj);
        if (obj->kind == DRAWOBJ_SET)
          for (int i = 0; i < static_cast<CDrawSet*>(obj)->NumLayers(); ++i)
            before.insert(static_cast<CDrawSet*>(obj)->GetLayer(i));
      }
    }
    const bool live = part.window == Window::EdgeWaveLive;
    const std::string path = TW_RowMenuPath(row);
    // What EdgeWave Live's session works on: the source set and its blanket, the cropped document's set.
    std::set<const void*> sessionParts;
    if (live) {
      if (CDrawSet* source = o.docs.front()->GetActiveSet()) {
        sessionParts.insert(source);
        if (source->NumLayers() > 1) sessionParts.insert(source->GetLayer(1));
      }
      if (o.docs.size() > 1)
        if (CDrawSet* cropped = o.docs.back()->GetActiveSet()) sessionParts.insert(cropped);
    }
    // EdgeWave Live's cropped document closing, whenever it comes (its address may be taken later).
    bool croppedClosed = false;
    CDrawDoc* const croppedDoc = o.docs.back();
    // The modified flag against what the files would hold, both ways, from documents as saved (but
    // the live session's cropped document, whose flag its session's questions go by).
    for (CDrawDoc* d : TW_GetAllDocuments())
      if (!live || d != croppedDoc) d->SetModifiedFlag(false);
    std::vector<twk::sweep::DOC_PRINT> printed = twk::sweep::PrintDocuments(TW_GetAllDocuments());
    const auto checkFlags = [&](const std::string& step, int rowId) {
      for (const twk::sweep::CHANGE& c : twk::sweep::CompareDocuments(printed, twk::sweep::PrintDocuments(TW_GetAllDocuments())))
        if (twk::sweep::FlagFault(twk::sweep::ChangeName(c.kind), rowId))
          ADD_FAILURE() << part.name << ", " << step << ": " << twk::sweep::ChangeName(c.kind) << ": " << c.where;
      printed = twk::sweep::PrintDocuments(TW_GetAllDocuments());
    };
    const int cropped = TW_WatchDocumentClosing([&](CDrawDoc* d) { croppedClosed = croppedClosed || d == croppedDoc; });
    bool removed = false;
    // What the row deleted so far, and whether the window has been painted in a pump since.
    std::set<const void*> deleted;
    bool unpainted = false;
    // Told after the window's own watch (watchers are told in the order they began), while the row
    // runs and before its end refills the window: the window holds nothing the row deleted.
    const int objects = TW_WatchObjectRemoval([&](const CDrawObj* obj, TW_OBJECT_REMOVAL how) {
      removed = removed || before.count(obj);
      if (how != TW_OBJECT_REMOVAL::Deleted) return;
      deleted.insert(obj);
      unpainted = true;
      checkWhileRunning(part, o, deleted, sessionParts, row);
    });
    const int documents = TW_WatchDocumentClosing([&](CDrawDoc* d) { removed = removed || before.count(d); });
    // The row's progress pumps dispatch the window's paint and timers while it runs: there the
    // window is painted after each deletion.
    QTimer pump;
    pump.setInterval(0);
    QObject::connect(&pump, &QTimer::timeout, [&] {
      if (!unpainted) return;
      unpainted = false;
      checkWhileRunning(part, o, deleted, sessionParts, row);
      if (o.window) o.window->repaint();
    });
    pump.start();
    activate(doc);
    const bool run = TW_CommandEnabled(row->id, view) && TW_DispatchCommand(row->id, view);
    pump.stop();
    if (!closingOnly) *ran += run;
    TW_UnwatchObjectRemoval(objects);
    TW_UnwatchDocumentClosing(documents);
    // Before the events that follow the row.
    if (live) checkLiveWindow(o, path + ", after the row");
    checkFlags(path, row->id);
    if (removed) {
      workWindow(part.window, o, closingOnly);
      checkFlags("the window worked after " + path, 0);
    } else if (live && !closingOnly) {
      const LIVE_STATE held = liveState(o);
      liveMenuRoundTrip(o);
      checkLiveWindow(o, path + ", after a menu opened and closed");
      // A field the user did not change keeps the session's value, and the result stays.
      EXPECT_TRUE(liveState(o) == held) << path << ", after a menu opened and closed";
      // Ended by its own Cancel (No to the cropped document's question).
      if (auto* window = dynamic_cast<CEdgeWaveLiveDialog*>(o.window.data())) window->Button(QStringLiteral("Cancel"))->click();
    }
    if (live) checkLiveEnded(o, path, croppedClosed);
    TW_UnwatchDocumentClosing(cropped);
    closeEverything();
    return removed;
  }

  // EdgeWave Live's window against its session, while the session runs: the fields show its values
  // (to 0.01), the volume text is the session's and that of what Accept would add (the live ROI's
  // voxels at 1 mm: the cropped document is the working crop), and Accept is offered with a result.
  static void checkLiveWindow(const Opened& o, const std::string& when) {
    auto* window = dynamic_cast<CEdgeWaveLiveDialog*>(o.window.data());
    if (!window) return;
    const CEdgeWaveLiveSession& s = window->Session();
    if (s.Finished() || s.Lost()) return;
    SCOPED_TRACE(when);
    using F = CEdgeWaveLiveSession::Field;
    for (F f : {F::SiLow, F::SiHigh, F::Peel, F::GrowFactor, F::EdgeThreshold})
      EXPECT_EQ(window->Edit(f)->text().toStdWString(), FmtStr(L"%.2lf", s.FieldValue(f)).wstr()) << int(f);
    EXPECT_EQ(window->VolumeLabel()->text().toStdWString(), s.VolumeText().wstr());
    const CVol* live = s.LiveRoi();
    int64_t voxels = 0;
    if (live) {
      EXPECT_TRUE(VA_RoiNumVox(live->frame, 0, -1, &voxels));
    }
    EXPECT_EQ(s.VolumeText(), live ? FmtStr(L"%8.2lf cm3", double(voxels) * 0.001) : CString());
    EXPECT_EQ(window->Button(QStringLiteral("Accept"))->isEnabled(), live != nullptr);
  }

  // What EdgeWave Live's session holds: its values, its live ROI and the volume text.
  struct LIVE_STATE {
    std::vector<double> values;
    const CVol* live = nullptr;
    CString volume;
    bool operator==(const LIVE_STATE& o) const { return values == o.values && live == o.live && volume == o.volume; }
  };
  static LIVE_STATE liveState(const Opened& o) {
    LIVE_STATE state;
    auto* window = dynamic_cast<CEdgeWaveLiveDialog*>(o.window.data());
    if (!window) return state;
    const CEdgeWaveLiveSession& s = window->Session();
    using F = CEdgeWaveLiveSession::Field;
    for (F f : {F::SiLow, F::SiHigh, F::Peel, F::GrowFactor, F::EdgeThreshold}) state.values.push_back(s.FieldValue(f));
    state.live = s.LiveRoi();
    state.volume = s.VolumeText();
    return state;
  }

  // The user's focus in "SI low", a main-window menu opened and closed without a choice (Esc), then
  // back in the live window.
  void liveMenuRoundTrip(const Opened& o) {
    auto* window = dynamic_cast<CEdgeWaveLiveDialog*>(o.window.data());
    if (!window || window->Session().Finished() || window->Session().Lost()) return;
    QPointer<QWidget> alive(window);
    window->activateWindow();
    settle();
    if (!alive) return;
    window->Edit(CEdgeWaveLiveSession::Field::SiLow)->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(twk::shelltest::lookIntoAMenu(frame_, [this] { settle(); }));
    if (alive) window->activateWindow();
    settle();
  }

  // The session ended with the row or the window's buttons: the window is gone, and the cropped
  // document with it (the save questions answer No).
  void checkLiveEnded(const Opened& o, const std::string& row, const bool& croppedClosed) {
    settle();
    SCOPED_TRACE(row + ", once the session ended");
    EXPECT_TRUE(o.window.isNull());
    EXPECT_FALSE(TW_AnyPanelSlotInUse());
    EXPECT_TRUE(croppedClosed);
  }
};

TEST_P(ModelessSweep, EveryRowThatRemovesSomethingThenEveryControl) { sweep(GetParam()); }

// The names are the ctest shards' filters (app/program/CMakeLists.txt).
INSTANTIATE_TEST_SUITE_P(Windows, ModelessSweep,
                         ::testing::Values(SWEEP_PART{"EdgeWaveLiveSource", Window::EdgeWaveLive, 0},
                                           SWEEP_PART{"EdgeWaveLiveCropped", Window::EdgeWaveLive, 1},
                                           SWEEP_PART{"LayersPanel", Window::LayersPanel, 0},
                                           SWEEP_PART{"VectorRoiPanel", Window::VectorRoiPanel, 0},
                                           SWEEP_PART{"CurveBrowser", Window::CurveBrowser, 0},
                                           SWEEP_PART{"MotionProfile", Window::MotionProfile, 0},
                                           SWEEP_PART{"TraceTool", Window::TraceTool, 0},
                                           SWEEP_PART{"BoxTool", Window::BoxTool, 0}),
                         [](const ::testing::TestParamInfo<SWEEP_PART>& part) { return part.param.name; });

}  // namespace
