// The command sweep's states of known clean images for the denoisers, the non-uniformity
// corrections and the line and edge detectors (SweepStates.h, SweepTruths.h): the head of
// SweepHead.h on a grid of 20 x 20 x 10 voxels of 1 x 1 x 2 mm, in T1 contrast, with Gaussian noise
// of a known sigma (seeded: the same voxels every run), as a volume, as a series whose signal rises
// with time, or as a complex series of that signal under a smooth phase; the head on 32 x 32 x 16
// voxels multiplied by a known smooth field; flat balls in air with noise; bright and dark lines in
// a flat field; two flat discs on a slice. Each state records what it was made from: the clean image
// as a Clean truth of its document (over the head, or away from the balls' surfaces), held by the
// root mean square of the output's differences from it (for a correction up to an overall gain);
// the lines and the discs' outlines as Region truths, held by overlap (SweepJudge.cpp,
// kHeldToTruths). They run in place of the fixtures, whose ramp holds no noise to take away, no
// field to correct and no line or outline of a known place.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "SweepHead.h"
#include "SweepStates.h"
#include "SweepTruths.h"
#include "Vol.h"
#include "volume/VoxelAccess.h"

namespace twk::sweep {

namespace {

// The noisy head's grid, and the noise's sigma (the T1 head's tissues lie from 60, the
// skull, to 520, the white matter).
constexpr DIM3D kNoisyGrid{20, 20, 10, 1};
// The biased head's grid, larger than the noisy head's: the corrections fit a smooth field over the
// head's tissues.
constexpr DIM3D kBiasedGrid{32, 32, 16, 1};
constexpr double kBiasedNoise = 5;
constexpr double kNoiseSigma = 10;
// The series' time points, its signal rising by a fifth of the first's a time point.
constexpr int kTimePoints = 5;
double gainAt(int t) { return 1 + 0.2 * t; }

// A standard normal draw for the voxel (and the stream: the real and imaginary parts draw apart),
// from a hash of its indices: the same value however the volume's voxels are visited.
double normalAt(int x, int y, int z, int t, int stream) {
  const auto uniform = [&](uint64_t salt) {
    uint64_t h = (uint64_t(x) * 73856093u) ^ (uint64_t(y) * 19349663u) ^ (uint64_t(z) * 83492791u) ^ (uint64_t(t) * 2654435761u) ^
                 (uint64_t(stream) * 40503u) ^ (salt * 0x9E3779B97F4A7C15ull);
    // splitmix64's finaliser.
    h += 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    h ^= h >> 31;
    return (double(h >> 11) + 0.5) / 9007199254740992.0;  // (0, 1)
  };
  return std::sqrt(-2 * std::log(uniform(1))) * std::cos(2 * M_PI * uniform(2));
}

// The clean head at a voxel of the head grid (set while a state is made), its air 0 as a magnitude
// image's background cut to zero.
double cleanHead(int x, int y, int z) {
  const std::array<double, 3> p = fromCentre(x, y, z);
  return headRadius(p[0], p[1], p[2]) > 1 ? 0.0 : head(p[0], p[1], p[2], CONTRAST::T1);
}

// Whether a voxel lies in the head (within its scalp's outside): the region measured.
bool inHead(int x, int y, int z) {
  const std::array<double, 3> p = fromCentre(x, y, z);
  return headRadius(p[0], p[1], p[2]) <= 1;
}

// The smooth multiplicative field of the biased head: up to some 40 % across the head, along x and
// y, curving along z.
double biasAt(int x, int y, int z) {
  const std::array<double, 3> p = fromCentre(x, y, z);
  const double half = headGrid().w / 2.0;
  const double u = p[0] / half, v = p[1] / half, w = p[2] / half;
  return std::exp(0.35 * u + 0.2 * v - 0.15 * w * w);
}

// A Clean truth of the document on the grid (1 x 1 x 2 mm voxels), its clean voxels at each time
// point where `inside` holds (NaN elsewhere: the voxels not measured), `given` measured on the input.
GRID_TRUTH cleanTruth(const std::string& name, const std::string& document, DIM3D grid,
                      const std::function<bool(int, int, int)>& inside, const std::function<double(int, int, int, int)>& clean,
                      const CVol* input, bool upToScale = false) {
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Clean;
  truth.name = name;
  truth.document = document;
  truth.w = grid.w;
  truth.h = grid.h;
  truth.d = grid.d;
  truth.t = std::max(1, grid.t);
  truth.spacing[0] = truth.spacing[1] = 1;
  truth.spacing[2] = 2;
  truth.upToScale = upToScale;
  for (int t = 0; t < truth.t; ++t)
    for (int z = 0; z < truth.d; ++z)
      for (int y = 0; y < truth.h; ++y)
        for (int x = 0; x < truth.w; ++x)
          truth.voxels.push_back(inside(x, y, z) ? float(clean(x, y, z, t)) : std::numeric_limits<float>::quiet_NaN());
  truth.input = input;
  return truth;
}

// The same over the head on the head grid of its time points.
GRID_TRUTH cleanHeadTruth(const std::string& name, const std::string& document, int times,
                          const std::function<double(int, int, int, int)>& clean, const CVol* input, bool upToScale = false) {
  DIM3D grid = headGrid();
  grid.t = times;
  return cleanTruth(name, document, grid, inHead, clean, input, upToScale);
}

CDrawVol* realLayer(const wchar_t* name, int times, const std::function<double(int, int, int, int)>& value) {
  DIM3D grid = kNoisyGrid;
  grid.t = times;
  return fixtureLayer(fixtureVolume(FRM_REAL, grid, MODALITY_MR, name, value));
}

// The noisy head: its T1 image with noise of sigma 10, and the head's ROI.
bool noisyHead(VARIANT_CONTEXT& c) {
  HeadGridOf grid(kNoisyGrid);
  CDrawVol* noisy = realLayer(L"noisy_head.nii", 1, [](int x, int y, int z, int) { return cleanHead(x, y, z) + kNoiseSigma * normalAt(x, y, z, 0, 0); });
  if (!besideFixture(c, usersDocument(c, L"noisy.twk", {noisy, headRoi(L"head", 1.0)}, {}, false))) return false;
  RecordGridTruth(cleanHeadTruth("noisy head's clean image rms", "noisy.twk", 1,
                                 [](int x, int y, int z, int) { return cleanHead(x, y, z); }, noisy->GetVol()));
  return true;
}

// Three flat balls apart in air on 24 x 24 x 12 voxels of 1 x 1 x 2 mm (radii 6, 4.5 and 4 mm;
// signals 300, 200 and 400), each wider than the smoothing of the rows that smooth within the
// regions their edges part: the head's scalp and skull, under a voxel thick, are regions of a voxel
// there, and its texture no flat one.
constexpr DIM3D kBallsGrid{24, 24, 12, 1};
struct FLAT_BALL {
  double x, y, z, radius, signal;
};
constexpr FLAT_BALL kFlatBalls[] = {{8, 8, 6, 6, 300}, {18, 16, 6, 4.5, 200}, {6, 19, 6, 4, 400}};

double cleanBalls(int x, int y, int z, bool otherContrast) {
  for (const FLAT_BALL& b : kFlatBalls) {
    const double dx = x - b.x, dy = y - b.y, dz = 2 * (z - b.z);
    if (dx * dx + dy * dy + dz * dz <= b.radius * b.radius) return otherContrast ? 600 - b.signal : b.signal;
  }
  return otherContrast ? 50 : 0;
}

// Whether a voxel lies two voxels or more from every ball's surface (in the plane; a slice across).
bool awayFromSurfaces(int x, int y, int z) {
  for (const FLAT_BALL& b : kFlatBalls) {
    const double r = std::sqrt((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y) + 4 * (z - b.z) * (z - b.z));
    if (std::fabs(r - b.radius) < 2) return false;
  }
  return true;
}

// The balls with noise of sigma 10, the truth away from their surfaces (a denoiser that smooths
// within regions mixes a surface's own voxels with the air beside it); with edges, the same balls in
// another contrast, clean, beside them and active (the edges an inter-volume smooth follows).
bool noisyBalls(VARIANT_CONTEXT& c, bool edges) {
  DIM3D grid = kBallsGrid;
  CDrawVol* noisy = fixtureLayer(fixtureVolume(FRM_REAL, grid, MODALITY_MR, L"noisy_balls.nii", [](int x, int y, int z, int) {
    return cleanBalls(x, y, z, false) + kNoiseSigma * normalAt(x, y, z, 0, 5);
  }));
  std::vector<CDrawVol*> layers{noisy};
  if (edges)
    layers.push_back(fixtureLayer(
        fixtureVolume(FRM_INT, grid, MODALITY_MR, L"balls_edges.nii", [](int x, int y, int z, int) { return cleanBalls(x, y, z, true); })));
  CDrawDoc* doc = usersDocument(c, L"noisy_balls.twk", layers, {}, false);
  if (!besideFixture(c, doc)) return false;
  if (edges) doc->GetActiveSet()->SetActiveLayerLast();
  RecordGridTruth(cleanTruth("noisy balls' clean image away from their surfaces rms", "noisy_balls.twk", grid, awayFromSurfaces,
                             [](int x, int y, int z, int) { return cleanBalls(x, y, z, false); }, noisy->GetVol()));
  return true;
}

// The noisy series: the head's T1 image rising by a fifth a time point over five, noise of sigma 10
// drawn at each; with the model, its clean curves beside it as the model layer (real, as a kinetic
// model's fitted curves are); or as a complex series, its real and imaginary parts under a phase
// that turns slowly across the grid, each with its own noise (the magnitude is the clean series).
enum class SERIES_FORM { Magnitude, WithModel, Complex };

bool noisySeries(VARIANT_CONTEXT& c, SERIES_FORM form) {
  HeadGridOf grid(kNoisyGrid);
  const auto clean = [](int x, int y, int z, int t) { return cleanHead(x, y, z) * gainAt(t); };
  const auto phase = [](int x, int y) { return 0.2 * x - 0.1 * y; };
  std::vector<CDrawVol*> layers;
  CDrawVol* input = nullptr;
  const wchar_t* title = L"noisy_series.twk";
  if (form == SERIES_FORM::Complex) {
    title = L"noisy_complex.twk";
    input = realLayer(L"series_complex_re.nii", kTimePoints, [&](int x, int y, int z, int t) {
      return clean(x, y, z, t) * std::cos(phase(x, y)) + kNoiseSigma * normalAt(x, y, z, t, 1);
    });
    layers = {input, realLayer(L"series_complex_im.nii", kTimePoints, [&](int x, int y, int z, int t) {
                return clean(x, y, z, t) * std::sin(phase(x, y)) + kNoiseSigma * normalAt(x, y, z, t, 2);
              })};
  } else {
    input = realLayer(L"noisy_series.nii", kTimePoints,
                      [&](int x, int y, int z, int t) { return clean(x, y, z, t) + kNoiseSigma * normalAt(x, y, z, t, 0); });
    layers = {input};
    if (form == SERIES_FORM::WithModel) layers.push_back(realLayer(L"noisy_series_model.nii", kTimePoints, clean));
  }
  layers.push_back(headRoi(L"head", 1.0));
  if (!besideFixture(c, usersDocument(c, title, layers, {}, false))) return false;
  const std::string document = CString(title).toUtf8();
  GRID_TRUTH truth = cleanHeadTruth("noisy head series' clean image rms", document, kTimePoints, clean,
                                form == SERIES_FORM::Complex ? nullptr : input->GetVol());
  if (form == SERIES_FORM::Complex) {
    // The complex series as given: the magnitude of its noisy parts against the clean one.
    const CVol* re = layers[0]->GetVol();
    const CVol* im = layers[1]->GetVol();
    double sum = 0;
    int64_t n = 0;
    for (int t = 0; t < kTimePoints; ++t)
      for (int z = 0; z < kNoisyGrid.d; ++z)
        for (int y = 0; y < kNoisyGrid.h; ++y)
          for (int x = 0; x < kNoisyGrid.w; ++x) {
            if (!inHead(x, y, z)) continue;
            const double a = twk::voxelValue(re->frame, x, y, z, t), b = twk::voxelValue(im->frame, x, y, z, t);
            const double e = std::hypot(a, b) - clean(x, y, z, t);
            sum += e * e;
            ++n;
          }
    truth.given = std::sqrt(sum / double(std::max<int64_t>(1, n)));
  }
  RecordGridTruth(std::move(truth));
  return true;
}

// The head under a smooth multiplicative field, with a little noise in it (a correction's edges and
// background are read against the image's noise), its air 0, stored as integers as a scanner's image
// is.
bool biasedHead(VARIANT_CONTEXT& c) {
  HeadGridOf grid(kBiasedGrid);
  CVol* vol = fixtureVolume(FRM_INT, kBiasedGrid, MODALITY_MR, L"biased_head.nii", [](int x, int y, int z, int) {
    const double biased = cleanHead(x, y, z) * biasAt(x, y, z);
    return inHead(x, y, z) ? std::round(std::max(0.0, biased + kBiasedNoise * normalAt(x, y, z, 0, 3))) : 0.0;
  });
  CDrawVol* biased = fixtureLayer(vol);
  if (!besideFixture(c, usersDocument(c, L"biased.twk", {biased, headRoi(L"head", 1.0)}, {}, false))) return false;
  RecordGridTruth(cleanHeadTruth("biased head's clean image up to scale rms", "biased.twk", 1,
                             [](int x, int y, int z, int) { return cleanHead(x, y, z); }, biased->GetVol(), true));
  return true;
}

// Bright and dark lines in a flat field (100) across every slice of 32 x 32 x 4 voxels: two bright
// lines (160) along x at y 8 and 22, two dark ones (40) at y 15 and 28, each a voxel wide from x 4
// to 27; each kind recorded as a Region truth of any document (the ridge rows make a document of
// their own on the input's grid).
constexpr DIM3D kLinesGrid{32, 32, 4, 1};
int lineAt(int x, int y) {
  if (x < 4 || x > 27) return 0;
  return y == 8 || y == 22 ? 1 : y == 15 || y == 28 ? -1 : 0;
}

bool linesInAField(VARIANT_CONTEXT& c) {
  CVol* vol = fixtureVolume(FRM_INT, kLinesGrid, MODALITY_MR, L"lines.nii", [](int x, int y, int, int) { return 100.0 + 60 * lineAt(x, y); });
  if (!besideFixture(c, usersDocument(c, L"lines.twk", {fixtureLayer(vol)}, {}, false))) return false;
  RecordGridTruth(RegionOn("bright lines 1-Dice", "", kLinesGrid, vol->spc, [](int x, int y, int) { return lineAt(x, y) == 1; }));
  RecordGridTruth(RegionOn("dark lines 1-Dice", "", kLinesGrid, vol->spc, [](int x, int y, int) { return lineAt(x, y) == -1; }));
  return true;
}

// Two flat discs (radii 6 and 4 voxels; 300 and 200) in air on a single slice of 32 x 32 voxels
// with noise of sigma 5, for the edges of the slice shown: their outlines recorded as a Region truth,
// each disc's voxels beside the air and the air's beside a disc (the band of two voxels an edge
// between them lies on).
constexpr DIM3D kDiscsGrid{32, 32, 1, 1};
int discAt(int x, int y) {
  if ((x - 10) * (x - 10) + (y - 11) * (y - 11) <= 36) return 1;
  if ((x - 22) * (x - 22) + (y - 20) * (y - 20) <= 16) return 2;
  return 0;
}

bool discsInASlice(VARIANT_CONTEXT& c) {
  CVol* vol = fixtureVolume(FRM_REAL, kDiscsGrid, MODALITY_MR, L"discs.nii", [](int x, int y, int, int) {
    const int d = discAt(x, y);
    return (d == 1 ? 300.0 : d == 2 ? 200.0 : 0.0) + 5 * normalAt(x, y, 0, 0, 6);
  });
  if (!besideFixture(c, usersDocument(c, L"discs.twk", {fixtureLayer(vol)}, {}, false))) return false;
  RecordGridTruth(RegionOn("discs' outlines 1-Dice", "discs.twk", kDiscsGrid, vol->spc, [](int x, int y, int) {
    const int d = discAt(x, y);
    for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}})
      if (discAt(x + dx, y + dy) != d) return true;
    return false;
  }));
  return true;
}

