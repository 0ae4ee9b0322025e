// N4 bias-field correction on ITK: the fit on a shrunk copy read straight from the frame, the
// field at full size from the fitted B-spline control points, evaluated in bands of slices.
#include <itkBSplineControlPointImageFilter.h>
#include <itkN4BiasFieldCorrectionImageFilter.h>
#include <itkShrinkImageFilter.h>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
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

// Calls body(z, values, defined) for the slices z0..z1-1 of time point t, slices in parallel;
// false when a slice does not read.
template <class Body>
bool forEachSlice(const FRAME* frame, int t, int z0, int z1, int64_t plane, Body body) {
  std::atomic<bool> readable{true};
  tbb::parallel_for(z0, z1, [&](int z) {
    std::vector<double> v(static_cast<size_t>(plane));
    std::vector<uint8_t> ok(static_cast<size_t>(plane));
    if (!readSlice(frame, t, z, v.data(), ok.data())) {
      readable = false;
      return;
    }
    body(z, v.data(), ok.data());
  });
  return readable;
}

// Slices per band of a pass over d slices that reports between bands: a whole multiple of the
// threads (no band leaves threads idle at its end), at most about 32 bands.
int slicesPerBand(int d) {
  const int threads = std::max(1, tbb::this_task_arena::max_concurrency());
  return threads * std::max(1, d / (32 * threads));
}

