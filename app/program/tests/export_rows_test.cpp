// Layer exports into folders that hold files already, run as the user runs them: the Layers panel's
// "Save All" and the File menu's DICOM rows. Files are replaced only after a question that names
// the folder and how many (No writes nothing); Esc or a failed write leaves the folder as it was;
// the user's other files stay.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "DlgLayerCtrl.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "EscAfter.h"
#include "MainFrame.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"
#include "dicom/DicomVolume.h"
#include "io/ImageFiles.h"

using namespace twk::shelltest;
namespace fs = std::filesystem;

namespace {

// Every file below the folder, by its path relative to it, with its size and a digest of its bytes.
using Files = std::map<std::string, std::string>;
Files filesOf(const fs::path& folder) {
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      out[fs::relative(e.path(), folder).string()] =
          std::to_string(bytes.str().size()) + " bytes, digest " + std::to_string(std::hash<std::string>()(bytes.str()));
    }
  return out;
}

std::vector<std::string> namesOf(const Files& files) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  return names;
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The depth of the DICOM series of the folder's files whose names start with prefix.
int seriesDepth(const fs::path& folder, const std::string& prefix) {
  std::vector<CString> files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file() && e.path().filename().string().rfind(prefix, 0) == 0)
      files.push_back(CString::fromUtf8(e.path().string()));
  std::vector<const wchar_t*> list;
  for (const CString& f : files) list.push_back(f);
  std::unique_ptr<CVol> vol(list.empty() ? nullptr : VA_LoadDicomVolume(list.data(), int(list.size()), false));
  return vol ? vol->D() : 0;
}

// The program started headless with one document of layers of 2, 4 and 6 slices (the first active).
class ExportRows : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    installed_ = std::make_unique<twk::ScopedUi>(script_);
    folder_ = scratch("export_rows");
    ASSERT_TRUE(startApp(drawApp_, folder_)) << script_.lastMessage().toUtf8();
    frame_ = drawApp_.MainFrame();
    frame_->show();
    doc_ = new CDrawDoc;
    doc_->SetTitle(L"case");
    set_ = addSet(doc_, {makeLayer(makeVol(FRM_INT, DIM3D{8, 6, 2, 1}, L"/data/first.nii")),
                         makeLayer(makeVol(FRM_INT, DIM3D{8, 6, 4, 1}, L"/data/second.nii")),
                         makeLayer(makeVol(FRM_INT, DIM3D{8, 6, 6, 1}, L"/data/third.nii"))});
    const double axial[6] = {1, 0, 0, 0, 1, 0};
    for (int i = 0; i < set_->NumLayers(); ++i) set_->GetLayerVol(i)->SetOrientation(axial);
    set_->SetActive(0);
    ASSERT_NE(drawApp_.CreateDocumentView(doc_), nullptr);
    activateWindowOf(frame_, doc_);
    ASSERT_NE(frame_->ActiveView(), nullptr);
    out_ = folder_ / "out";
    fs::create_directories(out_);
    writeFile(out_ / "notes.txt", "the user's notes");
    doc_->SetModifiedFlag(false);
    script_.clear();
  }
  void TearDown() override { closeProgram(drawApp_, frame_); }
  void trigger(const char* group, const char* path) {
    SCOPED_TRACE(path);
    triggerRow(frame_, twk::optest::rowId(group, path));
  }
  // "Save Active Layer as DICOM " of the layer into out/s.dcm, new UIDs.
  void saveDicom(int layer, int replaceAnswer = 0) {
    set_->SetActive(layer);
    script_.answerSaveFile(wide(out_ / "s.dcm")).answerMessage(IDYES);
    if (replaceAnswer) script_.answerMessage(replaceAnswer);
    trigger("File", "Save Active Layer as DICOM ");
  }
  CString folderQuestion(const char* counts) const {
    return CString::fromUtf8(std::string(counts).replace(std::string(counts).find("%s"), 2, out_.string()));
  }

  twk::ScriptedUi script_;
  std::unique_ptr<twk::ScopedUi> installed_;
  fs::path folder_, out_;
  CDrawApp drawApp_;
  CMainFrame* frame_ = nullptr;
  CDrawDoc* doc_ = nullptr;
  CDrawSet* set_ = nullptr;
};

