// Opening every document of a folder, what a job that writes into a folder may take of the user's,
// and the checkerboard test volume of the System menu.
#include "DocumentFolder.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "AppOptions.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "ForwardingUi.h"
#include "ImageOpen.h"
#include "KineticSetup.h"
#include "Vol.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UiDetails.h"
#include "io/ImageFiles.h"
#include "ops/VolumeOps.h"
#include "TextCodec.h"
#include "paths/FilePaths.h"
#include "paths/StagedFiles.h"
#include "volume/Frame.h"

namespace {

// The open of one document of a folder: the messages that only inform (an OK button alone) are
// held, so that a document that fails is told of in the folder's summary, its messages under its
// name, rather than in boxes of their own that name no file; those of a document that opened are
// shown once it is open. Questions go to the user as they come.
class HeldMessages : public twk::ForwardingUi {
 public:
  int messageBox(const CString& text, const CString& caption, unsigned type) override {
    if ((type & 0xF) != MB_OK) return ForwardingUi::messageBox(text, caption, type);
    held_.push_back({text, CString(), caption, type});
    return IDOK;
  }
  int messageBoxWithDetails(const CString& text, const CString& details, const CString& caption,
                            unsigned type) override {
    if ((type & 0xF) != MB_OK) return ForwardingUi::messageBoxWithDetails(text, details, caption, type);
    held_.push_back({text, details, caption, type});
    return IDOK;
  }
  // Shows what was held, in order.
  void Show() {
    for (const Held& m : held_) {
      if (m.details.IsEmpty()) ForwardingUi::messageBox(m.text, m.caption, m.type);
      else ForwardingUi::messageBoxWithDetails(m.text, m.details, m.caption, m.type);
    }
    held_.clear();
  }
  // What was held, each text on a line of its own under the document's line.
  CString Lines() const {
    CString lines;
    for (const Held& m : held_) lines += L"\n    " + m.text;
    return lines;
  }

 private:
  struct Held {
    CString text, details, caption;
    unsigned type;
  };
  std::vector<Held> held_;
};

}  // namespace

bool TWK_LoadAllTwkDocuments(const wchar_t* folder) {
  const wchar_t* fn = L"TWK_LoadAllTwkDocuments";
  const std::vector<CString> files = PR_ListFilesInFolder(folder, L"twk", false, false, false);
  const int count = int(files.size());
  if (count < 1) {
    twk::doc::message(fn, L"No TWK files are found");
    return false;
  }
  twk::ProgressGuard progress(L"Load Tarnwick folder", true);
  const TW_USER_OPEN_SCOPE usersOpen;
  const TW_OPEN_MANY_SCOPE many;
  // A damaged document does not keep the others from opening: each one that fails is named at the
  // end, with its cause and what its open said, and how many opened: one message for the folder.
  std::vector<CString> failed;
  int opened = 0;
  for (int i = 0; i < count; ++i) {
    if (!progress.Step(i, count, 1, 98)) return false;
    const bool present = TW_FindDocumentByPath(files[i]) != nullptr;
    HeldMessages held;
    CDrawDoc* doc = nullptr;
    {
      const twk::ScopedUi holding(held);
      doc = TW_OpenImageDocument(files[i], true, true);
    }
    if (!doc) {
      // A document open already is not damaged: the open's own message says so, as a single open's
      // does, and the summary counts it.
      if (present) held.Show();
      failed.push_back(files[i] + L" : " +
                       (present ? CString(L"The document is open already.") : TW_DocumentFailureCause(files[i]) + held.Lines()));
      continue;
    }
    held.Show();
    ++opened;
    doc->RedrawAllViews(false);
  }
  if (failed.empty()) return true;
  CString text = FmtStr(L"%d of %d documents were opened; %d failed to open:", opened, count, int(failed.size()));
  for (const CString& line : failed) text += L"\n" + line;
  twk::doc::message(fn, text);
  return false;
}

bool TW_MakeCheckerboardVolume() {
  const DIM3D dims{65, 65, 1, 1};
  const FramePtr frame(VA_VolCreateUniform(FRM_INT, dims, VOID_VALUE));
  bool ok = frame && VA_MakeCheckerBoard(frame.get(), true);
  const CString path = PR_JoinPath(TW_Options().currentWorkFolder.IsEmpty() ? TW_Options().tempFolder : TW_Options().currentWorkFolder,
                                   L"CheckerBoard.im");
  if (ok) {
    const SPC spc{1, 1, 1};
    ok = VA_RAW_VolSaveFile(path, frame.get(), -1, &spc, nullptr, nullptr, nullptr, MODALITY_UNKNOWN, 5, L"", nullptr,
                            nullptr, true);
  }
  return ok && TW_OpenImageDocument(path, false, true) != nullptr;
}

