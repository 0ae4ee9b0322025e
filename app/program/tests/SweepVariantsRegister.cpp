// The command sweep's states of the brain MR registrations, the dynamic-point crops, the brain
// FDG-DCE registration in binary mode and the preparation of the breast FGT compound documents
// (SweepStates.h): the two documents of one head a user registers (of one contrast, or of two), the
// time points a user types, a dynamic PET of the brain beside its MR, and the master folder of
// the FGT cases as its users keep it.
#include <filesystem>
#include <string>
#include <vector>

#include "SweepStates.h"

namespace twk::sweep {

namespace {

namespace fs = std::filesystem;

const bool registered = RegisterVariants({
    {},
    {},
    {
        // The fixed volume with its head as target ROI and the moving one a few voxels off.
        {"Workflows > Brain MR > Register Single Modality", {"two documents of one head"}},
        {"Workflows > Brain MR > Register Postmortem volume", {"two documents of one head"}},
        {"Workflows > Brain MR > Register Multi Modality", {"two documents of one head in T1 and T2"}},
        // The series' time points the user keeps or removes (of its five).
        {"Volume > Crop > Extract specified dynamic points", {"typed: Enter dynamic indices = 2, 4"}},
        {"Volume > Crop > Remove specified dynamic points", {"typed: Enter dynamic indices = 1, 3"}},
        // The dynamic PET of a head beside its MR series: the PET's brain mask, a head within the box
        // it is cropped to, is no constant target.
        {"Workflows > Brain FDG-DCE > Register MR and PET (binary mode)", {"PET and MR series with a target ROI"}},
    },
});

}  // namespace

}  // namespace twk::sweep
