// Rows that read a file the user picks, run from the main frame's menu: a damaged or foreign file
// is refused with its name and the cause, and the document keeps its objects, layers and mark.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>

#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "ChildFrame.h"
#include "CommandTable.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "HighObj.h"
#include "MainFrame.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"
#include "TwkMem.h"
#include "io/ImageFiles.h"
#include "registration/TransformFiles.h"

using namespace twk::shelltest;

namespace {

class FileRows : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    installed_ = std::make_unique<twk::ScopedUi>(script_);
    folder_ = scratch("file_rows");
    ASSERT_TRUE(startApp(drawApp_, folder_)) << script_.lastMessage().toUtf8();
    frame_ = drawApp_.MainFrame();
    frame_->show();
    doc_ = new CDrawDoc;
    doc_->SetTitle(L"case");
    set_ = addSet(doc_, {makeLayer(makeVol(FRM_INT, DIM3D{8, 6, 4, 1}, L"/data/case.nii"))});
    ASSERT_NE(drawApp_.CreateDocumentView(doc_), nullptr);
    for (QMdiSubWindow* w : frame_->MdiArea()->subWindowList())
      if (auto* child = qobject_cast<CChildFrame*>(w); child && child->Document() == doc_)
        frame_->MdiArea()->setActiveSubWindow(w);
    ASSERT_NE(frame_->ActiveView(), nullptr);
    doc_->SetModifiedFlag(false);
    script_.clear();
  }
  void TearDown() override { closeProgram(drawApp_, frame_); }
  void trigger(const char* group, const char* path) {
    SCOPED_TRACE(path);
    triggerRow(frame_, twk::optest::rowId(group, path));
  }
  // A vector-ROI file: UTF-16LE text without a byte-order mark.
  CString vroiFile(const std::string& name, const std::wstring& text) {
    const std::filesystem::path path = folder_ / name;
    std::ofstream out(path, std::ios::binary);
    for (wchar_t c : text) out.put(char(uint32_t(c) & 0xFF)).put(char((uint32_t(c) >> 8) & 0xFF));
    return wide(path);
  }

  // The bytes of a file, and a file of bytes.
  static std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }
  // One gzip member of the bytes.
  static std::string gzipped(const std::string& plain, int level = 6) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, uLong(plain.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = uInt(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }
  // The files of a folder, by name.
  static std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }
  // Runs a row under an address-space limit of 6 GiB beyond what the process holds (not in the
  // sanitizer build, whose shadow memory needs more); returns the seconds it took.
  double timedUnderLimit(const char* group, const char* path) {
    rlimit before{};
    getrlimit(RLIMIT_AS, &before);
#if !defined(__SANITIZE_ADDRESS__)
    const long virtualKb = virtualKilobytes();
    rlimit limit = before;
    limit.rlim_cur = std::min<rlim_t>(before.rlim_max, rlim_t(virtualKb + (6L << 20)) * 1024);
    setrlimit(RLIMIT_AS, &limit);
#endif
    const auto start = std::chrono::steady_clock::now();
    trigger(group, path);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    setrlimit(RLIMIT_AS, &before);
    return seconds;
  }
  // A NumPy file of little-endian uint8 elements with the shape given as text ("(2, 3)").
  CString npyFile(const std::string& name, const std::string& shape, size_t elements) {
    std::string header = "{'descr': '|u1', 'fortran_order': False, 'shape': " + shape + ", }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::string bytes = std::string("\x93NUMPY\x01\x00", 8);
    bytes += char(header.size() & 0xFF);
    bytes += char(header.size() >> 8);
    bytes += header + std::string(elements, '\x07');
    writeBytes(folder_ / name, bytes);
    return wide(folder_ / name);
  }

  twk::ScriptedUi script_;
  std::unique_ptr<twk::ScopedUi> installed_;
  std::filesystem::path folder_;
  CDrawApp drawApp_;
  CMainFrame* frame_ = nullptr;
  CDrawDoc* doc_ = nullptr;
  CDrawSet* set_ = nullptr;
};

