// The image-derived input function on a nibabel tube phantom (idif_phantom.py: a curved artery and
// a parallel vein with Rician noise), the landmark cone against a numpy reference, and every
// refusal of both, which leaves the set exactly as it was (layer identity and voxel bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "DocTestKit.h"
#include "DocumentFile.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "DynExp.h"
#include "IdifPresets.h"
#include "KineticModelHost.h"
#include "KineticSetup.h"
#include "AutofocusOperations.h"
#include "AutofocusPresets.h"
#include "LandmarkCone.h"
#include "LiverDualInput.h"
#include "OperationsTestKit.h"
#include "ParametricMaps.h"
#include "PfHolder.h"
#include "ScriptedUi.h"
#include "SegTestApp.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "VectorRois.h"
#include "VesselInputFunction.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"
#include "testdata/KidneyPhantom.h"
#include "ops/VolumeOps.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

using twk::optest::Documents;

namespace {

// Every layer's identity and voxel bytes.
struct Snapshot {
  std::vector<CDrawVol*> layers;
  std::vector<std::vector<uint8_t>> bytes;
  explicit Snapshot(const CDrawSet* set) {
    for (int i = 0; i < set->NumLayers(); ++i) {
      layers.push_back(set->GetLayer(i));
      const FRAME* f = set->GetLayerVol(i)->frame;
      const size_t n = size_t(f->lineBytes) * size_t(f->dim.h) * size_t(f->dim.d) * size_t(f->dim.t);
      bytes.emplace_back(f->data, f->data + n);
    }
  }
  bool operator==(const Snapshot& o) const { return layers == o.layers && bytes == o.bytes; }
};

std::vector<CString> layerNames(const CDrawSet* set) {
  std::vector<CString> names;
  for (int i = 0; i < set->NumLayers(); ++i) names.push_back(set->GetLayerVol(i)->name);
  return names;
}

CVol* readImage(const std::string& path) {
  VA_ImageReader reader(VA_ClassifyImagePath(CString::fromUtf8(path)));
  return reader.Load(nullptr, nullptr, nullptr, L"organ_dynamics_test", true);
}

// The numpy array of a float32 .npy (z, y, x) as doubles.
std::vector<double> readFloats(const std::string& path) {
  int ndim = 0;
  uint64_t shape[VA_NUMPY_MAXDIMS] = {};
  DTYPE type = DTYPE_UNKNOWN;
  twk::PfHolder<void> data;
  std::vector<double> out;
  if (!VA_NumpyLoad(CString::fromUtf8(path), &ndim, shape, &type, &data.p, false)) return out;
  uint64_t n = 1;
  for (int i = 0; i < ndim; ++i) n *= shape[i];
  const auto* f = static_cast<const float*>(data.get());
  out.assign(f, f + n);
  return out;
}

struct TubePhantom {
  std::string folder;
  RECT4D arterySeed, veinSeed;
  std::vector<double> artery, vein, curve;
};
TubePhantom* g_tube = nullptr;

bool makeTube(TubePhantom* p) {
  p->folder = twk::testing::testFolder("tube").string();
  const std::string command = std::string("/usr/bin/python3 ") + TWK_SOURCE_DIR +
                              "/app/segmentation/organs/tests/idif_phantom.py " + p->folder;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  RECT4D* boxes[2] = {&p->arterySeed, &p->veinSeed};
  int read = 0;
  for (RECT4D* b : boxes) read += std::fscanf(pipe, "%d %d %d %d %d %d", &b->x0, &b->y0, &b->z0, &b->x1, &b->y1, &b->z1);
  if (::pclose(pipe) != 0 || read != 12) return false;
  p->artery = readFloats(p->folder + "/artery.npy");
  p->vein = readFloats(p->folder + "/vein.npy");
  std::ifstream in(p->folder + "/artery_curve.txt");
  for (double v; in >> v;) p->curve.push_back(v);
  return p->artery.size() == 48u * 48 * 24 && p->curve.size() == 60;
}

class OrganDynamics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    twk::segtest::app();
    TW_InitAutofocus4DDefaults();  // what start-up does
    g_tube = new TubePhantom;
    ASSERT_TRUE(makeTube(g_tube));
  }
  static void TearDownTestSuite() {
    delete g_tube;
    g_tube = nullptr;
  }

  // The phantom as a document with a seed box.
  CDrawDoc* openTube(Documents& docs, const RECT4D* seed) {
    CVol* vol = readImage(g_tube->folder + "/idif.nii");
    EXPECT_NE(vol, nullptr);
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
    if (seed) {
      EXPECT_TRUE(TW_CreateVectRoiFromRect(doc->GetActiveSet(), seed));
    }
    return doc;
  }
};

