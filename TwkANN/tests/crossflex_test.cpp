// Training-set expansion by FLEXR: sample counts and limits, the order of the samples, masks that
// the inverse flow carries back onto their originals, and the refusal of cases of other sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "AnnLib.h"
#include "ScriptedUi.h"
#include "volume/Frame.h"
#include "volume/Vol.h"

namespace {

constexpr int W = 32, H = 32, D = 16;

size_t at(int x, int y, int z) { return (size_t(z) * H + y) * W + x; }

// A case: an ellipsoid of tissue with a texture that moves with it, in faint noise, and its mask.
struct Case {
  std::unique_ptr<CVol> image, mask;
};

Case makeCase(double cx, double cy, double cz, double rx, double ry, double rz, unsigned seed, int depth = D) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 1);
  std::vector<double> image(size_t(W) * H * depth);
  std::vector<uint8_t> mask(image.size());
  for (int z = 0; z < depth; ++z)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const double dx = (x - cx) / rx, dy = (y - cy) / ry, dz = (z - cz) / rz;
        const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
        const double inside = 1 / (1 + std::exp((r - 1) * 8));
        const size_t i = (size_t(z) * H + y) * W + x;
        image[i] = inside * (100 + 25 * std::sin((x - cx) / 2.5) * std::cos((y - cy) / 3.0)) + noise(rng);
        mask[i] = r <= 1 ? 1 : 0;
      }
  Case c;
  c.image = std::make_unique<CVol>();
  c.image->frame = VA_CreateVol(image.data(), 64, W, H, depth, 1);
  c.mask = std::make_unique<CVol>();
  c.mask->frame = VA_CreateVol(mask.data(), 8, W, H, depth, 1);
  return c;
}

std::vector<uint8_t> bytesOf(const FRAME* f) {
  std::unique_ptr<uint8_t, void (*)(uint8_t*)> all(static_cast<uint8_t*>(VA_VolGetAll(f, 0, 8, 1)),
                                                    [](uint8_t* p) { pf_free(&p); });
  return std::vector<uint8_t>(all.get(), all.get() + int64_t(f->dim.w) * f->dim.h * f->dim.d);
}

std::vector<double> valuesOf(const FRAME* f) {
  std::unique_ptr<double, void (*)(double*)> all(static_cast<double*>(VA_VolGetAll(f, 0, 64, 1)),
                                                 [](double* p) { pf_free(&p); });
  return std::vector<double>(all.get(), all.get() + int64_t(f->dim.w) * f->dim.h * f->dim.d);
}

double dice(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double both = 0, sa = 0, sb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    both += (a[i] && b[i]);
    sa += a[i] != 0;
    sb += b[i] != 0;
  }
  return 2 * both / (sa + sb);
}

// The flow u (target voxel x -> source voxel x + u(x)) at a real position, trilinear, edges clamped.
std::array<double, 3> flowAt(const std::vector<DPOINT3D>& u, double x, double y, double z) {
  x = std::clamp(x, 0.0, W - 1.0), y = std::clamp(y, 0.0, H - 1.0), z = std::clamp(z, 0.0, D - 1.0);
  const int x0 = std::min(int(x), W - 2), y0 = std::min(int(y), H - 2), z0 = std::min(int(z), D - 2);
  const double fx = x - x0, fy = y - y0, fz = z - z0;
  std::array<double, 3> r{0, 0, 0};
  for (int k = 0; k < 8; ++k) {
    const int dx = k & 1, dy = (k >> 1) & 1, dz = k >> 2;
    const double w = (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy) * (dz ? fz : 1 - fz);
    const DPOINT3D& p = u[at(x0 + dx, y0 + dy, z0 + dz)];
    r[0] += w * p.x, r[1] += w * p.y, r[2] += w * p.z;
  }
  return r;
}

// The warped mask carried back onto the source grid by the inverse of the flow: for each source
// voxel y the target position x with x + u(x) = y (fixed-point iteration), read nearest neighbour.
std::vector<uint8_t> warpBack(const std::vector<uint8_t>& warped, const std::vector<DPOINT3D>& u) {
  std::vector<uint8_t> back(warped.size());
  for (int z = 0; z < D; ++z)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        double px = x, py = y, pz = z;
        for (int it = 0; it < 30; ++it) {
          const auto d = flowAt(u, px, py, pz);
          px = x - d[0], py = y - d[1], pz = z - d[2];
        }
        const int ix = std::clamp(int(std::lround(px)), 0, W - 1), iy = std::clamp(int(std::lround(py)), 0, H - 1),
                  iz = std::clamp(int(std::lround(pz)), 0, D - 1);
        back[at(x, y, z)] = warped[at(ix, iy, iz)];
      }
  return back;
}

struct Expanded {
  std::vector<FramePtr> images, labels;
  std::vector<ANN_CrossFlexWarp> warps;
  DIM3D dims{};
  int64_t n = -1;
  bool ok = false;
};

