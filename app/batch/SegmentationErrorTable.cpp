// The over- and under-segmentation table of a folder of documents.
#include "SegmentationErrorTable.h"

#include <vector>

#include "AppOptions.h"
#include "BatchDocuments.h"
#include "BatchFolders.h"
#include "DocMessages.h"
#include "DocumentFile.h"
#include "DrawSet.h"
#include "FilePickers.h"
#include "OperationHelpers.h"
#include "TwkMem.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "roi/SegmentationError.h"

namespace twk::batch {

// Both outputs are cleared first, so every false return leaves them null. The measure is sought
// only among layers after the truth, so a matching ROI placed before it is never paired.
bool FindGroundTruthAndMeasureLayers(CDrawSet* set, CVol** groundTruth, CVol** measure) {
  *groundTruth = *measure = nullptr;
  if (!set || !set->IsVolumeSet()) return false;
  CVol* truth = twk::ops::FindLayerContaining(*set, true, L"_true", false);
  if (!truth) return false;
  if (!truth->frame || !truth->IsROI()) {
    twk::doc::message(L"FindGroundTruthAndMeasureLayers", L"ROI is not present or enabled");
    return false;
  }
  // The stem is cut at the upper-cased "_TRUE" and then upper-cased itself, so the prefix test
  // ignores case: "Liver_True" gives "LIVER", which matches a later "liver_auto"; a title starting
  // with "_true" gives an empty stem that matches the first later ROI layer.
  CString title = PR_GetFileTitleName(truth->name), upper = title;
  upper.MakeUpper();
  CString stem = title.Left(upper.Find(L"_TRUE"));
  stem.MakeUpper();
  for (int i = set->IndexOfVol(truth) + 1; i < set->NumLayers(); ++i) {
    CVol* vol = set->GetLayerVol(i);
    if (!vol || !vol->frame || !vol->IsROI()) continue;
    CString name = PR_GetFileTitleName(vol->name);
    name.MakeUpper();
    if (name.Left(stem.GetLength()) == stem) {
      *groundTruth = truth;
      *measure = vol;
      return true;
    }
  }
  return false;
}

bool TW_CalculateOverUnderSegmentErrorBatch(CString* report) {
  const wchar_t* fn = L"TW_CalculateOverUnderSegmentErrorBatch";
  CString folder = TW_Options().currentWorkFolder;
  if (!TW_SpecifyFolder(&folder)) return false;
  const std::vector<CString> documents = FolderDocuments(folder);
  if (NoDocuments(fn, documents, folder)) return false;

  CString rows;
  // Column sums in the order of the header row: over and under volume, over and under fraction,
  // difference volume.
  double sums[5] = {};
  unsigned processed = 0;
  {
    // The progress guard lives only in this block, so it ends before the table is shown; a false
    // Step ends the job with no table.
    twk::ProgressGuard progress(L"Batch Ground Truth comparison", true);
    const int64_t n = int64_t(documents.size());
    for (int64_t i = 0; i < n; ++i) {
      if (!progress.Step(i, n, 1, 98)) return false;
      const CString& path = documents[size_t(i)];
      const DocumentScope doc(TW_LoadDocumentNoView(path, false));
      CDrawSet* set = doc.get() ? doc.get()->GetActiveSet() : nullptr;
      // A document that does not load, or has no active set, also ends the job, here without a
      // message.
      if (!set) return false;
      CVol *truth = nullptr, *measure = nullptr;
      if (!FindGroundTruthAndMeasureLayers(set, &truth, &measure)) {
        twk::doc::message(nullptr, FmtStr(L"Failed to find GroundTruth and Measure in %s", (const wchar_t*)path));
        return false;
      }
      int64_t over = 0, under = 0, difference = 0;
      double overFraction = 0, underFraction = 0;
      if (!VA_CalculateUnderOverSegmentation(truth->frame, measure->frame, &over, &under, &overFraction,
                                             &underFraction, &difference, false)) {
        // Layers of other sizes cannot be compared, and an empty truth has no fractions.
        const bool sameGrid = truth->W() == measure->W() && truth->H() == measure->H() && truth->D() == measure->D();
        twk::doc::message(fn, FmtStr(sameGrid ? L"Ground truth is empty in %s"
                                              : L"Ground truth and Measure differ in dimensions in %s",
                                     (const wchar_t*)path));
        return false;
      }
      // Voxel counts are scaled by the voxel size over 1000: with a voxel size of 8, 500
      // over-segmented voxels give 4 in OverSegCM3; the fractions are written as returned.
      const double cm3 = truth->VoxSz() * 0.001;
      const double values[5] = {double(over) * cm3, double(under) * cm3, overFraction, underFraction,
                                double(difference) * cm3};
      rows += path + L"\t" +
              FmtStr(L"%e\t%e\t%e\t%e\t%e\n", values[0], values[1], values[2], values[3], values[4]) + L"\n";
      for (int k = 0; k < 5; ++k) sums[k] += values[k];
      ++processed;
    }
  }
  CString text = FmtStr(L"%u out of %u cases were processed successfully\n\n", processed, unsigned(documents.size()));
  text += L"Name\tOverSegCM3\tUnderSegCM3\tOverSegFraction\tUnderSegFraction\tDifferenceCM3\n";
  text += rows;
  // With no processed row the divisor is 1, so the averages stay 0 rather than dividing by zero.
  const double m = processed ? double(processed) : 1.0;
  text += FmtStr(L"Average\t%e\t%e\t%e\t%e\t%e", sums[0] / m, sums[1] / m, sums[2] / m, sums[3] / m, sums[4] / m);
  if (report) *report = text;
  PR_NotepadExeOpenString(TW_Options().tempFolder, text);
  return true;
}

}  // namespace twk::batch
