// The judge of the command sweep on crafted runs: for each kind of fault it claims, a before and an
// after of the documents (or a run's facts) that it must fail, and the near case it must pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CommandSweep.h"
#include "SweepJudge.h"
#include "TwkUi.h"

using namespace twk::sweep;

namespace {

template <class T>
const T* id(uintptr_t n) {
  return reinterpret_cast<const T*>(n);
}

LAYER_PRINT layer(uintptr_t n, const char* name, uint64_t hash = 1, int64_t nonFinite = 0) {
  LAYER_PRINT l;
  l.id = id<CDrawVol>(n);
  l.name = name;
  l.hash = hash;
  l.nonFinite = nonFinite;
  return l;
}

// The user's document: a set of a series and an ROI, and a vector ROI.
DOC_PRINT document() {
  DOC_PRINT d;
  d.id = id<CDrawDoc>(1);
  d.title = "series.twk";
  OBJECT_PRINT set;
  set.id = id<CDrawObj>(10);
  set.kind = 1;
  set.name = "set";
  set.hash = 100;
  set.layers = {layer(20, "series.nii"), layer(21, "ROI_1")};
  OBJECT_PRINT vroi;
  vroi.id = id<CDrawObj>(11);
  vroi.kind = 1;
  vroi.name = " [vector ROI lesion]";
  vroi.hash = 200;
  d.objects = {set, vroi};
  return d;
}

RUN_FACTS run(RUN_KIND kind, const std::vector<DOC_PRINT>& before, const std::vector<DOC_PRINT>& after) {
  RUN_FACTS r;
  r.kind = kind;
  r.state = "one";
  r.changes = CompareDocuments(before, after);
  return r;
}

bool claims(const std::vector<std::string>& faults, const std::string& text) {
  for (const std::string& f : faults)
    if (f.find(text) != std::string::npos) return true;
  return false;
}

std::string all(const std::vector<std::string>& faults) {
  std::string out;
  for (const std::string& f : faults) out += f + "\n";
  return out;
}

}  // namespace

