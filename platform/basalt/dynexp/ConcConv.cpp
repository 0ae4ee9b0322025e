// Signal-to-concentration conversions (formulas and sources in ConcConv.h).

#include "ConcConv.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <cmath>
#include <cwchar>
#include <numbers>
#include <vector>

#include "DicomRec.h"
#include "TextCodec.h"
#include "TwkUi.h"
#include "TwkMem.h"
#include "paths/FilePaths.h"
#include "TwkTypes.h"

namespace {

const wchar_t* const kMethodNames[VA_NUM_CONC_METHODS] = {
    L"Signal",
    L"Relative enhancement",
    L"Absolute enhancement",
    L"T2* susceptibility (DSC)",
    L"Spoiled gradient echo (tissue T1)",
    L"Spoiled gradient echo (blood T1)",
    L"Water exchange (two-site)",
    L"CT enhancement (HU)",
    L"Spoiled gradient echo (linear)",
};

bool isSpgr(uint32_t method) { return method == 4 || method == 5 || method == 6 || method == 8; }

// The steady-state spoiled-gradient-echo signal per unit M0 for a longitudinal rate R.
double spgr(double r1, double tr, double cosA) {
  const double e = std::exp(-tr * r1);
  return (1 - e) / (1 - cosA * e);
}

// The rate R whose SPGR signal is q times that of R0; NaN when no rate gives it. The baseline
// signal itself (q = 1) gives R0 exactly, so that its concentration is exactly 0 and not a rounding
// residue (the input-function tools require a first concentration of 0).
double spgrRate(double q, double r0, double tr, double cosA) {
  if (q == 1) return r0;
  const double f = q * spgr(r0, tr, cosA);  // (1-E)/(1-cE) = f  ->  E = (1-f)/(1-c f)
  const double e = (1 - f) / (1 - cosA * f);
  if (!(e > 0 && e < 1)) return std::nan("");
  return -std::log(e) / tr;
}

// Two-site exchange: extracellular water fraction pe holding the agent, intracellular rate R1i
// and lifetime ti; ke = ki * (1 - pe) / pe balances the exchange. The observed rate is the smaller
// eigenvalue of the exchange matrix, so for a given observed rate the extracellular rate follows
// in closed form.
struct Exchange {
  double pe, r1i, ki, ke;
  explicit Exchange(const VA_CONCCONV& r)
      : pe(r.waterFraction), r1i(r.relaxationRate), ki(1 / r.lifetime), ke(ki * (1 - r.waterFraction) / r.waterFraction) {}
  double observed(double r1e) const {
    const double a = r1e + ke, b = r1i + ki;
    return 0.5 * ((a + b) - std::sqrt((a - b) * (a - b) + 4 * ke * ki));
  }
  double extracellular(double r1) const {
    const double b = r1i + ki;
    return r1 - ke + ke * ki / (b - r1);
  }
};

double plasmaScale(const VA_CONCSETUP& s) {
  return s.blood && s.record.hct > 0 && s.record.hct < 1 ? 1 / (1 - s.record.hct) : 1.0;
}

VA_CONCSETUP& installed() {
  static VA_CONCSETUP setup;
  return setup;
}

}  // namespace

bool VA_GetConcentrationName(int method, CString* text) {
  if (!text) return false;
  if (method < 0 || method >= VA_NUM_CONC_METHODS) {
    text->Empty();
    return false;
  }
  *text = kMethodNames[method];
  return true;
}

int VA_GetConcentrationByName(const wchar_t* text) {
  if (!text) return -1;
  for (int i = 0; i < VA_NUM_CONC_METHODS; ++i)
    if (std::wcscmp(text, kMethodNames[i]) == 0) return i;
  return -1;
}

bool VA_ConcRequiresTissueAttrib(int method) { return method == 4 || method == 6 || method == 8; }

bool VA_UpdateCurrentConc(int mask, int* method) {
  if (!method) return false;
  if (*method >= 0 && *method < VA_NUM_CONC_METHODS && (mask >> *method & 1)) return true;
  for (int i = 0; i < VA_NUM_CONC_METHODS; ++i)
    if (mask >> i & 1) {
      *method = i;
      return true;
    }
  return false;
}

bool VA_GetConcentrationAttributes(const DICOMREC* header, VA_CONCCONV* record) {
  if (!header || !record) return false;
  if (!twk::isUndefinedReal(header->repetitionTime)) record->tr = header->repetitionTime;
  if (!twk::isUndefinedReal(header->echoTime)) record->te = header->echoTime;
  if (!twk::isUndefinedReal(header->flipAngle)) record->flipAngle = header->flipAngle;
  return true;
}

