// Reading DICOM: the tree of a folder of 1,000 small single-slice files, the load of a 300-slice
// 512x512 series into a volume, a 4-D functional mosaic series (100 images of 35 tiles, converted
// into its slices) and a 300-frame enhanced file, against dcm2niix converting the same folders in
// the same run (dcm2niix reads every header and the voxels, then writes a NIfTI file). A CT series
// with a rescale to HU loads into a real frame: compared with reading its files' bytes and filling
// a real buffer once. The stored headers of the 300-slice series, as a document keeps them, are read
// into records as a document opens (read directly), against the toolkit reading the same blocks. A
// multi-frame JPEG 2000 file of 100 and 300 frames loads against opj_decompress decoding the same
// codestreams: its time follows its frames (each decoded once).

#include <benchmark/benchmark.h>

#include "BenchKit.h"
#include "TestPaths.h"
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ArrayHelpers.h"
#include "CString.h"
#include "CostlyDicom.h"
#include "DicomDecode.h"
#include "DicomRec.h"
#include "PfHolder.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "Vol.h"
#include "dicom/DicomCore.h"
#include "dicom/DicomHeaderBlob.h"
#include "dicom/DicomTree.h"
#include "DicomBenchSeries.h"
#include "dicom/DicomVolume.h"
#include "volume/Frame.h"

namespace fs = std::filesystem;

