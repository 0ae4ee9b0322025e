// EdgeWave Live open in the program while the user works elsewhere: menu rows that delete or change
// what its session works on, a main-window menu opened and closed over its fields, a brush in the
// cropped document's view, and the ways the session ends. "Extract Connected Components" run in the
// source's window replaces the blanket ROI by its components; run in the cropped document's window
// it replaces the live result. The window's own Accept, Process or a step button (which processes
// again) pressed right after the row must neither read nor free the deleted layer: the session ends
// as cancelled and says what went, the source keeps what the row made, the cropped document closes
// as on Cancel and the window goes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BrushParms.h"
#include "ChildFrame.h"
#include "CommandTable.h"
#include "DlgUserOpt.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawViewWidget.h"
#include "EdgeWaveLive.h"
#include "EdgeWaveLiveDialog.h"
#include "HighObj.h"
#include "MainFrame.h"
#include "OperationsTestKit.h"
#include "PanelSlots.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"
#include "VectorRois.h"
#include "roi/RoiComponents.h"

using namespace twk::shelltest;

namespace {

const CString kSaveQuestion = L"Document was modified. Would you like to save it?";

// The scripted answers, noting the document whose window is the active one at each save question.
class AnswersSeeingTheWindow : public twk::ScriptedUi {
 public:
  CMainFrame* frame = nullptr;
  std::vector<CDrawDoc*> activeAtSaveQuestion;
  int messageBox(const CString& text, const CString& caption, unsigned type) override {
    if (text == kSaveQuestion)
      activeAtSaveQuestion.push_back(frame && frame->ActiveView() ? frame->ActiveView()->GetDocument() : nullptr);
    return ScriptedUi::messageBox(text, caption, type);
  }
};

// 32^3 at 1 mm: a ball of radius 6 (100) inside a blanket ball of radius 10 (20), 0 outside.
CVol* ballVolume(FRMTYPE type, const wchar_t* name) {
  return blanketBallVolume(type, name, DIM3D{32, 32, 32, 1}, {16, 15, 14}, 6, 10);
}

// The program's options as a test found them, put back when it ends.
struct OptionsKept {
  USEROPT options = TW_Options();
  ~OptionsKept() { TW_EditOptions() = options; }
};

class LiveWindowRows : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    installed_ = std::make_unique<twk::ScopedUi>(script_);
    ASSERT_TRUE(startApp(drawApp_, scratch("live_window_rows"))) << script_.lastMessage().toUtf8();
    TW_InstallEdgeWaveLiveDialog();
    frame_ = drawApp_.MainFrame();
    frame_->show();
    script_.frame = frame_;
    presets_.keep(g_EWLParms);
    presets_.keep(g_BrushParms);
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
  // the cropped document it made (or the window opened by another row on the same source).
  void openLive(int row = 0) {
    source_ = new CDrawDoc;
    source_->SetTitle(L"ball");
    addSet(source_, {makeLayer(ballVolume(FRM_INT, L"/data/ball.nii")),
                     makeLayer(ballVolume(FRM_ROI, L"/data/blanket.nii"), 20)});
    ASSERT_NE(drawApp_.CreateDocumentView(source_), nullptr);
    const double box[6] = {15, 14, 13, 18, 17, 16};
    ASSERT_TRUE(TW_CreateVectRoiFromLabel(source_->GetActiveSet(), box, 0, 0, "seed"));
    activate(source_);
    trigger(row ? row : twk::optest::rowId("Segment", "EdgeWave-Live with Single Seed and Constraint ROI"));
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
    twk::shelltest::activateWindowOf(frame_, doc);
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
  static int64_t voxels(const CVol* roi) {
    int64_t n = -1;
    if (roi) VA_RoiNumVox(roi->frame, 0, -1, &n);
    return n;
  }
  // The volume text of an ROI of n voxels at 1 mm, and the window's.
  static std::string volumeText(int64_t n) { return FmtStr(L"%8.2lf cm3", double(n) * 0.001).toUtf8(); }
  std::string shownVolume() const { return window_->VolumeLabel()->text().toStdString(); }
  // The user clicks into the live window's field: the window is the active one, the field has the focus.
  void focusOn(QLineEdit* edit) {
    window_->activateWindow();
    settle();
    edit->setFocus(Qt::MouseFocusReason);
    settle();
    ASSERT_EQ(QApplication::focusWidget(), edit);
  }
  // A main-window menu opened and closed without a choice (Esc), then back in the live window.
  void menuRoundTrip() {
    ASSERT_TRUE(twk::shelltest::lookIntoAMenu(frame_, settle));
    window_->activateWindow();
    settle();
  }

  AnswersSeeingTheWindow script_;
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

// The user's focus is in "SI low", which shows the record's 0.528 as 0.53, when a main-window
// menu is opened and closed again without a choice: the field loses the focus and gets it back.
// Untouched, the value stays unrounded and the result stays, with its volume and Accept. A value
// typed before the menu opens is taken as the field is left: the result goes and Process is back.
TEST_F(LiveWindowRows, AMenuOpenedAndClosedKeepsTheValuesAndTheResult) {
  using F = CEdgeWaveLiveSession::Field;
  for (const char* typed : {static_cast<const char*>(nullptr), "0.6"}) {
    SCOPED_TRACE(typed ? typed : "nothing typed");
    script_.clear();
    openLive();
    if (HasFatalFailure()) return;
    CEdgeWaveLiveSession& session = window_->Session();
    QLineEdit* siLow = window_->Edit(F::SiLow);
    const double unrounded = session.FieldValue(F::SiLow);
    ASSERT_NE(std::floor(unrounded * 100 + 0.5) / 100, unrounded);
    ASSERT_EQ(siLow->text(), QStringLiteral("0.53"));
    std::vector<double> values;
    for (F f : {F::SiLow, F::SiHigh, F::Peel, F::GrowFactor, F::EdgeThreshold}) values.push_back(session.FieldValue(f));
    const std::string volume = shownVolume();
    CVol* live = session.LiveRoi();
    const int64_t liveVoxels = voxels(live);
    focusOn(siLow);
    if (HasFatalFailure()) return;
    if (typed) {
      siLow->selectAll();
      QTest::keyClicks(siLow, QString::fromLatin1(typed));
    }
    QSignalSpy finished(siLow, &QLineEdit::editingFinished);
    menuRoundTrip();
    if (HasFatalFailure()) return;
    EXPECT_GE(finished.count(), 1);  // the field was left
    EXPECT_EQ(QApplication::focusWidget(), siLow);
    if (!typed) {
      std::vector<double> now;
      for (F f : {F::SiLow, F::SiHigh, F::Peel, F::GrowFactor, F::EdgeThreshold}) now.push_back(session.FieldValue(f));
      EXPECT_EQ(now, values);
      EXPECT_EQ(siLow->text(), QStringLiteral("0.53"));
      EXPECT_EQ(session.LiveRoi(), live);
      EXPECT_EQ(voxels(session.LiveRoi()), liveVoxels);
      EXPECT_EQ(shownVolume(), volume);
      EXPECT_TRUE(window_->Button(QStringLiteral("Accept"))->isEnabled());
      EXPECT_FALSE(window_->Button(QStringLiteral("Process"))->isEnabled());
    } else {
      EXPECT_EQ(session.FieldValue(F::SiLow), 0.6);
      EXPECT_EQ(session.LiveRoi(), nullptr);
      EXPECT_TRUE(shownVolume().empty());
      EXPECT_FALSE(window_->Button(QStringLiteral("Accept"))->isEnabled());
      EXPECT_TRUE(window_->Button(QStringLiteral("Process"))->isEnabled());
    }
    EXPECT_FALSE(script_.pendingAnswers());
    drawApp_.CloseAllDocuments(false);
    settle();
    source_ = cropped_ = nullptr;
  }
}

// The live result changed in the cropped document's window: by a row (peeled or grown by a voxel),
// or by the brush (a right Ctrl-drag erases across its middle slice). After a row the window shows
// the volume of the result as it is now. After the brush, the first Accept says that the result
// changed and shows its volume instead of taking it: pressed without the window's activation, or
// with it (the click that brings the user back into the window, whose activation shows the new
// volume just before the press is handled). Accept then adds to the source exactly what was shown,
// and takes the seed out of it; a landmark of the user's outside the crop stays.
TEST_F(LiveWindowRows, TheWindowShowsTheVolumeOfTheResultAcceptTakes) {
  const struct {
    const char* row;  // null: the brush
    bool backInTheWindow;
  } cases[] = {{"Morphology > Peel (all timepoints)", false},
               {"Morphology > Grow (all timepoints)", false},
               {nullptr, true},
               {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row ? c.row : c.backInTheWindow ? "the brush, then back in the window" : "the brush, then Accept");
    script_.clear();
    openLive();
    if (HasFatalFailure()) return;
    const std::string before = shownVolume();
    ASSERT_EQ(before, volumeText(voxels(window_->Session().LiveRoi())));
    const double landmark[6] = {0, 0, 0, 2, 2, 2};
    ASSERT_TRUE(TW_CreateVectRoiFromLabel(source_->GetActiveSet(), landmark, 0, 0, "landmark"));
    frame_->activateWindow();
    settle();
    activate(cropped_);
    if (c.row) {
      script_.answerValues({});  // the radius prompt: one voxel
      trigger(twk::optest::rowId("ROI", c.row));
    } else {
      // The cropped volume is the blanket's box and 3 voxels: the ball's centre is at (13, 13, 13).
      CDrawView* view = cropped_->GetActiveOrFirstView();
      CChildFrame* child = CChildFrame::OfView(view);
      ASSERT_NE(child, nullptr);
      child->ViewWidget()->ZoomAll();
      view->GetProjection()->slice = 13;
      g_BrushParms = BRUSHPARMS{};
      g_BrushParms.radius = 2.5;
      CDrawSet* set = cropped_->GetActiveSet();
      auto client = [&](double x, double y) {
        const DRECT3D box{x, y, 13.0, x, y, 13.0};
        DRECT world;
        EXPECT_TRUE(set->VolBoxToWorldRect(view, &box, 13, &world));
        const POINT2D p = view->WorldToClientPoint({world.x0, world.y1});
        return QPoint(p.x, p.y);
      };
      QWidget* widget = child->ViewWidget();
      const auto mouse = [widget](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent event(type, QPointF(at), QPointF(widget->mapToGlobal(at)), button, held, Qt::ControlModifier);
        QApplication::sendEvent(widget, &event);
      };
      const QPoint from = client(9.5, 13.5), to = client(17.5, 13.5);
      mouse(QEvent::MouseButtonPress, from, Qt::RightButton, Qt::RightButton);
      mouse(QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::RightButton);
      mouse(QEvent::MouseMove, to, Qt::NoButton, Qt::RightButton);
      mouse(QEvent::MouseButtonRelease, to, Qt::RightButton, Qt::NoButton);
    }
    settle();
    ASSERT_FALSE(window_.isNull());
    const int64_t now = voxels(window_->Session().LiveRoi());
    ASSERT_NE(volumeText(now), before);  // the result did change
    if (c.row) {
      EXPECT_EQ(shownVolume(), volumeText(now));
    } else {
      if (c.backInTheWindow) {
        window_->activateWindow();
        settle();
      } else {
        EXPECT_EQ(shownVolume(), before);
      }
      window_->Button(QStringLiteral("Accept"))->click();
      EXPECT_EQ(script_.lastMessage(),
                L"CDlgEWL::OnOK : The live ROI was changed since its volume was shown: check the volume and Accept again");
      ASSERT_FALSE(window_.isNull());
      EXPECT_FALSE(window_->Session().Finished());
      EXPECT_EQ(shownVolume(), volumeText(now));
      EXPECT_EQ(TW_GetAllDocuments(), (std::vector<CDrawDoc*>{source_, cropped_}));
    }
    const std::string shown = shownVolume();
    script_.answerMessage(IDNO);  // the cropped document's save question
    window_->Button(QStringLiteral("Accept"))->click();
    settle();
    EXPECT_TRUE(window_.isNull());
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_EQ(TW_GetAllDocuments(), std::vector<CDrawDoc*>{source_});
    const std::vector<CString> names = layerNames(source_);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].Right(3), L"ROI");
    EXPECT_EQ(volumeText(voxels(source_->GetActiveSet()->GetLayerVol(1))), shown);
    const std::vector<CDrawSet*> rois = TW_CollectVectRoiObjects(source_->GetActiveSet());
    ASSERT_EQ(rois.size(), 1u);
    EXPECT_STREQ(rois[0]->vroi->label, "landmark");
    drawApp_.CloseAllDocuments(false);
    settle();
    source_ = cropped_ = nullptr;
  }
}

