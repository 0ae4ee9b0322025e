// The command sweep's states of the geometry rows and the header edits held to the voxels and fields
// they make (SweepStates.h, SweepVariantsClosedForms.cpp): the DICOM tags' values typed in place of
// the values the headers hold, which the prompt offers and which left every header as it was; the
// position, orientation and turn typed; the guides drawn; the coronal volume; the multi-echo and DWI
// series.
#include "GeometryDialogs.h"
#include "SweepStates.h"

namespace twk::sweep {

namespace {

const bool registered = RegisterVariants({
    {
        // The record of Rotate & Create as its user left it after turning a volume 30 degrees about
        // z (its other values its own: scale 1, trilinear, the field of view not kept).
        {"the rotation record turned 30 degrees about z",
         [](const std::string&, VARIANT_CONTEXT&) {
           g_RotateParms = VOLROTATEPARM{};
           g_RotateParms.angle[2] = 30;
           return true;
         }},
    },
    {},
    {},
    {},
    {},
    {
        // 25 ms and 25 degrees typed for the series' five time points (the prompt's own text is the
        // values the headers hold).
        {"Volume > Set DICOM tags > set TR (Repetition Time)", FIXTURE::One, "typed: TR (Repetition time) ms : 5 timepoints = 25"},
        {"Volume > Set DICOM tags > set TE (Echo Time)", FIXTURE::One, "typed: TE (Echo time) ms : 5 timepoints = 25"},
        {"Volume > Set DICOM tags > set FA (Flip Angle)", FIXTURE::One, "typed: Flip Angle deg : 5 timepoints = 25"},
        // The geometry rows and the dynamic records' edits on the states that show their work, in
        // place of the fixture, where the dialogs' own values (the position and orientation the
        // series has, no turn) change nothing, no guide is drawn, the axial series needs no turn
        // to axial and the series' records hold no echo times or b-values to rewrite.
        {"Volume > Change Patient Position and Orientation", FIXTURE::One, "typed: Specify Image Position = 10 | 20 | 30"},
        {"Volume > Set Volume Orientation", FIXTURE::One, "typed: Enter Orientation letters = PARLIS"},
        {"Transform > Rotate Orthogonal and Create new volume (preserves voxel size)", FIXTURE::One,
         "typed: Rotate Volume Orthogonally = 3 | 90"},
        {"Transform > Rotate to Axial", FIXTURE::One, "coronal volume"},
        {"Transform > Translate Active layer using vector", FIXTURE::One, "film view off & line segment drawn"},
        {"Transform > Rotate Active layer using sector", FIXTURE::One, "film view off & sector drawn"},
        {"Dynamic Analysis > Dynamic Dimension support > Replace Echo Time  with TSL", FIXTURE::One, "multi-echo series"},
        {"Dynamic Analysis > Remove all Dynamic Dimensions except Time", FIXTURE::One, "DWI series"},
        {"Transform > Rotate & Create new volume (changes voxel size)", FIXTURE::One, "the rotation record turned 30 degrees about z"},
    },
});

}  // namespace

}  // namespace twk::sweep
