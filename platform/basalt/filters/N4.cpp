// N4 bias-field correction on ITK: the fit on a shrunk copy read straight from the frame, the
// field at full size from the fitted B-spline control points, evaluated slice by slice as the
// corrected volume is written.
#include <itkBSplineControlPointImageFilter.h>
#include <itkBSplineKernelFunction.h>
#include <itkN4BiasFieldCorrectionImageFilter.h>
#include <itkShrinkImageFilter.h>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <new>
#include <vector>

#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "filters/BiasField.h"
#include "filters/FilterCore.h"
#include "itk/ItkImageViews.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

using namespace twk::filters;
using namespace twk::itkv;

namespace {

using Correcter = itk::N4BiasFieldCorrectionImageFilter<FloatImage, MaskImage, FloatImage>;
using Lattice = Correcter::BiasFieldControlPointLatticeType;
using LogField = Correcter::ScalarImageType;

void report(const CString& text, bool show) {
  if (show) twk::showNamedError(L"VA_N4BiasCorrection", text);
}

// A slice's values as doubles and its defined flags, one buffer per thread.
struct SliceBuffers {
  std::vector<double> v;
  std::vector<uint8_t> ok;
  std::vector<float> logField, scratch;
};
using ThreadSlices = tbb::enumerable_thread_specific<SliceBuffers>;

// Calls body(z, buffers) for each slice of the list, in bands of slices that run in parallel with
// the bar moving over from..to between them: at least 16 bands when there are that many slices, so
// that the bar moves and Esc is seen often; bands of a whole multiple of the threads on large
// volumes, so that no band leaves threads idle. False when stopped or when body returns false.
template <class Body>
bool inBandsOfSlices(twk::ProgressGuard& progress, const std::vector<int>& slices, int64_t from, int64_t to,
                     ThreadSlices& buffers, Body body) {
  const int n = int(slices.size());
  const int threads = std::max(1, tbb::this_task_arena::max_concurrency());
  const int per = std::max(1, std::min(threads * std::max(1, n / (32 * threads)), n / 16));
  std::atomic<bool> ok{true};
  for (int first = 0; first < n; first += per) {
    if (!progress.Step(first, n, from, to)) return false;
    tbb::parallel_for(first, std::min(n, first + per), [&](int k) {
      if (ok.load(std::memory_order_relaxed) && !body(slices[size_t(k)], buffers.local())) ok = false;
    });
    if (!ok) return false;
  }
  return progress.Step(n, n, from, to);
}

// Slices 0..d-1.
std::vector<int> allSlices(int d) {
  std::vector<int> z(static_cast<size_t>(d));
  for (int k = 0; k < d; ++k) z[size_t(k)] = k;
  return z;
}

// Reads slice z of time point t into the thread's buffers; false when it does not read.
bool readInto(const FRAME* frame, int t, int z, SliceBuffers& b) {
  const size_t plane = size_t(frame->dim.w) * size_t(frame->dim.h);
  b.v.resize(plane);
  b.ok.resize(plane);
  return readSlice(frame, t, z, b.v.data(), b.ok.data());
}

// The fit's shrunk grid as ITK's shrink filter lays it out (spacing times the factor, the grids'
// centres kept) and the voxel of the full grid each shrunk voxel takes: index * factor + offset,
// the offset found as that filter finds it.
struct ShrunkGrid {
  FloatImage::Pointer image;
  MaskImage::Pointer mask;
  int size[3] = {1, 1, 1}, factor[3] = {1, 1, 1};
  int64_t offset[3] = {0, 0, 0};
};

ShrunkGrid shrunkGrid(const DIM3D& dims, const SPC* spc, const int factors[3]) {
  auto full = FloatImage::New();  // its grid only, no voxels
  setGrid(full.GetPointer(), dims, spc);
  auto shrink = itk::ShrinkImageFilter<FloatImage, FloatImage>::New();
  shrink->SetInput(full);
  itk::ShrinkImageFilter<FloatImage, FloatImage>::ShrinkFactorsType shrinkFactors;
  for (int a = 0; a < 3; ++a) shrinkFactors[a] = unsigned(factors[a]);
  shrink->SetShrinkFactors(shrinkFactors);
  shrink->UpdateOutputInformation();
  const FloatImage* laid = shrink->GetOutput();
  ShrunkGrid g;
  g.image = FloatImage::New();
  g.image->CopyInformation(laid);
  g.image->SetRegions(laid->GetLargestPossibleRegion());
  g.image->Allocate(false);
  g.mask = MaskImage::New();
  g.mask->CopyInformation(laid);
  g.mask->SetRegions(laid->GetLargestPossibleRegion());
  g.mask->Allocate(false);
  const FloatImage::IndexType first = laid->GetLargestPossibleRegion().GetIndex();
  FloatImage::PointType at;
  laid->TransformIndexToPhysicalPoint(first, at);
  const FloatImage::IndexType source = full->TransformPhysicalPointToIndex(at);
  for (int a = 0; a < 3; ++a) {
    g.size[a] = int(laid->GetLargestPossibleRegion().GetSize()[a]);
    g.factor[a] = factors[a];
    g.offset[a] = std::max<int64_t>(0, source[a] - first[a] * factors[a]);
  }
  return g;
}

// The shrink factor of each axis: 4, capped so that every axis keeps at least 8 voxels.
void shrinkFactors(const int size[3], int factors[3]) {
  for (int a = 0; a < 3; ++a) factors[a] = std::clamp(size[a] / 8, 1, 4);
}

// The message that refuses the call's input, or null when it is sound.
const wchar_t* refusal(const VA_N4PARAM* record, const FRAME* frame, int t, const FRAME* mask) {
  if (!record || !frame || !frame->data || (frame->type != FRM_INT && frame->type != FRM_REAL))
    return L"Integer or Real volume is required";
  if (record->iterations < 1 || !(record->splineDistance > 0) || !(record->fwhm > 0) || !(record->noise > 0))
    return L"Invalid parameters";
  if (frame->dim.d < 4) return L"A volume of at least 4 slices is required";
  if (mask && (mask->type != FRM_ROI || mask->dim.w != frame->dim.w || mask->dim.h != frame->dim.h ||
               mask->dim.d != frame->dim.d))
    return L"The mask does not match the volume";
  if (t < 0 || t >= frame->dim.t) return L"Invalid time point";
  return nullptr;
}

// The voxels the fit covers: positive defined voxels above the air threshold (N4 works on
// logarithms), inside the mask when one is given.
struct FittedVoxels {
  const VA_N4PARAM* record;
  const FRAME* mask;
  bool operator()(int64_t x, int64_t y, int z, double v, uint8_t ok) const {
    return ok && v > 0 && v > record->airThreshold && (!mask || twk::roiBit(mask, x, y, z, 0));
  }
};

// How filling the shrunk copy ended.
enum class Fill { Done, Stopped, Unreadable, TooFew };

// Fills the shrunk float copy and its mask from the slices of time point t they sample, the bar
// over 0..3 %. At least 64 fitted voxels are needed in the whole volume: when the shrunk mask holds
// fewer, the other slices are counted too.
Fill fillShrunkCopy(twk::ProgressGuard& progress, const FRAME* frame, int t, const VA_N4PARAM* record,
                    const FittedVoxels& fitted, ShrunkGrid* shrunk, ThreadSlices& buffers) {
  const int w = frame->dim.w, h = frame->dim.h, d = frame->dim.d;
  float* pixels = shrunk->image->GetBufferPointer();
  uint8_t* inside = shrunk->mask->GetBufferPointer();
  const int sw = shrunk->size[0], sh = shrunk->size[1];
  std::vector<int> sampled, others;
  for (int z = 0; z < d; ++z) {
    const int64_t zs = z - shrunk->offset[2];
    const bool sample = zs >= 0 && zs % shrunk->factor[2] == 0 && zs / shrunk->factor[2] < shrunk->size[2];
    (sample ? sampled : others).push_back(z);
  }
  std::vector<int64_t> sliceCounts(size_t(d), 0);
  bool unreadable = false;
  const bool read = inBandsOfSlices(progress, sampled, 0, 3, buffers, [&](int z, SliceBuffers& b) {
    if (!readInto(frame, t, z, b)) return !(unreadable = true);
    const double* v = b.v.data();
    const uint8_t* ok = b.ok.data();
    const int64_t base = (z - shrunk->offset[2]) / shrunk->factor[2] * int64_t(sw) * sh;
    int64_t count = 0;
    for (int ys = 0; ys < sh; ++ys) {
      const int64_t y = ys * int64_t(shrunk->factor[1]) + shrunk->offset[1];
      for (int xs = 0; xs < sw; ++xs) {
        const int64_t x = xs * int64_t(shrunk->factor[0]) + shrunk->offset[0], i = y * w + x;
        // The float copy holds every positive defined voxel above the threshold; the mask
        // limits the fit.
        const bool use = ok[i] && v[i] > 0 && v[i] > record->airThreshold;
        const bool in = fitted(x, y, z, v[i], ok[i]);
        pixels[base + int64_t(ys) * sw + xs] = use ? float(v[i]) : 0.0f;
        inside[base + int64_t(ys) * sw + xs] = in ? 1 : 0;
        count += in ? 1 : 0;
      }
    }
    sliceCounts[size_t(z)] = count;
    return true;
  });
  if (!read) return unreadable ? Fill::Unreadable : Fill::Stopped;
  int64_t count = 0;
  for (int64_t c : sliceCounts) count += c;
  if (count >= 64) return Fill::Done;
  // Few fitted voxels in the shrunk copy: the whole volume decides.
  count = 0;
  std::fill(sliceCounts.begin(), sliceCounts.end(), 0);
  const bool counted = inBandsOfSlices(progress, allSlices(d), 0, 3, buffers, [&](int z, SliceBuffers& b) {
    if (!readInto(frame, t, z, b)) return !(unreadable = true);
    int64_t c = 0;
    for (int64_t y = 0, i = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x, ++i) c += fitted(x, y, z, b.v[size_t(i)], b.ok[size_t(i)]) ? 1 : 0;
    sliceCounts[size_t(z)] = c;
    return true;
  });
  if (!counted) return unreadable ? Fill::Unreadable : Fill::Stopped;
  for (int64_t c : sliceCounts) count += c;
  return count < 64 ? Fill::TooFew : Fill::Done;
}

constexpr unsigned kLevels = 4;

// N4 on the shrunk copy: four fitting levels of the record's iterations, knots every spline
// distance (mm) over the volume's extent at the first level; the bar over 3..90 %. Null when
// stopped or failed (reported).
Correcter::Pointer fitLogField(const VA_N4PARAM* record, const ShrunkGrid& shrunk, const int size[3], const SPC* spc,
                               bool show) {
  auto n4 = Correcter::New();
  n4->SetInput(shrunk.image);
  n4->SetMaskImage(shrunk.mask);
  Correcter::VariableSizeArrayType iterations(kLevels);
  iterations.Fill(unsigned(record->iterations));
  n4->SetMaximumNumberOfIterations(iterations);
  n4->SetNumberOfFittingLevels(kLevels);
  n4->SetConvergenceThreshold(1e-6);
  n4->SetBiasFieldFullWidthAtHalfMaximum(record->fwhm);
  n4->SetWienerFilterNoise(record->noise);
  const SPC s = spc ? *spc : SPC{};
  const double spacing[3] = {s.x, s.y, s.z};
  Correcter::ArrayType controlPoints;
  for (int a = 0; a < 3; ++a) {
    const double extent = (size[a] - 1) * spacing[a];
    controlPoints[a] = unsigned(std::max(1.0, std::ceil(extent / record->splineDistance))) + n4->GetSplineOrder();
  }
  n4->SetNumberOfControlPoints(controlPoints);
  // ITK's progress of N4 stands still until the end: the bar follows the fitting levels and their
  // iterations instead, and Esc stops the fit between two iterations.
  const auto* fit = n4.GetPointer();
  const auto fraction = [fit, iterations] {
    const double level = fit->GetCurrentLevel();
    const double done = std::min<double>(fit->GetElapsedIterations(), iterations[0]);
    return (level + done / std::max(1u, iterations[0])) / kLevels;
  };
  if (!update(n4, L"VA_N4BiasCorrection", show, 3, 90, fraction)) return nullptr;
  return n4;
}

// The log field at full size from the fitted control points as ITK's B-spline evaluation makes it
// (BSplineControlPointImageFilter), one slice at a time, so that the field of the whole volume is
// never held. The arithmetic is the filter's own, in float and in the same order, and so are the
// values: the lattice collapsed along z for the slice, along y for each line, and four weighted
// points of the line summed for each voxel; the position and weights of every index of an axis
// are found once. Grids the filter's own run must evaluate (an axis of one voxel, another spline
// order, a position outside the lattice's domain) are evaluated by it whole, then read by slice.
class LogFieldSlices {
 public:
  // False when stopped or failed (reported).
  bool prepare(Correcter* n4, const DIM3D& dims, const SPC* spc, bool show) {
    w_ = dims.w, h_ = dims.h;
    if (own(n4->GetLogBiasFieldControlPointLattice(), n4->GetSplineOrder(), dims, spc)) return true;
    image_ = wholeField(n4, dims, spc, show);
    return image_ != nullptr;
  }

