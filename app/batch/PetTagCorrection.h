#pragma once
// Correction of the DICOM headers of a dynamic PET volume by a fixed table (PetTagCorrection.cpp):
// one Series Instance UID, descriptions naming the tracer category, acquisition times recomputed
// from the Series Time and the frame durations, fixed image type, scanner, counts, series type and
// correction methods; the corrected series written out as PATIENT_1/STUDY_1/<series folders>, one
// case (a folder holding one study) or a batch (a folder whose subfolders are the cases), with a
// log line of radiopharmaceutical facts per case.
//
// Header slot of slice z of time point t: t x D + z. The image index written is the Instance
// Number (TwkDicom's image-index setter), t x D + z + 1.

#include "CString.h"

class CVol;

namespace twk::batch {

// The category of a Radiopharmaceutical text: the first of "PIB", "Florbetaben", "MK6240",
// "PI2620" found in it (case-sensitive) gives "Amyloid_PIB", "Amyloid_Florbetaben", "Tau_MK6240",
// "Tau_PI2620"; none gives "Unknown".
void GetTracerCategory(const wchar_t* radiopharmaceutical, CString* out);

// Reads the series facts of the first header, appends "<id>\t<StudyDate>\t<category>\t<dose or
// none>\t<start time or none>\t<SeriesTime>\n" to *log (before any header changes), then rewrites
// every header by the table. Acquisition times run from the Series Time, advanced after each time
// point by its Actual Frame Duration (ms, from its first image) and wrapped at midnight. A missing
// Study Date, Series Time or Actual Frame Duration is named with the file. Messages read
// "PerformTagCorrection : ...".
bool PerformTagCorrection(const CString& caseId, CVol* vol, CString* log);

// "Fix DICOM Tags in Volume4D per NIH instructions": one case from a source folder into a target
// folder (different, neither inside the other); only the document it opened is closed.
bool TW_FixDicomTagsPerNIHinstruc();

// "Batch Fix DICOM Tags in Volume4D per NIH instructions": every subfolder of the source is a case,
// written to <target>/<case>/PATIENT_1/STUDY_1; the log is shown in the text viewer and, when log
// is given, returned there. Its folders are remembered until exit.
bool TW_BatchFixDicomTagsPerNIHinstruc(CString* log = nullptr);

}  // namespace twk::batch
