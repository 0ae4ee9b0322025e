#pragma once
// Batches that bring many volumes into one frame of reference (DocumentRegistration.cpp): every
// open single-volume document registered onto the one open document that holds a target ROI (by
// FLEXR 3D, or by the transform of the DICOM patient geometry), and the motion correction of every
// saved 4D document of a folder into another folder.

class CString;

namespace twk::batch {

// Every other open document's volume registered by FLEXR 3D (record g_Flexr3dAllDocuments, its
// dialog shown first) onto the target document: the one document whose active set holds a 3D
// volume and a 3D ROI; every other document must hold one 3D non-ROI volume. Each registered
// volume becomes a layer of the target under the source's name and display filter, and its
// document is closed (kept open when its save question is cancelled); at the end the ROI is the
// last layer. Messages read "TW_RegisterAllOpenedDocuments : ...".
bool TW_RegisterAllOpenedDocuments();

// The same with the transform given by the DICOM orientation and positions of the two volumes
// (linear interpolation, 0 outside the source); no dialog. Messages read
// "TW_RegisterAllOpenedDocumentsWithDICOMtags : ...".
bool TW_RegisterAllOpenedDocumentsWithDICOMtags();

// Asks for a source and a target folder (different, neither inside the other) and a common ROI
// name (proposed: proposedRoiName, may be null); the ".twk" files directly in the target are
// removed. Each ".twk" document of the source is opened, its 4D volume motion-corrected by FLEXR MC
// (record g_FlexrMcFolder, its dialog shown on the first document) inside the first marked layer
// whose name contains the ROI name, the 4D layer removed, and the document saved into the target
// as "<title>.twk". A document without that ROI is logged and skipped. The report ("TWK folder
// MOCO\n%u out of %u files were processed OK\n" and the log) is shown in the text viewer and, when
// report is given, written there. Messages read "TW_FLEXR_PerformFolderMoCo : ...".
bool TW_FLEXR_PerformFolderMoCo(const wchar_t* proposedRoiName, CString* report = nullptr);

}  // namespace twk::batch
