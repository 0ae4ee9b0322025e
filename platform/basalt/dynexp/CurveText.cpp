// Curve text files: time-activity curves and input functions, read and written (see ConcConv.h).

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "ConcConv.h"
#include "PfHolder.h"
#include "TextCodec.h"
#include "TextLines.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "paths/FilePaths.h"

namespace {

// The shortest decimal text that reads back to the same double.
CString shortestText(double v) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return CString(std::string(buffer, result.ptr).c_str());
}

// A whole field as a finite number. The C library's parser reads to a NUL byte, which a field in
// the middle of its line does not end with: the field is copied first (a short one on the stack).
bool parseNumber(std::string_view text, double* value) {
  if (text.empty()) return false;
  char buffer[128];
  std::string longer;
  const char* start = buffer;
  if (text.size() < sizeof buffer) {
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
  } else {
    longer.assign(text);
    start = longer.c_str();
  }
  errno = 0;
  char* end = nullptr;
  *value = std::strtod(start, &end);
  return end == start + text.size() && errno != ERANGE && std::isfinite(*value);
}

// One pass over a curve file: its comment lines into header and name (when given), each point to
// onPoint(time, value), which returns false to stop the pass; false with *problem naming the file
// when it cannot be read, a line breaks the rules or onPoint stopped it.
template <class OnPoint>
bool walkCurve(const CString& file, CString* header, CString* name, CString* problem, OnPoint&& onPoint) {
  if (header) header->Empty();
  if (name) name->Empty();
  twk::TextLines lines(twk::pathToNative(file), twk::TextLines::kCurveLine);
  if (!lines.isOpen()) {
    *problem = L"Unable to read " + file;
    return false;
  }
  auto fail = [&](const CString& why) {
    *problem = FmtStr(L"%s, line %I64d: %s", file.GetString(), lines.lineNumber(), why.GetString());
    return false;
  };
  // The comment lines kept as the header: a curve's header is a few lines of its name and volume, so
  // a file of more than a line's bound of comments is no curve (kept, it would cost four times its
  // size as wide text).
  int64_t headerBytes = 0;
  bool first = true;
  double lastTime = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (const std::string* text = lines.next()) {
    std::string_view line(*text);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (lines.lineNumber() == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    if (line[start] == '#') {
      std::string_view body = line.substr(start + 1);
      if (!body.empty() && body[0] == ' ') body.remove_prefix(1);
      headerBytes += int64_t(body.size()) + 1;
      if (headerBytes > twk::TextLines::kCurveLine)
        return fail(FmtStr(L"the comment lines hold more than %I64d bytes", twk::TextLines::kCurveLine));
      if (header) *header += CString(std::string(body).c_str()) + L"\n";
      const size_t key = body.find_first_not_of(" \t");
      if (name && key != std::string_view::npos && body.substr(key, 5) == "name:") {
        CString named = CString(std::string(body.substr(key + 5)).c_str());
        named.Trim();
        if (!named.IsEmpty()) *name = named;
      }
      continue;
    }
    // Two numbers separated by blanks, commas, semicolons or tabs, parsed where the line lies.
    auto separator = [&](char c) { return blank(c) || c == ',' || c == ';'; };
    const char* at = line.data() + start;
    const char* end = line.data() + line.size();
    double pair[2] = {0, 0};
    bool ok = true;
    for (int k = 0; k < 2 && ok; ++k) {
      while (at < end && separator(*at)) ++at;
      const char* fieldEnd = at;
      while (fieldEnd < end && !separator(*fieldEnd)) ++fieldEnd;
      ok = parseNumber(std::string_view(at, size_t(fieldEnd - at)), &pair[k]);
      at = fieldEnd;
    }
    while (at < end && separator(*at)) ++at;
    if (!ok || at != end) return fail(L"expected a time and a value");
    if (!first && !(pair[0] > lastTime)) return fail(L"times must increase");
    first = false;
    lastTime = pair[0];
    if (!onPoint(pair[0], pair[1])) return fail(L"the file changed while it was read");
  }
  if (lines.failed()) return fail(CString(L"the line ") + lines.fault());
  return true;
}

// A curve file counted first, then read: its points are counted (and every line checked) in a
// first pass, refused when there are more than mostPoints, and only then made, by make(count) (the
// two arrays of count values, null when they cannot be made), in a second pass. The arrays are
// never made larger than the curve, whatever the file's size.
template <class Make>
bool readCurve(const wchar_t* path, CString* header, CString* name, int64_t mostPoints, CString* problem, Make&& make) {
  const CString file = path ? CString(path) : CString();
  int64_t count = 0;
  if (!walkCurve(file, header, name, problem, [&](double, double) { return ++count <= mostPoints; })) {
    if (count > mostPoints)
      *problem = FmtStr(L"%s : the curve holds more than %I64d points", file.GetString(), static_cast<long long>(mostPoints));
    return false;
  }
  if (count == 0) return true;
  double* times = nullptr;
  double* values = nullptr;
  if (!make(count, &times, &values)) {
    *problem = file + L" : not enough memory";
    return false;
  }
  int64_t at = 0;
  auto put = [&](double t, double v) {
    if (at == count) return false;
    times[at] = t;
    values[at++] = v;
    return true;
  };
  if (!walkCurve(file, nullptr, nullptr, problem, put)) return false;
  if (at != count) {
    *problem = file + L" : the file changed while it was read";
    return false;
  }
  return true;
}

}  // namespace

