// The command sweep's states for the settings dialogs and for the rows that change a layer only where
// it holds what they work on (SweepStates.h): the settings typed as their user types them (other
// values than the stored ones), an ROI drawn on slices apart for the interslice morph, an ROI of two
// parts with a seed in one of them, VOID voxels to give a signal, a signal range other than the
// layer's, a position and orientation other than the document's, a scan of a rodent holder, an ROI of
// several parts with holes and broken contours for the morphology rows, and a noisy MR image with
// air around the body for the noise measures.
#include <QAction>
#include <QCoreApplication>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "CommandSweep.h"
#include "CommandTable.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "MainFrame.h"
#include "ScriptedUi.h"
#include "SweepFixtures.h"
#include "SweepJudge.h"
#include "SweepStates.h"
#include "SweepTruths.h"
#include "Vol.h"
#include "volume/VoxelAccess.h"

namespace twk::sweep {

namespace {

// A region a row should make of an ROI the state draws (SweepTruths.h): its name and its voxels.
struct ROI_TRUTH {
  const char* name;
  std::function<bool(int, int, int)> inside;
};

// An ROI on the grid, active in the active set; the regions the rows should make of it recorded as
// Region truths of its document (each row's run measured from the ROI as drawn).
bool activeRoi(VARIANT_CONTEXT& c, const wchar_t* name, const std::function<bool(int, int, int)>& inside,
               const std::vector<ROI_TRUTH>& truths = {}) {
  CDrawVol* roi = fixtureLayer(
      fixtureVolume(FRM_ROI, kGrid, MODALITY_MR, name, [inside](int x, int y, int z, int) { return inside(x, y, z) ? 1.0 : 0.0; }));
  const CVol* vol = roi->vol;
  if (!AddLayer(c.docs, roi, true)) return false;
  const CDrawSet* set = ActiveSet(c.docs);
  if (!set || !set->GetActiveVol() || !set->GetActiveVol()->IsROI()) return false;
  const std::string document = set->GetDocument() ? std::string(set->GetDocument()->GetTitle().toUtf8()) : std::string();
  for (const ROI_TRUTH& t : truths) RecordGridTruth(RegionOn(t.name, document, *vol, t.inside, vol));
  return true;
}

// Fires the row of the menu path as its user runs it first, the prompt whose title holds words
// answered with value (the other questions with their defaults); false where it is not enabled or
// failed.
bool runRowTyped(VARIANT_CONTEXT& c, const std::string& path, const std::string& words, const std::string& value) {
  int id = 0;
  for (const TW_COMMAND_ROW* row : TW_CommandRows())
    if (TW_RowMenuPath(row) == path) id = row->id;
  if (!id || !c.frame) return false;
  SweepUi ui(PLAN{}, c.places);
  ui.answers.push_back({words, {value}});
  twk::ScopedUi scoped(ui);
  c.frame->UpdateCommandStates();
  QAction* action = c.frame->Action(id);
  if (!action || !action->isEnabled()) return false;
  action->trigger();
  QCoreApplication::processEvents();
  for (const std::string& m : ui.messages)
    if (IsFailureMessage({m, 0})) return false;
  return ui.questions.size() == 1;
}

// A seeded standard normal value of a voxel and time point (k: an independent draw), the same
// wherever the voxel is read from (a smaller grid of an edge state reads the full grid's voxels).
double gaussianAt(int x, int y, int z, int t, int k) {
  auto uniform = [](uint64_t h) {
    // splitmix64
    h += 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    h ^= h >> 31;
    return (double(h >> 11) + 0.5) / double(1ull << 53);
  };
  const uint64_t key = ((((uint64_t(x) * 64 + uint64_t(y)) * 64 + uint64_t(z)) * 64 + uint64_t(t)) * 4 + uint64_t(k)) * 2;
  return std::sqrt(-2.0 * std::log(uniform(key))) * std::cos(2.0 * M_PI * uniform(key + 1));
}

// An MR image as a scanner gives it: the fixture's 3D signal inside the body (x and y 2..13) with
// Gaussian noise of sigma 5, and air around it whose magnitude noise has sigma 5 (Rayleigh).
constexpr double kSigma = 5;
double noisyMr(int x, int y, int z, int) {
  if (x >= 2 && x <= 13 && y >= 2 && y <= 13) return std::round(twk::sweep::signal(x, y, z, 3) + kSigma * gaussianAt(x, y, z, 0, 0));
  return std::round(std::hypot(kSigma * gaussianAt(x, y, z, 0, 1), kSigma * gaussianAt(x, y, z, 0, 2)));
}

// The same noise on a body of one signal that fills the grid but for a border of air one voxel wide:
// most of its 3 x 3 x 3 neighbourhoods lie in flat tissue (in the noisy MR image most straddle the
// body's edge or the ball's).
double noisyFlatMr(int x, int y, int z, int) {
  if (x >= 1 && x <= 14 && y >= 1 && y <= 14) return std::round(200 + kSigma * gaussianAt(x, y, z, 0, 0));
  return std::round(std::hypot(kSigma * gaussianAt(x, y, z, 0, 1), kSigma * gaussianAt(x, y, z, 0, 2)));
}

// The coefficient of joint variation of a volume's voxels in the two marked ROIs of its set, counted
// voxel by voxel: the sum of the two regions' standard deviations (of their voxels as the whole
// population) over the gap between their means;
// -1 where there are not two marked ROIs on the volume's grid or the means are equal.
double markedRoisVoxelCjv(const CDrawSet& set, const CVol& vol) {
  std::vector<const CVol*> rois;
  for (int i = 0; i < set.NumLayers(); ++i)
    if (const CDrawVol* layer = set.GetLayer(i); layer && layer->IsMarked() && layer->vol && layer->vol->frame && layer->vol->IsROI())
      rois.push_back(layer->vol);
  const DIM3D& d = vol.frame->dim;
  if (rois.size() != 2) return -1;
  double mean[2] = {0, 0}, sd[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const DIM3D& r = rois[size_t(k)]->frame->dim;
    if (r.w != d.w || r.h != d.h || r.d != d.d) return -1;
    std::vector<double> values;
    for (int z = 0; z < d.d; ++z)
      for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x)
          if (twk::roiInsideFromDouble(twk::voxelValue(rois[size_t(k)]->frame, x, y, z, 0))) values.push_back(twk::voxelValue(vol.frame, x, y, z, 0));
    if (values.size() < 2) return -1;
    for (double v : values) mean[k] += v;
    mean[k] /= double(values.size());
    for (double v : values) sd[k] += (v - mean[k]) * (v - mean[k]);
    sd[k] = std::sqrt(sd[k] / double(values.size()));
  }
  const double gap = std::fabs(mean[0] - mean[1]);
  return gap > 0 ? (sd[0] + sd[1]) / gap : -1;
}

// Noise of no structure: every voxel drawn alone and evenly from 0 to 255 (8 bits of entropy each),
// the same wherever the voxel is read from. No lossless coding holds it in fewer bits, and no
// predictor's mean absolute error is below 64, that of the range's median.
double uniformNoise(int x, int y, int z, int) {
  uint64_t h = ((uint64_t(x) * 64 + uint64_t(y)) * 64 + uint64_t(z)) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  h ^= h >> 31;
  return double(h >> 56);
}

// An ROI of several parts with holes, as a user's rough drawing leaves it: in slice 1 a closed ring
// about (5, 5) (its hole of 9 voxels is what a 2D fill fills), in slice 5 the same ring broken on its
// right (what the closing of broken contours closes), the slices between empty (what the interslice
// morphs fill), and a stray 2 x 2 x 2 blob about (12, 11) in slices 1 and 2 (what the largest
// connected component leaves out).
bool inRoiOfParts(int x, int y, int z) {
  const int r2 = (x - 5) * (x - 5) + (y - 5) * (y - 5);
  const bool ring = r2 >= 4 && r2 <= 9;
  if (z == 1 && ring) return true;
  if (z == 5 && ring && !(y == 5 && x > 5)) return true;
  return (z == 1 || z == 2) && (x == 12 || x == 13) && (y == 11 || y == 12);
}

// A holder of four animals in its scan: cylinders along z of radius 5 voxels at 5000 on a background
// of 100, 6 mm apart (the holder's chambers are 3 mm apart by the row's default).
double holderScan(int x, int y, int, int) {
  for (const int cx : {8, 24})
    for (const int cy : {8, 24})
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= 25) return 5000.0;
  return 100.0 + (x + y) % 7;
}

