// DICOM files whose cost to the program follows what they claim or their own size, through the
// program's open paths (Open Single DICOM File, the DICOM folder's browser, the folder scans): every
// decoder is asked once per frame, every list of a file is walked once, a declared size is checked
// against what the program makes of it and the memory it may take before anything is made, and what
// the user did not ask for is not read. Each damaged file is refused naming the user's file, and the
// good series beside it opens. Costs are counted (frames decoded, resident memory in a child of the
// test whose address space is limited), not timed; a child that hangs is cut off.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BoundedRun.h"
#include "CommandTable.h"
#include "CostlyDicom.h"
#include "DamagedFilesKit.h"
#include "DicomDecode.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "MainFrame.h"
#include "NestedDicom.h"
#include "OpenDicomDir.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"
#include "TwkMem.h"

using namespace twk::damagedtest;
using namespace twk::shelltest;
using namespace twk::testing;

namespace {

namespace fs = std::filesystem;

class DamagedDicomFiles : public ProgramOnDamagedFiles {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startIn("damaged_dicom_files"));
    script_.clear();
  }
  void trigger(const char* row) {
    SCOPED_TRACE(row);
    triggerRow(frame_, twk::optest::rowId("File", row));
  }
  // The user's good series: three slices of 4 x 4 pixels in the folder.
  static void writeGoodSeries(const fs::path& folder) {
    fs::create_directories(folder);
    for (int i = 1; i <= 3; ++i)
      ASSERT_TRUE(writeNestedDicom((folder / ("good_" + std::to_string(i) + ".dcm")).string(), {.depth = 1, .instance = i}));
  }
  // Open Single DICOM File of the file: the document it made, or null.
  CDrawDoc* openSingle(const fs::path& file) {
    const size_t documents = TW_GetAllDocuments().size();
    script_.answerOpenFile(wide(file));
    trigger("Open Single DICOM File");
    EXPECT_FALSE(script_.pendingAnswers());
    return TW_GetAllDocuments().size() > documents ? TW_GetAllDocuments().back() : nullptr;
  }
  // The DICOM folder opened in the browser as its user works it: every series shown (its preview
  // made), each series that is not the good one of three slices loaded as `other` says (true: it
  // must load), then the good series loaded. True when the good series made a document of three
  // slices.
  bool openFolderLoadingTheGoodSeries(const fs::path& folder, bool otherLoads = false) {
    const size_t documents = TW_GetAllDocuments().size();
    browseLoadingTheGoodSeries(otherLoads);
    script_.answerFolder(wide(folder));
    trigger("Open DICOM folder : Single Document");
    TW_SetOpenDicomDirView(nullptr);
    if (TW_GetAllDocuments().size() <= documents) return false;
    const CVol* opened = TW_GetAllDocuments().back()->GetActiveSet()->GetBaseVol();
    return opened && opened->D() == 3 && opened->W() == 4;
  }
};

