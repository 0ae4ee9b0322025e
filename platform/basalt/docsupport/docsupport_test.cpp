// The volume calls of layer insertion and the box form of undo records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "ArrayHelpers.h"
#include "DicomRec.h"
#include "ScriptedUi.h"
#include "volume/UndoRec.h"
#include "volume/Vol.h"
#include "docsupport/DocSupport.h"
#include "volops/VolumeOperations.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

CVol* makeVol(FRMTYPE type, const DIM3D& dim) {
  auto* vol = new CVol;
  vol->frame = PR_FrameCreate(type, 0, dim, true);
  vol->name = L"/data/template";
  vol->spc = SPC{0.5, 0.5, 2};
  vol->modality = 2;
  vol->dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(dim.t) * int64_t(sizeof(DYNCRD))));
  for (int t = 0; t < dim.t; ++t) vol->dyn[t].time = 10.0 * t;
  return vol;
}

std::vector<uint8_t> bytesOf(const FRAME* f) { return std::vector<uint8_t>(f->data, f->data + PR_FrameMemSize(f)); }

}  // namespace

TEST(DocSupport, CloneByReformatTakesTheFrameAndKeepsTheTemplate) {
  std::unique_ptr<CVol> tmpl(makeVol(FRM_INT, DIM3D{4, 3, 2, 3}));
  FramePtr frame(PR_FrameCreate(FRM_ROI, 0, DIM3D{4, 3, 2, 3}, true));
  std::unique_ptr<CVol> clone(VA_CloneByReformat(tmpl.get(), FrameHandOff(frame), nullptr, nullptr, nullptr, false));
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(frame.get(), nullptr);
  EXPECT_TRUE(clone->IsROI());
  EXPECT_EQ(clone->dyn[2].time, 20.0);
  EXPECT_EQ(clone->modality, 2);
  EXPECT_EQ(clone->name, L"/data/template");

  // Another time-point count gets default dynamic coordinates; a new spacing replaces the old.
  FramePtr three(PR_FrameCreate(FRM_REAL, 0, DIM3D{4, 3, 2, 1}, true));
  const SPC spacing{1, 1, 1};
  std::unique_ptr<CVol> other(VA_CloneByReformat(tmpl.get(), FrameHandOff(three), &spacing, nullptr, nullptr, false));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->Vz(), 1.0);
  EXPECT_EQ(other->dyn[0].time, 0.0);

  // Without a frame the template's voxels are copied.
  std::unique_ptr<CVol> copy(VA_CloneByReformat(tmpl.get(), nullptr, nullptr, nullptr, nullptr, false));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->frame, tmpl->frame);
  EXPECT_EQ(copy->T(), 3);
}

TEST(DocSupport, OptimalWindowLeavesVoidVoxelsOut) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  FramePtr f(PR_FrameCreate(FRM_REAL, 0, DIM3D{10, 10, 2, 2}, true));
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) {
        twk::setVoxelValue(f.get(), x, y, z, 0, x < 5 ? 1e60 : 100.0 + x);
        twk::setVoxelValue(f.get(), x, y, z, 1, 1000.0 + x);
      }
  PR_VIEWFILT filter;
  ASSERT_TRUE(VA_OptimalIntensWindow(0, f.get(), 0, &filter, false));
  EXPECT_DOUBLE_EQ(filter.level, 107.0);
  EXPECT_DOUBLE_EQ(filter.width, 4.0);
  // NaN and the infinities are undefined voxels too: the full range is that of the others.
  twk::setVoxelValue(f.get(), 5, 0, 0, 0, std::nan(""));
  twk::setVoxelValue(f.get(), 6, 0, 0, 0, HUGE_VAL);
  twk::setVoxelValue(f.get(), 9, 1, 1, 0, -HUGE_VAL);
  ASSERT_TRUE(VA_OptimalIntensWindow(0, f.get(), 0, &filter, false));
  EXPECT_DOUBLE_EQ(filter.level, 107.0);
  EXPECT_DOUBLE_EQ(filter.width, 4.0);
  int t = -1;
  ASSERT_TRUE(VA_VolGetTimeOfMaxSignal(f.get(), &t));
  EXPECT_EQ(t, 1);
  EXPECT_FALSE(VA_OptimalIntensWindow(1, f.get(), 2, &filter, true));
  EXPECT_EQ(ui.lastMessage(), L"VA_OptimalIntensWindow : Invalid time point");
  f.reset();

  FramePtr flat(PR_FrameCreate(FRM_INT, 16, DIM3D{3, 3, 1, 1}, true));
  ASSERT_TRUE(VA_OptimalIntensWindow(1, flat.get(), 0, &filter, false));
  EXPECT_EQ(filter.width, 1.0);
  flat.reset();
}

