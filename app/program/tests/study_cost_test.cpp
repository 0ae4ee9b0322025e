// What work on a whole study costs against its size, through the program's rows, at a count of its
// parts and at ten times that count: a DICOMDIR written over a folder of many images ("DICOM Tree to
// Folders" of one series and of many one-slice series, "De-identify DICOM folder"), a task file of
// many lines ("Transform using Task File") and a MAT v7.3 file of many variables ("Load Matlab
// Layer"). Ten times the parts may take at most 15 times the processor time (the program's and
// that of the programs it waits for) and 15 times the peak of resident memory (its own and its
// helper programs'): a cost of the square of the parts grows a hundredfold. Each size is measured
// in a child of the test of its own, so that neither inherits the other's memory.
//
// TWK_FILE_COST_SCALE (a number, 1 unless given) multiplies the parts of both sizes, and
// TWK_FILE_COST_LOG names a file that collects each row's figures (parts, processor seconds and
// peak megabytes at both sizes); TWK_TIME_FACTOR widens the children's processor time.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <matio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dctk.h"

#include "BoundedRun.h"
#include "CommandTable.h"
#include "DamagedFilesKit.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "ImageOpen.h"
#include "ManyPartsDicom.h"
#include "OpenDicomDir.h"
#include "OperationsTestKit.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"
#include "Vol.h"
#include "volume/VoxelAccess.h"

using namespace twk::damagedtest;
using namespace twk::shelltest;
using namespace twk::testing;

namespace {

namespace fs = std::filesystem;

constexpr double kMostGrowth = 15.0;
// Below the floors a figure says nothing of its growth.
constexpr double kFloorSeconds = 0.1;
constexpr int64_t kFloorBytes = int64_t(16) << 20;
// The sanitizer's build keeps freed blocks resident in its quarantine (up to 256 MiB) beside what a
// part holds: a bound on a part's peak is that much wider there.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kQuarantineBytes = int64_t(256) << 20;
#else
constexpr int64_t kQuarantineBytes = 0;
#endif

int timeFactor() {
  const char* text = std::getenv("TWK_TIME_FACTOR");
  return std::clamp(text ? std::atoi(text) : 1, 1, 16);
}

// What a measured part took.
struct Cost {
  double seconds = 0;        // processor time of the program and of the programs it waited for
  int64_t peakBytes = 0;     // the program's peak of resident memory over what it held before
  int64_t helperBytes = 0;   // the largest resident memory of a program it started (its whole)
  int64_t faults = 0;        // minor page faults of the program
};

double processorSeconds() {
  double seconds = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage used{};
    getrusage(who, &used);
    seconds += double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1e-6 * double(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
  }
  return seconds;
}

int64_t minorFaults() {
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  return int64_t(used.ru_minflt);
}

// Runs body and measures it (in the child that the death test started): the figures go to path,
// the body's failures to the error output, which the parent shows.
[[noreturn]] void measureInChild(const std::function<void()>& body, const fs::path& path) {
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
                                                         &results);
    const double before = processorSeconds();
    // A part that does not end is cut off.
    const rlim_t cut = rlim_t(before + 1 + 60 * timeFactor());
    const rlimit cpu{cut, cut + 5};
    setrlimit(RLIMIT_CPU, &cpu);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak of resident memory starts again here
    const int64_t resident = statusBytes("VmRSS"), faults = minorFaults();
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception from the measured part: " << e.what();
    }
    rusage helpers{};
    getrusage(RUSAGE_CHILDREN, &helpers);
    std::ofstream(path) << processorSeconds() - before << ' ' << statusBytes("VmHWM") - resident << ' '
                        << int64_t(helpers.ru_maxrss) * 1024 << ' ' << minorFaults() - faults << '\n';
  }
  exitWithFailures(results);
}

Cost readCost(const fs::path& path) {
  Cost c;
  std::ifstream(path) >> c.seconds >> c.peakBytes >> c.helperBytes >> c.faults;
  return c;
}

