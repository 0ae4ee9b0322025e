// Vector-ROI files and the vector-ROI commands of a layer set: the writer's bytes against a
// python3 script's, the reader's damaged and odd files, round trips, save, load, delete, list,
// 2D to 3D and the queries.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "DocHooks.h"
#include "FilesTestKit.h"
#include "PfHolder.h"
#include "TextCodec.h"
#include "VectRoiFile.h"
#include "VectRois.h"

namespace twk::filestest {
namespace {

// Writes each wchar_t as two bytes, low byte first, which is the UTF-16LE layout the script below
// produces; there is no byte-order mark and no surrogate pairs, and anything above 0xFFFF keeps
// only its low 16 bits. For example, L"é" (0xE9) becomes E9 00.
std::vector<uint8_t> utf16(const std::wstring& text) {
  std::vector<uint8_t> out;
  for (wchar_t c : text) {
    out.push_back(uint8_t(uint32_t(c) & 0xFF));
    out.push_back(uint8_t((uint32_t(c) >> 8) & 0xFF));
  }
  return out;
}

// The arguments come as x0, y0, z0 and then x1, y1, z1, which is not the order of the file's keys
// (x0, x1, y0, ...). strncpy stops one byte short of the label array so that it never writes the
// last byte.
HIGHOBJ record(const char* label, int t0, int t1, double x0, double y0, double z0, double x1, double y1, double z1) {
  HIGHOBJ r;
  std::strncpy(r.label, label, sizeof r.label - 1);
  r.kind = HIGHOBJ_VECTOR_ROI;
  r.shape = HIGHOBJ_SHAPE_BOX;
  r.t0 = t0;
  r.t1 = t1;
  r.x0 = x0;
  r.y0 = y0;
  r.z0 = z0;
  r.x1 = x1;
  r.y1 = y1;
  r.z1 = z1;
  return r;
}

// Each test starts from the fixture document and its active set. By the tests below, that set owns
// two vector ROIs, "tumour" and "reference".
class VectRoiFileTest : public DocumentFileTest {
 protected:
  // The allocation statistics are reset after the fixture document is built. The later "largest
  // allocation" checks therefore see only what the test body allocated.
  void SetUp() override {
    DocumentFileTest::SetUp();
    doc_.reset(makeFixtureDocument());
    set_ = doc_->GetActiveSet();
    PR_ResetAllocMemInfo();
  }
  // Reads a file; the outputs keep their sentinels when it fails.
  HIGHOBJ* read(const CString& path, uint32_t** colours, uint32_t* n) {
    *colours = reinterpret_cast<uint32_t*>(uintptr_t(0x1));
    *n = 77;
    // No reason string is passed, so a failure shows only as the null result and the untouched
    // sentinels. The set passed here becomes each record's owner.
    return TW_ReadVectRoiFile(set_, path.GetString(), colours, n);
  }
  int vectRoiCount() { return int(TW_CollectVectRoiObjects(set_).size()); }
  std::unique_ptr<CDrawDoc> doc_;
  CDrawSet* set_ = nullptr;
};

TEST_F(VectRoiFileTest, TheWritersBytesEqualAPythonScriptsAndReadBack) {
  // "café" in the narrow code page, a negative and a tiny coordinate, a large time point.
  HIGHOBJ a = record("caf\xe9 1", 0, 3, 12.5, -3.25, 0, 40.125, 17, 1);
  // The second record has an empty label and extreme values. 1e-7 and 1e300 test the exponent of
  // the %e format, and 2/3 tests its rounding to six decimals.
  HIGHOBJ b = record("", 7, 12, 1e-7, 2.0 / 3.0, 123456.789, 1e300, 0.5, 29);
  HIGHOBJ* records[2] = {&a, &b};
  const uint32_t colours[2] = {0x00FF00, 0x123456};
  const CString path = scratch_.file("two.vroi"), expected = scratch_.file("python.vroi");
  // The writer takes an array of record pointers and a parallel array of colours, and returns 1 on
  // success.
  ASSERT_EQ(TW_WriteVectRoiFile(records, colours, 2, path.GetString()), 1);

  // The script writes the same two ROIs, but each box is given in the file's key order. So record
  // a's (12.5, -3.25, 0)..(40.125, 17, 1) becomes (12.5, 40.125, -3.25, 17.0, 0.0, 1.0). Colours
  // are written in decimal and values with '%e'.
  const std::string script = (std::filesystem::path(scratch_.folder().toUtf8()) / "write.py").string();
  std::ofstream(script) << R"PY(import sys
rois = [("caf\u00e9 1", 0x00FF00, 0, 3, (12.5, 40.125, -3.25, 17.0, 0.0, 1.0)),
        ("", 0x123456, 7, 12, (1e-7, 1e300, 2.0 / 3.0, 0.5, 123456.789, 29.0))]
text = "Number of ROIs=%u\n" % len(rois)
for label, colour, t0, t1, box in rois:
    text += "Roi Label=%s\ncolor=%u\nt0=%u\nt1=%u\n" % (label, colour, t0, t1)
    for key, value in zip(("x0", "x1", "y0", "y1", "z0", "z1"), box):
        text += "%s=%s\n" % (key, '%e' % value)
open(sys.argv[1], "wb").write(text.encode("utf-16-le"))
)PY";
  // Both paths are single-quoted for the shell. The script must exit with status 0 before its file
  // is compared.
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "' '" + expected.toUtf8() + "'").c_str()), 0);
  // The comparison is byte for byte: key order, line ends, number format and encoding must all
  // match.
  EXPECT_EQ(readAll(path), readAll(expected));

  twk::PfHolder<uint32_t> colours2;
  uint32_t n = 0;
  // PfHolder frees the records and colours at scope exit, so the asserts below can return early
  // without leaking.
  twk::PfHolder<HIGHOBJ> back(read(path, &colours2.p, &n));
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(n, 2u);
  // The label reads back as the single narrow byte 0xE9, the same as it was written.
  EXPECT_STREQ(back[0].label, "caf\xe9 1");
  EXPECT_STREQ(back[1].label, "");
  EXPECT_EQ(colours2[0], 0x00FF00u);
  EXPECT_EQ(colours2[1], 0x123456u);
  for (int i = 0; i < 2; ++i) {
    const HIGHOBJ& in = *records[i];
    const HIGHOBJ& out = back[i];
    EXPECT_EQ(out.owner, set_);
    EXPECT_EQ(out.kind, HIGHOBJ_VECTOR_ROI);
    EXPECT_EQ(out.shape, HIGHOBJ_SHAPE_BOX);
    EXPECT_EQ(out.t0, in.t0);
    EXPECT_EQ(out.t1, in.t1);
    const double ins[6] = {in.x0, in.y0, in.z0, in.x1, in.y1, in.z1};
    const double outs[6] = {out.x0, out.y0, out.z0, out.x1, out.y1, out.z1};
    // The tolerance is relative, 1e-6 of the input. 2/3 is written as 6.666667e-01, which is off
    // by about 3.3e-7, inside its bound of 6.7e-7. Zero coordinates get a tolerance of zero, so
    // 0.000000e+00 must read back exactly.
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(outs[k], ins[k], std::fabs(ins[k]) * 1e-6) << i << " " << k;
  }
}

