// The calculation side of the kinetic-model host: the catalogue, input functions, checks of a run
// and the voxel, ROI and single-curve fits.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConcConv.h"
#include "DynExp.h"
#include "DynExpDomain.h"
#include "DynOrder.h"
#include "PfHolder.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "volume/Vol.h"
#include "dynamics/Dynamics.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace twk::dynexp {

// Builds the dynamic order of a volume: timeOf[k] is the dynamic record placed at position k by
// VA_MainDynComponentToChronoOrder, axis[k] is that record's coordinate along the main dynamic
// kind, and times[k] is its time less the earliest record time. It returns false when the volume
// has no records, no points, or the ordering call fails.
bool dynamicOrder(const CVol* vol, DynamicOrder* order) {
  const int n = vol->T();
  if (!vol->dyn || n < 1) return false;
  // timeOf is sized and zeroed first because the ordering call writes straight into its data.
  order->timeOf.assign(size_t(n), 0);
  if (!VA_MainDynComponentToChronoOrder(vol->dyn, n, order->timeOf.data(), &order->kind, nullptr, nullptr))
    return false;
  order->axis.resize(size_t(n));
  order->times.resize(size_t(n));
  // The earliest time is the minimum over all records in storage order, not the time at position
  // 0. For example, record times 12, 4, 8 give first = 4, so the relative times are 8, 0 and 4,
  // placed wherever timeOf puts those records.
  double first = vol->dyn[0].time;
  for (int t = 0; t < n; ++t) first = std::min(first, vol->dyn[t].time);
  for (int k = 0; k < n; ++k) {
    const DYNCRD& r = vol->dyn[order->timeOf[size_t(k)]];
    order->axis[size_t(k)] = VA_DynCoordinate(r, order->kind);
    order->times[size_t(k)] = r.time - first;
  }
  return true;
}

}  // namespace twk::dynexp

