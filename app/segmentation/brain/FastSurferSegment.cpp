/*
 * Runs FastSurfer segmentation in a Docker container on the set's volume and loads the label map
 * back as a layer. FastSurferSegment writes the volume as fs_src.nii into the work folder, which
 * the container sees as /work through a bind mount. RunFastSurfer_SegOnly builds the docker
 * arguments, runs the CLI with its output in a log, and copies the outputs from fsout/one/mri up
 * to the work folder. ConvertToNativeCoords then runs mri_label2vol in the same image for each
 * output, and Seg_native.nii is added. On a failure, ExtractLogErrors pulls the "error:" sections
 * from the log's tail for display. The source must be written before the run, and the run must
 * finish before any conversion.
 */
#include "FastSurferSegment.h"

#include <unistd.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

#include "AppOptions.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "ops/VolumeOps.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

namespace fs = std::filesystem;

// Both the segmentation run and the label conversions use this same image.
constexpr const char* kImage = "deepmi/fastsurfer:latest";
// Inside the container this is the work folder's fsout/one/mri, as set by the --sd and --sid
// arguments; RunFastSurfer_SegOnly builds the same path on the host side.
constexpr const char* kResultFolder = "/work/fsout/one/mri/";

std::string utf8(const CString& s) { return s.toUtf8(); }
fs::path native(const CString& s) { return fs::path(utf8(s)); }
CString join(const CString& folder, const wchar_t* name) { return PR_JoinPath(folder, name); }

// "--user <uid>:<gid>" of the running user: the files the container writes stay deletable.
std::string userArgument() { return std::to_string(::getuid()) + ":" + std::to_string(::getgid()); }

// The command line as one text (each argument quoted), for the clipboard.
CString commandLine(const CString& client, const std::vector<std::string>& args) {
  // The client path is quoted like every argument, so the clipboard text can be pasted into a
  // shell as it is.
  CString line = QuoteArg(client);
  for (const auto& a : args) {
    line += L" ";
    line += QuoteArg(CString::fromUtf8(a));
  }
  return line;
}

// Each element stays one argument with no shell splitting, so a work folder path with spaces needs
// no quoting here.
QStringList qtArguments(const std::vector<std::string>& args) {
  QStringList list;
  for (const auto& a : args) list << QString::fromStdString(a);
  return list;
}

// Accepts only well-formed UTF-8, rejecting overlong forms, surrogates, code points above U+10FFFF
// and stray continuation bytes. Example: C3 A9 gives more = 1, cp = 0x03 << 6 | 0x29 = 0xE9, which
// is accepted.
bool isUtf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    int more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    if (more < 0 || (more == 1 && c < 0xC2) || (more == 3 && c > 0xF4)) return false;
    // The continuation bytes must all lie inside the text. Example: a lone 0xC3 as the last byte
    // is rejected.
    if (more > 0 && i + size_t(more) >= bytes.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    uint32_t cp = more == 0 ? c : c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      const unsigned char d = static_cast<unsigned char>(bytes[i + size_t(k)]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += size_t(more) + 1;
  }
  return true;
}

// Reads little-endian code units from the given offset, drops an odd last byte and keeps an
// unpaired surrogate as it is. Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600.
CString decodeUtf16le(const std::string& bytes, size_t from) {
  std::wstring out;
  for (size_t i = from; i + 1 < bytes.size(); i += 2) {
    uint32_t u = uint8_t(bytes[i]) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const uint32_t low = uint8_t(bytes[i + 2]) | (uint32_t(uint8_t(bytes[i + 3])) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    out.push_back(wchar_t(u));
  }
  return CString(out.c_str());
}

// Runs the client with the arguments, output into the log (created anew), input from the null
// device; every second the files of the result folder move the progress bar. The exit code, or -1
// when the process did not start or crashed; false with the stop text when it did not start.
bool runContainer(const CString& client, const std::vector<std::string>& args, const CString& logPath,
                  const CString& countFolder, bool show, long* exitCode, CString* error) {
  QProcess process;
  process.setProgram(QString::fromStdString(utf8(client)));
  process.setArguments(qtArguments(args));
  // The client gets no input from the user.
  process.setStandardInputFile(QProcess::nullDevice());
  if (!logPath.IsEmpty()) {
    // Standard error joins standard output, so the log holds both, and each run starts with an
    // empty file.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(QString::fromStdString(utf8(logPath)), QIODevice::Truncate);
  } else {
    // Without a log path, as with the label conversions, all output is discarded.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
  }
  process.start();
  // -1 means waiting with no time limit until the process has started or failed to start.
  if (!process.waitForStarted(-1)) {
    *error = L"CreateProcess failed : " + commandLine(client, args);
    return false;
  }
  // The loop wakes once a second and ends when the process finishes or is no longer running.
  while (!process.waitForFinished(1000)) {
    if (process.state() == QProcess::NotRunning) break;
    if (!countFolder.IsEmpty()) {
      const int64_t n = std::max<int64_t>(0, PR_CountAllFilesInFolder(countFolder));
      // The count is capped at 11 of 12, so the bar never shows completion while the container
      // still runs. Example: 20 files still show 11 of 12.
      PR_SendMessageInterval(1, 98, std::min<int64_t>(n, 11), 12, show);
    }
  }
  *exitCode = process.exitStatus() == QProcess::NormalExit ? long(process.exitCode()) : -1;
  return true;
}

}  // namespace

