// Documents, layer sets and volume layers: ROI layers and colours, insertion and removal, the
// volume layers, result layers, the active set and the view list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <memory>
#include <utility>
#include <vector>

#include "AppOptions.h"
#include "DicomRec.h"
#include "volume/VoxelAccess.h"
#include "DocHooks.h"
#include "DocTestKit.h"
#include "HighObj.h"
#include "ScriptedUi.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "dicom/DicomRecords.h"
#include "dicom/DicomVolume.h"

using namespace twk::testkit;

// The ROI counter is one for the whole program: it starts at 0 when the program starts and counts
// across documents, so the names here follow on from whatever number the first one got.
TEST(NewRoiLayer, NamesCountAcrossDocumentsAndColoursFollowThePalette) {
  // The scripted UI records every message the code under test shows, so the last check can demand
  // that none appeared.
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // Held by unique_ptr so both documents are destroyed when the test ends, whatever fails first.
  auto first = std::make_unique<CDrawDoc>();
  auto second = std::make_unique<CDrawDoc>();
  CDrawSet* a = addSet(first.get(), {makeLayer(makeVol(FRM_INT, 8, 8, 3, 1, L"/data/study/scan"))});
  CDrawSet* b = addSet(second.get(), {makeLayer(makeVol(FRM_INT, 8, 8, 3, 1, L"plain"))});

  // Each set starts with one base layer, so the new ROI layer lands at index 1.
  ASSERT_TRUE(a->NewRoiLayer(false));
  ASSERT_TRUE(b->NewRoiLayer(false));
  const CString firstName = a->GetLayerVol(1)->name;
  unsigned number = 0;
  wchar_t tail = 0;
  // swscanf returns 1 only when the number is read and nothing follows it: "New ROI 3D #7" gives
  // number 7 and a count of 1, while "New ROI 3D #7x" would fill tail and return 2.
  ASSERT_EQ(std::swscanf(firstName.GetString(), L"New ROI 3D #%u%lc", &number, &tail), 1) << firstName.toUtf8();
  auto named = [](unsigned n) { return FmtStr(L"New ROI 3D #%u", n); };
  // The second document's ROI takes the next number, e.g. 7 then 8, which shows that the counter
  // does not restart per document.
  EXPECT_EQ(b->GetLayerVol(1)->name, named(number + 1));
  EXPECT_EQ(a->GetActive(), 1);
  EXPECT_TRUE(a->GetLayerVol(1)->IsROI3D());
  // A new ROI layer starts at opacity 20 with the first palette colour.
  EXPECT_EQ(a->GetLayer(1)->opacity, 20);
  EXPECT_EQ(a->GetLayer(1)->filter.roiColor, 0x0000FF);

  // A second ROI in the same set takes the second palette entry and the next number after the
  // other document's ROI.
  ASSERT_TRUE(a->NewRoiLayer(false));
  EXPECT_EQ(a->GetLayer(2)->filter.roiColor, 0xFF0000);
  EXPECT_EQ(a->GetLayerVol(2)->name, named(number + 2));
  EXPECT_TRUE(first->IsModified());
  EXPECT_TRUE(ui.messages.empty());
}

TEST(NewRoiColor, PaletteInOrderThenBrightNonGreyColours) {
  CDrawDoc doc;
  CDrawSet* set = addSet(&doc, {makeLayer(makeVol(FRM_INT, 4, 4, 2, 1))});
  // The order in which NewRoiColor must hand out colours while every earlier one is held by an ROI
  // layer of the set.
  const COLORREF palette[20] = {0x0000FF, 0xFF0000, 0x00FF00, 0x00FFFF, 0xFFFF00, 0x400080, 0x408000,
                                0x800040, 0x0050FF, 0x2DE39F, 0xDF9E31, 0xD33D88, 0x7848C8, 0x4FC1B9,
                                0x8000FF, 0x5028C8, 0xFF5A1E, 0x142850, 0x1E5AFF, 0x000000};
  for (COLORREF expected : palette) {
    const COLORREF c = set->NewRoiColor();
    EXPECT_EQ(c, expected);
    // Each colour is put on a new ROI layer of the set, so the next call finds it taken; without
    // the append the first entry would come back every time.
    CDrawVol* roi = makeLayer(makeVol(FRM_ROI, 4, 4, 2, 1));
    roi->filter.roiColor = int32_t(c);
    set->AppendLayer(roi);
  }
  // A colour used by a non-ROI layer does not count as taken.
  for (int i = 0; i < 1000; ++i) {
    // Nothing is appended here, so all 1000 calls see the palette fully taken and must produce
    // generated colours that keep both rules below.
    const COLORREF c = set->NewRoiColor();
    const int r = GetRValue(c), g = GetGValue(c), b = GetBValue(c);
    // Mean rounded half up: r=100, g=90, b=85 gives 91.67 + 0.5, floored to 92.
    const int mean = int(std::floor((r + g + b) / 3.0 + 0.5));
    // A mean below 92 would be too dark.
    ASSERT_GE(mean, 92) << std::hex << c;
    // A colour counts as grey when all three channels lie within 32 of the mean: (120, 100, 90)
    // has mean 103 and deviations 17, 3 and 13, so it must never be returned.
    ASSERT_FALSE(std::abs(r - mean) <= 32 && std::abs(g - mean) <= 32 && std::abs(b - mean) <= 32) << std::hex << c;
  }
  CDrawSet notVolumeSet;
  // A set without any volume layer yields 0.
  EXPECT_EQ(notVolumeSet.NewRoiColor(), 0u);
}

