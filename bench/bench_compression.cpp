// Speed of the compression trials: the JPEG-LS size estimate of a 512 x 512 x 200 CT-like volume
// against DCMTK's JPEG-LS coder (dcmcjpls, lossless) compressing the same voxels written as DICOM,
// in the same run; and the EquiNet predictor per voxel against the estimate, with the ratio of the
// two sizes (EquiNet order-0 size over the JPEG-LS estimate) as a counter. And the gzip
// decompression into memory of 12.5 to 100 MB of zeros, whose time must grow linearly with the size.
#include <benchmark/benchmark.h>
#include <zlib.h>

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

// n zeros as one gzip member (zeros compress about 1:1000, so the input is a few tens of kilobytes
// and the time is the output's).
std::vector<uint8_t> gzippedZeros(int64_t n) {
  z_stream stream{};
  std::vector<uint8_t> out;
  if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return out;
  const std::vector<uint8_t> zeros(1 << 20, 0);
  std::vector<uint8_t> piece(1 << 16);
  int64_t left = n;
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    if (stream.avail_in == 0 && left > 0) {
      stream.next_in = const_cast<Bytef*>(zeros.data());
      stream.avail_in = uInt(std::min<int64_t>(left, int64_t(zeros.size())));
      left -= stream.avail_in;
    }
    stream.next_out = piece.data();
    stream.avail_out = uInt(piece.size());
    result = deflate(&stream, left > 0 ? Z_NO_FLUSH : Z_FINISH);
    out.insert(out.end(), piece.data(), piece.data() + (piece.size() - stream.avail_out));
    if (result == Z_STREAM_ERROR) break;
  }
  deflateEnd(&stream);
  return out;
}

// PR_gunzip_to_buf of n zeros; the complexity line fits the times of the four sizes.
void BM_GunzipZerosToBuffer(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<uint8_t> gz = gzippedZeros(n);
  for (auto _ : state) {
    int64_t length = 0;
    uint8_t* out = PR_gunzip_to_buf(gz.data(), int64_t(gz.size()), &length);
    if (!out || length != n) {
      state.SkipWithError("gunzip failed");
      pf_free(&out);
      return;
    }
    pf_free(&out);
  }
  state.SetComplexityN(n);
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
  state.counters["gzip_bytes"] = double(gz.size());
}
BENCHMARK(BM_GunzipZerosToBuffer)
    ->Arg(12500000)
    ->Arg(25000000)
    ->Arg(50000000)
    ->Arg(100000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
