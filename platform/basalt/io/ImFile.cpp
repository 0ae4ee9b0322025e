// The program's own ".im" volume file and ".time" 4D sets; layouts in ImageFiles.h.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "TextCodec.h"
#include "TextLines.h"
#include "TwkMem.h"
#include "volume/Vol.h"
#include "io/ImageData.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"

namespace twk::io {
namespace {

// Eight-byte signature at the start of every .im file; readIm compares exactly these bytes before
// trusting any other field.
constexpr char kImMagic[8] = {'T', 'W', 'K', 'I', 'M', '0', '1', '\n'};
// Size of the fixed header part. readIm reads it at fixed offsets: size 8, kind 12, bits 16,
// dimensions 20, spacing 36, orientation 60, modality 108, filter 112, counts 140 and 144, byte
// sizes 148 and 156, dynamic dimension 164, unit length 168.
constexpr int kImFixedBytes = 172;
// Must be the whole first line of a .time list; readTimeSet compares the line for equality.
constexpr const char* kTimeMagic = "TWKTIME 1";

// Appends the value's raw bytes in host byte order, with no conversion, so the header layout
// follows the writing machine.
template <class T>
void put(std::vector<uint8_t>& out, const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// Copies through memcpy so fields at unaligned header offsets can be read without an unaligned
// access.
template <class T>
T get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Writes bytes to path through a temporary file renamed over it when complete.
void writeAtomically(const CString& path, const std::vector<const std::vector<uint8_t>*>& parts, const uint8_t* tail,
                     int64_t tailBytes) {
  const std::string target = twk::pathToNative(path);
  const std::string temp = target + ".~save" + std::to_string(::getpid());
  FILE* fp = std::fopen(temp.c_str(), "wb");
  if (!fp) throw IoError{L"unable to create the file"};
  bool ok = true;
  // Once a write fails, the short-circuit skips the remaining writes; empty parts are skipped
  // without calling fwrite.
  for (const auto* part : parts)
    ok = ok && (part->empty() || std::fwrite(part->data(), 1, part->size(), fp) == part->size());
  ok = ok && (tailBytes == 0 || std::fwrite(tail, 1, size_t(tailBytes), fp) == size_t(tailBytes));
  // fclose comes first so the file is closed even after a failed write, and flush errors still
  // count as failures.
  ok = (std::fclose(fp) == 0) && ok;
  // On any failure the temporary file is removed and the existing target is left untouched; only a
  // complete file replaces it.
  if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
    std::remove(temp.c_str());
    throw IoError{L"unable to write the file (disk full or no permission?)"};
  }
}

// Any kind other than the .im and Analyze kinds gets the NIfTI extension.
CString memberExtension(int kind) { return kind == RAWFILE_IM ? L"im" : kind == RAWFILE_ANALYZE ? L"img" : L"nii"; }

}  // namespace

void writeIm(const CString& path, const WriteRequest& r) {
  requireReplaceableImage(path);
  checkDimensions(r.dim);
  // The unit is stored as UTF-16LE, so its byte size is twice its code-unit count (see the count
  // written below).
  const std::string unit = twk::toUtf16LE(r.unit.wstr());
  const bool withPositions = r.firstPos != nullptr;
  // Slice positions are stored only when a first position is given, and then one per slice;
  // dynamic records, one per time point, only when dyn is given.
  const int32_t P = withPositions ? r.dim.d : 0;
  const int32_t Q = r.dyn ? r.dim.t : 0;
  const int64_t voxelBytes = checkedProduct({r.lineBytes, r.dim.h, r.dim.d, r.dim.t}, L"voxel data");
  std::vector<uint8_t> h;
  for (char c : kImMagic) h.push_back(uint8_t(c));
  // Fixed part plus unit bytes, 24 per position (three doubles) and 72 per dynamic record (nine
  // doubles). For example, unit "mm" (4 bytes) and 4 positions give 172 + 4 + 96 = 272.
  const int32_t headerBytes = int32_t(kImFixedBytes + unit.size() + 24 * size_t(P) + 72 * size_t(Q));
  put(h, headerBytes);
  put(h, int32_t(r.kind));
  put(h, int32_t(r.bitsPerVoxel));
  put(h, r.dim);
  put(h, r.spc);
  // Without an orientation, rows run along x and columns along y.
  static const double kDefault[6] = {1, 0, 0, 0, 1, 0};
  const double* o = r.orient ? r.orient : kDefault;
  for (int i = 0; i < 6; ++i) put(h, o[i]);
  put(h, int32_t(r.modality));
  put(h, r.filter ? *r.filter : PR_VIEWFILT{});
  // Two zero bytes after the filter so the counts start at offset 140, where readIm expects them.
  put(h, int16_t(0));
  put(h, P);
  put(h, Q);
  put(h, voxelBytes);
  put(h, r.lineBytes);
  put(h, int32_t(r.dynDim));
  put(h, int32_t(unit.size() / 2));
  h.insert(h.end(), unit.begin(), unit.end());
  if (withPositions) {
    // Positions of every slice along the slice direction (from the last position when given).
    DPOINT3D step{};
    // With a last position, the step spreads the distance over d-1 gaps: first z 0, last z 9 and 4
    // slices give a step of 3.
    if (r.lastPos && r.dim.d > 1) {
      step = {(r.lastPos->x - r.firstPos->x) / (r.dim.d - 1), (r.lastPos->y - r.firstPos->y) / (r.dim.d - 1),
              (r.lastPos->z - r.firstPos->z) / (r.dim.d - 1)};
    } else {
      // The cross product of the row and column directions gives the slice normal; with the
      // default orientation it is (0,0,1), so each slice lies spc.z further along z.
      double n[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
      step = {n[0] * r.spc.z, n[1] * r.spc.z, n[2] * r.spc.z};
    }
    for (int k = 0; k < P; ++k)
      put(h, DPOINT3D{r.firstPos->x + k * step.x, r.firstPos->y + k * step.y, r.firstPos->z + k * step.z});
  }
  for (int t = 0; t < Q; ++t) put(h, r.dyn[t]);
  // Guards against the puts above drifting from the declared size that readers check exactly.
  if (int64_t(h.size()) != headerBytes) throw IoError{L"internal header size mismatch"};
  writeAtomically(path, {&h}, r.values, voxelBytes);
}

void readIm(const CString& path, ImageData& image, bool headerOnly) {
  // Shared so the deferred voxel reader can keep the file open after this function returns.
  auto input = std::make_shared<InputFile>(path);
  InputFile& in = *input;
  uint8_t f[kImFixedBytes];
  in.read(f, kImFixedBytes, L".im header");
  if (std::memcmp(f, kImMagic, 8) != 0) throw IoError{L"not a .im volume file"};
  const int32_t headerBytes = get<int32_t>(f + 8);
  const auto kind = FRMTYPE(get<int32_t>(f + 12));
  const int32_t bpv = get<int32_t>(f + 16);
  image.dim = get<DIM3D>(f + 20);
  image.spc = get<SPC>(f + 36);
  for (int i = 0; i < 6; ++i) image.orient[i] = get<double>(f + 60 + 8 * i);
  image.modality = get<int32_t>(f + 108);
  image.filter = get<PR_VIEWFILT>(f + 112);
  const int32_t P = get<int32_t>(f + 140), Q = get<int32_t>(f + 144);
  const int64_t voxelBytes = get<int64_t>(f + 148), lineBytes = get<int64_t>(f + 156);
  const int32_t units = get<int32_t>(f + 168);
  checkDimensions(image.dim);
  const bool kindOk = (kind == FRM_ROI && bpv == 1) || (kind == FRM_INT && (bpv == 8 || bpv == 16 || bpv == 32)) ||
                      (kind == FRM_REAL && bpv == 64);
  if (!kindOk) throw IoError{L"unknown voxel kind or bits per voxel"};
  // A count is either absent or exactly one per slice or time point. The unit cap bounds the rest
  // of the header before any read.
  if ((P != 0 && P != image.dim.d) || (Q != 0 && Q != image.dim.t) || units < 0 || units > 4096)
    throw IoError{L"inconsistent header counts"};
  // An exact match, computed in 64 bits, means the rest buffer holds precisely the unit, positions
  // and records, so the copies below stay inside it.
  if (int64_t(headerBytes) != kImFixedBytes + 2 * int64_t(units) + 24 * int64_t(P) + 72 * int64_t(Q))
    throw IoError{L"inconsistent header size"};
  if (lineBytes != PR_VolLineSize(image.dim.w, bpv)) throw IoError{L"line size does not match the width"};
  if (voxelBytes != checkedProduct({lineBytes, image.dim.h, image.dim.d, image.dim.t}, L"voxel data"))
    throw IoError{L"voxel byte count does not match the dimensions"};
  if (!(image.spc.x > 0 && image.spc.y > 0 && image.spc.z > 0)) throw IoError{L"invalid spacing"};
  // The counts declare the header's size: the file must hold it, and the voxels after it, before
  // anything of that size is made.
  in.require(int64_t(headerBytes - kImFixedBytes) + voxelBytes, L".im header and voxel data");
  const std::vector<uint8_t> rest = in.readVector(headerBytes - kImFixedBytes, L".im header");
  image.unit = CString(twk::fromUtf16LE(rest.data(), size_t(units) * 2, false));
  const uint8_t* p = rest.data() + 2 * units;
  if (P) {
    image.positions.resize(size_t(P));
    std::memcpy(image.positions.data(), p, size_t(P) * 24);
    image.hasGeometry = true;
    p += 24 * P;
  }
  if (Q) {
    image.dyn.resize(size_t(Q));
    std::memcpy(image.dyn.data(), p, size_t(Q) * 72);
  }
  // When only the header is wanted, the caller runs this later through image.readVoxels. It reads
  // in 4 MiB (4194304-byte) blocks.
  auto readVoxels = [input, kind, bpv, voxelBytes](ImageData& target) {
    input->require(voxelBytes, L"voxel data");
    // Filled by the read, its pages taken as the bytes arrive (a compressed file's bound is far
    // above what it holds).
    bool resident = false;
    target.frame = newUnfilledFrame(kind, bpv, target.dim, &resident);
    input->readBlocks(target.frame->data, voxelBytes, int64_t(4) << 20, L"voxel data", [](uint8_t*, int64_t) {},
                      !resident);
  };
  if (headerOnly) {
    image.readVoxels = readVoxels;
    return;
  }
  readVoxels(image);
}

void writeTimeSet(const CString& path, const WriteRequest& r, int memberKind) {
  checkDimensions(r.dim);
  requireReplaceableImage(path);
  const CString folder = PR_GetFileFolder(path);
  const CString title = PR_GetFileTitleName(path);
  std::ostringstream list;
  // The list starts with three lines: the signature, the time-point count and the dynamic
  // dimension.
  list << kTimeMagic << "\ntimepoints " << r.dim.t << "\ndyndim " << int(r.dynDim) << "\n";
  // Seventeen significant digits let each double read back unchanged.
  list.precision(17);
  const int64_t perTime = r.lineBytes * r.dim.h * r.dim.d;
  for (int t = 0; t < r.dim.t; ++t) {
    CString member;
    // For example, title "scan", time point 7 and the .im kind give "scan_t0007.im".
    member.Format(L"%s_t%04d.%s", title.GetString(), t, memberExtension(memberKind).GetString());
    // Each member is a one-time-point copy of the request, pointing at its own slice of the voxel
    // data and its own dynamic record.
    WriteRequest one = r;
    one.dim.t = 1;
    one.values = r.values + t * perTime;
    one.dyn = r.dyn ? r.dyn + t : nullptr;
    const CString memberPath = PR_JoinPath(folder, member);
    if (memberKind == RAWFILE_IM) writeIm(memberPath, one);
    else writeNifti(memberPath, one, memberKind == RAWFILE_ANALYZE);
    list << member.toUtf8();
    DYNCRD d{};
    if (r.dyn) d = r.dyn[t];
    else d.time = t;
    // The record is written as nine consecutive doubles starting at time. Without dyn, only the
    // time is set, to the index, and the other eight are zero.
    const double* v = &d.time;
    for (int k = 0; k < 9; ++k) list << '\t' << v[k];
    list << '\n';
  }
  const std::string text = list.str();
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // The list is written after all members, so it never names a member that was not written.
  writeAtomically(path, {&bytes}, nullptr, 0);
}

CVol* readTimeSet(const CString& path, bool headerOnly, DIM3D* dimOut, SPC* spcOut, bool show) {
  TextLines file(twk::pathToNative(path), TextLines::kMemberLine);
  if (!file.isOpen()) throw IoError{L"file does not exist or cannot be read"};
  // Returns null at the end of the file; a read fault throws with the line number.
  auto nextLine = [&]() -> const std::string* {
    const std::string* line = file.next();
    if (file.failed()) throw IoError{FmtStr(L"line %I64d ", file.lineNumber()) + file.fault()};
    return line;
  };
  int timepoints = 0, dyndim = 0;
  const std::string* line = nextLine();
  if (!line || *line != kTimeMagic) throw IoError{L"not a .time set"};
  line = nextLine();
  if (!line || std::sscanf(line->c_str(), "timepoints %d", &timepoints) != 1 || timepoints < 1 || timepoints > 1000000)
    throw IoError{L"invalid number of time points"};
  line = nextLine();
  if (!line || std::sscanf(line->c_str(), "dyndim %d", &dyndim) != 1) throw IoError{L"invalid dynamic dimension"};
  // Room for the declared members, taken as the lines fill it (the pages of a reservation are not
  // the process's until written): no copies as the lists grow.
  std::vector<std::string> names;
  std::vector<DYNCRD> dyn;
  names.reserve(size_t(timepoints));
  dyn.reserve(size_t(timepoints));
  // Blank lines are skipped. The excess check comes before the push, so the lists never outgrow
  // their reservation.
  while ((line = nextLine())) {
    if (line->empty()) continue;
    if (int(names.size()) == timepoints) throw IoError{L"the number of member files differs from the time points"};
    // A member is a file beside the set: a name of a folder's entry (at most NAME_MAX bytes), then
    // its nine dynamic values.
    const size_t tab = line->find('\t');
    std::string name = line->substr(0, tab);
    // With no slash and no "..", a joined member path stays inside the set's folder.
    if (name.empty() || name.size() > NAME_MAX || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos)
      throw IoError{L"invalid member line"};
    DYNCRD d{};
    double* v = &d.time;
    // Parsing starts at the tab, which strtod skips as leading space. A line without a tab parses
    // an empty string and fails, so each line needs nine numbers.
    const char* at = tab == std::string::npos ? "" : line->c_str() + tab;
    for (int k = 0; k < 9; ++k) {
      char* end = nullptr;
      v[k] = std::strtod(at, &end);
      if (end == at) throw IoError{L"invalid dynamic values in a member line"};
      at = end;
    }
    names.push_back(std::move(name));
    dyn.push_back(d);
  }
  if (int(names.size()) != timepoints) throw IoError{L"the number of member files differs from the time points"};
  // Every member is there and is a volume (not a set itself) before any is read, and a file named at
  // several time points is read once (by its name, then by its identity): a list of a million lines
  // costs a look at each line and each file, not a million reads.
  const CString folder = PR_GetFileFolder(path);
  auto member = [&](size_t t) { return PR_JoinPath(folder, CString::fromUtf8(names[t])); };
  // For each time point, the earliest time point with the same data: itself for a newly seen file,
  // otherwise an earlier index.
  std::vector<size_t> firstOf(names.size());
  {
    std::unordered_map<std::string, size_t> byName;
    std::map<std::pair<dev_t, ino_t>, size_t> byFile;
    for (size_t t = 0; t < names.size(); ++t) {
      const auto [named, added] = byName.emplace(names[t], t);
      if (!added) {
        firstOf[t] = firstOf[named->second];
        continue;
      }
      struct stat st {};
      if (::stat(twk::pathToNative(member(t)).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw IoError{L"member " + member(t) + L" does not exist or is no file"};
      // Different names for one file (same device and inode) share data too; only newly seen files
      // are checked to be volumes.
      const auto [same, fresh] = byFile.emplace(std::make_pair(st.st_dev, st.st_ino), t);
      firstOf[t] = same->second;
      if (fresh) requireVolumeMember(member(t));
    }
  }

  // The first member fixes the type, bits per voxel and size that all others must match.
  CVol* first = loadTimeSetMember(member(0), show);
  if (!first) throw IoError{L"cannot read member " + member(0)};
  if (first->T() != 1) {
    delete first;
    throw IoError{L"members must be 3D volumes"};
  }
  DIM3D dim = *first->Dim();
  dim.t = timepoints;
  if (dimOut) *dimOut = dim;
  if (spcOut) *spcOut = first->spc;
  // In the header-only case, the outputs are filled and no volume is returned.
  if (headerOnly) {
    delete first;
    return nullptr;
  }
  // Every time point is written by its member's copy: the frame's pages are taken as the members
  // arrive, not for the time points the list declares.
  FramePtr frame;
  // The first member is deleted if the allocation throws, since nothing else owns it yet.
  try {
    frame.reset(newUnfilledFrame(first->Type(), first->frame->bpv, dim));
  } catch (...) {
    delete first;
    throw;
  }
  const int64_t perTime = frame->lineBytes * dim.h * dim.d;
  std::memcpy(frame->data, first->frame->data, size_t(perTime));
  for (int t = 1; t < timepoints; ++t) {
    // The earlier index is always below t and already filled. With names a, b, a, firstOf is
    // {0,1,0}, and time point 2 copies slot 0.
    if (const size_t earlier = firstOf[size_t(t)]; earlier != size_t(t)) {
      std::memcpy(frame->data + t * perTime, frame->data + int64_t(earlier) * perTime, size_t(perTime));
      continue;
    }
    CVol* read = nullptr;
    try {
      read = loadTimeSetMember(member(size_t(t)), show);
    } catch (...) {
      delete first;
      throw;
    }
    const bool same = read && read->T() == 1 && read->Type() == frame->type && read->frame->bpv == frame->bpv &&
                      read->W() == dim.w && read->H() == dim.h && read->D() == dim.d;
    if (same) std::memcpy(frame->data + t * perTime, read->frame->data, size_t(perTime));
    delete read;
    if (!same) {
      delete first;
      throw IoError{L"member differs from the first or cannot be read: " + member(size_t(t))};
    }
  }
  // The single volume's frame is replaced by the 4D frame, whose ownership moves from the FramePtr
  // to the volume.
  PR_FrameDelete(&first->frame);
  first->frame = frame.release();
  pf_free(&first->dyn);
  first->dyn = static_cast<DYNCRD*>(pf_malloc(int64_t(timepoints) * sizeof(DYNCRD)));
  if (!first->dyn) {
    delete first;
    throw IoError{L"not enough memory"};
  }
  std::memcpy(first->dyn, dyn.data(), dyn.size() * sizeof(DYNCRD));
  // The returned volume takes the set's path as its name, not the first member's.
  first->name = path;
  return first;
}

}  // namespace twk::io
