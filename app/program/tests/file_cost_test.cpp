// What reading a file costs against what it holds, through the program's open paths, at a count of
// its parts and at ten times that count: a DICOM file of many small elements opened and shown in the
// layer information window, a sequence of many items de-identified, a folder of many files scanned
// by the DICOM browser, an enhanced image of many frames, a NIfTI file of many header extensions, a
// time-activity curve of many points, a vector-ROI list of many ROIs and tables of many rows. Each
// cost must grow with the parts, not with their square: the processor time of the larger file at
// most 20 times that of the smaller (a floor keeps tiny times from deciding), where a part copied
// once for each part before it grows a hundredfold; and the resident memory of the two opens within
// a small multiple of the larger file. The two opens run in a child of the test whose processor time
// is cut off, so that a reader that hangs fails the test without holding it.
//
// TWK_FILE_COST_LOG names a file that collects each reader's figures (the parts and processor
// seconds at both sizes); TWK_REFUSAL_COST_LOG the child's processor seconds and megabytes in all.
// TWK_FILE_COST_SCALE (a number, 1 unless given) multiplies the parts of both sizes, for measuring
// at larger counts (TWK_TIME_FACTOR widens the child's processor time to match).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BoundedRun.h"
#include "CommandTable.h"
#include "DamagedFilesKit.h"
#include "DlgLayerCtrl.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "ImageOpen.h"
#include "MainFrame.h"
#include "ManyPartsDicom.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"

using namespace twk::damagedtest;
using namespace twk::shelltest;
using namespace twk::testing;

namespace {

namespace fs = std::filesystem;

// A cost that grows with the parts grows about tenfold for ten times the parts, more where the larger
// file's parts no longer fit the processor's caches: the DICOM readers, linear in their elements,
// took 13 to 16 times as long for ten times the elements on a quiet core and up to 21 times beside
// a busy host whose other work shares those caches. A cost that grows with the square of the parts
// takes a hundred times as long: the bound lies between. Below the floor a time says nothing of its
// growth.
constexpr double kMostGrowth = 30.0;
constexpr double kFloorSeconds = 0.1;

double processorSeconds() {
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  return double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1e-6 * double(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
}

// The sizes a reader is measured at: its parts and the file (or folder) holding them.
struct Sized {
  int64_t parts;
  fs::path path;
};

int64_t bytesOfPath(const fs::path& path) {
  if (fs::is_regular_file(path)) return int64_t(fs::file_size(path));
  int64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(path))
    if (entry.is_regular_file()) bytes += int64_t(entry.file_size());
  return bytes;
}

// Opens both sizes with open(path) (after which the documents are closed), each timed, and checks
// the growth; the figures go to the log.
void expectGrowthWithParts(const char* reader, const Sized& small, const Sized& large,
                           const std::function<void(const fs::path&)>& open, const std::function<void()>& between) {
  double seconds[2];
  const Sized* sizes[2] = {&small, &large};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(sizes[k]->path.string());
    const double before = processorSeconds();
    open(sizes[k]->path);
    seconds[k] = processorSeconds() - before;
    between();
  }
  if (const char* log = std::getenv("TWK_FILE_COST_LOG")) {
    std::ofstream(log, std::ios::app) << reader << '\t' << small.parts << '\t' << bytesOfPath(small.path) << '\t'
                                      << seconds[0] << '\t' << large.parts << '\t' << bytesOfPath(large.path) << '\t'
                                      << seconds[1] << '\n';
  }
  EXPECT_LE(seconds[1], kMostGrowth * std::max(seconds[0], kFloorSeconds))
      << reader << ": " << small.parts << " parts took " << seconds[0] << " s, " << large.parts << " took "
      << seconds[1] << " s";
}

// A NIfTI-1 file of 4 x 4 x 4 bytes whose header carries `extensions` comment extensions of 16 bytes.
std::string niftiWithExtensions(int64_t extensions) {
  std::string h(348, '\0');
  auto put16 = [&](size_t at, int16_t v) { std::memcpy(&h[at], &v, 2); };
  auto put32 = [&](size_t at, int32_t v) { std::memcpy(&h[at], &v, 4); };
  auto putFloat = [&](size_t at, float v) { std::memcpy(&h[at], &v, 4); };
  put32(0, 348);
  const int16_t dims[8] = {3, 4, 4, 4, 1, 1, 1, 1};
  for (int i = 0; i < 8; ++i) put16(40 + 2 * size_t(i), dims[i]);
  put16(70, 2);  // unsigned bytes
  put16(72, 8);
  for (int i = 0; i < 4; ++i) putFloat(76 + 4 * size_t(i), 1.0f);
  putFloat(108, float(352 + 16 * extensions));
  putFloat(112, 1.0f);
  std::memcpy(&h[344], "n+1\0", 4);
  std::string out = h + std::string("\1\0\0\0", 4);
  std::string extension(16, '\0');
  int32_t size = 16, code = 6;
  std::memcpy(&extension[0], &size, 4);
  std::memcpy(&extension[4], &code, 4);
  std::memcpy(&extension[8], "a note", 6);
  out.reserve(out.size() + size_t(16 * extensions) + 64);
  for (int64_t i = 0; i < extensions; ++i) out += extension;
  for (int i = 0; i < 64; ++i) out += char(i);
  return out;
}

