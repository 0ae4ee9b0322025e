// The Xnet and Ynet breast networks: architecture, losses, batch step, learning-rate search,
// evaluation and the two training exports.
#include "Xnet.h"

#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>

#include "Clock.h"
#include "paths/ValueText.h"

// ---------------------------------------------------------------------------------------------
// Architecture
// ---------------------------------------------------------------------------------------------

namespace {

// Padding of kernel/2 at stride 1 keeps the map size for odd kernels. For example, kernel 3 gives
// padding 1 and kernel 1 gives padding 0, so H×W is the same after the convolution and maps from
// different layers can be added or concatenated.
torch::nn::Conv2dOptions convOptions(int in, int out, int kernel) {
  return torch::nn::Conv2dOptions(in, out, kernel).stride(1).padding(kernel / 2).bias(true);
}

}  // namespace

Comboconv2DImpl::Comboconv2DImpl(bool useResidual_, int Kern, double dropRate, int inChannels, int outChannels)
    : useResidual(useResidual_), sameChannels(inChannels == outChannels) {
  // An even kernel would change H×W under the kernel/2 padding, which would break the residual
  // addition in forward and the channel concatenation in both models.
  TORCH_CHECK(Kern >= 1 && Kern % 2 == 1, "Kernel must be odd");
  conv1 = register_module("conv1", torch::nn::Conv2d(convOptions(inChannels, outChannels, Kern)));
  conv2 = register_module("conv2", torch::nn::Conv2d(convOptions(outChannels, outChannels, Kern)));
  conv3 = register_module("conv3", torch::nn::Conv2d(convOptions(outChannels, outChannels, Kern)));
  norm1 = register_module("norm1", torch::nn::InstanceNorm2d(outChannels));
  norm2 = register_module("norm2", torch::nn::InstanceNorm2d(outChannels));
  norm3 = register_module("norm3", torch::nn::InstanceNorm2d(outChannels));
  // Dropout is registered only for a nonzero rate. forward tests whether the module is empty
  // before using it, so a zero rate adds no layer.
  if (std::abs(dropRate) >= 1e-100)
    dropout = register_module("dropout", torch::nn::Dropout2d(torch::nn::Dropout2dOptions(dropRate)));
  // This 1×1 convolution maps the input to outChannels so the residual sum can be formed when the
  // channel counts differ.
  equalize_channels = register_module("equalize_channels", torch::nn::Conv2d(convOptions(inChannels, outChannels, 1)));
}

// The block applies conv1 and norm1, then, unless singleConv is set, SiLU followed by conv2 and
// norm2. It then applies optional dropout, the optional residual sum and a final SiLU. The output
// is k×outChannels×H×W.
torch::Tensor Comboconv2DImpl::forward(torch::Tensor x, bool singleConv) {
  // The input is held here because x is reassigned below and the residual needs the original.
  const torch::Tensor identity = x;
  x = norm1(conv1(x));
  if (!singleConv) x = norm2(conv2(torch::silu(x)));
  if (dropout) x = dropout(x);
  if (useResidual) x = x + (sameChannels ? identity : equalize_channels(identity));
  return torch::silu(x);
}

// The layers use fixed sizes, so the stored baseChan, convKern and dropRate do not shape them. The
// heads take 840 channels: the 40-channel stem output plus twenty 40-channel block outputs,
// concatenated in forward.
XMODELImpl::XMODELImpl(const ANNMODELCFG& cfg)
    : useResidual(cfg.useResidual),
      numClassesMC(cfg.numClassesMC),
      dropRate(0.0),
      baseChan(cfg.BaseChan),
      convKern(cfg.ConvKern),
      inChannels(cfg.uInChan) {
  // Width 40, kernel 3 and no dropout whatever the configuration says.
  start = register_module("start", torch::nn::Conv2d(convOptions(inChannels, 40, 1)));
  // Every block maps 40 to 40 channels, so they chain, and they are registered as feat1 to feat20.
  for (int k = 1; k <= 20; ++k)
    feat.push_back(register_module("feat" + std::to_string(k), Comboconv2D(useResidual, 3, 0.0, 40, 40)));
  // 840 = 21 maps × 40 channels, and a single convolution is used in forward (singleConv true).
  final_bin = register_module("final_bin", Comboconv2D(useResidual, 3, 0.0, 840, 1));
  final_mc = register_module("final_mc", Comboconv2D(useResidual, 3, 0.0, 840, numClassesMC));
}

