#include "BrainFdgRegistration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "AppOptions.h"
#include "DisplaySwitches.h"
#include "AutofocusDialogs.h"
#include "AutofocusPresets.h"
#include "BrainFdgOperations.h"
#include "BrainMultiProtocol.h"
#include "DocDraw.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "GeometryDialogs.h"
#include "ImageOpen.h"
#include "ModifiedFlag.h"
#include "TwkMem.h"
#include "ViewGeometry.h"
#include "Vol.h"
#include "WorkflowDocuments.h"
#include "docsupport/DocSupport.h"
#include "geometry/Geometry.h"
#include "ops/VolumeOps.h"
#include "paths/FilePaths.h"
#include "registration/AutoFocus.h"
#include "registration/DicomTransform.h"
#include "registration/Reslice.h"
#include "registration/Transform.h"
#include "volops/VolumeGrid.h"
#include "volops/VolumeOperations.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VolumeCurves.h"

namespace {

using Matrix = std::array<double, 16>;

Matrix identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

Matrix product(const Matrix& a, const Matrix& b) {
  Matrix out{};
  PR_MatxMultiplyMatx(a.data(), b.data(), out.data());
  return out;
}

Matrix translation(const RECT3D& box) {
  Matrix m = identity();
  m[3] = box.x0, m[7] = box.y0, m[11] = box.z0;
  return m;
}

DIM3D boxDims(const RECT3D& box, int t) {
  return DIM3D{box.x1 - box.x0 + 1, box.y1 - box.y0 + 1, box.z1 - box.z0 + 1, t};
}

std::vector<CDrawDoc*> allDocuments() { return TW_GetAllDocuments(); }

void waitCursor(bool on) {
  if (TW_DocDrawHooks().waitCursor) TW_DocDrawHooks().waitCursor(on);
}

struct WaitCursor {
  WaitCursor() { waitCursor(true); }
  ~WaitCursor() { waitCursor(false); }
};

struct PolyHolder {
  Poly3D* p = nullptr;
  ~PolyHolder() { VA_Poly3DDelete(&p); }
};

// The PET layer of a document: its active layer when that is marked and real, else its first marked
// real layer.
CVol* markedRealLayer(CDrawDoc* doc) {
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!set) return nullptr;
  CVol* active = set->GetActiveVol();
  if (active && active->frame && active->IsReal() && set->IsLayerMarked(active)) return active;
  for (int i = 0; i < set->NumLayers(); ++i) {
    CVol* v = set->GetLayerVol(i);
    if (v && v->frame && v->IsReal() && set->IsLayerMarked(v)) return v;
  }
  return nullptr;
}

// The views of the document show time t and the middle slice.
void showTimeAndMiddle(CDrawDoc* doc, CVol* vol, int t) {
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!set || !vol) return;
  set->VolChangeSlice(doc->GetActiveOrFirstView(), 7, t, vol->D() / 2, 3);
}

// The box of the voxels of frame that the matrix (grid voxel -> frame voxel) maps inside the
// frame, found on a real working copy so that the void is never written into integer voxels.
bool definedBox(const Matrix& m, const FRAME* frame, const DIM3D& grid, RECT3D* box, FramePtr* working = nullptr) {
  const FramePtr real(frame->type == FRM_REAL ? VA_VolClone(frame) : VA_VolConvertBits(frame, 64));
  if (!real) return false;
  const DIM3D dims{grid.w, grid.h, grid.d, 1};
  FramePtr resliced(VA_ResliceAffine(m.data(), real.get(), &dims, 0, VOID_VALUE, true));
  if (!resliced || !VA_VolCropOutVoid(resliced.get(), double(VOID_INT_VALUE), box, nullptr, false)) return false;
  if (working) *working = std::move(resliced);
  return true;
}


