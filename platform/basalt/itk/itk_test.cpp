// The ITK views of frames: in-place views of integer and real time points, ROI unpacking and
// packing, the thread cap and the pipeline runner with progress, Esc and errors; filters run in
// bands of slices, and the recursive Gaussians rebuilt on them.

#include <gtest/gtest.h>

#include <itkBSplineControlPointImageFilter.h>
#include <itkBinaryThresholdImageFilter.h>
#include <itkGradientRecursiveGaussianImageFilter.h>
#include <itkImageRegionIteratorWithIndex.h>
#include <itkMultiThreaderBase.h>
#include <itkN4BiasFieldCorrectionImageFilter.h>
#include <itkRecursiveGaussianImageFilter.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>
#include <itkSmoothingRecursiveGaussianImageFilter.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "ScriptedUi.h"
#include "TwkMem.h"
#include "itk/BandedGaussians.h"
#include "itk/ItkImageViews.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using namespace twk::itkv;

TEST(ItkViews, TimePointsAreViewedInPlaceWithTheirSpacing) {
  FramePtr frame(PR_FrameCreate(FRM_INT, 16, DIM3D{5, 4, 3, 2}, true));
  const SPC spc{0.7, 0.8, 2.5};
  auto image = viewTimePoint<uint16_t>(frame.get(), 1, &spc);
  ASSERT_TRUE(image);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(image->GetBufferPointer()), twk::frameLine(frame.get(), 0, 0, 1));
  EXPECT_DOUBLE_EQ(image->GetSpacing()[0], 0.7);
  EXPECT_DOUBLE_EQ(image->GetSpacing()[2], 2.5);
  EXPECT_EQ(image->GetLargestPossibleRegion().GetSize()[2], 3u);

  // Writing through the view writes the frame; releasing the view leaves the frame's memory alone.
  Image3<uint16_t>::IndexType index{{4, 3, 2}};
  image->SetPixel(index, 777);
  image = nullptr;
  EXPECT_EQ(twk::voxelValue(frame.get(), 4, 3, 2, 1), 777.0);
  EXPECT_EQ(twk::voxelValue(frame.get(), 4, 3, 2, 0), 0.0);

  // A pixel type that does not match the frame, an ROI or a time point outside: no view.
  EXPECT_FALSE(viewTimePoint<uint8_t>(frame.get(), 0, &spc));
  EXPECT_FALSE(viewTimePoint<uint16_t>(frame.get(), 2, &spc));
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{5, 4, 3, 1}, true));
  EXPECT_FALSE(viewTimePoint<uint8_t>(roi.get(), 0, &spc));

  int seen = 0;
  EXPECT_TRUE(withPixelType(frame.get(), [&](auto v) { seen = int(sizeof(v)); }));
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(withPixelType(roi.get(), [&](auto) {}));
}

TEST(ItkViews, RoiBitsRoundTripThroughBytesWithCleanPadding) {
  // Widths around the byte and word boundaries of the packed lines.
  for (int w : {1, 7, 8, 9, 16, 17, 37}) {
    SCOPED_TRACE(w);
    const DIM3D dims{w, 5, 3, 2};
    FramePtr roi(PR_FrameCreate(FRM_ROI, 1, dims, true));
    std::mt19937 rng{uint32_t(w)};
    for (int t = 0; t < 2; ++t)
      for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 5; ++y)
          for (int x = 0; x < w; ++x) twk::setRoiBit(roi.get(), x, y, z, t, rng() % 3 == 0);
    FramePtr copy(PR_FrameCreate(FRM_ROI, 1, dims, true));
    std::memcpy(copy.get()->data, roi.get()->data, PR_FrameMemSize(roi.get()));

    auto bytes = unpackRoi(roi.get(), 1, nullptr, 255);
    ASSERT_TRUE(bytes);
    int count = 0, expected = 0;
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < w; ++x) {
          const uint8_t v = bytes->GetPixel({{x, y, z}});
          EXPECT_TRUE(v == 0 || v == 255);
          count += v != 0;
          expected += twk::roiBit(roi.get(), x, y, z, 1);
        }
    EXPECT_EQ(count, expected);

    // Packing the bytes back into time point 1 of a cleared frame restores it bit for bit, padding
    // zero, and leaves time point 0 as it was.
    std::memset(twk::frameLine(roi.get(), 0, 0, 1), 0xFF, size_t(roi.get()->lineBytes * 5 * 3));
    ASSERT_TRUE(packRoi(bytes.GetPointer(), roi.get(), 1));
    EXPECT_EQ(std::memcmp(roi.get()->data, copy.get()->data, PR_FrameMemSize(roi.get())), 0);
  }
}