// The mask's voxels as indices.
std::vector<int64_t> insideOf(const FRAME* f) {
  std::vector<int64_t> out;
  for (int z = 0; z < f->dim.d; ++z)
    for (int y = 0; y < f->dim.h; ++y)
      for (int x = 0; x < f->dim.w; ++x)
        if (twk::roiBit(f, x, y, z, 0)) out.push_back((int64_t(z) * f->dim.h + y) * f->dim.w + x);
  return out;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= double(a.size());
  mb /= double(b.size());
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

TEST_F(OrganDynamics, InputFunctionFollowsTheArteryAndNotTheVein) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = openTube(docs, &g_tube->arterySeed);
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  VA_IDIFOMNIDIR record = g_IdifGeneral;
  record.maxLength = 200;  // the whole artery inside the field
  record.trackingMap = 1;
  ASSERT_TRUE(twk::dynorgan::GetIDIF_OmniDir(*set, view, &record, nullptr, true)) << ui.lastMessage().toUtf8();
  ASSERT_EQ(layerNames(set), (std::vector<CString>{set->GetLayerVol(0)->name, L"idif", L"Fitness map",
                                                   L"tracking info"}));
  EXPECT_TRUE(doc->IsModified());
  EXPECT_EQ(set->GetActive(), 0);
  EXPECT_EQ(set->GetLayer(2)->filter.scheme, 1);
  EXPECT_EQ(set->GetLayer(3)->filter.scheme, 1);

  const std::vector<int64_t> idif = insideOf(set->GetLayerVol(1)->frame);
  ASSERT_GT(idif.size(), 20u);
  double inArtery = 0, inVein = 0;
  int yMin = 1 << 30, yMax = -1;
  for (int64_t i : idif) {
    inArtery += g_tube->artery[size_t(i)] >= 0.5;
    inVein += g_tube->vein[size_t(i)] > 0;
    const int y = int((i / 48) % 48);
    yMin = std::min(yMin, y);
    yMax = std::max(yMax, y);
  }
  EXPECT_GE(inArtery / double(idif.size()), 0.90);
  EXPECT_LT(inVein / double(idif.size()), 0.02);
  // The artery crosses the field along y (48 rows).
  EXPECT_GE(double(yMax - yMin + 1) / 48.0, 0.80);

  // Its mean curve against the true arterial signal.
  const CVol* vol = set->GetLayerVol(0);
  std::vector<double> mean(60, 0.0);
  for (int t = 0; t < 60; ++t) {
    for (int64_t i : idif) mean[size_t(t)] += twk::voxelValue(vol->frame, i % 48, (i / 48) % 48, i / (48 * 48), t);
    mean[size_t(t)] /= double(idif.size());
  }
  EXPECT_GE(correlation(mean, g_tube->curve), 0.99);

  // The tracking map grows away from the seed's row: the mean step index of each row.
  const FRAME* tracking = set->GetLayerVol(3)->frame;
  std::vector<double> sum(48, 0.0), count(48, 0.0);
  for (int64_t i : idif) {
    const int x = int(i % 48), y = int((i / 48) % 48), z = int(i / (48 * 48));
    sum[size_t(y)] += twk::voxelValue(tracking, x, y, z, 0);
    count[size_t(y)] += 1;
  }
  int seedRow = -1;
  for (int y = 0; y < 48; ++y)
    if (count[size_t(y)] > 0 && (seedRow < 0 || sum[size_t(y)] / count[size_t(y)] < sum[size_t(seedRow)] / count[size_t(seedRow)]))
      seedRow = y;
  ASSERT_GE(seedRow, g_tube->arterySeed.y0);
  ASSERT_LT(seedRow, g_tube->arterySeed.y1);
  for (int dir : {-1, 1}) {
    double previous = 0;
    for (int y = seedRow; y >= 0 && y < 48; y += dir) {
      if (count[size_t(y)] == 0) continue;
      const double m = sum[size_t(y)] / count[size_t(y)];
      EXPECT_GE(m, previous - 0.5) << "row " << y;
      previous = m;
    }
  }
  double lo = 0, hi = 0;
  ASSERT_TRUE(VA_VolMinMax(tracking, 0, nullptr, &lo, &hi));
  EXPECT_DOUBLE_EQ(set->GetLayer(3)->filter.width, hi - lo);
  EXPECT_DOUBLE_EQ(set->GetLayer(3)->filter.level, (hi + lo) / 2);
}

// The phantom as real voxels with artery voxels undefined at one time point: NaN, +Inf and -Inf in
// turn, or the void value. Either way the tracking takes no undefined curve (none is the reference,
// none joins the vessel, each has fitness 0) and gives the same mask and fitness map.
TEST_F(OrganDynamics, InputFunctionTakesEveryUndefinedCurveAlike) {
  std::vector<std::vector<double>> fitnessMaps;
  std::vector<std::vector<int64_t>> masks;
  std::vector<int64_t> undefined;
  for (const bool asVoid : {false, true}) {
    SCOPED_TRACE(asVoid ? "void" : "NaN and infinite");
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CDrawDoc* doc = openTube(docs, &g_tube->arterySeed);
    CDrawSet* set = doc->GetActiveSet();
    CVol* vol = set->GetLayerVol(0);
    const DIM3D dims = vol->frame->dim;
    FramePtr real(PR_FrameCreate(FRM_REAL, 64, dims, false));
    ASSERT_TRUE(real);
    for (int t = 0; t < dims.t; ++t)
      for (int z = 0; z < dims.d; ++z)
        for (int y = 0; y < dims.h; ++y)
          for (int x = 0; x < dims.w; ++x) twk::setVoxelValue(real.get(), x, y, z, t, twk::voxelValue(vol->frame, x, y, z, t));
    const double kinds[3] = {std::nan(""), INFINITY, -INFINITY};
    undefined.clear();
    for (int64_t i = 0; i < int64_t(g_tube->artery.size()); ++i)
      if (g_tube->artery[size_t(i)] >= 0.5 && i % 5 == 0) {
        const double v = asVoid ? VOID_VALUE : kinds[undefined.size() % 3];
        twk::setVoxelValue(real.get(), int(i % 48), int(i / 48 % 48), int(i / (48 * 48)), 30, v);
        undefined.push_back(i);
      }
    ASSERT_GT(undefined.size(), 10u);
    FramePtr integer(vol->frame);
    vol->frame = real.release();
    VA_IDIFOMNIDIR record = g_IdifGeneral;
    record.maxLength = 200;
    ASSERT_TRUE(twk::dynorgan::GetIDIF_OmniDir(*set, Documents::viewOf(doc), &record, nullptr, true)) << ui.lastMessage().toUtf8();
    ASSERT_EQ(layerNames(set), (std::vector<CString>{vol->name, L"idif", L"Fitness map"}));
    masks.push_back(insideOf(set->GetLayerVol(1)->frame));
    EXPECT_GT(masks.back().size(), 20u);
    const FRAME* fitness = set->GetLayerVol(2)->frame;
    std::vector<double> map;
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x) map.push_back(twk::voxelValue(fitness, x, y, z, 0));
    for (const int64_t i : undefined) {
      EXPECT_EQ(map[size_t(i)], 0.0) << "voxel " << i;
      EXPECT_FALSE(std::binary_search(masks.back().begin(), masks.back().end(), i)) << "voxel " << i;
    }
    fitnessMaps.push_back(std::move(map));
  }
  EXPECT_EQ(masks[0], masks[1]);
  EXPECT_EQ(fitnessMaps[0], fitnessMaps[1]);
}

TEST_F(OrganDynamics, VenousPresetOnTheVeinReturnsTheVein) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = openTube(docs, &g_tube->veinSeed);
  CDrawSet* set = doc->GetActiveSet();
  VA_IDIFOMNIDIR record = g_IdifVenousRegistered;
  ASSERT_TRUE(twk::dynorgan::GetIDIF_OmniDir(*set, Documents::viewOf(doc), &record, L"portal vein", true))
      << ui.lastMessage().toUtf8();
  ASSERT_EQ(layerNames(set)[1], CString(L"portal vein"));
  EXPECT_EQ(set->NumLayers(), 3);  // no tracking map asked for
  const std::vector<int64_t> vessel = insideOf(set->GetLayerVol(1)->frame);
  ASSERT_GT(vessel.size(), 5u);
  double inVein = 0, inArtery = 0;
  for (int64_t i : vessel) {
    inVein += g_tube->vein[size_t(i)] >= 0.5;
    inArtery += g_tube->artery[size_t(i)] > 0;
  }
  EXPECT_GE(inVein / double(vessel.size()), 0.90);
  EXPECT_EQ(inArtery, 0.0);
}

