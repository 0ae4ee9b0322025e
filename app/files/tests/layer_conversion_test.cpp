// Layer conversions (ROI to labels, real to integer, signal to a real map, mosaic to volume), the
// duplicate of a layer, the VIBE/GRASP merge command and the atlas-document lookup, with the values
// each should give worked out in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "ExternalTools.h"
#include "FilesTestKit.h"
#include "DocumentFile.h"
#include "DocumentFolder.h"
#include "LayerConversions.h"
#include "LayerMerge.h"
#include "TestPaths.h"
#include "Vol.h"
#include "dicom/DicomVolume.h"
#include "seriesmerge/VibeGraspMerge.h"
#include "volume/VoxelAccess.h"

using namespace twk::filestest;
namespace fs = std::filesystem;

namespace {

// A document with one set of the given layers (all marked, the first active); the document owns them.
CDrawDoc* documentOf(std::vector<CVol*> volumes, const wchar_t* title = L"doc") {
  // Allocated with new and not held by a smart pointer: the document is listed by
  // TW_GetAllDocuments, and the fixture's TearDown deletes every listed document.
  auto* doc = new CDrawDoc;
  doc->SetTitle(title);
  auto* set = new CDrawSet(doc);
  for (CVol* v : volumes) set->AppendLayer(makeLayer(v));
  // Index 0 becomes the active layer; tests that need another layer active call SetActive
  // themselves.
  set->SetActive(0);
  CDrawObj* obj = set;
  // AddObject takes the address of a CDrawObj pointer, hence the base-class variable obj rather
  // than the set itself.
  doc->AddObject(&obj, true);
  return doc;
}

// Fixture for the conversion tests; TearDown also frees documents that conversions open on their
// own, such as the mosaic split's and the VIBE/GRASP merge's.
class LayerConversion : public DocumentFileTest {
 protected:
  void TearDown() override {
    // Every open document is deleted here, including those a test never stored, before the base
    // fixture tears down.
    for (CDrawDoc* doc : TW_GetAllDocuments()) delete doc;
    DocumentFileTest::TearDown();
  }
  // t defaults to 0 so 3D layers can be read with three coordinates.
  static double voxel(const CVol* v, int x, int y, int z, int t = 0) { return twk::voxelValue(v->frame, x, y, z, t); }
};

// The ROI from makeVolume is set where x + y + z is even, so the integer layer must hold 1 there
// and 0 elsewhere, e.g. 1 at (1,1,0) and 0 at (1,0,0). It is appended as the third layer, made
// active, and named from the ROI with _integer before the extension.
TEST_F(LayerConversion, RoiBecomesAnIntegerLayerOfOnesUnlessTwoRoisAreMarked) {
  CDrawDoc* doc = documentOf({makeVolume(FRM_INT, 6, 5, 3, 1, L"base.nii", 16), makeVolume(FRM_ROI, 6, 5, 3, 1, L"lesion.im")});
  CDrawSet* set = doc->GetActiveSet();
  ASSERT_TRUE(twk::files::RoiToIntegerLayer(*set));
  ASSERT_EQ(set->NumLayers(), 3);
  EXPECT_EQ(set->GetActive(), 2);
  const CVol* labels = set->GetActiveVol();
  EXPECT_EQ(labels->name, L"lesion_integer.im");
  EXPECT_TRUE(labels->IsINT());
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) ASSERT_EQ(voxel(labels, x, y, z), (x + y + z) % 2 == 0 ? 1.0 : 0.0);
  // A second marked ROI: the ambiguity, without a prefix, and nothing added.
  set->AppendLayer(makeLayer(makeVolume(FRM_ROI, 6, 5, 3, 1, L"other.im")));
  // Clears recorded messages so the check below sees only what the refused call reports.
  ui.clear();
  EXPECT_FALSE(twk::files::RoiToIntegerLayer(*set));
  EXPECT_EQ(ui.messages, std::vector<CString>{TW_AMBIGUOUS_LAYERS});
  // Four layers: the base, the first ROI, its integer layer and the new ROI; the refused call
  // appended none.
  EXPECT_EQ(set->NumLayers(), 4);
}

