// The sweeps' prints of folders and their restore between runs: a file's print is read again
// wherever the file may have changed (a rewrite of the same size within the tick of the file
// system's clock included), and a folder given back holds exactly what its pristine copy holds.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CommandSweep.h"
#include "ShellQtTestKit.h"
#include "SweepFixtures.h"

using namespace twk::sweep;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry below the folder by its relative path: its kind, permissions and bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const fs::file_status s = fs::symlink_status(entry.path());
    std::string what = std::to_string(int(s.type())) + " " + std::to_string(int(s.permissions()));
    if (s.type() == fs::file_type::regular) what += " " + read(entry.path());
    out[fs::relative(entry.path(), folder).string()] = what;
  }
  return out;
}

}  // namespace

// A file written again with other bytes of the same size right after its print, as a row's second
// write of its log or a save over a document does, is printed anew.
TEST(SweepFolders, ARewriteOfTheSameSizeRightAfterAPrintIsSeen) {
  const fs::path folder = twk::shelltest::scratch("sweep_rewrite");
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path file = folder / "log.txt";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    write(file, "first " + std::to_string(round));
    const FILE_PRINT first = PrintFile(file);
    EXPECT_EQ(PrintFolder(folder).at("log.txt").hash, first.hash);
    write(file, "other " + std::to_string(round));
    const FILE_PRINT other = PrintFile(file);
    EXPECT_EQ(other.size, first.size);
    EXPECT_NE(other.hash, first.hash);
    EXPECT_EQ(PrintFolder(folder).at("log.txt").hash, other.hash);
  }
}