namespace {

using twk::dynexp::DynamicOrder;
using twk::dynexp::dynamicOrder;

// Titles of the error messages shown by the calculation, verification and input-function loading.
constexpr const wchar_t* kCalculate = L"CDynExp::CalculateDynamicExperiment";
constexpr const wchar_t* kVerify = L"CDynExp::VerifyProcessing";
constexpr const wchar_t* kLoadIf = L"CDynExp::LoadInputFunction";

// A null UTF-8 pointer from the plug-in becomes an empty string, which the catalogue getters and
// SetCurrentModelByName treat as no name.
CString fromUtf8(const char* text) { return text ? CString(text) : CString(); }

// Models that take an input function need a baseline and an uptake: at least this many points.
constexpr int kMinPointsWithInput = 5;
// Models without an input function need only two points.
constexpr int kMinPoints = 2;

// Bit of a modality in the plug-in's allowed-modality mask; 0 for a modality it does not name.
int modalityBit(int modality) {
  // ModelIsAllowed and runProblem read a 0 result as no restriction, so a volume of an unnamed
  // modality passes the modality check.
  switch (modality) {
    case MODALITY_CT: return 1;
    case MODALITY_MR: return 2;
    case MODALITY_PET: return 4;
    default: return 0;
  }
}

// Conversions a volume of this modality can have.
int modalityConcMask(int modality) {
  // Bit i stands for conversion method i, the same bit that runProblem tests with
  // GetAllowedConcConv(model) >> method. PET allows method 0, CT allows methods 0, 2 and 7, and
  // any other modality allows methods 0 to 8 except 7.
  if (modality == MODALITY_PET) return 1;
  if (modality == MODALITY_CT) return 1 | 4 | 128;
  return 511 & ~128;
}

// Hands the acquisition to the plug-in: the time profile (which sets the point count) and every
// coordinate profile of the dynamic records, in dynamic order.
void defineProfiles(const DynExpDomain* d, const CVol* vol, const DynamicOrder& order, double tr) {
  // The point count comes from the order, so every profile has the same length and position k as
  // the time profile.
  const int n = int(order.timeOf.size());
  std::vector<double> v(static_cast<size_t>(n));
  // The lambda refills the one buffer v with the chosen field of each record in dynamic order and
  // returns v's data, so every define call below receives that same pointer.
  auto profile = [&](double DYNCRD::*field) {
    for (int k = 0; k < n; ++k) v[size_t(k)] = vol->dyn[order.timeOf[size_t(k)]].*field;
    return v.data();
  };
  // Time-like axes hand their times; the other axes keep the acquisition times.
  d->DIDU_DefineTimeProfile(order.times.data(), n);
  d->DIDU_DefineEchoTmsProfile(profile(&DYNCRD::echoTime), n);
  d->DIDU_DefineBfactorProfile(profile(&DYNCRD::bValue), n);
  d->DIDU_DefineFlipAngleProfile(profile(&DYNCRD::flipAngle), n);
  d->DIDU_DefineRepetitionTimeProfile(profile(&DYNCRD::repetitionTime), n);
  d->DIDU_DefineTSLProfile(profile(&DYNCRD::spinLockTime), n);
  d->DIDU_DefineInvTmsProfile(profile(&DYNCRD::inversionTime), n);
  // TR is the value the caller chose: the conversion's TR when positive, otherwise the volume's
  // TR, otherwise 0.
  d->DIDU_SetTR(tr);
}

// Voxel value as a curve point: void integer voxels, and real ones of no finite value (NaN, an
// infinity), become 1e60, which the models take as a missing point.
template <class T>
inline double curvePoint(T v) {
  // Integer voxels are widened to 32 bits before the comparison with VOID_INT_VALUE.
  if constexpr (std::is_floating_point_v<T>) return twk::isUndefinedReal(double(v)) ? VOID_VALUE : double(v);
  else return uint32_t(v) == VOID_INT_VALUE ? VOID_VALUE : double(v);
}

// Reads the curves of every voxel of line (y, z) into rows (w curves of n points, dynamic order).
template <class T>
void readLineCurves(const FRAME* f, int y, int z, const std::vector<int>& timeOf, double* rows) {
  // The curve of voxel x fills rows[x*n] to rows[x*n + n - 1], and point k comes from frame time
  // index timeOf[k]. For example, with n = 4, point 1 of voxel 2 lands at rows[9].
  const int w = f->dim.w, n = int(timeOf.size());
  for (int k = 0; k < n; ++k) {
    // frameLine returns raw bytes, which are read as the frame's element type T.
    const T* line = reinterpret_cast<const T*>(twk::frameLine(f, y, z, timeOf[size_t(k)]));
    for (int x = 0; x < w; ++x) rows[int64_t(x) * n + k] = curvePoint(line[x]);
  }
}

// Picks the element type of the frame; any other type returns false, so the calculation skips the
// line and its voxels keep the void value.
bool readCurves(const FRAME* f, int y, int z, const std::vector<int>& timeOf, double* rows) {
  switch (twk::voxelElemOf(f)) {
    case twk::VoxelElem::U8: readLineCurves<uint8_t>(f, y, z, timeOf, rows); return true;
    case twk::VoxelElem::U16: readLineCurves<uint16_t>(f, y, z, timeOf, rows); return true;
    case twk::VoxelElem::U32: readLineCurves<uint32_t>(f, y, z, timeOf, rows); return true;
    case twk::VoxelElem::F64: readLineCurves<double>(f, y, z, timeOf, rows); return true;
    default: return false;
  }
}

// Output buffers of the requested outputs: a pf_malloc array of pf_malloc buffers, all 1e60.
double** newOutputs(int count, int64_t values) {
  // pf_calloc zeroes the pointer array, so when a later allocation fails, the entries not yet
  // allocated are null for pf_free_parr.
  auto** out = static_cast<double**>(pf_calloc(int64_t(sizeof(double*)) * count));
  if (!out) return nullptr;
  for (int j = 0; j < count; ++j) {
    out[j] = static_cast<double*>(pf_malloc(int64_t(sizeof(double)) * values));
    if (!out[j]) {
      pf_free_parr(&out, count);
      return nullptr;
    }
    // Every value starts as 1e60, so a voxel that is skipped or never fitted reads as missing.
    std::fill_n(out[j], values, VOID_VALUE);
  }
  return out;
}

// The k-th number of a list as typed (blanks, commas, semicolons and tabs part the numbers).
CString valueToken(const wchar_t* text, int k) {
  // A null text is read as empty, and an index past the last token gives an empty string.
  const std::wstring all(text ? text : L"");
  const wchar_t* separators = L" ,;\t\r\n\v\f";
  size_t at = all.find_first_not_of(separators);
  // Walks token by token until index k. For example, text "1, -2;3" with k = 1 returns "-2".
  for (int i = 0; at != std::wstring::npos; ++i) {
    const size_t end = all.find_first_of(separators, at);
    if (i == k) return CString(all.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at).c_str());
    at = end == std::wstring::npos ? end : all.find_first_not_of(separators, end);
  }
  return CString();
}

// A closing guard for a model cycle of the plug-in.
struct ModelCycle {
  // The plug-in cycle is closed on scope exit only after open has been set, which happens once
  // DIDU_ModelInit succeeds. Every return after a successful init closes the cycle, and a failed
  // init is never closed.
  const DynExpDomain* d;
  int model;
  bool open = false;
  ~ModelCycle() {
    if (open) d->DIDU_ModelClose(unsigned(model));
  }
};


}  // namespace

// --- catalogue ---

CString CDynExp::GetModelName(int model) const {
  // Each catalogue getter checks for a loaded library and a model index below GetNumModels before
  // calling the plug-in.
  if (!domain_ || model < 0 || model >= GetNumModels()) return CString();
  return fromUtf8(domain_->DIDU_GetModelName(unsigned(model)));
}

bool CDynExp::ModelExists(int model) const {
  // A model index in range still does not exist when the plug-in gives no name for it.
  return domain_ && model >= 0 && model < GetNumModels() && domain_->DIDU_GetModelName(unsigned(model)) != nullptr;
}

