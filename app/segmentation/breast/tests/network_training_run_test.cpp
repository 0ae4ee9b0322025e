// The real network library end to end through the commands' code path: a tiny BRUNET2D trained by
// "Train BRUNET2D with FlexDim" on a FlexDim folder written with nibabel (only the epochs and the
// network width lowered), its model pair copied into "AI_models", and "BreastUnet2D:
// NUVIK_H130_TimesAsChannels : 3D-ROI layers" on an axial volume and on a coronal-stored copy; and
// the runs of the command that do not finish (Esc, a refused data folder, an epoch table that cannot
// be written, a configuration cut short), which keep the earlier model as it was, Esc within seconds
// of the key, and stops in a row that keep every stopped model.
#include <gtest/gtest.h>

#include <ATen/Context.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "AppOptions.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "FrameTools.h"
#include "NetworkSegmentation.h"
#include "NetworkTraining.h"
#include "OperationsTestKit.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TwkAnnBinding.h"
#include "TwkMem.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace fs = std::filesystem;
using twk::optest::Documents;

namespace {

CString wide(const fs::path& p) { return CString::fromUtf8(p.string()); }

// The built library bound as the program binds it.
bool bindLibrary() {
  void* module = dlopen(TWKANN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!module) return false;
  TW_TWKANN& ann = TW_TwkAnn();
  ann = TW_TWKANN{};
  auto bind = [&](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(module, name));
    return entry != nullptr;
  };
  if (!bind(ann.InitLib, "TWKANN_InitLib") || !bind(ann.TrainBRUNET2D_FlexDim, "TWKANN_TrainBRUNET2D_FlexDim") ||
      !bind(ann.BRUNET2D_SegmentationTmsAsCat, "TWKANN_BRUNET2D_SegmentationTmsAsCat") || !ann.InitLib(true))
    return false;
  ann.module = module;
  return true;
}

void runPython(const std::string& script) {
  const fs::path file = twk::testing::testFolder() / "flexdim.py";
  std::ofstream(file) << script;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + file.string()).c_str()), 0);
}

// Case c of the FlexDim folder, in axial voxels (x, y, z, t): a bright disk (label 1) with a
// brighter blob inside (label 2), moving a little with the case.
double caseValue(int c, int x, int y, int z, int t, int* label) {
  const double cx = 22 + (c % 3) * 2, cy = 24 + (c % 2) * 2 - 0.3 * z;
  const double r = std::hypot(x - cx, y - cy), rb = std::hypot(x - cx - 4, y - cy + 2);
  *label = rb < 5 ? 2 : r < 14 ? 1 : 0;
  return (*label == 2 ? 900 : *label == 1 ? 500 : 60) + 40 * t + ((x * 13 + y * 7 + z * 3 + c) % 11) * 6;
}

void unlessLibraryBuilt() {
  if (!fs::exists(TWKANN_LIBRARY)) GTEST_SKIP() << "the network library is not built";
}

void lower(ANNTRAINPARM* r) {
  r->NumEpochs = 25;
  r->NumBaseFeatureLayers = 6;
}

double dice(const FRAME* roi, const std::vector<int>& labels, int label, int w, int h, int d) {
  double both = 0, sum = 0;
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool a = twk::roiBit(roi, x, y, z, 0), b = labels[(size_t(z) * h + y) * w + x] == label;
        both += a && b, sum += a + b;
      }
  return sum > 0 ? 2 * both / sum : 0;
}

const CVol* layerNamed(const CDrawSet* set, const wchar_t* name) {
  for (int i = 0; i < set->NumLayers(); ++i)
    if (set->GetLayerVol(i)->name == name) return set->GetLayerVol(i);
  return nullptr;
}

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A FlexDim folder of cases of w x h x d (one time point) from caseValue, written by the imaging
// core; a label value of badLabel (when above 0) in the last case's mask.
void writeFlexDimCases(const fs::path& folder, int cases, int w, int h, int d, int badLabel = 0) {
  fs::create_directories(folder);
  for (int c = 0; c < cases; ++c) {
    std::vector<double> image(size_t(w) * h * d);
    std::vector<uint8_t> mask(image.size());
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          int label = 0;
          const size_t i = (size_t(z) * h + y) * w + x;
          image[i] = caseValue(c, x * 48 / w, y * 48 / h, z, 0, &label);
          mask[i] = uint8_t(label);
        }
    if (badLabel > 0 && c == cases - 1) mask[0] = uint8_t(badLabel);
    const DIM3D dims{w, h, d, 1};
    const SPC spc{1, 1, 1};
    ASSERT_TRUE(VA_NiftiSaveVol(wide(folder / ("image_" + std::to_string(c) + ".nii")), image.data(), 64, &dims, &spc,
                                nullptr, nullptr, nullptr, 1, nullptr, false));
    ASSERT_TRUE(VA_NiftiSaveVol(wide(folder / ("mask_" + std::to_string(c) + ".nii")), mask.data(), 8, &dims, &spc,
                                nullptr, nullptr, nullptr, 1, nullptr, false));
  }
}