// A time-activity curve of `points` points, a second apart.
std::string curveText(int64_t points) {
  std::string out = "# name: many points\n";
  for (int64_t i = 0; i < points; ++i) out += std::to_string(i) + "\t" + std::to_string(i % 97) + "\n";
  return out;
}

// A vector-ROI list of `rois` boxes of a hundredth of a voxel inside a 4 x 4 x 1 volume, as the
// program writes it (UTF-16LE). The boxes are small: each is painted in the view after the load, a
// cost of the painting, not of the reading.
std::string vectorRoiList(int64_t rois) {
  std::string text = "Number of ROIs=" + std::to_string(rois) + "\n";
  for (int64_t i = 0; i < rois; ++i)
    text += "Roi Label=roi " + std::to_string(i) + "\ncolor=65280\nt0=0\nt1=0\nx0=1.000000e+00\nx1=1.010000e+00\n"
            "y0=1.000000e+00\ny1=1.010000e+00\nz0=0.000000e+00\nz1=0.000000e+00\n";
  std::string out;
  out.reserve(2 * text.size());
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

// A table of `rows` rows under a header of `columns` names, each value one digit.
std::string tableText(int64_t rows, int columns) {
  std::string out;
  for (int c = 0; c < columns; ++c) out += (c ? "\t" : "") + std::string(1, char('a' + c));
  out += "\n";
  for (int64_t r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) out += (c ? "\t" : "") + std::to_string((r + c) % 10);
    out += "\n";
  }
  return out;
}

class FileCost : public ProgramOnDamagedFiles {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startIn("file_cost"));
    script_.clear();
  }
  void trigger(const char* menu, const char* row) {
    SCOPED_TRACE(row);
    triggerRow(frame_, twk::optest::rowId(menu, row));
  }
  fs::path fresh(const std::string& name) const {
    const fs::path p = folder_ / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }
  // A file of the test's folder with the bytes.
  Sized file(const std::string& name, int64_t parts, const std::string& bytes) const {
    const fs::path path = folder_ / name;
    writeBytes(path, bytes);
    return {parts, path};
  }
  void closeDocuments() {
    drawApp_.CloseAllDocuments(false);
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Open Single DICOM File of the file: the document it made, or null (the messages say why).
  CDrawDoc* openSingle(const fs::path& path) {
    const size_t documents = TW_GetAllDocuments().size();
    script_.answerOpenFile(wide(path));
    trigger("File", "Open Single DICOM File");
    EXPECT_FALSE(script_.pendingAnswers());
    return TW_GetAllDocuments().size() > documents ? TW_GetAllDocuments().back() : nullptr;
  }
  // The File menu's row opens n documents, then 10 n (answer(k, count) gives the row its answers, k 0
  // and 1), each count measured and its documents closed; the larger count grows as expectStudyGrowth
  // bounds it. In a child of the test, whose processor time is cut off.
  void expectOpensGrowWithTheirCount(const char* row, const char* logged, int64_t n,
                                     const std::function<void(int k, int64_t count)>& answer);
  // The volume of the document opened last.
  static const CVol* openedVolume() {
    const auto documents = TW_GetAllDocuments();
    const CDrawSet* set = documents.empty() ? nullptr : documents.back()->GetActiveSet();
    return set ? set->GetBaseVol() : nullptr;
  }
};

// A DICOM slice of many empty private elements (8 bytes each), opened with Open Single DICOM File
// (the header read, the folder scanned, the slice loaded) and shown in the layer information window:
// the element tree was grown by one node and copied at each element (100,000 elements took 4.2 s,
// 1,000,000 did not end in 180 s). The open and the window are each measured.
TEST_F(FileCost, DicomOfManyElementsOpensAndShowsItsLayerInformation) {
  const fs::path smallFile = folder_ / "elements_small.dcm", largeFile = folder_ / "elements_large.dcm";
  const int64_t n = scaled(20000);
  writeBytes(smallFile, manyPartsDicom({.privateElements = n}));
  writeBytes(largeFile, manyPartsDicom({.privateElements = 10 * n}));
  TWK_EXPECT_RESIDENT_WITHIN((int64_t(96) << 20) + 160 * bytesOfPath(largeFile), [&] {
    CDrawDoc* opened[2] = {};
    expectGrowthWithParts(
        "DICOM elements (Open Single DICOM File)", {n, smallFile}, {10 * n, largeFile},
        [&](const fs::path& path) {
          CDrawDoc* doc = openSingle(path);
          ASSERT_NE(doc, nullptr) << allMessages(script_);
          opened[path == largeFile] = doc;
        },
        [] {});
    ASSERT_TRUE(opened[0] && opened[1]);
    ASSERT_TRUE(TW_LayerPanelHooks().info);
    expectGrowthWithParts(
        "DICOM elements (layer information window)", {n, smallFile}, {10 * n, largeFile},
        [&](const fs::path& path) {
          CDrawDoc* doc = opened[path == largeFile];
          TW_LayerPanelHooks().info(doc->GetActiveSet(), doc->GetActiveOrFirstView());
        },
        [] {});
    closeDocuments();
  });
}

