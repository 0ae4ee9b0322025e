// N4 bias-field correction on ITK: the fit on a shrunk copy, the field at full size from the
// fitted B-spline control points.
#include <itkBSplineControlPointImageFilter.h>
#include <itkN4BiasFieldCorrectionImageFilter.h>
#include <itkShrinkImageFilter.h>

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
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

void report(const CString& text, bool show) {
  if (show) twk::showNamedError(L"VA_N4BiasCorrection", text);
}

// Calls body(z, values, defined) for every slice of time point t, slices in parallel; false when a
// slice does not read.
template <class Body>
bool forEachSlice(const FRAME* frame, int t, int d, int64_t plane, Body body) {
  std::atomic<bool> readable{true};
  tbb::parallel_for(0, d, [&](int z) {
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

}  // namespace

FRAME* VA_N4BiasCorrection(const VA_N4PARAM* record, const FRAME* frame, const SPC* spc, int t, const FRAME* mask,
                           FRAME** fieldOut, bool show) {
  if (fieldOut) *fieldOut = nullptr;
  if (!record || !frame || !frame->data || (frame->type != FRM_INT && frame->type != FRM_REAL)) {
    report(L"Integer or Real volume is required", show);
    return nullptr;
  }
  if (record->iterations < 1 || !(record->splineDistance > 0) || !(record->fwhm > 0) || !(record->noise > 0)) {
    report(L"Invalid parameters", show);
    return nullptr;
  }
  if (frame->dim.d < 4) {
    report(L"A volume of at least 4 slices is required", show);
    return nullptr;
  }
  if (mask && (mask->type != FRM_ROI || mask->dim.w != frame->dim.w || mask->dim.h != frame->dim.h ||
               mask->dim.d != frame->dim.d)) {
    report(L"The mask does not match the volume", show);
    return nullptr;
  }
  if (t < 0 || t >= frame->dim.t) {
    report(L"Invalid time point", show);
    return nullptr;
  }
  // The volume is read slice by slice and never held as doubles: the fit needs a float copy (freed
  // once shrunk), the result is written slice by slice from the frame and the float log field.
  const int w = frame->dim.w, h = frame->dim.h, d = frame->dim.d;
  const int64_t plane = int64_t(w) * h, n = plane * d;
  const DIM3D dims{w, h, d, 1};
  auto image = newImage<float>(dims, spc, false);
  auto fitMask = newImage<uint8_t>(dims, spc, true);
  const itk::ImageBase<3>::PointType origin = image->GetOrigin();
  const itk::ImageBase<3>::SpacingType imageSpacing = image->GetSpacing();
  const itk::ImageBase<3>::DirectionType direction = image->GetDirection();
  const auto fullSize = image->GetLargestPossibleRegion().GetSize();
  uint8_t* inside = fitMask->GetBufferPointer();
  {
    // The fit covers positive defined voxels above the air threshold (N4 works on logarithms).
    float* pixels = image->GetBufferPointer();
    const bool readable = forEachSlice(frame, t, d, plane, [&](int z, const double* v, const uint8_t* ok) {
      for (int64_t i = 0; i < plane; ++i) {
        const bool use = ok[i] && v[i] > 0 && v[i] > record->airThreshold;
        pixels[z * plane + i] = use ? float(v[i]) : 0.0f;
        inside[z * plane + i] = use && (!mask || twk::roiBit(mask, int(i % w), int(i / w), z, 0)) ? 1 : 0;
      }
    });
    if (!readable) {
      report(L"Invalid time point", show);
      return nullptr;
    }
  }
  int64_t count = 0;
  for (int64_t i = 0; i < n; ++i) count += inside[i];
  if (count < 64) {
    report(L"Too few voxels above the air threshold", show);
    return nullptr;
  }

  capThreads();
  twk::ProgressGuard progress(L"N4 bias field correction", show);
  // Shrink by 4, capped so that every axis keeps at least 8 voxels.
  itk::ShrinkImageFilter<FloatImage, FloatImage>::ShrinkFactorsType factors;
  const int size[3] = {w, h, d};
  for (int a = 0; a < 3; ++a) factors[a] = unsigned(std::clamp(size[a] / 8, 1, 4));
  FloatImage::Pointer shrunkImage;
  MaskImage::Pointer shrunkMask;
  {
    auto shrinkImage = itk::ShrinkImageFilter<FloatImage, FloatImage>::New();
    shrinkImage->SetInput(image);
    shrinkImage->SetShrinkFactors(factors);
    auto shrinkMask = itk::ShrinkImageFilter<MaskImage, MaskImage>::New();
    shrinkMask->SetInput(fitMask);
    shrinkMask->SetShrinkFactors(factors);
    if (!update(shrinkImage, L"VA_N4BiasCorrection", show, 1, 2) ||
        !update(shrinkMask, L"VA_N4BiasCorrection", show, 2, 3))
      return nullptr;
    shrunkImage = shrinkImage->GetOutput();
    shrunkImage->DisconnectPipeline();
    shrunkMask = shrinkMask->GetOutput();
    shrunkMask->DisconnectPipeline();
  }
  image = nullptr;  // the full-size float copy is no longer needed

  using Correcter = itk::N4BiasFieldCorrectionImageFilter<FloatImage, MaskImage, FloatImage>;
  auto n4 = Correcter::New();
  n4->SetInput(shrunkImage);
  n4->SetMaskImage(shrunkMask);
  constexpr unsigned kLevels = 4;
  Correcter::VariableSizeArrayType iterations(kLevels);
  iterations.Fill(unsigned(record->iterations));
  n4->SetMaximumNumberOfIterations(iterations);
  n4->SetNumberOfFittingLevels(kLevels);
  n4->SetConvergenceThreshold(1e-6);
  n4->SetBiasFieldFullWidthAtHalfMaximum(record->fwhm);
  n4->SetWienerFilterNoise(record->noise);
  // Knots every spline distance (mm) over the volume's extent at the first level.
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

  // The log field at full size.
  using Bspliner = itk::BSplineControlPointImageFilter<Correcter::BiasFieldControlPointLatticeType,
                                                       Correcter::ScalarImageType>;
  auto bspliner = Bspliner::New();
  bspliner->SetInput(n4->GetLogBiasFieldControlPointLattice());
  bspliner->SetSplineOrder(n4->GetSplineOrder());
  bspliner->SetSize(fullSize);
  bspliner->SetOrigin(origin);
  bspliner->SetDirection(direction);
  bspliner->SetSpacing(imageSpacing);
  if (!update(bspliner, L"VA_N4BiasCorrection", show, 90, 93)) return nullptr;
  n4 = nullptr;
  const auto* logField = bspliner->GetOutput()->GetBufferPointer();
  // The corrected volume keeps the fitted voxels' mean: the field is scaled to do so.
  // Sums per slice in parallel, added in slice order (the same total on any number of threads).
  double sumIn = 0, sumOut = 0;
  {
    if (!progress.Step(0, 1, 93, 95)) return nullptr;
    std::vector<double> sliceIn(size_t(d), 0.0), sliceOut(size_t(d), 0.0);
    const bool readable = forEachSlice(frame, t, d, plane, [&](int z, const double* v, const uint8_t*) {
      double in = 0, out = 0;
      for (int64_t i = 0; i < plane; ++i)
        if (inside[z * plane + i]) in += v[i], out += v[i] / std::exp(double(logField[z * plane + i][0]));
      sliceIn[size_t(z)] = in;
      sliceOut[size_t(z)] = out;
    });
    if (!readable) return nullptr;
    for (int z = 0; z < d; ++z) sumIn += sliceIn[size_t(z)], sumOut += sliceOut[size_t(z)];
  }
  const double scale = sumOut > 0 ? sumOut / sumIn : 1.0;
  auto fieldAt = [&](int64_t i) { return std::exp(double(logField[i][0])) * scale; };

  // Writes time point k of out (of the volume's size) from value(i, v, valid) slice by slice, in
  // bands of slices with the bar moving over from..to between them; false when stopped or failed.
  auto writeSlices = [&](FRAME* out, int k, int readK, int64_t from, int64_t to, auto value) {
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
  };
  FramePtr fieldFrame;
  if (fieldOut || record->outputBiasField) {
    fieldFrame.reset(PR_FrameCreate(FRM_REAL, 64, dims, false));
    if (!fieldFrame) {
      report(L"Not enough memory", show);
      return nullptr;
    }
    if (!writeSlices(fieldFrame.get(), 0, -1, 95, 97, [&](int64_t i, double, bool) { return fieldAt(i); })) {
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
    if (!writeSlices(result.get(), k, k, from, std::max(from, to),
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
