// "Lung Curve Display": a nibabel-written breathing phantom (two ellipsoidal lungs over 81 time
// points) checked against numpy's voxel counts and inferior-surface levels and against the known
// breathing; the refusals of the opening, the resampling table, the report's exact texts and its
// guarded divisions, and the Qt window offscreen.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "BoundedRun.h"
#include "CommandTable.h"
#include "EscAfter.h"
#include "DlgLungDisplay.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "LungDisplay.h"
#include "OperationsTestKit.h"
#include "PythonRun.h"
#include "ScriptedUi.h"
#include "SegTestApp.h"
#include "TestFolder.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "paths/ValueText.h"
#include "volume/VoxelAccess.h"

using twk::optest::Documents;
using twk::testkit::makeLayer;
using twk::testkit::makeVol;
namespace fs = std::filesystem;

namespace {

fs::path folder() {
  const fs::path dir = twk::testing::testFolder() / "lung_display_test";
  fs::create_directories(dir);
  return dir;
}

bool runPython(const std::string& script) {
  return twk::testing::runPython((folder() / "phantom.py").string(),
                                 "import numpy as np, os\nos.chdir(\"" + folder().string() + "\")\n" + script);
}

std::vector<double> readNumbers(const fs::path& path) {
  std::ifstream in(path);
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}

std::string utf8(const CString& s) { return twk::toUtf8(s.wstr()); }

// The breathing phantom: a label volume (1 left lung, 2 right lung) of 176 x 150 x 64 voxels of
// 2 x 2 x 4 mm over 81 time points 0.25 s apart (20 s). Each lung is an ellipsoid hanging from a
// fixed apex whose cranio-caudal semi-axis grows with the breathing: per cycle a half-cosine rise
// over the inspiration (1.5 s + jitter) and a half-cosine fall over the expiration (2.5 s +
// jitter), the first minimum at 1 s; the amplitudes are 480 and 420 cm3, and the mean level of the
// inferior surface then moves 2.0 and 1.6 cm. numpy writes the voxel counts, the inferior-surface
// levels (the mean over the columns of the lowest voxel, mm), the counts of slice 40, the times
// of the breathing's minima and maxima and the SD of the complete cycles' jitter.
const char* kPhantom = R"(
import nibabel as nib
nx, ny, nz, T = 176, 150, 64, 81
dt = 0.25
times = np.arange(T) * dt
jitter = [0.12, -0.06, 0.06, -0.12, 0.0, 0.0]
starts = [1.0]
for j in jitter:
    starts.append(starts[-1] + 4.0 + 2 * j)
def shape(t):
    if t < starts[0]:
        return 0.5 * (1 + np.cos(np.pi * (t + 1.5) / 2.5))
    c = max(i for i in range(len(starts) - 1) if starts[i] <= t)
    ins = 1.5 + jitter[c]
    out = starts[c + 1] - starts[c] - ins
    s = t - starts[c]
    return 0.5 * (1 - np.cos(np.pi * s / ins)) if s < ins else 0.5 * (1 + np.cos(np.pi * (s - ins) / out))
x = np.arange(nx)[:, None, None] * 2.0
y = np.arange(ny)[None, :, None] * 2.0
z = np.arange(nz)[None, None, :] * 4.0
apex = 60 * 4.0
lungs = [dict(cx=48 * 2.0, a=75.0, b=127.0, amp=480.0), dict(cx=128 * 2.0, a=75.0, b=139.0, amp=420.0)]
labels = np.zeros((nx, ny, nz, T), np.uint8)
counts = [[], []]
levels = [[], []]
slice_counts = [[], []]
for k, lung in enumerate(lungs):
    q = ((x - lung['cx']) / lung['a']) ** 2 + ((y - 150.0) / lung['b']) ** 2
    dc = lung['amp'] * 1000.0 / (4.0 / 3.0 * np.pi * lung['a'] * lung['b'])
    for i, t in enumerate(times):
        c = 90.0 + dc * shape(t)
        mask = q + ((z - (apex - c)) / c) ** 2 <= 1.0
        labels[..., i][mask] = k + 1
        counts[k].append(int(mask.sum()))
        has = mask.any(axis=2)
        levels[k].append(float(mask.argmax(axis=2)[has].mean() * 4.0))
        slice_counts[k].append(int(mask[:, :, 40].sum()))
img = nib.Nifti1Image(labels, np.diag([2.0, 2.0, 4.0, 1.0]))
img.header.set_zooms((2.0, 2.0, 4.0, dt))
img.header.set_xyzt_units('mm', 'sec')
nib.save(img, 'lungs.nii')
for k, name in enumerate(['left', 'right']):
    np.savetxt('counts_%s.txt' % name, np.array(counts[k]), fmt='%d')
    np.savetxt('levels_%s.txt' % name, np.array(levels[k]), fmt='%.17g')
    np.savetxt('slice_%s.txt' % name, np.array(slice_counts[k]), fmt='%d')
minima = [s for s in starts if s < times[-1]]
maxima = [s + 1.5 + j for s, j in zip(starts, jitter) if s + 1.5 + j < times[-1]]
np.savetxt('minima.txt', np.array(minima))
np.savetxt('maxima.txt', np.array(maxima))
complete = [j for s, j in zip(starts, jitter) if s + 4 + 2 * j < times[-1]]
np.savetxt('jitter_sd.txt', np.array([np.std(complete, ddof=1)]))
)";

