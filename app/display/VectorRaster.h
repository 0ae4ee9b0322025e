#pragma once
// Vector objects burnt into the ROI layer of a set: vector-ROI boxes, polylines and splines, each
// into time point 0 of the ROI.

class CDrawDoc;
class CDrawPoly;
class CDrawSet;
class CDrawView;

// Fills a vector ROI's box, clipped to the volume, with 1 in its owner's ROI operand.
bool TW_VectRoiToRoi(CDrawSet* vectorRoi);
// The polyline lies in one slice of the volume of the view's active set: drawn in the volume's own
// slices, or in the plane the view shows when that plane's depth runs along the volume's slices
// (the radiological or neurological display of a volume stored otherwise).
bool TW_PolylineRasterizable(CDrawPoly* polyline, CDrawView* view);
// Fills the first contour of such a polyline into its slice of the active set's ROI operand; false
// (nothing written) when it lies across the volume's slices or a point does not map into the volume.
bool TW_RasterizeContoursToRoi(CDrawPoly* polyline, CDrawView* view);
// Every such polyline (splines, plain ones or both), slice by slice; burnt, when given, counts the
// polylines drawn into the ROI.
bool TW_PolylinesToRoi(CDrawDoc* doc, CDrawView* view, bool splines, bool polylines, int* burnt = nullptr);
// The only spline of the document on a slice; null when there is none or more than one.
CDrawPoly* TW_GetSingleSplineOnSlice(CDrawDoc* doc, int slice);
