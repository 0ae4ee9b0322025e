/*
 * Multi-volume operations on frames: a joint histogram of two volumes, stacking 3D volumes into a
 * 4D frame, principal components over the time points, a label atlas from probability maps, a
 * template with each atlas label's mean, and splitting an ROI into lumps by watershed. Each
 * function checks its inputs, reports a failure through fail (shown only when show is set) and
 * returns null on it. Work runs in parallel over the h x d image lines through forEachLine, with
 * per-thread buffers and partial results in enumerable_thread_specific that are joined after the
 * loop. Several functions make more than one pass: ranges or sums first, then the output. Results
 * are built in a FramePtr and released to the caller, who owns them.
 */
#include "roi/MultiLayer.h"

#include <itkConnectedComponentImageFilter.h>
#include <itkHMaximaImageFilter.h>
#include <itkMorphologicalWatershedFromMarkersImageFilter.h>
#include <itkRegionalMaximaImageFilter.h>
#include <itkRelabelComponentImageFilter.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "CString.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "itk/ItkImageViews.h"
#include "volops/VoxelLines.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

using namespace twk::itkv;

namespace {

// Largest bin count per axis. At 4096 a per-thread count table holds 4096 x 4096 = 16,777,216
// cells of 8 bytes, which is 128 MiB, and the output is the same size.
constexpr int kMaxJointBins = 4096;

// Compares w, h and d only; t is left to callers.
bool sameGrid(const FRAME* a, const FRAME* b) {
  return a->dim.w == b->dim.w && a->dim.h == b->dim.h && a->dim.d == b->dim.d;
}
// Only integer and real frames with data count as volumes; ROI frames do not.
bool isVolume(const FRAME* f) { return f && f->data && (f->type == FRM_INT || f->type == FRM_REAL); }
bool isDefined(double v) { return !twk::isUndefinedReal(v); }

// Only shows the message; each caller returns null itself.
void fail(bool show, const wchar_t* name, const wchar_t* text) {
  if (show) twk::showNamedError(name, text);
}

// Runs body(y, z, lines) over every line of a w x h x d grid in parallel; lines is a scratch
// vector per chunk.
template <class Body>
void forEachLine(const DIM3D& dims, Body&& body) {
  // Line i maps to y = i % h and z = i / h. Example with h = 100: i = 250 gives y = 50 and z = 2.
  const int64_t lines = int64_t(dims.h) * dims.d;
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, lines, 16), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t i = r.begin(); i < r.end(); ++i) body(i % dims.h, i / dims.h);
  });
}

// An empty Range has lo > hi, so !(lo <= hi) detects that no value was added.
struct Range {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  void add(double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  void join(const Range& o) {
    lo = std::min(lo, o.lo);
    hi = std::max(hi, o.hi);
  }
};

// numpy's bin of v on [lo, hi] in bins bins (the last one closed).
inline int binOf(double v, double lo, double hi, int bins) {
  // Example on [0, 10] with 5 bins: v = 3.9 gives floor(1.95) = 1, and v = 10 gives 5, clamped to
  // the last bin 4. Values below lo clamp to bin 0.
  const int b = int(std::floor((v - lo) / (hi - lo) * bins));
  return std::clamp(b, 0, bins - 1);
}

// True when frames holds n >= 1 three-dimensional volumes on one grid; else says which is wrong:
// missing (none, or the first is not a volume) or mismatched (another size, or 4D).
bool sameSize3D(const FRAME* const* frames, int n, bool show, const wchar_t* name, const wchar_t* missing,
                const wchar_t* mismatched) {
  // The first frame is checked on its own so a missing input gets its own message.
  if (!frames || n < 1 || !isVolume(frames[0])) {
    fail(show, name, missing);
    return false;
  }
  // The loop starts at 0 so the first frame's t is checked too.
  for (int i = 0; i < n; ++i)
    if (!isVolume(frames[i]) || !sameGrid(frames[i], frames[0]) || frames[i]->dim.t != 1) {
      fail(show, name, mismatched);
      return false;
    }
  return true;
}

}  // namespace

