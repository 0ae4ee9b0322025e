#include "CtBrainAtrophy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <memory>
#include <string>

#include "AppOptions.h"
#include "Clock.h"
#include "DicomExtractorCT.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "DocumentFolder.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "FilePickers.h"
#include "OpenDicomDir.h"
#include "ParameterDialog.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "dicom/DicomFolders.h"
#include "dicom/DicomRecords.h"
#include "ops/VolumeOps.h"
#include "paths/FilePaths.h"
#include "registration/Measures.h"
#include "renal/RoiBits.h"
#include "roi/EdgeWave.h"
#include "roi/RoiComponents.h"
#include "roi/RoiDistance.h"
#include "roi/RoiStatistics.h"
#include "volume/Frame.h"

CT_ATROPHYPARMS g_CtAtrophyParms = [] {
  CT_ATROPHYPARMS r;
  TW_InitCtAtrophyDefaults(&r);
  return r;
}();

namespace {

// The fixed text fields of the packed records are copied bytewise (their members may be unaligned).
void copyText(void* field, size_t bytes, const CString& text) {
  const size_t capacity = bytes / sizeof(wchar_t);
  std::wstring value(text.GetString());
  value.resize(std::min(value.size(), capacity - 1));
  value.resize(capacity, L'\0');
  std::memcpy(field, value.data(), bytes);
}
CString readText(const void* field, size_t bytes) {
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  std::memcpy(value.data(), field, bytes);
  return CString(value.c_str());
}
#define TW_SET_TEXT(field, text) copyText(static_cast<void*>(&(field)), sizeof(field), text)
#define TW_TEXT(field) readText(static_cast<const void*>(&(field)), sizeof(field))

// Closes a document of the batch: its views redrawn, the view caches freed, then closed.
void closeStudyDocument(CDrawDoc* doc) {
  if (!doc) return;
  doc->RedrawAllViews(false);
  if (CDrawSet* set = doc->GetActiveSet()) set->FreeAllViewCaches();
  const auto& close = TW_DocumentHooks().closeDocument;
  if (close) close(doc);
  else delete doc;
}

// The study's files copied into a folder of the job's own ("sub<index>", made fresh in the work
// folder) and loaded as the DICOM tree offers them (its 3D load, no user interaction); the folder is
// removed afterwards. Null on any failure.
CDrawDoc* loadStudyFromList(const CString& tempFolder, unsigned index, const CString& listPath) {
  const twk::files::ScratchFolder scratch(L"CT_BrainAtrophyProcess", tempFolder, FmtStr(L"sub%u", index));
  if (!scratch.Ready()) return nullptr;
  const CString& sub = scratch.Path();
  std::vector<CString> paths;
  bool copied = CT_ReadStudyList(listPath, &paths) && !paths.empty();
  for (size_t i = 0; copied && i < paths.size(); ++i)
    copied = PR_FileCopyUsingSystem(paths[i], PR_JoinPath(sub, PR_GetFileTitle(paths[i])));
  CDrawDoc* doc = nullptr;
  DICOMLOADREQ request;
  if (copied && TW_SetDicomLoadRequest(&request, sub + L"/", DICOMLOAD_3D, true)) {
    OpenDicomDir browser(sub, nullptr, nullptr, false, false, &request, false, false);
    if (TW_RunOpenDicomDir(&browser) == IDOK) doc = browser.NewDocument();
  }
  return doc;
}

// What to add to the volume's voxels to get the stored CT values (Hounsfield units + 1024) that the
// record's signal values are given in: 1024 when the loader gave Hounsfield units (a head CT holds
// air below 0 then), 0 when it gave the stored values.
double storedValueOffset(const CVol* vol) { return VA_CtHoldsStoredIntegers(vol->frame) ? 0.0 : 1024.0; }

// Voxel count (ml) and mean stored value minus 1024 of a region.
bool measureMaskMlHu(const CVol* vol, const FRAME* roi, double offset, double* ml, double* hu) {
  int64_t count = 0;
  if (!VA_RoiNumVox(roi, 0, -1, &count) || count <= 0) return false;
  VA_ROIINFO info;
  if (!VA_VolCalcRoiInfoCutPct(vol->frame, 0, roi, 0, 0.0, 0.0, &info, false)) return false;
  const SPC& s = vol->spc;
  *ml = double(count) * s.x * s.y * s.z * 0.001;
  *hu = info.mean + offset - 1024.0;
  return true;
}

// The first DICOM header of the volume, or null.
DCMFF* firstHeader(const CVol* vol) {
  if (!vol || !vol->dicom || !vol->dicom[0]) return nullptr;
  return VA_DicomRecGetHeader(vol->dicom[0]);
}

struct HeaderHolder {
  DCMFF* h;
  ~HeaderHolder() { TWKDCM_DeleteFF(&h); }
};

}  // namespace

