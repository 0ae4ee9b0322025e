#pragma once
// The kinetic-model set-up as document content. The application keeps one set-up, the host of the
// document file (TW_DocumentDynExp); each document keeps the block its file receives
// (CDrawDoc::dynExpBlock): the block it was read with, else the set-up it was made with, replaced
// by every set-up made on it. So a file never receives the set-up another document brought in.
//
// - A command that changes the set-up hands the new set-up to its own document (the one it was
//   started on) and marks it modified; the dispatch of the command table wraps every row in
//   TW_KINETIC_SETUP_SCOPE for that.
// - A command that reads documents for its own work (a read outside the user's opens, with the
//   option "LoadDMDBfromTWK" on) gives the set-up back when it ends, on every path: the same scope,
//   or TW_KINETIC_SETUP_KEEPER around work that runs outside a command.
// - An open by the user (TW_USER_OPEN_SCOPE) whose file would replace a set-up that a command made
//   and that no open document holds asks first (kineticSetupQuestion); No keeps the set-up.
// Blocks are compared with their 4D byte (the flag of the block's first payload byte) cleared:
// the writer sets it from the document's layers.

#include <cstdint>
#include <vector>

#include "CString.h"

class CDrawDoc;
class CDynExp;
struct MFILE;

namespace twk::files {

// The question asked before an open replaces a set-up that nothing else holds (path: the file).
CString kineticSetupQuestion(const CString& path);

// The application's set-up as a block; empty when it cannot be written (reported by the writer).
std::vector<uint8_t> currentSetupBlock();
// The set-up a host holds, as a block (empty when it cannot be written).
std::vector<uint8_t> setupBlockOf(const CDynExp& host);

// Work that writes its own values into the set-up on its way (a model's parameters, the requested
// outputs) before a step that may be cancelled or fail: the set-up has no undo, so the scope puts
// back the host's set-up from before when it ends, unless the work kept its result (Keep).
class KineticSetupGuard {
 public:
  explicit KineticSetupGuard(CDynExp* host);
  ~KineticSetupGuard();
  KineticSetupGuard(const KineticSetupGuard&) = delete;
  KineticSetupGuard& operator=(const KineticSetupGuard&) = delete;
  void Keep() { host_ = nullptr; }

 private:
  CDynExp* host_;
  std::vector<uint8_t> before_;
};
// The block the document's file receives: its own, else the application's set-up.
std::vector<uint8_t> documentSetupBlock(const CDrawDoc& doc);
// Clears the 4D byte of a block read from a file or written by the host.
void clearFourDByte(std::vector<uint8_t>* block);
// Appends the block with its 4D byte set from has4D; false when the file cannot grow.
bool writeSetupBlock(MFILE* mf, const std::vector<uint8_t>& block, bool has4D);

// The reader's choice for a block read from path into the document reading (with the option on):
// true when the block goes into the application's set-up. A read outside the user's opens always
// takes it (the command around it gives the set-up back); a read of the user's asks first when the
// set-up was made by a command and no other open document holds it.
bool takeReadSetup(const CDrawDoc* reading, const std::vector<uint8_t>& block, const CString& path);
// After the document's file was written: a set-up it holds is no longer only the application's.
void setupSaved(const CDrawDoc& doc);
// How many blocks reads outside the user's opens have put into the set-up since the program
// started: a command whose run moves it read documents for its own work.
int64_t jobSetupReads();

}  // namespace twk::files

// One command's scope: when it ends, a set-up that the command's own reads brought in is replaced by
// the set-up from before (the command's own changes with it); otherwise a changed set-up becomes
// the block of the command's document (when it is still open), which is marked modified.
class TW_KINETIC_SETUP_SCOPE {
 public:
  explicit TW_KINETIC_SETUP_SCOPE(CDrawDoc* doc);
  ~TW_KINETIC_SETUP_SCOPE();
  TW_KINETIC_SETUP_SCOPE(const TW_KINETIC_SETUP_SCOPE&) = delete;
  TW_KINETIC_SETUP_SCOPE& operator=(const TW_KINETIC_SETUP_SCOPE&) = delete;

 private:
  CDrawDoc* doc_;
  std::vector<uint8_t> before_;
  bool unsaved_;
  int64_t userReads_, jobReads_;
};

// Work that reads documents for itself outside a command (a start-up script's check, the build
// test's cases): the set-up from before is back when the scope ends, whatever the work did, and
// reads inside it never ask.
class TW_KINETIC_SETUP_KEEPER {
 public:
  TW_KINETIC_SETUP_KEEPER();
  ~TW_KINETIC_SETUP_KEEPER();
  TW_KINETIC_SETUP_KEEPER(const TW_KINETIC_SETUP_KEEPER&) = delete;
  TW_KINETIC_SETUP_KEEPER& operator=(const TW_KINETIC_SETUP_KEEPER&) = delete;

 private:
  std::vector<uint8_t> before_;
  bool unsaved_;
  int userOpens_;
};

// The user's opens (File > Open, the recent files, a folder of documents): reads inside it are the
// user's own and keep the set-up they bring in.
class TW_USER_OPEN_SCOPE {
 public:
  TW_USER_OPEN_SCOPE();
  ~TW_USER_OPEN_SCOPE();
  TW_USER_OPEN_SCOPE(const TW_USER_OPEN_SCOPE&) = delete;
  TW_USER_OPEN_SCOPE& operator=(const TW_USER_OPEN_SCOPE&) = delete;
};
