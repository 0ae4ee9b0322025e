// The record of the files the program writes in its own temporary work folder.
#include "TempFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "FileChecks.h"
#include "TextCodec.h"

namespace {

// A record of more is no record of this program's.
constexpr int64_t kMostRecordBytes = int64_t(64) << 20;

// lstat does not follow the link, so this is true only for the link itself; a missing path gives
// false.
bool isLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

// Lists only regular files directly in the folder; links and subfolders are skipped by lstat. The
// record itself and any name holding a newline are left out, since the record is one line per
// file. An unreadable folder gives an empty list. The modification time becomes nanoseconds:
// seconds times 1e9 plus the nanosecond part.
std::vector<TW_TEMP_FILES::Mark> TW_TEMP_FILES::filesOf(const std::string& folder) {
  std::vector<Mark> files;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return files;
  const std::string record = twk::toUtf8(TW_TEMP_RECORD_NAME);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == record || name.find('\n') != std::string::npos) continue;
    struct stat info {};
    if (::lstat((folder + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    files.push_back({uint64_t(info.st_dev), uint64_t(info.st_ino), int64_t(info.st_size),
                     int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, name});
  }
  ::closedir(dir);
  return files;
}

// Each line holds device, inode, size, modification time, exactly one space, then the name to the
// line's end, so names with spaces survive. Unparsable lines and names that are empty, hold '/',
// or are "." or ".." are skipped, which keeps deletions inside the folder. A missing, unreadable
// or oversized record gives no marks.
std::vector<TW_TEMP_FILES::Mark> TW_TEMP_FILES::recorded(const std::string& folder) {
  std::vector<Mark> marks;
  std::string bytes;
  CString reason;
  const CString path = CString::fromUtf8(folder + "/" + twk::toUtf8(TW_TEMP_RECORD_NAME));
  if (PR_ReadRegularFile(path, kMostRecordBytes, &bytes, &reason) != PR_FILE_READ::Read) return marks;
  std::istringstream lines(bytes);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Mark mark;
    if (!(fields >> mark.device >> mark.inode >> mark.size >> mark.modified) || fields.get() != ' ') continue;
    std::getline(fields, mark.name);
    if (!mark.name.empty() && mark.name.find('/') == std::string::npos && mark.name != "." && mark.name != "..")
      marks.push_back(std::move(mark));
  }
  return marks;
}

std::map<std::pair<uint64_t, uint64_t>, TW_TEMP_FILES::Mark> TW_TEMP_FILES::byIdentity(std::vector<Mark> marks) {
  std::map<std::pair<uint64_t, uint64_t>, Mark> out;
  // For a repeated identity, emplace keeps the first mark.
  for (Mark& mark : marks) out.emplace(std::make_pair(mark.device, mark.inode), std::move(mark));
  return out;
}

bool TW_TEMP_FILES::sameFile(const Mark& a, const Mark& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified && a.name == b.name;
}

void TW_TEMP_FILES::DeleteRecorded(const CString& folderText) {
  const std::string folder = twk::pathToNative(folderText);
  if (isLink(folder)) return;
  const auto present = byIdentity(filesOf(folder));
  for (const Mark& mark : recorded(folder)) {
    const auto file = present.find({mark.device, mark.inode});
    // A file is deleted only when the file now at the recorded device and inode also has the
    // recorded size, time and name. A renamed, rewritten or replaced file stays.
    if (file != present.end() && sameFile(file->second, mark)) ::unlink((folder + "/" + mark.name).c_str());
  }
}

TW_TEMP_FILES::TW_TEMP_FILES(const CString& folder) : folder_(twk::pathToNative(folder)) {
  // atStart_ stays empty when the folder is a link; Record then returns early.
  if (!isLink(folder_)) atStart_ = filesOf(folder_);
}

void TW_TEMP_FILES::Record() const {
  if (folder_.empty() || isLink(folder_)) return;
  std::set<std::pair<uint64_t, uint64_t>> before;
  for (const Mark& file : atStart_) before.emplace(file.device, file.inode);
  const auto earlier = byIdentity(recorded(folder_));
  std::string text;
  for (const Mark& file : filesOf(folder_)) {
    const auto mark = earlier.find({file.device, file.inode});
    // A file counts if its identity was absent at start, or if the earlier record names it
    // unchanged. Files present at start that the record does not name are left out.
    const bool written = !before.count({file.device, file.inode}) || (mark != earlier.end() && sameFile(mark->second, file));
    if (!written) continue;
    text += std::to_string(file.device) + " " + std::to_string(file.inode) + " " + std::to_string(file.size) + " " +
            std::to_string(file.modified) + " " + file.name + "\n";
  }
  const CString path = CString::fromUtf8(folder_ + "/" + twk::toUtf8(TW_TEMP_RECORD_NAME));
  // A link in the record's place is not written through.
  if (isLink(twk::pathToNative(path))) return;
  CString reason;
  // With nothing to record, an existing record is removed, but only when it named files.
  if (!text.empty()) PR_ReplaceRegularFile(path, text, &reason);
  else if (!earlier.empty()) ::unlink(twk::pathToNative(path).c_str());
}
