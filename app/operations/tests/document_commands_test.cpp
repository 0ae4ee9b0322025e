// The view's commands on documents and windows: closing a document with its save question, closing
// the other views, deleting splines, and de-identifying every volume set of a document (pydicom series with PHI, checked after export by dcmdump).
// The DICOM export of a layer holding void voxels, and the VIBE/GRASP merge into a new document.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "../../files/tests/DicomTestKit.h"
#include "BoundedRun.h"
#include "CommandTable.h"
#include "DocumentCommands.h"
#include "DocumentFile.h"
#include "EscAfter.h"
#include "LayerMerge.h"
#include "DrawShapes.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "dicom/DicomVolume.h"
#include "seriesmerge/VibeGraspMerge.h"
#include "TestFolder.h"

using namespace twk::optest;
namespace fs = std::filesystem;

TEST(DocumentCommands, CloseDocumentAsksOnlyAboutChangesAndCancelKeepsIt) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  int saves = 0;
  TW_DocumentHooks().saveDocument = [&saves](CDrawDoc*) { return ++saves > 0; };
  const struct {
    const char* what;
    bool modified;
    int answer;  // 0: no question
    bool closes;
    int saves;
  } cases[] = {{"unchanged", false, 0, true, 0},
               {"Cancel", true, IDCANCEL, false, 0},
               {"No", true, IDNO, true, 0},
               {"Yes", true, IDYES, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    saves = 0;
    ui.clear();
    CDrawDoc* doc = docs.open({twk::testkit::makeLayer(twk::testkit::makeVol(FRM_INT, 4, 4, 2, 1))});
    doc->SetModifiedFlag(c.modified);
    if (c.answer) ui.answerMessage(c.answer);
    const int before = Documents::openCount();
    twk::ops::OnCloseDocument(*Documents::viewOf(doc));
    EXPECT_EQ(Documents::openCount(), before - (c.closes ? 1 : 0));
    EXPECT_EQ(ui.messages.empty(), c.answer == 0);
    if (c.answer) {
      EXPECT_EQ(ui.messages[0], L"Document was modified. Would you like to save it?");
    }
    EXPECT_FALSE(ui.pendingAnswers());
    if (!c.closes) {
      EXPECT_TRUE(doc->IsModified());
      docs.close(doc);
    }
  }
  TW_DocumentHooks().saveDocument = nullptr;
}

TEST(DocumentCommands, OtherViewsCloseAndAViewWithoutAWindowIsSkipped) {
  Documents docs;
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(twk::testkit::makeVol(FRM_INT, 4, 4, 2, 1))});
  CDrawView* first = Documents::viewOf(doc);
  CDrawView* second = docs.addView(doc);
  CDrawView* windowless = docs.addView(doc);
  std::vector<CDrawView*> closed;
  TW_DocumentHooks().closeView = [&](CDrawView* v) {
    if (v == windowless) return false;
    closed.push_back(v);
    doc->RemoveView(v);
    return true;
  };
  twk::ops::CloseOtherViews(*first, 1);
  EXPECT_EQ(closed, std::vector<CDrawView*>{second});
  EXPECT_EQ(doc->Views().size(), 2u);
  TW_DocumentHooks().closeView = nullptr;
}

TEST(DocumentCommands, DeleteAllSplinesSaysWhenThereAreNone) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(twk::testkit::makeVol(FRM_INT, 4, 4, 2, 1))});
  const double plane[3] = {0, 0, 0};
  CDrawObj* polyline = new CDrawPoly(1, 0, false, 0, false, 0, plane);
  CDrawObj* spline = new CDrawPoly(1, 0, true, 0.5, false, 0, plane);
  doc->AddObject(&polyline, false);
  doc->AddObject(&spline, false);
  doc->SetSelection({spline});
  EXPECT_TRUE(doc->DeleteAllSplines());
  EXPECT_EQ(doc->objects.size(), 2u);  // the set and the plain polyline
  EXPECT_TRUE(doc->selection.empty());
  EXPECT_FALSE(doc->DeleteAllSplines());
  EXPECT_EQ(ui.lastMessage(), L"CDrawDoc::DeleteAllSplines : No splines were found");
}

namespace {

CVol* loadSeries(const fs::path& folder) {
  std::vector<CString> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(CString::fromUtf8(e.path().string()));
  std::sort(files.begin(), files.end());
  std::vector<const wchar_t*> list;
  for (const CString& f : files) list.push_back(f);
  return VA_LoadDicomVolume(list.data(), int(list.size()), false);
}

// A document of two volume sets, the CT series of one patient and the dynamic series of another.
CDrawDoc* twoPatients(Documents& docs) {
  CVol* ct = loadSeries(twk::dicomtest::fixtures() / "ct");
  CVol* dyn = loadSeries(twk::dicomtest::fixtures() / "dyn");
  EXPECT_TRUE(ct && dyn);
  if (!ct || !dyn) return nullptr;
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(ct)});
  twk::testkit::addSet(doc, {twk::testkit::makeLayer(dyn)});
  doc->SetModifiedFlag(false);
  return doc;
}