// Bytes written where the file's stat does not show it (a second write into a shared mapping's page
// already written: no fault, so no new time; on file systems with coarse times a rewrite within
// the same tick alike) are seen while the file's last change is recent: its print is read again.
TEST(SweepFolders, BytesChangedWithoutANewStampAreSeenWhileTheChangeIsRecent) {
  const fs::path folder = twk::shelltest::scratch("sweep_mapped");
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path file = folder / "mapped.bin";
  write(file, "0123456789");
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* at = ::mmap(nullptr, 10, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(at, MAP_FAILED);
  char* bytes = static_cast<char*>(at);
  bytes[0] = 'a';
  const FILE_PRINT first = PrintFile(file);
  bytes[1] = 'b';
  const FILE_PRINT second = PrintFile(file);
  EXPECT_NE(second.hash, first.hash);
  ::munmap(at, 10);
  ::close(fd);
  EXPECT_EQ(read(file), "ab23456789");
  EXPECT_EQ(PrintFile(file).hash, second.hash);
}

// The folder given back holds what its pristine copy holds, whatever a run did to it: files
// rewritten (the same size), removed, added, made read-only, replaced by a folder or by a link to
// a file of the same bytes elsewhere, folders added and removed; a file linked to one outside keeps
// the outside file as it was. What the run left as it was stays that file.
TEST(SweepFolders, AFolderGivenBackHoldsWhatItsPristineCopyHolds) {
  const fs::path root = twk::shelltest::scratch("sweep_restore_parts");
  fs::remove_all(root);
  const fs::path pristine = root / "pristine", folder = root / "folder", outside = root / "outside";
  fs::create_directories(pristine / "cases" / "deep");
  fs::create_directories(outside);
  write(pristine / "notes.txt", "the user's notes");
  write(pristine / "table.csv", "1,2,3");
  write(pristine / "kept.txt", "left alone");
  write(pristine / "cases" / "a.nii", "voxels of a");
  write(pristine / "cases" / "deep" / "b.nii", "voxels of b");
  write(pristine / "cases" / "linked.txt", "shared bytes");
  write(pristine / "cases" / "hard.txt", "hard bytes");
  fs::create_directories(folder);
  RestoreFolder(folder, pristine);
  ASSERT_EQ(tree(folder), tree(pristine));
  ino_t keptInode = 0;
  {
    struct stat info {};
    ASSERT_EQ(::stat((folder / "kept.txt").c_str(), &info), 0);
    keptInode = info.st_ino;
  }

  const std::map<std::string, std::function<void()>> runs{
      {"a file rewritten with other bytes of its size", [&] { write(folder / "notes.txt", "THE USER'S NOTES"); }},
      {"a file removed", [&] { fs::remove(folder / "table.csv"); }},
      {"a file added", [&] { write(folder / "cases" / "deep" / "new.log", "written by a run"); }},
      {"a folder added", [&] { fs::create_directories(folder / "results" / "empty"); }},
      {"a folder removed", [&] { fs::remove_all(folder / "cases" / "deep"); }},
      {"a file made read-only", [&] { fs::permissions(folder / "cases" / "a.nii", fs::perms::owner_read); }},
      {"a file replaced by a folder", [&] {
         fs::remove(folder / "table.csv");
         fs::create_directories(folder / "table.csv" / "inside");
       }},
      {"a file replaced by a link to the same bytes elsewhere", [&] {
         write(outside / "linked.txt", "shared bytes");
         fs::remove(folder / "cases" / "linked.txt");
         fs::create_symlink(outside / "linked.txt", folder / "cases" / "linked.txt");
       }},
      {"a file replaced by a hard link to another file, then written", [&] {
         write(outside / "hard.txt", "outside's own");
         fs::remove(folder / "cases" / "hard.txt");
         fs::create_hard_link(outside / "hard.txt", folder / "cases" / "hard.txt");
         write(folder / "cases" / "hard.txt", "hard BYTES");
       }},
  };
  for (const auto& [what, run] : runs) {
    SCOPED_TRACE(what);
    run();
    RestoreFolder(folder, pristine);
    EXPECT_EQ(tree(folder), tree(pristine));
    EXPECT_FALSE(fs::is_symlink(folder / "cases" / "linked.txt"));
  }
  EXPECT_EQ(read(outside / "linked.txt"), "shared bytes");
  EXPECT_EQ(read(outside / "hard.txt"), "hard BYTES");
  struct stat info {};
  ASSERT_EQ(::stat((folder / "kept.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_ino, keptInode);
}

// The stamps of a folder's files name each file as the folder's print does, and as its path resolved
// against the folder's tells it: nested files by their path below it, a link to a file elsewhere by
// where it leads, a linked folder not entered; the folder reached through a link alike.
TEST(SweepFolders, TheStampsNameEachFileAsThePrintDoes) {
  const fs::path root = twk::shelltest::scratch("sweep_stamp_names");
  fs::remove_all(root);
  const fs::path folder = root / "folder", outside = root / "outside", via = root / "via";
  fs::create_directories(folder / "cases" / "deep");
  fs::create_directories(outside / "inner");
  write(folder / "notes.txt", "notes");
  write(folder / "cases" / "a.nii", "voxels of a");
  write(folder / "cases" / "deep" / "b.nii", "voxels of b");
  write(outside / "linked.txt", "shared bytes");
  write(outside / "inner" / "c.txt", "behind a linked folder");
  fs::create_symlink(outside / "linked.txt", folder / "cases" / "linked.txt");
  fs::create_symlink(folder / "notes.txt", folder / "cases" / "deep" / "notes_link.txt");
  fs::create_directory_symlink(outside / "inner", folder / "inner_link");
  fs::create_directory_symlink(folder, via);
  for (const fs::path& at : {folder, via}) {
    SCOPED_TRACE(at.string());
    std::set<std::string> resolved;
    for (const auto& entry : fs::recursive_directory_iterator(at))
      if (entry.is_regular_file()) resolved.insert(fs::relative(entry.path(), at).string());
    EXPECT_EQ(resolved, (std::set<std::string>{"notes.txt", "cases/a.nii", "cases/deep/b.nii", "../outside/linked.txt",
                                               "notes.txt"}));
    std::set<std::string> stamped, printed;
    const std::map<std::string, int64_t> stamps = StampFolder(at);
    const FOLDER_PRINT prints = PrintFolder(at);
    for (const auto& [name, stamp] : stamps) stamped.insert(name);
    for (const auto& [name, print] : prints) printed.insert(name);
    EXPECT_EQ(stamped, resolved);
    EXPECT_EQ(printed, resolved);
    // Each file's stamp is its last write, as its print tells it.
    for (const auto& [name, print] : prints) EXPECT_EQ(stamps.count(name) ? stamps.at(name) : -1, print.modified) << name;
    EXPECT_EQ(prints.at("cases/a.nii").size, 11u);
  }
}

namespace {

// A folder's print with each file's time, and its stamps, as one text per file.
std::map<std::string, std::string> printAndStamps(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& [name, print] : PrintFolder(folder))
    out[name] += std::to_string(print.size) + " " + std::to_string(print.hash) + " " + std::to_string(print.modified);
  for (const auto& [name, stamp] : StampFolder(folder)) out[name] += " stamp " + std::to_string(stamp);
  return out;
}

// The same, the folder walked anew (no walk kept).
std::map<std::string, std::string> walkedAnew(const fs::path& folder) {
  ::setenv("TWK_SWEEP_FOLDER_CACHE", "0", 1);
  std::map<std::string, std::string> out = printAndStamps(folder);
  ::unsetenv("TWK_SWEEP_FOLDER_CACHE");
  return out;
}

}  // namespace

// The print and stamps of a folder taken before and kept while no change came to it are those of the
// folder walked anew after each way a run changes it: the sweep reuses them instead of walking. The
// folder is looked at by its path and through a link to it; each change is one a fresh walk sees.
// Every file's times are set far back first, so that a write's new time differs within any tick.
TEST(SweepFolders, AKeptPrintIsTheFolderWalkedAnewAfterEveryKindOfChange) {
  const fs::path root = twk::shelltest::scratch("sweep_kept_walks");
  fs::remove_all(root);
  const fs::path folder = root / "folder", outside = root / "outside", via = root / "via";
  fs::create_directories(folder / "cases" / "deep");
  fs::create_directories(outside);
  for (const char* name : {"same.txt", "through_fd.txt", "removed.txt", "renamed.txt", "times.txt", "linked.txt", "hard.txt",
                           "cases/a.nii", "cases/deep/b.nii"})
    write(folder / name, std::string("bytes of ") + name);
  write(outside / "moved_in.txt", "from outside");
  fs::create_hard_link(folder / "hard.txt", outside / "hard_elsewhere.txt");
  fs::create_directory_symlink(folder, via);
  const fs::file_time_type now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) fs::last_write_time(entry.path(), now - std::chrono::hours(24 * 365));
  // A descriptor opened before any print; written later.
  const int fd = ::open((folder / "through_fd.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);

  const std::vector<std::pair<std::string, std::function<void()>>> changes{
      {"a file's bytes written again, the same", [&] { write(folder / "same.txt", "bytes of same.txt"); }},
      {"a file written through a descriptor opened before the print",
       [&] { ASSERT_EQ(::pwrite(fd, "B", 1, 0), 1); }},
      {"a file made", [&] { write(folder / "cases" / "new.txt", "new"); }},
      {"a file removed", [&] { fs::remove(folder / "removed.txt"); }},
      {"a file renamed", [&] { fs::rename(folder / "renamed.txt", folder / "cases" / "renamed_now.txt"); }},
      {"a file moved in from outside", [&] { fs::rename(outside / "moved_in.txt", folder / "moved_in.txt"); }},
      {"a new folder with a file in it", [&] {
         fs::create_directories(folder / "made" / "inner");
         write(folder / "made" / "inner" / "c.txt", "in a new folder");
       }},
      {"a file in that new folder written", [&] { write(folder / "made" / "inner" / "c.txt", "IN A NEW FOLDER"); }},
      // Both times, as a copy that keeps them sets them (an attribute event; the time of the last
      // write alone is told as a write).
      {"a file's times set", [&] {
         const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "times.txt").c_str(), times, 0), 0);
       }},
      {"a file's time of last write set", [&] { fs::last_write_time(folder / "same.txt", now - std::chrono::hours(24 * 365 * 2)); }},
      {"a file written through a link to its folder", [&] { write(via / "linked.txt", "bytes of LINKED.txt"); }},
      {"a file written through its other name outside the folder", [&] { write(outside / "hard_elsewhere.txt", "other bytes"); }},
      {"a folder removed", [&] { fs::remove_all(folder / "cases" / "deep"); }},
      {"a folder renamed", [&] { fs::rename(folder / "cases", folder / "cases_now"); }},
      {"the folder replaced by another at its path", [&] {
         fs::rename(folder, root / "folder_before");
         fs::create_directories(folder);
         write(folder / "only.txt", "the new folder's");
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    std::map<fs::path, std::map<std::string, std::string>> before;
    for (const fs::path& at : {folder, via}) {
      before[at] = walkedAnew(at);
      EXPECT_EQ(printAndStamps(at), before[at]) << at;
      EXPECT_EQ(printAndStamps(at), before[at]) << at << ", looked at again";
    }
    change();
    for (const fs::path& at : {folder, via}) {
      const std::map<std::string, std::string> anew = walkedAnew(at);
      ASSERT_NE(anew, before[at]) << at << ": the change is not one a walk sees";
      EXPECT_EQ(printAndStamps(at), anew) << at;
    }
  }
  ::close(fd);
}
