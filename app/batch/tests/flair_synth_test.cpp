// FLAIR-synthesis preparation: the case normalisation on a synthetic head (rigid stand-in for the
// registration), its failures, the preset record, the batch, the field-of-view filter, the
// inference service and the archive check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "EscAfter.h"
#include "BatchTestKit.h"
#include "FlairSynth.h"
#include "FlairDeformedPair.h"
#include "FlairSynthKit.h"
#include "PfHolder.h"
#include "ScriptedUi.h"
#include "TwkMem.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "registration/Flexr.h"

namespace {

namespace fs = std::filesystem;
using twk::batchtest::freshFolder;
using twk::batchtest::listing;
using twk::batchtest::readFile;
using twk::batchtest::wide;
using namespace twk::batch;

std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');) {
    try {
      out.push_back(std::stod(item));
    } catch (...) {
      ADD_FAILURE() << "not a number list: " << text;
      return {};
    }
  }
  return out;
}

// The checker's results for a case: T1 input, moving inputs, outputs.
std::vector<double> check(const fs::path& t1, const std::vector<fs::path>& movings, const std::vector<fs::path>& outs) {
  std::string moving, args = "'" + t1.string() + "' '";
  for (const auto& m : movings) moving += m.string() + ";";
  args += moving + "'";
  for (const auto& o : outs) args += " '" + o.string() + "'";
  return numbers(twk::flairtest::runPython(twk::flairtest::kCheckScript, args));
}

void expectNormalised(const std::vector<double>& r, size_t outputs) {
  ASSERT_EQ(r.size(), 2 + 5 * outputs);
  EXPECT_EQ(r[0], 1) << "float64 data";
  EXPECT_EQ(r[1], 1) << "the T1 affine";
  for (size_t o = 0; o < outputs; ++o) {
    const double* v = &r[2 + 5 * o];
    EXPECT_NEAR(v[0], 1.0, 0.02) << "white-matter mean of output " << o;
    EXPECT_EQ(v[1], 0) << "outside-head voxels not 0 in output " << o;
    EXPECT_EQ(v[2], 0) << "outside-FOV voxels not -1 in output " << o;
    EXPECT_EQ(v[3], 0) << "in-FOV voxels at -1 in output " << o;
    EXPECT_GT(v[4], 1000) << "cut field of view checked in output " << o;
  }
}

class FlairSynth : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_EditOptions().tempFolder = wide(freshFolder("flair_temp"));
    TW_EditOptions().rawSave3DFolder = L"";
  }
  twk::ScriptedUi script;
  twk::ScopedUi installed{script};
};

TEST_F(FlairSynth, TrioAndPairAreNormalisedOntoT1) {
  const fs::path in = freshFolder("flair_in"), out = freshFolder("flair_out"), out2 = freshFolder("flair_out2");
  twk::flairtest::writeHead(in, "S01");
  CString error;
  ASSERT_TRUE(NormalizeOneCase(false, L"", L"", wide(in / "S01_t1.nii"), wide(in / "S01_t2.nii"),
                               wide(in / "S01_fl.nii"), wide(out), &error, false, TW_FLAIRSYNTH_RegisterRigid))
      << error.toUtf8() << " " << script.lastMessage().toUtf8();
  EXPECT_EQ(listing(out), (std::vector<std::string>{"S01_fl.proc.nii", "S01_t1.proc.nii", "S01_t2.proc.nii"}));
  expectNormalised(check(in / "S01_t1.nii", {in / "S01_t2.nii", in / "S01_fl.nii"},
                         {out / "S01_t1.proc.nii", out / "S01_t2.proc.nii", out / "S01_fl.proc.nii"}),
                   3);

  ASSERT_TRUE(NormalizeOneCaseTwoNiftiFiles(L"", L"", wide(in / "S01_t1.nii"), wide(in / "S01_t2.nii"), wide(out2), true,
                                            &error, TW_FLAIRSYNTH_RegisterRigid));
  EXPECT_EQ(listing(out2), (std::vector<std::string>{"S01_t1.proc.nii", "S01_t2.proc.nii"}));
  expectNormalised(check(in / "S01_t1.nii", {in / "S01_t2.nii"}, {out2 / "S01_t1.proc.nii", out2 / "S01_t2.proc.nii"}), 2);
}

// The real registration path: the scanner-geometry start saved as the preset's transform file,
// FLEXR from there with the head mask; the phantom's moving grids only shift, so FLEXR must keep
// the normalisation and the field-of-view marks of the stand-in.
TEST_F(FlairSynth, PairThroughFlexrStartsFromTheScannerGeometry) {
  const fs::path in = freshFolder("flair_flexr_in"), out = freshFolder("flair_flexr_out");
  twk::flairtest::writeHead(in, "S08", "normal", false, 48);
  CString error;
  ASSERT_TRUE(NormalizeOneCaseTwoNiftiFiles(L"", L"", wide(in / "S08_t1.nii"), wide(in / "S08_t2.nii"), wide(out), true,
                                            &error))
      << error.toUtf8() << " " << script.lastMessage().toUtf8();
  EXPECT_TRUE(fs::exists(fs::path(TW_FLAIRSYNTH_InitialTransformPath().toUtf8())));
  const std::vector<double> r =
      check(in / "S08_t1.nii", {in / "S08_t2.nii"}, {out / "S08_t1.proc.nii", out / "S08_t2.proc.nii"});
  ASSERT_EQ(r.size(), 12u);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], 1);
  EXPECT_NEAR(r[2 + 5], 1.0, 0.05) << "T2 white matter after FLEXR";
  EXPECT_LT(r[2 + 5 + 2], 0.02 * r[2 + 5 + 4]) << "outside-FOV voxels not -1";
}

