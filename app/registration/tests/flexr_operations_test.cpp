// The FLEXR commands on small synthetic volumes, their presets, measure list and dialogs, run
// headless with a scripted UI (the dialogs' window offscreen where its greying is checked).

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BoundedRun.h"
#include "CommandTable.h"
#include "FlexrDialogs.h"
#include "FlexrOperations.h"
#include "FlexrPresets.h"
#include "OperationsTestKit.h"
#include "PresetSnapshot.h"
#include "ParameterDialog.h"
#include "PfHolder.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "HighObj.h"
#include "RecordDialog.h"
#include "VectorRois.h"
#include "registration/Reslice.h"
#include "registration/TransformFiles.h"
#include "volume/VoxelAccess.h"
#include "DrawView.h"
#include "VolProj.h"

namespace {

using twk::optest::Documents;
using twk::optest::makeVolume;
using twk::optest::rowId;
using twk::optest::voxels;
using twk::testkit::makeLayer;

[[maybe_unused]] bool hasMessage(const twk::ScriptedUi& ui, const CString& text) {
  return std::find(ui.messages.begin(), ui.messages.end(), text) != ui.messages.end();
}

std::string lastMessage(const twk::ScriptedUi& ui) { return ui.messages.empty() ? std::string() : ui.lastMessage().toUtf8(); }

// A smooth texture of blobs of several sizes on a flat background (peak about 1000), sampled at
// (x - sx, y - sy, z): a copy shifted by (sx, sy) voxels.
double texture(double x, double y, double z) {
  static const double blobs[][5] = {{10, 12, 8, 4.0, 900},  {22, 9, 11, 3.0, 700}, {16, 22, 6, 5.0, 800},
                                    {26, 24, 12, 3.5, 600}, {8, 26, 10, 3.0, 650}, {18, 15, 14, 2.5, 500},
                                    {12, 6, 13, 2.5, 550},  {25, 16, 5, 3.0, 750}};
  double v = 50;
  for (const auto& b : blobs) {
    const double dx = x - b[0], dy = y - b[1], dz = (z - b[2]) * 1.5;
    v += b[4] * std::exp(-(dx * dx + dy * dy + dz * dz) / (2 * b[3] * b[3]));
  }
  return v;
}

constexpr int kW = 32, kH = 32, kD = 18;

CVol* textured(double sx, double sy, const wchar_t* name, FRMTYPE type = FRM_REAL, int bpv = 64, int t = 1) {
  CVol* vol = makeVolume(type, bpv, DIM3D{kW, kH, kD, t},
                         [=](int x, int y, int z, int tt) { return texture(x - sx * (tt + 1), y - sy * (tt + 1), z); }, name);
  vol->spc = SPC{2.0, 2.0, 2.0};
  return vol;
}

// An ROI of the box [x0, x1) x [y0, y1) x [z0, z1) on the test grid.
CVol* boxRoi(int x0, int x1, int y0, int y1, int z0, int z1, const wchar_t* name, int t = 1) {
  CVol* roi = makeVolume(FRM_ROI, 0, DIM3D{kW, kH, kD, t},
                         [=](int x, int y, int z, int) { return x >= x0 && x < x1 && y >= y0 && y < y1 && z >= z0 && z < z1; },
                         name);
  roi->spc = SPC{2.0, 2.0, 2.0};
  return roi;
}

// The record of the 3D tests: cross correlation, a regular keypoint grid of 8 mm, 10 mm search.
VA_FLEXR3D testRecord() {
  TW_InitFlexrDefaults();
  VA_FLEXR3D r = g_Flexr3dMenu;
  r.maxDisplacement = 10;
  r.regularGrid = 8;
  r.flowFieldSmoothness = 6;
  return r;
}

// Mean absolute difference of two frames over the box [m, size - m) in x and y and every slice.
double meanDifference(const FRAME* a, const FRAME* b, int m) {
  double sum = 0;
  int n = 0;
  for (int z = 0; z < a->dim.d; ++z)
    for (int y = m; y < a->dim.h - m; ++y)
      for (int x = m; x < a->dim.w - m; ++x) {
        sum += std::fabs(twk::voxelValue(a, x, y, z, 0) - twk::voxelValue(b, x, y, z, 0));
        ++n;
      }
  return sum / n;
}

struct TwoDocuments {
  Documents docs;
  CDrawDoc* target = nullptr;
  CDrawDoc* source = nullptr;
  CDrawSet* targetSet() const { return target->GetActiveSet(); }
  CDrawSet* sourceSet() const { return source->GetActiveSet(); }
};

// The target document (textured volume and a central ROI) and the source document (the texture
// shifted by 2, -1 voxels), opened in that order.
void openPair(TwoDocuments& d, CVol* sourceVol = nullptr) {
  d.target = d.docs.open({makeLayer(textured(0, 0, L"/data/target.nii")), makeLayer(boxRoi(4, 28, 4, 28, 2, 16, L"/data/mask.nii"))},
                         L"/data/t.twk");
  d.source = d.docs.open({makeLayer(sourceVol ? sourceVol : textured(2, -1, L"/data/moved.nii"))}, L"/data/s.twk");
  d.targetSet()->SetActive(0);
}

// A 4D volume of the texture whose time point k is shifted by shift(k) voxels in x and y.
CVol* texturedSeries(int frames, const std::function<DPOINT(int)>& shift, const wchar_t* name, FRMTYPE type = FRM_REAL,
                     int bpv = 64) {
  CVol* vol = makeVolume(type, bpv, DIM3D{kW, kH, kD, frames},
                         [&](int x, int y, int z, int t) { return texture(x - shift(t).x, y - shift(t).y, z); }, name);
  vol->spc = SPC{2.0, 2.0, 2.0};
  return vol;
}

// The prompt's numbers in order, the fields named in changes given their new value.
std::vector<double> answersFor(const std::vector<twk::PromptField>& fields, const std::map<std::wstring, double>& changes) {
  std::vector<double> out;
  for (const twk::PromptField& f : fields) {
    if (f.kind == twk::PromptField::Kind::Text) continue;
    const auto it = changes.find(std::wstring(f.label.GetString()));
    out.push_back(it != changes.end() ? it->second : f.number);
  }
  return out;
}

const twk::PromptField* promptField(const std::vector<twk::PromptField>& fields, const wchar_t* label) {
  for (const twk::PromptField& f : fields)
    if (f.label == label) return &f;
  return nullptr;
}

bool sameBytes(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// Esc after the given number of the engine's progress reports.
int g_reportsUntilEsc = -1;
bool escAfterReports(const wchar_t*, bool) {
  if (g_reportsUntilEsc >= 0 && g_reportsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}

// Dice of time point t of two ROI frames.
double dice(const FRAME* a, int ta, const FRAME* b, int tb) {
  double both = 0, na = 0, nb = 0;
  for (int z = 0; z < a->dim.d; ++z)
    for (int y = 0; y < a->dim.h; ++y)
      for (int x = 0; x < a->dim.w; ++x) {
        const bool ia = twk::voxelValue(a, x, y, z, ta) != 0, ib = twk::voxelValue(b, x, y, z, tb) != 0;
        na += ia;
        nb += ib;
        both += ia && ib;
      }
  return na + nb > 0 ? 2 * both / (na + nb) : 1.0;
}

QApplication& qtApp() {
  static int argc = 1;
  static char name[] = "flexr_operations_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = qobject_cast<QApplication*>(QApplication::instance())
                                 ? qobject_cast<QApplication*>(QApplication::instance())
                                 : new QApplication(argc, argv);
  return *app;
}

std::vector<std::string> vectorRoiLabels(CDrawSet* set) {
  const std::vector<CDrawSet*> rois = TW_CollectVectRoiObjects(set);
  int count = int(rois.size());
  std::vector<std::string> labels;
  for (int i = 0; i < count; ++i) labels.push_back(rois[i]->vroi->label);
  return labels;
}

}  // namespace


// ---------------------------------------------------------------------------------------------
// Measure list and presets
// ---------------------------------------------------------------------------------------------

TEST(FlexrPresets, MeasureListRoundTripsItsSixRowsAndRefusesOthers) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const int codes[] = {3, 4, 1, 0, 7, 8};  // by list position
  for (int position = 0; position < 6; ++position) {
    SCOPED_TRACE(position);
    int found = -7;
    EXPECT_TRUE(VA_FLEXR_SetMeasure(codes[position], &found));
    EXPECT_EQ(found, position);
    EXPECT_EQ(VA_FLEXR_GetMeasure(position), codes[position]);
  }
  EXPECT_TRUE(ui.messages.empty());
  for (int code : {2, 5, 6, -1, 9}) {
    SCOPED_TRACE(code);
    ui.clear();
    int position = 4;
    EXPECT_FALSE(VA_FLEXR_SetMeasure(code, &position));
    EXPECT_EQ(position, 4);
    EXPECT_EQ(ui.messages, std::vector<CString>{L"VA_FLEXR_SetMeasure : Invalid value in FLEXR_SetMeasure"});
  }
  for (int position : {6, -1, 100}) {
    SCOPED_TRACE(position);
    ui.clear();
    EXPECT_EQ(VA_FLEXR_GetMeasure(position), -1);
    EXPECT_EQ(ui.messages, std::vector<CString>{L"VA_FLEXR_GetMeasure : Invalid value in FLEXR_GetMeasure"});
  }
}

TEST(FlexrPresets, EveryPresetHoldsItsStartValuesAndIsRegisteredUnderItsRowName) {
  // A dialog's last values are written over at start-up.
  g_Flexr3dMenu.maxDisplacement = 99;
  g_FlexrMcNeck.algorithm4D = 2;
  g_FlexrMorph.morphRadius = 1;
  TW_InitFlexrDefaults();

  enum : unsigned { F = 1, S = 2, G = 4 };  // keypoints: features, ROI surface, regular grid
  struct Line {
    const char* name;       // as the rows pass it
    VA_FLEXRCOMMON* record;
    bool is3D;
    int measure;
    double disp, res, reg;
    int precision;
    double inflate;
    int units;
    unsigned keypoints;
    double regularGrid, surfaceGrid, featureScale;
    int cc;
    bool same;
    int miRadius, miBins;
    double smooth;
    int interpolation, masking;
    bool sourceToTarget, replicate;
    double hidden1, hidden3, edgeGrid;
  } lines[] = {
      {"g_Flexr3dLargeDeformation", &g_Flexr3dLargeDeformation, true, 1, 35, 1, 1, 64, 0, 0, F, 0, 20, 4.5, 3, true, 0, 0, 0, 1, 2, true, false, 20, 0, 20},
      {"g_Flexr3dLargeDeformation3D", &g_Flexr3dMenu, true, 1, 30, 0, 20, 64, 0, 0, G, 10, 20, 4.5, 3, true, 0, 0, 10, 1, 0, true, false, 20, 1e-6, 20},
      {"g_FlexrMcsegRoi", &g_Flexr3dMcseg, true, 1, 60, 0, 1, 64, 0, 0, G, 3, 2, 4, 4, true, 0, 0, 10, 1, 2, false, false, 20, 1e-6, 20},
      {"g_FlexrMcsegLungs", &g_Flexr3dLungsMcseg, true, 1, 60, 0, 10, 64, 0, 0, S, 3, 1, 4, 4, true, 0, 0, 20, 1, 2, false, false, 20, 1e-6, 20},
      {"g_Flexr3dVibeLabelsToGrasp", &g_Flexr3dVibeLabels, true, 1, 10, 0, 1, 32, 0, 0, G, 2, 20, 4.5, 3, true, 0, 0, 20, 0, 0, false, false, 20, 1e-6, 20},
      {"g_Flexr3dFemurTibia", &g_Flexr3dFemurTibia, true, 1, 30, 0, 1, 64, 0, 0, G, 3, 20, 4.5, 4, false, 0, 0, 10, 1, 0, false, false, 20, 1e-6, 20},
      {"g_Flexr3dAllDocuments", &g_Flexr3dAllDocuments, true, 1, 30, 0, 20, 64, 0, 0, G, 10, 20, 4.5, 3, true, 0, 0, 10, 1, 0, true, false, 20, 1e-6, 20},
      {"g_Flexr3dHipAtlas", &g_Flexr3dHipAtlas, true, 1, 20, 0, 10, 64, 5, 1, G, 3, 20, 4.5, 8, true, 0, 0, 5, 1, 0, false, false, 20, 1e-6, 20},
      {"g_Flexr3dHipAtlasPass2", &g_Flexr3dHipAtlasPass2, true, 1, 2, 0, 10, 64, 2, 1, G, 1, 20, 4.5, 8, true, 0, 0, 5, 1, 0, false, false, 20, 1e-6, 20},
      {"g_FlexrMcFolder", &g_FlexrMcFolder, false, 1, 5, 0, 10, 32, 0, 0, G, 2, 20, 4, 3, true, 4, 2, 20, 1, 0, false, true, 10, 1e-6, 4},
      {"g_FlexrMoco3D", &g_FlexrMcBreast3D, false, 3, 10, 0, 1, 64, 0, 0, G, 3, 20, 4, 3, true, 3, 16, 10, 0, 2, false, false, 20, 1e-6, 5},
      {"g_FlexrMoco2D", &g_FlexrMcBreast2D, false, 1, 10, 0, 1, 64, 0, 0, G, 1, 20, 4, 3, true, 3, 16, 10, 0, 2, false, false, 20, 1e-6, 5},
      {"g_FlexrMoco4D", &g_FlexrMcMenu, false, 1, 10, 0, 1, 32, 0, 0, G, 5, 20, 4, 3, false, 0, 0, 20, 1, 0, false, false, 20, 1e-6, 20},
      {"g_FlexrMocoLargeElastic", &g_FlexrMcElastic, false, 1, 20, 1, 10, 64, 0, 0, G, 5, 20, 4, 3, true, 5, 4, 40, 1, 0, false, false, 10, 1e-6, 4},
      {"g_FlexrMocoNeck", &g_FlexrMcNeck, false, 1, 10, 0, 100, 64, 0, 0, G, 4, 20, 4, 4, true, 4, 2, 5, 1, 0, false, false, 10, 1e-6, 4},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.name);
    const VA_FLEXRCOMMON& r = *l.record;
    if (l.is3D) EXPECT_EQ(TW_FindPreset(l.name, typeid(VA_FLEXR3D)), l.record);
    else EXPECT_EQ(TW_FindPreset(l.name, typeid(VA_FLEXRMC)), l.record);
    EXPECT_EQ(r.initialTransformFile[0], L'\0');
    EXPECT_EQ(r.flowFieldFile[0], L'\0');
    EXPECT_EQ(r.measure, l.measure);
    EXPECT_EQ(r.maxDisplacement, l.disp);
    EXPECT_EQ(r.workingResolution, l.res);
    EXPECT_EQ(r.regularization, l.reg);
    EXPECT_EQ(r.precision, l.precision);
    EXPECT_EQ(r.inflateTargetRoi, l.inflate);
    EXPECT_EQ(r.inflateUnits, l.units);
    EXPECT_EQ(r.featureKeypoints, (l.keypoints & F) ? 1 : 0);
    EXPECT_EQ(r.roiSurfaceKeypoints, (l.keypoints & S) ? 1 : 0);
    EXPECT_EQ(r.regularGridKeypoints, (l.keypoints & G) ? 1 : 0);
    EXPECT_EQ(r.edgeKeypoints, 0);
    EXPECT_EQ(r.regularGrid, l.regularGrid);
    EXPECT_EQ(r.roiSurfaceGrid, l.surfaceGrid);
    EXPECT_EQ(r.featureScale, l.featureScale);
    EXPECT_EQ(r.crossCorrelationRadius, l.cc);
    EXPECT_EQ(r.sameModality, l.same ? 1 : 0);
    EXPECT_EQ(r.mutualInfoRadius, l.miRadius);
    EXPECT_EQ(r.mutualInfoBins, l.miBins);
    EXPECT_EQ(r.flowFieldSmoothness, l.smooth);
    EXPECT_EQ(r.interpolation, l.interpolation);
    EXPECT_EQ(r.targetMasking, l.masking);
    EXPECT_EQ(r.replicateOutboundVoxels, l.replicate ? 1 : 0);
    EXPECT_EQ(r.hiddenValue1, l.hidden1);
    EXPECT_EQ(r.hiddenValue3, l.hidden3);
    EXPECT_EQ(r.edgeGrid, l.edgeGrid);
    // The values every preset shares.
    EXPECT_EQ(r.featureDetector, 1);
    EXPECT_EQ(r.featureDensity, 5);
    EXPECT_EQ(r.featureThreshold, 1);
    EXPECT_EQ(r.edgeMinRadius, 3);
    EXPECT_EQ(r.edgeMaxRadius, 3);
    EXPECT_EQ(r.signalDifferenceRadius, 3);
    EXPECT_EQ(r.microSegmentationRadius, 4);
    EXPECT_EQ(r.sscRadius, 2);
    EXPECT_EQ(r.sscPatch, 2);
    EXPECT_EQ(r.hiddenInt1, 1);
    EXPECT_EQ(r.hiddenValue2, 0.1);
    EXPECT_EQ(r.hiddenInt2, 1);
    EXPECT_EQ(r.realVoxels, 0);
    EXPECT_EQ(r.outputKeypoints, 0);
    if (l.is3D) {
      const auto& r3 = static_cast<const VA_FLEXR3D&>(r);
      EXPECT_EQ(r3.sourceToTarget, l.sourceToTarget ? 1 : 0);
      EXPECT_EQ(r3.jacobianMap, 0);
    } else {
      const auto& mc = static_cast<const VA_FLEXRMC&>(r);
      EXPECT_EQ(mc.algorithm4D, 1);
      EXPECT_EQ(mc.skipStartingTimePoints, 0);
      EXPECT_EQ(mc.referenceTimePoint, 0);
    }
  }
  EXPECT_EQ(g_FlexrMorph.morphRadius, 20);
  EXPECT_EQ(g_FlexrMorph.morphGrid, 5);
  EXPECT_EQ(g_FlexrMorph.outputBaseline, 0);
  EXPECT_EQ(TW_FindPreset("g_FlexrMorph", typeid(VA_FLEXRMORPH)), &g_FlexrMorph);
}

