/*
 * Runs the breast FGT folder batches and their dialog. runCases is the frame every worker shares.
 * It lists the ".twk" cases of the source folder and asks before overwriting the log or the mask
 * documents. It then opens the log and writes its header, calls the optional ready callback, and
 * hands each opened case to a worker's process lambda, closing the case afterwards. fgtBatch,
 * phantomBatch and compareTableThresholds supply those lambdas. The menu runners first pass
 * runnerChecks, which runs the dialog on a global record, then call a worker whose ready callback
 * closes the open documents only if the user allowed it.
 */
#include "BreastFgtBatch.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "BreastOperations.h"
#include "Clock.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "DocumentFolder.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "FilePickers.h"
#include "FilterDialogs.h"
#include "ImageOpen.h"
#include "ParameterDialog.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "numerics/CurveStats.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "registration/Measures.h"
#include "roi/RoiComponents.h"
#include "roi/RoiStatistics.h"
#include "roi/Thresholds.h"
#include "volops/VolumeOperations.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

void message(const wchar_t* where, const wchar_t* text) { twk::doc::message(where, text); }

// The ".twk" files under the folder, subfolders included, in name order.
std::vector<CString> caseList(const wchar_t* folder) {
  std::vector<CString> list = PR_ListFilesInFolder(folder, L"twk", true, false, false);
  // Sorting by CString::Compare fixes the case order, so the index in the progress title and in
  // "Failed to process case" is the zero-based position in this name order.
  std::sort(list.begin(), list.end(), [](const CString& a, const CString& b) { return a.Compare(b) < 0; });
  return list;
}

void closeDocument(CDrawDoc* doc) {
  if (!doc) return;
  doc->RedrawAllViews(false);
  if (CDrawSet* set = doc->GetActiveSet()) set->FreeAllViewCaches();
  // An installed closeDocument hook does the closing; without one the document is deleted
  // directly. The redraw and cache release above run either way.
  if (const auto& close = TW_DocumentHooks().closeDocument) close(doc);
  else delete doc;
}

// An open case document, closed when the scope ends.
struct CaseDocument {
  CDrawDoc* doc = nullptr;
  // Closes the case on every exit from a loop pass, including when process returns false, so a
  // failed case never stays open.
  ~CaseDocument() { closeDocument(doc); }
};

bool writeText(FILE* log, const std::string& text) {
  // A null log counts as success, so workers can write rows whether or not a log was asked for.
  // The flush after each write keeps the rows already written if a later case ends the batch.
  return !log || (std::fputs(text.c_str(), log) >= 0 && std::fflush(log) == 0);
}

// The log of a worker with its header; false after the messages of the Part.
bool openLog(const wchar_t* worker, const CString& path, const char* header, FILE** log) {
  *log = nullptr;
  // An empty path means no log: success with *log left null, and every later writeText on it does
  // nothing.
  if (path.IsEmpty()) return true;
  *log = std::fopen(path.toUtf8().c_str(), "w+b");
  if (!*log) {
    message(worker, L"Unable to create Output Log file");
    PR_ShowInfo(L"Initialization failure");
    // A log that cannot be created ends the batch before any case opens.
    return false;
  }
  if (!writeText(*log, header)) {
    // If the header cannot be written, the file is closed and the pointer reset, so the caller
    // never receives a half-written log.
    std::fclose(*log);
    *log = nullptr;
    PR_ShowInfo(L"Initialization failure");
    return false;
  }
  return true;
}

// Both checks need an attached frame before asking the type, so a layer without voxels fails as
// "3D volume is required" instead of being dereferenced.
bool isInteger3D(const CVol* vol) { return vol && vol->frame && vol->IsINT3D(); }
bool isRoi3D(const CVol* vol) { return vol && vol->frame && vol->IsROI3D(); }

