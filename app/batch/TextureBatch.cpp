/*
 * Runs the region heterogeneity batch over a folder's .twk documents in sorted path order. Each
 * document gets ring and shell layers around its ROI layers from GenerateRoiRings.
 * CalculateGradientMaps then makes a texture-gradient map per marked image layer and radius, and
 * TW_WriteRoiTextureStats appends one row per marked ROI layer to the log. One FILE is passed down
 * through these calls and flushed after each group of rows, so rows written before a failure stay
 * in the log. The order is fixed: radii checked, overwrite question, log created and headed with
 * the settings, then the documents one at a time.
 */
#include "TextureBatch.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BatchDocuments.h"
#include "DocMessages.h"
#include "DocumentFolder.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "ImageOpen.h"
#include "PfHolder.h"
#include "TextCodec.h"
#include "TextureOperations.h"
#include "TwkUi.h"
#include "UiDetails.h"
#include "TwkMem.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "roi/RoiComponents.h"
#include "roi/RoiDistance.h"
#include "roi/LabelMaps.h"
#include "roi/RoiSetOps.h"
#include "roi/RoiStatistics.h"
#include "ops/VolumeOps.h"
#include "volume/Frame.h"

// A namespace-scope object, so it starts zero-filled; TW_TextrAnalysisBatchDefaults and the batch
// dialog write it.
TXTRBATCHPARMS g_TextrBatchParms;

namespace {

// Copies at most 2047 characters and always ends with a terminator, so longer text is cut at 2047;
// shorter text is zero-padded by wcsncpy.
void copyText(wchar_t (&to)[2048], const CString& text) {
  std::wcsncpy(to, text.GetString(), 2047);
  to[2047] = 0;
}

// The folder followed by one separator.
CString withSeparator(const CString& folder) {
  // An empty folder becomes "/", and "C:\tmp" becomes "C:\tmp/", while a folder already ending in
  // either slash is returned unchanged.
  if (!folder.IsEmpty() && (folder.Right(1) == L"/" || folder.Right(1) == L"\\")) return folder;
  return folder + L"/";
}

// Narrow text of a wide one (UTF-8).
std::string narrow(const wchar_t* text) { return twk::pathToNative(text); }

bool writeText(FILE* log, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), log) == text.size();
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  char buffer[4096];
  // vsnprintf returns the full length even when it had to cut, so the min keeps the result to the
  // 4095 characters the buffer holds; an encoding error gives an empty string.
  const int n = std::vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(buffer, size_t(std::min(n, int(sizeof buffer) - 1)));
}

// %.17g prints each double with enough digits to read it back unchanged; the last line is the
// column row, whose ten columns match the rows TW_WriteRoiTextureStats writes.
std::string headerOf(const TXTRBATCHPARMS* r) {
  std::string h;
  h += "Source folder = " + narrow(r->sourceFolder) + "\n";
  h += "Texture radii (mm) = " + narrow(r->radii) + "\n";
  h += format("Outer layer width (mm) = %.17g\n", double(r->outerWidth));
  h += format("Inner layer width (mm) = %.17g\n", double(r->innerWidth));
  h += format("Num inner layers       = %u\n", unsigned(r->innerLayers));
  h += format("Hist num bins          = %u\n", unsigned(r->bins));
  if (r->fullRange) {
    h += "Hist range min         = full\n";
    h += "Hist range max         = full\n";
  } else {
    h += format("Hist range min         = %.17g\n", double(r->rangeMin));
    h += format("Hist range max         = %.17g\n", double(r->rangeMax));
  }
  h += format("Exclude outside range  = %u\n", r->excludeOutside ? 1u : 0u);
  h += format("Texture gradient       = %u\n", r->textureGradient ? 1u : 0u);
  h += format("Voxel Weight Type       = %u\n", unsigned(r->voxelWeights));
  h += "caseID\t modality\t ROI\t TxtrR[mm]\t vol[mm3]\tmean\t stdev\t skew\t kurt\t entr\n";
  return h;
}

bool isImage(const CVol* vol) {
  return vol && vol->frame && (vol->frame->type == FRM_INT || vol->frame->type == FRM_REAL);
}
bool isRoi(const CVol* vol) { return vol && vol->frame && vol->frame->type == FRM_ROI; }

bool sameGrid(const FRAME* a, const FRAME* b) {
  return a->dim.w == b->dim.w && a->dim.h == b->dim.h && a->dim.d == b->dim.d;
}

}  // namespace

