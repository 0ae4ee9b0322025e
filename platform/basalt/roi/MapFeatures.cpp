// Map entries of documents and the feature table over maps and ROIs.
#include "roi/MapFeatures.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "paths/FilePaths.h"
#include "roi/RoiStatistics.h"
#include "volume/VoxelAccess.h"

namespace {

// Prefix of every message that fail shows, so the dialog names the routine that failed.
constexpr const wchar_t* kProcess = L"VA_VolEntityProcessFeatures";

// Shows the message only when show is set and always returns false, so callers can write return
// fail(...).
bool fail(bool show, const CString& text) {
  if (show) twk::ui().messageBox(CString(kProcess) + L" : " + text, L"Tarnwick", MB_OK);
  return false;
}

// Starts as an empty range (low above any value, high below), so the first voxel added sets both
// bounds; count stays 0 when nothing was added.
struct Range {
  double low = 1e300, high = -1e300;
  int64_t count = 0;
};

// The range of the defined voxels of a 3D frame (inside the ROI when given) and their count.
Range definedRange(const FRAME* f, const FRAME* roi) {
  const int w = f->dim.w, h = f->dim.h, d = f->dim.d;
  // Slices are split among threads; each chunk folds its voxels into its own Range, and the chunk
  // results are joined by min, max and sum, so the order of joining does not change the result.
  return tbb::parallel_reduce(
      tbb::blocked_range<int>(0, d), Range{},
      [&](const tbb::blocked_range<int>& zs, Range r) {
        for (int z = zs.begin(); z != zs.end(); ++z)
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
              // Voxels outside the ROI's bit mask (time point 0) are skipped before their value is
              // read.
              if (roi && !twk::roiBit(roi, x, y, z, 0)) continue;
              const double v = twk::voxelValue(f, x, y, z, 0);
              // Void voxels neither widen the range nor count.
              if (twk::isVoidVoxel(f, v)) continue;
              r.low = std::min(r.low, v), r.high = std::max(r.high, v), ++r.count;
            }
        return r;
      },
      [](Range a, const Range& b) {
        a.low = std::min(a.low, b.low), a.high = std::max(a.high, b.high), a.count += b.count;
        return a;
      });
}

// Compares only width, height and depth; the time dimension is not checked.
bool sameSize(const DIM3D& a, const DIM3D& b) { return a.w == b.w && a.h == b.h && a.d == b.d; }