// Every PHI line of the document's volume sets.
std::vector<CString> recordsOf(CDrawDoc* d) {
  std::vector<CString> out;
  CString** lines = nullptr;
  int count = -1;
  EXPECT_TRUE(d->GetActiveSet()->ExtractDocumentPHIrecords(&lines, &count));
  for (int i = 0; i < count; ++i) {
    out.push_back(*lines[i]);
    delete lines[i];
  }
  pf_free(&lines);
  return out;
}

}  // namespace

// "Document Redraw Speed Test" from its row: a count of redraws no measurement needs is refused
// with the count at once; a count it takes stops at Esc, and the elapsed time is shown either way.
TEST(DocumentCommands, RedrawSpeedTestRefusesAnEndlessCountAndStopsAtEsc) {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(twk::testkit::makeVol(FRM_INT, 4, 4, 2, 1))});
  CDrawView* view = Documents::viewOf(doc);
  const int id = rowId("System", "Test > Document Redraw Speed Test");
  TWK_EXPECT_BOUNDED([&] {
    for (const double count : {2147483647.0, 10001.0}) {
      SCOPED_TRACE(count);
      ui.clear();
      ui.answerValues({count});
      ASSERT_TRUE(TW_DispatchCommand(id, view));
      EXPECT_EQ(ui.lastMessage(), FmtStr(L"CDrawView::TestRedrawSpeed : Number of redraws %d is more than 10000",
                                         int(count)));
    }
    ui.clear();
    ui.answerValues({10000});
    const twk::testing::EscAfterReports esc(3);
    ASSERT_TRUE(TW_DispatchCommand(id, view));
    EXPECT_TRUE(esc.Pressed());
    EXPECT_EQ(ui.lastMessage().Left(15), L"Elapsed time = ");
  });
}

TEST(Deidentify, EveryVolumeSetOfTheDocumentIsCleanedAndExportsCarryNoPhi) {
  ASSERT_TRUE(TWKDCM_Initialize());
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = twoPatients(docs);
  ASSERT_NE(doc, nullptr);
  CDrawSet* first = doc->GetActiveSet();
  // Cancel: true, nothing changed.
  ui.answerThreeButtons(1);
  EXPECT_TRUE(first->Deidentify(true));
  EXPECT_FALSE(doc->IsModified());
  // One box lists the records of both patients.
  const CString listed = ui.messages.back();
  EXPECT_EQ(ui.messageTypes.back(), twk::ScriptedUi::kThreeButtonsEntry);
  EXPECT_NE(listed.Find(L"PAT-B"), -1) << listed.toUtf8();
  EXPECT_NE(listed.Find(L"PAT-C"), -1) << listed.toUtf8();
  ui.answerThreeButtons(0);
  EXPECT_TRUE(first->Deidentify(true));
  EXPECT_TRUE(doc->IsModified());
  // Exported as DICOM, no file of either set holds the PHI any more.
  const fs::path out = twk::testing::testFolder() / "deidentify";
  fs::remove_all(out);
  int set = 0;
  for (CDrawObj* obj : doc->objects) {
    if (obj->kind != DRAWOBJ_SET || !static_cast<CDrawSet*>(obj)->IsVolumeSet()) continue;
    const fs::path folder = out / std::to_string(set++);
    fs::create_directories(folder);
    ASSERT_TRUE(CVol::SaveToDicom(static_cast<CDrawSet*>(obj)->GetBaseVol(), true,
                                  CString::fromUtf8((folder / "img.dcm").string()), nullptr, false, true, true, true,
                                  false));
  }
  ASSERT_EQ(set, 2);
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string dump = twk::dicomtest::run("dcmdump +U8 " + twk::dicomtest::quote(e.path().string()) + " 2>&1");
    for (const char* phi : {"PAT-B", "PAT-C", "Hans", "Test^One", "20230210", "20230301"})
      EXPECT_EQ(dump.find(phi), std::string::npos) << phi << " in " << e.path();
  }
  EXPECT_GT(files, 2);
  fs::remove_all(out);
  // Anonymous now: "No PHI is present", unmodified.
  doc->SetModifiedFlag(false);
  ui.clear();
  EXPECT_TRUE(first->Deidentify(true));
  EXPECT_EQ(ui.lastMessage(), L"No PHI is present");
  EXPECT_FALSE(doc->IsModified());
}