// The percentile window (mode 1) is the 0.5 and 99.5 per cent ranks of the defined voxels (in the
// ROI when one is given), for every voxel kind, from the sorted values.
TEST(DocSupport, PercentileWindowTakesTheRanksOfTheDefinedVoxels) {
  const DIM3D dims{23, 17, 5, 2};
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{23, 17, 5, 1}, true));
  for (int z = 0; z < 5; ++z)
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 23; ++x) twk::setRoiBit(roi.get(), x, y, z, 0, (x + 2 * y + z) % 3 != 0);
  for (const auto& [type, bpv] : {std::pair{FRM_REAL, 64}, std::pair{FRM_INT, 16}, std::pair{FRM_INT, 8}}) {
    SCOPED_TRACE(bpv);
    FramePtr f(PR_FrameCreate(type, bpv, dims, true));
    std::vector<double> all, inRoi;
    for (int z = 0; z < 5; ++z)
      for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 23; ++x) {
          const bool isVoidVoxel = type == FRM_REAL && (x * 7 + y) % 11 == 0;
          const double v = isVoidVoxel ? 1e60 : double((x * 37 + y * 101 + z * 53) % (bpv == 8 ? 251 : 4001));
          twk::setVoxelValue(f.get(), x, y, z, 1, v);
          if (isVoidVoxel) continue;
          all.push_back(v);
          if (twk::roiBit(roi.get(), x, y, z, 0)) inRoi.push_back(v);
        }
    for (const bool masked : {false, true}) {
      std::vector<double> v = masked ? inRoi : all;
      std::sort(v.begin(), v.end());
      const size_t n = v.size();
      const double lo = v[size_t(double(n - 1) * 0.005)], hi = v[size_t(double(n - 1) * 0.995 + 0.5)];
      PR_VIEWFILT filter;
      ASSERT_TRUE(masked ? VA_OptimalIntensWindowInMask(1, f.get(), 1, roi.get(), &filter, false)
                         : VA_OptimalIntensWindow(1, f.get(), 1, &filter, false));
      EXPECT_EQ(filter.level, lo + (hi - lo) / 2);
      EXPECT_EQ(filter.width, hi - lo);
    }
  }
}

