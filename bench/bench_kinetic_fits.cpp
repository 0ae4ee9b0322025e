// Fits per second of the kinetic models whose searches must reach the global minimum, on noisy
// curves of their physiological ranges, with the catalogue's settings:
//   - Tofts (type 8) and modified Tofts (type 9) in the signal domain of the spoiled gradient-echo
//     conversion (TR 5 ms, 30 degrees, T10 1 s, r1 4.5 /(mM s)) on 60-point (5 s) and 1321-point
//     (0.5 s) curves, 2 % noise of the baseline signal;
//   - the global Tofts fit (type 57) on the 60-point curves;
//   - the interval IVIM fits (types 18 and 54, each over its own ranges) on 10 b-values from 0 to
//     1000 s/mm2, SNR 100;
//   - the interval exchange fit (type 44), the uptake fit (type 47) and the global variable flip
//     angle T1 fit (type 24, method 2) on their sweep curves;
//   - the interval relaxometry fits: inversion recovery (type 7), bi-exponential T2 (type 25) and
//     T1rho (types 26 and 50).
// One thread, and all cores through a parallel loop as a map run does (types 8 and 9).
//
// And the figures of the fits swept against independent minima (kinmodels/tests), one thread each:
//   - the reversible two-tissue fit (type 32) on its PET sweep: 81 curves of the physiological
//     range, two hours of brain frames, an input sampled every second, counting noise;
//   - the interval exchange fit (type 44) on its 24 noisy sweep curves (10 minutes at 2 s);
//   - the segmented IVIM fit (type 17) and dipy's IVIM fit (Debian's python3, timed by itself) on
//     the same 500 noisy curves, and the ratio of the two;
//   - Tofts (type 8) on 1 thread and on all cores through the same parallel loop, with the speedup,
//     the speedup that a plain arithmetic loop gets from the machine at the same moment, and the
//     machine's load average before and after.

#include <benchmark/benchmark.h>

#include "BenchKit.h"
#include "TestPaths.h"
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "KinmodelsApi.h"
#include "ReferenceCurves.h"

namespace {

using modeltest::populationInput;

struct FitRun {
  int type;
  int outputs = 0;
  std::vector<std::vector<double>> curves;
  std::vector<DEMPOUT> records;

