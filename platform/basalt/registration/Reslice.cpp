// Reslicing through affine matrices, polynomials and flow fields, all on the one resampler.
#include "registration/Reslice.h"

#include <itkMath.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "TwkMem.h"
#include "TwkUi.h"
#include "geometry/Geometry.h"
#include "geometry/LinearBlend.h"
#include "registration/Transform.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

constexpr SPC kUnit{1.0, 1.0, 1.0};

FRAME* fail(bool show, const wchar_t* name, const wchar_t* why) {
  if (show) twk::showNamedError(name, why);
  return nullptr;
}

bool validTarget(const DIM3D* d) { return d && d->w > 0 && d->h > 0 && d->d > 0; }

// A frame that shows time point t of another without copying (never freed).
FRAME timePointView(const FRAME* frame, int t) {
  FRAME view = *frame;
  view.dim.t = 1;
  view.data = twk::frameLine(frame, 0, 0, t);
  return view;
}

// Reslicing by a flow field on the resampler's grid (unit voxels, origin 0) without going through
// the resampler, sample for sample as it samples: a target voxel (i, j, k) reads the source at the
// continuous index (i + v.x, j + v.y, k + v.z); it is inside where every coordinate lies in
// [-0.5, size - 0.5) (NaN never is); nearest rounds half up; linear takes the base voxel at the
// floor (at least 0) and blends along each axis whose fraction is above 0 and whose next voxel
// exists, x first, then y, then z, as a + (b - a) * f. Integer voxels are read as doubles and
// written back through voxelFromDouble; ROIs are read as 0/1, the blend is kept as a float and a
// voxel is inside where it x 100 exceeds the threshold of 50. A time point with undefined voxels is
// sampled over its defined voxels by the resampler's rule (geometry/Geometry.h).
struct FlowGrid {
  const uint8_t* data;
  int64_t w, h, d, lineBytes, sliceBytes;
};

template <class P>
inline double sourceAt(const FlowGrid& g, int64_t x, int64_t y, int64_t z) {
  const uint8_t* line = g.data + z * g.sliceBytes + y * g.lineBytes;
  if constexpr (std::is_same_v<P, bool>) return twk::getBit(line, x) ? 1.0 : 0.0;
  else return double(reinterpret_cast<const P*>(line)[x]);
}

// The sample at continuous index c of the values read(x, y, z) gives, or false where c is outside
// the source; blend(cell) gives the linear sample of a cell.
template <class Read, class Blend>
inline bool sampleFlowOf(const FlowGrid& g, const double c[3], bool linear, const Read& read, const Blend& blend,
                         double* value) {
  const int64_t size[3] = {g.w, g.h, g.d};
  for (int a = 0; a < 3; ++a)
    if (!(c[a] >= -0.5 && c[a] < double(size[a]) - 0.5)) return false;
  if (!linear) {
    *value = read(itk::Math::RoundHalfIntegerUp<int64_t>(c[0]), itk::Math::RoundHalfIntegerUp<int64_t>(c[1]),
                  itk::Math::RoundHalfIntegerUp<int64_t>(c[2]));
    return true;
  }
  *value = blend(twk::geometry::linearCell(size, c));
  return true;
}

template <class P>
inline bool sampleFlow(const FlowGrid& g, const double c[3], bool linear, double* value) {
  auto read = [&](int64_t x, int64_t y, int64_t z) { return sourceAt<P>(g, x, y, z); };
  return sampleFlowOf(
      g, c, linear, read, [&](const twk::geometry::LinearCell& cell) { return twk::geometry::blendCell<double>(cell, read); },
      value);
}

// The sample of a time point that holds undefined voxels, by the resampler's rule for them
// (geometry/LinearBlend.h); the nearest voxel is void where it is undefined.
template <class P>
inline bool sampleFlowDefined(const FlowGrid& g, const double c[3], bool linear, double* value) {
  auto read = [&](int64_t x, int64_t y, int64_t z) { return sourceAt<P>(g, x, y, z); };
  auto undefined = [](double v) { return twk::isVoidElem(P(v)); };
  if (!sampleFlowOf(
          g, c, linear, read,
          [&](const twk::geometry::LinearCell& cell) { return twk::geometry::definedBlend(cell, read, undefined); },
          value))
    return false;
  if (!linear && undefined(*value)) *value = VOID_VALUE;
  return true;
}

