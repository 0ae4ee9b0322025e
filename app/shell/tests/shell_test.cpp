// The shell's headless services: options file, pickers, value prompts, the three-button box, the
// colour chooser and the curve pane's geometry.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DocHooks.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "FilePickers.h"
#include "TestFolder.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"
#include "OptionsFile.h"
#include "PlotPane.h"
#include "Prompts.h"
#include "ScriptedUi.h"
#include "TwkMem.h"
#include "UiHelpers.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own scratch folder, named after the test with a "shell_test_" prefix.
fs::path scratchFolder(const char* name) {
  return twk::testing::testFolder(std::string("shell_test_") + name);
}

// Binary mode hands the bytes back exactly as they were written, line ends included.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

CString wide(const fs::path& p) { return CString::fromUtf8(p.string()); }

}  // namespace

// A missing file makes the load return false and resets the record to its defaults (undoEnabled
// goes back from 0 to 1); saving then writes every stored key in a fixed order.
TEST(OptionsFile, WithoutAFileSavingWritesEveryKeyWithItsDefault) {
  const fs::path folder = scratchFolder("defaults");
  USEROPT options;
  options.undoEnabled = 0;
  EXPECT_FALSE(TW_LoadUserOptions(wide(folder / "missing.txt"), &options));
  EXPECT_EQ(options.undoEnabled, 1);
  ASSERT_TRUE(TW_SaveUserOptions(wide(folder / "TarnwickConfig.txt"), &options));
  // 12607584 is 0xC06060, the default background colour; undoEnabled does not appear among the
  // saved keys.
  const std::string expected =
      "DICOM compress:=0\nTemp Folder:=\nRAW Load Folder:=\nRAW Save3D Folder:=\nRAW Save4D Folder:=\n"
      "TWK Load Folder:=\nTWK Save Folder:=\nDCM Load Folder:=\nTAC Load Folder:=\nVROI Load Folder:=\n"
      "VTF Folder:=\nCurrent Work Folder:=\nRAW Load extension:=\nRAW Save3D extension:=\nRAW Save4D extension:=\n"
      "TWK Load extension:=\nTWK Save extension:=\nRAW Load FilterInx:=0\nRAW Save3D FilterInx:=0\n"
      "RAW Save4D FilterInx:=0\nTWK Load FilterInx:=0\nTWK Save FilterInx:=0\nInterpVols:=1\nInterpRois:=0\n"
      "InterpPmaps:=1\nInterpAllowFilmView:=0\nDisplayOrient:=1\nLoadDMDBfromTWK:=1\nVolCursor:=1\n"
      "MainframeAutoTile:=1\nVerifyModality:=0\nCompressDICOMinTWK:=1\nDefaultInterpolation:=1\nToolbarAlign:=2\n"
      "ImageOpenLayout:=0\nProjViewConvention:=1\nVisualStyle:=0\nDocBakgroundColor:=12607584\n";
  EXPECT_EQ(readFile(folder / "TarnwickConfig.txt"), expected);
  // Saving leaves no ".tmp" file next to the options file.
  EXPECT_FALSE(fs::exists(folder / "TarnwickConfig.txt.tmp"));
  fs::remove_all(folder);
}

TEST(OptionsFile, RoundTripRestoresEveryStoredValue) {
  const fs::path folder = scratchFolder("roundtrip");
  // The folder name contains a space, and it is created because a folder that does not exist falls
  // back to another on load.
  const fs::path blank = folder / "with blank";
  fs::create_directories(blank);
  const fs::path temp = folder / "temp";
  fs::create_directories(temp);
  USEROPT o;
  o.dicomCompress = 1;
  o.visualStyle = 3;
  o.docBackgroundColor = 0x102030;
  o.interpVols = 0;
  o.interpRois = 1;
  o.interpPmaps = 0;
  o.interpFilmView = 1;
  o.displayOrient = 0;
  o.loadDmdbFromTwk = 0;
  o.imageOpenLayout = 2;
  o.projViewConvention = 2;
  o.volCursor = 0;
  o.autoTile = 0;
  o.verifyModality = 1;
  o.defaultInterpolation = 4;
  o.toolbarAlign = 1;
  o.compressDicomInTwk = 0;
  o.rawLoadFilterInx = 2;
  o.rawSave3DFilterInx = 3;
  o.rawSave4DFilterInx = 4;
  o.twkLoadFilterInx = 5;
  o.twkSaveFilterInx = 6;
  o.rawLoadExt = L"nii";
  o.rawSave3DExt = L"img";
  o.rawSave4DExt = L"time";
  o.twkLoadExt = L"twk";
  // An extension containing a space must survive the round trip unchanged.
  o.twkSaveExt = L"tw k";
  o.tempFolder = wide(temp);
  for (CString* f : {&o.rawLoadFolder, &o.rawSave3DFolder, &o.rawSave4DFolder, &o.twkLoadFolder, &o.twkSaveFolder,
                     &o.dcmLoadFolder, &o.tacLoadFolder, &o.vroiLoadFolder, &o.vtfFolder, &o.currentWorkFolder})
    *f = wide(blank);
  const CString path = wide(folder / "TarnwickConfig.txt");
  ASSERT_TRUE(TW_SaveUserOptions(path, &o));
  USEROPT back;
  ASSERT_TRUE(TW_LoadUserOptions(path, &back));
  // The whole listing is compared, so every stored field must come back with its value.
  EXPECT_EQ(TW_UserOptionsText(back), TW_UserOptionsText(o));
  EXPECT_EQ(back.rawLoadFolder, wide(blank));
  EXPECT_EQ(back.visualStyle, 3);
  EXPECT_EQ(back.docBackgroundColor, 0x102030u);
  EXPECT_EQ(back.twkSaveExt, L"tw k");
  EXPECT_EQ(back.twkSaveFilterInx, 6);
  fs::remove_all(folder);
}

