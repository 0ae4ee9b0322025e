#pragma once
// The region heterogeneity batch: for every region of interest of every saved document of a
// folder, the intensity statistics of the image and of its texture-gradient maps at several
// scales, inside the region and inside rings grown around it and peeled within it, written to one
// tab-separated log. Documents are opened, given their ring and map layers, and closed; they are
// never saved.

#include <cstdint>
#include <cstdio>

class CDrawDoc;
class CDrawSet;
class CVol;

#pragma pack(push, 1)
// The texture batch record: one program-wide instance (g_TextrBatchParms) kept until exit.
struct TXTRBATCHPARMS {
  wchar_t sourceFolder[2048];
  wchar_t outputLog[2048];
  wchar_t radii[2048];        // comma-separated millimetre values
  double outerWidth;          // mm
  double innerWidth;          // mm
  int32_t innerLayers;        // without the core
  int32_t bins;
  double rangeMin, rangeMax;
  uint8_t excludeOutside;     // values outside the range do not enter the statistics
  uint8_t fullRange;          // the range is the measured layer's minimum and maximum inside the ROI
  uint8_t textureGradient;    // the texture-sensitive gradient (earth mover's distance)
  int32_t voxelWeights;       // 0 constant, 1 Gaussian, 2 Rayleigh, 3 radial
};
#pragma pack(pop)
static_assert(sizeof(TXTRBATCHPARMS) == 3 * 2048 * sizeof(wchar_t) + 3 * 8 + 2 * 4 + 8 + 3 + 4,
              "TXTRBATCHPARMS is packed");

extern TXTRBATCHPARMS g_TextrBatchParms;

// The defaults: both folders the temporary work folder (the log's followed by the separator),
// radii "0,2,3,4", widths 3 and 2 mm, 2 inner layers, 100 bins over 0 to 100000, exclude outside
// the range and full range on, the difference-of-means gradient, constant weights.
void TW_TextrAnalysisBatchDefaults(TXTRBATCHPARMS* record);

// The batch (see the file comment); true when every document was processed. Every failure ends
// it with its message; the log then keeps the rows written so far and is closed.
bool TW_TextureAnalysisBatchProcess(const TXTRBATCHPARMS* record);

// The ring layers of every ROI layer of the set: "_or" (the ROI grown by the outer width, less the
// ROI) when the outer width is not 0, and the inner shells "_ir<k>" and the core "_co" of the ROI
// peeled into the number of inner layers (none when that number or the inner width is 0, or the
// ROI is empty).
bool GenerateRoiRings(const TXTRBATCHPARMS* record, CDrawSet* set);

// The statistics rows of one document: the image layers themselves (radius 0) and their texture-
// gradient maps at the given radii (mm), inside every marked ROI layer.
bool CalculateGradientMaps(const TXTRBATCHPARMS* record, FILE* log, CDrawDoc* doc, const double* radii, int radiusCount,
                           int index, int total);

// One row per ROI of the measured layer's statistics.
bool TW_WriteRoiTextureStats(const TXTRBATCHPARMS* record, FILE* log, CDrawDoc* doc, CVol* image, CVol* const* rois,
                             int roiCount, CVol* measured, double radius);

// "Region Heterogeinity Analysis Batch" on g_TextrBatchParms: its OK checks the values, writes
// them to the record and runs the batch while the dialog is shown; true when it ended with OK.
bool TW_DlgTextrAnalysisBatch();
