/*
 * Converts between the in-memory volume and drawing objects and their fixed-size file records, and
 * wraps the stream reads and writes those records use. The reads check counts against the bytes
 * left in the file, so a damaged count fails instead of reading past the end. The base record
 * carries each object's shared fields into and out of the file.
 */
#include "DocumentRecords.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "TwkMem.h"
#include "Vol.h"
#include "render/ProjectionGeometry.h"
#include "serial/MemFile.h"

namespace twk::files {

void packVolumeBlock(const CVol* vol, VOLBLOCK* block) {
  *block = VOLBLOCK{};
  block->spacing = *vol->Spc();
  block->modality = vol->GetModality();
  vol->GetOrientation(block->orientation);
  block->hasImagePositions = vol->imgPos ? 1 : 0;
  block->tissueT1 = vol->tissue.t1;
}

void unpackVolumeBlock(const VOLBLOCK& block, CVol* vol) {
  *vol->Spc() = block.spacing;
  vol->SetOrientation(block.orientation);
  // A modality the volume refuses leaves it unknown rather than keeping the value it had before.
  if (!vol->SetModality(block.modality)) vol->modality = MODALITY_UNKNOWN;
  if (!block.hasImagePositions) pf_free(&vol->imgPos);
  // Older documents hold zeros here; a damaged value is not taken.
  vol->tissue.t1 = std::isfinite(block.tissueT1) && block.tissueT1 >= 0 ? block.tissueT1 : 0;
}

bool writeBytes(MFILE* mf, const void* data, int64_t count) { return PR_MemFileWrite(mf, data, count); }

bool writeLine(MFILE* mf, const CString& text) {
  CString line = text;
  line.Replace(L'\n', L' ');
  return PR_MemFileWriteString(mf, L"%s\n", line.GetString());
}

int64_t bytesLeft(FILE* fp) {
  struct stat info {};
  if (!fp || ::fstat(::fileno(fp), &info) != 0) return 0;
  const int64_t at = int64_t(::ftello(fp));
  // A failed position or one past the end counts as nothing left, so later size checks refuse the
  // read.
  return at < 0 || at > int64_t(info.st_size) ? 0 : int64_t(info.st_size) - at;
}

bool readBytes(FILE* fp, void* out, int64_t count) {
  if (!fp || count < 0) return false;
  if (count == 0) return true;
  // A field of a record fails by its short count; only a large block is checked against the file's
  // size first (two system calls, too many to spend on each of the fields of every object).
  constexpr int64_t kLargeRead = int64_t(1) << 16;
  // With 50000 bytes left, a 100000-byte block fails here before any read; a 100-byte field just
  // fails on its short count.
  if (count > kLargeRead && count > bytesLeft(fp)) return false;
  return std::fread(out, 1, size_t(count), fp) == size_t(count);
}

bool skipBytes(FILE* fp, int64_t count) {
  // Seeking past the end of a stream does not fail by itself, so every skip is checked against the
  // bytes left.
  if (!fp || count < 0 || count > bytesLeft(fp)) return false;
  return ::fseeko(fp, off_t(count), SEEK_CUR) == 0;
}

// A UTF-16 character takes two bytes: with 10 bytes left, at most 6 characters are read.
bool readLine(FILE* fp, CString* line) { return PR_fgetts(fp, line, std::min(bytesLeft(fp) / 2 + 1, kLongestLine)); }

bool readBaseRecord(FILE* fp, CDrawObj* obj) {
  BASEREC rec;
  if (!readValue(fp, &rec)) return false;
  obj->marked = rec.marked;
  obj->opacity = rec.opacity;
  obj->position = rec.world;
  obj->style = rec.style;
  obj->highlight = rec.highlight;
  return true;
}

bool writeBaseRecord(MFILE* mf, CDrawObj* obj, bool withWorld) {
  BASEREC rec;
  rec.marked = obj->marked;
  rec.opacity = obj->opacity;
  if (withWorld) obj->GetWorldRect(&rec.world);
  else rec.world = DRECT{};
  rec.style = obj->style;
  rec.highlight = obj->highlight;
  rec.reserved = 0;
  return writeValue(mf, rec);
}

}  // namespace twk::files