// The record changes of the runs below (the command takes a plain function).
struct RunShape {
  int epochs = 1, base = 4, batch = 16, micro = 8;
  const wchar_t* foldTable = nullptr;  // another epoch table path when set
};
RunShape g_shape;
void shape(ANNTRAINPARM* r) {
  r->NumEpochs = g_shape.epochs;
  r->NumBaseFeatureLayers = g_shape.base;
  r->BatchLng = g_shape.batch;
  r->MicrobatchLng = g_shape.micro;
  if (g_shape.foldTable) r->FoldLogPath = g_shape.foldTable;
}

// The status texts and percents of the run; Esc is given on the calling thread when a text holds
// escAtText, or by a second thread escDelay after the training's title appears (as a key pressed
// while the work runs). escGiven is when Esc was given.
struct EscRecorder {
  static inline std::vector<CString> texts;
  static inline CString escAtText;
  static inline std::chrono::milliseconds escDelay{-1};
  static inline std::atomic<bool> escDone{false};
  static inline std::atomic<int64_t> escGivenMs{0};
  // Whether a status line with a remaining time was shown before Esc, and whether the first epoch
  // ended before one was.
  static inline bool remainingBeforeEsc = false;
  static inline bool epochBeforeRemaining = false;
  // Esc this long after the first status line with a remaining time (-1: not so).
  static inline std::chrono::milliseconds escAfterRemaining{-1};
  static inline std::thread presser, remainingPresser;
  // Called with every status text, on the thread that shows it.
  static inline std::function<void(const CString&)> onText;
  static int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static void press() {
    if (escDone.exchange(true)) return;
    escGivenMs = nowMs();
    PR_SetInWorkProcess(false);
  }
  static bool show(const wchar_t* text, bool) {
    if (!text) return true;
    texts.push_back(text);
    const CString t(text);
    if (!remainingBeforeEsc && t.Find(L"E1_of_") != -1) epochBeforeRemaining = true;
    if (!escDone && t.Find(L" : (tsamples=") != -1 && t.Find(L"min remaining") != -1) {
      remainingBeforeEsc = true;
      if (escAfterRemaining.count() >= 0 && !remainingPresser.joinable())
        remainingPresser = std::thread([] {
          std::this_thread::sleep_for(escAfterRemaining);
          press();
        });
    }
    if (onText) onText(t);
    if (!escAtText.IsEmpty() && !escDone && t.Find(escAtText) != -1) press();
    if (escDelay.count() >= 0 && !presser.joinable() && t == L"Breast Unet2D_fold#0_of_1")
      presser = std::thread([] {
        // Wakes early where Esc was given otherwise, so that the run's end waits for no sleep.
        const auto until = std::chrono::steady_clock::now() + escDelay;
        while (!escDone && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        press();
      });
    return true;
  }
  static void sink(uint64_t) {}
  EscRecorder(const wchar_t* atText, std::chrono::milliseconds delay) {
    texts.clear();
    escAtText = atText ? atText : L"";
    escDelay = delay;
    escDone = false;
    remainingBeforeEsc = false;
    epochBeforeRemaining = false;
    escAfterRemaining = std::chrono::milliseconds(-1);
    onText = nullptr;
    MSGBLOCK block;
    block.progressSink = &sink;
    block.showMessage = &show;
    PR_InitFrameFunctions(&block);
  }
  ~EscRecorder() {
    if (presser.joinable()) presser.join();
    if (remainingPresser.joinable()) remainingPresser.join();
    onText = nullptr;
    MSGBLOCK none;
    PR_InitFrameFunctions(&none);
  }
};

std::vector<fs::path> partialFiles(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".part") found.push_back(entry.path());
  return found;
}

