// The body-composition and lung algorithms on phantoms with a known truth: ROI unions and
// differences against a voxel-by-voxel reference, sections of equal voxel count, the abdominal
// fat, muscle and intramuscular fat of an abdominal CT phantom, and lungs and trachea of a chest CT
// and of a breathing 4D MR phantom.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "ScriptedUi.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "roi/CtFat.h"
#include "roi/LungSegmentation.h"
#include "roi/RoiComponents.h"
#include "roi/RoiSections.h"
#include "roi/RoiSetOps.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

using Mask = std::function<bool(int x, int y, int z, int t)>;

FramePtr roiOf(DIM3D dims, const Mask& inside) {
  FramePtr f(PR_FrameCreate(FRM_ROI, 1, dims, true));
  for (int t = 0; t < dims.t; ++t)
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x)
          if (inside(x, y, z, t)) twk::setRoiBit(f.get(), x, y, z, t, true);
  return f;
}

int64_t count(const FRAME* f, const Mask& where = nullptr) {
  int64_t n = 0;
  for (int t = 0; t < f->dim.t; ++t)
    for (int z = 0; z < f->dim.d; ++z)
      for (int y = 0; y < f->dim.h; ++y)
        for (int x = 0; x < f->dim.w; ++x)
          if (twk::roiBit(f, x, y, z, t) && (!where || where(x, y, z, t))) ++n;
  return n;
}

double dice(const FRAME* f, int t, const std::function<bool(int, int, int)>& truth) {
  int64_t both = 0, ours = 0, theirs = 0;
  for (int z = 0; z < f->dim.d; ++z)
    for (int y = 0; y < f->dim.h; ++y)
      for (int x = 0; x < f->dim.w; ++x) {
        const bool a = twk::roiBit(f, x, y, z, t), b = truth(x, y, z);
        both += a && b;
        ours += a;
        theirs += b;
      }
  return ours + theirs ? 2.0 * double(both) / double(ours + theirs) : 1.0;
}

bool ellipse(double x, double y, double cx, double cy, double a, double b) {
  return (x - cx) * (x - cx) / (a * a) + (y - cy) * (y - cy) / (b * b) <= 1.0;
}

}  // namespace

TEST(RoiSetOps, UnionsDifferencesAndSliceCountsMatchTheVoxels) {
  const DIM3D dims{19, 5, 3, 2};
  const Mask a = [](int x, int y, int z, int t) { return (x + y + z + t) % 3 == 0; };
  const Mask b3 = [](int x, int y, int, int) { return (x * y) % 4 == 1; };
  FramePtr fa = roiOf(dims, a), fb = roiOf(DIM3D{19, 5, 3, 1}, b3), fb4 = roiOf(dims, b3);
  // The 3D operand applies to every time point of the 4D one.
  for (const FRAME* b : {fb.get(), fb4.get()}) {
    FramePtr both(VA_RoisOR(fa.get(), b)), minus(VA_RoisAandNotB(fa.get(), b));
    ASSERT_TRUE(both && minus);
    EXPECT_EQ(both->dim.t, 2);
    for (int t = 0; t < 2; ++t)
      for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 5; ++y)
          for (int x = 0; x < 19; ++x) {
            ASSERT_EQ(twk::roiBit(both.get(), x, y, z, t), a(x, y, z, t) || b3(x, y, z, t)) << x << y << z << t;
            ASSERT_EQ(twk::roiBit(minus.get(), x, y, z, t), a(x, y, z, t) && !b3(x, y, z, t));
          }
    FramePtr inPlace(VA_VolClone(fa.get()));
    ASSERT_TRUE(VA_RoiOR(inPlace.get(), b));
    EXPECT_EQ(count(inPlace.get()), count(both.get()));
  }
  // Grids that do not agree are refused, the target untouched.
  FramePtr other = roiOf(DIM3D{18, 5, 3, 1}, b3);
  EXPECT_EQ(VA_RoisOR(fa.get(), other.get()), nullptr);
  EXPECT_EQ(VA_RoisAandNotB(fb.get(), fa.get()), nullptr);  // two time points onto one
  const int64_t before = count(fa.get());
  EXPECT_FALSE(VA_RoiOR(fa.get(), other.get()));
  EXPECT_EQ(count(fa.get()), before);

  std::vector<int64_t> counts(3);
  ASSERT_TRUE(VA_RoiSliceNumVox(fa.get(), 1, counts.data()));
  for (int z = 0; z < 3; ++z)
    EXPECT_EQ(counts[size_t(z)], count(fa.get(), [z](int, int, int zz, int t) { return zz == z && t == 1; }));
  EXPECT_FALSE(VA_RoiSliceNumVox(fa.get(), 2, counts.data()));

  const struct {
    Mask inside;
    bool multi;
  } cases[] = {{[](int, int, int z, int) { return z == 1; }, false},
               {[](int x, int, int z, int t) { return z == 1 || (z == 2 && t == 1 && x == 18); }, true},
               {[](int, int, int, int) { return false; }, false}};
  for (const auto& c : cases) {
    bool multi = !c.multi;
    ASSERT_TRUE(VA_RoiIsMultislice(roiOf(dims, c.inside).get(), &multi));
    EXPECT_EQ(multi, c.multi);
  }
}

