#pragma once
// FLEXR deformable registration of the layer sets (FlexrOperations.cpp): one open document onto
// another, motion correction of a 4D layer, ROIs carried through the time points of a series, and
// an ROI drawn on some slices interpolated between them. Each takes its parameters from a FLEXR
// record (FlexrPresets.h), shows the record's dialog unless told otherwise, and adds its results
// as new layers; a failure adds nothing. Messages read "CDrawSet::<operation> : ...".

#include "registration/Flexr.h"

class CDrawSet;
class CDrawView;

namespace twk::registration {

// This set is the target; the active set of the one other open document is the source. With
// "Source-to-Target" every volume layer of the source's set is resliced onto the target's grid
// into this set (and, with "Jacobian map", "jacobian map" is added); without it every volume layer
// of this set is resliced onto the source's grid into the source's set. Every layer is resliced
// before any is added. The flow field is written to the record's file when it names one.
bool FLEXR3D(CDrawSet& set, VA_FLEXR3D* parms, bool useStoredValues);

// The ROI drawn on the view's time point carried to every time point of the volume: mode 1 one
// ROI (the volume an integer one), mode 2 two ROIs of the one marked volume; one "<ROI>_MCSEG"
// layer per ROI. The dialog is always shown. A null view is the document's active view.
bool FLEXRMCSEG(CDrawSet& set, int mode, VA_FLEXR3D* parms, CDrawView* view);

// The set's 4D layer motion-corrected onto the view's time point (the record's reference time
// point, 1-based, is written from it) into "<name>_MC", placed as the second volume layer; the 4D
// layer is unmarked. With "Keypoints" the set's vector ROIs are replaced by the keypoints
// ("flexr_kp_0", ...). showProgress goes to the engine and to the insertion of the result.
bool FLEXRMotionCorrect4D(CDrawSet& set, VA_FLEXRMC* parms, bool useStoredValues, CDrawView* view, bool showProgress);

// "FLEXR Morph ROI": the first marked ROI interpolated between its drawn slices into a new ROI
// layer; with "Output baseline" only the plain shape-based interpolation is added ("baseline
// morph") and its voxel difference from the drawn ROI is shown.
bool FlexrRoiMorph(CDrawSet& set, VA_FLEXRMORPH& record);

}  // namespace twk::registration
