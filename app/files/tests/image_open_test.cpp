// Opening images, documents and NumPy arrays as new documents, and the raw-volume dialog's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <filesystem>
#include <memory>
#include <string>

#include "DocHooks.h"
#include "DocumentFile.h"
#include "FilesTestKit.h"
#include "ImageOpen.h"
#include "RawVolumeSettings.h"
#include "io/ImageFiles.h"
#include "dicom/DicomVolume.h"
#include "paths/FilePaths.h"

using namespace twk::filestest;

namespace {

// Counts RedrawNow and ZoomAll calls instead of drawing, so a test can check how many times an
// open zoomed or redrew its view.
class CountingView : public CDrawView {
 public:
  void RedrawNow() override { ++redraws; }
  void ZoomAll() override { ++zooms; }
  int redraws = 0, zooms = 0;
};

// Services that give every document one counting view and record the framework's calls.
class OpenServices {
 public:
  // Installing replaces the whole open-hook set, and the lambdas capture this, so an instance must
  // stay alive for as long as any open can call its hooks.
  OpenServices() {
    TW_OPENSERVICES s;
    s.createView = [this](CDrawDoc* doc) {
      // The vector keeps each view alive; the document is given only the raw pointer, and the view
      // is marked active so viewRecord later finds this view's projection record.
      views.push_back(std::make_unique<CountingView>());
      doc->AddView(views.back().get());
      views.back()->SetActive(true);
      return views.back().get();
    };
    s.showFitted = [this](CDrawView*) { ++fitted; };
    s.createOrthogonalViews = [this](CDrawView*) { ++orthogonal; };
    s.applyProjectionConvention = [this](CDrawView*) { ++conventions; };
    TW_DocumentHooks().open = s;
  }
  std::vector<std::unique_ptr<CountingView>> views;
  int fitted = 0, orthogonal = 0, conventions = 0;
};

// Counts the framework's open documents, so a refused open can be shown to leave none behind.
int openDocumentCount() { return int(TW_GetAllDocuments().size()); }

// Writes a 6 x 5 x depth volume with one time point and 16-bit integer voxels under the given name
// and returns its path; a failed save is recorded as a test failure but the path is still
// returned.
CString writeImage(const ScratchFolder& folder, const char* name, int depth, int modality = MODALITY_MR) {
  std::unique_ptr<CVol> vol(makeVolume(FRM_INT, 6, 5, depth, 1, L"img", 16));
  const CString path = folder.file(name);
  EXPECT_TRUE(VA_RAW_VolSaveFile(path, vol->frame, -1, vol->Spc(), nullptr, nullptr, nullptr, modality, 0, L"", nullptr,
                                 nullptr, false));
  return path;
}

// Returns the active set's projection record for the active-or-first view, or null when the
// document has no view; the active set is dereferenced unchecked, so the document must have one.
VA_VOLPROJ* viewRecord(CDrawDoc* doc) {
  CDrawView* view = doc->GetActiveOrFirstView();
  return view ? doc->GetActiveSet()->FindViewProjection(view) : nullptr;
}

// Every test starts with fresh counting services.
class ImageOpen : public DocumentFileTest {
 protected:
  // Order matters: the hooks are cleared before the services are destroyed, so no hook is left
  // pointing at a freed object, and both happen before the base fixture tears down.
  void TearDown() override {
    TW_DocumentHooks().open = {};
    views_.reset();
    DocumentFileTest::TearDown();
  }
  std::unique_ptr<OpenServices> views_ = std::make_unique<OpenServices>();
};

// Layout 0 gives a film view, 1 a single view, and 2 a single view plus one request for orthogonal
// views; a depth of 6 opens on slice 3, which is consistent with the middle slice, 6 / 2.
TEST_F(ImageOpen, LayoutOptionDecidesFilmOrSingleView) {
  const CString path = writeImage(scratch_, "head.im", 6);
  const struct {
    int layout;
    bool film;
    int orthogonal;
  } cases[] = {{0, true, 0}, {1, false, 0}, {2, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    TW_EditOptions().imageOpenLayout = c.layout;
    // The new services install their hooks before the old ones are destroyed, so each case counts
    // from zero.
    views_ = std::make_unique<OpenServices>();
    std::unique_ptr<CDrawDoc> doc(TW_OpenImageDocument(path, true, false));
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->IsModified());
    EXPECT_EQ(doc->GetPathName(), path);
    CDrawSet* set = doc->GetActiveSet();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->highlight, 1);
    EXPECT_EQ(set->GetBaseLayer()->highlight, 2);
    // The volume takes the file's name without its extension: "head.im" opens as "head".
    EXPECT_EQ(set->GetBaseVol()->name, L"head");
    EXPECT_GT(set->position.x1, 0);
    EXPECT_EQ(set->GetBaseLayer()->position.x1, set->position.x1);
    VA_VOLPROJ* record = viewRecord(doc.get());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->filmView != 0, c.film);
    if (!c.film) {
      EXPECT_EQ(record->slice, 3);
    }
    EXPECT_EQ(views_->orthogonal, c.orthogonal);
    // Whatever the layout, one open applies the projection convention once, fits once and zooms
    // the first view once.
    EXPECT_EQ(views_->conventions, 1);
    EXPECT_EQ(views_->fitted, 1);
    EXPECT_EQ(views_->views.front()->zooms, 1);
    // Closing here frees the path, because the next case opens the same file and an open path is
    // refused.
    doc.reset();
  }
}

