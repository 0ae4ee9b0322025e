// Rows that read a file the user picks, run from the main frame's menu: a damaged or foreign file
// is refused with its name and the cause, and the document keeps its objects, layers and mark.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ChildFrame.h"
#include "CommandTable.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "MainFrame.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"

using namespace twk::shelltest;

namespace {

class FileRows : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    installed_ = std::make_unique<twk::ScopedUi>(script_);
    folder_ = scratch("file_rows");
    ASSERT_TRUE(startApp(drawApp_, folder_)) << script_.lastMessage().toUtf8();
    frame_ = drawApp_.MainFrame();
    frame_->show();
    doc_ = new CDrawDoc;
    doc_->SetTitle(L"case");
    set_ = addSet(doc_, {makeLayer(makeVol(FRM_INT, DIM3D{8, 6, 4, 1}, L"/data/case.nii"))});
    ASSERT_NE(drawApp_.CreateDocumentView(doc_), nullptr);
    for (QMdiSubWindow* w : frame_->MdiArea()->subWindowList())
      if (auto* child = qobject_cast<CChildFrame*>(w); child && child->Document() == doc_)
        frame_->MdiArea()->setActiveSubWindow(w);
    ASSERT_NE(frame_->ActiveView(), nullptr);
    doc_->SetModifiedFlag(false);
    script_.clear();
  }
  void TearDown() override {
    drawApp_.CloseAllDocuments(false);
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    frame_->close();
  }
  void trigger(const char* group, const char* path) {
    const int id = twk::optest::rowId(group, path);
    ASSERT_NE(id, 0) << path;
    frame_->UpdateCommandStates();
    QAction* action = frame_->Action(id);
    ASSERT_NE(action, nullptr) << path;
    ASSERT_TRUE(action->isEnabled()) << path;
    action->trigger();
  }
  // A vector-ROI file: UTF-16LE text without a byte-order mark.
  CString vroiFile(const std::string& name, const std::wstring& text) {
    const std::filesystem::path path = folder_ / name;
    std::ofstream out(path, std::ios::binary);
    for (wchar_t c : text) out.put(char(uint32_t(c) & 0xFF)).put(char((uint32_t(c) >> 8) & 0xFF));
    return wide(path);
  }

  twk::ScriptedUi script_;
  std::unique_ptr<twk::ScopedUi> installed_;
  std::filesystem::path folder_;
  CDrawApp drawApp_;
  CMainFrame* frame_ = nullptr;
  CDrawDoc* doc_ = nullptr;
  CDrawSet* set_ = nullptr;
};

// "Vector > Load Vector ROIs" with files whose ROIs the volume (8 x 6 x 4 voxels, one time point)
// cannot have: a time point past 2^31 (it once became -2^31), a coordinate of inf, a box running
// backwards, one wholly beside the volume and one at 1e300. Each is refused naming the file and
// the ROI, and adds nothing; a box inside the volume then loads.
TEST_F(FileRows, LoadVectorRoisRefusesRoisTheVolumeCannotHave) {
  auto roi = [](const wchar_t* t0, const wchar_t* box) {
    return std::wstring(L"Number of ROIs=1\nRoi Label=lm\ncolor=255\nt0=") + t0 + L"\nt1=0\n" + box;
  };
  const wchar_t* inside = L"x0=1\nx1=3\ny0=1\ny1=3\nz0=0\nz1=2\n";
  const struct {
    const char* file;
    std::wstring text;
    const wchar_t* cause;
  } cases[] = {
      {"wrap.vroi", roi(L"4294967295", inside), L"ROI 1: t0=4294967295 is past the last time point a vector ROI can have"},
      {"inf.vroi", roi(L"0", L"x0=1\nx1=inf\ny0=1\ny1=3\nz0=0\nz1=2\n"), L"ROI 1: x1 is not a finite number"},
      {"reversed.vroi", roi(L"0", L"x0=1\nx1=3\ny0=3\ny1=1\nz0=0\nz1=2\n"),
       L"ROI 1 \"lm\" : its box runs backwards along y (y0=3, y1=1)"},
      {"outside.vroi", roi(L"0", L"x0=20\nx1=30\ny0=1\ny1=3\nz0=0\nz1=2\n"),
       L"ROI 1 \"lm\" : its box (x 20..30) lies outside the volume (x 0..8)"},
      {"far.vroi", roi(L"0", L"x0=1e300\nx1=1e300\ny0=1e300\ny1=1e300\nz0=0\nz1=2\n"),
       L"ROI 1 \"lm\" : its x bounds 1e+300..1e+300 are no voxel coordinates"},
  };
  const std::vector<CDrawObj*> objects = doc_->objects;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const CString path = vroiFile(c.file, c.text);
    script_.clear();
    script_.answerOpenFile(path);
    trigger("Vector", "Load Vector ROIs");
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_EQ(script_.lastMessage(), L"CDrawSet::VectRoiLoad : " + path + L" : " + c.cause);
    EXPECT_EQ(doc_->objects, objects);
    EXPECT_FALSE(doc_->IsModified());
  }
  script_.clear();
  script_.answerOpenFile(vroiFile("inside.vroi", roi(L"0", inside)));
  trigger("Vector", "Load Vector ROIs");
  EXPECT_EQ(doc_->objects.size(), objects.size() + 1) << script_.lastMessage().toUtf8();
  EXPECT_TRUE(doc_->IsModified());
}

}  // namespace
