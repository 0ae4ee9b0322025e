// The voxel-value and layer operations of the view's commands against numpy and scikit-image on
// small fixtures: the prompts they ask, the undo records they leave, what Cancel keeps, and the
// set a command acts on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cwchar>

#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "ValueOperations.h"
#include "ops/VolumeOps.h"
#include "ops/VoxelValues.h"

using namespace twk::optest;

namespace {

// 16-bit voxels 3 * (x + 4y + 16z) + 7t + 2 of a 4 x 4 x 2 x T volume.
CVol* ramp(int T = 1, const wchar_t* name = L"/data/ramp.nii") {
  return makeVolume(FRM_INT, 16, DIM3D{4, 4, 2, T},
                    [](int x, int y, int z, int t) { return 3.0 * (x + 4 * y + 16 * z) + 7 * t + 2; }, name);
}

std::vector<int> shapeOf(const FRAME* f) { return {f->dim.t, f->dim.d, f->dim.h, f->dim.w}; }

CString text(double v) {
  CString s;
  s.Format(L"%.17g", v);
  return s;
}

}  // namespace

TEST(ValueOperations, ScaleToIntervalEqualsNumpyAndUndoesBitForBit) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const struct {
    double a, b;
  } cases[] = {{0, 100}, {10, 1000.5}, {-50, 50}, {200, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(ramp(2))});
    CDrawSet* set = doc->GetActiveSet();
    CVol* vol = set->GetBaseVol();
    const std::vector<double> before = voxels(vol->frame);
    ui.clear();
    ui.answerValuesText({text(c.a), text(c.b)});
    twk::ops::ScaleToInterval(*set);
    EXPECT_EQ(ui.messages.front(), L"Specify Signal Range");
    EXPECT_EQ(ui.prompts[0][0].label, L"Min Value");
    EXPECT_EQ(std::wcstod(ui.prompts[0][0].text, nullptr), 2.0);    // the volume's minimum over all time points
    EXPECT_EQ(std::wcstod(ui.prompts[0][1].text, nullptr), 102.0);  // and its maximum
    const std::vector<double> expected = numpyReference(
        before, shapeOf(vol->frame), "float64",
        "np.clip(np.floor(np.clip((" + std::to_string(c.b) + "-" + std::to_string(c.a) + ")/(102-2)*a + (" +
            std::to_string(c.b) + " - (" + std::to_string(c.b) + "-" + std::to_string(c.a) + ")/(102-2)*102), " +
            std::to_string(c.a) + ", " + std::to_string(c.b) + ") + 0.5), 0, 65535)");
    ASSERT_EQ(expected.size(), before.size());
    EXPECT_EQ(voxels(vol->frame), expected);
    EXPECT_TRUE(doc->IsModified());
    ASSERT_EQ(doc->UndoCount(), 1);
    ASSERT_TRUE(doc->Undo());
    EXPECT_EQ(voxels(vol->frame), before);
    docs.close(doc);
  }
}

// Scale to Interval from its row, its proposal (the volume's own minimum and maximum) accepted:
// every voxel stays as it was, to the last bit (proposals of nine digits make 94.10987091064453
// 94.10987108063816).
TEST(ValueOperations, ScaleToIntervalWithItsProposalIsTheIdentity) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol* map = makeVolume(FRM_REAL, 64, DIM3D{5, 4, 3, 1}, [](int x, int y, int z, int) {
    return 94.10987091064453 + std::sqrt(2.0) * (x + 5 * y + 20 * z) * (z == 1 ? 1 : 0.37);
  });
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(map)});
  CDrawSet* set = doc->GetActiveSet();
  const std::vector<double> before = voxels(set->GetBaseVol()->frame);
  ui.answerValues({});
  const int row = rowId("Volume", "Voxel Value Conversion > Scale to Interval");
  ASSERT_TRUE(TW_DispatchCommand(row, Documents::viewOf(doc)));
  EXPECT_EQ(ui.prompts.at(0).at(0).text, CString(L"94.10987091064453"));
  EXPECT_EQ(voxels(set->GetBaseVol()->frame), before);
}

