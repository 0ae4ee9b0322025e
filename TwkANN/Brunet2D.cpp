// BRUNET2D: architecture, initialisation, optimiser, loss, batch step, evaluation and loader.
#include "Brunet2D.h"

#include <algorithm>
#include <cmath>

// ---------------------------------------------------------------------------------------------
// Architecture
// ---------------------------------------------------------------------------------------------

torch::Tensor ApplyFiLM2D(const torch::Tensor& x, const torch::Tensor& gamma, const torch::Tensor& beta) {
  // FiLM modulation: gamma and beta hold one value per sample and channel ([N, C]). Each is cast
  // to x's element type and reshaped to [N, C, 1, 1], so it broadcasts over every pixel of its
  // channel. Example: x [2, 16, 64, 64] with gamma [2, 16] scales channel c of sample n by
  // gamma[n][c], then adds beta[n][c].
  TORCH_CHECK(gamma.dim() == 2 && beta.dim() == 2, "FiLM expects [N,C] gamma/beta");
  const int64_t c = x.size(1);
  TORCH_CHECK(gamma.size(1) == c && beta.size(1) == c, "FiLM C mismatch: got gamma/beta C=", gamma.size(1),
              ", expected ", c);
  const auto g = gamma.to(x.scalar_type()).reshape({gamma.size(0), c, 1, 1});
  const auto b = beta.to(x.scalar_type()).reshape({beta.size(0), c, 1, 1});
  return x * g + b;
}

namespace {

// Padding kernel/2 keeps height and width for odd kernels: kernel 3 gives padding 1, kernel 5
// gives padding 2, and kernel 1 (the projections) gives padding 0. Every convolution built here
// has stride 1 and a bias.
torch::nn::Conv2dOptions convOptions(int in, int out, int kernel) {
  return torch::nn::Conv2dOptions(in, out, kernel).stride(1).padding(kernel / 2).bias(true);
}

}  // namespace

DoubleconvPI2DImpl::DoubleconvPI2DImpl(bool residual_, int kernel, double dropoutRate, int in, int out, bool affine)
    : residual(residual_) {
  // Only an odd kernel keeps the size exact with convOptions' padding. An even kernel would grow
  // each side by one pixel, and then the residual sum and the skip concatenation would no longer
  // line up.
  TORCH_CHECK(kernel >= 1 && kernel % 2 == 1, "Kernel must be odd");
  conv1 = register_module("conv1", torch::nn::Conv2d(convOptions(in, out, kernel)));
  conv2 = register_module("conv2", torch::nn::Conv2d(convOptions(out, out, kernel)));
  inn1 = register_module("inn1", torch::nn::InstanceNorm2d(torch::nn::InstanceNorm2dOptions(out).affine(affine)));
  inn2 = register_module("inn2", torch::nn::InstanceNorm2d(torch::nn::InstanceNorm2dOptions(out).affine(affine)));
  // A rate whose magnitude is below 1e-100 counts as zero. No dropout module is registered then,
  // and forward skips the step.
  if (std::abs(dropoutRate) >= 1e-100)
    dropout = register_module("dropout", torch::nn::Dropout2d(torch::nn::Dropout2dOptions(dropoutRate)));
  // The 1x1 projection exists only when the channel count changes, so the residual sum in forward
  // always adds tensors of equal channels. With in == out the identity is added unchanged.
  if (in != out) equalize_channels = register_module("equalize_channels", torch::nn::Conv2d(convOptions(in, out, 1)));
}

// The order is conv, instance norm, SiLU, then conv, norm, optional channel dropout, optional
// residual add, and a final SiLU after the sum. identity keeps the block's input because x is
// overwritten before the residual needs it.
torch::Tensor DoubleconvPI2DImpl::forward(torch::Tensor x) {
  const torch::Tensor identity = x;
  x = torch::silu(inn1(conv1(x)));
  x = inn2(conv2(x));
  if (dropout) x = dropout(x);
  if (residual) x = x + (equalize_channels ? equalize_channels(identity) : identity);
  return torch::silu(x);
}

// The FiLM variant modulates after each instance norm and before the activation or dropout.
// gamma1/beta1 and gamma2/beta2 must each have `out` columns, which ApplyFiLM2D checks.
torch::Tensor DoubleconvPI2DImpl::forward(torch::Tensor x, const torch::Tensor& gamma1, const torch::Tensor& beta1,
                                          const torch::Tensor& gamma2, const torch::Tensor& beta2) {
  const torch::Tensor identity = x;
  x = torch::silu(ApplyFiLM2D(inn1(conv1(x)), gamma1, beta1));
  x = ApplyFiLM2D(inn2(conv2(x)), gamma2, beta2);
  if (dropout) x = dropout(x);
  if (residual) x = x + (equalize_channels ? equalize_channels(identity) : identity);
  return torch::silu(x);
}

DownblockPI2DImpl::DownblockPI2DImpl(bool residual, int kernel, double dropout, int in, int out, int pool_)
    : pool(pool_) {
  // Encoder blocks always use affine instance norms and are never FiLM-modulated.
  dblconv = register_module("dblconv", DoubleconvPI2D(residual, kernel, dropout, in, out, true));
}

