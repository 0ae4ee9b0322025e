// The label-map split of the layer sets: the operand's regions into ROI layers.
#include "AtlasSplitOperation.h"

#include <algorithm>
#include <cmath>

#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "PfHolder.h"
#include "Prompts.h"
#include "SegOperationEnd.h"
#include "TwkMem.h"
#include "Vol.h"
#include "ops/VolumeOps.h"
#include "paths/ValueText.h"
#include "roi/LabelMaps.h"
#include "volume/Frame.h"

namespace twk::seg {

bool AtlasSplit(CDrawSet& set) {
  const wchar_t* where = L"CDrawSet::AtlasSplit";
  if (!set.IsVolumeSet()) return false;
  RedrawAtEnd end{set.GetDocument()};
  CVol* operand = set.WorkVolNonRoi();
  if (!operand || !operand->frame) {
    twk::doc::message(where, L"Integer or Real volume is required");
    return false;
  }
  if (operand->Is4D()) {
    twk::doc::message(where, L"3D volume is required");
    return false;
  }
  // The range of the labels (a real map rounded to integers for it).
  double lo = 0, hi = 0;
  {
    // Only the range shown in the prompt reads the rounded copy of a real map; the split below
    // still reads the operand frame.
    const bool real = operand->frame->type == FRM_REAL;
    const FramePtr integers(real ? VA_VolRealToInteger(operand->frame, 0.0, 30, true) : nullptr);
    if (real && !integers) return false;
    if (!VA_VolMinMax(integers ? integers.get() : operand->frame, 0, nullptr, &lo, &hi)) return false;
  }
  CString list;
  // Both ends are clamped at 0 for display, so lo = -3 and hi = 12 show as [0,12].
  if (!TW_SpecifyStr(FmtStr(L"Enter region indices from [%u,%u] range separated by commas.\nEmpty string for all regions",
                            unsigned(std::max(0.0, lo)), unsigned(std::max(0.0, hi))),
                     &list))
    return false;
  list.Trim();
  int count = 0;
  twk::PfHolder<int> labels;
  FRAME** regions = VA_AtlasSplit(operand->frame, list, 0, &labels.p, &count, true);
  if (!regions) {
    // The split names a list it cannot read; a list it reads (or all regions) that selects no label
    // of the map (an all-zero map, labels beyond the range of regions) it does not.
    twk::PfHolder<int> values;
    int k = 0;
    if (list.IsEmpty() || (PR_ExtractIntegers(list, &values.p, &k) && k >= 1))
      twk::doc::message(where, L"No regions were found");
    return false;
  }
  bool ok = true;
  {
    twk::ProgressGuard progress(L"Adding layers", true);
    // The loop ends at the first failed layer or at a cancel in the progress, leaving ok false.
    for (int i = 0; i < count && ok; ++i) {
      if (!progress.Step(i, count)) {
        ok = false;
        break;
      }
      // Without a label array the names count 1, 2, … by position.
      ok = set.AddResultLayer(false, false, FmtStr(L"atlas region %u", unsigned(labels ? labels[i] : i + 1)), operand,
                              &regions[i], 100, 0, int(set.NewRoiColor()));
    }
  }
  // The array is released on every path once the split has returned it, also after a cancelled or
  // failed loop.
  PR_FrameArrDelete(&regions, count);
  return ok;
}

bool AtlasSplitToLayers(CDrawSet& set, CVol* templateVol, const FRAME* labels, const wchar_t* const* names,
                        int nameCount) {
  twk::ProgressGuard progress(L"Adding layers", true);
  double lo = 0, hi = 0;
  if (!labels || !VA_VolMinMax(labels, -1, nullptr, &lo, &hi)) return true;
  // Finds the label range, asks for a region list, splits the map and adds one layer per returned
  // region frame under a cancellable progress; it returns false on any refusal, failure or cancel.
  const double top = std::floor(hi + 0.5);
  // `!(top >= 1)` also rejects a NaN maximum; the 1e9 bound keeps `int(top) + 1` from overflowing.
  if (!(top >= 1) || top > 1e9) return true;
  int count = 0;
  twk::PfHolder<int> found;
  FRAME** regions = VA_AtlasSplit(labels, nullptr, int(top) + 1, &found.p, &count, true);
  if (!regions) return true;
  for (int i = 0; i < count; ++i) {
    progress.Step(i, count);
    const unsigned label = unsigned(found ? found[i] : i + 1);
    CString name;
    // A negative nameCount counts as 0, so every label falls to the "region" name.
    if (names && label < unsigned(std::max(nameCount, 0))) {
      if (!names[label]) continue;
      name = names[label];
    } else {
      name = FmtStr(L"region %u", label);
    }
    // A failed insertion stops adding layers, yet the function still returns true.
    if (!set.AddResultLayer(false, false, name, templateVol, &regions[i], 33, 0, int(set.NewRoiColor()))) break;
  }
  PR_FrameArrDelete(&regions, count);
  return true;
}

}  // namespace twk::seg
