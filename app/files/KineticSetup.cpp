// The kinetic-model set-up as document content (KineticSetup.h).
#include "KineticSetup.h"

#include "DocumentFile.h"
#include "DrawDoc.h"
#include "DynExp.h"
#include "TwkUi.h"
#include "serial/MemFile.h"

namespace {

// The block's 4D byte: the first payload byte, after the magic, the version and the length.
constexpr size_t kFourDByte = 20;

struct SETUP_STATE {
  int userOpens = 0;       // depth of the user's open scopes
  int64_t userReads = 0;   // blocks the user's opens put into the set-up
  int64_t jobReads = 0;    // blocks other reads put into the set-up
  bool unsaved = false;    // made by a command, in no file since
};

SETUP_STATE& state() {
  static SETUP_STATE s;
  return s;
}

// Puts a block back into a host's set-up; the block was written by the host itself.
void restoreSetup(CDynExp* host, const std::vector<uint8_t>& block) {
  if (!host || block.empty() || twk::files::setupBlockOf(*host) == block) return;
  host->Load(block.data(), int64_t(block.size()), true);
}

}  // namespace

namespace twk::files {

CString kineticSetupQuestion(const CString& path) {
  return L"The kinetic-model settings in use were changed and no open document holds them.\nReplace them with the "
         L"settings stored in " +
         path + L"?";
}

void clearFourDByte(std::vector<uint8_t>* block) {
  if (block && block->size() > kFourDByte) (*block)[kFourDByte] = 0;
}

std::vector<uint8_t> setupBlockOf(const CDynExp& host) {
  MFILE* mf = PR_MemFileOpen(0x10000);
  std::vector<uint8_t> block;
  if (mf && host.Write(mf, false)) block = std::move(mf->bytes);
  PR_MemFileClose(&mf);
  return block;
}

std::vector<uint8_t> currentSetupBlock() {
  const CDynExp* host = TW_DocumentDynExp();
  return host ? setupBlockOf(*host) : std::vector<uint8_t>();
}

KineticSetupGuard::KineticSetupGuard(CDynExp* host) : host_(host) {
  if (host_) before_ = setupBlockOf(*host_);
}

KineticSetupGuard::~KineticSetupGuard() { restoreSetup(host_, before_); }

std::vector<uint8_t> documentSetupBlock(const CDrawDoc& doc) {
  return doc.dynExpBlock.empty() ? currentSetupBlock() : doc.dynExpBlock;
}

bool writeSetupBlock(MFILE* mf, const std::vector<uint8_t>& block, bool has4D) {
  if (!mf || block.size() <= kFourDByte) return false;
  const int64_t before = PR_MemFileSize(mf);
  const uint8_t flag = has4D ? 1 : 0;
  if (PR_MemFileWrite(mf, block.data(), int64_t(kFourDByte)) && PR_MemFileWrite(mf, &flag, 1) &&
      PR_MemFileWrite(mf, block.data() + kFourDByte + 1, int64_t(block.size() - kFourDByte - 1)))
    return true;
  PR_MemFileTruncate(mf, before);
  return false;
}

bool takeReadSetup(const CDrawDoc* reading, const std::vector<uint8_t>& block, const CString& path) {
  SETUP_STATE& s = state();
  if (s.userOpens == 0) {
    ++s.jobReads;
    return true;
  }
  if (s.unsaved) {
    const std::vector<uint8_t> current = currentSetupBlock();
    bool held = current == block;
    for (const CDrawDoc* doc : TW_GetAllDocuments())
      if (!held && doc != reading) held = documentSetupBlock(*doc) == current;
    if (!held && twk::ui().messageBox(kineticSetupQuestion(path), L"Tarnwick", MB_YESNO | MB_ICONQUESTION) != IDYES)
      return false;
  }
  ++s.userReads;
  s.unsaved = false;
  return true;
}

void setupSaved(const CDrawDoc& doc) {
  if (state().unsaved && documentSetupBlock(doc) == currentSetupBlock()) state().unsaved = false;
}

int64_t jobSetupReads() { return state().jobReads; }

}  // namespace twk::files

TW_KINETIC_SETUP_SCOPE::TW_KINETIC_SETUP_SCOPE(CDrawDoc* doc)
    : doc_(doc),
      before_(twk::files::currentSetupBlock()),
      unsaved_(state().unsaved),
      userReads_(state().userReads),
      jobReads_(state().jobReads) {}

TW_KINETIC_SETUP_SCOPE::~TW_KINETIC_SETUP_SCOPE() {
  SETUP_STATE& s = state();
  if (s.jobReads != jobReads_) {
    restoreSetup(TW_DocumentDynExp(), before_);
    s.unsaved = unsaved_;
    return;
  }
  // An open of the user's brought in the set-up of the file it opened.
  if (s.userReads != userReads_) return;
  const std::vector<uint8_t> after = twk::files::currentSetupBlock();
  if (after.empty() || after == before_) return;
  s.unsaved = true;
  if (!doc_ || !TW_IsDocumentOpen(doc_) || twk::files::documentSetupBlock(*doc_) == after) return;
  doc_->dynExpBlock = after;
  doc_->SetModifiedFlag();
}

TW_KINETIC_SETUP_KEEPER::TW_KINETIC_SETUP_KEEPER()
    : before_(twk::files::currentSetupBlock()), unsaved_(state().unsaved), userOpens_(state().userOpens) {
  state().userOpens = 0;
}

TW_KINETIC_SETUP_KEEPER::~TW_KINETIC_SETUP_KEEPER() {
  restoreSetup(TW_DocumentDynExp(), before_);
  state().unsaved = unsaved_;
  state().userOpens = userOpens_;
}

TW_USER_OPEN_SCOPE::TW_USER_OPEN_SCOPE() { ++state().userOpens; }
TW_USER_OPEN_SCOPE::~TW_USER_OPEN_SCOPE() { --state().userOpens; }
