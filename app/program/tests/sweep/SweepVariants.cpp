// The command sweep's general variants: the layout of layers, marks, selections and documents the
// rows' refusals ask for (SweepStates.h).
#include <algorithm>
#include <limits>
#include <map>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "SweepHead.h"
#include "SweepStates.h"
#include "CString.h"
#include "CommandTable.h"
#include "VolProj.h"
#include "Vol.h"
#include "volume/VoxelAccess.h"

namespace twk::sweep {

namespace {

namespace fs = std::filesystem;

const DIM3D kSeriesGrid{16, 16, 8, 5};

// A second 3D volume on the grid, or a real-valued one.
CDrawVol* scaledVolume(const wchar_t* name, FRMTYPE type, double scale) {
  return fixtureLayer(fixtureVolume(type, kGrid, MODALITY_MR, name,
                                    [scale](int x, int y, int z, int) { return scale * twk::sweep::signal(x, y, z, 3); }));
}
// A lung of a breathing series: a half of the ball that grows and shrinks over the time points.
CDrawVol* lungRoi(const wchar_t* name, bool left) {
  return fixtureLayer(fixtureVolume(FRM_ROI, kSeriesGrid, MODALITY_MR, name, [left](int x, int y, int z, int t) {
    const int r2 = (x - 8) * (x - 8) + (y - 8) * (y - 8) + 4 * (z - 4) * (z - 4);
    return (left ? x < 8 : x >= 8) && r2 <= 12 + 4 * (t % 3) ? 1 : 0;
  }));
}

bool isVolume(const CVol* v, int timePoints) {
  return v && v->frame && !v->IsROI() && (timePoints > 1 ? v->T() > 1 : v->T() == 1);
}

int findLayer(const CDrawSet& set, const std::function<bool(const CVol*)>& want) {
  for (int i = 0; i < set.NumLayers(); ++i)
    if (want(set.GetLayerVol(i))) return i;
  return -1;
}

// Keeps the set's layers the predicate wants, in order; true when any went.
bool keepLayers(CDrawSet& set, const std::function<bool(const CVol*)>& keep) {
  bool removed = false;
  for (int i = set.NumLayers() - 1; i >= 0; --i)
    if (!keep(set.GetLayerVol(i))) removed = set.RemoveLayer(i, true) || removed;
  if (set.GetActive() >= set.NumLayers()) set.SetActive(0);
  return removed;
}

std::vector<CDrawSet*> vectorRois(CDrawDoc* doc) {
  std::vector<CDrawSet*> out;
  for (CDrawObj* obj : doc->objects)
    if (obj && obj->Kind() == DRAWOBJ_SET && static_cast<CDrawSet*>(obj)->IsVectorRoi()) out.push_back(static_cast<CDrawSet*>(obj));
  return out;
}

CDrawPoly* firstPolyline(CDrawDoc* doc) {
  for (CDrawObj* obj : doc->objects)
    if (obj && obj->Kind() == DRAWOBJ_POLY) return static_cast<CDrawPoly*>(obj);
  return nullptr;
}

// A variant over the active set; false where the state has none.
VARIANT onSet(const char* name, std::function<bool(CDrawSet& set, VARIANT_CONTEXT& c, const std::string& argument)> apply) {
  return {name, [apply](const std::string& argument, VARIANT_CONTEXT& c) {
            CDrawSet* set = ActiveSet(c.docs);
            return set && apply(*set, c, argument);
          }};
}

// Built where the layer is active after it (already active, too).
bool activate(CDrawSet& set, int i) {
  if (i < 0) return false;
  set.SetActive(i);
  return set.GetActive() == i;
}

bool layoutOf(CDrawSet& set, const std::string& t) {
  const bool want4D = t.find("4D") != std::string::npos, want3D = t.find("3D") != std::string::npos,
             wantRoi = t.find("ROI") != std::string::npos;
  bool have4D = false, have3D = false, haveRoi = false;
  keepLayers(set, [&](const CVol* v) {
    bool& have = !v ? have4D : v->IsROI() ? haveRoi : v->T() > 1 ? have4D : have3D;
    const bool want = !v ? false : v->IsROI() ? wantRoi : v->T() > 1 ? want4D : want3D;
    if (!want || have) return false;
    have = true;
    return true;
  });
  set.SetActive(0);
  // Built where the set holds one layer of each kind asked for, and nothing else.
  return have4D == want4D && have3D == want3D && haveRoi == wantRoi;
}

// The voxels in one of two ROIs of one grid and not in the other, counted voxel by voxel; -1 where
// their grids differ.
int64_t differingVoxels(const CVol* a, const CVol* b) {
  const DIM3D& da = a->frame->dim;
  const DIM3D& db = b->frame->dim;
  if (da.w != db.w || da.h != db.h || da.d != db.d || da.t != db.t) return -1;
  int64_t count = 0;
  for (int t = 0; t < da.t; ++t)
    for (int z = 0; z < da.d; ++z)
      for (int y = 0; y < da.h; ++y)
        for (int x = 0; x < da.w; ++x)
          count += twk::roiInsideFromDouble(twk::voxelValue(a->frame, x, y, z, t)) !=
                   twk::roiInsideFromDouble(twk::voxelValue(b->frame, x, y, z, t));
  return count;
}

// The mutual information of paired samples in nats (normalised: the two entropies' sum over the
// joint entropy), by a histogram of 64 bins a side, each spanning its samples' range (an empty range
// widened by a half on either side), each bin holding the samples from its lower edge up to its
// upper one, the last one both. Pairs with an undefined sample (NaN, infinite, void) are left out;
// -1 where none is left.
double mutualInformation(const std::vector<std::pair<double, double>>& samples, bool normalised) {
  constexpr int kBins = 64;
  std::vector<std::pair<double, double>> pairs;
  for (const auto& p : samples)
    if (!twk::isUndefinedReal(p.first) && !twk::isUndefinedReal(p.second)) pairs.push_back(p);
  if (pairs.empty()) return -1;
  const auto edgesOf = [&pairs](double std::pair<double, double>::*side) {
    double lo = pairs.front().*side, hi = lo;
    for (const auto& p : pairs) lo = std::min(lo, p.*side), hi = std::max(hi, p.*side);
    if (lo == hi) lo -= 0.5, hi += 0.5;
    std::vector<double> edges(kBins + 1);
    for (int k = 0; k <= kBins; ++k) edges[size_t(k)] = lo + (hi - lo) * k / kBins;
    edges.back() = hi;
    return edges;
  };
  const std::vector<double> ea = edgesOf(&std::pair<double, double>::first), eb = edgesOf(&std::pair<double, double>::second);
  const auto binOf = [](const std::vector<double>& edges, double v) {
    const auto above = std::upper_bound(edges.begin(), edges.end(), v);
    return std::min(int(above - edges.begin()) - 1, kBins - 1);
  };
  std::map<std::pair<int, int>, double> joint;
  std::map<int, double> ma, mb;
  for (const auto& [va, vb] : pairs) {
    const int i = binOf(ea, va), j = binOf(eb, vb);
    joint[{i, j}] += 1, ma[i] += 1, mb[j] += 1;
  }
  const double n = double(pairs.size());
  const auto entropy = [n](const auto& counts) {
    double h = 0;
    for (const auto& [bin, count] : counts) h -= count / n * std::log(count / n);
    return h;
  };
  const double ha = entropy(ma), hb = entropy(mb), hab = entropy(joint);
  return normalised ? (hab > 0 ? (ha + hb) / hab : 0) : ha + hb - hab;
}

// The root mean square of the differences and the zero-normalised cross correlation of the two
// marked volumes of the set (3D, of one grid), over the one marked ROI where there is one, computed
// voxel by voxel: what the two-volume measures tell of them; and their mutual information, plain and
// normalised. Nothing where the marks are otherwise.
void recordMarkedVolumesTruths(CDrawSet& set, VARIANT_CONTEXT& c) {
  std::vector<const CVol*> volumes, rois;
  for (int i = 0; i < set.NumLayers(); ++i)
    if (const CDrawVol* layer = set.GetLayer(i); layer && layer->IsMarked() && layer->vol && layer->vol->frame)
      (layer->vol->IsROI() ? rois : volumes).push_back(layer->vol);
  if (volumes.size() != 2 || rois.size() > 1 || c.docs.empty()) return;
  const FRAME* a = volumes[0]->frame;
  const FRAME* b = volumes[1]->frame;
  const FRAME* roi = rois.empty() ? nullptr : rois[0]->frame;
  const auto same = [](const DIM3D& p, const DIM3D& q) { return p.w == q.w && p.h == q.h && p.d == q.d && p.t == 1 && q.t == 1; };
  if (!same(a->dim, b->dim) || (roi && !same(a->dim, roi->dim))) return;
  std::vector<std::pair<double, double>> pairs;
  for (int z = 0; z < a->dim.d; ++z)
    for (int y = 0; y < a->dim.h; ++y)
      for (int x = 0; x < a->dim.w; ++x)
        if (!roi || twk::roiInsideFromDouble(twk::voxelValue(roi, x, y, z, 0)))
          pairs.push_back({twk::voxelValue(a, x, y, z, 0), twk::voxelValue(b, x, y, z, 0)});
  if (pairs.empty()) return;
  double squares = 0, ma = 0, mb = 0;
  for (const auto& [va, vb] : pairs) squares += (va - vb) * (va - vb), ma += va, mb += vb;
  ma /= double(pairs.size());
  mb /= double(pairs.size());
  double saa = 0, sbb = 0, sab = 0;
  for (const auto& [va, vb] : pairs) saa += (va - ma) * (va - ma), sbb += (vb - mb) * (vb - mb), sab += (va - ma) * (vb - mb);
  const std::string title = c.docs.front()->GetTitle().toUtf8();
  RecordTruth(title, "marked volumes' RMSD", std::sqrt(squares / double(pairs.size())));
  if (saa > 0 && sbb > 0) RecordTruth(title, "marked volumes' ZNCC", sab / std::sqrt(saa * sbb));
  if (const double mi = mutualInformation(pairs, false); mi >= 0) RecordTruth(title, "marked volumes' mutual information", mi);
  if (const double nmi = mutualInformation(pairs, true); nmi >= 0)
    RecordTruth(title, "marked volumes' normalised mutual information", nmi);
}

// The mutual information of each time point of the set's one 4D volume with the next, over its one
// ROI where that is marked, averaged over the pairs (plain and normalised): what the Cross4D
// measures tell of the series. Nothing where the set holds another layout.
void recordSeriesMutualInformation(CDrawSet& set, VARIANT_CONTEXT& c) {
  const CVol* series = nullptr;
  const CVol* roi = nullptr;
  int volumes = 0, rois = 0;
  for (int i = 0; i < set.NumLayers(); ++i)
    if (const CDrawVol* layer = set.GetLayer(i); layer && layer->vol && layer->vol->frame) {
      if (!layer->vol->IsROI()) ++volumes, series = layer->vol;
      else if (++rois, layer->IsMarked()) roi = layer->vol;
    }
  if (volumes != 1 || rois > 1 || !series || series->T() < 2 || c.docs.empty()) return;
  const FRAME* f = series->frame;
  if (roi && (roi->frame->dim.w != f->dim.w || roi->frame->dim.h != f->dim.h || roi->frame->dim.d != f->dim.d)) return;
  double sums[2] = {0, 0};
  for (int t = 0; t + 1 < f->dim.t; ++t) {
    std::vector<std::pair<double, double>> pairs;
    for (int z = 0; z < f->dim.d; ++z)
      for (int y = 0; y < f->dim.h; ++y)
        for (int x = 0; x < f->dim.w; ++x)
          if (!roi || twk::roiInsideFromDouble(twk::voxelValue(roi->frame, x, y, z, roi->frame->dim.t == 1 ? 0 : t)))
            pairs.push_back({twk::voxelValue(f, x, y, z, t), twk::voxelValue(f, x, y, z, t + 1)});
    for (const bool normalised : {false, true}) {
      const double v = mutualInformation(pairs, normalised);
      if (v < 0) return;
      sums[normalised] += v;
    }
  }
  const std::string title = c.docs.front()->GetTitle().toUtf8();
  RecordTruth(title, "series' mean mutual information of consecutive time points", sums[0] / (f->dim.t - 1));
  RecordTruth(title, "series' mean normalised mutual information of consecutive time points", sums[1] / (f->dim.t - 1));
}

// The Hausdorff distance (mm) between two ROIs of one grid: the farthest any voxel centre of either
// lies from the nearest of the other's, by the grid's spacing; -1 where their grids differ or one is
// empty.
double hausdorffDistance(const CVol* a, const CVol* b) {
  const DIM3D& da = a->frame->dim;
  const DIM3D& db = b->frame->dim;
  if (da.w != db.w || da.h != db.h || da.d != db.d) return -1;
  const auto centres = [](const CVol* roi) {
    std::vector<std::array<double, 3>> out;
    const DIM3D& d = roi->frame->dim;
    for (int z = 0; z < d.d; ++z)
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x)
          if (twk::roiInsideFromDouble(twk::voxelValue(roi->frame, x, y, z, 0))) out.push_back({x * roi->Vx(), y * roi->Vy(), z * roi->Vz()});
    return out;
  };
  const auto pa = centres(a), pb = centres(b);
  if (pa.empty() || pb.empty()) return -1;
  const auto directed = [](const std::vector<std::array<double, 3>>& from, const std::vector<std::array<double, 3>>& to) {
    double farthest = 0;
    for (const auto& p : from) {
      double nearest = std::numeric_limits<double>::infinity();
      for (const auto& q : to)
        nearest = std::min(nearest, (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]));
      farthest = std::max(farthest, nearest);
    }
    return std::sqrt(farthest);
  };
  return std::max(directed(pa, pb), directed(pb, pa));
}