TEST_F(VectRoiFileTest, TheReaderHandlesMissingLinesOddCountsAndForeignFiles) {
  // One complete ROI with all ten keys. The cases below append it after headers that declare
  // various counts.
  const std::wstring block = L"Roi Label=a\ncolor=255\nt0=1\nt1=2\nx0=1.0e+00\nx1=2.0e+00\ny0=3.0e+00\n"
                             L"y1=4.0e+00\nz0=5.0e+00\nz1=6.0e+00\n";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool reads;
    uint32_t count;
  };
  // A UTF-8 file has one byte per character and no zero high bytes. The reader is expected to
  // refuse it.
  std::vector<uint8_t> utf8Bytes;
  for (char c : std::string("Number of ROIs=1\nRoi Label=a\n")) utf8Bytes.push_back(uint8_t(c));
  // Each case gives: name, file bytes, whether the read succeeds, and the count expected on
  // success. "no label" and "truncated" both declare two ROIs but do not hold a complete second
  // one.
  const std::vector<Case> cases = {
      {"empty list", utf16(L"Number of ROIs=0\n"), true, 0},
      {"no colour", utf16(L"Number of ROIs=1\nRoi Label=b\nt0=4\nt1=9\nx0=1.5e+00\nx1=2.0e+00\n"), true, 1},
      {"no label", utf16(L"Number of ROIs=2\n" + block + L"color=1\nt0=1\n"), false, 0},
      {"truncated", utf16(L"Number of ROIs=2\n" + block), false, 0},
      {"huge count", utf16(L"Number of ROIs=4294967295\n" + block), false, 0},
      {"count not a number", utf16(L"Number of ROIs=two\n" + block), false, 0},
      {"utf-8", utf8Bytes, false, 0},
      {"empty file", {}, false, 0},
  };
  for (const Case& c : cases) {
    const CString path = scratch_.file("case.vroi");
    writeAll(path, c.bytes);
    uint32_t* colours = nullptr;
    uint32_t n = 0;
    HIGHOBJ* records = read(path, &colours, &n);
    EXPECT_EQ(records != nullptr, c.reads) << c.name;
    if (!records) {
      // Every failed case must leave the count at the read helper's sentinel of 77.
      EXPECT_EQ(n, 77u) << c.name << ": outputs unchanged";
      continue;
    }
    EXPECT_EQ(n, c.count) << c.name;
    pf_free(&records);
    pf_free(&colours);
  }

  // The colour defaults to green and the keys after it still load; missing lines leave zeros.
  const CString path = scratch_.file("nocolour.vroi");
  // The first ROI lacks its colour, y and z lines. The full block follows it as the second ROI.
  writeAll(path, utf16(L"Number of ROIs=2\nRoi Label=b\nt0=4\nt1=9\nx0=1.5e+00\nx1=2.0e+00\n" + block));
  uint32_t* colours = nullptr;
  uint32_t n = 0;
  HIGHOBJ* records = read(path, &colours, &n);
  ASSERT_NE(records, nullptr);
  ASSERT_EQ(n, 2u);
  // 65280 is 0x00FF00, the default colour.
  EXPECT_EQ(colours[0], 65280u);
  EXPECT_EQ(records[0].t0, 4);
  EXPECT_EQ(records[0].t1, 9);
  EXPECT_EQ(records[0].x0, 1.5);
  EXPECT_EQ(records[0].x1, 2.0);
  EXPECT_EQ(records[0].y0, 0.0);
  EXPECT_EQ(records[0].z1, 0.0);
  EXPECT_STREQ(records[1].label, "a");
  EXPECT_EQ(colours[1], 255u);
  EXPECT_EQ(records[1].z1, 6.0);
  pf_free(&records);
  pf_free(&colours);
  // The largest single allocation since SetUp must stay under 1 MiB. This holds only if the
  // 4294967295 count is refused before any records are made for it.
  uint64_t peak = 0, largest = 0;
  PR_GetAllocMemInfo(&peak, &largest, false);
  EXPECT_LT(largest, uint64_t(1) << 20) << "the huge count is refused before allocating";
}

