// The texture-gradient and texture edge maps against a numpy implementation written here from the
// definition in TextureMaps.h (half-balls, weights, both metrics, the magnitude measures, scales),
// and on phantoms whose texture boundary is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ExternalTools.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "filters/Filters.h"
#include "filters/TextureMaps.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"
#include "volume/Vol.h"
#include "volume/VoxelAccess.h"

namespace {

std::string g_dir;

std::string python(const std::string& script) {
  std::string out;
  const bool ok = twk::test::runPython("import numpy as np, os\nos.chdir('" + g_dir + "')\n" + script, &out);
  EXPECT_TRUE(ok) << out;
  return out;
}

FRAME* loadFrame(const std::string& name) {
  int ndim = 0;
  uint64_t shape[VA_NUMPY_MAXDIMS] = {};
  DTYPE type = DTYPE_UNKNOWN;
  void* data = nullptr;
  EXPECT_TRUE(VA_NumpyLoad(CString::fromUtf8(g_dir + "/" + name), &ndim, shape, &type, &data, false)) << name;
  if (!data) return nullptr;
  FRAME* f = VA_CreateVol(data, 64, int(shape[2]), int(shape[1]), int(shape[0]), 1);
  pf_free(&data);
  return f;
}

// Time point t of a frame as raw doubles, x fastest (numpy's (z, y, x) order).
void saveRaw(const FRAME* f, const std::string& name, int t = 0) {
  std::vector<double> v;
  for (int z = 0; z < f->dim.d; ++z)
    for (int y = 0; y < f->dim.h; ++y)
      for (int x = 0; x < f->dim.w; ++x) v.push_back(twk::voxelValue(f, x, y, z, t));
  std::ofstream(g_dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(v.data()),
                                                             std::streamsize(v.size() * sizeof(double)));
}

// The constraint of the reference cases: the ball of radius 9 voxels about (12, 12, 12).
FRAME* constraintBall(int n) {
  FRAME* roi = PR_FrameCreate(FRM_ROI, 1, DIM3D{n, n, n, 1}, true);
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        if ((x - 12) * (x - 12) + (y - 12) * (y - 12) + (z - 12) * (z - 12) <= 81)
          twk::setBit(twk::frameLine(roi, y, z, 0), x, true);
  return roi;
}

// The numpy implementation of the definition. grad(v, use, spc, metric, weights, measure, c,
// scales) returns the map (z, y, x); edge(...) the edge map.
const char* kReference = R"(
def ball(r, spc, inplane):
    s = min(spc)
    rmm = r * s
    rx, ry = int(np.floor(rmm / spc[0] + 1e-9)), int(np.floor(rmm / spc[1] + 1e-9))
    rz = 0 if inplane else int(np.floor(rmm / spc[2] + 1e-9))
    out = []
    for dz in range(-rz, rz + 1):
        for dy in range(-ry, ry + 1):
            for dx in range(-rx, rx + 1):
                if dx == 0 and dy == 0 and dz == 0: continue
                rho = np.sqrt((dx * spc[0] / s) ** 2 + (dy * spc[1] / s) ** 2 + (dz * spc[2] / s) ** 2)
                if rho <= r + 1e-9: out.append((dx, dy, dz, rho))
    return out

def weight(kind, rho, r):
    sg = r / 2.0
    if kind == 1: return np.exp(-rho * rho / (2 * sg * sg))
    if kind == 2:
        q = rho + 0.5
        return q * np.exp(-q * q / (2 * sg * sg))
    if kind == 3: return 1.0 - rho / (r + 1.0)
    return 1.0

def admissible(n):
    while n % 4 == 0: n //= 4
    return n % 8 != 7

def scales_of(low, high):
    low, high = min(low, high), max(low, high)
    adm = [np.sqrt(n) for n in range(1, int(np.floor(high * high + 1e-9)) + 1) if admissible(n)]
    sc = [a for a in adm if low - 1e-9 <= a <= high + 1e-9]
    return sc if sc else [max(high, 0.0)]

def components(v, use, spc, r, metric, kind):
    D, H, W = v.shape
    offs = ball(r, spc, D == 1)
    K = len(offs)
    vals = np.zeros((D, H, W, K)); avail = np.zeros((D, H, W, K), bool)
    for k, (dx, dy, dz, rho) in enumerate(offs):
        sv = np.zeros_like(v); su = np.zeros(v.shape, bool)
        zs, ys, xs = slice(max(0, -dz), min(D, D - dz)), slice(max(0, -dy), min(H, H - dy)), slice(max(0, -dx), min(W, W - dx))
        zt, yt, xt = slice(max(0, dz), min(D, D + dz)), slice(max(0, dy), min(H, H + dy)), slice(max(0, dx), min(W, W + dx))
        sv[zs, ys, xs] = v[zt, yt, xt]; su[zs, ys, xs] = use[zt, yt, xt]
        vals[..., k] = np.where(su, sv, 0.0); avail[..., k] = su
    wk = np.array([weight(kind, o[3], r) for o in offs])
    Wt = np.where(avail, wk, 0.0)
    d = np.array([[o[0], o[1], o[2]] for o in offs]).reshape(K, 3)
    g = np.zeros((3, D, H, W))
    if metric == 1:
        big = np.where(avail, vals, -np.inf).max(axis=-1, keepdims=True)
        big = np.where(np.isfinite(big), big, 0.0)
        sv = np.where(avail, vals, big)
        order = np.argsort(sv, axis=-1, kind='stable')
        ss = np.take_along_axis(sv, order, -1)
        width = np.diff(ss, axis=-1)
    for a in range(3):
        P = d[:, a] > 0; M = d[:, a] < 0
        tp = (Wt * P).sum(-1); tm = (Wt * M).sum(-1)
        ok = (tp > 0) & (tm > 0)
        mp = (Wt * P * vals).sum(-1) / np.where(tp > 0, tp, 1)
        mm = (Wt * M * vals).sum(-1) / np.where(tm > 0, tm, 1)
        diff = np.where(ok, mp - mm, 0.0)
        if metric == 1:
            fp = np.cumsum(np.take_along_axis(Wt * P, order, -1), -1) / np.where(tp > 0, tp, 1)[..., None]
            fm = np.cumsum(np.take_along_axis(Wt * M, order, -1), -1) / np.where(tm > 0, tm, 1)[..., None]
            emd = (np.abs(fp - fm)[..., :-1] * width).sum(-1)
            diff = np.where(ok, np.where(diff < 0, -emd, emd), 0.0)
        g[a] = diff
    return g

def shaped(L, measure, c):
    c = c if c > 0 else 1.0
    return np.log1p(L / c) if measure == 1 else (L / c if measure == 2 else L)

def multiscale(v, use, spc, metric, kind, measure, c, low, high):
    best = None; bestg = None
    for r in scales_of(low, high):
        g = components(v, use, spc, r, metric, kind)
        m = shaped(np.sqrt((g ** 2).sum(0)), measure, c)
        if best is None:
            best, bestg = m, g
        else:
            take = m > best
            best = np.where(take, m, best); bestg = np.where(take[None], g, bestg)
    return np.where(use, best, 0.0), bestg

def grad(v, use, spc, metric, kind, measure, c, low, high):
    return multiscale(v, use, spc, metric, kind, measure, c, low, high)[0]
)";