// A MAT v7.3 file of `variables` 1 x 1 doubles named a000000, a000001, ... and after them, by
// name, the array "vol" of 5 x 4 x 3 doubles (its index as its value): the array written by the
// library, the others added as it writes them (a dataset with its class attribute).
void writeManyVariables(const fs::path& path, int64_t variables) {
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT73);
  ASSERT_TRUE(mat);
  std::vector<double> values(60);
  for (size_t i = 0; i < values.size(); ++i) values[i] = double(i);
  size_t dims[3] = {5, 4, 3};
  matvar_t* vol = Mat_VarCreate("vol", MAT_C_DOUBLE, MAT_T_DOUBLE, 3, dims, values.data(), 0);
  ASSERT_EQ(Mat_VarWrite(mat, vol, MAT_COMPRESSION_NONE), 0);
  Mat_VarFree(vol);
  Mat_Close(mat);
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  const hsize_t single[2] = {1, 1};
  const hid_t space = H5Screate_simple(2, single, nullptr), scalar = H5Screate(H5S_SCALAR), text = H5Tcopy(H5T_C_S1);
  H5Tset_size(text, 6);
  const double one = 1;
  for (int64_t i = 0; i < variables; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "a%06lld", static_cast<long long>(i));
    const hid_t set = H5Dcreate2(file, name, H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(set, 0);
    H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &one);
    const hid_t attribute = H5Acreate2(set, "MATLAB_class", text, scalar, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(attribute, text, "double");
    H5Aclose(attribute);
    H5Dclose(set);
  }
  H5Tclose(text);
  H5Sclose(scalar);
  H5Sclose(space);
  H5Fclose(file);
}

// The elements of an image: texts, then numbers (US).
void putAll(DcmDataset* d, const std::vector<std::pair<DcmTagKey, std::string>>& texts,
            const std::vector<std::pair<DcmTagKey, Uint16>>& numbers) {
  for (const auto& [tag, value] : texts) d->putAndInsertString(tag, value.c_str());
  for (const auto& [tag, value] : numbers) d->putAndInsertUint16(tag, value);
}

// A CT series of `slices` slices of 512 x 512 pixels (16 bits, 12 stored, rescaled by an intercept of
// 1, so that the load makes real voxels and then integer ones) in one-file-a-slice DICOM.
void writeSeries(const fs::path& folder, int slices) {
  fs::create_directories(folder);
  std::vector<Uint16> pixels(512 * 512);
  for (int z = 0; z < slices; ++z) {
    for (size_t k = 0; k < pixels.size(); ++k) pixels[k] = Uint16((k * 7 + size_t(z) * 13) % 4000);
    DcmFileFormat file;
    DcmDataset* d = file.getDataset();
    const std::string uid = "1.2.826.0.1.3680043.10.1139.31";
    putAll(d,
           {{DCM_SOPClassUID, UID_CTImageStorage}, {DCM_SOPInstanceUID, uid + ".1." + std::to_string(z + 1)},
            {DCM_PatientName, "Again^Loaded"}, {DCM_PatientID, "P31"}, {DCM_StudyInstanceUID, uid + ".2"},
            {DCM_SeriesInstanceUID, uid + ".3"}, {DCM_Modality, "CT"}, {DCM_SeriesNumber, "1"},
            {DCM_InstanceNumber, std::to_string(z + 1)}, {DCM_ImagePositionPatient, "0\\0\\" + std::to_string(z)},
            {DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0"}, {DCM_PixelSpacing, "0.7\\0.7"},
            {DCM_SliceThickness, "1"}, {DCM_PhotometricInterpretation, "MONOCHROME2"},
            {DCM_RescaleIntercept, "1"}, {DCM_RescaleSlope, "1"}},
           {{DCM_Rows, 512}, {DCM_Columns, 512}, {DCM_SamplesPerPixel, 1}, {DCM_BitsAllocated, 16},
            {DCM_BitsStored, 12}, {DCM_HighBit, 11}, {DCM_PixelRepresentation, 0}});
    d->putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());
    char name[32];
    std::snprintf(name, sizeof name, "ct_%03d.dcm", z);
    ASSERT_TRUE(file.saveFile(OFFilename((folder / name).c_str()), EXS_LittleEndianExplicit).good());
  }
}

