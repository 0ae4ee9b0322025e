// The MR and PET co-registration of Brain FDG-DCE on a known pair: a 6-frame real PET (3 mm voxels)
// and a 16-bit MR (2 mm voxels, a smaller field of view) of one head, the MR moved by 4 degrees about
// z and 4 mm. Both results must lie on one 2 mm grid cropped to the MR's defined box and carry no
// void value (16777215) in the integer MR; registered with the MR's brain ROI as the target ROI the
// box is the MR's true field of view and the three hot spheres lie where the PET has them (within
// 1 mm). numpy checks the saved voxels. Then the signal mode and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "AutofocusPresets.h"
#include "BrainFdgRegistration.h"
#include "CommandTable.h"
#include "DocTestKit.h"
#include "EscAfter.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "Vol.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using twk::optest::Documents;

namespace {

constexpr double kSpheres[3][3] = {{12.0, 14.0, 6.0}, {-14.0, -8.0, 4.0}, {4.0, -16.0, -6.0}};
constexpr double kAngle = 4.0;                    // degrees about z
constexpr double kShift[3] = {2.8, -2.0, 2.0};    // mm (|t| = 4.0 mm)

// The head at world point q (mm): brain ellipsoid, three spheres of 7 mm.
int tissue(const double q[3]) {
  for (const auto& s : kSpheres)
    if (std::hypot(q[0] - s[0], q[1] - s[1], q[2] - s[2]) <= 7.0) return 2;
  const double e = std::pow(q[0] / 30, 2) + std::pow(q[1] / 34, 2) + std::pow(q[2] / 20, 2);
  return e <= 1 ? 1 : 0;
}

uint32_t hashOf(int x, int y, int z, int t) {
  return (uint32_t(x) * 73856093u) ^ (uint32_t(y) * 19349663u) ^ (uint32_t(z) * 83492791u) ^ (uint32_t(t) * 2654435761u);
}

// Identity orientation, slice positions of a grid centred on the world origin.
void placeCentred(CVol* vol, double spacing) {
  vol->spc = SPC{spacing, spacing, spacing};
  vol->imgPos = static_cast<DPOINT3D*>(pf_calloc(int64_t(vol->D()) * int64_t(sizeof(DPOINT3D))));
  for (int z = 0; z < vol->D(); ++z)
    vol->imgPos[z] = DPOINT3D{-(vol->W() - 1) / 2.0 * spacing, -(vol->H() - 1) / 2.0 * spacing,
                              (z - (vol->D() - 1) / 2.0) * spacing};
}

void worldOf(const CVol* vol, int x, int y, int z, double p[3]) {
  p[0] = vol->imgPos[0].x + x * vol->spc.x;
  p[1] = vol->imgPos[0].y + y * vol->spc.y;
  p[2] = vol->imgPos[z].z;
}

// The PET: 6 real frames of 32 x 32 x 24 voxels of 3 mm, uptake growing by 5 % a frame.
CVol* petPhantom() {
  CVol* vol = twk::testkit::makeVol(FRM_REAL, 32, 32, 24, 6, L"/data/pet.nii", MODALITY_PET, 64);
  placeCentred(vol, 3.0);
  for (int t = 0; t < 6; ++t)
    for (int z = 0; z < 24; ++z)
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
          double p[3];
          worldOf(vol, x, y, z, p);
          const int k = tissue(p);
          const double level = k == 2 ? 3000 : k == 1 ? 1000 : 5;
          twk::setVoxelValue(vol->frame, x, y, z, t, level * (1.0 + 0.05 * t) + double(hashOf(x, y, z, t) % 21u) - 10.0);
        }
  return vol;
}

// The MR: 40 x 40 x 30 voxels of 2 mm, 16-bit, the head rotated by kAngle about z and moved by
// kShift; 50 wherever the MR sees air, so that its field of view shows in the results.
CVol* mrPhantom() {
  CVol* vol = twk::testkit::makeVol(FRM_INT, 40, 40, 30, 1, L"/data/mr.nii", MODALITY_MR, 16);
  placeCentred(vol, 2.0);
  const double a = kAngle * M_PI / 180, c = std::cos(a), s = std::sin(a);
  for (int z = 0; z < 30; ++z)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        double p[3];
        worldOf(vol, x, y, z, p);
        const double d[3] = {p[0] - kShift[0], p[1] - kShift[1], p[2] - kShift[2]};
        const double q[3] = {c * d[0] + s * d[1], -s * d[0] + c * d[1], d[2]};  // R^T (p - t)
        const int k = tissue(q);
        const double level = k == 2 ? 1200 : k == 1 ? 600 : 50;
        twk::setVoxelValue(vol->frame, x, y, z, 0, level + double(hashOf(x, y, z, 0) % 11u) - 5.0);
      }
  return vol;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Writes time point t of a volume as float64 (x fastest).
