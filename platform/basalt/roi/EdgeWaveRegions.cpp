/*
 * Implements EdgeWave on signal frames and several related entry points, all working on flat
 * volume buffers indexed (z*h + y)*w + x. signalEdgeWave builds the allowed region (pass) from a
 * signal interval that is either absolute or relative to the seed mean. It then optionally drops
 * textured voxels and marks edges, peels a copy (core), labels the core's components and chooses
 * among them. Finally it grows the chosen components geodesically within pass by peel plus grow,
 * either as one mask or as labelled fronts. VA_EdgeWaveLabels and VA_EdgeWaveSignal turn that
 * result into a label frame or an ROI. The other entry points reuse the same helpers: splitting
 * overlapping ROIs, turning a label map into ROIs, keeping the n largest components, stacking
 * per-time-point results, and a cached live variant.
 */
#include "roi/EdgeWaveRegions.h"
#include "roi/EdgeWaveLive.h"

#include <itkGradientMagnitudeRecursiveGaussianImageFilter.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>
#include <type_traits>
#include <vector>

#include "BoxHelpers.h"
#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UnfilledVector.h"
#include "filters/BiasField.h"
#include "filters/Filters.h"
#include "itk/ItkImageViews.h"
#include "roi/ByteMasks.h"
#include "roi/GeodesicFront.h"
#include "roi/MaskDistance.h"
#include "roi/RoiDistance.h"
#include "roi/RunComponents.h"
#include "volume/Vol.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

namespace {

// Volume-sized buffers are allocated without zeroing, so that their first touch (and the page
// faults it costs) happens in the parallel loops that fill them.
template <class T>
using Buffer = twk::UnfilledVector<T>;
using Mask = Buffer<uint8_t>;
using Labels = Buffer<uint32_t>;
using Floats = Buffer<float>;

// A buffer of n values, every one set to value in parallel.
template <class T>
Buffer<T> filled(size_t n, T value) {
  // Blocks of 65536 values each fill their own slice of the buffer, so no two tasks write the same
  // element.
  Buffer<T> out(n);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1 << 16), [&](const tbb::blocked_range<size_t>& r) {
    std::fill(out.begin() + ptrdiff_t(r.begin()), out.begin() + ptrdiff_t(r.end()), value);
  });
  return out;
}

// A copy made in parallel.
template <class T>
Buffer<T> copied(const Buffer<T>& in) {
  // Each block copies to the same offsets in the output, which has the input's size.
  Buffer<T> out(in.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, in.size(), 1 << 16), [&](const tbb::blocked_range<size_t>& r) {
    std::copy(in.begin() + ptrdiff_t(r.begin()), in.begin() + ptrdiff_t(r.end()), out.begin() + ptrdiff_t(r.begin()));
  });
  return out;
}
// labelFrameOf writes this label as 0, and VA_EdgeWaveSignal treats it as outside.
constexpr uint32_t kRejected = 0xFFFFFFFFu;  // the fronts of discarded components

void report(const wchar_t* name, const CString& text, bool show) {
  if (show) twk::showNamedError(name, text);
}

// Computed in 64 bits so that w*h*d cannot overflow int.
int64_t voxelCount(const DIM3D& d) { return int64_t(d.w) * d.h * d.d; }

// Runs fn(z) for every slice in parallel.
template <class Fn>
void forSlices(int depth, Fn&& fn) {
  tbb::parallel_for(tbb::blocked_range<int>(0, depth), [&](const tbb::blocked_range<int>& r) {
    for (int z = r.begin(); z != r.end(); ++z) fn(z);
  });
}

// Line y of slice z of time point t of a signal frame as floats (voids as NaN).
void lineToFloats(const FRAME* frame, int y, int z, int t, float* out) {
  // Element types other than the four handled here give a line of zeros, not NaN.
  const uint8_t* line = twk::frameLine(frame, y, z, t);
  const auto convert = [&](const auto* values) {
    for (int x = 0; x < frame->dim.w; ++x)
      out[x] = twk::isVoidElem(values[x]) ? std::numeric_limits<float>::quiet_NaN() : float(double(values[x]));
  };
  switch (twk::voxelElemOf(frame)) {
    case twk::VoxelElem::U8: convert(line); break;
    case twk::VoxelElem::U16: convert(reinterpret_cast<const uint16_t*>(line)); break;
    case twk::VoxelElem::U32: convert(reinterpret_cast<const uint32_t*>(line)); break;
    case twk::VoxelElem::F64: convert(reinterpret_cast<const double*>(line)); break;
    default: std::fill(out, out + frame->dim.w, 0.f); break;
  }
}

// Time point t of a frame as floats (voids as NaN).
Floats signalOf(const FRAME* frame, int t) {
  const DIM3D& d = frame->dim;
  // Each slice writes only its own rows, so the slices can run in parallel.
  Floats out(size_t(voxelCount(d)));
  forSlices(d.d, [&](int z) {
    for (int y = 0; y < d.h; ++y) lineToFloats(frame, y, z, t, out.data() + (size_t(z) * d.h + y) * d.w);
  });
  return out;
}

Mask maskOf(const FRAME* roi, int t) {
  const DIM3D& d = roi->dim;
  Mask out(size_t(voxelCount(d)));
  forSlices(d.d, [&](int z) {
    for (int y = 0; y < d.h; ++y) {
      const uint8_t* line = twk::frameLine(roi, y, z, t);
      // Each bit of the packed line becomes a byte that is 0 or 1.
      for (int x = 0; x < d.w; ++x) out[(size_t(z) * d.h + y) * d.w + x] = twk::getBit(line, x) ? 1 : 0;
    }
  });
  return out;
}

// A new one-time-point ROI frame of the voxels for which keep(index) holds.
template <class Keep>
FRAME* roiOf(const DIM3D& dim, Keep keep) {
  // keep is called concurrently from several slices, so it may only read shared data.
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{dim.w, dim.h, dim.d, 1}, true));
  if (!roi) return nullptr;
  forSlices(dim.d, [&](int z) {
    for (int y = 0; y < dim.h; ++y) {
      uint8_t* line = twk::frameLine(roi.get(), y, z, 0);
      for (int x = 0; x < dim.w; ++x)
        if (keep((int64_t(z) * dim.h + y) * dim.w + x)) twk::setBit(line, x, true);
    }
  });
  return roi.release();
}

FRAME* labelFrameOf(const DIM3D& dim, const Labels& labels) {
  // The output is a 32-bit integer frame of one time point.
  FramePtr out(PR_FrameCreate(FRM_INT, 32, DIM3D{dim.w, dim.h, dim.d, 1}, true));
  if (!out) return nullptr;
  forSlices(dim.d, [&](int z) {
    for (int y = 0; y < dim.h; ++y) {
      uint32_t* line = reinterpret_cast<uint32_t*>(twk::frameLine(out.get(), y, z, 0));
      for (int x = 0; x < dim.w; ++x) {
        const uint32_t l = labels[(size_t(z) * dim.h + y) * dim.w + x];
        line[x] = l == kRejected ? 0 : l;
      }
    }
  });
  return out.release();
}

