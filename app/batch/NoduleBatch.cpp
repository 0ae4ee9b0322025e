// Nodule volumes of a folder of documents into one table.
#include "NoduleBatch.h"

#include <cstdio>
#include <string>
#include <vector>

#include "BatchDocuments.h"
#include "BatchFolders.h"
#include "DocMessages.h"
#include "DocumentFolder.h"
#include "DocumentFile.h"
#include "DrawSet.h"
#include "RoiOperationFrame.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "roi/NoduleVolume.h"

namespace {

// The clipboard text's two lines: header and values.
bool splitLines(const CString& clipboard, CString* header, CString* values) {
  // Trailing line ends are stripped first so the split finds the first inner newline. For example,
  // "A\tB\r\n1\t2\r\n" gives header "A\tB" and values "1\t2"; a one-line text returns false.
  std::wstring text = clipboard.wstr();
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  const size_t end = text.find(L'\n');
  if (end == std::wstring::npos) return false;
  // Everything after the first newline becomes the values, so any further lines stay in that
  // string.
  std::wstring first = text.substr(0, end), second = text.substr(end + 1);
  if (!first.empty() && first.back() == L'\r') first.pop_back();
  *header = CString(first.c_str());
  *values = CString(second.c_str());
  return true;
}

}  // namespace

bool VA_VolumeNod_BatchProcess(const VA_VOLNODEPARM* record, const wchar_t* inputFolder, const wchar_t* resultsFile,
                               CString* table) {
  const wchar_t* fn = L"VA_VolumeNod_BatchProcess";
  // Every argument but table must be given and both strings must be non-empty; nothing is asked or
  // loaded otherwise.
  if (!record || !inputFolder || !*inputFolder || !resultsFile || !*resultsFile) {
    twk::doc::message(fn, L"Input folder and results file are required");
    return false;
  }
  const std::vector<CString> documents = twk::batch::FolderDocuments(inputFolder);
  if (documents.empty()) {
    twk::doc::message(fn, CString(L"No TWK files found in ") + inputFolder);
    return false;
  }
  // A results file of an earlier run (or the user's file of its name) is written over only after its
  // question.
  twk::files::TargetFiles taken(fn, PR_GetFileFolder(resultsFile));
  // The results file is the only target registered. Its question comes before any document is
  // loaded, and No ends the batch with nothing measured.
  taken.Overwrite(resultsFile);
  if (!taken.Ask()) return false;
  CString header, rows;
  {
    twk::ProgressGuard progress(L"Measure Nodule Volume batch", true);
    const int64_t n = int64_t(documents.size());
    for (int64_t i = 0; i < n; ++i) {
      // Esc between documents ends the batch before the results file is written.
      if (!progress.Step(i, n, 1, 98)) return false;
      const CString& path = documents[size_t(i)];
      const twk::batch::DocumentScope doc(TW_LoadDocumentNoView(path, false));
      CDrawSet* set = doc.get() ? doc.get()->GetActiveSet() : nullptr;
      // The chain stops at the first missing link: without an ROI operand no volume is taken, and
      // any null leads to the single failure message below.
      CVol* roi = set ? twk::roiops::RoiOperand(set) : nullptr;
      CVol* vol = roi ? set->WorkVolSI() : nullptr;
      CString report, clipboard, head, values;
      const bool ok = vol && vol->frame && vol->Is3D() &&
                      VA_VolNod_Basic(vol->frame, &vol->frame->dim, vol->Spc(), roi->frame, record, nullptr, &report,
                                      &clipboard) &&
                      splitLines(clipboard, &head, &values);
      if (!ok) {
        twk::doc::message(fn, L"Unable to measure the nodule of " + path);
        return false;
      }
      // The header line comes from the first document only; later documents' clipboard headers are
      // not compared with it.
      if (header.IsEmpty()) header = L"File\t" + head + L"\n";
      rows += PR_GetFileTitleName(path) + L"\t" + values + L"\n";
    }
  }
  const CString text = header + rows;
  // The whole table is encoded as UTF-8 and written in binary mode, so line ends stay "\n". A
  // short write or a failing close both count as failure.
  const std::string bytes = text.toUtf8();
  bool written = false;
  if (FILE* f = std::fopen(twk::pathToNative(resultsFile).c_str(), "wb")) {
    written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    written = std::fclose(f) == 0 && written;
  }
  if (!written) {
    twk::doc::message(fn, CString(L"Unable to write ") + resultsFile);
    return false;
  }
  // table receives the text only after the file was written completely.
  if (table) *table = text;
  return true;
}
