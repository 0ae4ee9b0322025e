// The automatic build test: the core group's wall time through the driver and harness against the
// same features called directly (open the files, save and reopen the document) in the same run, and
// the comparison of a 256^3 real layer with its reference document against numpy's mean absolute
// difference of the same arrays loaded by nibabel (Debian's python3).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>
#include <string>

#include "AppOptions.h"
#include "BenchKit.h"
#include "BuildTestDriver.h"
#include "BuildTestHarness.h"
#include "BatchFolders.h"
#include "BiasFieldOperations.h"
#include "BrainMaskOperations.h"
#include "BrainOperations.h"
#include "EdgeWaveOperations.h"
#include "PfHolder.h"
#include "VesselInputFunction.h"
#include "filters/NonUniformity.h"
#include "ops/VolumeOps.h"
#include "roi/EdgeWave.h"
#include "BuildTestSteps.h"
#include "AutofocusDialogs.h"
#include "AutofocusPresets.h"
#include "CommandTable.h"
#include "RadiomicsOperations.h"
#include "RoiStat4D.h"
#include "RoiStatisticsOperation.h"
#include "TwkMem.h"
#include "roi/Radiomics.h"
#include "DetectorOperations.h"
#include "DicomLoad.h"
#include "BenchViews.h"
#include "DocHooks.h"
#include "DocTestKit.h"
#include "FilterDialogs.h"
#include "TextureOperations.h"
#include "filters/BiasField.h"
#include "roi/Ridges.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "ImageOpen.h"
#include "AbtBenchKit.h"
#include "ScriptedUi.h"
#include "Vol.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

namespace fs = std::filesystem;

// Each benchmark that takes this copy deletes it with fs::remove_all after its loop, so the runs
// may write into it, as the save test does with Original_S.twk.
fs::path copyTree() { return twk::bench::CopyAbtTree(""); }

// Every path given to the program's document and option calls goes through here as a CString.
CString wide(const fs::path& p) { return twk::bench::WidePath(p); }

// Called between the feature blocks so that the documents of one block are not open during the
// next.
void closeAll() { TW_CloseAllDocumentsBut(nullptr, false); }

// Documents get a view, as in the program (operations that make documents need one); every
// document still open is closed at the end.
struct Views : twk::bench::BatchViews {
  Views() : BatchViews(fs::temp_directory_path()) {}
  ~Views() { TW_CloseAllDocumentsBut(nullptr, false); }
};

// The work folder that document files need.
struct WorkFolder {
  // saved is the only member, so it is initialised before the body overwrites tempFolder; the
  // destructor puts that value back.
  WorkFolder() : saved(TW_Options().tempFolder) { TW_EditOptions().tempFolder = wide(fs::temp_directory_path()); }
  ~WorkFolder() { TW_EditOptions().tempFolder = saved; }
  CString saved;
};