// The layer's volume resliced by the matrix into dims (the layer's time points), as a new volume on
// the grid of spacing spc, orientation and first position; outside the source 0 (realOutside in
// real volumes).
std::unique_ptr<CVol> reslicedVolume(const CVol& source, const Matrix& m, const DIM3D& dims, int interpolation,
                                     double realOutside, const SPC& spc, const double* orient,
                                     const DPOINT3D* position) {
  const DIM3D target{dims.w, dims.h, dims.d, source.T()};
  FramePtr frame(VA_ResliceAffine(m.data(), source.frame, &target, source.IsROI() ? 0 : interpolation,
                                  source.IsReal() ? realOutside : 0.0, true));
  if (!frame) return nullptr;
  FRAME* handed = frame.release();
  std::unique_ptr<CVol> vol(source.CloneByReformat(&handed, &spc, orient, position, true));
  frame.reset(handed);
  if (vol && vol->IsROI()) vol->MinimizeDicomHeaders();
  return vol;
}

// The first image position of the grid voxel (x, y, z) of the reference's grid scaled by scale
// (grid voxel -> reference voxel): the reference's own geometry moved there.
bool gridPosition(const CVol& reference, const Matrix& scale, const RECT3D& box, DPOINT3D* out) {
  if (!reference.imgPos) return false;
  const double v[3] = {scale[0] * box.x0, scale[5] * box.y0, scale[10] * box.z0};
  const double* o = reference.orient;
  const double normal[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
  const DPOINT3D p0 = reference.imgPos[0];
  const SPC& s = reference.spc;
  out->x = p0.x + o[0] * v[0] * s.x + o[3] * v[1] * s.y + normal[0] * v[2] * s.z;
  out->y = p0.y + o[1] * v[0] * s.x + o[4] * v[1] * s.y + normal[1] * v[2] * s.z;
  out->z = p0.z + o[2] * v[0] * s.x + o[5] * v[1] * s.y + normal[2] * v[2] * s.z;
  return true;
}

// A new document of every layer of the source set resliced by the matrix (cropped grid voxel ->
// source voxel) onto the cropped common grid: the base layer first with its interpolation, then
// every other layer under its own name and display filter. Null on failure (nothing left open).
CDrawDoc* registeredDocument(CDrawSet& sourceSet, CVol& base, const CString& name, const Matrix& m, const DIM3D& dims,
                             int interpolation, double realOutside, const SPC& spc, const CVol& geometry,
                             const Matrix& scale, const RECT3D& box) {
  DPOINT3D position;
  const bool placed = gridPosition(geometry, scale, box, &position);
  std::unique_ptr<CVol> first =
      reslicedVolume(base, m, dims, interpolation, realOutside, spc, geometry.orient, placed ? &position : nullptr);
  if (!first) return nullptr;
  CDrawDoc* doc = TW_CreateDocumentByClone(name, first.get(), nullptr, nullptr, nullptr, false);
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!set) {
    twk::brainmp::CloseDocument(doc);
    return nullptr;
  }
  if (CDrawVol* layer = set->GetLayer(0); layer && sourceSet.GetLayerOfVol(&base))
    layer->filter = sourceSet.GetLayerOfVol(&base)->filter;
  for (int i = 0; i < sourceSet.NumLayers(); ++i) {
    const CDrawVol* layer = sourceSet.GetLayer(i);
    if (!layer || !layer->vol || !layer->vol->frame || layer->vol == &base) continue;
    std::unique_ptr<CVol> vol =
        reslicedVolume(*layer->vol, m, dims, interpolation, realOutside, spc, geometry.orient, placed ? &position : nullptr);
    CVol* taken = vol.release();
    if (!taken || !set->AddLayer(&taken, layer->opacity, layer->filter.scheme, layer->filter.roiColor)) {
      delete taken;
      twk::brainmp::CloseDocument(doc);
      return nullptr;
    }
    set->GetLayer(set->NumLayers() - 1)->filter = layer->filter;
  }
  return doc;
}

