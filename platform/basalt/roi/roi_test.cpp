// ROI algorithms against independent references: scipy.ndimage, scikit-image and numpy run by
// Debian's Python on the same masks (saved as .npy), and closed forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "PythonRun.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "UndefinedVoxels.h"
#include "io/ImageFiles.h"
#include "roi/RoiComponents.h"
#include "roi/RunComponents.h"
#include "ops/BodyForeground.h"
#include "ops/VolumeOps.h"
#include "ops/VoxelValues.h"
#include "roi/MultiLayer.h"
#include "roi/NoduleVolume.h"
#include "filters/DistanceMaps.h"
#include "roi/RoiDistance.h"
#include "roi/RoiShape.h"
#include "roi/RoiStatistics.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

namespace {

// Folder shared by every test here that reads reference arrays; SetUpTestSuite sets it before any
// TEST_F runs, and runPython, loadArray and readNumber all build their paths from it, so none of
// them may run before that setup.
std::string g_dir;

// Runs a script with Debian's Python in the test folder (numpy as np, scipy.ndimage as ndi).
bool runPython(const std::string& script) {
  // The prelude moves the interpreter's working folder to g_dir, so the bare file names the
  // scripts pass to np.save, np.load and open are read and written there, next to the arrays this
  // side loads.
  const std::string prelude = "import numpy as np, os\nfrom scipy import ndimage as ndi\nos.chdir(\"" + g_dir + "\")\n";
  // Every call writes its prelude and script to the same script.py, so each run replaces the
  // previous script; callers assert the returned success.
  return twk::testing::runPython(g_dir + "/script.py", prelude + script, TWK_DEBIAN_PYTHON);
}

// A 3D .npy array (z, y, x) as doubles with its dimensions.
std::vector<double> loadArray(const std::string& name, DIM3D* dims) {
  int ndim = 0;
  // Sized for the largest rank the loader accepts; only the first three entries are used once ndim
  // is checked to be 3.
  uint64_t shape[VA_NUMPY_MAXDIMS] = {};
  DTYPE type = DTYPE_UNKNOWN;
  void* data = nullptr;
  const CString path = CString::fromUtf8(g_dir + "/" + name);
  // A failed load is recorded as a test failure; with data still null the function then returns an
  // empty vector.
  EXPECT_TRUE(VA_NumpyLoad(path, &ndim, shape, &type, &data, false)) << name;
  std::vector<double> out;
  if (!data) return out;
  EXPECT_EQ(ndim, 3);
  *dims = DIM3D{int(shape[2]), int(shape[1]), int(shape[0]), 1};
  // Voxel count, for example 24 × 30 × 37 = 26640 for the blobs.
  const int64_t n = int64_t(shape[0] * shape[1] * shape[2]);
  out.resize(size_t(n));
  for (int64_t i = 0; i < n; ++i) {
    // Only the three element types the script writes are converted (uint8 masks, int32 labels,
    // float64 values); any other type fails the test and yields an empty vector.
    switch (type) {
      case DTYPE_UINT8: out[size_t(i)] = static_cast<uint8_t*>(data)[i]; break;
      case DTYPE_INT32: out[size_t(i)] = static_cast<int32_t*>(data)[i]; break;
      case DTYPE_FLOAT64: out[size_t(i)] = static_cast<double*>(data)[i]; break;
      default: ADD_FAILURE() << name << ": unexpected element type"; return {};
    }
  }
  // The loader's buffer is released once its values are copied into doubles.
  pf_free(&data);
  return out;
}

// An ROI frame of the voxels where the array is nonzero (or equals label when given).
FRAME* roiFromArray(const std::vector<double>& a, const DIM3D& dims, double label = -1) {
  std::vector<uint8_t> bytes(a.size());
  // With the default label of -1 every nonzero voxel is set; with a label of 0 or more only voxels
  // equal to it are set, so label 3 picks scipy's component 3 out of a label array.
  for (size_t i = 0; i < a.size(); ++i) bytes[i] = label < 0 ? a[i] != 0 : a[i] == label;
  // The bytes go in at one bit per voxel with a single time point, giving a frame that roiBit and
  // the ROI functions read.
  return VA_CreateVol(bytes.data(), 1, dims.w, dims.h, dims.d, 1);
}

// Voxels where two ROI frames (time point 0) differ.
int64_t differingVoxels(const FRAME* a, const FRAME* b) {
  // Compares time point 0 only and walks a's dimensions, so b must be at least as large as a; 0
  // means the two masks agree voxel for voxel.
  int64_t n = 0;
  for (int z = 0; z < a->dim.d; ++z)
    for (int y = 0; y < a->dim.h; ++y)
      for (int x = 0; x < a->dim.w; ++x) n += twk::roiBit(a, x, y, z, 0) != twk::roiBit(b, x, y, z, 0);
  return n;
}

// Groups the tests compared against the Python references; gtest calls SetUpTestSuite once before
// the first of them, so the arrays are made a single time and shared.
class RoiAlgorithms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite's folder path becomes g_dir, which every later helper relies on.
    g_dir = twk::testing::testFolder("roi_test").string();
    // Masks and references, made once: random blobs, spheres with holes, a sphere on anisotropic
    // voxels (z, y, x order; spacing 2.5 x 0.7 x 0.7 mm).
    ASSERT_TRUE(runPython(R"(
rng = np.random.default_rng(7)
blobs = ndi.gaussian_filter(rng.random((24, 30, 37)), 1.2) > 0.52
np.save('blobs.npy', blobs.astype(np.uint8))
for c, s in ((6, ndi.generate_binary_structure(3, 1)), (18, ndi.generate_binary_structure(3, 2)),
             (26, np.ones((3, 3, 3)))):
    lab, n = ndi.label(blobs, structure=s)
    np.save('labels%d.npy' % c, lab.astype(np.int32))
lab2d = np.zeros(blobs.shape, np.int32)
largest2d = np.zeros(blobs.shape, np.uint8)
for z in range(blobs.shape[0]):
    lab, n = ndi.label(blobs[z], structure=np.ones((3, 3)))
    if n:
        sizes = ndi.sum(blobs[z], lab, range(1, n + 1))
        largest2d[z] = lab == 1 + int(np.argmax(sizes))
np.save('largest2d.npy', largest2d)
shell = np.zeros((20, 22, 24), bool)
zz, yy, xx = np.mgrid[:20, :22, :24]
r = np.sqrt((zz - 10) ** 2 + (yy - 11) ** 2 + (xx - 12) ** 2)
shell[(r < 8) & (r > 4)] = True
shell[(r < 2)] = True
shell[3:6, 2:5, 2:5] = True
shell[4, 3, 3] = False
np.save('shell.npy', shell.astype(np.uint8))
np.save('filled.npy', ndi.binary_fill_holes(shell).astype(np.uint8))
filled2d = np.stack([ndi.binary_fill_holes(s) for s in shell])
np.save('filled2d.npy', filled2d.astype(np.uint8))
sp = (2.5, 0.7, 0.7)
zz, yy, xx = np.mgrid[:16, :40, :44]
ell = ((zz - 7.3) * sp[0]) ** 2 + ((yy - 19) * sp[1]) ** 2 + ((xx - 21) * sp[2]) ** 2 < 8.0 ** 2
ell[7, 5:9, 30:40] = True
np.save('ellipsoid.npy', ell.astype(np.uint8))
outside = ndi.distance_transform_edt(~ell, sampling=sp)
inside = ndi.distance_transform_edt(ell, sampling=sp)
np.save('outside.npy', outside)
np.save('inside.npy', inside)
np.save('grow.npy', (outside <= 2.0 + 1e-9).astype(np.uint8))
np.save('peel.npy', (ell & (inside > 2.0 + 1e-9)).astype(np.uint8))
from skimage.morphology import convex_hull_image, remove_small_objects, remove_small_holes
hull_in = np.zeros((3, 30, 34), bool)
hull_in[0, 5:9, 4:20] = True
hull_in[0, 20:25, 10:13] = True
hull_in[1, 3, 3] = True
hull_in[1, 26, 30] = True
hull_in[1, 10, 28] = True
np.save('hull_in.npy', hull_in.astype(np.uint8))
np.save('hull.npy', np.stack([convex_hull_image(s) if s.any() else s for s in hull_in]).astype(np.uint8))
sp_in = rng.random((4, 28, 31)) > 0.55
np.save('sp_in.npy', sp_in.astype(np.uint8))
clean = np.stack([remove_small_holes(remove_small_objects(s, 5, connectivity=1), 5, connectivity=1) for s in sp_in])
np.save('sp_out.npy', clean.astype(np.uint8))
from skimage.filters import threshold_otsu
from sklearn.mixture import GaussianMixture
two = np.concatenate([rng.normal(100, 12, 6000), rng.normal(200, 15, 4000)])
two = np.clip(np.round(two), 0, 400).reshape(10, 25, 40)
np.save('two.npy', two.astype(np.float64))
edges = np.linspace(two.min(), two.max(), 101)
hist = np.histogram(two, bins=edges)[0]
centres = (edges[:-1] + edges[1:]) / 2
with open('otsu.txt', 'w') as f:
    f.write('%.6f\n' % threshold_otsu(hist=(hist, centres)))
gm = GaussianMixture(2, random_state=0).fit(two.reshape(-1, 1))
m = np.sort(gm.means_.ravel())
xs = np.linspace(m[0], m[1], 20001).reshape(-1, 1)
cls = gm.predict(xs)
change = xs[np.argmax(cls != cls[0]), 0]
with open('gmm.txt', 'w') as f:
    f.write('%.6f %.6f %.6f\n' % (m[0], m[1], change))
ja = rng.integers(0, 60, (6, 20, 25)).astype(np.float64)
jb = np.round(0.5 * ja + rng.normal(0, 6, ja.shape)) + 200
jroi = rng.random(ja.shape) > 0.3
np.save('ja.npy', ja)
np.save('jb.npy', jb)
np.save('jroi.npy', jroi.astype(np.uint8))
np.save('joint.npy', np.histogram2d(ja[jroi], jb[jroi], bins=16)[0].T[None].copy())
np.save('joint_all.npy', np.histogram2d(ja.ravel(), jb.ravel(), bins=7)[0].T[None].copy())
base = rng.normal(0, 1, (3, 8, 12, 14))
mix = np.array([[3, 1, 0.5], [1, -2, 0.2], [0.5, 0.5, 1], [2, 0, -1]])
pv = np.tensordot(mix, base, 1) + np.arange(4).reshape(4, 1, 1, 1) * 10
for t in range(4):
    np.save('pv%d.npy' % t, pv[t])
xc = pv.reshape(4, -1).T
xc = xc - xc.mean(0)
u, s, vt = np.linalg.svd(xc, full_matrices=False)
scores = xc @ vt.T
for j in range(2):
    np.save('pc%d.npy' % j, scores[:, j].reshape(pv.shape[1:]))
from skimage.segmentation import watershed
from skimage.feature import peak_local_max
zz, yy, xx = np.mgrid[:30, :30, :44]
spheres = ((zz - 15) ** 2 + (yy - 15) ** 2 + (xx - 13) ** 2 < 81) | ((zz - 15) ** 2 + (yy - 15) ** 2 + (xx - 29) ** 2 < 81)
spheres[2:5, 2:5, 38:41] = True
np.save('spheres.npy', spheres.astype(np.uint8))
dist = ndi.distance_transform_edt(spheres)
peaks = peak_local_max(dist, labels=ndi.label(spheres)[0], min_distance=5, exclude_border=False)
markers = np.zeros(spheres.shape, np.int32)
for i, p in enumerate(peaks):
    markers[tuple(p)] = i + 1
np.save('unclumped.npy', watershed(-dist, markers, mask=spheres).astype(np.int32))
)"));
  }
};

