#pragma once
// The options file "TarnwickConfig.txt": one option per line, the key, ":=" and the value, each line
// ended by "\n". Numbers are unsigned decimal, flags 0 or 1, texts UTF-8. Reading splits a line at
// its first ":=", compares the key exactly (letter case included) and takes the rest of the line as
// the value, so folders with blanks survive a round trip.

#include <cstdint>

#include "AppOptions.h"
#include "CString.h"

// The most an options file may hold: its 41 lines with long folders take a few kilobytes.
constexpr int64_t TW_OPTIONS_FILE_MOST_BYTES = 1 << 20;

// What reading the options file found beyond its values: the lines the user should see (values a
// member cannot take, which keep their defaults; a file that could not be read) and whether the
// file must be kept as it stands (it exists but was not read, so that writing the defaults over it
// at exit would lose the user's options).
struct TW_OPTIONS_FILE_READ {
  CString notes;  // "TW_LoadUserOptions : <path> :" and a line each, or the refusal; empty: nothing to tell
  bool keepFile = false;
};

// Sets the defaults, then reads the file; false (defaults kept) when there is no file or it cannot
// be read: only a regular file of at most TW_OPTIONS_FILE_MOST_BYTES is read (a named pipe, a device
// or a folder of that name is refused without waiting or reading). A number outside the values its
// option takes (ImageOpenLayout 0 to 2, ...) or no number keeps the default, and a line of the notes
// says so. Remembered folders that do not exist become the temporary work folder.
bool TW_LoadUserOptions(const wchar_t* path, USEROPT* options = &TW_EditOptions(),
                        TW_OPTIONS_FILE_READ* read = nullptr);
// Checks the folders, then writes all 38 lines through a temporary file that replaces the file only
// when complete (a link keeps its target, which must be a regular file or absent); false on a
// failure, with "Unable to write <path> : <reason>" in problem when given.
bool TW_SaveUserOptions(const wchar_t* path, USEROPT* options = &TW_EditOptions(), CString* problem = nullptr);
// Every remembered folder that is empty or missing becomes the temporary work folder.
void TW_CheckUserOptionFolders(USEROPT* options = &TW_EditOptions());
// The option lines as TW_ShowUserOptions lists them.
CString TW_UserOptionsText(const USEROPT& options = TW_Options());
// An information box listing the options.
void TW_ShowUserOptions();
