// The text viewer that a training row opens on its log when the training ends (also after Esc,
// when the log holds its header line alone): a window of its own over the main frame's work area,
// not over the menu bar, on the screen and many lines high. The report that a dialog's button
// writes (the ROI statistics' "Save Stats") comes in front of the dialog, and stays in front of
// the main window once the dialog has ended.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "AppOptions.h"
#include "ChildFrame.h"
#include "DrawDoc.h"
#include "DrawView.h"
#include "DrawViewWidget.h"
#include "DrawApp.h"
#include "MainFrame.h"
#include "NetworkTraining.h"
#include "OperationsTestKit.h"
#include "PresetSnapshot.h"
#include "QtUi.h"
#include "RoiStat3DWindow.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"
#include "TestPaths.h"
#include "TwkAnnBinding.h"

namespace fs = std::filesystem;
using namespace twk::shelltest;

namespace {

// "Train BRUNET2D with FlexDim" with the stand-in library, whose training fails at once: the row
// says "Training failed" and shows the log, one header line as the library leaves it after a stop.
TEST(TextViewer, TheTrainingLogOpensBelowTheMenus) {
  app();
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const fs::path folder = scratch("text_viewer");
  fs::create_symlink(fs::path(TWK_TESTLIBS_DIR) / "twkann_complete" / "libTwkANN.so", folder / "libTwkANN.so");
  twk::testing::PresetSnapshot presets;
  // The network library this program loads is forgotten after the test, whatever its end: the
  // program tests that start without one follow in any order.
  struct ForgetNetworkLibrary {
    ~ForgetNetworkLibrary() { TW_TwkAnn() = TW_TWKANN{}; }
  } forget;
  CDrawApp drawApp;
  ASSERT_TRUE(startApp(drawApp, folder)) << script.lastMessage().toUtf8();
  ASSERT_TRUE(TW_TwkANNLoaded());
  CMainFrame* frame = drawApp.MainFrame();
  frame->resize(900, 700);
  frame->show();
  QApplication::processEvents();

  const fs::path work = scratch("text_viewer_work"), data = scratch("text_viewer_data");
  TW_EditOptions().networkWorkFolder = wide(work);
  {
    std::ofstream log(fs::path(TW_FlexDimTrainingFiles(false).log.toUtf8()), std::ios::binary);
    for (char c : std::string("fold\tname\tBackground//air\tWhole breast\tFGT\t\n")) log.put(c).put('\0');
  }
  CQtUi qtUi;
  twk::ScopedUi real(qtUi);
  qtUi.QueueFileAnswer({QString::fromStdString(data.string())});
  qtUi.QueueMessageAnswer(IDNO);   // time points as channels
  qtUi.QueueMessageAnswer(IDYES);  // the paths: proceed
  qtUi.QueueMessageAnswer(IDOK);   // "Training failed"
  triggerRow(frame, twk::optest::rowId("Workflows", "NUVIK_H100 Training > Train BRUNET2D with FlexDim"));
  QApplication::processEvents();
  EXPECT_FALSE(qtUi.HasQueuedAnswers());
  ASSERT_FALSE(qtUi.MessageTexts().isEmpty());
  EXPECT_EQ(qtUi.MessageTexts().back(), QStringLiteral("TW_TrainBRUNET2D_FlexDim : Training failed"));

  QPlainTextEdit* viewer = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* edit = qobject_cast<QPlainTextEdit*>(w); edit && edit->isVisible() && edit->isReadOnly()) viewer = edit;
  ASSERT_NE(viewer, nullptr);
  EXPECT_TRUE(viewer->toPlainText().startsWith(QStringLiteral("fold\tname\t")));
  const QRect window = viewer->frameGeometry();
  const QRect menus(frame->menuBar()->mapToGlobal(QPoint(0, 0)), frame->menuBar()->size());
  EXPECT_FALSE(window.intersects(menus)) << "viewer at " << window.y() << ", menus down to " << menus.bottom();
  EXPECT_TRUE(viewer->screen()->availableGeometry().contains(window));
  EXPECT_GE(viewer->viewport()->height(), 20 * viewer->fontMetrics().lineSpacing());
  viewer->close();
  closeProgram(drawApp, frame);
}