// The lines of a text without their line ends.
std::vector<CString> lines(const CString& text) {
  // Splits on L'\n' only; a trailing piece without a line end is kept, and an empty text gives no
  // lines. Example: "a\n\nb" gives "a", "" and "b".
  std::vector<CString> out;
  const std::wstring& s = text.wstr();
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(L'\n', start);
    if (end == std::wstring::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The text after the first tab (the ROI name column of the radiomics table dropped).
CString afterFirstTab(const CString& line) {
  // Example: "roi1\tmean\tsd" gives "mean\tsd"; a line with no tab gives an empty text.
  const size_t tab = line.wstr().find(L'\t');
  return tab == std::wstring::npos ? CString() : CString(line.wstr().substr(tab + 1));
}

}  // namespace

bool VA_GetMapEntry(const CVol* vol, VA_PMAPENTRY* entry) {
  // These checks fail before entry is written; a failure at the empty-range check below leaves
  // entry partly filled.
  if (!vol || !vol->frame || !entry || vol->T() != 1) return false;
  *entry = VA_PMAPENTRY{};
  const CString title = PR_GetFileTitleName(vol->name);
  VA_SetMapEntryName(entry, title);
  entry->type = vol->frame->type;
  entry->dim = *vol->Dim();
  // The range is taken over the whole volume, with no ROI.
  const Range r = definedRange(vol->frame, nullptr);
  if (r.count < 1) return false;
  entry->rangeLow = r.low;
  entry->rangeHigh = r.high;
  // The bin width starts at the 1e60 marker, so VA_CalcRangeBins works from the bin count of 64;
  // bins is then overwritten with the count it leaves.
  entry->bins = 64;
  entry->binWidth = 1e60;
  int bins = 64;
  VA_CalcRangeBins(entry->rangeLow, entry->rangeHigh, &entry->binWidth, &bins);
  entry->bins = uint32_t(bins);
  entry->clip = 1;
  return true;
}

// The first document's entries drive the search. An entry is kept only when every other document
// has an entry with the same name and type. Example: "adc" at [0, 100] in document 0 and [-5, 80]
// in document 1 keeps "adc" at [-5, 100].
VA_PMAPENTRY* VA_FindCommonRealOrIntMapEntries(const VA_PMAPENTRY* const* entries, const int* counts, int documents,
                                              int* common) {
  // Zeroed before the arguments are checked, so a caller that passes common sees 0 on every null
  // return.
  if (common) *common = 0;
  if (!entries || !counts || documents < 1 || !common) return nullptr;
  std::vector<VA_PMAPENTRY> kept;
  for (int i = 0; i < counts[0]; ++i) {
    VA_PMAPENTRY e = entries[0][i];
    const CString name = VA_MapEntryName(e);
    bool everywhere = true;
    for (int doc = 1; doc < documents && everywhere; ++doc) {
      const VA_PMAPENTRY* match = nullptr;
      // Only the first entry matching in name and type in each document is used.
      for (int j = 0; j < counts[doc] && !match; ++j)
        if (VA_MapEntryName(entries[doc][j]) == name && entries[doc][j].type == e.type) match = &entries[doc][j];
      if (!match) everywhere = false;
      else e.rangeLow = std::min(e.rangeLow, match->rangeLow), e.rangeHigh = std::max(e.rangeHigh, match->rangeHigh);
    }
    if (!everywhere) continue;
    int bins = int(e.bins);
    // The width is reset to the marker so the bins are recomputed for the widened range, starting
    // from document 0's count.
    e.binWidth = 1e60;
    VA_CalcRangeBins(e.rangeLow, e.rangeHigh, &e.binWidth, &bins);
    e.bins = uint32_t(bins);
    kept.push_back(e);
  }
  if (kept.empty()) return nullptr;
  // The caller owns this pf_malloc block. The entries are plain packed data and are copied byte
  // for byte.
  auto* out = static_cast<VA_PMAPENTRY*>(pf_malloc(int64_t(kept.size() * sizeof(VA_PMAPENTRY))));
  if (!out) return nullptr;
  std::memcpy(static_cast<void*>(out), kept.data(), kept.size() * sizeof(VA_PMAPENTRY));
  *common = int(kept.size());
  return out;
}

// Rows run ROI by ROI, with all entries for each ROI. Every failure returns before table is
// touched, so table only grows when the whole call succeeds.
bool VA_VolEntityProcessFeatures(const wchar_t* fileName, const VA_PARM_RADIOM2D* record, bool header,
                                 const VA_PMAPENTRY* entries, int entryCount, CVol* const* maps, int mapCount,
                                 CVol* const* rois, int roiCount, CString* table, bool show) {
  if (!record || !table || entryCount < 0 || (entryCount > 0 && !entries) || roiCount < 0 || (roiCount > 0 && !rois))
    return fail(show, L"Invalid arguments");
  // A null fileName leaves the File column empty.
  const CString file = fileName ? PR_GetFileTitle(fileName) : CString();
  CString columns;
  CString rows;
  for (int r = 0; r < roiCount; ++r) {
    const CVol* roi = rois[r];
    if (!roi || !roi->frame || !roi->IsROI3D()) return fail(show, L"3D ROI is required");
    for (int e = 0; e < entryCount; ++e) {
      const VA_PMAPENTRY& entry = entries[e];
      const CString name = VA_MapEntryName(entry);
      CVol* map = nullptr;
      // The map is the first one whose file title equals the entry name exactly.
      for (int m = 0; m < mapCount && !map; ++m)
        if (maps[m] && PR_GetFileTitleName(maps[m]->name) == name) map = maps[m];
      if (!map) return fail(show, CString(L"Parametric map is not found : ") + name);
      if (!map->Is3D() || !sameSize(*map->Dim(), *roi->Dim()))
        return fail(show, CString(L"Parametric map and ROI dimensions do not match : ") + name + L" / " +
                              PR_GetFileTitleName(roi->name));
      // Each map and ROI pair works on its own copy of the record. headerRow is forced on so the
      // radiomics text carries its column-name line, which is parsed below.
      VA_PARM_RADIOM2D one = *record;
      one.headerRow = 1;
      one.discretisation.rangeLow = entry.rangeLow;
      one.discretisation.rangeHigh = entry.rangeHigh;
      double width = entry.binWidth;
      int bins = int(entry.bins);
      // Any width at or above 1e59 counts as the "derive from bin count" marker and is computed
      // here; an explicit width is passed through unchanged.
      if (width >= 1e59 && !VA_CalcRangeBins(entry.rangeLow, entry.rangeHigh, &width, &bins))
        return fail(show, CString(L"Histogram-based discretization is undefined. : ") + name);
      one.discretisation.binWidth = width;
      one.discretisation.clip = entry.clip;
      CVol* roiArg[1] = {const_cast<CVol*>(roi)};
      CString text;
      if (!VA_VolumeRadiomics2D(&one, nullptr, map, 0, roiArg, 1, &text, show))
        return fail(show, CString(L"Feature computation failed : ") + name);
      // Lines: the settings, the column names ("ROI\t..."), the ROI's row.
      const std::vector<CString> parts = lines(text);
      // Any radiomics text with fewer than three lines is reported as a failed computation.
      if (parts.size() < 3) return fail(show, CString(L"Feature computation failed : ") + name);
      // Column names come from the first computation only; later computations' names are not
      // compared.
      if (columns.IsEmpty()) columns = afterFirstTab(parts[1]);
      // Voxels counts the map's defined voxels inside the ROI, which can be fewer than the ROI's
      // voxels.
      const Range inside = definedRange(map->frame, roi->frame);
      CString row;
      // Example row: "scan1\troiA\tadc\t523\t" followed by the features of the radiomics row,
      // without its ROI column.
      row.Format(L"%s\t%s\t%s\t%lld", (const wchar_t*)file, (const wchar_t*)PR_GetFileTitleName(roi->name), name.GetString(),
                 (long long)inside.count);
      rows += row + L"\t" + afterFirstTab(parts[2]) + L"\n";
    }
  }
  // The header is written even when there are no rows; the feature columns are added only if at
  // least one computation ran.
  if (header) {
    *table += L"File\tROI\tMap\tVoxels";
    if (!columns.IsEmpty()) *table += L"\t" + columns;
    *table += L"\n";
  }
  *table += rows;
  return true;
}
