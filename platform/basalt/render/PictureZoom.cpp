/*
 * Resamples one slice, a film of slices or a slab of a volume frame into a picture of client
 * pixels covering a displayed world rectangle. VA_PictureZoomInto gathers the projection map,
 * shown rectangle, film layout, scale, slice, time, slab and strides into a Setup, then dispatches
 * on the voxel element type to zoom. Maps flagged ortho go to zoomOrtho, which sends a single
 * plain slice to zoomPlainSlice or zoomPlainSliceBits and otherwise samples each pixel through
 * combineSlab; other maps go to zoomOblique, which samples through the map's matrix. Each pixel
 * column and row is reduced once to an AxisSample of tile, two voxels and a weight, and fillRows
 * computes only the first row of each run of equal samples and copies the rest.
 */
#include "PictureZoom.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ProjectionGeometry.h"
#include "TwkMem.h"
#include "volume/VoxelAccess.h"

namespace {

// Runs row(y) for every picture row; rows write disjoint parts of the picture, so they run in
// parallel on large pictures.
template <class Row>
void forEachRow(int height, const Row& row) {
  // Below 32 rows the rows run in order; above that, tbb splits them into ranges of about 16 rows,
  // so row must write only its own part of the output and read only state that no row writes.
  if (height < 32) {
    for (int y = 0; y < height; ++y) row(y);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<int>(0, height, 16), [&](const tbb::blocked_range<int>& range) {
    for (int y = range.begin(); y != range.end(); ++y) row(y);
  });
}

// Reads voxel x of the line that starts byteOffset bytes into the frame's data, as a double.
template <class T>
struct Reader {
  // Frame data already offset to the chosen time point; byteOffset adds the line and slice strides
  // on top of it.
  const uint8_t* data;
  double at(int64_t byteOffset, int64_t x) const {
    // For ROI frames x indexes a bit within the line, for typed frames an element of T, so the x
    // part of an offset stays in voxels and is never scaled by the element size here.
    if constexpr (std::is_same_v<T, bool>) return twk::getBit(data + byteOffset, x) ? 1.0 : 0.0;
    else return double(reinterpret_cast<const T*>(data + byteOffset)[x]);
  }
  // A real voxel of no finite value (NaN, an infinity) is undefined as a void one is: it is never
  // interpolated nor taken into a slab's maximum, minimum or mean. The picture holds it as it
  // stands; the colouring leaves it as it leaves void pixels.
  static bool isVoid(double v) {
    // The voxel arrives already widened to double, so a uint32_t voxel is void only when it equals
    // VOID_INT_VALUE exactly; 8-bit and 16-bit voxels and ROI bits never are.
    if constexpr (std::is_same_v<T, double>) return twk::isUndefinedReal(v);
    else if constexpr (std::is_same_v<T, uint32_t>) return v == double(VOID_INT_VALUE);
    else return false;
  }
};

// Plain reads the one slice; Max, Min and Mean reduce every defined voxel over the slab around it.
enum class Combine { Plain, Max, Min, Mean };

// Per-picture state read by every sampling function; VA_PictureZoomInto fills it once and the
// rows, parallel ones included, only read it.
struct Setup {
  VA_PROJMAP map;
  DRECT shown;          // displayed world rectangle
  int cols = 1, rows = 1;
  int slice = 0, time = 0;
  bool smooth = false;
  Combine combine = Combine::Plain;
  // Offsets added to the slice to give the slab's first and last slice, clipped to the projection
  // depth where used; both stay 0 for a plain slice.
  int k0 = 0, k1 = 0;   // slab relative to the slice
  int width = 0, height = 0;
  double scale = 1;     // client pixels per world unit
  // Left and top edges of the visible world rectangle: pixel columns count rightwards from vx0,
  // pixel rows downwards from vy1.
  double vx0 = 0, vy1 = 0;
  // Strides of the frame's axes: bytes per line, per slice and per time point.
  int64_t lineBytes = 0, sliceBytes = 0, timeBytes = 0;
};

// Projection coordinate of a pixel column (u) or row (v) within the film, or NaN outside.
double columnCoordinate(const Setup& s, int px) {
  // Pixel centres lie half a pixel in: with vx0 0, scale 2, a shown rectangle 0..100 and one tile
  // of 50 voxels, px 10 gives world x 5.25 and coordinate 2.625.
  const double wx = s.vx0 + (px + 0.5) / s.scale;
  return (wx - s.shown.x0) * (s.cols * s.map.dims.w) / (s.shown.x1 - s.shown.x0);
}
double rowCoordinate(const Setup& s, int py) {
  // World y grows upwards while picture rows grow downwards, so the coordinate is measured down
  // from the top of both the visible and the shown rectangle.
  const double wy = s.vy1 - (py + 0.5) / s.scale;
  return (s.shown.y1 - wy) * (s.rows * s.map.dims.h) / (s.shown.y1 - s.shown.y0);
}

// One sampling position along a projection axis: tile, two neighbouring voxels and the weight of
// the second (nearest sampling: both voxels equal, weight 0). tile -1 marks outside.
struct AxisSample {
  int tile = -1;
  int i0 = 0, i1 = 0;
  double w = 0;
};

AxisSample axisSample(double c, int size, int tiles, bool smooth) {
  AxisSample a;
  // The negated test also rejects NaN, so such a coordinate falls outside rather than into tile 0.
  if (!(c >= 0) || c >= double(size) * tiles) return a;
  int tile = int(c / size);
  // A coordinate just below size * tiles can still divide to tiles after rounding; it is kept in
  // the last tile.
  if (tile >= tiles) tile = tiles - 1;
  const double local = c - double(tile) * size;
  if (local < 0 || local >= size) return a;
  a.tile = tile;
  if (smooth) {
    // Voxel centres sit at i + 0.5, so blending runs between the centres around local: local 3.2
    // gives p 2.7, voxels 2 and 3 and weight 0.7 on voxel 3. Within half a voxel of either edge
    // both indices clamp to the same voxel.
    const double p = local - 0.5;
    const double f = std::floor(p);
    a.i0 = std::clamp(int(f), 0, size - 1);
    a.i1 = std::clamp(int(f) + 1, 0, size - 1);
    a.w = p - f;
    // With both voxels the same, weight 0 makes every position near that edge compare equal under
    // sameSample.
    if (a.i0 == a.i1) a.w = 0;
  } else {
    // Nearest sampling takes the voxel that holds local; the min guards a local that rounds up to
    // size.
    a.i0 = a.i1 = std::min(int(local), size - 1);
  }
  return a;
}

// Two positions that sample the same voxels with the same weight give the same picture values.
bool sameSample(const AxisSample& a, const AxisSample& b) {
  // The weight is compared exactly, so only positions with identical weights merge; nearest
  // sampling always has weight 0 and merges freely.
  return a.tile == b.tile && a.i0 == b.i0 && a.i1 == b.i1 && a.w == b.w;
}

// Fills the picture's rows, each of rowBytes bytes: row(y) computes the first row of every run of
// rows with the same sample, and the others of the run are copied from it. A view several times
// larger than its volume repeats each source row over many picture rows.
template <class Row>
void fillRows(const std::vector<AxisSample>& rows, int64_t rowBytes, void* picture, const Row& row) {
  const int height = int(rows.size());
  // source[y] is the first row of y's run; first lists those rows in order.
  std::vector<int> first, source(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    if (y > 0 && sameSample(rows[size_t(y)], rows[size_t(y) - 1])) {
      source[size_t(y)] = source[size_t(y) - 1];
    } else {
      source[size_t(y)] = y;
      first.push_back(y);
    }
  }
  // Every distinct row is computed first, in parallel; the copies wait until all of them are
  // finished.
  forEachRow(int(first.size()), [&](int i) { row(first[size_t(i)]); });
  // No row repeats the one before it: there is nothing to copy.
  if (int(first.size()) == height) return;
  auto* bytes = static_cast<uint8_t*>(picture);
  forEachRow(height, [&](int y) {
    const int from = source[size_t(y)];
    // Copies never write a run's first row, so the parallel copies never write a row that another
    // copy reads.
    if (from != y) std::memcpy(bytes + y * rowBytes, bytes + from * rowBytes, size_t(rowBytes));
  });
}

// The pairs of source lines that the rows of a smooth picture blend, in row order, and the pair
// of each row in pairOf (-1 outside). Empty when too few rows share a pair for blending each pair
// across once to pay.
std::vector<AxisSample> sharedLinePairs(const std::vector<AxisSample>& rows, std::vector<int>* pairOf) {
  std::vector<AxisSample> pairs;
  // Rows outside the volume keep pair -1; the callers read pairOf only for rows whose tile is not
  // -1.
  pairOf->assign(rows.size(), -1);
  size_t distinctRows = 0;
  for (size_t py = 0; py < rows.size(); ++py) {
    const AxisSample& a = rows[py];
    if (a.tile < 0) continue;
    // Counts runs of equal samples, which are the rows fillRows computes rather than copies.
    if (py == 0 || !sameSample(a, rows[py - 1])) ++distinctRows;
    // The mapping is monotonic, so rows sharing a line pair are consecutive and only the last pair
    // needs comparing; the stored sample is the first such row's, and its weight is not used.
    if (pairs.empty() || pairs.back().i0 != a.i0 || pairs.back().i1 != a.i1) pairs.push_back(a);
    (*pairOf)[py] = int(pairs.size()) - 1;
  }
  // Kept only when there are at least twice as many distinct rows as pairs: 10 distinct rows keep
  // up to 5 pairs, while 6 pairs clear the list and each row blends its four voxels itself.
  if (pairs.size() * 2 > distinctRows) pairs.clear();
  return pairs;
}

// Byte offset and x index of index i along projection axis k of a quarter-turn map.
struct Step {
  // Byte offset along the frame's lines or slices; zero when the axis is the volume's x.
  int64_t bytes = 0;
  // Index along the volume's x, in elements or, for ROIs, bits; zero for the other axes.
  int64_t x = 0;
};

Step axisStep(const Setup& s, const DIM3D& dims, int k, int i) {
  // map.axis[k] names the volume axis (0 x, 1 y, 2 z) that projection axis k runs along, and
  // reversed[k] flips it: index 0 of a reversed 64-voxel axis is voxel 63.
  const int a = s.map.axis[k];
  const int size = a == 0 ? dims.w : a == 1 ? dims.h : dims.d;
  const int64_t v = s.map.reversed[k] ? size - 1 - i : i;
  if (a == 0) return {0, v};
  if (a == 1) return {v * s.lineBytes, 0};
  return {v * s.sliceBytes, 0};
}

template <class T>
double combineSlab(const Setup& s, const Reader<T>& r, const std::vector<Step>& zsteps, int slice, int64_t b, int64_t x,
                   bool smooth, int64_t b01, int64_t x01, int64_t b10, int64_t x10, int64_t b11, int64_t x11, double wx,
                   double wy) {
  const int depth = s.map.dims.d;
  // A plain projection reads only the slice; a slab covers slice + k0 through slice + k1, clipped
  // to the projection depth.
  const int lo = s.combine == Combine::Plain ? slice : std::max(0, slice + s.k0);
  const int hi = s.combine == Combine::Plain ? slice : std::min(depth - 1, slice + s.k1);
  // Min starts from VOID_VALUE and Max from its negation; count, not acc, decides whether any
  // voxel was taken.
  double acc = s.combine == Combine::Min ? VOID_VALUE : s.combine == Combine::Max ? -VOID_VALUE : 0.0;
  int count = 0;
  for (int k = lo; k <= hi; ++k) {
    // zsteps holds each projection slice's step, added to all four in-plane offsets.
    const int64_t zb = zsteps[k].bytes, zx = zsteps[k].x;
    double v = r.at(b + zb, x + zx);
    if (smooth) {
      const double v01 = r.at(b01 + zb, x01 + zx), v10 = r.at(b10 + zb, x10 + zx), v11 = r.at(b11 + zb, x11 + zx);
      // Bilinear blending only when all four voxels are defined, so no void marker enters the
      // blend.
      if (!Reader<T>::isVoid(v) && !Reader<T>::isVoid(v01) && !Reader<T>::isVoid(v10) && !Reader<T>::isVoid(v11)) {
        const double top = v + (v01 - v) * wx, bottom = v10 + (v11 - v10) * wx;
        v = top + (bottom - top) * wy;
      } else {
        // The nearest of the four stands in for an interpolation across a void voxel.
        v = wy < 0.5 ? (wx < 0.5 ? v : v01) : (wx < 0.5 ? v10 : v11);
      }
    }
    // A void value, whether read or the nearest fallback, is left out of both the reduction and
    // the count.
    if (Reader<T>::isVoid(v)) continue;
    switch (s.combine) {
      // A plain projection covers one slice, so its defined value is the answer.
      case Combine::Plain: return v;
      case Combine::Max: acc = std::max(acc, v); break;
      case Combine::Min: acc = std::min(acc, v); break;
      case Combine::Mean: acc += v; break;
    }
    ++count;
  }
  // No defined voxel in the slab gives VOID_VALUE. Mean divides by the defined voxels only: 2 and
  // 4 with a void between them give 3.
  if (count == 0) return VOID_VALUE;
  return s.combine == Combine::Mean ? acc / count : acc;
}

// Writes one picture value.
struct Writer {
  // VA_PIXEL_REAL, VA_PIXEL_INT, or anything else, which put writes as labels.
  int type;
  // Packed colour written into each label pixel that is set.
  uint32_t label;
  void* picture;
  void put(int64_t i, double v) const {
    switch (type) {
      // Real pictures keep every value as sampled, void and undefined ones included.
      case VA_PIXEL_REAL: static_cast<double*>(picture)[i] = v; break;
      case VA_PIXEL_INT:
        // Integer pictures round to nearest and clamp to 0..4294967294, and undefined values
        // become transparent: 2.5 gives 3, -1 gives 0.
        static_cast<uint32_t*>(picture)[i] = twk::isUndefinedReal(v) ? VA_PIXEL_TRANSPARENT
                                             : v <= 0                ? 0u
                                             : v >= 4294967294.0     ? 4294967294u
                                                                     : uint32_t(v + 0.5);
        break;
      default:
        // A label pixel is set where the sampled, possibly blended, bit reaches one half, so
        // smooth ROI edges follow the 0.5 contour.
        static_cast<uint32_t*>(picture)[i] = !twk::isUndefinedReal(v) && v >= 0.5 ? label : VA_PIXEL_TRANSPARENT;
        break;
    }
  }
  // Pixels off the volume or off the film's slices: VOID_VALUE in real pictures, transparent
  // otherwise.
  void outside(int64_t i) const {
    if (type == VA_PIXEL_REAL) static_cast<double*>(picture)[i] = VOID_VALUE;
    else static_cast<uint32_t*>(picture)[i] = VA_PIXEL_TRANSPARENT;
  }
};

// Plain slice outside the film view, typed voxels: per-column and per-row byte offsets, and the
// columns that fall on the picture as one run (the mapping is monotonic).
template <class T, int Type>
void zoomPlainSlice(const Setup& s, const FRAME* frame, const Writer& out) {
  const DIM3D& dims = frame->dim;
  const DIM3D& pd = s.map.dims;
  // base points at the time point and slice; when the slice axis is the volume's x, its index goes
  // into zx, scaled to bytes.
  const uint8_t* base = frame->data + s.time * s.timeBytes + axisStep(s, dims, 2, s.slice).bytes;
  const int64_t zx = axisStep(s, dims, 2, s.slice).x * int64_t(sizeof(T));
  struct Offsets {
    int64_t o0, o1;
    double w;
  };
  // Per column, the byte offsets of its two voxels within a line, the x index scaled by the
  // element size, and the column's weight.
  std::vector<Offsets> cols(s.width), rows(s.height);
  // first stays past last when no column falls on the volume, and every row is then drawn outside.
  int first = s.width, last = -1;
  for (int px = 0; px < s.width; ++px) {
    const AxisSample a = axisSample(columnCoordinate(s, px), pd.w, 1, s.smooth);
    if (a.tile < 0) continue;
    const Step c0 = axisStep(s, dims, 0, a.i0), c1 = axisStep(s, dims, 0, a.i1);
    cols[px] = {c0.bytes + c0.x * int64_t(sizeof(T)), c1.bytes + c1.x * int64_t(sizeof(T)), a.w};
    first = std::min(first, px);
    last = std::max(last, px);
  }
  auto* realOut = static_cast<double*>(out.picture);
  auto* intOut = static_cast<uint32_t*>(out.picture);
  // Copies of Writer's outside and put with the output type fixed at compile time, so no per-pixel
  // switch on the type remains.
  auto outside = [&](int64_t i) {
    if constexpr (Type == VA_PIXEL_REAL) realOut[i] = VOID_VALUE;
    else intOut[i] = VA_PIXEL_TRANSPARENT;
  };
  auto put = [&](int64_t i, double v) {
    if constexpr (Type == VA_PIXEL_REAL) realOut[i] = v;
    else intOut[i] = twk::isUndefinedReal(v) ? VA_PIXEL_TRANSPARENT : v <= 0 ? 0u : v >= 4294967294.0 ? 4294967294u : uint32_t(v + 0.5);
  };
  std::vector<AxisSample> rowSamples(size_t(s.height));
  for (int py = 0; py < s.height; ++py) rowSamples[size_t(py)] = axisSample(rowCoordinate(s, py), pd.h, 1, s.smooth);
  // Bytes per picture row: 8 per pixel for real pictures, 4 otherwise.
  const int64_t rowBytes = int64_t(s.width) * (Type == VA_PIXEL_REAL ? 8 : 4);
  // Smooth sampling of a view larger than its volume: many rows lie between the same two source
  // lines and differ only in their weight. Each pair of lines is blended across once, per column,
  // into the values of its top and bottom line (or, where a voxel is undefined, the nearest
  // voxels of each line); a row then only blends the two by its weight.
  constexpr bool mayBeVoid = std::is_same_v<T, double> || std::is_same_v<T, uint32_t>;
  const int span = last - first + 1;
  std::vector<int> pairOf;
  std::vector<double> tops, bottoms;
  std::vector<char> undefined;
  // Needs at least one column on the volume; when sharing would not pay, pairs come back empty and
  // each row blends on its own.
  if (s.smooth && span > 0) {
    const std::vector<AxisSample> pairs = sharedLinePairs(rowSamples, &pairOf);
    if (!pairs.empty()) {
      tops.resize(pairs.size() * size_t(span));
      bottoms.resize(tops.size());
      if constexpr (mayBeVoid) undefined.resize(tops.size());
      forEachRow(int(pairs.size()), [&](int i) {
        const Step r0 = axisStep(s, dims, 1, pairs[size_t(i)].i0), r1 = axisStep(s, dims, 1, pairs[size_t(i)].i1);
        const uint8_t* line0 = base + zx + r0.bytes + r0.x * int64_t(sizeof(T));
        const uint8_t* line1 = base + zx + r1.bytes + r1.x * int64_t(sizeof(T));
        // Pair i's blended values occupy span entries from i * span, one per column starting at
        // first.
        const size_t at = size_t(i) * size_t(span);
        for (int px = first; px <= last; ++px) {
          const Offsets& c = cols[px];
          const double v00 = double(*reinterpret_cast<const T*>(line0 + c.o0));
          const double v01 = double(*reinterpret_cast<const T*>(line0 + c.o1));
          const double v10 = double(*reinterpret_cast<const T*>(line1 + c.o0));
          const double v11 = double(*reinterpret_cast<const T*>(line1 + c.o1));
          const size_t k = at + size_t(px - first);
          if constexpr (mayBeVoid) {
            // A pair with a void corner stores each line's nearest voxel by the column weight, and
            // the row later picks a line by its own weight, as combineSlab's fallback does.
            if (Reader<T>::isVoid(v00) || Reader<T>::isVoid(v01) || Reader<T>::isVoid(v10) || Reader<T>::isVoid(v11)) {
              undefined[k] = 1;
              tops[k] = c.w < 0.5 ? v00 : v01;
              bottoms[k] = c.w < 0.5 ? v10 : v11;
              continue;
            }
          }
          tops[k] = v00 + (v01 - v00) * c.w;
          bottoms[k] = v10 + (v11 - v10) * c.w;
        }
      });
    }
  }
  fillRows(rowSamples, rowBytes, out.picture, [&](int py) {
    const int64_t rowStart = int64_t(py) * s.width;
    const AxisSample& a = rowSamples[size_t(py)];
    // Rows outside the volume, or pictures with no column on it, are outside throughout.
    if (a.tile < 0 || first > last) {
      for (int px = 0; px < s.width; ++px) outside(rowStart + px);
      return;
    }
    // The line offsets come from the row's own sample; the shared pairs, when used, need only its
    // weight.
    const Step r0 = axisStep(s, dims, 1, a.i0), r1 = axisStep(s, dims, 1, a.i1);
    const uint8_t* line0 = base + zx + r0.bytes + r0.x * int64_t(sizeof(T));
    const uint8_t* line1 = base + zx + r1.bytes + r1.x * int64_t(sizeof(T));
    for (int px = 0; px < first; ++px) outside(rowStart + px);
    for (int px = last + 1; px < s.width; ++px) outside(rowStart + px);
    if (!s.smooth) {
      // Integer output from 8-bit or 16-bit voxels stores them unchanged: they are whole numbers
      // within the clamped range, so put's rounding is skipped.
      if constexpr (Type == VA_PIXEL_INT && !std::is_same_v<T, uint32_t>) {
        for (int px = first; px <= last; ++px) intOut[rowStart + px] = *reinterpret_cast<const T*>(line0 + cols[px].o0);
      } else {
        for (int px = first; px <= last; ++px) put(rowStart + px, double(*reinterpret_cast<const T*>(line0 + cols[px].o0)));
      }
      return;
    }
    const double wy = a.w;
    if (!tops.empty()) {
      // The row's pair from sharedLinePairs; every row on the volume has one.
      const size_t at = size_t(pairOf[size_t(py)]) * size_t(span);
      const double* top = tops.data() + at;
      const double* bottom = bottoms.data() + at;
      for (int i = 0; i < span; ++i) {
        if constexpr (mayBeVoid) {
          if (undefined[at + size_t(i)]) {
            const double v = wy < 0.5 ? top[i] : bottom[i];
            // The nearest voxel may itself be void, and VOID_VALUE is written for it.
            put(rowStart + first + i, Reader<T>::isVoid(v) ? VOID_VALUE : v);
            continue;
          }
        }
        // Weight 0.25 between a top of 100 and a bottom of 200 gives 125.
        put(rowStart + first + i, top[i] + (bottom[i] - top[i]) * wy);
      }
      return;
    }
    // Without shared pairs, each column blends its own four voxels and falls back to the nearest
    // one where any of them is void.
    for (int px = first; px <= last; ++px) {
      const Offsets& c = cols[px];
      const double v00 = double(*reinterpret_cast<const T*>(line0 + c.o0));
      const double v01 = double(*reinterpret_cast<const T*>(line0 + c.o1));
      const double v10 = double(*reinterpret_cast<const T*>(line1 + c.o0));
      const double v11 = double(*reinterpret_cast<const T*>(line1 + c.o1));
      if (Reader<T>::isVoid(v00) || Reader<T>::isVoid(v01) || Reader<T>::isVoid(v10) || Reader<T>::isVoid(v11)) {
        const double v = wy < 0.5 ? (c.w < 0.5 ? v00 : v01) : (c.w < 0.5 ? v10 : v11);
        put(rowStart + px, Reader<T>::isVoid(v) ? VOID_VALUE : v);
        continue;
      }
      const double top = v00 + (v01 - v00) * c.w, bottom = v10 + (v11 - v10) * c.w;
      put(rowStart + px, top + (bottom - top) * wy);
    }
  });
}

// Plain slice of an ROI outside the film view: per-column and per-row steps; one of the three axes
// runs along the volume's x and moves the bit, the others move the byte.
void zoomPlainSliceBits(const Setup& s, const FRAME* frame, const Writer& out) {
  const DIM3D& dims = frame->dim;
  const DIM3D& pd = s.map.dims;
  // z carries the slice step: bytes when the slice axis is y or z, a bit index when it is x.
  const Step z = axisStep(s, dims, 2, s.slice);
  const uint8_t* base = frame->data + s.time * s.timeBytes + z.bytes;
  struct Sample {
    Step s0, s1;
    double w = 0;
  };
  std::vector<Sample> cols(s.width);
  int first = s.width, last = -1;
  for (int px = 0; px < s.width; ++px) {
    const AxisSample a = axisSample(columnCoordinate(s, px), pd.w, 1, s.smooth);
    if (a.tile < 0) continue;
    cols[px] = {axisStep(s, dims, 0, a.i0), axisStep(s, dims, 0, a.i1), a.w};
    first = std::min(first, px);
    last = std::max(last, px);
  }
  // Bits are stored most significant first: bit x sits in byte x / 8 at shift 7 - x % 8, so x 10
  // reads bit 5 of byte 1. The x parts of the column, row and slice steps add into one bit index.
  auto bitAt = [&](const Step& c, const Step& r) {
    const int64_t x = c.x + r.x + z.x;
    return (base[c.bytes + r.bytes + (x >> 3)] >> (7 - (x & 7))) & 1;
  };
  auto* labels = static_cast<uint32_t*>(out.picture);
  std::vector<AxisSample> rowSamples(size_t(s.height));
  for (int py = 0; py < s.height; ++py) rowSamples[size_t(py)] = axisSample(rowCoordinate(s, py), pd.h, 1, s.smooth);
  // Smooth sampling: each pair of source lines blended across once, per column, as the plain
  // slices of typed voxels do it.
  const int span = last - first + 1;
  std::vector<int> pairOf;
  std::vector<double> tops, bottoms;
  if (s.smooth && span > 0) {
    const std::vector<AxisSample> pairs = sharedLinePairs(rowSamples, &pairOf);
    if (!pairs.empty()) {
      tops.resize(pairs.size() * size_t(span));
      bottoms.resize(tops.size());
      forEachRow(int(pairs.size()), [&](int i) {
        const Step r0 = axisStep(s, dims, 1, pairs[size_t(i)].i0), r1 = axisStep(s, dims, 1, pairs[size_t(i)].i1);
        const size_t at = size_t(i) * size_t(span);
        for (int px = first; px <= last; ++px) {
          const Sample& c = cols[px];
          const double v00 = bitAt(c.s0, r0), v01 = bitAt(c.s1, r0), v10 = bitAt(c.s0, r1), v11 = bitAt(c.s1, r1);
          tops[at + size_t(px - first)] = v00 + (v01 - v00) * c.w;
          bottoms[at + size_t(px - first)] = v10 + (v11 - v10) * c.w;
        }
      });
    }
  }
  fillRows(rowSamples, int64_t(s.width) * 4, out.picture, [&](int py) {
    uint32_t* row = labels + int64_t(py) * s.width;
    const AxisSample& a = rowSamples[size_t(py)];
    if (a.tile < 0 || first > last) {
      std::fill(row, row + s.width, VA_PIXEL_TRANSPARENT);
      return;
    }
    std::fill(row, row + first, VA_PIXEL_TRANSPARENT);
    std::fill(row + last + 1, row + s.width, VA_PIXEL_TRANSPARENT);
    const Step r0 = axisStep(s, dims, 1, a.i0), r1 = axisStep(s, dims, 1, a.i1);
    if (!s.smooth) {
      // Nearest sampling: the column's first voxel alone decides between label and transparent.
      for (int px = first; px <= last; ++px) row[px] = bitAt(cols[px].s0, r0) ? out.label : VA_PIXEL_TRANSPARENT;
      return;
    }
    if (!tops.empty()) {
      const size_t at = size_t(pairOf[size_t(py)]) * size_t(span);
      const double* top = tops.data() + at;
      const double* bottom = bottoms.data() + at;
      for (int i = 0; i < span; ++i)
        row[first + i] = top[i] + (bottom[i] - top[i]) * a.w >= 0.5 ? out.label : VA_PIXEL_TRANSPARENT;
      return;
    }
    for (int px = first; px <= last; ++px) {
      const Sample& c = cols[px];
      const double v00 = bitAt(c.s0, r0), v01 = bitAt(c.s1, r0), v10 = bitAt(c.s0, r1), v11 = bitAt(c.s1, r1);
      const double top = v00 + (v01 - v00) * c.w, bottom = v10 + (v11 - v10) * c.w;
      row[px] = top + (bottom - top) * a.w >= 0.5 ? out.label : VA_PIXEL_TRANSPARENT;
    }
  });
}

template <class T>
void zoomOrtho(const Setup& s, const FRAME* frame, const Writer& out) {
  // An ROI with a single plain slice takes the bit-stepping path; film views and slabs of ROIs
  // read bits through Reader<bool>.
  if constexpr (std::is_same_v<T, bool>) {
    if (s.combine == Combine::Plain && s.cols * s.rows == 1) {
      zoomPlainSliceBits(s, frame, out);
      return;
    }
  } else {
    // A typed frame with a single plain slice goes to zoomPlainSlice, specialised on the output
    // type; film views and slabs fall through to sampling per pixel.
    if (s.combine == Combine::Plain && s.cols * s.rows == 1) {
      if (out.type == VA_PIXEL_REAL) zoomPlainSlice<T, VA_PIXEL_REAL>(s, frame, out);
      else zoomPlainSlice<T, VA_PIXEL_INT>(s, frame, out);
      return;
    }
  }
  // Reader starts at the time point; combineSlab adds the slice step from zsteps.
  const Reader<T> r{frame->data + s.time * s.timeBytes};
  const DIM3D& dims = frame->dim;
  const DIM3D& pd = s.map.dims;
  std::vector<AxisSample> cols(s.width), rows(s.height);
  // The steps of both sampled voxels per column and per row, and one step per projection slice for
  // the slab loop.
  std::vector<Step> c0(s.width), c1(s.width), r0(s.height), r1(s.height), zsteps(pd.d);
  for (int px = 0; px < s.width; ++px) {
    // Columns and rows span every tile of the film: with 64-voxel tiles, coordinate 130 is tile 2,
    // local position 2.
    cols[px] = axisSample(columnCoordinate(s, px), pd.w, s.cols, s.smooth);
    if (cols[px].tile >= 0) {
      c0[px] = axisStep(s, dims, 0, cols[px].i0);
      c1[px] = axisStep(s, dims, 0, cols[px].i1);
    }
  }
  for (int py = 0; py < s.height; ++py) {
    rows[py] = axisSample(rowCoordinate(s, py), pd.h, s.rows, s.smooth);
    if (rows[py].tile >= 0) {
      r0[py] = axisStep(s, dims, 1, rows[py].i0);
      r1[py] = axisStep(s, dims, 1, rows[py].i1);
    }
  }
  for (int k = 0; k < pd.d; ++k) zsteps[k] = axisStep(s, dims, 2, k);
  const bool film = s.cols * s.rows > 1;
  // A column that samples as its left neighbour does takes that neighbour's value.
  std::vector<char> sameAsLeft(size_t(s.width), 0);
  for (int px = 1; px < s.width; ++px) sameAsLeft[size_t(px)] = sameSample(cols[size_t(px)], cols[size_t(px) - 1]);
  const int64_t pixelBytes = out.type == VA_PIXEL_REAL ? 8 : 4;
  auto* bytes = static_cast<uint8_t*>(out.picture);
  fillRows(rows, int64_t(s.width) * pixelBytes, out.picture, [&](int py) {
    const int64_t rowStart = int64_t(py) * s.width;
    const AxisSample& ry = rows[py];
    if (ry.tile < 0) {
      for (int px = 0; px < s.width; ++px) out.outside(rowStart + px);
      return;
    }
    for (int px = 0; px < s.width; ++px) {
      // The left neighbour was written earlier in this same row, so its bytes are copied; an equal
      // column sample also means the same tile and so the same film slice.
      if (sameAsLeft[size_t(px)]) {
        std::memcpy(bytes + (rowStart + px) * pixelBytes, bytes + (rowStart + px - 1) * pixelBytes, size_t(pixelBytes));
        continue;
      }
      const AxisSample& cx = cols[px];
      int slice = s.slice;
      // Tiles hold consecutive slices row by row: with 4 tile columns, tile row 2 and column 1
      // show slice 9. A tile past the last slice is drawn outside.
      if (film) slice = cx.tile < 0 ? -1 : ry.tile * s.cols + cx.tile;
      if (cx.tile < 0 || slice < 0 || slice >= pd.d) {
        out.outside(rowStart + px);
        continue;
      }
      // The four corner offsets add column and row steps; the byte and x parts stay apart because
      // Reader applies x as an element or bit index.
      const double v = combineSlab(s, r, zsteps, slice, c0[px].bytes + r0[py].bytes, c0[px].x + r0[py].x, s.smooth,
                                   c1[px].bytes + r0[py].bytes, c1[px].x + r0[py].x, c0[px].bytes + r1[py].bytes,
                                   c0[px].x + r1[py].x, c1[px].bytes + r1[py].bytes, c1[px].x + r1[py].x, cx.w, ry.w);
      out.put(rowStart + px, v);
    }
  });
}

// A voxel of an oblique plane's sample point (continuous volume coordinates), or void outside.
template <class T>
double sampleVolume(const Setup& s, const Reader<T>& r, const DIM3D& dims, double x, double y, double z) {
  // Continuous coordinates run from 0 to the size along each axis; outside, or NaN, gives void.
  if (!(x >= 0 && y >= 0 && z >= 0 && x < dims.w && y < dims.h && z < dims.d)) return VOID_VALUE;
  // Reader already starts at the time point, so the slice and line strides complete the offset.
  auto voxel = [&](int ix, int iy, int iz) { return r.at(iz * s.sliceBytes + iy * s.lineBytes, ix); };
  if (!s.smooth) return voxel(int(x), int(y), int(z));
  // As in axisSample, voxel centres sit at i + 0.5 and the indices clamp at the edges.
  const double p[3] = {x - 0.5, y - 0.5, z - 0.5};
  const int size[3] = {dims.w, dims.h, dims.d};
  int i0[3], i1[3];
  double f[3];
  for (int a = 0; a < 3; ++a) {
    const double fl = std::floor(p[a]);
    i0[a] = std::clamp(int(fl), 0, size[a] - 1);
    i1[a] = std::clamp(int(fl) + 1, 0, size[a] - 1);
    f[a] = p[a] - fl;
  }
  double c[8];
  for (int n = 0; n < 8; ++n) {
    // Bit 0 of n picks x, bit 1 y, bit 2 z: c[5] is the voxel at i1 in x, i0 in y and i1 in z.
    c[n] = voxel(n & 1 ? i1[0] : i0[0], n & 2 ? i1[1] : i0[1], n & 4 ? i1[2] : i0[2]);
    // One void corner drops the whole point back to nearest sampling.
    if (Reader<T>::isVoid(c[n])) return voxel(int(x), int(y), int(z));
  }
  // Blends along x, then y, then z.
  const double x00 = c[0] + (c[1] - c[0]) * f[0], x10 = c[2] + (c[3] - c[2]) * f[0];
  const double x01 = c[4] + (c[5] - c[4]) * f[0], x11 = c[6] + (c[7] - c[6]) * f[0];
  const double y0 = x00 + (x10 - x00) * f[1], y1 = x01 + (x11 - x01) * f[1];
  return y0 + (y1 - y0) * f[2];
}

template <class T>
void zoomOblique(const Setup& s, const FRAME* frame, const Writer& out) {
  const Reader<T> r{frame->data + s.time * s.timeBytes};
  const DIM3D& dims = frame->dim;
  const DIM3D& pd = s.map.dims;
  // The matrix maps a projection position (u, v, w, 1) to continuous volume coordinates.
  const auto& m = s.map.matrix;
  std::vector<double> us(s.width);
  // Column coordinates are the same for every row, so they are computed once.
  for (int px = 0; px < s.width; ++px) us[px] = columnCoordinate(s, px);
  forEachRow(s.height, [&](int py) {
    const int64_t rowStart = int64_t(py) * s.width;
    const double vc = rowCoordinate(s, py);
    for (int px = 0; px < s.width; ++px) {
      const double uc = us[px];
      // The negated test also rejects NaN coordinates.
      if (!(uc >= 0 && vc >= 0 && uc < double(s.cols) * pd.w && vc < double(s.rows) * pd.h)) {
        out.outside(rowStart + px);
        continue;
      }
      // The film tile, clamped as in axisSample for coordinates that round onto the far edge.
      const int tc = std::min(int(uc / pd.w), s.cols - 1), tr = std::min(int(vc / pd.h), s.rows - 1);
      const int slice = s.cols * s.rows > 1 ? tr * s.cols + tc : s.slice;
      if (slice < 0 || slice >= pd.d) {
        out.outside(rowStart + px);
        continue;
      }
      // u and v are positions within the tile, and w below is the centre of projection slice k.
      const double u = uc - double(tc) * pd.w, v = vc - double(tr) * pd.h;
      const int lo = s.combine == Combine::Plain ? slice : std::max(0, slice + s.k0);
      const int hi = s.combine == Combine::Plain ? slice : std::min(pd.d - 1, slice + s.k1);
      double acc = s.combine == Combine::Min ? VOID_VALUE : s.combine == Combine::Max ? -VOID_VALUE : 0.0;
      int count = 0;
      double result = VOID_VALUE;
      for (int k = lo; k <= hi; ++k) {
        const double w = k + 0.5;
        const double x = m[0][0] * u + m[0][1] * v + m[0][2] * w + m[0][3];
        const double y = m[1][0] * u + m[1][1] * v + m[1][2] * w + m[1][3];
        const double z = m[2][0] * u + m[2][1] * v + m[2][2] * w + m[2][3];
        const double val = sampleVolume(s, r, dims, x, y, z);
        // Void or non-finite samples are skipped: a plain projection then stays void, and a slab
        // reduces only the defined points.
        if (Reader<T>::isVoid(val) || twk::isUndefinedReal(val)) continue;
        if (s.combine == Combine::Plain) {
          result = val;
          break;
        }
        if (s.combine == Combine::Max) acc = std::max(acc, val);
        else if (s.combine == Combine::Min) acc = std::min(acc, val);
        else acc += val;
        ++count;
      }
      // Mean divides by the defined samples only; with none, result stays VOID_VALUE.
      if (s.combine != Combine::Plain && count > 0) result = s.combine == Combine::Mean ? acc / count : acc;
      out.put(rowStart + px, result);
    }
  });
}

template <class T>
void zoom(const Setup& s, const FRAME* frame, const Writer& out) {
  // Maps flagged ortho are walked with axisStep's strides; all others sample through the map's
  // matrix.
  if (s.map.ortho) zoomOrtho<T>(s, frame, out);
  else zoomOblique<T>(s, frame, out);
}

}  // namespace

