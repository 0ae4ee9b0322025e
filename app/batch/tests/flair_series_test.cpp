// FLAIR-synthesis series selection on DICOM series written by Debian's python3-pydicom: pruning,
// loading per series instance UID, the suitability tests, the trio choice and the trio's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BatchTestKit.h"
#include "DicomRec.h"
#include "FlairSynth.h"
#include "FlairSynthKit.h"
#include "ScriptedUi.h"
#include "TwkMem.h"
#include "Vol.h"
#include "dicom/DicomRecords.h"
#include "volume/Frame.h"

namespace {

namespace fs = std::filesystem;
using twk::batchtest::freshFolder;
using twk::batchtest::wide;
using namespace twk::batch;

// Series: description, UID, slices, slice spacing (mm), matrix, scan options ("" none).
const char* kSeriesScript = R"PY(
import sys, numpy as np, pydicom
from pydicom.dataset import Dataset, FileDataset, FileMetaDataset
folder = sys.argv[1]
series = [('AX T1', '1.2.3.1', 8, 3.0, 32, 'FS'), ('AX T1', '1.2.3.2', 6, 5.99, 40, 'FS'),
          ('AX T2', '1.2.3.3', 8, 6.0, 32, 'FS'), ('ax t1', '1.2.3.4', 4, 3.0, 32, 'FS'),
          ('AX FLAIR', '1.2.3.5', 1, 3.0, 36, ''), ('AX T2', '1.2.3.6', 8, 3.0, 36, '')]
c, s = np.cos(0.3), np.sin(0.3)
row, col = np.array([c, s, 0.0]), np.array([-s, c, 0.0])
normal = np.cross(row, col)
for n, (desc, uid, depth, dz, size, opts) in enumerate(series):
    for k in range(depth):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.4'
        meta.MediaStorageSOPInstanceUID = f'{uid}.{k + 1}'
        meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
        ds = FileDataset(None, {}, file_meta=meta, preamble=b'\0' * 128)
        ds.SOPClassUID = meta.MediaStorageSOPClassUID; ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.Modality = 'MR'; ds.PatientName = 'Flair^Case'; ds.PatientID = 'S09'
        ds.StudyInstanceUID = '1.2.3'; ds.SeriesInstanceUID = uid; ds.SeriesDescription = desc
        ds.SeriesNumber = n + 1; ds.InstanceNumber = k + 1
        ds.FrameOfReferenceUID = '1.2.3.9'
        if opts: ds.ScanOptions = opts
        pos = np.array([-40.0 + n, -30.0, 10.0]) + normal * dz * k
        ds.ImagePositionPatient = [f'{v:.4f}' for v in pos]
        ds.ImageOrientationPatient = [f'{v:.6f}' for v in list(row) + list(col)]
        ds.PixelSpacing = ['1.5', '1.25']; ds.SliceThickness = f'{dz}'
        ds.Rows = size; ds.Columns = size
        ds.SamplesPerPixel = 1; ds.PhotometricInterpretation = 'MONOCHROME2'
        ds.BitsAllocated = 16; ds.BitsStored = 16; ds.HighBit = 15; ds.PixelRepresentation = 0
        ds.PixelData = (np.arange(size * size, dtype=np.uint16).reshape(size, size) + k).tobytes()
        ds.is_little_endian = True; ds.is_implicit_VR = False
        ds.save_as(f'{folder}/s{n}_{k:02d}.dcm', write_like_original=False)
)PY";

// The affine nibabel derives for the series of a UID from its position and orientation tags
// (LPS to RAS), and the affine of a NIfTI file; printed as 24 numbers.
const char* kAffineScript = R"PY(
import sys, glob, numpy as np, pydicom, nibabel as nib
files = [pydicom.dcmread(f) for f in glob.glob(sys.argv[1] + '/*.dcm')]
files = [f for f in files if f.SeriesInstanceUID == sys.argv[2]]
row, col = np.array(files[0].ImageOrientationPatient[:3], float), np.array(files[0].ImageOrientationPatient[3:], float)
normal = np.cross(row, col)
files.sort(key=lambda f: float(np.dot(np.array(f.ImagePositionPatient, float), normal)))
p0, pn = np.array(files[0].ImagePositionPatient, float), np.array(files[-1].ImagePositionPatient, float)
dr, dc = [float(v) for v in files[0].PixelSpacing]
A = np.eye(4); A[:3, 0] = row * dc; A[:3, 1] = col * dr; A[:3, 2] = (pn - p0) / (len(files) - 1); A[:3, 3] = p0
A = np.diag([-1, -1, 1, 1]) @ A
B = nib.load(sys.argv[3]).affine
print(','.join(str(v) for v in list(A[:3].ravel()) + list(B[:3].ravel())))
)PY";

