// The nodule-volume batch over documents of spheres, the task-file batch against scipy's
// affine_transform, and the two dialogs' records.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BatchDialogs.h"
#include "BatchTestKit.h"
#include "NoduleBatch.h"
#include "ScriptedUi.h"
#include "io/ImageFiles.h"
#include "registration/TaskFileBatch.h"
#include "registration/TransformFiles.h"
#include "roi/NoduleVolume.h"

namespace {

using twk::optest::Documents;
using twk::optest::makeVolume;
using twk::testkit::makeLayer;
using namespace twk::batchtest;
namespace fs = std::filesystem;

// Returns an empty string when nothing was shown, so the text streamed after a failed assertion
// never reads from an empty message list.
std::string lastMessage(const twk::ScriptedUi& ui) { return ui.messages.empty() ? std::string() : ui.lastMessage().toUtf8(); }

// Each cube has 40 voxels per side, 20 mm at the 0.5 mm spacing set below; 19.5 is the middle of
// indices 0 to 39.
constexpr int kN = 40;

// A solid sphere (1020) of radius r mm in lung (300) on a 0.5 mm grid, and a box ROI around it.
CVol* noduleVolume(double r) {
  CVol* v = makeVolume(FRM_INT, 16, DIM3D{kN, kN, kN, 1}, [=](int x, int y, int z, int) {
    // Offsets are in mm from the grid's centre. For example, x = 27 gives dx = 7.5 voxels * 0.5 =
    // 3.75 mm. The 6 mm sphere reaches 12 voxels out, from about 7.5 to 31.5.
    const double dx = (x - 19.5) * 0.5, dy = (y - 19.5) * 0.5, dz = (z - 19.5) * 0.5;
    return dx * dx + dy * dy + dz * dz <= r * r ? 1020 : 300;
  }, L"/data/chest.nii");
  // The spacing must match the 0.5 used in the lambda, or volumes measured in mm^3 would be off by
  // a factor of 8.
  v->spc = SPC{0.5, 0.5, 0.5};
  return v;
}
CVol* noduleRoi() {
  // The box covers indices 2 to 37 on each axis, 18 mm, and encloses even the 6 mm sphere (7.5 to
  // 31.5) with room to spare.
  CVol* v = makeVolume(FRM_ROI, 0, DIM3D{kN, kN, kN, 1},
                       [](int x, int y, int z, int) { return x >= 2 && x < 38 && y >= 2 && y < 38 && z >= 2 && z < 38; },
                       L"nodule");
  v->spc = SPC{0.5, 0.5, 0.5};
  return v;
}

// Three documents of spheres of 4, 5 and 6 mm: one row each, equal to the single command's
// clipboard values for the same record, volumes within 5 % of 4/3 pi r^3.
TEST(NoduleBatch, OneRowPerDocumentAsTheSingleCommand) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Documents docs;
  const auto folder = freshFolder("nodules"), out = freshFolder("nodules_out");
  const double radii[] = {4, 5, 6};
  std::vector<std::string> expected;
  // One record serves both the single command and the batch, so their values can be compared as
  // text.
  VA_VOLNODEPARM record;
  record.purePercent = 10;
  for (int i = 0; i < 3; ++i) {
    const fs::path path = folder / ("case" + std::to_string(i + 1) + ".twk");
    // Layer 0 is the image and layer 1 the ROI, the same indices passed to VA_VolNod_Basic below.
    // Saving into the folder is what lets the batch find the document.
    CDrawDoc* doc = docs.open({makeLayer(noduleVolume(radii[i])), makeLayer(noduleRoi())}, wide(path));
    ASSERT_TRUE(doc->Save(wide(path), Documents::viewOf(doc), false, true, false));
    const CVol* vol = doc->GetActiveSet()->GetLayerVol(0);
    CString report, clipboard;
    ASSERT_TRUE(VA_VolNod_Basic(vol->frame, &vol->frame->dim, vol->Spc(), doc->GetActiveSet()->GetLayerVol(1)->frame,
                                &record, nullptr, &report, &clipboard));
    // The loop below splits this text at its first newline: the first line is taken as the header
    // and the rest as the value row.
    expected.push_back(clipboard.toUtf8());
    // Each document is closed here, so the openCount check at the end shows that the batch itself
    // leaves no document open.
    docs.close(doc);
  }
  const fs::path results = out / "results.txt";
  CString table;
  ASSERT_TRUE(VA_VolumeNod_BatchProcess(&record, wide(folder), wide(results), &table)) << lastMessage(ui);
  // The table handed back must be byte for byte what was written to the results file.
  EXPECT_EQ(readFile(results), table.toUtf8());
  std::string want;
  for (int i = 0; i < 3; ++i) {
    const std::string& c = expected[size_t(i)];
    const size_t nl = c.find('\n');
    // The header comes from the first document's clipboard only, prefixed with "File\t". Each row
    // is the file stem and a tab before that document's value line, for example "case2\t" followed
    // by its values.
    if (i == 0) want = "File\t" + c.substr(0, nl) + "\n";
    want += "case" + std::to_string(i + 1) + "\t" + c.substr(nl + 1);
    // std::stod reads only the leading number of the value line, which is taken as the volume.
    const double volume = std::stod(c.substr(nl + 1));
    // For r = 4 this is 4/3 * pi * 64, about 268.1 mm^3, so the 5 % tolerance is about 13.4 mm^3.
    const double exact = 4.0 / 3.0 * M_PI * radii[i] * radii[i] * radii[i];
    EXPECT_NEAR(volume, exact, 0.05 * exact) << radii[i];
  }
  EXPECT_EQ(table.toUtf8(), want);
  EXPECT_EQ(Documents::openCount(), 0);