// A list that declares as many ROIs as its bytes could hold and holds one, the rest of its bytes a
// line of no key: refused at the second ROI, its records never made for the declared count (200
// bytes a record against 22 of the shortest ROI: nine times the file, taken before the refusal).
TEST_F(VectRoiFileTest, ADeclaredCountIsNotTakenBeforeItsRoisAreRead) {
  const std::wstring block = L"Roi Label=a\ncolor=255\nt0=1\nt1=2\nx0=1.0e+00\nx1=2.0e+00\ny0=3.0e+00\n"
                             L"y1=4.0e+00\nz0=5.0e+00\nz1=6.0e+00\n";
  const uint32_t declared = 100000;
  std::wstring text = L"Number of ROIs=" + std::to_wstring(declared) + L"\n" + block;
  // There are 11 '#' characters per declared ROI, so 1.1 million characters, which is about 2.2 MB
  // in UTF-16. The bound of bytes/8 is then about 275 KB: far below records for 100000 ROIs, but
  // room enough for reading one.
  text += std::wstring(size_t(declared) * 11, L'#') + L"\n";
  const std::vector<uint8_t> bytes = utf16(text);
  const CString path = scratch_.file("declared.vroi");
  writeAll(path, bytes);
  uint32_t* colours = nullptr;
  uint32_t n = 0;
  CString why;
  EXPECT_EQ(TW_ReadVectRoiFile(set_, path.GetString(), &colours, &n, &why), nullptr);
  // The reason is the path, " : ", then the ROI named by its 1-based position in the file.
  EXPECT_EQ(why, path + L" : ROI 2 has no \"Roi Label\" line");
  uint64_t peak = 0, largest = 0;
  PR_GetAllocMemInfo(&peak, &largest, false);
  EXPECT_LT(largest, uint64_t(bytes.size()) / 8) << "records made for the declared count";
}

