// Training and inference runs through the exports, on tiny synthetic data made here: moving disks
// for BRUNET2D (trained, then segmenting a phantom), disks for Xnet and Ynet, spheres for the 3D
// U-Nets; and the refusals and failures of the runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Brunet2D.h"
#include "PfHolder.h"
#include "ScriptedUi.h"
#include "TestKit.h"
#include "volume/Vol.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"

namespace fs = std::filesystem;
using annkit::scratch;
using annkit::wide;
using annkit::readFile;
using annkit::startsWith;
using annkit::lines;

namespace {

// Status texts and pumps of the message protocol; optionally presses Esc at the n-th pump.
struct ProgressRecorder {
  // Static because show and sink are installed as plain function pointers with no context, so
  // every recorded text must live outside any instance; each constructor clears it, so a count
  // covers only the current recorder's life.
  static inline std::vector<CString> texts;
  // pumps counts pumping calls since construction, starting at 1 on the first one; escAt is the
  // pump number at which Esc is simulated, and the default -1 is never reached.
  static inline int pumps = 0, escAt = -1;
  // Stores each non-null text in order. On the escAt-th pump it clears the work-process flag,
  // which the tests below see as "Training stopped by the user"; the return value is always true.
  static bool show(const wchar_t* text, bool pump) {
    if (text) texts.push_back(text);
    if (pump && ++pumps == escAt) PR_SetInWorkProcess(false);
    return true;
  }
  // Progress values are discarded; only texts and pump counts are checked.
  static void sink(uint64_t) {}
  // For example, ProgressRecorder esc(6) lets five pumps pass and stops the run on the sixth.
  explicit ProgressRecorder(int esc = -1) {
    texts.clear();
    pumps = 0;
    escAt = esc;
    MSGBLOCK block;
    block.progressSink = &sink;
    block.showMessage = &show;
    PR_InitFrameFunctions(&block);
  }
  // Replaces the recorder's callbacks with those of a default MSGBLOCK, so messages after this
  // scope no longer reach the static texts.
  ~ProgressRecorder() {
    MSGBLOCK none;
    PR_InitFrameFunctions(&none);
  }
  // Counts exact matches only, e.g. how many times "Loading Model" was shown, which the inference
  // cache test uses to tell a fresh read from a cached one.
  static int count(const wchar_t* text) {
    int n = 0;
    for (const CString& t : texts) n += t == text;
    return n;
  }
};

// A 64-bit volume is written straight from the doubles. An 8-bit one is first converted to one
// byte per voxel, so masks hold 0/1 or label values such as 2. The ASSERT_TRUE returns only from
// this helper, not from the calling test.
void saveVolume(const fs::path& path, const std::vector<double>& values, int bpv, DIM3D dims, SPC spc = {1, 1, 1}) {
  std::vector<uint8_t> bytes;
  const void* data = values.data();
  if (bpv == 8) {
    bytes.assign(values.begin(), values.end());
    data = bytes.data();
  }
  ASSERT_TRUE(VA_NiftiSaveVol(wide(path), data, bpv, &dims, &spc, nullptr, nullptr, nullptr, 1, nullptr, false));
}

// An ellipse of radii rx, ry around (cx, cy), bright (1 plus noise) on a dark background.
void drawEllipse(std::vector<double>& image, std::vector<double>* mask, int64_t offset, int w, int h, double cx, double cy,
                 double rx, double ry, std::mt19937& rng) {
  // Noise is added inside and outside alike; the mask gets the clean 0/1 value.
  std::normal_distribution<double> noise(0, 0.1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Uses the normalised ellipse equation with the boundary included; e.g. with cx=16 and rx=4,
      // the pixel at x=20, y=cy gives exactly 1 and is inside.
      const bool inside = std::pow((x - cx) / rx, 2) + std::pow((y - cy) / ry, 2) <= 1;
      // offset selects a slice within a larger buffer laid out x fastest, then y, then slice, then
      // time.
      image[size_t(offset + y * w + x)] = (inside ? 1.0 : 0.0) + noise(rng);
      if (mask) (*mask)[size_t(offset + y * w + x)] = inside;
    }
}

// Cases of w x h x d slices and t time points: a disk that moves with time and slice.
void writeMovingDisks(const fs::path& folder, int cases, int w, int h, int d, int t, unsigned seed) {
  // Every random draw (centres, radii and pixel noise) comes from this one generator, so the same
  // seed rewrites the same files.
  std::mt19937 rng(seed);
  // The radius fraction is taken of w and used for both axes; for w=32 it gives 4.8 to 8 pixels.
  std::uniform_real_distribution<double> centre(0.3, 0.7), radius(0.15, 0.25);
  fs::create_directories(folder);
  for (int c = 0; c < cases; ++c) {
    // Sized for all slices and time points; e.g. 32*32*4*2 = 8192 voxels.
    std::vector<double> image(size_t(w * h * d * t)), mask(image.size());
    const double cx = centre(rng) * w, cy = centre(rng) * h, r = radius(rng) * w;
    // The disk moves 2 pixels right per time point and 1 pixel up per slice. Slice z of time tt
    // starts at (tt*d+z)*w*h.
    for (int tt = 0; tt < t; ++tt)
      for (int z = 0; z < d; ++z)
        drawEllipse(image, &mask, int64_t(tt * d + z) * w * h, w, h, cx + 2 * tt, cy - z, r, r, rng);
    // image_c and mask_c share an index, which is how a case's image and mask are paired.
    saveVolume(folder / ("image_" + std::to_string(c) + ".nii"), image, 64, DIM3D{w, h, d, t});
    saveVolume(folder / ("mask_" + std::to_string(c) + ".nii"), mask, 8, DIM3D{w, h, d, t});
  }
}

// One entry per class for the two-class record; the 32-class test passes a table of 32 entries
// instead.
ANNCLASSLOSS g_classLoss[2] = {{0.5, 0.5, 0.5, 1.0}, {0.5, 0.5, 0.5, 1.0}};

// The strings are members because the training record keeps raw pointers into them, so a Paths
// object must outlive any record built from it.
struct Paths {
  fs::path folder;
  std::wstring model, config, foldLog, outputLog;
  explicit Paths(const fs::path& f)
      : folder(f),
        model(wide(f / "model.pt").wstr()),
        config(wide(f / "model.mcfg").wstr()),
        foldLog(wide(f / "epochs.txt").wstr()),
        outputLog(wide(f / "output.txt").wstr()) {}
};

// Zero-initialises the record, then sets a small run: 12 epochs, batches of 8 split into
// micro-batches of 4, and an 80/20 train/validation split.
ANNTRAINPARM brunetRecord(Paths& paths) {
  ANNTRAINPARM p{};
  p.TimesAsCategory = 1;
  p.LabelScheme = 2;
  p.FoldLogPath = paths.foldLog.c_str();
  p.OutputLogPath = paths.outputLog.c_str();
  p.LogHardDice = 1;
  p.EvalEvery = 1;
  p.ModelCfgPath = paths.config.c_str();
  p.ModelPath = paths.model.data();
  p.TrainFraction = 0.8;
  p.ValidFraction = 0.2;
  p.UnetNlev = 4;
  p.ScaleParam = 1;
  p.SigNormMethod = DATANORM_MINMAX;
  p.NumClasses = 2;
  // Only class 1, the disks, counts towards the Dice; the no-Dice test moves this to class 2.
  p.DiceClassMask[1] = 1;
  p.TensorType = 6;
  p.NumEpochs = 12;
  p.BatchLng = 8;
  p.MicrobatchLng = 4;
  p.NumBaseFeatureLayers = 4;
  p.UseResidConn = 1;
  p.XentropyAlpha = 0.5;
  p.ClassLossTable = g_classLoss;
  // Affine, warp and input-noise augmentation are off, so X mirroring at probability 0.5 is the
  // only augmentation.
  p.Augment.ProbAffine = p.Augment.WarpProb = p.Augment.ProbInputGaussNoise = 0;
  p.Augment.ProbMirrorX = 0.5;
  p.LRscheme = 0;
  return p;
}

// A phantom of w x h x d x t: an ellipse whose in-plane radii follow the model's resampling.
FRAME* phantom(int w, int h, int d, int t, std::vector<double>* truth) {
  // A fixed seed makes every phantom with the same shape identical.
  std::mt19937 rng(77);
  std::vector<double> image(size_t(w * h * d * t));
  truth->assign(image.size(), 0);
  // The ellipse is centred in the image, moves 1 pixel right per time point and has radii of 20%
  // of each side; e.g. 64x48 gives radii 12.8 and 9.6.
  for (int tt = 0; tt < t; ++tt)
    for (int z = 0; z < d; ++z)
      drawEllipse(image, truth, int64_t(tt * d + z) * w * h, w, h, 0.5 * w + tt, 0.5 * h, 0.2 * w, 0.2 * h, rng);
  // The caller owns the returned frame; the tests wrap it in a FramePtr.
  return VA_CreateVol(image.data(), 64, w, h, d, t);
}

// Computes 2|A∩B|/(|A|+|B|), counting any label above 0 as foreground. E.g. 100 true voxels, 90
// predicted and 85 shared give 170/190 ≈ 0.895. With both empty the result is 0/0, but a phantom
// always holds an ellipse.
double dice(const FRAME* labels, const std::vector<double>& truth) {
  // Reads every time point as doubles so the values line up index by index with truth.
  twk::PfHolder<double> values(static_cast<double*>(VA_VolGetAll(labels, 0, 64, labels->dim.t)));
  double overlap = 0, sum = 0;
  for (size_t i = 0; i < truth.size(); ++i)
    overlap += (values[i] > 0) && truth[i] > 0, sum += (values[i] > 0) + (truth[i] > 0);
  return 2 * overlap / sum;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// BRUNET2D
// ---------------------------------------------------------------------------------------------

class Brunet2DRun : public ::testing::Test {
 protected:
  // Runs once for all Brunet2DRun tests. It writes 6 cases of 32x32, 4 slices and 2 time points
  // (seed 5), which every test below reads.
  static void SetUpTestSuite() {
    torch::manual_seed(21);
    folder_ = scratch("brunet");
    writeMovingDisks(folder_ / "data", 6, 32, 32, 4, 2, 5);
  }
  // Shared by the tests: the first writes its model here, and the others read only the data
  // subfolder.
  static inline fs::path folder_;
};

TEST_F(Brunet2DRun, TrainsOnMovingDisksAndSegmentsAPhantom) {
  // The allocator total before the run; equality afterwards requires every allocation made by
  // training to be freed.
  const int64_t baseline = PR_GetTotalAllocSize();
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  ProgressRecorder progress;
  Paths paths(folder_);
  ANNTRAINPARM parm = brunetRecord(paths);
  // The queued IDYES answers the "Proceed?" question checked below.
  script.answerMessage(IDYES);
  // Reseeding just before training fixes torch's random draws whatever ran earlier in the suite.
  torch::manual_seed(3);
  ASSERT_TRUE(TWKANN_TrainBRUNET2D_FlexDim(&parm, wide(folder_ / "data"), true)) << script.lastMessage().toUtf8();
  // Checked right after training, before inference loads anything.
  EXPECT_EQ(PR_GetTotalAllocSize(), baseline);
  ASSERT_GE(script.messages.size(), 2u);
  // The first message is the confirmation question that the queued IDYES answered.
  EXPECT_EQ(script.messages[0], L"6 cases and 5 folds were detected.\nProceed?");
  const CString report = script.messages.back();
  EXPECT_TRUE(startsWith(report, L"Nepoch=12\nBest Test HardDICE=")) << report.toUtf8();
  EXPECT_NE(report.Find(L"Timepoints as Category = 1\nUse FiLM = 1\n"), -1);
  EXPECT_NE(report.Find(L"\nCategory token 1\n-------------------------------\nBackground//air : "), -1) << report.toUtf8();
  EXPECT_EQ(report.Find(L"nan"), -1) << "every token has test samples";
  // The fold title appears exactly once, so only fold 0 of 1 was trained.
  EXPECT_EQ(ProgressRecorder::count(L"Breast Unet2D_fold#0_of_1"), 1);
  // The test cases' names end on the clipboard.
  char* clipboard = PR_LoadStrFromClipboard();
  ASSERT_NE(clipboard, nullptr);
  EXPECT_EQ(std::string(clipboard), "image_0.nii\nimage_5.nii\n");
  pf_free(&clipboard);

  // Widens ASCII into little-endian UTF-16 bytes, with each char followed by a zero byte, because
  // the output log is compared as raw bytes.
  auto utf16 = [](const std::string& ascii) {
    std::string bytes;
    for (char c : ascii) bytes += c, bytes += '\0';
    return bytes;
  };
  // The expected output log is the header line alone, naming the two classes.
  EXPECT_EQ(readFile(paths.outputLog), utf16("fold\tname\tBackground//air\tWhole breast\t\n"));
  EXPECT_TRUE(fs::exists(folder_ / "model_f0.pt"));
  EXPECT_TRUE(fs::exists(folder_ / "model_f0.mcfg"));
  // The model is saved under a fold suffix; nothing is written to the plain model.pt path.
  EXPECT_FALSE(fs::exists(folder_ / "model.pt"));
  const std::vector<std::string> log = lines(readFile(paths.foldLog));
  // A header plus one row per epoch: 12 epochs with EvalEvery 1 give 13 lines.
  ASSERT_EQ(log.size(), 13u);
  EXPECT_EQ(log[0], "epoch\tTrainLoss\tTrainHardDICE\tEvalLoss\tEvalHardDICE");
  double firstLoss = 0, lastLoss = 0, lastEval = 1;
  // %*u skips the epoch number; the first column read is TrainLoss.
  std::sscanf(log[1].c_str(), "%*u\t%lf", &firstLoss);
  // Skips TrainHardDICE and EvalLoss to read EvalHardDICE. lastEval starts at 1, so a failed parse
  // fails the check below.
  std::sscanf(log[12].c_str(), "%*u\t%lf\t%*f\t%*f\t%lf", &lastLoss, &lastEval);
  EXPECT_LT(lastLoss, 0.5 * firstLoss);
  // The logged EvalHardDICE is below 0.1 when the evaluation Dice is above 0.9, as the failure
  // text states.
  EXPECT_LT(lastEval, 0.1) << "evaluation Dice above 0.9";

  // Inference with the trained model: a 3D volume and a 4D one with more time points than trained.
  script.clear();
  // Time points 1 and 3 differ from the 2 trained on, and 64x48x5 differs from the 32x32x4
  // training size; the labels must still match the input's shape.
  for (int t : {1, 3}) {
    SCOPED_TRACE(t);
    std::vector<double> truth;
    FramePtr volume(phantom(64, 48, 5, t, &truth));
    // With false as the first argument no question is asked; the cache test shows true asking one.
    FramePtr labels(TWKANN_BRUNET2D_SegmentationTmsAsCat(false, wide(folder_ / "model_f0.mcfg"), wide(folder_ / "model_f0.pt"), volume.get()));
    ASSERT_NE(labels.get(), nullptr) << script.lastMessage().toUtf8();
    // The labels come back as an 8-bit integer frame.
    EXPECT_EQ(labels->type, FRM_INT);
    EXPECT_EQ(labels->bpv, 8);
    EXPECT_EQ(labels->dim.w, 64);
    EXPECT_EQ(labels->dim.h, 48);
    EXPECT_EQ(labels->dim.d, 5);
    EXPECT_EQ(labels->dim.t, t);
    EXPECT_GE(dice(labels.get(), truth), 0.9);
    labels.reset();
    volume.reset();
  }
  // Inference shows no message on success.
  EXPECT_TRUE(script.messages.empty());
  EXPECT_EQ(PR_GetTotalAllocSize(), baseline);
}

// The Dice counts a class no evaluation case holds (class 2 of 32, the disks are class 1): no epoch
// has a Dice to better, and the run keeps its first epoch's model rather than ending with none; the
// report says the class has no Dice.
TEST_F(Brunet2DRun, KeepsTheFirstModelWhereTheDiceNeverRises) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const fs::path folder = scratch("brunet_no_dice");
  Paths paths(folder);
  ANNTRAINPARM parm = brunetRecord(paths);
  // Thirty-two classes: most of them no case holds nor the network predicts.
  std::vector<ANNCLASSLOSS> loss(32, g_classLoss[1]);
  parm.ClassLossTable = loss.data();
  parm.NumClasses = 32;
  // The Dice now counts only class 2, which no mask holds because the masks are 0/1.
  parm.DiceClassMask[1] = 0;
  parm.DiceClassMask[2] = 1;
  parm.NumEpochs = 2;
  torch::manual_seed(5);
  script.answerMessage(IDYES);
  ASSERT_TRUE(TWKANN_TrainBRUNET2D_FlexDim(&parm, wide(folder_ / "data"), false)) << script.lastMessage().toUtf8();
  // A model file exists even though no epoch improved the Dice.
  ASSERT_TRUE(fs::exists(folder / "model_f0.pt"));
  // The report gives the Dice of a class that neither the test cases nor the prediction hold as
  // "n/a", never "nan".
  const CString report = script.lastMessage();
  EXPECT_TRUE(startsWith(report, L"Nepoch=2\nBest Test HardDICE=")) << report.toUtf8();
  // The class without a Dice is reported as n/a.
  EXPECT_NE(report.Find(L" : n/a\n"), -1) << report.toUtf8();
  EXPECT_EQ(report.Find(L"nan"), -1) << report.toUtf8();
  std::vector<double> truth;
  FramePtr volume(phantom(32, 32, 2, 1, &truth));
  FramePtr labels(TWKANN_BRUNET2D_SegmentationTmsAsCat(false, wide(folder / "model_f0.mcfg"), wide(folder / "model_f0.pt"), volume.get()));
  // Only checks that the kept model loads and segments; the result's quality is not tested.
  EXPECT_NE(labels.get(), nullptr) << script.lastMessage().toUtf8();
}

TEST_F(Brunet2DRun, RefusalsAndFailuresLeaveNothingBehind) {
  const int64_t baseline = PR_GetTotalAllocSize();
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const fs::path folder = scratch("brunet_refusals");
  Paths paths(folder);
  const CString data = wide(folder_ / "data");
  // The folder "no" is never created, so a file cannot be opened at this path.
  const std::wstring unwritable = wide(folder / "no" / "log.txt").wstr();
  // Captureless lambdas convert to the function pointer change. answer is the reply queued for the
  // case's expected question.
  const struct {
    const char* what;
    void (*change)(ANNTRAINPARM&, const std::wstring&);
    int answer;  // 0: no question expected
    const wchar_t* message;
  } cases[] = {
      {"declined", [](ANNTRAINPARM&, const std::wstring&) {}, IDNO, L"6 cases and 5 folds were detected.\nProceed?"},
      {"micro-batch 0", [](ANNTRAINPARM& p, const std::wstring&) { p.MicrobatchLng = 0; }, 0,
       L"TWKANN_TrainBRUNET2D_FlexDim : MicrobatchLng must be at least 1"},
      {"33 classes", [](ANNTRAINPARM& p, const std::wstring&) { p.NumClasses = 33; }, 0,
       L"TWKANN_TrainBRUNET2D_FlexDim : NumClasses must be 2 to 32 (33)"},
      {"double tensors", [](ANNTRAINPARM& p, const std::wstring&) { p.TensorType = 7; }, 0,
       L"TWKANN_TrainBRUNET2D_FlexDim : Unsupported data type"},
      {"unwritable output log", [](ANNTRAINPARM& p, const std::wstring& u) { p.OutputLogPath = u.c_str(); }, 0,
       L"TWKANN_TrainBRUNET2D_FlexDim : Unable to create Output Log"},
      {"unwritable epoch log", [](ANNTRAINPARM& p, const std::wstring& u) { p.FoldLogPath = u.c_str(); }, IDYES,
       L"TrainBreastUnet25D_FlexDim : Unable to create Output Log"},
      {"GPU declined", [](ANNTRAINPARM& p, const std::wstring&) { p.UseGpu = 1; }, IDYES,
       L"CUDA is not available.\nProceed anyway?"},
  };
  // The first case is refused at the question. The next four are refused before any question, the
  // epoch log after IDYES, and the GPU case at the CUDA question, declined with the IDNO queued
  // after its IDYES.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script.clear();
    ANNTRAINPARM parm = brunetRecord(paths);
    // One epoch keeps any run that gets past the checks short.
    parm.NumEpochs = 1;
    c.change(parm, unwritable);
    if (c.answer) script.answerMessage(c.answer);
    if (parm.UseGpu) script.answerMessage(IDNO);
    EXPECT_FALSE(TWKANN_TrainBRUNET2D_FlexDim(&parm, data, false));
    EXPECT_EQ(script.lastMessage(), c.message);
    // Every queued answer must be used up, so an expected question was really asked.
    EXPECT_FALSE(script.pendingAnswers());
    // Each refusal must free everything it allocated.
    EXPECT_EQ(PR_GetTotalAllocSize(), baseline);
  }
  // Labels beyond the classes are refused before training.
  {
    script.clear();
    const fs::path three = folder / "three";
    fs::create_directories(three);
    // Three fresh cases of 16x16, one slice and one time point (seed 9).
    writeMovingDisks(three, 3, 16, 16, 1, 1, 9);
    // Overwrites case 1's mask with the value 2, outside the labels 0 and 1 of two classes.
    std::vector<double> mask(256, 2.0);
    saveVolume(three / "mask_1.nii", mask, 8, DIM3D{16, 16, 1, 1});
    ANNTRAINPARM parm = brunetRecord(paths);
    parm.ValidFraction = 0.5;
    script.answerMessage(IDYES);
    EXPECT_FALSE(TWKANN_TrainBRUNET2D_FlexDim(&parm, wide(three), false));
    EXPECT_EQ(script.lastMessage(),
              L"TrainBreastUnet25D_FlexDim : Label value 2 outside the 2 classes : " + wide(three / "mask_1.nii"));
  }
  // Esc during training ends the run with a message.
  {
    script.clear();
    // Presses Esc at the sixth pump. The inner scope ends the recorder before the final memory
    // check.
    ProgressRecorder esc(6);
    ANNTRAINPARM parm = brunetRecord(paths);
    script.answerMessage(IDYES);
    EXPECT_FALSE(TWKANN_TrainBRUNET2D_FlexDim(&parm, data, true));
    EXPECT_EQ(script.lastMessage(), L"TrainBreastUnet25D_FlexDim : Training stopped by the user");
  }
  EXPECT_EQ(PR_GetTotalAllocSize(), baseline);
}