  // A document without an ROI stops the batch naming it; the results file is not written.
  const fs::path bad = folder / "case4.twk";
  // This document has only the image layer, so there is no ROI to measure with.
  CDrawDoc* doc = docs.open({makeLayer(noduleVolume(3))}, wide(bad));
  ASSERT_TRUE(doc->Save(wide(bad), Documents::viewOf(doc), false, true, false));
  docs.close(doc);
  // Clearing the UI makes lastMessage refer only to this second run.
  ui.clear();
  EXPECT_FALSE(VA_VolumeNod_BatchProcess(&record, wide(folder), wide(out / "second.txt")));
  EXPECT_EQ(lastMessage(ui), "VA_VolumeNod_BatchProcess : Unable to measure the nodule of " + bad.string());
  // The failure happens before any output, so no partial table is left behind.
  EXPECT_FALSE(fs::exists(out / "second.txt"));
}

// The modulo term gives 17 levels of 1.5, and the small x and y terms break ties. For example,
// (1,0,0) gives 7 * 1.5 + 0.1 = 10.6. A swapped axis or a one-voxel shift therefore changes the
// values.
double sourceValue(int x, int y, int z) { return ((x * 7 + y * 13 + z * 29) % 17) * 1.5 + x * 0.1 + y * 0.01; }

// The three sizes differ, so a transposed axis also changes the shape and fails the size check.
constexpr int kW = 12, kH = 10, kD = 8;

// scipy's affine_transform of the source values (x fastest) by the 3 x 4 matrix onto the target
// dimensions, flattened x fastest; roi thresholds the linear result at 0.5.
std::vector<double> scipyReslice(const std::vector<double>& values, const double m[12], const DIM3D& target, int order,
                                 bool roi) {
  // The script takes values[:12] as the 3 x 4 matrix and the rest as voxels.
  std::vector<double> input(m, m + 12);
  input.insert(input.end(), values.begin(), values.end());
  // numpy's shape is (D, H, W) because x varies fastest. transpose(2, 1, 0) then indexes the array
  // as [x, y, z], so the matrix acts on (x, y, z). The output is transposed back before ravel to
  // restore x-fastest order.
  const std::string shape = std::to_string(kD) + "," + std::to_string(kH) + "," + std::to_string(kW);
  const std::string out = std::to_string(target.w) + "," + std::to_string(target.h) + "," + std::to_string(target.d);
  return python("from scipy.ndimage import affine_transform\n"
                "m = np.array(values[:12]).reshape(3, 4)\n"
                "src = np.array(values[12:]).reshape((" + shape + ")).transpose(2, 1, 0)\n"
                "r = affine_transform(src, m[:, :3], offset=m[:, 3], output_shape=(" + out + "), order=" +
                    std::to_string(order) + ", mode='constant', cval=0.0)\n" +
                    (roi ? "r = (r >= 0.5 - 1e-12).astype(float)\n" : "") +
                "print(','.join(repr(float(v)) for v in r.transpose(2, 1, 0).ravel()))\n",
                input);
}

