// Tests of the training-data services: random order, batches, normalisation and slabs, the FlexDim
// folder loader, Dice over volumes, augmentation, resampling, crops and reference comparison.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "PfHolder.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "UndefinedVoxels.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "anndata/AnnData.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

namespace fs = std::filesystem;

namespace {

// Prefixes each scratch name with "anndata_" before asking the shared helper for a folder, so
// these tests' folders carry a common prefix.
fs::path scratch(const std::string& name) {
  return twk::testing::testFolder("anndata_" + name);
}

// The library's file functions take CString, so paths go through their narrow string form.
CString wide(const fs::path& p) { return CString(p.string().c_str()); }

// A frame of doubles from values in voxel order.
FRAME* realFrame(const std::vector<double>& values, int w, int h, int d, int t) {
  // 64 is the bits per voxel for doubles; the byte volumes elsewhere pass 8.
  return VA_CreateVol(values.data(), 64, w, h, d, t);
}

std::vector<double> frameValues(const FRAME* f) {
  // Reads every time point from 0 on as 64-bit values into one pf allocation, which is copied out
  // and then released with pf_free so the leak check in Counted stays balanced.
  auto* p = static_cast<double*>(VA_VolGetAll(f, 0, 64, f->dim.t));
  // The first factor is widened to int64_t, so the voxel count is multiplied in 64 bits.
  std::vector<double> v(p, p + int64_t(f->dim.w) * f->dim.h * f->dim.d * f->dim.t);
  pf_free(&p);
  return v;
}

// Saves a NIfTI volume of w x h x d x t values with our own writer.
void saveNifti(const fs::path& path, const std::vector<double>& values, int bpv, DIM3D dims) {
  std::vector<uint8_t> bytes;
  const void* data = values.data();
  // Byte volumes are narrowed value by value into a separate buffer, so only small whole numbers
  // such as mask labels should be passed with bpv 8.
  if (bpv == 8) {
    bytes.assign(values.begin(), values.end());
    data = bytes.data();
  }
  const SPC spc{1, 1, 1};
  // ASSERT_TRUE inside a void helper ends only this helper on failure; the calling test keeps
  // running and fails later on its own checks.
  ASSERT_TRUE(VA_NiftiSaveVol(wide(path), data, bpv, &dims, &spc, nullptr, nullptr, nullptr, 1, nullptr, false));
}

// Fixture that records the library's total counted allocation before each test and requires the
// same total afterwards, so any pf allocation left unfreed fails the test.
class Counted : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = PR_GetTotalAllocSize(); }
  void TearDown() override { EXPECT_EQ(PR_GetTotalAllocSize(), baseline_) << "counted memory left behind"; }
  int64_t baseline_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Random order, element sizes, batches
// ---------------------------------------------------------------------------------------------

TEST_F(Counted, ShuffleIsASeededPermutation) {
  // Builds an order from a fresh generator and releases both; PR_DeleteRandGen must also set the
  // caller's pointer to null.
  auto orderOf = [](uint64_t seed, int n) {
    PR_RANDGEN* gen = PR_InitRandGen(seed);
    int* order = PR_ShuffleIntegerArray(gen, n);
    std::vector<int> v(order, order + n);
    pf_free(&order);
    PR_DeleteRandGen(&gen);
    EXPECT_EQ(gen, nullptr);
    return v;
  };
  // The same seed must give the same order, and a neighbouring seed a different one.
  const std::vector<int> a = orderOf(100, 50), b = orderOf(100, 50), c = orderOf(101, 50);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Sorted, the order must be exactly 0..49, so it is a permutation with no repeat or gap.
  std::vector<int> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(sorted, expected);
  PR_RANDGEN* gen = PR_InitRandGen(1);
  // A zero length and a null generator both give null instead of an array.
  EXPECT_EQ(PR_ShuffleIntegerArray(gen, 0), nullptr);
  EXPECT_EQ(PR_ShuffleIntegerArray(nullptr, 5), nullptr);
  PR_DeleteRandGen(&gen);
}

TEST(AnnData, ElementSizesAndDimensions) {
  // Codes 9 and -1 name no element type and report size 0, which callers can use to refuse an
  // unknown type.
  const struct { int code, bytes; } cases[] = {{TORCHDT_UINT8, 1}, {TORCHDT_INT16, 2}, {TORCHDT_INT32, 4},
                                               {TORCHDT_FLOAT32, 4}, {TORCHDT_FLOAT64, 8}, {TORCHDT_INT64, 8},
                                               {TORCHDT_BOOL, 1}, {9, 0}, {-1, 0}};
  for (const auto& c : cases) EXPECT_EQ(VA_TorchDataSize(c.code), c.bytes) << c.code;
  const DIM3D dims{5, 4, 3, 2};
  int w = 0, d = 0;
  int64_t plane = 0, volume = 0;
  // Null out-pointers (height and time here) are allowed. The plane is w*h = 5*4 = 20, and the
  // volume is w*h*d = 60, without the 2 time points.
  VA_VolWHDTPV(&dims, &w, nullptr, &d, nullptr, &plane, &volume);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(d, 3);
  EXPECT_EQ(plane, 20);
  EXPECT_EQ(volume, 60);
}

TEST(AnnData, ObtainNextBatchCopiesTheOrderedSamples) {
  // Sample s holds image values 10 s + i and label s, so each copied block shows which sample it
  // came from.
  float images[3][4];
  uint8_t labels[3][4];
  for (int s = 0; s < 3; ++s)
    for (int i = 0; i < 4; ++i) images[s][i] = float(10 * s + i), labels[s][i] = uint8_t(s);
  void* imagePtrs[3] = {images[0], images[1], images[2]};
  void* labelPtrs[3] = {labels[0], labels[1], labels[2]};
  const int order[3] = {2, 0, 1};
  float imageOut[8] = {};
  uint8_t labelOut[8] = {};
  // The outputs show samples 0 then 1, that is order[1] and order[2]: imageOut[0] is 0, the first
  // value of sample 0, and imageOut[7] is 13, the last value of sample 1. labelOut[4] opens the
  // second slot with label 1.
  ASSERT_TRUE(VA_ObtainNextBatch(TORCHDT_FLOAT32, imagePtrs, 4, TORCHDT_UINT8, labelPtrs, 4, order, 1, 2, imageOut, labelOut));
  EXPECT_EQ(imageOut[0], 0.f);
  EXPECT_EQ(imageOut[7], 13.f);
  EXPECT_EQ(labelOut[0], 0);
  EXPECT_EQ(labelOut[4], 1);
  EXPECT_FALSE(VA_ObtainNextBatch(TORCHDT_FLOAT32, imagePtrs, 4, TORCHDT_UINT8, labelPtrs, 4, order, 2, 1, imageOut, labelOut));
  // Image type code 99 is refused.
  EXPECT_FALSE(VA_ObtainNextBatch(99, imagePtrs, 4, TORCHDT_UINT8, labelPtrs, 4, order, 0, 0, imageOut, labelOut));
}

