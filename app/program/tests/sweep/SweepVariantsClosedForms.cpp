// The closed forms of the command sweep (SweepClosedForms.h): for each row whose output's every voxel
// is a function of the voxels of its input, that function written again from the row's definition
// (its rounding, its time points, its ROI, its voids), applied to the input as the state gives it.
// Each form names its input layer (as the row's operand selection picks it on the state) and the
// answers of the state it was written for (the values typed; the prompts' own defaults elsewhere).
#include "SweepClosedForms.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "DicomRec.h"
#include "DrawDoc.h"
#include "DrawShapes.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "GeometryDialogs.h"
#include "HighObj.h"
#include "KineticSetup.h"
#include "SweepFilesOut.h"
#include "SweepFixtures.h"
#include "VectRois.h"
#include "ViewFilt.h"
#include "Vol.h"
#include "VolProj.h"
#include "volume/VoxelAccess.h"

namespace twk::sweep {

namespace {

constexpr float kUndefined = std::numeric_limits<float>::quiet_NaN();

// The layer of the active set whose volume's name ends in the name; null where there is none.
CVol* layerNamed(CDrawSet* set, const std::string& name) {
  for (int i = 0; set && i < set->NumLayers(); ++i) {
    CVol* v = set->GetLayerVol(i);
    const std::string own = v ? v->name.toUtf8() : std::string();
    if (v && v->frame && own.size() >= name.size() && own.compare(own.size() - name.size(), name.size(), name) == 0) return v;
  }
  return nullptr;
}

// A voxel of the volume, NaN where it holds no defined value.
double valueAt(const CVol& v, int x, int y, int z, int t) {
  const double value = twk::voxelValue(v.frame, x, y, z, t);
  return !std::isfinite(value) || twk::isVoidVoxel(v.frame, value) ? std::nan("") : value;
}

// A truth on the grid (w, h, d, t; spacing) of the volume, every voxel the form's value at it.
GRID_TRUTH onGridOf(const CVol& v, int t, const std::function<double(int, int, int, int)>& form) {
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Values;
  truth.w = v.W();
  truth.h = v.H();
  truth.d = v.D();
  truth.t = t;
  truth.spacing[0] = v.spc.x;
  truth.spacing[1] = v.spc.y;
  truth.spacing[2] = v.spc.z;
  truth.voxels.resize(size_t(truth.w) * truth.h * truth.d * truth.t);
  size_t i = 0;
  for (int k = 0; k < truth.t; ++k)
    for (int z = 0; z < truth.d; ++z)
      for (int y = 0; y < truth.h; ++y)
        for (int x = 0; x < truth.w; ++x) {
          const double e = form(x, y, z, k);
          truth.voxels[i++] = std::isnan(e) ? kUndefined : float(e);
        }
  truth.input = &v;
  return truth;
}

// The smallest and largest defined voxel of every time point.
std::pair<double, double> rangeOf(const CVol& v) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (int t = 0; t < v.T(); ++t)
    for (int z = 0; z < v.D(); ++z)
      for (int y = 0; y < v.H(); ++y)
        for (int x = 0; x < v.W(); ++x) {
          const double e = valueAt(v, x, y, z, t);
          if (std::isnan(e)) continue;
          lo = std::min(lo, e);
          hi = std::max(hi, e);
        }
  return {lo, hi};
}

// An integer voxel of a value: halves up, within the voxels' range (0 below it), as integer layers
// store a real result.
double storedInteger(const CVol& v, double value) {
  const double top = v.frame->bpv >= 32 ? 4294967295.0 : std::ldexp(1.0, v.frame->bpv) - 1;
  if (!(value > 0)) return 0;
  return std::min(top, std::floor(value + 0.5));
}

bool insideRoi(const CVol* roi, int x, int y, int z, int t) {
  return !roi || twk::roiInsideFromDouble(twk::voxelValue(roi->frame, x, y, z, roi->T() > 1 ? t : 0));
}

// What a form reads: the state's active set and view.
struct FORM_INPUT {
  CDrawSet* set;
  CDrawView* view;
};

// The layers the rows take as their operands on the states they are held on (the active set's
// layer whose volume's name ends so).
struct OPERANDS {
  const char* scaled = "series.nii";
  const char* converted = "series.nii";
  const char* convertedRoi = "ROI_1";
  const char* replaced = "series.nii";
  const char* replacedRoi = "ROI_1";
  const char* voided = "series.nii";
  const char* madeVoid = "ct.nii";
  const char* integers = "series.nii";
  const char* roi = "ROI_1";
  const char* series = "series.nii";
};
const OPERANDS kOperand;

const CVol* operand(const FORM_INPUT& in, const char* name) { return layerNamed(in.set, name); }

// The series mirrored along the axis (0 x, 1 y, 2 z), its slices turned back where its positions run
// against the normal the mirror turned.
bool mirrored(const FORM_INPUT& in, int axis, GRID_TRUTH* truth) {
  const CVol* v = operand(in, kOperand.series);
  if (!v) return false;
  bool slicesBack = false;
  if (axis != 2 && v->D() >= 2 && v->imgPos) {
    const double* o = v->orient;
    const double n[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
    const DPOINT3D &a = v->imgPos[0], &b = v->imgPos[v->D() - 1];
    // The normal turns with the row or column direction: positions along the old one run against it.
    slicesBack = (b.x - a.x) * n[0] + (b.y - a.y) * n[1] + (b.z - a.z) * n[2] > 0;
  }
  *truth = onGridOf(*v, v->T(), [&](int x, int y, int z, int t) {
    if (axis == 0) x = v->W() - 1 - x;
    if (axis == 1) y = v->H() - 1 - y;
    if (axis == 2 || slicesBack) z = v->D() - 1 - z;
    return valueAt(*v, x, y, z, t);
  });
  truth->input = nullptr;
  return true;
}

// The series' time points listed (from 0), in order, as a new series.
bool timePoints(const FORM_INPUT& in, const std::vector<int>& times, GRID_TRUTH* truth) {
  const CVol* v = operand(in, kOperand.series);
  if (!v || times.empty()) return false;
  for (int t : times)
    if (t < 0 || t >= v->T()) return false;
  *truth = onGridOf(*v, int(times.size()), [&](int x, int y, int z, int k) { return valueAt(*v, x, y, z, times[size_t(k)]); });
  truth->input = nullptr;
  return true;
}

// A 3D map of the series' voxels over its time points.
bool overTime(const FORM_INPUT& in, GRID_TRUTH* truth, const std::function<double(const CVol&, int, int, int)>& reduce) {
  const CVol* v = operand(in, kOperand.series);
  if (!v || v->T() < 2) return false;
  *truth = onGridOf(*v, 1, [&](int x, int y, int z, int) { return reduce(*v, x, y, z); });
  truth->input = nullptr;
  return true;
}

// A voxel's mean of its defined values over the time points; NaN where none is defined.
double meanOverTime(const CVol& v, int x, int y, int z) {
  double sum = 0;
  int count = 0;
  for (int t = 0; t < v.T(); ++t)
    if (const double e = valueAt(v, x, y, z, t); !std::isnan(e)) {
      sum += e;
      ++count;
    }
  return count ? sum / count : std::nan("");
}

// The time points of the volume in groups of consecutive equal b-values (each group's time points
// in order); empty where the b-value does not vary.
std::vector<std::vector<int>> bValueGroups(const CVol& v) {
  std::vector<std::vector<int>> groups;
  bool varies = false;
  for (int t = 0; v.dyn && t < v.T(); ++t) {
    if (t == 0 || v.dyn[t].bValue != v.dyn[t - 1].bValue) groups.emplace_back();
    varies = varies || v.dyn[t].bValue != v.dyn[0].bValue;
    groups.back().push_back(t);
  }
  return varies ? groups : std::vector<std::vector<int>>{};
}

// Each group of the active DWI series' b-values reduced to one time point of a new real volume (the
// reduction of the group's defined values at a voxel; void where none is defined).
bool aggregated(const FORM_INPUT& in, GRID_TRUTH* truth, const std::function<double(std::vector<double>)>& reduce) {
  CDrawVol* layer = in.set->GetActiveLayer();
  const CVol* v = layer ? layer->GetVol() : nullptr;
  if (!v || !v->frame || v->IsROI()) return false;
  const std::vector<std::vector<int>> groups = bValueGroups(*v);
  if (groups.empty()) return false;
  *truth = onGridOf(*v, int(groups.size()), [&](int x, int y, int z, int k) {
    std::vector<double> values;
    for (int t : groups[size_t(k)])
      if (const double e = valueAt(*v, x, y, z, t); !std::isnan(e)) values.push_back(e);
    return values.empty() ? std::nan("") : reduce(std::move(values));
  });
  truth->input = nullptr;
  return true;
}

double meanOf(const std::vector<double>& values) {
  double sum = 0;
  for (double e : values) sum += e;
  return sum / double(values.size());
}

// The root mean square of the values' deviations from their mean.
double residualOf(const std::vector<double>& values) {
  const double mean = meanOf(values);
  double sum = 0;
  for (double e : values) sum += (e - mean) * (e - mean);
  return std::sqrt(sum / double(values.size()));
}

// The line of the logarithms of a voxel's echoes over their echo times, fitted by least squares:
// its intercept's exponential (S0) or, with t2, its slope's negative inverse; 0 where no two echoes
// above 0 differ in echo time or the line does not fall.
bool echoFit(const FORM_INPUT& in, GRID_TRUTH* truth, bool t2) {
  const CVol* v = nullptr;  // the set's first series
  for (int i = 0; i < in.set->NumLayers() && !v; ++i)
    if (const CVol* l = in.set->GetLayerVol(i); l && l->frame && !l->IsROI() && l->T() >= 2 && l->dyn) v = l;
  if (!v) return false;
  *truth = onGridOf(*v, 1, [&](int x, int y, int z, int) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int t = 0; t < v->T(); ++t) {
      const double e = valueAt(*v, x, y, z, t), te = v->dyn[t].echoTime;
      if (!(e > 0)) continue;
      n += 1;
      sx += te;
      sy += std::log(e);
      sxx += te * te;
      sxy += te * std::log(e);
    }
    const double det = n * sxx - sx * sx;
    const double slope = det > 0 ? (n * sxy - sx * sy) / det : 0.0;
    if (!(slope < 0)) return 0.0;
    return t2 ? -1.0 / slope : std::exp((sy - slope * sx) / n);
  });
  truth->input = nullptr;
  return true;
}

// The volume's voxels in the box (inclusive bounds, every time point of t0 .. t1) as a truth of the
// box's size.
void cutOut(const CVol& v, const int lo[3], const int hi[3], int t0, int t1, GRID_TRUTH* truth) {
  *truth = onGridOf(v, t1 - t0 + 1, [](int, int, int, int) { return 0.0; });
  truth->w = hi[0] - lo[0] + 1;
  truth->h = hi[1] - lo[1] + 1;
  truth->d = hi[2] - lo[2] + 1;
  truth->voxels.clear();
  for (int t = t0; t <= t1; ++t)
    for (int z = lo[2]; z <= hi[2]; ++z)
      for (int y = lo[1]; y <= hi[1]; ++y)
        for (int x = lo[0]; x <= hi[0]; ++x) truth->voxels.push_back(float(valueAt(v, x, y, z, t)));
  truth->input = nullptr;
}

// The layer (the active one, or the base) of the selected vector ROI's set cut to its box and time
// range: each bound floored, an upper bound less than 1e-5 above its floor lowered by one voxel (not
// below the lower), clipped to the grid.
bool croppedToVectorRoi(const FORM_INPUT& in, GRID_TRUTH* truth, bool base) {
  CDrawDoc* doc = in.view ? in.view->GetDocument() : nullptr;
  if (!doc || doc->selection.size() != 1 || !doc->selection.front() || doc->selection.front()->Kind() != DRAWOBJ_SET) return false;
  const auto* seed = static_cast<CDrawSet*>(doc->selection.front());
  const HIGHOBJ* box = seed->IsVectorRoi() ? seed->vroi : nullptr;
  CDrawSet* owner = box ? box->owner : nullptr;
  if (!owner) return false;
  const CVol* v = nullptr;
  if (base) {
    v = owner->GetBaseVol();
  } else if (CDrawVol* layer = owner->GetActiveLayer()) {
    v = layer->GetVol();
  }
  if (!v || !v->frame) return false;
  const double from[3] = {box->x0, box->y0, box->z0}, to[3] = {box->x1, box->y1, box->z1};
  const int size[3] = {v->W(), v->H(), v->D()};
  int lo[3], hi[3];
  for (int k = 0; k < 3; ++k) {
    lo[k] = int(std::floor(from[k]));
    hi[k] = int(std::floor(to[k]));
    if (to[k] - std::floor(to[k]) < 1e-5) hi[k] = std::max(hi[k] - 1, lo[k]);
    lo[k] = std::max(lo[k], 0);
    hi[k] = std::min(hi[k], size[k] - 1);
    if (lo[k] > hi[k]) return false;
  }
  const int t0 = v->T() > 1 ? std::clamp(box->t0, 0, v->T() - 1) : 0, t1 = v->T() > 1 ? std::clamp(box->t1, 0, v->T() - 1) : 0;
  if (t0 > t1) return false;
  cutOut(*v, lo, hi, t0, t1, truth);
  return true;
}


// The geometry rows' forms: the volume's voxels along its axes permuted and reversed, each keeping
// its place in the patient, and the header edits' fields.