// Whether time point t holds undefined voxels (real frames and 32-bit integer frames only).
template <class P>
bool hasUndefined(const FRAME* frame, int t) {
  if constexpr (!std::is_same_v<P, double> && !std::is_same_v<P, uint32_t>) {
    return false;
  } else {
    const int64_t lines = int64_t(frame->dim.h) * frame->dim.d, w = frame->dim.w;
    return tbb::parallel_reduce(
        tbb::blocked_range<int64_t>(0, lines, 64), false,
        [&](const tbb::blocked_range<int64_t>& r, bool found) {
          for (int64_t l = r.begin(); l != r.end() && !found; ++l) {
            const P* line = reinterpret_cast<const P*>(twk::frameLine(frame, int(l % frame->dim.h), int(l / frame->dim.h), t));
            for (int64_t x = 0; x < w && !found; ++x) found = twk::isVoidElem(line[x]);
          }
          return found;
        },
        [](bool a, bool b) { return a || b; });
  }
}

// Time point t of the source into time point tOut of out, target slices [z0, z1), in parallel rows.
template <class P>
void resliceSlices(const FRAME* frame, int t, const DPOINT3D* field, FRAME* out, int tOut, int64_t z0, int64_t z1,
                   bool linear, double outside, bool undefined) {
  const FlowGrid g{twk::frameLine(frame, 0, 0, t), frame->dim.w, frame->dim.h, frame->dim.d, frame->lineBytes,
                   frame->lineBytes * frame->dim.h};
  const int64_t w = out->dim.w, h = out->dim.h;
  tbb::parallel_for(tbb::blocked_range<int64_t>(z0 * h, z1 * h), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t row = r.begin(); row != r.end(); ++row) {
      const int64_t z = row / h, y = row % h;
      const DPOINT3D* v = field + row * w;
      uint8_t* line = twk::frameLine(out, y, z, tOut);
      for (int64_t x = 0; x < w; ++x) {
        const double c[3] = {double(x) + v[x].x, double(y) + v[x].y, double(z) + v[x].z};
        double value;
        bool inside;
        if constexpr (std::is_same_v<P, bool>) inside = sampleFlow<P>(g, c, linear, &value);
        else inside = undefined ? sampleFlowDefined<P>(g, c, linear, &value) : sampleFlow<P>(g, c, linear, &value);
        if constexpr (std::is_same_v<P, bool>) {
          twk::setBit(line, x, inside && double(float(value)) * 100.0 > 50);
        } else if constexpr (std::is_same_v<P, double>) {
          reinterpret_cast<double*>(line)[x] = inside ? value : outside;
        } else {
          reinterpret_cast<P*>(line)[x] = twk::voxelFromDouble<P>(inside ? value : outside);
        }
      }
    }
  });
}

// The flow reslice of VA_ResliceByFlow for nearest and linear sampling; null on Esc or no memory
// (reported as the resampler reports it).
FRAME* resliceByFlowDirect(const FRAME* frame, int timePoint, const DPOINT3D* field, const DIM3D* targetDims,
                           int interpolation, double outside, bool show) {
  const int first = timePoint < 0 ? 0 : timePoint, count = timePoint < 0 ? frame->dim.t : 1;
  const DIM3D tdims{targetDims->w, targetDims->h, targetDims->d, count};
  const twk::VoxelElem elem = twk::voxelElemOf(frame);
  FramePtr out(PR_FrameCreate(frame->type, frame->bpv, tdims, frame->type == FRM_ROI));
  if (!out) {
    if (show) twk::showNamedError(L"VA_VolResample", L"Not enough memory");
    return nullptr;
  }
  const bool linear = interpolation == VA_INTERP_LINEAR;
  const double fill = std::isnan(outside) ? (elem == twk::VoxelElem::F64 ? VOID_VALUE : 0.0) : outside;
  twk::ProgressGuard progress(L"Resampling", show);
  // Slabs of slices between progress steps, so that Esc is seen within a long time point.
  const int64_t slabs = std::min<int64_t>(tdims.d, 16), steps = slabs * count;
  for (int k = 0; k < count; ++k) {
    const int t = first + k;
    const bool undefined = elem == twk::VoxelElem::U32   ? hasUndefined<uint32_t>(frame, t)
                           : elem == twk::VoxelElem::F64 ? hasUndefined<double>(frame, t)
                                                         : false;
    for (int64_t s = 0; s < slabs; ++s) {
      const int64_t z0 = tdims.d * s / slabs, z1 = tdims.d * (s + 1) / slabs;
      switch (elem) {
        case twk::VoxelElem::Bit: resliceSlices<bool>(frame, t, field, out.get(), k, z0, z1, linear, 0.0, false); break;
        case twk::VoxelElem::U8:
          resliceSlices<uint8_t>(frame, t, field, out.get(), k, z0, z1, linear, fill, false);
          break;
        case twk::VoxelElem::U16:
          resliceSlices<uint16_t>(frame, t, field, out.get(), k, z0, z1, linear, fill, false);
          break;
        case twk::VoxelElem::U32:
          resliceSlices<uint32_t>(frame, t, field, out.get(), k, z0, z1, linear, fill, undefined);
          break;
        default: resliceSlices<double>(frame, t, field, out.get(), k, z0, z1, linear, fill, undefined); break;
      }
      if (!progress.Step(int64_t(k) * slabs + s + 1, steps, 1, 98)) return nullptr;
    }
  }
  return out.release();
}

}  // namespace

