#pragma once
// The per-view render cache of a volume layer. Volume layers write their pixels straight into the
// paint target of the view they draw into (CDrawView::paintTarget), a 24-bit top-down bitmap.

#include <cstdint>
#include <list>

#include "DrawView.h"
#include "DrawVol.h"
#include "TwkTypes.h"
#include "VolProj.h"
#include "render/RectHelpers.h"

// Bytes per row of a 24-bit bitmap of the given width: ((width + 1) * 3) / 4 * 4.
inline int64_t TW_BitmapStride(int width) { return (int64_t(width) + 1) * 3 / 4 * 4; }

// One view's zoomed picture of a layer and the key it was made for. The pictures kept between
// paints take at most TW_KEPT_PICTURE_BYTES in all, whatever the number of layers and views: a
// picture that needs the room takes it from those drawn longest ago (not from those the same set's
// paint drew), whose records keep their keys and make their pictures again when drawn next; a
// picture that finds no room is made at each draw, in a buffer that every such layer shares.
constexpr int64_t TW_KEPT_PICTURE_BYTES = int64_t(48) << 20;

class TW_RENDERCACHE : public CRenderCache {
 public:
  TW_RENDERCACHE();
  ~TW_RENDERCACHE() override;
  TW_RENDERCACHE(const TW_RENDERCACHE&) = delete;
  TW_RENDERCACHE& operator=(const TW_RENDERCACHE&) = delete;
  // Takes a kept picture of the given size, giving back the pictures drawn longest ago as the bound
  // asks; false (no picture) for one larger than the bound or when memory is short.
  bool KeepPicture(int64_t bytes);
  // Takes the other record's kept picture over (the other is left without one).
  void TakePicture(TW_RENDERCACHE& other);
  void ReleasePicture();
  // The kept picture was drawn now: it is the last to be given back.
  void PictureDrawn();
  // A set's paint begins: the pictures it draws are not given back to one another.
  static void PaintBegins();
  // The bytes of the kept pictures of every record.
  static int64_t KeptBytes();

  const uint64_t serial;             // no other record of the process has it

  VA_VOLPROJ projection;             // copy of the view's record (its view is the key)
  int32_t roiColor = 0;
  DRECT layerRect;
  double visible[4] = {0, 0, 0, 0};
  int32_t width = 0, height = 0;
  RECT2D client;
  // Identity of the voxels the picture was made from: the frame and its voxel buffer.
  const FRAME* frame = nullptr;
  const uint8_t* frameData = nullptr;
  DIM3D frameDims;
  int32_t pixelType = 0;
  void* picture = nullptr;           // pf_malloc, width x height pixels; null when none is kept
  int64_t pictureBytes = 0;          // size of the picture buffer
  double geometry[16] = {};

 private:
  std::list<TW_RENDERCACHE*>::iterator drawn_;  // place among the kept pictures, when one is kept
  uint64_t paint_ = 0;                           // the set paint that drew the kept picture last
};

// Display counters of the document draw: draws counted in the active view and their summed time.
extern int32_t g_DocDisplayCount;
extern double g_DocDisplayClock;