// ---------------------------------------------------------------------------------------------
// Dialogs
// ---------------------------------------------------------------------------------------------

// Every shown field is written back on OK (the measure from its list position, the precision from
// "32-bit"/"64-bit", flags as 0 or 1, the file names into their fixed fields); greyed fields keep
// their values; Cancel writes nothing; a silent run passes the stored values through unchanged.
TEST(FlexrDialogs, The3DDialogWritesEveryShownFieldBackOnOkOnly) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InitFlexrDefaults();
  VA_FLEXR3D record = g_Flexr3dMenu;
  const VA_FLEXR3D before = record;

  ui.cancelValues();
  EXPECT_FALSE(TW_DlgFLEXR3D(&record, nullptr, nullptr, nullptr, nullptr, false));
  EXPECT_TRUE(sameBytes(&record, &before, sizeof record));
  ASSERT_EQ(ui.prompts.size(), 1u);
  EXPECT_EQ(ui.messages.back(), L"FLEXR3D Deformable Registration");
  const std::vector<twk::PromptField> fields = ui.prompts[0];
  EXPECT_EQ(promptField(fields, L"Similarity measure")->number, 2);        // cross correlation
  EXPECT_EQ(promptField(fields, L"Regularization precision")->number, 1);  // 64-bit
  EXPECT_EQ(promptField(fields, L"Regular grid (mm)")->number, 10);

  const std::map<std::wstring, double> changes = {
      {L"Max displacement (mm)", 12.5}, {L"Working resolution (mm)", 1.5}, {L"Similarity measure", 1},
      {L"Similarity preference over Regularity [0.01,100]", 7}, {L"Regularization precision", 0},
      {L"Inflate Target ROI", 3}, {L"Inflate units", 1}, {L"Features", 1}, {L"Feature detector", 2},
      {L"scale\\density (mm): scale", 3.5}, {L"scale\\density (mm): density", 6}, {L"threshold", 2},
      {L"ROI surface", 1}, {L"ROI surface grid (mm)", 7}, {L"Edge", 0}, {L"min\\max radius (vox): min", 9},
      {L"Regular grid", 1}, {L"Regular grid (mm)", 4},
      {L"X-correlation radius (vox)", 9}, {L"Same modality", 0},  // greyed: mutual information is chosen
      {L"Mutual Info radius (vox)", 5}, {L"Number of bins", 12}, {L"SSC radius (vox)", 3},
      {L"Flow field smoothness (mm)", 8}, {L"Interpolation", 3}, {L"Real voxels", 1}, {L"Keypoints", 1},
      {L"Replicate Outbound Voxels (VOID otherwise)", 1}, {L"Target masking", 1}, {L"Source-to-Target", 0},
      {L"Jacobian map", 1}};
  ui.clear();
  ui.answerValues(answersFor(fields, changes), {L"/data/start.vtf", L"/data/field.fff"});
  ASSERT_TRUE(TW_DlgFLEXR3D(&record, nullptr, nullptr, nullptr, nullptr, false)) << lastMessage(ui);
  EXPECT_EQ(CString(record.initialTransformFile), L"/data/start.vtf");
  EXPECT_EQ(CString(record.flowFieldFile), L"/data/field.fff");
  EXPECT_EQ(record.maxDisplacement, 12.5);
  EXPECT_EQ(record.workingResolution, 1.5);
  EXPECT_EQ(record.measure, VA_REGMEASURE_MUTUAL_INFO_NORM);
  EXPECT_EQ(record.regularization, 7);
  EXPECT_EQ(record.precision, 32);
  EXPECT_EQ(record.inflateTargetRoi, 3);
  EXPECT_EQ(record.inflateUnits, 1);
  EXPECT_EQ(record.featureKeypoints, 1);
  EXPECT_EQ(record.featureDetector, 2);
  EXPECT_EQ(record.featureScale, 3.5);
  EXPECT_EQ(record.featureDensity, 6);
  EXPECT_EQ(record.featureThreshold, 2);
  EXPECT_EQ(record.roiSurfaceKeypoints, 1);
  EXPECT_EQ(record.roiSurfaceGrid, 7);
  EXPECT_EQ(record.edgeKeypoints, 0);
  EXPECT_EQ(record.edgeMinRadius, 3);  // its row is unchecked
  EXPECT_EQ(record.regularGrid, 4);
  EXPECT_EQ(record.crossCorrelationRadius, 3);
  EXPECT_EQ(record.sameModality, 1);
  EXPECT_EQ(record.mutualInfoRadius, 5);
  EXPECT_EQ(record.mutualInfoBins, 12);
  EXPECT_EQ(record.sscRadius, 2);
  EXPECT_EQ(record.flowFieldSmoothness, 8);
  EXPECT_EQ(record.interpolation, 3);
  EXPECT_EQ(record.realVoxels, 1);
  EXPECT_EQ(record.outputKeypoints, 1);
  EXPECT_EQ(record.replicateOutboundVoxels, 1);
  EXPECT_EQ(record.targetMasking, 1);
  EXPECT_EQ(record.sourceToTarget, 0);
  EXPECT_EQ(record.jacobianMap, 1);

  // The dialog shows what it stored: unchanged answers and a silent run keep every byte.
  const VA_FLEXR3D stored = record;
  ui.clear();
  ui.answerValues({});
  ASSERT_TRUE(TW_DlgFLEXR3D(&record, nullptr, nullptr, nullptr, nullptr, false));
  EXPECT_TRUE(sameBytes(&record, &stored, sizeof record));
  ASSERT_TRUE(TW_DlgFLEXR3D(&record, nullptr, nullptr, nullptr, nullptr, true));
  EXPECT_TRUE(sameBytes(&record, &stored, sizeof record));
}