// The unit direction in the patient of the volume's axis k: 0 its rows, 1 its columns, 2 its slices'
// order (from the first slice's position to the last's; the row x column normal for one slice).
std::array<double, 3> axisDirection(const CVol& v, int k) {
  const double* o = v.orient;
  std::array<double, 3> u{};
  if (k < 2) {
    u = {o[3 * k], o[3 * k + 1], o[3 * k + 2]};
  } else if (v.D() >= 2 && v.imgPos) {
    const DPOINT3D &a = v.imgPos[0], &b = v.imgPos[v.D() - 1];
    u = {b.x - a.x, b.y - a.y, b.z - a.z};
  } else {
    u = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
  }
  const double n = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  for (double& e : u) e = n > 0 ? e / n : 0;
  return u;
}

// Output axis a runs along the input's axis from[a], backwards where back[a].
struct PERMUTATION {
  int from[3] = {0, 1, 2};
  bool back[3] = {false, false, false};
};

// The input voxel of the output voxel (i, j, k).
std::array<int, 3> sourceOf(const CVol& v, const PERMUTATION& p, int i, int j, int k) {
  const int size[3] = {v.W(), v.H(), v.D()}, at[3] = {i, j, k};
  std::array<int, 3> src{};
  for (int a = 0; a < 3; ++a) src[size_t(p.from[a])] = p.back[a] ? size[p.from[a]] - 1 - at[a] : at[a];
  return src;
}

// The permuted volume's voxels, every time point, on its grid (the input's sizes and spacings along
// the axes permuted).
void permutedVoxels(const CVol& v, const PERMUTATION& p, GRID_TRUTH* truth) {
  const int size[3] = {v.W(), v.H(), v.D()};
  const double spacing[3] = {v.spc.x, v.spc.y, v.spc.z};
  *truth = onGridOf(v, v.T(), [](int, int, int, int) { return 0.0; });
  truth->w = size[p.from[0]];
  truth->h = size[p.from[1]];
  truth->d = size[p.from[2]];
  for (int a = 0; a < 3; ++a) truth->spacing[a] = spacing[p.from[a]];
  truth->voxels.clear();
  for (int t = 0; t < v.T(); ++t)
    for (int k = 0; k < truth->d; ++k)
      for (int j = 0; j < truth->h; ++j)
        for (int i = 0; i < truth->w; ++i) {
          const std::array<int, 3> s = sourceOf(v, p, i, j, k);
          const double e = valueAt(v, s[0], s[1], s[2], t);
          truth->voxels.push_back(std::isnan(e) ? kUndefined : float(e));
        }
  truth->input = nullptr;
}

// A header truth of the places in the patient of the voxels of the grid of (w, h, d, t; spacing):
// the places given, x, y and z of each voxel, x fastest.
void placesTruth(int w, int h, int d, int t, const double spacing[3], std::vector<double> places, GRID_TRUTH* truth) {
  *truth = GRID_TRUTH{};
  truth->kind = GRID_TRUTH::KIND::Header;
  truth->w = w;
  truth->h = h;
  truth->d = d;
  truth->t = t;
  for (int a = 0; a < 3; ++a) truth->spacing[a] = spacing[a];
  truth->fields = std::move(places);
  truth->read = PatientPlaces;
}

// The permuted volume's voxels each at its input voxel's place in the patient.
bool permutedPlaces(const CVol& v, const PERMUTATION& p, GRID_TRUTH* truth) {
  const std::vector<double> from = PatientPlaces(v);
  if (from.empty()) return false;
  const int size[3] = {v.W(), v.H(), v.D()};
  const double spacing[3] = {v.spc.x, v.spc.y, v.spc.z};
  const int w = size[p.from[0]], h = size[p.from[1]], d = size[p.from[2]];
  std::vector<double> places;
  places.reserve(size_t(w) * h * d * 3);
  for (int k = 0; k < d; ++k)
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        const std::array<int, 3> s = sourceOf(v, p, i, j, k);
        const size_t at = ((size_t(s[2]) * v.H() + s[1]) * v.W() + s[0]) * 3;
        places.insert(places.end(), from.begin() + std::ptrdiff_t(at), from.begin() + std::ptrdiff_t(at + 3));
      }
  const double along[3] = {spacing[p.from[0]], spacing[p.from[1]], spacing[p.from[2]]};
  placesTruth(w, h, d, v.T(), along, std::move(places), truth);
  return true;
}