// What the user had, lost at a cancel: each kind of loss in turn, and the same run answered to its
// end where the loss is the command's result.
TEST(SweepJudge, ACancelledRunMayLoseNothingOfTheUsers) {
  const DOC_PRINT before = document();
  const struct {
    const char* name;
    std::vector<DOC_PRINT> after;
    const char* fault;
  } cases[] = {
      {"document closed", {}, "closed document"},
      {"layer removed", {[] { DOC_PRINT d = document(); d.objects[0].layers.pop_back(); return d; }()}, "removed layer"},
      {"voxels altered", {[] { DOC_PRINT d = document(); d.objects[0].layers[0].hash = 2; return d; }()}, "changed layer"},
      {"vector ROI removed", {[] { DOC_PRINT d = document(); d.objects.pop_back(); return d; }()}, "removed object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RUN_FACTS cancelled = run(RUN_KIND::Cancel, {before}, c.after);
    cancelled.cancelled = true;
    cancelled.question = "prompt \"Specify value\"";
    EXPECT_TRUE(claims(JudgeRun(cancelled), c.fault)) << all(JudgeRun(cancelled));
    // The typed value refused is a cancel too.
    RUN_FACTS refused = run(RUN_KIND::Value, {before}, c.after);
    refused.valueGiven = refused.valueRefused = true;
    EXPECT_TRUE(claims(JudgeRun(refused), c.fault));
    // Answered to its end with nothing said, the loss is the command's own doing.
    EXPECT_TRUE(JudgeRun(run(RUN_KIND::Full, {before}, c.after)).empty());
  }
}

TEST(SweepJudge, ACancelAtASaveQuestionKeepsWhatTheCommandTookBeforeIt) {
  // The document whose save question was cancelled stays open, but the command removed its vector
  // ROI before asking.
  DOC_PRINT after = document();
  after.objects.pop_back();
  RUN_FACTS r = run(RUN_KIND::Cancel, {document()}, {after});
  r.cancelled = true;
  r.question = "question \"Document was modified. Would you like to save it?\"";
  EXPECT_TRUE(claims(JudgeRun(r), "removed object")) << all(JudgeRun(r));
}

TEST(SweepJudge, ClosingAgreedToBeforeTheCancelledQuestionIsNoFault) {
  RUN_FACTS r = run(RUN_KIND::Cancel, {document()}, {});
  r.cancelled = true;
  r.agreedTo = "Some documents about to close are modified. Proceed? | ";
  EXPECT_TRUE(JudgeRun(r).empty()) << all(JudgeRun(r));
  r.agreedTo = "Save the result? | ";
  EXPECT_FALSE(JudgeRun(r).empty());
}

// A run that took away what the user had and then failed, whatever its failure message looks like;
// a message that reports a result in the same form is no failure.
TEST(SweepJudge, LossBeforeAFailureIsAFaultWhateverTheMessage) {
  DOC_PRINT after = document();
  after.objects[0].layers.pop_back();
  const struct {
    MESSAGE message;
    bool fault;
  } cases[] = {
      {{"CDrawSet::Clip : ROI is empty", MB_OK}, true},
      {{"The ROI is empty.", MB_OK | MB_ICONERROR}, true},
      {{"The ROI is empty.", MB_OK | MB_ICONWARNING}, true},
      {{"CDrawSet::SingleMeasurement : Roi difference = 203 voxels", MB_OK}, false},
      {{"Volume = 12 ml", MB_OK | MB_ICONINFORMATION}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.text);
    RUN_FACTS r = run(RUN_KIND::Full, {document()}, {after});
    r.messages = {c.message};
    EXPECT_EQ(claims(JudgeRun(r), "before the run failed"), c.fault) << all(JudgeRun(r));
  }
  // An unmodified document closed before a failure loses nothing of the user's; a modified one does.
  RUN_FACTS closed = run(RUN_KIND::Full, {document()}, {});
  closed.messages = {{"TW_Test : Exactly one document should be opened", MB_OK}};
  EXPECT_TRUE(JudgeRun(closed).empty()) << all(JudgeRun(closed));
  DOC_PRINT modified = document();
  modified.modified = true;
  closed.changes = CompareDocuments({modified}, {});
  EXPECT_TRUE(claims(JudgeRun(closed), "closed document"));
}

// A run that took away what the user had and ended without a result, whatever it said: a fault in
// a row that makes results in its other runs, none in a row whose result is the removal.
TEST(SweepJudge, ALossWithoutAResultIsAFaultWhereTheRowMakesResultsElsewhere) {
  DOC_PRINT removed = document();
  removed.objects[0].layers.pop_back();
  DOC_PRINT added = document();
  added.objects[0].layers.push_back(layer(22, "clipped"));
  const RUN_FACTS loss = run(RUN_KIND::Full, {document()}, {removed});
  const RUN_FACTS result = run(RUN_KIND::Full, {document()}, {added});

  ROW_JUDGE makesResults;
  makesResults.Add(result);
  makesResults.Add(loss);
  const std::vector<std::string> faults = makesResults.Finish();
  ASSERT_EQ(faults.size(), 1u) << all(faults);
  EXPECT_TRUE(claims(faults, "removed layer"));

  ROW_JUDGE deletes;  // "Delete layer": the removal is all it does, whatever it says
  RUN_FACTS said = loss;
  said.messages = {{"Layer deleted", MB_OK | MB_ICONINFORMATION}};
  deletes.Add(loss);
  deletes.Add(said);
  EXPECT_TRUE(deletes.Finish().empty());
  // A message that is no failure does not excuse the loss.
  ROW_JUDGE withMessage;
  withMessage.Add(result);
  withMessage.Add(said);
  EXPECT_TRUE(claims(withMessage.Finish(), "saying \"Layer deleted\""));
  // A failure message is judged with the run itself, once.
  RUN_FACTS failed = loss;
  failed.messages = {{"CDrawSet::Clip : ROI is empty", MB_OK}};
  ROW_JUDGE withFailure;
  withFailure.Add(result);
  withFailure.Add(failed);
  EXPECT_TRUE(withFailure.Finish().empty());
  EXPECT_TRUE(claims(JudgeRun(failed), "before the run failed"));
}

TEST(SweepJudge, NonFiniteVoxelsAndDynamicValuesAreFaults) {
  DOC_PRINT added = document();
  added.objects[0].layers.push_back(layer(22, "map", 5, 12));
  EXPECT_TRUE(claims(JudgeRun(run(RUN_KIND::Full, {document()}, {added})), "NaN or infinite voxels"));
  // A layer of the user's that gained infinite voxels.
  DOC_PRINT spoiled = document();
  spoiled.objects[0].layers[0] = layer(20, "series.nii", 7, 40);
  EXPECT_TRUE(claims(JudgeRun(run(RUN_KIND::Value, {document()}, {spoiled})), "NaN or infinite voxels"));
  RUN_FACTS opened = run(RUN_KIND::Value, {}, {});
  opened.nonFiniteDynamics = {"fixture"};
  EXPECT_TRUE(claims(JudgeRun(opened), "dynamic values"));
}

// The modified flag follows what the file would hold, both ways, except for a row whose own rule
// marks the document (moving the view to a time point).
TEST(SweepJudge, TheModifiedFlagFollowsWhatTheFileWouldHold) {
  DOC_PRINT clean = document();
  clean.digest = 1;
  DOC_PRINT marked = clean;
  marked.modified = true;
  DOC_PRINT changed = clean;
  changed.digest = 2;
  const int advanceToTimepoint = 35230;
  struct CASE {
    const char* name;
    DOC_PRINT before, after;
    int rowId;
    const char* fault;  // nullptr: none
  } cases[] = {
      {"a mark without a change", clean, marked, 0, "marked modified"},
      {"a change left unmarked", clean, changed, 0, "without marking it modified"},
      {"a mark cleared without a save", marked, clean, 0, "cleared the modified mark"},
      {"a mark by the row's own rule", clean, marked, advanceToTimepoint, nullptr},
      {"a change marked", clean, [&] { DOC_PRINT d = changed; d.modified = true; return d; }(), 0, nullptr},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    RUN_FACTS r = run(RUN_KIND::Full, {c.before}, {c.after});
    r.rowId = c.rowId;
    const std::vector<std::string> faults = JudgeRun(r);
    if (c.fault) EXPECT_TRUE(claims(faults, c.fault)) << all(faults);
    else EXPECT_TRUE(faults.empty()) << all(faults);
  }
}

TEST(SweepJudge, ATakenValueOrAnEdgeStateEndsWithAResultOrAMessage) {
  RUN_FACTS typed = run(RUN_KIND::Value, {document()}, {document()});
  typed.valueGiven = true;
  EXPECT_TRUE(claims(JudgeRun(typed), "without a result and without a message"));
  typed.quietRow = true;  // a settings prompt shows nothing with its own values either
  EXPECT_TRUE(JudgeRun(typed).empty());

  RUN_FACTS edge = run(RUN_KIND::Edge, {document()}, {document()});
  edge.state = "one / 1 slice";
  edge.rowMadeResult = true;
  EXPECT_TRUE(claims(JudgeRun(edge), "on the state one / 1 slice"));
  edge.messages = {{"CDrawSet::Graph : The slice holds no structure", MB_OK}};
  EXPECT_TRUE(JudgeRun(edge).empty());
  edge.constantLayers = {"depth"};
  EXPECT_TRUE(claims(JudgeRun(edge), "one value other than 0 in every voxel"));
  edge.rowMadeResult = false;
  edge.messages.clear();
  edge.constantLayers.clear();
  EXPECT_TRUE(JudgeRun(edge).empty());
  // A row that moves the view to a time point, on a series whose first time point is the answer
  // while the view shows it, makes nothing; a row that makes layers does not get by so.
  edge.rowMadeResult = true;
  edge.state = "one / constant volumes";
  edge.rowId = 35230;  // Volume > Advance to > Timepoint of Maximum Info over ROI
  EXPECT_TRUE(JudgeRun(edge).empty());
  edge.rowId = 35245;  // Volume > Multiscale Texture Gradient
  EXPECT_TRUE(claims(JudgeRun(edge), "on the state one / constant volumes"));
}

TEST(SweepJudge, ADamagedFileIsRefusedWithAMessageAndNothingIsMadeOfIt) {
  DOC_PRINT added = document();
  added.objects[0].layers.push_back(layer(22, "layer"));
  RUN_FACTS silent = run(RUN_KIND::File, {document()}, {added});
  silent.file = "truncated.mat";
  EXPECT_TRUE(claims(JudgeRun(silent), "without a message"));
  EXPECT_TRUE(claims(JudgeRun(silent), "added layer from the damaged file truncated.mat"));
  RUN_FACTS refused = run(RUN_KIND::File, {document()}, {document()});
  refused.file = "truncated.mat";
  refused.messages = {{"VA_LoadMatlabFileLayer : truncated.mat is damaged", MB_OK}};
  EXPECT_TRUE(JudgeRun(refused).empty()) << all(JudgeRun(refused));
}

TEST(SweepJudge, AFileWrittenIntoTheWorkingFolderIsAFault) {
  RUN_FACTS r = run(RUN_KIND::Full, {}, {});
  r.changes = CompareFolders("cwd", {}, {{"live_cropped.twk", FILE_PRINT{10, 1}}});
  EXPECT_TRUE(claims(JudgeRun(r), "working folder"));
  r.changes = CompareFolders("output", {}, {{"live_cropped.twk", FILE_PRINT{10, 1}}});
  EXPECT_TRUE(JudgeRun(r).empty());
}

TEST(SweepJudge, GigabytesAskedForAndNothingSaidIsAFault) {
  RUN_FACTS r;
  r.largestBlockMb = 3814;
  EXPECT_TRUE(claims(JudgeRun(r), "asked for 3814 MB in one block"));
  r.largestBlockMb = -1;
  EXPECT_TRUE(claims(JudgeRun(r), "more than the address space"));
  r.messages = {{"VA_LoadMatlabFileLayer : Not enough memory", MB_OK}};
  EXPECT_TRUE(JudgeRun(r).empty());
  r.messages.clear();
  r.largestBlockMb = 100;
  EXPECT_TRUE(JudgeRun(r).empty());
}

TEST(SweepJudge, AResultGivenAsNoNumberIsAFault) {
  const struct {
    const char* text;
    bool noNumber;
  } cases[] = {{"Average depth = inf mm", true},  {"Mean = -nan", true},          {"Volume = NaN ml", true},
               {"Average depth = 3.2 mm", false}, {"Infinite loop avoided", false}, {"Financial", false},
               {"VOID_inf_value", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SaysNoNumber(c.text), c.noNumber);
    RUN_FACTS r;
    r.messages = {{c.text, MB_OK | MB_ICONINFORMATION}};
    EXPECT_EQ(claims(JudgeRun(r), "no number"), c.noNumber);
  }
  // A refusal that quotes the text typed.
  RUN_FACTS refusal;
  refusal.messages = {{"VTF_Load : Transformation File was not found: nan", MB_OK}};
  EXPECT_TRUE(JudgeRun(refusal).empty());
}

TEST(SweepJudge, AnInputCheckStopsARunBeforeAnyQuestion) {
  RUN_FACTS r;
  r.messages = {{"CDrawSet::CropCurrentSlice : Film View is not allowed", MB_OK}};
  EXPECT_TRUE(StoppedAtInputCheck(r));
  r.questions = 1;
  EXPECT_FALSE(StoppedAtInputCheck(r));
  r.questions = 0;
  r.messages = {{"Effective Noise = 0", MB_OK}};
  EXPECT_FALSE(StoppedAtInputCheck(r));
}