// The container segmentation's work folder and "Use GPU in container" are stored only when they
// differ from their defaults (an empty folder, the GPU on), and read back.
TEST(OptionsFile, ContainerOptionsOnlyWhenSet) {
  const fs::path folder = scratchFolder("container");
  const fs::path path = folder / "TarnwickConfig.txt";
  USEROPT o;
  ASSERT_TRUE(TW_SaveUserOptions(wide(path), &o));
  // With the defaults (an empty folder, the GPU on), neither container key is written.
  EXPECT_EQ(readFile(path).find("FastSurfer"), std::string::npos);
  EXPECT_EQ(readFile(path).find("Use GPU in container"), std::string::npos);
  o.fastSurferFolder = wide(folder / "fs work");
  o.fastSurferGpu = 0;
  ASSERT_TRUE(TW_SaveUserOptions(wide(path), &o));
  const std::string text = readFile(path);
  EXPECT_NE(text.find("FastSurfer work folder:=" + (folder / "fs work").string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Use GPU in container:=0\n"), std::string::npos) << text;
  USEROPT back;
  ASSERT_TRUE(TW_LoadUserOptions(wide(path), &back));
  EXPECT_EQ(back.fastSurferFolder, wide(folder / "fs work"));
  EXPECT_EQ(back.fastSurferGpu, 0);
  // Rewrites the file with only the GPU key: the load gives GPU 1 and an empty folder, since no
  // folder line is present.
  std::ofstream(path) << "Use GPU in container:=1\n";
  ASSERT_TRUE(TW_LoadUserOptions(wide(path), &back));
  EXPECT_EQ(back.fastSurferGpu, 1);
  EXPECT_TRUE(back.fastSurferFolder.IsEmpty());
}

// Key names must match whole and in the same letter case; a CRLF line end is accepted, a flag of 7
// reads as 1, and a folder that does not exist falls back to the temp folder.
TEST(OptionsFile, KeysMatchExactlyAndMissingFoldersFallBack) {
  const fs::path folder = scratchFolder("keys");
  const fs::path temp = folder / "temp";
  fs::create_directories(temp);
  const fs::path config = folder / "TarnwickConfig.txt";
  std::ofstream(config) << "Temp Folder:=" << temp.string() << "\n"
                        << "VolCursor:=0\r\n"
                        << "InterpRois:=7\n"
                        << "interpvols:=0\n"            // other letter case: ignored
                        << "My InterpPmaps:=0\n"        // a key inside a longer text: ignored
                        << "no separator here\n"
                        << "TAC Load Folder:=" << (folder / "gone").string() << "\n"
                        << "VTF Folder:=" << folder.string() << "\n"
                        << "ToolbarAlign:=x\n";
  USEROPT o;
  ASSERT_TRUE(TW_LoadUserOptions(wide(config), &o));
  EXPECT_EQ(o.volCursor, 0);
  EXPECT_EQ(o.interpRois, 1);
  // The lower-case "interpvols" and the longer "My InterpPmaps" lines are not read, so both
  // options keep their default of 1.
  EXPECT_EQ(o.interpVols, 1);
  EXPECT_EQ(o.interpPmaps, 1);
  // "x" is no number, so ToolbarAlign keeps its default of 2.
  EXPECT_EQ(o.toolbarAlign, 2);
  EXPECT_EQ(o.tacLoadFolder, wide(temp));
  EXPECT_EQ(o.vtfFolder, wide(folder));
  // RAW Load Folder is absent from the file and also takes the temp folder.
  EXPECT_EQ(o.rawLoadFolder, wide(temp));
  EXPECT_EQ(o.undoEnabled, 1);
  fs::remove_all(folder);
}

// Each number of the options is held to the values its option takes: out of range, or no number,
// the default stays and a line of the notes says so; a flag takes any number.
TEST(OptionsFile, ValuesOutsideTheirRangesKeepTheDefaultsAndAreTold) {
  // Each case writes a one-line file and checks the resulting value and the note, if any.
  const fs::path folder = scratchFolder("ranges");
  const fs::path path = folder / "TarnwickConfig.txt";
  const struct {
    const char* line;
    int64_t (*value)(const USEROPT&);
    int64_t expected;
    const char* note;  // null: nothing to tell
  } cases[] = {
      {"ImageOpenLayout:=99", [](const USEROPT& o) -> int64_t { return o.imageOpenLayout; }, 0,
       "ImageOpenLayout:=99 is out of range (0 to 2): the default 0 is used"},
      {"ImageOpenLayout:=2", [](const USEROPT& o) -> int64_t { return o.imageOpenLayout; }, 2, nullptr},
      {"ProjViewConvention:=3", [](const USEROPT& o) -> int64_t { return o.projViewConvention; }, 1,
       "ProjViewConvention:=3 is out of range (0 to 2): the default 1 is used"},
      {"VolCursor:=2", [](const USEROPT& o) -> int64_t { return o.volCursor; }, 2, nullptr},
      {"VolCursor:=-1", [](const USEROPT& o) -> int64_t { return o.volCursor; }, 1,
       "VolCursor:=-1 is out of range (0 to 2): the default 1 is used"},
      {"DefaultInterpolation:=5", [](const USEROPT& o) -> int64_t { return o.defaultInterpolation; }, 1,
       "DefaultInterpolation:=5 is out of range (0 to 4): the default 1 is used"},
      {"ToolbarAlign:=4294967295", [](const USEROPT& o) -> int64_t { return o.toolbarAlign; }, 2,
       "ToolbarAlign:=4294967295 is out of range (0 to 3): the default 2 is used"},
      {"VisualStyle:=99999999999999999999", [](const USEROPT& o) -> int64_t { return o.visualStyle; }, 0,
       "VisualStyle:=99999999999999999999 is out of range (0 to 4): the default 0 is used"},
      {"VisualStyle:=4", [](const USEROPT& o) -> int64_t { return o.visualStyle; }, 4, nullptr},
      {"DocBakgroundColor:=16777216", [](const USEROPT& o) -> int64_t { return o.docBackgroundColor; }, 0xC06060,
       "DocBakgroundColor:=16777216 is out of range (0 to 16777215): the default 12607584 is used"},
      {"RAW Load FilterInx:=100", [](const USEROPT& o) -> int64_t { return o.rawLoadFilterInx; }, 0,
       "RAW Load FilterInx:=100 is out of range (0 to 99): the default 0 is used"},
      {"TWK Save FilterInx:=abc", [](const USEROPT& o) -> int64_t { return o.twkSaveFilterInx; }, 0,
       "TWK Save FilterInx:=abc is not a number: the default 0 is used"},
      {"InterpRois:=7", [](const USEROPT& o) -> int64_t { return o.interpRois; }, 1, nullptr},
      {"InterpVols:=yes", [](const USEROPT& o) -> int64_t { return o.interpVols; }, 1,
       "InterpVols:=yes is not a number: the default 1 is used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::ofstream(path, std::ios::trunc) << c.line << "\n";
    USEROPT o;
    TW_OPTIONS_FILE_READ read;
    ASSERT_TRUE(TW_LoadUserOptions(wide(path), &o, &read));
    EXPECT_EQ(c.value(o), c.expected);
    // A note starts with the function name and the path, followed by a line break and then the
    // note text.
    EXPECT_EQ(read.notes, c.note ? L"TW_LoadUserOptions : " + wide(path) + L" :\n" + CString::fromUtf8(c.note) : CString());
    // A readable file, however bad its values, is not marked to be kept.
    EXPECT_FALSE(read.keepFile);
  }
  // A file of many such lines is told by its first ten and a count.
  {
    std::ofstream out(path, std::ios::trunc);
    // Values 5 to 29 are all above VisualStyle's maximum of 4, so there are 25 notes.
    for (int i = 0; i < 25; ++i) out << "VisualStyle:=" << 5 + i << "\n";
  }
  TW_OPTIONS_FILE_READ read;
  USEROPT o;
  ASSERT_TRUE(TW_LoadUserOptions(wide(path), &o, &read));
  // 11 line breaks: one after the header, nine between the ten listed notes, and one before the
  // "... and 15 more" line (25 - 10 = 15).
  EXPECT_EQ(std::count(read.notes.wstr().begin(), read.notes.wstr().end(), L'\n'), 11);
  // The tenth note listed is the one for VisualStyle:=14, since the values start at 5.
  EXPECT_GE(read.notes.Find(L"\nVisualStyle:=14 is out of range (0 to 4): the default 0 is used\n... and 15 more such "
                            L"lines"),
            0)
      << read.notes.toUtf8();
}

// Only a regular file of an options file's size is read: a named pipe (whose open would wait for a
// writer), a link to an endless device, a folder and an oversized file are refused at once, named,
// and marked to be kept as they stand; a missing file is no news.
TEST(OptionsFile, OnlyARegularFileIsReadAndOneNotReadIsKept) {
  // Each entry below is an existing path of a kind other than a regular file, or too large, plus
  // one path that does not exist.
  const fs::path folder = scratchFolder("kinds");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  // Read only: the system's device serves where the test cannot make one of its own.
  fs::path device = folder / "zero";
  // Major 1, minor 5 are the Linux numbers of /dev/zero; mknod of a character device needs
  // privilege, so an unprivileged run links to the system's /dev/zero instead.
  if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0) device = "/dev/zero";
  fs::create_symlink(device, folder / "endless");
  fs::create_directory(folder / "folder");
  // The cap's worth of '#' plus "\nVisualStyle:=2\n" (16 bytes) gives 1048592 bytes, 16 over the
  // 1048576 limit.
  std::ofstream(folder / "large") << std::string(TW_OPTIONS_FILE_MOST_BYTES, '#') << "\nVisualStyle:=2\n";
  const struct {
    const char* name;
    const char* reason;  // null: no file
  } cases[] = {
      {"pipe", "it is a named pipe, not a regular file"},
      {"endless", "it is a device, not a regular file"},
      {"folder", "it is a folder, not a regular file"},
      {"large", "it holds 1048592 bytes, more than the 1048576 such a file may hold"},
      {"missing", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    USEROPT o;
    // Preset to 3 to show that even a refused file resets the record to the defaults (0).
    o.visualStyle = 3;
    TW_OPTIONS_FILE_READ read;
    EXPECT_FALSE(TW_LoadUserOptions(wide(folder / c.name), &o, &read));
    EXPECT_EQ(o.visualStyle, 0);  // the defaults
    // Only an existing file that was refused is marked to be kept; a missing file is not.
    EXPECT_EQ(read.keepFile, c.reason != nullptr);
    // A refusal names the path and the reason and ends with a fixed text about keeping the file; a
    // missing file leaves the notes empty.
    EXPECT_EQ(read.notes, c.reason ? L"TW_LoadUserOptions : Unable to read " + wide(folder / c.name) + L" : " +
                                         CString::fromUtf8(c.reason) +
                                         L". The default options are used, and the file is kept as it is: the options "
                                         L"are not saved when the program ends."
                                   : CString());
  }
}

// Saving follows a link to the file it names, which is replaced in its own folder (the link stays);
// a link to a named pipe is refused and the pipe stays.
TEST(OptionsFile, SavingWritesThroughALinkAndOnlyOntoARegularFile) {
  // The options path is a relative link into "mine"; saving must rewrite the target and leave the
  // link in place.
  const fs::path folder = scratchFolder("save_link");
  fs::create_directories(folder / "mine");
  std::ofstream(folder / "mine" / "options.txt") << "VisualStyle:=1\n";
  fs::create_symlink("mine/options.txt", folder / "TarnwickConfig.txt");
  USEROPT o;
  o.visualStyle = 4;
  ASSERT_TRUE(TW_SaveUserOptions(wide(folder / "TarnwickConfig.txt"), &o));
  EXPECT_TRUE(fs::is_symlink(folder / "TarnwickConfig.txt"));
  // The link's own text stays relative and unchanged after the save.
  EXPECT_EQ(fs::read_symlink(folder / "TarnwickConfig.txt"), "mine/options.txt");
  EXPECT_NE(readFile(folder / "mine" / "options.txt").find("\nVisualStyle:=4\n"), std::string::npos);

  // A second link leads to a named pipe, which saving must refuse without opening it.
  ASSERT_EQ(::mkfifo((folder / "mine" / "pipe").c_str(), 0600), 0);
  fs::create_symlink("mine/pipe", folder / "ToPipe.txt");
  CString problem;
  EXPECT_FALSE(TW_SaveUserOptions(wide(folder / "ToPipe.txt"), &o, &problem));
  // The problem text names the link, then its resolved target, then the kind of that target.
  EXPECT_EQ(problem, L"Unable to write " + wide(folder / "ToPipe.txt") + L" : its link leads to " +
                         wide(folder / "mine" / "pipe") + L", and it is a named pipe, not a regular file");
  // The pipe is still a FIFO afterwards: it was not replaced by a regular file.
  EXPECT_TRUE(fs::is_fifo(folder / "mine" / "pipe"));
}

// The listing shows enumerated options by name (0 as FilmView, 1 as Radiological and Tri linear)
// and ToolbarAlign as a bare number.
TEST(OptionsFile, ListingNamesTheEnumeratedValues) {
  USEROPT o;
  const CString text = TW_UserOptionsText(o);
  EXPECT_EQ(text.Find(L"Temp Folder:="), 0);
  EXPECT_GE(text.Find(L"\nImageOpenLayout:=FilmView\nProjViewConvention:=Radiological\n"), 0);
  EXPECT_GE(text.Find(L"\nDefaultInterpolation:=Tri linear\nToolbarAlign:=2\n"), 0);
}

// "Display Single Curve" from a two-column text file (its first line names the columns): a curve reaches the viewer; one read as inf
// or nan (a damaged file) is refused by name and shown to nobody.
TEST(SingleCurve, AFileOfFiniteValuesIsShownAndADamagedOneIsRefused) {
  // Each file has a header line and three rows; all but the first hold a value that is not finite,
  // and "1e309" overflows to infinity when read.
  const fs::path folder = scratchFolder("single_curve");
  const struct {
    const char* name;
    const char* text;
    bool shown;
  } files[] = {{"good.txt", "t\tsignal\n0\t100\n10\t120\n20\t140\n", true},
               {"infinite.txt", "t\tsignal\n0\t100\n10\tinf\n20\t140\n", false},
               {"nan.txt", "t\tsignal\n0\t100\nnan\t120\n20\t140\n", false},
               {"overflow.txt", "t\tsignal\n0\t100\n10\t1e309\n20\t140\n", false}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    std::ofstream(folder / f.name) << f.text;
    // A new scripted UI for each file, so lastMessage and the answers belong to that file alone.
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    int shown = 0;
    // The viewer counts its calls and checks that both copies hold all three rows.
    TW_SetCurveViewer([&](const CString&, const std::vector<double>& x, const std::vector<double>& y) {
      ++shown;
      EXPECT_EQ(x.size(), 3u);
      EXPECT_EQ(y.size(), 3u);
    });
    // Only the picker is answered: with two columns, no column question is asked.
    ui.answerOpenFile(CString::fromUtf8((folder / f.name).string()));
    EXPECT_EQ(TW_DisplaySingleCurve(), f.shown);
    EXPECT_EQ(shown, f.shown ? 1 : 0);
    if (!f.shown) {
      EXPECT_EQ(ui.lastMessage(), L"TW_DisplaySingleCurve : The curve holds values that are not finite numbers");
    }
    // The viewer is a process-wide setting, so it is cleared before the next file and the next
    // tests.
    TW_SetCurveViewer(nullptr);
  }
}

// The load picker is given the remembered folder joined with the suggested file name, and it
// returns the chosen path, its folder and its last extension.
TEST(Pickers, RememberedFolderTypeAndExtension) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CString folder = L"/remembered";
  int filterIndex = 1;
  CString extension;
  CString path = L"/elsewhere/suggested.nii";
  ui.answerOpenFile(L"/chosen/place/scan.nii.gz");
  ASSERT_TRUE(TW_GetFileLoadName(TW_FILTER_RAW_ALL, &folder, &filterIndex, &extension, &path));
  ASSERT_EQ(ui.fileRequests.size(), 1u);
  // Only the file name of the suggested path is kept; its folder "/elsewhere" is replaced by the
  // remembered one.
  EXPECT_EQ(ui.fileRequests[0].initialPath, L"/remembered/suggested.nii");
  EXPECT_EQ(ui.fileRequests[0].filterIndex, 1);
  EXPECT_EQ(ui.fileRequests[0].filter.Left(18), L"All (*.im;*.img;*n");
  EXPECT_EQ(path, L"/chosen/place/scan.nii.gz");
  EXPECT_EQ(folder, L"/chosen/place");
  // Only the last suffix counts: "scan.nii.gz" gives "gz".
  EXPECT_EQ(extension, L"gz");
  EXPECT_EQ(filterIndex, 1);

  // Saving also updates the remembered folder, here to "/out", as the cancel below shows.
  ui.answerSaveFile(L"/out/doc.twk");
  CString savePath;
  ASSERT_TRUE(TW_GetFileSaveName(TW_FILTER_DOCUMENT, &folder, &filterIndex, &extension, &savePath));
  EXPECT_EQ(savePath, L"/out/doc.twk");
  EXPECT_EQ(extension, L"twk");

  // A cancelled picker leaves both the folder and the path as the previous calls left them.
  ui.cancelPicker();
  EXPECT_FALSE(TW_GetFileLoadName(TW_FILTER_TEXT, &folder, &filterIndex, &extension, &path));
  EXPECT_EQ(folder, L"/out");
  EXPECT_EQ(path, L"/chosen/place/scan.nii.gz");

  // An unknown filter id fails before any picker opens, so no scripted answer is used up.
  EXPECT_FALSE(TW_GetFileLoadName(12345, &folder, nullptr, nullptr, &path));
  EXPECT_EQ(ui.lastMessage(), L"TW_GetFileLoadName : Unable to load a string resource");
  EXPECT_FALSE(ui.pendingAnswers());
}

// The returned index is 1-based and follows the first pattern that matches the file's extension,
// ignoring letter case; 0 means no pattern matches.
TEST(Pickers, FilterIndexFollowsTheChosenFile) {
  CString filter;
  ASSERT_TRUE(TW_LoadResourceString(TW_FILTER_RAW_ALL, &filter));
  EXPECT_EQ(TW_FilterIndexOfPath(filter, L"/a/b.mgz"), 1);
  ASSERT_TRUE(TW_LoadResourceString(TW_FILTER_INPUT_FUNCTION, &filter));
  EXPECT_EQ(TW_FilterIndexOfPath(filter, L"/a/b.idwc"), 1);
  EXPECT_EQ(TW_FilterIndexOfPath(L"Obrix (*.im)|*.im|Nifti (*.nii)|*.nii|", L"x.NII"), 2);
  EXPECT_EQ(TW_FilterIndexOfPath(L"Obrix (*.im)|*.im|", L"x.txt"), 0);
}

TEST(Pickers, MultipleFilesAndFolders) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  CString folder;
  int count = 0;
  // The returned array holds one heap CString per file; the caller deletes each one and then frees
  // the array with pf_free.
  ui.answerOpenFiles({L"/d/one.nii"});
  CString** files = TW_GetMultiFileLoadName(TW_FILTER_NIFTI, &folder, nullptr, nullptr, &count);
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(*files[0], L"/d/one.nii");
  EXPECT_EQ(folder, L"/d");
  delete files[0];
  pf_free(&files);

  ui.cancelPicker();
  // Preset to -1 to show that a cancelled picker leaves the count unwritten and returns null.
  count = -1;
  EXPECT_EQ(TW_GetMultiFileLoadName(TW_FILTER_NIFTI, &folder, nullptr, nullptr, &count), nullptr);
  EXPECT_EQ(count, -1);

  // A null output is refused with a message before any picker opens.
  EXPECT_FALSE(TW_SpecifyFolder(nullptr));
  EXPECT_EQ(ui.lastMessage(), L"TW_SpecifyFolder : NULL folder is not allowed here");
  ui.answerFolder(L"/picked");
  CString chosen;
  ASSERT_TRUE(TW_SpecifyFolder(&chosen));
  EXPECT_EQ(chosen, L"/picked");
}

// An empty answer accepts the proposed value, Cancel returns false, and a number is written only
// on OK.
TEST(Prompts, OkWritesAndCancelKeeps) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  int value = 7;
  ui.answerValues({});
  EXPECT_TRUE(TW_SpecifyInt(L"Number of classes", &value));
  EXPECT_EQ(value, 7);
  ui.cancelValues();
  EXPECT_FALSE(TW_SpecifyInt(L"Number of classes", &value));
  EXPECT_EQ(value, 7);
  ui.answerValues({9});
  EXPECT_TRUE(TW_SpecifyInt(L"Number of classes", &value));
  EXPECT_EQ(value, 9);
  EXPECT_EQ(ui.prompts[0][0].label, L"Number of classes");
  // The first message is the prompt's title.
  EXPECT_EQ(ui.messages[0], L"Specify Integer");

  double a = 0.5, b = -2;
  ui.answerValues({});
  ASSERT_TRUE(TW_SpecifyTwoDouble(L"Range", L"From", &a, L"To", &b));
  // The two fields propose the current values as text, "0.5" and "-2".
  EXPECT_EQ(ui.prompts.back()[0].text, L"0.5");
  EXPECT_EQ(ui.prompts.back()[1].text, L"-2");
  EXPECT_EQ(a, 0.5);
  // A text that is no number is refused and asked again.
  ui.answerValuesText({L"abc", L"1"}).answerValuesText({L"0.25", L"3e2"});
  ASSERT_TRUE(TW_SpecifyTwoDouble(L"Range", L"From", &a, L"To", &b));
  EXPECT_EQ(a, 0.25);
  EXPECT_EQ(b, 300.0);

  int x = 1, y = 2, z = 3;
  ui.answerValues({4, 5, 6});
  ASSERT_TRUE(TW_SpecifyThreeInt(L"Split selected lung ROI  across {X,Y,Z} axis", L"X", L"Y", L"Z", &x, &y, &z));
  EXPECT_EQ(x + y + z, 15);
  // Every scripted answer has been used, so none remain for later prompts.
  EXPECT_FALSE(ui.pendingAnswers());
}