double VA_GetContrastRelaxivity(int agent, int medium, int field) {
  // r1 at 37 C, 1/(mM*s), fields 1.5 T, 3 T, 7 T.
  // Human blood: Shen et al., Invest Radiol 2015;50:330 (all six agents, all three fields).
  // Human plasma: Szomolanyi et al., Invest Radiol 2019;54:559 (Gadavist, ProHance, Dotarem at all
  //   fields); Rohrer et al., Invest Radiol 2005;40:715 (Magnevist, Omniscan, MultiHance at 1.5 and
  //   3 T), their 7 T value scaled by the agent's 7 T / 3 T ratio in human blood.
  // Bovine plasma: Rohrer et al. 2005 (plasma, 1.5 and 3 T), 7 T scaled as above.
  // Bovine and canine blood: Rohrer et al. 2005 (blood, 1.5 and 3 T), 7 T scaled as above.
  // Canine plasma: no published series covers it; the bovine plasma values stand in.
  static const double humanBlood[6][3] = {
      {4.3, 3.8, 3.1}, {4.5, 3.9, 3.7}, {6.2, 5.4, 4.7}, {4.6, 4.5, 4.2}, {4.4, 3.5, 3.4}, {3.9, 3.4, 2.8}};
  static const double plasma15_3[6][2] = {{4.1, 3.7}, {4.3, 4.0}, {6.3, 5.5}, {5.2, 5.0}, {4.1, 3.7}, {3.6, 3.5}};
  static const double blood15_3[6][2] = {{4.3, 3.8}, {4.6, 4.2}, {6.7, 6.2}, {5.3, 5.4}, {4.4, 3.7}, {4.2, 3.5}};
  static const double humanPlasmaMacro[3][3] = {{4.78, 4.97, 3.83}, {3.80, 3.28, 3.21}, {3.32, 3.00, 2.84}};
  if (agent < 0 || agent > 5 || medium < 0 || medium > 5 || field < 0 || field > 2) return 0;
  const double ratio73 = humanBlood[agent][2] / humanBlood[agent][1];
  auto scaled = [&](const double row[2]) { return field < 2 ? row[field] : row[1] * ratio73; };
  switch (medium) {
    case 0: return humanBlood[agent][field];
    case 1: return agent >= 3 ? humanPlasmaMacro[agent - 3][field] : scaled(plasma15_3[agent]);
    case 2:
    case 4: return scaled(blood15_3[agent]);
    default: return scaled(plasma15_3[agent]);
  }
}

void VA_ConcBaselineSpan(const VA_CONCCONV& record, int n, int* first, int* count) {
  int f = 0, c = 0;
  if (n > 0) {
    if (record.manualBaseline) {
      f = std::clamp(int(record.skipFirst), 0, n - 1);
      c = std::clamp(int(record.averageNext), 1, n - f);
    } else {
      c = std::max(1, std::min(5, n / 10));
    }
  }
  if (first) *first = f;
  if (count) *count = c;
}

