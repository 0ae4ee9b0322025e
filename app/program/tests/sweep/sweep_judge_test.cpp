// The sweeps' judge of the modified flag: prints of documents before and after a step, made by hand
// and from real documents, which it must fail (a change the file holds left unmarked, a mark without
// such a change, a mark cleared without a save, a reorder taken for no change) or pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "AppOptions.h"
#include "CommandSweep.h"
#include "CommandTable.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "HighObj.h"
#include "ShellQtTestKit.h"
#include "SweepFixtures.h"
#include "SweepJudge.h"
#include "VectRois.h"
#include "VectorRois.h"
#include "Vol.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using namespace twk::sweep;

namespace {

// Stand-ins for the ids of a document, two objects and two layers.
const auto* kDoc = reinterpret_cast<const CDrawDoc*>(0x1000);
const auto* kSet = reinterpret_cast<const CDrawObj*>(0x2000);
const auto* kPoly = reinterpret_cast<const CDrawObj*>(0x3000);
const auto* kLayerA = reinterpret_cast<const CDrawVol*>(0x4000);
const auto* kLayerB = reinterpret_cast<const CDrawVol*>(0x5000);

DOC_PRINT printed(bool modified) {
  DOC_PRINT d;
  d.id = kDoc;
  d.title = "doc.twk";
  d.modified = modified;
  d.digest = 100;
  d.path = "/cases/doc.twk";
  d.file = FILE_STAMP{true, 4096, 1};
  OBJECT_PRINT set;
  set.id = kSet;
  set.kind = 8;
  set.name = "doc.twk";
  set.hash = 10;
  set.layers = {LAYER_PRINT{kLayerA, "t1.nii", 11, 0}, LAYER_PRINT{kLayerB, "ROI_1", 12, 0}};
  OBJECT_PRINT poly;
  poly.id = kPoly;
  poly.kind = 5;
  poly.hash = 20;
  d.objects = {set, poly};
  return d;
}

std::vector<CHANGE::Kind> flagFaults(const std::vector<CHANGE>& changes) {
  std::vector<CHANGE::Kind> out;
  for (const CHANGE& c : changes)
    if (FlagFault(c.kind)) out.push_back(c.kind);
  return out;
}

bool has(const std::vector<CHANGE>& changes, CHANGE::Kind kind) {
  return std::any_of(changes.begin(), changes.end(), [kind](const CHANGE& c) { return c.kind == kind; });
}

TEST(SweepJudge, TheFlagAgainstWhatTheFileWouldHold) {
  using K = CHANGE::Kind;
  const struct {
    const char* what;
    bool modifiedBefore;
    std::function<void(DOC_PRINT&)> step;
    std::vector<K> faults;
  } cases[] = {
      {"nothing", false, [](DOC_PRINT&) {}, {}},
      {"a layer changed, not marked", false,
       [](DOC_PRINT& d) {
         d.digest = 101;
         d.objects[0].layers[1].hash = 13;
       },
       {K::ChangedUnmarked}},
      {"a layer changed and marked", false,
       [](DOC_PRINT& d) {
         d.digest = 101;
         d.objects[0].layers[1].hash = 13;
         d.modified = true;
       },
       {}},
      {"marked, nothing the file holds changed", false, [](DOC_PRINT& d) { d.modified = true; }, {K::MarkedModified}},
      {"marked after a step of the view and the undo history only", false,
       [](DOC_PRINT& d) {
         d.views = 7;
         d.undoCount = d.undoCurrent = 1;
         d.modified = true;
       },
       {K::MarkedModified}},
      {"changed and saved (the file's stamp moved)", false,
       [](DOC_PRINT& d) {
         d.digest = 101;
         d.file.modified = 2;
       },
       {}},
      {"changed and saved under another name", false,
       [](DOC_PRINT& d) {
         d.digest = 101;
         d.path = "/cases/other.twk";
       },
       {}},
      {"modified before, changed again", true, [](DOC_PRINT& d) { d.digest = 101; }, {}},
      {"modified before, nothing changed", true, [](DOC_PRINT&) {}, {}},
      {"modified before, mark cleared without a save", true, [](DOC_PRINT& d) { d.modified = false; },
       {K::ClearedModified}},
      {"modified before, changed and mark cleared without a save", true,
       [](DOC_PRINT& d) {
         d.digest = 101;
         d.modified = false;
       },
       {K::ChangedUnmarked, K::ClearedModified}},
      {"modified before, saved", true,
       [](DOC_PRINT& d) {
         d.modified = false;
         d.file.size = 5000;
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DOC_PRINT before = printed(c.modifiedBefore);
    DOC_PRINT after = before;
    c.step(after);
    EXPECT_EQ(flagFaults(CompareDocuments({before}, {after})), c.faults);
  }
}

TEST(SweepJudge, OnlyRowsWhoseRuleMarksMayMarkWithoutAStoredChange) {
  const auto idOf = [](const char* group, const char* path) {
    for (const TW_COMMAND_ROW* row : TW_CommandRows())
      if (std::string(row->group) == group && std::string(row->path) == path) return row->id;
    return 0;
  };
  const std::string marked = ChangeName(CHANGE::Kind::MarkedModified);
  const struct {
    const char* group;
    const char* path;
    bool fault;
  } cases[] = {
      {"Volume", "Advance to > Timepoint of Maximum Info over ROI", false},
      {"Volume", "Advance to > Timepoint of Vector ROI peak", false},
      {"Segment", "EdgeWave-Live with Single Seed and Constraint ROI", false},
      {"Workflows", "PALVEN3D > T1: Segment whole kidney with BLANKET", false},
      {"Workflows", "PALVEN3D > T1: Segment whole kidney with CONSTRAINTS", true},
      {"ROI", "Morphology > Morph Convex", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const int id = idOf(c.group, c.path);
    ASSERT_NE(id, 0);
    EXPECT_EQ(FlagFault(marked, id), c.fault);
    // The other two faults of the flag hold for every row.
    EXPECT_TRUE(FlagFault(ChangeName(CHANGE::Kind::ChangedUnmarked), id));
    EXPECT_TRUE(FlagFault(ChangeName(CHANGE::Kind::ClearedModified), id));
  }
  EXPECT_TRUE(FlagFault(marked));
}

TEST(SweepJudge, AReorderIsAChangeNotASameObject) {
  // Objects and layers keep their records and addresses, in another order: the file changes.
  const DOC_PRINT before = printed(false);
  DOC_PRINT objects = before;
  std::swap(objects.objects[0], objects.objects[1]);
  objects.digest = 102;
  std::vector<CHANGE> changes = CompareDocuments({before}, {objects});
  EXPECT_TRUE(has(changes, CHANGE::Kind::ReorderedObjects));
  EXPECT_TRUE(has(changes, CHANGE::Kind::ChangedUnmarked));
  EXPECT_FALSE(has(changes, CHANGE::Kind::ReorderedLayers));

  DOC_PRINT layers = before;
  std::swap(layers.objects[0].layers[0], layers.objects[0].layers[1]);
  layers.digest = 103;
  layers.modified = true;
  changes = CompareDocuments({before}, {layers});
  EXPECT_TRUE(has(changes, CHANGE::Kind::ReorderedLayers));
  EXPECT_FALSE(has(changes, CHANGE::Kind::ReorderedObjects));
  EXPECT_TRUE(flagFaults(changes).empty());
  for (const CHANGE& c : changes) {
    if (c.kind == CHANGE::Kind::ReorderedLayers) {
      EXPECT_TRUE(c.Destructive());
    }
  }
}

// The same on documents: prints of a real document before and after a step made in code.
class SweepJudgeDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    twk::shelltest::app();
    saved_ = TW_Options();
    TW_EditOptions().tempFolder = CString::fromUtf8(folder_.string());
  }
  void TearDown() override { TW_EditOptions() = saved_; }

  // A set of a volume, a marked and an unmarked ROI, and a vector ROI; unmodified.
  static std::unique_ptr<CDrawDoc> document() {
    auto doc = std::make_unique<CDrawDoc>();
    doc->SetTitle(L"series.twk");
    twk::shelltest::addSet(doc.get(), {volume3D(L"t1.nii"), ballRoi(), boxRoi(false)});
    const double box[6] = {2, 2, 1, 7, 7, 4};
    TW_CreateVectRoiFromLabel(doc->GetActiveSet(), box, 0, 0, "lesion");
    doc->SetModifiedFlag(false);
    return doc;
  }

  static std::vector<CHANGE> step(CDrawDoc* doc, const std::function<void(CDrawDoc*)>& change) {
    const std::vector<DOC_PRINT> before = PrintDocuments({doc});
    change(doc);
    return CompareDocuments(before, PrintDocuments({doc}));
  }

  const std::filesystem::path folder_ = twk::shelltest::scratch("sweep_judge");
  USEROPT saved_;
};

TEST_F(SweepJudgeDocuments, EveryStoredChangeUnmarkedIsFailed) {
  const struct {
    const char* what;
    std::function<void(CDrawDoc*)> change;
    CHANGE::Kind told;  // what the comparison says besides the flag
    bool voxelsKept = false;  // a changed layer's voxels are as they were
  } cases[] = {
      {"a voxel", [](CDrawDoc* d) { twk::setVoxelValue(d->GetActiveSet()->GetLayerVol(1)->frame, 0, 0, 0, 0, 1); },
       CHANGE::Kind::ChangedLayer, false},
      {"a layer's mark", [](CDrawDoc* d) { d->GetActiveSet()->GetLayer(2)->SetMarked(true); }, CHANGE::Kind::ChangedLayer, true},
      {"a window", [](CDrawDoc* d) { d->GetActiveSet()->GetLayer(0)->filter.width = 0; }, CHANGE::Kind::ChangedLayer, true},
      {"the interlace", [](CDrawDoc* d) { d->GetActiveSet()->interlaceMode = 2; }, CHANGE::Kind::ChangedObject},
      {"the layers' order (a move that left the document unmarked)",
       [](CDrawDoc* d) {
         d->GetActiveSet()->MoveLayer(d->GetActiveSet()->GetLayer(2), d->GetActiveSet()->GetLayer(0));
         d->SetModifiedFlag(false);
       },
       CHANGE::Kind::ReorderedLayers},
      {"the objects' order", [](CDrawDoc* d) { std::swap(d->objects[0], d->objects[1]); }, CHANGE::Kind::ReorderedObjects},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CDrawDoc> doc = document();
    const std::vector<CHANGE> changes = step(doc.get(), c.change);
    EXPECT_TRUE(has(changes, c.told));
    // A changed layer tells whether its voxels stayed (a mark or a window is its record alone).
    for (const CHANGE& change : changes)
      if (change.kind == CHANGE::Kind::ChangedLayer) {
        EXPECT_EQ(change.voxelsKept, c.voxelsKept);
      }
    EXPECT_EQ(flagFaults(changes), std::vector<CHANGE::Kind>{CHANGE::Kind::ChangedUnmarked});
    // Marked by the step, the same change passes.
    doc = document();
    const std::vector<CHANGE> marked = step(doc.get(), [&c](CDrawDoc* d) {
      c.change(d);
      d->SetModifiedFlag(true);
    });
    EXPECT_TRUE(flagFaults(marked).empty());
  }
}

TEST_F(SweepJudgeDocuments, AMarkWithoutAStoredChangeIsFailed) {
  // The display of unmarked layers is not stored; a selection is not either.
  std::unique_ptr<CDrawDoc> doc = document();
  const std::vector<CHANGE> changes = step(doc.get(), [](CDrawDoc* d) {
    d->GetActiveSet()->displayUnmarked = 1;
    d->SetSelection({d->objects[0]});
    d->SetModifiedFlag(true);
  });
  EXPECT_EQ(flagFaults(changes), std::vector<CHANGE::Kind>{CHANGE::Kind::MarkedModified});
}

TEST_F(SweepJudgeDocuments, ASaveClearsTheMark) {
  std::unique_ptr<CDrawDoc> doc = document();
  const CString path = CString::fromUtf8((folder_ / "series.twk").string());
  doc->SetPathName(path);
  doc->SetModifiedFlag(true);
  EXPECT_EQ(flagFaults(step(doc.get(), [](CDrawDoc* d) { d->SetModifiedFlag(false); })),
            std::vector<CHANGE::Kind>{CHANGE::Kind::ClearedModified});
  doc->SetModifiedFlag(true);
  const std::vector<CHANGE> saved = step(doc.get(), [&](CDrawDoc* d) { EXPECT_TRUE(d->Save(path, nullptr, false, false, false)); });
  EXPECT_FALSE(doc->IsModified());
  EXPECT_TRUE(flagFaults(saved).empty());
}

// The user's parts in a real document, found in its print as the comparison names them: the
// program's own removal of every vector ROI (as a row that means to remove only its own boxes did)
// and of the user's layer fails a run that made its result, the removal of the row's own box does not.
TEST_F(SweepJudgeDocuments, TheUsersPartsAreFoundAndTheirLossOnTheWayToAResultFailed) {
  const auto users = [] {
    std::unique_ptr<CDrawDoc> doc = document();
    CDrawVol* mine = volume3D(CString::fromUtf8(kUsersLayer).GetString());
    mine->SetMarked(false);
    doc->GetActiveSet()->AppendLayer(mine);
    const double corner[6] = {14, 0, 7, 15, 1, 8};
    TW_CreateVectRoiFromLabel(doc->GetActiveSet(), corner, 0, 0, kUsersVectorRoi);
    doc->SetModifiedFlag(false);
    return doc;
  };
  std::unique_ptr<CDrawDoc> doc = users();
  const std::vector<BYSTANDER> parts = UsersPartsOf(PrintDocuments({doc.get()}), {});
  ASSERT_EQ(parts.size(), 2u);
  const struct {
    const char* what;
    std::function<void(CDrawDoc*)> step;
    const char* fault;  // nullptr: none
  } cases[] = {
      {"every vector ROI deleted", [](CDrawDoc* d) { twk::files::DeleteVectROIs(*d->GetActiveSet(), 0, false); },
       "[vector ROI my_landmark]: the user's, without a question that named it"},
      {"the user's layer removed",
       [](CDrawDoc* d) {
         CDrawSet* set = d->GetActiveSet();
         for (int i = 0; i < set->NumLayers(); ++i)
           if (set->GetLayerVol(i)->name == CString::fromUtf8(kUsersLayer)) set->RemoveLayer(i, true);
       },
       "my_layer.nii: the user's, without a question that named it"},
      {"the row's own box deleted",
       [](CDrawDoc* d) {
         for (CDrawSet* box : TW_CollectVectRoiObjects(d->GetActiveSet()))
           if (box->vroi && std::string(box->vroi->label) == "lesion") {
             d->RemoveObject(box);
             delete box;
           }
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    doc = users();
    RUN_FACTS run;
    run.bystanders = UsersPartsOf(PrintDocuments({doc.get()}), {});
    // The result first (a layer made after a deletion may take the deleted one's address).
    run.changes = step(doc.get(), [&c](CDrawDoc* d) {
      d->GetActiveSet()->AppendLayer(ballRoi(L"result"));
      c.step(d);
      d->SetModifiedFlag(true);
    });
    ASSERT_TRUE(MadeResult(run));
    std::string faults;
    for (const std::string& f : JudgeRun(run)) faults += f + "\n";
    if (c.fault) EXPECT_NE(faults.find(c.fault), std::string::npos) << faults;
    else EXPECT_TRUE(faults.empty()) << faults;
  }
}

}  // namespace

// The sweep's worker runs in its working folder and writes there by bare names; between runs the
// folder gets its first content back in place, so that it stays the process's working folder and
// the next run's writes are seen there too.
// A vector ROI names its owner set by its place among the document's objects: the row's own box
// deleted before the user's set moves that place, and the user's landmark on that set is no change.
TEST_F(SweepJudgeDocuments, AVectorRoiOnASetAfterADeletedObjectIsNoChange) {
  std::unique_ptr<CDrawDoc> doc = document();
  ASSERT_NE(addUsersSet(doc.get(), true), nullptr);
  const std::vector<CHANGE> changes = step(doc.get(), [](CDrawDoc* d) {
    for (CDrawSet* box : TW_CollectVectRoiObjects(d->GetActiveSet()))
      if (box->vroi && std::string(box->vroi->label) == "lesion") {
        d->RemoveObject(box);
        delete box;
      }
  });
  std::string told;
  for (const CHANGE& c : changes) told += std::string(ChangeName(c.kind)) + ": " + c.where + "\n";
  EXPECT_TRUE(has(changes, CHANGE::Kind::RemovedObject)) << told;
  EXPECT_FALSE(has(changes, CHANGE::Kind::ChangedObject)) << told;
}

// A file the run renamed or moved within the folder is told with the file that holds its content
// now; a file whose content went nowhere, or changed on the way, is told without one.
TEST(SweepFolders, ARemovedFileTellsWhereItsContentWent) {
  namespace fs = std::filesystem;
  const fs::path folder = twk::shelltest::scratch("sweep_moved") / "cases";
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const char* name : {"graspA.nii", "graspB_mask.nii", "notes.txt"}) std::ofstream(folder / name) << "content of " << name;
  const FOLDER_PRINT before = PrintFolder(folder);
  fs::rename(folder / "graspA.nii", folder / "image_0.nii");
  fs::create_directories(folder / "original_masks");
  fs::rename(folder / "graspB_mask.nii", folder / "original_masks" / "graspB_mask.nii");
  fs::remove(folder / "notes.txt");
  std::ofstream(folder / "notes_2.txt") << "other content";
  std::map<std::string, std::string> movedTo;
  for (const CHANGE& c : CompareFolders("sets", before, PrintFolder(folder)))
    if (c.kind == CHANGE::Kind::RemovedFile) movedTo[c.where] = c.movedTo;
  EXPECT_EQ(movedTo, (std::map<std::string, std::string>{{"sets/graspA.nii", "sets/image_0.nii"},
                                                          {"sets/graspB_mask.nii", "sets/original_masks/graspB_mask.nii"},
                                                          {"sets/notes.txt", ""}}));
}

TEST(SweepFolders, ARestoredWorkingFolderStaysWhereBareNamesAreWritten) {
  namespace fs = std::filesystem;
  const fs::path root = twk::shelltest::scratch("sweep_restore");
  const fs::path cwd = root / "cwd", pristine = root / "pristine";
  fs::remove_all(cwd);
  fs::remove_all(pristine);
  fs::create_directories(pristine / "kept");
  std::ofstream(pristine / "kept" / "log.txt") << "an earlier run\n";
  fs::create_directories(cwd);
  RestoreFolder(cwd, pristine);
  const fs::path was = fs::current_path();
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    std::ofstream("written.txt") << run;
    EXPECT_EQ(PrintFolder(cwd).count("written.txt"), 1u);
    RestoreFolder(cwd, pristine);
    EXPECT_TRUE(PrintFolder(cwd) == PrintFolder(pristine));
  }
  ASSERT_EQ(::chdir(was.c_str()), 0);
}

// The sweep's answers: a prompt that comes back at once with the same fields was refused, and the
// user gives up (Cancel); two prompts under one title that ask different things are both answered,
// as the multi-protocol workflows ask "Protocols" and then "Target protocol" under "Specify String".
TEST(SweepAnswers, OnlyTheSamePromptAskedAgainIsGivenUp) {
  const auto ask = [](SweepUi& ui, const wchar_t* label) {
    std::vector<twk::PromptField> fields{twk::PromptField::string(label, L"MPRAGE")};
    return ui.askValues(L"Specify String", fields);
  };
  {
    SweepUi ui(PLAN{}, PLACES{});
    EXPECT_TRUE(ask(ui, L"Protocols"));
    EXPECT_TRUE(ask(ui, L"Target protocol"));
    EXPECT_FALSE(ui.refusedStoredValues);
  }
  {
    SweepUi ui(PLAN{}, PLACES{});
    EXPECT_TRUE(ask(ui, L"Protocols"));
    EXPECT_FALSE(ask(ui, L"Protocols"));
    EXPECT_TRUE(ui.refusedStoredValues);
  }
}

// A report shown is read as the text it holds, whether the program wrote it in UTF-8 or in UTF-16
// with its byte-order mark (the reports over all documents): a value of no number in it is seen.
TEST(SweepAnswers, AReportShownIsReadAsItsText) {
  const std::filesystem::path folder = twk::testing::testFolder("sweep_shown");
  const std::u16string wide = u"\uFEFFseries.twk\nROI\tt1.nii\nROI_1\tnan\n";
  std::ofstream(folder / "utf16.txt", std::ios::binary).write(reinterpret_cast<const char*>(wide.data()), std::streamsize(2 * wide.size()));
  std::ofstream(folder / "utf8.txt", std::ios::binary) << "series.twk\nROI\tt1.nii\nROI_1\tnan\n";
  SweepUi ui(PLAN{}, PLACES{});
  for (const char* name : {"utf16.txt", "utf8.txt"}) ui.showTextFile(CString::fromUtf8((folder / name).string()));
  for (const std::string& text : ui.shownTexts) {
    EXPECT_EQ(text, "series.twk\nROI\tt1.nii\nROI_1\tnan\n");
    EXPECT_TRUE(SaysNoNumber(text));
  }
}

// NaN and infinite voxels a run's layers may carry (NonFiniteAllowance): on the state whose real
// layers hold patches of them, a layer that carries them through (a copy, a mean over time, a
// filter that spreads each to its neighbours, on the same grid or a finer one) passes; a layer
// that holds more than they could spread to, or holds nothing else, fails; where the documents hold
// none, a single one fails.
TEST_F(SweepJudgeDocuments, NaNAndInfiniteVoxelsOnlyWhereTheDocumentsOwnCouldSpread) {
  struct InEdge {
    explicit InEdge(EDGE edge) { SetFixtureEdge(edge); }
    ~InEdge() { SetFixtureEdge(EDGE::None); }
  };
  const auto documentIn = [](EDGE edge) {
    InEdge in(edge);
    auto doc = std::make_unique<CDrawDoc>();
    doc->SetTitle(L"series.twk");
    twk::shelltest::addSet(doc.get(), {series4D(), volume3D(L"t1.nii"), ballRoi()});
    doc->SetModifiedFlag(false);
    return doc;
  };
  // The state's real layers: three patches of eight voxels, the -Inf one in the series' second time
  // point alone; the NaN patch in the ball the ROI holds.
  {
    std::unique_ptr<CDrawDoc> doc = documentIn(EDGE::Undefined);
    const std::vector<LAYER_PRINT> layers = PrintDocuments({doc.get()})[0].objects[0].layers;
    EXPECT_EQ(layers[0].nonFinite, 8 * 5 + 8 * 5 + 8);
    EXPECT_EQ(layers[0].nonFinitePlaces, 24);
    EXPECT_EQ(layers[0].nonFiniteMost, 24);
    EXPECT_EQ(layers[1].nonFinite, 24);
    EXPECT_EQ(layers[2].nonFinite, 0);
    double value = 0;
    EXPECT_TRUE(undefinedPatchAt(kGrid, 8, 8, 4, 0, &value) && std::isnan(value) && inBall(8, 8, 4) && inBall(9, 9, 5));
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A new real layer of the grid's voxels.
  const auto add = [](DIM3D dims, const std::function<double(int, int, int, int)>& value) {
    return [dims, value](CDrawDoc* d) {
      d->GetActiveSet()->AppendLayer(fixtureLayer(fixtureVolume(FRM_REAL, dims, MODALITY_MR, L"made.nii", value)));
    };
  };
  const auto undefinedNear = [](const FRAME* f, int x, int y, int z, int reach) {
    for (int t = 0; t < f->dim.t; ++t)
      for (int k = std::max(0, z - reach); k <= std::min(f->dim.d - 1, z + reach); ++k)
        for (int j = std::max(0, y - reach); j <= std::min(f->dim.h - 1, y + reach); ++j)
          for (int i = std::max(0, x - reach); i <= std::min(f->dim.w - 1, x + reach); ++i)
            if (!std::isfinite(twk::voxelValue(f, i, j, k, t))) return true;
    return false;
  };
  // NaN written into the 3D volume where `at` holds, judged on its voxels before the step.
  const auto inPlace = [nan](FRAME* v, const std::function<bool(int, int, int)>& at) {
    return [nan, v, at](CDrawDoc*) {
      std::vector<bool> made;
      for (int z = 0; z < 8; ++z)
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 16; ++x) made.push_back(at(x, y, z));
      for (size_t i = 0; i < made.size(); ++i)
        if (made[i]) twk::setVoxelValue(v, int(i % 16), int(i / 16 % 16), int(i / 256), 0, nan);
    };
  };
  const struct {
    const char* what;
    EDGE edge;
    std::function<std::function<void(CDrawDoc*)>(const FRAME* series, FRAME* volume)> step;
    bool fault;
  } cases[] = {
      {"the series copied", EDGE::Undefined,
       [&](const FRAME* s, FRAME*) { return add(DIM3D{16, 16, 8, 5}, [s](int x, int y, int z, int t) { return twk::voxelValue(s, x, y, z, t); }); },
       false},
      {"the series' mean over time", EDGE::Undefined,
       [&](const FRAME* s, FRAME*) {
         return add(kGrid, [s](int x, int y, int z, int) {
           double sum = 0;
           for (int t = 0; t < 5; ++t) sum += twk::voxelValue(s, x, y, z, t);
           return sum / 5;
         });
       },
       false},
      {"each undefined voxel spread to its neighbours", EDGE::Undefined,
       [&](const FRAME*, FRAME* v) { return add(kGrid, [&, v](int x, int y, int z, int) { return undefinedNear(v, x, y, z, 1) ? nan : 1.0; }); },
       false},
      {"spread to its neighbours on a grid twice as fine", EDGE::Undefined,
       [&](const FRAME*, FRAME* v) {
         return add(DIM3D{32, 32, 16, 1}, [&, v](int x, int y, int z, int) { return undefinedNear(v, x / 2, y / 2, z / 2, 1) ? nan : 1.0; });
       },
       false},
      {"spread to its neighbours in place", EDGE::Undefined,
       [&](const FRAME*, FRAME* v) { return inPlace(v, [&, v](int x, int y, int z) { return undefinedNear(v, x, y, z, 1); }); }, false},
      {"spread three voxels each way", EDGE::Undefined,
       [&](const FRAME*, FRAME* v) { return add(kGrid, [&, v](int x, int y, int z, int) { return undefinedNear(v, x, y, z, 3) ? nan : 1.0; }); },
       true},
      {"half the volume made NaN in place", EDGE::Undefined,
       [&](const FRAME*, FRAME* v) { return inPlace(v, [](int, int, int z) { return z < 4; }); }, true},
      {"a small layer of NaN only", EDGE::Undefined, [&](const FRAME*, FRAME*) { return add(DIM3D{4, 4, 2, 1}, [nan](int, int, int, int) { return nan; }); },
       true},
      {"one NaN in a new layer where the documents hold none", EDGE::Real,
       [&](const FRAME*, FRAME*) { return add(kGrid, [nan](int x, int, int, int) { return x == 3 ? nan : 1.0; }); }, true},
      {"one +Inf written into a layer where the documents hold none", EDGE::Real,
       [&](const FRAME*, FRAME* v) { return [v](CDrawDoc*) { twk::setVoxelValue(v, 1, 1, 1, 0, HUGE_VAL); }; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CDrawDoc> doc = documentIn(c.edge);
    CDrawSet* set = doc->GetActiveSet();
    const std::vector<CHANGE> changes = step(doc.get(), c.step(set->GetLayerVol(0)->frame, set->GetLayerVol(1)->frame));
    std::string told;
    for (const CHANGE& change : changes) told += std::string(ChangeName(change.kind)) + ": " + change.where + "\n";
    EXPECT_EQ(has(changes, CHANGE::Kind::NonFiniteLayer), c.fault) << told;
  }
}

// The same bytes hash alike however they are handed over; any one byte changed changes the hash.
TEST(SweepPrints, TheWordHashTakesItsBytesInAnySplitAndSeesEachByte) {
  std::vector<uint8_t> bytes(203);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + 11);
  const auto hashOf = [](const std::vector<uint8_t>& b, std::vector<size_t> cuts) {
    WORD_HASH h;
    size_t from = 0;
    cuts.push_back(b.size());
    for (size_t cut : cuts) {
      h.add(b.data() + from, cut - from);
      from = cut;
    }
    return h.get();
  };
  const uint64_t whole = hashOf(bytes, {});
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    EXPECT_EQ(hashOf(bytes, {cut}), whole) << "cut at " << cut;
    EXPECT_EQ(hashOf(bytes, {cut / 3, cut}), whole) << "cut at " << cut / 3 << " and " << cut;
  }
  // Each length's own hash, and each byte of it (a stripe's, the tail's) seen.
  std::set<uint64_t> lengths;
  for (size_t n = 0; n <= 70; ++n) {
    std::vector<uint8_t> b(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
    const uint64_t h = hashOf(b, {});
    lengths.insert(h);
    for (size_t i = 0; i < n; ++i) {
      std::vector<uint8_t> changed = b;
      changed[i] ^= 0x01;
      EXPECT_NE(hashOf(changed, {}), h) << "byte " << i << " of " << n;
    }
  }
  EXPECT_EQ(lengths.size(), 71u);
  WORD_HASH zeros;
  const std::vector<uint8_t> none(45, 0);
  zeros.add(none.data(), none.size());
  EXPECT_TRUE(zeros.zero());
  zeros.add(bytes.data() + 1, 1);
  EXPECT_FALSE(zeros.zero());
}

// A layer's voxel print, for each voxel kind: one voxel changed anywhere changes the hash, the padding
// of the lines does not; the counts of NaN and infinite voxels and an ROI's volume as counted voxel
// by voxel.
TEST(SweepPrints, AVoxelChangedAnywhereChangesTheVoxelPrintAndThePaddingDoesNot) {
  const struct {
    FRMTYPE type;
    int bpv;
  } kinds[] = {{FRM_ROI, 1}, {FRM_INT, 8}, {FRM_INT, 16}, {FRM_INT, 32}, {FRM_REAL, 64}};
  const DIM3D dims{13, 3, 2, 2};
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.bpv);
    CVol vol;
    vol.spc = SPC{1.0, 1.0, 2.0};
    vol.frame = PR_FrameCreate(kind.type, kind.bpv, dims, true);
    ASSERT_TRUE(vol.frame);
    FRAME* f = vol.frame;
    const auto print = [&vol] {
      LAYER_PRINT l;
      PrintVoxels(&vol, &l);
      return l;
    };
    EXPECT_TRUE(print().zero);
    const auto value = [&kind](int x, int y, int z, int t) { return kind.bpv == 1 ? double((x + y + z + t) % 3 == 0) : double((x * 7 + y * 5 + z * 3 + t) % 11); };
    for (int t = 0; t < dims.t; ++t)
      for (int z = 0; z < dims.d; ++z)
        for (int y = 0; y < dims.h; ++y)
          for (int x = 0; x < dims.w; ++x) twk::setVoxelValue(f, x, y, z, t, value(x, y, z, t));
    const LAYER_PRINT before = print();
    EXPECT_FALSE(before.zero);
    // Every byte and bit beyond a line's voxels set: the same print.
    const int64_t usedBits = int64_t(dims.w) * kind.bpv;
    for (int64_t r = 0; r < int64_t(dims.h) * dims.d * dims.t; ++r) {
      uint8_t* line = f->data + r * f->lineBytes;
      for (int64_t bit = usedBits; bit < f->lineBytes * 8; ++bit) twk::setBit(line, bit, true);
    }
    EXPECT_EQ(print().voxels, before.voxels);
    for (int t = 0; t < dims.t; ++t)
      for (int z = 0; z < dims.d; ++z)
        for (int y = 0; y < dims.h; ++y)
          for (int x = 0; x < dims.w; ++x) {
            const double was = twk::voxelValue(f, x, y, z, t);
            twk::setVoxelValue(f, x, y, z, t, kind.bpv == 1 ? 1 - was : was + 1);
            EXPECT_NE(print().voxels, before.voxels) << x << " " << y << " " << z << " " << t;
            twk::setVoxelValue(f, x, y, z, t, was);
          }
    EXPECT_EQ(print().voxels, before.voxels);
    // One voxel alone, the last of the last line, is no empty volume.
    std::fill(f->data, f->data + f->lineBytes * dims.h * dims.d * dims.t, uint8_t(0));
    EXPECT_TRUE(print().zero);
    twk::setVoxelValue(f, dims.w - 1, dims.h - 1, dims.d - 1, dims.t - 1, 1);
    EXPECT_FALSE(print().zero);
    // The counts, against a count of each voxel.
    if (kind.type == FRM_REAL) {
      const struct {
        int x, y, z, t;
        double v;
      } undefined[] = {{0, 0, 0, 0, nan}, {12, 2, 1, 0, inf}, {12, 2, 1, 1, -inf}, {5, 1, 0, 1, nan}, {6, 1, 0, 1, -nan}};
      for (const auto& u : undefined) twk::setVoxelValue(f, u.x, u.y, u.z, u.t, u.v);
      const LAYER_PRINT l = print();
      EXPECT_EQ(l.nonFinite, 5);
      EXPECT_EQ(l.nonFiniteMost, 3);
      EXPECT_EQ(l.nonFinitePlaces, 4);
      EXPECT_EQ(l.gridVoxels, 13 * 3 * 2);
      EXPECT_EQ(l.allVoxels, 13 * 3 * 2 * 2);
    } else {
      EXPECT_EQ(print().nonFinite, 0);
    }
    if (kind.type == FRM_ROI) {
      for (int x = 0; x < dims.w; ++x) twk::setVoxelValue(f, x, 1, 1, 0, 1);
      twk::setVoxelValue(f, 3, 0, 0, 1, 1);  // the second time point: not counted
      EXPECT_DOUBLE_EQ(print().roiMm3, 13 * 2.0);
    }
  }
}