// For each connectivity the split must equal scipy's label with the matching structure: rank 1 is
// 6-connected, rank 2 is 18-connected and a full 3 × 3 × 3 block is 26-connected.
TEST_F(RoiAlgorithms, ComponentsMatchScipyLabelForEveryConnectivity) {
  DIM3D dims;
  const std::vector<double> blobs = loadArray("blobs.npy", &dims);
  FramePtr roi(roiFromArray(blobs, dims));
  ASSERT_TRUE(roi.get());
  for (int connectivity : {6, 18, 26}) {
    SCOPED_TRACE(connectivity);
    DIM3D ldims;
    const std::vector<double> labels = loadArray("labels" + std::to_string(connectivity) + ".npy", &ldims);
    // scipy numbers components 1..n, so the largest label is the component count.
    const int expected = int(*std::max_element(labels.begin(), labels.end()));
    // More than two components are required so that the ordering and the largest-component choice
    // are actually exercised.
    ASSERT_GT(expected, 2);
    int count = 0;
    FRAME** parts = VA_RoiSplitConnectedComponents(roi.get(), connectivity, &count, false);
    ASSERT_EQ(count, expected);
    // Same components in the same (raster) order as scipy numbers them.
    for (int k = 0; k < count; ++k) {
      // Component k of the split is compared with scipy's label k + 1, since scipy starts counting
      // at 1.
      FramePtr reference(roiFromArray(labels, dims, k + 1));
      EXPECT_EQ(differingVoxels(parts[k], reference.get()), 0) << "component " << k;
    }
    // The largest component and the boxes agree with the labels as well.
    std::vector<int64_t> sizes(size_t(expected) + 1, 0);
    // Counts voxels per label; index 0 gathers the background and is cleared next so it cannot
    // win.
    for (double l : labels) ++sizes[size_t(l)];
    sizes[0] = 0;
    // max_element returns the first of equal maxima, so a size tie goes to the lowest label.
    const int64_t biggest = std::max_element(sizes.begin(), sizes.end()) - sizes.begin();
    // The fourth argument false picks the largest component over the whole volume; the per-slice
    // call further down sets it true.
    FramePtr largest(VA_RoiExtractMaxCC(roi.get(), 0, connectivity, false, false));
    FramePtr reference(roiFromArray(labels, dims, double(biggest)));
    EXPECT_EQ(differingVoxels(largest.get(), reference.get()), 0);
    int boxes = 0;
    // One box per component, in the same order as the split, so the box count must equal the
    // component count.
    DRECT3D* rects = VA_RoiCCrects(roi.get(), &dims, 0, connectivity, &boxes);
    ASSERT_EQ(boxes, expected);
    // VA_RoiBoundRect returns an array indexed by time point; entry 0 bounds the first component's
    // only time point.
    RECT3D* bound = VA_RoiBoundRect(parts[0]);
    ASSERT_TRUE(bound);
    // These boxes put their upper bounds one past the last voxel while VA_RoiBoundRect's are
    // inclusive, hence the + 1: a component ending at x 12 has x1 13 here and 12 there.
    EXPECT_EQ(rects[0].x0, bound[0].x0);
    EXPECT_EQ(rects[0].x1, bound[0].x1 + 1);
    EXPECT_EQ(rects[0].z1, bound[0].z1 + 1);
    pf_free(&bound);
    pf_free(&rects);
    // Frees the array together with each of its count frames.
    PR_FrameArrDelete(&parts, count);
  }
  // Per slice, 8-connected: the largest piece of every slice.
  DIM3D sdims;
  FramePtr largest2d(roiFromArray(loadArray("largest2d.npy", &sdims), sdims));
  // With the per-slice flag and connectivity 26 the result keeps the largest 8-connected piece of
  // each slice, as the script's 3 × 3 structure applied slice by slice does.
  FramePtr mine(VA_RoiExtractMaxCC(roi.get(), 0, 26, true, false));
  EXPECT_EQ(differingVoxels(mine.get(), largest2d.get()), 0);
}

namespace {

// Every value sent to the progress sink, in order; the test reads the percentages and the final
// end marker from it.
std::vector<uint64_t> g_sunk;
// Message pumps left before Esc is simulated; -1 turns the simulation off.
int g_pumpsUntilEsc = -1;
// Records progress values instead of showing them.
void sinkValue(uint64_t value) { g_sunk.push_back(value); }
bool pumpWithEsc(const wchar_t*, bool) {
  // Post-decrement: with a count of 5 the sixth call sees 0, clears the work-process flag as an
  // Esc would, and leaves the count at -1 so it fires only once.
  if (g_pumpsUntilEsc >= 0 && g_pumpsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}

}  // namespace

// Runs a 26-connected largest-component extraction twice with progress hooks installed: once to
// completion, once cancelled part way.
TEST(RoiComponentProgress, LargestComponentReportsWhileLabellingAndStopsOnEsc) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  // Slabs of alternate lines: many runs in every band of the labelling.
  const DIM3D dims{64, 64, 48, 1};
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, dims, true));
  for (int z = 0; z < dims.d; ++z)
    for (int y = 0; y < dims.h; y += 2)
      for (int x = 0; x < dims.w; ++x) twk::setRoiBit(roi.get(), x, y, z, 0, (x / 8 + z) % 2 == 0);
  // Progress and message reports go through this block; installing it routes them to sinkValue and
  // pumpWithEsc.
  MSGBLOCK block;
  block.progressSink = sinkValue;
  block.showMessage = pumpWithEsc;
  PR_InitFrameFunctions(&block);
  // Cleared so that only this call's reports are examined.
  g_sunk.clear();
  FramePtr largest(VA_RoiExtractMaxCC(roi.get(), 0, 26, false, true));
  ASSERT_TRUE(largest);
  std::vector<uint64_t> percents;
  // Values 1..99 are taken as percentages; everything else, the end marker included, is left out.
  for (uint64_t v : g_sunk)
    if (v >= 1 && v <= 99) percents.push_back(v);
  // At least 20 reports, never stepping backwards, and the last value sent must be PR_MSG_END.
  EXPECT_GE(percents.size(), 20u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(g_sunk.back(), PR_MSG_END);

  // Esc during the labelling: nothing comes back, and no message.
  g_pumpsUntilEsc = 5;
  EXPECT_EQ(VA_RoiExtractMaxCC(roi.get(), 0, 26, false, true), nullptr);
  // A cancel must not surface as an error message.
  EXPECT_TRUE(script.messages.empty());
  g_pumpsUntilEsc = -1;
  // A default block installs no hooks, so later tests neither call these functions nor touch
  // g_sunk.
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
}

// The shell phantom is a hollow ball with a small ball inside and a small cube whose centre voxel
// is cleared, so it has an enclosed cavity and a one-voxel hole.
TEST_F(RoiAlgorithms, HolesMatchBinaryFillHolesIn3DAndPerSlice) {
  DIM3D dims;
  const std::vector<double> shell = loadArray("shell.npy", &dims);
  FramePtr roi(roiFromArray(shell, dims));
  FramePtr filled(roiFromArray(loadArray("filled.npy", &dims), dims));
  FramePtr filled2d(roiFromArray(loadArray("filled2d.npy", &dims), dims));

  // The holes come back as an ROI of their own, separate from the shell.
  FramePtr holes(VA_RoiExtractHoles3D(roi.get(), false));
  ASSERT_TRUE(holes.get());
  int64_t holeCount = 0, shellCount = 0, filledCount = 0;
  // After the frame come time point and slice, -1 meaning all: here time point 0, every slice.
  VA_RoiNumVox(holes.get(), 0, -1, &holeCount);
  VA_RoiNumVox(roi.get(), -1, -1, &shellCount);
  VA_RoiNumVox(filled.get(), 0, -1, &filledCount);
  // Holes and shell are disjoint and together make the filled mask, so the counts must add up
  // exactly.
  EXPECT_EQ(holeCount + shellCount, filledCount);

  FramePtr copy(VA_VolClone(roi.get()));
  // Fills the clone in place; it must then equal binary_fill_holes of the whole volume.
  ASSERT_TRUE(VA_RoiFillHoles3D(copy.get(), false));
  EXPECT_EQ(differingVoxels(copy.get(), filled.get()), 0);

  FramePtr slices(VA_VolClone(roi.get()));
  // Per-slice filling must equal binary_fill_holes run on each z slice alone, which also fills
  // regions enclosed only within a slice.
  ASSERT_TRUE(VA_FillSliceContours(slices.get(), false));
  EXPECT_EQ(differingVoxels(slices.get(), filled2d.get()), 0);
}

TEST_F(RoiAlgorithms, PeelGrowAndWaveDistancesMatchScipyOnAnisotropicVoxels) {
  DIM3D dims;
  // Given as x, y, z, the reverse of the script's (2.5, 0.7, 0.7) in z, y, x order.
  const SPC spc{0.7, 0.7, 2.5};
  FramePtr roi(roiFromArray(loadArray("ellipsoid.npy", &dims), dims));
  const std::vector<double> outside = loadArray("outside.npy", &dims);
  const std::vector<double> inside = loadArray("inside.npy", &dims);

  // Distances come back as uint32 hundredths of a millimetre; with both sides requested, set
  // voxels hold their distance to the background and clear voxels their distance to the ROI.
  FramePtr wave(VA_RoiWaveDistance_x100(roi.get(), &spc, true, true, false));
  ASSERT_TRUE(wave.get());
  double worst = 0;
  const int64_t n = int64_t(dims.w) * dims.h * dims.d;
  const uint32_t* w = reinterpret_cast<const uint32_t*>(wave.get()->data);
  for (int64_t i = 0; i < n; ++i) {
    // scipy's outside map is zero on ROI voxels and its inside map zero on background voxels, so
    // whichever is positive is the voxel's distance.
    const double expected = outside[size_t(i)] > 0 ? outside[size_t(i)] : inside[size_t(i)];
    worst = std::max(worst, std::fabs(w[i] / 100.0 - expected));
  }
  // 0.01 mm is one unit of the ×100 storage: every wave distance must lie within one rounding step
  // of the exact Euclidean one.
  EXPECT_LE(worst, 0.01);

  // One side only: the other side is unmeasured.
  FramePtr in(VA_RoiWaveDistance_x100(roi.get(), &spc, true, false, false));
  const uint32_t* v = reinterpret_cast<const uint32_t*>(in.get()->data);
  for (int64_t i = 0; i < n; ++i) {
    if (outside[size_t(i)] > 0) { ASSERT_EQ(v[i], VOID_INT_VALUE); }
  }

  FramePtr grown(VA_VolClone(roi.get()));
  // Growing by 2 mm on every axis must set exactly the voxels within 2.0 mm of the ellipsoid; the
  // script's 1e-9 slack keeps voxels at exactly 2 mm in.
  ASSERT_TRUE(VA_RoiInflate(grown.get(), &spc, true, true, 2.0, 2.0, 2.0, false));
  FramePtr grow(roiFromArray(loadArray("grow.npy", &dims), dims));
  EXPECT_EQ(differingVoxels(grown.get(), grow.get()), 0);
  FramePtr peeled(VA_VolClone(roi.get()));
  // Peeling keeps ROI voxels farther than 2 mm from the background, so a voxel at exactly 2.0 mm
  // is removed.
  ASSERT_TRUE(VA_RoiDeflate(peeled.get(), &spc, true, true, 2.0, 2.0, 2.0, false));
  FramePtr peel(roiFromArray(loadArray("peel.npy", &dims), dims));
  EXPECT_EQ(differingVoxels(peeled.get(), peel.get()), 0);
}

