// The model configuration file (.mcfg): "key=value" lines ending in a line feed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "AnnLib.h"

bool ANN_WriteModelCfg(const wchar_t* path, const ANNMODELCFG* cfg, const ANNTRAINPARM* parm) {
  if (!cfg || !parm) return false;
  std::string text;
  char line[256];
  auto add = [&](const char* format, auto... values) {
    std::snprintf(line, sizeof line, format, values...);
    text += line;
  };
  add("ConvKern=%d\n", cfg->ConvKern);
  add("uInChan=%d\n", cfg->uInChan);
  add("useResidual=%d\n", cfg->useResidual ? 1 : 0);
  add("numClassesMC=%d\n", cfg->numClassesMC);
  add("DropRate=%.8g\n", cfg->DropRate);
  add("BaseChan=%d\n", cfg->BaseChan);
  add("Wi=%d\n", cfg->Wi);
  add("Hi=%d\n", cfg->Hi);
  add("Ti=%d\n", cfg->Ti);
  add("SignalNorm=%d\n", cfg->SignalNorm);
  add("SlabR=%d\n", cfg->SlabR);
  add("NumCat=%d\n", cfg->NumCat);
  for (int i = 0; i < cfg->NumCat && i < 32; ++i) add("catsz=%d\n", cfg->catsz[i]);
  add("LabelScheme=%d\n", parm->LabelScheme);
  add("UnetNlev=%d\n", parm->UnetNlev);
  add("SigNormMethod=%d\n", parm->SigNormMethod);
  add("SigNormIntvLo=%e\n", parm->SigNormIntvLo);
  add("SigNormIntvHi=%e\n", parm->SigNormIntvHi);
  add("NumClasses=%d\n", parm->NumClasses);
  add("NumEpochs=%d\n", parm->NumEpochs);
  add("BatchLng=%d\n", parm->BatchLng);
  add("MicrobatchLng=%d\n", parm->MicrobatchLng);
  add("NumBaseFeatureLayers=%d\n", parm->NumBaseFeatureLayers);
  add("UseAttnGates=%d\n", int(parm->UseAttnGates));
  add("UseDeepSupervis=%d\n", int(parm->UseDeepSupervis));
  add("UseResidConn=%d\n", int(parm->UseResidConn));
  add("XentropyAlpha=%e\n", parm->XentropyAlpha);
  add("BinLossAlpha=%e\n", parm->BinLossAlpha);
  if (parm->XentropyClassW)
    for (int c = 0; c < parm->NumClasses; ++c) add("XentropyClassW[%u]=%e\n", unsigned(c), double(parm->XentropyClassW[c]));
  add("LRscheme=%u\n", parm->LRscheme);
  add("LRexpdecay=%e\n", parm->LRexpdecay);
  const ANNAUGMENT& a = parm->Augment;
  const std::pair<const char*, double> augment[] = {
      {"ProbAffine", a.ProbAffine}, {"AffMaxT", a.AffMaxT}, {"AffMaxR", a.AffMaxR},
      {"affMaxScale", a.affMaxScale}, {"affMaxRot", a.affMaxRot}, {"affMaxShear", a.affMaxShear},
      {"affMaxTrans", a.affMaxTrans}, {"WarpProb", a.WarpProb}, {"WarpDist", a.WarpDist},
      {"WarpGaussRad", a.WarpGaussRad}, {"ProbGRBF", a.ProbGRBF}, {"GRBFgrid", double(a.GRBFgrid)},
      {"GRBFmaxdisp", a.GRBFmaxdisp}, {"GRBFsmoothK", a.GRBFsmoothK}, {"ProbInputGaussNoise", a.ProbInputGaussNoise},
      {"InputGaussNoiseStdev", a.InputGaussNoiseStdev}, {"ProbPoisson", a.ProbPoisson}, {"PoissonScale", a.PoissonScale},
      {"ProbMirrorX", a.ProbMirrorX}, {"ProbSigScaleAndShift", a.ProbSigScaleAndShift}, {"SigScaleMax", a.SigScaleMax},
      {"SigShiftMax", a.SigShiftMax}, {"ProbContrastAdjustment", a.ProbContrastAdjustment},
      {"ContrastAdjMax", a.ContrastAdjMax}};
  for (const auto& [key, value] : augment) add("A.%s=%e\n", key, value);

  ANN_File file(ANN_OpenFile(path, "wb"));
  if (!file.f) return false;
  return std::fwrite(text.data(), 1, text.size(), file.f) == text.size() && std::fflush(file.f) == 0;
}

namespace {

// Splits "key=value" as "%63[^=]=%63s" does; false when either part is missing.
bool splitLine(const char* line, char* key, char* value) { return std::sscanf(line, "%63[^=]=%63s", key, value) == 2; }

// Reads the next line (at most 2047 characters; the rest of a longer line comes as the next one).
bool nextLine(FILE* f, char* buffer) { return std::fgets(buffer, 2048, f) != nullptr; }

// The value as a whole number, all of it (the writer prints "%d"); false for any other text. Beyond
// the range of long long it reads as the bound, which no key allows.
bool wholeNumber(const char* value, long long* number) {
  char* end = nullptr;
  *number = std::strtoll(value, &end, 10);
  return end != value && *end == '\0';
}

// The keys the network is built of, in the order the writer puts them: every one must be there.
// A file cut short lacks its last ones, and a default in their place builds another network (one
// that reads unnormalised signal, say) without a word.
constexpr const char* kModelKeys[] = {"ConvKern", "uInChan", "useResidual", "numClassesMC", "DropRate", "BaseChan",
                                      "Wi",       "Hi",      "Ti",          "SignalNorm",   "SlabR",    "NumCat"};
constexpr size_t kModelKeyCount = sizeof kModelKeys / sizeof kModelKeys[0];

}  // namespace

