// The compression trials against independent references: numpy's diff and order-0 entropy, the
// JPEG-LS coder of DCMTK (dcmcjpls) on the same voxels written as DICOM by pydicom, exact
// reconstruction of the causal predictors, and the denoiser on a noisy phantom.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "PythonRun.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "compress/Compression.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

namespace {

std::string folder() { return twk::testing::testFolder().string(); }

// Runs a script with Debian's python3 (numpy, pydicom) in the test folder; its standard output.
std::string runPython(const std::string& script) {
  // Prepended to every script, so each sees np and reads and writes bare file names in the test
  // folder.
  const std::string prelude = "import numpy as np, os\nos.chdir(\"" + folder() + "\")\n";
  const twk::testing::PythonRun run = twk::testing::runPythonOutput(folder() + "/compress_script.py", prelude + script);
  // EXPECT rather than ASSERT: a nonzero exit is recorded together with the script's output, and
  // that output is still returned.
  EXPECT_EQ(run.status, 0) << run.output;
  return run.output;
}

template <class T>
void writeRaw(const std::string& name, const std::vector<T>& v) {
  // Writes the raw native-endian bytes that the scripts read back with np.fromfile at the matching
  // dtype. Each call overwrites the file.
  std::ofstream(folder() + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(T)));
}

std::vector<double> readDoubles(const std::string& name, size_t n) {
  std::vector<double> v(n);
  // If the file is missing or short, the read stops and the unread entries keep the vector's zero
  // initialization.
  std::ifstream(folder() + "/" + name, std::ios::binary).read(reinterpret_cast<char*>(v.data()), std::streamsize(n * 8));
  return v;
}

// A CT-like slab (stored value = HU + 1024): air, an elliptic body of soft tissue with an organ
// and a bone, Gaussian noise in the body.
std::vector<uint16_t> ctPhantom(int w, int h, int d, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> noise(0, 12);
  std::vector<uint16_t> v(size_t(w) * h * d);
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Normalized ellipse coordinates: the body is where ex² + ey² < 1, with half-axes 0.43·w
        // and 0.35·h.
        const double ex = (x - w / 2.0) / (0.43 * w), ey = (y - h / 2.0) / (0.35 * h);
        double value = 0;
        if (ex * ex + ey * ey < 1) {
          value = 1064 + noise(gen);
          // The organ's centre moves half a row per slice, so adjacent slices differ in shape as
          // well as noise.
          const double ox = x - 0.4 * w, oy = y - 0.47 * h + 0.5 * z;
          if (ox * ox + oy * oy < 0.014 * w * h) value += 60;
          const double bx = x - 0.5 * w, by = y - 0.74 * h;
          // The bone replaces the body value rather than adding to it, and takes a fresh noise
          // draw.
          if (bx * bx + by * by < 0.004 * w * h) value = 1724 + noise(gen);
        }
        // Rounded and clamped to 0..4095, then stored with x fastest, then y, then z.
        v[(size_t(z) * h + y) * w + x] = uint16_t(std::clamp(std::round(value), 0.0, 4095.0));
      }
  return v;
}

FramePtr frameOf(const std::vector<uint16_t>& v, int w, int h, int d, int t) {
  return FramePtr(VA_CreateVol(v.data(), 16, w, h, d, t));
}

