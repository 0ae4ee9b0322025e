/*
 * Fills the network library's training records, prepares training pairs and runs the training
 * commands. Each training command asks for a data folder, builds its file names with filesOf under
 * TW_NetworkWorkFolder, zeroes and fills a record, lets an optional adjust callback change it,
 * calls the library entry and opens the log. Each preparation command asks for folders and counts
 * the output folder's files with askToReplace. prepareInto then builds the pairs in a scratch
 * folder, deletes the counted files only after the build succeeds, and moves the new files in.
 * Folder prompts keep their last answers in static strings across runs.
 */
#include "NetworkTraining.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>

#include "AppOptions.h"
#include "DocMessages.h"
#include "DocumentFolder.h"
#include "FilePickers.h"
#include "Prompts.h"
#include "TextCodec.h"
#include "TwkAnnBinding.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "UiDetails.h"
#include "anndata/AnnData.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"

namespace fs = std::filesystem;

namespace {

// The log path is always set; config and model are set only with a stem. For the stem
// "NUVIK_H131_Unet_SB_2Dx4" they become "<work folder>\NUVIK_H131_Unet_SB_2Dx4.mcfg" and ".pt",
// plus "_DICEtable.txt" when a fold table is asked for.
TW_NETTRAINFILES filesOf(const wchar_t* logName, const wchar_t* stem, bool foldTable) {
  const CString folder = TW_NetworkWorkFolder();
  TW_NETTRAINFILES files;
  files.log = PR_JoinPath(folder, logName);
  if (stem) {
    files.config = PR_JoinPath(folder, CString(stem) + L".mcfg");
    files.model = PR_JoinPath(folder, CString(stem) + L".pt");
  }
  if (foldTable) files.foldTable = PR_JoinPath(folder, CString(stem) + L"_DICEtable.txt");
  return files;
}

// An empty path reaches the record as null, so a field with no file is left unset. A non-empty
// path points into the CString's own buffer.
const wchar_t* pathOrNull(const CString& path) { return path.IsEmpty() ? nullptr : path.GetString(); }

// A record with every byte zero: the fields a command leaves unset read 0.
void zero(ANNTRAINPARM* record) { std::memset(static_cast<void*>(record), 0, sizeof *record); }

// The record keeps pointers into the strings of files, so files must outlive the training call.
// Every command declares files before the record and keeps it until train returns.
void setPaths(ANNTRAINPARM* r, const TW_NETTRAINFILES& files) {
  r->OutputLogPath = pathOrNull(files.log);
  r->ModelCfgPath = pathOrNull(files.config);
  r->ModelPath = const_cast<wchar_t*>(pathOrNull(files.model));
  r->FoldLogPath = pathOrNull(files.foldTable);
}

// The shares of the cases for training, testing and validation. The callers' triples each sum to
// 1: 0.9/0/0.1, 0.8/0.1/0.1 and 0.8/0/0.2.
void setShares(ANNTRAINPARM* r, double train, double test, double valid) {
  r->TrainFraction = train;
  r->TestFraction = test;
  r->ValidFraction = valid;
}

// Settings shared by three records; only the expansion count differs: 5 for GRASP and flex-dim, 50
// for single slice.
void setExpansion(ANNAUGMENT& a, int count) {
  a.ExpandByRegistration = 0;
  a.ExpandLimit = -1;
  a.ExpandParmA = 30.0;
  a.ExpandParmB = 3.0;
  a.ExpandParmC = 1.0;
  a.ExpandCount = count;
}

// Copies the per-class cross-entropy weights and loss rows into the caller's arrays, which outlive
// the record, and points the record at them.
template <std::size_t N>
void setClassTables(ANNTRAINPARM* r, TW_NETTRAINARRAYS* arrays, const float (&weights)[N],
                    const ANNCLASSLOSS (&loss)[N]) {
  // A compile-time check that the tables of N classes fit the caller's arrays, so the nine-row
  // GRASP tables cannot overrun them.
  static_assert(sizeof weights <= sizeof arrays->classWeights && sizeof loss <= sizeof arrays->classLoss);
  std::memcpy(arrays->classWeights, weights, sizeof weights);
  std::memcpy(arrays->classLoss, loss, sizeof loss);
  r->XentropyClassW = arrays->classWeights;
  r->ClassLossTable = arrays->classLoss;
}

// Only Gaussian input noise is drawn (probability 0.5). Scale and shift, contrast and Poisson have
// probability 0, so their magnitudes only take effect if a probability is raised.
void setIntensityAugmentation(ANNAUGMENT& a) {
  a.ProbInputGaussNoise = 0.5;
  a.InputGaussNoiseStdev = 0.005;
  a.ProbSigScaleAndShift = 0.0;
  a.SigScaleMax = 0.05;
  a.SigShiftMax = 0.05;
  a.ProbContrastAdjustment = 0.0;
  a.ContrastAdjMax = 0.05;
  a.ProbPoisson = 0.0;
  a.PoissonScale = 200.0;
}

// Counts the files directly in the output folder, which the pairs replace, and asks before they go
// (No is the default; the details list them); a folder that holds an open document's file is refused first. False on No or
// the refusal.
bool askToReplace(const CString& folder, twk::files::TargetFiles* taken) {
  // The question is shown only when no open document holds a file in the folder, because && stops
  // at the refusal.
  taken->DeleteFilesIn(folder);
  return taken->RefuseOpenDocuments() &&
         twk::askYesNoDefaultNoWithDetails(FmtStr(L"All files in %s will be deleted.\nProceed?", folder.GetString()),
                                           taken->Details());
}

// Runs a preparation of training pairs into a work folder of its own (made fresh in the temporary
// work folder) and, when it succeeded, deletes the output folder's files counted at the question and
// moves the pairs in: a preparation that is refused or fails leaves the output folder as it was.
bool prepareInto(const wchar_t* where, const CString& outFolder, const twk::files::TargetFiles& taken,
                 const std::function<bool(const CString& work)>& prepare) {
  // A scratch folder that is not ready ends the run before anything is prepared or deleted.
  const twk::files::ScratchFolder scratch(where, TW_Options().tempFolder, L"PreparedPairs");
  if (!scratch.Ready()) return false;
  const fs::path work(twk::pathToNative(scratch.Path()));
  std::error_code error;
  // Because of &&, the counted files are deleted only when the preparation succeeded.
  bool ok = prepare(scratch.Path()) && taken.Delete();
  const fs::path out(twk::pathToNative(outFolder));
  // Stops at the first file that could not be moved, and the result is false. Files already moved
  // stay in the output folder.
  for (const auto& entry : fs::directory_iterator(work, error)) {
    if (!ok) break;
    const fs::path target = out / entry.path().filename();
    std::error_code moved;
    // Rename fails when the scratch and output folders are on different volumes. The recursive
    // copy is then tried, and it resets moved on success, so ok stays true.
    fs::rename(entry.path(), target, moved);
    if (moved) fs::copy(entry.path(), target, fs::copy_options::recursive, moved);
    ok = !moved;
  }
  return ok;
}

// Runs the training entry with the record and shows the log; a failed run says so first, so an old
// log is not taken for this run's.
bool train(const wchar_t* where, bool (*entry)(ANNTRAINPARM*, const wchar_t*, bool), ANNTRAINPARM* record,
           const CString& dataFolder, TW_NETTRAINADJUST adjust) {
  // A null adjust keeps the filled record as it is. Otherwise the caller changes fields after
  // filling, just before training.
  if (adjust) adjust(record);
  const bool trained = entry(record, dataFolder, true);
  if (!trained) twk::doc::message(where, L"Training failed");
  // Opened on success and failure alike, after the failure message.
  PR_NotepadExeOpenFile(record->OutputLogPath);
  return trained;
}

}  // namespace