// What the dialogs refuse: a precision other than 32 or 64 and an unlisted measure close them at
// once (a silent run stores nothing); a file name longer than 511 characters and a No to the SSC
// question keep them open.
TEST(FlexrDialogs, RefusedOpeningsAndRefusedOk) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InitFlexrDefaults();
  struct Case {
    const char* what;
    int precision, measure;
    CString message;
  } cases[] = {
      {"precision 48", 48, 1, L"CDlgFLEXR3D::OnInitDialog : Invalid Regularization precision"},
      {"image ratio uniformity", 64, 2, L"VA_FLEXR_SetMeasure : Invalid value in FLEXR_SetMeasure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool silent : {false, true}) {
      ui.clear();
      VA_FLEXR3D record = g_Flexr3dMenu;
      record.precision = c.precision;
      record.measure = c.measure;
      const VA_FLEXR3D before = record;
      EXPECT_FALSE(TW_DlgFLEXR3D(&record, nullptr, nullptr, nullptr, nullptr, silent));
      EXPECT_TRUE(ui.prompts.empty());
      EXPECT_EQ(ui.messages, std::vector<CString>{c.message});
      EXPECT_TRUE(sameBytes(&record, &before, sizeof record));
    }
    ui.clear();
    VA_FLEXRMC mc = g_FlexrMcMenu;
    mc.precision = c.precision;
    mc.measure = c.measure;
    EXPECT_FALSE(TW_DlgFLEXRMC(&mc, nullptr));
    EXPECT_TRUE(ui.prompts.empty());
    CString expected = c.message;
    expected.Replace(L"CDlgFLEXR3D", L"CDlgFLEXRMC");
    EXPECT_EQ(ui.messages, std::vector<CString>{expected});
  }

  // "64-bit" stores 64, "32-bit" 32.
  for (const int position : {0, 1}) {
    ui.clear();
    VA_FLEXR3D record = g_Flexr3dVibeLabels;  // 32 bits
    ui.cancelValues();
    TW_DlgFLEXR3D(&record, nullptr, nullptr, nullptr, nullptr, false);
    const auto fields = ui.prompts[0];
    ui.clear();
    ui.answerValues(answersFor(fields, {{L"Regularization precision", position}}));
    ASSERT_TRUE(TW_DlgFLEXR3D(&record, nullptr, nullptr, nullptr, nullptr, false));
    EXPECT_EQ(record.precision, position == 1 ? 64 : 32);
  }

  // The SSC question: asked only for SSC without features; No keeps the dialog open (asked again).
  const std::wstring sscQuestion = L"SSC measure works best with Feature keypoints enabled.\nProceed without it enabled?";
  for (const bool features : {false, true}) {
    SCOPED_TRACE(features ? "features on" : "features off");
    ui.clear();
    VA_FLEXR3D record = g_Flexr3dMenu;
    record.measure = VA_REGMEASURE_SELF_SIMILARITY;
    record.featureKeypoints = features;
    if (!features) ui.answerValues({}).answerMessage(IDNO).cancelValues();
    else ui.answerValues({});
    EXPECT_EQ(TW_DlgFLEXR3D(&record, nullptr, nullptr, nullptr, nullptr, false), features);
    EXPECT_EQ(hasMessage(ui, sscQuestion.c_str()), !features);
    EXPECT_FALSE(ui.pendingAnswers());
    if (!features) {
      ui.clear();
      ui.answerValues({}).answerMessage(IDYES);
      EXPECT_TRUE(TW_DlgFLEXR3D(&record, nullptr, nullptr, nullptr, nullptr, false));
      EXPECT_EQ(record.measure, VA_REGMEASURE_SELF_SIMILARITY);
    }
  }

  // A typed name longer than 511 characters is refused, the next prompt cancelled: nothing stored.
  {
    ui.clear();
    VA_FLEXR3D record = g_Flexr3dMenu;
    const VA_FLEXR3D before = record;
    const CString longName = L"/data/" + CString(std::wstring(506, L'n').c_str()) + L".fff";  // 516 characters
    ui.answerValuesText({L"", longName}).cancelValues();
    EXPECT_FALSE(TW_DlgFLEXR3D(&record, nullptr, nullptr, nullptr, nullptr, false));
    EXPECT_TRUE(hasMessage(ui, L"CDlgFLEXR3D::OnOK : The file name is longer than 511 characters"));
    EXPECT_TRUE(sameBytes(&record, &before, sizeof record));
    // 511 characters fit, zero-terminated.
    ui.clear();
    const CString longest = L"/data/" + CString(std::wstring(501, L'n').c_str()) + L".fff";
    ASSERT_EQ(longest.GetLength(), 511);
    ui.answerValuesText({L"", longest});
    ASSERT_TRUE(TW_DlgFLEXR3D(&record, nullptr, nullptr, nullptr, nullptr, false));
    EXPECT_EQ(CString(record.flowFieldFile), longest);
    EXPECT_EQ(record.flowFieldFile[511], L'\0');
  }
}