// The two-number prompt proposes each value as the shortest text that reads back to the same
// double: accepted as proposed, a value is kept to its last bit (nine digits can move a volume's
// minimum past itself), and short values stay short.
TEST(Prompts, ProposedNumbersReadBackToTheSameDouble) {
  // Each value is proposed as text and accepted unchanged, then read back; its negative is
  // proposed in the second field.
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const struct {
    double value;
    const wchar_t* text;
  } cases[] = {{94.10987091064453, L"94.10987091064453"},
               {100, L"100"},
               {0.5, L"0.5"},
               {0.1, L"0.1"},
               {-2.5e-7, L"-2.5e-07"},
               {200000, L"200000"},
               {1.0 / 3.0, L"0.3333333333333333"},
               {5e-324, L"5e-324"},
               {1.7976931348623157e308, L"1.7976931348623157e+308"},
               {1e60, L"1e+60"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    double a = c.value, b = -c.value;
    ui.answerValues({});
    ASSERT_TRUE(TW_SpecifyTwoDouble(L"Range", L"From", &a, L"To", &b));
    EXPECT_EQ(ui.prompts.back()[0].text, CString(c.text));
    const CString text = c.text;
    // The expected text of the negative value is the case's text with its sign removed or added.
    EXPECT_EQ(ui.prompts.back()[1].text, text[0] == L'-' ? text.Mid(1) : L"-" + text);
    EXPECT_EQ(a, c.value);
    EXPECT_EQ(b, -c.value);
  }
}

// A size of 1e60 means unset and is shown as 1; an accepted prompt then writes 1 into x and z.
TEST(Prompts, ResolutionShowsUnsetSizesAsOneAndChecksRanges) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_VOXELSIZE size{1e60, 0.5, 1e60};
  ui.answerValues({});
  ASSERT_TRUE(TW_SpecifyResolution(&size, 2.5, 1e60, 1e60));
  EXPECT_EQ(size.x, 1.0);
  EXPECT_EQ(size.y, 0.5);
  EXPECT_EQ(size.z, 1.0);
  // The average inter-slice distance appears in the title with three decimals, padded to eight
  // characters.
  EXPECT_EQ(ui.messages[0], L"Specify Valid Resolution\nAverage Interslice Dist =    2.500 mm");

  // The prompt accepts an x of 50000 but no y above 10000.
  EXPECT_EQ(ui.prompts[0][0].maximum, 100000.0);
  EXPECT_EQ(ui.prompts[0][1].maximum, 10000.0);
  EXPECT_EQ(ui.prompts[0][2].maximum, 10000.0);
  EXPECT_EQ(ui.prompts[0][1].minimum, 0.0);
  // 50000 for x lies within its 100000 maximum and is accepted.
  ui.answerValues({50000, 2, 1});
  ASSERT_TRUE(TW_SpecifyResolution(&size, 1e60, 1e60, 1e60));
  EXPECT_EQ(size.x, 50000.0);
  EXPECT_EQ(size.y, 2.0);
  // A y of 50000 exceeds its 10000 maximum; the scripted UI then throws UnexpectedPrompt, and
  // size.y keeps its value of 2.
  ui.answerValues({1, 50000, 1});
  EXPECT_THROW(TW_SpecifyResolution(&size, 1e60, 1e60, 1e60), twk::UnexpectedPrompt);
  EXPECT_EQ(size.y, 2.0);
}

