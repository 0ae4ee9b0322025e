// The command sweep's states of the dynamic-point crops, the brain FDG-DCE registration in binary
// mode and the preparation of the breast FGT compound documents (SweepStates.h): the time points a
// user types, a dynamic PET of the brain beside its MR, and the master folder of the FGT cases as
// its users keep it (its DICOM series, input document, vector ROI and ROI file). (The brain MR
// registrations run on the two documents of one head of SweepVariantsMotion.cpp.)
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DrawApp.h"
#include "DrawDoc.h"
#include "SweepStates.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"

namespace twk::sweep {

namespace {

namespace fs = std::filesystem;

// The breast FGT master folder's files that sweep_fixtures.py leaves to the program: case SWP's
// input document, made of its fat-suppressed series as the user makes it (opened from its DICOM
// folder and saved under T1_Pre_FS), and the breasts' ROI on the grid of the vector ROI's crop
// (48 x 20 x 8 voxels of 1.6 x 1.6 x 4 mm) as an ".im" volume.
bool compoundMaster(VARIANT_CONTEXT& c, const fs::path& master) {
  const fs::path parts = master.parent_path() / "fgt_master_parts";
  CDrawDoc* input = OpenDicomSeries(c.frame, parts / "fs");
  if (!input) return false;
  const fs::path document = master / "T1_Pre_FS" / "swp_T1_PRE_FS.twk";
  const bool saved = input->Save(CString::fromUtf8(document.string()), nullptr, false, false, true);
  c.app.CloseDocument(input);
  std::ifstream in(parts / "roi.raw", std::ios::binary);
  const std::vector<char> roi{std::istreambuf_iterator<char>(in), {}};
  constexpr int w = 48, h = 20, d = 8;
  if (!saved || !fs::is_regular_file(document) || roi.size() != size_t(w) * h * d) return false;
  const FramePtr frame(VA_CreateVol(roi.data(), 1, w, h, d, 1));
  const SPC spacing{1.6, 1.6, 4.0};
  const fs::path file = master / "ROIs" / "SWP_bilateral_ROI.im";
  return frame &&
         VA_RAW_VolSaveFile(CString::fromUtf8(file.string()), frame.get(), 0, &spacing, nullptr, nullptr, nullptr, 1, 0,
                            nullptr, nullptr, nullptr, true) &&
         fs::is_regular_file(file);
}

const bool registered = RegisterVariants({
    {},
    {},
    {
        // The series' time points the user keeps or removes (of its five).
        {"Volume > Crop > Extract specified dynamic points", {"typed: Enter dynamic indices = 2, 4"}},
        {"Volume > Crop > Remove specified dynamic points", {"typed: Enter dynamic indices = 1, 3"}},
        // The dynamic PET of a head beside its MR series: the PET's brain mask, a head within the box
        // it is cropped to, is no constant target.
        {"Workflows > Brain FDG-DCE > Register MR and PET (binary mode)", {"PET and MR series with a target ROI"}},
        // The master folder picked where the row asks for it.
        {"Applications > Breast FGT prepare compound documents", {"cases in: fgt_master"}},
    },
    {
        {"fgt_master", compoundMaster},
    },
});

}  // namespace

}  // namespace twk::sweep
