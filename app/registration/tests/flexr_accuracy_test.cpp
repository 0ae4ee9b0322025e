// FLEXR 3D with the record of the menu row "FLEXR 3D  : Large Deformation 3D Registration" against
// the elastix command-line tool on the same pairs (bench/flexr_head_pairs.py; elastix's figures are
// those it gives on byte-identical inputs, kept in flexr_accuracy_elastix.txt, or of a run here): the
// ch2 head (mricron-data) at 1.5 mm over the box of its brain (ch2bet), and sources warped by known
// smooth fields (scipy, map_coordinates order 1): eight Gaussian bumps of peak 6 mm, nine broad ones
// of peak 15 mm, the 6 mm field with the source's intensities remapped non-monotonically (grey
// bright, white mid), and a rotation of 5 degrees with scalings of 2 to 3 %, a shift of 4 mm and
// bumps of 6 mm. elastix runs bench/elastix_bspline_mattes.txt (B-spline, Mattes mutual information,
// four resolutions, final grid 10 mm, 500 iterations on 4096 samples), transformix gives its field.
// Both have four threads.
// Figures inside the brain: mean and 95th percentile endpoint error, the mean Dice of three classes
// (k-means of the target's brain voxels) carried from the source by the field (nearest neighbour),
// and the smallest Jacobian determinant.

#include <gtest/gtest.h>

// Qt (in the precompiled header) defines emit, a name oneTBB uses.
#pragma push_macro("emit")
#undef emit
#include <oneapi/tbb/task_arena.h>
#pragma pop_macro("emit")

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "ExternalTools.h"
#include "FlexrDialogs.h"
#include "FlexrPresets.h"
#include "HeadPairFigures.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "registration/Flexr.h"
#include "volume/Vol.h"

namespace {

constexpr int kThreads = 4;
constexpr double kSp = twk::headpairs::kSpacing;


std::string g_dir;
bool g_ready = false;
bool g_keep = false;
DIM3D g_dims;

size_t voxelCount() { return size_t(g_dims.w) * g_dims.h * g_dims.d; }

template <class T>
std::vector<T> readRaw(const std::string& name, size_t n) {
  return twk::headpairs::readRaw<T>(g_dir + "/" + name, n);
}

std::unique_ptr<CVol> loadVolume(const std::string& name) {
  const auto v = readRaw<double>(name, voxelCount());
  if (v.empty()) return nullptr;
  std::unique_ptr<CVol> vol(new CVol);
  vol->frame = VA_CreateVol(v.data(), 64, g_dims.w, g_dims.h, g_dims.d, 1);
  vol->spc = SPC{kSp, kSp, kSp};
  return vol;
}

struct Figures : twk::headpairs::Figures {
  double seconds = 0;
};

std::map<std::string, Figures> elastixFigures() {
  std::ifstream f(g_dir + "/elastix.txt");
  std::map<std::string, Figures> m;
  std::string k;
  Figures e;
  while (f >> k >> e.mean >> e.p95 >> e.dice >> e.minJacobian >> e.seconds) m[k] = e;
  return m;
}

// The figures of a target -> source flow field (target voxels) and its Jacobian map.
Figures evaluate(const DPOINT3D* flow, const double* jacobian, const std::string& pair) {
  Figures r;
  static_cast<twk::headpairs::Figures&>(r) = twk::headpairs::figures(g_dir + "/", g_dims, pair, flow, jacobian);
  return r;
}

// The mean error of no registration at all (the true displacement's length) inside the brain.
double unregisteredMean(const std::string& pair) {
  const size_t n = voxelCount();
  const auto u = readRaw<double>(pair + "_truth.raw", n * 3);
  const auto brain = readRaw<uint8_t>("brain.raw", n);
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < n; ++i)
    if (brain[i]) sum += std::hypot(u[3 * i], u[3 * i + 1], u[3 * i + 2]), ++count;
  return sum / double(count);
}

// The record that the menu row passes to its operation.
const VA_FLEXR3D* menuRecord() {
  const int id = twk::optest::rowId("Register", "FLEXR 3D  : Large Deformation 3D Registration");
  const TW_COMMAND_ROW* row = TW_FindCommandRow(id);
  if (!row) return nullptr;
  for (const TW_COMMAND_ARG& arg : TW_RowArguments(row))
    if (arg.kind == TW_COMMAND_ARG::Kind::Record)
      return static_cast<const VA_FLEXR3D*>(TW_FindPreset(arg.text.c_str(), typeid(VA_FLEXR3D)));
  return nullptr;
}