// Each registered T2 against the truth inside the head (away from the scalp's partial voxels),
// both divided by their mean over the white-matter core: normalised cross-correlation of ours, and
// the mean absolute differences of ours, of elastix's and of the deformed T2 itself.
const char* kDeformedCompareScript = R"PY(
import sys, numpy as np, nibabel as nib
truth, ours, theirs, moving = (np.asarray(nib.load(p).dataobj, dtype=np.float64) for p in sys.argv[1:5])
A = nib.load(sys.argv[1]).affine
i, j, k = np.meshgrid(*[np.arange(s) for s in truth.shape], indexing='ij')
x, y, z = (A[a, a] * (i, j, k)[a] + A[a, 3] for a in range(3))
inside = (x / 48) ** 2 + (y / 54) ** 2 + (z / 36) ** 2 <= 1.0
core = (x / 21) ** 2 + (y / 25) ** 2 + (z / 15) ** 2 <= 1.0
inside &= ours != -1
t, o, e, m = (v / v[core].mean() for v in (truth, ours, theirs, moving))
a, b = o[inside] - o[inside].mean(), t[inside] - t[inside].mean()
ncc = (a * b).sum() / np.sqrt((a * a).sum() * (b * b).sum())
print('%.6f,%.6f,%.6f,%.6f' % (ncc, np.abs(o - t)[inside].mean(), np.abs(e - t)[inside].mean(),
                               np.abs(m - t)[inside].mean()))
)PY";

// FLEXR (the pair operation's real registration) recovers a smooth deformation of the T2 onto the
// T1 within 10 % of elastix's B-spline registration of the same pair, run here on the same files.
TEST_F(FlairSynth, FlexrRecoversASmoothDeformationAsWellAsElastix) {
  const fs::path in = freshFolder("flair_deformed_in"), out = freshFolder("flair_deformed_out"),
                 elx = freshFolder("flair_deformed_elastix");
  twk::flairtest::runPython(twk::flairtest::kDeformedPairScript, "'" + in.string() + "' S09");
  ASSERT_TRUE(fs::exists(in / "truth_t2.nii"));
  CString error;
  ASSERT_TRUE(NormalizeOneCaseTwoNiftiFiles(L"", L"", wide(in / "S09_t1.nii"), wide(in / "S09_t2.nii"), wide(out), true,
                                            &error))
      << error.toUtf8() << " " << script.lastMessage().toUtf8();
  const fs::path parameters = elx / "bspline.txt";
  if (FILE* f = std::fopen(parameters.c_str(), "w")) {
    std::fputs(twk::flairtest::kElastixBSpline, f);
    std::fclose(f);
  }
  const std::string command = "elastix -f '" + (in / "S09_t1.nii").string() + "' -m '" + (in / "S09_t2.nii").string() +
                              "' -p '" + parameters.string() + "' -out '" + elx.string() + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "elastix failed";
  const std::vector<double> r = numbers(twk::flairtest::runPython(
      kDeformedCompareScript,
      "'" + (in / "truth_t2.nii").string() + "' '" + (out / "S09_t2.proc.nii").string() + "' '" +
          (elx / "result.0.nii").string() + "' '" + (in / "S09_t2.nii").string() + "'"));
  ASSERT_EQ(r.size(), 4u);
  std::printf("NCC %.4f; mean absolute difference to the truth: FLEXR %.4f, elastix %.4f, unregistered %.4f\n", r[0],
              r[1], r[2], r[3]);
  EXPECT_GE(r[0], 0.95);
  EXPECT_LE(r[1], 1.1 * r[2]);
  EXPECT_LT(r[1], 0.8 * r[3]) << "the deformation was not undone";  // the noise sets a floor for both
}

TEST_F(FlairSynth, SeedBoxFailuresNameTheirReasonInTrioAndPair) {
  const struct {
    const char* mode;
    const wchar_t* error;
  } cases[] = {{"zero_wm", L"WM seed average is zero"}, {"void_wm", L"WM seed is void"}};
  for (const auto& c : cases) {
    const fs::path in = freshFolder("flair_seed_in"), out = freshFolder("flair_seed_out");
    twk::flairtest::writeHead(in, "S03", c.mode);
    CString error;
    EXPECT_FALSE(NormalizeOneCase(false, L"", L"", wide(in / "S03_t1.nii"), wide(in / "S03_t2.nii"),
                                  wide(in / "S03_fl.nii"), wide(out), &error, false, TW_FLAIRSYNTH_RegisterRigid));
    EXPECT_EQ(error, c.error) << c.mode;
    error.Empty();
    EXPECT_FALSE(NormalizeOneCaseTwoNiftiFiles(L"", L"", wide(in / "S03_t1.nii"), wide(in / "S03_t2.nii"), wide(out),
                                               true, &error, TW_FLAIRSYNTH_RegisterRigid));
    EXPECT_EQ(error, c.error) << c.mode;
    EXPECT_TRUE(listing(out).empty()) << c.mode << ": nothing written";
  }
}