// A JPEG 2000 series of 300 frames of 256 x 256 pixels in one file, four distinct frames over and
// over, as opj_compress writes them: each frame that was asked for had every frame of the file
// decoded (90,300 decodes; 300 frames of 148 bytes took 78 s, and a good series beside them opened
// only after 110 s). Now each frame's codestream is decoded once, through Open Single DICOM File and
// the folder's browser alike, and each slice holds its frame.
TEST_F(DamagedDicomFiles, Jpeg2000FramesAreEachDecodedOnce) {
  const fs::path folder = folder_ / "series", work = folder_ / "codestreams";
  writeGoodSeries(folder);
  fs::create_directories(work);
  auto pixel = [](int x, int y, int k) { return (x / 16 + 16 * (y / 16) + 60 * k) & 0xFF; };
  std::vector<std::string> codestreams;
  for (int k = 0; k < 4; ++k) {
    std::string raw(256 * 256, '\0');
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) raw[size_t(y * 256 + x)] = char(pixel(x, y, k));
    const fs::path input = work / ("frame" + std::to_string(k) + ".raw"), output = work / ("frame" + std::to_string(k) + ".j2k");
    writeBytes(input, raw);
    ASSERT_EQ(std::system(("opj_compress -i '" + input.string() + "' -o '" + output.string() +
                           "' -F 256,256,1,8,u >/dev/null 2>&1").c_str()),
              0);
    codestreams.push_back(bytesOf(output));
  }
  EncapsulatedDicom shape{.syntax = kJpeg2000Lossless, .rows = 256, .columns = 256, .frames = 300};
  for (int f = 0; f < 300; ++f) shape.fragments.push_back(codestreams[size_t(f % 4)]);
  const fs::path file = folder / "j2k_frames.dcm";
  writeBytes(file, encapsulatedDicom(shape));
  auto expectFrames = [&](const CDrawDoc* doc) {
    ASSERT_NE(doc, nullptr) << allMessages(script_);
    const CVol* vol = doc->GetActiveSet()->GetBaseVol();
    ASSERT_EQ(vol->W(), 256);
    ASSERT_EQ(vol->D() * vol->T(), 300);
    for (int z = 0; z < 300; z += 37)
      for (const auto& [x, y] : {std::pair{0, 0}, std::pair{40, 200}, std::pair{255, 255}})
        ASSERT_EQ(twk::voxelValue(vol->frame, x, y, z, 0), pixel(x, y, z % 4)) << x << "," << y << "," << z;
  };

  uint64_t before = twk::dicom::framesDecoded();
  expectFrames(openSingle(file));
  EXPECT_EQ(twk::dicom::framesDecoded() - before, 300u);

  before = twk::dicom::framesDecoded();
  EXPECT_TRUE(openFolderLoadingTheGoodSeries(folder, true)) << allMessages(script_);
  expectFrames(TW_GetAllDocuments()[TW_GetAllDocuments().size() - 2]);
  EXPECT_EQ(twk::dicom::framesDecoded() - before, 300u);
}

// One run-length frame of 4000 x 4000 pixels whose data are split into 62,000 fragments of 260
// bytes: the fragment lists were walked from their start for every fragment (by the folder scan's
// pixel size, the sizing of the frames and the decoder's own walk), a cost that grew with the square
// of the fragments (one frame of 100,000 empty fragments took 60 s). Now each list is walked once
// and the decoder is given the frame in one fragment: the frame opens, and the folder's pixel size
// is told, well within the processor time that ends a child that hangs (and the memory of the frame).
TEST_F(DamagedDicomFiles, FragmentListsAreWalkedOnce) {
  const int side = 4000;
  // The header of one segment, then literal runs of 128 bytes.
  std::string segment = rleFrame(0, 0);
  for (int64_t at = 0; at < int64_t(side) * side; at += 128) {
    segment += char(127);
    for (int64_t k = at; k < at + 128; ++k) segment += char((k * 7 + k / side) % 251);
  }
  EncapsulatedDicom shape{.rows = side, .columns = side};
  for (size_t at = 0; at < segment.size(); at += 260) shape.fragments.push_back(segment.substr(at, 260));
  ASSERT_GT(shape.fragments.size(), 60000u);
  const fs::path folder = folder_ / "fragments", file = folder / "pieces.dcm";
  fs::create_directories(folder);
  writeBytes(file, encapsulatedDicom(shape));
  TWK_EXPECT_RESIDENT_WITHIN(int64_t(512) << 20, [&] {
    const CDrawDoc* doc = openSingle(file);
    ASSERT_NE(doc, nullptr) << allMessages(script_);
    const CVol* vol = doc->GetActiveSet()->GetBaseVol();
    ASSERT_EQ(vol->W(), side);
    for (const int64_t k : {int64_t(0), int64_t(side) * 1234 + 567, int64_t(side) * side - 1})
      EXPECT_EQ(twk::voxelValue(vol->frame, k % side, k / side, 0, 0), double((k * 7 + k / side) % 251)) << k;
    script_.clear();
    script_.answerFolder(wide(folder));
    trigger("DICOM > DICOM folder total Pixel Element size");
    EXPECT_TRUE(contains(allMessages(script_).c_str(), FmtStr(L"Total DICOM Pixel Element file size = %I64d",
                                                        static_cast<long long>(segment.size()))))
        << allMessages(script_);
  });
}