TEST(LayerSet, AddLayerRefusesOtherTimePointCounts) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc doc;
  // Base with 12 time points; a layer must match that count.
  CDrawSet* set = addSet(&doc, {makeLayer(makeVol(FRM_INT, 6, 5, 4, 12))});
  CVol* ten = makeVol(FRM_INT, 6, 5, 4, 10);
  EXPECT_FALSE(set->AddLayer(&ten, -1, 0, -1));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::AddLayer : Invalid dynamic points");
  // On refusal the pointer is left as it was, so the caller still owns the volume and must delete
  // it.
  ASSERT_NE(ten, nullptr);  // not taken
  delete ten;

  CVol* roi = makeVol(FRM_ROI, 6, 5, 4, 1);
  // A spacing unlike the base's, to show that the ROI is not refused for it and ends up with the
  // base's spacing.
  roi->spc = SPC{3, 3, 3};
  ASSERT_TRUE(set->AddLayer(&roi, -1, 0, -1));
  // On success the set takes the volume and nulls the caller's pointer.
  EXPECT_EQ(roi, nullptr);
  ASSERT_EQ(set->NumLayers(), 2);
  const CDrawVol* added = set->GetLayer(1);
  // An added ROI layer gets the same opacity and first palette colour as one made by NewRoiLayer.
  EXPECT_EQ(added->opacity, 20);
  EXPECT_EQ(added->filter.roiColor, 0x0000FF);
  EXPECT_DOUBLE_EQ(added->vol->Vx(), 1.0);  // the base's spacing

  CVol* otherSize = makeVol(FRM_INT, 7, 5, 4, 1);
  // Width 7 against the base's 6 is refused, and the volume stays with the caller.
  EXPECT_FALSE(set->AddLayer(&otherSize, -1, 0, -1));
  delete otherSize;
}

TEST(LayerSet, RemovalKeepsActiveLayerAndOpacity) {
  CDrawDoc doc;
  CDrawSet* set = addSet(&doc, {makeLayer(makeVol(FRM_INT, 4, 4, 2, 1, L"a")), makeLayer(makeVol(FRM_INT, 4, 4, 2, 1, L"b")),
                                makeLayer(makeVol(FRM_ROI, 4, 4, 2, 1, L"c"))});
  set->GetLayer(0)->opacity = 40;
  // The ROI layer "c", the last one, is made active before it is removed.
  set->SetActive(2);
  ASSERT_TRUE(set->RemoveLayer(2, true));
  // Removing the active last layer makes the one before it active.
  EXPECT_EQ(set->GetActive(), 1);
  EXPECT_EQ(set->GetActiveVol()->name, L"b");

  // Swapping the active layer keeps the same layer active.
  ASSERT_TRUE(set->SwapLayers(0, 1));
  EXPECT_EQ(set->GetActive(), 0);
  EXPECT_EQ(set->GetActiveVol()->name, L"b");

  CVol* b = set->GetLayerVol(0);
  // Deleting by volume finds the layer holding b, here the active base layer, and nulls the
  // caller's pointer.
  ASSERT_TRUE(set->DeleteLayerVol(&b));
  EXPECT_EQ(b, nullptr);
  ASSERT_EQ(set->NumLayers(), 1);
  EXPECT_EQ(set->GetActive(), 0);
  // "a" becomes the base at index 0 and shows at opacity 100, although 40 was set on it above.
  EXPECT_EQ(set->GetLayer(0)->opacity, 100);
}

TEST(LayerSet, ActivationAndSwapIndicesAreChecked) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc doc;
  CDrawSet* set = addSet(&doc, {makeLayer(makeVol(FRM_INT, 4, 4, 2, 1))});
  // Only index 0 exists, so index 1 is out of range.
  EXPECT_FALSE(set->SetActive(1));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::SetActive : Invalid Layer Index");
  // A negative index is refused with its own message.
  EXPECT_FALSE(set->SwapLayers(0, -1));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::SwapLayers : Incorrect Layer Index");
}

TEST(LayerSet, DeletingTheLast4DLayerResetsTimeIndices) {
  CDrawDoc doc;
  CountingView view;
  doc.AddView(&view);
  // A 9-slice static base and a 4D layer of 5 time points, so the set is 4D only while the second
  // layer exists.
  CDrawSet* set = addSet(&doc, {makeLayer(makeVol(FRM_INT, 4, 4, 9, 1)), makeLayer(makeVol(FRM_INT, 4, 4, 9, 5))});
  ASSERT_TRUE(set->AddViewProjection(&view));
  VA_VOLPROJ* p = set->FindViewProjection(&view);
  // The projection opens on the middle slice (9 / 2 = 4) and in film view because there are
  // several slices.
  EXPECT_EQ(p->slice, 4);
  EXPECT_EQ(p->filmView, 1);
  // A valid time index while 5 time points exist.
  p->timeIndex = 3;
  CVol* dynamic = set->GetLayerVol(1);
  ASSERT_TRUE(set->DeleteLayerVol(&dynamic));
  // With the only 4D layer gone the set has one time point, so the stored index is reset to 0
  // rather than left pointing past the end.
  EXPECT_EQ(p->timeIndex, 0);
  doc.RemoveView(&view);
  // Removing the view from the document also drops the set's projection for it.
  EXPECT_EQ(set->FindViewProjection(&view), nullptr);
}

