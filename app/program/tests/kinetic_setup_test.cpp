// The kinetic-model set-up as part of the document, in the program: a set-up made in the
// parametric-map dialog (a model and an input function, then Cancel) marks the document it was made
// on, Close All asks, and the document's save question keeps it in its file; File > Open of another
// document neither asks while the first holds the set-up nor lets the other's set-up reach the
// first's file; an open that would replace a set-up no open document holds asks first; and the
// folder job that reads documents for itself gives the set-up back.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "DocumentFile.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DynExp.h"
#include "DynExpDialogsQt.h"
#include "KineticSetup.h"
#include "KineticSetupKit.h"
#include "MainFrame.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"

using namespace twk::shelltest;
namespace fs = std::filesystem;

namespace {

const CString kModified = L"Document was modified. Would you like to save it?";
const CString kCloseAll = L"Some documents about to close are modified. Proceed?";
constexpr int kCloseAllDocuments = 35315;
constexpr int kCloseDocument = 32892;
constexpr int kSplitIntoNiiFolders = 34818;
constexpr int kReferenceCurveModel = 4;  // "4. Reference curve distance and correlation : 1IF"

void writeText(const fs::path& path, const char* text) {
  FILE* f = std::fopen(path.string().c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text, f);
  std::fclose(f);
}

class KineticSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    installed_ = std::make_unique<twk::ScopedUi>(ui_);
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(startApp(drawApp_, programFolder("kinetic_" + name))) << ui_.lastMessage().toUtf8();
    TW_InstallDynExpDialogs();
    frame_ = drawApp_.MainFrame();
    frame_->resize(900, 700);
    frame_->show();
    host_ = TW_DocumentDynExp();
    ASSERT_TRUE(host_ && host_->IsLoaded());
    files_ = scratch("kinetic_files_" + name);
    writeText(files_ / "aif.txt", "# name: plasma\n0 0\n5 2\n10 6\n15 4\n20 3\n25 2.5\n30 2\n35 1.8\n40 1.6\n45 1.5\n"
                                   "50 1.4\n55 1.3\n");
    // a.twk holds the set-up of the start; b.twk a set-up of its own (model 2, another conversion).
    start_ = twk::files::currentSetupBlock();
    writeDocument(files_ / "a.twk", 1);
    ASSERT_TRUE(host_->SetCurrentModel(2));
    host_->tissueConc.method = 1;
    writeDocument(files_ / "b.twk", 2);
    ASSERT_TRUE(host_->Load(start_.data(), int64_t(start_.size()), true));
    ASSERT_EQ(twk::files::currentSetupBlock(), start_);
    ui_.clear();
  }
  void TearDown() override {
    TW_EditOptions().loadDmdbFromTwk = 1;
    drawApp_.CloseAllDocuments(false);
    settle();
    TW_RemoveDynExpDialogs();
    frame_->close();
  }
  static void settle() {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // A document of one 4D series (12 time points 5 s apart) saved to the path with the set-up the
  // program holds.
  void writeDocument(const fs::path& path, int seed) {
    CVol* vol = makeVol(FRM_INT, DIM3D{8, 8, 2, 12}, (L"/data/series" + std::to_wstring(seed) + L".nii").c_str());
    vol->SetModality(MODALITY_MR);
    for (int t = 0; t < 12; ++t) vol->dyn[t].time = vol->dyn[t].timeEnd = 5.0 * t;
    twk::setVoxelValue(vol->frame, 1, 1, 1, 0, 40 + seed);
    CDrawDoc doc;
    addSet(&doc, {makeLayer(vol)});
    ASSERT_TRUE(doc.Save(wide(path), nullptr, false, false, false)) << ui_.lastMessage().toUtf8();
  }

  // File > Open Tarnwick document with the path chosen in the picker (then the answer to a question,
  // when given); the opened document or null.
  CDrawDoc* openThroughMenu(const fs::path& path, int answer = 0) {
    const std::vector<CDrawDoc*> before = drawApp_.Documents();
    ui_.answerOpenFiles({wide(path)});
    if (answer) ui_.answerMessage(answer);
    frame_->Action(ID_FILE_OPEN_TWK)->trigger();
    settle();
    for (CDrawDoc* doc : drawApp_.Documents())
      if (std::find(before.begin(), before.end(), doc) == before.end()) return doc;
    return nullptr;
  }
  // A row through its menu action on the window of the document.
  void runRow(int id, CDrawDoc* doc) {
    if (doc) activateWindowOf(frame_, doc);
    settle();
    frame_->UpdateCommandStates();
    QAction* action = frame_->Action(id);
    ASSERT_NE(action, nullptr);
    action->trigger();
    settle();
  }
  // The set-up of the dialog: model 4 with the curve file as its input function.
  void makeSetUp(CDrawDoc* doc) {
    activateWindowOf(frame_, doc);
    settle();
    ASSERT_TRUE(makeSetUpInDialog(frame_, ui_, wide(files_ / "aif.txt"), QStringLiteral("4. ")));
    settle();
    ASSERT_EQ(host_->GetCurrentModel(), kReferenceCurveModel);
    ASSERT_EQ(host_->NumberIfuncs(), 1);
  }
  // Yes to the close question, "Save" in the box of the records' information, the document's file
  // named in the save dialog and replaced.
  void answerSaveInto(const fs::path& path) {
    ui_.answerMessage(IDYES).answerThreeButtons(1).answerSaveFile(wide(path)).answerMessage(IDYES);
  }
  bool isOpen(const CDrawDoc* doc) const {
    const auto& docs = drawApp_.Documents();
    return std::find(docs.begin(), docs.end(), doc) != docs.end();
  }
  bool asked(const CString& text) const {
    return std::find(ui_.messages.begin(), ui_.messages.end(), text) != ui_.messages.end();
  }

  twk::ScriptedUi ui_;
  std::unique_ptr<twk::ScopedUi> installed_;
  CDrawApp drawApp_;
  CMainFrame* frame_ = nullptr;
  CDynExp* host_ = nullptr;
  fs::path files_;
  std::vector<uint8_t> start_;
};