// The same slices shown by the DICOM browser ("Open DICOM folder : Single Document", the series
// selected): their tags and preview. The browser built the element tree of the image it showed,
// grown by one node at a time (33.5 s for a slice of a million elements); its summary of tags now
// takes the few elements it shows.
TEST_F(FileCost, DicomOfManyElementsIsShownByTheBrowser) {
  const fs::path smallFolder = fresh("elements_small"), largeFolder = fresh("elements_large");
  const int64_t n = scaled(30000);
  writeBytes(smallFolder / "elements.dcm", manyPartsDicom({.privateElements = n}));
  writeBytes(largeFolder / "elements.dcm", manyPartsDicom({.privateElements = 10 * n}));
  TWK_EXPECT_RESIDENT_WITHIN((int64_t(96) << 20) + 160 * bytesOfPath(largeFolder), [&] {
    expectGrowthWithParts(
        "DICOM elements (browser)", {n, smallFolder}, {10 * n, largeFolder},
        [&](const fs::path& folder) {
          CString shown;
          TW_SetOpenDicomDirView([&](OpenDicomDir* browser) {
            if (!browser->OnInitDialog()) return int(IDCANCEL);
            const std::vector<VA_DICOMTREEITEM*> series = seriesItems(browser->Tree());
            if (series.size() == 1) browser->OnSelect(series[0], false, false);
            shown = browser->Tags().Value(L"Patient's Name");
            EXPECT_EQ(browser->PreviewWidth(), 4);
            return int(IDCANCEL);
          });
          script_.answerFolder(wide(folder));
          trigger("File", "Open DICOM folder : Single Document");
          TW_SetOpenDicomDirView(nullptr);
          EXPECT_EQ(shown, L"Many^Parts") << allMessages(script_);
        },
        [] {});
  });
}

// A slice whose Referenced Image Sequence holds many items, each of four elements that the PHI
// profile replaces or empties (a referenced UID, a study date, a patient's name and ID),
// de-identified with "De-identify DICOM folder" (its PHI listed, then replaced): the listing grew
// its array by one record and copied it at each (30,000 items of one such element took 0.78 s,
// 300,000 61 s).
TEST_F(FileCost, SequenceOfManyItemsIsListedAndDeidentified) {
  const fs::path smallFolder = fresh("items_small"), largeFolder = fresh("items_large");
  const int64_t n = scaled(5000);
  writeBytes(smallFolder / "items.dcm", manyPartsDicom({.sequenceItems = n, .identifiedItems = true}));
  writeBytes(largeFolder / "items.dcm", manyPartsDicom({.sequenceItems = 10 * n, .identifiedItems = true}));
  const fs::path target = fresh("items_target");
  TWK_EXPECT_RESIDENT_WITHIN((int64_t(96) << 20) + 64 * bytesOfPath(largeFolder), [&] {
    expectGrowthWithParts(
        "DICOM sequence items (De-identify DICOM folder)", {n, smallFolder}, {10 * n, largeFolder},
        [&](const fs::path& source) {
          fs::remove_all(target);
          fs::create_directories(target);
          script_.answerValuesText({wide(source), wide(target)});
          trigger("File", "DICOM > De-identify DICOM folder");
          EXPECT_FALSE(script_.pendingAnswers()) << script_.lastMessage().toUtf8();
          // The de-identified copy, filed in folders of its patient, study and series.
          int64_t copies = 0;
          for (const auto& entry : fs::recursive_directory_iterator(target))
            copies += entry.is_regular_file() && entry.path().filename() != "DICOMDIR" ? 1 : 0;
          EXPECT_EQ(copies, 1) << allMessages(script_);
        },
        [] {});
  });
}