TEST(ItkViews, PackingByLabelSetsOnlyThatLabel) {
  auto labels = newImage<uint32_t>(DIM3D{3, 1, 1, 1}, nullptr);
  labels->SetPixel({{0, 0, 0}}, 2);
  labels->SetPixel({{1, 0, 0}}, 1);
  labels->SetPixel({{2, 0, 0}}, 2);
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{3, 1, 1, 1}, true));
  ASSERT_TRUE(packRoiLabel<uint32_t>(labels.GetPointer(), 2u, roi.get(), 0));
  EXPECT_TRUE(twk::roiBit(roi.get(), 0, 0, 0, 0));
  EXPECT_FALSE(twk::roiBit(roi.get(), 1, 0, 0, 0));
  EXPECT_TRUE(twk::roiBit(roi.get(), 2, 0, 0, 0));
  // A grid that does not match the frame is refused.
  FramePtr other(PR_FrameCreate(FRM_ROI, 1, DIM3D{4, 1, 1, 1}, true));
  EXPECT_FALSE(packRoi(labels.GetPointer(), other.get(), 0));
}

TEST(ItkViews, ThreadsFollowTheTbbArena) {
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{16, 16, 8, 1}, true));
  // A filter run at full width first grows ITK's shared thread pool, which never shrinks again.
  auto wide = itk::BinaryThresholdImageFilter<MaskImage, MaskImage>::New();
  wide->SetInput(unpackRoi(roi.get(), 0, nullptr));
  capThreads();
  ASSERT_TRUE(update(wide, L"test", false));

  auto filter = itk::BinaryThresholdImageFilter<MaskImage, MaskImage>::New();
  filter->SetInput(unpackRoi(roi.get(), 0, nullptr));
  tbb::task_arena arena(2);
  arena.execute([&] {
    capThreads();
    EXPECT_TRUE(update(filter, L"test", false));
  });
  const auto allowed =
      itk::ThreadIdType(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  EXPECT_EQ(itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads(), std::min<itk::ThreadIdType>(2u, allowed));
  // The work was cut into at most two units, so at most two threads ran it.
  EXPECT_LE(filter->GetNumberOfWorkUnits(), 2u);

  // A process-wide limit of one thread on every TBB loop holds ITK's filters to one thread too.
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    auto single = itk::BinaryThresholdImageFilter<MaskImage, MaskImage>::New();
    single->SetInput(unpackRoi(roi.get(), 0, nullptr));
    capThreads();
    EXPECT_TRUE(update(single, L"test", false));
    EXPECT_EQ(itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads(), 1u);
    EXPECT_EQ(single->GetNumberOfWorkUnits(), 1u);
  }
  capThreads();
  EXPECT_EQ(itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads(),
            std::min<itk::ThreadIdType>(itk::ThreadIdType(tbb::this_task_arena::max_concurrency()),
                                        itk::ThreadIdType(tbb::global_control::active_value(
                                            tbb::global_control::max_allowed_parallelism))));
}

namespace {

// Simulates Esc pressed during the work: the first pump after the start clears the work flag.
int pumpsUntilEsc = -1;
bool escAfterPumps(const wchar_t*, bool) {
  if (pumpsUntilEsc >= 0 && pumpsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}

}  // namespace

namespace {

std::vector<uint64_t> sunk;
void recordValue(uint64_t value) { sunk.push_back(value); }

}  // namespace

TEST(ItkViews, IterationProgressFollowsTheFractionAndEscStopsBetweenIterations) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  capThreads();
  // A smooth field over a block: N4 over 2 levels of 5 iterations, never converged early.
  using Image = itk::Image<float, 3>;
  using Correcter = itk::N4BiasFieldCorrectionImageFilter<Image, itk::Image<uint8_t, 3>, Image>;
  auto image = Image::New();
  Image::RegionType region;
  region.SetSize({24, 24, 16});
  image->SetRegions(region);
  image->Allocate();
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(0.0f, 10.0f);
  for (itk::ImageRegionIteratorWithIndex<Image> it(image, region); !it.IsAtEnd(); ++it)
    it.Set((100.0f + noise(random)) * (1.0f + 0.02f * float(it.GetIndex()[0])));
  auto correcter = [&] {
    auto n4 = Correcter::New();
    n4->SetInput(image);
    Correcter::VariableSizeArrayType iterations(2);
    iterations.Fill(5);
    n4->SetMaximumNumberOfIterations(iterations);
    n4->SetNumberOfFittingLevels(2);
    n4->SetConvergenceThreshold(0.0);
    return n4;
  };
  auto fractionOf = [](const Correcter* n4) {
    return [n4] { return (n4->GetCurrentLevel() + std::min(5u, n4->GetElapsedIterations()) / 5.0) / 2.0; };
  };

