// The document folder batches: image and label-map pairs read back by nibabel, unified time points
// and single slices, the turn to one orientation against nibabel's reorientation, the split into
// NIfTI folders with unsafe layer names, and source and target folders that must stay apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BatchFolders.h"
#include "BatchTestKit.h"
#include "DocumentFile.h"
#include "DocumentFolderBatches.h"
#include "DynExp.h"
#include "EscAfter.h"
#include "ImageOpen.h"
#include "KineticSetup.h"
#include "ScriptedUi.h"

namespace {

using twk::optest::Documents;
using twk::optest::makeVolume;
using twk::testkit::makeLayer;
using namespace twk::batchtest;
namespace fs = std::filesystem;

std::string lastMessage(const twk::ScriptedUi& ui) { return ui.messages.empty() ? std::string() : ui.lastMessage().toUtf8(); }
std::string shownText(const twk::ScriptedUi& ui) {
  return ui.shownFileTexts.empty() ? std::string() : ui.shownFileTexts.back().toUtf8();
}

double series(int x, int y, int z, int t) { return 100 + x + 10 * y + 100 * z + 1000 * t; }

CVol* image(int w, int h, int d, int t, const wchar_t* name = L"/data/dce.nii") {
  return makeVolume(FRM_INT, 16, DIM3D{w, h, d, t}, [](int x, int y, int z, int k) { return series(x, y, z, k); }, name);
}

CVol* box(int w, int h, int d, int x0, int x1, const wchar_t* name) {
  return makeVolume(FRM_ROI, 0, DIM3D{w, h, d, 1}, [=](int x, int y, int, int) { return x >= x0 && x < x1 && y >= 1 && y < h - 1; },
                    name);
}

// Saves a document of the layers under folder/name.twk.
fs::path saveDocument(Documents& docs, const fs::path& folder, const std::string& name, const std::vector<CDrawVol*>& layers) {
  const fs::path path = folder / (name + ".twk");
  CDrawDoc* doc = docs.open(layers, wide(path));
  EXPECT_TRUE(doc->Save(wide(path), Documents::viewOf(doc), false, true, false));
  docs.close(doc);
  return path;
}

std::vector<double> nibabel(const std::string& body) { return python("import nibabel as nib\n" + body, {}); }

constexpr int kW = 8, kH = 6, kD = 4;

// Three documents: one valid (FGT stored before the whole breast), one without FGT, one of two
// layers: one pair, whose image nibabel reads with all its time points and whose map holds 0, 1, 2.
TEST(TwkFolderToNiftiPairs, WritesOnePairOfThreeAndListsTheOthers) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("pairs_source"), target = freshFolder("pairs_target");
  saveDocument(docs, source, "a_valid",
               {makeLayer(image(kW, kH, kD, 3)), makeLayer(box(kW, kH, kD, 2, 4, L"FGT")),
                makeLayer(box(kW, kH, kD, 1, 7, L"Whole Breast"))});
  const fs::path noFgt = saveDocument(docs, source, "b_nofgt",
                                      {makeLayer(image(kW, kH, kD, 3)), makeLayer(box(kW, kH, kD, 1, 7, L"whole breast")),
                                       makeLayer(box(kW, kH, kD, 2, 4, L"tumour"))});
  const fs::path two = saveDocument(docs, source, "c_two",
                                    {makeLayer(image(kW, kH, kD, 3)), makeLayer(box(kW, kH, kD, 1, 7, L"whole breast"))});
  { FILE* f = std::fopen((target / "old.nii").string().c_str(), "w"); std::fputs("old", f); std::fclose(f); }

  // The old file goes after Yes to the question that names it.
  ui.answerValuesText({wide(source), wide(target)}).answerMessage(IDYES);
  CString report;
  ASSERT_TRUE(twk::batch::TW_Workflow_NUVIKH100_ConvertTwkFolderToInputAndTargetNIFTI(&report)) << lastMessage(ui);
  const std::string expected = "TWK folder to NIFTI pairs\nProcessed OK 1 files out of 3\n" + noFgt.string() +
                               " : can not find FGT layer\n" + two.string() + " : incorrect number of layers\n";
  EXPECT_EQ(report.toUtf8(), expected);
  EXPECT_EQ(shownText(ui), expected);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(listing(target), (std::vector<std::string>{"a_valid_img.nii", "a_valid_map.nii"}));
  EXPECT_EQ(Documents::openCount(), 0);