// Time points past what a record holds and coordinates that are no finite numbers are refused
// with the file and the ROI named (a time point of 2^31 once turned into -2^31); the outputs stay.
TEST_F(VectRoiFileTest, TheReaderRefusesValuesARecordCannotHold) {
  // The first ROI is always valid. The second varies t0 and x1, and its t1 is fixed at 2147483647,
  // which is INT32_MAX.
  auto roi = [](const std::wstring& t0, const std::wstring& x1) {
    return L"Number of ROIs=2\nRoi Label=a\ncolor=1\nt0=0\nt1=0\nx0=1\nx1=2\ny0=1\ny1=2\nz0=0\nz1=1\n"
           L"Roi Label=b\ncolor=1\nt0=" + t0 + L"\nt1=2147483647\nx0=1\nx1=" + x1 + L"\ny0=1\ny1=2\nz0=0\nz1=1\n";
  };
  const struct {
    std::wstring text;
    // Each case gives the file text and the reason expected after "path : ".
    const wchar_t* cause;  // null: read
  } cases[] = {
      {roi(L"2147483648", L"2"), L"ROI 2: t0=2147483648 is past the last time point a vector ROI can have"},
      {roi(L"4294967295", L"2"), L"ROI 2: t0=4294967295 is past the last time point a vector ROI can have"},
      {roi(L"0", L"inf"), L"ROI 2: x1 is not a finite number"},
      {roi(L"0", L"-1e309"), L"ROI 2: x1 is not a finite number"},
      {roi(L"0", L"nan"), L"ROI 2: x1 is not a finite number"},
      {roi(L"2147483647", L"1e300"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(twk::toUtf8(c.text));
    const CString path = scratch_.file("values.vroi");
    writeAll(path, utf16(c.text));
    // The sentinels are set here by hand, because this call also asks for the reason.
    uint32_t* colours = reinterpret_cast<uint32_t*>(uintptr_t(0x1));
    uint32_t n = 77;
    CString why;
    HIGHOBJ* records = TW_ReadVectRoiFile(set_, path.GetString(), &colours, &n, &why);
    // The last case reads: t0 = INT32_MAX is the highest time point accepted, and 1e300 is finite.
    // -1e309 is refused as well, since it overflows to an infinity.
    if (!c.cause) {
      ASSERT_NE(records, nullptr) << why.toUtf8();
      EXPECT_EQ(records[1].t0, INT32_MAX);
      pf_free(&records);
      pf_free(&colours);
      continue;
    }
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(why, path + L" : " + c.cause);
  }
}

// Loading lays a file's boxes over the set's volume (8 x 6 x 4 voxels, one time point): a box that
// runs backwards, lies wholly outside the volume or at 1e300, and time points that run backwards or
// start after the series are skipped, naming the file, the ROI and the cause; the file's other ROI
// ("kept") loads all the same. Boxes that only reach past the volume (a seed's box, the depth a 2D
// box is widened to) load.
TEST_F(VectRoiFileTest, LoadingSkipsBoxesThatAreNotInTheVolumeAndKeepsTheOthers) {
  // ROI 1, "kept", always fits the volume. ROI 2 gets the label, colour 2, the time lines and the
  // box under test.
  auto file = [](const wchar_t* label, const wchar_t* t, const wchar_t* box) {
    return std::wstring(L"Number of ROIs=2\nRoi Label=kept\ncolor=1\nt0=0\nt1=0\nx0=1\nx1=2\ny0=1\ny1=2\nz0=0\n"
                        L"z1=1\nRoi Label=") + label + L"\ncolor=2\n" + t + box;
  };
  // This box lies inside the 8 x 6 x 4 volume at time point 0. It is used where only the time
  // points are under test.
  const wchar_t* inside = L"x0=2\nx1=6\ny0=1\ny1=5\nz0=1\nz1=3\n";
  const wchar_t* now = L"t0=0\nt1=0\n";
  // Read against the messages, the volume's bounds run from 0 to the voxel count: y 0..6 and z
  // 0..4. So y 7..9 misses, while the seed at the far corner (8, 6, 4) still loads.
  const struct {
    std::wstring text;
    const wchar_t* cause;  // null: loaded
  } cases[] = {
      {file(L"back", now, L"x0=6\nx1=2\ny0=1\ny1=5\nz0=1\nz1=3\n"),
       L"ROI 2 \"back\" : its box runs backwards along x (x0=6, x1=2)"},
      {file(L"beside", now, L"x0=2\nx1=6\ny0=7\ny1=9\nz0=1\nz1=3\n"),
       L"ROI 2 \"beside\" : its box (y 7..9) lies outside the volume (y 0..6)"},
      {file(L"below", now, L"x0=2\nx1=6\ny0=1\ny1=5\nz0=-5\nz1=-0.5\n"),
       L"ROI 2 \"below\" : its box (z -5..-0.5) lies outside the volume (z 0..4)"},
      {file(L"far", now, L"x0=1e300\nx1=1e300\ny0=1\ny1=5\nz0=1\nz1=3\n"),
       L"ROI 2 \"far\" : its x bounds 1e+300..1e+300 are no voxel coordinates"},
      {file(L"reaching", now, L"x0=2\nx1=1e300\ny0=1\ny1=5\nz0=1\nz1=3\n"),
       L"ROI 2 \"reaching\" : its x bounds 2..1e+300 are no voxel coordinates"},
      {file(L"reversed time", L"t0=3\nt1=1\n", inside), L"ROI 2 \"reversed time\" : its time points run backwards (t0=3, t1=1)"},
      {file(L"later", L"t0=2\nt1=5\n", inside),
       L"ROI 2 \"later\" : its time points t2..t5 lie after the series' last time point t0"},
      {file(L"deep", now, L"x0=2\nx1=6\ny0=1\ny1=5\nz0=-2.5\nz1=6.5\n"), nullptr},
      {file(L"seed", L"t0=0\nt1=3\n", L"x0=8\nx1=8\ny0=6\ny1=6\nz0=4\nz1=4\n"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(twk::toUtf8(c.text));
    // Each case gets a fresh document, so the object count and the modified flag belong to that
    // case alone.
    std::unique_ptr<CDrawDoc> doc(makeFixtureDocument());
    CDrawSet* set = doc->GetActiveSet();
    // The flag is cleared so that IsModified below proves that loading a single ROI marks the
    // document.
    doc->SetModifiedFlag(false);
    const size_t objects = doc->objects.size();
    const CString path = scratch_.file("boxes.vroi");
    writeAll(path, utf16(c.text));
    // The scripted UI is cleared so that lastMessage is this load's message.
    ui.clear();
    // An explicit path means no open-file picker is asked.
    const bool loaded = twk::files::VectRoiLoad(*set, path.GetString());
    if (!c.cause) {
      EXPECT_TRUE(loaded) << ui.lastMessage().toUtf8();
      EXPECT_EQ(doc->objects.size(), objects + 2);
      continue;
    }
    // Loading reports success even when an ROI is skipped, as long as one ROI loads.
    EXPECT_TRUE(loaded);
    EXPECT_EQ(ui.lastMessage(), L"CDrawSet::VectRoiLoad : " + path + L" : " + c.cause +
                                    L"\n1 of the file's 2 ROIs were loaded; the ROIs above were skipped");
    ASSERT_EQ(doc->objects.size(), objects + 1);
    // The one ROI that loaded is appended at the end of the document's objects.
    EXPECT_STREQ(static_cast<CDrawSet*>(doc->objects.back())->vroi->label, "kept");
    EXPECT_TRUE(doc->IsModified());
  }
}

TEST_F(VectRoiFileTest, ALongLabelIsCutTo127Characters) {
  // There are 300 é characters. Each becomes the single byte 0xE9, and the label is cut to 127
  // bytes, with the last one at index 126. The file holds only the label and colour lines, so the
  // rest of the record keeps its zeros.
  const std::wstring label(300, L'\u00e9');
  const CString path = scratch_.file("long.vroi");
  writeAll(path, utf16(L"Number of ROIs=1\nRoi Label=" + label + L"\ncolor=1\n"));
  uint32_t* colours = nullptr;
  uint32_t n = 0;
  HIGHOBJ* records = read(path, &colours, &n);
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(std::strlen(records[0].label), 127u);
  EXPECT_EQ(uint8_t(records[0].label[126]), 0xE9);
  pf_free(&records);
  pf_free(&colours);
}

TEST_F(VectRoiFileTest, SaveAndLoadCarryTheSetsRoisOverAnotherDocument) {
  // Nothing to save: the message, and no picker is asked.
  std::unique_ptr<CDrawDoc> bare(new CDrawDoc);
  // This set has a volume but no vector ROIs, so saving it must fail before any file is asked for.
  auto* bareSet = new CDrawSet(bare.get());
  bareSet->AppendLayer(makeLayer(makeVolume(FRM_INT, 8, 6, 4, 1, L"/data/other.nii", 16)));
  add(bare.get(), bareSet);
  EXPECT_FALSE(twk::files::VectRoiSave(*bareSet));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::VectRoiSave : There are no VROIs in this document");
  EXPECT_FALSE(ui.pendingAnswers());

  const CString path = scratch_.file("saved.vroi");
  // The queued answer is taken by the save-file picker that VectRoiSave opens for the fixture set.
  ui.answerSaveFile(path);
  ASSERT_TRUE(twk::files::VectRoiSave(*set_));
  // A missing file fails with "Failed to load" and its path, and adds nothing to bareSet.
  EXPECT_FALSE(twk::files::VectRoiLoad(*bareSet, scratch_.file("missing.vroi").GetString()));
  EXPECT_EQ(ui.lastMessage(), L"Failed to load " + scratch_.file("missing.vroi"));
  ui.answerOpenFile(path);
  // A null path makes the load take the queued open-file answer.
  ASSERT_TRUE(twk::files::VectRoiLoad(*bareSet, nullptr));
  // The fixture's two ROIs arrive in order and are now owned by bareSet. The saved colour becomes
  // the fill colour, and the box is carried over exactly.
  const std::vector<CDrawSet*> loaded = TW_CollectVectRoiObjects(bareSet);
  int n = int(loaded.size());
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(loaded[0]->vroi->label, "tumour");
  EXPECT_STREQ(loaded[1]->vroi->label, "reference");
  EXPECT_EQ(loaded[1]->vroi->owner, bareSet);
  EXPECT_EQ(loaded[1]->style.fillColor, COLORREF(0x123456));
  EXPECT_DOUBLE_EQ(loaded[1]->vroi->z1, 2.5);
  EXPECT_TRUE(bare->IsModified());
  // A vector ROI is no volume set: it neither saves nor loads.
  EXPECT_FALSE(twk::files::VectRoiLoad(*static_cast<CDrawSet*>(doc_->objects.back()), path.GetString()));
}

TEST_F(VectRoiFileTest, DeleteListAndTwoDToThreeD) {
  // A box given as x0, y0, z0, x1, y1, z1. Its z extent of 1 makes it 3D, so 2D to 3D is not
  // applied to it here.
  const double thin[6] = {2, 3, 1, 12, 13, 2};   // 10 x 10 x 1
  const double point[6] = {5, 5, 1, 5, 5, 1};    // 0 x 0 x 0
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set_, thin, 0, 0, "thin"));
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set_, point, 0, 0, "seed"));
  // Two from the fixture plus the two created here.
  ASSERT_EQ(vectRoiCount(), 4);
  // Mode 2 deletes the small ROIs. By the predicate in the next test, that means an x extent under
  // one voxel, so "seed" (width 0) goes and "thin" (width 10) stays last.
  ASSERT_TRUE(twk::files::DeleteVectROIs(*set_, 2, true));
  const std::vector<CDrawSet*> left = TW_CollectVectRoiObjects(set_);
  int n = int(left.size());
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(left[2]->vroi->label, "thin");

  // The list is shown with a three-button prompt, and answer 1 is queued for it.
  ui.answerThreeButtons(1);
  ASSERT_TRUE(twk::files::ListAllVectorROIs(*set_));

  // 20 x 10 voxels at 0.5 x 0.5 x 2 mm: 10 mm deep, 2.5 slices each side.
  set_->GetBaseVol()->spc = SPC{0.5, 0.5, 2.0};
  // The flat box's z runs 3..3.5. Widening adds 2.5 slices at each end, giving 3 - 2.5 = 0.5 and
  // 3.5 + 2.5 = 6.0. The 10 mm equals the x extent: 20 voxels at 0.5 mm.
  const double flat[6] = {0, 0, 3, 20, 10, 3.5};
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set_, flat, 0, 0, "flat"));
  auto* roi = static_cast<CDrawSet*>(doc_->objects.back());
  ASSERT_TRUE(twk::files::VectorRoi_2Dto3D(*roi, nullptr));
  EXPECT_DOUBLE_EQ(roi->vroi->z0, 0.5);
  EXPECT_DOUBLE_EQ(roi->vroi->z1, 6.0);
  // The widened box now spans 5.5 slices, so a second call refuses it and leaves z0 as it was.
  EXPECT_FALSE(twk::files::VectorRoi_2Dto3D(*roi, nullptr));
  EXPECT_EQ(ui.lastMessage(), L"CDrawSet::VectorRoi_2Dto3D : 2D Vector ROI is required for this operation");
  EXPECT_DOUBLE_EQ(roi->vroi->z0, 0.5);

  // Mode 0 deletes every vector ROI of the set.
  ASSERT_TRUE(twk::files::DeleteVectROIs(*set_, 0, true));
  EXPECT_EQ(vectRoiCount(), 0);
  // With nothing left, the call still returns true but leaves the message. Listing then returns
  // false.
  ASSERT_TRUE(twk::files::DeleteVectROIs(*set_, 5, true));
  EXPECT_EQ(ui.lastMessage(), L"There are no VROIs in this document");
  EXPECT_FALSE(twk::files::ListAllVectorROIs(*set_));
}