// Two balls on voxels of three sizes (0.8 x 1.25 x 2.5 mm), their ROIs marked beside an unmarked
// image of them, in a document of their own made active: the farthest voxel of one from the other
// lies apart from it along every axis, so that a distance counted in voxels, or with one axis's
// spacing for another's, is another distance. Its truth, the sweep's count in millimetres.
bool ballsOnVoxelsOfThreeSizes(VARIANT_CONTEXT& c) {
  const DIM3D grid{18, 14, 7, 1};
  const SPC spacing{0.8, 1.25, 2.5};
  const auto ball = [spacing](double cx, double cy, double cz, double radius) {
    return [=](int x, int y, int z) {
      const double dx = x * spacing.x - cx, dy = y * spacing.y - cy, dz = z * spacing.z - cz;
      return dx * dx + dy * dy + dz * dz <= radius * radius;
    };
  };
  const auto first = ball(4.0, 5.0, 5.0, 3.0), second = ball(10.0, 11.5, 10.0, 4.5);
  const auto spaced = [&spacing](CVol* vol) {
    vol->spc = spacing;
    for (int z = 0; z < vol->D(); ++z) vol->imgPos[z].z = spacing.z * z;
    return vol;
  };
  CVol* image = spaced(fixtureVolume(FRM_INT, grid, MODALITY_MR, L"balls.nii", [&](int x, int y, int z, int) {
    return first(x, y, z) ? 300.0 : second(x, y, z) ? 200.0 : 20.0;
  }));
  CVol* a = spaced(fixtureVolume(FRM_ROI, grid, MODALITY_MR, L"first ball", [&](int x, int y, int z, int) { return first(x, y, z) ? 1.0 : 0.0; }));
  CVol* b = spaced(fixtureVolume(FRM_ROI, grid, MODALITY_MR, L"second ball", [&](int x, int y, int z, int) { return second(x, y, z) ? 1.0 : 0.0; }));
  CDrawDoc* doc = usersDocument(c, L"balls.twk", {fixtureLayer(image, false), fixtureLayer(a), fixtureLayer(b)}, {}, false);
  if (!besideFixture(c, doc)) return false;
  doc->GetActiveSet()->SetActive(0);
  if (const double distance = hausdorffDistance(a, b); distance >= 0) RecordTruth("balls.twk", "marked ROIs' Hausdorff distance mm", distance);
  return true;
}