bool VA_ReadCurveText(const wchar_t* path, CString* header, CString* name, std::vector<double>* times,
                      std::vector<double>* values, CString* problem, int64_t mostPoints) {
  times->clear();
  values->clear();
  const bool read = readCurve(path, header, name, mostPoints, problem, [&](int64_t count, double** t, double** v) {
    times->resize(size_t(count));
    values->resize(size_t(count));
    *t = times->data();
    *v = values->data();
    return true;
  });
  if (!read) {
    times->clear();
    values->clear();
  }
  return read;
}

bool PR_LoadTacFile(const wchar_t* path, CString* header, double** times, int* count, double** values, bool show,
                    CString* problem, int mostPoints) {
  if (!times || !count || !values) return false;
  *times = *values = nullptr;
  *count = 0;
  twk::PfHolder<double> t, v;
  int64_t made = 0;
  CString why;
  const bool read = readCurve(path, header, nullptr, mostPoints, &why, [&](int64_t n, double** tp, double** vp) {
    t.p = static_cast<double*>(pf_malloc(n * int64_t(sizeof(double))));
    v.p = static_cast<double*>(pf_malloc(n * int64_t(sizeof(double))));
    made = n;
    *tp = t.p;
    *vp = v.p;
    return t.p && v.p;
  });
  if (!read) {
    if (show) twk::showNamedError(L"PR_LoadTacFile", why);
    if (problem) *problem = why;
    return false;
  }
  *times = t.p;
  *values = v.p;
  t.p = v.p = nullptr;
  *count = int(made);
  return true;
}

bool VA_SaveTacFile(const wchar_t* path, CString* text, const wchar_t* header, int n, const double* times,
                    const double* values, double roiVolumeCm3) {
  if (n < 1 || !times || !values || (!path && !text)) return false;
  CString out;
  CString lines = header ? CString(header) : CString();
  while (!lines.IsEmpty()) {
    const int end = lines.Find(L'\n');
    const CString line = end < 0 ? lines : lines.Left(end);
    out += L"# " + line + L"\n";
    lines = end < 0 ? CString() : lines.Mid(end + 1);
  }
  if (roiVolumeCm3 >= 0) out += L"# vol_cm3: " + shortestText(roiVolumeCm3) + L"\n";
  for (int i = 0; i < n; ++i) out += shortestText(times[i]) + L"\t" + shortestText(values[i]) + L"\n";
  if (text) *text = out;
  return !path || PR_SaveTextToFile(path, out.GetString());
}
