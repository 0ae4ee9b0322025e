// The survey and the reformat of a folder of NIfTI files onto common dimensions and resolution.
#include "registration/NiftiReformat.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "TwkMem.h"
#include "TwkUi.h"
#include "geometry/Dynamic4D.h"
#include "geometry/Geometry.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"
#include "registration/Reslice.h"
#include "volops/VolumeOperations.h"
#include "volops/VolumeTimepoints.h"
#include "volume/Frame.h"
#include "volume/Vol.h"

namespace {

// Shows the error under the calling function's name only when show is set, and always yields false
// so each failure path can return it directly.
bool fail(bool show, const wchar_t* fn, const CString& why) {
  if (show) twk::showNamedError(fn, why);
  return false;
}

// The suffixes are compared on a lowered copy, so "Scan.NII.GZ" matches; a name that is only
// ".nii" is refused by the length checks.
bool isNifti(const CString& path) {
  CString lower = path;
  lower.MakeLower();
  const int n = lower.GetLength();
  return (n > 4 && lower.Mid(n - 4) == L".nii") || (n > 7 && lower.Mid(n - 7) == L".nii.gz");
}

// The NIfTI files directly in the folder, sorted by name.
std::vector<CString> niftiFiles(const wchar_t* folder) {
  int count = 0;
  wchar_t** files = PR_FindAllFilesInFolder(folder, L"nii;gz", false, false, &count, false);
  std::vector<CString> out;
  for (int i = 0; i < count; ++i)
    if (isNifti(files[i])) out.emplace_back(files[i]);
  pf_free_parr(&files, count);
  return out;
}

// Zero, negative, NaN and infinite spacings are refused, since the reformat divides the new
// spacing by the source spacing.
bool validSpacing(const SPC& s) {
  return std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.z) && s.x > 0 && s.y > 0 && s.z > 0;
}

// A title that still ends in ".nii.gz" loses all seven characters, so "scan.nii.gz" is written as
// "scan.nii"; other names take PR_GetFileTitleName.
CString titleOf(const CString& path) {
  CString title = PR_GetFileTitle(path);
  CString lower = title;
  lower.MakeLower();
  const int n = title.GetLength();
  if (n > 7 && lower.Mid(n - 7) == L".nii.gz") return title.Left(n - 7);
  return PR_GetFileTitleName(path);
}

}  // namespace

// Only headers are read, and the first unreadable file or invalid grid ends the survey with no
// output written. Example: 256 x 256 x 40 at 0.8 x 0.9 x 3 mm and 192 x 192 x 60 at 1 x 0.5 x 2 mm
// give resolution 0.5, extentX 204.8, extentY 230.4 and extentZ 120.
bool VA_DetermineCommonDimAndResl(const wchar_t* folder, double* resolution, double* extentX, double* extentY,
                                  double* extentZ, int* maxTimepoints, bool* singleSlice, bool show) {
  const wchar_t* fn = L"VA_DetermineCommonDimAndResl";
  const std::vector<CString> files = niftiFiles(folder);
  if (files.empty()) return fail(show, fn, CString(L"No NIfTI files found in ") + (folder ? folder : L""));
  double res = 0, ex = 0, ey = 0, ez = 0;
  int maxT = 0;
  bool single = true;
  for (size_t i = 0; i < files.size(); ++i) {
    VA_ImageReader reader(VA_ClassifyImagePath(files[i]));
    DIM3D dim;
    SPC spc;
    if (reader.File().format != VA_IMAGE_NIFTI || !reader.ReadHeader(&dim, &spc, fn, false))
      return fail(show, fn, L"Unable to read " + files[i]);
    if (!validSpacing(spc) || dim.w < 1 || dim.h < 1 || dim.d < 1 || dim.t < 1)
      return fail(show, fn, L"No valid geometry in " + files[i]);
    const double inPlane = std::min(spc.x, spc.y);
    // res starts at 0, so the first file seeds it; otherwise the minimum would stay 0.
    res = i == 0 ? inPlane : std::min(res, inPlane);
    ex = std::max(ex, dim.w * spc.x);
    ey = std::max(ey, dim.h * spc.y);
    ez = std::max(ez, dim.d * spc.z);
    maxT = std::max(maxT, dim.t);
    single = single && dim.d == 1;
  }
  if (resolution) *resolution = res;
  if (extentX) *extentX = ex;
  if (extentY) *extentY = ey;
  if (extentZ) *extentZ = ez;
  if (maxTimepoints) *maxTimepoints = maxT;
  if (singleSlice) *singleSlice = single;
  return true;
}