FRAME* VA_CalcJointHist(const FRAME* first, const FRAME* second, const FRAME* roi, int bins, bool show) {
  const wchar_t* name = L"VA_CalcJointHist";
  if (!isVolume(first) || !isVolume(second) || !sameGrid(first, second)) {
    fail(show, name, L"Two volumes of one size are required");
    return nullptr;
  }
  if (roi && (roi->type != FRM_ROI || !roi->data || !sameGrid(roi, first))) {
    fail(show, name, L"The ROI does not match the volumes");
    return nullptr;
  }
  if (bins < 2 || bins > kMaxJointBins) {
    fail(show, name, L"Number of bins should be within [2,4096] range");
    return nullptr;
  }
  const DIM3D dims = first->dim;
  // Reads line (y, z) of both volumes as doubles and calls fn only for voxels defined in both and,
  // when an ROI is given, set in its bit line.
  auto counted = [&](int64_t y, int64_t z, std::vector<double>& a, std::vector<double>& b, auto&& fn) {
    twk::lineToDoubles(first, y, z, 0, a);
    twk::lineToDoubles(second, y, z, 0, b);
    const uint8_t* bits = roi ? twk::frameLine(roi, y, z, 0) : nullptr;
    for (int64_t x = 0; x < dims.w; ++x)
      if (isDefined(a[size_t(x)]) && isDefined(b[size_t(x)]) && (!bits || twk::getBit(bits, x)))
        fn(a[size_t(x)], b[size_t(x)]);
  };
  // Pass 1: the ranges of both axes.
  tbb::enumerable_thread_specific<std::pair<Range, Range>> ranges;
  // These line buffers are reused in the second pass on the same thread.
  tbb::enumerable_thread_specific<std::vector<double>> bufA, bufB;
  forEachLine(dims, [&](int64_t y, int64_t z) {
    auto& r = ranges.local();
    counted(y, z, bufA.local(), bufB.local(), [&](double a, double b) {
      r.first.add(a);
      r.second.add(b);
    });
  });
  Range ra, rb;
  for (const auto& r : ranges) {
    ra.join(r.first);
    rb.join(r.second);
  }
  // An empty first-axis range means no voxel passed the filter; the second axis saw the same
  // voxels, so it is empty then too.
  if (!(ra.lo <= ra.hi)) {
    fail(show, name, L"No voxel to count");
    return nullptr;
  }
  // A single-valued axis is widened by 0.5 on each side so binOf does not divide by zero. Example:
  // all values 3 give [2.5, 3.5], and 3 falls in the middle bin.
  if (ra.lo == ra.hi) ra = Range{ra.lo - 0.5, ra.hi + 0.5};
  if (rb.lo == rb.hi) rb = Range{rb.lo - 0.5, rb.hi + 0.5};
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, DIM3D{bins, bins, 1, 1}, true));
  if (!out) {
    fail(show, name, L"Not enough memory");
    return nullptr;
  }
  // Pass 2: counts, per thread, then summed.
  const size_t cells = size_t(bins) * size_t(bins);
  // Each thread gets its own bins x bins table of integer counts, so counting needs no locking.
  tbb::enumerable_thread_specific<std::vector<uint64_t>> counts([cells] { return std::vector<uint64_t>(cells, 0); });
  forEachLine(dims, [&](int64_t y, int64_t z) {
    auto& c = counts.local();
    counted(y, z, bufA.local(), bufB.local(), [&](double a, double b) {
      // The row is the second volume's bin and the column is the first volume's bin.
      ++c[size_t(binOf(b, rb.lo, rb.hi, bins)) * size_t(bins) + size_t(binOf(a, ra.lo, ra.hi, bins))];
    });
  });
  // The per-thread tables are added onto the output's rows, where row j is frame line (j, 0, 0).
  for (const auto& c : counts)
    for (int j = 0; j < bins; ++j) {
      double* line = reinterpret_cast<double*>(twk::frameLine(out.get(), j, 0, 0));
      for (int i = 0; i < bins; ++i) line[i] += double(c[size_t(j) * size_t(bins) + size_t(i)]);
    }
  return out.release();
}