// Mean and sample standard deviation of the volume's defined voxels inside the ROI (a void voxel
// holds no value to count).
void statsInRoi(const CVol* vol, const FRAME* roi, double* mean, double* sd) {
  double s = 0, s2 = 0, n = 0;
  // The ROI bit is read at the volume's coordinates, so the ROI frame must cover the volume's
  // dimensions.
  const DIM3D& d = vol->frame->dim;
  for (int z = 0; z < d.d; ++z)
    for (int y = 0; y < d.h; ++y)
      for (int x = 0; x < d.w; ++x)
        if (twk::roiBit(roi, x, y, z, 0)) {
          const double v = twk::voxelValue(vol->frame, x, y, z, 0);
          // Void voxels are left out of n as well as the sums, so they lower neither the mean nor
          // the count.
          if (twk::isVoidVoxel(vol->frame, v)) continue;
          // Single pass over sum and sum of squares. For values 2 and 4 this gives s=6, s2=20,
          // n=2: mean 3, variance (20-36/2)/1=2, sd≈1.414. With one voxel sd is 0; with none both
          // are 0.
          s += v, s2 += v * v, n += 1;
        }
  *mean = n > 0 ? s / n : 0;
  *sd = n > 1 ? std::sqrt(std::max(0.0, (s2 - s * s / n) / (n - 1))) : 0;
}

int64_t voxelCount(const FRAME* roi) {
  int64_t count = 0;
  // A null ROI or a failed count reads as 0 voxels, so the volumes and percentages built on it
  // become 0, not an error.
  return roi && VA_RoiNumVox(roi, -1, -1, &count) ? count : 0;
}

CString maskDocumentPath(const VA_BREASTFGTBATCH* record, const CString& caseTitle) {
  // The mask document is named from the case title, so the same case always maps to the same file;
  // this is what lets fgtBatch recognise an already processed case.
  return PR_JoinPath(VA_FgtPath(record->outputFolder), caseTitle + L"_masks.twk");
}

// The common frame of the workers: the case list, the log with its header, progress per case and
// the closing messages. process handles one open case (index i); false ends the batch with
// "Failed to process case". ready (when given) runs once the cases and the log are there, before
// the first case opens.
bool runCases(const wchar_t* worker, const VA_BREASTFGTBATCH* record, const char* header, const wchar_t* progressTitle,
              bool show, bool savesMasks, const std::function<bool(CDrawDoc*, const CString&, FILE*)>& process,
              const std::function<void()>& ready) {
  const std::vector<CString> cases = caseList(VA_FgtPath(record->sourceFolder));
  // An empty source folder ends the run before any question or log.
  if (cases.empty()) {
    PR_ShowInfo(L"Initialization failure");
    return false;
  }
  // The log and the cases' mask documents of an earlier run (or the user's files of their names) are
  // written over only after the question naming them.
  const CString logPath = VA_FgtPath(record->outputLog);
  // The question is rooted at the output folder when masks are saved, otherwise at the log's
  // folder. Every file registered with Overwrite is named in one question, and refusing it ends
  // the run before the log is truncated.
  twk::files::TargetFiles taken(worker, savesMasks ? VA_FgtPath(record->outputFolder) : PR_GetFileFolder(logPath));
  if (!logPath.IsEmpty()) taken.Overwrite(logPath);
  if (savesMasks)
    for (const CString& path : cases) taken.Overwrite(maskDocumentPath(record, PR_GetFileTitleName(path)));
  if (!taken.Ask()) return false;
  FILE* log = nullptr;
  if (!openLog(worker, logPath, header, &log)) return false;
  // ready runs after the log is open and before the first case, so documents are closed only once
  // the batch can actually proceed.
  if (ready) ready();
  twk::ProgressGuard progress(L"Breast FGT batch processing", show);
  const long start = twk::clockMs();
  bool ok = true;
  int failed = -1;
  for (size_t i = 0; ok && i < cases.size(); ++i) {
    // The title carries the zero-based case index, e.g. "FGT batch process #3" for the fourth
    // case.
    const CString title = FmtStr(L"%s #%d", progressTitle, int(i));
    // A false return (the user stopping the batch) ends the loop with failed still -1, so neither
    // the failure message nor the completion message is shown.
    if (!PR_DisplayRemainingTime(title, start, int64_t(i), int64_t(cases.size()), show)) {
      ok = false;
      break;
    }
    CaseDocument open{TW_OpenImageDocument(cases[i], false, false)};
    // A case that does not open counts as failed like one whose process returns false; the loop
    // condition stops at that case.
    if (!open.doc || !process(open.doc, PR_GetFileTitleName(cases[i]), log)) {
      ok = false;
      failed = int(i);
    }
  }
  progress.End();
  // The log is closed before the final messages, so its rows are complete while they are shown.
  if (log) std::fclose(log);
  if (failed >= 0) PR_DisplayInteger(L"Failed to process case", failed);
  if (ok) PR_DisplayInteger(L"Completed all tests normally. Number of tests:", int64_t(cases.size()));
  return ok;
}