void writeRaw(const CVol* vol, int t, const std::string& path) {
  std::vector<double> v;
  v.reserve(size_t(vol->W()) * size_t(vol->H()) * size_t(vol->D()));
  for (int z = 0; z < vol->D(); ++z)
    for (int y = 0; y < vol->H(); ++y)
      for (int x = 0; x < vol->W(); ++x) v.push_back(twk::voxelValue(vol->frame, x, y, z, t));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 8));
}

// numpy's verdict on the two results: same grid; MR defined (not 0) up to every face of the box and
// no 16777215 in it; the box is the MR field of view under the true motion, laid on the 2 mm grid
// (within a voxel); each sphere's centroid in both results within 1 mm of the truth.
// mode 0: no box checks; 1: the MR defined up to every face of the box; 2: and the box is the true
// one. Spheres are checked when sphereTolerance (mm) is above 0.
std::string numpyCheck(const CVol* mr, const CVol* pet, int mode, double sphereTolerance) {
  const std::string folder = twk::testing::testFolder("fdg_registration").string();
  writeRaw(mr, 0, folder + "/mr.raw");
  writeRaw(pet, 3, folder + "/pet.raw");
  std::ofstream(folder + "/check.py") << R"(import numpy as np, sys
f = sys.argv[1]
w, h, d = (int(v) for v in sys.argv[2:5])
origin = np.array([float(v) for v in sys.argv[5:8]])
spc = float(sys.argv[8])
mr = np.fromfile(f + '/mr.raw').reshape(d, h, w)
pet = np.fromfile(f + '/pet.raw').reshape(d, h, w)
bad = []
if (mr == 16777215).any() or (pet == 16777215).any() or (pet >= 1e59).any(): bad.append('void left')
m = mr != 0
for axis in range(3 if int(sys.argv[9]) else 0):
    other = tuple(a for a in range(3) if a != axis)
    s = m.any(axis=other)
    if not (s[0] and s[-1]): bad.append('box not tight on axis %d' % axis)
# The true box: grid points (origin + i spc, on the PET's 2 mm grid from -46.5/-34.5) inside the MR.
a = np.radians(4.0); c, s_ = np.cos(a), np.sin(a); t = np.array([2.8, -2.0, 2.0])
gx = -46.5 + 2 * np.arange(48); gy = -46.5 + 2 * np.arange(48); gz = -34.5 + 2 * np.arange(36)
Z, Y, X = np.meshgrid(gz, gy, gx, indexing='ij')
# The MR shows the head's point w at R w + t.
px, py, pz = c * X - s_ * Y + t[0], s_ * X + c * Y + t[1], Z + t[2]
ix, iy, iz = (px + 39) / 2, (py + 39) / 2, (pz + 29) / 2
inside = (ix >= 0) & (ix <= 39) & (iy >= 0) & (iy <= 39) & (iz >= 0) & (iz <= 29)
zz, yy, xx = np.nonzero(inside)
lo = np.array([gx[xx.min()], gy[yy.min()], gz[zz.min()]]); hi = np.array([gx[xx.max()], gy[yy.max()], gz[zz.max()]])
top = origin + spc * np.array([w - 1, h - 1, d - 1])
if int(sys.argv[9]) == 2 and (np.abs(lo - origin).max() > 2.01 or np.abs(hi - top).max() > 2.01): bad.append('box %s..%s, truth %s..%s' % (origin, top, lo, hi))
Zr, Yr, Xr = np.meshgrid(origin[2] + spc * np.arange(d), origin[1] + spc * np.arange(h), origin[0] + spc * np.arange(w), indexing='ij')
tolerance = float(sys.argv[10])
for sphere in [(12.0, 14.0, 6.0), (-14.0, -8.0, 4.0), (4.0, -16.0, -6.0)] if tolerance > 0 else []:
    near = np.sqrt((Xr - sphere[0])**2 + (Yr - sphere[1])**2 + (Zr - sphere[2])**2) <= 11
    for name, img, level in (('mr', mr, 900), ('pet', pet, 2300)):
        sel = near & (img > level)
        if sel.sum() < 10: bad.append('%s sphere %s not found' % (name, sphere)); continue
        cen = np.array([Xr[sel].mean(), Yr[sel].mean(), Zr[sel].mean()])
        err = np.linalg.norm(cen - np.array(sphere))
        if err > tolerance: bad.append('%s sphere %s off by %.2f mm' % (name, sphere, err))
print('OK' if not bad else '; '.join(bad))
)";
  std::ostringstream cmd;
  cmd << "/usr/bin/python3 " << folder << "/check.py " << folder << ' ' << mr->W() << ' ' << mr->H() << ' ' << mr->D()
      << ' ' << mr->imgPos[0].x << ' ' << mr->imgPos[0].y << ' ' << mr->imgPos[0].z << ' ' << mr->spc.x << ' ' << mode << ' ' << sphereTolerance;
  std::string out = run(cmd.str());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A document as opened from its file: unmodified, so that closing it asks nothing.