// The mean of the set's first marked real 3D volume over its first marked 3D ROI, its undefined
// voxels left out: the first value of the report of the means over all ROIs. Nothing where the set
// holds no such pair on one grid.
void recordRealVolumeMeanOverRoi(CDrawSet& set, VARIANT_CONTEXT& c) {
  const CVol* volume = nullptr;
  const CVol* roi = nullptr;
  for (int i = 0; i < set.NumLayers(); ++i)
    if (const CDrawVol* layer = set.GetLayer(i); layer && layer->IsMarked() && layer->vol && layer->vol->frame) {
      const CVol* v = layer->vol;
      if (!volume && v->IsReal()) volume = v;
      if (!roi && v->IsROI() && v->T() == 1) roi = v;
    }
  if (!volume || !roi || volume->T() != 1 || c.docs.empty()) return;
  const FRAME* f = volume->frame;
  const FRAME* r = roi->frame;
  if (f->dim.w != r->dim.w || f->dim.h != r->dim.h || f->dim.d != r->dim.d) return;
  double sum = 0;
  int64_t count = 0;
  for (int z = 0; z < f->dim.d; ++z)
    for (int y = 0; y < f->dim.h; ++y)
      for (int x = 0; x < f->dim.w; ++x)
        if (const double v = twk::voxelValue(f, x, y, z, 0);
            twk::roiInsideFromDouble(twk::voxelValue(r, x, y, z, 0)) && !twk::isUndefinedReal(v))
          sum += v, ++count;
  if (count) RecordTruth(c.docs.front()->GetTitle().toUtf8(), "marked real volume's mean over the marked ROI", sum / double(count));
}