// FLEXR on a pair with a record, on the test's threads.
Figures runFlexr(const VA_FLEXR3D& record, const std::string& pair, bool* ok) {
  auto target = loadVolume("target.raw"), source = loadVolume(pair + ".raw");
  *ok = false;
  if (!target || !source) return {};
  DPOINT3D* flow = nullptr;
  double* jacobian = nullptr;
  tbb::task_arena arena(kThreads);
  const auto t0 = std::chrono::steady_clock::now();
  arena.execute([&] {
    *ok = VA_FLEXRturbo(&record, source.get(), nullptr, target.get(), nullptr, nullptr, &flow, nullptr, nullptr,
                        &jacobian, true, false);
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Figures f;
  if (*ok) f = evaluate(flow, jacobian, pair);
  f.seconds = seconds;
  pf_free(&flow);
  pf_free(&jacobian);
  return f;
}

// Writes the pairs, then elastix.txt: the figures kept for byte-identical inputs (the pairs' files
// and the images elastix reads, the parameters, the pairs' script; see
// tests/support/elastix_record.py), or else those of elastix run on each pair as the record was
// made (four threads), printed with their key for the record.
const char* kElastixFigures = R"PY(
import runpy, sys
sys.path.insert(0, support)
import elastix_record
script = bench + '/flexr_head_pairs.py'
params = bench + '/elastix_bspline_mattes.txt'
def run(*args):
    sys.argv = [script] + list(args)
    try:
        runpy.run_path(script, run_name='__main__')
    except SystemExit as e:
        if e.code not in (None, 0): raise
run('pairs')
files = [n for n in os.listdir('.') if n == 'dims.txt' or n.endswith(('.raw', '.dat', '.mhd'))]
key = elastix_record.key(files, [open(params).read(), open(script).read()], threads)
kept = elastix_record.recorded(record, key)
if kept is not None:
    open('elastix.txt', 'w').write(kept)
    print('elastix figures: the record of these inputs')
else:
    run('elastix', params, threads)
    elastix_record.note(key, open('elastix.txt').read())
)PY";

class FlexrAccuracy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_ready) return;
    // TWK_FLEXR_ACCURACY_DIR keeps the pairs and elastix's figures in a folder of one's own
    // between runs (made when it holds none).
    if (const char* keep = std::getenv("TWK_FLEXR_ACCURACY_DIR")) {
      g_dir = keep;
      g_keep = true;
      std::filesystem::create_directories(g_dir);
    } else {
      char tmpl[] = "/tmp/twk_flexr_accuracy_XXXXXX";
      g_dir = ::mkdtemp(tmpl);
    }
    if (!g_keep || !std::filesystem::exists(g_dir + "/elastix.txt")) {
      // bench/flexr_head_pairs.py writes the pairs; elastix's figures come from the record of the
      // same inputs, or from elastix run on each pair.
      const std::string bench = TWK_BENCH_DIR;
      const std::string script = "import os\nos.chdir('" + g_dir + "')\nbench = '" + bench + "'\nrecord = '" +
                                 TWK_ELASTIX_RECORD + "'\nsupport = '" + TWK_TEST_SUPPORT_DIR + "'\nthreads = '" +
                                 std::to_string(kThreads) + "'\n" +
                                 kElastixFigures;
      std::string out;
      const bool ran = twk::test::runPython(script, &out);
      std::fprintf(ran ? stdout : stderr, "%s", out.c_str());
      if (!ran) return;
    }
    std::ifstream dims(g_dir + "/dims.txt");
    if (!(dims >> g_dims.w >> g_dims.h >> g_dims.d)) return;
    g_dims.t = 1;
    g_ready = true;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (!g_dir.empty() && !g_keep) std::filesystem::remove_all(g_dir, ignored);
    g_dir.clear();
    g_ready = false;
  }
  void SetUp() override {
    ASSERT_TRUE(g_ready) << "the fixture script failed";
    TW_InitFlexrDefaults();
  }
  twk::ScriptedUi ui_;
  twk::ScopedUi installed_{ui_};
};

