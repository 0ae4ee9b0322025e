// The seed, brain-mask and chamber commands: a nibabel-written head phantom in the three major
// orientations (white matter 900, grey 600, CSF 200, noise SD 20, 1 x 1 x 1.5 mm), the same phantom
// under a smooth field of +-25 %, mricron-data's ch2 head against its ch2bet brain, two spheres
// joined by a tube, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "BrainMaskOperations.h"
#include "CommandTable.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "EdgeWaveDialog.h"
#include "ImageOpen.h"
#include "OperationsTestKit.h"
#include "PresetSnapshot.h"
#include "PythonRun.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TestTools.h"
#include "HighObj.h"
#include "Vol.h"
#include "roi/RoiComponents.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

using twk::optest::Documents;

namespace {

bool runPython(const std::string& script) {
  return twk::testing::runPython(twk::testing::testFile("brain_mask_fixture.py"), script);
}

// The head phantom: an ellipsoidal head of CSF (200) around grey matter (600) around white matter
// (900) with two CSF ventricles, noise SD 20, on 1 x 1 x 1.5 mm voxels; stored as head_<plane>.nii
// with the array reoriented by numpy so that its slices are axial, coronal or sagittal, times the
// field when one is asked for; brain_<plane>.nii holds the brain (grey and white matter).
const char* kPhantom = R"(
import sys
import numpy as np
import nibabel as nib
folder, field = sys.argv[1], float(sys.argv[2])
rng = np.random.default_rng(3)
x, y, z = np.mgrid[:84, :100, :60].astype(float)
X, Y, Z = (x - 41.5) * 1.0, (y - 49.5) * 1.0, (z - 29.5) * 1.5
def ell(a, b, c, dx=0.0):
    return ((X - dx) / a) ** 2 + (Y / b) ** 2 + (Z / c) ** 2 <= 1
data = np.zeros(X.shape)
data[ell(38, 46, 40)] = 200
data[ell(35, 43, 37)] = 600
data[ell(31, 39, 33)] = 900
data[ell(4, 12, 6, -7) | ell(4, 12, 6, 7)] = 200
brain = (data >= 600)
data = data * (1 + field * np.sin(np.pi * X / 80.0) * np.cos(np.pi * Y / 100.0))
data = np.where(data > 0, data + rng.normal(0, 20, data.shape), 0).clip(0, None)
# Array axes -> patient axes (x, y, z) and spacings, per slice orientation.
for plane, order in (('axial', (0, 1, 2)), ('coronal', (0, 2, 1)), ('sagittal', (1, 2, 0))):
    spacing = np.array((1.0, 1.0, 1.5))
    affine = np.zeros((4, 4)); affine[3, 3] = 1
    for i, axis in enumerate(order):
        affine[axis, i] = spacing[axis]
    nib.save(nib.Nifti1Image(np.ascontiguousarray(data.transpose(order)).astype(np.int16), affine),
             '%s/head_%s.nii' % (folder, plane))
    nib.save(nib.Nifti1Image(np.ascontiguousarray(brain.transpose(order)).astype(np.uint8), affine),
             '%s/brain_%s.nii' % (folder, plane))
)";

// The phantom's folder for a field, written once per process: the script draws its noise from a
// fixed seed, so every case that asks for the same field reads the same files.
std::string phantomFolder(double field) {
  static std::map<double, std::string> made;
  if (auto it = made.find(field); it != made.end()) return it->second;
  const std::string folder = twk::testing::testFolder("head_phantom_" + std::to_string(field)).string();
  std::ofstream(folder + "/phantom.py") << kPhantom;
  EXPECT_TRUE(runPython("import runpy, sys\nsys.argv = ['phantom.py', '" + folder + "', '" + std::to_string(field) +
                        "']\nrunpy.run_path('" + folder + "/phantom.py', run_name='__main__')\n"));
  return made[field] = folder;
}

