// The sweep of the paths beyond the command table: every control of the Layers panel, a layer
// dragged onto another document's view, the View Filter and colour dialogs, the vector-ROI panel,
// the view's mouse and key tools and the Edit menu's order and undo rows, each worked through its
// real widget (clicks, keys and drags in the panel, the dialogs and the view) on documents of the
// command sweep's kind opened from their files: a series document (a 4D series, a volume, a marked
// and an unmarked ROI, two vector ROIs and a polyline) and a second document.
//
// Each path is judged by the digest of what the documents' files would hold (CommandSweep.h), both
// ways: a change left unmarked or a mark without a change fails, and so does a path that does not
// do what it stands for (a change where none is meant, none where one is). Then the program is
// closed as the user closes it, with Yes to every save question: the files of the changed documents
// hold the change when they are read again, the others were not asked about.
//
// Beside the sweep: Edit > Undo and Redo after each row of the command table that records an undo
// step, and the rows whose flag the issue of a document of one voxel shows.
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMdiArea>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BrushParms.h"
#include "ChildFrame.h"
#include "ColumnTreeCtrl.h"
#include "CommandSweep.h"
#include "CommandTable.h"
#include "DlgLayerCtrl.h"
#include "DlgVROI.h"
#include "DlgVolIntWin.h"
#include "DocumentDigest.h"
#include "DocumentFile.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawTool.h"
#include "DrawViewWidget.h"
#include "DrawVol.h"
#include "MainFrame.h"
#include "PresetSnapshot.h"
#include "ShellQtTestKit.h"
#include "SweepFixtures.h"
#include "SweepJudge.h"
#include "SweepMouse.h"
#include "Vol.h"
#include "VectorRois.h"

namespace fs = std::filesystem;
using namespace twk::sweep;

namespace {

// The sweep's UI with values typed into prompts of a given title (a name, a colour).
class PathUi : public SweepUi {
 public:
  using SweepUi::SweepUi;
  struct TYPED {
    std::string title;
    size_t field;
    double number;
    const wchar_t* text;  // null: the number
  };
  std::vector<TYPED> typed;

  // The box about protected health information before a save: "Save" (the document as it is).
  int threeButtons(const CString& text, const CString& caption, const CString& button0, const CString& button1,
                   const CString& button2) override {
    const int answer = SweepUi::threeButtons(text, caption, button0, button1, button2);
    return answer == 0 ? 1 : answer;
  }
  // Save pickers: the saved folder, under the name the picker offers, as a document (the picker's
  // document filter gives the extension).
  bool saveFileName(const twk::FileRequest& request, CString& path) override {
    if (!SweepUi::saveFileName(request, path)) return false;
    if (fs::path(path.toUtf8()).extension().empty()) path += L".twk";
    if (std::getenv("TWK_SWEEP_VERBOSE"))
      std::fprintf(stderr, "   saved as %s (offered %s)\n", path.toUtf8().c_str(), request.initialPath.toUtf8().c_str());
    return true;
  }
  bool askValues(const CString& title, std::vector<twk::PromptField>& fields) override {
    if (!SweepUi::askValues(title, fields)) return false;
    for (const TYPED& t : typed) {
      if (title.toUtf8() != t.title || t.field >= fields.size()) continue;
      if (t.text) fields[t.field].text = t.text;
      else fields[t.field].number = t.number;
    }
    return true;
  }
};

const TW_COMMAND_ROW* rowOf(const char* group, const char* path) {
  for (const TW_COMMAND_ROW* row : TW_CommandRows())
    if (std::string(row->group) == group && std::string(row->path) == path) return row;
  return nullptr;
}

const TW_COMMAND_ROW* rowOfOperation(const char* operation) {
  for (const TW_COMMAND_ROW* row : TW_CommandRows())
    if (std::string(row->operation) == operation && row->family != TW_UPDATE_HANDLER) return row;
  return nullptr;
}

// Runs `act` on the next modal window as soon as it shows (a dialog's exec waits for it).
void whenModal(const std::function<void(QWidget*)>& act) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      act(modal);
    }
  });
  timer->start(5);
}

// What a path stands for: a change of what the files hold, or none; a typed value may do either
// (the flag must follow what it did).
enum class MEANT { Change, NoChange, Either };
// The window a path works in, opened before it as the user opens it.
enum class WINDOW { None, Layers, VectorRoi };

struct CONTEXT;
struct PATH {
  const char* name;
  MEANT meant;
  WINDOW window;
  std::function<void(CONTEXT&)> setup;  // before the documents are saved and printed (may be null)
  std::function<void(CONTEXT&)> act;
};

struct CONTEXT {
  CMainFrame* frame = nullptr;
  CDrawDoc* series = nullptr;
  CDrawDoc* other = nullptr;
  CDrawViewWidget* seriesView = nullptr;
  CDrawViewWidget* otherView = nullptr;
  CDlgLayerCtrl* layers = nullptr;
  CDlgVROI* vectorRoi = nullptr;
  PathUi* ui = nullptr;

  CDrawSet* set() const { return series->GetActiveSet(); }
  CColumnTreeCtrl* tree() const { return layers->Tree(); }
  QTreeWidgetItem* row(int i) const { return tree()->topLevelItem(i); }
  QPoint rowPoint(int i) const {
    const QRect r = tree()->visualItemRect(row(i));
    return QPoint(r.left() + r.width() / 2, r.center().y());
  }
  void clickButton(int id) const { layers->Button(id)->click(); }
  CDrawSet* vectorRoiSet(const char* label) const {
    for (CDrawObj* o : series->objects)
      if (o->kind == DRAWOBJ_SET && static_cast<CDrawSet*>(o)->IsVectorRoi() &&
          std::string(static_cast<CDrawSet*>(o)->vroi->label) == label)
        return static_cast<CDrawSet*>(o);
    return nullptr;
  }
  CDrawPoly* polyline() const {
    for (CDrawObj* o : series->objects)
      if (o->kind == DRAWOBJ_POLY) return static_cast<CDrawPoly*>(o);
    return nullptr;
  }
  // The client point of a world point in the series view.
  QPoint clientOf(DPOINT world) const {
    const POINT2D p = seriesView->WorldToClientPoint(world);
    return QPoint(p.x, p.y);
  }
  // The client point of voxel (x, y) of the shown slice.
  QPoint voxel(double x, double y) const {
    const int slice = seriesView->GetProjection()->slice;
    const DRECT3D box{x, y, double(slice), x, y, double(slice)};
    DRECT world{};
    set()->VolBoxToWorldRect(seriesView, &box, slice, &world);
    return clientOf(DPOINT{(world.x0 + world.x1) / 2, (world.y0 + world.y1) / 2});
  }
  void trigger(int id) const {
    frame->UpdateCommandStates();
    if (QAction* a = frame->Action(id); a && a->isEnabled()) a->trigger();
    else ADD_FAILURE() << "command " << id << " is not enabled";
  }
  void triggerRow(const char* group, const char* path) const {
    const TW_COMMAND_ROW* row = rowOf(group, path);
    ASSERT_NE(row, nullptr) << group << " > " << path;
    trigger(row->id);
  }
  void select(CDrawObj* obj) const { series->SetSelection({obj}); }
  void setActive(int i) const { set()->SetActive(i); }
};

