// Messages, label names, paths and logs, and the checks of the training record.
#include "AnnLib.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TextCodec.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"

namespace {

// Routes the library's message boxes, counts the cores free for work, names labels, writes text
// and logs, checks a training record, and stages the files a training run replaces. A message
// raised on a thread other than the recorded message thread is queued under one mutex, and
// ANN_FlushDeferredMessages shows the queue later on the calling thread. ANN_PendingFiles keeps
// two index-aligned lists, the final paths and their ".part" temporaries. Either Commit renames
// the temporaries over the final files, or KeepAside moves them to the first free "_stopped" set.
// Whichever of the two runs first marks the object done; otherwise the destructor deletes whatever
// was written.
std::mutex g_messageMutex;
// Holds the thread that ran static initialisation until ANN_SetMessageThread records another one;
// it is read and written only under g_messageMutex.
std::thread::id g_messageThread = std::this_thread::get_id();
// Messages from other threads, in the order they were raised, with their box type.
std::vector<std::pair<CString, unsigned>> g_deferred;

}  // namespace

void ANN_SetMessageThread() {
  std::lock_guard<std::mutex> lock(g_messageMutex);
  g_messageThread = std::this_thread::get_id();
}

void ANN_ShowMessage(const CString& text, unsigned type) {
  {
    std::lock_guard<std::mutex> lock(g_messageMutex);
    // The lock is released before the box is shown, so a box waiting for the user never blocks
    // workers that raise messages.
    if (std::this_thread::get_id() != g_messageThread) {
      g_deferred.emplace_back(text, type);
      return;
    }
  }
  twk::ui().messageBox(text, L"Tarnwick", type);
}

void ANN_NamedMessage(const wchar_t* name, const CString& message) { ANN_ShowMessage(CString(name) + L" : " + message); }

void ANN_FlushDeferredMessages() {
  std::vector<std::pair<CString, unsigned>> pending;
  {
    std::lock_guard<std::mutex> lock(g_messageMutex);
    // Swapping moves the whole queue out under the lock, so the boxes are shown without holding it
    // and messages raised meanwhile wait for the next flush.
    pending.swap(g_deferred);
  }
  for (const auto& [text, type] : pending) twk::ui().messageBox(text, L"Tarnwick", type);
}

int ANN_FreeCoresOf(int allowed, const std::string& loadavg, int ownRunning, int cap) {
  // A failed affinity query can report 0 processors; it is raised to 1 here.
  allowed = std::max(1, allowed);
  int idle = allowed;
  // "0.52 0.58 0.59 3/467 12345": the fourth field counts the runnable threads of the machine,
  // this process's running ones among them.
  double load1 = 0, load5 = 0, load15 = 0;
  int running = 0, total = 0;
  if (std::sscanf(loadavg.c_str(), "%lf %lf %lf %d/%d", &load1, &load5, &load15, &running, &total) == 5)
    idle = allowed - std::max(0, running - std::max(1, ownRunning));
  idle = std::clamp(idle, 1, allowed);
  // A cap of 0 or below means no cap; with cap 4 the 5 above becomes 4.
  return cap > 0 ? std::min(idle, cap) : idle;
}

int ANN_FreeCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Falls back to the hardware thread count when the affinity mask cannot be read.
  const int allowed =
      sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(std::thread::hardware_concurrency());
  std::string loadavg;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f)) loadavg = line;
    std::fclose(f);
  }
  // This process's threads in the running state, the calling one among them.
  int own = 0;
  std::error_code ec;
  // With ec, a missing or unreadable task folder ends the loop quietly and own stays 0.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (FILE* f = std::fopen((task.path() / "stat").c_str(), "r")) {
      char stat[512] = {};
      const size_t n = std::fread(stat, 1, sizeof stat - 1, f);
      std::fclose(f);
      // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses.
      const char* close = std::strrchr(stat, ')');
      // The state is the character two places after the last ')', so a thread name holding ')'
      // still parses.
      if (n > 0 && close && close[1] == ' ' && close[2] == 'R') ++own;
    }
  }
  // atoi gives 0 for text that is not a number, which ANN_FreeCoresOf treats as no cap.
  const char* cap = std::getenv("OMP_NUM_THREADS");
  return ANN_FreeCoresOf(allowed, loadavg, own, cap ? std::atoi(cap) : 0);
}

void ANN_LabelName9(CString& out, int index) {
  static const char* const names[] = {"Background//air", "FGT", "Lesion (malignant)", "Lesion (benign)",
                                      "Pectoralis muscles", "Skin", "Liver", "Heart", "Vessels"};
  // An index outside 0..8 gives an empty name.
  out = index >= 0 && index < 9 ? CString(names[index]) : CString();
}

