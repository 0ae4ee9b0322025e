// AutoFocus registration by the normalised gradient fields, the measure of the slice registrations:
// a single 192 x 192 slice registered affinely (a translation and rotation search, then the fine
// stage and the polish, as the "Register Slice" workflow runs it), a 64^3 volume registered rigidly,
// and a small volume searched over a fine rotation grid. The images are a smooth texture of
// Gaussian blobs built here, the source seen through a known small motion. Each run's result is
// printed in hexadecimal floating point, so that two builds can be compared bit for bit, and its
// worst error at the grid's corners (mm) is a counter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "TwkMem.h"
#include "registration/AutoFocus.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// A texture of blobs in millimetres; the source of a pair is the target moved by a rotation of
// angle degrees about z and the shift (mm), both about the grid's centre.
struct Pair {
  FramePtr source, target;
  double truth[3][4];  // target mm -> source mm
};

double texture(double x, double y, double z) {
  static const double blobs[][5] = {{40, 50, 0, 12, 800}, {110, 60, 0, 9, 600},  {80, 120, 0, 15, 900},
                                    {140, 140, 0, 10, 500}, {50, 150, 0, 8, 700}, {95, 90, 0, 20, 400},
                                    {150, 40, 0, 11, 650}, {70, 80, 0, 6, 550}};
  double v = 100;
  for (const auto& b : blobs) {
    const double d2 = (x - b[0]) * (x - b[0]) + (y - b[1]) * (y - b[1]) + (z - b[2] - 0.35 * b[0]) * (z - b[2] - 0.35 * b[0]);
    v += b[4] * std::exp(-d2 / (2 * b[3] * b[3]));
  }
  return v + 40 * std::sin(x * 0.11) * std::cos(y * 0.07);
}

Pair makePair(int n, int d, double spacing, double angle, const double shift[3]) {
  Pair p;
  p.source.reset(PR_FrameCreate(FRM_REAL, 64, DIM3D{n, n, d, 1}, true));
  p.target.reset(PR_FrameCreate(FRM_REAL, 64, DIM3D{n, n, d, 1}, true));
  const double c[3] = {(n - 1) * 0.5 * spacing, (n - 1) * 0.5 * spacing, (d - 1) * 0.5 * spacing};
  const double a = angle * M_PI / 180, ca = std::cos(a), sa = std::sin(a);
  const double R[3][3] = {{ca, -sa, 0}, {sa, ca, 0}, {0, 0, 1}};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) p.truth[r][k] = R[r][k];
    p.truth[r][3] = c[r] + shift[r] - (R[r][0] * c[0] + R[r][1] * c[1] + R[r][2] * c[2]);
  }
  // source(q) = target(p) for q = truth(p): the source at q reads the texture at truth^-1(q).
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const double q[3] = {x * spacing, y * spacing, z * spacing};
        double u[3], pt[3];
        for (int r = 0; r < 3; ++r) u[r] = q[r] - p.truth[r][3];
        for (int r = 0; r < 3; ++r) pt[r] = R[0][r] * u[0] + R[1][r] * u[1] + R[2][r] * u[2];
        twk::setVoxelValue(p.target.get(), x, y, z, 0, texture(q[0], q[1], q[2]));
        twk::setVoxelValue(p.source.get(), x, y, z, 0, texture(pt[0], pt[1], pt[2]));
      }
  return p;
}

// The worst distance (mm) between the found index matrix and the truth at the grid's corners.
double cornerError(const double m[16], const Pair& p, int n, int d, double spacing) {
  double worst = 0;
  for (int corner = 0; corner < 8; ++corner) {
    const double i[3] = {corner & 1 ? n - 1.0 : 0.0, corner & 2 ? n - 1.0 : 0.0, corner & 4 ? d - 1.0 : 0.0};
    double e = 0;
    for (int r = 0; r < 3; ++r) {
      const double found = (m[r * 4] * i[0] + m[r * 4 + 1] * i[1] + m[r * 4 + 2] * i[2] + m[r * 4 + 3]) * spacing;
      const double truth = p.truth[r][0] * i[0] * spacing + p.truth[r][1] * i[1] * spacing +
                           p.truth[r][2] * i[2] * spacing + p.truth[r][3];
      e += (found - truth) * (found - truth);
    }
    worst = std::max(worst, std::sqrt(e));
  }
  return worst;
}

