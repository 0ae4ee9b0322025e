// Vector ROIs: creation, queries and the layer set's vector-ROI commands.

#include "VectRois.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "AppOptions.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "FilePickers.h"
#include "HighObj.h"
#include "PfHolder.h"
#include "Prompts.h"
#include "TwkMem.h"
#include "VectRoiFile.h"
#include "VectorRois.h"
#include "Vol.h"
#include "render/RectHelpers.h"

namespace {

const wchar_t* const kVroiFilter = L"Vector ROIs (*.vroi)|*.vroi|";
const wchar_t* const kNoVrois = L"There are no VROIs in this document";

// The vector-ROI objects of the document owned by ownerSet, in drawing order.
std::vector<CDrawSet*> vectRoisOf(const CDrawSet* ownerSet) {
  std::vector<CDrawSet*> found;
  // A null owner, or one outside any document, gives an empty list, which VectRoiSave and
  // ListAllVectorROIs report as having no VROIs.
  const CDrawDoc* doc = ownerSet ? ownerSet->GetDocument() : nullptr;
  if (!doc) return found;
  for (CDrawObj* o : doc->objects) {
    if (!o || o->kind != DRAWOBJ_SET) continue;
    auto* set = static_cast<CDrawSet*>(o);
    // Only sets whose record names ownerSet as its owner count, so vector ROIs over another volume
    // of the same document are left out.
    if (set->IsVectorRoi() && set->vroi->owner == ownerSet) found.push_back(set);
  }
  return found;
}

// Closed ranges overlap when each starts no later than the other ends: a record over [2, 5]
// matches [5, 8] but not [6, 8]. A negative bound on either side turns the filter off.
bool overlapsTime(const HIGHOBJ* r, int t0, int t1) {
  if (t0 < 0 || t1 < 0) return true;
  return r->t0 <= t1 && t0 <= r->t1;
}

// A new vector-ROI object of the document holding a copy of record, drawn in colour.
// The set must be a volume set; otherwise "Volumetric Entity is required" under the prefix.
bool requireVolumeSet(const CDrawSet& set, const wchar_t* prefix) {
  if (set.IsVolumeSet()) return true;
  twk::doc::message(prefix, L"Volumetric Entity is required");
  return false;
}

// The records of a file refer to the voxels and time points of the set they are loaded into
// (TW_VectRoiFault): why record i cannot be one of its vector ROIs, naming the file and the ROI;
// empty when it can.
CString vectRoiMisfit(const CDrawSet& set, const CString& path, const HIGHOBJ& r, uint32_t i) {
  // Without a base volume or a time count the record goes unchecked and counts as fitting (the
  // result is empty).
  const CVol* base = set.GetBaseVol();
  int maxT = 0, index = 0;
  if (!base || !set.MaxT(&maxT, &index)) return CString();
  // Width, height and depth in voxels; TW_VectRoiFault checks the record's box against these and
  // its time range against maxT.
  const double extent[3] = {double(base->W()), double(base->H()), double(base->D())};
  const CString fault = TW_VectRoiFault(r, extent, maxT);
  if (fault.IsEmpty()) return fault;
  // The label buffer has one wide character per byte of the record's label.
  wchar_t label[sizeof r.label];
  CstrToTstr(r.label, label, sizeof r.label);
  // ROI numbers are one-based: record index 2 reads as "path : ROI 3 "label" : fault".
  return path + FmtStr(L" : ROI %u \"%s\" : ", unsigned(i + 1), label) + fault;
}

// The record is copied into memory from pf_malloc, so the new object keeps its own record, apart
// from the array it was read into.
bool addVectRoiObject(CDrawDoc* doc, const HIGHOBJ& record, COLORREF colour) {
  if (!doc) return false;
  auto* copy = static_cast<HIGHOBJ*>(pf_malloc(sizeof(HIGHOBJ)));
  if (!copy) return false;
  std::memcpy(copy, &record, sizeof(HIGHOBJ));
  auto* set = new CDrawSet(doc);
  set->vroi = copy;
  set->style.fillColor = colour;
  set->style.lineColor = colour;
  CDrawObj* add = set;
  // AddObject takes the pointer's address; when it refuses, the set is deleted again, so no
  // half-added object stays.
  if (!doc->AddObject(&add, true)) {
    delete set;
    return false;
  }
  doc->SetModifiedFlag();
  return true;
}

}  // namespace

