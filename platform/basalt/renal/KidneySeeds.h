#pragma once
// Seeds of the kidney workflows: the seed box of the two-phase (arterial / equilibrium) workflow,
// the seed box of a T1 volume, the search box around a seed, and the patient side of a box.
//
// Boxes given as DRECT3D are vector-ROI boxes in the volume's voxels: lower bounds at the first
// voxel, upper bounds one past the last. RECT3D boxes are inclusive voxel bounds. Failures are
// reported as "<function> : <text>" when show is set.

#include "CString.h"
#include "TwkTypes.h"

// The seed box of the two-phase workflow. Mode 1 (the only one): the arterial phase is time point
// 0 of the volume and the whole kidney the last time point of the ROI (of the volume's width,
// height and depth). The seed's centre is a voxel whose whole seed box (half-width halfSize mm)
// lies inside the kidney peeled by margin mm, so that the seed keeps that far from its surface
// (inside the kidney itself when the peeled kidney holds no such box, any kidney voxel when the
// kidney holds none); of these the one with the best score wins (the first in voxel order on
// ties): the mean arterial signal of the kidney voxels in its seed box plus that of the kidney
// voxels in the box of half-width radius mm around it (a bright compact region in bright
// surroundings). The box is clipped to the kidney's bounding box. The workflow passes 5, 10 and 5 mm: a seed in the
// brightest compact part of the kidney on the arterial phase (its enhancing cortex), clear of the
// kidney's edge. False for another mode, a volume without two time points, mismatched dimensions
// or an empty kidney.
bool VA_PALVEN_AnatomyDetectSeed(int mode, const FRAME* volume, const SPC* spc, const DIM3D* volumeDims,
                                 const FRAME* roi, const DIM3D* roiDims, double margin, double radius,
                                 double halfSize, RECT3D* box, bool show = true);

// The seed box of a kidney on a T1 volume (mode 0, the only one): every voxel of time point t
// (inside mask when given: an ROI of the volume's width, height and depth, its time point 0)
// scores the mean signal over the box of half-widths inPlane mm along x and y and through mm along
// z (the slice axis of a coronal acquisition), the voxels inside mask only; the best score (the
// first voxel on ties) centres the seed box of half-width halfSize mm, clipped to the volume. A box
// of several centimetres favours a large bright organ over thin bright structures. The workflow
// passes 4, 12 and 12 mm.
bool VA_CoronalKidneyPlaceSeedsWithMaxSIbox(int mode, const FRAME* volume, const SPC* spc, const DIM3D* dims, int t,
                                            const FRAME* mask, double halfSize, double inPlane, double through,
                                            RECT3D* box, bool show = true);

// The box centred on the seed box's centre voxel and reaching mm on each side (mm over each axis's
// spacing, rounded), clipped to the dimensions. False for a box outside the volume.
bool VA_InflateRectClipDim(const DRECT3D* seed, double mm, const SPC* spc, const DIM3D* dims, RECT3D* out);

// The patient side of a box of the volume: its centre against the volume's centre along the
// patient's left-right axis (the x axis of patient coordinates, positive towards the patient's
// left), taken from the orientation (the standard axial orientation when the volume has no valid
// one): "Left" at or beyond the centre, else "Right". CVol::WhichPatientSideIsRect forwards here.
bool VA_WhichPatientSideIsRect(const DIM3D* dims, const SPC* spc, const double orientation[6], const DRECT3D* box,
                               CString* side);
