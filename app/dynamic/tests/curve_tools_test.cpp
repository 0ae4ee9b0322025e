// The curve tools of the layer sets headless: the ROI volume profile of a breathing lung phantom
// (numpy), the cardiac output of a simulated input function (scipy) with its corrections, saves,
// statistics and messages, the IDIF presets and their dialog, and the single-curve commands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "CardiacOutput.h"
#include "CommandTable.h"
#include "ConcConv.h"
#include "DocTestKit.h"
#include "DynExp.h"
#include "DynExpDialogs.h"
#include "IdifPresets.h"
#include "OperationsTestKit.h"
#include "PfHolder.h"
#include "PresetSnapshot.h"
#include "PythonRun.h"
#include "RoiVolume4D.h"
#include "ScriptedUi.h"
#include "TacVolume.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "dynamics/InputFunctionCurves.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using namespace twk::testkit;

namespace {

namespace fs = std::filesystem;

fs::path folder() {
  const fs::path dir = twk::testing::testFolder() / "curve_tools_test";
  fs::create_directories(dir);
  return dir;
}

// Runs a script with Debian's Python in the test folder (numpy as np).
bool runPython(const std::string& script) {
  return twk::testing::runPython((folder() / "script.py").string(),
                                 "import numpy as np, os\nos.chdir(\"" + folder().string() + "\")\n" + script,
                                 TWK_DEBIAN_PYTHON);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<double> readNumbers(const fs::path& path) {
  std::ifstream in(path);
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}

CString pathText(const fs::path& path) { return CString::fromUtf8(path.string()); }

// --- the lung phantom ---

// Two spheres (right and left lung, the left at 0.8 of the volume) of a 112 x 112 x 56 grid of
// 1 x 1 x 2 mm voxels over 20 time points 0.5 s apart. The volume breathes three tidal cycles of
// 90 cm3 from 300 cm3, is inspired to 600 cm3 and expired by force towards 150 cm3 (time constant
// 0.8 s). numpy writes each ROI's bits in the frame's layout (lines of 14 bytes), the voxel counts,
// the closed-form indices and the texts that "Copy Measures" and "Copy Curves" must give.
const char* kLungScript = R"(
T = 20
times = np.arange(T) * 0.5
def closed(t, scale):
    if t <= 6.0:
        v = 300.0 + 45.0 * (1 - np.cos(np.pi * t))
    elif t < 6.5:
        v = 600.0
    else:
        v = 150.0 + 450.0 * np.exp(-(t - 6.5) / 0.8)
    return scale * v
nx, ny, nz = 112, 112, 56
z, y, x = np.meshgrid((np.arange(nz) - 27.5) * 2, np.arange(ny) - 55.5, np.arange(nx) - 55.5, indexing='ij')
r2 = x * x + y * y + z * z
names = ['right lung', 'left lung']
curves = []
for k, scale in enumerate([1.0, 0.8]):
    bits = []
    counts = []
    for t in times:
        r = (3 * closed(t, scale) * 1000 / (4 * np.pi)) ** (1 / 3)
        mask = r2 <= r * r
        counts.append(int(mask.sum()))
        bits.append(np.packbits(mask, axis=-1))
    np.concatenate(bits).tofile('roi%d.bits' % k)
    np.savetxt('counts%d.txt' % k, np.array(counts), fmt='%d')
    closedCurve = np.array([closed(t, scale) for t in times])
    fvc = closedCurve.max() - closedCurve.min()
    fev1 = closedCurve[13] - closedCurve[15]
    np.savetxt('closed%d.txt' % k, np.array([fvc, fev1, 90.0 * scale]))
    curves.append(np.array(counts) * 2.0 / 1000)

# The indices as documented, implemented again: FEV1 from each local maximum over the next second
# of the interpolated curve; the tidal volume as the median peak-to-trough amplitude of turning
# points with a hysteresis of 5 % of the FVC.
def indices(v):
    n = len(v)
    fvc = v.max() - v.min()
    fev1 = 0.0
    for i in range(n - 1):
        if (i > 0 and v[i] < v[i - 1]) or not v[i] > v[i + 1]:
            continue
        end = min(times[i] + 1.0, times[-1])
        low = np.interp(end, times, v)
        for j in range(i + 1, n):
            if times[j] <= end:
                low = min(low, v[j])
        fev1 = max(fev1, v[i] - low)
    h = 0.05 * fvc
    points = []
    direction = 0
    hi = lo = 0
    ext = 0
    for i in range(1, n):
        if direction == 0:
            if v[i] > v[hi]: hi = i
            if v[i] < v[lo]: lo = i
            if v[i] - v[lo] > h:
                points.append((lo, False)); direction = 1; ext = i
            elif v[hi] - v[i] > h:
                points.append((hi, True)); direction = -1; ext = i
        elif direction > 0:
            if v[i] > v[ext]: ext = i
            elif v[ext] - v[i] > h:
                points.append((ext, True)); direction = -1; ext = i
        else:
            if v[i] < v[ext]: ext = i
            elif v[i] - v[ext] > h:
                points.append((ext, False)); direction = 1; ext = i
    if direction != 0 and points and abs(v[ext] - v[points[-1][0]]) > h:
        points.append((ext, direction > 0))
    amps = [v[a[0]] - v[b[0]] for a, b in zip(points, points[1:]) if a[1] and not b[1]]
    return fvc, fev1, (np.median(amps) if amps else 0.0)

measures = 'name\t MinVol\t MaxVol\t FEV1\t FVC\t FEV1/FVC\tTidalVol\n'
for name, v in zip(names, curves):
    fvc, fev1, tidal = indices(v)
    measures += '%s \t %8.3f\t %8.3f\t %8.3f\t %8.3f\t %5.5f' % (name, v.min(), v.max(), fev1, fvc, fev1 / fvc)
    measures += '\t%5.3f\n' % tidal
open('measures.txt', 'w').write(measures)
text = 'Time\t' + ''.join(n + '\t' for n in names) + '\n'
for k in range(T):
    text += '%e\t' % (times[k] - times[0]) + ''.join('%e \t' % c[k] for c in curves) + '\n'
open('curves.txt', 'w').write(text)
)";

// A 4D ROI volume of w x h x d over the times (each 0.5 s long), named, its bits read from a file
// in the frame's own layout when one is given.
CVol* roi4D(int w, int h, int d, const std::vector<double>& times, const wchar_t* name, const fs::path& bits = {},
            double vz = 2.0) {
  CVol* vol = makeVol(FRM_ROI, w, h, d, int(times.size()), name);
  vol->spc = SPC{1, 1, vz};
  for (size_t t = 0; t < times.size(); ++t) {
    vol->dyn[t].time = times[t];
    vol->dyn[t].timeEnd = times[t] + 0.5;
  }
  if (!bits.empty()) {
    const std::string data = readText(bits);
    EXPECT_EQ(uint64_t(data.size()), PR_FrameMemSize(vol->frame));
    std::memcpy(vol->frame->data, data.data(), std::min<size_t>(data.size(), PR_FrameMemSize(vol->frame)));
  }
  return vol;
}

std::vector<double> halfSeconds(int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) t.push_back(0.5 * i);
  return t;
}

}  // namespace