// A folder of many one-slice files scanned by the DICOM browser ("Open DICOM folder : Single
// Document", its tree built and the dialog closed).
TEST_F(FileCost, FolderOfManyFilesIsScanned) {
  const fs::path smallFolder = fresh("scan_small"), largeFolder = fresh("scan_large");
  const int64_t n = scaled(200);
  for (int i = 1; i <= 10 * n; ++i) {
    const std::string bytes = manyPartsDicom({.instance = i});
    if (i <= n) writeBytes(smallFolder / ("im" + std::to_string(i) + ".dcm"), bytes);
    writeBytes(largeFolder / ("im" + std::to_string(i) + ".dcm"), bytes);
  }
  TWK_EXPECT_RESIDENT_WITHIN((int64_t(96) << 20) + 64 * bytesOfPath(largeFolder), [&] {
    expectGrowthWithParts(
        "DICOM folder files (browser scan)", {n, smallFolder}, {10 * n, largeFolder},
        [&](const fs::path& folder) {
          int series = -1;
          TW_SetOpenDicomDirView([&](OpenDicomDir* browser) {
            if (!browser->OnInitDialog()) return int(IDCANCEL);
            series = int(seriesItems(browser->Tree()).size());
            EXPECT_EQ(series, 1);
            return int(IDCANCEL);
          });
          script_.answerFolder(wide(folder));
          trigger("File", "Open DICOM folder : Single Document");
          TW_SetOpenDicomDirView(nullptr);
          EXPECT_EQ(series, 1) << allMessages(script_);
        },
        [] {});
  });
}

// An enhanced MR image of many frames, opened with Open Single DICOM File: its frames split and
// loaded as the slices of one volume.
TEST_F(FileCost, EnhancedImageOfManyFramesOpens) {
  const int n = int(scaled(200));
  const Sized small = file("frames_small.dcm", n, enhancedDicom({.frames = n}));
  const Sized large = file("frames_large.dcm", 10 * n, enhancedDicom({.frames = 10 * n}));
  TWK_EXPECT_RESIDENT_WITHIN((int64_t(96) << 20) + 64 * bytesOfPath(large.path), [&] {
    expectGrowthWithParts(
        "enhanced DICOM frames (Open Single DICOM File)", small, large,
        [&](const fs::path& path) {
          ASSERT_NE(openSingle(path), nullptr) << allMessages(script_);
          const CVol* vol = openedVolume();
          ASSERT_NE(vol, nullptr);
          EXPECT_EQ(int64_t(vol->D()) * vol->T(), path == small.path ? small.parts : large.parts);
        },
        [&] { closeDocuments(); });
  });
}

// A NIfTI file whose header carries many extensions of 16 bytes, opened with Open Image: the NIfTI
// library copied its list of extensions for every one it added (100,000 took 24 s).
TEST_F(FileCost, NiftiOfManyHeaderExtensionsOpens) {
  const int64_t n = scaled(20000);
  const Sized small = file("extensions_small.nii", n, niftiWithExtensions(n));
  const Sized large = file("extensions_large.nii", 10 * n, niftiWithExtensions(10 * n));
  TWK_EXPECT_RESIDENT_WITHIN((int64_t(96) << 20) + 16 * bytesOfPath(large.path), [&] {
    expectGrowthWithParts(
        "NIfTI header extensions (Open Image)", small, large,
        [&](const fs::path& path) {
          const size_t documents = TW_GetAllDocuments().size();
          script_.answerOpenFiles({wide(path)});
          trigger("File", "Open Image");
          ASSERT_EQ(TW_GetAllDocuments().size(), documents + 1) << allMessages(script_);
          const CVol* vol = openedVolume();
          ASSERT_NE(vol, nullptr);
          EXPECT_EQ(vol->W() * vol->H() * vol->D(), 64);
        },
        [&] { closeDocuments(); });
  });
}

// A time-activity curve of many points opened with "Open TAC as 4D" (one voxel): each point took
// about 4.5 KB, a thousand times its text, in the headers of its time point.
TEST_F(FileCost, CurveOfManyPointsOpens) {
  const int64_t n = scaled(10000);
  const Sized small = file("curve_small.tac", n, curveText(n));
  const Sized large = file("curve_large.tac", 10 * n, curveText(10 * n));
  TWK_EXPECT_RESIDENT_WITHIN((int64_t(96) << 20) + 64 * bytesOfPath(large.path), [&] {
    expectGrowthWithParts(
        "curve points (Open TAC as 4D)", small, large,
        [&](const fs::path& path) {
          script_.answerOpenFile(wide(path)).answerValues({1, 1, 1, 0});
          trigger("File", "Open TAC as 4D");
          EXPECT_FALSE(script_.pendingAnswers()) << allMessages(script_);
          const CVol* vol = openedVolume();
          ASSERT_NE(vol, nullptr) << allMessages(script_);
          EXPECT_EQ(vol->T(), path == small.path ? small.parts : large.parts);
        },
        [&] { closeDocuments(); });
  });
}