// A one-slice image opens in a single view on slice 0 even under the film layout 0 or the
// orthogonal layout 2; an unknown layout, 3, returns null with a message and adds no document.
TEST_F(ImageOpen, SingleSliceOpensInSingleViewAndBadLayoutLeavesNoDocument) {
  const CString flat = writeImage(scratch_, "flat.im", 1);
  for (int layout : {0, 2}) {
    TW_EditOptions().imageOpenLayout = layout;
    views_ = std::make_unique<OpenServices>();
    std::unique_ptr<CDrawDoc> doc(TW_OpenImageDocument(flat, true, false));
    ASSERT_TRUE(doc);
    EXPECT_EQ(viewRecord(doc.get())->filmView, 0);
    EXPECT_EQ(viewRecord(doc.get())->slice, 0);
    EXPECT_EQ(views_->orthogonal, 0);
  }
  const CString path = writeImage(scratch_, "head.im", 4);
  TW_EditOptions().imageOpenLayout = 3;
  const int before = openDocumentCount();
  // Clearing the record makes lastMessage belong to this open alone.
  ui.clear();
  EXPECT_EQ(TW_OpenImageDocument(path, true, false), nullptr);
  EXPECT_EQ(ui.lastMessage(), L"CDrawApp::OpenDocumentFile : Unknow Image Open layout");
  EXPECT_EQ(openDocumentCount(), before);
}

TEST_F(ImageOpen, PathAlreadyOpenIsRefusedBeforeReading) {
  const CString path = writeImage(scratch_, "head.im", 2);
  std::unique_ptr<CDrawDoc> first(TW_OpenImageDocument(path, false, false));
  ASSERT_TRUE(first);
  ui.clear();
  EXPECT_EQ(TW_OpenImageDocument(path, false, false), nullptr);
  EXPECT_EQ(ui.lastMessage(), L"CDrawApp::OpenDocumentFile : Document with requested name is already present");
  // Only the first open's view exists, so the refusal comes before the view hook is called.
  EXPECT_EQ(views_->views.size(), 1u);
}

// The document of a file is found under any spelling of the file (the text it was opened by, "./",
// "//", a link to it or to its folder, a second name of it), also when the file came into being or
// was replaced after the document took its path (a save puts a new file in the old one's place); of
// two documents of one file, the one opened first; none once its document closed or took another
// path.
TEST_F(ImageOpen, DocumentsAreFoundByTheirFileUnderAnySpelling) {
  namespace fs = std::filesystem;
  const std::string folder = scratch_.folder().toUtf8();
  const CString path = writeImage(scratch_, "a.im", 2);
  const CString other = writeImage(scratch_, "b.im", 2);
  // Three more spellings of a.im: a symbolic link to the file, a link to the whole folder, and a
  // hard link under a name containing a space.
  fs::create_symlink(folder + "/a.im", folder + "/alias.im");
  fs::create_directory_symlink(folder, folder + "/linked");
  fs::create_hard_link(folder + "/a.im", folder + "/second name.im");
  std::unique_ptr<CDrawDoc> first(TW_OpenImageDocument(path, false, false));
  ASSERT_TRUE(first);
  // Named before its file exists.
  auto later = std::make_unique<CDrawDoc>();
  // The document takes a path before any file exists there; the file is written on the next line.
  later->SetPathName(scratch_.file("later.im"), false);
  writeImage(scratch_, "later.im", 2);
  const struct {
    std::string spelling;
    const CDrawDoc* found;
  } cases[] = {
      {folder + "/a.im", first.get()},        {folder + "/./a.im", first.get()},   {folder + "//a.im", first.get()},
      {folder + "/alias.im", first.get()},    {folder + "/linked/a.im", first.get()}, {folder + "/b.im", nullptr},
      {folder + "/second name.im", first.get()}, {folder + "/./later.im", later.get()},
      {folder + "/linked/later.im", later.get()}, {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelling);
    EXPECT_EQ(TW_FindDocumentByPath(CString::fromUtf8(c.spelling)), c.found);
  }
  // The file replaced by a new one (another inode) under its name.
  const CString replacement = writeImage(scratch_, "replacement.im", 2);
  // The rename puts a new file with another inode under a.im, and the document opened from the old
  // file is still found through the alias.
  fs::rename(replacement.toUtf8(), folder + "/a.im");
  EXPECT_EQ(TW_FindDocumentByPath(CString::fromUtf8(folder + "/alias.im")), first.get());
  // A second document of the file, opened after the first.
  auto second = std::make_unique<CDrawDoc>();
  second->SetPathName(CString::fromUtf8(folder + "/linked/a.im"), false);
  // Two documents now name one file, and the one opened first wins.
  EXPECT_EQ(TW_FindDocumentByPath(CString::fromUtf8(folder + "/alias.im")), first.get());
  first.reset();
  EXPECT_EQ(TW_FindDocumentByPath(CString::fromUtf8(folder + "/alias.im")), second.get());
  // Once its document takes another path, a.im is found under no document, while b.im is found
  // through "./".
  second->SetPathName(other, false);
  EXPECT_EQ(TW_FindDocumentByPath(CString::fromUtf8(folder + "/alias.im")), nullptr);
  EXPECT_EQ(TW_FindDocumentByPath(CString::fromUtf8(folder + "/./b.im")), second.get());
}