void TW_TextrAnalysisBatchDefaults(TXTRBATCHPARMS* r) {
  if (!r) return;
  // Every field, the three text buffers included, is zeroed first, so a field not named below
  // stays 0.
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  const CString temp = TW_Options().tempFolder;
  copyText(r->sourceFolder, temp);
  copyText(r->outputLog, withSeparator(temp));
  copyText(r->radii, L"0,2,3,4");
  r->outerWidth = 3.0;
  r->innerWidth = 2.0;
  r->innerLayers = 2;
  r->bins = 100;
  r->rangeMin = 0.0;
  r->rangeMax = 100000.0;
  r->excludeOutside = 1;
  r->fullRange = 1;
  r->textureGradient = 0;
  r->voxelWeights = 0;
}

bool GenerateRoiRings(const TXTRBATCHPARMS* record, CDrawSet* set) {
  const wchar_t* fn = L"GenerateRoiRings";
  if (!record || !set) return false;
  // The ROI layers are gathered before any ring is added, so the layers this loop adds are never
  // themselves ringed.
  std::vector<CVol*> rois;
  for (int i = 0; i < set->NumLayers(); ++i)
    if (isRoi(set->GetLayerVol(i))) rois.push_back(set->GetLayerVol(i));
  if (rois.empty()) {
    twk::doc::message(fn, L"ROI is not present or enabled");
    return false;
  }
  const double outer = record->outerWidth, inner = record->innerWidth;
  const int n = record->innerLayers;
  for (CVol* roi : rois) {
    const CString base = PR_GetFileTitleName(roi->name);
    // An outer width whose magnitude is below 1e-100 counts as 0 and makes no outer ring;
    // otherwise a clone inflated by the width, less the ROI itself, leaves only the band around
    // it.
    if (std::fabs(outer) >= 1e-100) {
      FramePtr grown(VA_VolClone(roi->frame));
      if (!grown || !VA_RoiInflate(grown.get(), roi->Spc(), true, true, outer, outer, outer, true)) return false;
      FramePtr ring(VA_RoisAandNotB(grown.get(), roi->frame));
      if (!ring || !set->AddResultLayer(false, false, base + L"_or", roi, FrameHandOff(ring), 50, 0, -1)) return false;
    }
    int64_t count = 0;
    if (!VA_RoiNumVox(roi->frame, 0, -1, &count)) return false;
    // An empty ROI, fewer than one inner layer, or an inner width that is not positive (NaN
    // included) skips the peeling, though the outer ring may already exist.
    if (n < 1 || !(inner > 0) || count == 0) continue;
    FRAME** shells = VA_RoiOnionPeel(roi->frame, roi->Spc(), 0, inner, n, true);
    if (!shells) return false;
    bool ok = true;
    // Each shell moves into a FramePtr and its slot is cleared, so pf_free releases only the
    // array; after a failure the loop still runs to take and free the remaining shells.
    for (int k = 0; k < n; ++k) {
      FramePtr shell(shells[k]);
      shells[k] = nullptr;
      if (!ok) continue;
      // The last shell is the core and the others count down: with 3 inner layers the names are
      // _ir2, _ir1 and _co.
      const CString name = k == n - 1 ? base + L"_co" : base + FmtStr(L"_ir%u", unsigned(n - 1 - k));
      ok = shell && set->AddResultLayer(false, false, name, roi, FrameHandOff(shell), 50, 0, -1);
    }
    pf_free(&shells);
    if (!ok) return false;
  }
  return true;
}

bool TW_WriteRoiTextureStats(const TXTRBATCHPARMS* record, FILE* log, CDrawDoc* doc, CVol* image, CVol* const* rois,
                             int roiCount, CVol* measured, double radius) {
  if (!record || !log || !doc || !image || !measured || !measured->frame) return false;
  const SPC* spc = image->Spc();
  // The volume column uses the image's spacing: at 0.5 x 0.5 x 2 mm a voxel is 0.5 mm³, so an ROI
  // of 1200 voxels gives 600.
  const double voxelMm3 = spc->x * spc->y * spc->z;
  const std::string caseId = narrow(PR_GetFileTitleName(doc->GetPathName()).GetString());
  // The modality column is the image layer's title even when the statistics come from its gradient
  // map.
  const std::string modality = narrow(PR_GetFileTitleName(image->name).GetString());
  for (int k = 0; k < roiCount; ++k) {
    CVol* roi = rois[k];
    int64_t count = 0;
    if (!roi || !VA_RoiNumVox(roi->frame, 0, -1, &count)) return false;
    const std::string roiName = narrow(PR_GetFileTitleName(roi->name).GetString());
    double mean = -999, stdev = -999, skew = -999, kurt = -999, entropy = -999;
    if (count > 0) {
      double low = record->rangeMin, high = record->rangeMax;
      // With full range on, the range becomes the measured layer's minimum and maximum inside this
      // ROI, so each ROI gets its own histogram range; the histogram itself is freed and only the
      // statistics are kept.
      if (record->fullRange && !VA_VolMinMax(measured->frame, 0, roi->frame, &low, &high)) return false;
      VA_ROIINFO info;
      uint64_t* histogram = VA_VolCalcRoiInfo(true, measured->frame, 0, roi->frame, 0, low, high,
                                              record->excludeOutside != 0, 1e60, record->bins, &info);
      if (!histogram) return false;
      pf_free(&histogram);
      mean = info.mean, stdev = info.stdev, skew = info.skewness, kurt = info.kurtosis, entropy = info.entropy;
    }
    const std::string row = caseId + "\t" + modality + "\t" + roiName + "\t" +
                            format("%.17g\t%.17g\t%.17g\t%.17g\t%.17g\t%.17g\t%.17g\n", radius,
                                   double(count) * voxelMm3, mean, stdev, skew, kurt, entropy);
    if (!writeText(log, row)) return false;
  }
  // Flushed once all ROI rows of this measured layer are written, so they reach the file before
  // the next map is made.
  return std::fflush(log) == 0;
}

