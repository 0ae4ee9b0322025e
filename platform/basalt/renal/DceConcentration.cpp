/*
 * Converts renal dynamic-contrast signal into concentration curves, and finds the time points at
 * which two raw volumes hold identical data. The frame form averages perfusion signal over an ROI,
 * takes the baseline mean over the chosen frames and M0 from a PD ROI mean, then hands both to
 * convertMean; without a PD series, M0 is derived there from a standard T1. The file form loads
 * four raw volumes and builds an ROI. It then converts either the ROI means or each voxel (in two
 * parallel passes) and writes a text curve. Every error goes through fail, and arrays handed back
 * are pf_malloc memory for the caller.
 */
#include "renal/DceConcentration.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "io/ImageFiles.h"
#include "roi/RoiComponents.h"
#include "volume/Frame.h"
#include "volume/Vol.h"
#include "volume/VolumeBox.h"
#include "volume/VolumeCurves.h"
#include "volume/VoxelAccess.h"

namespace {

const wchar_t* kConc = L"VA_CalConcDCE";

// Always returns false, so bool functions can `return fail(...)` and pointer functions can `return
// fail(...), nullptr`; the message is shown only when show is set.
bool fail(const wchar_t* name, const wchar_t* text, bool show) {
  if (show) twk::showNamedError(name, text);
  return false;
}

bool sameSize(const DIM3D& a, const DIM3D& b) { return a.w == b.w && a.h == b.h && a.d == b.d; }

// R1 (1/s) of a signal with equilibrium magnetisation m0; NaN when the signal has no T1.
double relaxationRate(double s, double m0, double ti) {
  const double q = s / m0;
  // Requiring 0 < s/m0 < 1 keeps log(1 - q) finite and R1 positive; the negated comparisons also
  // reject NaN inputs. Example: s = 500, m0 = 1000, ti = 1 gives q = 0.5 and R1 = ln 2 ≈ 0.693
  // 1/s.
  if (!(q > 0) || !(q < 1) || !(m0 > 0)) return std::nan("");
  return -std::log(1 - q) / ti;
}

// The mean signal of ROI voxels at every time point of a frame (the ROI's only time point).
std::vector<double> roiMean(const FRAME* frame, const FRAME* roi) {
  twk::PfHolder<double> tac(VA_VolGetRoiTac(frame, roi));
  std::vector<double> out;
  // A null TAC leaves the vector empty, which callers reject as an invalid ROI.
  if (tac) out.assign(tac.get(), tac.get() + frame->dim.t);
  return out;
}

// The curve from ROI mean signals: baseline sb, equilibrium m0 (or standard T1 when m0 <= 0).
bool convertMean(const std::vector<double>& signal, double sb, double m0, double standardT1, double relaxivity,
                 double ti, std::vector<double>* conc, double* t10, bool show) {
  if (!(sb > 0)) return fail(kConc, L"Baseline signal must be positive", show);
  // M0 is chosen so the baseline reproduces the standard T1. Example: sb = 300, ti = 1, standardT1
  // = 1 gives m0 = 300 / 0.632 ≈ 474.6, so r10 = 1 and t10 = 1 s.
  if (!(m0 > 0)) m0 = sb / (1 - std::exp(-ti / standardT1));
  const double r10 = relaxationRate(sb, m0, ti);
  if (!std::isfinite(r10)) return fail(kConc, L"Baseline signal is not below the proton density signal", show);
  conc->resize(signal.size());
  for (size_t i = 0; i < signal.size(); ++i) {
    const double r1 = relaxationRate(signal[i], m0, ti);
    // A single time point without a T1 fails the whole curve, unlike the voxel path in the file
    // form, which skips such voxels.
    if (!std::isfinite(r1)) return fail(kConc, L"Signal is not below the proton density signal", show);
    (*conc)[i] = (r1 - r10) / relaxivity;
  }
  *t10 = 1.0 / r10;
  return true;
}

// Converts the wide path to UTF-8 for std::filesystem.
std::string narrow(const wchar_t* path) { return CString(path).toUtf8(); }

}  // namespace

