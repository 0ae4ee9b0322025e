// FLEXR 3D: one volume registered onto another (VA_FLEXRturbo), and the output steps shared with
// the 4D forms.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "TwkUi.h"
#include "volume/Vol.h"
#include "registration/DicomTransform.h"
#include "registration/FlexrCore.h"
#include "volume/Frame.h"

namespace twk::flexr {

double orientationSign(const Setup& st) {
  const double* m = st.matrix;
  const double det = m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
                     m[2] * (m[4] * m[9] - m[5] * m[8]);
  return det < 0 ? -1.0 : 1.0;
}

bool checkedJacobian(const Setup& st, const VectorField& field, bool forwardMap, const DPOINT3D* flow, double* out,
                     CString* error) {
  const DIM3D& dims = forwardMap ? st.targetDims : st.sourceDims;
  const SPC& outSpc = forwardMap ? st.targetSpc : st.sourceSpc;
  const SPC& inSpc = forwardMap ? st.sourceSpc : st.targetSpc;
  std::function<void(int, int, int, double*)> map;
  if (flow) {
    map = [&](int x, int y, int z, double* q) {
      const DPOINT3D& f = flow[(int64_t(z) * dims.h + y) * dims.w + x];
      q[0] = x + f.x, q[1] = y + f.y, q[2] = z + f.z;
    };
  } else if (forwardMap) {
    map = [&](int x, int y, int z, double* q) { st.forward(field, x, y, z, q); };
  } else {
    map = [&](int x, int y, int z, double* q) { st.backward(field, x, y, z, q); };
  }
  double minimum = 0;
  if (!flowJacobian(map, dims, outSpc, inSpc, orientationSign(st), out, &minimum)) {
    *error = L"Not enough memory";
    return false;
  }
  if (!(minimum > 0)) {
    *error = L"The flow field folds (non-positive Jacobian determinant)";
    return false;
  }
  return true;
}

// Every time point of the moving frame resliced by the map, one after the other into one frame.
static FRAME* resliceAllTimePoints(const Setup& st, const VA_FLEXR3D& record, const FRAME* moving, const VectorField& map,
                                   bool forwardMap, const wchar_t* name, bool show) {
  FramePtr first(resliceBy(st, record, moving, 0, map, forwardMap, name, show));
  const int times = moving->dim.t;
  if (!first || times <= 1) return first.release();
  DIM3D dims = first->dim;
  dims.t = times;
  FramePtr all(PR_FrameCreate(first->type, first->bpv, dims, false));
  if (!all) {
    if (show) twk::showNamedError(name, L"Not enough memory");
    return nullptr;
  }
  const uint64_t bytes = PR_FrameMemSize(first.get());
  std::memcpy(twk::frameLine(all.get(), 0, 0, 0), first->data, bytes);
  for (int t = 1; t < times; ++t) {
    FramePtr one(resliceBy(st, record, moving, t, map, forwardMap, name, show));
    if (!one) return nullptr;
    std::memcpy(twk::frameLine(all.get(), 0, 0, t), one->data, bytes);
  }
  return all.release();
}

static bool patientStart(const CVol& source, const CVol& target, double matrix[16]) {
  if (!source.IsValidOrientation() || !target.IsValidOrientation() || !source.imgPos || !target.imgPos) return false;
  if (!VA_GetInitTransformWithDicomTags(&source, &target, false, matrix, false)) return false;
  // Grids of unrelated frames (an atlas in its own space) keep the centres' start: the target's
  // centre must fall within the source grid.
  const double c[3] = {(target.W() - 1) * 0.5, (target.H() - 1) * 0.5, (target.D() - 1) * 0.5};
  const int dims[3] = {source.W(), source.H(), source.D()};
  for (int r = 0; r < 3; ++r) {
    const double q = matrix[4 * r] * c[0] + matrix[4 * r + 1] * c[1] + matrix[4 * r + 2] * c[2] + matrix[4 * r + 3];
    if (!(q >= -0.5 && q <= dims[r] - 0.5)) return false;
  }
  return true;
}

DPOINT3D* keypointsOf(const Setup& st, int* count) {
  const auto& k = st.problem.keypoints;
  *count = 0;
  if (k.empty()) return nullptr;
  auto* out = static_cast<DPOINT3D*>(pf_malloc(int64_t(k.size() * sizeof(DPOINT3D))));
  if (!out) return nullptr;
  for (size_t i = 0; i < k.size(); ++i)
    out[i] = DPOINT3D{k[i].p[0] / st.targetSpc.x, k[i].p[1] / st.targetSpc.y, k[i].p[2] / st.targetSpc.z};
  *count = int(k.size());
  return out;
}

}  // namespace twk::flexr

using namespace twk::flexr;

namespace {

// Whether a deformable field moves anything (more than a millionth of a millimetre): a kept pass
// may have fitted no displacement at all.
bool movesAnything(const VectorField& field) {
  if (field.empty()) return false;
  const float* v = field.data;
  return std::any_of(v, v + 3 * field.grid.count(), [](float c) { return std::fabs(c) > 1e-6f; });
}

}  // namespace

