#pragma once
// The files the program writes in its own temporary work folder ("Temp" beside it, or in the user's
// cache folder), and their removal at a later start-up. A record in the folder (TW_TEMP_RECORD_NAME)
// names each file this program wrote there, with what identifies it - its device, inode, size and
// modification time - and is written as the program ends. A start-up deletes the files the record
// names that are still as recorded and nothing else: a file that someone else put there, or that was
// changed since, stays; and a folder that is a link to another is left alone whole.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CString.h"

inline constexpr const wchar_t* TW_TEMP_RECORD_NAME = L".TarnwickTempFiles";

class TW_TEMP_FILES {
 public:
  // Deletes the files an earlier run recorded in the folder that are still as recorded; a folder that
  // is a link is not looked into.
  static void DeleteRecorded(const CString& folder);

  // The folder's files as the program starts to use it (after DeleteRecorded, where it ran).
  explicit TW_TEMP_FILES(const CString& folder);
  // Records the files written in the folder since, beside those recorded before that are still as
  // they were; with none, the record goes.
  void Record() const;

 private:
  struct Mark {
    uint64_t device = 0, inode = 0;
    int64_t size = 0, modified = 0;  // bytes; nanoseconds since the epoch
    std::string name;
  };
  static std::vector<Mark> filesOf(const std::string& folder);
  static std::vector<Mark> recorded(const std::string& folder);
  static bool sameFile(const Mark& a, const Mark& b);
  // The marks by their file's identity (device, inode), so that each is found in one look.
  static std::map<std::pair<uint64_t, uint64_t>, Mark> byIdentity(std::vector<Mark> marks);

  std::string folder_;
  std::vector<Mark> atStart_;
};