// The stem output and each block's output are all kept and concatenated, so both heads see every
// depth. p is a sigmoid probability per pixel with one channel. m holds the class logits, which
// are multiplied by p so the gate scales every class channel by broadcasting.
std::pair<torch::Tensor, torch::Tensor> XMODELImpl::forward(torch::Tensor x) {
  try {
    std::vector<torch::Tensor> maps{start(x)};
    // Each block takes the previous block's output and runs both of its convolutions.
    for (auto& block : feat) maps.push_back(block(maps.back(), false));
    const torch::Tensor c = torch::cat(maps, 1);
    const torch::Tensor p = torch::sigmoid(final_bin(c, true));
    const torch::Tensor m = final_mc(c, true);
    return {p, m * p};
  } catch (...) {
    ANN_ShowMessage(L"Forward Error: " + ANN_CurrentExceptionText(), MB_OK | MB_ICONINFORMATION);
    return {torch::Tensor(), torch::Tensor()};
  }
}

// Twelve parallel convolutions with kernels 1, 3, …, 23 each produce 16 channels, giving the 192
// channels of the concatenation. They are registered as feat1, feat3, …, feat23.
YMODELImpl::YMODELImpl(const ANNMODELCFG& cfg, bool binaryHead_)
    : useResidual(cfg.useResidual),
      numClassesMC(cfg.numClassesMC),
      dropRate(0.0),
      baseChan(cfg.BaseChan),
      convKern(cfg.ConvKern),
      inChannels(cfg.uInChan),
      binaryHead(binaryHead_) {
  // Only odd kernels are used, so every branch keeps H×W and the maps can be concatenated.
  for (int k = 1; k <= 23; k += 2)
    feat.push_back(register_module("feat" + std::to_string(k), torch::nn::Conv2d(convOptions(inChannels, 16, k))));
  // The binary head exists only when binaryHead is set. Both heads use 1×1 kernels.
  if (binaryHead) final_bin = register_module("final_bin", Comboconv2D(useResidual, 1, 0.0, 192, 1));
  final_mc = register_module("final_mc", Comboconv2D(useResidual, 1, 0.0, 192, numClassesMC));
}

// All branches see the same input x. Without the binary head, p is undefined and m is the ungated
// logits; ANN_XnetCombinedLoss then skips the binary term because the settings' binaryHead is
// false too.
std::pair<torch::Tensor, torch::Tensor> YMODELImpl::forward(torch::Tensor x) {
  std::vector<torch::Tensor> maps;
  for (auto& conv : feat) maps.push_back(conv(x));
  const torch::Tensor c = torch::cat(maps, 1);
  const torch::Tensor m = final_mc(c, true);
  if (!binaryHead) return {torch::Tensor(), m};
  const torch::Tensor p = torch::sigmoid(final_bin(c, true));
  return {p, m * p};
}

// ---------------------------------------------------------------------------------------------
// Losses and batch step
// ---------------------------------------------------------------------------------------------

ANN_XnetSettings& ANN_XnetSettingsOf(bool ynet) {
  // There are two process-wide slots, index 0 for Xnet and 1 for Ynet. trainXnet fills them,
  // buildModel reads the Ynet slot, and SettingsScope resets them.
  static ANN_XnetSettings settings[2];
  return settings[ynet ? 1 : 0];
}

namespace {

// The classes tensor is k×H×W of indices in [0, C). one_hot gives k×H×W×C, and the permute makes
// it k×C×H×W to match the logits.
torch::Tensor oneHot(const torch::Tensor& classes, int C) {
  return torch::one_hot(classes, C).permute({0, 3, 1, 2}).to(torch::kFloat);
}

}  // namespace

// The labels are k×1×H×W and are squeezed to k×H×W class indices. The result is alpha·crossEntropy
// + (1−alpha)·(1−softDice), together with the soft dice. For example, alpha 0.5, ce 0.8 and soft
// 0.6 give 0.4 + 0.2 = 0.6.
std::pair<torch::Tensor, torch::Tensor> ANN_XnetMultiClassLoss(const ANN_XnetSettings& s, int C, const torch::Tensor& m,
                                                               const torch::Tensor& y) {
  const torch::Tensor t = y.squeeze(1).to(torch::kLong);
  auto options = torch::nn::functional::CrossEntropyFuncOptions();
  // Class weights are optional and are cast to the logits' dtype so cross_entropy accepts them.
  if (s.classWeights.defined()) options.weight(s.classWeights.to(m.scalar_type()));
  const torch::Tensor ce = torch::nn::functional::cross_entropy(m, t, options);
  const torch::Tensor q = torch::softmax(m, 1);
  const torch::Tensor o = oneHot(t, C).to(q.scalar_type());
  // Intersection and sums are taken over H and W only, so each sample and class gets its own dice.
  const torch::Tensor I = (q * o).sum({2, 3}), P = q.sum({2, 3}), T = o.sum({2, 3});
  // The 1e-8 smoothing gives 1e-8/1e-8 = 1 for a class absent from both the prediction and the
  // truth, so absent classes count as perfect.
  const torch::Tensor dice = (2 * I + 1e-8) / (P + T + 1e-8);
  // Class 0 is excluded by the slice. The mean is taken over the remaining classes, then over the
  // samples.
  const torch::Tensor soft = dice.slice(1, 1, C).mean(1).mean();
  return {s.alpha * ce + (1 - s.alpha) * (1 - soft), soft};
}

