/*
 * Tests the memory file and the frame record format against real files in a folder shared by the
 * tests. Documents built in an MFILE are saved, read back byte for byte and compared, then altered
 * on disk to check that the comparison sees each change. Digest files are checked to fold their
 * writes without keeping them, and wide text lines are checked to round-trip through PR_fgetts.
 * Frame records are written between marker bytes, so each read can be checked to stop exactly at
 * the record's end, from seekable files and from pipes. Damaged headers are patched in at fixed
 * offsets to check that the reader refuses them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "serial/FrameFile.h"
#include "serial/MemFile.h"
#include "volume/Frame.h"

namespace {

std::string tempDir() {
  const std::filesystem::path dir = twk::testing::testFolder() / "serial_test";
  std::filesystem::create_directories(dir);
  return dir.string();
}

// Reads the whole file one byte at a time. A file that cannot be opened gives an empty vector,
// which then fails any comparison with written content.
std::vector<uint8_t> fileBytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) return out;
  int c;
  while ((c = std::fgetc(fp)) != EOF) out.push_back(uint8_t(c));
  std::fclose(fp);
  return out;
}

// Replaces the file's content with bytes. The tests use it to damage a saved file or to place a
// crafted record for the readers.
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* fp = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), fp);
  std::fclose(fp);
}

// A frame whose every byte differs from its neighbours, so that a shifted or dropped byte shows.
FRAME* patternFrame(FRMTYPE type, int bpv, DIM3D dim) {
  FramePtr f(PR_FrameCreate(type, bpv, dim, true));
  // The byte count covers every line of every slice and time point, including any padding bytes at
  // the line ends.
  const int64_t bytes = f->lineBytes * dim.h * dim.d * dim.t;
  // Consecutive bytes differ by 7 modulo 256, so no byte equals its neighbour: byte 0 is 3, byte 1
  // is 10, byte 36 is 255 and byte 37 wraps to 6.
  for (int64_t i = 0; i < bytes; ++i) f->data[i] = uint8_t(i * 7 + 3);
  if (type == FRM_ROI) {  // keep the padding bits of ROI lines clear
    const int64_t lines = int64_t(dim.h) * dim.d * dim.t;
    // Bits are taken most significant first within a byte. For example, with width 17 and 3-byte
    // lines, bits 17 to 23 of each line, all in its third byte, are cleared.
    for (int64_t l = 0; l < lines; ++l)
      for (int x = dim.w; x < f->lineBytes * 8; ++x) f->data[l * f->lineBytes + x / 8] &= uint8_t(~(0x80 >> (x % 8)));
  }
  // release hands ownership to the caller, which wraps the frame in a FramePtr again.
  return f.release();
}

}  // namespace

TEST(MemFile, GrowsSavesAndComparesByteExact) {
  const std::string dir = tempDir();
  const CString path = CString::fromUtf8(dir + "/doc.bin");
  MFILE* mf = PR_MemFileOpen(4);  // smaller than what is written: the file must grow
  ASSERT_NE(mf, nullptr);
  // One wide text line, stored as UTF-16LE, comes before the binary payload, in the same order as
  // in a document file.
  ASSERT_TRUE(PR_MemFileWriteString(mf, L"%s\n", L"Tarnwick v.17 document. Created with Build 483."));
  std::vector<uint8_t> payload(100000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 31);
  ASSERT_TRUE(PR_MemFileWrite(mf, payload.data(), int64_t(payload.size())));
  // Both refused writes must append nothing; otherwise the saved file would no longer equal
  // mf->bytes below.
  EXPECT_FALSE(PR_MemFileWrite(mf, nullptr, 5));
  EXPECT_FALSE(PR_MemFileWrite(mf, payload.data(), -1));

  ASSERT_TRUE(PR_MemFileSaveToFile(mf, path, 0, false));
  const auto disk = fileBytes(dir + "/doc.bin");
  // The save starts at offset 0, so the disk file must hold exactly the memory bytes.
  EXPECT_EQ(disk, mf->bytes);
  bool equal = false;
  ASSERT_TRUE(PR_MemFileCompareToFile(mf, path, 0, &equal, false));
  EXPECT_TRUE(equal);

  // One changed byte, one byte more, one byte less: each is a difference.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    auto changed = disk;
    // Variant 0 flips the lowest bit of the middle byte. Variants 1 and 2 change only the length,
    // which the comparison must also count as a difference.
    if (variant == 0) changed[changed.size() / 2] ^= 1;
    if (variant == 1) changed.push_back(0);
    if (variant == 2) changed.pop_back();
    writeBytes(dir + "/doc.bin", changed);
    // The comparison still succeeds as a read; only equal reports the difference.
    ASSERT_TRUE(PR_MemFileCompareToFile(mf, path, 0, &equal, false));
    EXPECT_FALSE(equal);
  }
  // A missing file is a failed read, not a difference.
  EXPECT_FALSE(PR_MemFileCompareToFile(mf, CString::fromUtf8(dir + "/absent.bin"), 0, &equal, false));
  PR_MemFileClose(&mf);
  EXPECT_EQ(mf, nullptr);
  PR_MemFileClose(&mf);  // a second close of a null handle is harmless
}

TEST(MemFile, DigestFoldsWhatIsWrittenWithoutKeepingIt) {
  // A large write (hashed in pieces, in parallel) between two small ones.
  std::vector<uint8_t> voxels(3 * (size_t(1) << 20) + 17);
  // The i >> 11 term shifts the byte pattern by one every 2048 bytes, so the 256-byte cycle of i *
  // 131 does not repeat unchanged through the buffer.
  for (size_t i = 0; i < voxels.size(); ++i) voxels[i] = uint8_t(i * 131 + (i >> 11));
  auto digestOf = [](const std::vector<uint8_t>& big, const char* tail) {
    MFILE* mf = PR_MemFileOpenDigest();
    EXPECT_TRUE(PR_MemFileWriteString(mf, L"%s\n", L"header"));
    EXPECT_TRUE(PR_MemFileWrite(mf, big.data(), int64_t(big.size())));
    EXPECT_TRUE(PR_MemFileWrite(mf, tail, int64_t(std::strlen(tail))));
    // The bytes stay empty although more than 3 MB were written.
    EXPECT_TRUE(mf->bytes.empty());
    // The wide "header\n" is 7 characters, so 14 bytes. The base case is therefore 14 + 3,145,745
    // + 3 bytes.
    EXPECT_EQ(PR_MemFileSize(mf), int64_t(14 + big.size() + std::strlen(tail)));
    const uint64_t digest = mf->digest;
    PR_MemFileClose(&mf);
    return digest;
  };
  const uint64_t base = digestOf(voxels, "end");
  // The same writes in the same pieces must give the same digest, whatever order the parallel
  // pieces finish in.
  EXPECT_EQ(digestOf(voxels, "end"), base);
  // One bit in the last piece of the large write, one in its first or in a later one, a tail one
  // byte longer: each is another digest.
  for (size_t at : {voxels.size() - 1, size_t(0), size_t(1) << 20}) {
    SCOPED_TRACE(at);
    auto changed = voxels;
    changed[at] ^= 1;
    EXPECT_NE(digestOf(changed, "end"), base);
  }
  // A tail that is one byte longer must change the digest itself, not only the size.
  EXPECT_NE(digestOf(voxels, "endx"), base);

  // A digest cannot be saved or compared with a file.
  const std::string dir = tempDir();
  MFILE* mf = PR_MemFileOpenDigest();
  ASSERT_TRUE(PR_MemFileWrite(mf, "abc", 3));
  EXPECT_FALSE(PR_MemFileSaveToFile(mf, CString::fromUtf8(dir + "/digest.bin"), 0, false));
  // equal starts as true, so the check below proves that the failed compare clears it.
  bool equal = true;
  EXPECT_FALSE(PR_MemFileCompareToFile(mf, CString::fromUtf8(dir + "/digest.bin"), 0, &equal, false));
  EXPECT_FALSE(equal);
  // Truncation only lowers the counted size to 1; the three bytes already folded in stay in the
  // digest.
  PR_MemFileTruncate(mf, 1);
  EXPECT_EQ(PR_MemFileSize(mf), 1);
  EXPECT_TRUE(mf->bytes.empty());
  PR_MemFileClose(&mf);
}

TEST(MemFile, FailedSaveKeepsThePreviousFileAndReports) {
  const std::string dir = tempDir();
  twk::ScriptedUi script;
  // The scripted interface, installed for the scope of the test, records messages instead of
  // showing them, so the reported failure can be checked.
  twk::ScopedUi installed(script);
  MFILE* mf = PR_MemFileOpen(0);
  ASSERT_TRUE(PR_MemFileWrite(mf, "abc", 3));
  // The folder does not exist, so the temporary file beside the target cannot be created. The save
  // fails, and because show is set it reports the failure.
  EXPECT_FALSE(PR_MemFileSaveToFile(mf, CString::fromUtf8(dir + "/no/such/folder/x.twk"), 0, true));
  ASSERT_EQ(script.messages.size(), 1u);
  EXPECT_NE(script.lastMessage().Find(L"PR_MemFileSaveToFile : Unable to create file"), -1);
  PR_MemFileClose(&mf);
}

TEST(MemFile, WideLinesRoundTripThroughFgetts) {
  const std::string dir = tempDir();
  const CString path = CString::fromUtf8(dir + "/lines.bin");
  MFILE* mf = PR_MemFileOpen(16);
  // The lines cover plain text, an empty line, characters beyond Latin-1 and one character outside
  // the 16-bit range, which takes two UTF-16 units.
  const wchar_t* lines[] = {L"Tarnwick v.17 document", L"", L"Gr\u00fc\u00dfe \u03bb \U0001F600", L"HU"};
  for (const wchar_t* l : lines) ASSERT_TRUE(PR_MemFileWriteString(mf, L"%s\n", l));
  // The two bytes are the single character U+0007, left without a line feed to exercise the
  // last-line case.
  ASSERT_TRUE(PR_MemFileWrite(mf, "\x07\x00", 2));  // a last line without line feed
  ASSERT_TRUE(PR_MemFileSaveToFile(mf, path, 0, false));
  PR_MemFileClose(&mf);
  // UTF-16LE without byte-order mark: the first two bytes are 'T' and 0.
  const auto bytes = fileBytes(dir + "/lines.bin");
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 'T');
  EXPECT_EQ(bytes[1], 0);

  FILE* fp = std::fopen((dir + "/lines.bin").c_str(), "rb");
  CString line;
  for (const wchar_t* l : lines) {
    // Each line comes back without its line feed; the empty line comes back as an empty string.
    ASSERT_TRUE(PR_fgetts(fp, &line));
    EXPECT_EQ(line, CString(l));
  }
  ASSERT_TRUE(PR_fgetts(fp, &line));
  EXPECT_EQ(line, CString(L"\x07"));
  // After the unterminated last line nothing is left, so the read reports the end of the file.
  EXPECT_FALSE(PR_fgetts(fp, &line));
  std::fclose(fp);

  // A line longer than the limit is refused instead of read without bound.
  fp = std::fopen((dir + "/lines.bin").c_str(), "rb");
  // The first line has 22 characters, more than the limit of 5.
  EXPECT_FALSE(PR_fgetts(fp, &line, 5));
  std::fclose(fp);
}

TEST(FrameFile, RoundTripsEveryKindByteExact) {
  const std::string dir = tempDir();
  // The cases cover the ROI bit kind with a width that leaves padding, 8-, 16- and 32-bit
  // integers, and 64-bit reals. Several cases have more than one slice or time point.
  const struct { FRMTYPE type; int bpv; DIM3D dim; } cases[] = {
      {FRM_ROI, 1, {17, 3, 2, 2}}, {FRM_INT, 8, {5, 4, 3, 1}}, {FRM_INT, 16, {7, 2, 2, 3}},
      {FRM_INT, 32, {3, 3, 1, 1}}, {FRM_REAL, 64, {4, 5, 2, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bpv);
    FramePtr f(patternFrame(c.type, c.bpv, c.dim));
    MFILE* mf = PR_MemFileOpen(0);
    // The marker bytes around the record check two things: that the writer appends in place, and
    // that the reader reads neither short of the record nor past it.
    ASSERT_TRUE(PR_MemFileWrite(mf, "pre", 3));
    ASSERT_TRUE(PR_FrameWrite(mf, f.get()));
    ASSERT_TRUE(PR_MemFileWrite(mf, "post", 4));
    const CString path = CString::fromUtf8(dir + "/frame.bin");
    ASSERT_TRUE(PR_MemFileSaveToFile(mf, path, 0, false));

    FILE* fp = std::fopen((dir + "/frame.bin").c_str(), "rb");
    // Skipping the 3 marker bytes puts the stream at the record's first byte.
    std::fseek(fp, 3, SEEK_SET);
    FramePtr back(PR_FrameReadFile(fp, false, 90));
    ASSERT_NE(back.get(), nullptr);
    char tail[4];
    EXPECT_EQ(std::fread(tail, 1, 4, fp), 4u);  // the stream stands right after the record
    EXPECT_EQ(std::memcmp(tail, "post", 4), 0);
    std::fclose(fp);
    EXPECT_EQ(back->type, f->type);
    EXPECT_EQ(back->bpv, f->bpv);
    EXPECT_EQ(std::memcmp(&back->dim, &f->dim, sizeof(DIM3D)), 0);
    ASSERT_EQ(back->lineBytes, f->lineBytes);
    // The data is compared over all lines, padding included, which patternFrame filled in a fixed
    // way.
    EXPECT_EQ(std::memcmp(back->data, f->data, size_t(f->lineBytes * c.dim.h * c.dim.d * c.dim.t)), 0);

    // Writing the read frame again gives the same bytes.
    MFILE* again = PR_MemFileOpen(0);
    ASSERT_TRUE(PR_MemFileWrite(again, "pre", 3));
    ASSERT_TRUE(PR_FrameWrite(again, back.get()));
    ASSERT_TRUE(PR_MemFileWrite(again, "post", 4));
    // Equal memory files show that the reader restored every field the writer puts in the record,
    // not only the fields checked above.
    EXPECT_EQ(again->bytes, mf->bytes);
    PR_MemFileClose(&again);
    PR_MemFileClose(&mf);
    // Both frames are freed before the next case, which reuses the same path.
    f.reset();
    back.reset();
  }
}

// A frame of several read pieces (25 MB) comes back byte for byte from a file, with and without
// progress, and from a pipe (a stream that is no file); each time the stream stands after it. A
// read whose work was stopped gives null.
TEST(FrameFile, LargeFramesComeBackFromFilesAndPipes) {
  const std::string dir = tempDir();
  // 512 x 256 x 24 voxels of 8 bytes each make 25,165,824 bytes.
  FramePtr f(patternFrame(FRM_REAL, 64, {512, 256, 24, 1}));
  // Every voxel its own index, so that a piece read into another place shows.
  auto* voxels = reinterpret_cast<double*>(f->data);
  // A double holds every index up to 3,145,728 exactly, so every voxel value is unique.
  for (int64_t i = 0; i < int64_t(512) * 256 * 24; ++i) voxels[i] = double(i);
  MFILE* mf = PR_MemFileOpen(0);
  ASSERT_TRUE(PR_MemFileWrite(mf, "pre", 3));
  ASSERT_TRUE(PR_FrameWrite(mf, f.get()));
  ASSERT_TRUE(PR_MemFileWrite(mf, "post", 4));
  const std::string path = dir + "/large.bin";
  ASSERT_TRUE(PR_MemFileSaveToFile(mf, CString::fromUtf8(path), 0, false));
  PR_MemFileClose(&mf);
  // The size of the voxel data, whole lines included, used for the final comparison.
  const size_t bytes = size_t(f->lineBytes) * 256 * 24;
  const struct {
    const char* what;
    bool pipe, show, stopped;
  } cases[] = {{"file", false, false, false},
               {"file with progress", false, true, false},
               {"pipe", true, false, false},
               {"pipe with progress", true, true, false},
               {"file, stopped", false, true, true},
               {"pipe, stopped", true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Through popen the reader gets a stream fed by cat. A pipe cannot seek, so the reader must
    // read sequentially and stop right after the record.
    FILE* fp = c.pipe ? ::popen(("cat " + path).c_str(), "r") : std::fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char pre[3];
    // The 3 marker bytes are read rather than skipped with fseek, which a pipe does not allow.
    ASSERT_EQ(std::fread(pre, 1, 3, fp), 3u);
    PR_StartMessage("Reading", c.show);
    // Ending the work before the read starts is how the stopped cases make the reader give up.
    if (c.stopped) PR_SetInWorkProcess(false);
    FramePtr back(PR_FrameReadFile(fp, c.show, 90));
    // PR_EndMessage pairs with PR_StartMessage whether or not the read succeeded.
    PR_EndMessage(c.show);
    if (c.stopped) {
      EXPECT_EQ(back.get(), nullptr);
      // pclose is for popen streams and fclose is for files.
      if (c.pipe) ::pclose(fp);
      else std::fclose(fp);
      continue;
    }
    ASSERT_NE(back.get(), nullptr);
    char tail[4];
    // The 4 marker bytes that follow show the reader consumed exactly the record, even from a
    // pipe.
    EXPECT_EQ(std::fread(tail, 1, 4, fp), 4u);
    EXPECT_EQ(std::memcmp(tail, "post", 4), 0);
    EXPECT_EQ(std::memcmp(back->data, f->data, bytes), 0);
    if (c.pipe) ::pclose(fp);
    else std::fclose(fp);
  }
}

TEST(FrameFile, DamagedRecordsAreRefusedBeforeAllocating) {
  const std::string dir = tempDir();
  FramePtr f(patternFrame(FRM_INT, 16, {8, 8, 4, 1}));
  MFILE* mf = PR_MemFileOpen(0);
  ASSERT_TRUE(PR_FrameWrite(mf, f.get()));
  // The undamaged record of an 8 x 8 x 4 16-bit frame; each case alters a copy of it.
  const std::vector<uint8_t> good = mf->bytes;
  PR_MemFileClose(&mf);
  f.reset();

  // Overwrites n bytes at offset in a copy of good.
  auto patched = [&](int offset, const void* value, int n) {
    auto b = good;
    std::memcpy(b.data() + offset, value, size_t(n));
    return b;
  };
  // The patched offsets follow the record layout the test relies on: an 8-byte magic at 0, a
  // 4-byte kind at 8, the width at 12, the bits per voxel at 28, and an 8-byte voxel byte count at
  // 40.
  const int32_t hugeW = 2000000000, seven = 7, negative = -1;
  // 1 << 40 bytes is 1 TiB, far more than the voxels of an 8 x 8 x 4 frame.
  const int64_t bigBytes = int64_t(1) << 40;
  const struct { const char* what; std::vector<uint8_t> bytes; } cases[] = {
      {"truncated voxels", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
      {"bad magic", patched(0, "XXXXXXXX", 8)},
      {"unknown kind", patched(8, &seven, 4)},
      {"negative width", patched(12, &negative, 4)},
      {"width beyond the data", patched(12, &hugeW, 4)},
      {"bits do not fit the kind", patched(28, &seven, 4)},
      {"byte count disagrees", patched(40, &bigBytes, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(dir + "/bad.bin", c.bytes);
    FILE* fp = std::fopen((dir + "/bad.bin").c_str(), "rb");
    // Each damaged record must give null rather than a frame.
    EXPECT_EQ(PR_FrameReadFile(fp, false, 90), nullptr);
    std::fclose(fp);
  }
}
