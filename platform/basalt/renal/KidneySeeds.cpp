/*
 * Picks the seed and search boxes that start the kidney segmentations and tells which side of the
 * patient a box lies on. Both seed finders read the values and an optional ROI into flat grids,
 * score each voxel by masked box means, let bestVoxel pick the winner among allowed candidates,
 * and turn its flat index back into volume coordinates to centre a box of the requested
 * half-width. The two-phase seed works inside the kidney's box grown by the averaging radius,
 * while the T1 seed scores the whole volume. The inflation and side functions only do arithmetic
 * on the box's corners and the volume's geometry.
 */
#include "renal/KidneySeeds.h"

#include <algorithm>
#include <cmath>

#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "render/ProjectionGeometry.h"
#include "roi/RoiComponents.h"
#include "renal/RenalGrids.h"

using twk::renal::Grid;
using twk::renal::Mask;

namespace {

// Always returns false, so that callers can report and leave in one statement.
bool fail(const wchar_t* name, const wchar_t* text, bool show) {
  if (show) twk::showNamedError(name, text);
  return false;
}

// The voxel of the best score among the candidates (the first in voxel order on ties); -1 when
// there is none.
int64_t bestVoxel(const std::vector<double>& score, const Mask& candidate) {
  // The strict comparison keeps the earliest voxel on equal scores, so the choice does not depend
  // on anything but voxel order.
  int64_t best = -1;
  for (size_t i = 0; i < score.size(); ++i)
    if (candidate[i] && (best < 0 || score[i] > score[size_t(best)])) best = int64_t(i);
  return best;
}

// The half-widths are rounded per axis from millimetres; the box is not clipped here.
RECT3D boxAround(int x, int y, int z, const SPC& spc, double halfSize) {
  int rx = 0, ry = 0, rz = 0;
  twk::renal::radiiInVoxels(spc, halfSize, &rx, &ry, &rz);
  return RECT3D{x - rx, y - ry, z - rz, x + rx, y + ry, z + rz};
}

}  // namespace

