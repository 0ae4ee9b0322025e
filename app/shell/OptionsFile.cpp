/*
 * Reads, writes and lists the user options file through one table of keys, each tying a key text
 * to a USEROPT member by member pointer, with its kind and allowed range. Loading sets defaults
 * and keeps a copy of them for the notes, reads the whole file, matches each line holding ":="
 * against the table, stores valid values and notes refused ones, then sends missing folders to the
 * temporary folder. Saving checks the folders first and writes the table in its order, leaving out
 * the keys written() skips. Listing prints a fixed selection, with some numbers shown as names.
 */
#include "OptionsFile.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "FileChecks.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "docsupport/DocSupport.h"
#include "paths/FilePaths.h"

namespace {

// Flags take any number, Int and Unsigned must fall within their key's least and most, texts take
// any nonempty value.
enum class Kind { Flag8, Int, Unsigned, Text };

// A key, its member and, for numbers, the values the member may take (a flag takes any number).
struct Key {
  const char* name;
  Kind kind;
  uint8_t USEROPT::*flag = nullptr;
  int32_t USEROPT::*number = nullptr;
  uint32_t USEROPT::*unsignedNumber = nullptr;
  CString USEROPT::*text = nullptr;
  int64_t least = 0, most = 0;
};

constexpr Key flagKey(const char* n, uint8_t USEROPT::*m) { return Key{n, Kind::Flag8, m, nullptr, nullptr, nullptr}; }
constexpr Key intKey(const char* n, int32_t USEROPT::*m, int64_t least, int64_t most) {
  return Key{n, Kind::Int, nullptr, m, nullptr, nullptr, least, most};
}
constexpr Key unsignedKey(const char* n, uint32_t USEROPT::*m, int64_t least, int64_t most) {
  return Key{n, Kind::Unsigned, nullptr, nullptr, m, nullptr, least, most};
}
Key textKey(const char* n, CString USEROPT::*m) { return Key{n, Kind::Text, nullptr, nullptr, nullptr, m}; }

// A picker offers a few file types; an index past its list selects the first.
constexpr int64_t kMostFilterIndex = 99;

// The keys in the order they are written.
const Key kKeys[] = {
    flagKey("DICOM compress", &USEROPT::dicomCompress),
    textKey("Temp Folder", &USEROPT::tempFolder),
    textKey("RAW Load Folder", &USEROPT::rawLoadFolder),
    textKey("RAW Save3D Folder", &USEROPT::rawSave3DFolder),
    textKey("RAW Save4D Folder", &USEROPT::rawSave4DFolder),
    textKey("TWK Load Folder", &USEROPT::twkLoadFolder),
    textKey("TWK Save Folder", &USEROPT::twkSaveFolder),
    textKey("DCM Load Folder", &USEROPT::dcmLoadFolder),
    textKey("TAC Load Folder", &USEROPT::tacLoadFolder),
    textKey("VROI Load Folder", &USEROPT::vroiLoadFolder),
    textKey("VTF Folder", &USEROPT::vtfFolder),
    textKey("Current Work Folder", &USEROPT::currentWorkFolder),
    textKey("RAW Load extension", &USEROPT::rawLoadExt),
    textKey("RAW Save3D extension", &USEROPT::rawSave3DExt),
    textKey("RAW Save4D extension", &USEROPT::rawSave4DExt),
    textKey("TWK Load extension", &USEROPT::twkLoadExt),
    textKey("TWK Save extension", &USEROPT::twkSaveExt),
    intKey("RAW Load FilterInx", &USEROPT::rawLoadFilterInx, 0, kMostFilterIndex),
    intKey("RAW Save3D FilterInx", &USEROPT::rawSave3DFilterInx, 0, kMostFilterIndex),
    intKey("RAW Save4D FilterInx", &USEROPT::rawSave4DFilterInx, 0, kMostFilterIndex),
    intKey("TWK Load FilterInx", &USEROPT::twkLoadFilterInx, 0, kMostFilterIndex),
    intKey("TWK Save FilterInx", &USEROPT::twkSaveFilterInx, 0, kMostFilterIndex),
    flagKey("InterpVols", &USEROPT::interpVols),
    flagKey("InterpRois", &USEROPT::interpRois),
    flagKey("InterpPmaps", &USEROPT::interpPmaps),
    flagKey("InterpAllowFilmView", &USEROPT::interpFilmView),
    flagKey("DisplayOrient", &USEROPT::displayOrient),
    flagKey("LoadDMDBfromTWK", &USEROPT::loadDmdbFromTwk),
    intKey("VolCursor", &USEROPT::volCursor, 0, 2),
    flagKey("MainframeAutoTile", &USEROPT::autoTile),
    flagKey("VerifyModality", &USEROPT::verifyModality),
    flagKey("CompressDICOMinTWK", &USEROPT::compressDicomInTwk),
    intKey("DefaultInterpolation", &USEROPT::defaultInterpolation, 0, 4),
    intKey("ToolbarAlign", &USEROPT::toolbarAlign, 0, 3),
    intKey("ImageOpenLayout", &USEROPT::imageOpenLayout, 0, 2),
    intKey("ProjViewConvention", &USEROPT::projViewConvention, 0, 2),
    intKey("VisualStyle", &USEROPT::visualStyle, 0, 4),
    unsignedKey("DocBakgroundColor", &USEROPT::docBackgroundColor, 0, 0xFFFFFF),
    textKey("Network work folder", &USEROPT::networkWorkFolder),
    textKey("FastSurfer work folder", &USEROPT::fastSurferFolder),
    flagKey("Use GPU in container", &USEROPT::fastSurferGpu),
};

// Keys written only when they differ from their defaults (an empty folder, the GPU on), so files of
// users who never set them stay as they were.
bool written(const USEROPT* o, const Key& k) {
  if (k.text == &USEROPT::networkWorkFolder || k.text == &USEROPT::fastSurferFolder) return !(o->*k.text).IsEmpty();
  // The flag is written only as 0; a file without the line leaves the default.
  if (k.flag == &USEROPT::fastSurferGpu) return o->fastSurferGpu == 0;
  return true;
}

std::string valueText(const USEROPT* o, const Key& k) {
  switch (k.kind) {
    case Kind::Flag8: return o->*k.flag ? "1" : "0";
    // Printed as unsigned decimal, the file's number format; values within their ranges print
    // unchanged, e.g. 2 gives "2".
    case Kind::Int: return std::to_string(uint32_t(o->*k.number));
    case Kind::Unsigned: return std::to_string(o->*k.unsignedNumber);
    case Kind::Text: return (o->*k.text).toUtf8();
  }
  return {};
}

// One decimal number at the start of the text (blanks before it skipped, what follows it ignored,
// as "%u" reads it); false when the text holds none. A sign is read, so that -1 is out of range.
bool readNumber(const std::string& text, int64_t* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // Cleared first, because strtoll sets errno only on overflow.
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin) return false;
  *value = errno == ERANGE ? (v < 0 ? INT64_MIN : INT64_MAX) : int64_t(v);
  return true;
}