  explicit FitRun(int modelType) : type(modelType) {
    DIDU_SetCalcMode(0);
    DIDU_DefaultFreeParms(type);
    outputs = DIDU_GetNumOutParms(type);
    const std::vector<int> flags(12, 1);
    DIDU_SetParmReq(flags.data(), outputs);
  }
  ~FitRun() { DIDU_ModelClose(type); }
  void init(const INPUTFUNC* input) {
    DIDU_ModelInit(type, input, nullptr, nullptr);
    records.resize(curves.size() * size_t(outputs));
  }
  void computeOne(size_t c) {
    const double* curve[1] = {curves[c].data()};
    DIDU_ComputeParmArray(type, curve, 1, nullptr, &records[c * size_t(outputs)], nullptr, 0);
  }
};

std::vector<double> uniformTimes(int points, double step) {
  std::vector<double> t(points);
  for (int i = 0; i < points; ++i) t[i] = step * i;
  return t;
}

std::unique_ptr<INPUTFUNC> populationInputRecord(const std::vector<double>& times) {
  auto input = std::make_unique<INPUTFUNC>();
  input->count = int(times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    input->times[i] = times[i];
    input->values[i] = populationInput(times[i]);
  }
  return input;
}

void addNoise(std::vector<double>& curve, double sigma, std::mt19937& random) {
  std::normal_distribution<double> noise(0, sigma);
  for (double& v : curve) v += noise(random);
}

// Tofts-family curves in the signal domain: the usual phantom grid of Ktrans and ve (and vp for
// the modified model), baseline signal 1000 with 2 % noise.
void toftsCurves(FitRun& run, const std::vector<double>& times, bool vascular) {
  std::mt19937 random(8);
  for (double ktrans : {0.01, 0.02, 0.05, 0.1, 0.2, 0.35})
    for (double ve : {0.01, 0.05, 0.1, 0.2, 0.5})
      for (double vp : vascular ? std::vector<double>{0.01, 0.05, 0.1} : std::vector<double>{0.0}) {
        std::vector<double> curve =
            modeltest::spgrSignal(modeltest::toftsReference(times, ktrans / 60, ve, vp, 0.05), 1000);
        addNoise(curve, 20, random);
        run.curves.push_back(std::move(curve));
      }
}

void run(benchmark::State& state, FitRun& fit, bool allCores) {
  for (auto _ : state) {
    if (allCores)
      tbb::parallel_for(size_t(0), fit.curves.size(), [&](size_t c) { fit.computeOne(c); });
    else
      for (size_t c = 0; c < fit.curves.size(); ++c) fit.computeOne(c);
    benchmark::DoNotOptimize(fit.records.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(fit.curves.size()));
  state.SetLabel("items = fits");
}

// Arguments: points (60 or 1321), all cores (0 or 1).
void toftsFamily(benchmark::State& state, int type) {
  const int points = int(state.range(0));
  const std::vector<double> times = uniformTimes(points, points == 60 ? 5.0 : 0.5);
  DIDU_DefineTimeProfile(times.data(), points);
  DIDU_SetTissue_SigToConc(modeltest::spgrSigToConc);
  DIDU_SetTissue_ConcToSig(modeltest::spgrConcToSig);
  FitRun fit(type);
  toftsCurves(fit, times, type == 9);
  const auto input = populationInputRecord(times);
  fit.init(input.get());
  run(state, fit, state.range(1) != 0);
}
void BM_Tofts(benchmark::State& state) { toftsFamily(state, 8); }
void BM_ModifiedTofts(benchmark::State& state) { toftsFamily(state, 9); }

// The global Tofts fit on the 60-point curves of the whole grid, at the catalogue's budget.
void BM_GlobalTofts(benchmark::State& state) {
  const std::vector<double> times = uniformTimes(60, 5.0);
  DIDU_DefineTimeProfile(times.data(), 60);
  DIDU_SetTissue_SigToConc(modeltest::spgrSigToConc);
  DIDU_SetTissue_ConcToSig(modeltest::spgrConcToSig);
  FitRun fit(57);
  toftsCurves(fit, times, false);
  const auto input = populationInputRecord(times);
  fit.init(input.get());
  run(state, fit, false);
}

// IVIM curves on 10 b-values from 0 to 1000 s/mm2 with Gaussian noise of 1 % of S0 (SNR 100), their
// parameters drawn uniformly from the ranges given (D and D* in mm2/s).
struct IvimRanges {
  double fLow, fHigh, dLow, dHigh, dStarLow, dStarHigh;
};
void ivim(benchmark::State& state, int type, const IvimRanges& r) {
  const std::vector<double> b = {0, 10, 20, 40, 60, 100, 200, 400, 700, 1000};
  const std::vector<double> times = uniformTimes(10, 1);
  DIDU_DefineTimeProfile(times.data(), 10);
  DIDU_DefineBfactorProfile(b.data(), 10);
  FitRun fit(type);
  std::mt19937 random(type);
  std::uniform_real_distribution<double> f(r.fLow, r.fHigh), d(r.dLow, r.dHigh), dStar(r.dStarLow, r.dStarHigh);
  for (int c = 0; c < int(state.range(0)); ++c) {
    const double fc = f(random), dc = d(random), sc = dStar(random);
    std::vector<double> curve(10);
    for (int i = 0; i < 10; ++i) curve[i] = 1000 * ((1 - fc) * std::exp(-b[i] * dc) + fc * std::exp(-b[i] * sc));
    addNoise(curve, 10, random);
    fit.curves.push_back(std::move(curve));
  }
  fit.init(nullptr);
  run(state, fit, false);
}
// The full IVIM fit (type 18): f 0.05-0.25, D 0.5-2.5e-3, D* 0.01-0.05 mm2/s.
void BM_IvimGlobal(benchmark::State& state) { ivim(state, 18, {0.05, 0.25, 0.5e-3, 2.5e-3, 0.01, 0.05}); }
// The three-parameter IVIM fit (type 54) over its own default box (D <= 0.005, D* 0.005-0.3 mm2/s):
// f 0.05-0.3, D 0.3-3e-3, D* 0.01-0.2 mm2/s.
void BM_IvimThreeParameters(benchmark::State& state) {
  ivim(state, 54, {0.05, 0.3, 0.3e-3, 3e-3, 0.01, 0.2});
}

// The interval relaxometry fits, whose box costs spend most of their time in exp, on noisy curves of
// their ranges at the catalogue's budgets:
//   - inversion recovery (type 7) on 9 inversion times 0.05-3 s, TR 5 s, T1 0.3-2.5 s, magnitude
//     images (method 1: one fit per number of points before the null);
//   - bi-exponential T2 (type 25) on 32 echoes 10-320 ms, short T2 10-30 ms, long 80-300 ms;
//   - T1rho mono- (type 26) and bi-exponential (type 50) on 10 spin-lock times 0-100 ms.
void relaxometryCurves(FitRun& fit, const std::vector<double>& axis, const std::function<double(double, int)>& signal,
                       int count, double sigma) {
  std::mt19937 random(fit.type);
  for (int c = 0; c < count; ++c) {
    std::vector<double> curve(axis.size());
    for (size_t i = 0; i < axis.size(); ++i) curve[i] = signal(axis[i], c);
    addNoise(curve, sigma, random);
    fit.curves.push_back(std::move(curve));
  }
}
void BM_InversionRecoveryMagnitude(benchmark::State& state) {
  const std::vector<double> ti = {0.05, 0.1, 0.2, 0.4, 0.7, 1.0, 1.5, 2.0, 3.0};
  const std::vector<double> times = uniformTimes(9, 1);
  DIDU_DefineTimeProfile(times.data(), 9);
  DIDU_DefineInvTmsProfile(ti.data(), 9);
  DIDU_SetTR(5);
  FitRun fit(7);
  double parms[11];
  DIDU_GetFreeParms(7, parms);
  parms[0] = 1;
  DIDU_SetFreeParms(7, parms);
  relaxometryCurves(fit, ti, [](double x, int c) {
    const double t1 = 0.3 + 0.25 * c;
    return std::fabs(2000 * (1 - 2 * std::exp(-x / t1) + std::exp(-5 / t1)));
  }, 9, 10);
  fit.init(nullptr);
  run(state, fit, false);
  DIDU_DefaultFreeParms(7);
}
void BM_BiExponentialT2(benchmark::State& state) {
  std::vector<double> te(32);
  for (int i = 0; i < 32; ++i) te[i] = 0.01 * (i + 1);
  DIDU_DefineTimeProfile(te.data(), 32);
  DIDU_DefineEchoTmsProfile(te.data(), 32);
  FitRun fit(25);
  relaxometryCurves(fit, te, [](double x, int c) {
    const double shortT2 = 0.01 + 0.01 * (c % 3), longT2 = 0.08 + 0.11 * (c / 3), f = 0.2 + 0.1 * (c % 4);
    return 1 + 1000 * (f * std::exp(-x / shortT2) + (1 - f) * std::exp(-x / longT2));
  }, 6, 5);
  fit.init(nullptr);
  run(state, fit, false);
}
void t1rho(benchmark::State& state, int type) {
  const std::vector<double> tsl = {0, 0.002, 0.005, 0.01, 0.02, 0.03, 0.04, 0.06, 0.08, 0.1};
  DIDU_DefineTimeProfile(tsl.data(), 10);
  DIDU_DefineTSLProfile(tsl.data(), 10);
  FitRun fit(type);
  relaxometryCurves(fit, tsl, [](double x, int c) {
    const double shortT = 0.003 + 0.002 * (c % 3), longT = 0.03 + 0.02 * (c % 4), f = 0.1 * (c % 5);
    return 1 + 1000 * (f * std::exp(-x / shortT) + (1 - f) * std::exp(-x / longT));
  }, 20, 3);
  fit.init(nullptr);
  run(state, fit, false);
}
void BM_T1rhoMonoExponential(benchmark::State& state) { t1rho(state, 26); }
void BM_T1rhoBiExponential(benchmark::State& state) { t1rho(state, 50); }

// Exchange curves over vp 0.02-0.2, ve 0.1-0.4, Fp 5-200 ml/100 ml/min, PS 0.05-2 /min on 150
// points 2 s apart, concentration domain, noise 1 % of the peak.
void BM_IntervalExchange(benchmark::State& state) {
  const std::vector<double> times = uniformTimes(150, 2);
  DIDU_DefineTimeProfile(times.data(), 150);
  DIDU_SetTissue_SigToConc([](const double* in, int64_t n, double* out, int64_t, void*) {
    std::copy(in, in + n, out);
  });
  DIDU_SetTissue_ConcToSig([](const double* in, int64_t n, double* out, int64_t, const void*) {
    std::copy(in, in + n, out);
  });
  FitRun fit(44);
  std::mt19937 random(44);
  for (double vp : {0.02, 0.2})
    for (double ve : {0.1, 0.4})
      for (double fp : {5.0, 50.0, 200.0})
        for (double ps : {0.05, 2.0}) {
          std::vector<double> curve = modeltest::exchangeReference(times, vp, ve, fp / 6000, ps / 60, 0.05);
          addNoise(curve, 0.01 * *std::max_element(curve.begin(), curve.end()), random);
          fit.curves.push_back(std::move(curve));
        }
  const auto input = populationInputRecord(times);
  fit.init(input.get());
  run(state, fit, false);
}

// Uptake curves over vp 0.02-0.2, Fp 5-100 ml/100 ml/min, PS 0-0.3 /min (27 curves) on 150 points
// 2 s apart, concentration domain, noise 1 % of the peak.
void BM_Uptake(benchmark::State& state) {
  const std::vector<double> times = uniformTimes(150, 2);
  DIDU_DefineTimeProfile(times.data(), 150);
  DIDU_SetTissue_SigToConc([](const double* in, int64_t n, double* out, int64_t, void*) {
    std::copy(in, in + n, out);
  });
  DIDU_SetTissue_ConcToSig([](const double* in, int64_t n, double* out, int64_t, const void*) {
    std::copy(in, in + n, out);
  });
  FitRun fit(47);
  std::mt19937 random(47);
  for (double vp : {0.02, 0.08, 0.2})
    for (double fp : {5.0, 30.0, 100.0})
      for (double ps : {0.0, 0.05, 0.3}) {
        std::vector<double> curve = modeltest::uptakeReference(times, vp, fp / 6000, ps / 60, 0, 0.05);
        addNoise(curve, 0.01 * *std::max_element(curve.begin(), curve.end()), random);
        fit.curves.push_back(std::move(curve));
      }
  const auto input = populationInputRecord(times);
  fit.init(input.get());
  run(state, fit, false);
}

// Variable flip angle T1 (method 2) for T1 0.3 to 4 s on flip angles 2 to 20 degrees, TR 10 ms,
// noise 0.5 % of the largest signal.
void BM_VariableFlipAngleGlobal(benchmark::State& state) {
  const std::vector<double> angles = {2, 4, 6, 8, 10, 12, 15, 20};
  const int n = int(angles.size());
  const std::vector<double> times = uniformTimes(n, 1);
  DIDU_DefineTimeProfile(times.data(), n);
  DIDU_DefineFlipAngleProfile(angles.data(), n);
  DIDU_SetTR(0.01);
  DIDU_SetNoiseLev(0);
  FitRun fit(24);
  DIDU_SetCurrentOptimization(24, 2, 0, 1000);
  std::mt19937 random(24);
  for (double t1 : {0.3, 0.45, 0.6, 0.8, 1.0, 1.3, 1.6, 2.0, 2.5, 3.0, 3.5, 4.0}) {
    const double e = std::exp(-0.01 / t1);
    std::vector<double> curve(n);
    for (int i = 0; i < n; ++i) {
      const double a = angles[i] * std::numbers::pi / 180;
      curve[i] = 3000 * (1 - e) * std::sin(a) / (1 - e * std::cos(a));
    }
    addNoise(curve, 0.005 * *std::max_element(curve.begin(), curve.end()), random);
    fit.curves.push_back(std::move(curve));
  }
  fit.init(nullptr);
  run(state, fit, false);
}

// --- the swept fits ---

using twk::bench::loadAverage;

int answerYes(void*, const wchar_t*, const wchar_t*, unsigned) { return 6; }  // IDYES

void identityConversions() {
  DIDU_SetTissue_SigToConc([](const double* in, int64_t n, double* out, int64_t, void*) { std::copy(in, in + n, out); });
  DIDU_SetTissue_ConcToSig(
      [](const double* in, int64_t n, double* out, int64_t, const void*) { std::copy(in, in + n, out); });
}

// The PET sweep's curves at the lower noise level, fitted at the catalogue's defaults.
void BM_TwoTissueReversible(benchmark::State& state) {
  const modeltest::FrameProtocol protocol = modeltest::brainProtocol();
  DIDU_DefineTimeProfile(protocol.middles.data(), int(protocol.middles.size()));
  identityConversions();
  DIDU_CALLBACKS callbacks{nullptr, answerYes};  // "Proceed?" for the input's own sampling: yes
  DIDU_SetCallbacks(&callbacks);
  auto plasma = [](double t) { return modeltest::fengInput(t, 15); };
  auto input = std::make_unique<INPUTFUNC>();
  input->count = 7201;
  for (int i = 0; i < input->count; ++i) {
    input->times[i] = i;
    input->values[i] = plasma(protocol.middles.front() + i);
  }
  FitRun fit(32);
  std::mt19937 random(62);
  std::normal_distribution<double> unit(0, 1);
  for (double K1 : {0.05, 0.15, 0.5})
    for (double k2 : {0.02, 0.1, 0.5})
      for (double k3 : {0.005, 0.03, 0.2})
        for (double k4 : {0.005, 0.02, 0.1})
          fit.curves.push_back(modeltest::withCountingNoise(
              modeltest::twoTissueFrameAverages(protocol, K1, k2, k3, k4, plasma), protocol, 0.5,
              [&] { return unit(random); }));
  fit.init(input.get());
  run(state, fit, false);
  DIDU_SetCallbacks(nullptr);
}

// The interval exchange sweep's noisy curves: vp 0.02 and 0.1, ve 0.1, 0.2 and 0.4, Fp 25 and
// 100 ml/100 ml/min, PS 0.05 and 0.3 /min, 10 minutes at 2 s, noise 0.005 mM.
void BM_IntervalExchangeSweep(benchmark::State& state) {
  const std::vector<double> times = uniformTimes(301, 2);
  DIDU_DefineTimeProfile(times.data(), 301);
  identityConversions();
  FitRun fit(44);
  std::mt19937 random(4462);
  for (double vp : {0.02, 0.1})
    for (double ve : {0.1, 0.2, 0.4})
      for (double fp : {25.0, 100.0})
        for (double ps : {0.05, 0.3}) {
          std::vector<double> curve = modeltest::exchangeReference(times, vp, ve, fp / 6000, ps / 60);
          addNoise(curve, 0.005, random);
          fit.curves.push_back(std::move(curve));
        }
  const auto input = populationInputRecord(times);
  fit.init(input.get());
  run(state, fit, false);
}

// dipy's IVIM fit of the curves (b-values on the first line): its own fits per second, or -1.
double dipyRate(const std::vector<double>& b, const std::vector<std::vector<double>>& curves) {
  const std::string path = "/tmp/bench_kinetic_fits_ivim_" + std::to_string(::getpid()) + ".txt";
  {
    std::ofstream f(path);
    f.precision(17);
    for (double v : b) f << v << ' ';
    f << '\n';
    for (const auto& c : curves) {
      for (double v : c) f << v << ' ';
      f << '\n';
    }
  }
  const std::string command = "/usr/bin/python3 '" + std::string(IVIM_REFERENCE_SCRIPT) + "' --rate < '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  double rate = -1;
  if (pipe) {
    char line[4096];
    while (std::fgets(line, sizeof line, pipe))
      if (std::string(line).rfind("rate ", 0) == 0) rate = std::atof(line + 5);
    pclose(pipe);
  }
  std::remove(path.c_str());
  return rate;
}

// The segmented IVIM fit against dipy's on 500 curves of 10 b-values (f 0.05-0.3, D 0.3-3e-3,
// D* 0.01-0.2 mm2/s, SNR 100).
void BM_IvimSegmentedAgainstDipy(benchmark::State& state) {
  const std::vector<double> b = {0, 10, 20, 40, 60, 100, 200, 400, 700, 1000};
  const std::vector<double> times = uniformTimes(10, 1);
  DIDU_DefineTimeProfile(times.data(), 10);
  DIDU_DefineBfactorProfile(b.data(), 10);
  FitRun fit(17);
  std::mt19937 random(17);
  std::uniform_real_distribution<double> f(0.05, 0.3), d(0.3e-3, 3e-3), dStar(0.01, 0.2);
  for (int c = 0; c < 500; ++c) {
    const double fc = f(random), dc = d(random), sc = dStar(random);
    std::vector<double> curve(10);
    for (int i = 0; i < 10; ++i) curve[i] = 1000 * ((1 - fc) * std::exp(-b[i] * dc) + fc * std::exp(-b[i] * sc));
    addNoise(curve, 10, random);
    fit.curves.push_back(std::move(curve));
  }
  fit.init(nullptr);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t c = 0; c < fit.curves.size(); ++c) fit.computeOne(c);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(fit.records.data());
  }
  const double ours = double(state.iterations()) * double(fit.curves.size()) / seconds;
  const double dipy = dipyRate(b, fit.curves);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(fit.curves.size()));
  state.counters["dipy_fits_per_second"] = dipy;
  state.counters["ratio_to_dipy"] = dipy > 0 ? ours / dipy : 0;
  state.SetLabel(dipy > 0 ? "items = fits; dipy timed by itself" : "items = fits; dipy not available");
}

