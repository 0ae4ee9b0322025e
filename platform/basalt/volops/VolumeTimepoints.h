#pragma once
// The number of time points and the slices of a volume changed in place.

class CVol;

// The volume reduced or extended to n time points in place (n >= 1). Fewer: the first n time points
// are kept. More: the last time point is repeated, and the dynamic coordinates of each added time
// point are those of the last with its time (start and end) moved on by the last step (the last
// time minus the one before; 0 for a single time point) once per added time point. DICOM records
// follow as in VA_VolCloneByCrop. "Invalid number of timepoints" for n < 1.
bool VA_VolChangeNumberTimepoints(CVol* vol, int n, bool show);
// The volume reduced in place to its middle slice (depth / 2, integer division) at every time
// point; its image position and DICOM records are those of that slice.
bool VA_VolMakeSingleSlice(CVol* vol, bool show);
