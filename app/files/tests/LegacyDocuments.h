/*
 * Builds byte images of older-version documents field by field, for the old-version tests and the
 * fuzz seeds. Legacy gathers the bytes: value appends an object's bytes as they lie in memory,
 * line appends text and a newline as UTF-16LE, and unsignedField appends the low bytes of an
 * integer. writeVersion lays out a version 12 to 16 document from a CDrawDoc by passing each
 * object to writePoly, writeVectorRoi or writeSet, and writeSet calls writeVolume for each layer.
 * makeVersion2 writes a version-2.0 document together with the CDrawDoc a reader is expected to
 * produce from it. polylineOnlyDocument and nestedSetsDocument write one-object documents whose
 * point count, or whose depth of nested sets, the caller chooses.
 */
#pragma once
// Documents of the older versions, written from their layouts field by field: the fixtures of the
// old-version tests and of the seed documents of the document reader's fuzz target.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DocumentFile.h"
#include "DocumentRecords.h"
#include "DynExp.h"
#include "FilesTestKit.h"
#include "PfHolder.h"
#include "TextCodec.h"
#include "TwkDicom.h"
#include "VolumeHeaders.h"
#include "serial/FrameFile.h"

namespace twk::filestest {

// Little-endian bytes of an old document, field by field.
class Legacy {
 public:
  // Copies sizeof v bytes of the object as it lies in memory, so any padding bytes inside a struct
  // are written too.
  template <class T>
  Legacy& value(const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    bytes.insert(bytes.end(), p, p + sizeof v);
    return *this;
  }
  Legacy& raw(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
    return *this;
  }
  // The text and a newline become two bytes per character: L"ab" gives 61 00 62 00 0A 00.
  Legacy& line(const std::wstring& text) {
    const std::string s = twk::toUtf16LE(text + L"\n");
    return raw(s.data(), s.size());
  }
  // Least significant byte first, and bytes beyond width are dropped: 0x1234 with width 2 gives 34
  // 12, with width 1 only 34.
  Legacy& unsignedField(uint64_t v, int width) {
    for (int b = 0; b < width; ++b) bytes.push_back(uint8_t(v >> (8 * b)));
    return *this;
  }
  std::vector<uint8_t> bytes;
};

// Copies the fields the old record layouts share; world comes from the caller because layers are
// written with their set's position, not their own.
inline twk::files::BASEREC baseOf(CDrawObj* obj, const DRECT& world) {
  twk::files::BASEREC rec;
  rec.marked = obj->marked;
  rec.opacity = obj->opacity;
  rec.world = world;
  rec.style = obj->style;
  rec.highlight = obj->highlight;
  return rec;
}

// Serialises the frame into an in-memory file and copies its bytes out; a failed write is recorded
// by gtest, and whatever was written is still returned.
inline std::vector<uint8_t> frameBytes(const FRAME* frame) {
  MFILE* mf = PR_MemFileOpen(0);
  EXPECT_TRUE(PR_FrameWrite(mf, frame));
  std::vector<uint8_t> out = mf->bytes;
  PR_MemFileClose(&mf);
  return out;
}

inline std::vector<uint8_t> rawHeaders(const CVol* vol) {
  int64_t size = 0;
  // volumeHeaderBytes reports the block's length through size; PfHolder releases the buffer when
  // the function returns, after the bytes have been copied.
  twk::PfHolder<void> bytes(twk::files::volumeHeaderBytes(vol, &size));
  EXPECT_TRUE(bytes);
  std::vector<uint8_t> out(static_cast<uint8_t*>(bytes.get()), static_cast<uint8_t*>(bytes.get()) + size);
  return out;
}

// A dynamics block of a newly made CDynExp; every document written here ends with one.
inline std::vector<uint8_t> dynBlock() {
  MFILE* mf = PR_MemFileOpen(0);
  auto dynExp = std::make_unique<CDynExp>();
  EXPECT_TRUE(dynExp->Write(mf, false));
  std::vector<uint8_t> out = mf->bytes;
  PR_MemFileClose(&mf);
  return out;
}

// The object's index in doc->objects, or -1 when it isn't there; a vector ROI stores its owner as
// this index.
inline int ownerPosition(CDrawDoc* doc, const CDrawSet* owner) {
  for (size_t i = 0; i < doc->objects.size(); ++i)
    if (doc->objects[i] == owner) return int(i);
  return -1;
}

inline void writeVectorRoi(Legacy& out, CDrawDoc* doc, CDrawSet* set) {
  const HIGHOBJ& h = *set->vroi;
  // The flag byte after the name is 1 for a vector ROI, where writeSet writes 0; the label, kind,
  // shape and owner index follow, then both corners in t, x, y and z.
  out.value(int32_t(DRAWOBJ_SET)).value(baseOf(set, set->position)).line(set->name.wstr()).value(uint8_t(1));
  out.line(CString(h.label).wstr()).value(h.kind).value(h.shape).value(int32_t(ownerPosition(doc, h.owner)));
  out.value(h.t0).value(h.t1).value(h.x0).value(h.y0).value(h.z0).value(h.x1).value(h.y1).value(h.z1);
}

// The bytes as one gzip member.
inline std::vector<uint8_t> gzipped(const std::vector<uint8_t>& bytes) {
  z_stream stream{};
  // A windowBits of 15 + 16 makes zlib write a gzip header and trailer in place of the zlib
  // wrapper.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives room for the whole output, so a single deflate call with Z_FINISH is
  // expected to end the stream and return Z_STREAM_END.
  std::vector<uint8_t> out(deflateBound(&stream, uLong(bytes.size())));
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = uInt(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // The buffer is cut down to what deflate wrote.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Version 8 to 16 volume layers: the headers raw, or as gzip data in versions 14 and 15 (there
// storedHeaders, when given, stand in place of every layer's own).
inline void writeVolume(Legacy& out, int version, CDrawVol* layer, const DRECT& world,
                        const std::vector<uint8_t>* storedHeaders = nullptr) {
  const CVol* vol = layer->vol;
  twk::files::VOLBLOCK block;
  twk::files::packVolumeBlock(vol, &block);
  out.value(int32_t(DRAWOBJ_VOL)).value(baseOf(layer, world));
  out.raw(reinterpret_cast<const uint8_t*>(&layer->filter) + 1, 25);
  out.line(vol->name.wstr()).line(vol->unit.wstr()).value(block);
  // Versions up to 15 hold 16 more bytes at this point, which the reader is expected to skip.
  if (version <= 15) out.raw(std::string(16, '\x5A').data(), 16);
  const std::vector<uint8_t> frame = frameBytes(vol->frame);
  out.raw(frame.data(), frame.size()).value(uint8_t(0));
  std::vector<uint8_t> headers = rawHeaders(vol);
  // Versions 14 and 15 store the headers compressed, or the caller's storedHeaders as given, which
  // lets any bytes take the place of the gzip data.
  if (version == 14 || version == 15) headers = storedHeaders ? *storedHeaders : gzipped(headers);
  // Version 16 writes the length twice, the second negated; the other versions write it once.
  if (version == 16) out.value(int64_t(headers.size())).value(-int64_t(headers.size()));
  else out.value(int64_t(headers.size()));
  out.raw(headers.data(), headers.size());
}

inline void writeSet(Legacy& out, int version, CDrawSet* set, const std::vector<uint8_t>* storedHeaders = nullptr) {
  out.value(int32_t(DRAWOBJ_SET)).value(baseOf(set, set->position)).line(set->name.wstr()).value(uint8_t(0));
  // The active layer's index, then the layer count, then each layer placed at the set's position.
  out.value(int32_t(set->GetActive())).value(int32_t(set->NumLayers()));
  for (int i = 0; i < set->NumLayers(); ++i) writeVolume(out, version, set->GetLayer(i), set->position, storedHeaders);
}

inline void writePoly(Legacy& out, int version, CDrawPoly* poly) {
  // Bounds are computed first, so the position baseOf copies matches the points written below.
  poly->ComputeBounds();
  out.value(int32_t(DRAWOBJ_POLY)).value(baseOf(poly, poly->position));
  const int32_t n = poly->NumPoints();
  // From version 14 on, the slice and a 24-byte plane point come first and no point count is
  // written; older layouts write the point count n and the opacity instead of the plane point.
  if (version >= 14) {
    out.value(poly->slice).raw(poly->planePoint, 24).value(poly->spline).value(poly->reserved).value(poly->tension);
    out.value(poly->closed).value(poly->contourCount);
  } else {
    out.value(poly->contourCount).value(n).value(poly->slice).value(poly->spline).value(poly->reserved);
    out.value(poly->tension).value(poly->opacity).value(poly->closed);
  }
  // Four bytes per contour's point count and 16 per point: 2 contours and 7 points add 8 + 112
  // bytes.
  out.raw(poly->pointsPerContour, size_t(poly->contourCount) * 4).raw(poly->points, size_t(n) * 16);
}

// A document of the given version (12, 14, 15 or 16) with the objects of doc; storedHeaders, when
// given, are written in place of every version-14 or 15 layer's gzip data.
inline std::vector<uint8_t> writeVersion(int version, CDrawDoc* doc, const std::vector<uint8_t>* storedHeaders = nullptr) {
  Legacy out;
  out.line(FmtStr(L"Tarnwick v.%d document. Created with Build 460.", version).wstr()).value(int32_t(0x808080));
  VA_VOLPROJ view;
  view.slice = 1;
  view.rotation[2] = 90;
  // Versions 15 and later store 57 bytes of the view, older ones 49.
  out.raw(&view, version >= 15 ? 57 : 49);
  out.value(int32_t(doc->objects.size()));
  // Polylines go to writePoly; every other object is treated as a set and written either as a
  // vector ROI or as a layer set with its layers.
  for (CDrawObj* o : doc->objects) {
    if (o->kind == DRAWOBJ_POLY) writePoly(out, version, static_cast<CDrawPoly*>(o));
    else if (static_cast<CDrawSet*>(o)->IsVectorRoi()) writeVectorRoi(out, doc, static_cast<CDrawSet*>(o));
    else writeSet(out, version, static_cast<CDrawSet*>(o), storedHeaders);
  }
  const std::vector<uint8_t> block = dynBlock();
  out.raw(block.data(), block.size());
  return out.bytes;
}

// A document of a set of an integer and an ROI layer, a polyline and a vector ROI: what versions 5
// and later can hold.
inline CDrawDoc* makeVersionDocument() {
  // The caller owns the returned document; the set's second layer, the ROI, is its active one.
  auto* doc = new CDrawDoc;
  auto* set = new CDrawSet(doc);
  set->name = L"Series 4";
  set->highlight = 1;
  set->position = DRECT{0, 0, 9, 9};
  set->AppendLayer(makeLayer(makeVolume(FRM_INT, 6, 5, 3, 1, L"t2.nii", 16)));
  set->AppendLayer(makeLayer(makeVolume(FRM_ROI, 6, 5, 3, 1, L"roi.im"), 0x00FF00));
  set->SetActive(1);
  add(doc, set);
  add(doc, makePolyline());
  add(doc, makeVectorRoi(doc, set, "lesion", 0, 0, 0.25));
  return doc;
}

// One header tree of a version-2.0 layer: a root and its elements.
inline std::vector<uint8_t> headerTree() {
  struct Node {
    uint32_t tag;
    char vr[3];
    std::string value;
  };
  // Node 0 is the root: tag 0, an empty VR and no value. Each other node carries a value.
  const Node nodes[] = {{0, "\0\0", ""},
                        {TWKDCM_TAG(0x0008, 0x0060), "CS", "MR"},
                        {TWKDCM_TAG(0x0010, 0x0010), "PN", "Old^Patient"},
                        {TWKDCM_TAG(0x0028, 0x0030), "DS", "0.75\\0.5"},
                        {TWKDCM_TAG(0x0018, 0x0088), "DS", "2"},
                        {TWKDCM_TAG(0x0018, 0x1314), "DS", "15"}};
  const uint32_t m = uint32_t(std::size(nodes));
  Legacy tree;
  // The tree starts with the node count as four bytes, followed by the bytes 1 and 2.
  tree.value(m).value(uint8_t(1)).value(uint8_t(2));
  for (uint32_t i = 0; i < m; ++i) {
    const Node& n = nodes[i];
    // Each node holds its tag, its VR code, a zero byte, a two-byte value length and the value
    // bytes; "MR" is written with a length of 2.
    tree.value(n.tag).value(TWKDCM_VR(n.vr[0], n.vr[1])).unsignedField(0, 1).unsignedField(n.value.size(), 2);
    tree.raw(n.value.data(), n.value.size());
    // The root lists its children as a one-byte count, m - 1 = 5, followed by the indices 1 to 5;
    // every other node gets a child count of 0.
    if (i == 0) {
      tree.unsignedField(m - 1, 1);
      for (uint32_t c = 1; c < m; ++c) tree.unsignedField(c, 1);
    } else {
      tree.unsignedField(0, 1);
    }
  }
  Legacy slice;
  // The slice record starts with its length, which counts those four bytes too: a tree of N bytes
  // gives N + 4.
  slice.value(int32_t(tree.bytes.size() + 4)).raw(tree.bytes.data(), tree.bytes.size());
  return slice.bytes;
}

constexpr double kLo = -100.0, kHi = 1500.0;

// Maps a code linearly from 0..1.6e7 onto kLo..kHi: 800000 gives 800000 × 1600 / 1.6e7 − 100 =
// −20. VOID_INT_VALUE maps to VOID_VALUE.
inline double decoded(uint32_t code) { return code == VOID_INT_VALUE ? VOID_VALUE : code * (kHi - kLo) / 1.6e7 + kLo; }

// A version-2.0 document of a coded-real layer and an ROI layer with header trees, a stored slice
// beyond the depth and a vector ROI, with its version-17 equivalent.
struct Version2Fixture {
  // Owns the expected document; layer points at the real-valued layer inside it, and bytes holds
  // the version-2.0 file.
  std::unique_ptr<CDrawDoc> expected;
  CDrawVol* layer = nullptr;
  std::vector<uint8_t> bytes;
};

constexpr int kV2Depth = 4;

inline Version2Fixture makeVersion2() {
  const int w = 5, h = 4, d = kV2Depth;
  // The coded layer: codes of the voxel values, one voxel void.
  const FramePtr codedFrame(PR_FrameCreate(FRM_INT, 32, DIM3D{w, h, d, 1}, true));
  FRAME* coded = codedFrame.get();
  // Every code is (x + 10y + 100z) × 1000 except voxel (2, 1, 3), which is void; (1, 2, 3) gives
  // 321000, which decodes to 32.1 − 100 = −67.9.
  auto code = [&](int x, int y, int z) { return x == 2 && y == 1 && z == 3 ? VOID_INT_VALUE : uint32_t((x + 10 * y + 100 * z) * 1000); };
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        reinterpret_cast<uint32_t*>(coded->data + (int64_t(z) * h + y) * coded->lineBytes)[x] = code(x, y, z);

  // Its version-17 equivalent: the decoded reals, void as 1e60.
  Version2Fixture fixture;
  fixture.expected = std::make_unique<CDrawDoc>();
  CDrawDoc* expected = fixture.expected.get();
  auto* set = new CDrawSet(expected);
  set->name = L"Old";
  set->position = DRECT{0, 0, 8, 8};
  CVol* real = makeVolume(FRM_REAL, w, h, d, 1, L"C:\\old\\scan.im");
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        reinterpret_cast<double*>(real->frame->data + (int64_t(z) * h + y) * real->frame->lineBytes)[x] = decoded(code(x, y, z));
  CDrawVol* layer = makeLayer(real);
  // The old filter holds its level and width as codes: the level decodes as a value, −20, while
  // the width is scaled without the offset, 60 − (−100) = 160.
  layer->filter.level = decoded(800000);
  layer->filter.width = decoded(1600000) - kLo;
  layer->filter.invert = 1;
  set->AppendLayer(layer);
  CDrawVol* roi = makeLayer(makeVolume(FRM_ROI, w, h, d, 1, L"C:\\old\\roi.im"), 0x0000FF);
  set->AppendLayer(roi);
  add(expected, set);
  add(expected, makeVectorRoi(expected, set, "old roi", 0, 0, 0));

  Legacy out;
  // The version-2.0 header line and three int32 fields, then the object count of 2: the set and
  // the vector ROI.
  out.line(L"Tarnwick v.2.0 document").value(int32_t(0)).value(int32_t(5)).value(int32_t(99));
  out.value(int32_t(2));
  out.value(int32_t(DRAWOBJ_SET)).value(baseOf(set, set->position)).line(L"Old").value(uint8_t(0));
  out.value(int32_t(0)).value(int32_t(2));
  // Packed so the 17 bytes of the old filter follow one another with no padding.
  struct OldFilter {
    int32_t level, width;
    uint8_t invert;
    int32_t scheme, roiColor;
  } __attribute__((packed));
  const std::vector<uint8_t> tree = headerTree();
  // Each old layer: object kind, base record, old filter, name and unit, the value range lo and hi
  // as doubles, the frame, one stored dynamics record of eight doubles, and one copy of the header
  // tree for each of the d slices.
  auto oldLayer = [&](CDrawVol* l, const FRAME* frame, const OldFilter& filter, double lo, double hi) {
    out.value(int32_t(DRAWOBJ_VOL)).value(baseOf(l, set->position)).value(filter);
    out.line(l->vol->name.wstr()).line(l->vol->unit.wstr()).value(lo).value(hi);
    const std::vector<uint8_t> frameData = frameBytes(frame);
    out.raw(frameData.data(), frameData.size());
    // Stored dynamics: one 64-byte record.
    out.value(uint8_t(1));
    const double old[8] = {0, 5, 0.03, 0.9, 0, 7, 7, 7};
    out.raw(old, 64);
    for (int s = 0; s < d; ++s) out.raw(tree.data(), tree.size());
  };
  // The coded layer carries the range kLo..kHi that the reader decodes with; the ROI layer has
  // VOID_VALUE at both ends.
  oldLayer(layer, coded, OldFilter{800000, 1600000, 1, layer->filter.scheme, 0}, kLo, kHi);
  oldLayer(roi, roi->vol->frame, OldFilter{120, 240, 0, 0, 0x0000FF}, VOID_VALUE, VOID_VALUE);
  // objects[1] is the vector ROI added after the set, and its owner is written as the set's index.
  writeVectorRoi(out, expected, static_cast<CDrawSet*>(expected->objects[1]));
  fixture.layer = layer;
  fixture.bytes = out.bytes;
  return fixture;
}

// A pre-14 polyline document whose written point count is declaredPoints, while the bytes that
// follow always hold 8 bytes of per-contour counts and 7 points of 16 bytes.
inline std::vector<uint8_t> polylineOnlyDocument(int version, int32_t declaredPoints) {
  std::unique_ptr<CDrawPoly> poly(makePolyline());
  Legacy out;
  out.line(FmtStr(L"Tarnwick v.%d document", version).wstr()).value(int32_t(0));
  VA_VOLPROJ view;
  out.raw(&view, 49).value(int32_t(1));
  out.value(int32_t(DRAWOBJ_POLY)).value(baseOf(poly.get(), poly->position));
  out.value(poly->contourCount).value(declaredPoints).value(poly->slice).value(poly->spline).value(poly->reserved);
  out.value(poly->tension).value(poly->opacity).value(poly->closed);
  out.raw(poly->pointsPerContour, 8).raw(poly->points, 7 * 16);
  const std::vector<uint8_t> block = dynBlock();
  out.raw(block.data(), block.size());
  return out.bytes;
}

// A current-version document whose one object is a layer set holding a set holding a set ... depth
// times, the innermost left unfinished: a reader that follows the nesting runs out of stack long
// before the file ends (about 90 bytes a level).
inline std::vector<uint8_t> nestedSetsDocument(int depth) {
  // Each level writes the same bytes and nothing after the loop closes any of them, so the data
  // ends inside the innermost set.
  Legacy out;
  out.line(TW_TWK_HEADER_V17).value(int32_t(0));
  VA_VOLPROJ view{};
  out.value(view).value(int32_t(1));
  const twk::files::BASEREC base;
  for (int i = 0; i < depth; ++i) {
    out.value(int32_t(DRAWOBJ_SET)).value(base).line(L"").value(uint8_t(0));
    out.value(int32_t(0)).value(int32_t(1)).value(uint8_t(0)).value(int32_t(1));
  }
  return out.bytes;
}

}  // namespace twk::filestest
