#pragma once
// The main frame's DICOM folder commands whose work is done here rather than in the imaging core:
// de-identification of a folder, the DICOM tree copied into folders, the total sizes of a folder,
// splitting multi-frame files (one, or every file of a folder) and the test command that opens a
// folder of NIfTI diffusion images as one 4D document. Folder prompts start from the remembered
// folders of the options record; everything reaches the user through twk::ui().

#include "CString.h"

class CDrawDoc;

// "De-identify DICOM folder": to another target the source's tree is copied into a work folder of
// the command's own, its patients numbered after the target's patient folders, and de-identified
// from there into the target, whose DICOMDIR is then written anew (after the question naming it);
// no file of the source or the target is written over. To an empty target or the source itself
// (under any spelling), after "Files in folder %s will be overwritten. Proceed?" (No the default),
// the files are de-identified in place. A target inside the source or around it is refused.
bool TW_DeidentifyDicomFolderCommand();
// "DICOM Tree to Folders": both folders must exist and neither lie in the other; the patients take
// folders of their own beside those of the target, and the DICOMDIR there is written over after the
// question naming it.
bool TW_DicomTreeToFoldersCommand();
// "DICOM folder total Pixel Element size": "Total DICOM file size = %I64d\nTotal DICOM Pixel Element
// file size = %I64d".
bool TW_DicomFolderTotalPixelSizeCommand();
// "Split Multiframe DICOM file": a file picked starting in startFolder, then the target folder; the
// frames are named after the file, or "<title>_2", ... when a file of the target uses that name.
bool TW_SplitMultiframeDicomFileCommand(const CString& startFolder);
// "Split Multiframe DICOM folder": every file below the source folder is split (single-frame files
// copied) into the target under a name made from its path below the source, so that files of one
// name in different subfolders do not overwrite each other, and a name no file of the target uses
// ("_2", "_3", ... added), so that an earlier split there stays whole. A target inside the source or
// around it is refused. The first failure, or Esc, stops the loop, and the stop is reported with the
// file and the count done.
bool TW_SplitMultiframeDicomFolderCommand();
// The same on given folders, without prompts (the command's work).
bool TW_SplitMultiframeDicomFolder(const CString& source, const CString& target);
// "Load DWI folder of NII images": the NIfTI files of a chosen folder as the time points of one 4D
// document.
CDrawDoc* TW_LoadDwiFolderOfNiiImagesCommand();