// "Train BRUNET2D with FlexDim" (times as channels) on a folder with the scripted answers of a run
// that reaches the training.
bool trainFlexDim(twk::ScriptedUi& script, const fs::path& data) {
  script.answerFolder(wide(data)).answerMessage(IDNO).answerMessage(IDYES).answerMessage(IDYES).answerMessage(IDYES);
  return TW_TrainBRUNET2D_FlexDim(shape);
}

// A run that does not finish, stopped or failed before or after its first epoch, leaves the
// earlier model pair and epoch table byte for byte as they were; a stop after finished epochs keeps
// the best of them beside it and says where; a run that finishes replaces them.
TEST(NetworkTrainingRun, ARunThatDoesNotFinishKeepsTheEarlierModel) {
  unlessLibraryBuilt();
  ASSERT_TRUE(bindLibrary());
  const fs::path data = twk::testing::testFolder("keep_data");
  const fs::path refused = twk::testing::testFolder("keep_refused");
  const fs::path work = twk::testing::testFolder("keep_work");
  twk::testing::PresetSnapshot presets;
  TW_EditOptions().networkWorkFolder = wide(work);
  writeFlexDimCases(data, 5, 32, 32, 3);
  writeFlexDimCases(refused, 5, 32, 32, 3, 7);
  const std::string stem = "NUVIK100H_BrunetH130_TmsAsChan";
  const std::vector<fs::path> earlier = {work / (stem + "_f0.pt"), work / (stem + "_f0.mcfg"),
                                         work / (stem + "_DICEtable.txt")};

  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  at::manual_seed(4);
  g_shape = RunShape{};
  ASSERT_TRUE(trainFlexDim(script, data)) << script.lastMessage().toUtf8();
  std::vector<std::string> before;
  for (const fs::path& p : earlier) {
    ASSERT_TRUE(fs::exists(p)) << p;
    before.push_back(readBytes(p));
  }
  const std::wstring missingTable = wide(work / "missing" / "table.txt").wstr();
  const CString stopped = L"TrainBreastUnet25D_FlexDim : Training stopped by the user";
  const struct {
    const char* what;
    const fs::path* folder;
    RunShape shape;
    const wchar_t* escAt;  // Esc when a status text holds this
    CString message;       // the library's message (the command then says "Training failed")
  } cases[] = {
      {"labels outside the classes", &refused, RunShape{}, nullptr,
       L"TrainBreastUnet25D_FlexDim : Label value 7 outside the 3 classes : " + wide(refused / "mask_4.nii")},
      {"epoch table that cannot be written", &data, RunShape{1, 4, 16, 8, missingTable.c_str()}, nullptr,
       L"TrainBreastUnet25D_FlexDim : Unable to create Output Log"},
      {"Esc in the first batch", &data, RunShape{3, 4, 16, 1}, L"E0_of_3\\B1_of_1", stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script.clear();
    g_shape = c.shape;
    EscRecorder esc(c.escAt, std::chrono::milliseconds(-1));
    EXPECT_FALSE(trainFlexDim(script, *c.folder));
    ASSERT_GE(script.messages.size(), 2u);
    EXPECT_EQ(script.messages[script.messages.size() - 2], c.message);
    EXPECT_EQ(script.lastMessage(), L"TW_TrainBRUNET2D_FlexDim : Training failed");
    for (size_t i = 0; i < earlier.size(); ++i) EXPECT_TRUE(readBytes(earlier[i]) == before[i]) << earlier[i];
    EXPECT_TRUE(partialFiles(work).empty());
    EXPECT_FALSE(fs::exists(work / (stem + "_f0_stopped.pt")));
  }

  // Esc in the second epoch, twice: each stop keeps its first epoch's model in a set of its own
  // beside the earlier model, which stays, and the second stop leaves the first stop's set as it was.
  const std::vector<fs::path> firstKept = {work / (stem + "_f0_stopped.pt"), work / (stem + "_f0_stopped.mcfg"),
                                           work / (stem + "_DICEtable_stopped.txt")};
  const std::vector<fs::path> secondKept = {work / (stem + "_f0_stopped_2.pt"), work / (stem + "_f0_stopped_2.mcfg"),
                                            work / (stem + "_DICEtable_stopped_2.txt")};
  std::vector<std::string> firstBytes;
  for (const auto* kept : {&firstKept, &secondKept}) {
    SCOPED_TRACE(kept == &firstKept ? "first stop" : "second stop");
    script.clear();
    g_shape = RunShape{3, 4, 16, 8};
    at::manual_seed(kept == &firstKept ? 5 : 6);
    EscRecorder esc(L"E1_of_3", std::chrono::milliseconds(-1));
    EXPECT_FALSE(trainFlexDim(script, data));
    CString expected = stopped + L"\nThe model files were not replaced; the best model of the 1 finished epoch is kept "
                                 L"beside them:";
    for (const fs::path& p : *kept) expected += L"\n" + wide(p);
    if (kept == &secondKept)
      expected += L"\nThe model kept by an earlier stop stays beside them:\n" + wide(firstKept[0]);
    ASSERT_GE(script.messages.size(), 2u);
    EXPECT_EQ(script.messages[script.messages.size() - 2], expected);
    EXPECT_EQ(script.lastMessage(), L"TW_TrainBRUNET2D_FlexDim : Training failed");
    for (size_t i = 0; i < earlier.size(); ++i) EXPECT_TRUE(readBytes(earlier[i]) == before[i]) << earlier[i];
    EXPECT_TRUE(partialFiles(work).empty());
    if (kept == &firstKept)
      for (const fs::path& p : firstKept) firstBytes.push_back(readBytes(p));
    for (size_t i = 0; i < firstKept.size(); ++i) EXPECT_TRUE(readBytes(firstKept[i]) == firstBytes[i]) << firstKept[i];
    // The kept pair is a whole model: the inference takes it.
    FramePtr volume(VA_VolCreateUniform(FRM_INT, DIM3D{32, 32, 2, 1}, 100.0, 16));
    FramePtr labels(TW_TwkAnn().BRUNET2D_SegmentationTmsAsCat(false, wide((*kept)[1]), wide((*kept)[0]), volume.get()));
    EXPECT_TRUE(labels) << script.lastMessage().toUtf8();
    const std::string table = readBytes((*kept)[2]);
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2) << "the header and the first epoch";
  }
  EXPECT_TRUE(readBytes(secondKept[0]) != firstBytes[0]) << "the second stop's model is its own";

  // A configuration cut short while the run trains (after its SignalNorm key, as a write broken
  // off) is refused at the check before the earlier model would be replaced, naming the file and the
  // key; the earlier model, configuration and epoch table stay.
  {
    script.clear();
    g_shape = RunShape{2, 4, 16, 8};
    const fs::path written = work / (stem + "_f0.mcfg.part");
    EscRecorder watch(nullptr, std::chrono::milliseconds(-1));
    bool cut = false;
    EscRecorder::onText = [&](const CString& text) {
      if (cut || text.Find(L"E1_of_2") == -1) return;
      const std::string config = readBytes(written);
      std::ofstream(written, std::ios::binary | std::ios::trunc) << config.substr(0, config.find("SignalNorm") + 10);
      cut = true;
    };
    EXPECT_FALSE(trainFlexDim(script, data));
    EXPECT_TRUE(cut);
    ASSERT_GE(script.messages.size(), 2u);
    EXPECT_EQ(script.messages[script.messages.size() - 2],
              L"Load model error : \n" + wide(written) + L" : SignalNorm is missing");
    EXPECT_EQ(script.lastMessage(), L"TW_TrainBRUNET2D_FlexDim : Training failed");
    for (size_t i = 0; i < earlier.size(); ++i) EXPECT_TRUE(readBytes(earlier[i]) == before[i]) << earlier[i];
    EXPECT_TRUE(partialFiles(work).empty());
  }

  // A run that finishes replaces the pair and the table.
  script.clear();
  g_shape = RunShape{2, 4, 16, 8};
  at::manual_seed(9);
  ASSERT_TRUE(trainFlexDim(script, data)) << script.lastMessage().toUtf8();
  for (size_t i = 0; i < earlier.size(); ++i) EXPECT_TRUE(readBytes(earlier[i]) != before[i]) << earlier[i];
  EXPECT_TRUE(partialFiles(work).empty());
  TW_TwkAnn() = TW_TWKANN{};
}