// "Save All" of the Layers panel into the folder the layers' images came from: one question names
// the folder and the two files; No leaves them, Esc leaves them, Yes replaces them.
TEST_F(ExportRows, SaveAllAsksBeforeReplacingTheImagesTheLayersCameFrom) {
  set_->GetLayer(2)->SetMarked(false);
  writeFile(out_ / "first.nii", "the original first image");
  writeFile(out_ / "second.nii", "the original second image");
  const Files before = filesOf(out_);
  CDlgLayerCtrl* panel = TW_OpenDlgLayerCtrl(frame_->ActiveView());
  ASSERT_NE(panel, nullptr);
  auto saveAll = [&](int answer) {
    script_.clear();
    script_.answerSaveFile(wide(out_ / "-.nii"));
    if (answer) script_.answerMessage(answer);
    panel->Button(IDC_LAYER_SAVE_ALL)->click();
    EXPECT_FALSE(script_.pendingAnswers());
  };
  saveAll(IDNO);
  EXPECT_EQ(script_.lastMessage(), folderQuestion("2 files in %s folder will be overwritten.\nProceed?"));
  EXPECT_EQ(script_.messageDetails.back(), L"first.nii\nsecond.nii");
  // No is the question's default: Return keeps the files.
  ASSERT_FALSE(script_.messageTypes.empty());
  EXPECT_EQ(script_.messageTypes.back() & (MB_DEFBUTTON2 | 0xF), unsigned(MB_DEFBUTTON2 | MB_YESNO));
  EXPECT_EQ(filesOf(out_), before);
  {
    twk::testing::EscAfterReports esc(0);
    saveAll(0);
    EXPECT_TRUE(esc.Pressed());
  }
  EXPECT_EQ(filesOf(out_), before);
  saveAll(IDYES);
  const Files after = filesOf(out_);
  EXPECT_EQ(namesOf(after), namesOf(before));
  EXPECT_EQ(after.at("notes.txt"), before.at("notes.txt"));
  EXPECT_NE(after.at("first.nii"), before.at("first.nii"));
  std::unique_ptr<CVol> back(VA_RAW_CreateVol(wide(out_ / "second.nii"), false));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->D(), 4);
  EXPECT_FALSE(doc_->IsModified());
}

// "Save Active Layer as DICOM " over an earlier export of the series of 4 slices with a series of
// 2: the question names the 2 replaced and the 2 older slices; No keeps the 4, Yes leaves the 2 new
// slices alone (no mixed series).
TEST_F(ExportRows, DicomExportAsksAndLeavesNoOlderSliceBesideAShorterSeries) {
  saveDicom(1);  // the earlier export: nothing there to replace, nothing asked
  EXPECT_EQ(script_.messages.size(), 1u) << script_.lastMessage().toUtf8();
  ASSERT_EQ(seriesDepth(out_, "s_"), 4);
  const Files before = filesOf(out_);
  script_.clear();
  saveDicom(0, IDNO);
  EXPECT_FALSE(script_.pendingAnswers());
  EXPECT_EQ(script_.lastMessage(),
            folderQuestion("2 files in %s folder will be overwritten, and 2 older files of the same series deleted "
                           "(s_t0000_n000002.dcm, s_t0000_n000003.dcm).\nProceed?"));
  // Its details list all four the Yes takes: the two written over and the two deleted.
  EXPECT_EQ(script_.messageDetails.back(),
            L"s_t0000_n000000.dcm\ns_t0000_n000001.dcm\ns_t0000_n000002.dcm\ns_t0000_n000003.dcm");
  EXPECT_EQ(filesOf(out_), before);
  script_.clear();
  saveDicom(0, IDYES);
  EXPECT_FALSE(script_.pendingAnswers());
  EXPECT_EQ(namesOf(filesOf(out_)),
            (std::vector<std::string>{"notes.txt", "s_t0000_n000000.dcm", "s_t0000_n000001.dcm"}));
  EXPECT_EQ(seriesDepth(out_, "s_"), 2);
  EXPECT_EQ(filesOf(out_).at("notes.txt"), before.at("notes.txt"));
}

