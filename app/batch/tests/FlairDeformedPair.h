#pragma once
// The deformed T1/T2 pair of the FLAIR-synthesis registration test and benchmark, and elastix's
// B-spline parameters they compare FLEXR with.

namespace twk::flairtest {

// A deformed pair on one grid: the T1 head of the kit's phantom (48 x 48 x 36 voxels of 2.67 mm)
// and a T2 of the same head on the T1 grid, deformed by a smooth field (three Gaussian bumps of
// 40 mm, peak 5 mm): T2(x) = truth(x + u(x)). The truth is saved beside it.
inline const char* kDeformedPairScript = R"PY(
import sys, numpy as np, nibabel as nib
from scipy import ndimage as ndi
folder, name = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(11)
n = 48; sp = 2.0 * 64 / n
shape = (n, n, 36)
A = np.diag([sp, sp, sp, 1.0]); A[:3, 3] = [-63.0, -63.0, -47.0]
i, j, k = np.meshgrid(*[np.arange(s) for s in shape], indexing='ij')
x, y, z = (A[a, a] * (i, j, k)[a] + A[a, 3] for a in range(3))
def ell(x, y, z, a, b, c):
    return (x / a) ** 2 + (y / b) ** 2 + (z / c) ** 2 <= 1.0
def head(x, y, z, values):
    img = np.zeros(x.shape)
    img[ell(x, y, z, 52, 58, 40)] = values[0]
    img[ell(x, y, z, 44, 50, 33)] = values[1]
    img[ell(x, y, z, 30, 36, 22)] = values[2]
    img[ell(x - 14, y + 10, z - 4, 8, 8, 8)] = values[3]  # a nucleus off the centre
    return ndi.gaussian_filter(img, 0.7)
t1 = head(x, y, z, (60, 70, 100, 120)) + rng.normal(0, 1.0, shape)
truth = head(x, y, z, (80, 110, 60, 40))
u = np.zeros((3,) + shape)
for c, d in (((15, -20, 5), (5, -3, 2)), ((-18, 15, -8), (-4, 4, 3)), ((5, 25, 12), (2, 3, -4))):
    g = np.exp(-((x - c[0]) ** 2 + (y - c[1]) ** 2 + (z - c[2]) ** 2) / (2 * 20.0 ** 2))
    for a in range(3): u[a] += d[a] * g
u *= 5.0 / np.sqrt((u ** 2).sum(0)).max()
t2 = ndi.map_coordinates(truth, [(i, j, k)[a] + u[a] / sp for a in range(3)], order=3, mode='nearest')
t2 += rng.normal(0, 1.0, shape)
for img, f in ((t1, name + '_t1.nii'), (t2, name + '_t2.nii'), (truth, 'truth_t2.nii')):
    nib.save(nib.Nifti1Image(img.astype(np.float32), A), folder + '/' + f)
)PY";

// elastix's B-spline registration of the same pair (mutual information, 10 mm control points).
inline const char* kElastixBSpline = R"(
(FixedInternalImagePixelType "float")
(MovingInternalImagePixelType "float")
(Registration "MultiResolutionRegistration")
(Interpolator "BSplineInterpolator")
(ResampleInterpolator "FinalBSplineInterpolator")
(Resampler "DefaultResampler")
(FixedImagePyramid "FixedSmoothingImagePyramid")
(MovingImagePyramid "MovingSmoothingImagePyramid")
(Optimizer "AdaptiveStochasticGradientDescent")
(Transform "BSplineTransform")
(Metric "AdvancedMattesMutualInformation")
(FinalGridSpacingInPhysicalUnits 10)
(GridSpacingSchedule 4 2 1)
(NumberOfResolutions 3)
(NumberOfHistogramBins 32)
(MaximumNumberOfIterations 500)
(NumberOfSpatialSamples 4000)
(NewSamplesEveryIteration "true")
(ImageSampler "RandomCoordinate")
(HowToCombineTransforms "Compose")
(BSplineInterpolationOrder 1)
(FinalBSplineInterpolationOrder 3)
(DefaultPixelValue 0)
(WriteResultImage "true")
(ResultImageFormat "nii")
(ResultImagePixelType "float")
)";

}  // namespace twk::flairtest