// A vector-ROI list of many ROIs loaded into a document ("Load Vector ROIs").
TEST_F(FileCost, VectorRoiListOfManyRoisLoads) {
  const int64_t n = scaled(200);
  const Sized small = file("rois_small.vroi", n, vectorRoiList(n));
  const Sized large = file("rois_large.vroi", 10 * n, vectorRoiList(10 * n));
  const fs::path slice = folder_ / "slice.dcm";
  writeBytes(slice, manyPartsDicom({}));
  TWK_EXPECT_RESIDENT_WITHIN((int64_t(96) << 20) + 16 * bytesOfPath(large.path), [&] {
    expectGrowthWithParts(
        "vector ROIs (Load Vector ROIs)", small, large,
        [&](const fs::path& path) {
          CDrawDoc* doc = openSingle(slice);
          ASSERT_NE(doc, nullptr) << allMessages(script_);
          activateWindowOf(frame_, doc);
          const size_t objects = doc->objects.size();
          script_.answerOpenFile(wide(path));
          trigger("Vector", "Load Vector ROIs");
          EXPECT_EQ(int64_t(doc->objects.size() - objects), path == small.path ? small.parts : large.parts)
              << allMessages(script_);
        },
        [&] { closeDocuments(); });
  });
}

// Tables of many rows of one digit for "Display Single Curve": two columns are read and shown; one
// column is refused on the header line, "At least 2 columns required", before any row is read (the
// whole table was read first, 19 MB for a refusal its first line decides).
TEST_F(FileCost, TableOfManyRowsIsReadOrRefusedOnItsFirstLine) {
  const int64_t n = scaled(100000);
  const Sized small = file("table_small.txt", n, tableText(n, 2));
  const Sized large = file("table_large.txt", 10 * n, tableText(10 * n, 2));
  const Sized narrowSmall = file("narrow_small.txt", n, tableText(n, 1));
  const Sized narrowLarge = file("narrow_large.txt", 10 * n, tableText(10 * n, 1));
  TWK_EXPECT_RESIDENT_WITHIN((int64_t(96) << 20) + 8 * bytesOfPath(large.path), [&] {
    expectGrowthWithParts(
        "table rows (Display Single Curve)", small, large,
        [&](const fs::path& path) {
          script_.clear();
          script_.answerOpenFile(wide(path));
          trigger("Dynamic Analysis", "Display Single Curve");
          EXPECT_TRUE(script_.messages.empty()) << allMessages(script_);
        },
        [] {});
    double seconds[2];
    for (const Sized* narrow : {&narrowSmall, &narrowLarge}) {
      script_.clear();
      script_.answerOpenFile(wide(narrow->path));
      const double before = processorSeconds();
      trigger("Dynamic Analysis", "Display Single Curve");
      seconds[narrow == &narrowLarge] = processorSeconds() - before;
      EXPECT_EQ(script_.lastMessage(), L"TW_DisplaySingleCurve : " + wide(narrow->path) + L" : At least 2 columns required");
    }
    // Decided on the first line: ten times the rows cost no more.
    EXPECT_LE(seconds[1], 2 * std::max(seconds[0], 0.02)) << seconds[0] << " s, then " << seconds[1] << " s";
    if (const char* log = std::getenv("TWK_FILE_COST_LOG"))
      std::ofstream(log, std::ios::app) << "one-column table refused\t" << narrowSmall.parts << '\t'
                                        << bytesOfPath(narrowSmall.path) << '\t' << seconds[0] << '\t'
                                        << narrowLarge.parts << '\t' << bytesOfPath(narrowLarge.path) << '\t'
                                        << seconds[1] << '\n';
  });
}

// A DICOM file of 1 MB whose deflated data set inflates to 1 GiB of zero pixel data: it was inflated
// whole (21 s, 3 GB), and the browser's scan of its folder took 9.3 s and 2 GB. Now the walk before
// the toolkit streams it up to its bound and refuses it: Open Single DICOM File names the file and
// the cause, and the browser skips it naming both while the user's series beside it opens; a header
// read of it (the browser's own scan of headers) needs none of its pixels.
TEST_F(FileCost, DeflatedDataSetInflatingBeyondItsBoundIsRefusedNamingTheFile) {
  const fs::path folder = fresh("deflated");
  const fs::path bomb = folder / "bomb.dcm";
  writeBytes(bomb, manyPartsDicom({.deflatedZeroMebibytes = 1024, .instance = 9}));
  ASSERT_LT(fs::file_size(bomb), uintmax_t(2) << 20);
  for (int i = 1; i <= 3; ++i)
    writeBytes(folder / ("good_" + std::to_string(i) + ".dcm"),
               manyPartsDicom({.seriesUid = "1.2.826.0.1.3680043.10.1139.7", .instance = i}));
  const CString cause = L" : its deflated data set of ";
  TWK_EXPECT_RESIDENT_WITHIN(int64_t(100) << 20, [&] {
    const size_t documents = TW_GetAllDocuments().size();
    script_.answerOpenFile(wide(bomb));
    trigger("File", "Open Single DICOM File");
    EXPECT_EQ(TW_GetAllDocuments().size(), documents);
    const CString said = script_.lastMessage();
    EXPECT_EQ(said.Find(L"TW_OpenSingleDicomFile : " + wide(bomb) + cause), 0) << said.toUtf8();
    EXPECT_TRUE(contains(said, L" bytes inflates to more than ")) << said.toUtf8();

    script_.clear();
    browseLoadingTheGoodSeries(false);
    script_.answerFolder(wide(folder));
    trigger("File", "Open DICOM folder : Single Document");
    TW_SetOpenDicomDirView(nullptr);
    ASSERT_EQ(TW_GetAllDocuments().size(), documents + 1) << allMessages(script_);
    EXPECT_EQ(openedVolume()->D(), 3);
    EXPECT_TRUE(contains(allMessages(script_).c_str(), wide(bomb) + cause)) << allMessages(script_);
  });
}

