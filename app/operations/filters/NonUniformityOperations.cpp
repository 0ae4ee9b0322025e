// The non-uniformity measures and explorers of the layer sets.
#include "NonUniformityOperations.h"

#include <chrono>
#include <cmath>
#include <vector>

#include "AppOptions.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "FilterDialogs.h"
#include "FilterOperationKit.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "filters/NonUniformity.h"
#include "paths/FilePaths.h"

namespace twk::filterops {

namespace {

// Shared message for a failure of the measures themselves, once the signal operand and both ROIs
// have been found.
const wchar_t* const kUndefined = L"The measures are undefined: an ROI is empty or the two ROIs do not differ";

// The 3D signal operand of the set, or null after the operation's message.
CVol* signal3D(CDrawSet& set, const wchar_t* operation) {
  // The volume must exist, carry a frame and have exactly one time point; each refusal names the
  // calling operation so the user sees which command stopped.
  CVol* vol = set.WorkVolNonRoi();
  if (!vol || !vol->frame) {
    Named(operation, L"No suitable volume is present or enabled");
    return nullptr;
  }
  if (vol->frame->dim.t != 1) {
    Named(operation, L"3D volume is required");
    return nullptr;
  }
  return vol;
}

// True only when GetTwoMarkedROIs succeeds and both ROIs and both frames are non-null; every other
// case gets the same single message, and the outputs may already be written when it fails.
bool twoRois(CDrawSet& set, const wchar_t* operation, CVol** first, CVol** second) {
  if (set.GetTwoMarkedROIs(first, second) && *first && *second && (*first)->frame && (*second)->frame) return true;
  Named(operation, L"Two Enabled ROIs are required");
  return false;
}

// A snapshot of the open documents taken at construction; count is the vector's size as an int, so
// the loops below index docs against it without asking again.
struct Documents {
  std::vector<CDrawDoc*> docs = TW_GetAllDocuments();
  int count = int(docs.size());
};

}  // namespace

// Runs operand check, ROI check, CJV, then optimal separation in that order; the outputs are
// written only after every step succeeds, so a failure leaves the caller's values untouched, and
// the optimal threshold is computed but not returned.
bool MeasureNU(CDrawSet& set, double* blobCJV, double* voxelCJV, double* misclassification) {
  const wchar_t* name = L"CDrawSet::MeasureNU";
  CVol* vol = signal3D(set, name);
  if (!vol) return false;
  CVol *first = nullptr, *second = nullptr;
  if (!twoRois(set, name, &first, &second)) return false;
  double blob = 0, voxel = 0, portion = 0, threshold = 0;
  // A failing VA_CalculateCJV returns here without a message of this function.
  if (!VA_CalculateCJV(vol->frame, first->frame, second->frame, &blob, &voxel)) return false;
  // A non-finite voxel CJV is reported as undefined before the separation is tried; the
  // short-circuit skips VA_OptimalLabelSeparation in that case.
  if (!std::isfinite(voxel) ||
      !VA_OptimalLabelSeparation(vol->frame, 0, 0.001, first->frame, second->frame, true, &portion, &threshold)) {
    Named(name, kUndefined);
    return false;
  }
  if (blobCJV) *blobCJV = blob;
  if (voxelCJV) *voxelCJV = voxel;
  if (misclassification) *misclassification = portion;
  return true;
}

bool MeasureBlobContrastTwoLayers(CDrawSet& set) {
  const wchar_t* name = L"CDrawSet::MeasureBlobContrastTwoLayers";
  CVol* vol = signal3D(set, name);
  if (!vol) return false;
  CVol *a = nullptr, *b = nullptr;
  if (!twoRois(set, name, &a, &b)) return false;
  const SPC* spc = vol->Spc();
  uint32_t matched = 0;
  double average = 0, deviation = 0;
  if (!VA_VolBlobContrastNonPaired(vol->frame, a->frame, b->frame, spc, &matched, &average, &deviation)) {
    Named(name, kUndefined);
    return false;
  }
  // The first ROI is to be the darker one: a contrast above 1 swaps the roles.
  if (average > 1.0) {
    // The contrast is recomputed after the swap so matched, average and deviation describe the new
    // order, not the first call's.
    std::swap(a, b);
    if (!VA_VolBlobContrastNonPaired(vol->frame, a->frame, b->frame, spc, &matched, &average, &deviation)) {
      Named(name, kUndefined);
      return false;
    }
  }
  const CString matchedLine = FmtStr(L"Matched (%s\\%s) blobs: %u, contrast average\\stdev = %8.5lf\\%8.5lf\n",
                                     a->name.GetString(), b->name.GetString(), matched, average, deviation);
  // The rows follow the possibly swapped order, so the darker ROI's statistics come first in the
  // report.
  CString lines[2];
  CVol* rois[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    uint32_t seeds = 0;
    double avg = 0, sd = 0, nu = 0;
    // Any single ROI whose blob statistics fail ends the command without a partial report.
    if (!VA_GetBlobStats(vol->frame, rois[i]->frame, 0, &seeds, &avg, &sd, &nu)) {
      Named(name, kUndefined);
      return false;
    }
    lines[i] = FmtStr(L"%s > %u / %8.3lf / %8.3lf / %8.3lf\n", PR_GetFileTitle(rois[i]->name).GetString(), seeds, avg,
                      sd, nu);
  }
  double blob = 0, voxel = 0, portion = 0, threshold = 0;
  // CJV and separation use the same swapped order as the rows; a failed CJV skips the separation
  // through the short-circuit.
  if (!VA_CalculateCJV(vol->frame, a->frame, b->frame, &blob, &voxel) || !std::isfinite(voxel) ||
      !VA_OptimalLabelSeparation(vol->frame, 0, 0.001, a->frame, b->frame, true, &portion, &threshold)) {
    Named(name, kUndefined);
    return false;
  }
  const CString cjvText = FmtStr(
      L"blob Coefficient of Joint Variation (CJV) : %5.8lf\nvoxel Coefficient of Joint Variation (vxCJV) : %5.8lf\n",
      blob, voxel);
  const CString separation =
      FmtStr(L"Optimal Separation misclassification portion = %8.6lf\nOptimal Threshold = %lf\n", portion, threshold);
  // The same text goes to the clipboard and to the information box: header, the two ROI rows, the
  // matched-blob line, CJV and separation.
  const CString report = CString(L"name | #seeds | average | stddev | non-uniformity\n") + lines[0] + lines[1] +
                         matchedLine + cjvText + separation;
  PR_CopyStrToClipboard(report.GetString());
  twk::doc::information(report);
  return true;
}

bool MeasureNUAllDocuments() {
  const wchar_t* name = L"CDrawSet::MeasureNUAllDocuments";
  Documents all;
  if (all.count < 1) {
    Named(name, L"No documents are open");
    return false;
  }
  double sums[3] = {0, 0, 0};
  {
    twk::ProgressGuard progress(L"Measure Nonuniformity for All Documents", true);
    for (int i = 0; i < all.count; ++i) {
      CDrawSet* set = all.docs[i]->GetActiveSet();
      double v[3] = {0, 0, 0};
      // A document without an active set counts as a failed measure; no partial average is
      // reported.
      if (!set || !MeasureNU(*set, &v[0], &v[1], &v[2])) {
        Named(name, CString(L"The measures failed for the document ") + all.docs[i]->GetTitle());
        return false;
      }
      for (int k = 0; k < 3; ++k) sums[k] += v[k];
      // Step gets the number of documents done so far; a false return (the user stopped) ends with
      // false and no report.
      if (!progress.Step(i + 1, all.count)) return false;
    }
  }
  // Reached only when every document succeeded, so each sum holds count values: blob CJVs 0.6, 0.9
  // and 1.2 over 3 documents average to 0.9.
  const double n = double(all.count);
  const CString text = FmtStr(L"Average measures for %u documents:\nBlob CJV = %6.6lf\nVoxel CJV = %6.6lf\nOverlap = %3.10lf\n",
                              unsigned(all.count), sums[0] / n, sums[1] / n, sums[2] / n);
  PR_CopyStrToClipboard(text.GetString());
  twk::doc::information(text);
  return true;
}

bool TW_NUExplorer(int mode) {
  Documents all;
  if (all.count < 1) return false;
  int rois = -1;
  bool same = true;
  for (int i = 0; i < all.count; ++i) {
    CDrawSet* set = all.docs[i]->GetActiveSet();
    // A document without an active set stops the command silently.
    if (!set) return false;
    const int n = set->NumMarkedRoiLayers();
    // The first document sets the reference count; later ones can only clear same, e.g. counts 2,
    // 2, 1 leave same false and bring the message.
    if (i == 0) rois = n;
    else if (n != rois) same = false;
  }
  // A shared count of 0 or of 3 or more is refused with the same message.
  if (!same || (rois != 1 && rois != 2)) {
    Named(L"TW_NUExplorer", L"All documents need the same number of enabled ROIs");
    return false;
  }
  if (mode == 1) {
    Named(L"TW_NUExplorer", L"This function is temporarily disabled.");
    return false;
  }
  // The dialog edits its own copy of the stored record and stores it back on OK.
  if (mode == 0 && !TW_DlgN4Explr()) return false;
  // Mode 0 gets here only after OK in its dialog; any mode other than 0 and 1 goes straight to the
  // worker.
  return TW_NUExplorerWorker(mode, rois, all.docs.data(), all.count);
}

bool TW_NUExplorerWorker(int mode, int rois, CDrawDoc* const* docs, int count) {
  const wchar_t* name = L"NUExplorer";
  if (!docs || count < 1 || (rois != 1 && rois != 2)) return false;
  // The grid size is checked before any document is read, so an empty grid touches nothing.
  const int combinations =
      mode == 1 ? VA_BicalExplorerCombinations(&g_BicalExplrParms) : VA_N4ExplorerCombinations(&g_N4ExplrParms);
  if (combinations < 1) {
    Named(name, L"The parameter grid holds no combination");
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  twk::ProgressGuard progress(mode == 1 ? L"BiCal parameter Explorer" : L"N4 parameter Explorer", true);
  std::vector<VA_NUEINFO> results;
  std::vector<int> perDocument;
  bool stopped = false;
  // The loop ends after the document whose explorer set stopped.
  for (int i = 0; i < count && !stopped; ++i) {
    CDrawSet* set = docs[i] ? docs[i]->GetActiveSet() : nullptr;
    CVol* vol = set ? set->WorkVolNonRoi() : nullptr;
    // A missing volume returns false without a message, and rows already gathered are dropped
    // without display.
    if (!vol || !vol->frame) return false;
    if (vol->frame->dim.t != 1) {
      Named(name, L"3D volume is required");
      return false;
    }
    if (set->NumMarkedRoiLayers() != rois) {
      Named(name, L"Mismatch in number of ROIs");
      return false;
    }
    CVol *first = nullptr, *second = nullptr;
    if (rois == 1) {
      int n = 0;
      // With one ROI the working ROI is the only operand; second stays null and a null frame is
      // passed as the second ROI.
      first = set->WorkVolROI(&n);
    } else if (!set->GetTwoMarkedROIs(&first, &second)) {
      return false;
    }
    if (!first || !first->frame) return false;
    const FRAME* secondFrame = second ? second->frame : nullptr;
    int n = 0;
    VA_NUEINFO* rows =
        mode == 1 ? VA_VolBicalExplorer(vol, &g_BicalExplrParms, i, count, first->frame, secondFrame, &n, &stopped)
                  : VA_VolN4Explorer(vol, &g_N4ExplrParms, nullptr, TW_Options().tempFolder, i, count, first->frame,
                                     secondFrame, &n, &stopped);
    if (!rows && !stopped) {
      // The grid ran to its end and no combination gave a measure (a volume without signal in the ROIs).
      Named(name, L"No combination of the parameter grid gave a result");
      return false;
    }
    // Rows of a stopped document are still kept, so the display includes its finished
    // combinations.
    if (rows) {
      results.insert(results.end(), rows, rows + n);
      perDocument.push_back(n);
      // The rows are copied into results before being freed, and perDocument keeps each document's
      // row count so the display can split the joined table.
      pf_free(&rows);
    }
  }
  progress.End();
  // Nothing collected, for example a stop before the first row, returns false without a display.
  if (results.empty()) return false;
  // The elapsed time starts before the progress guard and spans every document processed.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  VA_DisplayNUresults(mode == 1 ? 1 : 0, results.data(), perDocument.data(), int(perDocument.size()), seconds, stopped,
                      TW_Options().tempFolder);
  // The display is told whether the run stopped; the result is true only when it ran to the end.
  return !stopped;
}

}  // namespace twk::filterops