void settle() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// The program, its two documents' files and the runs of the paths.
class PathSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    twk::shelltest::app();
    root_ = twk::testing::testFolder("path_sweep");
    places_.files = root_ / "files";
    places_.source = places_.target = root_ / "cases";
    places_.output = root_ / "saved";
    for (const fs::path& p : {places_.files, places_.source, places_.output}) fs::create_directories(p);
    ui_ = std::make_unique<PathUi>(PLAN{}, places_);
    installed_ = std::make_unique<twk::ScopedUi>(*ui_);
    ASSERT_TRUE(twk::shelltest::startApp(drawApp_, twk::shelltest::programFolder("path_sweep_program")));
    frame_ = drawApp_.MainFrame();
    frame_->resize(800, 600);
    frame_->move(0, 0);
    frame_->show();
    TW_EditOptions().autoTile = 0;
    TW_EditOptions().imageOpenLayout = 1;
    TW_EditOptions().verifyModality = 0;
    g_CurrentTool = 0;
    // The documents as the command sweep has them, written to their files once.
    CDrawDoc* series = openDocument(drawApp_, L"series.twk", seriesPath(),
                                    {series4D(), volume3D(L"t1.nii"), ballRoi(), boxRoi(false)},
                                    {{{2, 2, 1, 7, 7, 4}, "lesion"}, {{9, 9, 3, 14, 14, 6}, "reference"}}, true);
    CDrawDoc* other = openDocument(drawApp_, L"other.twk", otherPath(), {volume3D(L"other.nii"), ballRoi()},
                                   {{{2, 2, 1, 7, 7, 4}, "lesion"}}, false);
    ASSERT_TRUE(series->Save(CString::fromUtf8(seriesPath().string()), nullptr, false, true, false));
    ASSERT_TRUE(other->Save(CString::fromUtf8(otherPath().string()), nullptr, false, true, false));
    drawApp_.CloseAllDocuments(false);
    settle();
    for (const fs::path& p : {seriesPath(), otherPath()}) fs::copy_file(p, root_ / ("pristine_" + p.filename().string()));
  }
  void TearDown() override {
    closeEverything();
    frame_->close();
    g_CurrentTool = 0;
  }

  fs::path seriesPath() const { return places_.files / "series.twk"; }
  fs::path otherPath() const { return places_.files / "other.twk"; }

  void closeEverything() {
    CloseEverything(drawApp_, frame_, places_);
    settle();
    g_CurrentTool = 0;
  }

  // The digest of the document a file holds, read as the program reads it.
  static uint64_t fileDigest(const fs::path& path) {
    if (!fs::exists(path)) return 0;
    std::unique_ptr<CDrawDoc> doc(TW_LoadDocumentNoView(CString::fromUtf8(path.string()), false));
    return doc ? twk::files::documentDigest(*doc).digest : 0;
  }

  // The document of the file in a window beside the other's, one slice shown.
  CDrawViewWidget* open(const fs::path& path, QRect place) {
    CDrawDoc* doc = drawApp_.OpenDocumentFile(CString::fromUtf8(path.string()));
    if (!doc || doc->Views().empty()) return nullptr;
    auto* view = dynamic_cast<CDrawViewWidget*>(doc->Views().front());
    CChildFrame* child = CChildFrame::OfView(view);
    child->showNormal();
    child->setGeometry(place);
    settle();
    if (VA_VOLPROJ* p = view->GetProjection()) {
      p->filmView = 0;
      p->slice = 4;
    }
    view->ZoomAll();
    return view;
  }

  CONTEXT openContext() {
    CONTEXT c;
    c.frame = frame_;
    c.ui = ui_.get();
    c.otherView = open(otherPath(), QRect(0, 0, 240, 240));
    c.seriesView = open(seriesPath(), QRect(250, 0, 320, 320));
    c.series = c.seriesView ? c.seriesView->GetDocument() : nullptr;
    c.other = c.otherView ? c.otherView->GetDocument() : nullptr;
    if (c.seriesView) {
      c.seriesView->OnActivateView(true);
      if (CChildFrame* child = CChildFrame::OfView(c.seriesView)) frame_->MdiArea()->setActiveSubWindow(child);
    }
    frame_->activateWindow();
    QApplication::setActiveWindow(frame_);
    return c;
  }

  void openWindow(CONTEXT& c, WINDOW window) {
    if (window == WINDOW::None) return;
    c.select(window == WINDOW::Layers ? static_cast<CDrawObj*>(c.set()) : c.vectorRoiSet("lesion"));
    c.triggerRow("Edit", "Edit drawing object properties");
    settle();
    if (window == WINDOW::Layers) {
      c.layers = TW_LayerPanel();
      // Below the views, over nothing a drop aims at.
      if (c.layers) c.layers->move(0, 380);
    } else {
      c.vectorRoi = TW_VectorRoiPanel();
    }
    settle();
  }

  // Runs one path; the failures come back as text.
  std::vector<std::string> runPath(const PATH& path) {
    std::vector<std::string> failures;
    auto fail = [&](const std::string& what) { failures.push_back(std::string(path.name) + ": " + what); };
    for (const fs::path& p : {seriesPath(), otherPath()})
      fs::copy_file(root_ / ("pristine_" + p.filename().string()), p, fs::copy_options::overwrite_existing);
    fs::remove_all(places_.output);
    fs::create_directories(places_.output);
    // A fresh UI for each path: the sweep's UI cancels everything after its limit of questions.
    installed_.reset();
    ui_ = std::make_unique<PathUi>(PLAN{}, places_);
    installed_ = std::make_unique<twk::ScopedUi>(*ui_);
    CONTEXT c = openContext();
    if (!c.series || !c.other) {
      fail("the documents did not open");
      closeEverything();
      return failures;
    }
    if (path.setup) {
      path.setup(c);
      settle();
      // What the setup made is the files' content the path starts from.
      for (CDrawDoc* doc : {c.series, c.other})
        if (doc->IsModified()) doc->Save(nullptr, doc->GetActiveOrFirstView(), false, true, false);
    }
    openWindow(c, path.window);
    if ((path.window == WINDOW::Layers && !c.layers) || (path.window == WINDOW::VectorRoi && !c.vectorRoi)) {
      fail("its window did not open");
      closeEverything();
      return failures;
    }
    settle();
    const uint64_t seriesFile = fileDigest(seriesPath()), otherFile = fileDigest(otherPath());
    const std::vector<CDrawDoc*> docs = {c.series, c.other};
    const std::vector<DOC_PRINT> before = PrintDocuments(docs);
    const size_t questionsBefore = ui_->questions.size(), messagesBefore = ui_->messages.size();
    path.act(c);
    settle();
    const std::vector<DOC_PRINT> after = PrintDocuments(docs);
    const std::vector<CHANGE> changes = CompareDocuments(before, after);
    // Judged as the command sweep judges a run (a typed value as its typed values): the flag both
    // ways, a layer of NaN voxels, a display window that is no number or of a width below 0, a result told
    // as no number.
    RUN_FACTS run;
    run.kind = path.meant == MEANT::Either ? RUN_KIND::Value : RUN_KIND::Full;
    run.state = "two documents";
    run.changes = changes;
    for (size_t m = messagesBefore; m < ui_->messages.size(); ++m)
      run.messages.push_back({ui_->messages[m], m < ui_->messageTypes.size() ? ui_->messageTypes[m] : 0u});
    for (const std::string& fault : JudgeRun(run)) fail(fault);
    bool changed[2] = {false, false};
    for (size_t i = 0; i < 2; ++i) changed[i] = before[i].digest != after[i].digest;
    if (path.meant == MEANT::Change && !changed[0] && !changed[1]) fail("changed nothing (the path did not do its step)");
    if (path.meant == MEANT::NoChange && (changed[0] || changed[1])) {
      std::string told;
      for (const CHANGE& ch : changes) told += std::string(ChangeName(ch.kind)) + " " + ch.where + "; ";
      fail("changed what a file would hold: " + told);
    }
    if (std::getenv("TWK_SWEEP_VERBOSE")) {
      std::fprintf(stderr, "== %s\n", path.name);
      for (size_t q = questionsBefore; q < ui_->questions.size(); ++q)
        std::fprintf(stderr, "   ? %s\n", ui_->questions[q].text.c_str());
      for (const CHANGE& ch : changes) std::fprintf(stderr, "   ~ %s: %s\n", ChangeName(ch.kind), ch.where.c_str());
    }

    // The program closed as the user closes it, Yes to every save question (the save picker gets
    // the saved folder): the changed documents' files hold their change, the others are not asked.
    const size_t asked = ui_->questions.size();
    frame_->close();
    settle();
    int saveQuestions = 0;
    for (size_t q = asked; q < ui_->questions.size(); ++q) {
      saveQuestions += ui_->questions[q].text == "Document was modified. Would you like to save it?";
      if (std::getenv("TWK_SWEEP_VERBOSE"))
        std::fprintf(stderr, "   at the close ? %s %s\n", KindName(ui_->questions[q].kind), ui_->questions[q].text.c_str());
    }
    if (std::getenv("TWK_SWEEP_VERBOSE"))
      for (const std::string& m : ui_->messages) std::fprintf(stderr, "   ! %s\n", m.c_str());
    const fs::path saved[2] = {places_.output / "series.twk", places_.output / "other.twk"};
    const uint64_t files[2] = {seriesFile, otherFile};
    for (size_t i = 0; i < 2; ++i) {
      const std::string title = i == 0 ? "series.twk" : "other.twk";
      if (changed[i] && !fs::exists(saved[i])) fail(title + ": its change was not saved at the program's close");
      if (changed[i] && fs::exists(saved[i]) && fileDigest(saved[i]) == files[i])
        fail(title + ": its file read again does not hold the change");
      if (!changed[i] && fs::exists(saved[i])) fail(title + ": saved at the program's close without a change");
    }
    if (saveQuestions != int(changed[0]) + int(changed[1]))
      fail("the close asked " + std::to_string(saveQuestions) + " save questions");
    closeEverything();
    return failures;
  }

  void sweep(const std::vector<PATH>& paths) {
    std::vector<std::string> failures;
    for (const PATH& p : paths) {
      const std::vector<std::string> f = runPath(p);
      failures.insert(failures.end(), f.begin(), f.end());
    }
    std::ostringstream report;
    for (const std::string& f : failures) report << "  " << f << "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures:\n" << report.str();
  }

  fs::path root_;
  PLACES places_;
  std::vector<std::shared_ptr<std::string>> names_;  // the names of paths made at run time
  std::unique_ptr<PathUi> ui_;
  std::unique_ptr<twk::ScopedUi> installed_;
  twk::testing::PresetSnapshot presets_{g_BrushParms};
  CDrawApp drawApp_;
  CMainFrame* frame_ = nullptr;
};