// The dialog's window (offscreen): unchecking "Regular grid" greys its grid at once and the stored
// grid stays; choosing a measure greys the others' fields; "From DICOM" is offered only with both
// volumes; "Operands Info" names the four operands; "Browse" refuses a name the record cannot hold.
TEST(FlexrDialogs, TheWindowGreysAtOnceAndItsButtonsWork) {
  qtApp();
  twk::ScriptedUi ui;
  twk::ScopedUi installedUi(ui);
  TW_InitFlexrDefaults();
  std::unique_ptr<CVol> target(textured(0, 0, L"/data/target.nii")), source(textured(1, 0, L"/data/source.nii"));

  std::vector<CString> buttons;
  bool gridEnabledAfterUncheck = true, miEnabled = false, ccEnabled = true;
  TW_SetDialogView([&](const TW_DIALOG& dialog, TW_DIALOG_VALUES& values, bool) {
    buttons.clear();
    for (const TW_DIALOG_BUTTON& b : dialog.buttons) buttons.push_back(b.label);
    CRecordDialog window(dialog, values);
    auto* grid = qobject_cast<QCheckBox*>(window.Editor(L"Regular grid"));
    auto* measure = qobject_cast<QComboBox*>(window.Editor(L"Similarity measure"));
    if (!grid || !measure) return false;
    EXPECT_TRUE(window.Editor(L"Regular grid (mm)")->isEnabled());
    grid->setChecked(false);
    gridEnabledAfterUncheck = window.Editor(L"Regular grid (mm)")->isEnabled();
    measure->setCurrentIndex(0);  // "Mutual Info"
    miEnabled = window.Editor(L"Mutual Info radius (vox)")->isEnabled() && window.Editor(L"Number of bins")->isEnabled();
    ccEnabled = window.Editor(L"X-correlation radius (vox)")->isEnabled() || window.Editor(L"Same modality")->isEnabled();
    if (!window.OnOK()) return false;
    values = window.Values();
    return true;
  });
  VA_FLEXR3D record = g_Flexr3dMenu;
  ASSERT_TRUE(TW_DlgFLEXR3D(&record, nullptr, nullptr, target.get(), nullptr, false));
  EXPECT_FALSE(gridEnabledAfterUncheck);
  EXPECT_TRUE(miEnabled);
  EXPECT_FALSE(ccEnabled);
  EXPECT_EQ(record.regularGridKeypoints, 0);
  EXPECT_EQ(record.regularGrid, 10);
  EXPECT_EQ(record.measure, VA_REGMEASURE_MUTUAL_INFO);
  EXPECT_EQ(std::count(buttons.begin(), buttons.end(), CString(L"From DICOM")), 0);
  EXPECT_EQ(std::count(buttons.begin(), buttons.end(), CString(L"Operands Info")), 1);
  record = g_Flexr3dMenu;
  ASSERT_TRUE(TW_DlgFLEXR3D(&record, source.get(), nullptr, target.get(), nullptr, false));
  EXPECT_EQ(std::count(buttons.begin(), buttons.end(), CString(L"From DICOM")), 1);
  TW_SetDialogView(nullptr);

  TW_InstallRecordDialog();
  {
    twk::DialogScript script;
    twk::ScopedDialogScript installed(script);
    const CString longName = L"/data/" + CString(std::wstring(600, L'x').c_str()) + L".fff";
    ui.answerSaveFile(longName).answerSaveFile(L"/data/field.fff").answerOpenFile(L"/data/start.vtf");
    script.press(L"Operands Info").press(L"Browse resulting flow field").press(L"Browse resulting flow field");
    script.press(L"Browse initial transform").ok();
    record = g_Flexr3dMenu;
    ASSERT_TRUE(TW_DlgFLEXR3D(&record, nullptr, nullptr, target.get(), nullptr, false));
    EXPECT_TRUE(hasMessage(ui, L"Target layer: /data/target.nii\nTarget ROI layer: none\nSource layer: none\nSource ROI layer: none"));
    EXPECT_TRUE(hasMessage(ui, L"CDlgFLEXR3D : The file name is longer than 511 characters"));
    ASSERT_EQ(ui.fileRequests.size(), 3u);
    EXPECT_EQ(ui.fileRequests[0].filter, L"Flow Field File (*.fff)|*.fff|");
    EXPECT_EQ(ui.fileRequests[2].filter, L"Volume Transform File (*.vtf)|*.vtf|");
    EXPECT_EQ(CString(record.flowFieldFile), L"/data/field.fff");
    EXPECT_EQ(CString(record.initialTransformFile), L"/data/start.vtf");
  }
  TW_RemoveRecordDialog();
}

TEST(FlexrDialogs, MotionCorrectionAndMorphDialogs) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InitFlexrDefaults();
  std::unique_ptr<CVol> roi(boxRoi(2, 8, 2, 8, 2, 8, L"lungs"));
  VA_FLEXRMC record = g_FlexrMcMenu;
  record.referenceTimePoint = 4;
  ui.cancelValues();
  EXPECT_FALSE(TW_DlgFLEXRMC(&record, roi.get()));
  ASSERT_EQ(ui.prompts.size(), 1u);
  const auto fields = ui.prompts[0];
  EXPECT_EQ(ui.messages.back(), L"FLEXR  Motion Correction");
  EXPECT_EQ(fields[0].label, L"Target ROI: lungs");
  EXPECT_NE(promptField(fields, L"Regularization factor [0.01,100]"), nullptr);
  EXPECT_EQ(promptField(fields, L"Initial Transform"), nullptr);
  EXPECT_EQ(promptField(fields, L"4D algorithm")->number, 1);
  ui.clear();
  ui.answerValues(answersFor(fields, {{L"4D algorithm", 2}, {L"Skip starting timepoints", 3},
                                      {L"Regularization factor [0.01,100]", 50}, {L"Similarity measure", 3}}));
  ASSERT_TRUE(TW_DlgFLEXRMC(&record, nullptr));
  EXPECT_EQ(ui.prompts[0][0].label, L"Target ROI:");
  EXPECT_EQ(record.algorithm4D, 2);
  EXPECT_EQ(record.skipStartingTimePoints, 3);
  EXPECT_EQ(record.regularization, 50);
  EXPECT_EQ(record.measure, VA_REGMEASURE_SIGNAL_DIFFERENCE);
  EXPECT_EQ(record.referenceTimePoint, 4);  // not shown, kept
  // A regularization outside [0.01,100] is refused (asked again; cancelled: nothing stored).
  ui.clear();
  ui.answerValues(answersFor(fields, {{L"Regularization factor [0.01,100]", 0.001}})).cancelValues();
  EXPECT_FALSE(TW_DlgFLEXRMC(&record, nullptr));
  EXPECT_EQ(record.regularization, 50);

  VA_FLEXRMORPH morph{20, 5, 0};
  ui.clear();
  ui.cancelValues();
  EXPECT_FALSE(TW_DlgFlexrMorph(&morph));
  EXPECT_EQ(ui.messages.back(), L"FLEXR ROI Morph");
  EXPECT_EQ(morph.morphRadius, 20);
  ui.clear();
  ui.answerValues({12, 3, 1});
  ASSERT_TRUE(TW_DlgFlexrMorph(&morph));
  EXPECT_EQ(morph.morphRadius, 12);
  EXPECT_EQ(morph.morphGrid, 3);
  EXPECT_EQ(morph.outputBaseline, 1);
}

// ---------------------------------------------------------------------------------------------
// FLEXR 3D
// ---------------------------------------------------------------------------------------------

