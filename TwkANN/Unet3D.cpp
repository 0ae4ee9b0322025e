// The 3D U-Nets and their two training exports.
#include "Unet3D.h"

#include <cmath>

#include "Clock.h"

// ---------------------------------------------------------------------------------------------
// Blocks and networks
// ---------------------------------------------------------------------------------------------

namespace {

// Padding of kernel/2 with stride 1 keeps the spatial size: kernel 3 pads 1, and kernel 1 pads 0.
torch::nn::Conv3dOptions conv3(int in, int out, int kernel) {
  return torch::nn::Conv3dOptions(in, out, kernel).stride(1).padding(kernel / 2).dilation(1).groups(1).bias(true);
}

// Pads x by edge replication to the skip's depth, height and width (the odd voxel on the high side).
torch::Tensor matchSize(const torch::Tensor& x, const torch::Tensor& skip) {
  // The pad list runs from the last axis back: width low and high, then height, then depth, hence
  // axis 4 down to 2. A difference of 3 gives 1 low and 2 high.
  std::vector<int64_t> pad;
  for (int axis = 4; axis >= 2; --axis) {
    const int64_t diff = skip.size(axis) - x.size(axis);
    pad.push_back(diff / 2);
    pad.push_back(diff - diff / 2);
  }
  // When the sizes already agree, x is returned unchanged and no pad is run.
  if (std::all_of(pad.begin(), pad.end(), [](int64_t p) { return p == 0; })) return x;
  return torch::nn::functional::pad(x, torch::nn::functional::PadFuncOptions(pad).mode(torch::kReplicate));
}

}  // namespace

// The block runs conv, ReLU and instance norm twice, with optional dropout and residual. The
// kernel must be odd so that conv3's padding keeps the size.
Doubleconv3DImpl::Doubleconv3DImpl(bool useResidual_, int Kern, double dropRate, int inChannels, int midChannels,
                                   int outChannels)
    : useResidual(useResidual_) {
  TORCH_CHECK(Kern >= 1 && Kern % 2 == 1, "Kernel must be odd");
  conv1 = register_module("conv1", torch::nn::Conv3d(conv3(inChannels, midChannels, Kern)));
  conv2 = register_module("conv2", torch::nn::Conv3d(conv3(midChannels, outChannels, Kern)));
  inn1 = register_module("inn1", torch::nn::InstanceNorm3d(midChannels));
  inn2 = register_module("inn2", torch::nn::InstanceNorm3d(outChannels));
  // A zero rate leaves dropout empty, and forward then skips it.
  if (std::abs(dropRate) >= 1e-100)
    dropout = register_module("dropout", torch::nn::Dropout3d(torch::nn::Dropout3dOptions(dropRate)));
  // This 1x1x1 conv maps inChannels to outChannels so that the input can be added to the output.
  // It is registered whether or not the residual is used, so its weights are part of the module
  // either way.
  equalize_chanels = register_module("equalize_chanels", torch::nn::Conv3d(conv3(inChannels, outChannels, 1)));
}

torch::Tensor Doubleconv3DImpl::forward(torch::Tensor x) {
  // The input is kept for the residual; relu_ acts in place on conv outputs, not on this tensor.
  const torch::Tensor identity = x;
  x = conv1(x);
  x = inn1(torch::relu_(x));
  x = conv2(x);
  x = inn2(torch::relu_(x));
  if (dropout) x = dropout(x);
  if (useResidual) x = x + equalize_chanels(identity);
  return x;
}

// Pooling takes a floor, since ceil_mode is false: depth 15 pooled by 2 gives 7, and matchSize
// later pads the upsampled 14 back to 15.
Downblock3DImpl::Downblock3DImpl(bool useResidual, int Kern, double dropRate, int inChannels, int midChannels,
                                 int outChannels, int poolSize) {
  dblconv = register_module("dblconv", Doubleconv3D(useResidual, Kern, dropRate, inChannels, midChannels, outChannels));
  pool = register_module("pool", torch::nn::MaxPool3d(torch::nn::MaxPool3dOptions(poolSize).stride(poolSize).padding(0).dilation(1).ceil_mode(false)));
}

