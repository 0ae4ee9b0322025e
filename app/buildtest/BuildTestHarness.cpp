/*
 * Compares a test's results with stored references and records each verdict in the run's failure
 * list. Every comparison first asks ABT_Rebaselining whether TARNWICK_ABT_REBASELINE selects its
 * reference; if so, it writes the result as the new reference, notes the path in
 * TARNWICK_ABT_REBASELINE_LIST and compares nothing. Otherwise it opens or reads the reference,
 * compares, and calls ABT_LogResult, which appends a FAIL line for a difference. A comparison
 * returns false when it could not be carried out and true once a verdict is recorded.
 * ABT_RebaselineScope narrows a per-test list to "1" for the duration of one test.
 */
#include "BuildTestHarness.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "BatchDocuments.h"
#include "BatchFolders.h"
#include "CommandTable.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "ImageOpen.h"
#include "TwkUi.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"
#include "registration/Measures.h"
#include "roi/RoiComponents.h"
#include "volume/Frame.h"
#include "volume/Vol.h"

namespace {

// Formats as width x height x depth x time, e.g. "256 x 256 x 30 x 1".
CString sizeText(const FRAME* f) {
  CString text;
  text.Format(L"%d x %d x %d x %d", f->dim.w, f->dim.h, f->dim.d, f->dim.t);
  return text;
}

bool sameDimensions(const FRAME* a, const FRAME* b) {
  return a->dim.w == b->dim.w && a->dim.h == b->dim.h && a->dim.d == b->dim.d && a->dim.t == b->dim.t;
}

// The file title of a path ("VolA.twk" of ".../DICOM_Load/IVIM_GE_BRAIN/VolA.twk").
std::wstring titleOf(const wchar_t* path) {
  // A null path gives an empty title, and a path with no separator is returned whole.
  std::wstring p = path ? path : L"";
  const size_t at = p.find_last_of(L"/\\");
  return at == std::wstring::npos ? p : p.substr(at + 1);
}

CString joinFolder(const wchar_t* folder, const wchar_t* name) {
  CString path = folder ? folder : L"";
  // A separator is added only after a non-empty folder that lacks one: "data" and "Ref.twk" give
  // "data/Ref.twk", and an empty folder gives "Ref.twk".
  if (!path.IsEmpty() && path[path.GetLength() - 1] != L'/' && path[path.GetLength() - 1] != L'\\') path += L"/";
  path += name;
  return path;
}

// A reference written by a re-baseline run, noted in TARNWICK_ABT_REBASELINE_LIST (when set) so
// that the re-baseline script takes exactly the references back into the data tree.
bool noteRebaselined(const CString& path, bool written) {
  // The path is appended only when the write succeeded. The flag is returned unchanged so that
  // callers can return this call directly.
  const char* list = std::getenv("TARNWICK_ABT_REBASELINE_LIST");
  if (written && list && *list)
    if (FILE* fp = std::fopen(list, "ab")) {
      std::fprintf(fp, "%s\n", path.toUtf8().c_str());
      std::fclose(fp);
    }
  return written;
}

}  // namespace

void ABT_LogResult(CString label, bool passed, CString* failureList, uint32_t* failureCount) {
  // A pass, or a null list or count, leaves both untouched. A failure appends "\n<label> - FAIL\n"
  // and adds one to the count.
  if (passed || !failureList || !failureCount) return;
  *failureList += L"\n";
  *failureList += label;
  *failureList += L" - FAIL\n";
  ++*failureCount;
}

// NOT AVAILABLE entries also raise the failure count. The driver counts them separately so that
// they are not taken for differences.
void ABT_RecordNotAvailable(const CString& label, CString* failureList, uint32_t* failureCount) {
  if (!failureList || !failureCount) return;
  *failureList += L"\n";
  *failureList += label;
  *failureList += L" - NOT AVAILABLE\n";
  ++*failureCount;
}

// An empty list yields true.
bool ABT_OperationsAvailable(std::initializer_list<const char*> operations) {
  for (const char* operation : operations)
    if (!TW_OperationBound(operation)) return false;
  return true;
}