// "Real to Integer" from its row on a map holding NaN, +Inf, -Inf and the void value: 15 bits have
// no mark for a voxel without a value, so they become 0 and the user is told once how many did;
// 20 bits (32-bit voxels) keep them void, without a word, as does a map with none.
TEST(ValueOperations, RealToIntegerTellsWhatBecameOfUndefinedVoxels) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const int row = rowId("Volume", "Volume Type Conversion > Real to Integer");
  const double undefined[4] = {std::nan(""), HUGE_VAL, -HUGE_VAL, VOID_VALUE};
  const struct {
    int bits;
    bool withUndefined;
    double becomes;              // what an undefined voxel becomes
    std::vector<CString> shown;  // after the bits prompt's title
  } cases[] = {
      {15, true, 0.0,
       {L"4 voxels without a defined value (not a number, infinite or void) became 0 in the 15-bit integer volume"}},
      {20, true, double(VOID_INT_VALUE), {}},
      {15, false, 0.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << (c.withUndefined ? " bits, undefined voxels" : " bits"));
    CVol* map = makeVolume(FRM_REAL, 64, DIM3D{6, 5, 3, 1}, [&](int x, int y, int z, int) {
      return c.withUndefined && y == 1 && z == 1 && x < 4 ? undefined[x] : (x + 10 * y + 100 * z) / 4.0;
    });
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(map)});
    CDrawSet* set = doc->GetActiveSet();
    ui.clear();
    ui.answerValues({double(c.bits)});
    ASSERT_TRUE(TW_DispatchCommand(row, Documents::viewOf(doc)));
    std::vector<CString> shown(ui.messages.begin() + 1, ui.messages.end());
    EXPECT_EQ(shown, c.shown);
    ASSERT_EQ(set->NumLayers(), 1);
    const CVol* converted = set->GetLayerVol(0);
    ASSERT_TRUE(converted->IsINT());
    for (int x = 0; x < 6; ++x) {
      const bool none = c.withUndefined && x < 4;
      const double expected = none ? c.becomes : std::floor((x + 110) / 4.0 + 0.5);
      EXPECT_EQ(twk::voxelValue(converted->frame, x, 1, 1, 0), expected) << x;
    }
    docs.close(doc);
  }
}

// "Real to Integer" at 24 bits and more: 32-bit voxels mark a void as 16777215, so the range the
// conversion admits ends at 16777214; a map holding a defined 16777215 is refused with that range,
// the real layer kept, where it once became an integer layer with a void in place of the value.
TEST(ValueOperations, RealToIntegerKeepsItsRangeBelowTheVoid) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const int row = rowId("Volume", "Volume Type Conversion > Real to Integer");
  const wchar_t* const refusal =
      L"CDrawSet::VolumeConversion_REALtoINT : Values from 2 to 1.67772e+07 do not fit the range 0 .. 16777214 of %d bits";
  const struct {
    int bits;
    double top;    // the map's largest value
    bool refused;  // else converted
  } cases[] = {{24, 16777215, true},  {32, 16777215, true},   {32, 16777214.6, true},
               {24, 16777214, false}, {32, 16777214, false}, {23, 8388607, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, largest value " << c.top);
    CVol* map = makeVolume(FRM_REAL, 64, DIM3D{4, 3, 2, 1}, [&](int x, int y, int z, int) {
      return x == 3 && y == 2 && z == 1 ? c.top : 2.0 + x + 4 * y + 12 * z;
    });
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(map)});
    CDrawSet* set = doc->GetActiveSet();
    ui.clear();
    ui.answerValues({double(c.bits)});
    ASSERT_TRUE(TW_DispatchCommand(row, Documents::viewOf(doc)));
    ASSERT_EQ(set->NumLayers(), 1);
    const CVol* layer = set->GetLayerVol(0);
    if (c.refused) {
      EXPECT_EQ(ui.lastMessage(), FmtStr(refusal, c.bits));
      EXPECT_EQ(layer, map);
    } else {
      ASSERT_TRUE(layer->IsINT());
      EXPECT_EQ(twk::voxelValue(layer->frame, 3, 2, 1, 0), c.top);
      EXPECT_EQ(twk::voxelValue(layer->frame, 1, 2, 1, 0), 2.0 + 1 + 8 + 12);
      EXPECT_EQ(VA_VolCountUndefinedVoxels(layer->frame), 0);
    }
    docs.close(doc);
  }
}

