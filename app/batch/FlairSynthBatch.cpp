// FLAIR-synthesis batches: the resumable normalisation batch over a folder of trios, the
// field-of-view filter of normalised trios, the inference preprocessing service and the check of
// DICOM case archives.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AppOptions.h"
#include "BatchDocuments.h"
#include "BatchFolders.h"
#include "Clock.h"
#include "DocumentFolder.h"
#include "DocMessages.h"
#include "FilePickers.h"
#include "FlairSynth.h"
#include "FrameTools.h"
#include "Gzip.h"
#include "Prompts.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "volops/VolumeOperations.h"

namespace twk::batch {
namespace {

namespace fs = std::filesystem;

// A list of paths from the core's folder search, sorted by name (the order a listing shows).
std::vector<CString> listFiles(const wchar_t* folder, const wchar_t* extension) {
  std::vector<CString> list = PR_ListFilesInFolder(folder, extension, false, false, false);
  std::sort(list.begin(), list.end(), [](const CString& a, const CString& b) { return a.wstr() < b.wstr(); });
  return list;
}

std::vector<CString> listSubfolders(const wchar_t* folder) {
  std::vector<CString> list = PR_ListSubfoldersInFolder(false, folder, false);
  std::sort(list.begin(), list.end(), [](const CString& a, const CString& b) { return a.wstr() < b.wstr(); });
  return list;
}

bool endsWith(const CString& text, const wchar_t* tail) {
  const int n = int(std::wcslen(tail));
  return text.GetLength() >= n && text.Right(n) == tail;
}

CString withoutFinalSeparator(CString folder) {
  while (folder.GetLength() > 1 && (folder.Right(1) == L"\\" || folder.Right(1) == L"/"))
    folder = folder.Left(folder.GetLength() - 1);
  return folder;
}

// The base of a T1 input (its path less "_t1.nii"), empty when the file is no T1 of a full trio.
CString trioBase(const CString& path) {
  const CString name = PR_GetFileName(path);
  if (!endsWith(name, L"_t1")) return CString();
  const CString base = name.Left(name.GetLength() - 3);
  if (!PR_FileExists(base + L"_t2.nii") || !PR_FileExists(base + L"_fl.nii")) return CString();
  return base;
}

// A log file written as 8-bit text: lines appended in text mode ("a+", the resumed batch) end with
// CR LF as a text-mode log of the desktop system does, lines of binary modes with LF.
class LogFile {
 public:
  LogFile(const CString& path, const char* mode) : file_(std::fopen(twk::pathToNative(path).c_str(), mode)) {
    crlf_ = std::strcmp(mode, "a+") == 0;
  }
  ~LogFile() { Close(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  bool IsOpen() const { return file_ != nullptr; }
  bool WriteLine(const CString& line) {
    if (!file_) return false;
    const std::string text = line.toUtf8() + (crlf_ ? "\r\n" : "\n");
    return std::fwrite(text.data(), 1, text.size(), file_) == text.size() && std::fflush(file_) == 0;
  }
  void Close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

 private:
  FILE* file_;
  bool crlf_ = false;
};

bool createFolder(const wchar_t* fn, const CString& folder) {
  std::error_code error;
  fs::create_directories(fs::path(twk::pathToNative(folder)), error);
  if (error || !PR_FolderExists(folder)) {
    twk::doc::message(fn, CString(L"Unable to create a folder : ") + folder);
    return false;
  }
  return true;
}

// Asks for the source and target folders, starting from (and written back to) the callers' folders
// where given; source and target come back without a final separator. Folders that are one or lie
// inside one another are refused with a message.
bool askSeparateFolders(const wchar_t* fn, const wchar_t* sourcePrompt, const wchar_t* targetPrompt,
                        CString* sourceFolder, CString* targetFolder, CString* source, CString* target) {
  *source = sourceFolder ? *sourceFolder : CString();
  *target = targetFolder ? *targetFolder : CString();
  if (!TW_SpecifyTwoFolders(sourcePrompt, targetPrompt, source, target, true)) return false;
  if (sourceFolder) *sourceFolder = *source;
  if (targetFolder) *targetFolder = *target;
  *source = withoutFinalSeparator(*source);
  *target = withoutFinalSeparator(*target);
  return RefuseOverlappingFolders(fn, *source, *target);
}

// What a run into the target left of a case: its three outputs in the target (processed), its
// three inputs in the target's reject folder (rejected).
struct CaseState {
  bool processed = false, rejected = false;
};
CaseState caseState(CString targetFolder, const CString& t1Path) {
  if (targetFolder.Right(1) != L"\\" && targetFolder.Right(1) != L"/") targetFolder += L"/";
  const CString name = PR_GetFileName(t1Path);
  if (!endsWith(name, L"_t1")) return {};
  const CString base = name.Left(name.GetLength() - 3);
  const CString inputs[3] = {t1Path, base + L"_t2.nii", base + L"_fl.nii"};
  CaseState state{true, true};
  for (const CString& input : inputs) {
    state.processed = state.processed && PR_FileExists(targetFolder + PR_GetFileTitleName(input) + L".proc.nii");
    state.rejected = state.rejected && PR_FileExists(targetFolder + L"Reject/" + PR_GetFileTitle(input));
  }
  return state;
}

}  // namespace

bool TW_FLAIRSYNTH_IsCaseDone(CString targetFolder, CString t1Path) {
  const CaseState state = caseState(targetFolder, t1Path);
  return state.processed || state.rejected;
}

bool TW_FLAIRSYNTH_RegisterAndNormalizeBatch(bool, CString* sourceFolder, CString* targetFolder,
                                             FlairSynthRegistration registration) {
  const wchar_t* fn = L"TW_FLAIRSYNTH_RegisterAndNormalizeBatch";
  CString source, target;
  // The restart empties the target: never when it is the source or one holds the other.
  if (!askSeparateFolders(fn, L"Souce NII folder", L"Target NII folder", sourceFolder, targetFolder, &source, &target))
    return false;
  bool resume = false;
  if (!PR_AskYesNoCancel(L"Press Yes to resume processing.\nNo-to clear the target folder and restart", &resume))
    return false;
  const CString rejectFolder = target + L"/Reject";
  const CString logPath = target + L"/" + PR_GetFileTitleName(source) + L".txt";
  std::unique_ptr<LogFile> log;
  if (resume) {
    // A target without the reject folder of an earlier run has nothing to resume: it is said before
    // the log is opened, which would leave a new log file behind in the user's target.
    if (!PR_FolderExists(rejectFolder, true)) return false;
    log = std::make_unique<LogFile>(logPath, "a+");
    if (!log->IsOpen()) {
      twk::doc::message(fn, L"Unable to open Output Log file");
      return false;
    }
  }

  const std::vector<CString> files = listFiles(source, L".nii");
  if (files.empty()) {
    twk::doc::message(fn, L"No source files are found");
    return false;
  }
  // A restart empties the target of its files, not of its reject folder: the cases are counted as
  // the emptied target will show them (a case rejected before stays done).
  std::vector<CString> cases;
  for (const CString& file : files) {
    const CaseState state = caseState(target, file);
    if (!trioBase(file).IsEmpty() && !state.rejected && (!resume || !state.processed)) cases.push_back(file);
  }
  const unsigned count = unsigned(cases.size());
  CString question;
  question.Format(L"%u cases to process were detected.\nProceed?", count);
  if (!PR_AskYesNo(question)) return false;
  if (!resume) {
    // Every question is answered: only now is the target emptied for the restart.
    if (!ClearTarget(fn, target, false) || !createFolder(fn, rejectFolder)) return false;
    log = std::make_unique<LogFile>(logPath, "w+b");
    if (!log->IsOpen()) {
      twk::doc::message(fn, L"Unable to create Output Log file");
      return false;
    }
  }

  unsigned accepted = 0, rejected = 0;
  {
    const wchar_t* title = L"Register and Normalize batch processing";
    twk::ProgressGuard progress(title, true);
    const long start = twk::clockMs();
    for (const CString& t1 : cases) {
      const unsigned k = accepted + rejected;
      PR_SendMessageInterval(1, 98, k, count, true);
      CString text;
      text.Format(L"%s (%u from %u): %s", title, k, count, (const wchar_t*)PR_GetFileTitleName(t1));
      PR_DisplayRemainingTime(text, start, k, count, true);
      const CString base = trioBase(t1);
      const CString t2 = base + L"_t2.nii", flair = base + L"_fl.nii";
      CString error;
      if (NormalizeOneCase(false, CString(), CString(), t1, t2, flair, target, &error, false, registration)) {
        ++accepted;
        continue;
      }
      CString line;
      line.Format(L"%s : %s", (const wchar_t*)PR_GetFileTitleName(t1), (const wchar_t*)error);
      if (!log->WriteLine(line)) return false;
      // A reject is done once all three inputs are in the reject folder: a copy that fails ends the
      // batch with its reason, and the copies of this case made so far go again, so that a resume
      // runs the case anew instead of taking it for done or half done.
      std::vector<CString> copied;
      for (const CString& input : {t1, t2, flair}) {
        const CString copy = PR_ReplaceFolderInName(input, rejectFolder);
        if (!PR_FileCopyUsingSystem(input, copy)) {
          for (const CString& made : copied) {
            std::error_code ignored;
            fs::remove(fs::path(twk::pathToNative(made)), ignored);
          }
          twk::doc::message(fn, L"Unable to copy " + input + L" to " + copy);
          return false;
        }
        copied.push_back(copy);
      }
      ++rejected;
    }
  }
  CString summary;
  summary.Format(L"Out of %u cases:\nAccepted : %u\nRejected : %u", count, accepted, rejected);
  twk::doc::information(summary);
  log->Close();
  PR_NotepadExeOpenFile(logPath);
  return true;
}

bool GetFOVscore(bool, const wchar_t* t2Output, const wchar_t* flairOutput, double* score) {
  const wchar_t* fn = L"GetFOVscore";
  for (const wchar_t* path : {t2Output, flairOutput})
    if (!path || !PR_FileExists(path)) {
      twk::doc::message(fn, CString(L"Missing file") + (path ? path : L""));
      return false;
    }
  // The voids are counted straight from the files (no volumes made for a count).
  DIM3D dims{}, flairDims{};
  const int64_t t2Voids = VA_ImageFileCountValue(t2Output, -1.0, &dims, fn, false);
  if (t2Voids < 0) return false;
  const int64_t voxels = int64_t(dims.w) * dims.h * dims.d * dims.t;
  const int64_t flairVoids = VA_ImageFileCountValue(flairOutput, -1.0, &flairDims, fn, false);
  if (flairVoids < 0) return false;
  // Counts over different grids do not compare: the trio is not one case's outputs.
  if (flairDims.w != dims.w || flairDims.h != dims.h || flairDims.d != dims.d) {
    twk::doc::message(fn, CString(L"Volumes of equal dimensions are expected : ") + flairOutput);
    return false;
  }
  if (voxels <= 0) return false;
  *score = 1.0 - double(std::max(t2Voids, flairVoids)) / double(voxels);
  return true;
}

bool TW_FLAIRSYNTH_FilterFOVmismatch(bool) {
  const wchar_t* fn = L"TW_FLAIRSYNTH_FilterFOVmismatch";
  CString folder;
  if (!TW_SpecifyFolder(&folder)) return false;
  folder = withoutFinalSeparator(folder);
  const std::vector<CString> files = listFiles(folder, L".nii");
  if (files.empty()) {
    twk::doc::message(fn, L"No source files are found");
    return false;
  }
  struct Trio {
    CString t1, t2, flair;
  };
  std::vector<Trio> trios;
  for (const CString& file : files) {
    const CString name = PR_GetFileName(file);
    if (!endsWith(name, L"_t1.proc")) continue;
    const CString base = name.Left(name.GetLength() - 8);
    const Trio trio{file, base + L"_t2.proc.nii", base + L"_fl.proc.nii"};
    if (PR_FileExists(trio.t2) && PR_FileExists(trio.flair)) trios.push_back(trio);
  }
  const unsigned count = unsigned(trios.size());
  CString question;
  question.Format(L"%u cases to filter were detected.\nProceed?", count);
  // A Yes moves the user's cases below the threshold out of their folder: No is the default.
  if (!twk::askYesNoDefaultNo(question)) return false;
  // The scores first: what goes aside is known before anything is asked of the files, moved or written.
  std::vector<double> scores(count, 0.0);
  {
    const wchar_t* title = L"Filter normalized cases by FOV score";
    twk::ProgressGuard progress(title, true);
    const long start = twk::clockMs();
    for (unsigned k = 0; k < count; ++k) {
      PR_SendMessageInterval(1, 98, k, count, true);
      CString text;
      text.Format(L"%s (%u from %u): %s", title, k, count, (const wchar_t*)PR_GetFileTitleName(trios[k].t1));
      PR_DisplayRemainingTime(text, start, k, count, true);
      if (!GetFOVscore(false, trios[k].t2, trios[k].flair, &scores[k])) return false;
    }
  }
  // The log of an earlier run (or the user's file of its name) is written over only after the
  // question that names it, asked before the threshold (whose Cancel keeps the default and goes on).
  CString logPath;
  logPath.Format(L"%s/%s_filtered.txt", (const wchar_t*)folder, (const wchar_t*)PR_GetFileTitleName(folder));
  twk::files::TargetFiles taken(fn, folder);
  taken.Overwrite(logPath);
  if (!taken.Ask()) return false;
  // The threshold is a share of the volume: a value outside [0, 1] keeps the default.
  double threshold = 0.85, entered = threshold;
  if (TW_EnterDouble(L"FOV fitness thereshold [0,1]", &entered)) {
    if (entered >= 0.0 && entered <= 1.0) threshold = entered;
    else twk::doc::message(fn, L"The threshold must lie in [0,1]; 0.85 is used");
  }
  // The cases an earlier run set aside are the user's: the folder is added to, never emptied, and a
  // case whose file of that name is there already is refused, naming it, before anything is written.
  CString filtered;
  filtered.Format(L"/FilteredOut_below_%5.3lf", threshold);
  filtered = folder + filtered;
  for (unsigned k = 0; k < count; ++k)
    if (scores[k] < threshold)
      for (const CString& path : {trios[k].t1, trios[k].t2, trios[k].flair})
        if (const CString moved = PR_ReplaceFolderInName(path, filtered); PR_FileExists(moved)) {
          twk::doc::message(fn, L"The folder of the cases filtered out holds a file of that name already : " + moved);
          return false;
        }
  LogFile log(logPath, "w+b");
  if (!log.IsOpen()) {
    twk::doc::message(fn, L"Unable to create Output Log file");
    return false;
  }
  if (!PR_FolderExists(filtered) && !createFolder(fn, filtered)) return false;

  unsigned histogram[10] = {};
  for (unsigned k = 0; k < count; ++k) {
    const Trio& trio = trios[k];
    const double score = scores[k];
    for (int j = 1; j <= 9; ++j)
      if (score < double(j) * 0.1) ++histogram[j - 1];
    if (score < 0.99) ++histogram[9];
    CString line;
    line.Format(L"%s : %e", (const wchar_t*)PR_GetFileTitleName(trio.t1), score);
    if (!log.WriteLine(line)) return false;
    // A trio that cannot be moved aside is not filtered out: the filter stops and says which file
    // stayed (the moves made before are kept).
    if (score < threshold)
      for (const CString& path : {trio.t1, trio.t2, trio.flair})
        if (const CString moved = PR_ReplaceFolderInName(path, filtered); !PR_FileMoveUsingSystem(path, moved)) {
          twk::doc::message(fn, L"Unable to move " + path + L" to " + moved);
          return false;
        }
  }
  CString summary = L"Number of cases with score below (x.x)\n";
  for (int j = 1; j <= 9; ++j) summary.AppendFormat(L"%e : %u\n", double(j) * 0.1, histogram[j - 1]);
  summary.AppendFormat(L"%e : %u\n", 0.99, histogram[9]);
  PR_CopyStrToClipboard((const wchar_t*)summary);
  twk::doc::information(summary);
  log.Close();
  PR_NotepadExeOpenFile(logPath);
  return true;
}

bool FLAIRsynth_PerformTwoNiftiProcessing(CString programFolder, CString tempFolder, const wchar_t* caseFolder,
                                          CString outputFolder, CString* error, FlairSynthRegistration registration) {
  const wchar_t* fn = L"FLAIRsynth_PerformTwoNiftiProcessing";
  // With an error slot the caller reports the failure; without one it is shown here.
  auto fail = [&](const CString& text) {
    if (error) *error = text;
    else twk::doc::message(fn, text);
    return false;
  };
  if (error) error->Empty();
  const CString folder = withoutFinalSeparator(caseFolder);
  const CString name = PR_GetFileTitle(folder);
  std::vector<CString> files = listFiles(folder, L".nii");
  if (files.empty()) return false;  // left for the next poll
  if (files.size() != 2) return fail(CString(L"Two NIFTI files are expected ") + folder);
  if (!endsWith(PR_GetFileName(files[0]), L"_t1")) std::swap(files[0], files[1]);
  if (!endsWith(PR_GetFileName(files[0]), L"_t1")) return fail(CString(L"Missing file") + L" : _t1");
  if (!endsWith(PR_GetFileName(files[1]), L"_t2")) return fail(CString(L"Missing file") + L" : _t2");
  CString output;
  output.Format(L"%s/%s", (const wchar_t*)withoutFinalSeparator(outputFolder), (const wchar_t*)name);
  const CString working = output + L"_tmp";
  std::error_code created;
  if (PR_FolderExists(working) || !fs::create_directories(fs::path(twk::pathToNative(working)), created) || created)
    return fail(CString(L"Unable to create a folder : ") + working);
  CString caseError;
  if (!NormalizeOneCaseTwoNiftiFiles(programFolder, tempFolder, files[0], files[1], working, true, &caseError,
                                     registration)) {
    // No partial case is left behind for a consumer or for the next poll to stumble on.
    PR_RemoveFolder(working);
    return fail(caseError);
  }
  std::error_code fault;
  fs::rename(fs::path(twk::pathToNative(working)), fs::path(twk::pathToNative(output)), fault);
  if (fault) return fail(CString(L"Unable to create a folder : ") + output);
  PR_RemoveFolder(folder);
  return true;
}

bool TW_FLAIRSYNTH_PollInputFolder(FlairSynthRegistration registration) {
  CString programFolder, tempFolder = TW_Options().tempFolder;
  TW_GetProgramFolder(&programFolder);
  CString input, output;
  if (!TW_SpecifyTwoFolders(L"Preprocess Input", L"Preprocess Output", &input, &output, true)) return false;
  input = withoutFinalSeparator(input);
  output = withoutFinalSeparator(output);
  const CString logPath = output + L"_failed_cases.txt";
  // The service runs until Esc; a case that failed is not taken again while it runs.
  twk::ProgressGuard service(L"Polling Input Folder", true);
  std::set<std::wstring> failed;
  CString uploading;
  auto waitOneSecond = [&] {
    for (int i = 0; i < 20; ++i) {
      if (!service.Poll()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return service.Poll();
  };
  while (waitOneSecond()) {
    PR_SendSingleMessage(uploading.IsEmpty() ? CString(L"Polling Input Folder ") + input
                                             : CString(L"Data folder is being uploaded ") + uploading,
                         true);
    std::vector<CString> folders;
    for (const CString& f : listSubfolders(input))
      if (!failed.count(f.wstr())) folders.push_back(f);
    if (folders.empty()) {
      uploading.Empty();
      continue;
    }
    const CString* next = nullptr;
    for (const CString& f : folders)
      if (!endsWith(f, L"_tmp")) {
        next = &f;
        break;
      }
    if (!next) {
      uploading = folders.back();
      continue;
    }
    uploading.Empty();
    PR_SendSingleMessage(CString(L"Processing Input folder : ") + *next, true);
    CString error;
    if (!FLAIRsynth_PerformTwoNiftiProcessing(programFolder, tempFolder, *next, output, &error, registration) &&
        !error.IsEmpty()) {
      // Reported once: the status line and a line of the failure log beside the output folder.
      failed.insert(next->wstr());
      CString line;
      line.Format(L"%s : %s", (const wchar_t*)PR_GetFileTitle(*next), (const wchar_t*)error);
      LogFile log(logPath, "ab");
      log.WriteLine(line);
      PR_SendSingleMessage(CString(L"Failed case ") + line, true);
    }
  }
  PR_SendSingleMessage(L"Inference preprocessing stopped", false);
  return true;
}

bool SaveLogFile(const wchar_t* sourceFolder, CString targetFolder, int processed, wchar_t** rejects,
                 int64_t rejectCount) {
  std::vector<std::wstring> entries;
  for (int64_t i = 0; i < rejectCount; ++i) entries.emplace_back(rejects && rejects[i] ? rejects[i] : L"");
  std::sort(entries.begin(), entries.end());
  CString logPath;
  logPath.Format(L"%s/%s.txt", (const wchar_t*)withoutFinalSeparator(targetFolder),
                 (const wchar_t*)PR_GetFileTitleName(withoutFinalSeparator(sourceFolder)));
  LogFile log(logPath, "w+b");
  if (!log.IsOpen()) {
    twk::doc::message(L"SaveLogFile", L"Unable to create Output Log file");
    PR_NotepadExeOpenFile(logPath);
    return false;
  }
  CString first;
  first.Format(L"Accepted %u, Rejected %u cases out of %u", 0u, unsigned(rejectCount), unsigned(processed));
  bool ok = log.WriteLine(first);
  for (const std::wstring& entry : entries) ok = log.WriteLine(CString(entry.c_str())) && ok;
  log.Close();
  PR_NotepadExeOpenFile(logPath);
  return ok;
}

namespace {

// What the file system lets the program write into the folder; -1 when it cannot tell.
int64_t freeBytesOf(const CString& folder) {
  std::error_code error;
  const fs::space_info space = fs::space(fs::path(twk::pathToNative(folder)), error);
  if (error) return -1;
  return space.available > uintmax_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : int64_t(space.available);
}

// Left free on the work folder's disk by an archive's decompression, for everything else.
constexpr int64_t kWorkFolderReserve = int64_t(64) << 20;

}  // namespace

int64_t (*g_FlairWorkFolderFreeBytes)(const CString& folder) = freeBytesOf;

bool TW_FLAIRsynth_ConvertDICOMfolderToNIFTItrios(bool, void*, CString* sourceFolder, CString* targetFolder, bool) {
  const wchar_t* fn = L"TW_FLAIRsynth_ConvertDICOMfolderToNIFTItrios";
  CString source, target;
  // The target is emptied: never when it is the source or one holds the other.
  if (!askSeparateFolders(fn, L"Source folder (.tar)", L"Target folder (.nii)", sourceFolder, targetFolder, &source,
                          &target))
    return false;
  const std::vector<CString> archives = listFiles(source, L".gz");
  if (archives.empty()) {
    twk::doc::message(fn, L"No source files are found");
    return false;
  }
  // The archives are decompressed into a folder of the job's own, made fresh in the work folder.
  const twk::files::ScratchFolder scratch(fn, withoutFinalSeparator(TW_Options().tempFolder), L"TarDCMfolder");
  if (!scratch.Ready()) return false;
  const CString& tarFolder = scratch.Path();

  // Every archive is checked before the target is touched: the check is where the command stops (an
  // archive that is no gzip, does not decompress or does not fit the work folder, an archive of the
  // one tar file whose extraction is not supported, Esc), and a stop leaves the target as it was.
  std::vector<CString> rejected;
  {
    twk::ProgressGuard progress(L"Extracting NIFTI trios", true);
    const int64_t n = int64_t(archives.size());
    for (int64_t i = 0; i < n; ++i) {
      const CString& archive = archives[size_t(i)];
      PR_SendMessageInterval(1, 98, i, n, true);
      // The archive's decompression moves the bar within the archive's share.
      progress.NestInto(1 + 97 * i / n, 1 + 97 * (i + 1) / n);
      if (!scratch.Clear()) {
        CString text;
        text.Format(L"Failed to clear folder content: %s", (const wchar_t*)tarFolder);
        twk::doc::message(fn, text);
        return false;
      }
      if (!PR_IsZlibFile(archive)) {
        twk::doc::message(fn, L"gz file is expected");
        return false;
      }
      const CString tar = VA_ProduceZlibDecompressName(archive, tarFolder);
      if (PR_FileExists(tar)) {
        std::error_code error;
        fs::remove(fs::path(twk::pathToNative(tar)), error);
      }
      // The decompressed archive can take what the work folder's disk has free, less a reserve.
      const int64_t free = g_FlairWorkFolderFreeBytes(tarFolder);
      const int64_t cap = free < 0 ? std::numeric_limits<int64_t>::max() : std::max<int64_t>(free - kWorkFolderReserve, 0);
      bool beyond = false;
      if (!PR_gunzip_to_file_capped(archive, tar, cap, true, &beyond)) {
        if (beyond)
          twk::doc::message(fn, FmtStr(L"%s expands beyond %I64d bytes, more than the work folder %s has free",
                                       (const wchar_t*)archive, static_cast<long long>(cap),
                                       (const wchar_t*)tarFolder));
        return false;
      }
      if (listFiles(tarFolder, L".tar").size() == 1) {
        twk::doc::message(fn, L"7zip was removed and unsupported");
        return false;
      }
      rejected.push_back(archive);
    }
  }

  // Every archive was rejected: the target is emptied and receives the rejects and the log. A reject
  // of an earlier run stays, but where an archive of its name is set aside now (after the question).
  const CString rejects = target + L"/Rejects/";
  {
    twk::files::TargetFiles taken(fn, target);
    taken.DeleteFilesIn(target);
    for (const CString& archive : rejected) taken.Overwrite(rejects + PR_GetFileTitle(archive));
    if (!taken.Ask() || !taken.Delete()) return false;
  }
  target += L"/";
  if (!createFolder(fn, rejects)) return false;
  std::vector<CString> entries;
  for (const CString& archive : rejected) {
    entries.push_back(CString(L"Single TAR file is required") + L" : " + archive);
    // A reject that is not in the Rejects folder is no reject: the conversion stops and says so.
    if (const CString copy = rejects + PR_GetFileTitle(archive); !PR_FileCopyUsingSystem(archive, copy)) {
      twk::doc::message(fn, L"Unable to copy " + archive + L" to " + copy);
      return false;
    }
  }
  std::vector<wchar_t*> texts;
  for (CString& entry : entries) texts.push_back(const_cast<wchar_t*>((const wchar_t*)entry));
  if (SaveLogFile(source, target, int(archives.size()), texts.data(), int64_t(texts.size()))) {
    CString summary;
    summary.Format(L"Processed files : %u\nAccepted files : %u\n", unsigned(archives.size()), 0u);
    twk::doc::information(summary);
  }
  return true;
}

}  // namespace twk::batch