// Strips the " : <digits>IF" suffix before matching. For example, "Alpha : 2IF" has its colon at
// 6, Mid(5, 2) is " :", the tail is "2IF" with digits "2", and the name becomes "Alpha". Since the
// tail needs at least three characters, "IF" alone is kept as part of the name.
bool CDynExp::SetCurrentModelByName(const wchar_t* text) {
  if (!domain_ || !text) return false;
  CString name(text);
  // The model list shows "<name> : <n>IF" for models that take input functions.
  const int colon = name.ReverseFind(L':');
  if (colon >= 1 && name.Mid(colon - 1, 2) == L" :") {
    CString tail = name.Mid(colon + 1);
    tail.Trim();
    if (tail.GetLength() >= 3 && tail.Right(2) == L"IF" &&
        tail.Left(tail.GetLength() - 2).SpanIncluding(L"0123456789").GetLength() == tail.GetLength() - 2)
      name = name.Left(colon - 1);
  }
  // An empty name never matches, the first model with an equal name wins, and the result of
  // SetCurrentModel is returned.
  for (int m = 0; m < GetNumModels(); ++m)
    if (!name.IsEmpty() && GetModelName(m) == name) return SetCurrentModel(m);
  return false;
}

bool CDynExp::DefaultFreeParms(int model) {
  // The bound here is models.size(), not GetNumModels. When the plug-in returns no defaults or the
  // model has no free parameters, nothing is copied, yet the call still returns true.
  if (!domain_ || model < 0 || model >= int(models.size())) return false;
  const double* values = domain_->DIDU_DefaultFreeParms(model);
  DYNEXP_MODELSET& set = models[size_t(model)];
  if (values && set.numFreeParms > 0) std::copy_n(values, set.numFreeParms, set.freeParms);
  return true;
}

// The plug-in's count is clamped to 0..DYNEXP_NUM_OUTPUTS, so it never exceeds the host's fixed
// output arrays. The free-parameter and input-function counts below are clamped the same way.
int CDynExp::GetNumOutParms(int model) const {
  return domain_ && model >= 0 && model < GetNumModels()
             ? std::clamp(domain_->DIDU_GetNumOutParms(unsigned(model)), 0, DYNEXP_NUM_OUTPUTS)
             : 0;
}
// The index is checked against the clamped count, which is 0 without a library, so domain_ is
// dereferenced only when it is loaded.
CString CDynExp::GetOutParmName(int model, int index) const {
  return index >= 0 && index < GetNumOutParms(model) ? fromUtf8(domain_->DIDU_GetOutParmName(unsigned(model), index))
                                                     : CString();
}
CString CDynExp::GetOutParmUnits(int model, int index) const {
  return index >= 0 && index < GetNumOutParms(model) ? fromUtf8(domain_->DIDU_GetOutParmUnits(unsigned(model), index))
                                                     : CString();
}
int CDynExp::GetNumFreeParms(int model) const {
  return domain_ && model >= 0 && model < GetNumModels()
             ? std::clamp(domain_->DIDU_GetNumFreeParms(unsigned(model)), 0, DYNEXP_MAX_FREE_PARMS)
             : 0;
}
CString CDynExp::GetFreeParmName(int model, int index) const {
  return index >= 0 && index < GetNumFreeParms(model)
             ? fromUtf8(domain_->DIDU_GetFreeParmName(unsigned(model), index))
             : CString();
}
int CDynExp::GetNumRequiredIfuncs(int model) const {
  return domain_ && model >= 0 && model < GetNumModels()
             ? std::clamp(domain_->DIDU_GetNumIfuncs(unsigned(model)), 0, DYNEXP_NUM_INPUTFUNCS)
             : 0;
}
CString CDynExp::GetIFpanelName(int model) const {
  return domain_ && model >= 0 && model < GetNumModels() ? fromUtf8(domain_->DIDU_GetIFpanelName(unsigned(model)))
                                                         : CString();
}
// An out-of-range index gives scheme 0.
int CDynExp::GetDefaultClrScheme(int model, int index) const {
  return index >= 0 && index < GetNumOutParms(model) ? domain_->DIDU_GetDefaultClrScheme(unsigned(model), index) : 0;
}
int CDynExp::GetAllowedOptimization(int model) const {
  return domain_ && model >= 0 && model < GetNumModels() ? domain_->DIDU_GetAllowedOptimization(unsigned(model)) : 0;
}
int CDynExp::GetAllowedConcConv(int model) const {
  // Masked to the nine method bits that modalityConcMask also uses.
  return domain_ && model >= 0 && model < GetNumModels() ? domain_->DIDU_GetAllowedConcConv(unsigned(model)) & 511 : 0;
}
int CDynExp::GetAllowedDynDim(int model) const {
  return domain_ && model >= 0 && model < GetNumModels() ? domain_->DIDU_GetAllowedDynDim(unsigned(model)) : 0;
}
int CDynExp::GetAllowedModality(int model) const {
  return domain_ && model >= 0 && model < GetNumModels() ? domain_->DIDU_GetAllowedModality(unsigned(model)) : 0;
}
bool CDynExp::ExtrapolateEnabled(int model) const {
  return domain_ && model >= 0 && model < GetNumModels() && domain_->DIDU_ExtrapolateEnabled(model);
}