void TW_InitCtAtrophyDefaults(CT_ATROPHYPARMS* r) {
  if (!r) return;
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->severalStudies = 0;
  r->separationMonths = 12;
  r->sliceFilter = 1;
  r->minSlices = 20;
  r->maxSlices = 360;
  r->mode3D = 1;
  r->iccLow = 500;
  r->iccHigh = 1150;
  r->iccPeel = 6.0;
  r->iccGrow = 7.0;
  r->icc2DPeel = 0.5;
  r->csfThreshold = 1040;
  r->outputMasks = 1;
}

bool TW_RunCtAtrophyDialog(CT_ATROPHYPARMS* record, bool enable) {
  if (!record) return false;
  CString source = TW_TEXT(record->sourceFolder), masks = TW_TEXT(record->maskFolder), log = TW_TEXT(record->outputLog);
  int32_t months = int32_t(record->separationMonths), minSlices = int32_t(record->minSlices),
          maxSlices = int32_t(record->maxSlices), iccLow = int32_t(record->iccLow), iccHigh = int32_t(record->iccHigh),
          csf = int32_t(record->csfThreshold);
  uint8_t several = record->severalStudies, sliceFilter = record->sliceFilter, mode3D = record->mode3D,
          outputMasks = record->outputMasks;
  double peel = record->iccPeel, grow = record->iccGrow, peel2D = record->icc2DPeel;
  const auto enabled = [enable](const TW_DIALOG_VALUES&) { return enable; };
  TW_DIALOG d(L"CT Brain Atrophy Batch Analysis", L"CDlgOstrel");
  d.Text(L"Source folder", &source).EnabledWhen(enabled);
  d.Flag(L"Patient should have several Studies separated by at least", &several).EnabledWhen(enabled);
  d.Integer(L"months", &months, 0, 1000).EnabledWhen(enabled);
  d.Flag(L"Volume should contain between", &sliceFilter);
  d.Integer(L"Minimum slices", &minSlices, 1, 10000).EnabledWhen(enabled);
  d.Integer(L"slices", &maxSlices, 1, 10000);
  d.Flag(L"3D mode", &mode3D);
  d.Integer(L"ICC Signal Intensity interval  [Low,High]", &iccLow, 0, 100000);
  d.Integer(L"ICC Signal Intensity High", &iccHigh, 0, 100000);
  d.Real(L"ICC peel\\grow distance (mm)", &peel, 0, 100);
  d.Real(L"ICC grow distance (mm)", &grow, 0, 100);
  d.Real(L"ICC 2D peel distance (mm)", &peel2D, 0, 100);
  d.Integer(L"CSF signal threshold", &csf, 0, 100000);
  d.Flag(L"Output masks", &outputMasks).EnabledWhen(enabled);
  d.Text(L"Mask folder", &masks).EnabledWhen(enabled);
  d.Text(L"Output log", &log).EnabledWhen(enabled);
  // The three Browse buttons update their fields in place.
  d.Button(L"Browse (source)", [](TW_DIALOG_VALUES& v) {
    CString folder = v.Text(L"Source folder");
    if (TW_SpecifyFolder(&folder)) v.SetText(L"Source folder", folder);
  });
  d.Button(L"Browse (masks)", [](TW_DIALOG_VALUES& v) {
    CString folder = v.Text(L"Mask folder");
    if (TW_SpecifyFolder(&folder)) v.SetText(L"Mask folder", folder);
  });
  d.Button(L"Browse (log)", [](TW_DIALOG_VALUES& v) {
    CString folder = PR_GetFileFolder(v.Text(L"Output log")), extension, path;
    int filterIndex = 0;
    if (TW_GetFilteredSaveName(L"Output log (*.txt)|*.txt|", &folder, &filterIndex, &extension, &path))
      v.SetText(L"Output log", path);
  });
  if (!TW_RunDialog(d)) return false;
  TW_SET_TEXT(record->sourceFolder, source);
  record->severalStudies = several;
  record->separationMonths = uint32_t(months);
  record->sliceFilter = sliceFilter;
  record->minSlices = uint32_t(minSlices);
  record->maxSlices = uint32_t(maxSlices);
  record->mode3D = mode3D;
  record->iccLow = uint32_t(iccLow);
  record->iccHigh = uint32_t(iccHigh);
  record->iccPeel = peel;
  record->iccGrow = grow;
  record->icc2DPeel = peel2D;
  record->csfThreshold = uint32_t(csf);
  record->outputMasks = outputMasks;
  TW_SET_TEXT(record->maskFolder, masks);
  TW_SET_TEXT(record->outputLog, log);
  return true;
}

