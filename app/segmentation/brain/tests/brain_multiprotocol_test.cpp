// "DICOM Multi-protocol Register" and the "ADNI workflow -1" workflows on pydicom-written examinations (multiprotocol_phantom.py): two
// visits of "AX T1", "AX T2" and "AX FLAIR" of a brain phantom under known rigid motions, with a
// 4D and a sagittal series of other protocols mixed in; the layer order, the registration error at
// three spheres far apart, the masks and the calibration (medians by numpy); the refusals and
// failures of the workflow in one table; and the imaging-core helpers of the workflow (median,
// scaling, signal change, calibration by a mask, sorting by acquisition time) against numpy and
// closed forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AdniWorkflows.h"
#include "BrainMultiProtocol.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "Vol.h"
#include "dicom/DicomVolume.h"
#include "dicom/VolumeTimes.h"
#include "volops/SignalCalibration.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using twk::optest::Documents;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string phantomScript() {
  return std::string(TWK_SOURCE_DIR) + "/app/segmentation/brain/tests/multiprotocol_phantom.py";
}

// An examination folder written once per process and name.
std::string examination(const std::string& name, int visits, const std::string& protocols, const std::string& extras) {
  static std::map<std::string, std::string> made;
  if (auto it = made.find(name); it != made.end()) return it->second;
  const std::string folder = twk::testing::testFolder("mp_" + name).string();
  const std::string out = run("/usr/bin/python3 " + phantomScript() + " '" + folder + "' " + std::to_string(visits) +
                              " '" + protocols + "' '" + extras + "'");
  EXPECT_TRUE(fs::exists(folder + "/truth.json")) << out;
  return made[name] = folder;
}

// The grid of the phantom (x, y, z): voxel (0, 0, 0) at ORIGIN, spacing SPACING.
constexpr double kOrigin[3] = {-63.0, -72.0, -60.0};
constexpr double kSpacing[3] = {1.8, 2.0, 2.5};
constexpr int kShape[3] = {70, 72, 48};
constexpr double kSpheres[3][3] = {{15.0, 18.0, 10.0}, {-18.0, -14.0, 8.0}, {5.0, -20.0, -14.0}};
// White-matter and sphere levels per protocol; visit gains.
struct Levels {
  double wm, sphere;
};
const std::map<std::wstring, Levels> kLevels = {{L"AX T1", {900, 1170}}, {L"AX T2", {500, 1000}},
                                                {L"AX FLAIR", {600, 1000}}};
constexpr double kGain[2] = {1.0, 1.15};

// The sphere centres in millimetres of the still head (the target's frame).
void sphereMm(int s, double mm[3]) {
  for (int a = 0; a < 3; ++a) mm[a] = kOrigin[a] + kSpacing[a] * (kShape[a] - 1) / 2.0 + kSpheres[s][a];
}

// The patient position (mm) of a voxel of the volume: its slice's image position plus the row and
// column steps.
void voxelMm(const CVol* v, int x, int y, int z, double mm[3]) {
  const DPOINT3D& p = v->imgPos[z];
  const double origin[3] = {p.x, p.y, p.z};
  for (int a = 0; a < 3; ++a) mm[a] = origin[a] + x * v->spc.x * v->orient[a] + y * v->spc.y * v->orient[3 + a];
}

// The centroid (mm) of the voxels above threshold within 9 mm of the expected centre.
bool centroidNear(const CVol* v, const double expected[3], double threshold, double out[3]) {
  if (!v->imgPos) return false;
  double sum[3] = {0, 0, 0}, n = 0;
  for (int z = 0; z < v->D(); ++z)
    for (int y = 0; y < v->H(); ++y)
      for (int x = 0; x < v->W(); ++x) {
        double mm[3];
        voxelMm(v, x, y, z, mm);
        if (std::hypot(mm[0] - expected[0], mm[1] - expected[1], mm[2] - expected[2]) > 9.0) continue;
        const double value = twk::voxelValue(v->frame, x, y, z, 0);
        if (value == VOID_VALUE || value < threshold) continue;
        for (int a = 0; a < 3; ++a) sum[a] += mm[a];
        n += 1;
      }
  if (n < 10) return false;
  for (int a = 0; a < 3; ++a) out[a] = sum[a] / n;
  return true;
}

// A sphere's centre (mm): the centroid of the signal above the white matter's level within 6.5 mm
// (the sphere's 5 mm and a voxel), moved to the centroid found until it stays. The weights hold
// each voxel's share of sphere, so the centre does not depend on where the voxel grid cuts it.
bool sphereCentre(const CVol* v, const double expected[3], double background, double out[3]) {
  if (!v->imgPos) return false;
  double centre[3] = {expected[0], expected[1], expected[2]};
  for (int pass = 0; pass < 6; ++pass) {
    double sum[3] = {0, 0, 0}, weight = 0;
    for (int z = 0; z < v->D(); ++z)
      for (int y = 0; y < v->H(); ++y)
        for (int x = 0; x < v->W(); ++x) {
          double mm[3];
          voxelMm(v, x, y, z, mm);
          if (std::hypot(mm[0] - centre[0], mm[1] - centre[1], mm[2] - centre[2]) > 6.5) continue;
          const double value = twk::voxelValue(v->frame, x, y, z, 0);
          if (value == VOID_VALUE) return false;
          for (int a = 0; a < 3; ++a) sum[a] += (value - background) * mm[a];
          weight += value - background;
        }
    if (!(weight > 0)) return false;
    for (int a = 0; a < 3; ++a) centre[a] = sum[a] / weight;
  }
  for (int a = 0; a < 3; ++a) out[a] = centre[a];
  return true;
}