// ROI volumes, volumes that are not 4D, and models with no name are refused. A volume of unknown
// dynamic type is judged as a time series.
bool CDynExp::ModelIsAllowed(const CVol* vol, int model) const {
  if (!vol || !vol->frame || !vol->Is4D() || vol->IsROI() || GetModelName(model).IsEmpty()) return false;
  const DYNDIM kind = vol->GetDynType();
  const int axis = kind == DYN_UNKNOWN ? 1 << DYN_TIME : 1 << int(kind);
  if (!(GetAllowedDynDim(model) & axis)) return false;
  const int bit = modalityBit(vol->GetModality());
  return bit == 0 || (GetAllowedModality(model) & bit) != 0;
}

int CDynExp::NumOutputParms() const { return GetNumOutParms(currentModel); }

// parmReq holds the flags of the current model's outputs; only the first NumOutputParms flags are
// counted.
int CDynExp::NumReqOutputParms() const {
  int n = 0;
  for (int i = 0; i < NumOutputParms(); ++i)
    if (parmReq[i]) ++n;
  return n;
}

// --- input functions ---

bool CDynExp::LoadInputFunction(const wchar_t* path) {
  // A slot is free when its name is empty, and the first free slot is taken.
  if (!path || !*path) return false;
  int slot = 0;
  while (slot < DYNEXP_NUM_INPUTFUNCS && !ifuncName[slot].IsEmpty()) ++slot;
  if (slot == DYNEXP_NUM_INPUTFUNCS) {
    twk::showNamedError(kLoadIf, L"All four input function slots are in use; delete one first");
    return false;
  }
  std::vector<double> times, values;
  CString name, problem;
  // On failure the reader supplies the message that is shown.
  if (!VA_ReadCurveText(path, nullptr, &name, &times, &values, &problem)) {
    twk::showNamedError(kLoadIf, problem);
    return false;
  }
  // Without a name in the file, the file title is used, because a non-empty name is what marks the
  // slot as in use.
  if (name.IsEmpty()) name = PR_GetFileTitleName(CString(path));
  // The point count is checked before anything is copied into the slot's fixed arrays. Only the
  // first time is checked against 0.
  if (times.size() > size_t(INPUTFUNC_MAX_POINTS)) {
    twk::showNamedError(kLoadIf, CString(path) + L" : more than 20000 points");
    return false;
  }
  if (!times.empty() && times[0] < 0) {
    twk::showNamedError(kLoadIf, CString(path) + L" : times start at 0 or later");
    return false;
  }
  if (times.size() < 2) {
    twk::showNamedError(kLoadIf, CString(path) + L" : an input function needs at least two points");
    return false;
  }
  // The record is filled and copied into the slot only after every check passes, so a refused file
  // leaves the slot empty.
  auto slotData = std::make_unique<INPUTFUNC>();
  slotData->count = int(times.size());
  std::copy(times.begin(), times.end(), slotData->times);
  std::copy(values.begin(), values.end(), slotData->values);
  ifunc[slot] = *slotData;
  ifuncName[slot] = name;
  return true;
}

// --- checks ---

bool CDynExp::VerifyAndChangeDefaultConcConv(const CVol* vol, int* mask) {
  if (!domain_) {
    twk::showNamedError(L"CDynExp::VerifyAndChangeDefaultConcConv", L"The kinetic model library is not loaded");
    return false;
  }
  if (!vol || !vol->frame || !vol->Is4D()) {
    twk::showNamedError(L"CDynExp::VerifyAndChangeDefaultConcConv", L"4D volume is required");
    return false;
  }
  // The caller receives the conversions the modality allows, before the model's mask narrows them.
  const int allowed = modalityConcMask(vol->GetModality());
  if (mask) *mask = allowed;
  // Takes the conversions both the modality and the model allow; when they share none, only method
  // 0 remains.
  int both = allowed & GetAllowedConcConv(currentModel);
  if (!both) both = 1;
  int tissue = int(tissueConc.method), input = int(ifuncConc.method);
  // The tissue and input-function methods are passed by address and written back into the settings
  // afterwards.
  VA_UpdateCurrentConc(both, &tissue);
  // The two-site exchange form describes tissue water only.
  VA_UpdateCurrentConc(both & ~(1 << 6), &input);
  tissueConc.method = uint32_t(tissue);
  ifuncConc.method = uint32_t(input);
  return true;
}