TEST(ValueOperations, ConstantVolumesCancelAndBadRanges) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(makeVolume(FRM_REAL, 64, DIM3D{3, 3, 1, 1}, [](int, int, int, int) {
    return 5.0;
  }))});
  CDrawSet* set = doc->GetActiveSet();
  CVol* vol = set->GetBaseVol();
  // A constant volume: slope 1, intercept b - M, clamped.
  ui.answerValuesText({L"0", L"2"});
  twk::ops::ScaleToInterval(*set);
  EXPECT_EQ(voxels(vol->frame), std::vector<double>(9, 2.0));
  // Cancel: voxels and the undo list as they were.
  const int undo = doc->UndoCount();
  ui.cancelValues();
  twk::ops::ScaleToInterval(*set);
  EXPECT_EQ(doc->UndoCount(), undo);
  // A minimum above the maximum is refused with its message.
  ui.clear();
  ui.answerValuesText({L"3", L"1"});
  twk::ops::ScaleToInterval(*set);
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::ScaleToInterval : Min Value must not be above Max Value");
  EXPECT_EQ(doc->UndoCount(), undo);
  EXPECT_EQ(voxels(vol->frame), std::vector<double>(9, 2.0));
}

TEST(ValueOperations, ScaleToIntervalActsOnTheActiveSetOfTheView) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const int id = rowId("Volume", "Voxel Value Conversion > Scale to Interval");
  ASSERT_TRUE(TW_RowAvailable(TW_FindCommandRow(id)));
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(ramp(1, L"/data/first.nii"))});
  CDrawSet* first = doc->GetActiveSet();
  CDrawSet* second = twk::testkit::addSet(doc, {twk::testkit::makeLayer(ramp(1, L"/data/second.nii"))});
  CDrawView* view = Documents::viewOf(doc);
  const struct {
    const char* what;
    std::vector<CDrawObj*> selection;
    CDrawSet* scaled;
  } cases[] = {{"the selected second set", {second}, second},
               {"two selected: the first", {first, second}, first},
               {"none selected: the first", {}, first}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> a = voxels(first->GetBaseVol()->frame), b = voxels(second->GetBaseVol()->frame);
    doc->SetSelection(c.selection);
    ui.answerValuesText({L"0", L"1"});
    EXPECT_TRUE(TW_DispatchCommand(id, view));
    EXPECT_EQ(voxels(first->GetBaseVol()->frame) != a, c.scaled == first);
    EXPECT_EQ(voxels(second->GetBaseVol()->frame) != b, c.scaled == second);
    doc->Undo();
  }
  // A document without a volume set: the command runs and changes nothing, asking nothing.
  CDrawDoc empty;
  CountingView emptyView;
  empty.AddView(&emptyView);
  ui.clear();
  EXPECT_TRUE(TW_DispatchCommand(id, &emptyView));
  EXPECT_TRUE(ui.messages.empty());
  empty.RemoveView(&emptyView);
}