// An empty network work folder option falls back to the temporary folder.
CString TW_NetworkWorkFolder() {
  const USEROPT& o = TW_Options();
  return o.networkWorkFolder.IsEmpty() ? o.tempFolder : o.networkWorkFolder;
}

// Without a stem, the record's config, model and fold table paths stay null; only the log is
// written.
TW_NETTRAINFILES TW_Unet3DTrainingFiles() { return filesOf(L"TwkUnet.txt", nullptr, false); }
TW_NETTRAINFILES TW_GraspTrainingFiles() {
  TW_NETTRAINFILES files = filesOf(L"TwkBRUNET2D.txt", L"Brunet2D_grasp4d", false);
  // Set explicitly because filesOf was called without a fold table.
  files.foldTable = PR_JoinPath(TW_NetworkWorkFolder(), L"Brunet2D_grasp4d_DICEtable.txt");
  return files;
}
TW_NETTRAINFILES TW_SingleSliceTrainingFiles() {
  return filesOf(L"NUVIK_H131_Unet_SB_2Dx4.txt", L"NUVIK_H131_Unet_SB_2Dx4", true);
}
// The stems are those of the segmentation command's two breast models, one per way of treating the
// time points.
TW_NETTRAINFILES TW_FlexDimTrainingFiles(bool timesAsCategory) {
  return timesAsCategory ? filesOf(L"NUVIK100H_BrunetH130_TmsAsCat.txt", L"NUVIK100H_BrunetH130_TmsAsCat", true)
                         : filesOf(L"NUVIK100H_BrunetH130_TmsAsChan.txt", L"NUVIK100H_BrunetH130_TmsAsChan", true);
}

