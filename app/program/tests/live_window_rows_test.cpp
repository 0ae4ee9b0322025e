// EdgeWave Live open in the program while a menu row deletes what its session works on. "Extract
// Connected Components" run in the source's window replaces the blanket ROI by its components; run
// in the cropped document's window it replaces the live result. The window's own Accept, Process or
// a step button (which processes again) pressed right after the row must neither read nor free the
// deleted layer: the session ends as cancelled and says what went, the source keeps what the row
// made, the cropped document closes as on Cancel and the window goes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ChildFrame.h"
#include "CommandTable.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "EdgeWaveLive.h"
#include "EdgeWaveLiveDialog.h"
#include "MainFrame.h"
#include "OperationsTestKit.h"
#include "PanelSlots.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"
#include "VectorRois.h"

using namespace twk::shelltest;

namespace {

// 32^3 at 1 mm: a ball of radius 6 (100) inside a blanket ball of radius 10 (20), 0 outside.
CVol* ballVolume(FRMTYPE type, const wchar_t* name) {
  return blanketBallVolume(type, name, DIM3D{32, 32, 32, 1}, {16, 15, 14}, 6, 10);
}

class LiveWindowRows : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    installed_ = std::make_unique<twk::ScopedUi>(script_);
    ASSERT_TRUE(startApp(drawApp_, scratch("live_window_rows"))) << script_.lastMessage().toUtf8();
    TW_InstallEdgeWaveLiveDialog();
    frame_ = drawApp_.MainFrame();
    frame_->show();
    presets_.keep(g_EWLParms);
    g_EWLParms.correctNonuniformity = 0;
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
  // The source (volume, blanket, seed) in its window, the live window opened by the menu row, and
  // the cropped document it made.
  void openLive() {
    source_ = new CDrawDoc;
    source_->SetTitle(L"ball");
    addSet(source_, {makeLayer(ballVolume(FRM_INT, L"/data/ball.nii")),
                     makeLayer(ballVolume(FRM_ROI, L"/data/blanket.nii"), 20)});
    ASSERT_NE(drawApp_.CreateDocumentView(source_), nullptr);
    const double box[6] = {15, 14, 13, 18, 17, 16};
    ASSERT_TRUE(TW_CreateVectRoiFromLabel(source_->GetActiveSet(), box, 0, 0, "seed"));
    activate(source_);
    trigger(twk::optest::rowId("Segment", "EdgeWave-Live with Single Seed and Constraint ROI"));
    settle();
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* live = dynamic_cast<CEdgeWaveLiveDialog*>(w)) window_ = live;
    ASSERT_FALSE(window_.isNull()) << script_.lastMessage().toUtf8();
    for (CDrawDoc* doc : TW_GetAllDocuments())
      if (doc != source_) cropped_ = doc;
    ASSERT_NE(cropped_, nullptr);
    ASSERT_TRUE(window_->Session().LiveRoi());
  }
  void activate(CDrawDoc* doc) {
    for (QMdiSubWindow* w : frame_->MdiArea()->subWindowList())
      if (auto* child = qobject_cast<CChildFrame*>(w); child && child->Document() == doc)
        frame_->MdiArea()->setActiveSubWindow(w);
    ASSERT_NE(frame_->ActiveView(), nullptr);
    ASSERT_EQ(frame_->ActiveView()->GetDocument(), doc);
  }
  void trigger(int id) {
    ASSERT_NE(id, 0);
    frame_->UpdateCommandStates();
    QAction* action = frame_->Action(id);
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(action->isEnabled());
    action->trigger();
  }
  static std::vector<CString> layerNames(CDrawDoc* doc) {
    std::vector<CString> names;
    CDrawSet* set = doc->GetActiveSet();
    for (int i = 0; set && i < set->NumLayers(); ++i) names.push_back(set->GetLayerVol(i)->name);
    return names;
  }

  twk::ScriptedUi script_;
  std::unique_ptr<twk::ScopedUi> installed_;
  CDrawApp drawApp_;
  twk::testing::PresetSnapshot presets_;
  CMainFrame* frame_ = nullptr;
  CDrawDoc* source_ = nullptr;
  CDrawDoc* cropped_ = nullptr;
  QPointer<CEdgeWaveLiveDialog> window_;
};

// The row in either window, then a button at once: the session ends as cancelled with what went
// named, nothing is written into the source, and the window goes when the events are let run.
// Process is greyed while a result shows: the user first types a new peel distance.
TEST_F(LiveWindowRows, ARowDeletingTheBlanketOrTheLiveResultEndsTheSession) {
  const wchar_t* blanketGone = L"CDlgEWL : Blanket ROI is required for this operation";
  const wchar_t* liveGone = L"CDlgEWL : Live ROI layer was removed";
  const struct {
    bool inCropped;
    bool newPeel;
    const char* button;
    const wchar_t* gone;
  } cases[] = {
      {false, false, "Accept", blanketGone},
      {false, true, "Process", blanketGone},
      {true, false, ">>", liveGone},
      {true, false, "Accept", liveGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.inCropped ? "cropped" : "source") + " window, then " + c.button);
    script_.clear();
    openLive();
    if (HasFatalFailure()) return;
    if (c.newPeel) {
      QLineEdit* peel = window_->Edit(CEdgeWaveLiveSession::Field::Peel);
      peel->setText(QStringLiteral("3.5"));
      emit peel->editingFinished();
      ASSERT_TRUE(window_->Button(QStringLiteral("Process"))->isEnabled());
    }
    activate(c.inCropped ? cropped_ : source_);
    trigger(twk::optest::rowId("ROI", "Morphology > Extract Connected Components"));
    // The source as the row left it: in the source's window the blanket gave way to its one part.
    const std::vector<CString> sourceLayers = layerNames(source_);
    EXPECT_EQ(sourceLayers, (c.inCropped ? std::vector<CString>{L"/data/ball.nii", L"/data/blanket.nii"}
                                         : std::vector<CString>{L"/data/ball.nii", L"region 0"}));
    ASSERT_FALSE(window_.isNull());
    script_.answerMessage(IDNO);  // the cropped document's own save question, as on Cancel
    QPushButton* button = window_->Button(QString::fromLatin1(c.button));
    ASSERT_TRUE(button && button->isEnabled());
    button->click();
    EXPECT_TRUE(window_->Session().Finished());
    EXPECT_NE(std::find(script_.messages.begin(), script_.messages.end(), CString(c.gone)), script_.messages.end())
        << script_.lastMessage().toUtf8();
    EXPECT_FALSE(script_.pendingAnswers());
    settle();
    EXPECT_TRUE(window_.isNull());
    EXPECT_FALSE(TW_AnyPanelSlotInUse());
    EXPECT_EQ(TW_GetAllDocuments(), std::vector<CDrawDoc*>{source_});
    EXPECT_EQ(layerNames(source_), sourceLayers);
    EXPECT_EQ(TW_CollectVectRoiObjects(source_->GetActiveSet()).size(), 1u);  // the seed stays
    drawApp_.CloseAllDocuments(false);
    settle();
    source_ = cropped_ = nullptr;
  }
}

}  // namespace