// "De-identify document" from its row on a document of two patients' series, stopped with Esc
// early or half-way: every record of both is as it was and the document unchanged, so that the
// user can run it again; run to its end, no record names either patient and the document is changed.
TEST(Deidentify, TheRowStoppedWithEscLeavesEveryRecordAsItWas) {
  ASSERT_TRUE(TWKDCM_Initialize());
  const int row = rowId("File", "DICOM > De-identify document");
  ASSERT_NE(row, 0);
  for (const int escAfter : {1, 10, -1}) {
    SCOPED_TRACE(escAfter);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CDrawDoc* doc = twoPatients(docs);
    ASSERT_NE(doc, nullptr);
    const std::vector<CString> listed = recordsOf(doc);
    ASSERT_FALSE(listed.empty());
    ui.answerThreeButtons(0);  // "Deidentify"
    {
      std::optional<twk::testing::EscAfterReports> esc;
      if (escAfter >= 0) esc.emplace(escAfter);
      TW_DispatchCommand(row, Documents::viewOf(doc));
      if (esc) {
        ASSERT_TRUE(esc->Pressed());
      }
    }
    EXPECT_FALSE(ui.pendingAnswers());
    if (escAfter >= 0) {
      EXPECT_EQ(recordsOf(doc), listed);
      EXPECT_FALSE(doc->IsModified());
    } else {
      EXPECT_TRUE(recordsOf(doc).empty());
      EXPECT_TRUE(doc->IsModified());
    }
  }
}

TEST(Deidentify, TheSaveQuestionCoversEveryVolumeSet) {
  ASSERT_TRUE(TWKDCM_Initialize());
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc* doc = twoPatients(docs);
  ASSERT_NE(doc, nullptr);
  const std::vector<CString> listed = recordsOf(doc);
  for (const CString id : {L"(0010,0020) PatientID : PAT-B", L"(0010,0020) PatientID : PAT-C"})
    ASSERT_NE(std::find(listed.begin(), listed.end(), id), listed.end()) << id.toUtf8();
  // "Deidentify and Save", then Cancel in the file picker: nothing changed, nothing written.
  ui.answerThreeButtons(0).cancelPicker();
  bool cancelled = false;
  EXPECT_FALSE(doc->Save(nullptr, Documents::viewOf(doc), true, true, true, &cancelled));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(recordsOf(doc), listed);
  EXPECT_FALSE(doc->IsModified());
  // With a name: the file holds no record of either patient; the document keeps them all.
  const CString path = CString::fromUtf8((twk::testing::testFolder() / "two_patients.twk").string());
  ui.clear();
  ui.answerThreeButtons(0).answerSaveFile(path);
  ASSERT_TRUE(doc->Save(nullptr, Documents::viewOf(doc), true, true, true)) << ui.lastMessage().toUtf8();
  EXPECT_EQ(recordsOf(doc), listed);
  std::unique_ptr<CDrawDoc> written(TW_LoadDocumentNoView(path, false));
  ASSERT_TRUE(written);
  for (const CString& line : recordsOf(written.get()))
    EXPECT_EQ(std::find(listed.begin(), listed.end(), line), listed.end()) << line.toUtf8();
}

// "Save Active Layer as DICOM " of a 32-bit integer layer holding void voxels asks the value they
// take, as "Save Active Layer As Image" does ("Specify new value for VOID voxels", an integer from
// 0): pydicom reads that value where the layer is void and the layer's own values elsewhere, in 16
// bits (the void takes no part in the width), and the layer keeps its voids. Cancel writes
// nothing. The files once held 16777215 in 32 bits, unasked.
TEST(DicomExport, VoidVoxelsTakeTheValueTheUserNames) {
  ASSERT_TRUE(TWKDCM_Initialize());
  const int row = rowId("File", "Save Active Layer as DICOM ");
  ASSERT_NE(row, 0);
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const DIM3D dims{5, 4, 3, 1};
  auto isVoid = [](int x, int y, int z) { return (x + y + z) % 4 == 0; };
  CVol* vol = makeVolume(FRM_INT, 32, dims, [&](int x, int y, int z, int) {
    return isVoid(x, y, z) ? double(VOID_INT_VALUE) : 100.0 + x + 10 * y + 1000 * z;
  });
  const double axial[6] = {1, 0, 0, 0, 1, 0};
  vol->SetOrientation(axial);
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(vol)});
  const std::vector<double> before = voxels(vol->frame);
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "Cancel" : "7");
    const fs::path out = twk::testing::testFolder() / (cancel ? "void_cancelled" : "void_series");
    fs::remove_all(out);
    fs::create_directories(out);
    ui.clear();
    ui.answerSaveFile(CString::fromUtf8((out / "s.dcm").string())).answerMessage(IDYES);
    if (cancel) ui.cancelValues();
    else ui.answerValues({7});
    TW_DispatchCommand(row, Documents::viewOf(doc));
    EXPECT_FALSE(ui.pendingAnswers());
    ASSERT_EQ(ui.prompts.size(), 1u);
    EXPECT_EQ(ui.prompts[0][0].label, L"Specify new value for VOID voxels");
    EXPECT_EQ(ui.prompts[0][0].kind, twk::PromptField::Kind::Int);
    EXPECT_EQ(ui.prompts[0][0].number, 0.0);
    EXPECT_EQ(voxels(vol->frame), before);
    if (cancel) {
      EXPECT_TRUE(fs::is_empty(out));
      continue;
    }
    // Bits allocated, then the pixels of each file by its slice position.
    const std::vector<double> read = pythonNumbers(
        "import glob, pydicom\n"
        "ds = sorted((pydicom.dcmread(f) for f in glob.glob('" + out.string() + "/*.dcm')), "
        "key=lambda d: float(d.ImagePositionPatient[2]))\n"
        "v = []\n"
        "for d in ds: v += [int(d.BitsAllocated)] + [int(p) for p in d.pixel_array.ravel()]\n"
        "print(','.join(str(x) for x in v))\n",
        {}, "dicom_void_export");
    std::vector<double> expected;
    for (int z = 0; z < dims.d; ++z) {
      expected.push_back(16);
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x) expected.push_back(isVoid(x, y, z) ? 7.0 : 100.0 + x + 10 * y + 1000 * z);
    }
    EXPECT_EQ(read, expected);
  }
}

