// The volume information dialog's state and the DICOM summary table.
#include "VolInfo.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "AppOptions.h"
#include "DicomRec.h"
#include "DocMessages.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "PfHolder.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "ViewGeometry.h"
#include "Vol.h"
#include "dicom/DicomRecords.h"
#include "paths/FilePaths.h"
#include "volume/Frame.h"

namespace {

// The window installed by TW_SetVolInfoView; while it is empty, runVolInfo only runs OnInitDialog.
TW_VOLINFOVIEW g_view;

// The first value of the node's element as text; false without a node.
bool nodeValue(const DCMNODE* node, CString* value) {
  if (!node) return false;
  // An element that is present but whose value does not convert still counts: the result is true
  // with an empty value, so its row shows with no text.
  wchar_t* text = TWKDCM_GetFirstConvertVal(node);
  *value = text ? CString(text) : CString();
  pf_free(&text);
  return true;
}

// The elements the summary shows (sorted).
constexpr uint32_t kSummaryTags[] = {
    TWKDCM_TAG(0x0008, 0x0012), TWKDCM_TAG(0x0008, 0x0013), TWKDCM_TAG(0x0008, 0x0020), TWKDCM_TAG(0x0008, 0x0021),
    TWKDCM_TAG(0x0008, 0x0022), TWKDCM_TAG(0x0008, 0x0023), TWKDCM_TAG(0x0008, 0x0031), TWKDCM_TAG(0x0008, 0x0032),
    TWKDCM_TAG(0x0008, 0x0033), TWKDCM_TAG(0x0008, 0x0060), TWKDCM_TAG(0x0008, 0x0070), TWKDCM_TAG(0x0008, 0x103E),
    TWKDCM_TAG(0x0008, 0x1090), TWKDCM_TAG(0x0010, 0x0010), TWKDCM_TAG(0x0010, 0x0040), TWKDCM_TAG(0x0010, 0x1010),
    TWKDCM_TAG(0x0018, 0x0024), TWKDCM_TAG(0x0018, 0x0050), TWKDCM_TAG(0x0018, 0x0060), TWKDCM_TAG(0x0018, 0x0080),
    TWKDCM_TAG(0x0018, 0x0081), TWKDCM_TAG(0x0018, 0x0082), TWKDCM_TAG(0x0018, 0x0086), TWKDCM_TAG(0x0018, 0x0088),
    TWKDCM_TAG(0x0018, 0x1030), TWKDCM_TAG(0x0018, 0x1150), TWKDCM_TAG(0x0018, 0x1151), TWKDCM_TAG(0x0018, 0x1210),
    TWKDCM_TAG(0x0018, 0x1242), TWKDCM_TAG(0x0018, 0x1312), TWKDCM_TAG(0x0018, 0x1314), TWKDCM_TAG(0x0018, 0x9079),
    TWKDCM_TAG(0x0018, 0x9082), TWKDCM_TAG(0x0020, 0x000E), TWKDCM_TAG(0x0020, 0x0011), TWKDCM_TAG(0x0020, 0x0013),
    TWKDCM_TAG(0x0020, 0x0037), TWKDCM_TAG(0x0020, 0x1041), TWKDCM_TAG(0x0028, 0x0002), TWKDCM_TAG(0x0028, 0x0003),
    TWKDCM_TAG(0x0028, 0x0010), TWKDCM_TAG(0x0028, 0x0011), TWKDCM_TAG(0x0028, 0x0030), TWKDCM_TAG(0x0028, 0x0100),
    TWKDCM_TAG(0x0028, 0x0101), TWKDCM_TAG(0x0028, 0x0103), TWKDCM_TAG(0x0028, 0x1052), TWKDCM_TAG(0x0028, 0x1053),
    TWKDCM_TAG(0x0028, 0x1054), TWKDCM_TAG(0x0028, 0x2110), TWKDCM_TAG(0x0054, 0x1300)};

// The summary's elements, each found as TWKDCM_FindDCMNODE finds it (the first among the root's
// children, else the first deeper, level by level), all in one pass over the tree: looked up one by
// one, a header of a million elements was walked once for each row.
class SummaryIndex {
 public:
  explicit SummaryIndex(const DCMNODE* root) : root_(root) {
    if (!root) return;
    // Breadth first: every node of one depth is visited before any deeper node.
    std::vector<const DCMNODE*> level{root}, next;
    while (!level.empty()) {
      next.clear();
      for (const DCMNODE* node : level)
        for (uint32_t i = 0; i < node->numChildren; ++i) {
          const DCMNODE* child = node->children[i];
          if (!child) continue;
          // std::binary_search needs kSummaryTags in ascending order. emplace keeps an entry that
          // is already there, so the first match is kept: the shallowest, then the earliest among
          // siblings.
          if (std::binary_search(std::begin(kSummaryTags), std::end(kSummaryTags), child->tag))
            first_.emplace(child->tag, child);
          // Only nodes with children are queued for the next level.
          if (child->numChildren > 0) next.push_back(child);
        }
      level.swap(next);
    }
  }
  const DCMNODE* find(uint32_t tag) const {
    // A tag outside the list falls back to a full search of the tree.
    if (!std::binary_search(std::begin(kSummaryTags), std::end(kSummaryTags), tag)) return TWKDCM_FindDCMNODE(root_, tag);
    const auto it = first_.find(tag);
    // A listed tag absent from the tree gives null, and its row is left out.
    return it == first_.end() ? nullptr : it->second;
  }