TEST(VolumeLayer, LayerLoadTakesTheVolumeUnderTheTitleOfItsName) {
  CDrawDoc doc;
  CVol* vol = makeVol(FRM_INT, 3, 3, 2, 1, L"held");
  // The folder does not exist: the volume passed in is used instead of reading the file, and its
  // name becomes the file name without folder or extension. The layer is not added to any set, so
  // the unique_ptr owns it.
  std::unique_ptr<CDrawVol> layer(LoadVolFile(&doc, &vol, L"/no/such/folder/other_name.nii", nullptr, false));
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(vol, nullptr);
  EXPECT_EQ(layer->vol->name, L"other_name");
  EXPECT_EQ(layer->vol->W(), 3);
  EXPECT_EQ(layer->GetDocument(), &doc);
}

TEST(ResultLayer, TakesTheFrameAndNamesTheLayer) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc doc;
  CDrawSet* set = addSet(&doc, {makeLayer(makeVol(FRM_INT, 5, 4, 3, 1, L"base"))});
  CVol* base = set->GetBaseVol();
  FRAME* result = PR_FrameCreate(FRM_ROI, 0, DIM3D{5, 4, 3, 1}, true);
  // The last argument gives the ROI colour, as the check below shows; the name comes from the
  // path's last part.
  ASSERT_TRUE(set->AddResultLayer(false, false, L"/tmp/base_mask", base, &result, -1, 0, 0x123456));
  // The frame is taken and the caller's pointer nulled.
  EXPECT_EQ(result, nullptr);
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetLayerVol(1)->name, L"base_mask");
  EXPECT_EQ(set->GetLayer(1)->opacity, 20);
  EXPECT_EQ(set->GetLayer(1)->filter.roiColor, 0x123456);
  EXPECT_TRUE(doc.IsModified());

  // A different spacing asks first; No leaves the set as it was.
  FRAME* second = PR_FrameCreate(FRM_INT, 16, DIM3D{5, 4, 3, 1}, true);
  const SPC other{2, 2, 2};
  // Queues No as the answer to the question about differing spacing.
  ui.answerMessage(IDNO);
  EXPECT_FALSE(set->AddResultLayer(true, false, L"odd", base, &second, -1, 0, -1, &other));
  // Two messages: the question, then the failure notice.
  EXPECT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[0], L"New layer <odd> spatial information differs from base layer base.\nProceed anyway?");
  EXPECT_EQ(ui.messages[1], L"Failed to add new layer");
  EXPECT_EQ(set->NumLayers(), 2);

  // An ROI layer keeps the first of the template's records, other layers all of them.
  base->dicom = static_cast<DICOMREC**>(pf_calloc(3 * int64_t(sizeof(DICOMREC*))));
  base->numDicom = 3;
  for (int i = 0; i < 3; ++i) {
    base->dicom[i] = new DICOMREC;
    base->dicom[i]->instanceNumber = i + 1;
  }
  FRAME* mask = PR_FrameCreate(FRM_ROI, 0, DIM3D{5, 4, 3, 1}, true);
  FRAME* values = PR_FrameCreate(FRM_INT, 16, DIM3D{5, 4, 3, 1}, true);
  ASSERT_TRUE(set->AddResultLayer(false, false, L"mask", base, &mask, -1, 0, -1));
  ASSERT_TRUE(set->AddResultLayer(false, false, L"values", base, &values, -1, 0, -1));
  ASSERT_EQ(set->NumLayers(), 4);
  // The ROI result layer got just one record, the first.
  ASSERT_EQ(set->GetLayerVol(2)->numDicom, 1);
  EXPECT_EQ(set->GetLayerVol(2)->dicom[0]->instanceNumber, 1);
  // The value layer got all three, in order.
  ASSERT_EQ(set->GetLayerVol(3)->numDicom, 3);
  EXPECT_EQ(set->GetLayerVol(3)->dicom[2]->instanceNumber, 3);

  // Other dimensions are refused.
  FRAME* wrong = PR_FrameCreate(FRM_INT, 16, DIM3D{6, 4, 3, 1}, true);
  // Width 6 against the base's 5 is refused.
  EXPECT_FALSE(set->AddResultLayerNewGeometry(base, false, L"wrong", &wrong, -1, 0, -1));
  // Unlike a refused AddLayer, the frame is consumed even on refusal: the pointer is nulled and
  // the test must not free it.
  EXPECT_EQ(wrong, nullptr);
  // Index 2, after the question and failure notice from the spacing case.
  EXPECT_EQ(ui.messages[2], L"CDrawSet::AddLayerVol : Equal dimensions are expected");
  EXPECT_EQ(set->NumLayers(), 4);
}

