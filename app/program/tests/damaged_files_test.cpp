// Damaged and crafted files through the program's own open paths (the menu rows of the main frame):
// nesting a recursive reader cannot bear, sets that name themselves, headers that declare gigabytes
// a small file cannot hold. Each is refused naming the file, within the cost of a refusal (a second
// of processor time, 100 MB), or skipped among the user's other files, which open. Each runs in a
// child of the test, so that a reader that ends the program fails the test without ending it.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BoundedRun.h"
#include "InflatedBytes.h"
#include "ChildFrame.h"
#include "CommandTable.h"
#include "DamagedFilesKit.h"
#include "DicomNesting.h"
#include "DirectoryRecordDicom.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "MainFrame.h"
#include "DeflatedZeros.h"
#include "NestedDicom.h"
#include "OpenDicomDir.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"
#include "TwkMem.h"
#include "geometry/Geometry.h"
#include "io/ImageFiles.h"
#include "volume/VoxelAccess.h"

using namespace twk::damagedtest;
using namespace twk::shelltest;

namespace {

namespace fs = std::filesystem;

// A MAT v5 file (its 128-byte header, then each variable) of compressed double arrays: each
// variable's name, its dimensions and its values, or zeros of those dimensions when none are given.
struct MatVariable {
  std::string name;
  std::vector<int32_t> dims;
  std::vector<double> values;
};

std::string matFile(const std::vector<MatVariable>& variables) {
  auto put32 = [](std::string& to, uint32_t v) { to.append(reinterpret_cast<const char*>(&v), 4); };
  auto pad = [](std::string& to) { to.resize((to.size() + 7) / 8 * 8, '\0'); };
  std::string out = "MATLAB 5.0 MAT-file, written by the damaged files test";
  out.resize(116, ' ');
  out += std::string(8, '\0') + std::string("\x00\x01IM", 4);
  for (const MatVariable& v : variables) {
    uint64_t count = 1;
    for (int32_t d : v.dims) count *= uint64_t(d);
    std::string head;
    put32(head, 6);  // array flags: a double array
    put32(head, 8);
    put32(head, 6);
    put32(head, 0);
    put32(head, 5);  // dimensions
    put32(head, uint32_t(4 * v.dims.size()));
    for (int32_t d : v.dims) put32(head, uint32_t(d));
    pad(head);
    put32(head, 1);  // name
    put32(head, uint32_t(v.name.size()));
    head += v.name;
    pad(head);
    put32(head, 9);  // the real part
    put32(head, uint32_t(count * 8));
    std::string element;
    put32(element, 14);
    put32(element, uint32_t(head.size() + (count * 8 + 7) / 8 * 8));
    element += head;
    // The element through deflate a MiB of values at a time.
    z_stream z{};
    deflateInit(&z, 6);
    std::string packed;
    auto feed = [&](const void* data, size_t bytes, int flush) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<void*>(data));
      z.avail_in = uInt(bytes);
      do {
        char buffer[1 << 16];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        deflate(&z, flush);
        packed.append(buffer, sizeof buffer - z.avail_out);
      } while (z.avail_out == 0);
    };
    feed(element.data(), element.size(), Z_NO_FLUSH);
    if (!v.values.empty()) {
      feed(v.values.data(), v.values.size() * 8, Z_NO_FLUSH);
    } else {
      const std::string zeros(size_t(1) << 20, '\0');
      for (uint64_t left = count * 8; left > 0;) {
        const size_t n = size_t(std::min<uint64_t>(left, zeros.size()));
        feed(zeros.data(), n, Z_NO_FLUSH);
        left -= n;
      }
    }
    const std::string padding((8 - count * 8 % 8) % 8, '\0');
    feed(padding.data(), padding.size(), Z_FINISH);
    deflateEnd(&z);
    put32(out, 15);
    put32(out, uint32_t(packed.size()));
    out += packed;
  }
  return out;
}

