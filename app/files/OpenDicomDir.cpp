// The DICOM tree browser's state and commands.
#include "OpenDicomDir.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "AppOptions.h"
#include "ArrayHelpers.h"
#include "DicomRec.h"
#include "DocMessages.h"
#include "DocumentFolder.h"
#include "DrawSet.h"
#include "FilePickers.h"
#include "ImageOpen.h"
#include "PfHolder.h"
#include "Prompts.h"
#include "TextCodec.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "dicom/DicomFolders.h"
#include "dicom/DicomRecords.h"
#include "dicom/DicomVolume.h"
#include "ops/VolumeOps.h"
#include "paths/FilePaths.h"

namespace {

// The view callback set by TW_SetOpenDicomDirView; while it is set, TW_RunOpenDicomDir hands the
// browser to it instead of running it without a window.
TW_OPENDICOMDIRVIEW g_view;

constexpr const wchar_t* kDialog = L"CDlgOpenDicomDir";
// A preview is a glance the user did not ask for: an image is decoded for it only where that costs
// little beside a load (a preview takes 12 bytes a pixel beside the decoded frames; a 46340 x 46340
// frame would have taken 25 GB of it).
constexpr int64_t kLargestPreviewPixels = int64_t(4096) * 4096;

// Depth-first pre-order: an item is visited before any of its children.
void walk(VA_DICOMTREEITEM* item, const std::function<void(VA_DICOMTREEITEM*)>& visit) {
  visit(item);
  for (auto& child : item->children) walk(child.get(), visit);
}

void walkTree(VA_DICOMTREE& tree, const std::function<void(VA_DICOMTREEITEM*)>& visit) {
  for (auto& item : tree.items) walk(item.get(), visit);
}

// Counts only direct children that are images; images inside nested sub-series are not counted.
int imageChildren(const VA_DICOMTREEITEM* item) {
  int n = 0;
  for (const auto& child : item->children) n += child->IsImage() ? 1 : 0;
  return n;
}

// The item's index among its parent's children; a root item, or one not found under its parent,
// gives 0.
int placeAmongSiblings(const VA_DICOMTREEITEM* item) {
  if (!item->parent) return 0;
  for (int i = 0; i < item->parent->NumChildren(); ++i)
    if (item->parent->Child(i) == item) return i;
  return 0;
}

// The files a command on the set changes: a frame split from a multi-frame file stands for that
// file, which is changed once.
std::vector<CString> sourceFiles(const TW_DICOMFILESET& set, const VA_DICOMTREE& tree) {
  // Maps each image record to the file it was split from; images without a sourceFile keep their
  // own path. Three frames of one multi-frame file plus one plain file give two entries, in order
  // of first appearance.
  std::unordered_map<const DICOMREC*, CString> sources;
  for (const auto& p : tree.items)
    walk(p.get(), [&](VA_DICOMTREEITEM* i) {
      if (i->IsImage() && i->rec && !i->sourceFile.IsEmpty()) sources[i->rec.get()] = i->sourceFile;
    });
  std::vector<CString> files;
  std::set<std::wstring> seen;
  for (int i = 0; i < set.count; ++i) {
    auto it = sources.find(set.records[i]);
    const CString file = it != sources.end() ? it->second : CString(set.files[i]);
    if (seen.insert(file.wstr()).second) files.push_back(file);
  }
  return files;
}

// A file the user marked read-only (no write permission bit) is left alone, whoever runs the program.
bool writable(const CString& path) {
  // Both tests must pass: at least one write permission bit, and access() granting write. A file
  // with every write bit cleared is refused even where access() would allow writing, and a failed
  // status read counts as not writable.
  std::error_code error;
  const auto mode = std::filesystem::status(twk::pathToNative(path), error).permissions();
  using std::filesystem::perms;
  return !error && (mode & (perms::owner_write | perms::group_write | perms::others_write)) != perms::none &&
         ::access(twk::pathToNative(path).c_str(), W_OK) == 0;
}

}  // namespace

// Shared by all browsers and starting at 1 (on); the constructor reads it, and SetUseSeriesUid and
// each successful LoadItem write it back.
uint8_t& TW_UseSeriesUidOption() {
  static uint8_t option = 1;
  return option;
}

// Splits the client width into six columns: five fixed shares of width+1, rounded, and a last
// column holding the remainder, clamped at 0. A clientWidth of 999 gives w = 1000 and columns 450,
// 60, 150, 100, 100, 140.
std::vector<int> TW_DicomTreeColumnWidths(int clientWidth) {
  const double w = double(clientWidth) + 1.0;
  std::vector<int> widths;
  int used = 0;
  for (double share : {0.45, 0.06, 0.15, 0.10, 0.10}) {
    widths.push_back(int(std::floor(share * w + 0.5)));
    used += widths.back();
  }
  widths.push_back(std::max(0, int(w) - used));
  return widths;
}

