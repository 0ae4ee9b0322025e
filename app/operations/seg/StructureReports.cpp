// The structure graph of an ROI slice and the reports over all open documents.
#include "StructureReports.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "AppOptions.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawShapes.h"
#include "DrawVol.h"
#include "PfHolder.h"
#include "Prompts.h"
#include "SegOperationEnd.h"
#include "TwkMem.h"
#include "VolProj.h"
#include "trace/MagTrace.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "roi/OrganRecipes.h"
#include "volume/Frame.h"

namespace {

// The report goes to Notepad through the options' temporary folder; both report functions return
// true whether or not it opens.
bool showReport(const CString& text) { return PR_NotepadExeOpenString(TW_Options().tempFolder, text); }

// The time point a document's active (or first) view shows; without a view, 0 after its message.
int documentTime(CDrawDoc* doc) {
  // Without a view the message is shown but the document is still reported, at time point 0; a
  // negative view time is raised to 0.
  CDrawView* view = doc->GetActiveOrFirstView();
  if (!view) {
    twk::doc::message(L"CDrawView::CurrentTime", L"NULL View is not allowed in this operation");
    return 0;
  }
  return std::max(0, view->CurrentTime());
}

std::vector<CDrawDoc*> allDocuments() { return TW_GetAllDocuments(); }

}  // namespace