  // The w*h values of slice z; scratch is the calling thread's.
  void slice(int z, float* out, std::vector<float>& scratch) const {
    const int64_t plane = int64_t(w_) * h_;
    if (image_) {
      const auto* field = image_->GetBufferPointer() + z * plane;
      for (int64_t i = 0; i < plane; ++i) out[i] = field[i][0];
      return;
    }
    const int nx = points_[0], ny = points_[1];
    scratch.resize(size_t(nx) * ny + nx);
    float* alongZ = scratch.data();
    float* alongY = alongZ + size_t(nx) * ny;
    collapse(phi_.data(), int64_t(nx) * ny, axes_[2], z, alongZ);
    for (int y = 0; y < h_; ++y) {
      collapse(alongZ, nx, axes_[1], y, alongY);
      const unsigned* base = axes_[0].base.data();
      const std::array<float, 4>* weight = axes_[0].weight.data();
      float* line = out + int64_t(y) * w_;
      for (int x = 0; x < w_; ++x) {
        const float* p = alongY + base[x];
        const std::array<float, 4>& b = weight[x];
        float sum = 0;
        sum += p[0] * b[0];
        sum += p[1] * b[1];
        sum += p[2] * b[2];
        sum += p[3] * b[3];
        line[x] = sum;
      }
    }
  }

