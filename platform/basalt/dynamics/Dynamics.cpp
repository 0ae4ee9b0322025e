/*
 * Maps a volume's per-time-point dynamic coordinates to names, units and values, and converts
 * between stored time indices and a dynamic order. That order sorts by the main component found by
 * VA_GetDynType, then by time, then by stored index. VA_EnforceChronoOrder physically reorders
 * frame data, coordinates and DICOM record pointers by time. The rest extract per-time-point
 * parameters, average a time-activity curve around a voxel, and synthesize a noisy volume from a
 * curve.
 */
#include "dynamics/Dynamics.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <cstring>
#include <numeric>
#include <vector>

#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "volume/Frame.h"
#include "volume/VolumeCurves.h"
#include "volume/VoxelAccess.h"

namespace {

// Stored indices sorted by (component, time, index).
std::vector<int> sortedOrder(const double* times, const double* components, int n) {
  // Starts from 0..n-1 and stable-sorts, so ties in component and time keep stored order; with
  // times null, only components decide. E.g. components {2,1,1} and times {0,5,3} give {2,1,0}.
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    if (components[a] != components[b]) return components[a] < components[b];
    return times && times[a] < times[b];
  });
  return order;
}

// A kind VA_DynCoordinate does not list yields each point's time.
std::vector<double> coordinates(const DYNCRD* dyn, int n, DYNDIM kind) {
  std::vector<double> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[size_t(i)] = VA_DynCoordinate(dyn[i], kind);
  return v;
}

// Returns T pf_malloc'd doubles, each the field times scale. VOID_VALUE is stored where there are
// no coordinates or the value is undefined; the scale is not applied to it. Null when the volume,
// its frame or the allocation is missing.
double* perTimePoint(const CVol* vol, double DYNCRD::*field, double scale) {
  if (!vol || !vol->frame) return nullptr;
  const int T = vol->T();
  auto* out = static_cast<double*>(pf_malloc(int64_t(T) * 8));
  if (!out) return nullptr;
  for (int t = 0; t < T; ++t) {
    const double v = vol->dyn ? vol->dyn[t].*field : VOID_VALUE;
    out[t] = twk::isUndefinedReal(v) ? VOID_VALUE : v * scale;
  }
  return out;
}

}  // namespace

const wchar_t* VA_DynDimName(DYNDIM kind) {
  switch (kind) {
    case DYN_TIME: return L"Time";
    case DYN_INVERSION_TIME: return L"Inversion time";
    case DYN_ECHO_TIME: return L"Echo time";
    case DYN_BVALUE: return L"B-value";
    case DYN_FLIP_ANGLE: return L"Flip Angle";
    case DYN_SPINLOCK_TIME: return L"TSL";
    default: return L"Unknown";
  }
}

// The time-like kinds share seconds; an unknown kind gets an empty unit.
const wchar_t* VA_DynDimUnit(DYNDIM kind) {
  switch (kind) {
    case DYN_TIME:
    case DYN_INVERSION_TIME:
    case DYN_ECHO_TIME:
    case DYN_SPINLOCK_TIME: return L"sec";
    case DYN_BVALUE: return L"s/mm2";
    case DYN_FLIP_ANGLE: return L"deg";
    default: return L"";
  }
}

// DYN_TIME and any unlisted kind fall to the default and return the time.
double VA_DynCoordinate(const DYNCRD& r, DYNDIM kind) {
  switch (kind) {
    case DYN_INVERSION_TIME: return r.inversionTime;
    case DYN_ECHO_TIME: return r.echoTime;
    case DYN_BVALUE: return r.bValue;
    case DYN_FLIP_ANGLE: return r.flipAngle;
    case DYN_SPINLOCK_TIME: return r.spinLockTime;
    default: return r.time;
  }
}

// order[i] becomes the stored index of the i-th point in dynamic order; the caller supplies room
// for n ints.
bool VA_SpecifiedDynComponentToChronoOrder(DYNDIM kind, const DYNCRD* dyn, int n, int* order) {
  if (!dyn || !order || n < 1) return false;
  const auto comps = coordinates(dyn, n, kind);
  const auto times = coordinates(dyn, n, DYN_TIME);
  const auto sorted = sortedOrder(times.data(), comps.data(), n);
  std::copy(sorted.begin(), sorted.end(), order);
  return true;
}

// Fails for DYN_UNKNOWN. The optional outputs are written only on success.
bool VA_MainDynComponentToChronoOrder(const DYNCRD* dyn, int n, int* order, DYNDIM* kind, CString* name,
                                      CString* unit) {
  const DYNDIM k = VA_GetDynType(dyn, n);
  if (k == DYN_UNKNOWN || !VA_SpecifiedDynComponentToChronoOrder(k, dyn, n, order)) return false;
  if (kind) *kind = k;
  if (name) *name = VA_DynDimName(k);
  if (unit) *unit = VA_DynDimUnit(k);
  return true;
}