TEST(Prompts, ModalityFoldersAndThreeButtons) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // 10000 is no known modality, so the prompt proposes choice 0 out of its four choices.
  unsigned modality = 10000;
  ui.answerValues({2});
  ASSERT_TRUE(TW_SpecifyModality(&modality));
  EXPECT_EQ(modality, 2u);
  EXPECT_EQ(ui.prompts[0][0].number, 0);
  EXPECT_EQ(ui.prompts[0][0].choices.size(), 4u);

  CString first = wide(fs::temp_directory_path()), second;
  ui.answerValues({});
  // Accepting with the second folder empty returns false and leaves both folders as they were.
  EXPECT_FALSE(TW_SpecifyTwoFolders(L"Source", L"Target", &first, &second, true));
  EXPECT_EQ(first, wide(fs::temp_directory_path()));
  EXPECT_TRUE(second.IsEmpty());

  const wchar_t* lines[] = {L"(0010,0010) PatientName : DOE^JOHN"};
  ui.answerThreeButtons(1);
  // The returned value is the 0-based index of the button pressed.
  EXPECT_EQ(TW_ThreeButtonMsgBox(L"Protected Health Info is present", lines, 1, L"Deidentify", L"Cancel", L""), 1);
  // Closed without a button: the box answers as "Cancel", never as "Deidentify".
  ui.answerThreeButtons(2);
  EXPECT_EQ(TW_ThreeButtonMsgBox(L"Protected Health Info is present", lines, 1, L"Deidentify", L"Cancel", L""), 1);
  ui.answerThreeButtons(0);
  // No text lines and an empty third button are accepted; the first button gives 0.
  EXPECT_EQ(TW_ThreeButtonMsgBox(nullptr, nullptr, 0, L"Load as microseconds", L"Load as milliseconds", L"No TSL"), 0);
}

