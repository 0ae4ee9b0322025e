// Saving and opening in the program, swept: every way a document reaches the disk (Quick Save,
// Save As, the close and exit questions' Yes, the PHI box's three answers) against every kind of
// target (its own file, its own file through a linked folder, another open document's file under
// either spelling, a read-only folder, a folder that vanished, a full disk, a new file), cancelled
// at each question; and every way of opening a file that is already open, under every spelling.
//
// A run fails the sweep when an open document's records or layers change, when a file other than
// the completed save's own target changes or appears (a half-written or temporary file included),
// when a cancel reports a failure or a failure is not reported, when a completed save does not hold
// what the document held (without the patient's information after "Deidentify and Save"), when a
// saved window keeps its old name, or when two open documents hold one file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "ChildFrame.h"
#include "DicomRec.h"
#include "DlgLayerCtrl.h"
#include "DocumentFile.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "MainFrame.h"
#include "OwnedPtrArray.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"
#include "TwkDicom.h"
#include "dicom/DicomRecords.h"
#include "dicom/DicomVolume.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"

using namespace twk::shelltest;
namespace fs = std::filesystem;

namespace {

const CString kModified = L"Document was modified. Would you like to save it?";
const CString kFailed = L"TWK file save failed";
const CString kPresent = L"CDrawApp::OpenDocumentFile : Document with requested name is already present";

// The scripted answers, with a question the script did not expect recorded and cancelled instead of
// thrown through the program's event loop.
class SweepUi : public twk::ScriptedUi {
 public:
  std::vector<std::string> unexpected;
  int messageBox(const CString& text, const CString& caption, unsigned type) override {
    return guarded([&] { return ScriptedUi::messageBox(text, caption, type); }, int(IDCANCEL));
  }
  int threeButtons(const CString& text, const CString& caption, const CString& b0, const CString& b1,
                   const CString& b2) override {
    return guarded([&] { return ScriptedUi::threeButtons(text, caption, b0, b1, b2); }, 2);
  }
  bool askValues(const CString& title, std::vector<twk::PromptField>& fields) override {
    return guarded([&] { return ScriptedUi::askValues(title, fields); }, false);
  }
  bool openFileNames(const twk::FileRequest& request, std::vector<CString>& paths) override {
    return guarded([&] { return ScriptedUi::openFileNames(request, paths); }, false);
  }
  bool saveFileName(const twk::FileRequest& request, CString& path) override {
    return guarded([&] { return ScriptedUi::saveFileName(request, path); }, false);
  }
  bool folderName(const CString& title, const CString& initial, CString& folder) override {
    return guarded([&] { return ScriptedUi::folderName(title, initial, folder); }, false);
  }