// The ways the session ends: Accept, Cancel, or a row in the cropped document's window that deleted
// the live result ("Extract Connected Components"). The cropped document's save question is asked
// with that document's window the active one, though the user worked in the source's. No ends the
// session and leaves no cropped document. Cancel keeps the session, its window and both documents
// as they were (after the row, the window offers Cancel alone); the window's Cancel asks again, and
// closing the cropped document's own window ends the session too. A next session opens one cropped
// document, never a second of the same name.
TEST_F(LiveWindowRows, TheEndAsksInTheCroppedWindowAndLeavesNoCroppedDocument) {
  enum class End { Accept, Cancel, Row };
  const struct {
    End end;
    int answer;
    bool thenCloseCropped;  // after Cancel at the question: the cropped document's window closed
  } cases[] = {{End::Accept, IDNO, false}, {End::Accept, IDCANCEL, false}, {End::Cancel, IDNO, false},
               {End::Cancel, IDCANCEL, false}, {End::Row, IDNO, false},   {End::Row, IDCANCEL, false},
               {End::Row, IDCANCEL, true}};
  for (const auto& c : cases) {
    const char* names[] = {"Accept", "Cancel", "the row"};
    SCOPED_TRACE(std::string(names[int(c.end)]) + (c.answer == IDNO ? ", No" : ", Cancel") +
                 (c.thenCloseCropped ? ", then the cropped window closed" : ""));
    script_.clear();
    openLive();
    if (HasFatalFailure()) return;
    const CString croppedTitle = cropped_->GetTitle();
    const std::vector<CString> sourceLayers = layerNames(source_);
    script_.activeAtSaveQuestion.clear();
    script_.answerMessage(c.answer);
    if (c.end == End::Row) {
      activate(cropped_);
      trigger(twk::optest::rowId("ROI", "Morphology > Extract Connected Components"));
      activate(source_);
    } else {
      activate(source_);
      window_->Button(QString::fromLatin1(c.end == End::Accept ? "Accept" : "Cancel"))->click();
    }
    settle();
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_EQ(script_.activeAtSaveQuestion, std::vector<CDrawDoc*>{cropped_});
    if (c.answer == IDCANCEL) {
      ASSERT_FALSE(window_.isNull());
      EXPECT_TRUE(window_->isVisible());
      EXPECT_FALSE(window_->Session().Finished());
      EXPECT_EQ(TW_GetAllDocuments(), (std::vector<CDrawDoc*>{source_, cropped_}));
      EXPECT_EQ(layerNames(source_), sourceLayers);
      EXPECT_EQ(TW_CollectVectRoiObjects(source_->GetActiveSet()).size(), 1u);
      EXPECT_EQ(window_->Button(QStringLiteral("Accept"))->isEnabled(), c.end != End::Row);
      EXPECT_EQ(window_->Edit(CEdgeWaveLiveSession::Field::SiLow)->isEnabled(), c.end != End::Row);
      EXPECT_TRUE(window_->Button(QStringLiteral("Cancel"))->isEnabled());
      script_.answerMessage(IDNO);
      if (c.thenCloseCropped) {
        // The document goes with its window's deferred deletion; the live window follows it.
        CChildFrame::OfView(cropped_->GetActiveOrFirstView())->close();
        settle();
      } else {
        window_->Button(QStringLiteral("Cancel"))->click();
      }
      settle();
      EXPECT_FALSE(script_.pendingAnswers());
      EXPECT_EQ(script_.activeAtSaveQuestion, (std::vector<CDrawDoc*>{cropped_, cropped_}));
    }
    EXPECT_TRUE(window_.isNull());
    EXPECT_FALSE(TW_AnyPanelSlotInUse());
    EXPECT_EQ(TW_GetAllDocuments(), std::vector<CDrawDoc*>{source_});
    const bool accepted = c.end == End::Accept && c.answer == IDNO;
    if (accepted) {
      EXPECT_EQ(layerNames(source_).back().Right(3), L"ROI");
    } else {
      EXPECT_EQ(layerNames(source_), sourceLayers);
      // A next session on the same source: one cropped document.
      script_.clear();
      activate(source_);
      trigger(twk::optest::rowId("Segment", "EdgeWave-Live with Single Seed and Constraint ROI"));
      settle();
      int sameName = 0;
      for (CDrawDoc* doc : TW_GetAllDocuments()) sameName += doc->GetTitle() == croppedTitle;
      EXPECT_EQ(sameName, 1);
    }
    drawApp_.CloseAllDocuments(false);
    settle();
    source_ = cropped_ = nullptr;
  }
}

