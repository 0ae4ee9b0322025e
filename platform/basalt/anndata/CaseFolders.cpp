// Case-folder tools of the BRUNET2D training data: bringing a folder of image and label files into
// the "image_<n>" / "mask_<n>" form the FlexDim loader reads, and splitting every case into its
// right and left halves.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "AnnData.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "volume/Frame.h"
#include "volume/Vol.h"
#include "volume/VolumeBox.h"

namespace {

using CaseVolPtr = std::unique_ptr<CVol>;

// A NIfTI file name split into its title without the extension and the extension (".nii" or
// ".nii.gz", as written); false for any other file.
bool splitNiftiTitle(const CString& title, CString* base, CString* ext) {
  CString lower = title;
  lower.MakeLower();
  for (const wchar_t* e : {L".nii.gz", L".nii"}) {
    const int n = int(wcslen(e));
    if (lower.GetLength() > n && lower.Right(n) == e) {
      *base = title.Left(title.GetLength() - n);
      *ext = title.Right(n);
      return true;
    }
  }
  return false;
}

// "image_<n>" / "mask_<n>" (any case): the number, or -1.
int64_t flexDimNumber(const CString& base, const wchar_t* prefix) {
  CString lower = base;
  lower.MakeLower();
  const int n = int(wcslen(prefix));
  if (lower.GetLength() <= n || lower.Left(n) != prefix) return -1;
  int64_t number = 0;
  for (int i = n; i < lower.GetLength(); ++i) {
    if (!iswdigit(lower[i]) || number > (int64_t(1) << 40)) return -1;
    number = number * 10 + (lower[i] - L'0');
  }
  return number;
}

// The label suffixes a mask file's title may end with; the stem before it names its image.
const wchar_t* const kMaskSuffixes[] = {L"_mask", L"_masks", L"_label", L"_labels", L"_seg", L"_roi",
                                        L"-mask", L"-masks", L"-label", L"-labels", L"-seg", L"-roi"};

// The stem of a mask title, or empty when the title names no mask.
CString maskStem(const CString& base) {
  CString lower = base;
  lower.MakeLower();
  for (const wchar_t* s : kMaskSuffixes) {
    const int n = int(wcslen(s));
    if (lower.GetLength() > n && lower.Right(n) == s) return lower.Left(lower.GetLength() - n);
  }
  return CString();
}

struct CaseFile {
  CString path, ext;
};

struct PlannedCase {
  CaseFile image, mask;
  int64_t number = -1;       // the FlexDim number the pair ends with
  int64_t clipped = 0;       // label voxels above the last class
};

// The voxel position (patient coordinates) of voxel (x, 0, z) of a volume.
DPOINT3D columnPosition(const CVol* vol, int x, int z) {
  const double* o = vol->orient;
  const DPOINT3D p = vol->imgPos ? vol->imgPos[z] : DPOINT3D{};
  const double dx = x * vol->Vx();
  return {p.x + o[0] * dx, p.y + o[1] * dx, p.z + o[2] * dx};
}

// Writes columns x0 .. x0+width-1 of the volume (all slices and time points, its own voxel kind).
bool saveColumns(const CVol* vol, int x0, int width, const wchar_t* path, bool show) {
  RECT4D box;
  box.x0 = x0, box.x1 = x0 + width - 1;
  box.y0 = 0, box.y1 = vol->H() - 1;
  box.z0 = 0, box.z1 = vol->D() - 1;
  box.t0 = 0, box.t1 = vol->T() - 1;
  FramePtr part(VA_VolCrop(vol->frame, &box, show));
  if (!part) return false;
  const DPOINT3D first = columnPosition(vol, x0, 0), last = columnPosition(vol, x0, vol->D() - 1);
  return VA_RAW_VolSaveFile(path, part.get(), -1, vol->Spc(), vol->orient, vol->imgPos ? &first : nullptr,
                            vol->imgPos && vol->D() > 1 ? &last : nullptr, vol->GetModality(), 0, L"", nullptr,
                            nullptr, show);
}

}  // namespace

