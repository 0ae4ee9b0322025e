// BRUNET2D runs: inference of a volume with a trained model (kept in a cache between calls) and
// the training of one fold of a FlexDim training folder.
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Brunet2D.h"
#include "Clock.h"
#include "PfHolder.h"
#include "io/ImageFiles.h"
#include "ops/VolumeOps.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "registration/Reslice.h"
#include "volume/Frame.h"
#include "volume/Vol.h"
#include "volume/VolumeBox.h"

// ---------------------------------------------------------------------------------------------
// Inference
// ---------------------------------------------------------------------------------------------

namespace {

// What identifies a loaded model: both files by canonical path, size and modification time, and
// the device. A changed or replaced file, or another configuration, loads again.
struct ModelKey {
  // Canonical paths of the model and configuration files, and the device's text form. A path that
  // cannot be made canonical is kept as given.
  std::string model, config, device;
  // Sizes and write times are 0 where the file cannot be read, so a missing file still gives a key
  // that can be compared.
  uintmax_t modelSize = 0, configSize = 0;
  int64_t modelTime = 0, configTime = 0;
  // The defaulted equality compares every field in turn, so a difference in any path, size, time
  // or device counts as a different model.
  bool operator==(const ModelKey&) const = default;
};

// Every filesystem call uses its error_code overload, so a missing or unreadable file never throws
// here. Each failure falls back on its own: the path as given, size 0, time 0.
void describeFile(const wchar_t* path, std::string* canonical, uintmax_t* size, int64_t* time) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(ANN_NarrowPath(path));
  // canonical needs the file to exist and resolves links and relative parts, so two spellings of
  // the same file give the same key.
  const fs::path c = fs::canonical(p, ec);
  *canonical = ec ? p.string() : c.string();
  *size = fs::file_size(p, ec);
  if (ec) *size = 0;
  // The time is the clock's raw tick count since its epoch. It is only ever compared for equality,
  // never read as a date.
  const auto t = fs::last_write_time(p, ec);
  *time = ec ? 0 : int64_t(t.time_since_epoch().count());
}

// Describes the model file first, then the configuration, then records the device (for example
// "cpu" or "cuda:0").
ModelKey modelKey(const wchar_t* configPath, const wchar_t* modelPath, const torch::Device& device) {
  ModelKey key;
  describeFile(modelPath, &key.model, &key.modelSize, &key.modelTime);
  describeFile(configPath, &key.config, &key.configSize, &key.configTime);
  key.device = device.str();
  return key;
}

// One loaded network, the configuration it was built from, and the key it was loaded under.
struct InferenceCache {
  ModelKey key;
  BRUNET2DPtr net;
  ANNMODELCFG cfg;
};

// A function-local static, so there is one cache per process, made on first use. It holds one
// model only, so alternating between two models reloads the model on each switch.
InferenceCache& inferenceCache() {
  static InferenceCache cache;
  return cache;
}