namespace {

// Whether the comma-separated list names the item.
bool listNames(const std::string& list, const std::string& wanted) {
  // The bound is <= so that the item after a final comma is still examined. With "a,,b" the items
  // are "a", "" and "b". Empty items never match.
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty() && item == wanted) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

bool ABT_Rebaselining(const wchar_t* name) {
  const char* value = std::getenv("TARNWICK_ABT_REBASELINE");
  // Unset, empty or "0" turns rebaselining off and "1" turns it on for everything. Any other value
  // is a comma list of file titles, so "VolA.twk,Maps.txt" selects a reference whose path ends in
  // VolA.twk.
  if (!value || !*value || std::string(value) == "0") return false;
  if (std::string(value) == "1") return true;
  return listNames(value, CString(titleOf(name).c_str()).toUtf8());
}

bool ABT_NoteRebaselined(const CString& path, bool written) { return noteRebaselined(path, written); }

bool ABT_RebaselineDocument(CDrawDoc* doc, const CString& path) {
  return doc && noteRebaselined(path, doc->Save(path, nullptr, false, false, false));
}

ABT_RebaselineScope::ABT_RebaselineScope(const CString& testLabel) {
  const char* value = std::getenv("TARNWICK_ABT_REBASELINE");
  // Only a list that names this test's label is replaced, by "1" for the test's lifetime, so every
  // reference the test compares is rewritten. The destructor puts the list back.
  if (!value || !*value || std::string(value) == "0" || std::string(value) == "1") return;
  if (!listNames(value, testLabel.toUtf8())) return;
  saved_ = value;
  changed_ = true;
  ::setenv("TARNWICK_ABT_REBASELINE", "1", 1);
}

ABT_RebaselineScope::~ABT_RebaselineScope() {
  if (changed_) ::setenv("TARNWICK_ABT_REBASELINE", saved_.c_str(), 1);
}

bool ABT_CompareWithReferenceDoc(CDrawSet* resultSet, const wchar_t* folder, const wchar_t* referenceName,
                                 double tolerance, CString* failureList, uint32_t* failureCount) {
  if (!resultSet || !referenceName || !failureList || !failureCount) return false;
  const CString path = joinFolder(folder, referenceName);
  // Rebaselining returns the result of the save and skips the comparison entirely.
  if (ABT_Rebaselining(referenceName)) {
    // The result's document becomes the reference; its first volume set must be the result set.
    CDrawDoc* doc = resultSet->GetDocument();
    // Saves only when the result set is its document's active set; otherwise the save would store
    // another set as the reference.
    if (!doc || doc->GetActiveSet() != resultSet) return false;
    return noteRebaselined(path, doc->Save(path, nullptr, false, false, false));
  }
  CDrawDoc* reference = TW_OpenImageDocument(path, false, false);
  if (!reference) return false;
  twk::batch::DocumentScope closeReference(reference);
  CDrawSet* referenceSet = reference->GetActiveSet();
  if (!referenceSet) return false;

  bool passed = true;
  CString message;
  // A different layer count is a failure with no message box.
  if (resultSet->NumLayers() != referenceSet->NumLayers()) {
    passed = false;
  } else {
    // The loop ends at the first layer that stays different, so the box reports that layer alone.
    // A layer within tolerance restores passed and the loop goes on.
    for (int i = 0; i < resultSet->NumLayers() && passed; ++i) {
      const CVol* a = resultSet->GetLayerVol(i);
      const CVol* b = referenceSet->GetLayerVol(i);
      // A missing volume or frame means the comparison cannot run; it is not recorded as a
      // difference.
      if (!a || !b || !a->frame || !b->frame) return false;
      bool identical = false;
      if (!VA_IdenticalVolumes(a->frame, b->frame, &identical)) return false;
      if (identical) continue;
      passed = false;
      if (!sameDimensions(a->frame, b->frame)) {
        // A result of another size is a difference of this layer, not a comparison that failed.
        message.Format(L"%s : %s differs from the reference size %s", static_cast<const wchar_t*>(a->name),
                       static_cast<const wchar_t*>(sizeText(a->frame)), static_cast<const wchar_t*>(sizeText(b->frame)));
      } else if (a->frame->type == FRM_ROI && b->frame->type == FRM_ROI) {
        // For two ROIs the difference is the voxel count of their XOR, e.g. "ROI difference is 12
        // voxels".
        FramePtr difference(VA_RoisXOR(a->frame, b->frame, false));
        int64_t count = 0;
        if (!difference || !VA_RoiNumVox(difference.get(), -1, -1, &count)) return false;
        message.Format(L"%s : ROI difference is %u voxels", static_cast<const wchar_t*>(a->name), unsigned(count));
      } else {
        const FRAME* pair[2] = {a->frame, b->frame};
        double value = 0;
        if (!VA_VolumeSingleMeasurement(2, pair, nullptr, VA_SINGLEMEASURE_MEANABSDIFF, &value, false)) return false;
        // A mean absolute difference at or below the tolerance counts as a match: with a tolerance
        // of 1e-6, a value of 3e-7 passes.
        if (value <= tolerance) {
          passed = true;
          continue;
        }
        message.Format(L"Mean Abs Difference %s vs. %s :  %e", static_cast<const wchar_t*>(a->name),
                       static_cast<const wchar_t*>(b->name), value);
      }
    }
  }
  if (!message.IsEmpty()) twk::ui().messageBox(message, L"Tarnwick", MB_OK | MB_ICONINFORMATION);
  // The failure line is labelled with the reference file name.
  ABT_LogResult(referenceName, passed, failureList, failureCount);
  return true;
}

bool ABT_CompareVolumeWithReferenceDoc(const CVol* result, CDrawDoc* resultDoc, const wchar_t* referencePath,
                                       double tolerance, const wchar_t* label, CString* failureList,
                                       uint32_t* failureCount) {
  if (!result || !referencePath || !failureList || !failureCount) return false;
  // Either the reference's title or the label appearing in the list triggers the rewrite. Without
  // a result document this returns false.
  if (ABT_Rebaselining(referencePath) || ABT_Rebaselining(label))
    return resultDoc && noteRebaselined(referencePath, resultDoc->Save(referencePath, nullptr, false, false, false));
  CDrawDoc* reference = TW_OpenImageDocument(referencePath, false, false);
  if (!reference) return false;
  twk::batch::DocumentScope closeReference(reference);
  const CVol* expected = reference->GetActiveVol();
  bool match = false;
  // A false return from IsMatchingVolume means the volumes could not be compared, as opposed to
  // not matching.
  if (!expected || !result->IsMatchingVolume(expected, tolerance, &match)) return false;
  ABT_LogResult(label, match, failureList, failureCount);
  return true;
}

bool ABT_CompareVolumeWithStandard(const CVol* result, int selector, const wchar_t* referencePath, double maxBound,
                                   double meanBound, const wchar_t* label, CString* failureList,
                                   uint32_t* failureCount) {
  if (!result || !result->frame || !referencePath || !failureList || !failureCount) return false;
  // The reference is rewritten as a NIfTI volume from the result.
  if (ABT_Rebaselining(referencePath) || ABT_Rebaselining(label))
    return noteRebaselined(referencePath, twk::batch::SaveVolumeAsNifti(result, referencePath, -1, nullptr, false));
  bool passed = false;
  // When the comparison itself fails, the reference is loaded to tell the cases apart. If it is
  // unreadable, or has the same dimensions, this returns false. If its dimensions differ, a
  // failure is recorded.
  if (!result->CompareToStandard(selector, referencePath, maxBound, meanBound, &passed)) {
    // A reference of other dimensions is a difference; one that cannot be read is an error.
    std::unique_ptr<CVol> standard(VA_RAW_LoadVolume(referencePath, nullptr, nullptr, nullptr, false));
    if (!standard || !standard->frame) return false;
    if (sameDimensions(standard->frame, result->frame)) return false;
    passed = false;
  }
  ABT_LogResult(label, passed, failureList, failureCount);
  return true;
}

bool ABT_CompareTextFiles(const wchar_t* producedPath, const wchar_t* expectedPath, CString* failureList,
                          uint32_t* failureCount, const wchar_t* label) {
  if (!producedPath || !expectedPath || !failureList || !failureCount) return false;
  if (ABT_Rebaselining(expectedPath))
    return noteRebaselined(expectedPath, PR_FileCopyUsingSystem(producedPath, expectedPath));
  bool same = false;
  if (!PR_CompareFiles(producedPath, expectedPath, &same, false)) return false;
  // Without a label, the failure line names the expected path.
  ABT_LogResult(label ? label : expectedPath, same, failureList, failureCount);
  return true;
}

bool ABT_CompareMaxDiff(const FRAME* a, const FRAME* b, double limit, const wchar_t* label, CString* failureList,
                        uint32_t* failureCount) {
  if (!failureList || !failureCount) return false;
  double largest = 0;
  if (!VA_VolMaxDiff(a, b, &largest, nullptr, nullptr, nullptr, false)) return false;
  // The test is strict: with a limit of 0.01, a largest difference of exactly 0.01 fails.
  ABT_LogResult(label, largest < limit, failureList, failureCount);
  return true;
}
