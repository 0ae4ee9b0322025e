// The model configuration file, label names, the MNIST label reader and the checks of the
// training record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AnnLib.h"
#include "ScriptedUi.h"
#include "TestKit.h"

namespace fs = std::filesystem;
using annkit::scratch;
using annkit::wide;
using annkit::readFile;
using annkit::writeFile;

namespace {

// A global array rather than a local one, so the pointer that trainingRecord stores in
// XentropyClassW stays valid after it returns. With NumClasses 3, the writer reads three weights
// and prints them as XentropyClassW[0] to [2].
float g_classWeights[3] = {0.3f, 1.0f, 1.3f};

// The record that the main program's BRUNET2D command fills, with distinct augmentation values.
ANNTRAINPARM trainingRecord() {
  // Brace-initialised, so every field set nowhere below is zero. That is why kTrainingLines
  // expects UseAttnGates=0 and UseDeepSupervis=0.
  ANNTRAINPARM p{};
  // UseGpu, EvalEvery, TrainFraction, ValidFraction, ScaleParam and TensorType are set here but do
  // not appear in kTrainingLines. The writer leaves them out of the file.
  p.UseGpu = 1;
  p.LabelScheme = 2;
  p.EvalEvery = 1;
  p.TrainFraction = 0.8;
  p.ValidFraction = 0.2;
  p.UnetNlev = 4;
  p.ScaleParam = 1.0;
  p.SigNormMethod = 4;
  p.SigNormIntvLo = 0;
  p.SigNormIntvHi = 0;
  p.NumClasses = 3;
  // TrainingRecordChecks relies on this value being accepted, while TensorType 7 is refused there
  // with "Unsupported data type".
  p.TensorType = 6;
  p.NumEpochs = 100;
  p.BatchLng = 16;
  p.MicrobatchLng = 8;
  p.NumBaseFeatureLayers = 38;
  p.UseResidConn = 1;
  p.XentropyAlpha = 1.0;
  p.BinLossAlpha = 0.25;
  p.XentropyClassW = g_classWeights;
  p.LRscheme = 1;
  p.LRexpdecay = 0.995;
  ANNAUGMENT& a = p.Augment;
  // Each comma-joined line is one expression statement, making several plain assignments. Every
  // value is distinct, so a field the writer swaps or drops shows up in the byte-for-byte
  // comparison.
  a.ProbAffine = 0.5, a.AffMaxT = 7, a.AffMaxR = 3, a.affMaxScale = 1.5, a.affMaxRot = 20, a.affMaxShear = 5;
  a.affMaxTrans = 40, a.WarpProb = 0.5, a.WarpDist = 5, a.WarpGaussRad = 30, a.ProbGRBF = 0.1, a.GRBFgrid = 4;
  a.GRBFmaxdisp = 6, a.GRBFsmoothK = 0.75, a.ProbInputGaussNoise = 0.5, a.InputGaussNoiseStdev = 0.005;
  a.ProbPoisson = 0, a.PoissonScale = 200, a.ProbMirrorX = 0.5, a.ProbSigScaleAndShift = 0, a.SigScaleMax = 0.05;
  a.SigShiftMax = 0.05, a.ProbContrastAdjustment = 0, a.ContrastAdjMax = 0.05;
  return p;
}

// Only the first two catsz entries are set; the writer and reader are expected to touch only
// NumCat entries of catsz.
ANNMODELCFG modelRecord(int numCat) {
  ANNMODELCFG c;
  c.ConvKern = 3;
  c.DropRate = 0.25;
  c.BaseChan = 38;
  c.useResidual = true;
  c.uInChan = 5;
  c.SlabR = 2;
  c.numClassesMC = 3;
  c.Wi = 320;
  c.Hi = 256;
  c.Ti = 6;
  c.SignalNorm = 4;
  c.NumCat = numCat;
  c.catsz[0] = 6;
  c.catsz[1] = 20;
  return c;
}

// The training part of the expected file, written out by hand.
const char* kTrainingLines =
    "LabelScheme=2\n"
    "UnetNlev=4\n"
    "SigNormMethod=4\n"
    "SigNormIntvLo=0.000000e+00\n"
    "SigNormIntvHi=0.000000e+00\n"
    "NumClasses=3\n"
    "NumEpochs=100\n"
    "BatchLng=16\n"
    "MicrobatchLng=8\n"
    "NumBaseFeatureLayers=38\n"
    "UseAttnGates=0\n"
    "UseDeepSupervis=0\n"
    "UseResidConn=1\n"
    "XentropyAlpha=1.000000e+00\n"
    "BinLossAlpha=2.500000e-01\n"
    "XentropyClassW[0]=3.000000e-01\n"
    "XentropyClassW[1]=1.000000e+00\n"
    "XentropyClassW[2]=1.300000e+00\n"
    "LRscheme=1\n"
    "LRexpdecay=9.950000e-01\n"
    "A.ProbAffine=5.000000e-01\n"
    "A.AffMaxT=7.000000e+00\n"
    "A.AffMaxR=3.000000e+00\n"
    "A.affMaxScale=1.500000e+00\n"
    "A.affMaxRot=2.000000e+01\n"
    "A.affMaxShear=5.000000e+00\n"
    "A.affMaxTrans=4.000000e+01\n"
    "A.WarpProb=5.000000e-01\n"
    "A.WarpDist=5.000000e+00\n"
    "A.WarpGaussRad=3.000000e+01\n"
    "A.ProbGRBF=1.000000e-01\n"
    "A.GRBFgrid=4.000000e+00\n"
    "A.GRBFmaxdisp=6.000000e+00\n"
    "A.GRBFsmoothK=7.500000e-01\n"
    "A.ProbInputGaussNoise=5.000000e-01\n"
    "A.InputGaussNoiseStdev=5.000000e-03\n"
    "A.ProbPoisson=0.000000e+00\n"
    "A.PoissonScale=2.000000e+02\n"
    "A.ProbMirrorX=5.000000e-01\n"
    "A.ProbSigScaleAndShift=0.000000e+00\n"
    "A.SigScaleMax=5.000000e-02\n"
    "A.SigShiftMax=5.000000e-02\n"
    "A.ProbContrastAdjustment=0.000000e+00\n"
    "A.ContrastAdjMax=5.000000e-02\n";

}  // namespace