// The two lungs of the label volume as 4D ROIs with its geometry and times; all slices, or the one
// slice z as a single-slice series.
struct Lungs {
  CVol* left = nullptr;
  CVol* right = nullptr;
};
Lungs lungsOf(const CVol* labels, int slice = -1) {
  const DIM3D d = *labels->Dim();
  const int z0 = slice < 0 ? 0 : slice, depth = slice < 0 ? d.d : 1;
  auto make = [&](const wchar_t* name) {
    auto* vol = new CVol;
    vol->frame = PR_FrameCreate(FRM_ROI, 1, DIM3D{d.w, d.h, depth, d.t}, true);
    vol->name = name;
    vol->spc = labels->spc;
    vol->SetOrientation(labels->orient);
    if (labels->imgPos) {
      vol->imgPos = static_cast<DPOINT3D*>(pf_malloc(int64_t(depth) * int64_t(sizeof(DPOINT3D))));
      std::memcpy(vol->imgPos, labels->imgPos + z0, size_t(depth) * sizeof(DPOINT3D));
    }
    vol->SetDynamicCoords(labels->dyn, d.t);
    return vol;
  };
  Lungs l{make(L"/data/left lung.nii"), make(L"/data/right lung.nii")};
  for (int t = 0; t < d.t; ++t)
    for (int z = 0; z < depth; ++z)
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x) {
          const double v = twk::voxelValue(labels->frame, x, y, z + z0, t);
          if (v == 1) twk::setRoiBit(l.left->frame, x, y, z, t, true);
          if (v == 2) twk::setRoiBit(l.right->frame, x, y, z, t, true);
        }
  return l;
}

class LungDisplay : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    twk::segtest::app();
    ASSERT_TRUE(runPython(kPhantom));
    labels_ = VA_RAW_CreateVol(CString::fromUtf8((folder() / "lungs.nii").string()).GetString(), true);
    ASSERT_NE(labels_, nullptr);
  }
  static void TearDownTestSuite() {
    delete labels_;
    labels_ = nullptr;
  }
  // A document of the label volume and the two lungs, the right lung's layer first.
  CDrawDoc* openPhantom(int slice = -1) {
    Lungs l = lungsOf(labels_, slice);
    auto* base = new CVol(*labels_);
    CDrawDoc* doc = docs_.open({makeLayer(base), makeLayer(l.right), makeLayer(l.left)});
    doc->GetActiveSet()->GetLayer(1)->filter.roiColor = 0xFF0000;
    doc->GetActiveSet()->GetLayer(2)->filter.roiColor = 0x0000FF;
    return doc;
  }
  static CVol* labels_;
  Documents docs_;
  twk::ScriptedUi ui_;
  twk::ScopedUi installed_{ui_};
};
CVol* LungDisplay::labels_ = nullptr;

// The value after "name=" or "name =" in a report line.
double reportValue(const CString& report, const std::string& name) {
  const std::string text = utf8(report);
  const size_t at = text.find(name);
  if (at == std::string::npos) {
    ADD_FAILURE() << name << " not in\n" << text;
    return NAN;
  }
  size_t p = at + name.size();
  while (p < text.size() && (text[p] == ' ' || text[p] == '=')) ++p;
  return std::strtod(text.c_str() + p, nullptr);
}

}  // namespace

