// Layers from Matlab files written by scipy.io.savemat (MAT v5 and v4) and by the library (v7.3,
// read by the reader program): the axis mapping, the choice of the array that fits, and the
// refusals; damaged files (damaged_mat.py) are refused by name before their data is allocated or
// read.
#include <gtest/gtest.h>
#include <matio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "BoundedRun.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TestPaths.h"
#include "TwkMem.h"
#include "matfile/MatlabLayer.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

TEST(MatlabLayer, SavematArraysLoadWithTheirIndicesAsVoxels) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const std::string dir = twk::testing::testFolder().string() + "/";
  const std::string script =
      "import numpy as np, scipy.io as sio\n"
      "x, y, z = np.mgrid[0:5, 0:4, 0:3]\n"
      "vol = (x + 10 * y + 100 * z).astype(np.int16)\n"
      "sio.savemat('" + dir + "m5.mat', {'label': 'text', 'small': np.ones((2, 2)), 'vol': vol})\n"
      "sio.savemat('" + dir + "m4.mat', {'vol': vol[:, :, 0].astype(float)}, format='4')\n"
      "sio.savemat('" + dir + "none.mat', {'label': 'text', 'small': np.ones((2, 2))})\n"
      "open('" + dir + "bad.mat', 'w').write('not a mat file')\n";
  ASSERT_EQ(std::system((std::string(TWK_DEBIAN_PYTHON) + " -c \"" + script + "\"").c_str()), 0);
  const DIM3D dims{5, 4, 3, 1};
  CString name;
  FramePtr f(VA_LoadMatlabFileLayer(CString::fromUtf8(dir + "m5.mat"), &dims, &name, true));
  ASSERT_TRUE(f.get());
  EXPECT_EQ(name, CString(L"vol"));  // the 2 x 2 array before it does not fit
  EXPECT_EQ(f->dim.w, 5);
  EXPECT_EQ(f->dim.d, 3);
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(twk::voxelValue(f.get(), x, y, z, 0), x + 10 * y + 100 * z);
  f.reset();
  // Without a size to fit: the first numeric array; a v4 file of one slice.
  f.reset(VA_LoadMatlabFileLayer(CString::fromUtf8(dir + "m4.mat"), nullptr, &name, true));
  ASSERT_TRUE(f.get());
  EXPECT_EQ(f->dim.d, 1);
  EXPECT_EQ(twk::voxelValue(f.get(), 4, 3, 0, 0), 34);
  f.reset();
  EXPECT_EQ(VA_LoadMatlabFileLayer(CString::fromUtf8(dir + "none.mat"), &dims, nullptr, true), nullptr);
  EXPECT_EQ(ui.lastMessage(), CString(L"VA_LoadMatlabFileLayer : No array of 5 x 4 x 3 voxels is found in ") +
                                  CString::fromUtf8(dir + "none.mat"));
  EXPECT_EQ(VA_LoadMatlabFileLayer(CString::fromUtf8(dir + "bad.mat"), &dims, nullptr, true), nullptr);
  EXPECT_EQ(ui.lastMessage(), CString(L"VA_LoadMatlabFileLayer : Unable to open ") + CString::fromUtf8(dir + "bad.mat"));
}

namespace {

// The files of damaged_mat.py in a folder of their own; w, h, d, t: the array the bomb declares.
std::string damagedFiles(const char* dims = "") {
  const std::string dir = twk::testing::testFolder().string() + "/";
  const std::string command = std::string(TWK_DEBIAN_PYTHON) + " " + TWK_MATFILE_DIR + "/damaged_mat.py " + dir + " " + dims;
  EXPECT_EQ(std::system(command.c_str()), 0);
  return dir;
}

}  // namespace

// Compressed and v4 files read as the uncompressed one does.
TEST(MatlabLayer, CompressedAndVersion4FilesReadTheirArrays) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const std::string dir = damagedFiles();
  for (const char* file : {"good.mat", "good_z.mat", "good4.mat"}) {
    SCOPED_TRACE(file);
    FramePtr f(VA_LoadMatlabFileLayer(CString::fromUtf8(dir + file), nullptr, nullptr, true));
    ASSERT_TRUE(f.get()) << ui.lastMessage().toUtf8();
    EXPECT_EQ(f->dim.w, 5);
    EXPECT_EQ(f->dim.h, 4);
    for (int z = 0; z < f->dim.d; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(twk::voxelValue(f.get(), x, y, z, 0), x + 10 * y + 100 * z);
  }
}

