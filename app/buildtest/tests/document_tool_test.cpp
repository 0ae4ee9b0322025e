// twk_abt_document: a case document opened as the program opens it hands the host the settings it
// was made with (model, conversions, input function, requested outputs), holds the seed box, opens
// on the stored slice, and its drawn contour meets the voxels it was drawn through there; options
// it cannot carry out end it without a document.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "DocHooks.h"
#include "DocTestKit.h"
#include "DocumentFile.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DynExp.h"
#include "HighObj.h"
#include "ImageOpen.h"
#include "KineticModelHost.h"
#include "PresetSnapshot.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TestViews.h"
#include "TwkMem.h"
#include "VectorRaster.h"
#include "VectorRois.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "volume/VoxelAccess.h"

namespace {

namespace fs = std::filesystem;

// Sizes shared by the series, the ROI and the checks: 12 x 10 x 3 voxels over 4 frames, so a slice
// holds 120 voxels and the volume 360.
constexpr int kW = 12, kH = 10, kD = 3, kT = 4;

// Each test gets a fresh folder with the series, ROI, input function and polylines written into
// it, and one kinetic-model host that both the dynamic-experiment code and the documents use;
// TearDown undoes these steps in reverse.
class DocumentTool : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = twk::testing::testFolder("abt_document_tool");
    fs::create_directories(folder_);
    TW_EditOptions().tempFolder = CString::fromUtf8(folder_.string());
    TW_EditOptions().loadDmdbFromTwk = 1;
    views_.install();
    // The host must load its model domain before it is handed over; a failed load stops the test
    // here.
    ASSERT_TRUE(host_.LoadDomain(CString(KINMODELS_LIBRARY)));
    TW_SetDynExpHost(&host_);
    TW_SetDocumentDynExp(&host_);
    // A 4D series on 2 s frames and a ROI, the layer images of the document.
    CVol* series = twk::testkit::makeVol(FRM_REAL, kW, kH, kD, kT, L"series");
    // Frames at 0, 2, 4 and 6 s, each with equal start and end time.
    for (int t = 0; t < kT; ++t) series->dyn[t].time = series->dyn[t].timeEnd = 2.0 * t;
    for (int t = 0; t < kT; ++t)
      for (int z = 0; z < kD; ++z)
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x) twk::setVoxelValue(series->frame, x, y, z, t, 100 + x + y + 10 * t);
    ASSERT_TRUE(VA_RAW_VolSaveFile(path("data.im"), series->frame, -1, &series->spc, nullptr, nullptr, nullptr, 1, 0,
                                   nullptr, nullptr, series->dyn, true));
    // The tool reads data.im from disk, so the volume is no longer needed once it is saved.
    delete series;
    CVol* roi = twk::testkit::makeVol(FRM_ROI, kW, kH, kD, 1, L"roi");
    // A single set bit at (2, 2, 1) keeps the ROI layer from being empty.
    twk::setRoiBit(roi->frame, 2, 2, 1, 0, true);
    ASSERT_TRUE(VA_RAW_VolSaveFile(path("roi.im"), roi->frame, 0, &roi->spc, nullptr, nullptr, nullptr, 1, 0, nullptr,
                                   nullptr, nullptr, true));
    delete roi;
    // Four time/value samples; the test later reads back times[3] = 6 and values[1] = 180.
    write("Arterial.txt", "0 100\n2 180\n4 150\n6 130\n");
    // A rectangle around the centres of voxels 3..8 (x) and 2..6 (y) on slice 1: those 6 x 5 voxels.
    write("contour.txt", "closed\n3.2 2.2 1.5\n8.8 2.2 1.5\n8.8 6.8 1.5\n3.2 6.8 1.5\n");
    // A closed polyline of one point, which the failure cases expect the tool to reject with exit
    // code 1.
    write("point.txt", "closed\n3 2 1.5\n");
  }
  void TearDown() override {
    // Documents are closed while the view hooks are still installed, so each closed document's
    // views are removed and the document is deleted.
    TW_CloseAllDocumentsBut(nullptr, false);
    TW_SetDynExpHost(nullptr);
    TW_SetDocumentDynExp(nullptr);
    views_.uninstall();
    fs::remove_all(folder_);
  }
  CString path(const char* name) const { return CString::fromUtf8((folder_ / name).string()); }
  void write(const char* name, const char* text) const { std::ofstream(folder_ / name) << text; }
  // The tool's exit code, run in the folder.
  int tool(const std::string& options) const {
    const std::string command = "cd '" + folder_.string() + "' && '" + ABT_DOCUMENT_TOOL + "' --plugin '" +
                                KINMODELS_LIBRARY + "' " + options + " > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path folder_;
  twk::testing::PresetSnapshot presets_;
  CDynExp host_;
  twk::ScriptedUi ui_;
  twk::ScopedUi scoped_{ui_};
  twk::abt::TestViews views_;
};

