#pragma once
// A DICOMDIR of the general-purpose profile over the DICOM files of a folder, at a cost that grows
// with the files. The toolkit's DICOMDIR interface finds each file's patient, study, series and
// instance record by searching every record added before it, places a record among its siblings by
// a search of their numbers, and after each file walks the whole tree again for keys to make up:
// the square of the files (2,000 images of one series took 5 s, 20,000 would take minutes). Here
// the records are kept in an index of their own while the folder is written: each is found by its
// key, placed by the numbers that lead its siblings, and its made-up keys are given when it is
// made. The records themselves are made by the interface's own builders, with its checks and
// settings (missing keys made up, pixel encodings, resolutions and transfer syntaxes not checked),
// so that the file is the one the interface writes.

#include <filesystem>
#include <memory>

namespace twk::dicom {

class DicomDirWriter {
 public:
  // The DICOMDIR of the folder, written by Write() to its "DICOMDIR".
  explicit DicomDirWriter(const std::filesystem::path& folder);
  ~DicomDirWriter();
  DicomDirWriter(const DicomDirWriter&) = delete;
  DicomDirWriter& operator=(const DicomDirWriter&) = delete;

  // Adds the file at relative (a path below the folder); false when it is refused: no DICOM file,
  // a name a DICOMDIR cannot hold (components of at most eight upper-case letters, digits and
  // underscores), a SOP class or attributes the profile refuses, or a record that cannot be made.
  bool Add(const std::filesystem::path& relative);
  // Files added so far.
  int Added() const;
  // Writes the DICOMDIR beside the files through a file of its own that takes the place of the
  // folder's DICOMDIR only once it is whole; false when nothing was added or the file cannot be
  // written, and the DICOMDIR there before is kept.
  bool Write();

 private:
  class Index;
  std::unique_ptr<Index> index_;
};

}  // namespace twk::dicom