 private:
  // Each index of an axis: the first of the four control points it weighs, and their weights.
  struct Axis {
    std::vector<unsigned> base;
    std::vector<std::array<float, 4>> weight;
  };

  // The collapse of the lattice along an axis at index k: count rows of the lower axes, each the
  // sum of the four rows at the index's control points (stride count apart) times their weights.
  static void collapse(const float* lattice, int64_t count, const Axis& axis, int k, float* out) {
    const float* first = lattice + int64_t(axis.base[size_t(k)]) * count;
    const std::array<float, 4>& b = axis.weight[size_t(k)];
    for (int64_t i = 0; i < count; ++i) {
      float sum = 0;
      for (int j = 0; j < 4; ++j) sum += first[i + j * count] * b[size_t(j)];
      out[i] = sum;
    }
  }

  bool own(const Lattice* lattice, unsigned order, const DIM3D& dims, const SPC* spc) {
    if (!lattice || order != 3) return false;
    const auto region = lattice->GetLargestPossibleRegion();
    const int size[3] = {dims.w, dims.h, dims.d};
    const double spacing[3] = {spc ? spc->x : 1.0, spc ? spc->y : 1.0, spc ? spc->z : 1.0};
    auto kernel = itk::BSplineKernelFunction<3>::New();
    for (int a = 0; a < 3; ++a) {
      if (region.GetIndex()[a] != 0 || region.GetSize()[a] < order + 1 || size[a] < 2) return false;
      points_[a] = int(region.GetSize()[a]);
      // The filter's parametric position of index k: spans * k / (size - 1), moved inside the
      // last span by its epsilon.
      using Real = float;
      const unsigned spans = unsigned(points_[a]) - order;
      const Real r = static_cast<Real>(spans) / (static_cast<Real>(size[a] - 1) * spacing[a]);
      const Real epsilon = static_cast<Real>(r * spacing[a] * static_cast<Real>(1e-3));
      Axis& axis = axes_[a];
      axis.base.resize(size_t(size[a]));
      axis.weight.resize(size_t(size[a]));
      for (int k = 0; k < size[a]; ++k) {
        Real u = static_cast<Real>(spans) * static_cast<Real>(k) / static_cast<Real>(size[a] - 1);
        if (std::abs(u - static_cast<Real>(spans)) <= epsilon) u = static_cast<Real>(spans) - epsilon;
        if (u < Real(0) && std::abs(u) <= epsilon) u = Real(0);
        if (u < Real(0) || u >= static_cast<Real>(spans)) return false;
        axis.base[size_t(k)] = static_cast<unsigned>(u);
        for (unsigned j = 0; j <= order; ++j) {
          const itk::IndexValueType index = static_cast<unsigned>(u) + j;
          const Real v = u - index + 0.5 * static_cast<Real>(order - 1);
          axis.weight[size_t(k)][j] = static_cast<Real>(kernel->Evaluate(v));
        }
      }
    }
    const auto* values = lattice->GetBufferPointer();
    phi_.resize(size_t(points_[0]) * points_[1] * points_[2]);
    for (size_t i = 0; i < phi_.size(); ++i) phi_[i] = values[i][0];
    return true;
  }