std::vector<double> fileVoxels(const fs::path& p) {
  // A file that cannot be read yields an empty vector, so the later size assertion fails instead
  // of dereferencing null.
  std::unique_ptr<CVol> vol(VA_RAW_CreateVol(wide(p), false));
  return vol ? twk::optest::voxels(vol->frame) : std::vector<double>{};
}

// Three tasks (two affines on an image, one on an ROI) against scipy's orders 0 and 1; a way out
// of the root, an output that is a source, a transform of another grid and a malformed line are
// refused with their line numbers and write nothing.
TEST(TaskFileBatch, ReslicesLikeScipyAndRefusesBadLines) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const auto root = freshFolder("tasks");
  fs::create_directories(root / "in");
  const std::unique_ptr<CVol> image(makeVolume(FRM_REAL, 64, DIM3D{kW, kH, kD, 1},
                                               [](int x, int y, int z, int) { return sourceValue(x, y, z); }));
  image->spc = SPC{1, 1, 1};
  ASSERT_TRUE(VA_RAW_VolSaveFile(wide(root / "in" / "img.nii"), image->frame, -1, &image->spc, nullptr, nullptr, nullptr,
                                 1, 0, L"", nullptr, nullptr, false));
  const std::unique_ptr<CVol> roi(makeVolume(FRM_ROI, 0, DIM3D{kW, kH, kD, 1}, [](int x, int y, int z, int) {
    // The ROI is a ball of radius sqrt(10), about 3.16 voxels, centred on the middle of the 12 x
    // 10 x 8 grid.
    return (x - 5.5) * (x - 5.5) + (y - 4.5) * (y - 4.5) + (z - 3.5) * (z - 3.5) <= 10;
  }));
  roi->spc = SPC{1, 1, 1};
  ASSERT_TRUE(VA_RAW_VolSaveFile(wide(root / "in" / "roi.im"), roi->frame, -1, &roi->spc, nullptr, nullptr, nullptr, 1, 0,
                                 L"", nullptr, nullptr, false));
  const SPC unit{1, 1, 1};
  // other is the source grid widened by one column; a transform saved for it must be refused for
  // img.nii.
  const DIM3D source{kW, kH, kD, 1}, t1{16, 12, 10, 1}, t2{10, 9, 8, 1}, other{kW + 1, kH, kD, 1};
  // Row-major 4 x 4 matrix mapping target voxel coordinates to source coordinates, as scipy's
  // affine_transform does. For example, target x = 15 samples source x = 0.5 * 15 + 1.3071 =
  // 8.8071. The fractional offsets keep linear and nearest results apart.
  const double a1[16] = {0.5, 0, 0, 1.3071, 0, 0.5, 0, 2.2137, 0, 0, 0.5, 1.1093, 0, 0, 0, 1};
  const double a2[16] = {0.9013, 0.1047, 0, 0.4137, -0.1021, 0.8011, 0, 1.3071, 0, 0.0517, 0.7019, 0.6123, 0, 0, 0, 1};
  ASSERT_TRUE(VTF_Save(wide(root / "a1.vtf"), 2, &source, &unit, &t1, &unit, a1, false));
  ASSERT_TRUE(VTF_Save(wide(root / "a2.vtf"), 2, &source, &unit, &t2, &unit, a2, false));
  ASSERT_TRUE(VTF_Save(wide(root / "other.vtf"), 2, &other, &unit, &t2, &unit, a2, false));

  // The loops flatten x fastest, matching the order scipyReslice expects.
  std::vector<double> imageValues, roiValues;
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        imageValues.push_back(sourceValue(x, y, z));
        roiValues.push_back(twk::roiBit(roi->frame, x, y, z, 0) ? 1 : 0);
      }

  // The interpolation value is passed straight to scipy as its spline order: 0 is nearest, 1 is
  // linear.
  for (int order : {0, 1}) {
    SCOPED_TRACE(order);
    const std::string dir = order == 0 ? "nearest" : "linear";
    const fs::path task = root / (dir + ".txt");
    writeText(task, "# source ; transform ; output\n"
                    "in/img.nii ; a1.vtf ; " + dir + "/one.nii\n"
                    "\n"
                    "in/img.nii;a2.vtf;" + dir + "/two.nii\n"
                    "  in/roi.im ; a1.vtf ; " + dir + "/roi.nii\n"
                    "in/img.nii ; a1.vtf ; ../escape.nii\n"
                    "in/img.nii ; a1.vtf ; in/../in/img.nii\n"
                    "in/img.nii ; other.vtf ; " + dir + "/other.nii\n"
                    "in/img.nii ; a1.vtf\n");
    VA_TRANSFORMBYFILE record;
    record.interpolation = order;
    // With 50, the linear ROI output matches scipy's linear result thresholded at 0.5.
    record.threshold = 50;
    CString log;
    ui.clear();
    ASSERT_TRUE(VA_TransformBatchWithTaskFile(wide(root), wide(task), &record, &log, true)) << lastMessage(ui);
    // The malformed line is reported before the per-task lines and is not counted as a task: 6
    // well-formed lines, 3 of them done.
    EXPECT_EQ(log.toUtf8(), "Transform using Task File\n3 out of 6 tasks were done\n"
                            "Line 9 : malformed task (source ; transform file ; output)\n"
                            "Line 2 : done : " + dir + "/one.nii\n"
                            "Line 4 : done : " + dir + "/two.nii\n"
                            "Line 5 : done : " + dir + "/roi.nii\n"
                            "Line 6 : the output lies outside the root folder\n"
                            "Line 7 : the output is a source of the task file\n"
                            "Line 8 : the transform file was made for another grid than the source\n");
    EXPECT_EQ(listing(root / dir), (std::vector<std::string>{"one.nii", "roi.nii", "two.nii"}));
    // ../escape.nii resolved against the root would land in the root's parent.
    EXPECT_FALSE(fs::exists(root.parent_path() / "escape.nii"));

    // The first three rows of the row-major 4 x 4 matrix are the 3 x 4 matrix scipy takes.
    const double m1[12] = {a1[0], a1[1], a1[2], a1[3], a1[4], a1[5], a1[6], a1[7], a1[8], a1[9], a1[10], a1[11]};
    const double m2[12] = {a2[0], a2[1], a2[2], a2[3], a2[4], a2[5], a2[6], a2[7], a2[8], a2[9], a2[10], a2[11]};
    struct Check {
      const char* file;
      const double* m;
      DIM3D dims;
      const std::vector<double>* values;
      bool roi;
    };
    for (const Check& c : {Check{"one.nii", m1, t1, &imageValues, false}, Check{"two.nii", m2, t2, &imageValues, false},
                           Check{"roi.nii", m1, t1, &roiValues, true}}) {
      SCOPED_TRACE(c.file);
      const std::vector<double> got = fileVoxels(root / dir / c.file);
      // The ROI reference is always linear, then thresholded only when the run is linear. For
      // nearest, only its size is used, since the exact check comes next.
      const std::vector<double> want = scipyReslice(*c.values, c.m, c.dims, c.roi ? 1 : order, c.roi && order == 1);
      ASSERT_EQ(got.size(), want.size());
      if (c.roi && order == 0) {
        // Nearest neighbour of 0/1 fractions: the nearest voxel's bit.
        const std::vector<double> nearest = scipyReslice(*c.values, c.m, c.dims, 0, false);
        EXPECT_EQ(got, nearest);
        continue;
      }
      double worst = 0;
      // The worst absolute difference over all voxels must stay under 1e-9.
      for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
      EXPECT_LT(worst, 1e-9);
    }
  }

  // A task file that cannot be read and a record out of range are refused as a whole.
  VA_TRANSFORMBYFILE record;
  ui.clear();
  // A null log is accepted; the only output checked is the UI message naming the full path.
  EXPECT_FALSE(VA_TransformBatchWithTaskFile(wide(root), wide(root / "missing.txt"), &record, nullptr, true));
  EXPECT_EQ(lastMessage(ui), "VA_TransformBatchWithTaskFile : Unable to read the task file " + (root / "missing.txt").string());
  // An interpolation of 5 is refused as a whole before any task runs, even though linear.txt
  // exists and is readable.
  record.interpolation = 5;
  EXPECT_FALSE(VA_TransformBatchWithTaskFile(wide(root), wide(root / "linear.txt"), &record, nullptr, true));
  EXPECT_EQ(lastMessage(ui), "VA_TransformBatchWithTaskFile : Invalid parameters");
}

