// The files a run wrote, read back by the sweep's own readers (SweepFilesOut.h) and held to a truth:
// files written here by the NIfTI library and DCMTK themselves (not by the program), each right or
// wrong in one way, and the names a truth picks its files by.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dctk.h>
#include <nifti2_io.h>

#include "SweepFilesOut.h"
#include "SweepTruths.h"
#include "Vol.h"
#include "volume/VoxelAccess.h"

using namespace twk::sweep;
namespace fs = std::filesystem;

namespace {

constexpr int kW = 5, kH = 5, kD = 4;

// A value of its own at every voxel: a file that moves, mirrors or swaps them lies off.
double voxelAt(int x, int y, int z) { return 10 + x + 7 * y + 50 * z; }

GRID_TRUTH truthOfVoxels(const char* file) {
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Values;
  truth.name = "voxels written max |difference|";
  truth.file = file;
  truth.w = kW;
  truth.h = kH;
  truth.d = kD;
  truth.spacing[2] = 2;
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) truth.voxels.push_back(float(voxelAt(x, y, z)));
  return truth;
}

fs::path scratch(const char* name) {
  const char* tmp = std::getenv("TWK_TEST_TMP");
  const fs::path dir = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A NIfTI file of 16-bit voxels, value(x, y, z) at index (x, y, z), 1 x 1 x 2 mm, with the
// scaling given.
void writeNifti(const fs::path& path, const std::function<double(int, int, int)>& value, double slope = 0, double inter = 0) {
  const int64_t dims[8] = {3, kW, kH, kD, 1, 1, 1, 1};
  nifti_image* nim = nifti_make_new_nim(dims, DT_INT16, 1);
  ASSERT_NE(nim, nullptr);
  nim->dx = nim->pixdim[1] = 1;
  nim->dy = nim->pixdim[2] = 1;
  nim->dz = nim->pixdim[3] = 2;
  nim->scl_slope = slope;
  nim->scl_inter = inter;
  auto* data = static_cast<int16_t*>(nim->data);
  for (int z = 0, i = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) data[i++] = int16_t(value(x, y, z));
  ASSERT_EQ(nifti_set_filenames(nim, path.c_str(), 0, 1), 0);
  nifti_image_write(nim);
  nifti_image_free(nim);
}

// One slice of a DICOM series: slice z's pixels at the position of slice `place` (2 mm apart), of
// 16 bits, or of 32 with a rescale slope of 0.5 (stored twice the voxel).
void writeDicomSlice(const fs::path& path, const char* series, int z, int place, int instance, bool wide = false) {
  DcmFileFormat format;
  DcmDataset* ds = format.getDataset();
  char uid[100];
  ds->putAndInsertString(DCM_SOPClassUID, UID_MRImageStorage);
  ds->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
  ds->putAndInsertString(DCM_SeriesInstanceUID, series);
  ds->putAndInsertString(DCM_Modality, "MR");
  ds->putAndInsertString(DCM_InstanceNumber, std::to_string(instance).c_str());
  ds->putAndInsertString(DCM_ImagePositionPatient, ("0\\0\\" + std::to_string(2 * place)).c_str());
  ds->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
  ds->putAndInsertString(DCM_PixelSpacing, "1\\1");
  ds->putAndInsertString(DCM_SliceThickness, "2");
  ds->putAndInsertUint16(DCM_Rows, kH);
  ds->putAndInsertUint16(DCM_Columns, kW);
  ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  ds->putAndInsertUint16(DCM_BitsAllocated, wide ? 32 : 16);
  ds->putAndInsertUint16(DCM_BitsStored, wide ? 32 : 16);
  ds->putAndInsertUint16(DCM_HighBit, wide ? 31 : 15);
  ds->putAndInsertUint16(DCM_PixelRepresentation, 1);
  std::vector<Uint16> pixels;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      if (!wide) {
        pixels.push_back(Uint16(int16_t(voxelAt(x, y, z))));
        continue;
      }
      // Little endian: the low word first; values beyond 16 bits.
      const uint32_t stored = uint32_t(2 * voxelAt(x, y, z)) + (1u << 20);
      pixels.push_back(Uint16(stored & 0xFFFF));
      pixels.push_back(Uint16(stored >> 16));
    }
  if (wide) {
    ds->putAndInsertString(DCM_RescaleSlope, "0.5");
    ds->putAndInsertString(DCM_RescaleIntercept, "-524288");
  }
  ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());
  ASSERT_TRUE(format.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
}

}  // namespace