// The permutation that lays the volume's axes along the patient directions given: its rows along
// row, its columns along col and its slices along row x col, or against it where the volume's own
// slices run against its own normal (a turn of the grid keeps its handedness). False where an axis
// of the volume lies along none of them.
bool towards(const CVol& v, const std::array<double, 3>& row, const std::array<double, 3>& col, PERMUTATION* p) {
  const std::array<double, 3> r = axisDirection(v, 0), down = axisDirection(v, 1), across = axisDirection(v, 2);
  const double own = (r[1] * down[2] - r[2] * down[1]) * across[0] + (r[2] * down[0] - r[0] * down[2]) * across[1] +
                     (r[0] * down[1] - r[1] * down[0]) * across[2];
  const double sign = own < 0 ? -1 : 1;
  const std::array<double, 3> normal{sign * (row[1] * col[2] - row[2] * col[1]), sign * (row[2] * col[0] - row[0] * col[2]),
                                     sign * (row[0] * col[1] - row[1] * col[0])};
  const std::array<double, 3> want[3] = {row, col, normal};
  bool taken[3] = {false, false, false};
  for (int a = 0; a < 3; ++a) {
    bool found = false;
    for (int k = 0; k < 3 && !found; ++k) {
      const std::array<double, 3> u = axisDirection(v, k);
      const double c = u[0] * want[a][0] + u[1] * want[a][1] + u[2] * want[a][2];
      if (taken[k] || std::fabs(std::fabs(c) - 1) > 1e-6) continue;
      p->from[a] = k;
      p->back[a] = c < 0;
      taken[k] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

// The planes the rows turn a volume to, as its rows' and columns' patient directions (x towards the
// patient's left, y towards the back, z towards the head): axial rows to the left and columns to
// the back, slices towards the head; coronal rows to the left and columns to the feet, slices
// towards the back; sagittal rows to the back and columns to the feet, slices towards the right.
constexpr std::array<double, 3> kLeft{1, 0, 0}, kBack{0, 1, 0}, kFeet{0, 0, -1};

// A quarter turn of the base volume about its slice axis (the record of axis 3, 90 degrees): the
// output's rows run along the input's columns and its columns back along the input's rows (output
// voxel (x, y) the input's (w - 1 - y, x)).
const PERMUTATION kQuarterTurnAboutZ{{1, 0, 2}, {false, true, false}};


// The volume trilinear at the voxel coordinates (x, y, z) of time point t: NaN where every voxel it
// weighs is undefined, infinite (any value will do) where it lies beyond the grid's outermost voxel
// centres or weighs an undefined voxel beside defined ones.
double trilinear(const CVol& v, double x, double y, double z, int t) {
  const double at[3] = {x, y, z};
  const int size[3] = {v.W(), v.H(), v.D()};
  int lo[3];
  double f[3];
  for (int a = 0; a < 3; ++a) {
    if (at[a] < -1e-9 || at[a] > size[a] - 1 + 1e-9) return std::numeric_limits<double>::infinity();
    lo[a] = std::clamp(int(std::floor(at[a] + 1e-9)), 0, size[a] - 1);
    f[a] = std::clamp(at[a] - lo[a], 0.0, 1.0);
    if (f[a] < 1e-9) f[a] = 0;
  }
  double sum = 0;
  int defined = 0, weighed = 0;
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i) {
        const double w = (i ? f[0] : 1 - f[0]) * (j ? f[1] : 1 - f[1]) * (k ? f[2] : 1 - f[2]);
        if (w == 0) continue;
        ++weighed;
        const double e = valueAt(v, std::min(lo[0] + i, size[0] - 1), std::min(lo[1] + j, size[1] - 1), std::min(lo[2] + k, size[2] - 1), t);
        if (std::isnan(e)) continue;
        ++defined;
        sum += w * e;
      }
  if (defined == 0) return std::nan("");
  return defined < weighed ? std::numeric_limits<double>::infinity() : sum;
}

// The volume resampled trilinearly onto a grid of the spacing given whose axes run along its own
// permuted and reversed (output axis a along the input's axis from[a], backwards where back[a]): the
// smallest such grid whose voxels' boxes cover the input's voxels' boxes, its centre on the input's
// (the target's voxel i at the input's coordinate (i - (n' - 1) / 2) s' / s + (n - 1) / 2 along the
// axis, i counted backwards on a reversed one), every time point. With places, a header truth of
// the target voxels' places in the patient (the input's frame continued).
bool resampledCentred(const CVol& v, const PERMUTATION& p, double spacing, bool places, GRID_TRUTH* truth) {
  const int from[3] = {v.W(), v.H(), v.D()};
  const double own[3] = {v.spc.x, v.spc.y, v.spc.z};
  int size[3];
  for (int a = 0; a < 3; ++a) size[a] = int(std::ceil(from[p.from[a]] * own[p.from[a]] / spacing - 1e-6));
  // The input's coordinates of the target voxel (i, j, k).
  const auto source = [&](int i, int j, int k) {
    const int at[3] = {i, j, k};
    std::array<double, 3> c{};
    for (int a = 0; a < 3; ++a) {
      const int n = size[a], axis = p.from[a];
      const double u = p.back[a] ? n - 1 - at[a] : at[a];
      c[size_t(axis)] = (u - (n - 1) / 2.0) * spacing / own[axis] + (from[axis] - 1) / 2.0;
    }
    return c;
  };
  const double grid[3] = {spacing, spacing, spacing};
  if (places) {
    if (!v.imgPos) return false;
    const std::array<double, 3> row = axisDirection(v, 0), col = axisDirection(v, 1), across = axisDirection(v, 2);
    const DPOINT3D& o = v.imgPos[0];
    std::vector<double> at;
    for (int k = 0; k < size[2]; ++k)
      for (int j = 0; j < size[1]; ++j)
        for (int i = 0; i < size[0]; ++i) {
          const std::array<double, 3> c = source(i, j, k);
          const double x = c[0] * own[0], y = c[1] * own[1], z = c[2] * own[2];
          at.insert(at.end(), {o.x + x * row[0] + y * col[0] + z * across[0], o.y + x * row[1] + y * col[1] + z * across[1],
                               o.z + x * row[2] + y * col[2] + z * across[2]});
        }
    placesTruth(size[0], size[1], size[2], v.T(), grid, std::move(at), truth);
    return true;
  }
  *truth = onGridOf(v, v.T(), [](int, int, int, int) { return 0.0; });
  truth->w = size[0];
  truth->h = size[1];
  truth->d = size[2];
  for (int a = 0; a < 3; ++a) truth->spacing[a] = spacing;
  truth->voxels.clear();
  for (int t = 0; t < v.T(); ++t)
    for (int k = 0; k < size[2]; ++k)
      for (int j = 0; j < size[1]; ++j)
        for (int i = 0; i < size[0]; ++i) {
          const std::array<double, 3> c = source(i, j, k);
          const double e = trilinear(v, c[0], c[1], c[2], t);
          truth->voxels.push_back(std::isnan(e) ? kUndefined : float(e));
        }
  truth->input = nullptr;
  return true;
}

// The selected polyline's nodes in the volume's voxel coordinates, as the view places them (each
// node's point taken as a box's centre); false unless one polyline of count nodes is selected.
bool guideNodes(const FORM_INPUT& in, int count, DPOINT3D* nodes) {
  CDrawDoc* doc = in.view ? in.view->GetDocument() : nullptr;
  if (!doc || doc->selection.size() != 1 || !doc->selection[0] || doc->selection[0]->kind != DRAWOBJ_POLY) return false;
  const auto* guide = static_cast<const CDrawPoly*>(doc->selection[0]);
  if (guide->contourCount != 1 || !guide->pointsPerContour || guide->pointsPerContour[0] != count) return false;
  for (int i = 0; i < count; ++i) {
    const DRECT r{guide->points[i].x, guide->points[i].y, guide->points[i].x, guide->points[i].y};
    DRECT3D box;
    if (!in.set->GetInVolCoords(in.view, &r, nullptr, &box, nullptr)) return false;
    nodes[i] = DPOINT3D{(box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2, (box.z0 + box.z1) / 2};
  }
  return true;
}

// The series moved in place on its own grid, every time point, trilinear: each voxel the input at
// the point the move brings onto it (source(x, y, z) in voxel coordinates); 0 (an integer series)
// where that point lies beyond the grid by more than half a voxel.
bool movedInPlace(const FORM_INPUT& in, const std::function<std::array<double, 3>(int, int, int)>& source, GRID_TRUTH* truth) {
  const CVol* v = operand(in, kOperand.series);
  if (!v || !v->frame) return false;
  *truth = onGridOf(*v, v->T(), [&](int x, int y, int z, int t) {
    const std::array<double, 3> s = source(x, y, z);
    const int size[3] = {v->W(), v->H(), v->D()};
    for (int a = 0; a < 3; ++a)
      if (s[size_t(a)] < -0.5 - 1e-6 || s[size_t(a)] > size[a] - 0.5 + 1e-6) return v->IsINT() ? 0.0 : std::nan("");
    return trilinear(*v, s[0], s[1], s[2], t);
  });
  truth->input = nullptr;
  return true;
}

// The set's base volume where its name ends so (the states the geometry rows are held on: the
// fixture's series, the coronal volume, whose layer is named "coronal"); null elsewhere.
const CVol* baseNamed(const FORM_INPUT& in, const char* name) {
  const CVol* v = in.set->GetBaseVol();
  return v && v->frame && v == operand(in, name) ? v : nullptr;
}

// A rotation of the base volume to a plane, resampled at its smallest spacing (the rotation
// dialog's own scale, 1, its field of view not kept): its voxels, or their places.
bool turnedTo(const FORM_INPUT& in, const std::array<double, 3>& row, const std::array<double, 3>& col, bool places, GRID_TRUTH* truth) {
  const CVol* v = baseNamed(in, row[2] == 0 && col[2] == 0 ? "coronal" : kOperand.series);
  PERMUTATION p;
  if (!v || !v->frame || !v->imgPos || !towards(*v, row, col, &p)) return false;
  return resampledCentred(*v, p, std::min({v->spc.x, v->spc.y, v->spc.z}), places, truth);
}

// The volume turned by the rotation r (3 x 3, row-major; its column k the direction in the source's
// millimetre frame along which the target's axis k runs) and resampled trilinearly at the spacing
// given onto the smallest grid whose voxels' boxes cover the turned box of the source's voxels, the
// grids' centres on each other: a target voxel at p (millimetres) samples the source at
// r (p - its centre) + the source's centre; 0 beyond the source's voxels (an integer series). With
// places, a header truth of the target voxels' places (the source's frame continued).
bool turnedBy(const CVol& v, const double r[3][3], double step, bool places, GRID_TRUTH* truth) {
  const double own[3] = {v.spc.x, v.spc.y, v.spc.z};
  const int from[3] = {v.W(), v.H(), v.D()};
  double centre[3], reach[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) centre[k] = (from[k] - 1) / 2.0 * own[k];
  // The turned box: the source voxels' boxes' corners in the target's frame (r transposed).
  for (int corner = 0; corner < 8; ++corner) {
    double q[3];
    for (int k = 0; k < 3; ++k) q[k] = ((corner >> k & 1) ? from[k] / 2.0 : -from[k] / 2.0) * own[k];
    for (int k = 0; k < 3; ++k) reach[k] = std::max(reach[k], std::fabs(r[0][k] * q[0] + r[1][k] * q[1] + r[2][k] * q[2]));
  }
  int size[3];
  double target[3];
  for (int k = 0; k < 3; ++k) size[k] = std::max(1, int(std::ceil(2 * reach[k] / step - 1e-6))), target[k] = (size[k] - 1) / 2.0 * step;
  const auto source = [&](int i, int j, int k) {
    const double q[3] = {i * step - target[0], j * step - target[1], k * step - target[2]};
    std::array<double, 3> mm{};
    for (int e = 0; e < 3; ++e) mm[size_t(e)] = r[e][0] * q[0] + r[e][1] * q[1] + r[e][2] * q[2] + centre[e];
    return mm;
  };
  const double grid[3] = {step, step, step};
  if (places) {
    if (!v.imgPos) return false;
    const std::array<double, 3> row = axisDirection(v, 0), col = axisDirection(v, 1), across = axisDirection(v, 2);
    const DPOINT3D& o = v.imgPos[0];
    std::vector<double> at;
    for (int k = 0; k < size[2]; ++k)
      for (int j = 0; j < size[1]; ++j)
        for (int i = 0; i < size[0]; ++i) {
          const std::array<double, 3> m = source(i, j, k);
          at.insert(at.end(), {o.x + m[0] * row[0] + m[1] * col[0] + m[2] * across[0], o.y + m[0] * row[1] + m[1] * col[1] + m[2] * across[1],
                               o.z + m[0] * row[2] + m[1] * col[2] + m[2] * across[2]});
        }
    placesTruth(size[0], size[1], size[2], v.T(), grid, std::move(at), truth);
    return true;
  }
  *truth = onGridOf(v, v.T(), [](int, int, int, int) { return 0.0; });
  truth->w = size[0];
  truth->h = size[1];
  truth->d = size[2];
  for (int k = 0; k < 3; ++k) truth->spacing[k] = step;
  truth->voxels.clear();
  for (int tt = 0; tt < v.T(); ++tt)
    for (int k = 0; k < size[2]; ++k)
      for (int j = 0; j < size[1]; ++j)
        for (int i = 0; i < size[0]; ++i) {
          const std::array<double, 3> m = source(i, j, k);
          const double x = m[0] / own[0], y = m[1] / own[1], z = m[2] / own[2];
          double e;
          if (x < -0.5 - 1e-6 || x > from[0] - 0.5 + 1e-6 || y < -0.5 - 1e-6 || y > from[1] - 0.5 + 1e-6 || z < -0.5 - 1e-6 ||
              z > from[2] - 0.5 + 1e-6)
            e = v.IsINT() ? 0.0 : std::nan("");
          else
            e = trilinear(v, x, y, z, tt);
          truth->voxels.push_back(std::isnan(e) ? kUndefined : float(e));
        }
  truth->input = nullptr;
  return true;
}

// R = Rz * Ry * Rx of angles in degrees (turned about x first, then y, then z).
void rotationOf(double ax, double ay, double az, double r[3][3]) {
  constexpr double kPi = 3.14159265358979323846;
  const double a = ax * kPi / 180, b = ay * kPi / 180, c = az * kPi / 180;
  const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cc = std::cos(c), sc = std::sin(c);
  // Rz * (Ry * Rx), Ry * Rx = {{cb, sb sa, sb ca}, {0, ca, -sa}, {-sb, cb sa, cb ca}}.
  const double yx[3][3] = {{cb, sb * sa, sb * ca}, {0, ca, -sa}, {-sb, cb * sa, cb * ca}};
  const double z[3][3] = {{cc, -sc, 0}, {sc, cc, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = z[i][0] * yx[0][j] + z[i][1] * yx[1][j] + z[i][2] * yx[2][j];
}

// The base volume turned so that the plane through its landmarks (the vector ROIs at the time point
// shown, their boxes' centres in millimetres, as the state made them) lies in one slice of the
// result: R = Ry * Rx (about x, then y) whose turned z axis, R's third column, runs along the plane's
// normal (its z part not negative), resampled at the smallest spacing as turnedBy does.
bool turnedToLandmarks(const FORM_INPUT& in, bool places, GRID_TRUTH* truth) {
  const CVol* v = baseNamed(in, kOperand.series);
  CDrawVol* active = in.set->GetActiveLayer();
  if (!v || !in.view || !active || !active->vol) return false;
  const int t = in.view->CurrentTime();
  std::vector<MADE_VECTOR_ROI> marks;
  for (const MADE_VECTOR_ROI& m : MadeVectorRoisOf(in.set))
    if (m.t0 <= t && t <= m.t1) marks.push_back(m);
  if (marks.size() != 3) return false;  // three landmarks: their plane is exact
  double c[9];
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) c[3 * i + k] = (marks[size_t(i)].box[k] + marks[size_t(i)].box[k + 3]) / 2;
  const SPC& ls = active->vol->spc;
  double p[3][3];
  for (int i = 0; i < 3; ++i) p[i][0] = c[3 * i] * ls.x, p[i][1] = c[3 * i + 1] * ls.y, p[i][2] = c[3 * i + 2] * ls.z;
  const double a[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]}, b[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
  double n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (!(len > 0)) return false;
  for (double& e : n) e = (n[2] < 0 ? -e : e) / len;
  // Ry * Rx * e_z = (sin ay cos ax, -sin ax, cos ay cos ax) = n.
  constexpr double kDegrees = 180 / 3.14159265358979323846;
  double r[3][3];
  rotationOf(std::asin(-n[1]) * kDegrees, std::atan2(n[0], n[2]) * kDegrees, 0, r);
  return turnedBy(*v, r, std::min({v->spc.x, v->spc.y, v->spc.z}), places, truth);
}

// The base volume turned by the rotation dialog's record as the row answers it (its scale and
// angles; trilinear, its field of view not kept), at the smallest spacing over the scale.
bool turnedByRecord(const FORM_INPUT& in, const VOLROTATEPARM& record, bool places, GRID_TRUTH* truth) {
  const CVol* v = baseNamed(in, kOperand.series);
  if (!v || record.preserve || record.gaussianDownscale || record.interpolation != VA_INTERP_LINEAR || !(record.scale > 0)) return false;
  double r[3][3];
  rotationOf(record.angle[0], record.angle[1], record.angle[2], r);
  return turnedBy(*v, r, std::min({v->spc.x, v->spc.y, v->spc.z}) / record.scale, places, truth);
}

// The base volume made isotropic at its smallest spacing (the prompt's own resolution): the
// smallest grid of that spacing whose voxels' boxes cover the source's voxels' boxes.
bool isotropic(const FORM_INPUT& in, bool places, GRID_TRUTH* truth) {
  const CVol* v = baseNamed(in, kOperand.series);
  if (!v || !v->frame) return false;
  return resampledCentred(*v, PERMUTATION{}, std::min({v->spc.x, v->spc.y, v->spc.z}), places, truth);
}

// The series' display window over the defined voxels of the time point shown (inside the ROI where
// one is given): its full range, the level its middle and the width its span (1 where flat).
bool fullRangeWindow(const FORM_INPUT& in, const CVol* roi, GRID_TRUTH* truth) {
  const CVol* v = operand(in, kOperand.series);
  if (!v || !v->frame || !in.view) return false;
  const int t = std::clamp(in.view->CurrentTime(), 0, v->T() - 1);
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (int z = 0; z < v->D(); ++z)
    for (int y = 0; y < v->H(); ++y)
      for (int x = 0; x < v->W(); ++x)
        if (const double e = valueAt(*v, x, y, z, t); !std::isnan(e) && insideRoi(roi, x, y, z, t)) lo = std::min(lo, e), hi = std::max(hi, e);
  if (!(hi >= lo)) return false;
  const double spacing[3] = {v->spc.x, v->spc.y, v->spc.z};
  placesTruth(v->W(), v->H(), v->D(), v->T(), spacing, {lo + (hi - lo) / 2, hi > lo ? hi - lo : 1.0}, truth);
  truth->read = nullptr;
  truth->readLayer = [](const CDrawVol& layer) { return std::vector<double>{layer.filter.level, layer.filter.width}; };
  return true;
}

// The series' display window over the defined voxels of the time point shown from its 0.5th to its
// 99.5th percentile: the sorted values' ranks (n - 1) 0.005, taken down, and (n - 1) 0.995, taken
// to the nearest; the level their middle and the width their span (1 where flat).
bool percentileWindow(const FORM_INPUT& in, GRID_TRUTH* truth) {
  const CVol* v = operand(in, kOperand.series);
  if (!v || !v->frame || !in.view) return false;
  const int t = std::clamp(in.view->CurrentTime(), 0, v->T() - 1);
  std::vector<double> values;
  for (int z = 0; z < v->D(); ++z)
    for (int y = 0; y < v->H(); ++y)
      for (int x = 0; x < v->W(); ++x)
        if (const double e = valueAt(*v, x, y, z, t); !std::isnan(e)) values.push_back(e);
  if (values.empty()) return false;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double lo = values[size_t(double(n - 1) * 0.005)], hi = values[size_t(std::floor(double(n - 1) * 0.995 + 0.5))];
  const double spacing[3] = {v->spc.x, v->spc.y, v->spc.z};
  placesTruth(v->W(), v->H(), v->D(), v->T(), spacing, {lo + (hi - lo) / 2, hi > lo ? hi - lo : 1.0}, truth);
  truth->read = nullptr;
  truth->readLayer = [](const CDrawVol& layer) { return std::vector<double>{layer.filter.level, layer.filter.width}; };
  return true;
}

// The operand's values of a DICOM tag (TR, TE: seconds; the flip angle: degrees): every slice
// header's, read by DCMTK from the header block its record keeps (the file's milliseconds made
// seconds), then (where withRecords) every time point's record's; NaN for a header that holds none.
std::vector<double> tagEverywhere(const CVol& v, int tag, bool withRecords) {
  static const unsigned kElements[3] = {0x0080, 0x0081, 0x1314};  // (0018,0080) TR, (0018,0081) TE, (0018,1314) FA
  std::vector<double> out;
  for (int64_t i = 0; i < v.numDicom; ++i) {
    double value = std::nan("");
    if (!v.dicom || !v.dicom[i] || !ReadStoredHeaderNumber(v.dicom[i]->header, 0x0018, kElements[tag], &value)) value = std::nan("");
    else if (tag < 2) value /= 1000;
    out.push_back(value);
  }
  for (int t = 0; withRecords && t < v.T(); ++t)
    out.push_back(!v.dyn ? std::nan("") : tag == 0 ? v.dyn[t].repetitionTime : tag == 1 ? v.dyn[t].echoTime : v.dyn[t].flipAngle);
  return out;
}

// The value of a DICOM tag typed (seconds or degrees) in every slice header of the operand series,
// one per slice and time point, and in every time point's record where the row reads them back.
bool tagSet(const FORM_INPUT& in, int tag, double value, bool withRecords, GRID_TRUTH* truth) {
  const CVol* v = operand(in, kOperand.series);
  if (!v || !v->frame) return false;
  const double spacing[3] = {v->spc.x, v->spc.y, v->spc.z};
  std::vector<double> fields(size_t(v->D()) * v->T(), value);
  for (int t = 0; withRecords && t < v->T(); ++t) fields.push_back(value);
  placesTruth(v->W(), v->H(), v->D(), v->T(), spacing, std::move(fields), truth);
  truth->read = [tag, withRecords](const CVol& made) { return tagEverywhere(made, tag, withRecords); };
  truth->input = v;
  return true;
}

// Each time point's dynamic record, its nine fields in order.
std::vector<double> dynamicRecords(const CVol& v) {
  std::vector<double> out;
  for (int t = 0; v.dyn && t < v.T(); ++t) {
    const DYNCRD& r = v.dyn[t];
    out.insert(out.end(), {r.time, r.timeEnd, r.echoTime, r.inversionTime, r.bValue, r.spinLockTime, r.flipAngle, r.repetitionTime, r.reserved});
  }
  return out;
}

// The active series' dynamic records as the form makes them of the records it holds.
bool recordsMade(const FORM_INPUT& in, GRID_TRUTH* truth, const std::function<void(std::vector<DYNCRD>&)>& form) {
  CDrawVol* layer = in.set->GetActiveLayer();
  const CVol* v = layer ? layer->GetVol() : nullptr;
  if (!v || !v->frame || !v->dyn || v->T() < 2) return false;
  std::vector<DYNCRD> records(v->dyn, v->dyn + v->T());
  form(records);
  const double spacing[3] = {v->spc.x, v->spc.y, v->spc.z};
  std::vector<double> fields;
  for (const DYNCRD& r : records)
    fields.insert(fields.end(), {r.time, r.timeEnd, r.echoTime, r.inversionTime, r.bValue, r.spinLockTime, r.flipAngle, r.repetitionTime, r.reserved});
  placesTruth(v->W(), v->H(), v->D(), v->T(), spacing, std::move(fields), truth);
  truth->read = dynamicRecords;
  truth->input = v;
  return true;
}

// What the PET study's headers say (sweep_fixtures.py, write_pet_study): the patient's weight (kg),
// the dose injected (Bq) at 10:00:00 of a radionuclide of its half-life (s), the images in Bq/ml
// decay corrected to the series' start at 10:10:00.
constexpr double kPetWeightKg = 70.0, kPetDoseBq = 3.7e8, kPetHalfLifeS = 6586.2, kPetDecayS = 600.0;

// The eigenvectors of a symmetric matrix (n x n, row by row) by Jacobi's rotations, as columns
// ordered by their eigenvalues from the largest.
std::vector<std::vector<double>> eigenvectorsOf(std::vector<double> a, int n) {
  std::vector<double> v(size_t(n) * n, 0.0);
  for (int i = 0; i < n; ++i) v[size_t(i) * n + i] = 1;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0;
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) off += a[size_t(p) * n + q] * a[size_t(p) * n + q];
    if (off < 1e-30) break;
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) {
        const double apq = a[size_t(p) * n + q];
        if (apq == 0) continue;
        const double theta = (a[size_t(q) * n + q] - a[size_t(p) * n + p]) / (2 * apq);
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < n; ++k) {  // the columns p and q, then the rows
          const double akp = a[size_t(k) * n + p], akq = a[size_t(k) * n + q];
          a[size_t(k) * n + p] = c * akp - s * akq;
          a[size_t(k) * n + q] = s * akp + c * akq;
        }
        for (int k = 0; k < n; ++k) {
          const double apk = a[size_t(p) * n + k], aqk = a[size_t(q) * n + k];
          a[size_t(p) * n + k] = c * apk - s * aqk;
          a[size_t(q) * n + k] = s * apk + c * aqk;
        }
        for (int k = 0; k < n; ++k) {
          const double vkp = v[size_t(k) * n + p], vkq = v[size_t(k) * n + q];
          v[size_t(k) * n + p] = c * vkp - s * vkq;
          v[size_t(k) * n + q] = s * vkp + c * vkq;
        }
      }
  }
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[size_t(i)] = i;
  std::sort(order.begin(), order.end(), [&](int i, int j) { return a[size_t(i) * n + i] > a[size_t(j) * n + j]; });
  std::vector<std::vector<double>> out;
  for (int i : order) {
    std::vector<double> e(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) e[size_t(k)] = v[size_t(k) * n + i];
    out.push_back(std::move(e));
  }
  return out;
}

