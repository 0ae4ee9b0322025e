/*
 * Keeps the host's per-model choices and the acquisition profiles in function-local statics,
 * records which thread is the host's, forwards curve conversions to the conversion callbacks
 * stored in the acquisition, and packs requested outputs into the host's records. The per-model
 * table is built once, on first use, from each catalogue entry's defaults; every getter and setter
 * checks modelSpec first, so a type without an entry reads defaults and ignores writes.
 * OutputWriter maps each requested output index to the next free record, and put and fail only
 * touch those records.
 */
#include "ModelFrame.h"

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

#include "Messages.h"

namespace kin {
namespace {

// Size of each model's value array; catalogue parameters beyond the eleventh are not copied by the
// initialiser below.
constexpr int kMaxFreeParms = 11;

// The host's current choices per model, initialised from the catalogue when first used.
struct ModelState {
  double values[kMaxFreeParms] = {};
  Optimisation optimisation;
};

// The lambda runs once, on the first call, under the language's guarantee for function-local
// statics. Types without a catalogue entry keep zeroed values and a default Optimisation.
std::array<ModelState, kNumModels>& states() {
  static std::array<ModelState, kNumModels> all = [] {
    std::array<ModelState, kNumModels> s{};
    for (int type = 0; type < kNumModels; ++type) {
      const ModelSpec* entry = modelSpec(type);
      if (!entry) continue;
      for (size_t i = 0; i < entry->freeParms.size() && i < kMaxFreeParms; ++i)
        s[type].values[i] = entry->freeParms[i].defaultValue;
      s[type].optimisation = {entry->method, entry->optA, entry->optB};
    }
    return s;
  }();
  return all;
}

}  // namespace

// Null for a type without an entry or without free parameters, so a non-null result always belongs
// to a type with at least one parameter.
double* mutableFreeParms(int type) {
  const ModelSpec* entry = modelSpec(type);
  if (!entry || entry->freeParms.empty()) return nullptr;
  return states()[type].values;
}

const double* freeParms(int type) { return mutableFreeParms(type); }

// The index is bounded by the entry's own parameter count, not by kMaxFreeParms; any index outside
// it reads VOID_VALUE.
double freeParm(int type, int index) {
  const ModelSpec* entry = modelSpec(type);
  if (!entry || index < 0 || index >= int(entry->freeParms.size())) return VOID_VALUE;
  return states()[type].values[index];
}

// An unknown type reads the value-initialised choice {0, 0, 0}.
Optimisation optimisation(int type) {
  if (!modelSpec(type)) return {};
  return states()[type].optimisation;
}

void setOptimisation(int type, const Optimisation& choice) {
  if (modelSpec(type)) states()[type].optimisation = choice;
}

const Acquisition& acquisition() { return mutableAcquisition(); }

Acquisition& mutableAcquisition() {
  // 1.1 MB of profiles: kept off the static image, and freed when the host unloads the library.
  static const std::unique_ptr<Acquisition> acquisition = std::make_unique<Acquisition>();
  return *acquisition;
}

namespace {
// A default-constructed id equals no running thread's id, so onHostThread is false until
// noteHostThread has run once.
std::thread::id& hostThread() {
  static std::thread::id id;
  return id;
}
}  // namespace

void noteHostThread() { hostThread() = std::this_thread::get_id(); }
bool onHostThread() { return std::this_thread::get_id() == hostThread(); }

// The host's converter is always called with mode 1; without one the curve fails and the message
// goes through curveMessage instead of a box.
bool SignalToConcentration(const double* signal, int n, double* conc, void* info) {
  const DIDU_SigToConcFunc convert = acquisition().sigToConc;
  if (!convert) {
    curveMessage(L"DIDU_ComputeParmArray : Signal to concentration conversion is not set", MB_OK);
    return false;
  }
  convert(signal, n, conc, 1, info);
  return true;
}

bool ConcentrationToSignal(const double* conc, int n, double* signal, const void* info, int mode) {
  const DIDU_ConcToSigFunc convert = acquisition().concToSig;
  if (!convert) {
    curveMessage(L"DIDU_ComputeParmArray : Concentration to signal conversion is not set", MB_OK);
    return false;
  }
  convert(conc, n, signal, mode, info);
  return true;
}

// Records are packed in output order: flags {1, 0, 1} with numOutputs 3 give slot_[0] = 0,
// slot_[2] = 1 and count_ = 2. numOutputs is clamped to 0..12, so flags is read only that far;
// null records leave every output unrequested.
OutputWriter::OutputWriter(DEMPOUT* records, const int* flags, int numOutputs) : records_(records) {
  std::fill(std::begin(slot_), std::end(slot_), -1);
  const int count = std::clamp(numOutputs, 0, kNumOutputFlags);
  for (int i = 0; i < count; ++i)
    if (flags[i]) slot_[i] = count_++;
  if (!records_) count_ = 0, std::fill(std::begin(slot_), std::end(slot_), -1);
}

// An index outside 0..11 or not requested is silently ignored, so models may call put for every
// output.
void OutputWriter::put(int index, double value, double low, double high) const {
  if (!requested(index)) return;
  DEMPOUT& r = records_[slot_[index]];
  r.value = value;
  r.aux1 = low;
  r.aux2 = high;
}

// Writes exactly the first count_ records, which are all the requested ones and nothing beyond
// them.
void OutputWriter::fail() const {
  for (int i = 0; i < count_; ++i) {
    records_[i].value = VOID_VALUE;
    records_[i].aux1 = VOID_VALUE;
    records_[i].aux2 = VOID_VALUE;
  }
}

}  // namespace kin