bool markRois(CDrawSet& set, VARIANT_CONTEXT& c, int want) {
  int rois = 0;
  for (int i = 0; i < set.NumLayers(); ++i)
    if (CVol* v = set.GetLayerVol(i); v && v->IsROI()) {
      set.SetLayerMarked(v, true);
      ++rois;
    }
  if (rois == 0) AddLayer(c.docs, ballRoi(), false);
  if (want == 2 && rois < 2) AddLayer(c.docs, boxRoi(true), false);
  // Two ROIs marked: the voxels that differ between them and the Hausdorff distance between them, as
  // the sweep counts them (the ROI difference and the Hausdorff measures tell them).
  std::vector<const CVol*> marked;
  for (int i = 0; i < set.NumLayers(); ++i)
    if (const CDrawVol* layer = set.GetLayer(i); layer && layer->IsMarked() && layer->vol && layer->vol->frame && layer->vol->IsROI())
      marked.push_back(layer->vol);
  if (want == 2 && marked.size() == 2 && !c.docs.empty())
    if (const int64_t differing = differingVoxels(marked[0], marked[1]); differing >= 0)
      RecordTruth(c.docs.front()->GetTitle().toUtf8(), "marked ROIs' differing voxels", double(differing));
  if (want == 2 && marked.size() == 2 && !c.docs.empty())
    if (const double distance = hausdorffDistance(marked[0], marked[1]); distance >= 0)
      RecordTruth(c.docs.front()->GetTitle().toUtf8(), "marked ROIs' Hausdorff distance mm", distance);
  return true;
}

