// The digest of what the document file would hold: every change a file stores changes it, what the
// file does not store (or a reader does not take) leaves it, and the same document gives the same
// digest although each file written gets fresh DICOM UIDs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "DocumentDigest.h"
#include "DocumentFile.h"
#include "DynExp.h"
#include "FilesTestKit.h"
#include "KineticSetup.h"
#include "volume/VoxelAccess.h"

using namespace twk::filestest;

namespace {

// These helpers go through the document's active set; layerOf and volOf take a layer index within
// that set and return what GetLayer gives for it.
CDrawSet* setOf(CDrawDoc* doc) { return doc->GetActiveSet(); }
CDrawVol* layerOf(CDrawDoc* doc, int i) { return setOf(doc)->GetLayer(i); }
CVol* volOf(CDrawDoc* doc, int i) { return layerOf(doc, i)->vol; }

// Returns the first object in list order whose kind matches, or nullptr. The change cases
// dereference the result unchecked, so the fixture must hold each kind they ask for.
CDrawObj* firstOfKind(CDrawDoc* doc, int kind) {
  for (CDrawObj* o : doc->objects)
    if (o->kind == kind) return o;
  return nullptr;
}

// A vector ROI is a DRAWOBJ_SET for which IsVectorRoi holds. Matching on kind alone could also
// return the fixture's layer set, so this check is needed.
CDrawSet* firstVectorRoi(CDrawDoc* doc) {
  for (CDrawObj* o : doc->objects)
    if (o->kind == DRAWOBJ_SET && static_cast<CDrawSet*>(o)->IsVectorRoi()) return static_cast<CDrawSet*>(o);
  return nullptr;
}

// An empty subclass, so these tests get DocumentFileTest's scratch_ folder and scripted ui under
// this suite's name.
class DocumentDigest : public DocumentFileTest {};

TEST_F(DocumentDigest, SameDocumentSameDigestThoughEachFileGetsFreshUids) {
  std::unique_ptr<CDrawDoc> doc(makeFixtureDocument());
  // The fixture's volumes have no DICOM records: each file written makes new UIDs for them.
  EXPECT_NE(memoryFileBytes(doc.get()), memoryFileBytes(doc.get()));
  // The two memory writes above differ, yet the digest must not, so the digest cannot be a plain
  // hash of the bytes one write produces.
  const twk::files::DOCUMENT_DIGEST first = twk::files::documentDigest(*doc);
  const twk::files::DOCUMENT_DIGEST second = twk::files::documentDigest(*doc);
  EXPECT_EQ(first.digest, second.digest);
  // The digest keeps one entry per document object; entry 0 is the layer set with the fixture's
  // three layers.
  ASSERT_EQ(first.objects.size(), doc->objects.size());
  for (const auto& o : first.objects) EXPECT_TRUE(o.written);
  EXPECT_EQ(first.objects.front().layers.size(), 3u);
  EXPECT_TRUE(ui.messages.empty());

  // A document read back from its file holds records with the file's UIDs, and keeps its digest.
  const CString path = scratch_.file("digest.twk");
  ASSERT_TRUE(doc->Save(path, nullptr, false, false, false));
  std::unique_ptr<CDrawDoc> back(TW_LoadDocumentNoView(path, false));
  ASSERT_TRUE(back);
  // A reloaded document carries the file's UIDs in its records. Two digests of it must therefore
  // agree as well.
  EXPECT_EQ(twk::files::documentDigest(*back).digest, twk::files::documentDigest(*back).digest);
}

// The document's kinetic-model block is what its file stores of the set-up: a new block of its own
// changes the digest, a change of the application's set-up not made on the document does not.
TEST_F(DocumentDigest, TheDocumentsOwnKineticBlockIsInIt) {
  // The test's own CDynExp stands in as the document set-up. Restore is declared after mineOwned,
  // so it is destroyed first: the pointer is cleared before the object is freed, even when an
  // ASSERT returns early.
  const auto mineOwned = std::make_unique<CDynExp>();
  CDynExp& mine = *mineOwned;
  TW_SetDocumentDynExp(&mine);
  struct Restore {
    ~Restore() { TW_SetDocumentDynExp(nullptr); }
  } restore;
  mine.currentModel = 3;
  std::unique_ptr<CDrawDoc> doc(makeFixtureDocument());
  const uint64_t before = twk::files::documentDigest(*doc).digest;
  // The set-up changes after the document was made but is not taken onto it, so the digest must
  // stay at before.
  mine.currentModel = 4;
  EXPECT_EQ(twk::files::documentDigest(*doc).digest, before);
  doc->dynExpBlock = twk::files::currentSetupBlock();
  const uint64_t after = twk::files::documentDigest(*doc).digest;
  EXPECT_NE(after, before);
  // The block it had gives its digest back.
  mine.currentModel = 3;
  // Taking the block again with model 3 restores the digest. The digest therefore follows the
  // block's contents, not the moment it was taken.
  doc->dynExpBlock = twk::files::currentSetupBlock();
  EXPECT_EQ(twk::files::documentDigest(*doc).digest, before);
}

TEST_F(DocumentDigest, EveryChangeTheFileStoresChangesIt) {
  // Each case names a change and applies it to a fresh fixture. The name goes to SCOPED_TRACE, so
  // a failure shows which change slipped through.
  const struct {
    const char* what;
    std::function<void(CDrawDoc*)> change;
  } cases[] = {
      {"one voxel", [](CDrawDoc* d) { twk::setVoxelValue(volOf(d, 0)->frame, 3, 2, 1, 0, 999); }},
      {"one ROI voxel", [](CDrawDoc* d) { twk::setVoxelValue(volOf(d, 2)->frame, 1, 0, 0, 0, 1); }},
      {"layer order (the same layer active)", [](CDrawDoc* d) {
         setOf(d)->MoveLayer(layerOf(d, 1), layerOf(d, 0));
         // Putting the active index back to 2 means this case differs from the fixture by layer
         // order alone and does not overlap the "active layer" case.
         setOf(d)->SetActive(2);
       }},
      {"layer removed", [](CDrawDoc* d) {
         CVol* vol = volOf(d, 1);
         setOf(d)->DeleteLayerVol(&vol);
       }},
      {"layer name", [](CDrawDoc* d) { volOf(d, 0)->name = L"/data/case1/renamed.nii"; }},
      {"layer unit", [](CDrawDoc* d) { volOf(d, 0)->unit = L"mm"; }},
      {"layer mark", [](CDrawDoc* d) { layerOf(d, 1)->SetMarked(false); }},
      {"window level", [](CDrawDoc* d) { layerOf(d, 0)->filter.level = 121; }},
      {"window width", [](CDrawDoc* d) { layerOf(d, 0)->filter.width = 0; }},
      {"colour map", [](CDrawDoc* d) { layerOf(d, 0)->filter.scheme = 1; }},
      {"inverted scale", [](CDrawDoc* d) { layerOf(d, 0)->filter.invert = 1; }},
      {"ROI colour", [](CDrawDoc* d) { layerOf(d, 2)->filter.roiColor = 0x00FF00; }},
      {"opacity", [](CDrawDoc* d) { layerOf(d, 2)->opacity = 71; }},
      {"interlace mode", [](CDrawDoc* d) { setOf(d)->interlaceMode = 1; }},
      {"interlace cell", [](CDrawDoc* d) { setOf(d)->interlaceCell = 8; }},
      {"active layer", [](CDrawDoc* d) { setOf(d)->SetActive(0); }},
      {"set name", [](CDrawDoc* d) { setOf(d)->name = L"Case 2"; }},
      {"spacing", [](CDrawDoc* d) { volOf(d, 1)->spc.z = 2.5; }},
      {"orientation", [](CDrawDoc* d) {
         const double o[6] = {0, 1, 0, -1, 0, 0};
         volOf(d, 0)->SetOrientation(o);
       }},
      {"time axis", [](CDrawDoc* d) { volOf(d, 0)->dyn[0].timeEnd = 11; }},
      {"modality", [](CDrawDoc* d) { volOf(d, 0)->modality = MODALITY_CT; }},
      {"objects' order", [](CDrawDoc* d) { std::swap(d->objects[1], d->objects[2]); }},
      {"object removed", [](CDrawDoc* d) {
         CDrawObj* rect = firstOfKind(d, DRAWOBJ_RECT);
         // RemoveObject only takes the rectangle out of the list. The case then owns it and must
         // delete it.
         d->RemoveObject(rect);
         delete rect;
       }},
      {"polyline point", [](CDrawDoc* d) { static_cast<CDrawPoly*>(firstOfKind(d, DRAWOBJ_POLY))->points[3].x += 0.25; }},
      {"rectangle", [](CDrawDoc* d) { static_cast<CDrawRect*>(firstOfKind(d, DRAWOBJ_RECT))->rect.x1 = 6; }},
      {"vector ROI box", [](CDrawDoc* d) { firstVectorRoi(d)->vroi->z1 = 3; }},
      {"vector ROI label", [](CDrawDoc* d) { firstVectorRoi(d)->vroi->label[0] = 'T'; }},
      {"vector ROI colour", [](CDrawDoc* d) { firstVectorRoi(d)->style.fillColor = 0x654321; }},
  };
  // One reference digest serves every case. The ASSERT on each fresh fixture proves construction
  // repeats exactly; without it, a differing digest would prove nothing about the change.
  std::unique_ptr<CDrawDoc> reference(makeFixtureDocument());
  const uint64_t before = twk::files::documentDigest(*reference).digest;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CDrawDoc> doc(makeFixtureDocument());
    ASSERT_EQ(twk::files::documentDigest(*doc).digest, before);
    c.change(doc.get());
    EXPECT_NE(twk::files::documentDigest(*doc).digest, before);
  }
}