// Seconds of fn() run with at most `threads` threads.
template <class Fn>
double timedWith(int threads, Fn fn) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(threads));
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Tofts on 1 thread and on all cores: 1,200 noisy curves of the phantom grid (60 points, 5 s,
// signal domain), each pass over all of them, as a map run does. The machine's own speedup at the
// same moment is that of a loop of arithmetic on the same number of items; on a busy machine both
// fall short of the core count together.
void BM_ToftsThreads(benchmark::State& state) {
  const std::vector<double> times = uniformTimes(60, 5.0);
  DIDU_DefineTimeProfile(times.data(), 60);
  DIDU_SetTissue_SigToConc(modeltest::spgrSigToConc);
  DIDU_SetTissue_ConcToSig(modeltest::spgrConcToSig);
  FitRun fit(8);
  for (int copy = 0; copy < 40; ++copy) toftsCurves(fit, times, false);
  const auto input = populationInputRecord(times);
  fit.init(input.get());
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  const size_t count = fit.curves.size();
  std::vector<double> sink(count);
  auto arithmetic = [&] {
    tbb::parallel_for(size_t(0), count, [&](size_t c) {
      double x = double(c);
      for (int i = 0; i < 200000; ++i) x = std::sqrt(x + 1.5) * 1.0000001;
      sink[c] = x;
    });
  };
  auto fits = [&] { tbb::parallel_for(size_t(0), count, [&](size_t c) { fit.computeOne(c); }); };
  const double loadBefore = loadAverage();
  double one = 0, all = 0, machineOne = 0, machineAll = 0;
  for (auto _ : state) {
    one += timedWith(1, fits);
    all += timedWith(cores, fits);
    machineOne += timedWith(1, arithmetic);
    machineAll += timedWith(cores, arithmetic);
    benchmark::DoNotOptimize(fit.records.data());
    benchmark::DoNotOptimize(sink.data());
  }
  const double passes = double(state.iterations());
  state.counters["threads"] = cores;
  state.counters["fits_per_second_1_thread"] = passes * double(count) / one;
  state.counters["fits_per_second_all_threads"] = passes * double(count) / all;
  state.counters["speedup"] = one / all;
  state.counters["machine_speedup"] = machineOne / machineAll;
  state.counters["load_before"] = loadBefore;
  state.counters["load_after"] = loadAverage();
  state.SetLabel("load = 1-minute load average of the machine");
}

BENCHMARK(BM_Tofts)->ArgsProduct({{60, 1321}, {0, 1}})->ArgNames({"points", "allCores"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModifiedTofts)->ArgsProduct({{60, 1321}, {0, 1}})->ArgNames({"points", "allCores"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlobalTofts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IvimGlobal)->Arg(40)->ArgName("curves")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IvimThreeParameters)->Arg(40)->ArgName("curves")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_InversionRecoveryMagnitude)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BiExponentialT2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_T1rhoMonoExponential)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_T1rhoBiExponential)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IntervalExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Uptake)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VariableFlipAngleGlobal)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_TwoTissueReversible)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IntervalExchangeSweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IvimSegmentedAgainstDipy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ToftsThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