// The source's layer comes onto the target's grid under its own name, the shift undone; the flow
// field file reloads with the grids of both sides and reslices the source into the added layer
// voxel for voxel.
TEST(FlexrCommands, ShiftedTextureIsRegisteredAndTheFlowFieldFileReproducesIt) {
  TwoDocuments d;
  openPair(d);
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  VA_FLEXR3D record = testRecord();
  const CString file = CString::fromUtf8(twk::testing::testFile("flexr_menu.fff"));
  std::wcsncpy(record.flowFieldFile, file, 511);
  const std::vector<double> sourceBefore = voxels(d.sourceSet()->GetLayerVol(0)->frame);
  d.sourceSet()->GetLayer(0)->filter.level = 321;

  ASSERT_TRUE(twk::registration::FLEXR3D(*d.targetSet(), &record, true)) << lastMessage(ui);
  EXPECT_TRUE(ui.messages.empty()) << lastMessage(ui);
  ASSERT_EQ(d.targetSet()->NumLayers(), 3);
  CVol* registered = d.targetSet()->GetLayerVol(2);
  EXPECT_EQ(registered->name, L"moved");
  EXPECT_EQ(d.targetSet()->GetLayer(2)->filter.level, 321);
  EXPECT_TRUE(d.targetSet()->GetLayer(2)->IsMarked());
  EXPECT_TRUE(d.target->IsModified());
  EXPECT_EQ(d.sourceSet()->NumLayers(), 1);
  EXPECT_EQ(voxels(d.sourceSet()->GetLayerVol(0)->frame), sourceBefore);
  const FRAME* target = d.targetSet()->GetLayerVol(0)->frame;
  const FRAME* moved = d.sourceSet()->GetLayerVol(0)->frame;
  const double before = meanDifference(target, moved, 6), after = meanDifference(target, registered->frame, 6);
  EXPECT_LT(after, 0.05 * before) << before << " -> " << after;

  VA_FLOWFIELDINFO info;
  twk::PfHolder<DPOINT3D> field(VA_LoadFlowField(file, &info, true));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(info.sourceDim.w, kW);
  EXPECT_EQ(info.targetDim.d, kD);
  EXPECT_EQ(info.targetSpc.x, 2.0);
  const DPOINT3D& middle = field[(size_t(kD / 2) * kH + kH / 2) * kW + kW / 2];
  EXPECT_NEAR(middle.x, 2.0, 0.25);
  EXPECT_NEAR(middle.y, -1.0, 0.25);
  const DIM3D grid{kW, kH, kD, 1};
  const FramePtr again(VA_ResliceByFlow(moved, -1, field, &grid, record.interpolation, 0.0, true));
  ASSERT_TRUE(again);
  EXPECT_EQ(voxels(again.get()), voxels(registered->frame));
}

// "Jacobian map" adds the determinant on the target grid only with "Source-to-Target"; without it
// every layer of the target's set (the ROI too) goes onto the source's grid into the source's set.
TEST(FlexrCommands, JacobianOnlyWithSourceToTargetAndTheOtherDirection) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  {
    TwoDocuments d;
    openPair(d);
    VA_FLEXR3D record = testRecord();
    record.jacobianMap = 1;
    ASSERT_TRUE(twk::registration::FLEXR3D(*d.targetSet(), &record, true)) << lastMessage(ui);
    ASSERT_EQ(d.targetSet()->NumLayers(), 4);
    CDrawVol* map = d.targetSet()->GetLayer(3);
    EXPECT_EQ(map->vol->name, L"jacobian map");
    EXPECT_TRUE(map->vol->IsReal());
    EXPECT_EQ(map->opacity, 50);
    EXPECT_EQ(map->filter.scheme, 1);
    double lowest = 1e300, sum = 0;
    for (double v : voxels(map->vol->frame)) {
      lowest = std::min(lowest, v);
      sum += v;
    }
    EXPECT_GT(lowest, 0.0);
    EXPECT_NEAR(sum / (kW * kH * kD), 1.0, 0.05);  // a translation keeps volumes
  }
  {
    TwoDocuments d;
    openPair(d);
    VA_FLEXR3D record = testRecord();
    record.jacobianMap = 1;
    record.sourceToTarget = 0;
    ASSERT_TRUE(twk::registration::FLEXR3D(*d.targetSet(), &record, true)) << lastMessage(ui);
    EXPECT_EQ(d.targetSet()->NumLayers(), 2);
    ASSERT_EQ(d.sourceSet()->NumLayers(), 3);
    EXPECT_EQ(d.sourceSet()->GetLayerVol(1)->name, L"target");
    EXPECT_EQ(d.sourceSet()->GetLayerVol(2)->name, L"mask");
    EXPECT_TRUE(d.sourceSet()->GetLayerVol(2)->IsROI());
    const FRAME* moved = d.sourceSet()->GetLayerVol(0)->frame;
    const double before = meanDifference(moved, d.targetSet()->GetLayerVol(0)->frame, 6);
    const double after = meanDifference(moved, d.sourceSet()->GetLayerVol(1)->frame, 6);
    EXPECT_LT(after, 0.05 * before) << before << " -> " << after;
  }
}

// Voxels mapped from outside the moving volume read void (1e60) only where the result is real and
// the masking is "Void"; an integer layer stays integer (0 outside) unless "Real voxels" is set.
TEST(FlexrCommands, OutsideValuesFollowTheMaskingAndTheVoxelKind) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  struct Case {
    const char* what;
    FRMTYPE type;
    int bpv, masking;
    bool realVoxels;
    FRMTYPE expectedType;
    int expectedBpv;
    bool voids;
  } cases[] = {
      {"real, Void", FRM_REAL, 64, 2, false, FRM_REAL, 64, true},
      {"real, None", FRM_REAL, 64, 0, false, FRM_REAL, 64, false},
      {"real, Zero", FRM_REAL, 64, 1, false, FRM_REAL, 64, false},
      {"16-bit, Void", FRM_INT, 16, 2, false, FRM_INT, 16, false},
      {"16-bit, Void, real voxels", FRM_INT, 16, 2, true, FRM_REAL, 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoDocuments d;
    openPair(d, textured(3, -1, L"/data/moved.nii", c.type, c.bpv));
    VA_FLEXR3D record = testRecord();
    record.targetMasking = c.masking;
    record.realVoxels = c.realVoxels;
    ASSERT_TRUE(twk::registration::FLEXR3D(*d.targetSet(), &record, true)) << lastMessage(ui);
    ASSERT_EQ(d.targetSet()->NumLayers(), 3);
    const FRAME* out = d.targetSet()->GetLayerVol(2)->frame;
    EXPECT_EQ(out->type, c.expectedType);
    EXPECT_EQ(out->bpv, c.expectedBpv);
    int voids = 0, zeros = 0;
    for (double v : voxels(out)) {
      voids += v == 1e60;
      zeros += v == 0;
    }
    EXPECT_EQ(voids > 0, c.voids) << voids;
    EXPECT_EQ(zeros > 0, !c.voids) << zeros;  // the texture never reaches 0 inside
  }
}

// Every refused input says why under the name of what refused it, and no layer is added anywhere.
TEST(FlexrCommands, RefusalsAddNothing) {
  const CString missingFolder = CString::fromUtf8(twk::testing::testFile("no such folder")) + L"/field.fff";
  const CString tooLongForTheFileSystem =
      CString::fromUtf8(twk::testing::testFile("")) + L"/" + CString(std::wstring(300, L'f').c_str()) + L".fff";
  struct Case {
    const char* what;
    int documents;  // 1: the target alone; 3: one more
    bool targetRoi;
    std::function<void(VA_FLEXR3D&)> spoil;
    CVol* (*source)();
    std::vector<CString> messages;
  } cases[] = {
      {"one document", 1, true, nullptr, nullptr,
       {L"TW_LocateAnotherVolumetricDoc : No suitable Source volume is found",
        L"CDrawSet::FLEXR3D : Exactly two open documents are required"}},
      {"three documents", 3, true, nullptr, nullptr, {L"CDrawSet::FLEXR3D : Exactly two open documents are required"}},
      {"no target ROI", 2, false, nullptr, nullptr, {L"CDrawSet::WorkVolNonROIandROI : ROI is not present or enabled"}},
      {"max displacement 0", 2, true, [](VA_FLEXR3D& r) { r.maxDisplacement = 0; }, nullptr,
       {L"VA_FLEXRturbo : Max displacement must be positive"}},
      {"no keypoint kind", 2, true, [](VA_FLEXR3D& r) { r.regularGridKeypoints = 0; }, nullptr,
       {L"VA_FLEXRturbo : No keypoint kind is selected"}},
      {"constant source", 2, true, nullptr,
       [] { return makeVolume(FRM_REAL, 64, DIM3D{kW, kH, kD, 1}, [](int, int, int, int) { return 7.0; }, L"/data/flat.nii"); },
       {L"VA_FLEXRturbo : Source volume is constant"}},
      {"flow field folder missing", 2, true,
       [&](VA_FLEXR3D& r) { std::wcsncpy(r.flowFieldFile, missingFolder, 511); }, nullptr,
       {L"CDrawSet::FLEXR3D : Unable to write the flow field file " + missingFolder}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    Documents docs;
    std::vector<CDrawVol*> targetLayers = {makeLayer(textured(0, 0, L"/data/target.nii"))};
    if (c.targetRoi) targetLayers.push_back(makeLayer(boxRoi(4, 28, 4, 28, 2, 16, L"/data/mask.nii")));
    CDrawDoc* target = docs.open(targetLayers, L"/data/t.twk");
    std::vector<CDrawDoc*> others;
    for (int i = 1; i < c.documents; ++i)
      others.push_back(docs.open({makeLayer(c.source ? c.source() : textured(2, -1, L"/data/moved.nii"))}, L"/data/s.twk"));
    VA_FLEXR3D record = testRecord();
    if (c.spoil) c.spoil(record);
    const VA_FLEXR3D before = record;
    EXPECT_FALSE(twk::registration::FLEXR3D(*target->GetActiveSet(), &record, true));
    EXPECT_EQ(ui.messages, c.messages);
    EXPECT_EQ(target->GetActiveSet()->NumLayers(), int(targetLayers.size()));
    for (CDrawDoc* o : others) EXPECT_EQ(o->GetActiveSet()->NumLayers(), 1);
    EXPECT_TRUE(sameBytes(&record, &before, sizeof record));
  }

  // A flow field file that cannot be written once the registration is done: nothing is added.
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TwoDocuments d;
  openPair(d);
  VA_FLEXR3D record = testRecord();
  std::wcsncpy(record.flowFieldFile, tooLongForTheFileSystem, 511);
  ASSERT_LT(tooLongForTheFileSystem.GetLength(), 512);
  EXPECT_FALSE(twk::registration::FLEXR3D(*d.targetSet(), &record, true));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].Left(19), L"VA_SaveFlowField : ");
  EXPECT_EQ(d.targetSet()->NumLayers(), 2);
  EXPECT_EQ(d.sourceSet()->NumLayers(), 1);
}