class DamagedFiles : public ProgramOnDamagedFiles {
 protected:
  // The user's good series beside the damaged files: three slices of one series, in a folder made
  // for them if it is not there.
  static bool writeGoodSeries(const fs::path& folder) {
    fs::create_directories(folder);
    for (int i = 1; i <= 3; ++i)
      if (!twk::testing::writeNestedDicom((folder / ("good_" + std::to_string(i) + ".dcm")).string(), {.depth = 2, .instance = i}))
        return false;
    return true;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startIn("damaged_files"));
    doc_ = new CDrawDoc;
    doc_->SetTitle(L"case");
    set_ = addSet(doc_, {makeLayer(makeVol(FRM_INT, DIM3D{8, 6, 4, 1}, L"/data/case.nii"))});
    ASSERT_NE(drawApp_.CreateDocumentView(doc_), nullptr);
    activateWindowOf(frame_, doc_);
    ASSERT_NE(frame_->ActiveView(), nullptr);
    doc_->SetModifiedFlag(false);
    script_.clear();
  }
  void trigger(const char* group, const char* path) {
    SCOPED_TRACE(path);
    triggerRow(frame_, twk::optest::rowId(group, path));
  }
  // The folder of the user's good series beside a damaged file, opened through both DICOM folder rows
  // as the browser's user works it (the folder scanned as it opens, its first series loaded): the
  // series of three slices opens into a document, and the damaged file is named with the cause.
  void expectSeriesOpensBeside(const fs::path& folder, const fs::path& damaged, const CString& cause) {
    for (const char* row : {"Open DICOM folder : Single Document", "DICOM > Open selected SERIES"}) {
      SCOPED_TRACE(row);
      TWK_EXPECT_REFUSAL_COST([&] {
        const size_t documents = TW_GetAllDocuments().size();
        TW_SetOpenDicomDirView([&](OpenDicomDir* browser) {
          if (!browser->OnInitDialog()) return int(IDCANCEL);
          EXPECT_EQ(browser->Tree().imageCount, 3);
          const std::vector<VA_DICOMTREEITEM*> series = seriesItems(browser->Tree());
          if (series.empty()) return int(IDCANCEL);
          browser->OnSelect(series.front(), false, false);
          return browser->OnLoad() ? int(IDOK) : int(IDCANCEL);
        });
        script_.answerFolder(wide(folder));
        trigger("File", row);
        ASSERT_EQ(TW_GetAllDocuments().size(), documents + 1) << allMessages(script_);
        EXPECT_EQ(TW_GetAllDocuments().back()->GetActiveSet()->GetBaseVol()->D(), 3);
        EXPECT_TRUE(contains(allMessages(script_).c_str(), wide(damaged) + L" : " + cause)) << allMessages(script_);
      });
    }
  }
  // A document of one DICOM slice, opened through "Open Single DICOM File" and saved: a file whose
  // bytes hold one block of the slice's stored header.
  fs::path savedSliceDocument() {
    const fs::path dicom = folder_ / "slice.dcm";
    const fs::path saved = folder_ / "good.twk";
    EXPECT_TRUE(twk::testing::writeNestedDicom(dicom.string(), {.depth = 1}));
    script_.answerOpenFile(wide(dicom));
    trigger("File", "Open Single DICOM File");
    CDrawDoc* slice = TW_GetAllDocuments().empty() ? nullptr : TW_GetAllDocuments().back();
    EXPECT_TRUE(slice && slice != doc_ && slice->Save(wide(saved), nullptr, false, false, false)) << allMessages(script_);
    return saved;
  }
  // "Open Tarnwick document" of that document with its stored header replaced by the given one,
  // written to path: refused naming the file, the header and the cause named before.
  void expectStoredHeaderRefused(const fs::path& document, const std::string& header, const fs::path& path,
                                 const CString& cause) {
    const std::string damaged = twk::testing::withStoredHeader(bytesOf(document), header);
    ASSERT_FALSE(damaged.empty());
    writeBytes(path, damaged);
    TWK_EXPECT_REFUSAL_COST([&] {
      const size_t documents = TW_GetAllDocuments().size();
      script_.clear();
      script_.answerOpenFiles({wide(path)});
      trigger("File", "Open Tarnwick document");
      expectRefusedNaming(wide(path), documents);
      EXPECT_TRUE(contains(allMessages(script_).c_str(),
                           wide(path) + L" : stored DICOM header 1 of 1 is damaged : " + cause))
          << allMessages(script_);
    });
  }
  // A refusal of the row naming the file: no document made, the user's document as it was.
  void expectRefusedNaming(const CString& path, size_t documents, const CString& cause = CString()) {
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_EQ(TW_GetAllDocuments().size(), documents);
    ASSERT_FALSE(script_.messages.empty()) << "refused without a word";
    EXPECT_TRUE(contains(script_.lastMessage(), path)) << script_.lastMessage().toUtf8();
    if (!cause.IsEmpty()) {
      EXPECT_TRUE(contains(script_.lastMessage(), cause)) << script_.lastMessage().toUtf8();
    }
    EXPECT_FALSE(doc_->IsModified());
    EXPECT_EQ(doc_->GetActiveSet(), set_);
  }

  CDrawDoc* doc_ = nullptr;
  CDrawSet* set_ = nullptr;
};

// The folder scan of the DICOM browser ("Open DICOM folder", "DICOM > Open selected SERIES") reads
// every file of the folder on worker threads. Eight files whose sequences nest 3,000 levels deep, one
// nested 20,000 deep and one deflated 20,000 deep once ended the program there, and a multi-frame
// file whose header declares 3.2 GB of frames over 8 KB of run-length data took that memory; now each
// is skipped, named with the cause in the list of skipped files, and the user's series beside them
// opens.
// "Open Single DICOM File" of such a file refuses it naming it.
TEST_F(DamagedFiles, DicomFolderScanSkipsFilesNestedBeyondTheBound) {
  using twk::testing::DicomEncoding;
  const fs::path folder = folder_ / "dicom";
  ASSERT_TRUE(writeGoodSeries(folder));
  std::vector<std::string> deep;
  for (int i = 1; i <= 8; ++i) deep.push_back("deep3000_" + std::to_string(i) + ".dcm");
  deep.push_back("deep20000.dcm");
  deep.push_back("deflated20000.dcm");
  for (size_t i = 0; i < deep.size(); ++i) {
    const int depth = i < 8 ? 3000 : 20000;
    const DicomEncoding encoding = i == 9 ? DicomEncoding::Deflated : i % 2 ? DicomEncoding::ImplicitLittle
                                                                          : DicomEncoding::ExplicitLittle;
    ASSERT_TRUE(twk::testing::writeNestedDicom(
        (folder / deep[i]).string(),
        {.depth = depth, .encoding = encoding, .seriesUid = "1.2.826.0.1.3680043.10.1114.9", .instance = int(i) + 10}));
  }
  // A hundred frames of 4096 x 4096 pixels declared, 68 bytes of run-length data each: an 8 KB file
  // of which the toolkit's decoder made 3.2 GB.
  ASSERT_TRUE(twk::testing::writeNestedDicom((folder / "rle_frames.dcm").string(),
                                             {.rleFrames = 100, .rows = 4096, .seriesUid = "1.2.826.0.1.3680043.10.1114.8"}));
  const CString cause = CString::fromUtf8(twk::dicom::nestingTooDeepReason());
  for (const char* row : {"Open DICOM folder : Single Document", "DICOM > Open selected SERIES"}) {
    SCOPED_TRACE(row);
    TWK_EXPECT_REFUSAL_COST([&] {
      const size_t documents = TW_GetAllDocuments().size();
      int images = -1;
      // The browser as its window works it: the folder scanned as it opens, then its one series
      // chosen and loaded.
      TW_SetOpenDicomDirView([&](OpenDicomDir* browser) {
        if (!browser->OnInitDialog()) return int(IDCANCEL);
        images = int(browser->Tree().imageCount);
        VA_DICOMTREEITEM* item = browser->Tree().items.empty() ? nullptr : browser->Tree().items.front().get();
        while (item && !item->IsSeries() && item->NumChildren() > 0) item = item->Child(0);
        if (!item) return int(IDCANCEL);
        browser->OnSelect(item, false, false);
        return browser->OnLoad() ? int(IDOK) : int(IDCANCEL);
      });
      script_.answerFolder(wide(folder));
      trigger("File", row);
      EXPECT_EQ(images, 3);
      ASSERT_EQ(TW_GetAllDocuments().size(), documents + 1) << allMessages(script_);
      const CVol* opened = TW_GetAllDocuments().back()->GetActiveSet()->GetBaseVol();
      ASSERT_NE(opened, nullptr);
      EXPECT_EQ(opened->D(), 3);
      // One message lists the skipped files, each with the cause.
      bool listed = false;
      for (const CString& m : script_.messages) {
        if (!contains(m, L"files were skipped")) continue;
        listed = true;
        for (const std::string& name : deep)
          EXPECT_TRUE(contains(m, wide(folder / name) + L" : " + cause)) << name << "\n" << m.toUtf8();
        EXPECT_TRUE(contains(m, wide(folder / "rle_frames.dcm") +
                                    L" : the frames of the multi-frame file cannot be split : its header declares 100 "
                                    L"frames of 4096 x 4096 pixels (3355443200 bytes), more than its 6800 bytes of "
                                    L"run-length data can hold"))
            << m.toUtf8();
      }
      EXPECT_TRUE(listed) << allMessages(script_);
    });
  }
  TWK_EXPECT_REFUSAL_COST([&] {
    const size_t documents = TW_GetAllDocuments().size();
    script_.answerOpenFile(wide(folder / "deep20000.dcm"));
    trigger("File", "Open Single DICOM File");
    expectRefusedNaming(wide(folder / "deep20000.dcm"), documents, cause);
  });
}