int64_t VA_PictureZoomBytes(const FRAME* frame, int width, int height) {
  // Zero means no picture: no frame, an unusable element type or an empty size.
  if (!frame || twk::voxelElemOf(frame) == twk::VoxelElem::Invalid || width < 1 || height < 1) return 0;
  // 8 bytes per pixel for real frames, 4 for integer and ROI pictures: 100 x 50 real pixels take
  // 40000 bytes.
  return int64_t(width) * height * (frame->type == FRM_REAL ? 8 : 4);
}

int VA_PictureZoom(const FRAME* frame, uint32_t roiColor, const DRECT* layerRect, const SPC* spc, const VA_VOLPROJ* proj,
                   const double visibleWorld[4], int width, int height, const RECT2D* client, void** picture,
                   double geometry[16]) {
  (void)client;
  // The output pointer is cleared first, so it is null on every early return.
  if (picture) *picture = nullptr;
  const int64_t bytes = VA_PictureZoomBytes(frame, width, height);
  if (!picture || bytes == 0) return VA_PIXEL_NONE;
  // Allocated at exactly the size VA_PictureZoomInto requires.
  void* buffer = pf_malloc(bytes);
  if (!buffer) return VA_PIXEL_NONE;
  const int type = VA_PictureZoomInto(frame, roiColor, layerRect, spc, proj, visibleWorld, width, height, buffer, bytes,
                                      geometry);
  if (type == VA_PIXEL_NONE) pf_free(&buffer);
  *picture = buffer;
  return type;
}

