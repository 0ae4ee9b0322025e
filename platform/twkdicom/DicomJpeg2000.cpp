// JPEG 2000 pixel data through OpenJPEG: decoding of one codestream, the codec registered with the
// toolkit for the Part 1 transfer syntaxes, and the frames of an encapsulated pixel sequence.

#include <openjpeg.h>
#include <setjmp.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "dcmtk/dcmdata/dccodec.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcstack.h"
#include "dcmtk/dcmdata/dcvrpobw.h"

#include "DicomDecode.h"
#include "DicomInternal.h"
#include "TwkMem.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "decoded samples are written as little-endian bytes");

namespace twk::dicom {

namespace {

// A codestream in memory read by OpenJPEG.
struct MemoryStream {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
};

OPJ_SIZE_T readStream(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  const size_t n = std::min<size_t>(count, s->size - s->at);
  if (n == 0) return OPJ_SIZE_T(-1);
  std::memcpy(buffer, s->data + s->at, n);
  s->at += n;
  return n;
}

OPJ_OFF_T skipStream(OPJ_OFF_T count, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  const OPJ_OFF_T from = OPJ_OFF_T(s->at);
  const OPJ_OFF_T to = std::clamp<OPJ_OFF_T>(from + count, 0, OPJ_OFF_T(s->size));
  s->at = size_t(to);
  return to - from;
}

OPJ_BOOL seekStream(OPJ_OFF_T position, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  if (position < 0 || uint64_t(position) > s->size) return OPJ_FALSE;
  s->at = size_t(position);
  return OPJ_TRUE;
}

void keepMessage(const char* message, void* user) {
  auto* text = static_cast<std::string*>(user);
  if (!text->empty() || !message) return;
  *text = message;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
}

void ignoreMessage(const char*, void*) {}

bool isJp2(const uint8_t* b, size_t n) {
  static const uint8_t signature[] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' '};
  return n >= sizeof signature && std::memcmp(b, signature, sizeof signature) == 0;
}

bool startsCodestream(const uint8_t* b, size_t n) {
  return (n >= 4 && b[0] == 0xFF && b[1] == 0x4F && b[2] == 0xFF && b[3] == 0x51) || isJp2(b, n);
}

struct CodecDeleter {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamDeleter {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageDeleter {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};

bool fail(std::string* reason, const std::string& why) {
  if (reason) *reason = why;
  return false;
}

// OpenJPEG 2.5.0 checks parts of a high-throughput code-block with assert(), which aborts the
// process on a damaged block: one bad file would end the program and the user's other work with
// it. The decoder therefore runs in the caller's thread (no pool of its own) under a SIGABRT handler
// that returns to the guarded call when the abort comes from inside it. An abort from anywhere else
// goes on to the handler that was there before, or to the default, which ends the process.

// The guarded call's jump target in this thread. Initial-exec: the handler reads it without a call
// into the dynamic loader, which could allocate (an abort from inside malloc would then hang).
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf* t_decoderExit = nullptr;
std::mutex g_abortHandlerMutex;
struct sigaction g_previousAbort;

void onAbort(int number, siginfo_t* info, void* context) {
  if (sigjmp_buf* back = t_decoderExit) {
    t_decoderExit = nullptr;
    siglongjmp(*back, 1);
  }
  if ((g_previousAbort.sa_flags & SA_SIGINFO) && g_previousAbort.sa_sigaction) {
    g_previousAbort.sa_sigaction(number, info, context);
    return;
  }
  if (!(g_previousAbort.sa_flags & SA_SIGINFO) && g_previousAbort.sa_handler != SIG_DFL &&
      g_previousAbort.sa_handler != SIG_IGN) {
    g_previousAbort.sa_handler(number);
    return;
  }
  // abort() raises the signal again with the default action when this returns.
  ::sigaction(SIGABRT, &g_previousAbort, nullptr);
}

// Puts onAbort in place unless it is already there; a handler installed since becomes its
// predecessor, so that aborts outside the decoder still reach it.
void ensureAbortHandler() {
  std::lock_guard<std::mutex> lock(g_abortHandlerMutex);
  struct sigaction current {};
  if (::sigaction(SIGABRT, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == onAbort) return;
  struct sigaction mine {};
  mine.sa_sigaction = onAbort;
  mine.sa_flags = SA_SIGINFO;
  sigemptyset(&mine.sa_mask);
  g_previousAbort = current;
  ::sigaction(SIGABRT, &mine, nullptr);
}

// Reads the header and, when decode is set, the image, with an abort inside the decoder turned into
// a failure: returns false when the decoder aborted. Only C frames lie between the jump and its
// target, so no destructor is skipped; the codec, stream and image stay with the caller's owners.
bool guardedDecoderCalls(opj_codec_t* codec, opj_stream_t* stream, opj_image_t** image, bool decode, OPJ_BOOL* ok) {
  ensureAbortHandler();
  sigjmp_buf back;
  if (sigsetjmp(back, 1) != 0) return false;
  t_decoderExit = &back;
  if (!decode)
    *ok = opj_read_header(stream, codec, image);
  else
    *ok = opj_decode(codec, stream, *image) && opj_end_decompress(codec, stream);
  t_decoderExit = nullptr;
  return true;
}

uint32_t be16(const uint8_t* b) { return uint32_t(b[0]) << 8 | b[1]; }
uint32_t be32(const uint8_t* b) { return be16(b) << 16 | be16(b + 2); }

// The image, its tiles and components as a codestream's main header (SIZ) declares them, and how
// many of the tiles have a tile-part, read before the decoder is given the codestream: the decoder
// makes a record of every tile as it reads the header, and the whole image's samples before it
// decodes a tile, whatever the codestream holds (an 862-byte codestream of 8192 x 8192 pixels in
// 64 tiles, one of them given, took a gigabyte and 32 s).
struct CodestreamLayout {
  int64_t width = 0, height = 0, tileWidth = 0, tileHeight = 0, tiles = 0, tilesGiven = 0;
  int components = 0;
};

bool readCodestreamLayout(const uint8_t* bytes, size_t length, CodestreamLayout& layout, std::string* reason) {
  const char* kUnreadable = "the JPEG 2000 header cannot be read";
  size_t at = 0;
  if (isJp2(bytes, length)) {
    // The boxes of a JP2 file up to the codestream's.
    for (;;) {
      if (at + 8 > length) return fail(reason, std::string(kUnreadable) + ": the file holds no codestream");
      uint64_t box = be32(bytes + at), header = 8;
      if (box == 1) {
        if (at + 16 > length) return fail(reason, kUnreadable);
        box = uint64_t(be32(bytes + at + 8)) << 32 | be32(bytes + at + 12);
        header = 16;
      } else if (box == 0) {
        box = length - at;
      }
      if (std::memcmp(bytes + at + 4, "jp2c", 4) == 0) {
        at += header;
        break;
      }
      if (box < header || box > length - at) return fail(reason, kUnreadable);
      at += box;
    }
  }
  const uint8_t* b = bytes + at;
  const size_t n = length - at;
  if (n < 4 + 38 || be16(b) != 0xFF4F || be16(b + 2) != 0xFF51) return fail(reason, kUnreadable);
  const size_t siz = be16(b + 4);
  const uint32_t x1 = be32(b + 8), y1 = be32(b + 12), x0 = be32(b + 16), y0 = be32(b + 20);
  const uint32_t tileWidth = be32(b + 24), tileHeight = be32(b + 28), tileX0 = be32(b + 32), tileY0 = be32(b + 36);
  layout.components = int(be16(b + 40));
  if (siz != 38 + 3 * size_t(layout.components) || 4 + siz > n || x0 >= x1 || y0 >= y1 || tileWidth == 0 ||
      tileHeight == 0 || tileX0 > x0 || tileY0 > y0 || uint64_t(tileX0) + tileWidth <= x0 || uint64_t(tileY0) + tileHeight <= y0)
    return fail(reason, std::string(kUnreadable) + ": its image and tile sizes disagree");
  layout.width = int64_t(x1) - x0;
  layout.height = int64_t(y1) - y0;
  layout.tileWidth = std::min<int64_t>(tileWidth, layout.width);
  layout.tileHeight = std::min<int64_t>(tileHeight, layout.height);
  layout.tiles = ((int64_t(x1) - tileX0 + tileWidth - 1) / tileWidth) * ((int64_t(y1) - tileY0 + tileHeight - 1) / tileHeight);
  // A tile-part names its tile in 16 bits.
  if (layout.tiles > 65535) return fail(reason, "the JPEG 2000 image is cut into more tiles than a codestream can hold");
  // The main header's marker segments, then the tile-parts, each as long as its SOT says.
  size_t p = 4 + siz;
  while (p + 4 <= n && be16(b + p) != 0xFF90) {
    const size_t segment = be16(b + p + 2);
    if (segment < 2) return fail(reason, kUnreadable);
    p += 2 + segment;
  }
  std::vector<bool> given(size_t(layout.tiles), false);
  while (p + 12 <= n && be16(b + p) == 0xFF90 && be16(b + p + 2) == 10) {
    const uint32_t tile = be16(b + p + 4), part = be32(b + p + 6);
    if (tile < given.size() && !given[tile]) {
      given[tile] = true;
      ++layout.tilesGiven;
    }
    // 0: the last tile-part, to the end of the codestream.
    if (part < 14) break;
    p += part;
  }
  return true;
}

}  // namespace

bool isHighThroughputJpeg2000(const std::string& uid) {
  return uid == "1.2.840.10008.1.2.4.201" || uid == "1.2.840.10008.1.2.4.202" || uid == "1.2.840.10008.1.2.4.203";
}

bool decodeJpeg2000(const uint8_t* bytes, size_t length, Jpeg2000Image& image, std::string* reason,
                    int expectedWidth, int expectedHeight) {
  if (!bytes || length < 4 || !startsCodestream(bytes, length))
    return fail(reason, "the JPEG 2000 data do not start with a codestream");
  // The sizes the codestream declares are checked before the decoder reads its header, and the
  // memory its decoding takes (the decoder's samples and a tile's, 32 bits each) before it decodes.
  CodestreamLayout layout;
  if (!readCodestreamLayout(bytes, length, layout, reason)) return false;
  if ((expectedWidth > 0 && layout.width != expectedWidth) || (expectedHeight > 0 && layout.height != expectedHeight))
    return fail(reason, "the JPEG 2000 image size differs from the image's rows and columns");
  if (layout.tilesGiven < layout.tiles)
    return fail(reason, "the JPEG 2000 codestream holds " + std::to_string(layout.tilesGiven) + " of its " +
                            std::to_string(layout.tiles) + " tiles");
  const uint64_t need = uint64_t(layout.components) * 4 *
                        (uint64_t(layout.width) * uint64_t(layout.height) + uint64_t(layout.tileWidth) * uint64_t(layout.tileHeight));
  uint64_t total = 0, available = 0;
  if (PR_GetTotalSystemMemory(&total, &available) && available > 0 && need > available)
    return fail(reason, "the JPEG 2000 image of " + std::to_string(layout.width) + " x " + std::to_string(layout.height) +
                            " pixels takes " + std::to_string(need >> 20) + " MB to decode, more than the " +
                            std::to_string(available >> 20) + " MB of memory free");
  MemoryStream source{bytes, length};
  std::unique_ptr<opj_stream_t, StreamDeleter> stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE));
  std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_decompress(isJp2(bytes, length) ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  if (!stream || !codec) return fail(reason, "the JPEG 2000 decoder cannot start");
  opj_stream_set_user_data(stream.get(), &source, nullptr);
  opj_stream_set_user_data_length(stream.get(), length);
  opj_stream_set_read_function(stream.get(), readStream);
  opj_stream_set_skip_function(stream.get(), skipStream);
  opj_stream_set_seek_function(stream.get(), seekStream);
  std::string message;
  opj_set_error_handler(codec.get(), keepMessage, &message);
  opj_set_warning_handler(codec.get(), ignoreMessage, nullptr);
  opj_set_info_handler(codec.get(), ignoreMessage, nullptr);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(codec.get(), &parameters)) return fail(reason, "the JPEG 2000 decoder cannot start");
  // Images are decoded side by side by the callers' threads; the decoder starts no threads of its
  // own (0), so that an abort inside it happens in the guarded thread.
  opj_codec_set_threads(codec.get(), 0);
  static const char kDamaged[] = "the decoder stopped on damaged data";
  opj_image_t* raw = nullptr;
  OPJ_BOOL headerRead = OPJ_FALSE;
  const bool headerReturned = guardedDecoderCalls(codec.get(), stream.get(), &raw, false, &headerRead);
  std::unique_ptr<opj_image_t, ImageDeleter> decoded(raw);
  auto decoderFailure = [&](const char* what) {
    return fail(reason, std::string(what) + (message.empty() ? std::string() : ": " + message));
  };
  if (!headerReturned) return fail(reason, std::string("the JPEG 2000 header cannot be read: ") + kDamaged);
  if (!headerRead || !decoded) return decoderFailure("the JPEG 2000 header cannot be read");
  const int components = int(decoded->numcomps);
  if (components < 1 || components > 4) return fail(reason, "the JPEG 2000 image has an unsupported number of components");
  const int64_t width = int64_t(decoded->x1) - decoded->x0, height = int64_t(decoded->y1) - decoded->y0;
  // The size is checked before decoding, so that a damaged header cannot ask for gigabytes.
  if (width < 1 || height < 1 || (expectedWidth > 0 && width != expectedWidth) ||
      (expectedHeight > 0 && height != expectedHeight))
    return fail(reason, "the JPEG 2000 image size differs from the image's rows and columns");
  OPJ_BOOL decodedWhole = OPJ_FALSE;
  opj_image_t* target = decoded.get();
  countDecodedFrames(1);
  if (!guardedDecoderCalls(codec.get(), stream.get(), &target, true, &decodedWhole))
    return fail(reason, std::string("the JPEG 2000 data cannot be decoded: ") + kDamaged);
  if (!decodedWhole) return decoderFailure("the JPEG 2000 data cannot be decoded");
  for (int c = 0; c < components; ++c) {
    const opj_image_comp_t& comp = decoded->comps[c];
    if (!comp.data || comp.w != uint32_t(width) || comp.h != uint32_t(height) || comp.dx != 1 || comp.dy != 1)
      return fail(reason, "the JPEG 2000 image has subsampled components");
    if (comp.prec < 1 || comp.prec > 31 || comp.sgnd != decoded->comps[0].sgnd || comp.prec != decoded->comps[0].prec)
      return fail(reason, "the JPEG 2000 components differ in precision or sign");
  }
  image.width = int(width);
  image.height = int(height);
  image.components = components;
  image.precision = int(decoded->comps[0].prec);
  image.isSigned = decoded->comps[0].sgnd != 0;
  image.planes.clear();
  for (int c = 0; c < components; ++c) image.planes.push_back(decoded->comps[c].data);
  image.decoded = std::shared_ptr<opj_image>(decoded.release(), ImageDeleter());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Frames of an encapsulated pixel sequence
// ---------------------------------------------------------------------------------------------

namespace {

// The fragments of the frames' codestreams (empty ones left out), in one walk of the sequence, and
// where each frame's begins among them: one fragment per frame when the counts agree, else the
// fragments from one start of a codestream to the next.
struct FrameFragments {
  std::vector<std::pair<const uint8_t*, size_t>> fragments;
  std::vector<size_t> starts;
  // The codestream of frame f, its fragments joined (into buffer when there are several).
  std::pair<const uint8_t*, size_t> frame(int64_t f, std::vector<uint8_t>& buffer) const {
    const size_t first = starts[size_t(f)], end = size_t(f) + 1 < starts.size() ? starts[size_t(f) + 1] : fragments.size();
    if (end - first == 1) return fragments[first];
    buffer.clear();
    for (size_t i = first; i < end; ++i) buffer.insert(buffer.end(), fragments[i].first, fragments[i].first + fragments[i].second);
    return {buffer.data(), buffer.size()};
  }
};

bool frameFragments(DcmPixelSequence* sequence, int64_t frames, FrameFragments& out, std::string* reason) {
  if (!sequence) return fail(reason, "the pixel data hold no compressed frame");
  for (DcmPixelItem* item : fragmentsOf(sequence)) {
    Uint8* bytes = nullptr;
    if (item->getLength() == 0) continue;
    if (item->getUint8Array(bytes).bad() || !bytes) return fail(reason, "unreadable pixel fragment");
    out.fragments.emplace_back(bytes, size_t(item->getLength()));
  }
  if (out.fragments.empty()) return fail(reason, "the pixel data hold no compressed frame");
  for (size_t i = 0; i < out.fragments.size(); ++i)
    if (int64_t(out.fragments.size()) == frames || i == 0 || startsCodestream(out.fragments[i].first, out.fragments[i].second))
      out.starts.push_back(i);
  if (int64_t(out.starts.size()) != frames)
    return fail(reason, "the pixel data hold " + std::to_string(out.starts.size()) + " compressed frames where the image has " +
                            std::to_string(frames));
  return true;
}

}  // namespace

namespace {

// The frames' layout as the data set describes it. 1-bit images are laid out as uncompressed ones
// are: the pixels of every frame one after the other, eight to a byte from the lowest bit, rows and
// frames not padded to whole bytes.
struct FrameLayout {
  Uint16 rows = 0, columns = 0, samples = 1, allocated = 0;
  Sint32 frames = 1;
  int64_t pixels = 0, frameBits = 0;  // samples and bits of a frame