bool VA_BRUNET2D_CorrectFiles(const wchar_t* folder, bool show, CString* reportOut) {
  const wchar_t* name = L"VA_BRUNET2D_CorrectFiles";
  const int64_t lastClass = VA_BRUNET2D_GRASP_CLASSES - 1;
  CString problems, changes;
  auto finish = [&](bool ok) {
    CString report = ok ? (changes.IsEmpty() ? CString(L"Nothing to change\n") : changes)
                        : L"Nothing was changed:\n" + problems;
    if (reportOut) *reportOut = report;
    // A failure names the tool, as failures do; the changes made are a result, shown as it is.
    if (show) twk::messageBox(ok ? report : CString(name) + L" : " + report, ok ? MB_OK | MB_ICONINFORMATION : MB_OK | MB_ICONERROR);
    return ok;
  };
  if (!folder || !PR_FolderExists(folder)) {
    problems += FmtStr(L"Folder not found : %s\n", folder ? folder : L"");
    return finish(false);
  }

  // Sort the NIfTI files into FlexDim images and masks (by number) and other images and masks (by stem).
  int count = 0;
  wchar_t** files = PR_FindAllFilesInFolder(folder, L"nii;gz", false, false, &count, false);
  std::map<int64_t, CaseFile> flexImages, flexMasks;
  std::map<CString, CaseFile> images, masks;
  for (int i = 0; i < count; ++i) {
    CString base, ext;
    if (!splitNiftiTitle(PR_GetFileTitle(files[i]), &base, &ext)) continue;
    const CaseFile file{files[i], ext};
    CString lower = base;
    lower.MakeLower();
    if (const int64_t n = flexDimNumber(base, L"image_"); n >= 0) flexImages[n] = file;
    else if (const int64_t m = flexDimNumber(base, L"mask_"); m >= 0) flexMasks[m] = file;
    else if (const CString stem = maskStem(base); !stem.IsEmpty()) {
      if (!masks.emplace(stem, file).second) problems += FmtStr(L"Second mask for %s : %s\n", stem.GetString(), files[i]);
    } else if (!images.emplace(lower, file).second) {
      problems += FmtStr(L"Second image named %s : %s\n", lower.GetString(), files[i]);
    }
  }
  pf_free_parr(&files, count);

  std::vector<PlannedCase> plan;
  int64_t next = 0;
  for (const auto& [n, image] : flexImages) {
    next = std::max(next, n + 1);
    if (auto m = flexMasks.find(n); m != flexMasks.end()) plan.push_back({image, m->second, n, 0});
    else problems += FmtStr(L"No mask for %s\n", image.path.GetString());
  }
  for (const auto& [n, mask] : flexMasks) {
    next = std::max(next, n + 1);
    if (!flexImages.count(n)) problems += FmtStr(L"No image for %s\n", mask.path.GetString());
  }
  for (const auto& [stem, image] : images) {
    if (auto m = masks.find(stem); m != masks.end()) plan.push_back({image, m->second, next++, 0});
    else problems += FmtStr(L"No mask for %s\n", image.path.GetString());
  }
  for (const auto& [stem, mask] : masks)
    if (!images.count(stem)) problems += FmtStr(L"No image for %s\n", mask.path.GetString());
  if (plan.empty() && problems.IsEmpty()) problems += L"No image and mask pairs\n";

  // Check every pair before anything is changed.
  for (PlannedCase& c : plan) {
    CaseVolPtr image(VA_RAW_LoadVolume(c.image.path, nullptr, nullptr, nullptr, false));
    CaseVolPtr mask(VA_RAW_LoadVolume(c.mask.path, nullptr, nullptr, nullptr, false));
    if (!image || !mask) {
      problems += FmtStr(L"Unable to read %s\n", (!image ? c.image : c.mask).path.GetString());
      continue;
    }
    if (image->W() != mask->W() || image->H() != mask->H() || image->D() != mask->D() ||
        (mask->T() != 1 && mask->T() != image->T())) {
      problems += FmtStr(L"Incompatible dimensions : %s : %s\n", c.image.path.GetString(), c.mask.path.GetString());
      continue;
    }
    if (mask->IsReal()) {
      problems += FmtStr(L"Real Image is not allowed : %s\n", c.mask.path.GetString());
      continue;
    }
    std::unique_ptr<uint32_t, void (*)(uint32_t*)> labels(static_cast<uint32_t*>(VA_VolGetAll(mask->frame, 0, 32, mask->T())),
                                                           [](uint32_t* p) { pf_free(&p); });
    if (!labels) {
      problems += FmtStr(L"Unable to read %s\n", c.mask.path.GetString());
      continue;
    }
    const int64_t n = int64_t(mask->W()) * mask->H() * mask->D() * mask->T();
    c.clipped = std::count_if(labels.get(), labels.get() + n, [&](uint32_t v) { return int64_t(v) > lastClass; });
  }
  if (!problems.IsEmpty()) return finish(false);

  // Rename; a mask with labels above the last class is written clipped under its new name and the
  // original moved into the subfolder "original_masks".
  const CString keep = PR_JoinPath(folder, L"original_masks");
  for (const PlannedCase& c : plan) {
    const CString imageTarget = PR_JoinPath(folder, FmtStr(L"image_%lld", (long long)c.number) + c.image.ext);
    if (PR_GetFileTitle(c.image.path) != PR_GetFileTitle(imageTarget)) {
      if (!PR_FileMoveUsingSystem(c.image.path, imageTarget)) {
        problems += FmtStr(L"Unable to rename %s\n", c.image.path.GetString());
        break;
      }
      changes += FmtStr(L"%s -> %s\n", PR_GetFileTitle(c.image.path).GetString(), PR_GetFileTitle(imageTarget).GetString());
    }
    if (c.clipped == 0) {
      const CString maskTarget = PR_JoinPath(folder, FmtStr(L"mask_%lld", (long long)c.number) + c.mask.ext);
      if (PR_GetFileTitle(c.mask.path) == PR_GetFileTitle(maskTarget)) continue;
      if (!PR_FileMoveUsingSystem(c.mask.path, maskTarget)) {
        problems += FmtStr(L"Unable to rename %s\n", c.mask.path.GetString());
        break;
      }
      changes += FmtStr(L"%s -> %s\n", PR_GetFileTitle(c.mask.path).GetString(), PR_GetFileTitle(maskTarget).GetString());
      continue;
    }
    CaseVolPtr mask(VA_RAW_LoadVolume(c.mask.path, nullptr, nullptr, nullptr, false));
    std::unique_ptr<uint32_t, void (*)(uint32_t*)> labels(
        mask ? static_cast<uint32_t*>(VA_VolGetAll(mask->frame, 0, 32, mask->T())) : nullptr, [](uint32_t* p) { pf_free(&p); });
    const CString kept = PR_JoinPath(keep, PR_GetFileTitle(c.mask.path));
    const CString maskTarget = PR_JoinPath(folder, FmtStr(L"mask_%lld.nii", (long long)c.number));
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(keep.toUtf8()), ec);
    if (!labels || ec || PR_FileExists(kept) || !PR_FileMoveUsingSystem(c.mask.path, kept)) {
      problems += FmtStr(L"Unable to keep the original of %s\n", c.mask.path.GetString());
      break;
    }
    const int64_t n = int64_t(mask->W()) * mask->H() * mask->D() * mask->T();
    for (int64_t i = 0; i < n; ++i) labels.get()[i] = std::min<uint32_t>(labels.get()[i], uint32_t(lastClass));
    const DPOINT3D first = columnPosition(mask.get(), 0, 0), last = columnPosition(mask.get(), 0, mask->D() - 1);
    if (!VA_RAW_VolSaveFile(maskTarget, labels.get(), 32, mask->Dim(), -1, mask->Spc(), mask->orient,
                            mask->imgPos ? &first : nullptr, mask->imgPos && mask->D() > 1 ? &last : nullptr,
                            mask->GetModality(), 0, L"", nullptr, nullptr, false)) {
      PR_FileMoveUsingSystem(kept, c.mask.path);
      problems += FmtStr(L"Unable to write %s\n", maskTarget.GetString());
      break;
    }
    changes += FmtStr(L"%s -> %s : %lld label values above %lld set to %lld (original in %s)\n",
                      PR_GetFileTitle(c.mask.path).GetString(), PR_GetFileTitle(maskTarget).GetString(),
                      (long long)c.clipped, (long long)lastClass, (long long)lastClass, kept.GetString());
  }
  if (!problems.IsEmpty()) {
    changes += problems;
    if (reportOut) *reportOut = changes;
    if (show) twk::showNamedError(name, changes);
    return false;
  }
  return finish(true);
}

