// Comparisons of volumes and frames, and the small geometry and acquisition queries of a volume.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "DicomRec.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "ops/VolumeOps.h"
#include "volops/VolumeOperations.h"
#include "volops/VoxelLines.h"
#include "volume/Frame.h"

namespace {

// A volume counts as usable with a frame, voxel data and a known voxel element kind.
bool usable(const CVol* v) {
  return v && v->frame && v->frame->data && twk::voxelElemOf(v->frame) != twk::VoxelElem::Invalid;
}

bool valuesMatch(double a, double b, double tolerance) {
  const bool voidA = twk::isUndefinedReal(a), voidB = twk::isUndefinedReal(b);
  // Void matches only void, whatever the tolerance.
  if (voidA || voidB) return voidA == voidB;
  // The tolerance is relative with a floor of 1: at 1e-3, 1000 and 1000.5 match (0.5 <= 1), and so
  // do 0.001 and 0.0015 (0.0005 <= 0.001).
  return std::fabs(a - b) <= tolerance * std::max({1.0, std::fabs(a), std::fabs(b)});
}

// A pf_malloc copy of n old entries resized to m (overlap kept, the rest zeroed); records itself
// when there is nothing to change, null when memory is short.
template <class T>
T* resizedRecords(T* records, int64_t n, int64_t m) {
  // Returning the same pointer tells the caller nothing was allocated; callers compare pointers to
  // decide what to free.
  if (!records || n == m) return records;
  // pf_calloc zeroes the entries past the copied overlap.
  T* out = static_cast<T*>(pf_calloc(m * int64_t(sizeof(T))));
  if (out) std::memcpy(out, records, size_t(std::min(n, m)) * sizeof(T));
  return out;
}

}  // namespace

bool VA_VolIsEqualSpc(const CVol* a, const CVol* b) { return a && b && PR_IsEqualSpc(a->Spc(), b->Spc()); }

bool VA_VolIsEqualOrient(const CVol* a, const CVol* b) { return a && b && PR_IsEqualOrient(a->orient, b->orient); }

bool VA_VolIsMatchingVolume(const CVol* a, const CVol* b, double tolerance, bool* match) {
  // On failure *match is left as it was.
  if (!match || !usable(a) || !usable(b)) return false;
  const DIM3D &p = a->frame->dim, &q = b->frame->dim;
  bool same = p.w == q.w && p.h == q.h && p.d == q.d && p.t == q.t && VA_VolIsEqualSpc(a, b) && VA_VolIsEqualOrient(a, b);
  // Image positions are compared only when both volumes carry them.
  if (same && a->imgPos && b->imgPos) same = PR_AreEqualImgpos(a->imgPos, b->imgPos, p.d);
  // A tolerance of VOID_VALUE or more skips the voxel comparison and keeps only the geometry test.
  if (same && tolerance < VOID_VALUE) {
    std::atomic<bool> differ{false};
    // Each index is a slice of a time point: s = t * d + z. With depth 10, s 23 is slice 3 of time
    // point 2.
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, int64_t(p.d) * p.t), [&](const tbb::blocked_range<int64_t>& r) {
      std::vector<double> la, lb;
      // The relaxed load only lets other chunks stop early; the final value is read after
      // parallel_for has joined every task.
      for (int64_t s = r.begin(); s != r.end() && !differ.load(std::memory_order_relaxed); ++s) {
        const int64_t z = s % p.d, t = s / p.d;
        for (int64_t y = 0; y < p.h; ++y) {
          // Both lines become doubles with ROI as 1 and 0 and the integer void as 1e60, so frames
          // of different kinds can be compared.
          twk::lineToDoubles(a->frame, y, z, t, la);
          twk::lineToDoubles(b->frame, y, z, t, lb);
          for (int64_t x = 0; x < p.w; ++x)
            if (!valuesMatch(la[size_t(x)], lb[size_t(x)], tolerance)) {
              differ = true;
              // This return ends only this chunk; other chunks see the flag on their next slice.
              return;
            }
        }
      }
    });
    same = !differ;
  }
  *match = same;
  return true;
}

bool PR_FramesHaveIdenticalData(const FRAME* a, const FRAME* b) {
  if (!a || !b || !a->data || !b->data) return false;
  if (a->type != b->type || a->bpv != b->bpv || a->lineBytes != b->lineBytes || a->dim.w != b->dim.w ||
      a->dim.h != b->dim.h || a->dim.d != b->dim.d || a->dim.t != b->dim.t)
    return false;
  const int64_t lines = int64_t(a->dim.h) * a->dim.d * a->dim.t;
  // Frames that are not ROIs are compared as whole blocks, line padding bytes included.
  if (a->type != FRM_ROI) return std::memcmp(a->data, b->data, size_t(lines * a->lineBytes)) == 0;
  // ROI lines: whole bytes, then the bits of the last partial byte; the padding does not count.
  const int64_t whole = a->dim.w / 8, rest = a->dim.w % 8;
  // Width 13 gives one whole byte and rest 5; the mask 0xF8 keeps the top five bits of the second
  // byte.
  const uint8_t last = uint8_t(0xFF << (8 - rest));
  for (int64_t i = 0; i < lines; ++i) {
    const uint8_t* p = a->data + i * a->lineBytes;
    const uint8_t* q = b->data + i * b->lineBytes;
    // When the width is a multiple of 8, rest is 0 and the byte past the whole ones is not
    // compared.
    if (std::memcmp(p, q, size_t(whole)) != 0 || (rest && ((p[whole] ^ q[whole]) & last))) return false;
  }
  return true;
}

