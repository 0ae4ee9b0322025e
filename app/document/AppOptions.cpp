/*
 * One static USEROPT record, made on first use, stands behind both the read and the edit accessor,
 * so a change made through TW_EditOptions is what every TW_Options reader sees.
 */
#include "AppOptions.h"

#include "paths/FilePaths.h"

namespace {
USEROPT& programOptions() {
  static USEROPT options;
  return options;
}
}  // namespace

const USEROPT& TW_Options() { return programOptions(); }
USEROPT& TW_EditOptions() { return programOptions(); }

void TW_SetUserOptionDefaults(USEROPT* o) {
  if (!o) return;
  USEROPT d;
  d.twkLoadFilterInx = o->twkLoadFilterInx;
  d.twkSaveFilterInx = o->twkSaveFilterInx;
  *o = d;
}

CString TW_ComputedFilesFolder() {
  CString folder = TW_Options().rawSave3DFolder;
  // An empty or unusable save folder gives way to the temporary folder; every trailing slash or
  // backslash is then cut, so "/tmp//" becomes "/tmp".
  if (folder.IsEmpty() || !PR_UsableFolder(folder, false)) folder = TW_Options().tempFolder;
  while (!folder.IsEmpty() && (folder.Right(1) == L"\\" || folder.Right(1) == L"/")) folder = folder.Left(folder.GetLength() - 1);
  return folder;
}