// Pooled features go first to the next level, and the unpooled features second as the skip.
std::pair<torch::Tensor, torch::Tensor> Downblock3DImpl::forward(const torch::Tensor& x) {
  torch::Tensor f = dblconv(x);
  return {pool(f), f};
}

// This block has no pooling module: forward pools with indices so that the decoder can unpool to
// the same voxels.
DownblockPI3DImpl::DownblockPI3DImpl(bool useResidual, int Kern, double dropRate, int inChannels, int midChannels,
                                     int outChannels, int poolSize_)
    : poolSize(poolSize_) {
  dblconv = register_module("dblconv", DoubleconvPI3D(useResidual, Kern, dropRate, inChannels, midChannels, outChannels));
}

// The order differs from Downblock3D: skip features first, pooled second, then indices.
std::tuple<torch::Tensor, torch::Tensor, torch::Tensor> DownblockPI3DImpl::forward(const torch::Tensor& x) {
  torch::Tensor f = dblconv(x);
  const int64_t p = poolSize;
  auto [pooled, indices] = at::max_pool3d_with_indices(f, {p, p, p}, {p, p, p}, {0, 0, 0}, {1, 1, 1}, false);
  return {f, pooled, indices};
}

// The 1x1x1 conv brings inChannels down to outChannels after upsampling. The double conv then
// takes 2*outChannels, since the skip carries outChannels as well.
Upinterpol3DImpl::Upinterpol3DImpl(bool useResidual, int Kern, double dropRate, int inChannels, int outChannels) {
  conv = register_module("conv", torch::nn::Conv3d(conv3(inChannels, outChannels, 1)));
  dblconv = register_module("dblconv", Doubleconv3D(useResidual, Kern, dropRate, 2 * outChannels, outChannels, outChannels));
}

torch::Tensor Upinterpol3DImpl::forward(torch::Tensor x, const torch::Tensor& skip) {
  // Trilinear doubling; odd skip sizes are made up by matchSize.
  x = torch::nn::functional::interpolate(x, torch::nn::functional::InterpolateFuncOptions()
                                                .scale_factor(std::vector<double>{2.0, 2.0, 2.0})
                                                .mode(torch::kTrilinear)
                                                .align_corners(false));
  x = matchSize(conv(x), skip);
  // The upsampled features and the skip are joined along channel dimension 1, upsampled first.
  return dblconv(torch::cat({x, skip}, 1));
}

// The unpooled x keeps inChannels, and its skip must carry inChannels too, hence 2*inChannels into
// the double conv. In the PI network, up1 joins 16B with down4's 16B skip.
Upunpool3DImpl::Upunpool3DImpl(bool useResidual, int Kern, double dropRate, int inChannels_, int outChannels_, int poolSize_)
    : poolSize(poolSize_), inChannels(inChannels_), outChannels(outChannels_) {
  dblconv = register_module("dblconv", DoubleconvPI3D(useResidual, Kern, dropRate, 2 * inChannels, outChannels, outChannels));
}

torch::Tensor Upunpool3DImpl::forward(torch::Tensor x, const torch::Tensor& skip, const torch::Tensor& indices) {
  const int64_t p = poolSize;
  // The output size is taken from the skip, so odd sizes are restored here and matchSize usually
  // has nothing to pad.
  x = at::max_unpool3d(x, indices, {skip.size(2), skip.size(3), skip.size(4)}, {p, p, p}, {0, 0, 0});
  x = matchSize(x, skip);
  return dblconv(torch::cat({x, skip}, 1));
}

