#pragma once
// Diffusion-weighted (DWI) folder batches (DiffusionBatch.cpp): keeping chosen b-values of a DICOM
// folder (the other files deleted after a confirmation) or of a folder of saved documents (copies
// written to a target folder). Messages read "<job> : <text>".

#include "CString.h"

namespace twk::batch {

// The values as text: each rounded to the nearest integer (floor(v + 0.5)) and written as " %u ".
CString TW_FormatIntegerList(const double* values, int count);

// The set step over b-value lists: the values of the first array missing from other go to the
// uncommon set (unless there already), the first array keeps the common values (in order), then
// the values of other missing from the common ones go to the uncommon set. uncommon has room for
// *count + otherCount values.
void TW_SplitCommonValues(double* values, int* count, double* uncommon, int* uncommonCount, const double* other,
                          int otherCount);

// "Extract specified b-values from DICOM files (BM1b)": the folder's b-values offered, the answer
// checked, and after "Some files in the folder %s will be deleted. Proceed?" the files of the other
// b-values deleted.
bool TW_BM1b_ExtractSpecifiedBvaluesDCM();

// "Extract specified b-values from TWK files (BM1a)": the common and uncommon b-values of the
// source folder's documents offered; every document written to the target with the time points of
// the chosen b-values only (each volume layer cropped, its display filter kept).
bool TW_BM1a_ExtractSpecifiedBvaluesTWK(bool show);

}  // namespace twk::batch