TEST_F(ImageOpen, GzipCompressedImageAndNonImageFiles) {
  const CString path = writeImage(scratch_, "head.nii", 3);
  // gzip -c leaves the original in place and writes the compressed copy beside it with a .gz
  // suffix.
  const std::string gz = "gzip -c '" + path.toUtf8() + "' > '" + path.toUtf8() + ".gz'";
  ASSERT_EQ(std::system(gz.c_str()), 0);
  std::unique_ptr<CDrawDoc> doc(TW_OpenImageDocument(path + L".gz", false, false));
  ASSERT_TRUE(doc);
  // The depth of 3 written before compression comes back from the compressed file.
  EXPECT_EQ(doc->GetActiveSet()->GetBaseVol()->D(), 3);

  const CString text = scratch_.file("notes.txt");
  // Five bytes of text, so the file is no known image format.
  writeAll(text, {'h', 'e', 'l', 'l', 'o'});
  const int before = openDocumentCount();
  ui.clear();
  EXPECT_EQ(TW_OpenImageDocument(text, false, false), nullptr);
  EXPECT_EQ(openDocumentCount(), before);
  // The door reads the header once and names the file and the reason.
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0], L"VA_RAW_FileInfo : " + text + L" : unknown or unsupported image file format");
}

// A compressed image is read from its gzip stream only as far as its header declares: an image whose
// data go on far beyond (a small NIfTI followed by 64 MiB of zeros) opens like one with a little
// more than its voxels, and no decompressed copy is made beside it or in the work folder.
TEST_F(ImageOpen, CompressedImageIsReadOnlyAsFarAsItsHeaderDeclares) {
  // The larger run appends 64 MiB plus 6 * 5 * 2 * 8 bytes: 67108864 + 480 = 67109344 bytes of
  // zeros after the image.
  const int64_t cap = (int64_t(64) << 20) + 6 * 5 * 2 * 8;
  const int64_t trailing[] = {int64_t(1) << 20, cap};
  // The archive sits in its own subfolder, so a decompressed copy could appear either beside it or
  // in the scratch folder, and both places are checked below.
  std::filesystem::create_directories(scratch_.file("packed").toUtf8());
  for (const int64_t extra : trailing) {
    SCOPED_TRACE(extra);
    // Each pass rewrites plain.nii from scratch before zeros are appended, so the two runs do not
    // add up.
    const CString plain = writeImage(scratch_, "plain.nii", 2);
    const CString packed = scratch_.file("packed/big.nii.gz");
    const std::string command = "head -c " + std::to_string(extra) + " /dev/zero >> '" + plain.toUtf8() +
                                "' && gzip -1 -c '" + plain.toUtf8() + "' > '" + packed.toUtf8() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ui.clear();
    std::unique_ptr<CDrawDoc> doc(TW_OpenImageDocument(packed, false, false));
    ASSERT_TRUE(doc) << ui.lastMessage().toUtf8();
    // The open must be silent: no message at all, not only no failure.
    EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
    EXPECT_EQ(doc->GetActiveSet()->GetBaseVol()->D(), 2);
    EXPECT_FALSE(std::filesystem::exists(scratch_.file("big.nii").toUtf8())) << "a decompressed copy";
    EXPECT_FALSE(std::filesystem::exists(scratch_.file("packed/big.nii").toUtf8())) << "a decompressed copy";
  }
}

TEST_F(ImageOpen, BrokenDocumentFileNamesTheFileAndTheCauseAndLeavesNoDocument) {
  std::unique_ptr<CDrawDoc> source(makeFixtureDocument());
  const CString good = scratch_.file("good.twk");
  // A valid document file is saved first; every broken case is cut from or altered in its bytes.
  ASSERT_TRUE(source->Save(good, nullptr, false, false, false));
  source.reset();
  const std::vector<uint8_t> file = readAll(good);
  std::vector<uint8_t> badHeader = file;
  // Only bytes 0, 2, 4 and 6 change, so the first line keeps its length but no longer reads as a
  // header.
  for (size_t i = 0; i < 8; i += 2) badHeader[i] = 'X';  // "XXXXwick v.17 document..."
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const wchar_t* cause;
  } cases[] = {
      {"empty.twk", {}, L"The file is empty."},
      {"ten.twk", std::vector<uint8_t>(file.begin(), file.begin() + 10),
       L"Its first line is no Tarnwick document header."},
      {"half.twk", std::vector<uint8_t>(file.begin(), file.begin() + long(file.size() / 2)),
       L"The file is damaged or cut short."},
      {"header.twk", badHeader, L"Its first line is no Tarnwick document header."},
  };
  const int before = openDocumentCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CString path = scratch_.file(c.name);
    writeAll(path, c.bytes);
    ui.clear();
    EXPECT_EQ(TW_OpenUserFile(path, true, false), nullptr);
    // The reader's own messages come first; the last one names the file and the cause.
    EXPECT_EQ(ui.lastMessage(),
              L"CDrawApp::OpenDocumentFile : Failed to load document : " + path + L"\n" + c.cause);
    // A failed load keeps no document, and its path can no longer be found.
    EXPECT_EQ(openDocumentCount(), before);
    EXPECT_EQ(TW_FindDocumentByPath(path), nullptr);
  }
  ui.clear();
  // A path with no file gets the same message shape, with its own cause.
  EXPECT_EQ(TW_OpenUserFile(scratch_.file("missing.twk"), true, false), nullptr);
  EXPECT_EQ(ui.lastMessage(), L"CDrawApp::OpenDocumentFile : Failed to load document : " +
                                  scratch_.file("missing.twk") + L"\nThe file does not exist or cannot be read.");

  // The program keeps working: the intact file opens afterwards, and opening it again is refused
  // with its own message only.
  ui.clear();
  std::unique_ptr<CDrawDoc> doc(TW_OpenUserFile(good, true, false));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->GetActiveSet());
  ui.clear();
  // The second open of the intact file yields exactly one message, the already-present refusal,
  // with no load-failure text.
  EXPECT_EQ(TW_OpenUserFile(good, true, false), nullptr);
  EXPECT_EQ(ui.messages, std::vector<CString>{L"CDrawApp::OpenDocumentFile : Document with requested name is already present"});
}