// numpy's median of each frame's voxels inside the mask (time point 0).
std::vector<double> numpyMedians(const std::vector<const FRAME*>& frames, const FRAME* mask) {
  const std::string folder = twk::testing::testFolder("mp_medians").string();
  const int64_t n = int64_t(mask->dim.w) * mask->dim.h * mask->dim.d;
  std::vector<uint8_t> m(static_cast<size_t>(n));
  int64_t i = 0;
  for (int z = 0; z < mask->dim.d; ++z)
    for (int y = 0; y < mask->dim.h; ++y)
      for (int x = 0; x < mask->dim.w; ++x) m[size_t(i++)] = twk::voxelValue(mask, x, y, z, 0) != 0;
  std::ofstream(folder + "/mask.raw", std::ios::binary).write(reinterpret_cast<const char*>(m.data()), n);
  for (size_t k = 0; k < frames.size(); ++k) {
    std::vector<double> v(static_cast<size_t>(n));
    i = 0;
    for (int z = 0; z < mask->dim.d; ++z)
      for (int y = 0; y < mask->dim.h; ++y)
        for (int x = 0; x < mask->dim.w; ++x) v[size_t(i++)] = twk::voxelValue(frames[k], x, y, z, 0);
    std::ofstream(folder + "/v" + std::to_string(k) + ".raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), n * 8);
  }
  std::ofstream(folder + "/med.py") << "import numpy as np, sys\n"
                                       "f = sys.argv[1]\n"
                                       "m = np.fromfile(f + '/mask.raw', np.uint8) != 0\n"
                                       "for k in range(int(sys.argv[2])):\n"
                                       "    v = np.fromfile(f + '/v%d.raw' % k, np.float64)\n"
                                       "    print(repr(float(np.median(v[m]))))\n";
  std::istringstream in(run("/usr/bin/python3 " + folder + "/med.py " + folder + " " + std::to_string(frames.size())));
  std::vector<double> out;
  for (double d; in >> d;) out.push_back(d);
  return out;
}

// The worst distance (mm) at the eight corners of the brain's box (the CSF ellipsoid's, about the
// grid's centre) that each layer's residual motion makes: numpy's least-squares rigid fit (Kabsch)
// of the found sphere centroids onto where the target has them. One value per layer.
std::vector<double> numpyCornerErrors(const std::vector<std::vector<std::array<double, 3>>>& found,
                                      const std::vector<std::array<double, 3>>& expected) {
  const std::string folder = twk::testing::testFolder("mp_corners").string();
  {
    std::ofstream out(folder + "/points.txt");
    out.precision(17);
    for (const auto& e : expected) out << e[0] << " " << e[1] << " " << e[2] << "\n";
    for (const auto& layer : found)
      for (const auto& f : layer) out << f[0] << " " << f[1] << " " << f[2] << "\n";
  }
  double centre[3];
  for (int a = 0; a < 3; ++a) centre[a] = kOrigin[a] + kSpacing[a] * (kShape[a] - 1) / 2.0;
  std::ofstream(folder + "/corners.py")
      << "import numpy as np, sys\n"
         "p = np.loadtxt(sys.argv[1]).reshape(-1, 3, 3)\n"
         "c = np.array([" << centre[0] << ", " << centre[1] << ", " << centre[2] << "])\n"
         "corners = np.array([c + np.array([i * 52.0, j * 60.0, k * 48.0]) for i in (-1, 1) for j in (-1, 1) for k in (-1, 1)])\n"
         "e = p[0]\n"
         "for f in p[1:]:\n"
         "    me, mf = e.mean(0), f.mean(0)\n"
         "    u, _, vt = np.linalg.svd((e - me).T @ (f - mf))\n"
         "    d = np.sign(np.linalg.det(vt.T @ u.T))\n"
         "    r = vt.T @ np.diag([1, 1, d]) @ u.T\n"
         "    moved = (corners - me) @ r.T + mf\n"
         "    print(repr(float(np.max(np.linalg.norm(moved - corners, axis=1)))))\n";
  std::istringstream in(run("/usr/bin/python3 " + folder + "/corners.py " + folder + "/points.txt"));
  std::vector<double> out;
  for (double d; in >> d;) out.push_back(d);
  return out;
}

// The answers of the opening: folder, N4 (Cancel: no correction), EdgeWave (stored values),
// protocols, target, the deformable question and the AutoFocus dialog (stored values).
void scriptOpening(twk::ScriptedUi& ui, const std::string& folder, const wchar_t* protocols, const wchar_t* target) {
  ui.answerFolder(CString::fromUtf8(folder))
      .cancelValues()
      .answerValues({})
      .answerValuesText({protocols})
      .answerValuesText({target});
}

int openDocuments() { return int(TW_GetAllDocuments().size()); }

// Every message and prompt title of the run, one a line (for failure reports).
std::string allMessages(const twk::ScriptedUi& ui) {
  std::string out;
  for (const CString& m : ui.messages) out += m.toUtf8() + "\n";
  return out;
}

// The work folder of the assembly while a run lasts (removed with it at the end); a run that read a
// file set made "Volume_0" in it.
fs::path workFolder() { return twk::testing::testFolder() / "DcmFileSets"; }
void watchFromNow();
void removeWorkFolder() {
  std::error_code ec;
  fs::remove_all(workFolder(), ec);
  watchFromNow();
}
// Whether a file set was read, seen in the progress the copies pump while the run lasts: watched
// from removeWorkFolder() on.
bool g_assemblyStarted = false;
bool watchAssembly(const wchar_t*, bool) {
  std::error_code ec;
  if (fs::exists(workFolder() / "Volume_0", ec)) g_assemblyStarted = true;
  return true;
}
void watchFromNow() {
  g_assemblyStarted = false;
  static MSGBLOCK block;
  block.showMessage = watchAssembly;
  PR_InitFrameFunctions(&block);
}
bool assemblyStarted() { return g_assemblyStarted; }

bool contains(const std::vector<CString>& messages, const wchar_t* text) {
  return std::any_of(messages.begin(), messages.end(), [&](const CString& m) { return m.Compare(text) == 0; });
}

}  // namespace

