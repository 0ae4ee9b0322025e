#pragma once
// Jobs over trees of DICOM series (DicomFolderBatch.cpp): every series of a source tree smoothed or
// denoised by temporal shape means and written back as DICOM into a mirrored target tree, or
// converted into NIfTI files or documents; and the two helpers that turn one DICOM folder into open
// documents or into loose volumes through the DICOM tree browser.
//
// A series folder is a folder below the source, at any depth, that holds files of its own; its
// series are loaded from its own files (not from its subfolders, which are series folders of their
// own). Each job asks for its folders, refuses a target that is the source or lies inside it (or
// the reverse) before anything is deleted, runs on the GUI thread with progress and the remaining
// time, and stops at the first failure with "<job> : <text>"; what was written before stays.

#include <memory>
#include <vector>

#include "CString.h"
#include "filters/Filters.h"

class CVol;

namespace twk::batch {

// The volume-smoothing record of "Batch Smooth DICOM Folder", and the noise multiplier of the
// temporal-shape-means batch (1.0 at start); both kept until exit.
extern VA_VOLSMOOTH g_VolSmoothDicomFolder;
extern double g_TsmNoiseMultiplier;

// Every series of the folder's subfolders (or of the folder itself when it has none) opened as a
// new document. "Dicom images are not present : <folder>" when a folder holds no DICOM file.
bool LoadDocsFromDicomFolder(const wchar_t* folder);
// The same series as loose volumes, one per loaded series: each is loaded into a document of its
// own, which must be the only open one ("Exactly one document should be opened in Tarnwick."),
// its base volume taken out and the document closed. The volumes go into *volumes; false on
// failure (nothing left open by this call, *volumes empty).
bool FormVolumesFromDicomFolder(const wchar_t* folder, std::vector<std::unique_ptr<CVol>>* volumes);

// The series folders below root (any depth, those that hold files), in name order.
std::vector<CString> TW_ListSeriesFolders(const CString& root);

// "Batch Smooth DICOM Folder" (mode 0: the smoothing record's filter) and "Batch Temporal Shape
// Means Denoising  (TSM)" (mode 1: noise by the 2D difference estimator, times the multiplier, as the
// sigma of temporal shape means). Each volume of the series folder <source>/<rel> is written as
// <target>/<rel>/V<i>_<j>.dcm. The report (information) is "Ssuccessfully smoothed %u out of %u
// volumes" (volumes written, volumes found).
bool TW_BatchSmoothDicomFolder(int mode);

// "Convert DICOM subfolders to NIFTI files" / "... to TWK documents": every series folder's series
// written to <target>/<title>.nii (or .twk), <title>_<k> when the folder holds several series;
// title = the folder's final name. Two series folders of one final name are refused before
// anything is written. Only the documents this job opened are converted and closed.
bool TW_ConvertDicomSubfolders(bool toDocuments);

}  // namespace twk::batch
