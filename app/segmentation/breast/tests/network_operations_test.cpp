// The network commands against stand-ins of the network library's entries (no tensor library in
// this binary): the breast and GRASP segmentations with their model paths, rotation to axial and
// back, label names and refusals; every training command's record against its table; the prompts,
// folder checks and logs of preparation and training; and the compression and denoising trials
// on the layer set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "AtlasSplitOperation.h"
#include "CommandTable.h"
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
#include "VolumeCompression.h"
#include "compress/Compression.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace fs = std::filesystem;
using twk::optest::Documents;

namespace {

CString wide(const fs::path& p) { return CString::fromUtf8(p.string()); }

// ---- the stand-in library ----

struct FakeCall {
  bool useGpu = false;
  CString config, model;
  const FRAME* input = nullptr;
  DIM3D dims{};
};

struct FakeTraining {
  ANNTRAINPARM record;
  std::vector<float> weights;
  std::vector<ANNCLASSLOSS> loss;
  CString folder, log, config, model, foldTable;
};

struct Fake {
  std::vector<FakeCall> calls;
  std::vector<FakeTraining> trainings;
  bool segmentFails = false;
  bool onlyBackground = false;
  bool trainingSucceeds = true;
  int sizeMultiple = -1;
  bool commonRect = false;
  int preparations = 0;
  bool preparationSucceeds = true;  // false: refused, with the library's message
};
Fake* g_fake = nullptr;

// Labels of the network's input: 1 where the first time point is above 50, 2 where it is above 150
// in the left half of the network's rows (so a wrong in-plane turn shows).
FRAME* fakeSegment(bool useGpu, const wchar_t* config, const wchar_t* model, FRAME* volume) {
  // Each call is recorded before any outcome, so a failing call still counts. The shape is kept by
  // value, so tests compare it without reading through the input pointer.
  FakeCall call{useGpu, config, model, volume, volume->dim};
  g_fake->calls.push_back(call);
  if (g_fake->segmentFails) {
    // The failure path shows a message in the library's own words and returns no frame. Tests
    // check that the command passes this text through unchanged and adds no layer.
    twk::ui().messageBox(L"TWKANN_BRUNET2D_SegmentationTmsAsCat : Load model error", L"Tarnwick", MB_OK);
    return nullptr;
  }
  const DIM3D d = volume->dim;
  // The label frame keeps the input's width, height and depth, but always has a single time point,
  // whatever the input has.
  FRAME* labels = PR_FrameCreate(FRM_INT, 8, DIM3D{d.w, d.h, d.d, 1}, true);
  // With onlyBackground set, the frame is returned without any label being written.
  if (g_fake->onlyBackground) return labels;
  for (int z = 0; z < d.d; ++z)
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        // Only time point 0 is read. For example, with w = 12 a voxel of 200 at x = 3 gets label
        // 2, the same value at x = 8 gets 1, 100 gets 1 and 10 gets 0.
        const double v = twk::voxelValue(volume, x, y, z, 0);
        twk::setVoxelValue(labels, x, y, z, 0, v > 150 && x < d.w / 2 ? 2 : v > 50 ? 1 : 0);
      }
  return labels;
}

// Copies everything a training command hands over, so `dump` can read it after the command has
// returned. The trailing flag is ignored.
bool fakeTrain(ANNTRAINPARM* record, const wchar_t* folder, bool) {
  FakeTraining t;
  // The record is copied by value. Its class arrays are only pointers, so they are copied
  // separately below, NumClasses entries each.
  t.record = *record;
  const int classes = record->NumClasses;
  // A null pointer leaves the vector empty, and `dump` then lists no W or L entries for that
  // record.
  if (record->XentropyClassW) t.weights.assign(record->XentropyClassW, record->XentropyClassW + classes);
  if (record->ClassLossTable) t.loss.assign(record->ClassLossTable, record->ClassLossTable + classes);
  t.folder = folder;
  t.log = record->OutputLogPath;
  t.config = record->ModelCfgPath;
  t.model = record->ModelPath;
  t.foldTable = record->FoldLogPath;
  g_fake->trainings.push_back(t);
  // The run is recorded whether or not it is reported as successful, so a failed run can still be
  // checked field by field.
  return g_fake->trainingSucceeds;
}

// A preparation writes one pair into the folder it is given, or refuses.
bool fakePrepare(bool common, int multiple, const wchar_t* out) {
  // Both arguments and the call count are stored before the refusal check, so a refused
  // preparation still shows what it was asked for.
  g_fake->commonRect = common;
  g_fake->sizeMultiple = multiple;
  ++g_fake->preparations;
  if (!g_fake->preparationSucceeds) {
    twk::ui().messageBox(L"TWKANN_PrepareTraining : No input files", L"Tarnwick", MB_OK);
    return false;
  }
  // On success, two files named as an image/mask pair are written into the given folder. Tests use
  // them to see whether the command moved the pairs into the output folder.
  for (const char* name : {"image_0.nii", "mask_0.nii"}) std::ofstream(fs::path(CString(out).toUtf8()) / name) << "pair";
  return true;
}
bool fakeCommon(const wchar_t*, const wchar_t*, const wchar_t*, uint32_t, double, double, int multiple, const wchar_t* out,
                bool) {
  // All inputs except the size multiple and the output folder are ignored. The only difference
  // between the two crop entries is the common-rectangle flag.
  return fakePrepare(true, multiple, out);
}
bool fakeMinimal(const wchar_t*, const wchar_t*, const wchar_t*, uint32_t, double, double, int multiple, const wchar_t* out,
                 bool) {
  return fakePrepare(false, multiple, out);
}
// The BRUNET2D pair preparation has no size multiple, so sizeMultiple reads 0 after it runs.
bool fakeBrunetPairs(const wchar_t*, wchar_t* out, bool) { return fakePrepare(false, 0, out); }

// Binds the stand-ins for the test's scope (loaded), or leaves the library absent.
class Library {
 public:
  // Binds the fakes for the lifetime of this object. g_fake must point at `fake` before any entry
  // can be called.
  explicit Library(bool loaded) {
    g_fake = &fake;
    // The whole entry table is value-initialised first. When `loaded` is false, every entry stays
    // empty, and the commands must then do nothing.
    TW_TwkAnn() = TW_TWKANN{};
    if (!loaded) return;
    TW_TWKANN& ann = TW_TwkAnn();
    // `module` gets a non-null value only in the loaded case.
    ann.module = &fake;
    ann.BRUNET2D_SegmentationTmsAsCat = fakeSegment;
    // Both trainers share one fake, so each training test sees exactly one record in `trainings`,
    // whichever trainer the command used.
    ann.TrainBRUNET2D_FlexDim = fakeTrain;
    ann.TrainUnetPI3DwSftMax = fakeTrain;
    ann.PrepareTraining_BinarySegmentCommonBoundRect = fakeCommon;
    ann.PrepareTraining_BinarySegmentMinBoundRect = fakeMinimal;
    ann.PrepareTraining_BRUNET2D_Binary = fakeBrunetPairs;
  }
  // Clears the table and the global, so no later test can call into a Fake that has been
  // destroyed.
  ~Library() {
    TW_TwkAnn() = TW_TWKANN{};
    g_fake = nullptr;
  }
  // g_fake holds this member's address, so the Library must outlive every call the commands make
  // into the entries.
  Fake fake;
};

// ---- volumes ----

// A w x h x d x t signal volume (16-bit) from a voxel function, in the given orientation.
CDrawVol* signalLayer(int w, int h, int d, int t, const double orient[6],
                      const std::function<double(int, int, int, int)>& value) {
  // The volume is 16-bit integer with a fixed file name, so each signal layer's name reads
  // "/data/breast.nii" in the name lists below.
  CVol* vol = twk::testkit::makeVol(FRM_INT, w, h, d, t, L"/data/breast.nii", 1, 16);
  // The six values are copied into the volume's orientation. Spacing is 1 mm on each axis.
  for (int k = 0; k < 6; ++k) vol->orient[k] = orient[k];
  vol->spc = SPC{1, 1, 1};
  // Every time point is filled, so multi-phase volumes carry their time index into `value`.
  for (int tt = 0; tt < t; ++tt)
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) twk::setVoxelValue(vol->frame, x, y, z, tt, value(x, y, z, tt));
  return twk::testkit::makeLayer(vol);
}

// Six direction cosines, read as in the sagittal test's comment: the row direction first, then the
// column direction.
const double kAxial[6] = {1, 0, 0, 0, 1, 0};
const double kCoronal[6] = {1, 0, 0, 0, 0, -1};

