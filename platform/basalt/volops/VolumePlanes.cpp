// The anatomical plane and the patient orientation of a view's plane, and mosaic images.

#include <tbb/parallel_for.h>

#include <cmath>
#include <cstdint>

#include "TwkUi.h"
#include "volume/Vol.h"
#include "render/ProjectionGeometry.h"
#include "volops/VolumeOperations.h"
#include "volume/BoxTransfer.h"
#include "volume/Frame.h"

namespace {

// Patient directions (unit vectors) of the projection's right, down and slice axes.
bool projectionAxes(const CVol* vol, const VA_VOLPROJ* proj, double axes[3][3]) {
  // The right (k 0), down (k 1) and slice (k 2) axes of the view come from the volume's x, y and
  // slice directions: each axis sums the volume directions weighted by the projection map's column
  // k and by the voxel spacing, then is scaled to unit length. With an identity map, axis k is
  // simply volume direction k.
  double normal[3];
  if (!vol || !vol->frame || !VA_VolSliceDirection(vol, normal)) return false;
  VA_VOLPROJ native;
  VA_InitVOLPROJ(&native);
  VA_PROJMAP m;
  // A null record stands for a freshly initialised one, which is the native plane.
  if (!VA_VolProjMap(vol->Dim(), vol->Spc(), proj ? proj : &native, &m)) return false;
  const double* o = vol->orient;
  // The two triples of orient and the slice normal serve as the volume's x, y and z directions, in
  // that order.
  const double* volumeAxes[3] = {o, o + 3, normal};
  const double sp[3] = {vol->spc.x, vol->spc.y, vol->spc.z};
  for (int k = 0; k < 3; ++k) {
    double length = 0;
    for (int c = 0; c < 3; ++c) {
      axes[k][c] = 0;
      // The spacing weights each volume direction, so unequal spacings tilt a mixed axis towards
      // the coarser one. Coefficients 1 and 1 with spacings 0.5 and 2 weigh the two directions 0.5
      // and 2.
      for (int j = 0; j < 3; ++j) axes[k][c] += m.matrix[j][k] * sp[j] * volumeAxes[j][c];
      length += axes[k][c] * axes[k][c];
    }
    length = std::sqrt(length);
    // A zero or NaN length fails here, because the comparison is false for both; the division
    // below then never sees zero.
    if (!(length > 0)) return false;
    for (int c = 0; c < 3; ++c) axes[k][c] /= length;
  }
  return true;
}

}  // namespace

int VA_VolGetMajorProjType(const CVol* vol, const VA_VOLPROJ* proj) {
  double axes[3][3];
  if (!projectionAxes(vol, proj, axes)) return -1;
  // Only the slice axis decides the plane. Ties go to axial first, then to sagittal over coronal.
  // A normal of (0.6, 0, 0.8) is axial, and (0.7, 0.7, 0.1) is sagittal.
  const double* n = axes[2];
  const double x = std::fabs(n[0]), y = std::fabs(n[1]), z = std::fabs(n[2]);
  if (z >= x && z >= y) return 1;  // head-foot: axial
  return x >= y ? 0 : 2;           // left-right: sagittal; front-back: coronal
}

bool VA_VolGetProjOrientation(const CVol* vol, const VA_VOLPROJ* proj, double orient[6]) {
  double axes[3][3];
  if (!orient || !projectionAxes(vol, proj, axes)) return false;
  for (int c = 0; c < 3; ++c) {
    // Row cosines are the screen's right axis and column cosines its down axis, both unit vectors.
    orient[c] = axes[0][c];
    orient[3 + c] = axes[1][c];
  }
  return true;
}

namespace {

// The anatomical end a patient direction points to and the one it comes from, by its strongest
// component (ties go to x, then y): +x left, +y posterior, +z superior.
void directionEnds(const double d[3], wchar_t* from, wchar_t* to) {
  // A screen axis along -x, such as (-0.9, 0.1, 0.3), takes k 0 and gives from L and to R, so it
  // reads "L>R".
  static const wchar_t positive[3] = {L'L', L'P', L'S'}, negative[3] = {L'R', L'A', L'I'};
  int k = 0;
  // The comparison is strict, so on equal magnitudes the earlier component is kept.
  for (int c = 1; c < 3; ++c)
    if (std::fabs(d[c]) > std::fabs(d[k])) k = c;
  *from = d[k] > 0 ? negative[k] : positive[k];
  *to = d[k] > 0 ? positive[k] : negative[k];
}

}  // namespace

bool VA_VolGetProjText(const CVol* vol, const VA_VOLPROJ* proj, CString* text) {
  // Indexed by the major projection type that VA_VolGetMajorProjType returns.
  static const wchar_t* const planes[3] = {L"SAG", L"AX", L"COR"};
  double axes[3][3];
  if (!text || !projectionAxes(vol, proj, axes)) return false;
  const int type = VA_VolGetMajorProjType(vol, proj);
  if (type < 0 || type > 2) return false;
  wchar_t leftEnd, rightEnd, topEnd, bottomEnd;
  // The right axis runs from the left edge to the right edge, so its "from" end is the one at the
  // left edge.
  directionEnds(axes[0], &leftEnd, &rightEnd);
  directionEnds(axes[1], &topEnd, &bottomEnd);
  text->Format(L"%s %c>%c %c>%c", planes[type], leftEnd, rightEnd, topEnd, bottomEnd);
  return true;
}