const bool registered = RegisterVariants({
    {
        // An ROI drawn on two slices apart (slices 1 and 6, a disc each), the slices between empty:
        // what the interslice morph fills.
        {"ROI drawn on slices apart",
         [](const std::string&, VARIANT_CONTEXT& c) {
           // The two discs are alike: their convex hull, and the interpolation of their shapes
           // (their signed distances alike at every slice between), is the disc on every slice
           // from the first to the last drawn.
           const auto disc = [](int x, int y) { return (x - 8) * (x - 8) + (y - 8) * (y - 8) <= 9; };
           return activeRoi(
               c, L"drawn_slices", [disc](int x, int y, int z) { return (z == 1 || z == 6) && disc(x, y); },
               {{"drawn discs' hull 1-Dice", [disc](int x, int y, int z) { return z >= 1 && z <= 6 && disc(x, y); }}});
         }},
        // An ROI of two parts: one holding the "lesion" seed's box (x 2..6, y 2..6, z 1..3) whole,
        // one that no seed of the document touches.
        {"ROI of two parts, a seed in one",
         [](const std::string&, VARIANT_CONTEXT& c) {
           const auto seeded = [](int x, int y, int z) { return x >= 1 && x <= 7 && y >= 1 && y <= 7 && z >= 1 && z <= 4; };
           const auto apart = [](int x, int y, int z) { return x >= 10 && x <= 13 && y >= 1 && y <= 4 && z >= 4 && z <= 6; };
           return activeRoi(
               c, L"two_parts", [=](int x, int y, int z) { return seeded(x, y, z) || apart(x, y, z); },
               {{"seeded part 1-Dice", seeded}});
         }},
        // The voxels of signal 100 (the series' corner) made VOID in the active volume, as its user
        // does with the row that makes a signal VOID.
        {"signal 100 made VOID",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return runRowTyped(c, "Volume > Voxel Value Conversion > Change Specified Signal to VOID", "Signal to become Transparent",
                              "100");
         }},
        // Two ROIs that overlap, marked alone: the fixtures' ball and the ball moved two voxels along x.
        // Their Dice coefficient over all slices, counted from the balls as made: twice the voxels
        // they share over the sum of their voxels.
        {"a ball and the ball moved marked",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CDrawSet* set = ActiveSet(c.docs);
           if (!set) return false;
           for (int i = 0; i < set->NumLayers(); ++i)
             if (CVol* v = set->GetLayerVol(i); v && v->IsROI()) set->SetLayerMarked(v, false);
           const auto moved = [](int x, int y, int z) { return inBall(x - 2, y, z); };
           if (!activeRoi(c, L"ball", inBall) || !activeRoi(c, L"ball_moved", moved)) return false;
           int64_t both = 0, voxels = 0;
           for (int z = 0; z < kGrid.d; ++z)
             for (int y = 0; y < kGrid.h; ++y)
               for (int x = 0; x < kGrid.w; ++x) {
                 voxels += int(inBall(x, y, z)) + int(moved(x, y, z));
                 both += inBall(x, y, z) && moved(x, y, z);
               }
           RecordTruth(c.docs.front()->GetTitle().toUtf8(), "marked ROIs' Dice", 2.0 * double(both) / double(voxels));
           return true;
         }},
        // A volume of noise of no structure, active (and marked) in the active set.
        {"structureless noise active",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return AddLayer(c.docs, fixtureLayer(fixtureVolume(FRM_INT, kGrid, MODALITY_MR, L"noise.nii", uniformNoise)), true);
         }},
        // A noisy MR image of the body, active (and marked) in the active set.
        {"noisy MR active",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CDrawVol* noisy = fixtureLayer(fixtureVolume(FRM_INT, kGrid, MODALITY_MR, L"noisy_t1.nii", noisyMr));
           const CVol* vol = noisy->vol;
           if (!AddLayer(c.docs, noisy, true)) return false;
           // With two ROIs marked (the nonuniformity measures' state), the voxels' joint variation in them.
           if (const double cjv = markedRoisVoxelCjv(*ActiveSet(c.docs), *vol); cjv >= 0)
             RecordTruth(c.docs.front()->GetTitle().toUtf8(), "marked ROIs' voxel CJV", cjv);
           return true;
         }},
        {"noisy flat MR active",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return AddLayer(c.docs, fixtureLayer(fixtureVolume(FRM_INT, kGrid, MODALITY_MR, L"noisy_flat_t1.nii", noisyFlatMr)), true);
         }},
        // The image's ball dark in brighter tissue, active: the spot the dark-spot detector finds.
        {"dark ball active",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return AddLayer(c.docs, fixtureLayer(fixtureVolume(FRM_INT, kGrid, MODALITY_MR, L"dark_ball.nii", [](int x, int y, int z, int) {
                             return inBall(x, y, z) ? 40.0 : 200.0;
                           })),
                           true);
         }},
        // A hollow box, active (and marked): its cavity (x and y 6..9, z 3..4) is enclosed in 3D.
        {"hollow ROI",
         [](const std::string&, VARIANT_CONTEXT& c) {
           const auto box = [](int x, int y, int z) { return x >= 4 && x <= 11 && y >= 4 && y <= 11 && z >= 1 && z <= 6; };
           const auto cavity = [](int x, int y, int z) { return x >= 6 && x <= 9 && y >= 6 && y <= 9 && z >= 3 && z <= 4; };
           return activeRoi(
               c, L"hollow_roi", [=](int x, int y, int z) { return box(x, y, z) && !cavity(x, y, z); },
               {{"hollow box's cavity 1-Dice", cavity}});
         }},
        // The ROI of several parts with holes, active (and marked) in the active set.
        {"ROI of parts with holes",
         [](const std::string&, VARIANT_CONTEXT& c) {
           // What the rows should make of it: the closed ring's hole filled (the broken ring's
           // inside is open to the air through its break); both rings' holes filled once the break
           // (two voxels) is closed; the largest component in 3D (the closed ring, 20 voxels, over
           // the broken one's 18 and the blob's 8) and in each slice (the blob's slice 1 dropped); the slices 2 to 5 as typed (from 1: z 1 to 4) kept or
           // cleared.
           const auto disc = [](int x, int y) { return (x - 5) * (x - 5) + (y - 5) * (y - 5) <= 9; };
           const auto ring = [](int x, int y) {
             const int r2 = (x - 5) * (x - 5) + (y - 5) * (y - 5);
             return r2 >= 4 && r2 <= 9;
           };
           return activeRoi(c, L"rough_roi", inRoiOfParts,
                            {{"parts with the closed ring filled 1-Dice",
                              [disc](int x, int y, int z) { return inRoiOfParts(x, y, z) || (z == 1 && disc(x, y)); }},
                             {"parts with both rings filled 1-Dice",
                              [disc](int x, int y, int z) { return inRoiOfParts(x, y, z) || ((z == 1 || z == 5) && disc(x, y)); }},
                             {"parts' largest 3D component 1-Dice", [ring](int x, int y, int z) { return z == 1 && ring(x, y); }},
                             {"parts' largest 2D components 1-Dice",
                              [](int x, int y, int z) { return inRoiOfParts(x, y, z) && !(z == 1 && x >= 12); }},
                             {"parts in slices 2 to 5 1-Dice", [](int x, int y, int z) { return z >= 1 && z <= 4 && inRoiOfParts(x, y, z); }},
                             {"parts outside slices 2 to 5 1-Dice",
                              [](int x, int y, int z) { return (z < 1 || z > 4) && inRoiOfParts(x, y, z); }}});
         }},
        // The scan of a rodent holder, opened beside the state's documents.
        {"rodent holder scan",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CDrawVol* scan = fixtureLayer(fixtureVolume(FRM_INT, DIM3D{32, 32, 8, 1}, MODALITY_MR, L"holder.nii", holderScan));
           // Each rod is its chamber's animal: the atlas labels them from 1, left to right (x), then
           // top to bottom (y) within a column.
           const char* const chambers[] = {"holder's first chamber's label 1-Dice", "holder's second chamber's label 1-Dice",
                                           "holder's third chamber's label 1-Dice", "holder's fourth chamber's label 1-Dice"};
           for (int k = 0; k < 4; ++k) {
             const int cx = k < 2 ? 8 : 24, cy = k % 2 ? 24 : 8;
             GRID_TRUTH chamber = RegionOn(chambers[k], "holder.twk", *scan->GetVol(), [cx, cy](int x, int y, int) {
               return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= 25;
             });
             chamber.label = k + 1;
             RecordGridTruth(std::move(chamber));
           }
           return OpenBeside(c, openDocument(c.app, L"holder.twk", c.root / "reach" / "holder.twk", {scan}, {}, false));
         }},
    },
    {},
    {
        // The settings dialogs, other values typed than the stored ones.
        {"Trace > MagTrace settings", {"typed: MagTrace Parameters = 3 | 0.7"}},
        {"Toolbar, accelerator and main-frame menu entries > Voxel Paintbrush settings", {"typed: Raster Paintbrush = 200 | | 4"}},
        {"Workflows > Brain MR > Brain segmentation profile", {"typed: EdgeWave Parameters = | 0.5 | 1.4"}},
        // The curve shown in the program's curve window.
        {"Dynamic Analysis > Display Single Curve", {"the program's curve windows & the curve windows put away"}},
        {"ROI > Morphology > Morph Convex", {"ROI drawn on slices apart"}},
        {"ROI > Connected Component by Seed ", {"ROI of two parts, a seed in one"}},
        {"Volume > Voxel Value Conversion > Scale to Interval", {"typed: Specify Signal Range = 0 | 1000"}},
        // The ball's centre voxel holds 194 (100 + 3x + 2y + z + 50 at x = y = 8, z = 4).
        {"Volume > Voxel Value Conversion > Replace Signal Value over ROI", {"typed: Specify Value Replacement over = 194 | 500"}},
        {"Workflows > PALVEN2D > Profile", {"typed: ZEDEROvirova Profile = 0"}},
        {"Volume > Voxel Value Conversion > Change VOID to Specified Signal", {"signal 100 made VOID"}},
        {"Workflows > Rodent > Holder Auto Segmentation", {"rodent holder scan"}},
        // The morphology rows on an ROI that holds what they change.
        {"ROI > Fill 2D Contours", {"ROI of parts with holes"}},
        {"ROI > Morphology > Fill 2D Contours and Morph Arc", {"ROI of parts with holes"}},
        {"ROI > Morphology > Fill 2D Contours and Morph Convex", {"ROI of parts with holes"}},
        {"ROI > Morphology > Close broken contours and fill 2D", {"ROI of parts with holes & typed: Close max distance = 3 | 1"}},
        {"ROI > Morphology > Max Connected Component 2D", {"ROI of parts with holes"}},
        {"ROI > Morphology > Max Connected Component 3D", {"ROI of parts with holes"}},
        {"ROI > Morphology > Extract Holes 3D", {"hollow ROI"}},
        // Slices 2 to 5 kept (the broken ring of slice 6 cleared).
        {"ROI > Clear ROI slices > Clear ROI outside [Z0,Z1]", {"ROI of parts with holes & typed: Specify interval [Z0,Z1] = 2 | 5"}},
        // The noise measures on an image with noise; the blobs' nonuniformity over an ROI of parts
        // whose signals differ.
        {"Segment > Detect dark spots", {"dark ball active"}},
        {"Measure > DICE measure between two ROIs on select slices", {"a ball and the ball moved marked"}},
        // The compressions on a volume whose size no coding can bring below its entropy.
        {"System > Test > Compress Volume EquiNet", {"structureless noise active"}},
        {"Volume > Noise > Background Noise", {"noisy MR active"}},
        {"Volume > Noise > Effective Noise", {"noisy MR active"}},
        {"Volume > Noise > Median Noise", {"noisy flat MR active"}},
        {"Volume > Noise > Local 2D Difference Noise", {"noisy MR active"}},
        {"Nonuniformity > Measure {CV,CJV,Spillover} for two ROI layers ", {"ROI of parts with holes & noisy MR active"}},
    },
    {},
    {
        // The noise the noisy MR images were made with, as each noise measure tells it (the range is
        // the method's on these images of 16 x 16 x 8 voxels): the background's Rayleigh fit reads
        // the air alone (its sigma is the image's: 4.9); the finest diagonal Haar coefficients read
        // the body's Gaussian noise and the air's magnitudes, whose spread is 0.66 of sigma (4.2);
        // the 2D difference of neighbours the body's noise (5.2). The median of the local variances reads the flat body; on the
        // noisy MR image, where most neighbourhoods straddle an edge, it tells the edges (64).
        {"noisy MR active",
         [](const std::string&, const std::filesystem::path&) {
           return std::vector<TRUTH>{{"image noise sigma",
                                      kSigma,
                                      {{"Background Noise = ", 0.95 * kSigma, 1.05 * kSigma},
                                       {"Effective Noise = ", 0.75 * kSigma, 1.05 * kSigma},
                                       {"Local 2D Difference Noise = ", 0.95 * kSigma, 1.1 * kSigma}}}};
         }},
        // The structureless noise's entropy, 8 bits a voxel, as the compressions tell their sizes (bits a
        // voxel, and the bytes of the whole) and their predictions' mean absolute error: no lossless
        // coding below it (the residuals' entropy counted on the grid's 2048 voxels lies a tenth of a
        // bit below the source's at most; the residuals of a prediction spread over twice the range,
        // up to 9 bits, and the LOCO-I coder's Golomb codes of a 16-bit volume add their own: 8.6 and
        // 10.3), no mean absolute error below 64 (a prediction blind to the voxel errs by 85).
        {"structureless noise active",
         [](const std::string&, const std::filesystem::path&) {
           const double voxels = double(kGrid.w) * kGrid.h * kGrid.d;
           return std::vector<TRUTH>{{"structureless noise bits per voxel",
                                      8,
                                      {{"EquiNet Total : ", 7.8 / 8 * voxels, 9.5 / 8 * voxels},
                                       {"EquiNet CompSz=", 7.8, 9.5},
                                       {"LOCOI CompSz=", 7.8, 10.5},
                                       {"EquiNet AvgDif=", 63, 95},
                                       {"LOCOI AvgDif=", 63, 95}}}};
         }},
        {"noisy flat MR active",
         [](const std::string&, const std::filesystem::path&) {
           return std::vector<TRUTH>{{"image noise sigma", kSigma, {{"Median Noise = ", 0.95 * kSigma, 1.1 * kSigma}}}};
         }},
    },
});

}  // namespace

}  // namespace twk::sweep