// The shape-means rows run with the noise's sigma typed into their dialog (its own is 1: no curve
// of this noise would be averaged with another), as their user reads it (its "Get noise"), and its
// coefficient 1 (the dialog keeps the values last typed, and two rows share its record).
#define SIGMA_TYPED "typed: Non-local Means Denoising = | | | 10 | 1"

const bool registered = RegisterVariants({
    {
        {"noisy head", [](const std::string&, VARIANT_CONTEXT& c) { return noisyHead(c); }},
        {"noisy balls", [](const std::string&, VARIANT_CONTEXT& c) { return noisyBalls(c, false); }},
        {"noisy balls with their edges active", [](const std::string&, VARIANT_CONTEXT& c) { return noisyBalls(c, true); }},
        {"noisy head series", [](const std::string&, VARIANT_CONTEXT& c) { return noisySeries(c, SERIES_FORM::Magnitude); }},
        {"noisy head series with its model", [](const std::string&, VARIANT_CONTEXT& c) { return noisySeries(c, SERIES_FORM::WithModel); }},
        {"noisy complex head series", [](const std::string&, VARIANT_CONTEXT& c) { return noisySeries(c, SERIES_FORM::Complex); }},
        {"head under a smooth bias field", [](const std::string&, VARIANT_CONTEXT& c) { return biasedHead(c); }},
        {"bright and dark lines in a flat field", [](const std::string&, VARIANT_CONTEXT& c) { return linesInAField(c); }},
        {"two discs in a slice", [](const std::string&, VARIANT_CONTEXT& c) { return discsInASlice(c); }},
    },
    {},
    {},
    {},
    {},
    {
        // Its noise's sigma and the dialog's own coefficient typed: the run whose windows are worked
        // reads the sigma by the dialog's "Get noise" (an estimate a third low here), with which it
        // leaves 8.5 rms; held on the values its user types, a result of half its strength fails.
        {"Volume > Non-Local Means Denoising (NLM)", FIXTURE::One, "noisy head & typed: Non-local Means Denoising = | | | 10 | 0.5"},
        {"System > Test > Inter-Volume Edge-Constrained Smooth", FIXTURE::One, "noisy balls with their edges active"},
        {"System > Test > EquiNet : Denoise Volume", FIXTURE::One, "noisy balls"},
        {"Volume > Temporal Shape Means Denoising  (TSM)", FIXTURE::One, "noisy head series & " SIGMA_TYPED},
        {"Volume > Space Temporal Shape Means Denoising (STSM)", FIXTURE::One, "noisy head series & " SIGMA_TYPED},
        {"System > Test > Model based TSM denosing", FIXTURE::One, "noisy head series with its model & " SIGMA_TYPED},
        {"System > Test > Complex TSM denoising", FIXTURE::One, "noisy complex head series & " SIGMA_TYPED},
        {"Nonuniformity > N3 (Ardvale implementation)", FIXTURE::One, "head under a smooth bias field"},
        {"Segment > Detect bright ridges", FIXTURE::Study, "bright and dark lines in a flat field"},
        {"Segment > Detect dark ridges", FIXTURE::Study, "bright and dark lines in a flat field"},
        {"Trace > Overlay Edges", FIXTURE::One, "two discs in a slice & film view off"},
        {"Nonuniformity > N4 (UPenn implementation)", FIXTURE::One, "head under a smooth bias field"},
    },
});
#undef SIGMA_TYPED

}  // namespace

}  // namespace twk::sweep