// A NIfTI file as a document whose volume has the given modality (NIfTI carries none).
CDrawDoc* openImage(const std::string& path, int modality) {
  CDrawDoc* doc = TW_OpenImageDocument(CString::fromUtf8(path), false, false, modality);
  if (doc && doc->GetActiveSet() && doc->GetActiveSet()->GetLayerVol(0))
    doc->GetActiveSet()->GetLayerVol(0)->SetModality(modality);
  return doc;
}

// The vector ROIs of the document, in drawing order.
std::vector<HIGHOBJ*> vectorRois(CDrawDoc* doc) {
  std::vector<HIGHOBJ*> out;
  for (CDrawObj* obj : doc->objects)
    if (auto* set = dynamic_cast<CDrawSet*>(obj); set && set->IsVectorRoi()) out.push_back(set->vroi);
  return out;
}

double dice(const FRAME* a, const FRAME* b) {
  int64_t na = 0, nb = 0, both = 0;
  for (int z = 0; z < a->dim.d; ++z)
    for (int y = 0; y < a->dim.h; ++y)
      for (int x = 0; x < a->dim.w; ++x) {
        const bool in = twk::voxelValue(a, x, y, z, 0) != 0, ref = twk::voxelValue(b, x, y, z, 0) != 0;
        na += in, nb += ref, both += in && ref;
      }
  return na + nb ? 2.0 * double(both) / double(na + nb) : 0.0;
}

}  // namespace

// In every orientation the seed box lies wholly in white matter (every voxel above 750, 7.5 noise
// SDs from grey matter), also when the volume is called CT; the view shows the box's middle slice
// with film view off, and the box is a vector ROI at the view's time point.
TEST(WhiteMatterSeed, SeedBoxLiesInWhiteMatterInEveryOrientation) {
  const std::string folder = phantomFolder(0.0);
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const struct {
    const char* plane;
    int modality;
    int projection;
  } cases[] = {{"axial", MODALITY_MR, 1}, {"coronal", MODALITY_MR, 2}, {"sagittal", MODALITY_MR, 0},
               {"axial", MODALITY_CT, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plane) + (c.modality == MODALITY_CT ? " CT" : " MR"));
    CDrawDoc* doc = openImage(folder + "/head_" + c.plane + ".nii", c.modality);
    ASSERT_NE(doc, nullptr);
    CDrawSet* set = doc->GetActiveSet();
    CVol* vol = set->GetLayerVol(0);
    ASSERT_EQ(vol->GetModality(), c.modality);
    EXPECT_EQ(vol->GetMajorProjType(), c.projection);
    CDrawView* view = Documents::viewOf(doc);
    set->AddViewProjection(view);
    set->SetFilmView(set->FindViewProjection(view), true);
    ASSERT_TRUE(TW_DispatchCommand(35095, view));
    EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
    const std::vector<HIGHOBJ*> seeds = vectorRois(doc);
    ASSERT_EQ(seeds.size(), 1u);
    const HIGHOBJ* seed = seeds[0];
    EXPECT_EQ(seed->t0, 0);
    EXPECT_EQ(seed->t1, 0);
    int voxels = 0;
    for (int z = int(seed->z0); z < int(seed->z1); ++z)
      for (int y = int(seed->y0); y < int(seed->y1); ++y)
        for (int x = int(seed->x0); x < int(seed->x1); ++x) {
          ASSERT_GT(twk::voxelValue(vol->frame, x, y, z, 0), 750.0) << x << " " << y << " " << z;
          ++voxels;
        }
    EXPECT_GT(voxels, 100);
    const VA_VOLPROJ* shown = set->FindViewProjection(view);
    EXPECT_EQ(shown->slice, int(std::lround((seed->z0 + seed->z1) / 2)));
    EXPECT_EQ(shown->filmView, 0);
    docs.close(doc);
  }
}

