// The task-file batch: every line's source resliced onto its transform file's target grid.
#include "registration/TaskFileBatch.h"

#include <tbb/parallel_for.h>

#include <cmath>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TextCodec.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"
#include "registration/Reslice.h"
#include "registration/Transform.h"
#include "registration/TransformFiles.h"
#include "volume/Frame.h"
#include "volume/Vol.h"
#include "volume/VoxelAccess.h"

namespace fs = std::filesystem;

namespace {

// One accepted line: its number in the file for the log and its three trimmed fields, which are
// resolved against the root only when the task runs.
struct Task {
  int line = 0;
  std::wstring source, transform, output;
};

// An all-blank string gives an empty one, which is how blank lines and empty fields are detected.
std::wstring trimmed(const std::wstring& s) {
  const size_t a = s.find_first_not_of(L" \t\r\n");
  if (a == std::wstring::npos) return std::wstring();
  const size_t b = s.find_last_not_of(L" \t\r\n");
  return s.substr(a, b - a + 1);
}

fs::path native(const std::wstring& path) { return fs::path(twk::pathToNative(path.c_str())); }

// A path of the task file: absolute as written, else below the root.
fs::path resolved(const fs::path& root, const std::wstring& path) {
  const fs::path p = native(path);
  return p.is_absolute() ? p : root / p;
}

// Existing leading parts are resolved through links. If that fails, the lexical normal form is
// used, so ".." parts still drop out before comparing.
fs::path onDisk(const fs::path& p) {
  std::error_code error;
  fs::path c = fs::weakly_canonical(p, error);
  return error ? p.lexically_normal() : c;
}

// A component-wise prefix test that needs at least one component past the outer path:
// "/data/x/a.nii" lies inside "/data", while "/data2/a.nii" and "/data" itself do not.
bool inside(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator of the root
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

bool niftiName(const std::wstring& path) {
  std::wstring lower = path;
  for (wchar_t& c : lower) c = wchar_t(std::towlower(c));
  auto ends = [&](const wchar_t* suffix) {
    const size_t n = std::wcslen(suffix);
    return lower.size() > n && lower.compare(lower.size() - n, n, suffix) == 0;
  };
  return ends(L".nii") || ends(L".nii.gz");
}

CString text(const fs::path& p) { return CString::fromUtf8(p.string()); }

// Dimensions must match exactly, and spacings must agree within 1e-4 relative to the source's
// value, or 1e-4 absolute below 1 mm: 0.5 allows 0.0001 and 2.0 allows 0.0002.
bool sameGrid(const VA_VTFINFO& info, const CVol& vol) {
  auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-4 * std::max(1.0, std::fabs(b)); };
  return info.sourceDim.w == vol.W() && info.sourceDim.h == vol.H() && info.sourceDim.d == vol.D() &&
         near(info.sourceSpc.x, vol.spc.x) && near(info.sourceSpc.y, vol.spc.y) && near(info.sourceSpc.z, vol.spc.z);
}

// One task: the output written, or why not.
CString runTask(const fs::path& root, const Task& task, const std::set<fs::path>& sources,
                const VA_TRANSFORMBYFILE& record) {
  // These checks run before anything is read. An absolute output is refused even inside the root,
  // and the resolved output must lie strictly below the resolved root.
  const fs::path out = onDisk(resolved(root, task.output));
  if (native(task.output).is_absolute() || !inside(out, onDisk(root)))
    return L"the output lies outside the root folder";
  if (!niftiName(task.output)) return L"the output must be a .nii or .nii.gz file";
  // sources holds every task's source, so no output may overwrite a file that another line reads.
  if (sources.count(out)) return L"the output is a source of the task file";

  const fs::path sourcePath = resolved(root, task.source);
  VA_ImageReader reader(VA_ClassifyImagePath(text(sourcePath)));
  if (reader.File().format == VA_IMAGE_UNKNOWN) return L"unable to read the source " + text(sourcePath);
  std::unique_ptr<CVol> vol(reader.Load(nullptr, nullptr, nullptr, L"VA_TransformBatchWithTaskFile", false));
  if (!vol || !vol->frame) return L"unable to read the source " + text(sourcePath);

  const fs::path transformPath = resolved(root, task.transform);
  VA_VTFINFO info;
  // The deleter frees the coefficients with pf_free on every return path below.
  double* loaded = VTF_Load(text(transformPath), &info, false);
  const std::unique_ptr<double, void (*)(double*)> coefficients(loaded, [](double* p) { pf_free(&p); });
  if (!coefficients) return L"unable to read the transform file " + text(transformPath);
  if (info.type < VA_TRANSFORM_RIGID || info.type > VA_TRANSFORM_POLYNOMIAL)
    return L"the transform file holds no affine or polynomial transform";
  if (!info.hasTarget) return L"the transform file names no target grid";
  if (!sameGrid(info, *vol)) return L"the transform file was made for another grid than the source";

  DIM3D target = info.targetDim;
  // The time-point count comes from the source, so every time point is resliced.
  target.t = vol->T();
  FramePtr result;
  // A bit ROI cannot be blended, so it is widened to 0/1 reals and resliced with outside 0. A bit
  // is then set where the fraction reaches threshold / 100 less 1e-12: at threshold 50, 0.5 is set
  // and 0.49 is not; at threshold 0, every voxel is set, outside ones included.
  if (vol->IsROI()) {
    // The ROI as fractions 0/1, resliced, kept where the fraction reaches the threshold.
    FramePtr fractions(PR_FrameCreate(FRM_REAL, 64, *vol->Dim(), false));
    if (!fractions) return L"not enough memory";
    const FRAME* roi = vol->frame;
    FRAME* f = fractions.get();
    // The rows of all slices and time points are addressed as one run of lineBytes strides from
    // data, one parallel item each.
    const int64_t lines = int64_t(roi->dim.h) * roi->dim.d * roi->dim.t;
    tbb::parallel_for(int64_t(0), lines, [&](int64_t l) {
      const uint8_t* bits = roi->data + l * roi->lineBytes;
      auto* values = reinterpret_cast<double*>(f->data + l * f->lineBytes);
      for (int x = 0; x < roi->dim.w; ++x) values[x] = twk::getBit(bits, x) ? 1.0 : 0.0;
    });
    // The reslice gets threshold 0; the record's threshold is applied to the fractions afterwards.
    FramePtr resliced(VA_ResliceTB_EX(info.type, info.degree, coefficients.get(), info.timePoints, f, &info.sourceDim,
                                      &info.sourceSpc, &target, &info.targetSpc, record.interpolation,
                                      record.downscale != 0, 0, 0.0, false));
    if (!resliced) return L"the reslice failed";
    result.reset(PR_FrameCreate(FRM_ROI, 1, resliced->dim, true));
    if (!result) return L"not enough memory";
    const double limit = record.threshold / 100.0;
    const FRAME* r = resliced.get();
    FRAME* o = result.get();
    const int64_t outLines = int64_t(r->dim.h) * r->dim.d * r->dim.t;
    tbb::parallel_for(int64_t(0), outLines, [&](int64_t l) {
      const auto* values = reinterpret_cast<const double*>(r->data + l * r->lineBytes);
      uint8_t* bits = o->data + l * o->lineBytes;
      for (int x = 0; x < r->dim.w; ++x)
        if (values[x] >= limit - 1e-12) twk::setBit(bits, x, true);
    });
  } else {
    result.reset(VA_ResliceTB_EX(info.type, info.degree, coefficients.get(), info.timePoints, vol->frame,
                                 &info.sourceDim, &info.sourceSpc, &target, &info.targetSpc, record.interpolation,
                                 record.downscale != 0, 0, 0.0, false));
    if (!result) return L"the reslice failed";
  }

  std::error_code error;
  // The error is ignored here; only the save's result decides the task's outcome.
  fs::create_directories(out.parent_path(), error);
  double orient[6];
  const bool oriented = vol->GetOrientation(orient);
  // The spacing written is the transform file's target spacing. No image positions are written,
  // and orientation, modality, unit and dynamic coordinates come from the source.
  if (!VA_RAW_VolSaveFile(text(out), result.get(), -1, &info.targetSpc, oriented ? orient : nullptr, nullptr, nullptr,
                          vol->modality, 0, vol->unit, nullptr, vol->dyn, false))
    return L"unable to write " + text(out);
  // An empty reason marks the task as done.
  return CString();
}

bool fail(bool show, const CString& why) {
  if (show) twk::showNamedError(L"VA_TransformBatchWithTaskFile", why);
  return false;
}

}  // namespace

