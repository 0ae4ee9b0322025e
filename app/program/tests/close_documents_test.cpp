// Closing documents in the program while an EdgeWave Live window is open: the menu rows "Close All
// Documents" and "Close All Documents But This" from the source's and from the cropped document's
// window, the program's own close of every document (as at exit), and the program's close itself.
// Closing the source ends the live session, which closes its cropped document from inside the
// source's close; a close loop that went on to that document would redraw and delete it a second
// time.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChildFrame.h"
#include "CommandTable.h"
#include "DocHooks.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "EdgeWaveLiveDialog.h"
#include "MainFrame.h"
#include "OperationsTestKit.h"
#include "PanelSlots.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"
#include "VectorRois.h"

using namespace twk::shelltest;

namespace {

// 48^3 at 1 mm: a ball of radius 10 (100) inside a blanket ball of radius 15 (20), 0 outside.
CVol* sphereVolume(FRMTYPE type, const wchar_t* name) {
  return blanketBallVolume(type, name, DIM3D{48, 48, 48, 1}, {26, 24, 22}, 10, 15);
}

class CloseWithLiveWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    installed_ = std::make_unique<twk::ScopedUi>(script_);
    ASSERT_TRUE(startApp(drawApp_, scratch("close_with_live"))) << script_.lastMessage().toUtf8();
    // The program's own live window, which headless start-up leaves out.
    TW_InstallEdgeWaveLiveDialog();
    frame_ = drawApp_.MainFrame();
    frame_->show();
    script_.clear();
  }
  void TearDown() override {
    drawApp_.CloseAllDocuments(false);
    settle();
    TW_RemoveEdgeWaveLiveDialog();
    frame_->close();
  }
  static void settle() {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // The source document (volume, blanket, seed) in its window, the live window opened on it by the
  // menu row, and the cropped document it made.
  void openLive() {
    source_ = new CDrawDoc;
    source_->SetTitle(L"kidney");
    addSet(source_, {makeLayer(sphereVolume(FRM_INT, L"/data/kidney.nii")),
                     makeLayer(sphereVolume(FRM_ROI, L"/data/blanket.nii"), 20)});
    ASSERT_NE(drawApp_.CreateDocumentView(source_), nullptr);
    const double box[6] = {25, 23, 21, 28, 26, 24};
    ASSERT_TRUE(TW_CreateVectRoiFromLabel(source_->GetActiveSet(), box, 0, 0, "seed"));
    const int row = twk::optest::rowId("Segment", "EdgeWave-Live with Single Seed and Constraint ROI");
    ASSERT_NE(row, 0);
    activate(source_);
    frame_->Action(row)->trigger();
    settle();
    ASSERT_TRUE(TW_AnyPanelSlotInUse()) << script_.lastMessage().toUtf8();
    window_ = findLiveWindow();
    ASSERT_FALSE(window_.isNull());
    for (CDrawDoc* doc : TW_GetAllDocuments())
      if (doc != source_) cropped_ = doc;
    ASSERT_NE(cropped_, nullptr);
    ASSERT_EQ(drawApp_.Documents().size(), 2u);
  }
  static QPointer<CEdgeWaveLiveDialog> findLiveWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* live = dynamic_cast<CEdgeWaveLiveDialog*>(w)) return live;
    return nullptr;
  }
  void activate(CDrawDoc* doc) {
    twk::shelltest::activateWindowOf(frame_, doc);
    ASSERT_NE(frame_->ActiveView(), nullptr);
    ASSERT_EQ(frame_->ActiveView()->GetDocument(), doc);
  }

  twk::ScriptedUi script_;
  std::unique_ptr<twk::ScopedUi> installed_;
  CDrawApp drawApp_;
  CMainFrame* frame_ = nullptr;
  CDrawDoc* source_ = nullptr;
  CDrawDoc* cropped_ = nullptr;
  QPointer<CEdgeWaveLiveDialog> window_;
};