TEST(RoiSections, StaticBlocksHoldEqualCountsAndCoverTheRoiOnce) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const DIM3D dims{40, 30, 20, 1};
  FramePtr roi = roiOf(dims, [](int x, int y, int z, int) {
    return std::pow((x - 19.5) / 15, 2) + std::pow((y - 14.5) / 11, 2) + std::pow((z - 9.5) / 8, 2) <= 1;
  });
  const int64_t total = count(roi.get());
  const struct {
    int x, y, z, sections;
  } cases[] = {{1, 1, 2, 2}, {2, 2, 2, 8}, {3, 1, 1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.z);
    FRAME** sections = nullptr;
    int n = 0;
    ASSERT_TRUE(VA_4DroiStaticSplit(roi.get(), c.x, c.y, c.z, &sections, &n, false));
    ASSERT_EQ(n, c.sections);
    FramePtr all(PR_FrameCreate(FRM_ROI, 1, dims, true));
    int64_t sum = 0, largest = 0, smallest = total;
    for (int i = 0; i < n; ++i) {
      const int64_t k = count(sections[i]);
      sum += k;
      largest = std::max(largest, k);
      smallest = std::min(smallest, k);
      ASSERT_TRUE(VA_RoiOR(all.get(), sections[i]));
    }
    EXPECT_EQ(sum, total) << "disjoint";
    EXPECT_EQ(count(all.get()), total) << "the union is the ROI";
    EXPECT_EQ(count(all.get(), [&](int x, int y, int z, int t) { return !twk::roiBit(roi.get(), x, y, z, t); }), 0);
    // Nested cuts lose at most one slice, row or column of the ellipsoid (its largest is 31 x 23).
    EXPECT_LE(largest - smallest, 31 * 23) << largest << " " << smallest;
    PR_FrameArrDelete(&sections, n);
  }
  // (1, 1, 2): the two halves differ by at most the slice where the cut falls.
  FRAME** halves = nullptr;
  int n = 0;
  ASSERT_TRUE(VA_4DroiStaticSplit(roi.get(), 1, 1, 2, &halves, &n, false));
  std::vector<int64_t> perSlice(size_t(dims.d));
  ASSERT_TRUE(VA_RoiSliceNumVox(roi.get(), 0, perSlice.data()));
  EXPECT_LE(std::llabs(count(halves[0]) - count(halves[1])), *std::max_element(perSlice.begin(), perSlice.end()));
  PR_FrameArrDelete(&halves, n);

  // An ROI on one slice has no voxels in two of three z blocks: one section.
  FramePtr flat = roiOf(dims, [](int x, int y, int z, int) { return z == 7 && x > 5 && y > 5; });
  ASSERT_TRUE(VA_4DroiStaticSplit(flat.get(), 1, 1, 3, &halves, &n, false));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(count(halves[0]), count(flat.get()));
  PR_FrameArrDelete(&halves, n);

  for (const int bad : {0, -2}) {
    EXPECT_FALSE(VA_4DroiStaticSplit(roi.get(), 1, bad, 2, &halves, &n, true));
    EXPECT_EQ(halves, nullptr);
    EXPECT_EQ(ui.lastMessage(), L"VA_4DroiStaticSplit : Section counts should be at least 1");
    EXPECT_FALSE(VA_4DroiDynamicSpllit(roi.get(), bad, 1, 1, &halves, true));
    EXPECT_EQ(ui.lastMessage(), L"VA_4DroiDynamicSpllit : Section counts should be at least 1");
  }
}