// Segments a 4D volume with a BRUNET2D model. The volume is resampled to the model's slice size,
// cut into slabs, and each slab is labelled by arg-max over the network's class scores. The labels
// are then resampled back to the volume's own width and height. Returns null after a message, a
// refused question or a failed step.
FRAME* SegmentationInference_TmsAsCatOrChan(bool useGpu, const wchar_t* configPath, const wchar_t* modelPath,
                                            FRAME* volume) {
  const wchar_t* name = L"SegmentationInference_TmsAsCatOrChan";
  // A null device ends the call here without a message of its own.
  std::unique_ptr<torch::Device> device(ANN_ChooseDevice(useGpu));
  if (!device) return nullptr;
  if (!volume || !volume->data || volume->dim.w < 1 || volume->dim.h < 1 || volume->dim.d < 1 || volume->dim.t < 1) {
    ANN_NamedMessage(name, L"Invalid volume");
    return nullptr;
  }
  InferenceCache& cache = inferenceCache();
  const ModelKey key = modelKey(configPath, modelPath, *device);
  // The cache is emptied before loading. A failed load then leaves no network under an old key,
  // and the next call tries again.
  if (!cache.net || !(cache.key == key)) {
    cache = InferenceCache{};
    ANNMODELCFG cfg;
    BRUNET2DPtr net = ANN_LoadBRUNET2D(*device, configPath, modelPath, &cfg);
    if (!net) return nullptr;
    // eval() switches channel dropout off for inference.
    net->eval();
    cache = InferenceCache{key, net, cfg};
  }
  const ANNMODELCFG cfg = cache.cfg;
  BRUNET2DFXImpl& net = *cache.net;
  const int Wi = cfg.Wi, Hi = cfg.Hi, Ti = cfg.Ti, slabR = cfg.SlabR, numCat = cfg.NumCat;
  // With one category, the time point is fed as that category's index. With zero categories, the
  // time points are stacked as input channels.
  const bool categoryMode = numCat == 1;
  if (numCat > 1) {
    // Such a network needs category indices for every category; inference gives time points only.
    ANN_NamedMessage(name, FmtStr(L"Models of %d categories are not supported", numCat));
    return nullptr;
  }
  // Example: SlabR 2 gives 5 slices per slab. In channel mode with Ti 4 that makes 20 channels; in
  // category mode it is 5.
  const int expected = (2 * slabR + 1) * (categoryMode ? 1 : Ti);
  if (cfg.uInChan != expected) {
    ANN_NamedMessage(name, L"Data channels mismatch");
    return nullptr;
  }
  const DIM3D dims = volume->dim;
  const int W = dims.w, H = dims.h, D = dims.d, T = dims.t;
  // Only channel mode fixes the number of time points. Category mode takes any T.
  if (!categoryMode && T != Ti) {
    ANN_NamedMessage(name, L"volume timepoints mismatch to model");
    return nullptr;
  }
  // Every slice is resampled to the model's working size: one far beyond the volume's own slices (a
  // line of the configuration one digit off) makes a run of minutes and gigabytes of a small volume.
  // It is made only when the user agrees to the size the question names.
  const int64_t working = int64_t(Wi) * Hi, own = int64_t(W) * H;
  // The question is asked above max(512*512, 4 * own pixels). Example: a 256 x 256 volume gives a
  // limit of 262144, so a 512 x 512 model runs without asking and a 1024 x 1024 model asks. A 64 x
  // 64 volume has the same limit, because the 512 x 512 floor dominates.
  if (working > std::max<int64_t>(int64_t(512) * 512, 4 * own) &&
      !PR_AskYesNo(FmtStr(L"%s : Wi=%d, Hi=%d: the model works on slices of %d x %d pixels, %.0f times the %d x %d "
                          L"pixels of the volume's %d slices.\nThe segmentation takes long and much memory. Proceed "
                          L"anyway?",
                          configPath, Wi, Hi, Wi, Hi, double(working) / double(own), W, H, D * T)))
    return nullptr;
  ANN_Progress progress(L"Perform BRUNET2D Segmentation", true);
  FramePtr resampled;
  {
    // A 64-bit copy is used as the source of the resampling. It is freed when this block ends.
    FramePtr wide(VA_VolConvertBits(volume, 64, 1, 0));
    if (!wide) return nullptr;
    double scale[16];
    // Scales x by W/Wi and y by H/Hi, leaving slices and time points alone. The transform used to
    // resample back applies the inverse ratios.
    VA_SetScaleTransform(scale, double(W) / Wi, double(H) / Hi, 1.0);
    const DIM3D model{Wi, Hi, D, T};
    resampled.reset(VA_ResliceAffine_EX(scale, wide.get(), nullptr, nullptr, &model, nullptr, 1, false, 0, FRM_INVALID,
                                        true, 0.0, false));
    if (!resampled) return nullptr;
  }
  progress.step(10, 100, 0, 100);
  // One 8-bit label time point per input time point in category mode, and a single one in channel
  // mode.
  FramePtr labels(VA_VolCreateUniform(FRM_INT, DIM3D{Wi, Hi, D, categoryMode ? T : 1}, 0.0, 8));
  if (!labels) return nullptr;
  int64_t slabBytes = 0, numSlabs = 0;
  // slabs owns the extracted float data, and its size and count come back through slabBytes and
  // numSlabs.
  twk::PfHolder<float> slabs(static_cast<float*>(
      categoryMode ? VA_ExtractSlabs_SeparateTimepoints(resampled.get(), TORCHDT_FLOAT32, cfg.SignalNorm, slabR,
                                                        &slabBytes, &numSlabs)
                   : VA_ExtractSlabs_TimepointsAsChannels(resampled.get(), TORCHDT_FLOAT32, cfg.SignalNorm, slabR,
                                                          &slabBytes, &numSlabs)));
  // The resampled volume is freed before inference, since the slabs now hold all its data.
  resampled.reset();
  if (!slabs) return nullptr;
  // Floats per slab. Example: 5 channels of 256 x 256 give 327680.
  const int64_t slabElements = int64_t(cfg.uInChan) * Hi * Wi;
  {
    // InferenceMode stops autograd from recording the forward passes.
    c10::InferenceMode inference;
    if (categoryMode) {
      // Slabs are laid out time point by time point: slab t*D + z, as the pointer arithmetic below
      // assumes.
      if (numSlabs != int64_t(T) * D) {
        ANN_NamedMessage(name, L"Unexpected NumSlabs layout");
        return nullptr;
      }
      // The slices of a time point go through in blocks, each block one forward pass (instance
      // normalisation works per slice, so the blocks do not change the result).
      constexpr int64_t kBlock = 16;
      // Collects the D label slices of one time point before they are written into the label
      // volume together.
      std::vector<uint8_t> timePoint(size_t(int64_t(Wi) * Hi * D));
      for (int t = 0; t < T; ++t) {
        progress.step(t, T, 20, 98);  // not a stopping point: the segmentation runs to its end
        for (int64_t z0 = 0; z0 < D; z0 += kBlock) {
          // The last block is shorter. Example: D 40 gives blocks of 16, 16 and 8.
          const int64_t n = std::min<int64_t>(kBlock, D - z0);
          // from_blob wraps slab memory without copying, and on the CPU .to returns that same
          // tensor. slabs therefore has to outlive the pass, which it does until the function
          // returns.
          const torch::Tensor x =
              torch::from_blob(slabs.get() + (int64_t(t) * D + z0) * slabElements, {n, cfg.uInChan, Hi, Wi}, torch::kFloat)
                  .to(*device);
          // The time index is clamped to the model's last category. Example: Ti 6 and T 8 give
          // time points 6 and 7 category 5.
          const torch::Tensor category = torch::full({n, 1}, std::min(t, Ti - 1), torch::TensorOptions(torch::kLong).device(*device));
          // argmax over the class dimension leaves [n, Hi, Wi]. The uint8 cast holds class indices
          // up to 255, and contiguous() makes the memcpy below read the rows in order.
          const torch::Tensor arg = net.forward(x, category).argmax(1).to(torch::kCPU).to(torch::kUInt8).contiguous();
          // Each slice takes Wi*Hi bytes, so block z0 starts at z0*Wi*Hi.
          std::memcpy(timePoint.data() + z0 * Wi * Hi, arg.data_ptr<uint8_t>(), size_t(n * Wi * Hi));
        }
        // A failed write ends the call with null and no message.
        if (!VA_VolSetBox(labels.get(), t, nullptr, timePoint.data(), 8)) return nullptr;
      }
    } else {
      // Channel mode has one slab per slice, with all time points inside its channels.
      if (numSlabs != D) {
        ANN_NamedMessage(name, L"Unexpected NumSlabs layout");
        return nullptr;
      }
      // The byte size is checked against uInChan*Hi*Wi float32 values before any slab is read at
      // that stride.
      if (slabBytes != int64_t(VA_TorchDataSize(TORCHDT_FLOAT32)) * slabElements) {
        ANN_NamedMessage(name, L"Slab size mismatch");
        return nullptr;
      }
      for (int z = 0; z < D; ++z) {
        const torch::Tensor x = torch::from_blob(slabs.get() + z * slabElements, {1, cfg.uInChan, Hi, Wi}, torch::kFloat).to(*device);
        // An undefined tensor is passed as metaIdx, since a network without categories takes no
        // indices.
        const torch::Tensor arg = net.forward(x, torch::Tensor()).argmax(1).to(torch::kCPU).to(torch::kUInt8).contiguous();
        if (!VA_VolSetSlice(labels.get(), 0, z, arg.data_ptr<uint8_t>(), 8)) return nullptr;
      }
    }
  }
  double back[16];
  // Maps the labels from the model's Wi x Hi grid back to the volume's W x H, keeping the label
  // volume's time count.
  VA_SetScaleTransform(back, double(Wi) / W, double(Hi) / H, 1.0);
  const DIM3D original{W, H, D, categoryMode ? T : 1};
  return VA_ResliceAffine_EX(back, labels.get(), nullptr, nullptr, &original, nullptr, 0, false, 0, FRM_INVALID, true, 0.0,
                             false);
}

}  // namespace

