// The breast-lesion steps: a PET study or a diffusion EPI series brought onto the T1 study of a
// lesion by the DICOM geometry, then by AutoFocus within the lesion's ROI.
#include <vector>

#include "AutofocusOperations.h"
#include "AutofocusPresets.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "ModifiedFlag.h"
#include "MultimodalWorkflows.h"
#include "OperationScope.h"
#include "TransformOperations.h"
#include "TwkMem.h"
#include "Vol.h"
#include "WorkflowDocuments.h"

namespace twk::registration {

namespace {

std::vector<CDrawDoc*> twoDocuments(const wchar_t* where) {
  std::vector<CDrawDoc*> docs = TW_GetAllDocuments();
  if (docs.size() != 2) {
    twk::doc::message(where, L"Two documents should be opened");
    docs.clear();
  }
  return docs;
}

const CVol* baseOf(const CDrawDoc* doc) {
  const CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  return set && set->IsVolumeSet() ? set->GetLayerVol(0) : nullptr;
}

// The anatomy set's lesion ROI (the operand rule's); null after "ROI is not present or enabled"
// or the ambiguity message.
CVol* lesionRoi(const wchar_t* where, CDrawSet& anatomy) {
  int count = 0;
  CVol* roi = anatomy.WorkVolROI(&count);
  if (count > 1) {
    twk::doc::message(where, TW_AMBIGUOUS_LAYERS);
    return nullptr;
  }
  if (!roi) twk::doc::message(where, L"ROI is not present or enabled");
  return roi;
}

// The study resliced onto the anatomy by the DICOM geometry into a new document, which is closed
// when the step ends. The study's own document stays open beside it (the registration passes it
// over) and goes only once the registered layer exists, through its save question: a dialog
// cancelled or a registration that fails leaves it as it was.
class ReslicedStudy {
 public:
  ReslicedStudy(CDrawSet& anatomy, CDrawDoc* study) : study_(study) {
    if (!RegisterByDicomTags(anatomy, false, true, &resliced_, false, true)) resliced_ = nullptr;
  }
  ~ReslicedStudy() { closeWorkflowDocument(resliced_, false); }
  ReslicedStudy(const ReslicedStudy&) = delete;
  ReslicedStudy& operator=(const ReslicedStudy&) = delete;
  bool made() const { return resliced_ != nullptr; }
  // The result exists: the study goes (Cancel at its save question keeps it open).
  void closeStudy() { closeWorkflowDocument(study_, true); }