 private:
  template <class F, class R>
  R guarded(F ask, R cancel) {
    try {
      return ask();
    } catch (const twk::UnexpectedPrompt& e) {
      unexpected.push_back(e.what());
      return cancel;
    }
  }
};

// What a document holds, as text: its objects and layers with their voxels, and every DICOM record
// of its layers (the whole header and the identifying facts).
std::string layersOf(const CDrawDoc* doc) {
  std::string out;
  for (const CDrawObj* obj : doc->objects) {
    out += "object " + std::to_string(obj->kind) + "\n";
    if (obj->kind != DRAWOBJ_SET) continue;
    const auto* set = static_cast<const CDrawSet*>(obj);
    for (int i = 0; i < set->NumLayers(); ++i) {
      const CVol* vol = set->GetLayerVol(i);
      out += " layer " + vol->name.toUtf8() + ":";
      const FRAME* f = vol->frame;
      for (int t = 0; t < f->dim.t; ++t)
        for (int z = 0; z < f->dim.d; ++z)
          for (int y = 0; y < f->dim.h; ++y)
            for (int x = 0; x < f->dim.w; ++x) out += " " + std::to_string(twk::voxelValue(f, x, y, z, t));
      out += "\n";
    }
  }
  return out;
}

// The voxels of every layer, without names: a file read back is compared with the document by them.
std::string voxelsOf(const CDrawDoc* doc) {
  std::string out;
  for (const CDrawObj* obj : doc->objects) {
    if (obj->kind != DRAWOBJ_SET) continue;
    const auto* set = static_cast<const CDrawSet*>(obj);
    for (int i = 0; i < set->NumLayers(); ++i) {
      const FRAME* f = set->GetLayerVol(i)->frame;
      for (int t = 0; t < f->dim.t; ++t)
        for (int z = 0; z < f->dim.d; ++z)
          for (int y = 0; y < f->dim.h; ++y)
            for (int x = 0; x < f->dim.w; ++x) out += std::to_string(twk::voxelValue(f, x, y, z, t)) + " ";
      out += "\n";
    }
  }
  return out;
}

std::string recordsOf(const CDrawDoc* doc) {
  std::string out;
  for (const CDrawObj* obj : doc->objects) {
    if (obj->kind != DRAWOBJ_SET) continue;
    const auto* set = static_cast<const CDrawSet*>(obj);
    for (int i = 0; i < set->NumLayers(); ++i) {
      const CVol* vol = set->GetLayerVol(i);
      out += "layer " + std::to_string(vol->numDicom) + "\n";
      for (int64_t k = 0; k < vol->numDicom; ++k) {
        const DICOMREC* r = vol->dicom[k];
        if (!r) continue;
        for (const CString* s : {&r->patientName, &r->patientId, &r->studyInstanceUid, &r->seriesInstanceUid,
                                 &r->frameOfReferenceUid, &r->sopInstanceUid})
          out += s->toUtf8() + "|";
        out += std::string(r->header.begin(), r->header.end()) + "\n";
      }
    }
  }
  return out;
}

// The patient's identifying records a document lists in its PHI box.
int identifyingRecords(CDrawDoc* doc, const CString& patient) {
  twk::OwnedPtrArray<CString, int> lines;
  if (!doc->GetActiveSet()->ExtractDocumentPHIrecords(lines.Items(), lines.CountPtr())) return -1;
  int found = 0;
  for (int i = 0; i < lines.Count(); ++i) found += lines[i]->Find(patient) >= 0 ? 1 : 0;
  return found;
}

// Every entry of the folders with its bytes (a folder as such).
std::map<std::string, std::string> filesIn(const std::vector<fs::path>& folders) {
  std::map<std::string, std::string> files;
  for (const fs::path& folder : folders) {
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
      if (it->is_directory()) {
        files[it->path().string()] = "(folder)";
        continue;
      }
      std::ifstream in(it->path(), std::ios::binary);
      files[it->path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return files;
}

bool writable(const fs::path& folder) {
  const fs::path probe = folder / "probe";
  const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

bool setImmutable(const fs::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// A folder nobody may write into for the scope: its permissions, or for a user they do not bind
// (root) its immutable flag. held() is false when neither could be had here.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {
    ::chmod(folder_.c_str(), 0555);
    if (!writable(folder_)) return;
    immutable_ = setImmutable(folder_, true);
  }
  ~ReadOnlyFolder() {
    if (immutable_) setImmutable(folder_, false);
    ::chmod(folder_.c_str(), 0755);
  }
  bool held() const { return !writable(folder_); }

 private:
  fs::path folder_;
  bool immutable_ = false;
};

// A disk that takes only the first bytes of any file written in the scope.
class FullDisk {
 public:
  FullDisk() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    small.rlim_cur = 256;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  rlimit saved_{};
  void (*handler_)(int) = nullptr;
};

// "File > Open Tarnwick Folder".
int twkFolderOpen() { return 34400; }

enum class Way { QuickSave, SaveAs, CloseDocument, CloseWindow, Exit };
enum class Phi { None, Deidentify, Keep, Cancel };
// own: the saver's file; ownLinked: the same through the linked folder; ownAlias: a link to the
// saver's file, which stays a link to the file that is written; other, otherLinked: the other
// open document's file; readOnly: an existing document in a folder nobody may write; vanished: a
// folder removed after the choice; full: an existing document on a full disk; occupied: a folder
// of the chosen name, which the written file cannot replace at the last step; fresh: a new file.
enum class Target { Own, OwnLinked, OwnAlias, Other, OtherLinked, ReadOnly, Vanished, Full, Occupied, Fresh };
enum class Stop { None, Picker, ReplaceNo };
enum class Outcome { Saved, Refused, Failed, Cancelled };

const char* nameOf(Way w) {
  const char* names[] = {"Quick Save", "Save As", "View > Close Document", "the window's close", "File > Exit"};
  return names[int(w)];
}
const char* nameOf(Phi p) {
  const char* names[] = {"no box", "Deidentify and Save", "Save", "Cancel"};
  return names[int(p)];
}
const char* nameOf(Target t) {
  const char* names[] = {"own file", "own file, linked folder", "a link to its own file", "other document's file",
                         "other document's file, linked folder", "read-only folder", "vanished folder",
                         "full disk", "a folder of that name", "new file"};
  return names[int(t)];
}

class SaveOpenSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    installed_ = std::make_unique<twk::ScopedUi>(ui_);
    root_ = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(startApp(drawApp_, root_ / "program")) << ui_.lastMessage().toUtf8();
    frame_ = drawApp_.MainFrame();
    frame_->resize(900, 700);
    frame_->show();
    docs_ = root_ / "docs";
    pristine_ = root_ / "pristine";
    fs::create_directories(docs_);
    fs::create_directories(pristine_);
    fs::create_directory_symlink(docs_, root_ / "link");
    // The documents the sweep opens, written once: two patients' series, and a spare document.
    writeDocument(pristine_ / "a.twk", L"DOE^ANNA", L"PAT-A", 1);
    writeDocument(pristine_ / "b.twk", L"ROE^BERT", L"PAT-B", 2);
    writeDocument(pristine_ / "spare.twk", L"POE^CARL", L"PAT-C", 3);
    ui_.clear();
  }
  void TearDown() override {
    drawApp_.CloseAllDocuments(false);
    settle();
    frame_->close();
  }
  static void settle() {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  static CString wide(const fs::path& p) { return CString::fromUtf8(p.string()); }

  // A document of one 8 x 8 x 3 series whose DICOM headers name the patient, saved to the path.
  void writeDocument(const fs::path& path, const wchar_t* patient, const wchar_t* id, int seed) {
    CVol* vol = makeVol(FRM_INT, DIM3D{8, 8, 3, 1}, (L"series" + std::to_wstring(seed)).c_str());
    vol->SetModality(MODALITY_MR);
    ASSERT_TRUE(VA_VolEnsureDicomHeaders(vol));
    for (int64_t i = 0; i < vol->numDicom; ++i) {
      DCMFF* header = VA_DicomRecGetHeader(vol->dicom[i]);
      ASSERT_TRUE(header && TWKDCM_SetStringW(header, TWKDCM_TAG(0x0010, 0x0010), patient) &&
                  TWKDCM_SetStringW(header, TWKDCM_TAG(0x0010, 0x0020), id) &&
                  VA_DicomRecSetHeader(vol->dicom[i], header));
      TWKDCM_DeleteFF(&header);
    }
    twk::setVoxelValue(vol->frame, 1, 1, 1, 0, 40 + seed);
    CDrawDoc doc;
    addSet(&doc, {makeLayer(vol)});
    ASSERT_TRUE(doc.Save(wide(path), nullptr, false, false, false)) << ui_.lastMessage().toUtf8();
  }

  // The documents' folder as at the start, and the read-only and vanished ones.
  void resetFiles() {
    for (const fs::path& folder : {docs_, root_ / "ro", root_ / "gone"}) {
      ::chmod(folder.c_str(), 0755);
      fs::remove_all(folder);
    }
    fs::create_directories(docs_);
    fs::create_directories(root_ / "ro");
    for (const char* name : {"a.twk", "b.twk", "spare.twk"}) fs::copy_file(pristine_ / name, docs_ / name);
    fs::create_symlink(docs_ / "a.twk", docs_ / "alias.twk");
    fs::copy_file(pristine_ / "spare.twk", root_ / "ro" / "c.twk");
    fs::create_directories(root_ / "gone");
  }

  // File > Open Tarnwick document with the path chosen in the picker; the opened document or null.
  CDrawDoc* openThroughMenu(const CString& path) {
    const std::vector<CDrawDoc*> before = drawApp_.Documents();
    ui_.answerOpenFiles({path});
    frame_->Action(ID_FILE_OPEN_TWK)->trigger();
    settle();
    for (CDrawDoc* doc : drawApp_.Documents())
      if (std::find(before.begin(), before.end(), doc) == before.end()) return doc;
    return nullptr;
  }
  void activate(CDrawDoc* doc) {
    twk::shelltest::activateWindowOf(frame_, doc);
    ASSERT_NE(frame_->ActiveView(), nullptr);
    ASSERT_EQ(frame_->ActiveView()->GetDocument(), doc);
  }
  CChildFrame* windowOf(CDrawDoc* doc) const {
    return doc->Views().empty() ? nullptr : CChildFrame::OfView(doc->Views().front());
  }
  bool isOpen(const CDrawDoc* doc) const {
    const auto& docs = drawApp_.Documents();
    return std::find(docs.begin(), docs.end(), doc) != docs.end();
  }
  // No two open documents hold one file.
  // The folders a save may write into (the program's own settings files are not watched).
  std::map<std::string, std::string> documentFiles() const {
    return filesIn({docs_, root_ / "ro", root_ / "gone"});
  }
  void expectOneDocumentPerFile() const {
    const std::vector<CDrawDoc*> docs = TW_GetAllDocuments();
    for (size_t i = 0; i < docs.size(); ++i)
      for (size_t j = i + 1; j < docs.size(); ++j)
        EXPECT_FALSE(PR_SameFile(docs[i]->GetPathName(), docs[j]->GetPathName()))
            << docs[i]->GetPathName().toUtf8() << " and " << docs[j]->GetPathName().toUtf8();
  }
  // Every message is one of the save's questions: nothing reported.
  void expectNothingReported() const {
    for (size_t i = 0; i < ui_.messages.size(); ++i) {
      const CString& m = ui_.messages[i];
      const bool question = ui_.messageTypes[i] == twk::ScriptedUi::kThreeButtonsEntry || m == kModified ||
                            m.Right(26) == L"Do you want to replace it?";
      EXPECT_TRUE(question) << "reported: " << m.toUtf8();
    }
  }

  SweepUi ui_;
  std::unique_ptr<twk::ScopedUi> installed_;
  CDrawApp drawApp_;
  CMainFrame* frame_ = nullptr;
  fs::path root_, docs_, pristine_;
};

struct SaveCase {
  Way way;
  Phi phi;
  Target target;
  Stop stop;
};

Outcome expectedOutcome(const SaveCase& c) {
  if (c.phi == Phi::Cancel || c.stop != Stop::None) return Outcome::Cancelled;
  switch (c.target) {
    case Target::Other:
    case Target::OtherLinked:
      return Outcome::Refused;
    case Target::ReadOnly:
    case Target::Vanished:
    case Target::Full:
    case Target::Occupied:
      return Outcome::Failed;
    default:
      return Outcome::Saved;
  }
}

TEST_F(SaveOpenSweep, EverySaveAgainstEveryTarget) {
  std::vector<SaveCase> cases;
  // Quick Save writes the document's own file: where it lies decides.
  for (Target t : {Target::Own, Target::OwnLinked, Target::ReadOnly, Target::Vanished, Target::Full})
    cases.push_back({Way::QuickSave, Phi::None, t, Stop::None});
  // The ways that ask for a name: each PHI answer that goes on, against every target.
  for (Way w : {Way::SaveAs, Way::CloseDocument, Way::CloseWindow, Way::Exit}) {
    for (Phi p : {Phi::Deidentify, Phi::Keep})
      for (Target t : {Target::Own, Target::OwnLinked, Target::OwnAlias, Target::Other, Target::OtherLinked,
                       Target::ReadOnly,
                       Target::Vanished, Target::Full, Target::Occupied, Target::Fresh})
        cases.push_back({w, p, t, Stop::None});
    // Cancelled at each question.
    cases.push_back({w, Phi::Cancel, Target::Fresh, Stop::None});
    for (Phi p : {Phi::Deidentify, Phi::Keep}) {
      cases.push_back({w, p, Target::Fresh, Stop::Picker});
      cases.push_back({w, p, Target::Other, Stop::ReplaceNo});
    }
  }

  bool readOnlyHeld = true;
  for (const SaveCase& c : cases) {
    const Outcome expected = expectedOutcome(c);
    SCOPED_TRACE(std::string(nameOf(c.way)) + ", " + nameOf(c.phi) + ", " + nameOf(c.target) +
                 (c.stop == Stop::Picker ? ", picker cancelled" : c.stop == Stop::ReplaceNo ? ", No to replace" : ""));
    resetFiles();
    ui_.clear();
    ui_.unexpected.clear();
    if (!frame_->isVisible()) frame_->show();

    // The saver A, opened from its own file under the case's spelling, and B, another open document.
    const fs::path ownFolder = c.target == Target::OwnLinked && c.way == Way::QuickSave ? root_ / "link"
                               : c.target == Target::ReadOnly && c.way == Way::QuickSave ? root_ / "ro"
                               : c.target == Target::Vanished && c.way == Way::QuickSave ? root_ / "gone"
                                                                                          : docs_;
    if (ownFolder == root_ / "ro" || ownFolder == root_ / "gone") fs::copy_file(pristine_ / "a.twk", ownFolder / "a.twk");
    CDrawDoc* a = openThroughMenu(wide(ownFolder / "a.twk"));
    CDrawDoc* b = openThroughMenu(wide(docs_ / "b.twk"));
    ASSERT_TRUE(a && b) << ui_.lastMessage().toUtf8();
    // A change of the user's: one voxel.
    CVol* base = a->GetActiveSet()->GetBaseVol();
    twk::setVoxelValue(base->frame, 2, 3, 1, 0, 99);
    a->SetModifiedFlag();
    const std::string aLayers = layersOf(a), aRecords = recordsOf(a), aVoxels = voxelsOf(a);
    const std::string bLayers = layersOf(b), bRecords = recordsOf(b);
    ASSERT_EQ(identifyingRecords(a, L"DOE^ANNA"), 1);

    fs::path target;
    switch (c.target) {
      case Target::Own: target = ownFolder / "a.twk"; break;
      case Target::OwnLinked: target = root_ / "link" / "a.twk"; break;
      case Target::OwnAlias: target = docs_ / "alias.twk"; break;
      case Target::Other: target = docs_ / "b.twk"; break;
      case Target::OtherLinked: target = root_ / "link" / "b.twk"; break;
      case Target::ReadOnly: target = root_ / "ro" / (c.way == Way::QuickSave ? "a.twk" : "c.twk"); break;
      case Target::Vanished: target = root_ / "gone" / "a.twk"; break;
      case Target::Full: target = docs_ / (c.way == Way::QuickSave ? "a.twk" : "spare.twk"); break;
      case Target::Occupied: target = docs_ / "folder.twk"; break;
      case Target::Fresh: target = docs_ / "new.twk"; break;
    }
    if (c.target == Target::Occupied) fs::create_directories(target);
    if (c.way == Way::QuickSave && c.target == Target::OwnLinked) {
      ASSERT_EQ(a->GetPathName(), wide(target));
    }

    // The answers, in the order the questions come.
    const bool asks = c.way == Way::CloseDocument || c.way == Way::CloseWindow || c.way == Way::Exit;
    if (asks) ui_.answerMessage(IDYES);
    if (c.way != Way::QuickSave) {
      ui_.answerThreeButtons(c.phi == Phi::Deidentify ? 0 : c.phi == Phi::Keep ? 1 : 2);
      if (c.phi != Phi::Cancel) {
        if (c.stop == Stop::Picker) ui_.cancelPicker();
        else ui_.answerSaveFile(wide(target));
        const bool exists = c.target != Target::Fresh && c.target != Target::Vanished && c.target != Target::Occupied;
        if (c.stop != Stop::Picker && exists) ui_.answerMessage(c.stop == Stop::ReplaceNo ? IDNO : IDYES);
      }
    }

    if (c.way == Way::SaveAs) {
      // The layer panel shows the document: its title names it as well.
      CDrawView* view = a->GetActiveOrFirstView();
      if (CDlgLayerCtrl* panel = TW_LayerPanel()) panel->AttachToView(view);
      else TW_OpenDlgLayerCtrl(view);
    }
    activate(a);
    if (HasFatalFailure()) return;
    // The folder goes once the name is chosen: here, before the save starts.
    if (c.target == Target::Vanished) fs::remove_all(root_ / "gone");
    const auto filesBefore = documentFiles();
    {
      std::optional<ReadOnlyFolder> readOnly;
      std::optional<FullDisk> full;
      if (c.target == Target::ReadOnly) {
        readOnly.emplace(root_ / "ro");
        if (!readOnly->held()) {
          readOnlyHeld = false;
          drawApp_.CloseAllDocuments(false);
          settle();
          continue;
        }
      }
      if (c.target == Target::Full) full.emplace();
      switch (c.way) {
        case Way::QuickSave: frame_->Action(ID_FILE_QUICK_SAVE)->trigger(); break;
        case Way::SaveAs: frame_->Action(ID_FILE_SAVE_AS)->trigger(); break;
        case Way::CloseDocument: frame_->Action(ID_FILE_CLOSE_DOCUMENT)->trigger(); break;
        case Way::CloseWindow: windowOf(a)->close(); break;
        case Way::Exit: frame_->Action(ID_APP_EXIT)->trigger(); break;
      }
      settle();
    }
    EXPECT_TRUE(ui_.unexpected.empty()) << ui_.unexpected.front();
    EXPECT_FALSE(ui_.pendingAnswers());
    const auto filesAfter = documentFiles();
    const bool closes = asks && expected == Outcome::Saved;

    // The other document never changes, nor does the saver's content while it is open. A saved
    // exit closes both.
    EXPECT_EQ(isOpen(b), !(closes && c.way == Way::Exit));
    if (isOpen(b)) {
      EXPECT_EQ(layersOf(b), bLayers);
      EXPECT_EQ(recordsOf(b), bRecords);
    }
    EXPECT_EQ(isOpen(a), !closes);
    if (isOpen(a)) {
      EXPECT_EQ(layersOf(a), aLayers);
      EXPECT_EQ(recordsOf(a), aRecords) << "the open document's records changed";
      EXPECT_EQ(a->IsModified(), expected != Outcome::Saved);
    }
    expectOneDocumentPerFile();
    EXPECT_TRUE(fs::is_symlink(docs_ / "alias.twk")) << "a link became a file";

    if (expected != Outcome::Saved) {
      // Nothing written, nothing half-written, no file left behind.
      EXPECT_EQ(filesAfter.size(), filesBefore.size());
      for (const auto& [name, bytes] : filesBefore) {
        const auto now = filesAfter.find(name);
        EXPECT_TRUE(now != filesAfter.end() && now->second == bytes) << name << " changed";
      }
      if (expected == Outcome::Cancelled) {
        expectNothingReported();
      } else {
        EXPECT_EQ(ui_.lastMessage(), kFailed);
      }
      if (expected == Outcome::Refused) {
        bool named = false;
        for (const CString& m : ui_.messages) named = named || m.Find(L"open document b.twk") >= 0;
        EXPECT_TRUE(named) << "the refusal names the open document";
      }
      drawApp_.CloseAllDocuments(false);
      settle();
      continue;
    }

    // Saved: only the target changed, and it holds the document, without the patient's
    // information when the user chose so.
    for (const auto& [name, bytes] : filesAfter) {
      if (PR_SameFile(CString::fromUtf8(name), wide(target))) continue;
      const auto was = filesBefore.find(name);
      EXPECT_TRUE(was != filesBefore.end() && was->second == bytes) << name << " changed";
    }
    // And every file that was there beside the target is still there as it was.
    for (const auto& [name, bytes] : filesBefore) {
      if (PR_SameFile(CString::fromUtf8(name), wide(target))) continue;
      const auto now = filesAfter.find(name);
      EXPECT_TRUE(now != filesAfter.end() && now->second == bytes) << name << " was removed or changed beside the save's target";
    }
    EXPECT_EQ(filesAfter.size(), filesBefore.size() + (c.target == Target::Fresh ? 1 : 0));
    for (const CString& m : ui_.messages) EXPECT_NE(m, kFailed);
    std::unique_ptr<CDrawDoc> written(TW_LoadDocumentNoView(wide(target), false));
    ASSERT_TRUE(written);
    EXPECT_EQ(voxelsOf(written.get()), aVoxels);
    EXPECT_EQ(identifyingRecords(written.get(), L"DOE^ANNA"), c.phi == Phi::Deidentify ? 0 : 1);
    written.reset();
    if (c.way == Way::SaveAs) {
      // The window shows the new name, under which Quick Save writes.
      EXPECT_EQ(a->GetPathName(), wide(target));
      const QString title = QString::fromStdWString(PR_GetFileTitle(wide(target)).wstr());
      ASSERT_NE(windowOf(a), nullptr);
      EXPECT_EQ(windowOf(a)->windowTitle(), title);
      EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Tarnwick - ") + title);
      ASSERT_NE(TW_LayerPanel(), nullptr);
      EXPECT_TRUE(TW_LayerPanel()->windowTitle().startsWith(title + QStringLiteral(": ")))
          << TW_LayerPanel()->windowTitle().toStdString();
    }
    if (c.way == Way::Exit) {
      EXPECT_FALSE(frame_->isVisible());
    }
    drawApp_.CloseAllDocuments(false);
    settle();
  }
  if (!readOnlyHeld) std::printf("note: no folder could be made read-only for this user; those cases were left out\n");
}

// A file already open, opened again by every way the program opens files, under every spelling
// of it: the open is refused with its message, and the open document stays as it was. Both a
// document file and an image.
TEST_F(SaveOpenSweep, EveryOpenOfAFileAlreadyOpen) {
  resetFiles();
  CVol* image = makeVol(FRM_INT, DIM3D{6, 5, 4, 1}, L"img");
  const SPC spacing{1, 1, 1};
  ASSERT_TRUE(VA_RAW_VolSaveFile(wide(docs_ / "img.im"), image->frame, -1, &spacing, nullptr, nullptr, nullptr,
                                 MODALITY_MR, 0, L"", nullptr, nullptr, false));
  delete image;
  const fs::path link = root_ / "link";
  const struct {
    const char* name;
    std::function<fs::path(const std::string& file)> spell;
  } spellings[] = {
      {"the same text", [&](const std::string& f) { return docs_ / f; }},
      {"a linked folder", [&](const std::string& f) { return link / f; }},
      {"./", [&](const std::string& f) { return fs::path(docs_.string() + "/./" + f); }},
      {"//", [&](const std::string& f) { return fs::path(docs_.string() + "//" + f); }},
      {"a folder and back", [&](const std::string& f) { return fs::path(docs_.string() + "/../docs/" + f); }},
  };
  // Each way opens the path; the folder open opens every document of the path's folder.
  const struct {
    const char* name;
    bool documentsOnly;
    std::function<void(const fs::path&)> open;
  } ways[] = {
      {"File > Open Tarnwick document", true,
       [this](const fs::path& p) {
         ui_.answerOpenFiles({wide(p)});
         frame_->Action(ID_FILE_OPEN_TWK)->trigger();
       }},
      {"File > Open Image", false,
       [this](const fs::path& p) {
         ui_.answerOpenFiles({wide(p)});
         frame_->Action(ID_FILE_OPEN_IMAGE)->trigger();
       }},
      {"File > Open Tarnwick Folder", true,
       [this](const fs::path& p) {
         ui_.answerFolder(wide(p.parent_path()));
         frame_->Action(twkFolderOpen())->trigger();
       }},
      {"the recent files", false,
       [this](const fs::path& p) {
         drawApp_.AddToRecentFileList(wide(p));
         for (QAction* action : frame_->findChildren<QAction*>())
           if (action->data().toInt() == ID_FILE_MRU_FIRST) {
             action->trigger();
             return;
           }
         ADD_FAILURE() << "no recent file entry";
       }},
      {"the program's open (a dropped file)", false,
       [this](const fs::path& p) { drawApp_.OpenDocumentFile(wide(p)); }},
  };
  for (const char* file : {"a.twk", "img.im"}) {
    for (const auto& first : spellings) {
      ui_.clear();
      CDrawDoc* open = drawApp_.OpenDocumentFile(wide(first.spell(file)));
      ASSERT_NE(open, nullptr) << ui_.lastMessage().toUtf8();
      const std::string layers = layersOf(open), records = recordsOf(open);
      for (const auto& way : ways) {
        if (way.documentsOnly && std::string(file) != "a.twk") continue;
        for (const auto& again : spellings) {
          SCOPED_TRACE(std::string(file) + " open as " + first.name + ", then by " + way.name + " as " + again.name);
          ui_.clear();
          ui_.unexpected.clear();
          const size_t before = drawApp_.Documents().size();
          way.open(again.spell(file));
          settle();
          EXPECT_TRUE(ui_.unexpected.empty()) << ui_.unexpected.front();
          EXPECT_FALSE(ui_.pendingAnswers());
          // The folder open opens b.twk and spare.twk beside it; no second document of the file.
          std::vector<CDrawDoc*> extra;
          for (CDrawDoc* doc : drawApp_.Documents())
            if (doc != open) extra.push_back(doc);
          for (CDrawDoc* doc : extra) EXPECT_FALSE(PR_SameFile(doc->GetPathName(), open->GetPathName()));
          if (std::string(way.name) != "File > Open Tarnwick Folder") {
            EXPECT_EQ(drawApp_.Documents().size(), before);
          }
          EXPECT_NE(std::find(ui_.messages.begin(), ui_.messages.end(), kPresent), ui_.messages.end());
          ASSERT_TRUE(isOpen(open));
          EXPECT_EQ(layersOf(open), layers);
          EXPECT_EQ(recordsOf(open), records);
          for (CDrawDoc* doc : extra) drawApp_.CloseDocument(doc);
          settle();
        }
      }
      drawApp_.CloseAllDocuments(false);
      settle();
    }
  }
}

// A file saved with "Deidentify and Save" stays without the patient's information at the Quick
// Saves that follow, while the open document keeps its records throughout; a file saved with "Save"
// keeps the information at its Quick Saves.
TEST_F(SaveOpenSweep, QuickSavesKeepTheUsersChoiceOfInformation) {
  resetFiles();
  CDrawDoc* a = openThroughMenu(wide(docs_ / "a.twk"));
  ASSERT_NE(a, nullptr) << ui_.lastMessage().toUtf8();
  const std::string records = recordsOf(a);
  CVol* base = a->GetActiveSet()->GetBaseVol();
  const struct {
    const char* name;
    int button;
    const char* file;
    int identifying;
  } choices[] = {{"Deidentify and Save", 0, "clean.twk", 0}, {"Save", 1, "kept.twk", 1}};
  for (const auto& choice : choices) {
    SCOPED_TRACE(choice.name);
    const CString path = wide(docs_ / choice.file);
    ui_.clear();
    twk::setVoxelValue(base->frame, 1, 2, 0, 0, 17);
    a->SetModifiedFlag();
    ui_.answerThreeButtons(choice.button).answerSaveFile(path);
    activate(a);
    frame_->Action(ID_FILE_SAVE_AS)->trigger();
    settle();
    // Then a change, and File > Quick Save: no question, the same choice.
    twk::setVoxelValue(base->frame, 1, 2, 0, 0, 23);
    a->SetModifiedFlag();
    frame_->Action(ID_FILE_QUICK_SAVE)->trigger();
    settle();
    EXPECT_TRUE(ui_.unexpected.empty()) << ui_.unexpected.front();
    EXPECT_FALSE(ui_.pendingAnswers());
    EXPECT_FALSE(a->IsModified());
    EXPECT_EQ(recordsOf(a), records);
    std::unique_ptr<CDrawDoc> written(TW_LoadDocumentNoView(path, false));
    ASSERT_TRUE(written);
    EXPECT_EQ(twk::voxelValue(written->GetActiveSet()->GetBaseVol()->frame, 1, 2, 0, 0), 23);
    EXPECT_EQ(identifyingRecords(written.get(), L"DOE^ANNA"), choice.identifying);
  }
}

}  // namespace