// The menu command shows the dialog on its preset; Cancel adds nothing; Esc in the registration
// stops it silently and adds nothing.
TEST(FlexrCommands, CancelAndEscAddNothing) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InitFlexrDefaults();
  TwoDocuments d;
  openPair(d);
  const int row = rowId("Register", "FLEXR 3D  : Large Deformation 3D Registration");
  ASSERT_TRUE(TW_RowAvailable(TW_FindCommandRow(row)));
  ui.cancelValues();
  TW_DispatchCommand(row, Documents::viewOf(d.target));
  ASSERT_EQ(ui.prompts.size(), 1u);
  EXPECT_EQ(ui.messages.back(), L"FLEXR3D Deformable Registration");
  EXPECT_EQ(promptField(ui.prompts[0], L"Max displacement (mm)")->number, 30);  // g_Flexr3dMenu
  EXPECT_EQ(d.targetSet()->NumLayers(), 2);

  ui.clear();
  MSGBLOCK block;
  block.showMessage = escAfterReports;
  PR_InitFrameFunctions(&block);
  g_reportsUntilEsc = 3;
  VA_FLEXR3D record = testRecord();
  EXPECT_FALSE(twk::registration::FLEXR3D(*d.targetSet(), &record, true));
  g_reportsUntilEsc = -1;
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
  EXPECT_TRUE(ui.messages.empty()) << lastMessage(ui);
  EXPECT_EQ(d.targetSet()->NumLayers(), 2);
  EXPECT_EQ(d.sourceSet()->NumLayers(), 1);
}

// "FLEXR 3D  : Large Deformation 3D Registration" from its row with its preset (cross correlation,
// "Same modality") on pairs of different contrast, the source a remap of the target's texture
// (bright and dark exchanged): no pass makes them more alike, and the command says so and suggests
// a multi-modal measure. On one grid the start leaves the source where it was, so no layer is added
// that would only look registered; a source on a wider grid is laid onto the target by the grids'
// centres, and that alignment is added as before.
TEST(FlexrCommands, MenuPresetOnDifferentContrastSaysSoAndAddsNoUnchangedLayer) {
  const struct {
    const char* what;
    int width;  // of the source grid; its texture lies (width - kW) / 2 voxels further along x
    bool added;
    const wchar_t* message;
  } cases[] = {
      {"one grid", kW, false,
       L"CDrawSet::FLEXR3D : No correction improved the match of the two images; no registered layer is added.\n"},
      {"a wider source grid", kW + 2, true,
       L"No correction improved the match of the two images: the registered layers carry the initial alignment "
       L"only.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    TW_InitFlexrDefaults();
    TwoDocuments d;
    const int offset = (c.width - kW) / 2;
    CVol* remapped = makeVolume(FRM_REAL, 64, DIM3D{c.width, kH, kD, 1},
                                [=](int x, int y, int z, int) { return 1200 - texture(x - offset, y, z); },
                                L"/data/remapped.nii");
    remapped->spc = SPC{2.0, 2.0, 2.0};
    openPair(d, remapped);
    ui.answerValues({});  // the dialog as the preset fills it
    ASSERT_TRUE(TW_DispatchCommand(rowId("Register", "FLEXR 3D  : Large Deformation 3D Registration"),
                                   Documents::viewOf(d.target)));
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_EQ(d.sourceSet()->NumLayers(), 1);
    const CString said = ui.lastMessage();
    EXPECT_EQ(said.Find(c.message), 0) << said.toUtf8();
    EXPECT_GE(said.Find(L"multi-modal similarity measure: Mutual Info"), 0) << said.toUtf8();
    ASSERT_EQ(d.targetSet()->NumLayers(), c.added ? 3 : 2);
    if (!c.added) continue;
    const FRAME* registered = d.targetSet()->GetLayerVol(2)->frame;
    double largest = 0;
    for (int z = 0; z < kD; ++z)
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
          largest = std::max(largest, std::fabs(twk::voxelValue(registered, x, y, z, 0) - (1200 - texture(x, y, z))));
    EXPECT_LT(largest, 1e-6);
  }
}

// ---------------------------------------------------------------------------------------------
// Motion correction
// ---------------------------------------------------------------------------------------------

namespace {

// Whole voxels, so that the corrected frames can be compared with the reference without the
// smoothing that interpolation at half voxels brings.
DPOINT seriesShift(int t) { return DPOINT{double(t - 2), double(2 - t)}; }

VA_FLEXRMC mcRecord() {
  TW_InitFlexrDefaults();
  VA_FLEXRMC r = g_FlexrMcMenu;
  r.regularGrid = 8;
  r.flowFieldSmoothness = 6;
  return r;
}

// A document of a 4D series (6 time points, point k shifted by seriesShift(k)) and a central ROI,
// its view on time point t.
CDrawDoc* openSeries(Documents& docs, int t, bool withRoi = true, int frames = 6) {
  std::vector<CDrawVol*> layers = {makeLayer(texturedSeries(frames, seriesShift, L"/data/series.nii"))};
  if (withRoi) layers.push_back(makeLayer(boxRoi(4, 28, 4, 28, 2, 16, L"/data/mask.nii")));
  CDrawDoc* doc = docs.open(layers, L"/data/series.twk");
  doc->GetActiveSet()->SetActive(0);
  doc->GetActiveSet()->FindViewProjection(Documents::viewOf(doc))->timeIndex = t;
  return doc;
}

// Mean absolute difference of time point t of a and time point r of b over the middle of the grid.
double frameDifference(const FRAME* a, int t, const FRAME* b, int r) {
  double sum = 0;
  int n = 0;
  for (int z = 2; z < a->dim.d - 2; ++z)
    for (int y = 6; y < a->dim.h - 6; ++y)
      for (int x = 6; x < a->dim.w - 6; ++x, ++n)
        sum += std::fabs(twk::voxelValue(a, x, y, z, t) - twk::voxelValue(b, x, y, z, r));
  return sum / n;
}

std::vector<double> timePoint(const FRAME* f, int t) {
  std::vector<double> v;
  for (int z = 0; z < f->dim.d; ++z)
    for (int y = 0; y < f->dim.h; ++y)
      for (int x = 0; x < f->dim.w; ++x) v.push_back(twk::voxelValue(f, x, y, z, t));
  return v;
}

}  // namespace

// Absurd sizes typed into the FLEXR dialogs of the 3D and the motion-correction rows: every run
// ends within little memory and processor time with a result or a message, and a refused run
// leaves the documents as they were. A kernel, a search or a margin of such a size must not be
// laid out voxel by voxel (nor its size overflow), nor a keypoint grid far finer than the voxels.
TEST(FlexrCommands, HugeSizesTypedIntoTheDialogsEndInAResultOrAMessage) {
  const struct {
    const char* what;
    std::map<std::wstring, double> typed;
    const char* refusal;  // the message of a refusal by name, when one is due
  } cases[] = {
      {"flow field smoothness", {{L"Flow field smoothness (mm)", 1e12}}, nullptr},
      {"max displacement", {{L"Max displacement (mm)", 1e12}}, nullptr},
      {"edge radius", {{L"Edge", 1}, {L"min\\max radius (vox): max", 1e12}}, nullptr},
      {"basic feature scale", {{L"Features", 1}, {L"Feature detector", 0}, {L"scale\\density (mm): scale", 1e12}}, nullptr},
      {"Foerstner feature density",
       {{L"Features", 1}, {L"Feature detector", 2}, {L"scale\\density (mm): density", 1e12}}, nullptr},
      // Its points laid out one by one did not end on the sweep's documents.
      {"regular grid far finer than the voxels", {{L"Regular grid", 1}, {L"Regular grid (mm)", 1e-5}},
       "Regular grid 1e-05 mm is finer than half the voxel size (2 mm)"},
  };
  const int rows[] = {rowId("Register", "FLEXR 3D  : Large Deformation 3D Registration"),
                      rowId("Register", "FLEXR MC : Large Deformation 4D Motion Correction")};
  TWK_EXPECT_BOUNDED([&] {
    for (const int row : rows) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(TW_FindCommandRow(row)->path) + ": " + c.what);
        twk::ScriptedUi ui;
        twk::ScopedUi installed(ui);
        TW_InitFlexrDefaults();
        TwoDocuments pair;
        Documents single;
        CDrawDoc* doc = nullptr;
        if (row == rows[0]) {
          openPair(pair);
          doc = pair.target;
        } else {
          doc = openSeries(single, 2);
        }
        CDrawView* view = Documents::viewOf(doc);
        ui.cancelValues();
        TW_DispatchCommand(row, view);
        ASSERT_EQ(ui.prompts.size(), 1u) << lastMessage(ui);
        const std::vector<twk::PromptField> fields = ui.prompts[0];
        for (const auto& t : c.typed) ASSERT_NE(promptField(fields, t.first.c_str()), nullptr);
        ui.clear();
        const twk::optest::DocumentsSnapshot before;
        ui.answerValues(answersFor(fields, c.typed));
        ASSERT_TRUE(TW_DispatchCommand(row, view));
        const bool added = doc->GetActiveSet()->NumLayers() > 2;
        const bool said = ui.messages.size() > 1 && ui.messageTypes.back() != twk::ScriptedUi::kPromptEntry;
        EXPECT_TRUE(added || said) << "neither a result nor a message";
        if (c.refusal) {
          EXPECT_NE(lastMessage(ui).find(c.refusal), std::string::npos) << lastMessage(ui);
        }
        if (!added) {
          EXPECT_EQ(twk::optest::DocumentsSnapshot().ChangesSince(before), "") << lastMessage(ui);
        }
      }
    }
  });
}