  const std::vector<double> read = nibabel(
      "i = nib.load('" + (target / "a_valid_img.nii").string() + "').get_fdata()\n"
      "m = nib.load('" + (target / "a_valid_map.nii").string() + "').get_fdata()\n"
      "x, y, z, t = np.meshgrid(np.arange(8), np.arange(6), np.arange(4), np.arange(3), indexing='ij')\n"
      "ref = 100 + x + 10 * y + 100 * z + 1000 * t\n"
      "mx, my = np.meshgrid(np.arange(8), np.arange(6), indexing='ij')\n"
      "inner = (my >= 1) & (my < 5)\n"
      "mref = np.where(inner & (mx >= 2) & (mx < 4), 2, np.where(inner & (mx >= 1) & (mx < 7), 1, 0))\n"
      "mref = np.repeat(mref[:, :, None], 4, axis=2)\n"
      "print(','.join(str(v) for v in list(i.shape) + [float(np.abs(i - ref).max()), m.ndim,\n"
      "      float(np.abs(m.reshape(m.shape[:3]) - mref).max())] + sorted(set(np.unique(m).tolist()))))\n");
  EXPECT_EQ(read, (std::vector<double>{8, 6, 4, 3, 0, 3, 0, 0, 1, 2}));
}

// The image must be the first layer: FGT before the whole breast is swapped into place, an image
// in the middle is refused with "invalid layers".
TEST(TwkFolderToNiftiPairs, ImageFirstIsRequired) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("pairs_order_source"), target = freshFolder("pairs_order_target");
  saveDocument(docs, source, "a_swapped",
               {makeLayer(image(kW, kH, kD, 2)), makeLayer(box(kW, kH, kD, 2, 4, L"FGT")),
                makeLayer(box(kW, kH, kD, 1, 7, L"whole breast"))});
  const fs::path middle = saveDocument(docs, source, "b_middle",
                                       {makeLayer(box(kW, kH, kD, 1, 7, L"whole breast")), makeLayer(image(kW, kH, kD, 2)),
                                        makeLayer(box(kW, kH, kD, 2, 4, L"FGT"))});
  const fs::path threeD = saveDocument(docs, source, "c_3d",
                                       {makeLayer(image(kW, kH, kD, 1)), makeLayer(box(kW, kH, kD, 1, 7, L"whole breast")),
                                        makeLayer(box(kW, kH, kD, 2, 4, L"FGT"))});
  const fs::path lowerFgt = saveDocument(docs, source, "d_lower",
                                         {makeLayer(image(kW, kH, kD, 2)), makeLayer(box(kW, kH, kD, 1, 7, L"whole breast")),
                                          makeLayer(box(kW, kH, kD, 2, 4, L"fgt"))});
  ui.answerValuesText({wide(source), wide(target)});
  CString report;
  ASSERT_TRUE(twk::batch::TW_Workflow_NUVIKH100_ConvertTwkFolderToInputAndTargetNIFTI(&report));
  EXPECT_EQ(report.toUtf8(), "TWK folder to NIFTI pairs\nProcessed OK 1 files out of 4\n" + middle.string() +
                                 " : invalid layers\n" + threeD.string() + " : missing 4D image layer\n" +
                                 lowerFgt.string() + " : can not find FGT layer\n");
  EXPECT_EQ(listing(target), (std::vector<std::string>{"a_swapped_img.nii", "a_swapped_map.nii"}));
  // The swap put the whole breast first: its label is 1, FGT's 2.
  const std::vector<double> labels = nibabel("m = nib.load('" + (target / "a_swapped_map.nii").string() +
                                             "').get_fdata()\nprint('%g,%g,%g' % (m[0, 2, 0], m[1, 2, 0], m[2, 2, 0]))\n");
  EXPECT_EQ(labels, (std::vector<double>{0, 1, 2}));
}

