// Commands of the menus that end without their result, run from their rows with a scripted UI: a
// cancelled question, a refused value or nothing to do leaves the document's layers and its modified
// flag as they were; so does a run that changes nothing in its document (a result in a new
// document, values it has already, a second run on its own result).

#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "OperationsTestKit.h"
#include "QtTestApp.h"
#include "ScriptedUi.h"
#include "VectorRois.h"

namespace {

using twk::optest::Documents;
using twk::optest::makeVolume;
using twk::testkit::makeLayer;

QApplication& app() { return twk::testkit::qtApp(); }

// Axial patient geometry: rows along x, columns along y, slices along z from the first position.
void setAxialGeometry(CVol* vol, DPOINT3D first) {
  const double orient[6] = {1, 0, 0, 0, 1, 0};
  std::copy(orient, orient + 6, vol->orient);
  pf_free(&vol->imgPos);
  vol->imgPos = static_cast<DPOINT3D*>(pf_calloc(int64_t(vol->D()) * int64_t(sizeof(DPOINT3D))));
  for (int z = 0; z < vol->D(); ++z) vol->imgPos[z] = DPOINT3D{first.x, first.y, first.z + z * vol->spc.z};
}

// A signal volume (3D, or 4D with three time points) with its geometry, and with roi an ROI of two
// separate blocks.
CDrawDoc* openSignal(Documents& docs, bool roi, int timePoints = 1, const wchar_t* path = L"/data/signal.twk") {
  CVol* signal = makeVolume(FRM_INT, 16, DIM3D{12, 10, 4, timePoints},
                            [](int x, int y, int z, int t) { return 100 + 5 * x + 3 * y + 7 * z + 11 * t; },
                            L"/data/signal.nii");
  setAxialGeometry(signal, DPOINT3D{-6, -5, 0});
  std::vector<CDrawVol*> layers{makeLayer(signal)};
  if (roi) {
    CVol* blocks = makeVolume(FRM_ROI, 1, DIM3D{12, 10, 4, 1}, [](int x, int y, int z, int) {
      return z >= 1 && z <= 2 && y >= 2 && y <= 6 && ((x >= 1 && x <= 3) || (x >= 7 && x <= 10)) ? 1.0 : 0.0;
    }, L"/data/blocks.nii");
    setAxialGeometry(blocks, DPOINT3D{-6, -5, 0});
    layers.push_back(makeLayer(blocks));
  }
  return docs.open(layers, path);
}

// Each row, on a document where it ends without its result (asked and cancelled, given a value it
// refuses, or finding nothing to do), leaves the documents' layers and modified flags as they were.
TEST(UnchangedDocuments, CommandsEndingWithoutAResultKeepTheModifiedFlag) {
  app();
  const auto cancel = [](twk::ScriptedUi& ui) { ui.cancelValues(); };
  const auto nothing = [](twk::ScriptedUi&) {};
  const struct {
    const char* group;
    const char* path;
    std::function<CDrawDoc*(Documents&)> open;
    std::function<void(twk::ScriptedUi&)> answers;
    // The last message shown, or the first field of the last prompt when the command ended at a
    // prompt; empty: nothing shown; null: not checked.
    const char* shown;
  } cases[] = {
      {"Vector", "Enclose connected components by Vector ROIs",
       [](Documents& d) {
         // The components are enclosed once already: the second run finds them all.
         CDrawDoc* doc = openSignal(d, true);
         const int id = twk::optest::rowId("Vector", "Enclose connected components by Vector ROIs");
         twk::ScriptedUi first;
         twk::ScopedUi installed(first);
         TW_DispatchCommand(id, Documents::viewOf(doc));
         EXPECT_EQ(first.lastMessage(), CString(L"2 VROIs were created"));
         return doc;
       },
       nothing, "No new VROIs were created because matching VROI instances were present"},
      {"File", "DICOM > Minimize DICOM headers in Current Document", [](Documents& d) { return openSignal(d, true); },
       nothing, ""},
      {"Register", "Using Orientation\\Position tags",
       [](Documents& d) {
         openSignal(d, false, 1, L"/data/moving.twk");
         return openSignal(d, false);
       },
       cancel, "Interpolation : 0-Nearest Neighbor, 1-Linear"},
      {"Volume", "Set Volume Orientation", [](Documents& d) { return openSignal(d, false); },
       [](twk::ScriptedUi& ui) { ui.answerValuesText({L"XXYYZZ"}); },
       "CVol::SetSpecifiedOrientation3AXIS : Orientation letters should be three pairs of opposite directions"},
      {"Volume", "Change Patient Position and Orientation", [](Documents& d) { return openSignal(d, false); }, cancel,
       nullptr},
      {"Volume", "Crop > Extract specified dynamic points", [](Documents& d) { return openSignal(d, false, 3); },
       cancel, "Enter dynamic indices (base 1) separated by commas"},
      {"Volume", "Set DICOM tags > set TR (Repetition Time)", [](Documents& d) { return openSignal(d, false); }, cancel,
       nullptr},
      {"ROI", "Extract ROIs from LabelMap", [](Documents& d) { return openSignal(d, false); }, cancel, nullptr},
      {"ROI", "Local Otsu threshold to ROI", [](Documents& d) { return openSignal(d, false); }, cancel,
       "Local radius (vox)"},
      {"ROI", "Band of Average Signal", [](Documents& d) { return openSignal(d, true); }, cancel, nullptr},
      {"ROI", "Remove \"Salt and Pepper\" artefacts", [](Documents& d) { return openSignal(d, true); }, cancel, nullptr},
      {"ROI", "Zone Peel", [](Documents& d) { return openSignal(d, true); },
       [](twk::ScriptedUi& ui) { ui.answerValuesText({L"1", L"2"}); }, "CDrawSet::RoiOnionPeel : Number of layers 1 should be at least 2"},
      {"ROI", "Split ROI with Threshold > using initial Threshold", [](Documents& d) { return openSignal(d, true); },
       cancel, "Threshold"},
      {"Vector", "Delete All Splines", [](Documents& d) { return openSignal(d, false); }, nothing,
       "CDrawDoc::DeleteAllSplines : No splines were found"},
      {"Transform", "Discard Alignment", [](Documents& d) { return openSignal(d, false); }, nothing, ""},
      {"Dynamic Analysis", "Dynamic Dimension support > Replace Echo Time  with TSL",
       [](Documents& d) { return openSignal(d, false, 3); }, nothing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " > " + c.path);
    Documents docs;
    CDrawDoc* doc = c.open(docs);
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    const std::vector<CDrawDoc*> open = TW_GetAllDocuments();
    std::vector<int> layers;
    std::vector<size_t> objects;
    for (CDrawDoc* each : open) {
      each->SetModifiedFlag(false);
      layers.push_back(each->GetActiveSet()->NumLayers());
      objects.push_back(each->objects.size());
    }
    c.answers(ui);
    const int id = twk::optest::rowId(c.group, c.path);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(TW_OperationBound(TW_FindCommandRow(id)->operation));
    TW_DispatchCommand(id, Documents::viewOf(doc));
    EXPECT_FALSE(ui.pendingAnswers());
    if (c.shown) {
      const bool prompt = !ui.messageTypes.empty() && ui.messageTypes.back() == twk::ScriptedUi::kPromptEntry;
      EXPECT_EQ(prompt ? ui.prompts.back().front().label : ui.lastMessage(), CString::fromUtf8(c.shown));
    }
    ASSERT_EQ(TW_GetAllDocuments(), open);
    for (size_t i = 0; i < open.size(); ++i) {
      EXPECT_FALSE(open[i]->IsModified()) << i;
      EXPECT_EQ(open[i]->GetActiveSet()->NumLayers(), layers[i]) << i;
      EXPECT_EQ(open[i]->objects.size(), objects[i]) << i;
    }
  }
}

// Rows whose run changes nothing in the document they run on leave its modified flag as it was:
// those whose result is a new document (the source keeps its flag), those given the values it has
// already, and those run a second time on their own result (each marks the document on its first
// run, when it changes something).
TEST(UnchangedDocuments, RunsThatChangeNothingLeaveTheFlag) {
  app();
  const auto same = [](twk::ScriptedUi& ui) { ui.answerValues({}); };
  const auto nothing = [](twk::ScriptedUi&) {};
  const auto tr = [](twk::ScriptedUi& ui) { ui.answerValuesText({L"5.5"}); };
  const struct {
    const char* group;
    const char* path;
    std::function<CDrawDoc*(Documents&)> open;
    std::function<void(twk::ScriptedUi&)> answers;
    bool twice;        // run once first (which marks the document), then again
    bool newDocument;  // the run's result is a new document
    const wchar_t* said = nullptr;  // the one message of a run that changes nothing, where it says so
  } cases[] = {
      {"ROI", "Crop Volume By ROI", [](Documents& d) { return openSignal(d, true); }, nothing, false, true},
      {"Volume", "Crop > Crop current timepoint", [](Documents& d) { return openSignal(d, false, 3); }, nothing, false,
       true},
      {"Volume", "Pad ", [](Documents& d) { return openSignal(d, false); }, same, false, true},
      {"Workflows", "Brain FDG-DCE > PET - Crop empty areas", [](Documents& d) { return openSignal(d, false, 3); },
       [](twk::ScriptedUi& ui) { ui.answerValues({0.1}); }, false, true},
      {"Volume", "Change Patient Position and Orientation", [](Documents& d) { return openSignal(d, false); }, same, false,
       false},
      {"Dynamic Analysis", "Remove all Dynamic Dimensions except Time",
       [](Documents& d) { return openSignal(d, false, 3); }, nothing, false, false,
       L"Remove all Dynamic Dimensions except Time : Nothing changed"},
      {"Volume", "Advance to > Timepoint of Maximum Info over ROI", [](Documents& d) { return openSignal(d, true, 3); },
       nothing, true, false},
      {"Volume", "Advance to > Timepoint of Maximum Signal over ROI", [](Documents& d) { return openSignal(d, true, 3); },
       nothing, true, false},
      {"Volume", "Advance to > Timepoint of Vector ROI peak",
       [](Documents& d) {
         CDrawDoc* doc = openSignal(d, false, 3);
         const double seed[6] = {4, 3, 1, 6, 5, 2};
         TW_CreateVectRoiFromLabel(doc->GetActiveSet(), seed, 0, 0, "seed");
         return doc;
       },
       nothing, true, false},
      {"Volume", "Set DICOM tags > set TR (Repetition Time)", [](Documents& d) { return openSignal(d, false); }, tr, true,
       false},
      {"Volume", "Set DICOM tags > set TE (Echo Time)", [](Documents& d) { return openSignal(d, false); }, tr, true,
       false},
      {"Volume", "Set DICOM tags > set FA (Flip Angle)", [](Documents& d) { return openSignal(d, false); }, tr, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " > " + c.path);
    Documents docs;
    CDrawDoc* doc = c.open(docs);
    doc->SetModifiedFlag(false);
    const int id = twk::optest::rowId(c.group, c.path);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(TW_OperationBound(TW_FindCommandRow(id)->operation));
    if (c.twice) {
      twk::ScriptedUi first;
      twk::ScopedUi installed(first);
      c.answers(first);
      TW_DispatchCommand(id, Documents::viewOf(doc));
      EXPECT_FALSE(first.pendingAnswers());
      EXPECT_TRUE(doc->IsModified()) << "the first run changes the document";
      doc->SetModifiedFlag(false);
    }
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    const std::vector<CDrawDoc*> open = TW_GetAllDocuments();
    const int layers = doc->GetActiveSet()->NumLayers();
    c.answers(ui);
    TW_DispatchCommand(id, Documents::viewOf(doc));
    EXPECT_FALSE(ui.pendingAnswers());
    EXPECT_EQ(std::count_if(ui.messageTypes.begin(), ui.messageTypes.end(),
                            [](unsigned type) { return type != twk::ScriptedUi::kPromptEntry; }),
              c.said ? 1 : 0)
        << ui.lastMessage().toUtf8();
    if (c.said) {
      EXPECT_EQ(ui.lastMessage(), CString(c.said));
    }
    EXPECT_EQ(TW_GetAllDocuments().size(), open.size() + (c.newDocument ? 1 : 0));
    EXPECT_TRUE(TW_IsDocumentOpen(doc));
    EXPECT_EQ(doc->GetActiveSet()->NumLayers(), layers);
    EXPECT_FALSE(doc->IsModified());
  }
}

// The DICOM-tag rows given values that are no finite number refuse them by name before any header
// is made or written (before, the headers were made and the first write failed): the layer and the
// modified flag stay as they were.
TEST(UnchangedDocuments, DicomTagsThatAreNoFiniteNumbersAreRefused) {
  app();
  for (const char* row : {"Set DICOM tags > set TR (Repetition Time)", "Set DICOM tags > set TE (Echo Time)",
                          "Set DICOM tags > set FA (Flip Angle)"})
    for (const wchar_t* typed : {L"inf", L"nan", L"-inf"}) {
      SCOPED_TRACE(std::string(row) + " = " + CString(typed).toUtf8());
      Documents docs;
      CDrawDoc* doc = openSignal(docs, false);
      doc->SetModifiedFlag(false);
      twk::ScriptedUi ui;
      twk::ScopedUi installed(ui);
      ui.answerValuesText({typed});
      const twk::optest::DocumentsSnapshot before;
      TW_DispatchCommand(twk::optest::rowId("Volume", row), Documents::viewOf(doc));
      EXPECT_FALSE(ui.pendingAnswers());
      EXPECT_EQ(ui.lastMessage(), L"CDrawSet::SetDicomTag : Values should be finite numbers : " + CString(typed));
      EXPECT_EQ(twk::optest::DocumentsSnapshot().ChangesSince(before), "");
      EXPECT_EQ(doc->GetActiveSet()->GetActiveVol()->numDicom, 0);
    }
}

// A threshold above every voxel leaves "PET - Crop empty areas" nothing to crop to: it says so and
// makes no document.
TEST(UnchangedDocuments, CropEmptyAreasAboveEveryVoxelSaysSo) {
  app();
  Documents docs;
  CDrawDoc* doc = openSignal(docs, false, 3);
  doc->SetModifiedFlag(false);
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  ui.answerValues({2.0});  // twice the largest voxel
  TW_DispatchCommand(twk::optest::rowId("Workflows", "Brain FDG-DCE > PET - Crop empty areas"), Documents::viewOf(doc));
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(ui.lastMessage(), CString(L"CDrawSet::CropEmptyAreas : ROI is empty"));
  EXPECT_EQ(TW_GetAllDocuments(), std::vector<CDrawDoc*>{doc});
  EXPECT_FALSE(doc->IsModified());
}

}  // namespace