TEST(ResultLayer, ParametricMapsAreRemovedFromTheBack) {
  CDrawDoc doc;
  // One 4D layer, two single-point real-valued layers and an ROI between them.
  CDrawSet* set = addSet(&doc, {makeLayer(makeVol(FRM_INT, 4, 4, 2, 3, L"dyn")), makeLayer(makeVol(FRM_REAL, 4, 4, 2, 1, L"k1")),
                                makeLayer(makeVol(FRM_ROI, 4, 4, 2, 1, L"roi")), makeLayer(makeVol(FRM_REAL, 4, 4, 2, 1, L"k2"))});
  // Both real-valued layers go; the 4D base and the ROI stay in their order.
  ASSERT_TRUE(set->DeleteParamMapLayers());
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetLayerVol(0)->name, L"dyn");
  EXPECT_EQ(set->GetLayerVol(1)->name, L"roi");
}

TEST(Document, ActiveSetIsTheFirstVolumeSet) {
  CDrawDoc doc;
  // An empty document has no active set.
  EXPECT_EQ(doc.GetActiveSet(), nullptr);
  auto* vector = new CDrawSet(&doc);
  // A zeroed record, marked as a vector ROI, on a set without layers.
  vector->vroi = static_cast<HIGHOBJ*>(pf_calloc(sizeof(HIGHOBJ)));
  vector->vroi->kind = HIGHOBJ_VECTOR_ROI;
  CDrawObj* obj = vector;
  doc.AddObject(&obj, true);
  // The vector-ROI set is not a volume set, so there is still no active set.
  EXPECT_EQ(doc.GetActiveSet(), nullptr);
  CDrawSet* volumes = addSet(&doc, {makeLayer(makeVol(FRM_INT, 4, 4, 2, 1))});
  // The first set with volume layers becomes active although it was added after the vector-ROI
  // set.
  EXPECT_EQ(doc.GetActiveSet(), volumes);
  EXPECT_EQ(doc.GetActiveVol(), volumes->GetBaseVol());

  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // Asking the layerless set for a working volume fails and says why.
  EXPECT_EQ(vector->WorkVolAny(), nullptr);
  EXPECT_EQ(ui.lastMessage(), L"Volumetric Entity is required");
}

TEST(Document, RedrawPaintsTheActiveViewLastAndRefreshesThePanel) {
  std::vector<CountingView*> order;
  // Each view appends itself to order when it is drawn, which the order checks below read.
  CountingView a(&order), b(&order), c(&order);
  CDrawDoc doc;
  CDrawSet* set = addSet(&doc, {makeLayer(makeVol(FRM_INT, 4, 4, 2, 1))});
  for (CountingView* v : {&a, &b, &c}) doc.AddView(v);
  int refills = 0;
  // Global hooks: the layer panel shows this set, and each refill is counted.
  TW_DocumentHooks().layerPanelSet = [set] { return set; };
  TW_DocumentHooks().fillLayerTree = [&](bool) { return ++refills, true; };

  // With false the views are drawn in the order they were added and the panel is not refilled.
  doc.RedrawAllViews(false);
  EXPECT_EQ(order, (std::vector<CountingView*>{&a, &b, &c}));
  EXPECT_EQ(refills, 0);

  order.clear();
  a.SetActive(true);
  b.SetActive(true);
  doc.RedrawAllViews(true);
  // b, the later of the two views marked active, is drawn again after all the others, and the
  // panel is refilled once.
  EXPECT_EQ(order, (std::vector<CountingView*>{&a, &b, &c, &b}));
  EXPECT_EQ(refills, 1);
  CDrawDoc::RedrawAllViews(nullptr, true);  // does nothing

  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  a.SetActive(false);
  b.SetActive(false);
  // With no active view this returns null without showing a message.
  EXPECT_EQ(doc.GetActiveView(false), nullptr);
  EXPECT_TRUE(ui.messages.empty());
  // Without an active view, the first view added is used.
  EXPECT_EQ(doc.GetActiveOrFirstView(), &a);
  // The hooks are global; they are reset so that later tests do not call these lambdas after set
  // and refills are gone.
  TW_DocumentHooks() = TW_DOCUMENT_HOOKS();
  for (CountingView* v : {&a, &b, &c}) doc.RemoveView(v);
}

TEST(Document, SingleDocumentOfAKind) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // Asking for 3D and 4D at once fails with two messages; the kind number 1 shows up as MR in
  // them, and 2 below as PET.
  EXPECT_EQ(TW_GetSingleDoc(1, true, true), nullptr);
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[0], L"TW_GetSpecifiedDocuments : Can not be 3D and 4D at the same time");
  EXPECT_EQ(ui.messages[1], L"Unable to locate 3D MR document");

  CDrawDoc mr, pet;
  addSet(&mr, {makeLayer(makeVol(FRM_INT, 4, 4, 2, 1, L"mr", 1))});
  // The PET document holds 4 time points, so it is 4D and the MR one 3D.
  addSet(&pet, {makeLayer(makeVol(FRM_INT, 4, 4, 2, 4, L"pet", 2))});
  EXPECT_EQ(TW_GetSingleDoc(1, true, false), &mr);
  EXPECT_EQ(TW_GetSingleDoc(2, false, true), &pet);
  // Cleared so that lastMessage below can only come from the next call.
  ui.clear();
  // The only PET document is 4D, so a 3D PET document is not found.
  EXPECT_EQ(TW_GetSingleDoc(2, true, false), nullptr);
  EXPECT_EQ(ui.lastMessage(), L"Unable to locate 3D PET document");
}