bool CalculateGradientMaps(const TXTRBATCHPARMS* record, FILE* log, CDrawDoc* doc, const double* radii, int radiusCount,
                           int index, int total) {
  const wchar_t* fn = L"CalculateGradientMaps";
  CDrawSet* set = doc ? doc->GetActiveSet() : nullptr;
  if (!record || !log || !set) return false;
  twk::ProgressGuard progress(FmtStr(L"Processing document %u out of %u", unsigned(index + 1), unsigned(total)), true);
  // The gradient layers of an earlier run go, last to first.
  for (int i = set->NumLayers() - 1; i >= 0; --i) {
    CVol* vol = set->GetLayerVol(i);
    // Removing from the end keeps the indices of the layers not yet visited valid.
    if (vol && vol->name.Find(L"UralGrad") >= 0) set->RemoveLayer(i, true);
  }
  std::vector<CVol*> images, rois;
  for (int i = 0; i < set->NumLayers(); ++i) {
    CVol* vol = set->GetLayerVol(i);
    // Only marked layers take part: unmarked images get no maps and unmarked ROIs no rows.
    if (!set->IsLayerMarked(vol)) continue;
    if (isImage(vol)) images.push_back(vol);
    else if (isRoi(vol)) rois.push_back(vol);
  }
  if (images.empty()) {
    twk::doc::message(fn, L"Integer or Real volume is required");
    return false;
  }
  if (rois.empty()) {
    twk::doc::message(fn, L"Integer volume and ROI are required");
    return false;
  }
  for (CVol* roi : rois)
    for (CVol* image : images)
      if (!sameGrid(roi->frame, image->frame)) {
        // Any ROI and image pair with different voxel counts ends the document here, before any
        // map is made; spacing is not compared.
        twk::doc::message(fn, L"ROI should match the volume's dimensions");
        return false;
      }
  // The constraint: the union of every ROI.
  FramePtr constraint(VA_VolClone(rois[0]->frame));
  if (!constraint) return false;
  for (size_t k = 1; k < rois.size(); ++k)
    if (!VA_RoiOR(constraint.get(), rois[k]->frame)) return false;
  // The union is handed to the gradient filter as its constraint, and an empty union is refused.
  int64_t inside = 0;
  if (!VA_RoiNumVox(constraint.get(), -1, -1, &inside)) return false;
  if (inside == 0) {
    twk::doc::message(fn, L"ROI is empty");
    return false;
  }
  const SPC* spc = images[0]->Spc();
  // Radii in mm become voxels by dividing by the smallest spacing of the first image: 3 mm at 0.5
  // x 0.5 x 2 mm spacing gives 6 voxels.
  const double smallest = std::min({spc->x, spc->y, spc->z});
  if (!(smallest > 0)) {
    twk::doc::message(fn, CString(L"Voxel spacing must be positive: ") + PR_GetFileTitle(images[0]->name));
    return false;
  }
  // A ball wider than the volume reaches past every voxel, and its offsets alone would fill the
  // memory: a radius beyond an image is refused with its value before any map is made, as the
  // single-scale row refuses it.
  for (int r = 0; r < radiusCount; ++r)
    for (CVol* image : images) {
      const DIM3D& dims = image->frame->dim;
      // A single-slice image ignores its depth: for 256 x 256 x 1 with a smallest spacing of 0.5
      // mm, any radius above 128 mm is refused.
      const int extent = dims.d == 1 ? std::max(dims.w, dims.h) : std::max({dims.w, dims.h, dims.d});
      if (radii[r] / smallest > extent) {
        twk::doc::message(fn, FmtStr(L"Texture radius %g mm is larger than the volume %s (%d x %d x %d voxels of %g mm)",
                                     radii[r], PR_GetFileTitle(image->name).GetString(), dims.w, dims.h, dims.d, smallest));
        return false;
      }
    }
  // Only the gradient kind and the voxel weights come from the record; lowRadius and highRadius
  // are set for each radius below.
  VA_URALGRAD params{record->textureGradient ? 1 : 0, record->voxelWeights, 0, 1.0, 0.0, 0.0};
  const int64_t steps = int64_t(radiusCount) * int64_t(images.size());
  int64_t step = 0;
  for (int r = 0; r < radiusCount; ++r)
    for (CVol* image : images) {
      if (!progress.Step(step++, steps)) return false;
      CVol* measured = image;
      // A radius of 0 measures the image itself; otherwise the image is made active before the
      // filter runs, and the new map is read back as the set's active layer.
      if (std::fabs(radii[r]) >= 1e-100) {
        params.lowRadius = params.highRadius = radii[r] / smallest;
        set->SetActiveVol(image);
        if (!twk::filterops::TextureGradientLayer(*set, nullptr, constraint.get(), &params, true, false, false))
          return false;
        measured = set->GetActiveVol();
      }
      // Rows come radius by radius, then image by image, one per marked ROI; the image, not the
      // map, supplies spacing and modality.
      if (!TW_WriteRoiTextureStats(record, log, doc, image, rois.data(), int(rois.size()), measured, radii[r]))
        return false;
    }
  return progress.Step(steps, steps);
}