// An empty option falls back to a "fastsurfer" folder inside the temporary folder.
CString FastSurferWorkFolder() {
  const CString& option = TW_Options().fastSurferFolder;
  return option.IsEmpty() ? join(TW_Options().tempFolder, L"fastsurfer") : option;
}

// Searches every PATH entry for "docker" before searching any entry for "com.docker.cli", and
// returns the first executable regular file found.
CString FindDockerCli() {
  const char* path = std::getenv("PATH");
  if (!path) return CString();
  for (const char* name : {"docker", "com.docker.cli"}) {
    std::string dirs(path);
    size_t start = 0;
    // Example: PATH "/usr/bin::/opt" yields /usr/bin, an empty entry that is skipped, and /opt.
    // The <= lets the entry after the last colon be read.
    while (start <= dirs.size()) {
      const size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string dir = dirs.substr(start, end - start);
      start = end + 1;
      if (dir.empty()) continue;
      const fs::path candidate = fs::path(dir) / name;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
        return CString::fromUtf8(candidate.string());
    }
  }
  return CString();
}

// Example: abc becomes "abc", text already enclosed in quotes is returned unchanged, and empty
// text becomes "".
CString QuoteArg(const CString& text) {
  if (text.IsEmpty()) return L"\"\"";
  const int n = text.GetLength();
  if (n >= 2 && text[0] == L'"' && text[n - 1] == L'"') return text;
  return L"\"" + text + L"\"";
}

// Creates missing parent folders first by recursion; the check cut > 0 stops at the root. Example:
// /a/b/c with only /a present creates b and then c.
bool EnsureFolderPath(const CString& folder) {
  if (folder.IsEmpty()) return false;
  std::error_code ec;
  const fs::path p = native(folder);
  if (fs::is_directory(p, ec)) return true;
  const std::string s = utf8(folder);
  const size_t cut = s.find_last_of("/\\");
  if (cut != std::string::npos && cut > 0 && !EnsureFolderPath(CString::fromUtf8(s.substr(0, cut)))) return false;
  fs::create_directory(p, ec);
  // The result is read from the disk, so a folder that appeared by another route still counts as
  // success.
  return fs::is_directory(p, ec);
}

bool CopyResultFile(const CString& source, const CString& target) {
  std::error_code ec;
  if (!fs::exists(native(source), ec)) return false;
  // The target is overwritten; a missing source returns false without trying the copy.
  return fs::copy_file(native(source), native(target), fs::copy_options::overwrite_existing, ec) && !ec;
}