// Returns the first reason the run cannot go ahead, or an empty string when it can. The checks run
// in this order: library, model, volume, axis, modality, point count, outputs, mode limits, ROI,
// input functions, then conversions.
CString CDynExp::runProblem(int model, int mode, const CVol* vol, const FRAME* roi,
                            const VA_TISSUEATTRIB* attrib) const {
  if (!domain_) return L"The kinetic model library is not loaded";
  if (!ModelExists(model)) return L"Unknown kinetic model";
  if (!vol || !vol->frame || vol->IsROI() || !vol->Is4D()) return L"4D volume is required";
  const DYNDIM kind = vol->GetDynType();
  if (!vol->dyn) return L"The volume has no dynamic coordinates";
  // Same axis rule as ModelIsAllowed: an unknown dynamic type counts as time.
  const int axisBit = kind == DYN_UNKNOWN ? 1 << DYN_TIME : 1 << int(kind);
  if (!(GetAllowedDynDim(model) & axisBit))
    return FmtStr(L"The model does not work along the dynamic dimension of the volume (%s)",
                  VA_DynDimName(kind));
  const int bit = modalityBit(vol->GetModality());
  if (bit && !(GetAllowedModality(model) & bit)) return L"The model does not suit the modality of the volume";
  const int nIf = GetNumRequiredIfuncs(model);
  // For example, a model with one input function and a volume of 4 points gets "needs at least 5
  // time points".
  const int need = nIf > 0 ? kMinPointsWithInput : kMinPoints;
  if (vol->T() < need) return FmtStr(L"The model needs at least %d time points; the volume has %d", need, vol->T());
  // Extrapolation gives model curves, not outputs.
  if (mode != 5 && NumReqOutputParms() == 0 && model == currentModel && extrapolateTo_.empty())
    return L"At least one Output parameter is required";
  if ((mode == 1 || mode == 2 || mode == 3) && vol->T() > DIDU_MAX_POINTS)
    return L"Number of time points exceeds maximum";
  if (mode == 2 && !roi) return L"A ROI is required to process voxels inside ROIs";
  // A given ROI must be an FRM_ROI frame with the volume's width, height and depth, in every mode.
  if (roi && (roi->type != FRM_ROI || roi->dim.w != vol->W() || roi->dim.h != vol->H() || roi->dim.d != vol->D()))
    return L"The ROI does not match the volume";

  // Input functions: each slot the model reads holds a curve that spans the acquisition.
  if (nIf > 0) {
    DynamicOrder order;
    if (!dynamicOrder(vol, &order)) return L"The volume has no dynamic coordinates";
    // Since times are relative to the earliest record, the acquisition runs from 0 to the largest
    // relative time.
    const double span = *std::max_element(order.times.begin(), order.times.end());
    for (int i = 0; i < nIf; ++i) {
      if (ifuncName[i].IsEmpty() || ifunc[i].count < 2)
        return FmtStr(L"The model needs %d input function(s); slot %d is empty", nIf, i + 1);
      const INPUTFUNC& f = ifunc[i];
      // The relative tolerance allows for rounding. For example, with span 300, the curve must
      // start at or before 3e-7 and end at or after 299.9997.
      if (f.times[0] > 1e-9 * std::max(1.0, span) || f.times[f.count - 1] < span * (1 - 1e-9))
        return FmtStr(L"Input function %d (%s) covers %g to %g sec; the acquisition runs from 0 to %g sec", i + 1,
                      static_cast<const wchar_t*>(ifuncName[i]), f.times[0], f.times[f.count - 1], span);
    }
  }

  // Conversions.
  if (GetAllowedConcConv(model) != 0 && !(GetAllowedConcConv(model) >> tissueConc.method & 1))
    return L"The tissue concentration conversion is not allowed for this model";
  // Without attributes the tissue T1 is -1; VerifyProcessing passes none. Method 5 also takes the
  // blood T1 as its t10.
  VA_CONCSETUP tissue{tissueConc, attrib ? attrib->t1 : -1.0, false};
  if (tissueConc.method == 5) tissue.t10 = bloodAttrib.t1;
  CString problem = VA_ConcConvProblem(tissue);
  if (!problem.IsEmpty()) return L"Tissue conversion: " + problem;
  if (nIf > 0) {
    if (ifuncConc.method == 6) return L"The water-exchange conversion applies to tissue only";
    const VA_CONCSETUP blood{ifuncConc, bloodAttrib.t1, true};
    problem = VA_ConcConvProblem(blood);
    if (!problem.IsEmpty()) return L"Input function conversion: " + problem;
  }
  return L"";
}

bool CDynExp::VerifyProcessing(int mode, const CVol* vol, CVol* const* rois, int count, bool regularised) {
  (void)regularised;
  if (mode == 2 && (count < 1 || !rois || !rois[0])) {
    twk::showNamedError(kVerify, L"A ROI is required to process voxels inside ROIs");
    return false;
  }
  // The tissue T1 is checked per curve, where the ROI's attributes are known.
  for (int i = 0; i < std::max(1, mode == 2 ? count : 1); ++i) {
    const FRAME* roi = mode == 2 && rois && rois[i] ? rois[i]->frame : nullptr;
    const CString problem = runProblem(currentModel, mode, vol, roi, nullptr);
    if (!problem.IsEmpty()) {
      twk::showNamedError(kVerify, problem);
      return false;
    }
  }
  return true;
}

// --- the fits ---

void CDynExp::GetIfuncConc(INPUTFUNC* dst) const {
  // Each slot's values are converted with the blood setup, and empty slots get count 0.
  const VA_CONCSETUP blood{ifuncConc, bloodAttrib.t1, true};
  for (int i = 0; i < DYNEXP_NUM_INPUTFUNCS; ++i) {
    INPUTFUNC& f = dst[i];
    // The count is clamped so the copies never run past the fixed arrays.
    f.count = ifuncName[i].IsEmpty() ? 0 : std::clamp(ifunc[i].count, 0, INPUTFUNC_MAX_POINTS);
    std::copy_n(ifunc[i].times, f.count, f.times);
    // When the conversion fails, the raw values are copied, so the slot still holds a curve.
    if (!VA_SignalToConcentration(blood, ifunc[i].values, f.count, f.values)) std::copy_n(ifunc[i].values, f.count, f.values);
  }
}