// Frame t of the output is frames[t], converted to 64-bit reals.
FRAME* VA_VolArrTo4D(const FRAME* const* frames, int n, bool show) {
  const wchar_t* name = L"VA_VolArrTo4D";
  if (!sameSize3D(frames, n, show, name, L"Volumes are required", L"3D volumes of one size are required"))
    return nullptr;
  const DIM3D dims{frames[0]->dim.w, frames[0]->dim.h, frames[0]->dim.d, n};
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, dims, false));
  if (!out) {
    fail(show, name, L"Not enough memory");
    return nullptr;
  }
  tbb::enumerable_thread_specific<std::vector<double>> buf;
  // Time points are copied one after another; the lines within each time point are copied in
  // parallel.
  for (int t = 0; t < n; ++t)
    forEachLine(dims, [&](int64_t y, int64_t z) {
      std::vector<double>& line = buf.local();
      twk::lineToDoubles(frames[t], y, z, 0, line);
      std::copy(line.begin(), line.end(), reinterpret_cast<double*>(twk::frameLine(out.get(), y, z, t)));
    });
  return out.release();
}

// Projects each voxel's time course onto the k principal components with the largest variance,
// over the voxels defined at every time point.
FRAME* VA_Vol4DtoPCA(const FRAME* frame, int k, bool show) {
  const wchar_t* name = L"VA_Vol4DtoPCA";
  if (!isVolume(frame)) {
    fail(show, name, L"A volume is required");
    return nullptr;
  }
  const int T = frame->dim.t;
  if (k < 1 || k > T) {
    fail(show, name, L"Invalid number of components requested");
    return nullptr;
  }
  const DIM3D dims = frame->dim;
  // One pass: count, sums and cross products of the samples defined at every time point, in
  // parallel; the covariance follows from them (shifted by the first sample's values to keep the
  // sums small).
  struct Acc {
    int64_t n = 0;
    Eigen::VectorXd sum;
    Eigen::MatrixXd cross;
  };
  // The shift is the first voxel, in x-fastest order, that is defined at every time point; a
  // 32-bit integer void also disqualifies it here. Subtracting it keeps the sums small, and it is
  // itself counted later, so n >= 1.
  std::vector<double> shift(size_t(T), 0.0);
  bool haveShift = false;
  for (int64_t i = 0; i < int64_t(dims.w) * dims.h * dims.d && !haveShift; ++i) {
    const int64_t x = i % dims.w, y = i / dims.w % dims.h, z = i / (int64_t(dims.w) * dims.h);
    bool all = true;
    for (int t = 0; t < T && all; ++t) {
      shift[size_t(t)] = twk::voxelValue(frame, x, y, z, t);
      all = isDefined(shift[size_t(t)]) && !(frame->type == FRM_INT && frame->bpv == 32 &&
                                             shift[size_t(t)] == double(VOID_INT_VALUE));
    }
    haveShift = all;
  }
  if (!haveShift) {
    fail(show, name, L"No voxel is defined at every time point");
    return nullptr;
  }
  twk::ProgressGuard progress(L"Principal components", show);
  // Each thread's accumulator starts at zero with size T.
  tbb::enumerable_thread_specific<Acc> accs([T] {
    Acc a;
    a.sum = Eigen::VectorXd::Zero(T);
    a.cross = Eigen::MatrixXd::Zero(T, T);
    return a;
  });
  // Per-thread buffers holding one line per time point, reused in the projection pass.
  tbb::enumerable_thread_specific<std::vector<std::vector<double>>> bufs(
      [T] { return std::vector<std::vector<double>>(size_t(T)); });
  auto sampleLine = [&](int64_t y, int64_t z, std::vector<std::vector<double>>& lines) {
    for (int t = 0; t < T; ++t) twk::lineToDoubles(frame, y, z, t, lines[size_t(t)]);
  };
  forEachLine(dims, [&](int64_t y, int64_t z) {
    auto& lines = bufs.local();
    sampleLine(y, z, lines);
    Acc& acc = accs.local();
    Eigen::VectorXd s(T);
    for (int64_t x = 0; x < dims.w; ++x) {
      bool all = true;
      for (int t = 0; t < T && all; ++t) {
        const double v = lines[size_t(t)][size_t(x)];
        all = isDefined(v);
        s[t] = v - shift[size_t(t)];
      }
      if (!all) continue;
      ++acc.n;
      acc.sum += s;
      // rankUpdate adds s s^T to the lower triangle only; the upper triangle is never kept up to
      // date.
      acc.cross.selfadjointView<Eigen::Lower>().rankUpdate(s);
    }
  });
  // A stop from the progress dialog returns null without a message.
  if (progress.Stopped()) return nullptr;
  Acc total;
  total.sum = Eigen::VectorXd::Zero(T);
  total.cross = Eigen::MatrixXd::Zero(T, T);
  for (const Acc& a : accs) {
    total.n += a.n;
    total.sum += a.sum;
    total.cross += a.cross;
  }
  const double n = double(total.n);
  const Eigen::VectorXd meanShifted = total.sum / n;
  // Converting the lower-triangle view rebuilds the full symmetric matrix from the lower triangle.
  Eigen::MatrixXd cov = total.cross.selfadjointView<Eigen::Lower>();
  // Population covariance E[s s^T] - E[s]E[s]^T, unchanged by the shift. Example with T = 1,
  // values 10 and 12, shift 10: s is 0 and 2, so 4/2 - 1^2 = 1.
  cov = cov / n - meanShifted * meanShifted.transpose();
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(cov);
  if (eig.info() != Eigen::Success) {
    fail(show, name, L"The covariance matrix could not be decomposed");
    return nullptr;
  }
  // Eigen sorts eigenvalues increasingly: component j is column T - 1 - j.
  Eigen::MatrixXd basis(T, k);
  for (int j = 0; j < k; ++j) {
    // Each component's largest-magnitude coefficient is made positive, so component signs do not
    // depend on the solver.
    Eigen::VectorXd e = eig.eigenvectors().col(T - 1 - j);
    Eigen::Index big = 0;
    e.cwiseAbs().maxCoeff(&big);
    if (e[big] < 0) e = -e;
    basis.col(j) = e;
  }
  Eigen::VectorXd mean(T);
  // Adding the shift back gives the true mean, which centres the projection.
  for (int t = 0; t < T; ++t) mean[t] = meanShifted[t] + shift[size_t(t)];
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, DIM3D{dims.w, dims.h, dims.d, k}, false));
  if (!out) {
    fail(show, name, L"Not enough memory");
    return nullptr;
  }
  // Voxels not defined at every time point get VOID_VALUE in all k components.
  forEachLine(dims, [&](int64_t y, int64_t z) {
    auto& lines = bufs.local();
    sampleLine(y, z, lines);
    Eigen::VectorXd s(T);
    for (int64_t x = 0; x < dims.w; ++x) {
      bool all = true;
      for (int t = 0; t < T && all; ++t) {
        const double v = lines[size_t(t)][size_t(x)];
        all = isDefined(v);
        s[t] = v - mean[t];
      }
      for (int j = 0; j < k; ++j)
        reinterpret_cast<double*>(twk::frameLine(out.get(), y, z, j))[x] = all ? basis.col(j).dot(s) : VOID_VALUE;
    }
  });
  return out.release();
}

