/*
 * Each constructor puts a deep copy of a volume's DICOM record array in place of the volume's own
 * array, and Swapped keeps the own array and its count. Apply de-identifies only those copies. The
 * destructor frees whatever copies are still in place and puts the own arrays back. Keep frees the
 * own arrays instead and empties the list, so the destructor then leaves the copies. A copy that
 * cannot be made clears complete_, and Apply then refuses all work.
 */
#include "DeidentifiedRecords.h"

#include <algorithm>
#include <new>

#include "ArrayHelpers.h"
#include "DicomRec.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "TwkMem.h"
#include "Vol.h"
#include "dicom/DicomVolume.h"

namespace twk::doc {

DeidentifiedRecords::DeidentifiedRecords(CDrawDoc& doc) {
  for (CDrawObj* obj : doc.objects) {
    if (!obj || obj->kind != DRAWOBJ_SET || !static_cast<CDrawSet*>(obj)->IsVolumeSet()) continue;
    auto* set = static_cast<CDrawSet*>(obj);
    for (int i = 0; i < set->NumLayers(); ++i)
      if (CVol* vol = set->GetLayerVol(i); vol && vol->dicom && vol->numDicom > 0) swap(vol);
  }
}

DeidentifiedRecords::DeidentifiedRecords(const std::vector<CVol*>& vols) {
  // A volume given twice is swapped only once.
  for (CVol* vol : vols)
    if (vol && vol->dicom && vol->numDicom > 0 &&
        std::none_of(swapped_.begin(), swapped_.end(), [vol](const Swapped& s) { return s.vol == vol; }))
      swap(vol);
}

DeidentifiedRecords::~DeidentifiedRecords() {
  for (Swapped& s : swapped_) {
    TW_FreeDicomRecArray(&s.vol->dicom, int(s.vol->numDicom));
    s.vol->dicom = s.own;
    s.vol->numDicom = s.count;
  }
}

bool DeidentifiedRecords::Apply(const wchar_t* where, bool show, bool* stopped, CVol** failed) {
  *stopped = false;
  if (failed) *failed = nullptr;
  if (!complete_) {
    twk::doc::message(where, L"Not enough memory to de-identify the document");
    return false;
  }
  int64_t total = 0;
  // Each volume's share of the bar is its record count: with 10 and 30 records the first volume
  // spans 0..25 percent and the second 25..100.
  for (const Swapped& s : swapped_) total += std::max<int64_t>(1, s.count);
  twk::ProgressGuard progress(L"Deidentify volume", show);
  int64_t done = 0;
  for (const Swapped& s : swapped_) {
    const int64_t share = std::max<int64_t>(1, s.count);
    progress.NestInto(100 * done / total, 100 * (done + share) / total);
    if (!VA_VolDeidentify(s.vol, show) || !progress.Step(done += share, total)) {
      *stopped = progress.Stopped();
      // A stop by Esc names no failed volume, only a refused header does.
      if (failed && !*stopped) *failed = s.vol;
      return false;
    }
  }
  return true;
}

void DeidentifiedRecords::Keep() {
  for (Swapped& s : swapped_) TW_FreeDicomRecArray(&s.own, int(s.count));
  swapped_.clear();
}

void DeidentifiedRecords::swap(CVol* vol) {
  auto** copy = static_cast<DICOMREC**>(pf_calloc(vol->numDicom * int64_t(sizeof(DICOMREC*))));
  if (!copy) {
    complete_ = false;
    return;
  }
  try {
    // Room is reserved before copying, so the push_back below cannot throw once the copies exist
    // and be left with nothing owning them.
    swapped_.reserve(swapped_.size() + 1);
    for (int64_t i = 0; i < vol->numDicom; ++i)
      if (vol->dicom[i]) copy[i] = new DICOMREC(*vol->dicom[i]);
  } catch (const std::bad_alloc&) {
    TW_FreeDicomRecArray(&copy, int(vol->numDicom));
    complete_ = false;
    return;
  }
  swapped_.push_back({vol, vol->dicom, vol->numDicom});
  vol->dicom = copy;
}

}  // namespace twk::doc