double* VA_CalConcDCE(const FRAME* pd, const DIM3D* pdDims, const FRAME* pdRoi, const DIM3D* pdRoiDims,
                      double standardT1, const FRAME* perfusion, const DIM3D* perfusionDims, const FRAME* roi,
                      const DIM3D* roiDims, int baseStart, int baseEnd, double relaxivity, double ti,
                      double* t1Used, bool show) {
  if (!perfusion || !perfusionDims || !roi || !roiDims) return fail(kConc, L"Invalid arguments", show), nullptr;
  // The ROI must match the perfusion width, height and depth and carry exactly one time point.
  if (!sameSize(*perfusionDims, *roiDims) || roiDims->t != 1) return fail(kConc, L"ROI does not match the perfusion volume", show), nullptr;
  if (!(relaxivity > 0) || !(ti > 0)) return fail(kConc, L"Relaxivity and inversion time must be positive", show), nullptr;
  const int T = perfusionDims->t;
  // Example: with T = 10, baseStart = 2 and baseEnd = 4 are accepted and average signal[2..4] with
  // divisor 3.
  if (baseStart < 0 || baseEnd < baseStart || baseEnd >= T) return fail(kConc, L"Invalid baseline frames", show), nullptr;
  if (VA_CheckRoiIsEmpty(false, roi, nullptr, nullptr)) return fail(kConc, L"Empty ROI", show), nullptr;
  const std::vector<double> signal = roiMean(perfusion, roi);
  // roiMean returns an empty vector when no TAC is produced; otherwise it returns exactly T
  // values.
  if (int(signal.size()) != T) return fail(kConc, L"Invalid ROI", show), nullptr;
  double sb = 0;
  for (int t = baseStart; t <= baseEnd; ++t) sb += signal[t];
  sb /= double(baseEnd - baseStart + 1);
  double m0 = 0;
  // With a PD series, M0 is the mean of its ROI mean over all PD time points and standardT1 is
  // ignored; without one, m0 stays 0 so convertMean falls back to standardT1.
  if (pd) {
    if (!pdDims || !pdRoi || !pdRoiDims || !sameSize(*pdDims, *pdRoiDims))
      return fail(kConc, L"PD ROI does not match the PD volume", show), nullptr;
    const std::vector<double> p = roiMean(pd, pdRoi);
    if (p.empty()) return fail(kConc, L"Invalid PD ROI", show), nullptr;
    for (double v : p) m0 += v;
    m0 /= double(p.size());
    if (!(m0 > 0)) return fail(kConc, L"Proton density signal must be positive", show), nullptr;
  } else if (!(standardT1 > 0)) {
    return fail(kConc, L"Standard T1 must be positive", show), nullptr;
  }
  std::vector<double> conc;
  double t10 = 0;
  if (!convertMean(signal, sb, m0, standardT1, relaxivity, ti, &conc, &t10, show)) return nullptr;
  if (t1Used) *t1Used = t10;
  // conc holds T values, because signal.size() was checked against T, so the copy fills the buffer
  // exactly.
  auto* out = static_cast<double*>(pf_malloc(int64_t(T) * int64_t(sizeof(double))));
  std::copy(conc.begin(), conc.end(), out);
  return out;
}