CDrawDoc* openSaved(Documents& docs, const std::vector<CDrawVol*>& layers, const wchar_t* path) {
  CDrawDoc* doc = docs.open(layers, path);
  doc->SetModifiedFlag(false);
  return doc;
}

std::vector<CDrawDoc*> openDocs() { return TW_GetAllDocuments(); }

}  // namespace

// The target-ROI variant without an ROI (the dialog title empty): the rotation dialog and the
// AutoFocus dialog keep their values; "mr_registered" and "pet_registered" replace the sources, on
// one grid cropped to the MR's defined voxels. (Over the whole MR, air and the PET's noisy
// background included, the measure settles some degrees off: the accuracy is checked with an ROI.)
TEST(BrainFdgRegistration, KnownPairOnTheCommonCroppedGrid) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InitAutofocus3DDefaults();
  openSaved(docs, {twk::testkit::makeLayer(mrPhantom())}, L"/data/mr.twk");
  openSaved(docs, {twk::testkit::makeLayer(petPhantom())}, L"/data/pet.twk");
  ui.answerValues({}).answerValues({});
  ASSERT_TRUE(TW_BRAIN_FDGDCE_RegisterMRandPET4D()) << ui.lastMessage().toUtf8();
  const std::vector<CDrawDoc*> now = openDocs();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0]->GetPathName(), L"/data/mr_registered.twk");
  EXPECT_EQ(now[1]->GetPathName(), L"/data/pet_registered.twk");
  const CVol* mr = now[0]->GetActiveSet()->GetLayerVol(0);
  const CVol* pet = now[1]->GetActiveSet()->GetLayerVol(0);
  ASSERT_TRUE(mr && pet && mr->imgPos && pet->imgPos);
  EXPECT_EQ(mr->frame->type, FRM_INT);
  EXPECT_EQ(mr->frame->bpv, 16);
  EXPECT_EQ(pet->frame->type, FRM_REAL);
  EXPECT_EQ(pet->T(), 6);
  EXPECT_EQ(mr->W(), pet->W());
  EXPECT_EQ(mr->H(), pet->H());
  EXPECT_EQ(mr->D(), pet->D());
  for (double s : {mr->spc.x, mr->spc.y, mr->spc.z, pet->spc.x, pet->spc.y, pet->spc.z}) EXPECT_DOUBLE_EQ(s, 2.0);
  EXPECT_DOUBLE_EQ(mr->imgPos[0].x, pet->imgPos[0].x);
  EXPECT_DOUBLE_EQ(mr->imgPos[0].z, pet->imgPos[0].z);
  EXPECT_EQ(numpyCheck(mr, pet, 1, 0.0), "OK");
}