// Shared by all browsers: the range start OnCheckRange offers next time, stored as the user typed
// it.
int& OpenDicomDir::RangeStart() {
  static int start = 0;
  return start;
}

int& OpenDicomDir::RangeEnd() {
  static int end = 0;
  return end;
}

OpenDicomDir::OpenDicomDir(const CString& folder, CString* callerFolder, CDrawSet* target, bool keepOpen, bool fullTree,
                           const DICOMLOADREQ* request, bool combineStudies, bool interactive)
    : folder_(folder),
      callerFolder_(callerFolder),
      target_(target),
      keepOpen_(keepOpen),
      fullTree_(fullTree),
      request_(request),
      interactive_(interactive),
      useSeriesUid_(TW_UseSeriesUidOption() != 0),
      combineStudies_(combineStudies) {}

OpenDicomDir::~OpenDicomDir() { freeRecords(); }

// The count is reset to 0 so that the record array is freed with a zero count if this runs again,
// as BuildTree followed by the destructor does.
void OpenDicomDir::freeRecords() { TW_FreeDicomRecArray(&records_, recordCount_); recordCount_ = 0; }

// Builds the tree. Without a request it returns whether the tree was built. With one, the item
// named by the request's file is highlighted and loaded at once.
bool OpenDicomDir::OnInitDialog() {
  const bool built = BuildTree();
  if (!request_) return built;
  bool loaded = false;
  if (built) {
    CString path;
    VA_DICOMTREEITEM* item = nullptr;
    if (TW_DicomLoadRequestPath(request_, &path)) item = VA_FindItemByLeafName(&tree_, path, request_->kind);
    if (item) {
      highlighted_ = item;
      loaded = LoadItem(request_, interactive_);
    } else {
      twk::doc::message(L"CDlgOpenDicomDir::OnInitDialog",
                        FmtStr(L"Unable to find %s corresponding to file %s", TW_DicomLoadKindName(request_->kind),
                               path.GetString()));
    }
  }
  // A request is served once, whatever came of it.
  if (!result_) end(loaded ? IDOK : IDCANCEL);
  return built;
}

// Stores the dialog result and notifies the view with no change flags.
void OpenDicomDir::end(int result) {
  result_ = result;
  changed(0);
}

void OpenDicomDir::OnCancel() { end(IDCANCEL); }

// Rebuilds everything from the folder: shown tags, rows, expansion and records are dropped first.
// In full-tree mode the tree is read from fileList_ when that is non-empty (set by
// OnShowCompatibleVolumes), otherwise from the whole folder.
bool OpenDicomDir::BuildTree() {
  highlighted_ = nullptr;
  clearShown();
  rows_.clear();
  expanded_.clear();
  freeRecords();
  // The view lets go of the old items before they go.
  tree_.Clear();
  changed(kTreeRebuilt | kTagsChanged);
  // Multi-frame files are split into frame files under MultifrmDir in the temp folder; the folder
  // is made beforehand, and a failure to make it is not checked here.
  const CString multiFrame = PR_JoinPath(TW_Options().tempFolder, L"MultifrmDir");
  std::error_code error;
  std::filesystem::create_directories(twk::pathToNative(multiFrame), error);
  const bool flag = request_ ? request_->flag != 0 : true;
  bool ok = false;
  if (fullTree_) {
    VA_DICOMFOLDEROPTS options;
    options.useSeriesUid = useSeriesUid_ ? 1 : 0;
    std::vector<const wchar_t*> files;
    // The pointers stay valid because fileList_ is not changed during the call; an empty list is
    // passed as null.
    for (const CString& f : fileList_) files.push_back(f.GetString());
    ok = VA_FolderFullDicomTree(flag, &options, folder_, seriesFilter_, combineStudies_, multiFrame, &tree_,
                                files.empty() ? nullptr : files.data(), int(files.size()), &records_, &recordCount_,
                                nullptr, nullptr, interactive_);
  } else {
    ok = VA_FolderGetDicomTreeAndRecArr(1, flag, 1, nullptr, 0, folder_, nullptr, combineStudies_, multiFrame, &tree_,
                                        &records_, &recordCount_, nullptr, nullptr, interactive_);
  }
  if (ok) {
    // Only the patient roots get their rows here; fillColumns fills every level below them by
    // recursion.
    for (auto& patient : tree_.items) {
      setRow(patient.get(), {patient->text});
      fillColumns(patient.get());
    }
    expandSingles();
    // Selecting the first patient shows the tags and preview of its first image at once.
    if (interactive_ && !tree_.items.empty()) OnSelect(tree_.items.front().get(), false, false);
  }
  // Load follows the tree: a folder reached by Browse or Refresh offers its series as the first did.
  loadEnabled_ = ok;
  changed(kTreeRebuilt | kFolderChanged | kTagsChanged | kSelectionChanged);
  return ok;
}