// F3 in a view opens the ROI statistics; its "Save Stats" shows RoiStats3D.txt. While the dialog
// runs, the report belongs to it (the dialog blocks every other window of the program, and the
// window system keeps a dialog's own windows above it): it has the focus and takes the keys; after
// OK it passes to the main window, shown and with the focus again, in front of the main window
// that the dialog gave the focus back to. (The offscreen platform stacks no windows: what is
// checked is the ownership the window system stacks by, and the focus.)
TEST(TextViewer, TheStatisticsReportStaysInFrontDuringTheDialogAndAfterIt) {
  app();
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  CDrawApp drawApp;
  ASSERT_TRUE(startApp(drawApp, scratch("text_viewer_stats"))) << script.lastMessage().toUtf8();
  CMainFrame* frame = drawApp.MainFrame();
  frame->resize(900, 700);
  frame->show();
  TW_InstallRoiStat3DDialog([](const std::function<bool()>& run) { return run(); });
  CQtUi qtUi;
  twk::ScopedUi real(qtUi);

  auto* doc = new CDrawDoc;
  doc->SetTitle(L"ramp");
  addSet(doc, {makeLayer(makeVol(FRM_INT, DIM3D{16, 12, 4, 1}, L"/data/ramp.nii"))});
  CDrawView* view = drawApp.CreateDocumentView(doc);
  ASSERT_NE(view, nullptr);
  CDrawViewWidget* widget = CChildFrame::OfView(view)->ViewWidget();
  QApplication::processEvents();

  auto report = []() -> QPlainTextEdit* {
    for (QWidget* w : QApplication::allWidgets())
      if (auto* edit = qobject_cast<QPlainTextEdit*>(w);
          edit && edit->isWindow() && edit->windowTitle() == QStringLiteral("RoiStats3D.txt"))
        return edit;
    return nullptr;
  };
  struct SEEN {
    bool ran = false, visible = false, active = false, ownedByDialog = false, takesKeys = false;
  } during;
  // Records the keys that reach the report: a window the dialog blocks gets none.
  struct KEYS : QObject {
    int pressed = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      pressed += e->type() == QEvent::KeyPress;
      return false;
    }
  } keys;
  // The dialog runs its own loop: the user's clicks come from inside it.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<CRoiStat3DWindow*>(QApplication::activeModalWidget());
    if (!dialog) return;
    during.ran = true;
    dialog->Button("Save Stats")->click();
    QApplication::processEvents();
    if (QPlainTextEdit* viewer = report()) {
      during.visible = viewer->isVisible();
      during.active = QGuiApplication::focusWindow() == viewer->windowHandle();
      during.ownedByDialog = viewer->windowHandle() && viewer->windowHandle()->transientParent() == dialog->windowHandle();
      viewer->installEventFilter(&keys);
      QTest::keyClick(viewer->windowHandle(), Qt::Key_PageDown);  // through the window system
      during.takesKeys = keys.pressed > 0;
      viewer->removeEventFilter(&keys);
    }
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  });
  widget->setFocus();
  QTest::keyClick(widget, Qt::Key_F3);
  ASSERT_TRUE(during.ran) << "F3 opened no statistics dialog";
  EXPECT_TRUE(during.visible);
  EXPECT_TRUE(during.active);
  EXPECT_TRUE(during.ownedByDialog);
  EXPECT_TRUE(during.takesKeys);

  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // The report comes to the front once the dialog's end has run its course (the window that has
  // the focus is asked of the window system's side: the program's own record of its active window
  // is not told of a window that had the focus before it was passed on).
  auto focused = [&report] { return report() && QGuiApplication::focusWindow() == report()->windowHandle(); };
  for (int i = 0; i < 100 && !(report() && report()->isVisible() && focused()); ++i) QTest::qWait(20);
  QPlainTextEdit* viewer = report();
  ASSERT_NE(viewer, nullptr);
  EXPECT_TRUE(viewer->isVisible());
  EXPECT_TRUE(focused());
  EXPECT_EQ(viewer->parentWidget(), frame);
  EXPECT_EQ(viewer->windowHandle()->transientParent(), frame->windowHandle());
  EXPECT_TRUE(viewer->toPlainText().contains(QStringLiteral("Volume (vox):= 768"))) << viewer->toPlainText().toStdString();
  viewer->close();
  TW_RemoveRoiStat3DDialog();
  closeProgram(drawApp, frame);
}

}  // namespace