// Returns nReq output buffers, to be freed with pf_free_parr: one value per voxel in modes 1 and
// 2, one value in mode 3. On failure it shows a message and returns null; on cancel it returns
// null without one.
double** CDynExp::CalculateDynamicExperiment(const CVol* vol, const FRAME* roi, const VA_TISSUEATTRIB* attrib,
                                             int model, int mode, double* fitCurve, double* intervals,
                                             FRAME** fitVolume, int flag) {
  (void)flag;
  // Cleared first, so every failure path leaves the caller with no fit volume.
  if (fitVolume) *fitVolume = nullptr;
  if (mode < 1 || mode > 3) {
    twk::showNamedError(kCalculate, FmtStr(L"Unknown processing mode %d", mode));
    return nullptr;
  }
  if (model != currentModel && !SetCurrentModel(model)) {
    twk::showNamedError(kCalculate, L"Unknown kinetic model");
    return nullptr;
  }
  VA_TISSUEATTRIB noAttrib;
  // Without attributes, a default-constructed record supplies the tissue T1 used by the checks and
  // the conversion.
  const VA_TISSUEATTRIB& tissueAttrib = attrib ? *attrib : noAttrib;
  {
    const CString problem = runProblem(model, mode, vol, roi, &tissueAttrib);
    if (!problem.IsEmpty()) {
      twk::showNamedError(kCalculate, problem);
      return nullptr;
    }
  }
  DynamicOrder order;
  if (!dynamicOrder(vol, &order)) {
    twk::showNamedError(kCalculate, L"The volume has no dynamic coordinates");
    return nullptr;
  }
  const int n = vol->T();
  const int nReq = NumReqOutputParms();

  // The acquisition, the conversions and the settings go to the plug-in.
  pushSettingsToDomain();
  const double tr = tissueConc.tr > 0 ? tissueConc.tr : (!twk::isUndefinedReal(vol->GetTR()) ? vol->GetTR() : 0.0);
  defineProfiles(domain_, vol, order, tr);
  VA_CONCSETUP tissue{tissueConc, tissueAttrib.t1, false};
  if (tissueConc.method == 5) tissue.t10 = bloodAttrib.t1;
  // The conversion callbacks are prepared with this run's tissue setup before being registered
  // with the plug-in.
  VA_PrepareSigToConcCallbacks(tissue);
  domain_->DIDU_SetTissue_SigToConc(VA_SigToConcCallback);
  domain_->DIDU_SetTissue_ConcToSig(VA_ConcToSigCallback);
  domain_->DIDU_SetCalcMode(mode);
  domain_->DIDU_SetGlobalTac(nullptr);

  // Input functions in concentration: the slots converted with the input-function record.
  std::unique_ptr<INPUTFUNC[]> inputs(new INPUTFUNC[DYNEXP_NUM_INPUTFUNCS]);
  GetIfuncConc(inputs.get());

  void* work = nullptr;
  // The guard exists before the init but closes the cycle only after open is set.
  ModelCycle cycle{domain_, model};
  if (!domain_->DIDU_ModelInit(model, inputs.get(), nullptr, &work)) {
    twk::showNamedError(kCalculate, L"The model could not be initialised for this acquisition");
    return nullptr;
  }
  cycle.open = true;

  // Mode 3 fits the ROI's mean curve, read in storage order and put into dynamic order through
  // timeOf. The fitted curve is written back at the storage positions.
  if (mode == 3) {
    twk::PfHolder<uint8_t> valid;
    twk::PfHolder<double> tac(VA_VolGetRoiTac(vol->frame, roi, &valid.p));
    if (!tac) {
      twk::showNamedError(kCalculate, L"The mean curve could not be read");
      return nullptr;
    }
    // The fit buffer starts void, so points the model leaves unwritten stay missing.
    std::vector<double> curve(static_cast<size_t>(n)), fit(static_cast<size_t>(n) + 1, VOID_VALUE);
    for (int k = 0; k < n; ++k) curve[size_t(k)] = tac[order.timeOf[size_t(k)]];
    // At least one output record exists, even when no output is requested.
    std::vector<DEMPOUT> out(size_t(std::max(nReq, 1)), DEMPOUT{VOID_VALUE, VOID_VALUE, VOID_VALUE, VOID_VALUE});
    const double* curves[1] = {curve.data()};
    domain_->DIDU_ComputeParmArray(model, curves, 1, fit.data(), out.data(), nullptr, 0);
    double** maps = newOutputs(nReq, 1);
    if (!maps) {
      twk::showNamedError(kCalculate, L"Not enough memory");
      return nullptr;
    }
    // Each output takes four values in intervals: value, aux1, aux2, spare. For example, output 2
    // fills intervals[8] to intervals[11].
    for (int j = 0; j < nReq; ++j) maps[j][0] = out[size_t(j)].value;
    if (fitCurve)
      for (int k = 0; k < n; ++k) fitCurve[order.timeOf[size_t(k)]] = fit[size_t(k)];
    if (intervals)
      for (int j = 0; j < nReq; ++j) {
        intervals[4 * j + 0] = out[size_t(j)].value;
        intervals[4 * j + 1] = out[size_t(j)].aux1;
        intervals[4 * j + 2] = out[size_t(j)].aux2;
        intervals[4 * j + 3] = out[size_t(j)].spare;
      }
    return maps;
  }

  // Modes 1 and 2: every voxel (inside the ROI), line by line in parallel. Extrapolation keeps the
  // model curves at the wanted values (the fit volume's time points) and no maps (one token buffer).
  const int w = vol->W(), h = vol->H(), depth = vol->D();
  const int64_t voxels = vol->NumVox();
  // extrapolateTo_ is non-empty only while VolExtrapolateModel runs this calculation.
  const bool extrapolating = !extrapolateTo_.empty();
  const int nExtra = int(extrapolateTo_.size());
  std::vector<double> wanted = extrapolateTo_;
  // When extrapolating, at least one single-value buffer is allocated so that success returns
  // non-null; its values are never written.
  const int nMaps = extrapolating ? std::max(nReq, 1) : nReq;
  double** maps = newOutputs(nMaps, extrapolating ? 1 : voxels);
  FramePtr fits;
  // The fit volume has nExtra time points when extrapolating and n otherwise, all starting void.
  if (maps && fitVolume) fits.reset(VA_VolCreateUniform(FRM_REAL, vol->tdim(extrapolating ? nExtra : n), VOID_VALUE));
  if (!maps || (fitVolume && !fits)) {
    pf_free_parr(&maps, nMaps);
    twk::showNamedError(kCalculate, L"Not enough memory for the output maps");
    return nullptr;
  }

  // Models with a vicinity radius receive, after each voxel's curve, the curves of the voxels of the
  // same slice within that radius (a square, clipped to the slice; voxels outside the ROI count too).
  const int radius = std::clamp(domain_->DIDU_GetCalcVicRad(model), 0, std::max(w, h));
  const int64_t lines = int64_t(h) * depth;
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
  // Only the thread that started the loop reports progress; the others just count finished lines.
  const std::thread::id mainThread = std::this_thread::get_id();
  twk::ProgressGuard progress(L"Parametric map calculation", true);
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines, 1), [&](const tbb::blocked_range<int64_t>& range) {
    std::vector<double> rows(size_t(w) * n), fit(size_t(std::max(n, nExtra)) + 1);
    std::vector<DEMPOUT> out(size_t(std::max(nReq, 1)));
    // With a radius: the curves of lines y - radius .. y + radius, and the curve list of one voxel.
    std::vector<double> block(radius > 0 ? size_t(std::min(2 * radius + 1, h)) * w * n : 0);
    std::vector<const double*> near;
    for (int64_t line = range.begin(); line != range.end(); ++line) {
      // The shared stop flag lets every task end once any task sees a cancel.
      if (stop.load(std::memory_order_relaxed) || progress.Stopped()) {
        stop = true;
        return;
      }
      const int y = int(line % h), z = int(line / h);
      const uint8_t* inside = roi ? twk::frameLine(roi, y, z, 0) : nullptr;
      // Without a ROI every line is fitted; with one, a line without a set bit is skipped.
      bool any = !inside;
      for (int x = 0; inside && x < w && !any; ++x) any = twk::getBit(inside, x);
      const int y0 = std::max(0, y - radius), y1 = std::min(h - 1, y + radius);
      // The block is read only when the line itself was read, and includes line y again at its own
      // offset.
      bool read = any && readCurves(vol->frame, y, z, order.timeOf, rows.data());
      for (int j = y0; read && radius > 0 && j <= y1; ++j)
        read = readCurves(vol->frame, j, z, order.timeOf, block.data() + int64_t(j - y0) * w * n);
      if (read) {
        for (int x = 0; x < w; ++x) {
          if (inside && !twk::getBit(inside, x)) continue;
          // Esc is seen between voxels too: a voxel's fit may take long (a delay search).
          if (stop.load(std::memory_order_relaxed) || progress.Stopped()) {
            stop = true;
            return;
          }
          // The voxel's own curve comes first, then the neighbours row by row without the voxel
          // itself. For example, with radius 1 at x = 0 on an inner row, 5 neighbours give nCurves
          // = 6.
          near.assign(1, rows.data() + int64_t(x) * n);
          for (int j = y0; radius > 0 && j <= y1; ++j)
            for (int i = std::max(0, x - radius); i <= std::min(w - 1, x + radius); ++i)
              if (i != x || j != y) near.push_back(block.data() + (int64_t(j - y0) * w + i) * n);
          const double* const* curves = near.data();
          const int nCurves = int(near.size());
          // A model may write nothing (an empty or flat curve): such a voxel reads void, never the
          // values the buffers kept from the voxel before it.
          std::fill(out.begin(), out.end(), DEMPOUT{VOID_VALUE, VOID_VALUE, VOID_VALUE, VOID_VALUE});
          std::fill(fit.begin(), fit.end(), VOID_VALUE);
          if (extrapolating) {
            // The extrapolated values come in the order of the wanted list, so they go straight to
            // time index k of the fit volume, and no map is written.
            domain_->DIDU_ComputeParmArray(model, curves, nCurves, fit.data(), out.data(), wanted.data(), nExtra);
            if (fits)
              for (int k = 0; k < nExtra; ++k) reinterpret_cast<double*>(twk::frameLine(fits.get(), y, z, k))[x] = fit[size_t(k)];
            continue;
          }
          // The fitted curve is requested only when a fit volume is being made.
          domain_->DIDU_ComputeParmArray(model, curves, nCurves, fits ? fit.data() : nullptr, out.data(), nullptr, 0);
          // The voxel index runs x fastest, then y, then z, matching the voxels-long map buffers.
          const int64_t v = (int64_t(z) * h + y) * w + x;
          for (int j = 0; j < nReq; ++j) maps[j][v] = out[size_t(j)].value;
          if (fits)
            for (int k = 0; k < n; ++k)
              reinterpret_cast<double*>(twk::frameLine(fits.get(), y, z, order.timeOf[size_t(k)]))[x] = fit[size_t(k)];
        }
      }
      // Skipped and unreadable lines count as finished too, so the progress reaches lines.
      const int64_t finished = done.fetch_add(1) + 1;
      if (std::this_thread::get_id() == mainThread && !progress.Step(finished, lines)) {
        stop = true;
        return;
      }
    }
  });
  // On cancel the maps are freed and null is returned with no message; the fit frame is released
  // by its holder.
  if (stop || progress.Stopped()) {
    pf_free_parr(&maps, nMaps);
    return nullptr;
  }
  // Ownership of the fit frame passes to the caller only on success.
  if (fitVolume) *fitVolume = fits.release();
  return maps;
}