// Reads at most the log's last 1,048,576 bytes and decodes them by the file's byte-order mark, or
// as UTF-8, or else as Latin-1. It then cuts the text into sections, each starting at an "error:"
// in any letter case and running to the next one. The sections are trimmed, joined by blank lines
// and kept to their last 262,144 characters.
bool ExtractLogErrors(const CString& logPath, CString* text) {
  if (!text) return false;
  text->Empty();
  std::ifstream in(native(logPath), std::ios::binary);
  if (!in) return false;
  char head[3] = {};
  in.read(head, 3);
  const std::streamsize headRead = in.gcount();
  const bool utf16 = headRead >= 2 && uint8_t(head[0]) == 0xFF && uint8_t(head[1]) == 0xFE;
  const bool utf8Mark = headRead == 3 && uint8_t(head[0]) == 0xEF && uint8_t(head[1]) == 0xBB && uint8_t(head[2]) == 0xBF;
  in.clear();
  in.seekg(0, std::ios::end);
  const int64_t size = int64_t(in.tellg());
  constexpr int64_t kTail = 1048576;
  int64_t from = std::max<int64_t>(0, size - kTail);
  // Example: for a size of 1,048,579 the tail would start at byte 3, and it is moved to 4.
  if (utf16) from += from & 1;  // a whole UTF-16 code unit
  in.seekg(from);
  std::string bytes(size_t(size - from), '\0');
  in.read(bytes.data(), std::streamsize(bytes.size()));
  bytes.resize(size_t(in.gcount()));
  // The byte-order mark is that of the file's start; the tail is decoded by it.
  CString decoded;
  if (utf16) {
    // The two mark bytes are skipped only when the tail starts at the beginning of the file.
    decoded = decodeUtf16le(bytes, from == 0 ? 2 : 0);
  } else {
    if (utf8Mark && from == 0) bytes.erase(0, 3);
    if (isUtf8(bytes)) {
      decoded = CString::fromUtf8(bytes);
    } else {
      // Not UTF-8: the bytes as Latin-1, the code page of the system here.
      std::wstring w(bytes.size(), L'\0');
      std::transform(bytes.begin(), bytes.end(), w.begin(), [](char c) { return wchar_t(uint8_t(c)); });
      decoded = CString(w.c_str());
    }
  }
  const std::wstring all(decoded.GetString());
  std::wstring lower(all);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
  std::vector<size_t> starts;
  // Matching is done on a lowered copy of the same length, so its positions cut the original text.
  // A match right after a letter is skipped. Example: "ValueError:" is not a start, while "ERROR:"
  // at the start of a line is.
  for (size_t at = lower.find(L"error:"); at != std::wstring::npos; at = lower.find(L"error:", at + 1))
    if (at == 0 || !(lower[at - 1] >= L'a' && lower[at - 1] <= L'z')) starts.push_back(at);
  std::wstring result;
  auto trim = [](std::wstring s) {
    const auto blank = [](wchar_t c) { return std::iswspace(c) != 0; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    size_t b = 0;
    while (b < s.size() && blank(s[b])) ++b;
    return s.substr(b);
  };
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : all.size();
    const std::wstring section = trim(all.substr(starts[k], end - starts[k]));
    if (section.empty()) continue;
    if (!result.empty()) result += L"\r\n\r\n";
    result += section;
  }
  constexpr size_t kCap = 262144;
  // The excess is cut from the front, so the latest sections are kept.
  if (result.size() > kCap) result.erase(0, result.size() - kCap);
  *text = CString(result.c_str());
  // Returns true only when at least one non-empty section was found.
  return !result.empty();
}

// Builds the docker run arguments. All paths point inside the /work mount, and each optional
// output is either named or switched off. The output names must match the files
// RunFastSurfer_SegOnly copies afterwards. gpu selects "--gpus all" or "--device cpu".
std::vector<std::string> FastSurferSegArguments(const FastSurferRunFlags& flags, const CString& workFolder, bool gpu) {
  const std::string mri = kResultFolder;
  std::vector<std::string> a{"run", "--rm", "--user", userArgument()};
  if (gpu) a.insert(a.end(), {"--gpus", "all"});
  a.insert(a.end(), {"--mount", "type=bind,source=" + utf8(workFolder) + ",target=/work", kImage, "--sid", "one",
                     "--sd", "/work/fsout", "--t1", "/work/fs_src.nii", "--seg_only", "--conformed_name",
                     mri + "orig.nii", "--asegdkt_segfile", mri + "Seg.nii"});
  if (flags.cerebellum) a.insert(a.end(), {"--cereb_segfile", mri + "Cereb.nii"});
  else a.push_back("--no_cereb");
  if (flags.hypothalamus) a.insert(a.end(), {"--hypo_segfile", mri + "hypothalamus.HypVINN.nii.gz"});
  else a.push_back("--no_hypothal");
  a.insert(a.end(), {"--seg_log", "/work/fsout/one/scripts/deep-seg.log", "--allow_root"});
  if (!flags.biasField) a.push_back("--no_biasfield");
  if (!gpu) a.insert(a.end(), {"--device", "cpu"});
  return a;
}

