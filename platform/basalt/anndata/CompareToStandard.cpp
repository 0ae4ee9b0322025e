// Comparison of a volume with a stored reference volume.
#include <algorithm>
#include <cmath>
#include <memory>

#include "io/ImageFiles.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "volume/VolumeBox.h"

// Loads the reference volume from path and compares it voxel by voxel as doubles. It returns false
// when no comparison can be made: a null argument, a failed load, unequal dimensions, mismatched
// time counts or a failed read. Otherwise it returns true, with *passed holding the verdict.
bool CVol::CompareToStandard(int t, const wchar_t* path, double maxBound, double meanBound, bool* passed) const {
  if (!frame || !path || !passed) return false;
  std::unique_ptr<CVol> standard(VA_RAW_LoadVolume(path, nullptr, nullptr, nullptr, false));
  if (!standard || !standard->frame || !IsEqualDim(standard.get())) return false;
  // A negative or out-of-range t compares every time point, so the reference must then have the
  // same number of time points.
  const bool all = t < 0 || t >= T();
  if (all && standard->T() != T()) return false;
  // A single time point is compared with the reference's own time point t, or its only one.
  const int first = all ? 0 : t, count = all ? T() : 1;
  const int standardFirst = all ? 0 : std::min(t, standard->T() - 1);
  twk::PfHolder<double> a(static_cast<double*>(VA_VolGetAll(frame, first, 64, count, false)));
  twk::PfHolder<double> b(static_cast<double*>(VA_VolGetAll(standard->frame, standardFirst, 64, count, false)));
  bool ok = a && b;
  if (ok) {
    const int64_t n = NumVox() * count;
    double largest = 0, sum = 0;
    bool voidMismatch = false;
    for (int64_t i = 0; i < n; ++i) {
      // A voxel is void when its magnitude is not below half of VOID_VALUE; NaN counts as void
      // because every comparison with NaN is false. The pair fails only when exactly one side is
      // void, and void voxels never add to the differences.
      const bool voidA = !(std::abs(a[i]) < VOID_VALUE * 0.5), voidB = !(std::abs(b[i]) < VOID_VALUE * 0.5);
      if (voidA || voidB) {
        voidMismatch |= voidA != voidB;
        continue;
      }
      const double d = std::abs(a[i] - b[i]);
      largest = std::max(largest, d);
      sum += d;
    }
    // The mean divides by every voxel, void ones included: with 4 voxels, one void on both sides
    // and differences 1, 2 and 3, the mean is 6 / 4 = 1.5, not 2.
    const double mean = n > 0 ? sum / double(n) : 0;
    *passed = !voidMismatch && (maxBound >= VOID_VALUE || largest <= maxBound) && (meanBound >= VOID_VALUE || mean <= meanBound);
  }
  return ok;
}
