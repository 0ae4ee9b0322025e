// The batches over open documents (register all onto the one target, by DICOM geometry or FLEXR)
// and the folder motion correction, on small volumes built in code, headless with a scripted UI.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BatchTestKit.h"
#include "DocumentRegistration.h"
#include "FlexrPresets.h"
#include "ImageOpen.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"
#include "TwkMem.h"

namespace {

using twk::optest::Documents;
using twk::optest::makeVolume;
using twk::testkit::makeLayer;
using namespace twk::batchtest;

constexpr double kPi = 3.14159265358979323846;

std::string lastMessage(const twk::ScriptedUi& ui) { return ui.messages.empty() ? std::string() : ui.lastMessage().toUtf8(); }

double texture(double x, double y, double z) {
  return 100 + 40 * std::sin(0.45 * x) * std::cos(0.3 * y) + 25 * std::cos(0.5 * z + 0.2 * x) + 3 * x - 2 * y + z;
}

CVol* volume(DIM3D dims, const wchar_t* name, FRMTYPE type = FRM_REAL) {
  return makeVolume(type, type == FRM_ROI ? 0 : 64, dims, [](int x, int y, int z, int) { return texture(x, y, z); }, name);
}

CVol* roi(DIM3D dims, const wchar_t* name) {
  return makeVolume(FRM_ROI, 0, dims, [&](int x, int y, int z, int) {
    return x > 2 && x < dims.w - 3 && y > 2 && y < dims.h - 3 && z > 1 && z < dims.d - 2;
  }, name);
}

// A rotation of angle degrees about axis 0, 1 or 2.
void rotation(int axis, double degrees, double r[3][3]) {
  const double c = std::cos(degrees * kPi / 180), s = std::sin(degrees * kPi / 180);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = i == j;
  const int a = (axis + 1) % 3, b = (axis + 2) % 3;
  r[a][a] = c, r[a][b] = -s, r[b][a] = s, r[b][b] = c;
}

// Patient geometry: spacing, the grid's axes rotated about one axis, slices along the normal from origin.
void placeGrid(CVol* vol, SPC spc, int axis, double degrees, DPOINT3D origin) {
  double r[3][3];
  rotation(axis, degrees, r);
  vol->spc = spc;
  const double orient[6] = {r[0][0], r[1][0], r[2][0], r[0][1], r[1][1], r[2][1]};
  ASSERT_TRUE(vol->SetOrientation(orient));
  vol->imgPos = static_cast<DPOINT3D*>(pf_malloc(int64_t(vol->D()) * int64_t(sizeof(DPOINT3D))));
  for (int z = 0; z < vol->D(); ++z)
    vol->imgPos[z] = DPOINT3D{origin.x + z * spc.z * r[0][2], origin.y + z * spc.z * r[1][2], origin.z + z * spc.z * r[2][2]};
}

// The volume on an upright grid of 1 mm voxels at the origin.
CVol* upright(CVol* vol) {
  placeGrid(vol, SPC{1, 1, 1}, 0, 0, DPOINT3D{0, 0, 0});
  return vol;
}

std::vector<double> geometry(const CVol* vol) {
  std::vector<double> g = {double(vol->W()), double(vol->H()), double(vol->D()), vol->spc.x, vol->spc.y, vol->spc.z};
  for (double o : vol->orient) g.push_back(o);
  g.push_back(vol->imgPos[0].x), g.push_back(vol->imgPos[0].y), g.push_back(vol->imgPos[0].z);
  const DPOINT3D last = vol->imgPos[vol->D() - 1];
  g.push_back(last.x), g.push_back(last.y), g.push_back(last.z);
  return g;
}

// The source resliced onto the target's grid by scipy (order 1, 0 outside), with the transform
// built from the two volumes' orientation and positions in Python; voxels whose sample point lies
// on the source grid's outer half voxel are given as NaN (the edge convention is not compared).
std::vector<double> scipyReslice(const CVol* source, const CVol* target) {
  std::vector<double> input = geometry(source);
  const std::vector<double> g = geometry(target);
  input.insert(input.end(), g.begin(), g.end());
  for (int x = 0; x < source->W(); ++x)
    for (int y = 0; y < source->H(); ++y)
      for (int z = 0; z < source->D(); ++z) input.push_back(twk::voxelValue(source->frame, x, y, z, 0));
  const std::string body = R"(
from scipy import ndimage
def affine(g):
    w, h, d = int(g[0]), int(g[1]), int(g[2])
    row, col = np.array(g[6:9]), np.array(g[9:12])
    first, last = np.array(g[12:15]), np.array(g[15:18])
    step = (last - first) / (d - 1)
    A = np.eye(4)
    A[:3, 0] = row * g[3]
    A[:3, 1] = col * g[4]
    A[:3, 2] = step
    A[:3, 3] = first
    return A, (w, h, d)
As, sdim = affine(values[0:18])
At, tdim = affine(values[18:36])
src = np.array(values[36:]).reshape(sdim)
M = np.linalg.inv(As) @ At
out = ndimage.affine_transform(src, M[:3, :3], offset=M[:3, 3], output_shape=tdim, order=1, mode='constant', cval=0.0)
idx = np.indices(tdim).reshape(3, -1)
p = M[:3, :3] @ idx + M[:3, 3:4]
inside = np.all((p >= 1e-6) & (p <= (np.array(sdim)[:, None] - 1 - 1e-6)), axis=0)
flat = out.reshape(-1)
flat[~inside] = np.nan
print(','.join(repr(float(v)) for v in out.transpose(2, 1, 0).reshape(-1)))
)";
  return python(body, input);
}