// The raw curves equal numpy's voxel counts times the voxel volume exactly and the diaphragm its
// inferior-surface levels; the turning points, the phase durations and their spread, the tidal
// volume, the FVC and the diaphragm's amplitude are those the phantom was made with.
TEST_F(LungDisplay, PhantomCurvesCycleAndIndices) {
  CDrawDoc* doc = openPhantom();
  TW_LUNGDISPLAY s;
  ASSERT_TRUE(TW_LungDisplayOpen(&s, Documents::viewOf(doc))) << utf8(ui_.lastMessage());
  ASSERT_EQ(s.regions.size(), 2u);
  EXPECT_EQ(s.regions[0].vol->name, L"/data/left lung.nii");  // the right lung's layer came first
  EXPECT_EQ(s.regions[0].colour, 0x0000FFu);
  EXPECT_EQ(s.regions[1].colour, 0xFF0000u);
  EXPECT_FALSE(s.singleSlice);
  ASSERT_EQ(s.times.size(), 81u);
  EXPECT_DOUBLE_EQ(s.span, 20.0);
  EXPECT_EQ(s.resolutionText, L"0.25000 sec");

  const double amplitude[2] = {480, 420}, diaphragm[2] = {2.0, 1.6};
  const std::vector<double> minima = readNumbers(folder() / "minima.txt");
  const std::vector<double> maxima = readNumbers(folder() / "maxima.txt");
  const double jitterSD = readNumbers(folder() / "jitter_sd.txt").at(0);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const TW_LUNGREGION& r = s.regions[size_t(k)];
    const std::string side = k == 0 ? "left" : "right";
    const std::vector<double> counts = readNumbers(folder() / ("counts_" + side + ".txt"));
    const std::vector<double> levels = readNumbers(folder() / ("levels_" + side + ".txt"));
    ASSERT_EQ(r.rawVolume.size(), 81u);
    ASSERT_EQ(r.rawDiaphragm.size(), 81u);
    for (int t = 0; t < 81; ++t) {
      EXPECT_EQ(r.rawVolume[size_t(t)], counts[size_t(t)] * (2.0 * 2.0 * 4.0 / 1000)) << t;
      EXPECT_NEAR(r.rawDiaphragm[size_t(t)], (levels[0] - levels[size_t(t)]) / 10, 1e-9) << t;
    }
    const auto [lo, hi] = std::minmax_element(r.diaphragm.begin(), r.diaphragm.end());
    EXPECT_NEAR(*hi - *lo, diaphragm[k], 0.2);

    // Minima and maxima alternate at the samples nearest the known turns (within one sample).
    std::vector<double> expected;
    for (size_t i = 0; i < minima.size(); ++i) {
      if (i > 0 && i - 1 < maxima.size()) expected.push_back(maxima[i - 1]);
      expected.push_back(minima[i]);
    }
    if (maxima.size() >= minima.size()) expected.push_back(maxima.back());
    ASSERT_EQ(r.extremums.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_LE(std::abs(r.extremums[i] - expected[i] / 0.25), 1.0) << i;
      const bool maximum = i % 2 == 1;
      const int e = r.extremums[i];
      EXPECT_EQ(r.volume[size_t(e)] > r.volume[size_t(e - 1)] || r.volume[size_t(e)] > r.volume[size_t(e + 1)], maximum)
          << i;
    }

    ASSERT_TRUE(r.HasCycle());
    EXPECT_NEAR(r.inspiration.times.back() - r.inspiration.times.front(), 1.5, 0.25);
    EXPECT_NEAR(r.expiration.times.back() - r.expiration.times.front(), 2.5, 0.25);
    EXPECT_NEAR(r.inspirationSD, jitterSD, 0.05);
    EXPECT_NEAR(r.expirationSD, jitterSD, 0.05);
    EXPECT_EQ(r.cycleSpline.values.size(), r.cycle.values.size());
    EXPECT_EQ(r.cycleDerivative.size(), r.cycle.values.size());
    EXPECT_EQ(r.fullSpline.values.size(), 81u);
  }

  CString report;
  TW_LungDisplayFillReport(s, &report);
  EXPECT_TRUE(report.wstr().starts_with(L"[Rgt and Lft] report for source Samples = 81 TimeSpan = 2.000000e+01\n"))
      << utf8(report);
  // The first region's unlabelled lines come first; the second's after the first's labelled ones.
  const std::string text = utf8(report);
  const size_t second = text.find("MinVol=", text.find("LftIncoherence2period"));
  ASSERT_NE(second, std::string::npos) << text;
  const CString leftPart = CString::fromUtf8(text.substr(0, second)), rightPart = CString::fromUtf8(text.substr(second));
  for (int k = 0; k < 2; ++k) {
    const CString& part = k == 0 ? leftPart : rightPart;
    EXPECT_NEAR(reportValue(part, "FVC"), amplitude[k], 0.05 * amplitude[k]);
    EXPECT_NEAR(reportValue(part, "TidalVol"), amplitude[k], 0.05 * amplitude[k]);
  }
  EXPECT_EQ(text.find("inf"), std::string::npos);
  EXPECT_EQ(text.find("nan"), std::string::npos);
  EXPECT_TRUE(ui_.messages.empty()) << utf8(ui_.lastMessage());

  // The report reaches the text viewer.
  ASSERT_TRUE(TW_LungDisplayReport(s));
  ASSERT_EQ(ui_.shownFileTexts.size(), 1u);
  EXPECT_EQ(ui_.shownFileTexts[0], report);
}

// Resampling: a resolution is taken as the step nearest it that divides the span; refused values
// change nothing; "Reset" gives the native times back; "Synchronize" makes both lungs one curve.
TEST_F(LungDisplay, ResamplingTableResetAndSynchronize) {
  CDrawDoc* doc = openPhantom();
  TW_LUNGDISPLAY s;
  ASSERT_TRUE(TW_LungDisplayOpen(&s, Documents::viewOf(doc)));
  const std::vector<double> native = s.times;
  const struct {
    double resolution;
    bool taken;
    size_t samples;
    double step;
  } table[] = {
      {0.5, true, 41, 0.5}, {0.3, true, 68, 20.0 / 67}, {0.000005, false, 0, 0}, {150, false, 0, 0},
      {45, false, 0, 0},  // above twice the span: a single sample
      {30, true, 2, 20},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.resolution);
    ui_.messages.clear();
    const std::vector<double> before = s.times;
    const double shown = PR_SetValuePrecision(s.resolution, 4);
    ui_.answerValues({c.resolution});
    EXPECT_EQ(TW_LungDisplaySetTemporalResolution(&s), c.taken);
    ASSERT_FALSE(ui_.prompts.empty());
    EXPECT_EQ(ui_.prompts.back().at(0).label, L"Temporal resolution (sec)");
    EXPECT_EQ(ui_.prompts.back().at(0).number, shown);  // the current resolution to 4 digits
    if (!c.taken) {
      EXPECT_EQ(ui_.lastMessage(), L"CDlgLungDisplay::OnBnClickedSetTemporalResol : Invalid temporal resolution");
      EXPECT_EQ(s.times, before);
      continue;
    }
    ASSERT_EQ(s.times.size(), c.samples);
    EXPECT_DOUBLE_EQ(s.resolution, c.step);
    EXPECT_EQ(s.resolutionText, FmtStr(L"%5.5lf sec", c.step));
    for (const TW_LUNGREGION& r : s.regions) EXPECT_EQ(r.volume.size(), c.samples);
  }
  ASSERT_TRUE(TW_LungDisplayReset(&s));
  EXPECT_EQ(s.times, native);
  EXPECT_EQ(s.regions[0].volume, s.regions[0].rawVolume);

  ASSERT_TRUE(TW_LungDisplaySetSynchronize(&s, true));
  EXPECT_EQ(s.regions[0].volume, s.regions[1].volume);
  EXPECT_EQ(s.regions[0].extremums, s.regions[1].extremums);
  for (size_t k = 0; k < s.times.size(); ++k)
    EXPECT_DOUBLE_EQ(s.regions[0].volume[k], 0.5 * (s.regions[0].rawVolume[k] + s.regions[1].rawVolume[k]));
  CString report;
  TW_LungDisplayFillReport(s, &report);
  const std::string text = utf8(report);
  const size_t second = text.find("MinVol=", text.find("LftIncoherence2period"));
  ASSERT_NE(second, std::string::npos);
  std::string left = text.substr(text.find("MinVol="), second - text.find("MinVol="));
  std::string right = text.substr(second);
  for (size_t p; (p = left.find("Lft")) != std::string::npos;) left.replace(p, 3, "Rgt");
  EXPECT_EQ(left, right);  // identical volume indices
}

