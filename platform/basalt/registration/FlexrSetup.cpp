// FLEXR's inputs: the checks, the initial map, the working grid and images, the keypoints, and
// the outputs made from a solved field (Flexr.h, steps 1 and 7).
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <new>

#include "PfHolder.h"
#include "TwkUi.h"
#include "geometry/Geometry.h"
#include "ops/VolumeOps.h"
#include "registration/FlexrCore.h"
#include "registration/Transform.h"
#include "registration/TransformFiles.h"
#include "roi/RoiDistance.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

namespace twk::flexr {

// A shallow copy with one time point whose data points into frame's time point t. Nothing is
// allocated, and the view is valid only while frame is.
FRAME timePointView(const FRAME* frame, int t) {
  FRAME view = *frame;
  view.dim.t = 1;
  view.data = twk::frameLine(frame, 0, 0, t);
  return view;
}

namespace {

// Stores the message and returns false, so checks can end with return fail(...).
bool fail(CString* error, const CString& text) {
  *error = text;
  return false;
}

bool isVolume(const FRAME* f) {
  return f && f->data && (f->type == FRM_INT || f->type == FRM_REAL) && twk::voxelElemOf(f) != twk::VoxelElem::Invalid;
}

// Rejects non-finite, zero and negative spacings; unlike the motion file's version, it takes a
// reference.
bool validSpacing(const SPC& s) {
  return std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.z) && s.x > 0 && s.y > 0 && s.z > 0;
}

// A voxel's value, NaN for voids.
inline double voxelOrNaN(const FRAME* f, int64_t x, int64_t y, int64_t z, int t) {
  const double v = twk::voxelValue(f, x, y, z, t);
  // Real voids are the undefined real value. A 32-bit integer voxel is void when it equals
  // VOID_INT_VALUE; other integer widths have no void.
  if (f->type == FRM_REAL) return twk::isUndefinedReal(v) ? std::nan("") : v;
  if (f->bpv == 32 && v == double(VOID_INT_VALUE)) return std::nan("");
  return v;
}

// Trilinear value at a voxel index position; NaN beyond half a voxel outside the grid or next
// to a void.
double sampleFrame(const FRAME* f, int t, double x, double y, double z) {
  const int dims[3] = {f->dim.w, f->dim.h, f->dim.d};
  double p[3] = {x, y, z};
  int i0[3], i1[3];
  double w[3];
  for (int a = 0; a < 3; ++a) {
    // Positions within half a voxel outside the grid are clamped to the edge. The negated test
    // also rejects NaN. Example with 10 voxels: -0.3 samples voxel 0 only, and 9.2 uses i0 = 8 and
    // i1 = 9 with weight 1.
    if (!(p[a] >= -0.5 && p[a] <= dims[a] - 0.5)) return std::nan("");
    const double c = std::clamp(p[a], 0.0, double(dims[a] - 1));
    i0[a] = std::min(int(c), std::max(0, dims[a] - 2));
    i1[a] = std::min(i0[a] + 1, dims[a] - 1);
    w[a] = std::clamp(c - i0[a], 0.0, 1.0);
  }
  double sum = 0;
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i) {
        const double wt = (i ? w[0] : 1 - w[0]) * (j ? w[1] : 1 - w[1]) * (k ? w[2] : 1 - w[2]);
        // A corner with zero weight is skipped, so a void voxel that does not contribute does not
        // make the result NaN.
        if (wt == 0) continue;
        const double v = voxelOrNaN(f, i ? i1[0] : i0[0], j ? i1[1] : i0[1], k ? i1[2] : i0[2], t);
        // NaN is the only value unequal to itself; any contributing void makes the whole sample
        // NaN.
        if (v != v) return v;
        sum += wt * v;
      }
  return sum;
}

