// The multimodal workflows on small phantoms: the neck workflow's stored records and rows, the
// rodent atlas, CT and PET brought into CT and into PET space against scipy's reslicing of the
// same geometry, the holder scan split into documents, the neck steps, the two-point ADC map and
// the breast-lesion registration, run headless with a scripted UI.

#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "AutofocusDialogs.h"
#include "AutofocusPresets.h"
#include "CommandTable.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "KineticModelHost.h"
#include "dynexp/DynExp.h"
#include "FlexrPresets.h"
#include "HighObj.h"
#include "LandmarkRegistration.h"
#include "MultimodalWorkflows.h"
#include "OperationsTestKit.h"
#include "PfHolder.h"
#include "QtTestApp.h"
#include "RoiShapeOperations.h"
#include "ScriptedUi.h"
#include "SegmentationDialogs.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "VectorRois.h"
#include "VolProj.h"
#include "paths/FilePaths.h"
#include "registration/TransformFiles.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

using twk::optest::Documents;
using twk::optest::makeVolume;
using twk::testkit::makeLayer;
namespace reg = twk::registration;

QApplication& app() { return twk::testkit::qtApp(); }

std::string lastMessage(const twk::ScriptedUi& ui) { return ui.messages.empty() ? std::string() : ui.lastMessage().toUtf8(); }

// Patient geometry of a volume: direction cosines and the image position of every slice from the
// first one along the slice normal.
void setGeometry(CVol* vol, const double orient[6], DPOINT3D first) {
  std::copy(orient, orient + 6, vol->orient);
  const double n[3] = {orient[1] * orient[5] - orient[2] * orient[4], orient[2] * orient[3] - orient[0] * orient[5],
                       orient[0] * orient[4] - orient[1] * orient[3]};
  pf_free(&vol->imgPos);
  vol->imgPos = static_cast<DPOINT3D*>(pf_calloc(int64_t(vol->D()) * int64_t(sizeof(DPOINT3D))));
  for (int z = 0; z < vol->D(); ++z)
    vol->imgPos[z] = DPOINT3D{first.x + n[0] * z * vol->spc.z, first.y + n[1] * z * vol->spc.z, first.z + n[2] * z * vol->spc.z};
}

// Runs a Python script (Debian's python3 with numpy and scipy) on the given input text and returns
// the numbers it prints, separated by commas.
std::vector<double> python(const std::string& script, const std::string& input) {
  const std::string path = twk::testing::testFile("multimodal_reference.py");
  const std::string in = twk::testing::testFile("multimodal_reference.txt");
  std::ofstream(path) << script;
  std::ofstream(in) << input;
  std::vector<double> out;
  FILE* pipe = ::popen(("/usr/bin/python3 " + path + " < " + in).c_str(), "r");
  if (!pipe) return out;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');)
    if (!item.empty() && item != "\n") out.push_back(std::stod(item));
  return out;
}

// A volume's grid as Python literals: dims (w, h, d), spacing, orientation and first position.
std::string gridText(const CVol* v) {
  std::ostringstream s;
  s.precision(17);
  s << "dict(dims=(" << v->W() << "," << v->H() << "," << v->D() << "),spc=(" << v->spc.x << "," << v->spc.y << ","
    << v->spc.z << "),orient=(";
  for (int i = 0; i < 6; ++i) s << v->orient[i] << ",";
  s << "),pos=(" << v->imgPos[0].x << "," << v->imgPos[0].y << "," << v->imgPos[0].z << "))";
  return s.str();
}

// scipy's trilinear reslice of every time point of the source into the target grid by the two
// grids' patient geometry; source voxels whose sample falls outside the source's samples (more
// than a hair beyond the first or last) read nan, so that only the interior is compared.
std::vector<double> scipyReslice(const CVol* source, const CVol* target) {
  const std::string script = "import sys, numpy as np\nfrom scipy.ndimage import affine_transform\n"
                             "S = " + gridText(source) + "\nT = " + gridText(target) + "\n"
                             "def m(g):\n"
                             "  r = np.array(g['orient'][:3]); c = np.array(g['orient'][3:]); n = np.cross(r, c)\n"
                             "  M = np.eye(4); M[:3,0] = r*g['spc'][0]; M[:3,1] = c*g['spc'][1]; M[:3,2] = n*g['spc'][2]\n"
                             "  M[:3,3] = g['pos']; return M\n"
                             "A = np.linalg.inv(m(S)) @ m(T)\n"  // target (x,y,z) -> source (x,y,z)
                             "P = np.zeros((3,3)); P[0,2] = P[1,1] = P[2,0] = 1\n"  // (x,y,z) <-> (z,y,x)
                             "L = P @ A[:3,:3] @ P; o = P @ A[:3,3]\n"
                             "a = np.array([float(v) for v in sys.stdin.read().split(',')])\n"
                             "w, h, d = S['dims']; a = a.reshape((-1, d, h, w))\n"
                             "W, H, D = T['dims']\n"
                             "zz, yy, xx = np.meshgrid(np.arange(D), np.arange(H), np.arange(W), indexing='ij')\n"
                             "q = np.einsum('ij,jzyx->izyx', L, np.array([zz, yy, xx])) + o[:, None, None, None]\n"
                             "e = 1e-9\n"
                             "inside = (q[0] >= -e) & (q[0] <= d-1+e) & (q[1] >= -e) & (q[1] <= h-1+e) & (q[2] >= -e) & (q[2] <= w-1+e)\n"
                             "out = []\n"
                             "for f in a:\n"
                             "  r = affine_transform(f, L, offset=o, output_shape=(D, H, W), order=1, mode='nearest')\n"
                             "  r[~inside] = np.nan; out.append(r)\n"
                             "print(','.join(repr(float(x)) for x in np.array(out).ravel()))\n";
  return python(script, twk::optest::join(twk::optest::voxels(source->frame)));
}

// The largest difference over the voxels scipy samples inside the source, and how many those are.
double worstInside(const std::vector<double>& reference, const FRAME* result, int64_t* compared) {
  const std::vector<double> got = twk::optest::voxels(result);
  if (got.size() != reference.size()) return 1e300;
  double worst = 0;
  *compared = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (!std::isnan(reference[i])) {
      worst = std::max(worst, std::fabs(got[i] - reference[i]));
      ++*compared;
    }
  return worst;
}

// ---------------------------------------------------------------------------------------------
// The neck workflow's records and the rows.

TEST(NeckWorkflowDefaults, TheStoredRecordsHoldTheirTable) {
  Documents docs;  // the temporary work folder is the test folder
  TW_InitNeckWorkflowDefaults();
  const CString file = PR_JoinPath(TW_Options().tempFolder, L"CTtoGRASPinitAlign.vtf");
  EXPECT_EQ(reg::NeckInitialAlignmentFile(), file);
  EXPECT_EQ(CString(reg::g_Flexr3dNeckCtToGrasp.initialTransformFile), file);
  EXPECT_EQ(CString(reg::g_Flexr3dNeckPetFinal.initialTransformFile), L"");
  EXPECT_EQ(CString(reg::g_Flexr3dNeckCtToGrasp.flowFieldFile), L"");
  struct COLUMN {
    const VA_FLEXR3D* r;
    double disp, res;
    int measure, cc;
    bool same;
    int miR, miB, sscR, sscP;
    double smooth;
    bool real;
    int mask;
    bool s2t;
  };
  const COLUMN columns[] = {{&reg::g_Flexr3dNeckCtToGrasp, 50, 2, 1, 3, false, 2, 8, 2, 2, 10, true, 2, true},
                            {&reg::g_Flexr3dNeckPetFinal, 40, 2, 3, 0, true, 3, 16, 0, 0, 20, true, 0, true},
                            {&reg::g_Flexr3dNeckDwiToGrasp, 40, 0, 3, 3, false, 3, 16, 2, 2, 30, false, 2, false}};
  for (const COLUMN& c : columns) {
    const VA_FLEXR3D& r = *c.r;
    EXPECT_EQ(r.maxDisplacement, c.disp);
    EXPECT_EQ(r.workingResolution, c.res);
    EXPECT_EQ(r.measure, c.measure);
    EXPECT_EQ(r.regularization, 10);
    EXPECT_EQ(r.precision, 64);
    EXPECT_EQ(r.inflateTargetRoi, 0);
    EXPECT_EQ(r.featureKeypoints + r.roiSurfaceKeypoints + r.edgeKeypoints, 0);
    EXPECT_EQ(r.featureScale + r.featureDensity + r.featureThreshold, 0);
    EXPECT_EQ(r.roiSurfaceGrid, 10);
    EXPECT_EQ(r.edgeMinRadius, 3);
    EXPECT_EQ(r.edgeMaxRadius, 3);
    EXPECT_EQ(r.edgeGrid, 4);
    EXPECT_EQ(r.regularGridKeypoints, 1);
    EXPECT_EQ(r.regularGrid, 4);
    EXPECT_EQ(r.crossCorrelationRadius, c.cc);
    EXPECT_EQ(r.sameModality, c.same ? 1 : 0);
    EXPECT_EQ(r.signalDifferenceRadius, 1);
    EXPECT_EQ(r.mutualInfoRadius, c.miR);
    EXPECT_EQ(r.mutualInfoBins, c.miB);
    EXPECT_EQ(r.microSegmentationRadius, 1);
    EXPECT_EQ(r.sscRadius, c.sscR);
    EXPECT_EQ(r.sscPatch, c.sscP);
    EXPECT_EQ(r.hiddenInt1, 1);
    EXPECT_EQ(r.hiddenValue1, 1.0);
    EXPECT_EQ(r.hiddenValue2, 1.0);
    EXPECT_EQ(r.flowFieldSmoothness, c.smooth);
    EXPECT_EQ(r.hiddenValue3, 1e-6);
    EXPECT_EQ(r.hiddenInt2, 1);
    EXPECT_EQ(r.interpolation, 1);
    EXPECT_EQ(r.realVoxels, c.real ? 1 : 0);
    EXPECT_EQ(r.outputKeypoints + r.replicateOutboundVoxels + r.jacobianMap, 0);
    EXPECT_EQ(r.targetMasking, c.mask);
    EXPECT_EQ(r.sourceToTarget, c.s2t ? 1 : 0);
  }
  EXPECT_EQ(reg::g_TwoPointAdcB1, 200);
  EXPECT_EQ(reg::g_TwoPointAdcB2, 800);

  // The DWI motion correction's record, which its row passes.
  g_AF4DNeckDwi = VA_AF4D{};
  TW_InitNeckWorkflowDefaults();
  const VA_AF4D& m = g_AF4DNeckDwi;
  EXPECT_EQ(m.measure, 3);
  EXPECT_EQ(m.ural.metric, 0);
  EXPECT_EQ(m.ural.highRadius, 4.1);
  EXPECT_EQ(m.ural.magnitude, 2);
  EXPECT_EQ(m.ural.normalization, 2.0);
  EXPECT_EQ(m.useTargetRoi, 1);
  EXPECT_EQ(m.inflateUnits, 0);
  EXPECT_EQ(m.inflate, 3);
  EXPECT_EQ(m.extraFlag, 0);
  EXPECT_EQ(m.sourceNoise, 0);
  EXPECT_EQ(m.miBins, 0);
  EXPECT_EQ(m.subsample, 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.translationMax[i], 5);
    EXPECT_EQ(m.rotationMax[i], 3);
    EXPECT_EQ(m.scaleMax[i], 0);
  }
  EXPECT_EQ(m.rotationGrid, 3);
  EXPECT_EQ(m.uniformScale, 0);
  EXPECT_EQ(m.scaleGrid, 1);
  EXPECT_EQ(m.shearMax, 0);
  EXPECT_EQ(m.shearGrid, 1);
  EXPECT_EQ(m.power, 1);
  EXPECT_EQ(m.multipass, 0);
  EXPECT_EQ(m.transformType, 1);
  EXPECT_EQ(m.interpolation, 1);
  EXPECT_EQ(m.mode2D, 0);
  EXPECT_EQ(m.algorithm4D, 1);
  EXPECT_EQ(m.outputRoiMotion, 0);
  EXPECT_EQ(m.saveTimepointTransform, 0);
  twk::optest::StandIn standIn("CDrawSet::RegisterAF4D");
  CDrawDoc* doc = docs.open({makeLayer(makeVolume(FRM_REAL, 64, DIM3D{4, 4, 2, 3}, nullptr))});
  ASSERT_TRUE(TW_DispatchCommand(twk::optest::rowId("Workflows", "Neck Mutlumodality Project > DWI Motion Correction"),
                                 Documents::viewOf(doc)));
  ASSERT_EQ(standIn.calls.size(), 1u);
  EXPECT_EQ(standIn.calls[0].Record<VA_AF4D>(2), &g_AF4DNeckDwi);
}

// Every row of the three menus reaches its operation.
TEST(MultimodalWorkflowRows, EveryRowIsBound) {
  const char* const rows[] = {
      "Breast lesion (VIBE+EPI+PET) > Register EPI-4D to T1-3D for selected lesion (individual slices)",
      "Breast lesion (VIBE+EPI+PET) > Register EPI-4D to T1-3D for selected lesion (whole lesion)",
      "Breast lesion (VIBE+EPI+PET) > Register PET to T1-3D for selected lesion",
      "Neck Mutlumodality Project > CT to GRASP FLEXR Registration",
      "Neck Mutlumodality Project > CT to GRASP Inital Alignment",
      "Neck Mutlumodality Project > CT Whole Body Segmentation",
      "Neck Mutlumodality Project > DWI Body Segmentation",
      "Neck Mutlumodality Project > DWI Motion Correction",
      "Neck Mutlumodality Project > DWI to GRASP registration",
      "Neck Mutlumodality Project > DWI Two point ADC Modelling",
      "Neck Mutlumodality Project > GRASP: Body Segmentation",
      "Neck Mutlumodality Project > PET layer to MR Layer Final Registration (FLEXR)",
      "Neck Registration > Segment Neck ROI",
      "Rodent > Holder Auto Segmentation",
      "Rodent > Register PET-CT-Atlas using landmarks to CT space",
      "Rodent > Register PET-CT-Atlas using landmarks to PET space",
  };
  for (const char* path : rows) {
    SCOPED_TRACE(path);
    const int id = twk::optest::rowId("Workflows", path);
    ASSERT_NE(id, 0);
    const TW_COMMAND_ROW* row = nullptr;
    for (const TW_COMMAND_ROW* each : TW_CommandRows())
      if (each->id == id) row = each;
    ASSERT_TRUE(row);
    EXPECT_TRUE(TW_OperationBound(row->operation));
    EXPECT_TRUE(TW_RowAvailable(row));
  }
  EXPECT_TRUE(TW_FindPreset("g_MouseHolderParms", typeid(VA_MOUSEHOLDERSEG)));
}

