// What the registration benchmarks share: frames read from raw files, the worst corner error of an
// index matrix against the truth, and elastix's rigid result as an index matrix.
#pragma once

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "volume/Frame.h"

namespace twk::bench {

// A frame of doubles from a raw file of float32 (or float64) voxels, x fastest.
inline FRAME* readFrame(const std::string& path, DIM3D dims, bool float32) {
  FRAME* frame = PR_FrameCreate(FRM_REAL, 64, dims, false);
  std::ifstream f(path, std::ios::binary);
  const size_t n = size_t(dims.w) * dims.h * dims.d * dims.t;
  double* out = reinterpret_cast<double*>(frame->data);
  if (float32) {
    std::vector<float> v(n);
    f.read(reinterpret_cast<char*>(v.data()), std::streamsize(n * sizeof(float)));
    for (size_t i = 0; i < n; ++i) out[i] = v[i];
  } else {
    f.read(reinterpret_cast<char*>(out), std::streamsize(n * sizeof(double)));
  }
  return frame;
}

// The worst distance (mm) at the corners between a target-to-source index matrix and the truth.
inline double cornerError(const double m[16], const double* truth, const std::vector<double>& corners, const double sp[3]) {
  double worst = 0;
  for (size_t c = 0; c + 2 < corners.size(); c += 3) {
    double e = 0;
    for (int r = 0; r < 3; ++r) {
      double a = m[r * 4 + 3], b = truth[r * 4 + 3];
      for (int k = 0; k < 3; ++k) {
        a += m[r * 4 + k] * corners[c + size_t(k)];
        b += truth[r * 4 + k] * corners[c + size_t(k)];
      }
      e += (a - b) * (a - b) * sp[r] * sp[r];
    }
    worst = std::max(worst, std::sqrt(e));
  }
  return worst;
}

// elastix's result: ITK's Euler transform (R = Rz Rx Ry about the centre of rotation), fixed mm to
// moving mm, turned into the index matrix.
inline bool elastixMatrix(const std::string& file, const double sp[3], double m[16]) {
  std::ifstream f(file);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string txt = ss.str();
  std::smatch pm, cm;
  if (!std::regex_search(txt, pm, std::regex(R"(\(TransformParameters ([^)]*)\))")) ||
      !std::regex_search(txt, cm, std::regex(R"(\(CenterOfRotationPoint ([^)]*)\))")))
    return false;
  std::istringstream ps(pm[1].str()), cs(cm[1].str());
  double p[6], c[3];
  for (double& v : p) ps >> v;
  for (double& v : c) cs >> v;
  const double cx = std::cos(p[0]), sx = std::sin(p[0]), cy = std::cos(p[1]), sy = std::sin(p[1]),
               cz = std::cos(p[2]), sz = std::sin(p[2]);
  const double Rx[3][3] = {{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}}, Ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}},
               Rz[3][3] = {{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}};
  double RzRx[3][3], R[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      RzRx[i][j] = 0;
      for (int k = 0; k < 3; ++k) RzRx[i][j] += Rz[i][k] * Rx[k][j];
    }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      R[i][j] = 0;
      for (int k = 0; k < 3; ++k) R[i][j] += RzRx[i][k] * Ry[k][j];
    }
  // q = R (p - c) + c + t in mm; p = sp * index.
  for (int i = 0; i < 3; ++i) {
    double b = c[i] + p[3 + i];
    for (int k = 0; k < 3; ++k) {
      m[i * 4 + k] = R[i][k] * sp[k] / sp[i];
      b -= R[i][k] * c[k];
    }
    m[i * 4 + 3] = b / sp[i];
  }
  m[12] = m[13] = m[14] = 0;
  m[15] = 1;
  return true;
}

}  // namespace twk::bench