// With an ROI active in the MR set the registration is constrained to it (announced), and the ROI
// follows the MR into "mr_registered" under its own name, on the same grid.
TEST(BrainFdgRegistration, TargetRoiIsAnnouncedAndCarriedAlong) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InitAutofocus3DDefaults();
  CVol* mrVol = mrPhantom();
  CVol* roi = twk::testkit::makeVol(FRM_ROI, mrVol->W(), mrVol->H(), mrVol->D(), 1, L"/data/brain.roi", MODALITY_MR);
  placeCentred(roi, 2.0);
  for (int z = 0; z < roi->D(); ++z)
    for (int y = 0; y < roi->H(); ++y)
      for (int x = 0; x < roi->W(); ++x)
        if (twk::voxelValue(mrVol->frame, x, y, z, 0) > 300) twk::setRoiBit(roi->frame, x, y, z, 0, true);
  CDrawDoc* mrDoc = openSaved(docs, {twk::testkit::makeLayer(mrVol), twk::testkit::makeLayer(roi)}, L"/data/mr.twk");
  mrDoc->GetActiveSet()->SetActive(1);
  openSaved(docs, {twk::testkit::makeLayer(petPhantom())}, L"/data/pet.twk");
  ui.answerValues({}).answerValues({});
  ASSERT_TRUE(TW_BRAIN_FDGDCE_RegisterMRandPET4D()) << ui.lastMessage().toUtf8();
  ASSERT_FALSE(ui.messages.empty());
  EXPECT_EQ(ui.messages.front(), L"Layer brain will be used as a 'Target ROI' to constrain registration.");
  const std::vector<CDrawDoc*> now = openDocs();
  ASSERT_EQ(now.size(), 2u);
  CDrawSet* set = now[0]->GetActiveSet();
  ASSERT_EQ(set->NumLayers(), 2);
  const CVol* mr = set->GetLayerVol(0);
  const CVol* carried = set->GetLayerVol(1);
  EXPECT_EQ(carried->name, L"/data/brain.roi");
  ASSERT_TRUE(carried->IsROI());
  EXPECT_EQ(carried->W(), mr->W());
  EXPECT_EQ(carried->D(), mr->D());
  EXPECT_EQ(set->GetActive(), 1);
  EXPECT_EQ(numpyCheck(mr, now[1]->GetActiveSet()->GetLayerVol(0), 2, 1.0), "OK");
}

// The MR of a DCE study is a series over time: from its row, the target-ROI variant registers the PET
// onto the MR's first frame (the time its views show) and brings the whole series over.
TEST(BrainFdgRegistration, DceSeriesRegistersByItsFirstFrame) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InitAutofocus3DDefaults();
  const std::unique_ptr<CVol> first(mrPhantom());
  CVol* dce = twk::testkit::makeVol(FRM_INT, first->W(), first->H(), first->D(), 3, L"/data/dce.nii", MODALITY_MR, 16);
  placeCentred(dce, 2.0);
  for (int t = 0; t < 3; ++t) {
    dce->dyn[t].time = dce->dyn[t].timeEnd = 10.0 * t;
    for (int z = 0; z < dce->D(); ++z)
      for (int y = 0; y < dce->H(); ++y)
        for (int x = 0; x < dce->W(); ++x)
          twk::setVoxelValue(dce->frame, x, y, z, t, twk::voxelValue(first->frame, x, y, z, 0) * (1.0 + 0.2 * t));
  }
  CDrawDoc* mrDoc = openSaved(docs, {twk::testkit::makeLayer(dce)}, L"/data/mr.twk");
  openSaved(docs, {twk::testkit::makeLayer(petPhantom())}, L"/data/pet.twk");
  ui.answerValues({}).answerValues({});
  EXPECT_TRUE(TW_DispatchCommand(36602, Documents::viewOf(mrDoc)));
  EXPECT_FALSE(ui.pendingAnswers());
  for (const CString& m : ui.messages) EXPECT_EQ(m.Find(L"Target volume must be 3D"), -1);
  const std::vector<CDrawDoc*> now = openDocs();
  ASSERT_EQ(now.size(), 2u) << ui.lastMessage().toUtf8();
  const CVol* mr = now[0]->GetActiveSet()->GetLayerVol(0);
  EXPECT_EQ(mr->T(), 3);
  EXPECT_NE(now[0]->GetTitle().Find(L"_registered"), -1);
}