void ANN_LabelName3(CString& out, int index) {
  static const char* const names[] = {"Background//air", "Whole breast", "FGT"};
  out = index >= 0 && index < 3 ? CString(names[index]) : CString();
}

// Only schemes 1 and 2 have names; any other scheme empties out.
void ANN_LabelName(CString& out, int scheme, int index) {
  if (scheme == 1) ANN_LabelName9(out, index);
  else if (scheme == 2) ANN_LabelName3(out, index);
  else out.Empty();
}

std::string ANN_NarrowPath(const wchar_t* path) { return twk::pathToNative(path); }

FILE* ANN_OpenFile(const wchar_t* path, const char* mode) {
  // A null or empty path gives nullptr without calling fopen.
  return path && *path ? std::fopen(ANN_NarrowPath(path).c_str(), mode) : nullptr;
}

bool ANN_WriteUtf16(FILE* file, const CString& text) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < text.GetLength(); ++i) {
    const uint32_t c = uint32_t(text[i]);
    auto unit = [&](uint32_t u) { bytes.push_back(uint8_t(u & 0xFF)), bytes.push_back(uint8_t(u >> 8)); };
    // Characters beyond the 16-bit range become a surrogate pair. Example: 0x1F600 gives 0xD83D
    // and 0xDE00, written as the bytes 3D D8 00 DE.
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  // Flushes so the text reaches the file at once; the result is false if either the write or the
  // flush fails.
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
}

bool ANN_Printf(FILE* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(file, format, args);
  va_end(args);
  // vfprintf returns a negative count on error; the flush makes each line visible while a run
  // continues.
  return written >= 0 && std::fflush(file) == 0;
}

CString ANN_FoldFileName(const wchar_t* path, const char* suffix) { return PR_GetFileName(path) + CString(suffix); }

bool ANN_CheckTrainParm(const wchar_t* name, const ANNTRAINPARM* parm, ANN_Family family) {
  auto refuse = [name](const CString& message) {
    ANN_NamedMessage(name, message);
    return false;
  };
  // Checks run in order and the first refusal is the only one shown.
  if (!parm) return refuse(L"No training parameters");
  // 3D U-Nets are checked for the base feature count only.
  if (family == ANN_Family::Unet3D) {
    if (parm->NumBaseFeatureLayers < 1) return refuse(L"NumBaseFeatureLayers must be at least 1");
    return true;
  }
  if (parm->NumClasses < 2 || parm->NumClasses > 32) return refuse(FmtStr(L"NumClasses must be 2 to 32 (%d)", parm->NumClasses));
  if (parm->NumBaseFeatureLayers < 1) return refuse(L"NumBaseFeatureLayers must be at least 1");
  if (parm->SlabR < 0) return refuse(L"SlabR must not be negative");
  if (!parm->ModelPath || !*parm->ModelPath || !parm->ModelCfgPath || !*parm->ModelCfgPath)
    return refuse(L"Model and configuration paths are required");
  if (parm->XentropyClassW) {
    double sum = 0;
    for (int c = 0; c < parm->NumClasses; ++c) {
      // Written as !(w >= 0) so that a NaN weight is refused too. XentropyClassW must hold at
      // least NumClasses entries.
      if (!(parm->XentropyClassW[c] >= 0)) return refuse(L"Class weights must not be negative");
      sum += parm->XentropyClassW[c];
    }
    if (!(sum > 0)) return refuse(L"Class weights sum to zero");
  }
  if (family == ANN_Family::Brunet2D) {
    if (parm->MicrobatchLng < 1) return refuse(L"MicrobatchLng must be at least 1");
    if (parm->TensorType != TORCHDT_FLOAT32) return refuse(L"Unsupported data type");
    if (!parm->ClassLossTable) return refuse(L"Class loss table is required");
    double sum = 0;
    for (int c = 0; c < parm->NumClasses; ++c) {
      if (!(parm->ClassLossTable[c].Weight >= 0)) return refuse(L"Class loss weights must not be negative");
      sum += parm->ClassLossTable[c].Weight;
    }
    // A zero sum is refused because the weights are later normalised by dividing by it.
    if (!(sum > 0)) return refuse(L"Class loss weights sum to zero");
  }
  return true;
}