 private:
  const DCMNODE* root_;
  std::unordered_map<uint32_t, const DCMNODE*> first_;
};

class SummaryRows {
 public:
  // table_ is borrowed, not owned; the index is built once here, before any row is added.
  SummaryRows(const DCMNODE* root, DicomInfoTable* table) : index_(root), table_(table) {}
  void add(const wchar_t* name, const CString& value) { table_->AddRow({name, value}); }
  // An element row, left out when the element is absent.
  void element(const wchar_t* name, uint32_t tag) {
    CString value;
    if (nodeValue(index_.find(tag), &value)) add(name, value);
  }
  // Reads an element without adding a row, for rows that combine or test values.
  bool has(uint32_t tag, CString* value) const { return nodeValue(index_.find(tag), value); }

 private:
  SummaryIndex index_;
  DicomInfoTable* table_;
};

// Depth first: each element's row is followed by the rows of its sequence items and their
// elements.
void fullInfoRows(const DCMNODE* node, int depth, DicomInfoTable* table) {
  for (uint32_t i = 0; i < node->numChildren; ++i) {
    const DCMNODE* child = node->children[i];
    if (!child) continue;
    const CString text = child->text ? child->text : L"";
    const int length = text.GetLength();
    // The name is the text without its last 12 characters, and the tag column is its last 9: a
    // 30-character text is named by characters 1 to 18 and tagged by 22 to 30. Shorter texts give
    // an empty name, and a text under 9 characters goes whole into the tag column.
    CString name = length > 12 ? text.Left(length - 12) : CString();
    // The prefix is added once at any depth, since each row starts again from the bare name.
    if (depth > 0) name = L"Sequence>" + name;
    twk::PfHolder<wchar_t> value(TWKDCM_GetFirstConvertVal(child));
    table->AddRow({length >= 9 ? text.Right(9) : text, name, value ? CString(value) : CString()});
    fullInfoRows(child, depth + 1, table);
  }
}

void rescaleRows(SummaryRows& rows) {
  // Shared by MR, CT and PT; PT lists these rows before its frame times.
  rows.element(L"Pixel Representation", TWKDCM_TAG(0x0028, 0x0103));
  rows.element(L"Rescale Intercept", TWKDCM_TAG(0x0028, 0x1052));
  rows.element(L"Rescale Slope", TWKDCM_TAG(0x0028, 0x1053));
  rows.element(L"Rescale Type", TWKDCM_TAG(0x0028, 0x1054));
}

void modalityRows(SummaryRows& rows, const CString& modality, const DCMFF* header) {
  // The modality comparison is exact and case-sensitive; any other modality adds no rows.
  if (modality == L"MR") {
    rows.element(L"Series Description", TWKDCM_TAG(0x0008, 0x103E));
    rows.element(L"Sequence Name", TWKDCM_TAG(0x0018, 0x0024));
    rows.element(L"Repetition Time (TR, ms)", TWKDCM_TAG(0x0018, 0x0080));
    rows.element(L"Echo Number", TWKDCM_TAG(0x0018, 0x0086));
    rows.element(L"Echo Time (TE, ms)", TWKDCM_TAG(0x0018, 0x0081));
    rows.element(L"Effective Echo Time (TE, ms)", TWKDCM_TAG(0x0018, 0x9082));
    rows.element(L"Inversion Time (TI, ms)", TWKDCM_TAG(0x0018, 0x0082));
    rows.element(L"Inversion Times (TI, ms)", TWKDCM_TAG(0x0018, 0x9079));
    double bvalue = 0;
    // The b-value comes from the header, not the tree, so its row is missing when no header was
    // given or loaded.
    if (header && TWKDCM_GetDiffusionBvalue(header, &bvalue)) rows.add(L"Diffusion B-value", FmtStr(L"%6.1lf", bvalue));
    rows.element(L"Flip Angle", TWKDCM_TAG(0x0018, 0x1314));
    rows.element(L"Phase Encoding Direction", TWKDCM_TAG(0x0018, 0x1312));
    rescaleRows(rows);
  } else if (modality == L"CT") {
    rows.element(L"KVP", TWKDCM_TAG(0x0018, 0x0060));
    rows.element(L"Exposure Time (ms)", TWKDCM_TAG(0x0018, 0x1150));
    rows.element(L"X-Ray Tube Current", TWKDCM_TAG(0x0018, 0x1151));
    rows.element(L"Convolution Kernel", TWKDCM_TAG(0x0018, 0x1210));
    rescaleRows(rows);
  } else if (modality == L"PT") {
    rescaleRows(rows);
    rows.element(L"Frame Reference Time", TWKDCM_TAG(0x0054, 0x1300));
    rows.element(L"Actual Frame duration", TWKDCM_TAG(0x0018, 0x1242));
  }
}

void volumeRows(SummaryRows& rows, const CVol* vol) {
  const uint64_t memory = PR_FrameMemSize(vol->frame);
  rows.add(L"Used memory", FmtStr(L"%I64u bytes", static_cast<unsigned long long>(memory)));
  // Bits per voxel: 64 for a real volume, else the volume's bits capped at 16.
  const double bits = vol->IsReal() ? 64.0 : double(std::min(16, vol->Bpv()));
  const double voxels = double(vol->W()) * vol->H() * vol->D() * vol->T();
  // Packed size over the memory in use: 256 x 256 x 100 voxels at 16 bits give 13,107,200.875
  // bytes, which over 6,553,600 bytes of frame memory shows 2.000. There is no row when the memory
  // is 0.
  if (memory > 0) rows.add(L"Lossless memory compression", FmtStr(L"%8.3lf", (voxels * bits + 7) * 0.125 / double(memory)));
  // A volume with a single time point ends here.
  if (vol->T() < 2) return;
  CString name, unit;
  twk::PfHolder<double> values;
  // The holder releases values; a failed read or no values adds no rows.
  if (!vol->GetDynamicDimension(&name, &unit, &values.p) || !values) return;
  // A separator row between the volume rows and the time point rows.
  rows.add(L"____________________________", L"______________________________");
  rows.add(name, unit);
  double base = 0;
  if (name == L"Time") {
    // Time values are shown relative to the first: 10, 12.5 and 15 are listed as 0, 2.5 and 5
    // after a "Base time" of 10.
    base = values[0];
    rows.add(L"Base time", FmtStr(L"%e", base));
  }
  // Time point labels are one-based.
  for (int t = 0; t < vol->T(); ++t) rows.add(FmtStr(L"%u", unsigned(t + 1)), FmtStr(L"%e", values[t] - base));
}

}  // namespace

