// Pixel data into native form, and native pixel data read row by row.

#include "DicomDecode.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dcmtk/dcmdata/dccodec.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"

#include "DicomInternal.h"
#include "TwkMem.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel words are read as little-endian bytes");

namespace twk::dicom {

namespace {

const DcmTagKey kFloatPixelData(0x7FE0, 0x0008);
const DcmTagKey kDoubleFloatPixelData(0x7FE0, 0x0009);

bool fail(std::string* reason, const std::string& why) {
  if (reason) *reason = why;
  return false;
}

bool number(DcmItem* data, const DcmTagKey& key, double& value) {
  return elementNumber(findElement(data, tagOf(key)), 0, value);
}

bool isPartialRange(const std::string& photometric) { return photometric == "YBR_PARTIAL_422"; }

void trimRight(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
}

// The JPEG decoder gives partial-range YCbCr at full resolution and calls it YBR_FULL: its samples
// are stretched to the full range here (Y from 16..235, Cb and Cr from 16..240 around the middle),
// so that the data are what the name says.
void stretchPartialRange(DcmItem* data) {
  PixelDescription d;
  DcmElement* element = nullptr;
  if (!describePixels(data, d, nullptr) || d.samples != 3 || d.bitsAllocated != 8 ||
      data->findAndGetElement(DCM_PixelData, element).bad() || !element)
    return;
  Uint8* bytes = nullptr;
  if (element->getUint8Array(bytes).bad() || !bytes) return;
  const int64_t pixels = std::min<int64_t>(int64_t(d.rows) * d.columns * d.frames, int64_t(element->getLength()) / 3);
  const double full = double((1u << d.bitsStored) - 1), unit = (full + 1) / 256.0;
  const int64_t plane = int64_t(d.rows) * d.columns;
  for (int64_t p = 0; p < pixels; ++p)
    for (int s = 0; s < 3; ++s) {
      const int64_t at = d.planar ? (p / plane) * plane * 3 + s * plane + p % plane : p * 3 + s;
      const double v = bytes[at];
      const double stretched = s == 0 ? (v - 16.0 * unit) * full / (219.0 * unit)
                                      : (v - 128.0 * unit) * full / (224.0 * unit) + 128.0 * unit;
      bytes[at] = uint8_t(std::clamp(std::round(stretched), 0.0, full));
    }
}

bool isJpeg2000Syntax(const std::string& uid) {
  return uid.rfind("1.2.840.10008.1.2.4.9", 0) == 0 || uid.rfind("1.2.840.10008.1.2.4.20", 0) == 0;
}

bool isJpegLsSyntax(const std::string& uid) { return uid == "1.2.840.10008.1.2.4.80" || uid == "1.2.840.10008.1.2.4.81"; }

// The most bytes one byte of a codec's data decodes into, at the codec's best. Run-length data: a run
// of 128 bytes in 2. Sequential and lossless JPEG: a block of 64 samples in 2 bits (a one-bit DC
// difference and end of block), twice that with chroma subsampled and twice again for 12-bit
// samples. JPEG-LS: in its run mode one bit stands for up to 32,768 samples of up to 16 bits.
// JPEG 2000 and progressive JPEG can describe an empty image of any size in a few bytes; no real
// frame comes near JPEG-LS's bound, which is theirs too.
struct CodecBound {
  const char* name;
  int64_t ratio;
};

CodecBound codecBound(const std::string& uid) {
  static const struct {
    const char* uid;
    CodecBound bound;
  } kBounds[] = {
      {"1.2.840.10008.1.2.5", {"run-length", 64}},
      {"1.2.840.10008.1.2.4.50", {"JPEG", 1024}},
      {"1.2.840.10008.1.2.4.51", {"JPEG", 1024}},
      {"1.2.840.10008.1.2.4.57", {"JPEG", 1024}},
      {"1.2.840.10008.1.2.4.70", {"JPEG", 1024}},
      {"1.2.840.10008.1.2.4.80", {"JPEG-LS", int64_t(1) << 19}},
      {"1.2.840.10008.1.2.4.81", {"JPEG-LS", int64_t(1) << 19}},
  };
  for (const auto& b : kBounds)
    if (uid == b.uid) return b.bound;
  if (isJpeg2000Syntax(uid)) return {"JPEG 2000", int64_t(1) << 19};
  return {"compressed", int64_t(1) << 19};
}

// The bits JPEG-LS needs at the least for the frames: a row's samples that all continue one run
// still end it, in one bit at the least, and one bit stands for 32,768 samples at the most. A
// stream that codes every sample in run mode comes near this (a blank frame of 16384 x 16384 pixels
// takes 2 KB); a frame declared over fewer bits cannot be in the data.
int64_t leastJpegLsBits(const PixelDescription& d) {
  return d.frames * int64_t(d.rows) * ((int64_t(d.columns) + 32767) / 32768);
}

std::string megabytes(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20); }

// What decoding one frame holds beside the frames decoded: JPEG 2000's decoder holds its image in
// 32-bit samples, and a tile's beside them (the whole image's, in one tile); the toolkit's decoders
// make the frame alone, in the form it is copied from.
int64_t frameDecodingBytes(const PixelDescription& d, const std::string& uid) {
  const int64_t samples = int64_t(d.rows) * d.columns * d.samples;
  return isJpeg2000Syntax(uid) ? samples * 8 : samples * std::max(1, d.bitsAllocated / 8);
}

// The frames an encapsulated image declares (rows x columns x samples x bytes x frames) checked
// before any decoder sees them: the decoders make the image's buffer at its declared size and fill
// it whatever the data hold (a 1 KB JPEG-LS frame declaring 65535 x 65535 pixels took 4 GB and a
// minute). The declared bytes must fit what the compressed fragments can hold at the codec's best,
// what a pixel data element can hold, and, with a copy of them and what the decoder holds for a
// frame, the memory free now. *cost (optional) is that memory.
bool declaredFramesFit(DcmItem* data, DcmPixelSequence* sequence, const std::string& uid, std::string* reason,
                       int64_t* cost = nullptr) {
  PixelDescription d;
  std::string why;
  if (!describePixels(data, d, &why)) return fail(reason, "the pixel data cannot be sized: " + why);
  const int64_t frameBytes = (d.bitsPerFrame() + 7) / 8;
  // Compared by division: a frame count times the frame size can overflow.
  const int64_t declared = d.frames > INT64_MAX / std::max<int64_t>(frameBytes, 1) ? INT64_MAX : d.frames * frameBytes;
  int64_t compressed = 0;
  for (DcmPixelItem* fragment : fragmentsOf(sequence)) compressed += int64_t(fragment->getLength());
  const CodecBound bound = codecBound(uid);
  const std::string frames = std::to_string(d.frames) + (d.frames == 1 ? " frame" : " frames") + " of " +
                             std::to_string(d.columns) + " x " + std::to_string(d.rows) + " pixels (" +
                             std::to_string(declared) + " bytes)";
  if (compressed == 0 || declared / bound.ratio > compressed || (isJpegLsSyntax(uid) && leastJpegLsBits(d) / 8 > compressed))
    return fail(reason, "its header declares " + frames + ", more than its " + std::to_string(compressed) +
                            " bytes of " + bound.name + " data can hold");
  if (declared > int64_t(0xFFFFFFFEu))
    return fail(reason, "its header declares " + frames + ", more than a pixel data element holds");
  const uint64_t need = 2 * uint64_t(declared) + uint64_t(frameDecodingBytes(d, uid));
  uint64_t total = 0, available = 0;
  if (PR_GetTotalSystemMemory(&total, &available) && available > 0 && need > available)
    return fail(reason, "its header declares " + frames + ", whose decoding takes " + megabytes(need) +
                            " MB, more than the " + megabytes(available) + " MB of memory free");
  if (cost) *cost = int64_t(need);
  return true;
}

// The image given to the toolkit's codec whole, as the data set holds it.
bool decodeWhole(DcmDataset* data, const std::string& uid, int64_t frames, std::string* reason) {
  countDecodedFrames(frames);
  const OFCondition status = data->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
  if (status.bad() || !data->canWriteXfer(EXS_LittleEndianExplicit))
    return fail(reason, "the pixel data of " + describeTransferSyntax(uid) + " cannot be decoded: " + status.text());
  return true;
}

// The fragments a decoder may be left to walk from the start for every frame.
constexpr size_t kFragmentsWalkedFromTheStart = 4096;

// Where each frame's data begin among the fragments (empty fragments left out): one fragment a frame
// when their counts agree, all of them for one frame, else where the offset table's offsets say, or
// at the fragments that start a JPEG stream. False when the frames cannot be told apart.
bool frameStarts(DcmPixelSequence* sequence, const std::vector<DcmPixelItem*>& all, int64_t frames,
                 const std::string& uid, std::vector<DcmPixelItem*>& fragments, std::vector<size_t>& starts) {
  fragments.clear();
  starts.clear();
  // The offset of each fragment's item from the first one, as the offset table counts it.
  std::vector<uint64_t> offsets;
  uint64_t at = 0;
  for (DcmPixelItem* f : all) {
    if (f->getLength() > 0) {
      fragments.push_back(f);
      offsets.push_back(at);
    }
    at += 8 + uint64_t(f->getLength());
  }
  if (fragments.empty()) return false;
  if (int64_t(fragments.size()) == frames || frames == 1) {
    for (size_t i = 0; i < fragments.size(); i += frames == 1 ? fragments.size() : 1) starts.push_back(i);
    return true;
  }
  DcmPixelItem* table = nullptr;
  Uint8* entries = nullptr;
  if (sequence->getItem(table, 0).good() && table && table->getLength() == uint64_t(frames) * 4 &&
      table->getUint8Array(entries).good() && entries) {
    size_t next = 0;
    for (int64_t f = 0; f < frames; ++f) {
      const uint64_t offset = uint64_t(entries[4 * f]) | uint64_t(entries[4 * f + 1]) << 8 |
                              uint64_t(entries[4 * f + 2]) << 16 | uint64_t(entries[4 * f + 3]) << 24;
      while (next < offsets.size() && offsets[next] < offset) ++next;
      if (next == offsets.size() || offsets[next] != offset || (!starts.empty() && starts.back() == next)) break;
      starts.push_back(next);
    }
    if (int64_t(starts.size()) == frames && starts.front() == 0) return true;
    starts.clear();
  }
  // Run-length frames have no mark of their start.
  if (uid == "1.2.840.10008.1.2.5") return false;
  for (size_t i = 0; i < fragments.size(); ++i) {
    Uint8* bytes = nullptr;
    if (fragments[i]->getLength() >= 2 && fragments[i]->getUint8Array(bytes).good() && bytes && bytes[0] == 0xFF &&
        bytes[1] == 0xD8)
      starts.push_back(i);
  }
  return int64_t(starts.size()) == frames && starts.front() == 0;
}

// The decoded frames in place of the compressed pixel data: a new element of the native bytes
// (words for more than 8 bits), the data set's transfer syntax after it.
bool putNativePixels(DcmDataset* data, const std::vector<uint8_t>& native, bool words, std::string* reason) {
  auto* fresh = new DcmPixelData(DCM_PixelData);
  OFCondition status;
  if (!words) {
    fresh->setVR(EVR_OB);
    status = fresh->putUint8Array(native.data(), Uint32(native.size()));
  } else {
    fresh->setVR(EVR_OW);
    status = fresh->putUint16Array(reinterpret_cast<const Uint16*>(native.data()), Uint32(native.size() / 2));
  }
  if (status.bad() || data->insert(fresh, OFTrue).bad()) {
    delete fresh;
    return fail(reason, "the decoded pixel data cannot be stored");
  }
  data->updateOriginalXfer();
  return true;
}

// The frames of encapsulated pixel data decoded by the toolkit's codec one at a time, each once. The
// codec is given a data set of the image's description (its plain 0028 elements) and the one frame's
// data as one fragment, so that its own walks of the fragments take a step or two, and never makes
// more than the frame: the native frames grow as the data give them, and a frame the data do not
// give ends the decoding there. What the codec changes in the description (the photometric
// interpretation and planar configuration of the frames it gives) goes to the data set with the new
// pixel data.
bool decodeFramesAlone(DcmDataset* data, DcmPixelSequence* sequence, E_TransferSyntax syntax, const std::string& uid,
                       const PixelDescription& d, std::string* reason) {
  std::vector<DcmPixelItem*> fragments;
  std::vector<size_t> starts;
  const std::vector<DcmPixelItem*> all = fragmentsOf(sequence);
  if (!frameStarts(sequence, all, d.frames, uid, fragments, starts)) {
    // The toolkit's codec tells the frames apart as it decodes them (run-length frames over several
    // fragments without an offset table), walking the list from its start for each: a few thousand
    // fragments at the most.
    if (all.size() > kFragmentsWalkedFromTheStart)
      return fail(reason, "the " + std::to_string(all.size()) + " fragments of the pixel data cannot be told apart into " +
                              std::to_string(d.frames) + " frames");
    return decodeWhole(data, uid, d.frames, reason);
  }
  std::vector<DcmElement*> description;
  for (DcmElement* e : elementsOf(data))
    if ((e->getGTag() == 0x0028 || e->getTag() == DCM_SOPClassUID) && e->getTag() != DCM_NumberOfFrames &&
        e->ident() != EVR_SQ && e->getLength() <= 1024)
      description.push_back(e);
  const std::string frameCount = std::to_string(d.frames);
  std::vector<uint8_t> native;
  int64_t nativeFrameBytes = 0;
  bool words = false;
  std::vector<std::unique_ptr<DcmElement>> changed;
  for (int64_t f = 0; f < d.frames; ++f) {
    const size_t first = starts[size_t(f)], end = size_t(f) + 1 < starts.size() ? starts[size_t(f) + 1] : fragments.size();
    uint64_t length = 0;
    for (size_t i = first; i < end; ++i) length += fragments[i]->getLength();
    DcmDataset frame;
    for (DcmElement* e : description) frame.insert(static_cast<DcmElement*>(e->clone()), OFTrue);
    auto* pixels = new DcmPixelData(DCM_PixelData);
    auto* frameSequence = new DcmPixelSequence(DCM_PixelSequenceTag);
    auto* item = new DcmPixelItem(DCM_PixelItemTag);
    frameSequence->insert(new DcmPixelItem(DCM_PixelItemTag));
    frameSequence->insert(item);
    pixels->putOriginalRepresentation(syntax, nullptr, frameSequence);
    frame.insert(pixels, OFTrue);
    frame.updateOriginalXfer();
    // The frame's fragments joined into the one fragment.
    Uint8* joined = nullptr;
    if (length > 0xFFFFFFFEu || item->createUint8Array(Uint32(length), joined).bad() || !joined)
      return fail(reason, "the data of frame " + std::to_string(f + 1) + " cannot be read");
    for (size_t i = first; i < end; ++i) {
      Uint8* value = nullptr;
      if (fragments[i]->getUint8Array(value).bad() || !value) return fail(reason, "unreadable pixel fragment");
      std::memcpy(joined, value, fragments[i]->getLength());
      joined += fragments[i]->getLength();
    }
    countDecodedFrames(1);
    const OFCondition status = frame.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    DcmElement* decoded = nullptr;
    Uint8* values = nullptr;
    if (status.bad() || !frame.canWriteXfer(EXS_LittleEndianExplicit) ||
        frame.findAndGetElement(DCM_PixelData, decoded).bad() || !decoded || decoded->getUint8Array(values).bad() || !values)
      return fail(reason, "frame " + std::to_string(f + 1) + " of " + frameCount + " cannot be decoded from its data (" +
                              (status.bad() ? status.text() : "no pixel data given") + ")");
    if (f == 0) {
      // The frames as the codec gives them (the photometric interpretation may have changed).
      PixelDescription given;
      std::string why;
      if (!describePixels(&frame, given, &why)) return fail(reason, "the decoded frame cannot be sized: " + why);
      nativeFrameBytes = given.bitsPerFrame() / 8;
      words = given.bitsAllocated > 8;
      if (given.bitsPerFrame() % 8 || nativeFrameBytes < 1 || d.frames > int64_t(0xFFFFFFFEu) / nativeFrameBytes)
        return fail(reason, "the decoded frames cannot be stored");
      native.reserve(size_t(nativeFrameBytes * d.frames));
      for (DcmElement* e : elementsOf(&frame)) {
        if (e->getTag() == DCM_PixelData || e->getTag() == DCM_NumberOfFrames) continue;
        DcmElement* before = nullptr;
        if (data->findAndGetElement(e->getTag(), before).bad() || !before || before->compare(*e) != 0)
          changed.emplace_back(static_cast<DcmElement*>(e->clone()));
      }
    }
    if (int64_t(decoded->getLength()) < nativeFrameBytes)
      return fail(reason, "frame " + std::to_string(f + 1) + " of " + frameCount + " gives fewer bytes than a frame holds");
    native.insert(native.end(), values, values + nativeFrameBytes);
  }
  for (std::unique_ptr<DcmElement>& e : changed)
    if (data->insert(e.get(), OFTrue).good()) e.release();
  return putNativePixels(data, native, words, reason);
}

std::atomic<uint64_t> g_framesDecoded{0};

}  // namespace

