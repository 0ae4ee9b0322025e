#pragma once
// The files a run wrote, read back as volumes by readers of the sweep's own, so that a row whose
// output is a file is held to its state's truths as a layer is (SweepTruths.h, GRID_TRUTH::file):
// a NIfTI file (.nii, .nii.gz) through the NIfTI C library, each DICOM series (the files of one
// series in one folder, or one file of many frames; a file with "DICM" after its preamble) through
// DCMTK, a Tarnwick document through the
// document reader (its layers, and its kinetic-model set-up as a row of its bytes), a list of vector ROIs as a table (a row a ROI: its time range and
// box). Each reader reads the voxels as the file stores them (NIfTI's
// scaling, DICOM's rescale applied): the file's first index x, its second y, then the slices and the
// time points; a DICOM series' slices in the order of their positions along the normal of their
// planes, the frames of one position in the order of their instance numbers as its time points.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TwkTypes.h"  // before SweepTruths.h, which names its grids
#include "SweepTruths.h"

class CVol;

namespace twk::sweep {

struct FILE_VOLUME {
  // "<label>/<path>" of a NIfTI file or of a DICOM file of many frames; of a series of DICOM files
  // (those of one series in one folder) "<label>/<path of its first file> (a series of <n> files)";
  // of a document's layer "<label>/<path>: <set> > <layer>", of its set-up "<label>/<path>:
  // kinetic-model set-up".
  std::string where;
  std::vector<std::string> files;  // the files it was read from, "<label>/<path>"
  std::shared_ptr<CVol> vol;
};

// Whether a file ("<label>/<path>") is one a truth names: its pattern, where '*' stands for any run
// of characters ('/' too) and '?' for one.
bool NamesFile(const std::string& pattern, const std::string& file);

// The volumes of the files given ("<label>/<path>", below root): documents, NIfTI files and DICOM
// series, in the order of their files; files of no such kind, or that do not read, give none.
std::vector<FILE_VOLUME> ReadWrittenVolumes(const std::filesystem::path& root, const std::vector<std::string>& files);

// The truths of the state that hold files (GRID_TRUTH::file), each measured on the volumes read from
// the files it names: one measure a volume on its grid, "<where>" the output.
struct FILE_MEASURE {
  std::string truth, output;
  double error = 0;
};
std::vector<FILE_MEASURE> MeasureWrittenFiles(const std::vector<GRID_TRUTH>& truths, const std::vector<FILE_VOLUME>& volumes);

// A number of a DICOM header kept with a volume's record (a 64-bit little-endian length, then the
// header as a DICOM file in Explicit VR Little Endian), read by DCMTK: the value of the tag (group,
// element) as its header holds it (EchoTime in milliseconds, FlipAngle in degrees). False where the
// block does not read or holds no such value.
bool ReadStoredHeaderNumber(const std::vector<uint8_t>& block, unsigned group, unsigned element, double* value);

}  // namespace twk::sweep