// Deleting a set's vector ROIs, all of them or the small ones, leaves every other object in its
// drawing order (the vector ROIs of another set among them) and the selection of what stays.
TEST_F(VectRoiFileTest, DeletingKeepsTheOrderAndSelectionOfWhatStays) {
  // Mode 0 deletes all of the set's vector ROIs; mode 2 deletes only the small ones.
  for (const int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    doc_.reset(makeFixtureDocument());
    set_ = doc_->GetActiveSet();
    // A second set with its own ROIs. Its ROIs must survive even when they are small.
    auto* other = new CDrawSet(doc_.get());
    other->AppendLayer(makeLayer(makeVolume(FRM_INT, 8, 6, 4, 1, L"/data/case1/t2w.nii", 16)));
    add(doc_.get(), other);
    // Small and large boxes of both sets, interleaved with each other and with a polyline.
    const struct {
      CDrawSet* owner;
      const char* label;
      double size;
    } rois[] = {{set_, "small a", 0.5}, {other, "large b", 4}, {set_, "large a", 4}, {other, "small b", 0.5},
                {set_, "small a2", 0.25}};
    for (const auto& r : rois) {
      // Each ROI starts at the origin and is then sized. Sizes under 1.0 are "small" under the
      // predicate below.
      CDrawSet* roi = makeVectorRoi(doc_.get(), r.owner, r.label, 0, 0, 0);
      roi->vroi->x1 = roi->vroi->x0 + r.size;
      roi->vroi->y1 = roi->vroi->y0 + r.size;
      roi->vroi->z1 = roi->vroi->z0 + r.size;
      add(doc_.get(), roi);
      if (std::strcmp(r.label, "large b") == 0) add(doc_.get(), makePolyline());
    }
    // The expected deletion rule: a set object whose vector ROI is owned by set_, and in mode 2
    // only one whose x extent is under 1.0.
    auto goes = [&](const CDrawObj* o) {
      if (o->kind != DRAWOBJ_SET) return false;
      const HIGHOBJ* h = static_cast<const CDrawSet*>(o)->vroi;
      return h && h->owner == set_ && (mode == 0 || std::fabs(h->x1 - h->x0) < 1.0);
    };
    std::vector<CDrawObj*> stays, selected;
    for (CDrawObj* o : doc_->objects)
      if (!goes(o)) stays.push_back(o);
    // The selection takes every set and polyline, deleted ones included. What remains must be the
    // same list, in order, minus the deleted ones.
    for (CDrawObj* o : doc_->objects)
      if (o->kind == DRAWOBJ_SET || o->kind == DRAWOBJ_POLY) selected.push_back(o);
    std::vector<CDrawObj*> selectionLeft;
    for (CDrawObj* o : selected)
      if (!goes(o)) selectionLeft.push_back(o);
    // Each mode must delete at least one object, or the order check would prove nothing.
    ASSERT_LT(stays.size(), doc_->objects.size());
    doc_->selection = selected;
    doc_->SetModifiedFlag(false);
    ASSERT_TRUE(twk::files::DeleteVectROIs(*set_, mode, true));
    EXPECT_EQ(doc_->objects, stays);
    EXPECT_EQ(doc_->selection, selectionLeft);
    EXPECT_TRUE(doc_->IsModified());
  }
  EXPECT_TRUE(ui.messages.empty()) << ui.lastMessage().toUtf8();
}