bool selectSeed(VARIANT_CONTEXT& c, bool single) {
  CDrawDoc* doc = c.docs.empty() ? nullptr : c.docs.front();
  if (!doc) return false;
  std::vector<CDrawSet*> seeds = vectorRois(doc);
  if (seeds.empty()) return false;
  if (single)
    for (size_t i = 1; i < seeds.size(); ++i) {
      doc->RemoveObject(seeds[i]);
      delete seeds[i];
    }
  doc->SetSelection({seeds.front()});
  return true;
}

bool selectPolyline(VARIANT_CONTEXT& c, bool spline) {
  CDrawDoc* doc = c.docs.empty() ? nullptr : c.docs.front();
  CDrawPoly* poly = doc ? firstPolyline(doc) : nullptr;
  if (!poly) return false;
  if (spline) {
    CDrawPoly* copy = poly->Clone();
    if (!copy) return false;
    copy->spline = 1;
    copy->tension = 0.5;
    CDrawObj* obj = copy;
    doc->AddObject(&obj, true);
    poly = copy;
  }
  doc->SetSelection({poly});
  return true;
}

const bool registered = RegisterVariants({
    {
        {"film view off",
         [](const std::string&, VARIANT_CONTEXT& c) {
           // Built where no view of the state's documents shows the film view after it.
           bool off = !c.docs.empty();
           for (CDrawDoc* d : c.docs)
             for (CDrawView* view : d->Views())
               if (CDrawSet* s = d->GetActiveSet())
                 if (VA_VOLPROJ* p = s->FindViewProjection(view); p && p->filmView) {
                   s->SetFilmView(p, false);
                   off = off && !p->filmView;
                 }
           return off;
         }},
        onSet("3D volume active",
              [](CDrawSet& set, VARIANT_CONTEXT&, const std::string&) {
                return activate(set, findLayer(set, [](const CVol* v) { return isVolume(v, 1) && v->D() > 1; }));
              }),
        onSet("4D volume active",
              [](CDrawSet& set, VARIANT_CONTEXT&, const std::string&) {
                return activate(set, findLayer(set, [](const CVol* v) { return isVolume(v, 2); }));
              }),
        onSet("CT volume active",
              [](CDrawSet& set, VARIANT_CONTEXT&, const std::string&) {
                const int i = findLayer(set, [](const CVol* v) { return isVolume(v, 1); });
                if (i < 0) return false;
                set.GetLayerVol(i)->modality = MODALITY_CT;
                return activate(set, i);
              }),
        onSet("PET series",
              [](CDrawSet& set, VARIANT_CONTEXT&, const std::string&) {
                const int i = findLayer(set, [](const CVol* v) { return isVolume(v, 2); });
                if (i < 0) return false;
                set.GetLayerVol(i)->modality = MODALITY_PET;
                return activate(set, i);
              }),
        onSet("real volume active",
              [](CDrawSet& set, VARIANT_CONTEXT& c, const std::string&) {
                if (!AddLayer(c.docs, scaledVolume(L"t1_real.nii", FRM_REAL, 1), true)) return false;
                recordRealVolumeMeanOverRoi(set, c);
                return true;
              }),
        onSet("two real volumes",
              [](CDrawSet&, VARIANT_CONTEXT& c, const std::string&) {
                return AddLayer(c.docs, scaledVolume(L"map_a.nii", FRM_REAL, 1), true) &&
                       AddLayer(c.docs, scaledVolume(L"map_b.nii", FRM_REAL, 0.5), false);
              }),
        onSet("two ROIs marked", [](CDrawSet& set, VARIANT_CONTEXT& c, const std::string&) { return markRois(set, c, 2); }),
        onSet("ROI marked", [](CDrawSet& set, VARIANT_CONTEXT& c, const std::string&) { return markRois(set, c, 1); }),
        onSet("ROI active",
              [](CDrawSet& set, VARIANT_CONTEXT&, const std::string&) {
                return activate(set, findLayer(set, [](const CVol* v) { return v && v->IsROI(); }));
              }),
        onSet("4D and 3D layers", [](CDrawSet& set, VARIANT_CONTEXT&, const std::string&) { return layoutOf(set, "4D 3D"); }),
        onSet("3D layer and ROI", [](CDrawSet& set, VARIANT_CONTEXT&, const std::string&) { return layoutOf(set, "3D ROI"); }),
        onSet("4D layer and ROI", [](CDrawSet& set, VARIANT_CONTEXT&, const std::string&) { return layoutOf(set, "4D ROI"); }),
        // The series and the ball's ROI alone, both marked, the series active: what the measures over
        // the series' ROI take, their mutual information recorded.
        onSet("4D layer and its ROI marked",
              [](CDrawSet& set, VARIANT_CONTEXT& c, const std::string&) {
                if (!layoutOf(set, "4D ROI")) return false;
                for (int i = 0; i < set.NumLayers(); ++i)
                  if (CVol* v = set.GetLayerVol(i)) set.SetLayerMarked(v, true);
                recordSeriesMutualInformation(set, c);
                return true;
              }),
        onSet("4D, 3D and ROI layers",
              [](CDrawSet& set, VARIANT_CONTEXT&, const std::string&) { return layoutOf(set, "4D 3D ROI"); }),
        onSet("active layer alone",
              [](CDrawSet& set, VARIANT_CONTEXT&, const std::string&) {
                const CVol* active = set.GetActiveVol();
                keepLayers(set, [active](const CVol* v) { return v == active; });
                return active && set.NumLayers() == 1;
              }),
        onSet("one volume marked",
              [](CDrawSet& set, VARIANT_CONTEXT&, const std::string&) {
                // The active volume stays marked (the first volume where an ROI is active), the others not.
                const CVol* kept = set.GetActiveVol();
                if (!kept || kept->IsROI()) {
                  const int i = findLayer(set, [](const CVol* v) { return v && v->frame && !v->IsROI(); });
                  kept = i < 0 ? nullptr : set.GetLayerVol(i);
                }
                if (!kept) return false;
                set.SetLayerMarked(kept, true);
                for (int i = 0; i < set.NumLayers(); ++i)
                  if (CVol* v = set.GetLayerVol(i); v && !v->IsROI() && v != kept) set.SetLayerMarked(v, false);
                return true;
              }),
        onSet("two 3D volumes marked",
              [](CDrawSet& set, VARIANT_CONTEXT& c, const std::string&) {
                for (int i = 0; i < set.NumLayers(); ++i)
                  if (CVol* v = set.GetLayerVol(i); v && !v->IsROI() && v->T() > 1) set.SetLayerMarked(v, false);
                activate(set, findLayer(set, [](const CVol* v) { return isVolume(v, 1); }));
                if (!AddLayer(c.docs, scaledVolume(L"t2.nii", FRM_INT, 0.8), false)) return false;
                recordMarkedVolumesTruths(set, c);
                return true;
              }),
        onSet("4D ROIs left and right",
              [](CDrawSet& set, VARIANT_CONTEXT& c, const std::string&) {
                for (int i = 0; i < set.NumLayers(); ++i)
                  if (CVol* v = set.GetLayerVol(i); v && v->IsROI()) set.SetLayerMarked(v, false);
                return AddLayer(c.docs, lungRoi(L"left lung", true), false) && AddLayer(c.docs, lungRoi(L"right lung", false), false);
              }),
        onSet("ROI named",
              [](CDrawSet&, VARIANT_CONTEXT& c, const std::string& argument) {
                return AddLayer(c.docs, ballRoi(CString::fromUtf8(argument).GetString()), false);
              }),
        onSet("volume named",
              [](CDrawSet&, VARIANT_CONTEXT& c, const std::string& argument) {
                return AddLayer(c.docs, volume3D(CString::fromUtf8(argument).GetString()), false);
              }),
        {"seed selected", [](const std::string&, VARIANT_CONTEXT& c) { return selectSeed(c, false); }},
        {"single seed", [](const std::string&, VARIANT_CONTEXT& c) { return selectSeed(c, true); }},
        {"polyline selected", [](const std::string&, VARIANT_CONTEXT& c) { return selectPolyline(c, false); }},
        {"spline selected", [](const std::string&, VARIANT_CONTEXT& c) { return selectPolyline(c, true); }},
        {"DICOM document",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return OpenBeside(c, OpenDicomSeries(c.frame, c.places.files / "dicom"));
         }},
        {"folder",
         [](const std::string& argument, VARIANT_CONTEXT& c) {
           // Only a folder of the worker's own places (the program folder's data tree among them).
           const fs::path folder = fs::path(argument);
           if (argument.rfind(c.root.parent_path().string() + "/", 0) != 0 || fs::exists(folder)) return false;
           fs::create_directories(folder);
           c.madeFolders.push_back(folder);
           return true;
         }},
        // Another row's output made first, as its user runs that row before this one.
        {"after",
         [](const std::string& argument, VARIANT_CONTEXT& c) {
           for (const TW_COMMAND_ROW* row : TW_CommandRows())
             if (TW_RowMenuPath(row) == argument) return c.runRow(row->id);
           return false;
         }},
    },
    {
        {"Film View", {"film view off"}},
        {"3D CT volume is required", {"CT volume active"}},
        {"3D volume is required|Blanket ROI should have the same number of timepoints", {"3D volume active"}},
        {"4D volume is required", {"4D volume active", "one document"}},
        {"4D PET volume is required|PET volume (is )?required", {"PET series"}},
        {"Real valued volume is required", {"real volume active"}},
        {"two REAL volumes|two probability layers", {"two real volumes"}},
        {"[Tt]wo (marked |[Ee]nabled )?ROIs|Two ROI enabled layers", {"two ROIs marked"}},
        {"ROI is not present or enabled", {"ROI marked"}},
        {"Ambiguous Layer Configuration", {"ROI active", "one volume marked"}},
        {"Active ROI volume is required", {"ROI active"}},
        {"Exactly two raster layers|Exactly 2 layers", {"4D and 3D layers", "3D layer and ROI", "4D layer and ROI"}},
        {"exactly three layers|3 layers are expected", {"4D, 3D and ROI layers"}},
        {"Single layer entity is expected|One layer document is required", {"active layer alone"}},
        {"Single non-ROI enabled layer", {"one volume marked"}},
        {"2 or 3 enabled volume layers|Equal dimensions are expected|at least non-roi layers", {"two 3D volumes marked"}},
        {"4D ROI is required", {"4D ROIs left and right"}},
        {": ([A-Z][a-z]+) ROI is required", {"ROI named $1"}, true},
        {"Layer containing (.+) not found", {"ROI named $1", "volume named $1"}},
        {"several seeds|More than one Vector ROI", {"seed selected"}},
        {"Single seed is expected|Single Landmark is required", {"single seed"}},
        {"Polyline object should be selected|Single polyline needs to be selected", {"polyline selected"}},
        {"No splines were found", {"spline selected"}},
        {"No PHI is present", {"DICOM document"}},
        {"Folder does not exist : (.+)", {"folder $1"}},
        {"Exactly two open documents|Two documents should be opened|Exactly two documents are required", {"two documents"}},
        {"Single Opened document is expected", {"one document"}},
        {"PET document is not present|Exactly 3 documents", {"PET, CT and atlas"}},
    },
    {
        // The reports over the real-valued layers: a real volume marked beside the ROI.
        {"Measure > All Layers Vicinity Irregularity 2D", {"real volume active"}},
        {"Measure > All Real Volumes : calculate mean over all ROIs", {"real volume active"}},
        // Four landmarks not on one plane (the CT's), so that the plane's fitting error is no 0.
        {"Transform > Landmark alignment to a single Z-slice", {"PET, CT and atlas"}},
    },
});

