#pragma once
// The "CT Abdominal Segmentation" commands of the layer sets: whole fat and body, the subcutaneous
// and visceral fat by the structure graph or by a cavity (a layer or traced contours), the muscle
// and intramuscular fat of the abdominal wall, and the tissue and VAT/(SAT+VAT) reports. Free
// functions bound to the rows of the CDrawSet operations of the same names; every message reads
// "CDrawSet::<operation> : <text>". Slices named in layers count from 1.
//
// Reports read the most recent of the layers they look for (the last in layer order), so that a
// report after a second run shows that run.

#include "roi/CtFat.h"

class CDrawSet;
class CDrawView;

namespace twk::tissue {

// "auto whole fat 3D" and the unmarked "auto body 3D", or "auto whole fat slice #%u" and "auto
// body slice #%u" for the view's current slice, after "CT Fat Segmentation" on g_CtFatSegParms.
bool CTsegmentAbdomenWholeFat(CDrawSet& set, CDrawView* view, bool currentSlice);
// "auto subcutaneous fat", "auto visceral fat", "auto intra-muscular fat" of a 3D CT.
bool CTproduceFatMasks(CDrawSet& set);
// The "auto whole fat" layer split by the "abdominal cavity" layer into "manual subcutaneous fat"
// and "manual visceral fat" (" 3D", or " slice #%u" for the view's slice); both inputs unmarked.
bool CtFatSegmentation_AbdominalCavity(CDrawSet& set, CDrawView* view, bool currentSlice);
// SAT, VAT, muscle and muscle fat of the view's slice with the cavity of the one closed contour
// on that slice (useSpline) or of the "abdominal cavity" layer; the tissue report follows when the
// record asks for it.
bool CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_SingleSlice(CDrawSet& set, bool silent, CDrawView* view,
                                                                 bool useSpline, VA_CTFATMASKPARM* record);
// The same over the slices of the selected cavity contours, morphed between them.
bool CtFatSegmentation_AbdominalCavity_MuscleAndMFAT_MultiSlice(CDrawSet& set, CDrawView* view);
// Areas (one slice) or volumes of the manual SAT, VAT, muscle fat and muscle layers in a message
// box, and the same line on the clipboard.
bool ReportFatTissue(CDrawSet& set);
// The VAT/(SAT+VAT) report of the manual and automatic fat layers (the view's slice, or all);
// a figure whose divisor is 0 reads "n/a".
bool CtFatSegmentation_MeasureFatRatio(CDrawSet& set, CDrawView* view, bool currentSlice);

}  // namespace twk::tissue
