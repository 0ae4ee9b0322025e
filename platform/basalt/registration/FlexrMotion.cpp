// FLEXR over time points and slices: motion correction (VA_FLEXR_MC), segmentation by motion
// (VA_FLEXR_MCSEG) and the ROI morph between drawn slices (VA_FlexrRoiMorph).
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Clock.h"
#include "TwkUi.h"
#include "geometry/Dynamic4D.h"
#include "ops/VolumeOps.h"
#include "registration/FlexrCore.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using namespace twk::flexr;

namespace {

// Bytes that pf_msize reports for the FRAME header block plus its data block, or 0 for null. The
// reports subtract these from the allocation growth so that returned outputs are not counted as
// leaks.
int64_t countedBytes(const FRAME* f) {
  return f ? int64_t(pf_msize(const_cast<FRAME*>(f)) + pf_msize(f->data)) : 0;
}

// Size of a single pf block, used for the returned keypoint array.
int64_t countedBytes(const void* block) { return int64_t(pf_msize(const_cast<void*>(block))); }

// Bytes of one time point: the line stride times rows times slices. copyTimePoint moves exactly
// this many bytes in one block, starting at the time point's first line.
int64_t timePointBytes(const FRAME* f) { return f->lineBytes * f->dim.h * f->dim.d; }

// Copies time point from of src into time point to of dst (same grid, kind and width).
void copyTimePoint(const FRAME* src, int from, FRAME* dst, int to) {
  // The size comes from src only, so dst must have the same line stride, height and depth, or the
  // copy overruns or falls short.
  std::memcpy(twk::frameLine(dst, 0, 0, to), twk::frameLine(src, 0, 0, from), size_t(timePointBytes(src)));
}

// Mutual information (64 bins) of two time points over the voxels defined in both.
double pairMutualInfo(const FRAME* a, int ta, const FRAME* b, int tb) {
  // The voxel count of one time point; b is read at the same x, y, z, so it must share a's grid.
  const int64_t n = int64_t(a->dim.w) * a->dim.h * a->dim.d;
  // Subsampling keeps about two million pairs at most. Example: 512 x 512 x 300 = 78,643,200
  // voxels gives step 39, about 2,016,493 samples. Below two million voxels the step is 1.
  const int64_t step = std::max<int64_t>(1, n / 2000000);
  std::vector<double> sa, sb;
  for (int64_t i = 0; i < n; i += step) {
    // The flat index is split with x fastest, then y, then z.
    const int64_t x = i % a->dim.w, y = i / a->dim.w % a->dim.h, z = i / (int64_t(a->dim.w) * a->dim.h);
    const double va = twk::voxelValue(a, x, y, z, ta), vb = twk::voxelValue(b, x, y, z, tb);
    // A pair is dropped when either side is void, so sa and sb stay aligned index for index.
    if (twk::isVoidVoxel(a, va) || twk::isVoidVoxel(b, vb)) continue;
    sa.push_back(va);
    sb.push_back(vb);
  }
  // With no voxel defined in both time points the result is 0 rather than a call on empty arrays.
  return sa.empty() ? 0.0 : VA_SampleMutualInfo(3, sa.data(), sb.data(), int64_t(sa.size()), nullptr);
}

// The length (mm) of each voxel's displacement under the forward map, into time point t.
void writeDisplacement(const Setup& st, const VectorField& field, FRAME* out, int t) {
  // out must be a 64-bit real frame on the target grid; each row is written as targetDims.w
  // doubles starting at line (0, z).
  const DIM3D& d = st.targetDims;
  // Slices are independent, so each z is one parallel task writing only its own slice.
  tbb::parallel_for(0, d.d, [&](int z) {
    double* line = reinterpret_cast<double*>(twk::frameLine(out, 0, z, t));
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x) {
        double s[3];
        // forward gives the source voxel position of target voxel (x, y, z). The index difference
        // times the source spacing is the displacement in mm. Example: 2 voxels in x at 0.5 mm and
        // 0 elsewhere gives 1 mm.
        st.forward(field, x, y, z, s);
        line[int64_t(y) * d.w + x] = std::hypot((s[0] - x) * st.sourceSpc.x, (s[1] - y) * st.sourceSpc.y,
                                                (s[2] - z) * st.sourceSpc.z);
      }
  });
}

// Null, non-finite, zero and negative spacings are all rejected.
bool validSpacing(const SPC* s) {
  return s && std::isfinite(s->x) && std::isfinite(s->y) && std::isfinite(s->z) && s->x > 0 && s->y > 0 && s->z > 0;
}