// Each command keeps its own preset: the venous dialog answered through its row leaves the
// arterial presets as they were; the rows pass the presets by name and a null name gives "idif".
TEST_F(OrganDynamics, CommandsKeepTheirOwnPresets) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const VA_IDIFOMNIDIR venous = g_IdifVenousRegistered, liverArterial = g_IdifArterialUnregistered,
                       general = g_IdifGeneral, palven = g_IdifArterial;
  CDrawDoc* doc = openTube(docs, &g_tube->veinSeed);
  CDrawSet* set = doc->GetActiveSet();
  // "Venous Input Function from registered volume" with a longer track.
  ui.answerValues({0, 40, 7.5, 7.5, 30, 1, 1, 2, 0, 80, 0, 100, 200, 0});
  ASSERT_TRUE(TW_DispatchCommand(35150, Documents::viewOf(doc)));
  EXPECT_EQ(layerNames(set).back(), CString(L"Fitness map")) << ui.lastMessage().toUtf8();
  EXPECT_EQ(set->GetLayerVol(1)->name, CString(L"portal vein"));
  EXPECT_EQ(g_IdifVenousRegistered.maxLength, 40.0);
  EXPECT_EQ(std::memcmp(&g_IdifArterialUnregistered, &liverArterial, sizeof(VA_IDIFOMNIDIR)), 0);
  EXPECT_EQ(std::memcmp(&g_IdifGeneral, &general, sizeof(VA_IDIFOMNIDIR)), 0);
  EXPECT_EQ(std::memcmp(&g_IdifArterial, &palven, sizeof(VA_IDIFOMNIDIR)), 0);

  // "PALVEN3D > Arterial Input function" passes no name: "idif"; Cancel of its dialog adds nothing.
  Documents docs2;
  CDrawDoc* artery = openTube(docs2, &g_tube->arterySeed);
  ui.cancelValues();
  ASSERT_TRUE(TW_DispatchCommand(35181, Documents::viewOf(artery)));
  EXPECT_EQ(artery->GetActiveSet()->NumLayers(), 1);
  ui.answerValues({});
  ASSERT_TRUE(TW_DispatchCommand(35181, Documents::viewOf(artery)));
  ASSERT_GE(artery->GetActiveSet()->NumLayers(), 2);
  EXPECT_EQ(artery->GetActiveSet()->GetLayerVol(1)->name, CString(L"idif"));
  EXPECT_FALSE(ui.pendingAnswers());
  g_IdifVenousRegistered = venous;
}

// Refusals: the Part's messages, and the set exactly as before.
TEST_F(OrganDynamics, InputFunctionRefusalsLeaveTheSetAlone) {
  struct Case {
    const char* what;
    std::function<void(CVol*, VA_IDIFOMNIDIR*, RECT4D*)> change;
    const wchar_t* message;
  };
  const Case cases[] = {
      {"b-value series",
       [](CVol* v, VA_IDIFOMNIDIR*, RECT4D*) {
         for (int t = 0; t < v->T(); ++t) v->dyn[t].bValue = 50.0 * t;
       },
       L"CDrawSet::GetIDIF_OmniDir : Time dynamic dimension is required"},
      {"seed below the volume", [](CVol*, VA_IDIFOMNIDIR*, RECT4D* b) { b->z0 = 30, b->z1 = 32; },
       L"CDrawSet::GetIDIF_OmniDir : The seed lies outside the volume"},
      {"seed without enhancement (tissue corner)",
       [](CVol* v, VA_IDIFOMNIDIR*, RECT4D*) {
         // a series without contrast: every time point a copy of the first
         for (int t = 1; t < v->T(); ++t) ASSERT_TRUE(VA_VolSetBox(v->frame, t, nullptr, v->frame, 0, nullptr));
       },
       L"CVol::GetIDIF_OmniDir : No enhancing vessel was found in the seed box"},
      {"minimum diameter above the maximum", [](CVol*, VA_IDIFOMNIDIR* r, RECT4D*) { r->minDiameter = 9; },
       L"CVol::GetIDIF_OmniDir : The minimum diameter must be positive and not above the maximum diameter"},
      {"zero length", [](CVol*, VA_IDIFOMNIDIR* r, RECT4D*) { r->maxLength = 0; },
       L"CVol::GetIDIF_OmniDir : The maximum length must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CVol* vol = readImage(g_tube->folder + "/idif.nii");
    ASSERT_NE(vol, nullptr);
    VA_IDIFOMNIDIR record = g_IdifGeneral;
    RECT4D seed = g_tube->arterySeed;
    c.change(vol, &record, &seed);
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
    CDrawSet* set = doc->GetActiveSet();
    ASSERT_TRUE(TW_CreateVectRoiFromRect(set, &seed));
    const Snapshot before(set);
    EXPECT_FALSE(twk::dynorgan::GetIDIF_OmniDir(*set, Documents::viewOf(doc), &record, nullptr, true));
    EXPECT_EQ(ui.lastMessage(), CString(c.message));
    EXPECT_TRUE(Snapshot(set) == before);
  }
  // A 3D volume.
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  auto* flat = new CVol;
  flat->frame = VA_VolCreateUniform(FRM_INT, DIM3D{16, 16, 4, 1}, 100.0, 16);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(flat)});
  VA_IDIFOMNIDIR record = g_IdifGeneral;
  EXPECT_FALSE(twk::dynorgan::GetIDIF_OmniDir(*doc->GetActiveSet(), Documents::viewOf(doc), &record, nullptr, true));
  EXPECT_EQ(ui.lastMessage(), CString(L"CDrawSet::GetIDIF_OmniDir : 4D volume is required"));
  EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 1);
}

// Esc while the vessel is tracked: nothing is added.
int g_pumpsUntilEsc = -1;
bool escAfterPumps(const wchar_t*, bool) {
  if (g_pumpsUntilEsc >= 0 && g_pumpsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}

TEST_F(OrganDynamics, EscDuringTrackingAddsNothing) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = openTube(docs, &g_tube->arterySeed);
  CDrawSet* set = doc->GetActiveSet();
  const Snapshot before(set);
  VA_IDIFOMNIDIR record = g_IdifGeneral;
  record.maxLength = 200;
  MSGBLOCK block;
  block.showMessage = escAfterPumps;
  PR_InitFrameFunctions(&block);
  g_pumpsUntilEsc = 3;
  EXPECT_FALSE(twk::dynorgan::GetIDIF_OmniDir(*set, Documents::viewOf(doc), &record, nullptr, true));
  g_pumpsUntilEsc = -1;
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
  EXPECT_TRUE(Snapshot(set) == before);
}