// A single-slice series reports lung areas in cm2 with the labelled list.
TEST_F(LungDisplay, SingleSliceReportsAreasWithTheLabelledList) {
  CDrawDoc* doc = openPhantom(40);
  TW_LUNGDISPLAY s;
  ASSERT_TRUE(TW_LungDisplayOpen(&s, Documents::viewOf(doc))) << utf8(ui_.lastMessage());
  EXPECT_TRUE(s.singleSlice);
  const std::vector<double> counts = readNumbers(folder() / "slice_left.txt");
  for (int t = 0; t < 81; ++t) EXPECT_EQ(s.regions[0].rawVolume[size_t(t)], counts[size_t(t)] * (2.0 * 2.0 / 100));
  EXPECT_EQ(s.valueHighLabel.Right(3), L"cm2");
  CString report;
  TW_LungDisplayFillReport(s, &report);
  std::istringstream lines(utf8(report));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line.rfind("[Rgt and Lft] report for source Samples = 81", 0), 0u);
  const char* names[] = {"MinArea(cm2)",
                         "MaxArea(cm2)",
                         "FEV1(cm2)",
                         "FVC(cm2)",
                         "FEV1FVC",
                         "TidalVol(cm2)",
                         "DiaphragmAmplitude(cm2)",
                         "InspDuration(sec)",
                         "InspDurationSD(sec)",
                         "InspDurationCV",
                         "InspRelativeSlope(1/sec)",
                         "ExpiDuration(sec)",
                         "ExpiDurationSD(sec)",
                         "ExpiDurationCV",
                         "ExpiRelativeSlope(1/sec)",
                         "InspToExpiSlopeRatio",
                         "InspToExpiSlopeRatioIntegral",
                         "VolumeCV",
                         "Incoherence",
                         "NormIncoherence",
                         "DblNormIncoherence",
                         "IncoherencePeriod",
                         "Incoherence2",
                         "Incoherence2period"};
  for (const char* label : {"Lft", "Rgt"})
    for (const char* name : names) {
      ASSERT_TRUE(std::getline(lines, line)) << label << name;
      EXPECT_EQ(line.rfind(std::string(label) + name + " = ", 0), 0u) << line;
    }
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

namespace {

// A hand-made state: two lungs with the triangle breathing 12 10 12 14 12 10 12 14 12 10 12 over
// 0..10 s (two cycles: 2 s up, 2 s down).
TW_LUNGDISPLAY handMade(CVol* left, CVol* right, bool singleSlice) {
  TW_LUNGDISPLAY s;
  s.title = L"/data/breath.twk";
  s.singleSlice = singleSlice;
  for (int i = 0; i <= 10; ++i) s.times.push_back(i);
  s.nativeTimes = s.times;
  s.span = 10;
  s.regions.assign(2, {});
  s.regions[0].vol = left;
  s.regions[1].vol = right;
  for (TW_LUNGREGION& r : s.regions) {
    r.rawVolume = r.volume = {12, 10, 12, 14, 12, 10, 12, 14, 12, 10, 12};
    r.rawDiaphragm = r.diaphragm = {0, 0.5, 0, -1, 0, 0.5, 0, -1, 0, 0.5, 0};
  }
  EXPECT_TRUE(TW_LungDisplayFitSplines(&s));
  return s;
}

// The report's numbers of the triangle in closed form.
struct Triangle {
  double cv, incoherence, norm, doubleNorm, period, incoherence2, period2;
  Triangle() {
    const double v[] = {12, 10, 12, 14, 12, 10, 12, 14, 12, 10, 12};
    double mean = 0, ss = 0;
    for (double x : v) mean += x / 11;
    for (double x : v) ss += (x - mean) * (x - mean);
    cv = std::sqrt(ss / 10) / mean;
    const double ms = 5 * 16.0 / 9;  // second differences 4, 0, -4, 0, ... at the 9 inner samples
    incoherence = std::sqrt(ms);
    norm = incoherence / 4;
    period = 4;  // maxima at 3 s and 7 s
    doubleNorm = norm * 16;
    incoherence2 = ms / (6 * ss / 10);
    period2 = 2 * std::numbers::pi * std::pow((ss / 11) / ms, 0.25);
  }
};

CString commonLines(const wchar_t* label, const Triangle& c) {
  CString t;
  auto line = [&](const wchar_t* format, double value) { t += CString(label) + FmtStr(format, value); };
  line(L"InspToExpiSlopeRatio = %e\n", 1.0);
  line(L"InspToExpiSlopeRatioIntegral = %e\n", 1.0);
  line(L"VolumeCV = %e\n", c.cv);
  line(L"Incoherence = %e\n", c.incoherence);
  line(L"NormIncoherence = %e\n", c.norm);
  line(L"DblNormIncoherence = %e\n", c.doubleNorm);
  line(L"IncoherencePeriod = %e\n", c.period);
  line(L"Incoherence2 = %e\n", c.incoherence2);
  line(L"Incoherence2period = %e\n", c.period2);
  return t;
}

}  // namespace