void countDecodedFrames(int64_t frames) { g_framesDecoded += uint64_t(std::max<int64_t>(frames, 0)); }

uint64_t framesDecoded() { return g_framesDecoded.load(); }

std::string transferSyntaxUid(DcmFileFormat& file) {
  std::string uid;
  if (DcmMetaInfo* meta = file.getMetaInfo(); meta && elementString(findElement(meta, TWKDCM_TAG(0x0002, 0x0010)), uid)) {
    while (!uid.empty() && (uid.back() == ' ' || uid.back() == '\0')) uid.pop_back();
    if (!uid.empty()) return uid;
  }
  const char* id = DcmXfer(file.getDataset()->getOriginalXfer()).getXferID();
  return id ? id : "";
}

std::string describeTransferSyntax(const std::string& uid) {
  const char* name = nullptr;
  if (uid == "1.2.840.10008.1.2.4.201") name = "High-Throughput JPEG 2000 Image Compression (Lossless Only)";
  else if (uid == "1.2.840.10008.1.2.4.202") name = "High-Throughput JPEG 2000 with RPCL Options Image Compression (Lossless Only)";
  else if (uid == "1.2.840.10008.1.2.4.203") name = "High-Throughput JPEG 2000 Image Compression";
  const DcmXfer xfer(uid.c_str());
  if (!name && xfer.getXfer() != EXS_Unknown) name = xfer.getXferName();
  return name ? uid + " (" + name + ")" : uid;
}