// "Vector > Load Vector ROIs" with files whose ROIs the volume (8 x 6 x 4 voxels, one time point)
// cannot have: a time point past 2^31 (it once became -2^31), a coordinate of inf, a box running
// backwards, one wholly beside the volume and one at 1e300. Each is refused naming the file and
// the ROI, and adds nothing; a box inside the volume then loads.
TEST_F(FileRows, LoadVectorRoisRefusesRoisTheVolumeCannotHave) {
  auto roi = [](const wchar_t* t0, const wchar_t* box) {
    return std::wstring(L"Number of ROIs=1\nRoi Label=lm\ncolor=255\nt0=") + t0 + L"\nt1=0\n" + box;
  };
  const wchar_t* inside = L"x0=1\nx1=3\ny0=1\ny1=3\nz0=0\nz1=2\n";
  const struct {
    const char* file;
    std::wstring text;
    const wchar_t* cause;
  } cases[] = {
      {"wrap.vroi", roi(L"4294967295", inside), L"ROI 1: t0=4294967295 is past the last time point a vector ROI can have"},
      {"inf.vroi", roi(L"0", L"x0=1\nx1=inf\ny0=1\ny1=3\nz0=0\nz1=2\n"), L"ROI 1: x1 is not a finite number"},
      {"reversed.vroi", roi(L"0", L"x0=1\nx1=3\ny0=3\ny1=1\nz0=0\nz1=2\n"),
       L"ROI 1 \"lm\" : its box runs backwards along y (y0=3, y1=1)"},
      {"outside.vroi", roi(L"0", L"x0=20\nx1=30\ny0=1\ny1=3\nz0=0\nz1=2\n"),
       L"ROI 1 \"lm\" : its box (x 20..30) lies outside the volume (x 0..8)"},
      {"far.vroi", roi(L"0", L"x0=1e300\nx1=1e300\ny0=1e300\ny1=1e300\nz0=0\nz1=2\n"),
       L"ROI 1 \"lm\" : its x bounds 1e+300..1e+300 are no voxel coordinates"},
  };
  const std::vector<CDrawObj*> objects = doc_->objects;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const CString path = vroiFile(c.file, c.text);
    script_.clear();
    script_.answerOpenFile(path);
    trigger("Vector", "Load Vector ROIs");
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_EQ(script_.lastMessage(), L"CDrawSet::VectRoiLoad : " + path + L" : " + c.cause);
    EXPECT_EQ(doc_->objects, objects);
    EXPECT_FALSE(doc_->IsModified());
  }
  script_.clear();
  script_.answerOpenFile(vroiFile("inside.vroi", roi(L"0", inside)));
  trigger("Vector", "Load Vector ROIs");
  EXPECT_EQ(doc_->objects.size(), objects.size() + 1) << script_.lastMessage().toUtf8();
  EXPECT_TRUE(doc_->IsModified());
}