// Returns three tensors: the pre-pool features, which the decoder uses as the skip connection; the
// pooled map for the next level; and the argmax indices that the matching decoder needs for
// max_unpool2d. With pool 2 and ceil mode off, a side of 65 pixels pools to 32.
std::tuple<torch::Tensor, torch::Tensor, torch::Tensor> DownblockPI2DImpl::forward(const torch::Tensor& x) {
  torch::Tensor f = dblconv->forward(x);
  auto [pooled, indices] = at::max_pool2d_with_indices(f, {pool, pool}, {pool, pool}, {0, 0}, {1, 1}, false);
  return {f, pooled, indices};
}

Upunpool2DImpl::Upunpool2DImpl(bool residual, int kernel, double dropout, int in, int out, bool affine) {
  // The double conv takes 2*in channels because forward concatenates the unpooled tensor (in
  // channels) with a skip of in channels. In BRUNET2DFX, for example, up1 gets 16B from the
  // bottleneck and 16B from down4.
  dblconv = register_module("dblconv", DoubleconvPI2D(residual, kernel, dropout, 2 * in, out, affine));
}

torch::Tensor Upunpool2DImpl::forward(const torch::Tensor& x, const torch::Tensor& skip, const torch::Tensor& indices,
                                      const torch::Tensor& gamma1, const torch::Tensor& beta1,
                                      const torch::Tensor& gamma2, const torch::Tensor& beta2) {
  // Unpooled to the skip's size, so odd sizes come back exactly.
  const torch::Tensor u = at::max_unpool2d(x, indices, {skip.size(2), skip.size(3)});
  // The concatenation puts the unpooled tensor first and the skip second; a stored model's conv1
  // weights follow this channel order.
  return dblconv->forward(torch::cat({u, skip}, 1), gamma1, beta1, gamma2, beta2);
}

// Width grows with the bits needed to index v values, clamped to 4..16 and never above v.
// Examples: v=1 gives 1; v=3 gives 2 bits, min(3, 4) = 3; v=10 gives 4 bits, width 8; v=1000 gives
// 10 bits, 20 clamped to 16.
int MetaFiLMMultiImpl::EmbeddingWidth(int v) {
  const int bits = int(std::ceil(std::log2(double(std::max(v, 2)))));
  return std::min(v, std::min(16, std::max(4, 2 * bits)));
}

// Tables are appended in category order, so the archive names them emb_list.0, emb_list.1, and so
// on. The MLP's input width is the sum of all table widths. Its outWidth outputs are split by
// forward into gamma and beta halves.
MetaFiLMMultiImpl::MetaFiLMMultiImpl(const std::vector<int>& categorySizes, int hidden, int outWidth)
    : numCategories(int(categorySizes.size())) {
  emb_list = register_module("emb_list", torch::nn::ModuleList());
  int total = 0;
  for (size_t i = 0; i < categorySizes.size(); ++i) {
    const int v = categorySizes[i];
    TORCH_CHECK(v >= 1, "CategorySize[", i, "] must be >= 1");
    const int w = EmbeddingWidth(v);
    emb_list->push_back(torch::nn::Embedding(v, w));
    total += w;
  }
  mlp = register_module("mlp", torch::nn::Sequential(torch::nn::Linear(total, hidden), torch::nn::ReLU(),
                                                     torch::nn::Linear(hidden, outWidth)));
}

torch::Tensor MetaFiLMMultiImpl::forward(const torch::Tensor& metaIdx) {
  // Column i of metaIdx indexes table i, so its values must lie in 0..categorySizes[i]-1.
  TORCH_CHECK(metaIdx.size(1) == numCategories, "meta_idx.size(1) must equal NumberOfCategories");
  std::vector<torch::Tensor> lookups;
  for (int i = 0; i < numCategories; ++i)
    lookups.push_back(emb_list[size_t(i)]->as<torch::nn::Embedding>()->forward(metaIdx.select(1, i).to(torch::kLong)));
  const torch::Tensor h = mlp->forward(torch::cat(lookups, 1));
  const int64_t half = h.size(1) / 2;
  // tanh keeps gamma in (0.7, 1.3) and beta in (-0.5, 0.5). With the near-zero output layer from
  // ANN_InitMetaOutputLayer, h is about 0, so training starts near gamma 1 and beta 0 (identity
  // modulation). An odd output width drops its last column.
  const torch::Tensor gamma = 1 + 0.3 * torch::tanh(h.slice(1, 0, half));
  const torch::Tensor beta = 0.5 * torch::tanh(h.slice(1, half, 2 * half));
  return torch::cat({gamma, beta}, 1);
}