// ---------------------------------------------------------------------------------------------
// Normalisation and slabs
// ---------------------------------------------------------------------------------------------

TEST(AnnData, SignalNormalisationMethods) {
  // VOID_VALUE marks a voxel without a value. Every expected list leaves it out of the statistics
  // and writes 0 in its place, even under DATANORM_NONE.
  const std::vector<double> input = {2, 4, 6, 8, VOID_VALUE};
  const struct {
    int method;
    double lo, hi;
    std::vector<double> expected;
  } cases[] = {
      {DATANORM_NONE, 0, 0, {2, 4, 6, 8, 0}},
      {DATANORM_MINMAX, 0, 0, {0, 1.0 / 3, 2.0 / 3, 1, 0}},
      {DATANORM_ZSCORE, 0, 0, {-3 / std::sqrt(5.0), -1 / std::sqrt(5.0), 1 / std::sqrt(5.0), 3 / std::sqrt(5.0), 0}},
      {DATANORM_INTERVAL, 0, 10, {0.2, 0.4, 0.6, 0.8, 0}},
      {DATANORM_INTERVAL, 5, 5, {0, 1.0 / 3, 2.0 / 3, 1, 0}},  // no interval: min-max
      // percentiles 0.5 and 99.5 of 2,4,6,8: 2.03 and 7.97
      {DATANORM_PERCENTILE, 0, 0, {-0.03 / 5.94, 1.97 / 5.94, 3.97 / 5.94, 5.97 / 5.94, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::vector<double> v = input;
    ASSERT_TRUE(VA_NormalizeSignal(v.data(), int64_t(v.size()), c.method, c.lo, c.hi));
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c.expected[i], 1e-12) << i;
  }
  // A constant input has a zero min-max range and must become all zeros rather than a division by
  // zero.
  std::vector<double> constant = {3, 3, 3};
  ASSERT_TRUE(VA_NormalizeSignal(constant.data(), 3, DATANORM_MINMAX, 0, 0));
  EXPECT_EQ(constant, (std::vector<double>{0, 0, 0}));
  // Method 9 is unknown and is refused.
  EXPECT_FALSE(VA_NormalizeSignal(constant.data(), 3, 9, 0, 0));
}

// A volume of 32-bit integers normalises as the same volume of reals does: its void is no value of
// the range, the mean or the percentiles, and becomes 0 as the real void does.
TEST(AnnData, TheIntegerVoidNormalisesAsTheRealVoid) {
  const double values[6] = {2, 4, VOID_VALUE, 6, 8, VOID_VALUE};
  FramePtr reals(VA_CreateVol(values, 64, 3, 2, 1, 1));
  // 32-bit integer frame with the same 3 x 2 layout as the reals.
  FramePtr ints(PR_FrameCreate(FRM_INT, 32, DIM3D{3, 2, 1, 1}, true));
  ASSERT_TRUE(reals && ints);
  // Linear index i maps to x = i % 3 and y = i / 3 for width 3. Writing VOID_VALUE into the
  // integer frame stores the integer void.
  for (int i = 0; i < 6; ++i) twk::setVoxelValue(ints.get(), i % 3, i / 3, 0, 0, values[i]);
  // Checks the stated premise: voxel (2, 0) really holds VOID_INT_VALUE before the comparison
  // starts.
  ASSERT_EQ(twk::voxelValue(ints.get(), 2, 0, 0, 0), double(VOID_INT_VALUE));
  for (int method : {DATANORM_MINMAX, DATANORM_ZSCORE, DATANORM_INTERVAL, DATANORM_PERCENTILE}) {
    SCOPED_TRACE(method);
    // PfHolder takes ownership of each normalised buffer, so both are freed when the loop
    // iteration ends.
    twk::PfHolder<double> fromReals(VA_VolGetNormalized(reals.get(), method, 0, 0));
    twk::PfHolder<double> fromIntegers(VA_VolGetNormalized(ints.get(), method, 0, 0));
    ASSERT_TRUE(fromReals && fromIntegers);
    // Exact equality is required, not closeness, so the integer void must drop out of every
    // statistic in exactly the way the real void does.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fromIntegers[i], fromReals[i]) << i;
  }
}

TEST_F(Counted, SlabsRepeatEdgeSlicesAndStackTimePoints) {
  // 2 x 1 pixels, 3 slices, 2 time points; voxel value 100 t + 10 z + x.
  std::vector<double> values;
  for (int t = 0; t < 2; ++t)
    for (int z = 0; z < 3; ++z)
      for (int x = 0; x < 2; ++x) values.push_back(100 * t + 10 * z + x);
  FramePtr frame(realFrame(values, 2, 1, 3, 2));
  int64_t bytes = 0, count = 0;
  // With radius 1 each slab holds 3 slices of 2 pixels as floats: 3*2*4 = 24 bytes. There are 3
  // slices times 2 time points = 6 slabs.
  auto* separate = static_cast<float*>(VA_ExtractSlabs_SeparateTimepoints(frame.get(), TORCHDT_FLOAT32, DATANORM_NONE, 1, &bytes, &count));
  ASSERT_NE(separate, nullptr);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(bytes, 3 * 2 * 4);
  // Slab of (t 1, z 0): slices 0 (repeated below), 0, 1 of time point 1.
  const float* s = separate + 3 * 6;
  EXPECT_EQ(std::vector<float>(s, s + 6), (std::vector<float>{100, 101, 100, 101, 110, 111}));
  pf_free(&separate);

  auto* stacked = static_cast<float*>(VA_ExtractSlabs_TimepointsAsChannels(frame.get(), TORCHDT_FLOAT32, DATANORM_NONE, 1, &bytes, &count));
  ASSERT_NE(stacked, nullptr);
  EXPECT_EQ(count, 3);
  // Stacked slabs hold 2 time points times 3 slices as channels, 6*2*4 = 48 bytes, with one slab
  // per slice.
  EXPECT_EQ(bytes, 6 * 2 * 4);
  // Slab of z 2: time point 0 slices 1, 2, 2 then time point 1 slices 1, 2, 2.
  const float* c = stacked + 2 * 12;
  EXPECT_EQ(std::vector<float>(c, c + 12), (std::vector<float>{10, 11, 20, 21, 20, 21, 110, 111, 120, 121, 120, 121}));
  pf_free(&stacked);

  // With radius 0 each slab is one slice of 2 doubles (16 bytes). Min-max runs over the whole
  // volume, from 0 to 121.
  auto* doubles = static_cast<double*>(VA_ExtractSlabs_SeparateTimepoints(frame.get(), TORCHDT_FLOAT64, DATANORM_MINMAX, 0, &bytes, &count));
  ASSERT_NE(doubles, nullptr);
  EXPECT_EQ(bytes, 2 * 8);
  // Index 11 is pixel 1 of slab 5, which is (t 1, z 2), value 121, so it normalises to 1.
  EXPECT_DOUBLE_EQ(doubles[11], 1.0);  // the largest voxel
  pf_free(&doubles);
  // Slabs can be made only as floats or doubles here; INT32 gives null.
  EXPECT_EQ(VA_ExtractSlabs_SeparateTimepoints(frame.get(), TORCHDT_INT32, 0, 0, &bytes, &count), nullptr);
  frame.reset();
}

// ---------------------------------------------------------------------------------------------
// FlexDim samples, the folder loader and Dice over volumes
// ---------------------------------------------------------------------------------------------

TEST_F(Counted, DicePerClassAveragesFiniteVolumes) {
  // Two volumes of one 4-pixel sample each, three classes.
  void* labels[2] = {VA_FlexDim_NewBytemap(4, 1), VA_FlexDim_NewBytemap(4, 1)};
  const uint8_t truth[2][4] = {{0, 1, 1, 0}, {0, 0, 0, 0}};
  uint8_t predictedA[4] = {0, 1, 0, 0}, predictedB[4] = {0, 0, 0, 2};
  uint8_t* predictions[2] = {predictedA, predictedB};
  for (int i = 0; i < 2; ++i) std::memcpy(VA_FlexDimBytes(labels[i]), truth[i], 4);
  // The table gives each sample's volume: sample 0 belongs to volume 0 and sample 1 to volume 1.
  const int32_t table[2] = {0, 1};
  // Arguments: 3 classes, 4 pixels per sample, no masks, 2 samples and 2 volumes. Each class
  // averages its Dice over the volumes where the class occurs in the truth or the prediction.
  double* dice = VA_CalculateDICEperClassAveragedOverVolumes(3, 4, labels, nullptr, predictions, 2, 2, table);
  ASSERT_NE(dice, nullptr);
  // Class 0: volume 0 2*2/(3+2)=0.8, volume 1 2*3/(3+4)=6/7. Class 1: volume 0 2/3, volume 1 absent.
  // Class 2: volume 0 absent, volume 1 0 (predicted only).
  EXPECT_NEAR(dice[0], (0.8 + 6.0 / 7) / 2, 1e-12);
  EXPECT_NEAR(dice[1], 2.0 / 3, 1e-12);
  // Class 2 occurs only in volume 1, where it is predicted and never true, so its only score is 0.
  EXPECT_EQ(dice[2], 0.0);
  pf_free(&dice);
  // A mask that leaves out the wrong pixel of volume 0 makes class 1 perfect there.
  void* masks[2] = {VA_FlexDim_NewBytemap(4, 1), VA_FlexDim_NewBytemap(4, 1)};
  std::memset(VA_FlexDimBytes(masks[0]), 1, 4);
  VA_FlexDimBytes(masks[0])[2] = 0;
  // Masked pixels drop out of both truth and prediction. In volume 0 class 1 then has truth {1}
  // and prediction {1}, so its Dice is 1.
  dice = VA_CalculateDICEperClassAveragedOverVolumes(3, 4, labels, masks, predictions, 2, 2, table);
  ASSERT_NE(dice, nullptr);
  EXPECT_NEAR(dice[1], 1.0, 1e-12);
  EXPECT_TRUE(std::isnan(dice[2]));  // volume 1 is all masked out, volume 0 has no class 2
  pf_free(&dice);
  // An average over no values is NaN, the same result a class gets when no volume scores it.
  EXPECT_TRUE(std::isnan(PR_AverageFinite(nullptr, 0)));
  for (void*& p : labels) pf_free(&p);
  for (void*& p : masks) pf_free(&p);
}

// Fixture that writes NIfTI image and mask pairs named image_c and mask_c into one folder, for the
// folder loader.
class FlexDimFolder : public Counted {
 protected:
  // Cases 0..n-1 of 16 x 16 x 2 slices and T time points; the image value is 10 z + t + case,
  // the label (mask file) 1 in the left half of slice 1.
  void writeCases(const fs::path& folder, int n, int t, int maskT) {
    for (int c = 0; c < n; ++c) {
      std::vector<double> image, mask;
      for (int tt = 0; tt < t; ++tt)
        for (int z = 0; z < 2; ++z)
          for (int i = 0; i < 256; ++i) image.push_back(10 * z + tt + c);
      for (int tt = 0; tt < maskT; ++tt)
        for (int z = 0; z < 2; ++z)
          for (int i = 0; i < 256; ++i) mask.push_back(z == 1 && i % 16 < 8 ? 1 + tt : 0);
      saveNifti(folder / ("image_" + std::to_string(c) + ".nii"), image, 64, DIM3D{16, 16, 2, t});
      saveNifti(folder / ("mask_" + std::to_string(c) + ".nii"), mask, 8, DIM3D{16, 16, 2, maskT});
    }
  }
};

TEST_F(FlexDimFolder, CasesFoldsAndGroups) {
  const fs::path folder = scratch("flexdim");
  writeCases(folder, 5, 3, 3);
  int cases = 0, folds = 0;
  // The validation fraction sets the number of folds: 5 folds at 0.2 and 3 at 0.3 for the same 5
  // cases.
  ASSERT_TRUE(VA_CalculateDatasetNumCasesAndFolds(wide(folder), 0.2, &cases, &folds, false));
  EXPECT_EQ(cases, 5);
  EXPECT_EQ(folds, 5);
  ASSERT_TRUE(VA_CalculateDatasetNumCasesAndFolds(wide(folder), 0.3, &cases, &folds, false));
  EXPECT_EQ(folds, 3);

  const struct {
    bool category;
    double testFraction;
    int64_t train, eval, test, channels, volumesEval;
  } cases_[] = {
      // Fold 1 of 5: case 1 evaluates; time points as category: 3 x 2 samples per case.
      {true, 0.0, 24, 6, 6, 3, 3},
      {true, 0.2, 18, 6, 6, 3, 3},  // case 4 tests
      {false, 0.0, 8, 2, 2, 9, 1},  // slices only, T * 3 channels
  };
  for (const auto& c : cases_) {
    SCOPED_TRACE(c.category);
    VA_DATALOADPARM parm;
    parm.validFraction = 0.2;
    parm.testFraction = c.testFraction;
    parm.slabR = 1;
    VA_SAMPLEGROUP train, eval, test;
    wchar_t** names = nullptr;
    wchar_t** maskNames = nullptr;
    int numNames = 0, numCategories = -1;
    int* sizes = nullptr;
    DIM3D dims;
    // In category mode the mask carries a time point for each image time point; otherwise it is
    // one 3D mask.
    const int maskT = c.category ? 3 : 1;
    // The folder is rewritten for each case because the mask's time-point count changes between
    // cases.
    fs::remove_all(folder);
    fs::create_directories(folder);
    writeCases(folder, 5, 3, maskT);
    ASSERT_TRUE(VA_Load4DVolumesAndTargetLabelsFromFolder_As25D_FlexDim(1, &parm, c.category, wide(folder), 1.0, 0, 16,
                                                                        &train, &eval, &test, &names, &maskNames,
                                                                        &numNames, &dims, &numCategories, &sizes, false));
    EXPECT_EQ(train.count, c.train);
    EXPECT_EQ(eval.count, c.eval);
    EXPECT_EQ(test.count, c.test);
    EXPECT_EQ(eval.volumes, c.volumesEval);
    EXPECT_EQ(dims.w, 16);
    EXPECT_EQ(dims.t, 3);
    EXPECT_EQ(VA_FlexDimHead(train.images[0])->channels, c.channels);
    EXPECT_EQ(numCategories, c.category ? 1 : 0);
    ASSERT_EQ(numNames, 1);
    // The returned names list the cases of the test group: case 4 when a test share is set,
    // otherwise the evaluation case 1.
    EXPECT_EQ(CString(names[0]), c.testFraction > 0 ? L"image_4.nii" : L"image_1.nii");
    EXPECT_EQ(CString(maskNames[0]), c.testFraction > 0 ? L"mask_4.nii" : L"mask_1.nii");
    if (c.category) {
      ASSERT_NE(sizes, nullptr);
      EXPECT_EQ(sizes[0], 3);
      // Evaluation sample 4 is (t 2, slice 0) of case 1: category 2, centre channel 0 + 2 + 1.
      EXPECT_EQ(VA_FlexDimCategories(eval.images[4])[0], 2);
      EXPECT_EQ(VA_FlexDimPixels(eval.images[4])[256], 3.0f);
      // In category mode each time point of a case counts as its own volume: volumes is 3 and the
      // table sends sample 4 to volume 2.
      EXPECT_EQ(eval.table[4], 2);
      // Its label is slice 0 of mask time point 2: empty. Sample 5 (slice 1) holds label 3 left.
      EXPECT_EQ(VA_FlexDimBytes(eval.labels[5])[0], 3);
      EXPECT_EQ(VA_FlexDimBytes(eval.labels[5])[8], 0);
      // The mask still covers pixel 8 although its label is 0 there, so background counts in
      // scoring.
      EXPECT_EQ(VA_FlexDimBytes(eval.masks[5])[8], 1);
    } else {
      EXPECT_EQ(sizes, nullptr);
      // Channel t*3 + k of slice 1: slice 0 + k (clamped) of time point t.
      EXPECT_EQ(VA_FlexDimPixels(eval.images[1])[(2 * 3 + 2) * 256], 10.0f + 2 + 1);
    }
    // All three groups and the returned arrays are freed each pass, because the Counted teardown
    // checks the balance after the whole loop.
    VA_FreeSampleGroup(&train);
    VA_FreeSampleGroup(&eval);
    VA_FreeSampleGroup(&test);
    pf_free_parr(&names, numNames);
    pf_free_parr(&maskNames, numNames);
    pf_free(&sizes);
  }
}

TEST_F(FlexDimFolder, RefusedFolders) {
  // ScriptedUi captures the messages the loader shows when its last argument is true, so the test
  // can read the reason for each refusal.
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const fs::path folder = scratch("flexdim_bad");
  VA_DATALOADPARM parm;
  auto load = [&](bool category) {
    VA_SAMPLEGROUP train, eval, test;
    DIM3D dims;
    const bool ok = VA_Load4DVolumesAndTargetLabelsFromFolder_As25D_FlexDim(
        0, &parm, category, wide(folder), 1.0, 0, 16, &train, &eval, &test, nullptr, nullptr, nullptr, &dims, nullptr,
        nullptr, true);
    // Groups are freed after a refused load as well, so the leak check also covers partial loads.
    VA_FreeSampleGroup(&train);
    VA_FreeSampleGroup(&eval);
    VA_FreeSampleGroup(&test);
    return ok;
  };
  writeCases(folder, 1, 1, 1);
  EXPECT_FALSE(load(false));
  // A single case cannot be split into training and validation, so the fold count check rejects it
  // first.
  EXPECT_EQ(script.lastMessage(), L"VA_CalculateDatasetNumCasesAndFolds : At least two cases are required");
  // Three cases with 2-time-point masks overwrite the folder, including case 0. Outside category
  // mode a 4D mask does not match, so the load is refused.
  writeCases(folder, 3, 2, 2);  // 4D masks without time points as category
  EXPECT_FALSE(load(false));
  EXPECT_NE(script.lastMessage().Find(L"Incompatible dimensions"), -1);
  // An image with no mask of the same number is refused while pairs are matched.
  saveNifti(folder / "image_7.nii", std::vector<double>(256, 1.0), 64, DIM3D{16, 16, 1, 1});
  EXPECT_FALSE(load(true));
  EXPECT_NE(script.lastMessage().Find(L"Unable to find match for input"), -1);
  // The stray image is removed so the next load reaches the mask-type check.
  fs::remove(folder / "image_7.nii");
  std::vector<double> big(2 * 256, 300.0);
  // A mask stored as 64-bit reals is refused whatever its values.
  saveNifti(folder / "mask_2.nii", big, 64, DIM3D{16, 16, 2, 1});
  EXPECT_FALSE(load(true));
  EXPECT_NE(script.lastMessage().Find(L"Real Image is not allowed"), -1);
}

// ---------------------------------------------------------------------------------------------
// Augmentation
// ---------------------------------------------------------------------------------------------

namespace {

// One 8 x 6 sample of 2 channels: channel c, pixel (x, y) = 100 c + 10 y + x; label 1 at x < 3.
struct Sample {
  // Image channels are stored one after another, 48 = 8*6 floats each.
  void* image = VA_FlexDim_NewImage(8, 6, 2);
  void* label = VA_FlexDim_NewBytemap(8, 6);
  void* mask = VA_FlexDim_NewBytemap(8, 6);
  Sample() {
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) VA_FlexDimPixels(image)[c * 48 + y * 8 + x] = float(100 * c + 10 * y + x);
    // The label is 1 in columns 0..2 and the mask covers every pixel, so moves show up in all
    // three maps.
    for (int k = 0; k < 48; ++k) VA_FlexDimBytes(label)[k] = k % 8 < 3, VA_FlexDimBytes(mask)[k] = 1;
  }
  // Releases the three pf allocations so tests built on Counted end balanced.
  ~Sample() { pf_free(&image), pf_free(&label), pf_free(&mask); }
  float pixel(int c, int x, int y) const { return VA_FlexDimPixels(image)[c * 48 + y * 8 + x]; }
  uint8_t labelAt(int x, int y) const { return VA_FlexDimBytes(label)[y * 8 + x]; }
  uint8_t maskAt(int x, int y) const { return VA_FlexDimBytes(mask)[y * 8 + x]; }
};

// Sets every augmentation probability to 0, so a test switches on exactly the one transform it
// studies.
VA_AUGMENT3D noAugmentation() {
  VA_AUGMENT3D a;
  a.ProbAffine = a.WarpProb = a.ProbGRBF = a.ProbInputGaussNoise = a.ProbMirrorX = 0;
  a.ProbSigScaleAndShift = a.ProbContrastAdjustment = a.ProbPoisson = 0;
  return a;
}

}  // namespace