// The set-up made in the dialog and cancelled is the document's change: Close All asks (No keeps
// the document), the document's own close asks to save, and Yes puts the set-up into its file, which
// gives it back when it is opened again.
TEST_F(KineticSetup, ASetUpMadeInTheDialogIsTheDocumentsChangeAndItsFileKeepsIt) {
  CDrawDoc* a = openThroughMenu(files_ / "a.twk");
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->IsModified());
  makeSetUp(a);
  EXPECT_TRUE(a->IsModified());

  ui_.clear();
  ui_.answerMessage(IDNO);
  runRow(kCloseAllDocuments, a);
  EXPECT_FALSE(ui_.pendingAnswers());
  EXPECT_TRUE(asked(kCloseAll));
  ASSERT_TRUE(isOpen(a));

  ui_.clear();
  answerSaveInto(files_ / "a.twk");
  runRow(kCloseDocument, a);
  EXPECT_FALSE(ui_.pendingAnswers());
  EXPECT_TRUE(asked(kModified));
  EXPECT_FALSE(isOpen(a));

  // b's set-up in the program, then a.twk again: its set-up is the one made in the dialog.
  CDrawDoc* b = openThroughMenu(files_ / "b.twk");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(host_->GetCurrentModel(), 2);
  runRow(kCloseDocument, b);
  a = openThroughMenu(files_ / "a.twk");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(host_->GetCurrentModel(), kReferenceCurveModel);
  EXPECT_EQ(host_->NumberIfuncs(), 1);
  EXPECT_FALSE(a->IsModified());
}

// "DCDI modelling" writes its model (and the conversions the series allows) into the set-up before
// its dialog opens; the dialog cancelled as it opened, nothing edited, leaves the set-up as it was
// and the document unmarked (before, model 41 stayed and the document was marked for it).
TEST_F(KineticSetup, ARowsDialogCancelledUneditedLeavesTheSetUp) {
  constexpr int kDcdiModelling = 35148;
  CDrawDoc* a = openThroughMenu(files_ / "a.twk");
  ASSERT_NE(a, nullptr);
  ASSERT_FALSE(a->IsModified());
  const std::vector<uint8_t> before = twk::files::currentSetupBlock();
  const int model = host_->GetCurrentModel();
  ASSERT_NE(model, 41);
  // The dialog shows once the row has checked its operands: polled for, then cancelled.
  bool shown = false;
  int tries = 0;
  std::function<void()> poll = [&] {
    if (auto* dialog = qobject_cast<CDlgPpmCalc*>(QApplication::activeModalWidget())) {
      shown = true;
      dialog->reject();
    } else if (++tries < 500) {
      QTimer::singleShot(10, poll);
    }
  };
  QTimer::singleShot(0, poll);
  runRow(kDcdiModelling, a);
  ASSERT_TRUE(shown);
  EXPECT_EQ(host_->GetCurrentModel(), model);
  EXPECT_TRUE(twk::files::currentSetupBlock() == before);
  EXPECT_FALSE(a->IsModified());
}