// Documents of 3, 5 and 7 time points and three slices unified to 5 time points and one slice:
// the kept time points are the source's middle slice, the added ones repeat the last, and the
// dynamic times go on by the last step. 0 and more than the largest count are refused.
TEST(UnifyTimepoints, FiveTimepointsAndTheMiddleSlice) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("unify_source"), target = freshFolder("unify_target");
  for (int t : {3, 5, 7})
    saveDocument(docs, source, "case" + std::to_string(t),
                 {makeLayer(image(kW, kH, 3, t)), makeLayer(box(kW, kH, 3, 2, 5, L"roi"))});

  for (int refused : {0, 8}) {
    SCOPED_TRACE(refused);
    ui.clear();
    ui.answerValuesText({wide(source), wide(target)}).answerMessage(IDYES).answerValues({double(refused)});
    EXPECT_FALSE(twk::batch::TW_TWKfolderUnifyNumTimepointsAndSingleSlice());
    EXPECT_EQ(lastMessage(ui), "TW_TWKfolderUnifyNumTimepointsAndSingleSlice : Number of timepoints must be within [1,7]");
    EXPECT_TRUE(listing(target).empty());
    EXPECT_EQ(Documents::openCount(), 0);
  }

  ui.clear();
  ui.answerValuesText({wide(source), wide(target)}).answerMessage(IDYES).answerValues({5}).answerMessage(IDYES);
  ASSERT_TRUE(twk::batch::TW_TWKfolderUnifyNumTimepointsAndSingleSlice()) << lastMessage(ui);
  EXPECT_FALSE(ui.pendingAnswers());
  ASSERT_GE(ui.prompts.size(), 2u);
  EXPECT_EQ(ui.messages[ui.messages.size() - 2].toUtf8(), "There are 3 Multislice cases.\nMake them all Single Slice?");
  EXPECT_EQ(lastMessage(ui), "Unify number timepoints and single slice\n3 files were processed OK");
  EXPECT_EQ(listing(target), (std::vector<std::string>{"case3.twk", "case5.twk", "case7.twk"}));
  for (int t : {3, 5, 7}) {
    SCOPED_TRACE(t);
    CDrawDoc* doc = TW_OpenImageDocument(wide(target / ("case" + std::to_string(t) + ".twk")), false, false);
    ASSERT_NE(doc, nullptr);
    CDrawSet* set = doc->GetActiveSet();
    const CVol* vol = set->GetLayerVol(0);
    ASSERT_EQ(vol->T(), 5);
    ASSERT_EQ(vol->D(), 1);
    EXPECT_EQ(set->GetLayerVol(1)->D(), 1);
    EXPECT_EQ(set->GetLayerVol(1)->T(), 1);
    bool same = true;
    for (int k = 0; k < 5; ++k)
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
          same = same && twk::voxelValue(vol->frame, x, y, 0, k) == series(x, y, 1, std::min(k, t - 1));
    EXPECT_TRUE(same);
    for (int k = 0; k < 5; ++k) EXPECT_DOUBLE_EQ(vol->dyn[k].time, 10.0 * k);
    const VA_VOLPROJ* proj = set->FindViewProjection(Documents::viewOf(doc));
    ASSERT_NE(proj, nullptr);
    docs.close(doc);
  }
}

// The orientation job: a sagittal and a coronal document turned axial, each result equal to
// nibabel's reorientation of the source array between the two files' orientations; orientation 3
// is refused before the target is touched.
TEST(MajorOrientation, TurnsLikeNibabelAndRefusesCodeThree) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("orient_source"), target = freshFolder("orient_target"),
             arrays = freshFolder("orient_arrays");
  struct Case {
    const char* name;
    double orient[6];
  };
  const Case cases[] = {{"coronal", {1, 0, 0, 0, 0, -1}}, {"sagittal", {0, 1, 0, 0, 0, -1}}};
  for (const Case& c : cases) {
    CVol* vol = makeVolume(FRM_INT, 16, DIM3D{6, 5, 4, 2}, [](int x, int y, int z, int t) { return series(x, y, z, t); },
                           CString::fromUtf8(std::string("/data/") + c.name + ".nii"));
    vol->spc = SPC{1, 1, 1};
    ASSERT_TRUE(vol->SetOrientation(c.orient));
    const DPOINT3D origin{0, 0, 0};
    ASSERT_TRUE(vol->SetImagePositions(&origin));
    ASSERT_TRUE(twk::batch::SaveVolumeAsNifti(vol, wide(arrays / (std::string(c.name) + "_src.nii")), -1, nullptr));
    saveDocument(docs, source, c.name, {makeLayer(vol)});
  }
  { FILE* f = std::fopen((target / "keep.txt").string().c_str(), "w"); std::fputs("keep", f); std::fclose(f); }

  ui.answerValuesText({wide(source), wide(target)}).answerValues({3});
  EXPECT_FALSE(twk::batch::TW_ConvertTWKfolderViewToMajorOrientation(nullptr, nullptr));
  EXPECT_EQ(lastMessage(ui), "TW_ConvertTWKfolderViewToMajorOrientation : Invalid orientation");
  EXPECT_EQ(listing(target), (std::vector<std::string>{"keep.txt"}));

  ui.clear();
  ui.answerValuesText({wide(source), wide(target)}).answerValues({1}).answerMessage(IDYES);
  CString report;
  ASSERT_TRUE(twk::batch::TW_ConvertTWKfolderViewToMajorOrientation(nullptr, nullptr, &report)) << lastMessage(ui);
  EXPECT_EQ(report.toUtf8(), "TWK folder to major orientation\n2 out of 2 cases were rotated\ncoronal\nsagittal\n"
                             "ShortList (<4):\n" + (source / "coronal.twk").string() + "\n" +
                                 (source / "sagittal.twk").string() + "\n");
  EXPECT_EQ(listing(target), (std::vector<std::string>{"coronal.twk", "sagittal.twk"}));
  EXPECT_EQ(Documents::openCount(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDrawDoc* doc = TW_OpenImageDocument(wide(target / (std::string(c.name) + ".twk")), false, false);
    ASSERT_NE(doc, nullptr);
    const CVol* turned = doc->GetActiveSet()->GetLayerVol(0);
    EXPECT_EQ(turned->GetMajorProjType(), 1);
    const fs::path out = arrays / (std::string(c.name) + "_axial.nii");
    ASSERT_TRUE(twk::batch::SaveVolumeAsNifti(turned, wide(out), -1, nullptr));
    docs.close(doc);
    const std::vector<double> diff = nibabel(
        "from nibabel.orientations import io_orientation, ornt_transform, apply_orientation\n"
        "s = nib.load('" + (arrays / (std::string(c.name) + "_src.nii")).string() + "')\n"
        "o = nib.load('" + out.string() + "')\n"
        "t = ornt_transform(io_orientation(s.affine), io_orientation(o.affine))\n"
        "r = apply_orientation(s.get_fdata(), t)\n"
        "d = o.get_fdata()\n"
        "print('%g,%g' % (float(r.shape == d.shape), float(np.abs(r - d).max()) if r.shape == d.shape else -1))\n");
    EXPECT_EQ(diff, (std::vector<double>{1, 0}));
  }
}