// The notes of one reading, the first few in full: a file of a thousand bad lines is told in a box.
class Notes {
 public:
  void add(const std::string& line) {
    // Every note is counted, only the first kShown kept: 25 bad lines show 10 and "... and 15 more
    // such lines".
    if (++count_ <= kShown) lines_ += "\n" + line;
  }
  CString text(const wchar_t* path) const {
    // Empty text means there is nothing to tell.
    if (count_ == 0) return {};
    std::string all = lines_;
    if (count_ > kShown) all += "\n... and " + std::to_string(count_ - kShown) + " more such lines";
    return CString(L"TW_LoadUserOptions : ") + path + L" :" + CString::fromUtf8(all);
  }

 private:
  static constexpr int kShown = 10;
  int count_ = 0;
  std::string lines_;
};

}  // namespace

void TW_CheckUserOptionFolders(USEROPT* o) {
  if (!o) return;
  CString* folders[] = {&o->rawLoadFolder, &o->rawSave3DFolder, &o->rawSave4DFolder, &o->twkLoadFolder,
                        &o->twkSaveFolder, &o->dcmLoadFolder,   &o->tacLoadFolder,   &o->vroiLoadFolder,
                        &o->vtfFolder,     &o->currentWorkFolder};
  // The temporary folder and the extensions are not in the list; each listed folder that is empty
  // or not found takes the temporary folder's value.
  for (CString* folder : folders)
    if (folder->IsEmpty() || !PR_FolderExists(*folder, false)) *folder = o->tempFolder;
}

