#pragma once
// Inside the network library, without the tensor library: messages (deferred while parallel
// tasks run), the export guard, the model configuration file, label names, path and log helpers,
// the checks of the training record, and scoped owners of counted memory and progress.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "CString.h"
#include "PfHolder.h"
#include "TwkANN.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "registration/Flexr.h"
#include "volume/Frame.h"

// ---------------------------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------------------------

// A message box through the UI interface. Shown at once on the thread that runs the export; a
// message raised on any other thread (a oneTBB worker of a parallel step) is kept and shown by
// ANN_FlushDeferredMessages, which the parallel steps call after their join.
void ANN_ShowMessage(const CString& text, unsigned type = MB_OK);
// "<name> : <message>" in a plain box, the library's failure report.
void ANN_NamedMessage(const wchar_t* name, const CString& message);
void ANN_FlushDeferredMessages();
// Marks the calling thread as the one whose messages are shown at once (set by the export guard).
void ANN_SetMessageThread();

// The text of the exception being handled: the tensor library's message without its backtrace,
// or what() of any other standard exception.
CString ANN_CurrentExceptionText();

// Runs an export's body: no exception leaves it. A caught exception is shown as
// "<name> : Error : \n<text>" with the information icon and gives failure.
template <class R, class F>
R ANN_Guarded(const wchar_t* name, R failure, F&& body) {
  ANN_SetMessageThread();
  try {
    return body();
  } catch (...) {
    ANN_FlushDeferredMessages();
    twk::ui().messageBox(CString(name) + L" : Error : \n" + ANN_CurrentExceptionText(), L"Tarnwick",
                         MB_OK | MB_ICONINFORMATION);
  }
  return failure;
}

// ---------------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------------

// The cores free for the library's work now: the processors this process may run on (its affinity
// mask) less the threads of other processes that are runnable now (the running count of
// /proc/loadavg less this process's own running threads), at least one. OMP_NUM_THREADS, when set
// to a positive number, caps it. On a machine busy beyond its cores a run takes one thread: a pool
// of threads that wait for each other at every step then runs many times slower than one thread.
int ANN_FreeCores();
// The same from its parts: the processors allowed, the text of /proc/loadavg (empty when it cannot
// be read: then every allowed processor counts as free), the running threads of this process and
// the cap (0: none).
int ANN_FreeCoresOf(int allowed, const std::string& loadavg, int ownRunning, int cap);

// ---------------------------------------------------------------------------------------------
// Model configuration file and training records
// ---------------------------------------------------------------------------------------------

// Writes the 55 kinds of "key=value\n" lines of the model and training records; false when the
// file cannot be written.
bool ANN_WriteModelCfg(const wchar_t* path, const ANNMODELCFG* cfg, const ANNTRAINPARM* parm);
// Upper bounds of the sizes a model configuration may give (the networks are built of them).
struct ANN_ModelCfgLimits {
  int convKern[2] = {1, 15};
  int channels = 1024;      // uInChan
  int baseChannels = 256;   // BaseChan
  int workingSize = 4096;   // Wi, Hi
  int timePoints = 1024;    // Ti
  int slabRadius = 64;      // SlabR
  int categorySize = 4096;  // catsz
};
inline constexpr ANN_ModelCfgLimits kModelCfgLimits{};

// Reads the model keys of a .mcfg file into cfg, strictly: every one of them (ConvKern, uInChan,
// useResidual, numClassesMC, DropRate, BaseChan, Wi, Hi, Ti, SignalNorm, SlabR, NumCat and the
// NumCat catsz lines after it) must be there, the integers whole numbers. False when the file
// cannot be opened, a key is missing, or a value is refused: a ConvKern even or outside 1..15,
// uInChan outside 1..1024, useResidual other than 0 or 1, BaseChan outside 1..256, Wi or Hi outside
// 16..4096, Ti outside 1..1024, numClassesMC outside 1..256, SlabR outside 0..64, a SignalNorm that
// is no DATANORMMETHOD, NumCat outside 0..32, a catsz outside 1..4096, a DropRate outside [0, 1).
// why (when given) then names the file and the key ("<path> : SlabR is missing", "<path> :
// BaseChan=4096 is outside 1..256"); it stays empty for a file that cannot be opened. The other
// lines (the training record) are not read; a refused file leaves cfg as it was.
bool ANN_ReadModelCfg(const wchar_t* path, ANNMODELCFG* cfg, CString* why = nullptr);