  // ITK's own evaluation of the whole grid, in bands of slices: the bar moves over 90..93 % and
  // Esc is seen between the bands. Null when stopped or failed (reported).
  static LogField::Pointer wholeField(Correcter* n4, const DIM3D& dims, const SPC* spc, bool show) {
    using Bspliner = itk::BSplineControlPointImageFilter<Lattice, LogField>;
    auto bspliner = Bspliner::New();
    bspliner->SetInput(n4->GetLogBiasFieldControlPointLattice());
    bspliner->SetSplineOrder(n4->GetSplineOrder());
    {
      auto grid = FloatImage::New();  // the grid the field is laid on, no voxels
      setGrid(grid.GetPointer(), dims, spc);
      bspliner->SetSize(grid->GetLargestPossibleRegion().GetSize());
      bspliner->SetOrigin(grid->GetOrigin());
      bspliner->SetDirection(grid->GetDirection());
      bspliner->SetSpacing(grid->GetSpacing());
    }
    runInBands(bspliner);
    if (!update(bspliner, L"VA_N4BiasCorrection", show, 90, 93)) return nullptr;
    LogField::Pointer field = bspliner->GetOutput();
    field->DisconnectPipeline();
    return field;
  }

  int w_ = 0, h_ = 0;
  int points_[3] = {0, 0, 0};
  Axis axes_[3];
  std::vector<float> phi_;  // the control points' values, x fastest
  LogField::Pointer image_;
};

// Slice z of time point k of a real 64-bit frame (its lines are whole doubles without padding).
double* realSlice(FRAME* frame, int z, int k) { return reinterpret_cast<double*>(twk::frameLine(frame, 0, z, k)); }

// Writes the exponential of the log field into slice after slice of time point k of out (the bar
// over 90..95 %) and sums the fitted voxels of time point t before and after their division by it:
// the factor of the field that keeps their mean (sums per slice, added in slice order: the same
// total on any number of threads). False when stopped or a slice does not read.
bool writeFieldAndScale(twk::ProgressGuard& progress, const FRAME* frame, int t, const FittedVoxels& fitted,
                        const LogFieldSlices& logField, FRAME* out, int k, ThreadSlices& buffers, double* scale) {
  const int w = frame->dim.w, h = frame->dim.h, d = frame->dim.d;
  const int64_t plane = int64_t(w) * h;
  std::vector<double> sliceIn(size_t(d), 0.0), sliceOut(size_t(d), 0.0);
  const bool written = inBandsOfSlices(progress, allSlices(d), 90, 95, buffers, [&](int z, SliceBuffers& b) {
    if (!readInto(frame, t, z, b)) return false;
    b.logField.resize(size_t(plane));
    logField.slice(z, b.logField.data(), b.scratch);
    double* e = realSlice(out, z, k);
    double in = 0, divided = 0;
    for (int64_t y = 0, i = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x, ++i) {
        e[i] = std::exp(double(b.logField[size_t(i)]));
        const double v = b.v[size_t(i)];
        if (fitted(x, y, z, v, b.ok[size_t(i)])) in += v, divided += v / e[i];
      }
    sliceIn[size_t(z)] = in;
    sliceOut[size_t(z)] = divided;
    return true;
  });
  if (!written) return false;
  double sumIn = 0, sumOut = 0;
  for (int z = 0; z < d; ++z) sumIn += sliceIn[size_t(z)], sumOut += sliceOut[size_t(z)];
  *scale = sumOut > 0 ? sumOut / sumIn : 1.0;
  return true;
}

// Maps every voxel of time point k of out, slice by slice in bands with the bar over from..to:
// out = value(out, v, defined) with v read from time point readK of the frame (none when readK <
// 0). False when stopped or a slice does not read.
template <class Value>
bool mapSlices(twk::ProgressGuard& progress, const FRAME* frame, FRAME* out, int k, int readK, int64_t from,
               int64_t to, ThreadSlices& buffers, Value value) {
  const int64_t plane = int64_t(frame->dim.w) * frame->dim.h;
  return inBandsOfSlices(progress, allSlices(frame->dim.d), from, to, buffers, [&](int z, SliceBuffers& b) {
    if (readK >= 0 && !readInto(frame, readK, z, b)) return false;
    double* o = realSlice(out, z, k);
    if (readK < 0)
      for (int64_t i = 0; i < plane; ++i) o[i] = value(o[i], 0.0, true);
    else
      for (int64_t i = 0; i < plane; ++i) o[i] = value(o[i], b.v[size_t(i)], b.ok[size_t(i)] != 0);
    return true;
  });
}

}  // namespace