std::vector<HIGHOBJ*> TW_GatherVectRoisInTimeRange(CDrawSet* ownerSet, int t0, int t1) {
  // The records are returned by pointer, not copied, so a change made through them changes the
  // document's ROIs.
  std::vector<HIGHOBJ*> records;
  for (CDrawSet* set : vectRoisOf(ownerSet))
    if (overlapsTime(set->vroi, t0, t1)) records.push_back(set->vroi);
  return records;
}

bool TW_GetVectRoiBox(const HIGHOBJ* record, const int wh[2], DRECT3D* out) {
  if (!record || !wh || !out) return false;
  // Each pair of corners is ordered before clipping: x0 = 120, x1 = -10 becomes -10..120 and, in a
  // frame 100 wide, is clipped to 0..100.
  DRECT plane{record->x0, record->y0, record->x1, record->y1};
  PR_DrectNormalize(&plane);
  // z is taken as stored, neither ordered nor clipped.
  const DRECT frame{0, 0, double(wh[0]), double(wh[1])};
  DRECT clipped;
  // A box beside the frame keeps its ordered bounds: the clip only narrows what overlaps.
  if (PR_IntersectDrects(&plane, &frame, &clipped)) plane = clipped;
  *out = DRECT3D{plane.x0, plane.y0, record->z0, plane.x1, plane.y1, record->z1};
  return true;
}

bool TW_GetVectRoiBoxes(CDrawSet* ownerSet, CDrawView* view, const int wh[2], std::vector<DRECT3D>* out) {
  if (!out || !wh) return false;
  out->clear();
  // Each collected object gives one box, in the same order, so out[k] belongs to object k of
  // TW_CollectVectRoisOfVolume.
  for (const CDrawSet* set : TW_CollectVectRoisOfVolume(ownerSet, view)) {
    DRECT3D box{};
    TW_GetVectRoiBox(set->vroi, wh, &box);
    out->push_back(box);
  }
  return true;
}

bool TW_VectRoiBoxExists(CDrawSet* ownerSet, const DRECT3D* box, int t0, int t1) {
  if (!box) return false;
  for (CDrawSet* set : vectRoisOf(ownerSet)) {
    // The comparison is exact and uses the stored corners as they are: a record whose x0 and x1
    // are swapped relative to box does not match.
    const HIGHOBJ* r = set->vroi;
    if (!overlapsTime(r, t0, t1)) continue;
    if (r->x0 == box->x0 && r->y0 == box->y0 && r->z0 == box->z0 && r->x1 == box->x1 && r->y1 == box->y1 &&
        r->z1 == box->z1)
      return true;
  }
  return false;
}

bool TW_VectRoiUnderOneVoxel(const HIGHOBJ* r) {
  // The span must be strictly less than one on each axis: a box 0.5 wide in x and y but spanning z
  // from 3 to 4 is not point-like. A null record is not either.
  return r && std::fabs(r->x1 - r->x0) < 1.0 && std::fabs(r->y1 - r->y0) < 1.0 && std::fabs(r->z1 - r->z0) < 1.0;
}

// --- commands ---