bool RunFastSurfer_SegOnly(const FastSurferRunFlags& flags, const CString& work, bool show, long* exitCode) {
  const wchar_t* name = L"RunFastSurfer_SegOnly";
  // A null exitCode is redirected to a local, so the rest of the function can always write through
  // the pointer.
  long ignored = 0;
  if (!exitCode) exitCode = &ignored;
  *exitCode = -1;
  const CString mri = join(work, L"fsout/one/mri");
  const CString logPath = join(work, L"fastsurfer_docker.log");
  // The old outputs and log are removed first, so stale files can neither move the progress count
  // nor be copied as results.
  PR_RemoveFolder(mri);
  std::error_code ec;
  fs::remove(native(logPath), ec);
  CString stop;
  // Every failure path reports the optional message first, then any error sections found in the
  // log, and returns false.
  auto fail = [&](const CString& message) {
    CString sections;
    ExtractLogErrors(logPath, &sections);
    if (!message.IsEmpty()) twk::doc::message(name, message);
    if (!sections.IsEmpty()) PR_ShowStop(sections);
    return false;
  };
  // The scripts folder receives the --seg_log file, and the result folder must exist for the
  // progress count to read it.
  if (!EnsureFolderPath(join(work, L"fsout/one/scripts")) || !EnsureFolderPath(join(mri, L"orig")))
    return fail(CString());
  const CString client = FindDockerCli();
  if (client.IsEmpty()) return fail(L"Docker CLI not found");
  const std::vector<std::string> args = FastSurferSegArguments(flags, work, TW_Options().fastSurferGpu != 0);
  // The full command line is put on the clipboard before the run.
  PR_CopyStrToClipboard(commandLine(client, args));
  {
    // The log is created before the run starts, and an empty log here means the container has not
    // written to it yet.
    std::ofstream create(native(logPath), std::ios::trunc);
    if (!create) return fail(L"Failed to create Log file");
  }
  CString error;
  if (!runContainer(client, args, logPath, mri, show, exitCode, &error)) return fail(error);
  // A non-zero exit shows only the log sections; FastSurferSegment then adds its own message with
  // the code.
  if (*exitCode != 0) return fail(CString());
  std::vector<const wchar_t*> results{L"orig.nii", L"Seg.nii"};
  if (flags.cerebellum) results.push_back(L"Cereb.nii");
  if (flags.hypothalamus) results.push_back(L"hypothalamus.HypVINN.nii.gz");
  // The outputs are copied to the work folder's top level, where the conversions read them as
  // /work/<name>.
  for (const wchar_t* result : results)
    if (!CopyResultFile(join(mri, result), join(work, result))) return fail(CString(L"Failed to copy result : ") + result);
  return true;
}

bool ConvertLabelToNative(LabelConvertContext& c, const wchar_t* input, const wchar_t* label, const wchar_t* output) {
  std::error_code ec;
  // A missing input, such as Cereb.nii when the cerebellum is off, is skipped and counts as
  // success.
  if (!fs::exists(native(join(c.workFolder, input)), ec)) return true;  // nothing to convert
  twk::ProgressGuard progress(CString(L"Convert to native space ") + label, c.show);
  const std::string in = utf8(CString(input)), out = utf8(CString(output));
  std::vector<std::string> args = c.prefix;
  // mri_label2vol resamples the label map onto fs_src.nii, the volume that was sent to the
  // container, and writes the output into /work.
  args.push_back("source $FREESURFER_HOME/SetUpFreeSurfer.sh; mri_label2vol --seg /work/" + in +
                 " --temp /work/fs_src.nii --regheader /work/" + in + " --o /work/" + out);
  PR_CopyStrToClipboard(commandLine(c.client, args));
  CString error;
  // A failed start is shown in a message box and is then treated as exit code 1.
  if (!runContainer(c.client, args, CString(), CString(), false, &c.exitCode, &error)) {
    twk::ui().messageBox(L"Failed to start process:\r\n" + commandLine(c.client, args), L"Tarnwick",
                         MB_OK | MB_ICONINFORMATION);
    c.exitCode = 1;
  }
  progress.End();
  if (c.exitCode == 0) return true;
  CString message;
  message.Format(L"Conversion failed for %s (ExitCode %lu).", input, static_cast<unsigned long>(c.exitCode));
  twk::doc::information(message);
  return false;
}

