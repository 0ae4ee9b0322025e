// The command sweep's states of the body, breast, lung and batch rows: the folders and file their
// users pick, the documents of the folder batches, and the layouts of layers the rows read
// (SweepStates.h).
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "SweepStates.h"

namespace twk::sweep {

namespace {

namespace fs = std::filesystem;

// "a, b, c": the names, trimmed.
std::vector<std::string> names(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t first = item.find_first_not_of(' '), last = item.find_last_not_of(' ');
    if (first != std::string::npos) out.push_back(item.substr(first, last - first + 1));
  }
  return out;
}

const bool registered = RegisterVariants({
    {
        // The folders the user picks, in the order the row asks for them (its first folder, its
        // second, its third): folders of cases under the worker's sets.
        {"cases in",
         [](const std::string& argument, VARIANT_CONTEXT& c) {
           const std::vector<std::string> folders = names(argument);
           fs::path* places[] = {&c.places.source, &c.places.target, &c.places.output};
           if (folders.empty() || folders.size() > 3) return false;
           for (size_t i = 0; i < folders.size(); ++i) {
             const fs::path folder = c.root / "sets" / folders[i];
             if (!fs::is_directory(folder)) return false;
             *places[i] = folder;
           }
           return true;
         }},
    },
    {},
    {
        {"Workflows > FLAIR Synthesis > Register and Normalize Signal of {T2,FLAIR} to T1 (single case)",
         {"file chosen: sets/flair/head_t1.nii"}},
        {"Workflows > FLAIR Synthesis > Convert DICOM folders into NIFTI trios {T1,T2,FLAIR}", {"cases in: archives"}},
    },
});

}  // namespace

}  // namespace twk::sweep