TEST_F(Counted, AugmentationMovesImageLabelAndMaskTogether) {
  // A single generator with seed 7 feeds every block, so the random draws repeat from run to run.
  PR_RANDGEN* gen = PR_InitRandGen(7);
  {
    Sample s;
    VA_AUGMENT3D aug = noAugmentation();
    // Arguments: 1 sample of 2 channels. With every probability 0 the image stays as written.
    ASSERT_TRUE(VA_PerformBatchAugmentation_ImageAndBytemap_FlexDim(gen, &aug, TORCHDT_FLOAT32, &s.image, &s.label, &s.mask, 1, 2));
    EXPECT_EQ(s.pixel(1, 5, 4), 145.f);  // untouched

    aug.ProbMirrorX = 1;
    ASSERT_TRUE(VA_PerformBatchAugmentation_ImageAndBytemap_FlexDim(gen, &aug, TORCHDT_FLOAT32, &s.image, &s.label, &s.mask, 1, 2));
    // After mirroring, pixel (0, 2) holds the old (7, 2), value 27, and channel 1 at (7, 2) holds
    // the old (0, 2), value 120. The label moves with it: column 7 is now 1 and column 0 is 0.
    EXPECT_EQ(s.pixel(0, 0, 2), 27.f);
    EXPECT_EQ(s.pixel(1, 7, 2), 120.f);
    EXPECT_EQ(s.labelAt(7, 0), 1);
    EXPECT_EQ(s.labelAt(0, 0), 0);
  }
  {
    // A pure translation by a whole number of pixels: pixel (x, y) takes (x + tx, y + ty).
    Sample s;
    VA_AUGMENT3D aug = noAugmentation();
    aug.ProbAffine = 1;
    // Scale 1, no rotation and no shear leave only a translation of at most 3 pixels.
    aug.affMaxScale = 1, aug.affMaxRot = 0, aug.affMaxShear = 0, aug.affMaxTrans = 3;
    ASSERT_TRUE(VA_PerformBatchAugmentation_ImageAndBytemap_FlexDim(gen, &aug, TORCHDT_FLOAT32, &s.image, &s.label, &s.mask, 1, 2));
    int moved = 0, outside = 0;
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 8; ++x) {
        // Pixels brought in from outside the sample leave the mask, and the label there must be 0.
        if (!s.maskAt(x, y)) {
          ++outside;
          EXPECT_EQ(s.labelAt(x, y), 0);
          continue;
        }
        // Inside, the label follows the image: label 1 where the source column is below 3.
        const double sourceX = s.pixel(0, x, y) - 10 * std::floor(s.pixel(0, x, y) / 10 + 1e-9);
        EXPECT_EQ(s.labelAt(x, y), std::lround(sourceX) < 3 ? 1 : 0) << x << "," << y;
        // Both channels move by the same transform, so their difference stays 100.
        EXPECT_NEAR(s.pixel(1, x, y) - s.pixel(0, x, y), 100.0, 1e-4);
        moved += s.pixel(0, x, y) != float(10 * y + x);
      }
    // At least one pixel must have moved or left the mask, so the transform really ran.
    EXPECT_GT(moved + outside, 0);
  }
  {
    Sample s;
    VA_AUGMENT3D aug = noAugmentation();
    aug.ProbSigScaleAndShift = 1;
    // With no scale, only the random shift of at most 0.5 applies. Pixel (0, 0) of channel 0
    // started at 0, so its new value is the shift itself.
    aug.SigScaleMax = 0, aug.SigShiftMax = 0.5;
    ASSERT_TRUE(VA_PerformBatchAugmentation_ImageAndBytemap_FlexDim(gen, &aug, TORCHDT_FLOAT32, &s.image, &s.label, &s.mask, 1, 2));
    const float shift = s.pixel(0, 0, 0);
    EXPECT_LE(std::abs(shift), 0.5f);
    // The same shift applies to the other channel, and the label stays where it was.
    EXPECT_NEAR(s.pixel(1, 7, 5), 157.f + shift, 1e-4);
    EXPECT_EQ(s.labelAt(0, 0), 1);
  }
  PR_DeleteRandGen(&gen);
}

