// The organ recipes of the layer sets: the heart of a chest CT, cartilage beside a bone mask and
// segments along a pancreas's axis.
#include "OrganOperations.h"

#include "AppOptions.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "Prompts.h"
#include "SegOperationEnd.h"
#include "TwkMem.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "roi/OrganRecipes.h"
#include "volume/Frame.h"

namespace {

// The text is shown in Notepad through the option's temp folder; callers ignore whether it opened.
bool showReport(const CString& text) { return PR_NotepadExeOpenString(TW_Options().tempFolder, text); }

}  // namespace

namespace twk::seg {

// The operand volume and its bone ROI come from the set. The dialog offers coefficient 2.0 and
// thickness 5.0 mm, and Cancel ends with false before any work.
bool DetectCartilage(CDrawSet& set) {
  if (!set.IsVolumeSet()) return false;
  RedrawAtEnd end{set.GetDocument()};
  CVol* volume = nullptr;
  CVol* bone = nullptr;
  if (!set.WorkVolNonROIandROI(false, false, true, &volume, &bone)) return false;
  double coefficient = 2.0, thickness = 5.0;
  if (!TW_SpecifyTwoDouble(L"Cartilage detection", L"Signal coefficient x bone average", &coefficient,
                           L"Max thickness (mm)", &thickness))
    return false;
  // The record takes thickness first and coefficient second, the reverse of the dialog's order.
  const VA_GETCARTILAGE record{thickness, coefficient};
  FramePtr cartilage(
      VA_VolDetectCartilageFromFemurAndTibia3(&record, volume->frame, bone->frame, &volume->spc, true));
  if (!cartilage) return false;
  // The cartilage layer copies the bone layer's opacity, or uses 20 when the bone volume has no
  // layer.
  const CDrawVol* boneLayer = set.GetLayerOfVol(bone);
  return set.AddResultLayer(false, false, L"cartilage", volume, FrameHandOff(cartilage),
                            boneLayer ? boneLayer->opacity : 20, 0, int(set.NewRoiColor()));
}

// The first marked ROI is cut into the asked number of segments (default 21, at least 2) along its
// longest axis, starting from the thicker end. The volume's six-value orientation must be
// readable.
bool Pancreas_MeasurementAlongCentralAxis(CDrawSet& set) {
  const wchar_t* where = L"CDrawSet::Pancreas_MeasurementAlongCentralAxis";
  if (!set.IsVolumeSet()) return false;
  RedrawAtEnd end{set.GetDocument()};
  CVol* roi = set.WorkVolRoiFirstMarked();
  if (!roi) {
    twk::doc::message(where, L"ROI is not present or enabled");
    return false;
  }
  CVol* volume = set.WorkVolNonRoi();
  if (!volume) return false;
  int segments = 21;
  if (!TW_SpecifyInt(L"Number of Segments", &segments)) return false;
  if (segments < 2) {
    twk::doc::message(where, L"At least 2 segments are expected");
    return false;
  }
  double orientation[6];
  if (!volume->GetOrientation(orientation)) return false;
  CString measurements;
  FramePtr layers(VA_RoiLongestAxis_MeasureNonopverlappingSegments(volume, roi, orientation, segments,
                                                                    VA_AXISSTART_THICKER, &measurements, true));
  if (!layers) return false;
  if (!set.AddResultLayer(false, false, L"layers", roi, FrameHandOff(layers), 50, 1, int(set.NewRoiColor())))
    return false;
  CDrawDoc* doc = set.GetDocument();
  // Without a document the title is empty, so the report starts with a bare newline.
  const CString text = (doc ? PR_GetFileTitle(doc->GetPathName()) : CString()) + L"\n" + measurements;
  // Notepad's result is ignored: once the layer is added, the recipe returns true and still copies
  // the report to the clipboard.
  showReport(text);
  PR_CopyStrToClipboard(text.GetString());
  return true;
}

// A set of exactly three layers is required: layer 0 a 3D non-ROI CT with a frame, and layers 1
// and 2 3D ROIs with frames.
bool SegmentHeartCT(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"CDrawSet::SegmentHeartCT";
  if (!set.IsVolumeSet()) return false;
  RedrawAtEnd end{set.GetDocument()};
  if (set.NumLayers() != 3) {
    twk::doc::message(where, L"3 layers are expected");
    return false;
  }
  CVol* ct = set.GetLayerVol(0);
  if (!ct || !ct->frame || !ct->Is3D() || ct->IsROI() || !ct->IsCT()) {
    twk::doc::message(where, L"3D CT layer is expected");
    return false;
  }
  // The major projection is taken from the view's projection, or from null when there is no view.
  // A negative result ends silently, and any value other than 1 gets the axial message.
  const int plane = ct->GetMajorProjType(view ? view->GetProjection() : nullptr);
  if (plane < 0) return false;
  if (plane != 1) {
    twk::doc::message(where, L"Axial projection is expected");
    return false;
  }
  CVol* lung1 = set.GetLayerVol(1);
  CVol* lung2 = set.GetLayerVol(2);
  if (!lung1 || !lung1->frame || !lung1->IsROI3D() || !lung2 || !lung2->frame || !lung2->IsROI3D()) {
    twk::doc::message(where, L"3D lung ROI is expected");
    return false;
  }
  const VA_HEARTSEGCT record{1400, 5.0, 8.0};
  FramePtr heart(VA_VolSegmentHeartCT(&record, ct, lung1, lung2, true));
  if (!heart) return false;
  // The heart mask is added against the first lung ROI with opacity -1.
  return set.AddResultLayer(false, false, L"heart mask", lung1, FrameHandOff(heart), -1, 0,
                            int(set.NewRoiColor()));
}

}  // namespace twk::seg
