// Kidney filtration: the three-compartment GFR fit of 100 simulated kidneys against scipy's
// least_squares on the same model and data in the same run, and the identical-time-point search of
// two 256 x 256 x 32 x 60 raw series against numpy's array_equal per time point.
//
// Counters: py_s, the seconds Debian's python3 needs for the same work (read from the script, its
// start-up and file reading left out); gfr_err_pct and py_gfr_err_pct, the mean absolute GFR error of
// the 100 fits in percent; found, the identical time points found (to show the timed run did the work).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CString.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "io/ImageFiles.h"
#include "renal/DceConcentration.h"
#include "renal/GfrModels.h"

namespace fs = std::filesystem;

namespace {

// A folder of this run's own, removed when the process ends.
fs::path scratch(const std::string& name) {
  static const struct Folder {
    fs::path path = fs::temp_directory_path() / ("bench_kidney_gfr-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } folder;
  return folder.path / name;
}

// ---------------------------------------------------------------------------------------------
// 100 kidneys: GFR 20..70 mL/min, plasma transit 2..15 s and delay 0..3 s, tubular rates and plasma
// fractions varied, 2 % noise. The kidneys are integrated on a 0.05 s grid (exponential steps, the
// input at each step's start) from the analytic input, then sampled every 2 s.

constexpr int kKidneys = 100, kT = 151;

struct Kidney {
  double gfr, vpc, vpm, kt, kout, transit, delay;
  std::vector<double> cortex, medulla;
};

struct Study {
  std::vector<double> times, aif;
  std::vector<Kidney> kidneys;
  fs::path file;
};

double aifAt(double t) {
  const auto g = [&](double start, double width) {
    const double u = std::max(0.0, (t - start) / width);
    return u * u * std::exp(2.0 - 2.0 * u);
  };
  return 6.0 * g(10, 6) + 1.2 * g(28, 14) + 0.8 * (1 - std::exp(-std::max(0.0, t - 10) / 40)) * std::exp(-t / 600);
}

const Study& study() {
  static const Study s = [] {
    Study out;
    for (int i = 0; i < kT; ++i) {
      out.times.push_back(2.0 * i);
      out.aif.push_back(aifAt(2.0 * i));
    }
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> noise(0, 1);
    for (int k = 0; k < kKidneys; ++k) {
      Kidney kid{20 + 50 * u(rng), 0.15 + 0.2 * u(rng), 0.04 + 0.08 * u(rng), 0.02 + 0.03 * u(rng),
                 0.004 + 0.008 * u(rng), 2 + 13 * u(rng), 3 * u(rng), {}, {}};
      const double g = kid.gfr / 60, dt = 0.05;
      const double ep = std::exp(-dt / kid.transit), et = std::exp(-kid.kt * dt), eo = std::exp(-kid.kout * dt);
      double cp = 0, qc = 0, qm = 0, pc = 0, pm = 0;
      for (int step = 0, sample = 0; sample < kT; ++step) {
        const double t = step * dt;
        if (t >= out.times[size_t(sample)] - 1e-9) {
          kid.cortex.push_back(kid.vpc * cp + qc / 110.0);
          kid.medulla.push_back(kid.vpm * cp + qm / 45.0);
          pc = std::max(pc, kid.cortex.back());
          pm = std::max(pm, kid.medulla.back());
          ++sample;
        }
        const double qcBefore = qc;
        cp = cp * ep + aifAt(t - kid.delay) * (1 - ep);
        qc = qc * et + g * cp * (1 - et) / kid.kt;
        qm = qm * eo + kid.kt * qcBefore * (1 - eo) / kid.kout;
      }
      for (int i = 0; i < kT; ++i) {
        kid.cortex[size_t(i)] += 0.02 * pc * noise(rng);
        kid.medulla[size_t(i)] += 0.02 * pm * noise(rng);
      }
      out.kidneys.push_back(std::move(kid));
    }
    out.file = scratch("kidneys.txt");
    std::ofstream f(out.file);
    f.precision(17);
    for (int i = 0; i < kT; ++i) f << out.times[size_t(i)] << (i + 1 < kT ? ' ' : '\n');
    for (int i = 0; i < kT; ++i) f << out.aif[size_t(i)] << (i + 1 < kT ? ' ' : '\n');
    for (const Kidney& k : out.kidneys) {
      f << k.gfr << '\n';
      for (int i = 0; i < kT; ++i) f << k.cortex[size_t(i)] << (i + 1 < kT ? ' ' : '\n');
      for (int i = 0; i < kT; ++i) f << k.medulla[size_t(i)] << (i + 1 < kT ? ' ' : '\n');
    }
    return out;
  }();
  return s;
}

// The same model fitted by scipy: all seven parameters (GFR, the plasma fractions, the delay, and
// the logarithms of the plasma transit and the tubular rates) by least_squares (trust region
// reflective) from the middle of the same bounds, weights by volume as ours; the model on a 0.25 s
// grid with the input delayed by interpolation and the exponentials as recursive filters.
const char* const kJz3cPython = R"(
import sys, time
import numpy as np
from scipy.optimize import least_squares
from scipy.signal import lfilter
rows = [l.split() for l in open(sys.argv[1])]
t = np.array(rows[0], float); aif = np.array(rows[1], float)
H = 0.25; grid = np.arange(0, t[-1] + H / 2, H); at = np.searchsorted(grid, t - 1e-9)
def conv(x, k):
    E = np.exp(-k * H)
    return lfilter([(1 - E) / k], [1, -E], x)
wc, wm = np.sqrt(110/155), np.sqrt(45/155)
def res(p, c, m):
    g, vpc, vpm, d, ltp, lkt, lko = p
    kp, kt, ko = 10**-ltp, 10**lkt, 10**lko
    cp = kp * conv(np.interp(grid - d, t, aif), kp)
    qc = conv(cp, kt); qm = kt * conv(qc, ko)
    fc = vpc*cp[at] + g*qc[at]/110; fm = vpm*cp[at] + g*qm[at]/45
    return np.concatenate([wc*(c - fc), wm*(m - fm)])
err = []; start = time.perf_counter()
for k in range(2, len(rows), 3):
    truth = float(rows[k][0]); c = np.array(rows[k+1], float); m = np.array(rows[k+2], float)
    r = least_squares(res, [0.6, 0.3, 0.3, 5, 0.0, -2.5, -2.5], args=(c, m),
                      bounds=([0, 0, 0, 0, -2, -4, -4], [10, 1, 1, 10, np.log10(30), -1, -1]))
    err.append(abs(r.x[0]*60 - truth)/truth)
print(time.perf_counter() - start, 100*np.mean(err))
)";

void BM_Jz3cFit100Kidneys(benchmark::State& state) {
  const Study& s = study();
  double error = 0;
  for (auto _ : state) {
    error = 0;
    for (const Kidney& k : s.kidneys) {
      const JZ3CPARM parms{1, true};
      double gfr = 0;
      VA_JZ3C_ModelFit(&parms, s.times.data(), kT, s.aif.data(), s.times.data(), kT, k.cortex.data(),
                       k.medulla.data(), 110.0, 45.0, &gfr, nullptr, nullptr, nullptr, nullptr, false);
      error += std::fabs(gfr - k.gfr) / k.gfr;
    }
  }
  state.counters["gfr_err_pct"] = 100 * error / kKidneys;
  const fs::path script = scratch("jz3c_fit.py");
  std::ofstream(script) << kJz3cPython;
  const std::string command = "/usr/bin/python3 " + script.string() + " " + s.file.string();
  if (FILE* pipe = popen(command.c_str(), "r")) {
    double seconds = 0, pyError = 0;
    if (std::fscanf(pipe, "%lf %lf", &seconds, &pyError) == 2) {
      state.counters["py_s"] = seconds;
      state.counters["py_gfr_err_pct"] = pyError;
    }
    pclose(pipe);
  }
}
BENCHMARK(BM_Jz3cFit100Kidneys)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---------------------------------------------------------------------------------------------
// Identical time points of two 256 x 256 x 32 x 60 series (16-bit), equal at 2 time points.

const char* const kEqualPython = R"(
import sys, os, time
import numpy as np
def frames(path):
    folder = os.path.dirname(path)
    names = [l.split('\t')[0] for l in open(path, encoding='utf-8').read().splitlines()[3:]]
    out = []
    for n in names:
        f = os.path.join(folder, n if n.endswith('.im') else n + '.im')
        h = int(np.fromfile(f, '<i4', 1, offset=8)[0])
        out.append(np.fromfile(f, '<u2', offset=h))
    return out
a = frames(sys.argv[1]); b = frames(sys.argv[2])
start = time.perf_counter()
found = [t for t in range(len(a)) if np.array_equal(a[t], b[t])]
print(time.perf_counter() - start, len(found))
)";

void BM_FindIdenticalTimepoints(benchmark::State& state) {
  const DIM3D d{256, 256, 32, 60};
  const fs::path a = scratch("series_a.time"), b = scratch("series_b.time");
  {
    std::vector<uint16_t> v(size_t(d.w) * d.h * d.d * d.t);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t((i * 2654435761u) >> 20);
    const SPC spc{1, 1, 3};
    VA_RAW_VolSaveFile(CString::fromUtf8(a.string()), v.data(), 16, &d, -1, &spc, nullptr, nullptr, nullptr, 1,
                       RAWSAVE_TIMESET_IM, nullptr, nullptr, nullptr, false);
    const size_t frame = size_t(d.w) * d.h * d.d;
    for (int t = 0; t < d.t; ++t)
      if (t != 7 && t != 40) v[frame * size_t(t) + size_t(t) * 97] ^= 1;
    VA_RAW_VolSaveFile(CString::fromUtf8(b.string()), v.data(), 16, &d, -1, &spc, nullptr, nullptr, nullptr, 1,
                       RAWSAVE_TIMESET_IM, nullptr, nullptr, nullptr, false);
  }
  int found = 0;
  for (auto _ : state) {
    twk::PfHolder<int> indices;
    RAW_FindIndenticalTimepoints(CString::fromUtf8(a.string()), CString::fromUtf8(b.string()), &indices.p, &found);
  }
  state.counters["found"] = found;
  const fs::path script = scratch("array_equal.py");
  std::ofstream(script) << kEqualPython;
  const std::string command = "/usr/bin/python3 " + script.string() + " " + a.string() + " " + b.string();
  if (FILE* pipe = popen(command.c_str(), "r")) {
    double seconds = 0;
    int pyFound = 0;
    if (std::fscanf(pipe, "%lf %d", &seconds, &pyFound) == 2) {
      state.counters["py_s"] = seconds;
      state.counters["py_found"] = pyFound;
    }
    pclose(pipe);
  }
}
BENCHMARK(BM_FindIdenticalTimepoints)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