ANNMODELCFG ANN_ModelConfigOf(const ANNTRAINPARM* parm, int channels, const DIM3D& dims) {
  // parm must not be null; every field is set here and none is left to the default.
  ANNMODELCFG cfg;
  cfg.ConvKern = 3;
  cfg.DropRate = parm->DropRate;
  cfg.BaseChan = parm->NumBaseFeatureLayers;
  cfg.useResidual = parm->UseResidConn != 0;
  cfg.uInChan = channels;
  cfg.SlabR = parm->SlabR;
  cfg.numClassesMC = parm->NumClasses;
  cfg.Wi = dims.w;
  cfg.Hi = dims.h;
  cfg.Ti = dims.t;
  cfg.SignalNorm = parm->SigNormMethod;
  cfg.NumCat = 0;
  return cfg;
}

bool ANN_OpenEpochLog(const wchar_t* name, const wchar_t* path, const char* header, ANN_File* log) {
  // No path means no log: success, with log->f left untouched.
  if (!path || !*path) return true;
  log->f = ANN_OpenFile(path, "w+b");
  if (!log->f) {
    ANN_NamedMessage(name, L"Unable to create Output Log");
    return false;
  }
  // On a failed header write the file stays open in log, and ANN_File closes it when it goes out
  // of scope.
  return ANN_Printf(log->f, "%s", header);
}

// ---------------------------------------------------------------------------------------------
// Files written in place of earlier ones
// ---------------------------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

bool isRegularFile(const CString& path) {
  std::error_code ec;
  // An empty path counts as not written; ec keeps a failed status check from throwing.
  return !path.IsEmpty() && fs::is_regular_file(ANN_NarrowPath(path), ec);
}

// The name of a file in stopped set n beside it: "<stem>_stopped<ext>" for set 1,
// "<stem>_stopped_<n><ext>" after it.
fs::path stoppedPath(const CString& path, int set) {
  // Example: "a/m.pt" gives "a/m_stopped.pt" for set 1 and "a/m_stopped_3.pt" for set 3.
  const fs::path p(ANN_NarrowPath(path));
  const std::string suffix = set == 1 ? "_stopped" : "_stopped_" + std::to_string(set);
  return p.parent_path() / (p.stem().string() + suffix + p.extension().string());
}

// The stopped set a file name belongs to for the final file, or 0 when it is none of them.
int stoppedSetOf(const fs::path& final, const std::string& name) {
  const std::string stem = final.stem().string() + "_stopped", ext = final.extension().string();
  if (name.size() < stem.size() + ext.size() || name.compare(0, stem.size(), stem) != 0 ||
      name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
    return 0;
  const std::string middle = name.substr(stem.size(), name.size() - stem.size() - ext.size());
  if (middle.empty()) return 1;
  // Refuses a leading zero and anything but digits after '_'; at most 8 digits keeps stoi within
  // int. Examples for "m.pt": "m_stopped.pt" gives 1, "m_stopped_12.pt" gives 12, and
  // "m_stopped_07.pt" gives 0.
  if (middle.size() < 2 || middle.size() > 9 || middle[0] != '_' || middle[1] == '0' ||
      middle.find_first_not_of("0123456789", 1) != std::string::npos)
    return 0;
  const int set = std::stoi(middle.substr(1));
  // "_1" would name set 1 a second way, so it belongs to no set.
  return set >= 2 ? set : 0;
}

// Renames without writing over a file that exists (or appears meanwhile): ec is
// errc::file_exists then. Where the file system cannot rename so, a file made between the check
// and the rename may still be written over.
void renameNoReplace(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  // RENAME_NOREPLACE makes the rename fail with EEXIST instead of replacing the target, in one
  // step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  // Only the errors of a file system or kernel without that flag fall through to the
  // check-then-rename path; any other failure is returned as it is.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    ec.assign(errno, std::generic_category());
    return;
  }
  if (fs::exists(fs::symlink_status(to, ec))) {
    ec = std::make_error_code(std::errc::file_exists);
    return;
  }
  fs::rename(from, to, ec);
}

}  // namespace

ANN_PendingFiles::ANN_PendingFiles(std::vector<CString> finals) : final_(std::move(finals)) {
  // temporary_[i] always matches final_[i]; an empty final path gets an empty temporary, which
  // Written reports as false.
  for (const CString& f : final_) temporary_.push_back(f.IsEmpty() ? CString() : f + L".part");
}

ANN_PendingFiles::~ANN_PendingFiles() {
  // After Commit or KeepAside the files already have their places and must not be deleted.
  if (done_) return;
  std::error_code ec;
  for (size_t i = 0; i < temporary_.size(); ++i)
    if (Written(i)) fs::remove(ANN_NarrowPath(temporary_[i]), ec);
}

bool ANN_PendingFiles::Written(size_t i) const { return isRegularFile(temporary_[i]); }