// Layer indices of the series document: the 4D series, the volume, the marked and the unmarked ROI.
constexpr int kSeries = 0, kVolume = 1, kRoi = 2, kUnmarkedRoi = 3;

TEST_F(PathSweep, LayersPanel) {
  const auto markRoisOnly = [](CONTEXT& c) {
    for (int i = 0; i < 4; ++i) c.set()->GetLayer(i)->SetMarked(i == kRoi || i == kUnmarkedRoi);
    c.series->SetModifiedFlag();
  };
  const auto activeRoi = [](CONTEXT& c) {
    c.setActive(kRoi);
    c.series->SetModifiedFlag();
  };
  const auto activeVolume = [](CONTEXT& c) {
    c.setActive(kVolume);
    c.series->SetModifiedFlag();
  };
  // The active layer's row (a press on another row makes its layer active) dropped on a view.
  const auto dropOn = [](CONTEXT& c, CDrawViewWidget* view) {
    QWidget* viewport = c.tree()->viewport();
    const QPoint from = c.rowPoint(c.set()->GetActive());
    mouse(viewport, QEvent::MouseMove, from, Qt::NoButton, Qt::NoButton);
    mouse(viewport, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    mouse(viewport, QEvent::MouseMove, from + QPoint(0, 12), Qt::NoButton, Qt::LeftButton);
    const QPoint target = view->mapToGlobal(view->rect().center());
    mouse(viewport, QEvent::MouseMove, viewport->mapFromGlobal(target), Qt::NoButton, Qt::LeftButton);
    mouse(viewport, QEvent::MouseButtonRelease, viewport->mapFromGlobal(target), Qt::LeftButton, Qt::NoButton);
  };
  const std::vector<PATH> paths = {
      {"Operation (Union of the two marked ROIs)", MEANT::Change, WINDOW::Layers, markRoisOnly,
       [](CONTEXT& c) { c.clickButton(IDC_LAYER_OPERATION); }},
      {"Mark\\Unmark All", MEANT::Change, WINDOW::Layers, nullptr, [](CONTEXT& c) { c.clickButton(IDC_LAYER_MARK_ALL); }},
      {"a row's check box", MEANT::Change, WINDOW::Layers, nullptr,
       [](CONTEXT& c) { click(c.tree()->viewport(), c.tree()->CheckBoxRect(c.row(kUnmarkedRoi)).center()); }},
      {"a click on another row (the active layer)", MEANT::Change, WINDOW::Layers, nullptr,
       [](CONTEXT& c) { click(c.tree()->viewport(), c.rowPoint(kVolume)); }},
      {"a click on the active row", MEANT::NoChange, WINDOW::Layers, nullptr,
       [](CONTEXT& c) { click(c.tree()->viewport(), c.rowPoint(c.set()->GetActive())); }},
      {"the opacity slider", MEANT::Change, WINDOW::Layers, nullptr,
       [](CONTEXT& c) { QTest::keyClick(c.layers->OpacitySlider(), Qt::Key_PageDown); }},
      {"the opacity slider applied to all ROIs", MEANT::Change, WINDOW::Layers, activeRoi,
       [](CONTEXT& c) {
         c.layers->ApplyToAllRois()->click();
         QTest::keyClick(c.layers->OpacitySlider(), Qt::Key_PageDown);
       }},
      {"the interlace mode", MEANT::Change, WINDOW::Layers, nullptr,
       [](CONTEXT& c) { QTest::keyClick(c.layers->InterlaceCombo(), Qt::Key_Down); }},
      {"the interlace cell slider", MEANT::Change, WINDOW::Layers, nullptr,
       [](CONTEXT& c) { QTest::keyClick(c.layers->InterlaceSlider(), Qt::Key_PageUp); }},
      {"Display unmarked layers (not kept by the file)", MEANT::NoChange, WINDOW::Layers, nullptr,
       [](CONTEXT& c) { c.layers->DisplayUnmarked()->click(); }},
      {"a rename by a double click", MEANT::Change, WINDOW::Layers, nullptr,
       [](CONTEXT& c) {
         c.ui->typed.push_back({"", 0, 0, L"renamed.nii"});
         doubleClick(c.tree()->viewport(), c.rowPoint(kVolume));
       }},
      {"a rename to the same name", MEANT::NoChange, WINDOW::Layers, activeVolume,
       [](CONTEXT& c) { doubleClick(c.tree()->viewport(), c.rowPoint(kVolume)); }},
      {"a row dragged onto another (reorder)", MEANT::Change, WINDOW::Layers,
       [](CONTEXT& c) {
         c.setActive(kUnmarkedRoi);
         c.series->SetModifiedFlag();
       },
       [](CONTEXT& c) {
         const CDrawVol* dragged = c.set()->GetLayer(kUnmarkedRoi);
         drag(c.tree()->viewport(), c.rowPoint(kUnmarkedRoi), c.rowPoint(kVolume));
         EXPECT_EQ(c.set()->GetLayer(kVolume), dragged) << "the drop did not move the layer";
       }},
      {"a row dragged onto itself", MEANT::NoChange, WINDOW::Layers, nullptr,
       [](CONTEXT& c) {
         const QPoint at = c.rowPoint(kSeries);
         drag(c.tree()->viewport(), at, at + QPoint(12, 0));
       }},
      {"Remove Active", MEANT::Change, WINDOW::Layers, activeVolume,
       [](CONTEXT& c) { c.clickButton(IDC_LAYER_REMOVE_ACTIVE); }},
      {"Remove Unmarked", MEANT::Change, WINDOW::Layers, nullptr,
       [](CONTEXT& c) { c.clickButton(IDC_LAYER_REMOVE_UNMARKED); }},
      {"New ROI 3D", MEANT::Change, WINDOW::Layers, nullptr, [](CONTEXT& c) { c.clickButton(IDC_LAYER_NEW_ROI_3D); }},
      {"New ROI 4D", MEANT::Change, WINDOW::Layers, nullptr, [](CONTEXT& c) { c.clickButton(IDC_LAYER_NEW_ROI_4D); }},
      {"Duplicate", MEANT::Change, WINDOW::Layers, nullptr, [](CONTEXT& c) { c.clickButton(IDC_LAYER_DUPLICATE); }},
      {"ROI attributes taken as they are", MEANT::NoChange, WINDOW::Layers, activeRoi,
       [](CONTEXT& c) { c.clickButton(IDC_LAYER_ATTRIBUTES); }},
      {"ROI attributes with another T1", MEANT::Change, WINDOW::Layers, activeRoi,
       [](CONTEXT& c) {
         c.ui->typed.push_back({"Tissue attributes", 0, 1234, nullptr});
         c.clickButton(IDC_LAYER_ATTRIBUTES);
       }},
      {"Info", MEANT::NoChange, WINDOW::Layers, nullptr, [](CONTEXT& c) { c.clickButton(IDC_LAYER_INFO); }},
      {"ROI Stats 3D", MEANT::NoChange, WINDOW::Layers, nullptr, [](CONTEXT& c) { c.clickButton(IDC_LAYER_ROI_STATS_3D); }},
      {"ROI Stats 4D", MEANT::NoChange, WINDOW::Layers, nullptr, [](CONTEXT& c) { c.clickButton(IDC_LAYER_ROI_STATS_4D); }},
      {"Save Image", MEANT::NoChange, WINDOW::Layers, nullptr, [](CONTEXT& c) { c.clickButton(IDC_LAYER_SAVE_IMAGE); }},
      {"Save All", MEANT::NoChange, WINDOW::Layers, nullptr, [](CONTEXT& c) { c.clickButton(IDC_LAYER_SAVE_ALL); }},
      {"the ROI colour chooser, another colour", MEANT::Change, WINDOW::Layers, activeRoi,
       [](CONTEXT& c) {
         c.ui->typed.push_back({"Color", 0, 17, nullptr});
         c.clickButton(IDC_LAYER_VIEW_FILTER);
       }},
      {"the ROI colour chooser, the same colour", MEANT::NoChange, WINDOW::Layers, activeRoi,
       [](CONTEXT& c) { c.clickButton(IDC_LAYER_VIEW_FILTER); }},
      {"the View Filter's level", MEANT::Change, WINDOW::Layers, activeVolume,
       [](CONTEXT& c) {
         whenModal([](QWidget* w) {
           auto* dialog = qobject_cast<CDlgVolIntWin*>(w);
           if (!dialog) return;
           dialog->level->setText(QStringLiteral("250"));
           emit dialog->level->editingFinished();
           dialog->accept();
         });
         c.clickButton(IDC_LAYER_VIEW_FILTER);
       }},
      {"the View Filter's colour map", MEANT::Change, WINDOW::Layers, activeVolume,
       [](CONTEXT& c) {
         whenModal([](QWidget* w) {
           if (auto* dialog = qobject_cast<CDlgVolIntWin*>(w)) {
             dialog->scheme->setCurrentIndex(3);
             dialog->accept();
           }
         });
         c.clickButton(IDC_LAYER_VIEW_FILTER);
       }},
      {"the View Filter taken as it is", MEANT::NoChange, WINDOW::Layers, activeVolume,
       [](CONTEXT& c) {
         whenModal([](QWidget* w) {
           if (auto* dialog = qobject_cast<CDlgVolIntWin*>(w)) dialog->accept();
         });
         c.clickButton(IDC_LAYER_VIEW_FILTER);
       }},
      {"a layer dropped on the other document's view", MEANT::Change, WINDOW::Layers, nullptr,
       [dropOn](CONTEXT& c) { dropOn(c, c.otherView); }},
      {"a layer dropped on its own document's view", MEANT::NoChange, WINDOW::Layers, nullptr,
       [dropOn](CONTEXT& c) { dropOn(c, c.seriesView); }},
  };
  sweep(paths);
}

TEST_F(PathSweep, VectorRoiPanel) {
  const std::vector<PATH> paths = {
      {"a box coordinate", MEANT::Change, WINDOW::VectorRoi, nullptr,
       [](CONTEXT& c) {
         c.vectorRoi->coordEdit[1]->setText(QStringLiteral("6"));
         emit c.vectorRoi->coordEdit[1]->editingFinished();
       }},
      {"the name", MEANT::Change, WINDOW::VectorRoi, nullptr,
       [](CONTEXT& c) {
         c.vectorRoi->nameEdit->setText(QStringLiteral("tumour"));
         emit c.vectorRoi->nameEdit->editingFinished();
       }},
      {"the colour", MEANT::Change, WINDOW::VectorRoi, nullptr,
       [](CONTEXT& c) {
         c.ui->typed.push_back({"Color", 1, 99, nullptr});
         doubleClick(c.vectorRoi->swatch, c.vectorRoi->swatch->rect().center());
       }},
      {"a field left as it was", MEANT::NoChange, WINDOW::VectorRoi, nullptr,
       [](CONTEXT& c) { emit c.vectorRoi->coordEdit[1]->editingFinished(); }},
      {"All Timepoints when it has them", MEANT::NoChange, WINDOW::VectorRoi, nullptr,
       [](CONTEXT& c) { c.vectorRoi->allTimepointsButton->click(); }},
      {"OK", MEANT::NoChange, WINDOW::VectorRoi, nullptr, [](CONTEXT& c) { c.vectorRoi->accept(); }},
  };
  sweep(paths);
}

// The values the command sweep types (0, a tiny step, -1, a fraction, huge values, no number, the
// infinities, a number past a double's range, a word, nothing), typed into every field of every
// window the paths open: each edit of the View Filter (from the Layers panel and from F8) and of the
// vector-ROI panel as its user types (keys, then the edit's commit), and each field of the prompts
// their buttons ask (the colours, the tissue attributes, a layer's name) as far as the prompt's own
// limits let them in. Whatever a value does, the documents' flag follows what their files would
// hold, both ways, and the close saves the change.
const char* const kTypedTexts[] = {"0", "1e-05", "-1", "0.5", "50000", "2147483647", "1e12", "nan", "inf", "-inf", "1e309",
                                   "text", ""};

// The edits of a window a user types into, in the window's order.
std::vector<QLineEdit*> editsOf(QWidget* window) {
  std::vector<QLineEdit*> out;
  for (QLineEdit* e : window->findChildren<QLineEdit*>())
    if (e->isVisibleTo(window) && e->isEnabled() && !e->isReadOnly()) out.push_back(e);
  return out;
}

// Types the text as keys into the edit (its validator sees each), its old text removed, and commits it.
void typeKeys(QLineEdit* edit, const char* text) {
  edit->setFocus();
  edit->selectAll();
  edit->del();
  QTest::keyClicks(edit, QString::fromUtf8(text));
  if (auto* spin = qobject_cast<QAbstractSpinBox*>(edit->parentWidget())) spin->interpretText();
  emit edit->editingFinished();
}

// A window of edits: opened as its user opens it; `work` runs while it shows (a modal one is then
// closed with its OK).
struct EDIT_WINDOW {
  const char* name;
  WINDOW window;
  std::function<void(CONTEXT&)> setup;
  std::function<void(CONTEXT&, const std::function<void(QWidget*)>&)> open;
};

// A prompt a path's button asks: its title and the act that asks it.
struct PROMPT_PATH {
  const char* name;
  const char* title;
  WINDOW window;
  std::function<void(CONTEXT&)> setup;
  std::function<void(CONTEXT&)> act;
};

TEST_F(PathSweep, EveryValueIntoEveryFieldOfItsWindows) {
  const auto activeVolume = [](CONTEXT& c) {
    c.setActive(kVolume);
    c.series->SetModifiedFlag();
  };
  const auto activeRoi = [](CONTEXT& c) {
    c.setActive(kRoi);
    c.series->SetModifiedFlag();
  };
  // The View Filter worked while it shows, then OK.
  const auto viewFilter = [](const std::function<void(CONTEXT&)>& opener) {
    return [opener](CONTEXT& c, const std::function<void(QWidget*)>& work) {
      whenModal([work](QWidget* w) {
        if (auto* dialog = qobject_cast<CDlgVolIntWin*>(w)) {
          work(dialog);
          if (dialog->isVisible()) dialog->accept();
        } else if (auto* other = qobject_cast<QDialog*>(w)) {
          other->reject();
        }
      });
      opener(c);
    };
  };
  const std::vector<EDIT_WINDOW> windows = {
      {"the View Filter of the Layers panel", WINDOW::Layers, activeVolume,
       viewFilter([](CONTEXT& c) { c.clickButton(IDC_LAYER_VIEW_FILTER); })},
      {"the View Filter of F8", WINDOW::None, activeVolume,
       viewFilter([](CONTEXT& c) { QTest::keyClick(c.seriesView, Qt::Key_F8); })},
      {"the vector-ROI panel", WINDOW::VectorRoi, nullptr,
       [](CONTEXT& c, const std::function<void(QWidget*)>& work) { work(c.vectorRoi); }},
  };
  std::vector<PATH> paths;
  for (const EDIT_WINDOW& w : windows) {
    // The window's edits, found once as it opens.
    auto fields = std::make_shared<std::vector<std::string>>();
    const PATH look{w.name, MEANT::NoChange, w.window, w.setup, [w, fields](CONTEXT& c) {
                      w.open(c, [fields](QWidget* window) {
                        for (QLineEdit* e : editsOf(window)) fields->push_back(e->objectName().toStdString());
                      });
                    }};
    const std::vector<std::string> opened = runPath(look);
    EXPECT_TRUE(opened.empty()) << opened.front();
    EXPECT_FALSE(fields->empty()) << w.name << ": no edit found";
    for (size_t field = 0; field < fields->size(); ++field)
      for (const char* text : kTypedTexts) {
        auto name = std::make_shared<std::string>(std::string(w.name) + ", edit " + std::to_string(field + 1) + " (" +
                                                  (*fields)[field] + ") = \"" + text + "\"");
        paths.push_back({name->c_str(), MEANT::Either, w.window, w.setup, [w, field, text](CONTEXT& c) {
                           w.open(c, [field, text](QWidget* window) {
                             const std::vector<QLineEdit*> edits = editsOf(window);
                             if (field >= edits.size()) return;
                             typeKeys(edits[field], text);
                             settle();
                           });
                         }});
        names_.push_back(name);
      }
  }

  const std::vector<PROMPT_PATH> prompts = {
      {"the ROI colour chooser of the Layers panel", "Color", WINDOW::Layers, activeRoi,
       [](CONTEXT& c) { c.clickButton(IDC_LAYER_VIEW_FILTER); }},
      {"the colour swatch of the vector-ROI panel", "Color", WINDOW::VectorRoi, nullptr,
       [](CONTEXT& c) { doubleClick(c.vectorRoi->swatch, c.vectorRoi->swatch->rect().center()); }},
      {"the ROI attributes of the Layers panel", "Tissue attributes", WINDOW::Layers, activeRoi,
       [](CONTEXT& c) { c.clickButton(IDC_LAYER_ATTRIBUTES); }},
      {"a layer's rename", "", WINDOW::Layers, nullptr,
       [](CONTEXT& c) { doubleClick(c.tree()->viewport(), c.rowPoint(kVolume)); }},
  };
  static std::vector<std::wstring> words;
  for (const char* text : kTypedTexts) words.push_back(QString::fromUtf8(text).toStdWString());
  for (const PROMPT_PATH& p : prompts) {
    // The prompt's fields as it asks them.
    auto asked = std::make_shared<std::vector<twk::PromptField>>();
    const PATH look{p.name, MEANT::Either, p.window, p.setup, [p, asked](CONTEXT& c) {
                      const size_t before = c.ui->questions.size();
                      p.act(c);
                      for (size_t q = before; q < c.ui->questions.size(); ++q)
                        if (c.ui->questions[q].kind == QUESTION::Kind::Prompt && c.ui->questions[q].text == p.title)
                          *asked = c.ui->questions[q].fields;
                    }};
    const std::vector<std::string> opened = runPath(look);
    EXPECT_TRUE(opened.empty()) << opened.front();
    EXPECT_FALSE(asked->empty()) << p.name << ": the prompt \"" << p.title << "\" was not asked";
    for (size_t field = 0; field < asked->size(); ++field) {
      const twk::PromptField& f = (*asked)[field];
      std::vector<PathUi::TYPED> values;
      if (f.kind == twk::PromptField::Kind::Text) {
        for (const std::wstring& w : words) values.push_back({p.title, field, 0, w.c_str()});
      } else if (f.kind == twk::PromptField::Kind::Int || f.kind == twk::PromptField::Kind::Double) {
        // As the prompt's own field lets them in: an integer field takes no fraction past its
        // limits and no number that is none; a real one takes NaN and the infinities.
        std::vector<double> numbers;
        for (const char* text : kTypedTexts) {
          if (!*text || std::string(text) == "text") continue;
          double v = std::strtod(text, nullptr);
          if (std::isfinite(v)) v = std::min(std::max(v, f.minimum), f.maximum);
          else if (f.kind == twk::PromptField::Kind::Int) continue;
          if (f.kind == twk::PromptField::Kind::Int && v != std::floor(v)) continue;
          if (std::none_of(numbers.begin(), numbers.end(), [v](double n) { return n == v || (std::isnan(n) && std::isnan(v)); }))
            numbers.push_back(v);
        }
        for (double v : numbers) values.push_back({p.title, field, v, nullptr});
      }
      for (const PathUi::TYPED& value : values) {
        std::ostringstream shown;
        if (value.text) shown << '"' << QString::fromStdWString(value.text).toStdString() << '"';
        else shown << value.number;
        auto name = std::make_shared<std::string>(std::string(p.name) + ", field \"" + f.label.toUtf8() + "\" = " + shown.str());
        paths.push_back({name->c_str(), MEANT::Either, p.window, p.setup, [p, value](CONTEXT& c) {
                           c.ui->typed.push_back(value);
                           p.act(c);
                         }});
        names_.push_back(name);
      }
    }
  }
  std::printf("typed values: %zu paths\n", paths.size());
  sweep(paths);
}

TEST_F(PathSweep, ViewToolsAndEditMenu) {
  const auto selectPolyline = [](CONTEXT& c) { c.select(c.polyline()); };
  const auto polylineEdge = [](CONTEXT& c) {
    const CDrawPoly* p = c.polyline();
    return c.clientOf(DPOINT{(p->points[0].x + p->points[1].x) / 2, (p->points[0].y + p->points[1].y) / 2});
  };
  const auto stroke = [](CONTEXT& c) { drag(c.seriesView, c.voxel(3, 3), c.voxel(12, 9), Qt::ControlModifier); };
  const int undo = rowOf("Edit", "Undo")->id, redo = rowOf("Edit", "Redo")->id;
  // The marked ROI cleared over all its slices (the prompt's own interval).
  const auto clearInside = [](CONTEXT& c) {
    c.setActive(kRoi);
    c.triggerRow("ROI", "Clear ROI slices > Clear ROI inside [Z0,Z1]");
  };
  // Ctrl and a key in the series view, the frame's commands refreshed first (its idle timer).
  const auto ctrlKey = [](Qt::Key key) {
    return [key](CONTEXT& c) {
      c.frame->UpdateCommandStates();
      QTest::keyClick(c.seriesView, key, Qt::ControlModifier);
    };
  };
  const std::vector<PATH> paths = {
      {"F8: the View Filter's level", MEANT::Change, WINDOW::None,
       [](CONTEXT& c) {
         c.setActive(kVolume);
         c.series->SetModifiedFlag();
       },
       [](CONTEXT& c) {
         whenModal([](QWidget* w) {
           if (auto* dialog = qobject_cast<CDlgVolIntWin*>(w)) {
             dialog->width->setText(QStringLiteral("123"));
             emit dialog->width->editingFinished();
             dialog->accept();
           }
         });
         QTest::keyClick(c.seriesView, Qt::Key_F8);
       }},
      {"the brush (Ctrl and a drag)", MEANT::Change, WINDOW::None, nullptr, stroke},
      {"the polyline tool: two clicks and Esc", MEANT::Change, WINDOW::None, nullptr,
       [](CONTEXT& c) {
         c.triggerRow("Vector", "Insert Polyline");
         click(c.seriesView, c.voxel(2, 12));
         click(c.seriesView, c.voxel(9, 14));
         QTest::keyClick(c.seriesView, Qt::Key_Escape);
       }},
      {"the box tool: two clicks", MEANT::Change, WINDOW::None, nullptr,
       [](CONTEXT& c) {
         c.triggerRow("Vector", "Construct vector ROI");
         click(c.seriesView, c.voxel(10, 2));
         click(c.seriesView, c.voxel(14, 6));
         QTest::keyClick(c.seriesView, Qt::Key_Escape);
       }},
      {"the selection tool: a node of the selected polyline dragged", MEANT::Change, WINDOW::None, selectPolyline,
       [](CONTEXT& c) {
         const QPoint at = c.clientOf(c.polyline()->points[0]);
         drag(c.seriesView, at, at + QPoint(15, 10));
       }},
      {"the selection tool: the selected polyline moved with the right button", MEANT::Change, WINDOW::None,
       selectPolyline,
       [polylineEdge](CONTEXT& c) {
         const QPoint at = polylineEdge(c);
         drag(c.seriesView, at, at + QPoint(-12, 8), Qt::NoModifier, Qt::RightButton);
       }},
      {"the selection tool: a click on the polyline", MEANT::NoChange, WINDOW::None, nullptr,
       [polylineEdge](CONTEXT& c) { click(c.seriesView, polylineEdge(c)); }},
      {"Del with the polyline selected", MEANT::Change, WINDOW::None, selectPolyline,
       [](CONTEXT& c) { QTest::keyClick(c.seriesView, Qt::Key_Delete); }},
      {"Backspace with the polyline selected", MEANT::Change, WINDOW::None, selectPolyline,
       [](CONTEXT& c) { QTest::keyClick(c.seriesView, Qt::Key_Backspace); }},
      {"the arrow keys (slices)", MEANT::NoChange, WINDOW::None, nullptr,
       [](CONTEXT& c) {
         QTest::keyClick(c.seriesView, Qt::Key_Up);
         QTest::keyClick(c.seriesView, Qt::Key_Right);
       }},
      {"the wheel (slices)", MEANT::NoChange, WINDOW::None, nullptr,
       [](CONTEXT& c) {
         const QPoint at = c.seriesView->rect().center();
         QWheelEvent wheel(QPointF(at), QPointF(c.seriesView->mapToGlobal(at)), QPoint(), QPoint(0, -120), Qt::NoButton,
                           Qt::NoModifier, Qt::NoScrollPhase, false);
         QApplication::sendEvent(c.seriesView, &wheel);
       }},
      {"the window/level tool: a drag", MEANT::Change, WINDOW::None, nullptr,
       [](CONTEXT& c) {
         c.trigger(rowOfOperation("CDrawView::OnWindowLevelTool")->id);
         drag(c.seriesView, c.voxel(6, 6), c.voxel(10, 9));
         QTest::keyClick(c.seriesView, Qt::Key_Escape);
       }},
      {"Pop To Top, a vector ROI below the polyline selected", MEANT::Change, WINDOW::None,
       [](CONTEXT& c) { c.select(c.vectorRoiSet("lesion")); },
       [](CONTEXT& c) { c.triggerRow("Edit", "Pop To Top"); }},
      {"Pop Up, a vector ROI selected", MEANT::Change, WINDOW::None,
       [](CONTEXT& c) { c.select(c.vectorRoiSet("lesion")); }, [](CONTEXT& c) { c.triggerRow("Edit", "Pop Up"); }},
      {"Pop To Top, the topmost object selected", MEANT::NoChange, WINDOW::None, selectPolyline,
       [](CONTEXT& c) { c.triggerRow("Edit", "Pop To Top"); }},
      {"Undo of a brush stroke", MEANT::Change, WINDOW::None, stroke, [undo](CONTEXT& c) { c.trigger(undo); }},
      {"Redo of a brush stroke", MEANT::Change, WINDOW::None,
       [stroke, undo](CONTEXT& c) {
         stroke(c);
         c.trigger(undo);
       },
       [redo](CONTEXT& c) { c.trigger(redo); }},
      {"Ctrl+Z after Clear ROI inside [Z0,Z1]", MEANT::Change, WINDOW::None, clearInside, ctrlKey(Qt::Key_Z)},
      {"Ctrl+Y after Clear ROI inside [Z0,Z1] and Undo", MEANT::Change, WINDOW::None,
       [clearInside, undo](CONTEXT& c) {
         clearInside(c);
         c.trigger(undo);
       },
       ctrlKey(Qt::Key_Y)},
  };
  sweep(paths);
}

// What the sweeps print of the views and the program's windows: each view row's change is seen as a
// change of the windows (and nothing of what the files hold), and a row that changes nothing shows none.
TEST_F(PathSweep, PrintsSeeWhatTheViewsAndWindowsShow) {
  CONTEXT c = openContext();
  ASSERT_TRUE(c.series && c.other);
  const auto windowChanges = [&c](const std::function<void()>& act) {
    const std::vector<DOC_PRINT> before = PrintDocuments(TW_GetAllDocuments());
    const FRAME_PRINT frameBefore = PrintFrame(c.frame);
    act();
    settle();
    std::vector<CHANGE> changes = CompareDocuments(before, PrintDocuments(TW_GetAllDocuments()));
    for (const CHANGE& ch : CompareFrames(frameBefore, PrintFrame(c.frame))) changes.push_back(ch);
    std::vector<std::string> out;
    for (const CHANGE& ch : changes) {
      EXPECT_TRUE(ch.kind == CHANGE::Kind::ChangedWindow || ch.kind == CHANGE::Kind::ChangedView) << ChangeName(ch.kind) << ": " << ch.where;
      if (ch.kind == CHANGE::Kind::ChangedWindow) out.push_back(ch.where);
    }
    return out;
  };
  const struct {
    const char* group;
    const char* path;
    const char* where;  // where the change is told
  } rows[] = {
      {"View", "Zoom In", "series.twk"},
      {"View", "Display\\Hide Raster", "series.twk"},
      {"View", "Show Object contours only", "series.twk"},
      {"View", "Display\\Hide Curve Length", "the program's windows: display: curve lengths hidden -> shown"},
      {"View", "Show Main Toolbar", "the program's windows: toolbar "},
      {"View", "New View", "series.twk"},
      {"Edit", "Select All", "series.twk"},
      {"Edit", "Lock", "series.twk"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.group) + " > " + r.path);
    const std::vector<std::string> told = windowChanges([&] { c.triggerRow(r.group, r.path); });
    EXPECT_TRUE(std::any_of(told.begin(), told.end(), [&r](const std::string& w) { return w.rfind(r.where, 0) == 0; }))
        << (told.empty() ? std::string("nothing told") : told.front());
  }
  // The document windows cascaded, then tiled: their layout.
  c.frame->MdiArea()->cascadeSubWindows();
  settle();
  const std::vector<std::string> tiled = windowChanges([&] { c.triggerRow("View", "Tile"); });
  EXPECT_TRUE(std::any_of(tiled.begin(), tiled.end(), [](const std::string& w) { return w.find("document window") != std::string::npos; }));
  // Nothing done, nothing told.
  EXPECT_TRUE(windowChanges([] {}).empty());
}

