// The real network library end to end through the commands' code path: a tiny BRUNET2D trained by
// "Train BRUNET2D with FlexDim" on a FlexDim folder written with nibabel (only the epochs and the
// network width lowered), its model pair copied into "AI_models", and "BreastUnet2D:
// NUVIK_H130_TimesAsChannels : 3D-ROI layers" on an axial volume and on a coronal-stored copy.
#include <gtest/gtest.h>

#include <ATen/Context.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "AppOptions.h"
#include "DocTestKit.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "FrameTools.h"
#include "NetworkSegmentation.h"
#include "NetworkTraining.h"
#include "OperationsTestKit.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TwkAnnBinding.h"
#include "TwkMem.h"
#include "Vol.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace fs = std::filesystem;
using twk::optest::Documents;

namespace {

CString wide(const fs::path& p) { return CString::fromUtf8(p.string()); }

// The built library bound as the program binds it.
bool bindLibrary() {
  void* module = dlopen(TWKANN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!module) return false;
  TW_TWKANN& ann = TW_TwkAnn();
  ann = TW_TWKANN{};
  auto bind = [&](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(module, name));
    return entry != nullptr;
  };
  if (!bind(ann.InitLib, "TWKANN_InitLib") || !bind(ann.TrainBRUNET2D_FlexDim, "TWKANN_TrainBRUNET2D_FlexDim") ||
      !bind(ann.BRUNET2D_SegmentationTmsAsCat, "TWKANN_BRUNET2D_SegmentationTmsAsCat") || !ann.InitLib(true))
    return false;
  ann.module = module;
  return true;
}

void runPython(const std::string& script) {
  const fs::path file = twk::testing::testFolder() / "flexdim.py";
  std::ofstream(file) << script;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + file.string()).c_str()), 0);
}

// Case c of the FlexDim folder, in axial voxels (x, y, z, t): a bright disk (label 1) with a
// brighter blob inside (label 2), moving a little with the case.
double caseValue(int c, int x, int y, int z, int t, int* label) {
  const double cx = 22 + (c % 3) * 2, cy = 24 + (c % 2) * 2 - 0.3 * z;
  const double r = std::hypot(x - cx, y - cy), rb = std::hypot(x - cx - 4, y - cy + 2);
  *label = rb < 5 ? 2 : r < 14 ? 1 : 0;
  return (*label == 2 ? 900 : *label == 1 ? 500 : 60) + 40 * t + ((x * 13 + y * 7 + z * 3 + c) % 11) * 6;
}

void unlessLibraryBuilt() {
  if (!fs::exists(TWKANN_LIBRARY)) GTEST_SKIP() << "the network library is not built";
}

void lower(ANNTRAINPARM* r) {
  r->NumEpochs = 25;
  r->NumBaseFeatureLayers = 6;
}

double dice(const FRAME* roi, const std::vector<int>& labels, int label, int w, int h, int d) {
  double both = 0, sum = 0;
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool a = twk::roiBit(roi, x, y, z, 0), b = labels[(size_t(z) * h + y) * w + x] == label;
        both += a && b, sum += a + b;
      }
  return sum > 0 ? 2 * both / sum : 0;
}

const CVol* layerNamed(const CDrawSet* set, const wchar_t* name) {
  for (int i = 0; i < set->NumLayers(); ++i)
    if (set->GetLayerVol(i)->name == name) return set->GetLayerVol(i);
  return nullptr;
}

