#pragma once
// Geodesic growth of labelled fronts, the last step of EdgeWave and its variants.
//
// What it computes: the voxels with a label (non-zero) are the sources, at distance 0. A path runs
// through passable voxels by steps to the 26 neighbours (the 8 in-plane ones per slice), each as
// long as its offset on the grid's spacing; a voxel marked "reached, not passed" (pass 2) ends
// every path that enters it. Each unlabelled passable voxel within `reach` of a source takes the
// label of its nearest source; the distance of a path is summed in float in path order, and of
// paths of equal distance the one whose last step comes from the voxel nearer to its source wins,
// then the voxel first in (z, y, x) order. That rule is what one best-first front visiting voxels in
// order of (distance, position) gives, so the labels do not depend on how the work is split.
//
// How: only the box of the sources widened by the reach is visited. The fronts take voxels in
// buckets of distance half the shortest step wide, so that no voxel of a bucket can shorten
// another's path: when its bucket is taken a voxel's key is final, and each voxel is taken once.
// In 3D the box is cut into slabs of planes that take the same bucket in parallel; a step into a
// neighbouring slab lands in a later bucket and is handed over as a proposal before that bucket is
// taken. Every voxel then holds the best (distance, previous distance, previous voxel) of all its
// neighbours' final states, which has exactly one solution (distances grow strictly along a path),
// so one thread and many give the same bits. Per slice, slices are the slabs and never exchange.

#include <cstdint>

#include "TwkMem.h"
#include "TwkTypes.h"

namespace twk::geo {

struct Grid {
  DIM3D dim;               // w, h, d of the voxels (t ignored)
  double sx = 1, sy = 1, sz = 1;
  bool mode3D = true;      // false: every slice grows on its own with in-plane steps
};

// Grows the labels in place (w x h x d, x fastest) through pass (0 blocked, 1 free, 2 reached but
// never left) up to reach. slabPlanes: planes per slab in 3D (0 chooses). False when Esc stopped it
// (the labels are then partly grown) or memory ran out.
bool grow(const Grid& g, uint32_t* labels, const uint8_t* pass, double reach, const twk::ProgressGuard& progress,
          int slabPlanes = 0);

// grow for one label: the voxels of mask holding 1 (w x h x d bytes, 0 or 1) are the sources, and
// every voxel grow would label joins them (1). Only distances decide, and most voxels need none:
// a path of a in-plane steps and b steps of any kind is never longer than a times the longest
// in-plane step plus b times the longest step, so the voxels such paths reach within the reach
// (bit sets of the box grown a step at a time, all orders of the steps) are surely reached. The
// distances decide the rest, the open voxels, each within a box that holds every path to it (as
// many voxels around it as the reach allows steps; overlapping boxes merged): there each voxel
// keeps its distance alone, in scratch (at least w x h x d floats, whose values are lost; null:
// allocated), taken by the buckets and slabs of grow. Reaches that allow more than 32 steps go to
// the distances at once. Same Esc and memory failures as grow.
bool growMask(const Grid& g, uint8_t* mask, const uint8_t* pass, double reach, const twk::ProgressGuard& progress,
              float* scratch = nullptr, int slabPlanes = 0);

}  // namespace twk::geo