// The open documents for the validation cases: each a list of layers (a kind per layer).
enum Kind { Real3D, Roi3D, Real4D };

CDrawDoc* openKinds(Documents& docs, const std::vector<Kind>& kinds, const wchar_t* path) {
  std::vector<CDrawVol*> layers;
  for (Kind k : kinds) {
    const DIM3D dims{12, 10, 6, k == Real4D ? 3 : 1};
    layers.push_back(makeLayer(k == Roi3D ? roi(dims, L"/data/roi.nii") : volume(dims, L"/data/vol.nii")));
  }
  return docs.open(layers, path);
}

// Fewer than two documents, a 4D document, an ROI-only document, too many layers, a second layer
// that is not an ROI, two or no target, a document without a set: each gives its text under the
// batch's name, and no document is closed or changed.
TEST(RegisterAllDocuments, ValidationGivesItsTextsAndChangesNothing) {
  struct Case {
    const char* what;
    std::vector<std::vector<Kind>> documents;  // an empty list: a document without a set
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one document", {{Real3D, Roi3D}}, "At least two opened documents are required"},
      {"4D source", {{Real3D, Roi3D}, {Real4D}}, "3D base volume is required"},
      {"ROI only", {{Real3D, Roi3D}, {Roi3D}}, "Integer or Real volume is required"},
      {"three layers", {{Real3D, Roi3D}, {Real3D, Roi3D, Roi3D}}, "One or two layer entity is expected"},
      {"second layer not an ROI", {{Real3D, Roi3D}, {Real3D, Real3D}}, "3D ROI is required"},
      {"two targets", {{Real3D, Roi3D}, {Real3D, Roi3D}}, "Exactly one document is expected with two layers"},
      {"no target", {{Real3D}, {Real3D}}, "Exactly one document is expected with two layers"},
      {"no set", {{Real3D, Roi3D}, {}}, "Document has no active layer set : empty.twk"},
  };
  for (bool flexr : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (flexr ? " (FLEXR)" : " (DICOM)"));
      twk::ScriptedUi ui;
      twk::ScopedUi installed(ui);
      Documents docs;
      int n = 0;
      for (const auto& kinds : c.documents) {
        if (kinds.empty()) {
          auto* empty = new CDrawDoc;
          empty->SetPathName(L"/data/empty.twk");
          docs.addView(empty);
        } else {
          openKinds(docs, kinds, n == 0 ? L"/data/first.twk" : L"/data/other.twk");
        }
        ++n;
      }
      const bool ok = flexr ? twk::batch::TW_RegisterAllOpenedDocuments()
                            : twk::batch::TW_RegisterAllOpenedDocumentsWithDICOMtags();
      EXPECT_FALSE(ok);
      const std::string prefix = flexr ? "TW_RegisterAllOpenedDocuments : " : "TW_RegisterAllOpenedDocumentsWithDICOMtags : ";
      EXPECT_EQ(lastMessage(ui), prefix + c.message);
      EXPECT_EQ(Documents::openCount(), int(c.documents.size()));
      EXPECT_EQ(ui.prompts.size(), 0u);  // refused before the FLEXR dialog
    }
  }
}