bool saveMasks(CDrawDoc* doc, const VA_BREASTFGTBATCH* record, const CString& caseTitle) {
  return doc->Save(maskDocumentPath(record, caseTitle), nullptr, false, false, true);
}

bool addMask(CDrawSet* set, const wchar_t* name, CVol* templateVol, FramePtr& frame) {
  // A null frame fails without touching the set; otherwise FrameHandOff passes the frame's
  // ownership into the new layer.
  if (!frame || !set->AddResultLayer(false, false, name, templateVol, FrameHandOff(frame), -1, 0, -1)) return false;
  if (CDrawDoc* doc = set->GetDocument()) doc->SetModifiedFlag();
  return true;
}

// The runner's question about the open documents, its dialog and its checks; false ends the
// runner. mayClose tells whether the documents may close: they close only once the worker has its
// cases (closeWhenReady), so that a cancelled dialog or a refused folder leaves them open.
bool runnerChecks(const wchar_t* runner, VA_BREASTFGTBATCH* record, bool checkOutputFolder, bool* mayClose) {
  *mayClose = TW_MayCloseAllDocumentsBut(nullptr);
  if (!TW_DlgBreastFgtBatch(record)) return false;
  if (!PR_FolderExists(VA_FgtPath(record->sourceFolder))) {
    message(runner, L"Source folder is missing");
    return false;
  }
  // The output folder matters only when masks will be saved, and only for runners that ask for
  // this check.
  if (checkOutputFolder && record->outputMasks && !PR_FolderExists(VA_FgtPath(record->outputFolder))) {
    message(runner, L"Output folder is missing");
    return false;
  }
  const CString log = VA_FgtPath(record->outputLog);
  if (log.IsEmpty()) {
    message(runner, L"Invalid output log");
    return false;
  }
  const CString folder = PR_GetFileFolder(log);
  // A bare file name (no folder part) is accepted as the log path; a named folder must already
  // exist.
  return folder.IsEmpty() || PR_FolderExists(folder);
}

std::function<void()> closeWhenReady(bool mayClose) {
  return [mayClose] {
    // Captured by value, so the callback still holds the answer when runCases calls it later.
    if (mayClose) TW_CloseAllDocumentsBut(nullptr, false);
  };
}

}  // namespace