// The BrainPrint views set the integer layers' windows: a change the file keeps.
TEST_F(PathSweep, RowsThatSetTheWindows) {
  const auto row = [](const char* path) { return [path](CONTEXT& c) { c.triggerRow("Workflows", path); }; };
  const std::vector<PATH> paths = {
      {"BrainPrint > View SulciPrint (2D\\3D) in Depth mode", MEANT::Change, WINDOW::None, nullptr,
       row("BrainPrint > View SulciPrint (2D\\3D) in Depth mode")},
      {"BrainPrint > View SullciPrint (2D\\3D) in Binary mode", MEANT::Change, WINDOW::None, nullptr,
       row("BrainPrint > View SullciPrint (2D\\3D) in Binary mode")},
      {"BrainPrint > Generate SulciPrint2D from SulciPrint3D", MEANT::Change, WINDOW::None, nullptr,
       row("BrainPrint > Generate SulciPrint2D from SulciPrint3D")},
  };
  sweep(paths);
}

// PALVEN3D's kidney segmentation with constraints on a document of one voxel: the user agrees to go
// on at the first time point, the live tool refuses the layers, and the document is as it was, its
// flag too; closing the program asks nothing.
TEST_F(PathSweep, ARefusedKidneySegmentationLeavesTheDocumentUnmarked) {
  const fs::path path = places_.files / "voxel.twk";
  const auto one = [](FRMTYPE type, const wchar_t* name, int times) {
    return fixtureLayer(fixtureVolume(type, DIM3D{1, 1, 1, times}, MODALITY_MR, name,
                                      [](int, int, int, int t) { return 1.0 + t; }));
  };
  CDrawDoc* doc = openDocument(drawApp_, L"voxel.twk", path, {one(FRM_INT, L"t1.nii", 2), one(FRM_ROI, L"kidney", 1)},
                               {{{0, 0, 0, 1, 1, 1}, "seed"}}, false);
  ASSERT_TRUE(doc->Save(CString::fromUtf8(path.string()), nullptr, false, true, false));
  settle();
  const std::vector<DOC_PRINT> before = PrintDocuments({doc});
  const TW_COMMAND_ROW* row = rowOf("Workflows", "PALVEN3D > T1: Segment whole kidney with CONSTRAINTS");
  ASSERT_NE(row, nullptr);
  frame_->UpdateCommandStates();
  QAction* action = frame_->Action(row->id);
  ASSERT_TRUE(action && action->isEnabled());
  action->trigger();
  settle();
  ASSERT_FALSE(ui_->questions.empty());
  EXPECT_EQ(ui_->questions.front().text, "Generally a last timepoint should be selected. Proceed?");
  ASSERT_FALSE(ui_->messages.empty());
  const std::vector<DOC_PRINT> after = PrintDocuments({doc});
  EXPECT_EQ(after[0].digest, before[0].digest) << ui_->messages.back();
  for (const CHANGE& c : CompareDocuments(before, after)) EXPECT_FALSE(FlagFault(c.kind)) << ChangeName(c.kind);
  EXPECT_FALSE(doc->IsModified());
  const size_t asked = ui_->questions.size();
  frame_->close();
  settle();
  EXPECT_EQ(ui_->questions.size(), asked);
}

