// Speed of the network library's BRUNET2D against the same network written here as plain torch::nn
// modules with a hand-written forward, in the same run: inference of a batch of 256 x 256 slices
// and one training epoch on synthetic data (same loss, optimiser and micro-batches), at one intra-op
// thread and at all cores. Also the whole inference export on a 256 x 256 x 8 volume, at one thread
// (OMP_NUM_THREADS=1) and at the library's own choice. The counter peak_rss_MB is the process's peak
// resident memory after the benchmark (it only grows within a run).
//
// Last, BusyEpoch: a small training epoch on a machine kept busy by the benchmark itself (eight
// busy-loop processes a core, TWK_BUSY_PER_CORE to change it, started before the first of these
// runs and ended with the process), at one thread, at the library's own choice (the cores free, as
// every run and every epoch of a training sizes its threads) and at every core (the tensor library's
// default), in turn in every iteration so that the three share the load. The library's choice
// should take no longer than one thread; every core, waiting at each step for threads that get a
// slice of a core, takes many times longer.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "Brunet2D.h"
#include "PlainBrunet.h"
#include "volume/Frame.h"

namespace {

using twk::bench::PlainUNet;

constexpr int kBase = 16, kClasses = 3, kSize = 256, kBatch = 8;

ANNMODELCFG config() {
  ANNMODELCFG c;
  c.ConvKern = 3;
  c.BaseChan = kBase;
  c.useResidual = true;
  c.uInChan = 1;
  c.numClassesMC = kClasses;
  c.Wi = c.Hi = kSize;
  return c;
}

int threadsOf(const benchmark::State& state) {
  return state.range(0) == 0 ? int(std::thread::hardware_concurrency()) : int(state.range(0));
}

void reportPeak(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = double(usage.ru_maxrss) / 1024.0;
}

template <class Forward>
void inference(benchmark::State& state, Forward&& forward) {
  at::set_num_threads(threadsOf(state));
  torch::manual_seed(1);
  const torch::Tensor x = torch::randn({kBatch, 1, kSize, kSize});
  c10::InferenceMode guard;
  for (auto _ : state) benchmark::DoNotOptimize(forward(x).argmax(1));
  state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
  state.counters["threads"] = threadsOf(state);
  reportPeak(state);
}

void LibraryInference(benchmark::State& state) {
  const ANNMODELCFG cfg = config();
  BRUNET2DFXImpl net(cfg, 0, cfg.catsz);
  net.eval();
  inference(state, [&](const torch::Tensor& x) { return net.forward(x, torch::Tensor()); });
}

void PlainInference(benchmark::State& state) {
  PlainUNet net(1, kClasses, kBase);
  net.eval();
  inference(state, [&](const torch::Tensor& x) { return net.forward(x); });
}

// One epoch over 32 synthetic samples of 128 x 128: batches of 8 in micro-batches of 4.
constexpr int kTrainSize = 128, kSamples = 32, kTrainBatch = 8, kMicro = 4;

struct Samples {
  std::vector<void*> images, labels, masks;
  explicit Samples(int size = kTrainSize, int count = kSamples) {
    torch::manual_seed(2);
    for (int i = 0; i < count; ++i) {
      images.push_back(VA_FlexDim_NewImage(size, size, 1));
      labels.push_back(VA_FlexDim_NewBytemap(size, size));
      masks.push_back(VA_FlexDim_NewBytemap(size, size));
      const torch::Tensor r = torch::rand({size * size});
      std::memcpy(VA_FlexDimPixels(images.back()), r.data_ptr<float>(), size_t(r.numel()) * 4);
      const auto values = r.accessor<float, 1>();
      for (int k = 0; k < size * size; ++k)
        VA_FlexDimBytes(labels.back())[k] = uint8_t(values[k] * kClasses), VA_FlexDimBytes(masks.back())[k] = 1;
    }
  }
  ~Samples() {
    for (auto* list : {&images, &labels, &masks})
      for (void*& p : *list) pf_free(&p);
  }
};

void setLossState(int size = kTrainSize) {
  static const ANNCLASSLOSS table[kClasses] = {{0.2, 0.5, 0.5, 1}, {0.4, 0.5, 0.5, 1.5}, {0.4, 0.3, 0.7, 2}};
  ANN_Brunet2DState().alpha = 0.5;
  ANN_Brunet2DState().W = ANN_Brunet2DState().H = size;
  ANN_MakeClassLossTables(table, kClasses, torch::kCPU);
}

void LibraryTrainingEpoch(benchmark::State& state) {
  at::set_num_threads(threadsOf(state));
  setLossState();
  Samples s;
  const ANNMODELCFG cfg = config();
  BRUNET2DFXImpl net(cfg, 0, cfg.catsz);
  auto adam = ANN_MakeAdamW(net, 0.001, 0.0001);
  for (auto _ : state)
    for (int b = 0; b < kSamples; b += kTrainBatch)
      BatchForward_FlexDim(torch::kCPU, 6, 1, net, *adam, kClasses, kTrainBatch, kMicro, s.images.data() + b,
                           s.labels.data() + b, s.masks.data() + b, nullptr);
  state.SetItemsProcessed(int64_t(state.iterations()) * kSamples);
  state.counters["threads"] = threadsOf(state);
  reportPeak(state);
}

void PlainTrainingEpoch(benchmark::State& state) {
  at::set_num_threads(threadsOf(state));
  setLossState();
  Samples s;
  PlainUNet net(1, kClasses, kBase);
  torch::optim::AdamW adam(net.parameters(), torch::optim::AdamWOptions(0.001).weight_decay(0.0001));
  const int n = kTrainSize;
  for (auto _ : state)
    for (int b = 0; b < kSamples; b += kTrainBatch) {
      net.train();
      adam.zero_grad();
      for (int m = 0; m < kTrainBatch; m += kMicro) {
        torch::Tensor x = torch::empty({kMicro, 1, n, n}), y = torch::empty({kMicro, 1, n, n}, torch::kUInt8);
        torch::Tensor mask = torch::empty({kMicro, 1, n, n}, torch::kUInt8);
        for (int k = 0; k < kMicro; ++k) {
          const int i = b + m + k;
          x[k].copy_(torch::from_blob(VA_FlexDimPixels(s.images[size_t(i)]), {1, n, n}));
          y[k][0].copy_(torch::from_blob(VA_FlexDimBytes(s.labels[size_t(i)]), {n, n}, torch::kUInt8));
          mask[k][0].copy_(torch::from_blob(VA_FlexDimBytes(s.masks[size_t(i)]), {n, n}, torch::kUInt8));
        }
        (ANN_BRUNET2DLoss(net.forward(x), kClasses, y, mask) * (double(kMicro) / kTrainBatch)).backward();
      }
      adam.step();
    }
  state.SetItemsProcessed(int64_t(state.iterations()) * kSamples);
  state.counters["threads"] = threadsOf(state);
  reportPeak(state);
}

// The whole export: model load from the cache, in-plane resampling, slabs, the network, arg-max
// and the resampling back, for a 256 x 256 x 8 volume. The export sizes its threads itself: one
// thread is asked for through OMP_NUM_THREADS, which caps it.
void InferenceExport(benchmark::State& state) {
  if (state.range(0) == 1) setenv("OMP_NUM_THREADS", "1", 1);
  else unsetenv("OMP_NUM_THREADS");
  const std::string folder = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/bench_twkann";
  std::filesystem::create_directories(folder);
  const CString model(CString((folder + "/model.pt").c_str())), cfgPath(CString((folder + "/model.mcfg").c_str()));
  const ANNMODELCFG cfg = config();
  BRUNET2DFXImpl net(cfg, 0, cfg.catsz);
  ANN_SaveModule(net, model);
  ANNTRAINPARM parm{};
  ANN_WriteModelCfg(cfgPath, &cfg, &parm);
  FRAME* volume = VA_VolCreateUniform(FRM_REAL, DIM3D{kSize, kSize, kBatch, 1}, 1.0);
  for (auto _ : state) {
    FRAME* labels = TWKANN_BRUNET2D_SegmentationTmsAsCat(false, cfgPath, model, volume);
    benchmark::DoNotOptimize(labels);
    PR_FrameDelete(&labels);
  }
  PR_FrameDelete(&volume);
  state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
  state.counters["threads"] = at::get_num_threads();
  reportPeak(state);
}

// Busy-loop processes, TWK_BUSY_PER_CORE (8) a core, from the first call to the end of the process;
// each ends with this one even if it is killed.
class BusyMachine {
 public:
  static void Start() { static BusyMachine machine; }
  ~BusyMachine() {
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  }

