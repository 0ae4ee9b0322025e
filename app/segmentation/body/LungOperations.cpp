/*
 * Segmentation operations on a draw set's working volume whose results are added to the set as
 * layers: lungs, trachea and body from a 4D series, a lung ROI split into sections, and chest fat
 * and muscle outside the lungs of a CT volume. Each operation opens a TW_OPERATION_END on the
 * document, checks the volume, asks for its parameters in dialogs and runs the segmentation. It
 * then wraps the output frames in owning pointers and adds each one through AddLayer. Any failing
 * step returns false at once, and layers already added stay in the set.
 */
#include "LungOperations.h"

#include <algorithm>
#include <vector>

#include "AppOptions.h"
#include "CtFatDialog.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "LungPresets.h"
#include "OperationScope.h"
#include "Prompts.h"
#include "RoiDialogs.h"
#include "TissueOperationKit.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "roi/CtFat.h"
#include "roi/LungSegmentation.h"
#include "roi/RoiComponents.h"
#include "roi/RoiSections.h"
#include "roi/RoiSetOps.h"
#include "roi/RoiShape.h"

namespace twk::tissue {

namespace {

// Colours in COLORREF byte order (red in the low byte), so 0x0000FF is red and 0xFF0000 blue.
constexpr int kRed = 0x0000FF, kBlue = 0xFF0000, kGreen = 0x00FF00, kMagenta = 0xFF00FF;

// The sections of a split, released together.
struct Sections {
  // Owns the frame array a split returns; an entry whose ownership has moved to a FramePtr is set
  // to nullptr first.
  FRAME** frames = nullptr;
  int count = 0;
  ~Sections() { PR_FrameArrDelete(&frames, count); }
};

}  // namespace

// Segments over the whole series (time index -1) and also asks for the body mask; a null output is
// skipped rather than treated as a failure.
bool SegmentLungsTracheaBody(CDrawSet& set, VA_SEGLUNG4D* lung, VA_SEGTRACHEA4D* trachea) {
  TW_OPERATION_END end(set.GetDocument(), true);
  CVol* vol = set.IsVolumeSet() ? set.WorkVolSI() : nullptr;
  if (!vol || !lung || !trachea) return false;
  if (!TW_DlgLungSeg4D(lung, trachea, false)) return false;
  FRAME *bodyOut = nullptr, *leftOut = nullptr, *rightOut = nullptr, *tracheaOut = nullptr;
  if (!VA_SegmentLungsAndTrachea4D(vol, -1, lung, trachea, nullptr, &bodyOut, &leftOut, &rightOut, &tracheaOut, true))
    return false;
  // From here the outputs are owned, so they are released on every return path, including a
  // failing AddLayer.
  FramePtr body(bodyOut), left(leftOut), right(rightOut), tube(tracheaOut);
  const struct {
    FramePtr* frame;
    const wchar_t* name;
    int colour;
  } layers[] = {{&body, L"body", kMagenta}, {&left, L"left lung", kRed}, {&right, L"right lung", kBlue},
                {&tube, L"trachea", kGreen}};
  for (const auto& layer : layers)
    if (*layer.frame && !AddLayer(set, layer.name, vol, *layer.frame, -1, layer.colour)) return false;
  return true;
}

// Like SegmentLungsTracheaBody but on the view's current time point, without a body layer, and
// with the dialog optionally silent.
bool SegmentLungsAndTrachea(CDrawSet& set, bool silent, VA_SEGLUNG4D* lung, VA_SEGTRACHEA4D* trachea,
                            CDrawView* view) {
  TW_OPERATION_END end(set.GetDocument(), true);
  CVol* vol = set.IsVolumeSet() ? set.WorkVolNonRoi() : nullptr;
  if (!vol || !lung || !trachea) return false;
  if (!TW_DlgLungSeg4D(lung, trachea, silent)) return false;
  if (!view) {
    Message(L"CDrawView::CurrentTime", L"NULL View is not allowed in this operation");
    return false;
  }
  // Clamps the view's time into the volume: CurrentTime 7 with T() 5 gives 4, and a negative time
  // gives 0.
  const int t = std::min(std::max(0, view->CurrentTime()), vol->T() - 1);
  FRAME *leftOut = nullptr, *rightOut = nullptr, *tracheaOut = nullptr;
  if (!VA_SegmentLungsAndTrachea4D(vol, t, lung, trachea, nullptr, nullptr, &leftOut, &rightOut, &tracheaOut, true))
    return false;
  FramePtr left(leftOut), right(rightOut), tube(tracheaOut);
  const struct {
    FramePtr* frame;
    const wchar_t* name;
    int colour;
  } layers[] = {{&left, L"left lung", kRed}, {&right, L"right lung", kBlue}, {&tube, L"trachea", kGreen}};
  for (const auto& layer : layers)
    if (*layer.frame && !AddLayer(set, layer.name, vol, *layer.frame, -1, layer.colour)) return false;
  return true;
}

// Splits the working ROI into an X by Y by Z grid of sections, each added as its own layer;
// dynamic selects the dynamic split, otherwise the static one.
bool LungSplitSections(CDrawSet& set, bool dynamic) {
  const wchar_t* where = L"CDrawSet::LungSplitSections";
  TW_OPERATION_END end(set.GetDocument(), true);
  int candidates = 0;
  CVol* roi = set.IsVolumeSet() ? set.WorkVolROI(&candidates) : nullptr;
  if (!roi) {
    // More than one candidate means the ROI layer could not be chosen unambiguously.
    Message(where, candidates > 1 ? CString(TW_AMBIGUOUS_LAYERS) : CString(L"ROI is not present or enabled"));
    return false;
  }
  // A set with a 4D layer needs an ROI with at least two time points.
  if (set.HasLayer4D() && roi->T() < 2) {
    Message(where, L"4D ROI is required");
    return false;
  }
  if (VA_CheckRoiIsEmpty(false, roi->frame, nullptr, nullptr)) {
    Message(where, L"ROI is empty");
    return false;
  }
  // Each ask starts from two sections along Z, one where the ROI has a single slice (two would be
  // refused there on every ask, and the row could never split it).
  int x = 1, y = 1, z = 2;
  for (;;) {
    // Resetting here makes a rejected entry start the next prompt from the defaults instead of
    // from the refused numbers.
    x = 1, y = 1, z = std::min(2, roi->D());
    if (!TW_SpecifyThreeInt(L"Split selected lung ROI  across {X,Y,Z} axis", L"X", L"Y", L"Z", &x, &y, &z))
      return false;
    // A count below 1 would make no section (or a negative number of them), one above the ROI's
    // voxels along its axis only empty ones (and a frame of the ROI's size each): asked again.
    if (x < 1 || y < 1 || z < 1) {
      Message(where, L"Section counts should be at least 1");
      continue;
    }
    const int counts[3] = {x, y, z}, sides[3] = {roi->W(), roi->H(), roi->D()};
    const wchar_t* axes[3] = {L"X", L"Y", L"Z"};
    int beyond = 0;
    while (beyond < 3 && counts[beyond] <= sides[beyond]) ++beyond;
    if (beyond == 3) break;
    Message(where, FmtStr(L"%s = %d is more sections than the ROI's %d voxels along %s", axes[beyond], counts[beyond],
                          sides[beyond], axes[beyond]));
  }
  Sections sections;
  if (dynamic) {
    // The dynamic split does not report a count, so the grid product is stored first for the
    // destructor; it is zeroed on failure so nothing is released from an unfilled array.
    sections.count = x * y * z;
    if (!VA_4DroiDynamicSpllit(roi->frame, x, y, z, &sections.frames, true)) {
      sections.count = 0;
      return false;
    }
  } else if (!VA_4DroiStaticSplit(roi->frame, x, y, z, &sections.frames, &sections.count, true)) {
    return false;
  }
  const CString name = PR_GetFileTitle(roi->name);
  twk::ProgressGuard progress(L"Adding layers", true);
  for (int i = 0; i < sections.count; ++i) {
    // Esc stops the loop; layers added so far remain, and the destructor releases the sections not
    // yet handed over.
    if (!progress.Step(i, sections.count, 1, 98)) return false;
    FramePtr section(sections.frames[i]);
    sections.frames[i] = nullptr;
    const COLORREF colour = set.NewRoiColor();
    // Names count from 0, for example "roi section 0".
    if (!AddLayer(set, FmtStr(L"%s section %u", name.GetString(), unsigned(i)), roi, section, 30, int(colour)))
      return false;
  }
  return true;
}

// On a single-time CT volume, segments the lungs and the body, takes the chest as the body minus
// the convex hull of the lungs, and segments subcutaneous fat, muscle and muscle fat slice by
// slice within it.
bool CTlung_SegmentMuscleFatOutsideTheLung(CDrawSet& set) {
  const wchar_t* where = L"CDrawSet::CTlung_SegmentMuscleFatOutsideTheLung";
  TW_OPERATION_END end(set.GetDocument(), true);
  CVol* vol = set.IsVolumeSet() ? set.WorkVolSI() : nullptr;
  if (!vol) return false;
  if (vol->T() != 1) {
    Message(where, L"3D volume is required");
    return false;
  }
  if (!vol->IsCT()) {
    Message(where, L"3D CT volume is required");
    return false;
  }
  // Both dialogs edit the global parameter records, so the values entered are kept for later
  // calls.
  if (!TW_DlgLungSeg4D(&g_LungSegParms.lung, &g_LungSegParms.trachea, false)) return false;
  if (!TW_DlgWholeFatCT(false, g_CtFatLungParms)) return false;
  const VA_CTFATMASKPARM& record = g_CtFatLungParms;
  FRAME *bodyOut = nullptr, *leftOut = nullptr, *rightOut = nullptr;
  // Time 0 is the only time point here; no trachea output is requested.
  if (!VA_SegmentLungsAndTrachea4D(vol, 0, &g_LungSegParms.lung, &g_LungSegParms.trachea, nullptr, &bodyOut, &leftOut,
                                   &rightOut, nullptr, true))
    return false;
  FramePtr body(bodyOut), left(leftOut), right(rightOut);
  if (!left || !right) return false;
  FramePtr lungs(VA_RoisOR(left.get(), right.get()));
  if (!lungs) return false;
  if (VA_CheckRoiIsEmpty(false, lungs.get(), nullptr, nullptr)) {
    Message(where, L"Lung ROI is empty");
    return false;
  }
  FramePtr hull(VA_RoiConvexHull2D(lungs.get(), true));
  if (!hull) return false;
  FramePtr chest(VA_RoisAandNotB(body.get(), hull.get()));
  if (!chest) return false;
  const DIM3D dims = chest->dim;
  FramePtr fatAll(VA_VolCreateUniform(FRM_ROI, dims, 0.0)), muscleAll(VA_VolCreateUniform(FRM_ROI, dims, 0.0)),
      mfatAll(VA_VolCreateUniform(FRM_ROI, dims, 0.0));
  // Voxel counts of the hull per slice decide which slices are segmented.
  std::vector<int64_t> hullCounts(size_t(dims.d), 0);
  if (!fatAll || !muscleAll || !mfatAll || !VA_RoiSliceNumVox(hull.get(), 0, hullCounts.data())) return false;

  twk::ProgressGuard progress(L"Segment Chest area for Fat and Muscle", true);
  for (int z = 0; z < dims.d; ++z) {
    progress.Step(z, dims.d, 1, 98);  // the loop runs to its end: Esc does not stop it
    // A slice with no lung hull is cleared from the chest mask and gets no fat or muscle, so the
    // table below also skips it.
    if (!hullCounts[size_t(z)]) {
      const RECT3D box{0, 0, z, dims.w - 1, dims.h - 1, z};
      VA_VolFillBox(chest.get(), 0, &box, true, 0.0);
      continue;
    }
    FRAME *fatOut = nullptr, *sliceBodyOut = nullptr, *muscleWindowOut = nullptr;
    if (!VA_CTsegmentAbdomenWholeFat(vol, z, &record, &fatOut, &sliceBodyOut, nullptr, &muscleWindowOut, nullptr,
                                     nullptr, false))
      return false;
    FramePtr fat(fatOut), sliceBody(sliceBodyOut), muscleWindow(muscleWindowOut);
    FRAME *sfatOut = nullptr, *muscleOut = nullptr, *mfatOut = nullptr;
    if (!VA_SegmentAbdominalCavityFatAndMuscle(z, &record, &vol->spc, muscleWindow.get(), sliceBody.get(), fat.get(),
                                               hull.get(), &sfatOut, nullptr, &muscleOut, &mfatOut, false))
      return false;
    FramePtr sfat(sfatOut), muscle(muscleOut), mfat(mfatOut);
    // Subcutaneous fat is always merged; muscle and muscle fat are merged only when the slice
    // produced them.
    if (!VA_RoiOR(fatAll.get(), sfat.get()) || (muscle && !VA_RoiOR(muscleAll.get(), muscle.get())) ||
        (mfat && !VA_RoiOR(mfatAll.get(), mfat.get())))
      return false;
  }

  if (record.displayMeasurement) {
    std::vector<int64_t> chestCounts(size_t(dims.d)), fatCounts(size_t(dims.d)), muscleCounts(size_t(dims.d)),
        mfatCounts(size_t(dims.d));
    if (!VA_RoiSliceNumVox(chest.get(), 0, chestCounts.data()) ||
        !VA_RoiSliceNumVox(fatAll.get(), 0, fatCounts.data()) ||
        !VA_RoiSliceNumVox(muscleAll.get(), 0, muscleCounts.data()) ||
        !VA_RoiSliceNumVox(mfatAll.get(), 0, mfatCounts.data()))
      return false;
    // Voxel volume in mm3 scaled to cm3: spacing 0.8, 0.8, 2.5 gives 1.6 mm3, or 0.0016 cm3 per
    // voxel.
    const double unit = vol->spc.x * vol->spc.y * vol->spc.z * 0.001;
    CString table = L"slice#\t muscle (cm3)\t   FAT (cm3)\t   MFAT (cm3)\n";
    // Rows are written only for slices with chest voxels, numbered from 1.
    for (int z = 0; z < dims.d; ++z)
      if (chestCounts[size_t(z)])
        table += FmtStr(L"%u\t%8.3lf\t%8.3lf\t%8.3lf\n", unsigned(z + 1), double(muscleCounts[size_t(z)]) * unit,
                        double(fatCounts[size_t(z)]) * unit, double(mfatCounts[size_t(z)]) * unit);
    PR_NotepadExeOpenString(TW_Options().tempFolder, table);
  }

  const struct {
    FramePtr* frame;
    const wchar_t* name;
    int colour;
  } layers[] = {{&left, L"left lung", kRed},           {&right, L"right lung", kBlue}, {&chest, L"chest area", kGreen},
                {&fatAll, L"subcutaneous fat", -1}, {&muscleAll, L"muscle", -1},    {&mfatAll, L"muscle fat", -1}};
  // Every frame here is already known to be non-null, so none is skipped; a failing AddLayer stops
  // with the earlier layers kept.
  for (const auto& layer : layers)
    if (!AddLayer(set, layer.name, vol, *layer.frame, -1, layer.colour)) return false;
  return true;
}

}  // namespace twk::tissue