// Every time point is brought onto the view's; the skipped first ones and the reference stay bit
// for bit; "_MC" becomes the second layer, the 4D layer is unmarked and the active layer stays
// active; the keypoints come beside the set's vector ROI, which stays.
TEST(FlexrMotionCorrection, TimePointsComeOntoTheViewsAndTheResultIsPlacedSecond) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  CDrawDoc* doc = openSeries(docs, 2);
  CDrawSet* set = doc->GetActiveSet();
  CVol* series = set->GetLayerVol(0);
  const double box[6] = {1, 1, 1, 3, 3, 1};
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, box, 0, 0, "old"));
  VA_FLEXRMC record = mcRecord();
  record.outputKeypoints = 1;
  record.skipStartingTimePoints = 1;

  ASSERT_TRUE(twk::registration::FLEXRMotionCorrect4D(*set, &record, true, Documents::viewOf(doc), true)) << lastMessage(ui);
  EXPECT_TRUE(ui.messages.empty()) << lastMessage(ui);  // stored values: no report box
  EXPECT_EQ(record.referenceTimePoint, 3);
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_EQ(set->GetLayerVol(0), series);
  CVol* corrected = set->GetLayerVol(1);
  EXPECT_EQ(corrected->name, L"series_MC");
  EXPECT_EQ(set->GetLayerVol(2)->name, L"/data/mask.nii");
  EXPECT_EQ(set->GetActiveVol(), series);
  EXPECT_FALSE(set->IsLayerMarked(series));
  EXPECT_TRUE(set->IsLayerMarked(corrected));
  EXPECT_EQ(timePoint(corrected->frame, 0), timePoint(series->frame, 0));
  EXPECT_EQ(timePoint(corrected->frame, 2), timePoint(series->frame, 2));
  for (int t = 1; t < 6; ++t) {
    SCOPED_TRACE(t);
    const double before = frameDifference(series->frame, t, series->frame, 2);
    const double after = frameDifference(corrected->frame, t, series->frame, 2);
    if (t != 2) {
      EXPECT_LT(after, 0.1 * before) << before << " -> " << after;
    }
  }
  const std::vector<std::string> labels = vectorRoiLabels(set);
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels[0], "old");
  for (size_t i = 1; i < labels.size(); ++i) EXPECT_EQ(labels[i], "flexr_kp_" + std::to_string(i - 1));
}

// The menu row with "Keypoints" on, its dialog taken as it is: the keypoints come beside the user's
// vector ROI, which stays; a second run adds its own beside them and takes none away.
TEST(FlexrMotionCorrection, KeypointsFromTheRowKeepTheVectorRoisThatWereThere) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  twk::testing::PresetSnapshot presets;
  Documents docs;
  CDrawDoc* doc = openSeries(docs, 2);
  CDrawSet* set = doc->GetActiveSet();
  const double box[6] = {1, 1, 1, 3, 3, 2};
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, box, 0, 0, "lesion"));
  const VA_FLEXRMC record = mcRecord();
  g_FlexrMcMenu = record;
  g_FlexrMcMenu.outputKeypoints = 1;
  const int row = rowId("Register", "FLEXR MC : Large Deformation 4D Motion Correction");
  ASSERT_NE(row, 0);
  std::vector<std::string> before{"lesion"};
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ui.clear();
    ui.answerValues({});
    ASSERT_TRUE(TW_DispatchCommand(row, Documents::viewOf(doc)));
    EXPECT_FALSE(ui.pendingAnswers());
    ASSERT_EQ(lastMessage(ui).rfind("Elapsed time = ", 0), 0u) << lastMessage(ui);
    const std::vector<std::string> labels = vectorRoiLabels(set);
    ASSERT_GT(labels.size(), before.size());
    EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + std::ptrdiff_t(before.size())), before);
    for (size_t i = before.size(); i < labels.size(); ++i)
      EXPECT_EQ(labels[i], "flexr_kp_" + std::to_string(i - before.size()));
    before = labels;
  }
}

// The reference is the view's dynamic index plus one (the last time point included); the dialog
// shows first, and the report follows.
TEST(FlexrMotionCorrection, ReferenceComesFromTheViewAndTheReportIsShown) {
  for (const int shown : {4, 5}) {
    SCOPED_TRACE(shown);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    Documents docs;
    CDrawDoc* doc = openSeries(docs, shown);
    CDrawSet* set = doc->GetActiveSet();
    VA_FLEXRMC record = mcRecord();
    ui.answerValues({});
    ASSERT_TRUE(twk::registration::FLEXRMotionCorrect4D(*set, &record, false, Documents::viewOf(doc), true)) << lastMessage(ui);
    EXPECT_EQ(ui.messages.front(), L"FLEXR  Motion Correction");
    EXPECT_EQ(ui.prompts[0][0].label, L"Target ROI: /data/mask.nii");
    EXPECT_EQ(record.referenceTimePoint, shown + 1);
    EXPECT_EQ(timePoint(set->GetLayerVol(1)->frame, shown), timePoint(set->GetLayerVol(0)->frame, shown));
    const std::string report = lastMessage(ui);
    EXPECT_EQ(report.rfind("Elapsed time = ", 0), 0u) << report;
    EXPECT_NE(report.find("\nMemory leak="), std::string::npos);
    EXPECT_NE(report.find("\nMutual Info="), std::string::npos);
  }
}