static bool decodeWithToolkit(DcmFileFormat& file, std::string* reason) {
  DcmDataset* data = file.getDataset();
  DcmElement* element = nullptr;
  if (data->findAndGetElement(DCM_PixelData, element).bad() || !element) return true;
  const std::string uid = transferSyntaxUid(file);
  const bool highThroughput = isHighThroughputJpeg2000(uid);
  if (!highThroughput && !uid.empty() && DcmXfer(uid.c_str()).getXfer() == EXS_Unknown)
    return fail(reason, "the transfer syntax " + uid + " is not supported");
  const E_TransferSyntax original = data->getOriginalXfer();
  if (!highThroughput && !DcmXfer(original).isEncapsulated()) return true;
  // The toolkit reads the high-throughput syntaxes as explicit little endian with an encapsulated
  // pixel sequence, which no codec of its own decodes.
  if (!highThroughput && !DcmCodecList::canChangeCoding(original, EXS_LittleEndianExplicit))
    return fail(reason, "no decoder reads the transfer syntax " + describeTransferSyntax(uid));
  DcmPixelSequence* sequence = nullptr;
  if (element && element->ident() == EVR_PixelData) {
    auto* pixelData = static_cast<DcmPixelData*>(element);
    E_TransferSyntax key = EXS_Unknown;
    const DcmRepresentationParameter* parameter = nullptr;
    pixelData->getOriginalRepresentationKey(key, parameter);
    if (pixelData->getEncapsulatedRepresentation(key, parameter, sequence).bad()) sequence = nullptr;
  }
  if (!sequence) return fail(reason, "the pixel data of " + describeTransferSyntax(uid) + " are not encapsulated");
  const std::string codecUid = uid.empty() ? DcmXfer(original).getXferID() : uid;
  // No decoder is given frames that have not been sized.
  if (!declaredFramesFit(data, sequence, codecUid, reason)) return false;
  std::string before;
  elementString(findElement(data, TWKDCM_TAG(0x0028, 0x0004)), before);
  PixelDescription d;
  describePixels(data, d, nullptr);
  if (highThroughput || isJpeg2000Syntax(codecUid)) {
    // Every frame's codestream decoded once, into the frames as they grow.
    std::vector<uint8_t> native;
    bool transformed = false;
    std::string why;
    if (!decodeJpeg2000Frames(data, sequence, native, transformed, &why))
      return fail(reason, describeTransferSyntax(uid) + ": " + why);
    return putNativePixels(data, native, d.bitsAllocated > 8, reason);
  }
  const bool decoded = d.frames > 1 || fragmentsOf(sequence).size() > 1
                           ? decodeFramesAlone(data, sequence, original, codecUid, d, reason)
                           : decodeWhole(data, uid, d.frames, reason);
  if (!decoded) return false;
  std::string after;
  elementString(findElement(data, TWKDCM_TAG(0x0028, 0x0004)), after);
  trimRight(before);
  trimRight(after);
  if (before.rfind("YBR_PARTIAL", 0) == 0 && after == "YBR_FULL") stretchPartialRange(data);
  return true;
}

