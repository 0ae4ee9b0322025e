// Lung ventilation curves (see LungDisplay.h).

#include "LungDisplay.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "AppOptions.h"
#include "CommandTable.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "PfHolder.h"
#include "Prompts.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "dynamics/LungVolumes.h"
#include "numerics/BreathingCurves.h"
#include "numerics/CurveTools.h"
#include "numerics/FreeKnotSpline.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"

namespace {

// The names carried by the error messages of the open, resolution, report and density paths.
constexpr const wchar_t* kInitName = L"CDlgLungDisplay::OnInitDialog";
constexpr const wchar_t* kResolutionName = L"CDlgLungDisplay::OnBnClickedSetTemporalResol";
constexpr const wchar_t* kReportName = L"CDlgLungDisplay::FillReport";
constexpr const wchar_t* kDensityName = L"CDlgLungDisplay::FitSplines";
// Colour of the spline overlays, drawn over either region's curve.
constexpr COLORREF kSplineColour = 0x00FF00;

// Hook that shows an opened state; TW_DlgLungDisplay calls it only when one is set.
TW_LUNGDISPLAYVIEW g_view;

// Takes a pf_malloc block of n doubles into a vector and frees it.
std::vector<double> adopt(double** block, int n) {
  std::vector<double> out;
  // A null block or n ≤ 0 gives an empty vector. Callers compare the size with the expected count
  // to detect a failed core call, and pf_free is called in every case.
  if (*block && n > 0) out.assign(*block, *block + n);
  pf_free(block);
  return out;
}

// "left"/"lft" makes the left lung, "right"/"rgt" the right one (case ignored).
bool namesLeft(const CString& name) {
  return PR_SubstringPresentNonCase(name.GetString(), L"left") || PR_SubstringPresentNonCase(name.GetString(), L"lft");
}
bool namesRight(const CString& name) {
  return PR_SubstringPresentNonCase(name.GetString(), L"right") || PR_SubstringPresentNonCase(name.GetString(), L"rgt");
}

// The stop question of the spline fits, asked from the threads that fit: the thread that runs the
// work pumps the events (so that Esc is seen), the others read the guard's flag.
struct FITSTOP {
  // The guard whose Poll pumps events; only the thread recorded as owner calls it.
  twk::ProgressGuard* progress = nullptr;
  std::thread::id owner;
};

bool fitStopped(void* context) {
  const auto* stop = static_cast<const FITSTOP*>(context);
  if (!stop || !stop->progress) return false;
  // Poll returning false means a stop was asked for, so the negation gives the fit's stop answer.
  if (std::this_thread::get_id() == stop->owner) return !stop->progress->Poll();
  return stop->progress->Stopped();
}

// The free-knot spline of a curve at its own times; empty when the fit fails.
bool fitSpline(const std::vector<double>& values, const std::vector<double>& times, int knots, TW_LUNGCURVE* out,
               bool show, FITSTOP* stop = nullptr) {
  // The outputs are cleared first, so a failed fit leaves an empty curve.
  out->values.clear();
  out->times.clear();
  if (values.empty() || values.size() != times.size()) return false;
  PR_FKNSPLINE record;
  record.iterations = 2000;
  // Without a context the fit cannot be stopped; the retry in TW_LungDisplayFitSplines runs that
  // way, with its messages shown.
  if (stop) {
    record.stop = fitStopped;
    record.stopContext = stop;
  }
  double *v = nullptr, *t = nullptr;
  int count = 0;
  if (!PR_OptimizeFreeKnotSpline(&record, values.data(), times.data(), int(values.size()), knots, 0.05, &v, &t, &count,
                                 show))
    return false;
  out->values = adopt(&v, count);
  out->times = adopt(&t, count);
  return true;
}

// |d| below 1e-100 gives 0 instead of an infinite or undefined quotient.
double ratio(double n, double d) { return std::fabs(d) < 1e-100 ? 0.0 : n / d; }

}  // namespace

void TW_SetLungDisplayView(TW_LUNGDISPLAYVIEW view) { g_view = std::move(view); }