TEST(UiHelpers, ColourChooserReportsCancel) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // Cancel leaves the colour as it was, and an empty answer accepts the channels proposed from it,
  // so the colour comes back unchanged.
  COLORREF colour = 0x00FF8040;
  ui.cancelValues();
  EXPECT_FALSE(TW_ChooseColor(&colour));
  EXPECT_EQ(colour, 0x00FF8040u);
  ui.answerValues({});
  ASSERT_TRUE(TW_ChooseColor(&colour));
  EXPECT_EQ(colour, 0x00FF8040u);
  colour = 0xFFFFFFFF;
  ui.answerValues({255, 0, 16});
  ASSERT_TRUE(TW_ChooseColor(&colour));
  // The first field, red, starts at 0 for an unset colour.
  EXPECT_EQ(ui.prompts.back()[0].number, 0);  // unset starts at black
  EXPECT_EQ(colour, RGB(255, 0, 16));
}

TEST(PlotPane, RangesGridAndNearestCurve) {
  // 1e60 entries are skipped when the range is found, so four values give -2 to 3.
  const double values[] = {1e60, 3, -2, 1e60};
  double lo = 0, hi = 0;
  TW_GetPlotRange(values, 4, &lo, &hi);
  EXPECT_EQ(lo, -2);
  EXPECT_EQ(hi, 3);
  // Over only the first entry, which is unset, the range stays at 1e60 on both ends.
  TW_GetPlotRange(values, 1, &lo, &hi);
  EXPECT_EQ(lo, 1e60);
  EXPECT_EQ(hi, 1e60);

  TW_PLOT_SCENE grid;
  // A 100 x 50 pane at (10, 20) gets a grid of 16 lines.
  TW_DrawPaneGrid(TW_PANE_RECT{10, 20, 110, 70}, &grid);
  ASSERT_EQ(grid.lines.size(), 16u);
  EXPECT_EQ(grid.lines[0].y0, 30);  // 1 x 50 / 5 + 20
  EXPECT_EQ(grid.lines[1].x1, 2);   // tick left of the pane
  EXPECT_EQ(grid.lines[8].x0, 30);

  const double x[] = {0, 1};
  const double curveA[] = {0, 10}, curveB[] = {5, 5};
  const double* curves[] = {curveA, curveB};
  // The point (50, 40) lies nearer to the flat curve, index 1, than to the rising one.
  EXPECT_EQ(TW_FindNearestPlotCurve(0, 10, TW_PANE_RECT{0, 0, 100, 100}, curves, 2, x, 2, 50, 40), 1);
  EXPECT_EQ(TW_MarkerBrushColour(0x0000FF), RGB(146, 0, 0));
}