// Each way of closing, from each window: what stays open afterwards, each document closed once,
// the live window gone with its session, and the one question about the changed documents. Two
// folder jobs that run without the user's documents, cancelled at a question (the orientation job
// after Yes to the one about the changed documents, BM2 at its folder, before it asks), close
// nothing: both documents and the live window stay.
TEST_F(CloseWithLiveWindow, EveryCloseOfAllDocumentsEndsTheSessionOnce) {
  const CString closing = L"Some documents about to close are modified. Proceed?";
  const struct {
    const char* group;
    const char* row;  // null: the program closes every document, as at exit
    bool fromCropped;
    bool sourceStays;
    bool nothingCloses;
    bool asked;  // "Some documents about to close are modified. Proceed?"
    std::function<void(twk::ScriptedUi&)> answers;
  } cases[] = {
      {"View", "Close All Documents", false, false, false, true, [](twk::ScriptedUi& u) { u.answerMessage(IDYES); }},
      {"View", "Close All Documents", true, false, false, true, [](twk::ScriptedUi& u) { u.answerMessage(IDYES); }},
      {"View", "Close All Documents But This", false, true, false, true,
       [](twk::ScriptedUi& u) { u.answerMessage(IDYES); }},
      {"View", "Close All Documents But This", true, false, false, true,
       [](twk::ScriptedUi& u) { u.answerMessage(IDYES); }},
      {"", nullptr, false, false, false, false, [](twk::ScriptedUi&) {}},
      {"Workflows", "Breast Unet 2D > Convert TWK folder to Major Orientation", false, false, true, true,
       [](twk::ScriptedUi& u) { u.answerMessage(IDYES).cancelValues(); }},
      {"Dynamic Analysis", "Parametric Modelling Batch of TWK folder (BM2)", false, false, true, false,
       [](twk::ScriptedUi& u) { u.cancelPicker(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.row ? c.row : "the program's close") + (c.fromCropped ? ", cropped window" : ""));
    script_.clear();
    openLive();
    if (HasFatalFailure()) return;
    std::vector<CDrawDoc*> closed;
    const int watch = TW_WatchDocumentClosing([&closed](CDrawDoc* doc) { closed.push_back(doc); });
    if (!c.row) {
      drawApp_.CloseAllDocuments(false);
    } else {
      activate(c.fromCropped ? cropped_ : source_);
      c.answers(script_);
      const int id = twk::optest::rowId(c.group, c.row);
      ASSERT_NE(frame_->Action(id), nullptr);
      frame_->Action(id)->trigger();
    }
    settle();
    TW_UnwatchDocumentClosing(watch);
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_EQ(std::count(script_.messages.begin(), script_.messages.end(), closing), c.asked ? 1 : 0);
    if (c.nothingCloses) {
      EXPECT_FALSE(window_.isNull());
      EXPECT_EQ(TW_GetAllDocuments(), (std::vector<CDrawDoc*>{source_, cropped_}));
      EXPECT_TRUE(closed.empty());
      drawApp_.CloseAllDocuments(false);
      settle();
      source_ = cropped_ = nullptr;
      continue;
    }
    EXPECT_TRUE(window_.isNull());
    EXPECT_FALSE(TW_AnyPanelSlotInUse());
    const std::vector<CDrawDoc*> expected =
        c.sourceStays ? std::vector<CDrawDoc*>{source_} : std::vector<CDrawDoc*>{};
    EXPECT_EQ(TW_GetAllDocuments(), expected);
    EXPECT_EQ(drawApp_.Documents(), expected);
    EXPECT_EQ(frame_->MdiArea()->subWindowList().size(), qsizetype(expected.size()));
    EXPECT_EQ(std::count(closed.begin(), closed.end(), cropped_), 1);
    EXPECT_EQ(std::count(closed.begin(), closed.end(), source_), c.sourceStays ? 0 : 1);
    if (c.sourceStays) {
      // Ended as cancelled: the source keeps its blanket.
      ASSERT_EQ(source_->GetActiveSet()->NumLayers(), 2);
      EXPECT_EQ(source_->GetActiveSet()->GetLayerVol(1)->name, L"/data/blanket.nii");
      drawApp_.CloseAllDocuments(false);
      settle();
    }
    source_ = cropped_ = nullptr;
  }
}

// No to the row's question closes nothing: both documents and the live window stay, and the live
// window stays above the main window (its dialog), at the question and after it.
TEST_F(CloseWithLiveWindow, NoKeepsTheDocumentsAndTheWindow) {
  openLive();
  if (HasFatalFailure()) return;
  auto aboveTheFrame = [this] {
    return !window_.isNull() && window_->isVisible() && window_->windowHandle() &&
           window_->windowHandle()->transientParent() == frame_->windowHandle();
  };
  EXPECT_TRUE(aboveTheFrame());
  activate(source_);
  script_.answerMessage(IDNO);
  frame_->Action(twk::optest::rowId("View", "Close All Documents"))->trigger();
  settle();
  EXPECT_FALSE(script_.pendingAnswers());
  EXPECT_EQ(TW_GetAllDocuments(), (std::vector<CDrawDoc*>{source_, cropped_}));
  EXPECT_FALSE(window_.isNull());
  EXPECT_FALSE(window_->Session().Finished());
  EXPECT_TRUE(aboveTheFrame());
}

// The program's close (the main window's close button, File > Exit) with the live window open and a
// changed document: Cancel at the save question keeps everything, the live session, its cropped
// document and the panels; the close that then goes through ends them all.
TEST_F(CloseWithLiveWindow, CancelAtTheExitQuestionKeepsTheLiveSession) {
  const struct {
    const char* how;
    std::function<void(CMainFrame*)> close;
  } ways[] = {{"the main window's close", [](CMainFrame* f) { f->close(); }},
              {"File > Exit", [](CMainFrame* f) { f->Action(ID_APP_EXIT)->trigger(); }}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    script_.clear();
    openLive();
    if (HasFatalFailure()) return;
    source_->SetModifiedFlag();
    const int layers = source_->GetActiveSet()->NumLayers();
    script_.answerMessage(IDCANCEL);
    way.close(frame_);
    settle();
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_EQ(script_.lastMessage(), L"Document was modified. Would you like to save it?");
    EXPECT_TRUE(frame_->isVisible());
    ASSERT_FALSE(window_.isNull());
    EXPECT_FALSE(window_->Session().Finished());
    EXPECT_TRUE(TW_AnyPanelSlotInUse());
    EXPECT_EQ(TW_GetAllDocuments(), (std::vector<CDrawDoc*>{source_, cropped_}));
    EXPECT_EQ(source_->GetActiveSet()->NumLayers(), layers);
    EXPECT_TRUE(source_->IsModified());

    // No to every question: the program closes, the session ends as cancelled with its document.
    script_.clear();
    for (CDrawDoc* doc : {source_, cropped_})
      if (doc->IsModified()) script_.answerMessage(IDNO);
    way.close(frame_);
    settle();
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_FALSE(frame_->isVisible());
    EXPECT_TRUE(window_.isNull());
    EXPECT_FALSE(TW_AnyPanelSlotInUse());
    EXPECT_TRUE(TW_GetAllDocuments().empty());
    frame_->show();
    source_ = cropped_ = nullptr;
  }
}

}  // namespace
