#pragma once
// The image files of one folder read as a set of volumes, and whether volumes share one grid.

#include "CString.h"

class CVol;

// Every file directly in folder (in name order) read as a volume named by its path. A new[] array
// of *count owned volumes (the caller deletes each and the array); null (count 0) when the folder
// holds no file or a file cannot be read, every volume read being deleted. workFolder is where
// compressed files may be unpacked (unused by the readers that read them in memory).
CVol** VA_LoadAllRawVolumes(const wchar_t* workFolder, const wchar_t* folder, int* count, bool show);

// The volumes share width, height and depth and their spacings agree within 1e-4 mm.
bool VA_AllVolumesAreCompatible(CVol* const* volumes, int count);