bool TW_LungDisplayOpen(TW_LUNGDISPLAY* s, CDrawView* view) {
  s->view = view;
  CDrawDoc* doc = view ? view->GetDocument() : nullptr;
  if (doc) s->title = doc->GetTitle();
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  auto refuse = [](const wchar_t* message) {
    twk::showNamedError(kInitName, message);
    return false;
  };
  // A 4D layer in the active set and exactly two marked ROI layers are needed. None, or three or
  // more, give the first message; one gives the second.
  if (!set || !set->HasLayer4D()) return refuse(L"4D ROI is required");
  std::vector<CVol*> rois = set->GetMarkedRoiLayers(false, true);
  if (rois.empty() || rois.size() >= 3) return refuse(L"4D ROI is required");
  if (rois.size() == 1) return refuse(L"Exactly two ROIs are required");
  // Index 0 is the left lung: a first region without "left"/"lft" in its name changes places with
  // a second that has it; two names without a side word keep their order.
  if (!namesLeft(rois[0]->name) && namesLeft(rois[1]->name)) std::swap(rois[0], rois[1]);
  CVol* first = rois[0];
  if (first->GetDynType() != DYN_TIME) return refuse(L"Time dynamic dimension is required");
  double* axis = nullptr;
  // The first region's time axis sets the times of both regions; a failure here returns without a
  // message.
  if (!first->GetDynamicDimension(nullptr, nullptr, &axis, true)) return false;
  const int numT = first->T();
  s->nativeTimes = adopt(&axis, numT);
  if (int(s->nativeTimes.size()) != numT) return false;
  const double origin = s->nativeTimes[0];
  // The times are shifted to start at 0: for example, 12, 12.5 and 13 become 0, 0.5 and 1. The
  // span is then the last shifted time.
  for (double& t : s->nativeTimes) t -= origin;
  s->span = s->nativeTimes.back();
  // Native sampling is requested here; the resample below replaces this marker with the real step.
  s->resolution = TW_LUNG_NATIVE_SAMPLING;
  s->background = 0xFFFFFF;
  s->singleSlice = first->D() == 1;
  // Unit factor: the pixel area over 100 for a single slice (cm2), the voxel volume over 1000
  // otherwise (cm3).
  const double factor = s->singleSlice ? first->Vxy() / 100 : first->Vx() * first->Vy() * first->Vz() / 1000;

  s->regions.assign(2, {});
  for (int r = 0; r < 2; ++r) {
    TW_LUNGREGION& region = s->regions[size_t(r)];
    CVol* roi = rois[size_t(r)];
    region.vol = roi;
    if (roi->T() != numT) return false;
    // The core's curve holds voxel count x voxel volume; counts times the unit factor are exact.
    double* curve = roi->GetRoiVolumeCurve();
    if (!curve) return false;
    const double voxel = roi->Vx() * roi->Vy() * roi->Vz();
    // Each sample becomes a whole voxel count times the unit factor. For example, a 2 × 2 × 5 = 20
    // voxel and a curve value of 400 give 20 voxels, and 20 × 20 / 1000 = 0.4 cm3.
    for (int t = 0; t < numT; ++t) curve[t] = std::round(curve[t] / voxel) * factor;
    // The volume curve is put into dynamic order before it is adopted; the diaphragm curve below
    // is reordered the same way.
    roi->TacToDynamicOrder(curve);
    region.rawVolume = adopt(&curve, numT);
    const CDrawVol* layer = set->GetLayer(set->IndexOfVol(roi));
    region.colour = layer ? COLORREF(layer->filter.roiColor) : 0;
    double* diaphragm = VA_LungDiaphragmDisplacementCM(roi, true);
    if (!diaphragm) return false;
    roi->TacToDynamicOrder(diaphragm);
    region.rawDiaphragm = adopt(&diaphragm, numT);
  }
  TW_LungDisplayResample(s);
  return true;
}