TEST_F(FlairSynth, MissingPartnerIsReportedBeforeAnythingLoads) {
  const fs::path in = freshFolder("flair_missing"), out = freshFolder("flair_missing_out");
  twk::flairtest::writeHead(in, "S04", "normal", false);
  // An unreadable T1 would fail the load: the missing FLAIR must be reported first.
  { std::FILE* f = std::fopen((in / "S04_t1.nii").c_str(), "w"); std::fputs("not an image", f); std::fclose(f); }
  CString error;
  EXPECT_FALSE(NormalizeOneCase(false, L"", L"", wide(in / "S04_t1.nii"), wide(in / "S04_t2.nii"),
                                wide(in / "S04_fl.nii"), wide(out), &error, false, TW_FLAIRSYNTH_RegisterRigid));
  ASSERT_EQ(script.messages.size(), 1u);
  EXPECT_EQ(script.messages[0], CString(L"NormalizeOneCase : Missing file") + wide(in / "S04_fl.nii"));
  EXPECT_EQ(error, L"unspecified failure");
}

TEST_F(FlairSynth, SingleCaseCommandRefusesAnUpperCaseT1) {
  const fs::path in = freshFolder("flair_single"), out = freshFolder("flair_single_out");
  script.answerOpenFile(wide(in / "S05_T1.nii")).answerFolder(wide(out));
  EXPECT_FALSE(TW_FLAIRSYNTH_RegisterAndNormalize(TW_FLAIRSYNTH_RegisterRigid));
  EXPECT_EQ(script.lastMessage(), L"TW_FLAIRSYNTH_RegisterAndNormalize : T1 file is required");
}

// The preset equals its table, field by field in record order, byte for byte.
TEST_F(FlairSynth, PresetRecordEqualsTheTable) {
  const fs::path save3d = freshFolder("flair_save3d");
  TW_EditOptions().rawSave3DFolder = wide(save3d);
  std::vector<uint8_t> expected;
  auto put = [&](const void* p, size_t n) { expected.insert(expected.end(), (const uint8_t*)p, (const uint8_t*)p + n); };
  auto d = [&](double v) { put(&v, 8); };
  auto i = [&](int32_t v) { put(&v, 4); };
  auto b = [&](uint8_t v) { put(&v, 1); };
  wchar_t initial[512] = {}, flow[512] = {};
  const std::wstring path = (wide(save3d) + L"/DicomTags.vtf").wstr();
  std::wcsncpy(initial, path.c_str(), 511);
  put(initial, sizeof initial);
  put(flow, sizeof flow);
  d(10.0), d(1.0), i(1), d(10.0), i(32), d(3.0), i(0);
  b(0), i(1), d(4.5), d(5.0), d(1.0);
  b(0), d(0.0);
  b(0), d(0.0), d(0.0), d(0.0);
  b(1), d(4.0);
  i(3), b(1), i(0), i(0), i(0), i(0), i(2), i(2);
  i(1), d(20.0), d(0.1), d(20.0), d(1e-6), i(1), i(1);
  b(1), b(0), b(0), i(0), b(1), b(0);
  VA_FLEXR3D record;
  std::memset(static_cast<void*>(&record), 0xAB, sizeof record);
  TW_FLAIRSYNTH_InitFlexrPreset(&record);
  ASSERT_EQ(expected.size(), sizeof record);
  EXPECT_EQ(std::memcmp(expected.data(), &record, sizeof record), 0);

  // Without a usable "RAW Save3D Folder" the file goes to the temporary work folder, never to "/".
  TW_EditOptions().rawSave3DFolder = L"";
  EXPECT_EQ(TW_FLAIRSYNTH_InitialTransformPath(), TW_Options().tempFolder + L"/DicomTags.vtf");
  TW_EditOptions().rawSave3DFolder = wide(save3d / "missing");
  EXPECT_EQ(TW_FLAIRSYNTH_InitialTransformPath(), TW_Options().tempFolder + L"/DicomTags.vtf");
}

// A normalised output of 10 x 10 x 10 voxels whose first `voids` voxels are -1.
void writeOutput(const fs::path& path, int voids, int size = 10) {
  std::vector<double> values(size_t(size) * size * size, 1.0);
  for (int i = 0; i < voids; ++i) values[size_t(i)] = -1.0;
  const DIM3D dim{size, size, size, 1};
  const SPC spc{1.0, 1.0, 1.0};
  ASSERT_TRUE(VA_NiftiSaveVol(wide(path), values.data(), 64, &dim, &spc, nullptr, nullptr, nullptr, 1, nullptr, false));
}

void writeTrioOutputs(const fs::path& folder, const std::string& base, int t2Voids, int flairVoids) {
  writeOutput(folder / (base + "_t1.proc.nii"), 0);
  writeOutput(folder / (base + "_t2.proc.nii"), t2Voids);
  writeOutput(folder / (base + "_fl.proc.nii"), flairVoids);
}

CString histogramText(const std::vector<unsigned>& counts) {
  CString text = L"Number of cases with score below (x.x)\n";
  const char* labels[] = {"1.000000e-01", "2.000000e-01", "3.000000e-01", "4.000000e-01", "5.000000e-01",
                          "6.000000e-01", "7.000000e-01", "8.000000e-01", "9.000000e-01", "9.900000e-01"};
  for (int j = 0; j < 10; ++j) text += CString::fromUtf8(std::string(labels[j]) + " : " + std::to_string(counts[j]) + "\n");
  return text;
}