// The display switches the live window holds off while it is open are the user's again when a row
// closes its documents: "Applications > ISMRM run test" closes every document once its folder is
// given. The window opened by the EdgeWave Live row, and by the T1 kidney step with a blanket (which
// holds the volumes' interpolation off for as long as the window it opens stays), both end so.
TEST_F(LiveWindowRows, ARowClosingTheDocumentsGivesTheDisplaySwitchesBack) {
  const OptionsKept kept;
  const std::filesystem::path folder = scratch("live_window_rows_switches");
  std::filesystem::create_directories(folder / "cases");
  std::ofstream(folder / "cases" / "case.twk") << "no document";
  const struct {
    const char* opener;
    int row;
  } cases[] = {{"EdgeWave Live", 0},
               {"T1 kidney with blanket", twk::optest::rowId("Workflows", "PALVEN3D > T1: Segment whole kidney with BLANKET")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opener);
    std::filesystem::remove(folder / "log.txt");
    script_.clear();
    TW_EditOptions().interpVols = 1;
    TW_EditOptions().interpRois = 1;
    TW_EditOptions().interpPmaps = 1;
    openLive(c.row);
    if (HasFatalFailure()) return;
    // While the window is open the volumes and ROIs are drawn without interpolation.
    EXPECT_EQ(TW_Options().interpVols, 0);
    EXPECT_EQ(TW_Options().interpRois, 0);
    script_.answerMessage(IDYES);  // "Some documents about to close are modified. Proceed?"
    script_.answerValuesText({CString::fromUtf8((folder / "cases").string()), CString::fromUtf8(folder.string()),
                              CString::fromUtf8((folder / "log.txt").string())});
    trigger(twk::optest::rowId("Applications", "ISMRM run test"));
    settle();
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_TRUE(window_.isNull());
    EXPECT_TRUE(TW_GetAllDocuments().empty());
    EXPECT_EQ(TW_Options().interpVols, 1);
    EXPECT_EQ(TW_Options().interpRois, 1);
    EXPECT_EQ(TW_Options().interpPmaps, 1);
    source_ = cropped_ = nullptr;
  }
}