// Owns the records read from the folder and deletes each one when the holder goes out of scope.
struct Records {
  std::vector<DICOMREC*> list;
  ~Records() {
    for (DICOMREC* r : list) delete r;
  }
};

Records readRecords(const fs::path& folder) {
  Records records;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".dcm") files.push_back(e.path());
  // Sorting the paths puts the records in s{n}_{k} file-name order, series by series.
  std::sort(files.begin(), files.end());
  for (const auto& f : files)
    if (DICOMREC* r = VA_ReadDicomRec(wide(f), false, nullptr, nullptr)) records.list.push_back(r);
  return records;
}

// A blank frame with spacing (1, 1, 2); each test sets spc.z or the dimensions it needs.
std::unique_ptr<CVol> plane(int w, int h, int d = 4, int t = 1, FRMTYPE type = FRM_INT) {
  auto vol = std::make_unique<CVol>();
  vol->frame = PR_FrameCreate(type, 0, DIM3D{w, h, d, t}, true);
  vol->spc = SPC{1.0, 1.0, 2.0};
  return vol;
}

TEST(FlairSeries, PruneLoadAndSaveATrio) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const fs::path folder = freshFolder("flair_series"), out = freshFolder("flair_series_out");
  twk::flairtest::runPython(kSeriesScript, "'" + folder.string() + "'");
  Records records = readRecords(folder);
  // 8 + 6 + 8 + 4 + 1 + 8 slices across the six series.
  ASSERT_EQ(records.list.size(), 35u);
  TW_FLAIRSYNTH_PruneSeries(records.list.data(), int64_t(records.list.size()));
  // After pruning, the files of the lower-case "ax t1" series are gone and every other file still
  // exists.
  for (const DICOMREC* r : records.list)
    EXPECT_EQ(fs::exists(fs::path(r->filePath.toUtf8())), r->seriesDescription != L"ax t1") << r->filePath.toUtf8();

  const CString wanted[] = {L"AX T1", L"AX T2", L"AX FLAIR"};
  std::vector<std::unique_ptr<CVol>> plain;
  CString reasons;
  // false means no fat-suppression requirement. The plain volumes are appended to the vector, and
  // the reasons for rejected series are collected in reasons.
  ASSERT_TRUE(TW_FLAIRSYNTH_LoadSeries(nullptr, wanted, 3, records.list.data(), int64_t(records.list.size()), &plain,
                                       false, &reasons));
  EXPECT_EQ(reasons, L" z-resolution too coarse Unsuitable image type or dimensions");
  ASSERT_EQ(plain.size(), 3u);  // the two AX T1 series of one description, and the AX T2 without options
  EXPECT_EQ(plain[0]->W(), 32);
  EXPECT_EQ(plain[1]->W(), 40);
  EXPECT_NEAR(plain[1]->Vz(), 5.99, 1e-3);
  EXPECT_EQ(plain[2]->W(), 36);

  std::vector<std::unique_ptr<CVol>> fatSat;
  ASSERT_TRUE(TW_FLAIRSYNTH_LoadSeries(nullptr, wanted, 3, records.list.data(), int64_t(records.list.size()), &fatSat,
                                       true, &reasons));
  // With fat suppression required, the two series without ScanOptions are refused for that reason,
  // leaving the two AX T1 FS series.
  EXPECT_EQ(reasons, L" z-resolution too coarse Scan options without FS Scan options without FS");
  EXPECT_EQ(fatSat.size(), 2u);

  ASSERT_TRUE(TW_FLAIRSYNTH_SaveTrio(wide(out) + L"/", L"/any/where/S09.dcm", plain[0].get(), plain[2].get(),
                                     plain[1].get()));
  const struct {
    const char* file;
    const char* uid;
  } saved[] = {{"S09_t1.nii", "1.2.3.1"}, {"S09_t2.nii", "1.2.3.6"}, {"S09_fl.nii", "1.2.3.2"}};
  for (const auto& s : saved) {
    // The script prints nibabel's LPS-to-RAS affine from the tags, followed by the saved NIfTI's
    // affine.
    std::stringstream text(twk::flairtest::runPython(kAffineScript, "'" + folder.string() + "' " + s.uid + " '" +
                                                                         (out / s.file).string() + "'"));
    std::vector<double> v;
    for (std::string item; std::getline(text, item, ',');) v.push_back(std::stod(item));
    ASSERT_EQ(v.size(), 24u) << s.file;
    // The first 12 numbers are the DICOM-derived 3 x 4 and the next 12 the file's, compared
    // element by element within 1e-3 mm.
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(v[size_t(i)], v[size_t(12 + i)], 1e-3) << s.file << " element " << i;
  }
}

