#pragma once
// Multi-protocol brain studies from one folder of DICOM files: "DICOM Multi-protocol Register"
// (Workflows > Brain Multi-protocol Change Tracking) and the assembly stage it shares with the
// "ADNI workflow -1" workflows: the folder is split into volume file sets, each set is loaded, kept
// or dropped, the kept volumes are grouped protocol by protocol in time order; then the target
// protocol's earliest series becomes the result document, the brain is segmented on it, every
// other series is registered onto it and the series of each protocol are calibrated against each
// other inside a white-matter mask.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "CString.h"
#include "DocumentFolder.h"
#include "TwkTypes.h"

class CDrawDoc;
class CDrawSet;
class CVol;
struct VA_FLEXR3D;

namespace twk::brainmp {

// What the assembly does with one loaded volume (its document still open).
enum class Take { Keep, Skip, Fail };
using VolumeRule = std::function<Take(CVol* vol, CDrawDoc* doc)>;

// Volumes owned by a workflow until a document takes them; those left are deleted with the array.
class VolumeArray {
 public:
  VolumeArray() = default;
  ~VolumeArray();
  VolumeArray(const VolumeArray&) = delete;
  VolumeArray& operator=(const VolumeArray&) = delete;
  std::vector<CVol*> vols;
  // Hands volume i over (its slot is cleared).
  CVol* take(size_t i);
};

// The assembly stage over the source folder (progress "Multi-protocol assembly stage"): the
// folder's 3D and 4D series become file sets; each set is copied into "<work>/Volume_<i>", loaded
// through the DICOM tree dialog into a document, the copies deleted, and the rule decides: Keep
// detaches the volume into kept, Skip drops it; the document is closed in every case. False on Fail,
// Esc, a folder that cannot be made ("Unable to create a folder : " after function) or a failed copy
// or load; the copies are deleted and the loaded document closed on every path.
bool AssembleDicomFolder(const wchar_t* function, const CString& source, const CString& work, const VolumeRule& rule,
                         VolumeArray* kept);

// Groups the volumes by exact protocol name in protocol order, each group sorted by acquisition
// time; counts receives the number of volumes per protocol. False ("Unexpected protocol name" after
// function) when a volume's protocol is no entry.
bool GroupByProtocol(const wchar_t* function, const std::vector<CString>& protocols, VolumeArray* vols,
                     std::vector<int>* counts);

// Closes a document (its views redrawn and caches freed first).
void CloseDocument(CDrawDoc* doc);

// The end of a scripted workflow on every path: with reportTime the elapsed time since start; on
// failure "Workflow failed" (information icon) and the result document, when there is one, offered
// for saving, redrawn and closed.
struct WorkflowEnd {
  int64_t start = 0;
  bool reportTime = true;
  CDrawDoc* result = nullptr;
  bool ok = false;
  WorkflowEnd();
  ~WorkflowEnd();
  WorkflowEnd(const WorkflowEnd&) = delete;
  WorkflowEnd& operator=(const WorkflowEnd&) = delete;
};

// The protocol text split at commas (runs of commas count as one) into its entries.
std::vector<CString> SplitProtocols(const CString& text);

// The workflows' source folder: the last one chosen (empty at first).
CString& LastSourceFolder();

// The working folder of the assembly: made fresh in the temporary work folder ("DcmFileSets", or
// "DcmFileSets_2", ... beside a folder of that name) and removed with the copies it holds when the
// holder goes; null (reported after function) when none can be made.
std::unique_ptr<twk::files::ScratchFolder> MakeWorkFolder(const wchar_t* function);

// The elastic patient values of the ADNI workflows' deformable (FLEXR 3D) records, the starting
// record of this workflow's deformable registration as well.
VA_FLEXR3D ElasticFlexrRecord();

// The rigid (AutoFocus 3D) record of the brain workflows: mutual information on the brain masks,
// translations up to 30 mm, rotations up to rotationMax degrees searched on rotationGrid steps,
// finetune power `power`; no scaling or shear.
VA_AF3D BrainAutofocusRecord(double rotationMax, int rotationGrid, int power);
}  // namespace twk::brainmp

// Moves the first entry equal to name (case-sensitive) to the front by swapping it with entry 0;
// false (entries unchanged) when none is equal.
bool TW_MoveProtocolToFront(CString** protocols, int count, const wchar_t* name);

// Calibrates the count layers of the set from layer first against the mask (an ROI frame of their
// grid): each layer's median inside the mask, rounded (floor(m + 0.5)) and raised to at least 1;
// every layer is multiplied by reference / its rounded median, where reference 1e60 stands for the
// mean of the rounded medians (unsigned 32-bit sum over the count). The first layer gets an optimal
// window; the others copy its whole display filter. False on any failure.
bool TW_CalibrateProtocolIntensity(CDrawSet& set, int first, int count, const FRAME* mask, double reference);

struct VA_AF3D;
// The workflow's AutoFocus record as its last run left it (the benchmark registers with it).
const VA_AF3D& TW_MultiProtocolRegistrationPreset();

// "DICOM Multi-protocol Register": true when every stage finished.
bool TW_BrainMultiProtocolDicomRegistration();
