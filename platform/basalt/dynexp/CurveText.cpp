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

}  // namespace

bool VA_ReadCurveText(const wchar_t* path, CString* header, CString* name, std::vector<double>* times,
                      std::vector<double>* values, CString* problem) {
  times->clear();
  values->clear();
  if (header) header->Empty();
  if (name) name->Empty();
  const CString file = path ? CString(path) : CString();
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
    if (!times->empty() && !(pair[0] > times->back())) return fail(L"times must increase");
    times->push_back(pair[0]);
    values->push_back(pair[1]);
  }
  if (lines.failed()) return fail(CString(L"the line ") + lines.fault());
  return true;
}

bool PR_LoadTacFile(const wchar_t* path, CString* header, double** times, int* count, double** values, bool show,
                    CString* problem) {
  if (!times || !count || !values) return false;
  *times = *values = nullptr;
  *count = 0;
  std::vector<double> t, v;
  CString why;
  if (!VA_ReadCurveText(path, header, nullptr, &t, &v, &why)) {
    if (show) twk::showNamedError(L"PR_LoadTacFile", why);
    if (problem) *problem = why;
    return false;
  }
  if (t.empty()) return true;
  *times = static_cast<double*>(pf_malloc(int64_t(t.size() * sizeof(double))));
  *values = static_cast<double*>(pf_malloc(int64_t(v.size() * sizeof(double))));
  if (!*times || !*values) {
    pf_free(times);
    pf_free(values);
    if (problem) *problem = CString(path ? path : L"") + L" : not enough memory";
    return false;
  }
  std::copy(t.begin(), t.end(), *times);
  std::copy(v.begin(), v.end(), *values);
  *count = int(t.size());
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
