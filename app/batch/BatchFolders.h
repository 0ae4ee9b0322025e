#pragma once
// What the folder batches share: the source and target folders kept apart, the documents of a
// folder, and a volume written as a NIfTI file with its geometry.

#include <vector>

#include "CString.h"

class CVol;
struct PR_VIEWFILT;

namespace twk::batch {

// Refuses overlapping folders with "<fn> : Source and Target folders should be different": a
// target that is emptied or written must never reach the source.
bool RefuseOverlappingFolders(const wchar_t* fn, const CString& source, const CString& target);
// The ".twk" documents directly in the folder, sorted by name.
std::vector<CString> FolderDocuments(const CString& folder);
// True after "<fn> : No TWK files found in <source>" when the list is empty: a job without
// documents says so before it asks or removes anything.
bool NoDocuments(const wchar_t* fn, const std::vector<CString>& documents, const CString& source);
// Deletes the files directly in the target folder (first checked usable when asked) after
// twk::files::TargetFiles's question or refusal (DocumentFolder.h): the last step before a job
// writes its first file. A job asks every other question and finds its work first, so that a job
// cancelled, refused or ending without work leaves the target's files where they were.
bool ClearTarget(const wchar_t* fn, const CString& target, bool usable);
// Writes the volume (timeIndex -1: every time point, else that one) as a NIfTI file at path with
// its spacing, orientation and slice positions; false without a message. show is passed on to the
// writer, which then shows the file it wrote.
bool SaveVolumeAsNifti(const CVol* vol, const CString& path, int timeIndex, const PR_VIEWFILT* filter,
                       bool show = false);

}  // namespace twk::batch