// The writer's whole file is compared to an exact string: model keys first, then NumCat with one
// catsz line per category, then the training lines. DropRate prints as 0.25 in the model part,
// while training doubles use %e form such as 2.500000e-01.
TEST(ModelCfg, WriterGivesTheDocumentedLines) {
  const fs::path folder = scratch("records_writer");
  const ANNTRAINPARM parm = trainingRecord();
  const std::string head =
      "ConvKern=3\nuInChan=5\nuseResidual=1\nnumClassesMC=3\nDropRate=0.25\nBaseChan=38\nWi=320\nHi=256\nTi=6\n"
      "SignalNorm=4\nSlabR=2\n";
  // NumCat 0 must give a lone NumCat=0 line. NumCat 2 must give catsz=6 and catsz=20 in order.
  const struct {
    int numCat;
    std::string categories;
  } cases[] = {{0, "NumCat=0\n"}, {2, "NumCat=2\ncatsz=6\ncatsz=20\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.numCat);
    const ANNMODELCFG cfg = modelRecord(c.numCat);
    const fs::path path = folder / ("model" + std::to_string(c.numCat) + ".mcfg");
    ASSERT_TRUE(ANN_WriteModelCfg(wide(path), &cfg, &parm));
    EXPECT_EQ(readFile(path), head + c.categories + kTrainingLines);

    ANNMODELCFG back;
    ASSERT_TRUE(ANN_ReadModelCfg(wide(path), &back));
    // Only the first NumCat sizes are compared. For NumCat 0 the length is zero bytes, so the
    // comparison always matches.
    EXPECT_EQ(std::memcmp(&back.catsz, &cfg.catsz, sizeof(int32_t) * size_t(c.numCat)), 0);
    EXPECT_EQ(back.NumCat, cfg.NumCat);
    EXPECT_EQ(back.DropRate, 0.25);
    EXPECT_EQ(back.Wi, 320);
    EXPECT_EQ(back.Hi, 256);
    EXPECT_EQ(back.SlabR, 2);
    EXPECT_EQ(back.SignalNorm, 4);
  }
  // Without class weights no weight lines; an unwritable path gives false.
  ANNTRAINPARM noWeights = parm;
  // With a null weights pointer, the expected output has no XentropyClassW line at all, not even a
  // zero one.
  noWeights.XentropyClassW = nullptr;
  const ANNMODELCFG cfg = modelRecord(0);
  ASSERT_TRUE(ANN_WriteModelCfg(wide(folder / "plain.mcfg"), &cfg, &noWeights));
  EXPECT_EQ(readFile(folder / "plain.mcfg").find("XentropyClassW"), std::string::npos);
  // The folder "missing" is never created, so opening the file fails and the writer must return
  // false.
  EXPECT_FALSE(ANN_WriteModelCfg(wide(folder / "missing" / "x.mcfg"), &cfg, &parm));
}

// A file holds every model key; lines added after them change it (the last of a repeated key
// counts), lines taken out leave a key missing.
TEST(ModelCfg, ReaderAcceptsAndRefuses) {
  const fs::path folder = scratch("records_reader");
  // Every model key once, plus one training key and one augmentation key. The reader must skip the
  // last two without complaint.
  const std::string whole =
      "ConvKern=3\nuInChan=1\nuseResidual=0\nnumClassesMC=3\nDropRate=0\nBaseChan=16\nWi=32\nHi=32\nTi=1\n"
      "SignalNorm=4\nSlabR=0\nNumCat=0\nLabelScheme=2\nA.ProbAffine=1\n";
  const struct {
    const char* drop;   // a line taken out of the whole file (or cut off with all after it)
    const char* added;  // lines added at its end
    bool cut;
    // The expected refusal text must follow the path and " : ". A null here marks a file that must
    // be accepted and checked against the values in read.
    const char* why;  // the refusal after "<file> : ", or null when accepted
    struct {
      int wi = 0, convKern = 0, numCat = 0;
      double dropRate = 0;
      bool residual = false;
    } read;
  } cases[] = {
      // Accepted: keys in any order, the last of a repeated key, training keys and lines without '='
      // ignored.
      {nullptr, "Wi=64\nConvKern=5\nWi=48\nno equals sign\n", false, nullptr, {48, 5, 0, 0.0, false}},
      {nullptr, "DropRate=0.25\nuseResidual=1\n", false, nullptr, {32, 3, 0, 0.25, true}},
      {"NumCat=0\n", "NumCat=2\ncatsz=4\ncatsz=9\nHi=16\n", false, nullptr, {32, 3, 2, 0.0, false}},
      {nullptr, "numClassesMC=256\nWi=4096\nBaseChan=256\nConvKern=15\n", false, nullptr, {4096, 15, 0, 0.0, false}},
      // Keys missing: a file cut short, a line taken out, a key without its value.
      {"SignalNorm=4\n", "", true, "SignalNorm is missing", {}},
      {"NumCat=0\n", "", true, "NumCat is missing", {}},
      {"ConvKern=3\n", "", false, "ConvKern is missing", {}},
      {"SlabR=0\n", "SlabR=\n", false, "SlabR is missing", {}},
      {"DropRate=0\n", "", false, "DropRate is missing", {}},
      {"Ti=1\n", "", false, "Ti is missing", {}},
      // Values refused.
      {nullptr, "BaseChan=257\n", false, "BaseChan=257 is outside 1..256", {}},
      {nullptr, "BaseChan=99999999999\n", false, "BaseChan=99999999999 is outside 1..256", {}},
      {nullptr, "Wi=4097\n", false, "Wi=4097 is outside 16..4096", {}},
      {nullptr, "ConvKern=17\n", false, "ConvKern=17 is outside 1..15", {}},
      {nullptr, "uInChan=1025\n", false, "uInChan=1025 is outside 1..1024", {}},
      {nullptr, "Ti=1025\n", false, "Ti=1025 is outside 1..1024", {}},
      {nullptr, "SlabR=65\n", false, "SlabR=65 is outside 0..64", {}},
      {nullptr, "NumCat=1\ncatsz=4097\n", false, "catsz=4097 is outside 1..4096", {}},
      {nullptr, "NumCat=2\ncatsz=4\nLabelScheme=2\n", false, "NumCat=2 needs as many", {}},
      {nullptr, "NumCat=2\ncatsz=4\n", false, "NumCat=2 needs as many", {}},
      {nullptr, "NumCat=1\ncatsz\n", false, "NumCat=1 needs as many", {}},
      {nullptr, "NumCat=1\ncatsz=four\n", false, "catsz=four is not a whole number", {}},
      {nullptr, "NumCat=33\n", false, "NumCat=33 is outside 0..32", {}},
      {nullptr, "NumCat=-1\n", false, "NumCat=-1 is outside 0..32", {}},
      {nullptr, "NumCat=1\ncatsz=0\n", false, "catsz=0 is outside 1..4096", {}},
      {nullptr, "ConvKern=4\n", false, "ConvKern=4 is even", {}},
      {nullptr, "ConvKern=-1\n", false, "ConvKern=-1 is outside 1..15", {}},
      {nullptr, "BaseChan=0\n", false, "BaseChan=0 is outside 1..256", {}},
      {nullptr, "uInChan=-2\n", false, "uInChan=-2 is outside 1..1024", {}},
      {nullptr, "Ti=0\n", false, "Ti=0 is outside 1..1024", {}},
      {nullptr, "Wi=15\n", false, "Wi=15 is outside 16..4096", {}},
      {nullptr, "Wi=wide\n", false, "Wi=wide is not a whole number", {}},
      {nullptr, "Hi=32px\n", false, "Hi=32px is not a whole number", {}},
      {nullptr, "Hi=0\n", false, "Hi=0 is outside 16..4096", {}},
      {nullptr, "numClassesMC=0\n", false, "numClassesMC=0 is outside 1..256", {}},
      {nullptr, "numClassesMC=257\n", false, "numClassesMC=257 is outside 1..256", {}},
      {nullptr, "SlabR=-1\n", false, "SlabR=-1 is outside 0..64", {}},
      {nullptr, "SignalNorm=9\n", false, "SignalNorm=9 is outside 0..4", {}},
      {nullptr, "useResidual=7\n", false, "useResidual=7 is outside 0..1", {}},
      {nullptr, "useResidual=no\n", false, "useResidual=no is not a whole number", {}},
      {nullptr, "DropRate=1.5\n", false, "DropRate=1.5 is outside [0, 1)", {}},
      {nullptr, "DropRate=half\n", false, "DropRate=half is not a number", {}},
  };
  // Each case starts from the whole file, drops or cuts one line, appends its extra lines and
  // writes the result to the same path.
  for (const auto& c : cases) {
    std::string text = whole;
    if (c.drop) {
      const size_t at = text.find(c.drop);
      // A drop string that no longer occurs in whole would make the case test nothing, so its
      // absence fails the test.
      ASSERT_NE(at, std::string::npos) << c.drop;
      // A cut keeps the key of the dropped line without its value, as a write broken off there.
      if (c.cut) text = text.substr(0, at + std::string(c.drop).find('='));
      else text.erase(at, std::strlen(c.drop));
    }
    // Appended lines come after all the original keys, so a repeated key here overrides the
    // earlier value.
    text += c.added;
    SCOPED_TRACE(text);
    const fs::path path = folder / "case.mcfg";
    writeFile(path, text);
    ANNMODELCFG cfg;
    // cfg is filled with a known Wi before the read; before is a byte copy of it. The memcmp on
    // refusal then shows that a refused file writes nothing into cfg.
    cfg.Wi = 7;
    const ANNMODELCFG before = cfg;
    CString why;
    // The reader must return true exactly when no refusal is expected. The third argument receives
    // the reason.
    ASSERT_EQ(ANN_ReadModelCfg(wide(path), &cfg, &why), c.why == nullptr) << why.toUtf8();
    if (c.why) {
      // Only a prefix of the reason is compared, so text after it is allowed. Example: "NumCat=2
      // needs as many" may go on to say what it needs.
      const CString said = wide(path) + L" : " + CString::fromUtf8(c.why);
      EXPECT_EQ(why.Left(said.GetLength()), said) << why.toUtf8();
      EXPECT_EQ(std::memcmp(&cfg, &before, sizeof cfg), 0) << "a refused file changes nothing";
      continue;
    }
    EXPECT_EQ(cfg.Wi, c.read.wi);
    EXPECT_EQ(cfg.ConvKern, c.read.convKern);
    EXPECT_EQ(cfg.NumCat, c.read.numCat);
    EXPECT_EQ(cfg.DropRate, c.read.dropRate);
    EXPECT_EQ(cfg.useResidual, c.read.residual);
  }
  ANNMODELCFG cfg;
  CString why = L"earlier";
  // A file that cannot be opened returns false and must empty the reason. The earlier text
  // "earlier" must not survive.
  EXPECT_FALSE(ANN_ReadModelCfg(wide(folder / "absent.mcfg"), &cfg, &why));
  EXPECT_TRUE(why.IsEmpty());
  // A line longer than the read buffer continues as a line of its own.
  writeFile(folder / "long.mcfg", std::string(2047, 'x') + "Wi=40\n" + whole);
  // Here the 2047 x's and "Wi=40" come before whole, so whole's own Wi=32 comes later and wins.
  // Only acceptance is checked.
  ASSERT_TRUE(ANN_ReadModelCfg(wide(folder / "long.mcfg"), &cfg));
  // Now the split-off "Wi=40" comes last, so it is the last Wi the reader sees. Reading 40 shows
  // that the rest of the overlong line was parsed as a line of its own.
  writeFile(folder / "long.mcfg", whole + std::string(2047, 'x') + "Wi=40\n");
  ASSERT_TRUE(ANN_ReadModelCfg(wide(folder / "long.mcfg"), &cfg));
  EXPECT_EQ(cfg.Wi, 40);
}

// A stopped run's files take the first stopped set none of whose files exists; the sets there
// before, a lone file of one among them, stay as they were and their models are named.
TEST(AnnLib, StoppedRunsTakeAFreeSetBesideTheEarlierOnes) {
  const fs::path folder = scratch("stopped_sets");
  // The unnumbered set and sets 2 and 3 exist in part. m_stopped_x.pt and m_stopped_03.pt must
  // count as no set, since neither is named among the earlier models below.
  const std::vector<std::string> before = {"m_stopped.pt", "m_stopped.mcfg", "t_stopped.txt", "t_stopped_2.txt",
                                           "m_stopped_3.pt", "m_stopped_x.pt", "m_stopped_03.pt"};
  for (const std::string& name : before) writeFile(folder / name, "earlier " + name);
  // Each call opens a pending set for three final paths, writes content into every temporary, and
  // lets KeepAside move them into a free stopped set, returning where they went.
  const auto stop = [&] {
    ANN_PendingFiles files({wide(folder / "m.pt"), wide(folder / "m.mcfg"), wide(folder / "t.txt")});
    for (size_t i = 0; i < 3; ++i) writeFile(fs::path(files.Temporary(i).toUtf8()), "new " + std::to_string(i));
    return files.KeepAside();
  };
  const auto names = [&](const std::vector<std::string>& list) {
    std::vector<CString> paths;
    for (const std::string& name : list) paths.push_back(wide(folder / name));
    return paths;
  };
  // Set 2 holds the user's table, set 3 a model: the run takes set 4.
  ANN_PendingFiles::Kept kept = stop();
  EXPECT_EQ(kept.files, names({"m_stopped_4.pt", "m_stopped_4.mcfg", "t_stopped_4.txt"}));
  // Only the .pt files of existing sets are listed as earlier models. Set 2 holds only a table, so
  // it lists nothing.
  EXPECT_EQ(kept.earlier, names({"m_stopped.pt", "m_stopped_3.pt"}));
  // Set 4 now exists from the first stop, so the next stop takes set 5, and m_stopped_4.pt joins
  // the earlier models.
  kept = stop();
  EXPECT_EQ(kept.files, names({"m_stopped_5.pt", "m_stopped_5.mcfg", "t_stopped_5.txt"}));
  EXPECT_EQ(kept.earlier, names({"m_stopped.pt", "m_stopped_3.pt", "m_stopped_4.pt"}));
  for (const std::string& name : before) EXPECT_EQ(readFile(folder / name), "earlier " + name);
  EXPECT_EQ(readFile(folder / "m_stopped_4.pt"), "new 0");
  EXPECT_EQ(readFile(folder / "t_stopped_5.txt"), "new 2");
  // After both stops, no file with the .part extension may remain in the folder.
  for (const auto& entry : fs::directory_iterator(folder)) EXPECT_NE(entry.path().extension(), ".part");

  // The stop box names the new set and the earlier models.
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  // The 2 becomes the count of finished epochs in the text. The "3 earlier stops" comes from the
  // three entries in kept.earlier.
  ANN_ReportStop(L"Run", 2, kept);
  CString expected = L"Run : Training stopped by the user\nThe model files were not replaced; the best model of the 2 "
                     L"finished epochs is kept beside them:";
  for (const CString& f : kept.files) expected += L"\n" + f;
  expected += L"\nThe models kept by 3 earlier stops stay beside them:";
  for (const CString& f : kept.earlier) expected += L"\n" + f;
  EXPECT_EQ(script.lastMessage(), expected);
}

// The cores free: the processors allowed less the other runnable threads of the machine, at least
// one, at most the cap; a load text that cannot be read leaves every processor free.
TEST(AnnLib, FreeCoresFollowTheRunnableThreads) {
  // Worked numbers: "4/412" means four runnable threads including this process's one, so 8 − 3 = 5
  // are free. With own 3, only one is foreign, so 8 − 1 = 7. "65/901" leaves 8 − 64, clamped up to
  // 1. A cap of 2 limits 8 to 2.
  const struct {
    int allowed;
    const char* loadavg;
    int own, cap, free;
  } cases[] = {
      {8, "0.00 0.01 0.05 1/300 4321\n", 1, 0, 8},  // only the caller runs
      {8, "3.10 2.00 1.00 4/412 4321\n", 1, 0, 5},  // three others
      {8, "3.10 2.00 1.00 4/412 4321\n", 3, 0, 7},  // two of the four are this process's own
      {8, "63.52 60.10 50.00 65/901 4321\n", 1, 0, 1},  // eight busy processes a core
      {8, "0.00 0.00 0.00 1/300 4321\n", 1, 2, 2},  // OMP_NUM_THREADS=2
      {8, "63.52 60.10 50.00 65/901 4321\n", 1, 4, 1},
      {8, "", 1, 0, 8},
      {8, "not a load", 1, 0, 8},
      {1, "9.00 9.00 9.00 10/100 4321\n", 1, 0, 1},
      {0, "", 0, 0, 1},
  };
  // Empty or unparsable load text counts no other threads, so all allowed processors stay free.
  // Zero allowed still gives one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loadavg);
    EXPECT_EQ(ANN_FreeCoresOf(c.allowed, c.loadavg, c.own, c.cap), c.free);
  }
  // This process under the tests' OMP_NUM_THREADS=1.
  if (const char* cap = std::getenv("OMP_NUM_THREADS"); cap && std::atoi(cap) == 1) {
    EXPECT_EQ(ANN_FreeCores(), 1);
  }
  EXPECT_GE(ANN_FreeCores(), 1);
}