bool decodeToNative(DcmFileFormat& file, std::string* reason) {
  return guardToolkit([&] { return decodeWithToolkit(file, reason); }, reason);
}

bool declaredFramesDecodable(const std::string& nativePath, std::string* reason, int64_t* decodingBytes) {
  if (decodingBytes) *decodingBytes = 0;
  DcmFileFormat file;
  PixelElement pixels;
  if (!readFileLazily(nativePath, file, &pixels, reason)) return false;
  if (!pixels.found || pixels.tag != TWKDCM_TAG(0x7FE0, 0x0010)) return true;
  DcmDataset* data = file.getDataset();
  DcmElement* element = nullptr;
  if (data->findAndGetElement(DCM_PixelData, element).bad()) element = nullptr;
  const std::string uid = transferSyntaxUid(file);
  if (!uid.empty() && !isHighThroughputJpeg2000(uid) && DcmXfer(uid.c_str()).getXfer() == EXS_Unknown)
    return fail(reason, "the transfer syntax " + uid + " is not supported");
  DcmPixelSequence* sequence = nullptr;
  if (element && element->ident() == EVR_PixelData) {
    auto* pixelData = static_cast<DcmPixelData*>(element);
    E_TransferSyntax key = EXS_Unknown;
    const DcmRepresentationParameter* parameter = nullptr;
    pixelData->getOriginalRepresentationKey(key, parameter);
    if (pixelData->getEncapsulatedRepresentation(key, parameter, sequence).bad()) sequence = nullptr;
  }
  if (sequence)
    return declaredFramesFit(data, sequence, uid.empty() ? DcmXfer(data->getOriginalXfer()).getXferID() : uid, reason,
                             decodingBytes);
  // Native pixel data hold the frames as they are: their length tells (the value stays in the file).
  PixelDescription d;
  std::string why;
  if (!describePixels(data, d, &why)) return fail(reason, why);
  const int64_t bits = d.bitsPerFrame();
  if (bits <= 0 || d.frames > int64_t(pixels.length) * 8 / bits)
    return fail(reason, "the pixel data are shorter than the image");
  if (decodingBytes) *decodingBytes = int64_t(pixels.length);
  return true;
}