// Esc while "Save Active Layer as DICOM " writes 6 slices: into an empty folder nothing of the
// series stays, over an earlier export of 4 slices those 4 stay as they were.
TEST_F(ExportRows, EscDuringTheDicomExportLeavesTheFolderAsItWas) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier);
    fs::remove_all(out_);
    writeFile(out_ / "notes.txt", "the user's notes");
    if (earlier) saveDicom(1);
    const Files before = filesOf(out_);
    script_.clear();
    {
      twk::testing::EscAfterReports esc(1);
      saveDicom(2);
      EXPECT_TRUE(esc.Pressed());
    }
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_EQ(filesOf(out_), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), earlier ? 5 : 1);
  }
}

// A slice that cannot be written (a folder of the user's stands where the fourth slice goes): the
// export fails naming it, and the folder is as it was, the earlier export's replaced slices back.
TEST_F(ExportRows, AFailedDicomWriteLeavesTheFolderAsItWas) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier);
    fs::remove_all(out_);
    writeFile(out_ / "notes.txt", "the user's notes");
    if (earlier) saveDicom(0);
    fs::create_directories(out_ / "s_t0000_n000003.dcm");
    writeFile(out_ / "s_t0000_n000003.dcm" / "inside.txt", "the user's folder");
    const Files before = filesOf(out_);
    script_.clear();
    saveDicom(1, earlier ? IDYES : 0);
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_NE(script_.lastMessage().Find(L"CDrawSet::SaveDicomData : Cannot write " + wide(out_ / "s_t0000_n000003.dcm")), -1)
        << script_.lastMessage().toUtf8();
    EXPECT_EQ(filesOf(out_), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), earlier ? 4 : 2);
  }
}

// "Save Active Layer as DICOM Folders" into a folder holding an earlier export of the series (4
// slices) and the user's file: the question names the target, the 2 replaced and the 2 older
// images; No keeps everything, Yes leaves the 2 new images alone in the series folder.
TEST_F(ExportRows, DicomFoldersAskAndLeaveNoOlderImageBesideAShorterSeries) {
  auto run = [&](int layer, int replaceAnswer) {
    script_.clear();
    set_->SetActive(layer);
    script_.answerFolder(wide(out_)).answerMessage(IDNO);
    if (replaceAnswer) script_.answerMessage(replaceAnswer);
    trigger("File", "Save Active Layer as DICOM Folders");
    EXPECT_FALSE(script_.pendingAnswers());
  };
  set_->GetLayerVol(0)->name = set_->GetLayerVol(1)->name;  // one series, saved again shorter
  run(1, 0);
  const Files before = filesOf(out_);
  ASSERT_EQ(before.size(), 5u);
  std::string series;
  for (const auto& [name, bytes] : before)
    if (name != "notes.txt") series = fs::path(name).parent_path().string();
  run(0, IDNO);
  EXPECT_EQ(script_.lastMessage(),
            folderQuestion(("2 files in %s folder will be overwritten, and 2 older files of the same series deleted (" +
                            series + "/IM000003.dcm, " + series + "/IM000004.dcm).\nProceed?")
                               .c_str()));
  EXPECT_EQ(filesOf(out_), before);
  run(0, IDYES);
  EXPECT_EQ(namesOf(filesOf(out_)),
            (std::vector<std::string>{series + "/IM000001.dcm", series + "/IM000002.dcm", "notes.txt"}));
  EXPECT_EQ(seriesDepth(out_, "IM"), 2);
}

}  // namespace