// Gaussian smoothing of a float volume in place, sigma in voxels on every axis: a separable kernel
// of radius ceil(3 sigma), normalised, with the edge voxels repeated beyond the borders; lines
// and planes in parallel. Voids (NaN) spread to the voxels whose kernel holds them.
void smoothOf(Floats& values, const DIM3D& d, double sigmaVoxels) {
  // The kernel radius is at least 1. For example, sigma 1 gives radius 3 and 7 taps; sigma 0.2
  // still gives 3 taps.
  const int radius = std::max(1, int(std::ceil(3.0 * sigmaVoxels)));
  std::vector<float> kernel(size_t(2 * radius + 1));
  double sum = 0;
  // The weights are normalised over the same taps they are built from, so they sum to 1 and a
  // constant volume stays constant.
  for (int k = -radius; k <= radius; ++k) sum += std::exp(-0.5 * k * k / (sigmaVoxels * sigmaVoxels));
  for (int k = -radius; k <= radius; ++k)
    kernel[size_t(k + radius)] = float(std::exp(-0.5 * k * k / (sigmaVoxels * sigmaVoxels)) / sum);
  const int64_t plane = int64_t(d.w) * d.h;
  // Rows of n values `stride` apart, each the weighted sum of the rows around it (rows of `width`
  // values are convolved at once, so that the inner loop runs along x).
  const auto convolve = [&](float* first, int n, int64_t stride, int width, std::vector<float>& copy) {
    // The rows are copied first because the output overwrites the input in place.
    copy.resize(size_t(n) * size_t(width));
    for (int i = 0; i < n; ++i) std::copy_n(first + i * stride, width, copy.data() + size_t(i) * width);
    for (int i = 0; i < n; ++i) {
      float* out = first + i * stride;
      std::fill_n(out, width, 0.f);
      for (int k = -radius; k <= radius; ++k) {
        const float wk = kernel[size_t(k + radius)];
        // Clamping the row index repeats the first and last rows beyond the borders.
        const float* in = copy.data() + size_t(std::clamp(i + k, 0, n - 1)) * width;
        for (int x = 0; x < width; ++x) out[x] += wk * in[x];
      }
    }
  };
  // x: every line on its own (rows of one value).
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(d.h) * d.d), [&](const tbb::blocked_range<int64_t>& r) {
    std::vector<float> copy;
    // Along x, each line has w rows of one value, spaced one apart.
    for (int64_t l = r.begin(); l != r.end(); ++l) convolve(values.data() + l * d.w, d.w, 1, 1, copy);
  });
  // y: the rows of every plane.
  tbb::parallel_for(tbb::blocked_range<int>(0, d.d), [&](const tbb::blocked_range<int>& r) {
    std::vector<float> copy;
    // Along y, the h rows of a plane are w values apart and are convolved w values at a time.
    for (int z = r.begin(); z != r.end(); ++z) convolve(values.data() + z * plane, d.h, d.w, d.w, copy);
  });
  // z: the rows of each y across the planes.
  if (d.d > 1)
    tbb::parallel_for(tbb::blocked_range<int>(0, d.h), [&](const tbb::blocked_range<int>& r) {
      std::vector<float> copy;
      for (int y = r.begin(); y != r.end(); ++y) convolve(values.data() + int64_t(y) * d.w, d.d, plane, d.w, copy);
    });
}

// Gaussian smoothing (smooth) or gradient magnitude (gradient) of a float volume, sigma in voxels
// on each axis, on the true spacing.
bool gaussianOf(Floats& values, const DIM3D& dim, const SPC* spc, double sigmaVoxels, bool gradient,
                const wchar_t* name, bool show) {
  // The smoothing path works in voxels and does not read spc; only the gradient path uses ITK and
  // the spacing.
  if (!gradient) {
    smoothOf(values, dim, sigmaVoxels);
    return true;
  }
  using namespace twk::itkv;
  // The ITK image takes the volume's spacing from spc, and the copy fills its buffer in the same
  // flat order.
  capThreads();
  auto image = newImage<float>(DIM3D{dim.w, dim.h, dim.d, 1}, spc, false);
  std::copy(values.begin(), values.end(), image->GetBufferPointer());
  // Sigma in voxels becomes physical units through the finest spacing, or 1 without spc.
  const double voxel = spc ? std::min({spc->x, spc->y, spc->z}) : 1.0;
  auto filter = itk::GradientMagnitudeRecursiveGaussianImageFilter<FloatImage, FloatImage>::New();
  filter->SetInput(image);
  filter->SetSigma(sigmaVoxels * voxel);
  if (!update(filter, name, show)) return false;
  // The gradient magnitude replaces the input values in place.
  std::copy_n(filter->GetOutput()->GetBufferPointer(), values.size(), values.begin());
  return true;
}

using twk::geo::Grid;

bool geodesicGrow(const Grid& g, Labels& labels, const Mask& pass, double reach, const twk::ProgressGuard& progress) {
  // labels holds the seed fronts on entry and the grown result on return; false means failure or
  // Esc, as reported by twk::geo::grow.
  return twk::geo::grow(g, labels.data(), pass.data(), reach, progress);
}

// The kept components of a core mask carry their labels; discarded ones kRejected (competitive)
// or nothing. labelOf(component, runs) gives 0 to discard a component.
struct CoreComponents {
  twk::cc::RunLabels runs;
  // ok stays false when packing or labelling fails, and callers then read nothing from runs.
  bool ok = false;
};

CoreComponents componentsOf(const Mask& core, const DIM3D& dim, bool mode3D) {
  CoreComponents out;
  // The core is packed into an ROI frame so the run labeller can read it; with !mode3D, components
  // stay within single slices.
  FramePtr roi(twk::bytemask::packNonZero(core.data(), dim));
  if (!roi) return out;
  out.ok = twk::cc::labelRoi(roi.get(), 0, 26, !mode3D, false, &out.runs);
  return out;
}

// Every run of the components takes its component's label (labels or a byte mask).
template <class Buffer>
void paintComponents(const twk::cc::RunLabels& runs, const std::vector<uint32_t>& labelOfComponent, Buffer& labels) {
  // The label is cast to the buffer's element type, so a byte mask painted with 0 and 1 becomes a
  // mask. Voxels outside every run are left untouched.
  const DIM3D& d = runs.dim;
  forSlices(d.d, [&](int z) {
    for (int y = 0; y < d.h; ++y) {
      const int64_t line = runs.lineOf(z, y);
      for (int64_t r = runs.lineStart[size_t(line)]; r < runs.lineStart[size_t(line) + 1]; ++r) {
        const auto l = static_cast<typename Buffer::value_type>(labelOfComponent[runs.label[size_t(r)]]);
        const twk::cc::Run& run = runs.runs[size_t(r)];
        for (int x = run.x0; x <= run.x1; ++x) labels[(size_t(z) * d.h + y) * d.w + x] = l;
      }
    }
  });
}

// The component each seed box touches first (in seed order): seedOf[component] = seed + 1.
std::vector<uint32_t> seedOfComponents(const twk::cc::RunLabels& runs, const std::vector<RECT3D>& boxes) {
  // A value of 0 means no seed touched the component. The owner == 0 test keeps the first seed, so
  // a component touched by seeds 2 and 0 gets 1, seed 0's number plus one.
  std::vector<uint32_t> seedOf(size_t(runs.count), 0);
  for (size_t s = 0; s < boxes.size(); ++s) {
    const RECT3D& b = boxes[s];
    for (int z = b.z0; z <= b.z1; ++z)
      for (int y = b.y0; y <= b.y1; ++y) {
        const int64_t line = runs.lineOf(z, y);
        for (int64_t r = runs.lineStart[size_t(line)]; r < runs.lineStart[size_t(line) + 1]; ++r) {
          const twk::cc::Run& run = runs.runs[size_t(r)];
          uint32_t& owner = seedOf[runs.label[size_t(r)]];
          if (run.x1 >= b.x0 && run.x0 <= b.x1 && owner == 0) owner = uint32_t(s + 1);
        }
      }
  }
  return seedOf;
}