TEST(RoiSections, DynamicSectionsFollowEveryTimePointStaticOnesStay) {
  // A slab that moves up two slices per time point.
  const DIM3D dims{12, 10, 24, 3};
  FramePtr roi = roiOf(dims, [](int x, int y, int z, int t) { return x < 8 && y < 6 && z >= 2 * t && z < 2 * t + 12; });
  FRAME** moving = nullptr;
  ASSERT_TRUE(VA_4DroiDynamicSpllit(roi.get(), 1, 1, 2, &moving, false));
  for (int t = 0; t < 3; ++t) {
    const Mask at = [t](int, int, int, int tt) { return tt == t; };
    EXPECT_EQ(count(moving[0], at), 8 * 6 * 6) << t;
    EXPECT_EQ(count(moving[1], at), 8 * 6 * 6) << t;
    // The cut moves with the slab.
    EXPECT_TRUE(twk::roiBit(moving[0], 0, 0, 2 * t + 5, t));
    EXPECT_TRUE(twk::roiBit(moving[1], 0, 0, 2 * t + 6, t));
  }
  PR_FrameArrDelete(&moving, 2);
  // Static: one cut over the union (slices 0..15): at slice 8.
  FRAME** fixed = nullptr;
  int n = 0;
  ASSERT_TRUE(VA_4DroiStaticSplit(roi.get(), 1, 1, 2, &fixed, &n, false));
  ASSERT_EQ(n, 2);
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(count(fixed[0], [t](int, int, int z, int tt) { return tt == t && z >= 8; }), 0);
    EXPECT_EQ(count(fixed[1], [t](int, int, int z, int tt) { return tt == t && z < 8; }), 0);
  }
  PR_FrameArrDelete(&fixed, n);
}

namespace {

// The abdominal CT phantom (stored = HU + 1024), 0.8 x 0.8 x 3 mm: a body ellipse whose outer
// 12 pixels are subcutaneous fat (-100 HU), then 12 pixels of muscle (45 HU) with two fat streaks
// (4 x 10 pixels) in it, then the cavity: organs (40 HU), two visceral fat discs, a vertebra
// (700 HU); the top two slices hold two lungs (-850 HU) in the cavity.
struct Abdomen {
  static constexpr int W = 160, H = 128, D = 10, kLungFrom = 8;
  static constexpr double cx = 79.5, cy = 63.5, a = 70, b = 55, ring = 12;
  static bool body(int x, int y) { return ellipse(x, y, cx, cy, a, b); }
  static bool cavity(int x, int y) { return ellipse(x, y, cx, cy, a - 2 * ring, b - 2 * ring); }
  static bool sat(int x, int y) { return body(x, y) && !ellipse(x, y, cx, cy, a - ring, b - ring); }
  static bool streak(int x, int y) {
    // Upright 4 x 10 rectangles in the middle of the muscle ring at the left and right.
    const int mid = int(std::lround(cx - (a - 1.5 * ring)));
    return y >= 59 && y < 69 && ((x >= mid - 2 && x < mid + 2) || (x >= 159 - mid - 2 && x < 159 - mid + 2));
  }
  static bool muscleRing(int x, int y) { return body(x, y) && !sat(x, y) && !cavity(x, y); }
  static bool blob(int x, int y) { return ellipse(x, y, cx - 18, cy, 7, 7) || ellipse(x, y, cx + 18, cy, 7, 7); }
  static bool vertebra(int x, int y) { return ellipse(x, y, cx, cy + 20, 7, 7); }
  static bool lung(int x, int y, int z) {
    return z >= kLungFrom && (ellipse(x, y, cx - 20, cy - 8, 12, 12) || ellipse(x, y, cx + 20, cy - 8, 12, 12));
  }
  static double hu(int x, int y, int z) {
    if (!body(x, y)) return -1024;
    if (sat(x, y)) return -100;
    if (!cavity(x, y)) return streak(x, y) ? -100 : 45;
    if (lung(x, y, z)) return -850;
    if (vertebra(x, y)) return 700;
    return blob(x, y) ? -100 : 40;
  }
  static CVol* make(int modality = MODALITY_CT, int t = 1) {
    auto* v = new CVol;
    v->frame = PR_FrameCreate(FRM_INT, 16, DIM3D{W, H, D, t}, true);
    for (int k = 0; k < t; ++k)
      for (int z = 0; z < D; ++z)
        for (int y = 0; y < H; ++y)
          for (int x = 0; x < W; ++x) twk::setVoxelValue(v->frame, x, y, z, k, hu(x, y, z) + 1024);
    v->spc = SPC{0.8, 0.8, 3.0};
    v->modality = modality;
    return v;
  }
};

}  // namespace