namespace {

// Per-voxel values a conversion needs beside the sample: the baseline S0, the pre-contrast rate
// R10 and the first-order SPGR factor (method 8).
struct ConcVoxel {
  double s0, r10, k8;
};

// The concentration of one sample of method M (before the plasma scale); void where it has none.
template <int M>
double concOf(const VA_CONCCONV& r, const ConcVoxel& v, double s, double cosA, const Exchange& x) {
  if constexpr (M == 1) return (s / v.s0 - 1) / r.r1;
  if constexpr (M == 2 || M == 7) return (s - v.s0) / r.r1;
  if constexpr (M == 3) return s > 0 && v.s0 > 0 ? -std::log(s / v.s0) / (r.r1 * r.te) : VOID_VALUE;
  if constexpr (M == 4 || M == 5) return (spgrRate(s / v.s0, v.r10, r.tr, cosA) - v.r10) / r.r1;
  if constexpr (M == 6) {
    const double r1 = spgrRate(s / v.s0, v.r10, r.tr, cosA);
    return r.waterFraction * (x.extracellular(r1) - x.extracellular(v.r10)) / r.r1;
  }
  if constexpr (M == 8) return (s / v.s0 - 1) / (v.k8 * r.r1);
  return VOID_VALUE;
}

// What the rows of one batch share: the voxels' values side by side, and where a point got no
// value (a flag per voxel, all bits set).
struct RowsInput {
  const VA_CONCCONV* record;
  const double *s0, *r10, *k8;
  const double* signal;
  int64_t stride, count, n;
  double scale, cosA;
  double* conc;
  uint64_t* undefined;
};

// Every sample row by row, the voxels of a row side by side.
template <int M>
void convertRows(const RowsInput& in) {
  const VA_CONCCONV& r = *in.record;
  const Exchange x(r);
  for (int64_t t = 0; t < in.n; ++t) {
    const double* signal = in.signal + t * in.stride;
    double* out = in.conc + t * in.stride;
    for (int64_t i = 0; i < in.count; ++i) {
      const double s = signal[i];
      const double c = !twk::isUndefinedReal(s) ? concOf<M>(r, ConcVoxel{in.s0[i], in.r10[i], in.k8[i]}, s, in.cosA, x)
                                       : VOID_VALUE;
      const bool ok = !twk::isUndefinedReal(c);
      out[i] = ok ? c * in.scale : VOID_VALUE;
      if (!ok) in.undefined[i] = ~0ull;
    }
  }
}

// The methods of plain arithmetic (1, 2, 7, 8) four voxels at a time, each lane as the scalar form
// computes it (the same operations in the same order, no fused multiply-adds), compiled for AVX2
// and for the baseline, the processor choosing at load time.
typedef double Quad __attribute__((vector_size(32)));
typedef int64_t QuadMask __attribute__((vector_size(32)));

template <int M>
__attribute__((always_inline)) inline void linearRows(const RowsInput& in) {
  const double r1 = in.record->r1, scale = in.scale;
  const Quad voids = Quad{} + VOID_VALUE, infinity = Quad{} + std::numeric_limits<double>::infinity();
  const QuadMask magnitude = QuadMask{} + int64_t(~0ull >> 1);
  const int64_t quads = in.count / 4 * 4;
  for (int64_t t = 0; t < in.n; ++t) {
    const double* signal = in.signal + t * in.stride;
    double* out = in.conc + t * in.stride;
    for (int64_t i = 0; i < quads; i += 4) {
      Quad s, s0;
      __builtin_memcpy(&s, signal + i, sizeof s);
      __builtin_memcpy(&s0, in.s0 + i, sizeof s0);
      Quad c;
      if constexpr (M == 1) c = (s / s0 - 1.0) / r1;
      if constexpr (M == 2 || M == 7) c = (s - s0) / r1;
      if constexpr (M == 8) {
        Quad k8;
        __builtin_memcpy(&k8, in.k8 + i, sizeof k8);
        c = (s / s0 - 1.0) / (k8 * r1);
      }
      const Quad size = reinterpret_cast<Quad>(reinterpret_cast<QuadMask>(c) & magnitude);
      const QuadMask ok = (s != voids) & (size < infinity) & (c != voids);
      const Quad result = ok ? c * scale : voids;
      __builtin_memcpy(out + i, &result, sizeof result);
      QuadMask undefined;
      __builtin_memcpy(&undefined, in.undefined + i, sizeof undefined);
      undefined |= ~ok;
      __builtin_memcpy(in.undefined + i, &undefined, sizeof undefined);
    }
    for (int64_t i = quads; i < in.count; ++i) {
      const double s = signal[i];
      double c = 0;
      if constexpr (M == 1) c = (s / in.s0[i] - 1) / r1;
      if constexpr (M == 2 || M == 7) c = (s - in.s0[i]) / r1;
      if constexpr (M == 8) c = (s / in.s0[i] - 1) / (in.k8[i] * r1);
      const bool ok = !twk::isUndefinedReal(s) && !twk::isUndefinedReal(c);
      out[i] = ok ? c * scale : VOID_VALUE;
      if (!ok) in.undefined[i] = ~0ull;
    }
  }
}

__attribute__((target_clones("avx2", "default"), noinline)) void convertLinearRows(const RowsInput& in) {
  switch (in.record->method) {
    case 1: linearRows<1>(in); break;
    case 2: linearRows<2>(in); break;
    case 7: linearRows<7>(in); break;
    default: linearRows<8>(in); break;
  }
}

}  // namespace