// The breast phantom in axial voxels: a bright disk per slice with a brighter blob inside.
double breast(int x, int y, int z, int t) {
  // Distance from the disk centre at (6, 5). Example: (9, 5, 0) has r = 3, which misses the inner
  // disk (radius 2 at z = 0) but falls within 4.5, so it gives 100 + 10t.
  const double r = std::hypot(x - 6.0, y - 5.0);
  // The inner radius grows with the slice: 2 at z = 0, 3 at z = 5. Since fakeSegment reads only t
  // = 0, inner voxels are 200 and therefore above 150.
  if (r < 2.0 + 0.2 * z) return 200 + 10 * t;
  if (r < 4.5) return 100 + 10 * t;
  return 10;
}

// The names come back in layer order, index 0 first, so tests can check both which layers were
// added and their order.
std::vector<CString> layerNames(const CDrawSet* set) {
  std::vector<CString> names;
  for (int i = 0; i < set->NumLayers(); ++i) names.push_back(set->GetLayerVol(i)->name);
  return names;
}

// Returns the first layer with that name. When a name occurs twice, this is the layer added
// earlier.
const CVol* layerNamed(const CDrawSet* set, const wchar_t* name) {
  for (int i = 0; i < set->NumLayers(); ++i)
    if (set->GetLayerVol(i)->name == name) return set->GetLayerVol(i);
  return nullptr;
}

// Creates a test folder and makes it the program folder, so the model paths the commands build can
// be compared against `program / "AI_models"`.
fs::path programFolder() {
  const fs::path folder = twk::testing::testFolder("program");
  TW_SetProgramFolder(wide(folder));
  return folder;
}

// ---------------------------------------------------------------------------------------------
// Inference
// ---------------------------------------------------------------------------------------------

TEST(NetworkSegmentation, WithoutTheLibraryNothingHappens) {
  // The library is left unbound for this whole test.
  Library library(false);
  Documents docs;
  CDrawDoc* doc = docs.open({signalLayer(320, 320, 2, 3, kAxial, breast)});
  CDrawSet* set = doc->GetActiveSet();
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  EXPECT_FALSE(twk::net::SegmentBreastFgtAI(*set, true));
  EXPECT_FALSE(twk::net::SegmentBreastFgtAI(*set, false));
  EXPECT_FALSE(twk::net::BRUNET_GRASP4DMC(*set));  // 3 time points: it would have been refused
  EXPECT_FALSE(TW_TrainBRUNET2D_FlexDim());
  EXPECT_FALSE(TW_TrainUnet3D());
  EXPECT_FALSE(TW_PrepareTrainingSetCropCommonRect());
  EXPECT_FALSE(TW_PrepareTrainingSetBRUNET2D());
  // Besides returning false, none of the commands may show a message when the library is absent.
  EXPECT_TRUE(script.messages.empty());
  EXPECT_EQ(set->NumLayers(), 1);
}

TEST(NetworkSegmentation, AxialVolumeGoesToTheNetworkAsItIsAndItsLabelsBecomeLayers) {
  Library library(true);
  const fs::path program = programFolder();
  Documents docs;
  // Two time points, so the label run sees the t = 0 values only.
  CDrawDoc* doc = docs.open({signalLayer(12, 10, 6, 2, kAxial, breast)});
  CDrawSet* set = doc->GetActiveSet();
  CVol* source = set->GetLayerVol(0);
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const struct {
    bool channels;
    const char* stem;
  } cases[] = {{true, "NUVIK100H_BrunetH130_TmsAsChan"}, {false, "NUVIK100H_BrunetH130_TmsAsCat"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    // Calls are cleared for each case, so index 0 is always this case's call.
    library.fake.calls.clear();
    ASSERT_TRUE(twk::net::SegmentBreastFgtAI(*set, c.channels));
    ASSERT_EQ(library.fake.calls.size(), 1u);
    const FakeCall& call = library.fake.calls[0];
    // The segmentation is expected to ask for the GPU, whichever input layout the case uses.
    EXPECT_TRUE(call.useGpu);
    EXPECT_EQ(call.config, wide(program / "AI_models" / (std::string(c.stem) + ".mcfg")));
    EXPECT_EQ(call.model, wide(program / "AI_models" / (std::string(c.stem) + ".pt")));
    EXPECT_EQ(call.input, source->frame);  // already axial: the volume itself, not a copy
  }
  // Each of the two runs adds its own two layers after the source, which gives five names in run
  // order.
  EXPECT_EQ(layerNames(set), (std::vector<CString>{L"/data/breast.nii", L"whole breast", L"FGT", L"whole breast", L"FGT"}));
  // `layerNamed` returns the first run's layers here, the channels case.
  const CVol* whole = layerNamed(set, L"whole breast");
  const CVol* fgt = layerNamed(set, L"FGT");
  ASSERT_TRUE(whole && fgt);
  EXPECT_EQ(whole->frame->type, FRM_ROI);
  size_t wrong = 0;
  for (int z = 0; z < 6; ++z)
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 12; ++x) {
        const double v = breast(x, y, z, 0);
        // Repeats fakeSegment's rule with w = 12, whose half is 6, to get the label each voxel
        // should carry.
        const int label = v > 150 && x < 6 ? 2 : v > 50 ? 1 : 0;
        // "whole breast" must hold exactly the label-1 voxels and "FGT" exactly the label-2
        // voxels. Neither layer may include the other label.
        wrong += twk::roiBit(whole->frame, x, y, z, 0) != (label == 1);
        wrong += twk::roiBit(fgt->frame, x, y, z, 0) != (label == 2);
      }
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(script.messages.empty());
}

// A coronal-stored copy of the same voxels: the network sees axial slices, and the layers come
// back on the coronal grid, voxel for voxel those of the axial volume.
TEST(NetworkSegmentation, CoronalCopyIsTurnedToAxialAndItsLabelsBack) {
  Library library(true);
  programFolder();
  // The axial grid is 12 x 10 x 6. The coronal copy stores the same patient voxels as w x d x h.
  const int w = 12, h = 10, d = 6;
  Documents docs;
  CDrawDoc* axialDoc = docs.open({signalLayer(w, h, d, 1, kAxial, breast)});
  // Coronal voxel (i, j, k): patient x = i, patient z = d - 1 - j, patient y = k.
  CDrawDoc* coronalDoc = docs.open({signalLayer(w, d, h, 1, kCoronal, [&](int i, int j, int k, int t) {
    // Example with d = 6: coronal (3, 0, 4) takes the axial value at (3, 4, 5).
    return breast(i, k, d - 1 - j, t);
  })});
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  CDrawSet* axial = axialDoc->GetActiveSet();
  CDrawSet* coronal = coronalDoc->GetActiveSet();
  ASSERT_TRUE(twk::net::SegmentBreastFgtAI(*axial, true));
  ASSERT_TRUE(twk::net::SegmentBreastFgtAI(*coronal, true));
  ASSERT_EQ(library.fake.calls.size(), 2u);
  // The second call is the coronal set's. It must reach the network in axial shape, w x h x d.
  EXPECT_EQ(library.fake.calls[1].dims.w, w);  // the network got axial slices
  EXPECT_EQ(library.fake.calls[1].dims.h, h);
  EXPECT_EQ(library.fake.calls[1].dims.d, d);
  for (const wchar_t* name : {L"whole breast", L"FGT"}) {
    SCOPED_TRACE(CString(name).toUtf8());
    const CVol* a = layerNamed(axial, name);
    const CVol* c = layerNamed(coronal, name);
    ASSERT_TRUE(a && c);
    // The result layers must lie on the coronal grid, 12 x 6 x 10, not on the network's axial
    // grid.
    ASSERT_EQ(c->W(), w);
    ASSERT_EQ(c->H(), d);
    ASSERT_EQ(c->D(), h);
    size_t wrong = 0;
    for (int k = 0; k < h; ++k)
      for (int j = 0; j < d; ++j)
        for (int i = 0; i < w; ++i) wrong += twk::roiBit(c->frame, i, j, k, 0) != twk::roiBit(a->frame, i, k, d - 1 - j, 0);
    EXPECT_EQ(wrong, 0u);
  }
  EXPECT_TRUE(script.messages.empty());
}