// Each kind of file read back and measured against the voxels it must hold: right (DICOM pixels of
// 16 and of 32 bits), and wrong in one way each (an axis swapped, a wrong constant, the slices in
// reverse order).
TEST(SweepFilesOut, EachKindOfFileHeldToItsVoxels) {
  const fs::path root = scratch("sweep_files_out");
  std::vector<std::string> files;
  writeNifti(root / "right.nii", voxelAt);
  writeNifti(root / "swapped.nii", [](int x, int y, int z) { return voxelAt(y, x, z); });
  writeNifti(root / "shifted.nii", voxelAt, 1, 3);
  for (const char* f : {"right.nii", "swapped.nii", "shifted.nii"}) files.push_back(f);
  // Slices written in reverse order of their files and instance numbers: their positions place them.
  fs::create_directories(root / "series");
  fs::create_directories(root / "mirrored");
  fs::create_directories(root / "wide");
  for (int z = 0; z < kD; ++z) {
    const std::string name = "IM" + std::to_string(kD - z) + ".dcm";
    writeDicomSlice(root / "series" / name, "1.2.826.0.1.3680043.2.1125.1", z, z, kD - z);
    writeDicomSlice(root / "mirrored" / name, "1.2.826.0.1.3680043.2.1125.2", z, kD - 1 - z, kD - z);
    writeDicomSlice(root / "wide" / name, "1.2.826.0.1.3680043.2.1125.3", z, z, kD - z, true);
    for (const char* folder : {"series/", "mirrored/", "wide/"}) files.push_back(folder + name);
  }
  // Neither image nor series: no volume.
  std::ofstream(root / "log.txt") << "Processed 1 file\n";
  std::ofstream(root / "empty.nii");
  files.push_back("log.txt");
  files.push_back("empty.nii");

  const std::vector<FILE_VOLUME> volumes = ReadWrittenVolumes(root, files);
  std::map<std::string, double> measured;
  for (const FILE_MEASURE& m : MeasureWrittenFiles({truthOfVoxels("*")}, volumes)) measured[m.output] = m.error;
  const struct {
    const char* output;
    double error;
  } cases[] = {
      {"right.nii", 0},
      {"swapped.nii", 24},  // 6 |x - y| at most
      {"shifted.nii", 3},
      {"series/IM4.dcm (a series of 4 files)", 0},
      {"mirrored/IM4.dcm (a series of 4 files)", 150},  // 50 |2z - 3| at most
      {"wide/IM4.dcm (a series of 4 files)", 0},  // 32-bit pixels, rescaled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    ASSERT_EQ(measured.count(c.output), 1u);
    EXPECT_NEAR(measured[c.output], c.error, 1e-9);
  }
  EXPECT_EQ(measured.size(), std::size(cases)) << "the log and the empty file are no volumes";
  // A truth that names other files holds none of these.
  EXPECT_TRUE(MeasureWrittenFiles({truthOfVoxels("target/*")}, volumes).empty());
}