// Signal mode without ROIs, silent: from the DICOM geometry onto an isotropic grid at 2 mm, cropped
// to the PET brain mask; "mr_reg" and "pet_reg" hold each other's quality layers, the brain mask is
// gone from the PET, the sources are closed.
TEST(BrainFdgRegistration, SignalModeWithoutRois) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InitAutofocus3DDefaults();
  openSaved(docs, {twk::testkit::makeLayer(mrPhantom())}, L"/data/mr.twk");
  openSaved(docs, {twk::testkit::makeLayer(petPhantom())}, L"/data/pet.twk");
  VA_AF3D record = g_AF3DMRandPET;
  ASSERT_TRUE(TW_BRAIN_FDGDCE_RegisterMRandPET4D_NoROIs(false, &record, true)) << ui.lastMessage().toUtf8();
  const std::vector<CDrawDoc*> now = openDocs();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0]->GetPathName(), L"/data/mr_reg.twk");
  EXPECT_EQ(now[1]->GetPathName(), L"/data/pet_reg.twk");
  CDrawSet* mrSet = now[0]->GetActiveSet();
  CDrawSet* petSet = now[1]->GetActiveSet();
  ASSERT_EQ(mrSet->NumLayers(), 2);
  ASSERT_EQ(petSet->NumLayers(), 2);
  EXPECT_EQ(mrSet->GetLayerVol(1)->name, L"PET quality check");
  EXPECT_EQ(petSet->GetLayerVol(1)->name, L"MR quality check");
  const CVol* mr = mrSet->GetLayerVol(0);
  const CVol* pet = petSet->GetLayerVol(0);
  ASSERT_TRUE(mr->imgPos && pet->imgPos);
  EXPECT_EQ(mr->frame->bpv, 16);
  EXPECT_EQ(pet->T(), 6);
  EXPECT_EQ(mr->W(), pet->W());
  EXPECT_EQ(mr->D(), pet->D());
  EXPECT_DOUBLE_EQ(mr->spc.x, 2.0);
  EXPECT_DOUBLE_EQ(pet->spc.z, 2.0);
  EXPECT_EQ(numpyCheck(mr, pet, 0, 2.5), "OK");
}

// The refusals, each leaving the open documents as they were.
TEST(BrainFdgRegistration, Refusals) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InitAutofocus3DDefaults();
  const CString prefix = L"TW_BRAIN_FDGDCE_RegisterMRandPET4D : ";
  CDrawDoc* first = docs.open({twk::testkit::makeLayer(mrPhantom())}, L"/data/mr.twk");
  EXPECT_FALSE(TW_BRAIN_FDGDCE_RegisterMRandPET4D());
  EXPECT_EQ(ui.lastMessage(), prefix + L"Exactly two open documents are required");
  // The rows: the target-ROI variant without a menu entry, and signal mode without a 4D PET open.
  ASSERT_NE(TW_FindCommandRow(36602), nullptr);
  EXPECT_EQ(TW_FindCommandRow(36602)->menus, 0u);
  ui.clear();
  EXPECT_TRUE(TW_DispatchCommand(36602, Documents::viewOf(first)));
  EXPECT_EQ(ui.lastMessage(), prefix + L"Exactly two open documents are required");
  ui.clear();
  EXPECT_TRUE(TW_DispatchCommand(35091, Documents::viewOf(first)));
  EXPECT_EQ(ui.lastMessage(), L"Unable to locate 4D PET document");
  // Two MR documents: no marked real layer.
  docs.open({twk::testkit::makeLayer(mrPhantom())}, L"/data/mr2.twk");
  EXPECT_FALSE(TW_BRAIN_FDGDCE_RegisterMRandPET4D());
  EXPECT_EQ(ui.lastMessage(), prefix + L"PET document is not present");
  EXPECT_EQ(openDocs().size(), 2u);
  docs.close(openDocs()[1]);
  // A real 4D volume of another modality.
  CVol* notPet = petPhantom();
  notPet->modality = MODALITY_CT;
  docs.open({twk::testkit::makeLayer(notPet)}, L"/data/ct.twk");
  EXPECT_FALSE(TW_BRAIN_FDGDCE_RegisterMRandPET4D());
  EXPECT_EQ(ui.lastMessage(), prefix + L"PET volume required");
  docs.close(openDocs()[1]);
  // A PET with an MR that is no MR.
  docs.close(openDocs()[0]);
  CVol* notMr = mrPhantom();
  notMr->modality = MODALITY_CT;
  docs.open({twk::testkit::makeLayer(notMr)}, L"/data/ct.twk");
  docs.open({twk::testkit::makeLayer(petPhantom())}, L"/data/pet.twk");
  EXPECT_FALSE(TW_BRAIN_FDGDCE_RegisterMRandPET4D());
  EXPECT_EQ(ui.lastMessage(), prefix + L"MR document is not present");
  docs.close(openDocs()[0]);
  // An affine-and-above transform type is refused after the dialogs.
  docs.open({twk::testkit::makeLayer(mrPhantom())}, L"/data/mr.twk");
  g_AF3DBrainFDGDCE.transformType = 3;
  ui.clear();
  ui.answerValues({}).answerValues({});
  EXPECT_FALSE(TW_BRAIN_FDGDCE_RegisterMRandPET4D());
  EXPECT_EQ(ui.lastMessage(), prefix + L"Transforms up to Affine are allowed only");
  EXPECT_EQ(openDocs().size(), 2u);
  TW_InitAutofocus3DDefaults();
}