// ---------------------------------------------------------------------------------------------
// Resampling, boxes and crops
// ---------------------------------------------------------------------------------------------

TEST_F(Counted, SliceResamplingAlignsPixelCentres) {
  // A ramp along x, 4 x 2, two slices.
  std::vector<double> ramp = {0, 1, 2, 3, 0, 1, 2, 3, 10, 11, 12, 13, 10, 11, 12, 13};
  FramePtr frame(realFrame(ramp, 4, 2, 2, 1));
  // Resampling to the same size must return the values unchanged.
  FramePtr same(VA_ResampleSlices(frame.get(), 4, 2, 1));
  EXPECT_EQ(frameValues(same.get()), ramp);
  FramePtr twice(VA_ResampleSlices(frame.get(), 8, 2, 1));
  ASSERT_NE(twice.get(), nullptr);
  // Target x samples (x + 0.5) / 2 - 0.5, clamped: 0, 0.25, 0.75, 1.25, ... 3.
  const std::vector<double> row = frameValues(twice.get());
  EXPECT_EQ(std::vector<double>(row.begin(), row.begin() + 8), (std::vector<double>{0, 0.25, 0.75, 1.25, 1.75, 2.25, 2.75, 3}));
  // Index 23 is the last pixel of the second slice: ramp value 13, clamped at the edge.
  EXPECT_EQ(row[16 + 7], 13);
  // The last argument 0 picks the nearest voxel. Halving samples source x at 0.5 and 2.5 and
  // rounds halves up to voxels 1 and 3, giving 1 and 3 (11 and 13 on the second slice).
  FramePtr half(VA_ResampleSlices(frame.get(), 2, 1, 0));
  EXPECT_EQ(frameValues(half.get()), (std::vector<double>{1, 3, 11, 13}));

  FramePtr labels(VA_CreateVol(std::vector<uint8_t>{0, 1, 2, 3}.data(), 8, 4, 1, 1, 1));
  // The nearest-voxel rule on 8-bit labels keeps type and depth. Targets at -0.25, 0.25, 0.75,
  // 1.25 and so on pick 0, 0, 1, 1, 2, 2, 3, 3.
  FramePtr wide(VA_ResampleSlices(labels.get(), 8, 1, 0));
  EXPECT_EQ(wide->type, FRM_INT);
  EXPECT_EQ(wide->bpv, 8);
  EXPECT_EQ(frameValues(wide.get()), (std::vector<double>{0, 0, 1, 1, 2, 2, 3, 3}));
  labels.reset();
  wide.reset();
}