// The row is padded or cut to six columns.
void OpenDicomDir::setRow(const VA_DICOMTREEITEM* item, std::vector<CString> fields) {
  fields.resize(6);  // every row has the six columns, empty ones included
  rows_[item] = std::move(fields);
}

// Creates the row if it is absent and grows it until column exists.
void OpenDicomDir::setRowField(const VA_DICOMTREEITEM* item, int column, const CString& text) {
  std::vector<CString>& fields = rows_[item];
  if (int(fields.size()) <= column) fields.resize(size_t(column) + 1);
  fields[size_t(column)] = text;
}

// Each field is followed by a tab, the last one included; an item without a row gives an empty
// string.
CString OpenDicomDir::RowText(const VA_DICOMTREEITEM* item) const {
  CString text;
  auto it = rows_.find(item);
  if (it == rows_.end()) return text;
  for (const CString& field : it->second) text += field + L"\t";
  return text;
}

void OpenDicomDir::SetExpanded(const VA_DICOMTREEITEM* item, bool expanded) {
  if (expanded) expanded_.insert(item);
  else expanded_.erase(item);
}

// Images are numbered 0, 1, ... among image siblings only. TE is stored in seconds and shown in ms
// (0.0125 gives "  12.500"), and b-values are rounded to integers. Composite series show the range
// of their sub-series numbers: 3, 5 and 4 give "[3,5]", while equal numbers, or no sub-series
// record, give the series' own number. In full-tree mode the icon is chosen by single-image
// sub-series and image comments.
void OpenDicomDir::fillColumns(VA_DICOMTREEITEM* parent) {
  unsigned imageNumber = 0;
  for (auto& owned : parent->children) {
    VA_DICOMTREEITEM* item = owned.get();
    DICOMREC* rec = item->rec.get();
    if (item->IsImage()) {
      CString label = FmtStr(L"IMAGE #%u", imageNumber++);
      CString echo, bvalue;
      if (rec && rec->sliceZ != VOID_VALUE) label = FmtStr(L"IMAGE #%u, z = %5.4lf", imageNumber - 1, rec->sliceZ);
      if (rec && rec->echoTime != VOID_VALUE) echo = FmtStr(L"%8.3lf", rec->echoTime * 1000.0);
      if (rec && rec->bValue != VOID_VALUE) bvalue = FmtStr(L"%u", unsigned(std::floor(rec->bValue + 0.5)));
      setRow(item, {label, L"", L"", rec ? rec->acquisitionTime : CString(), echo, bvalue});
      continue;
    }
    // Patients, studies and series without a record get only their text and are filled one level
    // deeper.
    if (!item->IsSeries() || !rec) {
      setRow(item, {item->text});
      fillColumns(item);
      continue;
    }
    if (item->IsCompositeSeries()) {
      rec->composite = 1;
      CString dimensions;
      int largest = 0, lowest = INT32_MAX, highest = INT32_MIN;
      bool singles = true;
      for (auto& sub : item->children) {
        const int n = sub->NumChildren();
        if (sub->rec) {
          VA_GetCompositeSeriesInfoLine(sub->rec->width, sub->rec->height, n, 1, &dimensions);
          lowest = std::min(lowest, sub->rec->seriesNumber);
          highest = std::max(highest, sub->rec->seriesNumber);
        }
        largest = std::max(largest, n);
        singles = singles && n == 1;
      }
      // numChildren holds the largest sub-series image count, capped to fit 16 bits.
      rec->numChildren = uint16_t(std::min(largest, 65535));
      CString label = rec->seriesDescription;
      const DICOMREC* first = item->Child(0) ? item->Child(0)->rec.get() : nullptr;
      // z is appended only when every sub-series holds exactly one image.
      if (singles && first && first->sliceZ != VOID_VALUE) label += FmtStr(L" z=%lf", first->sliceZ);
      const CString number = lowest == highest || lowest == INT32_MAX ? FmtStr(L"%u", unsigned(rec->seriesNumber))
                                                                       : FmtStr(L"[%u,%u]", unsigned(lowest), unsigned(highest));
      setRow(item, {label, number, dimensions, rec->acquisitionTime, L"", L""});
      if (fullTree_) {
        const bool commented = !rec->imageComments.IsEmpty();
        item->image = commented ? (singles ? 7 : 8) : (singles ? 4 : 6);
      }
    } else {
      rec->composite = 0;
      const int count = imageChildren(item);
      rec->numChildren = uint16_t(std::min(count, 65535));
      CString label = rec->seriesDescription;
      // Sub-series labels start with their index among siblings, e.g. "#2  ".
      if (item->IsSubSeries()) label = FmtStr(L"#%u  ", unsigned(placeAmongSiblings(item))) + label;
      CString dimensions, echo, time, bvalues;
      VA_GetSimpleSeriesInfoLine(item->IsSubSeries(), item->IsSubSeries() && item->parent ? item->parent->rec.get() : nullptr,
                                 rec, count, &dimensions, &echo, &time, &bvalues);
      setRow(item, {label, FmtStr(L"%u", unsigned(rec->seriesNumber)), dimensions, time, echo, bvalues});
      if (fullTree_) item->image = count == 1 ? 3 : 5;
    }
    fillColumns(item);
  }
}

