#pragma once
// What the tests of damaged files through the program's open paths share: a file's bytes written and
// read whole, the messages of a run, and the series of the DICOM browser's tree.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CString.h"
#include "DicomTestKit.h"
#include "ScriptedUi.h"

namespace twk::damagedtest {

inline std::string bytesOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

inline bool contains(const CString& text, const CString& part) { return text.Find(part) >= 0; }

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

}  // namespace twk::damagedtest