// The record is zeroed first, so fields not set here, such as the class tables, read 0 or null.
// Two classes, and signal normalised over the interval -1024 to 2048; affine and Poisson
// augmentation are applied to every sample.
void TW_FillUnet3DTrainingRecord(ANNTRAINPARM* r, const TW_NETTRAINFILES& files) {
  zero(r);
  setPaths(r, files);
  r->UseGpu = 1;
  r->LabelScheme = 0;
  r->EvalEvery = 1;
  setShares(r, 0.9, 0.0, 0.1);
  r->UnetNlev = 4;
  r->SigNormMethod = 1;
  r->SigNormIntvLo = -1024.0;
  r->SigNormIntvHi = 2048.0;
  r->NumClasses = 2;  // background and the segmented organ: the network's softmax needs the count
  r->TensorType = 6;
  r->NumEpochs = 400;
  r->BatchLng = 5;
  r->NumBaseFeatureLayers = 6;
  r->UseAttnGates = 0;
  r->UseDeepSupervis = 0;
  r->UseResidConn = 1;
  r->DropRate = 0.0;
  ANNAUGMENT& a = r->Augment;
  a.ProbAffine = 1.0;
  a.AffMaxR = 0.2;
  a.AffMaxT = 20.0;
  a.WarpProb = 0.0;
  a.WarpDist = 1000.0;
  a.WarpGaussRad = 40.0;
  a.ProbGRBF = 0.0;
  a.GRBFgrid = 10;
  a.GRBFmaxdisp = 10.0;
  a.GRBFsmoothK = 2.0;
  a.ProbInputGaussNoise = 0.0;
  a.InputGaussNoiseStdev = 0.01;
  a.ProbSigScaleAndShift = 0.5;
  a.SigScaleMax = 0.3;
  a.SigShiftMax = 0.1;
  a.ProbContrastAdjustment = 0.5;
  a.ContrastAdjMax = 0.25;
  a.ProbPoisson = 1.0;
  a.PoissonScale = 200.0;
}