// The largest component of every slice of a per-slice labelling (the first on ties).
std::vector<int64_t> largestPerSlice(const twk::cc::RunLabels& runs) {
  // A slice with no component keeps -1 and is removed at the end, so the result lists component
  // labels only.
  std::vector<int64_t> best(size_t(runs.dim.d), -1);
  for (int z = 0; z < runs.dim.d; ++z)
    for (int y = 0; y < runs.dim.h; ++y) {
      const int64_t line = runs.lineOf(z, y);
      for (int64_t r = runs.lineStart[size_t(line)]; r < runs.lineStart[size_t(line) + 1]; ++r) {
        const int64_t c = runs.label[size_t(r)];
        int64_t& b = best[size_t(z)];
        // On equal sizes the lower label wins, which makes the choice independent of run order.
        if (b < 0 || runs.size[size_t(c)] > runs.size[size_t(b)] || (runs.size[size_t(c)] == runs.size[size_t(b)] && c < b))
          b = c;
      }
    }
  best.erase(std::remove(best.begin(), best.end(), int64_t(-1)), best.end());
  return best;
}

// Seeds that cannot be converted into the volume are dropped without a message.
std::vector<RECT3D> voxelBoxes(const DRECT3D* seeds, int numSeeds, const DIM3D& dim) {
  std::vector<RECT3D> boxes;
  for (int i = 0; seeds && i < numSeeds; ++i) {
    RECT3D b;
    if (PR_DRect3DToRect3D(&seeds[i], &b, &dim)) boxes.push_back(b);
  }
  return boxes;
}

// v == v excludes NaN voids, and the default bounds accept every finite value. When no voxel
// counts, the result is VOID_VALUE, which callers detect with isUndefinedReal.
double meanOverBoxes(const Floats& values, const DIM3D& dim, const std::vector<RECT3D>& boxes,
                     double low = -1e300, double high = 1e300) {
  double sum = 0;
  int64_t n = 0;
  for (const RECT3D& b : boxes)
    for (int z = b.z0; z <= b.z1; ++z)
      for (int y = b.y0; y <= b.y1; ++y)
        for (int x = b.x0; x <= b.x1; ++x) {
          const float v = values[(size_t(z) * dim.h + y) * dim.w + x];
          if (v == v && v >= low && v <= high) {
            sum += v;
            ++n;
          }
        }
  return n ? sum / double(n) : VOID_VALUE;
}

// Local standard deviation in a 3x3 (in-plane) or 3x3x3 window.
Floats localDeviation(const Floats& values, const DIM3D& d, bool threeD) {
  // NaN and out-of-volume neighbours are skipped, so a border voxel uses fewer samples. The output
  // is never NaN: a voxel with no samples gets 0.
  Floats out = filled(values.size(), 0.f);
  forSlices(d.d, [&](int z) {
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        double s = 0, s2 = 0;
        int n = 0;
        for (int dz = threeD ? -1 : 0; dz <= (threeD ? 1 : 0); ++dz)
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const int nx = x + dx, ny = y + dy, nz = z + dz;
              if (nx < 0 || ny < 0 || nz < 0 || nx >= d.w || ny >= d.h || nz >= d.d) continue;
              const float v = values[(size_t(nz) * d.h + ny) * d.w + nx];
              if (v != v) continue;
              s += v;
              s2 += double(v) * v;
              ++n;
            }
        // The variance is computed as E[v²] − E[v]². Rounding can make it slightly negative, so it
        // is clamped to 0 before the square root.
        const double var = n ? s2 / n - (s / n) * (s / n) : 0.0;
        out[(size_t(z) * d.h + y) * d.w + x] = float(std::sqrt(std::max(0.0, var)));
      }
  });
  return out;
}

// Edge voxels (1) of the signal; allowed gives the interior over which the automatic threshold is
// measured.
bool edgeMask(const Floats& signal, const DIM3D& d, const SPC* spc, const VA_URALEDGE& settings, bool thin,
              const Mask& allowed, Mask* edges, bool show) {
  // Voids become 0 on this copy so that the filters do not spread NaN into the gradient.
  Floats gradient = copied(signal);
  for (float& v : gradient)
    if (v != v) v = 0.f;
  Floats smooth;
  // The sigma is lowRadius / 2.6, at least half a voxel; for example, lowRadius 2.6 gives sigma 1.
  const double sigma = std::max(0.5, settings.lowRadius / 2.6);
  // The smoothed copy is taken before the gradient filter overwrites the buffer.
  if (thin) smooth = gradient;
  if (!gaussianOf(gradient, d, spc, sigma, true, L"VA_EdgeWave", show)) return false;
  if (thin && !gaussianOf(smooth, d, spc, sigma, false, L"VA_EdgeWave", show)) return false;
  double threshold = settings.edgeThreshold;
  // The automatic threshold is the mean plus 4 standard deviations of the gradient over the deep
  // interior. For example, a mean of 10 and a deviation of 3 give 22.
  if (threshold <= 0) {
    double s = 0, s2 = 0;
    int64_t n = 0;
    const int64_t plane = int64_t(d.w) * d.h;
    // Voxels at least three voxels inside the allowed region on every axis: the gradient there
    // is noise, not the region's own boundary.
    auto deepInside = [&](int x, int y, int z) {
      for (int k = 1; k <= 3; ++k) {
        // Every offset from 1 to 3 must stay inside the volume and inside allowed along x and y,
        // and along z too when there is more than one slice.
        if (x - k < 0 || x + k >= d.w || y - k < 0 || y + k >= d.h) return false;
        const int64_t i = (int64_t(z) * d.h + y) * d.w + x;
        if (!allowed[size_t(i - k)] || !allowed[size_t(i + k)] || !allowed[size_t(i - k * d.w)] ||
            !allowed[size_t(i + k * d.w)])
          return false;
        if (d.d > 1) {
          if (z - k < 0 || z + k >= d.d || !allowed[size_t(i - k * plane)] || !allowed[size_t(i + k * plane)])
            return false;
        }
      }
      return true;
    };
    for (int64_t i = 0; i < int64_t(gradient.size()); ++i) {
      if (!allowed[size_t(i)]) continue;
      if (!deepInside(int(i % d.w), int((i / d.w) % d.h), int(i / plane))) continue;
      s += gradient[size_t(i)];
      s2 += double(gradient[size_t(i)]) * gradient[size_t(i)];
      ++n;
    }
    // With no deep-interior voxel, mean and deviation are both 0, so the threshold is 0 and every
    // positive gradient can be an edge.
    const double mean = n ? s / n : 0.0;
    threshold = mean + 4.0 * std::sqrt(std::max(0.0, n ? s2 / n - mean * mean : 0.0));
  }
  edges->assign(signal.size(), 0);
  const int64_t plane = int64_t(d.w) * d.h;
  forSlices(d.d, [&](int z) {
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        const int64_t i = (int64_t(z) * d.h + y) * d.w + x;
        const float g = gradient[size_t(i)];
        // Written this way, the test also skips a NaN gradient.
        if (!(g > threshold)) continue;
        if (thin) {
          // The gradient's direction from the smoothed signal, rounded to a neighbour.
          auto at = [&](int xx, int yy, int zz) {
            xx = std::clamp(xx, 0, d.w - 1);
            yy = std::clamp(yy, 0, d.h - 1);
            zz = std::clamp(zz, 0, d.d - 1);
            return int64_t(zz) * plane + int64_t(yy) * d.w + xx;
          };
          const double gx = smooth[size_t(at(x + 1, y, z))] - smooth[size_t(at(x - 1, y, z))];
          const double gy = smooth[size_t(at(x, y + 1, z))] - smooth[size_t(at(x, y - 1, z))];
          const double gz = d.d > 1 ? smooth[size_t(at(x, y, z + 1))] - smooth[size_t(at(x, y, z - 1))] : 0.0;
          const double norm = std::sqrt(gx * gx + gy * gy + gz * gz);
          if (norm > 0) {
            // Each direction component is rounded to -1, 0 or 1. For example, a unit direction of
            // (0.9, 0.44, 0) rounds to (1, 0, 0), the x neighbour.
            const int sx = int(std::lround(gx / norm)), sy = int(std::lround(gy / norm)),
                      sz = int(std::lround(gz / norm));
            // Non-maximum suppression: the voxel is dropped only when a neighbour along the
            // direction is strictly stronger, so equal gradients are kept. A zero direction skips
            // the test.
            if (gradient[size_t(at(x + sx, y + sy, z + sz))] > g || gradient[size_t(at(x - sx, y - sy, z - sz))] > g)
              continue;
          }
        }
        (*edges)[size_t(i)] = 1;
      }
  });
  return true;
}