// Whether time point t is empty, void everywhere or constant (one message each).
bool checkContent(const FRAME* f, int t, const wchar_t* what, CString* error) {
  if (!f || !f->data || f->dim.w < 1 || f->dim.h < 1 || f->dim.d < 1)
    return fail(error, CString(what) + L" volume is empty");
  if (!isVolume(f)) return fail(error, L"Integer or Real volume is required");
  if (t < 0 || t >= f->dim.t) return fail(error, L"Invalid time point");
  bool any = false, varies = false;
  double first = 0;
  // The scan stops at the first voxel that differs from the first defined one, so varied volumes
  // are rarely read in full.
  for (int z = 0; z < f->dim.d && !varies; ++z)
    for (int y = 0; y < f->dim.h && !varies; ++y)
      for (int x = 0; x < f->dim.w; ++x) {
        const double v = voxelOrNaN(f, x, y, z, t);
        if (v != v) continue;
        if (!any) {
          any = true;
          first = v;
        } else if (v != first) {
          varies = true;
          break;
        }
      }
  if (!any) return fail(error, CString(what) + L" volume is void");
  if (!varies) return fail(error, CString(what) + L" volume is constant");
  return true;
}

bool roiMatches(const FRAME* roi, const FRAME* volume) {
  // The time point count is not matched here; setUp checks targetRoiT against it separately.
  return roi->type == FRM_ROI && roi->data && roi->dim.w == volume->dim.w && roi->dim.h == volume->dim.h &&
         roi->dim.d == volume->dim.d && roi->dim.t >= 1;
}

// The initial map from the record's file, else the volumes' patient geometry (when the caller
// found one), else the grids' centres laid onto each other.
bool initialMap(const VA_FLEXRCOMMON& rec, const double* patientMap, Setup* st, CString* error) {
  // A name that fills all 512 characters without a terminator is refused.
  const size_t len = wcsnlen(rec.initialTransformFile, 512);
  if (len == 512) return fail(error, L"Invalid initial transform file name");
  // A patient map is 16 doubles, taken as they are, and used only when no file is named.
  if (len == 0 && patientMap) {
    std::copy(patientMap, patientMap + 16, st->matrix);
  } else if (len == 0) {
    // The matrix maps target voxel indices to source voxel indices.
    const SPC& ss = st->sourceSpc;
    const SPC& ts = st->targetSpc;
    const double cs[3] = {(st->sourceDims.w - 1) * 0.5 * ss.x, (st->sourceDims.h - 1) * 0.5 * ss.y,
                          (st->sourceDims.d - 1) * 0.5 * ss.z};
    const double ct[3] = {(st->targetDims.w - 1) * 0.5 * ts.x, (st->targetDims.h - 1) * 0.5 * ts.y,
                          (st->targetDims.d - 1) * 0.5 * ts.z};
    const double sss[3] = {ss.x, ss.y, ss.z}, tss[3] = {ts.x, ts.y, ts.z};
    std::fill(st->matrix, st->matrix + 16, 0.0);
    for (int a = 0; a < 3; ++a) {
      // Scale target voxels to source voxels, and shift centre onto centre. Example: a target of
      // 100 voxels at 1 mm and a source of 50 at 2 mm give scale 0.5 and shift (49 - 49.5) / 2 =
      // -0.25. The target centre 49.5 maps to 24.5, the source centre.
      st->matrix[a * 4 + a] = tss[a] / sss[a];
      st->matrix[a * 4 + 3] = (cs[a] - ct[a]) / sss[a];
    }
    st->matrix[15] = 1;
  } else {
    const CString path(rec.initialTransformFile);
    VA_VTFINFO info;
    // The holder frees the loaded coefficients on every return path.
    twk::PfHolder<double> k(VTF_Load(path, &info, false));
    if (!k) return fail(error, L"Initial transform cannot be read: " + path);
    const int count = VA_TransformCoefficientCount(info.type, info.type == VA_TRANSFORM_POLYNOMIAL ? info.degree : 1);
    bool finite = count > 0;
    // Every coefficient must be finite; a zero count fails too.
    for (int i = 0; i < count && finite; ++i) finite = std::isfinite(k[i]);
    if (!finite) return fail(error, L"Initial transform cannot be read: " + path);
    // A file of several time points: the first one's transform.
    if (info.type == VA_TRANSFORM_POLYNOMIAL && info.degree > 1) {
      st->polynomial = true;
      st->degree = info.degree;
      st->coefficients.assign(k.get(), k.get() + count);
      // The affine part starts the inverse's Newton iterations.
      const int terms = VA_PolyTermCount(info.degree);
      std::fill(st->matrix, st->matrix + 16, 0.0);
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) st->matrix[r * 4 + c] = k[r * terms + c];
      st->matrix[15] = 1;
    } else if (info.type == VA_TRANSFORM_POLYNOMIAL) {
      std::fill(st->matrix, st->matrix + 16, 0.0);
      // A degree-1 polynomial gives three rows of four coefficients; the bottom row is set to 0,
      // 0, 0, 1.
      for (int i = 0; i < 12; ++i) st->matrix[i] = k[i];
      st->matrix[15] = 1;
    } else {
      // Any other transform type is read as a full 4x4 matrix.
      std::copy(k.get(), k.get() + 16, st->matrix);
    }
  }
  // toTarget needs the inverse; for polynomials it is only the affine part's inverse, the start
  // for Newton's iterations.
  if (!PR_MatxInverse(st->matrix, st->inverse)) return fail(error, L"Initial transform is singular");
  return true;
}

