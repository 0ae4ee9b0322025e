// Source and target folders of the batches, documents of a folder and NIfTI output.
#include "BatchFolders.h"

#include <filesystem>

#include "TextCodec.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"

namespace twk::batch {
namespace {

std::filesystem::path canonicalFolder(const CString& folder) {
  std::error_code error;
  const std::filesystem::path native(twk::pathToNative(folder));
  std::filesystem::path p = std::filesystem::weakly_canonical(native, error);
  if (error) p = native.lexically_normal();
  std::wstring text = p.wstring();
  while (text.size() > 1 && text.back() == L'/') text.pop_back();
  return std::filesystem::path(text);
}

// Whether inner lies inside outer or is it.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

}  // namespace

bool FoldersOverlap(const CString& a, const CString& b) {
  const std::filesystem::path pa = canonicalFolder(a), pb = canonicalFolder(b);
  return within(pa, pb) || within(pb, pa);
}

bool RefuseOverlappingFolders(const wchar_t* fn, const CString& source, const CString& target) {
  if (!FoldersOverlap(source, target)) return true;
  twk::ui().messageBox(CString(fn) + L" : Source and Target folders should be different", L"Tarnwick", MB_OK);
  return false;
}

std::vector<CString> FolderDocuments(const CString& folder) {
  int count = 0;
  wchar_t** files = PR_FindAllFilesInFolder(folder, L".twk", false, false, &count, false);
  std::vector<CString> paths;
  for (int i = 0; i < count; ++i) paths.emplace_back(files[i]);
  pf_free_parr(&files, count);
  return paths;
}

bool SaveVolumeAsNifti(const CVol* vol, const CString& path, int timeIndex, const PR_VIEWFILT* filter) {
  if (!vol || !vol->frame) return false;
  double orient[6];
  if (!vol->GetOrientation(orient)) TWKDCM_GetVoidOrientation(orient);
  DPOINT3D first, last;
  if (vol->imgPos && vol->D() > 0) {
    first = vol->imgPos[0];
    last = vol->imgPos[vol->D() - 1];
  } else {
    TWKDCM_GetVoidPosition(&first);
    TWKDCM_GetVoidPosition(&last);
  }
  return VA_RAW_VolSaveFile(path, vol->frame, timeIndex, vol->Spc(), orient, &first, &last, vol->modality, 0,
                            vol->unit, filter, vol->dyn, false);
}

}  // namespace twk::batch
