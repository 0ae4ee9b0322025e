// The CT DICOM file extractor: its record, the extraction and the dialog's runner.
#include "DicomExtractorCT.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "AppOptions.h"
#include "DocMessages.h"
#include "DocumentFolder.h"
#include "OpenDicomDir.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "dicom/DicomFolders.h"
#include "paths/FilePaths.h"

// The dialog's modality labels; settings.modality holds an index into them, and the choice field
// gets all five.
const wchar_t* const kDicomExtractorModalities[5] = {L"All", L"MRI", L"CT", L"PET", L"Ultrasound"};

namespace {

// Empty until TW_SetDicomExtractorView is called; TW_DlgDicomExtractorCT then falls back to
// promptView.
TW_DICOMEXTRACTORVIEW g_view;

// Builds the fields in a fixed order and reads them back by position (0 to 7), so adding or
// reordering a field means changing both. On cancel the settings are left untouched.
bool promptView(DicomExtractorCTSettings* s) {
  std::vector<twk::PromptField> fields = {
      twk::PromptField::string(L"Source folder:", s->sourceFolder),
      twk::PromptField::string(L"Target folder:", s->targetFolder),
      twk::PromptField::check(L"Patients with studies separated by at least", s->separatedStudies),
      twk::PromptField::integer(L"months", s->months),
      twk::PromptField::check(L"Volumes contain between", s->sliceRange),
      twk::PromptField::integer(L"slices (least)", s->minSlices),
      twk::PromptField::integer(L"slices (most)", s->maxSlices),
      twk::PromptField::choice(L"Modalities", {kDicomExtractorModalities, kDicomExtractorModalities + 5}, s->modality),
  };
  if (!twk::ui().askValues(L"Dicom File Extractor", fields)) return false;
  s->sourceFolder = fields[0].text;
  s->targetFolder = fields[1].text;
  // Check fields come back as numbers; any nonzero value counts as checked.
  s->separatedStudies = fields[2].number != 0;
  s->months = int(fields[3].number);
  s->sliceRange = fields[4].number != 0;
  s->minSlices = int(fields[5].number);
  s->maxSlices = int(fields[6].number);
  s->modality = int(fields[7].number);
  return true;
}

// Zeroes the buffer first, so a copied name always ends in a zero. A name of 1024 or more
// characters is refused and the buffer stays all zero; at most 1023 characters fit.
bool copyFolder(wchar_t (&field)[1024], const CString& folder) {
  std::memset(field, 0, sizeof field);
  if (folder.GetLength() >= 1024) return false;
  std::wmemcpy(field, folder.GetString(), size_t(folder.GetLength()));
  return true;
}

}  // namespace

// The defaults are read from the options only on the first call. Later changes to the load or temp
// folder options do not reach the settings kept here.
DicomExtractorCTSettings& TW_DicomExtractorCTSettings() {
  static DicomExtractorCTSettings settings;
  static bool initialised = false;
  if (!initialised) {
    settings.sourceFolder = TW_Options().dcmLoadFolder;
    settings.targetFolder = PR_JoinPath(TW_Options().tempFolder, L"CTextract");
    initialised = true;
  }
  return settings;
}

// Values are checked in order (months, then least slices, then most slices), and only the first
// one out of range is reported, with its own bounds. For example, a minSlices of 0 gives "between
// 1 and 10000".
bool TW_DicomExtractorAccept(const DicomExtractorCTSettings& s) {
  const struct {
    int value, low, high;
  } ranges[] = {{s.months, 0, 1000}, {s.minSlices, 1, 10000}, {s.maxSlices, 1, 10000}};
  for (const auto& r : ranges)
    if (r.value < r.low || r.value > r.high) {
      twk::ui().messageBox(FmtStr(L"Please enter an integer between %d and %d.", r.low, r.high), L"Tarnwick",
                           MB_OK | MB_ICONEXCLAMATION);
      return false;
    }
  return true;
}

bool TW_FillDicomExtractor(const DicomExtractorCTSettings& s, VA_DICOMFILEEXTRACTOR* record) {
  if (!record) return false;
  // The record is cleared before it is filled, so fields not set below, such as listFiles, are
  // zero.
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  if (!copyFolder(record->sourceFolder, s.sourceFolder) || !copyFolder(record->targetFolder, s.targetFolder)) {
    twk::doc::message(L"TW_DlgDicomExtractorCT", L"Folder names are limited to 1023 characters");
    return false;
  }
  record->separatedStudies = s.separatedStudies ? 1 : 0;
  record->months = s.months;
  record->sliceRange = s.sliceRange ? 1 : 0;
  record->minSlices = s.minSlices;
  record->maxSlices = s.maxSlices;
  record->modality = 0;
  return true;
}