class StudyCost : public ProgramOnDamagedFiles {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startIn("study_cost"));
    script_.clear();
    // The children the test starts (the test program anew, its death tests) find the inputs and
    // leave their figures in the folder of the test that started them.
    setenv("TWK_STUDY_COST_PARENT", std::to_string(::getpid()).c_str(), 0);
    setenv("TWK_STUDY_COST_FOLDER", (folder_ / "shared").c_str(), 0);
    parent_ = std::getenv("TWK_STUDY_COST_PARENT") == std::to_string(::getpid());
    shared_ = std::getenv("TWK_STUDY_COST_FOLDER");
    if (parent_) {
      fs::remove_all(shared_);
      fs::create_directories(shared_);
    }
  }
  void trigger(const char* menu, const char* row) {
    SCOPED_TRACE(row);
    triggerRow(frame_, twk::optest::rowId(menu, row));
  }
  // The row measured at parts and ten times the parts, each in a child of its own: make(parts, in)
  // prepares what the row takes in the folder in, run(parts, in) runs the row (and checks its
  // result) in the child. Ten times the parts may cost 15 times as much, in processor time and in
  // peak memory (the program's and its helpers').
  void expectGrowthWithParts(const std::string& row, int64_t parts,
                             const std::function<void(int64_t, const fs::path&)>& make,
                             const std::function<void(int64_t, const fs::path&)>& run) {
    Cost cost[2];
    const int64_t sizes[2] = {parts, 10 * parts};
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(sizes[k]);
      const std::string tag = row.substr(0, row.find(' ')) + "_" + std::to_string(rows_) + "_" + std::to_string(k);
      const fs::path in = shared_ / tag, figures = shared_ / (tag + ".cost");
      if (parent_) {
        fs::create_directories(in);
        ASSERT_NO_FATAL_FAILURE(make(sizes[k], in));
      }
      const auto body = [&] { run(sizes[k], in); };
      GTEST_FLAG_SET(death_test_style, "threadsafe");
      EXPECT_EXIT(measureInChild(body, figures), ::testing::ExitedWithCode(0), "")
          << row << " at " << sizes[k] << " parts failed its checks, crashed or ran out of processor time";
      if (parent_) cost[k] = readCost(figures);
    }
    ++rows_;
    if (!parent_) return;
    if (const char* log = std::getenv("TWK_FILE_COST_LOG"))
      std::ofstream(log, std::ios::app) << row << '\t' << sizes[0] << '\t' << cost[0].seconds << '\t'
                                        << (cost[0].peakBytes >> 20) << '\t' << (cost[0].helperBytes >> 20) << '\t'
                                        << sizes[1] << '\t' << cost[1].seconds << '\t' << (cost[1].peakBytes >> 20)
                                        << '\t' << (cost[1].helperBytes >> 20) << '\n';
    EXPECT_GT(cost[0].seconds, 0) << "no figures came back";
    EXPECT_LE(cost[1].seconds, kMostGrowth * std::max(cost[0].seconds, kFloorSeconds))
        << row << ": " << parts << " parts took " << cost[0].seconds << " s, " << 10 * parts << " took "
        << cost[1].seconds << " s";
    EXPECT_LE(cost[1].peakBytes, kMostGrowth * std::max(cost[0].peakBytes, kFloorBytes))
        << row << ": the peak of resident memory grew from " << (cost[0].peakBytes >> 20) << " MB to "
        << (cost[1].peakBytes >> 20) << " MB";
    EXPECT_LE(cost[1].helperBytes, kMostGrowth * std::max(cost[0].helperBytes, kFloorBytes))
        << row << ": the helper program's resident memory grew from " << (cost[0].helperBytes >> 20) << " MB to "
        << (cost[1].helperBytes >> 20) << " MB";
  }
  // A folder of `files` one-slice DICOM files: of one series, or each a series of its own.
  static void dicomFolder(const fs::path& folder, int64_t files, bool oneSeries) {
    for (int64_t i = 1; i <= files; ++i) {
      const std::string series = "1.2.826.0.1.3680043.10.1139.2" + (oneSeries ? std::string() : "." + std::to_string(i));
      writeBytes(folder / ("im" + std::to_string(i) + ".dcm"),
                 manyPartsDicom({.seriesUid = series, .instance = oneSeries ? int(i) : 1}));
    }
  }
  // A DICOM menu row that copies a folder of `oneSeries` files into a new folder (asked for the
  // source, then the target), measured: the target's DICOMDIR indexes every file.
  void expectFolderCopyGrowth(const std::string& label, const char* row, bool oneSeries) {
    const fs::path target = folder_ / "copy_target";
    expectGrowthWithParts(
        label, scaled(200), [&](int64_t files, const fs::path& in) { dicomFolder(in, files, oneSeries); },
        [&](int64_t files, const fs::path& source) {
          fs::remove_all(target);
          fs::create_directories(target);
          script_.answerValuesText({wide(source), wide(target)});
          trigger("File", row);
          EXPECT_FALSE(script_.pendingAnswers());
          EXPECT_EQ(indexedImages(target), files) << allMessages(script_);
        });
  }
  bool parent_ = true;
  fs::path shared_;
  int rows_ = 0;
  // The image records of the folder's DICOMDIR.
  static int64_t indexedImages(const fs::path& folder) {
    const std::string dir = bytesOf(folder / "DICOMDIR");
    int64_t images = 0;
    for (size_t at = dir.find("IMAGE "); at != std::string::npos; at = dir.find("IMAGE ", at + 1)) ++images;
    return images;
  }
};

