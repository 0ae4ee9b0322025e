// "Folder of NIFTI : Unify Dimensions And Resolution".
#include "NiftiFolderBatch.h"

#include <cmath>

#include "BatchFolders.h"
#include "DocMessages.h"
#include "DocumentFolder.h"
#include "Prompts.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "registration/NiftiReformat.h"

namespace twk::batch {

// Returns false whenever a prompt is cancelled or a check fails; nothing is written before the
// last step.
bool TW_NiftiFolder_UnifyDimAndResol() {
  const wchar_t* fn = L"TW_NiftiFolder_UnifyDimAndResol";
  CString source, target;
  if (!TW_SpecifyTwoFolders(L"Source folder", L"Target folder", &source, &target, true)) return false;
  // Overlapping source and target folders end the command here, before the source is surveyed.
  if (!RefuseOverlappingFolders(fn, source, target)) return false;
  double resolution = 0, ex = 0, ey = 0, ez = 0;
  int maxT = 0;
  bool singleSlice = false;
  // The survey fills the common extents ex, ey, ez (turned into a grid below), the largest
  // time-point count maxT and whether the sources are single slices; a failed survey ends the
  // command.
  if (!VA_DetermineCommonDimAndResl(source, &resolution, &ex, &ey, &ez, &maxT, &singleSlice, true)) return false;

  int timepoints = maxT;
  if (!TW_SpecifyInt(L"Number of timepoints", &timepoints)) return false;
  // Values from 1 to maxT pass unchanged. Outside that range only the two tokens are accepted: 0
  // stays 0 and 1000 becomes -1 for the reformat. Any other value ends the command.
  if (timepoints < 1 || timepoints > maxT) {
    if (timepoints == 0) {
      timepoints = 0;
    } else if (timepoints == 1000) {
      timepoints = -1;
    } else {
      twk::doc::message(fn, L"Only {0,1000} are allowed as Ntimes special tokens");
      return false;
    }
  }
  int width = 0, height = 0, depth = 1;
  // Yes fixes an N x N single-slice grid, No derives the grid from a resolution, and Cancel ends
  // the command.
  const int fit = twk::ui().messageBox(L"Fixed fitting to NxN matrix?", L"Tarnwick", MB_YESNOCANCEL | MB_ICONQUESTION);
  if (fit == IDCANCEL) return false;
  if (fit == IDYES) {
    int n = 256;
    if (!TW_SpecifyInt(L"Specify N for NxN voxel slice.0=Keep original dimensions", &n)) return false;
    // N = 0 passes, and by the prompt it keeps the original dimensions; with the fitted grid the
    // resolution handed on is 0.
    if (n < 0) {
      twk::doc::message(fn, L"Invalid dimensions");
      return false;
    }
    width = height = n;
    depth = 1;
    resolution = 0.0;
  } else {
    if (!TW_EnterDouble(L"Effective resolution (mm)", &resolution)) return false;
    if (!(resolution > 0) || !std::isfinite(resolution)) {
      twk::doc::message(fn, L"Invalid resolution");
      return false;
    }
    // Each dimension rounds its extent up. For example, ex = 250 mm at 1.5 mm gives 250 / 1.5 =
    // 166.67, so width is 167.
    width = int(std::ceil(ex / resolution));
    height = int(std::ceil(ey / resolution));
    depth = int(std::ceil(ez / resolution));
    // Only single-slice sources whose derived depth is 2 or more are offered depth 1.
    if (singleSlice && depth >= 2) {
      const int keep = twk::ui().messageBox(L"Keep the result as single slice volumes?", L"Tarnwick",
                                            MB_YESNOCANCEL | MB_ICONQUESTION);
      if (keep == IDCANCEL) return false;
      if (keep == IDYES) depth = 1;
    }
    const CString confirm = FmtStr(L"Width = %u\nHeight = %u\nDepth = %u\nNumber of timepoints = %u\nResolution = %6.3lf (mm)\nProceed?",
                                   unsigned(width), unsigned(height), unsigned(depth), unsigned(timepoints), resolution);
    // Anything but Yes ends the command before any file is written; the fitted branch has no such
    // confirmation.
    if (twk::ui().messageBox(confirm, L"Tarnwick", MB_YESNO | MB_ICONQUESTION) != IDYES) return false;
  }
  // A file of an earlier run (or the user's file of its name) is written over only after the
  // question naming it.
  twk::files::TargetFiles taken(fn, target);
  // Every output path of the reformat is registered, so a single question covers each file it
  // would replace.
  for (const CString& path : VA_ReformatOutputPaths(source, target)) taken.Overwrite(path);
  if (!taken.Ask()) return false;
  return VA_ReformatToCommonDimAndResl(source, target, resolution, width, height, depth, timepoints, true);
}

}  // namespace twk::batch