// Peel and grow against their definition, searched voxel by voxel: a voxel is peeled when a clear
// voxel of the image lies within the ellipsoid of the three radii (on the spacing; within its own
// slice in 2D), and grown when a set voxel does. Widths that are not whole bytes, two time points
// (the second changed only with allTimePoints; it holds two small balls far from the border, which
// the work keeps to), unequal radii and the image border.
TEST_F(RoiAlgorithms, PeelAndGrowFollowTheirDefinitionForEveryRadiusAndMode) {
  // A width of 23 ends every line inside a byte, and a second time point shows whether the
  // operation touches it.
  const DIM3D dims{23, 17, 7, 2};
  std::mt19937 rng(41);
  std::uniform_real_distribution<double> u(0, 1);
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, dims, true));
  for (int t = 0; t < dims.t; ++t)
    for (int b = 0; b < (t == 0 ? 5 : 2); ++b) {
      // The z offset is weighted by 4 in the test below, so each ball is half as tall in voxels as
      // it is wide.
      double cx = u(rng) * dims.w, cy = u(rng) * dims.h, cz = u(rng) * dims.d, r = 2 + 4 * u(rng);
      // Fixed balls at x 9 and 12, y 8, z 3, radius 2.2, far from every face, so growing them
      // never meets the border.
      if (t == 1) cx = 9 + 3 * b, cy = 8, cz = 3, r = 2.2;
      for (int z = 0; z < dims.d; ++z)
        for (int y = 0; y < dims.h; ++y)
          for (int x = 0; x < dims.w; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) * 4 <= r * r)
              twk::setRoiBit(roi.get(), x, y, z, t, true);
    }
  const SPC anisotropic{0.8, 1.1, 2.5};
  // Each case: spacing (null for voxel units), 3D or per slice, all time points or only the first,
  // grow or peel, and radii along x, y and z.
  const struct {
    const SPC* spc;
    bool mode3D, allTimePoints, grow;
    double rx, ry, rz;
  } cases[] = {{&anisotropic, true, false, false, 2.9, 1.7, 3.1}, {&anisotropic, false, true, false, 1.3, 2.6, 9.0},
               {&anisotropic, true, true, true, 1.9, 2.2, 2.6},  {&anisotropic, false, false, true, 3.3, 1.2, 1.0},
               {nullptr, true, true, false, 1.0, 1.0, 1.0},      {nullptr, false, false, true, 2.0, 1.0, 1.0},
               {nullptr, true, false, true, 1.5, 1.5, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.spc ? "mm" : "voxels") << (c.mode3D ? " 3D" : " 2D")
                                      << (c.grow ? " grow " : " peel ") << c.rx << " " << c.ry << " " << c.rz
                                      << (c.allTimePoints ? " all time points" : ""));
    FramePtr result(VA_VolClone(roi.get()));
    ASSERT_TRUE(c.grow ? VA_RoiInflate(result.get(), c.spc, c.mode3D, c.allTimePoints, c.rx, c.ry, c.rz, false)
                       : VA_RoiDeflate(result.get(), c.spc, c.mode3D, c.allTimePoints, c.rx, c.ry, c.rz, false));
    // Without spacing the radii are in voxels.
    const SPC s = c.spc ? *c.spc : SPC{1, 1, 1};
    // A site exactly on the ellipsoid's surface counts as within reach; the slack absorbs rounding
    // in the normalised sum.
    const double reach = (1 + 1e-6) * (1 + 1e-6);
    int64_t differ = 0, changed = 0;
    for (int t = 0; t < dims.t; ++t)
      for (int z = 0; z < dims.d; ++z)
        for (int y = 0; y < dims.h; ++y)
          for (int x = 0; x < dims.w; ++x) {
            const bool inside = twk::roiBit(roi.get(), x, y, z, t);
            bool expected = inside;
            // Time point 1 keeps its input unless allTimePoints is set.
            if (t == 0 || c.allTimePoints) {
              // A site: a clear voxel (peel) or a set one (grow) within reach.
              bool near = false;
              for (int qz = 0; qz < dims.d && !near; ++qz) {
                // In 2D only voxels of the same slice can be sites.
                if (!c.mode3D && qz != z) continue;
                for (int qy = 0; qy < dims.h && !near; ++qy)
                  for (int qx = 0; qx < dims.w && !near; ++qx) {
                    // A site is a set voxel for growth and a clear one for peeling; only grid
                    // voxels are visited, so the area past the border never peels anything.
                    if (twk::roiBit(roi.get(), qx, qy, qz, t) != c.grow) continue;
                    // Offsets in millimetres divided by the radii; a site is within reach when the
                    // normalised squared distance is at most 1. With spacing 0.8 and rx 2.9, a
                    // clear voxel 3 columns away gives (3 × 0.8 / 2.9)² ≈ 0.68, so the voxel
                    // peels.
                    const double dx = (qx - x) * s.x / c.rx, dy = (qy - y) * s.y / c.ry, dz = (qz - z) * s.z / c.rz;
                    near = dx * dx + dy * dy + dz * dz <= reach;
                  }
              }
              // Growth sets any voxel with a site in reach; peeling clears a set voxel with a
              // clear voxel in reach.
              expected = c.grow ? near : inside && !near;
            }
            const bool got = twk::roiBit(result.get(), x, y, z, t);
            differ += got != expected;
            changed += got != inside;
          }
    EXPECT_EQ(differ, 0);
    // Every case must change more than 50 voxels, so an operation that does nothing cannot pass.
    EXPECT_GT(changed, 50);
  }
}

// Voxel counts of every width a line's words and last bytes can split into, with random bits and
// the padding bits past the width set: each slice, time point and the whole ROI count only the set
// voxels inside the width.
TEST(RoiCounts, EveryWidthCountsItsSetVoxelsAndNotThePadding) {
  std::mt19937 rng(11);
  // Widths at and around 8, 64 and 128 voxels exercise full bytes, full 64-bit words and partial
  // last bytes and words.
  for (int w : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 71, 72, 127, 128, 129, 200}) {
    SCOPED_TRACE(w);
    FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{w, 5, 3, 2}, true));
    ASSERT_TRUE(roi);
    int64_t expected[2][3] = {};
    for (int t = 0; t < 2; ++t)
      for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 5; ++y) {
          // frameLine gives the start of a line's bytes; all lineBytes of them are randomised,
          // including the bits past the width.
          uint8_t* line = twk::frameLine(roi.get(), y, z, t);
          for (int64_t b = 0; b < roi->lineBytes; ++b) line[b] = uint8_t(rng());
          // Only bits 0..w-1 count; the padding bits the random bytes set must be ignored.
          for (int x = 0; x < w; ++x) expected[t][z] += twk::getBit(line, x) ? 1 : 0;
        }
    int64_t all = 0;
    for (int t = 0; t < 2; ++t)
      for (int z = 0; z < 3; ++z) {
        // Starting at -1, an output the call never writes shows up as a mismatch.
        int64_t n = -1;
        ASSERT_TRUE(VA_RoiNumVox(roi.get(), t, z, &n));
        EXPECT_EQ(n, expected[t][z]) << "time " << t << " slice " << z;
        all += expected[t][z];
      }
    int64_t n = -1;
    // -1 for both time point and slice counts the whole ROI.
    ASSERT_TRUE(VA_RoiNumVox(roi.get(), -1, -1, &n));
    EXPECT_EQ(n, all);
  }
}

// A single voxel at the centre slice of time point 0, and the same voxel at time point 1.
TEST_F(RoiAlgorithms, SliceModeNeverReachesAcrossSlicesAndBadRadiiAreRefused) {
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{9, 9, 3, 2}, true));
  twk::setRoiBit(roi.get(), 4, 4, 1, 0, true);
  twk::setRoiBit(roi.get(), 4, 4, 1, 1, true);
  FramePtr before(VA_VolClone(roi.get()));
  // Voxel units, per slice, time point 0 only, radius 1 each way: the voxel grows into a plus of 5
  // in its own slice.
  ASSERT_TRUE(VA_RoiInflate(roi.get(), nullptr, false, false, 1.0, 1.0, 1.0, false));
  int64_t n = 0;
  VA_RoiNumVox(roi.get(), 0, 1, &n);
  EXPECT_EQ(n, 5);  // the 4-neighbourhood in its own slice
  VA_RoiNumVox(roi.get(), 0, 0, &n);
  EXPECT_EQ(n, 0);
  VA_RoiNumVox(roi.get(), 1, -1, &n);
  EXPECT_EQ(n, 1);  // time point 1 untouched without allTimePoints

  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  FramePtr copy(VA_VolClone(roi.get()));
  // Zero, negative and NaN radii must all be refused with the same message, reporting enabled by
  // the last argument.
  for (double r : {0.0, -1.0, std::nan("")}) {
    EXPECT_FALSE(VA_RoiDeflate(roi.get(), nullptr, true, true, r, 1.0, 1.0, true));
    EXPECT_EQ(script.lastMessage(), CString(L"VA_RoiDeflate : Radius should be positive"));
  }
  // A refused call must leave every ROI byte untouched.
  EXPECT_EQ(std::memcmp(roi.get()->data, copy.get()->data, PR_FrameMemSize(roi.get())), 0);
}

TEST_F(RoiAlgorithms, MassCentreDiceAndHausdorffOfOffsetShapes) {
  // Centres in voxel coordinates; a and b 20 voxels apart along x, c half over a.
  const DIM3D dims{60, 40, 20, 1};
  FramePtr a(PR_FrameCreate(FRM_ROI, 1, dims, true)), b(PR_FrameCreate(FRM_ROI, 1, dims, true));
  // Inclusive boxes: x 10..19 is 10 columns, so each box holds 10 × 10 × 5 = 500 voxels.
  const RECT3D boxA{10, 10, 5, 19, 19, 9}, boxB{30, 10, 5, 39, 19, 9};
  ASSERT_TRUE(VA_VolFillBox(a.get(), 0, &boxA, true, 1.0));
  ASSERT_TRUE(VA_VolFillBox(b.get(), 0, &boxB, true, 1.0));
  DPOINT3D ca, cb;
  ASSERT_TRUE(VA_RoiGetMassCenter(a.get(), 0, &ca));
  ASSERT_TRUE(VA_RoiGetMassCenter(b.get(), 0, &cb));
  // Centres are voxel means: (10 + 19) / 2 = 14.5 for a, 34.5 for b, and z (5 + 9) / 2 = 7.
  EXPECT_DOUBLE_EQ(ca.x, 14.5);
  EXPECT_DOUBLE_EQ(cb.x - ca.x, 20.0);
  EXPECT_DOUBLE_EQ(cb.z, 7.0);

  double dice = -1;
  int64_t na = 0, nb = 0;
  // Disjoint boxes have DICE 0; the voxel counts of each ROI come back through the last two
  // pointers, for which nullptr is accepted.
  ASSERT_TRUE(VA_MeasureDICE(a.get(), 0, b.get(), 0, 0, dims.d - 1, &dice, &na, &nb));
  EXPECT_EQ(dice, 0.0);
  EXPECT_EQ(na, 500);
  // Overlapping half: boxes x 10..19 and 15..24 share 5 of 10 columns.
  FramePtr c(PR_FrameCreate(FRM_ROI, 1, dims, true));
  const RECT3D boxC{15, 10, 5, 24, 19, 9};
  VA_VolFillBox(c.get(), 0, &boxC, true, 1.0);
  ASSERT_TRUE(VA_MeasureDICE(a.get(), 0, c.get(), 0, 0, dims.d - 1, &dice, nullptr, nullptr));
  // DICE = 2 × 250 / (500 + 500) = 0.5; restricting to slice 7 keeps the ratio, 2 × 50 / (100 +
  // 100).
  EXPECT_DOUBLE_EQ(dice, 0.5);
  ASSERT_TRUE(VA_MeasureDICE(a.get(), 0, c.get(), 0, 7, 7, &dice, nullptr, nullptr));
  EXPECT_DOUBLE_EQ(dice, 0.5);

  // Hausdorff of two cubes shifted by 5 voxels in x on 0.7 mm: every voxel moves 3.5 mm.
  const SPC spc{0.7, 0.8, 2.5};
  double hd = 0, avg = 0;
  // Every voxel of a has a partner 5 columns away in c, 5 × 0.7 = 3.5 mm along x; both settings of
  // the first argument must give that maximum, and the average must be positive.
  ASSERT_TRUE(VA_HausfdoffDist(false, a.get(), c.get(), &spc, &hd, &avg));
  EXPECT_NEAR(hd, 3.5, 1e-6);
  ASSERT_TRUE(VA_HausfdoffDist(true, a.get(), c.get(), &spc, &hd, &avg));
  EXPECT_NEAR(hd, 3.5, 1e-6);
  EXPECT_GT(avg, 0.0);
  FramePtr empty(PR_FrameCreate(FRM_ROI, 1, dims, true));
  // With one ROI empty there is no distance to measure, and the call fails.
  EXPECT_FALSE(VA_HausfdoffDist(false, a.get(), empty.get(), &spc, &hd, &avg));
}