// Accepts only integer or real frames with data and a known voxel element type; ROI frames fail
// here.
bool isVolume(const FRAME* f) {
  return f && f->data && (f->type == FRM_INT || f->type == FRM_REAL) && twk::voxelElemOf(f) != twk::VoxelElem::Invalid;
}

// The order in which time points are corrected: outwards from the reference, the later side
// first (Ensemble alternates sides so that the mean grows evenly); skipped ones left out.
std::vector<int> correctionOrder(int T, int ref, int skip, bool alternate) {
  std::vector<int> order;
  // Example with T = 5, ref = 2, skip = 0: alternating gives 3, 1, 4, 0, and the plain order gives
  // 3, 4, 1, 0. The reference itself is never listed, and time points below skip are left out on
  // both sides.
  if (alternate) {
    for (int k = 1; k < T; ++k) {
      if (ref + k < T && ref + k >= skip) order.push_back(ref + k);
      if (ref - k >= 0 && ref - k >= skip) order.push_back(ref - k);
    }
  } else {
    for (int t = ref + 1; t < T; ++t)
      if (t >= skip) order.push_back(t);
    // Stops at skip, so with ref = 2 and skip = 2 nothing below the reference is corrected. If ref
    // < skip, this loop adds nothing and the upward loop starts at skip.
    for (int t = ref - 1; t >= skip; --t) order.push_back(t);
  }
  return order;
}

// The checks VA_FLEXR_MC makes of its inputs before any work: empty when they pass, else the
// reason. The reference time point (0-based) goes to ref.
CString inputFault(const VA_FLEXRMC* record, const FRAME* frame, const SPC* spc, const FRAME* targetRoi,
                   int currentTimePoint, int* ref) {
  // Checks run in order, and the first failing one gives the message.
  if (!record) return L"Invalid parameters";
  if (!frame || !frame->data) return L"Volume is empty";
  if (!isVolume(frame)) return L"Integer or Real volume is required";
  if (frame->dim.t < 2) return L"4D volume is required";
  if (!validSpacing(spc)) return L"Invalid voxel size";
  const int T = frame->dim.t;
  // 0 is Serial, 1 Radial and 2 Ensemble, as pairOf reads them.
  if (record->algorithm4D < 0 || record->algorithm4D > 2) return L"Unknown 4D algorithm";
  *ref = record->referenceTimePoint > 0 ? record->referenceTimePoint - 1 : currentTimePoint;
  // A negative referenceTimePoint falls back to the current time point on the line above but is
  // still refused here.
  if (record->referenceTimePoint < 0 || *ref < 0 || *ref >= T) return L"Reference time point is out of range";
  // The target ROI is optional. When given, it must match the volume's width, height and depth and
  // have either 1 or T time points.
  if (targetRoi && (targetRoi->type != FRM_ROI || targetRoi->dim.w != frame->dim.w || targetRoi->dim.h != frame->dim.h ||
                    targetRoi->dim.d != frame->dim.d || (targetRoi->dim.t != 1 && targetRoi->dim.t != T)))
    return L"Target ROI does not match the target volume";
  return CString();
}

// The pair that registers time point t: the source is t, the target the reference (Radial), t's
// neighbour towards the reference (Serial) or the mean so far (Ensemble).
Inputs pairOf(const VA_FLEXRMC* record, const FRAME* frame, const SPC* spc, const FRAME* targetRoi, int ref, int t,
              const FRAME* mean) {
  // Source and target come from the same 4D frame (or its mean), so both spacings are the frame's.
  Inputs in;
  in.source = frame;
  in.sourceT = t;
  in.sourceSpc = *spc;
  in.targetSpc = *spc;
  // The Ensemble target is the single time point of the running mean frame.
  if (record->algorithm4D == 2) {
    in.target = mean;
    in.targetT = 0;
  } else {
    in.target = frame;
    // Serial pairs t with its neighbour one step towards the reference. Example: ref 2, t 5 gives
    // target 4, and t 0 gives target 1. The neighbour is read from the uncorrected frame;
    // motionCorrect chains the maps back to the reference.
    in.targetT = record->algorithm4D == 0 ? (t > ref ? t - 1 : t + 1) : ref;
  }
  in.targetRoi = targetRoi;
  // A 4D target ROI is read at the reference time point, and a 3D one at time point 0.
  in.targetRoiT = targetRoi && targetRoi->dim.t > 1 ? ref : 0;
  return in;
}

}  // namespace

