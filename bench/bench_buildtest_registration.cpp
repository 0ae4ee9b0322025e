// The automatic build test's registration group: its wall time through the driver and harness
// against the same registrations called directly in the same run: the documents opened, each
// feature run with the test's preset (the landmark registrations of the landmark test, AutoFocus
// from the initial transform, the kidney 4D and mosaic motion corrections, the breast-lesion EPI,
// PET onto MR, FDG motion correction, the FLEXR registrations, motion-corrected segmentation and
// motion correction), every run as often as the group runs it, and the documents closed. What the
// group does beyond that (the reference documents read and compared, the mosaic's save, DICOM
// export and import, the landmark deviation files) is the harness's share; most of it is reading
// the references, whose volumes carry a DICOM header per slice and time point. The last pair reads
// those headers' records as the document reader did (every header read, written and read again)
// and as it does now (each stored block read once), on the largest reference of the group.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "AbtBenchKit.h"
#include "AppOptions.h"
#include "AutofocusOperations.h"
#include "AutofocusPresets.h"
#include "BenchViews.h"
#include "BrainFdgOperations.h"
#include "BrainFdgRegistration.h"
#include "BuildTestDriver.h"
#include "DicomRec.h"
#include "DocHooks.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "FlexrDialogs.h"
#include "FlexrOperations.h"
#include "ImageOpen.h"
#include "LandmarkRegistration.h"
#include "MosaicMotion.h"
#include "MultimodalWorkflows.h"
#include "PfHolder.h"
#include "RegistrationTests.h"
#include "ScriptedUi.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "VectRois.h"
#include "Vol.h"
#include "geometry/GeometryOperations.h"
#include "roi/RoiOperations.h"
#include "dicom/DicomHeaderBlob.h"
#include "dicom/DicomRecords.h"
#include "volume/Frame.h"

namespace {

namespace fs = std::filesystem;

fs::path copyTree() { return twk::bench::CopyAbtTree("reg_"); }

CString wide(const fs::path& p) { return twk::bench::WidePath(p); }

struct Views : twk::bench::BatchViews {
  Views() : BatchViews(fs::temp_directory_path()) {}
  ~Views() { TW_CloseAllDocumentsBut(nullptr, false); }
};

void BM_RegistrationGroupThroughTheHarness(benchmark::State& state) {
  twk::ScriptedUi ui;
  twk::ScopedUi scoped(ui);
  Views views;
  const fs::path tree = copyTree();
  ::setenv("TARNWICK_ABT_ROOT", tree.c_str(), 1);
  ABT_GROUPS groups;
  groups[ABT_REGISTRATION] = ABT_RegistrationTests();
  for (auto _ : state) {
    ui.clear();
    if (!ABT_RunGroups(ABT_MenuSelections(6), groups) || ui.messages.empty() ||
        ui.messages.back().toUtf8().find(" - FAIL") != std::string::npos) {
      const std::string summary = ui.messages.empty() ? std::string("no summary") : ui.messages.back().toUtf8();
      state.SkipWithError(("the registration group did not pass: " + summary).c_str());
      break;
    }
  }
  ::unsetenv("TARNWICK_ABT_ROOT");
  fs::remove_all(tree);
}
BENCHMARK(BM_RegistrationGroupThroughTheHarness)->Unit(benchmark::kMillisecond)->UseRealTime();

CDrawDoc* open(const fs::path& path, int modality = 10000) {
  return TW_OpenImageDocument(wide(path), true, false, modality);
}

void closeAll() { TW_CloseAllDocumentsBut(nullptr, false); }

// Registers the source of the open pair onto the target with the setting and drops the result.
void registerOnce(CDrawSet* target, CDrawView* view, const ABT_LANDMARK_SETTING& setting) {
  g_LandmarkRegisterParms.interpolation = setting.interpolation;
  g_LandmarkRegisterParms.transformType = setting.transform;
  g_LandmarkRegisterParms.degree = setting.degree;
  if (target && twk::registration::Register3D_WithInitPoints(*target, view, false, false)) {
    CVol* result = target->GetLayerVol(1);
    target->DeleteLayerVol(&result);
  }
}

void landmarkRegistrations(const fs::path& tree) {
  const fs::path folder = tree / "QM24_RegistrationManual";
  const NPNTREGPARMS saved = g_LandmarkRegisterParms;
  g_LandmarkRegisterParms.transformFile.Empty();
  CDrawDoc* mri = open(folder / "prost_MRI.img", 1);
  CDrawDoc* us = open(folder / "prost_US.img", 1);
  if (mri && us) {
    twk::files::VectRoiLoad(*us->GetActiveSet(), wide(folder / "Prostate_US_LM.vroi"));
    twk::files::VectRoiLoad(*mri->GetActiveSet(), wide(folder / "Prostate_MRI_LM.vroi"));
    for (const ABT_LANDMARK_SETTING& setting : ABT_ProstateLandmarkSettings())
      registerOnce(mri->GetActiveSet(), mri->GetActiveOrFirstView(), setting);
  }
  closeAll();
  for (const char* pair : {"MonkeyTarget_3landmarks.twk|MonkeySource_3landmarks.twk", "mprage.twk|pet.twk"}) {
    const std::string names = pair;
    const size_t bar = names.find('|');
    CDrawDoc* target = open(folder / names.substr(0, bar));
    benchmark::DoNotOptimize(open(folder / names.substr(bar + 1)));
    if (target) registerOnce(target->GetActiveSet(), target->GetActiveOrFirstView(), {1, 1, 0});
    closeAll();
  }
  g_LandmarkRegisterParms = saved;
}

// Every view of the document on the middle slice of its first layer, film view off.
void middleSlice(CDrawDoc* doc, int mask) {
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!set || !set->GetLayerVol(0)) return;
  for (CDrawView* view : doc->Views()) set->VolChangeSlice(view, mask, 0, set->GetLayerVol(0)->D() / 2, 3);
}

