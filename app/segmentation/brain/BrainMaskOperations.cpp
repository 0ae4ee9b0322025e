/*
 * Brain-segmentation commands on a draw set: finding a white-matter seed box, growing an EdgeWave
 * brain mask from it, finding the largest ROI chambers, and checking layers for
 * AssembleNUVIK19Kcase. The seed and mask commands resolve their view and time point through the
 * local helpers, so a null view falls back to the document's active or first view, and time 0 is
 * used when there is no view. BrainEdgeWaveExpress works on a private single-time-point buffer,
 * N3-corrected for MR. It adds layers only after the mask is known to be non-empty.
 * BRAIN_FDGDCE_MR_BrainMask is BrainEdgeWaveExpress with the relative EdgeWave preset and its
 * dialog.
 */
#include "BrainMaskOperations.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "EdgeWaveDialog.h"
#include "EdgeWaveOperations.h"
#include "FilterDialogs.h"
#include "Gyrelab.h"
#include "Prompts.h"
#include "RoiOperationFrame.h"
#include "SegOperationEnd.h"
#include "TwkMem.h"
#include "VectorRois.h"
#include "Vol.h"
#include "filters/BiasField.h"
#include "roi/EdgeWave.h"
#include "roi/RoiChambers.h"
#include "roi/RoiComponents.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"

namespace {

// Passed as the seed size, in millimetres, to both seed searches.
constexpr double kSeedCubeMm = 10.0;

// The view a command works in: the given one, else the document's active or first view.
CDrawView* workView(CDrawSet& set, CDrawView* view) {
  if (view) return view;
  CDrawDoc* doc = set.GetDocument();
  return doc ? doc->GetActiveOrFirstView() : nullptr;
}

// The view's time point within the volume's time points.
int viewTime(CDrawView* view, const CVol* vol) {
  const int t = view ? view->CurrentTime() : 0;
  // For example, a view at time 5 on a volume with 3 time points gives 2.
  return std::clamp(t, 0, vol->T() - 1);
}

}  // namespace

