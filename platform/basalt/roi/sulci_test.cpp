// The sulci prints, chambers, distance maps and 2D skeletons against independent references:
// phantoms with known grooves and chambers made by numpy, scipy.ndimage (distance transforms,
// erosion, labels) and scikit-image (convex hulls, minimal-cost paths, Euler numbers) run by
// Debian's Python, and mricron-data's ch2bet brain.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "PythonRun.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TestTools.h"
#include "TwkMem.h"
#include "io/ImageFiles.h"
#include "roi/RoiChambers.h"
#include "roi/RoiComponents.h"
#include "roi/RoiDistance.h"
#include "roi/RoiShape.h"
#include "roi/SulciPrints.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

std::string g_dir;

// Runs a script with Debian's Python in the test folder (numpy as np, scipy.ndimage as ndi).
bool runPython(const std::string& script) {
  // The prelude imports numpy and scipy.ndimage and changes into g_dir, so every script's
  // bare-name np.save and np.load calls use the same folder that loadArray and saveBits use.
  const std::string prelude = "import numpy as np, os\nfrom scipy import ndimage as ndi\nos.chdir(\"" + g_dir + "\")\n";
  return twk::testing::runPython(g_dir + "/script.py", prelude + script, TWK_DEBIAN_PYTHON);
}

// A 3D .npy array (z, y, x) as doubles with its dimensions.
std::vector<double> loadArray(const std::string& name, DIM3D* dims) {
  // The loader fills ndim, the shape in numpy order (z, y, x), the element type and a data buffer;
  // shape[2] becomes the width and shape[0] the depth.
  int ndim = 0;
  uint64_t shape[VA_NUMPY_MAXDIMS] = {};
  DTYPE type = DTYPE_UNKNOWN;
  void* data = nullptr;
  // EXPECT rather than ASSERT because the helper returns a value; on a failed load the result is
  // an empty vector, and every caller checks for that with ASSERT_FALSE(empty).
  EXPECT_TRUE(VA_NumpyLoad(CString::fromUtf8(g_dir + "/" + name), &ndim, shape, &type, &data, false)) << name;
  std::vector<double> out;
  if (!data) return out;
  EXPECT_EQ(ndim, 3) << name;
  *dims = DIM3D{int(shape[2]), int(shape[1]), int(shape[0]), 1};
  // The element count is the product of the three extents; for example, brain.npy of shape (72,
  // 92, 92) gives 609408 values with w = 92, h = 92 and d = 72.
  const int64_t n = int64_t(shape[0] * shape[1] * shape[2]);
  out.resize(size_t(n));
  for (int64_t i = 0; i < n; ++i) {
    // Only the element types the scripts write are converted: uint8 masks, int32 labels and
    // float64 distances or hull facets; any other type fails the test and returns an empty vector.
    switch (type) {
      case DTYPE_UINT8: out[size_t(i)] = static_cast<uint8_t*>(data)[i]; break;
      case DTYPE_INT32: out[size_t(i)] = static_cast<int32_t*>(data)[i]; break;
      case DTYPE_FLOAT64: out[size_t(i)] = static_cast<double*>(data)[i]; break;
      default: ADD_FAILURE() << name << ": unexpected element type"; return {};
    }
  }
  // The loaded buffer is released once every element has been copied into doubles.
  pf_free(&data);
  return out;
}

// Any nonzero value becomes 1, so a label array such as chambers.npy would turn into a plain mask;
// the bytes keep the array's x-fastest order.
FramePtr roiFromArray(const std::vector<double>& a, const DIM3D& dims) {
  std::vector<uint8_t> bytes(a.size());
  for (size_t i = 0; i < a.size(); ++i) bytes[i] = a[i] != 0;
  return FramePtr(VA_CreateVol(bytes.data(), 1, dims.w, dims.h, dims.d, 1));
}

// Time point 0 of a frame in (z, y, x) order, as the arrays are.
std::vector<double> valuesOf(const FRAME* f) {
  // Only time point 0 is read, so the result has exactly w*h*d values.
  std::vector<double> v;
  v.reserve(size_t(f->dim.w) * f->dim.h * f->dim.d);
  // With z outermost and x innermost, value i sits at (z*h + y)*w + x, which matches numpy's
  // C-order flattening; this lets tests compare values with loadArray's vectors index by index.
  for (int z = 0; z < f->dim.d; ++z)
    for (int y = 0; y < f->dim.h; ++y)
      for (int x = 0; x < f->dim.w; ++x) v.push_back(twk::voxelValue(f, x, y, z, 0));
  return v;
}