// A sagittal-stored copy needs two quarter turns to become axial: the network gets the axial
// volume voxel for voxel and the layers, mapped back, equal the axial copy's.
TEST(NetworkSegmentation, SagittalCopyReachesTheNetworkAxial) {
  Library library(true);
  programFolder();
  // The sagittal copy is stored h x d x w, so both the in-plane axes and the slice axis must move
  // to get back to axial.
  const int w = 12, h = 10, d = 6;
  const double kSagittal[6] = {0, 1, 0, 0, 0, -1};  // rows A>P, columns S>I, slices towards the right
  Documents docs;
  CDrawDoc* axialDoc = docs.open({signalLayer(w, h, d, 1, kAxial, breast)});
  // Sagittal voxel (i, j, k): patient y = i, z = d - 1 - j, x = w - 1 - k.
  CDrawDoc* sagittalDoc = docs.open({signalLayer(h, d, w, 1, kSagittal, [&](int i, int j, int k, int t) {
    // Example with w = 12, d = 6: sagittal (2, 1, 0) takes the axial value at (11, 2, 4). Because
    // fakeSegment labels only the left half of x, a mirrored x would show up as wrong voxels.
    return breast(w - 1 - k, i, d - 1 - j, t);
  })});
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  CDrawSet* axial = axialDoc->GetActiveSet();
  CDrawSet* sagittal = sagittalDoc->GetActiveSet();
  ASSERT_TRUE(twk::net::SegmentBreastFgtAI(*axial, true));
  ASSERT_TRUE(twk::net::SegmentBreastFgtAI(*sagittal, true));
  ASSERT_EQ(library.fake.calls.size(), 2u);
  // After the two turns, the network must receive 12 x 10 x 6, just as for the axial copy.
  EXPECT_EQ(library.fake.calls[1].dims.w, w);
  EXPECT_EQ(library.fake.calls[1].dims.h, h);
  EXPECT_EQ(library.fake.calls[1].dims.d, d);
  for (const wchar_t* name : {L"whole breast", L"FGT"}) {
    SCOPED_TRACE(CString(name).toUtf8());
    const CVol* a = layerNamed(axial, name);
    const CVol* s = layerNamed(sagittal, name);
    ASSERT_TRUE(a && s);
    // The layers come back on the sagittal grid, h x d x w.
    ASSERT_EQ(s->W(), h);
    ASSERT_EQ(s->H(), d);
    ASSERT_EQ(s->D(), w);
    size_t wrong = 0;
    for (int k = 0; k < w; ++k)
      for (int j = 0; j < d; ++j)
        for (int i = 0; i < h; ++i)
          wrong += twk::roiBit(s->frame, i, j, k, 0) != twk::roiBit(a->frame, w - 1 - k, i, d - 1 - j, 0);
    EXPECT_EQ(wrong, 0u);
  }
  EXPECT_TRUE(script.messages.empty());
}

TEST(NetworkSegmentation, EmptyLabelsFailedModelsAndGraspRefusals) {
  Library library(true);
  const fs::path program = programFolder();
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  Documents docs;
  {
    CDrawDoc* doc = docs.open({signalLayer(12, 10, 4, 1, kAxial, breast)});
    CDrawSet* set = doc->GetActiveSet();
    // Nothing found is no failure, and is said: from the row as from the operation.
    library.fake.onlyBackground = true;
    // The row is looked up by menu group and text. A result of 0 means no such row exists, so the
    // test stops there.
    const int row = twk::optest::rowId("AI\\DL", "BreastUnet2D: NUVIK_H130_TimesAsChannels : 3D-ROI layers");
    ASSERT_NE(row, 0);
    // Dispatch still succeeds. Exactly one message reports the empty result, and no layer is
    // added.
    ASSERT_TRUE(TW_DispatchCommand(row, doc->GetActiveOrFirstView()));
    EXPECT_EQ(script.messages, (std::vector<CString>{L"No region was found in the volume"}));
    EXPECT_EQ(set->NumLayers(), 1);
    script.clear();
    // Called directly, an empty result also returns true.
    EXPECT_TRUE(twk::net::SegmentBreastFgtAI(*set, true));
    library.fake.onlyBackground = false;
    library.fake.segmentFails = true;
    script.clear();
    // A failed model load returns false and shows only the library's own message, with no extra
    // one from the command.
    EXPECT_FALSE(twk::net::SegmentBreastFgtAI(*set, false));
    EXPECT_EQ(script.messages, (std::vector<CString>{L"TWKANN_BRUNET2D_SegmentationTmsAsCat : Load model error"}));
    library.fake.segmentFails = false;
    EXPECT_EQ(set->NumLayers(), 1);
  }
  const struct {
    int w, h, t;
    const char* message;
  } cases[] = {{320, 256, 4, "CDrawSet::BRUNET_GRASP4DMC : invalid dimensions"},
               {320, 256, 3, "CDrawSet::BRUNET_GRASP4DMC : invalid dimensions"},
               {256, 320, 4, "CDrawSet::BRUNET_GRASP4DMC : invalid dimensions"},
               {320, 320, 3, "CDrawSet::BRUNET_GRASP4DMC : invalid number of timepoints"},
               {320, 320, 5, "CDrawSet::BRUNET_GRASP4DMC : invalid number of timepoints"},
               {320, 320, 4, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " x " << c.t);
    script.clear();
    library.fake.calls.clear();
    CDrawDoc* doc = docs.open({signalLayer(c.w, c.h, 1, c.t, kAxial, [](int x, int y, int, int) {
      // A 40 x 40 square of 200 at x, y in [100, 140), 100 elsewhere left of x = 160, and 0 to the
      // right. With w = 320, fakeSegment gives label 2 in the square, 1 elsewhere in the left
      // part, and 0 on the right.
      return x >= 100 && x < 140 && y >= 100 && y < 140 ? 200.0 : x < 160 ? 100.0 : 0.0;
    })});
    CDrawSet* set = doc->GetActiveSet();
    // The command is expected to succeed exactly when the case's message is empty.
    EXPECT_EQ(twk::net::BRUNET_GRASP4DMC(*set), !*c.message);
    EXPECT_EQ(script.lastMessage(), CString::fromUtf8(c.message));
    if (*c.message) {
      // A refused size or time count must stop before the network is called, and add no layer.
      EXPECT_TRUE(library.fake.calls.empty());
      EXPECT_EQ(set->NumLayers(), 1);
    } else {
      ASSERT_EQ(library.fake.calls.size(), 1u);
      EXPECT_EQ(library.fake.calls[0].model, wide(program / "AI_models" / "Brunet2D_grasp4d.pt"));
      EXPECT_EQ(library.fake.calls[0].config, wide(program / "AI_models" / "Brunet2D_grasp4d.mcfg"));
      // On success, label 1 becomes "FGT" and label 2 becomes "Lesion (malignant)", added after
      // the source.
      EXPECT_EQ(layerNames(set), (std::vector<CString>{L"/data/breast.nii", L"FGT", L"Lesion (malignant)"}));
    }
  }
}

// The three rows on a float map (the network reads signal-intensity, integer, volumes): one message
// under the operation's name, the network not called, no layer. Two marked integer layers give the
// operand rule's own message, once, and nothing more.
TEST(NetworkSegmentation, FloatVolumeIsRefusedWithOneMessage) {
  Library library(true);
  programFolder();
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  Documents docs;
  // Both the size and the time count match the accepted GRASP shape, so only the real-valued type
  // can cause the refusal.
  CVol* map = twk::testkit::makeVol(FRM_REAL, 320, 320, 1, 4, L"/data/map.nii", 1, 64);
  CDrawDoc* floatDoc = docs.open({twk::testkit::makeLayer(map)});
  CVol* roi = twk::testkit::makeVol(FRM_ROI, 12, 10, 2, 1, L"/data/roi.nii", 1, 1);
  // Two signal layers and an ROI. With the ROI active, the two integer layers are the marked
  // candidates.
  CDrawDoc* twoDoc = docs.open(
      {signalLayer(12, 10, 2, 1, kAxial, breast), signalLayer(12, 10, 2, 1, kAxial, breast), twk::testkit::makeLayer(roi)},
      L"/data/two.twk");
  twoDoc->GetActiveSet()->SetActive(2);  // an ROI: the two marked integer layers compete
  const struct {
    const char* row;
    const char* operation;
  } rows[] = {{"BreastUnet2D: NUVIK_H130_TimesAsChannels : 3D-ROI layers", "CDrawSet::SegmentBreastFgtAI"},
              {"BreastUnet2D: NUVIK_H130_TimesAsCategory : 4D-ROI layers", "CDrawSet::SegmentBreastFgtAI"},
              {"BreastUnet2D :  GRASP4D Multi Class Layers", "CDrawSet::BRUNET_GRASP4DMC"}};
  // Each of the three rows is dispatched against both documents.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    const int row = twk::optest::rowId("AI\\DL", r.row);
    ASSERT_NE(row, 0);
    script.clear();
    // Dispatch itself succeeds. The refusal is reported by a single message prefixed with the
    // operation's name.
    ASSERT_TRUE(TW_DispatchCommand(row, floatDoc->GetActiveOrFirstView()));
    EXPECT_EQ(script.messages,
              (std::vector<CString>{CString::fromUtf8(r.operation) + L" : Signal Intensity volume is required"}));
    EXPECT_TRUE(library.fake.calls.empty());
    EXPECT_EQ(floatDoc->GetActiveSet()->NumLayers(), 1);

    script.clear();
    ASSERT_TRUE(TW_DispatchCommand(row, twoDoc->GetActiveOrFirstView()));
    // Here the refusal comes from the operand choice, under its own prefix, and the network is
    // still not called.
    EXPECT_EQ(script.messages, (std::vector<CString>{CString(L"CDrawSet::WorkVolSI : ") + TW_AMBIGUOUS_LAYERS}));
    EXPECT_TRUE(library.fake.calls.empty());
    // The layer count stays at the three the document opened with.
    EXPECT_EQ(twoDoc->GetActiveSet()->NumLayers(), 3);
  }
}