// For depths 4 and 1, a saved view record (last slice, film view, projection type 2) is reapplied
// to the reopened document's view.
TEST_F(ImageOpen, DocumentFileAppliesItsStoredProjectionToEveryView) {
  for (int depth : {4, 1}) {
    SCOPED_TRACE(depth);
    CDrawDoc source;
    auto* set = new CDrawSet(&source);
    set->AppendLayer(makeLayer(makeVolume(FRM_INT, 6, 5, depth, 1, L"a.nii", 16)));
    add(&source, set);
    CountingView view;
    source.AddView(&view);
    set->AddViewProjection(&view);
    VA_VOLPROJ* record = set->FindViewProjection(&view);
    record->slice = depth - 1;
    record->filmView = 1;
    record->projType = 2;
    const CString path = scratch_.file(depth == 4 ? "stored4.twk" : "stored1.twk");
    ASSERT_TRUE(source.Save(path, &view, false, false, false));
    // The view is a local declared after source, so it is destroyed first; detaching it keeps
    // source from holding a pointer to a destroyed view.
    source.RemoveView(&view);

    std::unique_ptr<CDrawDoc> doc(TW_OpenImageDocument(path, true, false));
    ASSERT_TRUE(doc);
    VA_VOLPROJ* opened = viewRecord(doc.get());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->slice, depth - 1);
    // The stored projection type 2 does not survive the reopen, which shows type 0; a single slice
    // also drops the film view.
    EXPECT_EQ(opened->projType, 0);
    EXPECT_EQ(opened->filmView, depth == 1 ? 0 : 1);
    EXPECT_EQ(opened->view, doc->GetActiveOrFirstView());
    // The stored projection is cleared once applied, and applying it does not mark the document
    // modified.
    EXPECT_EQ(doc->storedProjection, nullptr);
    EXPECT_FALSE(doc->IsModified());
  }
}

TEST_F(ImageOpen, UnknownModalityIsAskedAgainAfterCancel) {
  // With verification on, an unknown modality triggers a question: the first prompt is cancelled
  // and the second is answered.
  TW_EditOptions().verifyModality = 1;
  const CString path = writeImage(scratch_, "unknown.im", 2, MODALITY_UNKNOWN);
  ui.cancelValues().answerValues({1});
  std::unique_ptr<CDrawDoc> doc(TW_OpenImageDocument(path, false, false));
  ASSERT_TRUE(doc);
  // Both scripted answers were consumed, so the question really came a second time.
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(doc->GetActiveSet()->GetBaseVol()->GetModality(), MODALITY_MR);

  // A default modality is given without asking.
  doc.reset();
  doc.reset(TW_OpenImageDocument(path, false, false, MODALITY_CT));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->GetActiveSet()->GetBaseVol()->GetModality(), MODALITY_CT);
}

TEST_F(ImageOpen, ComputedVolumeOpensUnderItsName) {
  CVol* vol = makeVolume(FRM_INT, 4, 4, 2, 1, L"computed result", 16);
  // The function takes the volume and nulls the caller's pointer; a computed document starts
  // modified and is named after its volume.
  std::unique_ptr<CDrawDoc> doc(TW_CreateDocumentFromVolume(&vol));
  ASSERT_TRUE(doc);
  EXPECT_EQ(vol, nullptr);
  EXPECT_TRUE(doc->IsModified());
  EXPECT_EQ(doc->GetPathName(), L"computed result");

  // A second volume of the same name is refused, and deleted with the refusal.
  CVol* again = makeVolume(FRM_INT, 4, 4, 2, 1, L"computed result", 16);
  ui.clear();
  EXPECT_EQ(TW_CreateDocumentFromVolume(&again), nullptr);
  // A refused volume is also taken from the caller and its pointer nulled.
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(ui.lastMessage(), L"CDrawApp::OpenDocumentFile : Document with requested name is already present");

  // The fourth extent of 2 makes this no 3D volume, so it is refused, and the caller's pointer is
  // left untouched, so FramePtr still owns and frees the frame.
  FramePtr frame(PR_FrameCreate(FRM_INT, 16, DIM3D{3, 3, 2, 2}, true));
  FRAME* refused = frame.get();
  ui.clear();
  EXPECT_EQ(TW_CreateDocument(&refused, L"four d"), nullptr);
  EXPECT_EQ(ui.lastMessage(), L"TW_CreateDocument : 3D volume is required");
  EXPECT_EQ(refused, frame.get());
}