  MSGBLOCK block;
  block.progressSink = recordValue;
  block.showMessage = escAfterPumps;
  PR_InitFrameFunctions(&block);
  sunk.clear();
  {
    twk::ProgressGuard progress(L"Fit", true);
    auto n4 = correcter();
    EXPECT_TRUE(update(n4, L"test", true, 10, 90, fractionOf(n4.GetPointer())));
  }
  // One report per iteration, rising over 10..90 and reaching its end.
  std::vector<uint64_t> percents;
  for (uint64_t v : sunk)
    if (v >= 11 && v <= 90) percents.push_back(v);
  ASSERT_GE(percents.size(), 10u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 90u);
  EXPECT_GE(std::count(percents.begin(), percents.end(), 50u), 1);  // the end of the first level

  // Esc during the first level: the fit stops at the next iteration, silently.
  pumpsUntilEsc = 3;
  {
    twk::ProgressGuard progress(L"Fit", true);
    auto n4 = correcter();
    EXPECT_FALSE(update(n4, L"test", true, 10, 90, fractionOf(n4.GetPointer())));
    EXPECT_EQ(n4->GetCurrentLevel(), 0u);
    EXPECT_LT(n4->GetElapsedIterations(), 5u);
  }
  EXPECT_TRUE(script.messages.empty());
  pumpsUntilEsc = -1;
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
}

TEST(ItkViews, UpdateStopsOnEscAndReportsErrorsByName) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  capThreads();
  const DIM3D dims{48, 48, 48, 1};
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, dims, true));
  twk::setRoiBit(roi.get(), 20, 20, 20, 0, true);
  auto mask = unpackRoi(roi.get(), 0, nullptr);
  using Distance = itk::SignedMaurerDistanceMapImageFilter<MaskImage, FloatImage>;

  // Without a running progress message the work runs to the end, whatever the flag says.
  auto quiet = Distance::New();
  quiet->SetInput(mask);
  EXPECT_TRUE(update(quiet, L"test", true));

  MSGBLOCK block;
  block.showMessage = escAfterPumps;
  PR_InitFrameFunctions(&block);
  pumpsUntilEsc = 1;  // the start message pumps once, the first progress report stops
  {
    twk::ProgressGuard progress(L"Distances", true);
    auto stopped = Distance::New();
    stopped->SetInput(mask);
    EXPECT_FALSE(update(stopped, L"test", true));
  }
  EXPECT_TRUE(script.messages.empty());  // a stop is silent
  pumpsUntilEsc = -1;
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);

  // A filter without input fails with its name and ITK's description.
  auto broken = Distance::New();
  EXPECT_FALSE(update(broken, L"VA_Test", true));
  ASSERT_EQ(script.messages.size(), 1u);
  EXPECT_EQ(script.messages[0].Left(10), CString(L"VA_Test : "));
}

namespace {

// A float image of the size and spacing (and, when turned, a direction rotated about z) holding
// smooth structure and noise, the same on every call.
FloatImage::Pointer texturedImage(itk::Size<3> size, const double spacing[3], bool turned = false) {
  auto image = FloatImage::New();
  image->SetRegions(FloatImage::RegionType(size));
  FloatImage::SpacingType s;
  for (int k = 0; k < 3; ++k) s[k] = spacing[k];
  image->SetSpacing(s);
  if (turned) {
    FloatImage::DirectionType d;
    d.SetIdentity();
    d(0, 0) = d(1, 1) = std::cos(0.3);
    d(0, 1) = -std::sin(0.3);
    d(1, 0) = std::sin(0.3);
    image->SetDirection(d);
  }
  image->Allocate();
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0.0f, 3.0f);
  for (itk::ImageRegionIteratorWithIndex<FloatImage> it(image, image->GetBufferedRegion()); !it.IsAtEnd(); ++it) {
    const auto i = it.GetIndex();
    it.Set(100.0f * std::sin(0.3f * float(i[0])) * std::cos(0.2f * float(i[1])) + 5.0f * float(i[2]) + noise(random));
  }
  return image;
}

