#pragma once
// StagedFiles: the files of an export written beside the files they may replace without touching
// them until the export is complete.
//
//   twk::StagedFiles staged(folder, L"CDrawSet::SaveDicomData");
//   if (!staged.Ready()) return false;                        // reported
//   if (!writeSeries(PR_JoinPath(staged.Folder(), title))) return false;  // Esc, failure: folder as it was
//   return staged.Commit(isOlderSlice);                       // asks, then moves the files into place
//
// The export writes into a staging folder inside the destination folder (same disk, so that the
// files move by renaming); the staged files' paths relative to it are their paths in the
// destination. Commit counts the destination's files that the new ones would replace, and the
// older files of the same series (chosen by the caller's rule) in the folders the new files go
// into that no new file replaces, and asks once, naming the folder and both counts, with every one of
// those files in the question's details; No leaves the destination as it was. After a Yes the older files are moved aside, the new ones moved in, and
// only when every file is in place are the old ones deleted: a move that fails puts the old files
// back. The staging folder goes when the object does, with whatever the export left in it.

#include <functional>
#include <vector>

#include "CString.h"

namespace twk {

class StagedFiles {
 public:
  // Creates the staging folder inside destination; on failure reports "Unable to create a folder : "
  // under function (the prefix of every message of the export) and Ready is false.
  StagedFiles(const wchar_t* destination, const wchar_t* function);
  ~StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  bool Ready() const { return !staging_.IsEmpty(); }
  // Where the export writes.
  const CString& Folder() const { return written_; }

  // Tells whether a file (its name, without folder) in a folder the new files go into belongs to
  // the series being written, so that one the new series does not replace would be left mixed in.
  using SeriesRule = std::function<bool(const CString& name)>;

  // Moves the staged files into the destination, asking first when any file would be replaced or
  // deleted. False when the user says No (nothing said) or a move fails (reported, and the
  // destination as it was); true when every file is in place.
  bool Commit(const SeriesRule& olderFiles = {});

  // The question Commit asks: replaced files and older files of the series to be deleted, the
  // first few of those named relative to the folder.
  static CString Question(const CString& folder, size_t replaced, const std::vector<CString>& older);
  // The first three names, ", "-separated, followed by ", ..." when there are more: how a question
  // about files names them in its words.
  static CString FirstNames(const std::vector<CString>& names);
  // Every name, one a line: the question's details, where the user sees all the files a Yes takes.
  static CString Listing(const std::vector<CString>& names);

 private:
  CString destination_, function_, staging_, written_;
};

}  // namespace twk