bool TW_ExtractDICOMfilesCT(const VA_DICOMFILEEXTRACTOR* record) {
  const wchar_t* fn = L"TW_ExtractDICOMfilesCT";
  if (!record) return false;
  // wcsnlen reads at most 1024 characters, so a buffer without a terminating zero is not read past
  // its end.
  const CString source(record->sourceFolder, int(wcsnlen(record->sourceFolder, 1024)));
  const CString target(record->targetFolder, int(wcsnlen(record->targetFolder, 1024)));
  if (target.IsEmpty()) {
    twk::doc::message(fn, L"Target folder should be specified");
    return false;
  }
  // Compared as folders on disk, under any spelling.
  if (PR_SameFile(source, target)) {
    twk::doc::message(fn, L"Source and Target folders should be different");
    return false;
  }
  // Emptying a target that holds the source, or extracting into the source itself, would lose files.
  if (PR_FoldersSameOrNested(source, target)) {
    twk::doc::message(fn, L"Source and Target folders should not lie one inside the other");
    return false;
  }
  OpenDicomDir browser(source, nullptr, nullptr, false, true, nullptr, false, true);
  // If the source tree cannot be built, the call returns before anything in the target is deleted.
  if (!browser.OnInitDialog()) return false;
  const VA_DICOMTREE& tree = browser.Tree();
  const int64_t n = int64_t(tree.items.size());
  // The target's files go, and the folders the extraction writes into (an earlier extraction's
  // patients, or studies of a single patient), so that no series folder holds two series.
  twk::files::TargetFiles taken(fn, target);
  taken.DeleteFilesIn(target);
  // With several patients, PATIENT_1 to PATIENT_n are scheduled for deletion; with one, STUDY_1 to
  // STUDY_k, where k is that patient's child count. For example, n = 3 gives PATIENT_1 to
  // PATIENT_3.
  if (!record->listFiles) {
    if (n > 1) {
      for (int64_t p = 1; p <= n; ++p) taken.DeleteTree(PR_JoinPath(target, FmtStr(L"PATIENT_%lld", (long long)p)));
    } else if (n == 1) {
      for (int s = 1; s <= tree.items[0]->NumChildren(); ++s) taken.DeleteTree(PR_JoinPath(target, FmtStr(L"STUDY_%d", s)));
    }
  }
  // Nothing is deleted unless the user agrees; a failed deletion stops the extraction.
  if (!taken.Ask() || !taken.Delete()) return false;
  if (!PR_FolderExists(target) && !PR_ClearExistingFolderOrCreateNew(target, true)) return false;
  twk::ProgressGuard progress(L"Extracting DICOM files for the individual patients", true);
  bool ok = true;
  // Stops at the first patient that fails or when progress reports a stop; files already written
  // stay. The last argument is true exactly when the PATIENT_ folders were chosen above.
  for (int64_t i = 0; i < n && ok; ++i) {
    ok = progress.Step(i, n, 1, 98) &&
         VA_ExtractPatientDicoms(record, &tree, tree.items[size_t(i)].get(), n > 1);
  }
  return ok;
}

// Passing an empty function restores the default prompt.
void TW_SetDicomExtractorView(TW_DICOMEXTRACTORVIEW view) { g_view = std::move(view); }

bool TW_DlgDicomExtractorCT() {
  DicomExtractorCTSettings& remembered = TW_DicomExtractorCTSettings();
  // The settings are edited as a copy, so a cancel leaves the remembered ones unchanged.
  DicomExtractorCTSettings settings = remembered;
  const TW_DICOMEXTRACTORVIEW& view = g_view ? g_view : TW_DICOMEXTRACTORVIEW(promptView);
  // After a refused value, the view is shown again with the values the user entered.
  for (;;) {
    if (!view(&settings)) return false;
    if (TW_DicomExtractorAccept(settings)) break;
  }
  remembered = settings;
  VA_DICOMFILEEXTRACTOR record;
  // The extraction's result is ignored; returning true only means the dialog ended with OK.
  if (TW_FillDicomExtractor(settings, &record)) TW_ExtractDICOMfilesCT(&record);
  return true;
}
