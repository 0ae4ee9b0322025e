/*
 * Exercises the FilePaths path helpers and the value-text helpers against fixed strings, real
 * files written into per-test folders, symbolic links, and a scripted UI that answers and records
 * message boxes. Table tests run every case under SCOPED_TRACE, so a failure names its input. The
 * folder test builds a small tree, then checks listing, counting, clearing and removal in an order
 * where each step depends on the files the step before left.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "TwkTypes.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"

namespace {

std::string tempDir(const char* name) {
  return twk::testing::testFolder(name).string();
}

// Creates or truncates path and writes text, one "x" by default; the temporary stream closes at
// the end of the statement.
void touch(const std::string& path, const char* text = "x") { std::ofstream(path) << text; }

}  // namespace

TEST(FilePaths, NamesSplitOnBothSeparators) {
  // Each row holds a path, its title, its title without extension, the path without extension, the
  // extension and the folder. Only the last dot of the title starts an extension ("scan.nii.gz"
  // gives "gz"). A dot in a folder or a leading dot does not, "/top" keeps "/" as its folder, and
  // a bare name has no folder.
  const struct { const wchar_t* path; const wchar_t* title; const wchar_t* titleName; const wchar_t* name; const wchar_t* ext; const wchar_t* folder; } cases[] = {
      {L"/data/scan.nii", L"scan.nii", L"scan", L"/data/scan", L"nii", L"/data"},
      {L"C:\\work\\New ROI 3D #0", L"New ROI 3D #0", L"New ROI 3D #0", L"C:\\work\\New ROI 3D #0", L"", L"C:\\work"},
      {L"a/b.c/d", L"d", L"d", L"a/b.c/d", L"", L"a/b.c"},
      {L"scan.nii.gz", L"scan.nii.gz", L"scan.nii", L"scan.nii", L"gz", L""},
      {L"/x/.hidden", L".hidden", L".hidden", L"/x/.hidden", L"", L"/x"},
      {L"/top", L"top", L"top", L"/top", L"", L"/"},
      {L"", L"", L"", L"", L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CString(c.path).toUtf8());
    EXPECT_EQ(PR_GetFileTitle(c.path), CString(c.title));
    EXPECT_EQ(PR_GetFileTitleName(c.path), CString(c.titleName));
    EXPECT_EQ(PR_GetFileName(c.path), CString(c.name));
    EXPECT_EQ(PR_GetFileExt(c.path), CString(c.ext));
    EXPECT_EQ(PR_GetFileFolder(c.path), CString(c.folder));
  }
}

// ".nii.gz" is one extension wherever a name is derived from a file's name.
TEST(FilePaths, DerivedNamesKeepNiiGzWhole) {
  // Unlike the plain split above, a ".nii.gz" ending, in any case, stays together: the suffix goes
  // before it, and dropping or changing the extension removes both parts. A lone ".gz", a ".nii"
  // folder and a name that is only ".nii.gz" get just ".gz" as the extension.
  const struct {
    const wchar_t* name;
    const wchar_t* suffixed;   // "_x" added
    const wchar_t* dropped;    // "_x" added, the extension dropped
    const wchar_t* changed;    // "_x" added, the extension "twk"
    const wchar_t* title;      // the title with "_x"
  } cases[] = {
      {L"/d/head.nii.gz", L"/d/head_x.nii.gz", L"/d/head_x", L"/d/head_x.twk", L"head_x"},
      {L"/d/HEAD.NII.GZ", L"/d/HEAD_x.NII.GZ", L"/d/HEAD_x", L"/d/HEAD_x.twk", L"HEAD_x"},
      {L"/d/a.b.nii.gz", L"/d/a.b_x.nii.gz", L"/d/a.b_x", L"/d/a.b_x.twk", L"a.b_x"},
      {L"/d/plain.gz", L"/d/plain_x.gz", L"/d/plain_x", L"/d/plain_x.twk", L"plain_x"},
      {L"/d.nii/scan.gz", L"/d.nii/scan_x.gz", L"/d.nii/scan_x", L"/d.nii/scan_x.twk", L"scan_x"},
      {L"/d/.nii.gz", L"/d/.nii_x.gz", L"/d/.nii_x", L"/d/.nii_x.twk", L".nii_x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CString(c.name).toUtf8());
    EXPECT_EQ(PR_AddFileNameSfx(c.name, L"_x"), CString(c.suffixed));
    EXPECT_EQ(PR_AddFileNameSfx(c.name, L"_x", false), CString(c.dropped));
    EXPECT_EQ(PR_AddFileNameSfxChangeExt(c.name, L"_x", L"twk"), CString(c.changed));
    EXPECT_EQ(PR_GetFileTitleNameAddSfx(c.name, L"_x"), CString(c.title));
  }
}

TEST(FilePaths, SuffixesAndNameCleaning) {
  EXPECT_EQ(PR_AddFileNameSfx(L"/d/scan.nii", L"_cropped"), CString(L"/d/scan_cropped.nii"));
  EXPECT_EQ(PR_AddFileNameSfx(L"/d/scan.nii", L"_reg", false), CString(L"/d/scan_reg"));
  EXPECT_EQ(PR_AddFileNameSfx(L"/d.x/scan", L"_integer"), CString(L"/d.x/scan_integer"));
  EXPECT_EQ(PR_AddFileNameSfxChangeExt(L"/t/doc.twk", L"_Cmp", L"twk"), CString(L"/t/doc_Cmp.twk"));
  EXPECT_EQ(PR_GetFileTitleNameAddSfx(L"/t/brain.nii", L" Left Breast"), CString(L"brain Left Breast"));
  CString bad(L"a:b/c*d?e");
  // Each of ':', '/', '*' and '?' counts once and becomes '-'.
  EXPECT_EQ(PR_FilenameReplaceInvalidChars(&bad), 4);
  EXPECT_EQ(bad, CString(L"a-b-c-d-e"));
  // The part from the first bracket or parenthesis on is dropped with the space before it; the
  // folder stays.
  EXPECT_EQ(PR_LayerNameRemoveExtraInfo(L"/maps/Ktrans [1/min]"), CString(L"/maps/Ktrans"));
  EXPECT_EQ(PR_LayerNameRemoveExtraInfo(L"/maps/T1 map (ms) [x]"), CString(L"/maps/T1 map"));
  EXPECT_EQ(PR_LayerNameRemoveExtraInfo(L"plain"), CString(L"plain"));
  EXPECT_EQ(PR_ReplaceFolderInName(L"/a/b/c.nii", L"/z/"), CString(L"/z/c.nii"));
  // The ".gz" is dropped and the name is placed in the work folder.
  EXPECT_EQ(VA_ProduceZlibDecompressName(L"/in/scan.nii.gz", L"/tmp/w"), CString(L"/tmp/w/scan.nii"));
}

TEST(FilePaths, FoldersListClearAndRemove) {
  const std::string dir = tempDir("folders");
  std::filesystem::create_directories(dir + "/sub/deeper");
  // The tree: two top-level .twk files differing in case, a .nii.gz, a .txt that matches no
  // filter, and one .twk in a subfolder with an empty folder below it.
  touch(dir + "/b.TWK");
  touch(dir + "/a.twk");
  touch(dir + "/c.nii.gz");
  touch(dir + "/d.txt");
  touch(dir + "/sub/e.twk");
  const CString folder = CString::fromUtf8(dir);

  int n = 0;
  // A dot before the extension is accepted and the match ignores case (b.TWK is found); a.twk
  // comes first, and sub/e.twk stays out without searching below.
  wchar_t** files = PR_FindAllFilesInFolder(folder, L".twk", false, false, &n, false);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(CString(files[0]), CString::fromUtf8(dir + "/a.twk"));
  EXPECT_EQ(CString(files[1]), CString::fromUtf8(dir + "/b.TWK"));
  // Releases the array handed out, with its count.
  pf_free_parr(&files, n);
  // ';' separates extensions; searching below adds sub/e.twk, and d.txt never matches: a, b, c and
  // e make 4.
  files = PR_FindAllFilesInFolder(folder, L"twk;nii.gz", true, true, &n, false);
  EXPECT_EQ(n, 4);
  pf_free_parr(&files, n);
  // No match returns null and a count of 0.
  EXPECT_EQ(PR_FindAllFilesInFolder(folder, L"dcm", false, false, &n, false), nullptr);
  EXPECT_EQ(n, 0);

  // With true, bare names come back; only the direct subfolder is listed, not sub/deeper.
  wchar_t** subs = PR_FindAllSubfoldersInFolder(true, folder, &n, false);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(CString(subs[0]), CString(L"sub"));
  pf_free_parr(&subs, n);

  // The container listings give the same names in the same order, and nothing for a folder that
  // does not exist (reported only when asked).
  const struct {
    const char* what;
    const wchar_t* extensions;
    bool below, namesOnly;
    std::vector<std::string> names;
  } listings[] = {
      {"documents", L".twk", false, false, {dir + "/a.twk", dir + "/b.TWK"}},
      {"titles below", L"twk;nii.gz", true, true, {"a.twk", "b.TWK", "c.nii.gz", "e.twk"}},
      {"none", L"dcm", false, false, {}},
  };
  // Each listing must equal the matching PR_FindAllFilesInFolder result in content and order.
  for (const auto& c : listings) {
    SCOPED_TRACE(c.what);
    std::vector<CString> expected;
    for (const std::string& name : c.names) expected.push_back(CString::fromUtf8(name));
    EXPECT_EQ(PR_ListFilesInFolder(folder, c.extensions, c.below, c.namesOnly, false), expected);
  }
  EXPECT_EQ(PR_ListSubfoldersInFolder(true, folder, false), std::vector<CString>{CString(L"sub")});
  EXPECT_EQ(PR_ListSubfoldersInFolder(false, folder, false), std::vector<CString>{CString::fromUtf8(dir + "/sub")});
  // A missing folder gives an empty list; the last argument, false, keeps it unreported.
  EXPECT_TRUE(PR_ListFilesInFolder(folder + L"/absent", nullptr, false, false, false).empty());
  EXPECT_TRUE(PR_ListSubfoldersInFolder(false, folder + L"/absent", false).empty());
  // Titles shared by two paths are refused in either form.
  EXPECT_TRUE(PR_CheckUniqueFileTitles(std::vector<CString>{L"/x/a.twk", L"/y/b.twk"}, false));
  // Titles compare without regard to case, so a.twk and A.twk in different folders clash.
  EXPECT_FALSE(PR_CheckUniqueFileTitles(std::vector<CString>{L"/x/a.twk", L"/y/A.twk"}, false));

  // Only the four top-level files count, not sub/e.twk.
  EXPECT_EQ(PR_CountAllFilesInFolder(folder), 4);
  EXPECT_TRUE(PR_UsableFolder(folder, false));
  EXPECT_FALSE(PR_UsableFolder(folder + L"/absent", false));
  ASSERT_TRUE(PR_ClearFolderContent(folder, false));
  EXPECT_EQ(PR_CountAllFilesInFolder(folder), 0);
  EXPECT_TRUE(std::filesystem::exists(dir + "/sub/e.twk"));  // subfolders are left alone
  EXPECT_EQ(PR_FindOneFileInFolder(folder + L"/sub", false), CString::fromUtf8(dir + "/sub/e.twk"));

  // Both missing levels are created.
  ASSERT_TRUE(PR_ClearExistingFolderOrCreateNew(folder + L"/new/inner", false));
  EXPECT_TRUE(PR_FolderExists(folder + L"/new/inner"));
  // Removal takes the subfolders and their files too.
  ASSERT_TRUE(PR_RemoveFolder(folder));
  EXPECT_FALSE(PR_FolderExists(folder));
}

TEST(FilePaths, FilesCompareCopyAndGzipSignature) {
  const std::string dir = tempDir("files");
  touch(dir + "/a.txt", "same");
  touch(dir + "/b.txt", "same");
  touch(dir + "/c.txt", "samf");
  const CString f = CString::fromUtf8(dir);
  bool same = false;
  // same is an output: a and b hold equal text, c differs in its last byte, and a missing file
  // makes the call fail.
  ASSERT_TRUE(PR_CompareFiles(f + L"/a.txt", f + L"/b.txt", &same, false));
  EXPECT_TRUE(same);
  ASSERT_TRUE(PR_CompareFiles(f + L"/a.txt", f + L"/c.txt", &same, false));
  EXPECT_FALSE(same);
  EXPECT_FALSE(PR_CompareFiles(f + L"/a.txt", f + L"/none.txt", &same, false));
  ASSERT_TRUE(PR_SaveTextToFile(f + L"/t.txt", L"\u00c4rger\n"));
  // Seven bytes: two for the A-umlaut, four for "rger" and one for the newline, so the text is
  // stored as UTF-8 without a byte-order mark.
  EXPECT_EQ(PR_FileSize(f + L"/t.txt"), 7);
  const wchar_t* names[] = {L"x/one.nii", L"y/ONE.nii"};
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  // With reporting on, the clash of one.nii and ONE.nii is told exactly once through the scripted
  // UI.
  EXPECT_FALSE(PR_CheckUniqueFileTitles(names, 2, true));
  EXPECT_EQ(script.messages.size(), 1u);
  // A file beginning with these three bytes is taken as compressed; one of plain text is not.
  touch(dir + "/g.gz", "\x1f\x8b\x08");
  EXPECT_TRUE(PR_IsZlibFile(f + L"/g.gz"));
  EXPECT_FALSE(PR_IsZlibFile(f + L"/a.txt"));
}

// One file under every spelling the user can reach it by; a file of the same name elsewhere, a
// file and its folder, and names of files not yet written compare by their absolute path.
TEST(FilePaths, SameFileUnderAnySpelling) {
  const std::string dir = tempDir("same");
  std::filesystem::create_directories(dir + "/real/sub");
  std::filesystem::create_directories(dir + "/other");
  touch(dir + "/real/x.twk", "x");
  touch(dir + "/other/x.twk", "x");
  std::filesystem::create_directory_symlink(dir + "/real", dir + "/link");
  std::filesystem::create_symlink(dir + "/real/x.twk", dir + "/other/alias.twk");
  const CString f = CString::fromUtf8(dir);
  const CString x = f + L"/real/x.twk";
  // Each case is checked in both orders, so the comparison must be symmetric. A name not yet
  // written equals the same name reached through a link to its folder. Two empty paths are not the
  // same file.
  const struct {
    const char* name;
    CString a, b;
    bool same;
  } cases[] = {
      {"itself", x, x, true},
      {"a linked folder", x, f + L"/link/x.twk", true},
      {"a linked file", x, f + L"/other/alias.twk", true},
      {"./ and //", x, f + L"/real/./sub/..//x.twk", true},
      {"same title elsewhere", x, f + L"/other/x.twk", false},
      {"its folder", x, f + L"/real", false},
      {"one written, one not", x, f + L"/real/y.twk", false},
      {"not yet written, through the link", f + L"/real/y.twk", f + L"/link/./y.twk", true},
      {"not yet written, other names", f + L"/real/y.twk", f + L"/real/z.twk", false},
      {"empty", L"", L"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PR_SameFile(c.a, c.b), c.same);
    EXPECT_EQ(PR_SameFile(c.b, c.a), c.same);
  }
}


// One folder under every spelling (a link to it, "." and "..", a trailing separator), a folder
// below it, one not yet made below it or below a link to it: the same or nested; a sibling whose
// name starts the same, and a link that points elsewhere, are not.
TEST(FilePaths, FoldersSameOrNestedUnderAnySpelling) {
  const std::string dir = tempDir("nested");
  std::filesystem::create_directories(dir + "/source/case");
  std::filesystem::create_directories(dir + "/source2");
  std::filesystem::create_directories(dir + "/other");
  std::filesystem::create_directory_symlink(dir + "/source", dir + "/link");
  std::filesystem::create_directory_symlink(dir + "/other", dir + "/source/away");
  const CString f = CString::fromUtf8(dir), source = f + L"/source";
  // Checked both ways, since the relation is overlap: a folder holding source counts as much as
  // one inside it. source2 shares the start "source" yet does not overlap. away lies below source
  // by its spelling but leads to other, so it does not overlap either.
  const struct {
    const char* name;
    CString b;
    bool overlap;
  } cases[] = {
      {"itself", source, true},
      {"a link to it", f + L"/link", true},
      {"itself through \".\"", source + L"/.", true},
      {"itself through \"..\"", source + L"/case/..", true},
      {"a trailing separator", f + L"/link/", true},
      {"a folder below it", f + L"/link/case", true},
      {"a folder not yet made below it", f + L"/link/new/deeper", true},
      {"a folder holding it", f, true},
      {"a sibling of a longer name", f + L"/source2", false},
      {"a link below it to elsewhere", source + L"/away", false},
      {"elsewhere", f + L"/other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PR_FoldersSameOrNested(source, c.b), c.overlap);
    EXPECT_EQ(PR_FoldersSameOrNested(c.b, source), c.overlap);
  }
}
TEST(ValueText, NumbersFromTextAndBack) {
  // Empty fields between commas are skipped, an empty text fails, one bad token fails the whole
  // text, "1.5.2" is not a number, and "void" reads as VOID_VALUE.
  const struct { const wchar_t* text; bool ok; std::vector<double> values; } cases[] = {
      {L"1.5", true, {1.5}}, {L" 2, 3.25;4\t5e-3 ", true, {2, 3.25, 4, 0.005}}, {L"1,,2", true, {1, 2}},
      {L"", false, {}}, {L"1, x", false, {}}, {L"1.5.2", false, {}}, {L"void, 3", true, {VOID_VALUE, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(CString(c.text).toUtf8());
    double* values = nullptr;
    // n starts at -1, so a failure must reset it to 0.
    int n = -1;
    EXPECT_EQ(PR_ExtractDoubles(c.text, &values, &n), c.ok);
    ASSERT_EQ(n, int(c.values.size()));
    for (int i = 0; i < n; ++i) EXPECT_EQ(values[i], c.values[size_t(i)]);
    pf_free(&values);
  }
  int* ints = nullptr;
  int n = 0;
  EXPECT_TRUE(PR_ExtractIntegers(L"3 1 2", &ints, &n));
  EXPECT_EQ(n, 3);
  pf_free(&ints);
  EXPECT_FALSE(PR_ExtractIntegers(L"1 2.5", &ints, &n));
  // Beyond the int range.
  EXPECT_FALSE(PR_ExtractIntegers(L"99999999999", &ints, &n));

  // The value string reads back to the same numbers.
  const double values[] = {2.5, 0.1, 1.0 / 3.0, 1e-9, VOID_VALUE, -40};
  const CString text = PR_MakeValueString(values, 6);
  // The short values keep their shortest forms.
  EXPECT_EQ(text.Left(10), CString(L"2.5, 0.1, "));
  double* back = nullptr;
  ASSERT_TRUE(PR_ExtractDoubles(text, &back, &n));
  ASSERT_EQ(n, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(back[i], values[i]);
  pf_free(&back);
}

TEST(ValueText, PrecisionPermutationAndIndices) {
  EXPECT_DOUBLE_EQ(PR_SetValuePrecision(1234.5678, 2), 1200);
  EXPECT_DOUBLE_EQ(PR_SetValuePrecision(0.0123456, 3), 0.0123);
  EXPECT_EQ(PR_SetValuePrecision(VOID_VALUE, 2), VOID_VALUE);
  EXPECT_TRUE(PR_StringIsPermutation(L"xyzt", L"tzyx"));
  EXPECT_FALSE(PR_StringIsPermutation(L"xxzt", L"tzyx"));
  EXPECT_FALSE(PR_StringIsPermutation(L"xyz", L"tzyx"));
  EXPECT_TRUE(PR_StringContainsSubstring(L"SCAN OPTIONS FS", L"fs", true));
  EXPECT_FALSE(PR_StringContainsSubstring(L"SCAN OPTIONS FS", L"fs", false));
  int64_t index = 0;
  ASSERT_TRUE(PR_ExtractInxFromString(L"/d/case_012.nii", &index));
  EXPECT_EQ(index, 12);
  // Digits in the folder do not count: the title "case" has none.
  EXPECT_FALSE(PR_ExtractInxFromString(L"/d9/case.nii", &index));
}

TEST(ValueText, QuestionsGoThroughTheUi) {
  twk::ScriptedUi script;
  twk::ScopedUi installed(script);
  // Three answers are queued and consumed in order by the three questions; ShowStop takes none, so
  // none is left pending at the end.
  script.answerMessage(IDYES).answerMessage(IDNO).answerMessage(IDCANCEL);
  EXPECT_TRUE(PR_AskYesNo(L"Proceed?"));
  bool yes = true;
  EXPECT_TRUE(PR_AskYesNoCancel(L"Resume?", &yes));
  EXPECT_FALSE(yes);
  EXPECT_FALSE(PR_AskYesNoCancel(L"Resume?", &yes));
  PR_ShowStop(L"TWK file save failed");
  EXPECT_EQ(script.lastMessage(), CString(L"TWK file save failed"));
  // The icon bits of the last box's type mark it as a stop box.
  EXPECT_EQ(script.messageTypes.back() & 0xF0u, unsigned(MB_ICONSTOP));
  EXPECT_FALSE(script.pendingAnswers());
}
