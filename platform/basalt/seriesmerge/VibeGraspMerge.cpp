/*
 * Merges a 3D VIBE signal volume into a 4D GRASP series as a new first time point. The VIBE can be
 * turned by quarter turns about one axis. Both volumes then become float images in patient space,
 * the GRASP as the mean of its first graspFrames time points. A translation found by normalised
 * correlation, limited in length, carries the VIBE onto the GRASP grid. When an ROI is given and
 * flag is 1, the resampled VIBE is scaled to the GRASP's ROI-weighted mean. The result is a clone
 * of the GRASP with one more time point, whose first time point is the scaled VIBE, placed one
 * interval earlier.
 */
#include "seriesmerge/VibeGraspMerge.h"

#include <itkCorrelationImageToImageMetricv4.h>
#include <itkImageRegistrationMethodv4.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkNearestNeighborInterpolateImageFunction.h>
#include <itkRegularStepGradientDescentOptimizerv4.h>
#include <itkResampleImageFilter.h>
#include <itkTranslationTransform.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <memory>
#include <vector>

#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "geometry/ItkGeometry.h"
#include "itk/ItkImageViews.h"
#include "paths/FilePaths.h"
#include "volops/VolumeOperations.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using namespace twk::itkv;

namespace {

// Names the operation in the errors shown by fail and in the ITK updates.
const wchar_t* const kName = L"VA_VibeGraspMerge";

// Integer rotation matrix of quarter turns about axis (right-handed): maps an offset of the source
// grid to the offset it takes in the turned grid.
struct QuarterTurn {
  int m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Each quarter turn maps row a to minus row b and row b to row a. For axis 2, one turn gives
  // rows (0,-1,0), (1,0,0), (0,0,1), which turns +x into +y. Turns are reduced into the range 0 to
  // 3, so -1 acts as 3.
  QuarterTurn(int axis, int turns) {
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;  // the turned plane, a towards b
    for (int q = 0; q < ((turns % 4) + 4) % 4; ++q)
      for (int c = 0; c < 3; ++c) {
        // Both old entries are read before either is written, because the two rows swap.
        const int ra = m[a][c], rb = m[b][c];
        m[a][c] = -rb;
        m[b][c] = ra;
      }
  }
  // |R| applied to a size vector (a permutation).
  template <class T>
  void sizes(const T in[3], T out[3]) const {
    // Every row of |R| has a single 1, so out is a permutation of in. For example, with axis 2 and
    // one turn, sizes (4, 3, 2) become (3, 4, 2).
    for (int r = 0; r < 3; ++r) {
      out[r] = 0;
      for (int c = 0; c < 3; ++c) out[r] += T(std::abs(m[r][c])) * in[c];
    }
  }
};

// Errors are shown only when show is set; the callers return null either way.
void fail(bool show, const CString& why) {
  if (show) twk::showNamedError(kName, why);
}

// The mean of count time points from t0 of an integer or real frame as float pixels on a new image
// of the volume's patient geometry: over the time points where the voxel holds a value, 0 where it
// holds none.
FloatImage::Pointer floatImage(const CVol* vol, const FRAME* frame, int t0, int count) {
  // The image takes the frame's size, which for a turned frame differs from the volume's own size,
  // together with the volume's spacing and patient geometry.
  auto image = newImage<float>(frame->dim, &vol->spc, false);
  setPatientGeometry(image.GetPointer(), vol);
  float* out = image->GetBufferPointer();
  const DIM3D d = frame->dim;
  // Each z writes only its own slice of out, so the slices run in parallel without sharing any
  // output.
  tbb::parallel_for(0, d.d, [&](int z) {
    for (int y = 0; y < d.h; ++y) {
      float* line = out + (int64_t(z) * d.h + y) * d.w;
      for (int x = 0; x < d.w; ++x) {
        double sum = 0;
        int defined = 0;
        for (int t = t0; t < t0 + count; ++t) {
          const double v = twk::voxelValue(frame, x, y, z, t);
          // Void voxels are left out of both the sum and the count: values 10, void and 20 give
          // 15, not 10.
          if (twk::isVoidVoxel(frame, v)) continue;
          sum += v;
          ++defined;
        }
        // A voxel that is void at every time point becomes 0, the same value the resampler uses
        // outside the image.
        line[x] = defined ? float(sum / defined) : 0.0f;
      }
    }
  });
  return image;
}

// The patient geometry of a turned grid: the source's directions, the turned spacing, and the
// origin that keeps the grid's centre where the source's centre was.
void turnedGeometry(FloatImage* turned, const CVol* source, const SPC& turnedSpc) {
  double origin[3], direction[3][3];
  patientFrame(source, origin, direction);
  const DIM3D sd = source->frame->dim;
  // half is the physical distance from the first voxel to the centre along each grid axis: 4
  // voxels at spacing 1 give 1.5.
  const double half[3] = {0.5 * (sd.w - 1) * source->spc.x, 0.5 * (sd.h - 1) * source->spc.y,
                          0.5 * (sd.d - 1) * source->spc.z};
  const auto size = turned->GetLargestPossibleRegion().GetSize();
  const double turnedHalf[3] = {0.5 * (double(size[0]) - 1) * turnedSpc.x, 0.5 * (double(size[1]) - 1) * turnedSpc.y,
                                0.5 * (double(size[2]) - 1) * turnedSpc.z};
  FloatImage::PointType o;
  for (int r = 0; r < 3; ++r) {
    o[r] = origin[r];
    // The centre lies at origin + D half in the source grid and at o + D turnedHalf in the turned
    // grid; equating the two gives o. For example, half 1.5 and turnedHalf 1.0 move the origin 0.5
    // along the first direction.
    for (int c = 0; c < 3; ++c) o[r] += direction[r][c] * (half[c] - turnedHalf[c]);
  }
  turned->SetOrigin(o);
  FloatImage::DirectionType dir;
  // The directions stay those of the source, so the turn appears only in the reordered voxels and
  // spacing.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) dir(r, c) = direction[r][c];
  turned->SetDirection(dir);
  FloatImage::SpacingType s;
  s[0] = turnedSpc.x;
  s[1] = turnedSpc.y;
  s[2] = turnedSpc.z;
  turned->SetSpacing(s);
}

// Resamples an image onto the reference grid through the transform.
template <class TInterpolator>
FloatImage::Pointer resampleOnto(FloatImage* image, const FloatImage* reference, const itk::Transform<double, 3, 3>* transform,
                                 bool show, bool* ok) {
  // The output takes the reference's size, spacing, origin and direction. Points that map outside
  // the input get 0.
  auto resample = itk::ResampleImageFilter<FloatImage, FloatImage>::New();
  resample->SetInput(image);
  resample->SetReferenceImage(reference);
  resample->UseReferenceImageOn();
  resample->SetTransform(transform);
  resample->SetInterpolator(TInterpolator::New());
  resample->SetDefaultPixelValue(0);
  *ok = update(resample, kName, show, 60, 90);
  return *ok ? FloatImage::Pointer(resample->GetOutput()) : nullptr;
}

}  // namespace