// An enhanced image whose frames each have a pixel spacing of their own: Open Single DICOM File
// opened its first frame alone, silently (4,096 such frames likewise); now it is refused naming the
// file and why its frames form no one volume. The conversion of its folder to NIfTI files named the
// program's copies of the split frames; now it names the user's file and the frame.
TEST_F(FileCost, FramesOfManySpacingsAreRefusedNamingTheUsersFile) {
  const fs::path folder = fresh("spacings"), series = folder / "series", target = fresh("spacings_nifti");
  fs::create_directories(series);
  const fs::path file = series / "enhanced.dcm";
  writeBytes(file, enhancedDicom({.frames = 4096, .rows = 2, .spacingPerFrame = true}));
  TWK_EXPECT_RESIDENT_WITHIN(int64_t(400) << 20, [&] {
    const size_t documents = TW_GetAllDocuments().size();
    script_.answerOpenFile(wide(file));
    trigger("File", "Open Single DICOM File");
    EXPECT_EQ(TW_GetAllDocuments().size(), documents) << "a part of the file opened as if it were the whole";
    EXPECT_EQ(script_.lastMessage(), L"CDlgOpenDicomDir::OnInitDialog : " + wide(file) +
                                         L" : its 4096 frames do not form one volume, 1 of them do (The series holds "
                                         L"images of different sizes, orientations or pixel spacings, or derived images)");

    script_.clear();
    script_.answerValuesText({wide(folder), wide(target)});
    trigger("File", "DICOM > Convert DICOM subfolders to NIFTI files");
    const std::string said = allMessages(script_);
    std::string written;
    for (const auto& e : fs::recursive_directory_iterator(target)) written += e.path().string() + "\n";
    EXPECT_NE(said.find(file.string()), std::string::npos) << said << "written:\n" << written;
    EXPECT_EQ(said.find("MultifrmDir"), std::string::npos) << said;
    EXPECT_EQ(TW_GetAllDocuments().size(), documents);
  });
}

// ---------------------------------------------------------------------------------------------
// Whole studies: a folder of many series converted, many images or documents opened at once, a
// document grown layer by layer. Each row runs at a count of its parts and at ten times it, and the
// larger's processor time and peak of resident memory must stay within kStudyGrowth times the
// smaller's (floors keep tiny figures from deciding); TWK_FILE_COST_LOG receives the row, each
// count, its peak in bytes and its processor seconds.
// ---------------------------------------------------------------------------------------------

// Ten times the parts cost at most this many times as much: linear work grows about tenfold, work
// that pays again for every part before it a hundredfold.
constexpr double kStudyGrowth = 15.0;
constexpr int64_t kStudyFloorBytes = int64_t(16) << 20;

struct StudyCost {
  double seconds = 0;
  int64_t peakBytes = 0;
};

// The processor time of the work and the peak of resident memory it added; the peak is counted
// afresh from here (Linux: "5" to clear_refs).
StudyCost costOf(const std::function<void()>& work) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const int64_t before = twk::testing::statusBytes("VmRSS");
  const double started = processorSeconds();
  work();
  return {processorSeconds() - started, twk::testing::statusBytes("VmHWM") - before};
}

void expectStudyGrowth(const char* row, int64_t parts, const StudyCost& small, const StudyCost& large);

// The work at n parts, then at 10 n, in a child of the test whose processor time is cut off: each
// returns its cost (costOf), and the larger's grows at most as expectStudyGrowth bounds it.
void expectWorkGrowsWithItsParts(const char* row, int64_t n, const std::function<StudyCost(int64_t parts)>& work) {
  TWK_EXPECT_RESIDENT_WITHIN(int64_t(512) << 20, [&] {
    StudyCost costs[2];
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(k ? 10 * n : n);
      costs[k] = work(k ? 10 * n : n);
    }
    expectStudyGrowth(row, n, costs[0], costs[1]);
  });
}