// No iteration count is set, so the library chooses it; each iteration runs the whole core group
// and the loop stops at the first run that does not pass.
void BM_CoreGroupThroughTheHarness(benchmark::State& state) {
  // BM_CoreFeaturesDirectly makes the same two calls, so both sides start from the same autofocus
  // settings.
  TW_InitAutofocus3DDefaults();
  TW_InitAutofocus4DDefaults();
  // ui collects the messages that decide pass or fail below; scoped must outlive views, so the
  // documents are closed while the scripted UI is still in place.
  twk::ScriptedUi ui;
  twk::ScopedUi scoped(ui);
  Views views;
  // The tree is copied once before the loop and exported to the harness through TARNWICK_ABT_ROOT,
  // so every iteration runs against the same copy; it is removed only after that variable is
  // unset.
  const fs::path tree = copyTree();
  ::setenv("TARNWICK_ABT_ROOT", tree.c_str(), 1);
  ABT_GROUPS groups;
  // Only the core group is filled, so ABT_RunGroups has nothing else to run.
  groups[ABT_CORE] = ABT_CoreTests();
  WorkFolder work;
  // The user options dialog is bound by the program's windows; its silent apply is left out of both
  // sides of the measure.
  const bool boundHere = !TW_OperationBound("TW_DlgUserOpt");
  // The no-op is bound only when nothing was bound before, and only that case unbinds it
  // afterwards, so an existing binding survives the benchmark.
  if (boundHere) TW_BindOperation("TW_DlgUserOpt", [](const TW_COMMAND_CALL&) {});
  for (auto _ : state) {
    // Clearing first makes messages.back() the last message of this run rather than of an earlier
    // one.
    ui.clear();
    // A run passes only if ABT_RunGroups returns true, at least one message was shown, and the
    // last message does not contain " - FAIL".
    if (!ABT_RunGroups(ABT_MenuSelections(1), groups) || ui.messages.empty() ||
        ui.messages.back().toUtf8().find(" - FAIL") != std::string::npos) {
      state.SkipWithError("the core group did not pass");
      // After SkipWithError the loop is left at once, so a failing group is not timed again.
      break;
    }
  }
  if (boundHere) TW_UnbindOperation("TW_DlgUserOpt");
  ::unsetenv("TARNWICK_ABT_ROOT");
  fs::remove_all(tree);
}
BENCHMARK(BM_CoreGroupThroughTheHarness)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same features without the driver and the comparisons: the images and documents opened, the
// document saved and reopened, the FLAIR lesions, N3 at two scales, N3 with the white-matter seed
// and EdgeWave in four variants, EdgeWave on one slice, the sixteen texture maps, the ridges, the
// core dialogs (without the user options), the 2D radiomics of two documents, BiCal of the three
// checkerboards and of the three brains with their measures, and the image-derived input function.
void BM_CoreFeaturesDirectly(benchmark::State& state) {
  TW_InitAutofocus3DDefaults();
  TW_InitAutofocus4DDefaults();
  twk::ScriptedUi ui;
  twk::ScopedUi scoped(ui);
  Views views;
  // No environment variable is set here: the features are called directly on the copied files,
  // without the harness.
  const fs::path tree = copyTree();
  WorkFolder work;
  const char* images[] = {"MGH/T1.mgz", "MGH/aparc.a2009s+aseg.mgz", "MGH/aparc.DKTatlas+aseg.mgz",
                          "MGH/aparc+aseg.mgz", "NIFTI/filtered_func_data.nii", "NIFTI/MPRAGE_7mm.nii",
                          "VolLinearConversion/VolLinearConv_Int.twk", "VolLinearConversion/VolLinearConv_Real.twk"};
  // g_UralEdgeParms and g_MultiscaleTextureGradParms are overwritten in the kidney block; these
  // copies put them back after the loop.
  const VA_URALEDGE edge = g_UralEdgeParms;
  const VA_URALGRAD gradient = g_MultiscaleTextureGradParms;
  for (auto _ : state) {
    for (const char* image : images) {
      benchmark::DoNotOptimize(TW_OpenImageDocument(wide(tree / image), true, false));
      TW_CloseAllDocumentsBut(nullptr, false);
    }
    // The copy is reopened only if the original opened and its save returned true.
    CDrawDoc* original = TW_OpenImageDocument(wide(tree / "TwkSaveLoad_1" / "Original.twk"), true, false);
    if (original && original->Save(wide(tree / "TwkSaveLoad_1" / "Original_S.twk"), nullptr, false, false, false))
      benchmark::DoNotOptimize(TW_OpenImageDocument(wide(tree / "TwkSaveLoad_1" / "Original_S.twk"), true, false));
    TW_CloseAllDocumentsBut(nullptr, false);

    CDrawDoc* flair = TW_OpenImageDocument(wide(tree / "WMlesionsFLAIR" / "C_3D_FLAIR.twk"), true, false);
    if (CDrawSet* set = flair ? flair->GetActiveSet() : nullptr) {
      VA_WMLVENTRSEG record;
      record.AlgoVersion = 4;
      VA_N3setBasicParms(&record.N3parms, 2.0);
      record.BmPeel = 2.9;
      record.VentGrow = 3.0;
      record.UseWMseedForNormVoxels = 1;
      TW_SegmentFlairLesions(set, true, flair->GetActiveOrFirstView(), &record);
    }
    closeAll();

    CDrawDoc* brain = twk::abt::LoadTestDicom(wide(tree / "EdgeWave"), wide(tree / "EdgeWave" / "SAG_MPRAGE_0008.dcm"),
                                              DICOMLOAD_3D);
    if (CDrawSet* set = brain ? brain->GetActiveSet() : nullptr) {
      CDrawView* view = brain->GetActiveOrFirstView();
      // Moves to the middle slice, D()/2, before N3 runs.
      set->VolChangeSlice(nullptr, 7, 0, set->GetBaseVol()->D() / 2, 3);
      VA_N3setBasicParms(&g_N3Parms, 3.0);
      // The EdgeWave variants run only if N3, the removal of layer 0 and the white-matter seed all
      // succeed, in that order.
      if (twk::filterops::VolProc_N3(*set, view, false) && set->RemoveLayer(0, true) &&
          twk::brain::VolumeWMseedBasic(*set, view))
        for (int variant = 0; variant <= 3; ++variant) {
          VA_EW record;
          VA_UralEdgeBasicParms(&record.edge, 2.6, 0.0);
          record.useEdges = variant >= 1;
          record.edge.edgeThreshold = 30.0 * variant;
          record.competitiveGrowth = variant == 3;
          record.connectedComponents = variant == 3 ? 2 : 0;
          // Removing layer 1 after each successful run lets the next variant start from the same
          // layers.
          if (twk::seg::EdgeWave(*set, true, true, view, &record)) set->RemoveLayer(1, true);
        }
    }
    closeAll();
    CDrawDoc* slice = TW_OpenImageDocument(wide(tree / "EdgeWave" / "SingleSlice.twk"), true, false);
    if (CDrawSet* set = slice ? slice->GetActiveSet() : nullptr) {
      VA_EW record;
      VA_UralEdgeBasicParms(&record.edge, 2.6, 0.0);
      record.mode3D = 0;
      record.siLow = 0.5;
      record.siHigh = 1.4;
      record.peel = 2.0;
      record.grow = 3.0;
      twk::seg::EdgeWave(*set, true, true, slice->GetActiveOrFirstView(), &record);
    }
    closeAll();

    // A fresh copy of the same series is loaded, because the earlier block changed its layers.
    CDrawDoc* mprage = twk::abt::LoadTestDicom(wide(tree / "EdgeWave"), wide(tree / "EdgeWave" / "SAG_MPRAGE_0008.dcm"),
                                               DICOMLOAD_3D);
    if (CDrawSet* set = mprage ? mprage->GetActiveSet() : nullptr) {
      VA_N3setBasicParms(&g_N3Parms, 1.0);
      // Each subsample scale runs on the base volume: layer 1, the corrected result, is deleted
      // after each run.
      for (double scale : {2.0, 3.0}) {
        g_N3Parms.subsample = scale;
        if (twk::filterops::VolProc_N3(*set, mprage->GetActiveOrFirstView(), false)) {
          CVol* corrected = set->GetLayerVol(1);
          set->DeleteLayerVol(&corrected);
        }
      }
    }
    closeAll();

    CDrawDoc* kidney = TW_OpenImageDocument(wide(tree / "UralMSTG" / "RightKidney.im"), true, false);
    // Two metrics, two weightings and two radii give eight settings, each making an edge map and a
    // gradient map: the sixteen texture maps.
    if (CDrawSet* set = kidney ? kidney->GetActiveSet() : nullptr)
      for (int m = 0; m <= 1; ++m)
        for (int w = 0; w <= 1; ++w)
          for (double radius : {2.6, 2.2}) {
            g_UralEdgeParms = VA_URALEDGE{m, w, radius, radius, 2.0};
            if (twk::filterops::TextureEdgeLayer(*set, kidney->GetActiveOrFirstView(), false)) {
              CVol* map = set->GetLayerVol(1);
              set->DeleteLayerVol(&map);
            }
            VA_URALGRAD& r = g_MultiscaleTextureGradParms;
            r.metric = m;
            r.weights = w;
            r.magnitude = 0;
            r.lowRadius = r.highRadius = radius;
            if (twk::filterops::TextureGradientLayer(*set, kidney->GetActiveOrFirstView(), nullptr, &r, true, false, false)) {
              CVol* map = set->GetLayerVol(1);
              set->DeleteLayerVol(&map);
            }
          }
    closeAll();

    CDrawDoc* tau = TW_OpenImageDocument(wide(tree / "PET_ridges" / "pet_tau.twk"), true, false);
    VA_RIDGEPARM ridges{0, 1.0, 8.0, 0, 1, 2, 0.0};
    if (CDrawSet* set = tau ? tau->GetActiveSet() : nullptr) twk::seg::SegmentRidges(*set, true, &ridges, true);
    closeAll();

    CDrawDoc* bp = TW_OpenImageDocument(wide(tree / "DIDU" / "M0_SignalMeasurements" / "BP.twk"), true, false);
    if (CDrawSet* set = bp ? bp->GetActiveSet() : nullptr) {
      CVol* volume = nullptr;
      CVol* roi = nullptr;
      // The ROI statistics and the autofocus dialogs run only when a working volume is found.
      if (set->WorkVolNonROIandROI(false, false, true, &volume, &roi) && volume) {
        twk::roiops::RoiStatistics(*set, bp->GetActiveOrFirstView(), 1, true, TW_DlgRoiStat4D);
        twk::roiops::RoiStatistics(*set, bp->GetActiveOrFirstView(), 2, true, TW_DlgRoiStat4D);
        const SPC spacing = volume->spc;
        TW_DlgAutofocus4D(&g_AF4DBuildTest, 0, &spacing, volume->D() == 1, true);
        TW_DlgAutofocus3D(&g_AF3DBuildTest, nullptr, nullptr, &spacing, nullptr, true);
      }
    }
    closeAll();

    for (const char* name : {"KidneyINT.twk", "PetFDG4D_cropped.twk"}) {
      CDrawDoc* doc = TW_OpenImageDocument(wide(tree / "Radiomics2D" / name), true, false);
      if (CDrawSet* set = doc ? doc->GetActiveSet() : nullptr) {
        // A document whose base volume is missing or not real uses the integer set, g_Radiom2DInt.
        VA_PARM_RADIOM2D& r = set->GetBaseVol() && set->GetBaseVol()->IsReal() ? g_Radiom2DReal : g_Radiom2DInt;
        // The chosen global set is saved here and restored at the end of the block, so later runs
        // see the values it held before.
        const VA_PARM_RADIOM2D saved = r;
        const bool integer = &r == &g_Radiom2DInt;
        // The span divided by the bin width is (80 - 12) / 1.5 ≈ 45 for integer images and (118000
        // - 305) / 1180 ≈ 100 for real ones.
        r.discretisation.rangeLow = integer ? 12 : 305;
        r.discretisation.rangeHigh = integer ? 80 : 118000;
        r.discretisation.binWidth = integer ? 1.5 : 1180;
        r.discretisation.clip = integer ? 0 : 1;
        // With toFile off the text is read back from the clipboard below, and PfHolder holds it
        // only until the end of the block.
        r.toFile = 0;
        twk::filterops::Radiomics2Dfeatures(*set, true, doc->GetActiveOrFirstView(), false);
        r = saved;
        twk::PfHolder<char> text(PR_LoadStrFromClipboard());
      }
      closeAll();
    }

    for (const char* name : {"Rchecker128_ExpLinX.im", "Rchecker128_ExpLinY.im", "Rchecker128_ExpLinZ.im"}) {
      CDrawDoc* doc = TW_OpenImageDocument(wide(tree / "Bical" / name), true, false);
      if (CDrawSet* set = doc ? doc->GetActiveSet() : nullptr) {
        VA_BICALZF record;
        record.fieldPrecision = 300;
        record.maxCorrection = 10;
        record.backgroundTransition = 10;
        // For the checkerboards, air level and low signal are both 0, and a negative
        // regionSmoothEps is passed, unlike the 0.01 of the brains.
        record.airLevel = record.lowSignal = 0;
        record.gradientInclusion = 0;
        record.regionSmoothEps = -1.0;
        record.outputReal = 1;
        twk::filterops::Bical(*set, 1, &record);
      }
      closeAll();
    }
    // The brain variants 4, 3, 5: basis, field precision, low signal, edge level.
    const struct {
      const char* name;
      int basis;
      double precision, low, edge;
    } brains[] = {{"Brain_BiasXZ.twk", 0, 80, 4, 0}, {"Brain_BiasY.twk", 0, 90, 2, 0}, {"Brain_BiasCoil.twk", 4, 100, 5, 4}};
    for (const auto& b : brains) {
      CDrawDoc* doc = TW_OpenImageDocument(wide(tree / "Bical" / b.name), true, false);
      if (CDrawSet* set = doc ? doc->GetActiveSet() : nullptr) {
        VA_BICALZF record;
        record.basis = b.basis;
        record.fieldPrecision = b.precision;
        record.maxCorrection = 10;
        record.backgroundTransition = 10;
        record.airLevel = 2;
        record.lowSignal = b.low;
        record.adaptiveEdge = 1;
        record.edgeLevel = b.edge;
        record.gradientInclusion = 0;
        record.regionSmoothEps = 0.01;
        record.outputReal = 1;
        // The measures read layers 1 and 2 as white and grey and layer 3 as the corrected volume,
        // so they need exactly four layers.
        if (twk::filterops::Bical(*set, 1, &record) && set->NumLayers() == 4) {
          const FRAME* corrected = set->GetLayerVol(3)->frame;
          const FRAME* white = set->GetLayerVol(1)->frame;
          const FRAME* grey = set->GetLayerVol(2)->frame;
          double blob = 0, voxel = 0, portion = 0, lo[2] = {0, 0}, hi[2] = {0, 0};
          VA_CalculateCJV(corrected, white, grey, &blob, &voxel);
          VA_VolMinMax(corrected, 0, white, &lo[0], &hi[0]);
          VA_VolMinMax(corrected, 0, grey, &lo[1], &hi[1]);
          // For example, white spanning 10 to 500 and grey spanning 20 to 400 give range 490 and
          // scale 1/490 ≈ 0.002; a range of 1 or less keeps scale 1.
          const double range = std::max(hi[0], hi[1]) - std::min(lo[0], lo[1]);
          VA_OptimalLabelSeparation(corrected, 0, range > 1 ? 1.0 / range : 1.0, white, grey, false, &portion, nullptr);
        }
      }
      closeAll();
    }

    CDrawDoc* liver = TW_OpenImageDocument(wide(tree / "IDIF" / "Liver_DCDI_IDIFtest.twk"), true, false);
    if (CDrawSet* set = liver ? liver->GetActiveSet() : nullptr) {
      VA_IDIFOMNIDIR record;
      record.maxLength = 15.0;
      record.minDiameter = record.maxDiameter = 7.5;
      record.peakTimeTolerance = 10.0;
      record.peakLowThreshold = 80.0;
      twk::dynorgan::GetIDIF_OmniDir(*set, liver->GetActiveOrFirstView(), &record, nullptr, true);
    }
    closeAll();
  }
  // Restored after the loop so later benchmarks see the global parameters as they were.
  g_UralEdgeParms = edge;
  g_MultiscaleTextureGradParms = gradient;
  fs::remove_all(tree);
}
BENCHMARK(BM_CoreFeaturesDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 256^3 real layer against its reference document (one voxel in 1000 changed), with numpy's
// mean absolute difference of the same two volumes read by nibabel as the peer.
void BM_CompareWithReferenceDoc256(benchmark::State& state) {
  twk::ScriptedUi ui;
  twk::ScopedUi scoped(ui);
  const fs::path folder = fs::temp_directory_path() / ("twk_bench_abt_cmp_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  WorkFolder work;
  // Each volume holds 256^3 = 16,777,216 doubles (128 MiB) of i % 977 * 0.5; shift is added
  // wherever i % 1000 == 0, which is 16,778 voxels, so result against reference has mean absolute
  // difference 3 * 16778 / 16777216 ≈ 0.003.
  auto makeVolume = [](double shift) {
    auto* vol = new CVol;
    vol->frame = PR_FrameCreate(FRM_REAL, 64, DIM3D{256, 256, 256, 1}, true);
    vol->name = L"real";
    vol->spc = SPC{1, 1, 1};
    auto* v = reinterpret_cast<double*>(vol->frame->data);
    for (int64_t i = 0; i < 256LL * 256 * 256; ++i) v[i] = double(i % 977) * 0.5 + (i % 1000 == 0 ? shift : 0.0);
    return vol;
  };
  CVol* reference = makeVolume(0.0);
  CVol* result = makeVolume(3.0);
  // The NIfTI copies are read only by the numpy peer; the documents are compared through Ref.twk.
  twk::batch::SaveVolumeAsNifti(reference, wide(folder / "ref.nii"), -1, nullptr, false);
  twk::batch::SaveVolumeAsNifti(result, wide(folder / "result.nii"), -1, nullptr, false);
  // TW_OpenVolumeDocument takes a CVol**, so it is given a copy of the pointer; reference and
  // result are not used after this.
  CVol* referenceCopy = reference;
  CDrawDoc* refDoc = TW_OpenVolumeDocument(&referenceCopy, false, false);
  if (refDoc) refDoc->Save(wide(folder / "Ref.twk"), nullptr, false, false, false);
  // The reference document is closed before the result opens, so only the result document is open
  // during the comparison.
  TW_CloseAllDocumentsBut(nullptr, false);
  CVol* resultCopy = result;
  CDrawDoc* doc = TW_OpenVolumeDocument(&resultCopy, false, false);
  CString list;
  uint32_t count = 0;
  for (auto _ : state)
    if (!doc || !ABT_CompareWithReferenceDoc(doc->GetActiveSet(), wide(folder / ""), L"Ref.twk", 1e-3, &list, &count)) {
      state.SkipWithError("the comparison did not run");
      break;
    }
  // The numpy time is measured after the loop and reported as the counter numpy_s, so it is not
  // part of the benchmark's own time.
  state.counters["numpy_s"] = twk::bench::pythonBestSeconds(
      "import numpy as np\nimport nibabel as nib", "p = '" + folder.string() + "'",
      "a = np.asanyarray(nib.load(p + '/result.nii').dataobj); b = np.asanyarray(nib.load(p + '/ref.nii').dataobj); "
      "m = np.mean(np.abs(a - b))");
  // The result document is closed before its folder is removed.
  TW_CloseAllDocumentsBut(nullptr, false);
  fs::remove_all(folder);
}
BENCHMARK(BM_CompareWithReferenceDoc256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