bool VA_SignalToConcentrationBatch(const VA_CONCSETUP& setup, const double* signal, int64_t stride, int64_t count,
                                   int64_t n, const double* t10, double* conc, double* baselines,
                                   uint8_t* undefined) {
  const VA_CONCCONV& r = setup.record;
  if (r.method >= uint32_t(VA_NUM_CONC_METHODS) || !signal || !conc || n < 0 || count < 0 || (count > 1 && stride < count))
    return false;
  if (count == 0) return true;
  int first = 0, span = 0;
  VA_ConcBaselineSpan(r, int(std::min<int64_t>(n, 1 << 30)), &first, &span);
  const double cosA = std::cos(r.flipAngle * std::numbers::pi / 180);
  // The voxels' values side by side (one voxel, the single-curve form, needs no allocation).
  double single[3];
  std::vector<double> many;
  if (count > 1) many.resize(size_t(count) * 3);
  double* s0 = count > 1 ? many.data() : single;
  double *r10 = s0 + count, *k8 = r10 + count;
  for (int64_t i = 0; i < count; ++i) {
    double sum = 0;
    for (int t = first; t < first + span; ++t) sum += signal[t * stride + i];
    sum = span > 0 ? sum / span : 0;
    // Equal baseline values are their own mean (the sum and division could round away from it).
    bool equal = span > 0;
    for (int t = first + 1; t < first + span && equal; ++t) equal = signal[t * stride + i] == signal[first * stride + i];
    if (equal) sum = signal[first * stride + i];
    s0[i] = sum;
    if (baselines) baselines[i] = sum;
    const double t1 = t10 ? t10[i] : setup.t10;
    r10[i] = t1 > 0 ? 1 / t1 : 0;
    k8[i] = 0;
    if (r.method == 8) {
      // The first-order SPGR factor is the same for every point of the curve.
      const double e0 = std::exp(-r.tr * r10[i]);
      k8[i] = r.tr * e0 * (1 - cosA) / ((1 - e0) * (1 - cosA * e0));
    }
  }
  // Where a point got no value, per voxel (the single-curve form needs no allocation).
  uint64_t oneFlag = 0;
  std::vector<uint64_t> flags(count > 1 ? size_t(count) : 0, 0);
  uint64_t* flag = count > 1 ? flags.data() : &oneFlag;
  if (r.method == 0) {
    for (int64_t t = 0; t < n; ++t) {
      const double* row = signal + t * stride;
      if (conc != signal) std::copy_n(row, count, conc + t * stride);
      for (int64_t i = 0; i < count; ++i)
        if (twk::isUndefinedReal(row[i])) flag[i] = ~0ull;
    }
  } else {
    using Rows = void (*)(const RowsInput&);
    static constexpr Rows kRows[VA_NUM_CONC_METHODS] = {convertRows<0>, convertLinearRows, convertLinearRows,
                                                        convertRows<3>,  convertRows<4>,    convertRows<5>,
                                                        convertRows<6>,  convertLinearRows, convertLinearRows};
    kRows[r.method](RowsInput{&r, s0, r10, k8, signal, stride, count, n, plasmaScale(setup), cosA, conc, flag});
  }
  if (undefined)
    for (int64_t i = 0; i < count; ++i) undefined[i] = flag[i] ? 1 : 0;
  return true;
}

bool VA_SignalToConcentration(const VA_CONCSETUP& setup, const double* signal, int64_t n, double* conc,
                              double* baseline) {
  return VA_SignalToConcentrationBatch(setup, signal, 1, 1, n, nullptr, conc, baseline);
}

bool VA_ConcentrationToSignal(const VA_CONCSETUP& setup, double s0, const double* conc, int64_t n, double* signal) {
  const VA_CONCCONV& r = setup.record;
  if (r.method >= uint32_t(VA_NUM_CONC_METHODS) || !conc || !signal || n < 0) return false;
  if (r.method == 0) {
    if (conc != signal) std::copy_n(conc, n, signal);
    return true;
  }
  const double scale = plasmaScale(setup);
  const double r10 = setup.t10 > 0 ? 1 / setup.t10 : 0;
  const double cosA = std::cos(r.flipAngle * std::numbers::pi / 180);
  // The pre-contrast SPGR factor is the same for every point (the fits call this for every trial).
  const double base = spgr(r10, r.tr, cosA);
  for (int64_t i = 0; i < n; ++i) {
    if (twk::isUndefinedReal(conc[i])) {
      signal[i] = VOID_VALUE;
      continue;
    }
    const double c = conc[i] / scale;
    double s = VOID_VALUE;
    switch (r.method) {
      case 1: s = s0 * (1 + r.r1 * c); break;
      case 2:
      case 7: s = s0 + r.r1 * c; break;
      case 3: s = s0 * std::exp(-r.r1 * r.te * c); break;
      case 4:
      case 5: s = s0 * spgr(r10 + r.r1 * c, r.tr, cosA) / base; break;
      case 6: {
        const Exchange x(r);
        const double r1 = x.observed(x.extracellular(r10) + r.r1 * c / r.waterFraction);
        s = s0 * spgr(r1, r.tr, cosA) / base;
        break;
      }
      case 8: {
        const double e0 = std::exp(-r.tr * r10);
        const double k = r.tr * e0 * (1 - cosA) / ((1 - e0) * (1 - cosA * e0));
        s = s0 * (1 + k * r.r1 * c);
        break;
      }
      default: break;
    }
    signal[i] = std::isfinite(s) ? s : VOID_VALUE;
  }
  return true;
}