// ---------------------------------------------------------------------------------------------
// Rodent: atlas, CT and PET.

// The atlas voxel of a CT voxel (rows of four; the landmarks are placed by it).
const double kAtlasOfCt[16] = {0.9, 0.05, 0, 1, -0.04, 0.95, 0.02, 0.5, 0.01, 0, 0.85, 0.8, 0, 0, 0, 1};
const std::vector<DPOINT3D> kCtLandmarks = {{4, 4, 3}, {18, 5, 4}, {6, 16, 6}, {12, 10, 12}};
constexpr double kAtlasRadius = 7;
const DPOINT3D kAtlasCentre{12, 12, 9};

DPOINT3D apply(const double m[16], const DPOINT3D& p) {
  return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
          m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}
bool inAtlasSphere(const DPOINT3D& a) {
  const double dx = a.x - kAtlasCentre.x, dy = a.y - kAtlasCentre.y, dz = a.z - kAtlasCentre.z;
  return dx * dx + dy * dy + dz * dz <= kAtlasRadius * kAtlasRadius;
}

void addLandmark(CDrawSet* set, const DPOINT3D& p, const char* label) {
  const double box[6] = {p.x, p.y, p.z, p.x + 1, p.y + 1, p.z + 1};
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, box, 0, 0, label));
}

const double kAxial[6] = {1, 0, 0, 0, 1, 0};

struct Rodent {
  CDrawDoc* atlas = nullptr;
  CDrawDoc* ct = nullptr;
  CDrawDoc* pet = nullptr;
  CVol* ctVol = nullptr;
  CVol* petVol = nullptr;
};

// The CT (3D, axial), the PET (4D, 6 frames, another grid turned by 15 degrees about the body
// axis) and the atlas ("Mouse atlas": an MR volume and a sphere ROI) with four landmark pairs.
Rodent openRodent(Documents& docs, bool withAtlas = true, const wchar_t* atlasTitle = L"Mouse atlas.twk") {
  Rodent r;
  r.ctVol = makeVolume(FRM_INT, 16, DIM3D{24, 22, 16, 1},
                       [](int x, int y, int z, int) { return 500 + 20 * x + 7 * y + 30 * std::sin(z * 0.5); }, L"/data/ct.nii");
  r.ctVol->modality = MODALITY_CT;
  r.ctVol->spc = SPC{1, 1, 1.5};
  setGeometry(r.ctVol, kAxial, DPOINT3D{0, 0, 0});
  r.petVol = makeVolume(FRM_REAL, 64, DIM3D{14, 13, 10, 6},
                        [](int x, int y, int z, int t) { return 100 + 10 * t + 3 * x * (t + 1) + 2 * y * y - 4 * z; },
                        L"/data/pet.nii");
  r.petVol->modality = MODALITY_PET;
  r.petVol->spc = SPC{2, 2, 2.5};
  const double c = std::cos(15 * M_PI / 180), s = std::sin(15 * M_PI / 180);
  const double turned[6] = {c, s, 0, -s, c, 0};
  setGeometry(r.petVol, turned, DPOINT3D{2, -3, -1});
  r.ct = docs.open({makeLayer(r.ctVol)}, L"/data/ct.twk");
  r.ct->SetTitle(L"ct.twk");
  r.pet = docs.open({makeLayer(r.petVol)}, L"/data/pet.twk");
  r.pet->SetTitle(L"pet.twk");
  for (size_t i = 0; i < kCtLandmarks.size(); ++i)
    addLandmark(r.ct->GetActiveSet(), kCtLandmarks[i], FmtStr("L%d", int(i)).toUtf8().c_str());
  if (withAtlas) {
    CVol* mr = makeVolume(FRM_INT, 16, DIM3D{24, 24, 18, 1}, [](int x, int y, int, int) { return 100 + x + y; },
                          L"/data/atlas_mr.nii");
    mr->spc = SPC{1, 1, 1};
    CVol* roi = makeVolume(FRM_ROI, 1, DIM3D{24, 24, 18, 1},
                           [](int x, int y, int z, int) { return inAtlasSphere(DPOINT3D{double(x), double(y), double(z)}); },
                           L"/data/atlas_roi.nii");
    roi->spc = mr->spc;
    r.atlas = docs.open({makeLayer(mr), makeLayer(roi)}, L"/data/atlas.twk");
    r.atlas->SetTitle(atlasTitle);
    for (int i = int(kCtLandmarks.size()) - 1; i >= 0; --i)
      addLandmark(r.atlas->GetActiveSet(), apply(kAtlasOfCt, kCtLandmarks[size_t(i)]), FmtStr("L%d", i).toUtf8().c_str());
  }
  return r;
}

// The landmark dialog (affine, trilinear) and its confirmation.
void answerLandmarkRegistration(twk::ScriptedUi& ui) {
  ui.answerValues({2, 2, 200, 0, 1}, {CString::fromUtf8(twk::testing::testFile("rodent_landmarks.vtf"))});
  ui.answerMessage(IDYES);
}

double dice(const FRAME* roi, const std::function<bool(int, int, int)>& truth) {
  int64_t both = 0, ours = 0, theirs = 0;
  for (int z = 0; z < roi->dim.d; ++z)
    for (int y = 0; y < roi->dim.h; ++y)
      for (int x = 0; x < roi->dim.w; ++x) {
        const bool a = twk::roiBit(roi, x, y, z, 0), b = truth(x, y, z);
        both += a && b;
        ours += a;
        theirs += b;
      }
  return ours + theirs ? 2.0 * both / double(ours + theirs) : 0.0;
}

std::vector<std::string> layerTitles(const CDrawSet* set) {
  std::vector<std::string> out;
  for (int i = 0; i < set->NumLayers(); ++i) out.push_back(PR_GetFileTitleName(set->GetLayerVol(i)->name).toUtf8());
  return out;
}

TEST(RodentAtlas, OneAtlasOfEitherKind) {
  app();
  const struct {
    std::vector<const wchar_t*> titles;
    int found;  // index of the atlas, -1 none
    const char* message;
  } cases[] = {
      {{L"Mouse Atlas.twk", L"ct.twk"}, 0, ""},
      {{L"ct.twk", L"rat_ATLAS.twk"}, 1, ""},
      {{L"Mouse atlas.twk", L"Rat atlas.twk"}, -1, "GetSingleRodentAtlas : Single Rodent Atlas should be present"},
      {{L"mouse.twk", L"atlas.twk"}, -1, "GetSingleRodentAtlas : Rodent Atlas should be present"},
  };
  for (const auto& c : cases) {
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    std::vector<CDrawDoc*> opened;
    for (const wchar_t* title : c.titles) {
      opened.push_back(docs.open({makeLayer(makeVolume(FRM_INT, 16, DIM3D{4, 4, 2, 1}, nullptr))}));
      opened.back()->SetTitle(title);
    }
    EXPECT_EQ(reg::GetSingleRodentAtlas(), c.found < 0 ? nullptr : opened[size_t(c.found)]);
    EXPECT_EQ(lastMessage(ui), c.message);
  }
}

// The refusals come before any change: wrong counts, no atlas, two-layer CT or PET sets.
TEST(RodentAtlas, RefusalsLeaveTheDocumentsAsTheyWere) {
  app();
  const std::string count = "Exactly 3 documents are required: ROI Atlas with landmarks, CT3D with landmarks, PET4D";
  const struct {
    const char* name;
    std::function<void(Documents&, Rodent&)> arrange;
    std::string message;  // after the routine's prefix
  } cases[] = {
      {"two documents", [](Documents& d, Rodent& r) { r = openRodent(d, false); }, count},
      {"four documents",
       [](Documents& d, Rodent& r) {
         r = openRodent(d);
         d.open({makeLayer(makeVolume(FRM_INT, 16, DIM3D{4, 4, 2, 1}, nullptr))});
       },
       count},
      {"no atlas",
       [](Documents& d, Rodent& r) { r = openRodent(d, true, L"mouse.twk"); }, "<none>"},
      {"two-layer CT",
       [](Documents& d, Rodent& r) {
         r = openRodent(d);
         r.ct->GetActiveSet()->AppendLayer(makeLayer(makeVolume(FRM_ROI, 1, DIM3D{24, 22, 16, 1}, nullptr, L"/data/m.nii")));
       },
       "CT: Single layer entity is expected"},
      {"two-layer PET",
       [](Documents& d, Rodent& r) {
         r = openRodent(d);
         CVol* extra = makeVolume(FRM_REAL, 64, DIM3D{14, 13, 10, 6}, nullptr, L"/data/p2.nii");
         extra->modality = MODALITY_PET;
         r.pet->GetActiveSet()->AppendLayer(makeLayer(extra));
       },
       "PET: Single layer entity is expected"},
  };
  for (const bool toCT : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (toCT ? " ToCT" : " ToPET"));
      Documents docs;
      twk::ScriptedUi ui;
      twk::ScopedUi installed(ui);
      Rodent r;
      c.arrange(docs, r);
      const int open = Documents::openCount();
      const int ctLayers = r.ct->GetActiveSet()->NumLayers(), petLayers = r.pet->GetActiveSet()->NumLayers();
      EXPECT_FALSE(toCT ? reg::TW_MousePETCTATLAS_Register_ToCT() : reg::TW_MousePETCTATLAS_Register_ToPET());
      const std::string prefix = toCT ? "TW_MousePETCTATLAS_Register_ToCT : " : "TW_MousePETCTATLAS_Register_ToPET : ";
      if (c.message == "<none>") EXPECT_EQ(lastMessage(ui), "GetSingleRodentAtlas : Rodent Atlas should be present");
      else EXPECT_EQ(lastMessage(ui), prefix + c.message);
      EXPECT_EQ(Documents::openCount(), open);
      EXPECT_EQ(r.ct->GetActiveSet()->NumLayers(), ctLayers);
      EXPECT_EQ(r.pet->GetActiveSet()->NumLayers(), petLayers);
      EXPECT_FALSE(ui.pendingAnswers());
    }
}

// Into CT space: the CT document ends holding the CT, "pet_reg" equal to scipy's trilinear reslice
// of every frame by the two DICOM geometries, and the atlas ROI where the affine puts it; the atlas
// MR brought in by the landmarks is removed, the landmarks are gone and the PET document closed.
TEST(RodentAtlas, ToCTEndsInOneCTDocument) {
  app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const Rodent r = openRodent(docs);
  const std::vector<double> reference = scipyReslice(r.petVol, r.ctVol);
  ASSERT_EQ(reference.size(), size_t(24 * 22 * 16 * 6));
  answerLandmarkRegistration(ui);
  ui.answerMessage(IDNO);  // the PET document's save question, once the atlas is registered
  ASSERT_TRUE(reg::TW_MousePETCTATLAS_Register_ToCT()) << lastMessage(ui);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(Documents::openCount(), 2);
  CDrawSet* set = r.ct->GetActiveSet();
  EXPECT_EQ(layerTitles(set), (std::vector<std::string>{"ct", "pet_reg", "atlas_roi_reg"}));
  const CVol* pet = set->GetLayerVol(1);
  EXPECT_TRUE(pet->IsPET4D());
  EXPECT_EQ(pet->T(), 6);
  EXPECT_EQ(pet->spc.z, 1.5);
  EXPECT_EQ(pet->dyn[5].time, 50.0);
  int64_t compared = 0;
  EXPECT_LT(worstInside(reference, pet->frame, &compared), 1e-6);
  EXPECT_GT(compared, 24 * 22 * 16 * 6 / 4);
  EXPECT_GE(dice(set->GetLayerVol(2)->frame, [](int x, int y, int z) {
              return inAtlasSphere(apply(kAtlasOfCt, DPOINT3D{double(x), double(y), double(z)}));
            }), 0.95);
  int rois = 0;
  for (CDrawObj* obj : r.ct->objects)
    if (obj && obj->kind == DRAWOBJ_SET && static_cast<CDrawSet*>(obj)->IsVectorRoi()) ++rois;
  EXPECT_EQ(rois, 0);
}