TEST(ValueOperations, ReplaceSignalValueIsUndoableAndAsksOverItsRoi) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol* vol = ramp();
  const std::vector<double> before = voxels(vol->frame);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  twk::ops::ReplaceValueRecord last;
  // Without an ROI: the whole volume, the title alone.
  ui.answerValuesText({L"5", L"40000"});
  EXPECT_TRUE(twk::ops::ReplaceSignalValue(*set, last));
  EXPECT_EQ(ui.messages.front(), L"Specify Value Replacement");
  EXPECT_EQ(voxels(vol->frame), numpyReference(before, shapeOf(vol->frame), "float64", "np.where(a == 5, 40000, a)"));
  EXPECT_TRUE(doc->IsModified());
  ASSERT_EQ(doc->UndoCount(), 1);
  doc->Undo();
  EXPECT_EQ(voxels(vol->frame), before);
  // With an ROI (x == y): only inside it, and the title names the ROI; the last values are offered.
  set->AppendLayer(twk::testkit::makeLayer(makeVolume(FRM_ROI, 1, DIM3D{4, 4, 2, 1},
                                                      [](int x, int y, int, int) { return x == y ? 1 : 0; },
                                                      L"/data/diagonal.im")));
  ui.clear();
  ui.answerValuesText({L"17", L"1"});
  EXPECT_TRUE(twk::ops::ReplaceSignalValue(*set, last));
  EXPECT_EQ(ui.messages.front(), L"Specify Value Replacement over <diagonal.im>");
  EXPECT_EQ(std::wcstod(ui.prompts[0][0].text, nullptr), 5.0);
  EXPECT_EQ(std::wcstod(ui.prompts[0][1].text, nullptr), 40000.0);
  std::vector<double> expected = before;
  for (size_t i = 0; i < expected.size(); ++i) {
    const int x = int(i % 4), y = int(i / 4 % 4);
    if (x == y && expected[i] == 17) expected[i] = 1;
  }
  EXPECT_NE(expected, before);  // the fixture has a 17 on the diagonal
  EXPECT_EQ(voxels(vol->frame), expected);
  // A replacement the voxels cannot hold: named, nothing changed.
  ui.clear();
  ui.answerValuesText({L"2", L"-1"});
  EXPECT_FALSE(twk::ops::ReplaceSignalValue(*set, last));
  EXPECT_EQ(ui.lastMessage(), L"VA_VolReplaceValue : The replacement value cannot be stored in the volume's voxels");
  EXPECT_EQ(voxels(vol->frame), expected);
}

// The menu command keeps the values the user last gave for the program's run: the next run's
// prompt starts from them.
TEST(ValueOperations, ReplaceSignalValueCommandOffersTheLastValues) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(ramp())});
  CDrawView* view = Documents::viewOf(doc);
  const int id = rowId("Volume", "Voxel Value Conversion > Replace Signal Value over ROI");
  ui.answerValuesText({L"5", L"40000"});
  ASSERT_TRUE(TW_DispatchCommand(id, view));
  ASSERT_EQ(ui.prompts.size(), 1u);
  ui.clear();
  ui.answerValuesText({L"6", L"7"});
  ASSERT_TRUE(TW_DispatchCommand(id, view));
  ASSERT_EQ(ui.prompts.size(), 1u);
  EXPECT_EQ(std::wcstod(ui.prompts[0][0].text, nullptr), 5.0);
  EXPECT_EQ(std::wcstod(ui.prompts[0][1].text, nullptr), 40000.0);
}

TEST(ValueOperations, VoidVoxelsComeAndGoWithUndo) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol* vol = ramp();
  const std::vector<double> before = voxels(vol->frame);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  ui.answerValues({14});
  EXPECT_TRUE(twk::ops::MakeSignalVoid(*set, view));
  EXPECT_EQ(ui.prompts[0][0].label, L"Signal to become Transparent");
  // 16-bit voxels cannot mark a void: the layer now holds 32 bits, the 14 marked void.
  EXPECT_EQ(vol->frame->bpv, 32);
  EXPECT_EQ(voxels(vol->frame),
            numpyReference(before, shapeOf(vol->frame), "float64", "np.where(a == 14, 16777215, a)"));
  // Cancel in the fill prompt keeps everything.
  const int undo = doc->UndoCount();
  ui.cancelValues();
  EXPECT_FALSE(twk::ops::ChangeVoidToSignal(*set));
  EXPECT_EQ(doc->UndoCount(), undo);
  ui.answerValues({1000});
  EXPECT_TRUE(twk::ops::ChangeVoidToSignal(*set));
  EXPECT_EQ(ui.prompts.back()[0].label, L"New value for VOID voxels");
  EXPECT_EQ(voxels(vol->frame), numpyReference(before, shapeOf(vol->frame), "float64", "np.where(a == 14, 1000, a)"));
  // Two undos give the original 16-bit frame bit for bit.
  ASSERT_TRUE(doc->Undo());
  ASSERT_TRUE(doc->Undo());
  EXPECT_EQ(vol->frame->bpv, 16);
  EXPECT_EQ(voxels(vol->frame), before);
}