// An ROI of 5 × 5 voxels, two slices and three time points, first empty, then with one voxel at
// time point 2.
TEST_F(RoiAlgorithms, EmptyChecksAndTimePointCrops) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{5, 5, 2, 3}, true));
  // With reporting on an empty ROI is announced under the given name; true means empty.
  EXPECT_TRUE(VA_CheckRoiIsEmpty(true, roi.get(), nullptr, nullptr, L"lesion"));
  EXPECT_EQ(script.lastMessage(), CString(L"lesion - ROI is empty"));
  // An ROI without a voxel at any time point has no bounding boxes.
  EXPECT_FALSE(VA_RoiBoundRect(roi.get()));
  twk::setRoiBit(roi.get(), 1, 2, 1, 2, true);
  const int t0 = 0, t2 = 2;
  // A time point pointer restricts the check to that time point.
  EXPECT_TRUE(VA_CheckRoiIsEmpty(false, roi.get(), &t0, nullptr));
  EXPECT_FALSE(VA_CheckRoiIsEmpty(false, roi.get(), &t2, nullptr));
  RECT3D* boxes = VA_RoiBoundRect(roi.get());
  ASSERT_TRUE(boxes);
  // Bounds per time point; an empty one reports x0 = -1.
  EXPECT_EQ(boxes[0].x0, -1);
  EXPECT_EQ(boxes[2].x0, 1);
  EXPECT_EQ(boxes[2].z1, 1);
  pf_free(&boxes);
  // Time point 2 alone as a frame of one time point; index 3, equal to the count, is refused.
  FramePtr one(VA_VolCropTimepoint(roi.get(), 2));
  ASSERT_TRUE(one.get());
  EXPECT_EQ(one.get()->dim.t, 1);
  EXPECT_TRUE(twk::roiBit(one.get(), 1, 2, 1, 0));
  EXPECT_FALSE(VA_VolCropTimepoint(roi.get(), 3));
  // An empty ROI splits into nothing; a missing one is refused by name.
  int count = -1;
  FramePtr empty(PR_FrameCreate(FRM_ROI, 1, DIM3D{4, 4, 4, 1}, true));
  // An empty ROI splits into no array and a count of 0.
  EXPECT_FALSE(VA_RoiSplitConnectedComponents(empty.get(), 26, &count, false));
  EXPECT_EQ(count, 0);
  // A null ROI is refused and reported under the function's name.
  EXPECT_FALSE(VA_RoiExtractMaxCC(nullptr, 0, 26, false, true));
  EXPECT_EQ(script.lastMessage(), CString(L"VA_RoiExtractMaxCC : ROI is required"));
}

TEST_F(RoiAlgorithms, HullsAndSaltAndPepperMatchScikitImage) {
  DIM3D dims;
  FramePtr in(roiFromArray(loadArray("hull_in.npy", &dims), dims));
  FramePtr expected(roiFromArray(loadArray("hull.npy", &dims), dims));
  // Hulls are made slice by slice, as convex_hull_image is applied to each z slice; an empty slice
  // stays empty.
  FramePtr hull(VA_RoiConvexHull2D(in.get(), false));
  ASSERT_TRUE(hull.get());
  // Within one voxel: only voxels on the hull's edge may differ.
  int64_t n = 0, differ = differingVoxels(hull.get(), expected.get());
  VA_RoiNumVox(expected.get(), 0, -1, &n);
  // The allowance is 2% of the reference voxels, n / 50.
  EXPECT_LE(differ, n / 50) << differ << " of " << n;

  FramePtr noisy(roiFromArray(loadArray("sp_in.npy", &dims), dims));
  FramePtr clean(roiFromArray(loadArray("sp_out.npy", &dims), dims));
  // Thresholds of 5 match remove_small_objects and remove_small_holes with 5 and connectivity 1,
  // which work per slice with 4-connectivity; the result must be identical.
  VA_SALTPEPPER record;
  record.pepperThreshold = 5;
  record.saltThreshold = 5;
  FramePtr filtered(VA_FilterSaltPepper(&record, noisy.get(), false));
  ASSERT_TRUE(filtered.get());
  EXPECT_EQ(differingVoxels(filtered.get(), clean.get()), 0);
}

TEST_F(RoiAlgorithms, SkeletonOfACylinderIsItsAxisAndASphereHasItsRadiusAsDepth) {
  // A cylinder of radius 4 along z, from slice 3 to 26.
  const DIM3D dims{21, 21, 30, 1};
  FramePtr cyl(PR_FrameCreate(FRM_ROI, 1, dims, true));
  for (int z = 3; z <= 26; ++z)
    for (int y = 0; y < 21; ++y)
      for (int x = 0; x < 21; ++x)
        if ((x - 10) * (x - 10) + (y - 10) * (y - 10) <= 16) twk::setRoiBit(cyl.get(), x, y, z, 0, true);
  // The skeleton must hug the axis: every voxel within one column and row of (10, 10), at least 15
  // voxels, and a single 26-connected piece.
  FramePtr skeleton(VA_RoiMakeMiddlePlain(cyl.get(), 1.0, nullptr));
  ASSERT_TRUE(skeleton.get());
  int64_t n = 0;
  VA_RoiNumVox(skeleton.get(), 0, -1, &n);
  EXPECT_GE(n, 15);
  for (int z = 0; z < 30; ++z)
    for (int y = 0; y < 21; ++y)
      for (int x = 0; x < 21; ++x)
        if (twk::roiBit(skeleton.get(), x, y, z, 0)) {
          EXPECT_LE(std::abs(x - 10), 1);
          EXPECT_LE(std::abs(y - 10), 1);
        }
  int parts = 0;
  FRAME** pieces = VA_RoiSplitConnectedComponents(skeleton.get(), 26, &parts, false);
  EXPECT_EQ(parts, 1);
  PR_FrameArrDelete(&pieces, parts);

  // A ball of radius 6 mm on 0.5 mm voxels: its ridge and medial axis lie at depth 6.
  const DIM3D ball{31, 31, 31, 1};
  FramePtr sphere(PR_FrameCreate(FRM_ROI, 1, ball, true));
  for (int z = 0; z < 31; ++z)
    for (int y = 0; y < 31; ++y)
      for (int x = 0; x < 31; ++x)
        if ((x - 15) * (x - 15) + (y - 15) * (y - 15) + (z - 15) * (z - 15) <= 144) twk::setRoiBit(sphere.get(), x, y, z, 0, true);
  const SPC half{0.5, 0.5, 0.5};
  for (bool blum : {false, true}) {
    SCOPED_TRACE(blum);
    double depth = 0;
    // Both medial-axis methods return the axis and its depth in millimetres; the depth must lie
    // within 0.6 mm of 6.
    FramePtr axis(blum ? VA_MAT3D_Blums(sphere.get(), &half, 1.0, &depth, false) : VA_RoiMAT(sphere.get(), &half, 1.0, &depth, false));
    ASSERT_TRUE(axis.get());
    EXPECT_NEAR(depth, 6.0, 0.6);
  }
}

TEST_F(RoiAlgorithms, InterpolationCylindersAnd4DConversion) {
  // Squares drawn on slices 0 and 4 (sides 3 and 7): the morph fills 1..3 with growing squares.
  const DIM3D dims{12, 12, 5, 1};
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, dims, true));
  // Inclusive boxes: 3 × 3 = 9 voxels on slice 0 and 7 × 7 = 49 on slice 4.
  const RECT3D a{4, 4, 0, 6, 6, 0}, b{2, 2, 4, 8, 8, 4};
  VA_VolFillBox(roi.get(), 0, &a, true, 1.0);
  VA_VolFillBox(roi.get(), 0, &b, true, 1.0);
  FramePtr morphed(VA_VolClone(roi.get()));
  // Fills the empty slices between drawn ones in place; counts must never shrink from slice 0 to
  // slice 4.
  ASSERT_TRUE(VA_RoiIntersliceMorph(morphed.get(), false, false));
  int64_t counts[5];
  for (int z = 0; z < 5; ++z) VA_RoiNumVox(morphed.get(), 0, z, &counts[z]);
  EXPECT_EQ(counts[0], 9);
  EXPECT_EQ(counts[4], 49);
  EXPECT_EQ(counts[2], 25);  // half way: side 5
  for (int z = 0; z < 4; ++z) EXPECT_LE(counts[z], counts[z + 1]);
  // The arc variant follows the centroids: a square moved from x 2..4 to x 7..9 passes through the middle.
  FramePtr shifted(PR_FrameCreate(FRM_ROI, 1, dims, true));
  // Squares of 3 × 3 voxels at x 2..4 on slice 0 and x 7..9 on slice 4.
  const RECT3D c{2, 4, 0, 4, 6, 0}, d{7, 4, 4, 9, 6, 4};
  VA_VolFillBox(shifted.get(), 0, &c, true, 1.0);
  VA_VolFillBox(shifted.get(), 0, &d, true, 1.0);
  FramePtr arc(VA_RoiIntesliceArcMorph(shifted.get(), true, false));
  ASSERT_TRUE(arc.get());
  DPOINT3D centre;
  FramePtr middle(VA_VolClone(arc.get()));
  const RECT3D keep{0, 0, 2, 11, 11, 2};
  VA_VolFillBox(middle.get(), 0, &keep, false, 0.0);
  // Slice 2 of the arc morph should centre halfway between the two centroids, (3 + 8) / 2 = 5.5,
  // and hold about the 9 voxels of either square.
  ASSERT_TRUE(VA_RoiGetMassCenter(middle.get(), 0, &centre));
  EXPECT_NEAR(centre.x, 5.5, 0.6);
  int64_t mid = 0;
  VA_RoiNumVox(arc.get(), 0, 2, &mid);
  EXPECT_NEAR(double(mid), 9.0, 3.0);

  // Cylinders: union and intersection of the two squares in every slice.
  FramePtr uni(VA_VolClone(roi.get())), inter(VA_VolClone(roi.get()));
  // Mode 0 puts the union of all slices' contours into every slice, mode 1 their intersection: the
  // small square lies inside the large one, so each slice gets 49 or 9 voxels.
  ASSERT_TRUE(VA_FormCylinderFrom2Dcontours(uni.get(), 0, false));
  ASSERT_TRUE(VA_FormCylinderFrom2Dcontours(inter.get(), 1, false));
  int64_t nu = 0, ni = 0;
  VA_RoiNumVox(uni.get(), 0, -1, &nu);
  VA_RoiNumVox(inter.get(), 0, -1, &ni);
  EXPECT_EQ(nu, 49 * 5);
  EXPECT_EQ(ni, 9 * 5);

  const DIM3D dims4{12, 12, 5, 3};
  // The 3D ROI goes to time point 1 of a frame with the given dimensions: 9 + 49 = 58 voxels
  // there, the other time points empty.
  FramePtr four(VA_RoiConvert3Dto4D(roi.get(), 1, &dims4));
  ASSERT_TRUE(four.get());
  int64_t at[3];
  for (int t = 0; t < 3; ++t) VA_RoiNumVox(four.get(), t, -1, &at[t]);
  EXPECT_EQ(at[0], 0);
  EXPECT_EQ(at[1], 58);
  EXPECT_EQ(at[2], 0);
  const DIM3D wrong{12, 11, 5, 3};
  // Dimensions that differ from the ROI's grid are refused.
  EXPECT_FALSE(VA_RoiConvert3Dto4D(roi.get(), 1, &wrong));
}
// Reads whitespace-separated numbers and returns the one at index; a missing or short file leaves
// the last value read, or 0.
double readNumber(const std::string& name, int index = 0) {
  std::ifstream in(g_dir + "/" + name);
  double v = 0;
  for (int i = 0; i <= index; ++i) in >> v;
  return v;
}