// One NIfTI file per layer in Img and ROI; names with separators, ".." and twins stay inside the
// case folder as distinct files; the first-time-point answer writes one time point.
TEST(SplitToNiftiFolders, OneFilePerLayerInsideTheCaseFolder) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("split_source"), target = freshFolder("split_target");
  saveDocument(docs, source, "case1",
               {makeLayer(image(kW, kH, kD, 3, L"/data/dce.nii")), makeLayer(box(kW, kH, kD, 1, 3, L"../x")),
                makeLayer(box(kW, kH, kD, 2, 4, L"a/b")), makeLayer(box(kW, kH, kD, 3, 5, L"m")),
                makeLayer(box(kW, kH, kD, 4, 6, L"m"))});
  ui.answerValuesText({wide(source), wide(target)}).answerMessage(IDNO);
  ASSERT_TRUE(twk::batch::TW_SplitTwkDocsToNiiFolders()) << lastMessage(ui);
  EXPECT_EQ(lastMessage(ui), "1 TWK files were successfully processed");
  EXPECT_EQ(listing(target), (std::vector<std::string>{"case1"}));
  EXPECT_EQ(listing(target / "case1"), (std::vector<std::string>{"Img", "ROI"}));
  EXPECT_EQ(listing(target / "case1" / "Img"), (std::vector<std::string>{"dce.nii"}));
  EXPECT_EQ(listing(target / "case1" / "ROI"), (std::vector<std::string>{"b.nii", "m.nii", "m_2.nii", "x.nii"}));
  EXPECT_EQ(listing(source), (std::vector<std::string>{"case1.twk"}));
  const std::vector<double> read = nibabel(
      "i = nib.load('" + (target / "case1" / "Img" / "dce.nii").string() + "').get_fdata()\n"
      "x, y, z, t = np.meshgrid(np.arange(8), np.arange(6), np.arange(4), np.arange(3), indexing='ij')\n"
      "out = list(i.shape) + [float(np.abs(i - (100 + x + 10 * y + 100 * z + 1000 * t)).max())]\n"
      "mx, my = np.meshgrid(np.arange(8), np.arange(6), indexing='ij')\n"
      "for name, x0 in (('x', 1), ('b', 2), ('m', 3), ('m_2', 4)):\n"
      "    r = nib.load('" + (target / "case1" / "ROI").string() + "/' + name + '.nii').get_fdata()\n"
      "    ref = np.repeat(((mx >= x0) & (mx < x0 + 2) & (my >= 1) & (my < 5))[:, :, None], 4, axis=2)\n"
      "    out.append(float(np.abs(r.reshape(ref.shape) - ref).max()))\n"
      "print(','.join(str(v) for v in out))\n");
  EXPECT_EQ(read, (std::vector<double>{8, 6, 4, 3, 0, 0, 0, 0, 0}));

  // Yes: time point 0 only; the old case folder's files are kept and the new ones get new names.
  ui.clear();
  ui.answerValuesText({wide(source), wide(target)}).answerMessage(IDYES);
  ASSERT_TRUE(twk::batch::TW_SplitTwkDocsToNiiFolders());
  EXPECT_EQ(listing(target / "case1" / "Img"), (std::vector<std::string>{"dce.nii", "dce_2.nii"}));
  const std::vector<double> first = nibabel("i = nib.load('" + (target / "case1" / "Img" / "dce_2.nii").string() +
                                            "').get_fdata()\nprint(','.join(str(v) for v in i.shape))\n");
  EXPECT_EQ(first, (std::vector<double>{8, 6, 4}));
}