bool TW_TextureAnalysisBatchProcess(const TXTRBATCHPARMS* record) {
  const wchar_t* fn = L"TW_TextureAnalysisBatchProcess";
  if (!record) return false;
  const CString folder(record->sourceFolder), logPath(record->outputLog);
  if (!PR_FolderExists(folder, true)) return false;
  // The radii are checked before any document opens or the log is made.
  twk::PfHolder<double> radii;
  int radiusCount = 0;
  // The parsed numbers are owned by the holder, so "0,2,3,4" gives four radii, and a count below 1
  // is refused.
  if (!PR_ExtractDoubles(record->radii, &radii.p, &radiusCount) || radiusCount < 1) {
    twk::doc::message(fn, L"Texture radii should be a list of numbers");
    return false;
  }
  const std::vector<double> levels(radii.get(), radii.get() + radiusCount);
  // The negated test refuses NaN as well as negatives, and isfinite refuses infinity.
  if (std::any_of(levels.begin(), levels.end(), [](double r) { return !(r >= 0) || !std::isfinite(r); })) {
    twk::doc::message(fn, L"Texture radii should not be negative");
    return false;
  }
  std::vector<CString> documents = PR_ListFilesInFolder(folder, L"twk", false, false, false);
  if (documents.empty()) {
    twk::doc::message(fn, L"No TWK files are found");
    return false;
  }
  std::sort(documents.begin(), documents.end());
  const int count = int(documents.size());
  // A log of an earlier run (or the user's file of its name) is written over only after its question.
  twk::files::TargetFiles taken(fn, PR_GetFileFolder(logPath));
  taken.Overwrite(logPath);
  if (!taken.Ask()) return false;
  FILE* log = std::fopen(twk::pathToNative(logPath).c_str(), "w+b");
  if (!log) {
    twk::doc::message(fn, L"Unable to create Output Log file");
    return false;
  }
  // A header that fails to write sets ok to false, so no document opens, yet the log is still
  // closed below.
  bool ok = writeText(log, headerOf(record)) && std::fflush(log) == 0;
  if (!ok) twk::doc::message(fn, L"Unable to write Output Log file");
  // The whole batch is one piece of work: commands started meanwhile are refused.
  twk::ProgressGuard work(L"Region heterogeneity analysis", true);
  unsigned processed = 0;
  for (int i = 0; ok && i < count; ++i) {
    CDrawDoc* doc = TW_OpenImageDocument(documents[size_t(i)], true, true);
    if (!doc) {
      ok = false;
      break;
    }
    doc->RedrawAllViews(false);
    ok = GenerateRoiRings(record, doc->GetActiveSet()) &&
         CalculateGradientMaps(record, log, doc, levels.data(), int(levels.size()), i, count);
    // The case closes as all documents close, after the question its new layers ask ("Some documents
    // about to close are modified. Proceed?", No its default as everywhere it is asked: No leaves it
    // open and the batch goes on); the documents the user had open are no part of the batch and stay.
    if (!doc->IsModified() || twk::askYesNoDefaultNoWithDetails(L"Some documents about to close are modified. Proceed?", doc->GetTitle()))
      twk::batch::closeDocumentNow(doc);
    // Counted only when both the rings and the maps succeeded; the first failure ends the loop.
    if (ok) ++processed;
  }
  // The work guard ends before the log is closed; the count message appears only when every
  // document succeeded.
  work.End();
  std::fclose(log);
  if (ok) twk::doc::message(nullptr, FmtStr(L"%u file(s) were processed successfully", processed));
  return ok;
}
