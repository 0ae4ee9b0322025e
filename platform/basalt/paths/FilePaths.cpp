/*
 * Splits and rebuilds path texts by scanning for '/' or '\\', and works on folders and files
 * through std::filesystem after each wide path goes through twk::pathToNative. The helpers in the
 * anonymous namespace (titleStart, extensionDot, derivedNameDot) find the last component and its
 * extension, and the public name functions are built from them. Folder listings collect CString
 * results in a vector and sort them; the array variants then copy them into pf_malloc memory
 * through toArray. Failures reach the UI only through report, so each show flag decides whether a
 * message appears. Most filesystem calls take an error_code instead of throwing.
 */
#include "paths/FilePaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "TextCodec.h"
#include "TwkMem.h"
#include "TwkUi.h"

namespace fs = std::filesystem;

namespace {

bool isSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Null becomes an empty string, so every caller below can take a null path without its own check.
std::wstring text(const wchar_t* s) { return s ? std::wstring(s) : std::wstring(); }

// Index of the first character of the last component.
size_t titleStart(const std::wstring& path) {
  // Scans backwards from the end: for "a/b\\c.nii" the last separator is at index 3, so 4 is
  // returned. With no separator the whole text is the title and 0 is returned.
  for (size_t i = path.size(); i > 0; --i)
    if (isSeparator(path[i - 1])) return i;
  return 0;
}

// Index of the dot of the extension of the last component, npos when none. A leading dot of a
// title (".hidden") is no extension.
size_t extensionDot(const std::wstring& path) {
  const size_t start = titleStart(path);
  const size_t dot = path.rfind(L'.');
  // A dot at or before the title start lies in a folder name or begins the title. For "a.b/c"
  // rfind gives 1 and the title starts at 4, so there is no extension. For ".hidden" the dot 0 is
  // not after start 0.
  if (dot == std::wstring::npos || dot <= start) return std::wstring::npos;
  return dot;
}

// Where a derived name's suffix goes: before the extension, ".nii.gz" (any case) counting as one.
size_t derivedNameDot(const std::wstring& path) {
  const size_t dot = extensionDot(path);
  // Fewer than four characters before the dot cannot hold ".nii". For "x/s.NII.gz" the ".gz" dot
  // is at 7 and the lowered tail from 3 is ".nii.gz". Since 3 is past the title start 2, 3 is
  // returned. A title that is just ".nii.gz" keeps its ".nii", as hidden names do.
  if (dot == std::wstring::npos || dot < 4) return dot;
  std::wstring tail = path.substr(dot - 4);
  for (auto& c : tail) c = wchar_t(std::towlower(c));
  return tail == L".nii.gz" && dot - 4 > titleStart(path) ? dot - 4 : dot;
}

fs::path native(const wchar_t* path) { return fs::path(twk::pathToNative(path)); }

// Converts back by reading the path's narrow string as UTF-8.
CString wide(const fs::path& p) { return CString::fromUtf8(p.string()); }

void report(bool show, const wchar_t* function, const CString& message) {
  if (show) twk::showNamedError(function, message);
}

wchar_t* newWideString(const CString& s) {
  // Copies GetLength plus one wide characters, so the terminator is taken from GetString's buffer
  // as well: "ab" takes 3 characters.
  const size_t bytes = (size_t(s.GetLength()) + 1) * sizeof(wchar_t);
  auto* p = static_cast<wchar_t*>(pf_malloc(bytes));
  // On allocation failure null is returned, and toArray then frees what it has built.
  if (p) std::memcpy(p, s.GetString(), bytes);
  return p;
}

// Copies the names into a pf_malloc array of pf_malloc strings; null when empty or out of memory.
wchar_t** toArray(std::vector<CString>& names, int* count) {
  // Sorts the caller's vector in place, so the array has the same order as the PR_List* result.
  std::sort(names.begin(), names.end());
  // The count is zeroed first, so every null return leaves it at 0.
  if (count) *count = 0;
  if (names.empty()) return nullptr;
  auto** array = static_cast<wchar_t**>(pf_malloc(names.size() * sizeof(wchar_t*)));
  if (!array) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    array[i] = newWideString(names[i]);
    if (!array[i]) {
      // Frees the i strings already made together with the array, in the same way the header tells
      // callers to free results. The caller gets null with count 0.
      pf_free_parr(&array, int64_t(i));
      return nullptr;
    }
  }
  if (count) *count = int(names.size());
  return array;
}

