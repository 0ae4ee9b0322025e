#pragma once
// N4 non-uniformity correction over an array of volumes.

#include "filters/BiasField.h"

class CVol;

// N4 of every volume of vols (count entries, time point 0 each), in place and in array order, with
// progress per volume ("N4 correction"): each volume's frame is replaced by its corrected voxels,
// integer volumes staying integer of their width (rounded, clamped). The two folders (the program's
// and the temporary work folder) are accepted for the callers that pass them; nothing is written.
// False at the first volume that fails or on Esc (volumes before it stay corrected).
bool VA_PerformN4correction(const VA_N4PARAM* record, const wchar_t* programFolder, const wchar_t* workFolder,
                            CVol** vols, int count, bool show);