Expanded expand(const std::vector<Case>& cases, int64_t count, int limit) {
  ANNAUGMENT augment{};
  augment.ExpandParmA = 6.0;  // max displacement (mm)
  augment.ExpandParmB = 3.0;
  augment.ExpandParmC = 1.0;
  const VA_FLEXR3D record = ANN_CrossFlexRecord(augment);
  std::vector<const CVol*> images, masks;
  for (const Case& c : cases) images.push_back(c.image.get()), masks.push_back(c.mask.get());
  Expanded e;
  e.ok = VA_ExpandTrainSetUsingCrossFlex(L"Expand", &record, count, images, masks, &e.images, &e.labels, &e.dims, limit,
                                         &e.n, false, &e.warps);
  return e;
}

std::vector<Case> fourCases() {
  std::vector<Case> cases;
  cases.push_back(makeCase(15.5, 16.0, 7.5, 9.0, 8.0, 4.5, 1));
  cases.push_back(makeCase(17.0, 15.0, 8.0, 8.0, 9.5, 4.0, 2));
  cases.push_back(makeCase(14.5, 17.0, 7.0, 10.0, 8.5, 5.0, 3));
  cases.push_back(makeCase(16.5, 16.5, 8.5, 8.5, 7.5, 4.5, 4));
  return cases;
}

}  // namespace

TEST(CrossFlexExpansion, CountsLimitsOrderAndInvertibleMasks) {
  const int64_t baseline = PR_GetTotalAllocSize();
  {
    twk::ScriptedUi script;
    twk::ScopedUi installed(script);
    const std::vector<Case> cases = fourCases();
    Expanded all = expand(cases, 2, -1);
    ASSERT_TRUE(all.ok) << script.lastMessage().toUtf8();
    EXPECT_TRUE(script.messages.empty());
    ASSERT_EQ(all.n, 12);
    ASSERT_EQ(all.images.size(), 12u);
    ASSERT_EQ(all.labels.size(), 12u);
    ASSERT_EQ(all.warps.size(), 8u);
    EXPECT_EQ(all.dims.w, W);
    EXPECT_EQ(all.dims.d, D);
    // The cases first, as given; then each case onto two distinct other cases, case by case.
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(valuesOf(all.images[size_t(c)].get()), valuesOf(cases[size_t(c)].image->frame));
      EXPECT_EQ(bytesOf(all.labels[size_t(c)].get()), bytesOf(cases[size_t(c)].mask->frame));
      const ANN_CrossFlexWarp& a = all.warps[size_t(2 * c)];
      const ANN_CrossFlexWarp& b = all.warps[size_t(2 * c + 1)];
      EXPECT_EQ(a.source, c);
      EXPECT_EQ(b.source, c);
      EXPECT_NE(a.target, c);
      EXPECT_NE(b.target, c);
      EXPECT_NE(a.target, b.target);
    }
    for (size_t k = 0; k < all.warps.size(); ++k) {
      SCOPED_TRACE(k);
      const ANN_CrossFlexWarp& w = all.warps[k];
      const std::vector<uint8_t> warped = bytesOf(all.labels[4 + k].get());
      const std::vector<uint8_t> source = bytesOf(cases[size_t(w.source)].mask->frame);
      const std::vector<uint8_t> partner = bytesOf(cases[size_t(w.target)].mask->frame);
      // Carried back by the inverse flow, the warped mask lies on its original.
      EXPECT_GE(dice(warpBack(warped, w.flow), source), 0.9);
      // And the registration moved it towards the partner's shape.
      EXPECT_GT(dice(warped, partner), dice(source, partner));
    }

    // A limit of six: the four cases and the first two registrations, the same as without a limit.
    Expanded six = expand(cases, 2, 6);
    ASSERT_TRUE(six.ok);
    ASSERT_EQ(six.n, 6);
    ASSERT_EQ(six.warps.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(six.warps[k].target, all.warps[k].target);
      EXPECT_EQ(bytesOf(six.labels[4 + k].get()), bytesOf(all.labels[4 + k].get()));
    }
    // A partner count beyond the other cases takes each of them once.
    Expanded many = expand(cases, 7, -1);
    ASSERT_TRUE(many.ok);
    EXPECT_EQ(many.n, 4 + 4 * 3);
  }
  EXPECT_EQ(PR_GetTotalAllocSize(), baseline);
}

TEST(CrossFlexExpansion, CasesOfOtherSizesAreRefusedBeforeAnyRegistration) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  std::vector<Case> cases = fourCases();
  cases.push_back(makeCase(15.5, 16.0, 6.0, 9.0, 8.0, 4.0, 5, 12));
  Expanded e = expand(cases, 2, -1);
  EXPECT_FALSE(e.ok);
  ASSERT_EQ(script.messages.size(), 1u);
  EXPECT_EQ(script.lastMessage(),
            L"Expand : Cases of different dimensions cannot be registered onto each other : 32x32x16x1 and 32x32x12x1");
  EXPECT_TRUE(e.images.empty());
  EXPECT_TRUE(e.labels.empty());
  EXPECT_EQ(e.n, -1);

  // A limit that leaves no sample at all.
  script.clear();
  cases.pop_back();
  e = expand(cases, 2, 0);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(script.lastMessage(), L"Expand : ExpandLimit leaves no training sample");
  EXPECT_TRUE(e.images.empty());
}
