// The void twin check and the locality check of the command sweep (SweepTwins.h), on documents made
// as the sweep makes its states no user has: the same steps, standing for rows, run on the state of
// NaN and infinite voxels and on its void twin (1e60 at the same voxels), or on the real-valued
// volumes. A step that takes every undefined voxel for undefined passes; one that reads the void as
// a number (a plain mean, an interpolation, a test for NaN alone) fails at the first voxel, value or
// file where it does. A local filter passes within its reach and fails beyond it, and the spread
// measured is its reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "CommandSweep.h"
#include "CommandTable.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "ShellQtTestKit.h"
#include "SweepFixtures.h"
#include "SweepTwins.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using namespace twk::sweep;

namespace {

namespace fs = std::filesystem;

struct InEdge {
  explicit InEdge(EDGE edge) { SetFixtureEdge(edge); }
  ~InEdge() { SetFixtureEdge(EDGE::None); }
};

// The one-document state's layers made in the edge: the 4D series, a 3D volume and ROI_1 (the ball
// that holds the NaN patch).
std::unique_ptr<CDrawDoc> documentIn(EDGE edge) {
  InEdge in(edge);
  auto doc = std::make_unique<CDrawDoc>();
  doc->SetTitle(L"series.twk");
  twk::shelltest::addSet(doc.get(), {series4D(), volume3D(L"t1.nii"), ballRoi()})->name = L"series.twk";
  doc->SetModifiedFlag(false);
  return doc;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// What a step stands for a row with: the document's series, volume and ROI, the messages it tells
// and the folder it writes into.
struct ROW_RUN {
  CDrawDoc* doc;
  const FRAME* series;
  const FRAME* volume;
  const FRAME* roi;
  std::vector<std::string>* messages;
  fs::path folder;
};
using STEP = std::function<void(const ROW_RUN&)>;

// A new real layer "made.nii" of the grid's voxels.
void addLayer(const ROW_RUN& r, DIM3D dims, const std::function<double(int, int, int, int)>& value) {
  r.doc->GetActiveSet()->AppendLayer(fixtureLayer(fixtureVolume(FRM_REAL, dims, MODALITY_MR, L"made.nii", value)));
}

// The mean of the voxels of f about (x, y, z) within `reach` along each axis, at time point t: of
// its defined voxels, undefined where the centre is; or, plain, of every voxel read as a number.
double boxMean(const FRAME* f, int x, int y, int z, int t, int reach, bool plain) {
  if (!plain && UndefinedValue(twk::voxelValue(f, x, y, z, t))) return kNaN;
  double sum = 0;
  int n = 0;
  for (int k = std::max(0, z - reach); k <= std::min(f->dim.d - 1, z + reach); ++k)
    for (int j = std::max(0, y - reach); j <= std::min(f->dim.h - 1, y + reach); ++j)
      for (int i = std::max(0, x - reach); i <= std::min(f->dim.w - 1, x + reach); ++i) {
        const double v = twk::voxelValue(f, i, j, k, t);
        if (!plain && UndefinedValue(v)) continue;
        sum += v;
        ++n;
      }
  return n ? sum / n : kNaN;
}

// The series' mean over time: of the defined time points, or plain.
double meanOverTime(const FRAME* s, int x, int y, int z, bool plain) {
  double sum = 0;
  int n = 0;
  for (int t = 0; t < s->dim.t; ++t) {
    const double v = twk::voxelValue(s, x, y, z, t);
    if (!plain && UndefinedValue(v)) continue;
    sum += v;
    ++n;
  }
  return n ? sum / n : kNaN;
}

// The volume's mean inside the ROI: of its defined voxels, or plain.
double roiMean(const FRAME* v, const FRAME* roi, bool plain) {
  double sum = 0;
  int n = 0;
  for (int z = 0; z < v->dim.d; ++z)
    for (int y = 0; y < v->dim.h; ++y)
      for (int x = 0; x < v->dim.w; ++x) {
        const double value = twk::voxelValue(v, x, y, z, 0);
        if (twk::voxelValue(roi, x, y, z, 0) == 0 || (!plain && UndefinedValue(value))) continue;
        sum += value;
        ++n;
      }
  return sum / n;
}

std::string told(const char* words, double value) {
  char text[80];
  std::snprintf(text, sizeof text, "%s%.6g", words, value);
  return text;
}

// The volume on a grid twice as fine in x by linear interpolation: each new voxel between two old
// ones their mean; or, where a neighbour is undefined, undefined (the sampling of the defined part).
double doubledInX(const FRAME* v, int x, int y, int z, bool plain) {
  const int x0 = x / 2, x1 = std::min(v->dim.w - 1, (x + 1) / 2);
  const double a = twk::voxelValue(v, x0, y, z, 0), b = twk::voxelValue(v, x1, y, z, 0);
  if (!plain && (UndefinedValue(a) || UndefinedValue(b))) return kNaN;
  return (a + b) / 2;
}

// The outputs of a step run on a document of the edge, as the sweep's worker takes them.
RUN_OUTPUTS runStep(EDGE edge, const STEP& step, const fs::path& folder) {
  std::unique_ptr<CDrawDoc> doc = documentIn(edge);
  RUN_OUTPUTS out;
  out.state = edge == EDGE::Void ? "void real voxels" : edge == EDGE::Undefined ? "NaN and infinite real voxels" : "real-valued volumes";
  out.undefined = UndefinedPlaces({doc.get()});
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::vector<DOC_PRINT> before = PrintDocuments({doc.get()});
  std::vector<std::string> messages;
  CDrawSet* set = doc->GetActiveSet();
  step(ROW_RUN{doc.get(), set->GetLayerVol(0)->frame, set->GetLayerVol(1)->frame, set->GetLayerVol(2)->frame, &messages, folder});
  TakeLayers(before, PrintDocuments({doc.get()}), &out);
  TakeTold({}, messages, {}, &out);
  for (const auto& entry : fs::directory_iterator(folder)) TakeFile("output/" + entry.path().filename().string(), entry.path(), &out);
  out.taken = true;
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

class SweepTwins : public ::testing::Test {
 protected:
  void SetUp() override {
    twk::shelltest::app();
    saved_ = TW_Options();
    TW_EditOptions().tempFolder = CString::fromUtf8(folder_.string());
  }
  void TearDown() override { TW_EditOptions() = saved_; }

  const fs::path folder_ = twk::shelltest::scratch("sweep_twins");
  USEROPT saved_;
};

// Each step on the NaN and infinite voxels and on their void twin: where it takes every undefined
// voxel for undefined, layers, messages and files agree; where it reads 1e60 as a number, the fault
// names what differs first, with both values.
TEST_F(SweepTwins, TwinsAgreeWhereTheRowTakesBothForUndefinedAndDifferWhereItReadsTheVoidAsANumber) {
  const auto volumeLayer = [](bool plain, int reach) {
    return [plain, reach](const ROW_RUN& r) {
      addLayer(r, kGrid, [&r, plain, reach](int x, int y, int z, int) { return boxMean(r.volume, x, y, z, 0, reach, plain); });
    };
  };
  const auto windowedCopy = [](bool plain) {
    return [plain](const ROW_RUN& r) {
      addLayer(r, kGrid, [&r](int x, int y, int z, int) { return twk::voxelValue(r.volume, x, y, z, 0); });
      double most = -1e300;
      for (int z = 0; z < kGrid.d; ++z)
        for (int y = 0; y < kGrid.h; ++y)
          for (int x = 0; x < kGrid.w; ++x) {
            const double v = twk::voxelValue(r.volume, x, y, z, 0);
            if (plain) most = std::isnan(most) || std::isnan(v) ? kNaN : std::max(most, v);
            else if (!UndefinedValue(v)) most = std::max(most, v);
          }
      CDrawSet* set = r.doc->GetActiveSet();
      PR_VIEWFILT& window = set->GetLayer(set->NumLayers() - 1)->filter;
      window.level = most / 2;
      window.width = most;
    };
  };
  const auto inPlace = [](bool plain) {
    return [plain](const ROW_RUN& r) {
      std::vector<double> smoothed;
      for (int z = 0; z < kGrid.d; ++z)
        for (int y = 0; y < kGrid.h; ++y)
          for (int x = 0; x < kGrid.w; ++x) smoothed.push_back(boxMean(r.volume, x, y, z, 0, 1, plain));
      auto* volume = const_cast<FRAME*>(r.volume);
      size_t i = 0;
      for (int z = 0; z < kGrid.d; ++z)
        for (int y = 0; y < kGrid.h; ++y)
          for (int x = 0; x < kGrid.w; ++x) twk::setVoxelValue(volume, x, y, z, 0, smoothed[i++]);
    };
  };
  const struct {
    const char* what;
    STEP step;
    const char* fault;  // words of the one fault expected; nullptr: none
  } cases[] = {
      {"the series copied",
       [](const ROW_RUN& r) { addLayer(r, DIM3D{16, 16, 8, 5}, [&r](int x, int y, int z, int t) { return twk::voxelValue(r.series, x, y, z, t); }); },
       nullptr},
      {"a mean of each voxel's defined neighbours", volumeLayer(false, 1), nullptr},
      {"the series' mean over its defined time points",
       [](const ROW_RUN& r) { addLayer(r, kGrid, [&r](int x, int y, int z, int) { return meanOverTime(r.series, x, y, z, false); }); }, nullptr},
      {"ROI_1's mean of its defined voxels told",
       [](const ROW_RUN& r) { r.messages->push_back(told("Mean = ", roiMean(r.volume, r.roi, false))); }, nullptr},
      {"the volume's undefined voxels told undefined",
       [](const ROW_RUN& r) {
         const double v = twk::voxelValue(r.volume, 8, 8, 4, 0);
         r.messages->push_back(UndefinedValue(v) ? "Value at (8, 8, 4) = undefined" : told("Value at (8, 8, 4) = ", v));
       },
       nullptr},
      {"the series written as NIfTI, its voxels as they are held",
       [](const ROW_RUN& r) {
         ASSERT_TRUE(VA_RAW_VolSaveFile((r.folder / "series.nii").wstring().c_str(), r.series, -1, nullptr, nullptr, nullptr, nullptr,
                                        MODALITY_MR, 0, nullptr, nullptr, nullptr, false));
       },
       nullptr},
      {"a table of the ROI's defined mean written",
       [](const ROW_RUN& r) { std::ofstream(r.folder / "table.txt") << "ROI\tMean\nROI_1\t" << roiMean(r.volume, r.roi, false) << "\n"; },
       nullptr},
      // A row that reads the void as a number.
      {"the series' plain mean over time",
       [](const ROW_RUN& r) { addLayer(r, kGrid, [&r](int x, int y, int z, int) { return meanOverTime(r.series, x, y, z, true); }); },
       "series.twk: series.twk > made.nii: voxel (4, 10, 4, 0) is undefined on NaN and infinite real voxels and 1.9999999999999999e+59 on "
       "void real voxels"},
      {"a plain mean of each voxel's neighbours", volumeLayer(true, 1),
       "series.twk: series.twk > made.nii: voxel (11, 3, 1, 0) is undefined on NaN and infinite real voxels and 3.7037037037037033e+58"},
      {"ROI_1's plain mean told", [](const ROW_RUN& r) { r.messages->push_back(told("Mean = ", roiMean(r.volume, r.roi, true))); },
       "message 1: \"Mean = nan\" on NaN and infinite real voxels, \"Mean = 7.2e+58\" on void real voxels"},
      {"the volume interpolated onto a grid twice as fine in x, the void as a number",
       [](const ROW_RUN& r) { addLayer(r, DIM3D{32, 16, 8, 1}, [&r](int x, int y, int z, int) { return doubledInX(r.volume, x, y, z, true); }); },
       "series.twk: series.twk > made.nii: voxel (23, 4, 2, 0) is undefined on NaN and infinite real voxels and 4.9999999999999997e+59"},
      {"the same, undefined where a sample's neighbour is",
       [](const ROW_RUN& r) { addLayer(r, DIM3D{32, 16, 8, 1}, [&r](int x, int y, int z, int) { return doubledInX(r.volume, x, y, z, false); }); },
       nullptr},
      {"NaN alone taken for undefined: NaN made 0",
       [](const ROW_RUN& r) {
         addLayer(r, kGrid, [&r](int x, int y, int z, int) {
           const double v = twk::voxelValue(r.volume, x, y, z, 0);
           return std::isnan(v) ? 0.0 : v;
         });
       },
       "series.twk: series.twk > made.nii: voxel (8, 8, 4, 0) is 0 on NaN and infinite real voxels and undefined on void real voxels"},
      {"a table of the ROI's plain mean written",
       [](const ROW_RUN& r) { std::ofstream(r.folder / "table.txt") << "ROI\tMean\nROI_1\t" << roiMean(r.volume, r.roi, true) << "\n"; },
       "output/table.txt: \"ROI Mean ROI_1 nan\" on NaN and infinite real voxels, \"ROI Mean ROI_1 7.2e+58\" on void real voxels"},
      // A layer changed in place is an output as a layer made is.
      {"the volume smoothed in place, its defined neighbours alone", inPlace(false), nullptr},
      {"the volume smoothed in place, the void as a number", inPlace(true),
       "series.twk: series.twk > t1.nii: voxel (11, 3, 1, 0) is undefined on NaN and infinite real voxels and 3.7037037037037033e+58"},
      // The display window of a layer made: from its defined voxels, or from all of them read as numbers.
      {"a copy of the volume windowed by its defined voxels", windowedCopy(false), nullptr},
      {"a copy of the volume windowed by the largest voxel read as a number", windowedCopy(true),
       "series.twk: series.twk > made.nii: its display window is level undefined"},
      // A layer named by a counter of the process is the same output under the next count.
      {"a copy named by a count of the runs",
       [](const ROW_RUN& r) {
         // Two of them, numbered too, told apart by their own number.
         static int count = 11;
         ++count;
         for (const int k : {1, 2}) {
           const std::wstring name = L"copy_" + std::to_wstring(k) + L"_" + std::to_wstring(count) + L".nii";
           r.doc->GetActiveSet()->AppendLayer(fixtureLayer(fixtureVolume(FRM_REAL, kGrid, MODALITY_MR, name.c_str(), [&r, k](int x, int y, int z, int) {
             return k * twk::voxelValue(r.volume, x, y, z, 0);
           })));
         }
       },
       nullptr},
      {"a layer made on one of the twins alone",
       [](const ROW_RUN& r) {
         if (!std::isnan(twk::voxelValue(r.volume, 8, 8, 4, 0))) addLayer(r, kGrid, [](int, int, int, int) { return 1.0; });
       },
       "series.twk: series.twk > made.nii: made on void real voxels, no such layer on NaN and infinite real voxels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RUN_OUTPUTS nan = runStep(EDGE::Undefined, c.step, folder_ / "nan");
    const RUN_OUTPUTS twin = runStep(EDGE::Void, c.step, folder_ / "void");
    const std::vector<std::string> faults = CompareTwins(nan, twin);
    if (!c.fault) {
      EXPECT_TRUE(faults.empty()) << joined(faults);
      continue;
    }
    ASSERT_EQ(faults.size(), 1u) << joined(faults);
    EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
  }
}

// The undefined voxels as each state's documents hold them, and a file written twice with one voxel
// changed: a layer read back from a file is compared as the layers are.
TEST_F(SweepTwins, TheStatesHoldTheirUndefinedVoxelsAtTheSamePlacesAndFilesAreReadBackAsLayers) {
  const std::unique_ptr<CDrawDoc> nan = documentIn(EDGE::Undefined), twin = documentIn(EDGE::Void), real = documentIn(EDGE::Real);
  const UNDEFINED_PLACES places = UndefinedPlaces({nan.get()});
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(places.begin()->second.size(), 24u) << "three patches of eight voxels on the 16 x 16 x 8 grid";
  EXPECT_EQ(UndefinedPlaces({twin.get()}), places);
  EXPECT_TRUE(UndefinedPlaces({real.get()}).empty());
  EXPECT_EQ(twk::voxelValue(twin->GetActiveSet()->GetLayerVol(0)->frame, 8, 8, 4, 0), 1e60);
  EXPECT_TRUE(std::isnan(twk::voxelValue(nan->GetActiveSet()->GetLayerVol(0)->frame, 8, 8, 4, 0)));

  FRAME* f = twin->GetActiveSet()->GetLayerVol(1)->frame;
  const fs::path a = folder_ / "a.nii", b = folder_ / "b.nii";
  ASSERT_TRUE(VA_RAW_VolSaveFile(a.wstring().c_str(), f, -1, nullptr, nullptr, nullptr, nullptr, MODALITY_MR, 0, nullptr, nullptr, nullptr, false));
  twk::setVoxelValue(f, 2, 3, 1, 0, 7.5);
  ASSERT_TRUE(VA_RAW_VolSaveFile(b.wstring().c_str(), f, -1, nullptr, nullptr, nullptr, nullptr, MODALITY_MR, 0, nullptr, nullptr, nullptr, false));
  RUN_OUTPUTS first, second;
  TakeFile("output/volume.nii", a, &first);
  TakeFile("output/volume.nii", b, &second);
  ASSERT_EQ(first.layers.size(), 1u);
  EXPECT_TRUE(first.layers[0].output);
  const std::vector<std::string> faults = CompareTwins(first, second);
  ASSERT_EQ(faults.size(), 1u) << joined(faults);
  EXPECT_NE(faults[0].find("output/volume.nii: voxel (2, 3, 1, 0) is "), std::string::npos) << faults[0];
  EXPECT_NE(faults[0].find(" and 7.5 on"), std::string::npos) << faults[0];
}

// The tokens of a text: numbers whole (signs, points and exponents), words whole, every other sign
// alone; a value of no number in any of its spellings is one token, equal to any other spelling.
// An edge state where the edge found nothing to change is not run (the row's run there is its run on
// the state it came from): so what the edge marks as unchanged must be that state voxel for voxel,
// and what it changes must be marked. Each edge on a volume of each kind the states hold: a 3D
// volume, a series of five time points and one of two, an ROI.
TEST(SweepEdges, AnEdgeMarkedAsChangingNothingMakesTheVolumeItWouldBeWithoutIt) {
  struct KIND {
    const char* name;
    FRMTYPE type;
    DIM3D dims;
  };
  const KIND kinds[] = {{"3D volume", FRM_INT, {16, 16, 8, 1}},
                        {"series of 5", FRM_INT, {16, 16, 8, 5}},
                        {"series of 2", FRM_INT, {16, 16, 8, 2}},
                        {"ROI", FRM_ROI, {16, 16, 8, 1}},
                        {"one voxel", FRM_INT, {1, 1, 1, 1}}};
  // The edges that change each kind, in the kinds' order.
  struct CHANGES {
    EDGE edge;
    const char* name;
    std::vector<bool> expected;
  };
  const CHANGES changes[] = {{EDGE::OneVoxel, "one voxel", {true, true, true, true, false}},
                             {EDGE::OneSlice, "one slice", {true, true, true, true, false}},
                             {EDGE::Constant, "constant", {true, true, true, false, true}},
                             {EDGE::Zero, "zero", {true, true, true, false, true}},
                             {EDGE::EmptyRoi, "empty ROIs", {false, false, false, true, false}},
                             {EDGE::FullRoi, "full ROIs", {false, false, false, true, false}},
                             {EDGE::TwoTimePoints, "two time points", {false, true, false, false, false}},
                             {EDGE::EqualTimePoints, "equal time points", {false, true, true, false, false}},
                             {EDGE::Huge, "huge", {true, true, true, false, true}},
                             {EDGE::Real, "real", {true, true, true, false, true}},
                             {EDGE::Undefined, "undefined", {true, true, true, false, true}},
                             {EDGE::Void, "void", {true, true, true, false, true}}};
  const auto value = [](int x, int y, int z, int t) { return double(3 * x + 2 * y + z + 7 * t + (x + y) % 2); };
  for (const auto& [edge, edgeName, expected] : changes)
    for (size_t k = 0; k < std::size(kinds); ++k) {
      const KIND& kind = kinds[k];
      SCOPED_TRACE(std::string(edgeName) + " on a " + kind.name);
      const std::unique_ptr<CVol> plain(fixtureVolume(kind.type, kind.dims, MODALITY_MR, L"v.nii", value));
      ForgetFixtureEdgeChange();
      std::unique_ptr<CVol> made;
      {
        InEdge in(edge);
        made.reset(fixtureVolume(kind.type, kind.dims, MODALITY_MR, L"v.nii", value));
      }
      const bool changed = FixtureEdgeChanged();
      EXPECT_EQ(changed, expected[k]);
      if (changed) continue;
      const FRAME* a = plain->frame;
      const FRAME* b = made->frame;
      ASSERT_EQ(a->type, b->type);
      ASSERT_EQ(a->bpv, b->bpv);
      ASSERT_TRUE(a->dim.w == b->dim.w && a->dim.h == b->dim.h && a->dim.d == b->dim.d && a->dim.t == b->dim.t);
      for (int t = 0; t < a->dim.t; ++t)
        for (int z = 0; z < a->dim.d; ++z)
          for (int y = 0; y < a->dim.h; ++y)
            for (int x = 0; x < a->dim.w; ++x)
              ASSERT_EQ(twk::voxelValue(a, x, y, z, t), twk::voxelValue(b, x, y, z, t)) << x << "," << y << "," << z << "," << t;
    }
}

TEST(SweepTwinTexts, TokensAndTheirEquivalence) {
  const struct {
    const char* text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"Mean = 12.5 (SD 1e-3)", {"Mean", "=", "12.5", "(", "SD", "1e-3", ")"}},
      {"-inf\t+nan, NaN; -1.5E+60", {"-inf", "+nan", ",", "NaN", ";", "-1.5E+60"}},
      {"ROI_1 [Z0,Z1] x-3 0x1F .5", {"ROI_1", "[", "Z0", ",", "Z1", "]", "x", "-3", "0", "x1F", ".5"}},
      {"a - b", {"a", "-", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TextTokens(c.text), c.tokens);
  }
  const struct {
    const char* a;
    const char* b;
    bool same;
  } pairs[] = {
      {"Mean = nan", "Mean = 1e+60", true},       {"Mean = -inf", "Mean = undefined", true}, {"Max = inf", "Max = 1.0000000000000001e+60", true},
      {"Mean = nan", "Mean = 9.9e+59", false},    {"Mean = 12.50", "Mean = 12.5", true},     {"Mean = 12.5", "Mean = 12.500001", false},
      {"Elapsed time = 0.121 sec", "Elapsed time = 0.201 sec", true},
      {"Time elapsed    1.500 sec\nMemory peak usage = 12 MB", "Time elapsed    2.250 sec\nMemory peak usage = 15 MB", true},
      {"Elapsed time = 0.1 sec Mean = 3", "Elapsed time = 0.2 sec Mean = 4", false},
      {"TSM time (sec) = 0.001416584", "TSM time (sec) = 0.001386957", true},
      {"Time (sec) 12", "Time (sec) 13", false},
      {"N4 parameter explorer, 1 documents, 3.138 s", "N4 parameter explorer, 1 documents, 2.784 s", true},
      {"N4 parameter explorer, 1 documents, 3.138 s", "N4 parameter explorer, 2 documents, 3.138 s", false},
      // A table's "seconds" column: its cells are the run's times.
      {"document\tCJV\tseconds\n1\t0.007431\t0.699\n2\tNaN\t1.5\n", "document\tCJV\tseconds\n1\t0.007431\t0.718\n2\tinf\t1.25\n", true},
      {"document\tCJV\tseconds\n1\t0.007431\t0.699\n", "document\tCJV\tseconds\n1\t0.007432\t0.699\n", false},
      {"document\tCJV\tseconds\n1\t0.1\t0.6\nmean\tCJV\tbest\n1\t0.1\t0.6\n", "document\tCJV\tseconds\n1\t0.1\t0.7\nmean\tCJV\tbest\n1\t0.1\t0.7\n", false},
      {"Mean = void", "Mean = 0", false},         {"Count = 8", "Count = 8 voxels", false},  {"ROI_1", "ROI_2", false},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " | " + p.b);
    RUN_OUTPUTS a, b;
    TakeTold({}, {p.a}, {}, &a);
    TakeTold({}, {p.b}, {}, &b);
    EXPECT_EQ(CompareTwins(a, b).empty(), p.same) << joined(CompareTwins(a, b));
  }
}

// A local filter on the undefined voxels gives, farther than its reach from them, what it gives on
// the real-valued volumes; within the reach it may differ. One judged at a reach below its own
// fails at the first voxel beyond; a row whose every voxel reads the whole volume (a mean over it)
// differs everywhere. The spread measured is the filter's reach.
TEST_F(SweepTwins, ALocalRowGivesBeyondItsReachWhatItGivesOnTheRealValuedVolumes) {
  const auto filter = [](int reach) {
    return [reach](const ROW_RUN& r) {
      addLayer(r, kGrid, [&r, reach](int x, int y, int z, int) { return boxMean(r.volume, x, y, z, 0, reach, false); });
    };
  };
  const STEP threshold = [](const ROW_RUN& r) {
    addLayer(r, kGrid, [&r](int x, int y, int z, int) {
      const double v = twk::voxelValue(r.volume, x, y, z, 0);
      return UndefinedValue(v) ? kNaN : v > 150 ? 1.0 : 0.0;
    });
  };
  const STEP normalised = [](const ROW_RUN& r) {
    double sum = 0;
    int n = 0;
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          if (const double v = twk::voxelValue(r.volume, x, y, z, 0); !UndefinedValue(v)) sum += v, ++n;
    addLayer(r, kGrid, [&r, mean = sum / n](int x, int y, int z, int) { return twk::voxelValue(r.volume, x, y, z, 0) / mean; });
  };
  const struct {
    const char* what;
    STEP step;
    int reach;   // the reach judged
    int spread;  // the farthest difference measured
    const char* fault;  // the start of the one fault expected; nullptr: none
  } cases[] = {
      {"a threshold, voxel by voxel, at reach 0", threshold, 0, 0, nullptr},
      {"a 3 x 3 x 3 mean at reach 1", filter(1), 1, 1, nullptr},
      {"a 5 x 5 x 5 mean at reach 2", filter(2), 2, 2, nullptr},
      {"a 5 x 5 x 5 mean judged at reach 1", filter(2), 1, 2, "voxel (10, 2, 0, 0), 2 voxels from an undefined one (the row reaches 1)"},
      {"a 3 x 3 x 3 mean judged at reach 0", filter(1), 0, 1, "voxel (11, 3, 1, 0), 1 voxels from an undefined one (the row reaches 0)"},
      // The grid's corner (0, 0, 0) lies 8 voxels from the NaN patch, the farthest any voxel lies.
      {"each voxel over the volume's mean, at reach 3", normalised, 3, 8, "voxel (0, 0, 0, 0), 8 voxels from an undefined one (the row reaches 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RUN_OUTPUTS undefined = runStep(EDGE::Undefined, c.step, folder_ / "nan");
    const RUN_OUTPUTS real = runStep(EDGE::Real, c.step, folder_ / "real");
    std::vector<SPREAD> spreads;
    const std::vector<std::string> faults = CompareLocality(undefined, real, c.reach, &spreads);
    ASSERT_EQ(spreads.size(), 1u);
    EXPECT_EQ(spreads[0].where, "series.twk: series.twk > made.nii");
    EXPECT_EQ(spreads[0].farthest, c.spread);
    EXPECT_EQ(spreads[0].most, 8);
    EXPECT_GT(spreads[0].voxels, 0);
    if (!c.fault) {
      EXPECT_TRUE(faults.empty()) << joined(faults);
      continue;
    }
    ASSERT_EQ(faults.size(), 1u) << joined(faults);
    EXPECT_EQ(faults[0].rfind(std::string("series.twk: series.twk > made.nii: ") + c.fault, 0), 0u) << faults[0];
    EXPECT_NE(faults[0].find(" on NaN and infinite real voxels and "), std::string::npos) << faults[0];
    EXPECT_NE(faults[0].find(" on real-valued volumes"), std::string::npos) << faults[0];
  }
}

// Every row the twin check excuses is a row of the command table, with its reason.
TEST(SweepTwinRows, TheExcusedRowsAreRowsOfTheTableWithTheirReasons) {
  for (const std::string& entry : TwinExcusesTable()) {
    const TW_COMMAND_ROW* found = nullptr;
    for (const TW_COMMAND_ROW* row : TW_CommandRows())
      if (entry.rfind(TW_RowMenuPath(row) + ": ", 0) == 0) found = row;
    ASSERT_NE(found, nullptr) << entry;
    EXPECT_NE(TwinExcuse(found->id), nullptr) << entry;
  }
}

// Every row the locality table names is a row of the command table, with a reach and a reason.
TEST(SweepTwinRows, TheLocalRowsAreRowsOfTheTableWithTheirReasons) {
  for (const std::string& entry : LocalRowsTable()) {
    const TW_COMMAND_ROW* found = nullptr;
    for (const TW_COMMAND_ROW* row : TW_CommandRows()) {
      const std::string path = TW_RowMenuPath(row) + ": ", operation = std::string(row->operation) + ": ";
      if (entry.rfind(path, 0) == 0 || entry.rfind(operation, 0) == 0) found = row;
    }
    ASSERT_NE(found, nullptr) << entry;
    EXPECT_GE(LocalReach(found->id), 0) << entry;
    EXPECT_GT(entry.size(), entry.find(" voxels: ") + 20) << entry;
  }
}

}  // namespace