FRAME* VA_ResliceAffine(const double matrix[16], const FRAME* frame, const DIM3D* targetDims, int interpolation,
                        double outside, bool show) {
  const wchar_t* name = L"VA_ResliceAffine";
  if (!matrix) return fail(show, name, L"No transform");
  if (!validTarget(targetDims)) return fail(show, name, L"Invalid target grid");
  VA_RESAMPLE_MAP map;
  map.matrices = matrix;
  map.matrixCount = 1;
  return VA_VolResampleMapped(frame, &kUnit, map, targetDims, &kUnit, interpolation, false, 50, outside, show);
}

void VA_SetScaleTransform(double matrix[16], double sx, double sy, double sz) {
  if (!matrix) return;
  for (int i = 0; i < 16; ++i) matrix[i] = 0;
  matrix[0] = sx;
  matrix[5] = sy;
  matrix[10] = sz;
  matrix[15] = 1;
}

FRAME* VA_ResliceAffine_EX(const double matrix[16], const FRAME* frame, const SPC* sourceSpc, const FRAME* reference,
                           const DIM3D* targetDims, const SPC* targetSpc, int interpolation, bool gaussianDownscale,
                           int threshold, FRMTYPE /*type*/, bool keepType, double outside, bool show) {
  const wchar_t* name = L"VA_ResliceAffine_EX";
  if (sourceSpc || reference || targetSpc || gaussianDownscale || threshold != 0 || !keepType)
    return fail(show, name, L"Unsupported reslice form");
  if (interpolation != 0 && interpolation != 1) return fail(show, name, L"Invalid interpolation");
  return VA_ResliceAffine(matrix, frame, targetDims, interpolation, outside, show);
}

FRAME* VA_ResliceTB(const Poly3D* transform, const FRAME* frame, const DIM3D* targetDims, int interpolation,
                    double outside, bool show) {
  const wchar_t* name = L"VA_ResliceTB";
  if (!transform || !transform->px || !transform->py || !transform->pz) return fail(show, name, L"No transform");
  if (transform->IsAffine()) {
    double m[16];
    transform->GetAffineKoff(m);
    return VA_ResliceAffine(m, frame, targetDims, interpolation, outside, show);
  }
  if (!validTarget(targetDims)) return fail(show, name, L"Invalid target grid");
  VA_RESAMPLE_MAP map;
  map.point = [transform](int, const double* target, double* source) {
    const DPOINT3D in{target[0], target[1], target[2]};
    DPOINT3D out;
    transform->Calc(&in, &out);
    source[0] = out.x, source[1] = out.y, source[2] = out.z;
  };
  return VA_VolResampleMapped(frame, &kUnit, map, targetDims, &kUnit, interpolation, false, 50, outside, show);
}

FRAME* VA_ResliceTB(int type, int degree, const double* coefficients, const FRAME* frame, const DIM3D* targetDims,
                    int interpolation, double outside, bool show) {
  if (!frame) return fail(show, L"VA_ResliceTB", L"Invalid volume");
  const SPC spc = kUnit;
  const DIM3D dims{frame->dim.w, frame->dim.h, frame->dim.d, 1};
  return VA_ResliceTB_EX(type, degree, coefficients, 1, frame, &dims, &spc, targetDims, &spc, interpolation, false, 50,
                         outside, show);
}