// The menu row offers another time point than the view's (the next, or the one before the last)
// and refuses the view's own, which would be copied onto itself: no undo step, no modified mark.
TEST(ValueOperations, CopyTimepointChecksItsTarget) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol* vol = ramp(3);
  const std::vector<double> before = voxels(vol->frame);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = Documents::viewOf(doc);
  const int id = rowId("Volume", "Copy voxels from current timepoint to target timepoint");
  const struct {
    int current;  // the view's time point, 0-based
    int offered;  // 1-based
    int target;
    const wchar_t* message;  // null: copied
    const char* expression;
  } cases[] = {
      {1, 3, 0, L"CDrawSet::CopyTimepointToTarget : Invalid dynamic points", "a"},
      {1, 3, 4, L"CDrawSet::CopyTimepointToTarget : Invalid dynamic points", "a"},
      {1, 3, 2, L"CDrawSet::CopyTimepointToTarget : Target dynamic point 2 is the current time point: nothing to copy",
       "a"},
      {2, 2, 3, L"CDrawSet::CopyTimepointToTarget : Target dynamic point 3 is the current time point: nothing to copy",
       "a"},
      {1, 3, 3, nullptr, "np.concatenate([a[:2], a[1:2]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    set->FindViewProjection(view)->timeIndex = c.current;
    ui.clear();
    ui.answerValues({double(c.target)});
    const DocumentsSnapshot snapshot;
    ASSERT_TRUE(TW_DispatchCommand(id, view));
    ASSERT_EQ(ui.prompts.size(), 1u);
    EXPECT_EQ(ui.prompts[0][0].label, L"Target dynamic point index");
    EXPECT_EQ(ui.prompts[0][0].number, double(c.offered));
    if (c.message) {
      EXPECT_EQ(ui.lastMessage(), c.message);
      EXPECT_EQ(DocumentsSnapshot().ChangesSince(snapshot), "");
    } else {
      EXPECT_TRUE(doc->IsModified());
      EXPECT_EQ(doc->UndoCount(), 1);
    }
    EXPECT_EQ(voxels(vol->frame), numpyReference(before, shapeOf(vol->frame), "float64", c.expression));
  }
}

TEST(ValueOperations, UniformLayerAndHeaderCommands) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CVol* base = ramp(3);
  base->dyn[0].echoTime = 0.01;
  base->dyn[1].echoTime = 0.02;
  base->dyn[2].echoTime = 0.04;
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(base)});
  CDrawSet* set = doc->GetActiveSet();
  const struct {
    int answer;
    int layers;
    int timePoints;
  } cases[] = {{IDCANCEL, 1, 0}, {IDNO, 2, 3}, {IDYES, 3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ui.answerValues({2.5}).answerValuesText({L"flat"}).answerMessage(c.answer);
    twk::ops::InsertUniformLayer(*set);
    EXPECT_EQ(ui.messages[ui.messages.size() - 1], L"Base layer is 4D. Create 3D layer anyway?");
    ASSERT_EQ(set->NumLayers(), c.layers);
    if (c.timePoints) {
      CVol* added = set->GetLayerVol(c.layers - 1);
      EXPECT_EQ(added->T(), c.timePoints);
      EXPECT_TRUE(added->IsReal());
      EXPECT_EQ(added->name, L"flat");
      EXPECT_EQ(voxels(added->frame), std::vector<double>(size_t(16 * 2 * c.timePoints), 2.5));
    }
  }
  // Echo times become spin-lock times; then nothing varies but the time.
  EXPECT_TRUE(twk::ops::ReplaceEchoTimeByTSL(*set));
  EXPECT_EQ(base->GetDynType(), DYN_SPINLOCK_TIME);
  EXPECT_EQ(base->dyn[2].spinLockTime, 0.04);
  EXPECT_EQ(base->dyn[2].echoTime, 0.01);
  twk::ops::RemoveDynamicDimensionsExceptTime(*set);
  EXPECT_EQ(base->GetDynType(), DYN_TIME);
  EXPECT_EQ(base->dyn[2].time, 20.0);

  // From its row: a series whose only dimension is the time again changes nothing, and the user is
  // told so (as of every in-place row that changed nothing); a b-value series loses its b-values.
  const int id = rowId("Dynamic Analysis", "Remove all Dynamic Dimensions except Time");
  ASSERT_NE(id, 0);
  CDrawView* view = Documents::viewOf(doc);
  for (const bool bvalues : {false, true}) {
    SCOPED_TRACE(bvalues ? "b-values" : "time only");
    for (int t = 0; t < base->T(); ++t) base->dyn[t].bValue = bvalues ? 500.0 * t : 0.0;
    doc->SetModifiedFlag(false);
    ui.clear();
    ASSERT_TRUE(TW_DispatchCommand(id, view));
    EXPECT_EQ(base->GetDynType(), DYN_TIME);
    EXPECT_EQ(doc->IsModified(), bvalues);
    if (bvalues) EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
    else EXPECT_EQ(ui.lastMessage(), L"Remove all Dynamic Dimensions except Time : Nothing changed");
  }
}