// Expands down the chain while each level holds exactly one item. One patient with one study and
// three series gets the patient and the study expanded.
void OpenDicomDir::expandSingles() {
  const std::vector<std::unique_ptr<VA_DICOMTREEITEM>>* level = &tree_.items;
  while (level->size() == 1) {
    VA_DICOMTREEITEM* only = level->front().get();
    expanded_.insert(only);
    level = &only->children;
  }
}

// The Tag column appears only in full-info mode.
void OpenDicomDir::clearShown() {
  shownImage_ = nullptr;
  tags_.Clear();
  tags_.columns = fullInfo_ ? std::vector<CString>{L"Tag", L"Name", L"Value"} : std::vector<CString>{L"Name", L"Value"};
  preview_.clear();
  previewWidth_ = previewHeight_ = 0;
}

// Descends through first children until it reaches an image or a simple series, and from a simple
// series takes the middle image (5 images give index 2). The header summary is always filled; the
// pixel preview is skipped for images above kLargestPreviewPixels.
void OpenDicomDir::showItem(const VA_DICOMTREEITEM* item) {
  const VA_DICOMTREEITEM* image = item;
  while (image && !image->IsImage() && !image->IsSimpleSeries()) image = image->children.empty() ? nullptr : image->Child(0);
  if (image && image->IsSimpleSeries()) image = image->Child(image->NumChildren() / 2);
  clearShown();
  if (!image || !image->IsImage() || !image->rec) {
    changed(kTagsChanged);
    return;
  }
  shownImage_ = image;
  const CString path = image->rec->filePath;
  DCMFF* header = TWKDCM_LoadDcmFF(path);
  DCMNODE* root = header ? TWKDCM_CreateDCMNODE(header) : nullptr;
  if (root) TW_FillDicomSummary(fullInfo_, root, nullptr, path, &tags_, header);
  // Called even when root or header is null.
  TWKDCM_DeleteDCMNODE(&root);
  TWKDCM_DeleteFF(&header);

  if (int64_t(image->rec->width) * image->rec->height > kLargestPreviewPixels) {
    changed(kTagsChanged);
    return;
  }
  int width = 0, height = 0;
  twk::PfHolder<int32_t> pixels;
  bool isSigned = false;
  TWKDCM_DJDecodeRegister();
  const bool decoded = TWKDCM_GetImage(path, &width, &height, &pixels.p, &isSigned);
  TWKDCM_DJDecodeClean();
  if (decoded && pixels && width > 0 && height > 0) {
    const size_t n = size_t(width) * size_t(height);
    preview_.resize(n);
    // Signed pixels are shifted so that a minimum below 1 becomes 0: with a minimum of -1024,
    // -1024 shows as 0 and 0 as 1024. Unsigned pixels are read as uint32 bit patterns.
    if (isSigned) {
      const int32_t lowest = *std::min_element(pixels.get(), pixels.get() + n);
      const double shift = lowest < 1 ? double(lowest) : 0.0;
      for (size_t i = 0; i < n; ++i) preview_[i] = double(pixels[i]) - shift;
    } else {
      for (size_t i = 0; i < n; ++i) preview_[i] = double(uint32_t(pixels[i]));
    }
    previewWidth_ = width;
    previewHeight_ = height;
  }
  changed(kTagsChanged);
}

// Ctrl alone toggles the check and Shift alone sets it; both keys or neither change nothing and
// send no notification.
void OpenDicomDir::checkRule(VA_DICOMTREEITEM* item, bool ctrl, bool shift) {
  if (!item) return;
  if (ctrl && !shift) item->checked = !item->checked;
  else if (shift && !ctrl) item->checked = true;
  else return;
  changed(kRowsChanged);
}

void OpenDicomDir::OnSelect(VA_DICOMTREEITEM* item, bool ctrl, bool shift) {
  // Selecting the already highlighted item does nothing here; clicks on it go through OnClickLabel
  // instead.
  if (!item || item == highlighted_) return;
  highlighted_ = item;
  checkRule(item, ctrl, shift);
  changed(kSelectionChanged);
  showItem(item);
}

void OpenDicomDir::OnClickLabel(VA_DICOMTREEITEM* item, bool ctrl, bool shift) {
  if (item && item == highlighted_) checkRule(item, ctrl, shift);
}

void OpenDicomDir::SetChecked(VA_DICOMTREEITEM* item, bool checked) {
  if (!item || item->checked == checked) return;
  item->checked = checked;
  changed(kRowsChanged);
}

