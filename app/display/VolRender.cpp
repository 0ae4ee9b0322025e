// Drawing of layer sets and volume layers into the paint target: render caches, window and colour
// mapping, opacity, interlace and the colour-label overlay.

#include "VolRender.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "AppOptions.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "render/ColorSchemes.h"
#include "render/PictureZoom.h"
#include "render/ProjectionGeometry.h"

int32_t g_DocDisplayCount = 0;
double g_DocDisplayClock = 0;

namespace {

// The records that keep a picture, the one drawn last first, and the bytes of their pictures.
std::list<TW_RENDERCACHE*> g_keptPictures;
int64_t g_keptPictureBytes = 0;
uint64_t g_renderCacheSerial = 0;
uint64_t g_setPaints = 0;

}  // namespace

TW_RENDERCACHE::TW_RENDERCACHE() : serial(++g_renderCacheSerial) {}

TW_RENDERCACHE::~TW_RENDERCACHE() { ReleasePicture(); }

bool TW_RENDERCACHE::KeepPicture(int64_t bytes) {
  ReleasePicture();
  if (bytes <= 0 || bytes > TW_KEPT_PICTURE_BYTES) return false;
  while (g_keptPictureBytes + bytes > TW_KEPT_PICTURE_BYTES && !g_keptPictures.empty() &&
         g_keptPictures.back()->paint_ != g_setPaints)
    g_keptPictures.back()->ReleasePicture();
  if (g_keptPictureBytes + bytes > TW_KEPT_PICTURE_BYTES) return false;
  picture = pf_malloc(bytes);
  if (!picture) return false;
  pictureBytes = bytes;
  g_keptPictureBytes += bytes;
  drawn_ = g_keptPictures.insert(g_keptPictures.begin(), this);
  paint_ = g_setPaints;
  return true;
}

void TW_RENDERCACHE::TakePicture(TW_RENDERCACHE& other) {
  ReleasePicture();
  if (!other.picture) return;
  picture = other.picture;
  pictureBytes = other.pictureBytes;
  g_keptPictures.erase(other.drawn_);
  other.picture = nullptr;
  other.pictureBytes = 0;
  drawn_ = g_keptPictures.insert(g_keptPictures.begin(), this);
  paint_ = g_setPaints;
}

void TW_RENDERCACHE::ReleasePicture() {
  if (!picture) return;
  g_keptPictureBytes -= pictureBytes;
  g_keptPictures.erase(drawn_);
  pf_free(&picture);
  pictureBytes = 0;
}

void TW_RENDERCACHE::PictureDrawn() {
  if (!picture) return;
  g_keptPictures.splice(g_keptPictures.begin(), g_keptPictures, drawn_);
  paint_ = g_setPaints;
}

void TW_RENDERCACHE::PaintBegins() { ++g_setPaints; }

int64_t TW_RENDERCACHE::KeptBytes() { return g_keptPictureBytes; }

namespace {

// The paint target of the view a projection record belongs to: the draw into that view's bitmap
// published it. Without a view the target is empty and nothing is drawn.
const TW_PAINTTARGET& paintTargetOf(const VA_VOLPROJ* projection) {
  static const TW_PAINTTARGET none;
  return projection && projection->view ? projection->view->paintTarget : none;
}

}  // namespace

int CDrawVol::InterlacePosition(int* count) const {
  int n = 0, index = 0;
  const CDrawSet* set = document ? document->GetActiveSet() : nullptr;
  if (set)
    for (int i = 0; i < set->NumLayers(); ++i) {
      const CDrawVol* layer = set->GetLayer(i);
      if (!layer || !layer->IsMarked() || !layer->vol || !layer->vol->frame || layer->vol->IsROI()) continue;
      if (layer == this) index = n;
      ++n;
    }
  if (count) *count = n;
  return index;
}