// Into CT space from the menu row, stopped at the landmark registration (its dialog cancelled, or
// its fit not accepted): the PET document stays open, the CT set holds its CT alone (no "pet_reg")
// and keeps its landmarks, and neither document is marked modified.
TEST(RodentAtlas, ToCTStoppedAtTheLandmarksKeepsThePet) {
  app();
  const struct {
    const char* stop;
    std::function<void(twk::ScriptedUi&)> answers;
  } cases[] = {
      {"dialog cancelled", [](twk::ScriptedUi& ui) { ui.cancelValues(); }},
      {"fit not accepted",
       [](twk::ScriptedUi& ui) {
         ui.answerValues({2, 2, 200, 0, 1}, {CString::fromUtf8(twk::testing::testFile("rodent_cancel.vtf"))});
         ui.answerMessage(IDNO);  // "Proceed with Transformation?"
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    const Rodent r = openRodent(docs);
    for (CDrawDoc* doc : {r.atlas, r.ct, r.pet}) doc->SetModifiedFlag(false);
    const std::vector<CDrawDoc*> open = TW_GetAllDocuments();
    const size_t objects = r.ct->objects.size();
    c.answers(ui);
    const int id = twk::optest::rowId("Workflows", "Rodent > Register PET-CT-Atlas using landmarks to CT space");
    ASSERT_NE(id, 0);
    TW_DispatchCommand(id, Documents::viewOf(r.ct));
    EXPECT_FALSE(ui.pendingAnswers()) << lastMessage(ui);
    EXPECT_EQ(TW_GetAllDocuments(), open);
    EXPECT_EQ(layerTitles(r.ct->GetActiveSet()), (std::vector<std::string>{"ct"}));
    EXPECT_EQ(r.ct->GetActiveSet()->GetLayerVol(0), r.ctVol);
    EXPECT_EQ(r.ct->objects.size(), objects);
    for (CDrawDoc* doc : TW_GetAllDocuments()) EXPECT_FALSE(doc->IsModified()) << doc->GetTitle().toUtf8();
  }
}

int vectorRoiCount(CDrawDoc* doc) {
  int n = 0;
  for (CDrawObj* obj : doc->objects) n += obj && obj->kind == DRAWOBJ_SET && static_cast<CDrawSet*>(obj)->IsVectorRoi();
  return n;
}

// Both rows, stopped at the landmark registration, keep every vector ROI of the CT and the atlas:
// boxes under one voxel beside the landmarks when the dialog is cancelled, and landmarks that are
// all boxes of no extent (no landmark, "There are no landmarks present").
TEST(RodentAtlas, StoppedAtTheLandmarksEveryVectorRoiStays) {
  app();
  const char* const rows[] = {"Rodent > Register PET-CT-Atlas using landmarks to CT space",
                              "Rodent > Register PET-CT-Atlas using landmarks to PET space"};
  for (const char* row : rows) {
    for (const bool pointLandmarks : {false, true}) {
      SCOPED_TRACE(std::string(row) + (pointLandmarks ? ", landmarks of no extent" : ", dialog cancelled"));
      Documents docs;
      twk::ScriptedUi ui;
      twk::ScopedUi installed(ui);
      const Rodent r = openRodent(docs);
      for (CDrawDoc* doc : {r.ct, r.atlas}) {
        const double dot[6] = {2, 2, 2, 2, 2, 2};
        ASSERT_TRUE(TW_CreateVectRoiFromLabel(doc->GetActiveSet(), dot, 0, 0, "dot"));
        if (pointLandmarks)
          for (CDrawObj* obj : doc->objects)
            if (obj && obj->kind == DRAWOBJ_SET && static_cast<CDrawSet*>(obj)->IsVectorRoi()) {
              HIGHOBJ* h = static_cast<CDrawSet*>(obj)->vroi;
              h->x1 = h->x0, h->y1 = h->y0, h->z1 = h->z0;
            }
      }
      for (CDrawDoc* doc : {r.atlas, r.ct, r.pet}) doc->SetModifiedFlag(false);
      const std::vector<CDrawDoc*> open = TW_GetAllDocuments();
      if (!pointLandmarks) ui.cancelValues();
      TW_DispatchCommand(twk::optest::rowId("Workflows", row), Documents::viewOf(r.ct));
      EXPECT_FALSE(ui.pendingAnswers()) << lastMessage(ui);
      if (pointLandmarks) {
        EXPECT_EQ(lastMessage(ui), "CDrawSet::Register3D_WithInitPoints : There are no landmarks present");
      }
      EXPECT_EQ(TW_GetAllDocuments(), open);
      EXPECT_EQ(vectorRoiCount(r.ct), 5);
      EXPECT_EQ(vectorRoiCount(r.atlas), 5);
      for (CDrawDoc* doc : TW_GetAllDocuments()) EXPECT_FALSE(doc->IsModified()) << doc->GetTitle().toUtf8();
    }
  }
}

// Into PET space: every CT-set layer left after the landmarks (the CT and the atlas ROI) comes
// into the PET set with "_reg" once more, the CT as scipy reslices it by the geometries, the ROI
// where the affine and the geometry put it; the CT document is closed after its save question.
// The question is asked with the CT whole: Yes saves it with its landmarks and every layer the
// recipe had set aside (the atlas volume it registered there); Cancel keeps the CT document open
// with the same, its objects in their drawing order.
TEST(RodentAtlas, ToPETEndsInThePETDocument) {
  app();
  const std::vector<std::string> wholeCt{"ct", "atlas_mr_reg", "atlas_roi_reg"};
  for (const int answer : {IDYES, IDNO, IDCANCEL}) {
    SCOPED_TRACE(answer);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    const Rodent r = openRodent(docs);
    // What a save of the CT would write: its vector ROIs and layers at that moment.
    int saves = 0, savedRois = -1;
    std::vector<std::string> savedLayers;
    const auto ownSave = TW_DocumentHooks().saveDocument;
    TW_DocumentHooks().saveDocument = [&](CDrawDoc* doc) {
      ++saves;
      if (doc == r.ct) savedRois = vectorRoiCount(doc), savedLayers = layerTitles(doc->GetActiveSet());
      return true;
    };
    struct RestoreSave {
      std::function<bool(CDrawDoc*)> own;
      ~RestoreSave() { TW_DocumentHooks().saveDocument = own; }
    } restoreSave{ownSave};
    const std::vector<double> reference = scipyReslice(r.ctVol, r.petVol);
    // An object of the user's after the landmarks (a polyline): the landmarks set aside come back
    // in their places before it.
    const double plane[3] = {0, 0, 0};
    CDrawObj* mine = new CDrawPoly(1, 2, false, 0, false, 0, plane);
    r.ct->AddObject(&mine, true);
    const std::vector<CDrawObj*> order = r.ct->objects;
    answerLandmarkRegistration(ui);
    ui.answerMessage(answer);  // the CT document's save question
    const int id = twk::optest::rowId("Workflows", "Rodent > Register PET-CT-Atlas using landmarks to PET space");
    ASSERT_NE(id, 0);
    TW_DispatchCommand(id, Documents::viewOf(r.ct));
    EXPECT_FALSE(ui.pendingAnswers()) << lastMessage(ui);
    EXPECT_EQ(Documents::openCount(), answer == IDCANCEL ? 3 : 2);
    EXPECT_EQ(saves, answer == IDYES ? 1 : 0);
    if (answer == IDYES) {
      EXPECT_EQ(savedRois, int(kCtLandmarks.size()));
      EXPECT_EQ(savedLayers, wholeCt);
    }
    if (answer == IDCANCEL) {
      EXPECT_EQ(vectorRoiCount(r.ct), int(kCtLandmarks.size()));
      EXPECT_EQ(layerTitles(r.ct->GetActiveSet()), wholeCt);
      EXPECT_EQ(r.ct->objects, order);
    }
    CDrawSet* set = r.pet->GetActiveSet();
    ASSERT_EQ(layerTitles(set), (std::vector<std::string>{"pet", "ct_reg", "atlas_roi_reg_reg"}));
    const CVol* ct = set->GetLayerVol(1);
    EXPECT_TRUE(ct->IsCT3D());
    EXPECT_EQ(ct->spc.x, 2.0);
    // The CT keeps its integer voxels: scipy's values rounded.
    int64_t compared = 0;
    EXPECT_LE(worstInside(reference, ct->frame, &compared), 0.5 + 1e-6);
    EXPECT_GT(compared, 14 * 13 * 10 / 4);
    // The PET voxel's CT voxel by the geometry (the CT is axial at the origin), then the atlas's.
    const double c = std::cos(15 * M_PI / 180), s = std::sin(15 * M_PI / 180);
    EXPECT_GE(dice(set->GetLayerVol(2)->frame, [&](int x, int y, int z) {
                const double wx = 2 + c * 2 * x - s * 2 * y, wy = -3 + s * 2 * x + c * 2 * y, wz = -1 + 2.5 * z;
                return inAtlasSphere(apply(kAtlasOfCt, DPOINT3D{wx, wy, wz / 1.5}));
              }), 0.9);
  }
}

// ---------------------------------------------------------------------------------------------
// Rodent holder.

// Six cylinders of radius 8 mm (16 voxels of 0.5 mm) along z on a 2 x 3 grid 4 mm apart; animal k
// in column k / 2 and row k % 2; two time points.
int animalAt(int x, int y, int z) {
  if (z < 3 || z > 26) return -1;
  for (int k = 0; k < 6; ++k) {
    const int dx = x - (20 + (k / 2) * 40), dy = y - (20 + (k % 2) * 40);
    if (dx * dx + dy * dy <= 256) return k;
  }
  return -1;
}

CVol* holderScan() {
  CVol* vol = makeVolume(FRM_INT, 16, DIM3D{120, 80, 30, 2}, [](int x, int y, int z, int t) {
    return (animalAt(x, y, z) < 0 ? 100.0 : 5000.0) * (t + 1);
  }, L"/data/holder.nii");
  vol->spc = SPC{0.5, 0.5, 1.0};
  setGeometry(vol, kAxial, DPOINT3D{-30, -20, 5});
  return vol;
}

int g_pumpsUntilEsc = -1;
bool g_addingLayers = false;
bool escWhileAddingLayers(const wchar_t* text, bool) {
  if (text && CString(text) == L"Adding layers") g_addingLayers = true;
  if (g_addingLayers && g_pumpsUntilEsc >= 0 && g_pumpsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}

// One document per animal, cropped around it over both time points, placed where the animal lies
// and shown with the calling view's projection; the "Atlas" layer labels the animals in reading
// order by columns. Esc while the documents are made stops with those made so far and no atlas.
TEST(RodentHolder, OneDocumentPerAnimalAndTheAtlas) {
  app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = docs.open({makeLayer(holderScan())}, L"/data/holder.twk");
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  VA_VOLPROJ* projection = set->FindViewProjection(view);
  projection->timeIndex = 1;
  projection->slice = 12;
  VA_MOUSEHOLDERSEG parms{6, 3000, 3.0, 1, 1};
  ASSERT_TRUE(reg::MouseHolderSegmentation(*set, view, true, parms)) << lastMessage(ui);
  const std::vector<CDrawDoc*> made = Documents::openedAfter(1);
  ASSERT_EQ(made.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const CVol* animal = made[size_t(i)]->GetActiveSet()->GetLayerVol(0);
    EXPECT_EQ(PR_GetFileTitle(animal->name), FmtStr(L"Animal_%d", i + 1));
    EXPECT_EQ(animal->W(), 39);
    EXPECT_EQ(animal->D(), 28);
    EXPECT_EQ(animal->T(), 2);
    // The crop starts 19 voxels before the animal's centre and keeps the scan's world place.
    const int x0 = 20 + (i / 2) * 40 - 19, y0 = 20 + (i % 2) * 40 - 19;
    EXPECT_NEAR(animal->imgPos[0].x, -30 + 0.5 * x0, 1e-9);
    EXPECT_NEAR(animal->imgPos[0].y, -20 + 0.5 * y0, 1e-9);
    EXPECT_NEAR(animal->imgPos[0].z, 5 + 1.0, 1e-9);
    EXPECT_EQ(twk::voxelValue(animal->frame, 19, 19, 10, 1), 10000);
    const VA_VOLPROJ* shown = made[size_t(i)]->GetActiveSet()->FindViewProjection(Documents::viewOf(made[size_t(i)]));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->timeIndex, 1);
    EXPECT_EQ(shown->slice, 12);
    EXPECT_EQ(shown->view, Documents::viewOf(made[size_t(i)]));
  }
  ASSERT_EQ(set->NumLayers(), 2);
  const CVol* atlas = set->GetLayerVol(1);
  EXPECT_EQ(atlas->name, L"Atlas");
  EXPECT_EQ(set->GetLayer(1)->opacity, 50);
  int64_t agree = 0, labelled = 0;
  for (int z = 0; z < 30; ++z)
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 120; ++x) {
        const int truth = animalAt(x, y, z) + 1;
        const int label = int(twk::voxelValue(atlas->frame, x, y, z, 0));
        agree += label == truth && truth > 0;
        labelled += (label > 0) + (truth > 0);
      }
  EXPECT_GE(2.0 * agree / double(labelled), 0.95);

  // Esc after a few progress reports of "Adding layers".
  for (CDrawDoc* d : made) docs.close(d);
  CVol* gone = set->GetLayerVol(1);
  set->DeleteLayerVol(&gone);
  MSGBLOCK block;
  block.showMessage = escWhileAddingLayers;
  PR_InitFrameFunctions(&block);
  g_addingLayers = false;
  g_pumpsUntilEsc = 3;
  const bool done = reg::MouseHolderSegmentation(*set, view, true, parms);
  g_pumpsUntilEsc = -1;
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
  EXPECT_FALSE(done);
  const int opened = Documents::openCount() - 1;
  EXPECT_GE(opened, 1);
  EXPECT_LT(opened, 6);
  EXPECT_EQ(set->NumLayers(), 1);
}

// Nothing above the threshold: no document, no layer, true, and the user told that no animal was
// found (from the menu row too, the threshold typed into its dialog); a set without a volume is
// refused.
TEST(RodentHolder, AnEmptyHolderChangesNothing) {
  app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = docs.open({makeLayer(holderScan())}, L"/data/holder.twk");
  VA_MOUSEHOLDERSEG parms{6, 20000, 3.0, 1, 1};
  EXPECT_TRUE(reg::MouseHolderSegmentation(*doc->GetActiveSet(), Documents::viewOf(doc), true, parms));
  EXPECT_EQ(Documents::openCount(), 1);
  EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 1);
  const std::string nothingFound = "CDrawSet::MouseHolderSegmentation : No animal was found above the low signal threshold";
  EXPECT_EQ(lastMessage(ui), nothingFound);
  {
    const VA_MOUSEHOLDERSEG stored = g_MouseHolderParms;
    ui.clear();
    ui.answerValues({6, 20000, 3.0, 1, 1});
    TW_DispatchCommand(twk::optest::rowId("Workflows", "Rodent > Holder Auto Segmentation"), Documents::viewOf(doc));
    g_MouseHolderParms = stored;
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_EQ(lastMessage(ui), nothingFound);
    EXPECT_EQ(Documents::openCount(), 1);
    EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 1);
  }
  // Animals found, nothing is said of it.
  ui.clear();
  parms.lowSignalThreshold = 3000;
  parms.outputCroppedVolumes = 0;
  EXPECT_TRUE(reg::MouseHolderSegmentation(*doc->GetActiveSet(), Documents::viewOf(doc), true, parms));
  EXPECT_TRUE(ui.messages.empty()) << lastMessage(ui);
  EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 2);
  CVol* atlas = doc->GetActiveSet()->GetLayerVol(1);
  doc->GetActiveSet()->DeleteLayerVol(&atlas);
  parms.outputCroppedVolumes = 1;
  // The dialog's Cancel ends it too.
  parms.lowSignalThreshold = 3000;
  ui.cancelValues();
  EXPECT_FALSE(reg::MouseHolderSegmentation(*doc->GetActiveSet(), Documents::viewOf(doc), false, parms));
  EXPECT_EQ(Documents::openCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// Neck.

// Answers every value prompt of the step with the values it offers (changed where changes says,
// by field label, prompt by prompt; questions before the first prompt answered by answerFirst,
// one after a prompt as answerAfterPrompt says):
// the step runs once per prompt, the prompt after the known
// ones cancelled to learn its fields; the last run answers them all. Steps must change nothing
// before a prompt's Cancel.
bool runWithOfferedValues(twk::ScriptedUi& ui, const std::function<bool()>& step,
                          const std::vector<std::map<std::wstring, double>>& changes = {},
                          const std::map<size_t, int>& answerAfterPrompt = {}, const std::vector<int>& answerFirst = {}) {
  std::vector<std::pair<std::vector<double>, std::vector<CString>>> answers;
  for (int round = 0; round < 8; ++round) {
    ui.clear();
    for (const int a : answerFirst) ui.answerMessage(a);
    for (size_t i = 0; i < answers.size(); ++i) {
      ui.answerValues(answers[i].first, answers[i].second);
      if (const auto it = answerAfterPrompt.find(i); it != answerAfterPrompt.end()) ui.answerMessage(it->second);
    }
    ui.cancelValues();
    const bool ok = step();
    if (ui.pendingAnswers() || ui.prompts.size() <= answers.size()) return ok;
    std::vector<double> numbers;
    std::vector<CString> texts;
    const std::map<std::wstring, double> none;
    const auto& change = answers.size() < changes.size() ? changes[answers.size()] : none;
    for (const twk::PromptField& f : ui.prompts.back()) {
      if (f.kind == twk::PromptField::Kind::Text) {
        texts.push_back(f.text);
        continue;
      }
      const auto it = change.find(std::wstring(f.label.GetString()));
      numbers.push_back(it != change.end() ? it->second : f.number);
    }
    answers.emplace_back(numbers, texts);
  }
  return false;
}

// A body along z of 64 x 64 x 80 voxels of 2 mm: shoulders (an ellipse of 26 x 12 voxels) up to
// slice 24, the neck (a circle of 8 voxels) from 25 to 49, the head (a sphere of 13 voxels about
// slice 62); MR signal 800 with a ripple, air 10.
bool neckTruth(int x, int y, int z) { return z >= 25 && z < 50 && (x - 32) * (x - 32) + (y - 32) * (y - 32) <= 64; }
CVol* neckMr() {
  CVol* vol = makeVolume(FRM_INT, 16, DIM3D{64, 64, 80, 1}, [](int x, int y, int z, int) {
    const double dx = (x - 32) / 26.0, dy = (y - 32) / 12.0;
    const bool body = (z < 25 && dx * dx + dy * dy <= 1) || neckTruth(x, y, z) ||
                      (x - 32) * (x - 32) + (y - 32) * (y - 32) + (z - 62) * (z - 62) <= 169;
    return body ? 800 + 40 * std::sin(x * 0.9 + z * 0.4) : 10;
  }, L"/data/neck_mr.nii");
  vol->spc = SPC{2, 2, 2};
  return vol;
}

// "Segment Neck ROI" from one seed in the neck with the offered values; two seeds and none
// selected stop in the seed-box routine; a set of ROIs only has no operand.
TEST(NeckSegmentation, TheNeckRoiFromOneSeed) {
  app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = docs.open({makeLayer(neckMr())}, L"/data/neck.twk");
  CDrawSet* set = doc->GetActiveSet();
  const double seed[6] = {30, 30, 35, 35, 35, 39};
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, seed, 0, 0, "seed"));
  ui.answerValuesText({L"100", L"0.3"});
  ASSERT_TRUE(reg::MriNeckSegmentNeck(*set, Documents::viewOf(doc))) << lastMessage(ui);
  ASSERT_EQ(ui.prompts.size(), 1u);
  EXPECT_EQ(ui.messages[0], L"Neck Segmentation");
  EXPECT_EQ(ui.prompts[0][0].label, L"Feature Radius (mm)");
  EXPECT_EQ(ui.prompts[0][0].text, L"100");
  EXPECT_EQ(ui.prompts[0][1].label, L"Feature Threshold");
  EXPECT_EQ(ui.prompts[0][1].text, L"0.3");
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetLayerVol(1)->name, L"neck ROI");
  EXPECT_EQ(set->GetActive(), 1);
  EXPECT_GE(dice(set->GetLayerVol(1)->frame, neckTruth), 0.85);

  ui.clear();
  const double second[6] = {30, 30, 40, 35, 35, 44};
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, second, 0, 0, "seed2"));
  set->SetActive(0);
  ui.answerValuesText({L"100", L"0.3"});
  EXPECT_FALSE(reg::MriNeckSegmentNeck(*set, Documents::viewOf(doc)));
  EXPECT_EQ(lastMessage(ui).rfind("CDrawSet::ExtractOperSeedBox : ", 0), 0u) << lastMessage(ui);
  EXPECT_EQ(set->NumLayers(), 2);
}

