/*
 * Holds the program folder shared by its getter and setter, and runs shell commands that need no
 * document: measuring one curve from a column file, timing two ways of rounding, showing processor
 * information and formatting the allocated-memory line. The curve command picks a file and checks
 * its column count twice, once on the header and again after loading. It asks for X and Y columns
 * only when there are more than two, then hands both column slices to the measurement routine and
 * opens its report in the text viewer.
 */
#include "FrameTools.h"

#include <chrono>
#include <cmath>

#include "AppOptions.h"
#include "DocMessages.h"
#include "FilePickers.h"
#include "Prompts.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "io/ImageFiles.h"
#include "numerics/CurveMeasures.h"
#include "paths/ValueText.h"
#include "system/CpuInfo.h"

namespace {

CString g_programFolder;

}  // namespace

void TW_GetProgramFolder(CString* folder) {
  if (folder) *folder = g_programFolder;
}

void TW_SetProgramFolder(const CString& folder) { g_programFolder = folder; }

bool TW_SingleCurveBasicMeasurement() {
  const wchar_t* fn = L"CMainFrame::OnSingleCurveBasicMeasurement";
  // Static, so each pick starts from the folder, filter and extension the previous pick left in
  // them.
  static CString folder, extension;
  static int filterIndex = 1;
  CString path;
  if (!TW_GetFileLoadName(TW_FILTER_TAC, &folder, &filterIndex, &extension, &path)) return false;
  // A table of fewer columns is refused on its header line, before its rows are read.
  if (const int64_t named = PR_NcolumnFileColumns(path); named >= 0 && named < 2) {
    twk::doc::message(fn, path + L" : At least 2 columns required");
    return false;
  }
  twk::PfArrayHolder<wchar_t> names;
  twk::PfHolder<double> values;
  int columns = 0, points = 0;
  const bool loaded = PR_LoadNcolumnFile(path, &names.p, &columns, &points, &values.p, true);
  // Set before the failure return, so the holder's count matches the loaded names on every way
  // out.
  names.n = columns;
  if (!loaded) return false;
  if (columns < 2) {
    twk::doc::message(fn, path + L" : At least 2 columns required");
    return false;
  }
  // One-based; with exactly two columns, X is the first and Y the second, without a prompt.
  int xColumn = 1, yColumn = 2;
  if (columns > 2) {
    // The caption lists each name with its one-based index, e.g. names t and c give "t[1] ,c[2] ".
    CString caption;
    for (int i = 0; i < columns; ++i)
      caption += FmtStr(L"%s[%u] ", names[i], unsigned(i + 1)) + (i + 1 < columns ? L"," : L"");
    if (!TW_SpecifyTwoInt(caption, L"Specify X column", &xColumn, L"Specify Y column", &yColumn)) return false;
    if (xColumn == yColumn || xColumn < 1 || yColumn < 1 || xColumn > columns || yColumn > columns) {
      twk::doc::message(fn, L"Invalid column indices were specified");
      return false;
    }
  }
  CString report;
  // Columns are stored one after another, so column k starts at (k-1)*points; with 100 points,
  // column 3 starts at 200. Y is passed before X.
  if (!VA_CurveBasicMeasurement(values.get() + int64_t(yColumn - 1) * points,
                                values.get() + int64_t(xColumn - 1) * points, points, &report))
    return false;
  return PR_NotepadExeOpenString(TW_Options().tempFolder, report);
}

void TW_TestRounding(long long steps) {
  using Clock = std::chrono::steady_clock;
  double x = 0, runtimeTotal = 0, floorTotal = 0;
  auto start = Clock::now();
  for (long long i = 0; i < steps; ++i) {
    x += 0.0001;
    runtimeTotal += std::round(x);
  }
  const double runtimeSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Reset so the second loop rounds the same sequence of values as the first.
  x = 0;
  start = Clock::now();
  for (long long i = 0; i < steps; ++i) {
    x += 0.0001;
    floorTotal += std::floor(x + 0.5);
  }
  const double floorSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  PR_DisplayTwoDoubleValues(L"Tm1", floorSeconds, L"Tm2", runtimeSeconds);
  // Both totals feed the displayed sum, so each loop's result is used.
  PR_DisplayInteger(L"rsum", int64_t(runtimeTotal + floorTotal));
}

void TW_ShowCpuInfo() {
  CString info;
  PR_GetCpuInfo(&info);
  twk::ui().messageBox(info, L"CPU Info", MB_OK | MB_ICONINFORMATION);
}

CString TW_AllocatedMemoryLine() {
  return FmtStr(L"Allocated Memory : %I64u bytes", static_cast<unsigned long long>(PR_GetTotalAllocSize()));
}