namespace {

// Binary mode from its row on a PET whose brain mask fills the box it is cropped to: the
// registration refuses the constant target. The mask step's changes to the PET (its window, its
// active layer, the mask layer) are gone and neither document is marked.
TEST(BrainFdgRegistration, BinaryModeRefusedLeavesThePetAsItWas) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_InitAutofocus3DDefaults();
  const auto ball = [](int x, int y, int z) { return (x - 8) * (x - 8) + (y - 8) * (y - 8) + 4 * (z - 4) * (z - 4) <= 16; };
  const auto signal = [&](int x, int y, int z, int t) {
    return 100 + 3 * x + 2 * y + z + (ball(x, y, z) ? 50 + 200 * (1 - std::exp(-t / 2.0)) : 0);
  };
  CVol* mr = twk::testkit::makeVol(FRM_INT, 16, 16, 8, 1, L"/data/mr.nii", MODALITY_MR, 16);
  CVol* pet = twk::testkit::makeVol(FRM_INT, 16, 16, 8, 5, L"/data/pet.nii", MODALITY_PET, 16);
  for (CVol* vol : {mr, pet}) {
    vol->spc = SPC{1, 1, 2};
    vol->imgPos = static_cast<DPOINT3D*>(pf_calloc(int64_t(vol->D()) * int64_t(sizeof(DPOINT3D))));
    for (int z = 0; z < vol->D(); ++z) vol->imgPos[z] = DPOINT3D{0, 0, 2.0 * z};
    for (int t = 0; t < vol->T(); ++t) {
      vol->dyn[t].time = 10.0 * t;
      vol->dyn[t].timeEnd = 10.0 * t + 10;
      for (int z = 0; z < 8; ++z)
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 16; ++x) twk::setVoxelValue(vol->frame, x, y, z, t, signal(x, y, z, vol->T() > 1 ? t : 3));
    }
  }
  CDrawDoc* mrDoc = openSaved(docs, {twk::testkit::makeLayer(mr)}, L"/data/mr.twk");
  CDrawDoc* petDoc = openSaved(docs, {twk::testkit::makeLayer(pet)}, L"/data/pet.twk");
  CDrawSet* petSet = petDoc->GetActiveSet();
  const PR_VIEWFILT window = petSet->GetLayer(0)->filter;
  const int active = petSet->GetActive();
  ui.answerValues({});
  EXPECT_TRUE(TW_DispatchCommand(twk::optest::rowId("Workflows", "Brain FDG-DCE > Register MR and PET (binary mode)"),
                                 Documents::viewOf(mrDoc)));
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(ui.lastMessage(), L"VA_RegisterAF3Dto3D : Target volume is constant");
  ASSERT_EQ(openDocs(), (std::vector<CDrawDoc*>{mrDoc, petDoc}));
  ASSERT_EQ(petSet->NumLayers(), 1);
  EXPECT_EQ(petSet->GetLayerVol(0), pet);
  EXPECT_EQ(petSet->GetLayer(0)->filter.level, window.level);
  EXPECT_EQ(petSet->GetLayer(0)->filter.width, window.width);
  EXPECT_EQ(petSet->GetActive(), active);
  EXPECT_FALSE(petDoc->IsModified());
  EXPECT_FALSE(mrDoc->IsModified());
}