bool PixelDescription::subsampled() const {
  return samples == 3 && (photometric == "YBR_FULL_422" || photometric == "YBR_PARTIAL_422");
}

int64_t PixelDescription::bitsPerFrame() const {
  const int64_t perPixel = subsampled() ? 2 : samples;
  return int64_t(rows) * columns * perPixel * bitsAllocated;
}

bool describePixels(DcmItem* data, PixelDescription& d, std::string* reason) {
  d = PixelDescription();
  if (!data) return fail(reason, "no data set");
  if (!findElement(data, TWKDCM_TAG(0x7FE0, 0x0010))) {
    if (findElement(data, tagOf(kFloatPixelData))) d.storage = PixelDescription::Storage::Float32;
    else if (findElement(data, tagOf(kDoubleFloatPixelData))) d.storage = PixelDescription::Storage::Float64;
  }
  double v = 0;
  if (!number(data, DCM_Rows, v) || !(v >= 1 && v <= 65535)) return fail(reason, "no valid number of rows");
  d.rows = int(v);
  if (!number(data, DCM_Columns, v) || !(v >= 1 && v <= 65535)) return fail(reason, "no valid number of columns");
  d.columns = int(v);
  d.samples = number(data, DCM_SamplesPerPixel, v) ? int(v) : 1;
  if (d.samples != 1 && d.samples != 3) return fail(reason, "unsupported samples per pixel");
  switch (d.storage) {
    case PixelDescription::Storage::Integer:
      if (!number(data, DCM_BitsAllocated, v)) return fail(reason, "no bits allocated");
      d.bitsAllocated = int(v);
      if (v != 1 && v != 8 && v != 16 && v != 32) return fail(reason, "unsupported bits allocated");
      break;
    case PixelDescription::Storage::Float32: d.bitsAllocated = 32; break;
    case PixelDescription::Storage::Float64: d.bitsAllocated = 64; break;
  }
  if (d.storage != PixelDescription::Storage::Integer && d.samples != 1)
    return fail(reason, "float pixel data of several samples are not supported");
  d.bitsStored = number(data, DCM_BitsStored, v) && v >= 1 && v <= d.bitsAllocated ? int(v) : d.bitsAllocated;
  d.highBit = number(data, DCM_HighBit, v) && v >= d.bitsStored - 1 && v < d.bitsAllocated ? int(v) : d.bitsStored - 1;
  d.isSigned = d.storage == PixelDescription::Storage::Integer && number(data, DCM_PixelRepresentation, v) && v == 1;
  d.planar = number(data, DCM_PlanarConfiguration, v) && v == 1;
  if (number(data, DCM_NumberOfFrames, v)) {
    if (!(v <= 2147483647.0)) return fail(reason, "no valid number of frames");
    d.frames = v >= 1 ? int64_t(v) : 1;
  }
  elementString(findElement(data, TWKDCM_TAG(0x0028, 0x0004)), d.photometric);
  while (!d.photometric.empty() && d.photometric.back() == ' ') d.photometric.pop_back();
  return true;
}

