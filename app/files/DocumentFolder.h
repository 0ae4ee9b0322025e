#pragma once
// Documents of a folder, the question before a job empties a folder, and the checkerboard test
// volume.

#include <vector>

#include "CString.h"

// Opens every ".twk" document of the folder ("Load Tarnwick folder" progress; Esc stops): false
// with "No TWK files are found" when there is none, or at the first document that fails to open
// (the documents opened so far stay open).
bool TWK_LoadAllTwkDocuments(const wchar_t* folder);

// "Make Checkerboard Volume": a 65 x 65 checkerboard written as "CheckerBoard.im" in the current
// work folder (the temporary work folder when none is set) and opened as a document.
bool TW_MakeCheckerboardVolume();

namespace twk::files {

// Before a job removes files of a folder that it did not write (the files directly in it, only
// those of the extensions when given): refused with "<fn> : Target folder holds the file of an open
// document : <file>" when one of them is an open document's file (under any spelling), else "<n>
// files in the folder <folder> will be deleted. Proceed?" is asked (one file: "1 file in the
// folder ..."). False on No or the refusal, with nothing removed; true without a question when the
// folder holds no such file (or does not exist). The files directly in the subfolders given (folders
// below it that the job writes into) are counted and checked with the folder's own.
bool MayEmptyFolder(const wchar_t* fn, const CString& folder, const wchar_t* extensions = nullptr,
                    const std::vector<CString>& subfolders = {});
// The refusal of MayEmptyFolder alone, for a job that asks its own question before it empties the
// folder: false after the message when a file directly in it is an open document's.
bool RefuseOpenDocumentFiles(const wchar_t* fn, const CString& folder);

}  // namespace twk::files