// The new document shows time t and the middle slice, its last layer active, redrawn.
void finishDocument(CDrawDoc* doc, int t) {
  CDrawSet* set = doc->GetActiveSet();
  set->SetActiveLayerLast();
  showTimeAndMiddle(doc, set->GetLayerVol(0), std::min(t, std::max(0, set->GetLayerVol(0)->T() - 1)));
  set->RefreshLayerPanel(false);
  CDrawDoc::RedrawAllViews(doc, true);
}

Matrix fromTwelve(const double m[12]) {
  Matrix out = identity();
  for (int i = 0; i < 12; ++i) out[size_t(i)] = m[i];
  return out;
}

// The affine matrix of a registration result and its inverse.
bool affineOf(const Poly3D* transform, Matrix* forward, Matrix* inverse) {
  if (!transform || !transform->GetAffineKoff(forward->data())) return false;
  return PR_MatxInverse(forward->data(), inverse->data());
}

// A source document closed at the end of a workflow, through its save question. The question asks
// about the user's changes: what the workflow did on its way (the slice and time it showed, the
// working layers it added and took away again) changes no content, so the flag the document had
// before the workflow is the one asked about.
class SourceDocument {
 public:
  explicit SourceDocument(CDrawDoc* doc) : doc_(doc), modified_(doc && doc->IsModified()) {}
  void closeWithSaveQuestion() {
    if (!doc_) return;
    doc_->SetModifiedFlag(modified_);
    twk::registration::closeWorkflowDocument(std::exchange(doc_, nullptr), true);
  }

 private:
  CDrawDoc* doc_;
  bool modified_;
};

}  // namespace