// Peels (positive) or dilates (negative) a mask by distance (units on spc, or voxels).
bool peelMask(Mask& mask, const DIM3D& dim, const SPC* spc, bool mode3D, double distance, bool show,
              float* scratch = nullptr) {
  // Any failure of peelOrGrow is reported as a memory shortage; scratch can be null.
  if (twk::maskdist::peelOrGrow(mask.data(), dim, spc, mode3D, distance, scratch)) return true;
  report(L"VA_EdgeWave", L"Not enough memory", show);
  return false;
}

Grid gridOf(const DIM3D& dim, const SPC* spc, bool mode3D) {
  // Without spc, the Grid's spacing fields keep their own initial values.
  Grid g;
  g.dim = DIM3D{dim.w, dim.h, dim.d, 1};
  if (spc) {
    g.sx = spc->x;
    g.sy = spc->y;
    g.sz = spc->z;
  }
  g.mode3D = mode3D;
  return g;
}

bool validRecord(const VA_EW* record, const wchar_t* name, bool show) {
  // The negated test also rejects an interval with a NaN bound.
  if (record->connectedComponents < 0 || record->connectedComponents > 2) {
    report(name, L"Invalid connected components mode", show);
    return false;
  }
  if (!(record->siLow <= record->siHigh)) {
    report(name, L"Invalid signal intensity interval", show);
    return false;
  }
  return true;
}

// The allowed region straight from time point t of the frame, where nothing needs the signal as
// floats: each voxel as signalOf gives it (voids never inside) within [low, high], inside the box,
// into pass and core alike.
void allowedOf(const FRAME* frame, int t, double low, double high, const RECT3D& box, Mask& pass, Mask& core) {
  // Rows outside the box are cleared in both masks, so allowedOf fully writes both masks without a
  // prior fill.
  const DIM3D& d = frame->dim;
  forSlices(d.d, [&](int z) {
    for (int y = 0; y < d.h; ++y) {
      uint8_t* p = pass.data() + (size_t(z) * d.h + y) * d.w;
      uint8_t* c = core.data() + (size_t(z) * d.h + y) * d.w;
      if (z < box.z0 || z > box.z1 || y < box.y0 || y > box.y1) {
        std::fill_n(p, d.w, uint8_t(0));
        std::fill_n(c, d.w, uint8_t(0));
        continue;
      }
      twk::withTypedLine(frame, y, z, t, [&](const auto* v) {
        using P = std::remove_cv_t<std::remove_pointer_t<decltype(v)>>;
        if constexpr (std::is_same_v<P, uint8_t> || std::is_same_v<P, uint16_t>) {
          // Exact as floats, never void.
          for (int x = 0; x < d.w; ++x) p[x] = uint8_t(double(v[x]) >= low && double(v[x]) <= high);
          // Both ends are clamped to the line, so a box that starts or ends beyond the width
          // clears nothing out of bounds.
          std::fill(p, p + std::min(box.x0, d.w), uint8_t(0));
          if (box.x1 + 1 < d.w) std::fill(p + std::max(0, box.x1 + 1), p + d.w, uint8_t(0));
        } else {
          for (int x = 0; x < d.w; ++x) {
            // Other types compare the float value, so a void (NaN) fails both bounds and never
            // enters the region.
            const float f = twk::isVoidElem(v[x]) ? std::numeric_limits<float>::quiet_NaN() : float(double(v[x]));
            p[x] = uint8_t(x >= box.x0 && x <= box.x1 && f >= low && f <= high);
          }
        }
      });
      // core starts as an exact copy of the allowed row before peeling.
      std::copy_n(p, d.w, c);
    }
  });
}

// What the signal EdgeWave grew: with one front (neither labelled nor competitive) the grown mask
// (1 inside); otherwise labels (voxels of discarded fronts kRejected).
struct Grown {
  // oneFront selects which of mask and labels holds the result; the other stays empty.
  bool oneFront = false;
  Mask mask;
  Labels labels;
};

