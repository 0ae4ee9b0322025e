// Helpers that many operations share: the layer lookup by name part, the seeds of a set and the
// body-mask prompt.
#include "OperationHelpers.h"

#include <algorithm>
#include <vector>

#include "CommandTable.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "HighObj.h"
#include "Prompts.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "paths/FilePaths.h"

// TW_RegisterPreset below registers this under its own name. It starts default-initialised.
VA_BODYFORG g_BodyMaskParms;

namespace {

// A seed's clipped in-plane box, with z0 and z1 copied unordered and unclamped. selected tells
// whether the set object carrying the ROI is in the document's selection.
struct SEED {
  DRECT3D box;
  bool selected;
};

// The seeds of the set (vector ROIs of its document that it owns), in drawing order, their
// in-plane bounds ordered and clipped to [0, width] x [0, height].
std::vector<SEED> collectSeeds(const CDrawSet* set, const int wh[2]) {
  std::vector<SEED> seeds;
  const CDrawDoc* doc = set->GetDocument();
  if (!doc) return seeds;
  // Without wh the limits are huge, so the clamp only keeps boxes non-negative: x0 = -3, x1 = 5
  // gives [0, 5].
  const double w = wh ? wh[0] : 1e300, h = wh ? wh[1] : 1e300;
  for (const CDrawObj* obj : doc->objects) {
    if (obj->kind != DRAWOBJ_SET) continue;
    const HIGHOBJ* r = static_cast<const CDrawSet*>(obj)->vroi;
    // A seed is a set whose vroi is a vector ROI owned by the given set. Other sets, and sets with
    // no such ROI, are skipped.
    if (!r || r->kind != HIGHOBJ_VECTOR_ROI || r->owner != set) continue;
    SEED s;
    // Corners are ordered before clamping. An ROI from (10, 8) to (2, 4) in a 6 x 10 frame gives x
    // [2, 6] and y [4, 8].
    s.box = DRECT3D{std::clamp(std::min(r->x0, r->x1), 0.0, w), std::clamp(std::min(r->y0, r->y1), 0.0, h), r->z0,
                    std::clamp(std::max(r->x0, r->x1), 0.0, w), std::clamp(std::max(r->y0, r->y1), 0.0, h), r->z1};
    s.selected = std::find(doc->selection.begin(), doc->selection.end(), obj) != doc->selection.end();
    seeds.push_back(s);
  }
  return seeds;
}

}  // namespace

namespace twk::ops {

CVol* FindLayerContaining(const CDrawSet& set, bool report, const wchar_t* text, bool markedOnly) {
  // A null text is searched as empty. Both the text and each title are uppercased, so the match
  // ignores case.
  CString wanted(text ? text : L"");
  wanted.MakeUpper();
  for (int i = 0; i < set.NumEntries(); ++i) {
    CDrawObj* entry = set.GetEntry(i);
    // Only volume layers that have a volume attached take part.
    if (!entry || entry->Kind() != DRAWOBJ_VOL) continue;
    auto* layer = static_cast<CDrawVol*>(entry);
    if (markedOnly && !layer->IsMarked()) continue;
    CVol* vol = layer->GetVol();
    if (!vol) continue;
    // The match uses the file title taken from the volume's name, not its full path.
    CString title = PR_GetFileTitleName(vol->name);
    title.MakeUpper();
    if (title.Find(wanted) != -1) return vol;
  }
  if (report)
    twk::ui().messageBox(FmtStr(L"Layer containing %s not found", static_cast<const wchar_t*>(wanted)), L"Tarnwick",
                         MB_OK | MB_ICONSTOP);
  return nullptr;
}

bool ExtractOperSeedBox(const CDrawSet& set, CDrawView*, const int wh[2], DRECT3D* box) {
  const wchar_t* where = L"CDrawSet::ExtractOperSeedBox";
  const std::vector<SEED> seeds = collectSeeds(&set, wh);
  if (seeds.empty()) {
    twk::doc::message(where, L"At least one seed is expected");
    return false;
  }
  // A lone seed is used whether selected or not. With several seeds, exactly one must be selected,
  // so with both or neither of two selected, this fails.
  const SEED* chosen = seeds.size() == 1 ? &seeds[0] : nullptr;
  if (!chosen && std::count_if(seeds.begin(), seeds.end(), [](const SEED& s) { return s.selected; }) == 1)
    chosen = &*std::find_if(seeds.begin(), seeds.end(), [](const SEED& s) { return s.selected; });
  if (!chosen) {
    twk::doc::message(where, L"With several seeds present a single one should be selected");
    return false;
  }
  // box may be null when the caller only checks that a seed can be chosen.
  if (box) *box = chosen->box;
  return true;
}

bool GetSeedBoxes(const CDrawSet& set, CDrawView*, const int wh[2], std::vector<DRECT3D>* boxes, int* count,
                  int* selected, int* selectedCount) {
  const std::vector<SEED> seeds = collectSeeds(&set, wh);
  if (count) *count = int(seeds.size());
  // With several selected, last ends as the index of the last one in drawing order. With no seeds,
  // count is 0, selected is -1 and selectedCount is 0.
  int last = -1, chosen = 0;
  for (size_t i = 0; i < seeds.size(); ++i)
    if (seeds[i].selected) {
      last = int(i);
      ++chosen;
    }
  if (selected) *selected = last;
  if (selectedCount) *selectedCount = chosen;
  if (boxes) {
    boxes->clear();
    for (const SEED& seed : seeds) boxes->push_back(seed.box);
  }
  // This always returns true; an empty seed list shows only through count.
  return true;
}

}  // namespace twk::ops

bool TW_AskBodyMaskParms(VA_BODYFORG* parms) {
  if (!parms) return false;
  if (!TW_SpecifyThreeDoubles(L"Detect Body Mask", L"Body radius (mm)", &parms->bodyRadius, L"Relative threshold",
                              &parms->relativeThreshold, L"Peel\\Grow", &parms->peelGrow))
    return false;
  // peelGrowApplied is copied only when the prompt is accepted; on cancel it keeps its old value.
  parms->peelGrowApplied = parms->peelGrow;
  return true;
}

void TW_SetDefaultBodyMaskParms(VA_BODYFORG* parms) {
  // A null pointer is ignored; otherwise the record is reset to value-initialised fields.
  if (parms) *parms = VA_BODYFORG{};
}

TW_COMMAND_BINDINGS(operation_helpers) {
  TW_RegisterPreset("g_BodyMaskParms", &g_BodyMaskParms);
  TW_BindOperation("CDrawSet::Deidentify", [](const TW_COMMAND_CALL& c) {
    // A call without a set does nothing. The first flag of the call is passed to Deidentify.
    if (c.set) c.set->Deidentify(c.Flag(0));
  });
}
