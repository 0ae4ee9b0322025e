// Changing the number of time points and reducing a volume to its middle slice, in place.

#include <memory>
#include <utility>
#include <vector>

#include "DicomRec.h"
#include "TwkUi.h"
#include "volops/VolumeOperations.h"
#include "volops/VolumeTimepoints.h"
#include "volume/Vol.h"

namespace {

// The cropped copy's voxels, dynamic coordinates, positions and records take the place of the
// volume's own (which go with the copy when it is deleted). Name, geometry and the rest stay.
void adoptCopy(CVol* vol, std::unique_ptr<CVol> copy) {
  std::swap(vol->frame, copy->frame);
  std::swap(vol->dyn, copy->dyn);
  std::swap(vol->imgPos, copy->imgPos);
  std::swap(vol->dicom, copy->dicom);
  std::swap(vol->numDicom, copy->numDicom);
}

}  // namespace

bool VA_VolChangeNumberTimepoints(CVol* vol, int n, bool show) {
  const wchar_t* fn = L"VA_VolChangeNumberTimepoints";
  if (!vol || !vol->frame || !vol->frame->data) {
    if (show) twk::showNamedError(fn, L"Invalid volume");
    return false;
  }
  if (n < 1) {
    if (show) twk::showNamedError(fn, L"Invalid number of timepoints");
    return false;
  }
  const int t = vol->T();
  if (n == t) return true;
  std::vector<int32_t> list{n};
  for (int k = 0; k < n; ++k) list.push_back(k < t ? k : t - 1);
  std::unique_ptr<CVol> copy(VA_VolCloneByCrop(vol, nullptr, list.data(), true, show));
  if (!copy) return false;
  if (copy->dyn && n > t) {
    const DYNCRD& last = vol->dyn[t - 1];
    const double step = t > 1 ? last.time - vol->dyn[t - 2].time : 0.0;
    for (int k = t; k < n; ++k) {
      copy->dyn[k].time = last.time + step * (k - t + 1);
      copy->dyn[k].timeEnd = last.timeEnd + step * (k - t + 1);
    }
  }
  adoptCopy(vol, std::move(copy));
  return true;
}

bool VA_VolMakeSingleSlice(CVol* vol, bool show) {
  if (!vol || !vol->frame || !vol->frame->data) {
    if (show) twk::showNamedError(L"VA_VolMakeSingleSlice", L"Invalid volume");
    return false;
  }
  if (vol->D() == 1) return true;
  const int z = vol->D() / 2;
  const RECT4D box{0, 0, z, vol->W() - 1, vol->H() - 1, z, 0, vol->T() - 1};
  std::unique_ptr<CVol> copy(VA_VolCloneByCrop(vol, &box, nullptr, true, show));
  if (!copy) return false;
  adoptCopy(vol, std::move(copy));
  return true;
}