// The signal EdgeWave; labelled: each seed's components carry their own label. False on failure or
// Esc.
bool signalEdgeWave(const VA_EW* record, const FRAME* frame, int t, const SPC* spc, const DRECT3D* seeds,
                    int numSeeds, const RECT3D* limit, bool labelled, bool show, Grown& out) {
  const wchar_t* name = L"VA_EdgeWave";
  // t must name an existing time point, and ROI frames are rejected.
  if (!record || !frame || !frame->data || frame->type == FRM_ROI || t < 0 || t >= frame->dim.t) {
    report(name, L"Invalid parameters", show);
    return false;
  }
  if (!validRecord(record, name, show)) return false;
  const DIM3D dim{frame->dim.w, frame->dim.h, frame->dim.d, 1};
  const bool relative = record->siUnits == 1;
  // Absolute units do not read the seeds at all. boxes stays empty, and the seed-components mode
  // falls back to the largest component below.
  const std::vector<RECT3D> boxes = relative ? voxelBoxes(seeds, numSeeds, dim) : std::vector<RECT3D>{};
  if (relative && boxes.empty()) {
    report(name, L"At least one seed is expected", show);
    return false;
  }
  twk::ProgressGuard progress(L"EdgeWave", show);
  const SPC* distanceSpc = record->distanceUnits == 1 ? spc : nullptr;
  const bool mode3D = record->mode3D != 0;
  const bool competitive = record->competitiveGrowth != 0;
  out.oneFront = !labelled && !competitive;
  const size_t n = size_t(voxelCount(dim));

  // The box is the limit clipped to the volume, with inclusive bounds. A limit that misses the
  // volume leaves the box empty, so pass and core end up empty.
  RECT3D box{0, 0, 0, dim.w - 1, dim.h - 1, dim.d - 1};
  if (limit) {
    box.x0 = std::max(box.x0, limit->x0);
    box.y0 = std::max(box.y0, limit->y0);
    box.z0 = std::max(box.z0, limit->z0);
    box.x1 = std::min(box.x1, limit->x1);
    box.y1 = std::min(box.y1, limit->y1);
    box.z1 = std::min(box.z1, limit->z1);
  }
  // pass: the allowed region, then its edge voxels marked 2 (reached, not passed); core: what is
  // peeled. The signal as floats only where smoothing, the seed average or edges need it; its
  // buffer is then the distances' scratch (the peel's and the growth's).
  const bool needSignal = record->gaussianDownscale || relative || record->useEdges;
  Floats signal;
  Mask pass(n), core(n);
  if (needSignal) {
    signal = signalOf(frame, t);
    // The interval test and the seed average both use the smoothed signal when gaussianDownscale
    // is set.
    if (record->gaussianDownscale && !gaussianOf(signal, dim, spc, 1.0, false, name, show)) return false;
    double low = record->siLow, high = record->siHigh;
    if (relative) {
      // The interval is scaled by the seed average. For example, 0.528 to 1.35 around an average
      // of 200 gives 105.6 to 270; a negative average reverses the bounds, and the swap restores
      // their order.
      const double average = meanOverBoxes(signal, dim, boxes);
      if (twk::isUndefinedReal(average)) {
        report(name, L"Invalid Seed-Volume combination", show);
        return false;
      }
      low *= average;
      high *= average;
      if (low > high) std::swap(low, high);
    }
    forSlices(dim.d, [&](int z) {
      for (int y = 0; y < dim.h; ++y)
        for (int x = 0; x < dim.w; ++x) {
          const size_t i = (size_t(z) * dim.h + y) * dim.w + x;
          const bool inBox = z >= box.z0 && z <= box.z1 && y >= box.y0 && y <= box.y1 && x >= box.x0 && x <= box.x1;
          // A NaN void fails both comparisons, so it never passes.
          pass[i] = inBox && signal[i] >= low && signal[i] <= high ? 1 : 0;
        }
    });
    if (relative && record->textureSimilarity > 0) {
      const Floats deviation = localDeviation(signal, dim, record->textureSimilarity == 2);
      const double seedDeviation = meanOverBoxes(deviation, dim, boxes);
      // Voxels whose local deviation exceeds twice the mean deviation over the seed boxes are
      // removed from pass.
      const double cap = 2.0 * seedDeviation;
      for (size_t i = 0; i < pass.size(); ++i)
        if (pass[i] && deviation[i] > cap) pass[i] = 0;
    }
    if (!progress.Poll()) return false;
    forSlices(dim.d, [&](int z) {
      const size_t first = size_t(z) * dim.h * dim.w;
      // core is copied from pass before edges are marked, so with strictCoreSurface set, edge
      // voxels stay in the core that is peeled.
      std::copy_n(pass.begin() + ptrdiff_t(first), size_t(dim.h) * dim.w, core.begin() + ptrdiff_t(first));
    });
    if (record->useEdges) {
      Mask edges;
      // The automatic edge threshold is measured over pass after the texture cap.
      if (!edgeMask(signal, dim, spc, record->edge, record->thinEdge != 0, pass, &edges, show)) return false;
      for (size_t i = 0; i < pass.size(); ++i)
        if (pass[i] && edges[i]) {
          pass[i] = 2;
          // Without strictCoreSurface, edge voxels also leave the core, so the core's surface
          // stops at edges.
          if (!record->strictCoreSurface) core[i] = 0;
        }
    }
  } else {
    // In this path the interval is always absolute, because relative units force needSignal.
    allowedOf(frame, t, record->siLow, record->siHigh, box, pass, core);
    if (!progress.Poll()) return false;
  }
  // The scratch of the distances: the signal's floats, no longer needed.
  if (signal.empty()) signal = Floats(n);
  // The peel distance is passed as it stands; peelMask dilates when it is negative.
  if (!peelMask(core, dim, distanceSpc, mode3D, record->peel, show, signal.data())) return false;
  if (!progress.Poll()) return false;

  CoreComponents cc = componentsOf(core, dim, mode3D);
  if (!cc.ok) {
    report(name, L"Not enough memory", show);
    return false;
  }
  const int64_t count = cc.runs.count;
  // In competitive mode, discarded components get kRejected instead of 0, so they stay in the
  // labels buffer, and every output treats kRejected as outside.
  std::vector<uint32_t> labelOf(size_t(count), competitive ? kRejected : 0);
  int mode = record->connectedComponents;
  if (mode == 2 && boxes.empty()) mode = 0;
  // In per-slice mode, the largest component of each slice is kept, not just one component for the
  // whole volume.
  if (mode == 0 && !mode3D) {
    for (const int64_t c : largestPerSlice(cc.runs)) labelOf[size_t(c)] = 1;
  } else if (mode == 0) {
    const int64_t best = twk::cc::largestComponent(cc.runs);
    if (best >= 0) labelOf[size_t(best)] = 1;
  } else if (mode == 1) {
    std::fill(labelOf.begin(), labelOf.end(), 1u);
  } else {
    const std::vector<uint32_t> seedOf = seedOfComponents(cc.runs, boxes);
    for (int64_t c = 0; c < count; ++c)
      if (seedOf[size_t(c)]) labelOf[size_t(c)] = labelled ? seedOf[size_t(c)] : 1u;
  }
  // Negative distances count as 0. For example, the start values 2.9 and 6.4 give a reach of 9.3.
  const double reach = std::max(0.0, record->peel) + std::max(0.0, record->grow);
  const twk::geo::Grid grid = gridOf(dim, distanceSpc, mode3D);
  if (out.oneFront) {
    // The kept components stay in the core, the others leave it; the core grows as one front.
    std::vector<uint32_t> drop(labelOf.size());
    for (size_t c = 0; c < labelOf.size(); ++c) drop[c] = labelOf[c] ? 1u : 0u;
    // Painting 0 or 1 over the core's own runs removes the discarded components. Voxels outside
    // every run were already 0.
    paintComponents(cc.runs, drop, core);
    // The run labels are released before growth, since they are no longer needed.
    cc = CoreComponents();
    // A dilated core may stand outside the allowed region: its voxels stay passable for its front
    // (a peeled core lies inside it).
    if (record->peel < 0)
      forSlices(dim.d, [&](int z) {
        const size_t first = size_t(z) * dim.h * dim.w, last = first + size_t(dim.h) * dim.w;
        for (size_t i = first; i < last; ++i)
          if (core[i] && !pass[i]) pass[i] = 1;
      });
    // The signal buffer serves as scratch for the mask growth.
    if (!twk::geo::growMask(grid, core.data(), pass.data(), reach, progress, signal.data())) return false;
    out.mask = std::move(core);
    return true;
  }
  // The labelled path frees the float buffer before allocating the label buffer.
  signal = Floats();
  out.labels = filled(core.size(), 0u);
  paintComponents(cc.runs, labelOf, out.labels);
  // A dilated core may stand outside the allowed region: its voxels stay passable for its own front.
  forSlices(dim.d, [&](int z) {
    const size_t first = size_t(z) * dim.h * dim.w, last = first + size_t(dim.h) * dim.w;
    for (size_t i = first; i < last; ++i)
      if (out.labels[i] && !pass[i]) pass[i] = 1;
  });
  // Labelled fronts, including kRejected ones in competitive mode, grow together within pass.
  return geodesicGrow(grid, out.labels, pass, reach, progress);
}

}  // namespace