bool CT_ReadStudyList(const CString& listPath, std::vector<CString>* paths) {
  paths->clear();
  std::ifstream in(listPath.toUtf8(), std::ios::binary);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) paths->push_back(CString::fromUtf8(line));
  }
  return true;
}

bool CVol_GetDicomBasedName(const CVol* vol, CString* name) {
  HeaderHolder header{firstHeader(vol)};
  if (!header.h || !name) return false;
  CString id, sex, birth, date;
  int series = 0;
  if (!TWKDCM_GetPatientInfo(header.h, &id, &sex, &birth) || id.IsEmpty()) return false;
  if (!TWKDCM_GetGeneralDate(header.h, &date) || date.IsEmpty()) return false;
  if (!TWKDCM_GetSeriesNumber(header.h, &series)) series = 0;
  name->Format(L"%s_%s_%d", id.GetString(), date.GetString(), series);
  const CString description = vol->dicom[0]->seriesDescription;
  if (!description.IsEmpty()) *name += L"_" + description;
  return true;
}

bool SegmentAtrophyMasks(CVol* vol, FRAME** iccOut, FRAME** csfOut, bool show) {
  const wchar_t* fn = L"SegmentAtrophyMasks";
  if (!vol || !vol->frame || !iccOut || !csfOut) return false;
  *iccOut = *csfOut = nullptr;
  if (std::fabs(vol->spc.x - vol->spc.y) > 0.01) {
    twk::doc::message(fn, L"Equal (Vx,Vy) slice resolution is expected");
    return false;
  }
  const CT_ATROPHYPARMS& p = g_CtAtrophyParms;
  VA_EW ew;
  ew.mode3D = p.mode3D;
  const double offset = storedValueOffset(vol);
  ew.siLow = double(p.iccLow) - offset;
  ew.siHigh = double(p.iccHigh) - offset;
  ew.siUnits = 0;
  ew.textureSimilarity = 0;
  ew.distanceUnits = 1;
  ew.peel = p.iccPeel;
  ew.grow = p.iccGrow;
  ew.competitiveGrowth = 0;
  ew.connectedComponents = 0;
  ew.strictCoreSurface = 1;
  ew.useEdges = 0;
  ew.thinEdge = 1;
  ew.subvoxelLevel = 1;
  ew.outputBinaryRoi = 1;
  ew.gaussianDownscale = 0;
  FramePtr icc(VA_EdgeWave(&ew, vol->frame, &vol->spc, nullptr, 0, nullptr, nullptr, show));
  if (!icc) return false;
  const double d = p.icc2DPeel;
  if (!VA_RoiDeflate(icc.get(), &vol->spc, false, true, d, d, d, show)) return false;
  FramePtr below(VA_VolThreshold(vol->frame, 0, -offset, double(p.csfThreshold) - 1.0 - offset, show));
  if (!below) return false;
  FramePtr csf(VA_VolClone(icc.get()));
  if (!csf || !VA_RoisAND(csf.get(), below.get(), show)) return false;
  *iccOut = icc.release();
  *csfOut = csf.release();
  return true;
}

bool OutputLogLine(FILE* log, CVol* vol, const FRAME* icc, const FRAME* csf) {
  HeaderHolder header{firstHeader(vol)};
  if (!header.h || !log) return false;
  CString id, sex, birth, date;
  int series = 0;
  if (!TWKDCM_GetPatientInfo(header.h, &id, &sex, &birth) || !TWKDCM_GetSeriesNumber(header.h, &series))
    return false;
  if (!TWKDCM_GetGeneralDate(header.h, &date)) {
    twk::doc::message(L"OutputLogLine", L"Unable to obtain the date");
    return false;
  }
  FramePtr brain(VA_RoisXOR(icc, csf, false));
  CString line, field;
  line = id + L"\t" + birth + L"\t" + sex + L"\t" + date + L"\t";
  field.Format(L"%u\t%8.3lf\tcomment\t%u\tundef", unsigned(series), vol->spc.z, unsigned(vol->D()));
  line += field;
  double ml[3] = {}, hu[3] = {};
  const FRAME* regions[3] = {icc, csf, brain.get()};
  bool measured = brain != nullptr;
  const double offset = storedValueOffset(vol);
  for (int i = 0; measured && i < 3; ++i) measured = measureMaskMlHu(vol, regions[i], offset, &ml[i], &hu[i]);
  if (measured) {
    field.Format(L"\t%8.3lf\t%8.3lf\t%8.3lf\t%8.3lf\t%8.3lf\t%8.3lf", ml[0], hu[0], ml[1], hu[1], ml[2], hu[2]);
    line += field;
  } else {
    line += L"\t\t\t\t\t\t";
  }
  return PR_FprintfTstr(log, L"%s\n", line.GetString());
}