TEST_F(Brunet2DRun, InferenceCacheAndRefusals) {
  const int64_t baseline = PR_GetTotalAllocSize();
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  ProgressRecorder progress;
  const fs::path folder = scratch("inference");
  // A zeroed record is used only to write the model configurations.
  ANNTRAINPARM parm{};
  // Channel-mode models (no categories) of one and three time points, and one of two categories.
  auto makeModel = [&](const std::string& name, int ti, int numCat) {
    ANNMODELCFG cfg;
    cfg.BaseChan = 2;
    cfg.uInChan = numCat == 1 ? 1 : ti;
    cfg.numClassesMC = 2;
    cfg.Wi = cfg.Hi = 16;
    cfg.Ti = ti;
    cfg.NumCat = numCat;
    cfg.catsz[0] = cfg.catsz[1] = 3;
    BRUNET2DFXImpl net(cfg, numCat, cfg.catsz);
    ANN_SaveModule(net, wide(folder / (name + ".pt")));
    // This ASSERT returns only from the lambda.
    ASSERT_TRUE(ANN_WriteModelCfg(wide(folder / (name + ".mcfg")), &cfg, &parm));
  };
  makeModel("t1", 1, 0);
  makeModel("t3", 3, 0);
  makeModel("cat2", 3, 2);
  // A second archive of the t1 shape, used later to replace t1.pt.
  makeModel("t1other", 1, 0);
  std::vector<double> truth;
  // A 20x18 volume against 16x16 models; the labels must keep the volume's width.
  FramePtr volume(phantom(20, 18, 3, 1, &truth));
  auto segment = [&](const std::string& config, const std::string& model) {
    return TWKANN_BRUNET2D_SegmentationTmsAsCat(false, wide(folder / config), wide(folder / model), volume.get());
  };
  FramePtr labels(segment("t1.mcfg", "t1.pt"));
  ASSERT_NE(labels.get(), nullptr);
  EXPECT_EQ(labels->dim.w, 20);
  EXPECT_EQ(labels->dim.t, 1);
  labels.reset();
  // The same files (by another spelling of the path) are not read again.
  labels.reset(TWKANN_BRUNET2D_SegmentationTmsAsCat(false, wide(folder / "t1.mcfg"), wide(folder / "." / "t1.pt"), volume.get()));
  labels.reset();
  EXPECT_EQ(ProgressRecorder::count(L"Loading Model"), 1);
  // A replaced archive is read again.
  fs::rename(folder / "t1other.pt", folder / "t1.pt");
  labels.reset(segment("t1.mcfg", "t1.pt"));
  labels.reset();
  EXPECT_EQ(ProgressRecorder::count(L"Loading Model"), 2);
  EXPECT_TRUE(script.messages.empty());

  // Time points that do not match the model, a model with two categories, absent files, and a
  // configuration paired with another model's archive. Each must fail with exactly one message.
  const struct {
    const char* config;
    const char* model;
    const wchar_t* message;  // how the one message starts
  } cases[] = {
      {"t3.mcfg", "t3.pt", L"SegmentationInference_TmsAsCatOrChan : volume timepoints mismatch to model"},
      {"cat2.mcfg", "cat2.pt", L"SegmentationInference_TmsAsCatOrChan : Models of 2 categories are not supported"},
      {"absent.mcfg", "t3.pt", L"Load model error : \n"},
      {"t3.mcfg", "absent.pt", L"Load model error : \n"},
      {"t1.mcfg", "cat2.pt", L"Load model error : \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    script.clear();
    EXPECT_EQ(segment(c.config, c.model), nullptr);
    EXPECT_TRUE(startsWith(script.lastMessage(), c.message));
    EXPECT_EQ(script.messages.size(), 1u);
  }
  // After a failed load the cache is empty: the earlier model is read again.
  const int before = ProgressRecorder::count(L"Loading Model");
  labels.reset(segment("t1.mcfg", "t1.pt"));
  EXPECT_NE(labels.get(), nullptr);
  labels.reset();
  EXPECT_EQ(ProgressRecorder::count(L"Loading Model"), before + 1);
  script.clear();
  // true makes the call ask a question first; declining it with IDNO returns null after that
  // single message.
  script.answerMessage(IDNO);
  EXPECT_EQ(TWKANN_BRUNET2D_SegmentationTmsAsCat(true, wide(folder / "t1.mcfg"), wide(folder / "t1.pt"), volume.get()), nullptr);
  EXPECT_EQ(script.messages.size(), 1u);
  // The volume is freed before the final check so its memory counts back to the baseline.
  volume.reset();
  EXPECT_EQ(PR_GetTotalAllocSize(), baseline);
}

// ---------------------------------------------------------------------------------------------
// Xnet and Ynet
// ---------------------------------------------------------------------------------------------

namespace {

// Pairs of w x h x d slices with disks (the mask's class 1), as the 2D preparation writes them.
void writeDiskSlices(const fs::path& folder, int pairs, int w, int h, int d, unsigned seed) {
  // Each slice gets its own random centre between 35% and 65% of the side, and radii of 25% of
  // each side; for 16x16 that is 4 pixels.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> centre(0.35, 0.65);
  fs::create_directories(folder);
  for (int c = 0; c < pairs; ++c) {
    std::vector<double> image(size_t(w * h * d)), mask(image.size());
    for (int z = 0; z < d; ++z) drawEllipse(image, &mask, int64_t(z) * w * h, w, h, centre(rng) * w, centre(rng) * h, 0.25 * w, 0.25 * h, rng);
    saveVolume(folder / ("image_" + std::to_string(c) + ".nii"), image, 64, DIM3D{w, h, d, 1});
    saveVolume(folder / ("mask_" + std::to_string(c) + ".nii"), mask, 8, DIM3D{w, h, d, 1});
  }
}

// No output log path is set. Three epochs use LRscheme 1 with decay 0.9.
ANNTRAINPARM xnetRecord(Paths& paths) {
  ANNTRAINPARM p{};
  p.LabelScheme = 2;
  p.FoldLogPath = paths.foldLog.c_str();
  p.ModelCfgPath = paths.config.c_str();
  p.ModelPath = paths.model.data();
  p.SigNormMethod = DATANORM_MINMAX;
  p.NumClasses = 2;
  p.TensorType = 6;
  p.NumEpochs = 3;
  p.BatchLng = 0;  // counts as 1
  p.MicrobatchLng = 0;
  p.NumBaseFeatureLayers = 4;
  p.UseResidConn = 1;
  p.XentropyAlpha = 0.5;
  p.BinLossAlpha = 0.5;
  p.LRscheme = 1;
  p.LRexpdecay = 0.9;
  return p;
}

}  // namespace

// Cases of one ellipsoid-like body each (an ellipse per slice about one centre, its radii shrinking
// away from the middle slice), placed and sized at random.
void writeBodyCases(const fs::path& folder, int pairs, int w, int h, int d, unsigned seed) {
  // Centres range over 42% to 58% and radii over 24% to 32% of each side, drawn separately for x
  // and y.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> centre(0.42, 0.58), radius(0.24, 0.32);
  fs::create_directories(folder);
  for (int c = 0; c < pairs; ++c) {
    const double cx = centre(rng) * w, cy = centre(rng) * h, rx = radius(rng) * w, ry = radius(rng) * h;
    std::vector<double> image(size_t(w * h * d)), mask(image.size());
    for (int z = 0; z < d; ++z) {
      // The scale f is sqrt(max(0.2, 1 - ((z - mid)/(0.6d))^2)). For d=8, mid is 3.5: slice 0
      // gives sqrt(1 - 0.532) ≈ 0.684 and slice 3 gives ≈ 0.995. The floor keeps f at sqrt(0.2) ≈
      // 0.447 or more.
      const double f = std::sqrt(std::max(0.2, 1 - std::pow((z - (d - 1) / 2.0) / (0.6 * d), 2)));
      drawEllipse(image, &mask, int64_t(z) * w * h, w, h, cx, cy, f * rx, f * ry, rng);
    }
    saveVolume(folder / ("image_" + std::to_string(c) + ".nii"), image, 64, DIM3D{w, h, d, 1});
    saveVolume(folder / ("mask_" + std::to_string(c) + ".nii"), mask, 8, DIM3D{w, h, d, 1});
  }
}

// The final hard Dice of an Xnet run's first report ("FinMcHardDice = <value>").
double finalHardDice(const twk::ScriptedUi& script) {
  // Returns -1 when there is no message or no '='. std::stod skips the space after '=' and throws
  // if no number follows.
  if (script.messages.empty()) return -1;
  const std::string text = script.messages[0].toUtf8();
  const size_t eq = text.find('=');
  return eq == std::string::npos ? -1 : std::stod(text.substr(eq + 1));
}

// Xnet runs with LRscheme 1 and BinLossAlpha 0.5, Ynet with scheme 3 and 0. The prefix names the
// function in the Esc message.
TEST(XnetRun, BothNetworksTrainAndReport) {
  const int64_t baseline = PR_GetTotalAllocSize();
  const fs::path folder = scratch("xnet");
  writeDiskSlices(folder / "data", 5, 16, 16, 2, 3);
  const struct {
    bool ynet;
    unsigned scheme;
    double beta;
    const wchar_t* prefix;
  } cases[] = {{false, 1, 0.5, L"TrainBreastXnet2D"}, {true, 3, 0.0, L"TrainBreastYnet2D"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ynet);
    twk::ScriptedUi script;
    twk::ScopedUi installed(script);
    Paths paths(folder);
    ANNTRAINPARM parm = xnetRecord(paths);
    parm.LRscheme = c.scheme;
    parm.BinLossAlpha = c.beta;
    torch::manual_seed(4);
    // The two exports share one signature, so a single pointer selects the network for every run
    // below.
    auto train = c.ynet ? TWKANN_TrainBreastYnet2D : TWKANN_TrainBreastXnet2D;
    ASSERT_TRUE(train(&parm, wide(folder / "data"), false)) << script.lastMessage().toUtf8();
    // Three messages: the final Dice, the per-tissue table, and the epoch report.
    ASSERT_EQ(script.messages.size(), 3u);
    EXPECT_TRUE(startsWith(script.messages[0], L"FinMcHardDice = "));
    EXPECT_TRUE(startsWith(script.messages[1], L"Tissue\tSoftGate-HardDice\nBackground//air : "));
    EXPECT_TRUE(startsWith(script.messages[2], L"Nepoch=3\n"));
    const std::vector<std::string> log = lines(readFile(paths.foldLog));
    // A header plus one row per epoch, with epochs numbered from 0.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "epoch\tTrainDICEloss\tTestBinDICELoss\tTestSoftDICEloss\tTestHardDICEloss");
    EXPECT_EQ(log[1].substr(0, 2), "0\t");
    EXPECT_TRUE(fs::exists(folder / "model.pt"));
    EXPECT_NE(readFile(folder / "model.mcfg").find("BinLossAlpha="), std::string::npos);
    // The runs below do not finish: each leaves this model, its configuration and its epoch table
    // as they are, and nothing of its own.
    const std::vector<fs::path> earlier = {folder / "model.pt", folder / "model.mcfg", folder / "epochs.txt"};
    std::vector<std::string> before;
    for (const fs::path& p : earlier) before.push_back(readFile(p));
    auto keptAsBefore = [&] {
      for (size_t i = 0; i < earlier.size(); ++i) EXPECT_EQ(readFile(earlier[i]), before[i]) << earlier[i];
      // A file with the .part extension must not remain in the folder after any of the failed
      // runs.
      for (const auto& entry : fs::directory_iterator(folder)) EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    };

    // No epoch: no archive, the reload fails and so does the run.
    script.clear();
    // With zero epochs no archive is written, so reloading the best model fails.
    parm.NumEpochs = 0;
    EXPECT_FALSE(train(&parm, wide(folder / "data"), false));
    EXPECT_TRUE(startsWith(script.lastMessage(), L"LoadModelFromFile : Best model reload error : \n"));
    keptAsBefore();
    // Esc in the first epoch.
    {
      script.clear();
      parm.NumEpochs = 3;
      // Esc at the third pump falls in the first epoch.
      ProgressRecorder esc(3);
      EXPECT_FALSE(train(&parm, wide(folder / "data"), true));
      EXPECT_EQ(script.lastMessage(), CString(c.prefix) + L" : Training stopped by the user");
      keptAsBefore();
    }
    // Expansion by registration: these cases are two slices deep, too thin for FLEXR, whose own
    // message ends the run before any epoch.
    script.clear();
    parm.NumEpochs = 1;
    parm.Augment.ExpandByRegistration = 1;
    EXPECT_FALSE(train(&parm, wide(folder / "data"), true));
    keptAsBefore();
    ASSERT_EQ(script.messages.size(), 1u);
    // FLEXR's message is the run's only message.
    EXPECT_EQ(script.lastMessage(), L"VA_FLEXRturbo : Working resolution is coarser than the volume");
    // Removing the files makes the second network's checks prove it wrote its own.
    for (const fs::path& p : earlier) fs::remove(p);
  }
  EXPECT_EQ(PR_GetTotalAllocSize(), baseline);
}

// The training set enlarged by registering its cases onto each other trains the Xnet to the Dice
// it reaches without.
TEST(XnetRun, ExpansionByRegistrationTrainsAsWellAsWithout) {
  const int64_t baseline = PR_GetTotalAllocSize();
  const fs::path folder = scratch("xnet_expansion");
  // Four cases of 24x24 with 8 slices (seed 11): deep enough for the expansion that two-slice
  // cases could not pass.
  writeBodyCases(folder / "data", 4, 24, 24, 8, 11);
  double dice[2] = {0, 0};
  for (int expand = 0; expand < 2; ++expand) {
    SCOPED_TRACE(expand);
    twk::ScriptedUi script;
    twk::ScopedUi installed(script);
    Paths paths(folder);
    ANNTRAINPARM parm = xnetRecord(paths);
    // Two epochs give a 3-line epoch log, checked below.
    parm.NumEpochs = 2;
    parm.Augment.ExpandByRegistration = uint8_t(expand);
    parm.Augment.ExpandCount = 1;
    // With a limit of -1 training proceeds; a limit of 0 is refused below.
    parm.Augment.ExpandLimit = -1;
    parm.Augment.ExpandParmA = 6.0;
    parm.Augment.ExpandParmB = 3.0;
    parm.Augment.ExpandParmC = 1.0;
    // The same seed in both runs leaves the expansion as the only difference between them.
    torch::manual_seed(4);
    ASSERT_TRUE(TWKANN_TrainBreastXnet2D(&parm, wide(folder / "data"), false)) << script.lastMessage().toUtf8();
    ASSERT_EQ(script.messages.size(), 3u);
    dice[expand] = finalHardDice(script);
    EXPECT_EQ(lines(readFile(paths.foldLog)).size(), 3u);
    if (expand) {
      // The training reads its samples through the expansion: a limit of none is refused there.
      script.clear();
      parm.Augment.ExpandLimit = 0;
      EXPECT_FALSE(TWKANN_TrainBreastXnet2D(&parm, wide(folder / "data"), false));
      EXPECT_EQ(script.lastMessage(), L"TrainBreastXnet2D : ExpandLimit leaves no training sample");
    }
  }
  // Prints both Dice values. The checks below only require each to reach 0.8; they do not compare
  // the two.
  std::printf("Xnet final hard Dice: %.4f without expansion, %.4f with\n", dice[0], dice[1]);
  EXPECT_GE(dice[0], 0.8);
  EXPECT_GE(dice[1], 0.8);
  EXPECT_EQ(PR_GetTotalAllocSize(), baseline);
}

// ---------------------------------------------------------------------------------------------
// 3D U-Nets
// ---------------------------------------------------------------------------------------------

TEST(Unet3DRun, BothNetworksTrainOnSpheres) {
  const int64_t baseline = PR_GetTotalAllocSize();
  const fs::path folder = scratch("unet3d");
  std::mt19937 rng(2);
  fs::create_directories(folder / "data");
  // Four 16x16x16 spheres centred at (8, 7, 8) with radii 4 to 7; for c=3 (r=7) y spans 0 to 14,
  // inside the volume.
  for (int c = 0; c < 4; ++c) {
    std::vector<double> image(16 * 16 * 16), mask(image.size());
    const double r = 4 + c;
    for (int z = 0; z < 16; ++z)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          const bool inside = std::pow(x - 8.0, 2) + std::pow(y - 7.0, 2) + std::pow(z - 8.0, 2) <= r * r;
          // Voxels are indexed x fastest, then y, then z. The bool converts to 0 or 1 before the
          // noise is added.
          image[size_t((z * 16 + y) * 16 + x)] = inside + std::normal_distribution<double>(0, 0.1)(rng);
          mask[size_t((z * 16 + y) * 16 + x)] = inside;
        }
    saveVolume(folder / "data" / ("image_" + std::to_string(c) + ".nii"), image, 64, DIM3D{16, 16, 16, 1});
    saveVolume(folder / "data" / ("mask_" + std::to_string(c) + ".nii"), mask, 8, DIM3D{16, 16, 16, 1});
  }
  // Kept in a variable because the record holds a pointer to this string for each run.
  const std::wstring log = wide(folder / "log.txt").wstr();
  // false trains TrainUnet3DwSftMax and true trains TrainUnetPI3DwSftMax.
  for (bool unpool : {false, true}) {
    SCOPED_TRACE(unpool);
    twk::ScriptedUi script;
    twk::ScopedUi installed(script);
    ANNTRAINPARM parm{};
    parm.FoldLogPath = log.c_str();
    parm.EvalEvery = 0;  // counts as 1
    parm.TensorType = 6;
    parm.NumEpochs = 2;
    parm.BatchLng = 0;  // counts as 1
    parm.NumBaseFeatureLayers = 2;
    parm.UseResidConn = 1;
    parm.SigNormMethod = DATANORM_MINMAX;
    torch::manual_seed(5);
    auto train = unpool ? TWKANN_TrainUnetPI3DwSftMax : TWKANN_TrainUnet3DwSftMax;
    ASSERT_TRUE(train(&parm, wide(folder / "data"), false)) << script.lastMessage().toUtf8();
    // Two messages: the parameter report and the epoch report.
    ASSERT_EQ(script.messages.size(), 2u);
    EXPECT_TRUE(startsWith(script.messages[0], L"Num Model Parms= "));
    // UseGpu is left at 0 by the zeroed record, and every CUDA figure in the report is expected to
    // be 0.
    EXPECT_NE(script.messages[0].Find(L"\nCUDA TotMem (MB)= 0\nCUDA_StartUsed= 0\nModel uses= 0\n"), -1);
    EXPECT_TRUE(startsWith(script.messages[1], L"Nepoch=2\n"));
    const std::vector<std::string> lines_ = lines(readFile(log));
    // A header plus two epoch rows, with the last epoch numbered 1.
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0], "epoch\tTrainDICElossWithAug\tTestDICElossNoAug\t");
    EXPECT_EQ(lines_[2].substr(0, 2), "1\t");
    // An unwritable log is refused.
    script.clear();
    // The missing "no" folder makes the log impossible to create.
    const std::wstring bad = wide(folder / "no" / "log.txt").wstr();
    parm.FoldLogPath = bad.c_str();
    EXPECT_FALSE(train(&parm, wide(folder / "data"), false));
    EXPECT_EQ(script.lastMessage(), CString(unpool ? L"TrainUnetPI3DwSftMax" : L"TrainUnet3DwSftMax") + L" : Unable to create Output Log");
  }
  EXPECT_EQ(PR_GetTotalAllocSize(), baseline);
}