const wchar_t* VA_GetProjectionConventionName(int convention, int type) {
  // Indexed by projection type: sagittal, axial, coronal.
  static const wchar_t* const radiological[3] = {L"SAG A>P S>I", L"AX R>L A>P", L"COR R>L S>I"};
  static const wchar_t* const neurological[3] = {L"SAG A>P S>I", L"AX L>R A>P", L"COR L>R S>I"};
  // An out-of-range plane gives null before the convention is looked at.
  if (type < 0 || type > 2) return nullptr;
  if (convention == VA_PROJ_CONVENTION_RADIOLOGICAL) return radiological[type];
  if (convention == VA_PROJ_CONVENTION_NEUROLOGICAL) return neurological[type];
  return nullptr;
}

bool VA_RotateToSpecifiedOrient(const CVol* vol, int convention, int plane, DPOINT3D* angles, bool show) {
  auto fail = [&](const wchar_t* why) {
    if (show) twk::showNamedError(L"VA_RotateToSpecifiedOrient", why);
    return false;
  };
  if (!vol || !vol->frame || !angles) return fail(L"Volumetric Entity is required");
  if (plane < 0 || plane > 2) return fail(L"Unknown orientation");
  if (!vol->IsValidOrientation()) return fail(L"Valid orientation is required");
  // The name is null for VA_PROJ_CONVENTION_NONE or an unknown convention; the loop then matches
  // the major plane only.
  const wchar_t* name = VA_GetProjectionConventionName(convention, plane);
  VA_VOLPROJ candidate;
  VA_InitVOLPROJ(&candidate);
  // The current angles first, then the quarter-turn triples (i mod 4, (i div 4) mod 4, i div 16).
  for (int i = -1; i < 64; ++i) {
    if (i < 0) {
      candidate.rotation[0] = angles->x;
      candidate.rotation[1] = angles->y;
      candidate.rotation[2] = angles->z;
    } else {
      candidate.rotation[0] = (i % 4) * 90.0;
      candidate.rotation[1] = ((i / 4) % 4) * 90.0;
      candidate.rotation[2] = (i / 16) * 90.0;
    }
    bool match;
    if (name) {
      CString text;
      // The whole text must equal the conventional name, so plane, left-right and top-bottom ends
      // must all agree.
      match = VA_VolGetProjText(vol, &candidate, &text) && text == name;
    } else {
      match = VA_VolGetMajorProjType(vol, &candidate) == plane;
    }
    if (!match) continue;
    *angles = DPOINT3D{candidate.rotation[0], candidate.rotation[1], candidate.rotation[2]};
    return true;
  }
  // Reached only when neither the current angles nor any of the 64 triples match.
  return fail(L"No quarter turn shows the requested plane");
}

FRAME* VA_VolumeMosaicToVolumeUser(const FRAME* frame, int n, bool show) {
  auto fail = [&](const wchar_t* why) -> FRAME* {
    if (show) twk::showNamedError(L"VA_VolumeMosaicToVolumeUser", why);
    return nullptr;
  };
  if (!frame || !frame->data || twk::voxelElemOf(frame) == twk::VoxelElem::Invalid) return fail(L"Invalid volume");
  if (frame->dim.d != 1) return fail(L"A single slice mosaic is required");
  if (n < 1) return fail(L"Invalid number of images in the Mosaic");
  int grid = 1;
  while (int64_t(grid) * grid < n) ++grid;
  // For example, 256 x 256 with grid 4 gives 64 x 64 tiles.
  if (frame->dim.w % grid != 0 || frame->dim.h % grid != 0) return fail(L"Mosaic grid does not fit the image");
  const DIM3D dims{frame->dim.w / grid, frame->dim.h / grid, n, frame->dim.t};
  FramePtr out(PR_FrameCreate(frame->type, frame->bpv, dims, false));
  if (!out) return fail(L"Not enough memory");
  // Every tile of every time point is a slice of its own: copied in parallel.
  tbb::parallel_for(int64_t(0), int64_t(dims.t) * n, [&](int64_t i) {
    // i flattens time point and tile: t = i / n, k = i % n. With grid 4, tile 6 sits at column 2,
    // row 1, so x0 = 2w and y0 = h.
    const int t = int(i / n), k = int(i % n);
    const int x0 = (k % grid) * dims.w, y0 = (k / grid) * dims.h;
    twk::transferBox(twk::frameBoxLines(frame, x0, y0, 0, t, 1), twk::frameBoxLines(out.get(), 0, 0, k, t, 1), dims.w,
                     dims.h, 1, 1.0, 0.0);
  });
  // Ownership of the new frame passes to the caller.
  return out.release();
}