// Three volumes of one phantom on grids turned 10 degrees about x, y and z: the two sources land
// in the target document as layers equal to scipy's affine_transform by the geometry's matrix
// (order 1, 0 outside) within 1e-6; their documents close and the ROI ends last.
TEST(RegisterAllDocuments, DicomGeometryLayersMatchScipyAndTheRoiEndsLast) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const DIM3D td{22, 20, 12, 1};
  CVol* target = volume(td, L"/data/target.nii");
  placeGrid(target, SPC{1.5, 1.5, 2.0}, 0, 10, DPOINT3D{-16, -15, -12});
  CVol* body = roi(td, L"/data/body.nii");
  placeGrid(body, SPC{1.5, 1.5, 2.0}, 0, 10, DPOINT3D{-16, -15, -12});
  CDrawDoc* targetDoc = docs.open({makeLayer(target), makeLayer(body)}, L"/data/target.twk");
  CVol* sourceA = makeVolume(FRM_REAL, 64, DIM3D{20, 22, 14, 1},
                             [](int x, int y, int z, int) { return texture(0.9 * x + 1, 1.1 * y, z); }, L"/data/alpha.nii");
  placeGrid(sourceA, SPC{1.6, 1.4, 1.8}, 1, 10, DPOINT3D{-15, -16, -13});
  CVol* sourceB = makeVolume(FRM_REAL, 64, DIM3D{24, 18, 12, 1},
                             [](int x, int y, int z, int) { return texture(x, 0.8 * y + 2, 1.2 * z); }, L"/data/beta.nii");
  placeGrid(sourceB, SPC{1.4, 1.7, 2.1}, 2, -10, DPOINT3D{-17, -14, -11});
  const std::vector<double> expectA = scipyReslice(sourceA, target);
  const std::vector<double> expectB = scipyReslice(sourceB, target);
  docs.open({makeLayer(sourceA)}, L"/data/alpha.twk")->SetModifiedFlag(false);
  CDrawDoc* docB = docs.open({makeLayer(sourceB)}, L"/data/beta.twk");
  docB->SetModifiedFlag(false);
  docB->GetActiveSet()->GetLayer(0)->filter.level = 321;

  ASSERT_TRUE(twk::batch::TW_RegisterAllOpenedDocumentsWithDICOMtags()) << lastMessage(ui);
  EXPECT_EQ(Documents::openCount(), 1);
  CDrawSet* set = targetDoc->GetActiveSet();
  ASSERT_EQ(set->NumLayers(), 4);
  EXPECT_EQ(set->GetLayerVol(0), target);
  EXPECT_EQ(set->GetLayerVol(3), body);
  CVol* gotB = set->GetLayerVol(1);  // the last registered layer took the ROI's place
  CVol* gotA = set->GetLayerVol(2);
  EXPECT_EQ(gotA->name, L"alpha");  // layers are named by the source's title
  EXPECT_EQ(gotB->name, L"beta");
  EXPECT_EQ(set->GetLayer(1)->filter.level, 321);
  for (auto [got, expect] : {std::pair{gotA, &expectA}, std::pair{gotB, &expectB}}) {
    SCOPED_TRACE(got->name.toUtf8());
    ASSERT_EQ(expect->size(), size_t(td.w) * td.h * td.d);
    int compared = 0, worst = 0;
    double maxError = 0;
    size_t i = 0;
    for (int z = 0; z < td.d; ++z)
      for (int y = 0; y < td.h; ++y)
        for (int x = 0; x < td.w; ++x, ++i) {
          const double e = (*expect)[i];
          if (std::isnan(e)) continue;
          const double err = std::fabs(twk::voxelValue(got->frame, x, y, z, 0) - e);
          if (err > maxError) maxError = err, worst = int(i);
          ++compared;
        }
    EXPECT_GT(compared, td.w * td.h * td.d / 3);
    EXPECT_LE(maxError, 1e-6) << "at " << worst;
  }
}

// A texture of blobs (peak about 1000) sampled at (x - sx, y - sy, z).
double blobs(double x, double y, double z) {
  static const double b[][5] = {{10, 12, 8, 4.0, 900}, {22, 9, 11, 3.0, 700}, {16, 22, 6, 5.0, 800},
                                {26, 24, 12, 3.5, 600}, {8, 26, 10, 3.0, 650}, {18, 15, 14, 2.5, 500}};
  double v = 50;
  for (const auto& k : b) {
    const double dx = x - k[0], dy = y - k[1], dz = (z - k[2]) * 1.5;
    v += k[4] * std::exp(-(dx * dx + dy * dy + dz * dz) / (2 * k[3] * k[3]));
  }
  return v;
}

CVol* shifted(double sx, double sy, const wchar_t* name) {
  CVol* v = makeVolume(FRM_REAL, 64, DIM3D{32, 32, 18, 1}, [=](int x, int y, int z, int) { return blobs(x - sx, y - sy, z); }, name);
  v->spc = SPC{2, 2, 2};
  return v;
}

