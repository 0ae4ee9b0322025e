#pragma once
// Several animals scanned together in a multi-animal holder, split into one volume per animal.
//
// The holder's chambers are found on the axial projection of the scan: a voxel of time point 0 is
// an animal's when its value is above the low-signal threshold, and a pixel of the projection when
// any voxel of its column is. Chambers are separated by gaps of at least the chamber separation:
// the animals' pixels are the markers of a watershed over the distance map of the background,
// flooded up to half the separation, so that pieces of one animal closer than the separation join
// and animals in chambers a separation apart stay apart. Specks of less than a twentieth of the
// largest chamber's area are left out; of the rest the largest regions (up to the number asked)
// are kept and ordered left to right, then top to bottom within a column (a column: chambers
// whose centres lie closer in x than half their mean width).
//
// Each kept chamber gives the box of its animal's voxels (in x, y and z) grown by half the
// separation and clipped to the scan, a cropped copy of the scan over every time point, and the
// label of its animal's voxels (chamber k has label k + 1) in an integer atlas of the scan's
// grid.

#include <vector>

#include "CString.h"
#include "TwkTypes.h"
#include "volume/Frame.h"

struct VA_HOLDERSEGPARMS {
  int regions = 6;                  // animals at most
  double lowSignalThreshold = 3000; // voxels above it belong to an animal
  double chamberSeparation = 3.0;   // mm between two chambers at the least
  bool croppedVolumes = true;
  bool atlas = true;
};

struct VA_HOLDERSEGRESULT {
  std::vector<CString> names;     // "Animal_1", ... in the order of the chambers
  std::vector<FramePtr> frames;   // the cropped scans (empty without croppedVolumes)
  std::vector<RECT3D> boxes;      // the crop boxes, inclusive voxel bounds
  FramePtr atlas;                 // 32-bit integer labels 0..count (null without atlas or animals)
};

// False for a frame that is not an integer or real volume, a bad spacing or parameters, no memory
// or Esc (reported with show, as "VA_MouseHolderSegmentationAxial : ..."). A scan with no voxel
// above the threshold is no failure: the result holds no chamber and no atlas.
bool VA_MouseHolderSegmentationAxial(const FRAME* scan, const SPC* spacing, const VA_HOLDERSEGPARMS& parms,
                                     VA_HOLDERSEGRESULT* result, bool show);