// Name of class index under label scheme 1 (nine labels) or 2 (three labels); empty otherwise.
void ANN_LabelName(CString& out, int scheme, int index);
void ANN_LabelName9(CString& out, int index);
void ANN_LabelName3(CString& out, int index);

// Why a model archive (the tensor library's zip container) is not sound, or empty: every record's
// data within the file, inflated to its size and of its CRC-32. The tensor library's reader compares
// no check value, so a damaged weight would go into the network without a word.
CString ANN_ModelArchiveFault(const wchar_t* path);
// The UTF-8 name of a wide path, as files are opened.
std::string ANN_NarrowPath(const wchar_t* path);
FILE* ANN_OpenFile(const wchar_t* path, const char* mode);
// Writes wide text as UTF-16LE code units (no byte-order mark); false on a write error.
bool ANN_WriteUtf16(FILE* file, const CString& text);
// printf-style narrow text; false on a write error.
bool ANN_Printf(FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The path without its extension followed by suffix ("a/m.pt", "_f0.pt" -> "a/m_f0.pt").
CString ANN_FoldFileName(const wchar_t* path, const char* suffix);

// Checks of a training record before any work starts; each refusal is shown as
// "<name> : <message>". BRUNET2D: NumClasses 2..32, MicrobatchLng at least 1, TensorType 6,
// SlabR at least 0, class weights and class loss weights of positive sum, model, configuration
// and output-log paths given. Xnet/Ynet: NumClasses 2..32, class weights of positive sum, model
// and configuration paths. 3D U-Nets: NumBaseFeatureLayers at least 1.
enum class ANN_Family { Brunet2D, Xnet, Unet3D };
bool ANN_CheckTrainParm(const wchar_t* name, const ANNTRAINPARM* parm, ANN_Family family);
// The model configuration of a 2D training: kernel 3, no categories, the record's dropout, base
// channels, residual flag, slab radius, classes and signal normalisation, the given input channels
// and the data's width, height and time points.
ANNMODELCFG ANN_ModelConfigOf(const ANNTRAINPARM* parm, int channels, const DIM3D& dims);

// Every file title carries a number and no two carry the same; else "Invalid file name : <file>"
// or "Repeating input file index" (prefixed "CheckPresentUniqueIndices : ") and false.
bool CheckPresentUniqueIndices(const wchar_t* const* files, int n);

// ---------------------------------------------------------------------------------------------
// Training and test sets of the Xnet, Ynet and 3D U-Net trainings
// ---------------------------------------------------------------------------------------------
//
// They come from a folder of "image_<n>.nii" and "mask_<n>.nii" pairs, as the preparation exports
// write them, sorted by number. The split is fixed: the pair at sorted position p tests when
// p % 5 == 4; with fewer than five pairs the last one tests. At least two pairs are needed.

// A set of samples: two arrays of count counted blocks, freed with the set.
struct ANN_SampleSet {
  void** images = nullptr;
  void** labels = nullptr;
  int64_t count = 0;
  ANN_SampleSet() = default;
  ANN_SampleSet(const ANN_SampleSet&) = delete;
  ANN_SampleSet& operator=(const ANN_SampleSet&) = delete;
  ~ANN_SampleSet();
};
bool ANN_IsTestPair(int position, int pairs);
// 2D samples: every slice z of a pair is a sample of (2*slabR+1)*T channels (slice z and its
// neighbours, every time point; W x H x channels floats, signal normalised per volume) with the
// mask's slice z as labels (W x H bytes, values below numClasses). All pairs share W, H and T.
// dims gets W, H, 1, T; channels the channel count. Refusals are shown as "<name> : <message>".
// With an expansion, the training pairs (not the test ones) are expanded by
// VA_ExpandTrainSetUsingCrossFlex before they are sliced.
struct ANN_Expansion {
  VA_FLEXR3D record;
  int64_t count = 0;
  int limit = -1;
};
bool ANN_LoadSlicePairs(const wchar_t* name, const wchar_t* folder, int slabR, int normMethod, double lo, double hi,
                        int numClasses, ANN_SampleSet* train, ANN_SampleSet* test, DIM3D* dims, int* channels, bool show,
                        const ANN_Expansion* expansion = nullptr);
// 3D samples: every pair is one volume of W x H x D elements of tensorType (TORCHDT_FLOAT32 or
// TORCHDT_FLOAT64), its label the mask's foreground (1 where the mask holds a value above 0, else 0:
// a void, NaN or infinite mask voxel is none) in the same type. All pairs share W, H and D.
bool ANN_LoadVolumePairs(const wchar_t* name, const wchar_t* folder, int tensorType, int normMethod, double lo,
                         double hi, ANN_SampleSet* train, ANN_SampleSet* test, DIM3D* dims, bool show);

// ---------------------------------------------------------------------------------------------
// Training-set expansion by FLEXR registration (Xnet and Ynet)
// ---------------------------------------------------------------------------------------------

class CVol;

// One warped sample of an expansion: case `source` registered onto case `target`, and the flow
// field that did it (target voxel -> source voxel, one displacement in voxels per target voxel).
struct ANN_CrossFlexWarp {
  int source = 0, target = 0;
  std::vector<DPOINT3D> flow;
};

// The FLEXR record of the expansion: the fixed values that TwkANN/README.md lists, with ExpandParmA the
// max displacement (mm), ExpandParmB the flow-field smoothness (mm) and ExpandParmC the
// similarity preference over regularity.
VA_FLEXR3D ANN_CrossFlexRecord(const ANNAUGMENT& augment);

// The training set enlarged by registering the cases onto each other: the cases themselves first
// (images and masks as given, copied), then, case by case, the case registered with FLEXR onto
// each of up to expandCount partners (the other cases in an order shuffled with seed 100, drawn
// once per case): the registered image and the mask warped by the same flow field, nearest
// neighbour, both on the partner's grid. At most expandLimit samples (-1: no limit) are made; no
// registration is run for samples beyond it; a limit of 0 is refused. All cases must share width, height, depth and time
// points (refused with a message before any registration); masks have their image's grid and one
// time point. N gets the sample count, dims the cases' dimensions; warps (when given) the flow
// field of every warped sample in their order. Refusals are shown as "<name> : <message>"; a
// failed registration shows FLEXR's own message; Esc stops with "<name> : Training stopped by the
// user". On false nothing is returned.
bool VA_ExpandTrainSetUsingCrossFlex(const wchar_t* name, const VA_FLEXR3D* record, int64_t expandCount,
                                     const std::vector<const CVol*>& images, const std::vector<const CVol*>& masks,
                                     std::vector<FramePtr>* imagesOut, std::vector<FramePtr>* labelsOut, DIM3D* dims,
                                     int expandLimit, int64_t* N, bool show,
                                     std::vector<ANN_CrossFlexWarp>* warps = nullptr);

// ---------------------------------------------------------------------------------------------
// Scoped owners
// ---------------------------------------------------------------------------------------------

// An open file closed at the end of the scope.
struct ANN_File {
  FILE* f = nullptr;
  explicit ANN_File(FILE* file = nullptr) : f(file) {}
  ANN_File(const ANN_File&) = delete;
  ANN_File& operator=(const ANN_File&) = delete;
  ~ANN_File() { close(); }
  void close() {
    if (f) std::fclose(f);
    f = nullptr;
  }
};

// The epoch log of a run at path (none when the path is null or empty) with its header line; false
// after "<name> : Unable to create Output Log" when it cannot be created, or on a write error.
struct ANN_File;
bool ANN_OpenEpochLog(const wchar_t* name, const wchar_t* path, const char* header, ANN_File* log);

// The files a training run writes in place of earlier ones (the model archive, its configuration,
// the epoch table): the run writes each under a temporary name beside its final file
// ("<file>.part"), and Commit puts them in place once the run has finished, so that a run that is
// stopped or fails leaves the earlier files as they were. What is not committed is removed at the
// end of the scope, or, after KeepAside, kept as a stopped set beside the final files.
class ANN_PendingFiles {
 public:
  // The final paths; an empty one (a file the run does not write) is skipped.
  explicit ANN_PendingFiles(std::vector<CString> finals);
  ~ANN_PendingFiles();
  ANN_PendingFiles(const ANN_PendingFiles&) = delete;
  ANN_PendingFiles& operator=(const ANN_PendingFiles&) = delete;
  // The temporary name of file i; empty (so the file is not written) where its final path is.
  const CString& Temporary(size_t i) const { return temporary_[i]; }
  // True when the run has written file i.
  bool Written(size_t i) const;
  // Renames every written file over its final one; false after "<name> : Cannot replace <final> :
  // <reason>".
  bool Commit(const wchar_t* name);
  // What KeepAside kept: the new set's files, and the model files (final path 0) of the stopped sets
  // that were there before, which stay as they were.
  struct Kept {
    std::vector<CString> files, earlier;
  };
  // Renames the written files to the first free stopped set beside their final files: set 1 is
  // "<stem>_stopped<ext>", set n "<stem>_stopped_<n><ext>", free when none of its files exists. No
  // file is written over. A file that cannot be renamed is removed and not named.
  Kept KeepAside();

 private:
  std::vector<CString> final_, temporary_;
  bool done_ = false;
};

// "<name> : Training stopped by the user"; when the run kept the model of a finished epoch aside
// (ANN_PendingFiles::KeepAside), the message names its files, says that the model files were not
// replaced and names the models of earlier stops that stay beside them.
void ANN_ReportStop(const wchar_t* name, int finishedEpochs, const ANN_PendingFiles::Kept& kept = {});

// The random generator of a training run (seed 100), deleted at the end of the scope.
struct ANN_RandGen {
  PR_RANDGEN* p = PR_InitRandGen(100);
  ANN_RandGen() = default;
  ANN_RandGen(const ANN_RandGen&) = delete;
  ANN_RandGen& operator=(const ANN_RandGen&) = delete;
  ~ANN_RandGen() { PR_DeleteRandGen(&p); }
};

// The progress display of a run, held through the utility library's scoped guard: started with a
// title, ended at the end of the scope or by end(); start() ends it and starts it again.
class ANN_Progress {
 public:
  ANN_Progress(const CString& title, bool show) : show_(show) { start(title); }
  void start(const CString& title) {
    guard_.reset();
    guard_.emplace(title.GetString(), show_);
  }
  void end() { guard_.reset(); }
  // Step i of n on startPercent..endPercent of the bar; false once Esc stopped the work.
  bool step(int64_t i, int64_t n, int64_t startPercent, int64_t endPercent) {
    return !guard_ || guard_->Step(i, n, startPercent, endPercent);
  }
  // One training step of total on 1..98 % with the status line and the remaining time; false once
  // Esc stopped the run (the run then says so with ANN_ReportStop).
  bool trainingStep(int64_t i, int64_t total, const CString& line, long startClock, bool show) {
    if (!step(i, total, 1, 98)) return false;
    PR_DisplayRemainingTime(line, startClock, i, total, show);
    return true;
  }
  // Pumps pending events so that Esc is seen between two steps (inside a batch); false once Esc
  // stopped the run. Only on the thread that runs the export.
  bool poll() { return !guard_ || guard_->Poll(); }
  bool stopped() const { return guard_ && guard_->Stopped(); }

 private:
  bool show_;
  std::optional<twk::ProgressGuard> guard_;
};