// The exact texts: a multi-slice report holds two unlabelled lines per lung before its labelled
// common lines; a single-slice report the long labelled list.
TEST(LungDisplayReport, ExactTextsOfBothForms) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol left, right;
  left.name = L"Left lung";
  right.name = L"RGT";
  const Triangle c;

  TW_LUNGDISPLAY multi = handMade(&left, &right, false);
  CString expected = L"[Rgt and Lft] report for breath Samples = 11 TimeSpan = 1.000000e+01\n";
  for (const wchar_t* label : {L"Lft", L"Rgt"}) {
    expected += L"MinVol=   10.000 cm3\t MaxVol =   14.000 cm3\n";
    expected += L"FEV1=   2.000 cm3\t FVC=   4.000 cm3\t FEV1/FVC=0.50000\t TidalVol=4.000 cm3\n";
    expected += commonLines(label, c);
  }
  CString report;
  TW_LungDisplayFillReport(multi, &report);
  EXPECT_EQ(utf8(report), utf8(expected));

  TW_LUNGDISPLAY single = handMade(&left, &right, true);
  expected = L"[Rgt and Lft] report for breath Samples = 11 TimeSpan = 1.000000e+01\n";
  for (const wchar_t* label : {L"Lft", L"Rgt"}) {
    const double values[] = {10, 14, 2, 4, 0.5, 4, 1.5, 2, 0, 0, 2 * 2.0 / 24, 2, 0, 0, 2 * -2.0 / 24};
    const wchar_t* formats[] = {L"MinArea(cm2) = %e\n",         L"MaxArea(cm2) = %e\n",
                                L"FEV1(cm2) = %e\n",            L"FVC(cm2) = %e\n",
                                L"FEV1FVC = %e\n",              L"TidalVol(cm2) = %e\n",
                                L"DiaphragmAmplitude(cm2) = %e\n", L"InspDuration(sec) = %e\n",
                                L"InspDurationSD(sec) = %e\n",  L"InspDurationCV = %e\n",
                                L"InspRelativeSlope(1/sec) = %e\n", L"ExpiDuration(sec) = %e\n",
                                L"ExpiDurationSD(sec) = %e\n",  L"ExpiDurationCV = %e\n",
                                L"ExpiRelativeSlope(1/sec) = %e\n"};
    for (int i = 0; i < 15; ++i) expected += CString(label) + FmtStr(formats[i], values[i]);
    expected += commonLines(label, c);
  }
  TW_LungDisplayFillReport(single, &report);
  EXPECT_EQ(utf8(report), utf8(expected));
  EXPECT_TRUE(ui.messages.empty()) << utf8(ui.lastMessage());
}

// Divisions by zero print 0: an FVC of 0, phases of no duration, a flat expiration and no
// downslope give no inf or NaN. Names without a side word stop the report; so does a region count
// other than 2. A curve without a complete cycle names the missing cycle.
TEST(LungDisplayReport, GuardedDivisionsNamesAndMissingCycle) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol left, right;
  left.name = L"lft";
  right.name = L"right";
  TW_LUNGDISPLAY s = handMade(&left, &right, true);
  for (TW_LUNGREGION& r : s.regions) {
    r.cycle = {{5, 5, 5}, {0, 1, 2}};
    r.inspiration = {{5}, {0}};
    r.expiration = {{5, 5}, {0, 1}};
    r.volume = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // rising only: no downslope
  }
  CString report;
  TW_LungDisplayFillReport(s, &report);
  const std::string text = utf8(report);
  EXPECT_NE(text.find("LftFEV1FVC = 0.000000e+00\n"), std::string::npos) << text;
  EXPECT_NE(text.find("LftInspDurationCV = 0.000000e+00\n"), std::string::npos);
  EXPECT_NE(text.find("LftInspRelativeSlope(1/sec) = 0.000000e+00\n"), std::string::npos);
  EXPECT_NE(text.find("LftInspToExpiSlopeRatio = 0.000000e+00\n"), std::string::npos);
  EXPECT_NE(text.find("LftInspToExpiSlopeRatioIntegral = 0.000000e+00\n"), std::string::npos);
  EXPECT_EQ(text.find("inf"), std::string::npos);
  EXPECT_EQ(text.find("nan"), std::string::npos);

  // Zero end volumes of the phases: the relative slopes print 0.
  for (TW_LUNGREGION& r : s.regions) {
    r.inspiration = {{-1, 1}, {0, 1}};
    r.expiration = {{1, -1}, {1, 2}};
  }
  TW_LungDisplayFillReport(s, &report);
  EXPECT_NE(utf8(report).find("LftExpiRelativeSlope(1/sec) = 0.000000e+00\n"), std::string::npos);

  CVol nameless;
  nameless.name = L"lung A";
  TW_LUNGDISPLAY unnamed = handMade(&nameless, &right, false);
  TW_LungDisplayFillReport(unnamed, &report);
  EXPECT_EQ(report, L"[Rgt and Lft] report for breath Samples = 11 TimeSpan = 1.000000e+01\n");
  EXPECT_EQ(ui.lastMessage(), L"CDlgLungDisplay::FillReport : Invalid ROI layer name");

  unnamed.regions.pop_back();
  TW_LungDisplayFillReport(unnamed, &report);
  EXPECT_EQ(ui.lastMessage(), L"CDlgLungDisplay::FillReport : Exactly two ROIs are required");

  // A flat curve: no cycle; the curve modes still draw, the cycle modes draw nothing.
  TW_LUNGDISPLAY flat = handMade(&left, &right, false);
  for (TW_LUNGREGION& r : flat.regions) r.volume.assign(11, 30.0);
  ASSERT_TRUE(TW_LungDisplayFitSplines(&flat));
  EXPECT_FALSE(flat.regions[0].HasCycle());
  EXPECT_FALSE(flat.regions[0].fullSpline.values.empty());
  const TW_PANE_RECT pane{0, 0, 199, 99};
  flat.mode = TW_LUNG_FULL;
  TW_LungDisplayUpdatePlotRange(&flat);
  EXPECT_FALSE(TW_LungDisplayScene(flat, pane).lines.empty());
  for (int mode : {TW_LUNG_CYCLE, TW_LUNG_INSPIRATION, TW_LUNG_EXPIRATION, TW_LUNG_DERIVATIVE}) {
    flat.mode = mode;
    TW_LungDisplayUpdatePlotRange(&flat);
    EXPECT_TRUE(TW_LungDisplayScene(flat, pane).lines.empty()) << mode;
  }
  TW_LungDisplayFillReport(flat, &report);
  EXPECT_EQ(utf8(report), "[Rgt and Lft] report for breath Samples = 11 TimeSpan = 1.000000e+01\n"
                          "LftNo complete breathing cycle (minimum - maximum - minimum) in the volume curve\n"
                          "RgtNo complete breathing cycle (minimum - maximum - minimum) in the volume curve\n");
}