// Writes the values as raw bytes of 0/1 for numpy (np.fromfile).
void saveBits(const std::string& name, const std::vector<double>& v) {
  // The bytes are written with no header, so the reading script must reshape them itself;
  // skeleton.raw is reshaped to the shape of prints.npy.
  std::vector<uint8_t> bytes(v.size());
  for (size_t i = 0; i < v.size(); ++i) bytes[i] = v[i] != 0;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // any later Python script reads the file.
  std::ofstream(g_dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

// All phantoms and reference results are made once for the whole suite by a single Python run, so
// each test only loads files from g_dir.
class SulciAndDistances : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = twk::testing::testFolder("sulci_test").string();
    // The script's spacing tuples are in (z, y, x) order, while SPC in the tests lists x, y, z;
    // for example, sp = (1.25, 1, 1) pairs with SPC{1.0, 1.0, 1.25}.
    ASSERT_TRUE(runPython(R"(
# A sphere of radius 40 mm on 1 x 1 x 1.25 mm voxels with three radial grooves 2.5 mm wide (the voxels
# whose centre lies within 1.25 mm of the groove's mid-plane) and 5, 10 and 15 mm deep, each within
# 30 degrees of its own axis: +z (plane x = 0), +x (plane y = 0) and -y (plane x = 0).
sp = (1.25, 1.0, 1.0)
zz, yy, xx = np.mgrid[:72, :92, :92].astype(float)
z, y, x = (zz - 35.5) * sp[0], (yy - 45) * sp[1], (xx - 45) * sp[2]
r = np.sqrt(x * x + y * y + z * z)
sphere = r <= 40.0
grooves = np.zeros(sphere.shape, np.int32)
for label, (plane, axis, depth) in enumerate(((x, z, 5.0), (y, x, 10.0), (x, -y, 15.0)), 1):
    g = sphere & (np.abs(plane) <= 1.25) & (r > 40.0 - depth) & (axis > r * np.cos(np.radians(30)))
    grooves[g] = label
mask = sphere & (grooves == 0)
np.save('brain.npy', mask.astype(np.uint8))
np.save('grooves.npy', grooves)

# Two spheres (radii 12 and 9 mm) joined by a tube of 3 mm diameter, on 1 x 1 x 1.5 mm voxels (z
# 1.5); the chambers by scipy: erosion by a ball of 3.5 mm, the two largest cores, then the region's
# voxels given to the core of the nearer path (26-neighbour steps on the spacing, Dijkstra).
sp2 = np.array((1.5, 1.0, 1.0))
zz, yy, xx = np.mgrid[:26, :34, :60].astype(float)
pz, py, px = zz * sp2[0], yy * sp2[1], xx * sp2[2]
c1, c2 = np.array((19.5, 16.5, 14.0)), np.array((19.5, 16.5, 46.0))
big = (pz - c1[0])**2 + (py - c1[1])**2 + (px - c1[2])**2 <= 12.0**2
small = (pz - c2[0])**2 + (py - c2[1])**2 + (px - c2[2])**2 <= 9.0**2
tube = ((pz - c1[0])**2 + (py - c1[1])**2 <= 1.5**2) & (px >= c1[2]) & (px <= c2[2])
region = big | small | tube
np.save('twospheres.npy', region.astype(np.uint8))
np.save('bigsphere.npy', big.astype(np.uint8))
np.save('smallsphere.npy', small.astype(np.uint8))
k = np.ceil(3.5 / sp2).astype(int)
oz, oy, ox = np.mgrid[-k[0]:k[0] + 1, -k[1]:k[1] + 1, -k[2]:k[2] + 1]
ball = (oz * sp2[0])**2 + (oy * sp2[1])**2 + (ox * sp2[2])**2 <= 3.5**2 * (1 + 1e-6)**2
cores = ndi.binary_erosion(region, structure=ball, border_value=1)
lab, n = ndi.label(cores, structure=np.ones((3, 3, 3)))
sizes = ndi.sum(cores, lab, range(1, n + 1))
keep = 1 + np.argsort(-sizes, kind='stable')[:2]
import heapq
dist = np.full(region.shape, np.inf)
owner = np.zeros(region.shape, np.int32)
heap = []
for rank, l in enumerate(keep, 1):
    for p in zip(*np.nonzero(lab == l)):
        dist[p] = 0; owner[p] = rank; heap.append((0.0, p))
heapq.heapify(heap)
steps = [(a, b, c) for a in (-1, 0, 1) for b in (-1, 0, 1) for c in (-1, 0, 1) if (a, b, c) != (0, 0, 0)]
while heap:
    d, p = heapq.heappop(heap)
    if d > dist[p]: continue
    for s in steps:
        q = (p[0] + s[0], p[1] + s[1], p[2] + s[2])
        if min(q) < 0 or q[0] >= region.shape[0] or q[1] >= region.shape[1] or q[2] >= region.shape[2]: continue
        if not region[q]: continue
        nd = d + float(np.sqrt(((np.array(s) * sp2)**2).sum()))
        if nd < dist[q]:
            dist[q] = nd; owner[q] = owner[p]; heapq.heappush(heap, (nd, q))
np.save('chambers.npy', owner)

# An anisotropic mask (2.5 x 0.7 x 0.9 mm) and scipy's inside distances.
sp3 = (2.5, 0.7, 0.9)
rng = np.random.default_rng(5)
blob = ndi.gaussian_filter(rng.random((14, 40, 36)), 2.0) > 0.5
zz, yy, xx = np.mgrid[:14, :40, :36]
blob |= ((zz - 7) * 2.5)**2 + ((yy - 20) * 0.7)**2 + ((xx - 18) * 0.9)**2 < 12.0**2
np.save('blob.npy', blob.astype(np.uint8))
np.save('blobdist.npy', ndi.distance_transform_edt(blob, sampling=sp3))

# Slice by slice: an ellipse (convex) and a C shape, on 0.8 x 1.1 mm pixels; their hulls by
# scikit-image, the Euclidean distances to the hull's boundary and the minimal-cost paths inside it.
from skimage.morphology import convex_hull_image
from skimage.graph import MCP_Geometric
sp2d = (1.1, 0.8)
yy, xx = np.mgrid[:40, :48].astype(float)
ellipse = ((yy - 19.5) * 1.1 / 14.0)**2 + ((xx - 23) * 0.8 / 16.0)**2 <= 1.0
rr = np.sqrt(((yy - 19.5) * 1.1)**2 + ((xx - 23) * 0.8)**2)
cshape = (rr <= 16.0) & (rr >= 9.0) & ~((xx > 23) & (np.abs(yy - 19.5) * 1.1 < 4.0))
shapes = np.stack([ellipse, cshape, np.zeros_like(ellipse)])
np.save('shapes.npy', shapes.astype(np.uint8))
euclid = np.zeros(shapes.shape); mcp = np.zeros(shapes.shape)
for z in range(2):
    hull = convex_hull_image(shapes[z])
    boundary = hull & ~ndi.binary_erosion(hull, border_value=0)
    euclid[z] = ndi.distance_transform_edt(~boundary, sampling=sp2d)
    costs, _ = MCP_Geometric(np.where(hull, 1.0, np.inf), sampling=sp2d).find_costs(list(zip(*np.nonzero(boundary))))
    mcp[z] = np.where(np.isfinite(costs), costs, 0)
np.save('euclid.npy', euclid)
np.save('mcp.npy', mcp)

# Binary 2D prints: blobs with holes and lines.
prints = np.zeros((3, 50, 60), bool)
prints[0] = ndi.gaussian_filter(rng.random((50, 60)), 2.5) > 0.52
prints[1, 10:40, 10:50] = True
prints[1, 18:30, 20:35] = False
prints[1, 5, 5:55] = True
prints[2, 20:28, 3:57] = True
np.save('prints.npy', prints.astype(np.uint8))
)"));
  }
};

TEST_F(SulciAndDistances, GroovesOfASphereAreSegmentedAndMeasuredToTheirDepth) {
  DIM3D dims, gdims;
  const std::vector<double> brain = loadArray("brain.npy", &dims);
  const std::vector<double> grooves = loadArray("grooves.npy", &gdims);
  ASSERT_FALSE(brain.empty());
  // The mask is the sphere with the groove voxels removed, so the grooves are empty space that the
  // segmentation has to find.
  const FramePtr mask = roiFromArray(brain, dims);
  const SPC spc{1.0, 1.0, 1.25};

  const VA_SULCISEGM_GMCSF segm;
  // Default parameters are used; the result is owned by FramePtr.
  FramePtr sulci(VA_SulciSegmentation_GMCSF(&segm, mask.get(), &spc, false));
  ASSERT_TRUE(sulci);
  const std::vector<double> s = valuesOf(sulci.get());
  saveBits("sulci.raw", s);
  // The four counts are: groove voxels, groove voxels the segmentation covers, all segmented
  // voxels, and segmented voxels outside every groove.
  int64_t groove = 0, covered = 0, found = 0, outside = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    groove += grooves[i] > 0;
    covered += grooves[i] > 0 && s[i] != 0;
    found += s[i] != 0;
    outside += s[i] != 0 && grooves[i] == 0;
  }
  // Recall: at least 90% of groove voxels must be found.
  EXPECT_GE(double(covered), 0.9 * double(groove));
  // Precision: fewer than 5% of segmented voxels may lie outside the grooves.
  EXPECT_LT(double(outside), 0.05 * double(found));

  const VA_SULCIBASEPRINT parms;
  FRAME *printOut = nullptr, *ancestorsOut = nullptr;
  // Both outputs are owned by the caller and are wrapped in FramePtr on the next line.
  ASSERT_TRUE(VA_SulciBasePrint(&parms, mask.get(), &spc, &printOut, &ancestorsOut, false));
  FramePtr print(printOut), ancestors(ancestorsOut);
  ASSERT_TRUE(print && ancestors);
  EXPECT_EQ(print->type, FRM_INT);
  const std::vector<double> depth = valuesOf(print.get()), label = valuesOf(ancestors.get());
  // Depth runs along z for the first groove (1.25 mm voxels), along x and y for the others (1 mm).
  const double depthOf[4] = {0, 5.0, 10.0, 15.0}, voxelAlong[4] = {0, 1.25, 1.0, 1.0};
  double deepest[4] = {0, 0, 0, 0};
  std::set<double> labels[4];
  for (size_t i = 0; i < depth.size(); ++i) {
    // A voxel has a depth exactly when it has an ancestor label.
    EXPECT_EQ(depth[i] != 0, label[i] != 0);
    const int g = int(grooves[i]);
    // Voxels outside the grooves and voxels with zero depth are not counted per groove.
    if (g == 0 || depth[i] == 0) continue;
    deepest[g] = std::max(deepest[g], depth[i]);
    labels[g].insert(label[i]);
  }
  for (int g = 1; g <= 3; ++g) {
    SCOPED_TRACE(g);
    // Depths are in hundredths of a millimetre, with one voxel along the depth as tolerance; for
    // example, groove 2 (10 mm) expects 1000 ± 100 and groove 1 (5 mm) expects 500 ± 125.
    EXPECT_NEAR(deepest[g], depthOf[g] * 100, voxelAlong[g] * 100);
    EXPECT_FALSE(labels[g].empty());
    // No ancestor label may be shared between two grooves, so each groove is kept separate.
    for (int other = g + 1; other <= 3; ++other)
      for (double l : labels[g]) EXPECT_EQ(labels[other].count(l), 0u) << "label " << l << " in grooves " << g << ", " << other;
  }
}

