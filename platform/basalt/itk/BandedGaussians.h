#pragma once
// ITK's recursive-Gaussian smoothing and gradient filters rebuilt from the same recursive passes,
// run in the same order with the same roundings, so their values are the same to the bit, each
// pass run in bands of slices (runInBands) that report and see an abort between them. ITK's own
// composite filters report only at the ends of their passes and copy their gradient components on
// one thread: seconds without a report on a large volume. Includes ITK: .cpp files only.

#include <itkCovariantVector.h>
#include <itkImageToImageFilter.h>

#include "itk/ItkImageViews.h"

namespace twk::itkv {

// SmoothingRecursiveGaussianImageFilter<FloatImage, FloatImage> with a sigma (mm) per axis and no
// normalisation across scale: the pass along z first, then x, then y, each in bands.
class BandedSmoothingFilter : public itk::ImageToImageFilter<FloatImage, FloatImage> {
 public:
  ITK_DISALLOW_COPY_AND_MOVE(BandedSmoothingFilter);
  using Self = BandedSmoothingFilter;
  using Superclass = itk::ImageToImageFilter<FloatImage, FloatImage>;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  itkTypeMacro(BandedSmoothingFilter, ImageToImageFilter);

  void SetSigmas(const double sigmas[3]);

 protected:
  BandedSmoothingFilter() = default;
  ~BandedSmoothingFilter() override = default;
  void GenerateInputRequestedRegion() override;
  void EnlargeOutputRequestedRegion(itk::DataObject* output) override;
  void GenerateData() override;

 private:
  double sigmas_[3] = {1, 1, 1};
};

// The image gradient of the v4 image metrics: GradientRecursiveGaussianImageFilter<FloatImage,
// GradientImage> as they configure it (sigma the largest spacing, normalised across scale, turned
// by the image's direction). Set as a metric's gradient filter, it replaces the default one.
using GradientImage = itk::Image<itk::CovariantVector<double, 3>, 3>;
class BandedGradientFilter : public itk::ImageToImageFilter<FloatImage, GradientImage> {
 public:
  ITK_DISALLOW_COPY_AND_MOVE(BandedGradientFilter);
  using Self = BandedGradientFilter;
  using Superclass = itk::ImageToImageFilter<FloatImage, GradientImage>;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  itkTypeMacro(BandedGradientFilter, ImageToImageFilter);

 protected:
  BandedGradientFilter() = default;
  ~BandedGradientFilter() override = default;
  void GenerateInputRequestedRegion() override;
  void EnlargeOutputRequestedRegion(itk::DataObject* output) override;
  void GenerateData() override;
};

}  // namespace twk::itkv