FRAME* VA_EdgeWaveLabels(const VA_EW* record, const FRAME* frame, int t, const SPC* spc, const DRECT3D* seeds,
                         int numSeeds, const RECT3D* limit, bool show) {
  Grown grown;
  if (!signalEdgeWave(record, frame, t, spc, seeds, numSeeds, limit, true, show, grown)) return nullptr;
  // The output is a 32-bit label frame in which kRejected voxels read as 0.
  return labelFrameOf(DIM3D{frame->dim.w, frame->dim.h, frame->dim.d, 1}, grown.labels);
}

FRAME* VA_EdgeWaveSignal(const VA_EW* record, const FRAME* frame, int t, const SPC* spc, const DRECT3D* seeds,
                         int numSeeds, const RECT3D* limit, bool show) {
  Grown grown;
  if (!signalEdgeWave(record, frame, t, spc, seeds, numSeeds, limit, false, show, grown)) return nullptr;
  const DIM3D dim{frame->dim.w, frame->dim.h, frame->dim.d, 1};
  // The one-front mask is packed directly; labelled or competitive results keep every label except
  // 0 and kRejected.
  if (grown.oneFront) return twk::bytemask::packNonZero(grown.mask.data(), dim);
  return roiOf(dim, [&](int64_t i) { return grown.labels[size_t(i)] != 0 && grown.labels[size_t(i)] != kRejected; });
}

bool VA_VolAverageOverSeeds(const FRAME* frame, int t, const DRECT3D* seeds, int numSeeds, double low, double high,
                            double* average) {
  // With no seeds, the call still succeeds and the average is VOID_VALUE.
  if (!frame || !frame->data || !average || t < 0 || t >= frame->dim.t || numSeeds < 0 || (numSeeds && !seeds))
    return false;
  const DIM3D dim{frame->dim.w, frame->dim.h, frame->dim.d, 1};
  double sum = 0;
  int64_t n = 0;
  for (const RECT3D& b : voxelBoxes(seeds, numSeeds, dim))
    for (int z = b.z0; z <= b.z1; ++z)
      for (int y = b.y0; y <= b.y1; ++y)
        for (int x = b.x0; x <= b.x1; ++x) {
          const double v = twk::voxelValue(frame, x, y, z, t);
          // Raw frame values are used, without smoothing. Voids and values outside [low, high] are
          // skipped.
          if (!twk::isVoidVoxel(frame, v) && v >= low && v <= high) {
            sum += v;
            ++n;
          }
        }
  *average = n ? sum / double(n) : VOID_VALUE;
  return true;
}

FRAME* VA_EdgeWaveML(const FRAME* const* rois, const SPC* spc, int count, int units, double peel, bool boundaryOnly,
                     bool show) {
  const wchar_t* name = L"VA_EdgeWaveML";
  if (!rois || count < 2) {
    report(name, L"At least two ROIs are expected", show);
    return nullptr;
  }
  // The first ROI sets the size; a null first ROI gives 0 dimensions, which the check below
  // rejects.
  const DIM3D dim{rois[0] ? rois[0]->dim.w : 0, rois[0] ? rois[0]->dim.h : 0, rois[0] ? rois[0]->dim.d : 0, 1};
  for (int i = 0; i < count; ++i)
    if (!rois[i] || rois[i]->type != FRM_ROI || !rois[i]->data || rois[i]->dim.w != dim.w ||
        rois[i]->dim.h != dim.h || rois[i]->dim.d != dim.d) {
      report(name, L"ROIs of the same size are expected", show);
      return nullptr;
    }
  twk::ProgressGuard progress(L"EdgeWave MultiLabel", show);
  const size_t n = size_t(voxelCount(dim));
  std::vector<uint16_t> holders(n, 0);
  Labels owner(n, 0);
  std::vector<Mask> masks;
  for (int i = 0; i < count; ++i) {
    masks.push_back(maskOf(rois[i], 0));
    for (size_t v = 0; v < n; ++v)
      if (masks.back()[v]) {
        ++holders[v];
        // holders counts how many ROIs contain each voxel, and owner keeps the last of them.
        owner[v] = uint32_t(i + 1);
      }
  }
  const SPC* distanceSpc = units == 1 ? spc : nullptr;
  Labels labels(n, 0);
  for (int i = 0; i < count; ++i) {
    Mask core(n, 0);
    // Each core holds only the voxels that this ROI alone contains, so overlaps start unlabelled.
    for (size_t v = 0; v < n; ++v) core[v] = masks[size_t(i)][v] && holders[v] == 1 ? 1 : 0;
    // Cores are always peeled in 3D; boundaryOnly skips the peel entirely.
    if (!boundaryOnly && !peelMask(core, dim, distanceSpc, true, peel, show)) return nullptr;
    for (size_t v = 0; v < n; ++v)
      if (core[v]) labels[v] = uint32_t(i + 1);
    if (!progress.Poll()) return nullptr;
  }
  Mask pass(n, 0);
  for (size_t v = 0; v < n; ++v) pass[v] = holders[v] ? 1 : 0;
  // Growth is confined to the union of the ROIs and has unlimited reach, so the fronts compete for
  // every overlap voxel they can reach.
  if (!geodesicGrow(gridOf(dim, distanceSpc, true), labels, pass, std::numeric_limits<double>::max(), progress))
    return nullptr;
  // Union voxels no front reached (cut off from every core) keep their last holder.
  for (size_t v = 0; v < n; ++v)
    if (holders[v] && !labels[v]) labels[v] = owner[v];
  return labelFrameOf(dim, labels);
}

FRAME** VA_LabelMapToRoiArr(const FRAME* labels, int count, bool show) {
  if (!labels || !labels->data || labels->type == FRM_ROI || count < 1) {
    report(L"VA_LabelMapToRoiArr", L"Invalid parameters", show);
    return nullptr;
  }
  // The array is zeroed, so PR_FrameArrDelete can free a partly filled array after a failure.
  FRAME** out = static_cast<FRAME**>(pf_calloc(int64_t(count) * int64_t(sizeof(FRAME*))));
  if (!out) return nullptr;
  const DIM3D dim{labels->dim.w, labels->dim.h, labels->dim.d, 1};
  const Floats values = signalOf(labels, 0);
  for (int k = 0; k < count; ++k) {
    const float label = float(k + 1);
    // Labels are read as floats and rounded to the nearest integer. ROI k holds label k+1, and
    // labels outside 1..count appear in no ROI.
    out[k] = roiOf(dim, [&](int64_t i) { return std::nearbyint(values[size_t(i)]) == label; });
    if (!out[k]) {
      PR_FrameArrDelete(&out, count);
      return nullptr;
    }
  }
  return out;
}