// Bad masks: refused (4D, not an ROI, no spacing), or no sulcal space at all (full, empty, a mask on
// the volume's border): a print without a single sulcal voxel.
TEST_F(SulciAndDistances, SulciOfBadMasks) {
  // The scripted UI records the messages while it is installed, so each refusal's text can be
  // compared.
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const VA_SULCIBASEPRINT parms;
  // none has a zero x spacing.
  const SPC spc{1, 1, 1}, none{0, 1, 1};
  // four has two time points and integer is not an ROI, so both are refused as non-3D-ROI input.
  FramePtr four(VA_VolCreateUniform(FRM_ROI, DIM3D{8, 8, 8, 2}, 1.0));
  FramePtr integer(VA_VolCreateUniform(FRM_INT, DIM3D{8, 8, 8, 1}, 1.0));
  FramePtr full(VA_VolCreateUniform(FRM_ROI, DIM3D{12, 12, 12, 1}, 1.0));
  FramePtr empty(VA_VolCreateUniform(FRM_ROI, DIM3D{12, 12, 12, 1}, 0.0));
  const struct {
    const char* what;
    const FRAME* mask;
    const SPC* spc;
    const wchar_t* message;
  } refused[] = {{"4D", four.get(), &spc, L"VA_SulciBasePrint : 3D ROI is required"},
                 {"integer", integer.get(), &spc, L"VA_SulciBasePrint : 3D ROI is required"},
                 {"no spacing", full.get(), &none, L"VA_SulciBasePrint : Invalid or missing resolution info"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    // Both outputs start as a non-null value, so the checks below prove the function writes
    // nullptr into each of them on refusal.
    FRAME *p = reinterpret_cast<FRAME*>(1), *a = reinterpret_cast<FRAME*>(1);
    EXPECT_FALSE(VA_SulciBasePrint(&parms, c.mask, c.spc, &p, &a, true));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(ui.lastMessage(), c.message);
  }
  // A half-space mask whose flat face and edges touch the grid's border: the border is no surface.
  FramePtr half(VA_VolCreateUniform(FRM_ROI, DIM3D{20, 20, 20, 1}, 0.0));
  for (int z = 0; z < 20; ++z)
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 10; ++x) twk::setRoiBit(half.get(), x, y, z, 0, true);
  // A convex ball that comes within the closing radius of the border (two voxels short of it):
  // beyond the grid is background, so it has no sulci either.
  FramePtr ball(VA_VolCreateUniform(FRM_ROI, DIM3D{21, 21, 21, 1}, 0.0));
  // The radius is 8 voxels (64 = 8²) around the centre 10, so the ball spans 2 to 18 and leaves
  // two background voxels on each side of the 21-voxel grid.
  for (int z = 0; z < 21; ++z)
    for (int y = 0; y < 21; ++y)
      for (int x = 0; x < 21; ++x)
        if ((x - 10) * (x - 10) + (y - 10) * (y - 10) + (z - 10) * (z - 10) <= 64) twk::setRoiBit(ball.get(), x, y, z, 0, true);
  // None of these four masks may give a single print voxel or a sulcal voxel.
  for (const FRAME* mask : {full.get(), empty.get(), half.get(), ball.get()}) {
    FRAME *p = nullptr, *a = nullptr;
    ASSERT_TRUE(VA_SulciBasePrint(&parms, mask, &spc, &p, &a, false));
    FramePtr print(p), ancestors(a);
    for (double v : valuesOf(print.get())) ASSERT_EQ(v, 0);
    // A null parameter block is accepted here.
    FramePtr sulci(VA_SulciSegmentation_GMCSF(nullptr, mask, &spc, false));
    ASSERT_TRUE(sulci);
    EXPECT_TRUE(VA_CheckRoiIsEmpty(false, sulci.get(), nullptr, nullptr));
  }
}

