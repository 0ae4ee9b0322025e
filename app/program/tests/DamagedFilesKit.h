#pragma once
// What the tests of damaged files through the program's open paths share: a file's bytes written and
// read whole, the messages of a run, and the series of the DICOM browser's tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "CString.h"
#include "DicomTestKit.h"
#include "DrawApp.h"
#include "MainFrame.h"
#include "OpenDicomDir.h"
#include "ScriptedUi.h"
#include "ShellQtTestKit.h"

namespace twk::damagedtest {

inline std::string bytesOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

inline bool contains(const CString& text, const CString& part) { return text.Find(part) >= 0; }

// The parts a test of what reading costs is written for, times TWK_FILE_COST_SCALE (1 unless given),
// for measuring at larger counts.
inline int64_t scaled(int64_t parts) {
  const char* text = std::getenv("TWK_FILE_COST_SCALE");
  const double scale = text ? std::atof(text) : 1.0;
  return scale > 0 ? std::max<int64_t>(1, int64_t(double(parts) * scale)) : parts;
}

// Every message of the run, one after the other.
inline std::string allMessages(const twk::ScriptedUi& ui) {
  std::string all;
  for (const CString& m : ui.messages) all += m.toUtf8() + "\n";
  return all;
}

// The series items of the browser's tree, in tree order.
inline std::vector<VA_DICOMTREEITEM*> seriesItems(const VA_DICOMTREE& tree) {
  std::vector<VA_DICOMTREEITEM*> out;
  twk::dicomtest::walk(tree, [&](VA_DICOMTREEITEM* item) {
    if (item->IsSeries()) out.push_back(item);
  });
  return out;
}

// The program started in a folder of its own (the test's scratch folder of the name), its frame
// shown, its scripted interface installed and its work folder set: the start of each test that opens
// damaged files through the program's rows. Call from SetUp within ASSERT_NO_FATAL_FAILURE.
class ProgramOnDamagedFiles : public ::testing::Test {
 protected:
  void startIn(const char* name) {
    twk::shelltest::app();
    installed_ = std::make_unique<twk::ScopedUi>(script_);
    folder_ = twk::shelltest::scratch(name);
    ASSERT_TRUE(twk::shelltest::startApp(drawApp_, folder_)) << script_.lastMessage().toUtf8();
    frame_ = drawApp_.MainFrame();
    frame_->show();
    TW_EditOptions().tempFolder = twk::shelltest::wide(folder_ / "work");
    std::filesystem::create_directories(folder_ / "work");
  }
  void TearDown() override {
    TW_SetOpenDicomDirView(nullptr);
    twk::shelltest::closeProgram(drawApp_, frame_);
  }
  // The DICOM browser as its user works it, for the next folder row: every series shown (its preview
  // made), each series but the good one of three slices loaded (`otherLoads`: it must load; else it
  // is refused with a word), then the good series loaded.
  void browseLoadingTheGoodSeries(bool otherLoads) {
    TW_SetOpenDicomDirView([this, otherLoads](OpenDicomDir* browser) {
      if (!browser->OnInitDialog()) return int(IDCANCEL);
      VA_DICOMTREEITEM* good = nullptr;
      for (VA_DICOMTREEITEM* series : seriesItems(browser->Tree())) {
        browser->OnSelect(series, false, false);
        if (series->NumChildren() == 3 && !good) {
          good = series;
          continue;
        }
        const size_t said = script_.messages.size();
        EXPECT_EQ(browser->OnLoad(), otherLoads);
        if (!otherLoads) {
          EXPECT_GT(script_.messages.size(), said) << "refused without a word";
        }
      }
      if (!good) return int(IDCANCEL);
      browser->OnSelect(good, false, false);
      return browser->OnLoad() ? int(IDOK) : int(IDCANCEL);
    });
  }

  twk::ScriptedUi script_;
  std::unique_ptr<twk::ScopedUi> installed_;
  std::filesystem::path folder_;
  CDrawApp drawApp_;
  CMainFrame* frame_ = nullptr;
};

}  // namespace twk::damagedtest