void applyMatrix(const double m[16], const double p[3], double q[3]) {
  for (int r = 0; r < 3; ++r) q[r] = m[r * 4] * p[0] + m[r * 4 + 1] * p[1] + m[r * 4 + 2] * p[2] + m[r * 4 + 3];
}

// The grown target ROI as one byte per target voxel (empty without an ROI).
bool grownMask(const VA_FLEXRCOMMON& rec, const Inputs& in, std::vector<uint8_t>* mask, CString* error) {
  mask->clear();
  if (!in.targetRoi) return true;
  // A 4D ROI is cropped to its chosen time point, so the mask always has one time point.
  FramePtr grown(in.targetRoi->dim.t > 1 ? VA_VolCropTimepoint(in.targetRoi, in.targetRoiT)
                                         : VA_VolClone(in.targetRoi));
  if (!grown) return fail(error, L"Not enough memory");
  if (rec.inflateTargetRoi > 0) {
    const SPC& s = in.targetSpc;
    const bool mm = rec.inflateUnits == 1;
    const double g = rec.inflateTargetRoi;
    // inflateUnits 1 means the grow distance is in mm; otherwise it is in voxels and is turned
    // into mm per axis. Growing is 3D only when the ROI has more than one slice.
    if (!VA_RoiInflate(grown.get(), &s, grown->dim.d > 1, false, mm ? g : g * s.x, mm ? g : g * s.y,
                       mm ? g : g * s.z, false))
      return fail(error, L"The target ROI cannot be grown");
  }
  const FRAME* r = grown.get();
  mask->resize(size_t(int64_t(r->dim.w) * r->dim.h * r->dim.d));
  tbb::parallel_for(0, r->dim.d, [&](int z) {
    for (int y = 0; y < r->dim.h; ++y)
      for (int x = 0; x < r->dim.w; ++x)
        (*mask)[size_t((int64_t(z) * r->dim.h + y) * r->dim.w + x)] = twk::roiBit(r, x, y, z, 0) ? 1 : 0;
  });
  // An ROI without any set voxel, after growing, is an error rather than a mask that excludes
  // everything.
  if (std::find(mask->begin(), mask->end(), uint8_t(1)) == mask->end()) return fail(error, L"Target ROI is empty");
  return true;
}

}  // namespace

void Setup::toSource(const double t[3], double s[3]) const {
  if (polynomial) VA_TransformPoint(VA_TRANSFORM_POLYNOMIAL, degree, coefficients.data(), t, s);
  else applyMatrix(matrix, t, s);
}