// A list of vector ROIs as the program writes it, read back as a table: a row a ROI of its time
// range and box.
TEST(SweepFilesOut, VectorRoisReadAsATable) {
  const fs::path root = scratch("sweep_files_out_vroi");
  std::u16string text = u"Number of ROIs=2\n";
  text += u"Roi Label=lesion\ncolor=255\nt0=0\nt1=4\nx0=2\nx1=7.5\ny0=3\ny1=6\nz0=1\nz1=4\n";
  text += u"Roi Label=box\ncolor=65280\nt0=1\nt1=1\nx0=0\nx1=1\ny0=0\ny1=1\nz0=0\nz1=1\n";
  std::ofstream(root / "saved", std::ios::binary).write(reinterpret_cast<const char*>(text.data()), std::streamsize(text.size() * 2));
  const std::vector<FILE_VOLUME> volumes = ReadWrittenVolumes(root, {"saved"});
  ASSERT_EQ(volumes.size(), 1u);
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Values;
  truth.name = "vector ROIs saved";
  truth.file = "*";
  truth.w = 8;
  truth.h = 2;
  truth.d = 1;
  truth.voxels = {0, 4, 2, 7.5, 3, 6, 1, 4, 1, 1, 0, 1, 0, 1, 0, 1};
  const std::vector<FILE_MEASURE> right = MeasureWrittenFiles({truth}, volumes);
  ASSERT_EQ(right.size(), 1u);
  EXPECT_EQ(right[0].error, 0);
  // A box's x and y bounds exchanged, one ROI left out.
  std::swap(truth.voxels[2], truth.voxels[4]);
  EXPECT_EQ(MeasureWrittenFiles({truth}, volumes)[0].error, 1);
  truth.h = 1;
  truth.voxels.resize(8);
  EXPECT_TRUE(MeasureWrittenFiles({truth}, volumes).empty());
}