// A category count below 1 is stored as 0 and means no metadata branch.
BRUNET2DFXImpl::BRUNET2DFXImpl(const ANNMODELCFG& cfg, int categories, const int* categorySizes)
    : residual(cfg.useResidual),
      numClassesMC(cfg.numClassesMC),
      dropRate(cfg.DropRate),
      baseChan(cfg.BaseChan),
      kernel(cfg.ConvKern),
      inChannels(cfg.uInChan),
      numCategories(categories < 1 ? 0 : categories) {
  const int B = baseChan, K = kernel;
  const double d = dropRate;
  // These are the widths of the eight FiLM slots, two per decoder block in decoding order, each
  // equal to that block's output channels. Example: B=16 gives 128, 128, 64, 64, 32, 32, 16, 16.
  // Then sumC is 480, and the metadata MLP outputs 960 values, gammas first and betas after.
  filmChannels = {8 * B, 8 * B, 4 * B, 4 * B, 2 * B, 2 * B, B, B};
  sumC = 0;
  for (int c : filmChannels) sumC += c;
  // Without categories the decoder norms learn their own scale and shift. With categories they are
  // non-affine, and FiLM's gamma and beta take that role.
  const bool decoderAffine = numCategories == 0;
  // A 1x1 conv maps the input to B channels. Four encoder levels each double the channels and
  // halve the size, with dropout rising from d/4 to d. The bottleneck keeps 16B. Four decoder
  // levels mirror the encoder with dropout falling to 0, and a 1x1 conv gives numClassesMC logits.
  start = register_module("start", torch::nn::Conv2d(convOptions(inChannels, B, 1)));
  down1 = register_module("down1", DownblockPI2D(residual, K, 0.25 * d, B, 2 * B, 2));
  down2 = register_module("down2", DownblockPI2D(residual, K, 0.5 * d, 2 * B, 4 * B, 2));
  down3 = register_module("down3", DownblockPI2D(residual, K, 0.75 * d, 4 * B, 8 * B, 2));
  down4 = register_module("down4", DownblockPI2D(residual, K, d, 8 * B, 16 * B, 2));
  bottom = register_module("bottom", DoubleconvPI2D(residual, K, d, 16 * B, 16 * B, true));
  up1_mc = register_module("up1_mc", Upunpool2D(residual, K, 0.75 * d, 16 * B, 8 * B, decoderAffine));
  up2_mc = register_module("up2_mc", Upunpool2D(residual, K, 0.5 * d, 8 * B, 4 * B, decoderAffine));
  up3_mc = register_module("up3_mc", Upunpool2D(residual, K, 0.25 * d, 4 * B, 2 * B, decoderAffine));
  up4_mc = register_module("up4_mc", Upunpool2D(residual, K, 0.0, 2 * B, B, decoderAffine));
  final_mc = register_module("final_mc", torch::nn::Conv2d(convOptions(B, numClassesMC, 1)));
  // categorySizes must point to numCategories sizes.
  if (numCategories > 0)
    meta = register_module("meta", MetaFiLMMulti(std::vector<int>(categorySizes, categorySizes + numCategories), 128,
                                                 2 * sumC));
}

// metaIdx is read only with categories. Without them it may be undefined, and identity modulation
// (gamma 1, beta 0) in x's type and device lets the same decoder path serve both cases.
torch::Tensor BRUNET2DFXImpl::forward(torch::Tensor x, torch::Tensor metaIdx) {
  torch::Tensor gammaAll, betaAll;
  const int64_t n = x.size(0);
  if (numCategories > 0) {
    TORCH_CHECK(metaIdx.defined() && metaIdx.dim() == 2, "meta_idx must be [N, NumberOfCategories]");
    // Columns 0..sumC-1 of the MLP output are the gammas and columns sumC..2*sumC-1 the betas, in
    // the order MetaFiLMMulti concatenates them.
    const torch::Tensor film = meta(metaIdx.to(torch::kLong));
    gammaAll = film.slice(1, 0, sumC);
    betaAll = film.slice(1, sumC, 2 * sumC);
    TORCH_CHECK(gammaAll.size(1) == sumC && betaAll.size(1) == sumC, "Unexpected FiLM sizes");
  } else {
    gammaAll = torch::ones({n, sumC}, x.options());
    betaAll = torch::zeros({n, sumC}, x.options());
  }
  const torch::Tensor x0 = start(x);
  auto [s1, p1, i1] = down1(x0);
  auto [s2, p2, i2] = down2(p1);
  auto [s3, p3, i3] = down3(p2);
  auto [s4, p4, i4] = down4(p3);
  const torch::Tensor b = bottom->forward(p4);
  // The cursor walks both tensors in filmChannels order. With B=16, slot 0 takes columns 0..127,
  // slot 1 takes 128..255, slot 2 takes 256..319, and so on up to 480.
  int64_t cursor = 0;
  auto slice = [&](torch::Tensor& gamma, torch::Tensor& beta, int c) {
    TORCH_CHECK(cursor + c <= sumC, "FiLM slicing overflow");
    gamma = gammaAll.slice(1, cursor, cursor + c);
    beta = betaAll.slice(1, cursor, cursor + c);
    cursor += c;
  };
  torch::Tensor g[8], be[8];
  for (int k = 0; k < 8; ++k) slice(g[k], be[k], filmChannels[size_t(k)]);
  // Each decoder level takes the skip features and pooling indices of the encoder level of the
  // same size, so unpooling puts values back where the maxima were taken.
  torch::Tensor u = up1_mc(b, s4, i4, g[0], be[0], g[1], be[1]);
  u = up2_mc(u, s3, i3, g[2], be[2], g[3], be[3]);
  u = up3_mc(u, s2, i2, g[4], be[4], g[5], be[5]);
  u = up4_mc(u, s1, i1, g[6], be[6], g[7], be[7]);
  return final_mc(u);
}

// ---------------------------------------------------------------------------------------------
// Initialisation and optimiser
// ---------------------------------------------------------------------------------------------