namespace {

// A small breathing pair of 4D ROIs (16 x 16 x 2 voxels of 1 cm3) over 21 time points 0.5 s apart:
// the filled rows follow a sine of period 4 s.
CVol* breathingRoi(const wchar_t* name, int rowsBase, int t0 = 0, int count = 21) {
  CVol* vol = makeVol(FRM_ROI, 16, 16, 2, count, name);
  vol->spc = SPC{10, 10, 10};
  for (int t = 0; t < count; ++t) {
    vol->dyn[t].time = 0.5 * (t + t0);
    vol->dyn[t].timeEnd = 0.5 * (t + t0) + 0.5;
    const int rows = rowsBase + int(std::lround(4 * std::sin(2 * std::numbers::pi * 0.5 * t / 4)));
    for (int z = 0; z < 2; ++z)
      for (int y = 16 - rows; y < 16; ++y)
        for (int x = 0; x < 16; ++x) twk::setRoiBit(vol->frame, x, y, z, t, true);
  }
  return vol;
}

}  // namespace

// The opening's refusals: the exact message, the dialog closed and the document untouched.
TEST(LungDisplayOpen, RefusalsLeaveTheDocumentAlone) {
  twk::segtest::app();
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  auto bValues = [] {
    CVol* v = breathingRoi(L"left lung", 8);
    for (int t = 0; t < v->T(); ++t) v->dyn[t].bValue = 100.0 * t;
    return v;
  };
  const struct {
    const char* name;
    std::function<std::vector<CDrawVol*>()> layers;
    const wchar_t* message;
  } cases[] = {
      {"no 4D layer", [] { return std::vector<CDrawVol*>{makeLayer(makeVol(FRM_INT, 8, 8, 2, 1, L"/data/t1.nii"))}; },
       L"CDlgLungDisplay::OnInitDialog : 4D ROI is required"},
      {"no marked ROI",
       [] { return std::vector<CDrawVol*>{makeLayer(makeVol(FRM_INT, 8, 8, 2, 5, L"/data/dyn.nii"))}; },
       L"CDlgLungDisplay::OnInitDialog : 4D ROI is required"},
      {"one ROI", [] { return std::vector<CDrawVol*>{makeLayer(breathingRoi(L"left lung", 8))}; },
       L"CDlgLungDisplay::OnInitDialog : Exactly two ROIs are required"},
      {"three ROIs",
       [] {
         return std::vector<CDrawVol*>{makeLayer(breathingRoi(L"left lung", 8)), makeLayer(breathingRoi(L"right lung", 7)),
                                       makeLayer(breathingRoi(L"trachea", 2))};
       },
       L"CDlgLungDisplay::OnInitDialog : 4D ROI is required"},
      {"b-value series",
       [&] { return std::vector<CDrawVol*>{makeLayer(bValues()), makeLayer(breathingRoi(L"right lung", 7))}; },
       L"CDlgLungDisplay::OnInitDialog : Time dynamic dimension is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.messages.clear();
    CDrawDoc* doc = docs.open(c.layers());
    const int layers = doc->GetActiveSet()->NumLayers();
    const bool modified = doc->IsModified();
    TW_LUNGDISPLAY s;
    EXPECT_FALSE(TW_LungDisplayOpen(&s, Documents::viewOf(doc)));
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.lastMessage(), c.message);
    EXPECT_EQ(doc->GetActiveSet()->NumLayers(), layers);
    EXPECT_EQ(doc->IsModified(), modified);
    // The menu row runs the same opening (no window in a headless run).
    ui.messages.clear();
    ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("Workflows", "Lung (MR) > Display Lung Curves"),
                                   Documents::viewOf(doc)));
    EXPECT_EQ(ui.lastMessage(), c.message);
  }
}