// Two visits x three protocols, a 4D and a sagittal series of other protocols mixed in, answered
// No: one document; the target, then every further series in protocol then time order, then
// "brain mask" and "WM mask"; every registered series lies within 1 mm of the truth at the corners
// of the brain's box (the rigid motion left between its three spheres and the target's); the
// calibrated layers' numpy medians in the WM mask equal their protocol's level.
TEST(MultiProtocolRegister, OneDocumentInProtocolThenTimeOrderRegisteredAndCalibrated) {
  const std::string folder = examination("two_visits", 2, "AX T1,AX T2,AX FLAIR", "4d,sag");
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  removeWorkFolder();
  scriptOpening(ui, folder, L"AX T1,AX T2,AX FLAIR", L"AX T1");
  ui.answerMessage(IDNO).answerValues({});
  ASSERT_TRUE(TW_BrainMultiProtocolDicomRegistration()) << allMessages(ui);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_TRUE(assemblyStarted());
  EXPECT_FALSE(contains(ui.messages, L"Workflow failed"));
  ASSERT_EQ(openDocuments(), 1);
  CDrawDoc* doc = TW_GetAllDocuments().front();
  CDrawSet* set = doc->GetActiveSet();
  ASSERT_EQ(set->NumLayers(), 8);
  EXPECT_EQ(set->GetLayerVol(6)->name, L"brain mask");
  EXPECT_EQ(set->GetLayerVol(7)->name, L"WM mask");
  EXPECT_TRUE(set->GetLayerVol(6)->IsROI());
  EXPECT_TRUE(set->GetLayerVol(7)->IsROI());
  // Protocol then visit: T1 v0 (the target), T1 v1, T2 v0, T2 v1, FLAIR v0, FLAIR v1.
  const wchar_t* protocol[6] = {L"AX T1", L"AX T1", L"AX T2", L"AX T2", L"AX FLAIR", L"AX FLAIR"};
  const FRAME* wm = set->GetLayerVol(7)->frame;
  std::vector<const FRAME* > frames;
  for (int k = 0; k < 6; ++k) frames.push_back(set->GetLayerVol(k)->frame);
  const std::vector<double> medians = numpyMedians(frames, wm);
  ASSERT_EQ(medians.size(), 6u);
  std::vector<std::vector<std::array<double, 3>>> spheres(6, std::vector<std::array<double, 3>>(3));
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    CVol* vol = set->GetLayerVol(k);
    EXPECT_FALSE(vol->IsROI());
    const Levels lv = kLevels.at(protocol[k]);
    // Calibrated: both visits at the mean of their white-matter medians (the gains 1.0 and 1.15).
    const double level = lv.wm * (kGain[0] + kGain[1]) / 2;
    EXPECT_NEAR(medians[size_t(k)], medians[size_t(k ^ 1)], 1.0);
    EXPECT_NEAR(medians[size_t(k)], level, 0.02 * level);
    // The spheres where the target has them.
    const double threshold = medians[size_t(k)] * (1.0 + lv.sphere / lv.wm) / 2.0;
    for (int s = 0; s < 3; ++s) {
      double expected[3] = {0, 0, 0}, found[3] = {0, 0, 0};
      sphereMm(s, expected);
      ASSERT_TRUE(centroidNear(vol, expected, threshold, found)) << "sphere " << s;
      const double error = std::hypot(found[0] - expected[0], found[1] - expected[1], found[2] - expected[2]);
      EXPECT_LT(error, 1.0) << "sphere " << s;
      ASSERT_TRUE(sphereCentre(vol, expected, medians[size_t(k)], found)) << "sphere " << s;
      spheres[size_t(k)][size_t(s)] = {found[0], found[1], found[2]};
    }
  }
  std::vector<std::array<double, 3>> expected(3);
  for (int s = 0; s < 3; ++s) sphereMm(s, expected[size_t(s)].data());
  const std::vector<double> corners = numpyCornerErrors(spheres, expected);
  ASSERT_EQ(corners.size(), 6u);
  for (int k = 0; k < 6; ++k) {
    std::printf("layer %d: %.3f mm at the brain box corners\n", k, corners[size_t(k)]);
    EXPECT_LT(corners[size_t(k)], 1.0) << "layer " << k;
  }
  // The series whose protocol is not listed (4D, sagittal) are dropped; the work folder is gone
  // with the copies.
  EXPECT_FALSE(fs::exists(workFolder()));
}