bool TW_DlgBreastFgtBatch(VA_BREASTFGTBATCH* record) {
  if (!record) return false;
  // The dialog edits local copies; the record is written only after OK, so Cancel leaves it
  // unchanged.
  CString source = VA_FgtPath(record->sourceFolder), output = VA_FgtPath(record->outputFolder),
          log = VA_FgtPath(record->outputLog);
  uint8_t masks = record->outputMasks;
  int32_t correction = record->correction, method = record->thresholdMethod, air = record->airThreshold;
  VA_N3PARM n3 = record->n3;
  VA_BICALZF bical = record->bical;
  CString lastBrowsed;  // shared by the browse buttons of this run
  TW_DIALOG d(L"Breast FTG Batch", L"CDlgBreastFgtBatch");
  auto browseFolder = [&lastBrowsed](const wchar_t* field) {
    return [&lastBrowsed, field](TW_DIALOG_VALUES& v) {
      CString folder = v.Text(field);
      // An empty field starts the folder picker where the previous browse of this dialog ended.
      if (folder.IsEmpty()) folder = lastBrowsed;
      // A cancelled picker leaves both the field and lastBrowsed unchanged.
      if (!TW_SpecifyFolder(&folder)) return;
      lastBrowsed = folder;
      v.SetText(field, folder);
    };
  };
  // Each "&Browse" stands in the row of the path it sets.
  d.Text(L"Source folder", &source);
  d.FieldButton(L"&Browse", browseFolder(L"Source folder"));
  d.Group(L"Locations");
  d.Text(L"Output folder", &output);
  d.FieldButton(L"&Browse", browseFolder(L"Output folder"));
  d.Text(L"Output log", &log);
  d.FieldButton(L"&Browse", [](TW_DIALOG_VALUES& v) {
    // The save picker opens in the current log's folder with the first (txt) filter selected; a
    // cancelled picker keeps the field.
    CString folder = PR_GetFileFolder(v.Text(L"Output log")), extension = L"txt", path;
    int filter = 1;
    if (TW_GetFilteredSaveName(L"Output log (*.txt)|*.txt|", &folder, &filter, &extension, &path))
      v.SetText(L"Output log", path);
  });
  d.Flag(L"Output masks", &masks);
  d.Button(L"N3 parameters", [&n3](TW_DIALOG_VALUES&) { TW_DlgN3(&n3); });
  d.Button(L"BiCal parameters", [&bical](TW_DIALOG_VALUES&) { TW_DlgBicalZF(false, nullptr, &bical); });
  // Stored as an index: 0 BiCal, 1 N3. The thresholding choice below stores 0 Otsu, 1 Bimodal
  // Gauss, 2 Bimodal Laplace.
  d.Choice(L"Non-uniformity correction", &correction, {L"BiCal", L"N3"});
  d.Choice(L"Thresholding", &method, {L"Otsu", L"Bimodal Gauss", L"Bimodal Laplace"});
  d.Integer(L"Air threshold", &air, 0, 10000);
  if (!TW_RunDialog(d)) return false;
  VA_SetFgtPath(record->sourceFolder, source);
  VA_SetFgtPath(record->outputFolder, output);
  VA_SetFgtPath(record->outputLog, log);
  // Any nonzero flag is stored as 1.
  record->outputMasks = masks ? 1 : 0;
  record->correction = correction;
  record->thresholdMethod = method;
  record->airThreshold = air;
  record->n3 = n3;
  record->bical = bical;
  return true;
}