namespace {

// A series of the DICOM tests' fixture script (pydicom, Debian's Python).
void writeFixture(const std::string& kind, const std::string& folder) {
  const std::string command = std::string(TWK_DEBIAN_PYTHON) + " -W ignore " + TWK_DICOM_TESTDATA + "/make_series.py " +
                              kind + " " + folder;
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot write the %s series\n", kind.c_str());
}

struct Folders {
  std::string dir, small, large, ct, mosaic, enhanced, nii;
  Folders() {
    dir = (fs::temp_directory_path() / ("bench_dicom_" + std::to_string(::getpid()))).string();
    small = dir + "/small";
    large = dir + "/large";
    ct = dir + "/ct";
    mosaic = dir + "/mosaic";
    enhanced = dir + "/enhanced";
    nii = dir + "/nii";
    fs::create_directories(nii);
    TWKDCM_Initialize();
    TW_WriteBenchSeries(small, 64, 64, 1000);
    TW_WriteBenchSeries(large, 512, 512, 300);
    TW_WriteBenchSeries(ct, 512, 512, 300, true);
    writeFixture("benchmosaic", mosaic);
    writeFixture("benchenhanced", enhanced);
  }
  ~Folders() { fs::remove_all(dir); }
};

const Folders& folders() {
  static Folders f;
  return f;
}

void BM_TreeOf1000Files(benchmark::State& state) {
  const CString folder = CString::fromUtf8(folders().small);
  for (auto _ : state) {
    VA_DICOMTREE tree;
    DICOMREC** records = nullptr;
    int count = 0;
    if (!VA_FolderFullDicomTree(true, nullptr, folder, nullptr, false, nullptr, &tree, nullptr, 0, &records, &count,
                                nullptr, nullptr, false))
      state.SkipWithError("tree failed");
    benchmark::DoNotOptimize(tree.imageCount);
    TW_FreeDicomRecArray(&records, count);
  }
}
BENCHMARK(BM_TreeOf1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Load300x512x512(benchmark::State& state) {
  const std::vector<CString> files = TW_BenchSeriesFiles(folders().large);
  std::vector<const wchar_t*> list;
  for (const CString& f : files) list.push_back(f);
  for (auto _ : state) {
    CVol* vol = VA_LoadDicomVolume(list.data(), int(list.size()), false);
    if (!vol || vol->D() != 300) state.SkipWithError("load failed");
    delete vol;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 300 * 512 * 512 * 2);
}
BENCHMARK(BM_Load300x512x512)->Unit(benchmark::kMillisecond)->UseRealTime();

// Loads a folder as one volume; D x T must be as given.
void loadFolder(benchmark::State& state, const std::string& folder, int D, int T, int64_t bytes) {
  const std::vector<CString> files = TW_BenchSeriesFiles(folder);
  std::vector<const wchar_t*> list;
  for (const CString& f : files) list.push_back(f);
  for (auto _ : state) {
    std::unique_ptr<CVol> vol(VA_LoadDicomVolume(list.data(), int(list.size()), false));
    if (!vol || vol->D() != D || vol->T() != T) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_LoadCtInHu300x512x512(benchmark::State& state) {
  loadFolder(state, folders().ct, 300, 1, int64_t(300) * 512 * 512 * 2);
}
BENCHMARK(BM_LoadCtInHu300x512x512)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the rescaled load: every file's bytes read, and the last 512 x 512 samples of each
// (its pixel data) turned into real values in one buffer of the volume's size.
void BM_ReadBytesAndFillCt300x512x512(benchmark::State& state) {
  const std::vector<CString> files = TW_BenchSeriesFiles(folders().ct);
  const size_t plane = size_t(512) * 512;
  for (auto _ : state) {
    std::vector<double> values(plane * files.size());
    std::vector<char> bytes;
    for (size_t k = 0; k < files.size(); ++k) {
      std::ifstream in(files[k].toUtf8(), std::ios::binary | std::ios::ate);
      bytes.resize(size_t(in.tellg()));
      in.seekg(0);
      in.read(bytes.data(), std::streamsize(bytes.size()));
      if (bytes.size() < plane * 2) {
        state.SkipWithError("short file");
        break;
      }
      const char* pixels = bytes.data() + bytes.size() - plane * 2;
      double* out = values.data() + k * plane;
      for (size_t i = 0; i < plane; ++i) {
        int16_t v;
        std::memcpy(&v, pixels + 2 * i, 2);
        out[i] = double(v) - 1024.0;
      }
    }
    benchmark::DoNotOptimize(values.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 300 * 512 * 512 * 2);
}
BENCHMARK(BM_ReadBytesAndFillCt300x512x512)->Unit(benchmark::kMillisecond)->UseRealTime();

// The mosaic series loads as 100 tiled images, then turns into 35 slices of 64 x 64 per time point.
// The stored header blocks of the 300-slice series, as a document keeps them.
const std::vector<std::vector<uint8_t>>& storedBlocks() {
  static const std::vector<std::vector<uint8_t>> blocks = [] {
    std::vector<std::vector<uint8_t>> out;
    const std::vector<CString> files = TW_BenchSeriesFiles(folders().large);
    std::vector<const wchar_t*> list;
    for (const CString& f : files) list.push_back(f);
    std::unique_ptr<CVol> vol(VA_LoadDicomVolume(list.data(), int(list.size()), false));
    int64_t size = 0, stored = 0;
    twk::PfHolder<void> blob(vol ? VA_VolCompressDicomHeaders(vol.get(), false, &size, &stored) : nullptr);
    const auto* bytes = static_cast<const uint8_t*>(blob.get());
    for (int64_t at = 0; bytes && at + 8 <= size;) {
      uint64_t length = 0;
      std::memcpy(&length, bytes + at, 8);
      out.emplace_back(bytes + at + 8, bytes + at + 8 + length);
      at += 8 + int64_t(length);
    }
    return out;
  }();
  return blocks;
}

// Records of the stored headers, read in parallel as a document's load reads them.
void readStoredHeaders(benchmark::State& state, bool direct) {
  const auto& blocks = storedBlocks();
  if (blocks.size() != 300) state.SkipWithError("no stored headers");
  for (auto _ : state) {
    std::vector<DICOMREC> records(blocks.size());
    tbb::parallel_for(size_t(0), blocks.size(), [&](size_t i) {
      twk::dcm::fillRecordFromStoredHeader(blocks[i].data(), blocks[i].size(), records[i], direct);
    });
    benchmark::DoNotOptimize(records.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(blocks.size()));
}
void BM_StoredHeaders300Direct(benchmark::State& state) { readStoredHeaders(state, true); }
BENCHMARK(BM_StoredHeaders300Direct)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_StoredHeaders300Toolkit(benchmark::State& state) { readStoredHeaders(state, false); }
BENCHMARK(BM_StoredHeaders300Toolkit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadMosaic4D(benchmark::State& state) {
  const std::vector<CString> files = TW_BenchSeriesFiles(folders().mosaic);
  std::vector<const wchar_t*> list;
  for (const CString& f : files) list.push_back(f);
  for (auto _ : state) {
    std::unique_ptr<CVol> tiled(VA_LoadDicomVolume(list.data(), int(list.size()), false));
    std::unique_ptr<CVol> vol(tiled ? VA_VolMosaicToVolume(tiled.get(), 35, false) : nullptr);
    if (!vol || vol->D() != 35 || vol->T() != 100) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 100 * 384 * 384 * 2);
}
BENCHMARK(BM_LoadMosaic4D)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadEnhanced300Frames(benchmark::State& state) {
  loadFolder(state, folders().enhanced, 60, 5, int64_t(300) * 256 * 256 * 2);
}
BENCHMARK(BM_LoadEnhanced300Frames)->Unit(benchmark::kMillisecond)->UseRealTime();

// Multi-frame JPEG 2000 files of 100 and 300 frames of 256 x 256 pixels, opj_compress's codestreams
// of eight distinct images over and over, and the same codestreams as files of a folder each.
struct Jpeg2000Frames {
  std::string dir = (fs::temp_directory_path() / ("bench_dicom_j2k_" + std::to_string(::getpid()))).string();
  std::string file(int frames) const { return dir + "/frames_" + std::to_string(frames) + ".dcm"; }
  std::string codestreams(int frames) const { return dir + "/codestreams_" + std::to_string(frames); }
  Jpeg2000Frames() {
    TWKDCM_Initialize();
    std::vector<std::string> streams;
    fs::create_directories(dir);
    for (int k = 0; k < 8; ++k) {
      std::string raw(256 * 256, '\0');
      for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) raw[size_t(y * 256 + x)] = char((x * (k + 1) + y * 3 + (x * y) % (7 + k)) & 0xFF);
      const std::string input = dir + "/frame.raw", output = dir + "/frame.j2k";
      std::ofstream(input, std::ios::binary).write(raw.data(), std::streamsize(raw.size()));
      if (std::system(("opj_compress -i " + input + " -o " + output + " -F 256,256,1,8,u > /dev/null 2>&1").c_str()) != 0)
        std::fprintf(stderr, "opj_compress failed\n");
      std::ifstream in(output, std::ios::binary);
      streams.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (int frames : {100, 300}) {
      twk::testing::EncapsulatedDicom shape{.syntax = twk::testing::kJpeg2000Lossless, .rows = 256, .columns = 256,
                                            .frames = frames};
      fs::create_directories(codestreams(frames));
      for (int f = 0; f < frames; ++f) {
        shape.fragments.push_back(streams[size_t(f % 8)]);
        std::ofstream(codestreams(frames) + "/f" + std::to_string(f) + ".j2k", std::ios::binary) << streams[size_t(f % 8)];
      }
      const std::string bytes = twk::testing::encapsulatedDicom(shape);
      std::ofstream(file(frames), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
  }
  ~Jpeg2000Frames() { fs::remove_all(dir); }
};

const Jpeg2000Frames& jpeg2000Frames() {
  static Jpeg2000Frames f;
  return f;
}

// The file loaded as a one-file series (split into its frames, each decoded once): the frames a
// second are the same at 100 and 300 frames (they fell with the frames when every frame asked for
// had the file's every frame decoded: 300 frames of 148 bytes took 78 s). decodes_per_frame is 1.
void BM_LoadJpeg2000Frames(benchmark::State& state) {
  const int frames = int(state.range(0));
  const CString file = CString::fromUtf8(jpeg2000Frames().file(frames));
  const wchar_t* list[1] = {file.GetString()};
  const uint64_t before = twk::dicom::framesDecoded();
  for (auto _ : state) {
    std::unique_ptr<CVol> vol(VA_LoadDicomVolume(list, 1, false));
    if (!vol || vol->D() * vol->T() != frames) state.SkipWithError("load failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * frames);
  state.counters["decodes_per_frame"] =
      double(twk::dicom::framesDecoded() - before) / double(std::max<int64_t>(int64_t(state.iterations()) * frames, 1));
}
BENCHMARK(BM_LoadJpeg2000Frames)->Arg(100)->Arg(300)->ArgName("frames")->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: opj_decompress decoding the same codestreams, one file each, into raw files (a process
// for the whole folder, as the load is one call for the whole file).
void BM_OpjDecompressJpeg2000Frames(benchmark::State& state) {
  const int frames = int(state.range(0));
  const std::string command = "opj_decompress -ImgDir " + jpeg2000Frames().codestreams(frames) + " -OutFor RAW > /dev/null 2>&1";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("opj_decompress failed");
  state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}
BENCHMARK(BM_OpjDecompressJpeg2000Frames)->Arg(100)->Arg(300)->ArgName("frames")->Unit(benchmark::kMillisecond)->UseRealTime();

void runDcm2niix(benchmark::State& state, const std::string& folder) {
  const std::string command = "dcm2niix -o " + folders().nii + " -f out -z n -b n " + folder + " > /dev/null 2>&1";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("dcm2niix failed");
}

void BM_Dcm2niix1000Files(benchmark::State& state) { runDcm2niix(state, folders().small); }
BENCHMARK(BM_Dcm2niix1000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tree of the 1,000-file folder as a whole process (bench_dicom_tree_tool: start, DICOM
// dictionary, listing, tree, exit) against dcm2niix listing the same folder's series without
// converting them (-n -1: every file's header read and sorted into series, as the tree does; no
// voxels decoded, nothing written), alternating rounds on the same cores. The medians of the rounds
// and their ratio; dcm2niix's usual conversion of the folder (-z n -b n) is timed beside them.
void BM_TreeOf1000FilesWholeProcess(benchmark::State& state) {
  const std::string tree = std::string(TWK_DICOM_TREE_TOOL) + " " + folders().small + " > /dev/null 2>&1";
  const std::string listing = "dcm2niix -n -1 " + folders().small + " > /dev/null 2>&1";
  const std::string conversion = "dcm2niix -o " + folders().nii + " -f out -z n -b n -w 1 " + folders().small + " > /dev/null 2>&1";
  auto seconds = [&](const std::string& command) {
    return twk::bench::secondsOf([&] {
      if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
    });
  };
  // One untimed run of each first: the files' pages into the cache.
  seconds(tree), seconds(listing), seconds(conversion);
  const int rounds = int(state.range(0));
  for (auto _ : state) {
    std::vector<double> ours, peer, converted;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(seconds(tree));
      peer.push_back(seconds(listing));
      converted.push_back(seconds(conversion));
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
    };
    state.SetIterationTime(median(ours));
    state.counters["ours_s"] = median(ours);
    state.counters["dcm2niix_list_s"] = median(peer);
    state.counters["x_dcm2niix_list"] = median(ours) / median(peer);
    state.counters["dcm2niix_convert_s"] = median(converted);
    state.counters["x_dcm2niix_convert"] = median(ours) / median(converted);
  }
  state.counters["rounds"] = rounds;
  state.counters["load"] = twk::bench::loadAverage();
}
BENCHMARK(BM_TreeOf1000FilesWholeProcess)->Arg(15)->ArgName("rounds")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_Dcm2niix300x512x512(benchmark::State& state) { runDcm2niix(state, folders().large); }
BENCHMARK(BM_Dcm2niix300x512x512)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Dcm2niixMosaic4D(benchmark::State& state) { runDcm2niix(state, folders().mosaic); }
BENCHMARK(BM_Dcm2niixMosaic4D)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Dcm2niixEnhanced300Frames(benchmark::State& state) { runDcm2niix(state, folders().enhanced); }
BENCHMARK(BM_Dcm2niixEnhanced300Frames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