TEST(CtFat, WholeFatIsTheFatWindowInsideTheBodyCroppedAtTheLungBases) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  std::unique_ptr<CVol> ct(Abdomen::make());
  VA_CTFATMASKPARM record;
  FRAME *fatOut = nullptr, *bodyOut = nullptr, *windowOut = nullptr, *lungOut = nullptr;
  ASSERT_TRUE(VA_CTsegmentAbdomenWholeFat(ct.get(), -1, &record, &fatOut, &bodyOut, nullptr, nullptr, &lungOut,
                                          &windowOut, false));
  FramePtr fat(fatOut), body(bodyOut), window(windowOut), lung(lungOut);
  const auto fatWindow = [](int x, int y, int z, int) {
    const double hu = Abdomen::hu(x, y, z);
    return hu >= -150 && hu <= -10;
  };
  // Below the lungs the whole fat is the window; the thoracic slices are cleared.
  EXPECT_EQ(count(fat.get(), [](int, int, int z, int) { return z < Abdomen::kLungFrom; }),
            count(roiOf(fat->dim, [&](int x, int y, int z, int t) { return z < Abdomen::kLungFrom && fatWindow(x, y, z, t); })
                      .get()));
  EXPECT_EQ(count(fat.get(), [](int, int, int z, int) { return z >= Abdomen::kLungFrom; }), 0);
  EXPECT_EQ(count(window.get()), count(roiOf(fat->dim, fatWindow).get()));
  EXPECT_EQ(count(lung.get()), count(roiOf(fat->dim, [](int x, int y, int z, int) { return Abdomen::lung(x, y, z); }).get()));
  // The body is the ellipse grown by the record's 3 mm (about 4 pixels).
  EXPECT_EQ(count(roiOf(body->dim, [&](int x, int y, int z, int) {
                    return Abdomen::body(x, y) && !twk::roiBit(body.get(), x, y, z, 0);
                  }).get()),
            0);
  EXPECT_TRUE(twk::roiBit(body.get(), int(Abdomen::cx + Abdomen::a + 3), 63, 4, 0));
  EXPECT_FALSE(twk::roiBit(body.get(), int(Abdomen::cx + Abdomen::a + 6), 63, 4, 0));

  // Without superior cropping the thoracic slices keep their fat; one slice fills that slice only.
  record.superiorCropping = 0;
  ASSERT_TRUE(VA_CTsegmentAbdomenWholeFat(ct.get(), 9, &record, &fatOut, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          false));
  fat.reset(fatOut);
  EXPECT_EQ(count(fat.get()), count(roiOf(fat->dim, [&](int x, int y, int z, int t) { return z == 9 && fatWindow(x, y, z, t); }).get()));

  // Specks below a disc of the smooth radius go; enclosed holes up to the hole size are filled.
  std::unique_ptr<CVol> specks(Abdomen::make());
  for (int x = 70; x < 73; ++x) twk::setVoxelValue(specks->frame, x, 50, 2, 0, 924);       // a 3-pixel fat speck in the cavity
  for (int y = 14; y < 17; ++y) twk::setVoxelValue(specks->frame, 80, y, 2, 0, 1064);      // 3 pixels of tissue in the SAT
  ASSERT_TRUE(VA_CTsegmentAbdomenWholeFat(specks.get(), 2, &record, &fatOut, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, false));
  fat.reset(fatOut);
  EXPECT_FALSE(twk::roiBit(fat.get(), 71, 50, 2, 0));
  EXPECT_TRUE(twk::roiBit(fat.get(), 80, 15, 2, 0));
}