// Any label above 0 counts as foreground. Dice is computed per sample over the channel and all
// pixels, then averaged, and the loss is 1 − dice.
std::pair<torch::Tensor, torch::Tensor> ANN_XnetBinaryLoss(const torch::Tensor& p, const torch::Tensor& y) {
  const torch::Tensor g = (y > 0).to(p.scalar_type());
  const torch::Tensor I = (p * g).sum({1, 2, 3}), P = p.sum({1, 2, 3}), G = g.sum({1, 2, 3});
  const torch::Tensor d = ((2 * I + 1e-8) / (P + G + 1e-8)).mean();
  return {1 - d, d};
}

// This uses the argmax class per pixel instead of probabilities, so it is not differentiable and
// is used only for evaluation. Background is excluded as in the soft dice.
torch::Tensor ANN_XnetHardDice(int C, const torch::Tensor& m, const torch::Tensor& y) {
  const torch::Tensor a = oneHot(m.argmax(1), C);
  const torch::Tensor o = oneHot(y.squeeze(1).to(torch::kLong), C);
  const torch::Tensor dice = (2 * (a * o).sum({2, 3}) + 1e-8) / (a.sum({2, 3}) + o.sum({2, 3}) + 1e-8);
  return dice.slice(1, 1, C).mean();
}

// Returns the soft dice, the binary dice and the loss. With the binary head, the loss is
// (1−beta)·lm + beta·lb. For example, beta 0.25, lm 0.6 and lb 0.2 give 0.45 + 0.05 = 0.5.
std::tuple<torch::Tensor, torch::Tensor, torch::Tensor> ANN_XnetCombinedLoss(const ANN_XnetSettings& s, int C,
                                                                             const torch::Tensor& p,
                                                                             const torch::Tensor& m,
                                                                             const torch::Tensor& y) {
  auto [lm, soft] = ANN_XnetMultiClassLoss(s, C, m, y);
  // Without the binary head, p may be undefined, so a zero scalar stands for the binary dice and
  // the loss is the multi-class loss alone.
  if (!s.binaryHead) return {soft, torch::zeros({}, m.options()), lm};
  auto [lb, d] = ANN_XnetBinaryLoss(p, y);
  return {soft, d, (1 - s.beta) * lm + s.beta * lb};
}