FRAME* twk::flexr::motionCorrect(const VA_FLEXRMC* record, const FRAME* frame, const SPC* spc, const FRAME* targetRoi,
                                 int currentTimePoint, VA_FLEXREXECINFO* report, DPOINT3D** keypoints,
                                 int* keypointCount, FRAME** displacement, bool show,
                                 std::vector<std::vector<DPOINT3D>>* flows) {
  const wchar_t* name = L"VA_FLEXR_MC";
  // Start time and the allocation baseline feed the report's elapsed time and leak figure.
  const long started = twk::clockMs();
  const int64_t baseline = PR_GetTotalAllocSize();
  // Outputs are cleared before any check, so every failure return leaves them null.
  if (keypoints) *keypoints = nullptr;
  if (keypointCount) *keypointCount = 0;
  if (displacement) *displacement = nullptr;
  // Shows the reason only when show is set and the reason is non-empty, and always yields null so
  // callers can return it directly.
  auto fail = [&](const CString& why) -> FRAME* {
    if (show && !why.IsEmpty()) twk::showNamedError(name, why);
    return nullptr;
  };
  int ref = 0;
  const CString fault = inputFault(record, frame, spc, targetRoi, currentTimePoint, &ref);
  if (!fault.IsEmpty()) return fail(fault);
  const int T = frame->dim.t;
  // A negative skip count acts as 0.
  const int skip = std::max(0, record->skipStartingTimePoints);
  const bool serial = record->algorithm4D == 0, ensemble = record->algorithm4D == 2;

  // Only an integer input with realVoxels set becomes 64-bit real. resliceBy uses the same
  // condition, so each moved time point has out's type and width for copyTimePoint.
  const bool toReal = record->realVoxels && frame->type == FRM_INT;
  // out starts as the whole input, so the reference and skipped time points are returned with
  // their input values.
  FramePtr out(toReal ? VA_VolConvertBits(frame, 64) : VA_VolClone(frame));
  FramePtr disp(displacement ? PR_FrameCreate(FRM_REAL, 64, frame->dim, true) : nullptr);
  // One allocation failure ends the call; the FramePtr holders release whatever was made.
  if (!out || (displacement && !disp)) return fail(L"Not enough memory");
  // The running mean of the corrected time points (Ensemble), real voxels.
  FramePtr mean;
  if (ensemble) {
    // The mean starts as the reference alone, converted to real so that the running average does
    // not round.
    const FRAME view = timePointView(frame, ref);
    mean.reset(VA_VolConvertBits(&view, 64));
    if (!mean) return fail(L"Not enough memory");
  }
  const std::vector<int> order = correctionOrder(T, ref, skip, ensemble);
  // One slot per time point; uncorrected ones keep an empty vector.
  if (flows) flows->assign(size_t(T), {});
  twk::ProgressGuard guard(L"FLEXR motion correction", show);
  VectorField chainUp, chainDown;  // Serial: the maps of the last time point on either side
  DPOINT3D* points = nullptr;
  int pointCount = 0;
  double miSum = 0;
  int corrected = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const int t = order[i];
    // Progress is split evenly over 1 to 98. Example: with 4 pairs, the ranges start at 1, 25, 49
    // and 73, and the last ends at 98.
    const int from = int(1 + 97 * int64_t(i) / int64_t(order.size()));
    const int to = int(1 + 97 * int64_t(i + 1) / int64_t(order.size()));
    const Inputs in = pairOf(record, frame, spc, targetRoi, ref, t, mean.get());
    Setup st;
    CString error;
    // The comma expression frees the keypoint array already taken before fail returns null; every
    // later failure does the same.
    if (!setUp(*record, in, &st, &error)) return pf_free(&points), fail(error);
    Solution sol;
    if (!registerProblem(st.problem, &guard, from, to, false, &sol, &error)) return pf_free(&points), fail(error);
    // The pair's own field; for Radial and Ensemble it is used as it is.
    VectorField map = sol.field;
    if (serial) {
      // psi_t o phi_(t-1): the map so far on this side, then this pair's.
      VectorField& chain = t > ref ? chainUp : chainDown;
      // Each side keeps its own chain because Serial's order walks one side completely and then
      // the other. The first time point on a side has an empty chain and keeps its own field.
      if (!chain.empty() && !compose(sol.field, chain, &map)) return pf_free(&points), fail(L"Not enough memory");
      // The composed map becomes the base for the next time point on this side.
      chain = map;
    }
    // A Jacobian failure of any one time point fails the whole call.
    if (!checkedJacobian(st, map, true, nullptr, nullptr, &error)) return pf_free(&points), fail(error);
    // forwardMap true reslices the original time point t onto the target grid, which is the same
    // grid for every pair here.
    FramePtr moved(resliceBy(st, *record, frame, t, map, true, name, show));
    // No second message, because resliceBy reports its own failure when show is set.
    if (!moved) return pf_free(&points), nullptr;
    copyTimePoint(moved.get(), 0, out.get(), t);
    if (disp) writeDisplacement(st, map, disp.get(), t);
    if (flows) {
      DPOINT3D* f = flowOf(st, map, true);
      if (!f) return pf_free(&points), fail(L"Not enough memory");
      (*flows)[size_t(t)].assign(f, f + int64_t(frame->dim.w) * frame->dim.h * frame->dim.d);
      // flowOf's block belongs to the caller and is freed once copied.
      pf_free(&f);
    }
    // Keypoints are taken from the first pair that gets this far; later pairs do not replace them.
    if (!points && keypoints && keypointCount) points = keypointsOf(st, &pointCount);
    // Measured against the original reference time point for every algorithm, so Serial and
    // Ensemble figures are comparable with Radial ones.
    miSum += pairMutualInfo(frame, ref, out.get(), t);
    ++corrected;
    if (ensemble) {
      // mean <- (k mean + new) / (k + 1), k the time points in it so far.
      const double k = double(corrected);
      double* m = reinterpret_cast<double*>(mean->data);
      const int64_t n = int64_t(frame->dim.w) * frame->dim.h * frame->dim.d;
      const FRAME* o = out.get();
      tbb::parallel_for(int64_t(0), n, [&](int64_t v) {
        const int64_t x = v % o->dim.w, y = v / o->dim.w % o->dim.h, z = v / (int64_t(o->dim.w) * o->dim.h);
        const double value = twk::voxelValue(o, x, y, z, t);
        // Void voxels of the corrected time point leave the mean as it is.
        if (twk::isVoidVoxel(o, value)) return;
        // A voxel still undefined in the mean takes the first defined value instead of averaging
        // with the undefined marker.
        if (twk::isUndefinedReal(m[v])) m[v] = value;
        else m[v] = (k * m[v] + value) / (k + 1);
      });
    }
  }
  // The caller owns the keypoints only when both pointers were given; otherwise they are freed
  // here.
  if (keypoints && keypointCount) {
    *keypoints = points;
    *keypointCount = pointCount;
  } else {
    pf_free(&points);
  }
  if (displacement) *displacement = disp.release();
  // Freed before the allocation is measured, so the mean does not count as a leak.
  mean.reset();
  if (report) {
    report->elapsedSeconds = (twk::clockMs() - started) / 1000.0;
    int64_t returned = countedBytes(out.get()) + (displacement ? countedBytes(*displacement) : 0);
    if (keypoints && keypointCount && *keypoints) returned += countedBytes(*keypoints);
    // Growth since the start minus everything handed back to the caller.
    report->memoryLeak = PR_GetTotalAllocSize() - baseline - returned;
    // When no time point was corrected, for example when every one is skipped, this falls back to
    // the reference against itself in out.
    report->mutualInfo = corrected ? miSum / corrected : pairMutualInfo(frame, ref, out.get(), ref);
  }
  return out.release();
}

