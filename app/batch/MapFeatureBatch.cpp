// The feature analysis of the parametric maps common to a folder of documents.
#include "MapFeatureBatch.h"

#include "AppOptions.h"
#include "BatchDocuments.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "FilterDialogs.h"
#include "ImageOpen.h"
#include "ParameterDialog.h"
#include "PfHolder.h"
#include "Prompts.h"
#include "TwkMem.h"
#include "Vol.h"
#include "paths/FilePaths.h"
#include "roi/RoiStatistics.h"

namespace twk::batch {
namespace {

// Runs one feature analysis over every .twk document in a folder. Each document's 3D maps (real
// only, or any non-ROI) are listed, the map entries found in all documents are kept, and each
// entry's range, bin width and bin count may be edited in a dialog before features are computed.
// ExtractCommonRealOrIntMaps must run first: it fills the path list, the entries and the process
// flags that the edit handlers and OnProcess read. OnProcess then reopens each document and
// appends its rows to one table. The class name here prefixes method names in messages.
constexpr const wchar_t* kClass = L"CDlgParmMapBatchFeatureAnalysis";

CString prefixed(const wchar_t* method) { return CString(kClass) + L"::" + method; }

// The pair completed from the width or the count; the entry keeps both.
void completeBins(VA_PMAPENTRY* e) {
  // Goes through a local int because the call takes an int pointer; the count is copied back only
  // when the call succeeds, while the width is handed over by pointer and may be updated by the
  // call.
  int bins = int(e->bins);
  if (VA_CalcRangeBins(e->rangeLow, e->rangeHigh, &e->binWidth, &bins)) e->bins = uint32_t(bins);
}

// The map candidates of a set: real 3D layers, or every non-ROI 3D layer.
std::vector<CVol*> mapCandidates(const CDrawSet& set, bool realOnly) {
  // Shared by EnumerateMaps and OnProcess, so the maps enumerated and the maps processed pass the
  // same test in the same layer order.
  std::vector<CVol*> maps;
  for (int i = 0; i < set.NumLayers(); ++i) {
    CVol* v = set.GetLayerVol(i);
    if (v && v->Is3D() && (realOnly ? v->IsReal() : !v->IsROI())) maps.push_back(v);
  }
  return maps;
}

}  // namespace

// %e keeps six digits after the point, so 0.123456789 shows as 1.234568e-01; readTexts compares
// against these texts to tell an edited field from an untouched one.
CString CDlgParmMapBatchFeatureAnalysis::RangeText(const VA_PMAPENTRY& e) {
  CString s;
  s.Format(L"[%e , %e]", e.rangeLow, e.rangeHigh);
  return s;
}

CString CDlgParmMapBatchFeatureAnalysis::WidthText(const VA_PMAPENTRY& e) {
  CString s;
  s.Format(L"%e", e.binWidth);
  return s;
}

CString CDlgParmMapBatchFeatureAnalysis::BinsText(const VA_PMAPENTRY& e) {
  CString s;
  s.Format(L"%u", e.bins);
  return s;
}

// Fails when the document does not open, when two maps give the same entry name, or when no map
// gives an entry; layers for which VA_GetMapEntry fails are skipped. Each failure posts a message
// naming the file.
bool CDlgParmMapBatchFeatureAnalysis::EnumerateMaps(const wchar_t* path, std::vector<VA_PMAPENTRY>* entries) {
  const CString fn = prefixed(L"EnumerateMaps");
  entries->clear();
  const DocumentScope doc(TW_OpenImageDocument(path, false, false));
  CDrawSet* set = doc.get() ? doc.get()->GetActiveSet() : nullptr;
  if (!set) {
    twk::doc::message(fn, CString(L"Failed to open TWK file : ") + path);
    return false;
  }
  for (CVol* map : mapCandidates(*set, realOnly_)) {
    VA_PMAPENTRY e;
    if (!VA_GetMapEntry(map, &e)) continue;
    const CString name = VA_MapEntryName(e);
    for (const VA_PMAPENTRY& other : *entries)
      if (VA_MapEntryName(other) == name) {
        CString text;
        text.Format(L"%s \nfile : %s\nparameter : %s", L"Repeating parametric map names are not allowed", path,
                    name.GetString());
        twk::doc::message(fn, text);
        return false;
      }
    entries->push_back(e);
  }
  if (entries->empty()) {
    CString text;
    text.Format(L"TWK file contains no parametric maps : %s", path);
    twk::doc::message(fn, text);
    return false;
  }
  return true;
}

bool CDlgParmMapBatchFeatureAnalysis::ExtractCommonRealOrIntMaps() {
  paths_ = PR_ListFilesInFolder(folder_, L".twk", false, false, false);
  // An empty folder is reported and ends the run before anything is opened.
  if (paths_.empty()) {
    twk::doc::message(prefixed(L"ExtractCommonRealOrIntMaps"), L"No TWK files are found");
    return false;
  }
  std::vector<std::vector<VA_PMAPENTRY>> perDocument(paths_.size());
  {
    twk::ProgressGuard progress(realOnly_ ? L"Enumerate 3D REAL volumes" : L"Enumerate Integer or Real 3DVolumes", true);
    for (size_t i = 0; i < paths_.size(); ++i) {
      // Esc during enumeration returns false; the progress scope closes before the common entries
      // are searched.
      if (!progress.Step(int64_t(i), int64_t(paths_.size()), 1, 98)) return false;  // Esc
      if (!EnumerateMaps(paths_[i], &perDocument[i])) return false;
    }
  }
  std::vector<const VA_PMAPENTRY*> lists;
  std::vector<int> counts;
  // Pointer and count arrays run in parallel, one pair per document, and the pointers stay valid
  // because perDocument is not resized afterwards.
  for (const auto& list : perDocument) lists.push_back(list.data()), counts.push_back(int(list.size()));
  int common = 0;
  twk::PfHolder<VA_PMAPENTRY> found(
      VA_FindCommonRealOrIntMapEntries(lists.data(), counts.data(), int(lists.size()), &common));
  // A null search result reads as no common entries, whatever common holds.
  entries_.assign(found.get(), found.get() + (found ? common : 0));
  if (entries_.empty()) {
    twk::doc::message(prefixed(L"OnInitDialog"), L"No common parametric maps detected");
    return false;
  }
  // Answering yes keeps only the first kMapRows entries; answering no abandons the run.
  if (entries_.size() > size_t(kMapRows)) {
    CString text;
    text.Format(L"Number of common parameters exceeds current capacity (%u). Proceed?", unsigned(kMapRows));
    if (!twk::askYesNo(text)) return false;
    entries_.resize(size_t(kMapRows));
  }
  // Ticks every row below Rows() and clears the others, so by default every common map is
  // processed.
  for (int r = 0; r < kMapRows; ++r) process_[r] = r < Rows() ? 1 : 0;
  return true;
}

bool CDlgParmMapBatchFeatureAnalysis::OnBinWidth(int row) {
  VA_PMAPENTRY& e = Entry(row);
  // A width of 1e59 or more, as OnNumberOfBins leaves it, is offered as 0 instead.
  double width = e.binWidth < 1e59 ? e.binWidth : 0.0;
  if (!TW_EnterDouble(L"Bin Width", &width)) return false;
  e.binWidth = width;
  // Clearing the count makes the entered width the one the pair is completed from.
  e.bins = 0;
  completeBins(&e);
  return true;
}

bool CDlgParmMapBatchFeatureAnalysis::OnNumberOfBins(int row) {
  VA_PMAPENTRY& e = Entry(row);
  int bins = int(e.bins);
  if (!TW_SpecifyInt(L"Number of bins", &bins)) return false;
  // A negative count is stored as 0.
  e.bins = uint32_t(bins > 0 ? bins : 0);
  // 1e60 is above the 1e59 bound OnBinWidth treats as no width, so the count is what the pair is
  // completed from.
  e.binWidth = 1e60;
  completeBins(&e);
  return true;
}

bool CDlgParmMapBatchFeatureAnalysis::OnRange(int row) {
  VA_PMAPENTRY& e = Entry(row);
  double low = e.rangeLow, high = e.rangeHigh;
  if (!TW_SpecifyTwoDouble(L"Specify Range", L"Range low", &low, L"Range high", &high)) return false;
  e.rangeLow = low;
  e.rangeHigh = high;
  // The count is cleared so it is worked out again for the new range with the kept width.
  e.bins = 0;
  completeBins(&e);
  return true;
}

bool CDlgParmMapBatchFeatureAnalysis::OnFeatures() {
  // The dialog edits a copy, so cancelling leaves the shared batch settings unchanged.
  VA_PARM_RADIOM2D copy = g_Radiom2DBatch;
  if (!TW_DlgRadiomics2D(false, nullptr, 0, nullptr, 0, &copy)) return false;
  g_Radiom2DBatch = copy;
  return true;
}

bool CDlgParmMapBatchFeatureAnalysis::OnProcess(CString* table) {
  const CString fn = prefixed(L"OnOK");
  // Only ticked rows are passed, in row order.
  std::vector<VA_PMAPENTRY> ticked;
  for (int r = 0; r < Rows(); ++r)
    if (process_[r]) ticked.push_back(entries_[size_t(r)]);
  CString text;
  twk::ProgressGuard progress(L"Parametric map batch analysis", true);
  for (size_t i = 0; i < paths_.size(); ++i) {
    // Esc stops between documents: no table is handed on, the rows of a part of the folder would
    // pass for the folder's.
    if (!progress.Step(int64_t(i), int64_t(paths_.size()), 1, 98)) return false;
    const DocumentScope doc(TW_OpenImageDocument(paths_[i], false, false));
    CDrawSet* set = doc.get() ? doc.get()->GetActiveSet() : nullptr;
    if (!set) {
      twk::doc::message(fn, CString(L"Failed to open TWK file : ") + paths_[i]);
      return false;
    }
    // Only 3D ROI layers that are marked in the set take part.
    std::vector<CVol*> rois;
    for (int l = 0; l < set->NumLayers(); ++l) {
      CVol* v = set->GetLayerVol(l);
      if (v && v->IsROI3D() && set->IsLayerMarked(v)) rois.push_back(v);
    }
    const std::vector<CVol*> maps = mapCandidates(*set, realOnly_);
    // The first-document flag is true only for the first path; text accumulates over all
    // documents, and any failure ends the run with no table.
    if (!VA_VolEntityProcessFeatures(paths_[i], &g_Radiom2DBatch, i == 0, ticked.data(), int(ticked.size()),
                                     maps.data(), int(maps.size()), rois.data(), int(rois.size()), &text, true)) {
      twk::doc::message(fn, CString(L"Feature analysis failed : ") + paths_[i]);
      return false;
    }
  }
  // The table is handed on only after every document has been processed.
  if (table) *table = text;
  return true;
}

// When silent, no dialog is shown and the entries and ticks from ExtractCommonRealOrIntMaps are
// used as found; otherwise the edited texts are applied first. The table goes to result and, when
// not silent, is opened from the temp folder in a text window.
bool TW_DlgParmMapBatchFeatureAnalysis(bool silent, bool realOnly, const wchar_t* folder, CString* result) {
  CDlgParmMapBatchFeatureAnalysis dlg(folder, realOnly, silent);
  if (!dlg.ExtractCommonRealOrIntMaps()) return false;
  if (!silent) {
    // The rows as the window shows them; OK reads the texts back into the entries.
    struct ROWTEXT {
      CString name, range, width, bins;
      uint8_t clip = 0, process = 0;
    } rows[kMapRows];
    for (int r = 0; r < dlg.Rows(); ++r) {
      const VA_PMAPENTRY& e = dlg.Entry(r);
      rows[r] = ROWTEXT{VA_MapEntryName(e), CDlgParmMapBatchFeatureAnalysis::RangeText(e),
                        CDlgParmMapBatchFeatureAnalysis::WidthText(e), CDlgParmMapBatchFeatureAnalysis::BinsText(e),
                        e.clip, dlg.Process(r)};
    }
    // Control labels carry the one-based row number, so row 0's range is "Range 1"; readRow and
    // the buttons find controls by these same labels.
    auto label = [](const wchar_t* what, int r) {
      CString s;
      s.Format(L"%s %d", what, r + 1);
      return s;
    };
    // Reads row r's shown texts into the entry; false when one does not read. A text that still
    // shows the entry's value keeps the exact value (the texts round to seven digits).
    auto readTexts = [](const CString& range, const CString& width, const CString& bins, VA_PMAPENTRY* e) {
      if (range != CDlgParmMapBatchFeatureAnalysis::RangeText(*e)) {
        double low = 0, high = 0;
        // Blanks are allowed around the brackets and comma; both numbers must read or the whole
        // row is rejected.
        if (std::swscanf(range, L" [ %lf , %lf ]", &low, &high) != 2) return false;
        e->rangeLow = low, e->rangeHigh = high;
      }
      if (width != CDlgParmMapBatchFeatureAnalysis::WidthText(*e)) {
        double w = 0;
        if (std::swscanf(width, L"%lf", &w) != 1) return false;
        e->binWidth = w;
      }
      if (bins != CDlgParmMapBatchFeatureAnalysis::BinsText(*e)) {
        unsigned n = 0;
        if (std::swscanf(bins, L"%u", &n) != 1) return false;
        e->bins = n;
      }
      return true;
    };
    auto readRow = [&](const TW_DIALOG_VALUES& v, int r, VA_PMAPENTRY* e) {
      return readTexts(v.Text(label(L"Range", r)), v.Text(label(L"Bin width", r)), v.Text(label(L"Number of bins", r)), e);
    };
    TW_DIALOG d(L"Parametric Map Batch Feature Analysis", kClass);
    // All kMapRows groups are built so the layout is fixed; rows past Rows() stay disabled and get
    // no buttons.
    for (int r = 0; r < kMapRows; ++r) {
      const bool used = r < dlg.Rows();
      auto enabled = [used](const TW_DIALOG_VALUES&) { return used; };
      d.Group(label(L"Map", r));
      // The map name is never editable.
      d.Text(label(L"Name", r), &rows[r].name).EnabledWhen([](const TW_DIALOG_VALUES&) { return false; });
      d.Text(label(L"Range", r), &rows[r].range).EnabledWhen(enabled);
      d.Text(label(L"Bin width", r), &rows[r].width).EnabledWhen(enabled);
      d.Text(label(L"Number of bins", r), &rows[r].bins).EnabledWhen(enabled);
      d.Flag(label(L"Clip", r), &rows[r].clip).EnabledWhen(enabled);
      d.Flag(label(L"Process", r), &rows[r].process).EnabledWhen(enabled);
      if (!used) continue;
      // The row buttons start from what the row shows and show the completed pair.
      auto button = [&, r](bool (CDlgParmMapBatchFeatureAnalysis::*ask)(int)) {
        return [&, r, ask](TW_DIALOG_VALUES& v) {
          VA_PMAPENTRY& e = dlg.Entry(r);
          const VA_PMAPENTRY before = e;
          // Texts that do not parse leave the stored entry as the starting point.
          if (!readRow(v, r, &e)) e = before;
          // A cancelled edit restores the entry from before the click, so the row's texts still
          // match it.
          if (!(dlg.*ask)(r)) {
            e = before;
            return;
          }
          v.SetText(label(L"Range", r), CDlgParmMapBatchFeatureAnalysis::RangeText(e));
          v.SetText(label(L"Bin width", r), CDlgParmMapBatchFeatureAnalysis::WidthText(e));
          v.SetText(label(L"Number of bins", r), CDlgParmMapBatchFeatureAnalysis::BinsText(e));
        };
      };
      d.Button(L"Bin Width", button(&CDlgParmMapBatchFeatureAnalysis::OnBinWidth));
      d.Button(L"Number of Bins", button(&CDlgParmMapBatchFeatureAnalysis::OnNumberOfBins));
      d.Button(L"Range", button(&CDlgParmMapBatchFeatureAnalysis::OnRange));
    }
    d.Group(L"Features");
    d.Button(L"Features", [&](TW_DIALOG_VALUES&) { dlg.OnFeatures(); });
    // OK is allowed only when each used row's texts parse, the high end is not below the low end
    // and there is at least one bin. The check runs on copies, so a refused OK changes no entry,
    // and the negated comparison also refuses a NaN bound.
    d.onCheck = [&](const TW_DIALOG_VALUES& v) {
      for (int r = 0; r < dlg.Rows(); ++r) {
        VA_PMAPENTRY e = dlg.Entry(r);
        if (!readRow(v, r, &e) || !(e.rangeHigh >= e.rangeLow) || e.bins < 1) {
          twk::doc::message(prefixed(L"OnOK"), CString(L"Invalid discretization : ") + VA_MapEntryName(e));
          return false;
        }
      }
      return true;
    };
    if (!TW_RunDialog(d)) return false;
    for (int r = 0; r < dlg.Rows(); ++r) {
      VA_PMAPENTRY& e = dlg.Entry(r);
      readTexts(rows[r].range, rows[r].width, rows[r].bins, &e);  // checked by OK
      e.clip = rows[r].clip;  // the box is shown to the user, so what it says counts
      dlg.Process(r) = rows[r].process;
    }
  }
  CString table;
  // A cancelled dialog never reaches processing; a failed or interrupted run returns false and
  // leaves result untouched.
  if (!dlg.OnProcess(&table)) return false;
  if (!silent) PR_NotepadExeOpenString(TW_Options().tempFolder, table);
  if (result) *result = table;
  return true;
}

}  // namespace twk::batch