// Yes to "Perform deformable registration?" registers by FLEXR on the workflow's record (its dialog
// shown): every further series is added under its own name before "brain mask", and each series
// of the target's protocol lands within 1 mm at the spheres.
TEST(MultiProtocolRegister, DeformableAnswerRegistersByFlexr) {
  const std::string folder = examination("two_t1", 2, "AX T1", "");
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  scriptOpening(ui, folder, L"AX T1", L"AX T1");
  ui.answerMessage(IDYES).answerValues({});
  ASSERT_TRUE(TW_BrainMultiProtocolDicomRegistration()) << allMessages(ui);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_TRUE(contains(ui.messages, L"FLEXR3D Deformable Registration"));
  ASSERT_EQ(openDocuments(), 1);
  CDrawSet* set = TW_GetAllDocuments().front()->GetActiveSet();
  ASSERT_EQ(set->NumLayers(), 4);
  EXPECT_EQ(set->GetLayerVol(1)->name.Find(L"_registered"), -1);
  EXPECT_EQ(set->GetLayerVol(2)->name, L"brain mask");
  EXPECT_EQ(set->GetLayerVol(3)->name, L"WM mask");
  const std::vector<double> medians = numpyMedians({set->GetLayerVol(0)->frame, set->GetLayerVol(1)->frame},
                                                   set->GetLayerVol(3)->frame);
  ASSERT_EQ(medians.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const double threshold = medians[size_t(k)] * (1.0 + 1170.0 / 900.0) / 2.0;
    for (int s = 0; s < 3; ++s) {
      double expected[3] = {0, 0, 0}, found[3] = {0, 0, 0};
      sphereMm(s, expected);
      ASSERT_TRUE(centroidNear(set->GetLayerVol(k), expected, threshold, found)) << "sphere " << s;
      EXPECT_LT(std::hypot(found[0] - expected[0], found[1] - expected[1], found[2] - expected[2]), 1.0) << s;
    }
  }
}

// A listed protocol the folder holds no series of is an empty group, no failure: from its menu row
// with the stored list of four protocols, a study of T1 series alone is registered (the target, the
// later T1, the brain and WM masks), rigidly and deformably.
TEST(MultiProtocolRegister, ListedProtocolsTheFolderLacksAreEmptyGroups) {
  // (The T1-only study of DeformableAnswerRegistersByFlexr: the same two visits.)
  const std::string folder = examination("two_t1", 2, "AX T1", "");
  const int row = twk::optest::rowId("Workflows", "Brain Multi-protocol Change Tracking > DICOM Multi-protocol Register");
  ASSERT_NE(row, 0);
  for (const int deformable : {IDNO, IDYES}) {
    SCOPED_TRACE(deformable == IDYES ? "deformable" : "rigid");
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    scriptOpening(ui, folder, L"AX T1,AX T2,AX T1 POST,AX FLAIR", L"AX T1");
    ui.answerMessage(deformable).answerValues({});
    TW_DispatchCommand(row, nullptr);
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_FALSE(contains(ui.messages, L"Workflow failed")) << allMessages(ui);
    ASSERT_EQ(openDocuments(), 1);
    CDrawSet* set = TW_GetAllDocuments().front()->GetActiveSet();
    ASSERT_EQ(set->NumLayers(), 4);
    EXPECT_EQ(set->GetLayerVol(2)->name, L"brain mask");
    EXPECT_EQ(set->GetLayerVol(3)->name, L"WM mask");
  }
}

// The refusals and failures: each ends with its message (when it has one) and "Workflow failed",
// and leaves no document open.
TEST(MultiProtocolRegister, RefusalsAndFailuresLeaveNoDocument) {
  const std::string good = examination("two_visits", 2, "AX T1,AX T2,AX FLAIR", "4d,sag");
  const std::string lower = examination("lower", 1, "AX T1", "lower");
  const std::string dynamic = examination("dynamic_t1", 1, "AX T1", "4d");
  const std::string empty = twk::testing::testFolder("mp_empty").string();
  const std::string text = twk::testing::testFolder("mp_text").string();
  std::ofstream(text + "/notes.txt") << "no images here\n";
  const CString prefix = L"TW_BrainMultiProtocolDicomRegistration : ";
  struct Case {
    const char* what;
    std::string folder;
    const wchar_t* protocols;
    const wchar_t* target;
    bool reachesAssembly;  // the run gets past the deformable question
    CString message;       // the workflow's own message, empty for none
  };
  const Case cases[] = {
      {"target not in the list", good, L"AX T1,AX T2", L"AX T9", false, prefix + L"Required protocol not found : AX T9"},
      {"target in another case", good, L"AX T1,AX T2", L"ax t1", false, prefix + L"Required protocol not found : ax t1"},
      {"protocol only contained in the list text", lower, L"AX T1", L"AX T1", true,
       prefix + L"Unexpected protocol name"},
      {"4D series of a listed protocol", dynamic, L"AX T1,DCE PERFUSION", L"AX T1", true,
       prefix + L"Integer 3D volume required"},
      {"empty folder", empty, L"AX T1", L"AX T1", true, L""},
      {"folder without DICOM", text, L"AX T1", L"AX T1", true, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    removeWorkFolder();
    scriptOpening(ui, c.folder, c.protocols, c.target);
    if (c.reachesAssembly) ui.answerMessage(IDNO).answerValues({});
    EXPECT_FALSE(TW_BrainMultiProtocolDicomRegistration());
    EXPECT_FALSE(ui.pendingAnswers());
    if (!c.message.IsEmpty()) {
      EXPECT_TRUE(contains(ui.messages, c.message)) << ui.messages.front().toUtf8();
    }
    EXPECT_EQ(ui.lastMessage(), L"Workflow failed");
    EXPECT_EQ(openDocuments(), 0);
    // A target outside the list stops before any file is read.
    if (!c.reachesAssembly) {
      EXPECT_FALSE(assemblyStarted());
    }
    const fs::path work = twk::testing::testFolder() / "DcmFileSets";
    if (fs::exists(work)) {
      for (const auto& e : fs::recursive_directory_iterator(work)) {
        EXPECT_FALSE(e.is_regular_file()) << e.path();
      }
    }
  }
  // Cancel at the folder picker, at the protocols and at the deformable question.
  for (int stop = 0; stop < 3; ++stop) {
    SCOPED_TRACE(stop);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    if (stop == 0) {
      ui.cancelPicker();
    } else {
      ui.answerFolder(CString::fromUtf8(good)).cancelValues().answerValues({});
      if (stop == 1) ui.cancelValues();
      else ui.answerValuesText({L"AX T1"}).answerValuesText({L"AX T1"}).answerMessage(IDCANCEL);
    }
    EXPECT_FALSE(TW_BrainMultiProtocolDicomRegistration());
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_EQ(ui.lastMessage(), L"Workflow failed");
    EXPECT_EQ(openDocuments(), 0);
  }
}

// Esc while the first file set is being copied stops the assembly there: the copies pump events
// file by file (the loads themselves show no progress), so the key is seen within the set it was
// pressed in. The run ends with "Workflow failed", no document, no copies and no second set.
bool g_escPressed = false;
bool escDuringFirstCopies(const wchar_t*, bool pump) {
  if (!pump || g_escPressed || !PR_InWorkProcess()) return true;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(workFolder() / "Volume_0", ec))
    if (e.is_regular_file()) {
      g_escPressed = true;
      PR_SetInWorkProcess(false);
      break;
    }
  return true;
}