bool TW_LungDisplayResample(TW_LUNGDISPLAY* s) {
  if (s->regions.size() != 2 || s->nativeTimes.empty()) return false;
  const int numT = int(s->nativeTimes.size());
  s->times.clear();
  for (TW_LUNGREGION& r : s->regions) {
    r.volume.clear();
    r.diaphragm.clear();
  }
  // Native sampling copies the times and curves unchanged and sets the resolution to the mean
  // step: for example, 21 points over 10 s give 0.5 s.
  if (s->resolution == TW_LUNG_NATIVE_SAMPLING) {
    s->times = s->nativeTimes;
    s->resolution = numT > 1 ? s->span / (numT - 1) : 0.0;
    for (TW_LUNGREGION& r : s->regions) {
      r.volume = r.rawVolume;
      r.diaphragm = r.rawDiaphragm;
    }
  } else {
    // Any other step is rounded to a whole number of intervals and then made exact. For example, a
    // span of 10 s at 3 s gives floor(3.33 + 0.5) + 1 = 4 samples and a step of 10 / 3 = 3.333 s.
    const int n = int(std::floor(s->span / s->resolution + 0.5)) + 1;
    if (n < 2) return false;
    s->resolution = s->span / (n - 1);
    s->times.resize(size_t(n));
    for (int k = 0; k < n; ++k) s->times[size_t(k)] = k * s->resolution;
    for (TW_LUNGREGION& r : s->regions) {
      double* v = PR_ResampleFunction(r.rawVolume.data(), s->nativeTimes.data(), numT, s->times.data(), n, false);
      double* d = PR_ResampleFunction(r.rawDiaphragm.data(), s->nativeTimes.data(), numT, s->times.data(), n, false);
      r.volume = adopt(&v, n);
      r.diaphragm = adopt(&d, n);
      if (int(r.volume.size()) != n || int(r.diaphragm.size()) != n) return false;
    }
  }
  s->resolutionText = FmtStr(L"%5.5lf sec", s->resolution);
  const int n = int(s->times.size());
  // Synchronise replaces both volume curves by their sample-by-sample mean, so 2.0 and 3.0 become
  // 2.5 in both. The diaphragm curves stay separate.
  if (s->synchronize) {
    std::vector<double>& left = s->regions[0].volume;
    const std::vector<double>& right = s->regions[1].volume;
    for (int k = 0; k < n; ++k) left[size_t(k)] = (left[size_t(k)] + right[size_t(k)]) * 0.5;
    s->regions[1].volume = left;
  }
  for (TW_LUNGREGION& r : s->regions) {
    int count = 0;
    twk::PfHolder<int> found(
        VA_CurveFindLocalExtremums(r.volume.data(), s->times.data(), n, s->extremumTolerance, &count));
    if (!found) return false;
    r.extremums.assign(found.get(), found.get() + count);
    // Each entry's sign is dropped and one is subtracted, so -5 and 5 both become 4.
    for (int& e : r.extremums) e = std::abs(e) - 1;
  }
  // Every resample refits the splines, so changing the resolution or synchronisation costs a full
  // fit and can be stopped with Esc.
  if (!TW_LungDisplayFitSplines(s)) return false;
  TW_LungDisplayUpdatePlotRange(s);
  return true;
}