// A 16-bit integer volume whose voxel i holds i, so every statistic has a closed form.
TEST_F(RoiAlgorithms, StatisticsOfAKnownRamp) {
  // 0..999 in a 10 x 10 x 10 integer volume: mean 499.5, population SD 288.675.
  FramePtr ramp(PR_FrameCreate(FRM_INT, 16, DIM3D{10, 10, 10, 1}, false));
  for (int i = 0; i < 1000; ++i) reinterpret_cast<uint16_t*>(ramp.get()->data)[i] = uint16_t(i);
  VA_ROIINFO info;
  // 100 bins over 0..999: each collects 10 consecutive values, so every count is 10 and the
  // entropy is ln 100.
  uint64_t* histogram = VA_VolCalcRoiInfo(false, ramp.get(), 0, nullptr, 0, 0, 999, true, VOID_VALUE, 100, &info);
  ASSERT_TRUE(histogram);
  EXPECT_DOUBLE_EQ(info.mean, 499.5);
  // Population SD of 0..999 is sqrt((1000² − 1) / 12) ≈ 288.6751.
  EXPECT_NEAR(info.stdev, 288.675, 5e-4);
  EXPECT_DOUBLE_EQ(info.median, 499.5);
  // Linear interpolation: 0.01 × 999 = 9.99.
  EXPECT_DOUBLE_EQ(info.percentile[0], 9.99);  // numpy: percentile(0..999, 1)
  EXPECT_EQ(info.count, 1000u);
  EXPECT_NEAR(info.skewness, 0.0, 1e-12);
  // Excess kurtosis of a discrete uniform over n values is −6(n² + 1) / (5(n² − 1)); for n = 1000
  // that is −1.2000024, inside 1e-5.
  EXPECT_NEAR(info.kurtosis, -1.2, 1e-5);
  EXPECT_NEAR(info.entropy, std::log(100.0), 1e-12);
  for (int b = 0; b < 100; ++b) EXPECT_EQ(histogram[b], 10u);
  pf_free(&histogram);

  // A mask and a range: only the voxels inside both count when clipping.
  FramePtr mask(PR_FrameCreate(FRM_ROI, 1, DIM3D{10, 10, 10, 1}, true));
  const RECT3D half{0, 0, 0, 9, 9, 4};
  VA_VolFillBox(mask.get(), 0, &half, true, 1.0);
  // The mask covers slices 0..4, voxels 0..499; with clipping on only those within 100..299 count:
  // 200 voxels, mean (100 + 299) / 2 = 199.5.
  histogram = VA_VolCalcRoiInfo(false, ramp.get(), 0, mask.get(), 0, 100, 299, true, 10.0, 0, &info);
  ASSERT_TRUE(histogram);
  EXPECT_EQ(info.count, 200u);
  EXPECT_DOUBLE_EQ(info.mean, 199.5);
  pf_free(&histogram);
  double lo = 0, hi = 0;
  ASSERT_TRUE(VA_VolRangePercent(ramp.get(), 0, 0, 100, &lo, &hi));
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 999.0);
  double width = VOID_VALUE;
  int bins = 0;
  // With no width (VOID_VALUE) and a count of 0 nothing can be derived, and the call fails.
  EXPECT_FALSE(VA_CalcRangeBins(0, 10, &width, &bins));
  width = 3.0;
  // Width 3 over 0..10 needs 4 bins, since 3 bins reach only 9.
  ASSERT_TRUE(VA_CalcRangeBins(0, 10, &width, &bins));
  EXPECT_EQ(bins, 4);
  // A completed pair stays as it is (the width the user gave is not re-derived from the count)
  // until the range no longer fits it; then the count is kept.
  ASSERT_TRUE(VA_CalcRangeBins(0, 10, &width, &bins));
  EXPECT_EQ(width, 3.0);
  EXPECT_EQ(bins, 4);
  // 4 bins of 3 cover only 12 of the range 0..20, so the count is kept and the width becomes 20 /
  // 4 = 5.
  ASSERT_TRUE(VA_CalcRangeBins(0, 20, &width, &bins));
  EXPECT_EQ(width, 5.0);
  EXPECT_EQ(bins, 4);

  // Conversions: threshold, division, inversion and the clamped linear map.
  FramePtr band(VA_VolThreshold(ramp.get(), 0, 100, 199, false));
  int64_t n = 0;
  VA_RoiNumVox(band.get(), 0, -1, &n);
  EXPECT_EQ(n, 100);
  // (999 − 499.5) / 2 = 249.75.
  FramePtr divided(VA_VolSubAndDivide(FRM_REAL, ramp.get(), 499.5, 2.0, false));
  EXPECT_DOUBLE_EQ(reinterpret_cast<double*>(divided.get()->data)[999], 249.75);
  // A divisor of 1e-101 is refused.
  EXPECT_FALSE(VA_VolSubAndDivide(FRM_REAL, ramp.get(), 0, 1e-101, false));
  FramePtr inverted(VA_VolClone(ramp.get()));
  ASSERT_TRUE(VA_VolInvert(inverted.get(), false));
  // Voxel 0 becomes 999, which fits a map of v to minimum + maximum − v; the real-valued test
  // further on fits the same map.
  EXPECT_EQ(reinterpret_cast<uint16_t*>(inverted.get()->data)[0], 999);
  // The complement of an ROI of 11-voxel lines (padding bits in every line) holds exactly the
  // other voxels, twice inverted the original; a signal frame is refused.
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{11, 3, 2, 1}, true));
  // x 0, 3, 6 and 9: four voxels on one line.
  for (int x = 0; x < 11; x += 3) twk::setRoiBit(roi.get(), x, 1, 1, 0, true);
  FramePtr complement(VA_VolClone(roi.get()));
  ASSERT_TRUE(VA_RoiInvert(complement.get(), false));
  int64_t before = 0, after = 0;
  ASSERT_TRUE(VA_RoiNumVox(roi.get(), -1, -1, &before));
  ASSERT_TRUE(VA_RoiNumVox(complement.get(), -1, -1, &after));
  EXPECT_EQ(before, 4);
  EXPECT_EQ(after, 11 * 3 * 2 - 4);
  EXPECT_FALSE(twk::roiBit(complement.get(), 3, 1, 1, 0));
  EXPECT_TRUE(twk::roiBit(complement.get(), 4, 1, 1, 0));
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y) EXPECT_EQ(twk::frameLine(complement.get(), y, z, 0)[1] & 0x1F, 0) << "padding";
  ASSERT_TRUE(VA_RoiInvert(complement.get(), false));
  // Inverting twice restores every byte, padding included.
  EXPECT_EQ(std::memcmp(complement->data, roi->data, size_t(PR_FrameMemSize(roi.get()))), 0);
  // An integer signal frame is not an ROI and is refused.
  EXPECT_FALSE(VA_RoiInvert(ramp.get(), false));
  // The expectations fit value × 2 + 10 clamped to 50..900, applied only inside the mask: 0 gives
  // 10 and clamps to 50, 100 gives 210, 499 gives 1008 and clamps to 900, while voxel 500 lies
  // outside the mask and keeps 500.
  VA_LINCONV conversion{2.0, 10.0, 50.0, 900.0};
  FramePtr converted(VA_VolClone(ramp.get()));
  ASSERT_TRUE(VA_VolLinearConversionWithClamp(converted.get(), &conversion, mask.get(), false));
  const uint16_t* cv = reinterpret_cast<uint16_t*>(converted.get()->data);
  EXPECT_EQ(cv[0], 50);
  EXPECT_EQ(cv[100], 210);
  EXPECT_EQ(cv[499], 900);
  EXPECT_EQ(cv[500], 500);  // outside the mask
}

// The statistics of volumes of some ten thousand voxels, whole and masked (a width of 37: mask lines
// end inside a byte), against numpy: integer voxels, whole reals with negatives (the values a
// rescaled CT gives), and fractional reals with voids and NaN (left out).
TEST_F(RoiAlgorithms, StatisticsOfMaskedVolumesMatchNumpy) {
  DIM3D dims;
  const std::vector<double> blobs = loadArray("blobs.npy", &dims);
  FramePtr mask(roiFromArray(blobs, dims));
  // One value per blob mask entry, 26640 in all.
  const size_t n = blobs.size();
  std::mt19937 rng(17);
  std::normal_distribution<double> noise(0, 1);
  enum Kind { Integer, WholeReal, FractionalReal };
  for (const Kind kind : {Integer, WholeReal, FractionalReal})
    for (const bool masked : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << (masked ? " masked" : " whole volume"));
      std::vector<double> values(n);
      for (size_t i = 0; i < n; ++i) {
        // SD 300 around 200 inside the blobs and −400 outside: a two-peaked distribution with
        // negatives.
        const double v = 300 * noise(rng) + (blobs[i] ? 200 : -400);
        // Integer values are shifted by 1024 and clamped to 0..4095 so they fit in 16 bits.
        values[i] = kind == Integer ? std::clamp(std::round(v + 1024), 0.0, 4095.0)
                    : kind == WholeReal ? std::round(v)
                                        : v;
      }
      // Two void voxels and a NaN, which the Python side drops with its v != 1e60 and isnan
      // filter.
      if (kind == FractionalReal) values[5] = VOID_VALUE, values[700] = VOID_VALUE, values[9001] = std::nan("");
      FramePtr frame;
      if (kind == Integer) {
        // The values are already whole and within 0..4095, so the conversion to uint16 is exact.
        std::vector<uint16_t> stored(values.begin(), values.end());
        frame.reset(VA_CreateVol(stored.data(), 16, dims.w, dims.h, dims.d, 1));
      } else {
        frame.reset(VA_CreateVol(values.data(), 64, dims.w, dims.h, dims.d, 1));
      }
      // Raw doubles, read back by np.fromfile in the same order as the mask's ravel.
      std::ofstream(g_dir + "/values.raw", std::ios::binary)
          .write(reinterpret_cast<const char*>(values.data()), std::streamsize(n * sizeof(double)));
      ASSERT_TRUE(runPython(std::string(masked ? "m = np.load('blobs.npy').ravel() != 0\n" : "m = None\n") + R"(
v = np.fromfile('values.raw', np.float64)
if m is not None:
    v = v[m]
v = v[(v != 1e60) & ~np.isnan(v)]
d = v - v.mean()
m2, m3, m4 = (d ** 2).mean(), (d ** 3).mean(), (d ** 4).mean()
p = np.percentile(v, [1, 5, 10, 25, 50, 75, 90, 95, 99])
out = [v.size, v.mean(), np.sqrt(m2), m3 / m2 ** 1.5, m4 / m2 ** 2 - 3, v.min(), v.max(), np.median(v)] + list(p)
open('stats.txt', 'w').write(' '.join(repr(float(x)) for x in out))
)"));
      VA_ROIINFO info;
      ASSERT_TRUE(VA_VolCalcRoiInfoCutPct(frame.get(), 0, masked ? mask.get() : nullptr, 0, 0, 0, &info, false));
      const double got[] = {double(info.count), info.mean,    info.stdev,  info.skewness, info.kurtosis, info.minimum,
                            info.maximum,       info.median};
      // The first eight numbers are count, mean, SD, skewness, excess kurtosis, minimum, maximum
      // and median, each within a relative 1e-9 plus 1e-9 near zero.
      for (int k = 0; k < 8; ++k) EXPECT_NEAR(got[k], readNumber("stats.txt", k), 1e-9 * (1 + std::fabs(got[k]))) << k;
      // Percentiles 1, 5, 10, 25, 50, 75, 90, 95 and 99 follow at offsets 8..16.
      for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(info.percentile[k], readNumber("stats.txt", 8 + k), 1e-9 * (1 + std::fabs(info.percentile[k]))) << k;
      double lo = 0, hi = 0;
      ASSERT_TRUE(VA_VolRangePercent(frame.get(), 0, 5, 95, &lo, &hi));
      // VA_VolRangePercent takes no mask, so its 5th and 95th percentiles (entries 9 and 15) are
      // compared only for the whole volume.
      if (!masked) {
        EXPECT_NEAR(lo, readNumber("stats.txt", 9), 1e-9 * (1 + std::fabs(lo)));
        EXPECT_NEAR(hi, readNumber("stats.txt", 15), 1e-9 * (1 + std::fabs(hi)));
      }
    }
}