TEST(Compression, AdjacentResidualEqualsNumpyDiffOverSlicesOrTime) {
  const struct {
    int w, h, d, t;
    const char* axis;  // the numpy axis of the difference (array shape t, d, h, w)
  } cases[] = {{7, 5, 6, 1, "1"}, {7, 5, 3, 4, "0"}, {4, 3, 1, 1, "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    std::vector<uint16_t> v(size_t(c.w) * c.h * c.d * c.t);
    // These deterministic values stay within 0..4000, so every difference is an integer that a
    // double holds exactly.
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t((i * 7919 + 13) % 4001);
    writeRaw("adjacent.raw", v);
    FramePtr frame = frameOf(v, c.w, c.h, c.d, c.t);
    FramePtr residual(VA_AdjacentTimeOrSliceResidual(frame.get()));
    ASSERT_TRUE(residual);
    EXPECT_EQ(residual->type, FRM_REAL);
    std::ostringstream py;
    // The script reshapes to t, d, h, w as int64 so negative differences do not wrap. It puts the
    // first plane ahead of np.diff, so the shape matches and that plane is copied.
    py << "a = np.fromfile('adjacent.raw', np.uint16).astype(np.int64).reshape(" << c.t << "," << c.d << "," << c.h
       << "," << c.w << ")\nr = a.copy()\nif a.shape[" << c.axis << "] > 1:\n  r = np.concatenate([np.take(a, [0], axis="
       << c.axis << "), np.diff(a, axis=" << c.axis << ")], axis=" << c.axis << ")\n"
       << "r.astype(np.float64).tofile('adjacent_ref.raw')\n";
    runPython(py.str());
    const std::vector<double> reference = readDoubles("adjacent_ref.raw", v.size());
    size_t i = 0, mismatches = 0;
    for (int t = 0; t < c.t; ++t)
      for (int z = 0; z < c.d; ++z)
        for (int y = 0; y < c.h; ++y)
          for (int x = 0; x < c.w; ++x, ++i) mismatches += twk::voxelValue(residual.get(), x, y, z, t) != reference[i];
    EXPECT_EQ(mismatches, 0u);
  }
  // An ROI frame is not FRM_INT or FRM_REAL, so the function refuses it.
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{4, 4, 2, 1}, true));
  EXPECT_EQ(VA_AdjacentTimeOrSliceResidual(roi.get()), nullptr);
}

