#pragma once
// The kidneys of known filtration rate that kidney_filtration.py simulates with scipy (Debian's
// Python), read for the tests: the study's truth and its curves in mmol/L.

#include <cstdio>
#include <string>
#include <vector>

#include "TestPaths.h"

namespace twk::kidneytest {

struct FiltrationStudy {
  std::string name;
  double gfr = 0;      // mL/min
  double flow = 0;     // renal plasma flow, mL/min
  double transit = 0;  // the plasma's mean transit time, s
  double delay = 0;    // the kidney's bolus after the aorta's, s
  double noise = 0;    // spread of the kidney curves' noise, a fraction of their peaks
  std::vector<double> t, blood, cortex, medulla;  // s; arterial blood, cortex and medulla in mmol/L
  std::vector<double> cortexNoise, medullaNoise;  // the noise in cortex and medulla, mmol/L
};

// The arterial haematocrit of the simulation.
constexpr double kFiltrationHct = 0.42;

// Every study of the simulation for cortex and medulla volumes vc and vm (mL); empty when it did
// not run.
inline std::vector<FiltrationStudy> filtrationStudies(double vc = 100.0, double vm = 50.0) {
  std::vector<FiltrationStudy> out;
  char volumes[64];
  std::snprintf(volumes, sizeof volumes, " %.17g %.17g", vc, vm);
  const std::string command = "/usr/bin/python3 " + std::string(TWK_SOURCE_DIR) +
                              "/platform/basalt/renal/testdata/kidney_filtration.py" + volumes;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    char name[32];
    FiltrationStudy s;
    if (std::sscanf(line, "study %31s %lf %lf %lf %lf %lf", name, &s.gfr, &s.flow, &s.transit, &s.delay, &s.noise) ==
        6) {
      s.name = name;
      out.push_back(std::move(s));
      continue;
    }
    double v[6];
    if (!out.empty() && std::sscanf(line, "%lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
      FiltrationStudy& last = out.back();
      last.t.push_back(v[0]);
      last.blood.push_back(v[1]);
      last.cortex.push_back(v[2]);
      last.medulla.push_back(v[3]);
      last.cortexNoise.push_back(v[4]);
      last.medullaNoise.push_back(v[5]);
    }
  }
  if (pclose(pipe) != 0) out.clear();
  return out;
}

}  // namespace twk::kidneytest