// Both variants, run by their command ids on modified sources, close the source MR and PET only
// once both results exist and each through its save question: Cancel keeps one open, as the user
// had it (its layers, their windows, its active layer), No closes the other unsaved. (Unmodified
// sources close without a question: the tests above.) Before, a PET kept open held the window the
// brain-mask step had set on it.
TEST(BrainFdgRegistration, SourcesCloseThroughTheirSaveQuestions) {
  struct Case {
    int id;
    int dialogs;
    const wchar_t* suffix;
    bool keepPet;  // Cancel at the PET's question (else at the MR's)
  };
  for (const Case c : {Case{36602, 2, L"_registered", false}, Case{35091, 1, L"_reg", false}, Case{35091, 1, L"_reg", true},
                       Case{35090, 1, L"_reg", true}}) {
    SCOPED_TRACE(std::to_string(c.id) + (c.keepPet ? " PET kept" : " MR kept"));
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    TW_InitAutofocus3DDefaults();
    CDrawDoc* mrDoc = docs.open({twk::testkit::makeLayer(mrPhantom())}, L"/data/mr.twk");
    CDrawDoc* petDoc = docs.open({twk::testkit::makeLayer(petPhantom())}, L"/data/pet.twk");
    mrDoc->SetModifiedFlag(true);
    petDoc->SetModifiedFlag(true);
    CDrawDoc* kept = c.keepPet ? petDoc : mrDoc;
    CDrawSet* keptSet = kept->GetActiveSet();
    const PR_VIEWFILT window = keptSet->GetLayer(0)->filter;
    const int active = keptSet->GetActive();
    for (int i = 0; i < c.dialogs; ++i) ui.answerValues({});
    if (c.keepPet) ui.answerMessage(IDNO).answerMessage(IDCANCEL);
    else ui.answerMessage(IDCANCEL).answerMessage(IDNO);
    EXPECT_TRUE(TW_DispatchCommand(c.id, Documents::viewOf(mrDoc)));
    EXPECT_FALSE(ui.pendingAnswers()) << ui.lastMessage().toUtf8();
    int questions = 0;
    for (const CString& m : ui.messages) questions += m == L"Document was modified. Would you like to save it?";
    EXPECT_EQ(questions, 2);
    const std::vector<CDrawDoc*> now = openDocs();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[0], kept);
    EXPECT_EQ(now[1]->GetPathName(), CString(L"/data/mr") + c.suffix + L".twk");
    EXPECT_EQ(now[2]->GetPathName(), CString(L"/data/pet") + c.suffix + L".twk");
    ASSERT_EQ(keptSet->NumLayers(), 1);
    EXPECT_EQ(keptSet->GetLayer(0)->filter.level, window.level);
    EXPECT_EQ(keptSet->GetLayer(0)->filter.width, window.width);
    EXPECT_EQ(keptSet->GetActive(), active);
    EXPECT_TRUE(kept->IsModified());
  }
}

}  // namespace

namespace {

// The percent reports of a run, to find where each of its steps ends (a step's percents rise; the
// next step's start low again, after a reset of the bar when it is a piece of work of its own).
struct StepEnds {
  static std::vector<int>& percents() {
    static std::vector<int> p;
    return p;
  }
  static void sink(uint64_t value) {
    if (value == PR_MSG_RESET) percents().push_back(-1);
    else if (value >= 1 && value <= 99) percents().push_back(int(value));
  }
  // The report indices (counting percent reports only) of each step's last report.
  static std::vector<int> of(const std::function<void()>& run) {
    percents().clear();
    MSGBLOCK block;
    block.progressSink = sink;
    PR_InitFrameFunctions(&block);
    run();
    MSGBLOCK none;
    PR_InitFrameFunctions(&none);
    std::vector<int> ends;
    int index = -1;
    const std::vector<int>& p = percents();
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] < 0) continue;
      ++index;
      size_t next = i + 1;
      bool reset = false;
      while (next < p.size() && p[next] < 0) reset = true, ++next;
      if (next < p.size() && (reset || p[next] < p[i])) ends.push_back(index);
    }
    return ends;
  }
};