void Setup::toTarget(const double s[3], double t[3]) const {
  // Exact for an affine map; for a polynomial it is the starting point of the iterations.
  applyMatrix(inverse, s, t);
  if (!polynomial) return;
  // Newton's iterations on the polynomial from the inverse of its affine part.
  for (int it = 0; it < 12; ++it) {
    double q[3], j[3][3];
    toSource(t, q);
    const double r[3] = {q[0] - s[0], q[1] - s[1], q[2] - s[2]};
    // Stops once the summed absolute residual, in source voxels, is below 1e-9; at most 12 steps
    // are made.
    if (std::abs(r[0]) + std::abs(r[1]) + std::abs(r[2]) < 1e-9) break;
    for (int c = 0; c < 3; ++c) {
      double a[3] = {t[0], t[1], t[2]}, b[3] = {t[0], t[1], t[2]}, qa[3], qb[3];
      // Central differences one voxel wide give column c of the polynomial's Jacobian.
      a[c] -= 0.5;
      b[c] += 0.5;
      toSource(a, qa);
      toSource(b, qb);
      for (int k = 0; k < 3; ++k) j[k][c] = qb[k] - qa[k];
    }
    const double det = j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) - j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) +
                       j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
    // A near-singular Jacobian ends the iterations with the current estimate.
    if (std::abs(det) < 1e-12) break;
    // Cramer's rule for j * delta = r.
    double delta[3];
    for (int c = 0; c < 3; ++c) {
      double m[3][3];
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) m[a][b] = b == c ? r[a] : j[a][b];
      delta[c] = (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                  m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0])) /
                 det;
    }
    // Newton step: t moves by the solution of J · delta = residual.
    for (int c = 0; c < 3; ++c) t[c] -= delta[c];
  }
}

void Setup::forward(const VectorField& field, int x, int y, int z, double s[3]) const {
  // The field works in target mm. The target voxel goes to mm, is displaced by the field, comes
  // back to target voxel indices and then passes through the initial map into source voxels.
  const double p[3] = {x * targetSpc.x, y * targetSpc.y, z * targetSpc.z};
  double u[3];
  field.sample(p[0], p[1], p[2], u);
  const double q[3] = {(p[0] + u[0]) / targetSpc.x, (p[1] + u[1]) / targetSpc.y, (p[2] + u[2]) / targetSpc.z};
  toSource(q, s);
}

void Setup::backward(const VectorField& inverseField, int x, int y, int z, double t[3]) const {
  const double si[3] = {double(x), double(y), double(z)};
  double q[3];
  // The reverse path: source voxel to target voxel through toTarget, then the inverse field in
  // target mm.
  toTarget(si, q);
  const double p[3] = {q[0] * targetSpc.x, q[1] * targetSpc.y, q[2] * targetSpc.z};
  double u[3];
  inverseField.sample(p[0], p[1], p[2], u);
  t[0] = (p[0] + u[0]) / targetSpc.x;
  t[1] = (p[1] + u[1]) / targetSpc.y;
  t[2] = (p[2] + u[2]) / targetSpc.z;
}

bool Setup::insideTargetMask(const double t[3]) const {
  // Rounds to the nearest voxel; anything off the target grid is outside.
  const int64_t x = std::llround(t[0]), y = std::llround(t[1]), z = std::llround(t[2]);
  if (x < 0 || y < 0 || z < 0 || x >= targetDims.w || y >= targetDims.h || z >= targetDims.d) return false;
  // Without an ROI, every voxel on the grid counts as inside.
  return targetMask.empty() || targetMask[size_t((z * targetDims.h + y) * targetDims.w + x)];
}