// The mutual information rows run where the sweep computes what they tell: the two 3D volumes marked
// beside the ROI (the one-document fixture marks the 4D series too, whose time points they would
// take one by one), and the series alone with its ROI. The Hausdorff distances run on two balls
// whose voxels' sides all differ (on the fixture's 1 x 1 x 2 mm voxels the farthest pair lay in one
// slice, where millimetres are voxels).
const bool registeredMeasured = RegisterVariants({
    {
        {"two balls marked on voxels of three sizes", [](const std::string&, VARIANT_CONTEXT& c) { return ballsOnVoxelsOfThreeSizes(c); }},
    },
    {},
    {},
    {},
    {},
    {
        {"Measure > Two Layers with optional ROI : Mutual Information ", FIXTURE::One, "two 3D volumes marked"},
        {"Measure > Two Layers with optional ROI : Mutual Information NORM", FIXTURE::One, "two 3D volumes marked"},
        {"CDrawSet::Cross4DMutualInfoOverRoi", FIXTURE::One, "4D layer and its ROI marked"},
        {"Measure > Hausdorff distance > Area-based distance", FIXTURE::One, "two balls marked on voxels of three sizes"},
        {"Measure > Hausdorff distance > Edge-based distance", FIXTURE::One, "two balls marked on voxels of three sizes"},
    },
});

}  // namespace

}  // namespace twk::sweep
