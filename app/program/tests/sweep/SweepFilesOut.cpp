#include "SweepFilesOut.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <set>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dctk.h>
#include <nifti2_io.h>

#include "Vol.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace twk::sweep {

namespace fs = std::filesystem;

namespace {

bool nameEndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A file that begins with a Tarnwick document's header line (UTF-16LE "Tarnwick v.", any version).
bool isDocumentFile(const fs::path& path) {
  char head[22] = {};
  std::ifstream(path, std::ios::binary).read(head, sizeof head);
  static const char kHead[] = "Tarnwick v.";
  for (size_t i = 0; i + 1 < sizeof kHead; ++i)
    if (head[2 * i] != kHead[i] || head[2 * i + 1] != 0) return false;
  return true;
}

// A real volume of the size and spacing given, its voxels to be set.
std::shared_ptr<CVol> realVolume(int w, int h, int d, int t, double sx, double sy, double sz) {
  auto vol = std::make_shared<CVol>();
  vol->frame = PR_FrameCreate(FRM_REAL, 64, DIM3D{w, h, d, t}, true);
  vol->spc = SPC{sx, sy, sz};
  return vol;
}

// A NIfTI file's voxels, scaled as its header says.
std::shared_ptr<CVol> readNifti(const fs::path& path) {
  nifti_image* nim = nifti_image_read(path.c_str(), 1);
  if (!nim) return nullptr;
  std::shared_ptr<CVol> vol;
  const int64_t w = nim->nx, h = std::max<int64_t>(1, nim->ny), d = std::max<int64_t>(1, nim->nz),
                t = std::max<int64_t>(1, nim->nt);
  const bool sized = nim->data && w > 0 && w * h * d * t <= int64_t(nim->nvox) && w * h * d * t < (int64_t(1) << 28);
  if (sized) {
    const double slope = nim->scl_slope != 0 && std::isfinite(nim->scl_slope) ? nim->scl_slope : 1.0;
    const double inter = nim->scl_slope != 0 && std::isfinite(nim->scl_inter) ? nim->scl_inter : 0.0;
    auto at = [nim](size_t i, bool* known) -> double {
      *known = true;
      switch (nim->datatype) {
        case DT_UINT8: return static_cast<const uint8_t*>(nim->data)[i];
        case DT_INT8: return static_cast<const int8_t*>(nim->data)[i];
        case DT_UINT16: return static_cast<const uint16_t*>(nim->data)[i];
        case DT_INT16: return static_cast<const int16_t*>(nim->data)[i];
        case DT_UINT32: return static_cast<const uint32_t*>(nim->data)[i];
        case DT_INT32: return static_cast<const int32_t*>(nim->data)[i];
        case DT_FLOAT32: return static_cast<const float*>(nim->data)[i];
        case DT_FLOAT64: return static_cast<const double*>(nim->data)[i];
        default: *known = false; return 0;
      }
    };
    bool known = true;
    at(0, &known);
    if (known) {
      vol = realVolume(int(w), int(h), int(d), int(t), nim->dx, nim->dy, nim->dz);
      size_t i = 0;
      for (int k = 0; k < t; ++k)
        for (int z = 0; z < d; ++z)
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x, ++i) twk::setVoxelValue(vol->frame, x, y, z, k, at(i, &known) * slope + inter);
    }
  }
  nifti_image_free(nim);
  return vol;
}