// One value in every voxel of every time point, for each voxel kind (a value whose bytes differ, so
// that a compare of whole voxels is needed): uniform whatever the lines' padding holds; any one voxel
// changed, in any time point, and it is not. A volume of zeros is uniform and zero.
TEST(SweepPrints, OneValueInEveryVoxelIsUniformAndAnyOtherVoxelIsNot) {
  const struct {
    FRMTYPE type;
    int bpv;
    double value;
  } kinds[] = {{FRM_ROI, 1, 1}, {FRM_INT, 8, 7}, {FRM_INT, 16, 258}, {FRM_INT, 32, 65793}, {FRM_REAL, 64, -2.75}};
  const DIM3D dims{13, 3, 2, 2};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.bpv);
    CVol vol;
    vol.spc = SPC{1.0, 1.0, 2.0};
    vol.frame = PR_FrameCreate(kind.type, kind.bpv, dims, true);
    ASSERT_TRUE(vol.frame);
    FRAME* f = vol.frame;
    const auto print = [&vol] {
      LAYER_PRINT l;
      PrintVoxels(&vol, &l);
      return l;
    };
    EXPECT_TRUE(print().uniform);
    EXPECT_TRUE(print().zero);
    for (int t = 0; t < dims.t; ++t)
      for (int z = 0; z < dims.d; ++z)
        for (int y = 0; y < dims.h; ++y)
          for (int x = 0; x < dims.w; ++x) twk::setVoxelValue(f, x, y, z, t, kind.value);
    // The padding beyond a line's voxels set otherwise.
    const int64_t usedBits = int64_t(dims.w) * kind.bpv;
    for (int64_t r = 0; r < int64_t(dims.h) * dims.d * dims.t; ++r)
      for (int64_t bit = usedBits; bit < f->lineBytes * 8; ++bit) twk::setBit(f->data + r * f->lineBytes, bit, r % 2 == 0);
    EXPECT_TRUE(print().uniform);
    EXPECT_FALSE(print().zero);
    for (int t = 0; t < dims.t; ++t)
      for (int z = 0; z < dims.d; ++z)
        for (int y = 0; y < dims.h; ++y)
          for (int x = 0; x < dims.w; ++x) {
            twk::setVoxelValue(f, x, y, z, t, kind.bpv == 1 ? 0 : kind.value + 1);
            EXPECT_FALSE(print().uniform) << x << " " << y << " " << z << " " << t;
            twk::setVoxelValue(f, x, y, z, t, kind.value);
          }
    EXPECT_TRUE(print().uniform);
  }
  // A grid of one voxel (a map of a single curve) holds one value by its size: no constant layer.
  CVol one;
  one.spc = SPC{1.0, 1.0, 1.0};
  one.frame = PR_FrameCreate(FRM_REAL, 64, DIM3D{1, 1, 1, 3}, true);
  ASSERT_TRUE(one.frame);
  for (int t = 0; t < 3; ++t) twk::setVoxelValue(one.frame, 0, 0, 0, t, 2.5);
  LAYER_PRINT map;
  PrintVoxels(&one, &map);
  EXPECT_FALSE(map.uniform);
}