// The volume curves equal numpy's voxel counts times the voxel volume exactly; the indices agree
// with their closed forms within 1 %; the copied table and the Notepad text are byte-exact.
TEST(RoiVolume4D, LungPhantomCurvesIndicesAndTexts) {
  ASSERT_TRUE(runPython(kLungScript));
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  twk::optest::Documents docs;
  const std::vector<double> times = halfSeconds(20);
  CVol* signal = makeVol(FRM_INT, 112, 112, 56, 20, L"lung 4D");
  for (int t = 0; t < 20; ++t) {
    signal->dyn[t].time = 0.5 * t;
    signal->dyn[t].timeEnd = 0.5 * t + 0.5;
  }
  CDrawDoc* doc = docs.open({makeLayer(signal), makeLayer(roi4D(112, 112, 56, times, L"right lung", folder() / "roi0.bits")),
                             makeLayer(roi4D(112, 112, 56, times, L"left lung", folder() / "roi1.bits"))});
  CDrawSet* set = doc->GetActiveSet();
  set->GetLayer(1)->filter.roiColor = 0x0000FF;
  set->GetLayer(2)->filter.roiColor = 0x00FF00;

  TW_ROIVOLUME4D s;
  ASSERT_TRUE(TW_RoiVolume4DOpen(&s, doc->GetActiveOrFirstView(), set)) << twk::toUtf8(script.lastMessage().wstr());
  ASSERT_EQ(s.curves.size(), 2u);
  EXPECT_EQ(s.colours, (std::vector<COLORREF>{0x0000FF, 0x00FF00}));
  EXPECT_EQ(s.slices, 56);
  EXPECT_DOUBLE_EQ(s.timeSpan, 9.5);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const std::vector<double> counts = readNumbers(folder() / ("counts" + std::to_string(k) + ".txt"));
    ASSERT_EQ(counts.size(), 20u);
    for (int t = 0; t < 20; ++t) EXPECT_EQ(s.curves[size_t(k)][size_t(t)], counts[size_t(t)] * 2.0 / 1000) << t;
    const std::vector<double> closed = readNumbers(folder() / ("closed" + std::to_string(k) + ".txt"));
    TW_ROIVOLUMEMEASURES m;
    ASSERT_TRUE(TW_RoiVolume4DMeasures(s, k, &m));
    EXPECT_NEAR(m.fvc, closed[0], 0.01 * closed[0]);
    EXPECT_NEAR(m.fev1, closed[1], 0.01 * closed[1]);
    EXPECT_NEAR(m.tidal, closed[2], 0.01 * closed[2]);
  }
  // The value axis starts at 0 unless "Floating".
  EXPECT_EQ(s.minimum, 0);
  EXPECT_DOUBLE_EQ(s.maximum, s.curves[0][13]);
  s.floating = true;
  TW_RoiVolume4DMeasure(&s);
  EXPECT_DOUBLE_EQ(s.minimum, s.curves[1][19]);

  ASSERT_TRUE(TW_RoiVolume4DCopyMeasures(s));
  twk::PfHolder<char> clip(PR_LoadStrFromClipboard());
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(std::string(clip.get()), readText(folder() / "measures.txt"));
  ASSERT_TRUE(TW_RoiVolume4DCopyCurves(s));
  ASSERT_EQ(script.shownFileTexts.size(), 1u);
  EXPECT_EQ(twk::toUtf8(script.shownFileTexts[0].wstr()), readText(folder() / "curves.txt"));
  EXPECT_TRUE(script.messages.empty());

  // The status line names the ROI nearest the pointer.
  const TW_PANE_RECT pane{0, 0, 199, 99};
  const TW_PLOT_SCENE scene = TW_RoiVolume4DScene(s, pane);
  EXPECT_TRUE(scene.fillBackground);
  EXPECT_EQ(scene.markers.size(), 40u);
  const int nearTop = TW_RoiVolume4DNearest(s, pane, 137, 2);  // 6.5 s, the right lung's 600 cm3
  EXPECT_EQ(nearTop, 0);
  EXPECT_EQ(TW_RoiVolume4DStatusLine(s, 1).Left(12), CString(L"left lung : "));
  EXPECT_GE(TW_RoiVolume4DStatusLine(s, 0).Find(L" cm3\t MaxVol="), 0);
}

