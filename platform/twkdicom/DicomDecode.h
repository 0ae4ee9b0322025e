#pragma once
// Pixel data of a DICOM file turned into native form (uncompressed, little endian), for the readers
// of TwkDicom and of the imaging core's DICOM family. The toolkit's types are only forward-declared,
// so that this header can be included without them.
//
// Decoders: JPEG, JPEG-LS and RLE of the toolkit, and JPEG 2000 through OpenJPEG: the Part 1
// syntaxes (lossless only, and lossless or lossy) as a codec registered beside the toolkit's own
// (TWKDCM_DJDecodeRegister), the high-throughput syntaxes, which the toolkit cannot name, decoded
// here directly from the pixel fragments.

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "DicomNesting.h"

struct opj_image;
class DcmFileFormat;
class DcmItem;
class DcmPixelSequence;

namespace twk::dicom {

// The cause given for a file on which the toolkit threw while it read it or decoded it: the
// toolkit's own words (what its exception says, null for an exception of no known kind).
std::string toolkitFailure(const char* what);

// Runs a step that hands a file's bytes to the toolkit (a read, a decode) and gives its result. The
// toolkit throws on some damaged files (a value it shortens as it reads a directory record sends a
// string index out of range): such a throw ends the step with false and the cause in *reason, so
// that the reader refuses the file like any other damaged one. Running out of memory (std::bad_alloc,
// a container's std::length_error) goes on to the callers, whose own paths tell it.
template <class Step>
bool guardToolkit(Step&& step, std::string* reason) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::length_error&) {
    throw;
  } catch (const std::exception& error) {
    if (reason) *reason = toolkitFailure(error.what());
  } catch (...) {
    if (reason) *reason = toolkitFailure(nullptr);
  }
  return false;
}

// How much of a file readFile takes into memory: the header (the data set before the pixel data
// group), the header with large values left in the file (read on demand), or everything.
enum class ReadExtent { Header, Lazy, Whole };
// Reads a DICOM file with the toolkit. A data set that its writer encoded in implicit VR little
// endian under a meta header naming an explicit little-endian syntax (JPEG Baseline, for one), which
// the toolkit takes for a truncated file, is read as it was written; its encapsulated pixel data
// keep the meta header's syntax. False with the toolkit's cause (what it threw included).
bool readFile(const std::string& nativePath, DcmFileFormat& file, ReadExtent extent, std::string* reason);
// A lazy read that also gives the file's pixel data element (its length as the toolkit gives it,
// or as stored for a deflated data set). A deflated data set cannot leave its values in the file
// (its stream cannot be sought back to them): read lazily, the toolkit would inflate and keep all
// of it. It is read up to its pixel data instead, and the walk of the file describes them.
bool readFileLazily(const std::string& nativePath, DcmFileFormat& file, PixelElement* pixels, std::string* reason);

// One header of the stored form (TWKDCM_SaveHeaders: a DICOM file in Explicit VR Little Endian
// without pixel data, length bytes long) read into file, with the checks of TWKDCM_LoadHeaders:
// every length within the bytes before the toolkit reads them, and a data set that looks like
// DICOM. False for a header that TWKDCM_LoadHeaders refuses.
bool readStoredHeader(const uint8_t* bytes, uint64_t length, DcmFileFormat& file);
// Appends the stored form of the file (its 64-bit little-endian length, then the header) to out, as
// TWKDCM_SaveHeaders writes it; writing updates the file's meta information. False when the
// toolkit cannot write it (out as it was).
bool appendStoredHeader(DcmFileFormat& file, std::vector<uint8_t>& out);
// Whether the file's meta information holds no sequence. Writing the file recomputes the meta
// information's group length through every sequence there, a cost that doubles with each level of
// nesting: a file whose meta information took in a sequence (its group length stretched over the
// data set) is not written (appendStoredHeader refuses it).
bool metaInformationHoldsNoSequence(DcmFileFormat& file);

// Decodes the file's pixel data (7FE0,0010) into native form in place, each frame once (the frames
// of a multi-frame image one at a time, so that the memory taken follows the frames the data give).
// Float pixel data and native data are left as they are. Decoding that changes the colour model writes the new photometric
// interpretation: JPEG 2000 with a colour transform gives RGB; JPEG's YCbCr stays YCbCr at full
// resolution (YBR_FULL, partial range stretched to the full one). False, with the cause, when
// the transfer syntax has no decoder here (the cause names its UID and name) or the decoder fails.
bool decodeToNative(DcmFileFormat& file, std::string* reason);
// Whether the frames the header of a file declares can be read from it, checked before memory is
// taken for them: for encapsulated pixel data, as decodeToNative checks them before it decodes (the
// declared bytes, rows x columns x samples x bytes x frames, within what the fragments can hold at
// the codec's best, what a pixel data element holds, and the memory free); native pixel data must
// be as long as the frames. Reads the header and the values' lengths, not their data. True without
// pixel data; false with the cause (the toolkit's for a file it cannot read, a transfer syntax that
// no decoder reads).
// *decodingBytes (optional) tells the memory the decoding of the file takes, its native pixel data
// alone for a native file.
bool declaredFramesDecodable(const std::string& nativePath, std::string* reason, int64_t* decodingBytes = nullptr);

