// The command sweep's truths of the DICOM folders of visits (sweep_fixtures.py's sets): a patient's
// or a phantom's later visit, and a study's later series, acquired with the head (or the phantom) a
// known distance off in the patient, on the first visit's grid. The workflows that read such a
// folder register the later series onto the first one's grid; what the later series shows brought
// back exactly is the head (or the phantom) at rest on that grid, which the variant records as a
// Displacement truth (SweepTruths.h) for each later series: the objects as sweep_fixtures.py makes
// them (head(), phantom()), sampled at the patient position of each voxel of the first series as
// the program loads it.
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "SweepStates.h"
#include "SweepTruths.h"
#include "Vol.h"
#include "volume/VoxelAccess.h"

namespace twk::sweep {

namespace {

namespace fs = std::filesystem;

enum class OBJECT { HeadT1, HeadT2, Phantom };

// The head of sweep_fixtures.py at a point in millimetres of the patient (its centre at the
// origin): scalp, skull, gray and white matter and two ventricles in air.
double fixtureHead(double x, double y, double z, bool t2) {
  const double r = std::sqrt(x * x / (12.5 * 12.5) + y * y / (14.0 * 14.0) + z * z / (13.0 * 13.0));
  const double vx = (std::fabs(x) - 3.5) / 2, vy = (y + 2) / 4, vz = z / 3;
  const bool ventricle = vx * vx + vy * vy + vz * vz <= 1;
  const double texture = 12 * std::sin(x / 3.0) * std::cos(y / 4.0) + 6 * std::sin(z / 5.0);
  const double scalp = t2 ? 150 : 250, skull = t2 ? 40 : 60, gray = t2 ? 500 : 380, white = t2 ? 300 : 520, csf = t2 ? 900 : 120;
  if (r > 1) return 0;
  if (r > 0.9) return scalp + texture;
  if (r > 0.8) return skull + texture;
  if (ventricle) return csf;
  return (r < 0.55 ? white : gray) + texture;
}

// The quality-control phantom of sweep_fixtures.py: a water cylinder along z with three inserts.
constexpr double kInserts[3][3] = {{5, 0, 700}, {-4, 4, 150}, {-3, -5, 550}};
double fixturePhantom(double x, double y, double z) {
  if (x * x + y * y > 12 * 12) return 0;
  for (const auto& insert : kInserts)
    if ((x - insert[0]) * (x - insert[0]) + (y - insert[1]) * (y - insert[1]) + z * z <= 16) return insert[2];
  return 400;
}

double objectAt(OBJECT object, const std::array<double, 3>& p) {
  return object == OBJECT::Phantom ? fixturePhantom(p[0], p[1], p[2]) : fixtureHead(p[0], p[1], p[2], object == OBJECT::HeadT2);
}

// A later series of a set: its object, how far it lies off the first series' in the patient (mm),
// and the truth's name.
struct LATER {
  OBJECT object;
  std::array<double, 3> shift;
  const char* truth;
};

// A set of visits: its first series (below the worker's sets), the noise its scanner added (the
// first series' voxels are checked against the object at rest within it) and its later series.
struct VISITS {
  const char* set;
  const char* first;
  OBJECT firstObject;
  double noise;
  std::vector<LATER> later;
};

const std::vector<VISITS>& visitSets() {
  static const std::vector<VISITS> sets = {
      {"adni_patient", "adni_patient/visit1", OBJECT::HeadT1, 0, {{OBJECT::HeadT1, {1.5, -1, 1}, "later visit at rest mm"}}},
      {"adni_phantom", "adni_phantom/visit1", OBJECT::Phantom, 0, {{OBJECT::Phantom, {1.5, 1, 0}, "later phantom at rest mm"}}},
      {"multiprotocol", "multiprotocol/t1", OBJECT::HeadT1, 0,
       {{OBJECT::HeadT1, {1, 1.5, 0}, "later T1 at rest mm"}, {OBJECT::HeadT2, {0, 1, 1}, "T2 at rest mm"}}},
      {"registration_documents", "dicom_patients/ALPHA1/20200302/AX_T1", OBJECT::HeadT1, 6,
       {{OBJECT::HeadT1, {1, 1, 0}, "later T1 at rest mm"}}},
      {"placed_registration_documents", "dicom_patients/ALPHA1/20200302/AX_T1", OBJECT::HeadT1, 6,
       {{OBJECT::HeadT1, {1, 1, 0}, "later T1 at rest mm"}}},
  };
  return sets;
}

// The points about which the displacement is measured (mm in the patient): inside the head's skull,
// its quadrants and its ventricle; in the phantom, on its inserts' edges, 3 mm from their centres
// across x and y (the cylinder alone shows nothing along its axis, and a block within an insert of
// 4 mm's radius is nearly flat).
std::vector<std::array<double, 3>> pointsOf(OBJECT object) {
  if (object == OBJECT::Phantom) {
    std::vector<std::array<double, 3>> out;
    for (const auto& insert : kInserts) {
      out.push_back({insert[0] + 3, insert[1], 0});
      out.push_back({insert[0], insert[1] - 3, 0});
    }
    return out;
  }
  std::vector<std::array<double, 3>> out;
  for (double z : {-5.0, 5.0})
    for (double y : {-6.0, 6.0})
      for (double x : {-6.0, 6.0}) out.push_back({x, y, z});
  out.push_back({3.5, -2, 0});
  out.push_back({0, 0, 0});
  return out;
}

// The patient position (mm) of a voxel of the volume: its slice's image position, along its rows and
// columns by the spacing.
std::array<double, 3> patientPosition(const CVol& vol, int x, int y, int z) {
  const DPOINT3D& p = vol.imgPos[z];
  return {p.x + x * vol.spc.x * vol.orient[0] + y * vol.spc.y * vol.orient[3],
          p.y + x * vol.spc.x * vol.orient[1] + y * vol.spc.y * vol.orient[4],
          p.z + x * vol.spc.x * vol.orient[2] + y * vol.spc.y * vol.orient[5]};
}

// The truths of a set, made once a worker (the first series is opened as its user opens it, read
// and closed again); empty where it did not open or its voxels are not the object at rest.
const std::vector<GRID_TRUTH>& truthsOf(VARIANT_CONTEXT& c, const VISITS& set) {
  static std::map<std::string, std::vector<GRID_TRUTH>> made;
  const auto found = made.find(set.set);
  if (found != made.end()) return found->second;
  std::vector<GRID_TRUTH>& truths = made[set.set];
  CDrawDoc* doc = OpenDicomSeries(c.frame, c.root / "sets" / set.first);
  CDrawSet* drawSet = doc ? doc->GetActiveSet() : nullptr;
  const CVol* vol = drawSet && drawSet->GetLayerVol(0) ? drawSet->GetLayerVol(0) : nullptr;
  if (!vol || !vol->frame || !vol->imgPos) {
    if (doc) c.app.CloseDocument(doc);
    return truths;
  }
  const int w = vol->W(), h = vol->H(), d = vol->D();
  // The first series as loaded shows the object at rest where the geometry says (within its noise):
  // else the positions are read otherwise than they were written, and no truth is made of them.
  double apart = 0;
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) apart += std::fabs(twk::voxelValue(vol->frame, x, y, z, 0) - objectAt(set.firstObject, patientPosition(*vol, x, y, z)));
  apart /= double(w) * h * d;
  if (apart > set.noise + 1) {
    std::fprintf(stderr, "The first series of %s lies %.2f off its object at rest: no truth of its visits\n", set.set, apart);
    c.app.CloseDocument(doc);
    return truths;
  }
  for (const LATER& later : set.later) {
    GRID_TRUTH truth;
    truth.kind = GRID_TRUTH::KIND::Displacement;
    truth.name = later.truth;
    truth.w = w;
    truth.h = h;
    truth.d = d;
    truth.spacing[0] = vol->spc.x;
    truth.spacing[1] = vol->spc.y;
    truth.spacing[2] = vol->spc.z;
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) truth.voxels.push_back(float(objectAt(later.object, patientPosition(*vol, x, y, z))));
    // Each point at the voxel nearest it: the inverse of the geometry, the grid's axes orthogonal.
    const std::array<double, 3> origin = patientPosition(*vol, 0, 0, 0);
    const double slice = d > 1 ? vol->spc.z : 1;
    const std::array<double, 3> across = d > 1 ? std::array<double, 3>{(vol->imgPos[d - 1].x - vol->imgPos[0].x) / ((d - 1) * slice),
                                                                        (vol->imgPos[d - 1].y - vol->imgPos[0].y) / ((d - 1) * slice),
                                                                        (vol->imgPos[d - 1].z - vol->imgPos[0].z) / ((d - 1) * slice)}
                                               : std::array<double, 3>{0, 0, 1};
    for (const auto& p : pointsOf(later.object)) {
      const double q[3] = {p[0] - origin[0], p[1] - origin[1], p[2] - origin[2]};
      const int x = int(std::lround((q[0] * vol->orient[0] + q[1] * vol->orient[1] + q[2] * vol->orient[2]) / vol->spc.x));
      const int y = int(std::lround((q[0] * vol->orient[3] + q[1] * vol->orient[4] + q[2] * vol->orient[5]) / vol->spc.y));
      const int z = int(std::lround((q[0] * across[0] + q[1] * across[1] + q[2] * across[2]) / slice));
      if (x >= 0 && x < w && y >= 0 && y < h && z >= 0 && z < d) truth.points.push_back({x, y, z});
    }
    // The later series as acquired lies on the first's grid with its object shifted: the identity
    // (or a copy of it) leaves the whole shift.
    truth.given = std::sqrt(later.shift[0] * later.shift[0] + later.shift[1] * later.shift[1] + later.shift[2] * later.shift[2]);
    truths.push_back(std::move(truth));
  }
  c.app.CloseDocument(doc);
  return truths;
}

const bool registered = RegisterVariants({
    {
        // The later visits' objects at rest on the first visit's grid, for the workflows that read
        // the set's folder (its argument) and register its later series onto its first.
        {"later visits known",
         [](const std::string& argument, VARIANT_CONTEXT& c) {
           for (const VISITS& set : visitSets()) {
             if (argument != set.set) continue;
             const std::vector<GRID_TRUTH>& truths = truthsOf(c, set);
             // The state's own document active again, as the user left it.
             if (!c.docs.empty()) ActivateDocument(c.frame, c.docs.front());
             for (const GRID_TRUTH& truth : truths) RecordGridTruth(truth);
             return !truths.empty();
           }
           return false;
         }},
    },
    {},
    {},
});

}  // namespace

}  // namespace twk::sweep