TEST_F(DocumentTool, TheOpenedDocumentHandsOverItsSettingsAndItsContourMeetsItsVoxels) {
  ASSERT_EQ(tool("--model 9 --free 4,8 --tissue-conc 2,50 --ifunc-conc 2,40,0.45 --ifunc Arterial.txt "
                 "--requested 1,0,1 --seed-box 1,1,0,4,3,2 --slice 1 --polyline contour.txt case.twk data.im roi.im"),
            0);
  CDrawDoc* doc = TW_OpenImageDocument(path("case.twk"), true, false);
  ASSERT_NE(doc, nullptr) << ui_.lastMessage().toUtf8();
  CDrawSet* set = doc->GetActiveSet();
  CDrawView* view = doc->GetActiveOrFirstView();
  ASSERT_TRUE(set && view);
  // Layer 0 is the 4-frame series and layer 1 the ROI, in the order the files were given.
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetLayerVol(0)->T(), kT);
  EXPECT_TRUE(set->GetLayerVol(1)->IsROI());

  // The kinetic-model block.
  EXPECT_EQ(host_.GetCurrentModel(), 9);
  double free[DYNEXP_MAX_FREE_PARMS] = {};
  ASSERT_TRUE(host_.GetFreeParms(9, free));
  EXPECT_EQ(free[0], 4.0);
  EXPECT_EQ(free[1], 8.0);
  // --tissue-conc 2,50 gives method 2 and r1 50; --ifunc-conc 2,40,0.45 adds a haematocrit of
  // 0.45.
  EXPECT_EQ(host_.tissueConc.method, 2u);
  EXPECT_EQ(host_.tissueConc.r1, 50.0);
  EXPECT_EQ(host_.ifuncConc.method, 2u);
  EXPECT_EQ(host_.ifuncConc.r1, 40.0);
  EXPECT_EQ(host_.ifuncConc.hct, 0.45);
  ASSERT_EQ(host_.NumberIfuncs(), 1);
  ASSERT_EQ(host_.ifunc[0].count, 4);
  EXPECT_EQ(host_.ifunc[0].times[3], 6.0);
  EXPECT_EQ(host_.ifunc[0].values[1], 180.0);
  int requested[DYNEXP_NUM_OUTPUTS] = {};
  host_.GetParmReq(requested, DYNEXP_NUM_OUTPUTS);
  // --requested set only the first three outputs, so the fourth must still be 0.
  EXPECT_EQ(std::vector<int>(requested, requested + 4), (std::vector<int>{1, 0, 1, 0}));

  // The seed box, the stored slice and the contour.
  const std::vector<CDrawSet*> seeds = TW_CollectVectRoiObjects(set);
  int count = int(seeds.size());
  ASSERT_EQ(count, 1);
  const HIGHOBJ box = *seeds[0]->vroi;
  // --seed-box 1,1,0,4,3,2 lists the lower corner first and then the upper corner.
  EXPECT_EQ((std::vector<double>{box.x0, box.y0, box.z0, box.x1, box.y1, box.z1}),
            (std::vector<double>{1, 1, 0, 4, 3, 2}));
  const VA_VOLPROJ* shown = set->FindViewProjection(view);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->slice, 1);
  EXPECT_EQ(shown->filmView, 0);
  CDrawPoly* contour = nullptr;
  // Keeps the last polyline object found in the document.
  for (CDrawObj* obj : doc->objects)
    if (obj->kind == DRAWOBJ_POLY) contour = static_cast<CDrawPoly*>(obj);
  ASSERT_NE(contour, nullptr);
  EXPECT_TRUE(contour->closed);
  // The contour is rasterized into a new empty ROI layer, so the bit set in roi.im is not counted.
  ASSERT_TRUE(set->NewRoiLayer(false));
  CVol* drawn = set->GetActiveVol();
  ASSERT_TRUE(TW_RasterizeContoursToRoi(contour, view));
  int inside = 0, outside = 0;
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        // Slice 1 with x from 3 to 8 and y from 2 to 6: 6 x 5 = 30 voxels.
        const bool in = z == 1 && x >= 3 && x < 9 && y >= 2 && y < 7;
        (in ? inside : outside) += twk::roiBit(drawn->frame, x, y, z, 0) == in;
      }
  EXPECT_EQ(inside, 30);
  EXPECT_EQ(outside, kW * kH * kD - 30);
}

// Exit code 2 marks malformed option values (too few numbers, a non-number); exit code 1 marks
// inputs that cannot be used (missing files, a one-point polyline, model 999).
TEST_F(DocumentTool, OptionsItCannotCarryOutWriteNoDocument) {
  const struct {
    const char* options;
    int exit;
  } cases[] = {
      {"--seed-box 1,2,3 bad.twk data.im", 2},
      {"--tissue-conc 2 bad.twk data.im", 2},
      {"--ifunc-conc x bad.twk data.im", 2},
      {"--model 9 --ifunc missing.txt bad.twk data.im", 1},
      {"--slice 1 --polyline point.txt bad.twk data.im", 1},
      {"--slice 1 --polyline missing.txt bad.twk data.im", 1},
      {"--model 999 bad.twk data.im", 1},
      {"bad.twk missing.im", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(tool(c.options), c.exit);
    EXPECT_FALSE(fs::exists(folder_ / "bad.twk"));
    // Removing any leftover bad.twk keeps one case's output from failing the next case's check.
    fs::remove(folder_ / "bad.twk");
  }
}

}  // namespace