bool CDrawVol::IsCacheValid(CRenderCache* base, const VA_VOLPROJ* p, int32_t roiColor, const DRECT* layerRect) {
  auto* c = dynamic_cast<TW_RENDERCACHE*>(base);
  if (!c || !p || !layerRect) return false;
  const VA_VOLPROJ& q = c->projection;
  if (q.view != p->view) return false;
  for (int k = 0; k < 3; ++k)
    if (std::fabs(q.rotation[k] - p->rotation[k]) >= 1e-100) return false;
  if (q.slice != p->slice || q.timeIndex != p->timeIndex || q.filmView != p->filmView || q.projType != p->projType ||
      q.mode != p->mode || q.slabThickness != p->slabThickness)
    return false;
  if (c->roiColor != roiColor || !VA_IsEqualRect(&c->layerRect, layerRect)) return false;
  const TW_PAINTTARGET& t = paintTargetOf(p);
  if (c->visible[0] != t.visible.x0 || c->visible[1] != t.visible.y0 || c->visible[2] != t.visible.x1 ||
      c->visible[3] != t.visible.y1 || c->width != t.width || c->height != t.height ||
      std::memcmp(&c->client, &t.client, sizeof(RECT2D)) != 0)
    return false;
  // The voxels must be the same buffers: a replaced frame is drawn afresh. Writes into the present
  // buffer are not seen; operations that make them free the caches.
  const FRAME* f = vol && vol->frame ? vol->frame : nullptr;
  return f && c->frame == f && c->frameData == f->data && std::memcmp(&c->frameDims, &f->dim, sizeof(DIM3D)) == 0;
}

