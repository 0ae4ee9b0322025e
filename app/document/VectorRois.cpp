/*
 * Creates and queries vector ROIs: box-shaped HIGHOBJ records, each held by a new set added to the
 * owner's document and pointing back at the owner. Creation fills the record from a voxel box and
 * a time range; the collectors find these sets through that back pointer; the last two functions
 * clip a record to a volume's limits or describe why it cannot fit one.
 */
#include "VectorRois.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "DrawDoc.h"
#include "DrawSet.h"
#include "HighObj.h"
#include "TwkMem.h"

namespace {

// Only sets whose vroi is a vector ROI pointing at this exact owner count.
bool ownedBy(const CDrawObj* obj, const CDrawSet* owner) {
  if (!obj || obj->kind != DRAWOBJ_SET) return false;
  const auto* set = static_cast<const CDrawSet*>(obj);
  return set->vroi && set->vroi->kind == HIGHOBJ_VECTOR_ROI && set->vroi->owner == owner;
}

}  // namespace

void TW_SetVectRoiLabel(HIGHOBJ* record, const char* label) {
  if (!record) return;
  std::memset(record->label, 0, sizeof(record->label));
  if (!label) return;
  // At most 127 bytes, not ending inside a UTF-8 character.
  const size_t length = std::strlen(label);
  size_t n = std::min<size_t>(length, sizeof(record->label) - 1);
  while (n > 0 && n < length && (static_cast<unsigned char>(label[n]) & 0xC0) == 0x80) --n;
  std::memcpy(record->label, label, n);
}

bool TW_CreateVectRoiFromLabel(CDrawSet* owner, const double box[6], int t0, int t1, const char* label) {
  CDrawDoc* doc = owner ? owner->GetDocument() : nullptr;
  if (!doc || !box) return false;
  auto* record = static_cast<HIGHOBJ*>(pf_calloc(int64_t(sizeof(HIGHOBJ))));
  if (!record) return false;
  TW_SetVectRoiLabel(record, label);
  record->kind = HIGHOBJ_VECTOR_ROI;
  record->shape = HIGHOBJ_SHAPE_BOX;
  record->owner = owner;
  record->t0 = t0;
  record->t1 = t1;
  record->x0 = box[0];
  record->y0 = box[1];
  record->z0 = box[2];
  record->x1 = box[3];
  record->y1 = box[4];
  record->z1 = box[5];
  auto* set = new CDrawSet(doc);
  set->vroi = record;
  CDrawObj* obj = set;
  doc->AddObject(&obj, true);
  doc->SetModifiedFlag();
  return true;
}

bool TW_CreateVectRoiFromLabel(CDrawSet* owner, const double box[6], int t0, int t1, const wchar_t* label) {
  // A null label reaches TW_SetVectRoiLabel as null, which leaves the label all zero.
  if (!label) return TW_CreateVectRoiFromLabel(owner, box, t0, t1, static_cast<const char*>(nullptr));
  const std::string narrow = CString(label).toUtf8();
  return TW_CreateVectRoiFromLabel(owner, box, t0, t1, narrow.c_str());
}

bool TW_CreateVectRoiFromRect(CDrawSet* owner, const RECT4D* box) {
  if (!box) return false;
  // The integer corners are converted as given, with no +1 on the upper ones.
  const double b[6] = {double(box->x0), double(box->y0), double(box->z0),
                       double(box->x1), double(box->y1), double(box->z1)};
  return TW_CreateVectRoiFromLabel(owner, b, box->t0, box->t1, static_cast<const char*>(nullptr));
}

std::vector<CDrawSet*> TW_CollectVectRoiObjects(CDrawSet* owner) {
  std::vector<CDrawSet*> out;
  CDrawDoc* doc = owner ? owner->GetDocument() : nullptr;
  if (!doc) return out;
  for (CDrawObj* obj : doc->objects)
    if (ownedBy(obj, owner)) out.push_back(static_cast<CDrawSet*>(obj));
  return out;
}