// A file cut short inside its data, one whose data element is shorter than its dimensions, and a
// compressed file of 190 bytes declaring 1000 x 1000 x 500 doubles: each is refused naming the file,
// with little memory and time (the library once allocated the 4 GB, or filled a layer with
// whatever the memory held).
TEST(MatlabLayer, DamagedFilesAreRefusedBeforeTheirDataIsRead) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const std::string dir = damagedFiles();
  TWK_EXPECT_BOUNDED([&] {
    const struct {
      const char* file;
      const wchar_t* cause;
    } cases[] = {
        {"trunc.mat", L" : variable 1 declares 536 bytes, more than the file holds after it"},
        {"trunc_z.mat", L" : variable 1 declares 167 bytes, more than the file holds after it"},
        {"trunc4.mat", L" : variable 1 declares 160 bytes, more than the file holds after it"},
        {"bomb.mat", L" : the compressed variable 1 is damaged or cut short"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file);
      ui.clear();
      const CString path = CString::fromUtf8(dir + c.file);
      EXPECT_EQ(VA_LoadMatlabFileLayer(path, nullptr, nullptr, true), nullptr);
      EXPECT_EQ(ui.lastMessage(), L"VA_LoadMatlabFileLayer : Damaged or truncated file " + path + c.cause);
    }
    ui.clear();
    const CString path = CString::fromUtf8(dir + "short_data.mat");
    EXPECT_EQ(VA_LoadMatlabFileLayer(path, nullptr, nullptr, true), nullptr);
    EXPECT_EQ(ui.lastMessage(), L"VA_LoadMatlabFileLayer : Variable \"vol\" of " + path +
                                    L" declares 60 elements, but the file does not hold their data");
  });
}

namespace {

// A MAT v7.3 file written by the library: a text, a 2 x 2 double array and vol[x, y, z, t] =
// x + 10 y + 100 z + 1000 t of 5 x 4 x 3 x 2 int16 values, compressed when asked.
void writeVersion73(const std::string& path, bool compressed) {
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT73);
  ASSERT_TRUE(mat);
  const matio_compression compression = compressed ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE;
  char text[] = "text";
  size_t textDims[2] = {1, 4};
  matvar_t* label = Mat_VarCreate("label", MAT_C_CHAR, MAT_T_UINT8, 2, textDims, text, 0);
  double ones[4] = {1, 1, 1, 1};
  size_t smallDims[2] = {2, 2};
  matvar_t* small = Mat_VarCreate("small", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, smallDims, ones, 0);
  std::vector<int16_t> values(5 * 4 * 3 * 2);
  for (size_t i = 0; i < values.size(); ++i) {
    const int x = int(i % 5), y = int(i / 5 % 4), z = int(i / 20 % 3), t = int(i / 60);
    values[i] = int16_t(x + 10 * y + 100 * z + 1000 * t);
  }
  size_t volDims[4] = {5, 4, 3, 2};
  matvar_t* vol = Mat_VarCreate("vol", MAT_C_INT16, MAT_T_INT16, 4, volDims, values.data(), 0);
  for (matvar_t* var : {label, small, vol}) {
    EXPECT_EQ(Mat_VarWrite(mat, var, compression), 0);
    Mat_VarFree(var);
  }
  Mat_Close(mat);
}

// Slow builds (the sanitizer's) stretch wall-clock limits by their factor.
int timeFactor() {
  const char* text = std::getenv("TWK_TIME_FACTOR");
  return std::max(1, text ? std::atoi(text) : 1);
}

// No child of this process is left, running or unreaped.
bool noChildLeft() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace

// v7.3 files are read by the reader program beside the test: the array that fits, its element
// type turned into doubles, its time points, its name; and the refusals when nothing fits.
TEST(MatlabLayer, Version73FilesAreReadByTheReaderProgram) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const std::string dir = twk::testing::testFolder("v73").string() + "/";
  writeVersion73(dir + "plain.mat", false);
  writeVersion73(dir + "packed.mat", true);
  const DIM3D volume{5, 4, 3, 1}, none{7, 7, 7, 1};
  for (const char* file : {"plain.mat", "packed.mat"}) {
    SCOPED_TRACE(file);
    const CString path = CString::fromUtf8(dir + file);
    CString name;
    FramePtr f(VA_LoadMatlabFileLayer(path, &volume, &name, true));
    ASSERT_TRUE(f.get()) << ui.lastMessage().toUtf8();
    EXPECT_EQ(name, CString(L"vol"));
    EXPECT_EQ(f->dim.t, 2);
    for (int t = 0; t < 2; ++t)
      for (int z = 0; z < 3; ++z)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(twk::voxelValue(f.get(), x, 3, z, t), x + 30 + 100 * z + 1000 * t);
    // Without a size: the first numeric array.
    f.reset(VA_LoadMatlabFileLayer(path, nullptr, &name, true));
    ASSERT_TRUE(f.get()) << ui.lastMessage().toUtf8();
    EXPECT_EQ(name, CString(L"small"));
    EXPECT_EQ(f->dim.w * f->dim.h * f->dim.d * f->dim.t, 4);
    f.reset();
    ui.clear();
    EXPECT_EQ(VA_LoadMatlabFileLayer(path, &none, &name, true), nullptr);
    // The refusal says what the file holds.
    EXPECT_EQ(ui.lastMessage(), L"VA_LoadMatlabFileLayer : No array of 7 x 7 x 7 voxels is found in " + path +
                                    L" : it holds \"label\" (1 x 4, class \"char\", not a numeric array), \"small\" (2 x "
                                    L"2, class \"double\"), \"vol\" (5 x 4 x 3 x 2, class \"int16\")");
    EXPECT_TRUE(noChildLeft());
  }
}

// Damaged v7.3 files (damaged_mat73.py) on which the library crashed, or asked for 4 GB and read
// for a minute and a half, in the program: the reader program ends on them within its limits, and
// each is refused here naming the file, with little memory and time.
TEST(MatlabLayer, DamagedVersion73FilesAreRefusedByTheirName) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const std::string seeds = std::string(TWK_MATFILE_DIR) + "/fuzz_seeds/";
  TWK_EXPECT_BOUNDED([&] {
    const struct {
      const char* file;
      const wchar_t* before;  // the message: before the path, the path, after it
      const wchar_t* after;
    } cases[] = {
        {"crash73.mat", L"Damaged or truncated file ", L" : its HDF5 structure cannot be read"},
        {"slow73.mat", L"Variable \"vol\" of ", L" cannot be read: the file is damaged"},
        // Not damaged: a class attribute as h5py writes it, which the library does not read.
        {"class_as_variable_string73.mat", L"No numeric array is found in ",
         L" : it holds \"vol\" (5 x 4 x 3, class \"double\", its MATLAB_class attribute written as a variable-length "
         L"string, which the MAT-file library does not read)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file);
      ui.clear();
      const CString path = CString::fromUtf8(seeds + c.file);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(VA_LoadMatlabFileLayer(path, nullptr, nullptr, true), nullptr);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12 * timeFactor()));
      EXPECT_EQ(ui.lastMessage(), L"VA_LoadMatlabFileLayer : " + CString(c.before) + path + c.after);
      EXPECT_TRUE(noChildLeft());
    }
  });
}

