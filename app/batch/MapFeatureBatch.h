#pragma once
// The feature analysis of the parametric maps that every document of a folder holds
// (MapFeatureBatch.cpp): the maps common to all documents, a histogram discretisation per map (six
// rows at most), and one table of first-order and texture features per document x marked 3D ROI x
// map, shown in the text viewer.

#include <vector>

#include "CString.h"
#include "roi/MapFeatures.h"

namespace twk::batch {

constexpr int kMapRows = 6;

// The dialog's state ("Parametric Map Batch Feature Analysis", CDlgParmMapBatchFeatureAnalysis).
class CDlgParmMapBatchFeatureAnalysis {
 public:
  CDlgParmMapBatchFeatureAnalysis(const wchar_t* folder, bool realOnly, bool silent)
      : folder_(folder ? folder : L""), realOnly_(realOnly), silent_(silent) {}

  // The ".twk" documents of the folder, each opened and closed in turn, their maps (real 3D layers,
  // or every non-ROI 3D layer) and the maps common to all; the first six kept (asked when more).
  // False, with the message shown, when the dialog cannot open.
  bool ExtractCommonRealOrIntMaps();
  // One document's maps; "Repeating parametric map names are not allowed" names file and map.
  bool EnumerateMaps(const wchar_t* path, std::vector<VA_PMAPENTRY>* entries);

  // The row buttons: a bin width, a bin count or a range asked and the pair completed
  // (VA_CalcRangeBins). False when the prompt is cancelled.
  bool OnBinWidth(int row);
  bool OnNumberOfBins(int row);
  bool OnRange(int row);
  // "Features": the radiomics dialog on a copy of the batch record; OK stores it back.
  bool OnFeatures();
  // "Process": the ticked rows' entries over every document into the table.
  bool OnProcess(CString* table);

  // What a row shows.
  static CString RangeText(const VA_PMAPENTRY& e);
  static CString WidthText(const VA_PMAPENTRY& e);
  static CString BinsText(const VA_PMAPENTRY& e);

  int Rows() const { return int(entries_.size()); }
  VA_PMAPENTRY& Entry(int row) { return entries_[size_t(row)]; }
  uint8_t& Process(int row) { return process_[size_t(row)]; }
  const std::vector<CString>& Paths() const { return paths_; }

 private:
  CString folder_;
  bool realOnly_ = true;
  bool silent_ = false;
  std::vector<VA_PMAPENTRY> entries_;  // the common entries shown (at most six)
  uint8_t process_[kMapRows] = {};
  std::vector<CString> paths_;
};

// The analysis over a folder: silent runs Process at once on the common maps, without the text
// viewer; otherwise the dialog is modal and processes on "Process". result (may be null) receives
// the table. True when the table was made.
bool TW_DlgParmMapBatchFeatureAnalysis(bool silent, bool realOnly, const wchar_t* folder, CString* result);

}  // namespace twk::batch
