// Speed of the compression trials: the JPEG-LS size estimate of a 512 x 512 x 200 CT-like volume
// against DCMTK's JPEG-LS coder (dcmcjpls, lossless) compressing the same voxels written as DICOM,
// in the same run; and the EquiNet predictor per voxel against the estimate, with the ratio of the
// two sizes (EquiNet order-0 size over the JPEG-LS estimate) as a counter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "PfHolder.h"
#include "TwkMem.h"
#include "compress/Compression.h"
#include "volume/Frame.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 512, kH = 512, kD = 200;

const std::vector<uint16_t>& ctVolume() {
  static const std::vector<uint16_t> v = [] {
    std::vector<uint16_t> out(size_t(kW) * kH * kD);
    std::mt19937_64 gen(1);
    std::normal_distribution<double> noise(0, 12);
    for (int z = 0; z < kD; ++z)
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const double ex = (x - 256.0) / 220, ey = (y - 256.0) / 180;
          double value = 0;
          if (ex * ex + ey * ey < 1) {
            value = 1064 + noise(gen);
            const double ox = x - 200, oy = y - 240 + 0.3 * z;
            if (ox * ox + oy * oy < 60 * 60) value += 60;
            const double bx = x - 256, by = y - 380;
            if (bx * bx + by * by < 30 * 30) value = 1724 + noise(gen);
          }
          out[(size_t(z) * kH + y) * kW + x] = uint16_t(std::clamp(std::round(value), 0.0, 4095.0));
        }
    return out;
  }();
  return v;
}

const FRAME* ctFrame() {
  static FramePtr frame(VA_CreateVol(ctVolume().data(), 16, kW, kH, kD, 1));
  return frame.get();
}

double g_locoBits = 0;

void BM_LocoEstimate(benchmark::State& state) {
  const FRAME* frame = ctFrame();
  double bits = 0, difference = 0;
  for (auto _ : state) benchmark::DoNotOptimize(VA_Volume_EstimateLOCOI_size(frame, &difference, &bits));
  g_locoBits = bits;
  state.counters["bytes"] = bits / 8;
  state.counters["voxels_per_s"] = benchmark::Counter(double(kW) * kH * kD, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LocoEstimate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same voxels as one multi-frame DICOM file (pydicom), compressed by dcmcjpls.
void BM_DcmcjplsSameVolume(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / "bench_compression";
  fs::create_directories(folder);
  const fs::path raw = folder / "ct.raw", dicom = folder / "ct.dcm", out = folder / "ct_jls.dcm";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(ctVolume().data()), std::streamsize(ctVolume().size() * 2));
  const std::string script =
      "import numpy as np\nfrom pydicom.dataset import FileDataset, FileMetaDataset\n"
      "from pydicom.uid import ExplicitVRLittleEndian, generate_uid\n"
      "v = np.fromfile('" + raw.string() + "', np.uint16).reshape(" + std::to_string(kD) + ", " + std::to_string(kH) +
      ", " + std::to_string(kW) + ")\nm = FileMetaDataset()\nm.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'\n"
      "m.MediaStorageSOPInstanceUID = generate_uid()\nm.TransferSyntaxUID = ExplicitVRLittleEndian\n"
      "d = FileDataset('x', {}, file_meta=m, preamble=b'\\0' * 128)\nd.SOPClassUID = m.MediaStorageSOPClassUID\n"
      "d.SOPInstanceUID = m.MediaStorageSOPInstanceUID\nd.Modality = 'CT'\nd.PatientID = '1'\n"
      "d.StudyInstanceUID = generate_uid()\nd.SeriesInstanceUID = generate_uid()\nd.Rows, d.Columns = v.shape[1:]\n"
      "d.NumberOfFrames = v.shape[0]\nd.SamplesPerPixel = 1\nd.PhotometricInterpretation = 'MONOCHROME2'\n"
      "d.BitsAllocated = 16\nd.BitsStored = 16\nd.HighBit = 15\nd.PixelRepresentation = 0\nd.PixelData = v.tobytes()\n"
      "d.is_little_endian = True\nd.is_implicit_VR = False\nd.save_as('" + dicom.string() + "', write_like_original=False)\n";
  std::ofstream(folder / "write.py") << script;
  if (std::system(("/usr/bin/python3 " + (folder / "write.py").string()).c_str()) != 0) {
    state.SkipWithError("pydicom could not write the volume");
    return;
  }
  const std::string command = "dcmcjpls " + dicom.string() + " " + out.string();
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("dcmcjpls failed");
  state.counters["file_bytes"] = double(fs::file_size(out));
  fs::remove_all(folder);
}
BENCHMARK(BM_DcmcjplsSameVolume)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_EquiNetCompress(benchmark::State& state) {
  const std::vector<int32_t> voxels(ctVolume().begin(), ctVolume().end());
  const DIM3D dims{kW, kH, kD, 1};
  const VA_EQUINET_COMPRESS record = VA_EquiNetCompressDefaults();
  double bits = 0;
  for (auto _ : state) {
    twk::PfHolder<int32_t> residuals;
    if (!VA_Volume_EquiNet_Compress3D(&record, voxels.data(), &dims, &residuals.p, false)) {
      state.SkipWithError("EquiNet failed");
      return;
    }
    state.PauseTiming();
    std::vector<uint32_t> symbols(voxels.size());
    for (size_t i = 0; i < voxels.size(); ++i)
      symbols[i] = uint32_t(residuals[i] >= 0 ? 2 * int64_t(residuals[i]) : -2 * int64_t(residuals[i]) + 1);
    PR_EntropyCompSz(symbols.data(), int64_t(symbols.size()), &bits);
    state.ResumeTiming();
  }
  state.counters["ns_per_voxel"] = benchmark::Counter(double(voxels.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                              benchmark::Counter::kInvert);
  state.counters["bytes"] = bits / 8;
  if (g_locoBits > 0) state.counters["size_vs_loco"] = bits / g_locoBits;
}
BENCHMARK(BM_EquiNetCompress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