// Each voxel gets the 1-based index of the map with the highest defined value above 0. The
// comparison is strict, so ties go to the earlier map.
FRAME* VA_CombineProbabMapsIntoAtlas(const FRAME* const* maps, int count, bool show) {
  const wchar_t* name = L"VA_CombineProbabMapsIntoAtlas";
  if (!sameSize3D(maps, count, show, name, L"Probability maps are required",
                  L"3D probability maps of one size are required"))
    return nullptr;
  const DIM3D dims{maps[0]->dim.w, maps[0]->dim.h, maps[0]->dim.d, 1};
  FramePtr out(PR_FrameCreate(FRM_INT, 32, dims, true));
  if (!out) {
    fail(show, name, L"Not enough memory");
    return nullptr;
  }
  tbb::enumerable_thread_specific<std::vector<double>> buf, best;
  forEachLine(dims, [&](int64_t y, int64_t z) {
    std::vector<double>& line = buf.local();
    std::vector<double>& top = best.local();
    // The best value restarts at 0 on each line, so values of 0 or below never set a label, and
    // this loop leaves such voxels unwritten.
    top.assign(size_t(dims.w), 0.0);
    uint32_t* dst = reinterpret_cast<uint32_t*>(twk::frameLine(out.get(), y, z, 0));
    for (int i = 0; i < count; ++i) {
      twk::lineToDoubles(maps[i], y, z, 0, line);
      for (int64_t x = 0; x < dims.w; ++x) {
        const double v = line[size_t(x)];
        if (isDefined(v) && v > top[size_t(x)]) {
          top[size_t(x)] = v;
          dst[x] = uint32_t(i + 1);
        }
      }
    }
  });
  return out.release();
}

