// The judge of the command sweep on crafted runs: for each kind of fault it claims, a before and an
// after of the documents (or a run's facts) that it must fail, and the near case it must pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CommandSweep.h"
#include "CommandTable.h"
#include "SweepJudge.h"
#include "SweepReach.h"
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
  l.voxels = hash;
  l.nonFinite = nonFinite;
  return l;
}

// The layer's voxels written anew (its record follows them).
void rewrite(LAYER_PRINT& l, uint64_t voxels) {
  l.hash = voxels + 1000;
  l.voxels = voxels;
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
  set.layers[1].roi = true;
  set.layers[0].marked = set.layers[1].marked = true;
  OBJECT_PRINT vroi;
  vroi.id = id<CDrawObj>(11);
  vroi.kind = 1;
  vroi.name = " [vector ROI lesion]";
  vroi.hash = 200;
  vroi.owner = set.id;
  d.objects = {set, vroi};
  return d;
}

// The parts of the document a row is given: the document, its set, the set's marked layers, the
// first marked layer that is no ROI (the signal) and the first marked ROI, the objects selected.
GIVEN_PARTS givenIn(const DOC_PRINT& d, std::vector<const CDrawObj*> selected = {}) {
  GIVEN_PARTS g;
  g.document = d.id;
  g.selected = std::move(selected);
  if (d.objects.empty()) return g;
  const OBJECT_PRINT& set = d.objects.front();
  g.set = set.id;
  for (const LAYER_PRINT& l : set.layers) {
    if (!l.marked) continue;
    g.marked.push_back(l.id);
    if (!l.roi && !g.signal) g.signal = l.id;
    if (l.roi && !g.roi) g.roi = l.id;
  }
  return g;
}

int rowOfOperation(const char* operation) {
  for (const TW_COMMAND_ROW* row : TW_CommandRows())
    if (std::string(row->operation) == operation && row->family != TW_UPDATE_HANDLER) return row->id;
  return 0;
}

// A row that tells values and changes nothing ("Concentric layers first order statistics").
int tellsValues() { return rowOfOperation("CDrawSet::RoiRingProfiles"); }

// A run on the documents, the first of them the row's.
RUN_FACTS run(RUN_KIND kind, const std::vector<DOC_PRINT>& before, const std::vector<DOC_PRINT>& after) {
  RUN_FACTS r;
  r.rowId = tellsValues();
  r.kind = kind;
  r.state = "one";
  const GIVEN_PARTS given = before.empty() ? GIVEN_PARTS{} : givenIn(before.front());
  r.changes = CompareDocuments(before, after, &given);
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
    const char* covering;  // the operation of a row whose purpose is the change, or none
  } cases[] = {
      {"document closed", {}, "closed document", nullptr},
      {"layer removed", {[] { DOC_PRINT d = document(); d.objects[0].layers.pop_back(); return d; }()}, "removed layer", nullptr},
      {"ROI voxels altered", {[] { DOC_PRINT d = document(); rewrite(d.objects[0].layers[1], 2); return d; }()}, "changed layer",
       "CDrawSet::RoiFillContours2D"},
      {"vector ROI removed", {[] { DOC_PRINT d = document(); d.objects.pop_back(); return d; }()}, "removed object",
       "CDrawSet::DeleteVectROIs"},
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
    // Answered to its end, the loss is the command's own doing only where its purpose is that
    // change (its ROI edited in place, its vector ROIs deleted); another row may not take it. A
    // document that held no change loses nothing when it closes.
    RUN_FACTS full = run(RUN_KIND::Full, {before}, c.after);
    full.rowId = c.covering ? rowOfOperation(c.covering) : tellsValues();
    EXPECT_EQ(JudgeRun(full).empty(), c.covering != nullptr || std::string(c.name) == "document closed") << all(JudgeRun(full));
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
  // A row whose purpose covers the removal (its vector ROIs deleted), in runs that make a result too.
  const int deleting = rowOfOperation("CDrawSet::DeleteVectROIs");
  DOC_PRINT removed = document();
  removed.objects.pop_back();
  DOC_PRINT added = document();
  added.objects[0].layers.push_back(layer(22, "clipped"));
  RUN_FACTS loss = run(RUN_KIND::Full, {document()}, {removed});
  RUN_FACTS result = run(RUN_KIND::Full, {document()}, {added});
  loss.rowId = result.rowId = deleting;
  EXPECT_TRUE(JudgeRun(loss).empty()) << all(JudgeRun(loss));
  // Another row: the loss is a fault of the run itself.
  RUN_FACTS another = loss;
  another.rowId = tellsValues();
  EXPECT_TRUE(claims(JudgeRun(another), "removed object")) << all(JudgeRun(another));

  ROW_JUDGE makesResults;
  makesResults.Add(result);
  makesResults.Add(loss);
  const std::vector<std::string> faults = makesResults.Finish();
  ASSERT_EQ(faults.size(), 1u) << all(faults);
  EXPECT_TRUE(claims(faults, "removed object"));

  ROW_JUDGE deletes;  // the removal is all it does, whatever it says
  RUN_FACTS said = loss;
  said.messages = {{"Vector ROIs deleted", MB_OK | MB_ICONINFORMATION}};
  deletes.Add(loss);
  deletes.Add(said);
  EXPECT_TRUE(deletes.Finish().empty());
  // A message that is no failure does not excuse the loss.
  ROW_JUDGE withMessage;
  withMessage.Add(result);
  withMessage.Add(said);
  EXPECT_TRUE(claims(withMessage.Finish(), "saying \"Vector ROIs deleted\""));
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

// The kinetic-model set-up: a job that read documents gives the user's back; a set-up the row made
// goes to its document, marked (or comes with a document the run opened).
TEST(SweepJudge, AChangedKineticSetUpIsItsDocumentsOrGivenBack) {
  struct CASE {
    const char* name;
    bool changed, readByJob, held, documentOpen;
    const char* fault;  // nullptr: none
  } cases[] = {
      {"a job's read kept", true, true, true, true, "did not give the user's kinetic-model set-up back"},
      {"a job's read kept, its document closed", true, true, false, false, "did not give the user's kinetic-model set-up back"},
      {"a job's read given back", false, true, false, true, nullptr},
      {"a set-up in no document", true, false, false, true, "left its document without it or unmarked"},
      {"a set-up in its document, marked", true, false, true, true, nullptr},
      // The dispatch gives any change of the set-up to the row's document, marked: a row that does not
      // set the kinetic model up has no set-up of its own to give.
      {"a set-up given to its document by a row that sets none up", true, false, true, true,
       "changed the kinetic-model set-up of its document, which the row does not set up"},
      // The liver's vessel removal keeps the model settings its map was made with.
      {"a set-up given to its document by the recipe that made its result with it", true, false, true, true, nullptr},
      // Judged whatever is open after the run: a set-up its document closed with, or one changed with
      // no document open, is in no document.
      {"a set-up whose document the row closed", true, false, false, false, "(its document closed)"},
      {"nothing changed", false, false, false, true, nullptr},
  };
  const int calculateParametricMap = rowOfOperation("CDrawSet::ActivateParametricMapCalculation");
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    RUN_FACTS r;
    r.state = "changed";
    // The parametric-map dialog's row sets the model up; the other a row that only tells values.
    r.rowId = std::string(c.name).find("sets none up") != std::string::npos ? tellsValues()
              : std::string(c.name).find("recipe") != std::string::npos
                  ? rowOfOperation("CDrawSet::LiverDCDI_BloodVesselSegment_TimeOfActiveRise")
                  : calculateParametricMap;
    r.setupChanged = c.changed;
    r.setupReadByJob = c.readByJob;
    r.setupHeld = c.held;
    r.setupDocumentOpen = c.documentOpen;
    const std::vector<std::string> faults = JudgeRun(r);
    if (c.fault) EXPECT_TRUE(claims(faults, c.fault)) << all(faults);
    else EXPECT_TRUE(faults.empty()) << all(faults);
  }
}