TEST_F(Counted, IsotropicResamplingKeepsTheBox) {
  CVol vol;
  std::vector<double> v;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) v.push_back(x + 10 * y + 100 * z);
  // Source grid of 4 x 2 x 2 with spacing 1, 2, 3, so 1 mm voxels give 4 x 4 x 6.
  vol.frame = realFrame(v, 4, 2, 2, 1);
  vol.spc = SPC{1, 2, 3};
  // One position per slice, zero-filled; slice 1 sits 3 above slice 0 to match the slice spacing.
  vol.imgPos = static_cast<DPOINT3D*>(pf_calloc(2 * sizeof(DPOINT3D)));
  vol.imgPos[1].z = 3;
  CVol* out = VA_ResampleToVoxelSize(&vol, 1.0, 1, false);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->W(), 4);
  EXPECT_EQ(out->H(), 4);
  EXPECT_EQ(out->D(), 6);
  EXPECT_EQ(out->Vz(), 1.0);
  // Along y, target rows sample source rows (i + 0.5) / 2 - 0.5: -0.25 (clamped), 0.25, 0.75, 1.25.
  const std::vector<double> r = frameValues(out->frame);
  // Row 1 samples source row 0.25: 0 + 0.25*10 = 2.5. Row 2 samples 0.75: 7.5.
  EXPECT_NEAR(r[1 * 4 + 0], 2.5, 1e-12);
  EXPECT_NEAR(r[2 * 4 + 0], 7.5, 1e-12);
  // The first target slice is a third of a source slice below the first source centre.
  EXPECT_NEAR(out->imgPos[0].z, -1.0, 1e-12);
  EXPECT_NEAR(out->imgPos[0].y, -0.5, 1e-12);
  delete out;
  // A voxel size of 0 is refused.
  EXPECT_EQ(VA_ResampleToVoxelSize(&vol, 0, 1, false), nullptr);
}