// Refills the tags of the shown image (or the highlighted item) so that the column layout follows
// the mode.
void OpenDicomDir::SetFullInfo(bool on) {
  fullInfo_ = on;
  showItem(shownImage_ ? shownImage_ : highlighted_);
  changed(kOptionsChanged);
}

// Stored in the shared option at once; the tree is rebuilt because series grouping depends on it.
void OpenDicomDir::SetUseSeriesUid(bool on) {
  useSeriesUid_ = on;
  TW_UseSeriesUidOption() = on ? 1 : 0;
  changed(kOptionsChanged);
  BuildTree();
}

void OpenDicomDir::SetCombineStudies(bool on) {
  combineStudies_ = on;
  changed(kOptionsChanged);
  BuildTree();
}

void OpenDicomDir::OnTagHeaderClick(int column) {
  if (TW_SortInfoTable(&tags_, fullInfo_, column, &tagAscending_)) changed(kTagsChanged);
}

// A cancelled folder prompt leaves the browser as it was; a new folder drops the compatible-series
// file list.
void OpenDicomDir::OnBrowse() {
  CString folder = folder_;
  if (!TW_SpecifyFolder(&folder)) return;
  folder_ = folder;
  fileList_.clear();
  BuildTree();
}

void OpenDicomDir::OnRefresh() {
  fileList_.clear();
  BuildTree();
}

bool OpenDicomDir::OnLoad() { return LoadItem(nullptr, true); }

// Builds the file set from the highlighted item, loads it, and refuses a non-ROI volume whose
// voxels have no defined min and max. The volume then becomes a new document, or a result layer of
// target_.
bool OpenDicomDir::LoadItem(const DICOMLOADREQ* request, bool interactive) {
  TW_DICOMFILESET set;
  if (!ConstructFileSet(L"Load DICOM Files", request == nullptr, &tree_, highlighted_, &set) || set.count == 0)
    return false;
  CVol* vol = TW_LoadDicomFileSet(set.files, set.count, L"", request, combineStudies_, interactive);
  if (!vol) return false;
  // A float series of NaN or infinities alone has no value to show: refused naming the user's file
  // (a multi-frame file, not the frames split from it; the document or layer it would make refuses
  // it too, but silently or under the volume's made-up name).
  if (vol->frame && !vol->IsROI() && !VA_VolMinMax(vol->frame, -1, nullptr, nullptr, nullptr)) {
    const std::vector<CString> sources = sourceFiles(set, tree_);
    CString files = sources.empty() ? CString(set.files[0]) : sources[0];
    if (sources.size() > 1) files += FmtStr(L" and %d more files of the series", int(sources.size()) - 1);
    twk::doc::message(L"CDlgOpenDicomDir::OnBnClickedLoad", L"No defined voxels : " + files);
    delete vol;
    return false;
  }
  if (!target_) {
    CDrawDoc* doc = TW_CreateDocumentFromVolume(&vol);
    delete vol;
    if (!doc) return false;
    // Kept so that TW_DlgOpenDicomDir can return it through NewDocument.
    newDocument_ = doc;
  } else {
    // loaded owns the volume and deletes it on every exit from this branch, including a refused
    // layer.
    std::unique_ptr<CVol> loaded(vol);
    const CString name = loaded->name;
    if (!target_->AddResultLayer(true, interactive, name, loaded.get(), &loaded->frame, -1, 0, -1)) return false;
  }
  // Only after a successful load are the caller's folder and the series-UID option updated; the
  // browser then closes unless keepOpen_ is set.
  if (callerFolder_) *callerFolder_ = folder_;
  TW_UseSeriesUidOption() = useSeriesUid_ ? 1 : 0;
  if (!keepOpen_) end(IDOK);
  return true;
}

// Each call sets every item to checkToggle_ and then flips it, so successive calls alternate
// between checking and unchecking all.
void OpenDicomDir::OnCheckUncheckAll() {
  const bool state = checkToggle_;
  walkTree(tree_, [state](VA_DICOMTREEITEM* i) { i->checked = state; });
  checkToggle_ = !checkToggle_;
  changed(kRowsChanged);
}

// Checks direct children only; grandchildren keep their state.
void OpenDicomDir::OnCheckSubtree() {
  if (!highlighted_) return;
  for (auto& child : highlighted_->children) child->checked = true;
  changed(kRowsChanged);
}

// Needs at least two children. The offered range is clamped into [0, n-1], and typed values are
// clamped only in the loop: with n = 10, a range of 3..20 checks 3..9 but stores 20 for next time.
void OpenDicomDir::OnCheckRange() {
  if (!highlighted_) return;
  const int n = highlighted_->NumChildren();
  if (n < 2) return;
  int start = std::max(0, RangeStart());
  int last = RangeEnd() >= n - 1 ? n - 1 : RangeEnd();
  if (!TW_SpecifyTwoInt(FmtStr(L"Specify descendant range in [%u,%u]", 0u, unsigned(n - 1)), L"Range start", &start,
                        L"Range end", &last))
    return;
  for (int i = std::max(0, start); i <= last && i < n; ++i) highlighted_->Child(i)->checked = true;
  RangeStart() = start;
  RangeEnd() = last;
  changed(kRowsChanged);
}