std::vector<std::wstring> splitExtensions(const wchar_t* list) {
  std::vector<std::wstring> out;
  std::wstring current;
  // Splits on ';', ',' or space, lowercases, and drops '*' as well as any dot before the first
  // letter. "*.NII;.nii.gz, raw" gives nii, nii.gz and raw.
  for (const wchar_t* p = list; p && *p; ++p) {
    if (*p == L';' || *p == L',' || *p == L' ') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else if (*p != L'.' && *p != L'*') {
      current += wchar_t(std::towlower(*p));
    } else if (*p == L'.' && !current.empty()) {
      current += L'.';  // compound extensions such as "nii.gz"
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

bool matchesExtension(const std::wstring& title, const std::vector<std::wstring>& extensions) {
  // An empty wanted list means every file matches.
  if (extensions.empty()) return true;
  std::wstring lower = title;
  for (auto& c : lower) c = wchar_t(std::towlower(c));
  for (const auto& ext : extensions) {
    const std::wstring tail = L"." + ext;
    // The title must be longer than ".ext", so a file named just ".nii" does not match "nii".
    if (lower.size() > tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0) return true;
  }
  return false;
}

}  // namespace

CString PR_GetFileTitle(const wchar_t* path) {
  std::wstring p = text(path);
  return CString(p.substr(titleStart(p)));
}

// The extension is cut from the whole path before the title is taken.
CString PR_GetFileTitleName(const wchar_t* path) { return PR_GetFileTitle(PR_GetFileName(path)); }

CString PR_GetFileName(const wchar_t* path) {
  std::wstring p = text(path);
  const size_t dot = extensionDot(p);
  // Only the last component loses its extension: "a.d/b.nii" gives "a.d/b".
  return CString(dot == std::wstring::npos ? p : p.substr(0, dot));
}

CString PR_GetFileExt(const wchar_t* path) {
  std::wstring p = text(path);
  const size_t dot = extensionDot(p);
  return CString(dot == std::wstring::npos ? std::wstring() : p.substr(dot + 1));
}

CString PR_GetFileFolder(const wchar_t* path) {
  std::wstring p = text(path);
  // Backs over repeated separators before the title: "a//b" gives "a", and both "/b" and "//b"
  // reduce to "/".
  size_t start = titleStart(p);
  while (start > 1 && isSeparator(p[start - 1])) --start;
  if (start == 1 && isSeparator(p[0])) return CString(p.substr(0, 1));  // the root folder
  return CString(p.substr(0, start));
}

CString PR_AddFileNameSfx(const wchar_t* name, const wchar_t* suffix, bool keepExtension) {
  std::wstring p = text(name);
  const size_t dot = derivedNameDot(p);
  // Without an extension the suffix goes at the end, and keepExtension has nothing to keep.
  std::wstring stem = dot == std::wstring::npos ? p : p.substr(0, dot);
  std::wstring ext = dot == std::wstring::npos ? std::wstring() : p.substr(dot);
  return CString(stem + text(suffix) + (keepExtension ? ext : std::wstring()));
}

CString PR_AddFileNameSfxChangeExt(const wchar_t* name, const wchar_t* suffix, const wchar_t* ext) {
  CString out = PR_AddFileNameSfx(name, suffix, false);
  std::wstring e = text(ext);
  // A leading dot in ext is dropped, so "nii" and ".nii" give the same name. An empty ext leaves
  // the name with no extension.
  if (!e.empty() && e[0] == L'.') e.erase(0, 1);
  if (!e.empty()) out += CString(L".") + CString(e);
  return out;
}

CString PR_GetFileTitleNameAddSfx(const wchar_t* name, const wchar_t* suffix) {
  const std::wstring p = text(name);
  const size_t dot = derivedNameDot(p);
  // Cuts the extension (".nii.gz" as one) from the whole path before taking the title, so
  // "a/b.nii.gz" with "_m" gives "b_m".
  return PR_GetFileTitle(CString(dot == std::wstring::npos ? p : p.substr(0, dot))) + CString(text(suffix));
}

int PR_FilenameReplaceInvalidChars(CString* name) {
  if (!name) return 0;
  int replaced = 0;
  for (auto& c : name->wstr()) {
    // Each character below 32, or one of the listed ones, becomes '-'. The length never changes.
    if (c < 32 || std::wcschr(L"<>:\"/\\|?*", c)) {
      c = L'-';
      ++replaced;
    }
  }
  return replaced;
}

CString PR_LayerNameRemoveExtraInfo(const wchar_t* name) {
  // Annotations are cut from the whole name first: they may hold separators ("[1/min]").
  std::wstring p = text(name);
  // Repeatedly strips trailing spaces and then one bracketed annotation from the end. "a/scan
  // [1/min] (2)" first loses " (2)", then " [1/min]", which leaves "a/scan".
  for (;;) {
    while (!p.empty() && p.back() == L' ') p.pop_back();
    if (p.empty()) break;
    const wchar_t close = p.back();
    const wchar_t open = close == L']' ? L'[' : close == L')' ? L'(' : 0;
    if (!open) break;
    const size_t at = p.rfind(open);
    // The opening bracket must follow a space and lie inside the title. The title is measured on
    // the text before the bracket, so a '/' inside the annotation does not count. Otherwise
    // cutting stops.
    if (at == std::wstring::npos || at == 0 || p[at - 1] != L' ' || at <= titleStart(p.substr(0, at))) break;
    p.erase(at);
  }
  const size_t start = titleStart(p);
  CString cleaned(p.substr(start));
  PR_FilenameReplaceInvalidChars(&cleaned);
  // Only the title is cleaned, so the folder part keeps its separators.
  return CString(p.substr(0, start)) + cleaned;
}

CString PR_ReplaceFolderInName(const wchar_t* path, const wchar_t* folder) {
  return PR_JoinPath(folder, PR_GetFileTitle(path));
}

CString PR_JoinPath(const wchar_t* folder, const wchar_t* name) {
  std::wstring f = text(folder);
  if (f.empty()) return CString(text(name));
  // An existing trailing '/' or '\\' is kept, so "a/" and "a" both give "a/b". An empty folder
  // returns the name unchanged.
  if (!isSeparator(f.back())) f += L'/';
  return CString(f + text(name));
}

bool PR_FolderExists(const wchar_t* folder, bool show) {
  std::error_code ec;
  // Null or empty counts as absent, and a filesystem error reads as absent through the error_code
  // instead of throwing.
  const bool exists = folder && *folder && fs::is_directory(native(folder), ec);
  if (!exists) report(show, L"PR_FolderExists", CString(L"Folder does not exist : ") + text(folder));
  return exists;
}

bool PR_UsableFolder(const wchar_t* folder, bool show) {
  if (!PR_FolderExists(folder, false)) {
    report(show, L"PR_UsableFolder", CString(L"Folder does not exist : ") + text(folder));
    return false;
  }
  // The probe file is named after the process id, so two processes probing one folder do not
  // collide. It is removed whether or not the write worked.
  const fs::path probe = native(folder) / (".twk_probe_" + std::to_string(::getpid()));
  FILE* fp = std::fopen(probe.c_str(), "wb");
  // Only writing one byte counts as success; opening alone is not enough.
  const bool ok = fp && std::fputc('x', fp) != EOF;
  if (fp) std::fclose(fp);
  std::error_code ec;
  fs::remove(probe, ec);
  if (!ok) report(show, L"PR_UsableFolder", CString(L"Folder is not writable : ") + text(folder));
  return ok;
}

bool PR_ClearFolderContent(const wchar_t* folder, bool show) {
  std::error_code ec;
  // Only the top level is read; subfolders are skipped and their files stay.
  fs::directory_iterator it(native(folder), ec);
  if (ec) {
    report(show, L"PR_ClearFolderContent", CString(L"Unable to read folder : ") + text(folder));
    return false;
  }
  bool ok = true;
  // Keeps going after a failed delete, so each failing file gets its own report. The result is
  // false if any delete failed.
  for (const auto& entry : it) {
    std::error_code e2;
    if (entry.is_directory(e2)) continue;
    if (!fs::remove(entry.path(), e2)) {
      ok = false;
      report(show, L"PR_ClearFolderContent", CString(L"Unable to delete file : ") + wide(entry.path()));
    }
  }
  return ok;
}

bool PR_ClearExistingFolderOrCreateNew(const wchar_t* folder, bool show) {
  // An existing folder is only emptied of its files. Otherwise it is created together with every
  // missing parent.
  if (PR_FolderExists(folder, false)) return PR_ClearFolderContent(folder, show);
  std::error_code ec;
  if (!folder || !*folder || !fs::create_directories(native(folder), ec)) {
    report(show, L"PR_ClearExistingFolderOrCreateNew", CString(L"Unable to create a folder : ") + text(folder));
    return false;
  }
  return true;
}

bool PR_RemoveFolder(const wchar_t* folder) {
  if (!folder || !*folder) return false;
  std::error_code ec;
  // remove_all reports no error for a path that does not exist, so true is returned then as well.
  fs::remove_all(native(folder), ec);
  return !ec;
}

std::vector<CString> PR_ListFilesInFolder(const wchar_t* folder, const wchar_t* extensions, bool includeSubfolders,
                                          bool namesOnly, bool show) {
  if (!PR_FolderExists(folder, false)) {
    // Both entry points report under the name PR_FindAllFilesInFolder.
    report(show, L"PR_FindAllFilesInFolder", CString(L"Folder does not exist : ") + text(folder));
    return {};
  }
  const auto wanted = splitExtensions(extensions);
  std::vector<CString> found;
  std::error_code ec;
  auto consider = [&](const fs::directory_entry& entry) {
    std::error_code e2;
    // Only regular files count; an entry whose type cannot be read is skipped.
    if (!entry.is_regular_file(e2)) return;
    CString title = wide(entry.path().filename());
    // Matching uses the file title, so a dot in a folder name never counts.
    if (!matchesExtension(title.wstr(), wanted)) return;
    found.push_back(namesOnly ? title : wide(entry.path()));
  };
  if (includeSubfolders) {
    // A read error ends the walk and keeps what was found so far, with no report of its own.
    for (auto it = fs::recursive_directory_iterator(native(folder), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      consider(*it);
  } else {
    for (auto it = fs::directory_iterator(native(folder), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      consider(*it);
  }
  // An empty result is reported even when the folder could be read.
  if (found.empty()) report(show, L"PR_FindAllFilesInFolder", CString(L"No files found in : ") + text(folder));
  std::sort(found.begin(), found.end());
  return found;
}

wchar_t** PR_FindAllFilesInFolder(const wchar_t* folder, const wchar_t* extensions, bool includeSubfolders,
                                  bool namesOnly, int* count, bool show) {
  std::vector<CString> found = PR_ListFilesInFolder(folder, extensions, includeSubfolders, namesOnly, show);
  return toArray(found, count);
}

std::vector<CString> PR_ListSubfoldersInFolder(bool namesOnly, const wchar_t* folder, bool show) {
  std::error_code ec;
  std::vector<CString> found;
  // A folder that cannot be read gives an empty list and the "no subfolders" report.
  for (auto it = fs::directory_iterator(native(folder), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) found.push_back(namesOnly ? wide(it->path().filename()) : wide(it->path()));
  }
  if (found.empty())
    report(show, L"PR_FindAllSubfoldersInFolder", CString(L"No subfolders found in : ") + text(folder));
  std::sort(found.begin(), found.end());
  return found;
}

wchar_t** PR_FindAllSubfoldersInFolder(bool namesOnly, const wchar_t* folder, int* count, bool show) {
  std::vector<CString> found = PR_ListSubfoldersInFolder(namesOnly, folder, show);
  return toArray(found, count);
}

CString PR_FindOneFileInFolder(const wchar_t* folder, bool show) {
  // Lists without reporting and reports once here, so a missing folder, an empty one or one with
  // several files each give one message.
  const std::vector<CString> files = PR_ListFilesInFolder(folder, nullptr, false, false, false);
  CString result;
  if (files.size() == 1) result = files[0];
  if (result.IsEmpty())
    report(show, L"PR_FindOneFileInFolder", CString(L"Exactly one file is expected in : ") + text(folder));
  return result;
}

int64_t PR_CountAllFilesInFolder(const wchar_t* folder) {
  std::error_code ec;
  int64_t n = 0;
  auto it = fs::directory_iterator(native(folder), ec);
  // -1 is returned only when the folder cannot be opened. A later error stops the count and
  // returns what was counted so far.
  if (ec) return -1;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) ++n;
  }
  return n;
}

int64_t PR_FolderSize(const wchar_t* folder) {
  std::error_code ec;
  int64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(native(folder), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) total += int64_t(it->file_size(e2));
  }
  return total;
}

bool PR_CheckUniqueFileTitles(const std::vector<CString>& paths, bool show) {
  std::vector<const wchar_t*> texts;
  // The pointers stay valid while paths lives, which covers the call.
  for (const CString& p : paths) texts.push_back(p.GetString());
  return PR_CheckUniqueFileTitles(texts.data(), int64_t(texts.size()), show);
}

bool PR_CheckUniqueFileTitles(const wchar_t* const* paths, int64_t count, bool show) {
  std::vector<std::pair<std::wstring, int64_t>> titles;
  for (int64_t i = 0; i < count; ++i) {
    // Titles are lowercased so that "A.nii" and "a.NII" collide. The index leads back to the
    // original path for the report.
    CString t = PR_GetFileTitle(paths[i]);
    t.MakeLower();
    titles.emplace_back(t.wstr(), i);
  }
  // Sorting brings equal titles together and neighbours are compared, so three paths sharing a
  // title list two of them.
  std::sort(titles.begin(), titles.end());
  CString duplicates;
  for (size_t i = 1; i < titles.size(); ++i)
    if (titles[i].first == titles[i - 1].first) duplicates += CString(L"\n") + paths[titles[i].second];
  if (duplicates.IsEmpty()) return true;
  report(show, L"PR_CheckUniqueFileTitles", CString(L"Duplicate file titles :") + duplicates);
  return false;
}

int64_t PR_FileSize(const wchar_t* path) {
  std::error_code ec;
  auto size = fs::file_size(native(path), ec);
  return ec ? -1 : int64_t(size);
}

bool PR_FileExists(const wchar_t* path) {
  std::error_code ec;
  return path && *path && fs::is_regular_file(native(path), ec);
}

bool PR_SameFile(const wchar_t* a, const wchar_t* b) {
  if (!a || !b || !*a || !*b) return false;
  const fs::path pa = native(a), pb = native(b);
  struct stat sa {}, sb {};
  // Two existing paths compare by device and inode, which sees through links and different
  // spellings.
  const bool ea = ::stat(pa.c_str(), &sa) == 0, eb = ::stat(pb.c_str(), &sb) == 0;
  if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // If one path exists and the other does not, they cannot name one file.
  if (ea != eb) return false;
  std::error_code e1, e2;
  // If neither exists, both are made absolute, their existing parts resolved, and the results
  // compared as paths.
  const fs::path ca = fs::weakly_canonical(fs::absolute(pa, e1), e1);
  const fs::path cb = fs::weakly_canonical(fs::absolute(pb, e2), e2);
  return !e1 && !e2 && ca == cb;
}

bool PR_CompareFiles(const wchar_t* a, const wchar_t* b, bool* same, bool show) {
  if (same) *same = false;
  std::ifstream fa(native(a), std::ios::binary), fb(native(b), std::ios::binary);
  // A null same pointer also returns false.
  if (!fa || !fb || !same) {
    report(show, L"PR_CompareFiles", CString(L"Unable to open ") + (fa ? text(b) : text(a)));
    return false;
  }
  // Both files are read in blocks of 64 KiB.
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    fa.read(ba.data(), std::streamsize(ba.size()));
    fb.read(bb.data(), std::streamsize(bb.size()));
    const auto na = fa.gcount(), nb = fb.gcount();
    // A difference in block length or bytes returns true with same still false. True means the
    // comparison ran, and same holds the verdict.
    if (na != nb || std::memcmp(ba.data(), bb.data(), size_t(na)) != 0) return true;
    // Both files reached their end with every block equal, so they match.
    if (na == 0) break;
  }
  *same = true;
  return true;
}

bool PR_FileCopyUsingSystem(const wchar_t* source, const wchar_t* target) {
  std::error_code ec;
  // An existing target is overwritten.
  fs::copy_file(native(source), native(target), fs::copy_options::overwrite_existing, ec);
  return !ec;
}

namespace {

// Whether inner is outer or lies below it. Compared by device and inode, walking up from inner (made
// absolute, its links resolved): a link, ".", "..", a trailing separator or a second mount of the
// disk name one folder. A folder that does not exist yet is placed by its existing part; an outer
// folder that does not exist compares by its resolved text.
bool folderWithin(const fs::path& inner, const fs::path& outer) {
  std::error_code e1, e2;
  // Both folders are made absolute and their existing parts resolved. If either step fails, the
  // folders are treated as nested.
  fs::path p = fs::weakly_canonical(fs::absolute(inner, e1), e1);
  const fs::path o = fs::weakly_canonical(fs::absolute(outer, e2), e2);
  if (e1 || e2) return true;
  struct stat so {};
  // An outer folder that does not exist is compared component by component on the resolved text.
  // "/x/y" lies within "/x/" because the empty last component of "/x/" is skipped.
  if (::stat(o.c_str(), &so) != 0) {
    auto i = p.begin();
    for (auto k = o.begin(); k != o.end(); ++k, ++i) {
      if (k->empty()) continue;  // a trailing separator
      if (i == p.end() || *i != *k) return false;
    }
    return true;
  }
  // Walks up from inner, comparing each ancestor's device and inode with outer's; ancestors that
  // do not exist fail stat and are passed over. The walk ends at the root, whose parent is itself.
  for (;;) {
    struct stat si {};
    if (::stat(p.c_str(), &si) == 0 && si.st_dev == so.st_dev && si.st_ino == so.st_ino) return true;
    const fs::path up = p.parent_path();
    if (up == p || up.empty()) return false;
    p = up;
  }
}

}  // namespace

bool PR_FoldersSameOrNested(const wchar_t* a, const wchar_t* b) {
  if (!a || !b || !*a || !*b) return true;
  // Checked both ways, since either folder may contain the other.
  return folderWithin(native(a), native(b)) || folderWithin(native(b), native(a));
}

bool PR_FileMoveUsingSystem(const wchar_t* source, const wchar_t* target) {
  std::error_code ec;
  fs::rename(native(source), native(target), ec);
  if (!ec) return true;
  // Across file systems rename fails: copy, then remove the source.
  if (!PR_FileCopyUsingSystem(source, target)) return false;
  // If the source cannot be removed, the copy stays and false is returned.
  fs::remove(native(source), ec);
  return !ec;
}

bool PR_CopyFileArr(const wchar_t* const* files, int64_t count, const wchar_t* folder, const wchar_t* progressText) {
  // The progress display is used only when progressText is not empty.
  twk::ProgressGuard progress(progressText, progressText && *progressText);
  bool ok = true;
  for (int64_t i = 0; i < count && ok; ++i) {
    ok = PR_FileCopyUsingSystem(files[i], PR_ReplaceFolderInName(files[i], folder));
    // If Step returns false, the loop stops and false is returned; files already copied stay in
    // place.
    if (ok && !progress.Step(i + 1, count)) ok = false;
  }
  return ok;
}

bool PR_SaveTextToFile(const wchar_t* path, const wchar_t* textValue) {
  // Opened in binary, so the UTF-8 bytes are written unchanged. An existing file is truncated.
  FILE* fp = std::fopen(twk::pathToNative(path).c_str(), "wb");
  if (!fp) return false;
  const std::string utf8 = twk::toUtf8(text(textValue));
  // Empty text writes nothing, succeeds and leaves an empty file.
  bool ok = utf8.empty() || std::fwrite(utf8.data(), 1, utf8.size(), fp) == utf8.size();
  // A failing fclose counts as failure, because buffered bytes may not have reached the file.
  ok = std::fclose(fp) == 0 && ok;
  return ok;
}

bool PR_FprintfTstr(FILE* fp, const wchar_t* format, ...) {
  if (!fp || !format) return false;
  va_list args;
  va_start(args, format);
  // The text is formatted wide by twk::formatWide and then encoded; args is released right after
  // use.
  const std::string utf8 = twk::toUtf8(twk::formatWide(format, args));
  va_end(args);
  return utf8.empty() || std::fwrite(utf8.data(), 1, utf8.size(), fp) == utf8.size();
}

bool PR_IsZlibFile(const wchar_t* path) {
  FILE* fp = std::fopen(twk::pathToNative(path).c_str(), "rb");
  if (!fp) return false;
  unsigned char magic[2] = {0, 0};
  // A file with fewer than two bytes is not a gzip file.
  const bool ok = std::fread(magic, 1, 2, fp) == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
  std::fclose(fp);
  return ok;
}

CString VA_ProduceZlibDecompressName(const wchar_t* path, const wchar_t* workFolder) {
  CString title = PR_GetFileTitle(path);
  // Strips ".gz" in any case. Any other title gets ".unzipped" appended, so the copy never takes
  // the source's title; a title of exactly ".gz" also gets ".unzipped".
  if (title.GetLength() > 3 && title.Right(3).CompareNoCase(L".gz") == 0) title = title.Left(title.GetLength() - 3);
  else title += L".unzipped";
  return PR_JoinPath(workFolder, title);
}