// Step 5: "PET final" takes the PET layer's place (its opacity and colours kept); without an MR ROI
// the step returns false without a message.
TEST(NeckPetFinal, PetFinalReplacesThePetLayer) {
  app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InitNeckWorkflowDefaults();
  const auto blob = [](double x, double y, double z) {
    return 100 + 900 * std::exp(-((x - 14) * (x - 14) + (y - 12) * (y - 12) + (z - 8) * (z - 8)) / 30.0) +
           500 * std::exp(-((x - 8) * (x - 8) + (y - 18) * (y - 18) + (z - 10) * (z - 10)) / 12.0);
  };
  CVol* pet = makeVolume(FRM_REAL, 64, DIM3D{28, 26, 16, 1}, [&](int x, int y, int z, int) { return blob(x - 1, y + 1, z); },
                         L"/data/pet.nii");
  pet->modality = MODALITY_PET;
  CVol* mr = makeVolume(FRM_INT, 16, DIM3D{28, 26, 16, 1}, [&](int x, int y, int z, int) { return blob(x, y, z); },
                        L"/data/mr.nii");
  CVol* roi = makeVolume(FRM_ROI, 1, DIM3D{28, 26, 16, 1},
                         [](int x, int y, int z, int) { return x > 3 && x < 24 && y > 3 && y < 22 && z > 2 && z < 14; },
                         L"/data/mr_roi.nii");
  for (CVol* v : {pet, mr, roi}) v->spc = SPC{2, 2, 2};
  CDrawDoc* doc = docs.open({makeLayer(mr), makeLayer(pet), makeLayer(roi)}, L"/data/neck.twk");
  CDrawSet* set = doc->GetActiveSet();
  set->GetLayer(1)->opacity = 40;
  set->GetLayer(1)->filter.scheme = 3;
  // Without the ROI: nothing, silently.
  CDrawDoc* bare = docs.open({makeLayer(makeVolume(FRM_INT, 16, DIM3D{28, 26, 16, 1}, nullptr, L"/data/mr2.nii"))});
  EXPECT_FALSE(reg::NeckPetFinal(*bare->GetActiveSet()));
  EXPECT_TRUE(ui.messages.empty());

  ASSERT_TRUE(runWithOfferedValues(ui, [&] { return reg::NeckPetFinal(*set); }, {{{L"Max displacement (mm)", 6}}}))
      << lastMessage(ui);
  ASSERT_EQ(layerTitles(set), (std::vector<std::string>{"mr", "mr_roi", "PET final"}));
  const CDrawVol* final = set->GetLayer(2);
  EXPECT_EQ(final->opacity, 40);
  EXPECT_EQ(final->filter.scheme, 3);
  EXPECT_EQ(final->vol->GetModality(), MODALITY_PET);
  // The registered PET follows the MR inside the ROI better than the PET did.
  double before = 0, after = 0;
  for (int z = 4; z < 12; ++z)
    for (int y = 5; y < 20; ++y)
      for (int x = 5; x < 22; ++x) {
        const double m = blob(x, y, z);
        before += std::fabs(blob(x - 1, y + 1, z) - m);
        after += std::fabs(twk::voxelValue(final->vol->frame, x, y, z, 0) - m);
      }
  EXPECT_LT(after, 0.5 * before);
}

// ---------------------------------------------------------------------------------------------
// DWI: the two-point ADC map.

// A DWI series of b-values over the time points made from a known ADC map (S0 1000 + 10 x), with
// a 3D ROI of its grid, in an MR document.
constexpr int kDw = 12, kDh = 10, kDd = 4;
double knownAdc(int x, int y, int z) { return 0.0005 + 0.0001 * y + 0.00005 * x + 0.0001 * z; }
double dwiSignal(int x, int y, int z, double b) { return (1000 + 10 * x) * std::exp(-b * knownAdc(x, y, z)); }

CDrawDoc* openDwi(Documents& docs, const std::vector<double>& bValues, bool bDynamics = true) {
  CVol* dwi = makeVolume(FRM_REAL, 64, DIM3D{kDw, kDh, kDd, int(bValues.size())},
                         [&](int x, int y, int z, int t) { return dwiSignal(x, y, z, bValues[size_t(t)]); }, L"/data/dwi.nii");
  for (size_t t = 0; t < bValues.size(); ++t) {
    if (bDynamics) dwi->dyn[t].bValue = bValues[t];
  }
  CVol* roi = makeVolume(FRM_ROI, 1, DIM3D{kDw, kDh, kDd, 1}, [](int, int, int, int) { return 1; }, L"/data/dwi_roi.nii");
  return docs.open({makeLayer(dwi), makeLayer(roi)}, L"/data/dwi.twk");
}

struct KineticHost {
  CDynExp host;
  KineticHost() {
    EXPECT_TRUE(host.LoadDomain(CString(KINMODELS_LIBRARY)));
    TW_SetDynExpHost(&host);
  }
  ~KineticHost() { TW_SetDynExpHost(nullptr); }
};

// b 200 and 800 of a series at 0, 200, 800: "ADC map" holds ln(S200 / S800) / 600 as numpy
// computes it, the two-point document is closed again; the prompt starts from the stored values.
TEST(TwoPointAdc, TheMapOfTheTwoBValues) {
  app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  KineticHost kinetic;
  TW_InitNeckWorkflowDefaults();
  CDrawDoc* doc = openDwi(docs, {0, 200, 800});
  CDrawSet* set = doc->GetActiveSet();
  ASSERT_TRUE(runWithOfferedValues(ui, [&] { return reg::NeckMultimodality_DWI_TwoPointADC(*set, Documents::viewOf(doc)); }))
      << lastMessage(ui);
  EXPECT_EQ(Documents::openCount(), 1);
  ASSERT_EQ(set->NumLayers(), 3);
  const CVol* map = set->GetLayerVol(2);
  EXPECT_EQ(map->name, L"ADC map");
  EXPECT_EQ(set->GetLayer(2)->filter.scheme, 1);
  std::vector<double> s200, s800;
  for (int z = 0; z < kDd; ++z)
    for (int y = 0; y < kDh; ++y)
      for (int x = 0; x < kDw; ++x) {
        s200.push_back(dwiSignal(x, y, z, 200));
        s800.push_back(dwiSignal(x, y, z, 800));
      }
  const std::vector<double> reference = python(
      "import sys, numpy as np\nv = np.array([float(x) for x in sys.stdin.read().split(',')]).reshape(2, -1)\n"
      "print(','.join(repr(float(x)) for x in np.log(v[0] / v[1]) / 600))\n",
      twk::optest::join(s200) + "," + twk::optest::join(s800));
  const std::vector<double> got = twk::optest::voxels(map->frame);
  ASSERT_EQ(got.size(), reference.size());
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - reference[i]));
  EXPECT_LT(worst, 1e-9);
  EXPECT_EQ(reg::g_TwoPointAdcB1, 200);
}

// The refusals: b-values that are not in the series (the first missing one named), no b-value
// dynamics, another document open (the cropped document then stays), no plug-in.
TEST(TwoPointAdc, RefusalsNameTheirCause) {
  app();
  const std::string prefix = "CDrawSet::NeckMultimodality_DWI_TwoPointADC : ";
  {
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    KineticHost kinetic;
    TW_InitNeckWorkflowDefaults();
    CDrawDoc* doc = openDwi(docs, {0, 500, 1000});
    ui.answerValuesText({L"200", L"800"});
    EXPECT_FALSE(reg::NeckMultimodality_DWI_TwoPointADC(*doc->GetActiveSet(), Documents::viewOf(doc)));
    EXPECT_EQ(lastMessage(ui), prefix + "b-val=2.000000e+02 not present");
    EXPECT_EQ(Documents::openCount(), 1);
    EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 2);

    ui.clear();
    ui.answerValuesText({L"0", L"600"});
    EXPECT_FALSE(reg::NeckMultimodality_DWI_TwoPointADC(*doc->GetActiveSet(), Documents::viewOf(doc)));
    EXPECT_EQ(lastMessage(ui), prefix + "b-val=6.000000e+02 not present");

    ui.clear();
    docs.open({makeLayer(makeVolume(FRM_INT, 16, DIM3D{4, 4, 2, 1}, nullptr))});
    ui.answerValuesText({L"0", L"1000"});
    EXPECT_FALSE(reg::NeckMultimodality_DWI_TwoPointADC(*doc->GetActiveSet(), Documents::viewOf(doc)));
    EXPECT_EQ(lastMessage(ui), prefix + "Exactly two open documents are required");
    EXPECT_EQ(Documents::openCount(), 3);
  }
  {
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    KineticHost kinetic;
    CDrawDoc* doc = openDwi(docs, {0, 200, 800}, false);
    EXPECT_FALSE(reg::NeckMultimodality_DWI_TwoPointADC(*doc->GetActiveSet(), Documents::viewOf(doc)));
    EXPECT_EQ(lastMessage(ui), prefix + "B-value dynamic dimension required");
  }
  {
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CDynExp empty;
    TW_SetDynExpHost(&empty);
    CDrawDoc* doc = openDwi(docs, {0, 200, 800});
    EXPECT_FALSE(reg::NeckMultimodality_DWI_TwoPointADC(*doc->GetActiveSet(), Documents::viewOf(doc)));
    EXPECT_TRUE(ui.messages.empty());
    TW_SetDynExpHost(nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Breast lesion.

// The values a record dialog offers, learnt by cancelling it once on a copy of the record.
std::pair<std::vector<double>, std::vector<CString>> offeredValues(twk::ScriptedUi& ui,
                                                                   const std::function<void()>& cancelledDialog,
                                                                   const std::map<std::wstring, double>& changes = {}) {
  ui.clear();
  ui.cancelValues();
  cancelledDialog();
  std::pair<std::vector<double>, std::vector<CString>> out;
  if (ui.prompts.empty()) return out;
  for (const twk::PromptField& f : ui.prompts.back()) {
    if (f.kind == twk::PromptField::Kind::Text) {
      out.second.push_back(f.text);
      continue;
    }
    const auto it = changes.find(std::wstring(f.label.GetString()));
    out.first.push_back(it != changes.end() ? it->second : f.number);
  }
  ui.clear();
  return out;
}

// The breast in patient millimetres: a textured background, glandular blobs and the lesion, a hot
// sphere of 6 mm about (30, 30, 30).
const DPOINT3D kLesion{30, 30, 30};
double lesion(const DPOINT3D& w) {
  const double dx = w.x - kLesion.x, dy = w.y - kLesion.y, dz = w.z - kLesion.z;
  return std::exp(-(dx * dx + dy * dy + dz * dz) / (2 * 6.0 * 6.0));
}
double tissue(const DPOINT3D& w) {
  return 200 + 80 * std::sin(w.x * 0.21) * std::cos(w.y * 0.17) + 60 * std::sin(w.z * 0.23 + w.x * 0.05) +
         600 * lesion(w) + 300 * std::exp(-((w.x - 18) * (w.x - 18) + (w.y - 42) * (w.y - 42) + (w.z - 24) * (w.z - 24)) / 50.0);
}
// The known misregistration of the second study: 3 degrees about z through the lesion and 3 mm.
DPOINT3D moved(const DPOINT3D& w) {
  const double a = 3 * M_PI / 180, c = std::cos(a), s = std::sin(a);
  const double x = w.x - kLesion.x, y = w.y - kLesion.y;
  return {kLesion.x + c * x - s * y + 2.0, kLesion.y + s * x + c * y - 1.5, w.z + 1.5};
}

struct Breast {
  CDrawDoc* anatomy = nullptr;
  CDrawDoc* study = nullptr;
  CVol* t1 = nullptr;
  CVol* roi = nullptr;
};

// The T1 study (40 x 40 x 20 of 1.5 x 1.5 x 3 mm, integer) with the lesion ROI (a sphere of 9 mm),
// and the second study on another grid whose true geometry is moved by the misregistration (a PET
// study of `petFrames` time points).
Breast openBreast(Documents& docs, bool epi, int petFrames = 1) {
  Breast b;
  b.t1 = makeVolume(FRM_INT, 16, DIM3D{40, 40, 20, 1},
                    [](int x, int y, int z, int) { return tissue(DPOINT3D{1.5 * x, 1.5 * y, 3.0 * z}); }, L"/data/t1.nii");
  b.t1->spc = SPC{1.5, 1.5, 3};
  setGeometry(b.t1, kAxial, DPOINT3D{0, 0, 0});
  b.roi = makeVolume(FRM_ROI, 1, DIM3D{40, 40, 20, 1}, [](int x, int y, int z, int) {
    const double dx = 1.5 * x - kLesion.x, dy = 1.5 * y - kLesion.y, dz = 3.0 * z - kLesion.z;
    return dx * dx + dy * dy + dz * dz <= 81;
  }, L"/data/lesion.nii");
  b.roi->spc = b.t1->spc;
  setGeometry(b.roi, kAxial, DPOINT3D{0, 0, 0});
  b.anatomy = docs.open({makeLayer(b.t1), makeLayer(b.roi)}, L"/data/t1.twk");
  const int frames = epi ? 3 : petFrames;
  CVol* study = makeVolume(FRM_REAL, 64, DIM3D{30, 30, 15, frames}, [](int x, int y, int z, int t) {
    const DPOINT3D w = moved(DPOINT3D{2.0 * x, 2.0 * y, 4.0 * z});
    return (1000 * lesion(w) + 100 + 0.2 * tissue(w)) * std::exp(-0.001 * 300 * t);
  }, epi ? L"/data/epi.nii" : L"/data/pet.nii");
  study->spc = SPC{2, 2, 4};
  study->modality = epi ? MODALITY_MR : MODALITY_PET;
  if (epi)
    for (int t = 0; t < frames; ++t) study->dyn[t].bValue = 300.0 * t;
  setGeometry(study, kAxial, DPOINT3D{0, 0, 0});
  b.study = docs.open({makeLayer(study)}, epi ? L"/data/epi.twk" : L"/data/pet.twk");
  return b;
}

// The registered study's lesion on the T1 grid: the voxels above half its peak over the background.
std::vector<bool> registeredLesion(const CVol* registered, int t) {
  double peak = 0;
  for (int z = 0; z < 20; ++z)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x)
        if (const double v = twk::voxelValue(registered->frame, x, y, z, t); v < 1e59) peak = std::max(peak, v);
  const double floor = twk::voxelValue(registered->frame, 2, 2, 2, t);
  std::vector<bool> out(40 * 40 * 20);
  for (int z = 0; z < 20; ++z)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        const double v = twk::voxelValue(registered->frame, x, y, z, t);
        out[size_t((z * 40 + y) * 40 + x)] = v < 1e59 && v > floor + 0.5 * (peak - floor);
      }
  return out;
}