// Opening refuses sets it cannot measure; a single slice reports areas; a constant ROI has no FVC.
TEST(RoiVolume4D, EdgeCasesOfOpeningAndMeasures) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  twk::optest::Documents docs;
  const std::vector<double> times = halfSeconds(4);
  auto box = [](CVol* vol, int t, int count) {
    for (int i = 0; i < count; ++i) twk::setRoiBit(vol->frame, i % 10, i / 10, 0, t, true);
    return vol;
  };
  CVol* bvalues = roi4D(10, 10, 1, times, L"adc roi");
  for (int t = 0; t < 4; ++t) bvalues->dyn[t].bValue = 100.0 * t;
  CVol* shifted = roi4D(10, 10, 1, {0, 0.5, 1, 2}, L"other");
  const struct {
    const char* what;
    std::vector<CDrawVol*> layers;
    const wchar_t* message;
  } refused[] = {
      {"3D only", {makeLayer(makeVol(FRM_INT, 10, 10, 1, 1)), makeLayer(makeVol(FRM_ROI, 10, 10, 1, 1))},
       L"4D ROI is required"},
      {"no 4D ROI marked", {makeLayer(makeVol(FRM_INT, 10, 10, 1, 4)), makeLayer(roi4D(10, 10, 1, times, L"r"), false)},
       L"4D ROI is required"},
      {"b-values", {makeLayer(makeVol(FRM_INT, 10, 10, 1, 4)), makeLayer(bvalues)},
       L"Time dynamic dimension is required"},
      {"other time points", {makeLayer(roi4D(10, 10, 1, times, L"r")), makeLayer(shifted)},
       L"All 4D ROIs must have the same time points"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    script.clear();
    CDrawDoc* doc = docs.open(c.layers);
    TW_ROIVOLUME4D s;
    EXPECT_FALSE(TW_RoiVolume4DOpen(&s, nullptr, doc->GetActiveSet()));
    EXPECT_EQ(script.lastMessage(), L"CDlgRoiVolume4D::OnInitDialog : " + CString(c.message));
    EXPECT_FALSE(TW_DlgRoiVolume4D(nullptr, doc->GetActiveSet()));
  }

  // One slice of 5 mm: areas in cm2 in the status line (100 voxels of 5 mm3 = 0.5 cm3 = 1 cm2),
  // the copied table in cm3; the constant ROI has FVC 0 and FEV1/FVC 0.
  script.clear();
  CVol* breathing = roi4D(10, 10, 1, times, L"slice", {}, 5.0);
  box(breathing, 0, 100);
  box(breathing, 1, 40);
  box(breathing, 2, 100);
  box(breathing, 3, 40);
  CVol* constant = roi4D(10, 10, 1, times, L"still", {}, 5.0);
  for (int t = 0; t < 4; ++t) box(constant, t, 20);
  CDrawDoc* doc = docs.open({makeLayer(breathing), makeLayer(constant)});
  TW_ROIVOLUME4D s;
  ASSERT_TRUE(TW_RoiVolume4DOpen(&s, nullptr, doc->GetActiveSet()));
  EXPECT_EQ(TW_RoiVolume4DStatusLine(s, 0),
            CString(L"slice :    0.400 cm2\t MaxVol=   1.000 cm2\t FEV1=   0.600 cm2\t FVC=   0.600 cm2\t "
                    L"FEV1/FVC=1.00000\tTidalVol=0.600 cm2\t"));
  EXPECT_EQ(TW_RoiVolume4DStatusLine(s, 1),
            CString(L"still :    0.200 cm2\t MaxVol=   0.200 cm2\t FEV1=   0.000 cm2\t FVC=   0.000 cm2\t "
                    L"FEV1/FVC=0.00000\tTidalVol=0.000 cm2\t"));
  EXPECT_EQ(TW_RoiVolume4DMeasuresText(s),
            CString(L"name\t MinVol\t MaxVol\t FEV1\t FVC\t FEV1/FVC\tTidalVol\n"
                    L"slice \t    0.200\t    0.500\t    0.300\t    0.300\t 1.00000\t0.300\n"
                    L"still \t    0.100\t    0.100\t    0.000\t    0.000\t 0.00000\t0.000\n"));
  EXPECT_EQ(TW_RoiVolume4DValueLabel(s.maximum), CString(L"   0.500 cm3"));
  EXPECT_EQ(TW_RoiVolume4DTimeLabel(s.timeSpan), CString(L"1.500"));
  EXPECT_TRUE(script.messages.empty());
}

