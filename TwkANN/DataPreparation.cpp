// Training-data preparation: 2D slice pairs of one label for BRUNET2D, and 3D image and mask pairs
// resampled to a working resolution and cropped around the region of interest.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "AnnLib.h"
#include "volume/Vol.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"

namespace {

using VolPtr = std::unique_ptr<CVol>;

CVol* loadVolume(const wchar_t* path) { return VA_RAW_LoadVolume(path, nullptr, nullptr, nullptr, true); }

void showInfo(const CString& text) { ANN_ShowMessage(text, MB_OK | MB_ICONINFORMATION); }

// For example, the format "image_%u.nii" with index 7 gives image_7.nii inside the folder.
CString outputName(const wchar_t* folder, const char* format, unsigned index) {
  return PR_JoinPath(folder, FmtStr(format, index));
}

// The normal of a volume's orientation (slice direction).
void sliceNormal(const double* o, double n[3]) {
  // Cross product of the row direction o[0..2] and the column direction o[3..5]: a row direction
  // of (1,0,0) and a column direction of (0,1,0) give (0,0,1).
  n[0] = o[1] * o[5] - o[2] * o[4];
  n[1] = o[2] * o[3] - o[0] * o[5];
  n[2] = o[0] * o[4] - o[1] * o[3];
}

// The patient position of voxel (x, y, z) of a volume.
DPOINT3D voxelPosition(const CVol* vol, int x, int y, int z) {
  const double* o = vol->orient;
  double n[3];
  sliceNormal(o, n);
  // A volume without positions is placed at the origin.
  const DPOINT3D p0 = vol->imgPos ? vol->imgPos[0] : DPOINT3D{};
  // Millimetre offsets along each axis, found as index times spacing; for example x 10 with
  // spacing 0.5 gives 5 mm along the row direction.
  const double dx = x * vol->Vx(), dy = y * vol->Vy(), dz = z * vol->Vz();
  return {p0.x + o[0] * dx + o[3] * dy + n[0] * dz, p0.y + o[1] * dx + o[4] * dy + n[1] * dz,
          p0.z + o[2] * dx + o[5] * dy + n[2] * dz};
}

}  // namespace

// Every file title must carry an index, and no index may repeat. The first failure is reported and
// ends the check, and an empty list passes.
bool CheckPresentUniqueIndices(const wchar_t* const* files, int n) {
  const wchar_t* name = L"CheckPresentUniqueIndices";
  std::set<int64_t> seen;
  for (int i = 0; i < n; ++i) {
    int64_t index = 0;
    if (!PR_ExtractInxFromString(PR_GetFileTitle(files[i]), &index)) {
      ANN_NamedMessage(name, FmtStr(L"Invalid file name : %s", files[i]));
      return false;
    }
    if (!seen.insert(index).second) {
      ANN_NamedMessage(name, L"Repeating input file index");
      return false;
    }
  }
  return true;
}