namespace twk::seg {

// Documents without an active set add nothing, not even their title. A document with no marked
// real volume keeps its title line but gets no figures. Any failing measurement drops the whole
// report.
bool AllDocumentsMeanOverRois() {
  const std::vector<CDrawDoc*> docs = allDocuments();
  if (docs.empty()) return false;
  CString text;
  for (CDrawDoc* doc : docs) {
    CDrawSet* set = doc->GetActiveSet();
    if (!set) continue;
    text += doc->GetTitle() + L"\n";
    const int t = documentTime(doc);
    std::vector<const CVol*> volumes, rois;
    for (int i = 0; i < set->NumLayers(); ++i) {
      CVol* vol = set->GetLayerVol(i);
      if (!vol || !vol->frame || !set->IsLayerMarked(vol)) continue;
      // A layer that is real is taken as a volume even if it is also a 3D ROI.
      if (vol->IsReal()) volumes.push_back(vol);
      else if (vol->IsROI3D()) rois.push_back(vol);
    }
    if (volumes.empty()) continue;
    CString part;
    if (!VA_CalcMeanOverAllRois(t, volumes.data(), int(volumes.size()), rois.data(), int(rois.size()), &part, true))
      return false;
    text += part + L"\n";
  }
  showReport(text);
  return true;
}

// Every document gets its title and column header, even without an active set. Each marked real 3D
// layer adds one tab-separated line with its value in exponent form.
bool AllDocumentsIrregularity2D() {
  const std::vector<CDrawDoc*> docs = allDocuments();
  if (docs.empty()) return false;
  CString text;
  for (CDrawDoc* doc : docs) {
    text += FmtStr(L"%s\nLayer\tIrregularity2D\t\n", doc->GetTitle().GetString());
    if (CDrawSet* set = doc->GetActiveSet())
      for (int i = 0; i < set->NumLayers(); ++i) {
        CVol* vol = set->GetLayerVol(i);
        if (!vol || !vol->frame || !set->IsLayerMarked(vol) || !vol->IsReal3D()) continue;
        double value = 0;
        // The first failing layer ends the run with its message, and no partial report is shown.
        if (!VA_VolVicIrregularity2D(vol->frame, &value)) {
          // Only a voxel with a neighbour in its slice has a vicinity (a volume of one voxel, or of
          // VOID voxels alone, has none): said, not ended in silence.
          twk::doc::message(L"TW_AllDocumentsIrregularity2D",
                            FmtStr(L"%s : no voxel of the layer has a neighbour in its slice", PR_GetFileTitle(vol->name).GetString()));
          return false;
        }
        text += FmtStr(L"%s:\t%e\n", PR_GetFileTitle(vol->name).GetString(), value);
      }
    text += L"\n";
  }
  showReport(text);
  return true;
}

bool CurrentSliceStructureGraph(CDrawSet& set, CDrawView* view) {
  if (!set.IsVolumeSet() || !view) return false;
  RedrawAtEnd end{set.GetDocument()};
  int filmSlice = 0;
  if (view->IsFilmView(&filmSlice)) {
    twk::doc::message(L"CDrawSet::CurrentSliceStructureGraph", L"Film View is not allowed");
    return false;
  }
  CVol* roi = set.WorkVolRoiFirstMarked();
  if (!roi || !roi->frame) return false;
  const VA_VOLPROJ* proj = view->GetProjection();
  // Without a projection the ROI's slice 0 at time 0 is used; effT turns the view's time index
  // into one of the ROI's own time points.
  FramePtr slice(VA_VolCropSlice(roi->frame, proj ? proj->slice : 0, proj ? roi->effT(proj->timeIndex) : 0));
  if (!slice) return false;
  VA_STRUCGRAPHPARM parameters;
  if (!TW_EnterDouble(L"Triangle size threshold", &parameters.sizeThreshold)) return false;
  // The legs of the lattice triangles are the threshold rounded, at least one pixel; the slice must
  // hold one lattice cell of that size.
  const wchar_t* where = L"CDrawSet::CurrentSliceStructureGraph";
  const double threshold = parameters.sizeThreshold;
  // Written as !(threshold > 0) so that NaN is refused along with zero and negatives.
  if (!(threshold > 0) || !std::isfinite(threshold)) {
    twk::doc::message(where, FmtStr(L"Triangle size threshold %g must be a positive number", threshold));
    return false;
  }
  // Worked numbers: 2.4 gives a leg of 2, 0.3 gives 0 and is raised to 1, and 7.6 gives 8, which
  // needs a slice of at least 9 x 9 pixels.
  const double leg = std::max(1.0, std::floor(threshold + 0.5));
  if (leg > slice->dim.w - 1 || leg > slice->dim.h - 1) {
    twk::doc::message(where, FmtStr(L"Triangle size threshold %g is larger than the slice (%d x %d pixels)", threshold,
                                    slice->dim.w, slice->dim.h));
    return false;
  }
  int count = 0;
  twk::PfHolder<TRINODE> triangles(VA_RoiSliceStructureGraph(&parameters, slice.get(), &count));
  // The slice is released once the triangles are computed; only their coordinates are used below.
  slice.reset();
  if (!triangles) {
    twk::doc::message(where, FmtStr(L"No triangle of size %g lies inside the ROI in this slice", leg));
    return false;
  }
  CDrawDoc* doc = set.GetDocument();
  if (!doc) return false;
  // worldLeft and worldTop are read after the zoom, so the triangles are placed against the zoomed
  // view.
  view->ZoomAll();
  double plane[3] = {0, 0, 0};
  if (proj) std::copy(proj->rotation, proj->rotation + 3, plane);
  const double left = view->worldLeft, top = view->worldTop;
  for (int i = 0; i < count; ++i) {
    const TRINODE& t = triangles[i];
    auto* poly = new CDrawPoly(1, 4, false, 0, false, proj ? proj->slice : 0, plane);
    // If a polyline gets no point storage, drawing stops there and the triangles already added
    // stay, still returning true.
    if (!poly->points) {
      delete poly;
      break;
    }
    // Four points with k % 3 close each triangle as 0,1,2,0. Slice x is offset from left, and
    // slice y is subtracted from top.
    for (int k = 0; k <= 3; ++k) poly->points[k] = DPOINT{t.x[k % 3] + left, top - t.y[k % 3]};
    poly->pointsPerContour[0] = 4;
    poly->style.lineColor = 0x0000FF;
    // Only a triangle with all three neighbours present is filled; edge triangles stay outlined.
    if (t.neighbour[0] != VA_TRINODE_NONE && t.neighbour[1] != VA_TRINODE_NONE && t.neighbour[2] != VA_TRINODE_NONE) {
      poly->style.fillColor = 0xFF0000;
      poly->style.filled = 1;
    }
    poly->document = doc;
    CDrawObj* obj = poly;
    doc->AddObject(&obj, true);
    // The document is marked modified for each added polyline.
    doc->SetModifiedFlag();
  }
  return true;
}

}  // namespace twk::seg