// The same ranks on volumes where the window is found from the values beyond two thresholds set
// by a sample of lines: noisy reals with voids, a background of one value with rare bright spots,
// a constant volume, a mask, bright lines that a sample of lines holds far more of than the whole
// does, lines of odd width with NaN and infinite values, a sample of void lines only, and a volume of over eight
// million voxels, whose window ranks every second voxel in linear
// order.
TEST(DocSupport, PercentileWindowOfLargeVolumesEqualsTheSortedRanks) {
  const auto undefinedAmongNoise = [](int x, int y, int z, std::mt19937& rng) {
    const int k = (x * 13 + y * 7 + z) % 29;
    return k == 0   ? std::nan("")
           : k == 1 ? 1e60
           : k == 2 ? 0.0
           : k == 3 ? HUGE_VAL
           : k == 4 ? -HUGE_VAL
                    : std::normal_distribution<double>(10, 3)(rng);
  };
  struct Case {
    const char* name;
    FRMTYPE type;
    int bpv;
    DIM3D dims;
    bool masked;
    double (*value)(int x, int y, int z, std::mt19937& rng);
  };
  const Case cases[] = {
      {"noisy reals with voids", FRM_REAL, 64, DIM3D{96, 80, 40, 1}, false,
       [](int x, int y, int, std::mt19937& rng) {
         return (x + y) % 13 == 0 ? 1e60 : std::normal_distribution<double>(100, 30)(rng);
       }},
      {"one background value, rare spots", FRM_INT, 16, DIM3D{64, 64, 48, 1}, false,
       [](int x, int y, int z, std::mt19937&) { return (x * 31 + y * 17 + z * 7) % 997 == 0 ? 4000.0 + x : 0.0; }},
      {"constant", FRM_INT, 32, DIM3D{50, 40, 30, 1}, false, [](int, int, int, std::mt19937&) { return 7.0; }},
      // Maps that are 0 outside a region: the thresholds fall on the zeros, and the ranks fall among
      // the tails (one and three per cent of the voxels) or on the zeros themselves.
      {"zeros with tails on both sides", FRM_REAL, 64, DIM3D{96, 80, 40, 1}, false,
       [](int x, int y, int z, std::mt19937& rng) {
         const int k = (x * 31 + y * 17 + z * 7) % 100;
         return k < 3 ? -std::exponential_distribution<double>(0.1)(rng) : k < 4 ? 1000.0 + y : 0.0;
       }},
      {"zeros with a thin positive tail", FRM_REAL, 64, DIM3D{96, 80, 40, 1}, false,
       [](int x, int y, int z, std::mt19937& rng) {
         return (x * 31 + y * 17 + z * 7) % 400 == 0 ? std::normal_distribution<double>(50, 10)(rng) : 0.0;
       }},
      {"masked noisy reals", FRM_REAL, 64, DIM3D{96, 80, 40, 1}, true,
       [](int, int, int, std::mt19937& rng) { return std::normal_distribution<double>(100, 30)(rng); }},
      {"bright lines every tenth line", FRM_REAL, 64, DIM3D{64, 300, 9, 1}, false,
       [](int x, int y, int z, std::mt19937&) { return (z * 300 + y) % 10 == 0 ? 5000.0 + x : double(x % 7); }},
      // Lines of an odd width (their last value outside the pairs the count takes together); NaN,
      // the infinities and void values left out, unmasked and masked.
      {"odd width with NaN, infinities and voids", FRM_REAL, 64, DIM3D{97, 41, 20, 1}, false, undefinedAmongNoise},
      {"masked, with NaN, infinities and voids", FRM_REAL, 64, DIM3D{97, 41, 20, 1}, true, undefinedAmongNoise},
      // Every line the sample takes is void: the ranks come from all the defined values.
      {"void sample lines", FRM_REAL, 64, DIM3D{33, 512, 2, 1}, false,
       [](int, int y, int z, std::mt19937& rng) {
         return (z * 512 + y) % 4 == 0 ? 1e60 : std::normal_distribution<double>(0, 1)(rng);
       }},
      {"over eight million voxels", FRM_INT, 8, DIM3D{256, 256, 130, 1}, false,
       [](int x, int y, int z, std::mt19937&) { return double((x * 7 + y * 13 + z * 29) % 251); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    FramePtr f(PR_FrameCreate(c.type, c.bpv, c.dims, true));
    FramePtr roi(PR_FrameCreate(FRM_ROI, 1, c.dims, true));
    ASSERT_TRUE(f && roi);
    for (int z = 0; z < c.dims.d; ++z)
      for (int y = 0; y < c.dims.h; ++y)
        for (int x = 0; x < c.dims.w; ++x) {
          twk::setVoxelValue(f.get(), x, y, z, 0, c.value(x, y, z, rng));
          twk::setRoiBit(roi.get(), x, y, z, 0, (x - 40) * (x - 40) + (y - 30) * (y - 30) < 400);
        }
    const int64_t total = int64_t(c.dims.w) * c.dims.h * c.dims.d;
    const int64_t step = std::max<int64_t>(1, total / (int64_t(1) << 22));
    std::vector<double> v;
    for (int64_t i = 0; i < total; i += step) {
      const int x = int(i % c.dims.w), y = int(i / c.dims.w % c.dims.h), z = int(i / (int64_t(c.dims.w) * c.dims.h));
      const double value = twk::voxelValue(f.get(), x, y, z, 0);
      if (value == 1e60 || !std::isfinite(value) || (c.masked && !twk::roiBit(roi.get(), x, y, z, 0))) continue;
      v.push_back(value);
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double lo = v[size_t(double(n - 1) * 0.005)], hi = v[size_t(double(n - 1) * 0.995 + 0.5)];
    PR_VIEWFILT filter;
    ASSERT_TRUE(c.masked ? VA_OptimalIntensWindowInMask(1, f.get(), 0, roi.get(), &filter, false)
                         : VA_OptimalIntensWindow(1, f.get(), 0, &filter, false));
    const double width = hi - lo > 0 ? hi - lo : 1.0;
    EXPECT_EQ(filter.level, lo + (hi - lo) / 2);
    EXPECT_EQ(filter.width, width);
  }
}

TEST(DocSupport, OptimalWindowInAnRoiIgnoresTheOutsideOfEveryVoxelKind) {
  // The ROI (a block, the same for every time point) holds values 200..260; the outside reaches
  // 0 and 4000. The window is the range inside: on a real frame the same as mode 0 on a copy with
  // the outside voided, and on a 16-bit frame too, where a voided copy would hold 65535 outside.
  const DIM3D dims{12, 10, 3, 2};
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{12, 10, 3, 1}, true));
  for (int z = 1; z < 3; ++z)
    for (int y = 2; y < 6; ++y)
      for (int x = 3; x < 9; ++x) twk::setRoiBit(roi.get(), x, y, z, 0, true);
  for (FRMTYPE type : {FRM_REAL, FRM_INT}) {
    SCOPED_TRACE(type);
    FramePtr f(PR_FrameCreate(type, type == FRM_REAL ? 64 : 16, dims, true));
    for (int t = 0; t < 2; ++t)
      for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 10; ++y)
          for (int x = 0; x < 12; ++x)
            twk::setVoxelValue(f.get(), x, y, z, t, twk::roiBit(roi.get(), x, y, z, 0) ? 200 + 10 * t + x + y : (x + y) % 2 * 4000);
    for (int t = 0; t < 2; ++t) {
      PR_VIEWFILT inside;
      ASSERT_TRUE(VA_OptimalIntensWindowInMask(0, f.get(), t, roi.get(), &inside, false));
      const double lo = 200 + 10 * t + 3 + 2, hi = 200 + 10 * t + 8 + 5;
      EXPECT_DOUBLE_EQ(inside.level, (lo + hi) / 2);
      EXPECT_DOUBLE_EQ(inside.width, hi - lo);
      if (type == FRM_REAL) {
        FramePtr voided(VA_VolClone(f.get()));
        ASSERT_TRUE(VA_VolCleanMask(voided.get(), -1, roi.get(), false, 1e60, false));
        PR_VIEWFILT whole;
        ASSERT_TRUE(VA_OptimalIntensWindow(0, voided.get(), t, &whole, false));
        EXPECT_DOUBLE_EQ(whole.level, inside.level);
        EXPECT_DOUBLE_EQ(whole.width, inside.width);
        voided.reset();
      }
    }
    f.reset();
  }
  // An empty ROI has no defined voxel; a mask of another size is refused.
  FramePtr f(PR_FrameCreate(FRM_INT, 16, dims, true));
  FramePtr empty(PR_FrameCreate(FRM_ROI, 1, DIM3D{12, 10, 3, 1}, true));
  FramePtr other(PR_FrameCreate(FRM_ROI, 1, DIM3D{12, 10, 4, 1}, true));
  PR_VIEWFILT filter;
  EXPECT_FALSE(VA_OptimalIntensWindowInMask(0, f.get(), 0, empty.get(), &filter, false));
  EXPECT_FALSE(VA_OptimalIntensWindowInMask(0, f.get(), 0, other.get(), &filter, false));
  f.reset();
  empty.reset();
  other.reset();
  roi.reset();
}