// The two unnamed int parameters are ignored and the kernel is fixed at 3. Channels run B, 2B, 4B
// and 8B down to 16B at the bottom, with dropout rising from 0 to d as depth grows and falling
// again on the way up.
UNet3D4LEVwSftMaxImpl::UNet3D4LEVwSftMaxImpl(const ANNTRAINPARM* parm, int, double d, int, int B) {
  const bool r = parm && parm->UseResidConn;
  down1 = register_module("down1", Downblock3D(r, 3, 0.0, 1, B, B, 2));
  down2 = register_module("down2", Downblock3D(r, 3, 0.25 * d, B, 2 * B, 2 * B, 2));
  down3 = register_module("down3", Downblock3D(r, 3, 0.5 * d, 2 * B, 4 * B, 4 * B, 2));
  down4 = register_module("down4", Downblock3D(r, 3, 0.75 * d, 4 * B, 8 * B, 8 * B, 2));
  bottom = register_module("bottom", Doubleconv3D(r, 3, d, 8 * B, 16 * B, 16 * B));
  aux_output1 = register_module("aux_output1", torch::nn::Conv3d(conv3(8 * B, 1, 1)));
  aux_output2 = register_module("aux_output2", torch::nn::Conv3d(conv3(4 * B, 1, 1)));
  aux_output3 = register_module("aux_output3", torch::nn::Conv3d(conv3(2 * B, 1, 1)));
  up1 = register_module("up1", Upinterpol3D(r, 3, 0.75 * d, 16 * B, 8 * B));
  up2 = register_module("up2", Upinterpol3D(r, 3, 0.5 * d, 8 * B, 4 * B));
  up3 = register_module("up3", Upinterpol3D(r, 3, 0.25 * d, 4 * B, 2 * B));
  up4 = register_module("up4", Upinterpol3D(r, 3, 0.0, 2 * B, B));
  final = register_module("final", torch::nn::Conv3d(conv3(B, 2, 1)));
}

// Each up level takes the skip of the matching down level in reverse order. The result is the
// final conv's two channels; no softmax is applied here.
torch::Tensor UNet3D4LEVwSftMaxImpl::forward(torch::Tensor x) {
  auto [p1, s1] = down1(x);
  auto [p2, s2] = down2(p1);
  auto [p3, s3] = down3(p2);
  auto [p4, s4] = down4(p3);
  torch::Tensor u = up1(bottom(p4), s4);
  u = up2(u, s3);
  u = up3(u, s2);
  u = up4(u, s1);
  return final(u);
}

// start lifts the single input channel to B. bottom keeps 16B channels so that its output matches
// the channel count of down4's pooling indices, which max_unpool3d needs.
UNetPI3D4LEVwSftMaxImpl::UNetPI3D4LEVwSftMaxImpl(const ANNTRAINPARM* parm, int, double d, int, int B) {
  const bool r = parm && parm->UseResidConn;
  start = register_module("start", torch::nn::Conv3d(conv3(1, B, 1)));
  down1 = register_module("down1", DownblockPI3D(r, 3, 0.25 * d, B, 2 * B, 2 * B, 2));
  down2 = register_module("down2", DownblockPI3D(r, 3, 0.5 * d, 2 * B, 4 * B, 4 * B, 2));
  down3 = register_module("down3", DownblockPI3D(r, 3, 0.75 * d, 4 * B, 8 * B, 8 * B, 2));
  down4 = register_module("down4", DownblockPI3D(r, 3, d, 8 * B, 16 * B, 16 * B, 2));
  bottom = register_module("bottom", DoubleconvPI3D(r, 3, d, 16 * B, 16 * B, 16 * B));
  up1 = register_module("up1", Upunpool3D(r, 3, 0.75 * d, 16 * B, 8 * B, 2));
  up2 = register_module("up2", Upunpool3D(r, 3, 0.5 * d, 8 * B, 4 * B, 2));
  up3 = register_module("up3", Upunpool3D(r, 3, 0.25 * d, 4 * B, 2 * B, 2));
  up4 = register_module("up4", Upunpool3D(r, 3, 0.0, 2 * B, B, 2));
  final = register_module("final", torch::nn::Conv3d(conv3(B, 2, 1)));
}

// Each down level returns its skip, pooled output and indices; each up level reuses the skip and
// indices of its mirror level.
torch::Tensor UNetPI3D4LEVwSftMaxImpl::forward(torch::Tensor x) {
  x = start(x);
  auto [s1, p1, i1] = down1(x);
  auto [s2, p2, i2] = down2(p1);
  auto [s3, p3, i3] = down3(p2);
  auto [s4, p4, i4] = down4(p3);
  torch::Tensor u = up1(bottom(p4), s4, i4);
  u = up2(u, s3, i3);
  u = up3(u, s2, i2);
  u = up4(u, s1, i1);
  return final(u);
}