// Edit > Undo and Redo after each row of the document menus that records an undo step, run with the
// prompts' own values on the documents as they are saved: each step brings back what its file does
// not hold, so it marks the document, and a step that changes nothing does not.
TEST_F(PathSweep, UndoAndRedoAfterEveryRowThatRecordsAnUndoStep) {
  const int undo = rowOf("Edit", "Undo")->id, redo = rowOf("Edit", "Redo")->id;
  // A window that waits for a user (one no prompt stands for) is closed.
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
      else modal->close();
    }
  });
  watch.start(100);
  const bool verbose = std::getenv("TWK_SWEEP_VERBOSE") != nullptr;
  std::vector<std::string> failures, recorded;
  for (const TW_COMMAND_ROW* row : TW_CommandRows()) {
    if (row->family == TW_UPDATE_HANDLER || !*row->operation || !(row->menus & TW_DOCUMENT_MENU)) continue;
    const std::string op = row->operation;
    if (row->id == undo || row->id == redo || op == "ABT_RunAutomaticBuildTest" || op == "CMainFrame::OnAppExit" ||
        op == "CMainFrame::OnClose")
      continue;
    const std::string name = TW_RowMenuPath(row);
    if (verbose) std::fprintf(stderr, "-- %s\n", name.c_str());
    for (const fs::path& p : {seriesPath(), otherPath()})
      fs::copy_file(root_ / ("pristine_" + p.filename().string()), p, fs::copy_options::overwrite_existing);
    installed_.reset();
    ui_ = std::make_unique<PathUi>(PLAN{}, places_);
    installed_ = std::make_unique<twk::ScopedUi>(*ui_);
    CONTEXT c = openContext();
    if (!c.series || !c.other) {
      failures.push_back(name + ": the documents did not open");
      closeEverything();
      continue;
    }
    frame_->UpdateCommandStates();
    QAction* action = frame_->Action(row->id);
    if (action && action->isEnabled()) {
      try {
        action->trigger();
      } catch (...) {
      }
      settle();
    }
    std::vector<CDrawDoc*> docs;
    for (CDrawDoc* doc : TW_GetAllDocuments())
      if (doc->UndoCurrent() > 0) docs.push_back(doc);
    if (!docs.empty()) {
      recorded.push_back(name);
      for (const int step : {undo, redo}) {
        // The documents as the user saves them before the step.
        for (CDrawDoc* doc : docs)
          if (TW_IsDocumentOpen(doc) && doc->IsModified()) doc->Save(nullptr, doc->GetActiveOrFirstView(), false, true, false);
        CDrawDoc* doc = docs.front();
        if (!TW_IsDocumentOpen(doc)) break;
        if (CChildFrame* child = CChildFrame::OfView(doc->GetActiveOrFirstView())) frame_->MdiArea()->setActiveSubWindow(child);
        frame_->UpdateCommandStates();
        QAction* a = frame_->Action(step);
        if (!a || !a->isEnabled()) {
          failures.push_back(name + ": " + (step == undo ? "Undo" : "Redo") + " is not enabled");
          break;
        }
        const std::vector<DOC_PRINT> before = PrintDocuments(TW_GetAllDocuments());
        a->trigger();
        settle();
        const std::vector<DOC_PRINT> after = PrintDocuments(TW_GetAllDocuments());
        for (const CHANGE& ch : CompareDocuments(before, after))
          if (FlagFault(ch.kind))
            failures.push_back(name + ", then " + (step == undo ? "Undo" : "Redo") + ": " + ChangeName(ch.kind) + ": " + ch.where);
      }
    }
    closeEverything();
  }
  std::printf("rows that record an undo step: %zu\n", recorded.size());
  for (const std::string& r : recorded) std::printf("  %s\n", r.c_str());
  EXPECT_FALSE(recorded.empty());
  std::ostringstream report;
  for (const std::string& f : failures) report << "  " << f << "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures:\n" << report.str();
}

}  // namespace