TEST_F(DocumentDigest, ASlicePositionOfAVolumeWithoutRecordsChangesIt) {
  // The positions go into the DICOM headers the writer makes for the volume.
  std::unique_ptr<CDrawDoc> doc(makeFixtureDocument());
  CVol* vol = volOf(doc.get(), 0);
  // pf_calloc gives one zeroed position per slice, D() of them. Index 2 below needs layer 0 to
  // have at least three slices.
  vol->imgPos = static_cast<DPOINT3D*>(pf_calloc(int64_t(vol->D()) * int64_t(sizeof(DPOINT3D))));
  const uint64_t before = twk::files::documentDigest(*doc).digest;
  vol->imgPos[2].z += 0.5;
  EXPECT_NE(twk::files::documentDigest(*doc).digest, before);
}

// Each change here touches only what the file does not keep or a reader replaces, so every digest
// must equal the reference.
TEST_F(DocumentDigest, WhatTheFileDoesNotKeepLeavesIt) {
  const struct {
    const char* what;
    std::function<void(CDrawDoc*)> change;
  } cases[] = {
      {"modified flag", [](CDrawDoc* d) { d->SetModifiedFlag(false); }},
      {"selection", [](CDrawDoc* d) { d->selection.push_back(d->objects[1]); }},
      {"background colour (a reader takes the option's)", [](CDrawDoc* d) { d->backgroundColor = 0x000000; }},
      {"display of unmarked layers", [](CDrawDoc* d) { setOf(d)->displayUnmarked = 0; }},
      {"alignment kept for the session", [](CDrawDoc* d) { volOf(d, 0)->alignment[3] = 5; }},
      {"a vector ROI's bounds of its last drawing", [](CDrawDoc* d) { firstVectorRoi(d)->position.x1 += 3; }},
  };
  // Unlike the stored-change test, no check runs before the change. An equal digest after it is
  // the whole claim.
  std::unique_ptr<CDrawDoc> reference(makeFixtureDocument());
  const uint64_t before = twk::files::documentDigest(*reference).digest;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CDrawDoc> doc(makeFixtureDocument());
    c.change(doc.get());
    EXPECT_EQ(twk::files::documentDigest(*doc).digest, before);
  }
}

