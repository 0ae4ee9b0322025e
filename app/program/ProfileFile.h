#pragma once
// The profile "Tarnwick.ini": QSettings' INI form (section "Settings" with "WindowPos", section
// "Recent File List" with File1..File8, and whatever else the file holds, kept), read and written as
// a file of the program's own. QSettings works on a working copy in a private temporary folder,
// never on the user's file: the file is read once, only as a regular file of at most
// TW_PROFILE_MOST_BYTES (a named pipe, a device or a folder of that name is refused without waiting
// or reading), and each Commit writes the copy's bytes back through a temporary file renamed onto it
// (a link keeps its target, which must itself be a regular file: a link to a device is refused, not
// replaced). A profile that was not read is kept as it stands: the session starts with an empty
// profile and writes nothing back.

#include <QString>

#include <cstdint>
#include <memory>

#include "CString.h"

class QSettings;
class QTemporaryDir;

// The most a profile may hold: eight recent files and a placement take a few kilobytes.
constexpr int64_t TW_PROFILE_MOST_BYTES = 1 << 20;

class CProfileFile {
 public:
  explicit CProfileFile(const CString& path);
  ~CProfileFile();
  CProfileFile(const CProfileFile&) = delete;
  CProfileFile& operator=(const CProfileFile&) = delete;

  // The settings to read and change (never null).
  QSettings* Settings() const { return settings_.get(); }
  // Writes what the settings hold to the profile; false when the profile is kept (not read at the
  // start) or the write was refused (Problem says why).
  bool Commit();

  const CString& Path() const { return path_; }
  // The line the user should see about the profile ("Unable to read <path> : <reason>. ..."), empty
  // when it was read or absent.
  const CString& Notes() const { return notes_; }
  bool Kept() const { return kept_; }
  const CString& Problem() const { return problem_; }

 private:
  CString path_;
  CString notes_;
  CString problem_;
  bool kept_ = false;
  std::unique_ptr<QTemporaryDir> workFolder_;
  QString workFile_;
  std::unique_ptr<QSettings> settings_;
};