// "DICOM Tree to Folders" of a folder of one series, and of as many one-slice series: the copy is
// indexed by a DICOMDIR (whose interface searched every record added before each new one: one
// series of 200 -> 2,000 files took 0.11 -> 3.9-6.6 s, 200 -> 2,000 series 55 times as long).
TEST_F(StudyCost, DicomTreeToFoldersIndexesTheCopyInTimeWithItsFiles) {
  for (const bool oneSeries : {true, false}) {
    SCOPED_TRACE(oneSeries ? "one series" : "one-slice series");
    expectFolderCopyGrowth(
        oneSeries ? "DICOMDIR of one series (DICOM Tree to Folders)" : "DICOMDIR of one-slice series (DICOM Tree to Folders)",
        "DICOM > DICOM Tree to Folders", oneSeries);
  }
}

// "De-identify DICOM folder" of a series into a new folder: the copy and the target are each
// indexed by a DICOMDIR.
TEST_F(StudyCost, DeidentifyDicomFolderIndexesTheCopyInTimeWithItsFiles) {
  expectFolderCopyGrowth("DICOMDIR of one series (De-identify DICOM folder)", "DICOM > De-identify DICOM folder", true);
}

// "Transform using Task File" of a task file of many lines (each refused: its source is missing):
// each task's output was compared with every task's source (1,000 -> 10,000 lines 0.2 -> 8.4-10.2 s).
TEST_F(StudyCost, TaskFileOfManyLinesIsCheckedInTimeWithItsLines) {
  expectGrowthWithParts(
      "task file lines (Transform using Task File)", scaled(1000),
      [&](int64_t lines, const fs::path& root) {
        std::string text = "# source ; transform file ; output\n";
        for (int64_t i = 0; i < lines; ++i)
          text += "in/s" + std::to_string(i) + ".nii ; t.vtf ; out/o" + std::to_string(i) + ".nii\n";
        writeBytes(root / "tasks.txt", text);
      },
      [&](int64_t lines, const fs::path& root) {
        script_.answerValues({0, 50, 1}, {wide(root), wide(root / "tasks.txt")});
        trigger("Applications", "Transform using Task File");
        EXPECT_FALSE(script_.pendingAnswers());
        ASSERT_FALSE(script_.shownFileTexts.empty()) << allMessages(script_);
        const std::string log = script_.shownFileTexts.back().toUtf8();
        EXPECT_EQ(log.find("Transform using Task File\n0 out of " + std::to_string(lines) + " tasks were done\n"), 0u)
            << log.substr(0, 200);
      });
}

// "Load Matlab Layer" of a MAT v7.3 file of many variables, the array that fits the document
// after them: the library walked the file's links from the first again for each variable (1,000
// -> 10,000 variables 20-24 times as long; 30,000 ran out of the reader's time and were refused as
// a damaged file).
// The reader's few seconds of processor time to list a file hold 30,000 variables; the sanitizer's
// build takes several times as long for each, so there the file holds a tenth of them (1,000 -> 10,000
// still took 20-24 times as long when each variable walked the links again).
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kMatVariables = 1000;
#else
constexpr int64_t kMatVariables = 3000;
#endif

