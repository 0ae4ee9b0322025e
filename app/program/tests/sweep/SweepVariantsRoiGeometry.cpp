// The command sweep's truths of ROI geometry: what the distance maps, shells, peels, smoothings and
// zones of an ROI must hold, counted again by the sweep voxel by voxel from the ROI the state gives
// (SweepClosedForms.h: the forms are computed only for the rows held to them), and the states of
// known shapes the rows that need another ROI than the fixture's ball run on (ROW_TRUE_STATE).
//
// Distances are Euclidean between voxel centres on the ROI's spacing: a voxel of the ROI measures to
// the nearest voxel outside it, a voxel outside to the nearest voxel of it (the volume's edge is no
// surface). A chamfer or wave metric of neighbour steps lies off them on every diagonal (a 3-4-5
// chamfer 0.06 voxel on the first, more farther on), so they are held to the hundredth they are told in.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "CommandSweep.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "HighObj.h"
#include "MainFrame.h"
#include "SweepClosedForms.h"
#include "SweepFixtures.h"
#include "SweepHead.h"
#include "SweepStates.h"
#include "SweepTruths.h"
#include "Vol.h"
#include "volume/VoxelAccess.h"

namespace twk::sweep {

namespace {

constexpr double kInfinite = std::numeric_limits<double>::infinity();

// The layer of the set whose volume's name ends in the name, an ROI; null where there is none.
const CVol* roiNamed(CDrawSet* set, const char* name) {
  const std::string end = name;
  for (int i = 0; set && i < set->NumLayers(); ++i) {
    const CVol* v = set->GetLayerVol(i);
    const std::string own = v ? v->name.toUtf8() : std::string();
    if (v && v->frame && v->IsROI() && own.size() >= end.size() && own.compare(own.size() - end.size(), end.size(), end) == 0) return v;
  }
  return nullptr;
}

bool inRoi(const CVol& roi, int x, int y, int z, int t) { return twk::roiInsideFromDouble(twk::voxelValue(roi.frame, x, y, z, t)); }

size_t indexOf(const CVol& v, int x, int y, int z) { return (size_t(z) * v.H() + y) * v.W() + x; }

// The distance of every voxel of time point t to the nearest voxel centre on the other side of the
// ROI's surface (voxel units with unit spacing, else millimetres), counted over every pair; infinite
// where the other side holds no voxel.
std::vector<double> distancesAcross(const CVol& roi, int t, bool voxelUnits) {
  const double s[3] = {voxelUnits ? 1.0 : roi.spc.x, voxelUnits ? 1.0 : roi.spc.y, voxelUnits ? 1.0 : roi.spc.z};
  std::vector<std::array<int, 3>> sides[2];
  for (int z = 0; z < roi.D(); ++z)
    for (int y = 0; y < roi.H(); ++y)
      for (int x = 0; x < roi.W(); ++x) sides[inRoi(roi, x, y, z, t) ? 1 : 0].push_back({x, y, z});
  std::vector<double> out(size_t(roi.W()) * roi.H() * roi.D(), kInfinite);
  for (int side = 0; side < 2; ++side)
    for (const auto& p : sides[side]) {
      double least = kInfinite;
      for (const auto& q : sides[1 - side]) {
        const double dx = (p[0] - q[0]) * s[0], dy = (p[1] - q[1]) * s[1], dz = (p[2] - q[2]) * s[2];
        least = std::min(least, dx * dx + dy * dy + dz * dz);
      }
      out[indexOf(roi, p[0], p[1], p[2])] = std::sqrt(least);
    }
  return out;
}

// A Values truth on the ROI's grid of one time point (or of its time points), every voxel the form's
// value (NaN: undefined).
GRID_TRUTH valuesOn(const CVol& roi, int times, const std::function<double(int, int, int, int)>& form) {
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Values;
  truth.w = roi.W();
  truth.h = roi.H();
  truth.d = roi.D();
  truth.t = times;
  truth.spacing[0] = roi.spc.x;
  truth.spacing[1] = roi.spc.y;
  truth.spacing[2] = roi.spc.z;
  for (int t = 0; t < times; ++t)
    for (int z = 0; z < truth.d; ++z)
      for (int y = 0; y < truth.h; ++y)
        for (int x = 0; x < truth.w; ++x) truth.voxels.push_back(float(form(x, y, z, t)));
  return truth;
}

// A distance in millimetres as the maps store it: hundredths, halves up.
double hundredths(double mm) { return std::floor(mm * 100.0 + 0.5); }

}  // namespace

bool SurfaceDistanceForm(CDrawSet* set, const char* roiName, bool inside, GRID_TRUTH* truth) {
  const CVol* roi = roiNamed(set, roiName);
  if (!roi) return false;
  std::vector<std::vector<double>> across;
  for (int t = 0; t < roi->T(); ++t) across.push_back(distancesAcross(*roi, t, false));
  *truth = valuesOn(*roi, roi->T(), [&](int x, int y, int z, int t) {
    const double d = across[size_t(t)][indexOf(*roi, x, y, z)];
    // The side not asked for, and a voxel with no surface to measure to, hold no distance.
    return inRoi(*roi, x, y, z, t) != inside || !std::isfinite(d) ? std::nan("") : hundredths(d);
  });
  return true;
}

bool CappedInsideDistanceForm(CDrawSet* set, const char* roiName, double capMm, GRID_TRUTH* truth) {
  const CVol* roi = roiNamed(set, roiName);
  if (!roi) return false;
  const std::vector<double> across = distancesAcross(*roi, 0, false);
  *truth = valuesOn(*roi, 1, [&](int x, int y, int z, int) {
    return inRoi(*roi, x, y, z, 0) ? hundredths(std::min(across[indexOf(*roi, x, y, z)], capMm)) : 0.0;
  });
  return true;
}

bool DistanceToSliceEdgesForm(CDrawSet* set, const char* roiName, GRID_TRUTH* truth) {
  const CVol* roi = roiNamed(set, roiName);
  // The box is the row's operand where it is the active ROI (elsewhere the ball is).
  if (!roi || set->GetActiveVol() != roi) return false;
  // Each slice's ROI must be a rectangle (its own convex hull, whatever the hull's rule of voxels):
  // its edge voxels are those with a face neighbour in the plane outside it or off the slice.
  std::vector<double> toEdge(size_t(roi->W()) * roi->H() * roi->D(), std::nan(""));
  for (int z = 0; z < roi->D(); ++z) {
    int lo[2] = {roi->W(), roi->H()}, hi[2] = {-1, -1}, count = 0;
    for (int y = 0; y < roi->H(); ++y)
      for (int x = 0; x < roi->W(); ++x)
        if (inRoi(*roi, x, y, z, 0)) {
          lo[0] = std::min(lo[0], x), lo[1] = std::min(lo[1], y), hi[0] = std::max(hi[0], x), hi[1] = std::max(hi[1], y);
          ++count;
        }
    if (!count) continue;
    if (count != (hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1)) return false;
    std::vector<std::array<int, 2>> edge;
    for (int y = lo[1]; y <= hi[1]; ++y)
      for (int x = lo[0]; x <= hi[0]; ++x)
        if (x == lo[0] || x == hi[0] || y == lo[1] || y == hi[1]) edge.push_back({x, y});
    for (int y = lo[1]; y <= hi[1]; ++y)
      for (int x = lo[0]; x <= hi[0]; ++x) {
        double least = kInfinite;
        for (const auto& e : edge) {
          const double dx = (x - e[0]) * roi->spc.x, dy = (y - e[1]) * roi->spc.y;
          least = std::min(least, dx * dx + dy * dy);
        }
        toEdge[indexOf(*roi, x, y, z)] = hundredths(std::sqrt(least));
      }
  }
  *truth = valuesOn(*roi, 1, [&](int x, int y, int z, int) { return toEdge[indexOf(*roi, x, y, z)]; });
  return true;
}

bool ShellForm(CDrawSet* set, const char* roiName, double width, int shell, int shells, GRID_TRUTH* truth) {
  const CVol* roi = roiNamed(set, roiName);
  if (!roi) return false;
  const std::vector<double> across = distancesAcross(*roi, 0, false);
  // Shell k (from 0) holds the ROI's voxels whose inside distance lies in (k width, (k + 1) width];
  // the last holds the rest.
  *truth = RegionOn("", "", *roi, [&](int x, int y, int z) {
    if (!inRoi(*roi, x, y, z, 0)) return false;
    const double d = across[indexOf(*roi, x, y, z)];
    return d > shell * width && (shell == shells - 1 || d <= (shell + 1) * width);
  });
  return true;
}

bool PeeledAndGrownForm(CDrawSet* set, const char* roiName, double peel, double grow, GRID_TRUTH* truth) {
  const CVol* roi = roiNamed(set, roiName);
  if (!roi) return false;
  // In each slice: peeled by the disc of the radius, the voxels whose every voxel of the slice within
  // it is the ROI's (the nearest voxel outside farther than it); grown back, the voxels within the
  // radius of one of them. (The ROI's enclosed holes stay as they are; the states' ROIs have none.)
  const auto near = [roi](const std::array<int, 3>& p, const std::array<int, 3>& q, double r) {
    const double dx = (p[0] - q[0]) * roi->spc.x, dy = (p[1] - q[1]) * roi->spc.y;
    return p[2] == q[2] && dx * dx + dy * dy <= r * r * (1 + 1e-9);
  };
  std::vector<std::array<int, 3>> in, out, core;
  for (int z = 0; z < roi->D(); ++z)
    for (int y = 0; y < roi->H(); ++y)
      for (int x = 0; x < roi->W(); ++x) (inRoi(*roi, x, y, z, 0) ? in : out).push_back({x, y, z});
  for (const auto& p : in)
    if (std::none_of(out.begin(), out.end(), [&](const std::array<int, 3>& q) { return near(p, q, peel); })) core.push_back(p);
  *truth = RegionOn("", "", *roi, [&](int x, int y, int z) {
    const std::array<int, 3> p{x, y, z};
    return std::any_of(core.begin(), core.end(), [&](const std::array<int, 3>& q) { return near(p, q, grow); });
  });
  return true;
}

bool SmoothedShapeForm(CDrawSet* set, const char* roiName, double radius, GRID_TRUTH* truth) {
  const CVol* roi = roiNamed(set, roiName);
  if (!roi) return false;
  // A voxel is inside where more than half of the ball of the radius (voxels) about it is, the
  // ball's voxels on the grid counted (those off the grid are outside the ROI).
  std::vector<std::array<int, 3>> ball;
  const int r = int(std::floor(radius));
  for (int c = -r; c <= r; ++c)
    for (int b = -r; b <= r; ++b)
      for (int a = -r; a <= r; ++a)
        if (a * a + b * b + c * c <= radius * radius) ball.push_back({a, b, c});
  *truth = RegionOn("", "", *roi, [&](int x, int y, int z) {
    size_t in = 0;
    for (const auto& o : ball) {
      const int a = x + o[0], b = y + o[1], c = z + o[2];
      if (a >= 0 && b >= 0 && c >= 0 && a < roi->W() && b < roi->H() && c < roi->D() && inRoi(*roi, a, b, c, 0)) ++in;
    }
    return 2 * in > ball.size();
  });
  return true;
}

bool ConcentricZonesForm(CDrawSet* set, const char* first, const char* second, int zones, GRID_TRUTH* truth) {
  const CVol *a = roiNamed(set, first), *b = roiNamed(set, second);
  if (!a || !b || a->W() != b->W() || a->H() != b->H() || a->D() != b->D()) return false;
  const auto count = [](const CVol& v) {
    int64_t n = 0;
    for (int z = 0; z < v.D(); ++z)
      for (int y = 0; y < v.H(); ++y)
        for (int x = 0; x < v.W(); ++x) n += inRoi(v, x, y, z, 0);
    return n;
  };
  const CVol& inner = count(*a) <= count(*b) ? *a : *b;
  const CVol& outer = &inner == a ? *b : *a;
  // In voxels: a voxel of the outer ROI outside the inner one lies at s = a / (a + b), a its distance
  // to the inner ROI, b to the nearest voxel outside the outer one; its zone 1 + floor(s zones).
  const std::vector<double> toInner = distancesAcross(inner, 0, true), toOutside = distancesAcross(outer, 0, true);
  *truth = valuesOn(*a, 1, [&](int x, int y, int z, int) {
    if (!inRoi(outer, x, y, z, 0) || inRoi(inner, x, y, z, 0)) return 0.0;
    const double da = toInner[indexOf(outer, x, y, z)], db = toOutside[indexOf(outer, x, y, z)];
    return std::min(double(zones), 1 + std::floor(da / (da + db) * zones));
  });
  return true;
}

bool ConeForm(CDrawSet* set, const char* roiName, GRID_TRUTH* truth) {
  const CVol* roi = roiNamed(set, roiName);
  if (!roi || !set->GetDocument()) return false;
  // The apex: the centre of the set's one vector ROI's box (voxel units, a voxel i spanning
  // [i, i + 1)), clipped to the grid in the plane.
  std::vector<const CDrawSet*> landmarks;
  for (const CDrawObj* o : set->GetDocument()->objects)
    if (const auto* v = o && o->kind == DRAWOBJ_SET ? static_cast<const CDrawSet*>(o) : nullptr; v && v->IsVectorRoi() && v->vroi->owner == set)
      landmarks.push_back(v);
  if (landmarks.size() != 1) return false;
  const auto* b = landmarks.front()->vroi;
  const auto clip = [](double a, double hi) { return std::clamp(a, 0.0, hi); };
  const double apex[3] = {(clip(std::min(b->x0, b->x1), roi->W()) + clip(std::max(b->x0, b->x1), roi->W())) / 2,
                          (clip(std::min(b->y0, b->y1), roi->H()) + clip(std::max(b->y0, b->y1), roi->H())) / 2,
                          (b->z0 + b->z1) / 2};
  // The voxels the segments from the apex to every ROI voxel's centre pass through (sampled every
  // twentieth of a voxel), the ROI and the apex's voxel with them.
  std::vector<uint8_t> in(size_t(roi->W()) * roi->H() * roi->D(), 0);
  const auto mark = [&](double x, double y, double z) {
    const int a = int(std::floor(x)), b2 = int(std::floor(y)), c = int(std::floor(z));
    if (a >= 0 && b2 >= 0 && c >= 0 && a < roi->W() && b2 < roi->H() && c < roi->D()) in[indexOf(*roi, a, b2, c)] = 1;
  };
  mark(apex[0], apex[1], apex[2]);
  for (int z = 0; z < roi->D(); ++z)
    for (int y = 0; y < roi->H(); ++y)
      for (int x = 0; x < roi->W(); ++x) {
        if (!inRoi(*roi, x, y, z, 0)) continue;
        const double to[3] = {x + 0.5 - apex[0], y + 0.5 - apex[1], z + 0.5 - apex[2]};
        const double length = std::sqrt(to[0] * to[0] + to[1] * to[1] + to[2] * to[2]);
        const int steps = int(std::ceil(length * 20)) + 1;
        for (int k = 0; k <= steps; ++k) {
          const double f = double(k) / steps;
          mark(apex[0] + f * to[0], apex[1] + f * to[1], apex[2] + f * to[2]);
        }
      }
  *truth = RegionOn("", "", *roi, [&](int x, int y, int z) { return in[indexOf(*roi, x, y, z)] != 0; });
  return true;
}

namespace {

// The set's layer whose volume is named so, or -1.
int layerIndex(const CDrawSet& set, const wchar_t* name) {
  for (int i = 0; i < set.NumLayers(); ++i)
    if (const CVol* v = set.GetLayerVol(i); v && v->name == CString(name)) return i;
  return -1;
}

// The fixture's box ROI (ROI_2, a rectangle of 5 x 5 voxels on slices 2 to 5) marked and active, the
// operand of the rows that take the active marked ROI: each of its slices is its own convex hull.
bool boxActive(VARIANT_CONTEXT& c) {
  CDrawSet* set = ActiveSet(c.docs);
  const int i = set ? layerIndex(*set, L"ROI_2") : -1;
  if (i < 0) return false;
  set->SetLayerMarked(set->GetLayerVol(i), true);
  set->SetActive(i);
  return set->GetActive() == i;
}

// An empty ROI drawn_roi of the fixture's grid, marked and active: the ROI a rasterisation fills,
// where the fixture's ball would hide what it drew. A polyline the user clicks on the centres of the
// voxels (4, 4), (11, 4), (11, 11) and (4, 11) of the slice the view shows with film view off (the
// middle one, 4), its nodes floored to voxels and filled by the even-odd rule at voxel centres, its
// edges drawn too, is the square of those voxels: recorded as a Region truth of the active document.
bool emptyRoiActive(VARIANT_CONTEXT& c) {
  CDrawVol* roi = fixtureLayer(fixtureVolume(FRM_ROI, kGrid, MODALITY_MR, L"drawn_roi", [](int, int, int, int) { return 0.0; }));
  const CVol* vol = roi->vol;
  if (!AddLayer(c.docs, roi, true)) return false;
  const CDrawSet* set = ActiveSet(c.docs);
  if (!set || set->GetActiveVol() != vol || !set->GetDocument()) return false;
  RecordGridTruth(RegionOn("polyline's square filled 1-Dice", set->GetDocument()->GetTitle().toUtf8(), *vol,
                           [](int x, int y, int z) { return z == 4 && x >= 4 && x <= 11 && y >= 4 && y <= 11; }));
  return true;
}

// The fixture's polyline taken away (placed for the film view, it lies elsewhere over the slice
// shown with film view off): the polylines left are those the user draws.
bool fixturePolylineTakenAway(VARIANT_CONTEXT& c) {
  CDrawDoc* doc = c.docs.empty() ? nullptr : c.docs.front();
  if (!doc) return false;
  std::vector<CDrawObj*> polylines;
  for (CDrawObj* o : doc->objects)
    if (o && o->kind == DRAWOBJ_POLY) polylines.push_back(o);
  if (polylines.empty()) return false;
  doc->SetSelection({});
  for (CDrawObj* o : polylines) {
    doc->RemoveObject(o);
    delete o;
  }
  return true;
}

// The nodes of the polyline the user clicks on the centres of the voxels (5, 6), (10, 6) and (10, 11)
// of the plane shown (the polyline tool's states), recorded as Nodes truths of the active document:
// the polyline finished there (its rubber-band point dropped), and closed (an unfilled contour ending
// with a copy of its first node).
// A Nodes truth of the active document: the voxels (x, y) on the slice the active view shows plus
// `slices`.
bool nodesKnown(VARIANT_CONTEXT& c, const char* name, const std::vector<std::array<int, 2>>& voxels, int slices = 0) {
  const CDrawSet* set = ActiveSet(c.docs);
  const CDrawView* view = c.frame->ActiveView();
  const VA_VOLPROJ* p = view ? view->GetProjection() : nullptr;
  if (!set || !set->GetDocument() || !p) return false;
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Nodes;
  truth.name = name;
  truth.document = set->GetDocument()->GetTitle().toUtf8();
  for (const auto& v : voxels) truth.points.push_back({v[0], v[1], p->slice + slices});
  RecordGridTruth(std::move(truth));
  return true;
}

bool clickedNodesKnown(VARIANT_CONTEXT& c) {
  return nodesKnown(c, "clicked polyline's nodes mm", {{5, 6}, {10, 6}, {10, 11}}) &&
         nodesKnown(c, "clicked polyline closed's nodes mm", {{5, 6}, {10, 6}, {10, 11}, {5, 6}});
}

// A disc's ring drawn on slice 1 (voxels 2 to 3 from (8, 8)) and a square's outline on slice 6 (the
// voxels 5 to 11 along x and y at its border) of the fixture's grid, active: filled, the disc lies in
// the square, so that the cylinder of their union is the square on every slice and that of their
// intersection the disc.
bool discAndSquareDrawn(VARIANT_CONTEXT& c) {
  const auto r2 = [](int x, int y) { return (x - 8) * (x - 8) + (y - 8) * (y - 8); };
  const auto square = [](int x, int y) { return x >= 5 && x <= 11 && y >= 5 && y <= 11; };
  CDrawVol* roi = fixtureLayer(fixtureVolume(FRM_ROI, kGrid, MODALITY_MR, L"drawn_contours", [=](int x, int y, int z, int) {
    if (z == 1) return r2(x, y) >= 4 && r2(x, y) <= 9 ? 1.0 : 0.0;
    if (z == 6) return square(x, y) && (x == 5 || x == 11 || y == 5 || y == 11) ? 1.0 : 0.0;
    return 0.0;
  }));
  const CVol* vol = roi->vol;
  if (!AddLayer(c.docs, roi, true)) return false;
  const CDrawSet* set = ActiveSet(c.docs);
  if (!set || set->GetActiveVol() != vol || !set->GetDocument()) return false;
  const std::string document = set->GetDocument()->GetTitle().toUtf8();
  RecordGridTruth(RegionOn("drawn contours' union on every slice 1-Dice", document, *vol, [=](int x, int y, int) { return square(x, y); }, vol));
  RecordGridTruth(RegionOn("drawn contours' intersection on every slice 1-Dice", document, *vol, [=](int x, int y, int) { return r2(x, y) <= 9; }, vol));
  return true;
}

// Two concentric balls of 1 mm voxels on 20 x 20 x 16, about (10, 10, 8), of radii 7 and 3 voxels:
// their image and their ROIs (outer_ball, inner_ball), both marked, beside the fixture's document.
bool concentricBalls(VARIANT_CONTEXT& c) {
  const DIM3D grid{20, 20, 16, 1};
  const auto r2 = [](int x, int y, int z) { return (x - 10) * (x - 10) + (y - 10) * (y - 10) + (z - 8) * (z - 8); };
  const auto iso = [&grid](FRMTYPE type, const wchar_t* name, const std::function<double(int, int, int)>& value) {
    CVol* vol = fixtureVolume(type, grid, MODALITY_MR, name, [value](int x, int y, int z, int) { return value(x, y, z); });
    vol->spc.z = 1.0;
    for (int z = 0; z < vol->D(); ++z) vol->imgPos[z].z /= 2.0;
    return fixtureLayer(vol);
  };
  CDrawVol* image = iso(FRM_INT, L"concentric.nii", [&](int x, int y, int z) { return r2(x, y, z) <= 9 ? 300.0 : r2(x, y, z) <= 49 ? 100.0 : 0.0; });
  CDrawVol* outer = iso(FRM_ROI, L"outer_ball", [&](int x, int y, int z) { return r2(x, y, z) <= 49 ? 1.0 : 0.0; });
  CDrawVol* inner = iso(FRM_ROI, L"inner_ball", [&](int x, int y, int z) { return r2(x, y, z) <= 9 ? 1.0 : 0.0; });
  CDrawDoc* doc = usersDocument(c, L"concentric.twk", {image, outer, inner}, {}, false);
  if (!besideFixture(c, doc)) return false;
  doc->GetActiveSet()->SetActive(1);
  return true;
}

const bool registered = RegisterVariants({
    {
        {"the box ROI marked and active", [](const std::string&, VARIANT_CONTEXT& c) { return boxActive(c); }},
        {"an empty ROI active", [](const std::string&, VARIANT_CONTEXT& c) { return emptyRoiActive(c); }},
        {"the fixture's polyline taken away", [](const std::string&, VARIANT_CONTEXT& c) { return fixturePolylineTakenAway(c); }},
        {"a disc and a square drawn on slices apart", [](const std::string&, VARIANT_CONTEXT& c) { return discAndSquareDrawn(c); }},
        {"concentric balls marked", [](const std::string&, VARIANT_CONTEXT& c) { return concentricBalls(c); }},
        {"the clicked nodes known", [](const std::string&, VARIANT_CONTEXT& c) { return clickedNodesKnown(c); }},
        // The polyline drawn with the polyline tool on the centres of (4, 4), (11, 4), (11, 11) and
        // (4, 11), its copy on the next slice.
        {"the drawn polyline's copy on the next slice known",
         [](const std::string&, VARIANT_CONTEXT& c) { return nodesKnown(c, "drawn polyline on the next slice's nodes mm", {{4, 4}, {11, 4}, {11, 11}, {4, 11}}, 1); }},
    },
    {},
    {},
    {},
    {},
    {
        // The distance to each slice's hull on a shape that is its own hull (on the ball, whose
        // discs' hull takes voxels beside them, no truth knows the hull's voxels).
        {"Workflows > BrainPrint > Wave distance to convex hull", FIXTURE::One, "the box ROI marked and active"},
        // The ball smoothed among the balls apart, 1 mm voxels (the fixture's ball is two voxels
        // deep a side, which a ball of 2 voxels' radius counted in voxels would flatten).
        // Each with the prompt's own value typed: the prompt offers the value last taken, which the
        // sweep's typed runs change.
        {"ROI > Smooth Shape", FIXTURE::One, "balls apart with their ROI & typed: Specify value = 2"},
        {"ROI > Multiple Zones Concentric Objects generation", FIXTURE::One, "concentric balls marked & typed: Specify Integer = 10"},
        {"ROI > Union Cylinder from 2D Contours ", FIXTURE::One, "a disc and a square drawn on slices apart"},
        {"ROI > Intersect Cylinder from 2D Contours", FIXTURE::One, "a disc and a square drawn on slices apart"},
        // A polyline the user clicks on voxel centres filled into an empty ROI (into the ball's ROI
        // it hid in the ball).
        {"Vector > Rasterize selected Vector entities", FIXTURE::One, "an empty ROI active & film view off & polyline drawn"},
        // Every polyline of each slice filled: the one the user clicked alone.
        {"Vector > Rasterize All Polylines", FIXTURE::One,
         "an empty ROI active & the fixture's polyline taken away & film view off & polyline drawn"},
        // The polyline tool's rows on the nodes the user clicks, their nodes known.
        {"Vector > Insert Polyline", FIXTURE::One, "film view off & the clicked nodes known & nodes clicked"},
        {"Vector > Finish Polyline", FIXTURE::One, "film view off & polyline being drawn & the clicked nodes known"},
        {"Vector > Close Polyline", FIXTURE::One, "film view off & polyline being drawn & the clicked nodes known"},
        {"Vector > Remove Last Node", FIXTURE::One, "film view off & polyline being drawn & the clicked nodes known"},
        {"Trace > Copy selected spline (Alt+5)", FIXTURE::One,
         "film view off & polyline drawn & the drawn polyline's copy on the next slice known & next slice"},
        // The touching balls parted at their neck, as the layers' twin.
        {"ROI > Morphology > Unclump perceived Connected Components to Atlas", FIXTURE::One,
         "two balls touching at a neck with their ROI & the touching balls' labels known"},
    },
});

}  // namespace

}  // namespace twk::sweep
