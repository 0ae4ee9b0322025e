// Writes the seed documents of the document reader's fuzz target into a folder, app/files/fuzz_seeds
// of the source tree unless another is given. Run it when the document format changes; the
// old-version tests check that every seed there still reads.
//   write_fuzz_seeds [folder]
//   write_fuzz_seeds --deep folder   writes only the inputs that are no readable document: sets
//                                    nested deep enough to exhaust a recursive reader's stack, and
//                                    the fixture document whose first stored DICOM header nests its
//                                    sequences 20,000 levels deep, or holds a directory record whose
//                                    type the DICOM toolkit throws on, whose stored headers declare a
//                                    gigabyte of zeros, or whose first set's name line holds two
//                                    million characters; the fuzz test puts them into its corpus in
//                                    the build tree.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "DeflatedZeros.h"
#include "FilesTestKit.h"
#include "LegacyDocuments.h"
#include "DirectoryRecordDicom.h"
#include "NestedDicom.h"
#include "TestPaths.h"

using namespace twk::filestest;

namespace {

bool writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  FILE* fp = std::fopen(path.string().c_str(), "wb");
  const bool written = fp && std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
  if (fp) std::fclose(fp);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--deep") {
    const std::filesystem::path deep(argv[2]);
    std::error_code ec;
    std::filesystem::create_directories(deep, ec);
    const std::vector<uint8_t> bytes = nestedSetsDocument(100000);
    bool written = writeBytes(deep / "nested_sets.twk", std::string(bytes.begin(), bytes.end()));
    // The fixture document with its first stored header replaced.
    ScratchFolder scratch("write_fuzz_seeds_deep");
    twk::ScriptedUi ui;
    twk::ScopedUi installed(ui);
    TW_EditOptions().tempFolder = scratch.folder();
    std::unique_ptr<CDrawDoc> fixture(makeFixtureDocument());
    const CString saved = scratch.file("fixture.twk");
    std::string nested, record;
    if (fixture->Save(saved, nullptr, false, false, false)) {
      std::ifstream in(std::filesystem::path(saved.toUtf8()), std::ios::binary);
      const std::string document(std::istreambuf_iterator<char>(in), {});
      nested = twk::testing::withStoredHeader(document, twk::testing::nestedDicom({.depth = 20000, .pixelData = false}));
      record = twk::testing::withStoredHeader(document, twk::testing::directoryRecordDicom({.storedHeader = true}));
    }
    written = written && !nested.empty() && writeBytes(deep / "nested_header.twk", nested) && !record.empty() &&
              writeBytes(deep / "directory_record_header.twk", record);
    // The fixture document whose first layer's stored headers declare a gigabyte over a megabyte of
    // zlib data (zeros), and the same whose first set's name line holds two million characters.
    std::ifstream in(std::filesystem::path(saved.toUtf8()), std::ios::binary);
    const std::string document(std::istreambuf_iterator<char>(in), {});
    const size_t blob = document.find("TWKH");
    uint64_t headers = 0;
    for (int b = 7; blob != std::string::npos && b >= 0; --b)
      headers = headers << 8 | uint8_t(document[blob + 8 + size_t(b)]);
    const std::string declared = twk::testing::withStoredHeaderBlock(document, headers, uint64_t(1) << 30,
                                                                     twk::testing::deflatedZeros(1024, MAX_WBITS));
    written = written && !declared.empty() && writeBytes(deep / "declared_headers.twk", declared);
    const std::string name("C\0a\0s\0e\0 \0" "1\0", 12);
    std::string longName = document;
    const size_t at = longName.find(name);
    std::string characters(size_t(4) << 20, '\0');
    for (size_t k = 0; k < characters.size(); k += 2) characters[k] = 'x';
    written = written && at != std::string::npos &&
              writeBytes(deep / "long_set_name.twk", longName.replace(at, name.size(), characters));
    if (!written) std::fprintf(stderr, "cannot write the deep inputs into %s\n", deep.string().c_str());
    return written ? 0 : 1;
  }
  const std::filesystem::path folder =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path(TWK_SOURCE_DIR) / "app/files/fuzz_seeds";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ScratchFolder scratch("write_fuzz_seeds");
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  TW_EditOptions().tempFolder = scratch.folder();
  TW_EditOptions().loadDmdbFromTwk = 1;

  bool ok = true;
  auto path = [&](const char* name) { return CString::fromUtf8((folder / name).string()); };
  auto save = [&](CDrawDoc* doc, const char* name) {
    if (!doc->Save(path(name), nullptr, false, false, false)) {
      std::fprintf(stderr, "cannot save %s\n", name);
      ok = false;
    }
  };
  auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
    FILE* fp = std::fopen((folder / name).string().c_str(), "wb");
    if (!fp || std::fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size()) {
      std::fprintf(stderr, "cannot write %s\n", name);
      ok = false;
    }
    if (fp) std::fclose(fp);
  };

  std::unique_ptr<CDrawDoc> fixture(makeFixtureDocument());
  save(fixture.get(), "fixture_v17.twk");
  CDrawDoc empty;
  save(&empty, "empty_v17.twk");
  CDrawDoc shapes;
  add(&shapes, makePolyline());
  add(&shapes, new CDrawRect(DRAWOBJ_ELLIPSE, DRECT{0, 0, 2, 3}));
  add(&shapes, new CDrawArc(DRECT{0, 0, 4, 4}));
  add(&shapes, makeVectorRoi(&shapes, nullptr, "free", 0, 1, 0));
  save(&shapes, "shapes_v17.twk");
  // A real layer holding NaN and infinite voxels beside ordinary ones, as float files bring them.
  CDrawDoc undefined;
  CVol* map = makeVolume(FRM_REAL, 8, 6, 4, 1, L"/data/case1/map.nii");
  auto* voxels = reinterpret_cast<double*>(map->frame->data);
  voxels[3] = std::nan("");
  voxels[17] = HUGE_VAL;
  voxels[40] = -HUGE_VAL;
  auto* layers = new CDrawSet(&undefined);
  layers->AppendLayer(makeLayer(map));
  add(&undefined, layers);
  save(&undefined, "undefined_voxels_v17.twk");
  std::unique_ptr<CDrawDoc> versioned(makeVersionDocument());
  write("version16.twk", writeVersion(16, versioned.get()));
  write("version12.twk", writeVersion(12, versioned.get()));
  write("version10_poly.twk", polylineOnlyDocument(10, 7));
  write("version2.twk", makeVersion2().bytes);
  if (ok) std::printf("seed documents written to %s\n", folder.string().c_str());
  return ok ? 0 : 1;
}