bool VA_CalConcDCE(const wchar_t* pdPath, const wchar_t* baselinePath, const wchar_t* perfusionPath,
                   const wchar_t* roiPath, bool voxelBased, double relaxivity, double ti, const wchar_t* label,
                   const wchar_t* outputPath, bool show) {
  if (!pdPath || !baselinePath || !perfusionPath || !roiPath || !outputPath) return fail(kConc, L"Invalid arguments", show);
  if (!(relaxivity > 0) || !(ti > 0)) return fail(kConc, L"Relaxivity and inversion time must be positive", show);
  std::unique_ptr<CVol> pd(VA_RAW_CreateVol(pdPath, show)), base(VA_RAW_CreateVol(baselinePath, show)),
      perf(VA_RAW_CreateVol(perfusionPath, show)), roiVol(VA_RAW_CreateVol(roiPath, show));
  // Any volume that fails to load ends the call with no message from this function.
  if (!pd || !base || !perf || !roiVol) return false;
  if (!pd->IsINT() || !base->IsINT() || !perf->IsINT())
    return fail(kConc, L"Signal Intensity volume is required", show);
  if (!sameSize(*perf->Dim(), *pd->Dim()) || !sameSize(*perf->Dim(), *base->Dim()) ||
      !sameSize(*perf->Dim(), *roiVol->Dim()))
    return fail(kConc, L"Equal dimensions are expected", show);
  if (!PR_IsEqualSpc(perf->Spc(), pd->Spc()) || !PR_IsEqualSpc(perf->Spc(), base->Spc()) ||
      !PR_IsEqualSpc(perf->Spc(), roiVol->Spc()))
    return fail(kConc, L"Equal resolutions are expected (difference < 1e-4)", show);
  // The ROI: an ROI volume, or any volume whose nonzero voxels (first time point) form it.
  FramePtr roi;
  // An ROI volume is used as is, cut to its first time point; any other type is thresholded below.
  if (roiVol->IsROI()) {
    roi.reset(VA_VolCropTimepoint(roiVol->frame, 0));
  } else {
    // Starts as an all-zero single-time-point ROI; voxels whose first-time-point value is nonzero
    // are set to 1.
    roi.reset(VA_VolCreateUniform(FRM_ROI, roiVol->tdim(1), 0.0));
    for (int z = 0; z < roiVol->D(); ++z)
      for (int y = 0; y < roiVol->H(); ++y)
        for (int x = 0; x < roiVol->W(); ++x)
          if (twk::voxelValue(roiVol->frame, x, y, z, 0) != 0) twk::setVoxelValue(roi.get(), x, y, z, 0, 1.0);
  }
  // roi is null when cropping fails.
  if (!roi || VA_CheckRoiIsEmpty(false, roi.get(), nullptr, nullptr)) return fail(kConc, L"Empty ROI", show);
  const int T = perf->T();
  std::vector<double> conc(T, 0.0);
  if (!voxelBased) {
    // In the ROI-mean path, sb and M0 average the ROI means over all time points of the baseline
    // and PD series. An empty TAC gives NaN, which the positivity checks reject. standardT1 is
    // passed as 0 but unused, because m0 > 0 is checked first.
    const std::vector<double> s = roiMean(perf->frame, roi.get()), b = roiMean(base->frame, roi.get()),
                              p = roiMean(pd->frame, roi.get());
    double sb = 0, m0 = 0;
    for (double v : b) sb += v;
    for (double v : p) m0 += v;
    sb /= double(b.size());
    m0 /= double(p.size());
    if (!(m0 > 0)) return fail(kConc, L"Proton density signal must be positive", show);
    double t10 = 0;
    if (!convertMean(s, sb, m0, 0, relaxivity, ti, &conc, &t10, show)) return false;
  } else {
    std::vector<int64_t> voxels;
    // np is the number of voxels per slice, with i = x + y*W + z*np. Example: W = 4, np = 12, i =
    // 17 gives x = 1, y = 1, z = 1.
    const int64_t np = roiVol->NP(), nv = np * roiVol->D();
    for (int64_t i = 0; i < nv; ++i)
      if (twk::voxelValue(roi.get(), i % roiVol->W(), (i % np) / roiVol->W(), i / np, 0) != 0) voxels.push_back(i);
    // Each index k is written by one iteration only, so the parallel pass needs no locking.
    std::vector<double> r10(voxels.size()), m0(voxels.size());
    std::vector<uint8_t> valid(voxels.size(), 0);
    tbb::parallel_for(size_t(0), voxels.size(), [&](size_t k) {
      const int64_t i = voxels[k];
      const int x = int(i % roiVol->W()), y = int((i % np) / roiVol->W()), z = int(i / np);
      double p = 0, b = 0;
      for (int t = 0; t < pd->T(); ++t) p += twk::voxelValue(pd->frame, x, y, z, t);
      for (int t = 0; t < base->T(); ++t) b += twk::voxelValue(base->frame, x, y, z, t);
      m0[k] = p / pd->T();
      r10[k] = relaxationRate(b / base->T(), m0[k], ti);
      // Voxels whose baseline has no T1 are marked here and left out at every time point.
      valid[k] = std::isfinite(r10[k]) ? 1 : 0;
    });
    bool undefined = false;
    // Each t writes only conc[t]; the concentration averages only voxels with a defined R1 at that
    // time point.
    tbb::parallel_for(0, T, [&](int t) {
      double sum = 0;
      int64_t count = 0;
      for (size_t k = 0; k < voxels.size(); ++k) {
        if (!valid[k]) continue;
        const int64_t i = voxels[k];
        const int x = int(i % roiVol->W()), y = int((i % np) / roiVol->W()), z = int(i / np);
        const double r1 = relaxationRate(twk::voxelValue(perf->frame, x, y, z, t), m0[k], ti);
        if (!std::isfinite(r1)) continue;
        sum += (r1 - r10[k]) / relaxivity;
        ++count;
      }
      // A time point with no usable voxel rejects the whole curve instead of reporting 0.
      if (count == 0) undefined = true;
      conc[t] = count ? sum / double(count) : 0.0;
    });
    if (undefined) return fail(kConc, L"No ROI voxel has a defined concentration at some time point", show);
  }
  double* times = nullptr;
  // Without dynamic times, the time point index is used as the time in seconds (0, 1, 2, ...).
  if (!perf->GetDynamicDimension(nullptr, nullptr, &times, false) || !times) {
    pf_free(&times);
    times = static_cast<double*>(pf_malloc(int64_t(T) * int64_t(sizeof(double))));
    for (int t = 0; t < T; ++t) times[t] = t;
  }
  // Written under a temporary name and renamed, so that a failure never leaves half a file.
  const std::filesystem::path out(narrow(outputPath));
  std::filesystem::path temp = out;
  temp += ".partial";
  bool written = false;
  {
    // trunc overwrites any partial file left from an earlier run.
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    if (file) {
      file << "# name: " << CString(label ? label : L"").toUtf8() << "\n";
      char number[64];
      for (int t = 0; t < T; ++t) {
        // to_chars writes the shortest text that reads back to the same double; 64 bytes is ample.
        file.write(number, std::to_chars(number, number + sizeof number, times[t]).ptr - number);
        file << '\t';
        file.write(number, std::to_chars(number, number + sizeof number, conc[t]).ptr - number);
        file << '\n';
      }
      // Flushing before reading the stream state catches buffered write errors; the scope closes
      // the file before the rename.
      file.flush();
      written = bool(file);
    }
  }
  // times is freed before any of the returns below.
  pf_free(&times);
  std::error_code error;
  if (!written) {
    std::filesystem::remove(temp, error);
    return fail(kConc, L"Cannot write the concentration file", show);
  }
  // The error_code overloads never throw; on a failed rename the temporary file is removed and
  // output is left as it was.
  std::filesystem::rename(temp, out, error);
  if (error) {
    std::filesystem::remove(temp, error);
    return fail(kConc, L"Cannot write the concentration file", show);
  }
  return true;
}