bool VA_ReformatToCommonDimAndResl(const wchar_t* source, const wchar_t* target, double resolution, int width,
                                   int height, int depth, int timepoints, bool show) {
  const wchar_t* fn = L"VA_ReformatToCommonDimAndResl";
  if (!std::isfinite(resolution) || resolution < 0) return fail(show, fn, L"Invalid resolution");
  // With resolution 0 and width and height 0, each file keeps its own grid, and depth is then not
  // checked.
  const bool keepGrid = resolution == 0 && width == 0 && height == 0;
  if (!keepGrid && (width < 1 || height < 1 || depth < 1)) return fail(show, fn, L"Invalid dimensions");
  if (timepoints < -1) return fail(show, fn, L"Invalid number of timepoints");
  const std::vector<CString> files = niftiFiles(source);
  if (files.empty()) return fail(show, fn, CString(L"No NIfTI files found in ") + (source ? source : L""));

  twk::ProgressGuard progress(L"Reformat NIFTI folder", show);
  const int64_t n = int64_t(files.size());
  for (int64_t f = 0; f < n; ++f) {
    if (!progress.Step(f, n, 1, 98)) return false;
    const CString& path = files[size_t(f)];
    VA_ImageReader reader(VA_ClassifyImagePath(path));
    std::unique_ptr<CVol> vol(reader.File().format == VA_IMAGE_NIFTI ? reader.Load(nullptr, nullptr, nullptr, fn, false)
                                                                     : nullptr);
    if (!vol || !vol->frame) return fail(show, fn, L"Unable to read " + path);
    if (!validSpacing(vol->spc)) return fail(show, fn, L"No valid geometry in " + path);
    const DIM3D& in = vol->frame->dim;

    // The time points resampled: all, the first n (a view of the same voxels), or their mean.
    FramePtr mean;
    // view copies only the frame header and must live until the reslice, since frame may point at
    // it.
    FRAME view = *vol->frame;
    const FRAME* frame = vol->frame;
    // With one time point, -1 keeps it as it is; the average is owned by mean.
    if (timepoints == -1 && in.t > 1) {
      mean.reset(VA_VolDynamicAverage(vol->frame, 0, in.t - 1, false));
      if (!mean) return fail(show, fn, L"Not enough memory");
      frame = mean.get();
    } else if (timepoints > 0 && timepoints < in.t) {
      view.dim.t = timepoints;
      frame = &view;
    }

    // The new grid and the target-to-source matrix about the two centres.
    DIM3D out{width, height, depth, frame->dim.t};
    SPC spc{resolution, resolution, resolution};
    if (keepGrid) {
      out = DIM3D{in.w, in.h, in.d, frame->dim.t};
      spc = vol->spc;
    } else if (resolution == 0) {
      // Fitting example: 256 x 192 pixels of 0.8 x 1.0 mm with width 128 and height 96 give
      // max(204.8, 192) / 128 = 1.6 mm square pixels.
      const double s = std::max(in.w * vol->spc.x, in.h * vol->spc.y) / std::max(width, height);
      spc = SPC{s, s, vol->spc.z};
    }
    // One slice keeps the source's slice spacing and a z scale of 0, so every target voxel reads
    // source depth (in.d - 1) / 2, e.g. 14.5 for 30 slices.
    if (out.d == 1) spc.z = vol->spc.z;
    const double scale[3] = {spc.x / vol->spc.x, spc.y / vol->spc.y, out.d == 1 ? 0.0 : spc.z / vol->spc.z};
    const int sourceDims[3] = {in.w, in.h, in.d}, targetDims[3] = {out.w, out.h, out.d};
    double m[16] = {0};
    for (int a = 0; a < 3; ++a) {
      m[a * 4 + a] = scale[a];
      // The offset maps the target's centre index onto the source's: source = scale x target +
      // offset. With 256 source and 128 target voxels at scale 2, the offset is 127.5 - 63.5 x 2 =
      // 0.5, so target 0 reads 0.5 and target 127 reads 254.5.
      m[a * 4 + 3] = (sourceDims[a] - 1) / 2.0 - (targetDims[a] - 1) / 2.0 * scale[a];
    }
    m[15] = 1;
    FramePtr result(VA_ResliceAffine(m, frame, &out, VA_INTERP_LINEAR, 0.0, false));
    if (!result) return fail(show, fn, L"Unable to resample " + path);

    // The centre of the source in the patient stays the centre of the result.
    double origin[3], axes[3][3];
    VA_VolPatientFrame(vol.get(), origin, axes);
    const double sourceSpc[3] = {vol->spc.x, vol->spc.y, vol->spc.z}, targetSpc[3] = {spc.x, spc.y, spc.z};
    double first[3], last[3];
    // The centre is the origin plus each grid axis times half the source extent. The first voxel
    // lies half the target extent back along the same axes, and the last lies (depth - 1) slices
    // on along axis 2.
    for (int r = 0; r < 3; ++r) {
      double centre = origin[r];
      for (int a = 0; a < 3; ++a) centre += axes[r][a] * (sourceDims[a] - 1) / 2.0 * sourceSpc[a];
      first[r] = centre;
      for (int a = 0; a < 3; ++a) first[r] -= axes[r][a] * (targetDims[a] - 1) / 2.0 * targetSpc[a];
      last[r] = first[r] + axes[r][2] * (out.d - 1) * spc.z;
    }
    const DPOINT3D firstPos{first[0], first[1], first[2]}, lastPos{last[0], last[1], last[2]};

    CVol written;
    written.frame = result.release();
    written.spc = spc;
    written.modality = vol->modality;
    written.unit = vol->unit;
    std::copy(vol->orient, vol->orient + 6, written.orient);
    // Dynamic coordinates are copied only when no more time points are written than the source
    // has, e.g. the single time point of a mean.
    if (vol->dyn && written.frame->dim.t <= in.t) written.SetDynamicCoords(vol->dyn, written.frame->dim.t);
    if (timepoints > in.t && !VA_VolChangeNumberTimepoints(&written, timepoints, false)) {
      // Without dynamic coordinates the repeat needs none.
      return fail(show, fn, L"Not enough memory");
    }
    double orient[6];
    const bool oriented = vol->GetOrientation(orient);
    const CString outPath = PR_JoinPath(target, titleOf(path) + L".nii");  // as VA_ReformatOutputPaths
    // The last position is passed only for more than one slice, where it differs from the first.
    if (!VA_RAW_VolSaveFile(outPath, written.frame, -1, &written.spc, oriented ? orient : nullptr,
                            vol->imgPos ? &firstPos : nullptr, vol->imgPos && out.d > 1 ? &lastPos : nullptr,
                            written.modality, 0, written.unit, nullptr, written.dyn, false))
      return fail(show, fn, L"Unable to write " + outPath);
  }
  return true;
}

// Uses the same file list and title rule as the reformat, so names and order match its writes. No
// header is read, so files the reformat would refuse are listed too.
std::vector<CString> VA_ReformatOutputPaths(const wchar_t* source, const wchar_t* target) {
  std::vector<CString> out;
  for (const CString& path : niftiFiles(source)) out.push_back(PR_JoinPath(target, titleOf(path) + L".nii"));
  return out;
}