// "Brain EdgeWave\N3" on the phantom under a smooth field of +-25 %: on MR the mask matches the
// brain (Dice >= 0.92), "NU corrected" comes first and the source is unmarked; on CT (no N3) only
// the mask is added and the source stays marked.
TEST(BrainEdgeWaveN3, MaskOfTheFieldedPhantomAndItsLayers) {
  const std::string folder = phantomFolder(0.25);
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  std::unique_ptr<CDrawDoc> truth(openImage(folder + "/brain_axial.nii", MODALITY_MR));
  ASSERT_TRUE(truth);
  for (const int modality : {MODALITY_MR, MODALITY_CT}) {
    SCOPED_TRACE(modality);
    CDrawDoc* doc = openImage(folder + "/head_axial.nii", modality);
    ASSERT_NE(doc, nullptr);
    CDrawSet* set = doc->GetActiveSet();
    CVol* source = set->GetLayerVol(0);
    ASSERT_TRUE(TW_DispatchCommand(35092, Documents::viewOf(doc)));
    EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
    const bool mr = modality == MODALITY_MR;
    ASSERT_EQ(set->NumLayers(), mr ? 3 : 2);
    if (mr) {
      EXPECT_EQ(set->GetLayerVol(1)->name, L"NU corrected");
      EXPECT_TRUE(set->GetLayerVol(1)->IsReal());
    }
    EXPECT_EQ(set->IsLayerMarked(source), !mr);
    CVol* mask = set->GetLayerVol(set->NumLayers() - 1);
    EXPECT_EQ(mask->name, L"head_axial_ewmask");
    EXPECT_TRUE(mask->IsROI());
    EXPECT_EQ(set->GetActiveVol(), mask);
    if (mr) {
      EXPECT_GE(dice(mask->frame, truth->GetActiveSet()->GetLayerVol(0)->frame), 0.92);
    }
    docs.close(doc);
  }
}

// A 4D MR volume: the mask is made from the view's time point (time 1 holds the head, time 0 is
// empty, where no seed exists); the volume's own buffer is left as it was, and the corrected
// volume and the mask are single time points.
TEST(BrainEdgeWaveN3, FourDimensionalVolumeIsCutToTheViewsTimePoint) {
  const std::string folder = phantomFolder(0.0);
  ASSERT_TRUE(runPython("import nibabel as nib, numpy as np\n"
                        "img = nib.load('" + folder + "/head_axial.nii')\n"
                        "a = np.asarray(img.dataobj)\n"
                        "nib.save(nib.Nifti1Image(np.stack([np.zeros_like(a), a], axis=3), img.affine), '" +
                        folder + "/head_4d.nii')\n"));
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  std::unique_ptr<CDrawDoc> truth(openImage(folder + "/brain_axial.nii", MODALITY_MR));
  CDrawDoc* doc = openImage(folder + "/head_4d.nii", MODALITY_MR);
  ASSERT_TRUE(doc && truth);
  CDrawSet* set = doc->GetActiveSet();
  CVol* source = set->GetLayerVol(0);
  ASSERT_EQ(source->T(), 2);
  auto checksum = [](const FRAME* f) {
    double sum = 0;
    for (int t = 0; t < f->dim.t; ++t)
      for (int z = 0; z < f->dim.d; ++z)
        for (int y = 0; y < f->dim.h; ++y)
          for (int x = 0; x < f->dim.w; ++x) sum += twk::voxelValue(f, x, y, z, t) * (1 + t);
    return sum;
  };
  const double before = checksum(source->frame);
  CDrawView* view = Documents::viewOf(doc);
  set->AddViewProjection(view);
  ASSERT_TRUE(set->VolChangeSlice(view, 1, 1, 0, 0));
  ASSERT_EQ(view->CurrentTime(), 1);
  ASSERT_TRUE(TW_DispatchCommand(35092, view));
  EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_EQ(set->GetLayerVol(0), source);
  EXPECT_EQ(checksum(source->frame), before);
  EXPECT_EQ(set->GetLayerVol(1)->name, L"NU corrected");
  EXPECT_EQ(set->GetLayerVol(1)->T(), 1);
  CVol* mask = set->GetLayerVol(2);
  ASSERT_TRUE(mask->IsROI());
  // The mask lies at the view's time point of the volume's time points, or is one time point.
  const int t = mask->T() == 2 ? 1 : 0;
  FramePtr atView(VA_VolCropTimepoint(mask->frame, t, false));
  ASSERT_TRUE(atView);
  EXPECT_GE(dice(atView.get(), truth->GetActiveSet()->GetLayerVol(0)->frame), 0.92);
}