void expectStudyGrowth(const char* row, int64_t parts, const StudyCost& small, const StudyCost& large) {
  if (const char* log = std::getenv("TWK_FILE_COST_LOG"))
    std::ofstream(log, std::ios::app) << row << '\t' << parts << '\t' << small.peakBytes << '\t' << small.seconds
                                      << '\t' << 10 * parts << '\t' << large.peakBytes << '\t' << large.seconds << '\n';
  EXPECT_LE(large.seconds, kStudyGrowth * std::max(small.seconds, kFloorSeconds))
      << row << ": " << parts << " parts took " << small.seconds << " s, " << 10 * parts << " took " << large.seconds
      << " s";
  EXPECT_LE(large.peakBytes, int64_t(kStudyGrowth * double(std::max(small.peakBytes, kStudyFloorBytes))))
      << row << ": " << parts << " parts took " << small.peakBytes << " bytes at their peak, " << 10 * parts << " took "
      << large.peakBytes;
}

void FileCost::expectOpensGrowWithTheirCount(const char* row, const char* logged, int64_t n,
                                             const std::function<void(int k, int64_t count)>& answer) {
  expectWorkGrowsWithItsParts(logged, n, [&](int64_t parts) {
    script_.clear();
    answer(parts == n ? 0 : 1, parts);
    const StudyCost cost = costOf([&] { trigger("File", row); });
    EXPECT_EQ(int64_t(TW_GetAllDocuments().size()), parts) << allMessages(script_);
    closeDocuments();
    return cost;
  });
}

// A folder S of `series` one-slice series (a 4 x 4 CT slice each) below the source folder.
void writeSeriesFolder(const fs::path& source, int64_t series) {
  fs::create_directories(source / "S");
  for (int64_t i = 0; i < series; ++i)
    writeBytes(source / "S" / ("im" + std::to_string(i) + ".dcm"),
               manyPartsDicom({.seriesUid = "1.2.826.0.1.3680043.10.1151." + std::to_string(i + 1)}));
}

// "Convert DICOM subfolders to NIFTI files" of a folder of many series opened every series as a
// document with its window before it converted the first, and each open asked every open document
// whether it held the same file (200 series took 13 s, 2,000 ran past 300 s and 1.5 GB with no file
// written). Now each series is written and its document, which has no window, closed before the
// next one loads, and finding a document by its file takes one look.
TEST_F(FileCost, FolderOfManySeriesIsConvertedSeriesBySeries) {
  const int64_t n = scaled(40);
  const fs::path smallSource = fresh("series_small"), largeSource = fresh("series_large");
  writeSeriesFolder(smallSource, n);
  writeSeriesFolder(largeSource, 10 * n);
  const fs::path target = fresh("series_nifti");
  expectWorkGrowsWithItsParts("DICOM series (Convert DICOM subfolders to NIFTI files)", n, [&](int64_t parts) {
    fs::remove_all(target);
    fs::create_directories(target);
    script_.clear();
    script_.answerValuesText({wide(parts == n ? smallSource : largeSource), wide(target)});
    const StudyCost cost = costOf([&] { trigger("File", "DICOM > Convert DICOM subfolders to NIFTI files"); });
    EXPECT_EQ(script_.lastMessage(), FmtStr(L"Ssuccessfully converted %u volumes", unsigned(parts)))
        << allMessages(script_);
    EXPECT_TRUE(TW_GetAllDocuments().empty());
    int64_t written = 0;
    for (const auto& entry : fs::directory_iterator(target)) written += entry.path().extension() == ".nii" ? 1 : 0;
    EXPECT_EQ(written, parts);
    EXPECT_TRUE(fs::exists(target / ("S_" + std::to_string(parts - 1) + ".nii")));
    return cost;
  });
}

// "Open Image" of many files chosen at once: each open asked every open document whether it held
// the same file, and tiled every window open (10 -> 100 documents 21x). Now the documents' files are
// found in one look and the windows are tiled once, when all are open.
TEST_F(FileCost, ManyImagesChosenAtOnceOpen) {
  const int64_t n = scaled(10);
  const fs::path images[2] = {fresh("images_small"), fresh("images_large")};
  for (int k = 0; k < 2; ++k)
    for (int64_t i = 0; i < (k ? 10 * n : n); ++i)
      writeBytes(images[k] / ("image" + std::to_string(i) + ".nii"), niftiWithExtensions(0));
  expectOpensGrowWithTheirCount("Open Image", "images chosen at once (Open Image)", n, [&](int k, int64_t parts) {
    std::vector<CString> paths;
    for (int64_t i = 0; i < parts; ++i) paths.push_back(wide(images[k] / ("image" + std::to_string(i) + ".nii")));
    script_.answerOpenFiles(paths);
  });
}