// What the user sets in the options dialog while the live window is open stays theirs when the window
// ends: a display switch the window holds off, and the temporary folder. The dialog shows the user's
// switches, not the held ones, and a switch its OK leaves as shown stays held until the window ends.
TEST_F(LiveWindowRows, OptionsSetWhileTheWindowIsOpenOutliveIt) {
  const OptionsKept kept;
  const std::filesystem::path temp = scratch("live_window_rows_temp");
  std::filesystem::create_directories(temp);
  TW_EditOptions().interpVols = 0;
  TW_EditOptions().interpRois = 1;
  openLive();
  if (HasFatalFailure()) return;
  EXPECT_EQ(TW_Options().interpRois, 0);
  // "File > User Interface Options": "Volumes" checked, the temporary folder typed, OK.
  bool worked = false;
  std::function<void()> step;
  int tries = 0;
  step = [&] {
    auto* dialog = qobject_cast<CDlgUserOpt*>(QApplication::activeModalWidget());
    if (!dialog) {
      if (++tries < 500) QTimer::singleShot(10, step);
      return;
    }
    worked = !dialog->interpVols->isChecked() && dialog->interpRois->isChecked();
    dialog->interpVols->setChecked(true);
    dialog->tempFolder->setText(QString::fromStdString(temp.string()));
    dialog->accept();
  };
  QTimer::singleShot(0, step);
  trigger(twk::optest::rowId("File", "User Interface Options"));
  settle();
  ASSERT_TRUE(worked);
  EXPECT_EQ(TW_Options().interpVols, 1);
  EXPECT_EQ(TW_Options().interpRois, 0);
  // The window's Cancel, No to the cropped document's save question.
  script_.answerMessage(IDNO);
  window_->Button(QStringLiteral("Cancel"))->click();
  settle();
  EXPECT_FALSE(script_.pendingAnswers());
  EXPECT_TRUE(window_.isNull());
  EXPECT_EQ(TW_Options().interpVols, 1);
  EXPECT_EQ(TW_Options().interpRois, 1);
  EXPECT_EQ(TW_Options().tempFolder, CString::fromUtf8(temp.string()));
}

}  // namespace