TEST(Document, SaveModifiedAsksOnlyWhenModified) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc doc;
  // An unmodified document is not asked about and counts as saved.
  EXPECT_TRUE(doc.SaveModified());
  doc.SetModifiedFlag();
  int saves = 0;
  // The save hook counts its calls and reports failure.
  TW_DocumentHooks().saveDocument = [&](CDrawDoc*) { return ++saves, false; };
  // The answers are used in order, one per question: Cancel, then No, then Yes.
  ui.answerMessage(IDCANCEL).answerMessage(IDNO).answerMessage(IDYES);
  // Cancel stops the close, No goes on without saving, and Yes calls the hook, whose failure makes
  // the result false; so the hook runs only once.
  EXPECT_FALSE(doc.SaveModified());
  EXPECT_TRUE(doc.SaveModified());
  EXPECT_FALSE(doc.SaveModified());  // the save failed
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(ui.lastMessage(), L"Document was modified. Would you like to save it?");
  TW_DocumentHooks() = TW_DOCUMENT_HOOKS();
}

TEST(Document, FilmViewAndSliceChanges) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc doc;
  CountingView view;
  doc.AddView(&view);
  // One slice with 3 time points.
  CDrawSet* single = addSet(&doc, {makeLayer(makeVol(FRM_INT, 4, 4, 1, 3))});
  ASSERT_TRUE(single->AddViewProjection(&view));
  VA_VOLPROJ* p = single->FindViewProjection(&view);
  EXPECT_EQ(p->filmView, 0);
  // Bit 1 takes the time index from the first value (2) and bit 4 asks for a film-view change with
  // the last value as its code; null means every view.
  ASSERT_TRUE(single->VolChangeSlice(nullptr, 1 | 4, 2, 0, 1));
  EXPECT_EQ(p->timeIndex, 2);
  EXPECT_EQ(p->filmView, 0);  // one slice: never film view
  // One change, one redraw of the view.
  EXPECT_EQ(view.redraws, 1);
  // 7 is no film-view code, so bit 4 with it is refused.
  EXPECT_FALSE(single->VolChangeSlice(&view, 4, 0, 0, 7));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::VolChangeSlice : Invalid Filmview change code");
  doc.RemoveView(&view);
}

// A slice or time change asked of any set moves the records of the document's active set: the
// time point the view shows and every other command reads.
TEST(Document, SliceChangesMoveTheActiveSetsRecords) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc doc;
  CountingView view;
  doc.AddView(&view);
  CDrawSet* active = addSet(&doc, {makeLayer(makeVol(FRM_INT, 4, 4, 3, 4))});
  // Added second, so the first set stays the active one.
  CDrawSet* other = addSet(&doc, {makeLayer(makeVol(FRM_INT, 4, 4, 3, 4))});
  ASSERT_EQ(doc.GetActiveSet(), active);
  ASSERT_TRUE(active->AddViewProjection(&view));
  ASSERT_TRUE(other->AddViewProjection(&view));
  // Once for this view and once for null, meaning every view.
  for (CDrawView* which : {static_cast<CDrawView*>(&view), static_cast<CDrawView*>(nullptr)}) {
    SCOPED_TRACE(which ? "the view" : "every view");
    // Reset before each pass so that each check sees only that pass's change.
    active->FindViewProjection(&view)->timeIndex = 0;
    active->FindViewProjection(&view)->slice = 0;
    // Bits 1 and 2 set time 3 and slice 2, asked of the other set, yet the active set's projection
    // is moved.
    ASSERT_TRUE(other->VolChangeSlice(which, 1 | 2, 3, 2, 0));
    EXPECT_EQ(active->FindViewProjection(&view)->timeIndex, 3);
    EXPECT_EQ(active->FindViewProjection(&view)->slice, 2);
  }
  doc.RemoveView(&view);
}

TEST(Document, PhiLinesAndDeidentification) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc doc;
  CVol* vol = makeVol(FRM_INT, 4, 4, 2, 1);
  // Two records with the same name and date, so those values should be listed once each.
  vol->numDicom = 2;
  vol->dicom = static_cast<DICOMREC**>(pf_calloc(2 * sizeof(DICOMREC*)));
  for (int i = 0; i < 2; ++i) {
    vol->dicom[i] = new DICOMREC;
    vol->dicom[i]->patientName = L"DOE^JOHN";
    vol->dicom[i]->studyDate = L"20200102";
  }
  CDrawSet* set = addSet(&doc, {makeLayer(vol)});
  CString** lines = nullptr;
  int count = 0;
  // The caller owns both the array and each CString in it, freed just below.
  ASSERT_TRUE(set->ExtractPHIrecords(&lines, &count));
  ASSERT_EQ(count, 2);  // one line per distinct value
  EXPECT_EQ(*lines[0], L"(0010,0010) PatientName : DOE^JOHN");
  for (int i = 0; i < count; ++i) delete lines[i];
  pf_free(&lines);

  // Cancel, or the box closed: nothing changed, which is no failure.
  ui.answerThreeButtons(1);
  EXPECT_TRUE(set->Deidentify(true));
  EXPECT_EQ(set->GetBaseVol()->dicom[0]->patientName, L"DOE^JOHN");
  ui.answerThreeButtons(2);
  EXPECT_TRUE(set->Deidentify(true));
  EXPECT_EQ(set->GetBaseVol()->dicom[0]->patientName, L"DOE^JOHN");
  // Button 0 goes on and de-identifies.
  ui.answerThreeButtons(0);
  ASSERT_TRUE(set->Deidentify(true));
  ASSERT_TRUE(set->ExtractPHIrecords(&lines, &count));
  EXPECT_EQ(count, 0);
  // With no PHI left, the count is 0 and no array is made.
  EXPECT_EQ(lines, nullptr);
  ui.clear();
  // Running again when nothing is left still succeeds, but says so.
  EXPECT_TRUE(set->Deidentify(true));
  EXPECT_EQ(ui.lastMessage(), L"No PHI is present");
}