FRAME* VA_N4BiasCorrection(const VA_N4PARAM* record, const FRAME* frame, const SPC* spc, int t, const FRAME* mask,
                           FRAME** fieldOut, bool show) {
  if (fieldOut) *fieldOut = nullptr;
  if (const wchar_t* why = refusal(record, frame, t, mask)) {
    report(why, show);
    return nullptr;
  }
  capThreads();
  twk::ProgressGuard progress(L"N4 bias field correction", show);
  // The volume is read slice by slice and never held whole: the fit's shrunk float copy and mask
  // are filled from the slices they sample, and the result is written slice by slice from the
  // frame and the float log field.
  const int w = frame->dim.w, h = frame->dim.h, d = frame->dim.d;
  const DIM3D dims{w, h, d, 1};
  const int size[3] = {w, h, d};
  int factors[3];
  shrinkFactors(size, factors);
  ShrunkGrid shrunk;
  try {
    shrunk = shrunkGrid(dims, spc, factors);
  } catch (const std::bad_alloc&) {
    report(L"Not enough memory", show);
    return nullptr;
  } catch (const itk::ExceptionObject& e) {
    report(CString(e.GetDescription()), show);
    return nullptr;
  }
  const FittedVoxels fitted{record, mask};
  ThreadSlices buffers;
  switch (fillShrunkCopy(progress, frame, t, record, fitted, &shrunk, buffers)) {
    case Fill::Done: break;
    case Fill::Stopped: return nullptr;
    case Fill::Unreadable: report(L"Invalid time point", show); return nullptr;
    case Fill::TooFew: report(L"Too few voxels above the air threshold", show); return nullptr;
  }

  Correcter::Pointer n4 = fitLogField(record, shrunk, size, spc, show);
  if (!n4) return nullptr;
  shrunk = ShrunkGrid();
  LogFieldSlices logField;
  if (!logField.prepare(n4, dims, spc, show)) return nullptr;
  n4 = nullptr;

  // The field (exp of the log field times the scale) is kept in a frame of its own when it is
  // asked for or divides several time points; else the corrected volume's voxels hold it until
  // each is divided by it.
  const bool fieldFrameNeeded = fieldOut || record->outputBiasField || frame->dim.t > 1;
  FramePtr fieldFrame, result;
  // Every voxel of both is written before it is read: they may take a freed frame's memory.
  fieldFrame.reset(fieldFrameNeeded ? PR_FrameCreateUnfilled(FRM_REAL, 64, dims) : nullptr);
  result.reset(record->outputBiasField && !fieldOut ? nullptr : PR_FrameCreateUnfilled(FRM_REAL, 64, frame->dim));
  if ((fieldFrameNeeded && !fieldFrame) || (!result && !(record->outputBiasField && !fieldOut))) {
    report(L"Not enough memory", show);
    return nullptr;
  }
  double scale = 1;
  FRAME* exponentials = fieldFrameNeeded ? fieldFrame.get() : result.get();
  if (!writeFieldAndScale(progress, frame, t, fitted, logField, exponentials, 0, buffers, &scale)) return nullptr;

  if (!fieldFrameNeeded) {
    // v / (exp(log field) * scale), each voxel's exponential read from where the result goes.
    if (!mapSlices(progress, frame, result.get(), 0, 0, 95, 99, buffers,
                   [scale](double e, double v, bool valid) { return valid ? v / (e * scale) : VOID_VALUE; }))
      return nullptr;
    return result.release();
  }
  if (!mapSlices(progress, frame, fieldFrame.get(), 0, -1, 95, 97, buffers,
                 [scale](double e, double, bool) { return e * scale; }))
    return nullptr;
  if (record->outputBiasField && !fieldOut) return fieldFrame.release();
  if (record->outputBiasField) {
    FRAME* copy = VA_VolClone(fieldFrame.get());
    *fieldOut = fieldFrame.release();
    return copy;
  }
  const FRAME* field = fieldFrame.get();
  const int64_t times = frame->dim.t, plane = int64_t(dims.w) * dims.h;
  for (int k = 0; k < frame->dim.t; ++k) {
    const int64_t from = 95 + 4 * k / times, to = 95 + 4 * (k + 1) / times;
    if (!inBandsOfSlices(progress, allSlices(dims.d), from, std::max(from, to), buffers, [&](int z, SliceBuffers& b) {
          if (!readInto(frame, k, z, b)) return false;
          const double* f = reinterpret_cast<const double*>(twk::frameLine(field, 0, z, 0));
          double* o = realSlice(result.get(), z, k);
          for (int64_t i = 0; i < plane; ++i) o[i] = b.ok[size_t(i)] ? b.v[size_t(i)] / f[i] : VOID_VALUE;
          return true;
        }))
      return nullptr;
  }
  // The field goes to the caller with the corrected volume only.
  if (fieldOut) *fieldOut = fieldFrame.release();
  return result.release();
}

FRAME* VA_VolN4(const CVol* vol, const VA_N4PARAM* record, int t, const FRAME* mask, FRAME** field, bool show) {
  return vol && vol->frame ? VA_N4BiasCorrection(record, vol->frame, vol->Spc(), vol->effT(t), mask, field, show)
                           : nullptr;
}
