#pragma once
// The co-registration of a dynamic brain FDG PET document with an anatomical MR document of the
// same subject (Workflows > Brain FDG-DCE): both are brought onto one common grid in the PET's
// space, cropped, and opened as new documents with their other layers carried along; the two
// source documents are then closed.
//
// Voxels outside a resliced source are never written with the void value into frames that cannot
// hold it: the crop box is found on a real working copy, and the results keep their sources' voxel
// kinds with 0 outside (the void in real volumes).
struct VA_AF3D;

// The target-ROI variant (no menu entry): exactly two open documents ("Exactly two open documents
// are required"); the PET document holds a marked real-valued PET layer, the other an MR whose active
// ROI layer, when there is one, constrains the registration. After the orthogonal pre-rotation
// dialog and the AutoFocus dialog (transform types up to affine), the PET frame of maximal
// information is registered with the rotated MR; the common grid takes per axis the finer of the
// two spacings and is cropped to the MR's defined box. The results are "<MR>_registered" and
// "<PET>_registered".
bool TW_BRAIN_FDGDCE_RegisterMRandPET4D();

// "Register MR and PET" (binary and signal modes): the single open 4D PET and 3D MR documents,
// started from their DICOM geometry, on an isotropic grid at the smallest spacing of the two,
// cropped to the PET brain mask made at the time of maximal signal. The MR is registered with the
// mask (binary mode) or the PET frame (signal mode) inside the mask. The results "<MR>_reg" and
// "<PET>_reg" receive each other's ROIs ("MR_", "PET_") and quality layers ("MR quality check",
// "PET quality check"); the source documents are closed and the windows tiled.
bool TW_BRAIN_FDGDCE_RegisterMRandPET4D_NoROIs(bool binaryMode, VA_AF3D* record, bool silent);