namespace deidentify {
// Progress values from 1 to 99; the sink drops 0 and 100.
std::vector<uint64_t> percents;
int pumps = 0;
int escAtPump = 0;  // the pump at which Esc is pressed; 0 never
void sink(uint64_t value) {
  if (value >= 1 && value <= 99) percents.push_back(value);
}
// Called with null text and pump set while work is pumped; reaching the chosen pump clears the
// work flag, as Esc would.
bool message(const wchar_t* text, bool pump) {
  if (!text && pump && ++pumps == escAtPump) PR_SetInWorkProcess(false);
  return true;
}
}  // namespace deidentify

TEST(Document, DeidentificationRunsOneBarOverEveryRecordAndStopsOnEsc) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  MSGBLOCK block;
  // Routes progress and message pumping to the functions above; both are restored to an empty
  // block at the end so no later test calls them.
  block.progressSink = deidentify::sink;
  block.showMessage = deidentify::message;
  PR_InitFrameFunctions(&block);
  // A volume with n slices and one named record per slice.
  auto withRecords = [](int n) {
    CVol* vol = makeVol(FRM_INT, 4, 4, n, 1);
    vol->numDicom = n;
    vol->dicom = static_cast<DICOMREC**>(pf_calloc(n * int64_t(sizeof(DICOMREC*))));
    for (int i = 0; i < n; ++i) {
      vol->dicom[i] = new DICOMREC;
      vol->dicom[i]->patientName = L"DOE^JANE";
    }
    return vol;
  };
  // True while the record still holds a patient name.
  auto named = [](CDrawSet* set, int layer, int record) {
    return !set->GetLayerVol(layer)->dicom[record]->patientName.IsEmpty();
  };

  // Three records, then one: the first layer fills 0..75 % record by record, the second 75..100 %.
  for (int escAtPump : {0, 2}) {
    SCOPED_TRACE(escAtPump);
    deidentify::percents.clear();
    deidentify::pumps = 0;
    deidentify::escAtPump = escAtPump;
    CDrawDoc doc;
    CDrawSet* set = addSet(&doc, {makeLayer(withRecords(3)), makeLayer(withRecords(1))});
    // Cleared so the check at the end sees only what Deidentify did to the flag.
    doc.SetModifiedFlag(false);
    if (escAtPump == 0) {
      ASSERT_TRUE(set->Deidentify(false));
      // Four records in all: 1 at the start, a step of 25 per record of the first layer up to 75,
      // 75 again where the second layer starts, and 99 at the end.
      EXPECT_EQ(deidentify::percents, (std::vector<uint64_t>{1, 25, 50, 75, 75, 99}));
      for (auto [layer, record] : {std::pair{0, 0}, {0, 2}, {1, 0}}) EXPECT_FALSE(named(set, layer, record));
    } else {
      // Esc while the second record's step is shown: the first record's copy was de-identified, but
      // every layer keeps its own records, all of them, and the document is unchanged.
      EXPECT_FALSE(set->Deidentify(false));
      // Stopped at the second pump, only the first two values reach the sink.
      EXPECT_EQ(deidentify::percents, (std::vector<uint64_t>{1, 25}));
      for (auto [layer, record] : {std::pair{0, 0}, {0, 1}, {0, 2}, {1, 0}}) EXPECT_TRUE(named(set, layer, record));
    }
    // The document is marked modified only when the run completed.
    EXPECT_EQ(doc.IsModified(), escAtPump == 0);
    // The work flag is left cleared whether the run ended or was stopped.
    EXPECT_FALSE(PR_InWorkProcess());
    EXPECT_TRUE(ui.messages.empty());
  }
  MSGBLOCK none;
  PR_InitFrameFunctions(&none);
}