// Nine classes: background plus the eight of the GRASP model. The record points into arrays, which
// must outlive training as the caller's local does.
void TW_FillGraspTrainingRecord(ANNTRAINPARM* r, const TW_NETTRAINFILES& files, TW_NETTRAINARRAYS* arrays) {
  zero(r);
  setPaths(r, files);
  r->UseGpu = 1;
  r->TimesAsCategory = 0;
  r->LabelScheme = 1;
  r->LogHardDice = 0;
  r->EvalEvery = 1;
  setShares(r, 0.8, 0.1, 0.1);
  r->UnetNlev = 4;
  r->ScaleParam = 1.0;
  r->ScaleMode = 0;
  r->SigNormMethod = 3;
  r->SigNormIntvLo = 0.0;
  r->SigNormIntvHi = 0.0;
  r->NumClasses = 9;
  // Only classes 1 and 2 enter the Dice mask; the others stay 0 from zero().
  r->DiceClassMask[1] = 1;
  r->DiceClassMask[2] = 1;
  r->TensorType = 6;
  r->SlabR = 0;
  r->NumEpochs = 5;
  r->BatchLng = 128;
  r->MicrobatchLng = 8;
  r->NumBaseFeatureLayers = 32;
  r->UseResidConn = 1;
  r->XentropyAlpha = 0.9;
  // Indexed by label: background weighs 0.2, classes 2 and 3 weigh 2.0. Each loss row has four
  // values per class.
  const float weights[9] = {0.2f, 1.3f, 2.0f, 2.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  const ANNCLASSLOSS loss[9] = {{0.05, 0.5, 0.5, 1.33}, {2.0, 0.4, 0.6, 1.33}, {3.0, 0.2, 0.8, 1.33},
                                {3.0, 0.2, 0.8, 1.33},  {1.0, 0.4, 0.6, 1.33}, {1.0, 0.4, 0.6, 1.33},
                                {0.5, 0.4, 0.6, 1.33},  {0.5, 0.4, 0.6, 1.33}, {1.0, 0.4, 0.6, 1.33}};
  setClassTables(r, arrays, weights, loss);
  r->DropRate = 0.0;
  ANNAUGMENT& a = r->Augment;
  setExpansion(a, 5);
  a.LoadLimit = -1;
  a.ProbAffine = 1.0;
  a.affMaxScale = 1.5;
  a.affMaxRot = 20.0;
  a.affMaxShear = 5.0;
  a.affMaxTrans = 40.0;
  a.WarpProb = 1.0;
  a.WarpDist = 5.0;
  a.WarpGaussRad = 30.0;
  a.reservedA = 12.0;
  a.reservedB = 32.0;
  setIntensityAugmentation(a);
  a.ProbMirrorX = 0.0;
  a.reservedC = 0.0;
  r->LRscheme = 1;
  r->LRexpdecay = 0.995;
}

// Three classes with equal tables, written directly into arrays rather than through
// setClassTables. Dropout is 0.1 and expansion 50.
void TW_FillSingleSliceTrainingRecord(ANNTRAINPARM* r, const TW_NETTRAINFILES& files, TW_NETTRAINARRAYS* arrays) {
  zero(r);
  setPaths(r, files);
  r->UseGpu = 1;
  r->LabelScheme = 2;
  r->EvalEvery = 1;
  setShares(r, 0.8, 0.0, 0.2);
  r->UnetNlev = 4;
  r->ScaleParam = 1.0;
  r->SigNormMethod = 4;
  r->SigNormIntvLo = 0.0;
  r->SigNormIntvHi = 0.0;
  r->NumClasses = 3;
  r->TensorType = 6;
  r->SlabR = 0;
  r->NumEpochs = 200;
  r->BatchLng = 8;
  r->MicrobatchLng = 4;
  r->NumBaseFeatureLayers = 64;
  r->UseAttnGates = 0;
  r->UseDeepSupervis = 0;
  r->UseResidConn = 1;
  r->XentropyAlpha = 1.0;
  r->BinLossAlpha = 0.0;
  for (int c = 0; c < 3; ++c) {
    arrays->classWeights[c] = 1.0f;
    // The overlap loss would read undefined values otherwise: equal weights, balanced errors.
    arrays->classLoss[c] = ANNCLASSLOSS{1.0, 0.5, 0.5, 1.0};
  }
  r->XentropyClassW = arrays->classWeights;
  r->ClassLossTable = arrays->classLoss;
  r->DropRate = 0.1;
  ANNAUGMENT& a = r->Augment;
  setExpansion(a, 50);
  a.ProbAffine = 1.0;
  a.AffMaxR = 0.3;
  a.AffMaxT = 40.0;
  a.WarpProb = 0.5;
  a.WarpDist = 2000.0;
  a.WarpGaussRad = 20.0;
  a.ProbGRBF = 0.0;
  a.GRBFgrid = 10;
  a.GRBFmaxdisp = 10.0;
  a.GRBFsmoothK = 2.0;
  setIntensityAugmentation(a);
  a.ProbMirrorX = 0.0;
  r->LRscheme = 1;
  r->LRexpdecay = 0.995;
}

// TimesAsCategory comes from the command's question and decides which stem's files are named. Only
// class 2 is in the Dice mask.
void TW_FillFlexDimTrainingRecord(ANNTRAINPARM* r, const TW_NETTRAINFILES& files, TW_NETTRAINARRAYS* arrays,
                                  bool timesAsCategory) {
  zero(r);
  setPaths(r, files);
  r->UseGpu = 1;
  r->TimesAsCategory = timesAsCategory ? 1 : 0;
  r->LabelScheme = 2;
  r->LogHardDice = 0;
  r->EvalEvery = 1;
  setShares(r, 0.8, 0.0, 0.2);
  r->UnetNlev = 4;
  r->ScaleParam = 1.0;
  r->ScaleMode = 0;
  r->SigNormMethod = 4;
  r->SigNormIntvLo = 0.0;
  r->SigNormIntvHi = 0.0;
  r->NumClasses = 3;
  r->DiceClassMask[2] = 1;
  r->TensorType = 6;
  r->SlabR = 0;
  r->NumEpochs = 100;
  r->BatchLng = 16;
  r->MicrobatchLng = 8;
  r->NumBaseFeatureLayers = 38;
  r->UseAttnGates = 0;
  r->UseDeepSupervis = 0;
  r->UseResidConn = 1;
  r->XentropyAlpha = 1.0;
  const float weights[3] = {0.3f, 1.0f, 1.3f};
  const ANNCLASSLOSS loss[3] = {{0.0, 0.5, 0.5, 0.75}, {0.4, 0.55, 0.45, 1.5}, {0.8, 0.3, 0.7, 2.0}};
  setClassTables(r, arrays, weights, loss);
  r->DropRate = 0.0;
  ANNAUGMENT& a = r->Augment;
  setExpansion(a, 5);
  a.LoadLimit = -1;
  a.ProbAffine = 0.5;
  a.affMaxScale = 1.5;
  a.affMaxRot = 20.0;
  a.affMaxShear = 5.0;
  a.affMaxTrans = 40.0;
  a.WarpProb = 0.5;
  a.WarpDist = 5.0;
  a.WarpGaussRad = 30.0;
  setIntensityAugmentation(a);
  a.ProbMirrorX = 0.5;
  a.reservedC = 0.0;
  r->LRscheme = 1;
  r->LRexpdecay = 0.995;
}

// Order of steps: input folders, output-folder check, replace question, resolution and margin,
// checks, depth, bounding-rectangle choice, then preparation. Every check returns false before any
// file is deleted.
bool TW_PrepareTrainingSetCropCommonRect() {
  const wchar_t* where = L"TW_PrepareTrainingSetCropCommonRect";
  const TW_TWKANN& ann = TW_TwkAnn();
  if (!TW_TwkANNLoaded() || !ann.PrepareTraining_BinarySegmentCommonBoundRect ||
      !ann.PrepareTraining_BinarySegmentMinBoundRect)
    return false;
  static CString imageFolder, maskFolder, outFolder;
  if (!TW_SpecifyTwoFolders(L"Image folder", L"Mask folder", &imageFolder, &maskFolder, true)) return false;
  if (!TW_SpecifyFolder(&outFolder)) return false;
  // Nested or equal folders are refused, so emptying the output folder cannot delete the inputs.
  if (PR_FoldersSameOrNested(outFolder, imageFolder) || PR_FoldersSameOrNested(outFolder, maskFolder)) {
    twk::doc::message(where, L"The output folder must be neither an input folder nor inside or around one");
    return false;
  }
  twk::files::TargetFiles taken(where, outFolder);
  if (!askToReplace(outFolder, &taken)) return false;
  double resolution = 1.0, inflate = 30.0;
  if (!TW_SpecifyTwoDouble(L"Specify", L"Working resolution (mm)", &resolution, L"Inflate rectangle (mm)", &inflate))
    return false;
  // Checked before the output folder is emptied: the library takes the margin in whole voxels of
  // the working resolution, and no volume is TW_NET_MOST_MARGIN_VOXELS voxels wide.
  if (!(resolution > 0) || !std::isfinite(resolution)) {
    twk::doc::message(where, FmtStr(L"Working resolution (mm) %g must be a positive number", resolution));
    return false;
  }
  if (!(inflate >= 0) || !std::isfinite(inflate)) {
    twk::doc::message(where, FmtStr(L"Inflate rectangle (mm) %g must be a number of 0 or more", inflate));
    return false;
  }
  // For example, 30 mm at 0.5 mm is 60 voxels. It is refused when that is over the limit, and the
  // message gives the rounded-up count.
  if (inflate / resolution > TW_NET_MOST_MARGIN_VOXELS) {
    twk::doc::message(where, FmtStr(L"Inflate rectangle (mm) %g is %g voxels of %g mm; at most %d voxels are added",
                                    inflate, std::ceil(inflate / resolution), resolution, TW_NET_MOST_MARGIN_VOXELS));
    return false;
  }
  int depth = 4;
  if (!TW_SpecifyInt(L"Unet depth", &depth)) return false;
  // The bound of 30 keeps 1 << depth inside a 32-bit int.
  if (depth < 0 || depth > 30) {
    twk::doc::message(where, L"Invalid Unet depth");
    return false;
  }
  // Passed to the library as the multiple; depth 4 gives 16.
  const int multiple = 1 << depth;
  // Yes picks the common bounding rectangle entry, No the minimal one.
  const bool common = PR_AskYesNo(L"Use CommonBoundRect");
  auto entry = common ? ann.PrepareTraining_BinarySegmentCommonBoundRect : ann.PrepareTraining_BinarySegmentMinBoundRect;
  // The lambda captures by reference and runs inside prepareInto before this function returns.
  return prepareInto(where, outFolder, taken, [&](const CString& work) {
    return entry(TW_Options().tempFolder, imageFolder, maskFolder, 0, resolution, inflate, multiple, work, true);
  });
}

bool TW_PrepareTrainingSetBRUNET2D() {
  const wchar_t* where = L"TW_PrepareTrainingSetBRUNET2D";
  const TW_TWKANN& ann = TW_TwkAnn();
  if (!TW_TwkANNLoaded() || !ann.PrepareTraining_BRUNET2D_Binary) return false;
  static CString original, pairs;
  if (!TW_SpecifyTwoFolders(L"Orig data folder", L"Pairs folder", &original, &pairs, true)) return false;
  // Refused so that the deletion of the pairs folder's files cannot reach the original data.
  if (PR_FoldersSameOrNested(original, pairs)) {
    twk::doc::message(where, L"The pairs folder must be neither the original data folder nor inside or around it");
    return false;
  }
  twk::files::TargetFiles taken(where, pairs);
  if (!askToReplace(pairs, &taken)) return false;
  return prepareInto(where, pairs, taken, [&](const CString& work) {
    // The work path is copied into a writable buffer because the entry takes a non-const pointer.
    std::wstring out(work.GetString());
    return ann.PrepareTraining_BRUNET2D_Binary(original, out.data(), true);
  });
}

// Works on the chosen folder as it stands, with no replace question.
bool TW_PrepareGraspDataset() {
  static CString folder;
  if (!TW_SpecifyFolder(&folder)) return false;
  return VA_BRUNET2D_CorrectFiles(folder, true);
}

bool TW_SplitCasesLeftRight() {
  static CString source, target;
  if (!TW_SpecifyTwoFolders(L"Source folder", L"Target folder", &source, &target, true)) return false;
  return VA_BRUNET2D_SplitTheCasesLR(source, target, false, true);
}

// Each training command checks the library entry it calls before asking for the data folder.
bool TW_TrainUnet3D(TW_NETTRAINADJUST adjust) {
  const TW_TWKANN& ann = TW_TwkAnn();
  if (!TW_TwkANNLoaded() || !ann.TrainUnetPI3DwSftMax) return false;
  static CString folder;
  if (!TW_SpecifyFolder(&folder)) return false;
  const TW_NETTRAINFILES files = TW_Unet3DTrainingFiles();
  ANNTRAINPARM record;
  TW_FillUnet3DTrainingRecord(&record, files);
  return train(L"TW_TrainUnet3D", ann.TrainUnetPI3DwSftMax, &record, folder, adjust);
}

bool TW_TrainBRUNET2D_GRASP(TW_NETTRAINADJUST adjust) {
  const TW_TWKANN& ann = TW_TwkAnn();
  if (!TW_TwkANNLoaded() || !ann.TrainBRUNET2D_FlexDim) return false;
  static CString folder;
  if (!TW_SpecifyFolder(&folder)) return false;
  const TW_NETTRAINFILES files = TW_GraspTrainingFiles();
  ANNTRAINPARM record;
  TW_NETTRAINARRAYS arrays;
  TW_FillGraspTrainingRecord(&record, files, &arrays);
  return train(L"TW_TrainBRUNET2D_GRASP", ann.TrainBRUNET2D_FlexDim, &record, folder, adjust);
}

bool TW_TrainBRUNET2D_SingleSlice(TW_NETTRAINADJUST adjust) {
  const TW_TWKANN& ann = TW_TwkAnn();
  if (!TW_TwkANNLoaded() || !ann.TrainBRUNET2D_FlexDim) return false;
  static CString folder;
  if (!TW_SpecifyFolder(&folder)) return false;
  const TW_NETTRAINFILES files = TW_SingleSliceTrainingFiles();
  ANNTRAINPARM record;
  TW_NETTRAINARRAYS arrays;
  TW_FillSingleSliceTrainingRecord(&record, files, &arrays);
  return train(L"TW_TrainBRUNET2D_SingleSlice", ann.TrainBRUNET2D_FlexDim, &record, folder, adjust);
}

bool TW_TrainBRUNET2D_FlexDim(TW_NETTRAINADJUST adjust) {
  const TW_TWKANN& ann = TW_TwkAnn();
  if (!TW_TwkANNLoaded() || !ann.TrainBRUNET2D_FlexDim) return false;
  static CString folder;
  if (!TW_SpecifyFolder(&folder)) return false;
  bool timesAsCategory = false;
  // Cancel ends the command; Yes treats time points as a category, No as channels.
  if (!PR_AskYesNoCancel(
          L"Represent timepoints as a category and output 4D ROI?\nPress No for timepoints as channels and 3D ROI",
          &timesAsCategory))
    return false;
  const TW_NETTRAINFILES files = TW_FlexDimTrainingFiles(timesAsCategory);
  // The library trains one fold and writes its pair as "<stem>_f0.mcfg" and "<stem>_f0.pt": the
  // question names the files that will be written.
  const CString foldConfig = PR_GetFileName(files.config) + L"_f0.mcfg", foldModel = PR_GetFileName(files.model) + L"_f0.pt";
  // The question lists the log path and the two fold file names before anything is trained.
  if (!PR_AskYesNo(files.log + L"\n" + foldConfig + L"\n" + foldModel + L"\nProceed ?")) return false;
  ANNTRAINPARM record;
  TW_NETTRAINARRAYS arrays;
  // The record is filled only after the user agrees, so a No leaves nothing to release.
  TW_FillFlexDimTrainingRecord(&record, files, &arrays, timesAsCategory);
  return train(L"TW_TrainBRUNET2D_FlexDim", ann.TrainBRUNET2D_FlexDim, &record, folder, adjust);
}