// "DICOM > DICOM Tree to Folders" scans the source and indexes every file below the target in a
// DICOMDIR, the target's own files included, each read by the toolkit: a file of the source nested
// 3,000 levels deep and one of the user's in the target nested 20,000 deep ended the program. Now
// both are left out: the series is copied and indexed, and the user's file stays as it was.
TEST_F(DamagedFiles, DicomTreeToFoldersLeavesOutFilesNestedBeyondTheBound) {
  const fs::path source = folder_ / "tree_source", target = folder_ / "tree_target";
  fs::create_directories(source);
  fs::create_directories(target);
  ASSERT_TRUE(writeGoodSeries(source));
  ASSERT_TRUE(twk::testing::writeNestedDicom((source / "deep.dcm").string(), {.depth = 3000, .instance = 9}));
  // Named as a DICOMDIR names its files (eight capitals), so that the index reads it.
  ASSERT_TRUE(twk::testing::writeNestedDicom((target / "MINE").string(), {.depth = 20000, .instance = 10}));
  const std::string mine = bytesOf(target / "MINE");
  TWK_EXPECT_REFUSAL_COST([&] {
    script_.answerValuesText({wide(source), wide(target)});
    trigger("File", "DICOM > DICOM Tree to Folders");
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_TRUE(fs::is_regular_file(target / "DICOMDIR")) << allMessages(script_);
    int copies = 0;
    for (const auto& e : fs::recursive_directory_iterator(target))
      copies += e.is_regular_file() && e.path().filename() != "DICOMDIR" && e.path() != target / "MINE";
    EXPECT_EQ(copies, 3);
    EXPECT_EQ(bytesOf(target / "MINE"), mine);
  });
}

// "Open Tarnwick document" of a document whose stored DICOM header nests its sequences 3,000 and
// 20,000 levels deep (the header of a slice opened from a DICOM file, replaced in the saved file):
// the stored headers were read by the DICOM toolkit on worker threads and ended the program; now
// the document is refused naming the file and the header, and the untouched document still opens.
TEST_F(DamagedFiles, DocumentWithStoredHeadersNestedBeyondTheBoundIsRefused) {
  const fs::path good = savedSliceDocument();
  ASSERT_TRUE(fs::is_regular_file(good));
  const std::string saved = bytesOf(good);
  // The stored headers: the header size and the stored size (positive: compressed, "TWKH"), then
  // the stored bytes; the document holds one such block.
  ASSERT_NE(saved.find("TWKH"), std::string::npos);
  ASSERT_EQ(saved.find("TWKH", saved.find("TWKH") + 4), std::string::npos);
  for (int depth : {3000, 20000}) {
    SCOPED_TRACE(depth);
    expectStoredHeaderRefused(good, twk::testing::nestedDicom({.depth = depth, .pixelData = false}),
                              folder_ / ("nested" + std::to_string(depth) + ".twk"),
                              CString::fromUtf8(twk::dicom::nestingTooDeepReason()));
  }
  // The document as saved opens.
  const size_t documents = TW_GetAllDocuments().size();
  script_.clear();
  script_.answerOpenFiles({wide(good)});
  trigger("File", "Open Tarnwick document");
  EXPECT_EQ(TW_GetAllDocuments().size(), documents + 1) << allMessages(script_);
}


// A DICOM file whose meta group length (0002,0000) is stretched to end just after a sequence nested
// 100 levels deep, within the nesting bound: the toolkit read the sequence into the file's meta
// information, and writing that back for the slice's stored header took twice as long for each
// level (0.3 s at 20 levels, 50 s at 28, no end at 100: Open Single DICOM File and the folder's
// browser never returned). Now the file is refused before the toolkit reads it, naming it and the
// cause, and the series beside it opens.
TEST_F(DamagedFiles, DicomMetaGroupStretchedOverANestedSequenceIsRefused) {
  const fs::path folder = folder_ / "stretched";
  ASSERT_TRUE(writeGoodSeries(folder));
  const fs::path stretched = folder / "stretched.dcm";
  ASSERT_TRUE(twk::testing::writeNestedDicom(stretched.string(), {.depth = twk::dicom::kDeepestSequenceNesting,
                                                                  .metaGroupOverSequence = true,
                                                                  .seriesUid = "1.2.826.0.1.3680043.10.1114.7",
                                                                  .instance = 7}));
  ASSERT_LT(fs::file_size(stretched), 5000u);
  const CString cause = CString::fromUtf8(twk::dicom::metaInformationSequenceReason());
  expectSeriesOpensBeside(folder, stretched, cause);
  TWK_EXPECT_REFUSAL_COST([&] {
    const size_t documents = TW_GetAllDocuments().size();
    script_.answerOpenFile(wide(stretched));
    trigger("File", "Open Single DICOM File");
    expectRefusedNaming(wide(stretched), documents, cause);
  });
}

