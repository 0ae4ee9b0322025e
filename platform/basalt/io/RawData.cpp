// Volumes from raw arrays, basic volumes around frames, folders of diffusion images and N-column
// text tables.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "PfHolder.h"
#include "TextCodec.h"
#include "TextLines.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "io/ImageData.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"
#include "paths/ValueText.h"

using namespace twk::io;

// Copies the caller's array into a new image of dim and type, gives each time point a dynamic
// coordinate and builds the volume with buildVolume. data stays the caller's. Every refusal is an
// IoError caught at the end and turned into null, so no check needs its own cleanup.
CVol* VA_LoadRawData(const void* data, DTYPE type, const DIM3D* dim, const SPC* spc, int dynKind, const wchar_t* dynValues,
                     const wchar_t* name, bool show) {
  const CString title = name ? name : L"";
  try {
    if (!data || !dim) throw IoError{L"no data"};
    if (PR_IsComplexType(type) || PR_DataTypeSize(type) == 0) throw IoError{L"unsupported element type"};
    ImageData image;
    image.dim = *dim;
    image.type = type;
    if (spc) image.spc = *spc;
    // Without spc the spacing keeps ImageData's default. The test is written as a negation, so a
    // NaN spacing fails as well.
    if (!(image.spc.x > 0 && image.spc.y > 0 && image.spc.z > 0)) throw IoError{L"invalid spacing"};
    image.allocateVoxels(nullptr);
    // The caller must supply at least voxelCount() times the element size in bytes, which is
    // exactly what is copied.
    std::memcpy(image.voxels, data, size_t(image.voxelCount() * PR_DataTypeSize(type)));
    // Dynamic values: one per time point, into the coordinate that the kind names.
    std::vector<double> values;
    if (dynValues && *dynValues) {
      // PR_ExtractDoubles allocates into parsed.p, and the holder frees it on every path,
      // including the throws below.
      twk::PfHolder<double> parsed;
      int n = 0;
      if (!PR_ExtractDoubles(dynValues, &parsed.p, &n)) throw IoError{L"dynamic values are not numbers"};
      values.assign(parsed.get(), parsed.get() + n);
      // There must be exactly one value per time point: "0 2 5" fits a volume of 3 time points and
      // no other.
      if (int(values.size()) != dim->t) throw IoError{L"the number of dynamic values differs from the time points"};
      for (double v : values)
        if (twk::isUndefinedReal(v)) throw IoError{L"dynamic values must be finite numbers"};
    } else {
      // Without values the time points are numbered 0 to t-1, and those numbers go where the kind
      // says.
      for (int t = 0; t < dim->t; ++t) values.push_back(t);
    }
    image.dyn.assign(size_t(dim->t), DYNCRD{});
    for (int t = 0; t < dim->t; ++t) {
      DYNCRD& d = image.dyn[size_t(t)];
      const double v = values[size_t(t)];
      // The value goes to the field the kind names, and time holds the index. DYN_TIME, and any
      // kind not listed, put the value itself in time.
      switch (dynKind) {
        case DYN_INVERSION_TIME: d.inversionTime = v; d.time = t; break;
        case DYN_ECHO_TIME: d.echoTime = v; d.time = t; break;
        case DYN_BVALUE: d.bValue = v; d.time = t; break;
        case DYN_FLIP_ANGLE: d.flipAngle = v; d.time = t; break;
        case DYN_SPINLOCK_TIME: d.spinLockTime = v; d.time = t; break;
        default: d.time = v; break;
      }
      // timeEnd is the next point's time for DYN_TIME and the next index for other kinds; the last
      // point ends where it starts. Values 0 2 5 read as times give ends 2, 5, 5. Read as echo
      // times they give times 0, 1, 2 and ends 1, 2, 2.
      d.timeEnd = t + 1 < dim->t ? (dynKind == DYN_TIME ? values[size_t(t + 1)] : t + 1) : d.time;
    }
    return buildVolume(image, title);
  } catch (const IoError& e) {
    reportFailure(show, L"VA_LoadRawData", title, e.what);
    return nullptr;
  }
}

