// "BreastUnet2D: NUVIK_H130_TimesAsChannels : 3D-ROI layers" on a 320 x 320 x 40 x 4 volume stored
// sagittally, through the command (turn to axial, the library's inference with its in-plane
// resampling and slabs, the label map turned back, the split into ROI layers), against the same
// network written as plain torch::nn modules running the 40 slices of 4 channels one by one with
// arg-max, in the same run and at the same intra-op threads. The model pair is a freshly drawn
// network of the plain one's size saved into "AI_models"; its weights do not matter for speed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchViews.h"
#include "Brunet2D.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "FrameTools.h"
#include "NetworkSegmentation.h"
#include "PlainBrunet.h"
#include "ScriptedUi.h"
#include "TwkANN.h"
#include "TwkAnnBinding.h"
#include "Vol.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBase = 16, kClasses = 3, kSize = 320, kSlices = 40, kTimes = 4;

int threadsOf(const benchmark::State& state) {
  return state.range(0) == 0 ? int(std::thread::hardware_concurrency()) : int(state.range(0));
}

fs::path benchFolder() {
  return fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "bench_network_command";
}

ANNMODELCFG modelConfig() {
  ANNMODELCFG c;
  c.ConvKern = 3;
  c.BaseChan = kBase;
  c.useResidual = true;
  c.uInChan = kTimes;
  c.Ti = kTimes;
  c.numClassesMC = kClasses;
  c.Wi = c.Hi = kSize;
  return c;
}

// The model pair of the times-as-channels command in <program>/AI_models, written once.
void writeModelPair(const fs::path& program) {
  const fs::path models = program / "AI_models";
  fs::create_directories(models);
  const std::wstring stem = twk::net::kBreastTimesAsChannelsModel;
  const CString config = CString::fromUtf8((models / fs::path(stem + L".mcfg")).string());
  const CString model = CString::fromUtf8((models / fs::path(stem + L".pt")).string());
  const ANNMODELCFG cfg = modelConfig();
  BRUNET2DFXImpl net(cfg, 0, cfg.catsz);
  ANN_SaveModule(net, model);
  ANNTRAINPARM parm{};
  ANN_WriteModelCfg(config, &cfg, &parm);
}

// Sagittal storage: voxel (i, j, k) is patient y = i, z = -j, x = -k; a disk of breast tissue with
// a brighter core in every axial slice, rising over the four time points.
CVol* sagittalVolume() {
  CVol* vol = twk::testkit::makeVol(FRM_INT, kSize, kSlices, kSize, kTimes, L"/data/breast.nii", 1, 16);
  const double orient[6] = {0, 1, 0, 0, 0, -1};
  for (int k = 0; k < 6; ++k) vol->orient[k] = orient[k];
  vol->spc = SPC{1, 1, 1};
  for (int t = 0; t < kTimes; ++t)
    for (int k = 0; k < kSize; ++k)
      for (int j = 0; j < kSlices; ++j)
        for (int i = 0; i < kSize; ++i) {
          const double r = std::hypot(i - 160.0, k - 160.0);
          twk::setVoxelValue(vol->frame, i, j, k, t, r < 40 ? 200 + 10 * t : r < 110 ? 100 + 10 * t : 10);
        }
  return vol;
}

void CommandInference(benchmark::State& state) {
  at::set_num_threads(threadsOf(state));
  const fs::path program = benchFolder() / "program";
  writeModelPair(program);
  TW_SetProgramFolder(CString::fromUtf8(program.string()));
  TW_TWKANN& ann = TW_TwkAnn();
  static int module = 0;
  ann = TW_TWKANN{};
  ann.module = &module;
  ann.BRUNET2D_SegmentationTmsAsCat = TWKANN_BRUNET2D_SegmentationTmsAsCat;

  twk::bench::BatchViews views(benchFolder() / "temp");
  auto* doc = new CDrawDoc;
  doc->SetPathName(L"/data/breast.twk");
  twk::testkit::addSet(doc, {twk::testkit::makeLayer(sagittalVolume())});
  doc->GetActiveSet()->AddViewProjection(views.add(doc));
  CDrawSet* set = doc->GetActiveSet();
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  int layers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    script.clear();
    script.answerMessage(IDYES);  // "CUDA is not available.\nProceed anyway?"
    while (set->NumLayers() > 1) {
      CVol* added = set->GetLayer(set->NumLayers() - 1)->vol;
      set->DeleteLayerVol(&added);
    }
    state.ResumeTiming();
    if (!twk::net::SegmentBreastFgtAI(*set, true)) {
      state.SkipWithError("the command failed");
      break;
    }
    layers = set->NumLayers() - 1;
  }
  state.counters["layers"] = layers;
  state.counters["threads"] = threadsOf(state);
  TW_DocumentHooks().closeDocument(doc);
  ann = TW_TWKANN{};
}

void PlainTwinInference(benchmark::State& state) {
  at::set_num_threads(threadsOf(state));
  torch::manual_seed(1);
  twk::bench::PlainUNet net(kTimes, kClasses, kBase);
  net.eval();
  const torch::Tensor volume = torch::rand({kSlices, kTimes, kSize, kSize});
  c10::InferenceMode guard;
  for (auto _ : state) {
    torch::Tensor labels = torch::empty({kSlices, kSize, kSize}, torch::kUInt8);
    for (int z = 0; z < kSlices; ++z) labels[z] = net.forward(volume.slice(0, z, z + 1)).argmax(1)[0].to(torch::kUInt8);
    benchmark::DoNotOptimize(labels.data_ptr());
  }
  state.counters["threads"] = threadsOf(state);
}

}  // namespace

// Argument: intra-op threads (0: every core).
BENCHMARK(PlainTwinInference)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CommandInference)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