namespace {

bool fgtBatch(VA_BREASTFGTBATCH* record, bool show, const std::function<void()>& ready) {
  const wchar_t* worker = L"MR_BreastFgtBatch";
  if (!record) return false;
  const char* header = "case\tVBR\tVFG E1mean E1std E2mean E2std PREmean PREstd GRoverLR\n";
  // A case whose mask document exists is skipped (a resumed batch): no mask document is written over.
  return runCases(worker, record, header, L"FGT batch process", show, false,
                  [&](CDrawDoc* doc, const CString& title, FILE* log) {
    CDrawSet* set = doc->GetActiveSet();
    if (!set || set->NumLayers() != 5) {
      message(worker, L"Five layers are required");
      return false;
    }
    // The skip comes after the layer count check but before the type checks, and it counts as
    // success, so a resumed batch passes over finished cases.
    if (record->outputMasks && PR_FileExists(maskDocumentPath(record, title))) return true;
    for (int i = 0; i < 4; ++i)
      if (!isInteger3D(set->GetLayerVol(i))) {
        message(worker, L"3D volume is required");
        return false;
      }
    if (!isRoi3D(set->GetLayerVol(4))) {
      message(worker, L"3D ROI is required");
      return false;
    }
    // Layer 0 is the pre-contrast volume, layers 1 to 3 the contrasts, layer 4 the breast ROI.
    CVol* pre = set->GetLayerVol(0);
    CVol* roi = set->GetLayerVol(4);
    // A copy, so the output switches below never change the record's BiCal block.
    VA_BICALZF bical = record->bical;
    bical.outputReal = 1;
    bical.outputField = bical.outputWorkMask = 0;
    // The corrected frame is only used as a saved mask layer; when masks are off it is released at
    // the end of the lambda.
    FramePtr corrected(VA_VolBicalZF(&bical, pre->frame, pre->Spc(), 0, show));
    if (!corrected) return false;
    const CVol* contrasts[3] = {set->GetLayerVol(1), set->GetLayerVol(2), set->GetLayerVol(3)};
    const FRAME* rois[1] = {roi->frame};
    FRAME *fgtOut = nullptr, *fatOut = nullptr;
    if (!VA_ProcessBreastFGT(title, record, pre, rois, 1, contrasts, 3, &fgtOut, &fatOut, nullptr, show)) return false;
    FramePtr fgt(fgtOut), fat(fatOut);
    // One row: breast and FGT volumes (cm3), the first two contrasts and the pre-contrast volume
    // in the FGT, and the FGT fraction of the breast.
    const double cm3 = pre->VoxSz() * 0.001;
    const double vbr = double(voxelCount(roi->frame)) * cm3, vfg = double(voxelCount(fgt.get())) * cm3;
    double m[3], s[3];
    // Only contrast layers 1 and 2 and the pre-contrast volume enter the row; layer 3 is passed to
    // the FGT processing but not measured here.
    statsInRoi(contrasts[0], fgt.get(), &m[0], &s[0]);
    statsInRoi(contrasts[1], fgt.get(), &m[1], &s[1]);
    statsInRoi(pre, fgt.get(), &m[2], &s[2]);
    const std::string row = twk::formatNarrowArgs("%s\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.4f\n",
                                                  title.toUtf8().c_str(), vbr, vfg, m[0], s[0], m[1], s[1], m[2],
                                                  s[2], vbr > 0 ? vfg / vbr : 0.0);
    // The row is written before the masks, so the log keeps the case even if mask saving then
    // fails.
    if (!writeText(log, row)) return false;
    if (!record->outputMasks) return true;
    FramePtr bicalFrame(std::move(corrected));
    // The three new layers land after the original five, at indices 5, 6 and 7.
    if (!addMask(set, L"PRE non FS - BiCal", pre, bicalFrame) || !addMask(set, L"FGT mask", pre, fgt) ||
        !addMask(set, L"FAT mask", pre, fat))
      return false;
    // Deleting from index 4 down keeps the lower indices valid until they are deleted. This leaves
    // the BiCal, FGT and FAT layers at indices 0 to 2.
    for (int i = 4; i >= 0; --i) {
      CVol* layer = set->GetLayerVol(i);
      if (!set->DeleteLayerVol(&layer)) return false;
    }
    set->SetActive(0);
    return saveMasks(doc, record, title);
  }, ready);
}

bool phantomBatch(VA_BREASTFGTBATCH* record, bool show, const std::function<void()>& ready) {
  const wchar_t* worker = L"MR_BreastPhantomFgtBatch";
  if (!record) return false;
  const char* header = "case\tFGTvolume\tFATvolume\tTotalVolume\tFGTpercentage\n";
  // Here the mask documents are part of the overwrite question whenever masks are saved: no case
  // is skipped, so earlier files are written over once the user agrees.
  return runCases(worker, record, header, L"Phantom FGT batch process", show, record->outputMasks != 0,
                  [&](CDrawDoc* doc, const CString& title, FILE* log) {
    CDrawSet* set = doc->GetActiveSet();
    if (!set || set->NumLayers() != 2) {
      message(worker, L"Exactly two raster layers should be present");
      return false;
    }
    CVol* vol = set->GetLayerVol(0);
    CVol* roi = set->GetLayerVol(1);
    if (!isInteger3D(vol)) {
      message(worker, L"3D volume is required");
      return false;
    }
    if (!isRoi3D(roi)) {
      message(worker, L"3D ROI is required");
      return false;
    }
    FRAME *fgtOut = nullptr, *fatOut = nullptr;
    // The phantom processing writes its own log row from the log it is given.
    if (!VA_PhantomFGT_Process(title, record, vol, roi->frame, vol->Spc(), log, &fgtOut, &fatOut, false)) return false;
    FramePtr fgt(fgtOut), fat(fatOut);
    if (!record->outputMasks) return true;
    // The two masks are added after the volume and ROI, and the document is saved with all four
    // layers.
    return addMask(set, L"FGT mask", vol, fgt) && addMask(set, L"FAT mask", vol, fat) &&
           saveMasks(doc, record, title);
  }, ready);
}

}  // namespace