bool CT_BrainAtrophyProcess(FILE* log, const CString& tempFolder, unsigned index, const CString& listPath,
                            long startClock, unsigned number, unsigned count) {
  CDrawDoc* doc = loadStudyFromList(tempFolder, index, listPath);
  CVol* vol = doc ? doc->GetActiveVol() : nullptr;
  bool ok = false;
  FRAME *iccRaw = nullptr, *csfRaw = nullptr;
  do {
    if (!vol || !vol->frame) break;
    CString name;
    if (!CVol_GetDicomBasedName(vol, &name)) {
      twk::doc::message(L"CT_BrainAtrophyProcess", L"Unable to form the Name from DICOM tags");
      break;
    }
    PR_FilenameReplaceInvalidChars(&name);
    if (!PR_DisplayRemainingTime(CString(L"Processing individual volumes...") + name, startClock, number, count, true))
      break;
    if (!SegmentAtrophyMasks(vol, &iccRaw, &csfRaw, false)) break;
    FramePtr icc(iccRaw), csf(csfRaw);
    iccRaw = csfRaw = nullptr;
    if (log && !OutputLogLine(log, vol, icc.get(), csf.get())) break;
    if (g_CtAtrophyParms.outputMasks) {
      CDrawSet* set = doc->GetActiveSet();
      FRAME* handed = icc.release();
      bool added = set && set->AddResultLayer(false, false, L"Icc", vol, &handed, -1, 0, 0xFF0000);
      icc.reset(handed);
      handed = csf.release();
      added = added && set->AddResultLayer(false, false, L"Csf", vol, &handed, -1, 0, 0x0000FF);
      csf.reset(handed);
      // A mask document of that name (an earlier run's, or the user's) stays: the new one takes the
      // next free name, "<name>_masks_2.twk", ...
      const CString folder = TW_TEXT(g_CtAtrophyParms.maskFolder);
      CString path = PR_JoinPath(folder, name + L"_masks.twk");
      for (int k = 2; PR_FileExists(path) || PR_FolderExists(path); ++k)
        path = PR_JoinPath(folder, name + FmtStr(L"_masks_%d.twk", k));
      if (!added || !doc->Save(path, nullptr, false, true, false)) break;
    }
    ok = true;
  } while (false);
  FramePtr freeIcc(iccRaw), freeCsf(csfRaw);
  if (doc) {
    // A study document holds nothing the user made: it closes without the save question.
    doc->SetModifiedFlag(false);
    closeStudyDocument(doc);
  }
  return ok;
}

CString CT_BrainAtrophySummary(const wchar_t* status, unsigned volumes, double seconds, int64_t growth, uint64_t peak,
                               uint64_t largest) {
  // Memory freed during the run (documents of earlier work closed) is no leak: the growth counts
  // from 0, and the byte counts are printed whole, beyond 4 GiB too.
  const unsigned long long leak = growth > 0 ? static_cast<unsigned long long>(growth) : 0ULL;
  return FmtStr(
      L"Status: %s\n%u Volumes are processed.\nTime elapsed %8.3lf sec\nMemory leak = %llu bytes\nMemory peak usage = "
      L"%llu\nMemory max block = %llu",
      status, volumes, seconds, leak, static_cast<unsigned long long>(peak), static_cast<unsigned long long>(largest));
}