FRAME* VA_FLEXR_MC(const VA_FLEXRMC* record, const FRAME* frame, const SPC* spc, const FRAME* targetRoi,
                   int currentTimePoint, VA_FLEXREXECINFO* report, DPOINT3D** keypoints, int* keypointCount,
                   FRAME** displacement, bool show) {
  // The public entry point, with no per-voxel flows.
  return motionCorrect(record, frame, spc, targetRoi, currentTimePoint, report, keypoints, keypointCount, displacement,
                       show, nullptr);
}

bool VA_FLEXR_CheckMC(const VA_FLEXRMC* record, const FRAME* frame, const SPC* spc, const FRAME* targetRoi,
                      int currentTimePoint) {
  int ref = 0;
  // Runs the same input checks as VA_FLEXR_MC and then tries setUp on the first pair only, without
  // registering.
  CString why = inputFault(record, frame, spc, targetRoi, currentTimePoint, &ref);
  if (why.IsEmpty()) {
    const int skip = std::max(0, record->skipStartingTimePoints);
    const std::vector<int> order = correctionOrder(frame->dim.t, ref, skip, record->algorithm4D == 2);
    // Nothing to correct counts as a valid input.
    if (order.empty()) return true;
    // Ensemble's first target, the mean of the reference alone, is the reference itself.
    VA_FLEXRMC radial = *record;
    if (radial.algorithm4D == 2) radial.algorithm4D = 1;
    Setup st;
    // For Serial, the first pair's target is the reference too, because order.front() is a
    // neighbour of ref. The settings come from the unmodified record.
    if (setUp(*record, pairOf(&radial, frame, spc, targetRoi, ref, order.front(), nullptr), &st, &why)) return true;
  }
  // This check has no show flag, so a fault is always shown.
  twk::showNamedError(L"VA_FLEXR_MC", why);
  return false;
}