// Dice of the registered study's lesion with the truth (the lesion above half its peak).
double lesionDice(const CVol* registered, int t) {
  const std::vector<bool> ours = registeredLesion(registered, t);
  int64_t both = 0, found = 0, truth = 0;
  for (int z = 0; z < 20; ++z)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        const bool a = ours[size_t((z * 40 + y) * 40 + x)];
        const bool b = lesion(DPOINT3D{1.5 * x, 1.5 * y, 3.0 * z}) > 0.5;
        both += a && b;
        found += a;
        truth += b;
      }
  return found + truth ? 2.0 * both / double(found + truth) : 0.0;
}

// Distance (mm) of the registered study's lesion centre from the true one.
double lesionCentreError(const CVol* registered, int t) {
  const std::vector<bool> ours = registeredLesion(registered, t);
  double sum[3] = {0, 0, 0};
  int64_t n = 0;
  for (int z = 0; z < 20; ++z)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x)
        if (ours[size_t((z * 40 + y) * 40 + x)]) {
          sum[0] += 1.5 * x, sum[1] += 1.5 * y, sum[2] += 3.0 * z;
          ++n;
        }
  if (!n) return 1e9;
  return std::hypot(sum[0] / n - kLesion.x, sum[1] / n - kLesion.y, sum[2] / n - kLesion.z);
}

// PET onto the T1 study: the registered layer lands in the lesion ROI's place, the ROI last, the
// layer before it opaque; the PET and the resliced documents are closed and the lesion overlaps.
TEST(BreastLesion, PetLandsInTheRoisPlace) {
  app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InitAutofocus3DDefaults();
  const Breast b = openBreast(docs, false);
  VA_AF3D copy = g_AF3DBreastPETtoT1;
  const auto answers = offeredValues(ui, [&] { TW_DlgAutofocus3D(&copy, nullptr, nullptr, &b.t1->spc, L"lesion", false); });
  ASSERT_FALSE(answers.first.empty());
  ui.answerValues(answers.first, answers.second);
  ui.answerMessage(IDNO);  // the PET document's save question, once the result exists
  CDrawSet* set = b.anatomy->GetActiveSet();
  ASSERT_TRUE(reg::WorkflowBreastLesion_Register_PETtoT1(*set, Documents::viewOf(b.anatomy))) << lastMessage(ui);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(Documents::openCount(), 1);
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_EQ(set->GetLayerVol(2), b.roi);
  EXPECT_EQ(set->GetLayer(1)->opacity, 100);
  EXPECT_GE(lesionDice(set->GetLayerVol(1), 0), 0.9);
  EXPECT_LT(lesionCentreError(set->GetLayerVol(1), 0), 1.0);  // from 2.9 mm
}

// The 4D EPI over b-values onto the T1 study, whole lesion and slice by slice (no dialog: flag 0).
TEST(BreastLesion, EpiOverBValuesComesOntoTheT1) {
  app();
  for (const bool sliceBySlice : {false, true}) {
    SCOPED_TRACE(sliceBySlice);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    TW_InitAutofocus3DDefaults();
    const Breast b = openBreast(docs, true);
    CDrawSet* set = b.anatomy->GetActiveSet();
    if (!sliceBySlice) {
      ui.answerMessage(IDYES);       // one transform for every b-value,
      ui.answerThreeButtons(0);      // that of the current one
    } else {
      // Slice by slice the dialog is shown (flag 0), with its offered values.
      VA_AF3D copy = g_AF3DBreastEPItoT1;
      const auto answers = offeredValues(ui, [&] { TW_DlgAutofocus3D(&copy, nullptr, nullptr, &b.t1->spc, L"lesion", false); });
      ui.answerValues(answers.first, answers.second);
      ui.answerMessage(IDYES);  // the current b-value's transforms for all
    }
    ui.answerMessage(IDNO);  // the EPI document's save question, once the result exists
    ASSERT_TRUE(reg::WorkflowBreastLesion_Register_EPItoT1(*set, Documents::viewOf(b.anatomy), sliceBySlice, false))
        << lastMessage(ui);
    EXPECT_EQ(Documents::openCount(), 1);
    ASSERT_EQ(set->NumLayers(), 3);
    const CVol* registered = nullptr;
    for (int i = 0; i < 3; ++i)
      if (set->GetLayerVol(i) != b.t1 && set->GetLayerVol(i) != b.roi) registered = set->GetLayerVol(i);
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->T(), 3) << ::testing::PrintToString(layerTitles(set));
    EXPECT_EQ(set->GetLayer(1)->opacity, 100);
    if (!sliceBySlice) {
      // The lesion's centre comes to within 1 mm of its place (from 2.9 mm) and the lesions overlap.
      // The EPI record searches translation and a y-scale without a fine optimisation, so the
      // mutual information's own optimum over the lesion mask is the result: with the EPI's 4 mm
      // slices it lies about 0.6 mm off, its y-scale a little below 1 (Dice 0.900; the exact
      // transform would give 0.98).
      EXPECT_LT(lesionCentreError(registered, 0), 1.0);
      EXPECT_GE(lesionDice(registered, 0), 0.9);
    }
  }
}

// Each breast-lesion row, run from its menu row on a changed study and stopped at its question
// (the registration dialog, Cancel at the single-transform question of a 4D study or at the base
// time point of the whole lesion), leaves the study
// open and changed, the anatomy's layers and mark as they were and no resliced copy behind. A registration
// that ends with Cancel at the study's save question keeps the study open beside the result.
TEST(BreastLesion, StoppedRowsKeepTheStudyOpen) {
  app();
  const char* const pet = "Breast lesion (VIBE+EPI+PET) > Register PET to T1-3D for selected lesion";
  const struct {
    const char* row;
    const char* stop;
    bool epi;
    std::function<void(twk::ScriptedUi&, const Breast&)> answers;
    int layers;         // the anatomy's layers afterwards
    int petFrames = 1;  // a PET series where more than 1
  } cases[] = {
      {pet, "dialog", false, [](twk::ScriptedUi& ui, const Breast&) { ui.cancelValues(); }, 2},
      {"Breast lesion (VIBE+EPI+PET) > Register EPI-4D to T1-3D for selected lesion (individual slices)", "dialog",
       true, [](twk::ScriptedUi& ui, const Breast&) { ui.cancelValues(); }, 2},
      {"Breast lesion (VIBE+EPI+PET) > Register EPI-4D to T1-3D for selected lesion (whole lesion)", "base time point",
       true, [](twk::ScriptedUi& ui, const Breast&) { ui.answerMessage(IDYES).answerThreeButtons(2); }, 2},
      {"Breast lesion (VIBE+EPI+PET) > Register EPI-4D to T1-3D for selected lesion (whole lesion)",
       "single transform", true, [](twk::ScriptedUi& ui, const Breast&) { ui.answerMessage(IDCANCEL); }, 2},
      {pet, "single transform", false,
       [](twk::ScriptedUi& ui, const Breast& b) {
         VA_AF3D copy = g_AF3DBreastPETtoT1;
         const auto answers =
             offeredValues(ui, [&] { TW_DlgAutofocus3D(&copy, nullptr, nullptr, &b.t1->spc, L"lesion", false); });
         ui.answerValues(answers.first, answers.second).answerMessage(IDCANCEL);
       },
       2, 3},
      {pet, "save question", false,
       [](twk::ScriptedUi& ui, const Breast& b) {
         VA_AF3D copy = g_AF3DBreastPETtoT1;
         const auto answers =
             offeredValues(ui, [&] { TW_DlgAutofocus3D(&copy, nullptr, nullptr, &b.t1->spc, L"lesion", false); });
         ui.answerValues(answers.first, answers.second).answerMessage(IDCANCEL);
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.row) + " : " + c.stop);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    TW_InitAutofocus3DDefaults();
    const Breast b = openBreast(docs, c.epi, c.petFrames);
    b.study->SetModifiedFlag(true);
    b.anatomy->SetModifiedFlag(false);
    c.answers(ui, b);
    const int id = twk::optest::rowId("Workflows", c.row);
    ASSERT_NE(id, 0);
    TW_DispatchCommand(id, Documents::viewOf(b.anatomy));
    EXPECT_FALSE(ui.pendingAnswers()) << lastMessage(ui);
    EXPECT_EQ(TW_GetAllDocuments(), (std::vector<CDrawDoc*>{b.anatomy, b.study}));
    EXPECT_TRUE(b.study->IsModified());
    EXPECT_EQ(b.anatomy->GetActiveSet()->NumLayers(), c.layers);
    // The anatomy is marked only where it holds the result (the EPI rows stopped once left it
    // marked with nothing changed).
    EXPECT_EQ(b.anatomy->IsModified(), c.layers == 3);
  }
}