// A ".time" set as its layout stands: UTF-8 lines "TWKTIME 1", "timepoints <T>", "dyndim <k>", then
// a line a time point of its member file's name (a file beside the set) and its nine dynamic values
// separated by tabs, the time first. The members read as NIfTI files, each one time point of the
// set's series, the times the set's. Null where the set or a member does not read, or the members
// do not lie on one grid.
std::shared_ptr<CVol> readTimeSet(const fs::path& path) {
  std::error_code error;
  if (fs::file_size(path, error) > (1u << 20)) return nullptr;
  std::ifstream in(path);
  std::string line;
  long timePoints = 0;
  if (!std::getline(in, line) || line != "TWKTIME 1" || !std::getline(in, line) ||
      std::sscanf(line.c_str(), "timepoints %ld", &timePoints) != 1 || timePoints < 1 || timePoints > 10000 || !std::getline(in, line) ||
      line.rfind("dyndim ", 0) != 0)
    return nullptr;
  std::vector<std::shared_ptr<CVol>> members;
  std::vector<DYNCRD> records;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const size_t tab = line.find('\t');
    const std::string name = line.substr(0, tab);
    if (tab == std::string::npos || name.empty() || name.find('/') != std::string::npos) return nullptr;
    DYNCRD record{};
    double* values = &record.time;
    const char* at = line.c_str() + tab;
    for (int k = 0; k < 9; ++k) {
      char* end = nullptr;
      values[k] = std::strtod(at, &end);
      if (end == at) return nullptr;
      at = end;
    }
    auto member = readNifti(path.parent_path() / name);
    if (!member || member->T() != 1 ||
        (!members.empty() && (member->W() != members[0]->W() || member->H() != members[0]->H() || member->D() != members[0]->D())))
      return nullptr;
    members.push_back(std::move(member));
    records.push_back(record);
  }
  if (long(members.size()) != timePoints) return nullptr;
  const CVol& first = *members[0];
  auto vol = realVolume(first.W(), first.H(), first.D(), int(members.size()), first.spc.x, first.spc.y, first.spc.z);
  for (size_t t = 0; t < members.size(); ++t)
    for (int z = 0; z < first.D(); ++z)
      for (int y = 0; y < first.H(); ++y)
        for (int x = 0; x < first.W(); ++x)
          twk::setVoxelValue(vol->frame, x, y, z, int(t), twk::voxelValue(members[t]->frame, x, y, z, 0));
  if (!vol->SetDynamicCoords(records.data(), int(records.size()))) return nullptr;
  return vol;
}

// One frame of a DICOM file: its pixels (rescaled), where it lies and its place among its series'.
struct DICOM_FRAME {
  std::string file;
  int rows = 0, columns = 0;
  std::vector<double> pixels;
  bool placed = false;               // its position is known
  std::array<double, 3> position{};  // of its first pixel, mm
  std::array<double, 6> orientation{1, 0, 0, 0, 1, 0};
  double spacing[2] = {1, 1};  // between rows, between columns
  double thickness = 0;
  int64_t order = 0;           // instance number, then the frame's place in its file
};

struct DICOM_FILE {
  std::string series;  // the series' UID
  std::vector<DICOM_FRAME> frames;
};

bool readFloats(DcmItem* item, const DcmTagKey& tag, double* out, int n) {
  for (int i = 0; i < n; ++i) {
    Float64 v = 0;
    if (!item || item->findAndGetFloat64(tag, v, unsigned(i), true).bad()) return false;
    out[i] = v;
  }
  return true;
}

