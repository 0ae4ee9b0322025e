// The multimodal workflows' imaging-core steps: the multi-animal holder segmentation of a
// 512 x 512 x 300 scan (six animals of a 2 x 3 holder), and the neck workflow's initial alignment
// (step 3: the CT body mask rigidly onto the MR body mask with the step's AutoFocus preset) against
// the elastix command-line tool with a rigid parameter file (bench/elastix_rigid_neck.txt) on the
// same pair in the same run; each side's worst error at the grid's corners (mm) against the rigid
// part of the phantom's motion is a counter.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MultimodalWorkflows.h"
#include "RegistrationBenchKit.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "registration/AutoFocus.h"
#include "roi/HolderSegmentation.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// Six cylinders of radius 70 voxels on a 2 x 3 grid (0.2 mm voxels, 4 mm gaps), along slices 20..279.
FramePtr holderScan() {
  constexpr int w = 512, h = 512, d = 300;
  FramePtr f(PR_FrameCreate(FRM_INT, 16, DIM3D{w, h, d, 1}, true));
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y) {
      auto* line = reinterpret_cast<uint16_t*>(twk::frameLine(f.get(), y, z, 0));
      for (int x = 0; x < w; ++x) {
        int value = 100 + (x * 7 + y * 3 + z) % 50;
        if (z >= 20 && z < 280)
          for (int k = 0; k < 6; ++k) {
            const int cx = 96 + (k / 2) * 160, cy = 150 + (k % 2) * 160;
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= 70 * 70) value = 5000;
          }
        line[x] = uint16_t(value);
      }
    }
  return f;
}

void BM_HolderSegmentation512(benchmark::State& state) {
  const FramePtr scan = holderScan();
  const SPC spc{0.2, 0.2, 0.5};
  VA_HOLDERSEGPARMS parms;
  size_t chambers = 0;
  for (auto _ : state) {
    VA_HOLDERSEGRESULT result;
    if (!VA_MouseHolderSegmentationAxial(scan.get(), &spc, parms, &result, false)) state.SkipWithError("failed");
    chambers = result.frames.size();
  }
  state.counters["chambers"] = double(chambers);
}
BENCHMARK(BM_HolderSegmentation512)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- the neck workflow's initial alignment ----

// The neck phantom of the workflow's tests (64 x 48 x 40 voxels of 3 mm, the shoulders sloping as a
// body's do): the body in millimetres, kind 0 MR, 1 CT.
double neckBody(double x, double y, double z, int kind) {
  const double tx = (x - 96) / 80, ty = (y - 72) / 35, tz = std::max(0.0, (z - 28) / 20);
  const bool torso = tx * tx + ty * ty + tz * tz <= 1;
  const bool neck = z >= 40 && z < 80 && (x - 96) * (x - 96) + (y - 76) * (y - 76) <= 400;
  const bool head = (x - 96) * (x - 96) + (y - 66) * (y - 66) + (z - 100) * (z - 100) <= 32 * 32;
  if (!torso && !neck && !head) return kind == 0 ? 5 : -1000;
  return kind == 0 ? 500 : 40;
}
// The CT's point of a patient point: 3 degrees about z through (96, 72), 4 mm along x, 2 mm along
// z, and a bend of the neck of up to 3 mm along x.
void ctOfPatient(const double p[3], double q[3]) {
  const double a = 3 * M_PI / 180, c = std::cos(a), s = std::sin(a);
  const double x = p[0] - 96, y = p[1] - 72;
  const double bend = 3 * std::exp(-(p[2] - 65) * (p[2] - 65) / 100);
  q[0] = 96 + c * x - s * y + 4 + bend;
  q[1] = 72 + s * x + c * y;
  q[2] = p[2] + 2;
}

struct NeckPair {
  FramePtr mr, ct;  // body masks as 8-bit 0/1 volumes
  FramePtr mrRoi;   // the MR body mask as an ROI (the step's target ROI)
  double truth[16];  // MR voxel -> CT voxel of the rigid part
  std::string dir;
};