// ---------------------------------------------------------------------------------------------
// The landmark cone.

// The numpy reference: every segment from the apex to an ROI voxel's centre sampled every 0.25
// voxel, each sample marking the voxel it falls in.
std::vector<uint8_t> numpyCone(const std::string& folder, double ax, double ay, double az, int w, int h, int d,
                               double cx, double cy, double cz, double r) {
  const std::string script = folder + "/cone.py";
  std::ofstream(script) << R"(import sys, numpy as np
ax, ay, az, w, h, d, cx, cy, cz, r = map(float, sys.argv[1:11])
w, h, d = int(w), int(h), int(d)
z, y, x = np.mgrid[0:d, 0:h, 0:w]
roi = (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 + (z + 0.5 - cz) ** 2 <= r * r
out = roi.copy()
pts = np.argwhere(roi)[:, ::-1] + 0.5
a = np.array([ax, ay, az])
for p in pts:
    L = np.linalg.norm(p - a)
    s = np.append(np.arange(0, L, 0.25), L)
    q = np.floor(a + (p - a) * (s / L)[:, None]).astype(int)
    ok = (q >= 0).all(1) & (q[:, 0] < w) & (q[:, 1] < h) & (q[:, 2] < d)
    q = q[ok]
    out[q[:, 2], q[:, 1], q[:, 0]] = True
sys.stdout.buffer.write(out.astype(np.uint8).tobytes())
)";
  char args[512];
  std::snprintf(args, sizeof args, " %g %g %g %d %d %d %g %g %g %g", ax, ay, az, w, h, d, cx, cy, cz, r);
  FILE* pipe = ::popen(("/usr/bin/python3 " + script + args).c_str(), "r");
  std::vector<uint8_t> out(size_t(w) * h * d);
  const size_t got = pipe ? std::fread(out.data(), 1, out.size(), pipe) : 0;
  if (pipe) ::pclose(pipe);
  if (got != out.size()) out.clear();
  return out;
}

FramePtr sphere(int w, int h, int d, double cx, double cy, double cz, double r) {
  FramePtr f(VA_VolCreateUniform(FRM_ROI, DIM3D{w, h, d, 1}, 0.0));
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double dx = x + 0.5 - cx, dy = y + 0.5 - cy, dz = z + 0.5 - cz;
        if (dx * dx + dy * dy + dz * dz <= r * r) twk::setRoiBit(f.get(), x, y, z, 0, true);
      }
  return f;
}

CVol* volOf(FRAME* frame, const wchar_t* name) {
  auto* v = new CVol;
  v->frame = frame;
  v->name = name;
  v->spc = SPC{1.5, 1.5, 1.5};
  return v;
}

TEST_F(OrganDynamics, ConeFromLandmarkAgreesWithNumpy) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const int w = 40, h = 36, d = 20;
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(volOf(VA_VolCreateUniform(FRM_INT, DIM3D{w, h, d, 1}, 50.0, 16),
                                                           L"/data/fat/body.nii")),
                             twk::testkit::makeLayer(volOf(sphere(w, h, d, 26, 20, 12, 6).release(),
                                                           L"/data/fat/kidney.nii"))});
  CDrawSet* set = doc->GetActiveSet();
  // The landmark: one voxel (5, 6, 4), drawn from its far corner to its near one.
  const RECT4D landmark{6, 7, 4, 5, 6, 5, 0, 0};
  ASSERT_TRUE(TW_CreateVectRoiFromRect(set, &landmark));
  ASSERT_TRUE(twk::kidney::MakeConeLandmarkToRoi(*set, Documents::viewOf(doc))) << ui.lastMessage().toUtf8();
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_EQ(set->GetLayerVol(2)->name, CString(L"Landmark-ROI cone"));
  const FRAME* cone = set->GetLayerVol(2)->frame;
  EXPECT_TRUE(twk::roiBit(cone, 5, 6, 4, 0));  // the apex
  const FRAME* roi = set->GetLayerVol(1)->frame;
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (twk::roiBit(roi, x, y, z, 0)) {
          ASSERT_TRUE(twk::roiBit(cone, x, y, z, 0));
        }
  const std::vector<uint8_t> ref =
      numpyCone(twk::testing::testFolder("cone").string(), 5.5, 6.5, 4.5, w, h, d, 26, 20, 12, 6);
  ASSERT_EQ(ref.size(), size_t(w) * h * d);
  double both = 0, a = 0, b = 0;
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool p = twk::roiBit(cone, x, y, z, 0), q = ref[size_t((z * h + y) * w + x)] != 0;
        both += p && q;
        a += p;
        b += q;
      }
  EXPECT_GE(2 * both / (a + b), 0.97);
}