FRAME* VA_FLEXR_MCSEG(const VA_FLEXR3D* record, const FRAME* frame, const SPC* spc, const FRAME* roi,
                      int currentTimePoint, VA_FLEXREXECINFO* report, DPOINT3D** keypoints, int* keypointCount,
                      FRAME** registered, FRAME** jacobian, FRAME** displacement, bool show) {
  const wchar_t* name = L"VA_FLEXR_MCSEG";
  const long started = twk::clockMs();
  const int64_t baseline = PR_GetTotalAllocSize();
  if (keypoints) *keypoints = nullptr;
  if (keypointCount) *keypointCount = 0;
  if (registered) *registered = nullptr;
  if (jacobian) *jacobian = nullptr;
  if (displacement) *displacement = nullptr;
  auto fail = [&](const CString& why) -> FRAME* {
    if (show && !why.IsEmpty()) twk::showNamedError(name, why);
    return nullptr;
  };
  // Unlike VA_FLEXR_MC, this takes currentTimePoint as a 0-based index that must be in range, and
  // the ROI is required.
  if (!record) return fail(L"Invalid parameters");
  if (!frame || !frame->data) return fail(L"Volume is empty");
  if (!isVolume(frame)) return fail(L"Integer or Real volume is required");
  if (!validSpacing(spc)) return fail(L"Invalid voxel size");
  const int T = frame->dim.t;
  if (currentTimePoint < 0 || currentTimePoint >= T) return fail(L"Current time point is out of range");
  if (!roi || roi->type != FRM_ROI || !roi->data || roi->dim.w != frame->dim.w || roi->dim.h != frame->dim.h ||
      roi->dim.d != frame->dim.d || (roi->dim.t != 1 && roi->dim.t != T))
    return fail(L"ROI does not match the volume");
  // A 4D ROI is read at the current time point, and a 3D one at 0.
  const int roiT = roi->dim.t > 1 ? currentTimePoint : 0;
  const DIM3D dims{frame->dim.w, frame->dim.h, frame->dim.d, T};
  // The result ROI has one time point per volume time point; the drawn one is copied in unchanged
  // below.
  FramePtr out(PR_FrameCreate(FRM_ROI, 1, dims, true));
  FramePtr reg(registered ? PR_FrameCreate(FRM_REAL, 64, dims, true) : nullptr);
  FramePtr jac(jacobian ? PR_FrameCreate(FRM_REAL, 64, dims, true) : nullptr);
  FramePtr disp(displacement ? PR_FrameCreate(FRM_REAL, 64, dims, true) : nullptr);
  if (!out || (registered && !reg) || (jacobian && !jac) || (displacement && !disp)) return fail(L"Not enough memory");
  copyTimePoint(roi, roiT, out.get(), currentTimePoint);
  // The current time point: as it is, Jacobian 1, displacement 0.
  if (reg) {
    const FRAME view = timePointView(frame, currentTimePoint);
    FramePtr real(VA_VolConvertBits(&view, 64));
    if (!real) return fail(L"Not enough memory");
    copyTimePoint(real.get(), 0, reg.get(), currentTimePoint);
  }
  if (jac) {
    // The current time point is its own target, so its Jacobian row block is set to 1 everywhere.
    double* j = reinterpret_cast<double*>(twk::frameLine(jac.get(), 0, 0, currentTimePoint));
    std::fill(j, j + int64_t(dims.w) * dims.h * dims.d, 1.0);
  }
  // The ROI is carried nearest-neighbour, never masked, never void.
  VA_FLEXR3D roiRecord = *record;
  roiRecord.interpolation = 0;
  roiRecord.realVoxels = 0;
  roiRecord.replicateOutboundVoxels = 0;
  VA_FLEXR3D realRecord = *record;
  // The registered output is a 64-bit real frame, so its reslice always converts to real.
  realRecord.realVoxels = 1;
  twk::ProgressGuard guard(L"FLEXR segmentation by motion", show);
  DPOINT3D* points = nullptr;
  int pointCount = 0;
  double miSum = 0;
  int done = 0;
  // Every other time point is registered with itself as source and the current one as target.
  for (int t = 0; t < T; ++t) {
    if (t == currentTimePoint) continue;
    // Divides by T-1 only inside the loop. With T = 1 the single time point is the current one,
    // the body never runs, and no division by zero happens.
    const int from = int(1 + 97 * int64_t(done) / int64_t(T - 1));
    const int to = int(1 + 97 * int64_t(done + 1) / int64_t(T - 1));
    Inputs in;
    in.source = frame;
    in.sourceT = t;
    in.sourceSpc = *spc;
    in.target = frame;
    in.targetT = currentTimePoint;
    in.targetSpc = *spc;
    in.targetRoi = roi;
    in.targetRoiT = roiT;
    Setup st;
    CString error;
    if (!setUp(*record, in, &st, &error)) return pf_free(&points), fail(error);
    Solution sol;
    if (!registerProblem(st.problem, &guard, from, to, false, &sol, &error)) return pf_free(&points), fail(error);
    // The Jacobian of time point t is written straight into its block of jac, or not kept when no
    // frame was asked for.
    double* jt = jac ? reinterpret_cast<double*>(twk::frameLine(jac.get(), 0, 0, t)) : nullptr;
    if (!checkedJacobian(st, sol.field, true, nullptr, jt, &error)) return pf_free(&points), fail(error);
    VectorField inverse;
    // The ROI lies on the target (current) grid and must be carried to time point t's grid, so it
    // is resliced through the inverse field with forwardMap false.
    if (!inverseField(sol, &inverse)) return pf_free(&points), fail(L"Not enough memory");
    // Masking is turned off only for the ROI reslice and restored before the image reslice, which
    // keeps the record's masking.
    const int masking = st.masking;
    st.masking = 0;
    FramePtr carried(resliceBy(st, roiRecord, roi, roiT, inverse, false, name, show));
    st.masking = masking;
    if (!carried) return pf_free(&points), nullptr;
    copyTimePoint(carried.get(), 0, out.get(), t);
    // The image is resliced only when its frame or the mutual information is wanted.
    if (reg || report) {
      FramePtr moved(resliceBy(st, realRecord, frame, t, sol.field, true, name, show));
      if (!moved) return pf_free(&points), nullptr;
      if (reg) copyTimePoint(moved.get(), 0, reg.get(), t);
      // Compared with the current time point, which is the target of every pair.
      miSum += pairMutualInfo(frame, currentTimePoint, moved.get(), 0);
    }
    if (disp) writeDisplacement(st, sol.field, disp.get(), t);
    if (!points && keypoints && keypointCount) points = keypointsOf(st, &pointCount);
    // Counts registered pairs for progress and for the mean mutual information.
    ++done;
  }
  if (keypoints && keypointCount) {
    *keypoints = points;
    *keypointCount = pointCount;
  } else {
    pf_free(&points);
  }
  if (registered) *registered = reg.release();
  if (jacobian) *jacobian = jac.release();
  if (displacement) *displacement = disp.release();
  if (report) {
    report->elapsedSeconds = (twk::clockMs() - started) / 1000.0;
    int64_t returned = countedBytes(out.get());
    // The optional outputs have been released into the caller's pointers, so their sizes are
    // counted through those pointers.
    for (FRAME** f : {registered, jacobian, displacement})
      if (f) returned += countedBytes(*f);
    if (keypoints && keypointCount && *keypoints) returned += countedBytes(*keypoints);
    report->memoryLeak = PR_GetTotalAllocSize() - baseline - returned;
    // With no pair registered, the figure is 0.
    report->mutualInfo = done ? miSum / done : 0.0;
  }
  return out.release();
}

