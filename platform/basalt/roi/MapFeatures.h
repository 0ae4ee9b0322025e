#pragma once
// Parametric maps compared across documents, and the table of their histogram and texture features
// inside ROIs: one entry per map (its name, kind, size and the histogram discretisation chosen for
// it), the entries every document holds, and one table row per document x ROI x map.

#include <cstdint>

#include "CString.h"
#include "PackedText.h"
#include "TwkTypes.h"
#include "roi/Radiomics.h"

class CVol;

#pragma pack(push, 1)
// One map of a document: the layer's name, its voxel kind and size, and its discretisation: range
// [rangeLow, rangeHigh], bin width (1e60: derived from the bin count), bin count, clip (voxels
// outside the range counted in the end bins instead of left out).
struct VA_PMAPENTRY {
  wchar_t name[256] = {};
  int32_t type = 0;
  DIM3D dim = {};
  double rangeLow = 0, rangeHigh = 0, binWidth = 1e60;
  uint32_t bins = 0;
  uint8_t clip = 0;
};
#pragma pack(pop)

// The entry's name. The record is byte-packed and entries stand one after the other (1073 bytes
// each), so a name can start at any address, where the C library's wide-string routines misread
// it near the end of a page ("map3" read as "map"): names are read and written only through these.
inline CString VA_MapEntryName(const VA_PMAPENTRY& e) { return twk::packedText(e.name, 256); }
inline void VA_SetMapEntryName(VA_PMAPENTRY* e, const CString& name) { twk::setPackedText(e->name, 256, name); }

// The entry of a 3D volume: its name (the layer name's file title, at most 255 characters), kind,
// size, and the range of its defined voxels in 64 bins, clip on. False for a volume that is not 3D
// or has no defined voxel.
bool VA_GetMapEntry(const CVol* vol, VA_PMAPENTRY* entry);

// The entries of the first document (counts[0] of them, from entries[0]) whose name and kind are
// present in every other document (name compared exactly); their range widened to hold every
// document's, bins kept. A new pf_malloc array of *common entries (null for none).
VA_PMAPENTRY* VA_FindCommonRealOrIntMapEntries(const VA_PMAPENTRY* const* entries, const int* counts, int documents,
                                              int* common);

// Appends the rows of one document to table: for each ROI (3D, of the maps' size) and each entry
// (the map of that name among maps), "file\tROI\tmap\tvoxels" and the first-order and texture
// features of the radiomics record with the entry's range, bin width or count and clip; undefined
// values read "NaN". With header set the column names come first. Tab-separated. False, shown
// when show, when a map of an entry is missing or its size differs from an ROI's, or a feature
// computation fails.
bool VA_VolEntityProcessFeatures(const wchar_t* fileName, const VA_PARM_RADIOM2D* record, bool header,
                                 const VA_PMAPENTRY* entries, int entryCount, CVol* const* maps, int mapCount,
                                 CVol* const* rois, int roiCount, CString* table, bool show);