// Frames that the codec's bound lets through but that cost gigabytes: a JPEG-LS frame of 16384 x
// 16384 pixels over 1.7 KB, fewer bits than its rows (258 MB and 9 s before the decoder refused it),
// a JPEG-LS frame of 46340 x 46340 pixels with a rescale slope, whose real volume takes 17 GB (the
// allocator refused it, "Failed to Allocate ...", naming no file), a JPEG 2000 frame of 8192 x 8192
// pixels in 64 tiles of which one is given (1 GB and 32 s to open a black image) and one of 65535 x
// 65535 pixels in one tile whose decoding takes 48 GB. Each is refused naming the user's file and
// the cause before anything of its size is made, through Open Single DICOM File and the folder's
// browser (no preview made of an image of this size), and the good series beside them opens.
TEST_F(DamagedDicomFiles, DeclaredSizesAreCheckedAgainstWhatTheProgramMakes) {
  const fs::path folder = folder_ / "declared";
  writeGoodSeries(folder);
  auto encapsulated = [](EncapsulatedDicom shape, std::string fragment, int instance) {
    shape.fragments = {std::move(fragment)};
    shape.seriesUid += "." + std::to_string(instance);
    shape.instance = instance;
    return encapsulatedDicom(shape);
  };
  // Each refusal: the words before the file, after it, and further on.
  const struct {
    const char* file;
    std::string bytes;
    const wchar_t *before, *after, *further;
  } cases[] = {
      {"jpeg_ls_16384.dcm",
       nestedDicom({.rows = 16384, .compressed = CompressedFrame::JpegLs, .seriesUid = "1.2.826.0.1.3680043.10.1127.31"}),
       L"Cannot read the pixels of ", L" : its header declares 1 frame of 16384 x 16384 pixels",
       L"bytes of JPEG-LS data can hold"},
      {"jpeg_ls_46340.dcm",
       encapsulated({.syntax = kJpegLsLossless, .rows = 46340, .columns = 46340, .rescaled = true},
                    jpegLsRunStream(46340, 46340, 12000), 32),
       L"Cannot make the volume of ", L" : its 46340 x 46340 x 1 x 1 voxels of 8 bytes", L"MB of memory free"},
      {"jpeg2000_tiles.dcm",
       encapsulated({.syntax = kJpeg2000Lossless, .rows = 8192, .columns = 8192}, jpeg2000Codestream(8192, 1024, 1, 700), 33),
       L"Cannot read the pixels of ", L" : ", L"the JPEG 2000 codestream holds 1 of its 64 tiles"},
      {"jpeg2000_65535.dcm",
       encapsulated({.syntax = kJpeg2000Lossless, .rows = 65535, .columns = 65535}, jpeg2000Codestream(65535, 65535, 1, 9000),
                    34),
       L"Cannot read the pixels of ", L" : its header declares 1 frame of 65535 x 65535 pixels", L"whose decoding takes"},
  };
  TWK_EXPECT_RESIDENT_WITHIN(kRefusalResidentBytes, [&] {
    // The real volume of the 46340-pixel frame with its decoding takes 21.5 GB: it is refused for
    // the memory free only where less than that is free to this run (its limit, where the measured
    // run has one; a sanitizer's build runs without). Where more is free the program may make it (and
    // its decoder then refuses the stream), so the case is held where the memory is short by a margin.
    uint64_t total = 0, available = 0;
    PR_GetTotalSystemMemory(&total, &available);
    const bool memoryShort = available < (uint64_t(19) << 30);
    const auto held = [memoryShort](const char* file) { return memoryShort || std::string(file) != "jpeg_ls_46340.dcm"; };
    // Only the files held are written: the folder's browser reads every file beside the good series.
    for (const auto& c : cases) {
      if (!held(c.file)) continue;
      writeBytes(folder / c.file, c.bytes);
      ASSERT_LT(fs::file_size(folder / c.file), 16000u) << c.file;
    }
    for (const auto& c : cases) {
      if (!held(c.file)) continue;
      SCOPED_TRACE(c.file);
      script_.clear();
      EXPECT_EQ(openSingle(folder / c.file), nullptr);
      const std::string all = allMessages(script_);
      EXPECT_TRUE(contains(all.c_str(), c.before + wide(folder / c.file) + c.after)) << all;
      EXPECT_TRUE(contains(all.c_str(), c.further)) << all;
      EXPECT_EQ(all.find("SingleDicomFileLoad"), std::string::npos) << all;
      EXPECT_EQ(all.find("Failed to Allocate"), std::string::npos) << all;
    }
    script_.clear();
    EXPECT_TRUE(openFolderLoadingTheGoodSeries(folder)) << allMessages(script_);
    const std::string all = allMessages(script_);
    for (const auto& c : cases) {
      if (held(c.file)) {
        EXPECT_TRUE(contains(all.c_str(), c.before + wide(folder / c.file) + c.after)) << c.file << "\n" << all;
      }
    }
    EXPECT_EQ(all.find("Failed to Allocate"), std::string::npos) << all;
  });
}