bool TW_LoadUserOptions(const wchar_t* path, USEROPT* o, TW_OPTIONS_FILE_READ* read) {
  // Reset first so the notes and keepFile describe this call only.
  if (read) *read = TW_OPTIONS_FILE_READ{};
  if (!o) return false;
  TW_SetUserOptionDefaults(o);
  // Copied before reading changes o, so a refusal can name the default value that stays.
  const USEROPT defaults = *o;
  std::string bytes;
  CString reason;
  switch (PR_ReadRegularFile(path, TW_OPTIONS_FILE_MOST_BYTES, &bytes, &reason)) {
    // No file: false with keepFile still false and no notes.
    case PR_FILE_READ::Absent: return false;
    case PR_FILE_READ::Refused:
      if (read) {
        read->keepFile = true;
        read->notes = CString(L"TW_LoadUserOptions : Unable to read ") + path + L" : " + reason +
                      L". The default options are used, and the file is kept as it is: the options are not saved "
                      L"when the program ends.";
      }
      return false;
    case PR_FILE_READ::Read: break;
  }
  Notes notes;
  size_t begin = 0;
  // A last line without "\n" runs to the end of the bytes; a trailing "\r" is dropped so CRLF
  // files read the same.
  while (begin < bytes.size()) {
    size_t end = bytes.find('\n', begin);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(begin, end - begin);
    begin = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Split at the first ":=", so a value may itself contain ":="; lines without it are skipped
    // silently.
    const size_t split = line.find(":=");
    if (split == std::string::npos) continue;
    const std::string key = line.substr(0, split);
    const std::string value = line.substr(split + 2);
    // Keys compare exactly, blanks included, and unknown keys are ignored without a note. A key
    // repeated in the file takes the last value it accepts.
    for (const Key& k : kKeys) {
      if (key != k.name) continue;
      // A value the member cannot take leaves the default, and says so.
      auto refuse = [&](const std::string& why, const std::string& kept) {
        // Lines over 80 characters are cut to 77 plus "...", 80 in all.
        const std::string shown = line.size() > 80 ? line.substr(0, 77) + "..." : line;
        notes.add(shown + " " + why + ": the default " + kept + " is used");
      };
      int64_t number = 0;
      const bool isNumber = k.kind != Kind::Text && readNumber(value, &number);
      // "VolCursor:=3" reads 3, outside 0 to 2, and notes "VolCursor:=3 is out of range (0 to 2):
      // the default ... is used". " 2x" reads as 2.
      const bool inRange = isNumber && number >= k.least && number <= k.most;
      const std::string range = " (" + std::to_string(k.least) + " to " + std::to_string(k.most) + ")";
      switch (k.kind) {
        case Kind::Flag8:
          // Any nonzero number stores 1: "7" and "-3" both set the flag.
          if (isNumber) o->*k.flag = number != 0;
          else refuse("is not a number", valueText(&defaults, k));
          break;
        case Kind::Int:
          if (inRange) o->*k.number = int32_t(number);
          else refuse(isNumber ? "is out of range" + range : std::string("is not a number"),
                      valueText(&defaults, k));
          break;
        case Kind::Unsigned:
          if (inRange) o->*k.unsignedNumber = uint32_t(number);
          else refuse(isNumber ? "is out of range" + range : std::string("is not a number"),
                      valueText(&defaults, k));
          break;
        case Kind::Text:
          // An empty value keeps the default, without a note.
          if (!value.empty()) o->*k.text = CString::fromUtf8(value);
          break;
      }
      break;
    }
  }
  // Run after reading, so remembered folders from the file are checked too.
  TW_CheckUserOptionFolders(o);
  if (read) read->notes = notes.text(path);
  return true;
}

bool TW_SaveUserOptions(const wchar_t* path, USEROPT* o, CString* problem) {
  // Cleared first, so an earlier problem never survives a success.
  if (problem) problem->Empty();
  if (!o || !path) return false;
  // Changes o before writing: the file only gets existing folders or the temporary folder.
  TW_CheckUserOptionFolders(o);
  std::string text;
  for (const Key& k : kKeys)
    if (written(o, k)) text += std::string(k.name) + ":=" + valueText(o, k) + "\n";
  // Through a temporary file renamed onto the file (or onto the file a link names): never onto a
  // device or a pipe, and a failed write keeps the last good file.
  CString reason;
  if (PR_ReplaceRegularFile(path, text, &reason)) return true;
  if (problem) *problem = CString(L"Unable to write ") + path + L" : " + reason;
  return false;
}

CString TW_UserOptionsText(const USEROPT& options) {
  USEROPT o = options;
  // Falls back to the first key for an unknown name; every name passed below is in the table.
  auto find = [](const char* name) -> const Key& {
    for (const Key& k : kKeys)
      if (std::string(name) == k.name) return k;
    return kKeys[0];
  };
  CString text;
  auto add = [&](const char* name, const CString& value) { text += CString(name) + L":=" + value + L"\n"; };
  auto plain = [&](const char* name) { add(name, CString::fromUtf8(valueText(&o, find(name)))); };
  // This order differs from the file's, and the keys left out here (VisualStyle, the background
  // colour, the two work folders, the GPU flag) are not listed.
  for (const char* name : {"Temp Folder", "RAW Load Folder", "RAW Save3D Folder", "DCM Load Folder",
                           "RAW Save4D Folder", "TWK Load Folder", "TWK Save Folder", "VTF Folder", "TAC Load Folder",
                           "VROI Load Folder", "Current Work Folder", "RAW Load extension", "RAW Save3D extension",
                           "RAW Save4D extension", "TWK Load extension", "TWK Save extension", "InterpVols",
                           "DICOM compress", "RAW Load FilterInx", "RAW Save3D FilterInx", "RAW Save4D FilterInx",
                           "TWK Load FilterInx", "TWK Save FilterInx", "InterpRois", "InterpPmaps",
                           "InterpAllowFilmView", "DisplayOrient"})
    plain(name);
  // These three are shown by their names, not their numbers.
  add("ImageOpenLayout", VA_ImageOpenLayoutTypeName(o.imageOpenLayout));
  add("ProjViewConvention", VA_ProjViewConventionTypeName(o.projViewConvention));
  for (const char* name : {"LoadDMDBfromTWK", "VolCursor", "MainframeAutoTile", "VerifyModality", "CompressDICOMinTWK"})
    plain(name);
  add("DefaultInterpolation", VA_GetInterpolationName(o.defaultInterpolation));
  plain("ToolbarAlign");
  return text;
}

// Lists the current options through the default argument.
void TW_ShowUserOptions() { twk::ui().messageBox(TW_UserOptionsText(), L"Tarnwick", MB_OK | MB_ICONINFORMATION); }