// --- cardiac output ---

namespace {

// An input function of 60 points 1 s apart: a first pass of area 120 mmol s / L (scipy's gamma
// density times 120, shape 4, scale 1.5 s, from 8 s: 5 L/min for 10 mmol) and a recirculation from
// 20 s, written as concentrations ("Signal" reads them as they are), as relative-enhancement
// signals (S0 200, r1 4.2) and as spoiled-gradient-echo signals of blood (T1 1.4 s, 10 deg, TR
// 5.7 ms, r1 4.2). Also the statistics text expected after an estimate of 10 mmol.
const char* kInputFunctionScript = R"(
from scipy import stats
t = np.arange(60.0)
c = 120 * stats.gamma.pdf(t - 8, 4, scale=1.5) + 60 * stats.gamma.pdf(t - 20, 2, scale=6)
def write(name, values):
    with open(name, 'w') as f:
        f.write('# simulated arterial input function\n')
        for a, b in zip(t, values):
            f.write('%.17g\t%.17g\n' % (a, b))
write('aif_conc.txt', c)
write('aif_relative.txt', 200 * (1 + 4.2 * c))
tr, fa, r10 = 0.0057, np.radians(10), 1 / 1.4
def spgr(r):
    e = np.exp(-tr * r)
    return (1 - e) / (1 - np.cos(fa) * e)
write('aif_spgr.txt', 200 * spgr(r10 + 4.2 * c) / spgr(r10))
write('aif_offset.txt', c + 5)
with open('aif_single.txt', 'w') as f:
    f.write('0\t1\n')
open('stats.txt', 'w').write('Dose = 10.00\nRecirculation start = 20.00\nEstimated CO = 5.00 L\\min\n'
                             'Signal peak = %7.3f\n{ Signal } Concentration peak = %6.2f mmol\\L\n' % (c.max(), c.max()))
)";

struct CardiacOutputFixture : ::testing::Test {
  twk::ScriptedUi script;
  twk::ScopedUi installed{script};
  twk::testing::PresetSnapshot presets{g_CardiacOutputParms};
  static void SetUpTestSuite() { ASSERT_TRUE(runPython(kInputFunctionScript)); }
  void SetUp() override { TW_EditOptions().tempFolder = pathText(folder()); }
  TW_CARDIACOUTPUT loaded(const char* file) {
    TW_CARDIACOUTPUT s;
    TW_CardiacOutputOpen(&s);
    EXPECT_TRUE(TW_CardiacOutputLoad(&s, pathText(folder() / file).GetString())) << twk::toUtf8(script.lastMessage().wstr());
    return s;
  }
};

double trapezoid(const std::vector<double>& v, const std::vector<double>& t) {
  double a = 0;
  for (size_t i = 1; i < v.size(); ++i) a += 0.5 * (v[i] + v[i - 1]) * (t[i] - t[i - 1]);
  return a;
}

