// The SUV map of a PET volume from the values its DICOM headers give.
#include <cmath>
#include <cwchar>
#include <vector>

#include <oneapi/tbb/parallel_for.h>

#include "DicomRec.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "dicom/DicomRecords.h"
#include "docsupport/DocSupport.h"
#include "geometry/Dynamic4D.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

// Converts a PET activity volume into a standardized uptake value map. It reads the units,
// decay-correction mode, patient weight, dose, half-life and injection time from the first DICOM
// header, and refuses the volume with a named error at the first item that is missing or
// unsupported. It then computes one multiplier per time point. Each voxel of the 64-bit real
// result is its activity times that multiplier, with void input kept void. The result is cloned
// from the source volume under an SUV unit, and every header fetched is deleted before any return
// that follows the fetch.
constexpr uint32_t kPatientWeight = 0x00101030;
constexpr uint32_t kSeriesTime = 0x00080031;
constexpr uint32_t kAcquisitionTime = 0x00080032;
constexpr uint32_t kUnits = 0x00541001;
constexpr uint32_t kDecayCorrection = 0x00541102;
constexpr uint32_t kRadiopharmaceuticalInfo = 0x00540016;
constexpr uint32_t kStartTime = 0x00181072;
constexpr uint32_t kTotalDose = 0x00181074;
constexpr uint32_t kHalfLife = 0x00181075;

// "HHMMSS.FFFFFF" (or "HH:MM:SS") as seconds since midnight; false for text that is no time.
bool timeSeconds(const CString& text, double* seconds) {
  // Separators are dropped first, so "09:30:00" and "093000" both become "093000", which reads as
  // 9·3600 + 30·60 + 0 = 34200; "093000.5" gives 34200.5.
  std::wstring s;
  for (wchar_t c : std::wstring(static_cast<const wchar_t*>(text)))
    if (c != L':' && c != L' ') s += c;
  if (s.size() < 4) return false;
  wchar_t* end = nullptr;
  const double hh = std::wcstod(s.substr(0, 2).c_str(), &end), mm = std::wcstod(s.substr(2, 2).c_str(), &end);
  // Everything after the minutes, the fraction included, is the seconds; a four-character text
  // means zero seconds.
  const double ss = s.size() > 4 ? std::wcstod(s.substr(4).c_str(), &end) : 0.0;
  // The bound of 61 admits a leap second; any field out of range means the text is not taken as a
  // time.
  if (!(hh >= 0 && hh < 24 && mm >= 0 && mm < 60 && ss >= 0 && ss < 61)) return false;
  *seconds = hh * 3600 + mm * 60 + ss;
  return true;
}

bool sequenceNumber(const DCMFF* h, uint32_t tag, double* value) {
  CString text;
  // Only the first item of the radiopharmaceutical sequence is read.
  if (!TWKDCM_GetSequenceString(h, kRadiopharmaceuticalInfo, 0, tag, &text)) return false;
  wchar_t* end = nullptr;
  *value = std::wcstod(text, &end);
  // Fails when no character was parsed or the parsed number is infinite or NaN.
  return end != static_cast<const wchar_t*>(text) && std::isfinite(*value);
}

}  // namespace