// An index outside a scheme, or an unknown scheme, must give an empty name. The "stale" start
// shows that the output is overwritten even then.
TEST(AnnLib, LabelNames) {
  const struct {
    int scheme, index;
    const wchar_t* name;
  } cases[] = {{2, 1, L"Whole breast"}, {2, 0, L"Background//air"}, {2, 2, L"FGT"}, {2, 3, L""},
               {1, 2, L"Lesion (malignant)"}, {1, 8, L"Vessels"}, {1, 9, L""}, {3, 0, L""}, {1, -1, L""}};
  for (const auto& c : cases) {
    CString out = L"stale";
    ANN_LabelName(out, c.scheme, c.index);
    EXPECT_EQ(out, c.name) << c.scheme << " " << c.index;
  }
}

TEST(AnnLib, Utf16LogTextAndFoldNames) {
  const fs::path folder = scratch("records_utf16");
  {
    ANN_File f(ANN_OpenFile(wide(folder / "log.txt"), "w+b"));
    ASSERT_TRUE(ANN_WriteUtf16(f.f, L"a\tµ\n"));
  }
  // UTF-16 little-endian with no byte order mark: µ becomes B5 00, and "\n" stays a single unit
  // rather than becoming "\r\n".
  EXPECT_EQ(readFile(folder / "log.txt"), std::string("a\0\t\0\xB5\0\n\0", 8));
  EXPECT_EQ(ANN_FoldFileName(L"/d/model.pt", "_f0.pt"), L"/d/model_f0.pt");
  // Only the text after the last dot is replaced, so "cfg.x" keeps its inner dot.
  EXPECT_EQ(ANN_FoldFileName(L"/d/cfg.x.mcfg", "_f3.mcfg"), L"/d/cfg.x_f3.mcfg");
}