void ANN_InitBRUNET2DWeights(BRUNET2DFXImpl& net) {
  // Writing into parameters in place must not be recorded by autograd. modules(false) leaves out
  // the net itself but visits every nested module, including the embeddings and the layers of the
  // metadata Sequential.
  torch::NoGradGuard noGrad;
  for (const auto& m : net.modules(false)) {
    if (auto* conv = m->as<torch::nn::Conv2d>()) {
      // Convolutions get He-normal weights (fan-in, ReLU gain) and zero biases.
      torch::nn::init::kaiming_normal_(conv->weight, 0, torch::kFanIn, torch::kReLU);
      if (conv->bias.defined()) conv->bias.zero_();
    } else if (auto* norm = m->as<torch::nn::InstanceNorm2d>()) {
      // Affine instance norms start as identity. Non-affine norms have undefined weight and bias,
      // so the checks skip them.
      if (norm->weight.defined()) norm->weight.fill_(1);
      if (norm->bias.defined()) norm->bias.zero_();
    } else if (auto* linear = m->as<torch::nn::Linear>()) {
      // Linear layers get He-uniform weights with a=0 and biases uniform in ±1/sqrt(fan-in). For
      // example, a layer with 128 inputs gets biases in ±0.0884.
      torch::nn::init::kaiming_uniform_(linear->weight, 0, torch::kFanIn, torch::kLeakyReLU);
      if (linear->bias.defined()) {
        const double bound = 1.0 / std::sqrt(double(linear->weight.size(1)));
        linear->bias.uniform_(-bound, bound);
      }
    }
  }
  // This runs after the loop, so it overwrites the He-uniform weights the MLP's output layer has
  // just received.
  ANN_InitMetaOutputLayer(net, 0.001);
}

// Without a metadata branch this does nothing. mlp[2] is the second Linear (index 1 is the ReLU).
// Its small normal weights and zero bias make the FiLM output start close to gamma 1 and beta 0.
void ANN_InitMetaOutputLayer(BRUNET2DFXImpl& net, double std) {
  if (!net.meta) return;
  torch::NoGradGuard noGrad;
  auto* last = net.meta->mlp[2]->as<torch::nn::Linear>();
  last->weight.normal_(0, std);
  last->bias.zero_();
}

// Parameters are grouped by name. Biases, normalisation parameters and everything under the
// metadata branch get no weight decay; the rest get weightDecay. Parameters with requires_grad
// false join neither group.
std::unique_ptr<torch::optim::AdamW> ANN_MakeAdamW(BRUNET2DFXImpl& net, double lr, double weightDecay) {
  std::vector<torch::Tensor> decay, noDecay;
  for (const auto& p : net.named_parameters(true)) {
    if (!p.value().requires_grad()) continue;
    const std::string& name = p.key();
    auto has = [&](const char* part) { return name.find(part) != std::string::npos; };
    // A name ending in ".bias" counts as a bias. The substring tests match anywhere in the dotted
    // name, so "up1_mc.dblconv.inn1.weight" matches "inn".
    const bool bias = name.size() >= 5 && name.compare(name.size() - 5, 5, ".bias") == 0;
    const bool free = bias || has("norm") || has("inn") || has("bn") || has("ln") || has("embedding") ||
                      has("emb_list") || has("meta.");
    (free ? noDecay : decay).push_back(p.value());
  }
  std::vector<torch::optim::OptimizerParamGroup> groups;
  const auto options = torch::optim::AdamWOptions(lr).weight_decay(weightDecay);
  // Each group gets its own copy of the options. The second group copies the learning rate and
  // other settings and only sets weight decay to 0. An empty group is not added.
  if (!decay.empty()) groups.emplace_back(decay, std::make_unique<torch::optim::AdamWOptions>(options));
  if (!noDecay.empty()) groups.emplace_back(noDecay, std::make_unique<torch::optim::AdamWOptions>(torch::optim::AdamWOptions(options).weight_decay(0)));
  // Null when no parameter is trainable, so callers must check the result.
  if (groups.empty()) return nullptr;
  return std::make_unique<torch::optim::AdamW>(std::move(groups), options);
}

// ---------------------------------------------------------------------------------------------
// Loader
// ---------------------------------------------------------------------------------------------