TEST(DocSupport, FullRangeWindowSeesEveryVoxelOfALargeVolume) {
  // Over four million voxels the percentile window samples; the full range must not: the largest
  // and smallest values sit on voxels a sample of every second voxel would skip.
  FramePtr f(PR_FrameCreate(FRM_INT, 8, DIM3D{2048, 2048, 2, 1}, true));
  std::memset(f->data, 100, size_t(PR_FrameMemSize(f.get())));
  twk::setVoxelValue(f.get(), 1, 0, 0, 0, 250);
  twk::setVoxelValue(f.get(), 2047, 2047, 1, 0, 3);
  PR_VIEWFILT filter;
  ASSERT_TRUE(VA_OptimalIntensWindow(0, f.get(), 0, &filter, false));
  EXPECT_DOUBLE_EQ(filter.width, 247);
  EXPECT_DOUBLE_EQ(filter.level, 3 + 247 / 2.0);
  f.reset();
}

TEST(DocSupport, VolumeNamesAndReshapedRecords) {
  DICOMREC rec;
  rec.seriesNumber = 7;
  rec.seriesDescription = L"T1 / MPRAGE sagittal long name";
  CString name;
  ASSERT_TRUE(VA_ConstructVolumeName(&rec, true, true, 16, L"/tmp/work", L"_N3", &name));
  EXPECT_EQ(name, L"/tmp/work\\7_T1 - MPRAGE sagi_N3");
  ASSERT_TRUE(VA_ConstructVolumeName(nullptr, true, true, 16, L"", L"", &name));
  EXPECT_EQ(name, L"Volume");

  std::unique_ptr<CVol> src(makeVol(FRM_INT, DIM3D{4, 3, 2, 1}));
  src->numDicom = 2;
  src->dicom = static_cast<DICOMREC**>(pf_calloc(2 * sizeof(DICOMREC*)));
  src->dicom[0] = new DICOMREC(rec);
  src->dicom[1] = new DICOMREC(rec);
  DICOMREC** out = nullptr;
  int64_t n = 0;
  const DIM3D dim{8, 6, 3, 2};
  ASSERT_TRUE(VA_CloneDicomRecsWithNewGeometry(src.get(), &dim, FRM_REAL, &out, &n));
  ASSERT_EQ(n, 6);
  EXPECT_EQ(out[5]->width, 8);
  EXPECT_EQ(out[5]->instanceNumber, 6);
  EXPECT_EQ(out[5]->temporalPosition, 2);
  EXPECT_EQ(out[5]->bitsAllocated, 32);
  TW_FreeDicomRecArray(&out, int(n));
  ASSERT_TRUE(VA_MinimizeDicomHeaders(src.get()));
  EXPECT_EQ(src->numDicom, 1);
}

