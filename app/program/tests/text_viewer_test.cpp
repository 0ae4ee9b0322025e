// The text viewer that a training row opens on its log when the training ends (also after Esc,
// when the log holds its header line alone): a window of its own over the main frame's work area,
// not over the menu bar, on the screen and many lines high.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "AppOptions.h"
#include "DrawApp.h"
#include "MainFrame.h"
#include "NetworkTraining.h"
#include "OperationsTestKit.h"
#include "PresetSnapshot.h"
#include "QtUi.h"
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

}  // namespace