TEST_F(ImageOpen, DicomFilesOpenThroughTheLoadersVolume) {
  // A DICOM series is read by the DICOM loader, which hands its volume to the open under the name
  // the document opens with; the open takes it instead of reading the path.
  std::unique_ptr<CVol> source(makeVolume(FRM_INT, 6, 5, 3, 1, L"series", 16));
  const CString folder = scratch_.file("dicom");
  std::filesystem::create_directories(folder.toUtf8());
  ASSERT_TRUE(CVol::SaveToDicom(source.get(), false, PR_JoinPath(folder, L"image.dcm"), nullptr, false, true, false,
                                false, false));
  const std::vector<CString> files = PR_ListFilesInFolder(folder, L"dcm", false, false, false);
  // The listing must hold three files, matching the source's depth of 3.
  ASSERT_EQ(files.size(), 3u);
  // These pointers point into the strings of files and stay valid only while files lives.
  const std::vector<const wchar_t*> paths{files[0].GetString(), files[1].GetString(), files[2].GetString()};
  CVol* vol = VA_LoadDicomVolume(paths.data(), int(paths.size()), false);
  const CString first = files[0];
  ASSERT_TRUE(vol);
  // Naming the volume after its first file gives the document that path.
  vol->name = first;
  std::unique_ptr<CDrawDoc> doc(TW_OpenVolumeDocument(&vol, true, false));
  ASSERT_TRUE(doc);
  EXPECT_EQ(vol, nullptr);
  EXPECT_EQ(doc->GetPathName(), first);
  const CVol* opened = doc->GetActiveSet()->GetBaseVol();
  EXPECT_EQ(opened->D(), 3);
  EXPECT_EQ(opened->numDicom, 3);

  // Without the loader, a DICOM file is not read by the image open.
  ui.clear();
  doc.reset();
  // The document was closed first, so the refusal comes from failing to read, not from the path
  // being open already.
  EXPECT_EQ(TW_OpenImageDocument(first, true, false), nullptr);
  EXPECT_EQ(ui.lastMessage(), CString(L"LoadVolFile : Unable to load the Volume : ") + first);
}

TEST_F(ImageOpen, CropAndCloneMakeNewDocumentsUnderFullNames) {
  std::unique_ptr<CVol> source(makeVolume(FRM_INT, 6, 5, 4, 3, L"source", 16));
  // RECT3D holds inclusive corners: x 1..3, y 1..2 and z 1..2 make a crop of 3 x 2 x 2.
  const RECT3D box3{1, 1, 1, 3, 2, 2};
  const RECT4D box4{0, 0, 0, 5, 4, 3, 1, 2};
  ui.clear();
  // Both boxes together, or neither, are invalid; each call adds one identical message.
  EXPECT_EQ(TW_CreateDocumentByCrop(scratch_.file("c"), source.get(), &box3, &box4, false), nullptr);
  EXPECT_EQ(TW_CreateDocumentByCrop(scratch_.file("c"), source.get(), nullptr, nullptr, false), nullptr);
  EXPECT_EQ(ui.messages, (std::vector<CString>{L"TW_CreateDocumentByCrop : Invalid cropping parameters",
                                                L"TW_CreateDocumentByCrop : Invalid cropping parameters"}));

  std::unique_ptr<CDrawDoc> crop(TW_CreateDocumentByCrop(scratch_.file("crop"), source.get(), &box3, nullptr, false));
  ASSERT_TRUE(crop);
  EXPECT_TRUE(crop->IsModified());
  EXPECT_EQ(crop->GetPathName(), scratch_.file("crop"));
  const CVol* cropped = crop->GetActiveSet()->GetBaseVol();
  // Worked: 3 - 1 + 1 = 3 wide, 2 - 1 + 1 = 2 high and 2 deep, and the source's 3 time points are
  // kept.
  EXPECT_EQ((std::vector<int>{cropped->W(), cropped->H(), cropped->D(), cropped->T()}), (std::vector<int>{3, 2, 2, 3}));
  ui.clear();
  // The 4D box alone passes the check, but the name "crop" is taken, so the refusal comes from the
  // full-path check.
  EXPECT_EQ(TW_CreateDocumentByCrop(scratch_.file("crop"), source.get(), nullptr, &box4, false), nullptr);
  EXPECT_EQ(ui.lastMessage(), L"GetFullPathCheckPresent : Document with requested name is already present");

  // A clone: a copy of the voxels in the native plane of its view, colour scheme 0.
  const SPC spacing{1, 1, 3};
  std::unique_ptr<CDrawDoc> clone(TW_CreateDocumentByClone(scratch_.file("clone"), source.get(), &spacing, nullptr,
                                                           nullptr, false));
  ASSERT_TRUE(clone);
  const CVol* copy = clone->GetActiveSet()->GetBaseVol();
  // The clone's voxels are byte for byte those of the source.
  EXPECT_EQ(std::memcmp(copy->frame->data, source->frame->data, size_t(PR_FrameMemSize(source->frame))), 0);
  EXPECT_DOUBLE_EQ(copy->Vz(), 3.0);
  EXPECT_EQ(clone->GetActiveSet()->GetLayer(0)->filter.scheme, 0);
  EXPECT_EQ(viewRecord(clone.get())->rotation[1], 0.0);
}