TEST_F(OrganDynamics, ConeRefusals) {
  const RECT4D one{5, 6, 4, 6, 7, 5, 0, 0}, two{30, 6, 4, 31, 7, 5, 0, 0};
  struct Case {
    const char* what;
    std::vector<const RECT4D*> landmarks;
    int roiT;
    const wchar_t* message;
  } cases[] = {
      {"two landmarks", {&one, &two}, 1, L"CDrawSet::MakeConeLandmarkToRoi : Single Landmark is required"},
      {"no landmark", {}, 1, L"CDrawSet::MakeConeLandmarkToRoi : Single Landmark is required"},
      {"4D ROI", {&one}, 2, L"CDrawSet::MakeConeLandmarkToRoi : 3D ROI is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    FramePtr roi = sphere(40, 36, 20, 26, 20, 12, 6);
    if (c.roiT == 2) {
      FramePtr four(VA_VolCreateUniform(FRM_ROI, DIM3D{40, 36, 20, 2}, 0.0));
      ASSERT_TRUE(VA_VolSetBox(four.get(), 0, nullptr, roi.get(), 0, nullptr));
      roi = std::move(four);
    }
    CDrawDoc* doc = docs.open(
        {twk::testkit::makeLayer(volOf(VA_VolCreateUniform(FRM_INT, DIM3D{40, 36, 20, c.roiT}, 50.0, 16), L"body")),
         twk::testkit::makeLayer(volOf(roi.release(), L"kidney"))});
    CDrawSet* set = doc->GetActiveSet();
    for (const RECT4D* l : c.landmarks) ASSERT_TRUE(TW_CreateVectRoiFromRect(set, l));
    const Snapshot before(set);
    EXPECT_FALSE(twk::kidney::MakeConeLandmarkToRoi(*set, Documents::viewOf(doc)));
    EXPECT_EQ(ui.lastMessage(), CString(c.message));
    EXPECT_TRUE(Snapshot(set) == before);
  }
}

// ---------------------------------------------------------------------------------------------
// The liver dual-input recipes.

struct LiverMotion {
  FramePtr series, liver;
  std::vector<std::array<double, 3>> shifts;  // mm per frame
};

bool makeLiverMotion(LiverMotion* p) {
  const std::string folder = twk::testing::testFolder("liver_motion").string();
  FILE* pipe = ::popen(("/usr/bin/python3 " + std::string(TWK_SOURCE_DIR) +
                        "/app/segmentation/organs/tests/liver_phantom.py " + folder + " motion")
                           .c_str(),
                       "r");
  if (!pipe) return false;
  std::array<double, 3> s{};
  while (std::fscanf(pipe, "%lf %lf %lf", &s[0], &s[1], &s[2]) == 3) p->shifts.push_back(s);
  if (::pclose(pipe) != 0) return false;
  p->series = twk::kidneytest::loadNpy(folder + "/series.npy");
  p->liver = twk::kidneytest::loadNpy(folder + "/liver.npy");
  return p->series && p->liver && p->shifts.size() == 8;
}

CVol* seriesVol(const FRAME* frame, bool real, const wchar_t* name) {
  auto* v = new CVol;
  v->name = name;
  v->spc = SPC{1.5, 1.5, 1.5};
  if (real) {
    v->frame = VA_VolCreateUniform(FRM_REAL, frame->dim, 0.0);
    for (int t = 0; t < frame->dim.t; ++t)
      for (int z = 0; z < frame->dim.d; ++z)
        for (int y = 0; y < frame->dim.h; ++y)
          for (int x = 0; x < frame->dim.w; ++x)
            twk::setVoxelValue(v->frame, x, y, z, t, twk::voxelValue(frame, x, y, z, t) + 0.25);
  } else {
    v->frame = VA_VolClone(frame);
  }
  v->dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(frame->dim.t) * int64_t(sizeof(DYNCRD))));
  for (int t = 0; t < frame->dim.t; ++t) v->dyn[t].time = v->dyn[t].timeEnd = 10.0 * t;
  return v;
}

CVol* roiVol(const FRAME* labels, const wchar_t* name) {
  auto* v = new CVol;
  v->name = name;
  v->spc = SPC{1.5, 1.5, 1.5};
  v->frame = VA_VolCreateUniform(FRM_ROI, DIM3D{labels->dim.w, labels->dim.h, labels->dim.d, 1}, 0.0);
  for (int z = 0; z < labels->dim.d; ++z)
    for (int y = 0; y < labels->dim.h; ++y)
      for (int x = 0; x < labels->dim.w; ++x)
        if (twk::voxelValue(labels, x, y, z, 0) != 0) twk::setRoiBit(v->frame, x, y, z, 0, true);
  return v;
}

std::vector<uint8_t> timePointBytes(const FRAME* f, int t) {
  const size_t n = size_t(f->lineBytes) * size_t(f->dim.h) * size_t(f->dim.d);
  return std::vector<uint8_t>(f->data + n * size_t(t), f->data + n * size_t(t + 1));
}

// The centroid (mm) of the marker's voxels (above 250) of a time point.
std::array<double, 3> markerCentroid(const FRAME* f, int t) {
  double sx = 0, sy = 0, sz = 0, n = 0;
  for (int z = 0; z < f->dim.d; ++z)
    for (int y = 0; y < f->dim.h; ++y)
      for (int x = 0; x < f->dim.w; ++x) {
        const double v = twk::voxelValue(f, x, y, z, t) - 250;
        if (v <= 0) continue;
        sx += v * x, sy += v * y, sz += v * z, n += v;
      }
  return {1.5 * sx / n, 1.5 * sy / n, 1.5 * sz / n};
}

TEST_F(OrganDynamics, LiverRegistrationRemovesTheMotionAndKeepsTimePointZero) {
  LiverMotion p;
  ASSERT_TRUE(makeLiverMotion(&p));
  // The phantom moves: frame t's marker lies off frame 0's by the known shift.
  for (int t = 1; t < 8; ++t) {
    const auto a = markerCentroid(p.series.get(), 0), b = markerCentroid(p.series.get(), t);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(b[size_t(k)] - a[size_t(k)], p.shifts[size_t(t)][size_t(k)], 0.3);
  }
  VA_AF4D& preset = TW_TwoDocumentsAutofocusRecord();
  const VA_AF4D saved = preset;
  for (bool real : {false, true}) {
    SCOPED_TRACE(real ? "real series" : "16-bit series");
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(seriesVol(p.series.get(), real, L"/data/liver/dce.nii")),
                               twk::testkit::makeLayer(roiVol(p.liver.get(), L"/data/liver/liver.nii"))});
    CDrawSet* set = doc->GetActiveSet();
    CDrawView* view = Documents::viewOf(doc);
    CVol* source = set->GetLayerVol(0);
    const std::vector<uint8_t> zero = timePointBytes(source->frame, 0);
    if (real) {
      // The operand is the set's integer signal volume: a real series is refused before anything
      // is replaced.
      EXPECT_FALSE(twk::liver::LiverDCDI_LiverRegister4D(*set, view));
      EXPECT_EQ(ui.lastMessage(), CString(L"CDrawSet::WorkVolSIandROI : No suitable volume is present or enabled"));
      EXPECT_EQ(timePointBytes(source->frame, 0), zero);
      EXPECT_EQ(set->NumLayers(), 2);
      continue;
    }

    // Cancel of the registration dialog, then a registration that fails after the replacement
    // and the dialog (no view to take the base time point from): time point 0 as before.
    ui.cancelValues();
    EXPECT_FALSE(twk::liver::LiverDCDI_LiverRegister4D(*set, view));
    EXPECT_EQ(timePointBytes(source->frame, 0), zero);
    EXPECT_EQ(set->NumLayers(), 2);
    ui.answerValues({});
    EXPECT_FALSE(twk::liver::LiverDCDI_LiverRegister4D(*set, nullptr));
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_EQ(timePointBytes(source->frame, 0), zero);
    EXPECT_EQ(set->NumLayers(), 2);

    ui.clear();
    ui.answerValues({});
    ASSERT_TRUE(twk::liver::LiverDCDI_LiverRegister4D(*set, view)) << ui.lastMessage().toUtf8();
    EXPECT_EQ(timePointBytes(source->frame, 0), zero);
    EXPECT_EQ(preset.useTargetRoi, 1);
    EXPECT_EQ(preset.targetNoise, 1.0);  // the registration's own setting over the estimate
    CVol* corrected = nullptr;
    for (int i = 0; i < set->NumLayers(); ++i)
      if (set->GetLayerVol(i)->name.Find(L"_moco") >= 0) corrected = set->GetLayerVol(i);
    ASSERT_NE(corrected, nullptr);
    EXPECT_EQ(timePointBytes(corrected->frame, 0), zero);
    const auto reference = markerCentroid(corrected->frame, 0);
    for (int t = 1; t < 8; ++t) {
      const auto c = markerCentroid(corrected->frame, t);
      const double residual = std::hypot(c[0] - reference[0], c[1] - reference[1], c[2] - reference[2]);
      EXPECT_LE(residual, 0.5) << "time point " << t;
    }
    preset = saved;
  }
}