bool TW_LungDisplayFitSplines(TW_LUNGDISPLAY* s) {
  const int n = int(s->times.size());
  // The fits take long on long curves: they report their progress and stop on Esc, which leaves
  // the results of the regions as they were before.
  twk::ProgressGuard progress(L"Lung curve splines", true);
  // The calling thread is recorded as owner; only that thread pumps events and steps the bar.
  FITSTOP stop{&progress, std::this_thread::get_id()};
  // The splines of every region are independent: they are fitted at once (silently), then taken
  // region by region in order as before; a fit that failed is run again with its message, and the
  // first failure stops.
  struct Fits {
    bool cycleFound = false;
    TW_LUNGCURVE cycle, inspiration, expiration;
    double inspirationSD = 0, expirationSD = 0;
    int knots = 0;
    TW_LUNGCURVE spline[3];  // cycle, full curve, diaphragm
    bool ok[3] = {false, false, false};
  };
  std::vector<Fits> fits(s->regions.size());
  for (size_t k = 0; k < s->regions.size(); ++k) {
    const TW_LUNGREGION& r = s->regions[k];
    Fits& f = fits[k];
    // A region whose curve length does not match the times ends the preparation. It and the
    // regions after it keep default fits, which wanted rejects and on which the final loop returns
    // false.
    if (int(r.volume.size()) != n || n < 1) break;
    double *cyc = nullptr, *cycT = nullptr, *in = nullptr, *inT = nullptr, *ex = nullptr, *exT = nullptr;
    int nc = 0, ni = 0, ne = 0;
    double unread = 0;
    // The cycle extraction runs one region after another on the calling thread, before the
    // parallel fits; its outputs are adopted only when a cycle was found.
    f.cycleFound = VA_CurveConstructSingleCycleMinMaxMin(nullptr, 0, r.volume.data(), s->times.data(), n,
                                                         s->extremumTolerance, 0, 0.1, &cyc, &cycT, &nc, &unread, &in,
                                                         &inT, &ni, &f.inspirationSD, &ex, &exT, &ne, &f.expirationSD);
    if (f.cycleFound) {
      f.cycle = {adopt(&cyc, nc), adopt(&cycT, nc)};
      f.inspiration = {adopt(&in, ni), adopt(&inT, ni)};
      f.expiration = {adopt(&ex, ne), adopt(&exT, ne)};
    }
    // The knots of the full-curve and diaphragm fits grow with the extremums found: density 3 and
    // 6 extremums give (3 - 1) × 6 + 1 = 13 knots.
    f.knots = (s->density - 1) * int(r.extremums.size()) + 1;
  }
  auto curveOf = [&](size_t k, int which) -> std::pair<const std::vector<double>*, const std::vector<double>*> {
    if (which == 0) return {&fits[k].cycle.values, &fits[k].cycle.times};
    return {which == 1 ? &s->regions[k].volume : &s->regions[k].diaphragm, &s->times};
  };
  // The cycle fit's knots depend only on the density; density 3 gives 5.
  auto knotsOf = [&](size_t k, int which) { return which == 0 ? 2 * s->density - 1 : fits[k].knots; };
  auto wanted = [&](size_t k, int which) {
    return int(s->regions[k].volume.size()) == n && n >= 1 && (which > 0 || fits[k].cycleFound);
  };
  // There are three jobs per region, with job = 3k + which, so job 4 is region 1's full curve.
  // Each job writes only its own slot in fits.
  const size_t jobs = fits.size() * 3;
  std::atomic<size_t> done{0};
  tbb::parallel_for(size_t(0), jobs, [&](size_t job) {
    const size_t k = job / 3;
    const int which = int(job % 3);
    // Jobs that start after a stop are skipped but still counted, so done always reaches jobs.
    if (wanted(k, which) && !progress.Stopped()) {
      const auto curve = curveOf(k, which);
      fits[k].ok[which] =
          fitSpline(*curve.first, *curve.second, knotsOf(k, which), &fits[k].spline[which], false, &stop);
    }
    const size_t finished = ++done;
    if (std::this_thread::get_id() == stop.owner) progress.Step(int64_t(finished), int64_t(jobs));
  });
  // A stop returns before any region is touched, so the state keeps its earlier splines.
  if (progress.Stopped()) return false;
  auto take = [&](size_t k, int which, TW_LUNGCURVE* to) {
    // A fit that failed silently is repeated without a stop context and with its message shown.
    if (!fits[k].ok[which]) {
      const auto curve = curveOf(k, which);
      return fitSpline(*curve.first, *curve.second, knotsOf(k, which), to, true);
    }
    *to = std::move(fits[k].spline[which]);
    return true;
  };
  for (size_t k = 0; k < s->regions.size(); ++k) {
    TW_LUNGREGION& r = s->regions[k];
    // Each region's results are cleared before they are refilled. A failure part way leaves this
    // region empty, while the regions before it already hold their new fits.
    r.cycle = {};
    r.inspiration = {};
    r.expiration = {};
    r.inspirationSD = r.expirationSD = 0;
    r.cycleSpline = {};
    r.fullSpline = {};
    r.diaphragmSpline = {};
    r.cycleDerivative.clear();
    if (int(r.volume.size()) != n || n < 1) return false;
    Fits& f = fits[k];
    r.inspirationSD = f.inspirationSD;
    r.expirationSD = f.expirationSD;
    if (f.cycleFound) {
      r.cycle = std::move(f.cycle);
      r.inspiration = std::move(f.inspiration);
      r.expiration = std::move(f.expiration);
      // The cycle spline and its derivative exist only when a min–max–min cycle was found.
      if (!take(k, 0, &r.cycleSpline)) return false;
      const int nc = int(r.cycle.values.size());
      double* derivative = PR_FuncDeriv(r.cycleSpline.values.data(), r.cycleSpline.times.data(), nc);
      r.cycleDerivative = adopt(&derivative, nc);
      if (int(r.cycleDerivative.size()) != nc) return false;
    }
    if (!take(k, 1, &r.fullSpline)) return false;
    if (!take(k, 2, &r.diaphragmSpline)) return false;
  }
  return true;
}