TEST(Mnist, LabelFileHeadersAndLabels) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const fs::path folder = scratch("records_mnist");
  // The allocation total taken before the loads must return to this baseline at the end, which
  // checks that pf_free releases each label buffer.
  const int64_t baseline = PR_GetTotalAllocSize();
  const std::string big("\x00\x00\x08\x01\x00\x00\x00\x03\x07\x02\x09", 11);
  const std::string little("\x01\x08\x00\x00\x03\x00\x00\x00\x07\x02\x09", 11);
  // Both files must read as the same three labels, 7, 2 and 9.
  for (const std::string& file : {big, little}) {
    writeFile(folder / "labels.idx", file);
    unsigned char* labels = nullptr;
    int count = 0;
    ASSERT_TRUE(TWKANN_LoadMNIST_LabelFile(wide(folder / "labels.idx"), &labels, &count));
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::vector<int>(labels, labels + 3), (std::vector<int>{7, 2, 9}));
    pf_free(&labels);
    count = 0;
    // A null label pointer asks for the count only, with no buffer handed back.
    EXPECT_TRUE(TWKANN_LoadMNIST_LabelFile(wide(folder / "labels.idx"), nullptr, &count));
    EXPECT_EQ(count, 3);
  }
  EXPECT_TRUE(script.messages.empty());

  const struct {
    std::string bytes;
    bool message;
  } refused[] = {
      {std::string("\x00\x00\x08\x03\x00\x00\x00\x01\x05", 9), true},  // the image-file magic
      {std::string("\x00\x00\x08\x01\x00\x00", 6), false},             // count cut short
      {std::string("\x00\x00\x08", 3), false},                         // magic cut short
      {std::string("\x00\x00\x08\x01\x00\x00\x00\x05\x01\x02", 10), false},  // fewer labels than counted
  };
  for (const auto& r : refused) {
    script.clear();
    writeFile(folder / "bad.idx", r.bytes);
    unsigned char* labels = nullptr;
    // Count starts at −1 and labels at null, so the checks below can see what a refused load
    // leaves behind. Labels must stay null.
    int count = -1;
    EXPECT_FALSE(TWKANN_LoadMNIST_LabelFile(wide(folder / "bad.idx"), &labels, &count));
    EXPECT_EQ(labels, nullptr);
    // Only the header of another file kind is reported to the user. Files cut short fail with no
    // message.
    if (r.message) {
      ASSERT_EQ(script.messages.size(), 1u);
      EXPECT_EQ(script.messages[0], L"TWKANN_LoadMNIST_LabelFile : Invalid file header" + wide(folder / "bad.idx"));
    } else {
      EXPECT_TRUE(script.messages.empty());
    }
  }
  // A missing file fails even when both outputs are null.
  EXPECT_FALSE(TWKANN_LoadMNIST_LabelFile(wide(folder / "absent.idx"), nullptr, nullptr));
  EXPECT_EQ(PR_GetTotalAllocSize(), baseline);
}