namespace {

// Where the configuration's sizes disagree with the tensors of the model archive, read before any
// network is built of them: the first channels and the input channels (the "start" convolution),
// the kernel (the first level's convolution), the classes (the last convolution) and the
// categories (the embedding tables). Empty when they agree.
CString configMismatch(torch::serialize::InputArchive& archive, const ANNMODELCFG& cfg) {
  // t is reused for every lookup below.
  torch::Tensor t;
  auto missing = [](const char* name) {
    return L"the model file holds no tensor '" + CString::fromUtf8(name) + L"': it is no model of this network";
  };
  auto differs = [](const char* field, int64_t configured, int64_t stored) {
    return CString::fromUtf8(field) + FmtStr(L"=%lld, but the model file's network has %lld",
                                             static_cast<long long>(configured), static_cast<long long>(stored));
  };
  // start.weight has shape [B, inChannels, 1, 1]: size 0 gives the base channels and size 1 the
  // input channels.
  if (!ANN_ArchiveTensor(archive, {"start", "weight"}, &t) || t.dim() != 4) return missing("start.weight");
  if (t.size(0) != cfg.BaseChan) return differs("BaseChan", cfg.BaseChan, t.size(0));
  if (t.size(1) != cfg.uInChan) return differs("uInChan", cfg.uInChan, t.size(1));
  // down1's first conv weight has shape [2B, B, K, K]; size 2 is the kernel height.
  if (!ANN_ArchiveTensor(archive, {"down1", "dblconv", "conv1", "weight"}, &t) || t.dim() != 4)
    return missing("down1.dblconv.conv1.weight");
  if (t.size(2) != cfg.ConvKern) return differs("ConvKern", cfg.ConvKern, t.size(2));
  // final_mc.weight has shape [classes, B, 1, 1].
  if (!ANN_ArchiveTensor(archive, {"final_mc", "weight"}, &t) || t.dim() != 4) return missing("final_mc.weight");
  if (t.size(0) != cfg.numClassesMC) return differs("numClassesMC", cfg.numClassesMC, t.size(0));
  // Counts the tables emb_list.0, emb_list.1, ... in the archive, each a 2D [values, width]
  // weight, and stops at the first missing one or after index 32. Each table within the configured
  // count must have catsz rows; messages number categories from 1. Example: NumCat 2 against three
  // stored tables reports NumCat=2 against 3. A model without categories has no tables and agrees
  // with NumCat 0.
  int categories = 0;
  while (categories <= 32 &&
         ANN_ArchiveTensor(archive, {"meta", "emb_list", std::to_string(categories), "weight"}, &t) && t.dim() == 2) {
    if (categories < cfg.NumCat && t.size(0) != cfg.catsz[categories])
      return FmtStr(L"catsz %d is %d, but the model file's category %d has %lld values", categories + 1,
                    cfg.catsz[categories], categories + 1, static_cast<long long>(t.size(0)));
    ++categories;
  }
  if (categories != cfg.NumCat) return differs("NumCat", cfg.NumCat, categories);
  return CString();
}

}  // namespace