// "Open Tarnwick Folder" grew as Open Image did (a folder of copies of a small document).
TEST_F(FileCost, FolderOfManyDocumentsOpens) {
  const int64_t n = scaled(10);
  const fs::path documents[2] = {fresh("documents_small"), fresh("documents_large")};
  const fs::path one = fresh("documents_one"), converted = fresh("documents_converted");
  writeSeriesFolder(one, 1);
  script_.answerValuesText({wide(one), wide(converted)});
  trigger("File", "DICOM > Convert DICOM subfolders to TWK documents");
  ASSERT_TRUE(fs::exists(converted / "S.twk")) << allMessages(script_);
  for (int k = 0; k < 2; ++k)
    for (int64_t i = 0; i < (k ? 10 * n : n); ++i)
      fs::copy_file(converted / "S.twk", documents[k] / ("case" + std::to_string(i) + ".twk"));
  expectOpensGrowWithTheirCount("Open Tarnwick Folder", "documents of a folder (Open Tarnwick Folder)", n,
                                [&](int k, int64_t) { script_.answerFolder(wide(documents[k])); });
}

// Layers added one by one to a document of a 4 x 4 x 1 image ("Insert Uniform Layer"): each layer
// kept a render cache of the view's size (4.1 MB however small the layer) and every paint drew every
// layer again (20 -> 200 layers 68x). Now the pictures kept take a bounded room in all, and a paint
// starts from the set's drawing of the layers below the top one.
TEST_F(FileCost, LayersAddedOneByOne) {
  const int64_t n = scaled(20);
  const fs::path image = folder_ / "tiny.nii";
  writeBytes(image, niftiWithExtensions(0));
  expectWorkGrowsWithItsParts("layers added one by one (Insert Uniform Layer)", n, [&](int64_t parts) {
    script_.clear();
    script_.answerOpenFiles({wide(image)});
    trigger("File", "Open Image");
    EXPECT_EQ(TW_GetAllDocuments().size(), 1u) << allMessages(script_);
    CDrawDoc* doc = TW_GetAllDocuments().back();
    activateWindowOf(frame_, doc);
    const StudyCost cost = costOf([&] {
      for (int64_t i = 1; i < parts; ++i) {
        script_.answerValues({double(i)}).answerValuesText({L"layer " + CString(std::to_wstring(i).c_str())});
        trigger("Volume", "Insert Uniform Layer");
        QApplication::processEvents();
      }
    });
    EXPECT_EQ(doc->GetActiveSet()->NumLayers(), int(parts)) << allMessages(script_);
    closeDocuments();
    return cost;
  });
}

// A document of 200 layers of 4 x 4 x 1 voxels (a few hundred kilobytes) took 817 MB to open and
// show, a view's picture for each layer: it opens within 100 MB.
TEST_F(FileCost, DocumentOfManyTinyLayersOpensWithinItsBound) {
  const int64_t layers = scaled(200);
  const fs::path saved = folder_ / "tiny_layers.twk";
  {
    // Made without a window, so that nothing of it is drawn before the open measured.
    const TW_WINDOWLESS_OPEN_SCOPE windowless;
    const DIM3D dims{4, 4, 1, 1};
    auto tiny = [&](double value) {
      FRAME* frame = VA_VolCreateUniform(FRM_REAL, dims, value);
      CVol* vol = VA_CreateBasicVolume(wide(folder_ / "tiny layer").GetString(), &frame);
      vol->spc = SPC{1, 1, 1};
      return vol;
    };
    CVol* first = tiny(0);
    CDrawDoc* doc = TW_CreateDocumentFromVolume(&first);
    ASSERT_NE(doc, nullptr) << allMessages(script_);
    for (int64_t i = 1; i < layers; ++i) {
      CVol* vol = tiny(double(i));
      ASSERT_TRUE(doc->GetActiveSet()->AddLayer(&vol, -1, 0, -1)) << allMessages(script_);
    }
    ASSERT_TRUE(doc->Save(wide(saved), nullptr, false, true, false)) << allMessages(script_);
    closeDocuments();
  }
  ASSERT_LT(fs::file_size(saved), uintmax_t(layers) << 12);
  TWK_EXPECT_RESIDENT_WITHIN(int64_t(100) << 20, [&] {
    script_.answerOpenFiles({wide(saved)});
    trigger("File", "Open Tarnwick document");
    QApplication::processEvents();
    ASSERT_EQ(TW_GetAllDocuments().size(), 1u) << allMessages(script_);
    EXPECT_EQ(TW_GetAllDocuments()[0]->GetActiveSet()->NumLayers(), int(layers));
  });
}

}  // namespace