// Only time point 0 is copied, so the result has a single time point. outSpc is filled only when
// both spacing pointers are given.
FRAME* VA_VolQuarterTurn(const FRAME* frame, const SPC* spc, int axis, int turns, SPC* outSpc) {
  if (!frame || !frame->data || axis < 0 || axis > 2) return nullptr;
  const QuarterTurn turn(axis, turns);
  const int64_t inDims[3] = {frame->dim.w, frame->dim.h, frame->dim.d};
  int64_t outDims[3];
  turn.sizes(inDims, outDims);
  if (spc && outSpc) {
    const double in[3] = {spc->x, spc->y, spc->z};
    double out[3];
    turn.sizes(in, out);
    *outSpc = SPC{out[0], out[1], out[2]};
  }
  const DIM3D dims{int32_t(outDims[0]), int32_t(outDims[1]), int32_t(outDims[2]), 1};
  FramePtr result(PR_FrameCreate(frame->type, frame->bpv, dims, true));
  if (!result) return nullptr;
  // Doubled offsets from the centre stay integers: d = 2 u - (n - 1); source = R^T turned.
  tbb::parallel_for(int64_t(0), outDims[2], [&](int64_t z) {
    for (int64_t y = 0; y < outDims[1]; ++y)
      for (int64_t x = 0; x < outDims[0]; ++x) {
        const int64_t u[3] = {x, y, z};
        int64_t d[3], source[3];
        for (int r = 0; r < 3; ++r) d[r] = 2 * u[r] - (outDims[r] - 1);
        for (int c = 0; c < 3; ++c) {
          int64_t v = 0;
          for (int r = 0; r < 3; ++r) v += turn.m[r][c] * d[r];
          // Worked example, axis 2 with one turn and a 4 x 3 source: output voxel (0, 0) has
          // doubled offsets (-2, -3). R^T gives (-3, 2), and (-3 + 3) / 2 = 0 and (2 + 2) / 2 = 2,
          // so the voxel takes source voxel (0, 2). v + n - 1 is always even, because the turned
          // size along r equals the source size along c wherever R links the two axes.
          source[c] = (v + inDims[c] - 1) / 2;
        }
        // Each output voxel reads exactly one source voxel, so values are copied without
        // interpolation.
        twk::setVoxelValue(result.get(), x, y, z, 0, twk::voxelValue(frame, source[0], source[1], source[2], 0));
      }
  });
  return result.release();
}