// "Merge VIBE\GRASP Series" averages the first GRASP time points into the target the VIBE is
// scaled to: over the time points where a voxel holds a value. A 32-bit GRASP series of 200 whose
// third time point holds the void in half of the normalisation ROI gives the target 200 there, so
// the VIBE of 100 is scaled by 2 exactly, as on the 16-bit series without voids. The void once
// went into the sum as the value 16777215.
TEST(VibeGraspMerge, UndefinedPointsAreLeftOutOfTheTarget) {
  const int row = rowId("Workflows", "VIBE\\GRASP processing > Merge VIBE\\GRASP Series");
  ASSERT_NE(row, 0);
  const DIM3D vibeDims{8, 8, 4, 1}, graspDims{8, 8, 4, 4};
  auto inRoi = [](int x, int y, int) { return x >= 2 && x <= 5 && y >= 2 && y <= 5; };
  const struct {
    const char* what;
    FRMTYPE type;
    int bpv;
    double undefined;
  } cases[] = {{"defined everywhere", FRM_INT, 16, 200}, {"integer void", FRM_INT, 32, double(VOID_INT_VALUE)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Documents docs;
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    CVol* vibe = makeVolume(FRM_INT, 16, vibeDims, [](int, int, int, int) { return 100.0; }, L"/data/vibe.nii");
    CVol* roi = makeVolume(FRM_ROI, 1, vibeDims, [&](int x, int y, int z, int) { return inRoi(x, y, z) ? 1.0 : 0.0; },
                           L"/data/norm.roi");
    CVol* grasp = makeVolume(c.type, c.bpv, graspDims, [&](int x, int y, int z, int t) {
      return t == 2 && inRoi(x, y, z) && x < 4 ? c.undefined : 200.0;
    }, L"/data/grasp.nii");
    CDrawDoc* vibeDoc = docs.open({twk::testkit::makeLayer(vibe), twk::testkit::makeLayer(roi)}, L"/data/vibe.twk");
    docs.open({twk::testkit::makeLayer(grasp)}, L"/data/grasp.twk");
    const int before = Documents::openCount();
    // No turn (axis 3), no alignment search, three GRASP time points averaged.
    ui.answerValuesText({L"3", L"0"}).answerValues({0}).answerValues({3});
    TW_DispatchCommand(row, Documents::viewOf(vibeDoc));
    EXPECT_FALSE(ui.pendingAnswers()) << ui.lastMessage().toUtf8();
    const std::vector<CDrawDoc*> made = Documents::openedAfter(before);
    ASSERT_EQ(made.size(), 1u) << ui.lastMessage().toUtf8();
    const CVol* merged = made[0]->GetActiveSet()->GetBaseVol();
    ASSERT_EQ(merged->T(), 5);
    for (int z = 0; z < vibeDims.d; ++z)
      for (int y = 0; y < vibeDims.h; ++y)
        for (int x = 0; x < vibeDims.w; ++x)
          ASSERT_EQ(twk::voxelValue(merged->frame, x, y, z, 0), 200.0) << x << " " << y << " " << z;
  }
  TW_VibeGraspParms() = VA_VIBEGRASPPARMS();
}