bool ConvertToNativeCoords(const CString& work, bool show) {
  const wchar_t* name = L"ConvertToNativeCoords";
  LabelConvertContext c;
  c.workFolder = work;
  c.show = show;
  c.client = FindDockerCli();
  if (c.client.IsEmpty()) {
    twk::doc::message(name, L"Docker CLI not found");
    return false;
  }
  const CString target = join(work, L"fs_src.nii");
  std::error_code ec;
  if (!fs::exists(native(target), ec)) {
    twk::doc::message(name, L"Native target not found: " + target);
    return false;
  }
  // The conversion reads the FreeSurfer licence; without it every conversion would only fail.
  const CString licence = join(work, L"license.txt");
  if (!fs::is_regular_file(native(licence), ec)) {
    twk::doc::message(name, L"FreeSurfer license file not found: " + licence);
    return false;
  }
  // Setting bash as the entrypoint replaces the image's own entrypoint; ConvertLabelToNative
  // appends the script text as the argument of -lc.
  c.prefix = {"run", "--rm", "--user", userArgument(), "-e", "FS_LICENSE=/work/license.txt", "--mount",
              "type=bind,source=" + utf8(work) + ",target=/work", "--entrypoint", "bash", kImage, "-lc"};
  // The && chain stops at the first failed conversion, leaving the later ones undone.
  return ConvertLabelToNative(c, L"Seg.nii", L"Aseg", L"Seg_native.nii") &&
         ConvertLabelToNative(c, L"Cereb.nii", L"Cerebellum", L"Cereb_native.nii") &&
         ConvertLabelToNative(c, L"hypothalamus.HypVINN.nii.gz", L"Hypothalamus", L"Hypot_native.nii");
}

namespace twk::brain {

bool FastSurferSegment(CDrawSet& set, CDrawView*) {
  const wchar_t* name = L"CDrawSet::FastSurferSegment";
  CVol* vol = set.WorkVolNonRoi();
  if (!vol || !vol->frame) {
    twk::doc::message(name, L"Integer or Real volume is required");
    return false;
  }
  if (!vol->Is3D()) {
    twk::doc::message(name, L"3D volume is required");
    return false;
  }
  const CString work = FastSurferWorkFolder();
  if (!EnsureFolderPath(work)) {
    twk::doc::message(name, L"Unable to create folder " + work);
    return false;
  }
  const CString source = join(work, L"fs_src.nii");
  std::error_code ec;
  // Any earlier source file is removed before the new one is written.
  fs::remove(native(source), ec);
  const DPOINT3D* first = vol->imgPos;
  // These are the image positions of the first and last slice, or null when the volume has none.
  const DPOINT3D* last = vol->imgPos ? vol->imgPos + (vol->D() - 1) : nullptr;
  // The container reads intensities: each undefined voxel of a real volume (void, NaN or
  // infinite) goes to it as NaN, never as a huge number.
  FramePtr defined;
  // The copy is made only for a real volume that holds undefined voxels; the set's own frame is
  // left unchanged.
  if (vol->IsReal() && VA_VolCountUndefinedVoxels(vol->frame) > 0) {
    defined.reset(PR_FrameCreate(vol->frame->type, vol->frame->bpv, vol->frame->dim, false));
    if (!defined) {
      twk::doc::message(name, L"Not enough memory");
      return false;
    }
    std::memcpy(defined->data, vol->frame->data, size_t(PR_FrameMemSize(vol->frame)));
    const DIM3D d = vol->frame->dim;
    for (int z = 0; z < d.d; ++z)
      for (int y = 0; y < d.h; ++y) {
        auto* line = reinterpret_cast<double*>(twk::frameLine(defined.get(), y, z, 0));
        for (int x = 0; x < d.w; ++x)
          if (twk::isUndefinedReal(line[x])) line[x] = std::numeric_limits<double>::quiet_NaN();
      }
  }
  // A failed save returns false with no message added here.
  if (!VA_RAW_VolSaveFile(source, defined ? defined.get() : vol->frame, -1, vol->Spc(), vol->orient, first, last,
                          vol->modality, RAWFILE_NIFTI, vol->unit, nullptr, nullptr, false))
    return false;
  twk::ProgressGuard progress(L"Running FastSurfer", true);
  const FastSurferRunFlags flags;  // bias field, cerebellum and hypothalamus on; conversion on
  long exitCode = -1;
  // The run's own messages come first; this one adds the exit code.
  if (!RunFastSurfer_SegOnly(flags, work, true, &exitCode)) {
    CString message;
    message.Format(L"FastSurfer failed with error code %u", static_cast<unsigned>(exitCode));
    twk::doc::message(name, message);
    return false;
  }
  // With the default flags the conversion runs, so Seg_native.nii exists before it is loaded.
  if (!flags.skipNative && !ConvertToNativeCoords(work, true)) return false;
  if (!set.AddLayerVol(false, join(work, L"Seg_native.nii"), 50, 0, -1, nullptr, true)) return false;
  // The source file is removed only on success; after any failure it stays in the work folder.
  fs::remove(native(source), ec);
  CDrawDoc::RedrawAllViews(set.GetDocument(), true);
  return true;
}

}  // namespace twk::brain