void kidney4D(const fs::path& tree) {
  CDrawDoc* doc = open(tree / "PALVEN3D/Kidney4Dreg/KidneyDCE4D.twk");
  middleSlice(doc, 6);
  VA_AF4D record = ABT_Kidney4DPreset();
  if (doc) TW_RegisterAF4D(doc->GetActiveSet(), false, doc->GetActiveOrFirstView(), &record);
  closeAll();
}

void breastLesion(const fs::path& tree, twk::ScriptedUi& ui) {
  const VA_AF3D saved = g_AF3DBreastEPItoT1;
  ABT_SetBreastLesionPreset(g_AF3DBreastEPItoT1);
  open(tree / "Workflow_BreastLesion/EPI.twk");
  CDrawDoc* anatomy = open(tree / "Workflow_BreastLesion/V_wRoi.twk");
  ui.answerMessage(IDYES).answerThreeButtons(0);
  if (anatomy)
    twk::registration::WorkflowBreastLesion_Register_EPItoT1(*anatomy->GetActiveSet(), anatomy->GetActiveOrFirstView(),
                                                             false, false);
  g_AF3DBreastEPItoT1 = saved;
  closeAll();
}

void mosaic(const fs::path& tree) {
  CDrawDoc* doc = open(tree / "MosaicReg/KidneyMosaicDti.twk");
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  VA_AF4D record = ABT_MosaicPreset();
  if (set && twk::roiops::RoiFillContours2D(*set) && TW_MosaicMotionCorrectionInSlice_MI(set, false, &record))
    twk::geometry::SetImagePositionOrientation(*set, true);
  closeAll();
}

void petOntoMr(const fs::path& tree) {
  VA_AF3D record = ABT_PetMrPreset();
  if (open(tree / "PetWorkflow/RegisterPET4DtoMR4D_NoROIs/PT-4D_t37-t38.twk") &&
      open(tree / "PetWorkflow/RegisterPET4DtoMR4D_NoROIs/MR-4D_t1-t2.twk"))
    TW_BRAIN_FDGDCE_RegisterMRandPET4D_NoROIs(false, &record, true);
  closeAll();
}

void initialTransform(const fs::path& tree) {
  VA_AF3D record = ABT_InitialTransformPreset(wide(tree / "RegWithInitTransform/KneeLandmarks.vtf"));
  middleSlice(open(tree / "RegWithInitTransform/KneeSource.twk"), 7);
  CDrawDoc* target = open(tree / "RegWithInitTransform/KneeTarget.twk");
  middleSlice(target, 7);
  CDrawSet* set = target ? target->GetActiveSet() : nullptr;
  for (const int measure : {VA_REGMEASURE_MUTUAL_INFO, VA_REGMEASURE_MUTUAL_INFO_NORM}) {
    record.measure = measure;
    if (set && TW_RegisterAF3D(set, false, target->GetActiveOrFirstView(), &record, nullptr, false))
      set->RemoveLayer(2, true);
  }
  closeAll();
}

void fdgMotion(const fs::path& tree) {
  VA_AF4D record = ABT_FdgPreset();
  if (CDrawDoc* doc = open(tree / "FDG_MOCO/FDG_2tms.twk"))
    twk::brain::BRAIN_PETFDG_MotionCorrection(*doc->GetActiveSet(), doc->GetActiveOrFirstView(), &record, true);
  closeAll();
}

// FLEXR of the second document onto the first with the record (the lung pair: expiration onto
// inspiration), the result and the outputs asked dropped.
void flexrPair(const fs::path& source, const fs::path& target, VA_FLEXR3D record, bool flow, bool jacobian) {
  CDrawDoc* s = open(source);
  CDrawDoc* t = open(target);
  CVol *sourceVol = nullptr, *sourceRoi = nullptr, *targetVol = nullptr, *targetRoi = nullptr;
  if (s && t && s->GetActiveSet()->WorkVolSIandROI(true, false, false, &sourceVol, &sourceRoi) &&
      t->GetActiveSet()->WorkVolSIandROI(true, false, false, &targetVol, &targetRoi) &&
      TW_DlgFLEXR3D(&record, sourceVol, nullptr, targetVol, targetRoi, true)) {
    FRAME* registered = nullptr;
    twk::PfHolder<DPOINT3D> field;
    twk::PfHolder<double> determinant;
    VA_FLEXRturbo(&record, sourceVol, jacobian ? nullptr : sourceRoi, targetVol, targetRoi, &registered,
                  flow ? &field.p : nullptr, nullptr, nullptr, jacobian ? &determinant.p : nullptr, true, false);
    PR_FrameDelete(&registered);
  }
  closeAll();
}

