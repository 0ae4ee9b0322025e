#pragma once
// Measures of intensity non-uniformity between two tissue classes, each marked by an ROI frame on
// a 3D signal, and the explorers that run a bias-field correction over a grid of its settings and
// measure each result.
//
// Notation: S the signal; A and B the voxels of the two ROIs (a voxel in both counts in both);
// mean and sd over a set of values, sd the population deviation (divided by n, not n - 1).
// Void voxels of the signal are left out of every measure. A blob is a connected part of an ROI,
// voxels joined through their faces (6-connectivity); a blob's mean is the mean of S over it.
//
//   voxel CJV   = (sd(S over A) + sd(S over B)) / |mean(S over A) - mean(S over B)|
//   blob CJV    = the same over the blob means of A and of B instead of the voxels
//   misclassification(T) = (#{v in darker class : S(v) > T} + #{v in brighter class : S(v) <= T})
//                          / (#A + #B), the brighter class being the one of larger voxel mean
//   blob contrast of a blob a of A = mean(a) / mean(b), b the blob of B nearest to a (distance of
//                          the blobs' centroids in mm)
//   blob non-uniformity = sd(blob means) / mean(blob means)
//
// An undefined measure (an empty class, equal means) is NaN.

#include <cstdint>

#include "CString.h"
#include "TwkTypes.h"
#include "filters/BiasField.h"

class CVol;

// Voxel and blob CJV (either output may be null) of the two ROIs on time point 0 of the signal.
// False (outputs NaN) when the frames are missing, the signal is not 3D or the ROIs are not 3D ROI
// frames of the signal's size; an undefined CJV is NaN with true.
bool VA_CalculateCJV(const FRAME* signal, const FRAME* roi1, const FRAME* roi2, double* blobCJV, double* voxelCJV);

// The threshold of least misclassification of the two ROIs' voxels on time point t: the candidate
// thresholds are T_k = lo + k * (step * (hi - lo)), k = 0 .. ceil(1 / step), lo and hi the least and
// largest value of the two ROIs together; the first k of least misclassification wins. The
// misclassified portion and the threshold go to the outputs (either may be null). False for missing
// or mismatched frames, a step outside (0, 1] or an empty ROI.
bool VA_OptimalLabelSeparation(const FRAME* signal, int t, double step, const FRAME* roi1, const FRAME* roi2, bool show,
                               double* portion, double* threshold);

// The blobs of roiA each matched to the nearest blob of roiB (spacing spc, null: 1 mm; the first
// of equally near blobs) and their contrast: the number of matched blobs (blobs of B of mean 0 are
// not matched), the average contrast and its deviation. False when the frames do not fit or no blob
// was matched.
bool VA_VolBlobContrastNonPaired(const FRAME* signal, const FRAME* roiA, const FRAME* roiB, const SPC* spc,
                                 uint32_t* count, double* average, double* deviation);

// The blobs of the ROI on time point t: their number (the seeds), the average and the deviation of
// their means and the non-uniformity. False when the frames do not fit or the ROI has no blob.
bool VA_GetBlobStats(const FRAME* signal, const FRAME* roi, int t, uint32_t* seeds, double* average, double* deviation,
                     double* nonUniformity);

#pragma pack(push, 1)
// One result of an explorer: the document, the combination, the settings it ran with, the measures
// of the corrected signal (NaN where undefined; blob CJV and misclassification need two ROIs) and
// the seconds the correction took.
struct VA_NUEINFO {
  int32_t document = 0;     // index among the documents explored
  int32_t combination = 0;  // index in the grid, the same in every document
  int32_t mode = 0;         // 0 N4, 1 BiCal
  // N4: spline distance (mm), FWHM, noise. BiCal: polynomial degree (field precision of the record
  // that gives it), smooth power (region smooth eps = power / 1000), edge radius.
  double setting[3] = {0, 0, 0};
  double voxelCJV = 0, blobCJV = 0, misclassification = 0;
  double seconds = 0;
};
#pragma pack(pop)

// The number of combinations of the record's grid (0 when a grid is below 1).
int VA_N4ExplorerCombinations(const VA_N4EXPLR* record);
int VA_BicalExplorerCombinations(const VA_BICALEXPLR* record);

// CVol::N4Explorer: the volume's N4 (VA_VolN4 on time point 0 with the record's N4 settings) for
// each combination of the grid (spline distance outer, FWHM, noise inner; a grid of n values runs
// from min to max in n - 1 equal steps, one value is the min), measuring each result in the ROIs
// (roi2 null: the voxel CJV of roi1 is the CV, its sd over its mean, the rest NaN). Progress per
// combination (document of documents); Esc keeps the records finished so far and sets *stopped.
// The records go to a new pf_malloc array (null with count 0 when none was finished or a correction
// failed before the first); the program and work folders are accepted for callers that pass them.
VA_NUEINFO* VA_VolN4Explorer(const CVol* vol, const VA_N4EXPLR* record, const wchar_t* programFolder,
                             const wchar_t* workFolder, int document, int documents, const FRAME* roi1,
                             const FRAME* roi2, int* count, bool* stopped);

// CVol::BicalExplorer: the same over BiCal (the record's BiCal settings) for each polynomial degree
// (min to max degree, outer), smooth power (its grid from min to max) and edge radius (min, and
// max when it differs, inner). The degree is given to BiCal as the field precision that yields it.
VA_NUEINFO* VA_VolBicalExplorer(const CVol* vol, const VA_BICALEXPLR* record, int document, int documents,
                                const FRAME* roi1, const FRAME* roi2, int* count, bool* stopped);

// The explorer's table: a header, one tab-separated row per record (document by document), then per
// combination the mean of each measure over the documents that have it; the combination of the
// least mean voxel CJV is marked "best". With incomplete, the table's first line says the run was
// stopped. The text (UTF-16) is returned.
CString VA_NUresultsTable(int mode, const VA_NUEINFO* results, const int* perDocument, int documents, double seconds,
                          bool incomplete);
// Shows the table in the text viewer (the file NotepadTempFile.txt in workFolder) and copies it to
// the clipboard. False when there is nothing to show or the file cannot be written.
bool VA_DisplayNUresults(int mode, const VA_NUEINFO* results, const int* perDocument, int documents, double seconds,
                         bool incomplete, const wchar_t* workFolder);