// File > Open of b while a holds the set-up made on it: nothing is asked, the program takes b's
// set-up, b stays unchanged, and a Yes at a's close writes a's own set-up into a.twk, not b's.
TEST_F(KineticSetup, AnotherDocumentsOpenNeverPutsItsSetUpIntoTheFirstsFile) {
  CDrawDoc* a = openThroughMenu(files_ / "a.twk");
  ASSERT_NE(a, nullptr);
  makeSetUp(a);
  ui_.clear();
  CDrawDoc* b = openThroughMenu(files_ / "b.twk");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(ui_.messages.empty()) << ui_.lastMessage().toUtf8();
  EXPECT_EQ(host_->GetCurrentModel(), 2);
  EXPECT_TRUE(a->IsModified());
  EXPECT_FALSE(b->IsModified());

  // Closing b asks nothing; closing a asks, and Yes saves it.
  ui_.clear();
  runRow(kCloseDocument, b);
  EXPECT_TRUE(ui_.messages.empty()) << ui_.lastMessage().toUtf8();
  answerSaveInto(files_ / "a.twk");
  runRow(kCloseDocument, a);
  EXPECT_FALSE(ui_.pendingAnswers());
  ASSERT_FALSE(isOpen(a));

  a = openThroughMenu(files_ / "a.twk");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(host_->GetCurrentModel(), kReferenceCurveModel);
  EXPECT_EQ(host_->NumberIfuncs(), 1);
  // b.twk still holds b's own set-up.
  runRow(kCloseDocument, a);
  b = openThroughMenu(files_ / "b.twk");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(host_->GetCurrentModel(), 2);
  EXPECT_EQ(host_->NumberIfuncs(), 0);
}

// A set-up that no open document holds (its document closed without saving) is not replaced by an
// open unasked: No keeps it (the opened document keeps its own block), Yes takes the file's. With
// the option off the open takes nothing and asks nothing.
TEST_F(KineticSetup, AnOpenAsksBeforeReplacingASetUpNoDocumentHolds) {
  CDrawDoc* a = openThroughMenu(files_ / "a.twk");
  ASSERT_NE(a, nullptr);
  makeSetUp(a);
  const std::vector<uint8_t> made = twk::files::currentSetupBlock();
  ui_.clear();
  ui_.answerMessage(IDNO);
  runRow(kCloseDocument, a);
  ASSERT_FALSE(isOpen(a));

  TW_EditOptions().loadDmdbFromTwk = 0;
  ui_.clear();
  CDrawDoc* b = openThroughMenu(files_ / "b.twk");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(ui_.messages.empty()) << ui_.lastMessage().toUtf8();
  EXPECT_EQ(twk::files::currentSetupBlock(), made);
  runRow(kCloseDocument, b);
  TW_EditOptions().loadDmdbFromTwk = 1;

  const CString question = twk::files::kineticSetupQuestion(wide(files_ / "b.twk"));
  ui_.clear();
  b = openThroughMenu(files_ / "b.twk", IDNO);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ui_.messages, std::vector<CString>{question});
  EXPECT_EQ(twk::files::currentSetupBlock(), made);
  EXPECT_FALSE(b->IsModified());
  ui_.clear();
  runRow(kCloseDocument, b);
  EXPECT_TRUE(ui_.messages.empty()) << ui_.lastMessage().toUtf8();

  b = openThroughMenu(files_ / "b.twk", IDYES);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ui_.messages, std::vector<CString>{question});
  EXPECT_EQ(host_->GetCurrentModel(), 2);
  EXPECT_EQ(host_->NumberIfuncs(), 0);
}

// "Split Tarnwick Documents into NII folders" over a folder of documents, run from its menu row
// while a holds the set-up made in the dialog: the set-up is the program's again when the job ends,
// a keeps it as its change, and the user's file beside the documents stays.
TEST_F(KineticSetup, TheSplitJobGivesTheSetUpBack) {
  CDrawDoc* a = openThroughMenu(files_ / "a.twk");
  ASSERT_NE(a, nullptr);
  makeSetUp(a);
  const std::vector<uint8_t> made = twk::files::currentSetupBlock();
  const fs::path source = files_ / "cases", target = files_ / "split";
  fs::create_directories(source);
  fs::create_directories(target);
  fs::copy_file(files_ / "b.twk", source / "b.twk");
  writeText(source / "notes.txt", "the user's notes");
  ui_.clear();
  ui_.answerValuesText({wide(source), wide(target)}).answerMessage(IDNO);
  runRow(kSplitIntoNiiFolders, a);
  EXPECT_FALSE(ui_.pendingAnswers());
  EXPECT_EQ(ui_.lastMessage(), CString(L"1 TWK files were successfully processed"));
  EXPECT_TRUE(fs::exists(target / "b" / "Img"));
  EXPECT_TRUE(fs::exists(source / "notes.txt"));
  EXPECT_EQ(twk::files::currentSetupBlock(), made);
  ASSERT_TRUE(isOpen(a));
  EXPECT_TRUE(a->IsModified());
  EXPECT_EQ(a->dynExpBlock, made);
}

}  // namespace