// The principal components of the samples (each voxel's values, one a channel: the time points of a
// series, or the volumes stacked): each voxel's deviation from the channels' means over the voxels
// defined in every channel, projected on the eigenvectors of their covariance (of the voxels as the
// whole population), the largest first; a voxel undefined in a channel is undefined in every
// component. k components, on the grid of the volume given; empty where no voxel is defined.
std::vector<std::vector<double>> principalComponents(const CVol& grid, int channels, int k,
                                                     const std::function<double(int, int, int, int)>& sample) {
  const int w = grid.W(), h = grid.H(), d = grid.D(), n = channels;
  std::vector<double> mean(static_cast<size_t>(n), 0.0), cov(static_cast<size_t>(n) * n, 0.0), s(static_cast<size_t>(n));
  std::vector<std::vector<double>> rows;
  int64_t count = 0;
  const auto read = [&](int x, int y, int z) {
    for (int c = 0; c < n; ++c)
      if (std::isnan(s[size_t(c)] = sample(x, y, z, c))) return false;
    return true;
  };
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (read(x, y, z)) {
          ++count;
          for (int c = 0; c < n; ++c) mean[size_t(c)] += s[size_t(c)];
        }
  if (!count) return {};
  for (double& m : mean) m /= double(count);
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (read(x, y, z))
          for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) cov[size_t(i) * n + j] += (s[size_t(i)] - mean[size_t(i)]) * (s[size_t(j)] - mean[size_t(j)]);
  for (double& e : cov) e /= double(count);
  const std::vector<std::vector<double>> basis = eigenvectorsOf(cov, n);
  std::vector<std::vector<double>> out(static_cast<size_t>(k));
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool defined = read(x, y, z);
        for (int j = 0; j < k; ++j) {
          double score = 0;
          for (int c = 0; c < n && defined; ++c) score += basis[size_t(j)][size_t(c)] * (s[size_t(c)] - mean[size_t(c)]);
          out[size_t(j)].push_back(defined ? score : std::nan(""));
        }
      }
  return out;
}

// A Values truth of the components as time points (or the one given), their signs free.
void componentsAsTruth(const CVol& grid, const std::vector<std::vector<double>>& components, int first, int count, GRID_TRUTH* truth) {
  *truth = onGridOf(grid, count, [](int, int, int, int) { return 0.0; });
  truth->voxels.clear();
  for (int j = first; j < first + count; ++j)
    for (double e : components[size_t(j)]) truth->voxels.push_back(std::isnan(e) ? kUndefined : float(e));
  truth->signFree = true;
  truth->input = nullptr;
}

// The 3D volume layers of the set that are no ROI, in the set's order.
std::vector<const CVol*> volumes3D(const CDrawSet* set) {
  std::vector<const CVol*> out;
  for (int i = 0; set && i < set->NumLayers(); ++i)
    if (const CVol* v = set->GetLayerVol(i); v && v->frame && !v->IsROI() && v->T() == 1) out.push_back(v);
  return out;
}

// A layer as the state gives it, to be found in a file the run wrote whose name matches `file`.
bool savedAsGiven(const CVol* v, const char* file, GRID_TRUTH* truth) {
  if (!v || !v->frame) return false;
  *truth = onGridOf(*v, v->T(), [v](int x, int y, int z, int t) { return valueAt(*v, x, y, z, t); });
  truth->input = nullptr;
  truth->file = file;
  return true;
}

// A time point of the series in the file "<its name>_t<k, four digits>.nii", its slices in reverse
// order.
// The series saved as a ".time" set, one NIfTI file a time point beside it, each of its slices in
// reverse order: held through the set's index file the row named, read back with its members
// (SweepFilesOut.h), at the series' times.
bool seriesSlicesReversed(const CVol* v, GRID_TRUTH* truth) {
  if (!v || !v->frame || !v->dyn) return false;
  *truth = onGridOf(*v, v->T(), [v](int x, int y, int z, int t) { return valueAt(*v, x, y, v->D() - 1 - z, t); });
  truth->input = nullptr;
  for (int t = 0; t < v->T(); ++t) truth->times.push_back(v->dyn[t].time);
  std::string name = v->name.toUtf8();
  name = name.substr(0, name.rfind('.'));
  truth->file = "*/" + name + ".time";
  return true;
}

// The k-th of the first two principal components of the set's 3D volumes stacked (the prompt's own
// count), a layer of one time point; its sign free.
bool volumesComponent(const CDrawSet* set, int k, GRID_TRUTH* truth) {
  const std::vector<const CVol*> vs = volumes3D(set);
  if (vs.size() < 2) return false;
  const auto components =
      principalComponents(*vs[0], int(vs.size()), 2, [&vs](int x, int y, int z, int c) { return valueAt(*vs[size_t(c)], x, y, z, 0); });
  if (components.empty()) return false;
  componentsAsTruth(*vs[0], components, k, 1, truth);
  return true;
}

struct CLOSED_FORM {
  const char* truth;  // its name, as the judge's entries name it
  const char* typed;  // words the state's name must hold (the answers the form was written for); "" any
  // The document the row's output lies in: the input's (true) or any (a new document).
  bool inputsDocument;
  std::function<bool(const FORM_INPUT&, GRID_TRUTH*)> expected;
  // Whether the form holds where the program's windows are worked with their own values too (not
  // where a window's button changes them: the rotation dialog's "Current projection to Native").
  bool windowsToo = true;
};