// "MR - Brain mask (axial)": the views go to time 0 and the middle slice with film view off, then
// the dialog runs on the relative 0.4 preset; Cancel adds nothing; a CT volume is refused.
TEST(BrainEdgeWaveN3, MrBrainMaskAsksTheDialogAndCancelAddsNothing) {
  const std::string folder = phantomFolder(0.0);
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* ct = openImage(folder + "/head_axial.nii", MODALITY_CT);
  ASSERT_TRUE(TW_DispatchCommand(35084, Documents::viewOf(ct)));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::BRAIN_FDGDCE_MR_BrainMask : MR volume required");
  EXPECT_EQ(ct->GetActiveSet()->NumLayers(), 1);
  docs.close(ct);
  CDrawDoc* doc = openImage(folder + "/head_axial.nii", MODALITY_MR);
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  set->AddViewProjection(view);
  set->FindViewProjection(view)->slice = 3;
  const VA_EW before = g_EdgeWaveRel04;
  ui.cancelValues();
  ASSERT_TRUE(TW_DispatchCommand(35084, view));
  EXPECT_EQ(set->NumLayers(), 1);
  EXPECT_TRUE(set->IsLayerMarked(set->GetLayerVol(0)));
  EXPECT_EQ(set->FindViewProjection(view)->slice, set->GetLayerVol(0)->D() / 2);
  EXPECT_EQ(set->FindViewProjection(view)->filmView, 0);
  EXPECT_DOUBLE_EQ(g_EdgeWaveRel04.siLow, before.siLow);
  EXPECT_FALSE(ui.pendingAnswers());
}

// mricron-data's ch2 head through "Brain EdgeWave\\N3": the brain mask agrees with ch2bet > 0. The
// profile is edited first, as "Brain segmentation profile" would, to a peel of 4 mm: on the
// default 2.9 mm the scalp and neck muscles, which lie within 0.528 to 1.35 of white matter on T1,
// stay joined to the brain through bridges thicker than twice the peel (Dice 0.73).
TEST(BrainEdgeWaveN3, MaskOfTheCh2HeadAgreesWithCh2bet) {
  const char* ch2 = "/usr/share/mricron/templates/ch2.nii.gz";
  const char* bet = "/usr/share/mricron/templates/ch2bet.nii.gz";
  TWK_REQUIRE_TOOL(std::filesystem::exists(ch2) && std::filesystem::exists(bet), "the ch2 templates of mricron-data");
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = openImage(ch2, MODALITY_MR);
  std::unique_ptr<CDrawDoc> truth(openImage(bet, MODALITY_MR));
  ASSERT_TRUE(doc && truth);
  CDrawSet* set = doc->GetActiveSet();
  twk::testing::PresetSnapshot presets;
  presets.keep(g_EdgeWaveBrain);
  g_EdgeWaveBrain.peel = 4.0;
  const bool ran = TW_DispatchCommand(35092, Documents::viewOf(doc));
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_EQ(set->GetLayerVol(1)->name, L"NU corrected");
  const double d = dice(set->GetLayerVol(2)->frame, truth->GetActiveSet()->GetLayerVol(0)->frame);
  std::printf("ch2 brain mask Dice with ch2bet > 0: %.3f\n", d);
  EXPECT_GE(d, 0.9);
}