// An output is a source when it is the same file on disk, under any spelling: through a link to the
// source's folder, or through "..". Neither is written (the source stays as it was).
TEST(TaskFileBatch, OutputsThatAreSourcesUnderAnotherSpellingAreRefused) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const auto root = freshFolder("task_spellings");
  fs::create_directories(root / "in");
  // alias is a directory link to in, so alias/img.nii and in/img.nii are the same file on disk.
  fs::create_directory_symlink(root / "in", root / "alias");
  const std::unique_ptr<CVol> image(makeVolume(FRM_REAL, 64, DIM3D{kW, kH, kD, 1},
                                               [](int x, int y, int z, int) { return sourceValue(x, y, z); }));
  image->spc = SPC{1, 1, 1};
  ASSERT_TRUE(VA_RAW_VolSaveFile(wide(root / "in" / "img.nii"), image->frame, -1, &image->spc, nullptr, nullptr, nullptr,
                                 1, 0, L"", nullptr, nullptr, false));
  const std::vector<double> before = fileVoxels(root / "in" / "img.nii");
  const SPC unit{1, 1, 1};
  const DIM3D source{kW, kH, kD, 1};
  const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // The identity matrix on an unchanged grid means a written output would equal the source, so
  // only the voxel check could not reveal an overwrite; the log lines are what show the refusal.
  ASSERT_TRUE(VTF_Save(wide(root / "same.vtf"), 2, &source, &unit, &source, &unit, identity, false));
  writeText(root / "tasks.txt", "in/img.nii ; same.vtf ; alias/img.nii\n"
                                "alias/img.nii ; same.vtf ; in/./img.nii\n"
                                "in/img.nii ; same.vtf ; out/img.nii\n");
  VA_TRANSFORMBYFILE record;
  CString log;
  ASSERT_TRUE(VA_TransformBatchWithTaskFile(wide(root), wide(root / "tasks.txt"), &record, &log, true)) << lastMessage(ui);
  EXPECT_EQ(log.toUtf8(), "Transform using Task File\n1 out of 3 tasks were done\n"
                          "Line 1 : the output is a source of the task file\n"
                          "Line 2 : the output is a source of the task file\n"
                          "Line 3 : done : out/img.nii\n");
  // The source must be unchanged voxel for voxel after the batch.
  EXPECT_EQ(fileVoxels(root / "in" / "img.nii"), before);
}