TEST(UndoRecordBox, ShrinksToTheChangedVoxelsOfEveryKind) {
  const FRMTYPE kinds[] = {FRM_ROI, FRM_INT, FRM_REAL};
  for (FRMTYPE kind : kinds) {
    SCOPED_TRACE(int(kind));
    FramePtr f(PR_FrameCreate(kind, 0, DIM3D{37, 9, 3, 2}, true));
    std::mt19937 rng(5);
    for (int i = 0; i < 200; ++i) twk::setVoxelValue(f.get(), rng() % 37, rng() % 9, rng() % 3, rng() % 2, double(rng() % 2));
    const std::vector<uint8_t> before = bytesOf(f.get());
    // A box record that starts at an odd x, then a whole-frame one.
    const RECT4D box{3, 1, 0, 30, 8, 2, 0, 1};
    UNDOREC* boxRecord = VA_CompleteUndoRecBox(nullptr, f.get(), &box);
    UNDOREC* whole = VA_CompleteUndoRec(nullptr, f.get());
    ASSERT_NE(boxRecord, nullptr);
    ASSERT_NE(whole, nullptr);
    for (int x = 17; x <= 19; ++x) twk::setVoxelValue(f.get(), x, 4, 2, 1, twk::voxelValue(f.get(), x, 4, 2, 1) == 0 ? 1.0 : 0.0);
    const std::vector<uint8_t> after = bytesOf(f.get());
    for (UNDOREC* r : {boxRecord, whole}) {
      ASSERT_TRUE(r->ShrinkToChanges());
      EXPECT_EQ(r->box.x0, 17);
      EXPECT_EQ(r->box.x1, 19);
      EXPECT_EQ(r->box.y0, 4);
      EXPECT_EQ(r->box.z1, 2);
      EXPECT_EQ(r->box.t0, 1);
      UNDOREC* inverse = r->GetFrameCurrentState(nullptr);
      ASSERT_NE(inverse, nullptr);
      ASSERT_TRUE(r->ApplyFrameChange());
      EXPECT_EQ(bytesOf(f.get()), before);
      ASSERT_TRUE(inverse->ApplyFrameChange());
      EXPECT_EQ(bytesOf(f.get()), after);
      delete inverse;
    }
    // Nothing changed since: the record keeps no voxels and applies as a no-op.
    UNDOREC* unchanged = VA_CompleteUndoRec(nullptr, f.get());
    ASSERT_TRUE(unchanged->ShrinkToChanges());
    EXPECT_EQ(unchanged->snapshot, nullptr);
    EXPECT_TRUE(unchanged->ApplyFrameChange());
    EXPECT_EQ(bytesOf(f.get()), after);
    delete unchanged;
    delete boxRecord;
    delete whole;
    f.reset();
  }
}