TEST(MultiProtocolRegister, EscDuringTheAssemblyStopsIt) {
  const std::string folder = examination("two_visits", 2, "AX T1,AX T2,AX FLAIR", "4d,sag");
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  removeWorkFolder();
  scriptOpening(ui, folder, L"AX T1,AX T2,AX FLAIR", L"AX T1");
  ui.answerMessage(IDNO).answerValues({});
  MSGBLOCK block;
  block.showMessage = escDuringFirstCopies;
  PR_InitFrameFunctions(&block);
  g_escPressed = false;
  const bool ok = TW_BrainMultiProtocolDicomRegistration();
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(g_escPressed);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(ui.lastMessage(), L"Workflow failed");
  EXPECT_EQ(openDocuments(), 0);
  EXPECT_FALSE(fs::exists(workFolder()));
}

// The protocol list: the target moves to the front by one swap; a name of another case is no entry.
TEST(MultiProtocolRegister, MoveProtocolToFront) {
  CString a = L"AX T1", b = L"AX T2", c = L"AX FLAIR";
  CString* list[3] = {&a, &b, &c};
  EXPECT_TRUE(TW_MoveProtocolToFront(list, 3, L"AX FLAIR"));
  EXPECT_EQ(*list[0], L"AX FLAIR");
  EXPECT_EQ(*list[1], L"AX T2");
  EXPECT_EQ(*list[2], L"AX T1");
  EXPECT_FALSE(TW_MoveProtocolToFront(list, 3, L"ax t2"));
  EXPECT_EQ(*list[0], L"AX FLAIR");
  EXPECT_TRUE(TW_MoveProtocolToFront(list, 3, L"AX FLAIR"));
  EXPECT_FALSE(TW_MoveProtocolToFront(list, 0, L"AX FLAIR"));
}

namespace {

FramePtr intFrame(int w, int h, int d, int bpv, const std::vector<double>& values) {
  FramePtr f(PR_FrameCreate(FRM_INT, bpv, DIM3D{w, h, d, 1}, true));
  for (size_t i = 0; i < values.size(); ++i)
    twk::setVoxelValue(f.get(), int64_t(i) % w, int64_t(i) / w % h, int64_t(i) / (int64_t(w) * h), 0, values[i]);
  return f;
}

FramePtr roiFrame(int w, int h, int d, const std::vector<int>& inside) {
  FramePtr f(PR_FrameCreate(FRM_ROI, 1, DIM3D{w, h, d, 1}, true));
  for (int i : inside) twk::setRoiBit(f.get(), i % w, i / w % h, i / (w * h), 0, true);
  return f;
}

}  // namespace