TEST_F(OrganDynamics, LiverRecipesRefuseOtherSets) {
  LiverMotion p;
  ASSERT_TRUE(makeLiverMotion(&p));
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // Three layers.
  CDrawDoc* three = docs.open({twk::testkit::makeLayer(seriesVol(p.series.get(), false, L"dce")),
                               twk::testkit::makeLayer(roiVol(p.liver.get(), L"liver")),
                               twk::testkit::makeLayer(roiVol(p.liver.get(), L"liver2"))});
  const Snapshot before(three->GetActiveSet());
  EXPECT_FALSE(twk::liver::LiverDCDI_LiverRegister4D(*three->GetActiveSet(), Documents::viewOf(three)));
  EXPECT_EQ(ui.lastMessage(), CString(L"CDrawSet::LiverDCDI_LiverRegister4D : Exactly 2 layers are required"));
  EXPECT_FALSE(twk::liver::LiverDCDI_BloodVesselSegment_TimeOfActiveRise(*three->GetActiveSet(),
                                                                          Documents::viewOf(three), false));
  EXPECT_EQ(ui.lastMessage(), CString(L"Exactly 2 layers are required.\n3 layers are present"));
  EXPECT_TRUE(Snapshot(three->GetActiveSet()) == before);
  // A 4D ROI.
  Documents docs2;
  CVol* roi4 = roiVol(p.liver.get(), L"liver");
  FramePtr four(VA_VolCreateUniform(FRM_ROI, DIM3D{roi4->W(), roi4->H(), roi4->D(), 8}, 0.0));
  for (int t = 0; t < 8; ++t) ASSERT_TRUE(VA_VolSetBox(four.get(), t, nullptr, roi4->frame, 0, nullptr));
  PR_FrameDelete(&roi4->frame);
  roi4->frame = four.release();
  CDrawDoc* doc = docs2.open({twk::testkit::makeLayer(seriesVol(p.series.get(), false, L"dce")),
                              twk::testkit::makeLayer(roi4)});
  const Snapshot before4(doc->GetActiveSet());
  EXPECT_FALSE(twk::liver::LiverDCDI_LiverRegister4D(*doc->GetActiveSet(), Documents::viewOf(doc)));
  EXPECT_EQ(ui.lastMessage(), CString(L"CDrawSet::LiverDCDI_LiverRegister4D : 3D ROI is required"));
  EXPECT_TRUE(Snapshot(doc->GetActiveSet()) == before4);
  // A liver ROI without a voxel: said, and nothing replaced.
  Documents docs4;
  FramePtr none(VA_VolCreateUniform(FRM_INT, DIM3D{p.liver->dim.w, p.liver->dim.h, p.liver->dim.d, 1}, 0.0));
  CDrawDoc* empty = docs4.open({twk::testkit::makeLayer(seriesVol(p.series.get(), false, L"dce")),
                                twk::testkit::makeLayer(roiVol(none.get(), L"liver"))});
  const Snapshot beforeEmpty(empty->GetActiveSet());
  EXPECT_FALSE(twk::liver::LiverDCDI_LiverRegister4D(*empty->GetActiveSet(), Documents::viewOf(empty)));
  EXPECT_EQ(ui.lastMessage(), CString(L"CDrawSet::LiverDCDI_LiverRegister4D : ROI is empty"));
  EXPECT_TRUE(Snapshot(empty->GetActiveSet()) == beforeEmpty);
  // The vessel recipe: an ROI first.
  Documents docs3;
  CDrawDoc* swapped = docs3.open({twk::testkit::makeLayer(roiVol(p.liver.get(), L"liver")),
                                  twk::testkit::makeLayer(seriesVol(p.series.get(), false, L"dce"))});
  EXPECT_FALSE(twk::liver::LiverDCDI_BloodVesselSegment_TimeOfActiveRise(*swapped->GetActiveSet(),
                                                                          Documents::viewOf(swapped), false));
  EXPECT_EQ(ui.lastMessage(),
            CString(L"CDrawSet::LiverDCDI_BloodVesselSegment_TimeOfActiveRise : Integer volume and ROI are required"));
}