// The menu preset (cross correlation) on the three pairs of one contrast and "Mutual Info" chosen
// in the dialog on the remapped one come within 1.2 times elastix's mean error (plus 0.02 mm) and
// 1.3 times its 95th percentile, carry the classes as well (Dice at most 0.005 lower) and never
// fold inside the brain.
TEST_F(FlexrAccuracy, MenuPresetComesNearElastixOnEveryPair) {
  const VA_FLEXR3D* preset = menuRecord();
  ASSERT_NE(preset, nullptr);
  const auto elx = elastixFigures();
  struct Case {
    const char* pair;
    int listPosition;  // of the measure in the dialog's list; -1: the preset's own
  } cases[] = {{"bump6", -1}, {"bump15", -1}, {"affine", -1}, {"remap6", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair);
    VA_FLEXR3D record = *preset;
    if (c.listPosition >= 0) record.measure = VA_FLEXR_GetMeasure(c.listPosition);
    bool ok = false;
    const Figures f = runFlexr(record, c.pair, &ok);
    ASSERT_TRUE(ok) << (ui_.messages.empty() ? std::string() : ui_.lastMessage().toUtf8());
    ASSERT_TRUE(elx.count(c.pair)) << "elastix did not run";
    const Figures& x = elx.at(c.pair);
    std::printf("%-7s FLEXR (measure %d): mean %.3f p95 %.3f Dice %.4f min J %.3f, %.1f s; "
                "elastix: mean %.3f p95 %.3f Dice %.4f min J %.3f, %.1f s\n",
                c.pair, record.measure, f.mean, f.p95, f.dice, f.minJacobian, f.seconds, x.mean, x.p95, x.dice,
                x.minJacobian, x.seconds);
    EXPECT_LE(f.mean, 1.2 * x.mean + 0.02);
    EXPECT_LE(f.p95, 1.3 * x.p95);
    EXPECT_GE(f.dice, x.dice - 0.005);
    EXPECT_GT(f.minJacobian, 0.0);
  }
}

// Cross correlation with "Same modality" on the remapped pair is the wrong choice, but the field it
// gives is no worse than none and does not fold.
TEST_F(FlexrAccuracy, SameModalityCrossCorrelationOnARemapIsNoWorseThanNone) {
  const VA_FLEXR3D* preset = menuRecord();
  ASSERT_NE(preset, nullptr);
  bool ok = false;
  const Figures f = runFlexr(*preset, "remap6", &ok);
  ASSERT_TRUE(ok);
  const double none = unregisteredMean("remap6");
  std::printf("remap6 FLEXR (cross correlation, same modality): mean %.3f p95 %.3f Dice %.4f min J %.3f; "
              "unregistered mean %.3f\n", f.mean, f.p95, f.dice, f.minJacobian, none);
  EXPECT_LE(f.mean, none);
  EXPECT_GT(f.minJacobian, 0.0);
}

// "Mutual Info" chosen in the dialog on the pairs of one contrast comes as near elastix as the
// menu's cross correlation, but for the tail of the errors of the rotated pair (within 1.5 times
// elastix's 95th percentile).
TEST_F(FlexrAccuracy, MutualInfoOnPairsOfOneContrast) {
  const VA_FLEXR3D* preset = menuRecord();
  ASSERT_NE(preset, nullptr);
  const auto elx = elastixFigures();
  for (const char* pair : {"bump6", "bump15", "affine"}) {
    SCOPED_TRACE(pair);
    VA_FLEXR3D record = *preset;
    record.measure = VA_FLEXR_GetMeasure(0);
    bool ok = false;
    const Figures f = runFlexr(record, pair, &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(elx.count(pair)) << "elastix did not run";
    const Figures& x = elx.at(pair);
    std::printf("%-7s FLEXR (Mutual Info): mean %.3f p95 %.3f Dice %.4f min J %.3f, %.1f s; elastix: mean %.3f p95 %.3f "
                "Dice %.4f\n", pair, f.mean, f.p95, f.dice, f.minJacobian, f.seconds, x.mean, x.p95, x.dice);
    EXPECT_LE(f.mean, 1.2 * x.mean + 0.02);
    EXPECT_LE(f.p95, 1.5 * x.p95);
    EXPECT_GE(f.dice, x.dice - 0.005);
    EXPECT_GT(f.minJacobian, 0.0);
  }
}

}  // namespace