TEST(SweepFilesOut, TruthsNameTheirFiles) {
  const struct {
    const char* pattern;
    const char* file;
    bool named;
  } cases[] = {
      {"*", "output/series", true},
      {"target/*", "target/PAT00002/STU00001/SER00001/IM000001", true},
      {"target/*", "output/T1.nii", false},
      {"*MF0002*", "target/MF0002_0003.dcm", true},
      {"*MF0002*", "target/MF0001_0003.dcm", false},
      {"*/series_t0001.nii", "output/series_t0001.nii", true},
      {"*/series_t0001.nii", "output/series_t0000.nii", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesFile(c.pattern, c.file), c.named) << c.pattern << " " << c.file;
}

namespace {

// The bytes of a Tarnwick document of version 17, laid out here as the format stands (not by the
// program's writer): a polyline, a vector ROI and a volume set of two layers (16-bit voxels of
// voxelAt, 1 x 1 x 2 mm, and an ROI of the voxels with x below 2), then a set-up block.
struct DOCUMENT_BYTES {
  std::string bytes;
  template <class T>
  void put(const T& v) {
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void zeros(size_t n) { bytes.append(n, '\0'); }
  void line(const std::string& text) {
    for (char c : text) put(uint16_t(uint8_t(c)));
    put(uint16_t(0x000A));
  }
  void base() {
    put(uint8_t(1));
    put(int32_t(100));
    zeros(4 * 8 + 36 + 4 + 1);
  }
  void layer(const std::string& title, bool roi) {
    put(int32_t(9));
    base();
    zeros(26);
    line(title);
    line("");
    for (double s : {1.0, 1.0, 2.0}) put(s);
    zeros(128 - 24);
    bytes += "TWKFRM01";
    put(int32_t(roi ? 1 : 4));
    for (int32_t d : {kW, kH, kD, 1}) put(d);
    put(int32_t(roi ? 1 : 16));
    const int64_t line = roi ? (kW + 15) / 16 * 2 : 2 * kW;
    put(line);
    put(line * kH * kD);
    for (int z = 0; z < kD; ++z)
      for (int y = 0; y < kH; ++y) {
        if (roi) {
          uint8_t bits[2] = {0, 0};
          for (int x = 0; x < kW; ++x)
            if (x < 2) bits[x >> 3] |= uint8_t(0x80u >> (x & 7));
          bytes.append(reinterpret_cast<const char*>(bits), 2);
        } else {
          for (int x = 0; x < kW; ++x) put(uint16_t(voxelAt(x, y, z)));
        }
      }
    put(uint8_t(0));
    put(int64_t(3));
    put(int64_t(-3));
    bytes += "hdr";
  }
  static DOCUMENT_BYTES make() {
    DOCUMENT_BYTES d;
    d.line("Tarnwick v.17 document. Created with Build 483.");
    d.put(int32_t(0));
    d.zeros(57);
    d.put(int32_t(3));
    // A polyline of one contour of two points.
    d.put(int32_t(5));
    d.base();
    d.put(int32_t(2));
    d.zeros(24);
    d.put(uint8_t(0));
    d.put(int32_t(0));
    d.put(0.5);
    d.put(uint8_t(0));
    d.put(int32_t(1));
    d.put(int32_t(2));
    d.zeros(2 * 16);
    // A vector ROI: its set record, then its label, kind, shape, owner, time range and box.
    d.put(int32_t(8));
    d.base();
    d.line("lesion");
    d.put(uint8_t(1));
    d.line("lesion");
    for (int32_t v : {0, 0, -1, 0, 0}) d.put(v);
    for (double v : {1.0, 1.0, 1.0, 2.0, 2.0, 2.0}) d.put(v);
    // The volume set: active layer, layer count, interlace mode and cell, its layers.
    d.put(int32_t(8));
    d.base();
    d.line("series.twk");
    d.put(uint8_t(0));
    d.put(int32_t(0));
    d.put(int32_t(2));
    d.put(uint8_t(0));
    d.put(int32_t(1));
    d.layer("series.nii", false);
    d.layer("ROI_1", true);
    // The set-up block: its 21st byte the 4D flag, which the reader clears.
    for (int i = 0; i < 24; ++i) d.put(uint8_t(i == 20 ? 1 : 100 + i));
    return d;
  }
};

GRID_TRUTH truthOfRoi(const char* file) {
  GRID_TRUTH truth = truthOfVoxels(file);
  truth.name = "ROI written max |difference|";
  truth.voxels.clear();
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) truth.voxels.push_back(x < 2 ? 1.0f : 0.0f);
  return truth;
}

}  // namespace

// A document is read by the sweep's own reader of its layout: each layer of its volume set as its
// frame stores it (16-bit voxels, ROI bits), its set-up block with its 4D byte cleared, the objects
// before them passed over; a document cut short, or of another version, gives none.
TEST(SweepFilesOut, ADocumentIsReadByItsLayout) {
  const fs::path root = scratch("sweep_files_out_document");
  const std::string bytes = DOCUMENT_BYTES::make().bytes;
  std::ofstream(root / "saved.twk", std::ios::binary) << bytes;
  std::ofstream(root / "cut.twk", std::ios::binary) << bytes.substr(0, bytes.size() - 60);
  std::string older = bytes;
  older[2 * std::string("Tarnwick v.").size()] = '9';
  std::ofstream(root / "older.twk", std::ios::binary) << older;
  const std::vector<FILE_VOLUME> volumes = ReadWrittenVolumes(root, {"saved.twk", "cut.twk", "older.twk"});
  std::map<std::string, const FILE_VOLUME*> read;
  for (const FILE_VOLUME& v : volumes) read[v.where] = &v;
  ASSERT_EQ(read.count("saved.twk: series.twk > series.nii"), 1u);
  ASSERT_EQ(read.count("saved.twk: series.twk > ROI_1"), 1u);
  ASSERT_EQ(read.count("saved.twk: kinetic-model set-up"), 1u);
  EXPECT_EQ(volumes.size(), 3u) << "the document cut short and the other version give nothing";
  const std::vector<FILE_MEASURE> voxels = MeasureWrittenFiles({truthOfVoxels("*")}, {*read["saved.twk: series.twk > series.nii"]});
  ASSERT_EQ(voxels.size(), 1u);
  EXPECT_EQ(voxels[0].error, 0);
  const std::vector<FILE_MEASURE> roi = MeasureWrittenFiles({truthOfRoi("*")}, {*read["saved.twk: series.twk > ROI_1"]});
  ASSERT_EQ(roi.size(), 1u);
  EXPECT_EQ(roi[0].error, 0);
  // The ROI's voxels are no series' (and the series' no ROI's).
  EXPECT_GT(MeasureWrittenFiles({truthOfRoi("*")}, {*read["saved.twk: series.twk > series.nii"]})[0].error, 1);
  const CVol& setup = *read["saved.twk: kinetic-model set-up"]->vol;
  ASSERT_EQ(setup.W(), 24);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(twk::voxelValue(setup.frame, i, 0, 0, 0), i == 20 ? 0 : 100 + i) << i;
}

// A 4D image saved as a ".time" set is read through the index file the row named: its members in the
// index's order, at the index's times; an index of no bytes, or one naming a member that is not
// there, gives nothing, and the members read alone are no set.
TEST(SweepFilesOut, ATimeSetIsReadThroughItsIndex) {
  const fs::path root = scratch("sweep_files_out_time");
  writeNifti(root / "s_t0000.nii", voxelAt);
  writeNifti(root / "s_t0001.nii", [](int x, int y, int z) { return 2 * voxelAt(x, y, z); });
  const auto index = [&](const char* name, const std::string& members) {
    std::ofstream(root / name) << "TWKTIME 1\ntimepoints 2\ndyndim 0\n" << members;
  };
  const std::string times = "\t0\t10\t0\t0\t0\t0\t0\t0\t0\n";
  index("s.time", "s_t0000.nii\t0\t10\t0\t0\t0\t0\t0\t0\t0\ns_t0001.nii\t10\t20\t0\t0\t0\t0\t0\t0\t0\n");
  index("reversed.time", "s_t0001.nii\t0\t10\t0\t0\t0\t0\t0\t0\t0\ns_t0000.nii\t10\t20\t0\t0\t0\t0\t0\t0\t0\n");
  index("missing.time", "s_t0000.nii" + times + "s_t0002.nii" + times);
  std::ofstream(root / "empty.time");
  GRID_TRUTH truth = truthOfVoxels("*.time");
  truth.t = 2;
  for (int z = 0; z < kD; ++z)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) truth.voxels.push_back(float(2 * voxelAt(x, y, z)));
  truth.times = {0, 10};
  const std::vector<FILE_VOLUME> volumes =
      ReadWrittenVolumes(root, {"s.time", "reversed.time", "missing.time", "empty.time", "s_t0000.nii", "s_t0001.nii"});
  std::map<std::string, double> measured;
  for (const FILE_MEASURE& m : MeasureWrittenFiles({truth}, volumes)) measured[m.output] = m.error;
  EXPECT_EQ(measured, (std::map<std::string, double>{{"s.time", 0}, {"reversed.time", voxelAt(kW - 1, kH - 1, kD - 1)}}));
  // At other times the set lies infinitely far.
  truth.times = {0, 20};
  EXPECT_TRUE(std::isinf(MeasureWrittenFiles({truth}, volumes)[0].error));
}