namespace {

// The curve region r shows in the current mode (values and times of equal length, or empty).
struct SHOWN {
  const std::vector<double>* values;
  const std::vector<double>* times;
};
SHOWN shownCurve(const TW_LUNGDISPLAY& s, const TW_LUNGREGION& r) {
  switch (s.mode) {
    case TW_LUNG_FULL: return {&r.volume, &s.times};
    case TW_LUNG_DIAPHRAGM: return {&r.diaphragm, &s.times};
    case TW_LUNG_CYCLE: return {&r.cycle.values, &r.cycle.times};
    case TW_LUNG_INSPIRATION: return {&r.inspiration.values, &r.inspiration.times};
    case TW_LUNG_EXPIRATION: return {&r.expiration.values, &r.expiration.times};
    // Any other mode, the derivative, is plotted against the cycle's times.
    default: return {&r.cycleDerivative, &r.cycle.times};
  }
}

}  // namespace

void TW_LungDisplayUpdatePlotRange(TW_LUNGDISPLAY* s) {
  // lo starts high and hi starts at 0, so an all-negative curve still reports a top of 0.
  double lo = 1e60, hi = 0;
  s->timeStart = 0;
  s->timeSpan = 0;
  for (const TW_LUNGREGION& r : s->regions) {
    const SHOWN c = shownCurve(*s, r);
    // A curve with mismatched lengths adds nothing to the range.
    if (c.values->size() != c.times->size()) continue;
    for (double v : *c.values) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    // Modes other than the full and diaphragm curves take the longest time axis among the shown
    // curves as the span.
    if (s->mode != TW_LUNG_FULL && s->mode != TW_LUNG_DIAPHRAGM && !c.times->empty())
      s->timeSpan = std::max(s->timeSpan, c.times->back());
  }
  // The full and diaphragm modes take the span from the first region's dynamic coordinates: the
  // last frame's midpoint less the first's. For example, frames [0,1] and [9,10] give 9.5 - 0.5 =
  // 9.
  if ((s->mode == TW_LUNG_FULL || s->mode == TW_LUNG_DIAPHRAGM) && !s->regions.empty() && s->regions[0].vol &&
      s->regions[0].vol->dyn) {
    const DYNCRD* dyn = s->regions[0].vol->dyn;
    const int last = s->regions[0].vol->T() - 1;
    s->timeSpan = 0.5 * (dyn[last].time + dyn[last].timeEnd) - 0.5 * (dyn[0].time + dyn[0].timeEnd);
  }
  // Without an offset base the range always includes 0.
  if (!s->offsetBase) lo = std::min(lo, 0.0);
  s->valueLow = lo;
  s->valueHigh = hi;
  s->timeStartLabel = FmtStr(L"%6.3lf", s->timeStart);
  s->timeSpanLabel = FmtStr(L"%6.3lf", s->timeSpan);
  if (s->mode == TW_LUNG_DIAPHRAGM) {
    s->valueLowLabel = FmtStr(L"%8.3lf cm", lo);
    s->valueHighLabel = FmtStr(L"%8.3lf cm", hi);
  } else {
    CString unit = s->singleSlice ? L"cm2" : L"cm3";
    if (s->mode == TW_LUNG_DERIVATIVE) unit += L"/sec";
    s->valueLowLabel = FmtStr(L"%8.3lf %s", lo, unit.GetString());
    s->valueHighLabel = FmtStr(L"%8.3lf %s", hi, unit.GetString());
  }
}

