#pragma once
// The build test's harness: how every test compares what a feature produced with its stored
// reference and records the outcome in the run's failure list.
//
// A difference is a test failure: one entry "\n" + label + " - FAIL\n" in the failure list and one
// more in the count, and the test goes on (true). A comparison that cannot be made (a reference
// that does not open, a call that fails) is an error: false, nothing recorded; the test returns
// false and the run ends on its failure path.
//
// Re-baselining: while the environment names TARNWICK_ABT_REBASELINE ("1": every reference; else a
// comma-separated list of reference names and test labels), each comparison of a named reference,
// and every comparison of a named test (ABT_RebaselineScope), writes the produced result to the
// reference path instead of comparing, and records nothing.
// scripts/abt-rebaseline.sh does this on a copy of the data tree; the program never does it alone.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "CString.h"
#include "TwkTypes.h"

class CDrawDoc;
class CDrawSet;
class CVol;

// Appends "\n" + label + " - FAIL\n" and counts it when passed is false; nothing when true.
void ABT_LogResult(CString label, bool passed, CString* failureList, uint32_t* failureCount);

// Compares the layers of the result set with the active (first volume) set of the reference
// document folder + referenceName (the folder ends with a separator). Same number of layers, and
// each volume layer identical (VA_IdenticalVolumes) or, unless both are ROIs, with a mean absolute
// difference not above the tolerance. Only the first differing layer is reported, in an
// information box: "%s : ROI difference is %u voxels" or "Mean Abs Difference %s vs. %s :  %e"; a
// layer of other dimensions than its reference is a difference whose box names both sizes. A
// different layer count is recorded without a box. The reference document is closed on every path.
// True when the comparison ran; false (nothing recorded) when the reference does not open, holds no
// volume layer set, or a comparison call fails.
bool ABT_CompareWithReferenceDoc(CDrawSet* resultSet, const wchar_t* folder, const wchar_t* referenceName,
                                 double tolerance, CString* failureList, uint32_t* failureCount);

// The volume against the active volume of the reference document at referencePath
// (CVol::IsMatchingVolume with the tolerance: sizes, geometry, voxels), recorded under label. While
// re-baselining, resultDoc (the document holding the volume as its active volume) becomes the
// reference. False when the reference does not open or the match cannot be made.
bool ABT_CompareVolumeWithReferenceDoc(const CVol* result, CDrawDoc* resultDoc, const wchar_t* referencePath,
                                       double tolerance, const wchar_t* label, CString* failureList,
                                       uint32_t* failureCount);

// The volume against a stored reference volume file (CVol::CompareToStandard with the selector and
// the two bounds: largest and mean absolute difference; 1e60 for no bound), recorded under label.
// A reference of other dimensions is a difference; a reference that cannot be read is an error.
bool ABT_CompareVolumeWithStandard(const CVol* result, int selector, const wchar_t* referencePath, double maxBound,
                                   double meanBound, const wchar_t* label, CString* failureList,
                                   uint32_t* failureCount);

// A produced text file against its expected file, byte for byte (PR_CompareFiles), recorded under
// label (none: the expected file's path). False when either file cannot be read.
bool ABT_CompareTextFiles(const wchar_t* producedPath, const wchar_t* expectedPath, CString* failureList,
                          uint32_t* failureCount, const wchar_t* label = nullptr);

// Two frames whose largest absolute voxel difference must stay strictly below limit, recorded under
// label. False when the frames cannot be compared (null, other dimensions).
bool ABT_CompareMaxDiff(const FRAME* a, const FRAME* b, double limit, const wchar_t* label, CString* failureList,
                        uint32_t* failureCount);

// The entry of a test whose feature is not built yet: "\n" + label + " - NOT AVAILABLE\n", counted
// like a failure, so that a run never passes over a missing feature in silence.
void ABT_RecordNotAvailable(const CString& label, CString* failureList, uint32_t* failureCount);
// Whether every named command-table operation is bound (the features a test drives are built).
bool ABT_OperationsAvailable(std::initializer_list<const char*> operations);

// Whether the run re-baselines the reference of this name; see above.
bool ABT_Rebaselining(const wchar_t* name);

// Notes a reference that a re-baseline run wrote itself (outside the comparisons above), so that
// the re-baseline script takes it back into the data tree; returns written.
bool ABT_NoteRebaselined(const CString& path, bool written);

// While a test runs: when TARNWICK_ABT_REBASELINE lists the test's label, every reference of the
// test is re-baselined (the variable reads "1" until the scope ends, then its list again).
class ABT_RebaselineScope {
 public:
  explicit ABT_RebaselineScope(const CString& testLabel);
  ~ABT_RebaselineScope();
  ABT_RebaselineScope(const ABT_RebaselineScope&) = delete;
  ABT_RebaselineScope& operator=(const ABT_RebaselineScope&) = delete;

 private:
  std::string saved_;
  bool changed_ = false;
};

// Writes the document as the reference at path (a re-baseline run) and notes it for the
// re-baseline script; false when it cannot be written.
bool ABT_RebaselineDocument(CDrawDoc* doc, const CString& path);