TEST_F(SulciAndDistances, ChambersOfTwoSpheresAgreeWithScipy) {
  DIM3D dims, d2;
  const std::vector<double> region = loadArray("twospheres.npy", &dims);
  const std::vector<double> reference = loadArray("chambers.npy", &d2);
  const std::vector<double> big = loadArray("bigsphere.npy", &d2), small = loadArray("smallsphere.npy", &d2);
  ASSERT_FALSE(region.empty());
  // The spacing of 1 × 1 × 1.5 mm gives each voxel a volume of 1.5 mm³.
  const FramePtr roi = roiFromArray(region, dims);
  const SPC spc{1.0, 1.0, 1.5};
  VA_CHAMBERDETECT record;
  // A width of 7 mm matches the script's erosion ball of radius 3.5 mm.
  record.width = 7.0;
  // Asking for 3 chambers still yields 2, because only two cores survive the erosion.
  for (int asked : {2, 3}) {
    SCOPED_TRACE(asked);
    // The count starts at -5, so the checks prove it is written.
    int count = -5;
    FRAME** chambers = VA_DetectLargestRoiChambers(&record, roi.get(), &spc, asked, &count, false);
    ASSERT_EQ(count, 2);
    // Expected volumes in mm³ are voxel counts times 1.5; index 0 is the big sphere, so chambers
    // are expected largest first, like the script's rank 1.
    const double sphere[2] = {std::count(big.begin(), big.end(), 1.0) * 1.5, std::count(small.begin(), small.end(), 1.0) * 1.5};
    for (int k = 0; k < 2; ++k) {
      const std::vector<double> mine = valuesOf(chambers[k]);
      int64_t n = 0, agree = 0, ref = 0;
      for (size_t i = 0; i < mine.size(); ++i) {
        n += mine[i] != 0;
        ref += reference[i] == k + 1;
        agree += mine[i] != 0 && reference[i] == k + 1;
      }
      // Each chamber's volume must be within 5% of its own sphere's volume.
      EXPECT_NEAR(double(n) * 1.5, sphere[k], 0.05 * sphere[k]) << "chamber " << k;
      // The Dice overlap with scipy's owner label k + 1 must be at least 0.99.
      EXPECT_GE(2.0 * double(agree) / double(n + ref), 0.99) << "chamber " << k;
    }
    // The array and every frame in it are freed together.
    PR_FrameArrDelete(&chambers, count);
  }
  // Nothing left after the peel, and refusals.
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // A width of 40 mm erodes both spheres (radii 12 and 9 mm) away entirely, so null comes back
  // with a count of 0.
  record.width = 40.0;
  int count = -5;
  EXPECT_EQ(VA_DetectLargestRoiChambers(&record, roi.get(), &spc, 2, &count, true), nullptr);
  EXPECT_EQ(count, 0);
  // A zero width is a refusal, which is reported as a count of -1 instead of 0.
  record.width = 0;
  EXPECT_EQ(VA_DetectLargestRoiChambers(&record, roi.get(), &spc, 2, &count, true), nullptr);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(ui.lastMessage(), L"VA_DetectLargestRoiChambers : Positive width is required");
  record.width = 7.0;
  // Asking for zero chambers is also refused.
  EXPECT_EQ(VA_DetectLargestRoiChambers(&record, roi.get(), &spc, 0, &count, true), nullptr);
  EXPECT_EQ(ui.lastMessage(), L"VA_DetectLargestRoiChambers : At least one chamber is required");
}

