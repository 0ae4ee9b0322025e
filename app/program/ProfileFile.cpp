/*
 * Reads the profile once into a working copy in a fresh temporary folder and points QSettings at
 * that copy. On Commit it syncs the settings, reads the copy back and replaces the profile with
 * its bytes. A refused read, a folder that cannot be made, or a copy that cannot be written sets
 * kept_ and notes_, and from then on Commit returns false without touching the profile. problem_
 * is cleared at the start of each Commit and set when that Commit fails.
 */
#include "ProfileFile.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <string>

#include "FileChecks.h"

CProfileFile::CProfileFile(const CString& path) : path_(path) {
  std::string bytes;
  CString reason;
  const PR_FILE_READ read = PR_ReadRegularFile(path, TW_PROFILE_MOST_BYTES, &bytes, &reason);
  workFolder_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/Tarnwick-profile-XXXXXX"));
  if (workFolder_->isValid()) {
    workFile_ = workFolder_->filePath(QStringLiteral("Tarnwick.ini"));
    if (read == PR_FILE_READ::Read) {
      QFile copy(workFile_);
      if (!copy.open(QIODevice::WriteOnly) || copy.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())) {
        kept_ = true;
        reason = L"its working copy cannot be written in " + CString(QDir::tempPath().toStdWString());
      }
    }
  } else {
    kept_ = true;
    reason = L"no working copy can be made in " + CString(QDir::tempPath().toStdWString());
  }
  // Only a refused read keeps the file. Any other result that is not Read writes no copy and
  // leaves kept_ false, so the settings start empty and the first Commit creates the profile.
  if (read == PR_FILE_READ::Refused) kept_ = true;
  if (kept_) {
    notes_ = L"CDrawApp::InitInstance : Unable to read " + path + L" : " + reason +
             L". The recent files and the window placement start empty, and the file is kept as it is: "
             L"nothing is saved to it.";
    // Nothing of the user's file: the session's settings live in the empty working copy.
    if (read != PR_FILE_READ::Refused && workFolder_->isValid()) QFile::remove(workFile_);
  }
  settings_ = std::make_unique<QSettings>(workFile_, QSettings::IniFormat);
}

CProfileFile::~CProfileFile() {
  // The working copy goes with its folder; what the settings still hold was committed or is kept.
  settings_.reset();
}

bool CProfileFile::Commit() {
  problem_.Empty();
  // Sync flushes pending changes into the working copy even when the file is kept; its status is
  // what the access check below reads.
  settings_->sync();
  if (kept_) return false;
  if (settings_->status() == QSettings::AccessError) {
    problem_ = L"Unable to write " + path_ + L" : its working copy cannot be written";
    return false;
  }
  std::string bytes;
  CString reason;
  // The copy goes back through the same regular-file and size check as the profile, so a copy
  // grown beyond TW_PROFILE_MOST_BYTES is refused rather than written.
  const PR_FILE_READ read =
      PR_ReadRegularFile(CString(workFile_.toStdWString()), TW_PROFILE_MOST_BYTES, &bytes, &reason);
  if (read == PR_FILE_READ::Refused) {
    problem_ = L"Unable to write " + path_ + L" : " + reason;
    return false;
  }
  if (!PR_ReplaceRegularFile(path_, bytes, &reason)) {
    problem_ = L"Unable to write " + path_ + L" : " + reason;
    return false;
  }
  return true;
}