// A line of four voxels whose third holds no value, of each kind, doubled in width (target x
// samples 0, 0.25, 0.75, 1.25, ... 3, as above) and made isotropic: the blends leave it out and
// take the defined neighbours' values, so no target reads a number from it; a target at its centre
// alone stays without a value.
TEST_F(Counted, ResamplingBlendsOnlyDefinedVoxels) {
  for (const auto& kind : twk::testing::undefinedVoxelKinds()) {
    SCOPED_TRACE(kind.what);
    FramePtr line(PR_FrameCreate(kind.type, kind.bpv, DIM3D{4, 1, 1, 1}, true));
    const double values[4] = {10, 20, kind.value, 40};
    for (int x = 0; x < 4; ++x) twk::setVoxelValue(line.get(), x, 0, 0, 0, values[x]);
    // Source x 0.25 blends 10 and 20 into 12.5, and 0.75 into 17.5. At 1.25 and 1.75 the undefined
    // third voxel is dropped, leaving 20. At 2.25 and above only 40 remains.
    FramePtr twice(VA_ResampleSlices(line.get(), 8, 1, 1));
    ASSERT_NE(twice.get(), nullptr);
    // Integer voxels round the blends of 12.5 and 17.5 up.
    const bool integers = kind.type == FRM_INT;
    const std::vector<double> want = {10, integers ? 13.0 : 12.5, integers ? 18.0 : 17.5, 20, 20, 40, 40, 40};
    EXPECT_EQ(frameValues(twice.get()), want);

    CVol vol;
    // The frame moves from the FramePtr into the volume by release, so it has a single owner.
    vol.frame = line.release();
    vol.spc = SPC{1, 1, 1};
    // With spacing already 1 the samples fall on voxel centres. The third one takes weight only
    // from the undefined voxel, so it keeps no value.
    std::unique_ptr<CVol> same(VA_ResampleToVoxelSize(&vol, 1.0, 1, false));
    ASSERT_NE(same, nullptr);
    const std::vector<double> kept = frameValues(same->frame);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0], 10);
    EXPECT_EQ(kept[1], 20);
    EXPECT_TRUE(twk::isUndefinedReal(kept[2])) << kept[2];
    EXPECT_EQ(kept[3], 40);
  }
}

TEST_F(Counted, RegionBoxCropAndMultiples) {
  FramePtr mask(VA_VolCreateUniform(FRM_INT, DIM3D{6, 5, 4, 1}, 0.0));
  // Box fields run x0, y0, z0, x1, y1, z1: columns 1..3, row 2, slices 1..2 are set to 5.
  const RECT3D inside{1, 2, 1, 3, 2, 2};
  VA_VolFillBox(mask.get(), 0, &inside, 5.0);
  // Only voxels between 0.99 and 1e60 join the region, that is the filled box.
  FramePtr roi(VA_VolThresholdToRoi(mask.get(), 0.99, 1e60));
  RECT3D box;
  ASSERT_TRUE(VA_RoiBoundingBox(roi.get(), &box));
  EXPECT_EQ(box.x0, 1);
  EXPECT_EQ(box.x1, 3);
  EXPECT_EQ(box.y0, 2);
  EXPECT_EQ(box.y1, 2);
  EXPECT_EQ(box.z1, 2);
  FramePtr empty(VA_VolThresholdToRoi(mask.get(), 6, 1e60));
  // Nothing reaches 6, so the region is empty and no bounding box is given.
  EXPECT_FALSE(VA_RoiBoundingBox(empty.get(), &box));

  const RECT3D partly{-1, 2, 1, 1, 2, 1};  // starts one column left of the frame
  FramePtr crop(VA_VolCropWithFill(mask.get(), &partly, 7.0));
  ASSERT_NE(crop.get(), nullptr);
  // The crop covers columns -1..1 of row 2 in slice 1. Column -1 lies outside the frame and takes
  // the fill 7, column 0 is background 0, and column 1 lies in the box, 5.
  EXPECT_EQ(frameValues(crop.get()), (std::vector<double>{7, 0, 5}));
  crop.reset();

  // A region of 41 x 50 x 12 voxels with a 30-voxel margin, multiple 16: 112 x 112 x 80.
  RECT3D r{0, 0, 0, 40 + 60, 49 + 60, 11 + 60};
  PR_MakeDimensionsMultipleOfBase(&r, 16);
  // Each side grows to the next multiple of 16: 101 becomes 112, 110 becomes 112 and 72 becomes
  // 80.
  EXPECT_EQ(r.x1 - r.x0 + 1, 112);
  EXPECT_EQ(r.y1 - r.y0 + 1, 112);
  EXPECT_EQ(r.z1 - r.z0 + 1, 80);
  EXPECT_EQ(r.x0, -5);  // 11 more voxels: 5 below, 6 above
  EXPECT_EQ(r.x1, 106);
}