 private:
  CDrawDoc* study_;
  CDrawDoc* resliced_ = nullptr;
};

void layerBeforeLastOpaque(CDrawSet& anatomy) {
  if (CDrawVol* layer = anatomy.GetLayer(anatomy.NumLayers() - 2)) layer->opacity = 100;
}

}  // namespace

bool WorkflowBreastLesion_Register_PETtoT1(CDrawSet& /*set*/, CDrawView* /*view*/) {
  const wchar_t* where = L"CDrawSet::WorkflowBreastLesion_Register_PETtoT1";
  const std::vector<CDrawDoc*> docs = twoDocuments(where);
  if (docs.empty()) return false;
  const CVol* second = baseOf(docs[1]);
  CDrawDoc* pet = second && second->IsPET() ? docs[1] : docs[0];
  CDrawDoc* anatomyDoc = pet == docs[1] ? docs[0] : docs[1];
  const CVol* petBase = baseOf(pet);
  if (!petBase || !petBase->IsPET()) {
    twk::doc::message(where, L"PET volume is required");
    return false;
  }
  CDrawSet* anatomy = anatomyDoc->GetActiveSet();
  const CVol* base = baseOf(anatomyDoc);
  if (!base || !base->IsMR3D()) {
    twk::doc::message(where, L"3D MR volume is required");
    return false;
  }
  if (anatomy->NumLayers() < 2) {
    twk::doc::message(where, L"Anatomy volume should contain at least 2 layers");
    return false;
  }
  if (!base->IsINT()) {
    twk::doc::message(where, L"Signal volume is expected as base in Anatomy");
    return false;
  }
  CVol* roi = lesionRoi(where, *anatomy);
  if (!roi) return false;
  TW_OPERATION_END end(anatomyDoc, true);
  // A registration cancelled or failed leaves the anatomy as it was, and its modified flag too.
  twk::doc::ModifiedFlagGuard flag(anatomyDoc);
  CDrawView* anatomyView = anatomyDoc->GetActiveOrFirstView();
  ReslicedStudy resliced(*anatomy, pet);
  if (!resliced.made()) return false;
  g_AF3DBreastPETtoT1.useTargetRoi = 1;
  const int before = anatomy->NumLayers();
  if (!TW_RegisterAF3D(anatomy, true, anatomyView, &g_AF3DBreastPETtoT1, nullptr, false, pet) ||
      anatomy->NumLayers() <= before)
    return false;
  // The registered layer takes the ROI's place; the ROI goes last.
  const int roiIndex = anatomy->IndexOfVol(roi);
  if (roiIndex >= 0) anatomy->SwapLayers(anatomy->NumLayers() - 1, roiIndex);
  layerBeforeLastOpaque(*anatomy);
  flag.Keep();
  resliced.closeStudy();
  return true;
}

bool WorkflowBreastLesion_Register_EPItoT1(CDrawSet& /*set*/, CDrawView* /*view*/, bool sliceBySlice, bool flag) {
  const wchar_t* where = L"CDrawSet::WorkflowBreastLesion_Register_EPItoT1";
  const std::vector<CDrawDoc*> docs = twoDocuments(where);
  if (docs.empty()) return false;
  const CDrawSet* secondSet = docs[1]->GetActiveSet();
  CDrawDoc* epi = secondSet && secondSet->IsVolumeSet() && secondSet->HasLayer4D() ? docs[1] : docs[0];
  CDrawDoc* anatomyDoc = epi == docs[1] ? docs[0] : docs[1];
  CDrawSet* epiSet = epi->GetActiveSet();
  int maxT = 0, index = -1;
  const CVol* epiVol = epiSet && epiSet->IsVolumeSet() && epiSet->MaxT(&maxT, &index) ? epiSet->GetLayerVol(index) : nullptr;
  if (!epiVol || epiVol->T() < 2 || epiVol->GetDynType() != DYN_BVALUE) {
    twk::doc::message(where, L"4D EPI volume is not present");
    return false;
  }
  CDrawSet* anatomy = anatomyDoc->GetActiveSet();
  const CVol* base = baseOf(anatomyDoc);
  if (!base || !base->Is3D()) {
    twk::doc::message(where, L"3D anatomy volume is expected");
    return false;
  }
  if (anatomy->NumLayers() < 2) {
    twk::doc::message(where, L"Anatomy volume should contain at least 2 layers");
    return false;
  }
  if (!lesionRoi(where, *anatomy)) return false;
  if (!base->IsINT()) {
    // Checked before any change: the reslicing below would otherwise leave its document behind.
    twk::doc::message(where, L"Signal volume is expected as base in Anatomy");
    return false;
  }
  TW_OPERATION_END end(anatomyDoc, true);
  // A registration cancelled or failed leaves the anatomy as it was, and its modified flag too.
  twk::doc::ModifiedFlagGuard mark(anatomyDoc);
  CDrawView* anatomyView = anatomyDoc->GetActiveOrFirstView();
  ReslicedStudy resliced(*anatomy, epi);
  if (!resliced.made()) return false;
  g_AF3DBreastEPItoT1.useTargetRoi = 1;
  const int before = anatomy->NumLayers();
  const bool registered =
      sliceBySlice ? TW_RegisterAF3D_Mode2D(anatomy, flag, !flag, anatomyView, &g_AF3DBreastEPItoT1, epi)
                   : TW_RegisterAF3D(anatomy, flag, anatomyView, &g_AF3DBreastEPItoT1, nullptr, false, epi);
  if (!registered || anatomy->NumLayers() <= before) return false;
  layerBeforeLastOpaque(*anatomy);
  mark.Keep();
  resliced.closeStudy();
  return true;
}

}  // namespace twk::registration