bool VA_PALVEN_AnatomyDetectSeed(int mode, const FRAME* volume, const SPC* spc, const DIM3D* volumeDims,
                                 const FRAME* roi, const DIM3D* roiDims, double margin, double radius,
                                 double halfSize, RECT3D* box, bool show) {
  const wchar_t* name = L"VA_PALVEN_AnatomyDetectSeed";
  if (mode != 1) return fail(name, L"Invalid mode", show);
  if (!volume || !volume->data || !roi || !roi->data || roi->type != FRM_ROI || !box || !spc)
    return fail(name, L"Volume and ROI are required", show);
  const DIM3D& vd = volumeDims ? *volumeDims : volume->dim;
  const DIM3D& rd = roiDims ? *roiDims : roi->dim;
  if (vd.t < 2) return fail(name, L"4D volume is required", show);
  if (vd.w != rd.w || vd.h != rd.h || vd.d != rd.d || volume->dim.w != roi->dim.w || volume->dim.h != roi->dim.h ||
      volume->dim.d != roi->dim.d)
    return fail(name, L"Volume and ROI of equal dimensions are expected", show);
  // The whole kidney is read from the ROI's last time point, whatever the volume's arterial time
  // point.
  const int kidneyT = roi->dim.t - 1;
  // The work is confined to the kidney's box grown by the averaging radius.
  twk::PfHolder<RECT3D> boxes(VA_RoiBoundRect(roi));
  RECT3D kidneyBox = boxes ? boxes[kidneyT] : RECT3D{-1, -1, -1, -1, -1, -1};
  if (kidneyBox.x0 < 0) return fail(name, L"ROI is empty", show);
  int rx = 0, ry = 0, rz = 0;
  twk::renal::radiiInVoxels(*spc, radius, &rx, &ry, &rz);
  // Growing by the averaging radius keeps the neighbourhood means of kidney-edge voxels from being
  // cut short by the work box, unless the volume's edge clips it.
  RECT3D work{kidneyBox.x0 - rx, kidneyBox.y0 - ry, kidneyBox.z0 - rz, kidneyBox.x1 + rx, kidneyBox.y1 + ry,
              kidneyBox.z1 + rz};
  twk::renal::clipBox(&work, volume->dim);
  const Grid g = twk::renal::gridOf(work);
  const Mask kidney = twk::renal::readMask(roi, kidneyT, work);
  const std::vector<double> arterial = twk::renal::readValues(volume, 0, work);
  if (kidney.empty() || arterial.empty()) return false;
  // Candidates: the centres whose whole seed box lies in the kidney peeled by the margin; failing
  // that, in the kidney itself; failing that (a kidney thinner than the box), any kidney voxel.
  int hx = 0, hy = 0, hz = 0;
  twk::renal::radiiInVoxels(*spc, halfSize, &hx, &hy, &hz);
  Mask peeled = kidney;
  // The margin is in millimetres and follows the true spacing; erodeBox then keeps only centres
  // whose whole seed box lies in the peeled kidney.
  if (!twk::renal::peel(peeled, g, *spc, margin, show)) return false;
  Mask inner = twk::renal::erodeBox(peeled, g, hx, hy, hz);
  if (twk::renal::countSet(inner) == 0) inner = twk::renal::erodeBox(kidney, g, hx, hy, hz);
  if (twk::renal::countSet(inner) == 0) inner = kidney;
  // The score: the mean arterial signal of the kidney voxels in the seed box, plus that in the
  // neighbourhood of the given radius (a bright compact region in bright surroundings).
  std::vector<double> score = twk::renal::maskedBoxMean(arterial, kidney, g, hx, hy, hz);
  const std::vector<double> around = twk::renal::maskedBoxMean(arterial, kidney, g, rx, ry, rz);
  // Both means count kidney voxels only, so background in a box lowers neither; a voxel with no
  // kidney voxel in its box scores 0.
  for (size_t i = 0; i < score.size(); ++i) score[i] += around[i];
  const int64_t best = bestVoxel(score, inner);
  if (best < 0) return fail(name, L"ROI is empty", show);
  // Flat index to coordinates. Example: a 40 x 30 work grid and best 2573 give plane 1200, z 2, y
  // 173 / 40 = 4, x 13, then offset by the work box's origin.
  const int64_t plane = int64_t(g.w) * g.h;
  RECT3D seed = boxAround(work.x0 + int(best % g.w), work.y0 + int((best % plane) / g.w), work.z0 + int(best / plane),
                          *spc, halfSize);
  // The seed is clipped to the kidney's bounding box, which is never larger than the volume, so no
  // clip to the volume is needed.
  seed.x0 = std::max(seed.x0, kidneyBox.x0);
  seed.y0 = std::max(seed.y0, kidneyBox.y0);
  seed.z0 = std::max(seed.z0, kidneyBox.z0);
  seed.x1 = std::min(seed.x1, kidneyBox.x1);
  seed.y1 = std::min(seed.y1, kidneyBox.y1);
  seed.z1 = std::min(seed.z1, kidneyBox.z1);
  *box = seed;
  return true;
}

bool VA_CoronalKidneyPlaceSeedsWithMaxSIbox(int mode, const FRAME* volume, const SPC* spc, const DIM3D* dims, int t,
                                            const FRAME* mask, double halfSize, double inPlane, double through,
                                            RECT3D* box, bool show) {
  const wchar_t* name = L"VA_CoronalKidneyPlaceSeedsWithMaxSIbox";
  if (mode != 0) return fail(name, L"Invalid mode", show);
  if (!volume || !volume->data || !spc || !box) return fail(name, L"Volume is required", show);
  if (dims && (dims->w != volume->dim.w || dims->h != volume->dim.h || dims->d != volume->dim.d))
    return fail(name, L"Invalid dimensions", show);
  if (t < 0 || t >= volume->dim.t) return fail(name, L"Invalid time index", show);
  if (mask && (mask->type != FRM_ROI || mask->dim.w != volume->dim.w || mask->dim.h != volume->dim.h ||
               mask->dim.d != volume->dim.d))
    return fail(name, L"ROI of the volume's dimensions is expected", show);
  const RECT3D whole = twk::renal::wholeBox(volume->dim);
  const Grid g = twk::renal::gridOf(whole);
  const std::vector<double> values = twk::renal::readValues(volume, t, whole);
  if (values.empty()) return false;
  // Without a mask every voxel counts, both in the means and as a candidate.
  const Mask inside = mask ? twk::renal::readMask(mask, 0, whole) : Mask(size_t(g.size()), 1);
  int rx = 0, ry = 0, rz = 0, unused = 0;
  // The unused slots take the radii not wanted from each call, so x and y follow inPlane and z
  // follows through.
  twk::renal::radiiInVoxels(*spc, inPlane, &rx, &ry, &unused);
  twk::renal::radiiInVoxels(*spc, through, &unused, &unused, &rz);
  const std::vector<double> score = twk::renal::maskedBoxMean(values, inside, g, rx, ry, rz);
  Mask candidate = inside;
  // Voids are kept out as centres, but a defined voxel whose box holds only voids still scores 0
  // and may win when every score is lower.
  for (size_t i = 0; i < candidate.size(); ++i)
    if (twk::isUndefinedReal(values[i])) candidate[i] = 0;
  const int64_t best = bestVoxel(score, candidate);
  if (best < 0) return fail(name, L"No suitable voxel is present", show);
  const int64_t plane = int64_t(g.w) * g.h;
  RECT3D seed = boxAround(int(best % g.w), int((best % plane) / g.w), int(best / plane), *spc, halfSize);
  twk::renal::clipBox(&seed, volume->dim);
  *box = seed;
  return true;
}