namespace {

bool interpolationOn(const CVol* vol, bool film) {
  bool on;
  switch (vol->Type()) {
    case FRM_REAL: on = TW_Options().interpPmaps != 0; break;
    case FRM_ROI: on = TW_Options().interpRois != 0; break;
    default: on = TW_Options().interpVols != 0; break;
  }
  if (film && !TW_Options().interpFilmView) on = false;
  return on;
}

// Whether pixel (x, y) belongs to layer r of n interlaced layers.
bool chosen(int mode, int cell, int n, int r, int x, int y) {
  switch (mode) {
    case 1: return (x / cell) % n == r;
    case 2: return (y / cell) % n == r;
    case 3: return ((x / cell) + ((y / cell) % n)) % n == r;
    default: return true;
  }
}

// (src * alpha + dst * (255 - alpha)) / 255 with integer division, without the division: for
// v <= 65025, (v + 1 + (v >> 8)) >> 8 equals v / 255.
inline uint8_t blend255(int src, int dst, int alpha) {
  const int v = src * alpha + dst * (255 - alpha);
  return uint8_t((v + 1 + (v >> 8)) >> 8);
}

// Blends count bytes of src over dst at alpha, as blend255 does byte by byte. With SSE2, sixteen
// bytes at a time in 16-bit lanes: src * alpha + dst * (255 - alpha) <= 65025 and the rounding
// sum <= 65280 both fit an unsigned 16-bit lane, so the integer result is the same.
void blendRow(const uint8_t* __restrict src, uint8_t* __restrict dst, int count, int alpha) {
  const int beta = 255 - alpha;
  int i = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  const __m128i a = _mm_set1_epi16(int16_t(alpha)), b = _mm_set1_epi16(int16_t(beta));
  auto half = [&](__m128i s16, __m128i d16) {
    const __m128i v = _mm_add_epi16(_mm_mullo_epi16(s16, a), _mm_mullo_epi16(d16, b));
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v, one), _mm_srli_epi16(v, 8)), 8);
  };
  for (; i + 16 <= count; i += 16) {
    const __m128i s8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i d8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    const __m128i lo = half(_mm_unpacklo_epi8(s8, zero), _mm_unpacklo_epi8(d8, zero));
    const __m128i hi = half(_mm_unpackhi_epi8(s8, zero), _mm_unpackhi_epi8(d8, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; i < count; ++i) {
    const int v = src[i] * alpha + dst[i] * beta;
    dst[i] = uint8_t((v + 1 + (v >> 8)) >> 8);
  }
}

void overlayLabels(const uint32_t* labels, int width, int height, int alpha, uint8_t* bits, int64_t stride) {
  auto row = [&](int y) {
    const uint32_t* src = labels + int64_t(y) * width;
    uint8_t* dst = bits + y * stride;
    if (alpha == 255) {
      for (int x = 0; x < width; ++x, dst += 3) {
        const uint32_t c = src[x];
        if (c == VA_PIXEL_TRANSPARENT) continue;
        dst[0] = uint8_t(c & 0xFF);
        dst[1] = uint8_t((c >> 8) & 0xFF);
        dst[2] = uint8_t((c >> 16) & 0xFF);
      }
      return;
    }
    // Every pixel blended and the bitmap's value kept where the label is transparent: a select
    // instead of a branch that a scattered mask mispredicts. The label of the previous pixel and
    // its weighted channels are reused while the label stays the same.
    uint32_t last = VA_PIXEL_TRANSPARENT;
    int wb = 0, wg = 0, wr = 0;
    const int beta = 255 - alpha;
    for (int x = 0; x < width; ++x, dst += 3) {
      const uint32_t c = src[x];
      const bool on = c != VA_PIXEL_TRANSPARENT;
      if (on && c != last) {
        last = c;
        wb = int(c & 0xFF) * alpha;
        wg = int((c >> 8) & 0xFF) * alpha;
        wr = int((c >> 16) & 0xFF) * alpha;
      }
      const int vb = wb + dst[0] * beta, vg = wg + dst[1] * beta, vr = wr + dst[2] * beta;
      const uint8_t b = uint8_t((vb + 1 + (vb >> 8)) >> 8), g = uint8_t((vg + 1 + (vg >> 8)) >> 8),
                    r = uint8_t((vr + 1 + (vr >> 8)) >> 8);
      dst[0] = on ? b : dst[0];
      dst[1] = on ? g : dst[1];
      dst[2] = on ? r : dst[2];
    }
  };
  // A row whose labels and bitmap pixels are those of the row above before its overlay ends as
  // that row ends: it is copied. A view larger than its volume repeats each picture row many times.
  const size_t rowBytes = size_t(width) * 3;
  auto rows = [&](int y0, int y1) {
    std::vector<uint8_t> above(rowBytes);  // the row above as it was before its overlay
    for (int y = y0; y < y1; ++y) {
      uint8_t* dst = bits + y * stride;
      const uint32_t* src = labels + int64_t(y) * width;
      if (y > y0 && std::memcmp(src, src - width, size_t(width) * sizeof(uint32_t)) == 0 &&
          std::memcmp(dst, above.data(), rowBytes) == 0) {
        std::memcpy(dst, dst - stride, rowBytes);
        continue;
      }
      std::memcpy(above.data(), dst, rowBytes);
      row(y);
    }
  };
  if (height < 32) {
    rows(0, height);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<int>(0, height, 16),
                    [&](const tbb::blocked_range<int>& range) { rows(range.begin(), range.end()); });
}

}  // namespace

