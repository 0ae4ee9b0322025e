#pragma once
// The kidney phantom of the tests (kidney_phantom.py, built by numpy and scipy with Debian's
// Python) read into frames, and the measures the tests compare segmentations with.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "CString.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace twk::kidneytest {

struct Phantom {
  FramePtr arterial, equilibrium;  // 16-bit integer frames
  FramePtr labels, labelsEq;       // 8-bit: 0 outside, 1 cortex, 2 medulla, 3 pelvis
  FramePtr series;                 // 16-bit, several time points (with --series)
  double centre[3] = {0, 0, 0};    // the kidney's centre in voxels
  SPC spacing{1.5, 1.5, 1.5};
};

inline FramePtr loadNpy(const std::string& path) {
  int ndim = 0;
  uint64_t shape[VA_NUMPY_MAXDIMS] = {};
  DTYPE type = DTYPE_UNKNOWN;
  void* data = nullptr;
  if (!VA_NumpyLoad(CString::fromUtf8(path), &ndim, shape, &type, &data, false)) return nullptr;
  const int bpv = type == DTYPE_UINT8 ? 8 : 16;
  const int t = ndim == 4 ? int(shape[0]) : 1;
  const int o = ndim == 4 ? 1 : 0;
  FramePtr f(VA_CreateVol(data, bpv, int(shape[o + 2]), int(shape[o + 1]), int(shape[o]), t));
  pf_free(&data);
  return f;
}

// Runs the phantom script with its arguments into folder and reads what it wrote.
inline bool makePhantom(const std::string& folder, const std::string& args, Phantom* out) {
  const std::string command = std::string("/usr/bin/python3 ") + TWK_SOURCE_DIR +
                              "/platform/basalt/renal/testdata/kidney_phantom.py " + folder + " " + args;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  const int read = std::fscanf(pipe, "%lf %lf %lf", &out->centre[0], &out->centre[1], &out->centre[2]);
  if (::pclose(pipe) != 0 || read != 3) return false;
  out->arterial = loadNpy(folder + "/arterial.npy");
  out->equilibrium = loadNpy(folder + "/equilibrium.npy");
  out->labels = loadNpy(folder + "/labels.npy");
  out->labelsEq = loadNpy(folder + "/labels_eq.npy");
  if (args.find("--series") != std::string::npos) out->series = loadNpy(folder + "/series.npy");
  return out->arterial && out->equilibrium && out->labels && out->labelsEq;
}

// The ROI of the voxels whose label is one of values.
inline FramePtr labelRoi(const FRAME* labels, std::initializer_list<int> values) {
  FramePtr roi(VA_VolCreateUniform(FRM_ROI, DIM3D{labels->dim.w, labels->dim.h, labels->dim.d, 1}, 0.0));
  for (int z = 0; z < labels->dim.d; ++z)
    for (int y = 0; y < labels->dim.h; ++y)
      for (int x = 0; x < labels->dim.w; ++x) {
        const int v = int(twk::voxelValue(labels, x, y, z, 0));
        for (int want : values)
          if (v == want) twk::setRoiBit(roi.get(), x, y, z, 0, true);
      }
  return roi;
}

inline int64_t count(const FRAME* roi, int t = 0) {
  int64_t n = 0;
  for (int z = 0; z < roi->dim.d; ++z)
    for (int y = 0; y < roi->dim.h; ++y)
      for (int x = 0; x < roi->dim.w; ++x) n += twk::roiBit(roi, x, y, z, t);
  return n;
}

// 2 |A and B| / (|A| + |B|) of time points ta and tb (0 when both are empty).
inline double dice(const FRAME* a, const FRAME* b, int ta = 0, int tb = 0) {
  if (!a || !b) return 0;
  int64_t both = 0, na = 0, nb = 0;
  for (int z = 0; z < a->dim.d; ++z)
    for (int y = 0; y < a->dim.h; ++y)
      for (int x = 0; x < a->dim.w; ++x) {
        const bool p = twk::roiBit(a, x, y, z, ta), q = twk::roiBit(b, x, y, z, tb);
        both += p && q;
        na += p;
        nb += q;
      }
  return na + nb ? 2.0 * double(both) / double(na + nb) : 0.0;
}

// Writes time point t of an ROI as a .npy array of bytes 0 and 1 (z, y, x).
inline bool saveRoiNpy(const FRAME* roi, int t, const std::string& path) {
  std::vector<uint8_t> bits;
  bits.reserve(size_t(roi->dim.w) * size_t(roi->dim.h) * size_t(roi->dim.d));
  for (int z = 0; z < roi->dim.d; ++z)
    for (int y = 0; y < roi->dim.h; ++y)
      for (int x = 0; x < roi->dim.w; ++x) bits.push_back(twk::roiBit(roi, x, y, z, t) ? 1 : 0);
  std::string header = "{'descr': '|u1', 'fortran_order': False, 'shape': (" + std::to_string(roi->dim.d) + ", " +
                       std::to_string(roi->dim.h) + ", " + std::to_string(roi->dim.w) + "), }";
  while ((10 + header.size() + 1) % 64) header += ' ';
  header += '\n';
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const unsigned char magic[8] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  const unsigned char length[2] = {uint8_t(header.size() & 0xFF), uint8_t(header.size() >> 8)};
  bool ok = std::fwrite(magic, 1, 8, f) == 8 && std::fwrite(length, 1, 2, f) == 2 &&
            std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
            std::fwrite(bits.data(), 1, bits.size(), f) == bits.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

// Runs a Python script with Debian's Python (numpy, scipy, skimage); false when it fails.
inline bool runPython(const std::string& folder, const std::string& script) {
  const std::string path = folder + "/reference.py";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fputs(script.c_str(), f);
  std::fclose(f);
  return std::system(("/usr/bin/python3 " + path).c_str()) == 0;
}

}  // namespace twk::kidneytest