double meanDifference(const FRAME* a, const FRAME* b) {
  double sum = 0;
  int n = 0;
  for (int z = 2; z < a->dim.d - 2; ++z)
    for (int y = 6; y < a->dim.h - 6; ++y)
      for (int x = 6; x < a->dim.w - 6; ++x, ++n) sum += std::fabs(twk::voxelValue(a, x, y, z, 0) - twk::voxelValue(b, x, y, z, 0));
  return sum / n;
}

// Two moved copies registered by FLEXR (the dialog accepted as stored) come onto the target.
TEST(RegisterAllDocuments, FlexrBringsMovedCopiesOntoTheTarget) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  TW_InitFlexrDefaults();
  twk::testing::PresetSnapshot presets;
  presets.keep(g_Flexr3dAllDocuments);
  g_Flexr3dAllDocuments.maxDisplacement = 10;
  g_Flexr3dAllDocuments.regularGrid = 8;
  g_Flexr3dAllDocuments.flowFieldSmoothness = 6;
  CVol* target = shifted(0, 0, L"/data/target.nii");
  CVol* body = makeVolume(FRM_ROI, 0, DIM3D{32, 32, 18, 1},
                          [](int x, int y, int z, int) { return x >= 4 && x < 28 && y >= 4 && y < 28 && z >= 2 && z < 16; },
                          L"/data/body.nii");
  body->spc = SPC{2, 2, 2};
  CDrawDoc* targetDoc = docs.open({makeLayer(target), makeLayer(body)}, L"/data/target.twk");
  const std::unique_ptr<CVol> movedA(shifted(2, -1, L"/data/a.nii")), movedB(shifted(-1, 2, L"/data/b.nii"));
  docs.open({makeLayer(shifted(2, -1, L"/data/a.nii"))}, L"/data/a.twk")->SetModifiedFlag(false);
  docs.open({makeLayer(shifted(-1, 2, L"/data/b.nii"))}, L"/data/b.twk")->SetModifiedFlag(false);
  ui.answerValues({});
  const bool ok = twk::batch::TW_RegisterAllOpenedDocuments();
  ASSERT_TRUE(ok) << lastMessage(ui);
  EXPECT_EQ(ui.prompts.size(), 1u);  // the dialog once
  EXPECT_EQ(Documents::openCount(), 1);
  const CDrawSet* set = targetDoc->GetActiveSet();
  ASSERT_EQ(set->NumLayers(), 4);
  EXPECT_EQ(set->GetLayerVol(3), body);
  EXPECT_EQ(set->GetLayerVol(2)->name, L"a");
  EXPECT_EQ(set->GetLayerVol(1)->name, L"b");
  for (auto [layer, moved] : {std::pair{2, movedA.get()}, std::pair{1, movedB.get()}}) {
    const double before = meanDifference(target->frame, moved->frame);
    const double after = meanDifference(target->frame, set->GetLayerVol(layer)->frame);
    EXPECT_LT(after, 0.1 * before) << before << " -> " << after;
  }
}

// A source whose save question is cancelled stays open (its layer is in the target); the batch goes on.
TEST(RegisterAllDocuments, CancelledSaveQuestionKeepsThatDocumentOpen) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const DIM3D dims{12, 10, 6, 1};
  CDrawDoc* targetDoc = docs.open(
      {makeLayer(upright(volume(dims, L"/data/t.nii"))), makeLayer(upright(roi(dims, L"/data/r.nii")))}, L"/data/t.twk");
  CDrawDoc* kept = docs.open({makeLayer(upright(volume(dims, L"/data/a.nii")))}, L"/data/a.twk");
  kept->SetModifiedFlag();
  docs.open({makeLayer(upright(volume(dims, L"/data/b.nii")))}, L"/data/b.twk")->SetModifiedFlag(false);
  ui.answerMessage(IDCANCEL);
  ASSERT_TRUE(twk::batch::TW_RegisterAllOpenedDocumentsWithDICOMtags()) << lastMessage(ui);
  EXPECT_FALSE(ui.pendingAnswers());
  const std::vector<CDrawDoc*> open = Documents::openedAfter(0);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0], targetDoc);
  EXPECT_EQ(open[1], kept);
  EXPECT_EQ(targetDoc->GetActiveSet()->NumLayers(), 4);
  EXPECT_EQ(targetDoc->GetActiveSet()->GetLayerVol(3)->name, L"/data/r.nii");
}

}  // namespace