bool TW_BRAIN_FDGDCE_RegisterMRandPET4D() {
  const wchar_t* const where = L"TW_BRAIN_FDGDCE_RegisterMRandPET4D";
  // The display switches turned off below come back as they were when the row ends.
  TW_DISPLAY_SWITCHES_HELD displaySwitches;
  const std::vector<CDrawDoc*> docs = allDocuments();
  if (docs.size() != 2) {
    twk::doc::message(where, L"Exactly two open documents are required");
    return false;
  }
  CDrawDoc* petDoc = markedRealLayer(docs[0]) ? docs[0] : docs[1];
  CDrawDoc* mrDoc = petDoc == docs[0] ? docs[1] : docs[0];
  CVol* pet = markedRealLayer(petDoc);
  if (!pet) {
    twk::doc::message(where, L"PET document is not present");
    return false;
  }
  if (!pet->IsPET()) {
    twk::doc::message(where, L"PET volume required");
    return false;
  }
  if (pet->GetDynType() != DYN_TIME) {
    twk::doc::message(where, L"Time dynamic dimension is required");
    return false;
  }
  SourceDocument mrSource(mrDoc), petSource(petDoc);
  CDrawSet* petSet = petDoc->GetActiveSet();
  CDrawSet* mrSet = mrDoc->GetActiveSet();
  CVol* mr = mrSet ? mrSet->WorkVolSI() : nullptr;
  if (!mr || !mr->frame || !mr->IsMR()) {
    twk::doc::message(where, L"MR document is not present");
    return false;
  }
  CVol* roi = mrSet->GetActiveVol();
  if (roi && !roi->IsROI()) roi = nullptr;
  if (roi && roi->T() > 1) {
    twk::doc::message(where, L"3D ROI is required");
    return false;
  }
  if (roi)
    twk::doc::information(
        FmtStr(L"Layer %s will be used as a 'Target ROI' to constrain registration.", (const wchar_t*)PR_GetFileTitleName(roi->name)));
  if (mr->GetDynType() != DYN_TIME) {
    twk::doc::message(where, L"Time dynamic dimension is required");
    return false;
  }
  VA_ROT rotation;
  if (!TW_DlgVolRotOrtho(&rotation, mr->Dim(), mr->Spc())) return false;
  VA_AF3D& preset = g_AF3DBrainFDGDCE;
  preset.sourceNoise = 0;
  preset.targetNoise = 0;
  if (!TW_DlgAutofocus3D(&preset, nullptr, nullptr, &mr->spc, roi ? (const wchar_t*)PR_GetFileTitleName(roi->name) : L"", false))
    return false;
  if (preset.transformType > 2) {
    twk::doc::message(where, L"Transforms up to Affine are allowed only");
    return false;
  }
  WaitCursor wait;
  // The steps (reslices, the search, the registered documents) are one piece of work under one
  // progress guard, which their own guards join: an Esc seen by any step (at its last report too,
  // after which the step may still finish) stops every step after it. The workflow ends there with
  // the sources as they were and no result open, and no further work begins, so the status bar
  // keeps saying that it stopped. The guard ends before the sources close through their questions.
  twk::ProgressGuard progress(L"Registering MR and PET", true);
  showTimeAndMiddle(mrDoc, mr, 0);
  int64_t maxInfo = 0;
  if (!VA_VolGetTimeOfMaxInfo(pet->frame, nullptr, &maxInfo, true) || progress.Stopped()) return false;
  const int tInfo = int(maxInfo);
  showTimeAndMiddle(petDoc, pet, tInfo);

  // The MR turned by the pre-rotation R (rotated voxel -> MR voxel): of a series over time (a DCE
  // study), its time point 0, which its views show; the reslice keeps every time point it is given.
  double twelve[12];
  SPC rotatedSpc;
  DIM3D rotatedDims;
  if (!VA_FitOrthoRotation_DstToSrcMatx(true, &mr->spc, mr->Dim(), &rotation, &rotatedSpc, &rotatedDims, twelve))
    return false;
  const Matrix r = fromTwelve(twelve);
  rotatedDims.t = 1;
  const FramePtr mrFirst(mr->T() > 1 ? VA_VolCropTimepoint(mr->frame, 0, true) : nullptr);
  if (mr->T() > 1 && !mrFirst) return false;
  const FramePtr mrRotated(VA_ResliceAffine(r.data(), mrFirst ? mrFirst.get() : mr->frame, &rotatedDims, 0, 0.0, true));
  const FramePtr roiRotated(roi && preset.useTargetRoi ? VA_ResliceAffine(r.data(), roi->frame, &rotatedDims, 0, 0.0, true)
                                                       : nullptr);
  const FramePtr petFrame(VA_VolCropTimepoint(pet->frame, tInfo, true));
  if (!mrRotated || !petFrame || (roi && preset.useTargetRoi && !roiRotated) || progress.Stopped()) return false;
  PolyHolder transform;
  if (!VA_RegisterAF3Dto3D(preset, TW_Options().rawSave3DFolder, petFrame.get(), &pet->spc, mrRotated.get(),
                           roiRotated.get(), &rotatedSpc, &transform.p, true) ||
      progress.Stopped())
    return false;
  if (!transform.p) {
    twk::doc::message(where, L"Registration has completed but returned no resulting transform");
    return false;
  }
  // The registration maps a rotated-MR voxel to a PET voxel.
  Matrix forward{}, inverse{};
  if (!affineOf(transform.p, &forward, &inverse)) return false;

  // The common grid over the PET's field of view at the finer spacing of each axis, cropped to the
  // box the MR covers.
  const SPC grid{std::min(pet->spc.x, rotatedSpc.x), std::min(pet->spc.y, rotatedSpc.y),
                 std::min(pet->spc.z, rotatedSpc.z)};
  Matrix scale{};
  DIM3D gridDims;
  if (!VA_VolChangeResolutionDim(pet->Dim(), &pet->spc, &grid, &gridDims, scale.data())) return false;
  RECT3D box;
  if (!definedBox(product(inverse, scale), mrRotated.get(), gridDims, &box) || progress.Stopped()) return false;
  const Matrix crop = product(scale, translation(box));
  const DIM3D cropped = boxDims(box, 1);

  CDrawDoc* mrResult =
      registeredDocument(*mrSet, *mr, PR_AddFileNameSfx(mrDoc->GetPathName(), L"_registered"),
                         product(r, product(inverse, crop)), cropped, preset.interpolation, VOID_VALUE, grid, *pet,
                         scale, box);
  if (!mrResult) return false;
  CDrawDoc* petResult = progress.Stopped() ? nullptr
                                           : registeredDocument(*petSet, *pet,
                                                                PR_AddFileNameSfx(petDoc->GetPathName(), L"_registered"),
                                                                crop, cropped, 0, 0.0, grid, *pet, scale, box);
  if (!petResult || progress.Stopped()) {
    // No result without the other: the sources stay as they were.
    twk::brainmp::CloseDocument(petResult);
    twk::brainmp::CloseDocument(mrResult);
    return false;
  }
  progress.End();
  // Both results exist: the sources go, each through its save question (Cancel keeps it open).
  mrSource.closeWithSaveQuestion();
  petSource.closeWithSaveQuestion();
  finishDocument(mrResult, 0);
  finishDocument(petResult, tInfo);
  TW_EditOptions().interpVols = 0;
  TW_EditOptions().interpPmaps = 0;
  if (CDrawView* view = petResult->GetActiveOrFirstView(); view && TW_ViewHooks().showFitted)
    TW_ViewHooks().showFitted(view);
  return true;
}