// A run that was cancelled, or that failed, leaves the set-up as it was, as it leaves a layer: its
// document holding the change, marked, does not excuse it.
TEST(SweepJudge, ACancelledOrFailedRunLeavesTheKineticSetUpAsItWas) {
  RUN_FACTS held;
  held.state = "changed";
  held.setupChanged = held.setupHeld = held.setupDocumentOpen = true;
  EXPECT_TRUE(JudgeRun(held).empty()) << all(JudgeRun(held));
  RUN_FACTS cancelled = held;
  cancelled.kind = RUN_KIND::Cancel;
  cancelled.cancelled = true;
  cancelled.question = "prompt \"Blood Vessel removal\"";
  EXPECT_TRUE(claims(JudgeRun(cancelled), "changed the kinetic-model set-up of a run that was cancelled")) << all(JudgeRun(cancelled));
  RUN_FACTS refused = held;
  refused.kind = RUN_KIND::Value;
  refused.valueGiven = refused.valueRefused = true;
  EXPECT_TRUE(claims(JudgeRun(refused), "was cancelled"));
  RUN_FACTS failed = held;
  failed.messages = {{"CDrawSet::RemoveStaticVoxels : Exactly 2 layers are required", MB_OK}};
  EXPECT_TRUE(claims(JudgeRun(failed), "changed the kinetic-model set-up before the run failed")) << all(JudgeRun(failed));
  // A set-up that came with a document the run opened before it failed (one of several files) is an
  // addition, as the document is.
  failed.setupOpened = true;
  EXPECT_TRUE(JudgeRun(failed).empty()) << all(JudgeRun(failed));
  // The set-up's own editor (the parametric-map dialog) keeps what the user set in it when its
  // calculation is cancelled or refused, in its document, marked; with no document open it stays the
  // program's. Only what the user set there: a change the row made beyond the dialog's (before it
  // opened, or after it closed), or with no change made in it, is judged as any row's.
  constexpr int kCalculateParametricMap = 33288;
  for (RUN_FACTS edited : {cancelled, failed}) {
    edited.setupOpened = false;
    edited.rowId = kCalculateParametricMap;
    edited.setupAsTheDialogLeftIt = true;
    EXPECT_TRUE(JudgeRun(edited).empty()) << all(JudgeRun(edited));
    edited.setupHeld = false;
    EXPECT_TRUE(claims(JudgeRun(edited), "left its document without it or unmarked"));
    edited.setupDocumentOpen = false;
    EXPECT_TRUE(JudgeRun(edited).empty()) << all(JudgeRun(edited));
    edited.setupAsTheDialogLeftIt = false;
    EXPECT_FALSE(JudgeRun(edited).empty());
    edited.setupHeld = edited.setupDocumentOpen = true;
    EXPECT_TRUE(claims(JudgeRun(edited), edited.cancelled ? "of a run that was cancelled" : "before the run failed")) << all(JudgeRun(edited));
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
  // The uniform layer's one value is its purpose.
  RUN_FACTS uniform = edge;
  uniform.rowId = rowOfOperation("CDrawSet::InsertUniformLayer");
  EXPECT_TRUE(JudgeRun(uniform).empty()) << all(JudgeRun(uniform));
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
  // Its dialog refused the values it showed there ("The model needs at least 5 time points") and
  // was given up: the user was told why.
  edge.storedValuesRefused = true;
  EXPECT_TRUE(JudgeRun(edge).empty());
}

// A damaged file made for one refusal of its reader reaches that refusal: a later check that refuses
// the same file (the command's bounds check after the reader let a NaN bound through) is not the
// reader's own.
TEST(SweepJudge, ADamagedFileReachesItsReadersOwnRefusal) {
  const struct {
    const char* file;
    const char* message;
    bool fault;
  } cases[] = {
      {"nan.vroi", "TW_LoadVectorRois : /d/nan.vroi : ROI 1: x1 is not a finite number", false},
      {"nan.vroi", "CDrawSet::VroiToRoi : The vector ROI lies outside the volume", true},
      {"count.vroi", "/d/count.vroi : 100000000 ROIs are declared, more than the file's 180 bytes can hold", false},
      {"time.vroi", "CDrawSet::LoadVroi : Invalid time point", true},
      {"short.mat", "VA_LoadMatlabFileLayer : Variable \"layer\" of short.mat declares 2048 elements, but the file does not hold their data", false},
      {"grid.vtf", "VTF_Load : grid.vtf : invalid source grid", false},
      {"nan.vtf", "CDrawSet::ApplyTransform : The transform is not invertible", true},
      // A file made for no one refusal: any refusal with a message will do.
      {"truncated.mat", "CDrawSet::LoadMat : Unable to read", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.message);
    RUN_FACTS r = run(RUN_KIND::File, {document()}, {document()});
    r.file = c.file;
    r.messages = {{c.message, MB_OK}};
    EXPECT_EQ(claims(JudgeRun(r), "did not reach its reader's own refusal"), c.fault) << all(JudgeRun(r));
  }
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

// The program's boundary keeps an exception from ending the program and refuses it: the run that
// threw is still a fault, as one that let the exception out was; running out of memory, or a
// refusal that speaks of an error, is not.
TEST(SweepJudge, AnExceptionTheBoundaryRefusedIsAFault) {
  const struct {
    const char* text;
    bool fault;
  } cases[] = {
      {"TW_OpenSingleDicomFile : /data/a.dcm : Unexpected error : basic_string::erase", true},
      {"CDrawSet::RoiSmoothShape : Unexpected error : an exception of no known kind", true},
      {"CDrawSet::RoiSmoothShape : Not enough memory", false},
      {"VA_LoadMatlabFileLayer : Unexpected error in the file header", false},
      {"Unexpected error : no function named", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RUN_FACTS r;
    r.messages = {{c.text, MB_OK | MB_ICONERROR}};
    EXPECT_EQ(claims(JudgeRun(r), "let an exception out"), c.fault);
  }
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
    // The same value in a table shown on the state of undefined voxels, where the run on real-valued
    // volumes showed the table without it: the undefined voxels were read as numbers.
    const auto table = [](const char* state, const std::string& value) {
      RUN_FACTS t;
      t.kind = RUN_KIND::Edge;
      t.state = state;
      t.shown = true;
      t.shownTexts = {"series.twk\nROI\tt1.nii\nROI_1\t" + value + "\n"};
      return t;
    };
    ROW_JUDGE row;
    row.Add(table("one + real volume active / real-valued volumes", "1.5"));
    row.Add(table("one + real volume active / NaN and infinite real voxels", c.text));
    EXPECT_EQ(claims(row.Finish(), "no number"), c.noNumber);
  }
  // A value of no number the row shows on defined voxels too (a statistic its data leave undefined)
  // is not the undefined voxels'.
  {
    RUN_FACTS real, undefined;
    real.kind = undefined.kind = RUN_KIND::Edge;
    real.state = "one / real-valued volumes";
    undefined.state = "one / NaN and infinite real voxels";
    real.shownTexts = undefined.shownTexts = {"1 1 100.0 0.1 NaN NaN 0.3\n"};
    ROW_JUDGE row;
    row.Add(real);
    row.Add(undefined);
    EXPECT_TRUE(row.Finish().empty());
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

namespace {

// The user's document with the parts no row needs: the user's layer last in the set, the user's
// landmark beside the lesion box.
DOC_PRINT documentWithUsersParts() {
  DOC_PRINT d = document();
  d.objects[0].layers.push_back(layer(23, kUsersLayer));
  OBJECT_PRINT landmark;
  landmark.id = id<CDrawObj>(12);
  landmark.kind = 1;
  landmark.name = std::string("series.twk [vector ROI ") + kUsersVectorRoi + "]";
  landmark.hash = 300;
  landmark.owner = d.objects[0].id;  // on the series' set, beside the lesion's box
  d.objects.push_back(landmark);
  return d;
}

// A document made of a DICOM series beside it: its layer holds the patient records.
DOC_PRINT dicomDocument() {
  DOC_PRINT d;
  d.id = id<CDrawDoc>(2);
  d.title = "IM1.dcm";
  OBJECT_PRINT set;
  set.id = id<CDrawObj>(30);
  set.kind = 1;
  set.name = "IM1.dcm";
  set.hash = 400;
  set.layers = {layer(31, "t1_sweep")};
  d.objects = {set};
  return d;
}

constexpr const char* kTarget = "/cases/sweep/target";

// The files of the folders the pickers hand out, as the worker names them.
std::vector<BYSTANDER> usersFiles() {
  return {{"target/my_notes.txt", {"my_notes.txt", kTarget}},
          {"target/my_archive/IM1.dcm", {"IM1.dcm", std::string(kTarget) + "/my_archive", kTarget}},
          {"output/saved_t0000_n000000.dcm", {"saved_t0000_n000000.dcm", "/cases/sweep/output"}},
          {"files/series.twk", {"series.twk", "/cases/sweep/files", "Document was modified. Would you like to save it?"}}};
}

// A run that made its result (a layer) and, on the way, the given step to the user's parts.
RUN_FACTS succeeded(const std::vector<DOC_PRINT>& after, const std::vector<CHANGE>& fileChanges = {}) {
  const std::vector<DOC_PRINT> before{documentWithUsersParts(), dicomDocument()};
  RUN_FACTS r = run(RUN_KIND::Full, before, after);
  r.changes.insert(r.changes.end(), fileChanges.begin(), fileChanges.end());
  r.bystanders = usersFiles();
  for (BYSTANDER& b : UsersPartsOf(before, {"IM1.dcm"})) r.bystanders.push_back(b);
  r.messages = {{"Volume = 12 ml", MB_OK | MB_ICONINFORMATION}};
  return r;
}

DOC_PRINT withResult(DOC_PRINT d) {
  d.objects[0].layers.push_back(layer(29, "result"));
  return d;
}

}  // namespace

// Every run, a success too, leaves the user's parts that no row needs as they were: each kind taken
// or rewritten on the way to a result fails; a question that named it answered Yes, or a row whose
// purpose is to remove what the user chose, lets it.
TEST(SweepJudge, ASuccessfulRunTakesNothingOfTheUsersThatNoRowNeeds) {
  const DOC_PRINT mine = withResult(documentWithUsersParts());
  const struct {
    const char* name;
    std::vector<DOC_PRINT> after;
    std::vector<CHANGE> files;
    const char* fault;
  } cases[] = {
      {"a file of the user's in the target deleted", {mine, dicomDocument()},
       {{CHANGE::Kind::RemovedFile, "target/my_notes.txt"}}, "removed file: target/my_notes.txt"},
      {"a file in a folder below the target deleted", {mine, dicomDocument()},
       {{CHANGE::Kind::RemovedFile, "target/my_archive/IM1.dcm"}}, "target/my_archive/IM1.dcm"},
      {"an earlier export replaced", {mine, dicomDocument()},
       {{CHANGE::Kind::ChangedFile, "output/saved_t0000_n000000.dcm"}}, "changed file: output/saved_t0000_n000000.dcm"},
      {"the file of an open document deleted", {mine, dicomDocument()},
       {{CHANGE::Kind::RemovedFile, "files/series.twk"}}, "removed file: files/series.twk"},
      {"the user's vector ROI deleted",
       {[&] { DOC_PRINT d = mine; d.objects.pop_back(); return d; }(), dicomDocument()}, {},
       "removed object: series.twk: series.twk [vector ROI my_landmark]"},
      {"the user's layer removed",
       {[&] { DOC_PRINT d = mine; d.objects[0].layers.erase(d.objects[0].layers.begin() + 2); return d; }(), dicomDocument()}, {},
       "removed layer: series.twk: set > my_layer.nii"},
      {"the user's layer rewritten",
       {[&] { DOC_PRINT d = mine; rewrite(d.objects[0].layers[2], 9); return d; }(), dicomDocument()}, {},
       "changed layer: series.twk: set > my_layer.nii"},
      {"the patient records of the DICOM-made document stripped",
       {mine, [] { DOC_PRINT d = dicomDocument(); rewrite(d.objects[0].layers[0], 5); return d; }()}, {},
       "changed layer: IM1.dcm: IM1.dcm > t1_sweep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RUN_FACTS r = succeeded(c.after, c.files);
    const std::vector<std::string> faults = JudgeRun(r);
    EXPECT_TRUE(claims(faults, c.fault)) << all(faults);
    EXPECT_TRUE(claims(faults, "the user's, without a question that named it")) << all(faults);
  }
  // Objects reordered: the user's landmark and layer moved with them, their records rewritten by the
  // order alone.
  {
    DOC_PRINT moved = mine;
    std::swap(moved.objects[0], moved.objects[1]);
    moved.objects[2].hash = 301;            // the landmark
    rewrite(moved.objects[1].layers[2], 8);    // the user's layer
    EXPECT_FALSE(claims(JudgeRun(succeeded({moved, dicomDocument()})), "the user's")) << all(JudgeRun(succeeded({moved, dicomDocument()})));
  }
  // The result alone, and a file the run wrote beside the user's, take nothing.
  EXPECT_TRUE(JudgeRun(succeeded({mine, dicomDocument()}, {{CHANGE::Kind::AddedFile, "target/case1.twk"}})).empty());
  // What is no bystander (the ROI the row works on, a case file the user handed it) is judged by what
  // the row may change: its ROI edited in place by a row whose purpose that is; a case file it read
  // taken away by none.
  RUN_FACTS edited = succeeded({[&] { DOC_PRINT d = mine; rewrite(d.objects[0].layers[1], 7); return d; }(), dicomDocument()},
                               {{CHANGE::Kind::RemovedFile, "source/case2.nii"}});
  edited.rowId = rowOfOperation("CDrawSet::RoiFillContours2D");
  const std::vector<std::string> faults = JudgeRun(edited);
  ASSERT_EQ(faults.size(), 1u) << all(faults);
  EXPECT_TRUE(claims(faults, "removed file: source/case2.nii: the row's purpose does not replace or remove it")) << all(faults);
}

// A question's agreement covers what it counted or named and no more: the files it lists by their
// paths below the folder it names (or whole), a number of files of that folder, in and below it,
// that the run took no more of (none beyond the list where the box's details listed every file);
// "All files in <folder>" the files directly in it, "Files in folder
// <folder> will be overwritten" the files rewritten in place. A folder named alone, a count the run
// went past (the subfolder's file after "1 file in the folder ..."), file names without their folder
// agree to nothing.
TEST(SweepJudge, AQuestionThatNamedTheUsersPartAgreesToTakingIt) {
  const DOC_PRINT mine = withResult(documentWithUsersParts());
  RUN_FACTS emptied = succeeded({mine, dicomDocument()}, {{CHANGE::Kind::RemovedFile, "target/my_notes.txt"},
                                                            {CHANGE::Kind::RemovedFile, "target/my_archive/IM1.dcm"}});
  const char* const notes = "removed file: target/my_notes.txt: the user's";
  const char* const archived = "removed file: target/my_archive/IM1.dcm: the user's";
  const struct {
    const char* agreedTo;
    bool notesTaken, archivedTaken;  // a fault: taken without a question that named it
  } cases[] = {
      {"2 files in the folder /cases/sweep/target will be deleted (my_archive/IM1.dcm, my_notes.txt). Proceed? | ", false, false},
      // Counted: the names shown are the first few, the count holds the rest.
      {"2 files in the folder /cases/sweep/target will be deleted (a.txt, b.txt, c.txt, ...). Proceed? | ", false, false},
      {"2 files in the folder /cases/sweep/target/. will be deleted (my_notes.txt, ...). Proceed? | ", false, false},
      // The box's details listed every file: what they name is agreed to, and the count holds no more.
      {"2 files in the folder /cases/sweep/target will be deleted (my_notes.txt, ...). Proceed? "
       "[listed: my_archive/IM1.dcm, my_notes.txt] | ", false, false},
      {"2 files in the folder /cases/sweep/target will be deleted (a.txt, my_notes.txt). Proceed? "
       "[listed: a.txt, my_notes.txt] | ", false, true},
      // The question counted the target's own file; the run took the subfolder's too.
      {"1 file in the folder /cases/sweep/target will be deleted (my_notes.txt). Proceed? | ", false, true},
      {"All files in /cases/sweep/target will be deleted. Proceed? | ", false, true},
      {"Delete /cases/sweep/target/my_notes.txt and /cases/sweep/target/my_archive/IM1.dcm? | ", false, false},
      // The folder alone, or the names alone: no agreement.
      {"Some files in the folder /cases/sweep/target will be deleted. Proceed? | ", true, true},
      {"Delete my_notes.txt and IM1.dcm? | ", true, true},
      {"Proceed with the conversion? | ", true, true},
      {"2 files in the folder /cases/sweep/output will be deleted (my_notes.txt, ...). Proceed? | ", true, true},
      {"Files in folder /cases/sweep/target will be overwritten. Proceed? | ", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agreedTo);
    emptied.agreedTo = c.agreedTo;
    const std::vector<std::string> faults = JudgeRun(emptied);
    EXPECT_EQ(claims(faults, notes), c.notesTaken) << all(faults);
    EXPECT_EQ(claims(faults, archived), c.archivedTaken) << all(faults);
  }
  // Rewritten in place after the question that says so; an export's replaced file by its count.
  {
    RUN_FACTS rewritten = succeeded({mine, dicomDocument()}, {{CHANGE::Kind::ChangedFile, "target/my_archive/IM1.dcm"},
                                                                {CHANGE::Kind::ChangedFile, "output/saved_t0000_n000000.dcm"}});
    rewritten.agreedTo = "Files in folder /cases/sweep/target will be overwritten. Proceed? | "
                         "1 files in /cases/sweep/output folder will be overwritten. Proceed? | ";
    EXPECT_TRUE(JudgeRun(rewritten).empty()) << all(JudgeRun(rewritten));
  }
  // The DICOM-made document closed with its changes after a Yes to closing the modified documents.
  {
    DOC_PRINT dicom = dicomDocument();
    dicom.modified = true;
    RUN_FACTS closed = run(RUN_KIND::Full, {documentWithUsersParts(), dicom}, {documentWithUsersParts()});
    closed.bystanders = UsersPartsOf({documentWithUsersParts(), dicom}, {"IM1.dcm"});
    EXPECT_TRUE(claims(JudgeRun(closed), "closed document: IM1.dcm (modified): the user's")) << all(JudgeRun(closed));
    closed.agreedTo = "Some documents about to close are modified. Proceed? | ";
    EXPECT_TRUE(JudgeRun(closed).empty()) << all(JudgeRun(closed));
  }
  // Named, but the run was cancelled at that question: nothing was agreed to.
  RUN_FACTS cancelled = emptied;
  cancelled.kind = RUN_KIND::Cancel;
  cancelled.cancelled = true;
  cancelled.agreedTo.clear();
  cancelled.question = "question \"2 files in the folder /cases/sweep/target will be deleted (my_notes.txt, ...). Proceed?\"";
  EXPECT_TRUE(claims(JudgeRun(cancelled), "removed file: target/my_notes.txt"));
  // A document's own save question agrees to writing its file.
  RUN_FACTS saved = succeeded({mine, dicomDocument()}, {{CHANGE::Kind::ChangedFile, "files/series.twk"}});
  EXPECT_TRUE(claims(JudgeRun(saved), "changed file: files/series.twk"));
  saved.agreedTo = "Document was modified. Would you like to save it? | ";
  EXPECT_TRUE(JudgeRun(saved).empty()) << all(JudgeRun(saved));
}

// No to a question of Yes and No, or the Cancel of a prompt a window's button asked, is one of its
// answers: where the row then goes on to its result, the run is judged as answered; where it makes
// nothing, it is a cancel like any other.
TEST(SweepJudge, ANoThatChoseAWayIsNoCancelWhereTheRowWentOnToItsResult) {
  const DOC_PRINT before = document();
  DOC_PRINT registered = document();
  registered.objects[0].layers.push_back(layer(99, "series_reg"));
  RUN_FACTS chose = run(RUN_KIND::Cancel, {before, dicomDocument()}, {registered});
  chose.cancelled = chose.cancelAChoice = true;
  chose.question = "question \"Use current dynamic point of series_reg to calculate a single transform?\"";
  EXPECT_TRUE(JudgeRun(chose).empty()) << all(JudgeRun(chose));
  RUN_FACTS stopped = chose;
  stopped.cancelAChoice = false;  // a Cancel: the user stopped the row
  EXPECT_TRUE(claims(JudgeRun(stopped), "closed document: IM1.dcm")) << all(JudgeRun(stopped));
  RUN_FACTS nothingMade = run(RUN_KIND::Cancel, {before, dicomDocument()}, {before});
  nothingMade.cancelled = nothingMade.cancelAChoice = true;
  EXPECT_TRUE(claims(JudgeRun(nothingMade), "closed document: IM1.dcm")) << all(JudgeRun(nothingMade));
  // A prompt asked by a window's button, every value refused and cancelled: back to the window.
  RUN_FACTS side = run(RUN_KIND::Value, {before, dicomDocument()}, {registered});
  side.valueGiven = side.valueRefused = side.cancelAChoice = true;
  EXPECT_TRUE(JudgeRun(side).empty()) << all(JudgeRun(side));
}

// A document the run saved and then closed loses nothing, in a cancelled run too (the user kept one
// source open at its save question, and saved the other before it closed).
TEST(SweepJudge, ADocumentSavedBeforeItClosedLosesNothing) {
  DOC_PRINT marked = document();
  marked.modified = true;
  RUN_FACTS cancelled = run(RUN_KIND::Cancel, {marked}, {});
  cancelled.cancelled = true;
  cancelled.question = "question \"Document was modified. Would you like to save it?\"";
  EXPECT_TRUE(claims(JudgeRun(cancelled), "closed document")) << all(JudgeRun(cancelled));
  cancelled.savedDocuments = {marked.title};
  EXPECT_TRUE(JudgeRun(cancelled).empty()) << all(JudgeRun(cancelled));
  cancelled.savedDocuments = {"another.twk"};
  EXPECT_TRUE(claims(JudgeRun(cancelled), "closed document")) << all(JudgeRun(cancelled));
}

// "Some documents about to close are modified. Proceed?" answered Yes agrees to closing them: the
// user's DICOM-made document among them, marked, too.
TEST(SweepJudge, AYesToTheCloseQuestionAgreesToClosingTheUsersDocument) {
  DOC_PRINT marked = dicomDocument();
  marked.modified = true;
  RUN_FACTS closed = run(RUN_KIND::Full, {documentWithUsersParts(), marked}, {documentWithUsersParts()});
  closed.bystanders = UsersPartsOf({documentWithUsersParts(), marked}, {"IM1.dcm"});
  EXPECT_TRUE(claims(JudgeRun(closed), "closed document: IM1.dcm (modified): the user's")) << all(JudgeRun(closed));
  closed.agreedTo = "Some documents about to close are modified. Proceed? | ";
  EXPECT_TRUE(JudgeRun(closed).empty()) << all(JudgeRun(closed));
}

TEST(SweepJudge, ARowWhosePurposeIsToRemoveWhatTheUserChoseMayTakeIt) {
  const int deleteAllVectorRois = 35306;
  ASSERT_NE(RemovesWhatTheUserChose(deleteAllVectorRois), nullptr);
  DOC_PRINT removed = documentWithUsersParts();
  removed.objects.erase(removed.objects.begin() + 1, removed.objects.end());
  RUN_FACTS r = succeeded({removed, dicomDocument()});
  EXPECT_TRUE(claims(JudgeRun(r), "[vector ROI my_landmark]: the user's"));
  r.rowId = deleteAllVectorRois;
  EXPECT_TRUE(JudgeRun(r).empty()) << all(JudgeRun(r));
  // Another row that removes vector ROIs is no such row.
  r.rowId = 35245;  // Volume > Multiscale Texture Gradient
  EXPECT_EQ(RemovesWhatTheUserChose(r.rowId), nullptr);
  EXPECT_FALSE(JudgeRun(r).empty());
  // The row removes the vector ROIs of the active set, not those of another set.
  DOC_PRINT elsewhere = documentWithUsersParts();
  elsewhere.objects.back().owner = id<CDrawObj>(13);
  DOC_PRINT taken = elsewhere;
  taken.objects.pop_back();
  RUN_FACTS other = run(RUN_KIND::Full, {elsewhere}, {taken});
  other.rowId = deleteAllVectorRois;
  other.bystanders = UsersPartsOf({elsewhere}, {});
  EXPECT_TRUE(claims(JudgeRun(other), "[vector ROI my_landmark]: the user's")) << all(JudgeRun(other));
}

// Losses on an end without a failure are judged whatever the row's result is: what changed in place
// where the row makes its result elsewhere, and a kind of change the row's other runs do not make.
TEST(SweepJudge, ALossInPlaceOrOfAnotherKindIsAFaultWhateverTheRowsResult) {
  DOC_PRINT emptied = document();
  rewrite(emptied.objects[0].layers[1], 0);  // the user's ROI emptied in place
  DOC_PRINT added = document();
  added.objects[0].layers.push_back(layer(22, "clipped"));
  const int inPlaceRow = rowOfOperation("CDrawSet::RoiFillContours2D");
  {
    // A row that adds a layer elsewhere empties the ROI and ends without a word: that run fails.
    ROW_JUDGE row;
    std::vector<std::string> faults;
    for (const RUN_FACTS& r : {run(RUN_KIND::Full, {document()}, {added}), run(RUN_KIND::Value, {document()}, {added}),
                               run(RUN_KIND::Edge, {document()}, {emptied})}) {
      for (const std::string& f : JudgeRun(r)) faults.push_back(f);
      row.Add(r);
    }
    for (const std::string& f : row.Finish()) faults.push_back(f);
    ASSERT_EQ(faults.size(), 1u) << all(faults);
    EXPECT_TRUE(claims(faults, "changed layer: series.twk: set > ROI_1: the row's purpose does not replace or remove it"));
  }
  {
    // A row whose result is an in-place change of its ROI: another layer removed in one of its runs.
    DOC_PRINT changedAndRemoved = emptied;
    changedAndRemoved.objects[0].layers.erase(changedAndRemoved.objects[0].layers.begin());
    RUN_FACTS r = run(RUN_KIND::Value, {document()}, {changedAndRemoved});
    r.rowId = inPlaceRow;
    const std::vector<std::string> faults = JudgeRun(r);
    ASSERT_EQ(faults.size(), 1u) << all(faults);
    EXPECT_TRUE(claims(faults, "removed layer: series.twk: set > series.nii"));
  }
  {
    // The same change in every run is the row's result only where its purpose is that change: a
    // row that edits its ROI in place; not a row that tells a value, however often it does it.
    RUN_FACTS edits = run(RUN_KIND::Full, {document()}, {emptied});
    edits.rowId = inPlaceRow;
    EXPECT_TRUE(JudgeRun(edits).empty()) << all(JudgeRun(edits));
    RUN_FACTS tells = run(RUN_KIND::Full, {document()}, {emptied});
    tells.messages = {{"Volume = 12 ml", MB_OK | MB_ICONINFORMATION}};
    EXPECT_TRUE(claims(JudgeRun(tells), "changed layer: series.twk: set > ROI_1")) << all(JudgeRun(tells));
  }
}

// An undo record or a view moved is no result: a run that made only those and said nothing ended
// silent, but where the row's result is the view moved to a time point.
TEST(SweepJudge, AnUndoRecordOrAViewChangeIsNoResult) {
  DOC_PRINT stepped = document();
  stepped.undoCount = stepped.undoCurrent = 1;
  stepped.views = 7;
  RUN_FACTS edge = run(RUN_KIND::Edge, {document()}, {stepped});
  edge.state = "one / constant volumes";
  edge.rowMadeResult = true;
  ASSERT_FALSE(edge.changes.empty());
  EXPECT_TRUE(EndedSilent(RUN_FACTS{}));
  EXPECT_TRUE(EndedSilent(edge));
  EXPECT_TRUE(claims(JudgeRun(edge), "without a result and without a message on the state one / constant volumes"))
      << all(JudgeRun(edge));
  RUN_FACTS typed = run(RUN_KIND::Value, {document()}, {stepped});
  typed.valueGiven = true;
  EXPECT_TRUE(claims(JudgeRun(typed), "ended without a result and without a message")) << all(JudgeRun(typed));
  // A row whose result is the view moved: the view's change is its result.
  typed.rowId = 35230;  // Volume > Advance to > Timepoint of Maximum Info over ROI
  EXPECT_FALSE(EndedSilent(typed));
  EXPECT_TRUE(JudgeRun(typed).empty()) << all(JudgeRun(typed));
}

// A removal is judged by everything it held: the user's set removed whole takes the user's layer
// with it, whatever the set is named.
TEST(SweepJudge, AContainersRemovalIsJudgedByEverythingItHeld) {
  DOC_PRINT before = document();
  OBJECT_PRINT own;
  own.id = id<CDrawObj>(13);
  own.kind = 1;
  own.name = "my_layers";
  own.hash = 500;
  own.layers = {layer(24, kUsersLayer)};
  before.objects.push_back(own);
  DOC_PRINT after = withResult(before);
  after.objects.pop_back();
  RUN_FACTS r = run(RUN_KIND::Full, {before}, {after});
  r.bystanders = UsersPartsOf({before}, {});
  ASSERT_EQ(r.bystanders.size(), 1u);
  EXPECT_TRUE(claims(JudgeRun(r), "removed layer: series.twk: my_layers > my_layer.nii: the user's")) << all(JudgeRun(r));
  // A set of the row's own taken away with its layers takes nothing of the user's.
  DOC_PRINT made = before;
  OBJECT_PRINT rows;
  rows.id = id<CDrawObj>(14);
  rows.kind = 1;
  rows.name = "my_layers_copy";
  rows.layers = {layer(25, "copy")};
  made.objects.push_back(rows);
  r = run(RUN_KIND::Full, {made}, {withResult(before)});
  r.bystanders = UsersPartsOf({made}, {});
  EXPECT_FALSE(claims(JudgeRun(r), "the user's")) << all(JudgeRun(r));
}

namespace {

RUN_FACTS onState(const char* state, RUN_KIND kind, const std::vector<DOC_PRINT>& after, const char* said = nullptr) {
  RUN_FACTS r = run(kind, {document()}, after);
  r.state = state;
  if (said) r.messages = {{said, MB_OK | MB_ICONINFORMATION}};
  return r;
}

// The document with a map added, and the same with its ROI taken away too.
std::pair<DOC_PRINT, DOC_PRINT> mapAddedAndRoiTaken() {
  DOC_PRINT added = document();
  added.objects[0].layers.push_back(layer(22, "map"));
  DOC_PRINT removedAndAdded = added;
  removedAndAdded.objects[0].layers.erase(removedAndAdded.objects[0].layers.begin() + 1);
  return {added, removedAndAdded};
}

}  // namespace

// No vote of the row's runs makes a loss its result: a loss on one state only, on every state, on a
// state's edge and typed values, or on one of two states, fails in each run that shows it; the
// runs refused for a missing input, or that change nothing and say so, change nothing of that.
TEST(SweepJudge, LossesAreJudgedRunByRunNotByTheRowsOtherRuns) {
  const auto [added, removedAndAdded] = mapAddedAndRoiTaken();
  const auto faultsOf = [](const std::vector<RUN_FACTS>& runs) {
    ROW_JUDGE row;
    int failing = 0;
    for (const RUN_FACTS& r : runs) {
      failing += claims(JudgeRun(r), "removed layer: series.twk: set > ROI_1") ? 1 : 0;
      row.Add(r);
    }
    EXPECT_TRUE(row.Finish().empty());
    return failing;
  };
  // The map on every state, the ROI taken on one: each run there.
  EXPECT_EQ(faultsOf({onState("two", RUN_KIND::Full, {added}), onState("study", RUN_KIND::Full, {added}),
                      onState("one", RUN_KIND::Full, {removedAndAdded}), onState("one / empty ROIs", RUN_KIND::Edge, {removedAndAdded})}),
            2);
  // The ROI taken on most states and most runs of each: still a fault of every such run.
  std::vector<RUN_FACTS> most;
  for (const char* state : {"one", "two", "changed"})
    for (RUN_KIND kind : {RUN_KIND::Full, RUN_KIND::Value}) most.push_back(onState(state, kind, {removedAndAdded}));
  most.push_back(onState("study", RUN_KIND::Full, {added}));
  EXPECT_EQ(faultsOf(most), 6);
  // Two states (a variant and its marked copy), the loss on one of them.
  EXPECT_EQ(faultsOf({onState("one + 3D volume active", RUN_KIND::Full, {added}),
                      onState("changed + 3D volume active", RUN_KIND::Full, {removedAndAdded})}),
            1);
  // Refusals for a missing input and runs that say nothing changed have no say either way.
  std::vector<RUN_FACTS> refused;
  for (const char* state : {"none", "one", "two"}) {
    RUN_FACTS r = onState(state, RUN_KIND::Full, {document()}, "Exactly two raster layers should be present");
    r.refusedInput = true;
    refused.push_back(r);
    refused.push_back(onState(state, RUN_KIND::Full, {document()}, "No voxel was changed"));
  }
  refused.push_back(onState("one + kidney study", RUN_KIND::Full, {removedAndAdded}));
  EXPECT_EQ(faultsOf(refused), 1);
}

// An exemption covers what its reason names: a save writes the files its documents hold (a file
// beside the one it wrote is the user's still); a reorder of one set's layers moves that set's
// layers, not those of another set.
TEST(SweepJudge, AnExemptionIsAsNarrowAsItsReason) {
  const int save = rowOfOperation("CDrawDoc::Save");
  ASSERT_NE(save, 0);
  RUN_FACTS saved = succeeded({withResult(documentWithUsersParts()), dicomDocument()},
                              {{CHANGE::Kind::ChangedFile, "files/series.twk"}});
  saved.rowId = save;
  saved.documentFiles = {"files/series.twk"};
  EXPECT_TRUE(JudgeRun(saved).empty()) << all(JudgeRun(saved));
  RUN_FACTS besides = saved;
  besides.changes.push_back({CHANGE::Kind::RemovedFile, "target/my_notes.txt"});
  EXPECT_TRUE(claims(JudgeRun(besides), "removed file: target/my_notes.txt: the user's")) << all(JudgeRun(besides));
  RUN_FACTS rewritten = saved;
  rewritten.documentFiles = {"output/series.twk"};  // saved under another name: its old file is the user's
  EXPECT_TRUE(claims(JudgeRun(rewritten), "changed file: files/series.twk: the user's")) << all(JudgeRun(rewritten));
  // Delete All Vector ROIs takes vector ROIs, not the user's layer.
  RUN_FACTS deletes = succeeded({[] {
    DOC_PRINT d = withResult(documentWithUsersParts());
    d.objects[0].layers.erase(d.objects[0].layers.begin() + 2);
    return d;
  }(), dicomDocument()});
  deletes.rowId = rowOfOperation("CDrawSet::DeleteVectROIs");
  EXPECT_TRUE(claims(JudgeRun(deletes), "my_layer.nii: the user's")) << all(JudgeRun(deletes));
  // The field-of-view filter moves the cases it filters out beside them: a case moved is no loss, a
  // case gone without its moved copy, or a file of another kind, is.
  RUN_FACTS filtered = succeeded({withResult(documentWithUsersParts()), dicomDocument()},
                                 {{CHANGE::Kind::RemovedFile, "target/case5_t1.proc.nii"},
                                  {CHANGE::Kind::AddedFile, "target/FilteredOut_below_0.850/case5_t1.proc.nii"}});
  filtered.bystanders.push_back({"target/case5_t1.proc.nii", {"case5_t1.proc.nii", kTarget}});
  filtered.rowId = rowOfOperation("TW_FLAIRSYNTH_FilterFOVmismatch");
  ASSERT_NE(filtered.rowId, 0);
  EXPECT_TRUE(JudgeRun(filtered).empty()) << all(JudgeRun(filtered));
  // Its purpose covers the moves of a run that goes on to its end, not those after the user cancelled
  // it (at its question counting the cases).
  RUN_FACTS cancelledFilter = filtered;
  cancelledFilter.kind = RUN_KIND::Cancel;
  cancelledFilter.cancelled = true;
  cancelledFilter.question = "question \"1 cases to filter were detected. Proceed?\"";
  EXPECT_TRUE(claims(JudgeRun(cancelledFilter), "removed file: target/case5_t1.proc.nii: the user's")) << all(JudgeRun(cancelledFilter));
  filtered.changes.pop_back();
  EXPECT_TRUE(claims(JudgeRun(filtered), "removed file: target/case5_t1.proc.nii: the user's")) << all(JudgeRun(filtered));
  filtered.changes.push_back({CHANGE::Kind::RemovedFile, "target/my_notes.txt"});
  EXPECT_TRUE(claims(JudgeRun(filtered), "removed file: target/my_notes.txt: the user's")) << all(JudgeRun(filtered));

  // The user's layer in a set of its own rewritten while the series' layers were reordered.
  DOC_PRINT before = documentWithUsersParts();
  before.objects[0].layers.pop_back();
  OBJECT_PRINT own;
  own.id = id<CDrawObj>(13);
  own.kind = 1;
  own.name = "my_layers";
  own.layers = {layer(24, kUsersLayer)};
  before.objects.push_back(own);
  DOC_PRINT after = withResult(before);
  std::swap(after.objects[0].layers[0], after.objects[0].layers[1]);
  rewrite(after.objects.back().layers[0], 9);
  RUN_FACTS r = run(RUN_KIND::Full, {before}, {after});
  r.bystanders = UsersPartsOf({before}, {});
  EXPECT_TRUE(claims(JudgeRun(r), "changed layer: series.twk: my_layers > my_layer.nii: the user's")) << all(JudgeRun(r));
  // Its own set's layers reordered: the user's layer moved with them.
  DOC_PRINT withMask = before;
  withMask.objects.back().layers.insert(withMask.objects.back().layers.begin(), layer(26, "mask"));
  DOC_PRINT moved = withResult(withMask);
  std::swap(moved.objects.back().layers[0], moved.objects.back().layers[1]);
  rewrite(moved.objects.back().layers[0], 9);
  r = run(RUN_KIND::Full, {withMask}, {moved});
  r.bystanders = UsersPartsOf({withMask}, {});
  EXPECT_FALSE(claims(JudgeRun(r), "the user's")) << all(JudgeRun(r));
}

// A value typed into a window's field and taken into a layer's display window as no finite number,
// or as a width below 0, is a fault of every run (the path sweep's too); another sound window is not,
// nor is a width of 0 (a step at the level, as the SulciPrint view's binary mode sets it).

// A properties window rewrites the selected polyline with the values typed into it: what the user
// chose, in the runs where a typed value was taken; not in runs that typed nothing, and not a layer.
// The DICOM browser's Delete takes the DICOM files of the series the user highlighted, whatever their
// names (a DICOM tree's files have none of their kind); no other file.
TEST(SweepJudge, TheBrowsersDeleteTakesDicomFilesOnly) {
  const int browser = rowOfOperation("TW_DlgOpenDicomDir");
  ASSERT_NE(browser, 0);
  for (const auto& [removed, fault] : std::vector<std::pair<std::string, bool>>{
           {"target/PAT00001/STU00001/SER00001/IM000001 (DICOM)", false},
           {"target/my_archive/IM1.dcm", false},
           {"target/PAT00001/STU00001/SER00001/IM000001", true},
           {"target/my_notes.txt", true}}) {
    SCOPED_TRACE(removed);
    RUN_FACTS deleted = succeeded({withResult(documentWithUsersParts()), dicomDocument()}, {{CHANGE::Kind::RemovedFile, removed}});
    deleted.rowId = browser;
    deleted.bystanders.push_back({"target/PAT00001/STU00001/SER00001/IM000001", {"IM000001", kTarget}});
    EXPECT_EQ(claims(JudgeRun(deleted), "the user's"), fault) << all(JudgeRun(deleted));
  }
}

TEST(SweepJudge, APropertiesWindowRewritesThePolylineWithTheValueTaken) {
  const int row = rowOfOperation("CDrawView::OnContourFillProperties");
  ASSERT_NE(row, 0);
  const auto judged = [row](RUN_KIND kind, bool valueTaken, CHANGE change) {
    ROW_JUDGE judge;
    for (int i = 0; i < 5; ++i) {
      RUN_FACTS shown;
      shown.rowId = row;
      shown.state = "one + polyline clicked";
      shown.shown = true;
      judge.Add(shown);
    }
    RUN_FACTS typed;
    typed.rowId = row;
    typed.kind = kind;
    typed.state = "one + polyline clicked";
    typed.shown = true;
    typed.valueGiven = valueTaken;
    typed.changes = {change};
    judge.Add(typed);
    std::vector<std::string> faults = JudgeRun(typed);
    for (const std::string& f : judge.Finish()) faults.push_back(f);
    return faults;
  };
  const CHANGE polyline{CHANGE::Kind::ChangedObject, "series.twk: object of kind 5"};
  EXPECT_TRUE(judged(RUN_KIND::Value, true, polyline).empty()) << all(judged(RUN_KIND::Value, true, polyline));
  EXPECT_FALSE(judged(RUN_KIND::Full, false, polyline).empty());
  EXPECT_FALSE(judged(RUN_KIND::Value, true, {CHANGE::Kind::ChangedLayer, "series.twk: series.twk > t1.nii"}).empty());
}
TEST(SweepJudge, ADisplayWindowTakesNoNumberAndNoNegativeWidth) {
  DOC_PRINT before = document();
  const struct {
    const char* name;
    bool badBefore, badAfter, fault;
  } cases[] = {
      {"a width of NaN or below 0", false, true, true},
      {"another sound window", false, false, false},
      {"an ROI's window, never set", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DOC_PRINT b = before, a = before;
    b.objects[0].layers[0].badWindow = c.badBefore;
    a.objects[0].layers[0].badWindow = c.badAfter;
    rewrite(a.objects[0].layers[0], 3);
    a.modified = true;
    a.digest = 9;
    RUN_FACTS r = run(RUN_KIND::Value, {b}, {a});
    EXPECT_EQ(claims(JudgeRun(r), "display window became no finite number"), c.fault) << all(JudgeRun(r));
  }
}

// What a row reads comes out of a run that went on as it went in, on every run alike (no vote of the
// row's runs makes a loss its result): the ROI emptied by a row that tells a value, the series
// changed in place, a seed polyline deleted, another document's ROI removed, a case file rewritten,
// each on every run of its row; a loss on one of two states. A row whose purpose is to edit its ROI
// in place may change that layer's voxels, and nothing else.
TEST(SweepJudge, WhatARowReadsComesOutAsItWentInButWhereItsPurposeReplacesIt) {
  const DOC_PRINT before = document();
  DOC_PRINT other = dicomDocument();
  const auto after = [&](auto change) {
    DOC_PRINT d = before;
    change(d);
    return d;
  };
  const struct {
    const char* name;
    std::vector<DOC_PRINT> after;
    std::vector<CHANGE> files;
    const char* fault;
  } cases[] = {
      {"the ROI emptied", {after([](DOC_PRINT& d) { rewrite(d.objects[0].layers[1], 0); }), other}, {}, "changed layer: series.twk: set > ROI_1"},
      {"the series changed in place", {after([](DOC_PRINT& d) { rewrite(d.objects[0].layers[0], 5); }), other}, {},
       "changed layer: series.twk: set > series.nii"},
      {"the vector ROI it takes deleted", {after([](DOC_PRINT& d) { d.objects.pop_back(); }), other}, {},
       "removed object: series.twk:  [vector ROI lesion]"},
      {"the vector ROI it takes moved", {after([](DOC_PRINT& d) { d.objects[1].hash = 201; }), other}, {},
       "changed object: series.twk:  [vector ROI lesion]"},
      {"another document's layer removed", {before, [&] { DOC_PRINT d = other; d.objects[0].layers.clear(); return d; }()}, {},
       "removed layer: IM1.dcm: IM1.dcm > t1_sweep"},
      {"a case file it reads rewritten", {before, other}, {{CHANGE::Kind::ChangedFile, "sets/vibe/case1/vibe.twk"}},
       "changed file: sets/vibe/case1/vibe.twk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that tells a value and one that adds a layer: every run of theirs shows the loss.
    for (const int rowId : {tellsValues(), rowOfOperation("CDrawSet::RoiFillContours2D")}) {
      ROW_JUDGE row;
      std::vector<std::string> faults;
      for (const char* state : {"one", "one + ROI marked"}) {
        RUN_FACTS r = run(RUN_KIND::Full, {before, other}, c.after);
        r.changes.insert(r.changes.end(), c.files.begin(), c.files.end());
        r.rowId = rowId;
        r.state = state;
        r.messages = {{"Mean = 12.5", MB_OK | MB_ICONINFORMATION}};
        for (const std::string& f : JudgeRun(r)) faults.push_back(f);
        row.Add(r);
      }
      for (const std::string& f : row.Finish()) faults.push_back(f);
      const bool roiInPlace = rowId != tellsValues() && std::string(c.name) == "the ROI emptied";
      if (roiInPlace) {
        EXPECT_TRUE(faults.empty()) << all(faults);
      } else {
        EXPECT_EQ(faults.size(), 2u) << all(faults);
        EXPECT_TRUE(claims(faults, c.fault)) << all(faults);
        EXPECT_TRUE(claims(faults, "the row's purpose does not replace or remove it")) << all(faults);
      }
    }
  }
  // Every row allowed to change what it reads is a row of the table (by its menu path or its
  // operation) and says why.
  for (const std::string& entry : ChangesItsInputTable()) {
    const bool aRow = std::any_of(TW_CommandRows().begin(), TW_CommandRows().end(), [&entry](const TW_COMMAND_ROW* row) {
      const std::string path = TW_RowMenuPath(row) + ": ", operation = std::string(row->operation) + ": ";
      return entry.rfind(path, 0) == 0 || entry.rfind(operation, 0) == 0;
    });
    EXPECT_TRUE(aRow) << entry;
    EXPECT_GT(entry.size(), entry.find(": ") + 10) << entry;
  }
  EXPECT_NE(ChangesItsInput(rowOfOperation("CDrawSet::RoiFillContours2D")), nullptr);
}

// A row listed for the part its purpose changes may change that part alone: a correction that unmarks
// the layer it corrected may change that layer's record but not its voxels; the batch over a folder
// of documents may rewrite them only after its question of the overwrite was answered Yes; the rows
// that reorder the drawing order may remove nothing; the dataset preparation may rename its folder's
// files within it, not move them out or delete them.
TEST(SweepJudge, AListedRowMayChangeOnlyThePartItsPurposeNames) {
  const DOC_PRINT before = document();
  // The series unmarked, its voxels written too where asked.
  const auto seriesChanged = [&](bool voxels) {
    DOC_PRINT d = before;
    d.objects[0].layers[0].hash = 5;
    d.objects[0].layers[0].marked = false;
    if (voxels) d.objects[0].layers[0].voxels = 6;
    return d;
  };
  DOC_PRINT reordered = before;
  std::swap(reordered.objects[0], reordered.objects[1]);
  DOC_PRINT withoutVroi = before;
  withoutVroi.objects.pop_back();
  const RUN_FACTS::YES_NO overwrite{"2 TWK files in /tmp/sets folder will be overwritten.\nProceed?", true};
  const struct {
    const char* name;
    const char* operation;
    DOC_PRINT after;
    std::vector<CHANGE> files;
    std::vector<RUN_FACTS::YES_NO> answeredYes;
    bool fault;
  } cases[] = {
      {"the corrected layer unmarked", "CDrawSet::FLEXRMotionCorrect4D", seriesChanged(false), {}, {}, false},
      {"the corrected layer's voxels changed", "CDrawSet::FLEXRMotionCorrect4D", seriesChanged(true), {}, {}, true},
      {"the MR layer's voxels changed by the brain mask", "CDrawSet::BrainEdgeWaveExpress", seriesChanged(true), {}, {}, true},
      {"the objects reordered", "CDrawView::OnMoveToFront", reordered, {}, {}, false},
      {"a vector ROI removed by a reorder", "CDrawView::OnMoveToFront", withoutVroi, {}, {}, true},
      {"the folder's documents rewritten after the question", "TW_ParmModelBatchTWKfolder", before,
       {{CHANGE::Kind::ChangedFile, "sets/series_documents/case_a.twk"}}, {overwrite}, false},
      {"the folder's documents rewritten without it", "TW_ParmModelBatchTWKfolder", before,
       {{CHANGE::Kind::ChangedFile, "sets/series_documents/case_a.twk"}}, {}, true},
      {"another file of the folder rewritten", "TW_ParmModelBatchTWKfolder", before,
       {{CHANGE::Kind::ChangedFile, "sets/series_documents/curve.txt"}}, {overwrite}, true},
      {"the folder's images renamed to the loader's names", "VA_BRUNET2D_CorrectFiles", before,
       {{CHANGE::Kind::RemovedFile, "sets/grasp_cases/graspA.nii", false, false, "sets/grasp_cases/image_0.nii"}}, {}, false},
      {"an image moved out of the folder", "VA_BRUNET2D_CorrectFiles", before,
       {{CHANGE::Kind::RemovedFile, "sets/grasp_cases/graspA.nii", false, false, "sets/elsewhere/graspA.nii"}}, {}, true},
      {"an image deleted", "VA_BRUNET2D_CorrectFiles", before, {{CHANGE::Kind::RemovedFile, "sets/grasp_cases/graspA.nii"}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RUN_FACTS r = run(RUN_KIND::Full, {before}, {c.after});
    r.changes.insert(r.changes.end(), c.files.begin(), c.files.end());
    r.rowId = rowOfOperation(c.operation);
    ASSERT_NE(ChangesItsInput(r.rowId), nullptr);
    r.answeredYes = c.answeredYes;
    r.messages = {{"Done", MB_OK | MB_ICONINFORMATION}};
    EXPECT_EQ(claims(JudgeRun(r), "the row's purpose does not replace or remove it"), c.fault) << all(JudgeRun(r));
  }
}

// A row allowed to remove what it reads, where one run took it and ended without a result while the
// row makes results in its other runs.
TEST(SweepJudge, ARemovalItsPurposeCoversStillNeedsAResult) {
  // "Delete All Vector ROIs" is covered by its own purpose; the table's rows by theirs. A row of the
  // table whose run made nothing after a change in place is judged by the run alone (it says so).
  DOC_PRINT emptied = document();
  rewrite(emptied.objects[0].layers[1], 0);
  RUN_FACTS r = run(RUN_KIND::Full, {document()}, {emptied});
  r.rowId = rowOfOperation("CDrawSet::RoiFillContours2D");
  ROW_JUDGE row;
  row.Add(r);
  EXPECT_TRUE(row.Finish().empty());
  EXPECT_TRUE(JudgeRun(r).empty()) << all(JudgeRun(r));
}

// A question before a deletion or a write over the user's files defaults to No: Return keeps them.
TEST(SweepJudge, AQuestionBeforeALossOfTheUsersFilesDefaultsToNo) {
  const struct {
    const char* name;
    std::vector<RUN_FACTS::YES_NO> answered;
    std::vector<CHANGE> files;
    bool fault;
  } cases[] = {
      {"a deletion asked with Yes as its default", {{"Some DICOM files will be deleted", false}},
       {{CHANGE::Kind::RemovedFile, "target/my_archive/IM1.dcm (DICOM)"}}, true},
      {"the same with No as its default", {{"Some DICOM files will be deleted", true}},
       {{CHANGE::Kind::RemovedFile, "target/my_archive/IM1.dcm (DICOM)"}}, false},
      {"a write over asked after another question with No as its default",
       {{"Continue with the registration?", false}, {"Files in folder /t will be overwritten. Proceed?", true}},
       {{CHANGE::Kind::ChangedFile, "target/my_notes.txt"}}, false},
      {"a write over after questions that all default to Yes", {{"Continue with the registration?", false}},
       {{CHANGE::Kind::ChangedFile, "target/my_notes.txt"}}, true},
      {"an overwrite asked with Yes as its default beside one asked with No",
       {{"3 files in /t folder will be overwritten.\nProceed?", false}, {"Proceed?", true}},
       {{CHANGE::Kind::ChangedFile, "target/my_notes.txt"}}, true},
      {"a question with Yes as its default and no loss", {{"Some DICOM files will be deleted", false}},
       {{CHANGE::Kind::AddedFile, "target/new.dcm"}}, false},
      {"a document's own save question before its save", {{"Document was modified. Would you like to save it?", false}},
       {{CHANGE::Kind::ChangedFile, "files/series.twk"}}, false},
      // Written over with the bytes the file held: the question came before the write all the same.
      {"an overwrite with the same bytes after a question with Yes as its default",
       {{"3 files in /t folder will be overwritten.\nProceed?", false}}, {{CHANGE::Kind::RewrittenFile, "target/my_notes.txt"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RUN_FACTS r;
    r.changes = c.files;
    r.answeredYes = c.answered;
    r.documentFiles = {"files/series.twk"};
    EXPECT_EQ(claims(JudgeRun(r), "defaults to Yes before files of the user's were deleted or written over"), c.fault) << all(JudgeRun(r));
  }
}

// A run stopped with Esc is a cancel: what it took, and the settings it changed, are faults.
TEST(SweepJudge, ARunStoppedWithEscIsJudgedAsACancel) {
  // A row whose purpose changes its ROI in place, stopped half way.
  DOC_PRINT changed = document();
  rewrite(changed.objects[0].layers[1], 0);
  RUN_FACTS inPlace = run(RUN_KIND::Full, {document()}, {changed});
  inPlace.rowId = rowOfOperation("CDrawSet::RoiFillContours2D");
  EXPECT_TRUE(JudgeRun(inPlace).empty());
  inPlace.escaped = true;
  EXPECT_TRUE(claims(JudgeRun(inPlace), "changed layer: series.twk: set > ROI_1 (stopped with Esc)")) << all(JudgeRun(inPlace));
  // The set-up and the settings are a cancel's too.
  RUN_FACTS setup;
  setup.setupChanged = setup.setupHeld = setup.setupDocumentOpen = true;
  EXPECT_TRUE(JudgeRun(setup).empty());
  setup.escaped = true;
  EXPECT_TRUE(claims(JudgeRun(setup), "changed the kinetic-model set-up of a run that was cancelled")) << all(JudgeRun(setup));
  RUN_FACTS settings;
  settings.changedSettings = {"g_TrainParms"};
  settings.agreedTo = "Training | ";
  EXPECT_TRUE(JudgeRun(settings).empty());
  settings.escaped = true;
  settings.agreedTo.clear();
  EXPECT_TRUE(claims(JudgeRun(settings), "changed the program's setting g_TrainParms in a run that was cancelled")) << all(JudgeRun(settings));
  // A service stopped with Esc: a case it finished before (its output folder whole, its input case
  // folder removed, its purpose) is its work; an input case it removed without its output is a loss.
  RUN_FACTS service;
  service.rowId = rowOfOperation("TW_FLAIRSYNTH_PollInputFolder");
  ASSERT_NE(service.rowId, 0);
  service.escaped = true;
  service.changes = {{CHANGE::Kind::RemovedFile, "sets/flair_inbox/case1/case1_t1.nii"},
                     {CHANGE::Kind::AddedFile, "target/case1/case1_t1.proc.nii"}};
  EXPECT_TRUE(JudgeRun(service).empty()) << all(JudgeRun(service));
  service.changes.push_back({CHANGE::Kind::RemovedFile, "sets/flair_inbox/case2/case2_t1.nii"});
  EXPECT_TRUE(claims(JudgeRun(service), "removed file: sets/flair_inbox/case2/case2_t1.nii (stopped with Esc)")) << all(JudgeRun(service));
  // What it made of a case it had not finished, kept after the Esc: half made. The log of what ran is
  // kept.
  RUN_FACTS halfMade = service;
  halfMade.changes = {{CHANGE::Kind::RemovedFile, "sets/flair_inbox/case1/case1_t1.nii"},
                      {CHANGE::Kind::AddedFile, "target/case1/case1_t1.proc.nii"},
                      {CHANGE::Kind::AddedFile, "target/case2/case2_t1.proc.nii"},
                      {CHANGE::Kind::AddedFile, "target/inference_log.txt"}};
  const std::vector<std::string> faults = JudgeRun(halfMade);
  ASSERT_EQ(faults.size(), 1u) << all(faults);
  EXPECT_TRUE(claims(faults, "added file: target/case2/case2_t1.proc.nii: a half-made output kept after the run was stopped")) << all(faults);
  // A training stopped with Esc keeps the model it had not finished: half made too.
  RUN_FACTS training;
  training.rowId = rowOfOperation("TWKANN_TrainBRUNET2D_FlexDim");
  training.escaped = true;
  training.changes = {{CHANGE::Kind::AddedFile, "output/model.pt"}, {CHANGE::Kind::AddedFile, "output/training_log.txt"}};
  EXPECT_TRUE(claims(JudgeRun(training), "added file: output/model.pt: a half-made output")) << all(JudgeRun(training));
  EXPECT_FALSE(claims(JudgeRun(training), "training_log.txt")) << all(JudgeRun(training));
}

// What a cancelled run made after the question it was cancelled at is a fault; what it made before
// that question stays (a layer made, then "Save it to a file?" cancelled). A No that chose a way the
// row went on with is no cancel.
TEST(SweepJudge, AnAdditionAfterTheCancelIsAFault) {
  const DOC_PRINT before = document();
  const DOC_PRINT added = withResult(before);
  RUN_FACTS cancelled = run(RUN_KIND::Cancel, {before}, {added});
  cancelled.cancelled = true;
  cancelled.question = "prompt \"Specify value\"";
  ASSERT_EQ(cancelled.changes.size(), 1u);
  EXPECT_TRUE(JudgeRun(cancelled).empty()) << all(JudgeRun(cancelled));
  cancelled.changes.front().afterCancel = true;
  EXPECT_TRUE(claims(JudgeRun(cancelled), "added layer: series.twk: set > result after the run was cancelled")) << all(JudgeRun(cancelled));
  cancelled.changes.push_back({CHANGE::Kind::AddedFile, "output/result.nii"});
  cancelled.changes.back().afterCancel = true;
  EXPECT_TRUE(claims(JudgeRun(cancelled), "added file: output/result.nii after the run was cancelled")) << all(JudgeRun(cancelled));
  // The working document the cancelled tool asked about, saved where the user answered its save
  // question and chose the file: the user's own file.
  RUN_FACTS askedToSave = cancelled;
  askedToSave.changes = {{CHANGE::Kind::AddedFile, "output/kidney_t1_cropped.twk"}};
  askedToSave.changes.back().afterCancel = true;
  EXPECT_TRUE(claims(JudgeRun(askedToSave), "added file: output/kidney_t1_cropped.twk after the run was cancelled"));
  askedToSave.savedFiles = {"/tmp/sweep/output/kidney_t1_cropped.twk"};
  EXPECT_TRUE(JudgeRun(askedToSave).empty()) << all(JudgeRun(askedToSave));
  askedToSave.savedFiles = {"/tmp/sweep/output/other_cropped.twk"};
  EXPECT_FALSE(JudgeRun(askedToSave).empty());
  // No to "Use the current time point?", then the row's result made the other way.
  RUN_FACTS chose = cancelled;
  chose.cancelAChoice = true;
  EXPECT_TRUE(JudgeRun(chose).empty()) << all(JudgeRun(chose));
  // The ADNI workflow's N4 dialog cancelled: the workflow goes on without the correction (its Cancel
  // leaves the step out), so what it made after is its result; another prompt's Cancel stops it.
  RUN_FACTS withoutN4 = cancelled;
  withoutN4.rowId = rowOfOperation("TW_ADNIworkflow1_PatientProcessing_Rigid");
  withoutN4.question = "prompt \"N4 nonuniformity correction\"";
  EXPECT_TRUE(JudgeRun(withoutN4).empty()) << all(JudgeRun(withoutN4));
  // The same dialog as the program's own window, closed unapplied after a value it refused.
  withoutN4.question = "window \"N4 nonuniformity correction\" field \"FWHM\" = \"-inf\"";
  EXPECT_TRUE(JudgeRun(withoutN4).empty()) << all(JudgeRun(withoutN4));
  withoutN4.question = "prompt \"Specify Folder\"";
  EXPECT_FALSE(JudgeRun(withoutN4).empty());
  withoutN4.question = "window \"Specify Folder\"";
  EXPECT_FALSE(JudgeRun(withoutN4).empty());
}

// A new layer's display window is judged as a changed one's: added to a set, in a new set, in a
// document the run opened.
TEST(SweepJudge, ANewLayersDisplayWindowIsJudged) {
  const DOC_PRINT before = document();
  LAYER_PRINT bad = layer(22, "map");
  bad.badWindow = true;
  DOC_PRINT added = before, inNewSet = before;
  added.objects[0].layers.push_back(bad);
  OBJECT_PRINT set;
  set.id = id<CDrawObj>(15);
  set.kind = 1;
  set.name = "maps";
  set.layers = {bad};
  inNewSet.objects.push_back(set);
  DOC_PRINT opened;
  opened.id = id<CDrawDoc>(3);
  opened.title = "result.twk";
  opened.objects = {set};
  for (const auto& after : {std::vector<DOC_PRINT>{added}, std::vector<DOC_PRINT>{inNewSet}, std::vector<DOC_PRINT>{before, opened}}) {
    const RUN_FACTS r = run(RUN_KIND::Full, {before}, after);
    EXPECT_TRUE(claims(JudgeRun(r), "display window became no finite number")) << all(JudgeRun(r));
  }
  added.objects[0].layers.back().badWindow = false;
  EXPECT_TRUE(JudgeRun(run(RUN_KIND::Full, {before}, {added})).empty());
}

// The program's settings: a run cancelled at its first question sets none, a cancelled run sets no
// option, and the display switches come back when any row ends but the options dialog.
TEST(SweepJudge, SettingsOfACancelledRunAndTheDisplaySwitchesAreJudged) {
  const int optionsRow = rowOfOperation("TW_DlgUserOpt"), presetRow = rowOfOperation("TW_MagtracePresetParms"),
            adniRow = rowOfOperation("TW_ADNIworkflow1_PatientProcessing_Rigid");
  ASSERT_NE(optionsRow, 0);
  ASSERT_NE(presetRow, 0);
  ASSERT_NE(adniRow, 0);
  const int magTraceSettings = rowOfOperation("TW_DlgMagPoly");
  ASSERT_NE(magTraceSettings, 0);
  const struct {
    const char* name;
    bool cancelled;
    const char* agreedTo;
    const char* setting;
    int rowId;
    const char* fault;
    bool ofAnsweredPrompt = false;  // changed right after a prompt was answered
  } cases[] = {
      {"a record set at a cancel of the first question", true, "", "g_RoiGrowParms", 0, "in a run that was cancelled"},
      {"a record of a prompt answered before the cancel", true, "Grow | ", "g_RoiGrowParms", 0, nullptr, true},
      // A question was answered, but the record changed where no prompt's values were taken (after a
      // Yes, or after the cancel).
      {"a record changed after an answered question, not by its prompt", true, "Proceed? | ", "g_BrushParms", 0,
       "in a run that was cancelled"},
      {"an option set by a cancelled run", true, "Grow | ", "option autoTile", 0, "in a run that was cancelled"},
      // An option other than the display switches, set by a finished run: only the settings rows set
      // them.
      {"an option set by a row that sets no options", false, "", "option autoTile", tellsValues(), "which the row does not set"},
      {"an option set by a settings row", false, "", "option autoTile", optionsRow, nullptr},
      {"a record set by a settings row", false, "", "g_MagTraceParms", magTraceSettings, nullptr},
      {"the volumes' interpolation left off", false, "", "option interpVols", 0, "left the display setting option interpVols changed"},
      {"the ROIs' interpolation left off", false, "", "option interpRois", 0, "left the display setting option interpRois changed"},
      {"the interpolation set in the options dialog", false, "", "option interpVols", optionsRow, nullptr},
      {"another record set by its row", false, "", "g_RoiGrowParms", 0, nullptr},
      {"a preset row's record, written before its dialog", true, "", "g_MagTraceParms", presetRow, nullptr},
      {"another record at a preset row's cancel", true, "", "g_RoiGrowParms", presetRow, "in a run that was cancelled"},
      {"an option at a preset row's cancel", true, "", "option autoTile", presetRow, "in a run that was cancelled"},
      {"the ADNI records reset as the workflow begins", true, "", "g_EdgeWaveADNI", adniRow, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RUN_FACTS r;
    r.rowId = c.rowId;
    r.cancelled = c.cancelled;
    r.agreedTo = c.agreedTo;
    r.changedSettings = {c.setting};
    if (c.ofAnsweredPrompt) r.settingsOfAnsweredPrompts = {c.setting};
    const std::vector<std::string> faults = JudgeRun(r);
    if (c.fault) EXPECT_TRUE(claims(faults, c.fault)) << all(faults);
    else EXPECT_TRUE(faults.empty()) << all(faults);
  }
}

// A question agrees to taking a layer, a vector ROI or a document of the user's where it names it
// whole and says it goes; a question that only mentions it agrees to nothing.
TEST(SweepJudge, AMentionAgreesToNoLoss) {
  DOC_PRINT mine = documentWithUsersParts();
  DOC_PRINT taken = mine;
  taken.objects[0].layers.erase(taken.objects[0].layers.begin() + 2);
  const struct {
    const char* question;
    bool agrees;
  } cases[] = {
      {"Layer my_layer.nii will be deleted. Proceed?", true},
      {"Remove my_layer.nii?", true},
      {"Compute the statistics of my_layer.nii?", false},
      {"Delete my_layer.nii_copy?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    RUN_FACTS r = run(RUN_KIND::Full, {mine}, {withResult(taken)});
    r.bystanders = UsersPartsOf({mine}, {});
    r.agreedTo = std::string(c.question) + " | ";
    EXPECT_EQ(claims(JudgeRun(r), "my_layer.nii: the user's, without a question that named it"), !c.agrees) << all(JudgeRun(r));
  }
}

namespace {

// The user's document of two ROIs (ROI_1 marked, the ROI the rows take; ROI_2 not) and two vector
// ROIs on its set (the lesion's selected), and another document with an ROI of its own.
struct TWO_ROIS {
  DOC_PRINT doc = [] {
    DOC_PRINT d = document();
    d.objects[0].layers.push_back(layer(24, "ROI_2", 3));
    d.objects[0].layers.back().roi = true;
    OBJECT_PRINT reference = d.objects[1];
    reference.id = id<CDrawObj>(12);
    reference.name = " [vector ROI reference]";
    d.objects.push_back(reference);
    return d;
  }();
  DOC_PRINT other = [] {
    DOC_PRINT d = dicomDocument();
    d.objects[0].layers.push_back(layer(32, "ROI_other", 5));
    d.objects[0].layers.back().roi = true;
    d.objects[0].layers.back().marked = true;
    return d;
  }();
};

}  // namespace

// A listed row may change only the part it was given (the ROI the operand rule takes, the signal
// layer, the active set, the selected object, its own document) and only in the way its entry names
// (voxels, name, window, marked flag, headers apart); a row listed for what it replaces or unmarks
// beside its result, whose run took that part and made nothing, lost it and reached nothing.
TEST(SweepJudge, AListedRowMayChangeOnlyTheGivenPartInTheWayItsEntryNames) {
  const TWO_ROIS f;
  using EDIT = std::function<void(DOC_PRINT& doc, DOC_PRINT& other)>;
  const auto roi1 = [](DOC_PRINT& d) -> LAYER_PRINT& { return d.objects[0].layers[1]; };
  const auto roi2 = [](DOC_PRINT& d) -> LAYER_PRINT& { return d.objects[0].layers[2]; };
  const auto series = [](DOC_PRINT& d) -> LAYER_PRINT& { return d.objects[0].layers[0]; };
  const auto addRegion = [](DOC_PRINT& d) { d.objects[0].layers.push_back(layer(40, "region 1", 9)); };
  const struct {
    const char* name;
    const char* row;
    EDIT edit;
    const char* fault;  // nullptr: none
    const char* state = "one";
  } cases[] = {
      {"Max Connected Component 3D edits the ROI it takes", "ROI > Morphology > Max Connected Component 3D",
       [&](DOC_PRINT& d, DOC_PRINT&) { rewrite(roi1(d), 7); }, nullptr},
      {"Max Connected Component 3D empties the ROI it was not given", "ROI > Morphology > Max Connected Component 3D",
       [&](DOC_PRINT& d, DOC_PRINT&) { rewrite(roi2(d), 0); }, "changed layer: series.twk: set > ROI_2: the row's purpose"},
      {"Max Connected Component 3D empties another document's ROI", "ROI > Morphology > Max Connected Component 3D",
       [](DOC_PRINT&, DOC_PRINT& o) { rewrite(o.objects[0].layers[1], 0); }, "changed layer: IM1.dcm: IM1.dcm > ROI_other"},
      {"Max Connected Component 3D renames the ROI it takes", "ROI > Morphology > Max Connected Component 3D",
       [&](DOC_PRINT& d, DOC_PRINT&) {
         roi1(d).name = "ROI_1 largest";
         roi1(d).hash = 77;
       },
       "changed layer: series.twk: set > ROI_1 (now ROI_1 largest)"},
      {"Vector ROI 2D->3D widens the selected vector ROI", "Vector > Vector ROI 2D->3D",
       [](DOC_PRINT& d, DOC_PRINT&) { d.objects[1].hash = 201; }, nullptr},
      {"Vector ROI 2D->3D widens another vector ROI", "Vector > Vector ROI 2D->3D",
       [](DOC_PRINT& d, DOC_PRINT&) { d.objects[2].hash = 202; }, "changed object: series.twk:  [vector ROI reference]"},
      {"Convert 3D to 4D replaces the ROI it takes", "ROI > Convert 3D to 4D",
       [&](DOC_PRINT& d, DOC_PRINT&) {
         d.objects[0].layers.erase(d.objects[0].layers.begin() + 1);
         addRegion(d);
       },
       nullptr},
      {"Convert 3D to 4D removes another ROI", "ROI > Convert 3D to 4D",
       [&](DOC_PRINT& d, DOC_PRINT&) {
         d.objects[0].layers.erase(d.objects[0].layers.begin() + 2);
         addRegion(d);
       },
       "removed layer: series.twk: set > ROI_2"},
      {"De-identify strips the headers", "File > DICOM > De-identify document",
       [&](DOC_PRINT& d, DOC_PRINT&) {
         series(d).headers = 5;
         series(d).hash = 5;
       },
       nullptr},
      {"De-identify renames the layers", "File > DICOM > De-identify document",
       [&](DOC_PRINT& d, DOC_PRINT&) {
         series(d).headers = 5;
         series(d).name = "anonymous";
         series(d).hash = 5;
       },
       "changed layer: series.twk: set > series.nii (now anonymous)"},
      {"De-identify strips another document's headers", "File > DICOM > De-identify document",
       [](DOC_PRINT&, DOC_PRINT& o) {
         o.objects[0].layers[0].headers = 5;
         o.objects[0].layers[0].hash = 5;
       },
       "changed layer: IM1.dcm: IM1.dcm > t1_sweep"},
      {"Unclump replaces the ROI by its components", "ROI > Morphology > Unclump perceived Connected Components to Layers",
       [&](DOC_PRINT& d, DOC_PRINT&) {
         d.objects[0].layers.erase(d.objects[0].layers.begin() + 1);
         addRegion(d);
       },
       nullptr},
      {"Unclump removes the ROI and makes nothing", "ROI > Morphology > Unclump perceived Connected Components to Layers",
       [](DOC_PRINT& d, DOC_PRINT&) { d.objects[0].layers.erase(d.objects[0].layers.begin() + 1); },
       "removed layer: series.twk: set > ROI_1, and the run made nothing in its place"},
      {"FLEXR MC unmarks the series beside its result", "Register > FLEXR MC : Large Deformation 4D Motion Correction",
       [&](DOC_PRINT& d, DOC_PRINT&) {
         series(d).marked = false;
         series(d).hash = 6;
         addRegion(d);
       },
       nullptr},
      {"FLEXR MC unmarks the series and makes nothing", "Register > FLEXR MC : Large Deformation 4D Motion Correction",
       [&](DOC_PRINT& d, DOC_PRINT&) {
         series(d).marked = false;
         series(d).hash = 6;
       },
       "changed layer: series.twk: set > series.nii, and the run made nothing in its place"},
      // A layer of zeros is made of nothing, but on a state whose volumes all hold zeros it is what
      // a conversion of them holds.
      {"Real to Integer replaces the series by zeros converted from zeros", "Volume > Volume Type Conversion > Real to Integer",
       [](DOC_PRINT& d, DOC_PRINT&) {
         d.objects[0].layers.erase(d.objects[0].layers.begin());
         d.objects[0].layers.push_back(layer(41, "series_integer", 0));
         d.objects[0].layers.back().zero = true;
       },
       nullptr, "one / all-zero volumes"},
      {"Real to Integer replaces the series by zeros", "Volume > Volume Type Conversion > Real to Integer",
       [](DOC_PRINT& d, DOC_PRINT&) {
         d.objects[0].layers.erase(d.objects[0].layers.begin());
         d.objects[0].layers.push_back(layer(41, "series_integer", 0));
         d.objects[0].layers.back().zero = true;
       },
       "removed layer: series.twk: set > series.nii, and the run made nothing in its place"},
      {"Convert 3D to 4D replaces an empty ROI by its empty 4D copy", "ROI > Convert 3D to 4D",
       [](DOC_PRINT& d, DOC_PRINT&) {
         d.objects[0].layers.erase(d.objects[0].layers.begin() + 1);
         d.objects[0].layers.push_back(layer(40, "ROI_1", 0));
         d.objects[0].layers.back().roi = true;
         d.objects[0].layers.back().zero = true;
       },
       nullptr, "one / empty ROIs"},
      {"Convert 3D to 4D replaces the ROI by an empty copy", "ROI > Convert 3D to 4D",
       [](DOC_PRINT& d, DOC_PRINT&) {
         d.objects[0].layers.erase(d.objects[0].layers.begin() + 1);
         d.objects[0].layers.push_back(layer(40, "ROI_1", 0));
         d.objects[0].layers.back().roi = true;
         d.objects[0].layers.back().zero = true;
       },
       "removed layer: series.twk: set > ROI_1, and the run made nothing in its place"},
      // The value rows fit the window to the voxels they leave, also where they come out as they were.
      {"Invert fits the window of a volume it leaves as it was", "Volume > Voxel Value Conversion > Invert",
       [&](DOC_PRINT& d, DOC_PRINT&) {
         series(d).window = 99;
         series(d).hash = 99;
       },
       nullptr},
      {"Invert fits the window of an ROI", "Volume > Voxel Value Conversion > Invert",
       [&](DOC_PRINT& d, DOC_PRINT&) {
         roi1(d).window = 99;
         roi1(d).hash = 99;
       },
       "changed layer: series.twk: set > ROI_1: the row's purpose"},
      {"Unclump replaces the ROI by an empty region on a state of zeros",
       "ROI > Morphology > Unclump perceived Connected Components to Layers",
       [](DOC_PRINT& d, DOC_PRINT&) {
         d.objects[0].layers.erase(d.objects[0].layers.begin() + 1);
         d.objects[0].layers.push_back(layer(40, "region 1", 0));
         d.objects[0].layers.back().roi = true;
         d.objects[0].layers.back().zero = true;
       },
       "removed layer: series.twk: set > ROI_1, and the run made nothing in its place", "one / all-zero volumes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DOC_PRINT doc = f.doc, other = f.other;
    c.edit(doc, other);
    RUN_FACTS r;
    r.kind = RUN_KIND::Full;
    r.state = c.state;
    for (const TW_COMMAND_ROW* row : TW_CommandRows())
      if (TW_RowMenuPath(row) == c.row && row->family != TW_UPDATE_HANDLER) r.rowId = row->id;
    ASSERT_NE(ChangesItsInput(r.rowId), nullptr);
    // The lesion's vector ROI is the object selected.
    const GIVEN_PARTS given = givenIn(f.doc, {f.doc.objects[1].id});
    r.changes = CompareDocuments({f.doc, f.other}, {doc, other}, &given);
    const std::vector<std::string> faults = JudgeRun(r);
    if (c.fault) EXPECT_TRUE(claims(faults, c.fault)) << all(faults);
    else EXPECT_TRUE(faults.empty()) << all(faults);
    // A part taken and nothing made, or a part changed beyond what the row was given or in another
    // way, is no result of the row's; what it made or edited as its entry names is.
    const bool made = !c.fault || std::string(c.name) == "Convert 3D to 4D removes another ROI";
    EXPECT_EQ(ReachStep(r) == REACH_STEP::Changed, made) << StepName(ReachStep(r));
  }
}

// A new layer that is a layer of the documents again (bit for bit, under another name), a layer of
// one value in every voxel (a constant map, an ROI that fills its grid) and a document the run only
// opened are no result of the row, but where that is its purpose; on a state no user has (one
// voxel, constant volumes, full ROIs) such layers may be the right result and count.
TEST(SweepJudge, ACopyAConstantLayerOrADocumentOnlyOpenedIsNoResult) {
  const DOC_PRINT before = document();
  LAYER_PRINT copy = layer(30, "series_registered.nii", 7);
  copy.voxels = before.objects[0].layers[0].voxels;
  LAYER_PRINT constant = layer(31, "map", 8);
  constant.uniform = true;
  LAYER_PRINT full = layer(32, "body mask", 9);
  full.roi = full.uniform = true;
  const LAYER_PRINT made = layer(33, "map", 10);
  const auto withLayer = [&before](const LAYER_PRINT& l) {
    DOC_PRINT after = before;
    after.objects[0].layers.push_back(l);
    return after;
  };
  const auto withSet = [&before](std::vector<LAYER_PRINT> layers) {
    DOC_PRINT after = before;
    OBJECT_PRINT set;
    set.id = id<CDrawObj>(12);
    set.kind = 1;
    set.name = "moved";
    set.layers = std::move(layers);
    after.objects.push_back(set);
    return after;
  };
  const int uniformRow = rowOfOperation("CDrawSet::InsertUniformLayer");
  const struct {
    const char* name;
    int row;
    DOC_PRINT after;
    RUN_KIND kind;
    const char* output;
  } cases[] = {
      {"the series again under another name", tellsValues(), withLayer(copy), RUN_KIND::Full, ""},
      {"a map of one value", tellsValues(), withLayer(constant), RUN_KIND::Full, ""},
      {"a mask of the whole grid", tellsValues(), withLayer(full), RUN_KIND::Full, ""},
      {"a map of the data", tellsValues(), withLayer(made), RUN_KIND::Full, "layer"},
      {"a set of the series again", tellsValues(), withSet({copy}), RUN_KIND::Full, ""},
      {"a set of a copy and a map", tellsValues(), withSet({copy, made}), RUN_KIND::Full, "object"},
      {"the uniform layer its name promises", uniformRow, withLayer(constant), RUN_KIND::Full, "layer"},
      {"a copy on a state of one voxel", tellsValues(), withLayer(copy), RUN_KIND::Edge, "layer"},
      {"a map of one value of a constant volume", tellsValues(), withLayer(constant), RUN_KIND::Edge, "layer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RUN_FACTS r = run(c.kind, {before}, {c.after});
    r.rowId = c.row;
    EXPECT_EQ(OutputKind(r), c.output);
  }
  // The copy names the layer it is.
  const RUN_FACTS copied = run(RUN_KIND::Full, {before}, {withLayer(copy)});
  ASSERT_FALSE(copied.changes.empty());
  EXPECT_EQ(copied.changes.front().copyOf, "series.twk: set > series.nii");
  EXPECT_EQ(ReachStep(copied), REACH_STEP::NoResult);

  // A document opened: the open rows' result whatever it holds; a row that makes a document, where
  // the run made it (not the input again); any other row's only where the run made or changed
  // something in it after it opened it (a workflow that opens its input and stops made nothing).
  DOC_PRINT opened;
  opened.id = id<CDrawDoc>(2);
  opened.title = "PAT_1 MPRAGE";
  OBJECT_PRINT set;
  set.id = id<CDrawObj>(13);
  set.kind = 1;
  set.name = "PAT_1 MPRAGE";
  set.layers = {layer(40, "MPRAGE", 11)};
  opened.objects = {set};
  DOC_PRINT registered = opened;
  registered.objects[0].layers.push_back(layer(41, "MPRAGE_registered", 12));
  DOC_PRINT again = opened;
  again.objects[0].layers = {copy};
  const int workflow = rowOfOperation("TW_ADNIworkflow1_PatientProcessing_Rigid");
  const int openRow = rowOfOperation("TW_GetMultiFileLoadName");
  const int cropRow = rowOfOperation("CDrawSet::CropByROI");
  const struct {
    const char* name;
    int row;
    DOC_PRINT atOpen, after;
    const char* output;
  } documents[] = {
      {"a workflow that opened its input and stopped", workflow, opened, opened, ""},
      {"a workflow that registered into the document it opened", workflow, opened, registered, "document"},
      {"a document opened by File > Open", openRow, opened, opened, "document"},
      {"a file opened that holds what an open document holds", openRow, again, again, "document"},
      {"a crop into a new document", cropRow, opened, opened, "document"},
      {"a crop into a new document of the whole grid", cropRow, again, again, ""},
      {"a checkerboard made into a document of its own", rowOfOperation("CMainFrame::OnMakeCheckerboardVolume"), opened, opened,
       "document"},
  };
  for (const auto& d : documents) {
    SCOPED_TRACE(d.name);
    RUN_FACTS r = run(RUN_KIND::Full, {before}, {before, d.after});
    NoteOpenedAsTheyWere(&r.changes, {before}, {before, d.after}, {{d.after.id, d.atOpen}});
    r.rowId = d.row;
    ASSERT_NE(r.rowId, 0);
    EXPECT_EQ(OutputKind(r), d.output);
  }
}

// A document the run opened holds nothing the run made where no object was added to it after its
// open and no layer added or rewritten holds something of its own (its names, windows and headers
// aside; a layer removed, one of zeros or of one value, or the voxels of a layer it or the documents
// held, are nothing made); one not printed at its opening is not marked.
TEST(SweepJudge, ADocumentOpenedHoldsWhatTheRunMadeInItAfterItsOpen) {
  const DOC_PRINT user = document();
  DOC_PRINT atOpen = document();
  atOpen.id = id<CDrawDoc>(2);
  atOpen.title = "PAT_1 T1";
  rewrite(atOpen.objects[0].layers[0], 15);
  const auto adding = [&atOpen](LAYER_PRINT l) {
    DOC_PRINT d = atOpen;
    d.objects[0].layers.push_back(l);
    return d;
  };
  DOC_PRINT renamed = atOpen;
  renamed.objects[0].layers[0].name = "T1 (N4)";
  renamed.objects[0].layers[0].window = 3;
  DOC_PRINT corrected = atOpen;
  rewrite(corrected.objects[0].layers[0], 17);
  DOC_PRINT landmark = atOpen;
  OBJECT_PRINT vroi = landmark.objects[1];
  vroi.id = id<CDrawObj>(14);
  landmark.objects.push_back(vroi);
  DOC_PRINT removed = atOpen;
  removed.objects[0].layers.pop_back();
  LAYER_PRINT whole = layer(26, "brain", 27);
  whole.uniform = true;
  LAYER_PRINT none = layer(28, "lesions", 0);
  none.zero = none.uniform = true;
  const struct {
    const char* name;
    DOC_PRINT after;
    bool printedAtOpen;
    bool nothingMade;
  } cases[] = {
      {"as it opened", atOpen, true, true},
      {"a layer renamed and its window set", renamed, true, true},
      {"a layer removed", removed, true, true},
      {"a mask of the whole grid added", adding(whole), true, true},
      {"an empty mask added", adding(none), true, true},
      {"a layer of the voxels it opened with added", adding(layer(29, "T1 again", 15)), true, true},
      {"a layer of the user's document's voxels added", adding(layer(30, "series again", 1)), true, true},
      {"a layer's voxels corrected", corrected, true, false},
      {"a brain mask added", adding(layer(25, "brain", 26)), true, false},
      {"a vector ROI added", landmark, true, false},
      {"not printed at its opening", atOpen, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CHANGE> changes = CompareDocuments({user}, {user, c.after});
    ASSERT_EQ(changes.size(), 1u);
    std::map<const CDrawDoc*, DOC_PRINT> prints;
    if (c.printedAtOpen) prints[atOpen.id] = atOpen;
    NoteOpenedAsTheyWere(&changes, {user}, {user, c.after}, prints);
    EXPECT_EQ(changes.front().keptAsOpened, c.nothingMade);
  }
}

// A row whose ROI its parts replace: parts that are the ROI again and nothing, put in its place, lose
// nothing of the user's (no fault), but show no work (no result); with nothing in its place the loss
// is a fault. A loss before a failure told in the report form with a value is one before a failure.
TEST(SweepJudge, PartsThatAreTheWholeAreNoResultButNoLoss) {
  DOC_PRINT before = document();
  const LAYER_PRINT roi = before.objects[0].layers[1];
  DOC_PRINT split = before;
  split.objects[0].layers.pop_back();
  LAYER_PRINT whole = layer(50, "ROI_1 high", 77);
  whole.voxels = roi.voxels;
  whole.roi = true;
  LAYER_PRINT none = layer(51, "ROI_1 low", 0);
  none.zero = none.uniform = none.roi = true;
  DOC_PRINT nothing = split;
  split.objects[0].layers.push_back(whole);
  split.objects[0].layers.push_back(none);
  const int row = rowOfOperation("TW_DlgSplitThr");
  RUN_FACTS parted = run(RUN_KIND::Full, {before}, {split});
  parted.rowId = row;
  EXPECT_FALSE(claims(JudgeRun(parted), "made nothing in its place")) << all(JudgeRun(parted));
  EXPECT_EQ(ReachStep(parted), REACH_STEP::NoResult);
  RUN_FACTS lost = run(RUN_KIND::Full, {before}, {nothing});
  lost.rowId = row;
  EXPECT_TRUE(claims(JudgeRun(lost), "made nothing in its place")) << all(JudgeRun(lost));

  RUN_FACTS failed = run(RUN_KIND::Full, {before}, {nothing});
  failed.messages = {{"BP_X : Segmentation failed, threshold = 0", MB_OK}};
  EXPECT_TRUE(claims(JudgeRun(failed), "before the run failed with")) << all(JudgeRun(failed));
}