// A value of a DICOM header block as a volume's record keeps it (its length, then the header as a
// DICOM file), read by DCMTK as the header holds it: the echo time in milliseconds.
TEST(SweepFilesOut, AStoredHeadersValueIsReadByDcmtk) {
  DcmFileFormat format;
  DcmDataset* ds = format.getDataset();
  ds->putAndInsertString(DCM_SOPClassUID, UID_MRImageStorage);
  ds->putAndInsertString(DCM_EchoTime, "25");
  ds->putAndInsertString(DCM_FlipAngle, "12.5");
  format.validateMetaInfo(EXS_LittleEndianExplicit);
  std::vector<char> buffer(1 << 16);
  DcmOutputBufferStream out(buffer.data(), buffer.size());
  format.transferInit();
  ASSERT_TRUE(format.write(out, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr).good());
  format.transferEnd();
  void* written = nullptr;
  offile_off_t length = 0;
  out.flushBuffer(written, length);
  std::vector<uint8_t> block(8 + size_t(length));
  const uint64_t n = uint64_t(length);
  std::memcpy(block.data(), &n, 8);
  std::memcpy(block.data() + 8, written, size_t(length));
  double value = 0;
  ASSERT_TRUE(ReadStoredHeaderNumber(block, 0x0018, 0x0081, &value));
  EXPECT_EQ(value, 25);
  ASSERT_TRUE(ReadStoredHeaderNumber(block, 0x0018, 0x1314, &value));
  EXPECT_EQ(value, 12.5);
  EXPECT_FALSE(ReadStoredHeaderNumber(block, 0x0018, 0x0080, &value)) << "no repetition time";
  block.resize(block.size() / 2);
  EXPECT_FALSE(ReadStoredHeaderNumber(block, 0x0018, 0x0081, &value)) << "its length beyond the block";
}