bool setUp(const VA_FLEXRCOMMON& rec, const Inputs& in, Setup* st, CString* error) {
  // The vectors below throw bad_alloc on large grids; the catch turns that into the memory
  // message.
  try {
    Settings& s = st->problem.settings;
    if (!settingsOf(rec, &s, error)) return false;
    if (rec.targetMasking < 0 || rec.targetMasking > 2) return fail(error, L"Unknown target masking");
    if (rec.interpolation < 0 || rec.interpolation > 4) return fail(error, L"Unknown interpolation");
    st->masking = rec.targetMasking;
    if (in.source && in.source->type == FRM_ROI) return fail(error, L"Integer or Real volume is required");
    if (in.target && in.target->type == FRM_ROI) return fail(error, L"Integer or Real volume is required");
    // Each time point must have data, a defined voxel and more than one value.
    if (!checkContent(in.source, in.sourceT, L"Source", error) || !checkContent(in.target, in.targetT, L"Target", error))
      return false;
    if (!validSpacing(in.sourceSpc) || !validSpacing(in.targetSpc)) return fail(error, L"Invalid voxel size");
    if (in.sourceRoi && !roiMatches(in.sourceRoi, in.source))
      return fail(error, L"Source ROI does not match the source volume");
    if (in.targetRoi && !roiMatches(in.targetRoi, in.target))
      return fail(error, L"Target ROI does not match the target volume");
    // The chosen ROI time point must exist in the ROI.
    if (in.targetRoi && (in.targetRoiT < 0 || in.targetRoiT >= in.targetRoi->dim.t))
      return fail(error, L"Target ROI does not match the target volume");
    st->sourceDims = DIM3D{in.source->dim.w, in.source->dim.h, in.source->dim.d, 1};
    st->targetDims = DIM3D{in.target->dim.w, in.target->dim.h, in.target->dim.d, 1};
    st->sourceSpc = in.sourceSpc;
    st->targetSpc = in.targetSpc;
    if (!initialMap(rec, in.patientMap, st, error)) return false;
    if (!grownMask(rec, in, &st->targetMask, error)) return false;

    // The working box: the grown ROI's bounding box (target voxels), else the whole target.
    const DIM3D& td = st->targetDims;
    int lo[3] = {0, 0, 0}, hi[3] = {td.w - 1, td.h - 1, td.d - 1};
    if (!st->targetMask.empty()) {
      // Starts inverted so that the first masked voxel sets both bounds.
      lo[0] = td.w, lo[1] = td.h, lo[2] = td.d;
      hi[0] = hi[1] = hi[2] = -1;
      for (int z = 0; z < td.d; ++z)
        for (int y = 0; y < td.h; ++y)
          for (int x = 0; x < td.w; ++x)
            if (st->targetMask[size_t((int64_t(z) * td.h + y) * td.w + x)]) {
              lo[0] = std::min(lo[0], x), hi[0] = std::max(hi[0], x);
              lo[1] = std::min(lo[1], y), hi[1] = std::max(hi[1], y);
              lo[2] = std::min(lo[2], z), hi[2] = std::max(hi[2], z);
            }
    }
    const double tspc[3] = {in.targetSpc.x, in.targetSpc.y, in.targetSpc.z};
    const bool flat = td.d == 1;
    // The default working resolution is the finest target spacing, ignoring z for a single-slice
    // target.
    const double r = rec.workingResolution > 0 ? rec.workingResolution
                                               : std::min({tspc[0], tspc[1], flat ? tspc[0] : tspc[2]});
    // Zero selects the default, while a negative value is refused even though the line above would
    // fall back.
    if (!(r > 0) || !std::isfinite(r) || rec.workingResolution < 0) return fail(error, L"Invalid working resolution");
    Grid g;
    g.spacing = r;
    int* dims[3] = {&g.w, &g.h, &g.d};
    for (int a = 0; a < 3; ++a) {
      const double a0 = lo[a] * tspc[a], a1 = hi[a] * tspc[a];
      if (a == 2 && flat) {
        g.d = 1;
        g.origin[2] = a0;
        continue;
      }
      // Example: a box from voxel 0 to 99 at 1 mm with r = 2 gives floor(49.5) + 1 = 50 points.
      // The 1e-9 keeps exact multiples from rounding down.
      const int n = int(std::floor((a1 - a0) / r + 1e-9)) + 1;
      // An axis of the volume needs at least four working voxels.
      if (n < 4 && (a < 2 || td.d > 1)) return fail(error, L"Working resolution is coarser than the volume");
      *dims[a] = n;
      // The grid is centred in the box. Example: 50 points span 98 mm of a 99 mm box, so the
      // origin moves by 0.5 mm.
      g.origin[a] = a0 + 0.5 * ((a1 - a0) - (n - 1) * r);
    }
    // Caps the working grid at 2^30 points.
    if (g.count() > (int64_t(1) << 30)) return fail(error, L"Working resolution is too fine for the volume");

    Problem& pr = st->problem;
    pr.target.grid = g;
    // Voxels with no defined sample stay undefined.
    pr.target.v.assign(size_t(g.count()), kUndefined);
    // Supersampling of a working voxel coarser than the volume's.
    auto samples = [&](double spacing) { return std::clamp(int(std::ceil(r / spacing - 0.01)), 1, 4); };
    const int kt[3] = {samples(tspc[0]), samples(tspc[1]), flat ? 1 : samples(tspc[2])};
    tbb::parallel_for(0, g.d, [&](int z) {
      for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) {
          const double p[3] = {g.px(x), g.py(y), g.pz(z)};
          double sum = 0;
          int n = 0;
          for (int c = 0; c < kt[2]; ++c)
            for (int b = 0; b < kt[1]; ++b)
              for (int a = 0; a < kt[0]; ++a) {
                // Sample offsets are spread evenly across the working voxel. Example: two samples
                // sit at -0.25r and +0.25r.
                const double o[3] = {((a + 0.5) / kt[0] - 0.5) * r, ((b + 0.5) / kt[1] - 0.5) * r,
                                     ((c + 0.5) / kt[2] - 0.5) * r};
                const double v = sampleFrame(in.target, in.targetT, (p[0] + o[0]) / tspc[0], (p[1] + o[1]) / tspc[1],
                                             flat ? 0.0 : (p[2] + o[2]) / tspc[2]);
                // Void and off-grid samples are dropped; the rest are averaged.
                if (v == v) sum += v, ++n;
              }
          float value = n ? float(sum / n) : kUndefined;
          const double t[3] = {p[0] / tspc[0], p[1] / tspc[1], flat ? 0.0 : p[2] / tspc[2]};
          // Masking 1 sets voxels outside the grown ROI to 0, and masking 2 sets them to
          // undefined.
          if (st->masking && !st->insideTargetMask(t)) value = st->masking == 1 ? 0.0f : kUndefined;
          pr.target.v[size_t(g.index(x, y, z))] = value;
        }
    });
    // The keypoint region on the working grid.
    pr.mask.clear();
    if (!st->targetMask.empty()) {
      pr.mask.resize(size_t(g.count()));
      tbb::parallel_for(0, g.d, [&](int z) {
        for (int y = 0; y < g.h; ++y)
          for (int x = 0; x < g.w; ++x) {
            const double t[3] = {g.px(x) / tspc[0], g.py(y) / tspc[1], flat ? 0.0 : g.pz(z) / tspc[2]};
            // The same inside test marks where keypoints may be placed.
            pr.mask[size_t(g.index(x, y, z))] = st->insideTargetMask(t) ? 1 : 0;
          }
      });
    }

    // The source's grid: the working box widened by the max displacement, within the source's
    // reach through the initial map.
    Grid sg = g;
    // The margin in working voxels is the max displacement rounded up, plus 4.
    const double margin = std::ceil(s.maxDisplacement / r) + 4;
    double reachLo[3] = {-1e300, -1e300, -1e300}, reachHi[3] = {1e300, 1e300, 1e300};
    // A polynomial map has no corner bound, so its reach stays unlimited.
    if (!st->polynomial) {
      const DIM3D& sd = st->sourceDims;
      for (int a = 0; a < 3; ++a) reachLo[a] = 1e300, reachHi[a] = -1e300;
      for (int c = 0; c < 8; ++c) {
        // Source voxel edges, half a voxel beyond the centres, are mapped to target mm; their
        // bounding box is the source's reach.
        const double corner[3] = {c & 1 ? sd.w - 0.5 : -0.5, c & 2 ? sd.h - 0.5 : -0.5, c & 4 ? sd.d - 0.5 : -0.5};
        double t[3];
        st->toTarget(corner, t);
        for (int a = 0; a < 3; ++a) {
          reachLo[a] = std::min(reachLo[a], t[a] * tspc[a]);
          reachHi[a] = std::max(reachHi[a], t[a] * tspc[a]);
        }
      }
    }
    // In working voxels, as reals: a max displacement or a reach of any size stays a number.
    for (int a = 0; a < (flat ? 2 : 3); ++a) {
      const int n = *dims[a];
      double first = -margin, last = n - 1 + margin;
      // Clipped to one working voxel beyond the reach on each side.
      first = std::max(first, std::floor((reachLo[a] - g.origin[a]) / r) - 1);
      last = std::min(last, std::ceil((reachHi[a] - g.origin[a]) / r) + 1);
      if (last < first) return fail(error, L"The volumes do not overlap");
      // Checked as reals before any conversion to int.
      if (last - first + 1 > double(1 << 30)) {
        CString why;
        why.Format(L"Max displacement %g mm reaches too far beyond the volume", s.maxDisplacement);
        return fail(error, why);
      }
      // In a flat case only x and y are widened; z keeps the target grid's single plane.
      sg.origin[a] = g.origin[a] + first * r;
      (a == 0 ? sg.w : a == 1 ? sg.h : sg.d) = int(last - first) + 1;
    }
    if (sg.count() > (int64_t(1) << 30)) return fail(error, L"Working resolution is too fine for the volume");
    pr.source.grid = sg;
    pr.source.v.assign(size_t(sg.count()), kUndefined);
    const double sspc[3] = {in.sourceSpc.x, in.sourceSpc.y, in.sourceSpc.z};
    const bool sourceFlat = in.source->dim.d == 1;
    // z supersampling follows the target's flatness, as in the target grid.
    const int ks[3] = {samples(sspc[0]), samples(sspc[1]), flat ? 1 : samples(sspc[2])};
    tbb::parallel_for(0, sg.d, [&](int z) {
      for (int y = 0; y < sg.h; ++y)
        for (int x = 0; x < sg.w; ++x) {
          const double p[3] = {sg.px(x), sg.py(y), sg.pz(z)};
          double sum = 0;
          int n = 0;
          bool outside = false;
          for (int c = 0; c < ks[2] && !outside; ++c)
            for (int b = 0; b < ks[1] && !outside; ++b)
              for (int a = 0; a < ks[0]; ++a) {
                const double q[3] = {(p[0] + ((a + 0.5) / ks[0] - 0.5) * r) / tspc[0],
                                     (p[1] + ((b + 0.5) / ks[1] - 0.5) * r) / tspc[1],
                                     flat ? p[2] / tspc[2] : (p[2] + ((c + 0.5) / ks[2] - 0.5) * r) / tspc[2]};
                double si[3];
                st->toSource(q, si);
                // A single-slice source is always read at slice 0.
                if (sourceFlat) si[2] = 0;
                if (in.sourceRoi) {
                  const int64_t ix = std::llround(si[0]), iy = std::llround(si[1]), iz = std::llround(si[2]);
                  // One sample outside the source ROI leaves the whole working voxel undefined;
                  // the outer loops stop through outside.
                  if (!twk::voxelInFrame(in.sourceRoi, ix, iy, iz, 0) || !twk::roiBit(in.sourceRoi, ix, iy, iz, 0)) {
                    outside = true;
                    break;
                  }
                }
                const double v = sampleFrame(in.source, in.sourceT, si[0], si[1], si[2]);
                if (v == v) sum += v, ++n;
              }
          // Only voxels with at least one defined sample inside the ROI get a value.
          if (!outside && n) pr.source.v[size_t(sg.index(x, y, z))] = float(sum / n);
        }
    });
    // Keypoints are chosen on the target image, within the keypoint mask when there is one.
    return findKeypoints(rec, pr.target, pr.mask, &pr.keypoints, error);
  } catch (const std::bad_alloc&) {
    return fail(error, L"Not enough memory");
  }
}

