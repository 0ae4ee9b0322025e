// The boundaries of the program outside the rows of the command table: its event loop (the
// application object's), the frame's own items and the Layers panel's buttons. An exception there
// ends in a refusal under the name of what failed, what the work left half-done is put back, and the
// program goes on. The tests run the program on its own application object, as main does.
#include <gtest/gtest.h>

#include <QAction>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QWidget>

#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "CommandBoundary.h"
#include "CommandTable.h"
#include "DlgLayerCtrl.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "MainFrame.h"
#include "OperationsTestKit.h"
#include "ProgramApplication.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"

using namespace twk::shelltest;

namespace {

const DIM3D kDims{6, 5, 3, 1};

// The program's application object, made before anything else of Qt.
void programApplication() {
  static int argc = 1;
  static char name[] = "program_boundary_test";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!QApplication::instance()) new CProgramApplication(argc, argv);
}

// Calls `act` for each event of the kind that reaches the widget it watches.
class Watch : public QObject {
 public:
  Watch(QEvent::Type type, std::function<void()> act) : type_(type), act_(std::move(act)) {}
  int seen = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != type_) return false;
    ++seen;
    act_();
    return false;
  }

 private:
  QEvent::Type type_;
  std::function<void()> act_;
};

// A widget whose every paint fails.
class FailingPaint : public QWidget {
 public:
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    ++paints;
    throw std::out_of_range("vector::_M_range_check: __n (which is 9) >= this->size() (which is 3)");
  }
};

class Boundary : public ::testing::Test {
 protected:
  void SetUp() override {
    programApplication();
    ASSERT_NE(dynamic_cast<CProgramApplication*>(QApplication::instance()), nullptr);
    installed_ = std::make_unique<twk::ScopedUi>(script_);
    ASSERT_TRUE(startApp(drawApp_, scratch("boundary"))) << script_.lastMessage().toUtf8();
    frame_ = drawApp_.MainFrame();
    frame_->show();
    doc_ = new CDrawDoc;
    doc_->SetTitle(L"case");
    set_ = addSet(doc_, {makeLayer(makeVol(FRM_INT, kDims, L"/data/case.nii"))});
    ASSERT_NE(drawApp_.CreateDocumentView(doc_), nullptr);
    activateWindowOf(frame_, doc_);
    ASSERT_NE(frame_->ActiveView(), nullptr);
    settle();
    doc_->SetModifiedFlag(false);
    script_.clear();
  }
  void TearDown() override { closeProgram(drawApp_, frame_); }

  // What work that stops half-way leaves: a new layer, the document marked.
  void halfDone() {
    set_->AppendLayer(makeLayer(makeVol(FRM_INT, kDims, L"half made")));
    doc_->SetModifiedFlag(true);
  }
  void expectAsBefore() {
    EXPECT_EQ(set_->NumLayers(), 1);
    EXPECT_FALSE(doc_->IsModified());
    EXPECT_EQ(TW_GetAllDocuments().size(), 1u);
  }
  static void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }

  twk::ScriptedUi script_;
  std::unique_ptr<twk::ScopedUi> installed_;
  CDrawApp drawApp_;
  CMainFrame* frame_ = nullptr;
  CDrawDoc* doc_ = nullptr;
  CDrawSet* set_ = nullptr;
};

