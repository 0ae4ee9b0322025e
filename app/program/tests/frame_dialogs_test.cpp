// The About box and the Layer Operations dialog on the offscreen platform.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "AboutDlg.h"
#include "DlgLayerOpers.h"
#include "FrameTools.h"
#include "ShellQtTestKit.h"

namespace {

TEST(FrameDialogs, AboutShowsTheBuildAndTheAllocatedMemory) {
  twk::shelltest::app();
  CAboutDlg about(nullptr);
  EXPECT_EQ(about.BuildLabel()->text(), QStringLiteral("483"));
  EXPECT_TRUE(about.MemoryLabel()->text().startsWith(QStringLiteral("Allocated Memory : ")));
  EXPECT_TRUE(about.MemoryLabel()->text().endsWith(QStringLiteral(" bytes")));
}

TEST(FrameDialogs, LayerOperationsButtonsFollowTheRecordAndCloseWithTheirCode) {
  twk::shelltest::app();
  TW_LAYEROPERS record;
  // Only entries 6 and 7 of the record are enabled, so the loop expects buttons 1 to 5 disabled
  // and 6 and 7 enabled.
  record.enabled[6] = record.enabled[7] = true;
  CDlgLayerOpers dialog(record, nullptr);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Layer Operations"));
  // Index 0 is an empty placeholder, so captions[code] lines up with the button codes 1 to 7.
  const char* captions[8] = {"", "Union", "Intersect", "A AND (NOT B)", "XOR", "NOT", "Abs( Diff )", "Max( 0,Diff )"};
  for (int code = 1; code <= 7; ++code) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(dialog.Button(code));
    EXPECT_EQ(dialog.Button(code)->text(), QString::fromLatin1(captions[code]));
    EXPECT_EQ(dialog.Button(code)->isEnabled(), code >= 6);
  }
  // Clicking the enabled button 7 should both record 7 as the chosen code and close the dialog as
  // accepted.
  dialog.Button(7)->click();
  EXPECT_EQ(dialog.Chosen(), 7);
  EXPECT_EQ(dialog.result(), int(QDialog::Accepted));
}

}  // namespace