namespace twk::files {

bool VectRoiSave(CDrawSet& set) {
  static const wchar_t* const prefix = L"CDrawSet::VectRoiSave";
  if (!requireVolumeSet(set, prefix)) return false;
  const std::vector<CDrawSet*> rois = vectRoisOf(&set);
  if (rois.empty()) {
    twk::doc::message(prefix, kNoVrois);
    return false;
  }
  CString path;
  // Cancelling the picker returns false without a message.
  if (!TW_GetFilteredSaveName(kVroiFilter, nullptr, nullptr, nullptr, &path)) return false;
  std::vector<HIGHOBJ*> records;
  std::vector<uint32_t> colours;
  // records and colours are parallel arrays in drawing order. Only the fill colour is saved, and
  // addVectRoiObject sets both fill and line from it on load.
  for (CDrawSet* roi : rois) {
    records.push_back(roi->vroi);
    colours.push_back(uint32_t(roi->style.fillColor));
  }
  if (!TW_WriteVectRoiFile(records.data(), colours.data(), uint32_t(records.size()), path.GetString())) {
    twk::doc::message(prefix, L"Failed to save Vector Roi objects");
    return false;
  }
  return true;
}

bool VectRoiLoad(CDrawSet& set, const wchar_t* pathArg) {
  static const wchar_t* const prefix = L"CDrawSet::VectRoiLoad";
  CDrawDoc* doc = set.GetDocument();
  auto fail = [&]() {
    // The message names only a path that was passed in; a path picked in the dialog is not shown.
    twk::doc::information(CString(L"Failed to load ") + (pathArg ? pathArg : L""));
    CDrawDoc::RedrawAllViews(doc, false);
    return false;
  };
  // A set that is not a volume set, or has no document, fails before any file is picked or read.
  if (!requireVolumeSet(set, prefix) || !doc) return fail();
  // With a path given no dialog opens; otherwise the picker gets the edit options' vroiLoadFolder.
  CString path = pathArg ? CString(pathArg) : CString();
  if (!pathArg && !TW_GetFilteredLoadName(kVroiFilter, &TW_EditOptions().vroiLoadFolder, nullptr, nullptr, &path))
    return fail();
  twk::PfHolder<uint32_t> colours;
  uint32_t n = 0;
  CString why;
  std::vector<CString> faults;
  // The reader returns the records, puts their colours in colours and their count in n, and may
  // put a reason per record in faults.
  twk::PfHolder<HIGHOBJ> records(TW_ReadVectRoiFile(&set, path.GetString(), &colours.p, &n, &why, &faults));
  if (!records) {
    // A file that was not read as a whole says why, naming itself; nothing of it is added.
    if (why.IsEmpty()) return fail();
    twk::doc::message(prefix, why);
    CDrawDoc::RedrawAllViews(doc, false);
    return false;
  }
  // A ROI the set cannot have is skipped, naming the file, the ROI and the cause; the others load.
  std::vector<CString> skipped;
  uint32_t added = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // A reason the reader gave for record i comes first; only records it did not fault are checked
    // against the set's voxels and time points.
    const CString fault = i < faults.size() && !faults[i].IsEmpty() ? path + L" : " + faults[i]
                                                                    : vectRoiMisfit(set, path, records[i], i);
    if (!fault.IsEmpty()) {
      skipped.push_back(fault);
      continue;
    }
    // A failed add stops the load at once; the ROIs added before it stay in the document.
    if (!addVectRoiObject(doc, records[i], COLORREF(colours[i]))) return fail();
    ++added;
  }
  if (!skipped.empty()) {
    constexpr size_t kShown = 20;
    CString text;
    // At most 20 causes are listed: with 25 skipped, 20 lines follow and then "... and 5 more".
    for (size_t k = 0; k < skipped.size() && k < kShown; ++k) text += (k ? L"\n" : L"") + skipped[k];
    if (skipped.size() > kShown) text += FmtStr(L"\n... and %u more", unsigned(skipped.size() - kShown));
    // When nothing was loaded the count line is left out, and the call returns false.
    if (added > 0)
      text += FmtStr(L"\n%u of the file's %u ROIs were loaded; the ROIs above were skipped", unsigned(added),
                     unsigned(n));
    twk::doc::message(prefix, text);
  }
  CDrawDoc::RedrawAllViews(doc, false);
  // An empty file (n = 0) skips nothing and returns true.
  return skipped.empty() || added > 0;
}