bool MR_BreastFgtBatch(VA_BREASTFGTBATCH* record, bool show) { return fgtBatch(record, show, {}); }

bool MR_BreastPhantomFgtBatch(VA_BREASTFGTBATCH* record, bool show) { return phantomBatch(record, show, {}); }

bool TW_CompareCaseThresholds(const wchar_t* caseTitle, CVol* vol, CVol* roi, FILE* log, double* otsuPercent,
                              double* zigalgaPercent) {
  const wchar_t* fn = L"TW_CompareCaseThresholds";
  // Bad arguments fail without a message; the calling worker only reports "Failed to process
  // case".
  if (!caseTitle || !isInteger3D(vol) || !isRoi3D(roi) || !otsuPercent || !zigalgaPercent) return false;
  // The fill works on a clone, so the case's own ROI layer stays unchanged.
  FramePtr filled(VA_VolClone(roi->frame));
  if (!filled || !VA_FillSliceContours(filled.get(), false)) return false;
  FramePtr corrected(VA_N3padded(vol->frame, nullptr, vol->Spc(), 0, &g_BreastFgtBatch.n3, true));
  if (!corrected || !VA_VolCleanMask(corrected.get(), 0, filled.get(), false, 1e60, true)) return false;
  FramePtr masks[2];  // valley, Otsu
  // The order matches masks: index 0 valley (the "Zigalga" column), index 1 Otsu.
  const int methods[2] = {VA_HISTSEG_VALLEY, VA_HISTSEG_OTSU};
  for (int k = 0; k < 2; ++k) {
    twk::PfHolder<double> thresholds(
        VA_VolSegHist(corrected.get(), filled.get(), 0, methods[k], 2, nullptr, 1e60, 256, true));
    if (!thresholds) return false;
    // The upper bound of the threshold is the second value returned by the histogram segmentation.
    const double t = thresholds[1];
    masks[k].reset(VA_VolThreshold(corrected.get(), 0, 0.0, t, true));
    if (!masks[k]) return false;
  }
  double tableThreshold = 0;
  const CString table = PR_JoinPath(VA_FgtPath(g_BreastFgtBatch.sourceFolder), L"CaseThrTable.txt");
  // A case missing from the table fails the case and so ends the batch.
  if (!PR_FindNameNumberInTable(table, caseTitle, &tableThreshold, true)) return false;
  FramePtr tableMask(VA_VolThreshold(corrected.get(), 0, -1e-100, tableThreshold, true));
  if (!tableMask) return false;
  const int64_t foreground = voxelCount(tableMask.get());
  FramePtr zigXor(VA_RoisXOR(masks[0].get(), tableMask.get(), true));
  FramePtr otsuXor(VA_RoisXOR(masks[1].get(), tableMask.get(), true));
  if (!zigXor || !otsuXor) return false;
  CString row;
  if (foreground > 0) {
    // Rounded half up: 1234 differing voxels against a foreground of 10000 give
    // floor(12.34+0.5)=12. The XOR can count more voxels than the foreground, so values above 100
    // are possible.
    const unsigned otsu = unsigned(std::floor(double(voxelCount(otsuXor.get())) * 100.0 / double(foreground) + 0.5));
    const unsigned zig = unsigned(std::floor(double(voxelCount(zigXor.get())) * 100.0 / double(foreground) + 0.5));
    row = FmtStr(L"%s\t%u\t%u\t%u\n", caseTitle, unsigned(foreground), otsu, zig);
    *otsuPercent = otsu;
    *zigalgaPercent = zig;
  } else {
    // Nothing to compare against: no percentage, and the case stays out of the averages.
    row = FmtStr(L"%s\t%u\tn/a\tn/a\n", caseTitle, 0u);
    *otsuPercent = *zigalgaPercent = std::numeric_limits<double>::quiet_NaN();
  }
  // The row already ends in a newline; the extra one leaves an empty line after each case.
  if (!writeText(log, (row + L"\n").toUtf8())) {
    message(fn, L"Unable to write the log");
    return false;
  }
  return true;
}

