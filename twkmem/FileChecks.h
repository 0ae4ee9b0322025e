#pragma once
// Files read as the untrusted input they are: the program's own (its options file, its profile, the
// plug-ins beside it) and the files a user picks. Whatever stands at such a path - a named pipe that
// would block the open, a device of endless bytes, a file cut short by an interrupted copy - is
// refused with a reason before anything of it is read, mapped or grown. And the one way the program
// replaces a file of its own: a temporary file in the target's folder renamed onto it, so that the
// file holds its old bytes or the new ones whole, and a link keeps pointing at its target.
//
// Reasons are short lower-case clauses ("it is a named pipe, not a regular file") that the caller
// puts after the path in its own message.

#include <cstdint>
#include <string>

#include "CString.h"

// Whether something other than a regular file stands at the path, a link followed: a named pipe
// (whose open waits for a writer), a device, a folder, a socket; the reason says what. Nothing is
// opened. False for a regular file and where nothing stands (the reader then says so itself).
bool PR_IsSpecialFile(const wchar_t* path, CString* reason);

enum class PR_FILE_READ {
  Absent,   // nothing stands at the path (a link to nothing included)
  Read,     // the file's bytes were read whole
  Refused,  // something stands there that is not read: the reason says what
};

// Reads a regular file whole when it holds at most mostBytes. The kind of file is checked before it
// is opened, and the open does not wait for a writer, so a named pipe or a device costs nothing; a
// file that grows past mostBytes while it is read is refused too.
PR_FILE_READ PR_ReadRegularFile(const wchar_t* path, int64_t mostBytes, std::string* bytes, CString* reason);

// Replaces the file's bytes through a temporary file in the same folder, renamed onto it once written
// whole. A link is followed to the file it names, which is replaced in its own folder: the link
// stays a link to it. That file must be a regular file or absent (a new one is made): anything else
// (a device, a named pipe, a folder) is refused with the reason and nothing is written. An existing
// file keeps its permissions.
bool PR_ReplaceRegularFile(const wchar_t* path, const std::string& bytes, CString* reason);

// Whether the shared library may be handed to dlopen: false with the reason when it is no regular
// file (a named pipe would block the load) or when it is an ELF object of this machine's kind whose
// header, program headers, segments or section headers reach past the file's end (a copy cut short,
// whose mapped pages past the end would end the process inside dlopen). A file that is no such ELF
// object (garbage, an empty file, another machine's library) and a path where nothing stands are
// left to dlopen, which reads their first bytes and refuses them itself.
bool PR_CheckLibraryBeforeLoad(const wchar_t* path, CString* reason);

// How a shared library fared when a child process of this one loaded it first.
enum class PR_LIBRARY_TRIAL {
  Loaded,   // the child loaded it (or this process has it loaded already)
  Refused,  // dlopen refused it in the child: the reason holds dlopen's words
  Failed,   // the child ended without loading it (a signal inside dlopen, as a library whose symbol or
            // dynamic tables are overwritten gives) or did not end within a minute: the reason says how
};

// Loads the library in a child process (forked, so that it loads as it would here, RTLD_NOW) before
// this process does: a library that would end the process inside dlopen ends the child only. Where
// nothing stands at the path the child's dlopen says so.
PR_LIBRARY_TRIAL PR_TryLibraryInChild(const wchar_t* path, CString* reason);