namespace {

// A v7.3 file of the named variables written by the library (the reader meets them in the order of
// their names): a_logical (5 x 4 x 3, alternating 0 and 1), b_complex (5 x 4 x 3), c_struct,
// d_cell, e_empty (0 x 3), f_char, h_int16
// (5 x 4 x 3, i - 30), i_single (5 x 4 x 3, i / 4), g_double (2 x 2), k_vector (60 elements, one
// dimension).
void writeVariables(const std::string& path, const std::vector<std::string>& names) {
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT73);
  ASSERT_TRUE(mat);
  size_t vol[3] = {5, 4, 3}, square[2] = {2, 2}, none[2] = {0, 3}, text[2] = {1, 4}, one[2] = {1, 1}, line[1] = {60};
  std::vector<double> real(60);
  std::vector<int16_t> shorts(60);
  std::vector<uint8_t> bits(60);
  std::vector<float> floats(60);
  for (int i = 0; i < 60; ++i) {
    real[size_t(i)] = 1.5 * i;
    shorts[size_t(i)] = int16_t(i - 30);
    bits[size_t(i)] = uint8_t(i % 2);
    floats[size_t(i)] = 0.25f * float(i);
  }
  char chars[] = "text";
  mat_complex_split_t complex{real.data(), real.data()};
  for (const std::string& name : names) {
    matvar_t* var = nullptr;
    const char* n = name.c_str();
    if (name == "a_logical") var = Mat_VarCreate(n, MAT_C_UINT8, MAT_T_UINT8, 3, vol, bits.data(), MAT_F_LOGICAL);
    if (name == "b_complex") var = Mat_VarCreate(n, MAT_C_DOUBLE, MAT_T_DOUBLE, 3, vol, &complex, MAT_F_COMPLEX);
    if (name == "c_struct") {
      const char* fields[1] = {"x"};
      var = Mat_VarCreateStruct(n, 2, square, fields, 1);
    }
    if (name == "d_cell") {
      matvar_t* cells[1] = {Mat_VarCreate("", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, square, real.data(), 0)};
      var = Mat_VarCreate(n, MAT_C_CELL, MAT_T_CELL, 2, one, cells, 0);
    }
    if (name == "e_empty") var = Mat_VarCreate(n, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, none, nullptr, 0);
    if (name == "f_char") var = Mat_VarCreate(n, MAT_C_CHAR, MAT_T_UINT8, 2, text, chars, 0);
    if (name == "h_int16") var = Mat_VarCreate(n, MAT_C_INT16, MAT_T_INT16, 3, vol, shorts.data(), 0);
    if (name == "i_single") var = Mat_VarCreate(n, MAT_C_SINGLE, MAT_T_SINGLE, 3, vol, floats.data(), 0);
    if (name == "g_double") var = Mat_VarCreate(n, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, square, real.data(), 0);
    if (name == "k_vector") var = Mat_VarCreate(n, MAT_C_DOUBLE, MAT_T_DOUBLE, 1, line, real.data(), 0);
    ASSERT_TRUE(var) << name;
    EXPECT_EQ(Mat_VarWrite(mat, var, MAT_COMPRESSION_ZLIB), 0) << name;
    Mat_VarFree(var);
  }
  Mat_Close(mat);
}

}  // namespace

// The reader lists a file's variables in one pass and reads the one it takes by name, judging each
// as the MAT-file library reads it: a logical array is read as the bytes it is (its
// MATLAB_int_decode), complex, structure, cell, empty, text and one-dimensional variables are passed
// over, and the first that fits is taken, converted from its class.
TEST(MatlabLayer, Version73VariablesAreJudgedAsTheLibraryReadsThem) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  const std::string dir = twk::testing::testFolder("v73_kinds").string() + "/";
  const DIM3D volume{5, 4, 3, 1};
  const struct {
    const char* file;
    std::vector<std::string> variables;
    const char* any;    // the variable taken without a size, null: none
    const char* sized;  // the variable taken for 5 x 4 x 3
  } cases[] = {
      {"logical.mat", {"a_logical", "h_int16"}, "a_logical", "a_logical"},
      {"complex.mat", {"b_complex", "h_int16"}, "h_int16", "h_int16"},
      {"struct.mat", {"c_struct", "i_single"}, "i_single", "i_single"},
      {"cell.mat", {"d_cell", "h_int16"}, "h_int16", "h_int16"},
      {"empty.mat", {"e_empty", "f_char", "g_double", "h_int16"}, "g_double", "h_int16"},
      {"vector.mat", {"k_vector", "i_single"}, "i_single", "i_single"},
      {"nothing.mat", {"f_char", "c_struct", "d_cell", "e_empty"}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_NO_FATAL_FAILURE(writeVariables(dir + c.file, c.variables));
    const CString path = CString::fromUtf8(dir + c.file);
    for (const DIM3D* dims : {static_cast<const DIM3D*>(nullptr), &volume}) {
      const char* expected = dims ? c.sized : c.any;
      CString name;
      ui.clear();
      FramePtr f(VA_LoadMatlabFileLayer(path, dims, &name, true));
      if (!expected) {
        EXPECT_FALSE(f.get());
        EXPECT_NE(ui.lastMessage().Find(L"is found in " + path + L" : it holds "), -1) << ui.lastMessage().toUtf8();
        EXPECT_NE(ui.lastMessage().Find(L"\"f_char\" (1 x 4, class \"char\", not a numeric array)"), -1);
        continue;
      }
      ASSERT_TRUE(f.get()) << ui.lastMessage().toUtf8();
      EXPECT_EQ(name, CString::fromUtf8(expected));
      const double want = std::string(expected) == "a_logical" ? 1
                          : std::string(expected) == "h_int16" ? 59 - 30
                          : std::string(expected) == "i_single" ? 59 * 0.25
                                                                : 1.5 * 3;
      EXPECT_EQ(twk::voxelValue(f.get(), f->dim.w - 1, f->dim.h - 1, f->dim.d - 1, 0), want);
    }
  }
}