  bool read(DcmItem* dataset, std::string* reason) {
    if (!dataset || dataset->findAndGetUint16(DCM_Rows, rows).bad() || dataset->findAndGetUint16(DCM_Columns, columns).bad() ||
        dataset->findAndGetUint16(DCM_BitsAllocated, allocated).bad() || rows == 0 || columns == 0)
      return fail(reason, "the image size is missing");
    dataset->findAndGetUint16(DCM_SamplesPerPixel, samples);
    if (dataset->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) frames = 1;
    if (allocated != 1 && allocated != 8 && allocated != 16 && allocated != 32) return fail(reason, "unsupported bits allocated");
    if (samples != 1 && samples != 3) return fail(reason, "unsupported samples per pixel");
    if (allocated == 1 && samples != 1) return fail(reason, "unsupported samples per pixel");
    pixels = int64_t(rows) * columns * samples;
    frameBits = pixels * allocated;
    // The toolkit's values are counted in 32 bits.
    if (frames > (int64_t(0xFFFFFFFE) - 1) * 8 / frameBits) return fail(reason, "the image is too large");
    return true;
  }

  // The decoded frame's samples as native little-endian samples from bit firstBit of out on (bytes
  // of bits allocated; for 1-bit frames one bit a pixel, over bits out holds cleared).
  bool put(const Jpeg2000Image& image, uint8_t* out, int64_t firstBit, std::string* reason) const {
    if (image.components != samples) return fail(reason, "the JPEG 2000 image has a different number of components");
    // Encoders store 1-bit frames as samples of 1 bit or of one byte (0 and 1, or 0 and 255): any
    // value but 0 is a set bit.
    if (image.precision > int(allocated == 1 ? 8 : allocated))
      return fail(reason, "the JPEG 2000 samples are wider than bits allocated");
    if (allocated == 1) {
      for (int64_t i = 0; i < pixels; ++i)
        if (image.sample(0, i) != 0) out[size_t((firstBit + i) >> 3)] |= uint8_t(1u << ((firstBit + i) & 7));
      return true;
    }
    // Components interleaved, pixel by pixel.
    const int64_t bytesPerSample = allocated / 8;
    out += firstBit / 8;
    for (int64_t i = 0; i < pixels; ++i) {
      const uint32_t v = uint32_t(image.sample(int(i % samples), i / samples));
      for (int64_t b = 0; b < bytesPerSample; ++b) out[i * bytesPerSample + b] = uint8_t(v >> (8 * b));
    }
    return true;
  }
};

}  // namespace

bool decodeJpeg2000Frames(DcmItem* dataset, DcmPixelSequence* sequence, std::vector<uint8_t>& native,
                          bool& colourTransformed, std::string* reason) {
  FrameLayout layout;
  if (!layout.read(dataset, reason)) return false;
  FrameFragments streams;
  if (!frameFragments(sequence, layout.frames, streams, reason)) return false;
  // The native frames grow as they are decoded, each frame's codestream decoded once: a header's
  // frame count makes nothing before its frames' data have given them.
  native.clear();
  Jpeg2000Image image;
  std::vector<uint8_t> joined;
  for (int64_t f = 0; f < layout.frames; ++f) {
    const auto [stream, length] = streams.frame(f, joined);
    if (!decodeJpeg2000(stream, length, image, reason, layout.columns, layout.rows)) return false;
    native.resize(size_t((layout.frameBits * (f + 1) + 7) / 8), 0);
    if (!layout.put(image, native.data(), f * layout.frameBits, reason)) return false;
  }
  // The decoder undoes the colour transform of the codestream: the samples are RGB now.
  OFString photometric;
  dataset->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
  colourTransformed = layout.samples == 3 && (photometric == "YBR_RCT" || photometric == "YBR_ICT");
  if (colourTransformed) dataset->putAndInsertString(DCM_PhotometricInterpretation, "RGB");
  if (layout.samples == 3) dataset->putAndInsertUint16(DCM_PlanarConfiguration, 0);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The codec of the Part 1 transfer syntaxes
// ---------------------------------------------------------------------------------------------

namespace {

class Jpeg2000CodecParameter : public DcmCodecParameter {
 public:
  DcmCodecParameter* clone() const override { return new Jpeg2000CodecParameter; }
  const char* className() const override { return "TwkJpeg2000CodecParameter"; }
};

class Jpeg2000Codec : public DcmCodec {
 public:
  OFCondition decode(const DcmRepresentationParameter*, DcmPixelSequence* sequence, DcmPolymorphOBOW& uncompressed,
                     const DcmCodecParameter*, const DcmStack& objStack, OFBool& removeOldRep) const override {
    DcmStack stack(objStack);
    stack.pop();  // the pixel data element
    DcmObject* owner = stack.top();
    if (!owner || (owner->ident() != EVR_dataset && owner->ident() != EVR_item)) return EC_InvalidTag;
    auto* dataset = static_cast<DcmItem*>(owner);
    std::vector<uint8_t> native;
    bool transformed = false;
    std::string why;
    if (!decodeJpeg2000Frames(dataset, sequence, native, transformed, &why)) return makeOFCondition(0x7D, 1, OF_error, why.c_str());
    Uint16* words = nullptr;
    const size_t count = (native.size() + 1) / 2;
    OFCondition status = uncompressed.createUint16Array(Uint32(count), words);
    if (status.bad()) return status;
    std::memcpy(words, native.data(), native.size());
    if (native.size() % 2) reinterpret_cast<uint8_t*>(words)[native.size()] = 0;
    removeOldRep = transformed;
    return EC_Normal;
  }

  OFCondition decodeFrame(const DcmRepresentationParameter*, DcmPixelSequence* sequence, const DcmCodecParameter*,
                          DcmItem* dataset, Uint32 frameNo, Uint32& startFragment, void* buffer, Uint32 bufSize,
                          OFString& decompressedColorModel) const override {
    // The frame asked for alone, its codestream decoded once.
    FrameLayout layout;
    FrameFragments streams;
    Jpeg2000Image image;
    std::vector<uint8_t> joined;
    std::string why;
    auto failed = [&why] { return makeOFCondition(0x7D, 1, OF_error, why.c_str()); };
    if (!layout.read(dataset, &why)) return failed();
    if (frameNo >= Uint32(layout.frames) || bufSize < Uint32((layout.frameBits + 7) / 8)) return EC_IllegalCall;
    if (!frameFragments(sequence, layout.frames, streams, &why)) return failed();
    const auto [stream, length] = streams.frame(frameNo, joined);
    if (!decodeJpeg2000(stream, length, image, &why, layout.columns, layout.rows)) return failed();
    std::memset(buffer, 0, size_t((layout.frameBits + 7) / 8));
    if (!layout.put(image, static_cast<uint8_t*>(buffer), 0, &why)) return failed();
    startFragment = 0;
    return determineDecompressedColorModel(nullptr, sequence, nullptr, dataset, decompressedColorModel);
  }

  OFCondition encode(const Uint16*, const Uint32, const DcmRepresentationParameter*, DcmPixelSequence*&,
                     const DcmCodecParameter*, DcmStack&, OFBool&) const override {
    return EC_IllegalCall;
  }
  OFCondition encode(const E_TransferSyntax, const DcmRepresentationParameter*, DcmPixelSequence*,
                     const DcmRepresentationParameter*, DcmPixelSequence*&, const DcmCodecParameter*, DcmStack&,
                     OFBool&) const override {
    return EC_IllegalCall;
  }

  OFBool canChangeCoding(const E_TransferSyntax from, const E_TransferSyntax to) const override {
    return (from == EXS_JPEG2000LosslessOnly || from == EXS_JPEG2000) && DcmXfer(to).isNotEncapsulated();
  }

  OFCondition determineDecompressedColorModel(const DcmRepresentationParameter*, DcmPixelSequence*,
                                              const DcmCodecParameter*, DcmItem* dataset,
                                              OFString& model) const override {
    if (!dataset) return EC_IllegalParameter;
    OFCondition status = dataset->findAndGetOFString(DCM_PhotometricInterpretation, model);
    if (status.good() && (model == "YBR_RCT" || model == "YBR_ICT")) model = "RGB";
    return status;
  }
};

Jpeg2000Codec* g_codec = nullptr;
Jpeg2000CodecParameter* g_parameter = nullptr;

}  // namespace

void registerJpeg2000Codec() {
  if (g_codec) return;
  g_codec = new Jpeg2000Codec;
  g_parameter = new Jpeg2000CodecParameter;
  DcmCodecList::registerCodec(g_codec, nullptr, g_parameter);
}

void cleanupJpeg2000Codec() {
  if (!g_codec) return;
  DcmCodecList::deregisterCodec(g_codec);
  delete g_codec;
  delete g_parameter;
  g_codec = nullptr;
  g_parameter = nullptr;
}

}  // namespace twk::dicom