// The transfer syntax of a file: the meta header's UID, else the one the data set was read in.
std::string transferSyntaxUid(DcmFileFormat& file);
// "UID (name)" of a transfer syntax, the name when the toolkit or this library knows it.
std::string describeTransferSyntax(const std::string& uid);
// The high-throughput JPEG 2000 syntaxes (lossless, lossless RPCL, and lossy).
bool isHighThroughputJpeg2000(const std::string& uid);

// One decoded JPEG 2000 image, its samples held by the decoder's own image (32 bits each, not
// copied): sample(c, i) is component c of pixel i, pixels row by row.
struct Jpeg2000Image {
  int width = 0, height = 0, components = 0, precision = 0;
  bool isSigned = false;
  std::shared_ptr<opj_image> decoded;  // the decoder's image
  std::vector<const int32_t*> planes;  // each component's width x height samples, in decoded
  int32_t sample(int c, int64_t i) const { return planes[size_t(c)][i]; }
};
// Decodes a JPEG 2000 codestream or JP2 file (Part 1 or high-throughput). An expected width or
// height above 0 is checked against the header before the samples are decoded. False with the cause.
bool decodeJpeg2000(const uint8_t* bytes, size_t length, Jpeg2000Image& image, std::string* reason,
                    int expectedWidth = 0, int expectedHeight = 0);
// How many frames this process has given a decoder (each frame of a file once, whatever its codec),
// for the tests and benchmarks of what decoding costs.
uint64_t framesDecoded();
// Every frame of a JPEG 2000 pixel sequence as native little-endian bytes, the data set's image
// description (rows, columns, samples, bits allocated, frames) deciding the layout. A colour
// transform undone by the decoder sets the photometric interpretation to RGB (colourTransformed).
bool decodeJpeg2000Frames(DcmItem* dataset, DcmPixelSequence* sequence, std::vector<uint8_t>& native,
                          bool& colourTransformed, std::string* reason);

// The pixel layout of an image as its header describes it.
struct PixelDescription {
  enum class Storage { Integer, Float32, Float64 };  // Pixel Data, Float Pixel Data, Double Float Pixel Data
  Storage storage = Storage::Integer;
  int rows = 0, columns = 0, samples = 1, bitsAllocated = 0, bitsStored = 0, highBit = 0;
  bool isSigned = false, planar = false;
  int64_t frames = 1;
  std::string photometric;
  // Colour with the chroma of two neighbouring pixels shared (YBR_FULL_422, YBR_PARTIAL_422): four
  // samples per two pixels.
  bool subsampled() const;
  int64_t bitsPerFrame() const;
};
// Reads the layout from the header (pixel data need not be loaded): the storage from the pixel data
// element present, rows, columns, samples, bits, sign, frames. False with the cause for a layout
// that cannot be read (no size, unsupported bits or samples, a frame count out of range).
bool describePixels(DcmItem* data, PixelDescription& description, std::string* reason);

// A row of a one-sample integer image (8, 16 or 32 bits allocated) from its bytes as a little-endian
// native file holds them: the stored values, signed as the description says, without rescale (what
// PixelReader::row gives of such an image).
void storedRow(const PixelDescription& d, const uint8_t* bytes, double* out);

// The native pixel data of a data set (after decodeToNative) read row by row.
class PixelReader {
 public:
  // False with the cause: no pixel data, a layout or photometric interpretation that cannot be read
  // (PALETTE COLOR, YBR_ICT and YBR_RCT left undecoded), pixel data shorter than the frames.
  bool open(DcmFileFormat& file, std::string* reason);
  const PixelDescription& description() const { return d_; }
  // Row y of a frame as values: stored values (signed as the header says, without rescale) of
  // monochrome images, the luma of colour images (0.299 R + 0.587 G + 0.114 B, rounded, of RGB; the
  // stored Y of every YCbCr form, partial-range Y stretched to the full range), float values as
  // they are.
  void row(int64_t frame, int y, double* out) const;
  // The bytes of one frame as a little-endian native file holds them (bit-exact for 1-bit data).
  bool frameBytes(int64_t frame, std::vector<uint8_t>& out) const;

 private:
  int64_t sample(int64_t frame, int64_t index) const;  // stored value of sample index of a frame
  PixelDescription d_;
  const uint8_t* bytes_ = nullptr;  // integer samples (words in host order when words_)
  const float* floats_ = nullptr;
  const double* doubles_ = nullptr;
  int64_t length_ = 0;              // bytes of the pixel data
  bool words_ = false, bigEndian_ = false;
};

// Registration of the JPEG 2000 codec with the toolkit (called under TWKDCM_DJDecodeRegister's count).
void registerJpeg2000Codec();
void cleanupJpeg2000Codec();

}  // namespace twk::dicom