// Median inside a mask (odd and even counts, voids left out, an empty mask refused), scaling of
// integer voxels (rounded, clamped, voids kept) and the signal change (B - A) / A x 100 with its
// voids where A <= 0.
TEST(SignalCalibration, MedianScalingAndSignalChange) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  FramePtr f = intFrame(4, 2, 1, 32, {10, 30, 20, 40, 5, VOID_VALUE, 7, 1000});
  double m = 0;
  FramePtr odd = roiFrame(4, 2, 1, {0, 1, 2});
  ASSERT_TRUE(VA_RoiGetVoxelsMedian(f.get(), 0, odd.get(), &m, false));
  EXPECT_EQ(m, 20.0);
  FramePtr even = roiFrame(4, 2, 1, {0, 1, 2, 3, 5});  // the void voxel 5 is not counted
  ASSERT_TRUE(VA_RoiGetVoxelsMedian(f.get(), 0, even.get(), &m, false));
  EXPECT_EQ(m, 25.0);
  FramePtr none = roiFrame(4, 2, 1, {5});
  EXPECT_FALSE(VA_RoiGetVoxelsMedian(f.get(), 0, none.get(), &m, false));

  ASSERT_TRUE(VA_VolMul(f.get(), 1.25, false));
  // 12.5 -> 13, 37.5 -> 38, 8.75 -> 9; the 32-bit void stays void.
  const double scaled[8] = {13, 38, 25, 50, 6, double(VOID_INT_VALUE), 9, 1250};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(twk::voxelValue(f.get(), i % 4, i / 4, 0, 0), scaled[i]) << i;
  FramePtr small = intFrame(2, 1, 1, 8, {200, 100});
  ASSERT_TRUE(VA_VolMul(small.get(), 2.0, false));
  EXPECT_EQ(twk::voxelValue(small.get(), 0, 0, 0, 0), 255.0);
  EXPECT_EQ(twk::voxelValue(small.get(), 1, 0, 0, 0), 200.0);
  EXPECT_FALSE(VA_VolMul(small.get(), std::nan(""), false));

  FramePtr a = intFrame(4, 1, 1, 16, {100, 0, 50, 200});
  FramePtr b = intFrame(4, 1, 1, 16, {150, 10, 25, 200});
  FramePtr change(VA_ArithmOperation(VA_ARITHM_SIGNAL_CHANGE, a.get(), b.get(), false));
  ASSERT_TRUE(change);
  EXPECT_EQ(change->type, FRM_REAL);
  const double expected[4] = {50.0, VOID_VALUE, -50.0, 0.0};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(twk::voxelValue(change.get(), i, 0, 0, 0), expected[i]) << i;
  EXPECT_EQ(VA_ArithmOperation(3, a.get(), b.get(), false), nullptr);
  FramePtr other = intFrame(3, 1, 1, 16, {1, 2, 3});
  EXPECT_EQ(VA_ArithmOperation(VA_ARITHM_SIGNAL_CHANGE, a.get(), other.get(), false), nullptr);
}

// Calibration by a mask: every non-ROI volume ends with the reference's median in the mask (ROI
// volumes in the array are passed over); the stand-alone protocol calibration brings a run of
// layers to the mean of their rounded medians (a median below 0.5 counts as 1) or to a fixed value.
TEST(SignalCalibration, CalibrationByMaskAndProtocolCalibration) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  auto vol = [](FramePtr f) {
    auto* v = new CVol;
    v->frame = f.release();
    v->spc = SPC{1, 1, 1};
    return std::unique_ptr<CVol>(v);
  };
  auto ref = vol(intFrame(3, 1, 1, 16, {100, 200, 300}));
  auto low = vol(intFrame(3, 1, 1, 16, {50, 100, 150}));
  auto mask = vol(roiFrame(3, 1, 1, {0, 1, 2}));
  CVol* list[3] = {ref.get(), low.get(), mask.get()};
  ASSERT_TRUE(VA_CalibrateSignalByMask(list, 3, ref.get(), mask.get(), false));
  EXPECT_EQ(twk::voxelValue(low->frame, 1, 0, 0, 0), 200.0);
  EXPECT_EQ(twk::voxelValue(ref->frame, 1, 0, 0, 0), 200.0);
  auto dark = vol(intFrame(3, 1, 1, 16, {0, 0, 0}));
  CVol* bad[1] = {dark.get()};
  EXPECT_FALSE(VA_CalibrateSignalByMask(bad, 1, ref.get(), mask.get(), false));

  Documents docs;
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol(intFrame(3, 1, 1, 16, {90, 100, 110})).release()),
                             twk::testkit::makeLayer(vol(intFrame(3, 1, 1, 16, {290, 300, 310})).release()),
                             twk::testkit::makeLayer(vol(intFrame(3, 1, 1, 16, {0, 0, 0})).release())});
  CDrawSet* set = doc->GetActiveSet();
  FramePtr all = roiFrame(3, 1, 1, {0, 1, 2});
  ASSERT_TRUE(TW_CalibrateProtocolIntensity(*set, 0, 2, all.get(), VOID_VALUE));
  EXPECT_EQ(twk::voxelValue(set->GetLayerVol(0)->frame, 1, 0, 0, 0), 200.0);  // mean of 100 and 300
  EXPECT_EQ(twk::voxelValue(set->GetLayerVol(1)->frame, 1, 0, 0, 0), 200.0);
  const double level0 = set->GetLayer(0)->filter.level, width0 = set->GetLayer(0)->filter.width;
  const double level1 = set->GetLayer(1)->filter.level, width1 = set->GetLayer(1)->filter.width;
  EXPECT_EQ(level1, level0);
  EXPECT_EQ(width1, width0);
  EXPECT_GT(width0, 0.0);
  ASSERT_TRUE(TW_CalibrateProtocolIntensity(*set, 1, 2, all.get(), 1000.0));
  EXPECT_EQ(twk::voxelValue(set->GetLayerVol(1)->frame, 1, 0, 0, 0), 1000.0);
  EXPECT_EQ(twk::voxelValue(set->GetLayerVol(2)->frame, 1, 0, 0, 0), 0.0);  // divisor 1: 0 stays 0
  EXPECT_FALSE(TW_CalibrateProtocolIntensity(*set, 2, 2, all.get(), 1000.0));
}