TW_PLOT_SCENE TW_LungDisplayScene(const TW_LUNGDISPLAY& s, const TW_PANE_RECT& pane) {
  TW_PLOT_SCENE scene;
  bool cleared = false;
  const bool shown[2] = {s.showLeft, s.showRight};
  for (int i = 0; i < int(s.regions.size()) && i < 2; ++i) {
    if (!shown[i]) continue;
    const TW_LUNGREGION& r = s.regions[size_t(i)];
    const SHOWN c = shownCurve(s, r);
    if (c.values->empty() || c.values->size() != c.times->size()) continue;
    double lo = s.valueLow, hi = s.valueHigh;
    const bool highlight = s.mode == TW_LUNG_FULL;
    // Each curve gets its own copies of the shared range, since the call can change lo and hi.
    // Extremum markers are drawn only in the full-curve mode, and the last argument is true only
    // for region 0.
    TW_DrawPaneTac(&scene, &lo, &hi, pane, c.values->data(), c.times->data(), int(c.values->size()), r.colour, r.colour,
                   s.background, 4, highlight ? r.extremums.data() : nullptr,
                   highlight ? int(r.extremums.size()) : 0, i == 0);
    cleared = cleared || i == 0;
    if (!s.spline) continue;
    const TW_LUNGCURVE* overlay = s.mode == TW_LUNG_FULL        ? &r.fullSpline
                                  : s.mode == TW_LUNG_CYCLE     ? &r.cycleSpline
                                  : s.mode == TW_LUNG_DIAPHRAGM ? &r.diaphragmSpline
                                                                : nullptr;
    if (!overlay || overlay->values.empty() || overlay->values.size() != overlay->times.size()) continue;
    lo = s.valueLow;
    hi = s.valueHigh;
    // A valid pointer to an empty marker list, for overlays that carry no extremums.
    static const int none = 0;
    TW_DrawPaneTac(&scene, &lo, &hi, pane, overlay->values.data(), overlay->times.data(), int(overlay->values.size()),
                   kSplineColour, kSplineColour, s.background, 0, &none, 0, false);
  }
  // The background is filled only when region 0's curve was drawn.
  scene.fillBackground = cleared;
  scene.background = s.background;
  return scene;
}

bool TW_LungDisplaySetDensity(TW_LUNGDISPLAY* s, int density) {
  if (density < 1) {
    // For example, asking for 0 while the density is 3 shows the message and keeps 3.
    twk::showNamedError(kDensityName, FmtStr(L"Spline density must be 1 or more; it stays %d", s->density));
    return false;
  }
  s->density = density;
  return true;
}

namespace {

// A handler's change made on a copy of the state, which replaces the state only when the change
// went through: a failed or stopped (Esc) resampling leaves the curves, the controls and the plot
// as they were.
bool changeState(TW_LUNGDISPLAY* s, const std::function<bool(TW_LUNGDISPLAY*)>& change) {
  // Copies the whole state; the change works on the copy, and the original is replaced only on
  // success.
  TW_LUNGDISPLAY next = *s;
  if (!change(&next)) return false;
  *s = std::move(next);
  return true;
}

}  // namespace

bool TW_LungDisplayRecalcSpline(TW_LUNGDISPLAY* s, int density) {
  // The density goes with the splines it gives: a stopped fit leaves both as they were.
  return changeState(s, [density](TW_LUNGDISPLAY* next) {
    // The density is set on the copy before the fit, so a refused density or a stopped fit also
    // leaves the shown density unchanged.
    return TW_LungDisplaySetDensity(next, density) && TW_LungDisplayFitSplines(next);
  });
}

bool TW_LungDisplaySetSynchronize(TW_LUNGDISPLAY* s, bool on) {
  return changeState(s, [on](TW_LUNGDISPLAY* next) {
    next->synchronize = on;
    // The plot range is recomputed even on failure, but a failed copy is dropped anyway.
    const bool ok = TW_LungDisplayResample(next);
    TW_LungDisplayUpdatePlotRange(next);
    return ok;
  });
}

bool TW_LungDisplayReset(TW_LUNGDISPLAY* s) {
  return changeState(s, [](TW_LUNGDISPLAY* next) {
    next->resolution = TW_LUNG_NATIVE_SAMPLING;
    const bool ok = TW_LungDisplayResample(next);
    TW_LungDisplayUpdatePlotRange(next);
    return ok;
  });
}

int TW_LungDisplayMostSamples(const TW_LUNGDISPLAY& s) {
  // At least one interval is counted, so a single time point still allows the per-interval count
  // plus one.
  const int intervals = std::max(int(s.nativeTimes.size()) - 1, 1);
  return TW_LUNG_SAMPLES_PER_INTERVAL * intervals + 1;
}