// Loading finds the recirculation, fits the first pass and shows the closed-form cardiac output.
TEST_F(CardiacOutputFixture, EstimateOfTheSimulatedBolus) {
  TW_CARDIACOUTPUT s = loaded("aif_conc.txt");
  EXPECT_EQ(s.caption, L"Cardiac Output Measurement and Correction: " + pathText(folder() / "aif_conc.txt"));
  EXPECT_NEAR(s.recirculationStart, 20, 1.0);
  ASSERT_FALSE(s.gamma.empty());
  EXPECT_EQ(s.gammaTimes.front(), 0);
  EXPECT_EQ(s.gammaTimes.back(), 59);
  EXPECT_NEAR(trapezoid(s.gamma, s.gammaTimes), 120, 0.02 * 120);
  ASSERT_FALSE(s.firstConc.empty());
  EXPECT_EQ(s.firstSignal, s.firstConc);  // "Signal": no conversion
  EXPECT_EQ(TW_CardiacOutputValueName(s), CString(L"Signal"));
  s.dose = 10;
  CString text;
  ASSERT_TRUE(TW_CardiacOutputEstimate(&s, &text));
  EXPECT_EQ(text, CString(L"5.00"));
  EXPECT_EQ(twk::toUtf8(TW_CardiacOutputStatsText(s).wstr()), readText(folder() / "stats.txt"));
  ASSERT_TRUE(TW_CardiacOutputStats(s));
  ASSERT_EQ(script.shownFileTexts.size(), 1u);
  EXPECT_EQ(twk::toUtf8(script.shownFileTexts[0].wstr()), readText(folder() / "stats.txt"));

  // The plot: six value and time labels, the marker at the recirculation start.
  const TW_CARDIACOUTPUTPLOT plot = TW_CardiacOutputPlot(s, TW_PANE_RECT{0, 0, 590, 200});
  EXPECT_EQ(plot.values[0], CString(L"  0.0000"));
  EXPECT_EQ(plot.times[5], CString(L" 59.00 s"));
  EXPECT_EQ(plot.markerX, 200);
  // A click at a third of the frame moves the recirculation start there and refits.
  ASSERT_TRUE(TW_CardiacOutputClick(&s, TW_PANE_RECT{0, 0, 60, 100}, 25, 50));
  EXPECT_DOUBLE_EQ(s.recirculationStart, 25);
  EXPECT_FALSE(TW_CardiacOutputClick(&s, TW_PANE_RECT{0, 0, 60, 100}, 60, 50));
  TW_CardiacOutputFindRecirculation(&s);
  EXPECT_NEAR(s.recirculationStart, 20, 1.0);
}