// The first call prompts for the bit count, and the 8 answered, not the 16 passed, sets the
// result's bits per voxel. The real layer is removed and its integer version appended, which is
// why t1.nii ends up at index 0.
TEST_F(LayerConversion, RealToIntegerReplacesTheRealLayerOrRefusesValuesOutOfRange) {
  CDrawDoc* doc = documentOf({makeVolume(FRM_REAL, 6, 5, 3, 1, L"map.nii"), makeVolume(FRM_INT, 6, 5, 3, 1, L"t1.nii", 16)});
  CDrawSet* set = doc->GetActiveSet();
  ui.answerValues({8});
  ASSERT_TRUE(twk::files::VolumeConversion_REALtoINT(*set, 16, true));
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetLayerVol(0)->name, L"t1.nii");
  const CVol* converted = set->GetLayerVol(1);
  EXPECT_EQ(converted->name, L"map_integer");
  EXPECT_EQ(converted->frame->bpv, 8);
  // At x = 2, z = 1 on row y = 4 the real value is (2 + 40 + 100) / 4 = 35.5, so the integer voxel
  // must be 36.
  for (int z = 0; z < 3; ++z)  // the real voxels are (x + 10y + 100z) / 4, rounded half away from zero
    for (int x = 0; x < 6; ++x) ASSERT_EQ(voxel(converted, x, 4, z), std::floor((x + 40 + 100 * z) / 4.0 + 0.5));

  // A negative value cannot be held: refused with the range, the set unchanged.
  CVol* signedMap = makeVolume(FRM_REAL, 6, 5, 3, 1, L"signed.nii");
  // One voxel at -3.5 makes the range check fail; 61.25 in the expected message is the largest
  // real voxel, (5 + 40 + 200) / 4 at (5,4,2).
  twk::setVoxelValue(signedMap->frame, 1, 1, 1, 0, -3.5);
  set->AppendLayer(makeLayer(signedMap));
  // t1 is unmarked and the signed map made active before the second call, which passes 8 bits and
  // false and has no answer queued.
  set->SetLayerMarked(set->GetLayerVol(0), false);
  set->SetActive(2);
  ui.clear();
  EXPECT_FALSE(twk::files::VolumeConversion_REALtoINT(*set, 8, false));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::VolumeConversion_REALtoINT : Values from -3.5 to 61.25 do not fit the range 0 .. 255 of 8 bits");
  EXPECT_EQ(set->NumLayers(), 3);
  // The refused call leaves the signed map in place and active.
  EXPECT_EQ(set->GetActiveVol(), signedMap);
}

// The real map copies the integer voxels, e.g. 5 + 10·4 + 100·2 = 245 at (5,4,2), takes _real
// before the extension and becomes active.
TEST_F(LayerConversion, SignalToRealMapAndDuplicate) {
  CDrawDoc* doc = documentOf({makeVolume(FRM_INT, 6, 5, 3, 1, L"t1.nii", 16), makeVolume(FRM_ROI, 6, 5, 3, 1, L"roi.im")});
  CDrawSet* set = doc->GetActiveSet();
  ASSERT_TRUE(twk::files::SiVolumeToParamMap(*set));
  const CVol* real = set->GetActiveVol();
  EXPECT_EQ(real->name, L"t1_real.nii");
  EXPECT_TRUE(real->IsReal());
  EXPECT_EQ(voxel(real, 5, 4, 2), 5 + 40 + 200);

  set->SetActive(0);
  // A distinct filter level on the source shows that the copy carries the layer's settings as well
  // as its voxels.
  set->GetLayer(0)->filter.level = 77;
  ASSERT_TRUE(twk::files::CloneLayer(*set));
  EXPECT_EQ(set->GetActiveVol()->name, L"t1_copy");
  EXPECT_EQ(set->GetActiveLayer()->filter.level, 77);
  EXPECT_EQ(0, std::memcmp(set->GetActiveVol()->frame->data, set->GetLayerVol(0)->frame->data,
                           size_t(PR_FrameMemSize(set->GetLayerVol(0)->frame))));
}