TEST_F(SulciAndDistances, DistanceMapIsScipysInsideDistanceTimes100Capped) {
  DIM3D dims, d2;
  const std::vector<double> blob = loadArray("blob.npy", &dims);
  const std::vector<double> reference = loadArray("blobdist.npy", &d2);
  ASSERT_FALSE(blob.empty());
  const FramePtr roi = roiFromArray(blob, dims);
  // x, y, z = 0.9, 0.7, 2.5 mm is sp3 in reverse order.
  const SPC spc{0.9, 0.7, 2.5};
  for (const double cap : {100.0, 5.0}) {
    SCOPED_TRACE(cap);
    // The expected value is scipy's inside distance times 100, rounded and capped at cap*100; for
    // example, 3.456 mm gives 346, and under cap 5 a distance of 7.2 mm gives 500. Voxels outside
    // the blob are 0 in both.
    FramePtr map(VA_RoiDist(roi.get(), &spc, 0, 100, cap, false));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->type, FRM_INT);
    const std::vector<double> v = valuesOf(map.get());
    for (size_t i = 0; i < v.size(); ++i)
      ASSERT_NEAR(v[i], std::min(std::floor(reference[i] * 100 + 0.5), cap * 100), 1.0) << i;
  }
}

TEST_F(SulciAndDistances, WaveDistanceToTheHullOfConvexAndCShapes) {
  DIM3D dims, d2;
  const std::vector<double> shapes = loadArray("shapes.npy", &dims);
  const std::vector<double> euclid = loadArray("euclid.npy", &d2), mcp = loadArray("mcp.npy", &d2);
  ASSERT_FALSE(shapes.empty());
  const FramePtr roi = roiFromArray(shapes, dims);
  // Each slice is measured on its own, so the 3 mm z spacing has no counterpart in the 2D
  // references.
  const SPC spc{0.8, 1.1, 3.0};
  FramePtr wave(VA_CalcWaveDistanceToConvexHull(roi.get(), &spc, 0, 1.0, 1.0, false));
  ASSERT_TRUE(wave);
  const std::vector<double> v = valuesOf(wave.get());
  // plane is the number of pixels per slice; indices below it belong to slice 0, the ellipse.
  const int64_t plane = int64_t(dims.w) * dims.h;
  for (int64_t i = 0; i < int64_t(v.size()); ++i) {
    // Voxels outside the shapes, including the whole empty third slice, must hold VOID_INT_VALUE.
    // The C shape is allowed 110, which is one step of the longer 1.1 mm pixel side in hundredths.
    if (shapes[size_t(i)] == 0) {
      ASSERT_EQ(v[size_t(i)], double(VOID_INT_VALUE)) << i;
    } else if (i < plane) {
      // The ellipse is its own hull: the Euclidean distance to its boundary voxels.
      ASSERT_NEAR(v[size_t(i)], euclid[size_t(i)] * 100, 1.0) << i;
    } else {
      // The C shape: the minimal-cost paths inside its hull, within one voxel step.
      ASSERT_NEAR(v[size_t(i)], mcp[size_t(i)] * 100, 110.0) << i;
    }
  }
}