TEST(PlotPane, CurveRunsMarkersAndDegenerateRanges) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const TW_PANE_RECT pane{0, 0, 99, 99};
  // The x values are not in order; lines are drawn in x order, and the two points at x = 1 are
  // joined by a vertical.
  const double x[] = {1, 0, 2, 1}, y[] = {4, 1, 3, 2};
  double lo = 1e60, hi = 1e60;
  TW_PLOT_SCENE scene;
  const int filled[] = {0};
  ASSERT_TRUE(TW_DrawPaneTac(&scene, &lo, &hi, pane, y, x, 4, 0x00FF00, 0x0000FF, 0, 3, filled, 1, true));
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 4);
  // (0,1) -> (1,3), the vertical at x = 1 from 2 to 4, then (1,3) -> (2,3).
  ASSERT_EQ(scene.lines.size(), 3u);
  // Maps a value in the range 1 to 4 onto the pane's 0..99, top to bottom; e.g. py(3) = 99 -
  // floor(66.67 + 0.5) = 32, and py(4) = -1, clamped to 0.
  auto py = [](double v) { return 99 - int(std::floor((v - 1) * 100 / 3 + 0.5)); };
  EXPECT_EQ(scene.lines[0].x0, 0);
  EXPECT_EQ(scene.lines[0].y0, py(1));
  EXPECT_EQ(scene.lines[0].x1, 50);
  EXPECT_EQ(scene.lines[0].y1, py(3));
  EXPECT_EQ(scene.lines[1].y0, py(2));
  EXPECT_EQ(scene.lines[1].y1, std::max(0, py(4)));
  EXPECT_EQ(scene.lines[2].x1, 99);
  ASSERT_EQ(scene.markers.size(), 4u);
  // Only marker 0 is listed in the filled indices.
  EXPECT_TRUE(scene.markers[0].filled);
  EXPECT_FALSE(scene.markers[1].filled);
  EXPECT_EQ(scene.markers[0].right - scene.markers[0].left, 5);

  // A flat curve lies in the middle of the pane instead of dividing by a zero range.
  const double flatX[] = {0, 1, 2}, flatY[] = {5, 5, 5};
  lo = hi = 1e60;
  TW_PLOT_SCENE flat;
  ASSERT_TRUE(TW_DrawPaneTac(&flat, &lo, &hi, pane, flatY, flatX, 3, 0x00FF00, 0xFFFFFFFF, 0, 3, nullptr, 0, false));
  ASSERT_EQ(flat.lines.size(), 2u);
  // 49 is the middle of the pane's 0..99 rows.
  EXPECT_EQ(flat.lines[0].y0, 49);
  EXPECT_TRUE(flat.markers.empty());

  // A single point is drawn in the middle; equal x of several points is an error.
  const double one[] = {2};
  lo = hi = 1e60;
  TW_PLOT_SCENE single;
  ASSERT_TRUE(TW_DrawPaneTac(&single, &lo, &hi, pane, one, one, 1, 0x00FF00, 0x0000FF, 0, 2, nullptr, 0, false));
  ASSERT_EQ(single.markers.size(), 1u);
  // With size 2, the marker's left edge is 48, two pixels left of the pane's middle column.
  EXPECT_EQ(single.markers[0].left, 50 - 2);
  EXPECT_TRUE(ui.messages.empty());
  const double sameX[] = {1, 1}, twoY[] = {1, 2};
  lo = hi = 1e60;
  TW_PLOT_SCENE collapsed;
  // Two points with the same x leave no x range; the call fails, reports it, and draws nothing.
  EXPECT_FALSE(TW_DrawPaneTac(&collapsed, &lo, &hi, pane, twoY, sameX, 2, 0, 0, 0, 2, nullptr, 0, false));
  EXPECT_EQ(ui.lastMessage(), L"TW_DrawPaneTac : Function argument axis is collapsed");
  EXPECT_TRUE(collapsed.lines.empty());
}