// Needs exactly two checked items, each enclosing exactly one image with a record. An empty
// difference counts as failure, and the text is opened in the editor only if copying it to the
// clipboard succeeded.
bool OpenDicomDir::OnCompare() {
  const wchar_t* fn = L"CDlgOpenDicomDir::OnBnClickedCompareItems";
  std::vector<VA_DICOMTREEITEM*> checked;
  walkTree(tree_, [&](VA_DICOMTREEITEM* i) {
    if (i->checked) checked.push_back(i);
  });
  if (checked.size() != 2) {
    twk::doc::message(fn, L"Only two image comparison is allowed");
    return false;
  }
  CString files[2];
  for (int k = 0; k < 2; ++k) {
    std::vector<VA_DICOMTREEITEM*> images;
    if (!VA_EnumerateTreeImageItems(checked[size_t(k)], &images) || images.size() != 1 || !images[0]->rec) {
      twk::doc::message(fn, L"Image items should be selected");
      return false;
    }
    files[k] = images[0]->rec->filePath;
  }
  const CString difference = VA_VolDicomDifference(files[0], files[1], true);
  if (difference.IsEmpty()) return false;
  if (PR_CopyStrToClipboard(difference.GetString())) PR_NotepadExeOpenString(TW_Options().tempFolder, difference);
  return true;
}

// Rewrites TE (in seconds) or the b-value in each source file, multi-frame files once, and then in
// any set file not already listed. It stops at the first cancel, read-only file or failed write,
// and returns true only when all n files were changed.
bool OpenDicomDir::rewriteFiles(bool echoTime, double value, const wchar_t* function) {
  TW_DICOMFILESET set;
  if (!ConstructFileSet(L"Obtain DICOM files", false, &tree_, highlighted_, &set)) return false;
  if (set.count == 0) return false;
  // The frames of a multi-frame file are rewritten with the file itself.
  std::vector<CString> files = sourceFiles(set, tree_);
  for (int i = 0; i < set.count; ++i)
    if (std::find(files.begin(), files.end(), CString(set.files[i])) == files.end()) files.push_back(set.files[i]);
  const int n = int(files.size());
  twk::ProgressGuard progress(echoTime ? L"Replace echo time" : L"Replace diffusion b-value", interactive_);
  int done = 0;
  CString failed, why;
  for (; done < n; ++done) {
    // Progress is reported in the 1..98 range.
    if (!progress.Step(done, n, 1, 98)) {
      failed = files[size_t(done)];
      why = L"stopped by the user";
      break;
    }
    const CString& file = files[size_t(done)];
    if (!writable(file)) {
      failed = file;
      why = L"the file is read-only";
      break;
    }
    if (!(echoTime ? TWKDCM_ReplaceTEval(file, value) : TWKDCM_ReplaceDiffusionBvalue(file, value))) {
      failed = file;
      why = L"the file could not be rewritten";
      break;
    }
  }
  progress.End();
  if (done == n) return true;
  // Some files are changed, some not: the tree is read again so that it shows the files as they are.
  twk::doc::message(function, FmtStr(L"Stopped at %s (%s): %u of %u files were changed", failed.GetString(),
                                     why.GetString(), unsigned(done), unsigned(n)));
  BuildTree();
  return false;
}

// Requires a highlighted image or series whose file set is non-empty; the set is built only to
// check that and is then discarded.
VA_DICOMTREEITEM* OpenDicomDir::itemToRewrite(const wchar_t* function) {
  VA_DICOMTREEITEM* item = highlighted_;
  if (!item || !(item->IsImage() || item->IsSeries())) {
    twk::doc::message(function, L"Series or Image item should be selected in this operation");
    return nullptr;
  }
  TW_DICOMFILESET set;
  if (!ConstructFileSet(L"Obtain DICOM files", false, &tree_, item, &set) || set.count == 0) return nullptr;
  return item;
}

// The prompt starts from the item's TE in ms, or 0. The files receive seconds: 12.5 ms is written
// as 0.0125. On success, the records of the item and everything below it are updated in memory and
// the TE column redrawn, without reading the tree again.
bool OpenDicomDir::OnSetTE() {
  const wchar_t* fn = L"CDlgOpenDicomDir::OnBnClickedSetTE";
  VA_DICOMTREEITEM* item = itemToRewrite(fn);
  if (!item) return false;
  double ms = item->rec && item->rec->echoTime != VOID_VALUE ? item->rec->echoTime * 1000.0 : 0.0;
  if (!TW_EnterDouble(L"TE echo time (ms)", &ms)) return false;
  if (!rewriteFiles(true, ms / 1000.0, fn)) return false;
  walk(item, [&](VA_DICOMTREEITEM* i) {
    if (!i->rec) return;
    i->rec->echoTime = ms / 1000.0;
    if (i->IsSeries()) i->rec->seriesEchoTimes.assign(1, ms / 1000.0);
    if (i->IsImage() || i->IsSimpleSeries() || i == item) setRowField(i, 4, FmtStr(L"%8.3lf ms", ms));
  });
  changed(kRowsChanged);
  showItem(item);
  return true;
}