template <class TImage>
bool sameBits(const TImage* a, const TImage* b) {
  const size_t n = a->GetBufferedRegion().GetNumberOfPixels();
  return n == b->GetBufferedRegion().GetNumberOfPixels() &&
         std::memcmp(a->GetBufferPointer(), b->GetBufferPointer(), n * sizeof(typename TImage::PixelType)) == 0;
}

}  // namespace

// A filter run in bands of slices writes the values of its own run, reports between the bands
// (rising, in the caller's range) and stops at the band where Esc arrives, silently.
TEST(ItkBands, BandedRunsKeepTheFiltersValuesReportAndStopOnEsc) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  capThreads();
  // The full-size evaluation of a B-spline lattice (N4's field) and a recursive pass along each
  // axis, on an odd grid so that no band or work unit divides it evenly.
  using Lattice = itk::Image<itk::Vector<float, 1>, 3>;
  auto lattice = Lattice::New();
  lattice->SetRegions(Lattice::RegionType(itk::Size<3>{{7, 6, 8}}));
  lattice->Allocate();
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (itk::ImageRegionIteratorWithIndex<Lattice> it(lattice, lattice->GetBufferedRegion()); !it.IsAtEnd(); ++it)
    it.Set(itk::Vector<float, 1>(uniform(random)));
  const double spacing[3] = {0.9, 1.1, 2.3};
  const auto image = texturedImage(itk::Size<3>{{41, 270, 67}}, spacing);
  using Bspliner = itk::BSplineControlPointImageFilter<Lattice, Lattice>;
  using Pass = itk::RecursiveGaussianImageFilter<FloatImage, FloatImage>;
  const struct {
    const char* name;
    std::function<itk::ProcessObject::Pointer()> make;
    std::function<bool(itk::ProcessObject*, itk::ProcessObject*)> same;
  } filters[] = {
      {"B-spline field",
       [&] {
         auto f = Bspliner::New();
         f->SetInput(lattice);
         f->SetSplineOrder(3);
         f->SetSize(itk::Size<3>{{45, 39, 71}});
         Lattice::SpacingType s;
         for (int k = 0; k < 3; ++k) s[k] = spacing[k];
         f->SetSpacing(s);
         return itk::ProcessObject::Pointer(f);
       },
       [](itk::ProcessObject* a, itk::ProcessObject* b) {
         return sameBits(static_cast<Bspliner*>(a)->GetOutput(), static_cast<Bspliner*>(b)->GetOutput());
       }},
      {"smoothing along z",
       [&] {
         auto f = Pass::New();
         f->SetInput(image);
         f->SetDirection(2);
         f->SetSigma(3.0);
         return itk::ProcessObject::Pointer(f);
       },
       [](itk::ProcessObject* a, itk::ProcessObject* b) {
         return sameBits(static_cast<Pass*>(a)->GetOutput(), static_cast<Pass*>(b)->GetOutput());
       }},
      {"derivative along x",
       [&] {
         auto f = Pass::New();
         f->SetInput(image);
         f->SetDirection(0);
         f->SetOrder(itk::GaussianOrderEnum::FirstOrder);
         f->SetSigma(2.0);
         return itk::ProcessObject::Pointer(f);
       },
       [](itk::ProcessObject* a, itk::ProcessObject* b) {
         return sameBits(static_cast<Pass*>(a)->GetOutput(), static_cast<Pass*>(b)->GetOutput());
       }},
  };
  MSGBLOCK block;
  block.progressSink = recordValue;
  block.showMessage = escAfterPumps;
  PR_InitFrameFunctions(&block);
  for (const auto& f : filters) {
    SCOPED_TRACE(f.name);
    const auto plain = f.make();
    plain->Update();
    const auto banded = f.make();
    runInBands(banded);
    sunk.clear();
    {
      twk::ProgressGuard progress(L"Bands", true);
      ASSERT_TRUE(update(banded, L"test", true, 20, 80));
    }
    EXPECT_TRUE(f.same(plain, banded));
    std::vector<uint64_t> percents;
    for (uint64_t v : sunk)
      if (v >= 20 && v <= 80) percents.push_back(v);
    EXPECT_GE(percents.size(), 8u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 80u);

    // Esc at the third report: the run stops there, without a message or a later report.
    const auto stopped = f.make();
    runInBands(stopped);
    sunk.clear();
    pumpsUntilEsc = 3;
    {
      twk::ProgressGuard progress(L"Bands", true);
      EXPECT_FALSE(update(stopped, L"test", true, 20, 80));
    }
    pumpsUntilEsc = -1;
    uint64_t highest = 0;
    for (uint64_t v : sunk)
      if (v >= 20 && v <= 80) highest = std::max(highest, v);
    EXPECT_LT(highest, 50u);
  }
  EXPECT_TRUE(script.messages.empty());
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
}