TEST(CtFat, CavitySplitsSubcutaneousVisceralMuscleAndIntramuscularFat) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  std::unique_ptr<CVol> ct(Abdomen::make());
  VA_CTFATMASKPARM record;
  FRAME *fatOut = nullptr, *bodyOut = nullptr, *muscleWindowOut = nullptr;
  ASSERT_TRUE(VA_CTsegmentAbdomenWholeFat(ct.get(), 4, &record, &fatOut, &bodyOut, nullptr, &muscleWindowOut, nullptr,
                                          nullptr, false));
  FramePtr fat(fatOut), body(bodyOut), muscleWindow(muscleWindowOut);
  FramePtr cavity = roiOf(fat->dim, [](int x, int y, int, int) { return Abdomen::cavity(x, y); });
  FRAME *sfatOut = nullptr, *vfatOut = nullptr, *muscleOut = nullptr, *mfatOut = nullptr;
  ASSERT_TRUE(VA_SegmentAbdominalCavityFatAndMuscle(4, &record, &ct->spc, muscleWindow.get(), body.get(), fat.get(),
                                                    cavity.get(), &sfatOut, &vfatOut, &muscleOut, &mfatOut, false));
  FramePtr sfat(sfatOut), vfat(vfatOut), muscle(muscleOut), mfat(mfatOut);
  auto only = [](const std::function<bool(int, int)>& in) {
    return [in](int x, int y, int z, int) { return z == 4 && in(x, y); };
  };
  const struct {
    const char* name;
    const FRAME* mask;
    std::function<bool(int, int)> truth;
  } cases[] = {
      {"SAT", sfat.get(), Abdomen::sat},
      {"VAT", vfat.get(), [](int x, int y) { return Abdomen::cavity(x, y) && Abdomen::blob(x, y); }},
      {"muscle", muscle.get(), [](int x, int y) { return Abdomen::muscleRing(x, y) && !Abdomen::streak(x, y); }},
      {"IMAT", mfat.get(), [](int x, int y) { return Abdomen::muscleRing(x, y) && Abdomen::streak(x, y); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.mask);
    const FramePtr truth = roiOf(fat->dim, only(c.truth));
    EXPECT_EQ(count(c.mask), count(truth.get()));
    EXPECT_EQ(count(c.mask, [&](int x, int y, int z, int t) { return !twk::roiBit(truth.get(), x, y, z, t); }), 0);
  }
  // Without IMAT no muscle-fat mask comes back; a fat piece thicker than the IMAT limit is none.
  record.segmentIMAT = 0;
  ASSERT_TRUE(VA_SegmentAbdominalCavityFatAndMuscle(4, &record, &ct->spc, muscleWindow.get(), body.get(), fat.get(),
                                                    cavity.get(), &sfatOut, &vfatOut, &muscleOut, &mfatOut, false));
  EXPECT_EQ(mfatOut, nullptr);
  PR_FrameDelete(&sfatOut);
  PR_FrameDelete(&vfatOut);
  PR_FrameDelete(&muscleOut);
  record.segmentIMAT = 1;
  record.imatMaxThickness = 3.0;  // the streaks are 3.2 mm thick
  ASSERT_TRUE(VA_SegmentAbdominalCavityFatAndMuscle(4, &record, &ct->spc, muscleWindow.get(), body.get(), fat.get(),
                                                    cavity.get(), &sfatOut, &vfatOut, &muscleOut, &mfatOut, false));
  EXPECT_EQ(count(mfatOut), 0);
  for (FRAME** f : {&sfatOut, &vfatOut, &muscleOut, &mfatOut}) PR_FrameDelete(f);

  // The plain split by the cavity.
  ASSERT_TRUE(VA_SegmentWholeFatWithAbdominalCavity(-1, fat.get(), cavity.get(), &sfatOut, &vfatOut, false));
  sfat.reset(sfatOut);
  vfat.reset(vfatOut);
  EXPECT_EQ(count(vfat.get()), count(roiOf(fat->dim, only([](int x, int y) { return Abdomen::cavity(x, y) && Abdomen::blob(x, y); })).get()));
  EXPECT_EQ(count(sfat.get()) + count(vfat.get()), count(fat.get()));
}

TEST(CtFat, TheStructureGraphKeepsTheSubcutaneousRingApartFromTheCavity) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  std::unique_ptr<CVol> ct(Abdomen::make());
  VA_CTFATMASKPARM record;
  FRAME *sfatOut = nullptr, *vfatOut = nullptr, *imatOut = nullptr;
  ASSERT_TRUE(VA_CTproduceFatMasksUsingStructureGraph(ct.get(), &record, &sfatOut, &vfatOut, &imatOut, false));
  FramePtr sfat(sfatOut), vfat(vfatOut), imat(imatOut);
  const DIM3D dims = sfat->dim;
  const auto below = [](const std::function<bool(int, int)>& in) {
    return [in](int x, int y, int z, int) { return z < Abdomen::kLungFrom && in(x, y); };
  };
  const int64_t ring = count(roiOf(dims, below(Abdomen::sat)).get());
  EXPECT_NEAR(double(count(sfat.get())), double(ring), 0.02 * double(ring));
  EXPECT_EQ(count(sfat.get(), [](int x, int y, int, int) { return !Abdomen::sat(x, y); }), 0);
  EXPECT_EQ(count(vfat.get()), count(roiOf(dims, below([](int x, int y) { return Abdomen::cavity(x, y) && Abdomen::blob(x, y); })).get()));
  EXPECT_EQ(count(imat.get()), count(roiOf(dims, below([](int x, int y) { return Abdomen::muscleRing(x, y) && Abdomen::streak(x, y); })).get()));
}