TEST_F(VectRoiFileTest, QueriesFilterByTimeSelectionAndBox) {
  // The box runs x -2..5, y 1..30 and z 0..1, and reaches past the 8 x 6 image in x and y. Its
  // time points are 2..4.
  const double box[6] = {-2, 1, 0, 5, 30, 1};
  ASSERT_TRUE(TW_CreateVectRoiFromLabel(set_, box, 2, 4, "late"));
  // Only "late" overlaps time points 3..9.
  const std::vector<HIGHOBJ*> records = TW_GatherVectRoisInTimeRange(set_, 3, 9);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0]->label, "late");
  EXPECT_EQ(TW_GatherVectRoisInTimeRange(set_, -1, 0).size(), 3u);

  CDrawObj* late = doc_->objects.back();
  doc_->selection = {late};
  std::vector<DRECT3D> boxes;
  const int wh[2] = {8, 6};
  // With "late" selected, only its box is returned, clipped to the 8 x 6 plane: x -2..5 becomes
  // 0..5 and y 1..30 becomes 1..6. z is unchanged.
  ASSERT_TRUE(TW_GetVectRoiBoxes(set_, nullptr, wh, &boxes));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].x0, 0.0);
  EXPECT_EQ(boxes[0].x1, 5.0);
  EXPECT_EQ(boxes[0].y1, 6.0);
  EXPECT_EQ(boxes[0].z1, 1.0);
  doc_->selection.clear();
  // With no selection, the boxes of all three ROIs are returned.
  ASSERT_TRUE(TW_GetVectRoiBoxes(set_, nullptr, wh, &boxes));
  EXPECT_EQ(boxes.size(), 3u);

  const DRECT3D same{-2, 1, 0, 5, 30, 1};
  // The exact box matches for time points 4..4. For 0..1 it does not, since "late" starts at time
  // point 2.
  EXPECT_TRUE(TW_VectRoiBoxExists(set_, &same, 4, 4));
  EXPECT_FALSE(TW_VectRoiBoxExists(set_, &same, 0, 1));

  // Crops: beyond the upper x bound + 1 misses; a straddling box is clipped and shifted.
  struct Crop {
    HIGHOBJ in;
    int limits[8];
    bool meets;
    double x0, x1, z0, z1;
    int t0, t1;
  };
  // By the expected values, the limits are lower x, y, z, upper x, y, z, then the first and last
  // time point. Case two: x is clipped to 4..11 (upper 10 + 1) and shifted by -4, giving 0..7. z
  // is clipped to 3..7 and shifted by -3, giving 0..4. t is clipped to 2..3, with no + 1, and
  // shifted by -2, giving 0..1. Case one misses because 12.5 lies past 10 + 1.
  const Crop crops[] = {
      {record("", 0, 0, 12.5, 0, 0, 14, 1, 1), {2, 0, 0, 10, 5, 5, 0, 0}, false, 0, 0, 0, 0, 0, 0},
      {record("", 1, 5, 1, 0, 2, 20, 4, 9), {4, 0, 3, 10, 5, 6, 2, 3}, true, 0, 7, 0, 4, 0, 1},
      {record("", 4, 5, 1, 0, 2, 20, 4, 9), {4, 0, 3, 10, 5, 6, 0, 3}, false, 0, 0, 0, 0, 0, 0},
  };
  for (const Crop& c : crops) {
    HIGHOBJ r = c.in;
    ASSERT_EQ(TW_IntersectVectRoiBounds(&r, c.limits), c.meets);
    if (!c.meets) continue;
    EXPECT_EQ(r.x0, c.x0);
    EXPECT_EQ(r.x1, c.x1);
    EXPECT_EQ(r.z0, c.z0);
    EXPECT_EQ(r.z1, c.z1);
    EXPECT_EQ(r.t0, c.t0);
    EXPECT_EQ(r.t1, c.t1);
  }
}