// "DCDI modelling" from its row: the row preselects the dual-input liver model (41), which the model
// list does not show (it has no display name). With the arterial and the venous input function of the
// series loaded and the outputs ticked, the model is fitted and every ticked output becomes a map
// layer of the set, every voxel of the liver (simulated with the model's own equations) fitted. A
// hidden model is still a model of the catalogue: a type the catalogue does not hold is refused.
TEST_F(OrganDynamics, DualInputModellingFitsTheModelTheListHides) {
  const std::string folder = twk::testing::testFolder("liver_dcdi").string();
  const int row = twk::optest::rowId("Workflows", "Liver-Dual compartment\\Dual Input modelling > DCDI modelling");
  ASSERT_NE(row, 0);
  constexpr int kTimes = 16;
  constexpr double kStep = 5.0;  // seconds between time points
  auto bolus = [](double t, double peak) { return t <= 0 ? 0.0 : (t / peak) * std::exp(1 - t / peak); };
  auto arterial = [&](double t) { return 900 * bolus(t, 10); };
  auto venous = [&](double t) { return 500 * bolus(t, 20); };
  for (const auto& [name, curve] : {std::pair{"arterial.txt", std::function<double(double)>(arterial)},
                                    std::pair{"venous.txt", std::function<double(double)>(venous)}}) {
    std::ofstream out(folder + "/" + name);
    for (int t = 0; t < kTimes; ++t) out << kStep * t << "\t" << curve(kStep * t) << "\n";
  }
  // The tissue of the model: ve dCe/dt = Fa Ca + Fv Cv - (F + Ki) Ce, C = ve Ce + Ki integral of Ce
  // (flows per second), integrated in small steps; the left half fed by the artery a fifth, the
  // right half a half.
  auto tissue = [&](double fa) {
    const double F = 100.0 / 6000, ve = 0.3, Ki = 2.0 / 6000, dt = 0.01;
    std::vector<double> out;
    double ce = 0, integral = 0, t = 0;
    for (int i = 0; i < kTimes; ++i) {
      for (; t < kStep * i - 1e-9; t += dt) {
        const double inflow = F * (fa * arterial(t) + (1 - fa) * venous(t));
        ce += dt * (inflow - (F + Ki) * ce) / ve;
        integral += dt * ce;
      }
      out.push_back(ve * ce + Ki * integral);
    }
    return out;
  };
  const std::vector<double> left = tissue(0.2), right = tissue(0.5);
  FramePtr series(VA_VolCreateUniform(FRM_INT, DIM3D{6, 6, 2, kTimes}, 0.0));
  FramePtr liver(VA_VolCreateUniform(FRM_INT, DIM3D{6, 6, 2, 1}, 1.0));
  for (int t = 0; t < kTimes; ++t)
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x)
          twk::setVoxelValue(series.get(), x, y, z, t, std::round((x < 3 ? left : right)[size_t(t)]));
  CDynExp host;
  TW_InitDynExpHostDefaults(host);
  ASSERT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
  ASSERT_TRUE(host.GetModelName(41).IsEmpty());
  ASSERT_TRUE(host.ModelExists(41));
  EXPECT_FALSE(host.ModelExists(55));
  for (const char* name : {"arterial.txt", "venous.txt"})
    ASSERT_TRUE(host.LoadInputFunction(CString::fromUtf8(folder + "/" + name)));
  const std::vector<int> all(DYNEXP_NUM_OUTPUTS, 1);
  host.SetParmReq(all.data(), int(all.size()));
  TW_SetDynExpHost(&host);
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol* vol = seriesVol(series.get(), false, L"/data/liver/dce.nii");
  for (int t = 0; t < kTimes; ++t) vol->dyn[t].time = vol->dyn[t].timeEnd = kStep * t;
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol), twk::testkit::makeLayer(roiVol(liver.get(), L"liver"))});
  CDrawSet* set = doc->GetActiveSet();
  ui.answerValues({});  // the dialog: "Process All voxelwise", the model's values as they are
  const bool dispatched = TW_DispatchCommand(row, Documents::viewOf(doc));
  const int outputs = host.GetNumOutParms(41);
  std::vector<CString> names{L"/data/liver/dce.nii", L"liver"};
  for (int k = 0; k < outputs; ++k) names.push_back(host.GetOutParmName(41, k));
  TW_SetDynExpHost(nullptr);
  ASSERT_TRUE(dispatched);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(ui.messages.size(), 1u) << ui.lastMessage().toUtf8();  // the dialog, nothing refused
  ASSERT_GT(outputs, 0);
  std::vector<CString> made = layerNames(set);
  for (size_t i = 2; i < made.size(); ++i) made[i] = PR_GetFileTitleName(made[i]);
  ASSERT_EQ(made, names);
  EXPECT_TRUE(doc->IsModified());
  const auto fraction = std::find(made.begin(), made.end(), CString(L"fa-arterial flow fraction"));
  ASSERT_NE(fraction, made.end());
  // Every voxel of the liver was fitted: its arterial fraction within the model's bounds.
  const FRAME* fa = set->GetLayerVol(int(fraction - made.begin()))->frame;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x) {
        const double v = twk::voxelValue(fa, x, y, z, 0);
        EXPECT_TRUE(v >= 0.05 - 1e-9 && v <= 0.9 + 1e-9) << x << " " << y << " " << z << ": " << v;
      }
}

// "Blood Vessel removal from Liver ROI" from its row on a liver whose tubes take up contrast early
// and sharply and whose parenchyma takes it up late and slowly, in a freshly started program (the
// host's start-up defaults, the plug-in loaded, no output ticked) and after other commands left their
// model and ticked outputs of their own: the recipe asks for the slope of the rise alone, so every
// run adds one map and splits the region the same way, the tubes into "Vessel", the rest into "Liver".
TEST_F(OrganDynamics, VesselRecipeSplitsVesselsFromParenchyma) {
  const std::string folder = twk::testing::testFolder("liver_vessels").string();
  ASSERT_EQ(std::system(("/usr/bin/python3 " + std::string(TWK_SOURCE_DIR) +
                         "/app/segmentation/organs/tests/liver_phantom.py " + folder + " vessels")
                            .c_str()),
            0);
  FramePtr series = twk::kidneytest::loadNpy(folder + "/series.npy");
  FramePtr liver = twk::kidneytest::loadNpy(folder + "/liver.npy");
  FramePtr vessels = twk::kidneytest::loadNpy(folder + "/vessels.npy");
  ASSERT_TRUE(series && liver && vessels);
  const int row = twk::optest::rowId("Workflows",
                                     "Liver-Dual compartment\\Dual Input modelling > Blood Vessel removal from Liver ROI");
  ASSERT_NE(row, 0);
  const struct {
    const char* what;
    int model;  // the model another command left current, -1 none
    std::vector<int> ticked;
  } cases[] = {{"start-up", -1, {}},
               {"the rise time ticked before", 5, {1}},
               {"every output of another model ticked", 19, std::vector<int>(DYNEXP_NUM_OUTPUTS, 1)}};
  std::vector<uint8_t> firstVessel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CDynExp host;  // as the program starts: its defaults, then the plug-in
    TW_InitDynExpHostDefaults(host);
    ASSERT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
    if (c.model >= 0) host.SetCurrentModel(c.model);
    if (!c.ticked.empty()) host.SetParmReq(c.ticked.data(), int(c.ticked.size()));
    TW_SetDynExpHost(&host);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CVol* vol = seriesVol(series.get(), false, L"/data/liver/dce.nii");
    for (int t = 0; t < vol->T(); ++t) vol->dyn[t].time = vol->dyn[t].timeEnd = 4.0 * t;
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol), twk::testkit::makeLayer(roiVol(liver.get(), L"liver"))});
    CDrawSet* set = doc->GetActiveSet();
    CDrawVol* volumeLayer = set->GetLayer(0);
    CDrawVol* liverLayer = set->GetLayer(1);
    ui.answerValues({});  // the split's threshold as the recipe places it
    const bool dispatched = TW_DispatchCommand(row, Documents::viewOf(doc));
    TW_SetDynExpHost(nullptr);
    ASSERT_TRUE(dispatched);
    EXPECT_FALSE(ui.pendingAnswers()) << ui.lastMessage().toUtf8();
    ASSERT_EQ(layerNames(set), (std::vector<CString>{L"/data/liver/dce.nii", L"liver", L"Vessel", L"Liver"}))
        << ui.lastMessage().toUtf8();
    EXPECT_EQ(set->GetLayer(0), volumeLayer);
    EXPECT_EQ(set->GetLayer(1), liverLayer);
    EXPECT_EQ(set->GetActive(), 2);
    EXPECT_TRUE(set->IsLayerMarked(set->GetLayerVol(0)));
    EXPECT_FALSE(set->IsLayerMarked(set->GetLayerVol(1)));
    EXPECT_EQ(uint32_t(set->GetLayer(2)->filter.roiColor), 0x00FF00u);
    EXPECT_EQ(uint32_t(set->GetLayer(3)->filter.roiColor), 0x800000u);
    double free[DYNEXP_MAX_FREE_PARMS] = {};
    ASSERT_TRUE(host.GetFreeParms(5, free));
    // The plug-in's model 5 has two free parameters (the low and high rise thresholds): the first
    // two of the four values.
    EXPECT_EQ(std::vector<double>(free, free + 2), (std::vector<double>{0.2, 0.95}));
    EXPECT_EQ(host.tissueConc.method, 2u);
    // Every voxel of the region lands in exactly one layer, by its tissue; nothing outside it.
    const FRAME* v = set->GetLayerVol(2)->frame;
    const FRAME* l = set->GetLayerVol(3)->frame;
    int tubes = 0, misplaced = 0;
    std::vector<uint8_t> vesselBits;
    for (int z = 0; z < liver->dim.d; ++z)
      for (int y = 0; y < liver->dim.h; ++y)
        for (int x = 0; x < liver->dim.w; ++x) {
          const bool inVessel = twk::roiBit(v, x, y, z, 0), inLiver = twk::roiBit(l, x, y, z, 0);
          vesselBits.push_back(uint8_t(inVessel));
          if (twk::voxelValue(liver.get(), x, y, z, 0) == 0) {
            misplaced += inVessel || inLiver;
            continue;
          }
          const bool tube = twk::voxelValue(vessels.get(), x, y, z, 0) != 0;
          tubes += tube;
          misplaced += tube ? !inVessel || inLiver : inVessel || !inLiver;
        }
    EXPECT_GT(tubes, 0);
    EXPECT_EQ(misplaced, 0);
    if (firstVessel.empty()) firstVessel = vesselBits;
    EXPECT_TRUE(vesselBits == firstVessel);
  }
}