// Voxels with a label and a defined template value take their label's template mean; every other
// voxel keeps its template value, void included.
FRAME* VA_SharpenTemplateUsingAtlas(const FRAME* templ, const FRAME* atlas, bool show) {
  const wchar_t* name = L"VA_SharpenTemplateUsingAtlas";
  if (!isVolume(templ) || !isVolume(atlas) || !sameGrid(templ, atlas)) {
    fail(show, name, L"A template and an atlas of one size are required");
    return nullptr;
  }
  const DIM3D dims{templ->dim.w, templ->dim.h, templ->dim.d, 1};
  // Label of a voxel: the atlas value rounded; voids (the 32-bit integer void reads as the real
  // one) and values below 1 are background.
  auto labelOf = [](double v) -> int64_t { return isDefined(v) && v >= 0.5 ? int64_t(std::floor(v + 0.5)) : 0; };
  Range labels;
  tbb::enumerable_thread_specific<std::vector<double>> bufA, bufT;
  tbb::enumerable_thread_specific<Range> ranges;
  forEachLine(dims, [&](int64_t y, int64_t z) {
    std::vector<double>& a = bufA.local();
    twk::lineToDoubles(atlas, y, z, 0, a);
    for (double v : a) ranges.local().add(double(labelOf(v)));
  });
  for (const Range& r : ranges) labels.join(r);
  // The label limit of 2^24 = 16,777,216 bounds each thread's sums table, one pair per label.
  const int64_t maxLabel = labels.hi >= 1 ? int64_t(labels.hi) : 0;
  if (maxLabel > (int64_t(1) << 24)) {
    fail(show, name, L"Too many labels");
    return nullptr;
  }
  using Sums = std::vector<std::pair<double, int64_t>>;
  tbb::enumerable_thread_specific<Sums> sums([maxLabel] { return Sums(size_t(maxLabel + 1), {0.0, 0}); });
  forEachLine(dims, [&](int64_t y, int64_t z) {
    std::vector<double>& a = bufA.local();
    std::vector<double>& t = bufT.local();
    twk::lineToDoubles(atlas, y, z, 0, a);
    twk::lineToDoubles(templ, y, z, 0, t);
    Sums& s = sums.local();
    for (int64_t x = 0; x < dims.w; ++x) {
      const int64_t l = labelOf(a[size_t(x)]);
      if (l > 0 && isDefined(t[size_t(x)])) {
        s[size_t(l)].first += t[size_t(x)];
        ++s[size_t(l)].second;
      }
    }
  });
  // A label gets a mean only if it has a voxel with a defined template value. That is exactly when
  // the output pass reads it, so VOID_VALUE is never written from here.
  std::vector<double> mean(size_t(maxLabel + 1), VOID_VALUE);
  {
    Sums total(size_t(maxLabel + 1), {0.0, 0});
    for (const Sums& s : sums)
      for (size_t l = 0; l < s.size(); ++l) {
        total[l].first += s[l].first;
        total[l].second += s[l].second;
      }
    for (size_t l = 1; l < total.size(); ++l)
      if (total[l].second > 0) mean[l] = total[l].first / double(total[l].second);
  }
  FramePtr out(PR_FrameCreate(FRM_REAL, 64, dims, false));
  if (!out) {
    fail(show, name, L"Not enough memory");
    return nullptr;
  }
  forEachLine(dims, [&](int64_t y, int64_t z) {
    std::vector<double>& a = bufA.local();
    std::vector<double>& t = bufT.local();
    twk::lineToDoubles(atlas, y, z, 0, a);
    twk::lineToDoubles(templ, y, z, 0, t);
    double* dst = reinterpret_cast<double*>(twk::frameLine(out.get(), y, z, 0));
    for (int64_t x = 0; x < dims.w; ++x) {
      const int64_t l = labelOf(a[size_t(x)]);
      dst[x] = l > 0 && isDefined(t[size_t(x)]) ? mean[size_t(l)] : t[size_t(x)];
    }
  });
  return out.release();
}