// The three MR and PET registrations from their rows, stopped with Esc at the first report, half-way
// and at the last report of each of their steps (where a step finishes its work though Esc was
// pressed): the user's MR and PET stay open and unmarked, no result document is left, the PET keeps
// its layers, window and active layer, nothing is said beyond the dialogs, and no work begins after
// the Esc, so the status bar says that it stopped. Before, an Esc at the end of a step was lost: the
// next step started the work anew and the row went on to close the sources and open the results.
TEST(BrainFdgRegistration, RowsStoppedWithEscLeaveTheSourcesAsTheyWere) {
  const struct {
    const char* what;
    int row;
    int dialogs;
    size_t stepEnds;  // the first steps whose last report takes the Esc (signal mode shares binary mode's steps)
  } rows[] = {{"binary mode", 35090, 1, 8}, {"signal mode", 35091, 1, 0}, {"target-ROI variant", 36602, 2, 4}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A run to the end tells where the steps end.
    std::vector<int> ends;
    int reports = 0;
    {
      Documents docs;
      twk::ScriptedUi ui;
      twk::ScopedUi installed(ui);
      TW_InitAutofocus3DDefaults();
      CDrawDoc* mrDoc = openSaved(docs, {twk::testkit::makeLayer(mrPhantom())}, L"/data/mr.twk");
      openSaved(docs, {twk::testkit::makeLayer(petPhantom())}, L"/data/pet.twk");
      for (int i = 0; i < r.dialogs; ++i) ui.answerValues({});
      ends = StepEnds::of([&] { EXPECT_TRUE(TW_DispatchCommand(r.row, Documents::viewOf(mrDoc))); });
      reports = int(StepEnds::percents().size()) - int(std::count(StepEnds::percents().begin(), StepEnds::percents().end(), -1));
      ASSERT_EQ(openDocs().size(), 2u);
      ASSERT_NE(openDocs()[0], mrDoc);  // the results replaced the sources
    }
    ASSERT_GT(reports, 10);
    ASSERT_FALSE(ends.empty());
    std::vector<int> escAt = {0, reports / 2};
    for (size_t i = 0; i < ends.size() && i < r.stepEnds; ++i) escAt.push_back(ends[i]);
    for (const int at : escAt) {
      SCOPED_TRACE("Esc with report " + std::to_string(at) + " of " + std::to_string(reports));
      Documents docs;
      twk::ScriptedUi ui;
      twk::ScopedUi installed(ui);
      TW_InitAutofocus3DDefaults();
      CDrawDoc* mrDoc = openSaved(docs, {twk::testkit::makeLayer(mrPhantom())}, L"/data/mr.twk");
      CDrawDoc* petDoc = openSaved(docs, {twk::testkit::makeLayer(petPhantom())}, L"/data/pet.twk");
      CDrawSet* petSet = petDoc->GetActiveSet();
      const PR_VIEWFILT window = petSet->GetLayer(0)->filter;
      const int active = petSet->GetActive();
      for (int i = 0; i < r.dialogs; ++i) ui.answerValues({});
      bool pressed = false;
      int begunAfter = -1;
      {
        twk::testing::EscAfterReports esc(at);
        TW_DispatchCommand(r.row, Documents::viewOf(mrDoc));
        pressed = esc.Pressed();
        begunAfter = esc.BegunAfter();
      }
      ASSERT_TRUE(pressed);
      EXPECT_EQ(begunAfter, 0);
      EXPECT_EQ(openDocs(), (std::vector<CDrawDoc*>{mrDoc, petDoc}));
      EXPECT_FALSE(mrDoc->IsModified());
      EXPECT_FALSE(petDoc->IsModified());
      EXPECT_EQ(mrDoc->GetActiveSet()->NumLayers(), 1);
      ASSERT_EQ(petSet->NumLayers(), 1);
      EXPECT_EQ(petSet->GetLayer(0)->filter.level, window.level);
      EXPECT_EQ(petSet->GetLayer(0)->filter.width, window.width);
      EXPECT_EQ(petSet->GetActive(), active);
      EXPECT_EQ(ui.messages.size(), size_t(r.dialogs)) << ui.lastMessage().toUtf8();
    }
  }
}

}  // namespace