FRAME** VA_RoiEdgeWaveMultiMaxCC(const VA_EW* record, const FRAME* roi, const SPC* spc, int n, int* count, bool show) {
  const wchar_t* name = L"VA_RoiEdgeWaveMultiMaxCC";
  // count is cleared first, so a failure always leaves it at 0.
  if (count) *count = 0;
  if (!record || !roi || roi->type != FRM_ROI || !roi->data || n < 1 || !count) {
    report(name, L"Invalid parameters", show);
    return nullptr;
  }
  twk::ProgressGuard progress(L"EdgeWave components", show);
  const DIM3D dim{roi->dim.w, roi->dim.h, roi->dim.d, 1};
  const bool mode3D = record->mode3D != 0;
  const SPC* distanceSpc = record->distanceUnits == 1 ? spc : nullptr;
  const Mask region = maskOf(roi, 0);
  Mask core = region;
  // The ROI is peeled by the record's distance, and the unpeeled mask stays as the growth region.
  if (!peelMask(core, dim, distanceSpc, mode3D, record->peel, show)) return nullptr;
  CoreComponents cc = componentsOf(core, dim, mode3D);
  if (!cc.ok) return nullptr;
  std::vector<int64_t> order(size_t(cc.runs.count));
  for (size_t i = 0; i < order.size(); ++i) order[i] = int64_t(i);
  // Components are ordered by decreasing size; the stable sort keeps label order on ties.
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t a, int64_t b) { return cc.runs.size[size_t(a)] > cc.runs.size[size_t(b)]; });
  // At most n components are kept, and they take labels 1..kept from largest to smallest; every
  // other component gets kRejected.
  const int kept = int(std::min<int64_t>(n, cc.runs.count));
  if (kept == 0) {
    report(name, L"ROI is empty", show);
    return nullptr;
  }
  std::vector<uint32_t> labelOf(size_t(cc.runs.count), kRejected);
  for (int k = 0; k < kept; ++k) labelOf[size_t(order[size_t(k)])] = uint32_t(k + 1);
  Labels labels(region.size(), 0);
  paintComponents(cc.runs, labelOf, labels);
  for (size_t i = 0; i < labels.size(); ++i)
    if (labels[i] && !region[i]) labels[i] = 0;
  const double reach = std::max(0.0, record->peel) + std::max(0.0, record->grow);
  if (!geodesicGrow(gridOf(dim, distanceSpc, mode3D), labels, region, reach, progress)) return nullptr;
  FramePtr map(labelFrameOf(dim, labels));
  if (!map) return nullptr;
  // The label map is split into one ROI per kept label, then freed.
  FRAME** out = VA_LabelMapToRoiArr(map.get(), kept, show);
  map.reset();
  // count is set only when the array was made.
  if (out) *count = kept;
  return out;
}

FRAME* VA_VolEdgeWave(const CVol* vol, const VA_EW* record, const DRECT3D* seeds, int numSeeds, bool eachTimePoint,
                      int t, bool show) {
  const FRAME* frame = vol ? vol->frame : nullptr;
  if (!frame || t < 0 || t >= frame->dim.t) {
    report(L"VA_VolEdgeWave", L"Invalid time point", show);
    return nullptr;
  }
  // A single result comes from a 4D frame too when eachTimePoint is off: ROI frames are cropped to
  // t, and signal frames are passed with t directly.
  if (!eachTimePoint || frame->dim.t == 1) {
    if (frame->type == FRM_ROI) {
      FramePtr one(VA_VolCropTimepoint(frame, t, show));
      return one ? VA_EdgeWave(record, one.get(), &vol->spc, seeds, numSeeds, nullptr, nullptr, show) : nullptr;
    }
    return VA_EdgeWaveSignal(record, frame, t, &vol->spc, seeds, numSeeds, nullptr, show);
  }
  // Every time point on its own (its own seed average), stacked into one 4D ROI.
  FramePtr out(PR_FrameCreate(FRM_ROI, 1, frame->dim, true));
  if (!out) return nullptr;
  twk::ProgressGuard progress(L"EdgeWave", show);
  for (int k = 0; k < frame->dim.t; ++k) {
    FramePtr one(frame->type == FRM_ROI ? VA_VolCropTimepoint(frame, k, show) : nullptr);
    FramePtr result(frame->type == FRM_ROI
                        ? (one ? VA_EdgeWave(record, one.get(), &vol->spc, seeds, numSeeds, nullptr, nullptr, show) : nullptr)
                        : VA_EdgeWaveSignal(record, frame, k, &vol->spc, seeds, numSeeds, nullptr, show));
    one.reset();
    if (!result || !progress.Step(k + 1, frame->dim.t)) return nullptr;
    // Each result is copied into the k-th time-point block of out, using out's line size and
    // height times depth as the bytes per time point.
    const size_t bytes = size_t(out->lineBytes) * size_t(out->dim.h) * size_t(out->dim.d);
    std::memcpy(out->data + bytes * size_t(k), result->data, bytes);
  }
  return out.release();
}

// --- EdgeWave Live ---

void VA_EWLCacheFree(VA_EWLCACHE* cache) {
  if (!cache) return;
  // Frees the cached values and resets every field, so the next lookup misses.
  PR_FrameDelete(&cache->values);
  *cache = VA_EWLCACHE{};
}

double* VA_EdgeStrengthMap(const VA_URALEDGE* edge, const FRAME* volume, int t, const FRAME* blanket, double* maximum,
                           bool show) {
  const wchar_t* name = L"VA_EdgeStrengthMap";
  if (!edge || !volume || !volume->data || volume->type == FRM_ROI || t < 0 || t >= volume->dim.t ||
      (blanket && (blanket->type != FRM_ROI || blanket->dim.w != volume->dim.w || blanket->dim.h != volume->dim.h ||
                   blanket->dim.d != volume->dim.d))) {
    report(name, L"Invalid parameters", show);
    return nullptr;
  }
  VA_URALGRAD grad;
  grad.metric = edge->distanceMetric;
  grad.weights = edge->voxelWeights;
  grad.magnitude = 0;
  grad.lowRadius = edge->lowRadius;
  // highRadius is raised to at least lowRadius.
  grad.highRadius = std::max(edge->lowRadius, edge->highRadius);
  // The hand-off gives the magnitude back to its holder at the end of the call's statement.
  FramePtr magnitude;
  // Only the magnitude output is requested; every other output pointer is null.
  if (!VA_DetectGrad3D(&grad, volume, t, nullptr, nullptr, nullptr, nullptr, FrameHandOff(magnitude), show))
    return nullptr;
  if (!magnitude) return nullptr;
  const DIM3D& d = volume->dim;
  const int64_t n = voxelCount(d);
  // The caller owns the returned pf_calloc buffer. Voxels outside the blanket, non-positive
  // magnitudes and undefined magnitudes stay 0.
  auto* out = static_cast<double*>(pf_calloc(n * int64_t(sizeof(double))));
  if (!out) {
    report(name, L"Not enough memory", show);
    return nullptr;
  }
  const Mask inside = blanket ? maskOf(blanket, 0) : Mask(size_t(n), 1);
  const double* m = reinterpret_cast<const double*>(magnitude->data);
  double top = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (!inside[size_t(i)] || !(m[i] > 0) || twk::isUndefinedReal(m[i])) continue;
    out[i] = m[i];
    top = std::max(top, m[i]);
  }
  magnitude.reset();
  // maximum is the largest value kept, or 0 when none is kept.
  if (maximum) *maximum = top;
  return out;
}