TEST(NetworkSegmentation, LabelNamesFollowTheTableAndNameTheRest) {
  Documents docs;
  // No library is bound. The split into layers is tested directly on a hand-made label frame.
  CDrawDoc* doc = docs.open({signalLayer(6, 4, 2, 1, kAxial, [](int, int, int, int) { return 1.0; })});
  CDrawSet* set = doc->GetActiveSet();
  CVol* source = set->GetLayerVol(0);
  FramePtr labels(PR_FrameCreate(FRM_INT, 8, DIM3D{6, 4, 2, 1}, true));
  // Row 0 of slice 0 gets labels 0 to 5 along x. All other voxels stay at the frame's initial
  // value.
  for (int x = 0; x < 6; ++x) twk::setVoxelValue(labels.get(), x, 0, 0, 0, x);  // labels 0 .. 5
  // A three-entry name table with null entries at 0 and 2. Label 1 is named "whole breast".
  const wchar_t* names[3] = {nullptr, L"whole breast", nullptr};
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  EXPECT_TRUE(twk::seg::AtlasSplitToLayers(*set, source, labels.get(), names, 3));
  // Label 0 and label 2, which has a null table entry, add no layer. Labels 3 to 5 lie beyond the
  // table and are named "region N".
  EXPECT_EQ(layerNames(set),
            (std::vector<CString>{L"/data/breast.nii", L"whole breast", L"region 3", L"region 4", L"region 5"}));
  const CVol* five = layerNamed(set, L"region 5");
  ASSERT_TRUE(five);
  // Each region layer marks only the voxels of its own label: "region 5" holds x = 5 but not x =
  // 4.
  EXPECT_TRUE(twk::roiBit(five->frame, 5, 0, 0, 0));
  EXPECT_FALSE(twk::roiBit(five->frame, 4, 0, 0, 0));
}

// ---------------------------------------------------------------------------------------------
// Training records
// ---------------------------------------------------------------------------------------------

// Every field of a record, by name; the class arrays by class.
std::map<std::string, double> dump(const FakeTraining& t) {
  const ANNTRAINPARM& r = t.record;
  const ANNAUGMENT& a = r.Augment;
  std::map<std::string, double> f = {
      {"UseGpu", r.UseGpu}, {"TimesAsCategory", r.TimesAsCategory}, {"LabelScheme", r.LabelScheme},
      {"LogHardDice", r.LogHardDice}, {"EvalEvery", r.EvalEvery}, {"TrainFraction", r.TrainFraction},
      {"TestFraction", r.TestFraction}, {"ValidFraction", r.ValidFraction}, {"UnetNlev", r.UnetNlev},
      {"ScaleParam", r.ScaleParam}, {"ScaleMode", r.ScaleMode}, {"SigNormMethod", r.SigNormMethod},
      {"SigNormIntvLo", r.SigNormIntvLo}, {"SigNormIntvHi", r.SigNormIntvHi}, {"NumClasses", r.NumClasses},
      {"TensorType", r.TensorType}, {"SlabR", r.SlabR}, {"NumEpochs", r.NumEpochs}, {"BatchLng", r.BatchLng},
      {"MicrobatchLng", r.MicrobatchLng}, {"NumBaseFeatureLayers", r.NumBaseFeatureLayers},
      {"UseAttnGates", r.UseAttnGates}, {"UseDeepSupervis", r.UseDeepSupervis}, {"UseResidConn", r.UseResidConn},
      {"XentropyAlpha", r.XentropyAlpha}, {"BinLossAlpha", r.BinLossAlpha}, {"DropRate", r.DropRate},
      {"LRscheme", r.LRscheme}, {"LRexpdecay", r.LRexpdecay}, {"Reserved0", r.Reserved[0]},
      {"Reserved1", r.Reserved[1]},
      {"A.ExpandByRegistration", a.ExpandByRegistration}, {"A.ExpandLimit", a.ExpandLimit},
      {"A.ExpandParmA", a.ExpandParmA}, {"A.ExpandParmB", a.ExpandParmB}, {"A.ExpandParmC", a.ExpandParmC},
      {"A.ExpandCount", a.ExpandCount}, {"A.LoadLimit", a.LoadLimit}, {"A.ProbAffine", a.ProbAffine},
      {"A.AffMaxR", a.AffMaxR}, {"A.AffMaxT", a.AffMaxT}, {"A.affMaxScale", a.affMaxScale},
      {"A.affMaxRot", a.affMaxRot}, {"A.affMaxShear", a.affMaxShear}, {"A.affMaxTrans", a.affMaxTrans},
      {"A.WarpProb", a.WarpProb}, {"A.WarpDist", a.WarpDist}, {"A.WarpGaussRad", a.WarpGaussRad},
      {"A.reservedA", a.reservedA}, {"A.reservedB", a.reservedB}, {"A.ProbGRBF", a.ProbGRBF},
      {"A.GRBFgrid", a.GRBFgrid}, {"A.GRBFmaxdisp", a.GRBFmaxdisp}, {"A.GRBFsmoothK", a.GRBFsmoothK},
      {"A.ProbInputGaussNoise", a.ProbInputGaussNoise}, {"A.InputGaussNoiseStdev", a.InputGaussNoiseStdev},
      {"A.ProbSigScaleAndShift", a.ProbSigScaleAndShift}, {"A.SigScaleMax", a.SigScaleMax},
      {"A.SigShiftMax", a.SigShiftMax}, {"A.ProbContrastAdjustment", a.ProbContrastAdjustment},
      {"A.ContrastAdjMax", a.ContrastAdjMax}, {"A.ProbPoisson", a.ProbPoisson}, {"A.ProbMirrorX", a.ProbMirrorX},
      {"A.reservedC", a.reservedC}, {"A.PoissonScale", a.PoissonScale}};
  // All 32 Dice mask entries are always listed, so any mask bit not in a table must read 0.
  for (int c = 0; c < 32; ++c) f["DiceClassMask" + std::to_string(c)] = r.DiceClassMask[c];
  // The W and L entries are listed only for the classes fakeTrain copied, which is none when the
  // pointer was null.
  for (size_t c = 0; c < t.weights.size(); ++c) f["W" + std::to_string(c)] = t.weights[c];
  for (size_t c = 0; c < t.loss.size(); ++c) {
    f["L" + std::to_string(c) + ".Weight"] = t.loss[c].Weight;
    f["L" + std::to_string(c) + ".FP"] = t.loss[c].FPcoef;
    f["L" + std::to_string(c) + ".FN"] = t.loss[c].FNcoef;
    f["L" + std::to_string(c) + ".Exp"] = t.loss[c].Exponent;
  }
  // Records only whether each class array was passed, so a table can require both arrays to be
  // absent.
  f["ClassW"] = r.XentropyClassW != nullptr;
  f["ClassLoss"] = r.ClassLossTable != nullptr;
  return f;
}