// Wraps a frame in a new volume. On success the volume takes *frame and the caller's pointer
// becomes null. On a null frame or a failed allocation, null comes back and the frame stays the
// caller's.
CVol* VA_CreateBasicVolume(const wchar_t* name, FRAME** frame) {
  if (!frame || !*frame) return nullptr;
  const int times = (*frame)->dim.t;
  // At least one coordinate is allocated, so a frame with t of 0 still gets a non-null dyn.
  auto* dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(std::max(times, 1)) * sizeof(DYNCRD)));
  if (!dyn) return nullptr;
  for (int t = 0; t < times; ++t) {
    dyn[t].time = t;
    dyn[t].timeEnd = t + 1;
  }
  CVol* vol = new CVol;
  vol->frame = *frame;
  *frame = nullptr;
  vol->name = name ? name : L"";
  vol->dyn = dyn;
  return vol;
}

// Stacks the NIfTI images of a folder, in the order the search returns them, as the time points of
// one 4D frame, and takes b-values from a .bval file. The first image's volume becomes the result
// and keeps its geometry. An unreadable or mismatching image deletes everything read and gives
// null, as does a folder with no image.
CVol* VA_Load4DvolumeFromDWIfolderOfNIFTIimages(const wchar_t* workFolder, const wchar_t* folder, bool show) {
  int n = 0;
  wchar_t** files = PR_FindAllFilesInFolder(folder, L"nii;nii.gz", false, false, &n, show);
  if (!files) return nullptr;
  std::vector<CString> paths(files, files + n);
  pf_free_parr(&files, n);
  // b-values, one per file, from the first .bval file of the folder.
  std::vector<double> bvalues;
  int nb = 0;
  wchar_t** bfiles = PR_FindAllFilesInFolder(folder, L"bval", false, false, &nb, false);
  if (bfiles) {
    // Only the first .bval found is read, as whitespace-separated numbers up to the first one that
    // does not parse. A missing file leaves every b-value at 0.
    std::ifstream in(twk::pathToNative(bfiles[0]));
    double v;
    while (in >> v) bvalues.push_back(v);
    pf_free_parr(&bfiles, nb);
  }
  CVol* result = nullptr;
  FramePtr frame;
  int64_t perTime = 0;
  for (int i = 0; i < n; ++i) {
    CVol* one = VA_RAW_LoadVolume(paths[size_t(i)], nullptr, nullptr, nullptr, show);
    if (!one) {
      delete result;
      return nullptr;
    }
    // The first image fixes the type, bpv and grid. A frame like it is made with n time points,
    // its first time point is filled, and it replaces the image's own frame.
    if (!result) {
      try {
        DIM3D dim = *one->Dim();
        dim.t = n;
        if (one->T() != 1) throw IoError{L"diffusion images must be 3D"};
        frame.reset(newFrame(one->Type(), one->frame->bpv, dim));
      } catch (const IoError& e) {
        reportFailure(show, L"VA_Load4DvolumeFromDWIfolderOfNIFTIimages", paths[0], e.what);
        delete one;
        return nullptr;
      }
      // perTime is the bytes of one time point, lineBytes × h × d; image i goes at offset i ×
      // perTime.
      perTime = frame->lineBytes * frame->dim.h * frame->dim.d;
      std::memcpy(frame->data, one->frame->data, size_t(perTime));
      PR_FrameDelete(&one->frame);
      one->frame = frame.release();
      result = one;
      pf_free(&result->dyn);
      result->dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(n) * sizeof(DYNCRD)));
      if (!result->dyn) {
        delete result;
        return nullptr;
      }
      result->name = PR_JoinPath(workFolder, PR_GetFileTitle(folder));
      continue;
    }
    // A later image must be 3D and match the first in type, bpv and all three sizes. It is deleted
    // either way once its voxels are copied.
    const bool same = one->T() == 1 && one->Type() == result->Type() && one->frame->bpv == result->frame->bpv &&
                      one->W() == result->W() && one->H() == result->H() && one->D() == result->D();
    if (same) std::memcpy(result->frame->data + i * perTime, one->frame->data, size_t(perTime));
    delete one;
    if (!same) {
      reportFailure(show, L"VA_Load4DvolumeFromDWIfolderOfNIFTIimages", paths[size_t(i)], L"dimensions differ from the first image");
      delete result;
      return nullptr;
    }
  }
  // b-values go to the time points in order, and points beyond the file's count get 0: three
  // images with "0 1000" give 0, 1000, 0.
  for (int t = 0; t < n; ++t) {
    result->dyn[t].time = t;
    result->dyn[t].timeEnd = t + 1;
    result->dyn[t].bValue = t < int(bvalues.size()) ? bvalues[size_t(t)] : 0;
  }
  return result;
}