// Exported entry point: the inference runs through ANN_OnFreeCores inside ANN_Guarded, with null
// as the result given to the guard.
TWKANN_API FRAME* TWKANN_BRUNET2D_SegmentationTmsAsCat(bool useGpu, const wchar_t* configPath, const wchar_t* modelPath,
                                                       FRAME* volume) {
  return ANN_Guarded(L"TWKANN_BRUNET2D_SegmentationTmsAsCat", static_cast<FRAME*>(nullptr), [&] {
    return ANN_OnFreeCores([&] { return SegmentationInference_TmsAsCatOrChan(useGpu, configPath, modelPath, volume); });
  });
}

// ---------------------------------------------------------------------------------------------
// Training
// ---------------------------------------------------------------------------------------------

namespace {

// The run's library-wide values, cleared when the run ends however it ends.
struct RunState {
  // Clearing on construction as well means nothing left behind by an earlier run leaks into this
  // one. The destructor clears again on every return path.
  RunState() { clear(); }
  ~RunState() { clear(); }
  static void clear() {
    ANN_ReleaseClassLossTables();
    ANN_Brunet2DState() = ANN_Brunet2DRun{};
  }
};

// The three sample groups and the case and mask names of a run. The groups are freed by the
// destructor, the name arrays by their holders.
struct Groups {
  VA_SAMPLEGROUP train, eval, test;
  twk::PfArrayHolder<wchar_t> names, maskNames;
  int numNames = 0;
  twk::PfHolder<int> categorySizes;
  ~Groups() {
    VA_FreeSampleGroup(&train);
    VA_FreeSampleGroup(&eval);
    VA_FreeSampleGroup(&test);
  }
};

// A batch: new copies of its samples, freed by whoever holds it last.
struct Batch {
  std::vector<void*> images, labels, masks;
  Batch() = default;
  Batch(Batch&&) = default;
  // Frees the samples this batch still holds before taking the other's, so overwriting a batch
  // leaks nothing.
  Batch& operator=(Batch&& other) noexcept {
    clear();
    images = std::move(other.images), labels = std::move(other.labels), masks = std::move(other.masks);
    return *this;
  }
  ~Batch() { clear(); }
  // Frees every sample of the three lists and empties them, so clearing twice is harmless.
  void clear() {
    for (auto* list : {&images, &labels, &masks}) {
      for (void*& p : *list) pf_free(&p);
      list->clear();
    }
  }
  int64_t count() const { return int64_t(images.size()); }
};

// Scans the W*H label bytes of every sample. Example: with 3 classes, any byte of 3 or more fails
// the group.
bool labelsWithinClasses(const VA_SAMPLEGROUP& g, int numClasses, int W, int H) {
  for (int64_t i = 0; i < g.count; ++i) {
    const uint8_t* y = VA_FlexDimBytes(g.labels[i]);
    for (int64_t k = 0; k < int64_t(W) * H; ++k)
      if (y[k] >= numClasses) return false;
  }
  return true;
}

// The refusal of a label beyond the classes, naming the value and its mask file. The samples no
// longer know their file, so the masks the run loaded are read again, on this path only.
CString labelRefusal(const wchar_t* folder, int numClasses, int loadLimit) {
  // The load limit is applied as the run applied it, so only masks the run actually used are
  // searched.
  std::vector<VA_CASEPAIR> pairs;
  if (VA_ListTrainingPairs(folder, &pairs, false)) {
    if (loadLimit > 0 && int(pairs.size()) > loadLimit) pairs.resize(size_t(loadLimit));
    for (const VA_CASEPAIR& pair : pairs) {
      // Masks that cannot be read or fetched are skipped, and the search goes on with the next
      // pair.
      std::unique_ptr<CVol> mask(VA_RAW_LoadVolume(pair.mask, nullptr, nullptr, nullptr, false));
      if (!mask) continue;
      const DIM3D d = *mask->Dim();
      // All time points are read as 32-bit values, so a label beyond 255 is reported with its true
      // value.
      twk::PfHolder<uint32_t> labels(static_cast<uint32_t*>(VA_VolGetAll(mask->frame, 0, 32, d.t)));
      if (!labels) continue;
      const int64_t n = int64_t(d.w) * d.h * d.d * d.t;
      for (int64_t i = 0; i < n; ++i)
        if (labels[i] >= uint32_t(numClasses))
          return FmtStr(L"Label value %u outside the %d classes : %s", labels[i], numClasses, pair.mask.GetString());
    }
  }
  // Reached when no mask file shows an offending value, and then no file can be named.
  return FmtStr(L"Label values outside the %d classes", numClasses);
}

// Per-class Dice of the test samples of one category token (the test group's samples whose first
// category is the token); not-a-number where the token has no sample.
std::vector<double> tokenDice(const VA_SAMPLEGROUP& group, uint8_t* const* predictions, int numClasses, int token, int64_t pixels) {
  // Parallel arrays of the matching samples. Index i of each refers to the same sample, since
  // predictions follow the test group's order.
  std::vector<void*> labels, masks;
  std::vector<uint8_t*> preds;
  std::vector<int32_t> table;
  for (int64_t i = 0; i < group.count; ++i)
    if (VA_FlexDimCategories(group.images[i])[0] == token) {
      labels.push_back(group.labels[i]), masks.push_back(group.masks[i]);
      preds.push_back(predictions[i]), table.push_back(group.table[i]);
    }
  // Starts as all NaN, so a null result from the Dice calculation leaves every class undefined.
  std::vector<double> result(size_t(numClasses), NAN);
  twk::PfHolder<double> dice(
      VA_CalculateDICEperClassAveragedOverVolumes(numClasses, pixels, labels.data(), masks.data(), preds.data(),
                                                  int64_t(labels.size()), group.volumes, table.data()));
  if (dice) std::copy(dice.get(), dice.get() + numClasses, result.begin());
  return result;
}

// A Dice of the report: "n/a" where the test cases hold no voxel of the class (nor its prediction)
// and the Dice is undefined.
CString diceText(const wchar_t* format, double dice) {
  // isfinite rejects both NaN and infinities.
  return std::isfinite(dice) ? FmtStr(format, dice) : CString(L"n/a");
}

// Reports the test group's Dice of a trained network. Without categories it lists one line per
// class. With categories it lists a block per token of the first category, from prediction maps
// made once for all test samples. The text is copied to the clipboard and shown.
bool ANN_ReportTestDice(int numClasses, const uint8_t* classMask, int labelScheme, const int* catSizes,
                        BRUNET2DFXImpl& net, const torch::Device& device, int microbatch, int numEpochs, int tensorType,
                        int channels, const VA_SAMPLEGROUP& test, bool show) {
  ANN_Progress progress(L"Generating results", show);
  const ANN_Brunet2DRun& run = ANN_Brunet2DState();
  twk::PfHolder<double> dice(ANN_GroupDice(numClasses, net, device, tensorType, microbatch, channels, test));
  if (!dice) return false;
  const double mean = ANN_MeanClassDice(dice.get(), classMask, numClasses);
  CString text = FmtStr(L"Nepoch=%u\nBest Test HardDICE=", unsigned(numEpochs)) + diceText(L"%e", mean) + L"\n";
  text += FmtStr(L"Timepoints as Category = %u\n", unsigned(run.timesAsCategory));
  text += FmtStr(L"Use FiLM = %u\n", unsigned(run.useFiLM));
  CString className;
  if (!catSizes) {
    for (int c = 0; c < numClasses; ++c) {
      ANN_LabelName(className, labelScheme, c);
      text += className + L" : " + diceText(L"%.6f", dice[c]) + L"\n";
    }
  } else {
    uint8_t** predictions = ProducePredLabelMaps(numClasses, net, device, tensorType, microbatch, channels, test.images, test.count);
    if (!predictions) return false;
    // Tokens run over the first category's vocabulary size.
    for (int k = 0; k < catSizes[0]; ++k) {
      const std::vector<double> perToken = tokenDice(test, predictions, numClasses, k, int64_t(run.W) * run.H);
      text += FmtStr(L"\nCategory token %u\n-------------------------------\n", unsigned(k));
      for (int c = 0; c < numClasses; ++c) {
        ANN_LabelName(className, labelScheme, c);
        text += className + L" : " + diceText(L"%.6f", perToken[size_t(c)]) + L"\n";
      }
    }
    // Frees the test.count prediction maps and the array that holds them.
    pf_free_parr(&predictions, test.count);
  }
  PR_CopyStrToClipboard(text.GetString());
  ANN_ShowMessage(text, MB_OK | MB_ICONINFORMATION);
  return true;
}

// Trains one fold. It loads and checks the data, builds and initialises the network, then trains
// for the set number of epochs. After each epoch it logs losses and keeps the best evaluation
// model. Finally it reloads that model, commits the new files and reports its test Dice. Esc keeps
// the best finished model aside.
bool TrainBreastUnet25D_FlexDim(ANNTRAINPARM* parm, int fold, int numFolds, const wchar_t* dataFolder, bool show) {
  const wchar_t* name = L"TrainBreastUnet25D_FlexDim";
  const CString title = CString(L"Breast Unet2D") + FmtStr(L"_fold#%u_of_%u", unsigned(fold), unsigned(numFolds));
  // Declared before anything sets the shared run values, so they are cleared on every exit of this
  // function.
  RunState runState;
  // Example: fold 0 gives the suffixes "_f0.pt" and "_f0.mcfg".
  const CString foldModel = ANN_FoldFileName(parm->ModelPath, FmtStr("_f%u.pt", unsigned(fold)).toUtf8().c_str());
  const CString foldConfig = ANN_FoldFileName(parm->ModelCfgPath, FmtStr("_f%u.mcfg", unsigned(fold)).toUtf8().c_str());
  // The model pair and the epoch table of an earlier run stay until this run has finished.
  ANN_PendingFiles files({foldModel, foldConfig, CString(parm->FoldLogPath ? parm->FoldLogPath : L"")});
  // Index 0 is the model, 1 the configuration and 2 the epoch log. All are written under temporary
  // names until the commit.
  const CString& newModel = files.Temporary(0);
  const CString& newConfig = files.Temporary(1);
  ANN_Brunet2DRun& run = ANN_Brunet2DState();
  // One flag sets both: FiLM conditioning is used exactly when time points are categories.
  run.timesAsCategory = run.useFiLM = parm->TimesAsCategory != 0;

  std::unique_ptr<torch::Device> device(ANN_ChooseDevice(parm->UseGpu != 0));
  if (!device) return false;
  run.alpha = parm->XentropyAlpha;
  if (!ANN_MakeClassLossTables(parm->ClassLossTable, parm->NumClasses, *device)) return false;
  run.classWeights = ANN_MakeClassWeights(parm->XentropyClassW, parm->NumClasses, *device, parm->TensorType);
  // Here an undefined weight tensor ends the run.
  if (!run.classWeights.defined()) return false;
  // BatchLng of 0 or less becomes 1, so the batch count below never divides by zero.
  const int64_t B = std::max(1, parm->BatchLng);

  VA_DATALOADPARM load;
  load.trainFraction = parm->TrainFraction;
  load.testFraction = parm->TestFraction;
  load.validFraction = parm->ValidFraction;
  load.normMethod = parm->SigNormMethod;
  load.normLo = parm->SigNormIntvLo;
  load.normHi = parm->SigNormIntvHi;
  load.tensorType = parm->TensorType;
  load.slabR = parm->SlabR;
  load.loadLimit = parm->Augment.LoadLimit;
  Groups g;
  DIM3D dims;
  int numCategories = 0;
  const bool loaded = VA_Load4DVolumesAndTargetLabelsFromFolder_As25D_FlexDim(
      fold, &load, run.timesAsCategory, dataFolder, parm->ScaleParam, parm->ScaleMode, 16, &g.train, &g.eval, &g.test,
      &g.names.p, &g.maskNames.p, &g.numNames, &dims, &numCategories, &g.categorySizes.p, show);
  // The holders' counts are set before the success check, so the name arrays are freed even when
  // loading fails.
  g.names.n = g.maskNames.n = g.numNames;
  if (!loaded) return false;
  run.W = dims.w;
  run.H = dims.h;
  // Labels are checked before any network is built, so a bad data set costs no training.
  for (const VA_SAMPLEGROUP* group : {&g.train, &g.eval, &g.test})
    if (!labelsWithinClasses(*group, parm->NumClasses, dims.w, dims.h)) {
      ANN_NamedMessage(name, labelRefusal(dataFolder, parm->NumClasses, parm->Augment.LoadLimit));
      return false;
    }
  // Example: SlabR 2 and 4 time points give 20 channels in channel mode, 5 in category mode.
  const int channels = (run.timesAsCategory ? 1 : dims.t) * (2 * parm->SlabR + 1);
  ANNMODELCFG cfg = ANN_ModelConfigOf(parm, channels, dims);
  // At most 32 categories are used, and their sizes are copied into catsz.
  cfg.NumCat = run.timesAsCategory ? std::min(numCategories, 32) : 0;
  for (int i = 0; i < cfg.NumCat; ++i) cfg.catsz[i] = g.categorySizes[i];

  std::shared_ptr<BRUNET2DFXImpl> net;
  try {
    net = std::make_shared<BRUNET2DFXImpl>(cfg, cfg.NumCat, cfg.catsz);
    net->to(*device);
    // A configuration that cannot be written ends the run inside the try, without this message.
    if (!ANN_WriteModelCfg(newConfig, &cfg, parm)) return false;
  } catch (const std::exception&) {
    ANN_NamedMessage(name, L"Model\\Optimizer initialization error : \n");
    return false;
  }
  // Initialised after the move, on the device.
  ANN_InitBRUNET2DWeights(*net);
  ANN_RandGen gen;
  if (!gen.p) return false;
  ANN_SeedGenerators();

  const int64_t numTrain = g.train.count;
  // Rounds up. Example: 10 samples in batches of 4 make 3 batches, the last of 2.
  const int64_t numBatches = (numTrain + B - 1) / B;
  // The bar counts trained samples, so that it moves inside the first batch.
  const int64_t total = numTrain * std::max(0, parm->NumEpochs);
  ANN_Progress progress(title, show);
  ANN_File epochLog;
  // The TrainHardDICE column appears only when the training Dice is logged.
  if (!ANN_OpenEpochLog(name, files.Temporary(2), parm->LogHardDice ? "epoch\tTrainLoss\tTrainHardDICE\tEvalLoss\tEvalHardDICE\n"
                                                                   : "epoch\tTrainLoss\tEvalLoss\tEvalHardDICE\n",
                        &epochLog))
    return false;
  const long startClock = twk::clockMs();
  // The initial rate matches lr's starting value below.
  std::unique_ptr<torch::optim::AdamW> optimizer = ANN_MakeAdamW(*net, 0.001, 0.0001);
  if (!optimizer) return false;

  // best starts at 0, and the first epoch's model is saved whatever its Dice.
  double lr = 0.001, trainLoss = 0, evalLoss = 0, trainDice = 0, best = 0;
  const int numClasses = parm->NumClasses, micro = parm->MicrobatchLng, type = parm->TensorType;
  int finishedEpochs = 0;
  // Esc ends the run here; the model of the best finished epoch, when there is one, is kept aside.
  auto stopped = [&] {
    epochLog.close();
    ANN_ReportStop(name, finishedEpochs, files.Written(0) ? files.KeepAside() : ANN_PendingFiles::Kept{});
    return false;
  };
  // Status text of one batch, with the optimiser's current rate and the latest losses and Dice.
  auto statusLine = [&](int e, int64_t b) {
    return FmtStr(
        L"%s : (tsamples=%u\\LR=%e\\Mem=%3.1lf GB) E%u_of_%u\\B%u_of_%u Epoch loss=%e TrainHD=%e EvalLoss=%e BestEvalHD=%e",
        title.GetString(), unsigned(numTrain), ANN_LearningRate(*optimizer), 0.0, unsigned(e), unsigned(parm->NumEpochs),
        unsigned(b), unsigned(numBatches), trainLoss, trainDice, evalLoss, best);
  };
  // Esc before the first batch ends the run with nothing saved.
  if (!progress.trainingStep(0, total, statusLine(0, 1), startClock, show)) return stopped();
  // Between the passes of an evaluation: pumps events (Esc) without moving the bar.
  const ANN_BatchProgress evaluating = [&](int64_t) { return progress.poll(); };
  for (int e = 0; e < parm->NumEpochs; ++e) {
    if (e > 0) ANN_SizeTensorThreads();
    // A fresh shuffle of the training order each epoch, drawn from the run's generator.
    twk::PfHolder<int> perm(PR_ShuffleIntegerArray(gen.p, numTrain));
    if (!perm) return false;
    // Scheme 1 decays before every epoch, the first included. Example: decay 0.95 trains epoch 0
    // at 0.00095.
    if (parm->LRscheme == 1) {
      lr *= parm->LRexpdecay;
      ANN_SetLearningRate(*optimizer, lr);
    } else if (parm->LRscheme == 2) {
      // Cosine from 0.001 at epoch 0 down to 1e-6 at the last epoch. Example: with 3 epochs, epoch
      // 1 gives cos(pi/2) = 0, so 0.0005005. With one epoch the divisor is 1 and the rate is
      // 0.001.
      lr = (std::cos(M_PI * e / std::max(1, parm->NumEpochs - 1)) + 1) * 0.0004995 + 1e-6;
      ANN_SetLearningRate(*optimizer, lr);
    }
    double lossSum = 0;
    Batch current, next;
    // Runs numBatches + 1 times: b = 0 only prepares, and b = numBatches only trains. Example:
    // with 3 batches, b = 1 trains batch 0 and prepares batch 1.
    for (int64_t b = 0; b <= numBatches; ++b) {
      if (parm->LRscheme == 3 && b == 1) progress.start(title);
      // Batch b - 1 is trained while batch b is prepared; its passes report the samples done.
      const int64_t before = e * numTrain + (b - 1) * B;
      const ANN_BatchProgress training = [&](int64_t done) {
        return progress.trainingStep(before + done, total, statusLine(e, b), startClock, show) && progress.poll();
      };
      auto prepare = [&] {
        if (b >= numBatches) return;
        // The last batch stops at numTrain. Example: 10 samples and B 4 give samples 8 and 9.
        for (int64_t k = b * B; k < std::min((b + 1) * B, numTrain); ++k) {
          const int s = perm[k];
          next.images.push_back(VA_FlexDim_AllocAndCopyData(type, g.train.images[s], channels));
          next.labels.push_back(VA_FlexDim_AllocAndCopyData(TORCHDT_UINT8, g.train.labels[s], 1));
          next.masks.push_back(VA_FlexDim_AllocAndCopyData(TORCHDT_UINT8, g.train.masks[s], 1));
          // The copies already made stay in next, and its destructor frees them.
          if (!next.images.back() || !next.labels.back() || !next.masks.back()) throw std::bad_alloc();
        }
        // Augmentation changes the copies only, so the training group keeps its original samples
        // for later epochs and the Dice.
        VA_PerformBatchAugmentation_ImageAndBytemap_FlexDim(gen.p, &parm->Augment, type, next.images.data(),
                                                            next.labels.data(), next.masks.data(), next.count(), channels);
      };
      auto train = [&] {
        if (b == 0) return;
        double loss = 0;
        // A step's loss is added only when the step succeeds.
        if (BatchForward_FlexDim(*device, type, channels, *net, *optimizer, numClasses, current.count(), micro,
                                 current.images.data(), current.labels.data(), current.masks.data(), &loss, training))
          lossSum += loss;
        // Frees the trained samples before the next batch moves in.
        current.clear();
      };
      ANN_ParallelStep(prepare, train, true);
      if (progress.stopped()) return stopped();
      // After the last batch there is nothing prepared to move.
      if (b < numBatches) current = std::move(next);
      // Reports the batch's full size, which also checks Esc once per batch. Example: the last
      // batch of 2 reports before + 2.
      if (b > 0 && !training(std::min(B, numTrain - (b - 1) * B))) return stopped();
    }
    // lossSum adds batch size times mean loss, so this is the mean loss per training sample.
    trainLoss = lossSum / double(numTrain);
    if (!ANN_EvalLoss(*device, type, channels, *net, numClasses, micro, g.eval.images, g.eval.labels, g.eval.masks,
                      g.eval.count, &evalLoss, evaluating))
      return progress.stopped() ? stopped() : false;
    twk::PfHolder<double> evalPerClass(ANN_GroupDice(numClasses, *net, *device, type, micro, channels, g.eval, evaluating));
    if (!evalPerClass) return progress.stopped() ? stopped() : false;
    const double evalDice = ANN_MeanClassDice(evalPerClass.get(), parm->DiceClassMask, numClasses);
    if (parm->LogHardDice) {
      twk::PfHolder<double> trainPerClass(
          ANN_GroupDice(numClasses, *net, *device, type, micro, channels, g.train, evaluating));
      if (!trainPerClass) return progress.stopped() ? stopped() : false;
      trainDice = ANN_MeanClassDice(trainPerClass.get(), parm->DiceClassMask, numClasses);
    }
    if (epochLog.f) {
      const bool written = parm->LogHardDice
                               ? ANN_Printf(epochLog.f, "%u\t%e\t%e\t%e\t%e\n", unsigned(e), trainLoss, 1 - trainDice, evalLoss, 1 - evalDice)
                               : ANN_Printf(epochLog.f, "%u\t%e\t%e\t%e\n", unsigned(e), trainLoss, evalLoss, 1 - evalDice);
      if (!written) return false;
    }
    // The first epoch's model is kept whatever its Dice (0, or none where the evaluation cases hold
    // no class the Dice counts); a later one replaces it only by a better Dice.
    if (e == 0 || evalDice > best) {
      ANN_SaveModule(*net, newModel);
      best = std::isfinite(evalDice) ? evalDice : 0;
    }
    ++finishedEpochs;
  }
  progress.end();
  epochLog.close();
  // The training network and optimiser are freed before the best model is loaded, so only one
  // network sits on the device.
  net.reset();
  optimizer.reset();
  // The new pair replaces the earlier one once it loads whole.
  BRUNET2DPtr bestNet = ANN_LoadBRUNET2D(*device, newConfig, newModel, nullptr);
  if (!bestNet || !files.Commit(name)) return false;
  // Category sizes are passed only in category mode. Without them the report is per class only.
  if (!ANN_ReportTestDice(numClasses, parm->DiceClassMask, parm->LabelScheme,
                          run.timesAsCategory ? g.categorySizes.get() : nullptr, *bestNet, *device, micro,
                          parm->NumEpochs, type, channels, g.test, show))
    return false;
  CString names;
  for (int i = 0; i < g.numNames; ++i) names += CString(g.names[i]) + L"\n";
  // Copied after the test report, so the clipboard ends up holding the case names, one per line.
  PR_CopyStrToClipboard(names.GetString());
  return true;
}

}  // namespace