bool VA_BRUNET2D_SplitTheCasesLR(const wchar_t* sourceFolder, const wchar_t* targetFolder, bool overwrite, bool show) {
  const wchar_t* name = L"VA_BRUNET2D_SplitTheCasesLR";
  auto fail = [&](const CString& message) {
    if (show) twk::showNamedError(name, message);
    return false;
  };
  if (!sourceFolder || !targetFolder || !PR_FolderExists(targetFolder)) return fail(L"Target folder not found");
  if (PR_FoldersSameOrNested(sourceFolder, targetFolder))
    return fail(L"The target folder must be neither the source folder nor inside or around it");
  std::vector<VA_CASEPAIR> pairs;
  if (!VA_ListTrainingPairs(sourceFolder, &pairs, show)) return false;
  const int64_t offset = pairs.back().index + 1;  // pairs are sorted by number

  // Every name written, checked before the first file is written.
  auto target = [&](const wchar_t* prefix, int64_t n) {
    return PR_JoinPath(targetFolder, FmtStr(L"%s%lld.nii", prefix, (long long)n));
  };
  if (!overwrite)
    for (const VA_CASEPAIR& p : pairs)
      for (const int64_t n : {p.index, p.index + offset})
        for (const wchar_t* prefix : {L"image_", L"mask_"})
          if (PR_FileExists(target(prefix, n))) return fail(FmtStr(L"File exists : %s", target(prefix, n).GetString()));

  for (const VA_CASEPAIR& p : pairs) {
    CaseVolPtr image(VA_RAW_LoadVolume(p.image, nullptr, nullptr, nullptr, show));
    CaseVolPtr mask(VA_RAW_LoadVolume(p.mask, nullptr, nullptr, nullptr, show));
    if (!image || !mask) return false;
    if (image->W() != mask->W() || image->H() != mask->H() || image->D() != mask->D())
      return fail(FmtStr(L"Incompatible dimensions : %s : %s", p.image.GetString(), p.mask.GetString()));
    if (image->W() < 2) return fail(FmtStr(L"Image narrower than 2 columns : %s", p.image.GetString()));
    // Both halves have ceil(W / 2) columns; an odd width gives the middle column to both.
    const int half = (image->W() + 1) / 2;
    const int lowX = 0, highX = image->W() - half;
    // Patient x grows towards the left: with a row direction towards +x the low columns are the
    // patient's right.
    const bool lowIsRight = image->orient[0] >= 0;
    const int rightX = lowIsRight ? lowX : highX, leftX = lowIsRight ? highX : lowX;
    if (!saveColumns(image.get(), rightX, half, target(L"image_", p.index), show) ||
        !saveColumns(mask.get(), rightX, half, target(L"mask_", p.index), show) ||
        !saveColumns(image.get(), leftX, half, target(L"image_", p.index + offset), show) ||
        !saveColumns(mask.get(), leftX, half, target(L"mask_", p.index + offset), show))
      return fail(FmtStr(L"Unable to write the halves of %s", p.image.GetString()));
  }
  return true;
}