void DicomInfoTable::SortByColumn(int column, bool ascending) {
  if (column < 0 || column >= int(columns.size())) return;
  // A row with no field in this column sorts as an empty field.
  auto field = [column](const std::vector<CString>& row) { return size_t(column) < row.size() ? row[size_t(column)] : CString(); };
  // stable_sort keeps rows with equal fields in their previous order, so a sort by one column
  // keeps the order of the sort before it among ties.
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    const int c = field(a).Compare(field(b));
    return ascending ? c < 0 : c > 0;
  });
}

CString DicomInfoTable::Text() const {
  CString text;
  for (const auto& row : rows) {
    // Each row is padded to the column count, so a short row still gives one " \t" per column.
    for (size_t i = 0; i < columns.size(); ++i) text += (i < row.size() ? row[i] : CString()) + L" \t";
    text += L"\n";
  }
  return text;
}

CString DicomInfoTable::Value(const wchar_t* name) const {
  // Rows with fewer than two fields are skipped.
  for (const auto& row : rows)
    if (row.size() > 1 && row[0] == name) return row[1];
  return CString();
}

bool TW_SortInfoTable(DicomInfoTable* table, bool fullInfo, int column, bool* ascending) {
  // Summary tables sort only by name, full tables by tag or name; the value column never sorts.
  if (!table || !ascending || column < 0 || column > (fullInfo ? 1 : 0)) return false;
  // The direction flips only after a sort that was accepted, so a refused click leaves it
  // unchanged.
  table->SortByColumn(column, *ascending);
  *ascending = !*ascending;
  return true;
}