// Each method corrects the input function so that the cardiac output estimated again from the
// corrected concentration is the one entered; the saved curves read back to 1e-9.
TEST_F(CardiacOutputFixture, EachCorrectionReachesTheEnteredCardiacOutput) {
  const struct {
    const char* file;
    uint32_t conversion;
    int method;
    double target;
  } cases[] = {
      {"aif_relative.txt", 1, 0, 6.0},
      {"aif_relative.txt", 1, 1, 5.5},
      {"aif_spgr.txt", 5, 2, 5.6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    TW_CARDIACOUTPUT s = loaded(c.file);
    EXPECT_EQ(s.concConv.method, 0u);  // a load goes back to "Signal"
    s.concConv.method = c.conversion;
    TW_CardiacOutputRefresh(&s);
    EXPECT_EQ(TW_CardiacOutputValueName(s), CString(L"Whole blood concentration (mmol/L)"));
    s.dose = 10;
    s.actualCO = c.target;
    s.method = c.method;
    CString text;
    ASSERT_TRUE(TW_CardiacOutputEstimate(&s, &text));
    EXPECT_EQ(text, CString(L"5.00"));
    ASSERT_TRUE(TW_CardiacOutputCorrect(&s)) << twk::toUtf8(script.lastMessage().wstr());
    ASSERT_EQ(s.corrConc.size(), s.signal.size());
    double perSecond = 0;
    ASSERT_TRUE(VA_CalculateCardiacOutput(s.gammaPrecision * 1000, s.corrConc.data(), s.corrTimes.data(),
                                          int(s.corrTimes.size()), s.recirculationStart, s.dose, &perSecond));
    EXPECT_NEAR(perSecond * 60, c.target, 0.01 * c.target);

    for (bool corrected : {false, true}) {
      const fs::path file = folder() / (corrected ? "corrected.txt" : "uncorrected.txt");
      ASSERT_TRUE(TW_CardiacOutputSave(s, corrected, pathText(file).GetString()));
      CString header;
      twk::PfHolder<double> times, values;
      int count = 0;
      ASSERT_TRUE(PR_LoadTacFile(pathText(file).GetString(), &header, &times.p, &count, &values.p, false));
      const std::vector<double>& expected = corrected ? s.corrConc : s.conc;
      ASSERT_EQ(count, int(expected.size()));
      for (int i = 0; i < count; ++i) {
        EXPECT_NEAR(values[i], expected[size_t(i)], 1e-9);
        EXPECT_EQ(times[i], double(i));
      }
      EXPECT_EQ(header, CString(corrected ? L"corrected\n" : L"uncorrected\n"));
    }
  }
  EXPECT_TRUE(script.messages.empty());
}

// The messages of "Correct" and of the saves, in the order the handlers check; each leaves the
// curves as they were.
TEST_F(CardiacOutputFixture, MessagesOfCorrectAndSave) {
  const struct {
    const char* what;
    const char* file;  // null: nothing loaded
    double dose, co;
    double start;      // 0: as found
    int action;        // 0 correct, 1 save uncorrected, 2 save corrected, 3 save into a missing folder, 4 estimate
    const wchar_t* message;
  } cases[] = {
      {"nothing loaded", nullptr, 10, 6, 0, 0, L"CDlgCardiacOutput::OnBnClickedIfCorrect : Original input function is not present"},
      {"first value not 0", "aif_offset.txt", 10, 6, 0, 0,
       L"CDlgCardiacOutput::OnBnClickedIfCorrect : Unsuitable concentration conversion"},
      {"dose 0", "aif_conc.txt", 0, 0, 0, 0, L"CDlgCardiacOutput::OnBnClickedIfCorrect : Invalid dose is specified"},
      {"cardiac output 0", "aif_conc.txt", 10, 0, 0, 0,
       L"CDlgCardiacOutput::OnBnClickedIfCorrect : Invalid Cardiac Output is specified"},
      {"no gamma fit", "aif_conc.txt", 10, 6, 2, 0,
       L"CDlgCardiacOutput::OnBnClickedIfCorrect : Gamma variate fit is not present"},
      {"estimate without a fit", "aif_conc.txt", 10, 6, 2, 4,
       L"CDlgCardiacOutput::OnBnClickedEstimateCO : Gamma variate fit is not present"},
      {"estimate without a curve", nullptr, 10, 6, 0, 4,
       L"CDlgCardiacOutput::OnBnClickedEstimateCO : Original input function is not present"},
      {"save nothing", nullptr, 0, 0, 0, 1, L"CDlgCardiacOutput::IfSave : Original input function is not present"},
      {"save no correction", "aif_conc.txt", 0, 0, 0, 2,
       L"CDlgCardiacOutput::IfSave : Corrected input function is not present"},
      {"save fails", "aif_conc.txt", 0, 0, 0, 3, L"CDlgCardiacOutput::IfSave : Failed to save Input Function file"},
      {"shift of a zero baseline", "aif_conc.txt", 10, 6, 0, 0,
       L"VA_InputFunctionCardiacOutputCorrection : A baseline signal S0 other than 0 is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TW_CARDIACOUTPUT s;
    TW_CardiacOutputOpen(&s);
    if (c.file) s = loaded(c.file);
    if (c.start > 0) {
      s.recirculationStart = c.start;
      TW_CardiacOutputGammaFit(&s);
      TW_CardiacOutputFirstPass(&s);
    }
    s.dose = c.dose;
    s.actualCO = c.co;
    const std::vector<double> conc = s.conc, gamma = s.gamma;
    script.clear();
    bool done = true;
    switch (c.action) {
      case 0: done = TW_CardiacOutputCorrect(&s); break;
      case 1: done = TW_CardiacOutputSave(s, false, pathText(folder() / "x.txt").GetString()); break;
      case 2: done = TW_CardiacOutputSave(s, true, pathText(folder() / "x.txt").GetString()); break;
      case 3: done = TW_CardiacOutputSave(s, false, pathText(folder() / "missing" / "x.txt").GetString()); break;
      default: done = TW_CardiacOutputEstimate(&s, nullptr); break;
    }
    EXPECT_FALSE(done);
    EXPECT_EQ(script.lastMessage(), CString(c.message));
    EXPECT_TRUE(s.corrConc.empty());
    EXPECT_EQ(s.conc, conc);
    EXPECT_EQ(s.gamma, gamma);
  }
}

// A file that is not a curve file, or one of a single point, changes nothing; a good file after
// another conversion goes back to "Signal". OK stores the program-wide values, a dialog left
// without OK does not.
TEST_F(CardiacOutputFixture, LoadKeepsTheCurveOnBadFilesAndOkStoresTheValues) {
  TW_CARDIACOUTPUT s = loaded("aif_conc.txt");
  const std::vector<double> signal = s.signal, gamma = s.gamma;
  const CString caption = s.caption;
  std::ofstream(folder() / "not_a_curve.txt") << "time value\nsome text\n";
  const struct {
    const char* file;
    const wchar_t* message;
  } bad[] = {
      {"not_a_curve.txt", L"line 1: expected a time and a value"},
      {"aif_single.txt",
       L"CDlgCardiacOutput::OnBnClickedLoad : The input function needs at least two time points with increasing times"},
      {"missing.txt", L"PR_LoadTacFile : Unable to read "},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.file);
    script.clear();
    EXPECT_FALSE(TW_CardiacOutputLoad(&s, pathText(folder() / b.file).GetString()));
    EXPECT_GE(script.lastMessage().Find(b.message), 0) << twk::toUtf8(script.lastMessage().wstr());
    EXPECT_EQ(s.signal, signal);
    EXPECT_EQ(s.gamma, gamma);
    EXPECT_EQ(s.caption, caption);
  }
  // A cancelled picker changes nothing either.
  script.clear();
  script.cancelPicker();
  EXPECT_FALSE(TW_CardiacOutputLoad(&s, L""));
  EXPECT_EQ(s.signal, signal);

  s.concConv.method = 2;
  s.gammaPrecision = 7;
  s.coPrecision = 99;
  s.blood.t1 = 1.9;
  TW_CARDIACOUTPUT other;
  TW_CardiacOutputOpen(&other);
  EXPECT_EQ(other.gammaPrecision, 50);
  EXPECT_EQ(other.coPrecision, 500);
  EXPECT_EQ(other.blood.t1, 1.4);
  EXPECT_EQ(other.concConv.method, 0u);
  EXPECT_EQ(other.concConv.flipAngle, 10.0);
  EXPECT_EQ(other.concConv.r1, 4.2);
  TW_CardiacOutputStore(s);
  TW_CardiacOutputOpen(&other);
  EXPECT_EQ(other.gammaPrecision, 7);
  EXPECT_EQ(other.coPrecision, 99);
  EXPECT_EQ(other.blood.t1, 1.9);
  EXPECT_EQ(other.concConv.method, 2u);
  ASSERT_TRUE(TW_CardiacOutputLoad(&s, pathText(folder() / "aif_conc.txt").GetString()));
  EXPECT_EQ(s.concConv.method, 0u);
}

}  // namespace