TEST(ValueOperations, EqualizeWithinAGreyLevelOfScikitImageAndLogEqualsNumpy) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // A skewed histogram: values (x * y * z) mod 97 + 3 of 8 x 8 x 4.
  CVol* vol = makeVolume(FRM_INT, 16, DIM3D{8, 8, 4, 1}, [](int x, int y, int z, int) { return (x * y * (z + 1)) % 97 + 3; });
  const std::vector<double> values = voxels(vol->frame);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
  CDrawSet* set = doc->GetActiveSet();
  ASSERT_TRUE(twk::ops::EqualizeHistogram(*set));
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetActive(), 1);
  const double lo = *std::min_element(values.begin(), values.end()), hi = *std::max_element(values.begin(), values.end());
  const std::vector<double> reference = numpyReference(
      values, {4, 8, 8}, "uint16",
      std::to_string(lo) + " + (" + std::to_string(hi - lo) + ") * exposure.equalize_hist(a, nbins=" +
          std::to_string(int(hi - lo) + 1) + ")");
  const std::vector<double> equalized = voxels(set->GetLayerVol(1)->frame);
  ASSERT_EQ(reference.size(), equalized.size());
  for (size_t i = 0; i < reference.size(); ++i) EXPECT_NEAR(equalized[i], reference[i], 1.0) << i;

  // The logarithm of an integer layer; zeros become void.
  CVol* counts = makeVolume(FRM_INT, 16, DIM3D{8, 8, 4, 1}, [](int x, int y, int z, int) { return x * (y + z); });
  const std::vector<double> raw = voxels(counts->frame);
  set->AppendLayer(twk::testkit::makeLayer(counts));
  set->SetActive(set->NumEntries() - 1);
  ASSERT_TRUE(twk::ops::LogConvert(*set)) << ui.lastMessage().toUtf8();
  const std::vector<double> logs = voxels(set->GetLayerVol(set->NumLayers() - 1)->frame);
  const std::vector<double> reference2 = numpyReference(raw, {4, 8, 8}, "float64", "np.where(a > 0, np.log(np.where(a > 0, a, 1)), 1e60)");
  ASSERT_EQ(logs.size(), reference2.size());
  for (size_t i = 0; i < logs.size(); ++i) EXPECT_DOUBLE_EQ(logs[i], reference2[i]) << i;
  // A real active layer: nothing, without a message.
  ui.clear();
  const int layers = set->NumLayers();
  EXPECT_FALSE(twk::ops::LogConvert(*set));
  EXPECT_EQ(set->NumLayers(), layers);
  EXPECT_TRUE(ui.messages.empty());
}