// NaN, the infinities and the void value are undefined voxels: the statistics, the histogram, the
// range and the void count of an ROI over them are those of the defined voxels, with and without
// a mask, and the value conversions leave the undefined voxels as they were.
TEST_F(RoiAlgorithms, StatisticsLeaveUndefinedVoxelsOut) {
  const double nan = std::nan(""), inf = HUGE_VAL;
  const double undefined[4] = {nan, inf, -inf, VOID_VALUE};
  FramePtr ramp(PR_FrameCreate(FRM_REAL, 64, DIM3D{10, 10, 10, 1}, false));
  auto* v = reinterpret_cast<double*>(ramp.get()->data);
  // Every 7th voxel is undefined, cycling NaN, +inf, −inf and void; the rest hold 0.5 × i, so
  // voxel 7 is +inf, 14 is −inf and 21 is void.
  for (int i = 0; i < 1000; ++i) v[i] = i % 7 == 0 ? undefined[(i / 7) % 4] : 0.5 * i;
  FramePtr mask(PR_FrameCreate(FRM_ROI, 1, DIM3D{10, 10, 10, 1}, true));
  const RECT3D half{0, 0, 0, 9, 9, 4};
  VA_VolFillBox(mask.get(), 0, &half, true, 1.0);
  for (const bool masked : {false, true}) {
    SCOPED_TRACE(masked);
    std::vector<double> defined;
    int64_t voids = 0;
    // The mask covers slices 0..4, voxels 0..499 in raster order.
    for (int i = 0; i < (masked ? 500 : 1000); ++i) {
      if (i % 7 == 0) ++voids;
      else defined.push_back(0.5 * i);
    }
    double mean = 0;
    for (double d : defined) mean += d;
    mean /= double(defined.size());
    VA_ROIINFO info;
    // The range 0..500 covers every defined value, up to 499.5, so the 50 bins must hold all of
    // them.
    uint64_t* histogram = VA_VolCalcRoiInfo(false, ramp.get(), 0, masked ? mask.get() : nullptr, 0, 0, 500, false,
                                            VOID_VALUE, 50, &info);
    ASSERT_TRUE(histogram);
    EXPECT_EQ(info.count, defined.size());
    EXPECT_DOUBLE_EQ(info.mean, mean);
    EXPECT_EQ(info.minimum, defined.front());
    EXPECT_EQ(info.maximum, defined.back());
    uint64_t counted = 0;
    for (int b = 0; b < 50; ++b) counted += histogram[b];
    EXPECT_EQ(counted, defined.size());
    pf_free(&histogram);
    double lo = 0, hi = 0;
    ASSERT_TRUE(VA_VolMinMax(ramp.get(), 0, masked ? mask.get() : nullptr, &lo, &hi));
    EXPECT_EQ(lo, defined.front());
    EXPECT_EQ(hi, defined.back());
    if (masked) {
      EXPECT_EQ(VA_VolCountVoidVoxels(ramp.get(), mask.get()), voids);
    }
  }
  double lo = 0, hi = 0;
  // Voxel 0 is undefined, so the smallest defined value is 0.5; voxel 999 is defined at 499.5.
  ASSERT_TRUE(VA_VolRangePercent(ramp.get(), 0, 0, 100, &lo, &hi));
  EXPECT_EQ(lo, 0.5);
  EXPECT_EQ(hi, 499.5);
  FramePtr inverted(VA_VolClone(ramp.get()));
  ASSERT_TRUE(VA_VolInvert(inverted.get(), false));
  const auto* w = reinterpret_cast<const double*>(inverted.get()->data);
  // Voxel 1, 0.5, maps to 499.5, while each undefined voxel keeps its value.
  EXPECT_EQ(w[1], 499.5);
  EXPECT_TRUE(std::isnan(w[0]));
  EXPECT_EQ(w[7], inf);
  EXPECT_EQ(w[14], -inf);
  EXPECT_EQ(w[21], VOID_VALUE);
}

// 6000 values near 100 and 4000 near 200, rounded and clipped to 0..400.
TEST_F(RoiAlgorithms, HistogramSplitsMatchOtsuAndAGaussianMixture) {
  DIM3D dims;
  const std::vector<double> two = loadArray("two.npy", &dims);
  FramePtr volume(VA_CreateVol(two.data(), 64, dims.w, dims.h, dims.d, 1));
  double lo = 0, hi = 0;
  ASSERT_TRUE(VA_VolRangePercent(volume.get(), 0, 0, 100, &lo, &hi));
  VA_ROIINFO info;
  uint64_t* histogram = VA_VolCalcRoiInfo(false, volume.get(), 0, nullptr, 0, lo, hi, true, VOID_VALUE, 100, &info);
  ASSERT_TRUE(histogram);
  // Width of one of 100 bins over lo..hi; a cut index k maps to lo + k × step.
  const double step = (hi - lo) / 100;
  double residual = 0, peak = 0, mass = 0;
  // The cuts hold segments + 1 bin indices from 0 to the bin count; cuts[1] is the first bin of
  // the upper class.
  int* cuts = VA_SegHist(histogram, 100, VA_HISTSEG_OTSU, 2, nullptr, nullptr, &residual, &peak, &mass, false);
  ASSERT_TRUE(cuts);
  const double otsu = lo + cuts[1] * step;
  // Two populations at 100 and 200 with similar spread split near 150.
  EXPECT_NEAR(otsu, 150.0, 3.0);
  // scikit-image's threshold is a bin centre; ours is the first bin of the upper class.
  EXPECT_NEAR(otsu, readNumber("otsu.txt"), step);
  EXPECT_EQ(cuts[0], 0);
  EXPECT_EQ(cuts[2], 100);
  pf_free(&cuts);

  double* models = nullptr;
  // The Gaussian mixture also returns its model parameters through models, which the caller frees.
  cuts = VA_SegHist(histogram, 100, VA_HISTSEG_GMM, 2, nullptr, &models, &residual, &peak, &mass, false);
  ASSERT_TRUE(cuts && models);
  // gmm.txt's third number is where scikit-learn's prediction changes class between the two means.
  EXPECT_NEAR(lo + cuts[1] * step, readNumber("gmm.txt", 2), 1.5 * step);
  // mass is expected near 4000 / 6000, the sizes of the two generated populations.
  EXPECT_NEAR(mass, 4000.0 / 6000.0, 0.05);
  pf_free(&cuts);
  pf_free(&models);

  VA_BIMODALSPLIT record;
  for (int method : {VA_HISTSEG_BIGAUSS, VA_HISTSEG_BILAPLACE}) {
    SCOPED_TRACE(method);
    cuts = VA_SegHist(histogram, 100, method, 2, &record, &models, &residual, &peak, &mass, false);
    ASSERT_TRUE(cuts && models);
    EXPECT_NEAR(lo + cuts[1] * step, 150.0, 12.0);
    // The peak ratio must fall within the bounds the record holds by default.
    EXPECT_GE(peak, record.peakRatioLow);
    EXPECT_LE(peak, record.peakRatioHigh);
    pf_free(&cuts);
    pf_free(&models);
  }
  // These fits of two components refuse a request for three classes.
  EXPECT_FALSE(VA_SegHist(histogram, 100, VA_HISTSEG_BIGAUSS, 3, &record, nullptr, nullptr, nullptr, nullptr, false));
  pf_free(&histogram);
}
// Otsu's thresholds for three to five classes against the search over every combination of
// thresholds in increasing order (the first of equal maxima kept), on random histograms with empty
// bins among them; and ten classes of a thousand bins, which that search could never finish, at
// once and in order.
TEST_F(RoiAlgorithms, OtsuOfManyClassesFindsTheBestThresholdsAtOnce) {
  std::mt19937 rng(7);
  const int bins = 14;
  // Between-class criterion up to constants: over each class, (Σ h × (b + 0.5))² / Σ h, with bin
  // centres at b + 0.5; an empty class adds nothing.
  auto criterion = [&](const std::vector<uint64_t>& h, const std::vector<int>& cuts) {
    double sum = 0;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
      double w = 0, sx = 0;
      for (int b = cuts[k]; b < cuts[k + 1]; ++b) w += double(h[size_t(b)]), sx += double(h[size_t(b)]) * (b + 0.5);
      if (w > 0) sum += sx * sx / w;
    }
    return sum;
  };
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<uint64_t> h(bins);
    // About a third of the bins are empty, so classes without mass occur.
    for (auto& c : h) c = rng() % 3 == 0 ? 0 : rng() % 500;
    const int segments = 3 + trial % 3;
    SCOPED_TRACE(::testing::Message() << "trial " << trial << ", " << segments << " classes");
    // Every cut vector 0 < c1 < ... < c(segments-1) < bins, in increasing order.
    std::vector<int> expected, cuts(size_t(segments) + 1);
    double top = -1;
    // Recursively sets cuts[k] for k = 1..segments − 1 in increasing order; with 14 bins and 5
    // classes the last free cut goes at most to 13.
    std::function<void(int, int)> each = [&](int k, int from) {
      if (k == segments) {
        const double value = criterion(h, cuts);
        // A later combination wins only by a relative 1e-12, so equal maxima keep the first in
        // lexicographic order, which VA_SegHist must also return.
        if (value > top * (1 + 1e-12)) top = value, expected = cuts;
        return;
      }
      // The upper bound bins − (segments − k) leaves at least one bin for each later class.
      for (int c = from; c <= bins - (segments - k); ++c) {
        cuts[size_t(k)] = c;
        each(k + 1, c + 1);
      }
    };
    cuts[0] = 0;
    cuts[size_t(segments)] = bins;
    each(1, 1);
    int* found = VA_SegHist(h.data(), bins, VA_HISTSEG_OTSU, segments, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    ASSERT_TRUE(found);
    EXPECT_EQ(std::vector<int>(found, found + segments + 1), expected);
    pf_free(&found);
  }
  std::vector<uint64_t> wide(1000);
  // A slow sine between about 100 and 1900 counts per bin; the result must be 11 strictly
  // increasing cuts ending at 1000.
  for (size_t b = 0; b < wide.size(); ++b) wide[b] = 1000 + uint64_t(900 * std::sin(double(b) / 37));
  int* found = VA_SegHist(wide.data(), 1000, VA_HISTSEG_OTSU, 10, nullptr, nullptr, nullptr, nullptr, nullptr, false);
  ASSERT_TRUE(found);
  for (int k = 0; k < 10; ++k) EXPECT_LT(found[k], found[k + 1]);
  EXPECT_EQ(found[10], 1000);
  pf_free(&found);
}

TEST_F(RoiAlgorithms, RingProfilesFollowTheDepthFromTheSurface) {
  // A 7^3 cube in a 9^3 volume whose voxels hold their depth in voxels (1 on the surface shell,
  // 4 at the centre): ring k holds exactly the voxels of value k + 1.
  const DIM3D dims{9, 9, 9, 1};
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, dims, true)), volume(PR_FrameCreate(FRM_REAL, 64, dims, true));
  for (int z = 1; z <= 7; ++z)
    for (int y = 1; y <= 7; ++y)
      for (int x = 1; x <= 7; ++x) {
        twk::setRoiBit(roi.get(), x, y, z, 0, true);
        // Depth counted from outside: 1 on the cube's outer shell, 4 at (4, 4, 4).
        const int depth = std::min({x, y, z, 8 - x, 8 - y, 8 - z});
        twk::setVoxelValue(volume.get(), x, y, z, 0, double(depth) + (x % 2) * 0.5);
      }
  double *mean = nullptr, *sd = nullptr, *median = nullptr;
  int rings = 0;
  // The fourth argument 1 peels the 7-voxel cube into four rings; outputs passed as nullptr are
  // not requested, and 0 for that argument is refused at the end.
  ASSERT_TRUE(VA_RoiGetPeelProfile(volume.get(), 0, roi.get(), 1, &mean, &sd, nullptr, nullptr, &median, &rings, false));
  ASSERT_EQ(rings, 4);
  // The centre voxel's x is even, so it holds exactly 4 and has no spread.
  EXPECT_NEAR(mean[3], 4.0, 1e-12);  // the centre voxel, x = 4
  EXPECT_EQ(sd[3], 0.0);
  // The surface shell: 218 voxels, odd x among them 0.5 higher.
  int odd = 0, all = 0;
  for (int z = 1; z <= 7; ++z)
    for (int y = 1; y <= 7; ++y)
      for (int x = 1; x <= 7; ++x)
        if (std::min({x, y, z, 8 - x, 8 - y, 8 - z}) == 1) {
          ++all;
          odd += x % 2;
        }
  // 218 = 7³ − 5³ shell voxels; odd x: faces x 1 and 7 give 49 each, x 3 and 5 give 24 each, 146
  // in all, so p = 146 / 218 ≈ 0.67 and the median is the higher value, 1.5.
  const double p = double(odd) / all;
  EXPECT_NEAR(mean[0], 1.0 + 0.5 * p, 1e-12);
  // Population SD of a two-valued set with step 0.5 and share p.
  EXPECT_NEAR(sd[0], 0.5 * std::sqrt(p * (1 - p)), 1e-12);
  EXPECT_EQ(median[0], 1.5);
  pf_free(&mean);
  pf_free(&sd);
  pf_free(&median);
  EXPECT_FALSE(VA_RoiGetPeelProfile(volume.get(), 0, roi.get(), 0, &mean, nullptr, nullptr, nullptr, nullptr, &rings, false));
}
TEST_F(RoiAlgorithms, JointHistogramMatchesNumpyHistogram2d) {
  DIM3D dims, rdims, hdims;
  const std::vector<double> a = loadArray("ja.npy", &dims), b = loadArray("jb.npy", &dims);
  FramePtr fa(VA_CreateVol(a.data(), 64, dims.w, dims.h, dims.d, 1));
  FramePtr fb(VA_CreateVol(b.data(), 64, dims.w, dims.h, dims.d, 1));
  FramePtr roi(roiFromArray(loadArray("jroi.npy", &rdims), rdims));
  // Two cases: 16 bins under the random ROI, and 7 bins over every voxel without a mask.
  for (const auto& [file, bins, mask] : {std::tuple{"joint.npy", 16, roi.get()}, std::tuple{"joint_all.npy", 7,
                                                                                        static_cast<FRAME*>(nullptr)}}) {
    SCOPED_TRACE(file);
    const std::vector<double> expected = loadArray(file, &hdims);
    // numpy's histogram2d indexes a first; the script transposes it, so rows follow b and columns
    // a, as the frame's y and x.
    FramePtr joint(VA_CalcJointHist(fa.get(), fb.get(), mask, bins, false));
    ASSERT_TRUE(joint.get());
    ASSERT_EQ(joint.get()->dim.w, bins);
    ASSERT_EQ(joint.get()->dim.h, bins);
    const double* h = reinterpret_cast<const double*>(joint.get()->data);
    // Counts must be exact.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(h[i], expected[i]) << i;
  }
  // 0, 1 and 4097 bins are refused.
  for (int bins : {0, 1, 4097}) EXPECT_FALSE(VA_CalcJointHist(fa.get(), fb.get(), nullptr, bins, false)) << bins;
  FramePtr empty(PR_FrameCreate(FRM_ROI, 1, dims, true));
  // An ROI without voxels leaves nothing to count and is refused.
  EXPECT_FALSE(VA_CalcJointHist(fa.get(), fb.get(), empty.get(), 8, false));
}