class TextureMaps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = twk::testing::testFolder("texturemaps_test").string();
    python(R"(
rng = np.random.default_rng(55)
n = 24
z, y, x = np.mgrid[0:n, 0:n, 0:n]
v = 100 + 0.8 * x + rng.normal(0, 12, (n, n, n))
v[:, :, 14:] += rng.normal(0, 25, (n, n, n - 14))
np.save('noisy.npy', v)
w = v.copy(); w[(x + 2 * y + 3 * z) % 17 == 0] = 1e60
np.save('voids.npy', w)
)");
  }
};

// Every setting of the table (metric x weights x radius 2.6 / 2.2), the other weights and the
// magnitude measures, three multi-scale ranges, and a constraint over a volume with voids, equal the
// numpy implementation of the definition to 1e-9.
TEST_F(TextureMaps, GradientEqualsNumpyImplementationOfTheDefinition) {
  FramePtr noisy(loadFrame("noisy.npy")), voids(loadFrame("voids.npy")), ball(constraintBall(24));
  ASSERT_TRUE(noisy && voids && ball);
  const SPC spc{1.0, 1.0, 1.25};
  struct Case {
    int metric, weights, measure;
    double c, low, high;
    bool constrained;
  };
  std::vector<Case> cases;
  for (int m = 0; m < 2; ++m)
    for (int w = 0; w < 2; ++w)
      for (double r : {2.6, 2.2}) cases.push_back({m, w, 0, 0.0, r, r, false});
  cases.push_back({1, 2, 0, 0.0, 2.6, 2.6, false});
  cases.push_back({0, 3, 0, 0.0, 2.6, 2.6, false});
  cases.push_back({1, 3, 1, 3.0, 2.2, 2.2, false});
  cases.push_back({0, 0, 2, 4.0, 2.2, 2.2, false});
  cases.push_back({1, 1, 0, 0.0, 1.0, 2.0, false});  // multi-scale: radii 1, 1.41, 1.73, 2
  cases.push_back({0, 2, 0, 0.0, 3.0, 1.5, false});  // multi-scale, radii given in reverse
  cases.push_back({1, 3, 0, 0.0, 1.0, 4.0, false});  // 14 scales: more than one walk of the sorted samples holds
  cases.push_back({1, 0, 0, 0.0, 2.6, 2.6, true});
  cases.push_back({0, 1, 0, 0.0, 1.0, 2.2, true});
  std::ostringstream list;
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    VA_URALGRAD record{c.metric, c.weights, c.measure, c.c, c.low, c.high};
    FramePtr map(VA_TextureGradientMap(c.constrained ? voids.get() : noisy.get(), &spc, &record,
                                       c.constrained ? ball.get() : nullptr, -1, false));
    ASSERT_TRUE(map.get()) << k;
    ASSERT_EQ(map->type, FRM_REAL);
    ASSERT_EQ(map->dim.t, 1);
    saveRaw(map.get(), "case" + std::to_string(k) + ".raw");
    list << "(" << c.metric << "," << c.weights << "," << c.measure << "," << c.c << "," << c.low << "," << c.high
         << "," << (c.constrained ? "True" : "False") << "),";
  }
  const std::string out = python(std::string(kReference) + "cases = [" + list.str() + R"(]
z, y, x = np.mgrid[0:24, 0:24, 0:24]
inball = (x - 12) ** 2 + (y - 12) ** 2 + (z - 12) ** 2 <= 81
for k, (m, w, s, c, lo, hi, con) in enumerate(cases):
    v = np.load('voids.npy' if con else 'noisy.npy')
    use = (v != 1e60) & inball if con else np.ones(v.shape, bool)
    ref = grad(np.where(use, v, 0.0), use, (1.0, 1.0, 1.25), m, w, s, c, lo, hi)
    ref = np.where(v == 1e60, 1e60, ref)  # void voxels stay void
    got = np.fromfile('case%d.raw' % k).reshape(v.shape)
    print(k, np.abs(got - ref).max(), ref.max())
)");
  std::istringstream lines(out);
  int k = 0;
  double diff = 0, top = 0;
  int seen = 0;
  while (lines >> k >> diff >> top) {
    ++seen;
    EXPECT_LT(diff, 1e-9) << "case " << k;
    EXPECT_GT(top, 0.5) << "case " << k;  // a map, not zeros
  }
  EXPECT_EQ(seen, int(cases.size())) << out;
}

