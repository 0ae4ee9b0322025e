#pragma once
// The main-frame commands that prepare training data for the network library (TwkANN) and train
// its networks: "Unet Binary Segmentation" and "Breast Unet 2D" / "NUVIK_H100 Training" of the
// Workflows menu. Each asks for its folders and values, calls one library entry (or one imaging-core
// folder tool) and, for training, shows the run's log in the text viewer afterwards. The commands
// that call the library return at once, without a message, when it is not loaded. Cancel or No at
// any prompt ends a command with nothing changed.
//
// Training writes its log, model configuration (.mcfg), model archive (.pt) and fold table in the
// user option "Network work folder" (empty: the temporary work folder), under fixed file names per
// command (NetworkTrainingFiles); the library replaces an earlier model pair and epoch table only
// when a run has finished, so a stopped or failed run leaves them as they were. The training
// records are built on the command's stack by one function per command, every field the command
// does not set zero.

#include "CString.h"
#include "TwkAnnBinding.h"

// The files of one training command in the network work folder.
struct TW_NETTRAINFILES {
  CString log, config, model, foldTable;  // empty: the command does not set that path
};

// The arrays a training record points to; they live beside it for the call.
struct TW_NETTRAINARRAYS {
  float classWeights[9] = {};
  ANNCLASSLOSS classLoss[9] = {};
};

// The folder the training commands write to.
CString TW_NetworkWorkFolder();

// The files of "Train Unet3D" (log only), "Train BRUNET2D (GRASP)", "Train BRUNET2D (NUVIK Single
// Slice Data)" and "Train BRUNET2D with FlexDim" (times as category or as channels). The fold table
// of the single-slice and FlexDim commands lies beside the log, named after it.
TW_NETTRAINFILES TW_Unet3DTrainingFiles();
TW_NETTRAINFILES TW_GraspTrainingFiles();
TW_NETTRAINFILES TW_SingleSliceTrainingFiles();
TW_NETTRAINFILES TW_FlexDimTrainingFiles(bool timesAsCategory);

// The training records of the four commands, zeroed and then filled with the command's values; the
// paths point into files and the class arrays into arrays, which must outlive the record's use.
void TW_FillUnet3DTrainingRecord(ANNTRAINPARM* record, const TW_NETTRAINFILES& files);
void TW_FillGraspTrainingRecord(ANNTRAINPARM* record, const TW_NETTRAINFILES& files, TW_NETTRAINARRAYS* arrays);
void TW_FillSingleSliceTrainingRecord(ANNTRAINPARM* record, const TW_NETTRAINFILES& files,
                                      TW_NETTRAINARRAYS* arrays);
void TW_FillFlexDimTrainingRecord(ANNTRAINPARM* record, const TW_NETTRAINFILES& files, TW_NETTRAINARRAYS* arrays,
                                  bool timesAsCategory);

// "Prepare Training Set by Cropping to Common Rectangle": image and mask folders, an output folder
// (neither the same as nor inside or around either of them) whose files are deleted after the question
// "All files in %s will be deleted.\nProceed?" (No the default; a folder holding an open document's
// file is refused), the
// working resolution and inflation (mm), the network depth (size multiple 2^depth) and the choice
// of the common or the minimal bounding rectangle. A resolution that is no positive number, an
// inflation below 0 or of more than TW_NET_MOST_MARGIN_VOXELS voxels is refused before the folder
// is emptied.
constexpr int TW_NET_MOST_MARGIN_VOXELS = 4096;
bool TW_PrepareTrainingSetCropCommonRect();
// "Prepare Training Set BRUNET2D (VIBE)": the original data folder and the pairs folder (refused
// when the same, nested or around it); the pairs folder's files are deleted after the same question.
bool TW_PrepareTrainingSetBRUNET2D();

// "Prepare GRASP dataset and Labes": a case folder brought into the loader's "image_<n>" /
// "mask_<n>" form by VA_BRUNET2D_CorrectFiles, whose report is shown.
bool TW_PrepareGraspDataset();
// "Split cases Left\\Right": every pair of the source folder split into a right and a left pair in
// the target folder by VA_BRUNET2D_SplitTheCasesLR (no file of the target is written over).
bool TW_SplitCasesLeftRight();

// The training commands. adjust, when given, may change the record just before the call (tests
// lower the epochs and the network width with it).
using TW_NETTRAINADJUST = void (*)(ANNTRAINPARM* record);
bool TW_TrainUnet3D(TW_NETTRAINADJUST adjust = nullptr);
bool TW_TrainBRUNET2D_GRASP(TW_NETTRAINADJUST adjust = nullptr);
bool TW_TrainBRUNET2D_SingleSlice(TW_NETTRAINADJUST adjust = nullptr);
bool TW_TrainBRUNET2D_FlexDim(TW_NETTRAINADJUST adjust = nullptr);