TEST(Document, PhiOfTheWholeHeadersOfEveryLayer) {
  // One layer carries DICOM headers with an element that no record field holds (the patient's
  // address); the other has records of facts only.
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CDrawDoc doc;
  CVol* withHeaders = makeVol(FRM_INT, 4, 4, 2, 1);
  // Gives each record a full DICOM header to which an element can be added.
  ASSERT_TRUE(VA_VolEnsureDicomHeaders(withHeaders));
  for (int64_t i = 0; i < withHeaders->numDicom; ++i) {
    // The header is a copy owned here: it is written back with the new element, then deleted.
    DCMFF* header = VA_DicomRecGetHeader(withHeaders->dicom[i]);
    ASSERT_TRUE(header && TWKDCM_SetStringW(header, TWKDCM_TAG(0x0010, 0x1040), L"1 Main Street") &&
                VA_DicomRecSetHeader(withHeaders->dicom[i], header));
    TWKDCM_DeleteFF(&header);
  }
  CVol* factsOnly = makeVol(FRM_INT, 4, 4, 2, 1);
  factsOnly->numDicom = 1;
  factsOnly->dicom = static_cast<DICOMREC**>(pf_calloc(sizeof(DICOMREC*)));
  factsOnly->dicom[0] = new DICOMREC;
  factsOnly->dicom[0]->patientName = L"DOE^JOHN";
  CDrawSet* set = addSet(&doc, {makeLayer(withHeaders), makeLayer(factsOnly)});

  // Collects the PHI lines as strings, freeing the array and each line as it goes.
  auto phi = [set] {
    CString** lines = nullptr;
    int count = 0;
    EXPECT_TRUE(set->ExtractPHIrecords(&lines, &count));
    std::vector<CString> texts;
    for (int i = 0; i < count; ++i) {
      texts.push_back(*lines[i]);
      delete lines[i];
    }
    pf_free(&lines);
    return texts;
  };
  const std::vector<CString> before = phi();
  // True when any listed line contains the text.
  auto listed = [&before](const wchar_t* text) {
    return std::any_of(before.begin(), before.end(), [text](const CString& line) { return line.Find(text) >= 0; });
  };
  EXPECT_TRUE(listed(L"1 Main Street"));
  EXPECT_TRUE(listed(L"(0010,0010) PatientName : DOE^JOHN"));

  ASSERT_TRUE(set->Deidentify(false));
  EXPECT_TRUE(phi().empty());
  EXPECT_TRUE(doc.IsModified());
  DCMFF* header = VA_DicomRecGetHeader(set->GetLayerVol(0)->dicom[0]);
  ASSERT_TRUE(header);
  CString address;
  // Holds when the element is gone or left empty.
  EXPECT_FALSE(TWKDCM_GetString(header, TWKDCM_TAG(0x0010, 0x1040), &address) && !address.IsEmpty());
  TWKDCM_DeleteFF(&header);
  // The layer with records but no headers is cleared too.
  EXPECT_TRUE(set->GetLayerVol(1)->dicom[0]->patientName.IsEmpty());
}

TEST(Document, IdenticalDocumentsAndClosingOthers) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // Made with new, unlike keep, because TW_CloseAllDocumentsBut below closes them.
  auto* a = new CDrawDoc;
  auto* b = new CDrawDoc;
  CDrawDoc keep;
  addSet(a, {makeLayer(makeVol(FRM_INT, 4, 4, 2, 1)), makeLayer(makeVol(FRM_ROI, 4, 4, 2, 1))});
  CDrawSet* sb = addSet(b, {makeLayer(makeVol(FRM_INT, 4, 4, 2, 1)), makeLayer(makeVol(FRM_ROI, 4, 4, 2, 1))});
  bool identical = false;
  ASSERT_TRUE(TW_DocumentsIdentical(a, b, &identical));
  EXPECT_TRUE(identical);
  // One voxel of b's ROI set, so the documents now differ.
  twk::setVoxelValue(sb->GetLayerVol(1)->frame, 1, 1, 1, 0, 1.0);
  ASSERT_TRUE(TW_DocumentsIdentical(a, b, &identical));
  EXPECT_FALSE(identical);

  // The bits that pad an ROI line to whole bytes are no data.
  twk::setVoxelValue(sb->GetLayerVol(1)->frame, 1, 1, 1, 0, 0.0);
  // With a width of 4 each ROI line fills only half its byte; the low four bits of the first byte
  // are set and the documents must still compare equal.
  sb->GetLayerVol(1)->frame->data[0] |= 0x0F;
  ASSERT_TRUE(TW_DocumentsIdentical(a, b, &identical));
  EXPECT_TRUE(identical);

  b->SetModifiedFlag();
  ui.answerMessage(IDNO);
  // b is modified, so closing asks first; No keeps all three documents.
  TW_CloseAllDocumentsBut(&keep, true);
  EXPECT_EQ(TW_GetAllDocuments().size(), 3u);
  // Its name is taken before Yes closes it.
  const CString modifiedName = b->GetPathName().IsEmpty() ? b->GetTitle() : b->GetPathName();
  ui.answerMessage(IDYES);
  // Yes closes a and b and leaves only keep.
  TW_CloseAllDocumentsBut(&keep, true);
  EXPECT_EQ(ui.lastMessage(), L"Some documents about to close are modified. Proceed?");
  // Closing drops the changes: No is the default, and the modified document is listed.
  EXPECT_TRUE(ui.messageTypes.back() & MB_DEFBUTTON2);
  EXPECT_NE(ui.messageDetails.back().Find(modifiedName), -1);
  const std::vector<CDrawDoc*> all = TW_GetAllDocuments();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], &keep);
  // keep is now the only document, and it has volume layers.
  EXPECT_EQ(TW_GetSingleVolumetricDoc(), &keep);
}