TEST_F(VectRoiFileTest, ThePanelLetsGoOfARemovedOrDeselectedVectorRoi) {
  TW_DOCUMENT_HOOKS& hooks = TW_DocumentHooks();
  // The hooks are global. They are copied here and restored at the end so that later tests see the
  // originals.
  const TW_DOCUMENT_HOOKS saved = hooks;
  CDrawObj* bound = nullptr;
  // Reporting the panel as open makes selection changes and deletion call the bind hook, which
  // records its object.
  hooks.vroiPanelOpen = [] { return true; };
  hooks.vroiPanelBind = [&bound](CDrawObj* object, bool) { bound = object; };
  CDrawObj* roi = doc_->objects.back();
  // In the fixture, object 1 is a polyline and the last object is a vector ROI.
  CDrawObj* polyline = doc_->objects[1];
  doc_->SetSelection({roi});
  EXPECT_EQ(bound, roi);
  doc_->SetSelection({polyline});
  EXPECT_EQ(bound, nullptr) << "a single selection that is no vector ROI unbinds";
  doc_->SetSelection({roi});
  // Deleting the bound ROI must unbind the panel, with the last argument false here.
  ASSERT_TRUE(twk::files::DeleteVectROIs(*set_, 0, false));
  EXPECT_EQ(bound, nullptr);
  hooks = saved;
}

}  // namespace
}  // namespace twk::filestest