std::vector<int> TW_DicomInfoColumnWidths(bool fullInfo, int clientWidth) {
  // A client width of 599 gives w = 600: summary widths 200 and 6000, full-info widths 80, 200 and
  // 6000. The value column is ten times the area, so long values are not cut.
  const int w = clientWidth + 1;
  if (fullInfo) return {80, w / 3, 10 * w};
  return {w / 3, 10 * w};
}

bool TW_FillDicomSummary(bool fullInfo, const DCMNODE* root, const CVol* vol, const wchar_t* path,
                         DicomInfoTable* table, const DCMFF* header) {
  if (!table) return false;
  table->Clear();
  // The columns are set before the tree is checked, so a null root leaves an empty table that
  // keeps its headings.
  table->columns = fullInfo ? std::vector<CString>{L"Tag", L"Name", L"Value"} : std::vector<CString>{L"Name", L"Value"};
  if (!root) return false;
  if (fullInfo) {
    fullInfoRows(root, 0, table);
    return true;
  }
  const CString file = path ? path : L"";
  DCMFF* ownHeader = nullptr;
  // Only a header loaded here is freed at the end; a header passed in stays with the caller.
  if (!header && !file.IsEmpty()) header = ownHeader = TWKDCM_LoadDcmFF(file);
  SummaryRows rows(root, table);
  // The name row shows the volume's name when there is a volume, else the file path.
  rows.add(L"Name", vol ? vol->name : file);
  // Without a path, or when PR_FileSize gives a negative size, the file rows are left out.
  const int64_t fileSize = file.IsEmpty() ? -1 : PR_FileSize(file);
  int64_t pixelSize = 0;
  CString syntax;
  // When the pixel data info is read, the file and pixel data sizes share one row; otherwise only
  // the file size is shown.
  if (fileSize >= 0 && TWKDCM_GetPixelDataInfo(file, &pixelSize, &syntax)) {
    rows.add(L"Transfer Syntax", syntax);
    rows.add(L"File\\Pixel data size", FmtStr(L"%I64d\\%I64d bytes", static_cast<long long>(fileSize),
                                              static_cast<long long>(pixelSize)));
  } else if (fileSize >= 0) {
    rows.add(L"File size", FmtStr(L"%I64d bytes", static_cast<long long>(fileSize)));
  }
  CString modality;
  // The modality is read here, before its own row, so that modalityRows can choose the rows for
  // it.
  rows.has(TWKDCM_TAG(0x0008, 0x0060), &modality);
  rows.element(L"Modality", TWKDCM_TAG(0x0008, 0x0060));
  rows.element(L"Study Date", TWKDCM_TAG(0x0008, 0x0020));
  CString manufacturer, model;
  // The combined row needs both elements; either one alone adds nothing.
  if (rows.has(TWKDCM_TAG(0x0008, 0x0070), &manufacturer) && rows.has(TWKDCM_TAG(0x0008, 0x1090), &model))
    rows.add(L"Manufacturer\\Model", manufacturer + L"\\" + model);
  rows.element(L"Patient's Name", TWKDCM_TAG(0x0010, 0x0010));
  rows.element(L"Patient's Sex", TWKDCM_TAG(0x0010, 0x0040));
  rows.element(L"Patient's Age", TWKDCM_TAG(0x0010, 0x1010));
  rows.element(L"Protocol Name", TWKDCM_TAG(0x0018, 0x1030));
  rows.element(L"Rows", TWKDCM_TAG(0x0028, 0x0010));
  rows.element(L"Columns", TWKDCM_TAG(0x0028, 0x0011));
  rows.element(L"Series Number", TWKDCM_TAG(0x0020, 0x0011));
  rows.element(L"Series UID", TWKDCM_TAG(0x0020, 0x000E));
  rows.element(L"Instance Number", TWKDCM_TAG(0x0020, 0x0013));
  rows.element(L"Slice Location", TWKDCM_TAG(0x0020, 0x1041));
  // With a volume the geometry comes from the volume itself; without one it comes from the file's
  // elements.
  if (vol) {
    rows.add(L"Number Of Slices", FmtStr(L"%u", unsigned(vol->D())));
    rows.add(L"Number Of Time points", FmtStr(L"%u", unsigned(vol->T())));
    rows.add(L"Voxel size (X,Y,Z mm)", FmtStr(L"%3.4lf, %3.4lf, %3.4lf", vol->Vx(), vol->Vy(), vol->Vz()));
  } else {
    rows.element(L"Pixel Spacing (X,Y mm)", TWKDCM_TAG(0x0028, 0x0030));
    rows.element(L"Spacing Between Slices (mm)", TWKDCM_TAG(0x0018, 0x0088));
    rows.element(L"Slice Thickness", TWKDCM_TAG(0x0018, 0x0050));
  }
  // The lambda returns false early without bits allocated and stored, and the code below still
  // frees ownHeader.
  const bool complete = [&] {
    CString allocated, stored;
    if (!rows.has(TWKDCM_TAG(0x0028, 0x0100), &allocated) || !rows.has(TWKDCM_TAG(0x0028, 0x0101), &stored))
      return false;
    rows.add(L"Bits Per Voxel Allocated\\Stored", allocated + L"\\" + stored);
    CString samples, used;
    const bool hasSamples = rows.has(TWKDCM_TAG(0x0028, 0x0002), &samples);
    const bool hasUsed = rows.has(TWKDCM_TAG(0x0028, 0x0003), &used);
    // "undef" stands in for whichever of the two is missing; with neither present there is no row.
    if (hasSamples || hasUsed)
      rows.add(L"Samples Per Voxel Allocated\\Stored",
               (hasSamples ? samples : CString(L"undef")) + L"\\" + (hasUsed ? used : CString(L"undef")));
    rows.element(L"Orientation", TWKDCM_TAG(0x0020, 0x0037));
    rows.element(L"Series time", TWKDCM_TAG(0x0008, 0x0031));
    rows.element(L"Instance creation time", TWKDCM_TAG(0x0008, 0x0013));
    rows.element(L"Content time", TWKDCM_TAG(0x0008, 0x0033));
    rows.element(L"Acquisition time", TWKDCM_TAG(0x0008, 0x0032));
    rows.element(L"Series date", TWKDCM_TAG(0x0008, 0x0021));
    rows.element(L"Instance creation date", TWKDCM_TAG(0x0008, 0x0012));
    rows.element(L"Content date", TWKDCM_TAG(0x0008, 0x0023));
    rows.element(L"Acquisition date", TWKDCM_TAG(0x0008, 0x0022));
    modalityRows(rows, modality, header);
    // A volume adds its memory and time point rows; a lone file shows its lossy compression
    // element instead.
    if (vol) volumeRows(rows, vol);
    else rows.element(L"Lossy compression", TWKDCM_TAG(0x0028, 0x2110));
    return true;
  }();
  TWKDCM_DeleteFF(&ownHeader);
  return complete;
}