bool TW_BRAIN_FDGDCE_RegisterMRandPET4D_NoROIs(bool binaryMode, VA_AF3D* record, bool silent) {
  const wchar_t* const where = L"TW_BRAIN_FDGDCE_RegisterMRandPET4D_NoROIs";
  if (!record) return false;
  CDrawDoc* petDoc = TW_GetSingleDoc(MODALITY_PET, false, true);
  if (!petDoc) return false;
  CDrawDoc* mrDoc = TW_GetSingleDoc(MODALITY_MR, true, false);
  if (!mrDoc) return false;
  SourceDocument mrSource(mrDoc), petSource(petDoc);
  CDrawSet* petSet = petDoc->GetActiveSet();
  CDrawSet* mrSet = mrDoc->GetActiveSet();
  CVol* pet = petSet ? petSet->WorkVolPET4D() : nullptr;
  CVol* mr = mrSet ? mrSet->WorkVolSI() : nullptr;
  if (!pet || !pet->frame || !mr || !mr->frame) return false;
  if (mr->GetDynType() != DYN_TIME) {
    twk::doc::message(where, L"Time dynamic dimension is required");
    return false;
  }
  // M0: PET voxel -> MR voxel by the DICOM geometry.
  Matrix m0{};
  if (!VA_GetInitTransformWithDicomTags(mr, pet, false, m0.data(), true)) return false;
  const double iso = std::min({pet->spc.x, pet->spc.y, pet->spc.z, mr->spc.x, mr->spc.y, mr->spc.z});
  const SPC grid{iso, iso, iso};
  if (!TW_DlgAutofocus3D(record, nullptr, nullptr, &grid, L"PT BrainMask", silent)) return false;
  WaitCursor wait;
  // The steps (the brain mask, reslices, the search, the registered documents) are one piece of
  // work, stopped as a whole by Esc, as in the target-ROI variant above.
  twk::ProgressGuard progress(L"Registering MR and PET", true);
  int tMax = 0;
  if (!VA_VolGetTimeOfMaxSignal(pet->frame, &tMax)) return false;
  // The brain-mask step works on the PET set: it sets the PET layer's window and the active layer.
  // A registration that ends without its result takes them back, with the document's flag.
  struct PetWorkingState {
    PetWorkingState(CDrawSet* s, CVol* vol)
        : set(s), layer(s->GetLayerOfVol(vol)), filter(layer ? layer->filter : PR_VIEWFILT{}),
          active(s->GetActive()), flag(s->GetDocument()) {}
    ~PetWorkingState() {
      if (!kept) giveBack();
    }
    void giveBack() {
      if (layer) layer->filter = filter;
      set->SetActive(active);
    }
    CDrawSet* set;
    CDrawVol* layer;
    PR_VIEWFILT filter;
    int active;
    twk::doc::ModifiedFlagGuard flag;
    bool kept = false;
  } petState(petSet, pet);
  showTimeAndMiddle(petDoc, pet, tMax);
  const int layersBefore = petSet->NumLayers();
  const bool masked = twk::brain::BRAIN_FDGDCE_PET_BrainMask(*petSet, petDoc->GetActiveOrFirstView(), false);
  CVol* mask = petSet->NumLayers() > layersBefore ? petSet->GetLayerVol(petSet->NumLayers() - 1) : nullptr;
  if (mask && !mask->IsROI()) mask = nullptr;
  // The brain mask is a working layer: it leaves the PET set on every path.
  struct DropMask {
    CDrawSet* set;
    CVol* mask;
    ~DropMask() {
      if (mask) set->DeleteLayerVol(&mask);
    }
  } dropMask{petSet, mask};
  if (!masked || !mask || progress.Stopped()) return false;

  Matrix scale{};
  DIM3D gridDims;
  if (!VA_VolChangeResolutionDim(pet->Dim(), &pet->spc, &grid, &gridDims, scale.data())) return false;
  gridDims.t = 1;
  const FramePtr petFrame(VA_VolCropTimepoint(pet->frame, tMax, true));
  if (!petFrame) return false;
  const FramePtr petGrid(VA_ResliceAffine(scale.data(), petFrame.get(), &gridDims, 1, 0.0, true));
  if (!petGrid || progress.Stopped()) return false;
  const FramePtr maskGrid(VA_ResliceAffine(scale.data(), mask->frame, &gridDims, 0, 0.0, true));
  if (!maskGrid || progress.Stopped()) return false;
  RECT3D box, mrBox;
  FramePtr mrGrid;
  if (!VA_GetSingleBoundRect(maskGrid.get(), &box) || box.x1 < box.x0 ||
      !definedBox(product(m0, scale), mr->frame, gridDims, &mrBox, &mrGrid)) {
    // Stopped with Esc on the way: no failure to report.
    if (!progress.Stopped()) twk::doc::message(where, L"Failed to determine Mask bounding rectangle");
    return false;
  }
  const RECT4D box4{box.x0, box.y0, box.z0, box.x1, box.y1, box.z1, 0, 0};
  const FramePtr petCut(VA_VolCrop(petGrid.get(), &box4, true));
  const FramePtr maskCut(VA_VolCrop(maskGrid.get(), &box4, true));
  const FramePtr mrCut(VA_VolCrop(mrGrid.get(), &box4, true));
  if (!petCut || !maskCut || !mrCut || progress.Stopped()) return false;
  const Matrix crop = product(scale, translation(box));
  // The measures take signal frames: the mask as an image of 0 and 1 in binary mode.
  const FramePtr maskImage(binaryMode ? VA_VolConvertBits(maskCut.get(), 16) : nullptr);
  if (binaryMode && !maskImage) return false;
  PolyHolder transform;
  if (!VA_RegisterAF3Dto3D(*record, TW_Options().rawSave3DFolder, mrCut.get(), &grid,
                           binaryMode ? maskImage.get() : petCut.get(), maskCut.get(), &grid, &transform.p, true) ||
      progress.Stopped())
    return false;
  if (!transform.p) {
    twk::doc::message(where, L"Registration has completed but returned no resulting transform");
    return false;
  }
  // The registration maps a cropped PET-grid voxel to a cropped MR-grid voxel.
  Matrix forward{}, inverse{};
  if (!affineOf(transform.p, &forward, &inverse)) return false;
  const DIM3D cropped = boxDims(box, 1);

  CDrawDoc* mrResult = registeredDocument(*mrSet, *mr, PR_AddFileNameSfx(mrDoc->GetPathName(), L"_reg"),
                                          product(m0, product(crop, forward)), cropped, record->interpolation,
                                          VOID_VALUE, grid, *pet, scale, box);
  if (!mrResult) return false;
  dropMask.set->DeleteLayerVol(&dropMask.mask);
  CDrawDoc* petResult = progress.Stopped() ? nullptr
                                           : registeredDocument(*petSet, *pet,
                                                                PR_AddFileNameSfx(petDoc->GetPathName(), L"_reg"),
                                                                crop, cropped, 0, 0.0, grid, *pet, scale, box);
  if (!petResult || progress.Stopped()) {
    twk::brainmp::CloseDocument(petResult);
    twk::brainmp::CloseDocument(mrResult);
    return false;
  }
  CDrawSet* mrNew = mrResult->GetActiveSet();
  CDrawSet* petNew = petResult->GetActiveSet();
  // Each other's ROIs, then the quality layers.
  const int mrLayers = mrNew->NumLayers(), petLayers = petNew->NumLayers();
  auto copyRois = [](CDrawSet& from, int count, CDrawSet& into, const wchar_t* prefix) {
    for (int i = 0; i < count; ++i) {
      const CDrawVol* layer = from.GetLayer(i);
      if (!layer || !layer->vol || !layer->vol->IsROI()) continue;
      FRAME* frame = VA_VolClone(layer->vol->frame);
      CVol* copy = frame ? layer->vol->CloneByReformat(&frame) : nullptr;
      if (frame) PR_FrameDelete(&frame);
      if (!copy) return false;
      copy->name = CString(prefix) + PR_GetFileTitleName(layer->vol->name);
      if (!into.AddLayer(&copy, layer->opacity, 0, layer->filter.roiColor)) {
        delete copy;
        return false;
      }
    }
    return true;
  };
  auto qualityCopy = [](CDrawSet& from, CDrawSet& into, const wchar_t* name) {
    const CVol* base = from.GetLayerVol(0);
    FRAME* frame = base ? VA_VolClone(base->frame) : nullptr;
    CVol* copy = frame ? base->CloneByReformat(&frame) : nullptr;
    if (frame) PR_FrameDelete(&frame);
    if (!copy) return false;
    copy->name = name;
    if (!into.AddLayer(&copy, 100, 0, -1)) {
      delete copy;
      return false;
    }
    into.GetLayer(into.NumLayers() - 1)->filter = from.GetLayer(0)->filter;
    return true;
  };
  if (!copyRois(*mrNew, mrLayers, *petNew, L"MR_") || !copyRois(*petNew, petLayers, *mrNew, L"PET_") ||
      !qualityCopy(*mrNew, *petNew, L"MR quality check") || !qualityCopy(*petNew, *mrNew, L"PET quality check") ||
      progress.Stopped()) {
    // No result without the other layers: the new documents go, the sources stay as they were.
    twk::brainmp::CloseDocument(petResult);
    twk::brainmp::CloseDocument(mrResult);
    return false;
  }
  progress.End();
  // The PET's working window and active layer go back before the sources go through their save
  // questions: a source kept open there (Cancel) is the user's as it was.
  petState.giveBack();
  petState.kept = true;
  petState.flag.Keep();
  // The sources go through their save questions (Cancel keeps one open).
  mrSource.closeWithSaveQuestion();
  petSource.closeWithSaveQuestion();
  finishDocument(mrResult, 0);
  finishDocument(petResult, tMax);
  if (TW_ViewHooks().tileWindows) TW_ViewHooks().tileWindows();
  return true;
}