// An exception out of a handler of the user's input or of a queued call, outside any row, ended the
// program (nothing caught it around the event loop). Now it is refused under the name of the object
// the event was for, with the exception's words, once the event has returned; the layer the handler
// added is gone and the document is unmarked again; the next event is handled as usual.
TEST_F(Boundary, AnExceptionOfAnEventHandlerIsRefusedAndItsWorkPutBack) {
  QWidget target;
  target.setObjectName(QStringLiteral("target"));
  target.resize(40, 40);
  target.show();
  const struct {
    const char* what;
    QEvent::Type type;
    std::function<void()> send;
  } cases[] = {
      {"a click", QEvent::MouseButtonPress, [&] { QTest::mouseClick(&target, Qt::LeftButton); }},
      {"a key", QEvent::KeyPress, [&] { QTest::keyClick(&target, Qt::Key_A); }},
      {"a queued call", QEvent::MetaCall, [&] { QTimer::singleShot(0, &target, [] {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool fail = true;
    Watch watch(c.type, [&] {
      if (!fail) return;
      halfDone();
      throw std::runtime_error("the stroke's slice is gone");
    });
    target.installEventFilter(&watch);
    script_.clear();
    c.send();
    settle();
    ASSERT_EQ(script_.messages.size(), 1u);
    EXPECT_EQ(script_.lastMessage(), L"target : Unexpected error : the stroke's slice is gone");
    EXPECT_TRUE(TW_IsUnexpectedErrorText(script_.lastMessage()));
    expectAsBefore();
    // The program goes on: the next such event is handled, and says nothing.
    fail = false;
    const int seen = watch.seen;
    c.send();
    settle();
    EXPECT_GT(watch.seen, seen);
    EXPECT_EQ(script_.messages.size(), 1u);
    target.removeEventFilter(&watch);
  }
}

// A paint that fails each time the widget is drawn is refused once, not at every repaint (each box
// would be drawn over it and fail again); the program goes on drawing.
TEST_F(Boundary, APaintThatFailsEachTimeIsRefusedOnce) {
  FailingPaint widget;
  widget.setObjectName(QStringLiteral("failing view"));
  widget.resize(30, 30);
  widget.show();
  settle();
  for (int i = 0; i < 4; ++i) {
    widget.repaint();
    settle();
  }
  EXPECT_GE(widget.paints, 4);
  ASSERT_EQ(script_.messages.size(), 1u);
  EXPECT_EQ(script_.lastMessage(), L"failing view : Unexpected error : vector::_M_range_check: __n (which is 9) >= "
                                   L"this->size() (which is 3)");
  expectAsBefore();
}

// The frame's items that are no row of the table (a toolbar button bound to a view command) and the
// Layers panel's buttons had no boundary: an exception there ended the program. Each now ends as a
// row does, under the item's or button's name, with what it added put back.
TEST_F(Boundary, FrameItemsAndLayersPanelButtonsEndAsARowDoes) {
  QAction* item = nullptr;
  for (QToolBar* bar : frame_->findChildren<QToolBar*>())
    for (QAction* action : bar->actions())
      if (!item && !action->isSeparator() && !TW_FindCommandRow(action->data().toInt())) item = action;
  ASSERT_NE(item, nullptr) << "no toolbar button without a row";
  const int id = item->data().toInt();
  frame_->SetViewCommand(id, [this](CDrawView*) {
    halfDone();
    throw std::out_of_range("map::at");
  });
  item->trigger();
  QString text = item->text();
  text.remove(QLatin1Char('&'));
  EXPECT_EQ(script_.lastMessage(), CString(text.toStdWString()) + L" : Unexpected error : map::at");
  expectAsBefore();
  frame_->SetViewCommand(id, nullptr);

  script_.clear();
  triggerRow(frame_, twk::optest::rowId("Edit", "Edit drawing object properties"));
  CDlgLayerCtrl* panel = TW_LayerPanel();
  ASSERT_NE(panel, nullptr);
  QPushButton* load = panel->Button(IDC_LAYER_LOAD_DICOM);
  ASSERT_NE(load, nullptr);
  TW_LAYERPANEL_HOOKS& hooks = TW_LayerPanelHooks();
  const auto loadDicom = hooks.loadDicom;
  hooks.loadDicom = [this](CDrawSet*) -> bool {
    halfDone();
    throw std::invalid_argument("stoi");
  };
  load->click();
  hooks.loadDicom = loadDicom;
  EXPECT_EQ(script_.lastMessage(), L"Layers > Load DICOM : Unexpected error : stoi");
  expectAsBefore();
}

}  // namespace