const CLOSED_FORM kClosedForms[] = {
    // Each defined voxel v of every time point becomes lo + hi - v (lo and hi the smallest and largest
    // over all time points); voids stay void.
    {"active layer inverted max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       CDrawVol* layer = in.set->GetActiveLayer();
       const CVol* v = layer ? layer->GetVol() : nullptr;
       if (!v || !v->frame || v->IsROI()) return false;
       const auto [lo, hi] = rangeOf(*v);
       *truth = onGridOf(*v, v->T(), [&, lo = lo, hi = hi](int x, int y, int z, int t) {
         const double e = valueAt(*v, x, y, z, t);
         return v->IsINT() ? storedInteger(*v, lo + hi - e) : lo + hi - e;
       });
       return true;
     }},
    // The logarithm of each voxel of the active integer layer into a new real layer; a voxel of no
    // value, or of none above 0, is void.
    {"logarithm max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = in.set->GetActiveVol();
       if (!v || !v->frame || !v->IsINT()) return false;
       *truth = onGridOf(*v, v->T(), [&](int x, int y, int z, int t) {
         const double e = valueAt(*v, x, y, z, t);
         return e > 0 ? std::log(e) : std::nan("");
       });
       return true;
     }},
    // The operand scaled linearly from its range over all time points onto the interval typed, 0 to
    // 1000, clamped to it; integer voxels rounded, halves up.
    {"scaled to 0 .. 1000 max |difference|", "Specify Signal Range = 0 | 1000", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.scaled);
       if (!v) return false;
       const auto [m, M] = rangeOf(*v);
       const double a = 0, b = 1000, c = M > m ? (b - a) / (M - m) : 1.0, bias = b - c * M;
       *truth = onGridOf(*v, v->T(), [&, c = c, bias = bias](int x, int y, int z, int t) {
         const double e = valueAt(*v, x, y, z, t);
         const double s = std::clamp(c * e + bias, a, b);
         return std::isnan(e) ? e : v->IsINT() ? storedInteger(*v, s) : s;
       });
       return true;
     }},
    // The conversion its user types into the dialog (coefficient 2, bias 10, clamped to 0 .. 700: the
    // dialog's own, 1, 0 and 0 .. 10000, leave every voxel of the states as it was) of the operand's
    // voxels inside the ROI (all of them where the set holds none); the others as they were.
    {"linear conversion over the ROI max |difference|", "Linear Converison = 2 | 10 | 0 | 700", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.converted);
       const CVol* roi = operand(in, kOperand.convertedRoi);  // optional: everywhere without one
       if (!v) return false;
       *truth = onGridOf(*v, v->T(), [&](int x, int y, int z, int t) {
         const double e = valueAt(*v, x, y, z, t);
         if (std::isnan(e) || !insideRoi(roi, x, y, z, t)) return e;
         const double s = std::clamp(2.0 * e + 10.0, 0.0, 700.0);
         return v->IsINT() ? storedInteger(*v, s) : s;
       });
       return true;
     }},
    // The signal typed, 194, replaced by the replacement typed, 500, inside the ROI.
    {"194 replaced by 500 over the ROI max |difference|", "Specify Value Replacement over = 194 | 500", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.replaced);
       const CVol* roi = operand(in, kOperand.replacedRoi);
       if (!v || !roi) return false;
       *truth = onGridOf(*v, v->T(), [&](int x, int y, int z, int t) {
         const double e = valueAt(*v, x, y, z, t);
         return e == 194 && insideRoi(roi, x, y, z, t) ? 500.0 : e;
       });
       return true;
     }},
    // The void voxels (the signal 100 the state made void) given the prompt's value, 0.
    {"void made 0 max |difference|", "signal 100 made VOID", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.voided);
       if (!v) return false;
       *truth = onGridOf(*v, v->T(), [&](int x, int y, int z, int t) {
         const double e = valueAt(*v, x, y, z, t);
         return std::isnan(e) ? 0.0 : e;
       });
       return true;
     }},
    // The voxels of the prompt's signal, 0, made void; the others as they were.
    {"signal 0 made void max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.madeVoid);
       if (!v) return false;
       *truth = onGridOf(*v, v->T(), [&](int x, int y, int z, int t) {
         const double e = valueAt(*v, x, y, z, t);
         return e == 0 ? std::nan("") : e;
       });
       return true;
     }},
    // The integer operand's voxels as reals, each its value; voids stay void.
    {"integers as reals max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.integers);
       if (!v) return false;
       *truth = onGridOf(*v, v->T(), [&](int x, int y, int z, int t) { return valueAt(*v, x, y, z, t); });
       // The conversion is a layer of another kind beside the input, which holds its values already:
       // the state holds nothing of it before the run.
       truth->input = nullptr;
       return true;
     }},
    // The ROI as integers: 1 inside it, 0 outside.
    {"ROI as integers max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* roi = operand(in, kOperand.roi);
       if (!roi || !roi->IsROI()) return false;
       *truth = onGridOf(*roi, roi->T(), [&](int x, int y, int z, int t) { return insideRoi(roi, x, y, z, t) ? 1.0 : 0.0; });
       truth->input = nullptr;
       return true;
     }},
    // A layer of the value typed, 100, in every voxel of the base layer's grid (of one time point:
    // the state's user lets the 4D base become a 3D layer).
    {"uniform 100 max |difference|", "Uniform signal value = 100", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* base = in.set->GetBaseVol();
       if (!base || !base->frame) return false;
       *truth = onGridOf(*base, 1, [](int, int, int, int) { return 100.0; });
       truth->input = nullptr;
       return true;
     }},
    // The time point shown copied onto the one after it (the one before it where it is the last), the
    // prompt's own target; the other time points as they were.
    {"time point shown copied max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       if (!v || v->T() < 2 || !in.view) return false;
       const int shown = std::clamp(in.view->CurrentTime(), 0, v->T() - 1);
       const int target = shown + 1 < v->T() ? shown + 1 : shown - 1;
       *truth = onGridOf(*v, v->T(), [&](int x, int y, int z, int t) { return valueAt(*v, x, y, z, t == target ? shown : t); });
       return true;
     }},
    // The marked series mirrored along x, y or z in place; along x or y its row or column direction
    // turns, and with it the slice normal: where the slices' positions then run against it, their
    // order is turned back (the slices reversed too).
    {"series mirrored along x max |difference|", "", true, [](const FORM_INPUT& in, GRID_TRUTH* truth) { return mirrored(in, 0, truth); }},
    {"series mirrored along y max |difference|", "", true, [](const FORM_INPUT& in, GRID_TRUTH* truth) { return mirrored(in, 1, truth); }},
    {"series mirrored along z max |difference|", "", true, [](const FORM_INPUT& in, GRID_TRUTH* truth) { return mirrored(in, 2, truth); }},
    // The series' time points into a new document: the one shown; those typed (2 and 4, from 1);
    // all but those typed (1 and 3).
    {"series time point shown max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       if (!in.view) return false;
       return timePoints(in, {in.view->CurrentTime()}, truth);
     }},
    {"series time points 2 and 4 max |difference|", "Enter dynamic indices = 2, 4", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return timePoints(in, {1, 3}, truth); }},
    {"series without time points 1 and 3 max |difference|", "Enter dynamic indices = 1, 3", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return timePoints(in, {1, 3, 4}, truth); }},
    // The series split into a layer per time point: the second and the last.
    {"series split, second time point max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return timePoints(in, {1}, truth); }},
    {"series split, last time point max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       return v && timePoints(in, {v->T() - 1}, truth);
     }},
    // The slice shown, every time point, into a new document of one slice.
    {"series slice shown max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       const VA_VOLPROJ* shown = in.view ? in.set->FindViewProjection(in.view) : nullptr;
       if (!v || !shown || shown->slice < 0 || shown->slice >= v->D()) return false;
       const int slice = shown->slice;
       *truth = onGridOf(*v, v->T(), [&](int x, int y, int, int t) { return valueAt(*v, x, y, slice, t); });
       truth->d = 1;
       truth->voxels.clear();
       for (int t = 0; t < v->T(); ++t)
         for (int y = 0; y < v->H(); ++y)
           for (int x = 0; x < v->W(); ++x) truth->voxels.push_back(float(valueAt(*v, x, y, slice, t)));
       truth->input = nullptr;
       return true;
     }},
    // The 3D ROI as a 4D ROI on the series' time points: the ROI at the time point shown, empty at
    // the others.
    {"ROI at the time point shown max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* roi = operand(in, kOperand.roi);
       const CVol* v = operand(in, kOperand.series);
       if (!roi || !v || !in.view) return false;
       const int shown = in.view->CurrentTime();
       *truth = onGridOf(*roi, v->T(), [&](int x, int y, int z, int t) { return t == shown && insideRoi(roi, x, y, z, 0) ? 1.0 : 0.0; });
       truth->input = nullptr;
       return true;
     }},
    // Over the prompt's own interval, every time point: each voxel's mean of its defined values; its
    // largest; its curve's integral by trapezoids between the time points' times in chronological
    // order (void where a point of the curve is undefined). Void where no value is defined.
    {"series' mean over time max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return overTime(in, truth, meanOverTime); }},
    {"series' largest over time max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       return overTime(in, truth, [](const CVol& v, int x, int y, int z) {
         double most = std::nan("");
         for (int t = 0; t < v.T(); ++t)
           if (const double e = valueAt(v, x, y, z, t); !std::isnan(e)) most = std::isnan(most) ? e : std::max(most, e);
         return most;
       });
     }},
    {"series' integral over time max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* series = operand(in, kOperand.series);
       if (!series || !series->dyn) return false;
       std::vector<int> order(size_t(series->T()));
       for (int t = 0; t < series->T(); ++t) order[size_t(t)] = t;
       std::stable_sort(order.begin(), order.end(), [series](int a, int b) { return series->dyn[a].time < series->dyn[b].time; });
       return overTime(in, truth, [&order](const CVol& v, int x, int y, int z) {
         double sum = 0;
         for (size_t i = 0; i + 1 < order.size(); ++i)
           sum += 0.5 * (valueAt(v, x, y, z, order[i]) + valueAt(v, x, y, z, order[i + 1])) *
                  (v.dyn[order[i + 1]].time - v.dyn[order[i]].time);
         return sum;
       });
     }},
    // The active series' time points one after the other along the depth: slice z of time point t
    // the slice t * depth + z of a new document's volume of one time point.
    {"series' time points as depth max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       CDrawVol* layer = in.set->GetActiveLayer();
       const CVol* v = layer ? layer->GetVol() : nullptr;
       if (!v || !v->frame || v->T() < 2) return false;
       const int depth = v->D();
       *truth = onGridOf(*v, 1, [](int, int, int, int) { return 0.0; });
       truth->d = depth * v->T();
       truth->voxels.clear();
       for (int k = 0; k < truth->d; ++k)
         for (int y = 0; y < v->H(); ++y)
           for (int x = 0; x < v->W(); ++x) truth->voxels.push_back(float(valueAt(*v, x, y, k % depth, k / depth)));
       truth->input = nullptr;
       return true;
     }},
    // The magnitude of the series' 4D gradient at each voxel and time point: central differences
    // along x, y and z in voxel steps (one-sided at the grid's ends) and along time by the
    // chronological neighbours' times (seconds); 0 outside the single marked ROI, void where a
    // difference reads an undefined voxel.
    {"series' 4D gradient max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       const CVol* roi = operand(in, kOperand.roi);
       if (!v || v->T() < 2 || !v->dyn) return false;
       std::vector<int> order(size_t(v->T()));
       for (int t = 0; t < v->T(); ++t) order[size_t(t)] = t;
       std::stable_sort(order.begin(), order.end(), [v](int a, int b) { return v->dyn[a].time < v->dyn[b].time; });
       std::vector<int> rank(order.size());
       for (size_t k = 0; k < order.size(); ++k) rank[size_t(order[k])] = int(k);
       // The difference of the voxel's neighbours along one axis (n: the axis' length; at(i) the value
       // at index i; step the distance of two neighbours).
       const auto derivative = [](int i, int n, const std::function<double(int)>& at, const std::function<double(int, int)>& step) {
         if (n == 1) return 0.0;
         const int lo = std::max(i - 1, 0), hi = std::min(i + 1, n - 1);
         return (at(hi) - at(lo)) / step(lo, hi);
       };
       *truth = onGridOf(*v, v->T(), [&](int x, int y, int z, int t) {
         if (!insideRoi(roi, x, y, z, t)) return 0.0;
         const auto unit = [](int lo, int hi) { return double(hi - lo); };
         const double gx = derivative(x, v->W(), [&](int i) { return valueAt(*v, i, y, z, t); }, unit);
         const double gy = derivative(y, v->H(), [&](int i) { return valueAt(*v, x, i, z, t); }, unit);
         const double gz = derivative(z, v->D(), [&](int i) { return valueAt(*v, x, y, i, t); }, unit);
         const double gt = derivative(
             rank[size_t(t)], v->T(), [&](int k) { return valueAt(*v, x, y, z, order[size_t(k)]); },
             [&](int lo, int hi) { return v->dyn[order[size_t(hi)]].time - v->dyn[order[size_t(lo)]].time; });
         return std::isnan(valueAt(*v, x, y, z, t)) ? std::nan("") : std::sqrt(gx * gx + gy * gy + gz * gz + gt * gt);
       });
       truth->input = nullptr;
       return true;
     }},
    // Each time point less the first, void where either is undefined.
    {"series less its first time point max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       if (!v || v->T() < 2) return false;
       *truth = onGridOf(*v, v->T(), [&](int x, int y, int z, int t) { return valueAt(*v, x, y, z, t) - valueAt(*v, x, y, z, 0); });
       truth->input = nullptr;
       return true;
     }},
    // The series' mean over time less the smallest such mean (the image starting at 0); void where a
    // voxel has no defined value.
    {"series' mean over time less its least max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       if (!v || v->T() < 2) return false;
       double least = std::numeric_limits<double>::infinity();
       for (int z = 0; z < v->D(); ++z)
         for (int y = 0; y < v->H(); ++y)
           for (int x = 0; x < v->W(); ++x)
             if (const double m = meanOverTime(*v, x, y, z); !std::isnan(m)) least = std::min(least, m);
       *truth = onGridOf(*v, 1, [&](int x, int y, int z, int) { return meanOverTime(*v, x, y, z) - least; });
       truth->input = nullptr;
       return true;
     }},
    // The series cut to the box of the ROI's voxels (over all its time points), every time point, in a
    // new document.
    {"series cropped to the ROI's box max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       const CVol* roi = operand(in, kOperand.roi);
       if (!v || !roi || !roi->IsROI()) return false;
       int lo[3] = {roi->W(), roi->H(), roi->D()}, hi[3] = {-1, -1, -1};
       for (int t = 0; t < roi->T(); ++t)
         for (int z = 0; z < roi->D(); ++z)
           for (int y = 0; y < roi->H(); ++y)
             for (int x = 0; x < roi->W(); ++x)
               if (insideRoi(roi, x, y, z, t)) {
                 const int at[3] = {x, y, z};
                 for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], at[k]), hi[k] = std::max(hi[k], at[k]);
               }
       if (hi[0] < 0) return false;
       cutOut(*v, lo, hi, 0, v->T() - 1, truth);
       return true;
     }},
    // The DWI series' acquisitions of each b-value combined (groups of consecutive equal b-values, as
    // every group of the state's series is): their mean, their median (the middle value; the mean of
    // the two middle ones for an even count), the root mean square of their deviations from the mean,
    // and that over the mean's magnitude (0 where the mean is 0).
    {"b-values' mean max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return aggregated(in, truth, meanOf); }},
    {"b-values' median max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       return aggregated(in, truth, [](std::vector<double> values) {
         std::sort(values.begin(), values.end());
         const size_t n = values.size();
         return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
       });
     }},
    {"b-values' residual max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return aggregated(in, truth, residualOf); }},
    {"b-values' relative residual max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       return aggregated(in, truth, [](std::vector<double> values) {
         const double mean = meanOf(values);
         return mean == 0 ? 0.0 : residualOf(values) / std::fabs(mean);
       });
     }},
    // The PET study's activity as standardised uptake: each voxel times the weight in grams over the
    // dose decayed from the injection to the time its images are corrected to.
    {"standardised uptake max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = in.set->GetActiveVol();
       if (!v || !v->frame || !v->IsPET()) return false;
       const double factor = kPetWeightKg * 1000.0 / (kPetDoseBq * std::exp2(-kPetDecayS / kPetHalfLifeS));
       *truth = onGridOf(*v, v->T(), [&](int x, int y, int z, int t) { return valueAt(*v, x, y, z, t) * factor; });
       truth->input = nullptr;
       return true;
     }},
    // The active multi-echo series extrapolated to an echo time of 0, its smoothing typed away (a
    // radius below a voxel) and no air threshold: each voxel's line fitted to the logarithms of its
    // echoes over their echo times (exact on a mono-exponential decay), its intercept's exponential
    // S0 and its slope's negative inverse T2 (seconds); 0 where the voxel does not decay.
    {"multi-echo series at echo time 0 max |difference|", "Volume Smooth Parameters = | | 0.5", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return echoFit(in, truth, false); }},
    {"multi-echo series' T2 max |difference|", "Volume Smooth Parameters = | | 0.5", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return echoFit(in, truth, true); }},
    // The series as concentration by the first-order spoiled-gradient-echo conversion (the third of
    // the methods offered beside a T1 map), the dialog's start values kept (flip angle 10 degrees, TR
    // 5.7 ms, relaxivity 4.2 /(mM s), the baseline the first time point: the first max(1, min(5,
    // T / 10)) points): S / S0 - 1 = k r1 C, k = TR E0 (1 - cos a) / ((1 - E0) (1 - cos a E0)),
    // E0 = exp(-TR / T10), T10 the map's voxel (seconds). 0 outside the ROI; void where the map's
    // voxel or the signal is undefined.
    {"concentration by the linear spoiled gradient echo max |difference|", "Method: = 2", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       const CVol* roi = operand(in, kOperand.roi);
       const CVol* map = nullptr;
       for (int i = 0; i < in.set->NumLayers() && !map; ++i)
         if (const CVol* l = in.set->GetLayerVol(i); l && l->frame && l->IsReal() && l->T() == 1 && l->name.Find(L"T1-map") >= 0) map = l;
       if (!v || !map || v->T() < 2) return false;
       constexpr double kPi = 3.14159265358979323846;
       const double tr = 0.0057, r1 = 4.2, cosA = std::cos(10.0 * kPi / 180.0);
       const int baseline = std::max(1, std::min(5, v->T() / 10));
       *truth = onGridOf(*v, v->T(), [&](int x, int y, int z, int t) {
         if (!insideRoi(roi, x, y, z, 0)) return 0.0;
         const double t10 = valueAt(*map, x, y, z, 0);
         if (!(t10 > 0)) return std::nan("");
         double s0 = 0;
         int n = 0;
         for (int k = 0; k < baseline; ++k)
           if (const double e = valueAt(*v, x, y, z, k); !std::isnan(e)) s0 += e, ++n;
         s0 /= n;
         const double e0 = std::exp(-tr / t10), gain = tr * e0 * (1 - cosA) / ((1 - e0) * (1 - cosA * e0));
         return (valueAt(*v, x, y, z, t) / s0 - 1) / (gain * r1);
       });
       truth->input = nullptr;
       return true;
     }},
    // The series divided by its mean inside the ROI at the time point shown (the normalisation's own
    // coefficient, division its own type), every time point, into a new real layer.
    {"series over its ROI mean max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       const CVol* roi = operand(in, kOperand.roi);
       if (!v || !roi || !roi->IsROI() || !in.view) return false;
       const int shown = std::clamp(in.view->CurrentTime(), 0, v->T() - 1);
       double sum = 0;
       int n = 0;
       for (int z = 0; z < v->D(); ++z)
         for (int y = 0; y < v->H(); ++y)
           for (int x = 0; x < v->W(); ++x)
             if (const double e = valueAt(*v, x, y, z, shown); !std::isnan(e) && insideRoi(roi, x, y, z, shown)) sum += e, ++n;
       if (n == 0 || sum == 0) return false;
       const double mean = sum / n;
       *truth = onGridOf(*v, v->T(), [&](int x, int y, int z, int t) { return valueAt(*v, x, y, z, t) / mean; });
       truth->input = nullptr;
       return true;
     }},
    // The marked 3D ROIs' voxel-wise mean of membership (the prompt's normalisation, 1); voxels in
    // none of them the prompt's background, 0.
    {"marked ROIs' mean max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       std::vector<const CVol*> rois;
       for (int i = 0; i < in.set->NumLayers(); ++i)
         if (const CVol* l = in.set->GetLayerVol(i); l && l->frame && l->IsROI() && l->T() == 1 && in.set->IsLayerMarked(l)) rois.push_back(l);
       if (rois.size() < 2) return false;
       *truth = onGridOf(*rois.back(), 1, [&](int x, int y, int z, int) {
         int inside = 0;
         for (const CVol* r : rois) inside += insideRoi(r, x, y, z, 0) ? 1 : 0;
         return double(inside) / double(rois.size());
       });
       truth->input = nullptr;
       return true;
     }},
    // The layer cut to the box of the selected 4D vector ROI (its bounds floored, an upper bound on a
    // voxel's edge taken as the voxel before it, clipped to the grid) over its time range: the active
    // layer, or with every layer the base (first) one, in a new document.
    {"active layer cropped to the vector ROI max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return croppedToVectorRoi(in, truth, false); }},
    {"base layer cropped to the vector ROI max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return croppedToVectorRoi(in, truth, true); }},
    // The mosaic's tiles as slices: of the 8 images typed, tiled row by row from the top left in a
    // square of ceil(sqrt(8)) = 3 tiles a side, slice k the tile in row k / 3 and column k mod 3.
    {"mosaic's tiles as slices max |difference|", "Number of images in the Mosaic = 8", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = in.set->GetBaseVol();
       constexpr int kImages = 8, kSide = 3;
       if (!v || !v->frame || v->D() != 1 || v->W() % kSide || v->H() % kSide) return false;
       const int w = v->W() / kSide, h = v->H() / kSide;
       *truth = onGridOf(*v, v->T(), [](int, int, int, int) { return 0.0; });
       truth->w = w;
       truth->h = h;
       truth->d = kImages;
       truth->voxels.clear();
       for (int t = 0; t < v->T(); ++t)
         for (int k = 0; k < kImages; ++k)
           for (int y = 0; y < h; ++y)
             for (int x = 0; x < w; ++x) truth->voxels.push_back(float(valueAt(*v, k % kSide * w + x, k / kSide * h + y, 0, t)));
       truth->input = nullptr;
       return true;
     }},
    // The active set's 3D volumes (its ROIs left out) as the time points of one series, in the order
    // of their acquisition times (equal times in the set's order), in a new document.
    {"3D volumes stacked by time max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       std::vector<const CVol*> volumes;
       for (int i = 0; i < in.set->NumLayers(); ++i)
         if (const CVol* v = in.set->GetLayerVol(i); v && v->frame && !v->IsROI()) volumes.push_back(v);
       if (volumes.size() < 2) return false;
       for (const CVol* v : volumes)
         if (v->T() != 1 || !v->dyn || v->W() != volumes[0]->W() || v->H() != volumes[0]->H() || v->D() != volumes[0]->D()) return false;
       std::stable_sort(volumes.begin(), volumes.end(), [](const CVol* a, const CVol* b) { return a->dyn[0].time < b->dyn[0].time; });
       *truth = onGridOf(*volumes[0], int(volumes.size()),
                         [&](int x, int y, int z, int t) { return valueAt(*volumes[size_t(t)], x, y, z, 0); });
       truth->input = nullptr;
       return true;
     }},
    // The active volume's slices as time points: its slice positions repeat every period p (the first
    // slice at the first's position again), slice t * p + z becoming slice z of time point t.
    {"depth as time points max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       CDrawVol* layer = in.set->GetActiveLayer();
       const CVol* v = layer ? layer->GetVol() : nullptr;
       if (!v || !v->frame || v->T() != 1 || !v->imgPos) return false;
       int period = 0;
       for (int z = 1; z < v->D() && !period; ++z) {
         const DPOINT3D &a = v->imgPos[0], &b = v->imgPos[z];
         if (std::fabs(a.x - b.x) < 1e-3 && std::fabs(a.y - b.y) < 1e-3 && std::fabs(a.z - b.z) < 1e-3) period = z;
       }
       if (!period || v->D() % period) return false;
       *truth = onGridOf(*v, v->D() / period, [](int, int, int, int) { return 0.0; });
       truth->d = period;
       truth->voxels.clear();
       for (int t = 0; t < v->D() / period; ++t)
         for (int z = 0; z < period; ++z)
           for (int y = 0; y < v->H(); ++y)
             for (int x = 0; x < v->W(); ++x) truth->voxels.push_back(float(valueAt(*v, x, y, t * period + z, 0)));
       truth->input = nullptr;
       return true;
     }},
    // The smoothing and value-mapping rows whose definition is a closed form of their input's voxels.
    // The active signal layer's histogram equalised onto its own range over every time point: v becomes
    // lo + (hi - lo) F(v), F the share of the defined voxels of an integer layer at or below v;
    // integers rounded, halves up.
    {"histogram equalised max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       CDrawVol* layer = in.set->GetActiveLayer();
       const CVol* v = layer ? layer->GetVol() : nullptr;
       if (!v || !v->frame || v->IsROI() || !v->IsINT()) return false;
       const auto [lo, hi] = rangeOf(*v);
       if (!(hi > lo)) return false;
       std::vector<double> atOrBelow(size_t(hi - lo) + 1, 0.0);
       double defined = 0;
       for (int t = 0; t < v->T(); ++t)
         for (int z = 0; z < v->D(); ++z)
           for (int y = 0; y < v->H(); ++y)
             for (int x = 0; x < v->W(); ++x)
               if (const double e = valueAt(*v, x, y, z, t); !std::isnan(e)) {
                 atOrBelow[size_t(e - lo)] += 1;
                 defined += 1;
               }
       for (size_t i = 1; i < atOrBelow.size(); ++i) atOrBelow[i] += atOrBelow[i - 1];
       *truth = onGridOf(*v, v->T(), [&, lo = lo, hi = hi](int x, int y, int z, int t) {
         const double e = valueAt(*v, x, y, z, t);
         return std::isnan(e) ? e : storedInteger(*v, lo + (hi - lo) * atOrBelow[size_t(e - lo)] / defined);
       });
       truth->input = nullptr;
       return true;
     }},
    // The series smoothed inside the ball ROI by the dialog's own kernel: the uniform mean over the
    // voxel offsets within 2 voxels of the smallest spacing in millimetres (on 1 x 1 x 2 mm voxels the
    // slices above and below hold the offsets within 1.73 voxels in the plane), the grid's borders
    // mirrored (d c b a | a b c d), every voxel counting; outside the ROI the voxels stay; integers
    // rounded, halves up.
    {"series smoothed over the ROI max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       const CVol* roi = operand(in, kOperand.roi);
       if (!v || !roi || roi->T() != 1) return false;
       const double s[3] = {v->spc.x, v->spc.y, v->spc.z}, least = std::min({s[0], s[1], s[2]}), reach = 2 * least;
       std::vector<std::array<int, 3>> support;
       for (int k = -2; k <= 2; ++k)
         for (int j = -2; j <= 2; ++j)
           for (int i = -2; i <= 2; ++i)
             if (std::sqrt(i * i * s[0] * s[0] + j * j * s[1] * s[1] + k * k * s[2] * s[2]) <= reach + 1e-9) support.push_back({i, j, k});
       const auto mirror = [](int i, int n) {
         while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - i - 1;
         return i;
       };
       *truth = onGridOf(*v, v->T(), [&](int x, int y, int z, int t) {
         if (!insideRoi(roi, x, y, z, 0)) return valueAt(*v, x, y, z, t);
         double sum = 0;
         for (const auto& d : support) sum += valueAt(*v, mirror(x + d[0], v->W()), mirror(y + d[1], v->H()), mirror(z + d[2], v->D()), t);
         const double mean = sum / double(support.size());
         return v->IsINT() ? storedInteger(*v, mean) : mean;
       });
       truth->input = nullptr;
       return true;
     }},
    // The curve, the measures and the histograms held to what their states were made with.
    // The apparent diffusion coefficient of the DWI series between its first time points of the
    // prompt's b-values, 200 and 800 s/mm^2: ln(S1 / S2) / (b2 - b1) in every voxel where both
    // signals lie above 0 and the signal falls; undefined elsewhere.
    {"two-point ADC max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, "dwi.nii");
       if (!v || !v->dyn || v->T() < 2) return false;
       int first = -1, second = -1;
       for (int t = v->T() - 1; t >= 0; --t) {
         if (v->dyn[t].bValue == 200) first = t;
         if (v->dyn[t].bValue == 800) second = t;
       }
       if (first < 0 || second < 0) return false;
       *truth = onGridOf(*v, 1, [&](int x, int y, int z, int) {
         const double a = valueAt(*v, x, y, z, first), b = valueAt(*v, x, y, z, second);
         return a > 0 && b > 0 && a > b ? std::log(a / b) / (800.0 - 200.0) : std::nan("");
       });
       truth->input = nullptr;
       return true;
     }},
    // The joint histogram of the two marked volumes (the first marked the x axis, the second the
    // y axis) over the marked ROI where one is marked: 64 bins a side, each over its volume's range
    // of the voxels counted (numpy's histogram2d bins, the last closed; a range of one value widened
    // by a half either side), a voxel counted where both volumes define it.
    {"marked volumes' joint histogram max |difference|", "Number of bins = 64", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       std::vector<const CVol*> volumes;
       const CVol* roi = nullptr;
       for (int i = 0; i < in.set->NumLayers(); ++i) {
         const CDrawVol* layer = in.set->GetLayer(i);
         const CVol* v = layer && layer->IsMarked() ? layer->vol : nullptr;
         if (!v || !v->frame) continue;
         if (v->IsROI()) roi = v;
         else volumes.push_back(v);
       }
       constexpr int bins = 64;
       if (volumes.size() != 2 || volumes[0]->T() != 1 || volumes[1]->T() != 1) return false;
       const CVol &a = *volumes[0], &b = *volumes[1];
       std::vector<std::pair<double, double>> pairs;
       for (int z = 0; z < a.D(); ++z)
         for (int y = 0; y < a.H(); ++y)
           for (int x = 0; x < a.W(); ++x) {
             const double u = valueAt(a, x, y, z, 0), w = valueAt(b, x, y, z, 0);
             if (!std::isnan(u) && !std::isnan(w) && insideRoi(roi, x, y, z, 0)) pairs.emplace_back(u, w);
           }
       if (pairs.empty()) return false;
       double lo[2] = {pairs[0].first, pairs[0].second}, hi[2] = {lo[0], lo[1]};
       for (const auto& [u, w] : pairs) {
         lo[0] = std::min(lo[0], u), hi[0] = std::max(hi[0], u);
         lo[1] = std::min(lo[1], w), hi[1] = std::max(hi[1], w);
       }
       for (int k = 0; k < 2; ++k)
         if (lo[k] == hi[k]) lo[k] -= 0.5, hi[k] += 0.5;
       const auto bin = [&](double e, int k) { return std::clamp(int(std::floor((e - lo[k]) / (hi[k] - lo[k]) * bins)), 0, bins - 1); };
       truth->kind = GRID_TRUTH::KIND::Values;
       truth->w = truth->h = bins;
       truth->d = truth->t = 1;
       truth->spacing[0] = truth->spacing[1] = truth->spacing[2] = 1;
       truth->voxels.assign(size_t(bins) * bins, 0.0f);
       for (const auto& [u, w] : pairs) truth->voxels[size_t(bin(w, 1)) * bins + size_t(bin(u, 0))] += 1;
       truth->input = nullptr;
       return true;
     }},
    // The series' principal components over its time points, as many as it has (the prompt's own
    // count), each a time point of a new series; their signs free.
    {"series' principal components max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       if (!v || v->T() < 2) return false;
       const auto components = principalComponents(*v, v->T(), v->T(), [v](int x, int y, int z, int t) { return valueAt(*v, x, y, z, t); });
       if (components.empty()) return false;
       componentsAsTruth(*v, components, 0, v->T(), truth);
       return true;
     }},
    // The principal components of the set's 3D volumes stacked (all of them, the prompt's own count):
    // the first and the second, each a layer of a new document; their signs free.
    {"3D volumes' first principal component max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return volumesComponent(in.set, 0, truth); }},
    {"3D volumes' second principal component max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return volumesComponent(in.set, 1, truth); }},
    // The ROI geometry rows' forms (SweepVariantsRoiGeometry.cpp): the fixture's ball's distance maps,
    // shells and opening, the box's distances to its slices' edges, the balls' smoothed shape, the
    // zones between two concentric balls.
    {"ball's inside distances x100 max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return SurfaceDistanceForm(in.set, "ROI_1", true, truth); }},
    {"ball's outside distances x100 max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return SurfaceDistanceForm(in.set, "ROI_1", false, truth); }},
    {"ball's inside distances x100 within 100 mm max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return CappedInsideDistanceForm(in.set, "ROI_1", 100.0, truth); }},
    {"box's distances to its slices' edges x100 max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return DistanceToSliceEdgesForm(in.set, "ROI_2", truth); }},
    {"ball's first shell of 2 mm 1-Dice", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return ShellForm(in.set, "ROI_1", 2.0, 0, 3, truth); }},
    {"ball's second shell of 2 mm 1-Dice", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return ShellForm(in.set, "ROI_1", 2.0, 1, 3, truth); }},
    {"ball's core within its shells of 2 mm 1-Dice", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return ShellForm(in.set, "ROI_1", 2.0, 2, 3, truth); }},
    {"ball peeled and grown by 3 mm 1-Dice", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return PeeledAndGrownForm(in.set, "ROI_1", 3.0, 3.0, truth); }},
    {"balls smoothed by the majority of 2 voxels about 1-Dice", "Specify value = 2", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return SmoothedShapeForm(in.set, "balls_roi", 2.0, truth); }},
    {"ten zones between the concentric balls max |difference|", "Specify Integer = 10", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return ConcentricZonesForm(in.set, "outer_ball", "inner_ball", 10, truth); }},
    {"cone from the landmark to the ball 1-Dice", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return ConeForm(in.set, "ROI_1", truth); }},
    // The files a save writes, read back (SweepFilesOut.h): the layers as the state gives them (the
    // series is the active layer where the fixtures hold it).
    {"series saved max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return savedAsGiven(layerNamed(in.set, kOperand.series), "*", truth); }},
    {"ROI_1 saved max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return savedAsGiven(layerNamed(in.set, kOperand.roi), "*", truth); }},
    // The active series saved as a ".time" set of one NIfTI file a time point, its slices in
    // reverse order (the save asks whether to change the slice order, and the state's user answers
    // Yes), read back through the set's index file.
    {"series saved as a set, slices reversed max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return seriesSlicesReversed(layerNamed(in.set, kOperand.series), truth); }},
    // The kinetic-model set-up the document holds (the change of the state "changed", made in the
    // program's dialog), as the row of its bytes a document's is read back as (SweepFilesOut.h).
    {"kinetic-model set-up saved max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CDrawDoc* doc = in.set->GetDocument();
       if (!doc) return false;
       std::vector<uint8_t> block = doc->dynExpBlock;
       twk::files::clearFourDByte(&block);
       if (block.empty()) return false;
       truth->kind = GRID_TRUTH::KIND::Values;
       truth->w = int(block.size());
       truth->h = truth->d = 1;
       for (uint8_t b : block) truth->voxels.push_back(float(b));
       truth->file = "*";
       return true;
     }},
    // The active set's vector ROIs, in the document's order, as the table a list of them is read
    // back as (SweepFilesOut.h): a row a ROI of its t0, t1, x0, x1, y0, y1, z0 and z1.
    {"vector ROIs saved max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CDrawDoc* doc = in.set->GetDocument();
       if (!doc) return false;
       std::vector<const HIGHOBJ*> rois;
       for (const CDrawObj* o : doc->objects)
         if (o && o->kind == DRAWOBJ_SET) {
           const auto* set = static_cast<const CDrawSet*>(o);
           if (set->IsVectorRoi() && set->vroi->owner == in.set) rois.push_back(set->vroi);
         }
       if (rois.empty()) return false;
       truth->kind = GRID_TRUTH::KIND::Values;
       truth->w = 8;
       truth->h = int(rois.size());
       truth->d = 1;
       for (const HIGHOBJ* r : rois)
         for (double v : {double(r->t0), double(r->t1), r->x0, r->x1, r->y0, r->y1, r->z0, r->z1}) truth->voxels.push_back(float(v));
       truth->file = "*";
       return true;
     }},
    // The geometry rows: voxels permuted and reversed keeping their places in the patient, and the
    // header edits' fields. The turns to a plane hold the rotation dialog's values as the row gives
    // them (its window's button may set them to the view's projection).
    {"base volume turned to axial max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return turnedTo(in, kLeft, kBack, false, truth); }, false},
    {"base volume turned to axial placed header |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return turnedTo(in, kLeft, kBack, true, truth); }, false},
    {"base volume turned to coronal max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return turnedTo(in, kLeft, kFeet, false, truth); }, false},
    {"base volume turned to coronal placed header |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return turnedTo(in, kLeft, kFeet, true, truth); }, false},
    {"base volume turned to sagittal max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return turnedTo(in, kBack, kFeet, false, truth); }, false},
    {"base volume turned to sagittal placed header |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return turnedTo(in, kBack, kFeet, true, truth); }, false},
    {"base volume turned a quarter about z max |difference|", "Rotate Volume Orthogonally = 3 | 90", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = baseNamed(in, kOperand.series);
       if (!v) return false;
       permutedVoxels(*v, kQuarterTurnAboutZ, truth);
       return true;
     }},
    {"base volume turned a quarter about z placed header |difference|", "Rotate Volume Orthogonally = 3 | 90", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = baseNamed(in, kOperand.series);
       return v && permutedPlaces(*v, kQuarterTurnAboutZ, truth);
     }},
    {"base volume made isotropic max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return isotropic(in, false, truth); }},
    {"base volume made isotropic placed header |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return isotropic(in, true, truth); }},
    // The series shifted by the line segment drawn (from its first node to its second), and turned
    // about the sector's centre (its second node) by the angle from its first arm to its second, in
    // millimetres about the normal of the sector's plane.
    {"series shifted by the vector drawn max |difference|", "line segment drawn", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       DPOINT3D p[2];
       if (!guideNodes(in, 2, p)) return false;
       const double d[3] = {p[1].x - p[0].x, p[1].y - p[0].y, p[1].z - p[0].z};
       return movedInPlace(in, [d](int x, int y, int z) { return std::array<double, 3>{x - d[0], y - d[1], z - d[2]}; }, truth);
     }},
    {"series turned by the sector drawn max |difference|", "sector drawn", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       DPOINT3D p[3];
       const CVol* v = operand(in, kOperand.series);
       if (!v || !guideNodes(in, 3, p)) return false;
       const double s[3] = {v->spc.x, v->spc.y, v->spc.z};
       const double c[3] = {p[1].x * s[0], p[1].y * s[1], p[1].z * s[2]};
       const double a[3] = {p[0].x * s[0] - c[0], p[0].y * s[1] - c[1], p[0].z * s[2] - c[2]};
       const double b[3] = {p[2].x * s[0] - c[0], p[2].y * s[1] - c[1], p[2].z * s[2] - c[2]};
       double n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
       const double nn = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
       if (!(nn > 0)) return false;
       for (double& e : n) e /= nn;
       const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]), lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
       const double cosA = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (la * lb), sinA = nn / (la * lb);
       // The point each voxel comes from: the voxel turned back (by -angle about n, Rodrigues).
       return movedInPlace(in, [=](int x, int y, int z) {
         const double q[3] = {x * s[0] - c[0], y * s[1] - c[1], z * s[2] - c[2]};
         const double dot = n[0] * q[0] + n[1] * q[1] + n[2] * q[2];
         const double cr[3] = {n[1] * q[2] - n[2] * q[1], n[2] * q[0] - n[0] * q[2], n[0] * q[1] - n[1] * q[0]};
         std::array<double, 3> from{};
         for (int k = 0; k < 3; ++k) from[size_t(k)] = (q[k] * cosA - cr[k] * sinA + n[k] * dot * (1 - cosA) + c[k]) / s[k];
         return from;
       }, truth);
     }},
    // The series' display window of the time point shown: its full range; its full range inside
    // the single marked ROI; its 0.5th to 99.5th percentile.
    {"series' window over the time point shown header |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return fullRangeWindow(in, nullptr, truth); }},
    {"series' window over the ROI header |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* roi = operand(in, kOperand.roi);
       return roi && roi->IsROI() && fullRangeWindow(in, roi, truth);
     }},
    {"series' window between the percentiles of the time point shown header |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return percentileWindow(in, truth); }},
    // The view of the series as its projection shows it, one pixel a voxel: the slice and time
    // point shown, each pixel its voxel's value (an integer frame's picture is its values), the
    // pixel spacing the smallest of the series' spacings.
    {"series' slice shown as one slice max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       const VA_VOLPROJ* shown = in.view ? in.set->FindViewProjection(in.view) : nullptr;
       if (!v || !v->IsINT() || !shown || shown->projType != 0 || shown->slice < 0 || shown->slice >= v->D()) return false;
       for (int k = 0; k < 3; ++k)
         if (shown->rotation[k] != 0) return false;
       const int slice = shown->slice, t = std::clamp(in.view->CurrentTime(), 0, v->T() - 1);
       const double s = std::min({v->spc.x, v->spc.y, v->spc.z});
       if (v->spc.x != s || v->spc.y != s) return false;
       *truth = onGridOf(*v, 1, [](int, int, int, int) { return 0.0; });
       truth->d = 1;
       truth->spacing[2] = s;
       truth->voxels.clear();
       for (int y = 0; y < v->H(); ++y)
         for (int x = 0; x < v->W(); ++x) truth->voxels.push_back(float(valueAt(*v, x, y, slice, t)));
       truth->input = nullptr;
       return true;
     }},
    // Its place: the projection's orientation (the series' own, in its native plane), the image
    // position zero.
    {"series' slice shown as one slice placed header |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       const VA_VOLPROJ* shown = in.view ? in.set->FindViewProjection(in.view) : nullptr;
       if (!v || !v->IsINT() || !shown || shown->projType != 0) return false;
       for (int k = 0; k < 3; ++k)
         if (shown->rotation[k] != 0) return false;
       const double s = std::min({v->spc.x, v->spc.y, v->spc.z});
       const std::array<double, 3> row = axisDirection(*v, 0), col = axisDirection(*v, 1);
       std::vector<double> places;
       for (int y = 0; y < v->H(); ++y)
         for (int x = 0; x < v->W(); ++x)
           for (int a = 0; a < 3; ++a) places.push_back(x * s * row[size_t(a)] + y * s * col[size_t(a)]);
       const double spacing[3] = {s, s, s};
       placesTruth(v->W(), v->H(), 1, 1, spacing, std::move(places), truth);
       return true;
     }},
    // The rotation record's turn as it stands before the run (its dialog's own values; not where its
    // window's button sets the angles to the view's).
    {"base volume turned by the rotation record max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return turnedByRecord(in, g_RotateParms, false, truth); }, false},
    {"base volume turned by the rotation record placed header |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return turnedByRecord(in, g_RotateParms, true, truth); }, false},
    {"base volume turned to its landmarks' plane max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return turnedToLandmarks(in, false, truth); }},
    {"base volume turned to its landmarks' plane placed header |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return turnedToLandmarks(in, true, truth); }},
    // The first slice at the position typed, the orientation as it was, the others one slice spacing
    // apart along the normal (row x column).
    {"series placed at 10, 20, 30 header |difference|", "Specify Image Position = 10 | 20 | 30", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       if (!v || !v->frame) return false;
       const std::array<double, 3> n = axisDirection(*v, 0), c = axisDirection(*v, 1);
       const std::array<double, 3> normal{n[1] * c[2] - n[2] * c[1], n[2] * c[0] - n[0] * c[2], n[0] * c[1] - n[1] * c[0]};
       std::vector<double> places;
       for (int z = 0; z < v->D(); ++z)
         for (int y = 0; y < v->H(); ++y)
           for (int x = 0; x < v->W(); ++x)
             for (int a = 0; a < 3; ++a)
               places.push_back(10.0 * (a + 1) + x * v->spc.x * n[size_t(a)] + y * v->spc.y * c[size_t(a)] + z * v->spc.z * normal[size_t(a)]);
       const double spacing[3] = {v->spc.x, v->spc.y, v->spc.z};
       placesTruth(v->W(), v->H(), v->D(), v->T(), spacing, std::move(places), truth);
       truth->input = v;
       return true;
     }},
    // The letters typed, PARLIS: the screen's top P and bottom A, its left R and right L, the first
    // slice I and the last S: rows towards the left (+x), columns towards the front (-y), slices
    // towards the head (+z), the first slice where it was.
    {"series oriented PARLIS header |difference|", "Enter Orientation letters = PARLIS", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       if (!v || !v->frame || !v->imgPos) return false;
       const DPOINT3D first = v->imgPos[0];
       std::vector<double> places;
       for (int z = 0; z < v->D(); ++z)
         for (int y = 0; y < v->H(); ++y)
           for (int x = 0; x < v->W(); ++x) places.insert(places.end(), {first.x + x * v->spc.x, first.y - y * v->spc.y, first.z + z * v->spc.z});
       const double spacing[3] = {v->spc.x, v->spc.y, v->spc.z};
       placesTruth(v->W(), v->H(), v->D(), v->T(), spacing, std::move(places), truth);
       truth->input = v;
       return true;
     }},
    // The values typed (ms for times, in seconds in the headers; degrees) in every slice header of
    // the series, and the echo time and flip angle read back into every time point's record.
    {"series' TR set to 25 ms header |difference|", "TR (Repetition time) ms : 5 timepoints = 25", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return tagSet(in, 0, 0.025, false, truth); }},
    {"series' TE set to 25 ms header |difference|", "TE (Echo time) ms : 5 timepoints = 25", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return tagSet(in, 1, 0.025, true, truth); }},
    {"series' flip angle set to 25 degrees header |difference|", "Flip Angle deg : 5 timepoints = 25", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) { return tagSet(in, 2, 25.0, true, truth); }},
    // The echo times of a multi-echo series become its spin-lock times, the echo time the first
    // time point's; the other fields as they were.
    {"echo times as spin-lock times header |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       return recordsMade(in, truth, [](std::vector<DYNCRD>& r) {
         for (DYNCRD& e : r) e.spinLockTime = e.echoTime;
         for (DYNCRD& e : r) e.echoTime = r.front().echoTime;
       });
     }},
    // Every coordinate but the times the first time point's (the reserved field as it was).
    {"dynamic records but the time the first's header |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       return recordsMade(in, truth, [](std::vector<DYNCRD>& r) {
         for (DYNCRD& e : r) {
           const double time = e.time, timeEnd = e.timeEnd, reserved = e.reserved;
           e = r.front();
           e.time = time;
           e.timeEnd = timeEnd;
           e.reserved = reserved;
         }
       });
     }},
    // The two-phase kidney series: the series cut in place to the time point shown (its arterial
    // phase, the prompt's default) and the last (its equilibrium phase); a series of two kept as it is.
    {"series' arterial and equilibrium phases max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* v = operand(in, kOperand.series);
       if (!in.view || !v || v->T() < 2) return false;
       const int shown = in.view->CurrentTime();
       // The arterial phase must come before the last time point (the row refuses it there).
       if (v->T() > 2 && (shown < 0 || shown >= v->T() - 1)) return false;
       return timePoints(in, v->T() == 2 ? std::vector<int>{0, 1} : std::vector<int>{shown, v->T() - 1}, truth);
     }},
    // Cropping to the signal: the box of the voxels whose largest value over time reaches the
    // threshold's default fraction (0.1) of the largest of them, every time point, into a new document.
    {"volume cropped to its signal max |difference|", "", false,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       CVol* v = CDrawSet::WorkVolNonRoi(in.set, nullptr);
       if (!v || !v->frame || in.set->NumLayers() != 1) return false;
       std::vector<double> most(size_t(v->W()) * v->H() * v->D(), std::nan(""));
       double top = -std::numeric_limits<double>::infinity();
       for (int t = 0; t < v->T(); ++t)
         for (int z = 0, i = 0; z < v->D(); ++z)
           for (int y = 0; y < v->H(); ++y)
             for (int x = 0; x < v->W(); ++x, ++i) {
               const double e = valueAt(*v, x, y, z, t);
               if (std::isnan(e)) continue;
               most[size_t(i)] = std::isnan(most[size_t(i)]) ? e : std::max(most[size_t(i)], e);
               top = std::max(top, e);
             }
       int lo[3] = {v->W(), v->H(), v->D()}, hi[3] = {-1, -1, -1};
       for (int z = 0, i = 0; z < v->D(); ++z)
         for (int y = 0; y < v->H(); ++y)
           for (int x = 0; x < v->W(); ++x, ++i) {
             if (!(most[size_t(i)] >= 0.1 * top)) continue;
             const int at[3] = {x, y, z};
             for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], at[a]), hi[a] = std::max(hi[a], at[a]);
           }
       if (hi[0] < 0) return false;
       *truth = onGridOf(*v, v->T(), [](int, int, int, int) { return 0.0; });
       truth->w = hi[0] - lo[0] + 1;
       truth->h = hi[1] - lo[1] + 1;
       truth->d = hi[2] - lo[2] + 1;
       truth->voxels.clear();
       for (int t = 0; t < v->T(); ++t)
         for (int z = lo[2]; z <= hi[2]; ++z)
           for (int y = lo[1]; y <= hi[1]; ++y)
             for (int x = lo[0]; x <= hi[0]; ++x) {
               const double e = valueAt(*v, x, y, z, t);
               truth->voxels.push_back(std::isnan(e) ? kUndefined : float(e));
             }
       truth->input = nullptr;
       return true;
     }},
};