bool VA_InflateRectClipDim(const DRECT3D* seed, double mm, const SPC* spc, const DIM3D* dims, RECT3D* out) {
  if (!seed || !spc || !dims || !out) return false;
  // min and max order the corners, so a box given with swapped corners gives the same result.
  const double lo[3] = {std::min(seed->x0, seed->x1), std::min(seed->y0, seed->y1), std::min(seed->z0, seed->z1)};
  const double hi[3] = {std::max(seed->x0, seed->x1), std::max(seed->y0, seed->y1), std::max(seed->z0, seed->z1)};
  const double s[3] = {spc->x, spc->y, spc->z};
  const int n[3] = {dims->w, dims->h, dims->d};
  int a[3], b[3];
  for (int k = 0; k < 3; ++k) {
    // The centre voxel: the middle of the voxels the box covers.
    const int first = int(std::floor(lo[k])), last = std::max(first, int(std::ceil(hi[k])) - 1);
    const int centre = (first + last) / 2;
    // Example: 12 mm at 0.8 mm spacing gives r 15, so a centre of 14 spans 0 to 29 after clipping.
    // A zero spacing gives r 0.
    const int r = s[k] > 0 ? int(std::lround(mm / s[k])) : 0;
    a[k] = std::max(0, centre - r);
    b[k] = std::min(n[k] - 1, centre + r);
    // Only a centre more than r voxels outside the volume leaves the range empty.
    if (a[k] > b[k]) return false;
  }
  *out = RECT3D{a[0], a[1], a[2], b[0], b[1], b[2]};
  return true;
}

bool VA_WhichPatientSideIsRect(const DIM3D* dims, const SPC* spc, const double orientation[6], const DRECT3D* box,
                               CString* side) {
  if (!dims || !spc || !box || !side) return false;
  static const double standard[6] = {1, 0, 0, 0, 1, 0};
  // The standard orientation puts rows along patient x and columns along patient y.
  const double* o = orientation && VA_IsValidOrientation(orientation) ? orientation : standard;
  const double row[3] = {o[0], o[1], o[2]}, column[3] = {o[3], o[4], o[5]};
  // The slice normal is the cross product of the row and column directions, giving the third voxel
  // axis in patient space.
  const double normal[3] = {row[1] * column[2] - row[2] * column[1], row[2] * column[0] - row[0] * column[2],
                            row[0] * column[1] - row[1] * column[0]};
  // Offsets of the box's centre from the volume's centre in millimetres along the voxel axes.
  const double dx = ((box->x0 + box->x1) * 0.5 - dims->w * 0.5) * spc->x;
  const double dy = ((box->y0 + box->y1) * 0.5 - dims->h * 0.5) * spc->y;
  const double dz = ((box->z0 + box->z1) * 0.5 - dims->d * 0.5) * spc->z;
  // Only the patient-x component of the offset is needed. Example: width 512, spacing 0.7 and a
  // box from 300 to 340 give dx 44.8; with the standard orientation patientX is 44.8, so "Left".
  const double patientX = dx * row[0] + dy * column[0] + dz * normal[0];
  *side = patientX >= 0 ? L"Left" : L"Right";
  return true;
}

bool CVol::WhichPatientSideIsRect(const VA_VOLPROJ* /*proj: the box is in the volume's own voxels*/,
                                  const DRECT3D* box, CString* side) const {
  // A CVol without a frame has no dimensions to measure against.
  if (!frame) return false;
  return VA_WhichPatientSideIsRect(&frame->dim, &spc, orient, box, side);
}