TEST_F(ImageOpen, CropToNewLayerAddsTheCropToTheSet) {
  std::unique_ptr<CDrawDoc> doc(new CDrawDoc);
  auto* set = new CDrawSet(doc.get());
  set->AppendLayer(makeLayer(makeVolume(FRM_INT, 4, 4, 2, 1, L"base", 16)));
  add(doc.get(), set);
  std::unique_ptr<CVol> big(makeVolume(FRM_ROI, 8, 6, 3, 1, L"roi", 0));
  // Inclusive corners again: x 2..5 and y 1..4 give 4 x 4, and z 0..1 gives 2, which matches the 4
  // x 4 x 2 base volume.
  const RECT3D box{2, 1, 0, 5, 4, 1};
  ASSERT_TRUE(TW_CropToNewLayer(set, false, L"lesion: left/upper", big.get(), &box, nullptr, 30, 0, -1, false));
  ASSERT_EQ(set->NumLayers(), 2);
  const CVol* layer = set->GetLayerVol(1);
  EXPECT_EQ(layer->W(), 4);
  EXPECT_TRUE(layer->IsROI());
  // The colon and the slash in the requested name become hyphens.
  EXPECT_EQ(layer->name, L"lesion- left-upper");
  // A crop of another size is refused, and the cropped volume goes with it.
  const RECT3D small{0, 0, 0, 1, 1, 0};
  ui.clear();
  EXPECT_FALSE(TW_CropToNewLayer(set, false, L"x", big.get(), &small, nullptr, 30, 0, -1, false));
  EXPECT_EQ(set->NumLayers(), 2);
}

TEST_F(ImageOpen, RoiFilesOfAFolder) {
  const CString a = writeImage(scratch_, "a.im", 2), b = writeImage(scratch_, "b.im", 2);
  const CString n = writeImage(scratch_, "a.nii", 2);
  // These pointers borrow the CStrings' buffers, so a, b and n must outlive every call below.
  const wchar_t* pairs[] = {a, n, b, n};
  CVol** volumes = nullptr;
  int count = -1;
  ASSERT_TRUE(TW_LoadRoisFromFolder(3, L"rois", pairs, 4, &volumes, &count));
  ASSERT_EQ(count, 2);
  // The caller owns the returned volumes and the array: each volume is deleted and the array freed
  // with pf_free.
  for (int i = 0; i < count; ++i) delete volumes[i];
  pf_free(&volumes);

  ui.clear();
  // Three paths are refused with a message, and the output array is left null.
  EXPECT_FALSE(TW_LoadRoisFromFolder(3, L"rois", pairs, 3, &volumes, &count));
  EXPECT_EQ(ui.lastMessage(), L"TW_LoadRoisFromFolder : Unexpected number of loaded OBRIX files rois");
  EXPECT_EQ(volumes, nullptr);

  const wchar_t* all[] = {a, n};
  ASSERT_TRUE(TW_LoadRoisFromFolder(2, L"rois", all, 2, &volumes, &count));
  EXPECT_EQ(count, 2);
  for (int i = 0; i < count; ++i) delete volumes[i];
  pf_free(&volumes);
  const wchar_t* missing[] = {a, L"/nonexistent/file.im"};
  // A path with no file makes the load fail.
  EXPECT_FALSE(TW_LoadRoisFromFolder(2, L"rois", missing, 2, &volumes, &count));
  // A first argument of 7 succeeds with zero volumes.
  EXPECT_TRUE(TW_LoadRoisFromFolder(7, L"rois", all, 2, &volumes, &count));
  EXPECT_EQ(count, 0);
}

// ---- NumPy arrays and the raw-volume dialog ----

void writeNpy(const CString& path, const std::string& descr, const std::string& shape, const void* data, size_t bytes) {
  // Builds an NPY version 1.0 file: the magic byte 0x93 and "NUMPY", version bytes 1 and 0, a
  // little-endian two-byte header length, then the dictionary padded with spaces and ended by a
  // newline so that the 10-byte preamble plus the header is a multiple of 64. Worked: a
  // 70-character dictionary is padded to 117 characters, the newline makes 118, and 10 + 118 =
  // 128.
  std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::vector<uint8_t> out = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, uint8_t(header.size() & 0xFF), uint8_t(header.size() >> 8)};
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
  writeAll(path, out);
}