// --- extrapolation ---

CVol* CDynExp::VolExtrapolateModel(const CVol* vol, const FRAME* roi, const VA_TISSUEATTRIB* attrib, int model,
                                   const wchar_t* text) {
  constexpr const wchar_t* kExtrapolate = L"CDynExp::VolExtrapolateModel";
  if (!domain_) {
    twk::showNamedError(kExtrapolate, L"The kinetic model library is not loaded");
    return nullptr;
  }
  if (!ExtrapolateEnabled(model)) {
    twk::showNamedError(kExtrapolate, L"The model does not extrapolate");
    return nullptr;
  }
  twk::PfHolder<double> values;
  int count = 0;
  // PR_ExtractDoubles allocates the parsed values, and the holder frees them.
  if (!text || !PR_ExtractDoubles(text, &values.p, &count) || count < 1) {
    twk::showNamedError(kExtrapolate, L"Enter at least one value to extrapolate to");
    return nullptr;
  }
  if (count > DIDU_MAX_POINTS) {
    twk::showNamedError(kExtrapolate, L"Number of time points exceeds maximum");
    return nullptr;
  }
  // Every dynamic axis a model extrapolates along (b-value, time) counts from 0: a value below it,
  // or one that is not a number (or "void"), gives a volume of no meaning (NaN or infinite voxels).
  for (int k = 0; k < count; ++k) {
    const double v = values.get()[k];
    // Only finite values of 0 or more pass. For example, "-1" is refused and quoted back through
    // valueToken.
    if (!twk::isUndefinedReal(v) && v >= 0) continue;
    twk::showNamedError(kExtrapolate, L"\"" + valueToken(text, k) +
                                          L"\" cannot be extrapolated to: enter finite numbers of 0 or more");
    return nullptr;
  }
  // Storing the values makes CalculateDynamicExperiment take its extrapolation path, with mode 2
  // when a ROI is given and mode 1 otherwise.
  extrapolateTo_.assign(values.get(), values.get() + count);
  FramePtr fits;
  double** maps = CalculateDynamicExperiment(vol, roi, attrib, model, roi ? 2 : 1, nullptr, nullptr, FrameHandOff(fits), 0);
  // The list is moved out and then cleared, since a moved-from vector is valid but unspecified;
  // later runs must not extrapolate.
  const std::vector<double> wanted = std::move(extrapolateTo_);
  extrapolateTo_.clear();
  if (!maps) return nullptr;
  // The maps hold no values; they are freed with the same count, max(nReq, 1), that the
  // calculation allocated.
  pf_free_parr(&maps, std::max(NumReqOutputParms(), 1));
  // The new volume is a reformatted clone built on the fit frame.
  CVol* out = vol->CloneByReformat(FrameHandOff(fits), nullptr, nullptr, nullptr, true);
  if (!out) return nullptr;
  // The wanted values are the new volume's coordinates along the source's dynamic axis.
  const DYNDIM kind = vol->GetDynType();
  // A kind not listed here, time among them, takes the value as both the start and the end time.
  for (int k = 0; k < count; ++k) {
    DYNCRD& c = out->dyn[k];
    const double v = wanted[size_t(k)];
    switch (kind) {
      case DYN_BVALUE: c.bValue = v; break;
      case DYN_ECHO_TIME: c.echoTime = v; break;
      case DYN_INVERSION_TIME: c.inversionTime = v; break;
      case DYN_FLIP_ANGLE: c.flipAngle = v; break;
      case DYN_SPINLOCK_TIME: c.spinLockTime = v; break;
      default: c.time = c.timeEnd = v; break;
    }
  }
  return out;
}
