#pragma once
// The organ recipes of the layer sets: the heart of a chest CT, cartilage beside a bone mask and
// segments along a pancreas's axis. A set that is not a volume set ends each recipe silently.

class CDrawSet;
class CDrawView;

namespace twk::seg {

// "Cartilage detection": cartilage beside the bone mask (the operand ROI) of the operand volume,
// as the layer "cartilage".
bool DetectCartilage(CDrawSet& set);
// "Measurement along the central axis": the first marked ROI cut into segments along its longest
// axis, the segments as the layer "layers" and their measurements in Notepad and the clipboard.
bool Pancreas_MeasurementAlongCentralAxis(CDrawSet& set);
// "Segment heart from CT": a set of exactly three layers (a 3D CT and two 3D lung ROIs) seen in an
// axial view gives the layer "heart mask".
bool SegmentHeartCT(CDrawSet& set, CDrawView* view);

}  // namespace twk::seg