DCMNODE* TW_DicomSummaryTree(const DCMFF* header, bool fullInfo) {
  // A summary tree holds only the kSummaryTags elements, so a summary row for any other element
  // finds nothing in it.
  return fullInfo ? TWKDCM_CreateDCMNODE(header)
                  : TWKDCM_CreateDCMNODEOfTags(header, kSummaryTags, int(std::size(kSummaryTags)));
}

bool TW_FillDicomSummaryFromFile(bool fullInfo, const wchar_t* path, DicomInfoTable* table) {
  DCMFF* header = TWKDCM_LoadDcmFF(path);
  if (!header) return false;
  DCMNODE* root = TW_DicomSummaryTree(header, fullInfo);
  // The header is passed in so that TW_FillDicomSummary does not read the file again; the tree and
  // the header are freed whatever the result.
  const bool ok = root && TW_FillDicomSummary(fullInfo, root, nullptr, path, table, header);
  TWKDCM_DeleteDCMNODE(&root);
  TWKDCM_DeleteFF(&header);
  return ok;
}

VolInfo::VolInfo(const CVol* vol, int timeIndex, int sliceIndex) : vol_(vol), timeIndex_(timeIndex), sliceIndex_(sliceIndex) {
  // A negative time index or a single time point becomes 0, and so does any index without a volume
  // or a frame.
  if (!vol_ || !vol_->frame || vol_->T() < 2 || timeIndex_ < 0) timeIndex_ = 0;
}

