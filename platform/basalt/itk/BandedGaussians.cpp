#include "itk/BandedGaussians.h"

#include <itkRecursiveGaussianImageFilter.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>

namespace twk::itkv {

namespace {

using Pass = itk::RecursiveGaussianImageFilter<FloatImage, FloatImage>;

Pass::Pointer newPass(unsigned direction, double sigma, bool firstOrder, bool normalise, bool inPlace) {
  auto pass = Pass::New();
  pass->SetDirection(direction);
  pass->SetSigma(sigma);
  pass->SetOrder(firstOrder ? itk::GaussianOrderEnum::FirstOrder : itk::GaussianOrderEnum::ZeroOrder);
  pass->SetNormalizeAcrossScale(normalise);
  pass->SetInPlace(inPlace);
  pass->ReleaseDataFlagOn();
  runInBands(pass);
  return pass;
}

// The owner's progress over the step (its share of *from .. *from + 1 of steps) follows the
// pass's, and an abort of the owner aborts the pass at its next band.
void follow(itk::ProcessObject* owner, itk::ProcessObject* pass, const double* from, double steps) {
  pass->AddObserver(itk::ProgressEvent(), [owner, pass, from, steps](const itk::EventObject&) {
    owner->UpdateProgress(float((*from + pass->GetProgress()) / steps));
    if (owner->GetAbortGenerateData()) pass->AbortGenerateDataOn();
  });
}

// Runs fn(i0, i1) over 0..n in parallel in bands, the owner's progress moving over from..from + 1
// of steps between them; throws ProcessAborted when the owner was aborted.
template <class Fn>
void inBands(itk::ProcessObject* owner, size_t n, double from, double steps, Fn&& fn) {
  constexpr size_t kBands = 16;
  for (size_t b = 0; b < kBands; ++b) {
    tbb::parallel_for(tbb::blocked_range<size_t>(n * b / kBands, n * (b + 1) / kBands, 16384),
                      [&](const tbb::blocked_range<size_t>& r) { fn(r.begin(), r.end()); });
    owner->UpdateProgress(float((from + double(b + 1) / kBands) / steps));
    if (owner->GetAbortGenerateData()) throw itk::ProcessAborted(__FILE__, __LINE__);
  }
}

}  // namespace

void BandedSmoothingFilter::SetSigmas(const double sigmas[3]) {
  std::copy(sigmas, sigmas + 3, sigmas_);
  this->Modified();
}

void BandedSmoothingFilter::GenerateInputRequestedRegion() {
  Superclass::GenerateInputRequestedRegion();
  if (auto* input = const_cast<FloatImage*>(this->GetInput())) input->SetRequestedRegionToLargestPossibleRegion();
}

void BandedSmoothingFilter::EnlargeOutputRequestedRegion(itk::DataObject* output) {
  output->SetRequestedRegionToLargestPossibleRegion();
}

void BandedSmoothingFilter::GenerateData() {
  const FloatImage* input = this->GetInput();
  const auto size = input->GetRequestedRegion().GetSize();
  for (unsigned k = 0; k < 3; ++k)
    if (size[k] < 4) itkExceptionMacro("A recursive Gaussian needs at least four voxels along every axis");
  // ITK's order: along the last axis into a new image, then in place along x and y; each pass
  // moves the progress over its third.
  static const double thirds[3] = {0, 1, 2};
  auto first = newPass(2, sigmas_[2], false, false, false);
  auto second = newPass(0, sigmas_[0], false, false, true);
  auto third = newPass(1, sigmas_[1], false, false, true);
  first->SetInput(input);
  second->SetInput(first->GetOutput());
  third->SetInput(second->GetOutput());
  follow(this, first, &thirds[0], 3);
  follow(this, second, &thirds[1], 3);
  follow(this, third, &thirds[2], 3);
  third->GraftOutput(this->GetOutput());
  third->Update();
  this->GraftOutput(third->GetOutput());
}

void BandedGradientFilter::GenerateInputRequestedRegion() {
  Superclass::GenerateInputRequestedRegion();
  if (auto* input = const_cast<FloatImage*>(this->GetInput())) input->SetRequestedRegionToLargestPossibleRegion();
}

void BandedGradientFilter::EnlargeOutputRequestedRegion(itk::DataObject* output) {
  output->SetRequestedRegionToLargestPossibleRegion();
}

void BandedGradientFilter::GenerateData() {
  const FloatImage* input = this->GetInput();
  GradientImage* output = this->GetOutput();
  this->AllocateOutputs();
  const auto spacing = input->GetSpacing();
  const double sigma = std::max({spacing[0], spacing[1], spacing[2]});
  // Per axis: the derivative along it, the smoothing along the two others (in increasing order,
  // in place), the copy into the vectors; then the turn by the direction. Thirteen steps.
  constexpr double kSteps = 13;
  double from[3] = {0, 1, 2};
  auto derivative = newPass(0, sigma, true, true, false);
  auto smoothing0 = newPass(1, sigma, false, true, true);
  auto smoothing1 = newPass(2, sigma, false, true, true);
  derivative->SetInput(input);
  smoothing0->SetInput(derivative->GetOutput());
  smoothing1->SetInput(smoothing0->GetOutput());
  follow(this, derivative, &from[0], kSteps);
  follow(this, smoothing0, &from[1], kSteps);
  follow(this, smoothing1, &from[2], kSteps);
  const size_t n = input->GetBufferedRegion().GetNumberOfPixels();
  GradientImage::PixelType* vectors = output->GetBufferPointer();
  for (unsigned axis = 0; axis < 3; ++axis) {
    derivative->SetDirection(axis);
    smoothing0->SetDirection(axis == 0 ? 1 : 0);
    smoothing1->SetDirection(axis == 2 ? 1 : 2);
    for (int k = 0; k < 3; ++k) from[k] = 4 * axis + k;
    smoothing1->UpdateLargestPossibleRegion();
    const float* pass = smoothing1->GetOutput()->GetBufferPointer();
    const double s = spacing[axis];
    // Divided in double and kept in single precision, as ITK's filter writes each component.
    inBands(this, n, 4 * axis + 3, kSteps, [&](size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i) vectors[i][axis] = double(float(double(pass[i]) / s));
    });
    smoothing1->GetOutput()->ReleaseData();
  }
  inBands(this, n, 12, kSteps, [&](size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      const GradientImage::PixelType local = vectors[i];
      output->TransformLocalVectorToPhysicalVector(local, vectors[i]);
    }
  });
}

}  // namespace twk::itkv