// A 3D acquisition of the fixtures' grid at the time given (seconds), its signal the series' at time
// point t plus the fraction given (a real volume where it holds one).
CDrawVol* acquisition(const wchar_t* name, double time, int t, double fraction) {
  CVol* vol = fixtureVolume(fraction != 0 ? FRM_REAL : FRM_INT, DIM3D{16, 16, 8, 1}, MODALITY_MR, name,
                            [=](int x, int y, int z, int) { return signal(x, y, z, t) + fraction; });
  vol->dyn[0].time = time;
  return fixtureLayer(vol);
}

const bool closedFormStates = RegisterVariants({
    {
        // Three 3D acquisitions of one grid in a document, listed out of their acquisition order
        // (20, 0 and 10 s), the first acquired real valued, beside the ball as their ROI.
        {"three 3D acquisitions out of order",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return OpenBeside(c, openDocument(c.app, L"acquisitions.twk", c.places.files / "acquisitions.twk",
                                             {acquisition(L"acquired_third.nii", 20, 4, 0), acquisition(L"acquired_first.nii", 0, 0, 0.25),
                                              acquisition(L"acquired_second.nii", 10, 2, 0), ballRoi()},
                                             {}, false));
         }},
        // A T1 map of the series (seconds, rising along x) beside it in its set, named as the
        // concentration conversion looks for it.
        {"T1 map beside the series",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return AddLayer(c.docs, fixtureLayer(fixtureVolume(FRM_REAL, DIM3D{16, 16, 8, 1}, MODALITY_MR, L"series_T1-map.nii",
                                                              [](int x, int, int, int) { return 0.8 + 0.05 * x; })),
                           false);
         }},
        // A volume of three time points' slices one period after the other along the depth, as a
        // volume of repeating slice positions is read: slice z at the position of slice z mod 8.
        {"slices of three time points along the depth",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CVol* vol = fixtureVolume(FRM_INT, DIM3D{16, 16, 24, 1}, MODALITY_MR, L"stacked.nii",
                                     [](int x, int y, int z, int) { return signal(x, y, z % 8, 1 + 2 * (z / 8)); });
           for (int z = 0; z < vol->D(); ++z) vol->imgPos[z] = DPOINT3D{0.0, 0.0, 2.0 * (z % 8)};
           return OpenBeside(c, openDocument(c.app, L"stacked.twk", c.places.files / "stacked.twk", {fixtureLayer(vol)}, {}, false));
         }},
    },
    {},
    {},
    {},
    {},
    {
        // The conversion typed, in place of the dialog's own, which on the one-document fixture
        // changes no voxel (its display window alone).
        {"Volume > Voxel Value Conversion > Linear conversion over ROI", FIXTURE::One, "typed: Linear Converison = 2 | 10 | 0 | 700"},
        // The stack of a document's 3D acquisitions, in place of the study's CT alone (a stack of one
        // time point, the CT again).
        {"Dynamic Analysis > Convert 3D layers to 4D volume", FIXTURE::Study, "three 3D acquisitions out of order"},
        // The acquisitions of each b-value combined where they differ (three directions), in place
        // of the series of time points, which these rows refuse.
        {"Dynamic Analysis > Aggregate", FIXTURE::One, "DWI series of three directions"},
        {"Dynamic Analysis > Aggregate by Median selection", FIXTURE::One, "DWI series of three directions"},
        // The series' conversion with a T1 map, by the method only a map allows, in place of the
        // fixture without one (on which only absolute enhancement is offered).
        {"Dynamic Analysis > Convert Volume to concentration (over optional ROI) > using T1-map", FIXTURE::One,
         "T1 map beside the series & typed: Method: = 2"},
        // The inverse of Time To Depth on a volume of repeating slice positions that no document
        // holds as a series already (after Time To Depth it gave back the series open beside).
        {"Volume > Depth To Time", FIXTURE::One, "slices of three time points along the depth"},
        // An exact mono-exponential decay over the echoes, its smoothing typed away, in place of the
        // series of time points, which this row refuses (its integer multi-echo series rounds the decay).
        {"Dynamic Analysis > Extrapolate Multi-echo volume into TE=0", FIXTURE::One,
         "exact multi-echo series & typed: Volume Smooth Parameters = | | 0.5"},
    },
});

}  // namespace