TEST_F(RoiAlgorithms, PrincipalComponentsMatchNumpySvdUpToSign) {
  DIM3D dims;
  std::vector<std::vector<double>> arrays;
  // guards owns the input frames, arrays keeps the data they were made from, and frames holds
  // plain pointers for VA_VolArrTo4D.
  std::vector<FramePtr> guards(4);
  std::vector<const FRAME*> frames;
  for (int t = 0; t < 4; ++t) {
    arrays.push_back(loadArray("pv" + std::to_string(t) + ".npy", &dims));
    guards[size_t(t)].reset(VA_CreateVol(arrays.back().data(), 64, dims.w, dims.h, dims.d, 1));
    frames.push_back(guards[size_t(t)].get());
  }
  // The four volumes become time points 0..3 of one frame.
  FramePtr stack(VA_VolArrTo4D(frames.data(), 4, false));
  ASSERT_TRUE(stack.get());
  ASSERT_EQ(stack.get()->dim.t, 4);
  // Two components come back as two time points, each holding the scores of every voxel.
  FramePtr pca(VA_Vol4DtoPCA(stack.get(), 2, false));
  ASSERT_TRUE(pca.get());
  ASSERT_EQ(pca.get()->dim.t, 2);
  for (int j = 0; j < 2; ++j) {
    SCOPED_TRACE(j);
    const std::vector<double> expected = loadArray("pc" + std::to_string(j) + ".npy", &dims);
    const double* got = reinterpret_cast<const double*>(twk::frameLine(pca.get(), 0, 0, j));
    // Components are fixed only up to sign; the first voxel's sign aligns them before every voxel
    // is compared within 1e-8.
    const double sign = got[0] * expected[0] < 0 ? -1.0 : 1.0;
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(sign * got[i], expected[i], 1e-8) << i;
  }
  // Zero components, and more than the four time points, are refused.
  for (int k : {0, 5}) EXPECT_FALSE(VA_Vol4DtoPCA(stack.get(), k, false)) << k;
}

TEST_F(RoiAlgorithms, UnclumpSplitsTouchingSpheresAsTheWatershedDoes) {
  DIM3D dims;
  FramePtr roi(roiFromArray(loadArray("spheres.npy", &dims), dims));
  const std::vector<double> reference = loadArray("unclumped.npy", &dims);
  const SPC spc{1.0, 1.0, 1.0};
  // Labels come back as uint32 per voxel, 0 outside the ROI.
  FramePtr labels(VA_RoiUnlump(roi.get(), &spc, 0.0, VOID_VALUE, false));
  ASSERT_TRUE(labels.get());
  // Two spheres and the small cube, numbered by size: the cube is label 3.
  const uint32_t* l = reinterpret_cast<const uint32_t*>(labels.get()->data);
  const int64_t n = int64_t(reference.size());
  // Exactly three labels: the two touching spheres split apart, and the separate cube.
  EXPECT_EQ(*std::max_element(l, l + n), 3u);
  for (uint32_t label = 1; label <= 3; ++label) {
    // The reference part that overlaps this label most, and their DICE.
    std::vector<int64_t> overlap(8, 0);
    int64_t ours = 0;
    for (int64_t i = 0; i < n; ++i)
      if (l[i] == label) {
        ++ours;
        ++overlap[size_t(reference[size_t(i)])];
      }
    // Starts at index 1 so the background is never chosen as the match.
    const size_t best = size_t(std::max_element(overlap.begin() + 1, overlap.end()) - overlap.begin());
    const int64_t theirs = std::count(reference.begin(), reference.end(), double(best));
    // DICE between our label and the reference part it overlaps most: 2 × overlap / (ours +
    // theirs).
    EXPECT_GE(2.0 * double(overlap[best]) / double(ours + theirs), 0.95) << label;
  }
  // Peeled markers: the spheres' cores deeper than 5 mm are two markers; the cube keeps its own.
  FramePtr peeled(VA_RoiUnlump(roi.get(), &spc, 5.0, VOID_VALUE, false));
  ASSERT_TRUE(peeled.get());
  const uint32_t* p = reinterpret_cast<const uint32_t*>(peeled.get()->data);
  EXPECT_EQ(*std::max_element(p, p + n), 3u);
  FramePtr empty(PR_FrameCreate(FRM_ROI, 1, dims, true));
  // An empty ROI and a negative peel are refused.
  EXPECT_FALSE(VA_RoiUnlump(empty.get(), &spc, 0.0, VOID_VALUE, false));
  EXPECT_FALSE(VA_RoiUnlump(roi.get(), &spc, -1.0, VOID_VALUE, false));
}

// Run labelling reads its lines 64 voxels a word: runs that start or end at a word's or byte's
// edge, cross words, fill a whole line or stop at a line width that is no multiple of 8 or 64 must
// give the components a voxel-by-voxel flood fill finds (numbered in raster order, as scipy does),
// for the set voxels and for the clear ones (which is how holes are found).
TEST(RunLabelling, MatchesAFloodFillAtWordAndByteEdges) {
  struct Case {
    int w, h, d;
    double fill;
  };
  // Widths 1, 7, 8, 63, 64, 65, 70, 129, 130 and 200 put line ends at and beside byte and 64-bit
  // word edges; fill 1.0 gives whole lines, 0.0 empty ones.
  const Case cases[] = {{1, 5, 4, 0.5}, {7, 6, 3, 0.6}, {8, 4, 4, 0.5}, {63, 5, 3, 0.55}, {64, 5, 3, 0.6},
                        {65, 4, 4, 0.5}, {130, 3, 3, 0.7}, {200, 4, 2, 0.9}, {129, 3, 3, 1.0}, {70, 3, 2, 0.0}};
  std::mt19937 rng(7);
  for (const Case& c : cases)
    for (int connectivity : {6, 18, 26})
      for (bool invert : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "x" << c.d << " fill " << c.fill << " connectivity "
                                          << connectivity << (invert ? " clear voxels" : ""));
        const int64_t n = int64_t(c.w) * c.h * c.d;
        std::vector<uint8_t> mask(static_cast<size_t>(n));
        // Long runs as well as single voxels: each line is a random walk of on and off stretches.
        for (int64_t line = 0; line < int64_t(c.h) * c.d; ++line) {
          // At each voxel a switch happens with probability 0.15 to a fresh draw, so runs mix long
          // stretches with single voxels.
          bool on = std::bernoulli_distribution(c.fill)(rng);
          for (int x = 0; x < c.w; ++x) {
            if (std::bernoulli_distribution(0.15)(rng)) on = std::bernoulli_distribution(c.fill)(rng);
            mask[size_t(line * c.w + x)] = on;
          }
        }
        FramePtr roi(VA_CreateVol(mask.data(), 1, c.w, c.h, c.d, 1));
        ASSERT_TRUE(roi.get());
        twk::cc::RunLabels labels;
        // invert true labels the clear voxels instead of the set ones.
        ASSERT_TRUE(twk::cc::labelRoi(roi.get(), 0, connectivity, false, invert, &labels));
        // The runs' labels laid out per voxel (-1: not labelled).
        std::vector<int64_t> got(size_t(n), -1);
        // lineStart holds, for each line in z-then-y order, the index of its first run plus one
        // final entry; runs from lineStart[line] up to lineStart[line + 1] belong to that line,
        // each covering x0..x1 inclusive.
        for (int64_t line = 0; line < int64_t(c.h) * c.d; ++line)
          for (int64_t r = labels.lineStart[size_t(line)]; r < labels.lineStart[size_t(line) + 1]; ++r)
            for (int x = labels.runs[size_t(r)].x0; x <= labels.runs[size_t(r)].x1; ++x)
              got[size_t(line * c.w + x)] = labels.label[size_t(r)];
        // Flood fill in raster order.
        std::vector<int64_t> want(size_t(n), -1);
        std::vector<int64_t> sizes;
        int64_t count = 0;
        for (int64_t start = 0; start < n; ++start) {
          // Starts only on voxels of the labelled kind (set, or clear when inverted) not yet
          // reached; scanning in raster order numbers components as scipy does.
          if (bool(mask[size_t(start)]) == invert || want[size_t(start)] >= 0) continue;
          std::vector<int64_t> stack{start};
          want[size_t(start)] = count;
          int64_t size = 0;
          while (!stack.empty()) {
            const int64_t i = stack.back();
            stack.pop_back();
            ++size;
            // Raster index back to coordinates: i = (z × h + y) × w + x.
            const int x = int(i % c.w), y = int(i / c.w % c.h), z = int(i / (int64_t(c.w) * c.h));
            for (int dz = -1; dz <= 1; ++dz)
              for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                  // The sum of absolute offsets picks the neighbourhood: 1 gives the 6 faces, up
                  // to 2 adds edges for 18, up to 3 adds corners for 26.
                  const int away = std::abs(dx) + std::abs(dy) + std::abs(dz);
                  if (away == 0 || (connectivity == 6 && away > 1) || (connectivity == 18 && away > 2)) continue;
                  const int nx = x + dx, ny = y + dy, nz = z + dz;
                  if (nx < 0 || ny < 0 || nz < 0 || nx >= c.w || ny >= c.h || nz >= c.d) continue;
                  const int64_t j = (int64_t(nz) * c.h + ny) * c.w + nx;
                  if (bool(mask[size_t(j)]) == invert || want[size_t(j)] >= 0) continue;
                  want[size_t(j)] = count;
                  stack.push_back(j);
                }
          }
          sizes.push_back(size);
          ++count;
        }
        EXPECT_EQ(labels.count, count);
        EXPECT_EQ(got, want);
        // Component sizes must match as well, in label order.
        EXPECT_EQ(std::vector<int64_t>(labels.size.begin(), labels.size.end()), sizes);
      }
}

TEST(MultiLayer, ProbabilityAtlasAndTemplateSharpening) {
  const double p1[] = {0.2, 0.7, 0.0, 0.5}, p2[] = {0.6, 0.1, 0.0, 0.5};
  FramePtr m1(VA_CreateVol(p1, 64, 4, 1, 1, 1)), m2(VA_CreateVol(p2, 64, 4, 1, 1, 1));
  const FRAME* maps[] = {m1.get(), m2.get()};
  // Each voxel gets the 1-based index of its most probable map, 0 where every map is 0, the first
  // map on a tie: 0.2/0.6 gives 2, 0.7/0.1 gives 1, 0/0 gives 0, 0.5/0.5 gives 1.
  FramePtr atlas(VA_CombineProbabMapsIntoAtlas(maps, 2, false));
  ASSERT_TRUE(atlas.get());
  const uint32_t* a = reinterpret_cast<const uint32_t*>(atlas.get()->data);
  EXPECT_EQ(std::vector<uint32_t>(a, a + 4), (std::vector<uint32_t>{2, 1, 0, 1}));  // ties: the first
  const double t[] = {10, 20, 5, 40};
  FramePtr templ(VA_CreateVol(t, 64, 4, 1, 1, 1));
  // The expectations fit each labelled voxel taking the template's mean over its label: the two
  // label-1 voxels hold 20 and 40 and both become 30, label 2's single voxel keeps 10, the
  // unlabelled voxel keeps 5.
  FramePtr sharp(VA_SharpenTemplateUsingAtlas(templ.get(), atlas.get(), false));
  ASSERT_TRUE(sharp.get());
  const double* s = reinterpret_cast<const double*>(sharp.get()->data);
  EXPECT_EQ(std::vector<double>(s, s + 4), (std::vector<double>{10, 30, 5, 30}));
  FramePtr other(PR_FrameCreate(FRM_REAL, 64, DIM3D{3, 1, 1, 1}, true));
  const FRAME* mismatched[] = {m1.get(), other.get()};
  // A map of 3 voxels beside one of 4 is refused, as is a template whose size differs from the
  // atlas's.
  EXPECT_FALSE(VA_CombineProbabMapsIntoAtlas(mismatched, 2, false));
  EXPECT_FALSE(VA_SharpenTemplateUsingAtlas(templ.get(), other.get(), false));
}
}  // namespace