// Sorting by acquisition date and time: earliest first, equal times by series number, volumes
// without a time last in their order.
TEST(SignalCalibration, SortVolumesByAcquisitionTime) {
  struct Acquisition {
    double time;
    int series;
  };
  const Acquisition acquisitions[] = {{5000, 3}, {VOID_VALUE, 1}, {1000, 9}, {5000, 2}, {VOID_VALUE, 0}};
  std::vector<std::unique_ptr<CVol>> owned;
  std::vector<CVol*> vols;
  for (const Acquisition& s : acquisitions) {
    auto v = std::make_unique<CVol>();
    v->dicom = static_cast<DICOMREC**>(pf_malloc(sizeof(DICOMREC*)));
    v->dicom[0] = new DICOMREC;
    v->numDicom = 1;
    v->dicom[0]->acquisitionDateTime = s.time;
    v->dicom[0]->seriesNumber = s.series;
    vols.push_back(v.get());
    owned.push_back(std::move(v));
  }
  ASSERT_TRUE(VA_SortVolumesByTime(vols.data(), int(vols.size()), false));
  const int order[] = {2, 3, 0, 4, 1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(vols[size_t(i)], owned[size_t(order[i])].get()) << i;
  CVol* withNull[2] = {vols[0], nullptr};
  EXPECT_FALSE(VA_SortVolumesByTime(withNull, 2, false));
}

namespace {

CDrawDoc* onlyDocument() {
  const std::vector<CDrawDoc*> all = TW_GetAllDocuments();
  return all.size() == 1 ? all[0] : nullptr;
}

std::vector<std::wstring> layerNames(CDrawSet* set) {
  std::vector<std::wstring> names;
  for (int i = 0; i < set->NumLayers(); ++i) names.push_back(set->GetLayerVol(i)->name.wstr());
  return names;
}

// The largest distance (mm) between a sphere's centroid in the volume and where the target has it.
double sphereError(const CVol* vol, double wmLevel, double sphereLevel) {
  double worst = 0;
  for (int s = 0; s < 3; ++s) {
    double expected[3] = {0, 0, 0}, found[3] = {0, 0, 0};
    sphereMm(s, expected);
    if (!centroidNear(vol, expected, (wmLevel + sphereLevel) / 2, found)) return 1e9;
    worst = std::max(worst, std::hypot(found[0] - expected[0], found[1] - expected[1], found[2] - expected[2]));
  }
  return worst;
}

}  // namespace

// Four visits of a sagittal phantom under smooth deformations and gains 0.9 to 1.15 (and a series
// whose protocol differs in letter case, not used): every volume's median in "non-air reg mask"
// ends at the reference's within 0.5 %, the spheres within 1 mm of the reference's, and
// "jacobian map" is 1e60 outside the mask; the layers stand as the workflow lists them.
TEST(AdniWorkflows, PhantomFlexrCalibratesAndRegistersEveryVisit) {
  const std::string folder = examination("phantom_warp", 4, "QC Phantom Sagittal MPRAGE", "sagittal,warp,lower");
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  ui.answerFolder(CString::fromUtf8(folder)).cancelValues().answerValuesText({L"QC Phantom Sagittal MPRAGE"}).answerValues({});
  ASSERT_TRUE(TW_ADNIworkflow1_PhantomProcessing_FLEXRwithSignalCalibration()) << allMessages(ui);
  EXPECT_FALSE(ui.pendingAnswers());
  CDrawDoc* doc = onlyDocument();
  ASSERT_NE(doc, nullptr);
  CDrawSet* set = doc->GetActiveSet();
  const std::vector<std::wstring> names = layerNames(set);
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[4], L"non-air reg mask");
  EXPECT_EQ(names[5], L"jacobian map");
  const FRAME* mask = set->GetLayerVol(4)->frame;
  std::vector<const FRAME*> frames;
  for (int k = 0; k < 4; ++k) frames.push_back(set->GetLayerVol(k)->frame);
  const std::vector<double> medians = numpyMedians(frames, mask);
  ASSERT_EQ(medians.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(medians[size_t(k)], medians[0], 0.005 * medians[0]);
    // The medians are those of the reference's level (white matter 900 at gain 1.0).
    const double scale = medians[0] / 900.0;
    EXPECT_LT(sphereError(set->GetLayerVol(k), 900 * scale, 1170 * scale), 1.0);
  }
  const CVol* jac = set->GetLayerVol(5);
  ASSERT_TRUE(jac->IsReal());
  int64_t inside = 0;
  for (int z = 0; z < jac->D(); ++z)
    for (int y = 0; y < jac->H(); ++y)
      for (int x = 0; x < jac->W(); ++x) {
        const double v = twk::voxelValue(jac->frame, x, y, z, 0);
        if (twk::voxelValue(mask, x, y, z, 0) == 0) {
          ASSERT_EQ(v, VOID_VALUE) << x << " " << y << " " << z;
        } else {
          ASSERT_NE(v, VOID_VALUE);
          ASSERT_GT(v, 0.5);
          ASSERT_LT(v, 2.0);
          ++inside;
        }
      }
  EXPECT_GT(inside, 10000);
}

// The rigid phantom workflow takes exactly one protocol: a list of two stops before any file is read.
TEST(AdniWorkflows, RigidPhantomRefusesTwoProtocols) {
  const std::string folder = examination("phantom_warp", 4, "QC Phantom Sagittal MPRAGE", "sagittal,warp,lower");
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  ui.answerFolder(CString::fromUtf8(folder))
      .cancelValues()
      .answerValuesText({L"QC Phantom Sagittal MPRAGE,AX T2"})
      .answerValuesText({L"QC Phantom Sagittal MPRAGE"});
  removeWorkFolder();
  EXPECT_FALSE(TW_ADNIworkflow1_ProcessPhantom());
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_TRUE(contains(ui.messages, L"TW_ADNIworkflow1_ProcessPhantom : Invalid number of protocols"));
  EXPECT_EQ(ui.lastMessage(), L"Workflow failed");
  EXPECT_EQ(openDocuments(), 0);
  EXPECT_FALSE(assemblyStarted());
}