const NeckPair& neckPair() {
  static NeckPair pair = [] {
    NeckPair p;
    const DIM3D dims{64, 48, 40, 1};
    p.mr.reset(PR_FrameCreate(FRM_INT, 8, dims, true));
    p.ct.reset(PR_FrameCreate(FRM_INT, 8, dims, true));
    p.mrRoi.reset(PR_FrameCreate(FRM_ROI, 1, dims, true));
    std::vector<float> mrValues, ctValues;
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x) {
          const double w[3] = {3.0 * x, 3.0 * y, 3.0 * z};
          double q[3];
          ctOfPatient(w, q);
          const uint8_t m = neckBody(w[0], w[1], w[2], 0) > 100, c = neckBody(q[0], q[1], q[2], 1) > -500;
          twk::frameLine(p.mr.get(), y, z, 0)[x] = m;
          twk::setRoiBit(p.mrRoi.get(), x, y, z, 0, m != 0);
          twk::frameLine(p.ct.get(), y, z, 0)[x] = c;
          mrValues.push_back(m);
          ctValues.push_back(c);
        }
    // The rigid part inverted, in voxels: MR voxel q shows what CT voxel (c + R(-3 deg) (3q - t - c)) / 3
    // shows, c = (96, 72) mm about z, t = (4, 0, 2) mm.
    const double a = -3 * M_PI / 180, c = std::cos(a), s = std::sin(a);
    const double m[16] = {c, -s, 0, (96 - 100 * c + 72 * s) / 3.0, s, c, 0, (72 - 100 * s - 72 * c) / 3.0,
                          0, 0, 1, -2.0 / 3.0, 0, 0, 0, 1};
    std::copy(m, m + 16, p.truth);
    p.dir = (std::filesystem::temp_directory_path() / "twk_bench_neck/").string();
    std::filesystem::create_directories(p.dir);
    auto save = [&](const char* name, const std::vector<float>& v) {
      std::ofstream(p.dir + name + ".raw", std::ios::binary)
          .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
      std::ofstream(p.dir + name + ".mhd") << "ObjectType = Image\nNDims = 3\nDimSize = 64 48 40\n"
                                              "ElementSpacing = 3 3 3\nOffset = 0 0 0\n"
                                              "TransformMatrix = 1 0 0 0 1 0 0 0 1\nElementType = MET_FLOAT\n"
                                              "ElementDataFile = " << name << ".raw\n";
    };
    save("mr", mrValues);
    save("ct", ctValues);
    return p;
  }();
  return pair;
}

// Worst distance (mm) at the grid's eight corners between a map's CT point and the truth's.
double neckCornerError(const double m[16]) {
  const NeckPair& p = neckPair();
  double worst = 0;
  for (int corner = 0; corner < 8; ++corner) {
    const double q[3] = {corner & 1 ? 63.0 : 0.0, corner & 2 ? 47.0 : 0.0, corner & 4 ? 39.0 : 0.0};
    double e = 0;
    for (int r = 0; r < 3; ++r) {
      double a = m[r * 4 + 3], b = p.truth[r * 4 + 3];
      for (int k = 0; k < 3; ++k) {
        a += m[r * 4 + k] * q[k];
        b += p.truth[r * 4 + k] * q[k];
      }
      e += 9 * (a - b) * (a - b);
    }
    worst = std::max(worst, std::sqrt(e));
  }
  return worst;
}

void BM_NeckInitialAlignment(benchmark::State& state) {
  const NeckPair& p = neckPair();
  VA_AF3D preset = twk::registration::NeckInitialAlignmentPreset();
  preset.finalTransformFile = L"";
  const SPC spc{3, 3, 3};
  double m[16] = {};
  for (auto _ : state)
    if (!VA_RegisterAF3Dto3DMatrix(preset, L"", p.ct.get(), &spc, p.mr.get(), p.mrRoi.get(), &spc, m, nullptr, false))
      state.SkipWithError("registration failed");
  state.counters["corner_error_mm"] = neckCornerError(m);
}
BENCHMARK(BM_NeckInitialAlignment)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_NeckElastixRigid(benchmark::State& state) {
  const NeckPair& p = neckPair();
  const std::string out = p.dir + "elastix/";
  std::filesystem::create_directories(out);
  const std::string command = "elastix -f " + p.dir + "mr.mhd -m " + p.dir + "ct.mhd -p " + std::string(TWK_BENCH_DIR) +
                              "/elastix_rigid_neck.txt -out " + out + " > /dev/null 2>&1";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("elastix failed (is Debian's elastix installed?)");
      return;
    }
  double m[16];
  const double voxel[3] = {3, 3, 3};  // the MR-voxel to CT-voxel matrix of 3 mm voxels
  if (!twk::bench::elastixMatrix(out + "TransformParameters.0.txt", voxel, m)) {
    state.SkipWithError("no elastix transform");
    return;
  }
  state.counters["corner_error_mm"] = neckCornerError(m);
}
BENCHMARK(BM_NeckElastixRigid)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