// Voxels whose whole ball is read take a shorter way than those near the border, a void or the
// constraint (and, for the earth mover's distance, carry their sorted neighbours from voxel to voxel
// along a row): both must equal the definition where values tie (a volume of four grey levels),
// on anisotropic voxels, in a single slice, across holes in the constraint, and in a volume too thin
// for any voxel to read its whole ball.
TEST_F(TextureMaps, WholeBallAndBorderVoxelsBothEqualTheDefinition) {
  python(R"(
rng = np.random.default_rng(7)
z, y, x = np.mgrid[0:9, 0:20, 0:26]
levels = np.floor(rng.uniform(0, 4, x.shape)) * 10 + np.where(x < 13, 0, 20)
np.save('levels.npy', levels.astype(float))
np.save('slice.npy', (100 + rng.normal(0, 10, (1, 28, 30))).astype(float))
np.save('thin.npy', (100 + rng.normal(0, 10, (4, 18, 18))).astype(float))
)");
  FramePtr levels(loadFrame("levels.npy")), slice(loadFrame("slice.npy")), thin(loadFrame("thin.npy"));
  ASSERT_TRUE(levels && slice && thin);
  // A constraint with holes inside: every fifth voxel of each row left out.
  FramePtr holes(PR_FrameCreate(FRM_ROI, 1, DIM3D{26, 20, 9, 1}, true));
  for (int zz = 0; zz < 9; ++zz)
    for (int yy = 0; yy < 20; ++yy)
      for (int xx = 0; xx < 26; ++xx)
        if ((xx + yy + zz) % 5 != 0) twk::setBit(twk::frameLine(holes.get(), yy, zz, 0), xx, true);
  struct Case {
    const char* file;
    const FRAME* frame;
    SPC spc;
    int metric, weights;
    double low, high;
    bool holes;
  };
  const std::vector<Case> cases = {
      {"levels.npy", levels.get(), {1.0, 1.0, 1.0}, 1, 0, 1.0, 3.0, false},
      {"levels.npy", levels.get(), {1.0, 1.5, 2.0}, 1, 1, 1.0, 3.0, false},
      {"levels.npy", levels.get(), {1.0, 1.0, 1.0}, 0, 2, 2.0, 3.0, false},
      {"levels.npy", levels.get(), {1.0, 1.0, 1.0}, 1, 3, 2.2, 2.2, true},
      {"slice.npy", slice.get(), {0.8, 0.8, 3.0}, 1, 1, 1.0, 3.0, false},
      {"slice.npy", slice.get(), {0.8, 0.8, 3.0}, 0, 0, 2.5, 2.5, false},
      {"thin.npy", thin.get(), {1.0, 1.0, 1.0}, 1, 0, 3.0, 3.0, false},
  };
  std::ostringstream list;
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    VA_URALGRAD record{c.metric, c.weights, 0, 0.0, c.low, c.high};
    FramePtr map(VA_TextureGradientMap(c.frame, &c.spc, &record, c.holes ? holes.get() : nullptr, -1, false));
    ASSERT_TRUE(map.get()) << k;
    saveRaw(map.get(), "edge" + std::to_string(k) + ".raw");
    list << "('" << c.file << "',(" << c.spc.x << "," << c.spc.y << "," << c.spc.z << ")," << c.metric << ","
         << c.weights << "," << c.low << "," << c.high << "," << (c.holes ? "True" : "False") << "),";
  }
  const std::string out = python(std::string(kReference) + "cases = [" + list.str() + R"(]
for k, (f, spc, m, w, lo, hi, holes) in enumerate(cases):
    v = np.load(f)
    use = np.ones(v.shape, bool)
    if holes:
        z, y, x = np.mgrid[0:v.shape[0], 0:v.shape[1], 0:v.shape[2]]
        use = (x + y + z) % 5 != 0
    ref = grad(np.where(use, v, 0.0), use, spc, m, w, 0, 0.0, lo, hi)
    got = np.fromfile('edge%d.raw' % k).reshape(v.shape)
    print(k, np.abs(got - ref).max(), ref.max())
)");
  std::istringstream lines(out);
  int k = 0, seen = 0;
  double diff = 0, top = 0;
  while (lines >> k >> diff >> top) {
    ++seen;
    EXPECT_LT(diff, 1e-9) << "case " << k;
    EXPECT_GT(top, 0.5) << "case " << k;
  }
  EXPECT_EQ(seen, int(cases.size())) << out;
}