// Names without a side word keep their order for the plot; the density below 1 is refused; the
// temporal table of the Part over 10 s; two time points only still open.
TEST(LungDisplayOpen, SmallSeriesDensityAndTwoTimePoints) {
  twk::segtest::app();
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  CDrawDoc* doc = docs.open({makeLayer(breathingRoi(L"lung A", 8, 0)), makeLayer(breathingRoi(L"lung B", 6, 0))});
  TW_LUNGDISPLAY s;
  ASSERT_TRUE(TW_LungDisplayOpen(&s, Documents::viewOf(doc)));
  EXPECT_EQ(s.regions[0].vol->name, L"lung A");
  EXPECT_DOUBLE_EQ(s.span, 10);
  ASSERT_TRUE(TW_LungDisplayApplyTemporalResolution(&s, 0.5));
  EXPECT_EQ(s.times.size(), 21u);
  EXPECT_EQ(s.resolution, 0.5);

  ui.messages.clear();
  EXPECT_FALSE(TW_LungDisplayRecalcSpline(&s, 0));
  EXPECT_EQ(ui.lastMessage(), L"CDlgLungDisplay::FitSplines : Spline density must be 1 or more; it stays 4");
  EXPECT_EQ(s.density, 4);
  ASSERT_TRUE(TW_LungDisplayRecalcSpline(&s, 2));
  EXPECT_EQ(s.density, 2);

  CString report;
  TW_LungDisplayFillReport(s, &report);
  EXPECT_EQ(ui.lastMessage(), L"CDlgLungDisplay::FillReport : Invalid ROI layer name");

  // Two time points: the curves open and draw; the report names the missing cycle.
  CDrawDoc* two = docs.open({makeLayer(breathingRoi(L"left", 8, 0, 2)), makeLayer(breathingRoi(L"right", 6, 0, 2))});
  TW_LUNGDISPLAY pair;
  ui.messages.clear();
  ASSERT_TRUE(TW_LungDisplayOpen(&pair, Documents::viewOf(two))) << utf8(ui.lastMessage());
  EXPECT_EQ(pair.times.size(), 2u);
  EXPECT_FALSE(TW_LungDisplayScene(pair, TW_PANE_RECT{0, 0, 99, 49}).lines.empty());
  TW_LungDisplayFillReport(pair, &report);
  EXPECT_NE(utf8(report).find("LftNo complete breathing cycle"), std::string::npos) << utf8(report);
  EXPECT_TRUE(ui.messages.empty()) << utf8(ui.lastMessage());
}

namespace {

// Pixels near a pure colour (anti-aliased lines leave few exact ones): the colour's full channels
// above 200, the others below 80.
int pixelsOf(const QImage& image, QRgb colour) {
  int n = 0;
  auto near = [](int value, int target) { return target == 255 ? value > 200 : value < 80; };
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      if (near(qRed(p), qRed(colour)) && near(qGreen(p), qGreen(colour)) && near(qBlue(p), qBlue(colour))) ++n;
    }
  return n;
}

}  // namespace

// The window offscreen: the axis labels of every mode, "Offset base", the layers' colours and the
// green spline in the pane, and the report through the text viewer.
TEST(LungDisplayWindow, LabelsColoursSplineAndReport) {
  twk::segtest::app();
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  CDrawDoc* doc = docs.open({makeLayer(breathingRoi(L"right lung", 6)), makeLayer(breathingRoi(L"left lung", 8))});
  doc->GetActiveSet()->GetLayer(0)->filter.roiColor = 0xFF0000;  // blue
  doc->GetActiveSet()->GetLayer(1)->filter.roiColor = 0x0000FF;  // red
  TW_LUNGDISPLAY s;
  ASSERT_TRUE(TW_LungDisplayOpen(&s, Documents::viewOf(doc)));
  CDlgLungDisplay window(&s);
  window.resize(800, 500);
  window.show();
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Lung Curve Display"));
  EXPECT_EQ(window.Density()->text(), QStringLiteral("4"));
  EXPECT_EQ(window.Resolution()->text(), QStringLiteral("0.50000 sec"));
  // Mode 0: from 0 (Offset base clear) to the largest volume, 32 cm3 per row.
  EXPECT_EQ(window.ValueBottom()->text(), QStringLiteral("   0.000 cm3"));
  EXPECT_EQ(window.ValueTop()->text(), QStringLiteral(" 384.000 cm3"));
  EXPECT_EQ(window.TimeStart()->text(), QStringLiteral(" 0.000"));
  EXPECT_EQ(window.TimeSpan()->text(), QStringLiteral("10.000"));
  window.OffsetBase()->setChecked(true);
  EXPECT_EQ(window.ValueBottom()->text(), QStringLiteral("  64.000 cm3"));
  const struct {
    int mode;
    QString top;
  } labels[] = {{1, QStringLiteral(" cm3")}, {2, QStringLiteral(" cm3")}, {3, QStringLiteral(" cm3")},
                {4, QStringLiteral(" cm")},  {5, QStringLiteral(" cm3/sec")}};
  for (const auto& l : labels) {
    window.Display()->setCurrentIndex(l.mode);
    EXPECT_TRUE(window.ValueTop()->text().endsWith(l.top)) << l.mode << window.ValueTop()->text().toStdString();
    EXPECT_TRUE(window.ValueBottom()->text().endsWith(l.top)) << l.mode;
  }
  window.Display()->setCurrentIndex(0);
  window.OffsetBase()->setChecked(false);

  QImage plain = window.Plot()->grab().toImage();
  EXPECT_GT(pixelsOf(plain, qRgb(255, 0, 0)), 50);  // the left lung, red
  EXPECT_GT(pixelsOf(plain, qRgb(0, 0, 255)), 50);  // the right lung, blue
  EXPECT_EQ(pixelsOf(plain, qRgb(0, 255, 0)), 0);
  window.Spline()->setChecked(true);
  EXPECT_GT(pixelsOf(window.Plot()->grab().toImage(), qRgb(0, 255, 0)), 50);
  window.ShowLeft()->setChecked(false);
  EXPECT_EQ(pixelsOf(window.Plot()->grab().toImage(), qRgb(255, 0, 0)), 0);

  window.Density()->setText(QStringLiteral("0"));
  window.Button(QStringLiteral("Recalc Spline"))->click();
  EXPECT_EQ(window.Density()->text(), QStringLiteral("4"));
  window.Button(QStringLiteral("Report"))->click();
  ASSERT_EQ(ui.shownFileTexts.size(), 1u);
  EXPECT_TRUE(ui.shownFileTexts[0].wstr().starts_with(L"[Rgt and Lft] report for source Samples = 21"));
  window.Synchronize()->setChecked(true);
  EXPECT_EQ(s.regions[0].volume, s.regions[1].volume);
}