TEST(LayerLoad, FourDVolumeOfUnknownModalityAsksForIt) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  // Installs the modality hook that the layer load asks when a file's modality is unknown.
  TW_InstallShellServices();
  const fs::path folder = scratchFolder("load");
  const FramePtr frame(PR_FrameCreate(FRM_INT, 16, DIM3D{6, 5, 4, 3}, true));
  const CString path = wide(folder / "dynamic.nii");
  // A 6 x 5 x 4 volume with 3 frames, saved with MODALITY_UNKNOWN so that loading it triggers the
  // question.
  ASSERT_TRUE(VA_RAW_VolSaveFile(path, frame.get(), -1, nullptr, nullptr, nullptr, nullptr, MODALITY_UNKNOWN, 0, L"",
                                 nullptr, nullptr, false));

  CDrawDoc doc;
  auto* set = new CDrawSet(&doc);
  CVol* base = new CVol;
  base->frame = PR_FrameCreate(FRM_INT, 16, DIM3D{6, 5, 4, 3}, true);
  auto* baseLayer = new CDrawVol;
  PR_VIEWFILT window;
  window.level = window.width = 10;
  baseLayer->Init(&base, &window, false);
  set->AppendLayer(baseLayer);
  CDrawObj* obj = set;
  doc.AddObject(&obj, true);

  // Answer 2 sets the modality to PET; the layer is named after the file's title, and its scheme
  // comes from the scheme argument, 3.
  ui.answerValues({2});
  ASSERT_TRUE(set->AddLayerVol(false, path, -1, 3, -1, nullptr, false));
  ASSERT_EQ(set->NumLayers(), 2);
  EXPECT_EQ(set->GetLayerVol(1)->name, L"dynamic");
  EXPECT_EQ(set->GetLayerVol(1)->GetModality(), MODALITY_PET);
  EXPECT_EQ(set->GetLayer(1)->filter.scheme, 3);
  EXPECT_EQ(ui.messages[0], L"Specify Modality");

  // A gzip-compressed file is read through a decompressed copy in the work folder.
  const fs::path packed = folder / "packed.nii";
  fs::copy_file(folder / "dynamic.nii", packed);
  // The gzip command must be on the PATH; it replaces packed.nii with packed.nii.gz.
  ASSERT_EQ(std::system(("gzip -f " + packed.string()).c_str()), 0);
  // The work folder where the decompressed copy is made.
  TW_EditOptions().tempFolder = wide(folder);
  ui.answerValues({1});
  ASSERT_TRUE(set->AddLayerVol(false, wide(folder / "packed.nii.gz"), -1, 0, -1, nullptr, false));
  EXPECT_EQ(set->GetLayerVol(2)->GetModality(), MODALITY_MR);
  // The decompressed copy is not left in the work folder after loading.
  EXPECT_FALSE(fs::exists(folder / "packed.nii"));
  // The temp folder is cleared so that later tests do not use this scratch folder.
  TW_EditOptions().tempFolder.Empty();

  // A cancelled modality question makes the load fail with a message and adds no layer.
  ui.cancelValues();
  EXPECT_FALSE(set->AddLayerVol(false, path, -1, 0, -1, nullptr, false));
  EXPECT_EQ(ui.lastMessage(), L"Failed to add new layer");
  EXPECT_EQ(set->NumLayers(), 3);
  // The hook is global, so it is cleared before the scratch folder is removed and later tests run.
  TW_DocumentHooks().specifyModality = nullptr;
  fs::remove_all(folder);
}