TEST(NetworkTraining, EachCommandsRecordIsItsTableWithEveryOtherFieldZero) {
  Library library(true);
  const fs::path work = twk::testing::testFolder("network_work");
  twk::testing::PresetSnapshot presets;
  // The training commands write their log, configuration and model into this folder. The expected
  // paths below are all joined onto it.
  TW_EditOptions().networkWorkFolder = wide(work);
  const fs::path data = twk::testing::testFolder("training_data");
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);

  // The Part's table: unset fields are not listed and must read 0.
  using Fields = std::map<std::string, double>;
  // Adds six augmentation values shared by the GRASP, single-slice and FlexDim tables. They are
  // written by key, so they replace any earlier value.
  auto augmentCommon = [](Fields f) {
    for (const auto& [k, v] : Fields{{"A.ProbInputGaussNoise", 0.5}, {"A.InputGaussNoiseStdev", 0.005},
                                     {"A.SigScaleMax", 0.05}, {"A.SigShiftMax", 0.05}, {"A.ContrastAdjMax", 0.05},
                                     {"A.PoissonScale", 200.0}})
      f[k] = v;
    return f;
  };
  // The Unet3D record has neither class array, so both presence flags are 0 and there are no W or
  // L entries.
  const Fields unet3d = {{"UseGpu", 1}, {"EvalEvery", 1}, {"TrainFraction", 0.9}, {"ValidFraction", 0.1},
                         {"UnetNlev", 4}, {"SigNormMethod", 1}, {"SigNormIntvLo", -1024}, {"SigNormIntvHi", 2048},
                         {"NumClasses", 2}, {"TensorType", 6}, {"NumEpochs", 400}, {"BatchLng", 5},
                         {"NumBaseFeatureLayers", 6}, {"UseResidConn", 1}, {"A.ProbAffine", 1.0}, {"A.AffMaxR", 0.2},
                         {"A.AffMaxT", 20.0}, {"A.WarpDist", 1000.0}, {"A.WarpGaussRad", 40.0}, {"A.GRBFgrid", 10},
                         {"A.GRBFmaxdisp", 10.0}, {"A.GRBFsmoothK", 2.0}, {"A.InputGaussNoiseStdev", 0.01},
                         {"A.ProbSigScaleAndShift", 0.5}, {"A.SigScaleMax", 0.3}, {"A.SigShiftMax", 0.1},
                         {"A.ProbContrastAdjustment", 0.5}, {"A.ContrastAdjMax", 0.25}, {"A.ProbPoisson", 1.0},
                         {"A.PoissonScale", 200.0}, {"ClassW", 0}, {"ClassLoss", 0}};
  Fields grasp = augmentCommon(
      {{"UseGpu", 1}, {"LabelScheme", 1}, {"EvalEvery", 1}, {"TrainFraction", 0.8}, {"TestFraction", 0.1},
       {"ValidFraction", 0.1}, {"UnetNlev", 4}, {"ScaleParam", 1.0}, {"SigNormMethod", 3}, {"NumClasses", 9},
       {"DiceClassMask1", 1}, {"DiceClassMask2", 1}, {"TensorType", 6}, {"NumEpochs", 5}, {"BatchLng", 128},
       {"MicrobatchLng", 8}, {"NumBaseFeatureLayers", 32}, {"UseResidConn", 1}, {"XentropyAlpha", 0.9},
       {"A.ExpandLimit", -1}, {"A.ExpandParmA", 30.0}, {"A.ExpandParmB", 3.0}, {"A.ExpandParmC", 1.0},
       {"A.ExpandCount", 5}, {"A.LoadLimit", -1}, {"A.ProbAffine", 1.0}, {"A.affMaxScale", 1.5},
       {"A.affMaxRot", 20.0}, {"A.affMaxShear", 5.0}, {"A.affMaxTrans", 40.0}, {"A.WarpProb", 1.0},
       {"A.WarpDist", 5.0}, {"A.WarpGaussRad", 30.0}, {"A.reservedA", 12.0}, {"A.reservedB", 32.0},
       {"LRscheme", 1}, {"LRexpdecay", 0.995}, {"ClassW", 1}, {"ClassLoss", 1}});
  // One cross-entropy weight and one row of loss entries per class, nine classes in all.
  const double graspWeights[9] = {0.2, 1.3, 2.0, 2.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  const double graspLoss[9][4] = {{0.05, 0.5, 0.5, 1.33}, {2.0, 0.4, 0.6, 1.33}, {3.0, 0.2, 0.8, 1.33},
                                  {3.0, 0.2, 0.8, 1.33},  {1.0, 0.4, 0.6, 1.33}, {1.0, 0.4, 0.6, 1.33},
                                  {0.5, 0.4, 0.6, 1.33},  {0.5, 0.4, 0.6, 1.33}, {1.0, 0.4, 0.6, 1.33}};
  auto addClasses = [](Fields& f, int n, const double* weights, const double (*loss)[4]) {
    for (int c = 0; c < n; ++c) {
      // The weights come back through `std::vector<float>`. Rounding the expected value through
      // float first makes it exact: for example, 0.2 as a double differs from float 0.2 by more
      // than EXPECT_DOUBLE_EQ allows.
      f["W" + std::to_string(c)] = double(float(weights[c]));
      f["L" + std::to_string(c) + ".Weight"] = loss[c][0];
      f["L" + std::to_string(c) + ".FP"] = loss[c][1];
      f["L" + std::to_string(c) + ".FN"] = loss[c][2];
      f["L" + std::to_string(c) + ".Exp"] = loss[c][3];
    }
  };
  addClasses(grasp, 9, graspWeights, graspLoss);
  Fields single = augmentCommon(
      {{"UseGpu", 1}, {"LabelScheme", 2}, {"EvalEvery", 1}, {"TrainFraction", 0.8}, {"ValidFraction", 0.2},
       {"UnetNlev", 4}, {"ScaleParam", 1.0}, {"SigNormMethod", 4}, {"NumClasses", 3}, {"TensorType", 6},
       {"NumEpochs", 200}, {"BatchLng", 8}, {"MicrobatchLng", 4}, {"NumBaseFeatureLayers", 64}, {"UseResidConn", 1},
       {"XentropyAlpha", 1.0}, {"DropRate", 0.1}, {"A.ExpandLimit", -1}, {"A.ExpandParmA", 30.0},
       {"A.ExpandParmB", 3.0}, {"A.ExpandParmC", 1.0}, {"A.ExpandCount", 50}, {"A.ProbAffine", 1.0},
       {"A.AffMaxR", 0.3}, {"A.AffMaxT", 40.0}, {"A.WarpProb", 0.5}, {"A.WarpDist", 2000.0},
       {"A.WarpGaussRad", 20.0}, {"A.GRBFgrid", 10}, {"A.GRBFmaxdisp", 10.0}, {"A.GRBFsmoothK", 2.0},
       {"LRscheme", 1}, {"LRexpdecay", 0.995}, {"ClassW", 1}, {"ClassLoss", 1}});
  const double ones[3] = {1, 1, 1};
  const double singleLoss[3][4] = {{1.0, 0.5, 0.5, 1.0}, {1.0, 0.5, 0.5, 1.0}, {1.0, 0.5, 0.5, 1.0}};
  addClasses(single, 3, ones, singleLoss);
  // The two FlexDim runs differ only in TimesAsCategory, which depends on the first Yes/No answer.
  auto flexDim = [&](bool category) {
    Fields f = augmentCommon(
        {{"UseGpu", 1}, {"TimesAsCategory", category ? 1 : 0}, {"LabelScheme", 2}, {"EvalEvery", 1},
         {"TrainFraction", 0.8}, {"ValidFraction", 0.2}, {"UnetNlev", 4}, {"ScaleParam", 1.0}, {"SigNormMethod", 4},
         {"NumClasses", 3}, {"DiceClassMask2", 1}, {"TensorType", 6}, {"NumEpochs", 100}, {"BatchLng", 16},
         {"MicrobatchLng", 8}, {"NumBaseFeatureLayers", 38}, {"UseResidConn", 1}, {"XentropyAlpha", 1.0},
         {"A.ExpandLimit", -1}, {"A.ExpandParmA", 30.0}, {"A.ExpandParmB", 3.0}, {"A.ExpandParmC", 1.0},
         {"A.ExpandCount", 5}, {"A.LoadLimit", -1}, {"A.ProbAffine", 0.5}, {"A.affMaxScale", 1.5},
         {"A.affMaxRot", 20.0}, {"A.affMaxShear", 5.0}, {"A.affMaxTrans", 40.0}, {"A.WarpProb", 0.5},
         {"A.WarpDist", 5.0}, {"A.WarpGaussRad", 30.0}, {"A.ProbMirrorX", 0.5}, {"LRscheme", 1},
         {"LRexpdecay", 0.995}, {"ClassW", 1}, {"ClassLoss", 1}});
    const double weights[3] = {0.3, 1.0, 1.3};
    const double loss[3][4] = {{0.0, 0.5, 0.5, 0.75}, {0.4, 0.55, 0.45, 1.5}, {0.8, 0.3, 0.7, 2.0}};
    addClasses(f, 3, weights, loss);
    return f;
  };
  const CString w = wide(work);
  const struct {
    const char* command;
    std::function<bool()> run;
    std::function<void()> answers;
    Fields expected;
    std::vector<CString> paths;  // log, configuration, model, fold table
  } cases[] = {
      {"Train Unet3D", [] { return TW_TrainUnet3D(); }, [&] { script.answerFolder(wide(data)); }, unet3d,
       {PR_JoinPath(w, L"TwkUnet.txt"), L"", L"", L""}},
      {"Train BRUNET2D (GRASP)", [] { return TW_TrainBRUNET2D_GRASP(); }, [&] { script.answerFolder(wide(data)); },
       grasp,
       {PR_JoinPath(w, L"TwkBRUNET2D.txt"), PR_JoinPath(w, L"Brunet2D_grasp4d.mcfg"),
        PR_JoinPath(w, L"Brunet2D_grasp4d.pt"), PR_JoinPath(w, L"Brunet2D_grasp4d_DICEtable.txt")}},
      {"Train BRUNET2D (NUVIK Single Slice Data)", [] { return TW_TrainBRUNET2D_SingleSlice(); },
       [&] { script.answerFolder(wide(data)); }, single,
       {PR_JoinPath(w, L"NUVIK_H131_Unet_SB_2Dx4.txt"), PR_JoinPath(w, L"NUVIK_H131_Unet_SB_2Dx4.mcfg"),
        PR_JoinPath(w, L"NUVIK_H131_Unet_SB_2Dx4.pt"), PR_JoinPath(w, L"NUVIK_H131_Unet_SB_2Dx4_DICEtable.txt")}},
      {"Train BRUNET2D with FlexDim, Yes", [] { return TW_TrainBRUNET2D_FlexDim(); },
       [&] { script.answerFolder(wide(data)).answerMessage(IDYES).answerMessage(IDYES); }, flexDim(true),
       {PR_JoinPath(w, L"NUVIK100H_BrunetH130_TmsAsCat.txt"), PR_JoinPath(w, L"NUVIK100H_BrunetH130_TmsAsCat.mcfg"),
        PR_JoinPath(w, L"NUVIK100H_BrunetH130_TmsAsCat.pt"),
        PR_JoinPath(w, L"NUVIK100H_BrunetH130_TmsAsCat_DICEtable.txt")}},
      {"Train BRUNET2D with FlexDim, No", [] { return TW_TrainBRUNET2D_FlexDim(); },
       [&] { script.answerFolder(wide(data)).answerMessage(IDNO).answerMessage(IDYES); }, flexDim(false),
       {PR_JoinPath(w, L"NUVIK100H_BrunetH130_TmsAsChan.txt"), PR_JoinPath(w, L"NUVIK100H_BrunetH130_TmsAsChan.mcfg"),
        PR_JoinPath(w, L"NUVIK100H_BrunetH130_TmsAsChan.pt"),
        PR_JoinPath(w, L"NUVIK100H_BrunetH130_TmsAsChan_DICEtable.txt")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    script.clear();
    library.fake.trainings.clear();
    c.answers();
    EXPECT_TRUE(c.run());
    // All queued answers must be used up, so the command asked exactly the questions it was
    // expected to ask.
    EXPECT_FALSE(script.pendingAnswers());
    ASSERT_EQ(library.fake.trainings.size(), 1u);
    const FakeTraining& t = library.fake.trainings[0];
    const Fields got = dump(t);
    // Fields absent from the table must read 0. This catches any field the command sets that the
    // table does not list.
    for (const auto& [name, value] : got) {
      const auto e = c.expected.find(name);
      EXPECT_DOUBLE_EQ(value, e == c.expected.end() ? 0.0 : e->second) << name;
    }
    // The reverse check: every name in the table must exist in the dump, so a misspelt key fails
    // instead of passing silently.
    for (const auto& [name, value] : c.expected) EXPECT_TRUE(got.count(name)) << name;
    // The folder picked by the user is handed to the trainer unchanged.
    EXPECT_EQ(t.folder, wide(data));
    EXPECT_EQ(t.log, c.paths[0]);
    EXPECT_EQ(t.config, c.paths[1]);
    EXPECT_EQ(t.model, c.paths[2]);
    EXPECT_EQ(t.foldTable, c.paths[3]);
    // The log reaches the text viewer after the run.
    EXPECT_EQ(script.shownFiles, std::vector<CString>{c.paths[0]});
  }
  // The FlexDim confirmation names the three files as they will be written (the library adds the
  // fold, "_f0", to the configuration and the model); No there trains nothing.
  script.clear();
  library.fake.trainings.clear();
  // No selects the channel layout, and the second No declines the confirmation.
  script.answerFolder(wide(data)).answerMessage(IDNO).answerMessage(IDNO);
  EXPECT_FALSE(TW_TrainBRUNET2D_FlexDim());
  // The confirmation lists the log as written, and the configuration and model with "_f0"
  // inserted, followed by the question.
  EXPECT_EQ(script.lastMessage(), PR_JoinPath(w, L"NUVIK100H_BrunetH130_TmsAsChan.txt") + L"\n" +
                                      PR_JoinPath(w, L"NUVIK100H_BrunetH130_TmsAsChan_f0.mcfg") + L"\n" +
                                      PR_JoinPath(w, L"NUVIK100H_BrunetH130_TmsAsChan_f0.pt") + L"\nProceed ?");
  script.clear();
  // Cancel at the layout question ends the command before any confirmation.
  script.answerFolder(wide(data)).answerMessage(IDCANCEL);
  EXPECT_FALSE(TW_TrainBRUNET2D_FlexDim());
  // Trainings were cleared before the No run, so an empty list shows that neither declined run
  // reached the trainer.
  EXPECT_TRUE(library.fake.trainings.empty());
  EXPECT_TRUE(script.shownFiles.empty());
  // A failed run says so before the log is shown.
  script.clear();
  // The trainer records the run but reports failure.
  library.fake.trainingSucceeds = false;
  script.answerFolder(wide(data));
  EXPECT_FALSE(TW_TrainBRUNET2D_GRASP());
  EXPECT_EQ(script.messages, std::vector<CString>{L"TW_TrainBRUNET2D_GRASP : Training failed"});
  // After a failure, exactly one message is shown, and the log is still shown once.
  EXPECT_EQ(script.shownFiles.size(), 1u);
}

TEST(NetworkTraining, PreparationAsksBeforeDeletingAndRefusesNestedFolders) {
  Library library(true);
  const fs::path images = twk::testing::testFolder("prep_images");
  const fs::path masks = twk::testing::testFolder("prep_masks");
  const fs::path out = twk::testing::testFolder("prep_out");
  const fs::path kept = out / "kept.nii";
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  // Puts a file in the output folder, so a test can see whether the folder was emptied.
  auto fill = [&] { std::ofstream(kept) << "x"; };
  // The crop command asks for the image and mask folders as text, then for an output folder
  // through the picker.
  auto cropAnswers = [&](const fs::path& output) {
    script.answerValuesText({wide(images), wide(masks)}).answerFolder(wide(output));
  };
  // No at the deletion question: nothing deleted, nothing prepared.
  fill();
  cropAnswers(out);
  // No at the deletion question. The command returns false and the file stays.
  script.answerMessage(IDNO);
  EXPECT_FALSE(TW_PrepareTrainingSetCropCommonRect());
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(script.lastMessage(), CString(L"All files in ") + wide(out) + L" will be deleted.\nProceed?");
  // Depths give size multiples 2^depth; Yes and No pick the common or the minimal rectangle.
  const struct {
    int depth, multiple;
    bool common;
  } depths[] = {{4, 16, true}, {5, 32, false}, {0, 1, true}};
  for (const auto& d : depths) {
    SCOPED_TRACE(d.depth);
    fill();
    script.clear();
    cropAnswers(out);
    // Answer order after the folders: Yes to deletion, resolution and inflation as text, the depth
    // as a value, then Yes for the common rectangle or No for the minimal one.
    script.answerMessage(IDYES).answerValuesText({L"1.0", L"30.0"}).answerValues({double(d.depth)});
    script.answerMessage(d.common ? IDYES : IDNO);
    EXPECT_TRUE(TW_PrepareTrainingSetCropCommonRect());
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(library.fake.sizeMultiple, d.multiple);
    EXPECT_EQ(library.fake.commonRect, d.common);
    // The last message shown is the rectangle question, so no message follows a successful
    // preparation.
    EXPECT_EQ(script.messages.back(), CString(L"Use CommonBoundRect"));
  }
  // An output folder that is an input folder, inside one or around one is refused before anything.
  const int before = library.fake.preparations;
  // The input folder itself, the same folder spelt with "/.", a folder inside the mask folder, and
  // the folder that contains the inputs.
  for (const fs::path& bad : {images, images / ".", masks / "sub", images.parent_path()}) {
    SCOPED_TRACE(bad.string());
    fs::create_directories(bad);
    script.clear();
    cropAnswers(bad);
    EXPECT_FALSE(TW_PrepareTrainingSetCropCommonRect());
    // Only the folder answers were queued, so "nothing pending" plus false means the command
    // stopped after the picker, before the deletion question.
    EXPECT_FALSE(script.pendingAnswers());
  }
  // The BRUNET2D pairs: asked first now, and never the original folder itself or one inside it.
  fill();
  script.clear();
  // The BRUNET2D command takes its input and output folders as text, then asks the deletion
  // question. No leaves the file in place.
  script.answerValuesText({wide(images), wide(out)}).answerMessage(IDNO);
  EXPECT_FALSE(TW_PrepareTrainingSetBRUNET2D());
  EXPECT_TRUE(fs::exists(kept));
  for (const fs::path& bad : {images, masks / "sub"}) {
    script.clear();
    // Output equal to the input folder, and output inside the input folder. Both are refused
    // before any question that would consume an answer.
    script.answerValuesText({wide(bad == images ? images : masks), wide(bad)});
    EXPECT_FALSE(TW_PrepareTrainingSetBRUNET2D());
    EXPECT_FALSE(script.pendingAnswers());
  }
  // Every refusal since `before` happened ahead of the library call.
  EXPECT_EQ(library.fake.preparations, before);
  script.clear();
  // Yes empties the output folder and the preparation runs exactly once.
  script.answerValuesText({wide(images), wide(out)}).answerMessage(IDYES);
  EXPECT_TRUE(TW_PrepareTrainingSetBRUNET2D());
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(library.fake.preparations, before + 1);
}

// Both preparations from their rows: the library writes the pairs into a work folder of their own;
// only when it succeeded are the output folder's files replaced by them. A preparation the library
// refuses (a wrong input folder) leaves the user's files in the output folder, which a Yes to "All
// files in ... will be deleted" agreed to give up for the pairs (they were deleted before the call).
TEST(NetworkTraining, PreparationsReplaceTheOutputFolderOnlyWithTheirPairs) {
  Library library(true);
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const fs::path images = twk::testing::testFolder("staged_images");
  const fs::path masks = twk::testing::testFolder("staged_masks");
  const fs::path out = twk::testing::testFolder("staged_out");
  const struct {
    const char* row;
    std::function<void()> answers;
  } rows[] = {
      {"Unet Binary Segmentation > Pancreas > Prepare Training Set by Cropping to Common Rectangle",
       [&] {
         // Both rows go through dispatch with the same answers the direct tests use, including Yes
         // to deletion and depth 4.
         script.answerValuesText({wide(images), wide(masks)}).answerFolder(wide(out)).answerMessage(IDYES);
         script.answerValuesText({L"1.0", L"30.0"}).answerValues({4.0}).answerMessage(IDYES);
       }},
      {"Breast Unet 2D > Prepare Training Set BRUNET2D (VIBE)",
       [&] { script.answerValuesText({wide(images), wide(out)}).answerMessage(IDYES); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    const int id = twk::optest::rowId("Workflows", r.row);
    ASSERT_NE(id, 0);
    // Each row runs once refused and once successful, each time on a fresh output folder that
    // holds one file of the user's.
    for (const bool succeeds : {false, true}) {
      fs::remove_all(out);
      fs::create_directories(out);
      std::ofstream(out / "my_notes.txt") << "the user's";
      library.fake.preparationSucceeds = succeeds;
      script.clear();
      r.answers();
      // Dispatch returns true in both cases. The outcome shows only in the output folder's files.
      ASSERT_TRUE(TW_DispatchCommand(id, nullptr));
      EXPECT_FALSE(script.pendingAnswers());
      // When the library refuses, the user's file survives and no pair appears. On success, the
      // folder holds the pairs and not the user's file.
      EXPECT_EQ(fs::exists(out / "my_notes.txt"), !succeeds);
      EXPECT_EQ(fs::exists(out / "image_0.nii"), succeeds);
      EXPECT_EQ(fs::exists(out / "mask_0.nii"), succeeds);
    }
  }
  library.fake.preparationSucceeds = true;
}

// "Prepare Training Set by Cropping to Common Rectangle" from its row: a working resolution that is
// not positive, and an inflation below 0 or of more voxels than any volume has
// (2^31 mm once overflowed the library's margin) are refused by name before the output folder is
// emptied; the library is not called.
TEST(NetworkTraining, PreparationRefusesMarginsNoVolumeHas) {
  Library library(true);
  const fs::path images = twk::testing::testFolder("margin_images");
  const fs::path masks = twk::testing::testFolder("margin_masks");
  const fs::path out = twk::testing::testFolder("margin_out");
  const fs::path kept = out / "kept.nii";
  // This file must still exist after every refusal, which proves the folder was not emptied.
  std::ofstream(kept) << "x";
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  const int id = twk::optest::rowId("Workflows",
                                    "Unet Binary Segmentation > Pancreas > Prepare Training Set by Cropping to Common Rectangle");
  ASSERT_NE(id, 0);
  const wchar_t* where = L"TW_PrepareTrainingSetCropCommonRect : ";
  const struct {
    const wchar_t* resolution;
    const wchar_t* inflate;
    const wchar_t* message;
  } cases[] = {
      {L"1", L"2147483648", L"Inflate rectangle (mm) 2.14748e+09 is 2.14748e+09 voxels of 1 mm; at most 4096 voxels are added"},
      {L"0.5", L"2049", L"Inflate rectangle (mm) 2049 is 4098 voxels of 0.5 mm; at most 4096 voxels are added"},
      {L"1", L"1e300", L"Inflate rectangle (mm) 1e+300 is 1e+300 voxels of 1 mm; at most 4096 voxels are added"},
      {L"1", L"-1", L"Inflate rectangle (mm) -1 must be a number of 0 or more"},
      {L"0", L"30", L"Working resolution (mm) 0 must be a positive number"},
      {L"-0.5", L"30", L"Working resolution (mm) -0.5 must be a positive number"},
  };
  const int before = library.fake.preparations;
  for (const auto& c : cases) {
    SCOPED_TRACE(CString(c.message).toUtf8());
    script.clear();
    script.answerValuesText({wide(images), wide(masks)}).answerFolder(wide(out));
    script.answerMessage(IDYES).answerValuesText({c.resolution, c.inflate});
    // Dispatch succeeds. The refusal is the last message, prefixed with the command's name.
    ASSERT_TRUE(TW_DispatchCommand(id, nullptr));
    EXPECT_EQ(script.lastMessage(), CString(where) + c.message);
    EXPECT_TRUE(fs::exists(kept));
  }
  // None of the six cases reached the library.
  EXPECT_EQ(library.fake.preparations, before);
}

// The two case-folder commands need no library: a folder (or two) asked for, the core's tool run on
// it, its report shown; Cancel at a picker changes nothing.
TEST(NetworkTraining, GraspPreparationAndLeftRightSplitRunOnTheirFolders) {
  // The library is left unbound. These commands must work without it.
  Library absent(false);
  const fs::path cases = twk::testing::testFolder("grasp_cases");
  const fs::path halves = twk::testing::testFolder("grasp_halves");
  const DIM3D dims{4, 2, 1, 1};
  const SPC spc{1, 1, 1};
  const std::vector<double> image{1, 2, 3, 4, 5, 6, 7, 8};
  // The mask holds one value, 11, above 8, which the report says is clamped to 8.
  const std::vector<uint32_t> mask{0, 1, 1, 0, 0, 1, 11, 0};
  // The image is written with 64-bit voxels and the label with 32-bit voxels, on a 4 x 2 x 1 grid
  // of 1 mm spacing.
  ASSERT_TRUE(VA_NiftiSaveVol(wide(cases / "left breast.nii"), image.data(), 64, &dims, &spc, nullptr, nullptr, nullptr,
                              1, nullptr, false));
  ASSERT_TRUE(VA_NiftiSaveVol(wide(cases / "left breast_label.nii"), mask.data(), 32, &dims, &spc, nullptr, nullptr,
                              nullptr, 1, nullptr, false));
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  // Cancel at the folder picker returns false and leaves the case files as they were.
  script.cancelPicker();
  EXPECT_FALSE(TW_PrepareGraspDataset());
  EXPECT_TRUE(fs::exists(cases / "left breast.nii"));
  script.answerFolder(wide(cases));
  EXPECT_TRUE(TW_PrepareGraspDataset());
  // The report lists each renaming. For the mask, it gives the count of clamped values and where
  // the unchanged mask was kept.
  EXPECT_EQ(script.lastMessage(),
            CString(L"left breast.nii -> image_0.nii\nleft breast_label.nii -> mask_0.nii : "
                    L"1 label values above 8 set to 8 (original in ") +
                wide(cases / "original_masks" / "left breast_label.nii") + L")\n");
  EXPECT_TRUE(fs::exists(cases / "image_0.nii"));
  EXPECT_TRUE(fs::exists(cases / "mask_0.nii"));

  script.clear();
  // Cancel at the text prompt returns false and writes nothing into the halves folder.
  script.cancelValues();
  EXPECT_FALSE(TW_SplitCasesLeftRight());
  EXPECT_TRUE(fs::is_empty(halves));
  script.answerValuesText({wide(cases), wide(halves)});
  EXPECT_TRUE(TW_SplitCasesLeftRight());
  // The one case yields two numbered pairs in the output folder.
  for (const char* name : {"image_0.nii", "mask_0.nii", "image_1.nii", "mask_1.nii"}) EXPECT_TRUE(fs::exists(halves / name)) << name;
  // Again into the same folder: its files are not written over.
  script.clear();
  script.answerValuesText({wide(cases), wide(halves)});
  // A second run into the same folder fails on the first file that already exists, and names it.
  EXPECT_FALSE(TW_SplitCasesLeftRight());
  EXPECT_EQ(script.lastMessage(), CString(L"VA_BRUNET2D_SplitTheCasesLR : File exists : ") + wide(halves / "image_0.nii"));
  EXPECT_FALSE(script.pendingAnswers());
}

// ---------------------------------------------------------------------------------------------
// Compression and denoising on the layer set
// ---------------------------------------------------------------------------------------------

TEST(VolumeCompression, OperandsResultLayersAndReport) {
  Documents docs;
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  // An integer-valued ramp with a small pattern of period 5, so every voxel is a whole number
  // above 1000.
  auto ct = [](int x, int y, int z, int) { return 1000.0 + 3 * x + 5 * y + 7 * z + ((x * 7 + y * 3 + z) % 5); };
  CDrawDoc* doc = docs.open({signalLayer(24, 20, 6, 1, kAxial, ct)});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  // Each trial on the signal layer (the result layers become active).
  for (bool (*trial)(CDrawSet&, CDrawView*) :
       {twk::net::TrivialCompressVolume, twk::net::YNet_CompressVolume, twk::net::EquiNet_DenoiseVolume}) {
    // The signal layer is made active before each trial, because each result layer becomes active
    // and would otherwise be the next operand.
    set->SetActive(0);
    ASSERT_TRUE(trial(*set, view)) << script.lastMessage().toUtf8();
  }
  EXPECT_EQ(layerNames(set),
            (std::vector<CString>{L"/data/breast.nii", L"Trivial residual", L"Ynet residual", L"denoise"}));
  const CVol* trivial = layerNamed(set, L"Trivial residual");
  ASSERT_TRUE(trivial);
  // Slice 0 of the trivial residual keeps the raw values.
  EXPECT_EQ(twk::voxelValue(trivial->frame, 3, 4, 0, 0), ct(3, 4, 0, 0));
  // Later slices hold the difference from the slice before. Example: ct(3,4,2) = 1043 and
  // ct(3,4,1) = 1040, so the voxel reads 3.
  EXPECT_EQ(twk::voxelValue(trivial->frame, 3, 4, 2, 0), ct(3, 4, 2, 0) - ct(3, 4, 1, 0));
  // The result layers are shown with the operand's window.
  EXPECT_EQ(set->GetLayer(1)->filter.level, set->GetLayer(0)->filter.level);
  EXPECT_EQ(set->GetLayer(1)->filter.width, set->GetLayer(0)->filter.width);
  script.clear();
  // The report's text: seven figures, the improvement against the JPEG-LS estimate.
  set->SetActive(0);
  // This run is checked by its single information message, a report.
  ASSERT_TRUE(twk::net::EquiNet_CompressVolume(*set, view));
  ASSERT_EQ(script.messages.size(), 1u);
  EXPECT_EQ(script.messageTypes[0], unsigned(MB_OK | MB_ICONINFORMATION));
  const std::string report = script.messages[0].toUtf8();
  // The report starts with the total and contains the compressed size and the elapsed time.
  EXPECT_EQ(report.rfind("EquiNet Total : ", 0), 0u);
  EXPECT_NE(report.find(" (bytes)\nEquiNet CompSz="), std::string::npos);
  EXPECT_NE(report.find("\nElapsed="), std::string::npos);
  // Improvement is the LOCOI size over the EquiNet size: 4 / 2 gives 2.
  EXPECT_EQ(twk::net::EquiNetReportText(100, 2, 1.5, 4, 2.5, 0.25),
            CString(L"EquiNet Total : 100.000000 (bytes)\nEquiNet CompSz=2.000000\nEquiNet AvgDif=1.500000\n"
                    L"LOCOI CompSz=4.000000\nLOCOI AvgDif=2.500000\nImprovement =2.000000\nElapsed=0.250000 (sec)\n"));
  // With an EquiNet size of 0, Improvement reads "n/a" instead of a quotient.
  EXPECT_EQ(twk::net::EquiNetReportText(0, 0, 0, 4, 2.5, 0.25),
            CString(L"EquiNet Total : 0.000000 (bytes)\nEquiNet CompSz=0.000000\nEquiNet AvgDif=0.000000\n"
                    L"LOCOI CompSz=4.000000\nLOCOI AvgDif=2.500000\nImprovement =n/a\nElapsed=0.250000 (sec)\n"));
}

TEST(VolumeCompression, RealVolumesAndRoisAreRefusedWhereTheyMust) {
  Documents docs;
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  // A real-valued volume with fractional values, so no integer reading fits it.
  CVol* real = twk::testkit::makeVol(FRM_REAL, 8, 8, 3, 1, L"/data/map.nii", 1, 64);
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) twk::setVoxelValue(real->frame, x, y, z, 0, x + 0.5 * y + z);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(real)});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  const struct {
    const char* name;
    bool (*run)(CDrawSet&, CDrawView*);
  } compressors[] = {{"CDrawSet::TrivialCompressVolume", twk::net::TrivialCompressVolume},
                     {"CDrawSet::YNet_CompressVolume", twk::net::YNet_CompressVolume},
                     {"CDrawSet::EquiNet_CompressVolume", twk::net::EquiNet_CompressVolume}};
  // All three compressors refuse a real volume with one message under their own name, and add no
  // layer.
  for (const auto& c : compressors) {
    SCOPED_TRACE(c.name);
    script.clear();
    EXPECT_FALSE(c.run(*set, view));
    EXPECT_EQ(script.lastMessage(), CString::fromUtf8(c.name) + L" : Signal Intensity volume is required");
  }
  EXPECT_EQ(set->NumLayers(), 1);
  // Denoising accepts the real volume and adds one layer.
  EXPECT_TRUE(twk::net::EquiNet_DenoiseVolume(*set, view));
  EXPECT_EQ(set->NumLayers(), 2);
  // An ROI alone is no operand.
  CVol* roi = twk::testkit::makeVol(FRM_ROI, 8, 8, 3, 1, L"/data/roi.nii", 1, 1);
  CDrawDoc* roiDoc = docs.open({twk::testkit::makeLayer(roi)});
  // An ROI-only document is refused by every compressor, with a different message.
  for (const auto& c : compressors) {
    script.clear();
    EXPECT_FALSE(c.run(*roiDoc->GetActiveSet(), Documents::viewOf(roiDoc)));
    EXPECT_EQ(script.lastMessage(), CString::fromUtf8(c.name) + L" : Integer or Real volume is required");
  }
  script.clear();
  // Denoising refuses the ROI the same way and adds no layer.
  EXPECT_FALSE(twk::net::EquiNet_DenoiseVolume(*roiDoc->GetActiveSet(), Documents::viewOf(roiDoc)));
  EXPECT_EQ(script.lastMessage(), CString(L"CDrawSet::EquiNet_DenoiseVolume : Integer or Real volume is required"));
  EXPECT_EQ(roiDoc->GetActiveSet()->NumLayers(), 1);
}

}  // namespace