// Returns the number of fields on the first line that has any, or -1 when the file cannot be
// opened or has no such line. A run of separators counts as one, so "a,,b" names 2.
int64_t PR_NcolumnFileColumns(const wchar_t* path) {
  twk::TextLines lines(twk::pathToNative(path ? path : L""), twk::TextLines::kTableLine);
  if (!lines.isOpen()) return -1;
  auto separator = [](char c) { return c == '\t' || c == ',' || c == ';' || c == ' ' || c == '\r'; };
  while (const std::string* line = lines.next()) {
    int64_t named = 0;
    for (size_t at = 0; at < line->size();) {
      while (at < line->size() && separator((*line)[at])) ++at;
      if (at == line->size()) break;
      ++named;
      while (at < line->size() && !separator((*line)[at])) ++at;
    }
    if (named > 0) return named;
  }
  return -1;
}

// Reads a header line of names and rows of numbers into new arrays: one string per column, and
// values stored column-major, with (column c, row r) at c × points + r. On refusal the outputs
// stay null and zero and one message is reported. On success the caller frees names with
// pf_free_parr and values with pf_free.
bool PR_LoadNcolumnFile(const wchar_t* path, wchar_t*** names, int* columns, int* points, double** values, bool show) {
  if (!names || !columns || !points || !values) return false;
  *names = nullptr;
  *values = nullptr;
  *columns = *points = 0;
  // Set by each reported failure, so a second pass that has already explained itself is not
  // reported again as a changed file.
  bool refused = false;
  auto fail = [&](const CString& what) {
    reportFailure(show, L"PR_LoadNcolumnFile", path ? path : L"", what);
    refused = true;
    return false;
  };
  // A line is held once, within the bound of a table's line; its fields are looked at where they lie.
  // The table is read twice: its rows are counted (and every value checked) first, and then read
  // into an array made to their number, so that reading costs the table's values and no more.
  const std::string native = twk::pathToNative(path ? path : L"");
  auto separator = [](char c) { return c == '\t' || c == ',' || c == ';' || c == ' ' || c == '\r'; };
  // Calls onField(field, index) for each field of a line; the number of fields.
  auto fields = [&](const std::string& line, auto&& onField) {
    size_t n = 0;
    const char* at = line.c_str();
    const char* end = at + line.size();
    while (true) {
      while (at < end && separator(*at)) ++at;
      if (at == end) return n;
      const char* fieldEnd = at;
      while (fieldEnd < end && !separator(*fieldEnd)) ++fieldEnd;
      onField(std::string_view(at, size_t(fieldEnd - at)), n++);
      at = fieldEnd;
    }
  };
  // A curve table names a few columns; a header line of millions of names (a damaged or foreign
  // file) would take many times the file's size in names before a row is read.
  constexpr size_t kMostColumns = 65536;
  std::vector<std::string> header;
  // One pass over the rows after the header line: each row's values to onRow(row), as long as it
  // returns true; the number of rows, or -1 after a refusal.
  auto rows = [&](twk::TextLines& lines, auto&& onRow) -> int64_t {
    const size_t nc = header.size();
    std::vector<double> row(nc);
    int64_t count = 0;
    while (const std::string* line = lines.next()) {
      const int64_t lineNumber = lines.lineNumber();
      CString bad;
      const size_t n = fields(*line, [&](std::string_view field, size_t c) {
        // Fields beyond the header's width are counted but not stored, so the width check below
        // sees the row's true length. Only the first bad field is kept.
        if (c >= nc || !bad.IsEmpty()) return;
        // Each field ends at a separator or at the line's end, neither of which a number holds.
        char* end = nullptr;
        // strtod stops after a leading number, so "1.5x" leaves end short of the field and is
        // refused, while "4e1" is read whole.
        row[c] = std::strtod(field.data(), &end);
        if (end != field.data() + field.size())
          bad.Format(L"line %I64d: \"%s\" is not a number", lineNumber, twk::fromUtf8(field).c_str());
      });
      if (n == 0) continue;
      // Every non-blank row must match the header's width; the message caps a huge count at
      // INT_MAX.
      if (n != nc) {
        CString s;
        s.Format(L"line %I64d has %d values, expected %d", lineNumber, int(std::min<size_t>(n, INT_MAX)), int(nc));
        fail(s);
        return -1;
      }
      if (!bad.IsEmpty()) {
        fail(bad);
        return -1;
      }
      if (!onRow(count, row)) {
        fail(FmtStr(L"line %I64d: the file changed while it was read", lineNumber));
        return -1;
      }
      ++count;
    }
    if (lines.failed()) {
      fail(FmtStr(L"line %I64d ", lines.lineNumber()) + lines.fault());
      return -1;
    }
    return count;
  };
  // The header line: the first line that names anything.
  auto readHeader = [&](twk::TextLines& lines, bool keep) {
    // Gives the field count of the first line that has any fields, which may exceed the names
    // kept, or 0 if the file ends first.
    size_t named = 0;
    bool found = false;
    while (!found) {
      const std::string* line = lines.next();
      if (!line) break;
      named = fields(*line, [&](std::string_view field, size_t) {
        found = true;
        if (keep && header.size() < kMostColumns) header.emplace_back(field);
      });
    }
    return named;
  };
  twk::TextLines counting(native, twk::TextLines::kTableLine);
  if (!counting.isOpen()) return fail(L"file does not exist or cannot be read");
  const size_t named = readHeader(counting, true);
  if (counting.failed()) return fail(FmtStr(L"line %I64d ", counting.lineNumber()) + counting.fault());
  if (header.empty()) return fail(L"no column names");
  // named counts every field of the header line, so a line longer than the cap is refused even
  // though only the cap was kept.
  if (named > kMostColumns) return fail(FmtStr(L"the header names %I64d columns, more than %d", int64_t(named), int(kMostColumns)));
  const size_t nc = header.size();
  const int64_t counted = rows(counting, [](int64_t, const std::vector<double>&) { return true; });
  if (counted < 0) return false;
  // Refused when columns × rows would pass INT_MAX: with 3 columns, up to 715,827,882 rows are
  // allowed. This also keeps np within an int.
  if (counted > INT_MAX / int64_t(nc)) return fail(FmtStr(L"the table holds %I64d rows, more than a table holds", counted));
  const size_t np = size_t(counted);
  if (uint64_t(nc * np * sizeof(double)) > PR_GetMemoryAllowed())
    return fail(FmtStr(L"the table's %I64d values need more than the memory available", int64_t(nc * np)));
  // At least one double is allocated, so a header with no rows still gives a non-null values array
  // and 0 points.
  auto* valueArray = static_cast<double*>(pf_malloc(int64_t(std::max<size_t>(1, nc * np) * sizeof(double))));
  if (!valueArray) return fail(L"not enough memory");
  twk::TextLines reading(native, twk::TextLines::kTableLine);
  // The second pass must see the same header width and the same row count. Extra rows fail in
  // onRow; fewer rows fail the count comparison.
  const bool again = reading.isOpen() && readHeader(reading, false) == named &&
                     rows(reading, [&](int64_t r, const std::vector<double>& row) {
                       if (r >= counted) return false;
                       for (size_t c = 0; c < nc; ++c) valueArray[c * np + size_t(r)] = row[c];
                       return true;
                     }) == counted;
  if (!again) {
    pf_free(&valueArray);
    return refused ? false : fail(L"the file changed while it was read");
  }
  auto* nameArray = static_cast<wchar_t**>(pf_calloc(int64_t(nc * sizeof(wchar_t*))));
  bool ok = nameArray != nullptr;
  for (size_t c = 0; ok && c < nc; ++c) {
    const std::wstring w = twk::fromUtf8(header[c]);
    nameArray[c] = static_cast<wchar_t*>(pf_malloc(int64_t((w.size() + 1) * sizeof(wchar_t))));
    ok = nameArray[c] != nullptr;
    if (ok) std::memcpy(nameArray[c], w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  }
  if (!ok) {
    if (nameArray) pf_free_parr(&nameArray, int64_t(nc));
    pf_free(&valueArray);
    return fail(L"not enough memory");
  }
  *names = nameArray;
  *values = valueArray;
  *columns = int(nc);
  *points = int(np);
  return true;
}
