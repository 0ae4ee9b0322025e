#pragma once
// Documents of a folder, what a job that writes into a folder may take of the user's (the one
// question before it deletes or writes over anything, its scratch folders), and the checkerboard
// test volume.

#include <vector>

#include "CString.h"

// Opens every ".twk" document of the folder ("Load Tarnwick folder" progress; Esc stops, the
// documents opened so far staying open): false with "No TWK files are found" when there is none.
// A document that fails to open does not stop the others: once all were tried, one message names
// each that failed with its cause ("<k> of <n> documents were opened; <m> failed to open:" and a
// line each), and the result is false; true when every document opened.
bool TWK_LoadAllTwkDocuments(const wchar_t* folder);

// "Make Checkerboard Volume": a 65 x 65 checkerboard written as "CheckerBoard.im" in the current
// work folder (the temporary work folder when none is set) and opened as a document.
bool TW_MakeCheckerboardVolume();

namespace twk::files {

// What a job deletes or writes over of the user's in a folder: the job counts it all first, asks one
// question about it, and then deletes exactly what it counted (a file that turns up later stays).
// One rule for every job that writes into a folder:
//
//   twk::files::TargetFiles taken(fn, target);
//   taken.DeleteFilesIn(target);                   // the files directly in it
//   taken.DeleteTree(PR_JoinPath(target, L"PATIENT_1"));  // a subfolder the job writes anew
//   taken.Overwrite(logPath);                      // a file it writes over when it is there
//   if (!taken.Ask() || !taken.Delete()) return false;  // No: everything as it was
//
// The question names the folder, counts every file (those in subfolders too) and names the first few
// by their path below the folder: "<n> files in the folder <folder> will be deleted (a.txt, b/c.dcm,
// ...). Proceed?" ("1 file in the folder ..."; "will be overwritten" for files written over,
// "will be deleted or overwritten" for both); its details list every counted file the same way, one
// a line, so that the user sees all a Yes takes. No is its default button. A counted file that is an
// open document's file (under any spelling) refuses the job with "<fn> : Target folder holds the file
// of an open document : <file>" before any question. Nothing counted: no question.
class TargetFiles {
 public:
  TargetFiles(const wchar_t* fn, const CString& folder) : fn_(fn), folder_(folder) {}

  // The files directly in the folder (the target or a subfolder below it), of the extensions when
  // given (as PR_ListFilesInFolder takes them).
  void DeleteFilesIn(const CString& folder, const wchar_t* extensions = nullptr);
  // Every file in and below the folder, which goes whole (its emptied folders too).
  void DeleteTree(const CString& folder);
  // A file the job writes over, counted when it exists (a folder of that name is not: the write fails).
  void Overwrite(const CString& path);
  // One file the job deletes (chosen by the job's own rule), counted when it exists.
  void DeleteFile(const CString& path);

  bool Empty() const { return deleted_.empty() && overwritten_.empty(); }
  // False after the refusal's message when a counted file is an open document's file.
  bool RefuseOpenDocuments() const;
  // The refusal, then the question when anything was counted; false on the refusal or No.
  bool Ask() const;
  // Deletes the counted files and the counted folders that are then empty; a file that cannot be
  // deleted is reported ("<fn> : Unable to delete file : <file>") and the others still go.
  bool Delete() const;

  // The question Ask asks, and its details: every counted file by its path below the folder, one a
  // line (a job that asks in words of its own gives these as its question's details).
  CString Question() const;
  CString Details() const;

 private:
  void add(std::vector<CString>* list, const CString& file);
  // The counted files by their paths below the folder (whole when outside it), sorted.
  std::vector<CString> names() const;

  CString fn_, folder_;
  std::vector<CString> deleted_, overwritten_, folders_;
};

// A job's scratch folder: made by the job under parent as stem, or stem_2, stem_3, ... when that
// name is taken (by a folder or file of the user's, or another job's), and removed with what the
// job put in it when the object goes. A folder the job did not make is never used or removed.
class ScratchFolder {
 public:
  // Reports "<fn> : Unable to create a folder : <parent>/<stem>" when none can be made.
  ScratchFolder(const wchar_t* fn, const CString& parent, const wchar_t* stem);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool Ready() const { return !path_.IsEmpty(); }
  const CString& Path() const { return path_; }
  // Deletes what is in the folder, keeping the folder.
  bool Clear() const;

 private:
  CString path_;
};

}  // namespace twk::files