bool OpenDicomDir::OnSetBvalue() {
  const wchar_t* fn = L"CDlgOpenDicomDir::OnBnClickedSetBvalue";
  VA_DICOMTREEITEM* item = itemToRewrite(fn);
  if (!item) return false;
  double bvalue = 0;
  // The prompt starts at 0, not at the item's current b-value.
  if (!TW_EnterDouble(L"b-value (sec/mm^2)", &bvalue)) return false;
  if (!rewriteFiles(false, bvalue, fn)) return false;
  // The column shows the new value as "Set TE" does for the echo time.
  walk(item, [&](VA_DICOMTREEITEM* i) {
    if (!i->rec) return;
    i->rec->bValue = bvalue;
    if (i->IsSeries()) i->rec->seriesBvalues.assign(1, bvalue);
    if (i->IsImage() || i->IsSimpleSeries() || i == item)
      setRowField(i, 5, FmtStr(L"%u", unsigned(std::floor(bvalue + 0.5))));
  });
  changed(kRowsChanged);
  showItem(item);
  return true;
}

// Without combineStudies_, files are copied as they are. With it, each file is loaded alone, its
// headers get the highlighted item's study description and UID, and it is saved through the
// scratch folder and moved to slice_<i>.dcm in the target.
bool OpenDicomDir::OnCopy() {
  auto failed = [] {
    twk::messageBox(L"Copy Operation Failed");
    return false;
  };
  CString target;
  if (!TW_SpecifyFolder(&target)) return failed();
  TW_DICOMFILESET set;
  if (!ConstructFileSet(L"Copy DICOM Files", true, &tree_, highlighted_, &set)) return failed();
  if (set.count == 0) return true;
  if (!combineStudies_) {
    // Nothing is written over: neither two files of one name nor a file already in the target.
    if (!PR_CheckUniqueFileTitles(set.files, set.count, true)) return failed();
    for (int i = 0; i < set.count; ++i) {
      const CString copy = PR_ReplaceFolderInName(set.files[i], target);
      if (PR_FileExists(copy)) {
        twk::doc::message(L"CDlgOpenDicomDir::OnBnClickedCopy", CString(L"The target already holds ") + copy);
        return failed();
      }
    }
    return PR_CopyFileArr(set.files, set.count, target, L"Copy DICOM files") || failed();
  }
  // Every file becomes a study of the item's study: a one-file volume with the item's study
  // description and UID, written with the identifiers the export would otherwise renew.
  const DICOMREC* study = highlighted_ && highlighted_->rec ? highlighted_->rec.get() : set.records[0];
  const CString studyDescription = study->studyDescription, studyUid = study->studyInstanceUid;
  // Each file is written in a folder of the job's own, made fresh in the work folder, and moved out.
  const twk::files::ScratchFolder work(L"CDlgOpenDicomDir::OnBnClickedCopy", TW_Options().tempFolder, L"CopyDicomFiles");
  if (!work.Ready()) return failed();
  const CString& scratch = work.Path();
  std::vector<CString> files(set.files, set.files + set.count);
  twk::ProgressGuard progress(L"Copying modified Dciom files", interactive_);
  bool ok = true;
  for (int i = 0; i < int(files.size()) && ok; ++i) {
    ok = progress.Step(i, int64_t(files.size()), 1, 98);
    const CString copy = PR_JoinPath(target, FmtStr(L"slice_%u.dcm", unsigned(i)));
    if (ok && PR_FileExists(copy)) {
      twk::doc::message(L"CDlgOpenDicomDir::OnBnClickedCopy", CString(L"The target already holds ") + copy);
      ok = false;
    }
    DICOMLOADREQ request;
    ok = ok && TW_SetDicomLoadRequest(&request, files[size_t(i)], DICOMLOAD_4D, false);
    const wchar_t* one[] = {files[size_t(i)].GetString()};
    std::unique_ptr<CVol> vol(ok ? TW_LoadDicomFileSet(one, 1, L"", &request, combineStudies_, false) : nullptr);
    ok = ok && vol && VA_VolEnsureDicomHeaders(vol.get());
    // vol is dereferenced only while ok is true, and ok already requires vol to be non-null.
    for (int64_t r = 0; ok && r < vol->numDicom; ++r) {
      DCMFF* header = VA_DicomRecGetHeader(vol->dicom[r]);
      ok = header && TWKDCM_SetStudyDescriptionAndUID(header, studyDescription, studyUid) &&
           VA_DicomRecSetHeader(vol->dicom[r], header);
      TWKDCM_DeleteFF(&header);
    }
    // The scratch folder is emptied before each save so that PR_FindOneFileInFolder finds only
    // this slice's file.
    ok = ok && work.Clear() &&
         CVol::SaveToDicom(vol.get(), true, PR_JoinPath(scratch, L"slice.dcm"), nullptr, false, true, false, true, false);
    const CString written = ok ? PR_FindOneFileInFolder(scratch, false) : CString();
    ok = ok && !written.IsEmpty() && PR_FileMoveUsingSystem(written, copy);
  }
  progress.End();
  return ok || failed();
}