// The user's way to the ch2 brain mask: Workflows > Brain MR > "Brain segmentation profile" with
// its values as shown and only the peel distance changed, then "Brain EdgeWave\\N3". The profile
// keeps its interval relative to the seed average (the command grows from the seed it finds), so
// every peel gives a mask; the Dice of each with ch2bet > 0 is printed. A profile turned to absolute
// signal takes no voxel of the head: the command says so and adds no layer.
TEST(BrainEdgeWaveN3, TheProfileDialogThenTheRowMaskTheCh2Head) {
  const char* ch2 = "/usr/share/mricron/templates/ch2.nii.gz";
  const char* bet = "/usr/share/mricron/templates/ch2bet.nii.gz";
  TWK_REQUIRE_TOOL(std::filesystem::exists(ch2) && std::filesystem::exists(bet), "the ch2 templates of mricron-data");
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  std::unique_ptr<CDrawDoc> truth(openImage(bet, MODALITY_MR));
  ASSERT_TRUE(truth);
  const VA_EW profile = g_EdgeWaveBrain;
  struct Case {
    double peel;
    double minimumDice;
  };
  for (const Case& c : {Case{2.9, 0.6}, Case{4.0, 0.9}}) {
    SCOPED_TRACE(c.peel);
    CDrawDoc* doc = openImage(ch2, MODALITY_MR);
    ASSERT_TRUE(doc);
    CDrawSet* set = doc->GetActiveSet();
    // The dialog's fields in order: 3D mode, the interval, signal units, texture, distance units,
    // peel; the rest as shown.
    const VA_EW& p = g_EdgeWaveBrain;
    ui.answerValues({double(p.mode3D), p.siLow, p.siHigh, double(p.siUnits), double(p.textureSimilarity),
                     double(p.distanceUnits), c.peel});
    ASSERT_TRUE(TW_DispatchCommand(35093, Documents::viewOf(doc)));  // Brain segmentation profile
    EXPECT_FALSE(ui.pendingAnswers());
    ui.clear();
    EXPECT_EQ(g_EdgeWaveBrain.siUnits, 1) << "relative to the seed average";
    EXPECT_DOUBLE_EQ(g_EdgeWaveBrain.peel, c.peel);
    ASSERT_TRUE(TW_DispatchCommand(35092, Documents::viewOf(doc)));  // Brain EdgeWave\N3
    EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
    ASSERT_EQ(set->NumLayers(), 3);
    const double d = dice(set->GetLayerVol(2)->frame, truth->GetActiveSet()->GetLayerVol(0)->frame);
    std::printf("ch2 brain mask through the profile dialog, peel %.1f mm: Dice with ch2bet > 0 %.3f\n", c.peel, d);
    EXPECT_GE(d, c.minimumDice);
    ui.clear();
    docs.close(doc);
  }

  // Absolute signal units chosen in the profile: no voxel lies in 0.528 to 1.35; said, nothing added.
  CDrawDoc* doc = openImage(ch2, MODALITY_MR);
  ASSERT_TRUE(doc);
  const VA_EW& p = g_EdgeWaveBrain;
  ui.answerValues({double(p.mode3D), p.siLow, p.siHigh, 0.0});
  ASSERT_TRUE(TW_DispatchCommand(35093, Documents::viewOf(doc)));
  EXPECT_EQ(g_EdgeWaveBrain.siUnits, 0);
  ui.clear();
  ASSERT_TRUE(TW_DispatchCommand(35092, Documents::viewOf(doc)));
  g_EdgeWaveBrain = profile;
  EXPECT_EQ(doc->GetActiveSet()->NumLayers(), 1);
  EXPECT_EQ(ui.lastMessage(),
            L"CDrawSet::BrainEdgeWaveExpress : EdgeWave found no brain voxel from the white-matter seed with these "
            L"parameters");
}