// Re-sorts the raw arrays on every call and returns order[dynInx]; times may be null.
bool VA_DynInxToTimeInx(const double* times, const double* components, int n, int dynInx, int* timeInx) {
  if (!components || !timeInx || n < 1 || dynInx < 0 || dynInx >= n) return false;
  *timeInx = sortedOrder(times, components, n)[size_t(dynInx)];
  return true;
}

// The inverse lookup: since order is a permutation of 0..n-1 and timeInx is in range, the linear
// search always finds it.
bool VA_TimeInxToDynInx(const double* times, const double* components, int n, int timeInx, int* dynInx) {
  if (!components || !dynInx || n < 1 || timeInx < 0 || timeInx >= n) return false;
  const auto order = sortedOrder(times, components, n);
  *dynInx = int(std::find(order.begin(), order.end(), timeInx) - order.begin());
  return true;
}

// values receives T pf_malloc'd main-component values in dynamic order; e.g. stored echo times
// {20,10,30} give {10,20,30}. If that allocation fails, kind, name and unit have already been
// written.
bool VA_VolGetDynamicDimension(const CVol* vol, DYNDIM* kind, CString* name, CString* unit, double** values) {
  if (!vol || !vol->frame || !vol->dyn) return false;
  const int T = vol->T();
  std::vector<int> order(static_cast<size_t>(T));
  DYNDIM k = DYN_TIME;
  if (!VA_MainDynComponentToChronoOrder(vol->dyn, T, order.data(), &k, name, unit)) return false;
  if (kind) *kind = k;
  if (values) {
    *values = static_cast<double*>(pf_malloc(int64_t(T) * 8));
    if (!*values) return false;
    for (int i = 0; i < T; ++i) (*values)[i] = VA_DynCoordinate(vol->dyn[order[size_t(i)]], k);
  }
  return true;
}

bool VA_VolDynInxToTimeInx(const CVol* vol, int dynInx, int* timeInx) {
  if (!vol || !vol->frame || !vol->dyn) return false;
  const int T = vol->T();
  std::vector<int> order(static_cast<size_t>(T));
  // The order is built before the index is checked, so an out-of-range dynInx still costs a sort.
  if (!VA_MainDynComponentToChronoOrder(vol->dyn, T, order.data(), nullptr, nullptr, nullptr) || dynInx < 0 ||
      dynInx >= T || !timeInx)
    return false;
  *timeInx = order[size_t(dynInx)];
  return true;
}

bool VA_VolTimeInxToDynInx(const CVol* vol, int timeInx, int* dynInx) {
  if (!vol || !vol->frame || !vol->dyn) return false;
  const int T = vol->T();
  std::vector<int> order(static_cast<size_t>(T));
  if (!VA_MainDynComponentToChronoOrder(vol->dyn, T, order.data(), nullptr, nullptr, nullptr) || timeInx < 0 ||
      timeInx >= T || !dynInx)
    return false;
  *dynInx = int(std::find(order.begin(), order.end(), timeInx) - order.begin());
  return true;
}

// curve holds T entries in stored order; a copy lets curve[i] become the old curve[order[i]]
// without overwriting entries still needed.
bool VA_VolTacToDynamicOrder(const CVol* vol, double* curve) {
  if (!vol || !vol->frame || !vol->dyn || !curve) return false;
  const int T = vol->T();
  std::vector<int> order(static_cast<size_t>(T));
  if (!VA_MainDynComponentToChronoOrder(vol->dyn, T, order.data(), nullptr, nullptr, nullptr)) return false;
  std::vector<double> copy(curve, curve + T);
  for (int i = 0; i < T; ++i) curve[i] = copy[size_t(order[size_t(i)])];
  return true;
}

// Sorts by time only, not by the main component; show selects whether failures raise an error
// dialog.
bool VA_EnforceChronoOrder(CVol* vol, bool show) {
  if (!vol || !vol->frame || !vol->frame->data || !vol->dyn) {
    if (show) twk::showNamedError(L"VA_EnforceChronoOrder", L"Volume with dynamic coordinates is required");
    return false;
  }
  const int T = vol->T(), D = vol->D();
  std::vector<int> order(static_cast<size_t>(T));
  VA_SpecifiedDynComponentToChronoOrder(DYN_TIME, vol->dyn, T, order.data());
  bool sorted = true;
  // An identity permutation means nothing moves, and no memory is allocated.
  for (int i = 0; i < T; ++i) sorted = sorted && order[size_t(i)] == i;
  if (sorted) return true;
  // Reorder into a new frame first, so that a failure leaves the volume as it was.
  FramePtr frame(PR_FrameCreate(vol->frame->type, vol->frame->bpv, vol->frame->dim, false));
  auto* dyn = static_cast<DYNCRD*>(pf_malloc(int64_t(T) * sizeof(DYNCRD)));
  if (!frame || !dyn) {
    frame.reset();
    pf_free(&dyn);
    if (show) twk::showNamedError(L"VA_EnforceChronoOrder", L"Not enough memory");
    return false;
  }
  // One time point's bytes: lineBytes per line, H lines per slice, D slices. The copy relies on
  // time being the outermost axis of the data.
  const int64_t block = vol->frame->lineBytes * vol->H() * D;
  for (int i = 0; i < T; ++i) {
    const int from = order[size_t(i)];
    std::memcpy(frame->data + i * block, vol->frame->data + from * block, size_t(block));
    dyn[i] = vol->dyn[from];
  }
  // DICOM pointers are permuted only when there is exactly one per slice per time point, stored
  // time-major; otherwise they stay as they are.
  if (vol->dicom && vol->numDicom == int64_t(D) * T) {
    std::vector<DICOMREC*> records(vol->dicom, vol->dicom + vol->numDicom);
    for (int i = 0; i < T; ++i)
      for (int z = 0; z < D; ++z) vol->dicom[int64_t(i) * D + z] = records[size_t(int64_t(order[size_t(i)]) * D + z)];
  }
  // The swap comes only after every copy succeeded; the old frame and coordinates are freed and
  // the volume takes ownership of the new ones.
  PR_FrameDelete(&vol->frame);
  vol->frame = frame.release();
  pf_free(&vol->dyn);
  vol->dyn = dyn;
  return true;
}