TEST(NetworkTrainingRun, TinyBrunetTrainedByTheCommandSegmentsAxialAndSagittalVolumes) {
  unlessLibraryBuilt();
  ASSERT_TRUE(bindLibrary());
  const int w = 48, h = 48, d = 6, t = 2, cases = 8;
  const fs::path data = twk::testing::testFolder("flexdim");
  const fs::path work = twk::testing::testFolder("network_work");
  const fs::path program = twk::testing::testFolder("program");
  TW_SetProgramFolder(wide(program));
  twk::testing::PresetSnapshot presets;
  TW_EditOptions().networkWorkFolder = wide(work);
  // The FlexDim folder through nibabel from raw voxels (x fastest).
  for (int c = 0; c < cases; ++c) {
    std::vector<float> image(size_t(w) * h * d * t);
    std::vector<uint8_t> mask(size_t(w) * h * d);
    for (int tt = 0; tt < t; ++tt)
      for (int z = 0; z < d; ++z)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            int label = 0;
            image[((size_t(tt) * d + z) * h + y) * w + x] = float(caseValue(c, x, y, z, tt, &label));
            mask[(size_t(z) * h + y) * w + x] = uint8_t(label);
          }
    std::ofstream(data / ("image_" + std::to_string(c) + ".raw"), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size() * sizeof(float)));
    std::ofstream(data / ("mask_" + std::to_string(c) + ".raw"), std::ios::binary)
        .write(reinterpret_cast<const char*>(mask.data()), std::streamsize(mask.size()));
  }
  runPython("import numpy as np, nibabel as nib, os\nos.chdir('" + data.string() + "')\nfor c in range(" +
            std::to_string(cases) + "):\n"
            "  i = np.fromfile(f'image_{c}.raw', np.float32).reshape(2, 6, 48, 48).transpose(3, 2, 1, 0)\n"
            "  m = np.fromfile(f'mask_{c}.raw', np.uint8).reshape(6, 48, 48).transpose(2, 1, 0)\n"
            "  nib.save(nib.Nifti1Image(i, np.eye(4)), f'image_{c}.nii')\n"
            "  nib.save(nib.Nifti1Image(m, np.eye(4)), f'mask_{c}.nii')\n"
            "  os.remove(f'image_{c}.raw'); os.remove(f'mask_{c}.raw')\n");

  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  // Folder; No: times as channels; Yes to the three paths; Yes to the library's CUDA and fold questions.
  script.answerFolder(wide(data)).answerMessage(IDNO).answerMessage(IDYES).answerMessage(IDYES).answerMessage(IDYES);
  // The starting weights: the library draws them from the generator before it seeds it, so an
  // unseeded run starts anywhere and a tiny network of 25 epochs misses the blob on some starts.
  at::manual_seed(2);
  ASSERT_TRUE(TW_TrainBRUNET2D_FlexDim(lower)) << script.lastMessage().toUtf8();
  const TW_NETTRAINFILES files = TW_FlexDimTrainingFiles(false);
  ASSERT_EQ(script.shownFiles, std::vector<CString>{files.log});
  fs::create_directories(program / "AI_models");
  const std::string stem = "NUVIK100H_BrunetH130_TmsAsChan";
  for (const char* ext : {".mcfg", ".pt"})
    fs::copy_file(work / (stem + "_f0" + ext), program / "AI_models" / (stem + ext), fs::copy_options::overwrite_existing);

  // A new case as an axial volume and as a coronal-stored copy (patient x = i, z = d - 1 - j, y = k).
  std::vector<int> truth(size_t(w) * h * d);
  CVol* axialVol = twk::testkit::makeVol(FRM_INT, w, h, d, t, L"/data/case.nii", 1, 16);
  CVol* coronalVol = twk::testkit::makeVol(FRM_INT, w, d, h, t, L"/data/case_cor.nii", 1, 16);
  const double coronal[6] = {1, 0, 0, 0, 0, -1};
  for (int k = 0; k < 6; ++k) coronalVol->orient[k] = coronal[k];
  for (int tt = 0; tt < t; ++tt)
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          int label = 0;
          const double v = caseValue(9, x, y, z, tt, &label);
          truth[(size_t(z) * h + y) * w + x] = label;
          twk::setVoxelValue(axialVol->frame, x, y, z, tt, v);
          twk::setVoxelValue(coronalVol->frame, x, d - 1 - z, y, tt, v);
        }
  Documents docs;
  CDrawDoc* axialDoc = docs.open({twk::testkit::makeLayer(axialVol)});
  CDrawDoc* coronalDoc = docs.open({twk::testkit::makeLayer(coronalVol)});
  script.clear();
  script.answerMessage(IDYES).answerMessage(IDYES);  // CUDA, once per run
  ASSERT_TRUE(twk::net::SegmentBreastFgtAI(*axialDoc->GetActiveSet(), true)) << script.lastMessage().toUtf8();
  ASSERT_TRUE(twk::net::SegmentBreastFgtAI(*coronalDoc->GetActiveSet(), true)) << script.lastMessage().toUtf8();
  EXPECT_FALSE(script.pendingAnswers());

  // The direct library call on the same volume.
  script.clear();
  FramePtr direct(TW_TwkAnn().BRUNET2D_SegmentationTmsAsCat(
      false, wide(program / "AI_models" / (stem + ".mcfg")), wide(program / "AI_models" / (stem + ".pt")),
      axialVol->frame));
  ASSERT_TRUE(direct) << script.lastMessage().toUtf8();
  for (const auto& [name, label] : {std::pair{L"whole breast", 1}, std::pair{L"FGT", 2}}) {
    SCOPED_TRACE(CString(name).toUtf8());
    const CVol* a = layerNamed(axialDoc->GetActiveSet(), name);
    const CVol* s = layerNamed(coronalDoc->GetActiveSet(), name);
    ASSERT_TRUE(a && s);
    size_t differ = 0, turned = 0;
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const bool inside = twk::voxelValue(direct.get(), x, y, z, 0) == label;
          differ += twk::roiBit(a->frame, x, y, z, 0) != inside;
          turned += twk::roiBit(s->frame, x, d - 1 - z, y, 0) != inside;
        }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(turned, 0u);
    EXPECT_GE(dice(a->frame, truth, label, w, h, d), 0.7);
  }
  // "Train BRUNET2D (NUVIK Single Slice Data)" on the same folder: its record's class loss table is
  // one the library takes (its weights once summed to zero, and every run was refused).
  script.clear();
  script.answerFolder(wide(data)).answerMessage(IDYES).answerMessage(IDYES);
  ASSERT_TRUE(TW_TrainBRUNET2D_SingleSlice([](ANNTRAINPARM* r) {
    r->NumEpochs = 1;
    r->NumBaseFeatureLayers = 4;
  })) << script.lastMessage().toUtf8();
  EXPECT_TRUE(fs::exists(work / "NUVIK_H131_Unet_SB_2Dx4_f0.pt"));

  // The pair for the program test of the menus.
  fs::create_directories(TWK_TINY_MODEL_FOLDER);
  for (const char* ext : {".mcfg", ".pt"})
    fs::copy_file(program / "AI_models" / (stem + ext), fs::path(TWK_TINY_MODEL_FOLDER) / (stem + ext),
                  fs::copy_options::overwrite_existing);
  TW_TwkAnn() = TW_TWKANN{};
}

}  // namespace