namespace twk::brain {

bool VolumeWMseedBasic(CDrawSet& set, CDrawView* view) {
  const wchar_t* name = L"CDrawSet::VolumeWMseedBasic";
  twk::seg::RedrawAtEnd end{set.GetDocument()};
  CVol* vol = set.IsVolumeSet() ? set.WorkVolNonRoi() : nullptr;
  if (!vol || !vol->frame) {
    twk::doc::message(name, L"No suitable volume is present or enabled");
    return false;
  }
  if (!vol->IsValidSpc()) {
    twk::doc::message(name, L"Invalid or missing resolution info");
    return false;
  }
  const int projection = vol->GetMajorProjType();
  if (projection < 0) return false;
  view = workView(set, view);
  const int t = viewTime(view, vol);
  DRECT3D seed;
  // The search runs on the whole frame at the view's time t, so the ROI is labelled from t to t.
  if (!BP_VoldFindWMseedOrSayWhy(name, vol->frame, &vol->spc, t, kSeedCubeMm, projection, &seed, true)) return false;
  const double box[6] = {seed.x0, seed.y0, seed.z0, seed.x1, seed.y1, seed.z1};
  if (!TW_CreateVectRoiFromLabel(&set, box, t, t, static_cast<const char*>(nullptr))) return false;
  // The view jumps to the seed's middle slice. For example, z0 = 40 and z1 = 47 give 43.5, which
  // rounds to 44.
  const int slice = int(std::lround((seed.z0 + seed.z1) / 2));
  if (view) set.VolChangeSlice(view, 2 | 4, t, slice, 3);
  return true;
}

bool BrainEdgeWaveExpress(CDrawSet& set, CDrawView* view, VA_EW* record, bool showDialog) {
  const wchar_t* name = L"CDrawSet::BrainEdgeWaveExpress";
  twk::seg::RedrawAtEnd end{set.GetDocument()};
  CVol* vol = set.IsVolumeSet() ? set.WorkVolNonRoi() : nullptr;
  if (!vol || !vol->frame) {
    twk::doc::message(name, L"No suitable volume is present or enabled");
    return false;
  }
  // A null record ends the command without a message.
  if (vol->GetMajorProjType() < 0 || !record) return false;
  if (!vol->IsValidSpc()) {
    twk::doc::message(name, L"Invalid or missing resolution info");
    return false;
  }
  const int projection = vol->GetMajorProjType();
  view = workView(set, view);
  const int t = viewTime(view, vol);
  // A 4D volume is cut to the view's time point; the volume's own buffer is only read.
  FramePtr timePoint;
  const FRAME* buffer = vol->frame;
  if (vol->Is4D()) {
    timePoint.reset(VA_VolCropTimepoint(vol->frame, t, true));
    if (!timePoint) return false;
    buffer = timePoint.get();
  }
  FramePtr corrected;
  // MR input is bias-corrected before the seed search, so the seed and the mask come from the
  // corrected image.
  if (vol->IsMR()) {
    corrected.reset(VA_N3padded(buffer, nullptr, &vol->spc, 0, &g_N3Parms, true));
    if (!corrected) return false;
    buffer = corrected.get();
  }
  DRECT3D seed;
  // Time 0, because the buffer holds only the view's time point at this stage.
  if (!BP_VoldFindWMseedOrSayWhy(name, buffer, &vol->spc, 0, kSeedCubeMm, projection, &seed, true)) return false;
  if (showDialog) {
    const double spacing[3] = {vol->spc.x, vol->spc.y, vol->spc.z};
    // The dialog may change the record. Cancel ends the command before any layer is added.
    if (!TW_DlgEdgeWave(false, buffer, spacing, unsigned(t), &seed, 1, record)) return false;
  }
  FramePtr mask(VA_EdgeWave(record, buffer, &vol->spc, &seed, 1, nullptr, nullptr, true));
  if (!mask) return false;
  // An empty mask adds no layer: the user is told, so that a run is never taken for a success.
  if (VA_CheckRoiIsEmpty(false, mask.get(), nullptr, nullptr)) {
    twk::doc::message(name, L"EdgeWave found no brain voxel from the white-matter seed with these parameters");
    return false;
  }
  // The corrected image becomes a layer before the mask does, and the source is unmarked so that
  // it is no longer a marked layer.
  if (corrected) {
    if (!set.AddResultLayer(true, false, L"NU corrected", vol, FrameHandOff(corrected), -1, 0, -1)) return false;
    set.SetLayerMarked(vol, false);
  }
  return twk::seg::AddEdgeWaveMaskLayer(set, record->outputBinaryRoi != 0, t, vol, std::move(mask));
}

bool BRAIN_FDGDCE_MR_BrainMask(CDrawSet& set, CDrawView* view) {
  const wchar_t* name = L"CDrawSet::BRAIN_FDGDCE_MR_BrainMask";
  twk::seg::RedrawAtEnd end{set.GetDocument()};
  CVol* vol = set.WorkVolSI();
  if (!vol || !vol->frame || !vol->IsMR()) {
    twk::doc::message(name, L"MR volume required");
    return false;
  }
  // All views go to time 0 and the MR's middle slice, so the express run, which reads the view's
  // time, always works on time point 0.
  if (!set.VolChangeSlice(nullptr, 7, 0, vol->D() / 2, 3)) return false;
  return BrainEdgeWaveExpress(set, view, &g_EdgeWaveRel04, true);
}

bool DetectLargestRoiChambers(CDrawSet* set) {
  const wchar_t* name = L"CDrawSet::DetectLargestRoiChambers";
  CVol* roi = twk::roiops::RoiOperand(set);
  if (!roi) return false;
  twk::seg::RedrawAtEnd end{set->GetDocument()};
  if (!roi->frame || !roi->Is3D()) {
    twk::doc::message(name, L"3D ROI is required");
    return false;
  }
  int count = 1;
  // The prompt repeats until the count is at least 1. Cancel returns false.
  for (;;) {
    if (!TW_SpecifyInt(L"Number of chambers", &count)) return false;
    if (count >= 1) break;
    twk::doc::message(name, L"Number of chambers should be at least 1");
  }
  double width = 7.0;
  // The same prompt loop for a positive width.
  for (;;) {
    if (!TW_EnterDouble(L"Max hanel width", &width)) return false;
    if (width > 0) break;
    twk::doc::message(name, L"Max hanel width should be positive");
  }
  if (!roi->IsValidSpc()) {
    twk::doc::message(name, L"Invalid or missing resolution info");
    return false;
  }
  VA_CHAMBERDETECT record;
  record.width = width;
  int found = 0;
  FRAME** chambers = VA_DetectLargestRoiChambers(&record, roi->frame, &roi->spc, count, &found, true);
  // A negative count is a failure, and nothing is freed or added.
  if (found < 0) return false;
  bool added = found > 0;
  // Adding stops at the first failed layer. Each chamber taken is nulled in the array, so the
  // array delete below frees only those not handed off.
  for (int i = 0; i < found && added; ++i) {
    FramePtr chamber(chambers[i]);
    chambers[i] = nullptr;
    added = set->AddResultLayer(false, false, FmtStr(L"largest chamber _%u", unsigned(i)), roi,
                                FrameHandOff(chamber), -1, 0, -1);
  }
  PR_FrameArrDelete(&chambers, std::max(found, 0));
  // A shortfall is reported, yet the chambers that were found stay added, and the result reflects
  // whether they were.
  if (found < count)
    twk::doc::message(name, found == 0 ? CString(L"No chamber is found")
                                       : FmtStr(L"Only %u of %u chambers are found", unsigned(found), unsigned(count)));
  return added;
}

bool AssembleNUVIK19Kcase(CDrawSet* set) {
  // The only check made: with exactly three layers the command succeeds and changes nothing.
  if (!set || set->NumLayers() != 3) {
    twk::doc::message(L"CDrawSet::AssembleNUVIK19Kcase", L"Exactly 3 layers are required");
    return false;
  }
  return true;
}

}  // namespace twk::brain