// The recipe writes model 5's rise thresholds, the tissue conversion and its one requested output
// into the kinetic-model set-up before its split. Cancelled at the split, the run leaves the set-up
// as the user had it (model 5's parameters 0.11 and 0.22, tissue method 1, every output ticked;
// before, they stayed 0.2 and 0.95, method 2, the slope alone) and the document unmarked, as it
// leaves its layers; accepted, the recipe's set-up stays with the document.
TEST_F(OrganDynamics, VesselRecipeCancelledLeavesTheKineticSetUpAsItWas) {
  const std::string folder = twk::testing::testFolder("liver_vessels_cancel").string();
  ASSERT_EQ(std::system(("/usr/bin/python3 " + std::string(TWK_SOURCE_DIR) +
                         "/app/segmentation/organs/tests/liver_phantom.py " + folder + " vessels")
                            .c_str()),
            0);
  FramePtr series = twk::kidneytest::loadNpy(folder + "/series.npy");
  FramePtr liver = twk::kidneytest::loadNpy(folder + "/liver.npy");
  ASSERT_TRUE(series && liver);
  const int row = twk::optest::rowId("Workflows",
                                     "Liver-Dual compartment\\Dual Input modelling > Blood Vessel removal from Liver ROI");
  ASSERT_NE(row, 0);
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepted" : "cancelled at the split");
    CDynExp host;
    TW_InitDynExpHostDefaults(host);
    ASSERT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
    const double users[DYNEXP_MAX_FREE_PARMS] = {0.11, 0.22};
    ASSERT_TRUE(host.SetFreeParms(5, users));
    host.tissueConc.method = 1;
    const std::vector<int> ticked(DYNEXP_NUM_OUTPUTS, 1);
    host.SetParmReq(ticked.data(), DYNEXP_NUM_OUTPUTS);
    const std::vector<uint8_t> before = twk::files::setupBlockOf(host);
    ASSERT_FALSE(before.empty());
    // The program's one host: the rows' and the documents'.
    TW_SetDynExpHost(&host);
    TW_SetDocumentDynExp(&host);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CVol* vol = seriesVol(series.get(), false, L"/data/liver/dce.nii");
    for (int t = 0; t < vol->T(); ++t) vol->dyn[t].time = vol->dyn[t].timeEnd = 4.0 * t;
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol), twk::testkit::makeLayer(roiVol(liver.get(), L"liver"))});
    doc->SetModifiedFlag(false);
    if (accept) ui.answerValues({});
    else ui.cancelValues();
    const bool dispatched = TW_DispatchCommand(row, Documents::viewOf(doc));
    TW_SetDynExpHost(nullptr);
    TW_SetDocumentDynExp(nullptr);
    ASSERT_TRUE(dispatched);
    EXPECT_FALSE(ui.pendingAnswers()) << ui.lastMessage().toUtf8();
    double free[DYNEXP_MAX_FREE_PARMS] = {};
    ASSERT_TRUE(host.GetFreeParms(5, free));
    int outputs[DYNEXP_NUM_OUTPUTS] = {};
    host.GetParmReq(outputs, DYNEXP_NUM_OUTPUTS);
    if (accept) {
      EXPECT_EQ(std::vector<double>(free, free + 2), (std::vector<double>{0.2, 0.95}));
      EXPECT_EQ(host.tissueConc.method, 2u);
      EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 4);
      EXPECT_TRUE(doc->IsModified());
    } else {
      EXPECT_EQ(std::vector<double>(free, free + 2), (std::vector<double>{0.11, 0.22}));
      EXPECT_EQ(host.tissueConc.method, 1u);
      EXPECT_EQ(std::vector<int>(outputs, outputs + 6), std::vector<int>(6, 1));
      EXPECT_TRUE(twk::files::setupBlockOf(host) == before);
      EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 2);
      EXPECT_FALSE(doc->IsModified());
    }
  }
}

}  // namespace