// ---------------------------------------------------------------------------------------------
// Training
// ---------------------------------------------------------------------------------------------

namespace {

// Checks parameters, picks the device, loads whole volumes, then builds the network and staging
// buffers. Training runs epochs of batches, with gathering of the next batch paired to training on
// the previous one; validation runs every evalEvery epochs, and the run ends with test and train
// Dice.
template <class Net>
bool trainUnet3D(const wchar_t* prefix, bool concurrent, ANNTRAINPARM* parm, const wchar_t* folder, bool show) {
  const CString title = L"Unet3D with SoftMax";
  if (!ANN_CheckTrainParm(prefix, parm, ANN_Family::Unet3D)) return false;
  std::unique_ptr<torch::Device> device(ANN_ChooseDevice(parm->UseGpu != 0));
  if (!device) return false;
  uint64_t available = 0;
  PR_GetTotalSystemMemory(nullptr, &available);
  const int64_t B = std::max(1, parm->BatchLng);
  const int evalEvery = std::max(1, parm->EvalEvery);
  // The torch type matches the storage type, so from_blob reads the host buffers as they are laid
  // out.
  const int storage = parm->TensorType == TORCHDT_FLOAT32 ? TORCHDT_FLOAT32 : TORCHDT_FLOAT64;
  const torch::ScalarType type = storage == TORCHDT_FLOAT32 ? torch::kFloat : torch::kDouble;
  ANN_SampleSet train, test;
  DIM3D dims;
  if (!ANN_LoadVolumePairs(prefix, folder, storage, parm->SigNormMethod, parm->SigNormIntvLo, parm->SigNormIntvHi,
                           &train, &test, &dims, show))
    return false;
  std::shared_ptr<Net> net;
  try {
    // Dropout is built at 0.0, so no dropout modules are registered; the base channel count B
    // comes from NumBaseFeatureLayers.
    net = std::make_shared<Net>(parm, 0, 0.0, 0, parm->NumBaseFeatureLayers);
    net->to(*device, type);
  } catch (...) {
    ANN_NamedMessage(prefix, L"Model\\Optimizer initialization error : \n" + ANN_CurrentExceptionText());
    return false;
  }
  ANN_InitParamsXavier(*net);
  // A CPU run has no device memory to report: the memory lines show 0.
  ANN_ShowMessage(FmtStr(L"Num Model Parms= %u\nCUDA TotMem (MB)= %u\nCUDA_StartUsed= %u\nModel uses= %u\n",
                         unsigned(ANN_ParameterCount(*net)), 0u, 0u, 0u),
                  MB_OK | MB_ICONINFORMATION);
  int W = 0, H = 0, D = 0;
  int64_t V = 0;
  VA_VolWHDTPV(&dims, &W, &H, &D, nullptr, nullptr, &V);
  const int bytes = VA_TorchDataSize(storage);
  // Two buffer pairs of B*V*bytes each: gather fills the stage pair while training reads the batch
  // pair, and the stage pair is copied over once both are done.
  twk::PfHolder<uint8_t> stageImages(static_cast<uint8_t*>(pf_malloc(B * V * bytes)));
  twk::PfHolder<uint8_t> stageLabels(static_cast<uint8_t*>(pf_malloc(B * V * bytes)));
  if (!stageImages || !stageLabels) return false;
  twk::PfHolder<uint8_t> batchImages(static_cast<uint8_t*>(pf_malloc(B * V * bytes)));
  twk::PfHolder<uint8_t> batchLabels(static_cast<uint8_t*>(pf_malloc(B * V * bytes)));
  if (!batchImages || !batchLabels) {
    ANN_NamedMessage(prefix, L"Failed CUDA host alloc");
    return false;
  }
  ANN_RandGen gen;
  if (!gen.p) return false;
  const int64_t tsamples = train.count;
  // This is a ceiling division: 10 samples with B 4 give 3 batches, the last one holding 2.
  const int64_t nBatches = (tsamples + B - 1) / B;
  const int64_t total = nBatches * std::max(0, parm->NumEpochs);
  ANN_Progress progress(title, show);
  ANN_File log;
  if (!ANN_OpenEpochLog(prefix, parm->FoldLogPath, "epoch\tTrainDICElossWithAug\tTestDICElossNoAug\t\n", &log)) return false;
  const long startClock = twk::clockMs();
  const int64_t startCounter = PR_GetPerformanceCounter();
  torch::optim::Adam optimizer(net->parameters(), torch::optim::AdamOptions(0.001));
  auto forward = [&](const torch::Tensor& x) { return net->forward(x); };
  double epochLoss = 0, epochDice = 0, validDice = 0, bestValid = 0;
  for (int e = 0; e < parm->NumEpochs; ++e) {
    if (e > 0) ANN_SizeTensorThreads();
    // The rate follows a cosine with a period of 10 epochs: epoch 0 gives 0.000999+1e-6=0.001, and
    // epoch 5 gives cos(pi)=-1, so 1e-6.
    const double lr = (std::cos(e * 2 * M_PI / 10) + 1) * 0.000999 * 0.5 + 1e-6;
    ANN_SetLearningRate(optimizer, lr);
    // A fresh shuffled order is made each epoch.
    twk::PfHolder<int> order(PR_ShuffleIntegerArray(gen.p, tsamples));
    if (!order) return false;
    double lossSum = 0, diceSum = 0;
    net->train();
    int64_t pending = 0;
    // b runs one past the last batch: step b gathers batch b and trains batch b-1, so step 0 only
    // gathers and the last step only trains.
    for (int64_t b = 0; b <= nBatches; ++b) {
      double batchLoss = 0;
      int64_t gathered = 0;
      bool trained = true;
      CString failure;
      auto gather = [&] {
        if (b >= nBatches) return;
        const int64_t first = b * B, last = std::min(tsamples, first + B) - 1;
        gathered = last - first + 1;
        VA_ObtainNextBatch(storage, train.images, V, storage, train.labels, V, order.get(), first, last,
                           stageImages.get(), stageLabels.get());
      };
      auto trainTask = [&] {
        if (b < 1) return;
        try {
          // pending is the size of the batch copied in the step before, which may be short for the
          // last batch.
          const int64_t n = pending;
          const torch::Tensor x = torch::from_blob(batchImages.get(), {n, 1, D, H, W}, type).to(*device);
          const torch::Tensor y = torch::from_blob(batchLabels.get(), {n, 1, D, H, W}, type).to(*device);
          ANN_ClearGradients(optimizer);
          // Each sample is passed forward alone, and its loss is divided by n so that the
          // accumulated gradients equal the batch mean while only one sample's activations are
          // held at a time.
          for (int64_t i = 0; i < n; ++i) {
            auto [loss, dice] = ANN_SoftDiceLoss(net->forward(x.slice(0, i, i + 1)), y.slice(0, i, i + 1));
            loss = loss / double(n);
            batchLoss += loss.item().toDouble();
            diceSum += dice.item().toDouble();
            // A stop leaves trained true; it is noticed through progress.stopped after both tasks
            // return.
            if (!progress.poll()) return;
            loss.backward();
            if (!progress.poll()) return;
          }
          optimizer.step();
          lossSum += batchLoss;
        } catch (...) {
          failure = ANN_CurrentExceptionText();
          trained = false;
        }
      };
      // concurrent is passed through; the PI export passes false.
      ANN_ParallelStep(gather, trainTask, concurrent);
      if (progress.stopped()) {
        ANN_ReportStop(prefix, e);
        return false;
      }
      if (!trained) {
        ANN_NamedMessage(prefix, L"Error : \n" + failure);
        return false;
      }
      // The copy comes after both tasks have returned, so the next step trains on what this step
      // gathered.
      if (b < nBatches) {
        std::memcpy(batchImages.get(), stageImages.get(), size_t(B * V * bytes));
        std::memcpy(batchLabels.get(), stageLabels.get(), size_t(B * V * bytes));
        pending = gathered;
      }
      if (b > 0) {
        // For example, with e 1, 3 batches and b 2, the step is 5; the last step of the last epoch
        // equals total.
        const int64_t step = e * nBatches + b;
        const CString line = FmtStr(
            L"%s : (tsamples=%u\\LR=%e) E%u_of_%u\\B%u_of_%u BatchLoss=%e EpochLoss=%e EpochDICE=%e ValidDICE=%e BestValidDICE=%e",
            title.GetString(), unsigned(tsamples), lr, unsigned(e), unsigned(parm->NumEpochs), unsigned(b - 1),
            unsigned(nBatches), batchLoss, epochLoss, epochDice, validDice, bestValid);
        if (!progress.trainingStep(step, total, line, startClock, show)) {
          ANN_ReportStop(prefix, e);
          return false;
        }
      }
    }
    // Both sums are divided by the training sample count.
    epochLoss = lossSum / double(tsamples);
    epochDice = diceSum / double(tsamples);
    // Validation runs on epochs 0, evalEvery, 2*evalEvery and so on; other epochs log the last
    // value again.
    if (e % evalEvery == 0) {
      net->eval();
      c10::InferenceMode inference;
      // The stage buffers serve as scratch here, since no gather is running between epochs.
      validDice = ANN_BatchDice(forward, *device, type, W, H, D, storage, stageImages.get(), stageLabels.get(),
                                test.images, test.labels, test.count);
      if (validDice > bestValid) bestValid = validDice;  // not-a-number leaves the best as it is
    }
    // Dice is logged as a loss, 1 - Dice, for both columns.
    if (log.f && !ANN_Printf(log.f, "%u\t%e\t%e\t\n", unsigned(e), 1 - epochDice, 1 - validDice)) return false;
  }
  progress.end();
  const double elapsed = PR_GetElapsedTime(startCounter);
  ANN_Progress results(L"Generating results", show);
  // eval mode and inference mode cover both final passes, over the test set and then the training
  // set.
  net->eval();
  double testDice = 0, trainDice = 0;
  {
    c10::InferenceMode inference;
    testDice = ANN_BatchDice(forward, *device, type, W, H, D, storage, stageImages.get(), stageLabels.get(), test.images,
                             test.labels, test.count);
    trainDice = ANN_BatchDice(forward, *device, type, W, H, D, storage, stageImages.get(), stageLabels.get(),
                              train.images, train.labels, train.count);
  }
  ANN_ShowMessage(FmtStr(L"Nepoch=%u\nLasDice = %e\nTrainDICE = %e\nTestDICE = %e\nBestValidDICE=%e\nTime (s)=%8.2lf",
                         unsigned(parm->NumEpochs), epochDice, trainDice, testDice, bestValid, elapsed),
                  MB_OK | MB_ICONINFORMATION);
  return true;
}

}  // namespace

// Runs guarded, with false on failure, on the free cores, with gathering and training paired
// concurrently.
TWKANN_API bool TWKANN_TrainUnet3DwSftMax(ANNTRAINPARM* parm, const wchar_t* dataFolder, bool show) {
  return ANN_Guarded(L"TWKANN_TrainUnet3DwSftMax", false, [&] {
    return ANN_OnFreeCores(
        [&] { return trainUnet3D<UNet3D4LEVwSftMaxImpl>(L"TrainUnet3DwSftMax", true, parm, dataFolder, show); });
  });
}

// Same as the export above, but for the unpooling network, with concurrent false.
TWKANN_API bool TWKANN_TrainUnetPI3DwSftMax(ANNTRAINPARM* parm, const wchar_t* dataFolder, bool show) {
  return ANN_Guarded(L"TWKANN_TrainUnetPI3DwSftMax", false, [&] {
    return ANN_OnFreeCores(
        [&] { return trainUnet3D<UNetPI3D4LEVwSftMaxImpl>(L"TrainUnetPI3DwSftMax", false, parm, dataFolder, show); });
  });
}