void VA_FLEXR_BasicParms(VA_FLEXRCOMMON* record) {
  if (!record) return;
  VA_FLEXRCOMMON& r = *record;
  r = VA_FLEXRCOMMON{};
  r.featureDetector = 1;
  r.featureDensity = 5;
  r.featureThreshold = 1;
  r.edgeMinRadius = r.edgeMaxRadius = 3;
  r.edgeGrid = 20;
  r.roiSurfaceGrid = 20;
  r.signalDifferenceRadius = 3;
  r.microSegmentationRadius = 4;
  r.sscRadius = 2;
  r.sscPatch = 2;
  r.hiddenInt1 = 1;
  r.hiddenValue1 = 20;
  r.hiddenValue2 = 0.1;
  r.hiddenValue3 = 1e-6;
  r.hiddenInt2 = 1;
}

bool VA_FLEXRturbo(const VA_FLEXR3D* record, const CVol* source, const CVol* sourceRoi, const CVol* target,
                   const CVol* targetRoi, FRAME** registered, DPOINT3D** flowField, DPOINT3D** keypoints,
                   int* keypointCount, double** jacobian, bool show, bool verbose, bool* corrected) {
  const wchar_t* name = L"VA_FLEXRturbo";
  if (corrected) *corrected = false;
  if (registered) *registered = nullptr;
  if (flowField) *flowField = nullptr;
  if (keypoints) *keypoints = nullptr;
  if (keypointCount) *keypointCount = 0;
  if (jacobian) *jacobian = nullptr;
  auto fail = [&](const CString& why) {
    if (show && !why.IsEmpty()) twk::showNamedError(name, why);
    return false;
  };
  if (!record) return fail(L"Invalid parameters");
  if (!source || !source->frame) return fail(L"Source volume is empty");
  if (!target || !target->frame) return fail(L"Target volume is empty");
  // A series over time (a diffusion series over its b-values, a dynamic study) takes part by its
  // first time point, the reference volume; the registered output then carries every time point.
  if (source->D() == 1 || target->D() == 1) return fail(L"Single-slice volumes cannot be registered in 3D");
  if (sourceRoi && !sourceRoi->frame) return fail(L"Source ROI does not match the source volume");
  if (targetRoi && !targetRoi->frame) return fail(L"Target ROI does not match the target volume");
  Inputs in;
  in.source = source->frame;
  in.sourceSpc = *source->Spc();
  in.sourceRoi = sourceRoi ? sourceRoi->frame : nullptr;
  in.target = target->frame;
  in.targetSpc = *target->Spc();
  in.targetRoi = targetRoi ? targetRoi->frame : nullptr;
  // Without an initial transform two volumes of one patient frame start where their geometry
  // puts them, not with their grids' centres laid onto each other (which puts grids of other
  // extents as far off as their centres lie apart).
  double patientMap[16];
  if (patientStart(*source, *target, patientMap)) in.patientMap = patientMap;
  twk::ProgressGuard guard(L"FLEXR registration", show);
  Setup st;
  CString error;
  if (!setUp(*record, in, &st, &error)) return fail(error);
  Solution sol;
  if (!registerProblem(st.problem, &guard, 1, 85, verbose, &sol, &error)) return fail(error);
  const bool forwardMap = record->sourceToTarget != 0;
  VectorField map = sol.field;
  if (!forwardMap && !inverseField(sol, &map)) return fail(L"Not enough memory");
  if (!guard.Step(86, 100)) return false;
  // Every output is made before any is handed over.
  DPOINT3D* flow = nullptr;
  double* jac = nullptr;
  FRAME* frame = nullptr;
  DPOINT3D* points = nullptr;
  int pointCount = 0;
  auto release = [&] {
    pf_free(&flow);
    pf_free(&jac);
    PR_FrameDelete(&frame);
    pf_free(&points);
  };
  if (flowField) {
    flow = flowOf(st, map, forwardMap);
    if (!flow) return release(), fail(L"Not enough memory");
  }
  const DIM3D& out = forwardMap ? st.targetDims : st.sourceDims;
  if (jacobian) {
    jac = static_cast<double*>(pf_malloc(int64_t(out.w) * out.h * out.d * int64_t(sizeof(double))));
    if (!jac) return release(), fail(L"Not enough memory");
  }
  if (!checkedJacobian(st, map, forwardMap, flow, jac, &error)) return release(), fail(error);
  if (!guard.Step(92, 100)) return release(), false;
  if (registered) {
    frame = resliceAllTimePoints(st, *record, forwardMap ? source->frame : target->frame, map, forwardMap, name, show);
    if (!frame) return release(), false;
  }
  if (keypoints && keypointCount) {
    points = keypointsOf(st, &pointCount);
    if (!points) return release(), fail(L"Not enough memory");
  }
  if (registered) *registered = frame;
  if (flowField) *flowField = flow;
  if (jacobian) *jacobian = jac;
  if (keypoints && keypointCount) *keypoints = points, *keypointCount = pointCount;
  if (corrected) *corrected = movesAnything(sol.field);
  return true;
}
