/*
 * Stages an export: files are first written into a hidden folder inside the destination and only
 * moved into place by Commit. The constructor creates a numbered ".export-staging-N" folder with a
 * "new" subfolder for the writes. The destructor removes the whole staging folder, along with
 * anything moved aside into it. Commit gathers the staged files, finds the destination files they
 * replace and the older series files a SeriesRule selects, and asks before taking any. It then
 * moves the old files into "old" and the new ones into place, undoing every move on the first
 * failure.
 */
#include "paths/StagedFiles.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "TextCodec.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UiDetails.h"

namespace fs = std::filesystem;

namespace {

fs::path stagedPath(const CString& path) { return fs::path(twk::pathToNative(path)); }
CString stagedText(const fs::path& p) { return CString::fromUtf8(p.string()); }

// A file a move put somewhere, to be moved back when a later move fails.
struct StagedMove {
  // Undo renames to back to from.
  fs::path from, to;
};

}  // namespace

namespace twk {

StagedFiles::StagedFiles(const wchar_t* destination, const wchar_t* function)
    : destination_(destination), function_(function) {
  const fs::path root = stagedPath(destination_);
  std::error_code ec;
  // A hidden folder of a name no other export uses at the same time; created, not found.
  for (int n = 1; n < 1000; ++n) {
    const fs::path folder = root / (".export-staging-" + std::to_string(n));
    if (fs::create_directory(folder, ec)) {
      staging_ = stagedText(folder);
      break;
    }
    if (ec) break;
  }
  // Both folders must exist. Otherwise the partial staging folder is removed and staging_ is
  // emptied.
  if (!staging_.IsEmpty() && fs::create_directory(stagedPath(staging_) / "new", ec)) {
    written_ = stagedText(stagedPath(staging_) / "new");
    return;
  }
  if (!staging_.IsEmpty()) fs::remove_all(stagedPath(staging_), ec);
  staging_.Empty();
  // The message names the first candidate, whichever number was tried last.
  twk::showNamedError(function_, L"Unable to create a folder : " + stagedText(root / ".export-staging-1"));
}

StagedFiles::~StagedFiles() {
  std::error_code ec;
  // Removes the staging folder including "old". After a successful Commit this deletes the
  // replaced files; after a refused one it deletes the staged writes.
  if (!staging_.IsEmpty()) fs::remove_all(stagedPath(staging_), ec);
}

CString StagedFiles::FirstNames(const std::vector<CString>& names) {
  CString text;
  // Shows at most three names, followed by ", ..." when there are more.
  for (size_t i = 0; i < names.size() && i < 3; ++i) text += (i ? L", " : L"") + names[i];
  if (names.size() > 3) text += L", ...";
  return text;
}

CString StagedFiles::Listing(const std::vector<CString>& names) {
  CString text;
  for (size_t i = 0; i < names.size(); ++i) text += (i ? L"\n" : L"") + names[i];
  return text;
}

CString StagedFiles::Question(const CString& folder, size_t replaced, const std::vector<CString>& older) {
  const CString names = FirstNames(older);
  if (older.empty())
    return FmtStr(L"%u files in %s folder will be overwritten.\nProceed?", unsigned(replaced), folder.GetString());
  if (replaced == 0)
    return FmtStr(L"%u older files of the same series in %s folder will be deleted (%s).\nProceed?",
                  unsigned(older.size()), folder.GetString(), names.GetString());
  return FmtStr(L"%u files in %s folder will be overwritten, and %u older files of the same series deleted (%s).\nProceed?",
                unsigned(replaced), folder.GetString(), unsigned(older.size()), names.GetString());
}

bool StagedFiles::Commit(const SeriesRule& olderFiles) {
  if (!Ready()) return false;
  const fs::path root = stagedPath(destination_), from = stagedPath(written_), aside = stagedPath(staging_) / "old";
  std::error_code ec;
  std::vector<fs::path> fresh;  // relative to the staging folder
  // Paths are kept relative to the staged folder, so each lands under the destination in the same
  // subfolders.
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
    if (std::error_code kind; it->is_regular_file(kind)) fresh.push_back(it->path().lexically_relative(from));
  if (ec) {
    twk::showNamedError(function_, L"Cannot read " + written_ + L" : " + CString::fromUtf8(ec.message()));
    return false;
  }
  std::sort(fresh.begin(), fresh.end());

  // What the new files replace, and the older files of the series beside them that none replaces.
  std::set<fs::path> targets, folders;
  std::vector<fs::path> replaced, older;
  for (const fs::path& relative : fresh) {
    const fs::path target = root / relative;
    targets.insert(target);
    folders.insert(target.parent_path());
    // Only existing regular files count as replaced. The parent folders are collected for the
    // older-series scan.
    if (fs::is_regular_file(target, ec)) replaced.push_back(target);
  }
  // Older files are looked for only in folders that receive new files, and a file that a new one
  // replaces is never counted as older as well.
  if (olderFiles)
    for (const fs::path& folder : folders)
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (std::error_code kind; it->is_regular_file(kind) && !targets.count(it->path()) &&
            olderFiles(stagedText(it->path().filename())))
          older.push_back(it->path());
  std::sort(older.begin(), older.end());
  if (!replaced.empty() || !older.empty()) {
    std::vector<CString> names, taken;
    for (const fs::path& p : older) names.push_back(stagedText(p.lexically_relative(root)));
    // The details list every file a Yes takes: those written over and the older ones deleted. No is
    // the default: Return keeps the user's files.
    for (const fs::path& p : replaced) taken.push_back(stagedText(p.lexically_relative(root)));
    taken.insert(taken.end(), names.begin(), names.end());
    std::sort(taken.begin(), taken.end(), [](const CString& a, const CString& b) { return a.wstr() < b.wstr(); });
    // Any answer but Yes returns false with nothing moved; the staged files then go with the
    // staging folder.
    if (twk::messageBoxWithDetails(twk::ui(), Question(destination_, replaced.size(), names), Listing(taken),
                                   L"Tarnwick", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
      return false;
  }

  // The old files go aside, the new ones in; a failed move undoes every move before it.
  std::vector<StagedMove> done;
  std::vector<fs::path> madeFolders;
  auto undo = [&] {
    std::error_code ignored;
    // Undo runs in reverse: renames back first, then removes the folders it made, newest first, so
    // each is empty when removed.
    for (auto m = done.rbegin(); m != done.rend(); ++m) fs::rename(m->to, m->from, ignored);
    for (auto f = madeFolders.rbegin(); f != madeFolders.rend(); ++f) fs::remove(*f, ignored);
  };
  auto failed = [&](const fs::path& target, const std::error_code& why) {
    undo();
    twk::showNamedError(function_, L"Cannot write " + stagedText(target) + L" : " + CString::fromUtf8(why.message()));
    return false;
  };
  // All old files go into one "old" folder under numbered names, so two files with one title from
  // different folders cannot collide.
  fs::create_directory(aside, ec);
  if (ec) return failed(aside, ec);
  size_t n = 0;
  std::vector<fs::path> old = replaced;
  old.insert(old.end(), older.begin(), older.end());
  for (const fs::path& p : old) {
    const fs::path to = aside / std::to_string(n++);
    fs::rename(p, to, ec);
    if (ec) return failed(p, ec);
    done.push_back({p, to});
  }
  for (const fs::path& relative : fresh) {
    const fs::path target = root / relative;
    std::vector<fs::path> missing;
    // Collects the missing parents up to the destination, then creates them top-down and records
    // each one for undo.
    for (fs::path f = target.parent_path(); !f.empty() && f != root && !fs::exists(f, ec); f = f.parent_path())
      missing.push_back(f);
    for (auto f = missing.rbegin(); f != missing.rend(); ++f) {
      fs::create_directory(*f, ec);
      if (ec) return failed(*f, ec);
      madeFolders.push_back(*f);
    }
    fs::rename(from / relative, target, ec);
    if (ec) return failed(target, ec);
    // Each move is recorded only after it succeeds, so undo never renames a file that did not
    // move.
    done.push_back({from / relative, target});
  }
  return true;
}

}  // namespace twk