TEST_F(SulciAndDistances, SkeletonsOfBinaryPrintsKeepTheirTopology) {
  DIM3D dims;
  const std::vector<double> prints = loadArray("prints.npy", &dims);
  ASSERT_FALSE(prints.empty());
  const FramePtr roi = roiFromArray(prints, dims);
  FramePtr skeleton(VA_RoiSkeleton(roi.get(), 0, 0, 1, false));
  ASSERT_TRUE(skeleton);
  const std::vector<double> s = valuesOf(skeleton.get());
  // The skeleton is saved as raw bytes so the Python check can reshape it to prints.shape.
  saveBits("skeleton.raw", s);
  // Inside the input, one pixel wide (no 2 x 2 block set).
  for (size_t i = 0; i < s.size(); ++i) {
    // Every skeleton pixel must lie inside the input.
    if (s[i] != 0) {
      ASSERT_NE(prints[i], 0) << i;
    }
  }
  // Each 2 × 2 window of every slice is scanned; the script below also requires the skeleton to
  // have strictly fewer pixels than its print.
  for (int z = 0; z < dims.d; ++z)
    for (int y = 0; y + 1 < dims.h; ++y)
      for (int x = 0; x + 1 < dims.w; ++x) {
        // This is the index of pixel (xx, yy) within slice z, using the same order as valuesOf.
        auto at = [&](int xx, int yy) { return s[size_t((int64_t(z) * dims.h + yy) * dims.w + xx)] != 0; };
        ASSERT_FALSE(at(x, y) && at(x + 1, y) && at(x, y + 1) && at(x + 1, y + 1)) << z << " " << y << " " << x;
      }
  // Components (8-connected) and Euler numbers as scikit-image counts them.
  EXPECT_TRUE(runPython(R"(
from skimage.measure import euler_number, label
prints = np.load('prints.npy').astype(bool)
skeleton = np.fromfile('skeleton.raw', np.uint8).reshape(prints.shape).astype(bool)
for z in range(prints.shape[0]):
    a, b = prints[z], skeleton[z]
    assert label(a, connectivity=2).max() == label(b, connectivity=2).max(), z
    assert euler_number(a, connectivity=2) == euler_number(b, connectivity=2), z
    assert b.sum() < a.sum(), z
)"));
}

TEST_F(SulciAndDistances, DifferencesOfTwoDimensionalPrints) {
  // This is a single 5 × 3 slice.
  const DIM3D dims{5, 3, 1, 1};
  const double a[15] = {0, 300, 450, 0, 12, 7, 0, 0, 600, 1, 0, 5, 5, 0, 0};
  const double b[15] = {0, 0, 500, 20, 12, 0, 3, 0, 100, 1, 9, 0, 5, 0, 7};
  // The two inputs have different integer widths, 32 and 16 bits.
  FramePtr first(PR_FrameCreate(FRM_INT, 32, dims, true)), second(PR_FrameCreate(FRM_INT, 16, dims, true));
  for (int i = 0; i < 15; ++i) {
    // Index i maps to x = i % 5 and y = i / 5; for example, i = 8 is (3, 1), with a = 600 and b =
    // 100.
    twk::setVoxelValue(first.get(), i % 5, i / 5, 0, 0, a[i]);
    twk::setVoxelValue(second.get(), i % 5, i / 5, 0, 0, b[i]);
  }
  FramePtr binary(VA_SulciPrint2D_Difference(true, first.get(), second.get()));
  FramePtr depth(VA_SulciPrint2D_Difference(false, first.get(), second.get()));
  ASSERT_TRUE(binary && depth);
  // The depth difference is real-valued: a - b, so i = 8 gives 500 and i = 3 gives -20.
  EXPECT_EQ(depth->type, FRM_REAL);
  for (int i = 0; i < 15; ++i) {
    // The binary result is the XOR of nonzero values; for example, i = 1 (300, 0) gives 1, while i
    // = 8 (600, 100) gives 0.
    EXPECT_EQ(twk::voxelValue(binary.get(), i % 5, i / 5, 0, 0), double((a[i] != 0) != (b[i] != 0))) << i;
    EXPECT_EQ(twk::voxelValue(depth.get(), i % 5, i / 5, 0, 0), a[i] - b[i]) << i;
  }
  // Unequal sizes or more than one slice: nothing.
  FramePtr wider(PR_FrameCreate(FRM_INT, 32, DIM3D{6, 3, 1, 1}, true));
  FramePtr deeper(PR_FrameCreate(FRM_INT, 32, DIM3D{5, 3, 2, 1}, true));
  // A width of 6 against 5 gives null.
  EXPECT_EQ(VA_SulciPrint2D_Difference(true, first.get(), wider.get()), nullptr);
  // Two slices give null, even when both arguments are the same frame.
  EXPECT_EQ(VA_SulciPrint2D_Difference(false, deeper.get(), deeper.get()), nullptr);
}

// ch2bet > 0 of mricron-data: the print is not empty and lies inside the convex hull of the mask
// (scipy's, of the mask's voxel centres, within a voxel: a closing never leaves the hull);
// the deepest sulci are those of the insula (the lateral fissures), not those of the convexity.
TEST_F(SulciAndDistances, PrintOfTheCh2BrainIsDeeperInTheInsulaThanOnTheConvexity) {
  const char* bet = "/usr/share/mricron/templates/ch2bet.nii.gz";
  // The test is skipped when the template file is absent.
  TWK_REQUIRE_TOOL(std::filesystem::exists(bet), "the ch2bet template of mricron-data");
  // The mask is transposed to (z, y, x) order for loadArray; the hull is built from edge voxels in
  // the image's own (x, y, z) order, so facet coefficients apply directly to x, y, z. np.newaxis
  // makes the (facets, 4) table three-dimensional, which satisfies loadArray.
  ASSERT_TRUE(runPython(std::string(R"(
import nibabel as nib
img = nib.load(')") + bet + R"(')
np.save('ch2bet.npy', np.ascontiguousarray((np.asarray(img.dataobj) > 0).transpose(2, 1, 0)).astype(np.uint8))
from scipy.spatial import ConvexHull
m = np.asarray(img.dataobj) > 0
edge = np.argwhere(m & ~ndi.binary_erosion(m))
np.save('ch2hull.npy', ConvexHull(edge).equations[np.newaxis].astype(np.float64))
)"));
  DIM3D dims;
  const std::vector<double> brain = loadArray("ch2bet.npy", &dims);
  ASSERT_FALSE(brain.empty());
  const FramePtr mask = roiFromArray(brain, dims);
  const SPC spc{1, 1, 1};
  const VA_SULCIBASEPRINT parms;
  FRAME *p = nullptr, *a = nullptr;
  ASSERT_TRUE(VA_SulciBasePrint(&parms, mask.get(), &spc, &p, &a, false));
  FramePtr print(p), ancestors(a);
  // The hull's facets (x, y, z in voxels, offset): a point is inside when every facet's
  // n . p + offset <= 0 (unit normals pointing out).
  DIM3D hullDims;
  const std::vector<double> facets = loadArray("ch2hull.npy", &hullDims);
  // Each row holds a facet's three normal components and its offset.
  ASSERT_EQ(hullDims.w, 4);
  // This returns the largest signed facet distance in voxels: 0 or less means inside the hull, and
  // 1 means at most one voxel outside.
  auto outsideHull = [&](int x, int y, int z) {
    double worst = -1e9;
    for (size_t f = 0; f + 3 < facets.size(); f += 4)
      worst = std::max(worst, facets[f] * x + facets[f + 1] * y + facets[f + 2] * z + facets[f + 3]);
    return worst;
  };
  // The template's affine: voxel (x, y, z) lies at (x - 90, y - 125, z - 71) mm in MNI space.
  auto maxIn = [&](int x0, int x1, int y0, int y1, int z0, int z1) {
    // This is the largest print value in a box given in mm, shifted to voxels by the template
    // offsets and clamped to the grid; it returns 0 when the box holds no print.
    double best = 0;
    for (int z = std::max(0, z0 + 71); z <= std::min(dims.d - 1, z1 + 71); ++z)
      for (int y = std::max(0, y0 + 125); y <= std::min(dims.h - 1, y1 + 125); ++y)
        for (int x = std::max(0, x0 + 90); x <= std::min(dims.w - 1, x1 + 90); ++x)
          best = std::max(best, twk::voxelValue(print.get(), x, y, z, 0));
    return best;
  };
  int64_t count = 0;
  for (int z = 0; z < dims.d; ++z)
    for (int y = 0; y < dims.h; ++y)
      for (int x = 0; x < dims.w; ++x)
        if (twk::voxelValue(print.get(), x, y, z, 0) != 0) {
          ++count;
          // Each print voxel must lie within one voxel of the mask's hull.
          ASSERT_LE(outsideHull(x, y, z), 1.0) << x << " " << y << " " << z;
        }
  // The print must be substantial: more than 1000 voxels.
  EXPECT_GT(count, 1000);
  // The insula boxes span |x| 30 to 45 mm in both hemispheres; the convexity boxes lie higher, at
  // z 45 to 75 mm.
  const double insula = std::max(maxIn(30, 45, -15, 15, -5, 20), maxIn(-45, -30, -15, 15, -5, 20));
  const double convexity = std::max(maxIn(-60, -10, -60, 30, 45, 75), maxIn(10, 60, -60, 30, 45, 75));
  // The two maxima are printed for the test log.
  std::printf("deepest print: insula %.0f, convexity %.0f\n", insula, convexity);
  EXPECT_GT(insula, convexity);
}

}  // namespace