// The volumes of the files the states' users hand to a row (sweep_fixtures.py's volume(): the
// series' signal at its first time point, an integer in every voxel; its ball; the documents of the
// diffusion batches, SweepVariantsDynamic.cpp), to be found in the files a row writes of them: no
// document of the state is their input. Each on the fixtures' grid (1 x 1 x 2 mm) over its time
// points.
struct FIXTURE_FILE_FORM {
  const char* truth;
  const char* file;  // the files written that must hold it (GRID_TRUTH::file)
  // The slices of a multi-frame file split into files of one frame each, all at the one position
  // the file gives: the files of one place, in their order, its time points.
  bool frames;
  int t;
  double (*value)(int x, int y, int z, int t);
};
// The diffusion documents' signal at b-value b: the ball's tissue diffuses twice as fast.
double diffusionAt(int x, int y, int z, double b) { return std::round(signal(x, y, z, 0) * std::exp(-b * (inBall(x, y, z) ? 0.002 : 0.001))); }
const FIXTURE_FILE_FORM kFixtureFileForms[] = {
    {"fixtures' volume written max |difference|", "*", false, 1, [](int x, int y, int z, int) { return signal(x, y, z, 0); }},
    {"fixtures' ball written max |difference|", "*", false, 1, [](int x, int y, int z, int) { return inBall(x, y, z) ? 1.0 : 0.0; }},
    {"multi-frame file's frames written max |difference|", "*", true, 1, [](int x, int y, int z, int) { return signal(x, y, z, 0); }},
    // The second multi-frame file of the folder of them, of seed 5.
    {"second multi-frame file's frames written max |difference|", "*MF0002*", true, 1,
     [](int x, int y, int z, int) { return signal(x, y, z, 0) + 5; }},
    // The dynamic PET study's activity (sets/pet/PET01): the series' signal at each of its three
    // frames cut to an integer, stored as three times it plus one with a rescale slope of 0.37.
    {"PET study's activity written max |difference|", "*", false, 3,
     [](int x, int y, int z, int t) { return (std::trunc(signal(x, y, z, t)) * 3 + 1) * 0.37; }},
    // The diffusion documents' b-values 50 and 800 (their second and fourth time points), the two
    // their user types.
    {"b-values 50 and 800 kept max |difference|", "target/*", false, 2,
     [](int x, int y, int z, int t) { return diffusionAt(x, y, z, t == 0 ? 50 : 800); }},
};