CVol* VA_VibeGraspMerge(const VA_VIBEGRASPPARMS* parms, const void* reserved, const CVol* vibe, const CVol* roi,
                        const CVol* grasp, bool show) {
  // reserved must be null, and both signal volumes need frames; the ROI is optional.
  if (!parms || reserved || !vibe || !vibe->frame || !grasp || !grasp->frame) {
    fail(show, L"Invalid arguments");
    return nullptr;
  }
  if (vibe->IsROI() || vibe->T() != 1) {
    fail(show, L"VIBE volume should be a 3D signal volume");
    return nullptr;
  }
  const int T = grasp->T();
  if (grasp->IsROI() || T < 2) {
    fail(show, L"GRASP series should be a 4D signal volume");
    return nullptr;
  }
  if (roi && (!roi->IsROI() || roi->W() != vibe->W() || roi->H() != vibe->H() || roi->D() != vibe->D())) {
    fail(show, L"Normalization ROI does not match the VIBE volume");
    return nullptr;
  }
  if (parms->graspFrames < 1 || parms->graspFrames > T) {
    fail(show, FmtStr(L"Number of GRASP frames to average should be between 1 and %d", T));
    return nullptr;
  }
  // A NaN or infinite limit is refused. A limit of 0 means no registration.
  if (!std::isfinite(parms->maxTranslation) || parms->maxTranslation < 0) {
    fail(show, L"Alignment max translation should not be negative");
    return nullptr;
  }
  int turns = 0;
  // An axis outside 0 to 2 turns nothing and leaves the rotation unchecked.
  const bool turning = parms->axis >= 0 && parms->axis <= 2;
  if (turning) {
    const double quarters = parms->rotation / 90.0;
    // Angles are accepted within 1e-9 of a whole number of quarters: 270 gives 3 quarters, while
    // 45 is refused.
    if (!std::isfinite(quarters) || std::fabs(quarters - std::round(quarters)) > 1e-9) {
      fail(show, L"Rotation should be a multiple of 90 degrees");
      return nullptr;
    }
    // fmod keeps the sign: 450 gives 1, and -90 gives -1, which QuarterTurn treats as 3.
    turns = int(std::fmod(std::round(quarters), 4.0));
  }
  capThreads();

  // Target and turned VIBE in patient space.
  const FloatImage::Pointer target = floatImage(grasp, grasp->frame, 0, parms->graspFrames);
  FramePtr turnedOwner;
  SPC turnedSpc = vibe->spc;
  if (turning) {
    turnedOwner.reset(VA_VolQuarterTurn(vibe->frame, &vibe->spc, parms->axis, turns, &turnedSpc));
    if (!turnedOwner) {
      fail(show, L"Not enough memory");
      return nullptr;
    }
  }
  const FRAME* turnedFrame = turnedOwner.get();
  FloatImage::Pointer moving = floatImage(vibe, turnedFrame ? turnedFrame : vibe->frame, 0, 1);
  if (turnedFrame) {
    FloatImage::RegionType region;
    region.SetSize(0, itk::SizeValueType(turnedFrame->dim.w));
    region.SetSize(1, itk::SizeValueType(turnedFrame->dim.h));
    region.SetSize(2, itk::SizeValueType(turnedFrame->dim.d));
    moving->SetRegions(region);
    // The geometry that floatImage gave from the VIBE is replaced by the turned geometry, centred
    // where the VIBE was.
    turnedGeometry(moving.GetPointer(), vibe, turnedSpc);
  }

  // Translation by normalised correlation, within the maximum.
  using Transform = itk::TranslationTransform<double, 3>;
  Transform::Pointer transform = Transform::New();
  // The transform stays the identity when maxTranslation is 0, so the VIBE is only resampled.
  transform->SetIdentity();
  const twk::ProgressGuard progress(L"Merge VIBE and GRASP", show);
  if (parms->maxTranslation > 0) {
    using Registration = itk::ImageRegistrationMethodv4<FloatImage, FloatImage, Transform>;
    auto metric = itk::CorrelationImageToImageMetricv4<FloatImage, FloatImage>::New();
    auto optimizer = itk::RegularStepGradientDescentOptimizerv4<double>::New();
    // The initial step is min(4, maxTranslation): 1.5 for a limit of 1.5, and 4 for a limit of 10.
    optimizer->SetLearningRate(std::fmin(4.0, parms->maxTranslation));
    optimizer->SetMinimumStepLength(0.005);
    optimizer->SetRelaxationFactor(0.5);
    optimizer->SetNumberOfIterations(300);
    optimizer->SetReturnBestParametersAndValue(true);
    auto registration = Registration::New();
    registration->SetFixedImage(target);
    registration->SetMovingImage(moving);
    registration->SetMetric(metric);
    registration->SetOptimizer(optimizer);
    registration->SetInitialTransform(transform);
    // In place, the registration updates transform itself, so its parameters can be read below.
    registration->InPlaceOn();
    Registration::ShrinkFactorsArrayType shrink(3);
    Registration::SmoothingSigmasArrayType sigmas(3);
    // There are three levels: images shrunk by 4 and smoothed with sigma 2 voxels, then shrunk by
    // 2 with sigma 1, then full size and unsmoothed. Coarse shifts are therefore found before fine
    // ones.
    shrink[0] = 4, shrink[1] = 2, shrink[2] = 1;
    sigmas[0] = 2, sigmas[1] = 1, sigmas[2] = 0;
    registration->SetNumberOfLevels(3);
    registration->SetShrinkFactorsPerLevel(shrink);
    registration->SetSmoothingSigmasPerLevel(sigmas);
    registration->SetSmoothingSigmasAreSpecifiedInPhysicalUnits(false);
    if (!update(registration, kName, show, 1, 60)) return nullptr;
    Transform::ParametersType p = transform->GetParameters();
    const double length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    // A longer translation is scaled back to the length of the limit, keeping its direction: (3,
    // 4, 0) with limit 2 becomes (1.2, 1.6, 0).
    if (length > parms->maxTranslation) {
      for (int c = 0; c < 3; ++c) p[c] *= parms->maxTranslation / length;
      transform->SetParameters(p);
    }
  }

  bool ok = false;
  FloatImage::Pointer resampled =
      resampleOnto<itk::LinearInterpolateImageFunction<FloatImage, double>>(moving, target, transform, show, &ok);
  if (!ok) return nullptr;

  // Scaling on the GRASP grid, where the result lives: the ROI carried there through the same
  // translation (linear interpolation of its 0/1 mask gives each voxel its share of the ROI) weighs
  // the resampled VIBE and the target, and the VIBE is scaled to the target's weighted mean.
  double scale = 1.0;
  if (parms->flag == 1 && roi) {
    // The ROI is turned exactly like the VIBE, so its mask lines up with the moving image. No
    // spacing is needed, since the geometry is taken from moving.
    FramePtr turnedRoi(turning ? VA_VolQuarterTurn(roi->frame, &roi->spc, parms->axis, turns, nullptr) : nullptr);
    FloatImage::Pointer roiImage = floatImage(vibe, turnedRoi ? turnedRoi.get() : roi->frame, 0, 1);
    turnedRoi.reset();
    roiImage->SetRegions(moving->GetLargestPossibleRegion());
    // Giving the mask the moving image's region and information puts it on the same grid and
    // patient geometry as the turned VIBE.
    roiImage->CopyInformation(moving);
    FloatImage::Pointer weights =
        resampleOnto<itk::LinearInterpolateImageFunction<FloatImage, double>>(roiImage, target, transform, show, &ok);
    if (!ok) return nullptr;
    const float* w = weights->GetBufferPointer();
    const float* t = target->GetBufferPointer();
    const float* v = resampled->GetBufferPointer();
    // The voxel count of one GRASP time point, which is the size of all three buffers, since they
    // share the target grid.
    const int64_t n = int64_t(grasp->W()) * grasp->H() * grasp->D();
    double targetSum = 0, vibeSum = 0;
    for (int64_t i = 0; i < n; ++i) {
      targetSum += double(w[i]) * t[i];
      vibeSum += double(w[i]) * v[i];
    }
    // For example, weighted sums of 300 for the target and 150 for the VIBE give scale 2. A zero
    // VIBE sum or a non-finite ratio keeps the scale at 1.
    if (vibeSum != 0 && std::isfinite(targetSum / vibeSum)) scale = targetSum / vibeSum;
  }

  // The GRASP series with its first time point repeated, which the VIBE then replaces.
  std::vector<int32_t> times(size_t(T) + 2);
  // times holds T + 1 followed by T + 1 time indices: 0 first, then 0 to T - 1. For T = 3 it is
  // {4, 0, 0, 1, 2}.
  times[0] = T + 1;
  times[1] = 0;
  for (int t = 0; t < T; ++t) times[size_t(t) + 2] = t;
  CVol* merged = VA_VolCloneByCrop(grasp, nullptr, times.data(), true, false);
  if (!merged) {
    fail(show, L"Not enough memory");
    return nullptr;
  }
  // The resampled image lies on the GRASP grid, so its buffer is indexed by the same x, y, z as
  // the merged frame.
  const float* values = resampled->GetBufferPointer();
  FRAME* out = merged->frame;
  tbb::parallel_for(0, out->dim.d, [&](int z) {
    for (int y = 0; y < out->dim.h; ++y)
      for (int x = 0; x < out->dim.w; ++x)
        twk::setVoxelValue(out, x, y, z, 0, scale * values[(int64_t(z) * out->dim.h + y) * out->dim.w + x]);
  });
  if (merged->dyn && T >= 2) {
    const double interval = grasp->dyn[1].time - grasp->dyn[0].time;
    // The first time point moves back by the first GRASP interval, so times 0 and 5 make it start
    // at -5; its end moves by the same amount.
    merged->dyn[0].time -= interval;
    merged->dyn[0].timeEnd -= interval;
  }
  merged->name = PR_AddFileNameSfx(grasp->name, L"_VIBE");
  return merged;
}