namespace {

// floor(opacity * 2.55 + 0.5) in integers: 2.55 has no exact double, and 50 % must give 128.
int alphaOf(const CDrawVol& layer) { return std::clamp((255 * std::max(layer.opacity, 0) + 50) / 100, 0, 255); }

// Whether the layers of the active set interlace, n of them taking part: a mode, a cell of two
// pixels or more, and the XY checkerboard for two layers at most.
bool interlaced(const CDrawSet* active, int n) {
  const int mode = active ? active->interlaceMode : 0, cell = active ? active->interlaceCell : 1;
  return mode != 0 && cell >= 2 && n >= 1 && !(mode == 3 && n > 2);
}

// The picture of a layer drawn without a kept one is made into this buffer at each draw; it is as
// large as the largest such picture (doubles, so that real pictures are aligned).
void* scratchPicture(int64_t bytes) {
  static std::vector<double> buffer;
  const size_t doubles = size_t((bytes + 7) / 8);
  if (buffer.size() < doubles) buffer.resize(doubles);
  return buffer.data();
}

// Sets the view's record up for the layer (its interpolation mode) and gives the layer's world
// rectangle: what the layer's render cache record is looked up by.
void prepareRecord(CDrawVol& layer, VA_VOLPROJ* projection, DRECT* layerRect) {
  const bool film = VA_IsFilmView(layer.vol->Dim(), layer.vol->Spc(), projection);
  projection->mode = interpolationOn(layer.vol, film) ? 1 : 0;
  layer.GetWorldRect(layerRect);
}

// The layer's record of the view that still holds for the prepared record, else null.
TW_RENDERCACHE* validCache(CDrawVol& layer, const VA_VOLPROJ* projection, const DRECT& layerRect) {
  for (const auto& c : layer.caches) {
    auto* record = dynamic_cast<TW_RENDERCACHE*>(c.get());
    if (!record || record->projection.view != projection->view) continue;
    return layer.IsCacheValid(record, projection, layer.filter.roiColor, &layerRect) ? record : nullptr;
  }
  return nullptr;
}

// Draws the layer into the view's paint target, r being its place among the n layers that interlace
// (CDrawVol::InterlacePosition). The record its picture came from, or null when it drew nothing.
const TW_RENDERCACHE* drawLayer(CDrawVol& layer, VA_VOLPROJ* projection, int r, int n) {
  const TW_PAINTTARGET& t = paintTargetOf(projection);
  CVol* vol = layer.vol;
  if (!t.bits || t.width < 1 || t.height < 1 || !layer.IsMarked() || !projection || !vol || !vol->frame) return nullptr;
  DRECT layerRect;
  prepareRecord(layer, projection, &layerRect);
  const PR_VIEWFILT& filter = layer.filter;
  auto& caches = layer.caches;

  TW_RENDERCACHE* cache = nullptr;
  std::unique_ptr<CRenderCache> outdated;  // its picture buffer is reused when the size allows
  for (size_t i = 0; i < caches.size(); ++i) {
    auto* c = dynamic_cast<TW_RENDERCACHE*>(caches[i].get());
    if (!c || c->projection.view != projection->view) continue;
    if (layer.IsCacheValid(c, projection, filter.roiColor, &layerRect)) {
      cache = c;
    } else {
      outdated = std::move(caches[i]);
      caches.erase(caches.begin() + long(i));
    }
    break;
  }
  const double visible[4] = {t.visible.x0, t.visible.y0, t.visible.x1, t.visible.y1};
  const int64_t pictureBytes = VA_PictureZoomBytes(vol->frame, t.width, t.height);
  const void* picture = cache ? cache->picture : nullptr;
  if (picture) cache->PictureDrawn();
  if (cache && !picture) {
    // A record without a kept picture: the picture is made again, kept now when the bound allows.
    void* into = cache->KeepPicture(pictureBytes) ? cache->picture : scratchPicture(pictureBytes);
    if (VA_PictureZoomInto(vol->frame, uint32_t(filter.roiColor), &layerRect, vol->Spc(), projection, visible, t.width,
                           t.height, into, pictureBytes, cache->geometry) == VA_PIXEL_NONE)
      return nullptr;
    picture = into;
  }
  if (!cache) {
    auto fresh = std::make_unique<TW_RENDERCACHE>();
    auto* old = static_cast<TW_RENDERCACHE*>(outdated.get());
    if (old && old->picture && old->pictureBytes >= pictureBytes) fresh->TakePicture(*old);
    outdated.reset();
    if (!fresh->picture) fresh->KeepPicture(pictureBytes);
    void* into = fresh->picture ? fresh->picture : pictureBytes > 0 ? scratchPicture(pictureBytes) : nullptr;
    if (!into) return nullptr;
    fresh->pixelType = VA_PictureZoomInto(vol->frame, uint32_t(filter.roiColor), &layerRect, vol->Spc(), projection,
                                          visible, t.width, t.height, into,
                                          fresh->picture ? fresh->pictureBytes : pictureBytes, fresh->geometry);
    if (fresh->pixelType == VA_PIXEL_NONE) return nullptr;
    fresh->projection = *projection;
    fresh->roiColor = filter.roiColor;
    fresh->layerRect = layerRect;
    std::copy(visible, visible + 4, fresh->visible);
    fresh->width = t.width;
    fresh->height = t.height;
    fresh->client = t.client;
    fresh->frame = vol->frame;
    fresh->frameData = vol->frame->data;
    fresh->frameDims = vol->frame->dim;
    picture = into;
    cache = fresh.get();
    caches.insert(caches.begin(), std::move(fresh));
  }
  std::copy(cache->geometry, cache->geometry + 16, layer.zoomGeometry);

  const int alpha = alphaOf(layer);
  const CDrawSet* active = layer.document ? layer.document->GetActiveSet() : nullptr;
  const int mode = active ? active->interlaceMode : 0, cell = active ? active->interlaceCell : 1;
  const bool interlace = interlaced(active, n);
  const int64_t stride = TW_BitmapStride(t.width);

  switch (cache->pixelType) {
    case VA_PIXEL_INT:
    case VA_PIXEL_REAL: {
      if (alpha == 255 && !interlace) {
        VA_VolFiltDrawRGB(cache->pixelType, picture, t.width, t.height, &filter, t.bits, stride, 0xFFFFFFFF);
        break;
      }
      // Bands of rows in parallel, each through a scratch band: the bitmap's pixels, the picture's
      // colours over them, then the chosen pixels blended back. Pixels the picture leaves
      // transparent keep the bitmap's value in the scratch band, and blending a value with itself
      // gives it back unchanged. The scratch band is kept per thread between paints.
      const PR_VIEWFILT effective = VA_VolFiltEffective(cache->pixelType, picture, t.width, t.height, &filter);
      const int64_t pixelBytes = cache->pixelType == VA_PIXEL_REAL ? 8 : 4;
      const int width = t.width;
      uint8_t* const bits = t.bits;
      const int pixelType = cache->pixelType;
      auto band = [&](int y0, int y1) {
        thread_local std::vector<uint8_t> scratch;
        const int64_t bytes = stride * (y1 - y0);
        if (int64_t(scratch.size()) < bytes) scratch.resize(size_t(bytes));
        uint8_t* const first = bits + y0 * stride;
        std::memcpy(scratch.data(), first, size_t(bytes));
        const auto* rows = static_cast<const uint8_t*>(picture) + int64_t(y0) * width * pixelBytes;
        // Isolated: a tall band is coloured in parallel itself, and a thread waiting for that must
        // not take up another band, which would fill this thread's scratch rows over these.
        tbb::this_task_arena::isolate([&] {
          VA_VolFiltDrawRGB(pixelType, rows, width, y1 - y0, &effective, scratch.data(), stride, 0xFFFFFFFF);
        });
        for (int y = y0; y < y1; ++y) {
          uint8_t* dst = bits + y * stride;
          const uint8_t* src = scratch.data() + (y - y0) * stride;
          if (!interlace) {
            blendRow(src, dst, 3 * width, alpha);
            continue;
          }
          for (int x = 0; x < width; ++x) {
            if (!chosen(mode, cell, n, r, x, y)) continue;
            for (int c = 0; c < 3; ++c) dst[3 * x + c] = blend255(src[3 * x + c], dst[3 * x + c], alpha);
          }
        }
      };
      if (t.height < 32) {
        band(0, t.height);
        break;
      }
      tbb::parallel_for(tbb::blocked_range<int>(0, t.height, 16),
                        [&](const tbb::blocked_range<int>& range) { band(range.begin(), range.end()); });
      break;
    }
    case VA_PIXEL_LABELS:
      overlayLabels(static_cast<const uint32_t*>(picture), t.width, t.height, alpha, t.bits, stride);
      break;
    default:
      twk::showNamedError(L"CDrawVol::Draw", L"CDrawVol::Draw: Unexpected pixel type");
      break;
  }
  return cache;
}

}  // namespace