bool CT_BrainAtrophyBatch(const CString& folder) {
  const int64_t allocated = PR_GetTotalAllocSize();
  const long start = twk::clockMs();
  const std::vector<CString> lists = PR_ListFilesInFolder(folder, L".txt", false, false, false);
  const int count = int(lists.size());
  const wchar_t* status = L"OK";
  FILE* log = nullptr;
  const CString logPath = TW_TEXT(g_CtAtrophyParms.outputLog);
  if (lists.empty()) {
    status = L"Failed";
  } else if (!logPath.IsEmpty() && !(log = std::fopen(logPath.toUtf8().c_str(), "w+b"))) {
    twk::doc::message(L"CT_BrainAtrophyBatch", L"Unable to create Output Log file");
    status = L"Failed";
  } else {
    if (log)
      std::fputs("PatientID\tBirthdate\tgender\tCT_Date\tSeriesN\tdz_mm\tcomment\tNslices\tKernel\tICC_ml\tICC_Hu\t"
                 "CSF_ml\tCSF_Hu\tbrain_ml\tbrain_Hu\n",
                 log);
    twk::ProgressGuard progress(L"Processing individual volumes...", true);
    for (int i = 0; i < count; ++i)
      if (!CT_BrainAtrophyProcess(log, TW_Options().tempFolder, unsigned(i), lists[i], start, unsigned(i + 1),
                                  unsigned(count))) {
        status = L"Failed";
        break;
      }
  }
  if (log) std::fclose(log);
  uint64_t peak = 0, largest = 0;
  PR_GetAllocMemInfo(&peak, &largest, false);
  const CString summary =
      CT_BrainAtrophySummary(status, unsigned(std::max(count, 0)), double(twk::clockMs() - start) / 1000.0,
                             PR_GetTotalAllocSize() - allocated, peak, largest);
  twk::ui().messageBox(summary, L"Tarnwick", MB_OK | MB_ICONINFORMATION);
  return std::wcscmp(status, L"OK") == 0;
}

bool TW_DlgOstrel() {
  const wchar_t* fn = L"TW_DlgOstrel";
  // The dialog works on a copy, which becomes the record only with OK: a cancel keeps the record as
  // the user had it. The first run offers the mask folder and the log in the temporary work folder
  // (an empty log path chosen later runs without a log).
  CT_ATROPHYPARMS shown;
  std::memcpy(static_cast<void*>(&shown), static_cast<const void*>(&g_CtAtrophyParms), sizeof shown);
  if (TW_TEXT(shown.maskFolder).IsEmpty()) {
    TW_SET_TEXT(shown.maskFolder, TW_Options().tempFolder);
    if (TW_TEXT(shown.outputLog).IsEmpty()) TW_SET_TEXT(shown.outputLog, PR_JoinPath(TW_Options().tempFolder, L"OutLog.txt"));
  }
  // The batch runs with no document open (each study is found as the single open one). The question
  // about modified documents comes first; they close only once the dialog and its checks are past,
  // so that a cancelled dialog or a refused folder leaves them open.
  if (!TW_MayCloseAllDocumentsBut(nullptr)) return false;  // the user kept a document: every study would fail to load
  if (!TW_RunCtAtrophyDialog(&shown, true)) return false;
  std::memcpy(static_cast<void*>(&g_CtAtrophyParms), static_cast<const void*>(&shown), sizeof shown);
  const CT_ATROPHYPARMS& p = g_CtAtrophyParms;
  const CString source = TW_TEXT(p.sourceFolder), logPath = TW_TEXT(p.outputLog);
  if (!PR_FolderExists(source, true)) return false;
  if (p.outputMasks && !PR_FolderExists(TW_TEXT(p.maskFolder), true)) return false;
  if (!logPath.IsEmpty() && !PR_FolderExists(PR_GetFileFolder(logPath), true)) return false;
  // A log file of that name (an earlier run's, or the user's) is written over only after its question.
  if (!logPath.IsEmpty()) {
    twk::files::TargetFiles taken(fn, PR_GetFileFolder(logPath));
    taken.Overwrite(logPath);
    if (!taken.Ask()) return false;
  }
  // The study lists go into a folder of the job's own, made fresh in the work folder and removed on
  // every path.
  const twk::files::ScratchFolder scratch(fn, TW_Options().tempFolder, L"TempFileRef");
  if (!scratch.Ready()) return false;
  const CString& reference = scratch.Path();
  VA_DICOMFILEEXTRACTOR rules;
  if (size_t(source.GetLength()) >= sizeof rules.sourceFolder / sizeof(wchar_t) ||
      size_t(reference.GetLength()) >= sizeof rules.targetFolder / sizeof(wchar_t)) {
    twk::doc::message(fn, L"The folder path is too long : " + source);
    return false;
  }
  TW_CloseAllDocumentsBut(nullptr, false);
  if (!TW_GetAllDocuments().empty()) return false;
  TW_SET_TEXT(rules.sourceFolder, source);
  TW_SET_TEXT(rules.targetFolder, reference);
  rules.listFiles = 1;
  rules.allVolumes = 0;
  rules.reserved = 0;
  rules.separatedStudies = p.severalStudies;
  rules.months = int32_t(p.separationMonths);
  rules.sliceRange = p.sliceFilter;
  rules.minSlices = int32_t(p.minSlices);
  rules.maxSlices = int32_t(p.maxSlices);
  rules.modality = 1;
  TW_ExtractDICOMfilesCT(&rules);
  return CT_BrainAtrophyBatch(reference);
}