// Each refusal comes before any change: the documents and layers stay.
TEST(BreastLesion, RefusalsLeaveTheDocuments) {
  app();
  const std::string pet = "CDrawSet::WorkflowBreastLesion_Register_PETtoT1 : ";
  const std::string epi = "CDrawSet::WorkflowBreastLesion_Register_EPItoT1 : ";
  const struct {
    const char* name;
    bool epiStudy;
    std::function<void(Documents&, Breast&)> spoil;
    std::string message;
  } cases[] = {
      {"one document", false, [](Documents& d, Breast& b) { d.close(b.study); }, pet + "Two documents should be opened"},
      {"no PET", false, [](Documents&, Breast& b) { b.study->GetActiveSet()->GetLayerVol(0)->modality = MODALITY_MR; },
       pet + "PET volume is required"},
      {"anatomy not MR", false, [](Documents&, Breast& b) { b.t1->modality = MODALITY_CT; }, pet + "3D MR volume is required"},
      {"anatomy of one layer", false,
       [](Documents&, Breast& b) { b.anatomy->GetActiveSet()->RemoveLayer(1, true); },
       pet + "Anatomy volume should contain at least 2 layers"},
      {"no ROI", false, [](Documents&, Breast& b) { b.anatomy->GetActiveSet()->SetLayerMarked(b.roi, false); },
       pet + "ROI is not present or enabled"},
      {"EPI over time", true, [](Documents&, Breast& b) {
         CVol* v = b.study->GetActiveSet()->GetLayerVol(0);
         for (int t = 0; t < v->T(); ++t) v->dyn[t].bValue = 0;
       }, epi + "4D EPI volume is not present"},
      {"real anatomy", true, [](Documents&, Breast& b) { b.t1->IntegerToReal(1.0, 0.0); },
       epi + "Signal volume is expected as base in Anatomy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    Breast b = openBreast(docs, c.epiStudy);
    c.spoil(docs, b);
    const int open = Documents::openCount(), layers = b.anatomy->GetActiveSet()->NumLayers();
    CDrawSet* set = b.anatomy->GetActiveSet();
    EXPECT_FALSE(c.epiStudy ? reg::WorkflowBreastLesion_Register_EPItoT1(*set, nullptr, false, false)
                            : reg::WorkflowBreastLesion_Register_PETtoT1(*set, nullptr));
    EXPECT_EQ(lastMessage(ui), c.message);
    EXPECT_EQ(Documents::openCount(), open);
    EXPECT_EQ(set->NumLayers(), layers);
  }
}

// ---------------------------------------------------------------------------------------------
// Neck steps 1 to 4 on a body phantom.

// The body in patient millimetres (grid 64 x 48 x 40 of 3 mm from the origin): the torso (an
// ellipse of 80 x 35 mm) whose shoulders slope over its top 20 mm as an ellipsoid's cap (up to 48
// mm), the neck (set back by 4 mm) to 80 mm, the head (set forward) above; a spine and two organs
// inside. kind 0 MR, 1 CT. The shoulders slope as a body's do: a flat top lying in a slice plane is
// cut by the 3 mm voxels where its slices fall (in the MR 1.5 mm below it, in the CT, whose slices
// lie 2 mm lower, 0.5 mm above), so that the two body masks disagree on its height by 2 mm whatever
// the motion, and their best rigid fit lies 1.9 mm from the motion at the grid's corners.
double body(const DPOINT3D& w, int kind) {
  const double tx = (w.x - 96) / 80, ty = (w.y - 72) / 35, tz = std::max(0.0, (w.z - 28) / 20);
  const bool torso = tx * tx + ty * ty + tz * tz <= 1;
  const bool neck = w.z >= 40 && w.z < 80 && (w.x - 96) * (w.x - 96) + (w.y - 76) * (w.y - 76) <= 400;
  const bool head = (w.x - 96) * (w.x - 96) + (w.y - 66) * (w.y - 66) + (w.z - 100) * (w.z - 100) <= 32 * 32;
  if (!torso && !neck && !head) return kind == 0 ? 5 : -1000;
  if ((w.x - 96) * (w.x - 96) + (w.y - 84) * (w.y - 84) <= 36) return kind == 0 ? 250 : 800;
  const auto in = [&](double cx, double cy, double cz, double r) {
    return (w.x - cx) * (w.x - cx) + (w.y - cy) * (w.y - cy) + (w.z - cz) * (w.z - cz) <= r * r;
  };
  if (in(70, 65, 25, 12) || in(115, 70, 100, 10)) return kind == 0 ? 800 : 60;
  return kind == 0 ? 500 : 40;
}

// Where the CT shows the body point of a patient point: 3 degrees about z through the grid's
// centre, 4 mm along x and 2 mm along z, and a smooth bend of the neck of up to 3 mm along x.
const DPOINT3D kCentre{96, 72, 60};
DPOINT3D ctOfPatient(const DPOINT3D& p) {
  const double a = 3 * M_PI / 180, c = std::cos(a), s = std::sin(a);
  const double x = p.x - kCentre.x, y = p.y - kCentre.y;
  const double bend = 3 * std::exp(-(p.z - 65) * (p.z - 65) / 100);
  return {kCentre.x + c * x - s * y + 4 + bend, kCentre.y + s * x + c * y, p.z + 2};
}
// The rigid part inverted: the CT voxel (3 mm) that shows what the MR voxel q shows.
DPOINT3D ctVoxelOfMrVoxel(const DPOINT3D& q) {
  const double a = -3 * M_PI / 180, c = std::cos(a), s = std::sin(a);
  const double x = 3 * q.x - 4 - kCentre.x, y = 3 * q.y - kCentre.y;
  return {(kCentre.x + c * x - s * y) / 3, (kCentre.y + s * x + c * y) / 3, (3 * q.z - 2) / 3};
}

// The neck phantom's two documents: the CT and the MR (GRASP), each of its signal layer alone or
// with the body's own ROI under the name steps 1 and 2 give theirs.
struct NeckDocuments {
  CDrawDoc* ct = nullptr;
  CDrawDoc* mr = nullptr;
};
NeckDocuments openNeck(Documents& docs, bool bodyRois) {
  CVol* mr = makeVolume(FRM_INT, 16, DIM3D{64, 48, 40, 1},
                        [](int x, int y, int z, int) { return body(DPOINT3D{3.0 * x, 3.0 * y, 3.0 * z}, 0); }, L"/data/grasp.nii");
  CVol* ct = makeVolume(FRM_REAL, 64, DIM3D{64, 48, 40, 1},
                        [](int x, int y, int z, int) { return body(ctOfPatient(DPOINT3D{3.0 * x, 3.0 * y, 3.0 * z}), 1); },
                        L"/data/ct.nii");
  ct->modality = MODALITY_CT;
  std::vector<CDrawVol*> ctLayers{makeLayer(ct)}, mrLayers{makeLayer(mr)};
  if (bodyRois) {
    CVol* ctRoi = makeVolume(FRM_ROI, 1, DIM3D{64, 48, 40, 1}, [](int x, int y, int z, int) {
      return body(ctOfPatient(DPOINT3D{3.0 * x, 3.0 * y, 3.0 * z}), 1) > -500;
    }, L"/data/whole body CT ROI");
    CVol* mrRoi = makeVolume(FRM_ROI, 1, DIM3D{64, 48, 40, 1}, [](int x, int y, int z, int) {
      return body(DPOINT3D{3.0 * x, 3.0 * y, 3.0 * z}, 0) > 100;
    }, L"/data/whole body GRASP ROI");
    ctRoi->modality = MODALITY_CT;
    ctLayers.push_back(makeLayer(ctRoi));
    mrLayers.push_back(makeLayer(mrRoi));
  }
  for (CDrawVol* layer : ctLayers) {
    layer->vol->spc = SPC{3, 3, 3};
    setGeometry(layer->vol, kAxial, DPOINT3D{0, 0, 0});
  }
  for (CDrawVol* layer : mrLayers) {
    layer->vol->spc = SPC{3, 3, 3};
    setGeometry(layer->vol, kAxial, DPOINT3D{0, 0, 0});
  }
  NeckDocuments d;
  d.ct = docs.open(ctLayers, L"/data/ct.twk");
  d.mr = docs.open(mrLayers, L"/data/grasp.twk");
  return d;
}

// Step 3 on the MR set (AutoFocus asks whether to register the CT's ROI onto the MR's: yes); the
// worst distance (mm) at the grid's corners between the saved transform and the rigid part of the
// CT's motion, negative when the step or its file fails.
double initialAlignmentCornerError(twk::ScriptedUi& ui, CDrawDoc* mrDoc) {
  if (!runWithOfferedValues(ui, [&] { return reg::NeckModality_CTtoGRASPinitAlignment(*mrDoc->GetActiveSet(), Documents::viewOf(mrDoc)); },
                            {}, {}, {IDYES}))
    return -1;
  VA_VTFINFO info;
  twk::PfHolder<double> k(VTF_Load(reg::NeckInitialAlignmentFile(), &info, false));
  if (!k) return -1;
  double worst = 0;
  for (int corner = 0; corner < 8; ++corner) {
    const DPOINT3D q{corner & 1 ? 63.0 : 0.0, corner & 2 ? 47.0 : 0.0, corner & 4 ? 39.0 : 0.0};
    const DPOINT3D want = ctVoxelOfMrVoxel(q);
    const DPOINT3D got{k[0] * q.x + k[1] * q.y + k[2] * q.z + k[3], k[4] * q.x + k[5] * q.y + k[6] * q.z + k[7],
                       k[8] * q.x + k[9] * q.y + k[10] * q.z + k[11]};
    worst = std::max(worst, 3 * std::hypot(got.x - want.x, got.y - want.y, got.z - want.z));
  }
  return worst;
}

// The start of a neck workflow's test: the documents, a scripted interface for the test's length,
// the records as the program starts, no transform file of an earlier step, and the phantom open.
struct NeckCase {
  explicit NeckCase(bool bodyRois) {
    TW_InitNeckWorkflowDefaults();
    std::remove(reg::NeckInitialAlignmentFile().toUtf8().c_str());
    d = openNeck(docs, bodyRois);
  }
  QApplication& application = app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed{ui};
  NeckDocuments d;
};

// Step 3 on the body's own ROIs recovers the rigid part of the CT's motion within 1 mm at the
// grid's corners, despite the neck's bend (the two masks' best rigid fit, found by scipy, lies
// 0.67 mm from it).
TEST(NeckWorkflow, InitialAlignmentOfTheBodyRoisWithinOneMillimetre) {
  NeckCase neck(true);
  twk::ScriptedUi& ui = neck.ui;
  const NeckDocuments& d = neck.d;
  const double worst = initialAlignmentCornerError(ui, d.mr);
  std::printf("corner error of the initial alignment on the body ROIs: %.3f mm\n", worst);
  EXPECT_GE(worst, 0) << lastMessage(ui);
  EXPECT_LT(worst, 1.0);
  EXPECT_EQ(layerTitles(d.mr->GetActiveSet()).back(), "CT in GRASP coordinates initial alignment");
}

// Step 2 on the CT as the DICOM loader gives a CT's stored integers (Hounsfield units + 1024, its air
// about 0): the body from -200 HU is the body, as on the CT in Hounsfield units, not the whole grid.
TEST(NeckWorkflow, WholeBodyCtRoiOnTheStoredIntegersOfACt) {
  QApplication& application = app();
  (void)application;
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed{ui};
  const auto hu = [](int x, int y, int z) { return body(ctOfPatient(DPOINT3D{3.0 * x, 3.0 * y, 3.0 * z}), 1); };
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored integers" : "Hounsfield units");
    CVol* ct = makeVolume(stored ? FRM_INT : FRM_REAL, stored ? 16 : 64, DIM3D{64, 48, 40, 1},
                          [&](int x, int y, int z, int) { return hu(x, y, z) + (stored ? 1024 : 0); }, L"/data/ct.nii");
    ct->modality = MODALITY_CT;
    ct->spc = SPC{3, 3, 3};
    setGeometry(ct, kAxial, DPOINT3D{0, 0, 0});
    CDrawDoc* doc = docs.open({makeLayer(ct)}, stored ? L"/data/ct_stored.twk" : L"/data/ct_hu.twk");
    CDrawSet* set = doc->GetActiveSet();
    ASSERT_TRUE(runWithOfferedValues(ui, [&] { return reg::WholeBodyCtRoi(*set, Documents::viewOf(doc)); })) << lastMessage(ui);
    ASSERT_EQ(layerTitles(set), (std::vector<std::string>{"ct", "whole body CT ROI"}));
    EXPECT_GE(dice(set->GetLayerVol(1)->frame, [&](int x, int y, int z) { return hu(x, y, z) > -500; }), 0.85);
  }
}

// Steps 1 to 4 from the menu's order on the MR (GRASP) and CT documents: the two body masks, the
// rigid initial alignment (its transform file near the rigid part at the grid's corners) and
// FLEXR, after which the CT's body mask meets the MR's with Dice of at least 0.95.
TEST(NeckWorkflow, BodyMasksAlignmentAndFlexr) {
  NeckCase neck(false);
  twk::ScriptedUi& ui = neck.ui;
  const NeckDocuments& d = neck.d;
  CDrawDoc* ctDoc = d.ct;
  CDrawDoc* mrDoc = d.mr;
  CDrawSet* ctSet = ctDoc->GetActiveSet();
  CDrawSet* mrSet = mrDoc->GetActiveSet();

  // Step 4 before step 3 has nothing to start from.
  EXPECT_FALSE(reg::NeckModality_CTtoGRASP_FLEXR());
  EXPECT_EQ(lastMessage(ui), "CDrawSet::NeckModality_CTtoGRASP_FLEXR : Run CT to GRASP Inital Alignment first");

  ASSERT_TRUE(runWithOfferedValues(ui, [&] { return twk::roiops::GraspBodySegmentation(*mrSet, Documents::viewOf(mrDoc)); }));
  ASSERT_TRUE(runWithOfferedValues(ui, [&] { return reg::WholeBodyCtRoi(*ctSet, Documents::viewOf(ctDoc)); }))
      << lastMessage(ui);
  ASSERT_EQ(layerTitles(ctSet), (std::vector<std::string>{"ct", "whole body CT ROI"}));
  ASSERT_EQ(layerTitles(mrSet), (std::vector<std::string>{"grasp", "whole body GRASP ROI"}));
  const auto mrBody = [](int x, int y, int z) { return body(DPOINT3D{3.0 * x, 3.0 * y, 3.0 * z}, 0) > 100; };
  EXPECT_GE(dice(mrSet->GetLayerVol(1)->frame, mrBody), 0.95);
  EXPECT_GE(dice(ctSet->GetLayerVol(1)->frame,
                 [](int x, int y, int z) { return body(ctOfPatient(DPOINT3D{3.0 * x, 3.0 * y, 3.0 * z}), 1) > -500; }),
            0.85);

  const double worst = initialAlignmentCornerError(ui, mrDoc);
  ASSERT_GE(worst, 0) << lastMessage(ui);
  // The CT set's layers come over, its body ROI last under the step's name.
  ASSERT_EQ(layerTitles(mrSet), (std::vector<std::string>{"grasp", "whole body GRASP ROI", "ct_registered",
                                                           "CT in GRASP coordinates initial alignment"}));
  // On the masks of steps 1 and 2 the alignment is that of two masks that disagree: the CT's
  // EdgeWave (from -200 HU on the CT smoothed by a voxel) ends a 3 mm voxel inside the body where
  // the MR's body mask follows it, which moves their rigid fit (mostly along z, at the sloping
  // shoulders) to about 5.3 mm at the grid's corners. FLEXR takes the rest below; the step on the
  // body's own ROIs is held to 1 mm above.
  std::printf("corner error of the initial alignment: %.3f mm\n", worst);
  EXPECT_LT(worst, 6.0);

  ASSERT_TRUE(runWithOfferedValues(ui, [&] { return reg::NeckModality_CTtoGRASP_FLEXR(); })) << lastMessage(ui);
  // The CT's signal layer among the layers FLEXR brought over.
  const CVol* registered = nullptr;
  for (int i = 3; i < mrSet->NumLayers(); ++i)
    if (mrSet->GetLayerVol(i)->IsCT() && !mrSet->GetLayerVol(i)->IsROI()) registered = mrSet->GetLayerVol(i);
  ASSERT_TRUE(registered) << ::testing::PrintToString(layerTitles(mrSet));
  EXPECT_GE(dice(mrSet->GetLayerVol(1)->frame,
                 [&](int x, int y, int z) {
                   const double v = twk::voxelValue(registered->frame, x, y, z, 0);
                   return v > -500 && v < 1e59;
                 }),
            0.95)
      << ::testing::PrintToString(layerTitles(mrSet));
}

