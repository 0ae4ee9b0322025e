// The NIfTI folder reformat: three nibabel-written files of different sizes and spacings brought
// to a common grid, compared with scipy's affine_transform of the documented mapping, with the
// time-point tokens and the refusals.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BatchTestKit.h"
#include "NiftiFolderBatch.h"
#include "ScriptedUi.h"
#include "registration/NiftiReformat.h"

namespace {

using namespace twk::batchtest;
namespace fs = std::filesystem;

std::string lastMessage(const twk::ScriptedUi& ui) { return ui.messages.empty() ? std::string() : ui.lastMessage().toUtf8(); }

// Writes a.nii (10x12x6, 5 time points), b.nii.gz (8x8x5, 3) and c.nii (12x9x4, 1) of random
// float32 values with diagonal affines of their spacings.
void writeSources(const fs::path& folder) {
  const std::vector<double> done = python(
      "import nibabel as nib\n"
      "rng = np.random.default_rng(7)\n"
      "for name, shape, zooms in (('a.nii', (10, 12, 6, 5), (1.0, 1.0, 2.0)), ('b.nii.gz', (8, 8, 5, 3), (1.5, 1.2, 2.5)),\n"
      "                           ('c.nii', (12, 9, 4), (0.9, 1.1, 3.0))):\n"
      "    data = (rng.random(shape) * 1000).astype(np.float32)\n"
      "    nib.save(nib.Nifti1Image(data, np.diag(list(zooms) + [1.0])), '" + folder.string() + "/' + name)\n"
      "print(1)\n", {});
  ASSERT_EQ(done, std::vector<double>{1});
}

// The confirmed grid on every output header, and every voxel whose source point lies inside the
// source grid equal to scipy's linear affine_transform about the two centres (time points beyond
// the source's repeat its last).
TEST(NiftiFolderReformat, CommonGridMatchesScipy) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const auto source = freshFolder("nifti_source"), target = freshFolder("nifti_target");
  writeSources(source);
  ui.answerValuesText({wide(source), wide(target)})
      .answerValues({5})
      .answerMessage(IDNO)
      .answerValues({1.5})
      .answerMessage(IDYES);
  ASSERT_TRUE(twk::batch::TW_NiftiFolder_UnifyDimAndResol()) << lastMessage(ui);
  EXPECT_FALSE(ui.pendingAnswers());
  // The survey: finest in-plane spacing 0.9 mm; fields of view 12 x 12 x 12.5 mm.
  ASSERT_GE(ui.prompts.size(), 3u);
  EXPECT_NEAR(ui.prompts[2][0].number, 0.9, 1e-6);  // the header holds float32 spacings
  EXPECT_EQ(lastMessage(ui), "Width = 8\nHeight = 8\nDepth = 9\nNumber of timepoints = 5\nResolution =  1.500 (mm)\nProceed?");
  EXPECT_EQ(listing(target), (std::vector<std::string>{"a.nii", "b.nii", "c.nii"}));
  const std::vector<double> result = python(
      "import nibabel as nib\n"
      "from scipy.ndimage import affine_transform\n"
      "out = []\n"
      "for name, outname in (('a.nii', 'a.nii'), ('b.nii.gz', 'b.nii'), ('c.nii', 'c.nii')):\n"
      "    s = nib.load('" + source.string() + "/' + name)\n"
      "    o = nib.load('" + target.string() + "/' + outname)\n"
      "    src = s.get_fdata()\n"
      "    if src.ndim == 3: src = src[..., None]\n"
      "    res = o.get_fdata()\n"
      "    out += list(res.shape) + [float(z) for z in o.header.get_zooms()[:3]]\n"
      "    zs = s.header.get_zooms()[:3]\n"
      "    scale = np.array([1.5 / z for z in zs])\n"
      "    offset = (np.array(src.shape[:3]) - 1) / 2.0 - (np.array(res.shape[:3]) - 1) / 2.0 * scale\n"
      "    idx = np.indices(res.shape[:3]).reshape(3, -1).T\n"
      "    pts = idx * scale + offset\n"
      "    ok = np.all((pts >= 0) & (pts <= np.array(src.shape[:3]) - 1), axis=1).reshape(res.shape[:3])\n"
      "    worst = 0.0\n"
      "    for t in range(res.shape[3]):\n"
      "        ref = affine_transform(src[..., min(t, src.shape[3] - 1)], scale, offset, output_shape=res.shape[:3], order=1, mode='nearest')\n"
      "        worst = max(worst, float(np.abs(res[..., t] - ref)[ok].max()))\n"
      "    out += [worst, float(ok.sum() > 50)]\n"
      "print(','.join(repr(float(v)) for v in out))\n", {});
  ASSERT_EQ(result.size(), 27u);
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    const double* r = result.data() + 9 * f;
    EXPECT_EQ(std::vector<double>(r, r + 7), (std::vector<double>{8, 8, 9, 5, 1.5, 1.5, 1.5}));
    EXPECT_LT(r[7], 1e-6);
    EXPECT_EQ(r[8], 1);
  }
}