// The dialogs hand their values out on OK only: the task dialog's record takes the flag as 0/1.
TEST(BatchDialogs, RecordsFilledOnOkOnly) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CString input = L"keep", results = L"keep";
  // The next prompt is answered with Cancel, so the strings must keep their "keep" values.
  ui.cancelValues();
  EXPECT_FALSE(TW_DlgBatchIO(&input, &results));
  EXPECT_EQ(input, L"keep");
  // One number and two strings answer the prompt; the strings become the input folder and the
  // results path.
  ui.answerValues({1}, {L"/data/in", L"/data/results.txt"});
  ASSERT_TRUE(TW_DlgBatchIO(&input, &results));
  EXPECT_EQ(input, L"/data/in");
  EXPECT_EQ(results, L"/data/results.txt");

  VA_TRANSFORMBYFILE record;
  record.threshold = 7;
  CString root, task;
  ui.cancelValues();
  EXPECT_FALSE(TW_DlgTransformBatch(&record, &root, &task));
  // On cancel the record keeps the threshold set before the call.
  EXPECT_EQ(record.threshold, 7);
  // The start values: flag off, 50 %, nearest neighbour.
  ASSERT_FALSE(ui.prompts.empty());
  // Prompt fields 2, 3 and 4 carry the flag, the threshold and the interpolation shown at the
  // start.
  EXPECT_EQ(ui.prompts.back()[2].number, 0);
  EXPECT_EQ(ui.prompts.back()[3].number, 50);
  EXPECT_EQ(ui.prompts.back()[4].number, 0);
  // Two answers are queued. The record ends with the second set's values, so the dialog prompts
  // again and does not take the first.
  ui.answerValues({1, 100, 2}, {L"/data/root", L"/data/tasks.txt"}).answerValues({1, 75, 3}, {L"/data/root", L"/data/tasks.txt"});
  ASSERT_TRUE(TW_DlgTransformBatch(&record, &root, &task));
  // A flag answered as 1 is stored in downscale.
  EXPECT_EQ(record.downscale, 1);
  EXPECT_EQ(record.threshold, 75);
  EXPECT_EQ(record.interpolation, 3);
  EXPECT_EQ(root, L"/data/root");
  EXPECT_EQ(task, L"/data/tasks.txt");
}

}  // namespace