BRUNET2DPtr ANN_LoadBRUNET2D(const torch::Device& device, const wchar_t* configPath, const wchar_t* modelPath,
                             ANNMODELCFG* cfgOut) {
  ANN_Progress progress(L"Loading Model", true);
  ANNMODELCFG cfg;
  CString why;
  // When the reader gives no reason, the configuration path is reported as one that cannot be
  // opened.
  if (!ANN_ReadModelCfg(configPath, &cfg, &why)) {
    if (why.IsEmpty()) why = CString(configPath) + L" : cannot be opened";
    ANN_ShowMessage(L"Load model error : \n" + why, MB_OK | MB_ICONINFORMATION);
    return nullptr;
  }
  // The configuration is handed out even when the model later fails to load.
  if (cfgOut) *cfgOut = cfg;
  try {
    // The archive is read once, its sizes compared with the configuration's, and only then is the
    // network built and filled from it: a configuration one line off costs no network of its size.
    torch::serialize::InputArchive archive;
    ANN_LoadArchive(archive, modelPath);
    const CString mismatch = configMismatch(archive, cfg);
    if (!mismatch.IsEmpty()) {
      ANN_ShowMessage(L"Load model error : \n" + CString(configPath) + L" : " + mismatch + L" (" + CString(modelPath) +
                          L")",
                      MB_OK | MB_ICONINFORMATION);
      return nullptr;
    }
    // The network is built on the CPU and filled strictly from the archive already read: every
    // tensor must match and nothing extra may be present. Only then is it moved to the device.
    auto net = std::make_shared<BRUNET2DFXImpl>(cfg, cfg.NumCat, cfg.catsz);
    ANN_LoadModuleStrict(*net, archive);
    net->to(device);
    return net;
  } catch (...) {
    ANN_ShowMessage(L"Load model error : \n" + CString(modelPath) + L" : " + ANN_CurrentExceptionText(),
                    MB_OK | MB_ICONINFORMATION);
    return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Loss and batch step
// ---------------------------------------------------------------------------------------------

ANN_Brunet2DRun& ANN_Brunet2DState() {
  // The single run state read by the loss and batch functions. It is a function-local static,
  // built on first use.
  static ANN_Brunet2DRun state;
  return state;
}

// Takes each sample's mean of values over its mask's nonzero positions, then averages these means
// over the batch. A sample with an empty mask gives 0 (its sum over the clamped 1e-6) and still
// counts in the average. Example: per-sample means 0.4 and 0 (empty mask) give 0.2.
torch::Tensor ANN_MaskedMean(const torch::Tensor& mask, const torch::Tensor& values) {
  const torch::Tensor m = mask.to(values.scalar_type()).flatten(1);
  const torch::Tensor v = values.flatten(1);
  return ((v * m).sum(1) / m.sum(1).clamp_min(1e-6)).mean();
}

// The loss is alpha * masked cross-entropy + (1 - alpha) * overlap term. Alpha 1 skips the overlap
// and alpha 0 skips the cross-entropy, each compared within 1e-100. The overlap is a per-class
// focal Tversky term computed in double on soft-max probabilities of valid (mask > 0) pixels. It
// needs the class-loss tables built for this run with as many classes as the logits have.
torch::Tensor ANN_BRUNET2DLoss(const torch::Tensor& logits, int numClasses, const torch::Tensor& labels,
                               const torch::Tensor& masks) {
  const ANN_Brunet2DRun& run = ANN_Brunet2DState();
  const double alpha = run.alpha;
  const bool alphaOne = std::abs(alpha - 1) < 1e-100, alphaZero = std::abs(alpha) < 1e-100;
  const torch::Tensor target = labels.squeeze(1).to(torch::kLong);
  const torch::Tensor valid = (masks.squeeze(1) > 0).to(logits.scalar_type());
  torch::Tensor overlap;
  if (!alphaOne) {
    const int64_t n = logits.size(0), c = logits.size(1);
    // Probabilities are flattened to [n, c, pixels]. v zeroes masked-out pixels, and t holds each
    // pixel's target class for the scatter.
    const torch::Tensor p = torch::softmax(logits.to(torch::kDouble), 1).reshape({n, c, -1});
    const torch::Tensor v = valid.to(torch::kDouble).reshape({n, 1, -1});
    const torch::Tensor t = target.reshape({n, 1, -1});
    const torch::Tensor S = (p * v).sum(2);
    // The valid pixels of each class, scattered along the target indices.
    const torch::Tensor hit = torch::zeros_like(p).scatter_(1, t, 1.0) * v;
    // Example for one class: 100 valid pixels carry its label and receive mass 90, and other
    // pixels receive mass 30. Then I=90, G=100, S=120, so fp=30 and fn=10.
    const torch::Tensor I = (p * hit).sum(2), G = hit.sum(2);
    const ANN_ClassLossTensors& k = ANN_ClassLoss();
    const torch::Tensor fp = (S - I).clamp_min(0), fn = (G - I).clamp_min(0);
    // Continuing with a=0.3, b=0.7: ti = 90/(90+9+7) ≈ 0.849, and exponent g=0.75 gives
    // (0.151)^0.75 ≈ 0.242. The 1e-8 terms give index 1 (loss 0) to a class with I = fp = fn = 0.
    const torch::Tensor ti = ((I + 1e-8) / (I + k.a * fp + k.b * fn + 1e-8)).clamp(0, 1);
    const torch::Tensor f = torch::pow(1 - ti, k.g);
    // Only classes present in a sample's labels (G > 0) count, weighted by w. Each sample is
    // averaged over the weights of its present classes, and then samples are averaged. A sample
    // with no labelled valid pixel contributes 0 through the 1e-8 floor.
    const torch::Tensor q = k.w * (G > 0).to(torch::kDouble);
    overlap = ((f * q).sum(1) / q.sum(1).clamp_min(1e-8)).mean().to(logits.scalar_type());
    if (alphaZero) return overlap;
  }
  (void)numClasses;
  // Cross-entropy is left unreduced per pixel so that ANN_MaskedMean can apply the mask. The run's
  // class weights, when defined, are cast to the logits' type. Targets are used as class indices
  // at every pixel, masked ones too, so they must lie in 0..classes-1.
  auto options = torch::nn::functional::CrossEntropyFuncOptions().reduction(torch::kNone);
  if (run.classWeights.defined()) options.weight(run.classWeights.to(logits.scalar_type()));
  const torch::Tensor ce = torch::nn::functional::cross_entropy(logits, target, options);
  const torch::Tensor x = ANN_MaskedMean(valid, ce);
  return alphaOne ? x : alpha * x + (1 - alpha) * overlap;
}

namespace {

// Only the float32 code maps to float; any other code computes in double.
torch::ScalarType computeType(int tensorType) { return tensorType == TORCHDT_FLOAT32 ? torch::kFloat : torch::kDouble; }

// A sample fits when its header's width, height and channels equal the run's W, H and the expected
// channel count.
bool sampleFits(const void* image, int channels, int W, int H) {
  const VA_FLEXDIM_HEAD* head = VA_FlexDimHead(image);
  return head->width == W && head->height == H && head->channels == channels;
}

// One micro-batch on the device: images, labels, masks and (with categories) category indices.
struct MicroBatch {
  // x is [mb, channels, H, W] in the compute type; y (labels) and m (masks) are [mb, 1, H, W]
  // bytes; categories is [mb, numCategories] of 64-bit indices and stays undefined without
  // categories.
  torch::Tensor x, y, m, categories;
};

// Copies samples start..start+mb-1 from the host blocks into device tensors. Pixels are read as
// float and converted to the compute type by copy_.
MicroBatch assemble(const torch::Device& device, torch::ScalarType type, int channels, int numCategories,
                    int64_t start, int64_t mb, void* const* images, void* const* labels, void* const* masks,
                    bool reportCopyProblems) {
  const ANN_Brunet2DRun& run = ANN_Brunet2DState();
  const int W = run.W, H = run.H;
  // Zeroed: a row whose copy fails stays empty and its mask excludes it from the loss.
  MicroBatch b;
  b.x = torch::zeros({mb, channels, H, W}, torch::TensorOptions(type).device(device));
  b.y = torch::zeros({mb, 1, H, W}, torch::TensorOptions(torch::kUInt8).device(device));
  b.m = torch::zeros({mb, 1, H, W}, torch::TensorOptions(torch::kUInt8).device(device));
  if (numCategories > 0) b.categories = torch::zeros({mb, numCategories}, torch::TensorOptions(torch::kLong).device(device));
  for (int64_t k = 0; k < mb; ++k) {
    const int64_t i = start + k;
    try {
      b.x[k].copy_(torch::from_blob(const_cast<float*>(VA_FlexDimPixels(images[i])), {channels, H, W}, torch::kFloat));
      b.y[k][0].copy_(torch::from_blob(const_cast<uint8_t*>(VA_FlexDimBytes(labels[i])), {H, W}, torch::kUInt8));
      b.m[k][0].copy_(torch::from_blob(const_cast<uint8_t*>(VA_FlexDimBytes(masks[i])), {H, W}, torch::kUInt8));
    } catch (...) {
      b.x[k].zero_(), b.y[k].zero_(), b.m[k].zero_();
      if (reportCopyProblems)
        ANN_ShowMessage(L"copy_ problem : \n" + ANN_CurrentExceptionText(), MB_OK | MB_ICONINFORMATION);
    }
    // Category indices are copied outside the try, so a failure there goes on to the caller.
    if (numCategories > 0)
      b.categories[k].copy_(torch::from_blob(const_cast<int64_t*>(VA_FlexDimCategories(images[i])), {numCategories}, torch::kLong));
  }
  return b;
}

// Stops at the first null or mis-sized sample and reports it under the caller's name. All samples
// are checked before assemble reads W*H*channels floats from any of them.
bool checkSizes(void* const* images, int64_t count, int channels, const wchar_t* name) {
  const ANN_Brunet2DRun& run = ANN_Brunet2DState();
  for (int64_t i = 0; i < count; ++i)
    if (!images[i] || !sampleFits(images[i], channels, run.W, run.H)) {
      ANN_NamedMessage(name, L"Individual image dimensions mismatch");
      return false;
    }
  return true;
}

}  // namespace

bool BatchForward_FlexDim(const torch::Device& device, int tensorType, int channels, BRUNET2DFXImpl& net,
                          torch::optim::Optimizer& optimizer, int numClasses, int64_t count, int microbatch,
                          void* const* images, void* const* labels, void* const* masks, double* lossOut,
                          const ANN_BatchProgress& keepGoing) {
  if (microbatch < 1) microbatch = 1;
  net.train();
  // Gradients are cleared before the size check, so a rejected batch leaves none behind.
  ANN_ClearGradients(optimizer);
  if (!checkSizes(images, count, channels, L"BatchForward_FlexDim")) return false;
  const torch::ScalarType type = computeType(tensorType);
  // Holds the mb-weighted loss sum on the device; *lossOut receives this sum (e.g. 4*l1 + 4*l2 +
  // 2*l3) through item() after the step.
  torch::Tensor accumulator = torch::zeros({}, torch::TensorOptions(torch::kDouble).device(device));
  for (int64_t start = 0; start < count; start += microbatch) {
    const int64_t mb = std::min<int64_t>(microbatch, count - start);
    MicroBatch b = assemble(device, type, channels, net.numCategories, start, mb, images, labels, masks, true);
    const torch::Tensor logits = net.forward(b.x, b.categories);
    const torch::Tensor loss = ANN_BRUNET2DLoss(logits, numClasses, b.y, b.m);
    {
      torch::NoGradGuard noGrad;
      accumulator += loss.detach().to(torch::kDouble) * double(mb);
    }
    // keepGoing is given the count of samples done, before and after backward. False returns at
    // once, with the gradients accumulated so far and no optimiser step.
    if (keepGoing && !keepGoing(start)) return false;
    (loss * (double(mb) / double(count))).backward();
    if (keepGoing && !keepGoing(start + mb)) return false;
  }
  // The step runs only after every micro-batch has been back-propagated.
  optimizer.step();
  if (lossOut) *lossOut = accumulator.item<double>();
  return true;
}

// Computes the mean loss over count samples in eval mode (dropout off) without gradients. The
// earlier training mode is restored on both the finished and the cancelled path. With count 0 and
// lossOut set, the result is 0/0, not-a-number.
bool ANN_EvalLoss(const torch::Device& device, int tensorType, int channels, BRUNET2DFXImpl& net, int numClasses,
                  int microbatch, void* const* images, void* const* labels, void* const* masks, int64_t count,
                  double* lossOut, const ANN_BatchProgress& keepGoing) {
  if (microbatch < 1) microbatch = 1;
  // Every block is read as W x H pixels of `channels` planes: a sample of another size would be read
  // past its end.
  if (!checkSizes(images, count, channels, L"ANN_EvalLoss")) return false;
  const bool wasTraining = net.is_training();
  net.eval();
  double sum = 0;
  {
    // InferenceMode records no autograd state; tensors made inside cannot later join a graph.
    c10::InferenceMode inference;
    const torch::ScalarType type = computeType(tensorType);
    for (int64_t start = 0; start < count; start += microbatch) {
      const int64_t mb = std::min<int64_t>(microbatch, count - start);
      MicroBatch b = assemble(device, type, channels, net.numCategories, start, mb, images, labels, masks, false);
      // Each micro-batch's mean is weighted by its size, so the final division gives the
      // per-sample mean. Example: 4*0.5 + 2*0.2 over 6 gives 0.4.
      sum += ANN_BRUNET2DLoss(net.forward(b.x, b.categories), numClasses, b.y, b.m).item<double>() * double(mb);
      if (keepGoing && !keepGoing(start + mb)) {
        if (wasTraining) net.train();
        return false;
      }
    }
  }
  if (lossOut) *lossOut = sum / double(count);
  if (wasTraining) net.train();
  return true;
}

// Builds per-sample label maps by taking the argmax over class logits at every pixel. Each map is
// W*H bytes in a pf_malloc block, and the blocks sit in a pf_calloc'd pointer array returned to
// the caller. Null on a non-float32 type, more than 255 classes, a size mismatch, an allocation
// failure or cancellation. The network is left in eval mode.
uint8_t** ProducePredLabelMaps(int numClasses, BRUNET2DFXImpl& net, const torch::Device& device, int tensorType,
                               int64_t microbatch, int channels, void* const* images, int64_t count,
                               const ANN_BatchProgress& keepGoing) {
  const wchar_t* name = L"ProducePredLabelMaps";
  net.eval();
  c10::InferenceMode inference;
  if (tensorType != TORCHDT_FLOAT32) {
    ANN_NamedMessage(name, L"Unsupported data type");
    return nullptr;
  }
  if (numClasses > 255) {
    ANN_NamedMessage(name, L"Invalid NumClasses");
    return nullptr;
  }
  if (microbatch < 1) microbatch = 1;
  const ANN_Brunet2DRun& run = ANN_Brunet2DState();
  const int W = run.W, H = run.H;
  if (!checkSizes(images, count, channels, name)) return nullptr;
  twk::PfArrayHolder<uint8_t> result;
  // At least one slot is allocated, so a count of 0 still gives a non-null array.
  result.p = static_cast<uint8_t**>(pf_calloc(std::max<int64_t>(count, 1) * int64_t(sizeof(uint8_t*))));
  result.n = count;
  if (!result.p) return nullptr;
  for (int64_t start = 0; start < count; start += microbatch) {
    const int64_t mb = std::min(microbatch, count - start);
    std::vector<torch::Tensor> xs, cs;
    for (int64_t k = 0; k < mb; ++k) {
      // from_blob wraps the host pixels without copying; stack copies them into one batch tensor
      // before the move to the device.
      xs.push_back(torch::from_blob(const_cast<float*>(VA_FlexDimPixels(images[start + k])), {channels, H, W}, torch::kFloat));
      if (net.numCategories > 0)
        cs.push_back(torch::from_blob(const_cast<int64_t*>(VA_FlexDimCategories(images[start + k])), {net.numCategories}, torch::kLong));
    }
    const torch::Tensor x = torch::stack(xs).to(device);
    const torch::Tensor c = cs.empty() ? torch::Tensor() : torch::stack(cs).to(device);
    // argmax over dim 1 picks each pixel's class. The result goes to the CPU as contiguous bytes
    // so that each sample's W*H map can be copied with memcpy.
    const torch::Tensor labels = net.forward(x, c).argmax(1).to(torch::kCPU).to(torch::kUInt8).contiguous();
    for (int64_t k = 0; k < mb; ++k) {
      auto* block = static_cast<uint8_t*>(pf_malloc(int64_t(W) * H));
      if (!block) return nullptr;
      std::memcpy(block, labels[k].data_ptr<uint8_t>(), size_t(W) * size_t(H));
      result.p[start + k] = block;
    }
    if (keepGoing && !keepGoing(start + mb)) return nullptr;
  }
  // std::exchange nulls the holder's pointer while returning the filled array.
  return std::exchange(result.p, nullptr);
}

double* ANN_GroupDice(int numClasses, BRUNET2DFXImpl& net, const torch::Device& device, int tensorType,
                      int64_t microbatch, int channels, const VA_SAMPLEGROUP& group, const ANN_BatchProgress& keepGoing) {
  // Maps are predicted for the whole group first and scored afterwards; a failed or cancelled
  // prediction gives null.
  uint8_t** predictions =
      ProducePredLabelMaps(numClasses, net, device, tensorType, microbatch, channels, group.images, group.count, keepGoing);
  if (!predictions) return nullptr;
  const ANN_Brunet2DRun& run = ANN_Brunet2DState();
  // Each predicted map has W*H pixels. Dice is computed per class and averaged over the group's
  // volumes, and the prediction blocks are released afterwards.
  double* dice = VA_CalculateDICEperClassAveragedOverVolumes(numClasses, int64_t(run.W) * run.H, group.labels, group.masks,
                                                             predictions, group.count, group.volumes, group.table);
  pf_free_parr(&predictions, group.count);
  return dice;
}

// Averages per-class Dice over the classes the mask selects, skipping non-finite values. With no
// class selected, PR_AverageFinite decides over all classes. Example: perClass {0.9, NaN, 0.7}
// with mask {1, 1, 0} gives 0.9; a mask selecting only non-finite values gives NaN.
double ANN_MeanClassDice(const double* perClass, const uint8_t* classMask, int numClasses) {
  if (std::none_of(classMask, classMask + numClasses, [](uint8_t b) { return b != 0; }))
    return PR_AverageFinite(perClass, numClasses);
  double sum = 0;
  int n = 0;
  for (int c = 0; c < numClasses; ++c)
    if (classMask[c] && std::isfinite(perClass[c])) sum += perClass[c], ++n;
  return n > 0 ? sum / n : NAN;
}