TEST_F(ImageOpen, NumpyArrayOpensWithTheDialogsAxes) {
  // A (t, z, y, x) = (2, 3, 4, 5) array of uint16 holding its own index.
  std::vector<uint16_t> values(2 * 3 * 4 * 5);
  for (size_t i = 0; i < values.size(); ++i) values[i] = uint16_t(i);
  const CString path = scratch_.file("array.npy");
  writeNpy(path, "<u2", "(2, 3, 4, 5)", values.data(), values.size() * 2);
  // Layout 1 opens the document in a single view.
  TW_EditOptions().imageOpenLayout = 1;
  // Width, height, depth, time points, voxel size, kind, then the values text and the order.
  ui.answerValues({5, 4, 3, 2, 0.5, 0.5, 2, 0}, {L"", L"tzyx"});
  ASSERT_TRUE(TW_OpenRawVolumeFile(path));
  // The open leaves the document in the framework's list; the unique_ptr closes it at the end.
  std::unique_ptr<CDrawDoc> doc(TW_FindDocumentByPath(path));
  ASSERT_TRUE(doc);
  const CVol* vol = doc->GetActiveSet()->GetBaseVol();
  EXPECT_EQ(vol->W(), 5);
  EXPECT_EQ(vol->H(), 4);
  EXPECT_EQ(vol->D(), 3);
  EXPECT_EQ(vol->T(), 2);
  // The third voxel answer, 2, becomes the z voxel size.
  EXPECT_DOUBLE_EQ(vol->Vz(), 2.0);
  ASSERT_EQ(ui.prompts.size(), 1u);
  EXPECT_EQ(ui.prompts[0][0].number, 5);  // width from the last axis
  EXPECT_EQ(ui.prompts[0][3].number, 2);  // time points from the first
}

// "Values" of the dynamic dimension that are not finite numbers, or not one per time point, are
// refused by name and asked again; Cancel then opens nothing. Finite values become the b-values.
TEST_F(ImageOpen, NumpyArrayDynamicValuesMustBeFiniteNumbers) {
  // Every voxel is 7, since only the values text is under test here.
  std::vector<uint16_t> values(2 * 3 * 4 * 5, 7);
  const CString path = scratch_.file("series.npy");
  writeNpy(path, "<u2", "(2, 3, 4, 5)", values.data(), values.size() * 2);
  TW_EditOptions().imageOpenLayout = 1;
  const struct {
    const wchar_t* typed;
    const wchar_t* message;
  } cases[] = {
      {L"nan, 1", L"Values : \"nan\" is not a finite number"},
      {L"0 inf", L"Values : \"inf\" is not a finite number"},
      {L"-inf;0", L"Values : \"-inf\" is not a finite number"},
      {L"1e309, 2", L"Values : \"1e309\" is not a finite number"},
      {L"void, 2", L"Values : \"void\" is not a finite number"},
      {L"0, 500, 1000", L"Values : 3 values are given for 2 timepoints"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CString(c.typed).toUtf8());
    ui.clear();
    // Each case answers once with bad values and then cancels the repeated dialog.
    ui.answerValues({5, 4, 3, 2, 1, 1, 1, 3}, {c.typed, L"tzyx"}).cancelValues();
    const int before = openDocumentCount();
    EXPECT_FALSE(TW_OpenRawVolumeFile(path));
    EXPECT_FALSE(ui.pendingAnswers());
    ASSERT_EQ(ui.prompts.size(), 2u);  // asked again after the refusal
    // Three messages are recorded in all, and the refusal naming the bad text is the second.
    ASSERT_EQ(ui.messages.size(), 3u);
    EXPECT_EQ(ui.messages[1], c.message);
    EXPECT_EQ(openDocumentCount(), before);
  }
  ui.clear();
  ui.answerValues({5, 4, 3, 2, 1, 1, 1, 3}, {L"0, 800", L"tzyx"});
  ASSERT_TRUE(TW_OpenRawVolumeFile(path));
  std::unique_ptr<CDrawDoc> doc(TW_FindDocumentByPath(path));
  ASSERT_TRUE(doc);
  // "0, 800" gives two finite values, one per time point; the second is 800.
  EXPECT_EQ(doc->GetActiveSet()->GetBaseVol()->dyn[1].bValue, 800.0);
}

TEST_F(ImageOpen, ComplexArrayAsksBothQuestionsAndRefusesAnUnknownMode) {
  std::vector<std::complex<float>> values(2 * 2 * 3 * 4, {1.0f, 2.0f});
  const CString path = scratch_.file("complex.npy");
  // "<c8" is a little-endian complex of two 32-bit floats, 8 bytes per element.
  writeNpy(path, "<c8", "(2, 2, 3, 4)", values.data(), values.size() * 8);
  // A complex array asks two questions beyond the dialog: a yes/no message answered No, then a
  // mode answered 5, which is refused.
  ui.answerValues({4, 3, 2, 2, 1, 1, 1, 0}, {L"", L"tzyx"}).answerMessage(IDNO).answerValues({5});
  const int before = openDocumentCount();
  EXPECT_FALSE(TW_OpenRawVolumeFile(path));
  EXPECT_FALSE(ui.pendingAnswers());
  EXPECT_EQ(ui.lastMessage(), L"TW_OpenRawVolume : Invalid Complex conversion mode");
  EXPECT_EQ(openDocumentCount(), before);

  const CString flat = scratch_.file("flat.npy");
  // A one-dimensional shape of 24 elements, 48 bytes of uint16, is refused before any dialog.
  writeNpy(flat, "<u2", "(24,)", values.data(), 48);
  ui.clear();
  EXPECT_FALSE(TW_OpenRawVolumeFile(flat));
  EXPECT_EQ(ui.lastMessage(), L"TW_OpenRawVolume : " + flat + L" : Wrong number of dimensions (1; a volume has 2 to 4)");
}