// A 77-byte file of one directory record whose type runs past its item, longer than a code string
// may be: the DICOM toolkit threw std::out_of_range from inside its read, through every reader, and
// the program ended (exit 134) on "Open Single DICOM File" of it, and on "Open DICOM folder" of the
// folder where it lies beside the user's good series. Now the file is refused naming it and the
// cause, and the series beside it opens. A document whose stored header holds the same record is
// refused naming the file, and the user's document stays as it was.
TEST_F(DamagedFiles, DirectoryRecordTheToolkitThrowsOnIsRefusedAndTheSeriesBesideItOpens) {
  const fs::path folder = folder_ / "record";
  ASSERT_TRUE(writeGoodSeries(folder));
  const fs::path record = folder / "record.dcm";
  ASSERT_TRUE(twk::testing::writeDirectoryRecordDicom(record.string(), {}));
  ASSERT_EQ(fs::file_size(record), 77u);
  const CString cause = CString::fromUtf8(twk::dicom::directoryRecordTypeReason());
  TWK_EXPECT_REFUSAL_COST([&] {
    const size_t documents = TW_GetAllDocuments().size();
    script_.answerOpenFile(wide(record));
    trigger("File", "Open Single DICOM File");
    expectRefusedNaming(wide(record), documents, cause);
    EXPECT_EQ(script_.lastMessage(), L"TW_OpenSingleDicomFile : " + wide(record) + L" : " + cause);
  });
  expectSeriesOpensBeside(folder, record, cause);
  // The record as a slice's stored header in a document.
  const fs::path good = savedSliceDocument();
  ASSERT_TRUE(fs::is_regular_file(good));
  expectStoredHeaderRefused(good, twk::testing::directoryRecordDicom({.storedHeader = true}), folder_ / "record.twk",
                            cause);
}