// "Display Lung Curves" from its row, its "Set" button pressed in the window: resolutions that would
// resample the 40 acquired time points into millions of samples are refused with the finest one the
// acquisition allows, at once and in little memory (0.00001 s once ran for minutes in 5 GB); the
// finest is taken.
TEST(LungDisplayWindow, TemporalResolutionIsBoundedByTheAcquisition) {
  twk::segtest::app();
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  CDrawDoc* doc = docs.open({makeLayer(breathingRoi(L"left lung", 8, 0, 40)), makeLayer(breathingRoi(L"right lung", 6, 0, 40))});
  TW_InstallLungDisplayDialog();
  const int id = twk::optest::rowId("Workflows", "Lung (MR) > Display Lung Curves");
  TWK_EXPECT_BOUNDED([&] {
    const struct {
      double resolution;
      const wchar_t* message;
      const char* shown;
    } cases[] = {
        {0.00001,
         L"CDlgLungDisplay::OnBnClickedSetTemporalResol : Temporal resolution 1e-05 sec would give 1950001 samples "
         L"of the 40 time points; the finest is 0.005 sec (3901 samples)",
         "0.50000 sec"},
        {0.001,
         L"CDlgLungDisplay::OnBnClickedSetTemporalResol : Temporal resolution 0.001 sec would give 19501 samples of "
         L"the 40 time points; the finest is 0.005 sec (3901 samples)",
         "0.50000 sec"},
        {0.005, nullptr, "0.00500 sec"},
    };
    std::vector<CString> messages;
    std::vector<std::string> shown;
    QTimer::singleShot(0, [&] {
      auto* window = qobject_cast<CDlgLungDisplay*>(QApplication::activeModalWidget());
      ASSERT_NE(window, nullptr);
      for (const auto& c : cases) {
        ui.messages.clear();
        ui.answerValues({c.resolution});
        window->Button(QStringLiteral("Set"))->click();
        // The prompt's own title comes first; a refusal after it.
        messages.push_back(ui.messages.size() > 1 ? ui.lastMessage() : CString());
        shown.push_back(window->Resolution()->text().toStdString());
      }
      window->Button(QStringLiteral("OK"))->click();
    });
    ASSERT_TRUE(TW_DispatchCommand(id, Documents::viewOf(doc)));
    ASSERT_EQ(messages.size(), std::size(cases));
    for (size_t k = 0; k < std::size(cases); ++k) {
      SCOPED_TRACE(cases[k].resolution);
      EXPECT_EQ(messages[k], cases[k].message ? CString(cases[k].message) : CString());
      EXPECT_EQ(shown[k], cases[k].shown);
    }
  });
  TW_SetLungDisplayView(nullptr);
}

// Esc while the splines of a finer resampling are fitted: the resampling is given up and the
// curves, the samples and the resolution stay as they were.
TEST(LungDisplayOpen, EscDuringTheSplineFitsKeepsTheCurves) {
  twk::segtest::app();
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  CDrawDoc* doc = docs.open({makeLayer(breathingRoi(L"left lung", 8)), makeLayer(breathingRoi(L"right lung", 6))});
  TW_LUNGDISPLAY s;
  ASSERT_TRUE(TW_LungDisplayOpen(&s, Documents::viewOf(doc)));
  const std::vector<double> times = s.times, volume = s.regions[0].volume, spline = s.regions[0].fullSpline.values;
  const double resolution = s.resolution;
  bool stopped = false;
  {
    twk::testing::EscAtMessage esc(2, true);
    EXPECT_FALSE(TW_LungDisplayApplyTemporalResolution(&s, 0.005));
    stopped = esc.Pressed();
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(s.times, times);
  EXPECT_EQ(s.regions[0].volume, volume);
  EXPECT_EQ(s.regions[0].fullSpline.values, spline);
  EXPECT_EQ(s.resolution, resolution);
  // Without Esc the same resolution is taken: 2001 samples over the 10 s.
  ASSERT_TRUE(TW_LungDisplayApplyTemporalResolution(&s, 0.005));
  EXPECT_EQ(s.times.size(), 2001u);
}

// The document of the program test: the breathing phantom (the label volume, the right lung blue,
// the left lung red) saved as $TWK_LUNG_FIXTURES/lungs.twk, its lungs at opacity 0 so that only the
// curve window shows their colours.
TEST_F(LungDisplay, DISABLED_WriteProgramFixture) {
  const char* out = std::getenv("TWK_LUNG_FIXTURES");
  ASSERT_NE(out, nullptr);
  CDrawDoc* doc = openPhantom();
  CDrawSet* set = doc->GetActiveSet();
  set->GetLayer(1)->opacity = 0;
  set->GetLayer(2)->opacity = 0;
  const fs::path path = fs::path(out) / "lungs.twk";
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(doc->Save(CString::fromUtf8(path.string()), nullptr, false, false, false));
}