namespace {

// Two spheres (radii 12 and 9 mm, centres 32 mm apart) joined by a tube of 3 mm diameter on
// 1 x 1 x 1.5 mm voxels; the spheres' volumes in mm^3.
CVol* twoSpheres(double* bigVolume, double* smallVolume) {
  CVol* vol = twk::testkit::makeVol(FRM_ROI, 60, 34, 26, 1, L"/data/spheres.nii");
  vol->spc = SPC{1.0, 1.0, 1.5};
  *bigVolume = *smallVolume = 0;
  for (int z = 0; z < 26; ++z)
    for (int y = 0; y < 34; ++y)
      for (int x = 0; x < 60; ++x) {
        const double pz = z * 1.5 - 19.5, py = y - 16.5;
        const double big = (x - 14.0) * (x - 14.0) + py * py + pz * pz, small = (x - 46.0) * (x - 46.0) + py * py + pz * pz;
        const bool tube = pz * pz + py * py <= 2.25 && x >= 14 && x <= 46;
        *bigVolume += big <= 144 ? 1.5 : 0;
        *smallVolume += small <= 81 ? 1.5 : 0;
        if (big <= 144 || small <= 81 || tube) twk::setRoiBit(vol->frame, x, y, z, 0, true);
      }
  return vol;
}

double volumeOf(const CVol* roi) {
  int64_t n = 0;
  VA_RoiNumVox(roi->frame, 0, -1, &n);
  return double(n) * roi->VoxSz();
}

}  // namespace

// Width 7 splits the spheres: two layers, largest first, each within 5 % of its sphere; the count
// and width prompts refuse 0 and -1 and ask again; asking for 3 adds the 2 found and says so.
TEST(LargestChambers, TwoSpheresJoinedByATube) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  double big = 0, small = 0;
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(twoSpheres(&big, &small))});
  CDrawSet* set = doc->GetActiveSet();
  ui.answerValues({0}).answerValues({2}).answerValues({-1}).answerValues({7.0});
  ASSERT_TRUE(TW_DispatchCommand(35094, Documents::viewOf(doc)));
  EXPECT_FALSE(ui.pendingAnswers());
  const std::vector<CString> expected = {
      L"Specify Integer", L"CDrawSet::DetectLargestRoiChambers : Number of chambers should be at least 1",
      L"Specify Integer", L"Specify value", L"CDrawSet::DetectLargestRoiChambers : Max hanel width should be positive",
      L"Specify value"};
  EXPECT_EQ(ui.messages, expected);
  ASSERT_EQ(ui.prompts.size(), 4u);
  const CString labels[4] = {L"Number of chambers", L"Number of chambers", L"Max hanel width", L"Max hanel width"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ui.prompts[size_t(i)].at(0).label, labels[i]) << i;
  EXPECT_EQ(ui.prompts[0].at(0).number, 1.0);
  EXPECT_EQ(ui.prompts[2].at(0).number, 7.0);
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_EQ(set->GetLayerVol(1)->name, L"largest chamber _0");
  EXPECT_EQ(set->GetLayerVol(2)->name, L"largest chamber _1");
  EXPECT_NEAR(volumeOf(set->GetLayerVol(1)), big, 0.05 * big);
  EXPECT_NEAR(volumeOf(set->GetLayerVol(2)), small, 0.05 * small);
  // Three asked for: the two that exist, and a message; never an empty layer.
  set->SetLayerMarked(set->GetLayerVol(1), false);
  set->SetLayerMarked(set->GetLayerVol(2), false);
  set->SetActive(0);
  ui.clear();
  ui.answerValues({3}).answerValues({7.0});
  ASSERT_TRUE(twk::brain::DetectLargestRoiChambers(set));
  ASSERT_EQ(set->NumLayers(), 5);
  EXPECT_EQ(set->GetLayerVol(4)->name, L"largest chamber _1");
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::DetectLargestRoiChambers : Only 2 of 3 chambers are found");
}