int VA_PictureZoomInto(const FRAME* frame, uint32_t roiColor, const DRECT* layerRect, const SPC* spc,
                       const VA_VOLPROJ* proj, const double visibleWorld[4], int width, int height, void* buffer,
                       int64_t bufferBytes, double geometry[16]) {
  if (!frame || !frame->data || !layerRect || !visibleWorld || !buffer || width < 1 || height < 1) return VA_PIXEL_NONE;
  if (bufferBytes < VA_PictureZoomBytes(frame, width, height)) return VA_PIXEL_NONE;
  const twk::VoxelElem elem = twk::voxelElemOf(frame);
  if (elem == twk::VoxelElem::Invalid || frame->dim.w < 1 || frame->dim.h < 1 || frame->dim.d < 1 || frame->dim.t < 1)
    return VA_PIXEL_NONE;
  // Starts from the defaults and takes the caller's whole projection record when one is given.
  VA_VOLPROJ record;
  VA_InitVOLPROJ(&record);
  if (proj) record = *proj;
  Setup s;
  if (!VA_VolProjMap(&frame->dim, spc, &record, &s.map)) return VA_PIXEL_NONE;
  if (!VA_VolDisplayActualWorldRect(layerRect, &frame->dim, spc, &record, &s.shown)) return VA_PIXEL_NONE;
  // A shown rectangle with no extent would divide by zero in the coordinate functions.
  if (!(s.shown.x1 > s.shown.x0) || !(s.shown.y1 > s.shown.y0)) return VA_PIXEL_NONE;
  VA_VolProjFilmViewLayout(&frame->dim, spc, &record, &s.cols, &s.rows);
  s.width = width;
  s.height = height;
  // Corners may come in either order: the left edge is the smaller x and the top edge the larger
  // y.
  s.vx0 = std::min(visibleWorld[0], visibleWorld[2]);
  s.vy1 = std::max(visibleWorld[1], visibleWorld[3]);
  const double ex = std::fabs(visibleWorld[2] - visibleWorld[0]), ey = std::fabs(visibleWorld[3] - visibleWorld[1]);
  // The visible extent spans width - 1 pixel steps: 501 pixels across 250 world units give 2
  // pixels per unit. The height decides only when the width cannot, and 1 is the fallback.
  if (width > 1 && ex > 0) s.scale = (width - 1) / ex;
  else if (height > 1 && ey > 0) s.scale = (height - 1) / ey;
  else s.scale = 1;
  // Slice and time are clamped into the frame, so an out-of-range record draws the nearest slice.
  s.slice = std::clamp(int(record.slice), 0, s.map.dims.d - 1);
  s.time = std::clamp(int(record.timeIndex), 0, frame->dim.t - 1);
  // Mode 1 selects smooth sampling; projType 1, 2 and 3 select slab maximum, minimum and mean.
  s.smooth = record.mode == 1;
  switch (record.projType) {
    case 1: s.combine = Combine::Max; break;
    case 2: s.combine = Combine::Min; break;
    case 3: s.combine = Combine::Mean; break;
    default: s.combine = Combine::Plain; break;
  }
  if (s.combine != Combine::Plain) {
    if (record.slabThickness > 0) {
      // The slab holds round(thickness / spacing) slices, at least one, centred on the slice.
      const int n = std::max(1, int(std::floor(record.slabThickness / s.map.spc.z + 0.5)));
      // An even count puts its extra slice above: n 4 gives k0 -1 and k1 2, slices slice - 1
      // through slice + 2.
      s.k0 = -((n - 1) / 2);
      s.k1 = n / 2;
    } else {
      // Without a thickness the slab reaches over the whole depth; combineSlab and zoomOblique
      // clip the range.
      s.k0 = -s.map.dims.d;
      s.k1 = s.map.dims.d;
    }
  }
  // lineBytes rather than the width sets the strides, so padded lines are stepped over; slices and
  // time points follow each other without gaps.
  s.lineBytes = frame->lineBytes;
  s.sliceBytes = frame->lineBytes * frame->dim.h;
  s.timeBytes = s.sliceBytes * frame->dim.d;

  // The picture type follows the frame type: ROIs give labels, integer frames 32-bit integers, all
  // others doubles.
  const int type = frame->type == FRM_ROI ? VA_PIXEL_LABELS : frame->type == FRM_INT ? VA_PIXEL_INT : VA_PIXEL_REAL;
  // The ROI colour is repacked as red << 16 | green << 8 | blue, the value each set label pixel
  // holds.
  const uint32_t label = (uint32_t(GetRValue(roiColor)) << 16) | (uint32_t(GetGValue(roiColor)) << 8) | GetBValue(roiColor);
  const Writer out{type, label, buffer};
  // The element type picks the reader; every element other than bits and unsigned 8, 16 and 32
  // bits is read as double.
  switch (elem) {
    case twk::VoxelElem::Bit: zoom<bool>(s, frame, out); break;
    case twk::VoxelElem::U8: zoom<uint8_t>(s, frame, out); break;
    case twk::VoxelElem::U16: zoom<uint16_t>(s, frame, out); break;
    case twk::VoxelElem::U32: zoom<uint32_t>(s, frame, out); break;
    default: zoom<double>(s, frame, out); break;
  }
  if (geometry) {
    // Geometry holds the shown rectangle, projection size, film layout, pixels per projection
    // voxel, spacing, slice, time and picture type; unused entries are zero.
    std::fill(geometry, geometry + 16, 0.0);
    geometry[VA_ZOOMGEO_X0 + 0] = s.shown.x0;
    geometry[VA_ZOOMGEO_X0 + 1] = s.shown.y0;
    geometry[VA_ZOOMGEO_X0 + 2] = s.shown.x1;
    geometry[VA_ZOOMGEO_X0 + 3] = s.shown.y1;
    geometry[VA_ZOOMGEO_WIDTH + 0] = s.map.dims.w;
    geometry[VA_ZOOMGEO_WIDTH + 1] = s.map.dims.h;
    geometry[VA_ZOOMGEO_WIDTH + 2] = s.map.dims.d;
    geometry[VA_ZOOMGEO_COLS + 0] = s.cols;
    geometry[VA_ZOOMGEO_COLS + 1] = s.rows;
    // Client pixels per projection voxel along x: scale 2 with a 100-unit rectangle over one
    // 50-voxel tile gives 4.
    geometry[VA_ZOOMGEO_SCALE + 0] = s.scale * (s.shown.x1 - s.shown.x0) / (double(s.cols) * s.map.dims.w);
    geometry[VA_ZOOMGEO_SCALE + 1] = s.scale * (s.shown.y1 - s.shown.y0) / (double(s.rows) * s.map.dims.h);
    geometry[VA_ZOOMGEO_SPACING + 0] = s.map.spc.x;
    geometry[VA_ZOOMGEO_SPACING + 1] = s.map.spc.y;
    geometry[VA_ZOOMGEO_SLICE + 0] = s.slice;
    geometry[VA_ZOOMGEO_SLICE + 1] = s.time;
    geometry[VA_ZOOMGEO_PIXELTYPE] = type;
  }
  return type;
}