// Compressed frames whose header declares 65535 x 65535 pixels over a kilobyte of data (JPEG-LS,
// JPEG 2000, JPEG) and a run-length file of two such frames: the decoders made the declared frame
// and filled it (a minute and 4 GB for JPEG-LS, the run-length file's split failing the whole folder
// scan), the browser's preview decoded each as it was shown, and Open Single DICOM File named the
// program's scratch copy. Now each is refused before any decode, naming the file as the user gave
// it and the cause; the folder's good series is still offered, and opens.
TEST_F(DamagedFiles, CompressedFramesDeclaringGigabytesAreRefusedBeforeTheyAreDecoded) {
  using twk::testing::CompressedFrame;
  const fs::path folder = folder_ / "declared";
  ASSERT_TRUE(writeGoodSeries(folder));
  const struct {
    const char* file;
    CompressedFrame compressed;
    int rleFrames;
    const wchar_t* cause;
  } cases[] = {
      {"jpeg_ls.dcm", CompressedFrame::JpegLs, 0, L"bytes of JPEG-LS data can hold"},
      {"jpeg2000.dcm", CompressedFrame::Jpeg2000, 0, L"bytes of JPEG 2000 data can hold"},
      {"jpeg.dcm", CompressedFrame::Jpeg, 0, L"bytes of JPEG data can hold"},
      {"rle.dcm", CompressedFrame::None, 2, L"bytes of run-length data can hold"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path path = folder / cases[i].file;
    ASSERT_TRUE(twk::testing::writeNestedDicom(
        path.string(), {.rleFrames = cases[i].rleFrames, .rows = 65535, .compressed = cases[i].compressed,
                        .seriesUid = "1.2.826.0.1.3680043.10.1114.3" + std::to_string(i), .instance = 30 + int(i)}));
    ASSERT_LT(fs::file_size(path), 2000u) << cases[i].file;
  }
  const CString declares = L" : its header declares ";
  for (const char* row : {"Open DICOM folder : Single Document", "DICOM > Open selected SERIES"}) {
    SCOPED_TRACE(row);
    TWK_EXPECT_REFUSAL_COST([&] {
      const size_t documents = TW_GetAllDocuments().size();
      // The browser as its user works it: every series shown, each single-frame file's series
      // refused, then the good series loaded.
      browseLoadingTheGoodSeries(false);
      script_.answerFolder(wide(folder));
      trigger("File", row);
      ASSERT_EQ(TW_GetAllDocuments().size(), documents + 1) << allMessages(script_);
      EXPECT_EQ(TW_GetAllDocuments().back()->GetActiveSet()->GetBaseVol()->D(), 3);
      const std::string all = allMessages(script_);
      for (const auto& c : cases) {
        const CString named = wide(folder / c.file) +
                              (c.rleFrames ? L" : the frames of the multi-frame file cannot be split" : L"") + declares;
        EXPECT_TRUE(contains(all.c_str(), named)) << c.file << "\n" << all;
        EXPECT_TRUE(contains(all.c_str(), c.cause)) << c.file << "\n" << all;
      }
    });
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TWK_EXPECT_REFUSAL_COST([&] {
      const size_t documents = TW_GetAllDocuments().size();
      script_.answerOpenFile(wide(folder / c.file));
      trigger("File", "Open Single DICOM File");
      EXPECT_FALSE(script_.pendingAnswers());
      EXPECT_EQ(TW_GetAllDocuments().size(), documents);
      const std::string all = allMessages(script_);
      EXPECT_TRUE(contains(all.c_str(), wide(folder / c.file))) << all;
      EXPECT_TRUE(contains(all.c_str(), c.cause)) << all;
      EXPECT_EQ(all.find("SingleDicomFileLoad"), std::string::npos) << all;
    });
  }
}

// "Open Image" of files that declare far more than they hold, or name themselves: a ".time" set
// naming itself (it recursed until the stack ended), two sets naming each other, a set of 300,000
// time points whose last member is missing (found before the others are read), a 79-byte NRRD
// declaring 4 GB of ASCII values (made resident before a value was read), a NRRD of gzip data
// declaring 1 GB (its bound by the deflate ratio, prefaulted before the stream was read), and a
// 236-byte ".im" whose slice-position count declared a 2 GB header (zero-filled before the read
// found its 64 bytes). Each is refused naming the file and the cause, within a refusal's cost.
TEST_F(DamagedFiles, OpenImageRefusesSelfReferenceAndDeclaredGigabytes) {
  const fs::path self = folder_ / "self.time", first = folder_ / "first.time", second = folder_ / "second.time";
  const std::string member = "\t0\t0\t0\t0\t0\t0\t0\t0\t0\n";
  writeBytes(self, "TWKTIME 1\ntimepoints 1\ndyndim 0\nself.time" + member);
  writeBytes(first, "TWKTIME 1\ntimepoints 1\ndyndim 0\nsecond.time" + member);
  writeBytes(second, "TWKTIME 1\ntimepoints 1\ndyndim 0\nfirst.time" + member);
  // 300,000 time points of one volume, the last member missing: each name is looked at before any
  // is read.
  {
    std::unique_ptr<CVol> small(makeVol(FRM_INT, DIM3D{2, 2, 2, 1}, L"small"));
    const DPOINT3D corner{0, 0, 0};
    ASSERT_TRUE(VA_RAW_VolSaveFile(wide(folder_ / "m.nii"), small->frame, -1, small->Spc(), nullptr, &corner, nullptr,
                                   MODALITY_MR, 0, L"", nullptr, nullptr, false));
    std::string many = "TWKTIME 1\ntimepoints 300000\ndyndim 0\n";
    for (int t = 0; t < 299999; ++t) many += "m.nii" + member;
    writeBytes(folder_ / "missing.time", many + "gone.nii" + member);
  }
  writeBytes(folder_ / "ascii.nrrd",
             "NRRD0004\ntype: double\ndimension: 3\nsizes: 1024 1024 512\nencoding: ascii\n\n1 2 3\n");
  // A gigabyte of bytes declared, a megabyte of data that is no gzip stream.
  writeBytes(folder_ / "gzip.nrrd", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 1024 1024 1024\nencoding: gzip\n\n" +
                                        std::string(size_t(1) << 20, 'x'));
  // A ".im" of one voxel whose depth and slice-position count say 89 million: its header would be
  // 2.1 GB; the file is cut after 64 bytes of it.
  std::unique_ptr<CVol> one(makeVol(FRM_INT, DIM3D{1, 1, 1, 1}, L"one"));
  const DPOINT3D origin{0, 0, 0};
  ASSERT_TRUE(VA_RAW_VolSaveFile(wide(folder_ / "one.im"), one->frame, -1, one->Spc(), nullptr, &origin, nullptr,
                                 MODALITY_MR, 0, L"", nullptr, nullptr, false));
  std::string im = bytesOf(folder_ / "one.im");
  ASSERT_GT(im.size(), size_t(172));
  const int32_t depth = 89000000;
  int32_t units = 0;
  std::memcpy(&units, im.data() + 168, 4);
  const int32_t headerBytes = 172 + 2 * units + 24 * depth;
  int64_t lineBytes = 0;
  std::memcpy(&lineBytes, im.data() + 156, 8);
  const int64_t voxelBytes = lineBytes * depth;
  std::memcpy(im.data() + 8, &headerBytes, 4);
  std::memcpy(im.data() + 28, &depth, 4);
  std::memcpy(im.data() + 140, &depth, 4);
  std::memcpy(im.data() + 148, &voxelBytes, 8);
  im.resize(236, '\0');
  writeBytes(folder_ / "huge.im", im);

  const struct {
    const char* file;
    CString cause;
  } cases[] = {
      {"self.time", L"member " + wide(self) + L" is a time set itself"},
      {"first.time", L"member " + wide(second) + L" is a time set itself"},
      {"missing.time", L"member " + wide(folder_ / "gone.nii") + L" does not exist or is no file"},
      {"ascii.nrrd", L"voxel data needs 536870912 ASCII values but only 6 characters remain"},
      {"gzip.nrrd", L"the gzip data are corrupt"},
      {"huge.im", L"the file is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const CString path = wide(folder_ / c.file);
    TWK_EXPECT_REFUSAL_COST([&] {
      const size_t documents = TW_GetAllDocuments().size();
      script_.answerOpenFiles({path});
      trigger("File", "Open Image");
      expectRefusedNaming(path, documents, c.cause);
    });
  }
}

// "Transform > Load landmark file" and "Open TAC as 4D" refused a file without naming it ("Invalid
// landmark line 2", "Failed to load Dynamic Activity Curve"): each refusal now names the file, and
// the curve's the line and the cause that its reader found.
TEST_F(DamagedFiles, LandmarkAndCurveRefusalsNameTheFile) {
  const struct {
    const char* file;
    const char* text;
    const wchar_t* cause;
  } landmarks[] = {
      {"bad_line.txt", "1 2 3\n4 x 5\n", L" : Invalid landmark line 2"},
      {"outside.txt", "1 2 3\n100 1 1\n", L" : Landmark 2 is outside the volume"},
      {"empty.txt", "# only a comment\n", L" : No landmarks are found"},
  };
  for (const auto& c : landmarks) {
    SCOPED_TRACE(c.file);
    const CString path = wide(folder_ / c.file);
    writeBytes(folder_ / c.file, c.text);
    const size_t objects = doc_->objects.size();
    script_.clear();
    script_.answerOpenFile(path);
    trigger("Transform", "Load landmark file");
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_EQ(script_.lastMessage(), L"VA_LoadLandmarkFile : " + path + c.cause);
    EXPECT_EQ(doc_->objects.size(), objects);
    EXPECT_FALSE(doc_->IsModified());
  }
  const struct {
    const char* file;
    const char* text;
    CString message;
  } curves[] = {
      {"backwards.tac", "0 1\n5 2\n3 4\n",
       L"TW_OpenTacAs4D : Failed to load Dynamic Activity Curve : " + wide(folder_ / "backwards.tac") +
           L", line 3: times must increase"},
      {"words.tac", "# curve\n0 1\nten 2\n",
       L"TW_OpenTacAs4D : Failed to load Dynamic Activity Curve : " + wide(folder_ / "words.tac") +
           L", line 3: expected a time and a value"},
      {"none.tac", "# no points\n", L"TW_OpenTacAs4D : Invalid TAC text file : " + wide(folder_ / "none.tac")},
  };
  for (const auto& c : curves) {
    SCOPED_TRACE(c.file);
    writeBytes(folder_ / c.file, c.text);
    const size_t documents = TW_GetAllDocuments().size();
    script_.clear();
    script_.answerOpenFile(wide(folder_ / c.file));
    trigger("File", "Open TAC as 4D");
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_EQ(script_.lastMessage(), c.message);
    EXPECT_EQ(TW_GetAllDocuments().size(), documents);
  }
}

// A named pipe picked in "Open Single DICOM File" or "Open TAC as 4D" held the program: its open
// waits for a writer that never comes. Now such a file is refused at once, naming it, and the pipe
// is never opened.
TEST_F(DamagedFiles, NamedPipePickedInAnOpenIsRefusedNamingIt) {
  const struct {
    const char* row;
    const char* file;
    const wchar_t* message;  // before the path
    const wchar_t* after;    // after the path
  } cases[] = {
      {"Open Single DICOM File", "scan.dcm", L"TW_OpenSingleDicomFile : ", L" : it is a named pipe, not a regular file"},
      {"Open TAC as 4D", "curve.tac", L"TW_OpenTacAs4D : Failed to load Dynamic Activity Curve : ",
       L" : it is a named pipe, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const fs::path pipe = folder_ / c.file;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const PipeWatch watch(pipe);
    const size_t documents = TW_GetAllDocuments().size();
    script_.clear();
    script_.answerOpenFile(wide(pipe));
    trigger("File", c.row);
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_EQ(script_.lastMessage(), c.message + wide(pipe) + c.after);
    EXPECT_EQ(TW_GetAllDocuments().size(), documents);
    EXPECT_FALSE(watch.Opened()) << "the pipe was opened to be read";
  }
}

// "Dynamic Analysis > Display Single Curve" reads a table of named columns: a 40 MB file of one
// header line of 20 million names took 49 times its size (2 GB) and seconds before anything was
// refused. A header line longer than a table's line is refused at the line's bound, and a header
// within it of more columns than a curve table has (100,000 names in 200 KB) is refused too, both
// naming the file, in the memory of the line.
TEST_F(DamagedFiles, CurveTableOfMillionsOfColumnsIsRefusedNamingIt) {
  const fs::path file = folder_ / "columns.txt", wideTable = folder_ / "wide_table.txt";
  std::string names;
  names.reserve(size_t(40) << 20);
  while (names.size() < (size_t(40) << 20)) names += "c ";
  writeBytes(file, names + "\n");
  names.resize(200000);
  writeBytes(wideTable, names + "\n0 1\n");
  const struct {
    fs::path file;
    const wchar_t* cause;
  } cases[] = {
      {file, L" : line 1 is longer than 4194304 bytes"},
      {wideTable, L" : the header names 100000 columns, more than 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    TWK_EXPECT_REFUSAL_COST([&] {
      script_.answerOpenFile(wide(c.file));
      trigger("Dynamic Analysis", "Display Single Curve");
      EXPECT_FALSE(script_.pendingAnswers());
      EXPECT_EQ(script_.lastMessage(), L"PR_LoadNcolumnFile : " + wide(c.file) + c.cause);
    });
  }
}

// One long line in a text file the program reads line by line: a 128 MB line of digits, and a
// 1 GiB sparse file that holds nothing on disk. "Transform > Load landmark file" took 1.7 times the
// line, "Open TAC as 4D" up to 4 times, "Dynamic Analysis > Display Single Curve" up to 10 times
// (3 GB for a 300 MB line), and the sparse file cost its apparent size in each. Now a line is held
// once and no longer than a line of its kind (1 MiB for landmarks and curves, 4 MiB for a column
// table), and a NUL byte (which the holes of a sparse file read as) ends the reading at once: each
// is refused naming the file and the line, within a refusal's cost.
TEST_F(DamagedFiles, LongLinesAndSparseFilesAreRefusedWithinALinesBound) {
  const fs::path longLine = folder_ / "long_line.txt", sparse = folder_ / "sparse.txt";
  const CString longPath = wide(longLine), sparsePath = wide(sparse);
  const struct {
    const char* group;
    const char* row;
    CString prefix;
    CString longCause;
    CString sparseCause;
  } rows[] = {
      {"Transform", "Load landmark file", L"VA_LoadLandmarkFile : ", L" : Landmark line 1 is longer than 1048576 bytes",
       L" : Landmark line 1 holds a NUL byte (no text does)"},
      {"File", "Open TAC as 4D", L"TW_OpenTacAs4D : Failed to load Dynamic Activity Curve : ",
       L", line 1: the line is longer than 1048576 bytes", L", line 1: the line holds a NUL byte (no text does)"},
      {"Dynamic Analysis", "Display Single Curve", L"PR_LoadNcolumnFile : ", L" : line 1 is longer than 4194304 bytes",
       L" : line 1 holds a NUL byte (no text does)"},
  };
  auto refuseAll = [&](const CString& path, bool sparseFile) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.row);
      const size_t documents = TW_GetAllDocuments().size(), objects = doc_->objects.size();
      script_.clear();
      script_.answerOpenFile(path);
      trigger(r.group, r.row);
      EXPECT_FALSE(script_.pendingAnswers());
      EXPECT_EQ(script_.lastMessage(), r.prefix + path + (sparseFile ? r.sparseCause : r.longCause));
      EXPECT_EQ(TW_GetAllDocuments().size(), documents);
      EXPECT_EQ(doc_->objects.size(), objects);
      EXPECT_FALSE(doc_->IsModified());
    }
  };
  // Each file is made in the measured child alone (the test runs again there), the long line in
  // blocks of a megabyte that the measure sees beside the readers' cost.
  TWK_EXPECT_REFUSAL_COST([&] {
    {
      const std::string block(size_t(1) << 20, '1');
      std::ofstream out(longLine, std::ios::binary);
      for (int k = 0; k < 128; ++k) out.write(block.data(), std::streamsize(block.size()));
      out << "\n";
    }
    refuseAll(longPath, false);
    fs::remove(longLine);
  });
  TWK_EXPECT_REFUSAL_COST([&] {
    std::ofstream(sparse, std::ios::binary).close();
    fs::resize_file(sparse, uintmax_t(1) << 30);
    refuseAll(sparsePath, true);
  });
}