// A DICOMDIR of 300,000 records (27 MB) among the user's files: each folder scan gave it to the DICOM
// toolkit, which made an object of every record, element and value (587 MB, 21 times its size),
// only to find it holds no image. Now it is passed by unread: the browser opens the series beside
// it and the folder's pixel sizes are told, within twice its size, and it is not listed as skipped.
TEST_F(DamagedDicomFiles, DicomDirOfManyRecordsIsPassedByInTheFolderScans) {
  const fs::path folder = folder_ / "indexed";
  writeGoodSeries(folder);
  writeBytes(folder / "DICOMDIR", dicomDirectory(300000));
  const int64_t size = int64_t(fs::file_size(folder / "DICOMDIR"));
  ASSERT_GT(size, int64_t(20) << 20);
  TWK_EXPECT_RESIDENT_WITHIN(2 * size, [&] {
    EXPECT_TRUE(openFolderLoadingTheGoodSeries(folder)) << allMessages(script_);
    EXPECT_FALSE(contains(allMessages(script_).c_str(), L"DICOMDIR")) << allMessages(script_);
    script_.clear();
    script_.answerFolder(wide(folder));
    trigger("DICOM > DICOM folder total Pixel Element size");
    EXPECT_TRUE(contains(allMessages(script_).c_str(), L"Total DICOM Pixel Element file size = 96")) << allMessages(script_);
  });
}

// Multi-frame files of frames of one pixel: 10,000 run-length frames (740 KB) and 100,000 native
// frames (about 200 KB). The toolkit made an object of every fragment and the folder scan split
// every frame into a file and records of its own (144 MB, 195 times the run-length file's size, and
// ten thousand files; far more for the native one). Now the fragments are counted before the
// toolkit reads them and the frames before any is split: each file is refused naming it and the
// cause, within a small multiple of its size, and the good series beside them opens.
TEST_F(DamagedDicomFiles, MultiFrameFilesOfTinyFramesAreCountedBeforeTheyAreMade) {
  const fs::path folder = folder_ / "tiny_frames";
  writeGoodSeries(folder);
  EncapsulatedDicom rle{.frames = 10000, .seriesUid = "1.2.826.0.1.3680043.10.1127.41"};
  rle.fragments.assign(10000, rleFrame(1, 1));
  writeBytes(folder / "rle_1x1.dcm", encapsulatedDicom(rle));
  writeBytes(folder / "native_1x1.dcm", encapsulatedDicom({.bitsAllocated = 16, .frames = 100000, .encapsulated = false,
                                                            .seriesUid = "1.2.826.0.1.3680043.10.1127.42"}));
  const struct {
    const char* file;
    const wchar_t* cause;
  } cases[] = {
      {"rle_1x1.dcm", L" : its pixel data are split into 10000 fragments of 660000 bytes in all"},
      {"native_1x1.dcm", L"its 100000 frames would take 1562 MB as files and records of their own"},
  };
  TWK_EXPECT_RESIDENT_WITHIN(int64_t(32) << 20, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file);
      script_.clear();
      EXPECT_EQ(openSingle(folder / c.file), nullptr);
      const std::string all = allMessages(script_);
      EXPECT_TRUE(contains(all.c_str(), wide(folder / c.file))) << all;
      EXPECT_TRUE(contains(all.c_str(), c.cause)) << all;
    }
    script_.clear();
    EXPECT_TRUE(openFolderLoadingTheGoodSeries(folder)) << allMessages(script_);
    for (const auto& c : cases) EXPECT_TRUE(contains(allMessages(script_).c_str(), c.cause)) << c.file << "\n" << allMessages(script_);
  });
}

}  // namespace