TEST(CtFat, RefusesWhatIsNotA3DCtWithSpacing) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  VA_CTFATMASKPARM record;
  std::unique_ptr<CVol> mr(Abdomen::make(MODALITY_MR)), series(Abdomen::make(MODALITY_CT, 2)), flat(Abdomen::make());
  flat->spc.z = 0;
  FRAME* fat = reinterpret_cast<FRAME*>(1);
  const struct {
    CVol* vol;
    int slice;
    const wchar_t* message;
  } cases[] = {{mr.get(), -1, L"VA_CTsegmentAbdomenWholeFat : 3D CT volume is required"},
               {series.get(), -1, L"VA_CTsegmentAbdomenWholeFat : 3D CT volume is required"},
               {flat.get(), -1, L"VA_CTsegmentAbdomenWholeFat : Invalid or missing resolution info"},
               {flat.get(), 10, L"VA_CTsegmentAbdomenWholeFat : Invalid or missing resolution info"}};
  for (const auto& c : cases) {
    EXPECT_FALSE(VA_CTsegmentAbdomenWholeFat(c.vol, c.slice, &record, &fat, nullptr, nullptr, nullptr, nullptr, nullptr, true));
    EXPECT_EQ(fat, nullptr);
    EXPECT_EQ(ui.lastMessage(), CString(c.message));
  }
  std::unique_ptr<CVol> ct(Abdomen::make());
  EXPECT_FALSE(VA_CTsegmentAbdomenWholeFat(ct.get(), 10, &record, &fat, nullptr, nullptr, nullptr, nullptr, nullptr, true));
  EXPECT_EQ(ui.lastMessage(), L"VA_CTsegmentAbdomenWholeFat : Invalid slice");
}

namespace {

// A chest CT phantom (stored = HU + 1024), 1.5 x 1.5 x 3 mm: a body of soft tissue, two lung
// ellipsoids (-850 HU) with vessels (40 HU) running through them, and the trachea, a tube of
// -1000 HU down the middle from the top slice to above the lungs' middle.
struct Chest {
  static constexpr int W = 128, H = 112, D = 28;
  static constexpr double cx = 63.5, cy = 55.5;
  static bool body(int x, int y) { return ellipse(x, y, cx, cy, 60, 46); }
  // side -1: the lung at smaller columns (the patient's right), +1 at larger ones (left).
  static bool lung(int x, int y, int z, int side) {
    return std::pow((x - (cx + side * 30)) / 20.0, 2) + std::pow((y - cy) / 30.0, 2) + std::pow((z - 12.5) / 10.0, 2) <= 1;
  }
  static bool vessel(int x, int y) {
    return std::hypot(x - (cx - 30), y - (cy + 8)) <= 1.5 || std::hypot(x - (cx + 32), y - (cy - 10)) <= 1.5;
  }
  static bool trachea(int x, int y, int z) { return z >= 15 && std::hypot(x - cx, y - (cy - 8)) <= 6; }
  static double hu(int x, int y, int z) {
    if (!body(x, y)) return -1024;
    if (trachea(x, y, z)) return -1000;
    if ((lung(x, y, z, -1) || lung(x, y, z, 1)) && !vessel(x, y)) return -850;
    return 40;
  }
  static CVol* make() {
    auto* v = new CVol;
    v->frame = PR_FrameCreate(FRM_INT, 16, DIM3D{W, H, D, 1}, true);
    for (int z = 0; z < D; ++z)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) twk::setVoxelValue(v->frame, x, y, z, 0, hu(x, y, z) + 1024);
    v->spc = SPC{1.5, 1.5, 3.0};
    v->modality = MODALITY_CT;
    return v;
  }
};

VA_SEGLUNG4D ctLungRecord() {
  VA_SEGLUNG4D r;
  r.biasFieldPrecision = 50;
  r.smoothRadius = 8;
  r.airThreshold = 1000;
  r.correctFringes = 1;
  return r;
}

}  // namespace