bool VA_TransformBatchWithTaskFile(const wchar_t* root, const wchar_t* taskFile, const VA_TRANSFORMBYFILE* record,
                                   CString* log, bool show) {
  // interpolation must lie in 0..4 and the threshold in 0..99 per cent before any file is opened.
  if (!record || record->interpolation < 0 || record->interpolation > 4 || record->threshold < 0 ||
      record->threshold > 99)
    return fail(show, L"Invalid parameters");
  if (!root || !*root || !PR_FolderExists(root)) return fail(show, CString(L"Root folder does not exist : ") + (root ? root : L""));
  // The file is read as bytes and each line is decoded from UTF-8; trimming also drops a trailing
  // carriage return.
  std::ifstream in(twk::pathToNative(taskFile ? taskFile : L""), std::ios::binary);
  if (!taskFile || !in) return fail(show, CString(L"Unable to read the task file ") + (taskFile ? taskFile : L""));

  const fs::path rootPath = native(root);
  std::vector<Task> tasks;
  CString report;
  std::string line;
  // number counts every line, blank and comment lines included, so log numbers match the file.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::wstring w = trimmed(twk::fromUtf8(line));
    if (w.empty() || w[0] == L'#') continue;
    std::vector<std::wstring> fields;
    // Fields are split at each ';': "a ; b ; c" gives three, while a trailing ';' adds an empty
    // fourth and makes the line malformed.
    for (size_t start = 0;;) {
      const size_t semicolon = w.find(L';', start);
      fields.push_back(trimmed(w.substr(start, semicolon == std::wstring::npos ? std::wstring::npos : semicolon - start)));
      if (semicolon == std::wstring::npos) break;
      start = semicolon + 1;
    }
    if (fields.size() != 3 || fields[0].empty() || fields[1].empty() || fields[2].empty()) {
      report += FmtStr(L"Line %d : malformed task (source ; transform file ; output)\n", number);
      continue;
    }
    tasks.push_back(Task{number, fields[0], fields[1], fields[2]});
  }
  // Every source as it lies on disk (links followed), looked up by each task's output.
  std::set<fs::path> sources;
  // The set is built before any task runs, so a later line's source is also protected from an
  // earlier line's output.
  for (const Task& t : tasks) sources.insert(onDisk(resolved(rootPath, t.source)));

  unsigned done = 0;
  CString lines;
  {
    twk::ProgressGuard progress(L"Transform using Task File", show);
    for (size_t i = 0; i < tasks.size(); ++i) {
      // Esc stops before the next task. The log gets the malformed-line report and the lines so
      // far, without the summary, and false is returned.
      if (!progress.Step(int64_t(i), int64_t(tasks.size()), 1, 98)) {
        if (log) *log = report + lines;
        return false;
      }
      // A failing task only adds its reason to the log; the batch goes on and still returns true.
      const CString why = runTask(rootPath, tasks[i], sources, *record);
      if (why.IsEmpty()) {
        ++done;
        lines += FmtStr(L"Line %d : done : %s\n", tasks[i].line, CString(tasks[i].output.c_str()).GetString());
      } else {
        lines += FmtStr(L"Line %d : %s\n", tasks[i].line, why.GetString());
      }
    }
  }
  // The total leaves malformed lines out: five lines with one malformed and one failing give "3
  // out of 4".
  if (log)
    *log = FmtStr(L"Transform using Task File\n%u out of %u tasks were done\n", done, unsigned(tasks.size())) + report +
           lines;
  return true;
}