// Makes at most one optimizer step over n samples, split into microbatches. Each loss is scaled by
// k/n before backward, so the accumulated gradient is that of the sample-weighted mean; for
// example, n=10 and microbatch 4 give chunks of 4, 4 and 2 weighted 0.4, 0.4 and 0.2. It returns
// false, without stepping or writing the sums, on a forward failure or when keepGoing says stop.
bool ANN_XnetBatchStep(const ANN_XnetSettings& s, bool train, const torch::Device& device, Base_XMODELImpl& model,
                       torch::optim::Optimizer& optimizer, int numClasses, int64_t n, int microbatch,
                       const float* hostImages, const uint8_t* hostLabels, int W, int H, int C,
                       const torch::Tensor& deviceImages, const torch::Tensor& deviceLabels, double* totalSum,
                       double* softSum, const std::function<bool()>& keepGoing) {
  // The clamp keeps the loop below advancing; a microbatch of 0 would never move start.
  if (microbatch < 1) microbatch = 1;
  // The guard lives until the function returns, so autograd stays off for the whole evaluation
  // pass.
  std::unique_ptr<torch::NoGradGuard> noGrad;
  if (train) {
    model.train();
    // Gradients are cleared once, before accumulation over all microbatches.
    ANN_ClearGradients(optimizer);
  } else {
    model.eval();
    noGrad = std::make_unique<torch::NoGradGuard>();
  }
  double total = 0, soft = 0;
  const int64_t plane = int64_t(W) * H;
  for (int64_t start = 0; start < n; start += microbatch) {
    const int64_t k = std::min<int64_t>(microbatch, n - start);
    torch::Tensor x, y;
    if (hostImages && hostLabels) {
      // Host buffers are sample-major. Sample `start` begins `start·plane·C` floats in, and labels
      // take one byte per pixel.
      x = torch::from_blob(const_cast<float*>(hostImages + start * plane * C), {k, C, H, W}, torch::kFloat).to(device);
      y = torch::from_blob(const_cast<uint8_t*>(hostLabels + start * plane), {k, 1, H, W}, torch::kUInt8).to(device);
    } else {
      // In the device path, slicing selects rows of tensors already on the device.
      x = deviceImages.slice(0, start, start + k);
      y = deviceLabels.slice(0, start, start + k);
    }
    auto [p, m] = model.forward(x);
    if (!m.defined()) return false;  // the forward pass failed and has said why
    auto [sd, bd, loss] = ANN_XnetCombinedLoss(s, numClasses, p, m, y);
    // The loss is multiplied by k, so the sums are per-sample totals that the caller divides by n.
    total += loss.item<double>() * double(k);
    soft += sd.item<double>() * double(k);
    // Cancellation is checked before and after backward, so a stop request is seen between the two
    // costly steps.
    if (keepGoing && !keepGoing()) return false;
    if (train) (loss * (double(k) / double(n))).backward();
    if (keepGoing && !keepGoing()) return false;
  }
  // The single step after the loop applies the gradient of the whole batch.
  if (train) optimizer.step();
  if (totalSum) *totalSum = total;
  if (softSum) *softSum = soft;
  return true;
}

// Tries 50 learning rates evenly spaced in log scale. Each trial restores the saved model and
// optimizer, takes one training step on the batch, then measures the loss on the same batch
// without gradients. For example, lowest 1e-6 and highest 1e-3 give lo −6, hi −3 and step 3/49 ≈
// 0.061, so i=0 is 1e-6 and i=49 is 1e-3.
bool ANN_XnetLearningRateSearch(const ANN_XnetSettings& s, const torch::Device& device, Base_XMODELImpl& model,
                                torch::optim::Optimizer& optimizer, int numClasses, int64_t n, int microbatch,
                                const float* hostImages, const uint8_t* hostLabels, int W, int H, int C, double lowest,
                                double highest, bool show, bool* stopped) {
  ANN_Progress progress(L"Determine LR for the epoch", show);
  const std::function<bool()> keepGoing = [&] { return progress.poll(); };
  const std::unique_ptr<std::stringstream> snapshot = ANN_SaveSnapshot(model, optimizer);
  // The batch is placed on the device once for all 50 trials. clone gives the tensors their own
  // storage, apart from the host buffers.
  const torch::Tensor images = torch::from_blob(const_cast<float*>(hostImages), {n, C, H, W}, torch::kFloat).to(device).clone();
  const torch::Tensor labels = torch::from_blob(const_cast<uint8_t*>(hostLabels), {n, 1, H, W}, torch::kUInt8).to(device).clone();
  const double lo = std::log10(lowest), hi = std::log10(highest), step = (hi - lo) / 49;
  double bestLoss = 1e60, bestRate = lowest;
  for (int i = 0; i < 50; ++i) {
    const double rate = std::pow(10.0, lo + i * step);
    ANN_RestoreSnapshot(*snapshot, model, optimizer);
    ANN_SetLearningRate(optimizer, rate);
    // On a stop or failure the function returns without restoring the snapshot, so the model keeps
    // the state of the interrupted trial.
    if (!progress.step(i, 50, 1, 98) ||
        !ANN_XnetBatchStep(s, true, device, model, optimizer, numClasses, n, microbatch, nullptr, nullptr, W, H, C,
                           images, labels, nullptr, nullptr, keepGoing)) {
      if (stopped) *stopped = progress.stopped();
      return false;
    }
    double loss = NAN;
    // The measuring pass gets no keepGoing, so it cannot be cancelled, and its failure leaves
    // *stopped unset.
    if (!ANN_XnetBatchStep(s, false, device, model, optimizer, numClasses, n, microbatch, nullptr, nullptr, W, H, C, images, labels, &loss, nullptr))
      return false;
    // A not-a-number loss fails the comparison, so it can never become the best.
    if (loss < bestLoss) bestLoss = loss, bestRate = rate;  // a not-a-number loss never wins
  }
  // The weights go back to the state before the search; only the chosen rate changes.
  ANN_RestoreSnapshot(*snapshot, model, optimizer);
  ANN_SetLearningRate(optimizer, bestRate);
  return true;
}