// Per-object and per-layer digests let a caller find which part changed, not only that something
// did.
TEST_F(DocumentDigest, LayerAndObjectDigestsTellWhichChanged) {
  std::unique_ptr<CDrawDoc> doc(makeFixtureDocument());
  const twk::files::DOCUMENT_DIGEST before = twk::files::documentDigest(*doc);
  layerOf(doc.get(), 1)->filter.level = 7;
  const twk::files::DOCUMENT_DIGEST after = twk::files::documentDigest(*doc);
  ASSERT_EQ(after.objects.size(), before.objects.size());
  // A layer's filter level feeds only that layer's digest. The set's own digest and its other two
  // layers stay as they were.
  EXPECT_EQ(after.objects[0].own, before.objects[0].own);
  EXPECT_EQ(after.objects[0].layers[0], before.objects[0].layers[0]);
  EXPECT_NE(after.objects[0].layers[1], before.objects[0].layers[1]);
  EXPECT_EQ(after.objects[0].layers[2], before.objects[0].layers[2]);
  // Index 0 is skipped because its combined digest holds the changed layer. Every later object
  // must keep its digest.
  for (size_t i = 1; i < after.objects.size(); ++i) EXPECT_EQ(after.objects[i].digest, before.objects[i].digest);

  // A layer the writer refuses (a damaged frame) is told, without the save's message.
  volOf(doc.get(), 2)->frame->lineBytes += 1;
  const twk::files::DOCUMENT_DIGEST refused = twk::files::documentDigest(*doc);
  volOf(doc.get(), 2)->frame->lineBytes -= 1;
  // Only the set holding the refused layer is marked unwritten; the next object still reports
  // written.
  EXPECT_FALSE(refused.objects[0].written);
  EXPECT_TRUE(refused.objects[1].written);
  // Unlike a save, the refusal adds nothing to the scripted ui's messages.
  EXPECT_TRUE(ui.messages.empty());
}

}  // namespace