// "File > Open Image" of compressed NIfTI files reads the gzip stream itself, as far as the header
// declares: a file whose stream runs on for a gigabyte past its image opens at once (it was
// inflated to the work folder up to 64 MiB plus 8 bytes a voxel first), writes nothing anywhere,
// and leaves the user's files of the same titles in the work folder as they were (the copy went
// to "<work folder>/<title>" and was then deleted). A stream cut inside its data or its end, a
// wrong check value, or a header declaring far more than the stream holds is refused naming the
// user's file and the fault, in bounded time and memory, with no document made.
TEST_F(FileRows, OpenImageReadsCompressedNiftiWithinWhatItsHeaderDeclares) {
  const std::filesystem::path work = folder_ / "work";
  std::filesystem::create_directories(work);
  TW_EditOptions().tempFolder = wide(work);
  const std::filesystem::path packed = folder_ / "packed";
  std::filesystem::create_directories(packed);
  std::unique_ptr<CVol> vol(makeVol(FRM_INT, DIM3D{16, 12, 6, 1}, L"plain"));
  ASSERT_TRUE(VA_RAW_VolSaveFile(wide(folder_ / "plain.nii"), vol->frame, -1, vol->Spc(), nullptr, nullptr, nullptr,
                                 MODALITY_MR, 0, L"", nullptr, nullptr, false));
  const std::string plain = bytesOf(folder_ / "plain.nii");
  const std::string member = gzipped(plain);
  // 16 MiB of zeros in one member, repeated: a gigabyte behind the image for a file of about 1 MB.
  const std::string zeros = gzipped(std::string(size_t(16) << 20, '\0'), 9);
  std::string trailing = member;
  for (int i = 0; i < 64; ++i) trailing += zeros;
  std::string crc = member;
  crc[crc.size() - 8] = char(crc[crc.size() - 8] ^ 0x5A);
  // The header of the same file declaring 2048 x 2048 x 256 voxels of 16 bits (2 GiB).
  std::string huge = plain;
  for (int k = 0; k < 3; ++k) {
    const int16_t extent = int16_t(k < 2 ? 2048 : 256);
    std::memcpy(huge.data() + 42 + 2 * k, &extent, 2);
  }
  const struct {
    const char* name;
    std::string bytes;
    const wchar_t* cause;  // null: opens
  } cases[] = {
      {"trailing.nii.gz", trailing, nullptr},
      {"cut.nii.gz", member.substr(0, member.size() - 12), L" : voxel data: the gzip stream ends early ("},
      {"tail.nii.gz", member.substr(0, member.size() - 3),
       L" : voxel data: the gzip stream is cut short (its end is missing)"},
      {"crc.nii.gz", crc, L" : the gzip data are corrupt (incorrect data check)"},
      {"huge.nii.gz", gzipped(huge), L" : voxel data needs 2147483648 bytes, more than the compressed file can hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CString path = wide(packed / c.name);
    writeBytes(packed / c.name, c.bytes);
    // A file of the user's in the work folder under the title of the one opened.
    const std::string title = std::string(c.name).substr(0, std::strlen(c.name) - 3);
    writeBytes(work / title, "the user's own file");
    const std::set<std::string> workBefore = namesIn(work), packedBefore = namesIn(packed);
    const size_t documents = TW_GetAllDocuments().size();
    script_.clear();
    script_.answerOpenFiles({path});
    const double seconds = timedUnderLimit("File", "Open Image");
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(bytesOf(work / title), "the user's own file");
    EXPECT_EQ(namesIn(work), workBefore);
    EXPECT_EQ(namesIn(packed), packedBefore);
    EXPECT_EQ(doc_->GetActiveSet(), set_);
    EXPECT_FALSE(doc_->IsModified());
    if (!c.cause) {
      EXPECT_TRUE(script_.messages.empty()) << script_.lastMessage().toUtf8();
      if (TW_GetAllDocuments().size() != documents + 1) {
        ADD_FAILURE() << "the image did not open";
        continue;
      }
      CDrawDoc* opened = TW_GetAllDocuments().back();
      ASSERT_NE(opened->GetActiveSet()->GetBaseVol(), nullptr);
      EXPECT_EQ(opened->GetActiveSet()->GetBaseVol()->D(), 6);
      continue;
    }
    EXPECT_EQ(TW_GetAllDocuments().size(), documents);
    ASSERT_FALSE(script_.messages.empty());
    const CString expected = L"VA_RAW_LoadVolume : " + path + c.cause;
    EXPECT_EQ(script_.lastMessage().Left(expected.GetLength()), expected) << script_.lastMessage().toUtf8();
  }
}

// "File > Open RAW Data" of a NumPy array of 5 axes, or with a 0 in its shape, is refused at once
// naming the file; no dialog is asked (for a 0 no answer of it could make a volume).
TEST_F(FileRows, OpenRawDataRefusesArraysNoVolumeCanBeMadeOf) {
  const struct {
    const char* name;
    const char* shape;
    size_t elements;
    const wchar_t* cause;
  } cases[] = {
      {"five.npy", "(2, 2, 2, 2, 2)", 32, L" : Wrong number of dimensions (5; a volume has 2 to 4)"},
      {"one.npy", "(24,)", 24, L" : Wrong number of dimensions (1; a volume has 2 to 4)"},
      {"empty.npy", "(3, 0, 4)", 0, L" : the array holds no element (axis 1 of its shape is 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CString path = npyFile(c.name, c.shape, c.elements);
    const size_t documents = TW_GetAllDocuments().size();
    script_.clear();
    script_.answerOpenFile(path);
    trigger("File", "Open RAW Data");
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_TRUE(script_.prompts.empty());
    EXPECT_EQ(script_.lastMessage(), L"TW_OpenRawVolume : " + path + c.cause);
    EXPECT_EQ(TW_GetAllDocuments().size(), documents);
    EXPECT_FALSE(doc_->IsModified());
  }
}

// "Transform > Affine Transform using VTF file" makes its results on the file's target grid: a
// grid of 512 x 512 x 128 voxels for the 8 x 6 x 4 layer (one changed line of a file) is asked
// about, naming its size; No makes nothing. The file's own grid is made without a question.
TEST_F(FileRows, AffineTransformAsksBeforeATargetGridFarBeyondTheLayer) {
  const DIM3D source{8, 6, 4, 1};
  const SPC spacing{1, 1, 1};
  const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const struct {
    const char* name;
    DIM3D target;
    bool asked;
  } cases[] = {{"far.vtf", DIM3D{512, 512, 128, 1}, true}, {"own.vtf", DIM3D{8, 6, 4, 1}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CString file = wide(folder_ / c.name);
    ASSERT_TRUE(VTF_Save(file, 2, &source, &spacing, &c.target, &spacing, identity, true));
    const size_t documents = TW_GetAllDocuments().size();
    script_.clear();
    script_.answerValues({1, 0, 50}, {file});
    if (c.asked) script_.answerMessage(IDNO);
    const double seconds = timedUnderLimit("Transform", "Affine Transform using VTF file ");
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_LT(seconds, 5.0);
    EXPECT_FALSE(doc_->IsModified());
    if (c.asked) {
      EXPECT_EQ(TW_GetAllDocuments().size(), documents);
      ASSERT_FALSE(script_.messages.empty());
      const CString question = L"The transformation file's target grid is 512 x 512 x 128 voxels, 174763 times the 8 x "
                               L"6 x 4 voxels of this volume";
      EXPECT_EQ(script_.lastMessage().Left(question.GetLength()), question);
      continue;
    }
    EXPECT_EQ(TW_GetAllDocuments().size(), documents + 1) << script_.lastMessage().toUtf8();
  }
}

// "Vector > Load Vector ROIs" of a file of four ROIs of which two the volume cannot have (a box
// running backwards, times running backwards) and one whose coordinate is no number: the good
// ROIs load, and one message names the file and each ROI skipped with its cause.
TEST_F(FileRows, LoadVectorRoisSkipsTheRoisTheVolumeCannotHaveAndKeepsTheOthers) {
  auto roi = [](const wchar_t* label, const wchar_t* t0, const wchar_t* t1, const wchar_t* box) {
    return std::wstring(L"Roi Label=") + label + L"\ncolor=255\nt0=" + t0 + L"\nt1=" + t1 + L"\n" + box;
  };
  const wchar_t* inside = L"x0=1\nx1=3\ny0=1\ny1=3\nz0=0\nz1=2\n";
  const CString path = vroiFile("mixed.vroi", L"Number of ROIs=5\n" + roi(L"a", L"0", L"0", inside) +
                                                  roi(L"back", L"0", L"0", L"x0=5\nx1=2\ny0=1\ny1=3\nz0=0\nz1=2\n") +
                                                  roi(L"late", L"1", L"0", inside) +
                                                  roi(L"inf", L"0", L"0", L"x0=1\nx1=inf\ny0=1\ny1=3\nz0=0\nz1=2\n") +
                                                  roi(L"b", L"0", L"0", L"x0=4\nx1=8\ny0=0\ny1=6\nz0=1\nz1=4\n"));
  const size_t before = doc_->objects.size();
  script_.clear();
  script_.answerOpenFile(path);
  trigger("Vector", "Load Vector ROIs");
  EXPECT_FALSE(script_.pendingAnswers());
  ASSERT_EQ(doc_->objects.size(), before + 2) << script_.lastMessage().toUtf8();
  EXPECT_STREQ(static_cast<CDrawSet*>(doc_->objects[before])->vroi->label, "a");
  EXPECT_STREQ(static_cast<CDrawSet*>(doc_->objects[before + 1])->vroi->label, "b");
  EXPECT_TRUE(doc_->IsModified());
  EXPECT_EQ(script_.lastMessage(),
            L"CDrawSet::VectRoiLoad : " + path + L" : ROI 2 \"back\" : its box runs backwards along x (x0=5, x1=2)\n" +
                path + L" : ROI 3 \"late\" : its time points run backwards (t0=1, t1=0)\n" + path +
                L" : ROI 4: x1 is not a finite number\n2 of the file's 5 ROIs were loaded; the ROIs above were skipped");
}


// "Open Tarnwick Folder" stopped at the first damaged document with "Failed to load DrawVol object",
// naming nothing, and never opened the documents after it; then it went on, but each damaged
// document still said "Failed to load DrawVol object" in a box of its own, naming no file, before the
// summary. Now every document is tried: the good ones open, and one message names each that failed
// with its cause and what its open said, and how many opened.
TEST_F(FileRows, OpenTarnwickFolderGoesOnPastDamagedDocumentsNamingEach) {
  const std::filesystem::path folder = folder_ / "documents";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(doc_->Save(wide(folder / "b_good.twk"), nullptr, false, false, true)) << script_.lastMessage().toUtf8();
  const std::string whole = bytesOf(folder / "b_good.twk");
  writeBytes(folder / "a_cut.twk", whole.substr(0, whole.size() / 2));
  writeBytes(folder / "c_empty.twk", "");
  writeBytes(folder / "d_good.twk", whole);
  const size_t documents = TW_GetAllDocuments().size();
  script_.clear();
  script_.answerFolder(wide(folder));
  trigger("File", "Open Tarnwick Folder");
  EXPECT_FALSE(script_.pendingAnswers());
  std::set<std::string> opened;
  for (CDrawDoc* doc : TW_GetAllDocuments()) opened.insert(doc->GetPathName().toUtf8());
  EXPECT_EQ(TW_GetAllDocuments().size(), documents + 2);
  EXPECT_TRUE(opened.count((folder / "b_good.twk").string()) && opened.count((folder / "d_good.twk").string()));
  ASSERT_EQ(script_.messages.size(), 1u) << script_.messages.front().toUtf8();
  EXPECT_EQ(script_.lastMessage(), L"TWK_LoadAllTwkDocuments : 2 of 4 documents were opened; 2 failed to open:\n" +
                                       wide(folder / "a_cut.twk") + L" : The file is damaged or cut short.\n" +
                                       L"    Failed to load DrawVol object\n" + wide(folder / "c_empty.twk") +
                                       L" : The file is empty.");
}

// Many files opened at once (Open Image of several files, Open Tarnwick Folder) tiled every window
// open after each file (with the option "MainframeAutoTile", on by default): a window open before
// was resized once per file. Now the windows are tiled once, when all are open, as the last tiling
// left them.
TEST_F(FileRows, ManyFilesOpenedAtOnceTileTheWindowsOnce) {
  ASSERT_TRUE(TW_Options().autoTile);
  const std::filesystem::path images = folder_ / "images", documents = folder_ / "documents";
  std::filesystem::create_directories(images);
  std::filesystem::create_directories(documents);
  std::vector<CString> paths;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "image" + std::to_string(i) + ".twk";
    ASSERT_TRUE(doc_->Save(wide(images / name), nullptr, false, false, true)) << script_.lastMessage().toUtf8();
    std::filesystem::copy_file(images / name, documents / name);
    paths.push_back(wide(images / name));
  }
  // Counts the resizes of the window open before the row.
  struct Resizes : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Resize) ++count;
      return false;
    }
  };
  QMdiSubWindow* before = frame_->MdiArea()->subWindowList().front();
  const struct {
    const char* row;
    std::function<void()> answer;
  } rows[] = {
      {"Open Image", [&] { script_.answerOpenFiles(paths); }},
      {"Open Tarnwick Folder", [&] { script_.answerFolder(wide(documents)); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    drawApp_.CloseAllDocuments(false);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    doc_ = new CDrawDoc;
    set_ = addSet(doc_, {makeLayer(makeVol(FRM_INT, DIM3D{8, 6, 4, 1}, L"/data/case.nii"))});
    ASSERT_NE(drawApp_.CreateDocumentView(doc_), nullptr);
    before = frame_->MdiArea()->subWindowList().front();
    Resizes resizes;
    before->installEventFilter(&resizes);
    script_.clear();
    r.answer();
    trigger("File", r.row);
    before->removeEventFilter(&resizes);
    ASSERT_EQ(TW_GetAllDocuments().size(), 4u) << script_.lastMessage().toUtf8();
    EXPECT_EQ(resizes.count, 1);
    // Side by side or stacked by the client area's aspect, in the order of opening.
    const QList<QMdiSubWindow*> windows = frame_->MdiArea()->subWindowList();
    const QSize client = frame_->MdiArea()->viewport()->size();
    const bool stacked = frame_->LastTileCommand() == CMainFrame::TileCommandFor(1, 2);
    for (int i = 0; i < int(windows.size()); ++i) {
      const int w = client.width(), h = client.height();
      const QRect expected = stacked ? QRect(0, h * i / 4, w, h * (i + 1) / 4 - h * i / 4)
                                     : QRect(w * i / 4, 0, w * (i + 1) / 4 - w * i / 4, h);
      EXPECT_EQ(windows[i]->geometry(), expected) << i;
    }
  }
}

}  // namespace