// Through its menu row, on two visits whose phantom series carry one series number (each volume is
// named after its series number and protocol, so both visits' volumes share a name): the second
// visit is registered onto the first rather than refused as a document already open, and the run
// ends with the one result document and its registered layer.
TEST(AdniWorkflows, RigidPhantomRowRegistersVisitsOfOneSeriesNumber) {
  const std::string folder = examination("phantom_same_number", 2, "QC Phantom Sagittal MPRAGE", "sagittal,samenumber");
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  ui.answerFolder(CString::fromUtf8(folder))
      .cancelValues()
      .answerValuesText({L"QC Phantom Sagittal MPRAGE"})
      .answerValuesText({L"QC Phantom Sagittal MPRAGE"})
      .answerMessage(IDNO)
      .answerValues({});
  const int row = twk::optest::rowId("Workflows", "ADNI workflow -1 > Process phantom Rigid (no signal calibration)");
  ASSERT_NE(row, 0);
  TW_DispatchCommand(row, nullptr);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_FALSE(contains(ui.messages, L"Workflow failed")) << allMessages(ui);
  CDrawDoc* doc = onlyDocument();
  ASSERT_NE(doc, nullptr) << allMessages(ui);
  const std::vector<std::wstring> names = layerNames(doc->GetActiveSet());
  ASSERT_EQ(names.size(), 3u) << allMessages(ui);
  EXPECT_NE(names[1].find(L"_registered"), std::wstring::npos) << names[1];
  EXPECT_EQ(names[2], L"non-air reg mask");
}

// The patient workflows on two visits of "MPRAGE" and "AX T2" written sagittally: the final layer
// orders as listed; Rigid's "signal change" is
// (B - A) / A x 100 of the earliest and latest MPRAGE inside the brain mask and void outside.
TEST(AdniWorkflows, PatientLayerOrdersAndSignalChange) {
  const std::string folder = examination("patient", 2, "MPRAGE,AX T2", "sagittal");
  for (const bool elastic : {false, true}) {
    SCOPED_TRACE(elastic ? "elastic" : "rigid");
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    ui.answerFolder(CString::fromUtf8(folder))
        .cancelValues()
        .answerValues({})
        .answerValuesText({L"MPRAGE,AX T2"})
        .answerValuesText({L"MPRAGE"})
        .answerValues({});
    const bool ok = elastic ? TW_ADNIworkflow1_PatientProcessing_FLEXR() : TW_ADNIworkflow1_PatientProcessing_Rigid();
    ASSERT_TRUE(ok) << allMessages(ui);
    EXPECT_FALSE(ui.pendingAnswers());
    CDrawDoc* doc = onlyDocument();
    ASSERT_NE(doc, nullptr);
    CDrawSet* set = doc->GetActiveSet();
    const std::vector<std::wstring> names = layerNames(set);
    ASSERT_EQ(names.size(), elastic ? 9u : 8u);
    if (elastic) {
      EXPECT_EQ(names[1], L"brain mask");
      EXPECT_FALSE(set->IsLayerMarked(set->GetLayerVol(1)));
      EXPECT_EQ(names[5], L"jacobian map");
      EXPECT_EQ(names[6], L"non-air reg mask");
      EXPECT_FALSE(set->IsLayerMarked(set->GetLayerVol(6)));
      EXPECT_EQ(names[7], L"WM mask");
      EXPECT_EQ(names[8], L"GM mask");
      for (int k : {2, 3, 4}) EXPECT_FALSE(set->GetLayerVol(k)->IsROI()) << k;
    } else {
      for (int k : {1, 2, 3}) EXPECT_NE(names[size_t(k)].find(L"_registered"), std::wstring::npos) << k;
      EXPECT_EQ(names[4], L"brain mask");
      EXPECT_EQ(names[5], L"WM mask");
      EXPECT_EQ(names[6], L"GM mask");
      EXPECT_EQ(names[7], L"signal change");
      // Layers 0 and 1 are the earliest and latest MPRAGE.
      const FRAME* a = set->GetLayerVol(0)->frame;
      const FRAME* b = set->GetLayerVol(1)->frame;
      const FRAME* brain = set->GetLayerVol(4)->frame;
      const CVol* change = set->GetLayerVol(7);
      const int scheme = set->GetLayer(7)->filter.scheme;
      EXPECT_EQ(scheme, 8);
      int64_t checked = 0;
      for (int z = 0; z < change->D(); ++z)
        for (int y = 0; y < change->H(); ++y)
          for (int x = 0; x < change->W(); ++x) {
            const double v = twk::voxelValue(change->frame, x, y, z, 0);
            const double va = twk::voxelValue(a, x, y, z, 0), vb = twk::voxelValue(b, x, y, z, 0);
            if (twk::voxelValue(brain, x, y, z, 0) == 0 || !(va > 0)) {
              ASSERT_EQ(v, VOID_VALUE);
            } else {
              ASSERT_NEAR(v, (vb - va) / va * 100.0, 1e-9);
              ++checked;
            }
          }
      EXPECT_GT(checked, 10000);
    }
  }
}