// The rebuilt smoothing and gradient filters equal ITK's composite filters to the bit (the
// gradient as the v4 metrics configure it), on grids with equal and unequal spacings and a turned
// direction, and the gradient filter stops on Esc.
TEST(BandedGaussians, EqualItksCompositeFiltersToTheBit) {
  capThreads();
  const struct {
    const char* name;
    itk::Size<3> size;
    double spacing[3];
    bool turned;
  } grids[] = {
      {"cube", {{24, 24, 24}}, {1, 1, 1}, false},
      {"unequal", {{33, 21, 17}}, {0.5, 0.8, 2.0}, false},
      {"turned", {{19, 26, 12}}, {0.9, 0.9, 1.7}, true},
  };
  for (const auto& g : grids) {
    SCOPED_TRACE(g.name);
    const auto image = texturedImage(g.size, g.spacing, g.turned);
    // The smoothing of a registration level: 1.5 voxels along each axis.
    double sigmas[3];
    itk::SmoothingRecursiveGaussianImageFilter<FloatImage, FloatImage>::SigmaArrayType itkSigmas;
    for (int k = 0; k < 3; ++k) itkSigmas[k] = sigmas[k] = 1.5 * g.spacing[k];
    auto itkSmoothing = itk::SmoothingRecursiveGaussianImageFilter<FloatImage, FloatImage>::New();
    itkSmoothing->SetInput(image);
    itkSmoothing->SetSigmaArray(itkSigmas);
    itkSmoothing->Update();
    auto smoothing = BandedSmoothingFilter::New();
    smoothing->SetInput(image);
    smoothing->SetSigmas(sigmas);
    smoothing->Update();
    EXPECT_TRUE(sameBits(itkSmoothing->GetOutput(), smoothing->GetOutput()));

    auto itkGradient = itk::GradientRecursiveGaussianImageFilter<FloatImage, GradientImage>::New();
    itkGradient->SetInput(image);
    itkGradient->SetSigma(*std::max_element(g.spacing, g.spacing + 3));
    itkGradient->SetNormalizeAcrossScale(true);
    itkGradient->SetUseImageDirection(true);
    itkGradient->Update();
    auto gradient = BandedGradientFilter::New();
    gradient->SetInput(image);
    gradient->Update();
    EXPECT_TRUE(sameBits(itkGradient->GetOutput(), gradient->GetOutput()));
    EXPECT_EQ(gradient->GetOutput()->GetDirection(), image->GetDirection());
  }

  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  MSGBLOCK block;
  block.showMessage = escAfterPumps;
  PR_InitFrameFunctions(&block);
  const double spacing[3] = {1, 1, 1};
  for (const int at : {2, 30}) {
    SCOPED_TRACE(at);
    auto gradient = BandedGradientFilter::New();
    gradient->SetInput(texturedImage(itk::Size<3>{{40, 40, 40}}, spacing));
    pumpsUntilEsc = at;
    twk::ProgressGuard progress(L"Gradient", true);
    EXPECT_FALSE(update(gradient, L"test", true));
  }
  pumpsUntilEsc = -1;
  EXPECT_TRUE(script.messages.empty());
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
}