TEST_F(FlairSynth, BatchCountsResumesAndRejectsByCopy) {
  const fs::path src = freshFolder("flair_batch_src"), dst = freshFolder("flair_batch_dst");
  twk::flairtest::writeHead(src, "S01", "normal", true, 48);
  fs::copy_file(src / "S01_t1.nii", src / "S02_t1.nii");  // a T1 without partners is no case
  { std::FILE* f = std::fopen((dst / "stale.txt").c_str(), "w"); std::fclose(f); }

  // Restart: the target is emptied after Yes to the question that names its file, one case counted
  // and accepted.
  script.answerValuesText({wide(src), wide(dst)}).answerMessage(IDNO).answerMessage(IDYES).answerMessage(IDYES);
  ASSERT_TRUE(TW_FLAIRSYNTH_RegisterAndNormalizeBatch(false, nullptr, nullptr, TW_FLAIRSYNTH_RegisterRigid));
  EXPECT_NE(std::find(script.messages.begin(), script.messages.end(),
                      CString(L"1 cases to process were detected.\nProceed?")),
            script.messages.end());
  EXPECT_EQ(script.lastMessage(), L"Out of 1 cases:\nAccepted : 1\nRejected : 0");
  EXPECT_FALSE(fs::exists(dst / "stale.txt"));
  EXPECT_TRUE(fs::exists(dst / "S01_fl.proc.nii"));
  EXPECT_TRUE(fs::exists(dst / "Reject"));
  EXPECT_EQ(readFile(dst / "flair_batch_src.txt"), "");
  EXPECT_TRUE(TW_FLAIRSYNTH_IsCaseDone(wide(dst), wide(src / "S01_t1.nii")));

  // Resume with a case whose T2 white matter is zero: rejected, logged, its inputs copied.
  twk::flairtest::writeHead(src, "S03", "zero_wm", true, 48);
  script.clear();
  script.answerValuesText({wide(src), wide(dst)}).answerMessage(IDYES).answerMessage(IDYES);
  ASSERT_TRUE(TW_FLAIRSYNTH_RegisterAndNormalizeBatch(false, nullptr, nullptr, TW_FLAIRSYNTH_RegisterRigid));
  EXPECT_EQ(script.messages[2], L"1 cases to process were detected.\nProceed?");
  EXPECT_EQ(script.lastMessage(), L"Out of 1 cases:\nAccepted : 0\nRejected : 1");
  EXPECT_EQ(readFile(dst / "flair_batch_src.txt"), "S03_t1 : WM seed average is zero\r\n");
  EXPECT_EQ(listing(dst / "Reject"), (std::vector<std::string>{"S03_fl.nii", "S03_t1.nii", "S03_t2.nii"}));
  EXPECT_TRUE(fs::exists(src / "S03_t1.nii") && fs::exists(src / "S03_fl.nii"));  // copies, not moves
  ASSERT_EQ(script.shownFiles.size(), 1u);

  // A second resume finds nothing left: the processed and the rejected case are both done.
  script.clear();
  script.answerValuesText({wide(src), wide(dst)}).answerMessage(IDYES).answerMessage(IDNO);
  EXPECT_FALSE(TW_FLAIRSYNTH_RegisterAndNormalizeBatch(false, nullptr, nullptr, TW_FLAIRSYNTH_RegisterRigid));
  EXPECT_EQ(script.lastMessage(), L"0 cases to process were detected.\nProceed?");
}

// From its menu row, a resume into a target that holds no reject folder (no earlier run there) ends
// with the target as it was: no log file of the batch is left among the user's files.
TEST_F(FlairSynth, BatchResumeWithoutARejectFolderLeavesTheTargetAsItWas) {
  const fs::path src = freshFolder("flair_resume_src"), dst = freshFolder("flair_resume_dst");
  twk::flairtest::writeHead(src, "S01", "normal", true, 48);
  { std::FILE* f = std::fopen((dst / "my_notes.txt").c_str(), "w"); std::fclose(f); }
  const int id = twk::optest::rowId("Workflows", "FLAIR Synthesis > Register and Normalize {T1,T2,FLAIR}  Batch");
  ASSERT_NE(id, 0);
  script.answerValuesText({wide(src), wide(dst)}).answerMessage(IDYES);
  TW_DispatchCommand(id, nullptr);
  EXPECT_FALSE(script.pendingAnswers());
  EXPECT_EQ(script.lastMessage().toUtf8(), "PR_FolderExists : Folder does not exist : " + (dst / "Reject").string());
  EXPECT_EQ(listing(dst), (std::vector<std::string>{"my_notes.txt"}));
  EXPECT_TRUE(script.shownFiles.empty());
}

TEST_F(FlairSynth, BatchRefusesATargetInsideItsSource) {
  const fs::path src = freshFolder("flair_nested_src"), dst = src / "out";
  fs::create_directories(dst);
  { std::FILE* f = std::fopen((src / "keep_t1.nii").c_str(), "w"); std::fclose(f); }
  { std::FILE* f = std::fopen((dst / "keep.txt").c_str(), "w"); std::fclose(f); }
  for (const fs::path& target : {dst, src}) {
    script.clear();
    script.answerValuesText({wide(src), wide(target)});
    EXPECT_FALSE(TW_FLAIRSYNTH_RegisterAndNormalizeBatch(false, nullptr, nullptr, TW_FLAIRSYNTH_RegisterRigid));
    EXPECT_EQ(script.lastMessage(), L"TW_FLAIRSYNTH_RegisterAndNormalizeBatch : Source and Target folders should be different");
  }
  EXPECT_TRUE(fs::exists(src / "keep_t1.nii"));
  EXPECT_TRUE(fs::exists(dst / "keep.txt"));
}