// Steps 3 and 4 from their menu rows arrange their operands (step 3 makes each body ROI the active
// layer, step 4 unmarks the layers beside the registration's and makes the first layers active): a
// run that ends without its result leaves both documents' sets as the user had them; one that
// makes it marks each document whose file now holds another arrangement.
TEST(NeckWorkflow, TheOperandsStayArrangedOnlyWithTheResult) {
  NeckCase neck(true);
  twk::ScriptedUi& ui = neck.ui;
  const NeckDocuments& d = neck.d;
  CDrawSet* ctSet = d.ct->GetActiveSet();
  CDrawSet* mrSet = d.mr->GetActiveSet();
  CDrawView* view = Documents::viewOf(d.mr);
  const int align = twk::optest::rowId("Workflows", "Neck Mutlumodality Project > CT to GRASP Inital Alignment");
  const int flexr = twk::optest::rowId("Workflows", "Neck Mutlumodality Project > CT to GRASP FLEXR Registration");
  ASSERT_NE(align, 0);
  ASSERT_NE(flexr, 0);
  const auto unmodified = [&] {
    d.ct->SetModifiedFlag(false);
    d.mr->SetModifiedFlag(false);
  };
  ctSet->SetActive(0);
  mrSet->SetActive(0);
  unmodified();

  // Step 3: No to registering the two ROIs, then the dialog cancelled: nothing is made, and the
  // signal volumes are the active layers again, the documents unmarked.
  for (const bool atDialog : {false, true}) {
    SCOPED_TRACE(atDialog ? "the dialog cancelled" : "No to the ROIs");
    ui.clear();
    if (atDialog) ui.answerMessage(IDYES).cancelValues();
    else ui.answerMessage(IDNO);
    TW_DispatchCommand(align, view);
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_EQ(mrSet->NumLayers(), 2);
    EXPECT_EQ(ctSet->GetActive(), 0);
    EXPECT_EQ(mrSet->GetActive(), 0);
    EXPECT_FALSE(d.ct->IsModified());
    EXPECT_FALSE(d.mr->IsModified());
  }
  // With its result the CT's body ROI stays active: the CT document is marked.
  ASSERT_TRUE(runWithOfferedValues(ui, [&] { return TW_DispatchCommand(align, view); }, {}, {}, {IDYES}));
  ASSERT_EQ(layerTitles(mrSet).back(), "CT in GRASP coordinates initial alignment") << lastMessage(ui);
  EXPECT_EQ(ctSet->GetActive(), 1);
  EXPECT_TRUE(d.ct->IsModified());
  EXPECT_TRUE(d.mr->IsModified());

  // Step 4 cancelled at its dialog: the CT's body ROI is still marked and active, the MR's layers
  // as they were.
  unmodified();
  const std::vector<std::string> mrLayers = layerTitles(mrSet);
  const int mrActive = mrSet->GetActive();
  std::vector<bool> mrMarks;
  for (int i = 0; i < mrSet->NumLayers(); ++i) mrMarks.push_back(mrSet->IsLayerMarked(mrSet->GetLayerVol(i)));
  ui.clear();
  ui.cancelValues();
  TW_DispatchCommand(flexr, view);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(layerTitles(mrSet), mrLayers);
  EXPECT_TRUE(ctSet->IsLayerMarked(ctSet->GetLayerVol(1)));
  EXPECT_EQ(ctSet->GetActive(), 1);
  EXPECT_EQ(mrSet->GetActive(), mrActive);
  for (int i = 0; i < mrSet->NumLayers(); ++i) EXPECT_EQ(mrSet->IsLayerMarked(mrSet->GetLayerVol(i)), mrMarks[size_t(i)]) << i;
  EXPECT_FALSE(d.ct->IsModified());
  EXPECT_FALSE(d.mr->IsModified());
  // With the registered layers made, the CT's ROI unmarked: the CT document is marked.
  ASSERT_TRUE(runWithOfferedValues(ui, [&] { return TW_DispatchCommand(flexr, view); }));
  ASSERT_GT(mrSet->NumLayers(), int(mrLayers.size())) << lastMessage(ui);
  EXPECT_FALSE(ctSet->IsLayerMarked(ctSet->GetLayerVol(1)));
  EXPECT_TRUE(d.ct->IsModified());
  EXPECT_TRUE(d.mr->IsModified());
}

// ---------------------------------------------------------------------------------------------
// DWI body ROI and the DWI onto the GRASP MR.

// A body ellipse (18 x 12 voxels about the middle of 48 x 40) in every slice, with a textured
// signal falling over the b-values and a little noise everywhere.
bool dwiBody(int x, int y) {
  const double dx = (x - 24) / 18.0, dy = (y - 20) / 12.0;
  return dx * dx + dy * dy <= 1;
}
CVol* dwiSeries(const wchar_t* name, double shift = 0) {
  CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{48, 40, 12, 3}, [=](int x, int y, int z, int t) {
    const double noise = 3 * std::sin(x * 12.9898 + y * 78.233 + z * 37.719 + t * 4.1);
    const double xs = x - shift;
    const double dx = (xs - 24) / 18.0, dy = (y - 20) / 12.0;
    const bool in = dx * dx + dy * dy <= 1;
    return in ? (400 + 100 * std::sin(xs * 0.5) * std::cos(y * 0.4)) * std::exp(-0.001 * 400 * t) + noise : 0.0;
  }, name);
  for (int t = 0; t < 3; ++t) vol->dyn[t].bValue = 400.0 * t;
  vol->spc = SPC{3, 3, 4};
  return vol;
}

// Step 6: the body of the DWI at b = 0 as "DWI body ROI", slice by slice convex; a set whose only
// 4D layer is a CT series is refused without a message.
TEST(DwiBodyRoi, TheConvexBodyOfTheFirstBValue) {
  app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol* perfusion = makeVolume(FRM_INT, 16, DIM3D{8, 8, 2, 4}, [](int x, int, int, int t) { return 10 * x + t; });
  perfusion->modality = MODALITY_CT;
  CDrawDoc* ctDoc = docs.open({makeLayer(perfusion)});
  EXPECT_FALSE(reg::DwiBodyRoi(*ctDoc->GetActiveSet(), Documents::viewOf(ctDoc)));
  EXPECT_TRUE(ui.messages.empty());

  CDrawDoc* doc = docs.open({makeLayer(dwiSeries(L"/data/dwi.nii"))}, L"/data/dwi.twk");
  CDrawSet* set = doc->GetActiveSet();
  // EdgeWave's question on the 4D layer: the view's time point (0) only.
  ASSERT_TRUE(runWithOfferedValues(ui, [&] { return reg::DwiBodyRoi(*set, Documents::viewOf(doc)); }, {}, {{0, IDNO}}))
      << lastMessage(ui);
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetLayerVol(1)->name, L"DWI body ROI");
  // The body, grown by the preset's 3 mm, all inside the ROI.
  const FRAME* roi = set->GetLayerVol(1)->frame;
  EXPECT_EQ(roi->dim.t, 1);
  EXPECT_GE(dice(roi, [](int x, int y, int) { return dwiBody(x, y); }), 0.85);
  int64_t missed = 0;
  for (int z = 0; z < 12; ++z)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 48; ++x) missed += dwiBody(x, y) && !twk::roiBit(roi, x, y, z, 0);
  EXPECT_EQ(missed, 0);
}

