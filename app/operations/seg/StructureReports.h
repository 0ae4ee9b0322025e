#pragma once
// The structure graph of an ROI slice and the reports over all open documents. A set that is not a
// volume set ends the structure graph silently.

class CDrawSet;
class CDrawView;

namespace twk::seg {

// The all-document reports in Notepad: the mean of each marked real volume over each marked 3D
// ROI, and the vicinity irregularity of each marked real 3D layer. False (no report) when there is
// no document or a measurement fails.
bool AllDocumentsMeanOverRois();
bool AllDocumentsIrregularity2D();
// "Current Slice Structure Graph": the triangles of the first marked ROI's slice in the view, as
// red polylines of the document, the interior ones filled blue.
bool CurrentSliceStructureGraph(CDrawSet& set, CDrawView* view);

}  // namespace twk::seg