// Esc pressed while the first batch trains reaches the training within seconds, not at the end of
// the batch: a batch of 160 slices of 128 x 128 in micro-batches of one takes far longer here than
// the bound. The status line and its remaining time are shown from the first batch on, before the
// first epoch ends: Esc is given two seconds after that line, however loaded the machine (and, were
// the line never shown, two minutes into the fold, so that the run ends).
TEST(NetworkTrainingRun, EscStopsTheTrainingWithinSeconds) {
  unlessLibraryBuilt();
  ASSERT_TRUE(bindLibrary());
  const fs::path data = twk::testing::testFolder("esc_data");
  const fs::path work = twk::testing::testFolder("esc_work");
  twk::testing::PresetSnapshot presets;
  TW_EditOptions().networkWorkFolder = wide(work);
  writeFlexDimCases(data, 6, 128, 128, 40);
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  g_shape = RunShape{100, 8, 1000, 1};
  int64_t returnedMs = 0;
  {
    EscRecorder esc(nullptr, std::chrono::milliseconds(120000));
    EscRecorder::escAfterRemaining = std::chrono::milliseconds(2000);
    EXPECT_FALSE(trainFlexDim(script, data));
    returnedMs = EscRecorder::nowMs();
    ASSERT_TRUE(EscRecorder::escDone.load());
    EXPECT_TRUE(EscRecorder::remainingBeforeEsc) << "no status line with a remaining time before Esc";
    EXPECT_FALSE(EscRecorder::epochBeforeRemaining) << "the first epoch ended before a status line with a remaining time";
  }
  const double seconds = double(returnedMs - EscRecorder::escGivenMs.load()) / 1000.0;
  EXPECT_LT(seconds, 10.0) << "Esc took " << seconds << " s to stop the training";
  ASSERT_GE(script.messages.size(), 2u);
  EXPECT_EQ(script.messages[script.messages.size() - 2], L"TrainBreastUnet25D_FlexDim : Training stopped by the user");
  EXPECT_TRUE(partialFiles(work).empty());
  EXPECT_FALSE(fs::exists(work / "NUVIK100H_BrunetH130_TmsAsChan_f0.pt"));
  TW_TwkAnn() = TW_TWKANN{};
}