TEST_F(StudyCost, MatlabFileOfManyVariablesGivesItsArrayInTimeWithItsVariables) {
  expectGrowthWithParts(
      "MAT v7.3 variables (Load Matlab Layer)", scaled(kMatVariables),
      [&](int64_t variables, const fs::path& in) { writeManyVariables(in / "many.mat", variables); },
      [&](int64_t, const fs::path& in) {
        CVol* base = makeVol(FRM_INT, DIM3D{5, 4, 3, 1}, L"base");
        CDrawDoc* doc = TW_OpenVolumeDocument(&base, false, false);
        ASSERT_NE(doc, nullptr) << allMessages(script_);
        activateWindowOf(frame_, doc);
        script_.answerOpenFile(wide(in / "many.mat"));
        trigger("System", "Test > Load Matlab Layer");
        ASSERT_EQ(doc->GetActiveSet()->NumLayers(), 2) << allMessages(script_);
        EXPECT_EQ(twk::voxelValue(doc->GetActiveSet()->GetLayerVol(1)->frame, 4, 3, 2, 0), 4 + 5 * 3 + 20 * 2);
      });
}

// A CT series opened again in one process ("Open DICOM folder : Single Document", 128 slices of
// 512 x 512: 256 MB of real voxels made into 64 MB of integer ones): its volumes take the memory of
// those freed before, whose pages are in memory already, instead of new pages the kernel must map
// and zero. The question of how much memory was free gave that memory back first, and the frames
// were then made anew: the second open paid every page fault of the first again (a 300-slice series
// took 2.86 times what it took when the memory was reused). Both opens are measured in one child of
// the test: the second takes at most 1.2 times the first's processor time and few of its page faults.
TEST_F(StudyCost, SeriesOpenedAgainTakesTheMemoryTheFirstLeft) {
  const fs::path series = shared_ / "series";
  if (parent_) {
    ASSERT_NO_FATAL_FAILURE(writeSeries(series, 128));
  }
  const fs::path figures = shared_ / "again.cost";
  const auto opens = [&] {
    TW_SetOpenDicomDirView([](OpenDicomDir* browser) {
      if (!browser->OnInitDialog()) return int(IDCANCEL);
      const std::vector<VA_DICOMTREEITEM*> found = seriesItems(browser->Tree());
      if (found.size() != 1) return int(IDCANCEL);
      browser->OnSelect(found[0], false, false);
      return browser->OnLoad() ? int(IDOK) : int(IDCANCEL);
    });
    Cost open[2];
    for (Cost& c : open) {
      const double seconds = processorSeconds();
      const int64_t faults = minorFaults();
      script_.answerFolder(wide(series));
      trigger("File", "Open DICOM folder : Single Document");
      c.seconds = processorSeconds() - seconds;
      c.faults = minorFaults() - faults;
      ASSERT_EQ(TW_GetAllDocuments().size(), 1u) << allMessages(script_);
      const CVol* vol = TW_GetAllDocuments().back()->GetActiveSet()->GetBaseVol();
      EXPECT_EQ(vol->D(), 128);
      EXPECT_EQ(vol->Type(), FRM_INT);
      drawApp_.CloseAllDocuments(false);
      QApplication::processEvents();
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    TW_SetOpenDicomDirView(nullptr);
    if (const char* log = std::getenv("TWK_FILE_COST_LOG"))
      std::ofstream(log, std::ios::app) << "series opened again (Open DICOM folder)\t" << open[0].seconds << '\t'
                                        << open[0].faults << '\t' << open[1].seconds << '\t' << open[1].faults << '\n';
    EXPECT_LE(open[1].seconds, 1.2 * open[0].seconds)
        << "the first open took " << open[0].seconds << " s, the second " << open[1].seconds << " s";
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's quarantine keeps freed blocks from being used again, so there the second open
    // faults its pages in as the first did.
    EXPECT_LE(open[1].faults, open[0].faults / 10)
        << "the first open took " << open[0].faults << " page faults, the second " << open[1].faults;
#endif
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(measureInChild(opens, figures), ::testing::ExitedWithCode(0), "")
      << "the opens failed their checks, crashed or ran out of processor time";
}

// Valid slices whose data sets are deflated (16-bit pixels of 4096 x 4096, 32 MB inflated; 8-bit
// ones of 8192 x 8192, 64 MB; about 190 times their files), each opened with "Open Single DICOM
// File": their pixel data were inflated whole by the toolkit and kept beside the volume made of them
// (a slice of 256 MB deflated 79 times took 770 MB). The open may take the volume (16-bit voxels)
// and half the inflated bytes more.
TEST_F(StudyCost, DeflatedSliceOpensWithinWhatItInflatesTo) {
  const struct {
    const char* name;
    int side;
    Uint16 bits;
  } cases[] = {{"deflated16.dcm", 4096, 16}, {"deflated8.dcm", 8192, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = shared_ / c.name;
    const size_t pixels = size_t(c.side) * c.side;
    if (parent_) {
      DcmFileFormat dicom;
      DcmDataset* d = dicom.getDataset();
      const std::string uid = "1.2.826.0.1.3680043.10.1139.32." + std::to_string(c.bits);
      putAll(d,
             {{DCM_SOPClassUID, UID_CTImageStorage}, {DCM_SOPInstanceUID, uid + ".1"}, {DCM_PatientName, "Deflated^Slice"},
              {DCM_PatientID, "P32"}, {DCM_StudyInstanceUID, uid + ".2"}, {DCM_SeriesInstanceUID, uid + ".3"},
              {DCM_Modality, "CT"}, {DCM_PhotometricInterpretation, "MONOCHROME2"}},
             {{DCM_Rows, Uint16(c.side)}, {DCM_Columns, Uint16(c.side)}, {DCM_SamplesPerPixel, 1},
              {DCM_BitsAllocated, c.bits}, {DCM_BitsStored, c.bits}, {DCM_HighBit, Uint16(c.bits - 1)},
              {DCM_PixelRepresentation, 0}});
      // Squares of 64 pixels in 16 shades.
      auto shade = [&](size_t k) { return ((k / size_t(c.side)) / 64 + (k % size_t(c.side)) / 64) % 16; };
      if (c.bits == 8) {
        std::vector<Uint8> values(pixels);
        for (size_t k = 0; k < pixels; ++k) values[k] = Uint8(shade(k) * 15);
        d->putAndInsertUint8Array(DCM_PixelData, values.data(), pixels);
      } else {
        std::vector<Uint16> values(pixels);
        for (size_t k = 0; k < pixels; ++k) values[k] = Uint16(shade(k) * 250);
        d->putAndInsertUint16Array(DCM_PixelData, values.data(), pixels);
      }
      ASSERT_TRUE(dicom.saveFile(OFFilename(file.c_str()), EXS_DeflatedLittleEndianExplicit).good());
    }
    const int64_t inflated = int64_t(pixels) * c.bits / 8, volume = int64_t(pixels) * 2;
    const auto open = [&] {
      const size_t documents = TW_GetAllDocuments().size();
      script_.answerOpenFile(wide(file));
      trigger("File", "Open Single DICOM File");
      ASSERT_EQ(TW_GetAllDocuments().size(), documents + 1) << allMessages(script_);
      const CVol* vol = TW_GetAllDocuments().back()->GetActiveSet()->GetBaseVol();
      EXPECT_EQ(vol->W(), c.side);
      EXPECT_EQ(twk::voxelValue(vol->frame, 64, 0, 0, 0), c.bits == 8 ? 15 : 250);
    };
    const fs::path figures = shared_ / (std::string(c.name) + ".cost");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(measureInChild(open, figures), ::testing::ExitedWithCode(0), "") << "the open failed its checks or crashed";
    if (!parent_) continue;
    const Cost cost = readCost(figures);
    if (const char* log = std::getenv("TWK_FILE_COST_LOG"))
      std::ofstream(log, std::ios::app) << "deflated slice (Open Single DICOM File)\t" << c.bits << " bits\t"
                                        << fs::file_size(file) << '\t' << (inflated >> 20) << '\t'
                                        << (cost.peakBytes >> 20) << '\n';
    EXPECT_LE(cost.peakBytes, volume + inflated / 2 + kQuarantineBytes)
        << "the open took " << (cost.peakBytes >> 20) << " MB for a volume of " << (volume >> 20) << " MB, "
        << (inflated >> 20) << " MB inflated";
  }
}

}  // namespace