// "Dynamic Analysis > Display Single Curve" of a table of one column said "At least 2 columns
// required" without naming the file.
TEST_F(DamagedFiles, CurveTableOfOneColumnIsRefusedNamingIt) {
  const fs::path file = folder_ / "one_column.txt";
  writeBytes(file, "t\n0\n1\n");
  script_.answerOpenFile(wide(file));
  trigger("Dynamic Analysis", "Display Single Curve");
  EXPECT_FALSE(script_.pendingAnswers());
  EXPECT_EQ(script_.lastMessage(), L"TW_DisplaySingleCurve : " + wide(file) + L" : At least 2 columns required");
}

// "Open Image" of a ".time" set of 10,000 members whose last is itself a set: every member was read
// (2.2-2.9 s) before the last was found to be a set. Every member is looked at first, so the set is
// refused naming that member before any is read.
TEST_F(DamagedFiles, TimeSetWhoseLastMemberIsASetIsRefusedBeforeAnyMemberIsRead) {
  std::unique_ptr<CVol> one(makeVol(FRM_INT, DIM3D{2, 2, 2, 1}, L"one"));
  const DPOINT3D origin{0, 0, 0};
  ASSERT_TRUE(VA_RAW_VolSaveFile(wide(folder_ / "m.nii"), one->frame, -1, one->Spc(), nullptr, &origin, nullptr,
                                 MODALITY_MR, 0, L"", nullptr, nullptr, false));
  const std::string volume = bytesOf(folder_ / "m.nii");
  const std::string values = "\t0\t0\t0\t0\t0\t0\t0\t0\t0\n";
  writeBytes(folder_ / "inner.time", "TWKTIME 1\ntimepoints 1\ndyndim 0\nm.nii" + values);
  // Members of files of their own: a file named twice, or linked, is read once.
  std::string set = "TWKTIME 1\ntimepoints 10000\ndyndim 0\n";
  for (int t = 0; t < 9999; ++t) {
    const std::string name = "m" + std::to_string(t) + ".nii";
    writeBytes(folder_ / name, volume);
    set += name + values;
  }
  writeBytes(folder_ / "outer.time", set + "inner.time" + values);
  const CString path = wide(folder_ / "outer.time");
  TWK_EXPECT_REFUSAL_COST([&] {
    const size_t documents = TW_GetAllDocuments().size();
    script_.answerOpenFiles({path});
    trigger("File", "Open Image");
    expectRefusedNaming(path, documents, L"member " + wide(folder_ / "inner.time") + L" is a time set itself");
  });
}