FRAME* VA_ResliceTB_EX(int type, int degree, const double* coefficients, int timePoints, const FRAME* frame,
                       const DIM3D* /*sourceDims*/, const SPC* sourceSpc, const DIM3D* targetDims, const SPC* targetSpc,
                       int interpolation, bool gaussianDownscale, int threshold, double outside, bool show) {
  const wchar_t* name = L"VA_ResliceTB";
  if (!frame || !frame->data) return fail(show, name, L"Invalid volume");
  if (type != VA_TRANSFORM_POLYNOMIAL) degree = 1;
  const int count = VA_TransformCoefficientCount(type, degree);
  if (count == 0) return fail(show, name, L"Unknown transform type");
  if (!coefficients) return fail(show, name, L"No transform");
  if (!validTarget(targetDims)) return fail(show, name, L"Invalid target grid");
  if (timePoints < 1 || (timePoints > 1 && timePoints != frame->dim.t))
    return fail(show, name, L"Transformation has unsuitable number of timepoints");
  for (int64_t i = 0; i < int64_t(count) * timePoints; ++i)
    if (!std::isfinite(coefficients[i])) return fail(show, name, L"Invalid transform");
  // The sampling is done in millimetres of the file's grids when they are given, so that the
  // Gaussian downscale sees the real voxel sizes; the transform itself works on voxel indices.
  const SPC sspc = sourceSpc ? *sourceSpc : kUnit;
  const SPC tspc = targetSpc ? *targetSpc : sspc;
  VA_RESAMPLE_MAP map;
  if (type == VA_TRANSFORM_POLYNOMIAL && degree > 1) {
    map.point = [=](int t, const double* target, double* source) {
      VA_TransformPoint(type, degree, coefficients + int64_t(count) * (timePoints == 1 ? 0 : t), target, source);
    };
  } else if (type == VA_TRANSFORM_POLYNOMIAL) {
    // A polynomial of degree 1 is an affine transform written without its last row.
    double* matrices = new double[size_t(16) * timePoints];
    for (int t = 0; t < timePoints; ++t) {
      double* m = matrices + 16 * t;
      for (int i = 0; i < 12; ++i) m[i] = coefficients[12 * t + i];
      m[12] = m[13] = m[14] = 0.0;
      m[15] = 1.0;
    }
    map.matrices = matrices;
    map.matrixCount = timePoints;
    FRAME* out = VA_VolResampleMapped(frame, &sspc, map, targetDims, &tspc, interpolation, gaussianDownscale,
                                      threshold, outside, show);
    delete[] matrices;
    return out;
  } else {
    map.matrices = coefficients;
    map.matrixCount = timePoints;
  }
  return VA_VolResampleMapped(frame, &sspc, map, targetDims, &tspc, interpolation, gaussianDownscale, threshold,
                              outside, show);
}

FRAME* VA_ResliceByFlow(const FRAME* frame, int timePoint, const DPOINT3D* field, const DIM3D* targetDims,
                        int interpolation, double outside, bool show) {
  const wchar_t* name = L"VA_ResliceByFlow";
  if (!frame || !frame->data) return fail(show, name, L"Invalid volume");
  if (!field) return fail(show, name, L"No flow field");
  if (!validTarget(targetDims)) return fail(show, name, L"Invalid target grid");
  if (timePoint < -1 || timePoint >= frame->dim.t) return fail(show, name, L"Invalid time point");
  if ((interpolation == VA_INTERP_NEAREST || interpolation == VA_INTERP_LINEAR) &&
      twk::voxelElemOf(frame) != twk::VoxelElem::Invalid)
    return resliceByFlowDirect(frame, timePoint, field, targetDims, interpolation, outside, show);
  // The windowed sincs (and voxel kinds the resampler refuses) go through the resampler.
  const int64_t w = targetDims->w, h = targetDims->h, d = targetDims->d;
  VA_RESAMPLE_MAP map;
  // The resampler asks at target voxel centres; the index is rounded to find the voxel's vector.
  map.point = [=](int, const double* target, double* source) {
    const int64_t i = std::llround(target[0]), j = std::llround(target[1]), k = std::llround(target[2]);
    if (i < 0 || j < 0 || k < 0 || i >= w || j >= h || k >= d) {
      source[0] = source[1] = source[2] = -1e30;
      return;
    }
    const DPOINT3D& v = field[(k * h + j) * w + i];
    source[0] = target[0] + v.x, source[1] = target[1] + v.y, source[2] = target[2] + v.z;
  };
  if (timePoint < 0)
    return VA_VolResampleMapped(frame, &kUnit, map, targetDims, &kUnit, interpolation, false, 50, outside, show);
  const FRAME one = timePointView(frame, timePoint);
  return VA_VolResampleMapped(&one, &kUnit, map, targetDims, &kUnit, interpolation, false, 50, outside, show);
}