// Each returns a pf_malloc'd array of T values, or null.
double* VA_VolGetAll_TR(const CVol* vol) { return perTimePoint(vol, &DYNCRD::repetitionTime, 1.0); }
double* VA_VolGetAll_TE(const CVol* vol) { return perTimePoint(vol, &DYNCRD::echoTime, 1.0); }
double* VA_VolGetAll_FA(const CVol* vol) { return perTimePoint(vol, &DYNCRD::flipAngle, 1.0); }

// Per time point, the mean of the non-void voxels in a cube of side 2*radius+1 clipped to the
// volume; is2D confines it to slice z. A time point with no valid voxel gets VOID_VALUE. E.g.
// radius 1 at a corner averages at most 2x2x2 voxels.
double* VA_VolGetTac(const FRAME* frame, int x, int y, int z, int radius, bool is2D) {
  if (!frame || !frame->data || frame->type == FRM_ROI || radius < 0) return nullptr;
  const DIM3D& d = frame->dim;
  if (x < 0 || y < 0 || z < 0 || x >= d.w || y >= d.h || z >= d.d) return nullptr;
  auto* curve = static_cast<double*>(pf_malloc(int64_t(d.t) * 8));
  if (!curve) return nullptr;
  const int zr = is2D ? 0 : radius;
  for (int t = 0; t < d.t; ++t) {
    double sum = 0;
    int64_t count = 0;
    for (int k = std::max(0, z - zr); k <= std::min(d.d - 1, z + zr); ++k)
      for (int j = std::max(0, y - radius); j <= std::min(d.h - 1, y + radius); ++j)
        for (int i = std::max(0, x - radius); i <= std::min(d.w - 1, x + radius); ++i) {
          const double v = twk::voxelValue(frame, i, j, k, t);
          if (twk::isVoidVoxel(frame, v)) continue;
          sum += v;
          ++count;
        }
    curve[t] = count ? sum / double(count) : VOID_VALUE;
  }
  return curve;
}

FRAME* VA_VolumeCreateFromTAC(const double* values, int count, const DIM3D& dims, double noise) {
  if (!values || count < 1 || dims.w < 1 || dims.h < 1 || dims.d < 1 || !(noise >= 0) || !std::isfinite(noise))
    return nullptr;
  FramePtr frame(PR_FrameCreate(FRM_REAL, 64, DIM3D{dims.w, dims.h, dims.d, count}, false));
  if (!frame) return nullptr;
  // Noise is relative to the largest absolute defined value: noise 0.05 with peak 200 gives sigma
  // 10.
  double peak = 0;
  for (int t = 0; t < count; ++t)
    if (!twk::isUndefinedReal(values[t])) peak = std::max(peak, std::fabs(values[t]));
  const double sigma = noise * peak;
  const int64_t lines = int64_t(dims.h) * dims.d;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t line = r.begin(); line != r.end(); ++line) {
      const int y = int(line % dims.h), z = int(line / dims.h);
      for (int x = 0; x < dims.w; ++x) {
        // Seeding with the voxel's linear index ((z*h+y)*w+x) makes the output the same however
        // the threads split the lines, and gives each voxel its own sequence.
        std::mt19937_64 rng(uint64_t(line * dims.w + x));
        std::normal_distribution<double> gauss(0.0, 1.0);
        for (int t = 0; t < count; ++t) {
          const double v = values[t];
          // Undefined values are kept as they are; with sigma 0 the curve is copied exactly and no
          // draws are made.
          reinterpret_cast<double*>(twk::frameLine(frame.get(), y, z, t))[x] =
              twk::isUndefinedReal(v) || sigma == 0 ? v : v + sigma * gauss(rng);
        }
      }
    }
  });
  return frame.release();
}