// Splits an ROI into lumps by a watershed on the depth inside the ROI. Markers are either voxels
// deeper than peel or, when peel is 0, the prominent depth maxima. The output is a 32-bit integer
// label frame renumbered by RelabelComponentImageFilter, largest component first.
FRAME* VA_RoiUnlump(const FRAME* roi, const SPC* spc, double peel, double /*reserved*/, bool show) {
  const wchar_t* name = L"VA_RoiUnlump";
  if (!roi || roi->type != FRM_ROI || !roi->data) {
    fail(show, name, L"ROI is required");
    return nullptr;
  }
  if (!(peel >= 0)) {
    fail(show, name, L"Peel should not be negative");
    return nullptr;
  }
  capThreads();
  twk::ProgressGuard progress(L"Unclumping components", show);
  MaskImage::Pointer mask = unpackRoi(roi, 0, spc);
  if (!mask) {
    fail(show, name, L"Not enough memory");
    return nullptr;
  }
  const int64_t n = int64_t(mask->GetPixelContainer()->Size());
  const uint8_t* m = mask->GetBufferPointer();
  int64_t inside = 0;
  for (int64_t i = 0; i < n; ++i) inside += m[i];
  if (inside == 0) {
    fail(show, name, L"ROI is empty");
    return nullptr;
  }
  // Inside distance: the distance to the nearest clear voxel (the volume's edge is no surface).
  FloatImage::Pointer depth;
  {
    MaskImage::Pointer clear = newImage<uint8_t>(roi->dim, spc, false);
    uint8_t* c = clear->GetBufferPointer();
    // The clear image is the ROI's complement, so the distance map measures the distance from each
    // ROI voxel to the nearest clear voxel.
    for (int64_t i = 0; i < n; ++i) c[i] = m[i] ? 0 : 1;
    using Maurer = itk::SignedMaurerDistanceMapImageFilter<MaskImage, FloatImage>;
    // With no clear voxel the distance filter would have no object, so a full ROI becomes one flat
    // plateau of depth 1.
    bool anyClear = inside < n;
    if (anyClear) {
      auto maurer = Maurer::New();
      maurer->SetInput(clear);
      maurer->SetBackgroundValue(0);
      // Clear voxels are the object, so ROI voxels lie outside it and get positive distances in
      // spacing units.
      maurer->SetInsideIsPositive(false);
      maurer->SetSquaredDistance(false);
      maurer->SetUseImageSpacing(true);
      if (!update(maurer, name, show, 1, 40)) return nullptr;
      depth = maurer->GetOutput();
      depth->DisconnectPipeline();
    } else {
      // A full volume: one flat plateau, one marker.
      depth = newImage<float>(roi->dim, spc, false);
      depth->FillBuffer(1.0f);
    }
  }
  float* d = depth->GetBufferPointer();
  // Depth is clamped to 0 or above inside the ROI and set to 0 outside.
  for (int64_t i = 0; i < n; ++i) d[i] = m[i] ? std::max(d[i], 0.0f) : 0.0f;
  // Markers.
  MaskImage::Pointer seeds;
  if (peel > 0) {
    seeds = newImage<uint8_t>(roi->dim, spc, false);
    uint8_t* s = seeds->GetBufferPointer();
    // Markers are the voxels deeper than peel, in the same units as the distance map.
    for (int64_t i = 0; i < n; ++i) s[i] = d[i] > peel ? 1 : 0;
  } else {
    // Maxima rising less than the smallest voxel step are flattened, so small ridges do not split
    // a lump. Example: spacing 0.8, 0.8, 2 gives a height of 0.8.
    const double step =
        spc ? std::min({std::fabs(spc->x), std::fabs(spc->y), std::fabs(spc->z)}) : 1.0;
    auto hmax = itk::HMaximaImageFilter<FloatImage, FloatImage>::New();
    hmax->SetInput(depth);
    hmax->SetHeight(float(step));
    auto maxima = itk::RegionalMaximaImageFilter<FloatImage, MaskImage>::New();
    maxima->SetInput(hmax->GetOutput());
    maxima->SetFullyConnected(true);
    maxima->SetFlatIsMaxima(true);
    maxima->SetForegroundValue(1);
    maxima->SetBackgroundValue(0);
    if (!update(maxima, name, show, 40, 70)) return nullptr;
    seeds = maxima->GetOutput();
    seeds->DisconnectPipeline();
    uint8_t* s = seeds->GetBufferPointer();
    // Maxima are kept only inside the ROI.
    for (int64_t i = 0; i < n; ++i) s[i] = m[i] ? s[i] : 0;
  }
  auto seedLabels = itk::ConnectedComponentImageFilter<MaskImage, LabelImage>::New();
  seedLabels->SetInput(seeds);
  seedLabels->SetFullyConnected(true);
  if (!update(seedLabels, name, show, 70, 75)) return nullptr;
  LabelImage::Pointer markers = seedLabels->GetOutput();
  markers->DisconnectPipeline();
  // The next free marker label after the seed components.
  uint32_t nextLabel = uint32_t(seedLabels->GetObjectCount()) + 1;
  // Every connected part of the ROI without a marker gets one at its deepest voxel.
  {
    auto parts = itk::ConnectedComponentImageFilter<MaskImage, LabelImage>::New();
    parts->SetInput(mask);
    parts->SetFullyConnected(true);
    if (!update(parts, name, show, 75, 80)) return nullptr;
    const uint32_t* p = parts->GetOutput()->GetBufferPointer();
    const size_t partCount = size_t(parts->GetObjectCount()) + 1;
    std::vector<uint8_t> marked(partCount, 0);
    std::vector<int64_t> deepest(partCount, -1);
    uint32_t* mk = markers->GetBufferPointer();
    for (int64_t i = 0; i < n; ++i) {
      if (!p[i]) continue;
      if (mk[i]) marked[p[i]] = 1;
      // Strict > keeps the first voxel found among equally deep ones.
      if (deepest[p[i]] < 0 || d[i] > d[deepest[p[i]]]) deepest[p[i]] = i;
    }
    for (size_t c = 1; c < partCount; ++c)
      if (!marked[c] && deepest[c] >= 0) mk[deepest[c]] = nextLabel++;
  }
  // Flood the negated depth from the markers: every ROI voxel lies below the clear voxels' 0, so
  // each part is flooded from its own markers before any flood crosses the background.
  for (int64_t i = 0; i < n; ++i) d[i] = -d[i];
  auto shed = itk::MorphologicalWatershedFromMarkersImageFilter<FloatImage, LabelImage>::New();
  shed->SetInput(depth);
  shed->SetMarkerImage(markers);
  shed->SetMarkWatershedLine(false);
  shed->SetFullyConnected(true);
  if (!update(shed, name, show, 80, 95)) return nullptr;
  LabelImage::Pointer flooded = shed->GetOutput();
  flooded->DisconnectPipeline();
  uint32_t* f = flooded->GetBufferPointer();
  // The watershed labels every voxel, so clear voxels are cleared again before relabelling.
  for (int64_t i = 0; i < n; ++i)
    if (!m[i]) f[i] = 0;
  auto relabel = itk::RelabelComponentImageFilter<LabelImage, LabelImage>::New();
  relabel->SetInput(flooded);
  if (!update(relabel, name, show, 95, 98)) return nullptr;
  FramePtr out(PR_FrameCreate(FRM_INT, 32, DIM3D{roi->dim.w, roi->dim.h, roi->dim.d, 1}, false));
  if (!out) {
    fail(show, name, L"Not enough memory");
    return nullptr;
  }
  const uint32_t* lab = relabel->GetOutput()->GetBufferPointer();
  const int64_t w = roi->dim.w, h = roi->dim.h;
  // Label lines are copied into the frame's lines, where line index l maps to y = l % h and z = l
  // / h.
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, h * roi->dim.d, 16), [&](const tbb::blocked_range<int64_t>& r) {
    for (int64_t line = r.begin(); line < r.end(); ++line)
      std::copy(lab + line * w, lab + (line + 1) * w,
                reinterpret_cast<uint32_t*>(twk::frameLine(out.get(), line % h, line / h, 0)));
  });
  return out.release();
}