TEST(Compression, EntropySizeEqualsNumpyOrderZeroEntropy) {
  std::mt19937_64 gen(7);
  // A geometric draw with p = 0.2 repeats small symbols often, giving runs of uneven length.
  std::geometric_distribution<uint32_t> draw(0.2);
  const struct {
    size_t count;
    bool constant;
  } cases[] = {{1, false}, {5000, false}, {100000, false}, {300, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<uint32_t> symbols(c.count);
    for (uint32_t& s : symbols) s = c.constant ? 42u : draw(gen);
    writeRaw("symbols.raw", symbols);
    double bits = -1;
    ASSERT_TRUE(PR_EntropyCompSz(symbols.data(), int64_t(symbols.size()), &bits));
    // The reference is -Σp·log2(p)·n, which equals Σ-k·log2(k/n) with p = k/n.
    const double reference = std::stod(runPython(
        "s = np.fromfile('symbols.raw', np.uint32)\n_, n = np.unique(s, return_counts=True)\np = n / s.size\n"
        "print(repr(float(-(p * np.log2(p)).sum() * s.size)))\n"));
    // The tolerance is relative (1e-9), with a floor of 1 so that a zero reference still has a
    // usable bound.
    EXPECT_NEAR(bits, reference, 1e-9 * std::max(1.0, reference));
  }
  double bits = 0;
  // A null symbol pointer is refused.
  EXPECT_FALSE(PR_EntropyCompSz(nullptr, 0, &bits));
}

// The estimate against the pixel data that DCMTK's JPEG-LS coder writes for the same voxels, at
// both sample sizes the coder takes (the 8-bit volume is the CT phantom divided by 16).
TEST(Compression, LocoEstimateIsWithinFivePercentOfDcmtkJpegLs) {
  const int w = 160, h = 128, d = 6;
  const std::vector<uint16_t> v16 = ctPhantom(w, h, d, 3);
  for (const int bits : {8, 16}) {
    SCOPED_TRACE(bits);
    FramePtr frame;
    if (bits == 8) {
      std::vector<uint8_t> v8(v16.size());
      // Dividing by 16 maps the phantom's 0..4095 onto 0..255.
      for (size_t i = 0; i < v8.size(); ++i) v8[i] = uint8_t(v16[i] / 16);
      writeRaw("ct.raw", v8);
      frame.reset(VA_CreateVol(v8.data(), 8, w, h, d, 1));
    } else {
      writeRaw("ct.raw", v16);
      frame = frameOf(v16, w, h, d, 1);
    }
    // The script stores the volume as an uncompressed multi-frame DICOM, encodes it with dcmcjpls,
    // and prints the summed byte length of the encapsulated frames.
    const std::string out = runPython(
        "import pydicom, subprocess\nfrom pydicom.dataset import FileDataset, FileMetaDataset\n"
        "from pydicom.uid import ExplicitVRLittleEndian, generate_uid\nfrom pydicom.encaps import "
        "generate_pixel_data_frame\n"
        "w, h, d, bits = " + std::to_string(w) + ", " + std::to_string(h) + ", " + std::to_string(d) + ", " +
        std::to_string(bits) + "\n"
        "vol = np.fromfile('ct.raw', np.uint8 if bits == 8 else np.uint16).reshape(d, h, w)\n"
        "meta = FileMetaDataset()\nmeta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'\n"
        "meta.MediaStorageSOPInstanceUID = generate_uid()\nmeta.TransferSyntaxUID = ExplicitVRLittleEndian\n"
        "ds = FileDataset('ct.dcm', {}, file_meta=meta, preamble=b'\\0' * 128)\n"
        "ds.SOPClassUID = meta.MediaStorageSOPClassUID\nds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID\n"
        "ds.Modality = 'CT'\nds.PatientName = 'Phantom'\nds.PatientID = '1'\nds.StudyInstanceUID = generate_uid()\n"
        "ds.SeriesInstanceUID = generate_uid()\nds.Rows = h\nds.Columns = w\nds.NumberOfFrames = d\n"
        "ds.SamplesPerPixel = 1\nds.PhotometricInterpretation = 'MONOCHROME2'\nds.BitsAllocated = bits\n"
        "ds.BitsStored = bits\nds.HighBit = bits - 1\nds.PixelRepresentation = 0\nds.PixelData = vol.tobytes()\n"
        "ds.is_little_endian = True\nds.is_implicit_VR = False\nds.save_as('ct.dcm', write_like_original=False)\n"
        "subprocess.run(['dcmcjpls', 'ct.dcm', 'ct_jls.dcm'], check=True)\n"
        "out = pydicom.dcmread('ct_jls.dcm')\n"
        "print(sum(len(f) for f in generate_pixel_data_frame(out.PixelData, d)))\n");
    const double jlsBytes = std::stod(out);
    double estimate = 0, difference = -1;
    ASSERT_TRUE(VA_Volume_EstimateLOCOI_size(frame.get(), &difference, &estimate));
    // The estimate is in bits, so dividing by 8 compares bytes with the coder's output.
    EXPECT_NEAR(estimate / 8, jlsBytes, 0.05 * jlsBytes);
    EXPECT_GT(difference, 0);
    // v16.size()·bits/8 is the raw byte size at this sample width.
    EXPECT_LT(estimate / 8, double(v16.size()) * bits / 8 * 0.5);  // well below the raw size
  }
  // A real-valued frame is refused by the estimator.
  FramePtr real(PR_FrameCreate(FRM_REAL, 64, DIM3D{4, 4, 1, 1}, true));
  double estimate = 0, difference = 0;
  EXPECT_FALSE(VA_Volume_EstimateLOCOI_size(real.get(), &difference, &estimate));
}

// 32-bit voxels code at the precision their largest value needs: samples drawn evenly over that
// range cannot be predicted, so they cost about their precision in bits (the prediction errors'
// sums run past 32 bits from 2^25 on); values above 2^31 - 1 are refused.
TEST(Compression, LocoEstimateOfWide32BitValuesCostsTheirPrecision) {
  const int w = 96, h = 80, d = 3;
  const struct {
    uint32_t top;
    int precision;
  } cases[] = {{(1u << 20) - 1, 20}, {(1u << 25) - 1, 25}, {(1u << 30) - 1, 30}, {0x7fffffffu, 31}};
  std::mt19937_64 gen(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top);
    std::uniform_int_distribution<uint32_t> draw(0, c.top);
    std::vector<uint32_t> v(size_t(w) * h * d);
    for (uint32_t& x : v) x = draw(gen);
    // Planting the top value makes the largest voxel, and so the precision, exactly the case's.
    v[0] = c.top;
    FramePtr frame(VA_CreateVol(v.data(), 32, w, h, d, 1));
    double bits = 0, difference = 0;
    ASSERT_TRUE(VA_Volume_EstimateLOCOI_size(frame.get(), &difference, &bits));
    const double perVoxel = bits / double(v.size());
    // Per-voxel cost must land in (p − 0.5, p + 1.5) bits.
    EXPECT_GT(perVoxel, c.precision - 0.5);
    EXPECT_LT(perVoxel, c.precision + 1.5);
    EXPECT_GT(difference, c.top / 10.0);
  }
  std::vector<uint32_t> above(16, 1);
  // A single value above 2^31 − 1 is enough to make the estimate fail.
  above[3] = 0x80000000u;
  FramePtr frame(VA_CreateVol(above.data(), 32, 4, 4, 1, 1));
  double bits = 0, difference = 0;
  EXPECT_FALSE(VA_Volume_EstimateLOCOI_size(frame.get(), &difference, &bits));
}