TEST(LungSegmentation, ChestCtGivesBothLungsAndTheTracheaInsideItsTube) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  std::unique_ptr<CVol> ct(Chest::make());
  const VA_SEGLUNG4D lung = ctLungRecord();
  VA_SEGTRACHEA4D trachea;
  trachea.outputTracheaMask = 1;
  FRAME *lungsOut = nullptr, *bodyOut = nullptr, *leftOut = nullptr, *rightOut = nullptr, *tubeOut = nullptr;
  ASSERT_TRUE(VA_SegmentLungsAndTrachea4D(ct.get(), 0, &lung, &trachea, &lungsOut, &bodyOut, &leftOut, &rightOut,
                                          &tubeOut, false));
  FramePtr lungs(lungsOut), body(bodyOut), left(leftOut), right(rightOut), tube(tubeOut);
  ASSERT_TRUE(lungs && body && left && right && tube);
  // The rows run to the patient's left: the left lung lies at the larger columns.
  EXPECT_GE(dice(left.get(), 0, [](int x, int y, int z) { return Chest::lung(x, y, z, 1); }), 0.93);
  EXPECT_GE(dice(right.get(), 0, [](int x, int y, int z) { return Chest::lung(x, y, z, -1); }), 0.93);
  EXPECT_GE(dice(body.get(), 0, [](int x, int y, int) { return Chest::body(x, y); }), 0.98);
  const int64_t tracheaVoxels = count(tube.get());
  EXPECT_GT(tracheaVoxels, 0);
  EXPECT_GE(double(count(tube.get(), [](int x, int y, int z, int) { return Chest::trachea(x, y, z); })),
            0.98 * double(tracheaVoxels));
  EXPECT_EQ(count(lungs.get()), count(left.get()) + count(right.get())) << "the trachea is excluded";

  // Mirrored rows: the sides swap.
  ct->orient[0] = -1;
  ASSERT_TRUE(VA_SegmentLungsAndTrachea4D(ct.get(), -1, &lung, &trachea, nullptr, nullptr, &leftOut, nullptr, nullptr,
                                          false));
  left.reset(leftOut);
  EXPECT_GE(dice(left.get(), 0, [](int x, int y, int z) { return Chest::lung(x, y, z, -1); }), 0.93);

  // Lungs that touch are split where they are thinner than the split distance.
  std::unique_ptr<CVol> joined(Chest::make());
  for (int z = 8; z < 18; ++z)
    for (int y = 50; y < 53; ++y)
      for (int x = 40; x < 88; ++x)
        if (!Chest::trachea(x, y, z)) twk::setVoxelValue(joined->frame, x, y, z, 0, 174);
  ASSERT_TRUE(VA_SegmentLungsAndTrachea4D(joined.get(), 0, &lung, &trachea, nullptr, nullptr, &leftOut, &rightOut,
                                          nullptr, false));
  left.reset(leftOut);
  right.reset(rightOut);
  EXPECT_GE(dice(left.get(), 0, [](int x, int y, int z) { return Chest::lung(x, y, z, 1); }), 0.9);
  EXPECT_GE(dice(right.get(), 0, [](int x, int y, int z) { return Chest::lung(x, y, z, -1); }), 0.9);

  // An adult's chest: the lungs reach 150 mm from the body's centre, beyond the body filter radius
  // of 100 mm; they are whole all the same.
  std::unique_ptr<CVol> wide(Chest::make());
  wide->spc = SPC{3.0, 3.0, 3.0};
  ASSERT_TRUE(VA_SegmentLungsAndTrachea4D(wide.get(), 0, &lung, &trachea, nullptr, nullptr, &leftOut, &rightOut,
                                          nullptr, false));
  left.reset(leftOut);
  right.reset(rightOut);
  EXPECT_GE(dice(left.get(), 0, [](int x, int y, int z) { return Chest::lung(x, y, z, 1) && !Chest::vessel(x, y); }),
            0.9);
  EXPECT_GE(dice(right.get(), 0, [](int x, int y, int z) { return Chest::lung(x, y, z, -1) && !Chest::vessel(x, y); }),
            0.9);
}