// A header that counts more labels than the file holds (up to 2^31 - 1) is refused before memory is
// taken for them; the count alone is still read from it.
TEST(Mnist, CountBeyondTheFileTakesNoMemory) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const fs::path folder = scratch("records_mnist_count");
  for (const std::string& file : {std::string("\x00\x00\x08\x01\x7f\xff\xff\xff\x07\x02\x09", 11),
                                  std::string("\x01\x08\x00\x00\x00\x00\x00\x40\x07", 9)}) {
    writeFile(folder / "labels.idx", file);
    // Resetting before each load means largest measures only this load's allocations.
    PR_ResetAllocMemInfo();
    unsigned char* labels = nullptr;
    int count = -1;
    EXPECT_FALSE(TWKANN_LoadMNIST_LabelFile(wide(folder / "labels.idx"), &labels, &count));
    EXPECT_EQ(labels, nullptr);
    uint64_t peak = 0, largest = 0;
    PR_GetAllocMemInfo(&peak, &largest, false);
    // Any buffer sized by the counted labels would far exceed 4096 bytes, so this shows the count
    // was checked against the file first.
    EXPECT_LT(largest, 4096u);
    // The count-only call still succeeds on the same file and reports the header's count, which is
    // more than the bytes that follow.
    EXPECT_TRUE(TWKANN_LoadMNIST_LabelFile(wide(folder / "labels.idx"), nullptr, &count));
    EXPECT_GT(count, 3);
  }
  EXPECT_TRUE(script.messages.empty());
}