namespace {

// The stored value in the bits a sample's allocated bits hold it in, signed as the description says.
int64_t storedValue(const PixelDescription& d, uint64_t raw) {
  const int shift = d.highBit + 1 - d.bitsStored;
  const uint64_t stored = (raw >> shift) & ((uint64_t(1) << d.bitsStored) - 1);
  if (d.isSigned && ((stored >> (d.bitsStored - 1)) & 1)) return int64_t(stored) - (int64_t(1) << d.bitsStored);
  return int64_t(stored);
}

}  // namespace

void storedRow(const PixelDescription& d, const uint8_t* bytes, double* out) {
  const int W = d.columns;
  for (int x = 0; x < W; ++x) {
    uint64_t raw = 0;
    switch (d.bitsAllocated) {
      case 8: raw = bytes[x]; break;
      case 16: raw = uint64_t(bytes[2 * x] | (bytes[2 * x + 1] << 8)); break;
      default: {
        const uint8_t* s = bytes + 4 * size_t(x);
        raw = (uint64_t(s[3]) << 24) | (uint64_t(s[2]) << 16) | (uint64_t(s[1]) << 8) | s[0];
        break;
      }
    }
    out[x] = double(storedValue(d, raw));
  }
}

bool PixelReader::open(DcmFileFormat& file, std::string* reason) {
  DcmDataset* data = file.getDataset();
  bytes_ = nullptr;
  floats_ = nullptr;
  doubles_ = nullptr;
  if (!describePixels(data, d_, reason)) return false;
  const std::string& p = d_.photometric;
  const bool monochrome = p.empty() || p == "MONOCHROME1" || p == "MONOCHROME2";
  const bool colour = p == "RGB" || p == "YBR_FULL" || p == "YBR_FULL_422" || p == "YBR_PARTIAL_422";
  if ((d_.samples == 1 && !monochrome) || (d_.samples == 3 && !colour))
    return fail(reason, "the photometric interpretation " + (p.empty() ? std::string("(none)") : p) +
                            " of " + std::to_string(d_.samples) + " samples per pixel is not supported");
  if (d_.subsampled() && (d_.planar || d_.columns % 2))
    return fail(reason, "the photometric interpretation " + p + " needs interleaved samples and an even number of columns");
  DcmDataset* set = data;
  DcmElement* element = nullptr;
  const DcmTagKey key = d_.storage == PixelDescription::Storage::Float32   ? kFloatPixelData
                        : d_.storage == PixelDescription::Storage::Float64 ? kDoubleFloatPixelData
                                                                           : DCM_PixelData;
  if (set->findAndGetElement(key, element).bad() || !element) return fail(reason, "the file has no pixel data");
  bigEndian_ = DcmXfer(data->getOriginalXfer()).isBigEndian();
  words_ = false;
  OFCondition status = EC_IllegalCall;
  switch (d_.storage) {
    case PixelDescription::Storage::Float32: {
      Float32* values = nullptr;
      status = element->getFloat32Array(values);
      floats_ = values;
      break;
    }
    case PixelDescription::Storage::Float64: {
      Float64* values = nullptr;
      status = element->getFloat64Array(values);
      doubles_ = values;
      break;
    }
    case PixelDescription::Storage::Integer:
      if (d_.bitsAllocated > 8 && element->getVR() == EVR_OW) {
        Uint16* values = nullptr;
        status = element->getUint16Array(values);
        bytes_ = reinterpret_cast<const uint8_t*>(values);
        words_ = true;
      } else {
        Uint8* values = nullptr;
        status = element->getUint8Array(values);
        bytes_ = values;
      }
      break;
  }
  if (status.bad() || (!bytes_ && !floats_ && !doubles_)) return fail(reason, "the pixel data cannot be read");
  length_ = int64_t(element->getLength());
  // Compared by division: a damaged header's frame count times the frame size can overflow.
  const int64_t bits = d_.bitsPerFrame();
  if (bits <= 0 || d_.frames > length_ * 8 / bits)
    return fail(reason, "the pixel data are shorter than the image");
  return true;
}