DPOINT3D* flowOf(const Setup& st, const VectorField& field, bool forwardMap) {
  // A forward flow lies on the target grid, and a backward one on the source grid.
  const DIM3D& d = forwardMap ? st.targetDims : st.sourceDims;
  // The caller owns the block and frees it with pf_free, as motionCorrect does.
  auto* out = static_cast<DPOINT3D*>(pf_malloc(int64_t(d.w) * d.h * d.d * int64_t(sizeof(DPOINT3D))));
  if (!out) return nullptr;
  tbb::parallel_for(0, d.d, [&](int z) {
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        double q[3];
        if (forwardMap) st.forward(field, x, y, z, q);
        else st.backward(field, x, y, z, q);
        // Displacement in voxel indices: the mapped position minus the voxel's own.
        out[(int64_t(z) * d.h + y) * d.w + x] = DPOINT3D{q[0] - x, q[1] - y, q[2] - z};
      }
  });
  return out;
}

FRAME* resliceBy(const Setup& st, const VA_FLEXRCOMMON& rec, const FRAME* moving, int movingT,
                 const VectorField& field, bool forwardMap, const wchar_t* name, bool show) {
  FRAME view = timePointView(moving, movingT);
  FramePtr real;
  const FRAME* input = &view;
  // The same condition as the motion output's type, so a moved time point fits its frame.
  if (rec.realVoxels && moving->type == FRM_INT) {
    real.reset(VA_VolConvertBits(&view, 64));
    if (!real) {
      if (show) twk::showNamedError(name, L"Not enough memory");
      return nullptr;
    }
    input = real.get();
  }
  const DIM3D in = input->dim;
  const DIM3D out = forwardMap ? st.targetDims : st.sourceDims;
  const bool replicate = rec.replicateOutboundVoxels != 0;
  VA_RESAMPLE_MAP map;
  map.point = [&](int, const double* target, double* source) {
    // The resampler asks for each output voxel; the position is rounded to that voxel before
    // mapping.
    const int x = int(std::lround(target[0])), y = int(std::lround(target[1])), z = int(std::lround(target[2]));
    double q[3];
    if (forwardMap) st.forward(field, x, y, z, q);
    else st.backward(field, x, y, z, q);
    // The same arithmetic as VA_ResliceByFlow on the flow field of flowOf, so that reslicing by
    // the returned flow field gives this frame bit for bit.
    for (int a = 0; a < 3; ++a) source[a] = target[a] + (q[a] - double(a == 0 ? x : a == 1 ? y : z));
    // A single-slice input is always read at z 0.
    if (in.d == 1) source[2] = 0;
    // Replicating clamps into the input grid, so edge voxels repeat instead of turning void.
    if (replicate) {
      source[0] = std::clamp(source[0], 0.0, double(in.w - 1));
      source[1] = std::clamp(source[1], 0.0, double(in.h - 1));
      source[2] = std::clamp(source[2], 0.0, double(in.d - 1));
    }
  };
  const SPC unit{1, 1, 1};
  // Unit spacings, because the map works in voxel indices throughout. Voxels mapped outside get
  // VOID_VALUE.
  FRAME* result = VA_VolResampleMapped(input, &unit, map, &out, &unit, rec.interpolation, false, 50, VOID_VALUE, show);
  // Without masking or without a target ROI, the resampled frame is returned as it is.
  if (!result || !st.masking || st.targetMask.empty()) return result;
  // Target masking: 0 or void outside the grown target ROI.
  const double value = st.masking == 1 ? 0.0 : VOID_VALUE;
  tbb::parallel_for(0, out.d, [&](int z) {
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x) {
        double t[3] = {double(x), double(y), double(z)};
        // A forward result is already on the target grid. A backward result's voxel is first
        // mapped to its target position for the mask test.
        if (!forwardMap) st.backward(field, x, y, z, t);
        if (!st.insideTargetMask(t)) twk::setVoxelValue(result, x, y, z, 0, value);
      }
  });
  return result;
}

}  // namespace twk::flexr