// "System > Test > Load Matlab Layer" of a MAT v7.3 file whose array's MATLAB_class attribute h5py
// wrote as a variable-length string, which the MAT-file library does not read: refused with what
// the file holds and why nothing was taken, not in the words a damaged file gets.
TEST_F(DamagedFiles, MatlabLayerOfAClassTheLibraryCannotReadSaysWhatTheFileHolds) {
  const fs::path file = folder_ / "h5py.mat";
  const std::string script = R"PY(
import sys, h5py, numpy as np
with h5py.File(sys.argv[1], 'w', userblock_size=512) as f:
    d = f.create_dataset('vol', data=np.zeros((4, 6, 8)))
    d.attrs['MATLAB_class'] = 'double'
head = b'MATLAB 7.3 MAT-file, Platform: GLNXA64, Created on: Mon Jan  1 00:00:00 2024 HDF5 schema 1.00 .'
with open(sys.argv[1], 'r+b') as f:
    f.write((head.ljust(116, b' ') + b'\0' * 8 + b'\x00\x02IM').ljust(512, b'\0'))
)PY";
  const fs::path writer = folder_ / "h5py_mat.py";
  writeBytes(writer, script);
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + writer.string() + "' '" + file.string() + "'").c_str()), 0);
  script_.clear();
  script_.answerOpenFile(wide(file));
  trigger("System", "Test > Load Matlab Layer");
  EXPECT_FALSE(script_.pendingAnswers());
  EXPECT_EQ(script_.lastMessage(),
            L"VA_LoadMatlabFileLayer : No array of 8 x 6 x 4 voxels is found in " + wide(file) +
                L" : it holds \"vol\" (8 x 6 x 4, class \"double\", its MATLAB_class attribute written as a "
                L"variable-length string, which the MAT-file library does not read)");
  EXPECT_EQ(set_->NumLayers(), 1);
  EXPECT_FALSE(doc_->IsModified());
}

