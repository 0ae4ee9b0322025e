// Source and target folders of the batches, documents of a folder and NIfTI output.
#include "BatchFolders.h"

#include "BatchDocuments.h"

#include <filesystem>

#include "DocMessages.h"
#include "DocumentFolder.h"
#include "TextCodec.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"

namespace twk::batch {

// Returns true when the folders lie apart and the caller may go on; otherwise it shows the message
// box and returns false, so callers stop on false.
bool RefuseOverlappingFolders(const wchar_t* fn, const CString& source, const CString& target) {
  if (!foldersOverlap(source, target)) return true;
  twk::ui().messageBox(CString(fn) + L" : Source and Target folders should be different", L"Tarnwick", MB_OK);
  return false;
}

std::vector<CString> FolderDocuments(const CString& folder) {
  return PR_ListFilesInFolder(folder, L".twk", false, false, false);
}

bool NoDocuments(const wchar_t* fn, const std::vector<CString>& documents, const CString& source) {
  if (!documents.empty()) return false;
  twk::doc::message(fn, L"No TWK files found in " + source);
  return true;
}

// With usable false, the folder is not checked first. Delete runs only if Ask agrees, so a
// declined question returns false with nothing removed.
bool ClearTarget(const wchar_t* fn, const CString& target, bool usable) {
  if (usable && !PR_UsableFolder(target, true)) return false;
  twk::files::TargetFiles taken(fn, target);
  taken.DeleteFilesIn(target);
  return taken.Ask() && taken.Delete();
}

bool SaveVolumeAsNifti(const CVol* vol, const CString& path, int timeIndex, const PR_VIEWFILT* filter, bool show) {
  // A missing orientation is replaced by TWKDCM's void orientation, so the file is still written.
  if (!vol || !vol->frame) return false;
  double orient[6];
  if (!vol->GetOrientation(orient)) TWKDCM_GetVoidOrientation(orient);
  DPOINT3D first, last;
  // The D() > 0 test keeps imgPos[D() - 1] from reading index -1. With 40 slices, first is
  // imgPos[0] and last is imgPos[39].
  if (vol->imgPos && vol->D() > 0) {
    first = vol->imgPos[0];
    last = vol->imgPos[vol->D() - 1];
  } else {
    TWKDCM_GetVoidPosition(&first);
    TWKDCM_GetVoidPosition(&last);
  }
  return VA_RAW_VolSaveFile(path, vol->frame, timeIndex, vol->Spc(), orient, &first, &last, vol->modality, 0,
                            vol->unit, filter, vol->dyn, show);
}

}  // namespace twk::batch
