// Diffusion folder batches: chosen b-values kept in a DICOM folder or in copies of saved documents.
#include "DiffusionBatch.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "AppOptions.h"
#include "BatchDocuments.h"
#include "BatchFolders.h"
#include "DocMessages.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "FilePickers.h"
#include "ImageOpen.h"
#include "PfHolder.h"
#include "Prompts.h"
#include "TwkMem.h"
#include "DocumentFolder.h"
#include "TwkUi.h"
#include "UiDetails.h"
#include "Vol.h"
#include "dicom/DicomFolders.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"

namespace twk::batch {
namespace {

bool sameValue(double a, double b) { return std::fabs(a - b) < 1e-100; }

bool contains(const std::vector<double>& values, double v) {
  return std::any_of(values.begin(), values.end(), [v](double x) { return sameValue(x, v); });
}

// The user's list parsed into integers, ascending; false on Cancel, and, said under fn, on text that
// is not a list of integers or on an empty list (the job ends with nothing to keep).
bool askValues(const wchar_t* fn, const CString& caption, const std::vector<double>& offered, std::vector<int>* chosen) {
  CString text = TW_FormatIntegerList(offered.data(), int(offered.size()));
  if (!TW_SpecifyStr(caption, &text)) return false;
  twk::PfHolder<int> values;
  int count = 0;
  const bool parsed = PR_ExtractIntegers(text, &values.p, &count);
  chosen->assign(values.get(), values.get() + (parsed ? count : 0));
  std::sort(chosen->begin(), chosen->end());
  if (chosen->empty()) {
    twk::doc::message(fn, CString(L"No b-value is specified : ") + text);
    return false;
  }
  return true;
}

// The first specified value that no file holds, named; true when all are present.
bool allPresent(const wchar_t* fn, const std::vector<int>& chosen, const std::vector<double>& present) {
  for (int v : chosen)
    if (!contains(present, double(v))) {
      twk::doc::message(fn, FmtStr(L"Specified b-value = %u is not present in any files", unsigned(v)));
      return false;
    }
  return true;
}

// The b-value of each time point of the document's 4D working volume, which must vary the b-value.
bool documentBvalues(const wchar_t* fn, CDrawDoc* doc, const CString& path, CVol** vol, std::vector<double>* values) {
  CDrawSet* set = doc->GetActiveSet();
  CVol* roi = nullptr;
  *vol = nullptr;
  if (!set || !set->WorkVolNonROIandROI(false, true, false, vol, &roi) || !*vol) return false;
  if (!(*vol)->dyn || (*vol)->GetDynType() != DYN_BVALUE) {
    twk::doc::message(fn, FmtStr(L"%s in %s", L"Invalid Dynamic dimension", (const wchar_t*)path));
    return false;
  }
  values->clear();
  for (int t = 0; t < (*vol)->T(); ++t) values->push_back((*vol)->dyn[t].bValue);
  return true;
}

}  // namespace

CString TW_FormatIntegerList(const double* values, int count) {
  CString text;
  for (int i = 0; i < count; ++i) text.AppendFormat(L" %u ", unsigned(std::floor(values[i] + 0.5)));
  return text;
}

void TW_SplitCommonValues(double* values, int* count, double* uncommon, int* uncommonCount, const double* other,
                          int otherCount) {
  auto addUncommon = [&](double v) {
    for (int k = 0; k < *uncommonCount; ++k)
      if (sameValue(uncommon[k], v)) return;
    uncommon[(*uncommonCount)++] = v;
  };
  auto inOther = [&](double v) {
    for (int k = 0; k < otherCount; ++k)
      if (sameValue(other[k], v)) return true;
    return false;
  };
  int kept = 0;
  for (int i = 0; i < *count; ++i) {
    if (inOther(values[i])) values[kept++] = values[i];
    else addUncommon(values[i]);
  }
  *count = kept;
  for (int k = 0; k < otherCount; ++k) {
    bool common = false;
    for (int i = 0; i < kept && !common; ++i) common = sameValue(values[i], other[k]);
    if (!common) addUncommon(other[k]);
  }
}

bool TW_BM1b_ExtractSpecifiedBvaluesDCM() {
  const wchar_t* fn = L"TW_BM1b_ExtractSpecifiedBvaluesDCM";
  CString folder = TW_Options().dcmLoadFolder;
  if (!TW_SpecifyFolder(&folder)) return false;
  int count = 0;
  twk::PfHolder<double> found(VA_EnumerateAllBvalsInDicomFolder(folder, &count, true));
  if (!found) return false;
  const std::vector<double> present(found.get(), found.get() + count);
  const CString listed = TW_FormatIntegerList(present.data(), int(present.size()));
  std::vector<int> chosen;
  if (!askValues(fn, FmtStr(L"b-values present : %s", (const wchar_t*)listed), present, &chosen)) return false;
  if (!allPresent(fn, chosen, present)) return false;
  // The files of the other b-values are found first and listed in the question's details; a Yes
  // deletes exactly those.
  const std::vector<double> keep(chosen.begin(), chosen.end());
  std::vector<CString> doomed;
  if (!VA_FilesWithNonpresentBvalues(folder, keep.data(), int(keep.size()), false, &doomed, true)) return false;
  twk::files::TargetFiles taken(fn, folder);
  for (const CString& file : doomed) taken.DeleteFile(file);
  if (!taken.RefuseOpenDocuments() ||
      !twk::askYesNoDefaultNoWithDetails(FmtStr(L"Some files in the folder %s will be deleted. Proceed?", (const wchar_t*)folder),
                                         taken.Details()))
    return false;
  return taken.Delete();
}

bool TW_BM1a_ExtractSpecifiedBvaluesTWK(bool show) {
  const wchar_t* fn = L"TW_BM1a_ExtractSpecifiedBvaluesTWK";
  CString source = TW_Options().twkLoadFolder, target = TW_Options().twkSaveFolder;
  if (!TW_SpecifyTwoFolders(L"Source folder", L"Target folder", &source, &target, true)) return false;
  if (foldersOverlap(source, target)) {
    twk::doc::message(fn, L"Source and Target folders should be different");
    return false;
  }
  if (!PR_UsableFolder(target, true)) return false;
  const std::vector<CString> files = PR_ListFilesInFolder(source, L".twk", false, false, false);
  const int fileCount = int(files.size());
  if (fileCount < 1) {
    twk::doc::message(fn, FmtStr(L"Folder %s does not contain TWK documents", (const wchar_t*)source));
    return false;
  }
  if (!PR_CheckUniqueFileTitles(files, true)) return false;

  // Pass 1: the b-values common to every document and those some documents lack.
  std::vector<double> common, uncommon;
  {
    twk::ProgressGuard progress(FmtStr(L"%s : %s", L"Analyzing TWK folder", (const wchar_t*)source), show);
    for (int i = 0; i < fileCount; ++i) {
      if (!PR_SendMessageInterval(1, 98, i, fileCount, show)) return false;  // Esc
      const DocumentScope doc(TW_OpenImageDocument(files[i], false, false));
      if (!doc.get()) return false;
      CVol* vol = nullptr;
      std::vector<double> values;
      if (!documentBvalues(fn, doc.get(), files[i], &vol, &values)) return false;
      for (size_t a = 0; a < values.size(); ++a)
        for (size_t b = a + 1; b < values.size(); ++b)
          if (sameValue(values[a], values[b])) {
            twk::doc::message(fn,
                              FmtStr(L"Repeating b-values are not supported at the moment : %s", files[i].GetString()));
            return false;
          }
      if (i == 0) {
        common = values;
        continue;
      }
      int count = int(common.size()), uncommonCount = int(uncommon.size());
      uncommon.resize(uncommon.size() + common.size() + values.size());
      TW_SplitCommonValues(common.data(), &count, uncommon.data(), &uncommonCount, values.data(), int(values.size()));
      common.resize(size_t(count));
      uncommon.resize(size_t(uncommonCount));
    }
  }
  std::sort(uncommon.begin(), uncommon.end());
  std::vector<double> all = common;
  all.insert(all.end(), uncommon.begin(), uncommon.end());
  std::sort(all.begin(), all.end());
  const CString caption = FmtStr(L"b-values present : common(%s) uncommon(%s)",
                                 (const wchar_t*)TW_FormatIntegerList(common.data(), int(common.size())),
                                 (const wchar_t*)TW_FormatIntegerList(uncommon.data(), int(uncommon.size())));
  std::vector<int> chosen;
  if (!askValues(fn, caption, all, &chosen)) return false;
  if (!allPresent(fn, chosen, all)) return false;
  // Every other question is answered: only now is the target emptied, after its own question.
  if (!ClearTarget(fn, target, false)) return false;

  // Pass 2: each document cropped to the time points of the chosen b-values. Esc stops between
  // documents: the documents written so far stay, the next one is not begun.
  twk::ProgressGuard progress(L"Processing TWK files", show);
  for (int i = 0; i < fileCount; ++i) {
    if (!PR_SendMessageInterval(1, 98, i, fileCount, show)) return false;
    const DocumentScope doc(TW_OpenImageDocument(files[i], false, false));
    if (!doc.get()) return false;
    CVol* vol = nullptr;
    std::vector<double> values;
    if (!documentBvalues(fn, doc.get(), files[i], &vol, &values)) return false;
    std::vector<int32_t> list{0};
    for (int v : chosen)
      for (size_t t = 0; t < values.size(); ++t)
        if (sameValue(values[t], double(v))) {
          list.push_back(int32_t(t));
          ++list[0];
          break;
        }
    // A document that holds none of them would give a document of no time points.
    if (list[0] == 0) {
      twk::doc::message(fn, FmtStr(L"None of the specified b-values is present in %s", files[i].GetString()));
      return false;
    }
    CDrawSet* set = doc.get()->GetActiveSet();
    const CString saved = PR_JoinPath(target, PR_GetFileTitle(files[i]));
    std::unique_ptr<DocumentScope> made;
    for (int l = 0; l < set->NumLayers(); ++l) {
      CDrawVol* layer = set->GetLayer(l);
      CVol* source4 = layer ? layer->vol : nullptr;
      if (!source4 || !source4->frame) continue;
      // Layers of one time point (ROIs, maps) come whole; the others keep the listed time points.
      const int32_t whole[2] = {1, 0};
      const int32_t* times = source4->T() > 1 ? list.data() : whole;
      if (!made) {
        made = std::make_unique<DocumentScope>(TW_CreateDocumentByCrop(saved, source4, nullptr, times, true, false));
        if (!made->get() || !made->get()->GetActiveSet()) return false;
        made->get()->GetActiveSet()->GetLayer(0)->filter = layer->filter;
        continue;
      }
      CDrawSet* newSet = made->get()->GetActiveSet();
      if (!TW_CropToNewLayer(newSet, false, source4->name, source4, nullptr, times, layer->opacity, layer->filter.scheme,
                             int(layer->filter.roiColor), true, false))
        return false;
      newSet->GetLayer(newSet->NumLayers() - 1)->filter = layer->filter;
    }
    if (!made) return false;
    CDrawDoc* out = made->get();
    if (!out->Save(saved, out->GetActiveOrFirstView(), false, false, false)) return false;
  }
  progress.End();
  twk::doc::information(FmtStr(L"Success : %u files were processed", unsigned(fileCount)));
  return true;
}

}  // namespace twk::batch