// The script writes two single-frame DICOM files; loaded together they form a mosaic layer of
// depth 1 with two time points, which the split turns into an 8 × 8 × 7 volume per time point in a
// new document.
TEST_F(LayerConversion, MosaicSplitsIntoItsTilesInANewDocument) {
  const std::string out = (fs::path(scratch_.folder().toUtf8()) / "mosaic").string();
  std::string log;
  ASSERT_EQ(twk::test::runCommand("/usr/bin/python3 " + std::string(TWK_SOURCE_DIR) +
                                      "/platform/basalt/dicom/testdata/make_series.py mosaictiles " + out,
                                  &log),
            0)
      << log;
  const CString files[] = {CString::fromUtf8(out + "/tiles_0.dcm"), CString::fromUtf8(out + "/tiles_1.dcm")};
  // list points into the CStrings held by files, which stay alive while the volume loads.
  const wchar_t* list[] = {files[0], files[1]};
  CVol* mosaic = VA_LoadDicomVolume(list, 2, false);
  ASSERT_TRUE(mosaic);
  ASSERT_EQ(mosaic->D(), 1);
  ASSERT_EQ(mosaic->T(), 2);
  CDrawDoc* doc = documentOf({mosaic});
  ASSERT_TRUE(twk::files::Convert2DmosaicToVolume(*doc->GetActiveSet(), false));
  EXPECT_TRUE(ui.prompts.empty());  // the count stands in the header
  const std::vector<CDrawDoc*> all = TW_GetAllDocuments();
  ASSERT_EQ(all.size(), 2u);
  // The new document follows the source in the list, hence index 1.
  CDrawDoc* made = all[1];
  const CVol* vol = made->GetActiveSet()->GetBaseVol();
  ASSERT_EQ(vol->W(), 8);
  ASSERT_EQ(vol->H(), 8);
  ASSERT_EQ(vol->D(), 7);
  ASSERT_EQ(vol->T(), 2);
  for (int t = 0; t < 2; ++t)
    for (int k = 0; k < 7; ++k) ASSERT_EQ(voxel(vol, 3, 5, k, t), 10 * k + 3 + 10 + 100 * t) << k << " " << t;
  EXPECT_TRUE(made->IsModified());

  // A count the tiles cannot hold is refused by the split, nothing made.
  ui.answerValues({5});
  // With true the split asks for the tile count; 5 is answered and rejected, and the number of
  // documents stays 2.
  EXPECT_FALSE(twk::files::Convert2DmosaicToVolume(*doc->GetActiveSet(), true));
  EXPECT_EQ(TW_GetAllDocuments().size(), 2u);
}

TEST_F(LayerConversion, MergeAsksItsValuesAndRefusesMoreThanTwoDocuments) {
  const SPC spc{2, 2, 3};
  // A Gaussian bump around (10,9,3); the VIBE volume holds twice the GRASP value at every voxel,
  // and all four GRASP frames are equal.
  auto blob = [](int x, int y, int z) { return 100.0 + 50.0 * std::exp(-((x - 10) * (x - 10) + (y - 9) * (y - 9) + (z - 3) * (z - 3)) / 30.0); };
  CVol* vibe = makeVolume(FRM_INT, 20, 18, 6, 1, L"vibe.nii", 16);
  CVol* grasp = makeVolume(FRM_INT, 20, 18, 6, 4, L"grasp.nii", 16);
  for (int z = 0; z < 6; ++z)
    for (int y = 0; y < 18; ++y)
      for (int x = 0; x < 20; ++x) {
        twk::setVoxelValue(vibe->frame, x, y, z, 0, 2 * blob(x, y, z));
        for (int t = 0; t < 4; ++t) twk::setVoxelValue(grasp->frame, x, y, z, t, blob(x, y, z));
      }
  vibe->spc = grasp->spc = spc;
  CDrawDoc* vibeDoc = documentOf({vibe}, L"vibe");
  documentOf({grasp}, L"grasp");
  // With a third document open the merge is refused; deleting it leaves only the VIBE and GRASP
  // documents for the second call.
  CDrawDoc* third = documentOf({makeVolume(FRM_INT, 4, 4, 2, 1, L"x.nii", 16)}, L"third");
  EXPECT_FALSE(twk::files::ConcatenateVibeGrasp(*vibeDoc->GetActiveSet()));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::ConcatenateVibeGrasp : Exactly two open documents are required");
  delete third;

  // No ROI: asked whether to go on; axis 1.6 is stored as 2; no "norm layer" in the result.
  ui.clear();
  // Answers are queued in the order the merge asks: Yes to going on without a normalisation ROI,
  // the text fields 1.6 and 0, then the values 5 and 2.
  ui.answerMessage(IDYES).answerValuesText({L"1.6", L"0"}).answerValues({5}).answerValues({2});
  ASSERT_TRUE(twk::files::ConcatenateVibeGrasp(*vibeDoc->GetActiveSet()));
  EXPECT_EQ(ui.messages.front(), L"Normalization ROI over VIBE is not present.\nProceed anyway?");
  EXPECT_EQ(TW_VibeGraspParms().axis, 2);
  EXPECT_EQ(TW_VibeGraspParms().graspFrames, 2);
  const std::vector<CDrawDoc*> all = TW_GetAllDocuments();
  // VIBE, GRASP and the merged document, which is appended last.
  ASSERT_EQ(all.size(), 3u);
  const CDrawSet* merged = all[2]->GetActiveSet();
  ASSERT_EQ(merged->NumLayers(), 1);
  EXPECT_EQ(merged->GetBaseVol()->T(), 5);
  EXPECT_EQ(merged->FindVolumeLayer(L"norm layer", true), -1);
  // TW_VibeGraspParms returns a shared object that keeps the answers; resetting it to
  // default-constructed parameters keeps later tests from starting with them.
  TW_VibeGraspParms() = VA_VIBEGRASPPARMS();
}