// Deletes each source file (a multi-frame file once), first adding owner read and write so that a
// read-only file can be removed. It stops at the first failure, and the tree is rebuilt in either
// case because some files may be gone.
bool OpenDicomDir::OnDelete() {
  auto failed = [] {
    twk::messageBox(L"Delete Operation Failed");
    return false;
  };
  // No is the default: Return keeps the user's files.
  if (!twk::askYesNoDefaultNo(L"Some DICOM files will be deleted")) return false;
  TW_DICOMFILESET set;
  if (!ConstructFileSet(L"Delete DICOM Files", true, &tree_, highlighted_, &set)) return failed();
  const std::vector<CString> files = sourceFiles(set, tree_);
  set.Clear();
  int done = 0;
  CString failure;
  for (const CString& file : files) {
    std::error_code error;
    const std::filesystem::path native(twk::pathToNative(file));
    std::filesystem::permissions(native, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, error);
    if (!std::filesystem::remove(native, error) || error) {
      failure = file;
      break;
    }
    ++done;
  }
  BuildTree();
  if (failure.IsEmpty()) return true;
  twk::doc::message(L"CDlgOpenDicomDir::OnBnClickedDelete",
                    FmtStr(L"Unable to delete %s: %u of %u files were deleted", failure.GetString(), unsigned(done),
                           unsigned(files.size())));
  return failed();
}

// Starting from a series, or an image's parent series, collects the compatible series, lists the
// files of all their images, and rebuilds the tree from that list alone; the list is used only in
// full-tree mode.
bool OpenDicomDir::OnShowCompatibleVolumes() {
  VA_DICOMTREEITEM* item = highlighted_;
  if (item && item->IsImage()) item = item->parent;
  if (!item || !item->IsSeries()) {
    twk::doc::message(L"CDlgOpenDicomDir::OnBnSelRelatedOnly", L"Please select *Series* key corresponding to your volume");
    return false;
  }
  twk::ProgressGuard progress(L"Select related Series only", interactive_);
  std::vector<VA_DICOMTREEITEM*> series;
  const bool ok = TW_CollectCompatibleSeries(&tree_, item, &series);
  std::vector<CString> files;
  for (size_t s = 0; ok && s < series.size(); ++s) {
    progress.Step(int64_t(s), int64_t(series.size()), 1, 98);
    std::vector<VA_DICOMTREEITEM*> images;
    VA_EnumerateTreeImageItems(series[s], &images);
    for (VA_DICOMTREEITEM* image : images)
      if (image->rec) files.push_back(image->rec->filePath);
  }
  progress.End();
  // With no compatible image files the list and the tree are left unchanged.
  if (!ok || files.empty()) return false;
  fileList_ = std::move(files);
  return BuildTree();
}

bool OpenDicomDir::OnCopyInfo() { return PR_NotepadExeOpenString(TW_Options().tempFolder, tags_.Text()); }

void TW_SetOpenDicomDirView(TW_OPENDICOMDIRVIEW view) { g_view = std::move(view); }

// With no view installed, the browser only runs OnInitDialog, which can load a requested item, and
// returns its result, or IDCANCEL when none was set.
int TW_RunOpenDicomDir(OpenDicomDir* browser) {
  if (!browser) return IDCANCEL;
  if (g_view) return g_view(browser);
  browser->OnInitDialog();
  return browser->Result() ? browser->Result() : IDCANCEL;
}

// Without a request the user picks a folder first, and a cancel returns null. Only an IDOK result
// with no target returns the new document; loading into a target returns null even on success.
CDrawDoc* TW_DlgOpenDicomDir(CString* folder, CDrawSet* target, bool keepOpen, bool fullTree,
                             const DICOMLOADREQ* request, bool interactive) {
  CString chosen = folder ? *folder : CString();
  if (!request && !TW_SpecifyFolder(&chosen)) return nullptr;
  if (!request && folder) *folder = chosen;
  OpenDicomDir browser(chosen, folder, target, keepOpen, fullTree, request, false, interactive);
  const int result = TW_RunOpenDicomDir(&browser);
  return result == IDOK && !target ? browser.NewDocument() : nullptr;
}