// When any of the owner's vector ROIs is in the document's selection, only the selected ones are
// returned; otherwise all of them.
std::vector<CDrawSet*> TW_CollectVectRoisOfVolume(CDrawSet* owner, CDrawView*) {
  std::vector<CDrawSet*> all = TW_CollectVectRoiObjects(owner);
  if (all.empty()) return all;
  CDrawDoc* doc = owner->GetDocument();
  auto selected = [doc](const CDrawSet* s) {
    return std::find(doc->selection.begin(), doc->selection.end(), s) != doc->selection.end();
  };
  if (std::any_of(all.begin(), all.end(), selected))
    all.erase(std::remove_if(all.begin(), all.end(), [&](const CDrawSet* s) { return !selected(s); }), all.end());
  return all;
}

// limits holds x0, y0, z0, x1, y1, z1, t0, t1; each upper spatial limit is inclusive, so the box
// may reach upper+1. On overlap the record is clipped and shifted to the limits' origin: limits x
// 10..19 and record x 5..25 give x0 = 10-10 = 0 and x1 = min(20, 25)-10 = 10.
bool TW_IntersectVectRoiBounds(HIGHOBJ* r, const int32_t limits[8]) {
  if (!r || !limits) return false;
  const int32_t lx0 = limits[0], ly0 = limits[1], lz0 = limits[2], lx1 = limits[3], ly1 = limits[4], lz1 = limits[5];
  const int32_t lt0 = limits[6], lt1 = limits[7];
  // Every test runs before any write, so a false result leaves r unchanged.
  if (lt1 < r->t0 || r->t1 < lt0) return false;
  const double lower[3] = {double(lx0), double(ly0), double(lz0)};
  const double upper[3] = {double(lx1), double(ly1), double(lz1)};
  double* lo[3] = {&r->x0, &r->y0, &r->z0};
  double* hi[3] = {&r->x1, &r->y1, &r->z1};
  for (int a = 0; a < 3; ++a)
    if (*lo[a] > upper[a] + 1 || lower[a] > *hi[a]) return false;
  r->t0 = std::max(r->t0, lt0) - lt0;
  r->t1 = std::min(lt1, r->t1) - lt0;
  for (int a = 0; a < 3; ++a) {
    *lo[a] = std::max(*lo[a], lower[a]) - lower[a];
    *hi[a] = std::min(upper[a] + 1, *hi[a]) - lower[a];
  }
  return true;
}

// Returns an empty string when the record fits, else a phrase starting with "its" for the caller
// to complete; checks run in order and the first fault found wins.
CString TW_VectRoiFault(const HIGHOBJ& r, const double extent[3], int timePoints) {
  if (r.t0 > r.t1) return FmtStr(L"its time points run backwards (t0=%d, t1=%d)", r.t0, r.t1);
  // timePoints - 1 is the last index: 5 time points and t0 of 7 report last time point t4.
  if (r.t0 >= timePoints)
    return FmtStr(L"its time points t%d..t%d lie after the series' last time point t%d", r.t0, r.t1, timePoints - 1);
  // A million voxels from the volume is no place in it.
  constexpr double kFarthest = 1e6;
  const double lower[3] = {r.x0, r.y0, r.z0}, upper[3] = {r.x1, r.y1, r.z1};
  const wchar_t* axes[3] = {L"x", L"y", L"z"};
  for (int a = 0; a < 3; ++a) {
    // Written as a negation so that NaN bounds, which fail every comparison, are caught too.
    if (!(std::fabs(lower[a]) <= kFarthest && std::fabs(upper[a]) <= kFarthest))
      return FmtStr(L"its %s bounds %g..%g are no voxel coordinates", axes[a], lower[a], upper[a]);
    if (lower[a] > upper[a])
      return FmtStr(L"its box runs backwards along %s (%s0=%g, %s1=%g)", axes[a], axes[a], lower[a], axes[a], upper[a]);
    // A lower bound equal to extent passes: with extent 64, lower 64 fits and 64.5 does not.
    if (upper[a] < 0 || lower[a] > extent[a])
      return FmtStr(L"its box (%s %g..%g) lies outside the volume (%s 0..%g)", axes[a], lower[a], upper[a], axes[a],
                    extent[a]);
  }
  return CString();
}