TEST(RawVolumeSettings, UpdateAndAcceptFollowTheOrderAndTheElementCount) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  RawVolumeSettings settings;
  const uint64_t shape[4] = {1, 2, 3, 4};
  std::copy(shape, shape + 4, settings.shape);
  settings.type = DTYPE_INT16;
  // The shape label lists the array's axes in stored order, and the type label names the element
  // type.
  EXPECT_EQ(RawVolumeShapeLabel(settings), L"Shape : (1,2,3,4)");
  EXPECT_EQ(RawVolumeDataTypeLabel(settings), L"int16");

  const struct {
    const wchar_t* order;
    bool ok;
    int w, h, d, t;
  } updates[] = {{L"tzyx", true, 4, 3, 2, 1}, {L"xyzt", true, 1, 2, 3, 4}, {L"zyxt", true, 3, 2, 1, 4},
                 {L"tzyy", false, 0, 0, 0, 0}, {L"tzy", false, 0, 0, 0, 0}, {L"abcd", false, 0, 0, 0, 0}};
  for (const auto& u : updates) {
    SCOPED_TRACE(CString(u.order).toUtf8());
    settings.order = u.order;
    settings.width = settings.height = settings.depth = settings.timePoints = 7;
    ui.clear();
    EXPECT_EQ(RawVolumeUpdate(&settings), u.ok);
    if (u.ok) {
      EXPECT_EQ((std::vector<int>{settings.width, settings.height, settings.depth, settings.timePoints}),
                (std::vector<int>{u.w, u.h, u.d, u.t}));
    } else {
      // A refused order leaves the preset dimensions of 7 untouched and leaves the permutation
      // message.
      EXPECT_EQ(settings.width, 7);
      EXPECT_EQ(ui.lastMessage(), L"Order should be a permutation of axis : xyzt");
    }
  }

  const struct {
    const char* what;
    const wchar_t* order;
    int w, h, d, t;
    double vx;
    int kind;
    bool ok;
  } accepts[] = {
      {"as computed", L"tzyx", 4, 3, 2, 1, 1, 0, true},
      {"a reshape of the same count", L"tzyx", 12, 2, 1, 1, 1, 5, true},
      {"repeated axis", L"ttyx", 4, 3, 2, 1, 1, 0, false},
      {"product too large", L"tzyx", 4, 3, 2, 2, 1, 0, false},
      {"product too small", L"tzyx", 4, 3, 1, 1, 1, 0, false},
      {"zero dimension", L"tzyx", 0, 3, 2, 1, 1, 0, false},
      {"negative voxel", L"tzyx", 4, 3, 2, 1, -1, 0, false},
      {"kind beyond the list", L"tzyx", 4, 3, 2, 1, 1, 6, false},
  };
  for (const auto& a : accepts) {
    SCOPED_TRACE(a.what);
    settings.order = a.order;
    settings.width = a.w;
    settings.height = a.h;
    settings.depth = a.d;
    settings.timePoints = a.t;
    settings.voxel[0] = a.vx;
    settings.dynamicKind = a.kind;
    ui.clear();
    EXPECT_EQ(RawVolumeAccept(settings), a.ok);
    // A message is recorded exactly when the settings are refused.
    EXPECT_EQ(ui.messages.empty(), a.ok);
  }
}

// Cancel writes none of the outputs; an order that is no permutation is refused and the dialog
// opens again.
TEST(RawVolumeSettings, CancelWritesNothingAndARefusalAsksAgain) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const uint64_t shape[4] = {2, 3, 4, 5};
  int dims[4] = {-1, -1, -1, -1};
  double voxel[3] = {0.7, 0.8, 0.9};
  int kind = 3;
  CString values = L"0,50", order;
  ui.cancelValues();
  EXPECT_FALSE(TW_SpecifyRawVolume(shape, DTYPE_UINT8, dims, voxel, &kind, &values, &order));
  EXPECT_EQ(dims[0], -1);
  EXPECT_EQ(voxel[2], 0.9);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(values, L"0,50");

  // An order that is no permutation is refused and the dialog comes again.
  ui.answerValues({5, 4, 3, 2, 1, 1, 1, 3}, {L"0,50", L"tzzx"}).answerValues({3, 4, 5, 2, 1, 1, 1, 3}, {L"0,50", L"tyxz"});
  // The first answers would match the element count (5*4*3*2 = 120) but are refused for their
  // order "tzzx"; the second answers are taken.
  ASSERT_TRUE(TW_SpecifyRawVolume(shape, DTYPE_UINT8, dims, voxel, &kind, &values, &order));
  EXPECT_NE(std::find(ui.messages.begin(), ui.messages.end(), CString(L"Order should be a permutation of axis : xyzt")),
            ui.messages.end());
  EXPECT_EQ(order, L"tyxz");
  // The dimensions written out are the ones answered, 3 x 4 x 5 x 2, which keep the 120 elements.
  EXPECT_EQ((std::vector<int>{dims[0], dims[1], dims[2], dims[3]}), (std::vector<int>{3, 4, 5, 2}));
  EXPECT_EQ(voxel[0], 1.0);
}

}  // namespace