// Exported entry point. It checks the parameters, writes the output log's header of fold, name and
// class names, counts cases and folds, asks to proceed, then trains fold 0 of 1.
TWKANN_API bool TWKANN_TrainBRUNET2D_FlexDim(ANNTRAINPARM* parm, const wchar_t* dataFolder, bool show) {
  const wchar_t* name = L"TWKANN_TrainBRUNET2D_FlexDim";
  return ANN_Guarded(name, false, [&] {
    if (!ANN_CheckTrainParm(name, parm, ANN_Family::Brunet2D)) return false;
    // "w+b" empties an existing log before the header is written.
    ANN_File outputLog(ANN_OpenFile(parm->OutputLogPath, "w+b"));
    if (!outputLog.f) {
      ANN_NamedMessage(name, L"Unable to create Output Log");
      return false;
    }
    CString header = L"fold\tname\t";
    CString className;
    for (int c = 0; c < parm->NumClasses; ++c) {
      ANN_LabelName(className, parm->LabelScheme, c);
      header += className + L"\t";
    }
    if (!ANN_WriteUtf16(outputLog.f, header + L"\n")) return false;
    int cases = 0, folds = 0;
    if (!VA_CalculateDatasetNumCasesAndFolds(dataFolder, parm->ValidFraction, &cases, &folds, true)) return false;
    // Declining ends the call with false before any training.
    if (!PR_AskYesNo(FmtStr(L"%u cases and %u folds were detected.\nProceed?", unsigned(cases), unsigned(folds)))) return false;
    return ANN_OnFreeCores([&] { return TrainBreastUnet25D_FlexDim(parm, 0, 1, dataFolder, show); });
  });
}