// --- IDIF presets ---

namespace {

VA_IDIFOMNIDIR tablePreset(double maxLength, double diameter, double tolerance, double threshold) {
  VA_IDIFOMNIDIR p{};
  p.conversion = 0;
  p.reserved = 2.0;
  p.maxLength = maxLength;
  p.minDiameter = diameter;
  p.maxDiameter = diameter;
  p.maxTurn = 30;
  p.bidirectional = 1;
  p.adaptive = 1;
  p.norm = 2;
  p.peakTimeTolerance = tolerance;
  p.peakLowThreshold = threshold;
  p.higherSignal = 0;
  p.higherPercentage = 100;
  p.higherVolume = 200;
  p.trackingMap = 0;
  return p;
}

}  // namespace

// After start-up the presets hold the table's values under the names the rows pass.
TEST(IdifPresets, StartUpValuesAndNames) {
  const struct {
    const char* name;
    const VA_IDIFOMNIDIR* record;
    VA_IDIFOMNIDIR expected;
  } presets[] = {
      {"g_IdifParms", &g_IdifGeneral, tablePreset(20, 5, 20, 70)},
      {"g_IdifLiverVenous", &g_IdifVenousRegistered, tablePreset(15, 7.5, 0, 80)},
      {"g_IdifLiverArterial", &g_IdifArterialUnregistered, tablePreset(15, 5, 10, 70)},
      {"g_IdifPalvenArterial", &g_IdifArterial, tablePreset(15, 5, 20, 70)},
  };
  for (const auto& p : presets) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(std::memcmp(p.record, &p.expected, sizeof(VA_IDIFOMNIDIR)), 0);
    EXPECT_EQ(TW_FindPreset(p.name, typeid(VA_IDIFOMNIDIR)), p.record);
  }
}

// Cancel and refused values leave the preset byte for byte; OK writes every field; a silent run
// passes the stored values through the ranges; the disabled edit keeps its value.
TEST(IdifPresets, DialogWritesOnlyOnOk) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  VA_IDIFOMNIDIR record = g_IdifArterial;
  const VA_IDIFOMNIDIR before = record;
  script.cancelValues();
  EXPECT_FALSE(TW_DlgBloodVesselFinderDir(&record, false));
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);

  // Fields in order: conversion, length, min and max diameter, turn, bi-directional, adaptive,
  // norm, peak time tolerance, low threshold, selection, percentage, volume, tracking map.
  script.clear();
  script.answerValues({1, 600, 4, 6, 45, 0, 1, 1, 12, 65, 1, 50, 350, 1})   // length 600 refused
      .answerValues({1, 400, 4, 6, 45, 0, 1, 1, 12, 65, 1, 50, 350, 1});
  ASSERT_TRUE(TW_DlgBloodVesselFinderDir(&record, false));
  EXPECT_EQ(script.messages[1].Find(L"Max length (mm)"), 0) << twk::toUtf8(script.messages[1].wstr());
  EXPECT_EQ(record.conversion, 1u);
  EXPECT_EQ(record.maxLength, 400);
  EXPECT_EQ(record.minDiameter, 4);
  EXPECT_EQ(record.maxDiameter, 6);
  EXPECT_EQ(record.maxTurn, 45);
  EXPECT_EQ(record.bidirectional, 0);
  EXPECT_EQ(record.adaptive, 1);
  EXPECT_EQ(record.norm, 1);
  EXPECT_EQ(record.peakTimeTolerance, 12);
  EXPECT_EQ(record.peakLowThreshold, 65);
  EXPECT_EQ(record.higherSignal, 1);
  EXPECT_EQ(record.higherPercentage, 100);  // greyed by "volume (mm3)": kept
  EXPECT_EQ(record.higherVolume, 350);
  EXPECT_EQ(record.trackingMap, 1);
  EXPECT_EQ(record.reserved, 2.0);

  // Silent: the stored values pass (true, unchanged), or a value out of range refuses.
  const VA_IDIFOMNIDIR accepted = record;
  script.clear();
  EXPECT_TRUE(TW_DlgBloodVesselFinderDir(&record, true));
  EXPECT_EQ(std::memcmp(&record, &accepted, sizeof record), 0);
  record.peakLowThreshold = 120;
  const VA_IDIFOMNIDIR outOfRange = record;
  EXPECT_FALSE(TW_DlgBloodVesselFinderDir(&record, true));
  EXPECT_EQ(std::memcmp(&record, &outOfRange, sizeof record), 0);
  EXPECT_TRUE(script.prompts.empty());
}