// Each subfolder must hold an image and a mask named after the folder. Each slice whose mask
// contains value 5 becomes one image/mask pair, numbered from 0 across all folders.
TWKANN_API bool TWKANN_PrepareTraining_BRUNET2D_Binary(const wchar_t* inFolder, wchar_t* outFolder, bool show) {
  const wchar_t* name = L"TWKANN_PrepareTraining_BRUNET2D_Binary";
  return ANN_Guarded(name, false, [&] {
    const std::vector<CString> folders = PR_ListSubfoldersInFolder(false, inFolder, show);
    if (folders.empty()) return false;
    const int numFolders = int(folders.size());
    ANN_Progress progress(L"BRUNET2D constructing data", show);
    unsigned pairs = 0;
    for (int f = 0; f < numFolders; ++f) {
      progress.step(f, numFolders, 1, 98);  // the preparation runs to its end
      const CString& folder = folders[size_t(f)];
      const CString title = PR_GetFileTitle(folder);
      const CString imagePath = PR_JoinPath(folder, FmtStr(L"%s_preVIBE_3D.nii", title.GetString()));
      const CString maskPath = PR_JoinPath(folder, FmtStr(L"%s_mask_3D.nii", title.GetString()));
      for (const CString& path : {imagePath, maskPath})
        if (!PR_FileExists(path)) {
          ANN_NamedMessage(name, L"Missing file : " + path);
          return false;
        }
      VolPtr image(loadVolume(imagePath));
      if (!image) return false;
      VolPtr mask(loadVolume(maskPath));
      if (!mask) return false;
      if (image->W() != 320 || image->H() != 320 || mask->W() != 320 || mask->H() != 321 || image->D() != mask->D()) {
        ANN_NamedMessage(name, L"Incompatible dimensions");
        return false;
      }
      for (int z = 0; z < image->D(); ++z) {
        // The mask slice is read at 32 bits per value; the holder releases it.
        twk::PfHolder<uint32_t> labels(static_cast<uint32_t*>(mask->GetSlice(0, z, 32)));
        if (!labels) return false;
        const int64_t maskPixels = 320 * 321;
        // Slices with no 5 in the mask produce no files.
        if (std::none_of(labels.get(), labels.get() + maskPixels, [](uint32_t v) { return v == 5; })) continue;
        twk::PfHolder<double> pixels(static_cast<double*>(image->GetSlice(0, z, 64)));
        if (!pixels) return false;
        std::vector<uint32_t> binary(320 * 320);
        // Label 5 becomes 1 and every other value becomes 0.
        for (size_t i = 0; i < binary.size(); ++i) binary[i] = labels[int64_t(i)] == 5 ? 1 : 0;
        const DIM3D dims{320, 320, 1, 1};
        // The slice's first voxel is placed in patient space, so the saved single slice keeps its
        // location.
        const DPOINT3D position = voxelPosition(image.get(), 0, 0, z);
        // Both files use the same counter, so image_k pairs with mask_k.
        if (!VA_NiftiSaveVol(outputName(outFolder, "image_%u.nii", pairs), pixels.get(), 64, &dims, image->Spc(),
                             image->orient, &position, nullptr, image->GetModality(), nullptr, show) ||
            !VA_NiftiSaveVol(outputName(outFolder, "mask_%u.nii", pairs), binary.data(), 32, &dims, image->Spc(),
                             image->orient, &position, nullptr, image->GetModality(), nullptr, show))
          return false;
        ++pairs;
      }
    }
    progress.end();
    showInfo(FmtStr(L"%u pairs were processed", pairs));
    return true;
  });
}