CVol* VA_SUVmapCalculation(const CVol* vol, bool show) {
  const wchar_t* name = L"VA_SUVmapCalculation";
  // Every refusal goes through here and is shown only when show is set.
  auto fail = [&](const wchar_t* why) -> CVol* {
    if (show) twk::showNamedError(name, why);
    return nullptr;
  };
  if (!vol || !vol->frame || !vol->IsPET()) return fail(L"PET volume is required");
  if (!vol->dicom || vol->numDicom < 1 || !vol->dicom[0]) return fail(L"DICOM header is required");
  std::vector<DCMFF*> headers;
  auto release = [&] {
    for (DCMFF*& h : headers) TWKDCM_DeleteFF(&h);
  };
  DCMFF* first = VA_DicomRecGetHeader(vol->dicom[0]);
  if (!first) return fail(L"DICOM header is required");
  headers.push_back(first);
  CString units, correction, start;
  TWKDCM_GetString(first, kUnits, &units);
  TWKDCM_GetString(first, kDecayCorrection, &correction);
  units.Trim();
  correction.Trim();
  double weight = 0, dose = 0, halfLife = 0, injection = 0, series = 0;
  const wchar_t* problem = nullptr;
  // The checks run in order and stop at the first problem; the series time is required only under
  // START correction.
  if (units.CompareNoCase(L"BQML") != 0) problem = L"Activity in BQML units is required";
  else if (!TWKDCM_GetDouble(first, kPatientWeight, &weight) || !(weight > 0)) problem = L"Patient weight is missing";
  else if (!sequenceNumber(first, kTotalDose, &dose) || !(dose > 0)) problem = L"Injected dose is missing";
  else if (!sequenceNumber(first, kHalfLife, &halfLife) || !(halfLife > 0)) problem = L"Radionuclide half-life is missing";
  else if (!TWKDCM_GetSequenceString(first, kRadiopharmaceuticalInfo, 0, kStartTime, &start) ||
           !timeSeconds(start, &injection))
    problem = L"Injection time is missing";
  else if (correction.CompareNoCase(L"START") != 0 && correction.CompareNoCase(L"NONE") != 0 &&
           correction.CompareNoCase(L"ADMIN") != 0)
    problem = L"Unknown decay correction";
  else if (correction.CompareNoCase(L"START") == 0 && !TWKDCM_GetTimeSeconds(first, kSeriesTime, &series))
    problem = L"Series time is missing";
  if (problem) {
    release();
    return fail(problem);
  }
  const int T = vol->T(), D = vol->D();
  // Decay of the dose to the reference time of every time point.
  std::vector<double> factor(size_t(T), 1.0);
  for (int t = 0; t < T && !problem; ++t) {
    double reference = injection;
    // START decays to the series time for every time point, and NONE to the acquisition time in
    // record t × D. ADMIN keeps the injection time, so its factor is weight × 1000 / dose.
    if (correction.CompareNoCase(L"START") == 0) {
      reference = series;
    } else if (correction.CompareNoCase(L"NONE") == 0) {
      const int64_t r = int64_t(t) * D;
      DCMFF* h = r < vol->numDicom && vol->dicom[r] ? VA_DicomRecGetHeader(vol->dicom[r]) : nullptr;
      if (h) headers.push_back(h);
      if (!h || !TWKDCM_GetTimeSeconds(h, kAcquisitionTime, &reference)) problem = L"Acquisition time is missing";
    }
    // Example: injection at 23:50:00 (85800 s) and a reference of 00:10:00 (600 s) give 87000, an
    // elapse of 1200 s.
    if (reference < injection) reference += 86400;  // injected before midnight
    // Example: weight 80, dose 4e8 and an elapse of one half-life give 80 × 1000 / (4e8 × 0.5) =
    // 4e-4.
    factor[size_t(t)] = weight * 1000.0 / (dose * std::exp2(-(reference - injection) / halfLife));
  }
  release();
  if (problem) return fail(problem);
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, vol->frame->dim, false));
  if (!out) return fail(L"Not enough memory");
  const FRAME* in = vol->frame;
  // One task per image row. With H 5 and D 2, i = 17 decodes to y 2, z 1, t 1. No two tasks share
  // a row, so the writes never overlap.
  tbb::parallel_for(int64_t(0), int64_t(T) * D * vol->H(), [&](int64_t i) {
    const int y = int(i % vol->H()), z = int(i / vol->H() % D), t = int(i / (int64_t(vol->H()) * D));
    double* dst = reinterpret_cast<double*>(twk::frameLine(out.get(), y, z, t));
    for (int x = 0; x < vol->W(); ++x) {
      const double v = twk::voxelValue(in, x, y, z, t);
      // Undefined reals and the integer void value become VOID_VALUE instead of being scaled.
      dst[x] = twk::isUndefinedReal(v) || (in->type == FRM_INT && v == VOID_INT_VALUE) ? VOID_VALUE : v * factor[size_t(t)];
    }
  });
  // FrameHandOff passes the frame to the clone; if cloning fails, null is returned without a
  // message of this function's own.
  CVol* result = VA_CloneByReformat(vol, FrameHandOff(out), nullptr, nullptr, nullptr, show);
  if (!result) return nullptr;
  result->name = PR_AddFileNameSfx(vol->name, L"_SUV");
  result->unit = L"SUV";
  return result;
}
