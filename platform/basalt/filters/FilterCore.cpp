/*
 * Reads time points and slices of a frame as doubles with a per-voxel defined flag, writes time
 * points back, and builds the kernel supports that the filters run over. readTimePoint and
 * readSlice both turn undefined values into VOID_VALUE and clear their flags. ballOffsets and
 * foldedBallOffsets walk the same ball through visitBall, so both give offsets in z, y, x order,
 * weighted by kernelWeight. foldedBallOffsets also merges offsets that reach the same mirrored
 * neighbour.
 */
#include "filters/FilterCore.h"

#include <algorithm>
#include <cstdlib>

#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

namespace twk::filters {

bool isVoidVoxel(const FRAME* frame, double value) { return twk::isVoidVoxel(frame, value); }

// v and valid must each hold w*h entries; their sizes are not checked here.
bool readSlice(const FRAME* frame, int t, int z, double* v, uint8_t* valid) {
  if (!frame || !frame->data || t < 0 || t >= frame->dim.t || z < 0 || z >= frame->dim.d) return false;
  const RECT3D box{0, 0, z, frame->dim.w - 1, frame->dim.h - 1, z};
  if (!VA_VolGetBox(frame, t, &box, v, 64, 1.0, 0.0)) return false;
  const int64_t n = int64_t(frame->dim.w) * frame->dim.h;
  // Every flag starts defined. Only real frames and 32-bit integer frames are scanned, so the
  // voxels of other kinds all stay defined.
  std::fill(valid, valid + n, uint8_t(1));
  // The read gives every voxel without a value (the integer void too) as the void value, NaN or
  // an infinity.
  if (frame->type == FRM_REAL || (frame->type == FRM_INT && frame->bpv == 32)) {
    for (int64_t i = 0; i < n; ++i)
      if (twk::isUndefinedReal(v[i])) valid[i] = 0, v[i] = VOID_VALUE;
  }
  return true;
}

bool readTimePoint(const FRAME* frame, int t, Volume3* out) {
  if (!frame || !frame->data || t < 0 || t >= frame->dim.t) return false;
  out->w = frame->dim.w;
  out->h = frame->dim.h;
  out->d = frame->dim.d;
  const int64_t n = out->size();
  out->v.resize(size_t(n));
  out->valid.assign(size_t(n), 1);
  const RECT3D box{0, 0, 0, out->w - 1, out->h - 1, out->d - 1};
  if (!VA_VolGetBox(frame, t, &box, out->v.data(), 64, 1.0, 0.0)) return false;
  // The result becomes hasVoid, which lets callers skip the flags when nothing is void.
  bool anyVoid = false;
  if (frame->type == FRM_REAL || (frame->type == FRM_INT && frame->bpv == 32)) {
    for (int64_t i = 0; i < n; ++i)
      if (twk::isUndefinedReal(out->v[size_t(i)])) {
        out->valid[size_t(i)] = 0;
        out->v[size_t(i)] = VOID_VALUE;
        anyVoid = true;
      }
  }
  out->hasVoid = anyVoid;
  return true;
}

bool writeTimePoint(FRAME* frame, int t, const double* values) {
  const RECT3D box{0, 0, 0, frame->dim.w - 1, frame->dim.h - 1, frame->dim.d - 1};
  return VA_VolSetBox(frame, t, &box, values, 64);
}

double kernelWeight(int kernel, double rho, double radius) {
  // sigma is half the radius, and the floor keeps a zero radius from dividing by zero. For radius
  // 2, sigma is 1: the Gaussian at rho 1 weighs exp(-0.5) ≈ 0.61, and the radial kernel at rho 2
  // weighs 1 - 2/3 ≈ 0.33.
  const double sigma = std::max(radius, 1e-6) / 2.0;
  switch (kernel) {
    case 1: return std::exp(-rho * rho / (2 * sigma * sigma));
    case 2: return 1.0 - rho / (radius + 1.0);
    case 3: {
      // The half-voxel shift gives the centre (rho 0) a weight of 0.5·exp(-0.125/sigma²) rather
      // than 0.
      const double q = rho + 0.5;
      return q * std::exp(-q * q / (2 * sigma * sigma));
    }
    default: return 1.0;
  }
}

namespace {

// The ball's half-widths alone.
void ballReach(double radius, const SPC* spc, bool inPlane, int reach[3]) {
  const SPC s = spc ? *spc : SPC{};
  const double rmm = std::max(radius, 0.0) * std::min({s.x, s.y, s.z});
  // The 1e-9 keeps floor from losing a step when the quotient should be whole but rounds just
  // below. Example: radius 2 on spacing (0.5, 0.5, 1) gives rmm 1 and reaches 2, 2, 1.
  reach[0] = int(std::floor(rmm / s.x + 1e-9));
  reach[1] = int(std::floor(rmm / s.y + 1e-9));
  reach[2] = inPlane ? 0 : int(std::floor(rmm / s.z + 1e-9));
}

// Calls visit(dx, dy, dz, rho, weight) for each offset of the ball, in ballOffsets' order.
template <class Visit>
void visitBall(double radius, const SPC* spc, bool inPlane, int kernel, const Visit& visit) {
  const SPC s = spc ? *spc : SPC{};
  const double smallest = std::min({s.x, s.y, s.z});
  const double rmm = std::max(radius, 0.0) * smallest;
  int reach[3];
  ballReach(radius, spc, inPlane, reach);
  const int rx = reach[0], ry = reach[1], rz = reach[2];
  for (int dz = -rz; dz <= rz; ++dz)
    for (int dy = -ry; dy <= ry; ++dy)
      for (int dx = -rx; dx <= rx; ++dx) {
        const double mm = std::sqrt(dx * s.x * dx * s.x + dy * s.y * dy * s.y + dz * s.z * dz * s.z);
        // The tolerance grows with rmm, so offsets lying exactly on the rim stay inside the ball.
        if (mm > rmm + 1e-9 * std::max(1.0, rmm)) continue;
        const double rho = mm / smallest;
        visit(dx, dy, dz, rho, kernelWeight(kernel, rho, radius));
      }
}

}  // namespace

std::vector<Offset> ballOffsets(double radius, const SPC* spc, bool inPlane, int kernel) {
  std::vector<Offset> out;
  visitBall(radius, spc, inPlane, kernel, [&out](int dx, int dy, int dz, double rho, double weight) {
    out.push_back(Offset{dx, dy, dz, rho, weight});
  });
  return out;
}

std::vector<Offset> foldedBallOffsets(double radius, const SPC* spc, bool inPlane, int kernel, int w, int h, int d) {
  // Offsets are congruent only where the ball spans a whole period of an axis.
  int reach[3];
  ballReach(radius, spc, inPlane, reach);
  const int period[3] = {2 * std::max(w, 1), 2 * std::max(h, 1), 2 * std::max(d, 1)};
  bool fold[3];
  // An axis folds when the ball's width 2·reach+1 is larger than the mirror period 2n. With w 3
  // the period is 6, and reach 3 (width 7) folds, so offsets -3 and 3 share cell 3.
  for (int a = 0; a < 3; ++a) fold[a] = 2 * reach[a] + 1 > period[a];
  if (!fold[0] && !fold[1] && !fold[2]) return ballOffsets(radius, spc, inPlane, kernel);
  // An axis the ball spans is folded into [0, period); the others keep their offsets.
  int size[3], low[3];
  for (int a = 0; a < 3; ++a) {
    size[a] = fold[a] ? period[a] : 2 * reach[a] + 1;
    low[a] = fold[a] ? 0 : -reach[a];
  }
  // Folded axes take a non-negative modulo; the other axes shift by reach so their cells start at
  // 0.
  const auto cell = [&](int v, int a) { return fold[a] ? ((v % period[a]) + period[a]) % period[a] : v + reach[a]; };
  std::vector<double> weight(size_t(size[0]) * size[1] * size[2], 0.0);
  std::vector<double> rho(weight.size(), 0.0);
  std::vector<uint8_t> held(weight.size(), 0);
  visitBall(radius, spc, inPlane, kernel, [&](int dx, int dy, int dz, double r, double wgt) {
    const size_t c = (size_t(cell(dz, 2)) * size[1] + cell(dy, 1)) * size[0] + cell(dx, 0);
    // rho comes from the first offset visited in the cell, while the weights of all of its offsets
    // are summed.
    if (!held[c]) rho[c] = r;
    held[c] = 1;
    weight[c] += wgt;
  });
  std::vector<Offset> out;
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y)
      for (int x = 0; x < size[0]; ++x) {
        const size_t c = (size_t(z) * size[1] + y) * size[0] + x;
        // Along folded axes the offsets lie in [0, period), and mirror brings them back inside the
        // volume.
        if (held[c]) out.push_back(Offset{x + low[0], y + low[1], z + low[2], rho[c], weight[c]});
      }
  return out;
}

void separableHalfWidths(double radius, const SPC* spc, int half[3]) {
  const SPC s = spc ? *spc : SPC{};
  const double smallest = std::min({s.x, s.y, s.z});
  const double spacing[3] = {s.x, s.y, s.z};
  // These half-widths match ballReach's per-axis values, but z is never zeroed for in-plane work.
  for (int a = 0; a < 3; ++a) half[a] = int(std::floor(std::max(radius, 0.0) * smallest / spacing[a] + 1e-9));
}

}  // namespace twk::filters