// Indices of -1 mark the file case, which Title tells apart by them.
VolInfo::VolInfo(const wchar_t* path) : path_(path ? path : L""), timeIndex_(-1), sliceIndex_(-1) {}

VolInfo::~VolInfo() {
  TWKDCM_DeleteDCMNODE(&root_);
  TWKDCM_DeleteFF(&header_);
}

bool VolInfo::OnInitDialog() {
  // Exactly one of volume and path is needed: a null volume with an empty path, from either
  // constructor, fails here.
  if ((vol_ != nullptr) == !path_.IsEmpty()) return false;
  if (vol_) {
    // -1 when the slice's record holds no header, which closes the dialog.
    headerIndex_ = TW_InfoHeaderIndex(vol_, timeIndex_, sliceIndex_);
    if (headerIndex_ < 0) return false;
    header_ = VA_DicomRecGetHeader(vol_->dicom[headerIndex_]);
  } else {
    header_ = TWKDCM_LoadDcmFF(path_);
  }
  if (!header_) return false;
  // The tree here is always the whole tree; the summary looks its rows up in it.
  root_ = TWKDCM_CreateDCMNODE(header_);
  if (!root_) return false;
  // For a file, the header is freed once the tree is built; fillTable then passes null, so each
  // table fill reads the file again for the b-value.
  if (!vol_) TWKDCM_DeleteFF(&header_);
  fillTable();
  return true;
}

CString VolInfo::Title() const {
  if (timeIndex_ >= 0 && sliceIndex_ >= 0)
    return FmtStr(L"Full DICOM Info for Time index = %u, Slice index #%u", unsigned(timeIndex_), unsigned(sliceIndex_));
  return L"Full DICOM info for the selected item";
}

void VolInfo::fillTable() {
  // The summary's file rows describe the file of the header shown.
  CString file = path_;
  // For a volume, the file rows describe the file of the shown slice's record.
  if (vol_ && headerIndex_ >= 0 && vol_->dicom[headerIndex_]) file = vol_->dicom[headerIndex_]->filePath;
  TW_FillDicomSummary(fullInfo_, root_, vol_, file, &table_, header_);
}