// A DICOM file's frames; false where it is no DICOM image (or its pixels are of a kind not read).
bool readDicom(const fs::path& path, const std::string& where, DICOM_FILE* out) {
  static const bool registered = [] {
    DcmRLEDecoderRegistration::registerCodecs();
    return true;
  }();
  (void)registered;
  // A DICOM file: "DICM" after its preamble of 128 bytes.
  char head[132] = {};
  std::ifstream(path, std::ios::binary).read(head, sizeof head);
  if (std::memcmp(head + 128, "DICM", 4) != 0) return false;
  DcmFileFormat format;
  if (format.loadFile(path.c_str()).bad()) return false;
  DcmDataset* ds = format.getDataset();
  if (!ds || !ds->tagExists(DCM_PixelData)) return false;
  if (ds->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad()) return false;
  Uint16 rows = 0, columns = 0, bits = 0, signedPixels = 0, samples = 1;
  ds->findAndGetUint16(DCM_Rows, rows);
  ds->findAndGetUint16(DCM_Columns, columns);
  ds->findAndGetUint16(DCM_BitsAllocated, bits);
  ds->findAndGetUint16(DCM_PixelRepresentation, signedPixels);
  ds->findAndGetUint16(DCM_SamplesPerPixel, samples);
  if (!rows || !columns || samples != 1 || (bits != 8 && bits != 16 && bits != 32)) return false;
  Sint32 frames = 1;
  if (ds->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) frames = 1;
  const size_t plane = size_t(rows) * columns;
  const size_t count = plane * size_t(frames);
  const void* data = nullptr;
  unsigned long got = 0;
  if (bits == 8) {
    const Uint8* p = nullptr;
    if (ds->findAndGetUint8Array(DCM_PixelData, p, &got).bad()) return false;
    data = p;
  } else {
    // 16- and 32-bit pixels alike are held as words (OW): a 32-bit pixel is two, the low one first.
    const Uint16* p = nullptr;
    if (ds->findAndGetUint16Array(DCM_PixelData, p, &got).bad()) return false;
    if (bits == 32) got /= 2;
    data = p;
  }
  if (!data || got < count) return false;
  double slope = 1, intercept = 0;
  readFloats(ds, DCM_RescaleSlope, &slope, 1);
  readFloats(ds, DCM_RescaleIntercept, &intercept, 1);
  Sint32 instance = 0;
  ds->findAndGetSint32(DCM_InstanceNumber, instance);
  OFString series;
  ds->findAndGetOFString(DCM_SeriesInstanceUID, series);
  out->series = series.c_str();
  DICOM_FRAME shared;
  shared.file = where;
  shared.rows = rows;
  shared.columns = columns;
  shared.placed = readFloats(ds, DCM_ImagePositionPatient, shared.position.data(), 3);
  readFloats(ds, DCM_ImageOrientationPatient, shared.orientation.data(), 6);
  readFloats(ds, DCM_PixelSpacing, shared.spacing, 2);
  readFloats(ds, DCM_SliceThickness, &shared.thickness, 1);
  for (Sint32 f = 0; f < frames; ++f) {
    DICOM_FRAME frame = shared;
    frame.order = int64_t(instance) * 100000 + f;
    // A frame of many: its own position, where the file gives one per frame.
    DcmItem* group = nullptr;
    if (frames > 1 && ds->findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, f).good() && group) {
      DcmItem* placing = nullptr;
      if (group->findAndGetSequenceItem(DCM_PlanePositionSequence, placing, 0).good() && placing)
        frame.placed = readFloats(placing, DCM_ImagePositionPatient, frame.position.data(), 3);
    } else if (frames > 1) {
      frame.placed = false;
    }
    frame.pixels.resize(plane);
    for (size_t i = 0; i < plane; ++i) {
      const size_t k = size_t(f) * plane + i;
      double v = 0;
      if (bits == 8) v = signedPixels ? double(int8_t(static_cast<const Uint8*>(data)[k])) : double(static_cast<const Uint8*>(data)[k]);
      else if (bits == 16) v = signedPixels ? double(int16_t(static_cast<const Uint16*>(data)[k])) : double(static_cast<const Uint16*>(data)[k]);
      else {
        const Uint16* words = static_cast<const Uint16*>(data) + 2 * k;
        const uint32_t word = uint32_t(words[0]) | (uint32_t(words[1]) << 16);
        v = signedPixels ? double(int32_t(word)) : double(word);
      }
      frame.pixels[i] = v * slope + intercept;
    }
    out->frames.push_back(std::move(frame));
  }
  return true;
}