// Two halves of equal mean whose noise differs (SD 5 and 20): the earth mover's distance finds the
// boundary, the difference of means does not.
TEST_F(TextureMaps, EarthMoversDistanceFindsATextureBoundaryTheMeanMisses) {
  python(R"(
rng = np.random.default_rng(7)
v = np.empty((24, 24, 48))
v[:, :, :24] = rng.normal(100, 5, (24, 24, 24))
v[:, :, 24:] = rng.normal(100, 20, (24, 24, 24))
np.save('halves.npy', v)
)");
  FramePtr v(loadFrame("halves.npy"));
  ASSERT_TRUE(v.get());
  const double radius = 8;
  auto profile = [&](int metric) {
    VA_URALGRAD record{metric, 0, 0, 0.0, radius, radius};
    FramePtr map(VA_TextureGradientMap(v.get(), nullptr, &record, nullptr, 0, false));
    std::vector<double> p(48, 0.0);
    if (!map) return p;
    // The mean over the central block of y and z, where the balls stay inside the volume.
    for (int x = 0; x < 48; ++x) {
      for (int z = 8; z < 16; ++z)
        for (int y = 8; y < 16; ++y) p[size_t(x)] += twk::voxelValue(map.get(), x, y, z, 0);
      p[size_t(x)] /= 64.0;
    }
    return p;
  };
  const std::vector<double> emd = profile(1), mean = profile(0);
  const int peak = int(std::max_element(emd.begin(), emd.end()) - emd.begin());
  EXPECT_GE(peak, 22);  // the boundary lies between x = 23 and x = 24
  EXPECT_LE(peak, 25);
  // Elsewhere: where neither half-ball reaches the boundary (further than the radius from it).
  std::vector<double> elsewhere;
  for (int x = 0; x < 48; ++x)
    if (std::fabs(x - 23.5) > radius) elsewhere.push_back(emd[size_t(x)]);
  std::nth_element(elsewhere.begin(), elsewhere.begin() + long(elsewhere.size() / 2), elsewhere.end());
  const double median = elsewhere[elsewhere.size() / 2];
  EXPECT_GE(emd[size_t(peak)], 5 * median) << emd[size_t(peak)] << " " << median << " " << ::testing::PrintToString(emd);
  const double meanPeak = *std::max_element(mean.begin() + 22, mean.begin() + 26);
  EXPECT_LT(meanPeak, 0.2 * emd[size_t(peak)]) << meanPeak << " " << emd[size_t(peak)];
}