// "Open Tarnwick document" of documents whose stored DICOM headers declare more than the layer's
// headers hold, over a megabyte of zlib data that inflates to a gigabyte of zeros: versions 16 and
// 17 took the size the layer declares (pf_malloc) and inflated the whole stream into it before a
// header was looked at, so that the document cost what it declared (a gigabyte, or the 64 MiB its
// four headers of at most 16 MiB may hold). The headers are inflated one at a time now, each checked
// as it comes (as those of versions 14 and 15 are), and a declared size that the layer's headers
// cannot hold is refused before anything is inflated: each document is refused naming the file and
// the cause, within a few megabytes of counted memory and of inflated bytes.
TEST_F(DamagedFiles, DocumentWhoseStoredHeadersDeclareAGigabyteIsRefusedBeforeItIsMade) {
  const fs::path good = folder_ / "headers.twk";
  ASSERT_TRUE(doc_->Save(wide(good), nullptr, false, false, false));
  const std::string saved = bytesOf(good);
  const std::string zeros = twk::testing::deflatedZeros(1024, MAX_WBITS);
  ASSERT_LT(zeros.size(), size_t(2) << 20);
  // The layer's four slice headers of at most 16 MiB each (and their lengths) hold no more than this.
  const uint64_t mostFour = 4 * (8 + (uint64_t(16) << 20));
  const struct {
    const char* file;
    uint64_t declared;
    CString cause;
  } cases[] = {
      {"zeros.twk", mostFour, L"stored DICOM header 1 of 4 has an invalid length of 0 bytes"},
      {"gigabyte.twk", uint64_t(1) << 30, L"the stored DICOM headers declare 1073741824 bytes, more than 4 headers can hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string damaged = twk::testing::withStoredHeaderBlock(saved, 4, c.declared, zeros);
    ASSERT_FALSE(damaged.empty());
    const fs::path path = folder_ / c.file;
    writeBytes(path, damaged);
    const size_t documents = TW_GetAllDocuments().size();
    script_.clear();
    script_.answerOpenFiles({wide(path)});
    PR_ResetAllocMemInfo();
    const int64_t inflated = twk::testing::inflatedBytes();
    trigger("File", "Open Tarnwick document");
    uint64_t peak = 0, largest = 0;
    PR_GetAllocMemInfo(&peak, &largest, false);
    EXPECT_LT(peak, uint64_t(16) << 20);
    EXPECT_LT(twk::testing::inflatedBytes() - inflated, int64_t(1) << 20);
    expectRefusedNaming(wide(path), documents);
    EXPECT_TRUE(contains(allMessages(script_).c_str(), L"Invalid TWK file : " + wide(path) + L" : " + c.cause))
        << allMessages(script_);
  }
}

// "Open Tarnwick document" of a document whose set's name line holds 32 million characters (64 MB
// of the file): the line was held as it was read, then as wide text twice, about three times the
// file. A name, label or unit line of a document is bounded as the program's other lines are (a
// mebibyte of characters): the document is refused naming the file, at that bound.
TEST_F(DamagedFiles, DocumentWithASetNameOfMillionsOfCharactersIsRefusedAtALinesBound) {
  set_->name = L"the set's name";
  const fs::path good = folder_ / "named.twk";
  ASSERT_TRUE(doc_->Save(wide(good), nullptr, false, false, false));
  std::string bytes = bytesOf(good);
  std::string name;
  for (char c : std::string("the set's name")) name += std::string{c, '\0'};
  const size_t at = bytes.find(name);
  ASSERT_NE(at, std::string::npos);
  std::string longName(size_t(64) << 20, '\0');
  for (size_t k = 0; k < longName.size(); k += 2) longName[k] = 'x';
  const fs::path path = folder_ / "long_name.twk";
  writeBytes(path, bytes.replace(at, name.size(), longName));
  longName = std::string();
  bytes = std::string();
  TWK_EXPECT_RESIDENT_WITHIN(twk::testing::kRefusalResidentBytes, [&] {
    const size_t documents = TW_GetAllDocuments().size();
    script_.answerOpenFiles({wide(path)});
    trigger("File", "Open Tarnwick document");
    expectRefusedNaming(wide(path), documents);
  });
}

// "System > Test > Load Matlab Layer" of a file whose first variable is a compressed array the layer
// does not use (256 MiB of zeros in 256 KB) before the array of the layer's size: the walk over the
// file's variables inflated each compressed variable in full to check it (4 MB of file took 22 s),
// what the user never asked for. Only a variable's header is inflated as the file is walked now, and
// only the array that is read: the layer comes in with a few kilobytes inflated.
TEST_F(DamagedFiles, MatlabLayerInflatesOnlyTheArrayItReads) {
  std::vector<double> values;
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 8; ++x) values.push_back(x + 10 * y + 100 * z);
  const fs::path path = folder_ / "two_arrays.mat";
  writeBytes(path, matFile({{"other", {2048, 2048, 8}, {}}, {"vol", {8, 6, 4}, values}}));
  ASSERT_LT(fs::file_size(path), uint64_t(1) << 20);
  script_.answerOpenFile(wide(path));
  const int64_t inflated = twk::testing::inflatedBytes();
  trigger("System", "Test > Load Matlab Layer");
  EXPECT_LT(twk::testing::inflatedBytes() - inflated, int64_t(64) << 10);
  EXPECT_FALSE(script_.pendingAnswers());
  ASSERT_EQ(set_->NumLayers(), 2) << allMessages(script_);
  const CVol* layer = set_->GetLayerVol(1);
  EXPECT_EQ(layer->name, L"vol");
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 8; ++x) EXPECT_EQ(twk::voxelValue(layer->frame, x, y, z, 0), x + 10 * y + 100 * z);
}

// "Transform > Load landmark file" of a file of four million landmarks (24 MB): every line was kept
// and then made a vector ROI of the document, each a set and its record, and the run took gigabytes
// and did not end. Landmarks are counted as they are read, and a file of more than a landmark file
// holds is refused at the first landmark past that bound, naming the file, within a refusal's memory;
// a file of exactly that many landmarks loads them all.
TEST_F(DamagedFiles, LandmarkFileOfMillionsOfPointsIsRefusedBeforeAnyIsMade) {
  const fs::path many = folder_ / "many_landmarks.txt", most = folder_ / "most_landmarks.txt";
  {
    std::ofstream out(many, std::ios::binary);
    for (int k = 0; k < 4000000; ++k) out << "4 3 2\n";
    std::ofstream bound(most, std::ios::binary);
    for (int k = 0; k < VA_MOST_LANDMARKS; ++k) bound << k % 8 << ' ' << k / 8 % 6 << ' ' << k / 48 % 4 << '\n';
  }
  TWK_EXPECT_RESIDENT_WITHIN(twk::testing::kRefusalResidentBytes, [&] {
    const size_t objects = doc_->objects.size();
    script_.answerOpenFile(wide(many));
    trigger("Transform", "Load landmark file");
    EXPECT_FALSE(script_.pendingAnswers());
    EXPECT_EQ(script_.lastMessage(), L"VA_LoadLandmarkFile : " + wide(many) +
                                         FmtStr(L" : the file holds more than %d landmarks", VA_MOST_LANDMARKS));
    EXPECT_EQ(doc_->objects.size(), objects);
    EXPECT_FALSE(doc_->IsModified());
  });
  const size_t objects = doc_->objects.size();
  script_.clear();
  script_.answerOpenFile(wide(most));
  trigger("Transform", "Load landmark file");
  EXPECT_EQ(doc_->objects.size(), objects + size_t(VA_MOST_LANDMARKS)) << allMessages(script_);
}

// "Single curve basic measurements" and "Dynamic Analysis > Display Single Curve" of a table of two
// columns and 2^21 + 1 rows: its values were gathered column by column in arrays that grew by
// doubling (twice the values, just past a power of two) and then copied into the table's array,
// three times the values the table holds (eight times the file for short numbers), and the display
// copied its two columns for a viewer the headless program does not have. The rows are counted
// first and read into an array of their number: each row reads the table within its values.
TEST_F(DamagedFiles, CurveTableIsReadIntoItsValuesAlone) {
  const fs::path table = folder_ / "long_table.txt";
  const int rows = (1 << 21) + 1;
  {
    std::ofstream out(table, std::ios::binary);
    out << "time\tvalue\n";
    char row[64];
    for (int k = 0; k < rows; ++k) {
      std::snprintf(row, sizeof row, "%d.5\t%d.125\n", k, 1000 + k % 997);
      out << row;
    }
  }
  const int64_t values = int64_t(rows) * 2 * int64_t(sizeof(double));
  for (const char* row : {"Single curve basic measurements", "Display Single Curve"}) {
    SCOPED_TRACE(row);
    TWK_EXPECT_RESIDENT_WITHIN(values + values / 4, [&] {
      script_.answerOpenFile(wide(table));
      trigger("Dynamic Analysis", row);
      EXPECT_FALSE(script_.pendingAnswers());
      for (const CString& m : script_.messages) EXPECT_FALSE(contains(m, L"PR_LoadNcolumnFile")) << m.toUtf8();
    });
  }
}

}  // namespace