void printResult(const char* name, const double m[16], double cost) {
  std::printf("%s:", name);
  for (int k = 0; k < 12; ++k) std::printf(" %a", m[k]);
  std::printf(" cost %a\n", cost);
}

void run(benchmark::State& state, const char* name, const VA_AF3D& r, int n, int d, double spacing, double angle,
         const double shift[3]) {
  const Pair p = makePair(n, d, spacing, angle, shift);
  const SPC spc{spacing, spacing, spacing};
  double m[16], cost = 0;
  for (auto _ : state) {
    if (!VA_RegisterAF3Dto3DMatrix(r, L"", p.source.get(), &spc, p.target.get(), nullptr, &spc, m, &cost, false)) {
      state.SkipWithError("registration failed");
      return;
    }
  }
  printResult(name, m, cost);
  state.counters["corner_error_mm"] = cornerError(m, p, n, d, spacing);
}

// The slice workflow's search: translation and a 3-point rotation grid, the affine fine stage.
void BM_AutoFocusGradientFieldSlice(benchmark::State& state) {
  VA_AF3D r;
  r.measure = VA_REGMEASURE_GRADIENT_FIELD;
  VA_UralGradBasicParms(&r.ural, 0, 2.0, 0, 1.0);
  r.subsample = 2;
  r.translationMax[0] = 12, r.translationMax[1] = 12, r.translationMax[2] = 0;
  for (int k = 0; k < 3; ++k) r.rotationMax[k] = 3;
  r.rotationGrid = 3;
  r.scaleGrid = r.shearGrid = 1;
  r.power = 5;
  r.transformType = 2;
  const double shift[3] = {3.5, -2.25, 0};
  run(state, "slice", r, 192, 1, 1.0, 2.0, shift);
}
BENCHMARK(BM_AutoFocusGradientFieldSlice)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_AutoFocusGradientFieldRigid64(benchmark::State& state) {
  VA_AF3D r;
  r.measure = VA_REGMEASURE_GRADIENT_FIELD;
  VA_UralGradBasicParms(&r.ural, 0, 1.0, 0, 1.0);
  r.subsample = 2;
  for (int k = 0; k < 3; ++k) r.translationMax[k] = 8;
  r.rotationGrid = r.scaleGrid = r.shearGrid = 1;
  r.power = 5;
  r.transformType = 1;
  const double shift[3] = {2.5, -1.5, 1.75};
  run(state, "rigid64", r, 64, 64, 2.5, 3.0, shift);
}
BENCHMARK(BM_AutoFocusGradientFieldRigid64)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A small volume searched over a fine rotation grid on all three axes, as the second slice
// workflow searches (every rotation of the grid from each kept candidate, at full resolution):
// the evaluations of the measure, tens of thousands over a few thousand samples each, are the cost.
void BM_AutoFocusGradientFieldRotationGrid(benchmark::State& state) {
  VA_AF3D r;
  r.measure = VA_REGMEASURE_GRADIENT_FIELD;
  VA_UralGradBasicParms(&r.ural, 0, 3.0, 0, 2.0);
  r.subsample = 1;
  r.translationMax[0] = 12, r.translationMax[1] = 25, r.translationMax[2] = 10;
  for (int k = 0; k < 3; ++k) r.rotationMax[k] = 5;
  r.rotationGrid = 21;
  r.scaleGrid = r.shearGrid = 1;
  r.power = 5;
  r.transformType = 2;
  const double shift[3] = {2.5, -3.0, 1.25};
  run(state, "grid", r, 24, 12, 2.0, 2.5, shift);
}
BENCHMARK(BM_AutoFocusGradientFieldRotationGrid)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
