#pragma once
// The breast MR commands of the "Breast-MR  FGT" and "Breast BPE map analysis" menus: the whole
// breast against air, the FGT inside it, the split into right and left documents, the chest-wall
// seed contours of a sagittal slice (automatic, or from a two-point segment), the MapFit masks of
// breasts, tissue and chest wall, and the FGT/fat measurement of one side. Free functions over the
// view's active set; every message reads "<operation> : <text>" under the name of the row's
// operation, and every command ends with all views of the document redrawn and the arrow cursor.

#include "trace/BreastMR.h"

class CDrawDoc;
class CDrawSet;
class CDrawView;

// The MapFit records of the chest-wall seed (preset 1) and of the breast and chest-wall MapFit
// (preset 2), and the two FGT batch records; TW_InitBreastDefaults sets them all (start-up).
extern VA_WHOLEBREASTMAPFIT g_ChestWallSeedParms;
extern VA_WHOLEBREASTMAPFIT g_BreastMapFitParms;
extern VA_BREASTFGTBATCH g_BreastFgtBatch;
extern VA_BREASTFGTBATCH g_BreastPhantomFgtBatch;
void TW_InitBreastDefaults();

namespace twk::breast {

// "whole breast" (pure red): the air grown by EdgeWave from the low signal (below air threshold x
// the noise of the view's time point), inverted, its largest 6-connected component. The prompt
// "Whole Breast Segmentation" offers 3.0 and 3.0 on every run.
bool WholeBreastSegmentation(CDrawSet& set, CDrawView* view);
// "FGT" inside the marked "whole breast" layer, after the "Skin peel (mm)" prompt (3.0 every run).
bool BreastFGTSegmentation(CDrawSet& set, CDrawView* view);
// The right (low x) and left breast as new documents "_RIGHT" and "_LEFT" holding every layer
// cropped at the separating column.
bool SeparateLeftRightBreasts(CDrawSet& set, CDrawView* view);
// The same split without the redraw; the two new documents (right, then left) when asked for.
bool SplitLeftRight(CDrawSet& set, CDrawView* view, CDrawDoc** right, CDrawDoc** left);
// A green polyline on the shown sagittal slice along the detected chest wall.
bool Sagittal_ChestWall_AutoSeedHR(CDrawView* view);
// The chest-wall contour between the two points of the document's segment, as a polyline in the
// segment's colour inverted; every view moves to the segment's slice.
bool Sagittal_ChestWallSeed(CDrawView* view, bool silent, VA_WHOLEBREASTMAPFIT* record);
// Mode 1: " Left Breast", " Right Breast", "Left Tissue" and the unmarked "Right Tissue"; mode 3:
// "_Chestwall" (names after the volume's file title), from the seed polyline.
bool MapFitBreastSegment(CDrawView* view, bool silent, int mode, VA_WHOLEBREASTMAPFIT* record);
// FGT and fat of the left or right breast of a multilayer volume ("Left breast FGT mask", "Left
// breast FAT mask" or the right ones) and the report box; the side's own tissue layer is used.
bool BreastMeasureFGTFAT(CDrawView* view, bool left);

}  // namespace twk::breast