int64_t PixelReader::sample(int64_t frame, int64_t index) const {
  const int64_t bit = d_.bitsPerFrame() * frame + index * d_.bitsAllocated;
  const uint8_t* s = bytes_ + (bit >> 3);
  uint64_t raw = 0;
  switch (d_.bitsAllocated) {
    case 1: raw = (s[0] >> (bit & 7)) & 1; break;
    case 8: raw = s[0]; break;
    case 16: raw = words_ || !bigEndian_ ? uint64_t(s[0] | (s[1] << 8)) : uint64_t((s[0] << 8) | s[1]); break;
    default:
      if (words_) {
        const uint64_t w0 = uint64_t(s[0] | (s[1] << 8)), w1 = uint64_t(s[2] | (s[3] << 8));
        raw = bigEndian_ ? (w0 << 16) | w1 : (w1 << 16) | w0;
      } else {
        raw = bigEndian_ ? (uint64_t(s[0]) << 24) | (uint64_t(s[1]) << 16) | (uint64_t(s[2]) << 8) | s[3]
                         : (uint64_t(s[3]) << 24) | (uint64_t(s[2]) << 16) | (uint64_t(s[1]) << 8) | s[0];
      }
      break;
  }
  return storedValue(d_, raw);
}

void PixelReader::row(int64_t frame, int y, double* out) const {
  const int W = d_.columns;
  const int64_t first = int64_t(y) * W;
  if (floats_ || doubles_) {
    const int64_t at = int64_t(d_.rows) * W * frame + first;
    if (floats_)
      for (int x = 0; x < W; ++x) out[x] = double(floats_[at + x]);
    else
      std::memcpy(out, doubles_ + at, size_t(W) * sizeof(double));
    return;
  }
  if (d_.samples == 1) {
    // The common layouts of 16-bit images read directly.
    if (d_.bitsAllocated == 16 && d_.bitsStored == 16 && d_.highBit == 15 && (words_ || !bigEndian_)) {
      const uint8_t* s = bytes_ + (int64_t(d_.rows) * W * frame + first) * 2;
      if (d_.isSigned) {
        for (int x = 0; x < W; ++x) {
          int16_t v;
          std::memcpy(&v, s + 2 * x, 2);
          out[x] = v;
        }
      } else {
        for (int x = 0; x < W; ++x) {
          uint16_t v;
          std::memcpy(&v, s + 2 * x, 2);
          out[x] = v;
        }
      }
      return;
    }
    for (int x = 0; x < W; ++x) out[x] = double(sample(frame, first + x));
    return;
  }
  const int64_t count = int64_t(d_.rows) * W;
  if (d_.subsampled()) {
    // Two pixels share four samples: Y of the first, Y of the second, then Cb and Cr.
    const double full = double((uint64_t(1) << d_.bitsStored) - 1);
    const double offset = 16.0 * (full + 1) / 256.0, range = 219.0 * (full + 1) / 256.0;
    for (int x = 0; x < W; ++x) {
      const double luma = double(sample(frame, (first + (x & ~1)) * 2 + (x & 1)));
      out[x] = isPartialRange(d_.photometric) ? std::clamp(std::round((luma - offset) * full / range), 0.0, full) : luma;
    }
    return;
  }
  const bool rgb = d_.photometric == "RGB";
  for (int x = 0; x < W; ++x) {
    const int64_t i = first + x;
    int64_t c[3];
    for (int s = 0; s < 3; ++s) c[s] = sample(frame, d_.planar ? s * count + i : i * 3 + s);
    // Full-range YCbCr carries the luminance in its first sample.
    out[x] = rgb ? double(std::llround(0.299 * double(c[0]) + 0.587 * double(c[1]) + 0.114 * double(c[2]))) : double(c[0]);
  }
}

