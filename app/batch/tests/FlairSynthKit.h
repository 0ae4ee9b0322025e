#pragma once
// Fixtures of the FLAIR-synthesis tests: a synthetic head written by Debian's python3-nibabel
// (nested ellipsoids in the scanner frame; T2 and FLAIR on grids moved by known offsets and cut
// shorter than the T1 grid) and a checker that reads the outputs back with nibabel.

#include <cstdio>
#include <filesystem>
#include <string>

#include "TestFolder.h"

namespace twk::flairtest {

// Writes <folder>/<name>_t1.nii, _t2.nii and (unless flair is false) _fl.nii. t2Mode: "normal",
// "zero_wm" (T2 exactly 0 over the white matter and a margin around it) or "void_wm" (the T2 grid covers only the neck, so the
// white matter is outside its field of view). Prints nothing.
inline const char* kHeadScript = R"PY(
import sys, numpy as np, nibabel as nib
folder, name, t2mode, withflair = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == '1'
n = int(sys.argv[5]) if len(sys.argv) > 5 else 64
rng = np.random.default_rng(7)
def grid(shape, origin, sp=2.0):
    A = np.diag([sp, sp, sp, 1.0]); A[:3, 3] = origin
    return A
def world(shape, A):
    i, j, k = np.meshgrid(*[np.arange(s) for s in shape], indexing='ij')
    P = np.stack([i, j, k, np.ones_like(i)], -1).reshape(-1, 4).T
    W = (A @ P)[:3].T.reshape(shape + (3,))
    return W[..., 0], W[..., 1], W[..., 2]
def ell(x, y, z, a, b, c):
    return (x / a) ** 2 + (y / b) ** 2 + (z / c) ** 2 <= 1.0
def phantom(shape, A, values, zero_wm=False):
    x, y, z = world(shape, A)
    img = np.zeros(shape, np.float32)
    img[ell(x, y, z, 52, 58, 40)] = values[0]
    img[ell(x, y, z, 44, 50, 33)] = values[1]
    wm = ell(x, y, z, 30, 36, 22)
    img[wm] = values[2]
    img += rng.normal(0, 2.0, shape).astype(np.float32)
    if zero_wm: img[ell(x, y, z, 42, 50, 31)] = 0  # beyond the white matter: no interpolated edge in the seed box
    return img
s = n / 64.0
t1shape = (n, n, int(48 * s))
sp = 2.0 / s
A1 = grid(t1shape, [-63.0, -63.0, -47.0], sp)
nib.save(nib.Nifti1Image(phantom(t1shape, A1, (60, 70, 100)), A1), f'{folder}/{name}_t1.nii')
if t2mode == 'void_wm':
    A2 = grid(t1shape, [-60.0, -67.0, -47.0], sp); t2shape = (n, n, int(8 * s))
else:
    A2 = grid(t1shape, [-60.0, -67.0, -47.0], sp); t2shape = (n, n, int(40 * s))
nib.save(nib.Nifti1Image(phantom(t2shape, A2, (80, 110, 60), t2mode == 'zero_wm'), A2), f'{folder}/{name}_t2.nii')
if withflair:
    A3 = grid(t1shape, [-68.0, -61.0, -41.0], sp); t3shape = (n, n, int(40 * s))
    nib.save(nib.Nifti1Image(phantom(t3shape, A3, (50, 90, 70)), A3), f'{folder}/{name}_fl.nii')
)PY";

// Reads the outputs of a case (T1 input, outputs in order) and prints, comma-separated:
// float64 (1/0), affine equal to the T1's within 1e-6 (1/0), then per output the mean over the
// white-matter core, the count of outside-head voxels inside every field of view that are not 0,
// the count of voxels clearly outside a moving field of view that are not -1, the count of voxels
// clearly inside every field of view that are -1, and the count of outside-FOV voxels checked.
inline const char* kCheckScript = R"PY(
import sys, numpy as np, nibabel as nib
t1 = nib.load(sys.argv[1]); movings = [nib.load(p) for p in sys.argv[2].split(';') if p]
outs = [nib.load(p) for p in sys.argv[3:]]
A = t1.affine; shape = t1.shape
i, j, k = np.meshgrid(*[np.arange(s) for s in shape], indexing='ij')
P = np.stack([i, j, k, np.ones_like(i)], -1).reshape(-1, 4).T
W = (A @ P)
x, y, z = [W[a].reshape(shape) for a in range(3)]
def inside(img, margin):
    V = np.linalg.inv(img.affine) @ W
    ok = np.ones(shape, bool)
    for a in range(3):
        v = V[a].reshape(shape); ok &= (v >= margin) & (v <= img.shape[a] - 1 - margin)
    return ok
infov = np.ones(shape, bool); outfov = np.zeros(shape, bool)
for m in movings:
    infov &= inside(m, 1.5); outfov |= ~inside(m, -1.5)
core = (x / 21) ** 2 + (y / 25) ** 2 + (z / 15) ** 2 <= 1.0
far = (x / 62) ** 2 + (y / 68) ** 2 + (z / 50) ** 2 > 1.0
res = [int(all(o.get_data_dtype() == np.float64 for o in outs)),
       int(all(np.allclose(o.affine, A, atol=1e-6) for o in outs))]
for o in outs:
    d = np.asarray(o.dataobj)
    res += [d[core & infov].mean(), int(np.count_nonzero(d[far & infov] != 0)),
            int(np.count_nonzero(d[outfov] != -1)), int(np.count_nonzero(d[infov] == -1)), int(np.count_nonzero(outfov))]
print(','.join(str(float(v)) for v in res))
)PY";

inline std::string runPython(const char* script, const std::string& args) {
  const std::string path = twk::testing::testFile("flair_script.py");
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(script, f);
    std::fclose(f);
  }
  std::string text;
  if (FILE* pipe = ::popen(("/usr/bin/python3 " + path + " " + args + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

inline void writeHead(const std::filesystem::path& folder, const std::string& name, const std::string& t2Mode = "normal",
                      bool flair = true, int n = 64) {
  runPython(kHeadScript,
            "'" + folder.string() + "' " + name + " " + t2Mode + " " + (flair ? "1" : "0") + " " + std::to_string(n));
}

}  // namespace twk::flairtest