// The edge map of a step is non-zero only within one voxel of the step, for both metrics.
TEST_F(TextureMaps, EdgeMapMarksOnlyTheStep) {
  FramePtr step(PR_FrameCreate(FRM_REAL, 64, DIM3D{24, 12, 10, 1}, false));
  for (int z = 0; z < 10; ++z)
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 24; ++x) twk::setVoxelValue(step.get(), x, y, z, 0, x < 12 ? 100.0 : 200.0);
  for (int metric = 0; metric < 2; ++metric) {
    VA_URALEDGE record;
    record.distanceMetric = metric;
    record.voxelWeights = 1;
    record.lowRadius = 1.0;
    record.highRadius = 2.6;
    record.edgeThreshold = 10.0;
    FramePtr edges(VA_TextureEdgeMap(step.get(), nullptr, &record, nullptr, -1, false));
    ASSERT_TRUE(edges.get());
    int marked = 0;
    for (int z = 0; z < 10; ++z)
      for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 24; ++x) {
          const double e = twk::voxelValue(edges.get(), x, y, z, 0);
          if (e != 0) {
            ++marked;
            EXPECT_TRUE(x == 11 || x == 12) << metric << " at " << x;
            EXPECT_GT(e, 10.0);
          }
        }
    EXPECT_EQ(marked, 2 * 12 * 10) << metric;  // both sides of the step, every line
  }
}