TEST(Document, IdenticalDocumentsWithoutVolumeLayers) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // A drawing object reduced to the three things compared here: kind, position and line colour.
  struct Shape {
    int kind;
    DRECT where;
    COLORREF line;
  };
  const Shape rect{DRAWOBJ_RECT, {1, 2, 5, 6}, 0xFFFFFF};
  // Each of these differs from rect in exactly one property.
  const Shape moved{DRAWOBJ_RECT, {1, 2, 5, 7}, 0xFFFFFF};
  const Shape ellipse{DRAWOBJ_ELLIPSE, {1, 2, 5, 6}, 0xFFFFFF};
  const Shape red{DRAWOBJ_RECT, {1, 2, 5, 6}, 0x0000FF};
  const struct {
    const char* what;
    std::vector<Shape> a, b;
    bool identical;
  } cases[] = {
      {"both empty", {}, {}, true},
      {"the same rectangle", {rect}, {rect}, true},
      {"two in the same order", {rect, ellipse}, {rect, ellipse}, true},
      {"moved", {rect}, {moved}, false},
      {"another kind", {rect}, {ellipse}, false},
      {"another colour", {rect}, {red}, false},
      {"one more", {rect}, {rect, rect}, false},
      {"another order", {rect, ellipse}, {ellipse, rect}, false},
  };
  // Adds one new object per shape; the document takes it.
  auto fill = [](CDrawDoc& doc, const std::vector<Shape>& shapes) {
    for (const Shape& s : shapes) {
      auto* obj = new CDrawObj;
      obj->kind = s.kind;
      obj->position = s.where;
      obj->style.lineColor = s.line;
      CDrawObj* added = obj;
      doc.AddObject(&added, true);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CDrawDoc a, b;
    fill(a, c.a);
    fill(b, c.b);
    // Starts at the opposite of the expected result, so a call that leaves it untouched fails the
    // check.
    bool identical = !c.identical;
    ASSERT_TRUE(TW_DocumentsIdentical(&a, &b, &identical));
    EXPECT_EQ(identical, c.identical);
  }

  // A document with volume layers and one without are compared, and differ.
  CDrawDoc withLayers, without;
  addSet(&withLayers, {makeLayer(makeVol(FRM_INT, 4, 4, 2, 1))});
  fill(without, {rect});
  bool identical = true;
  ASSERT_TRUE(TW_DocumentsIdentical(&withLayers, &without, &identical));
  EXPECT_FALSE(identical);
  // Compared in both orders, since either side may be the one without layers.
  ASSERT_TRUE(TW_DocumentsIdentical(&without, &withLayers, &identical));
  EXPECT_FALSE(identical);
}

// What a window that holds layers learns: a layer deleted alone, with its set or with its document,
// and a layer's volume about to be replaced (the layer stays); a layer taken out and kept is not
// deleted. A watcher that unwatches itself while it is told is not told again; the others still are.
TEST(RemovalWatch, DeletionsAndReplacedVolumesAreToldTakingOutIsNot) {
  using How = TW_OBJECT_REMOVAL;
  using Told = std::vector<std::pair<const CDrawObj*, How>>;
  // Held by unique_ptr so reset() below destroys the document in the middle of the test.
  auto doc = std::make_unique<CDrawDoc>();
  CDrawSet* set = addSet(doc.get(), {makeLayer(makeVol(FRM_INT, 4, 4, 2, 1)), makeLayer(makeVol(FRM_ROI, 4, 4, 2, 1)),
                                     makeLayer(makeVol(FRM_ROI, 4, 4, 2, 1)), makeLayer(makeVol(FRM_ROI, 4, 4, 2, 1))});
  CDrawVol* base = set->GetLayer(0);
  CDrawVol* a = set->GetLayer(1);
  CDrawVol* b = set->GetLayer(2);
  CDrawVol* c = set->GetLayer(3);
  Told told;
  // The returned key is needed to unwatch.
  const int key = TW_WatchObjectRemoval([&](const CDrawObj* o, How how) { told.emplace_back(o, how); });
  int once = 0;
  int onceKey = 0;
  // The lambda captures onceKey by reference, so it reads the key assigned here when it is called
  // later.
  onceKey = TW_WatchObjectRemoval([&](const CDrawObj*, How) {
    ++once;
    TW_UnwatchObjectRemoval(onceKey);
  });

  // false takes c out without deleting it; nobody is told, and c is appended again so the set
  // still owns it.
  ASSERT_TRUE(set->RemoveLayer(set->IndexOfLayer(c), false));
  EXPECT_TRUE(told.empty());
  ASSERT_TRUE(set->AppendLayer(c));

  CVol* vol = a->vol;
  // Deleting a's volume deletes layer a, which is told.
  ASSERT_TRUE(set->DeleteLayerVol(&vol));
  EXPECT_EQ(told, (Told{{a, How::Deleted}}));
  CVol* fresh = makeVol(FRM_ROI, 4, 4, 2, 1);
  b->ReplaceVol(&fresh);
  EXPECT_EQ(told, (Told{{a, How::Deleted}, {b, How::VolumeReplaced}}));
  // a's removal moved b from index 2 to 1; replacing its volume did not remove it.
  EXPECT_EQ(set->IndexOfLayer(b), 1);  // still in its set

  told.clear();
  // Destroying the document deletes the remaining layers in order, then the set; base comes first.
  doc.reset();
  EXPECT_EQ(told, (Told{{base, How::Deleted}, {b, How::Deleted}, {c, How::Deleted}, {set, How::Deleted}}));
  // The self-removing watcher heard only the first notice, a's deletion.
  EXPECT_EQ(once, 1);
  // Unwatched before told goes out of scope, so no later deletion calls this lambda.
  TW_UnwatchObjectRemoval(key);
}