bool ANN_ReadModelCfg(const wchar_t* path, ANNMODELCFG* cfg, CString* why) {
  if (why) why->Empty();
  if (!cfg) return false;
  ANN_File file(ANN_OpenFile(path, "r"));
  if (!file.f) return false;
  // A refused value names the file, the key and what it may be; the record stays as it was.
  auto refuse = [&](const char* field, const CString& what) {
    if (why) *why = CString(path ? path : L"") + L" : " + CString::fromUtf8(field) + what;
    return false;
  };
  // A size the network is built of: bounded from above too, so that a line one digit off cannot
  // make a network of gigabytes before its weights are compared.
  auto within = [&](const char* field, long long v, long long lo, long long hi) {
    if (v >= lo && v <= hi) return true;
    return refuse(field, FmtStr(L"=%lld is outside %lld..%lld", v, lo, hi));
  };
  ANNMODELCFG read = *cfg;
  bool seen[kModelKeyCount] = {};
  char buffer[2048], key[64], value[64];
  while (nextLine(file.f, buffer)) {
    if (!splitLine(buffer, key, value)) continue;
    const auto known = std::find_if(std::begin(kModelKeys), std::end(kModelKeys),
                                    [&](const char* k) { return std::strcmp(k, key) == 0; });
    if (known == std::end(kModelKeys)) continue;
    seen[size_t(known - std::begin(kModelKeys))] = true;
    if (!std::strcmp(key, "DropRate")) {
      char* end = nullptr;
      const double rate = std::strtod(value, &end);
      if (end == value || *end != '\0') return refuse(key, L"=" + CString::fromUtf8(value) + L" is not a number");
      if (!(rate >= 0 && rate < 1)) return refuse(key, FmtStr(L"=%g is outside [0, 1)", rate));
      read.DropRate = rate;
      continue;
    }
    long long number = 0;
    if (!wholeNumber(value, &number)) return refuse(key, L"=" + CString::fromUtf8(value) + L" is not a whole number");
    if (!std::strcmp(key, "ConvKern")) {
      if (!within(key, number, kModelCfgLimits.convKern[0], kModelCfgLimits.convKern[1])) return false;
      if (number % 2 == 0) return refuse(key, FmtStr(L"=%lld is even: a kernel has a centre voxel", number));
      read.ConvKern = int(number);
    } else if (!std::strcmp(key, "uInChan")) {
      if (!within(key, number, 1, kModelCfgLimits.channels)) return false;
      read.uInChan = int(number);
    } else if (!std::strcmp(key, "useResidual")) {
      if (!within(key, number, 0, 1)) return false;
      read.useResidual = number != 0;
    } else if (!std::strcmp(key, "numClassesMC")) {
      if (!within(key, number, 1, 256)) return false;
      read.numClassesMC = int(number);
    } else if (!std::strcmp(key, "BaseChan")) {
      if (!within(key, number, 1, kModelCfgLimits.baseChannels)) return false;
      read.BaseChan = int(number);
    } else if (!std::strcmp(key, "Wi") || !std::strcmp(key, "Hi")) {
      if (!within(key, number, 16, kModelCfgLimits.workingSize)) return false;
      (key[0] == 'W' ? read.Wi : read.Hi) = int(number);
    } else if (!std::strcmp(key, "Ti")) {
      if (!within(key, number, 1, kModelCfgLimits.timePoints)) return false;
      read.Ti = int(number);
    } else if (!std::strcmp(key, "SignalNorm")) {
      if (!within(key, number, DATANORM_NONE, DATANORM_PERCENTILE)) return false;
      read.SignalNorm = int(number);
    } else if (!std::strcmp(key, "SlabR")) {
      if (!within(key, number, 0, kModelCfgLimits.slabRadius)) return false;
      read.SlabR = int(number);
    } else if (!std::strcmp(key, "NumCat")) {
      // The category sizes follow on the next NumCat lines; the array has room for 32.
      if (!within(key, number, 0, 32)) return false;
      read.NumCat = int(number);
      for (int i = 0; i < number; ++i) {
        long long size = 0;
        if (!nextLine(file.f, buffer) || !splitLine(buffer, key, value) || std::strcmp(key, "catsz") != 0)
          return refuse("NumCat", FmtStr(L"=%lld needs as many \"catsz\" lines after it; line %d of them is missing",
                                         number, i + 1));
        if (!wholeNumber(value, &size))
          return refuse("catsz", L"=" + CString::fromUtf8(value) + L" is not a whole number");
        if (!within("catsz", size, 1, kModelCfgLimits.categorySize)) return false;
        read.catsz[i] = int(size);
      }
    }
  }
  for (size_t k = 0; k < kModelKeyCount; ++k)
    if (!seen[k]) return refuse(kModelKeys[k], L" is missing");
  *cfg = read;
  return true;
}