// The volume of a series' frames: the slices in the order of their positions along the normal of
// their planes, the frames of one position its time points in their order; frames of no position
// are slices in their order. Null where the frames do not make one grid.
std::shared_ptr<CVol> seriesVolume(std::vector<DICOM_FRAME> frames) {
  if (frames.empty()) return nullptr;
  const DICOM_FRAME& first = frames.front();
  for (const DICOM_FRAME& f : frames)
    if (f.rows != first.rows || f.columns != first.columns) return nullptr;
  std::stable_sort(frames.begin(), frames.end(), [](const DICOM_FRAME& a, const DICOM_FRAME& b) { return a.order < b.order; });
  const std::array<double, 6>& o = first.orientation;
  const std::array<double, 3> normal{o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
  const bool placed = std::all_of(frames.begin(), frames.end(), [](const DICOM_FRAME& f) { return f.placed; });
  // The slices' distances along the normal, each with its frames in order.
  std::vector<std::pair<double, std::vector<const DICOM_FRAME*>>> slices;
  for (const DICOM_FRAME& f : frames) {
    const double along = placed ? f.position[0] * normal[0] + f.position[1] * normal[1] + f.position[2] * normal[2]
                                : double(slices.size());
    auto it = std::find_if(slices.begin(), slices.end(), [along](const auto& s) { return std::fabs(s.first - along) < 1e-3; });
    if (it == slices.end() || !placed) slices.push_back({along, {&f}});
    else it->second.push_back(&f);
  }
  std::stable_sort(slices.begin(), slices.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t t = slices.front().second.size();
  for (const auto& s : slices)
    if (s.second.size() != t) return nullptr;
  const double between = slices.size() > 1 ? std::fabs(slices[1].first - slices[0].first) : first.thickness > 0 ? first.thickness : 1.0;
  auto vol = realVolume(first.columns, first.rows, int(slices.size()), int(t), first.spacing[1], first.spacing[0], between);
  for (size_t z = 0; z < slices.size(); ++z)
    for (size_t k = 0; k < t; ++k) {
      const DICOM_FRAME& f = *slices[z].second[k];
      for (int y = 0; y < f.rows; ++y)
        for (int x = 0; x < f.columns; ++x)
          twk::setVoxelValue(vol->frame, x, y, int(z), int(k), f.pixels[size_t(y) * f.columns + x]);
    }
  return vol;
}

// A list of vector ROIs as the program writes them (UTF-16LE lines "key=value": "Number of
// ROIs=n", then of each ROI its label, colour, time range and box) as a table: a row a ROI of its
// t0, t1, x0, x1, y0, y1, z0 and z1 (a volume of 8 x n voxels of 1 mm). Null where the file is no
// such list or holds fewer ROIs than it declares.
std::shared_ptr<CVol> readVectorRois(const fs::path& path) {
  std::error_code error;
  if (fs::file_size(path, error) > (1u << 20)) return nullptr;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) text += bytes[i + 1] == 0 ? bytes[i] : '?';
  if (!text.empty() && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) text.erase(0, 1);
  static const std::string head = "Number of ROIs=";
  if (text.rfind(head, 0) != 0) return nullptr;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  const long n = std::strtol(line.c_str() + head.size(), nullptr, 10);
  if (n < 1 || n > 10000) return nullptr;
  static const char* const kKeys[8] = {"t0", "t1", "x0", "x1", "y0", "y1", "z0", "z1"};
  std::vector<std::array<double, 8>> rows;
  std::array<double, 8> row{};
  int filled = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    if (key == "Roi Label") {
      row.fill(std::nan(""));
      filled = 0;
      continue;
    }
    for (int k = 0; k < 8; ++k)
      if (key == kKeys[k]) {
        row[size_t(k)] = std::strtod(line.c_str() + eq + 1, nullptr);
        if (++filled == 8) rows.push_back(row);
      }
  }
  if (long(rows.size()) < n) return nullptr;
  auto vol = realVolume(8, int(n), 1, 1, 1, 1, 1);
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < 8; ++k) twk::setVoxelValue(vol->frame, k, r, 0, 0, rows[size_t(r)][size_t(k)]);
  return vol;
}

// A Tarnwick document (version 17) as its layout stands, read here rather than by the program's
// reader, so that a writer and a reader of the program that agree on a wrong layout make no truth:
// a UTF-16LE header line, the background (int32), the saved view (57 bytes), the object count
// (int32), then each object by its int32 tag (2, 3, 4 rectangle and ellipse; 5 polyline; 6 arc;
// 8 set, a volume set holding its layer records; 9 volume layer), and after them the kinetic-model
// set-up block to the file's end. Of a layer: its 78-byte base record, its 26-byte display filter,
// its file title and unit as text lines, its 128-byte volume block (the spacing first), its frame
// ("TWKFRM01", kind, w h d t, bits per voxel, line bytes, voxel bytes, the voxels), the stored
// dynamics flag (and T records of 72 bytes), the header block's sizes and bytes.
struct DOCUMENT_LAYER {
  std::string set, name;
  std::shared_ptr<CVol> vol;
  bool inSet = true;  // a layer of a volume set (one at the document's top is of none)
};
struct DOCUMENT_READ {
  std::vector<DOCUMENT_LAYER> layers;
  std::vector<uint8_t> setup;  // the kinetic-model set-up block, its 4D byte cleared
};