void CDrawVol::Draw(VA_VOLPROJ* projection, QPainter*) {
  int n = 0;
  const int r = InterlacePosition(&n);
  drawLayer(*this, projection, r, n);
}

namespace {

// A set of this many drawn layers or more keeps its drawing (TW_SETDRAWING); fewer are drawn whole.
constexpr size_t kLayersKeptDrawn = 3;

// What a drawn layer gave a paint: the layer, the render cache record its picture came from, and
// the rest of what its drawing reads.
struct LayerMark {
  const CDrawVol* layer = nullptr;
  uint64_t cache = 0;  // the record's serial
  PR_VIEWFILT filter;
  int alpha = 0;
  int interlace[4] = {};  // mode, cell, place and count when the layer interlaces, else zeros
  bool operator==(const LayerMark& o) const {
    return layer == o.layer && cache == o.cache && std::memcmp(&filter, &o.filter, sizeof filter) == 0 &&
           alpha == o.alpha && std::equal(interlace, interlace + 4, o.interlace);
  }
};

// A set's drawing into one view, kept so that a paint which finds all its layers but the top one as
// they were starts from their picture instead of drawing each again (a layer added on top of
// hundreds costs one layer's drawing): the bitmap after every drawn layer below the top one, what
// those layers were drawn from, and a digest of the bitmap as the set found it.
class TW_SETDRAWING : public CRenderCache {
 public:
  const CDrawView* view = nullptr;
  int width = 0, height = 0;
  uint64_t before = 0;
  std::vector<LayerMark> marks;
  std::vector<uint8_t> rows;  // 3 * width bytes a row
};

// A digest of the bitmap's pixels (its rows' padding left out).
uint64_t bitmapDigest(const uint8_t* bits, int width, int height, int64_t stride) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (uint64_t(width) << 32 | uint32_t(height));
  const size_t rowBytes = size_t(width) * 3;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = bits + y * stride;
    size_t i = 0;
    for (; i + 8 <= rowBytes; i += 8) {
      uint64_t w;
      std::memcpy(&w, row + i, 8);
      h = (h ^ (w * 0xBF58476D1CE4E5B9ull)) * 0x94D049BB133111EBull;
      h ^= h >> 31;
    }
    for (; i < rowBytes; ++i) h = (h ^ row[i]) * 0x100000001B3ull;
  }
  return h ^ (h >> 29);
}

}  // namespace

