// Loading a 512x512x300 int16 NIfTI and its .nii.gz, against reading the same bytes with `cat` and
// `gzip -dc` in the same run: the loads should stay within 1.3 times the plain reads. Volumes whose
// values need a real frame (int16 CT values with negatives, float32, int16 with a rescale) are
// compared with reading their bytes plus filling a real buffer of the volume's size once
// (BM_FillRealBuffer): those loads should stay within 3 times that sum.

#include <benchmark/benchmark.h>

#include "BenchKit.h"
#include <unistd.h>
#include <zlib.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CString.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "Vol.h"
#include "io/ImageFiles.h"

namespace {

constexpr int kW = 512, kH = 512, kD = 300;

// A NIfTI-1 file written by hand: datatype 4 (int16) or 16 (float32), slope and intercept as given.
template <class T>
void writeNifti(const std::string& path, int16_t datatype, float slope, float intercept, const std::vector<T>& voxels) {
  uint8_t hdr[352] = {};
  auto put32 = [&](int off, int32_t v) { std::memcpy(hdr + off, &v, 4); };
  auto put16 = [&](int off, int16_t v) { std::memcpy(hdr + off, &v, 2); };
  auto putf = [&](int off, float v) { std::memcpy(hdr + off, &v, 4); };
  put32(0, 348);
  const int16_t dims[8] = {3, kW, kH, kD, 1, 1, 1, 1};
  for (int i = 0; i < 8; ++i) put16(40 + 2 * i, dims[i]);
  put16(70, datatype);
  put16(72, int16_t(8 * sizeof(T)));
  for (int i = 0; i < 4; ++i) putf(76 + 4 * i, i == 0 ? 1.0f : 0.7f);
  putf(108, 352);
  putf(112, slope);
  putf(116, intercept);
  std::memcpy(hdr + 344, "n+1", 4);
  FILE* fp = std::fopen(path.c_str(), "wb");
  std::fwrite(hdr, 1, sizeof(hdr), fp);
  std::fwrite(voxels.data(), sizeof(T), voxels.size(), fp);
  std::fclose(fp);
}

struct Files {
  std::string dir, nii, gz, ct, real, rescaled;
  Files() {
    dir = (std::filesystem::temp_directory_path() / ("bench_io_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    nii = dir + "/scan.nii";
    gz = dir + "/scan.nii.gz";
    ct = dir + "/ct.nii";
    real = dir + "/real.nii";
    rescaled = dir + "/rescaled.nii";
    const size_t n = size_t(kW) * kH * kD;
    // int16 voxels of an MR-like range (0..4095): the unsigned path.
    std::vector<int16_t> voxels(n);
    for (size_t i = 0; i < n; ++i) voxels[i] = int16_t((i * 2654435761u >> 7) & 4095);
    writeNifti(nii, 4, 1.0f, 0.0f, voxels);
    gzFile g = gzopen(gz.c_str(), "wb6");
    std::vector<uint8_t> bytes(352);
    FILE* fp = std::fopen(nii.c_str(), "rb");
    std::fread(bytes.data(), 1, bytes.size(), fp);
    std::fclose(fp);
    gzwrite(g, bytes.data(), unsigned(bytes.size()));
    gzwrite(g, voxels.data(), unsigned(voxels.size() * 2));
    gzclose(g);
    // CT in Hounsfield units (-1024..3071): signed values that need a real frame.
    for (size_t i = 0; i < n; ++i) voxels[i] = int16_t(int((i * 2654435761u >> 7) & 4095) - 1024);
    writeNifti(ct, 4, 1.0f, 0.0f, voxels);
    // The same stored values with a rescale, as scanners write CT.
    for (size_t i = 0; i < n; ++i) voxels[i] = int16_t((i * 2654435761u >> 7) & 4095);
    writeNifti(rescaled, 4, 1.0f, -1024.0f, voxels);
    std::vector<float> floats(n);
    for (size_t i = 0; i < n; ++i) floats[i] = float((i * 2654435761u >> 7) & 4095) * 0.25f - 100.0f;
    writeNifti(real, 16, 1.0f, 0.0f, floats);
  }
  ~Files() { std::filesystem::remove_all(dir); }
};

const Files& files() {
  static Files f;
  return f;
}

void load(benchmark::State& state, const std::string& path) {
  const CString p = CString::fromUtf8(path);
  // One untimed load first: the first run of a process also starts the thread pool and takes the
  // file's pages into the cache, which would make the iteration estimate settle on one run.
  delete VA_RAW_LoadVolume(p, nullptr, nullptr, nullptr, false);
  for (auto _ : state) {
    CVol* vol = VA_RAW_LoadVolume(p, nullptr, nullptr, nullptr, false);
    if (!vol) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(vol);
    delete vol;
  }
}

void shell(benchmark::State& state, const std::string& command) {
  if (std::system(command.c_str()) != 0) state.SkipWithError("command failed");  // untimed, as for the loads
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("command failed");
}

// A fresh buffer of the real frame's size filled once, as a load that converts must at least do:
// in parallel blocks, each thread populating its own pages, so the aim is set by the fastest fill.
void BM_FillRealBuffer(benchmark::State& state) {
  const int64_t bytes = int64_t(kW) * kH * kD * 8, block = int64_t(4) << 20;
  for (auto _ : state) {
    twk::PfHolder<uint8_t> p(static_cast<uint8_t*>(pf_malloc(bytes)));
    if (!p) state.SkipWithError("out of memory");
    tbb::parallel_for(int64_t(0), (bytes + block - 1) / block, [&](int64_t b) {
      const int64_t first = b * block, count = std::min(block, bytes - first);
      pf_prefault(p + first, count, 0);
      std::memset(p + first, 1, size_t(count));
    });
    benchmark::DoNotOptimize(p);
  }
}

void BM_LoadNifti(benchmark::State& s) { load(s, files().nii); }
void BM_CatNifti(benchmark::State& s) { shell(s, "cat '" + files().nii + "' > /dev/null"); }
void BM_LoadNiftiGz(benchmark::State& s) { load(s, files().gz); }
void BM_GunzipNiftiGz(benchmark::State& s) { shell(s, "gzip -dc '" + files().gz + "' > /dev/null"); }
void BM_LoadNiftiSignedCt(benchmark::State& s) { load(s, files().ct); }
void BM_LoadNiftiRescaled(benchmark::State& s) { load(s, files().rescaled); }
void BM_LoadNiftiFloat(benchmark::State& s) { load(s, files().real); }
void BM_CatNiftiFloat(benchmark::State& s) { shell(s, "cat '" + files().real + "' > /dev/null"); }

// The signed CT volume read into a volume against `cat` of the same file, alternating rounds on the
// same cores: the medians of each side and their ratio (aim: at most 1.5), with the unsigned
// MR-like volume the same way, and the machine's load. A volume read after another of its size
// was closed may take that one's memory; with freshMemory each read is the first of its size
// (a block of another size freed before it), as when a program has just started; pauseSeconds
// waits before each read on both sides, as a user does between two files (a virtual machine may
// have handed the freed memory back to its host meanwhile).
void alternateWithCat(benchmark::State& state, const std::string& path, bool freshMemory, int pauseSeconds = 0) {
  const CString p = CString::fromUtf8(path);
  const std::string cat = "cat '" + path + "' > /dev/null";
  auto loadSeconds = [&] {
    if (pauseSeconds > 0) ::sleep(unsigned(pauseSeconds));
    if (freshMemory) {
      void* other = pf_malloc(int64_t(64) << 20);
      pf_free(&other);
    }
    CVol* vol = nullptr;
    const double s = twk::bench::secondsOf([&] { vol = VA_RAW_LoadVolume(p, nullptr, nullptr, nullptr, false); });
    if (!vol) state.SkipWithError("load failed");
    delete vol;
    return s;
  };
  auto catSeconds = [&] {
    if (pauseSeconds > 0) ::sleep(unsigned(pauseSeconds));
    return twk::bench::secondsOf([&] {
      if (std::system(cat.c_str()) != 0) state.SkipWithError("cat failed");
    });
  };
  loadSeconds(), catSeconds();  // untimed: the thread pool started, the file's pages in the cache
  const int rounds = int(state.range(0));
  for (auto _ : state) {
    std::vector<double> ours, peer;
    for (int r = 0; r < rounds; ++r) ours.push_back(loadSeconds()), peer.push_back(catSeconds());
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
    };
    state.SetIterationTime(median(ours));
    state.counters["ours_ms"] = 1000 * median(ours);
    state.counters["cat_ms"] = 1000 * median(peer);
    state.counters["x_cat"] = median(ours) / median(peer);
  }
  state.counters["load"] = twk::bench::loadAverage();
}
void BM_SignedCtAgainstCat(benchmark::State& s) { alternateWithCat(s, files().ct, false); }
void BM_UnsignedMrAgainstCat(benchmark::State& s) { alternateWithCat(s, files().nii, false); }
void BM_SignedCtFreshMemoryAgainstCat(benchmark::State& s) { alternateWithCat(s, files().ct, true); }
void BM_UnsignedMrFreshMemoryAgainstCat(benchmark::State& s) { alternateWithCat(s, files().nii, true); }
void BM_SignedCtAfterAPauseAgainstCat(benchmark::State& s) { alternateWithCat(s, files().ct, true, 3); }

}  // namespace

BENCHMARK(BM_CatNifti)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadNifti)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GunzipNiftiGz)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadNiftiGz)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FillRealBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadNiftiSignedCt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadNiftiRescaled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatNiftiFloat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadNiftiFloat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SignedCtAgainstCat)->Arg(15)->ArgName("rounds")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_UnsignedMrAgainstCat)->Arg(15)->ArgName("rounds")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_SignedCtFreshMemoryAgainstCat)->Arg(15)->ArgName("rounds")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_UnsignedMrFreshMemoryAgainstCat)->Arg(15)->ArgName("rounds")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_SignedCtAfterAPauseAgainstCat)->Arg(5)->ArgName("rounds")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