bool RAW_FindIndenticalTimepoints(const wchar_t* pathA, const wchar_t* pathB, int** indices, int* count) {
  const wchar_t* name = L"RAW_FindIndenticalTimepoints";
  // The outputs are reset first, so every false return leaves null and 0.
  if (indices) *indices = nullptr;
  if (count) *count = 0;
  DIM3D da{}, db{};
  SPC sa, sb;
  // Dimensions and spacing are checked from the headers before either volume is loaded.
  if (!pathA || !pathB || !VA_RAW_FileInfo(pathA, &da, &sa, false) || !VA_RAW_FileInfo(pathB, &db, &sb, false))
    return false;
  if (da.w != db.w || da.h != db.h || da.d != db.d || da.t != db.t) return fail(name, L"Equal dimensions are expected", true);
  if (!PR_IsEqualSpc(&sa, &sb)) return fail(name, L"Equal resolutions are expected (difference < 1e-4)", true);
  if (da.t < 2) return fail(name, L"4D volume is required", true);
  std::unique_ptr<CVol> a(VA_RAW_CreateVol(pathA, false));
  if (!a) return false;
  std::unique_ptr<CVol> b(VA_RAW_CreateVol(pathB, false));
  if (!b) return false;
  if (!a->IsINT() && !b->IsINT()) return fail(name, L"Signal Intensity volume is required", true);
  if (a->T() != b->T() || !sameSize(*a->Dim(), *b->Dim())) return fail(name, L"Equal dimensions are expected", true);
  // Size of one time point boxed as 32-bit values; each buffer holds bytes / 4 int32 entries.
  const int64_t bytes = VA_VolBoxBytes(a->frame, nullptr, 32);
  if (bytes <= 0) return false;
  std::vector<uint8_t> equal(a->T(), 0);
  std::vector<int32_t> ba(size_t(bytes / 4)), bb(size_t(bytes / 4));
  for (int t = 0; t < a->T(); ++t) {
    if (!VA_VolGetBox(a->frame, t, nullptr, ba.data(), 32) || !VA_VolGetBox(b->frame, t, nullptr, bb.data(), 32))
      return false;
    // Equality is byte-exact through memcmp, so any voxel difference marks the time point unequal.
    equal[t] = std::memcmp(ba.data(), bb.data(), size_t(bytes)) == 0 ? 1 : 0;
  }
  std::vector<int> found;
  for (int t = 0; t < a->T(); ++t)
    if (equal[t]) found.push_back(t);
  if (count) *count = int(found.size());
  // When no time point matches, indices stays null and count is 0, yet the call still succeeds.
  if (indices && !found.empty()) {
    *indices = static_cast<int*>(pf_malloc(int64_t(found.size()) * int64_t(sizeof(int))));
    std::copy(found.begin(), found.end(), *indices);
  }
  return true;
}