// Time points, the constraint's kind and size, spacings and names.
TEST_F(TextureMaps, TimePointsRefusalsAndNames) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  FramePtr series(PR_FrameCreate(FRM_INT, 16, DIM3D{10, 8, 6, 3}, false));
  for (int t = 0; t < 3; ++t)
    for (int z = 0; z < 6; ++z)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x) twk::setVoxelValue(series.get(), x, y, z, t, x < 5 ? 100 : 100 + 40 * t);
  VA_URALGRAD record{0, 0, 0, 0.0, 1.0, 2.0};
  FramePtr all(VA_TextureGradientMap(series.get(), nullptr, &record, nullptr, -1, false));
  FramePtr second(VA_TextureGradientMap(series.get(), nullptr, &record, nullptr, 2, false));
  ASSERT_TRUE(all && second);
  EXPECT_EQ(all->dim.t, 3);
  EXPECT_EQ(second->dim.t, 1);
  EXPECT_EQ(twk::voxelValue(all.get(), 4, 4, 3, 0), 0.0);  // no step at t = 0
  EXPECT_GT(twk::voxelValue(second.get(), 4, 4, 3, 0), 0.0);
  for (int z = 0; z < 6; ++z)
    for (int x = 0; x < 10; ++x)
      ASSERT_EQ(twk::voxelValue(all.get(), x, 3, z, 2), twk::voxelValue(second.get(), x, 3, z, 0));

  // A constraint of other dimensions, a non-ROI constraint, a bad time point and a zero spacing
  // are refused with a message.
  FramePtr small(PR_FrameCreate(FRM_ROI, 1, DIM3D{10, 8, 5, 1}, true));
  EXPECT_EQ(VA_TextureGradientMap(series.get(), nullptr, &record, small.get(), 0, true), nullptr);
  EXPECT_EQ(ui.lastMessage(), CString(L"CVol::DetectGradMagOnly : ROI should match the volume's dimensions"));
  EXPECT_EQ(VA_TextureGradientMap(series.get(), nullptr, &record, series.get(), 0, true), nullptr);
  EXPECT_EQ(VA_TextureGradientMap(series.get(), nullptr, &record, nullptr, 3, true), nullptr);
  EXPECT_EQ(ui.lastMessage(), CString(L"CVol::DetectGradMagOnly : Invalid time point"));
  const SPC flat{1.0, 0.0, 1.0};
  VA_URALEDGE edge;
  EXPECT_EQ(VA_TextureEdgeMap(series.get(), &flat, &edge, nullptr, 0, true), nullptr);
  EXPECT_EQ(ui.lastMessage(), CString(L"CVol::DetectEdgeMagOnly : Voxel spacing must be positive"));

  // Names: stable, distinct per setting, carrying their token, free of dots (a layer name's dot
  // would read as an extension).
  VA_URALGRAD other = record;
  other.metric = 1;
  EXPECT_EQ(VA_GetUralGradName(&record), VA_GetUralGradName(&record));
  EXPECT_NE(VA_GetUralGradName(&record), VA_GetUralGradName(&other));
  other = record;
  other.highRadius = 2.2;
  EXPECT_NE(VA_GetUralGradName(&record), VA_GetUralGradName(&other));
  VA_URALEDGE edge2 = edge;
  edge2.edgeThreshold = 30;
  EXPECT_NE(VA_GetUralEdgeName(&edge), VA_GetUralEdgeName(&edge2));
  EXPECT_NE(VA_GetUralGradName(&other).Find(L"UralGrad"), -1);
  EXPECT_NE(VA_GetUralEdgeName(&edge).Find(L"UralEdge"), -1);
  EXPECT_EQ(VA_GetUralGradName(&other).Find(L'.'), -1);
  CVol vol;
  vol.name = L"C:\\cases\\kidney.nii";
  EXPECT_EQ(vol.CreateGradMapName(&record), CString(L"kidney_") + VA_GetUralGradName(&record));
}

}  // namespace