 private:
  BusyMachine() {
    const char* perCore = std::getenv("TWK_BUSY_PER_CORE");
    const int n = (perCore ? std::max(1, std::atoi(perCore)) : 8) * int(std::thread::hardware_concurrency());
    const pid_t parent = getpid();
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        for (;;) __asm__ volatile("" ::: "memory");
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  std::vector<pid_t> children_;
};

// The runnable threads of the machine now (the fourth field of /proc/loadavg).
int runnableThreads() {
  int running = 0, total = 0;
  double load[3];
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf %d/%d", &load[0], &load[1], &load[2], &running, &total) != 5) running = -1;
    std::fclose(f);
  }
  return running;
}

// An epoch of 4 samples of 32 x 32 (one batch in micro-batches of 2) of a network of 4 base
// channels, at each of three thread counts in every iteration, in turn (the first of them rotating):
// one thread, the library's choice (set as its trainings set it before every epoch), every core.
// The epoch is small because every core takes minutes for it on such a machine. The time is that of
// all three; the counters give each one's mean seconds an epoch.
constexpr int kBusySize = 32, kBusySamples = 4, kBusyBatch = 4, kBusyMicro = 2, kBusyBase = 4;

void BusyEpoch(benchmark::State& state) {
  BusyMachine::Start();
  unsetenv("OMP_NUM_THREADS");
  setLossState(kBusySize);
  Samples s(kBusySize, kBusySamples);
  ANNMODELCFG cfg = config();
  cfg.BaseChan = kBusyBase;
  cfg.Wi = cfg.Hi = kBusySize;
  BRUNET2DFXImpl net(cfg, 0, cfg.catsz);
  auto adam = ANN_MakeAdamW(net, 0.001, 0.0001);
  const char* names[3] = {"one_thread_s", "library_s", "every_core_s"};
  double seconds[3] = {};
  int libraryThreads = 0, runnable = 0, round = 0;
  for (auto _ : state) {
    runnable = runnableThreads();
    for (int k = 0; k < 3; ++k) {
      const int mode = (round + k) % 3;
      const auto start = std::chrono::steady_clock::now();
      if (mode == 1) libraryThreads = ANN_SizeTensorThreads();
      else at::set_num_threads(mode == 0 ? 1 : int(std::thread::hardware_concurrency()));
      for (int b = 0; b < kBusySamples; b += kBusyBatch)
        BatchForward_FlexDim(torch::kCPU, 6, 1, net, *adam, kClasses, kBusyBatch, kBusyMicro, s.images.data() + b,
                             s.labels.data() + b, s.masks.data() + b, nullptr);
      seconds[mode] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ++round;
  }
  for (int mode = 0; mode < 3; ++mode) state.counters[names[mode]] = seconds[mode] / double(state.iterations());
  state.counters["library_over_one"] = seconds[1] / seconds[0];
  state.counters["library_threads"] = libraryThreads;
  state.counters["runnable"] = runnable;
}

}  // namespace

// Argument: intra-op threads (0: every core). Plain before library, so that the library's peak
// memory figure includes anything the plain run left.
BENCHMARK(PlainInference)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibraryInference)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainTrainingEpoch)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibraryTrainingEpoch)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(InferenceExport)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// Last, since the busy processes stay to the end of the process.
BENCHMARK(BusyEpoch)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