TEST(AnnLib, TrainingRecordChecks) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  // Both tables hold three rows, matching NumClasses 3. The accepted record uses losses;
  // zeroLosses is the table whose weights must sum to zero.
  ANNCLASSLOSS losses[3] = {{0.0, 0.5, 0.5, 0.75}, {0.4, 0.55, 0.45, 1.5}, {0.8, 0.3, 0.7, 2.0}};
  ANNCLASSLOSS zeroLosses[3] = {{0, 0.5, 0.5, 1}, {0, 0.5, 0.5, 1}, {0, 0.5, 0.5, 1}};
  float zeroWeights[3] = {0, 0, 0};
  wchar_t model[] = L"/tmp/m.pt";
  auto record = [&] {
    ANNTRAINPARM p = trainingRecord();
    p.ClassLossTable = losses;
    p.ModelPath = model;
    p.ModelCfgPath = L"/tmp/m.mcfg";
    return p;
  };
  const struct {
    const char* what;
    // The change functions take the zero tables as parameters instead of capturing them, so the
    // lambdas have no captures and convert to a plain function pointer.
    void (*change)(ANNTRAINPARM&, ANNCLASSLOSS*, float*);
    ANN_Family family;
    const wchar_t* message;  // null: accepted
  } cases[] = {
      {"defaults", [](ANNTRAINPARM&, ANNCLASSLOSS*, float*) {}, ANN_Family::Brunet2D, nullptr},
      {"33 classes", [](ANNTRAINPARM& p, ANNCLASSLOSS*, float*) { p.NumClasses = 33; }, ANN_Family::Brunet2D,
       L"T : NumClasses must be 2 to 32 (33)"},
      {"one class", [](ANNTRAINPARM& p, ANNCLASSLOSS*, float*) { p.NumClasses = 1; }, ANN_Family::Xnet,
       L"T : NumClasses must be 2 to 32 (1)"},
      {"micro-batch 0", [](ANNTRAINPARM& p, ANNCLASSLOSS*, float*) { p.MicrobatchLng = 0; }, ANN_Family::Brunet2D,
       L"T : MicrobatchLng must be at least 1"},
      {"micro-batch 0 of Xnet", [](ANNTRAINPARM& p, ANNCLASSLOSS*, float*) { p.MicrobatchLng = 0; }, ANN_Family::Xnet, nullptr},
      {"double tensors", [](ANNTRAINPARM& p, ANNCLASSLOSS*, float*) { p.TensorType = 7; }, ANN_Family::Brunet2D,
       L"T : Unsupported data type"},
      {"zero loss weights", [](ANNTRAINPARM& p, ANNCLASSLOSS* z, float*) { p.ClassLossTable = z; }, ANN_Family::Brunet2D,
       L"T : Class loss weights sum to zero"},
      {"zero class weights", [](ANNTRAINPARM& p, ANNCLASSLOSS*, float* w) { p.XentropyClassW = w; }, ANN_Family::Xnet,
       L"T : Class weights sum to zero"},
      {"no model path", [](ANNTRAINPARM& p, ANNCLASSLOSS*, float*) { p.ModelPath = nullptr; }, ANN_Family::Xnet,
       L"T : Model and configuration paths are required"},
      {"negative slab", [](ANNTRAINPARM& p, ANNCLASSLOSS*, float*) { p.SlabR = -1; }, ANN_Family::Brunet2D,
       L"T : SlabR must not be negative"},
      {"no base channels", [](ANNTRAINPARM& p, ANNCLASSLOSS*, float*) { p.NumBaseFeatureLayers = 0; }, ANN_Family::Unet3D,
       L"T : NumBaseFeatureLayers must be at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script.clear();
    ANNTRAINPARM p = record();
    c.change(p, zeroLosses, zeroWeights);
    // A check passes exactly when no message is expected. Each failure is shown with the caller's
    // name "T" in front.
    EXPECT_EQ(ANN_CheckTrainParm(L"T", &p, c.family), c.message == nullptr);
    // The script is cleared per case, so an accepted record must leave no message at all.
    EXPECT_EQ(script.lastMessage(), c.message ? c.message : L"");
  }
}