namespace {

// One case of the bounding-box preparation: its files and its box in the resampled mask.
struct BoxCase {
  CString image, mask;
  // Starts as the region's box in resampled mask voxels and is then replaced by the crop box.
  RECT3D box;
  // The resampled size is used to re-centre the common box and to cap the margin.
  DIM3D resampled;
};

bool listVolumeFiles(const wchar_t* folder, std::vector<CString>* out) {
  const std::vector<CString> files = PR_ListFilesInFolder(folder, L"nii;gz", false, false, false);
  out->insert(out->end(), files.begin(), files.end());
  return true;
}

// A region of interest from a mask: a mask that is one is copied, otherwise voxels from 0.99 up are inside.
FRAME* maskToRoi(const FRAME* mask) { return VA_VolThresholdToRoi(mask, 0.99, VOID_VALUE); }

// Both exports share this code. It pairs files by index, measures each mask's region at the
// working resolution, and then resamples, crops and saves every pair. When common is set, one
// union box is used for all cases; otherwise each case's own box is grown to a shared size.
bool prepareBoundRect(const wchar_t* name, const char* progressPrefix, bool common, const wchar_t* imageFolder,
                      const wchar_t* maskFolder, uint32_t flags, double resolutionMm, double inflateMm,
                      int sizeMultiple, const wchar_t* outFolder, bool show) {
  auto refuse = [name](const CString& message) {
    ANN_NamedMessage(name, message);
    return false;
  };
  // The negated comparisons also reject NaN.
  if (!(resolutionMm > 0) || !(inflateMm >= 0) || sizeMultiple < 1)
    return refuse(L"Invalid resolution, margin or size multiple");
  std::vector<CString> images, masks;
  listVolumeFiles(imageFolder, &images);
  listVolumeFiles(maskFolder, &masks);
  if (images.size() != masks.size()) return refuse(L"Different number of input and output files");
  if (images.empty()) return refuse(L"No input files");
  const CString prefix(progressPrefix);
  ANN_Progress progress(prefix + L"Verifying file names", show);
  auto pointers = [](const std::vector<CString>& v) {
    std::vector<const wchar_t*> p;
    for (const CString& s : v) p.push_back(s.GetString());
    return p;
  };
  if (!CheckPresentUniqueIndices(pointers(images).data(), int(images.size())) ||
      !CheckPresentUniqueIndices(pointers(masks).data(), int(masks.size())))
    return false;
  // The indices were already checked as present and unique, so these extractions cannot fail or
  // collide.
  std::map<int64_t, CString> maskByIndex;
  for (const CString& m : masks) {
    int64_t index = 0;
    PR_ExtractInxFromString(PR_GetFileTitle(m), &index);
    maskByIndex[index] = m;
  }
  std::vector<BoxCase> cases;
  for (const CString& image : images) {
    int64_t index = 0;
    PR_ExtractInxFromString(PR_GetFileTitle(image), &index);
    auto match = maskByIndex.find(index);
    if (match == maskByIndex.end()) return refuse(FmtStr(L"Unable to find match for input %s", image.GetString()));
    cases.push_back({image, match->second, {}, {}});
  }

  progress.start(prefix + L"Determine common bounding rectangle");
  int maxW = 0, maxH = 0, maxD = 0;
  // The inverted start lets the first min/max take the first box as it is.
  RECT3D unionBox{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN};
  for (size_t i = 0; i < cases.size(); ++i) {
    progress.step(int64_t(i), int64_t(cases.size()), 1, 98);
    BoxCase& c = cases[i];
    VolPtr image(loadVolume(c.image));
    if (!image) return false;
    VolPtr mask(loadVolume(c.mask));
    if (!mask) return false;
    if (!VA_AreCompatibleDimensions(image.get(), mask.get()))
      return refuse(FmtStr(L"Incompatible dimensions : %s : %s", c.image.GetString(), c.mask.GetString()));
    if (image->IsROI()) return refuse(FmtStr(L"ROI not allowed : %s", c.image.GetString()));
    if (mask->IsReal()) return refuse(FmtStr(L"Real Image is not allowed : %s", c.mask.GetString()));
    // The mask is measured at the working resolution, so the boxes are in the voxels of the crop
    // pass.
    VolPtr resampled(VA_ResampleToVoxelSize(mask.get(), resolutionMm, 0, true));
    if (!resampled) return false;
    FramePtr roi(maskToRoi(resampled->frame));
    if (!roi) return refuse(L"Not enough memory");
    // Fails when no voxel reaches the threshold.
    if (!VA_RoiBoundingBox(roi.get(), &c.box)) return refuse(FmtStr(L"ROI is empty :%s", c.mask.GetString()));
    c.resampled = *resampled->Dim();
    // Box bounds are inclusive: x0 10 and x1 19 give a side of 10 voxels.
    maxW = std::max(maxW, c.box.x1 - c.box.x0 + 1);
    maxH = std::max(maxH, c.box.y1 - c.box.y0 + 1);
    maxD = std::max(maxD, c.box.z1 - c.box.z0 + 1);
    if (common) {
      RECT3D r = c.box;
      // Moving to centre-based coordinates lets boxes from volumes of different sizes be united;
      // each case shifts back by its own half size below.
      resampled->RectToCentralCoords(&r);
      unionBox = {std::min(unionBox.x0, r.x0), std::min(unionBox.y0, r.y0), std::min(unionBox.z0, r.z0),
                  std::max(unionBox.x1, r.x1), std::max(unionBox.y1, r.y1), std::max(unionBox.z1, r.z1)};
    }
  }

  // The margin in whole voxels: more than the largest resampled side adds nothing but empty crop,
  // and a margin past the int range would turn the boxes inside out.
  int largest = 1;
  for (const BoxCase& c : cases) largest = std::max({largest, c.resampled.w, c.resampled.h, c.resampled.d});
  // The margin is rounded up to whole voxels, and the small subtraction keeps an exact multiple
  // from rounding up: 6 mm at 2 mm gives 3 voxels, and 5 mm at 2 mm also gives 3.
  const double marginVoxels = std::ceil(inflateMm / resolutionMm - 1e-9);
  if (marginVoxels > largest)
    return refuse(FmtStr(L"Inflate rectangle %g mm is %g voxels of %g mm, more than the volumes' largest side (%d voxels)",
                         inflateMm, marginVoxels, resolutionMm, largest));
  const int margin = int(marginVoxels);
  if (common) {
    unionBox.x0 -= margin, unionBox.y0 -= margin, unionBox.z0 -= margin;
    unionBox.x1 += margin, unionBox.y1 += margin, unionBox.z1 += margin;
    PR_MakeDimensionsMultipleOfBase(&unionBox, sizeMultiple);
    for (BoxCase& c : cases) {
      c.box = unionBox;
      // The centre is the integer half of each case's resampled size, for example 50 for a width
      // of 101.
      const int cx = c.resampled.w / 2, cy = c.resampled.h / 2, cz = c.resampled.d / 2;
      c.box.x0 += cx, c.box.x1 += cx, c.box.y0 += cy, c.box.y1 += cy, c.box.z0 += cz, c.box.z1 += cz;
    }
  } else {
    // Rounds up to the multiple: 37 with a multiple of 16 gives 48.
    auto roundUp = [sizeMultiple](int v) { return (v + sizeMultiple - 1) / sizeMultiple * sizeMultiple; };
    const int size[3] = {roundUp(maxW + 2 * margin), roundUp(maxH + 2 * margin), roundUp(maxD + 2 * margin)};
    for (BoxCase& c : cases) {
      int32_t* lo[3] = {&c.box.x0, &c.box.y0, &c.box.z0};
      int32_t* hi[3] = {&c.box.x1, &c.box.y1, &c.box.z1};
      for (int a = 0; a < 3; ++a) {
        // Each box stays centred on its own region, and the extra voxel of an odd growth goes on
        // the high side: a side of 37 in a size of 48 grows by 11, lowering lo by 5 and raising hi
        // by 6.
        const int grow = size[a] - (*hi[a] - *lo[a] + 1);
        *lo[a] -= grow / 2;
        *hi[a] += grow - grow / 2;
      }
    }
  }

  progress.start(prefix + L"Preparing file pairs");
  const SPC spacing{resolutionMm, resolutionMm, resolutionMm};
  // With flags 0, image voxels outside the volume are filled with -1024; otherwise they are filled
  // with 0.
  const double imageFill = flags == 0 ? -1024.0 : 0.0;
  for (size_t i = 0; i < cases.size(); ++i) {
    progress.step(int64_t(i), int64_t(cases.size()), 1, 98);
    const BoxCase& c = cases[i];
    for (int part = 0; part < 2; ++part) {
      VolPtr vol(loadVolume(part == 0 ? c.image : c.mask));
      if (!vol) return false;
      // Image and mask are resampled alike, so the box from the previous pass fits both.
      VolPtr resampled(VA_ResampleToVoxelSize(vol.get(), resolutionMm, 1, true));
      if (!resampled) return false;
      // Box voxels that fall outside the volume take the fill value; masks always take 0.
      FramePtr crop(VA_VolCropWithFill(resampled->frame, &c.box, part == 0 ? imageFill : 0.0));
      // The mask crop is thresholded the same way as in the box pass.
      if (crop && part == 1) crop.reset(maskToRoi(crop.get()));
      if (!crop) return refuse(L"Not enough memory");
      // Images are saved at 64 bits per value and masks at 8.
      const int bpv = part == 0 ? 64 : 8;
      twk::PfHolder<uint8_t> values(static_cast<uint8_t*>(VA_VolGetBox(crop.get(), 0, nullptr, bpv, 1, 0)));
      if (!values) return refuse(L"Not enough memory");
      // The crop's first voxel, placed in the patient (the box may start outside the volume).
      const DPOINT3D position = voxelPosition(resampled.get(), c.box.x0, c.box.y0, c.box.z0);
      // Outputs are numbered by case order, not by file index, so image_i pairs with mask_i.
      const CString path = outputName(outFolder, part == 0 ? "image_%u.nii" : "mask_%u.nii", unsigned(i));
      if (!VA_NiftiSaveVol(path, values.get(), bpv, &crop->dim, &spacing, resampled->orient, &position, nullptr,
                           1, nullptr, show))
        return false;
    }
  }
  progress.end();
  showInfo(FmtStr(L"%u pairs were processed", unsigned(cases.size())));
  return true;
}

}  // namespace

