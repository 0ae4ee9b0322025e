#pragma once
// The BrainPrint commands of the layer sets (Workflows > BrainPrint, and "Measure Surface Atrophy
// depth" of Brain MR): the sulcal segmentation and sulci print of a brain mask, the view modes of
// the prints, centerlines and differences of two-dimensional prints, the inside distance map and
// the wave distance to the convex hull of an ROI, and the surface atrophy depth between two brain
// masks. ROI operands follow the operand rule with its bare messages; other refusals read
// "<operation> : <text>". Results are added as layers made like the operand and become active; a
// refusal or a stop by Esc adds nothing and changes nothing.

#include "roi/SulciPrints.h"

class CDrawDoc;
class CDrawSet;
class CDrawView;

// The parameters of the two sulci commands, one program-wide instance each; no dialog edits them.
extern VA_SULCISEGM_GMCSF g_SulciSegmGMCSF;   // 4.0, 2.0
extern VA_SULCIBASEPRINT g_SulciBasePrintParms;  // 4.0, 2.0, 5.0

namespace twk::brain {

// "Sulci segmentation from BrainMask": the sulcal space of the mask as "sulci gmcsf" (colour scheme 1).
bool SulciSegmentGMCSF(CDrawSet& set);
// "Generate SulciPrint3D from BrainMask": "sulci base print" and "ancestor map"; the ancestor map
// becomes active and the user option "InterpVols" is switched off, so that the labels show unblended.
bool SulciBasePrint(CDrawSet& set);
// "Generate SulciPrint2D from SulciPrint3D": the view needs a projection record on the document's
// active set ("Valid Projection is required"); that set is then shown in depth mode.
bool GenerateSulciPrint2D(CDrawDoc* doc, CDrawView* view);
// "Generate SulciPrint2D from BrainMask (6 projections)": a set of one ROI layer; the sulci print,
// depth mode, and the print layer this call added removed again (the mask and ancestor map stay).
bool GenerateSulciPrint2D_6proj(CDrawSet& set);
// The view modes: every integer layer's window set to level 1, width 0 (binary) or level 300, width
// 600 (depth) and fixed; other layers keep theirs. "Integer volume is required" for a set without.
bool SetSulciPrintViewMode(CDrawSet& set, bool binary);
// "Detect Centerlines from binary SulciPrint2D": the one-slice integer operand's non-zero pixels
// thinned to 8-connected lines one pixel wide, "centerline".
bool SkeletonizeBinarySulciPrint2D(CDrawSet& set);
// The binary (XOR) or depth (first - second, window 50 / 100) difference of the set's two layers,
// single-slice integer prints of equal width and height: " SulciPrint2D binary difference" or
// " SulciPrint2D depth difference" (the name starts with a blank).
bool DifferenceOfSulciPrint2D(CDrawSet& set, bool binary);
// The ROI's inside distance map in hundredths of a millimetre capped at 10,000, "Distance map"
// (window 5000 / 10000).
bool RoiDistanceMap(CDrawSet& set);
// The ROI's wave distance to its slice-wise convex hull, "wave distance".
bool WaveDistanceToConvexHull(CDrawSet& set);
// "Measure Surface Atrophy depth": the set's two ROI layers (the earlier and the later brain mask,
// equal width, height and depth); the depth of the second one's surface below or above the first
// one's in hundredths of a millimetre, "surface atrophy depth", in the second layer's geometry.
bool BrainMeasureSurfaceAtrophyDepth(CDrawSet& set);

}  // namespace twk::brain