bool TW_LungDisplayApplyTemporalResolution(TW_LUNGDISPLAY* s, double resolution) {
  // A resolution above twice the span would leave a single sample (and a step of 0 / 0).
  if (!(resolution >= 0.00001 && resolution <= 100) || !(std::floor(s->span / resolution + 0.5) + 1 >= 2)) {
    twk::showNamedError(kResolutionName, L"Invalid temporal resolution");
    return false;
  }
  // Samples between the acquired time points are interpolated: more of them show nothing new and
  // only make the spline fits longer.
  const double samples = std::floor(s->span / resolution + 0.5) + 1;
  const int most = TW_LungDisplayMostSamples(*s);
  // A request over the sample cap is refused with the finest step shown. For example, a span of 10
  // s with a cap of 201 samples gives a finest step of 10 / 200 = 0.05 s.
  if (samples > most) {
    const int points = int(s->nativeTimes.size());
    twk::showNamedError(kResolutionName,
                        FmtStr(L"Temporal resolution %g sec would give %.0f samples of the %d time points; "
                               L"the finest is %g sec (%d samples)",
                               resolution, samples, points, s->span / (most - 1), most));
    return false;
  }
  return changeState(s, [resolution](TW_LUNGDISPLAY* next) {
    next->resolution = resolution;
    const bool ok = TW_LungDisplayResample(next);
    TW_LungDisplayUpdatePlotRange(next);
    return ok;
  });
}

bool TW_LungDisplaySetTemporalResolution(TW_LUNGDISPLAY* s) {
  double value = PR_SetValuePrecision(s->resolution, 4);
  // Cancel leaves the state as it is.
  if (!TW_EnterDouble(L"Temporal resolution (sec)", &value)) return false;
  return TW_LungDisplayApplyTemporalResolution(s, value);
}