namespace {

bool compareTableThresholds(const std::function<void()>& ready) {
  const wchar_t* worker = L"CompareZigalgaOtsuToTable";
  std::vector<double> otsu, zig;
  const bool ok = runCases(worker, &g_BreastFgtBatch, "case\tFGcount\tOtsuDiffPercent\tZalgDiffPercent\n",
                           L"AutoTable compress batch process", true, false,
                           [&](CDrawDoc* doc, const CString& title, FILE* log) {
    CDrawSet* set = doc->GetActiveSet();
    if (!set || set->NumLayers() != 5) {
      message(worker, L"Five layers are required");
      return false;
    }
    CVol* vol = set->GetLayerVol(0);
    CVol* roi = set->GetLayerVol(4);
    if (!isInteger3D(vol)) {
      message(worker, L"3D volume is required");
      return false;
    }
    if (!isRoi3D(roi)) {
      message(worker, L"3D ROI is required");
      return false;
    }
    double o = 0, z = 0;
    if (!TW_CompareCaseThresholds(title, vol, roi, log, &o, &z)) return false;
    // NaN results (an empty table mask) are left out of both lists together, so the two averages
    // cover the same cases.
    if (std::isfinite(o)) otsu.push_back(o), zig.push_back(z);
    return true;
  }, ready);
  // A failed or stopped batch shows no averages.
  if (!ok) return false;
  double otsuSd = 0, zigSd = 0;
  const double otsuMean = PR_ArrStats(otsu.data(), int64_t(otsu.size()), &otsuSd);
  const double zigMean = PR_ArrStats(zig.data(), int64_t(zig.size()), &zigSd);
  PR_DisplayTwoDoubleValues(L"OtsuAvg", otsuMean, L"Otsu Stdev", otsuSd);
  PR_DisplayTwoDoubleValues(L"ZigAvg", zigMean, L"Zig Stdev", zigSd);
  return true;
}

}  // namespace

bool CompareZigalgaOtsuToTable() { return compareTableThresholds({}); }

bool TW_BreastFGTbatch() {
  bool mayClose = false;
  // The worker runs only when every check passes; documents close after its cases and log are
  // ready.
  return runnerChecks(L"TW_BreastFGTbatch", &g_BreastFgtBatch, true, &mayClose) &&
         fgtBatch(&g_BreastFgtBatch, true, closeWhenReady(mayClose));
}

bool TW_BreastPhantomFGTbatch() {
  bool mayClose = false;
  return runnerChecks(L"TW_BreastPhantomFGTbatch", &g_BreastPhantomFgtBatch, true, &mayClose) &&
         phantomBatch(&g_BreastPhantomFgtBatch, true, closeWhenReady(mayClose));
}

bool TW_ProcessCompareTableThresholdsToAuto() {
  bool mayClose = false;
  // The comparison saves no masks, so the output folder is not checked.
  return runnerChecks(L"TW_ProcessCompareTableThresholdsToAuto", &g_BreastFgtBatch, false, &mayClose) &&
         compareTableThresholds(closeWhenReady(mayClose));
}