// Every job refuses a target that is the source (by any spelling) or lies inside it, or a source
// inside the target, before anything is removed or written.
TEST(FolderBatches, EqualAndNestedFoldersAreRefused) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("overlap_source");
  saveDocument(docs, source, "case1", {makeLayer(image(kW, kH, kD, 2))});
  fs::create_directories(source / "inner");
  { FILE* f = std::fopen((source / "inner" / "note.txt").string().c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
  const auto before = listing(source);
  struct Job {
    const char* name;
    std::function<bool()> run;
  };
  const std::vector<Job> jobs = {
      {"TW_Workflow_NUVIKH100_ConvertTwkFolderToInputAndTargetNIFTI",
       [] { return twk::batch::TW_Workflow_NUVIKH100_ConvertTwkFolderToInputAndTargetNIFTI(); }},
      {"TW_TWKfolderUnifyNumTimepointsAndSingleSlice", [] { return twk::batch::TW_TWKfolderUnifyNumTimepointsAndSingleSlice(); }},
      {"TW_ConvertTWKfolderViewToMajorOrientation",
       [] { return twk::batch::TW_ConvertTWKfolderViewToMajorOrientation(nullptr, nullptr); }},
      {"TW_SplitTwkDocsToNiiFolders", [] { return twk::batch::TW_SplitTwkDocsToNiiFolders(); }},
  };
  const std::vector<std::pair<fs::path, fs::path>> pairs = {
      {source, source}, {source, source / "inner" / ".."}, {source, source / "inner"}, {source / "inner", source}};
  for (const Job& job : jobs)
    for (const auto& [from, to] : pairs) {
      SCOPED_TRACE(std::string(job.name) + " " + from.string() + " -> " + to.string());
      ui.clear();
      ui.answerValuesText({wide(from), wide(to)});
      EXPECT_FALSE(job.run());
      EXPECT_EQ(lastMessage(ui), std::string(job.name) + " : Source and Target folders should be different");
      EXPECT_FALSE(ui.pendingAnswers());
      EXPECT_EQ(listing(source), before);
      EXPECT_EQ(listing(source / "inner"), (std::vector<std::string>{"note.txt"}));
    }
  // An empty source folder.
  const auto empty = freshFolder("overlap_empty"), target = freshFolder("overlap_target");
  ui.clear();
  ui.answerValuesText({wide(empty), wide(target)});
  EXPECT_FALSE(twk::batch::TW_Workflow_NUVIKH100_ConvertTwkFolderToInputAndTargetNIFTI());
  EXPECT_EQ(lastMessage(ui), "TW_Workflow_NUVIKH100_ConvertTwkFolderToInputAndTargetNIFTI : No TWK files found in " +
                                 empty.string());
  ui.clear();
  ui.answerValuesText({wide(empty), wide(target)});
  EXPECT_FALSE(twk::batch::TW_SplitTwkDocsToNiiFolders());
  EXPECT_EQ(lastMessage(ui), "TW_SplitTwkDocsToNiiFolders : No TWK files are found");
}

}  // namespace

namespace {

// Every row of the folder batches is bound, and none starts while other work runs (a job's
// progress pumps the menus): nothing is asked.
TEST(FolderBatches, RowsAreBoundAndRefusedWhileWorkRuns) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const char* const rows[][2] = {
      {"Applications", "Calculate over\\under segmentation error vs. Ground Truth"},
      {"Applications", "Measure Nodule Volume"},
      {"Applications", "Transform using Task File"},
      {"Applications", "Split Tarnwick Documents into NII folders"},
      {"Workflows", "FLAIR Synthesis > Folder of NIFTI : Unify Dimensions And Resolution"},
      {"Workflows", "Breast Unet 2D > Convert TWK folder to Major Orientation"},
      {"Workflows", "NUVIK_H100 Training > TWK Folder to Axial Orientation"},
      {"Workflows", "NUVIK_H100 Training > TWK Folder Unify Number of Timepoints and Single Slice"},
      {"Workflows", "NUVIK_H100 Training > TWK Folder to Input and Target NIFTI"},
      {"Workflows", "BPE Workflow > TWK Folder to Axial Orientation"},
  };
  PR_SetInWorkProcess(true);
  for (const auto& row : rows) {
    SCOPED_TRACE(row[1]);
    const int id = twk::optest::rowId(row[0], row[1]);
    ASSERT_NE(id, 0);
    const TW_COMMAND_ROW* found = nullptr;
    for (const TW_COMMAND_ROW* r : TW_CommandRows())
      if (r->id == id) found = r;
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(TW_RowAvailable(found));
    EXPECT_NO_THROW(TW_DispatchCommand(id, nullptr));
  }
  PR_SetInWorkProcess(false);
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_TRUE(ui.fileRequests.empty());
}

}  // namespace

