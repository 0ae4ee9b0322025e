#include "NetworkSegmentation.h"

#include <algorithm>
#include <memory>

#include "AtlasSplitOperation.h"
#include "DocMessages.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "FrameTools.h"
#include "OperationScope.h"
#include "TwkAnnBinding.h"
#include "TwkMem.h"
#include "Vol.h"
#include "geometry/Geometry.h"
#include "ops/VolumeOps.h"
#include "paths/FilePaths.h"
#include "volops/VolumeOperations.h"
#include "volume/Frame.h"

namespace twk::net {

namespace {

const wchar_t* const kBreastNames[3] = {nullptr, L"whole breast", L"FGT"};
const wchar_t* const kGraspNames[9] = {nullptr,        L"FGT",   L"Lesion (malignant)", L"Lesion (benign",
                                       L"Pectoralis muscles", L"Skin",  L"Liver", L"Heart",
                                       L"vessels"};

// The library's label map of the volume with the model pair of stem; null after the library's
// message.
FRAME* runModel(const wchar_t* stem, FRAME* volume) {
  const CString folder = ModelFolder();
  const CString config = PR_JoinPath(folder, CString(stem) + L".mcfg");
  const CString model = PR_JoinPath(folder, CString(stem) + L".pt");
  return TW_TwkAnn().BRUNET2D_SegmentationTmsAsCat(true, config, model, volume);
}

bool libraryReady() { return TW_TwkANNLoaded() && TW_TwkAnn().BRUNET2D_SegmentationTmsAsCat; }

// Whether the label map holds a label other than the background. A map of background alone adds no
// layer: the user is told so, rather than seeing nothing happen.
bool foundRegions(const FRAME* labels) {
  for (int t = 0; t < std::max(1, labels->dim.t); ++t) {
    double lo = 0, hi = 0;
    if (VA_VolMinMax(labels, t, nullptr, &lo, &hi) && hi > 0) return true;
  }
  twk::doc::information(L"No region was found in the volume");
  return false;
}

// The network's input: the signal-intensity (integer) operand. A volume set without one (a float map
// alone, or nothing marked) is told so under the operation's name; several marked integer layers
// have had the operand rule's own message.
CVol* networkInput(CDrawSet& set, const wchar_t* where) {
  CVol* volume = set.WorkVolSI();
  if (volume && volume->frame) return volume;
  if (volume || !set.IsVolumeSet()) return nullptr;
  int integers = 0;
  for (int i = 0; i < set.NumLayers(); ++i) {
    const CDrawVol* layer = set.GetLayer(i);
    const CVol* vol = layer ? layer->vol : nullptr;
    if (vol && vol->frame && layer->IsMarked() && vol->IsINT()) ++integers;
  }
  if (integers < 2) twk::doc::message(where, L"Signal Intensity volume is required");
  return nullptr;
}

}  // namespace

CString ModelFolder() {
  CString program;
  TW_GetProgramFolder(&program);
  return PR_JoinPath(program, L"AI_models");
}

bool SegmentBreastFgtAI(CDrawSet& set, bool timesAsChannels) {
  if (!libraryReady()) return false;
  TW_OPERATION_END end(set.GetDocument(), true);
  CVol* volume = networkInput(set, L"CDrawSet::SegmentBreastFgtAI");
  if (!volume) return false;
  const wchar_t* stem = timesAsChannels ? kBreastTimesAsChannelsModel : kBreastTimesAsCategoryModel;
  DPOINT3D view{0, 0, 0};
  if (!VA_RotateToSpecifiedOrient(volume, 1, 1, &view, true)) return false;
  // The axial view's angles become the record that turns the volume as that view shows it (the
  // record turns in its own order, so for two turns its angles differ from the view's).
  const double viewAngles[3] = {view.x, view.y, view.z};
  double turns[3];
  if (!VA_ViewAnglesToOrthoRotation(viewAngles, turns)) return false;
  const DPOINT3D angles{turns[0], turns[1], turns[2]};
  const bool turn = angles.x * angles.x + angles.y * angles.y + angles.z * angles.z >= 1e-100;
  std::unique_ptr<CVol> rotated;
  if (turn) {
    VA_ROT forward;
    forward.axis[0] = 1, forward.axis[1] = 2, forward.axis[2] = 3;
    forward.angle[0] = angles.x, forward.angle[1] = angles.y, forward.angle[2] = angles.z;
    rotated.reset(volume->OrthoRotate(&forward, true));
    if (!rotated) return false;
  }
  FramePtr labels(runModel(stem, turn ? rotated->frame : volume->frame));
  if (!labels) return false;
  if (turn) {
    // The label map takes the rotated volume's place and is turned back by the inverse record.
    PR_FrameDelete(&rotated->frame);
    rotated->frame = labels.release();
    VA_ROT back;
    back.axis[0] = 3, back.axis[1] = 2, back.axis[2] = 1;
    back.angle[0] = -angles.z, back.angle[1] = angles.y, back.angle[2] = -angles.x;
    std::unique_ptr<CVol> restored(rotated->OrthoRotate(&back, true));
    if (!restored) return false;
    labels.reset(restored->frame);
    restored->frame = nullptr;
  }
  if (!foundRegions(labels.get())) return true;
  return twk::seg::AtlasSplitToLayers(set, volume, labels.get(), kBreastNames, 3);
}

bool BRUNET_GRASP4DMC(CDrawSet& set) {
  const wchar_t* where = L"CDrawSet::BRUNET_GRASP4DMC";
  if (!libraryReady()) return false;
  TW_OPERATION_END end(set.GetDocument(), true);
  CVol* volume = networkInput(set, where);
  if (!volume) return false;
  if (volume->frame->dim.w != 320 || volume->frame->dim.h != 320) {
    twk::doc::message(where, L"invalid dimensions");
    return false;
  }
  if (volume->frame->dim.t != 4) {
    twk::doc::message(where, L"invalid number of timepoints");
    return false;
  }
  FramePtr labels(runModel(kGrasp4dModel, volume->frame));
  if (!labels) return false;
  if (!foundRegions(labels.get())) return true;
  return twk::seg::AtlasSplitToLayers(set, volume, labels.get(), kGraspNames, 9);
}

}  // namespace twk::net