void TW_LungDisplayFillReport(const TW_LUNGDISPLAY& s, CString* text) {
  const int n = int(s.times.size());
  const double timeSpan = n > 0 ? s.times.back() - s.times.front() : 0.0;
  *text = FmtStr(L"[Rgt and Lft] report for %s Samples = %u TimeSpan = %e\n",
                 PR_GetFileTitleName(s.title.GetString()).GetString(), unsigned(n), timeSpan);
  // The header line is written before the region check, so a refused report still holds it.
  if (s.regions.size() != 2) {
    twk::showNamedError(kReportName, L"Exactly two ROIs are required");
    return;
  }
  for (const TW_LUNGREGION& r : s.regions) {
    const CString& name = r.vol ? r.vol->name : CString();
    // The labels come from the layer names, not from the region order. A name with neither side
    // word ends the report there.
    const wchar_t* label = namesLeft(name) ? L"Lft" : namesRight(name) ? L"Rgt" : nullptr;
    if (!label) {
      twk::showNamedError(kReportName, L"Invalid ROI layer name");
      return;
    }
    // A region without a full cycle gets one line, and the other region is still reported.
    if (!r.HasCycle() || r.inspiration.values.empty() || r.expiration.values.empty()) {
      *text += CString(label) + L"No complete breathing cycle (minimum - maximum - minimum) in the volume curve\n";
      continue;
    }
    const std::vector<double>& cv = r.cycle.values;
    double fvc = 0, fev1 = 0, tidal = 0;
    // A failing core metric ends the whole report with the text written so far and no message
    // here.
    if (!VA_SpirometryCalculate(cv.data(), r.cycle.times.data(), int(cv.size()), &fvc, &fev1, &tidal)) return;
    const auto [minIt, maxIt] = std::minmax_element(cv.begin(), cv.end());
    const double minimum = *minIt, maximum = *maxIt;
    // ratio returns 0 for divisors near zero, so a flat curve yields 0 and not an infinity.
    const double fev1fvc = ratio(fev1, fvc);
    const std::vector<double>& v = r.inspiration.values;
    const std::vector<double>& t = r.inspiration.times;
    const std::vector<double>& w = r.expiration.values;
    const std::vector<double>& u = r.expiration.times;
    const double inspDuration = t.back() - t.front();
    const double inspCV = ratio(r.inspirationSD, inspDuration);
    const double inspSlope = ratio(v.back() - v.front(), inspDuration);
    // The relative slope divides the slope by the mean of the end values. For example, a rise from
    // 1.0 to 3.0 over 2 s gives a slope of 1 and 2 × 1 / 4 = 0.5 per second.
    const double inspRelative = ratio(2 * inspSlope, v.back() + v.front());
    const double expiDuration = u.back() - u.front();
    const double expiCV = ratio(r.expirationSD, expiDuration);
    const double expiSlope = ratio(w.back() - w.front(), expiDuration);
    const double expiRelative = ratio(2 * expiSlope, w.back() + w.front());
    const double slopeRatio = std::fabs(ratio(inspSlope, expiSlope));
    const auto [dLo, dHi] = std::minmax_element(r.diaphragm.begin(), r.diaphragm.end());
    const double diaphragmAmplitude = r.diaphragm.empty() ? 0.0 : *dHi - *dLo;
    const double volumeCV = PR_CoefficientOfVar(r.volume.data(), n);
    double up = 0, down = 0;
    if (!PR_GetAverageUpslopeAndDownslope(r.volume.data(), s.times.data(), n, &up, &down)) return;
    const double integralRatio = std::fabs(ratio(up, down));
    double incoherence = 0, norm = 0, doubleNorm = 0, period = 0, incoherence2 = 0, period2 = 0;
    if (!VA_CurveIncoherence(r.volume.data(), s.times.data(), n, 1.0, 0.01, &incoherence, &norm, &doubleNorm, &period,
                             true))
      return;
    if (!VA_CurveIncoherence2(r.volume.data(), s.times.data(), n, 0.01, &incoherence2, &period2, true)) return;

    auto line = [&](const wchar_t* format, double value) { *text += CString(label) + FmtStr(format, value); };
    // A 3D set reports min/max and spirometry on two unlabelled lines. A single slice gives each
    // figure its own labelled line, plus the durations and slopes.
    if (!s.singleSlice) {
      *text += FmtStr(L"MinVol= %8.3lf cm3\t MaxVol = %8.3lf cm3\n", minimum, maximum);
      *text += FmtStr(L"FEV1=%8.3lf cm3\t FVC=%8.3lf cm3\t FEV1/FVC=%5.5lf\t TidalVol=%5.3lf cm3\n", fev1, fvc, fev1fvc,
                      tidal);
    } else {
      line(L"MinArea(cm2) = %e\n", minimum);
      line(L"MaxArea(cm2) = %e\n", maximum);
      line(L"FEV1(cm2) = %e\n", fev1);
      line(L"FVC(cm2) = %e\n", fvc);
      line(L"FEV1FVC = %e\n", fev1fvc);
      line(L"TidalVol(cm2) = %e\n", tidal);
      line(L"DiaphragmAmplitude(cm2) = %e\n", diaphragmAmplitude);
      line(L"InspDuration(sec) = %e\n", inspDuration);
      line(L"InspDurationSD(sec) = %e\n", r.inspirationSD);
      line(L"InspDurationCV = %e\n", inspCV);
      line(L"InspRelativeSlope(1/sec) = %e\n", inspRelative);
      line(L"ExpiDuration(sec) = %e\n", expiDuration);
      line(L"ExpiDurationSD(sec) = %e\n", r.expirationSD);
      line(L"ExpiDurationCV = %e\n", expiCV);
      line(L"ExpiRelativeSlope(1/sec) = %e\n", expiRelative);
    }
    line(L"InspToExpiSlopeRatio = %e\n", slopeRatio);
    line(L"InspToExpiSlopeRatioIntegral = %e\n", integralRatio);
    line(L"VolumeCV = %e\n", volumeCV);
    line(L"Incoherence = %e\n", incoherence);
    line(L"NormIncoherence = %e\n", norm);
    line(L"DblNormIncoherence = %e\n", doubleNorm);
    line(L"IncoherencePeriod = %e\n", period);
    line(L"Incoherence2 = %e\n", incoherence2);
    line(L"Incoherence2period = %e\n", period2);
  }
}

bool TW_LungDisplayReport(const TW_LUNGDISPLAY& s) {
  CString text;
  TW_LungDisplayFillReport(s, &text);
  // The text goes to PR_NotepadExeOpenString with the options' temporary folder, and its result is
  // the command's result.
  return PR_NotepadExeOpenString(TW_Options().tempFolder, text.GetString());
}

void TW_DlgLungDisplay(CDrawView* view) {
  TW_LUNGDISPLAY state;
  // The state lives only for this call, so the view hook must finish with it before returning.
  if (!TW_LungDisplayOpen(&state, view)) return;
  if (g_view) g_view(&state);
}

// "Workflows > Lung (MR) > Display Lung Curves": the dialog on the view; nothing in the document changes.
TW_COMMAND_BINDINGS(lung_display) {
  // Binds the command to the dialog on the calling view.
  TW_BindOperation("TW_DlgLungDisplay", [](const TW_COMMAND_CALL& c) { TW_DlgLungDisplay(c.view); });
}