namespace {

// A breathing 4D MR phantom (magnitude, noise sigma 10): tissue 300, lungs 30, air 0; the lungs'
// height follows a sine over the time points (the diaphragm moves).
struct Breathing {
  static constexpr int W = 64, H = 56, D = 20, T = 6;
  static constexpr double cx = 31.5, cy = 27.5;
  static double height(int t) { return 6.5 + 1.5 * std::sin(2 * std::numbers::pi * t / T); }
  static bool lung(int x, int y, int z, int t, int side) {
    return std::pow((x - (cx + side * 13)) / 9.0, 2) + std::pow((y - cy) / 13.0, 2) +
               std::pow((z - 9.5) / height(t), 2) <= 1;
  }
  static bool body(int x, int y) { return ellipse(x, y, cx, cy, 28, 22); }
  static CVol* make() {
    auto* v = new CVol;
    v->frame = PR_FrameCreate(FRM_INT, 16, DIM3D{W, H, D, T}, true);
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 10.0);
    for (int t = 0; t < T; ++t)
      for (int z = 0; z < D; ++z)
        for (int y = 0; y < H; ++y)
          for (int x = 0; x < W; ++x) {
            const double s = !body(x, y) ? 0 : lung(x, y, z, t, -1) || lung(x, y, z, t, 1) ? 30 : 300;
            twk::setVoxelValue(v->frame, x, y, z, t, std::hypot(s + noise(random), noise(random)));
          }
    v->spc = SPC{3.0, 3.0, 6.0};
    v->modality = MODALITY_MR;
    return v;
  }
};

// Simulates Esc: the pump after the given number of pumps clears the work flag.
int pumpsUntilEsc = -1;
bool escAfterPumps(const wchar_t*, bool) {
  if (pumpsUntilEsc >= 0 && pumpsUntilEsc-- == 0) PR_SetInWorkProcess(false);
  return true;
}

}  // namespace

TEST(LungSegmentation, BreathingMrLungsAtEveryTimePointAndEscLeavesNothing) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  std::unique_ptr<CVol> mr(Breathing::make());
  VA_SEGLUNG4D lung;  // the MR 4D preset
  lung.nonuniformityCorrection = 1;
  lung.biasFieldPrecision = 50;
  lung.smoothRadius = 8;
  lung.airThreshold = 1000;
  lung.correctFringes = 1;
  VA_SEGTRACHEA4D trachea;
  FRAME *bodyOut = nullptr, *leftOut = nullptr, *rightOut = nullptr;
  ASSERT_TRUE(VA_SegmentLungsAndTrachea4D(mr.get(), -1, &lung, &trachea, nullptr, &bodyOut, &leftOut, &rightOut,
                                          nullptr, false));
  FramePtr body(bodyOut), left(leftOut), right(rightOut);
  ASSERT_EQ(left->dim.t, Breathing::T);
  for (int t = 0; t < Breathing::T; ++t) {
    SCOPED_TRACE(t);
    EXPECT_GE(dice(left.get(), t, [t](int x, int y, int z) { return Breathing::lung(x, y, z, t, 1); }), 0.9);
    EXPECT_GE(dice(right.get(), t, [t](int x, int y, int z) { return Breathing::lung(x, y, z, t, -1); }), 0.9);
  }
  // One time point gives masks of one time point; a bad one is refused.
  ASSERT_TRUE(VA_SegmentLungsAndTrachea4D(mr.get(), 2, &lung, &trachea, nullptr, nullptr, &leftOut, nullptr, nullptr,
                                          false));
  left.reset(leftOut);
  EXPECT_EQ(left->dim.t, 1);
  EXPECT_GE(dice(left.get(), 0, [](int x, int y, int z) { return Breathing::lung(x, y, z, 2, 1); }), 0.9);
  EXPECT_FALSE(VA_SegmentLungsAndTrachea4D(mr.get(), 6, &lung, &trachea, nullptr, nullptr, &leftOut, nullptr, nullptr,
                                           true));
  EXPECT_EQ(ui.lastMessage(), L"VA_SegmentLungsAndTrachea4D : Invalid time point");
  // Without lung output no lung mask is made.
  lung.outputLungMask = 0;
  ASSERT_TRUE(VA_SegmentLungsAndTrachea4D(mr.get(), 0, &lung, &trachea, nullptr, &bodyOut, &leftOut, nullptr, nullptr,
                                          false));
  body.reset(bodyOut);
  EXPECT_EQ(leftOut, nullptr);
  lung.outputLungMask = 1;

  // Esc during a later time point: false and no mask.
  MSGBLOCK block;
  block.showMessage = escAfterPumps;
  PR_InitFrameFunctions(&block);
  pumpsUntilEsc = 10;
  leftOut = reinterpret_cast<FRAME*>(1);
  EXPECT_FALSE(VA_SegmentLungsAndTrachea4D(mr.get(), -1, &lung, &trachea, nullptr, nullptr, &leftOut, nullptr, nullptr,
                                           true));
  pumpsUntilEsc = -1;
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
  EXPECT_EQ(leftOut, nullptr);
  EXPECT_EQ(ui.lastMessage(), L"VA_SegmentLungsAndTrachea4D : Invalid time point") << "stopped silently";
}