namespace {

// The cache's values of time point t of volume, computed (plain or N3-corrected) when the cache
// holds another frame's.
const FRAME* liveValues(const VA_EWL* record, const FRAME* volume, int t, const SPC* spc, VA_EWLCACHE* cache,
                        FRAME** owned, bool show) {
  // A cache hit depends only on the frame pointer and t; a frame whose contents changed under the
  // same pointer still hits.
  if (cache && cache->values && cache->source == volume && cache->t == t) return cache->values;
  FRAME* values = nullptr;
  if (record->correctNonuniformity) {
    // With correctNonuniformity set, the values are N3-corrected.
    values = VA_N3padded(volume, nullptr, spc, t, &record->n3, show);
  } else {
    const Floats v = signalOf(volume, t);
    values = PR_FrameCreate(FRM_REAL, 64, DIM3D{volume->dim.w, volume->dim.h, volume->dim.d, 1}, false);
    if (values) {
      double* p = reinterpret_cast<double*>(values->data);
      // Voids arrive as NaN from signalOf and are stored as VOID_VALUE in the 64-bit frame.
      for (size_t i = 0; i < v.size(); ++i) p[i] = v[i] == v[i] ? double(v[i]) : VOID_VALUE;
    }
  }
  if (!values) return nullptr;
  // Without a cache, the new frame goes to *owned, and the caller frees it.
  if (!cache) return *owned = values;
  // The old cached frame is freed before the new one is stored.
  VA_EWLCacheFree(cache);
  cache->values = values;
  cache->source = volume;
  cache->t = t;
  return values;
}

}  // namespace

FRAME* VA_EdgeWaveLive(const VA_EWL* record, int t, const DRECT3D* seed, const FRAME* volume, const DIM3D* dims,
                       const SPC* spc, const FRAME* blanket, VA_EWLCACHE* cache, const double* edgeMap, bool show) {
  const wchar_t* name = L"VA_EdgeWaveLive";
  if (!record || !seed || !volume || !volume->data || volume->type == FRM_ROI || !dims || t < 0 ||
      t >= volume->dim.t || dims->w != volume->dim.w || dims->h != volume->dim.h || dims->d != volume->dim.d ||
      (blanket && (blanket->type != FRM_ROI || blanket->dim.w != dims->w || blanket->dim.h != dims->h ||
                   blanket->dim.d != dims->d))) {
    report(name, L"Invalid parameters", show);
    return nullptr;
  }
  // The interval is checked only when both bounds are in use.
  if (record->useSiLow && record->useSiHigh && !(record->siLow <= record->siHigh)) {
    report(name, L"Invalid signal intensity interval", show);
    return nullptr;
  }
  // The negated tests also reject NaN.
  if (!(record->peel >= 0) || !(record->growFactor >= 0)) {
    report(name, L"Peel and grow should not be negative", show);
    return nullptr;
  }
  const DIM3D dim{dims->w, dims->h, dims->d, 1};
  // Only the single seed passed in is used; a seed that misses the volume fails the call.
  const std::vector<RECT3D> boxes = voxelBoxes(seed, 1, dim);
  if (boxes.empty()) {
    report(name, L"The seed lies outside the volume", show);
    return nullptr;
  }
  FramePtr owned;
  const FRAME* valuesFrame = liveValues(record, volume, t, spc, cache, FrameHandOff(owned), show);
  if (!valuesFrame) return nullptr;
  const int64_t n = voxelCount(dim);
  const double* values = reinterpret_cast<const double*>(valuesFrame->data);
  const Mask inside = blanket ? maskOf(blanket, 0) : Mask(size_t(n), 1);

  // The seed average over the box's blanket voxels (the whole box when none is in the blanket).
  double average = VOID_VALUE;
  // The first pass averages the box's defined voxels inside the blanket. The second pass, run only
  // when the first found none, averages the whole box.
  for (int pass = 0; pass < 2 && twk::isUndefinedReal(average); ++pass) {
    double sum = 0;
    int64_t count = 0;
    const RECT3D& b = boxes[0];
    for (int z = b.z0; z <= b.z1; ++z)
      for (int y = b.y0; y <= b.y1; ++y)
        for (int x = b.x0; x <= b.x1; ++x) {
          const int64_t i = (int64_t(z) * dim.h + y) * dim.w + x;
          if (twk::isUndefinedReal(values[i]) || (pass == 0 && !inside[size_t(i)])) continue;
          sum += values[i];
          ++count;
        }
    if (count) average = sum / double(count);
  }
  if (twk::isUndefinedReal(average)) {
    report(name, L"Invalid Seed-Volume combination", show);
    return nullptr;
  }
  // Both bounds are relative to the seed average, and the swap keeps low ≤ high when the average
  // is negative.
  double low = record->siLow * average, high = record->siHigh * average;
  if (low > high) std::swap(low, high);
  const double edgeThreshold = record->edge.edgeThreshold;
  const bool edges = record->useEdges && edgeMap;
  Mask pass(size_t(n), 0), core(size_t(n), 0);
  forSlices(dim.d, [&](int z) {
    for (int64_t i = int64_t(z) * dim.w * dim.h; i < int64_t(z + 1) * dim.w * dim.h; ++i) {
      const double v = values[i];
      if (!inside[size_t(i)] || twk::isUndefinedReal(v)) continue;
      // Each bound is applied only when its use flag is set.
      if ((record->useSiLow && v < low) || (record->useSiHigh && v > high)) continue;
      // Edges need both useEdges and an edge map. An edge voxel is marked 2 in pass (reached, not
      // passed) and left out of the core.
      const bool edge = edges && edgeMap[i] > edgeThreshold;
      pass[size_t(i)] = edge ? 2 : 1;
      core[size_t(i)] = edge ? 0 : 1;
    }
  });
  // values is not read after this point, so a frame owned here can go; a cached frame stays in the
  // cache.
  owned.reset();
  const double peel = record->peelAndGrow ? record->peel : 0.0;
  // The peel always runs in 3D on spc, with no distance-unit switch, and only when peelAndGrow is
  // set with a positive peel.
  if (peel > 0 && !peelMask(core, dim, spc, true, peel, show)) return nullptr;
  CoreComponents cc = componentsOf(core, dim, true);
  if (!cc.ok) {
    report(name, L"Not enough memory", show);
    return nullptr;
  }
  const std::vector<uint32_t> seedOf = seedOfComponents(cc.runs, boxes);
  std::vector<uint32_t> labelOf(seedOf.size(), 0);
  // Every core component touched by the seed is kept under label 1.
  for (size_t c = 0; c < seedOf.size(); ++c) labelOf[c] = seedOf[c] ? 1u : 0u;
  Labels labels(size_t(n), 0);
  paintComponents(cc.runs, labelOf, labels);
  // The reach is peel × (1 + growFactor). For example, peel 2 with factor 1.5 gives 5. Without
  // peelAndGrow the reach is 0, so the result is just the seed's core components.
  const double reach = record->peelAndGrow ? peel * (1.0 + record->growFactor) : 0.0;
  // This progress guard never shows.
  twk::ProgressGuard progress(L"EdgeWave", false);
  if (!geodesicGrow(gridOf(dim, spc, true), labels, pass, reach, progress)) return nullptr;
  FramePtr out(roiOf(dim, [&](int64_t i) { return labels[size_t(i)] != 0; }));
  if (!out) report(name, L"Not enough memory", show);
  return out.release();
}