bool DeleteVectROIs(CDrawSet& set, int mode, bool sayNone) {
  if (!requireVolumeSet(set, L"CDrawSet::DeleteVectROIs")) return false;
  CDrawDoc* doc = set.GetDocument();
  std::vector<CDrawObj*> removed;
  for (CDrawSet* roi : vectRoisOf(&set)) {
    // Any mode other than 2 takes every vector ROI of the set.
    if (mode == 2 && !TW_VectRoiUnderOneVoxel(roi->vroi)) continue;
    removed.push_back(roi);
  }
  // All leave the document in one pass, then are deleted: removing them one by one searched and
  // shifted the list once per ROI.
  if (doc) doc->RemoveObjects(removed);
  // Deleting only after removal means the document never holds a deleted object; without a
  // document the objects are deleted all the same.
  for (CDrawObj* roi : removed) delete roi;
  if (removed.empty() && sayNone) twk::doc::information(kNoVrois);
  CDrawDoc::RedrawAllViews(doc, true);
  // The result is true even when nothing was deleted.
  return true;
}

bool ListAllVectorROIs(CDrawSet& set) {
  static const wchar_t* const prefix = L"CDrawSet::ListAllVectorROIs";
  int maxT = 0, index = 0;
  if (!set.MaxT(&maxT, &index)) return false;
  // The filter below covers time points 0 to maxT - 1; with maxT 0 the upper bound is -1, so every
  // ROI is listed.
  std::vector<CString> lines;
  for (CDrawSet* roi : vectRoisOf(&set))
    if (overlapsTime(roi->vroi, 0, maxT - 1)) {
      const HIGHOBJ* r = roi->vroi;
      wchar_t label[sizeof r->label];
      CstrToTstr(r->label, label, sizeof r->label);
      CString line;
      line.Format(L"%s: [t%u , t%u]\n", label, unsigned(r->t0), unsigned(r->t1));
      lines.push_back(line);
    }
  if (lines.empty()) {
    twk::doc::message(prefix, kNoVrois);
    return false;
  }
  CString head;
  // The count is taken before the heading is inserted, so it counts ROI lines only.
  head.Format(L"Number of VROIs : %u\n", unsigned(lines.size()));
  lines.insert(lines.begin(), head);
  std::vector<const wchar_t*> texts;
  // The pointers refer into lines, which lives until after the message box has closed.
  for (const CString& l : lines) texts.push_back(l.GetString());
  TW_ThreeButtonMsgBox(L"List of all VROIs", texts.data(), int(texts.size()), L"", L"OK", L"");
  return true;
}

bool VectorRoi_2Dto3D(CDrawSet& vectorRoi, CDrawView* view) {
  static const wchar_t* const prefix = L"CDrawSet::VectorRoi_2Dto3D";
  // The owner is looked up before IsVectorRoi is checked, so an object without a record reports a
  // missing base entity.
  CDrawSet* owner = vectorRoi.vroi ? vectorRoi.vroi->owner : nullptr;
  const CVol* base = owner ? owner->GetBaseVol() : nullptr;
  if (!owner || !base) {
    twk::doc::message(prefix, L"Base entity is not present");
    return false;
  }
  CDrawDoc* doc = vectorRoi.GetDocument();
  if (!vectorRoi.IsVectorRoi()) return false;
  HIGHOBJ* r = vectorRoi.vroi;
  // A box more than one voxel deep in z is already 3D and is refused; a depth of exactly 1 passes.
  if (r->z1 - r->z0 > 1.0) {
    twk::doc::message(prefix, L"2D Vector ROI is required for this operation");
    return false;
  }
  // The document is marked modified before the record changes.
  if (doc) doc->SetModifiedFlag();
  const SPC* spc = base->Spc();
  // e is the larger in-plane side, in millimetres, turned into z voxels: 10 voxels at 0.5 mm in x
  // (5 mm) and 4 at 2 mm in y (8 mm), with 4 mm slices, give e = 2.
  const double e = std::max(std::fabs(r->x1 - r->x0) * spc->x, std::fabs(r->y1 - r->y0) * spc->y) / spc->z;
  // Half of e goes on each side, so the box stays centred on its former z range; z is not clipped
  // to the volume.
  r->z0 -= e / 2;
  r->z1 += e / 2;
  // Without a view nothing is redrawn.
  if (view) CDrawDoc::RedrawAllViews(doc, false);
  return true;
}

}  // namespace twk::files