// A refusal or a cancel adds no layer and leaves the record as the user had it (the reference the
// view would have given is not kept by a cancelled dialog), through the menu row too.
TEST(FlexrMotionCorrection, RefusalsAddNothing) {
  struct Case {
    const char* what;
    std::function<CDrawDoc*(Documents&)> open;
    bool cancel;
    CString message;
  } cases[] = {
      {"3D volume", [](Documents& docs) {
         return docs.open({makeLayer(textured(0, 0, L"/data/v.nii")), makeLayer(boxRoi(4, 28, 4, 28, 2, 16, L"/data/m.nii"))});
       }, false, L"CDrawSet::WorkVolNonROIandROI : 4D volume is required"},
      {"no ROI", [](Documents& docs) { return openSeries(docs, 2, false); }, false,
       L"CDrawSet::WorkVolNonROIandROI : ROI is not present or enabled"},
      {"cancelled", [](Documents& docs) { return openSeries(docs, 2); }, true, CString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    Documents docs;
    CDrawDoc* doc = c.open(docs);
    const int layers = doc->GetActiveSet()->NumLayers();
    VA_FLEXRMC record = mcRecord();
    unsigned char original[sizeof record];
    std::memcpy(original, &record, sizeof record);
    if (c.cancel) ui.cancelValues();
    EXPECT_FALSE(twk::registration::FLEXRMotionCorrect4D(*doc->GetActiveSet(), &record, false, Documents::viewOf(doc), true));
    if (!c.cancel) {
      EXPECT_EQ(ui.messages, std::vector<CString>{c.message});
    }
    EXPECT_EQ(doc->GetActiveSet()->NumLayers(), layers);
    EXPECT_EQ(std::memcmp(&record, original, sizeof record), 0);
  }
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  CDrawDoc* doc = openSeries(docs, 2);
  const int layers = doc->GetActiveSet()->NumLayers();
  g_FlexrMcMenu = mcRecord();
  unsigned char original[sizeof g_FlexrMcMenu];
  std::memcpy(original, &g_FlexrMcMenu, sizeof original);
  ui.cancelValues();
  TW_DispatchCommand(rowId("Register", "FLEXR MC : Large Deformation 4D Motion Correction"), Documents::viewOf(doc));
  EXPECT_EQ(std::memcmp(&g_FlexrMcMenu, original, sizeof original), 0);
  EXPECT_EQ(doc->GetActiveSet()->NumLayers(), layers);
}

// ---------------------------------------------------------------------------------------------
// ROIs carried through the time points, and the ROI morph
// ---------------------------------------------------------------------------------------------

namespace {

DPOINT mcsegShift(int t) { return DPOINT{(t - 2) * 1.5, 0.0}; }

// The box around the blob at (16, 22, 6) as it stands at time point t (voxel centres inside).
bool trueShape(int x, int y, int z, int t) {
  const double sx = x - mcsegShift(t).x;
  return sx >= 11 && sx < 21 && y >= 17 && y < 27 && z >= 2 && z < 10;
}

}  // namespace

TEST(FlexrMcseg, TheDrawnRoiFollowsTheMotionOfEveryTimePoint) {
  for (const int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    Documents docs;
    std::vector<CDrawVol*> layers = {makeLayer(texturedSeries(5, mcsegShift, L"/data/series.nii", FRM_INT, 16)),
                                     makeLayer(boxRoi(11, 21, 17, 27, 2, 10, L"/data/blob.nii"))};
    if (mode == 2) layers.push_back(makeLayer(boxRoi(5, 15, 5, 15, 4, 14, L"/data/other.nii")));
    CDrawDoc* doc = docs.open(layers);
    CDrawSet* set = doc->GetActiveSet();
    set->FindViewProjection(Documents::viewOf(doc))->timeIndex = 2;
    TW_InitFlexrDefaults();
    VA_FLEXR3D record = g_Flexr3dMcseg;
    record.regularGrid = 8;
    record.maxDisplacement = 10;
    record.inflateTargetRoi = 4;
    ui.answerValues({});
    ASSERT_TRUE(twk::registration::FLEXRMCSEG(*set, mode, &record, Documents::viewOf(doc))) << lastMessage(ui);
    EXPECT_EQ(ui.messages.front(), L"FLEXR3D Deformable Registration");
    ASSERT_EQ(set->NumLayers(), int(layers.size()) + mode);
    CVol* carried = set->GetLayerVol(int(layers.size()));
    EXPECT_EQ(carried->name, L"blob_MCSEG");
    ASSERT_TRUE(carried->IsROI());
    ASSERT_EQ(carried->T(), 5);
    std::unique_ptr<CVol> truth(makeVolume(FRM_ROI, 0, DIM3D{kW, kH, kD, 5}, trueShape));
    for (int t = 0; t < 5; ++t) EXPECT_GE(dice(carried->frame, t, truth->frame, t), 0.85) << t;
    if (mode == 2) {
      EXPECT_EQ(set->GetLayerVol(4)->name, L"other_MCSEG");
    }
    // One report, with the two runs' times added.
    const std::string report = lastMessage(ui);
    EXPECT_EQ(report.rfind("Elapsed time = ", 0), 0u) << report;
    EXPECT_EQ(std::count(ui.messages.begin(), ui.messages.end(), ui.lastMessage()), 1);
  }
}

TEST(FlexrMcseg, RefusalsAddNothing) {
  struct Case {
    const char* what;
    int mode;
    bool integer, secondRoi;
    CString message;
  } cases[] = {
      {"mode 3", 3, true, false, L"CDrawSet::FLEXRMCSEG : Invalid parameter"},
      {"mode 2 with one ROI", 2, true, false, L"CDrawSet::FLEXRMCSEG : Two ROI enabled layers are expected"},
      {"mode 1 on real voxels", 1, false, false, L"CDrawSet::WorkVolSIandROI : No suitable volume is present or enabled"},
      {"cancelled", 1, true, false, CString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    Documents docs;
    CDrawDoc* doc = docs.open({makeLayer(texturedSeries(3, mcsegShift, L"/data/series.nii", c.integer ? FRM_INT : FRM_REAL,
                                                        c.integer ? 16 : 64)),
                               makeLayer(boxRoi(11, 21, 17, 27, 2, 10, L"/data/blob.nii"))});
    TW_InitFlexrDefaults();
    VA_FLEXR3D record = g_Flexr3dMcseg;
    if (c.message.IsEmpty()) ui.cancelValues();
    EXPECT_FALSE(twk::registration::FLEXRMCSEG(*doc->GetActiveSet(), c.mode, &record, Documents::viewOf(doc)));
    if (!c.message.IsEmpty()) {
      EXPECT_EQ(ui.messages, std::vector<CString>{c.message});
    }
    EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 2);
  }
}

// A sphere drawn on every fourth slice is filled in between; with "Output baseline" only the plain
// shape-based interpolation is added, and its voxels beyond the drawn ones are counted.
TEST(FlexrRoiMorph, SlicesBetweenDrawnOnesAreFilledAndTheBaselineIsCounted) {
  const DIM3D dims{40, 40, 29, 1};
  auto inSphere = [](int x, int y, int z) {
    return (x - 19.5) * (x - 19.5) + (y - 20.3) * (y - 20.3) + (z - 14) * (z - 14) < 12.5 * 12.5;
  };
  for (const bool baseline : {false, true}) {
    SCOPED_TRACE(baseline ? "baseline" : "morph");
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    Documents docs;
    CVol* drawn = makeVolume(FRM_ROI, 0, dims, [&](int x, int y, int z, int) { return z % 4 == 0 && inSphere(x, y, z); },
                             L"/data/drawn.nii");
    // The sphere within the drawn slices 4 to 24 (outside them the morph leaves the ROI empty).
    CVol* sphere = makeVolume(FRM_ROI, 0, dims, [&](int x, int y, int z, int) { return z >= 4 && z <= 24 && inSphere(x, y, z); },
                              L"sphere");
    std::unique_ptr<CVol> full(sphere);
    CDrawDoc* doc = docs.open({makeLayer(makeVolume(FRM_REAL, 64, dims, nullptr, L"/data/image.nii")), makeLayer(drawn)});
    CDrawSet* set = doc->GetActiveSet();
    VA_FLEXRMORPH record{20, 5, uint8_t(baseline)};
    ui.answerValues({});
    ASSERT_TRUE(twk::registration::FlexrRoiMorph(*set, record)) << lastMessage(ui);
    ASSERT_EQ(set->NumLayers(), 3);
    CVol* added = set->GetLayerVol(2);
    ASSERT_TRUE(added->IsROI());
    EXPECT_GE(dice(added->frame, 0, full->frame, 0), 0.9);
    if (!baseline) {
      EXPECT_NE(added->name, L"baseline morph");
      EXPECT_EQ(ui.messages.size(), 1u) << lastMessage(ui);  // the dialog only
      continue;
    }
    EXPECT_EQ(added->name, L"baseline morph");
    int64_t difference = 0;
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x)
          difference += (twk::voxelValue(added->frame, x, y, z, 0) != 0) != (twk::voxelValue(drawn->frame, x, y, z, 0) != 0);
    EXPECT_GT(difference, 0);
    EXPECT_EQ(lastMessage(ui), "Baseline vox difference " + std::to_string(difference));
  }
}

// A morph grid finer than the voxels is refused before anything is made: at 1e-5 voxels the grid
// asked for gigabytes of keypoints and then failed for want of memory. A grid of one voxel (as many
// points as the slice has voxels) still morphs.
TEST(FlexrRoiMorph, AGridFinerThanTheVoxelsIsRefusedBeforeAnythingIsMade) {
  const DIM3D dims{16, 16, 8, 1};
  const auto disc = [](int x, int y, int z, int) { return (z == 1 || z == 6) && (x - 8) * (x - 8) + (y - 8) * (y - 8) <= 9; };
  struct CASE {
    double grid;
    bool refused;
  };
  for (const CASE& c : {CASE{1e-5, true}, CASE{0.9, true}, CASE{1, false}}) {
    SCOPED_TRACE(c.grid);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    Documents docs;
    CDrawDoc* doc = docs.open({makeLayer(makeVolume(FRM_INT, 16, dims, nullptr, L"/data/image.nii")),
                               makeLayer(makeVolume(FRM_ROI, 0, dims, disc, L"/data/drawn.nii"))});
    CDrawSet* set = doc->GetActiveSet();
    VA_FLEXRMORPH record{20, c.grid, 0};
    ui.answerValues({});
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const bool morphed = twk::registration::FlexrRoiMorph(*set, record);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(morphed, !c.refused) << lastMessage(ui);
    EXPECT_EQ(set->NumLayers(), c.refused ? 2 : 3);
    if (!c.refused) continue;
    EXPECT_NE(lastMessage(ui).find("Morph grid"), std::string::npos) << lastMessage(ui);
    EXPECT_NE(lastMessage(ui).find("finer than a voxel"), std::string::npos) << lastMessage(ui);
    // No memory taken on the way: the process's peak grew by less than a few megabytes (kB).
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
  }
}

// ---------------------------------------------------------------------------------------------
// Menu rows
// ---------------------------------------------------------------------------------------------

TEST(FlexrRows, EveryFlexrRowIsAvailableAndTheBreastRowPicksItsPreset) {
  int rows = 0;
  for (const TW_COMMAND_ROW* row : TW_CommandRows()) {
    if (!row->operation) continue;
    const std::string op = row->operation;
    if (op != "CDrawSet::FLEXR3D" && op != "CDrawSet::FLEXRMCSEG" && op != "CDrawSet::FLEXRMotionCorrect4D" &&
        op != "CDrawSet::FlexrRoiMorph")
      continue;
    ++rows;
    EXPECT_TRUE(TW_RowAvailable(row)) << row->path;
  }
  EXPECT_EQ(rows, 11);

  // "Motion Correction" of the breast workflow: the single-slice preset (1 mm grid) for a
  // single-slice series, else the volume preset (3 mm).
  TW_InitFlexrDefaults();
  const int id = rowId("Workflows", "Breast BPE map analysis > Motion Correction");
  for (const int depth : {1, 4}) {
    SCOPED_TRACE(depth);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    Documents docs;
    CVol* series = makeVolume(FRM_REAL, 64, DIM3D{16, 16, depth, 3}, [](int x, int y, int z, int t) { return x + y + z + t; });
    CDrawDoc* doc = docs.open({makeLayer(series), makeLayer(makeVolume(FRM_ROI, 0, DIM3D{16, 16, depth, 1}, nullptr))});
    ui.cancelValues();
    TW_DispatchCommand(id, Documents::viewOf(doc));
    ASSERT_EQ(ui.prompts.size(), 1u) << lastMessage(ui);
    EXPECT_EQ(promptField(ui.prompts[0], L"Regular grid (mm)")->number, depth == 1 ? 1 : 3);
    EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 2);
  }
}

