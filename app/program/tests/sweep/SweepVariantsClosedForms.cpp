// The closed forms of the command sweep (SweepClosedForms.h): for each row whose output's every voxel
// is a function of the voxels of its input, that function written again from the row's definition
// (its rounding, its time points, its ROI, its voids), applied to the input as the state gives it.
// Each form names its input layer (as the row's operand selection picks it on the state) and the
// answers of the state it was written for (the values typed; the prompts' own defaults elsewhere).
#include "SweepClosedForms.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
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

struct CLOSED_FORM {
  const char* truth;  // its name, as the judge's entries name it
  const char* typed;  // words the state's name must hold (the answers the form was written for); "" any
  // The document the row's output lies in: the input's (true) or any (a new document).
  bool inputsDocument;
  std::function<bool(const FORM_INPUT&, GRID_TRUTH*)> expected;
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
       return true;
     }},
    // The ROI as integers: 1 inside it, 0 outside.
    {"ROI as integers max |difference|", "", true,
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       const CVol* roi = operand(in, kOperand.roi);
       if (!roi || !roi->IsROI()) return false;
       *truth = onGridOf(*roi, roi->T(), [&](int x, int y, int z, int t) { return insideRoi(roi, x, y, z, t) ? 1.0 : 0.0; });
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
     [](const FORM_INPUT& in, GRID_TRUTH* truth) {
       return overTime(in, truth, [](const CVol& v, int x, int y, int z) {
         double sum = 0;
         int count = 0;
         for (int t = 0; t < v.T(); ++t)
           if (const double e = valueAt(v, x, y, z, t); !std::isnan(e)) {
             sum += e;
             ++count;
           }
         return count ? sum / count : std::nan("");
       });
     }},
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
};

const bool closedFormStates = RegisterVariants({
    {},
    {},
    {},
    {},
    {},
    {
        // The conversion typed, in place of the dialog's own, which on the one-document fixture
        // changes no voxel (its display window alone).
        {"Volume > Voxel Value Conversion > Linear conversion over ROI", FIXTURE::One, "typed: Linear Converison = 2 | 10 | 0 | 700"},
    },
});

}  // namespace

std::vector<GRID_TRUTH> ClosedFormTruths(const STATE& state, const std::vector<CDrawDoc*>& docs, CDrawView* view,
                                         const std::vector<std::string>& names, bool windowsOwnValues) {
  std::vector<GRID_TRUTH> out;
  CDrawDoc* doc = view && view->GetDocument() ? view->GetDocument() : docs.empty() ? nullptr : docs.front();
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!set) return out;
  const std::string stateName = StateName(state);
  for (const CLOSED_FORM& form : kClosedForms) {
    if (std::find(names.begin(), names.end(), form.truth) == names.end()) continue;
    if (*form.typed && (windowsOwnValues || stateName.find(form.typed) == std::string::npos)) continue;
    GRID_TRUTH truth;
    if (!form.expected(FORM_INPUT{set, view}, &truth)) continue;
    truth.name = form.truth;
    truth.document = form.inputsDocument ? doc->GetTitle().toUtf8() : std::string();
    out.push_back(std::move(truth));
  }
  return out;
}

}  // namespace twk::sweep