// forEachSlice over all d slices in bands, the bar moving over from..to between them. False when
// stopped or when a slice does not read (*unreadable set then).
template <class Body>
bool forEachSliceInBands(twk::ProgressGuard& progress, const FRAME* frame, int t, int d, int64_t plane, int64_t from,
                         int64_t to, bool* unreadable, Body body) {
  const int per = slicesPerBand(d);
  for (int z0 = 0; z0 < d; z0 += per) {
    if (!progress.Step(z0, d, from, to)) return false;
    if (!forEachSlice(frame, t, z0, std::min(d, z0 + per), plane, body)) {
      *unreadable = true;
      return false;
    }
  }
  return progress.Step(d, d, from, to);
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
// over 0..3 %, and counts the fitted voxels of the whole volume (at least 64 are needed).
Fill fillShrunkCopy(twk::ProgressGuard& progress, const FRAME* frame, int t, const VA_N4PARAM* record,
                    const FittedVoxels& fitted, ShrunkGrid* shrunk) {
  const int w = frame->dim.w, h = frame->dim.h, d = frame->dim.d;
  const int64_t plane = int64_t(w) * h;
  float* pixels = shrunk->image->GetBufferPointer();
  uint8_t* inside = shrunk->mask->GetBufferPointer();
  const int sw = shrunk->size[0], sh = shrunk->size[1];
  std::vector<int64_t> sliceCounts(size_t(d), 0);
  bool unreadable = false;
  const bool read = forEachSliceInBands(progress, frame, t, d, plane, 0, 3, &unreadable,
                                        [&](int z, const double* v, const uint8_t* ok) {
    int64_t count = 0;
    for (int64_t y = 0, i = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x, ++i) count += fitted(x, y, z, v[i], ok[i]) ? 1 : 0;
    sliceCounts[size_t(z)] = count;
    const int64_t zs = z - shrunk->offset[2];
    if (zs < 0 || zs % shrunk->factor[2] != 0 || zs / shrunk->factor[2] >= shrunk->size[2]) return;
    const int64_t base = zs / shrunk->factor[2] * int64_t(sw) * sh;
    for (int ys = 0; ys < sh; ++ys) {
      const int64_t y = ys * int64_t(shrunk->factor[1]) + shrunk->offset[1];
      for (int xs = 0; xs < sw; ++xs) {
        const int64_t x = xs * int64_t(shrunk->factor[0]) + shrunk->offset[0], i = y * w + x;
        // The float copy holds every positive defined voxel above the threshold; the mask
        // limits the fit.
        const bool use = ok[i] && v[i] > 0 && v[i] > record->airThreshold;
        pixels[base + int64_t(ys) * sw + xs] = use ? float(v[i]) : 0.0f;
        inside[base + int64_t(ys) * sw + xs] = fitted(x, y, z, v[i], ok[i]) ? 1 : 0;
      }
    }
  });
  if (!read) return unreadable ? Fill::Unreadable : Fill::Stopped;
  int64_t count = 0;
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

// The log field at full size from the fitted control points, evaluated in bands of slices (the
// bar over 90..93 %): ITK's own run of the evaluation reports only when it ends, here the bar
// moves and Esc is seen between the bands. Null when stopped or failed (reported).
LogField::Pointer fullSizeLogField(Correcter* n4, const DIM3D& dims, const SPC* spc, bool show) {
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

// The factor of the field that keeps the fitted voxels' mean in the corrected volume (the bar over
// 93..95 %); sums per slice in parallel, added in slice order (the same total on any number of
// threads). False when stopped or a slice does not read.
bool meanKeepingScale(twk::ProgressGuard& progress, const FRAME* frame, int t, const FittedVoxels& fitted,
                      const LogField::PixelType* logField, double* scale) {
  const int w = frame->dim.w, h = frame->dim.h, d = frame->dim.d;
  const int64_t plane = int64_t(w) * h;
  std::vector<double> sliceIn(size_t(d), 0.0), sliceOut(size_t(d), 0.0);
  bool unreadable = false;
  const bool summed = forEachSliceInBands(progress, frame, t, d, plane, 93, 95, &unreadable,
                                          [&](int z, const double* v, const uint8_t* ok) {
    double in = 0, out = 0;
    for (int64_t y = 0, i = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x, ++i)
        if (fitted(x, y, z, v[i], ok[i])) in += v[i], out += v[i] / std::exp(double(logField[z * plane + i][0]));
    sliceIn[size_t(z)] = in;
    sliceOut[size_t(z)] = out;
  });
  if (!summed) return false;
  double sumIn = 0, sumOut = 0;
  for (int z = 0; z < d; ++z) sumIn += sliceIn[size_t(z)], sumOut += sliceOut[size_t(z)];
  *scale = sumOut > 0 ? sumOut / sumIn : 1.0;
  return true;
}

// Writes time point k of out (of the volume's size) from value(i, v, valid) slice by slice, v read
// from time point readK of the frame (none when readK < 0), in bands of slices with the bar moving
// over from..to between them; false when stopped or failed.
template <class Value>
bool writeSlices(twk::ProgressGuard& progress, const FRAME* frame, FRAME* out, int k, int readK, int64_t from,
                 int64_t to, Value value) {
  const int w = frame->dim.w, h = frame->dim.h, d = frame->dim.d;
  const int64_t plane = int64_t(w) * h;
  std::atomic<bool> ok{true};
  constexpr int kBands = 16;
  for (int band = 0; band < kBands && ok; ++band) {
    if (!progress.Step(band, kBands, from, to)) return false;
    tbb::parallel_for(d * band / kBands, d * (band + 1) / kBands, [&](int z) {
      std::vector<double> v(static_cast<size_t>(plane));
      std::vector<uint8_t> valid(static_cast<size_t>(plane), 1);
      if (readK >= 0 && !readSlice(frame, readK, z, v.data(), valid.data())) {
        ok = false;
        return;
      }
      for (int64_t i = 0; i < plane; ++i) v[size_t(i)] = value(z * plane + i, v[size_t(i)], valid[size_t(i)] != 0);
      const RECT3D box{0, 0, z, w - 1, h - 1, z};
      if (!VA_VolSetBox(out, k, &box, v.data(), 64)) ok = false;
    });
  }
  return ok.load();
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
  switch (fillShrunkCopy(progress, frame, t, record, fitted, &shrunk)) {
    case Fill::Done: break;
    case Fill::Stopped: return nullptr;
    case Fill::Unreadable: report(L"Invalid time point", show); return nullptr;
    case Fill::TooFew: report(L"Too few voxels above the air threshold", show); return nullptr;
  }

  Correcter::Pointer n4 = fitLogField(record, shrunk, size, spc, show);
  if (!n4) return nullptr;
  shrunk = ShrunkGrid();
  const LogField::Pointer logImage = fullSizeLogField(n4, dims, spc, show);
  if (!logImage) return nullptr;
  n4 = nullptr;
  const auto* logField = logImage->GetBufferPointer();
  double scale = 1;
  if (!meanKeepingScale(progress, frame, t, fitted, logField, &scale)) return nullptr;
  auto fieldAt = [&](int64_t i) { return std::exp(double(logField[i][0])) * scale; };

  FramePtr fieldFrame;
  if (fieldOut || record->outputBiasField) {
    fieldFrame.reset(PR_FrameCreate(FRM_REAL, 64, dims, false));
    if (!fieldFrame) {
      report(L"Not enough memory", show);
      return nullptr;
    }
    if (!writeSlices(progress, frame, fieldFrame.get(), 0, -1, 95, 97, [&](int64_t i, double, bool) { return fieldAt(i); })) {
      if (!progress.Stopped()) report(L"Not enough memory", show);
      return nullptr;
    }
    if (record->outputBiasField && !fieldOut) return fieldFrame.release();
    if (record->outputBiasField) {
      FRAME* copy = VA_VolClone(fieldFrame.get());
      *fieldOut = fieldFrame.release();
      return copy;
    }
  }
  FramePtr result(PR_FrameCreate(FRM_REAL, 64, frame->dim, false));
  if (!result) {
    report(L"Not enough memory", show);
    return nullptr;
  }
  const int64_t times = frame->dim.t;
  for (int k = 0; k < frame->dim.t; ++k) {
    const int64_t from = 95 + 4 * k / times, to = 95 + 4 * (k + 1) / times;
    if (!writeSlices(progress, frame, result.get(), k, k, from, std::max(from, to),
                     [&](int64_t i, double v, bool valid) { return valid ? v / fieldAt(i) : VOID_VALUE; }))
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