TEST_F(Counted, CompareToStandardUnderTwoBounds) {
  const fs::path folder = scratch("standard");
  std::vector<double> values = {1, 2, 3, 4};
  saveNifti(folder / "standard.nii", values, 64, DIM3D{2, 2, 1, 1});
  CVol vol;
  vol.frame = realFrame({1, 2, 3, 4.5}, 2, 2, 1, 1);
  const struct {
    double maxBound, meanBound;
    bool passed;
  } cases[] = {{0.5, 1e60, true}, {0.4, 1e60, false}, {1e60, 0.125, true}, {1e60, 0.12, false}, {0.0, 0.0, false}};
  for (const auto& c : cases) {
    // passed starts at the opposite of the expected value, so each check proves the function wrote
    // it.
    bool passed = !c.passed;
    ASSERT_TRUE(vol.CompareToStandard(-1, wide(folder / "standard.nii"), c.maxBound, c.meanBound, &passed));
    EXPECT_EQ(passed, c.passed) << c.maxBound << " " << c.meanBound;
  }
  bool passed = false;
  // A missing standard or one of other dimensions makes the call fail outright instead of
  // reporting a failed comparison.
  EXPECT_FALSE(vol.CompareToStandard(-1, wide(folder / "missing.nii"), 1, 1, &passed));
  saveNifti(folder / "other.nii", {1, 2, 3}, 64, DIM3D{3, 1, 1, 1});
  EXPECT_FALSE(vol.CompareToStandard(-1, wide(folder / "other.nii"), 1, 1, &passed));
}

// ---------------------------------------------------------------------------------------------
// Case-folder tools
// ---------------------------------------------------------------------------------------------

namespace {

std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.insert(e.is_directory() ? e.path().filename().string() + "/" : e.path().filename().string());
  return names;
}

std::vector<double> loadValues(const fs::path& path, DIM3D* dims = nullptr) {
  // An empty vector stands for a file that did not load; dims is filled only when asked for.
  std::unique_ptr<CVol> vol(VA_RAW_LoadVolume(wide(path), nullptr, nullptr, nullptr, false));
  if (!vol) return {};
  if (dims) *dims = *vol->Dim();
  return frameValues(vol->frame);
}

// w x h x d values v(x, y, z) = 100 z + 10 y + x + offset.
std::vector<double> ramp(int w, int h, int d, double offset) {
  std::vector<double> v;
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) v.push_back(100 * z + 10 * y + x + offset);
  return v;
}

}  // namespace

TEST_F(Counted, CorrectFilesRenamesPairsAndClipsLabelsKeepingTheOriginal) {
  const fs::path folder = scratch("grasp_correct");
  const DIM3D dims{4, 3, 2, 1};
  saveNifti(folder / "image_3.nii", ramp(4, 3, 2, 0), 64, dims);
  saveNifti(folder / "mask_3.nii", std::vector<double>(24, 1), 8, dims);
  saveNifti(folder / "caseB.nii", ramp(4, 3, 2, 1), 64, dims);
  std::vector<double> labels(24, 2);
  labels[5] = 12, labels[7] = 9, labels[8] = 8;
  saveNifti(folder / "caseB-Seg.nii", labels, 8, dims);
  saveNifti(folder / "caseA.nii", ramp(4, 3, 2, 2), 64, dims);
  saveNifti(folder / "caseA_label.nii", std::vector<double>(24, 0), 8, dims);
  std::ofstream(folder / "notes.txt") << "kept";

  CString report;
  // Pairs already named image_n and mask_n are kept. The other images are sorted by name and
  // numbered after the highest number present, their masks (suffixes _label and -Seg here) renamed
  // to match. Files that are not volumes stay as they are.
  ASSERT_TRUE(VA_BRUNET2D_CorrectFiles(wide(folder), false, &report));
  EXPECT_EQ(filesIn(folder), (std::set<std::string>{"image_3.nii", "mask_3.nii", "image_4.nii", "mask_4.nii",
                                                     "image_5.nii", "mask_5.nii", "notes.txt", "original_masks/"}));
  EXPECT_EQ(filesIn(folder / "original_masks"), std::set<std::string>{"caseB-Seg.nii"});
  // caseA sorts before caseB: numbers 4 and 5 after the 3 present.
  EXPECT_EQ(loadValues(folder / "image_4.nii"), ramp(4, 3, 2, 2));
  EXPECT_EQ(loadValues(folder / "image_5.nii"), ramp(4, 3, 2, 1));
  std::vector<double> clipped = labels;
  // Labels 12 and 9 are clipped to 8. Label 8 is already in range and is not counted, hence "2
  // label values" in the report.
  clipped[5] = clipped[7] = 8;
  EXPECT_EQ(loadValues(folder / "mask_5.nii"), clipped);
  // The unclipped mask is kept under original_masks with its original name, and the report gives
  // that path.
  EXPECT_EQ(loadValues(folder / "original_masks" / "caseB-Seg.nii"), labels);
  EXPECT_EQ(report, CString(L"caseA.nii -> image_4.nii\ncaseA_label.nii -> mask_4.nii\ncaseB.nii -> image_5.nii\n"
                            L"caseB-Seg.nii -> mask_5.nii : 2 label values above 8 set to 8 (original in ") +
                        wide(folder / "original_masks" / "caseB-Seg.nii") + L")\n");
  std::vector<VA_CASEPAIR> pairs;
  // After the renaming the folder yields three image and mask pairs.
  ASSERT_TRUE(VA_ListTrainingPairs(wide(folder), &pairs, false));
  EXPECT_EQ(pairs.size(), 3u);
  // A second run finds the folder in order.
  ASSERT_TRUE(VA_BRUNET2D_CorrectFiles(wide(folder), false, &report));
  EXPECT_EQ(report, CString(L"Nothing to change\n"));
}