bool VA_VolIsValidSpc(const CVol* vol) {
  if (!vol) return false;
  for (double s : {vol->spc.x, vol->spc.y, vol->spc.z})
    if (!std::isfinite(s) || !(s > 0) || s >= VOID_VALUE) return false;
  return true;
}

double VA_VolUnivoxDiam(const CVol* vol) {
  if (!vol || !vol->frame) return 0.0;
  // For 256 x 256 x 100 voxels of 1 x 1 x 2 mm, the diagonal is sqrt(256^2 + 256^2 + 200^2), about
  // 413.6.
  const double x = vol->W() * vol->Vx(), y = vol->H() * vol->Vy(), z = vol->D() * vol->Vz();
  return std::sqrt(x * x + y * y + z * z);
}

bool VA_VolSetBpv(CVol* vol, int bits) {
  if (!usable(vol)) return false;
  const FRAME* f = vol->frame;
  // ROI and real volumes change nothing; the result only says whether bits is their one accepted
  // width.
  if (f->type == FRM_ROI) return bits == 1;
  if (f->type == FRM_REAL) return bits == 64;
  if (bits < 1 || bits > 32) return false;
  // For example, 12 bits are stored in 16.
  const int stored = bits <= 8 ? 8 : bits <= 16 ? 16 : 32;
  if (stored != f->bpv) {
    FramePtr converted(VA_VolConvertBits(f, stored));
    if (!converted) return false;
    // The old frame is deleted only after the conversion succeeded, so a failure leaves the volume
    // as it was.
    PR_FrameDelete(&vol->frame);
    vol->frame = converted.release();
  }
  // Records take the stored width even when no conversion was needed.
  for (int64_t i = 0; vol->dicom && i < vol->numDicom; ++i)
    if (vol->dicom[i]) vol->dicom[i]->bitsAllocated = stored;
  return true;
}

namespace {

double acquisitionValue(const CVol* vol, double DICOMREC::*recordField, double DYNCRD::*dynField) {
  if (!vol) return VOID_VALUE;
  // The first DICOM record wins when its field is defined; the dynamic coordinates are the
  // fallback, returned even when void there.
  if (vol->dicom && vol->numDicom > 0 && vol->dicom[0] && !twk::isUndefinedReal(vol->dicom[0]->*recordField))
    return vol->dicom[0]->*recordField;
  if (vol->dyn && vol->frame && vol->frame->dim.t > 0) return vol->dyn[0].*dynField;
  return VOID_VALUE;
}

}  // namespace

double VA_VolGetFlipAngle(const CVol* vol) {
  return acquisitionValue(vol, &DICOMREC::flipAngle, &DYNCRD::flipAngle);
}
double VA_VolGetTR(const CVol* vol) {
  return acquisitionValue(vol, &DICOMREC::repetitionTime, &DYNCRD::repetitionTime);
}
double VA_VolGetTE(const CVol* vol) { return acquisitionValue(vol, &DICOMREC::echoTime, &DYNCRD::echoTime); }

bool VA_VolSetUniformFrame(CVol* vol, int type, const DIM3D& dims, double value, int bpv) {
  if (!vol) return false;
  FramePtr frame(VA_VolCreateUniform(type, dims, value, bpv));
  if (!frame) return false;
  // Without a frame the records were made for these dimensions and stay as they are.
  const int64_t oldT = vol->frame ? vol->frame->dim.t : dims.t, oldD = vol->frame ? vol->frame->dim.d : dims.d;
  DYNCRD* dyn = resizedRecords(vol->dyn, oldT, dims.t);
  DPOINT3D* positions = resizedRecords(vol->imgPos, oldD, dims.d);
  // An existing array that could not be resized frees only the new copies, leaving the volume
  // untouched.
  if ((vol->dyn && !dyn) || (vol->imgPos && !positions)) {
    if (dyn != vol->dyn) pf_free(&dyn);
    if (positions != vol->imgPos) pf_free(&positions);
    return false;
  }
  // Old arrays are replaced only once both resizes have succeeded.
  if (dyn != vol->dyn) {
    pf_free(&vol->dyn);
    vol->dyn = dyn;
  }
  if (positions != vol->imgPos) {
    pf_free(&vol->imgPos);
    vol->imgPos = positions;
  }
  // The frame is swapped last, after every allocation has succeeded.
  PR_FrameDelete(&vol->frame);
  vol->frame = frame.release();
  return true;
}