// --- the single-curve commands ---

namespace {

// A curve file of the ramp 2 + 0.5 t at t = 0, 2, ..., 38 s: its statistics are closed forms.
fs::path rampFile() {
  const fs::path file = folder() / "ramp.txt";
  std::ofstream out(file);
  for (int i = 0; i < 20; ++i) out << 2.0 * i << "\t" << 2 + 0.5 * (2.0 * i) << "\n";
  return file;
}

}  // namespace

// "Process Single Curve": the file opens as a one-voxel 4D document, the whole-volume ROI is fitted
// as one curve by model 0 (the driver's single-curve results) and the document is closed. Without
// the results window (a headless run) the fit is told in a box: the report is all the user gets.
TEST(SingleCurve, ProcessSingleCurveFitsTheFileAndClosesItsDocument) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  twk::optest::Documents docs;
  CDynExp host;
  ASSERT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
  const int all[DYNEXP_NUM_OUTPUTS] = {1, 1, 1, 1, 1, 1, 1, 1};
  host.SetParmReq(all, DYNEXP_NUM_OUTPUTS);
  host.tissueConc.method = 0;
  TW_SetDynExpHost(&host);
  CString report;
  int minimised = 0, roiVoxels = -1;
  TW_SetSingleCurveView([&](const TW_SINGLECURVE& results, const CString& text) {
    report = text;
    if (results.rois && results.rois[0]) roiVoxels = results.rois[0]->W() * results.rois[0]->H();
    return true;
  });
  const int before = twk::optest::Documents::openCount();
  script.answerOpenFile(pathText(rampFile())).answerValues({0, 0});  // the curve button, no model volume
  EXPECT_TRUE(TW_ProcessSingleCurve([&](CDrawDoc*) { ++minimised; }));
  TW_SetSingleCurveView(nullptr);
  EXPECT_EQ(minimised, 1);
  EXPECT_EQ(roiVoxels, 1);
  EXPECT_EQ(twk::optest::Documents::openCount(), before);
  EXPECT_FALSE(script.pendingAnswers());
  // The ramp's maximum, spread, median, mean and standard deviation over its 20 points.
  const double mean = 2 + 0.5 * 19, sd = std::sqrt((400.0 - 1) / 12) * 1.0;
  const CString expected = FmtStr(L"ramp\nroi : Max value\t%e\t", 21.0);
  EXPECT_EQ(report.Left(expected.GetLength()), expected) << twk::toUtf8(report.wstr());
  for (double value : {21.0, 19.0, mean, mean, sd}) {
    EXPECT_GE(report.Find(FmtStr(L"%e", value)), 0) << value << " in " << twk::toUtf8(report.wstr());
  }
  // Headless: the same report in a box.
  script.clear();
  script.answerOpenFile(pathText(rampFile())).answerValues({0, 0});
  EXPECT_TRUE(TW_ProcessSingleCurve(nullptr));
  EXPECT_EQ(script.lastMessage(), report) << script.lastMessage().toUtf8();
  // A cancelled picker opens nothing.
  script.clear();
  script.cancelPicker();
  EXPECT_FALSE(TW_ProcessSingleCurve(nullptr));
  EXPECT_EQ(twk::optest::Documents::openCount(), before);
  TW_SetDynExpHost(nullptr);
}

// "Process Single Curve with Monte Carlo": noisy copies of the curve in a volume, fitted voxel by
// voxel into map layers of the document, which stays open.
TEST(SingleCurve, MonteCarloFitsEveryVoxel) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  twk::optest::Documents docs;
  CDynExp host;
  ASSERT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
  const int first[DYNEXP_NUM_OUTPUTS] = {1};
  host.SetParmReq(first, DYNEXP_NUM_OUTPUTS);
  host.tissueConc.method = 0;
  TW_SetDynExpHost(&host);
  const int before = twk::optest::Documents::openCount();
  // The file, the volume's size and noise (4 x 3 x 1, 5 %), the voxelwise button.
  script.answerOpenFile(pathText(rampFile())).answerValues({4, 3, 1, 5}).answerValues({0, 0});
  EXPECT_TRUE(TW_ProcessSingleCurveMonteCarlo());
  TW_SetDynExpHost(nullptr);
  ASSERT_EQ(twk::optest::Documents::openCount(), before + 1);
  CDrawSet* set = TW_GetAllDocuments().back()->GetActiveSet();
  ASSERT_EQ(set->NumLayers(), 2);
  const CVol* map = set->GetLayerVol(1);
  EXPECT_TRUE(map->IsParamMap());
  for (int x = 0; x < 4; ++x) EXPECT_NEAR(twk::voxelValue(map->frame, x, 1, 0, 0), 21.0, 0.3 * 21.0);
}