TEST(NetworkTrainingRun, TinyBrunetTrainedByTheCommandSegmentsAxialAndSagittalVolumes) {
  unlessLibraryBuilt();
  ASSERT_TRUE(bindLibrary());
  const int w = 48, h = 48, d = 6, t = 2, cases = 8;
  const fs::path data = twk::testing::testFolder("flexdim");
  const fs::path work = twk::testing::testFolder("network_work");
  const fs::path program = twk::testing::testFolder("program");
  TW_SetProgramFolder(wide(program));
  twk::testing::PresetSnapshot presets;
  TW_EditOptions().networkWorkFolder = wide(work);
  // The FlexDim folder through nibabel from raw voxels (x fastest).
  for (int c = 0; c < cases; ++c) {
    std::vector<float> image(size_t(w) * h * d * t);
    std::vector<uint8_t> mask(size_t(w) * h * d);
    for (int tt = 0; tt < t; ++tt)
      for (int z = 0; z < d; ++z)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            int label = 0;
            image[((size_t(tt) * d + z) * h + y) * w + x] = float(caseValue(c, x, y, z, tt, &label));
            mask[(size_t(z) * h + y) * w + x] = uint8_t(label);
          }
    std::ofstream(data / ("image_" + std::to_string(c) + ".raw"), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size() * sizeof(float)));
    std::ofstream(data / ("mask_" + std::to_string(c) + ".raw"), std::ios::binary)
        .write(reinterpret_cast<const char*>(mask.data()), std::streamsize(mask.size()));
  }
  runPython("import numpy as np, nibabel as nib, os\nos.chdir('" + data.string() + "')\nfor c in range(" +
            std::to_string(cases) + "):\n"
            "  i = np.fromfile(f'image_{c}.raw', np.float32).reshape(2, 6, 48, 48).transpose(3, 2, 1, 0)\n"
            "  m = np.fromfile(f'mask_{c}.raw', np.uint8).reshape(6, 48, 48).transpose(2, 1, 0)\n"
            "  nib.save(nib.Nifti1Image(i, np.eye(4)), f'image_{c}.nii')\n"
            "  nib.save(nib.Nifti1Image(m, np.eye(4)), f'mask_{c}.nii')\n"
            "  os.remove(f'image_{c}.raw'); os.remove(f'mask_{c}.raw')\n");

  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  // Folder; No: times as channels; Yes to the three paths; Yes to the library's CUDA and fold questions.
  script.answerFolder(wide(data)).answerMessage(IDNO).answerMessage(IDYES).answerMessage(IDYES).answerMessage(IDYES);
  // The starting weights: the library draws them from the generator before it seeds it, so an
  // unseeded run starts anywhere and a tiny network of 25 epochs misses the blob on some starts.
  at::manual_seed(2);
  ASSERT_TRUE(TW_TrainBRUNET2D_FlexDim(lower)) << script.lastMessage().toUtf8();
  const TW_NETTRAINFILES files = TW_FlexDimTrainingFiles(false);
  ASSERT_EQ(script.shownFiles, std::vector<CString>{files.log});
  fs::create_directories(program / "AI_models");
  const std::string stem = "NUVIK100H_BrunetH130_TmsAsChan";
  for (const char* ext : {".mcfg", ".pt"})
    fs::copy_file(work / (stem + "_f0" + ext), program / "AI_models" / (stem + ext), fs::copy_options::overwrite_existing);

  // A new case as an axial volume and as a coronal-stored copy (patient x = i, z = d - 1 - j, y = k).
  std::vector<int> truth(size_t(w) * h * d);
  CVol* axialVol = twk::testkit::makeVol(FRM_INT, w, h, d, t, L"/data/case.nii", 1, 16);
  CVol* coronalVol = twk::testkit::makeVol(FRM_INT, w, d, h, t, L"/data/case_cor.nii", 1, 16);
  const double coronal[6] = {1, 0, 0, 0, 0, -1};
  for (int k = 0; k < 6; ++k) coronalVol->orient[k] = coronal[k];
  for (int tt = 0; tt < t; ++tt)
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          int label = 0;
          const double v = caseValue(9, x, y, z, tt, &label);
          truth[(size_t(z) * h + y) * w + x] = label;
          twk::setVoxelValue(axialVol->frame, x, y, z, tt, v);
          twk::setVoxelValue(coronalVol->frame, x, d - 1 - z, y, tt, v);
        }
  Documents docs;
  CDrawDoc* axialDoc = docs.open({twk::testkit::makeLayer(axialVol)});
  CDrawDoc* coronalDoc = docs.open({twk::testkit::makeLayer(coronalVol)});
  script.clear();
  script.answerMessage(IDYES).answerMessage(IDYES);  // CUDA, once per run
  ASSERT_TRUE(twk::net::SegmentBreastFgtAI(*axialDoc->GetActiveSet(), true)) << script.lastMessage().toUtf8();
  ASSERT_TRUE(twk::net::SegmentBreastFgtAI(*coronalDoc->GetActiveSet(), true)) << script.lastMessage().toUtf8();
  EXPECT_FALSE(script.pendingAnswers());

  // The direct library call on the same volume.
  script.clear();
  FramePtr direct(TW_TwkAnn().BRUNET2D_SegmentationTmsAsCat(
      false, wide(program / "AI_models" / (stem + ".mcfg")), wide(program / "AI_models" / (stem + ".pt")),
      axialVol->frame));
  ASSERT_TRUE(direct) << script.lastMessage().toUtf8();
  for (const auto& [name, label] : {std::pair{L"whole breast", 1}, std::pair{L"FGT", 2}}) {
    SCOPED_TRACE(CString(name).toUtf8());
    const CVol* a = layerNamed(axialDoc->GetActiveSet(), name);
    const CVol* s = layerNamed(coronalDoc->GetActiveSet(), name);
    ASSERT_TRUE(a && s);
    size_t differ = 0, turned = 0;
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const bool inside = twk::voxelValue(direct.get(), x, y, z, 0) == label;
          differ += twk::roiBit(a->frame, x, y, z, 0) != inside;
          turned += twk::roiBit(s->frame, x, d - 1 - z, y, 0) != inside;
        }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(turned, 0u);
    EXPECT_GE(dice(a->frame, truth, label, w, h, d), 0.7);
  }
  // "Train BRUNET2D (NUVIK Single Slice Data)" on the same folder: its record's class loss table is
  // one the library takes (its weights once summed to zero, and every run was refused).
  script.clear();
  script.answerFolder(wide(data)).answerMessage(IDYES).answerMessage(IDYES);
  ASSERT_TRUE(TW_TrainBRUNET2D_SingleSlice([](ANNTRAINPARM* r) {
    r->NumEpochs = 1;
    r->NumBaseFeatureLayers = 4;
  })) << script.lastMessage().toUtf8();
  EXPECT_TRUE(fs::exists(work / "NUVIK_H131_Unet_SB_2Dx4_f0.pt"));

  // The pair for the program test of the menus.
  fs::create_directories(TWK_TINY_MODEL_FOLDER);
  for (const char* ext : {".mcfg", ".pt"})
    fs::copy_file(program / "AI_models" / (stem + ext), fs::path(TWK_TINY_MODEL_FOLDER) / (stem + ext),
                  fs::copy_options::overwrite_existing);
  TW_TwkAnn() = TW_TWKANN{};
}

}  // namespace