namespace twk::files {
namespace {

namespace fs = std::filesystem;

fs::path nativePath(const CString& path) { return fs::path(twk::pathToNative(path)); }
CString textOf(const fs::path& path) { return CString::fromUtf8(path.string()); }

}  // namespace

void TargetFiles::add(std::vector<CString>* list, const CString& file) {
  for (const std::vector<CString>* counted : {&deleted_, &overwritten_})
    for (const CString& other : *counted)
      if (PR_SameFile(other, file)) return;
  list->push_back(file);
}

void TargetFiles::DeleteFilesIn(const CString& folder, const wchar_t* extensions) {
  if (!PR_FolderExists(folder, false)) return;
  for (const CString& file : PR_ListFilesInFolder(folder, extensions, false, false, false)) add(&deleted_, file);
}

void TargetFiles::DeleteTree(const CString& folder) {
  std::error_code ec;
  const fs::path root = nativePath(folder);
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  std::vector<fs::path> files, folders{root};
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (fs::is_directory(it->symlink_status(kind))) folders.push_back(it->path());
    else files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) add(&deleted_, textOf(file));
  // Deepest first, so that each is empty when its turn comes.
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) folders_.push_back(textOf(*f));
}

void TargetFiles::Overwrite(const CString& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(nativePath(path), ec);
  if (fs::exists(status) && !fs::is_directory(status)) add(&overwritten_, path);
}

void TargetFiles::DeleteFile(const CString& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(nativePath(path), ec);
  if (fs::exists(status) && !fs::is_directory(status)) add(&deleted_, path);
}

bool TargetFiles::RefuseOpenDocuments() const {
  for (const std::vector<CString>* counted : {&deleted_, &overwritten_})
    for (const CString& file : *counted)
      if (TW_FindDocumentByPath(file)) {
        twk::doc::message(fn_, L"Target folder holds the file of an open document : " + file);
        return false;
      }
  return true;
}

std::vector<CString> TargetFiles::names() const {
  std::vector<CString> names;
  const fs::path root = nativePath(folder_);
  for (const std::vector<CString>* counted : {&deleted_, &overwritten_})
    for (const CString& file : *counted) {
      const fs::path relative = nativePath(file).lexically_relative(root);
      names.push_back(relative.empty() || *relative.begin() == ".." ? file : textOf(relative));
    }
  std::sort(names.begin(), names.end(), [](const CString& a, const CString& b) { return a.wstr() < b.wstr(); });
  return names;
}

CString TargetFiles::Details() const { return StagedFiles::Listing(names()); }

CString TargetFiles::Question() const {
  const std::vector<CString> names = this->names();
  const unsigned count = unsigned(names.size());
  const wchar_t* what = overwritten_.empty() ? L"deleted" : deleted_.empty() ? L"overwritten" : L"deleted or overwritten";
  return count == 1 ? FmtStr(L"1 file in the folder %s will be %s (%s). Proceed?", folder_.GetString(), what,
                             StagedFiles::FirstNames(names).GetString())
                    : FmtStr(L"%u files in the folder %s will be %s (%s). Proceed?", count, folder_.GetString(), what,
                             StagedFiles::FirstNames(names).GetString());
}

bool TargetFiles::Ask() const {
  if (!RefuseOpenDocuments()) return false;
  return Empty() || twk::askYesNoDefaultNoWithDetails(Question(), Details());
}

bool TargetFiles::Delete() const {
  bool ok = true;
  for (const CString& file : deleted_) {
    std::error_code ec;
    fs::remove(nativePath(file), ec);
    if (ec) {
      twk::doc::message(fn_, L"Unable to delete file : " + file);
      ok = false;
    }
  }
  for (const CString& folder : folders_) {
    std::error_code ec;
    if (fs::is_empty(nativePath(folder), ec) && !ec) fs::remove(nativePath(folder), ec);
  }
  return ok;
}

ScratchFolder::ScratchFolder(const wchar_t* fn, const CString& parent, const wchar_t* stem) {
  std::error_code ec;
  const fs::path root = nativePath(parent);
  fs::create_directories(root, ec);
  // Created, not found: a name that exists already is someone else's.
  for (int n = 1; n < 1000 && path_.IsEmpty(); ++n) {
    const fs::path folder = root / nativePath(n == 1 ? CString(stem) : FmtStr(L"%s_%d", stem, n));
    if (fs::create_directory(folder, ec)) path_ = textOf(folder);
    else if (ec) break;
  }
  if (path_.IsEmpty()) twk::doc::message(fn, L"Unable to create a folder : " + PR_JoinPath(parent, stem));
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  if (!path_.IsEmpty()) fs::remove_all(nativePath(path_), ec);
}

bool ScratchFolder::Clear() const {
  std::error_code ec;
  for (fs::directory_iterator it(nativePath(path_), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;
    fs::remove_all(it->path(), gone);
    if (gone) return false;
  }
  return !ec;
}

}  // namespace twk::files
