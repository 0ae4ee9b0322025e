#pragma once
// The texture map layers of the layer sets: the texture edge map and the texture-gradient
// magnitude (one scale or many) of the working image, each added as a new active layer, optionally
// within a constraint ROI. The Volume menu runs them interactively; the region heterogeneity batch
// runs the gradient silently within its own constraint mask.

#include "TwkTypes.h"
#include "filters/TextureGradient.h"

class CDrawSet;
class CDrawView;

// The program-wide records of the three Volume commands, kept until exit: the edge detector's, and
// the multi-scale (radii in voxels) and single-scale (radius in millimetres) gradients'.
extern VA_URALEDGE g_UralEdgeParms;
extern VA_URALGRAD g_MultiscaleTextureGradParms;
extern VA_URALGRAD g_SingleScaleTextureGradParms;

namespace twk::filterops {

// The texture edge map (g_UralEdgeParms) of the working non-ROI volume, within the ROI the operand
// rule finds (interactive: when the user confirms it as a constraint). Interactive calls ask
// whether a 4D volume is processed at all time points (No: the view's time point) and run the
// "3D Edge Detector" dialog. True when a layer was added.
bool TextureEdgeLayer(CDrawSet& set, CDrawView* view, bool interactive);

// The texture-gradient magnitude of the working non-ROI volume. Without a constraint the operand
// rule's ROI constrains it (interactive: when confirmed); with one, the constraint mask does. The
// single-scale record holds its radius in millimetres (the map runs at the radius divided by the
// smallest spacing), the multi-scale record in voxels. Interactive calls ask for all time points
// of a 4D volume and run the record's dialog (the single-scale one on a copy, taken back on OK).
// show is handed to the map and to the new-layer step. True when a layer was added.
bool TextureGradientLayer(CDrawSet& set, CDrawView* view, const FRAME* constraint, VA_URALGRAD* record,
                          bool multiScale, bool interactive, bool show);

}  // namespace twk::filterops