namespace {

// Each document folder row, stopped at its first question (or at an empty source), leaves the
// files of the target where they were: the target is emptied only once the job will run.
TEST(FolderBatches, StoppedAtTheFirstQuestionTheTargetKeepsItsFiles) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("question_source"), empty = freshFolder("question_empty"),
             target = freshFolder("question_target");
  saveDocument(docs, source, "case1", {makeLayer(image(kW, kH, kD, 2)), makeLayer(box(kW, kH, kD, 2, 5, L"roi"))});
  { FILE* f = std::fopen((empty / "note.txt").string().c_str(), "w"); std::fputs("note", f); std::fclose(f); }
  { FILE* f = std::fopen((target / "keep.nii").string().c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
  struct Case {
    const char* group;
    const char* row;
    bool emptySource;
    std::function<void(twk::ScriptedUi&)> answers;  // after the two folders
    const char* message;                            // the last message shown, if any
  };
  const std::vector<Case> cases = {
      {"Workflows", "NUVIK_H100 Training > TWK Folder to Input and Target NIFTI", true, [](twk::ScriptedUi&) {},
       "TW_Workflow_NUVIKH100_ConvertTwkFolderToInputAndTargetNIFTI : No TWK files found in "},
      {"Workflows", "NUVIK_H100 Training > TWK Folder Unify Number of Timepoints and Single Slice", false,
       [](twk::ScriptedUi& u) { u.answerMessage(IDYES).cancelValues(); }, nullptr},
      {"Workflows", "NUVIK_H100 Training > TWK Folder Unify Number of Timepoints and Single Slice", false,
       [](twk::ScriptedUi& u) { u.answerMessage(IDNO).answerMessage(IDCANCEL); }, nullptr},
      {"Applications", "Split Tarnwick Documents into NII folders", false,
       [](twk::ScriptedUi& u) { u.answerMessage(IDCANCEL); }, nullptr},
      {"Workflows", "Breast Unet 2D > Convert TWK folder to Major Orientation", false,
       [](twk::ScriptedUi& u) { u.cancelValues(); }, nullptr},
      {"Workflows", "Breast Unet 2D > Convert TWK folder to Major Orientation", true,
       [](twk::ScriptedUi& u) { u.answerValues({1}); }, "TW_ConvertTWKfolderViewToMajorOrientation : No TWK files found in "},
      {"Workflows", "NUVIK_H100 Training > TWK Folder to Axial Orientation", false,
       [](twk::ScriptedUi& u) { u.cancelValues(); }, nullptr},
      {"Workflows", "BPE Workflow > TWK Folder to Axial Orientation", false, [](twk::ScriptedUi& u) { u.cancelValues(); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    ui.clear();
    const fs::path from = c.emptySource ? empty : source;
    ui.answerValuesText({wide(from), wide(target)});
    c.answers(ui);
    const int id = twk::optest::rowId(c.group, c.row);
    ASSERT_NE(id, 0);
    TW_DispatchCommand(id, nullptr);
    EXPECT_FALSE(ui.pendingAnswers());
    if (c.message) {
      EXPECT_EQ(lastMessage(ui), c.message + from.string());
    }
    EXPECT_EQ(listing(target), (std::vector<std::string>{"keep.nii"}));
    EXPECT_EQ(listing(source), (std::vector<std::string>{"case1.twk"}));
    EXPECT_EQ(Documents::openCount(), 0);
  }
}

// A folder of an axial and a coronal document turned axial by the menu row: the axial case is
// saved unturned (its voxels as they were), the coronal one turned, and the summary counts one
// rotation of two.
TEST(MajorOrientation, AnAxialCaseIsSavedUnturnedAndNotCounted) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("mixed_source"), target = freshFolder("mixed_target");
  struct Case {
    const char* name;
    double orient[6];
  };
  const Case cases[] = {{"a_axial", {1, 0, 0, 0, 1, 0}}, {"b_coronal", {1, 0, 0, 0, 0, -1}}};
  for (const Case& c : cases) {
    CVol* vol = makeVolume(FRM_INT, 16, DIM3D{6, 5, 4, 4}, [](int x, int y, int z, int t) { return series(x, y, z, t); },
                           CString::fromUtf8(std::string("/data/") + c.name + ".nii"));
    vol->spc = SPC{1, 1, 1};
    ASSERT_TRUE(vol->SetOrientation(c.orient));
    const DPOINT3D origin{0, 0, 0};
    ASSERT_TRUE(vol->SetImagePositions(&origin));
    saveDocument(docs, source, c.name, {makeLayer(vol), makeLayer(box(6, 5, 4, 1, 3, L"roi"))});
  }
  { FILE* f = std::fopen((target / "old.twk").string().c_str(), "w"); std::fputs("old", f); std::fclose(f); }
  ui.answerValuesText({wide(source), wide(target)}).answerValues({1}).answerMessage(IDYES);
  const int id = twk::optest::rowId("Workflows", "Breast Unet 2D > Convert TWK folder to Major Orientation");
  ASSERT_NE(id, 0);
  TW_DispatchCommand(id, nullptr);
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(shownText(ui), "TWK folder to major orientation\n1 out of 2 cases were rotated\nb_coronal\nShortList (<4):\n");
  EXPECT_EQ(listing(target), (std::vector<std::string>{"a_axial.twk", "b_coronal.twk"}));
  EXPECT_EQ(Documents::openCount(), 0);
  CDrawDoc* doc = TW_OpenImageDocument(wide(target / "a_axial.twk"), false, false);
  ASSERT_NE(doc, nullptr);
  const CDrawSet* set = doc->GetActiveSet();
  ASSERT_EQ(set->NumLayers(), 2);
  const CVol* vol = set->GetLayerVol(0);
  EXPECT_EQ(vol->GetMajorProjType(), 1);
  ASSERT_EQ(vol->W(), 6);
  ASSERT_EQ(vol->D(), 4);
  bool same = true;
  for (int t = 0; t < 4; ++t)
    for (int z = 0; z < 4; ++z)
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) same = same && twk::voxelValue(vol->frame, x, y, z, t) == series(x, y, z, t);
  EXPECT_TRUE(same);
  EXPECT_EQ(twk::voxelValue(set->GetLayerVol(1)->frame, 1, 2, 0, 0), 1);
  EXPECT_EQ(twk::voxelValue(set->GetLayerVol(1)->frame, 4, 2, 0, 0), 0);
  docs.close(doc);
}

// A kinetic-model set-up: the model, a conversion and one input function of three points.
void makeSetUp(CDynExp* host, int model, double peak) {
  host->currentModel = model;
  host->tissueConc.method = uint32_t(model % 3);
  host->ClearInputFunctions();
  host->ifuncName[0] = L"aif";
  host->ifunc[0].count = 3;
  const double times[3] = {0, 5, 10}, values[3] = {0, peak, peak / 2};
  std::copy(times, times + 3, host->ifunc[0].times);
  std::copy(values, values + 3, host->ifunc[0].values);
}

// The document folder jobs run from their menu rows read the folder's documents, whose files hold a
// kinetic-model set-up of their own, with the option to take it on: the user's set-up is the
// program's again when the job ends, whether it ran through, was stopped with Esc after the first
// document, or stopped at a damaged document after a good one.
TEST(FolderBatches, TheUsersKineticSetUpIsBackWhenTheJobEnds) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  CDynExp* host = TW_DocumentDynExp();
  ASSERT_NE(host, nullptr);
  TW_EditOptions().loadDmdbFromTwk = 1;
  const std::vector<uint8_t> before = twk::files::currentSetupBlock();
  const auto source = freshFolder("setup_source"), damaged = freshFolder("setup_damaged");
  makeSetUp(host, 7, 9.5);  // the documents' set-up
  for (const fs::path& folder : {source, damaged})
    for (const char* name : {"a_case", "b_case"})
      saveDocument(docs, folder, name, {makeLayer(image(kW, kH, kD, 3)), makeLayer(box(kW, kH, kD, 2, 5, L"roi"))});
  { FILE* f = std::fopen((damaged / "b_case.twk").string().c_str(), "wb"); std::fputs("damaged", f); std::fclose(f); }
  makeSetUp(host, 3, 2.25);  // the user's
  const std::vector<uint8_t> users = twk::files::currentSetupBlock();
  ASSERT_NE(users, before);

  struct Row {
    const char* group;
    const char* row;
    std::function<void(twk::ScriptedUi&, const fs::path&, const fs::path&)> answers;
  };
  const Row rows[] = {
      {"Applications", "Split Tarnwick Documents into NII folders",
       [](twk::ScriptedUi& u, const fs::path& s, const fs::path& t) {
         u.answerValuesText({wide(s), wide(t)}).answerMessage(IDNO);
       }},
      {"Workflows", "NUVIK_H100 Training > TWK Folder Unify Number of Timepoints and Single Slice",
       [](twk::ScriptedUi& u, const fs::path& s, const fs::path& t) {
         u.answerValuesText({wide(s), wide(t)}).answerMessage(IDNO).answerMessage(IDNO);
       }},
      {"Workflows", "Breast Unet 2D > Convert TWK folder to Major Orientation",
       [](twk::ScriptedUi& u, const fs::path& s, const fs::path& t) {
         u.answerValuesText({wide(s), wide(t)}).answerValues({1});
       }},
  };
  enum class End { Done, Esc, Damaged };
  for (const Row& row : rows)
    for (End end : {End::Done, End::Esc, End::Damaged}) {
      SCOPED_TRACE(std::string(row.row) + (end == End::Done ? " : done" : end == End::Esc ? " : Esc" : " : damaged"));
      const int id = twk::optest::rowId(row.group, row.row);
      ASSERT_NE(id, 0);
      const fs::path target = freshFolder("setup_target");
      ui.clear();
      row.answers(ui, end == End::Damaged ? damaged : source, target);
      {
        twk::testing::EscAfterReports esc(end == End::Esc ? 1 : 1000);
        TW_DispatchCommand(id, nullptr);
        if (end == End::Esc) {
          EXPECT_TRUE(esc.Pressed());
        }
      }
      if (end == End::Done) {
        EXPECT_FALSE(ui.pendingAnswers()) << lastMessage(ui);
      }
      EXPECT_EQ(twk::files::currentSetupBlock(), users);
      EXPECT_EQ(Documents::openCount(), 0);
    }
  ASSERT_TRUE(host->Load(before.data(), int64_t(before.size()), true));
}

// The orientation rows with a changed document of the user open: No to "Some documents about to
// close are modified. Proceed?" ends the job there: the document stays open with its changes,
// nothing else is asked, the target keeps its file and no case is saved (the job used to go on and
// save the user's document as the first case's result). After Yes, a cancel at the next question
// leaves the document open too, and the target alone: the document closes only when the job runs.
TEST(MajorOrientation, AChangedDocumentKeptOpenEndsTheJob) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto source = freshFolder("kept_source"), target = freshFolder("kept_target");
  CVol* coronal = makeVolume(FRM_INT, 16, DIM3D{6, 5, 4, 2}, [](int x, int y, int z, int t) { return series(x, y, z, t); },
                             L"/data/coronal.nii");
  const double orient[6] = {1, 0, 0, 0, 0, -1};
  ASSERT_TRUE(coronal->SetOrientation(orient));
  const DPOINT3D origin{0, 0, 0};
  ASSERT_TRUE(coronal->SetImagePositions(&origin));
  saveDocument(docs, source, "case1", {makeLayer(coronal)});
  { FILE* f = std::fopen((target / "keep.nii").string().c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
  const char* const rows[][2] = {{"Workflows", "Breast Unet 2D > Convert TWK folder to Major Orientation"},
                                 {"Workflows", "NUVIK_H100 Training > TWK Folder to Axial Orientation"},
                                 {"Workflows", "BPE Workflow > TWK Folder to Axial Orientation"}};
  const CString closing = L"Some documents about to close are modified. Proceed?";
  for (const auto& row : rows) {
    SCOPED_TRACE(row[1]);
    const int id = twk::optest::rowId(row[0], row[1]);
    ASSERT_NE(id, 0);
    CDrawDoc* mine = docs.open({makeLayer(image(kW, kH, kD, 2, L"/data/mine.nii"))}, L"/data/mine.twk");
    mine->SetModifiedFlag();

    // No, then the answers the job would take if it went on (folders, orientation, the question
    // after the case): only the first is asked.
    ui.clear();
    ui.answerMessage(IDNO).answerValuesText({wide(source), wide(target)}).answerValues({1}).answerMessage(IDYES);
    TW_DispatchCommand(id, nullptr);
    EXPECT_EQ(ui.messages, std::vector<CString>{closing});
    EXPECT_TRUE(ui.shownFileTexts.empty());
    EXPECT_EQ(listing(target), (std::vector<std::string>{"keep.nii"}));
    ASSERT_EQ(TW_GetAllDocuments(), std::vector<CDrawDoc*>{mine});
    EXPECT_TRUE(mine->IsModified());

    // Yes, then the folder prompt cancelled: the document and the target as they were.
    ui.clear();
    ui.answerMessage(IDYES).cancelValues();
    TW_DispatchCommand(id, nullptr);
    EXPECT_FALSE(ui.pendingAnswers());
    ASSERT_EQ(TW_GetAllDocuments(), std::vector<CDrawDoc*>{mine});
    EXPECT_TRUE(mine->IsModified());
    EXPECT_EQ(listing(target), (std::vector<std::string>{"keep.nii"}));
    docs.close(mine);
  }
  EXPECT_EQ(listing(source), (std::vector<std::string>{"case1.twk"}));
}

}  // namespace
