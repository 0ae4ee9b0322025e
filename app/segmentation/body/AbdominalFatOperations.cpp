/*
 * Runs the CT abdominal fat commands on a layer set: each checks its inputs (a 3D CT work volume,
 * named ROI layers, the view's slice or traced contours), edits a fat-mask record through
 * TW_DlgWholeFatCT, calls the segmentation core, hands the core's output frames to FramePtr owners
 * and adds them as named ROI layers. Input layers are found by a name fragment through
 * LastLayerContaining. The segmenting commands add "manual ... slice" layers that ReportFatTissue
 * and the ratio report later find by the same fragments. Traced contours become a cavity frame
 * through a scratch ROI layer that is deleted again before the command goes on.
 */
#include "AbdominalFatOperations.h"

#include <cmath>
#include <vector>

#include "CtFatDialog.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "ModifiedFlag.h"
#include "OperationScope.h"
#include "PfHolder.h"
#include "TissueOperationKit.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "VectorRaster.h"
#include "Vol.h"
#include "VolProj.h"
#include "paths/FilePaths.h"
#include "roi/RoiComponents.h"
#include "roi/RoiSetOps.h"
#include "roi/RoiShape.h"
#include "trace/MagTrace.h"

namespace twk::tissue {

namespace {

// True when all three components of the contour's plane point are zero (below 1e-100). Contours
// with any other plane point are left out by both the slice lookup and the multi-slice selection.
bool drawnInOwnSlices(const CDrawPoly* poly) {
  return std::fabs(poly->planePoint[0]) < 1e-100 && std::fabs(poly->planePoint[1]) < 1e-100 &&
         std::fabs(poly->planePoint[2]) < 1e-100;
}

// The closed contour objects (polylines and splines) of the document on the slice.
std::vector<CDrawPoly*> closedContoursOnSlice(CDrawDoc* doc, int slice) {
  std::vector<CDrawPoly*> found;
  // A null document gives no contours, which the single-slice caller reports as not exactly one
  // spline.
  if (!doc) return found;
  for (CDrawObj* obj : doc->objects) {
    if (!obj || obj->kind != DRAWOBJ_POLY) continue;
    auto* poly = static_cast<CDrawPoly*>(obj);
    // Only closed polylines on exactly this slice qualify; open ones and ones on other slices are
    // skipped.
    if (poly->closed && poly->slice == slice && drawnInOwnSlices(poly)) found.push_back(poly);
  }
  return found;
}

// The contours rasterised into a new, empty ROI layer of the set, whose frame is copied before the
// layer is deleted again; the active layer and the document's modified flag are restored. Null
// when a contour does not map onto the volume's voxels (said so).
FramePtr rasteriseIntoTemporaryLayer(CDrawSet& set, CDrawView* view, const std::vector<CDrawPoly*>& contours,
                                     const wchar_t* where) {
  twk::doc::ModifiedFlagGuard flag(set.GetDocument());
  const int active = set.GetActive();
  // The new layer is read next as the active volume, so the former active index is saved first. A
  // failure to create it returns null without a message.
  if (!set.NewRoiLayer(false)) return nullptr;
  CVol* temporary = set.GetActiveVol();
  bool ok = temporary && temporary->IsROI();
  bool mapped = true;
  // Once one contour fails to map, the rest are skipped. A non-ROI scratch layer skips all of them
  // and gives a null frame without the message below, because mapped stays true.
  for (CDrawPoly* poly : contours)
    if (ok && mapped) mapped = TW_RasterizeContoursToRoi(poly, view);
  // The frame is cloned because the layer that owns it is deleted on the next line.
  FramePtr frame(ok && mapped ? VA_VolClone(temporary->frame) : nullptr);
  if (temporary) set.DeleteLayerVol(&temporary);
  // Deleting the layer can leave the saved index past the end; such an index falls back to layer
  // 0.
  set.SetActive(active < set.NumLayers() ? active : 0);
  if (!mapped) Message(where, L"The contour does not lie within the volume");
  return frame;
}

// Pixel area and voxel volume in the reports' units: x·y spacing times 0.01 for the cm2 figures,
// x·y·z times 0.001 for cm3. For example, 0.8 × 0.8 spacing gives 0.0064 per pixel, so 10000
// pixels report 64.
double areaUnit(const CVol* vol) { return vol->spc.x * vol->spc.y * 0.01; }
double volumeUnit(const CVol* vol) { return vol->spc.x * vol->spc.y * vol->spc.z * 0.001; }

bool countVoxels(const CVol* vol, int64_t* count) {
  *count = 0;
  // A null layer counts 0 and succeeds, which makes the muscle-fat layer optional in
  // ReportFatTissue. The slice argument -1 counts every slice, as in the cavity command, where -1
  // stands for the whole volume.
  return !vol || VA_RoiNumVox(vol->frame, -1, -1, count);
}

// "%e" of a ratio, or "n/a" when its divisor is 0.
CString ratioText(const wchar_t* format, double numerator, double divisor) {
  return divisor != 0 ? FmtStr(format, numerator / divisor) : CString(L"n/a");
}

}  // namespace

// The view's slice is used only when currentSlice is set; otherwise the slice is -1 (the whole
// volume), which also picks the 3D layer names. The number in a name is the index plus one, so
// slice 0 reads "#1".
bool CTsegmentAbdomenWholeFat(CDrawSet& set, CDrawView* view, bool currentSlice) {
  const wchar_t* where = L"CDrawSet::CTsegmentAbdomenWholeFat";
  TW_OPERATION_END end(set.GetDocument(), false);
  CVol* vol = WorkVolume(set, where);
  if (!vol) return false;
  if (!vol->IsCT3D()) {
    Message(where, L"3D CT volume is required");
    return false;
  }
  int slice = -1;
  if (currentSlice && !ViewSlice(set, view, where, &slice)) return false;
  const CString fatName = slice < 0 ? CString(L"auto whole fat 3D") : FmtStr(L"auto whole fat slice #%u", slice + 1);
  const CString bodyName = slice < 0 ? CString(L"auto body 3D") : FmtStr(L"auto body slice #%u", slice + 1);
  // The dialog edits the shared g_CtFatSegParms. Cancel ends the command before any layer is made.
  if (!TW_DlgWholeFatCT(false, g_CtFatSegParms)) return false;
  FRAME *fatOut = nullptr, *bodyOut = nullptr;
  // The last argument true runs the core not quietly; the multi-slice command passes false for its
  // per-slice runs.
  if (!VA_CTsegmentAbdomenWholeFat(vol, slice, &g_CtFatSegParms, &fatOut, &bodyOut, nullptr, nullptr, nullptr, nullptr,
                                   true))
    return false;
  FramePtr fat(fatOut), body(bodyOut);
  if (!AddLayer(set, fatName, vol, fat)) return false;
  // A missing body frame still counts as success, with only the fat layer added.
  if (!body) return true;
  if (!AddLayer(set, bodyName, vol, body)) return false;
  // The last layer of the set, the body mask added just above, is unmarked.
  set.SetLayerMarked(set.GetLayerVol(set.NumLayers() - 1), false);
  return true;
}

bool CTproduceFatMasks(CDrawSet& set) {
  const wchar_t* where = L"CDrawSet::CTproduceFatMasks";
  TW_OPERATION_END end(set.GetDocument(), true);
  CVol* vol = WorkVolume(set, where);
  if (!vol) return false;
  if (!TW_DlgWholeFatCT(false, g_CtFatSegParms)) return false;
  if (!vol->IsCT3D()) {
    Message(where, L"3D CT volume is required");
    return false;
  }
  FRAME *sfatOut = nullptr, *vfatOut = nullptr, *imatOut = nullptr;
  if (!VA_CTproduceFatMasksUsingStructureGraph(vol, &g_CtFatSegParms, &sfatOut, &vfatOut, &imatOut, true))
    return false;
  FramePtr sfat(sfatOut), vfat(vfatOut), imat(imatOut);
  const struct {
    FramePtr* frame;
    const wchar_t* name;
  } layers[] = {{&sfat, L"auto subcutaneous fat"}, {&vfat, L"auto visceral fat"}, {&imat, L"auto intra-muscular fat"}};
  // Each of the three masks is added only when the core returned it, and a null frame is skipped
  // silently. The first failed AddLayer ends the command and leaves the layers added before it in
  // the set.
  for (const auto& layer : layers)
    if (*layer.frame && !AddLayer(set, layer.name, vol, *layer.frame)) return false;
  return true;
}

bool CtFatSegmentation_AbdominalCavity(CDrawSet& set, CDrawView* view, bool currentSlice) {
  const wchar_t* where = L"CDrawSet::CtFatSegmentation_AbdominalCavity";
  TW_OPERATION_END end(set.GetDocument(), false);
  int slice = -1;
  if (currentSlice && !ViewSlice(set, view, where, &slice)) return false;
  // The fragment "auto whole fat" matches both the "3D" and the "slice #n" layers, so the newest
  // of either kind is the one split.
  CVol* whole = LastLayerContaining(set, true, L"auto whole fat");
  if (!whole) return false;
  CVol* cavity = LastLayerContaining(set, true, L"abdominal cavity");
  if (!cavity) return false;
  if (!whole->IsROI() || !cavity->IsROI()) {
    Message(where, L"ROI is not present or enabled");
    return false;
  }
  // A whole fat mask without a voxel where the split is made has no fat to split: the row says so
  // and leaves the layers as they were, marks included.
  int64_t fatVoxels = 0;
  if (!VA_RoiNumVox(whole->frame, -1, slice, &fatVoxels)) return false;
  if (fatVoxels == 0) {
    Message(where, PR_GetFileTitleName(whole->name) + L" - ROI is empty");
    return false;
  }
  FRAME *sfatOut = nullptr, *vfatOut = nullptr;
  // Slice -1 splits every slice. A slice index splits only that slice, and the new names carry the
  // index plus one.
  if (!VA_SegmentWholeFatWithAbdominalCavity(slice, whole->frame, cavity->frame, &sfatOut, &vfatOut, true))
    return false;
  FramePtr sfat(sfatOut), vfat(vfatOut);
  const CString sfatName = slice < 0 ? CString(L"manual subcutaneous fat 3D")
                                     : FmtStr(L"manual subcutaneous fat slice #%u", slice + 1);
  const CString vfatName =
      slice < 0 ? CString(L"manual visceral fat 3D") : FmtStr(L"manual visceral fat slice #%u", slice + 1);
  // The whole-fat layer is passed where the other commands pass the CT volume.
  if (!AddLayer(set, sfatName, whole, sfat) || !AddLayer(set, vfatName, whole, vfat)) return false;
  // The masks read are unmarked once the two parts are in the set.
  set.SetLayerMarked(whole, false);
  set.SetLayerMarked(cavity, false);
  return true;
}

bool CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice(CDrawSet& set, bool silent, CDrawView* view,
                                                                 bool useSpline, VA_CTFATMASKPARM* record) {
  const wchar_t* where = L"CDrawSet::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice";
  TW_OPERATION_END end(set.GetDocument(), false);
  if (!record) return false;
  // The view's current slice is needed here in every case; there is no 3D form of this command.
  int slice = 0;
  if (!ViewSlice(set, view, where, &slice)) return false;
  FramePtr cavity;
  CVol* cavityLayer = nullptr;  // unmarked once the tissues are added
  if (useSpline) {
    const std::vector<CDrawPoly*> contours = closedContoursOnSlice(set.GetDocument(), slice);
    // Exactly one closed contour on the slice is accepted; none, or two or more, give the same
    // message.
    if (contours.size() != 1) {
      Message(where, L"Single Spline is expected on this slice");
      return false;
    }
    cavity = rasteriseIntoTemporaryLayer(set, view, contours, where);
  } else {
    CVol* layer = LastLayerContaining(set, true, L"abdominal cavity");
    if (!layer) return false;
    cavityLayer = layer;
    // A matching layer that is not an ROI leaves cavity empty, and the command then ends below
    // without a message.
    if (layer->IsROI()) cavity.reset(VA_VolClone(layer->frame));
  }
  if (!cavity) return false;
  CVol* vol = WorkVolume(set, where);
  if (!vol) return false;
  if (!vol->IsCT3D()) {
    Message(where, L"3D CT volume is required");
    return false;
  }
  // Silent runs the dialog on the record's stored values without user input. The record belongs to
  // the caller and need not be g_CtFatSegParms.
  if (!TW_DlgWholeFatCT(silent, *record)) return false;
  FRAME *fatOut = nullptr, *bodyOut = nullptr, *muscleWindowOut = nullptr;
  if (!VA_CTsegmentAbdomenWholeFat(vol, slice, record, &fatOut, &bodyOut, nullptr, &muscleWindowOut, nullptr, nullptr,
                                   true))
    return false;
  FramePtr fat(fatOut), body(bodyOut), muscleWindow(muscleWindowOut);
  FRAME *sfatOut = nullptr, *vfatOut = nullptr, *muscleOut = nullptr, *mfatOut = nullptr;
  // The cavity split takes the whole-fat step's muscle window, body mask and fat mask of the same
  // slice as borrowed pointers; their FramePtr owners keep them alive until the function returns.
  if (!VA_SegmentAbdominalCavityFatAndMuscle(slice, record, &vol->spc, muscleWindow.get(), body.get(), fat.get(),
                                             cavity.get(), &sfatOut, &vfatOut, &muscleOut, &mfatOut, true))
    return false;
  FramePtr sfat(sfatOut), vfat(vfatOut), muscle(muscleOut), mfat(mfatOut);
  const unsigned number = unsigned(slice + 1);
  if (!AddLayer(set, FmtStr(L"manual subcutaneous fat slice #%u", number), vol, sfat) ||
      !AddLayer(set, FmtStr(L"manual visceral fat slice #%u", number), vol, vfat))
    return false;
  // Muscle and muscle fat may come back null and are then skipped, while SAT and VAT must both be
  // added.
  if (muscle && !AddLayer(set, FmtStr(L"manual muscle slice #%u", number), vol, muscle)) return false;
  if (mfat && !AddLayer(set, FmtStr(L"manual muscle fat slice #%u", number), vol, mfat)) return false;
  // Only the layer path unmarks an input; the traced-contour path has no input layer to unmark.
  if (cavityLayer) set.SetLayerMarked(cavityLayer, false);
  CDrawDoc::RedrawAllViews(set.GetDocument(), false);
  // The report reads the newest "manual ... slice" layers, which are the ones just added, and its
  // result becomes the command's result.
  if (record->displayMeasurement) return ReportFatTissue(set);
  return true;
}

bool CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_MultiSlice(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"CDrawSet::CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_MultiSlice";
  TW_OPERATION_END end(set.GetDocument(), false);
  CVol* vol = WorkVolume(set, where);
  if (!vol) return false;
  if (!vol->IsCT3D()) {
    Message(where, L"3D CT volume is required");
    return false;
  }
  if (!TW_DlgWholeFatCT(false, g_CtFatSegParms)) return false;
  const VA_CTFATMASKPARM& record = g_CtFatSegParms;
  CDrawDoc* doc = set.GetDocument();
  std::vector<CDrawPoly*> contours;
  // Only selected polylines with a zero plane point are taken. Unlike the single-slice path, they
  // need not be closed or lie on the view's slice.
  if (doc)
    for (CDrawObj* obj : doc->selection)
      if (obj && obj->kind == DRAWOBJ_POLY && drawnInOwnSlices(static_cast<CDrawPoly*>(obj)))
        contours.push_back(static_cast<CDrawPoly*>(obj));
  if (contours.empty() || !view) {
    Message(where, L"Contours of the abdominal cavity should be selected");
    return false;
  }
  // The traced slices go into a layer of their own, never into one of the user's ROIs.
  FramePtr cavity = rasteriseIntoTemporaryLayer(set, view, contours, where);
  // The morph fills the cavity on the slices between the traced ones, so each slice in the loop's
  // range has a cavity to split by.
  if (!cavity || !VA_RoiIntersliceMorph(cavity.get(), false, true)) return false;
  twk::PfHolder<RECT3D> boxes(VA_RoiBoundRect(cavity.get()));
  if (!boxes) {
    Message(where, L"ROI is empty");
    return false;
  }
  // The z range of the first bounding box fixes the slices processed, inclusive at both ends. For
  // example, slice indices 10 and 20 give eleven slices and layer names reading [11,20].
  const int z0 = boxes[0].z0, z1 = boxes[0].z1;
  const DIM3D dims{vol->W(), vol->H(), vol->D(), 1};
  // Empty volume-sized accumulators, one per tissue, into which each slice's masks are ORed.
  FramePtr sfatAll(PR_FrameCreate(FRM_ROI, 1, dims, true)), vfatAll(PR_FrameCreate(FRM_ROI, 1, dims, true)),
      muscleAll(PR_FrameCreate(FRM_ROI, 1, dims, true)), mfatAll(PR_FrameCreate(FRM_ROI, 1, dims, true));
  if (!sfatAll || !vfatAll || !muscleAll || !mfatAll) return false;
  {
    twk::ProgressGuard progress(L"Multi-slice SAT\\VAT segmentation", true);
    for (int z = z0; z <= z1; ++z) {
      progress.Step(z - z0, z1 - z0 + 1);  // the loop runs to its end: Esc does not stop it
      FRAME *fatOut = nullptr, *bodyOut = nullptr, *muscleWindowOut = nullptr;
      // The slices' steps run quietly; one that finds no body or fat to segment (a constant slice)
      // ends the row with the slice named, nothing added.
      const CString failed = FmtStr(L"Slice %d could not be segmented", z + 1);
      if (!VA_CTsegmentAbdomenWholeFat(vol, z, &record, &fatOut, &bodyOut, nullptr, &muscleWindowOut, nullptr, nullptr,
                                       false)) {
        Message(where, failed);
        return false;
      }
      FramePtr fat(fatOut), body(bodyOut), muscleWindow(muscleWindowOut);
      FRAME *sfatOut = nullptr, *vfatOut = nullptr, *muscleOut = nullptr, *mfatOut = nullptr;
      if (!VA_SegmentAbdominalCavityFatAndMuscle(z, &record, &vol->spc, muscleWindow.get(), body.get(), fat.get(),
                                                 cavity.get(), &sfatOut, &vfatOut, &muscleOut, &mfatOut, false)) {
        Message(where, failed);
        return false;
      }
      FramePtr sfat(sfatOut), vfat(vfatOut), muscle(muscleOut), mfat(mfatOut);
      // A null muscle or muscle-fat frame for a slice is skipped. Any failed OR ends the command
      // before any layer is added.
      if (!VA_RoiOR(sfatAll.get(), sfat.get()) || !VA_RoiOR(vfatAll.get(), vfat.get()) ||
          (muscle && !VA_RoiOR(muscleAll.get(), muscle.get())) || (mfat && !VA_RoiOR(mfatAll.get(), mfat.get())))
        return false;
    }
  }
  const unsigned first = unsigned(z0 + 1), last = unsigned(z1 + 1);
  // The muscle layer is added even when no slice produced muscle. Muscle fat is added only when
  // the record asks for IMAT.
  if (!AddLayer(set, FmtStr(L"manual subcutaneous fat slices [%u,%u]", first, last), vol, sfatAll) ||
      !AddLayer(set, FmtStr(L"manual visceral fat slices  [%u,%u]", first, last), vol, vfatAll) ||
      !AddLayer(set, FmtStr(L"manual muscle slices  [%u,%u]", first, last), vol, muscleAll))
    return false;
  if (record.segmentIMAT && !AddLayer(set, FmtStr(L"manual muscle fat slices  [%u,%u]", first, last), vol, mfatAll))
    return false;
  CDrawDoc::RedrawAllViews(doc, false);
  if (record.displayMeasurement) return ReportFatTissue(set);
  return true;
}

bool ReportFatTissue(CDrawSet& set) {
  TW_OPERATION_END end(set.GetDocument(), false);
  CVol* visceral = LastLayerContaining(set, true, L"manual visceral fat slice");
  if (!visceral) return false;
  CVol* subcutaneous = LastLayerContaining(set, true, L"manual subcutaneous fat slice");
  if (!subcutaneous) return false;
  CVol* muscle = LastLayerContaining(set, true, L"manual muscle slice");
  if (!muscle) return false;
  // Muscle fat is looked up with the flag false and may be absent; countVoxels then counts 0 for
  // it. The other three layers are required.
  CVol* muscleFat = LastLayerContaining(set, false, L"manual muscle fat slice");
  int64_t nv = 0, ns = 0, nm = 0, nf = 0;
  if (!countVoxels(visceral, &nv) || !countVoxels(subcutaneous, &ns) || !countVoxels(muscle, &nm) ||
      !countVoxels(muscleFat, &nf))
    return false;
  bool multislice = false;
  if (!VA_RoiIsMultislice(visceral->frame, &multislice)) return false;
  // Whether areas or volumes are reported depends on the visceral layer alone, and its spacing
  // converts all four counts. For example, 5000 voxels at 1 × 1 × 2 spacing give 5000 × 0.002 = 10
  // cm3.
  const double unit = multislice ? volumeUnit(visceral) : areaUnit(visceral);
  const wchar_t* format = multislice ? L"Tissue volume in cm3\nSFAT = %lf\nVFAT = %lf\nMFAT = %lf\nMuscle = %lf\n"
                                     : L"Tissue area in cm2\nSFAT = %lf\nVFAT = %lf\nMFAT = %lf\nMuscle = %lf\n";
  const double sfat = double(ns) * unit, vfat = double(nv) * unit, mfat = double(nf) * unit, lean = double(nm) * unit;
  twk::ui().messageBox(FmtStr(format, sfat, vfat, mfat, lean), L"Tarnwick", MB_OK | MB_ICONINFORMATION);
  // The clipboard gets the same four figures on one tab-separated line.
  PR_CopyStrToClipboard(FmtStr(L"SFAT = %lf\tVFAT = %lf\tMFAT = %lf\tMuscle = %lf\t", sfat, vfat, mfat, lean).GetString());
  return true;
}

bool CtFatSegmentation_MeasureFatRatio(CDrawSet& set, CDrawView* view, bool currentSlice) {
  const wchar_t* where = L"CDrawSet::CtFatSegmentation_MeasureFatRatio";
  TW_OPERATION_END end(set.GetDocument(), false);
  CVol* manualVisceral = LastLayerContaining(set, false, L"manual visceral fat");
  CVol* manualSubcutaneous = LastLayerContaining(set, false, L"manual subcutaneous fat");
  CVol* autoVisceral = LastLayerContaining(set, false, L"auto visceral fat");
  CVol* autoSubcutaneous = LastLayerContaining(set, false, L"auto subcutaneous fat");
  // Either complete pair is enough. A lone manual or auto layer without its partner counts as
  // absent.
  const bool manual = manualVisceral && manualSubcutaneous, automatic = autoVisceral && autoSubcutaneous;
  if (!manual && !automatic) {
    Message(where, L"required layers are not present");
    return false;
  }
  int slice = -1;
  if (currentSlice) {
    if (!ViewSlice(set, view, where, &slice)) return false;
    const VA_VOLPROJ* projection = set.FindViewProjection(view);
    // Any rotation angle of the view's projection that is not zero refuses the current-slice
    // measurement.
    for (double angle : projection->rotation)
      if (!(std::fabs(angle) < 1e-100)) {
        Message(where, L"Original Projection is required");
        return false;
      }
  }
  const CVol* base = set.GetBaseVol();
  if (!base) return false;
  // All four masks are converted with the base volume's voxel volume, so even a single slice is
  // given in cm3.
  const double unit = volumeUnit(base);
  // The masks of one pair as voxel volumes (cm3); false with the message when they are no ROIs.
  auto measure = [&](const CVol* visceral, const CVol* subcutaneous, double* vfat, double* sfat) {
    if (!visceral->IsROI() || !subcutaneous->IsROI()) {
      Message(where, L"ROI is not present or enabled");
      return false;
    }
    // With a slice, only that slice is cropped out and counted; otherwise the whole mask is
    // cloned.
    FramePtr v(slice < 0 ? VA_VolClone(visceral->frame) : VA_VolCropSlice(visceral->frame, slice, 0));
    FramePtr s(slice < 0 ? VA_VolClone(subcutaneous->frame) : VA_VolCropSlice(subcutaneous->frame, slice, 0));
    int64_t nv = 0, ns = 0;
    if (!v || !s || !VA_RoiNumVox(v.get(), -1, -1, &nv) || !VA_RoiNumVox(s.get(), -1, -1, &ns)) return false;
    *vfat = double(nv) * unit;
    *sfat = double(ns) * unit;
    return true;
  };
  // One pair's block. For example, VFAT 10 and SFAT 30 give a ratio of 10 / 40 = 0.25; both zero
  // gives "n/a".
  auto block = [](const wchar_t* title, double vfat, double sfat) {
    return FmtStr(L"%s\nVFAT volume : %8.4lf cm3\nSFAT volume : %8.4lf cm3\n", title, vfat, sfat) + L"VAT\\(SAT+VAT) ratio : " +
           ratioText(L"%e", vfat, sfat + vfat) + L"\n...........\n";
  };
  CString text;
  double vfatManual = 0, sfatManual = 0, vfatAuto = 0, sfatAuto = 0;
  if (manual) {
    if (!measure(manualVisceral, manualSubcutaneous, &vfatManual, &sfatManual)) return false;
    text += block(L"Manual segmentation:", vfatManual, sfatManual);
  }
  if (automatic) {
    if (!measure(autoVisceral, autoSubcutaneous, &vfatAuto, &sfatAuto)) return false;
    text += block(L"Auto segmentation :", vfatAuto, sfatAuto);
  }
  // Accuracy is the difference of auto from manual relative to manual: for example, manual SFAT 30
  // and auto 33 give |33 - 30| / 30 = 0.1. The ratio line reads "n/a" when either pair sums to
  // zero.
  if (manual && automatic) {
    const double ratioManual = sfatManual + vfatManual != 0 ? vfatManual / (sfatManual + vfatManual) : 0;
    const double ratioAuto = sfatAuto + vfatAuto != 0 ? vfatAuto / (sfatAuto + vfatAuto) : 0;
    const bool ratiosKnown = sfatManual + vfatManual != 0 && sfatAuto + vfatAuto != 0;
    text += L"Auto vs. Manual accuracy:\nSFAT = " + ratioText(L"%lf", std::fabs(sfatAuto - sfatManual), sfatManual) +
            L"\nVFAT = " + ratioText(L"%lf", std::fabs(vfatAuto - vfatManual), vfatManual) + L"\nRatio = " +
            (ratiosKnown ? ratioText(L"%lf", std::fabs(ratioManual - ratioAuto), ratioManual) : CString(L"n/a"));
  }
  twk::ui().messageBox(text, L"Tarnwick", MB_OK | MB_ICONINFORMATION);
  return true;
}

}  // namespace twk::tissue