void CDrawSet::Draw(CDrawView* view, QPainter* dc, int dx, int dy) {
  if (!IsVisibleInView(view)) return;
  TW_RENDERCACHE::PaintBegins();
  VA_VOLPROJ* projection = IsVolumeSet() ? view->GetProjection() : nullptr;
  // The layers a paint draws (an unmarked one draws nothing); any other entry draws itself.
  std::vector<CDrawVol*> layers;
  bool layersOnly = true;
  for (int i = 0; i < NumEntries(); ++i) {
    CDrawObj* entry = GetEntry(i);
    if (entry->kind != DRAWOBJ_VOL) layersOnly = false;
    else if (entry->IsMarked()) layers.push_back(static_cast<CDrawVol*>(entry));
  }
  const TW_PAINTTARGET& t = paintTargetOf(projection);
  if (!projection || !t.bits || t.width < 1 || t.height < 1 || !layersOnly || layers.size() < kLayersKeptDrawn) {
    drawings.clear();
    for (int i = 0; i < NumEntries(); ++i) {
      CDrawObj* entry = GetEntry(i);
      if (!entry->IsMarked() && !displayUnmarked) continue;
      if (entry->kind == DRAWOBJ_VOL) {
        if (projection) static_cast<CDrawVol*>(entry)->Draw(projection, dc);
      } else {
        entry->Draw(view, dc, dx, dy);
      }
    }
    return;
  }
  // The places of the active set's layers that interlace, counted once for all layers.
  const CDrawSet* active = document ? document->GetActiveSet() : nullptr;
  std::unordered_map<const CDrawVol*, int> places;
  int count = 0;
  if (active)
    for (int i = 0; i < active->NumLayers(); ++i) {
      const CDrawVol* layer = active->GetLayer(i);
      if (!layer || !layer->IsMarked() || !layer->vol || !layer->vol->frame || layer->vol->IsROI()) continue;
      places[layer] = count++;
    }
  auto placeOf = [&](const CDrawVol* layer) {
    const auto found = places.find(layer);
    return found == places.end() ? 0 : found->second;
  };
  auto markOf = [&](const CDrawVol* layer, const TW_RENDERCACHE* record) {
    LayerMark mark;
    mark.layer = layer;
    mark.cache = record->serial;
    mark.filter = layer->filter;
    mark.alpha = alphaOf(*layer);
    if (interlaced(active, count)) {
      mark.interlace[0] = active->interlaceMode;
      mark.interlace[1] = active->interlaceCell;
      mark.interlace[2] = placeOf(layer);
      mark.interlace[3] = count;
    }
    return mark;
  };

  const int64_t stride = TW_BitmapStride(t.width);
  const size_t rowBytes = size_t(t.width) * 3;
  const uint64_t before = bitmapDigest(t.bits, t.width, t.height, stride);
  TW_SETDRAWING* drawing = nullptr;
  for (const auto& d : drawings)
    if (auto* own = dynamic_cast<TW_SETDRAWING*>(d.get()); own && own->view == view) drawing = own;
  if (!drawing) {
    drawings.push_back(std::make_unique<TW_SETDRAWING>());
    drawing = static_cast<TW_SETDRAWING*>(drawings.back().get());
    drawing->view = view;
  }
  // The kept drawing serves when the bitmap is as it found it and its layers still lie below the top
  // one, each with a record that holds and drawn as before.
  std::vector<LayerMark> marks;
  const size_t top = layers.size() - 1;
  size_t start = 0;
  if (!drawing->marks.empty() && drawing->marks.size() <= top && drawing->width == t.width &&
      drawing->height == t.height && drawing->before == before) {
    std::vector<const TW_RENDERCACHE*> records;
    for (const LayerMark& kept : drawing->marks) {
      CDrawVol* layer = layers[marks.size()];
      if (!layer->vol || !layer->vol->frame) break;
      DRECT layerRect;
      prepareRecord(*layer, projection, &layerRect);
      const TW_RENDERCACHE* record = validCache(*layer, projection, layerRect);
      if (!record || !(markOf(layer, record) == kept)) break;
      marks.push_back(kept);
      records.push_back(record);
    }
    if (marks.size() == drawing->marks.size()) {
      for (int y = 0; y < t.height; ++y)
        std::memcpy(t.bits + y * stride, drawing->rows.data() + y * rowBytes, rowBytes);
      // What their drawing would have left in each layer.
      for (size_t i = 0; i < records.size(); ++i)
        std::copy(records[i]->geometry, records[i]->geometry + 16, layers[i]->zoomGeometry);
      start = marks.size();
    } else {
      marks.clear();
    }
  }
  bool whole = true;  // every layer below the top one drew from a record
  for (size_t i = start; i <= top; ++i) {
    if (i == top && whole && start != top) {
      drawing->width = t.width;
      drawing->height = t.height;
      drawing->before = before;
      drawing->marks = marks;
      drawing->rows.resize(rowBytes * size_t(t.height));
      for (int y = 0; y < t.height; ++y)
        std::memcpy(drawing->rows.data() + y * rowBytes, t.bits + y * stride, rowBytes);
    }
    const TW_RENDERCACHE* record = drawLayer(*layers[i], projection, placeOf(layers[i]), count);
    if (i < top) {
      if (record) marks.push_back(markOf(layers[i], record));
      else whole = false;
    }
  }
  if (!whole) drawings.clear();
}
