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
      {"a set-up whose document the row closed", true, false, false, false, nullptr},
      {"nothing changed", false, false, false, true, nullptr},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    RUN_FACTS r;
    r.state = "changed";
    r.setupChanged = c.changed;
    r.setupReadByJob = c.readByJob;
    r.setupHeld = c.held;
    r.setupDocumentOpen = c.documentOpen;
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
       {[&] { DOC_PRINT d = mine; d.objects[0].layers[2].hash = 9; return d; }(), dicomDocument()}, {},
       "changed layer: series.twk: set > my_layer.nii"},
      {"the patient records of the DICOM-made document stripped",
       {mine, [] { DOC_PRINT d = dicomDocument(); d.objects[0].layers[0].hash = 5; return d; }()}, {},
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
    moved.objects[1].layers[2].hash = 8;    // the user's layer
    EXPECT_TRUE(JudgeRun(succeeded({moved, dicomDocument()})).empty()) << all(JudgeRun(succeeded({moved, dicomDocument()})));
  }
  // The result alone, and a file the run wrote beside the user's, take nothing.
  EXPECT_TRUE(JudgeRun(succeeded({mine, dicomDocument()}, {{CHANGE::Kind::AddedFile, "target/case1.twk"}})).empty());
  // What is no bystander (the ROI the row works on, a case file the user handed it) is judged as before.
  EXPECT_TRUE(JudgeRun(succeeded({[&] { DOC_PRINT d = mine; d.objects[0].layers[1].hash = 7; return d; }(), dicomDocument()},
                                 {{CHANGE::Kind::RemovedFile, "source/case2.nii"}}))
                  .empty());
}

TEST(SweepJudge, AQuestionThatNamedTheUsersPartAgreesToTakingIt) {
  const DOC_PRINT mine = withResult(documentWithUsersParts());
  RUN_FACTS emptied = succeeded({mine, dicomDocument()}, {{CHANGE::Kind::RemovedFile, "target/my_notes.txt"},
                                                            {CHANGE::Kind::RemovedFile, "target/my_archive/IM1.dcm"}});
  const struct {
    const char* agreedTo;
    bool fault;
  } cases[] = {
      {"Some files in the folder /cases/sweep/target will be deleted. Proceed? | ", false},
      {"Delete my_notes.txt and IM1.dcm? | ", false},
      // A question that names neither the files nor a folder that holds them.
      {"Proceed with the conversion? | ", true},
      {"Some files in the folder /cases/sweep/output will be deleted. Proceed? | ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agreedTo);
    emptied.agreedTo = c.agreedTo;
    EXPECT_EQ(claims(JudgeRun(emptied), "without a question that named it"), c.fault) << all(JudgeRun(emptied));
  }
  // Named, but the run was cancelled at that question: nothing was agreed to.
  RUN_FACTS cancelled = emptied;
  cancelled.kind = RUN_KIND::Cancel;
  cancelled.cancelled = true;
  cancelled.agreedTo.clear();
  cancelled.question = "question \"Some files in the folder /cases/sweep/target will be deleted. Proceed?\"";
  EXPECT_TRUE(claims(JudgeRun(cancelled), "removed file: target/my_notes.txt"));
  // A document's own save question agrees to writing its file.
  RUN_FACTS saved = succeeded({mine, dicomDocument()}, {{CHANGE::Kind::ChangedFile, "files/series.twk"}});
  EXPECT_TRUE(claims(JudgeRun(saved), "changed file: files/series.twk"));
  saved.agreedTo = "Document was modified. Would you like to save it? | ";
  EXPECT_TRUE(JudgeRun(saved).empty()) << all(JudgeRun(saved));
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
}

// Losses on an end without a failure are judged whatever the row's result is: what changed in place
// where the row makes its result elsewhere, and a kind of change the row's other runs do not make.
TEST(SweepJudge, ALossInPlaceOrOfAnotherKindIsAFaultWhateverTheRowsResult) {
  DOC_PRINT emptied = document();
  emptied.objects[0].layers[1].hash = 0;  // the user's ROI emptied in place
  DOC_PRINT added = document();
  added.objects[0].layers.push_back(layer(22, "clipped"));
  {
    // A row that adds a layer elsewhere empties the ROI and ends without a word.
    ROW_JUDGE row;
    row.Add(run(RUN_KIND::Full, {document()}, {added}));
    row.Add(run(RUN_KIND::Value, {document()}, {added}));
    row.Add(run(RUN_KIND::Edge, {document()}, {emptied}));
    const std::vector<std::string> faults = row.Finish();
    ASSERT_EQ(faults.size(), 1u) << all(faults);
    EXPECT_TRUE(claims(faults, "changed layer: series.twk: set > ROI_1, then the run ended without a result"));
  }
  {
    // A row whose result is an in-place change: another layer removed in one of its runs.
    DOC_PRINT changedAndRemoved = emptied;
    changedAndRemoved.objects[0].layers.erase(changedAndRemoved.objects[0].layers.begin());
    ROW_JUDGE row;
    for (int i = 0; i < 3; ++i) row.Add(run(RUN_KIND::Full, {document()}, {emptied}));
    row.Add(run(RUN_KIND::Value, {document()}, {changedAndRemoved}));
    const std::vector<std::string> faults = row.Finish();
    ASSERT_EQ(faults.size(), 1u) << all(faults);
    EXPECT_TRUE(claims(faults, "removed layer: series.twk: set > series.nii"));
    EXPECT_TRUE(claims(faults, "in 1 of the row's 4 runs"));
  }
  {
    // The same change in every run is the row's result (a row that changes the ROI in place, one that
    // deletes a layer).
    DOC_PRINT removed = document();
    removed.objects[0].layers.pop_back();
    ROW_JUDGE inPlace, deletes;
    for (int i = 0; i < 3; ++i) {
      inPlace.Add(run(RUN_KIND::Full, {document()}, {emptied}));
      deletes.Add(run(RUN_KIND::Full, {document()}, {removed}));
    }
    EXPECT_TRUE(inPlace.Finish().empty());
    EXPECT_TRUE(deletes.Finish().empty());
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
