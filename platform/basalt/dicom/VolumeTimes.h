#pragma once
// The acquisition times of DICOM volumes and their order by time.

class CVol;

// The acquisition date and time of the volume (seconds, the header clock): the earliest acquisition
// date-time of its records; 1e60 when none gives one.
double VA_VolGetAcquisitionDateTime(const CVol* vol);
// Sorts the n volumes by acquisition date and time, earliest first, stably; equal times (and volumes
// without a time, which go last) are ordered by series number. False for a null array or entry.
bool VA_SortVolumesByTime(CVol** vols, int n, bool show);