class BYTES {
 public:
  explicit BYTES(std::string bytes) : bytes_(std::move(bytes)) {}
  bool take(void* out, uint64_t n) {
    if (n > bytes_.size() - at_) return false;
    if (out) std::memcpy(out, bytes_.data() + at_, size_t(n));
    at_ += size_t(n);
    return true;
  }
  template <class T>
  bool value(T* out) {
    return take(out, sizeof(T));
  }
  bool skip(uint64_t n) { return take(nullptr, n); }
  // A text line: UTF-16LE code units up to the line feed (0x000A); the characters below 128 kept.
  bool line(std::string* out) {
    out->clear();
    for (uint16_t unit = 0;;) {
      if (!value(&unit)) return false;
      if (unit == 0x000A) return true;
      out->push_back(unit < 128 ? char(unit) : '?');
    }
  }
  const char* rest(size_t* n) const {
    *n = bytes_.size() - at_;
    return bytes_.data() + at_;
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

constexpr uint64_t kBaseRecordBytes = 78, kStyleBytes = 36, kFilterBytes = 26, kVolumeBlockBytes = 128, kViewBytes = 57;
constexpr uint64_t kDynamicRecordBytes = 72;
// The set-up block's byte the writer sets from the document's layers (whether a series is in it).
constexpr size_t kSetupFourDByte = 20;

bool readDocumentLayer(BYTES& in, const std::string& set, DOCUMENT_READ* out, bool inSet = true) {
  std::string title, unit;
  double spacing[3] = {};
  if (!in.skip(kBaseRecordBytes + kFilterBytes) || !in.line(&title) || !in.line(&unit) || !in.value(&spacing) ||
      !in.skip(kVolumeBlockBytes - sizeof spacing))
    return false;
  char magic[8];
  int32_t kind = 0, dims[4] = {}, bits = 0;
  int64_t lineBytes = 0, voxelBytes = 0;
  if (!in.take(magic, 8) || std::memcmp(magic, "TWKFRM01", 8) != 0 || !in.value(&kind) || !in.value(&dims) || !in.value(&bits) ||
      !in.value(&lineBytes) || !in.value(&voxelBytes))
    return false;
  const bool known = (kind == FRM_ROI && bits == 1) || (kind == FRM_INT && (bits == 8 || bits == 16 || bits == 32)) ||
                     (kind == FRM_REAL && bits == 64);
  if (!known || dims[0] < 1 || dims[1] < 1 || dims[2] < 1 || dims[3] < 1 ||
      int64_t(dims[0]) * dims[1] * dims[2] * dims[3] > (int64_t(1) << 28) ||
      lineBytes != (bits == 1 ? (int64_t(dims[0]) + 15) / 16 * 2 : int64_t(dims[0]) * bits / 8) ||
      voxelBytes != lineBytes * dims[1] * dims[2] * dims[3])
    return false;
  auto vol = std::make_shared<CVol>();
  vol->frame = PR_FrameCreate(FRMTYPE(kind), bits, DIM3D{dims[0], dims[1], dims[2], dims[3]}, true);
  if (!vol->frame || vol->frame->lineBytes != lineBytes || !in.take(vol->frame->data, uint64_t(voxelBytes))) return false;
  vol->spc = SPC{spacing[0], spacing[1], spacing[2]};
  uint8_t storedDynamics = 0;
  int64_t headerBytes = 0, storedBytes = 0;
  if (!in.value(&storedDynamics) || (storedDynamics && !in.skip(uint64_t(dims[3]) * kDynamicRecordBytes)) || !in.value(&headerBytes) ||
      !in.value(&storedBytes) || storedBytes == 0 || !in.skip(uint64_t(storedBytes < 0 ? -storedBytes : storedBytes)))
    return false;
  out->layers.push_back({set, title, std::move(vol), inSet});
  return true;
}

bool readDocumentObject(BYTES& in, DOCUMENT_READ* out, int depth, int32_t tag);

bool readDocumentSet(BYTES& in, DOCUMENT_READ* out, int depth) {
  std::string name;
  uint8_t vectorRoi = 0;
  if (!in.skip(kBaseRecordBytes) || !in.line(&name) || !in.value(&vectorRoi)) return false;
  if (vectorRoi) {
    std::string label;
    // Its label; kind, shape, owner, t0 and t1 (int32); its box (six doubles).
    return in.line(&label) && in.skip(5 * 4 + 6 * 8);
  }
  int32_t active = 0, count = 0, cell = 0;
  uint8_t interlace = 0;
  if (!in.value(&active) || !in.value(&count) || !in.value(&interlace) || !in.value(&cell) || count < 0) return false;
  for (int32_t i = 0; i < count; ++i) {
    int32_t tag = 0;
    if (!in.value(&tag)) return false;
    if (tag == 9 ? !readDocumentLayer(in, name, out) : !readDocumentObject(in, out, depth + 1, tag)) return false;
  }
  return true;
}

// One object after its tag (a layer's is read by readDocumentLayer: only sets hold them).
bool readDocumentObject(BYTES& in, DOCUMENT_READ* out, int depth, int32_t tag) {
  if (depth > 4) return false;
  switch (tag) {
    case 2:
    case 3:
    case 4: return in.skip(4 * 8 + 4 + kStyleBytes);  // the rectangle, highlight and style
    case 6: return in.skip(4 + kStyleBytes + 4 * 8 + 2 * 8 + 2 * 8);  // highlight, style, rectangle, start and end
    case 5: {
      int32_t slice = 0, reserved = 0, contours = 0;
      uint8_t spline = 0, closed = 0;
      double tension = 0;
      if (!in.skip(kBaseRecordBytes) || !in.value(&slice) || !in.skip(3 * 8) || !in.value(&spline) || !in.value(&reserved) ||
          !in.value(&tension) || !in.value(&closed) || !in.value(&contours) || contours < 1 || contours > (1 << 20))
        return false;
      int64_t points = 0;
      for (int32_t c = 0; c < contours; ++c) {
        int32_t n = 0;
        if (!in.value(&n) || n < 0) return false;
        points += n;
      }
      return in.skip(uint64_t(points) * 16);
    }
    case 8: return readDocumentSet(in, out, depth);
    case 9: return readDocumentLayer(in, "", out, false);
    default: return false;
  }
}

bool readDocument(const fs::path& path, DOCUMENT_READ* out) {
  std::ifstream file(path, std::ios::binary);
  BYTES in(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
  std::string header;
  int32_t background = 0, count = 0;
  if (!in.line(&header) || header.rfind("Tarnwick v.17 document", 0) != 0 || !in.value(&background) || !in.skip(kViewBytes) ||
      !in.value(&count) || count < 0)
    return false;
  for (int32_t i = 0; i < count; ++i) {
    int32_t tag = 0;
    if (!in.value(&tag)) return false;
    // A layer at the document's top reads as a layer of no set.
    if (!readDocumentObject(in, out, 0, tag)) return false;
  }
  size_t n = 0;
  const char* rest = in.rest(&n);
  out->setup.assign(rest, rest + n);
  if (out->setup.size() > kSetupFourDByte) out->setup[kSetupFourDByte] = 0;
  return true;
}

}  // namespace

bool NamesFile(const std::string& pattern, const std::string& file) { return fnmatch(pattern.c_str(), file.c_str(), 0) == 0; }

std::vector<FILE_VOLUME> ReadWrittenVolumes(const fs::path& root, const std::vector<std::string>& files) {
  std::vector<FILE_VOLUME> out;
  // The series of single-frame DICOM files, by folder and series, in the order met.
  std::vector<std::pair<std::string, std::string>> seriesMet;
  std::map<std::pair<std::string, std::string>, std::vector<DICOM_FRAME>> seriesFrames;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> seriesFiles;
  for (const std::string& file : files) {
    const fs::path path = root / file;
    std::error_code error;
    if (!fs::is_regular_file(path, error) || fs::file_size(path, error) == 0) continue;
    if (isDocumentFile(path)) {
      DOCUMENT_READ doc;
      if (!readDocument(path, &doc)) continue;
      for (DOCUMENT_LAYER& layer : doc.layers)
        if (layer.inSet) out.push_back({file + ": " + layer.set + " > " + layer.name, {file}, std::move(layer.vol)});
      // The kinetic-model set-up the file holds, its bytes as a row of voxels (its 4D byte cleared).
      const std::vector<uint8_t>& block = doc.setup;
      if (!block.empty()) {
        auto vol = realVolume(int(block.size()), 1, 1, 1, 1, 1, 1);
        for (size_t i = 0; i < block.size(); ++i) twk::setVoxelValue(vol->frame, int(i), 0, 0, 0, block[i]);
        out.push_back({file + ": kinetic-model set-up", {file}, vol});
      }
      continue;
    }
    if (nameEndsWith(file, ".time")) {
      if (auto vol = readTimeSet(path)) out.push_back({file, {file}, vol});
      continue;
    }
    if (nameEndsWith(file, ".nii") || nameEndsWith(file, ".nii.gz")) {
      if (auto vol = readNifti(path)) out.push_back({file, {file}, vol});
      continue;
    }
    if (auto vol = readVectorRois(path)) {
      out.push_back({file, {file}, vol});
      continue;
    }
    DICOM_FILE dicom;
    if (!readDicom(path, file, &dicom)) continue;
    if (dicom.frames.size() > 1) {
      if (auto vol = seriesVolume(dicom.frames)) out.push_back({file, {file}, vol});
      continue;
    }
    const std::pair<std::string, std::string> key{fs::path(file).parent_path().string(), dicom.series};
    if (!seriesFrames.count(key)) seriesMet.push_back(key);
    for (DICOM_FRAME& f : dicom.frames) seriesFrames[key].push_back(std::move(f));
    seriesFiles[key].push_back(file);
  }
  for (const auto& key : seriesMet) {
    const std::vector<std::string>& of = seriesFiles[key];
    if (auto vol = seriesVolume(seriesFrames[key]))
      out.push_back({of.front() + " (a series of " + std::to_string(of.size()) + " files)", of, vol});
  }
  return out;
}

bool ReadStoredHeaderNumber(const std::vector<uint8_t>& block, unsigned group, unsigned element, double* value) {
  uint64_t length = 0;
  if (block.size() < 8) return false;
  std::memcpy(&length, block.data(), 8);
  if (length == 0 || length > block.size() - 8) return false;
  DcmInputBufferStream stream;
  stream.setBuffer(block.data() + 8, offile_off_t(length));
  stream.setEos();
  DcmFileFormat format;
  format.transferInit();
  const OFCondition read = format.read(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
  format.transferEnd();
  Float64 number = 0;
  if (read.bad() || !format.getDataset() ||
      format.getDataset()->findAndGetFloat64(DcmTagKey(Uint16(group), Uint16(element)), number).bad())
    return false;
  *value = number;
  return true;
}

std::vector<FILE_MEASURE> MeasureWrittenFiles(const std::vector<GRID_TRUTH>& truths, const std::vector<FILE_VOLUME>& volumes) {
  std::vector<FILE_MEASURE> out;
  for (const GRID_TRUTH& truth : truths) {
    if (truth.file.empty()) continue;
    for (const FILE_VOLUME& v : volumes) {
      const bool named = std::any_of(v.files.begin(), v.files.end(), [&](const std::string& f) { return NamesFile(truth.file, f); });
      if (!named || !v.vol || !OnGridOf(truth, *v.vol)) continue;
      out.push_back({truth.name, v.where, MeasureAgainst(truth, *v.vol)});
    }
  }
  return out;
}

}  // namespace twk::sweep