void VolInfo::SetFullInfo(bool on) {
  fullInfo_ = on;
  // Rebuilding the table keeps ascending_, so the next click goes on from the previous direction.
  fillTable();
}

bool VolInfo::OnColumnClick(int column) { return TW_SortInfoTable(&table_, fullInfo_, column, &ascending_); }

CString VolInfo::ValueText(const DCMNODE* node) {
  // Unlike nodeValue, which takes the first value, this takes all of the element's values.
  wchar_t* text = TWKDCM_GetValueToString(node);
  const CString value = text ? CString(text) : CString();
  pf_free(&text);
  return value;
}

// The text is the table as it stands: its current mode and its current sort.
bool VolInfo::OnCopyInfo() const { return PR_NotepadExeOpenString(TW_Options().tempFolder, table_.Text()); }

// Replaces any view installed before.
void TW_SetVolInfoView(TW_VOLINFOVIEW view) { g_view = std::move(view); }

namespace {

bool runVolInfo(VolInfo& info) {
  return g_view ? g_view(&info) : info.OnInitDialog();
}

}  // namespace

int64_t TW_InfoHeaderIndex(const CVol* vol, int timeIndex, int sliceIndex) {
  if (!vol || !vol->frame || !vol->dicom || vol->numDicom < 1) return -1;
  // A single time point or a negative time index reads time 0; a negative slice reads slice 0.
  const int t = vol->T() < 2 || timeIndex < 0 ? 0 : timeIndex;
  // Depth 40, time 2 and slice 5 give record 85; a volume with 50 records gets the last one, 49.
  const int64_t index = std::min(int64_t(vol->D()) * t + std::max(0, sliceIndex), vol->numDicom - 1);
  const DICOMREC* rec = vol->dicom[index];
  // A record counts when it holds header bytes or a file path; a null record also gives -1.
  return rec && (!rec->header.empty() || !rec->filePath.IsEmpty()) ? index : -1;
}

bool TW_DlgVolInfo(int timeIndex, int sliceIndex, const CVol* vol) {
  VolInfo info(vol, timeIndex, sliceIndex);
  return runVolInfo(info);
}

bool TW_DlgVolInfoFile(const wchar_t* path) {
  VolInfo info(path);
  return runVolInfo(info);
}

void TW_InfoDialogIndices(const CDrawSet* set, const CDrawView* view, int* timeIndex, int* sliceIndex) {
  int t = 0, z = 0;
  const VA_VOLPROJ* proj = set && view ? set->FindViewProjection(view) : nullptr;
  const CVol* vol = set ? set->GetActiveVol() : nullptr;
  // Without a projection (no set, no view, or none found for the view) both indices stay 0.
  if (proj) {
    // The view's slice is a slice of the volume (whose header is shown) only for a plain slice in
    // the volume's own plane; a rotated view's slice counts along another axis.
    if (proj->projType == 0 && TW_IsProjUnrotated(proj) && !proj->filmView) z = proj->slice;
    // The view's time index is used only for a volume with more than one time point.
    if (vol && vol->frame && vol->T() > 1) t = proj->timeIndex;
  }
  // Null outputs are skipped, so a caller may ask for one index only.
  if (timeIndex) *timeIndex = t;
  if (sliceIndex) *sliceIndex = z;
}

namespace twk::files {

bool ShowInfoDialog(CDrawSet& set, CDrawView* view) {
  int t = 0, z = 0;
  TW_InfoDialogIndices(&set, view, &t, &z);
  // The check below runs only for a volume with a frame; without one, TW_DlgVolInfo fails at
  // opening without a message.
  const CVol* vol = set.GetActiveVol();
  // The dialog shows a DICOM header; a layer read from another format has none, which the button
  // tells instead of doing nothing.
  if (vol && vol->frame && TW_InfoHeaderIndex(vol, t, z) < 0) {
    twk::doc::message(L"CDrawSet::ShowInfoDialog", L"The active layer has no DICOM header");
    return false;
  }
  return TW_DlgVolInfo(t, z, vol);
}

}  // namespace twk::files