TEST_F(Counted, CorrectFilesChangesNothingWhenAnyCaseIsWrong) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, DIM3D>> files;
    const wchar_t* problem;
  } cases[] = {
      {"mask without image", {{"a.nii", {4, 3, 2, 1}}, {"a_mask.nii", {4, 3, 2, 1}}, {"b_mask.nii", {4, 3, 2, 1}}},
       L"No image for "},
      {"image without mask", {{"a.nii", {4, 3, 2, 1}}, {"a_mask.nii", {4, 3, 2, 1}}, {"image_7.nii", {4, 3, 2, 1}}},
       L"No mask for "},
      {"mismatched depth", {{"a.nii", {4, 3, 2, 1}}, {"a_mask.nii", {4, 3, 3, 1}}}, L"Incompatible dimensions : "},
      {"two masks", {{"a.nii", {4, 3, 2, 1}}, {"a_mask.nii", {4, 3, 2, 1}}, {"a_seg.nii", {4, 3, 2, 1}}},
       L"Second mask for a : "},
      {"no pairs", {}, L"No image and mask pairs"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = scratch("grasp_refuse_" + std::to_string(k++));
    for (const auto& [file, d] : c.files)
      saveNifti(folder / file, std::vector<double>(size_t(d.w) * d.h * d.d, 1), 8, d);
    const std::set<std::string> before = filesIn(folder);
    CString report;
    // One bad case blocks the whole folder: every file stays as it was, and the report opens with
    // "Nothing was changed:" and its newline, 21 characters.
    EXPECT_FALSE(VA_BRUNET2D_CorrectFiles(wide(folder), false, &report));
    EXPECT_EQ(filesIn(folder), before);
    EXPECT_EQ(report.Left(21), CString(L"Nothing was changed:\n"));
    EXPECT_GE(report.Find(c.problem), 0) << report.toUtf8();
  }
  // The message box carries the report with the function's name.
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  // Folder 4 is the empty case from the loop above. With messages on, the report appears prefixed
  // by the function's name.
  EXPECT_FALSE(VA_BRUNET2D_CorrectFiles(wide(scratch("grasp_refuse_4")), true));
  EXPECT_EQ(script.lastMessage(), CString(L"VA_BRUNET2D_CorrectFiles : Nothing was changed:\nNo image and mask pairs\n"));
}

TEST_F(Counted, SplitCasesGivesRightAndLeftHalvesNumberedApart) {
  const fs::path source = scratch("split_source"), target = scratch("split_target");
  // Odd width 5: both halves have 3 columns and share column 2. Case 0 stored with the row
  // direction towards +x (low columns are the patient's right), case 2 towards -x.
  const DIM3D dims{5, 2, 2, 1};
  const SPC spc{1, 1, 1};
  // Row direction +x means low columns are the patient's right, and -x reverses that.
  const double toLeft[6] = {1, 0, 0, 0, 1, 0}, toRight[6] = {-1, 0, 0, 0, 1, 0};
  for (const auto& [n, orient] : {std::pair{0, toLeft}, std::pair{2, toRight}}) {
    const std::vector<double> image = ramp(5, 2, 2, 1000 * n), mask = ramp(5, 2, 2, 0);
    // Masks are written as bytes to be 8-bit label volumes.
    std::vector<uint8_t> bytes(mask.begin(), mask.end());
    ASSERT_TRUE(VA_NiftiSaveVol(wide(source / ("image_" + std::to_string(n) + ".nii")), image.data(), 64, &dims, &spc,
                                orient, nullptr, nullptr, 1, nullptr, false));
    ASSERT_TRUE(VA_NiftiSaveVol(wide(source / ("mask_" + std::to_string(n) + ".nii")), bytes.data(), 8, &dims, &spc,
                                orient, nullptr, nullptr, 1, nullptr, false));
  }
  // Keeps the 3 columns starting at x0 of each 5-wide row, in the layout a half should have.
  auto columns = [](const std::vector<double>& all, int x0) {
    std::vector<double> v;
    for (size_t i = 0; i < all.size(); ++i)
      if (int(i % 5) >= x0 && int(i % 5) < x0 + 3) v.push_back(all[i]);
    return v;
  };
  ASSERT_TRUE(VA_BRUNET2D_SplitTheCasesLR(wide(source), wide(target), false, false));
  // Each right half keeps its case number and each left half is numbered 3 above it here. The side
  // follows the stored row direction, not the column order.
  EXPECT_EQ(filesIn(target), (std::set<std::string>{"image_0.nii", "mask_0.nii", "image_3.nii", "mask_3.nii",
                                                     "image_2.nii", "mask_2.nii", "image_5.nii", "mask_5.nii"}));
  const struct {
    int number, source, x0;
  } halves[] = {{0, 0, 0}, {3, 0, 2}, {2, 2, 2}, {5, 2, 0}};
  for (const auto& h : halves) {
    SCOPED_TRACE(h.number);
    DIM3D d{};
    EXPECT_EQ(loadValues(target / ("image_" + std::to_string(h.number) + ".nii"), &d),
              columns(ramp(5, 2, 2, 1000 * h.source), h.x0));
    EXPECT_EQ(d.w, 3);
    EXPECT_EQ(d.d, 2);
    EXPECT_EQ(loadValues(target / ("mask_" + std::to_string(h.number) + ".nii")), columns(ramp(5, 2, 2, 0), h.x0));
  }
  // A second split would write over the target's files: refused before anything is written.
  fs::remove(target / "mask_5.nii");
  EXPECT_FALSE(VA_BRUNET2D_SplitTheCasesLR(wide(source), wide(target), false, false));
  EXPECT_FALSE(fs::exists(target / "mask_5.nii"));
  // The third argument allows overwriting, and the split then writes every half again.
  EXPECT_TRUE(VA_BRUNET2D_SplitTheCasesLR(wide(source), wide(target), true, false));
  EXPECT_TRUE(fs::exists(target / "mask_5.nii"));
  // The source itself, a folder inside it and a missing target are refused.
  fs::create_directories(source / "inner");
  for (const fs::path& bad : {source, source / "inner", target / "missing"}) {
    SCOPED_TRACE(bad.string());
    EXPECT_FALSE(VA_BRUNET2D_SplitTheCasesLR(wide(source), wide(bad), false, false));
  }
  // Refused targets receive nothing, so the inner folder stays empty.
  EXPECT_EQ(filesIn(source / "inner").size(), 0u);
}