CString VA_ConcConvProblem(const VA_CONCSETUP& setup) {
  const VA_CONCCONV& r = setup.record;
  if (r.method >= uint32_t(VA_NUM_CONC_METHODS)) return L"Unknown concentration conversion method";
  if (r.method == 0) return L"";
  if (!(r.r1 > 0)) return L"The relaxivity r1 of the contrast agent must be positive";
  if (setup.blood && !(r.hct >= 0 && r.hct < 1)) return L"The haematocrit must lie in [0, 1)";
  if (r.method == 3 && !(r.te > 0)) return L"The echo time TE must be positive for the susceptibility conversion";
  if (isSpgr(r.method)) {
    if (!(r.tr > 0)) return L"The repetition time TR must be positive for the gradient-echo conversion";
    if (!(r.flipAngle > 0 && r.flipAngle < 180))
      return L"The flip angle must lie between 0 and 180 degrees for the gradient-echo conversion";
    if (setup.t10 >= 0 && !(setup.t10 > 0)) return L"The pre-contrast T1 must be positive for the gradient-echo conversion";
  }
  if (r.method == 6) {
    if (!(r.waterFraction > 0 && r.waterFraction <= 1)) return L"The tissue water fraction fw must lie in (0, 1]";
    if (!(r.lifetime > 0)) return L"The mean intracellular lifetime must be positive";
    if (!(r.relaxationRate > 0)) return L"The intracellular relaxation rate must be positive";
  }
  return L"";
}

void VA_PrepareSigToConcCallbacks(const VA_CONCSETUP& setup) { installed() = setup; }

void VA_SigToConcCallback(const double* signal, int64_t n, double* conc, int64_t /*mode*/, void* info) {
  const VA_CONCSETUP& setup = installed();
  double s0 = 1;
  if (!VA_SignalToConcentration(setup, signal, n, conc, &s0)) return;
  if (auto* record = static_cast<double*>(info)) {
    record[0] = s0;
    record[1] = setup.record.method;
    record[2] = setup.t10 > 0 ? 1 / setup.t10 : 0;
  }
}

void VA_ConcToSigCallback(const double* conc, int64_t n, double* signal, int64_t /*mode*/, const void* info) {
  const auto* record = static_cast<const double*>(info);
  VA_ConcentrationToSignal(installed(), record ? record[0] : 1.0, conc, n, signal);
}

void VA_PrepareSigToConcCallbacks(const VA_TISSUEATTRIB* blood, const VA_CONCCONV* record) {
  VA_CONCSETUP setup;
  if (record) setup.record = *record;
  setup.t10 = blood ? blood->t1 : 0;
  setup.blood = true;
  VA_PrepareSigToConcCallbacks(setup);
}

void VA_clbkConvertSigToConc(const double* signal, int n, double* conc, double* info) {
  VA_SigToConcCallback(signal, n, conc, 1, info);
}

void VA_clbkConvertConcToSig(const double* conc, int n, double* signal, const double* info) {
  VA_ConcToSigCallback(conc, n, signal, 1, info);
}

bool VA_TacToConc(const VA_TISSUEATTRIB* attrib, const VA_CONCCONV* record, double* curve, int n,
                  const VA_TISSUEATTRIB* /*base*/) {
  if (!record || !curve || n < 0 || record->method >= uint32_t(VA_NUM_CONC_METHODS)) return false;
  VA_CONCSETUP setup;
  setup.record = *record;
  setup.t10 = attrib ? attrib->t1 : 0;
  setup.blood = record->hct != 0;
  std::vector<double> defined;
  defined.reserve(size_t(n));
  for (int i = 0; i < n; ++i)
    if (!twk::isUndefinedReal(curve[i])) defined.push_back(curve[i]);
  if (!VA_SignalToConcentration(setup, defined.data(), int64_t(defined.size()), defined.data())) return false;
  size_t k = 0;
  for (int i = 0; i < n; ++i)
    if (!twk::isUndefinedReal(curve[i])) curve[i] = defined[k++];
  return true;
}

double* VA_GetTacToConc(const VA_TISSUEATTRIB* attrib, const VA_CONCCONV* record, const double* curve, int n) {
  if (!record || !curve || n < 1) return nullptr;
  auto* out = static_cast<double*>(pf_malloc(int64_t(n) * int64_t(sizeof(double))));
  std::copy(curve, curve + n, out);
  if (!VA_TacToConc(attrib, record, out, n)) pf_free(&out);
  return out;
}