TEST(FlairSeries, SuitabilityTestsInTheirOrder) {
  const struct {
    std::unique_ptr<CVol> vol;
    double dz;
    bool fatSat;
    const wchar_t* reason;
  } cases[] = {{plane(8, 8), 6.0, false, L"z-resolution too coarse"},
               {plane(8, 8), 5.99, false, nullptr},
               {plane(8, 8), 5.99, true, L"Scan options without FS"},
               {plane(8, 8, 4, 3), 2.0, false, L"Unsuitable image type or dimensions"},
               {plane(8, 8, 1), 2.0, false, L"Unsuitable image type or dimensions"},
               {plane(8, 8, 4, 1, FRM_ROI), 2.0, false, L"Unsuitable image type or dimensions"},
               {plane(8, 8, 1), 7.0, false, L"z-resolution too coarse"}};
  for (const auto& c : cases) {
    c.vol->spc.z = c.dz;
    // The start text only matters on failure, where the reason must be overwritten with the exact
    // message.
    CString reason = L"untouched";
    EXPECT_EQ(TW_FLAIRSYNTH_IsSuitable(c.vol.get(), c.fatSat, &reason), c.reason == nullptr) << c.dz;
    if (c.reason) { EXPECT_EQ(reason, c.reason) << c.dz; }
  }
}

TEST(FlairSeries, TrioChoiceFollowsTheLargestFlairPlaneAndKeepsTies) {
  // c1 and c2 tie at 900, the largest area in c; the earlier one, c1, sets the plane the other two
  // are matched to.
  auto c0 = plane(20, 20), c1 = plane(30, 30), c2 = plane(30, 30);
  auto a0 = plane(28, 28), a1 = plane(32, 32), a2 = plane(30, 31);  // |784-900| and |1024-900| and 930
  auto b0 = plane(29, 30), b1 = plane(30, 29);                        // both 870: the earlier one
  CVol* a[] = {a0.get(), a1.get(), a2.get()};
  CVol* b[] = {b0.get(), b1.get()};
  CVol* c[] = {c0.get(), c1.get(), c2.get()};
  CVol *outA = nullptr, *outB = nullptr, *outC = nullptr;
  ASSERT_TRUE(TW_FLAIRSYNTH_ChooseTrio(a, 3, b, 2, c, 3, &outA, &outB, &outC));
  EXPECT_EQ(outC, c1.get());
  EXPECT_EQ(outA, a2.get());
  EXPECT_EQ(outB, b0.get());
  // An empty array gives no trio instead of a read past its end.
  EXPECT_FALSE(TW_FLAIRSYNTH_ChooseTrio(a, 3, b, 0, c, 3, &outA, &outB, &outC));
  // On failure all three outputs are reset to null, not left holding the previous trio.
  EXPECT_EQ(outA, nullptr);
  EXPECT_EQ(outB, nullptr);
  EXPECT_EQ(outC, nullptr);
}

}  // namespace