// A Gaussian-blurred ball: the closed-form blur of a ball of radius r (mm) by sigma (mm) at distance
// d from its centre, as the share of the ball's contrast.
double blurredBall(double d, double r, double sigma) {
  // The erf term and the exponential term together give the blurred ball's share of contrast; the
  // exponential term divides by d, so it is left out within 1e-9 of the centre.
  const double s2 = sigma * std::sqrt(2.0);
  double v = 0.5 * (std::erf((r - d) / s2) + std::erf((r + d) / s2));
  if (d > 1e-9)
    v -= sigma / (d * std::sqrt(2 * M_PI)) *
         (std::exp(-(r - d) * (r - d) / (2 * sigma * sigma)) - std::exp(-(r + d) * (r + d) / (2 * sigma * sigma)));
  return v;
}

TEST(NoduleVolume, BlurredSphereVolumeWithinFivePercentAndAVesselLeftOut) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const SPC spacing{0.7, 0.7, 1.25};
  const DIM3D dims{48, 40, 24, 1};
  // The true volume is 4/3 × π × 5³ ≈ 523.6 mm³.
  const double radius = 5.0, sigma = 1.0, truth = 4.0 / 3.0 * M_PI * radius * radius * radius;
  // Default parameters: the phantom's background and solid attenuations come from this struct.
  const VA_VOLNODEPARM parms;
  FramePtr vol(PR_FrameCreate(FRM_REAL, 64, dims, true));
  // Centre in millimetres at voxel (16, 20, 12).
  const double cx = 16 * 0.7, cy = 20 * 0.7, cz = 12 * 1.25;
  for (int z = 0; z < dims.d; ++z)
    for (int y = 0; y < dims.h; ++y)
      for (int x = 0; x < dims.w; ++x) {
        const double dx = x * 0.7 - cx, dy = y * 0.7 - cy, dz = z * 1.25 - cz;
        double v = parms.background + (parms.solid - parms.background) *
                                          blurredBall(std::sqrt(dx * dx + dy * dy + dz * dz), radius, sigma);
        // A vessel column of 3 × 5 voxels at full solid attenuation through every slice, at x
        // 40..42.
        if (x >= 40 && x <= 42 && y >= 18 && y <= 22) v = parms.solid;  // a vessel through the slab
        twk::setVoxelValue(vol.get(), x, y, z, 0, v);
      }
  // A generous ROI around the nodule that reaches the vessel.
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, dims, true));
  // The box's x reaches 44, taking in the vessel; the nodule box ends at 32 and leaves it out.
  const RECT3D box{2, 4, 2, 44, 36, 21};
  VA_VolFillBox(roi.get(), 0, &box, true, 1.0);
  FramePtr noVessel(PR_FrameCreate(FRM_ROI, 1, dims, true));
  const RECT3D nodule{2, 4, 2, 32, 36, 21};
  VA_VolFillBox(noVessel.get(), 0, &nodule, true, 1.0);

  CString report, clipboard;
  ASSERT_TRUE(VA_VolNod_Basic(vol.get(), &dims, &spacing, noVessel.get(), &parms, nullptr, &report, &clipboard));
  // "Volume (mm3)" is 12 characters and the tab makes 13, so Mid starts at the number.
  const double basic = std::wcstod(report.Mid(report.Find(L"Volume (mm3)\t") + 13).GetString(), nullptr);
  EXPECT_NEAR(basic, 0.934 * truth, 0.02 * truth) << report.toUtf8();  // the clamps' known shortfall
  EXPECT_NE(report.Find(L"Nodule type\tsolid\n"), -1);
  // The clipboard starts with the header line of the report's columns.
  EXPECT_EQ(clipboard.Find(L"Volume (mm3)\tEquivalent diameter (mm)\tSolid component (mm3)\n"), 0);

  // With the vessel inside the ROI the basic sum takes it in; the DeltaR-matched one does not.
  ASSERT_TRUE(VA_VolNod_Basic(vol.get(), &dims, &spacing, roi.get(), &parms, nullptr, &report, nullptr));
  // With the vessel voxels summed in, the basic estimate exceeds 1.2 times the true volume.
  EXPECT_GT(std::wcstod(report.Mid(report.Find(L"Volume (mm3)\t") + 13).GetString(), nullptr), 1.2 * truth);
  ASSERT_TRUE(VA_VolNod_MatchDeltaR(vol.get(), &dims, &spacing, roi.get(), &parms, &report, &clipboard));
  const double matched = std::wcstod(report.Mid(report.Find(L"Volume (mm3)\t") + 13).GetString(), nullptr);
  // The DeltaR-matched estimate stays within 5% of the true volume despite the vessel in the ROI.
  EXPECT_NEAR(matched, truth, 0.05 * truth) << report.toUtf8();

  // Refusals: an empty ROI, attenuations not above the background, a 4D frame.
  FramePtr empty(PR_FrameCreate(FRM_ROI, 1, dims, true));
  EXPECT_FALSE(VA_VolNod_Basic(vol.get(), &dims, &spacing, empty.get(), &parms, nullptr, &report, &clipboard));
  EXPECT_EQ(script.lastMessage(), CString(L"VA_VolNod_Basic : No nodule voxels in the ROI"));
  VA_VOLNODEPARM bad = parms;
  // A solid attenuation of 200 is refused as not lying above the default background.
  bad.solid = 200;
  EXPECT_FALSE(VA_VolNod_MatchDeltaR(vol.get(), &dims, &spacing, roi.get(), &bad, &report, &clipboard));
  EXPECT_EQ(script.lastMessage(),
            CString(L"VA_VolNod_MatchDeltaR : Nodule attenuations must lie above the background attenuation"));
  FramePtr fourD(PR_FrameCreate(FRM_REAL, 64, DIM3D{48, 40, 24, 2}, true));
  // A frame of two time points is refused, with dims passed as null.
  EXPECT_FALSE(VA_VolNod_Basic(fourD.get(), nullptr, &spacing, roi.get(), &parms, nullptr, &report, &clipboard));
  EXPECT_EQ(script.lastMessage(), CString(L"VA_VolNod_Basic : Invalid volume or ROI"));
}

TEST(BodyMask, TheBodyWithItsLungsFilledWithoutTheTableAndPeeledOnTheTrueSpacing) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const DIM3D dims{40, 40, 6, 2};
  const SPC spacing{1.0, 1.0, 2.0};
  FramePtr vol(PR_FrameCreate(FRM_REAL, 64, dims, true));
  int64_t disc = 0, inner = 0;
  for (int z = 0; z < dims.d; ++z)
    for (int y = 0; y < dims.h; ++y)
      for (int x = 0; x < dims.w; ++x) {
        // The body is a disc of radius 12 around (20, 20); the lung is a disc of radius 4 around
        // (16, 20) left at 0 inside it.
        const int r2 = (x - 20) * (x - 20) + (y - 20) * (y - 20), lung = (x - 16) * (x - 16) + (y - 20) * (y - 20);
        double v = r2 <= 144 && lung > 16 ? 100.0 : 0.0;
        // The table, x 0..3, is apart from the disc, which starts at x 8.
        if (x <= 3 && y >= 10 && y <= 30) v = 100.0;  // the table beside the body
        // Only time point 1 holds the body; time point 0 stays 0 for the refusal at the end.
        for (int t = 0; t < dims.t; ++t) twk::setVoxelValue(vol.get(), x, y, z, t, t == 1 ? v : 0.0);
        // disc counts the full disc over 6 slices, lung included; inner counts the disc of radius
        // 10.
        disc += r2 <= 144;
        inner += r2 <= 100;
      }
  VA_BODYFORG parms;
  // Time point 1 is segmented, and the mask has a single time point.
  FramePtr mask(VA_DetectBodyForeground(&parms, vol.get(), &spacing, 1, true));
  ASSERT_TRUE(mask.get());
  EXPECT_EQ(mask.get()->dim.t, 1);
  int64_t n = 0;
  VA_RoiNumVox(mask.get(), 0, -1, &n);
  // The mask equals the full disc: the lung hole filled and the table dropped.
  EXPECT_EQ(n, disc);  // lungs filled, table left out
  EXPECT_FALSE(twk::roiBit(mask.get(), 1, 20, 2, 0));
  // The same body no farther than 9 mm from its axis; then peeled by 2 mm.
  parms.bodyRadius = 9.0;
  // A 9 mm body radius on 1 mm pixels keeps less than the disc of radius 10.
  FramePtr narrow(VA_DetectBodyForeground(&parms, vol.get(), &spacing, 1, true));
  VA_RoiNumVox(narrow.get(), 0, -1, &n);
  EXPECT_LT(n, inner);
  parms.bodyRadius = 200.0;
  // A negative peelGrow peels: 2 mm off radius 12 leaves about the radius 10 disc, within 6%.
  parms.peelGrow = -2.0;
  FramePtr peeled(VA_DetectBodyForeground(&parms, vol.get(), &spacing, 1, true));
  VA_RoiNumVox(peeled.get(), 0, -1, &n);
  EXPECT_NEAR(double(n), double(inner), 0.06 * double(inner));
  // Nothing above the threshold (an empty time point), a radius of 0.
  EXPECT_FALSE(VA_DetectBodyForeground(&parms, vol.get(), &spacing, 0, true));
  EXPECT_EQ(script.lastMessage(), CString(L"VA_DetectBodyForeground : No body voxel above the threshold"));
  parms.bodyRadius = 0;
  EXPECT_FALSE(VA_DetectBodyForeground(&parms, vol.get(), &spacing, 1, true));
  EXPECT_EQ(script.lastMessage(), CString(L"VA_DetectBodyForeground : Body radius should be positive"));
}

// The signal-weighted centre and short axis leave a voxel without a value out, whatever its kind:
// a 32-bit integer void (16777215), NaN, an infinity or the void value weighs nothing, so the shape
// is that of the ROI without that voxel. The integer void once weighed 16777215.
TEST(RoiShape, SignalWeightedCentreLeavesVoidVoxelsOut) {
  // Each kind supplies a frame type, bits per voxel and an undefined value of that type.
  for (const auto& c : twk::testing::undefinedVoxelKinds()) {
    SCOPED_TRACE(c.what);
    FramePtr signal(PR_FrameCreate(c.type, c.bpv, DIM3D{6, 5, 2, 1}, true));
    FramePtr all(PR_FrameCreate(FRM_ROI, 1, DIM3D{6, 5, 2, 1}, true));
    FramePtr withoutCorner(PR_FrameCreate(FRM_ROI, 1, DIM3D{6, 5, 2, 1}, true));
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
          const bool corner = x == 5 && y == 4 && z == 0;
          // Defined voxels hold 10 + x × y, so weights vary across the ROI; the corner (5, 4, 0)
          // holds the undefined value.
          twk::setVoxelValue(signal.get(), x, y, z, 0, corner ? c.value : 10.0 + x * y);
          twk::setRoiBit(all.get(), x, y, z, 0, true);
          twk::setRoiBit(withoutCorner.get(), x, y, z, 0, !corner);
        }
    DPOINT centre{}, expectedCentre{};
    double angle = 0, expectedAngle = 0;
    // Centre and angle over the full ROI must equal, exactly, those over the ROI without the
    // corner.
    ASSERT_TRUE(VA_RoiShapeMassCenterShortAxisSigWeighted(signal.get(), all.get(), 1.0, &centre, &angle));
    ASSERT_TRUE(VA_RoiShapeMassCenterShortAxisSigWeighted(signal.get(), withoutCorner.get(), 1.0, &expectedCentre,
                                                          &expectedAngle));
    EXPECT_DOUBLE_EQ(centre.x, expectedCentre.x);
    EXPECT_DOUBLE_EQ(centre.y, expectedCentre.y);
    EXPECT_DOUBLE_EQ(angle, expectedAngle);
  }
}