TEST_F(LayerConversion, AtlasDocumentIsFoundByAPartOfItsTitle) {
  documentOf({makeVolume(FRM_INT, 4, 4, 2, 1, L"a.nii", 16)}, L"Mouse brain ATLAS v2");
  documentOf({makeVolume(FRM_INT, 4, 4, 2, 1, L"b.nii", 16)}, L"case 12");
  CDrawDoc* mouse = TW_GetDocumentWithNameParts(L"Mouse");
  ASSERT_TRUE(mouse);
  EXPECT_EQ(mouse->GetTitle(), L"Mouse brain ATLAS v2");
  EXPECT_EQ(TW_GetDocumentWithNameParts(L"Rat"), nullptr);
  documentOf({makeVolume(FRM_INT, 4, 4, 2, 1, L"c.nii", 16)}, L"mouse atlas old");
  ui.clear();
  // Matching ignores case: once mouse atlas old exists, the part mouse fits both titles and the
  // lookup returns null with a message, whereas a case-sensitive match would have found only one.
  EXPECT_EQ(TW_GetDocumentWithNameParts(L"mouse"), nullptr);
  EXPECT_EQ(ui.lastMessage(), L"TW_GetDocumentWithNameParts : More than one suitable document is present");
}

// The ROI's tissue T1 is written by Save and read back by TW_LoadDocumentNoView, while the non-ROI
// layer 0 reads back 0.
TEST_F(LayerConversion, RoiTissueT1IsKeptByTheDocument) {
  std::unique_ptr<CDrawDoc> doc(makeFixtureDocument());
  CVol* roi = doc->GetActiveSet()->GetLayerVol(2);
  ASSERT_TRUE(roi->IsROI());
  roi->tissue.t1 = 1.375;
  const CString path = scratch_.file("t1.twk");
  ASSERT_TRUE(doc->Save(path, nullptr, false, false, false));
  std::unique_ptr<CDrawDoc> back(TW_LoadDocumentNoView(path, false));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetActiveSet()->GetLayerVol(2)->tissue.t1, 1.375);
  EXPECT_EQ(back->GetActiveSet()->GetLayerVol(0)->tissue.t1, 0.0);
}

TEST_F(LayerConversion, FolderOfDocumentsOpensEveryDocument) {
  const std::string folder = (fs::path(scratch_.folder().toUtf8()) / "docs").string();
  fs::create_directories(folder);
  ui.clear();
  EXPECT_FALSE(TWK_LoadAllTwkDocuments(CString::fromUtf8(folder)));
  EXPECT_EQ(ui.lastMessage(), L"TWK_LoadAllTwkDocuments : No TWK files are found");
  for (const char* name : {"a.twk", "b.twk"}) {
    // The documents saved in this loop are deleted at the end of each pass, before the folder is
    // loaded.
    std::unique_ptr<CDrawDoc> doc(makeFixtureDocument());
    ASSERT_TRUE(doc->Save(CString::fromUtf8(folder + "/" + name), nullptr, false, false, false));
  }
  std::ofstream(folder + "/notes.txt") << "not a document\n";
  ASSERT_TRUE(TWK_LoadAllTwkDocuments(CString::fromUtf8(folder)));
  EXPECT_EQ(TW_GetAllDocuments().size(), 2u);
}

}  // namespace