// The tokens: 7 over a maximum of 5 is refused; 1000 writes the mean of the time points and an
// N of 0 keeps every file's own grid.
TEST(NiftiFolderReformat, TimepointTokensAndRefusals) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const auto source = freshFolder("nifti_tokens_source"), target = freshFolder("nifti_tokens_target");
  writeSources(source);
  ui.answerValuesText({wide(source), wide(target)}).answerValues({7});
  EXPECT_FALSE(twk::batch::TW_NiftiFolder_UnifyDimAndResol());
  EXPECT_EQ(lastMessage(ui), "TW_NiftiFolder_UnifyDimAndResol : Only {0,1000} are allowed as Ntimes special tokens");
  EXPECT_TRUE(listing(target).empty());

  ui.clear();
  ui.answerValuesText({wide(source), wide(target)}).answerValues({5}).answerMessage(IDNO).answerValues({0});
  EXPECT_FALSE(twk::batch::TW_NiftiFolder_UnifyDimAndResol());
  EXPECT_EQ(lastMessage(ui), "TW_NiftiFolder_UnifyDimAndResol : Invalid resolution");

  ui.clear();
  ui.answerValuesText({wide(source), wide(source / "..")});
  EXPECT_FALSE(twk::batch::TW_NiftiFolder_UnifyDimAndResol());
  EXPECT_EQ(lastMessage(ui), "TW_NiftiFolder_UnifyDimAndResol : Source and Target folders should be different");

  ui.clear();
  ui.answerValuesText({wide(source), wide(target)}).answerValues({1000}).answerMessage(IDYES).answerValues({0});
  ASSERT_TRUE(twk::batch::TW_NiftiFolder_UnifyDimAndResol()) << lastMessage(ui);
  const std::vector<double> result = python(
      "import nibabel as nib\n"
      "out = []\n"
      "for name, outname in (('a.nii', 'a.nii'), ('b.nii.gz', 'b.nii'), ('c.nii', 'c.nii')):\n"
      "    src = nib.load('" + source.string() + "/' + name).get_fdata()\n"
      "    res = nib.load('" + target.string() + "/' + outname).get_fdata()\n"
      "    mean = src.mean(axis=3) if src.ndim == 4 else src\n"
      "    out += [float(res.shape == mean.shape), float(np.abs(res - mean).max()) if res.shape == mean.shape else -1.0]\n"
      "print(','.join(repr(float(v)) for v in out))\n", {});
  ASSERT_EQ(result.size(), 6u);
  for (int f = 0; f < 3; ++f) {
    EXPECT_EQ(result[size_t(2 * f)], 1) << f;
    EXPECT_LT(result[size_t(2 * f + 1)], 1e-3) << f;  // float32 sources: the mean of doubles
  }

  // The core alone: an empty folder and a file that is no image.
  const auto empty = freshFolder("nifti_empty");
  double res = 0, ex = 0, ey = 0, ez = 0;
  int maxT = 0;
  bool single = false;
  EXPECT_FALSE(VA_DetermineCommonDimAndResl(wide(empty), &res, &ex, &ey, &ez, &maxT, &single, false));
  { FILE* f = std::fopen((empty / "junk.nii").string().c_str(), "w"); std::fputs("not an image", f); std::fclose(f); }
  ui.clear();
  EXPECT_FALSE(VA_DetermineCommonDimAndResl(wide(empty), &res, &ex, &ey, &ez, &maxT, &single, true));
  EXPECT_EQ(lastMessage(ui), "VA_DetermineCommonDimAndResl : Unable to read " + (empty / "junk.nii").string());
}

}  // namespace