// Evaluates one sample at a time in inference mode. The soft, binary and hard dice are averaged
// over the n samples, and per-class dice is pooled over all pixels of all samples, class 0
// included. On a forward failure it returns false and leaves *out untouched; with n zero the three
// means become 0/0, not a number.
bool ANN_XnetEvaluate(const ANN_XnetSettings& s, Base_XMODELImpl& model, const torch::Device& device,
                      void* const* images, void* const* labels, int64_t n, int W, int H, int C, int numClasses,
                      ANN_XnetEvaluation* out) {
  model.eval();
  c10::InferenceMode inference;
  ANN_XnetEvaluation e;
  std::vector<double> overlap(static_cast<size_t>(numClasses), 0.0), sum(static_cast<size_t>(numClasses), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    // images and labels are arrays of per-sample pointers, not one contiguous block.
    const torch::Tensor x = torch::from_blob(images[i], {1, C, H, W}, torch::kFloat).to(device);
    const torch::Tensor y = torch::from_blob(labels[i], {1, 1, H, W}, torch::kUInt8).to(device);
    auto [p, m] = model.forward(x);
    if (!m.defined()) return false;
    auto [soft, binary, loss] = ANN_XnetCombinedLoss(s, numClasses, p, m, y);
    e.softDice += soft.item<double>();
    e.binaryDice += binary.item<double>();
    e.hardDice += ANN_XnetHardDice(numClasses, m, y).item<double>();
    const torch::Tensor a = oneHot(m.argmax(1), numClasses), o = oneHot(y.squeeze(1).to(torch::kLong), numClasses);
    // Summing over the batch and pixel dimensions gives one value per class, moved to the CPU as
    // double for indexing.
    const torch::Tensor inter = (a * o).sum({0, 2, 3}).to(torch::kDouble).cpu(), both = (a.sum({0, 2, 3}) + o.sum({0, 2, 3})).to(torch::kDouble).cpu();
    for (int c = 0; c < numClasses; ++c) overlap[size_t(c)] += inter[c].item<double>(), sum[size_t(c)] += both[c].item<double>();
  }
  e.softDice /= double(n), e.binaryDice /= double(n), e.hardDice /= double(n);
  // The pooled dice is 2·overlap/sum. For example, an overlap of 30 pixels and a sum of 80 give
  // 0.75.
  for (int c = 0; c < numClasses; ++c) e.classDice.push_back(2 * (overlap[size_t(c)] + 1e-8) / (sum[size_t(c)] + 1e-8));
  *out = std::move(e);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Training
// ---------------------------------------------------------------------------------------------

namespace {

// Picks the model kind and the names used for the parameter check, the file prefix and the
// progress caption.
struct XnetKind {
  bool ynet;
  const wchar_t* exportName;
  const wchar_t* prefix;
  const wchar_t* caption;
};

// The Ynet binary head follows the shared settings, so s.binaryHead must be set before a Ynet is
// built or reloaded.
XModelPtr buildModel(const XnetKind& kind, const ANNMODELCFG& cfg) {
  if (kind.ynet) return std::make_shared<YMODELImpl>(cfg, ANN_XnetSettingsOf(true).binaryHead);
  return std::make_shared<XMODELImpl>(cfg);
}

// The best model back from its files, or null ("Best model reload error : \n" and the text).
XModelPtr LoadModelFromFile(const XnetKind& kind, bool useGpu, const wchar_t* configPath, const wchar_t* modelPath) {
  // Picks the device, reads the configuration and rebuilds the architecture from it. It then loads
  // the weights strictly and moves the model to the device, turning any failure into a message and
  // a null result.
  ANN_Progress progress(L"Loading Model", true);
  std::unique_ptr<torch::Device> device(ANN_ChooseDevice(useGpu));
  if (!device) return nullptr;
  ANNMODELCFG cfg;
  CString why;
  if (!ANN_ReadModelCfg(configPath, &cfg, &why)) {
    ANN_NamedMessage(L"LoadModelFromFile", L"Best model reload error : \n" +
                                               (why.IsEmpty() ? CString(configPath) + L" : cannot be opened" : why));
    return nullptr;
  }
  try {
    XModelPtr model = buildModel(kind, cfg);
    ANN_LoadModuleStrict(*model, modelPath);
    model->to(*device);
    return model;
  } catch (...) {
    ANN_NamedMessage(L"LoadModelFromFile",
                     L"Best model reload error : \n" + CString(modelPath) + L" : " + ANN_CurrentExceptionText());
    return nullptr;
  }
}

// Resets the kind's settings on every exit from trainXnet, early returns included, so the next run
// starts from defaults.
struct SettingsScope {
  bool ynet;
  ~SettingsScope() { ANN_XnetSettingsOf(ynet) = ANN_XnetSettings{}; }
};

// Checks the parameters, sets up the shared settings and loads the slices. It then builds and
// initialises the model and trains epoch by epoch, saving the model with the best test hard dice.
// Finally it reloads that model from the temporary files, commits them and reports. Temporary slot
// 0 holds the weights, 1 the configuration and 2 the epoch log.
bool trainXnet(const XnetKind& kind, ANNTRAINPARM* parm, const wchar_t* folder, bool show) {
  const wchar_t* prefix = kind.prefix;
  if (!ANN_CheckTrainParm(kind.exportName, parm, ANN_Family::Xnet)) return false;
  // The model pair and the epoch table of an earlier run stay until this run has finished.
  ANN_PendingFiles files({CString(parm->ModelPath), CString(parm->ModelCfgPath),
                          CString(parm->FoldLogPath ? parm->FoldLogPath : L"")});
  std::unique_ptr<torch::Device> device(ANN_ChooseDevice(parm->UseGpu != 0));
  if (!device) return false;
  SettingsScope scope{kind.ynet};
  ANN_XnetSettings& s = ANN_XnetSettingsOf(kind.ynet);
  s.alpha = parm->XentropyAlpha;
  s.beta = parm->BinLossAlpha;
  // A near-zero beta disables the binary head, which shapes both the Ynet architecture and the
  // combined loss.
  s.binaryHead = std::abs(s.beta) >= 1e-100;
  s.classWeights = ANN_MakeClassWeights(parm->XentropyClassW, parm->NumClasses, *device, TORCHDT_FLOAT32);
  if (!s.classWeights.defined()) return false;
  const int64_t B = std::max(1, parm->BatchLng);
  const int micro = std::max(1, parm->MicrobatchLng);
  // The training pairs enlarged by registering them onto each other, when asked.
  std::optional<ANN_Expansion> expansion;
  if (parm->Augment.ExpandByRegistration)
    expansion = ANN_Expansion{ANN_CrossFlexRecord(parm->Augment), parm->Augment.ExpandCount, parm->Augment.ExpandLimit};
  ANN_SampleSet train, test;
  DIM3D dims;
  int C = 0;
  if (!ANN_LoadSlicePairs(prefix, folder, parm->SlabR, parm->SigNormMethod, parm->SigNormIntvLo, parm->SigNormIntvHi,
                          parm->NumClasses, &train, &test, &dims, &C, show, expansion ? &*expansion : nullptr))
    return false;
  const int W = dims.w, H = dims.h;
  // There are ceil(N/B) batches. For example, N=1000 and B=64 give nB=16, the last holding 40
  // samples.
  const int64_t N = train.count, plane = int64_t(W) * H;
  const ANNMODELCFG cfg = ANN_ModelConfigOf(parm, C, dims);
  XModelPtr model;
  try {
    model = buildModel(kind, cfg);
    model->to(*device);
  } catch (...) {
    ANN_NamedMessage(prefix, L"Model\\Optimizer initialization error : \n");
    return false;
  }
  if (!ANN_WriteModelCfg(files.Temporary(1), &cfg, parm)) return false;
  ANN_InitParamsXavier(*model);
  // Staging buffers receive the next batch while the current one stands in the transfer buffers.
  twk::PfHolder<float> stageImages(static_cast<float*>(pf_malloc(B * plane * C * 4)));
  twk::PfHolder<uint8_t> stageLabels(static_cast<uint8_t*>(pf_malloc(B * plane)));
  if (!stageImages || !stageLabels) return false;
  twk::PfHolder<float> batchImages(static_cast<float*>(pf_malloc(B * plane * C * 4)));
  twk::PfHolder<uint8_t> batchLabels(static_cast<uint8_t*>(pf_malloc(B * plane)));
  if (!batchImages || !batchLabels) {
    ANN_NamedMessage(prefix, L"Failed CUDA host alloc");
    return false;
  }
  ANN_RandGen gen;
  if (!gen.p) return false;
  const int64_t nB = (N + B - 1) / B;
  // The total step count for the progress display treats a negative epoch count as zero.
  const int64_t total = nB * std::max(0, parm->NumEpochs);
  ANN_Progress progress(kind.caption, show);
  ANN_File log;
  if (!ANN_OpenEpochLog(prefix, files.Temporary(2), "epoch\tTrainDICEloss\tTestBinDICELoss\tTestSoftDICEloss\tTestHardDICEloss\n", &log))
    return false;
  const long startClock = twk::clockMs();
  const int64_t startCounter = PR_GetPerformanceCounter();
  std::unique_ptr<torch::optim::Adam> optimizer;
  try {
    optimizer = std::make_unique<torch::optim::Adam>(model->parameters(), torch::optim::AdamOptions(0.001));
  } catch (...) {
    ANN_NamedMessage(prefix, L"Model\\Optimizer initialization error : \n");
    return false;
  }
  // best starts at 0, so weights are saved only when an epoch's hard dice exceeds 0. If none does,
  // the reload after training fails and the run returns false.
  double lr = 0.001, best = 0, epochSoft = 0;
  ANN_XnetEvaluation last;
  int finishedEpochs = 0;
  // Esc ends the run here; the model of the best finished epoch, when there is one, is kept aside.
  auto stopped = [&] {
    log.close();
    ANN_ReportStop(prefix, finishedEpochs, files.Written(0) ? files.KeepAside() : ANN_PendingFiles::Kept{});
    return false;
  };
  const std::function<bool()> keepGoing = [&] { return progress.poll(); };
  for (int e = 0; e < parm->NumEpochs; ++e) {
    if (e > 0) ANN_SizeTensorThreads();
    // A new shuffled order is drawn for each epoch.
    twk::PfHolder<int> order(PR_ShuffleIntegerArray(gen.p, N));
    if (!order) return false;
    // Scheme 1 decays the rate before each epoch, so the first epoch already runs at
    // 0.001·LRexpdecay.
    if (parm->LRscheme == 1) {
      lr *= parm->LRexpdecay;
      ANN_SetLearningRate(*optimizer, lr);
    }
    double softSum = 0;
    int64_t pending = 0;  // samples in the transfer buffers
    // The loop runs nB+1 times as a pipeline. Pass b fetches batch b into staging, trains on batch
    // b−1 in the transfer buffers, then copies staging across. With nB=3, training happens on
    // passes 1, 2 and 3, and pass 3 fetches nothing.
    for (int64_t b = 0; b <= nB; ++b) {
      int64_t fetched = 0;
      if (b < nB) {
        // The last batch may be short because its last index is clipped to N−1.
        const int64_t first = b * B, lastIndex = std::min((b + 1) * B, N) - 1;
        fetched = lastIndex - first + 1;
        VA_ObtainNextBatch(TORCHDT_FLOAT32, train.images, plane * C, TORCHDT_UINT8, train.labels, plane, order.get(),
                           first, lastIndex, stageImages.get(), stageLabels.get());
      }
      if (b >= 1) {
        // Scheme 3 searches between 1e-6 and 1e-3 on the first batch of every epoch, before
        // training on it. The epoch progress is closed and reopened around the search's own
        // progress display.
        if (parm->LRscheme == 3 && b == 1) {
          progress.end();
          bool searchStopped = false;
          if (!ANN_XnetLearningRateSearch(s, *device, *model, *optimizer, parm->NumClasses, pending, micro,
                                          batchImages.get(), batchLabels.get(), W, H, C, 1e-6, 1e-3, show,
                                          &searchStopped))
            return searchStopped ? stopped() : false;
          progress.start(kind.caption);
        }
        double soft = 0;
        // soft comes back as a sample-weighted sum, so softSum divided by N gives the epoch's mean
        // soft dice.
        if (!ANN_XnetBatchStep(s, true, *device, *model, *optimizer, parm->NumClasses, pending, micro, batchImages.get(),
                               batchLabels.get(), W, H, C, torch::Tensor(), torch::Tensor(), nullptr, &soft, keepGoing))
          return progress.stopped() ? stopped() : false;
        softSum += soft;
      }
      if (b < nB) {
        // The copy happens only after training, because training reads the transfer buffers;
        // copying earlier would replace the batch being trained.
        std::memcpy(batchImages.get(), stageImages.get(), size_t(fetched * plane * C) * sizeof(float));
        std::memcpy(batchLabels.get(), stageLabels.get(), size_t(fetched * plane));
        pending = fetched;
      }
      if (b >= 1) {
        // The line shows the previous epoch's figures, since epochSoft and last change only after
        // an epoch ends. Memory is shown as 0.0.
        const int64_t step = e * nB + b;
        const CString line = FmtStr(
            L"%s : (tsamples=%u\\LR=%e\\Mem=%3.1lf GB) E%u_of_%u\\B%u_of_%u EpochDICE=%e binValidDICE=%e ValidDICE=%e BestValidDICE=%e",
            kind.caption, unsigned(N), ANN_LearningRate(*optimizer), 0.0, unsigned(e), unsigned(parm->NumEpochs),
            unsigned(b - 1), unsigned(nB), epochSoft, last.binaryDice, last.softDice, best);
        if (!progress.trainingStep(step, total, line, startClock, show)) return stopped();
      }
    }
    epochSoft = softSum / double(N);
    // The test set is evaluated after every epoch, and a failure ends the run.
    if (!ANN_XnetEvaluate(s, *model, *device, test.images, test.labels, test.count, W, H, C, parm->NumClasses, &last)) return false;
    // Only a strictly higher hard dice overwrites the saved weights.
    if (last.hardDice > best) {
      ANN_SaveModule(*model, files.Temporary(0));
      best = last.hardDice;
    }
    // The log records losses as 1 − dice and is written only when the file is open.
    if (log.f && !ANN_Printf(log.f, "%u\t%e\t%e\t%e\t%e\n", unsigned(e), 1 - epochSoft, 1 - last.binaryDice,
                             1 - last.softDice, 1 - last.hardDice))
      return false;
    ++finishedEpochs;
  }
  progress.end();
  log.close();
  // The training model and optimizer are dropped before the best model is loaded.
  optimizer.reset();
  model.reset();
  // The new pair replaces the earlier one once it loads whole.
  XModelPtr bestModel = LoadModelFromFile(kind, parm->UseGpu != 0, files.Temporary(1), files.Temporary(0));
  if (!bestModel || !files.Commit(prefix)) return false;

  // The result report.
  bestModel->eval();
  const double elapsed = PR_GetElapsedTime(startCounter);
  ANN_Progress results(L"Generating results", show);
  ANN_XnetEvaluation e;
  // The final report re-evaluates the test set with the reloaded best model.
  if (!ANN_XnetEvaluate(s, *bestModel, *device, test.images, test.labels, test.count, W, H, C, parm->NumClasses, &e)) return false;
  PR_DisplayDoubleValue(L"FinMcHardDice", e.hardDice);
  // One line per class with its label name and pooled hard dice; the table is both shown and
  // copied to the clipboard.
  CString table = L"Tissue\tSoftGate-HardDice\n", className;
  for (int c = 0; c < parm->NumClasses; ++c) {
    ANN_LabelName(className, parm->LabelScheme, c);
    table += FmtStr(L"%s : %f\n", className.GetString(), e.classDice[size_t(c)]);
  }
  ANN_ShowMessage(table, MB_OK | MB_ICONINFORMATION);
  PR_CopyStrToClipboard(table.GetString());
  results.end();
  // The "Best" figures are those of the reloaded best model. The time is measured from before the
  // first epoch.
  ANN_ShowMessage(FmtStr(L"Nepoch=%u\nBest SoftDICE=%e\nBest HardDICE=%e\nTime (s)=%8.2lf", unsigned(parm->NumEpochs),
                         e.softDice, e.hardDice, elapsed),
                  MB_OK | MB_ICONINFORMATION);
  return true;
}

}  // namespace

// Runs the Xnet variant of trainXnet inside ANN_Guarded and ANN_OnFreeCores.
TWKANN_API bool TWKANN_TrainBreastXnet2D(ANNTRAINPARM* parm, const wchar_t* folder, bool show) {
  const XnetKind kind{false, L"TWKANN_TrainBreastXnet2D", L"TrainBreastXnet2D", L"Xmodel"};
  return ANN_Guarded(kind.exportName, false,
                     [&] { return ANN_OnFreeCores([&] { return trainXnet(kind, parm, folder, show); }); });
}

// Runs the Ynet variant, whose binary head depends on BinLossAlpha being nonzero.
TWKANN_API bool TWKANN_TrainBreastYnet2D(ANNTRAINPARM* parm, const wchar_t* folder, bool show) {
  const XnetKind kind{true, L"TWKANN_TrainBreastYnet2D", L"TrainBreastYnet2D", L"Ymodel"};
  return ANN_Guarded(kind.exportName, false,
                     [&] { return ANN_OnFreeCores([&] { return trainXnet(kind, parm, folder, show); }); });
}