TEST(UndoRecordBox, BoxRecordsRefuseAFrameOfAnotherShape) {
  FramePtr f(PR_FrameCreate(FRM_INT, 16, DIM3D{8, 8, 2, 1}, true));
  const RECT4D box{0, 0, 0, 3, 3, 0, 0, 0};
  UNDOREC* record = VA_CompleteUndoRecBox(nullptr, f.get(), &box);
  ASSERT_NE(record, nullptr);
  FramePtr other(PR_FrameCreate(FRM_INT, 16, DIM3D{4, 4, 2, 1}, true));
  std::swap(*f, *other);
  EXPECT_FALSE(record->ApplyFrameChange());
  EXPECT_EQ(record->GetFrameCurrentState(nullptr), nullptr);
  const RECT4D outside{20, 20, 0, 30, 30, 0, 0, 0};
  EXPECT_EQ(VA_CompleteUndoRecBox(nullptr, f.get(), &outside), nullptr);
  delete record;
  f.reset();
  other.reset();
}

TEST(DocSupport, TimeOfMaxSignalOverAnRoi) {
  // A 16-bit 4D frame: the block in the ROI peaks at t = 7, the rest (larger) at t = 3; a void-free
  // integer frame and a real frame with void voxels give the same answers.
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  for (int kind = 0; kind < 2; ++kind) {
    FramePtr f(kind == 0 ? PR_FrameCreate(FRM_INT, 16, DIM3D{8, 6, 3, 10}, true)
                         : PR_FrameCreate(FRM_REAL, 0, DIM3D{8, 6, 3, 10}, true));
    FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{8, 6, 3, 1}, true));
    for (int t = 0; t < 10; ++t)
      for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 6; ++y)
          for (int x = 0; x < 8; ++x) {
            const bool inside = x < 2 && y < 2;
            if (t == 0) twk::setRoiBit(roi.get(), x, y, z, 0, inside);
            double v = inside ? (t == 7 ? 50.0 : 10.0) : (t == 3 ? 40.0 : 20.0);
            if (kind == 1 && inside && t == 3) v = 1e60;
            twk::setVoxelValue(f.get(), x, y, z, t, v);
          }
    int64_t t = -1;
    ASSERT_TRUE(VA_VolGetTimeOfMaxSignal(f.get(), roi.get(), &t, false));
    EXPECT_EQ(t, 7) << kind;
    ASSERT_TRUE(VA_VolGetTimeOfMaxSignal(f.get(), nullptr, &t, false));
    EXPECT_EQ(t, 3) << kind;
    int old = -1;
    ASSERT_TRUE(VA_VolGetTimeOfMaxSignal(f.get(), &old));
    EXPECT_EQ(old, 3) << kind;
  }
  FramePtr f(PR_FrameCreate(FRM_REAL, 0, DIM3D{4, 4, 2, 3}, true));
  FramePtr wrong(PR_FrameCreate(FRM_ROI, 1, DIM3D{4, 4, 3, 1}, true));
  int64_t t = -1;
  EXPECT_FALSE(VA_VolGetTimeOfMaxSignal(f.get(), wrong.get(), &t, true));
  EXPECT_EQ(ui.lastMessage(), L"VA_VolGetTimeOfMaxSignal : ROI of the volume's dimensions is required");
  FramePtr flat(PR_FrameCreate(FRM_REAL, 0, DIM3D{4, 4, 2, 1}, true));
  ASSERT_TRUE(VA_VolGetTimeOfMaxSignal(flat.get(), nullptr, &t, false));
  EXPECT_EQ(t, 0);
}