bool PixelReader::frameBytes(int64_t frame, std::vector<uint8_t>& out) const {
  if (frame < 0 || frame >= d_.frames) return false;
  const int64_t bits = d_.bitsPerFrame();
  out.assign(size_t((bits + 7) / 8), 0);
  if (floats_ || doubles_) {
    const uint8_t* from = floats_ ? reinterpret_cast<const uint8_t*>(floats_) : reinterpret_cast<const uint8_t*>(doubles_);
    std::memcpy(out.data(), from + bits / 8 * frame, out.size());
    return true;
  }
  const int64_t firstBit = bits * frame;
  if (firstBit % 8 == 0) {
    std::memcpy(out.data(), bytes_ + firstBit / 8, out.size());
  } else {
    for (int64_t b = 0; b < bits; ++b) {
      const int64_t at = firstBit + b;
      if ((bytes_[at >> 3] >> (at & 7)) & 1) out[size_t(b >> 3)] |= uint8_t(1u << (b & 7));
    }
  }
  if (!bigEndian_ || d_.bitsAllocated < 16) return true;
  // Into little-endian order: words of the toolkit are in host order already; a 32-bit value still
  // has its two words in the file's order.
  const size_t width = size_t(d_.bitsAllocated / 8);
  for (size_t i = 0; i + width <= out.size(); i += width) {
    if (words_) {
      if (width == 4) {
        std::swap(out[i], out[i + 2]);
        std::swap(out[i + 1], out[i + 3]);
      }
    } else {
      std::reverse(out.begin() + long(i), out.begin() + long(i + width));
    }
  }
  return true;
}

}  // namespace twk::dicom