// Both predictors' residuals give the volume back bit-exact through the documented reconstruction,
// and beat the plain slice difference on a volume with noise.
TEST(Compression, CausalPredictorResidualsReconstructExactly) {
  const int w = 64, h = 56, d = 7;
  const std::vector<uint16_t> v16 = ctPhantom(w, h, d, 11);
  // The voxels are widened to int32, the type that the predictor calls take.
  const std::vector<int32_t> voxels(v16.begin(), v16.end());
  const DIM3D dims{w, h, d, 1};
  const struct {
    const char* name;
    VA_CAUSALPRED settings;
  } cases[] = {{"Ynet", VA_CausalPredictorOf(VA_YNetDefaults())},
               {"EquiNet", VA_CausalPredictorOf(VA_EquiNetCompressDefaults())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // back starts at −1, so any voxel the reconstruction leaves unwritten shows up in the
    // comparison.
    std::vector<int32_t> residuals(voxels.size()), back(voxels.size(), -1);
    ASSERT_TRUE(VA_CausalPredictorResiduals(c.settings, voxels.data(), &dims, residuals.data(), true));
    ASSERT_TRUE(VA_CausalPredictorReconstruct(c.settings, residuals.data(), &dims, back.data(), true));
    EXPECT_EQ(back, voxels);
    // The fitted slices predict better than the edge detector of the first ones.
    double first = 0, fitted = 0;
    const size_t plane = size_t(w) * h;
    // Sums absolute residuals over slice 1 (offset plane) and slice 4 (offset 4·plane). Slice 4
    // must come below 0.8 of slice 1.
    for (size_t i = 0; i < plane; ++i) first += std::abs(residuals[plane + i]), fitted += std::abs(residuals[4 * plane + i]);
    EXPECT_LT(fitted, 0.8 * first);
  }
  int32_t* residuals = nullptr;
  const VA_EQUINET_COMPRESS record = VA_EquiNetCompressDefaults();
  // The compressor allocates the residual array through the out pointer; it is released with
  // pf_free below.
  ASSERT_TRUE(VA_Volume_EquiNet_Compress3D(&record, voxels.data(), &dims, &residuals, false));
  std::vector<int32_t> back(voxels.size());
  ASSERT_TRUE(VA_CausalPredictorReconstruct(VA_CausalPredictorOf(record), residuals, &dims, back.data(), false));
  EXPECT_EQ(back, voxels);
  pf_free(&residuals);
  // Ynet over the time points of a 4D frame: each time point's residuals as in 3D.
  std::vector<uint16_t> twice(v16);
  // Two identical time points, so each must match the 3D residuals of the same volume.
  twice.insert(twice.end(), v16.begin(), v16.end());
  FramePtr frame = frameOf(twice, w, h, d, 2);
  const YNETPARM ynet = VA_YNetDefaults();
  double figure = 0;
  FramePtr residualFrame(VA_YNet_TrainVolumePredictor(&ynet, 100, frame.get(), &figure, false));
  ASSERT_TRUE(residualFrame);
  std::vector<int32_t> expected(voxels.size());
  ASSERT_TRUE(VA_CausalPredictorResiduals(VA_CausalPredictorOf(ynet), voxels.data(), &dims, expected.data(), false));
  for (int t = 0; t < 2; ++t)
    EXPECT_EQ(twk::voxelValue(residualFrame.get(), 5, 9, 4, t), double(expected[(size_t(4) * h + 9) * w + 5]));
  EXPECT_GT(figure, 0);
}

// Returns PSNR in dB, 10·log10(range²/MSE), over time point 0, walking truth with x fastest. For
// example, MSE 2500 at range 1000 gives 10·log10(400) ≈ 26 dB.
double psnr(const std::vector<double>& truth, const FRAME* f, double range) {
  double se = 0;
  for (size_t i = 0; i < truth.size(); ++i) {
    const int x = int(i % f->dim.w), y = int(i / f->dim.w % f->dim.h), z = int(i / (size_t(f->dim.w) * f->dim.h));
    const double e = twk::voxelValue(f, x, y, z, 0) - truth[i];
    se += e * e;
  }
  return 10 * std::log10(range * range / (se / double(truth.size())));
}

TEST(Compression, DenoiserGainsOnNoisyPhantomAndKeepsAClearOne) {
  const int w = 48, h = 48, d = 24;
  std::vector<double> truth(size_t(w) * h * d);
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Two Gaussian blobs on a base of 100; the first is squeezed along z by scaling its offset
        // by 1.5.
        const double r1 = std::hypot(x - 20.0, y - 22.0, (z - 12.0) * 1.5), r2 = std::hypot(x - 32.0, y - 30.0, z - 10.0);
        truth[(size_t(z) * h + y) * w + x] = 100 + 500 * std::exp(-r1 * r1 / 128) + 400 * std::exp(-r2 * r2 / 32);
      }
  const double range = 1000;
  std::mt19937_64 gen(5);
  // A noise SD of 50 puts the noisy input near 26 dB, the base of the 26 + 20 bound below.
  std::normal_distribution<double> noise(0, 0.05 * range);
  const VA_EQUINET_DENOISE record = VA_EquiNetDenoiseDefaults();
  for (const bool noisy : {true, false}) {
    SCOPED_TRACE(noisy ? "noisy" : "noiseless");
    FramePtr input(PR_FrameCreate(FRM_REAL, 64, DIM3D{w, h, d, 1}, true));
    for (size_t i = 0; i < truth.size(); ++i)
      twk::setVoxelValue(input.get(), int(i % w), int(i / w % h), int(i / (size_t(w) * h)), 0,
                         truth[i] + (noisy ? noise(gen) : 0));
    FramePtr out(VA_Volume_EquiNet_Denoise(&record, input.get(), false));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->type, FRM_REAL);
    if (noisy) {
      // Denoising must gain more than 3 dB over its own noisy input.
      EXPECT_GT(psnr(truth, out.get(), range), psnr(truth, input.get(), range) + 3);
    } else {
      // A clear volume loses less than a noisy one gains: its error stays below a tenth of the noise.
      EXPECT_GT(psnr(truth, out.get(), range), 26 + 20);
    }
  }
  // An ROI frame is refused by the denoiser.
  FramePtr roi(PR_FrameCreate(FRM_ROI, 1, DIM3D{8, 8, 8, 1}, true));
  EXPECT_EQ(VA_Volume_EquiNet_Denoise(&record, roi.get(), false), nullptr);
}

}  // namespace