void flexrTests(const fs::path& tree) {
  const fs::path lung = tree / "FLEXR/CTLUNG";
  for (const int version : {7, 9, 6, 8})
    flexrPair(lung / "CT_Expiration.twk", lung / "CT_Inspiration.twk", ABT_FlexrLungPreset(version), true, false);
  flexrPair(tree / "FLEXR_Jacobian/Source.twk", tree / "FLEXR_Jacobian/Target.twk", ABT_FlexrJacobianPreset(), false,
            true);
  if (CDrawDoc* doc = open(tree / "FLEXR/MCSEG/LungMRI4D.twk")) {
    CVol *volume = nullptr, *roi = nullptr;
    VA_FLEXR3D record = ABT_FlexrMcsegPreset();
    VA_FLEXREXECINFO info;
    if (doc->GetActiveSet()->WorkVolSIandROI(false, false, true, &volume, &roi)) {
      const FramePtr segmentation(VA_FLEXR_MCSEG(&record, volume->frame, &volume->spc, roi->frame,
                                                 doc->GetActiveOrFirstView()->CurrentTime(), &info, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, true));
      benchmark::DoNotOptimize(segmentation.get());
    }
  }
  closeAll();
  if (CDrawDoc* doc = open(tree / "FLEXR/NeckMotionCorrection/NeckDCE.twk")) {
    VA_FLEXRMC record = ABT_FlexrNeckPreset();
    twk::registration::FLEXRMotionCorrect4D(*doc->GetActiveSet(), &record, true, doc->GetActiveOrFirstView(), true);
  }
  closeAll();
}

void BM_RegistrationsDirectly(benchmark::State& state) {
  twk::ScriptedUi ui;
  twk::ScopedUi scoped(ui);
  Views views;
  const fs::path tree = copyTree();
  for (auto _ : state) {
    ui.clear();
    // In the group's order: kidney, breast lesion, landmarks, both again, mosaic, PET onto MR, the
    // initial transform, FDG, the FLEXR tests.
    kidney4D(tree);
    for (int pass = 0; pass < 2; ++pass) {
      breastLesion(tree, ui);
      landmarkRegistrations(tree);
    }
    mosaic(tree);
    petOntoMr(tree);
    initialTransform(tree);
    fdgMotion(tree);
    flexrTests(tree);
  }
  fs::remove_all(tree);
}
BENCHMARK(BM_RegistrationsDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stored header blocks of the neck reference's corrected series (38 time points of 6 slices)
// read into records: 0 through a toolkit header each (read, written, read again), 1 from each
// block once.
void BM_StoredHeaderRecords(benchmark::State& state) {
  twk::ScriptedUi ui;
  twk::ScopedUi scoped(ui);
  Views views;
  const fs::path tree = copyTree();
  CDrawDoc* doc = open(tree / "FLEXR/NeckMotionCorrection/NeckDCE_Result.twk");
  const CVol* vol = doc && doc->GetActiveSet() ? doc->GetActiveSet()->GetLayerVol(1) : nullptr;
  int64_t size = 0, stored = 0;
  twk::PfHolder<void> blob(vol ? VA_VolCompressDicomHeaders(vol, false, &size, &stored) : nullptr);
  const int64_t count = vol ? int64_t(vol->D()) * vol->T() : 0;
  std::vector<int64_t> at(size_t(count) + 1, 0);
  const auto* bytes = static_cast<const uint8_t*>(blob.get());
  for (int64_t i = 0; blob && i < count; ++i) {
    uint64_t length = 0;
    for (int b = 0; b < 8; ++b) length |= uint64_t(bytes[at[size_t(i)] + b]) << (8 * b);
    at[size_t(i) + 1] = at[size_t(i)] + 8 + int64_t(length);
  }
  if (!blob) state.SkipWithError("the reference has no stored headers");
  for (auto _ : state) {
    for (int64_t i = 0; blob && i < count; ++i) {
      DICOMREC rec;
      const uint8_t* block = bytes + at[size_t(i)];
      const int64_t length = at[size_t(i) + 1] - at[size_t(i)];
      if (state.range(0) == 0) {
        DCMFF** one = TWKDCM_LoadHeaders(block, length, 1);
        benchmark::DoNotOptimize(one && VA_DicomRecFromHeader(one[0], &rec));
        TWKDCM_DeleteFFarr(&one, 1);
      } else {
        benchmark::DoNotOptimize(VA_DicomRecFromStoredHeader(block, length, &rec));
      }
    }
  }
  closeAll();
  fs::remove_all(tree);
}
BENCHMARK(BM_StoredHeaderRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