TEST_F(FlairSynth, FovFilterScoresCountsAndMovesBelowTheThreshold) {
  const fs::path folder = freshFolder("flair_fov");
  writeTrioOutputs(folder, "A", 250, 100);  // 0.75
  writeTrioOutputs(folder, "B", 0, 0);      // 1.0
  double score = 0;
  ASSERT_TRUE(GetFOVscore(false, wide(folder / "A_t2.proc.nii"), wide(folder / "A_fl.proc.nii"), &score));
  EXPECT_EQ(score, 0.75);

  // A threshold outside [0, 1] is refused and 0.85 kept.
  script.answerFolder(wide(folder)).answerMessage(IDYES).answerValues({1.5});
  ASSERT_TRUE(TW_FLAIRSYNTH_FilterFOVmismatch(false));
  EXPECT_EQ(script.messages[0], L"2 cases to filter were detected.\nProceed?");
  EXPECT_TRUE(script.messageTypes[0] & MB_DEFBUTTON2) << "a Yes moves the user's cases aside: No is the default";
  const fs::path out = folder / "FilteredOut_below_0.850";
  EXPECT_EQ(listing(out), (std::vector<std::string>{"A_fl.proc.nii", "A_t1.proc.nii", "A_t2.proc.nii"}));
  EXPECT_TRUE(fs::exists(folder / "B_t1.proc.nii"));
  const CString summary = histogramText({0, 0, 0, 0, 0, 0, 0, 1, 1, 1});
  EXPECT_EQ(script.lastMessage(), summary);
  twk::PfHolder<char> clip(PR_LoadStrFromClipboard());
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(std::string(clip.get()), summary.toUtf8());
  EXPECT_EQ(readFile(folder / "flair_fov_filtered.txt"), "A_t1.proc : 7.500000e-01\nB_t1.proc : 1.000000e+00\n");

  // Threshold 0.5: what an earlier run set aside in its folder stays, and a score equal to it stays.
  const fs::path half = freshFolder("flair_fov_half");
  writeTrioOutputs(half, "D", 500, 10);  // exactly 0.5
  fs::create_directories(half / "FilteredOut_below_0.500");
  { std::FILE* f = std::fopen((half / "FilteredOut_below_0.500" / "old.nii").c_str(), "w"); std::fclose(f); }
  script.clear();
  script.answerFolder(wide(half)).answerMessage(IDYES).answerValues({0.5});
  ASSERT_TRUE(TW_FLAIRSYNTH_FilterFOVmismatch(false));
  EXPECT_EQ(listing(half / "FilteredOut_below_0.500"), std::vector<std::string>{"old.nii"});
  EXPECT_TRUE(fs::exists(half / "D_t2.proc.nii"));
  EXPECT_EQ(script.lastMessage(), histogramText({0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
}

// "Filter FOV mismatch Batch" run a second time with the same threshold, from its menu row: the
// case the first run set aside stays beside the one set aside now (they were the user's only
// copies). The first run's log is written over only after the question that names it; No leaves the
// folder as it was, and Return answers No.
TEST_F(FlairSynth, FovFilterSecondRunAddsToWhatTheFirstSetAside) {
  const fs::path folder = freshFolder("flair_fov_again");
  const fs::path aside = folder / "FilteredOut_below_0.850", log = folder / "flair_fov_again_filtered.txt";
  const int id = twk::optest::rowId("Workflows", "FLAIR Synthesis > Filter FOV mismatch Batch");
  ASSERT_NE(id, 0);
  writeTrioOutputs(folder, "A", 250, 100);  // 0.75
  script.answerFolder(wide(folder)).answerMessage(IDYES).answerValues({0.85});
  TW_DispatchCommand(id, nullptr);
  ASSERT_EQ(listing(aside), (std::vector<std::string>{"A_fl.proc.nii", "A_t1.proc.nii", "A_t2.proc.nii"}));
  const std::string firstLog = readFile(log);
  ASSERT_EQ(firstLog, "A_t1.proc : 7.500000e-01\n");

  writeTrioOutputs(folder, "B", 300, 0);  // 0.7
  const auto before = twk::batchtest::contents(folder);
  const std::string question = "1 file in the folder " + folder.string() +
                               " will be overwritten (flair_fov_again_filtered.txt). Proceed?";
  for (const int answer : {IDNO, IDYES}) {
    SCOPED_TRACE(answer == IDYES ? "Yes" : "No");
    script.clear();
    script.answerFolder(wide(folder)).answerMessage(IDYES).answerMessage(answer);
    if (answer == IDYES) script.answerValues({0.85});  // No ends the job before its threshold
    TW_DispatchCommand(id, nullptr);
    EXPECT_FALSE(script.pendingAnswers());
    const auto at = std::find(script.messages.begin(), script.messages.end(), CString::fromUtf8(question));
    EXPECT_NE(at, script.messages.end()) << script.lastMessage().toUtf8();
    if (at != script.messages.end()) {
      EXPECT_TRUE(script.messageTypes[size_t(at - script.messages.begin())] & MB_DEFBUTTON2);
    }
    if (answer == IDNO) {
      EXPECT_EQ(twk::batchtest::contents(folder), before);
    }
  }
  EXPECT_EQ(listing(aside), (std::vector<std::string>{"A_fl.proc.nii", "A_t1.proc.nii", "A_t2.proc.nii", "B_fl.proc.nii",
                                                       "B_t1.proc.nii", "B_t2.proc.nii"}));
  EXPECT_EQ(readFile(log), "B_t1.proc : 7.000000e-01\n");

  // A case of a name the folder holds already: refused, naming the file, before anything is written.
  writeTrioOutputs(folder, "A", 250, 100);
  const auto again = twk::batchtest::contents(folder);
  script.clear();
  script.answerFolder(wide(folder)).answerMessage(IDYES).answerMessage(IDYES).answerValues({0.85});
  TW_DispatchCommand(id, nullptr);
  EXPECT_FALSE(script.pendingAnswers());
  EXPECT_EQ(script.lastMessage(), L"TW_FLAIRSYNTH_FilterFOVmismatch : The folder of the cases filtered out holds a file of "
                                  L"that name already : " + wide(aside / "A_t1.proc.nii"));
  EXPECT_EQ(twk::batchtest::contents(folder), again);
}

TEST_F(FlairSynth, FovScoreRefusesOutputsOfDifferentSizes) {
  const fs::path folder = freshFolder("flair_fov_sizes");
  writeOutput(folder / "E_t2.proc.nii", 10, 10);
  writeOutput(folder / "E_fl.proc.nii", 10, 8);
  double score = -5;
  EXPECT_FALSE(GetFOVscore(false, wide(folder / "E_t2.proc.nii"), wide(folder / "E_fl.proc.nii"), &score));
  EXPECT_EQ(score, -5);
  EXPECT_EQ(script.lastMessage().Left(14), L"GetFOVscore : ");
  EXPECT_FALSE(GetFOVscore(false, wide(folder / "none.nii"), wide(folder / "E_fl.proc.nii"), &score));
  EXPECT_EQ(script.lastMessage(), CString(L"GetFOVscore : Missing file") + wide(folder / "none.nii"));
}

// The service's user: acts on the folders between polls, and presses Esc when told.
class ServiceUi : public twk::ScriptedUi {
 public:
  std::function<void(ServiceUi&)> onPump;
  void pumpEvents() override {
    twk::ScriptedUi::pumpEvents();
    if (onPump) onPump(*this);
  }
  bool sawStatus(const CString& text) {
    return std::find(statusTexts.begin(), statusTexts.end(), text) != statusTexts.end();
  }
};

// The main window's message callback: status texts to the UI, pumps to its event loop.
bool uiMessage(const wchar_t* text, bool pump) {
  if (text) twk::ui().setStatusText(text);
  if (pump) twk::ui().pumpEvents();
  return true;
}

TEST(FlairSynthService, UploadsAreWaitedForFailuresReportedOnceAndEscStops) {
  ServiceUi ui;
  twk::ScopedUi installed(ui);
  MSGBLOCK block;
  block.showMessage = uiMessage;
  PR_InitFrameFunctions(&block);
  struct Restore {
    ~Restore() {
      MSGBLOCK none;
      PR_InitFrameFunctions(&none);
    }
  } restore;
  TW_EditOptions().tempFolder = wide(freshFolder("flair_service_temp"));
  const fs::path input = freshFolder("flair_service_in"), output = freshFolder("flair_service_out");
  fs::remove(output.string() + "_failed_cases.txt");  // the log lies beside the output folder
  fs::create_directories(input / "S06");
  twk::flairtest::writeHead(input / "S06", "S06", "normal", true, 48);  // three files
  fs::create_directories(input / "S07_tmp");
  twk::flairtest::writeHead(input / "S07_tmp", "S07", "normal", false, 48);
  const CString uploading = CString(L"Data folder is being uploaded ") + wide(input / "S07_tmp");
  int pumpsAfterDone = 0;
  ui.onPump = [&](ServiceUi& u) {
    if (fs::exists(input / "S07_tmp") && u.sawStatus(uploading)) fs::rename(input / "S07_tmp", input / "S07");
    if (fs::exists(output / "S07") && ++pumpsAfterDone > 30) PR_SetInWorkProcess(false);  // Esc
  };
  ui.answerValuesText({wide(input), wide(output)});
  ASSERT_TRUE(TW_FLAIRSYNTH_PollInputFolder(TW_FLAIRSYNTH_RegisterRigid));

  EXPECT_TRUE(ui.sawStatus(uploading));
  EXPECT_EQ(listing(output / "S07"), (std::vector<std::string>{"S07_t1.proc.nii", "S07_t2.proc.nii"}));
  EXPECT_FALSE(fs::exists(input / "S07"));
  EXPECT_FALSE(fs::exists(output / "S07_tmp"));
  // The three-file case: reported once, in the status line and the log, no box; it stays.
  const CString failure = CString(L"S06 : Two NIFTI files are expected ") + wide(input / "S06");
  EXPECT_EQ(std::count(ui.statusTexts.begin(), ui.statusTexts.end(), CString(L"Failed case ") + failure), 1);
  EXPECT_EQ(readFile(output.string() + "_failed_cases.txt"), failure.toUtf8() + "\n");
  EXPECT_TRUE(ui.messages.size() == 1u) << "only the folder prompt";
  EXPECT_TRUE(fs::exists(input / "S06"));
  EXPECT_FALSE(fs::exists(output / "S06_tmp"));
  EXPECT_EQ(ui.statusTexts.back(), L"Inference preprocessing stopped");
}

TEST_F(FlairSynth, ArchivesAreCheckedRejectedAndLoggedWithoutAShell) {
  const fs::path src = freshFolder("flair_tars"), dst = freshFolder("flair_tars_out"), work = freshFolder("flair_tar_work");
  const std::string w = "'" + work.string() + "'";
  // Each rejected archive: a gzip stream of a tar holding two tar files, named without ".tar".
  ASSERT_EQ(std::system(("cd " + w + " && echo a > a.txt && tar cf one.tar a.txt && cp one.tar two.tar && "
                         "tar cf pair.tar one.tar two.tar").c_str()),
            0);
  for (const std::string name : {"c1.gz", "c2.gz", "a;touch x.gz"})
    ASSERT_EQ(std::system(("gzip -c " + w + "/pair.tar > '" + (src / name).string() + "'").c_str()), 0);
  const fs::path cwd = fs::current_path();
  fs::current_path(work);
  script.answerValuesText({wide(src), wide(dst)});
  EXPECT_TRUE(TW_FLAIRsynth_ConvertDICOMfolderToNIFTItrios(false, nullptr, nullptr, nullptr, true));
  fs::current_path(cwd);
  EXPECT_EQ(script.lastMessage(), L"Processed files : 3\nAccepted files : 0\n");
  EXPECT_EQ(listing(dst / "Rejects"), (std::vector<std::string>{"a;touch x.gz", "c1.gz", "c2.gz"}));
  EXPECT_FALSE(fs::exists(work / "x"));
  EXPECT_FALSE(fs::exists(dst / "x"));
  EXPECT_FALSE(fs::exists(src / "x"));
  const std::string s = src.string();
  EXPECT_EQ(readFile(dst / "flair_tars.txt"), "Accepted 0, Rejected 3 cases out of 3\nSingle TAR file is required : " + s +
                                                  "/a;touch x.gz\nSingle TAR file is required : " + s +
                                                  "/c1.gz\nSingle TAR file is required : " + s + "/c2.gz\n");

  // An archive of one tar file stops at the extraction; a file that is no gzip stops before it.
  const struct {
    const char* command;
    const wchar_t* message;
  } stops[] = {{"gzip -c one.tar > case.tar.gz", L"7zip was removed and unsupported"},
               {"echo plain > case.tar.gz", L"gz file is expected"}};
  for (const auto& stop : stops) {
    const fs::path one = freshFolder("flair_tar_one");
    ASSERT_EQ(std::system(("cd " + w + " && " + stop.command + " && mv case.tar.gz '" + one.string() + "/'").c_str()), 0);
    script.clear();
    script.answerValuesText({wide(one), wide(dst)});
    EXPECT_FALSE(TW_FLAIRsynth_ConvertDICOMfolderToNIFTItrios(false, nullptr, nullptr, nullptr, true));
    EXPECT_EQ(script.lastMessage(), CString(L"TW_FLAIRsynth_ConvertDICOMfolderToNIFTItrios : ") + stop.message);
  }
}

// The archive check from its menu row decompresses an archive into the work folder only as far as
// that folder's disk has room for, less a reserve: an archive that expands beyond it stops the
// command naming the archive; Esc during a decompression stops it too. Either way the target's
// files stay as they were and no partial archive stays in the work folder.
TEST_F(FlairSynth, ArchiveCheckStopsBeyondTheWorkFoldersFreeSpaceAndOnEsc) {
  const fs::path src = freshFolder("flair_cap_src"), dst = freshFolder("flair_cap_dst"), work = freshFolder("flair_cap_work");
  {
    std::string text;
    uint32_t state = 7;
    while (text.size() < 3000000) {
      state = state * 1664525u + 1013904223u;
      text += std::to_string(state) + (state & 0x100 ? "\t" : "\n");
    }
    FILE* f = std::fopen((work / "slices.txt").string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(std::system(("cd '" + work.string() + "' && tar cf case.tar slices.txt && gzip -c case.tar > '" +
                         (src / "case.tar.gz").string() + "'")
                            .c_str()),
            0);
  const int64_t tarBytes = int64_t(fs::file_size(work / "case.tar"));
  FILE* note = std::fopen((dst / "notes.txt").string().c_str(), "wb");
  ASSERT_NE(note, nullptr);
  std::fputs("the user's notes", note);
  std::fclose(note);

  const auto saved = g_FlairWorkFolderFreeBytes;
  static int64_t freeBytes = 0;
  g_FlairWorkFolderFreeBytes = [](const CString&) { return freeBytes; };
  const int64_t reserve = int64_t(64) << 20;
  const CString tarFolder = TW_Options().tempFolder + L"/TarDCMfolder";
  const CString prefix = L"TW_FLAIRsynth_ConvertDICOMfolderToNIFTItrios : ";
  auto beyond = [&](int64_t cap) {
    return prefix + wide(src / "case.tar.gz") + FmtStr(L" expands beyond %I64d bytes, more than the work folder ",
                                                       static_cast<long long>(cap)) +
           tarFolder + L" has free";
  };
  const struct {
    int64_t free;
    CString message;
  } cases[] = {{reserve + tarBytes, prefix + L"7zip was removed and unsupported"},
               {reserve + tarBytes - 1, beyond(tarBytes - 1)},
               {reserve / 2, beyond(0)}};
  const int id = twk::optest::rowId("Workflows", "FLAIR Synthesis > Convert DICOM folders into NIFTI trios {T1,T2,FLAIR}");
  ASSERT_NE(id, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    freeBytes = c.free;
    script.clear();
    script.answerValuesText({wide(src), wide(dst)});
    TW_DispatchCommand(id, nullptr);
    EXPECT_FALSE(script.pendingAnswers());
    EXPECT_EQ(script.lastMessage(), c.message);
    EXPECT_EQ(listing(dst), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(readFile(dst / "notes.txt"), "the user's notes");
    // The work folder was the job's own: it goes with what the job decompressed into it.
    EXPECT_FALSE(fs::exists(fs::path(tarFolder.toUtf8())));
  }

  freeBytes = reserve + 2 * tarBytes;
  script.clear();
  {
    // The first report is the command's own for the archive; the second comes from its decompression.
    twk::testing::EscAfterReports esc(1);
    script.answerValuesText({wide(src), wide(dst)});
    TW_DispatchCommand(id, nullptr);
    EXPECT_TRUE(esc.Pressed());
  }
  g_FlairWorkFolderFreeBytes = saved;
  EXPECT_FALSE(script.pendingAnswers());
  EXPECT_TRUE(script.messages.size() == 1u) << "only the folder prompt";
  EXPECT_EQ(listing(dst), std::vector<std::string>{"notes.txt"});
  EXPECT_FALSE(fs::exists(fs::path(tarFolder.toUtf8())));
}

}  // namespace

namespace {

// A reject whose copy fails, a trio that cannot be moved aside and an archive that cannot be copied
// into Rejects each stop their job naming the file (a folder standing where the file would go makes
// the copy or move fail). The reject's copies made so far are taken back, so that a resume runs the
// case anew; a trio that did not move is not counted as filtered out.
TEST_F(FlairSynth, FailedCopiesAndMovesStopTheJobNamingTheFile) {
  // The batch's reject copies.
  const fs::path src = freshFolder("flair_copy_src"), dst = freshFolder("flair_copy_dst");
  twk::flairtest::writeHead(src, "S03", "zero_wm", true, 48);
  fs::create_directories(dst / "Reject" / "S03_t2.nii" / "blocker");
  script.answerValuesText({wide(src), wide(dst)}).answerMessage(IDNO).answerMessage(IDYES);
  EXPECT_FALSE(TW_FLAIRSYNTH_RegisterAndNormalizeBatch(false, nullptr, nullptr, TW_FLAIRSYNTH_RegisterRigid));
  EXPECT_EQ(script.lastMessage(), L"TW_FLAIRSYNTH_RegisterAndNormalizeBatch : Unable to copy " + wide(src / "S03_t2.nii") +
                                      L" to " + wide(dst / "Reject" / "S03_t2.nii"));
  EXPECT_EQ(listing(dst / "Reject"), (std::vector<std::string>{"S03_t2.nii"}));  // the blocking folder only
  EXPECT_FALSE(TW_FLAIRSYNTH_IsCaseDone(wide(dst), wide(src / "S03_t1.nii")));

  // The filter's moves.
  const fs::path folder = freshFolder("flair_move");
  writeTrioOutputs(folder, "A", 250, 100);  // 0.75
  const fs::path out = folder / "FilteredOut_below_0.850";
  fs::create_directories(out / "A_t2.proc.nii" / "blocker");
  script.clear();
  script.answerFolder(wide(folder)).answerMessage(IDYES).answerValues({0.85});
  EXPECT_FALSE(TW_FLAIRSYNTH_FilterFOVmismatch(false));
  EXPECT_EQ(script.lastMessage(), L"TW_FLAIRSYNTH_FilterFOVmismatch : Unable to move " +
                                      wide(folder / "A_t2.proc.nii") + L" to " + wide(out / "A_t2.proc.nii"));
  EXPECT_TRUE(fs::exists(folder / "A_t2.proc.nii"));

  // The conversion's rejected archive.
  const fs::path tars = freshFolder("flair_copy_tars"), target = freshFolder("flair_copy_tars_out"),
                 work = freshFolder("flair_copy_tar_work");
  const std::string w = "'" + work.string() + "'";
  ASSERT_EQ(std::system(("cd " + w + " && echo a > a.txt && tar cf one.tar a.txt && cp one.tar two.tar && "
                         "tar cf pair.tar one.tar two.tar && gzip -c pair.tar > '" + (tars / "c1.gz").string() + "'")
                            .c_str()),
            0);
  fs::create_directories(target / "Rejects" / "c1.gz" / "blocker");
  script.clear();
  script.answerValuesText({wide(tars), wide(target)});
  EXPECT_FALSE(TW_FLAIRsynth_ConvertDICOMfolderToNIFTItrios(false, nullptr, nullptr, nullptr, true));
  EXPECT_EQ(script.lastMessage(), L"TW_FLAIRsynth_ConvertDICOMfolderToNIFTItrios : Unable to copy " +
                                      wide(tars / "c1.gz") + L" to " + wide(target / "Rejects" / "c1.gz"));
}

}  // namespace
