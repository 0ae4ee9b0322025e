// The command sweep's states of a study and another modality of the same head moved by a known
// displacement (SweepStates.h, SweepTruths.h): the breast lesion's T1 study (the anatomy and its
// lesion ROI) beside a PET of the head, or a diffusion EPI series of it over b-values, whose voxels
// show the head turned and shifted while its DICOM geometry lies on the study's grid unmoved, so
// that the registration within the lesion's ROI, not the geometry, must bring it back; and the head
// on a smaller grid, moving from time point to time point, for the corrections within each slice's
// plane. The rows run on them, and the workflows' registrations
// and corrections on the moved and moving heads of SweepVariantsBrain.cpp and
// SweepVariantsMotion.cpp, in place of the fixtures on which their work shows nothing
// (ROW_TRUE_STATE): the two-document fixture's documents lie on one grid, the one-document
// fixture's series does not move.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "DrawDoc.h"
#include "DrawVol.h"
#include "SweepHead.h"
#include "SweepStates.h"
#include "Vol.h"

namespace twk::sweep {

namespace {

// Where the other modality's head lies: turned 3 degrees about x and 4 about z, shifted by 2, -1
// and 1 voxels (the registration states' rigid displacement); or, for the registration of each
// slice on its own, turned 5 degrees in the plane and shifted 2 and -2 voxels in it.
PLACEMENT moved(bool inPlane) {
  PLACEMENT p;
  p.shift[0] = 2;
  p.shift[1] = inPlane ? -2 : -1;
  p.shift[2] = inPlane ? 0 : 1;
  p.angles[0] = inPlane ? 0 : 3;
  p.angles[2] = inPlane ? 5 : 4;
  return p;
}

enum class OTHER { Pet, Epi, EpiInPlane };

// The T1 study (integer voxels, the lesion's ROI the head's inner part, marked as the set's last
// layer) active, the other modality beside it; its truth the other modality's head at rest on the
// study's grid.
bool lesionStudy(VARIANT_CONTEXT& c, OTHER other) {
  closeFixtureDocuments(c);
  const PLACEMENT place = moved(other == OTHER::EpiInPlane);
  CDrawDoc* study =
      usersDocument(c, L"breast_t1.twk", {headLayer(L"t1_vibe.nii", CONTRAST::T1), headRoi(L"lesion", 0.9)}, {}, false);
  CDrawVol* moving = nullptr;
  if (other == OTHER::Pet) {
    moving = headLayer(L"pet.nii", CONTRAST::PET, place, FRM_REAL);
  } else {
    // Three b-values (0, 200 and 800 s/mm2), the signal decaying with an apparent diffusion
    // coefficient of 0.001 mm2/s. The edge of two time points makes the series shorter: only the
    // time points it holds take their b-values (its dynamic records are as many as they).
    const double b[3] = {0, 200, 800};
    moving = movingHeadSeries(L"epi.nii", CONTRAST::T2, std::vector<PLACEMENT>(3, place), FRM_INT,
                              [b](int t) { return std::exp(-0.001 * b[t]); });
    for (int t = 0; t < std::min(3, moving->vol->T()) && moving->vol->dyn; ++t) moving->vol->dyn[t].bValue = b[t];
  }
  CDrawDoc* modality = usersDocument(c, other == OTHER::Pet ? L"breast_pet.twk" : L"breast_epi.twk", {moving}, {}, false);
  if (!onlyDocuments(c, {study, modality})) return false;
  const char* truth = other == OTHER::Pet ? "PET moved rigidly mm" : other == OTHER::Epi ? "EPI moved rigidly mm" : "EPI moved in the plane mm";
  RecordGridTruth(headDisplacementTruth(truth, "breast_t1.twk", other == OTHER::Pet ? CONTRAST::PET : CONTRAST::T2, moving->vol));
  return true;
}

// The head on a grid of 16 x 16 x 8 voxels (a fifth of the voxels of the 28 x 28 x 14 head): the
// corrections within each slice's plane take some 14 s of processor time a run on the larger head. (A slab of a few slices through the larger head would be as cheap, but blocks
// near its first and last slices find their best match among the grid's border slices repeated.)
const DIM3D kSmallHead{16, 16, 8, 1};

// The small head's series of five time points moving in the plane by up to 2 mm and 3 degrees (the
// in-plane motion of SweepVariantsMotion.cpp), its signal 1 + 0.2 t times the first's, active
// beside the fixture's document; its truth the series at rest.
bool smallHeadSeries(VARIANT_CONTEXT& c) {
  HeadGridOf grid(kSmallHead);
  const double moves[5][3] = {{0, 0, 0}, {1.5, -1, 2}, {-1, 2, -1}, {2, 1, -3}, {-1.5, -1.5, 2}};
  std::vector<PLACEMENT> places;
  for (const auto& m : moves) {
    PLACEMENT p;
    p.shift[0] = m[0];
    p.shift[1] = m[1];
    p.angles[2] = m[2];
    places.push_back(p);
  }
  const auto gain = [](int t) { return 1 + 0.2 * t; };
  CDrawVol* series = movingHeadSeries(L"moving.nii", CONTRAST::T1, places, FRM_INT, gain);
  if (!besideFixture(c, usersDocument(c, L"motion.twk", {series}, {}, false))) return false;
  RecordGridTruth(headMotionTruth("small head series moving in the plane mm", "motion.twk", CONTRAST::T1, int(places.size()), series->vol, gain));
  return true;
}

const bool registered = RegisterVariants({
    {
        {"breast T1 study and its PET moved", [](const std::string&, VARIANT_CONTEXT& c) { return lesionStudy(c, OTHER::Pet); }},
        {"breast T1 study and its EPI series moved",
         [](const std::string& argument, VARIANT_CONTEXT& c) {
           return lesionStudy(c, argument == "in the plane" ? OTHER::EpiInPlane : OTHER::Epi);
         }},
        {"series of a small head moving in the plane", [](const std::string&, VARIANT_CONTEXT& c) { return smallHeadSeries(c); }},
    },
    {},
    {},
    {},
    {},
    {
        {"Workflows > Breast lesion (VIBE+EPI+PET) > Register PET to T1-3D for selected lesion", FIXTURE::Two,
         "breast T1 study and its PET moved"},
        {"Workflows > Breast lesion (VIBE+EPI+PET) > Register EPI-4D to T1-3D for selected lesion (whole lesion)", FIXTURE::Two,
         "breast T1 study and its EPI series moved"},
        {"Workflows > Breast lesion (VIBE+EPI+PET) > Register EPI-4D to T1-3D for selected lesion (individual slices)",
         FIXTURE::Two, "breast T1 study and its EPI series moved: in the plane"},
        {"Workflows > Hip Atlas Registration > Initial alignment of Image to Template Coordinates", FIXTURE::Two, "hip atlas and patient"},
        {"Workflows > Lung (CT) > FLEXR3D : Large Deformation Registration", FIXTURE::Two, "two documents of one head warped"},
        {"Workflows > PALVEN2D > Register Perfusion", FIXTURE::One, "series of a small head moving in the plane"},
        {"Workflows > PALVEN2D > Register Perfusion (no menu)", FIXTURE::One, "series of a small head moving in the plane"},
        {"Workflows > PALVEN2D > Register Proton Density", FIXTURE::One, "series of a small head moving in the plane"},
        {"Workflows > Liver-Dual compartment\\Dual Input modelling > Register Liver 4D", FIXTURE::One,
         "series of a moving head with its brain mask"},
    },
});

// The small head's series has a small twin too (SweepHead.h): the typed values of its rows go there.
const bool smallTwins = RegisterVariants({.smallTwins = {
    "series of a small head moving in the plane",
}});

}  // namespace

}  // namespace twk::sweep