// Each case gets its own box, and all the boxes have the same size.
TWKANN_API bool TWKANN_PrepareTraining_BinarySegmentMinBoundRect(const wchar_t* /*workFolder*/, const wchar_t* imageFolder,
                                                                 const wchar_t* maskFolder, uint32_t flags,
                                                                 double workingResolutionMm, double inflateMm,
                                                                 int sizeMultiple, const wchar_t* outFolder, bool show) {
  const wchar_t* name = L"TWKANN_PrepareTraining_BinarySegmentMinBoundRect";
  return ANN_Guarded(name, false, [&] {
    return prepareBoundRect(name, "minboundrect : ", false, imageFolder, maskFolder, flags, workingResolutionMm,
                            inflateMm, sizeMultiple, outFolder, show);
  });
}

// A single box, placed relative to each volume's centre, is used for every case.
TWKANN_API bool TWKANN_PrepareTraining_BinarySegmentCommonBoundRect(const wchar_t* /*workFolder*/, const wchar_t* imageFolder,
                                                                    const wchar_t* maskFolder, uint32_t flags,
                                                                    double workingResolutionMm, double inflateMm,
                                                                    int sizeMultiple, const wchar_t* outFolder, bool show) {
  const wchar_t* name = L"TWKANN_PrepareTraining_BinarySegmentCommonBoundRect";
  return ANN_Guarded(name, false, [&] {
    return prepareBoundRect(name, "commonboundrect : ", true, imageFolder, maskFolder, flags, workingResolutionMm,
                            inflateMm, sizeMultiple, outFolder, show);
  });
}
