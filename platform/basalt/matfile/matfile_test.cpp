// Layers from Matlab files written by scipy.io.savemat (MAT v5 and v4): the axis mapping, the
// choice of the array that fits, and the refusals; damaged files (damaged_mat.py) are refused by
// name before their data is allocated or read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "BoundedRun.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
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
