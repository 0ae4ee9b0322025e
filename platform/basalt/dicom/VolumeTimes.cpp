// The acquisition times of DICOM volumes and their order by time.

#include "dicom/VolumeTimes.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "DicomRec.h"
#include "TwkUi.h"
#include "volume/Vol.h"

double VA_VolGetAcquisitionDateTime(const CVol* vol) {
  // Starts at VOID_VALUE, which is larger than any real time, so std::min keeps the earliest
  // record time. A null volume, or one without records or times, returns VOID_VALUE.
  double best = VOID_VALUE;
  if (!vol || !vol->dicom) return best;
  for (int i = 0; i < vol->numDicom; ++i)
    if (const DICOMREC* r = vol->dicom[i]; r && r->acquisitionDateTime != VOID_VALUE)
      best = std::min(best, r->acquisitionDateTime);
  return best;
}

bool VA_SortVolumesByTime(CVol** vols, int n, bool show) {
  if (!vols || n < 0) return false;
  // Every entry is checked before any is moved, so a failure leaves the array unchanged.
  for (int i = 0; i < n; ++i)
    if (!vols[i]) {
      if (show) twk::showNamedError(L"VA_SortVolumesByTime", L"Invalid volume");
      return false;
    }
  struct Key {
    double time;
    int32_t series;
  };
  auto key = [](const CVol* v) {
    // Uses the first record's series number, or 0 without records. Volumes without a time carry
    // VOID_VALUE, so they sort last and then by this number.
    const int32_t series = v->dicom && v->numDicom > 0 && v->dicom[0] ? v->dicom[0]->seriesNumber : 0;
    return Key{VA_VolGetAcquisitionDateTime(v), series};
  };
  std::vector<std::pair<Key, CVol*>> keyed;
  keyed.reserve(size_t(n));
  for (int i = 0; i < n; ++i) keyed.emplace_back(key(vols[i]), vols[i]);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first.time != b.first.time) return a.first.time < b.first.time;
    return a.first.series < b.first.series;
  });
  for (int i = 0; i < n; ++i) vols[i] = keyed[size_t(i)].second;
  return true;
}