// The row stopped before the body ROI is made (EdgeWave's prompt cancelled; No to ignoring the
// seed) leaves the set's active layer and the document's flag as they were: the DWI layer was made
// active for the growth and stayed so.
TEST(DwiBodyRoi, StoppedBeforeTheRoiKeepsTheActiveLayerAndTheFlag) {
  app();
  const int id = twk::optest::rowId("Workflows", "Neck Mutlumodality Project > DWI Body Segmentation");
  ASSERT_NE(id, 0);
  const struct {
    const char* stop;
    bool seed;
    std::function<void(twk::ScriptedUi&)> answers;
  } cases[] = {
      {"EdgeWave prompt", false, [](twk::ScriptedUi& ui) { ui.cancelValues(); }},
      {"seed to be ignored", true,
       [](twk::ScriptedUi& ui) { ui.answerValues({}).answerMessage(IDNO).answerMessage(IDNO); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CVol* body = makeVolume(FRM_ROI, 1, DIM3D{48, 40, 12, 1}, [](int x, int y, int, int) { return dwiBody(x, y); },
                            L"/data/body.nii");
    body->spc = SPC{3, 3, 4};
    CDrawDoc* doc = docs.open({makeLayer(dwiSeries(L"/data/dwi.nii")), makeLayer(body)}, L"/data/dwi.twk");
    CDrawSet* set = doc->GetActiveSet();
    set->SetActive(1);
    if (c.seed) {
      const double box[6] = {22, 18, 5, 26, 22, 7};
      ASSERT_TRUE(TW_CreateVectRoiFromLabel(set, box, 0, 2, "seed"));
    }
    doc->SetModifiedFlag(false);
    const size_t objects = doc->objects.size();
    c.answers(ui);
    TW_DispatchCommand(id, Documents::viewOf(doc));
    EXPECT_FALSE(ui.pendingAnswers()) << lastMessage(ui);
    EXPECT_EQ(set->GetActive(), 1);
    EXPECT_EQ(set->NumLayers(), 2);
    EXPECT_EQ(doc->objects.size(), objects);
    EXPECT_FALSE(doc->IsModified());
  }
}

// Step 9: the GRASP document's ROIs go first, the working resolution becomes the GRASP's finest
// voxel size, and the 4D DWI (registered by its b = 0 volume) lands on the GRASP grid with all its
// b-values; the registered copy of "DWI body ROI" is removed from the GRASP set.
// The body of the neck in millimetres: an ellipse about (72, 50) with half axes of about 54 and 30
// mm whose size and place change along z as a neck's do, the same anatomy in both series, with a
// texture that the registration can follow. (A body alike in every slice leaves the deformable
// registration nothing to tell along z: it then drops every match.)
bool bodyMm(double xm, double ym, double zm) {
  const double a = 54 * (1 - 0.12 * std::cos(zm / 9)), b = 30 * (1 + 0.1 * std::sin(zm / 11));
  const double dx = (xm - 72 - 4 * std::sin(zm / 14)) / a, dy = (ym - 50) / b;
  return dx * dx + dy * dy <= 1;
}
double textureMm(double xm, double ym, double zm) { return 100 * std::sin(xm / 6 + zm / 8) * std::cos(ym / 7.5); }
// What a voxel shows: the mean of a signal over 3 x 3 x 3 points spread across it, as the
// scanner's voxel integrates what it holds.
double voxelOf(const std::function<double(double, double, double)>& signal, int x, int y, int z, const SPC& spc) {
  double sum = 0;
  for (int k = -1; k <= 1; ++k)
    for (int j = -1; j <= 1; ++j)
      for (int i = -1; i <= 1; ++i) sum += signal((x + i / 3.0) * spc.x, (y + j / 3.0) * spc.y, (z + k / 3.0) * spc.z);
  return sum / 27;
}

// Step 7 on a DWI series of b = 0, 200 and 800 on its own grid of 3 x 3 x 4 mm, made from a known
// ADC map over the neck's body, the body shifted between the b-values (the b = 0 series is the
// base): the row's motion correction, on the "DWI body ROI" of step 6, brings every b-value onto the
// base within 1 mm at the corners of the body's box. The motion left in each corrected b-value is
// measured against the same b-value rendered unshifted: the rigid motion (Gauss-Newton on the
// squared difference) that moves the rendering onto the corrected series.
constexpr double kMocoB[3] = {0, 200, 800};
constexpr double kMocoShift[3][3] = {{0, 0, 0}, {1.8, -1.2, 0.9}, {-1.4, 2.1, -1.6}};
double mocoSignal(double xm, double ym, double zm, double b) {
  if (!bodyMm(xm, ym, zm)) return 0;
  const double adc = 0.0011 + 0.0004 * std::sin(xm / 9) * std::cos(ym / 11 + zm / 17);
  return (500 + textureMm(xm, ym, zm)) * std::exp(-b * adc);
}
CVol* mocoDwi() {
  const SPC spc{3, 3, 4};
  CVol* vol = makeVolume(FRM_REAL, 64, DIM3D{48, 34, 16, 3}, [&](int x, int y, int z, int t) {
    const double noise = 2 * std::sin(x * 12.9898 + y * 78.233 + z * 37.719 + t * 4.1);
    return noise + voxelOf([&](double xm, double ym, double zm) {
      return mocoSignal(xm - kMocoShift[t][0], ym - kMocoShift[t][1], zm - kMocoShift[t][2], kMocoB[t]);
    }, x, y, z, spc);
  }, L"/data/dwi.nii");
  for (int t = 0; t < 3; ++t) vol->dyn[t].bValue = kMocoB[t];
  vol->spc = spc;
  setGeometry(vol, kAxial, DPOINT3D{0, 0, 0});
  return vol;
}

// The rigid motion (translation mm, small rotation rad about the centre c) that best moves the
// unshifted rendering of b-value t onto the corrected frame, and its worst displacement at the
// corners of the box lo..hi (mm).
double residualAtCorners(const FRAME* frame, int t, const SPC& spc, const double lo[3], const double hi[3]) {
  const double c[3] = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
  double motion[6] = {0, 0, 0, 0, 0, 0};
  // The rendering moved by the motion m(p) = translation + rotation x (p - c), seen at the voxel
  // (x, y, z) with the whole voxel shifted by e (mm).
  auto rendered = [&](int x, int y, int z, const double e[3]) {
    return voxelOf([&](double xm, double ym, double zm) {
      const double q[3] = {xm + e[0], ym + e[1], zm + e[2]};
      const double r[3] = {q[0] - c[0], q[1] - c[1], q[2] - c[2]};
      const double m[3] = {motion[0] + motion[4] * r[2] - motion[5] * r[1], motion[1] + motion[5] * r[0] - motion[3] * r[2],
                           motion[2] + motion[3] * r[1] - motion[4] * r[0]};
      return mocoSignal(q[0] - m[0], q[1] - m[1], q[2] - m[2], kMocoB[t]);
    }, x, y, z, spc);
  };
  for (int iteration = 0; iteration < 4; ++iteration) {
    double M[6][7] = {};
    for (int z = 1; z < frame->dim.d - 1; ++z)
      for (int y = 1; y < frame->dim.h - 1; y += 2)
        for (int x = 1; x < frame->dim.w - 1; x += 2) {
          const double v = twk::voxelValue(frame, x, y, z, t);
          if (v >= 1e59) continue;
          const double none[3] = {0, 0, 0};
          const double e = v - rendered(x, y, z, none);
          // The rendering's gradient (central differences of a quarter millimetre); moving it by
          // m changes it by -gradient . m, and gradient . (w x r) = w . (r x gradient).
          double gradient[3];
          for (int k = 0; k < 3; ++k) {
            double up[3] = {0, 0, 0}, down[3] = {0, 0, 0};
            up[k] = 0.25, down[k] = -0.25;
            gradient[k] = (rendered(x, y, z, up) - rendered(x, y, z, down)) / 0.5;
          }
          const double r[3] = {x * spc.x - c[0], y * spc.y - c[1], z * spc.z - c[2]};
          const double J[6] = {-gradient[0], -gradient[1], -gradient[2], -(r[1] * gradient[2] - r[2] * gradient[1]),
                               -(r[2] * gradient[0] - r[0] * gradient[2]), -(r[0] * gradient[1] - r[1] * gradient[0])};
          for (int i = 0; i < 6; ++i) {
            M[i][6] += J[i] * e;
            for (int j = 0; j < 6; ++j) M[i][j] += J[i] * J[j];
          }
        }
    // The normal equations by Gauss-Jordan elimination with partial pivoting.
    for (int col = 0; col < 6; ++col) {
      int pivot = col;
      for (int i = col + 1; i < 6; ++i)
        if (std::fabs(M[i][col]) > std::fabs(M[pivot][col])) pivot = i;
      for (int j = 0; j < 7; ++j) std::swap(M[col][j], M[pivot][j]);
      for (int i = 0; i < 6; ++i)
        if (i != col) {
          const double f = M[i][col] / M[col][col];
          for (int j = col; j < 7; ++j) M[i][j] -= f * M[col][j];
        }
    }
    for (int i = 0; i < 6; ++i) motion[i] += M[i][6] / M[i][i];
  }
  double worst = 0;
  for (int k = 0; k < 8; ++k) {
    const double r[3] = {(k & 1 ? hi[0] : lo[0]) - c[0], (k & 2 ? hi[1] : lo[1]) - c[1], (k & 4 ? hi[2] : lo[2]) - c[2]};
    const double m[3] = {motion[0] + motion[4] * r[2] - motion[5] * r[1], motion[1] + motion[5] * r[0] - motion[3] * r[2],
                         motion[2] + motion[3] * r[1] - motion[4] * r[0]};
    worst = std::max(worst, std::hypot(m[0], m[1], m[2]));
  }
  return worst;
}

TEST(DwiMotionCorrection, EveryBValueOntoTheBaseWithinOneMillimetre) {
  app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InitNeckWorkflowDefaults();
  CDrawDoc* doc = docs.open({makeLayer(mocoDwi())}, L"/data/dwi.twk");
  CDrawSet* set = doc->GetActiveSet();
  ASSERT_TRUE(runWithOfferedValues(ui, [&] { return reg::DwiBodyRoi(*set, Documents::viewOf(doc)); }, {}, {{0, IDNO}}))
      << lastMessage(ui);
  ASSERT_TRUE(runWithOfferedValues(ui, [&] {
    return TW_DispatchCommand(twk::optest::rowId("Workflows", "Neck Mutlumodality Project > DWI Motion Correction"),
                              Documents::viewOf(doc));
  })) << lastMessage(ui);
  ASSERT_EQ(layerTitles(set), (std::vector<std::string>{"dwi", "dwi_moco", "DWI body ROI"}));
  const FRAME* corrected = set->GetLayerVol(1)->frame;
  ASSERT_EQ(corrected->dim.t, 3);
  const double lo[3] = {12, 17, 4}, hi[3] = {132, 83, 56};
  for (int t = 0; t < 3; ++t) {
    const double before = residualAtCorners(set->GetLayerVol(0)->frame, t, set->GetLayerVol(0)->spc, lo, hi);
    const double after = residualAtCorners(corrected, t, set->GetLayerVol(1)->spc, lo, hi);
    std::printf("b = %.0f: %.3f mm at the body box corners before, %.3f mm after\n", kMocoB[t], before, after);
    EXPECT_LT(after, 1.0) << "b = " << kMocoB[t];
  }
}

// The DWI is acquired on its own grid of 3 x 3 x 4 mm (the GRASP's is 3 x 2.5 x 4), its body 9 mm to
// the right of the GRASP's, and its "DWI body ROI" is what step 6 makes of it.
TEST(DwiBodyRoiRegister, TheDwiSeriesLandsOnTheGrasp) {
  app();
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InitNeckWorkflowDefaults();
  const SPC graspSpc{3, 2.5, 4};
  CVol* grasp = makeVolume(FRM_INT, 16, DIM3D{48, 40, 12, 1}, [&](int x, int y, int z, int) {
    return voxelOf([](double xm, double ym, double zm) { return bodyMm(xm, ym, zm) ? 600 + 1.5 * textureMm(xm, ym, zm) : 15.0; },
                   x, y, z, graspSpc);
  }, L"/data/grasp.nii");
  grasp->spc = graspSpc;
  setGeometry(grasp, kAxial, DPOINT3D{0, 0, 0});
  CVol* graspRoi = makeVolume(FRM_ROI, 1, DIM3D{48, 40, 12, 1}, [](int x, int y, int, int) { return dwiBody(x, y); },
                              L"/data/grasp_roi.nii");
  graspRoi->spc = grasp->spc;
  setGeometry(graspRoi, kAxial, DPOINT3D{0, 0, 0});
  CDrawDoc* graspDoc = docs.open({makeLayer(grasp), makeLayer(graspRoi)}, L"/data/grasp.twk");
  CDrawVol* usersRoi = graspDoc->GetActiveSet()->GetLayer(1);
  const std::vector<double> usersVoxels = twk::optest::voxels(graspRoi->frame);
  // The signal falls over b = 0, 400, 800 (unregistered Dice about 0.9).
  const SPC dwiSpc{3, 3, 4};
  const double shift = 9;
  CVol* dwi = makeVolume(FRM_REAL, 64, DIM3D{48, 34, 12, 3}, [&](int x, int y, int z, int t) {
    const double noise = 3 * std::sin(x * 12.9898 + y * 78.233 + z * 37.719 + t * 4.1);
    return noise + voxelOf([&](double xm, double ym, double zm) {
      return bodyMm(xm - shift, ym, zm) ? (400 + textureMm(xm - shift, ym, zm)) * std::exp(-0.001 * 400 * t) : 0.0;
    }, x, y, z, dwiSpc);
  }, L"/data/dwi.nii");
  for (int t = 0; t < 3; ++t) dwi->dyn[t].bValue = 400.0 * t;
  dwi->spc = dwiSpc;
  setGeometry(dwi, kAxial, DPOINT3D{0, 0, 0});
  CDrawDoc* dwiDoc = docs.open({makeLayer(dwi)}, L"/data/dwi.twk");
  // Step 6 (EdgeWave's question on the 4D layer: the view's time point only).
  ASSERT_TRUE(runWithOfferedValues(ui, [&] { return reg::DwiBodyRoi(*dwiDoc->GetActiveSet(), Documents::viewOf(dwiDoc)); },
                                   {}, {{0, IDNO}}))
      << lastMessage(ui);
  ASSERT_EQ(layerTitles(dwiDoc->GetActiveSet()), (std::vector<std::string>{"dwi", "DWI body ROI"}));
  // The menu row on the documents as they were saved.
  const int id = twk::optest::rowId("Workflows", "Neck Mutlumodality Project > DWI to GRASP registration");
  ASSERT_NE(id, 0);
  for (CDrawDoc* doc : TW_GetAllDocuments()) doc->SetModifiedFlag(false);
  ASSERT_TRUE(runWithOfferedValues(ui, [&] { return TW_DispatchCommand(id, Documents::viewOf(graspDoc)); }))
      << lastMessage(ui);
  EXPECT_EQ(reg::g_Flexr3dNeckDwiToGrasp.workingResolution, 2.5);
  CDrawSet* graspSet = graspDoc->GetActiveSet();
  // The user's ROI layer is back in its place, the same layer with its voxels (it was held out of
  // the registration only, so as not to mask its source); the registered series follows it.
  ASSERT_EQ(layerTitles(graspSet), (std::vector<std::string>{"grasp", "grasp_roi", "dwi"}));
  EXPECT_EQ(graspSet->GetLayer(1), usersRoi);
  EXPECT_EQ(twk::optest::voxels(graspSet->GetLayerVol(1)->frame), usersVoxels);
  // The series added: the GRASP document's file would change.
  EXPECT_TRUE(graspDoc->IsModified());
  const CVol* registered = graspSet->GetLayerVol(2);
  ASSERT_EQ(registered->frame->dim.t, 3);
  EXPECT_EQ(registered->frame->dim.w, 48);
  EXPECT_EQ(registered->frame->dim.h, 40);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(registered->dyn[t].bValue, 400.0 * t);
  // Every b-value's body lies on the GRASP's body.
  for (int t = 0; t < 3; ++t) {
    const double level = 200 * std::exp(-0.001 * 400 * t);
    int64_t both = 0, ours = 0, theirs = 0;
    for (int z = 1; z < 11; ++z)
      for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 48; ++x) {
          const double v = twk::voxelValue(registered->frame, x, y, z, t);
          const bool a = v > level && v < 1e59, b = bodyMm(x * graspSpc.x, y * graspSpc.y, z * graspSpc.z);
          both += a && b, ours += a, theirs += b;
        }
    const double d = 2.0 * both / double(ours + theirs);
    std::printf("b = %.0f: Dice %.4f\n", 400.0 * t, d);
    EXPECT_GE(d, 0.95) << "time point " << t;
  }
  // Without a GRASP document nothing happens.
  ui.clear();
  docs.close(graspDoc);
  EXPECT_FALSE(reg::DwiBodyRoiRegister());
  EXPECT_TRUE(ui.messages.empty());
}

// The row run when the registration does not take place (its dialog cancelled, or a third document
// open that FLEXR refuses): the GRASP set keeps its ROI layers, the same objects in their places
// between the other layers, its active layer and its voxels, and no document is marked modified.
TEST(DwiBodyRoiRegister, NoRegistrationKeepsTheGraspRois) {
  app();
  const struct {
    const char* name;
    bool thirdDocument;
    std::function<void(twk::ScriptedUi&)> answers;
    const char* message;  // the last message or prompt title
  } cases[] = {
      {"dialog cancelled", false, [](twk::ScriptedUi& ui) { ui.cancelValues(); }, "FLEXR3D Deformable Registration"},
      {"three documents", true, [](twk::ScriptedUi&) {},
       "CDrawSet::FLEXR3D : Exactly two open documents are required"},
  };
  const auto body = [](int x, int y, int z, int) { return x > 2 && x < 13 && y > 2 && y < 11 && z > 0 ? 1.0 : 0.0; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    TW_InitNeckWorkflowDefaults();
    const DIM3D grid{16, 14, 4, 1};
    CDrawDoc* graspDoc = docs.open(
        {makeLayer(makeVolume(FRM_INT, 16, grid, [](int x, int y, int z, int) { return 100 + x + 2 * y + 3 * z; },
                              L"/data/grasp.nii")),
         makeLayer(makeVolume(FRM_ROI, 1, grid, body, L"/data/neck_roi.nii")),
         makeLayer(makeVolume(FRM_INT, 16, grid, [](int x, int, int, int) { return 7 * x; }, L"/data/grasp_t2.nii")),
         makeLayer(makeVolume(FRM_ROI, 1, grid, [](int x, int, int, int) { return x < 5 ? 1.0 : 0.0; },
                              L"/data/tumour.nii"))},
        L"/data/grasp.twk");
    CDrawDoc* dwiDoc = docs.open(
        {makeLayer(makeVolume(FRM_REAL, 64, DIM3D{16, 14, 4, 3}, [](int x, int, int, int t) { return 50.0 * (3 - t) + x; },
                              L"/data/dwi.nii")),
         makeLayer(makeVolume(FRM_ROI, 1, grid, body, L"/data/DWI body ROI"))},
        L"/data/dwi.twk");
    if (c.thirdDocument) {
      CVol* ct = makeVolume(FRM_INT, 16, grid, nullptr, L"/data/ct.nii");
      ct->modality = MODALITY_CT;
      docs.open({makeLayer(ct)}, L"/data/ct.twk");
    }
    CDrawSet* graspSet = graspDoc->GetActiveSet();
    graspSet->SetActive(3);
    std::vector<CDrawVol*> graspLayers, dwiLayers;
    std::vector<std::vector<double>> graspVoxels;
    for (int i = 0; i < graspSet->NumLayers(); ++i) {
      graspLayers.push_back(graspSet->GetLayer(i));
      graspVoxels.push_back(twk::optest::voxels(graspSet->GetLayerVol(i)->frame));
    }
    for (int i = 0; i < dwiDoc->GetActiveSet()->NumLayers(); ++i) dwiLayers.push_back(dwiDoc->GetActiveSet()->GetLayer(i));
    const std::vector<CDrawDoc*> open = TW_GetAllDocuments();
    for (CDrawDoc* doc : open) doc->SetModifiedFlag(false);
    c.answers(ui);
    const int id = twk::optest::rowId("Workflows", "Neck Mutlumodality Project > DWI to GRASP registration");
    ASSERT_NE(id, 0);
    TW_DispatchCommand(id, Documents::viewOf(graspDoc));
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_EQ(lastMessage(ui), c.message);
    EXPECT_EQ(TW_GetAllDocuments(), open);
    ASSERT_EQ(layerTitles(graspSet), (std::vector<std::string>{"grasp", "neck_roi", "grasp_t2", "tumour"}));
    for (int i = 0; i < graspSet->NumLayers(); ++i) {
      EXPECT_EQ(graspSet->GetLayer(i), graspLayers[size_t(i)]) << i;
      EXPECT_EQ(twk::optest::voxels(graspSet->GetLayerVol(i)->frame), graspVoxels[size_t(i)]) << i;
    }
    EXPECT_EQ(graspSet->GetActive(), 3);
    EXPECT_EQ(graspSet->GetLayer(0)->opacity, 100);
    CDrawSet* dwiSet = dwiDoc->GetActiveSet();
    ASSERT_EQ(dwiSet->NumLayers(), int(dwiLayers.size()));
    for (int i = 0; i < dwiSet->NumLayers(); ++i) EXPECT_EQ(dwiSet->GetLayer(i), dwiLayers[size_t(i)]) << i;
    for (CDrawDoc* doc : open) EXPECT_FALSE(doc->IsModified()) << doc->GetTitle().toUtf8();
  }
}

}  // namespace