std::vector<GRID_TRUTH> ClosedFormTruths(const STATE& state, const std::vector<CDrawDoc*>& docs, CDrawView* view,
                                         const std::vector<std::string>& names, bool windowsOwnValues) {
  std::vector<GRID_TRUTH> out;
  for (const FIXTURE_FILE_FORM& form : kFixtureFileForms) {
    if (std::find(names.begin(), names.end(), form.truth) == names.end()) continue;
    GRID_TRUTH truth;
    truth.kind = GRID_TRUTH::KIND::Values;
    truth.name = form.truth;
    truth.file = form.file;
    truth.w = kGrid.w;
    truth.h = kGrid.h;
    truth.d = form.frames ? 1 : kGrid.d;
    truth.t = form.frames ? kGrid.d : form.t;
    truth.spacing[2] = 2;
    // Slice z, or frame z as time point z: the same order of voxels.
    for (int t = 0; t < form.t; ++t)
      for (int z = 0; z < kGrid.d; ++z)
        for (int y = 0; y < truth.h; ++y)
          for (int x = 0; x < truth.w; ++x) truth.voxels.push_back(float(form.value(x, y, z, t)));
    out.push_back(std::move(truth));
  }
  CDrawDoc* doc = view && view->GetDocument() ? view->GetDocument() : docs.empty() ? nullptr : docs.front();
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!set) return out;
  const std::string stateName = StateName(state);
  for (const CLOSED_FORM& form : kClosedForms) {
    if (std::find(names.begin(), names.end(), form.truth) == names.end()) continue;
    if (*form.typed && (windowsOwnValues || stateName.find(form.typed) == std::string::npos)) continue;
    if (windowsOwnValues && !form.windowsToo) continue;
    GRID_TRUTH truth;
    if (!form.expected(FORM_INPUT{set, view}, &truth)) continue;
    truth.name = form.truth;
    truth.document = form.inputsDocument ? doc->GetTitle().toUtf8() : std::string();
    out.push_back(std::move(truth));
  }
  return out;
}

}  // namespace twk::sweep