namespace {

// A slice of an ROI as one byte per voxel.
std::vector<uint8_t> sliceMask(const FRAME* roi, int z) {
  // Rows of roi->dim.w bytes, y-major, one byte set to 1 or 0 per voxel.
  std::vector<uint8_t> m(size_t(int64_t(roi->dim.w) * roi->dim.h));
  for (int y = 0; y < roi->dim.h; ++y)
    for (int x = 0; x < roi->dim.w; ++x) m[size_t(int64_t(y) * roi->dim.w + x)] = twk::roiBit(roi, x, y, z, 0);
  return m;
}

// Bilinear value of a w x h slice at a position clamped into it.
double bilinear(const std::vector<float>& v, int w, int h, double x, double y) {
  // Clamps first, so positions off the slice take the edge value.
  x = std::clamp(x, 0.0, double(w - 1));
  y = std::clamp(y, 0.0, double(h - 1));
  // x0 is capped at w-2 so that x1 = x0 + 1 stays inside. Example: w = 10 and x = 9 gives x0 = 8,
  // x1 = 9 and tx = 1. A width of 1 gives x0 = x1 = 0.
  const int x0 = std::min(int(x), std::max(0, w - 2)), y0 = std::min(int(y), std::max(0, h - 2));
  const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const double tx = x - x0, ty = y - y0;
  auto at = [&](int a, int b) { return double(v[size_t(int64_t(b) * w + a)]); };
  return (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) + (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
}

// The points of the morph grid along an axis of n voxels: 0.5 step, 1.5 step, ... below n.
double gridCount(int n, double step) { return std::isfinite(step) ? std::max(0.0, std::ceil((n - 0.5 * step) / step)) : 0.0; }

}  // namespace

FRAME* VA_FlexrRoiMorph(const VA_FLEXRMORPH* record, const FRAME* roi, const SPC* spc, FRAME** baseline, bool show) {
  const wchar_t* name = L"VA_FlexrRoiMorph";
  // Cleared first, so every failure leaves baseline null.
  if (baseline) *baseline = nullptr;
  auto fail = [&](const CString& why) -> FRAME* {
    if (show && !why.IsEmpty()) twk::showNamedError(name, why);
    return nullptr;
  };
  // The negated comparisons also reject NaN radius or grid values.
  if (!record || !(record->morphRadius > 0) || !(record->morphGrid > 0)) return fail(L"Invalid parameters");
  if (!roi || roi->type != FRM_ROI || !roi->data) return fail(L"ROI is required");
  if (roi->dim.t != 1) return fail(L"3D ROI is required");
  // The spacing is optional and is checked only when given.
  if (spc && !validSpacing(spc)) return fail(L"Invalid voxel size");
  const int w = roi->dim.w, h = roi->dim.h, d = roi->dim.d;
  std::vector<int> drawn;
  // A drawn slice is one with at least one ROI bit set.
  for (int z = 0; z < d; ++z) {
    const auto m = sliceMask(roi, z);
    if (std::find(m.begin(), m.end(), uint8_t(1)) != m.end()) drawn.push_back(z);
  }
  if (drawn.size() < 2) return fail(L"At least two drawn slices are required");
  // The keypoint grid of the plane, counted before anything is made: a grid finer than the voxels
  // places only more of the same points (every voxel on the outlines is a keypoint already), and a
  // spacing far below a voxel asked for gigabytes of them. More grid points on a slice than the
  // slice has voxels is refused.
  const double step = record->morphGrid;
  // Example: a 100 x 100 slice with step 0.5 gives 200 x 200 = 40,000 > 10,000 and is refused.
  // Step 1 gives exactly 10,000 and is accepted.
  const double gridPoints = gridCount(w, step) * gridCount(h, step);
  if (gridPoints > double(w) * h)
    return fail(FmtStr(L"Morph grid %g vox is finer than a voxel: %.0f keypoints on a slice of %d voxels", step, gridPoints, w * h));
  FramePtr out(PR_FrameCreate(FRM_ROI, 1, DIM3D{w, h, d, 1}, true));
  FramePtr base(baseline ? PR_FrameCreate(FRM_ROI, 1, DIM3D{w, h, d, 1}, true) : nullptr);
  if (!out || (baseline && !base)) return fail(L"Not enough memory");
  // Slices are copied as lineBytes times rows from line (0, z), the same layout in roi and the new
  // frames.
  const int64_t sliceBytes = roi->lineBytes * h;
  // Drawn slices pass through unchanged to both results; only slices between them are filled.
  for (int z : drawn) {
    std::memcpy(twk::frameLine(out.get(), 0, z, 0), twk::frameLine(roi, 0, z, 0), size_t(sliceBytes));
    if (base) std::memcpy(twk::frameLine(base.get(), 0, z, 0), twk::frameLine(roi, 0, z, 0), size_t(sliceBytes));
  }
  // The pair registration works in voxels of the plane.
  Settings s;
  s.measure = 1;
  s.radius = 3;
  s.maxDisplacement = record->morphRadius;
  s.regularization = 10;
  s.doublePrecision = true;
  s.sameModality = true;
  // The control spacing follows the morph grid but is never below 2 voxels.
  s.controlSpacing = std::max(record->morphGrid, 2.0);
  s.smoothness = 0;
  s.passes = 2;
  s.dropPercent = 10;
  s.membrane = 0.1;
  s.tolerance = 1e-6;
  s.symmetric = false;
  // Distances are clamped to ±band, at least 4 voxels. Example: radius 10 gives ±10.
  const double band = std::max(4.0, record->morphRadius);
  twk::ProgressGuard guard(L"FLEXR ROI morph", show);
  for (size_t k = 0; k + 1 < drawn.size(); ++k) {
    const int za = drawn[k], zb = drawn[k + 1];
    // Neighbouring drawn slices have no slice between them to fill.
    if (zb - za < 2) continue;
    const auto ma = sliceMask(roi, za), mb = sliceMask(roi, zb);
    std::vector<float> da, db;
    if (!signedDistance2D(ma.data(), w, h, &da) || !signedDistance2D(mb.data(), w, h, &db))
      return fail(L"Not enough memory");
    Problem pr;
    pr.settings = s;
    Grid g;
    g.w = w, g.h = h, g.d = 1;
    g.spacing = 1;
    pr.target.grid = pr.source.grid = g;
    // The lower drawn slice is the target and the upper one the source.
    pr.target.v.resize(da.size());
    pr.source.v.resize(db.size());
    for (size_t i = 0; i < da.size(); ++i) {
      pr.target.v[i] = float(std::clamp(double(da[i]), -band, band));
      pr.source.v[i] = float(std::clamp(double(db[i]), -band, band));
    }
    // Keypoints on the morph grid and on both outlines.
    for (double y = 0.5 * step; y < h; y += step)
      for (double x = 0.5 * step; x < w; x += step) pr.keypoints.push_back(Keypoint{{x, y, 0}});
    // Every voxel within one voxel of either outline also becomes a keypoint.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = size_t(int64_t(y) * w + x);
        if (std::abs(da[i]) <= 1.0f || std::abs(db[i]) <= 1.0f) pr.keypoints.push_back(Keypoint{{double(x), double(y), 0}});
      }
    // Progress is split evenly over the gaps between drawn slices.
    const int from = int(1 + 97 * int64_t(k) / int64_t(drawn.size() - 1));
    const int to = int(1 + 97 * int64_t(k + 1) / int64_t(drawn.size() - 1));
    Solution sol;
    CString error;
    if (!registerProblem(pr, &guard, from, to, false, &sol, &error)) return fail(error);
    for (int z = za + 1; z < zb; ++z) {
      // Fraction of the way from za to zb. Example: za = 10, zb = 14 and z = 11 give t = 0.25.
      const double t = double(z - za) / (zb - za);
      VectorField back, fwd;
      // Each in-between slice gets two partial maps of the solved field, one taken at t and one at
      // 1-t.
      if (!partialMap(sol, t, true, &back) || !partialMap(sol, 1 - t, false, &fwd)) return fail(L"Not enough memory");
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          double ub[3], uf[3];
          back.sample(x, y, 0, ub);
          fwd.sample(x, y, 0, uf);
          // Both warped distances are blended with weights 1-t and t. Example: at t = 0.25 the
          // lower slice contributes 0.75. Negative values are taken as inside.
          const double value = (1 - t) * bilinear(da, w, h, x + ub[0], y + ub[1]) + t * bilinear(db, w, h, x + uf[0], y + uf[1]);
          if (value < 0) twk::setRoiBit(out.get(), x, y, z, 0, true);
          if (base) {
            const size_t i = size_t(int64_t(y) * w + x);
            // The baseline blends the unwarped distances at the same voxel, without any
            // registration.
            if ((1 - t) * da[i] + t * db[i] < 0) twk::setRoiBit(base.get(), x, y, z, 0, true);
          }
        }
    }
  }
  // Ownership of both frames passes to the caller only here, after every gap is filled.
  if (baseline) *baseline = base.release();
  return out.release();
}