bool ANN_PendingFiles::Commit(const wchar_t* name) {
  for (size_t i = 0; i < temporary_.size(); ++i) {
    if (!Written(i)) continue;
    std::error_code ec;
    // fs::rename replaces an existing final file.
    fs::rename(ANN_NarrowPath(temporary_[i]), ANN_NarrowPath(final_[i]), ec);
    if (ec) {
      ANN_NamedMessage(name, L"Cannot replace " + final_[i] + L" : " + CString::fromUtf8(ec.message()));
      // The files renamed before the failure stay in place. done_ stays false, so the destructor
      // removes the temporaries not yet renamed.
      return false;
    }
  }
  done_ = true;
  return true;
}

ANN_PendingFiles::Kept ANN_PendingFiles::KeepAside() {
  Kept kept;
  // Set before any rename, so the destructor never deletes files this call has placed or given up
  // on.
  done_ = true;
  std::vector<size_t> written;
  for (size_t i = 0; i < temporary_.size(); ++i)
    if (Written(i)) written.push_back(i);
  if (written.empty()) return kept;
  // The first set none of whose files exists; a file that appears while the set is placed sends
  // the set on to the next number, its files placed so far back to their temporary names.
  constexpr int kMostSets = 100000;
  int set = 1;
  for (; set <= kMostSets; ++set) {
    std::error_code ec;
    const bool taken = std::any_of(written.begin(), written.end(), [&](size_t i) {
      // A file that is already there, even a dangling link (hence symlink_status), makes the whole
      // set taken. Example: with "m_stopped.pt" present, the files go to set 2 as "m_stopped_2.pt"
      // and "m_stopped_2.mcfg".
      return fs::exists(fs::symlink_status(stoppedPath(final_[i], set), ec));
    });
    if (taken) continue;
    std::vector<size_t> placed;
    bool clash = false;
    for (size_t i : written) {
      const fs::path target = stoppedPath(final_[i], set);
      renameNoReplace(ANN_NarrowPath(temporary_[i]), target, ec);
      // A clash means a file appeared after the check; the rest of this set is not tried.
      if (ec == std::errc::file_exists) {
        clash = true;
        break;
      }
      // A file that cannot be renamed for another reason is deleted and left out of kept.
      if (ec) fs::remove(ANN_NarrowPath(temporary_[i]), ec);
      else placed.push_back(i);
    }
    if (!clash) {
      for (size_t i : placed) kept.files.push_back(CString::fromUtf8(stoppedPath(final_[i], set).string()));
      break;
    }
    // The files placed so far go back to their temporary names, so the next set is tried with all
    // of them.
    for (size_t i : placed) fs::rename(stoppedPath(final_[i], set), ANN_NarrowPath(temporary_[i]), ec);
  }
  // No set was placed (all renames failed or every number was taken): the temporaries are deleted
  // and nothing is reported as kept.
  if (kept.files.empty()) {
    std::error_code ec;
    for (size_t i : written) fs::remove(ANN_NarrowPath(temporary_[i]), ec);
    return kept;
  }
  // The models of the other stopped sets of this final file, by set number.
  const fs::path model(ANN_NarrowPath(final_[written.front()]));
  std::vector<std::pair<int, fs::path>> others;
  const fs::path folder = model.parent_path().empty() ? fs::path(".") : model.parent_path();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const int other = stoppedSetOf(model, entry.path().filename().string());
    // The path is built from the model's own parent, not from ".", so earlier files are named the
    // way the final paths are.
    if (other > 0 && other != set) others.emplace_back(other, model.parent_path() / entry.path().filename());
  }
  // Sorting the pairs orders them by set number first.
  std::sort(others.begin(), others.end());
  for (const auto& [number, path] : others) kept.earlier.push_back(CString::fromUtf8(path.string()));
  return kept;
}

void ANN_ReportStop(const wchar_t* name, int finishedEpochs, const ANN_PendingFiles::Kept& kept) {
  CString text = L"Training stopped by the user";
  // Without kept files the message is just the stop line.
  if (!kept.files.empty()) {
    text += FmtStr(L"\nThe model files were not replaced; the best model of the %d finished epoch%s is kept beside "
                   L"them:",
                   finishedEpochs, finishedEpochs == 1 ? L"" : L"s");
    for (const CString& k : kept.files) text += L"\n" + k;
    // Earlier stops are named only when this stop kept files of its own.
    if (kept.earlier.size() == 1)
      text += L"\nThe model kept by an earlier stop stays beside them:";
    else if (!kept.earlier.empty())
      text += FmtStr(L"\nThe models kept by %d earlier stops stay beside them:", int(kept.earlier.size()));
    for (const CString& k : kept.earlier) text += L"\n" + k;
  }
  ANN_NamedMessage(name, text);
}
