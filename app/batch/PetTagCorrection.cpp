// The PET header correction of a loaded dynamic volume and the jobs that load, correct and write
// one case or a folder of cases.
#include "PetTagCorrection.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "AppOptions.h"
#include "BatchDocuments.h"
#include "BatchFolders.h"
#include "DicomLoad.h"
#include "DocMessages.h"
#include "DocumentFolder.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "OpenDicomDir.h"
#include "Prompts.h"
#include "TextCodec.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "dicom/DicomFolders.h"
#include "dicom/DicomRecords.h"
#include "paths/FilePaths.h"

namespace twk::batch {
namespace {

namespace fs = std::filesystem;

// Standard DICOM (group, element) tags, read from the reference header or written into every
// slot's header below.
constexpr uint32_t kSeriesInstanceUid = TWKDCM_TAG(0x0020, 0x000E);
constexpr uint32_t kSeriesDescription = TWKDCM_TAG(0x0008, 0x103E);
constexpr uint32_t kStudyDescription = TWKDCM_TAG(0x0008, 0x1030);
constexpr uint32_t kRadiopharmaceuticalSequence = TWKDCM_TAG(0x0054, 0x0016);
constexpr uint32_t kRadiopharmaceutical = TWKDCM_TAG(0x0018, 0x0031);
constexpr uint32_t kTotalDose = TWKDCM_TAG(0x0018, 0x1074);
constexpr uint32_t kStartTime = TWKDCM_TAG(0x0018, 0x1072);
constexpr uint32_t kStudyDate = TWKDCM_TAG(0x0008, 0x0020);
constexpr uint32_t kSeriesTime = TWKDCM_TAG(0x0008, 0x0031);
constexpr uint32_t kFrameDuration = TWKDCM_TAG(0x0018, 0x1242);
constexpr uint32_t kImageType = TWKDCM_TAG(0x0008, 0x0008);
constexpr uint32_t kModelName = TWKDCM_TAG(0x0008, 0x1090);
constexpr uint32_t kImagesInAcquisition = TWKDCM_TAG(0x0020, 0x1002);
constexpr uint32_t kTimeSlices = TWKDCM_TAG(0x0054, 0x0101);
constexpr uint32_t kSeriesType = TWKDCM_TAG(0x0054, 0x1000);
constexpr uint32_t kRandomsCorrection = TWKDCM_TAG(0x0054, 0x1100);
constexpr uint32_t kAttenuationCorrection = TWKDCM_TAG(0x0054, 0x1101);
constexpr uint32_t kScatterCorrection = TWKDCM_TAG(0x0054, 0x1105);
constexpr uint32_t kScatterFraction = TWKDCM_TAG(0x0054, 0x1323);
constexpr uint32_t kContentTime = TWKDCM_TAG(0x0008, 0x0033);

// Seconds in a day, used to wrap frame start times carried past midnight.
constexpr double kDaySeconds = 86400.0;

// Lets HeaderPtr free a header through the DICOM library's own delete call when it leaves scope.
struct HeaderDeleter {
  void operator()(DCMFF* header) const { TWKDCM_DeleteFF(&header); }
};
using HeaderPtr = std::unique_ptr<DCMFF, HeaderDeleter>;

// Function names used as the titles of this file's messages.
const wchar_t* kCorrection = L"PerformTagCorrection";
const wchar_t* kSingle = L"TW_FixDicomTagsPerNIHinstruc";
const wchar_t* kBatch = L"TW_BatchFixDicomTagsPerNIHinstruc";

// The rows of the table that write one header; the first failure names its tag.
bool correctHeader(DCMFF* h, int index, const std::string& description, double acquisition, int depth, int times,
                   const std::string& uid) {
  // Shows the message and returns false, so each failed write below both reports the tag and ends
  // the correction.
  auto fail = [](const wchar_t* text) {
    twk::doc::message(kCorrection, text);
    return false;
  };
  // index is the 1-based slot number the caller passes (k + 1).
  TWKDCM_SetImageIndex(h, index);
  // Study and series descriptions get the same text: the reference series description with its
  // tracer category appended.
  if (!TWKDCM_SetString(h, kStudyDescription, description.c_str())) return fail(L"unable to set TAG_STUDY_DESCRIPTION");
  if (!TWKDCM_SetString(h, kSeriesDescription, description.c_str())) return fail(L"unable to set TAG_SERIES_DESCRIPTION");
  // Every slice of one frame gets the same acquisition time, which is the frame's start in seconds
  // of the day.
  if (!TWKDCM_SetAcquisitionTime(h, acquisition)) return fail(L"unable to set TAG_ACQUISTION_TIME");
  if (!TWKDCM_SetString(h, kImageType, "ORIGINAL\\PRIMARY\\DYNAMIC\\AC")) return fail(L"unable to set TAG_IMAGE_TYPE");
  if (!TWKDCM_SetString(h, kModelName, "Biograph_mMR")) return fail(L"unable to set TAG_MANUFACTURER_MODEL_NAME");
  // depth is the slice count per frame and times is the frame count of the whole volume.
  if (!TWKDCM_SetInt(h, kImagesInAcquisition, depth)) return fail(L"unable to set TAG_IMAGES_IN_ACQUISITION");
  if (!TWKDCM_SetInt(h, kTimeSlices, times)) return fail(L"unable to set TAG_NUMBER_OF_TIME_SLICES ");
  if (!TWKDCM_SetString(h, kSeriesType, "DYNAMIC\\IMAGE")) return fail(L"unable to set TAG_SERIES_TYPE");
  if (!TWKDCM_SetString(h, kRandomsCorrection, "DLYD")) return fail(L"unable to set TAG_RANDOMS_CORRECTION_METHOD");
  if (!TWKDCM_SetString(h, kAttenuationCorrection, "measured")) return fail(L"unable to set TAG_ATTENUATION_CORRECTION_METHOD");
  if (!TWKDCM_SetString(h, kScatterCorrection, "Model-based")) return fail(L"unable to set TAG_SCATTER_CORRECTION_METHOD");
  // The UID written is the one read from slot 0, so every slot carries the reference's series UID.
  if (!TWKDCM_SetString(h, kSeriesInstanceUid, uid.c_str())) return fail(L"unable to set TAG_SERIES_INSTANCE_UID");
  // These two elements are removed without checking whether they were present.
  TWKDCM_RemoveElement(h, kScatterFraction);
  TWKDCM_RemoveElement(h, kContentTime);
  return true;
}

// The header of slot k, and the file it was read from (for messages).
HeaderPtr headerAt(CVol* vol, int64_t k) { return HeaderPtr(VA_DicomRecGetHeader(vol->dicom[k])); }
// Returns an empty path when the slot has no record, so the messages can still be formatted.
CString fileAt(CVol* vol, int64_t k) { return vol->dicom[k] ? vol->dicom[k]->filePath : CString(); }

// The target's files and the subfolders the job writes (the copied tree, or each case's folder)
// deleted after the question that counts them, the last step before the job writes; then its work
// folder, made fresh in the target ("FixTagTempDir", or "FixTagTempDir_2", ... beside a folder of
// that name) and removed on every way out.
bool prepareTarget(const wchar_t* fn, const CString& target, const std::vector<CString>& outputs,
                   std::unique_ptr<twk::files::ScratchFolder>* work) {
  // The target's own files and each listed output tree are registered for deletion, so a single
  // question counts them all.
  twk::files::TargetFiles taken(fn, target);
  taken.DeleteFilesIn(target);
  for (const CString& output : outputs) taken.DeleteTree(output);
  // Nothing is deleted until the question is answered Yes, and a failed deletion also ends the
  // job.
  if (!taken.Ask() || !taken.Delete()) return false;
  *work = std::make_unique<twk::files::ScratchFolder>(fn, target, L"FixTagTempDir");
  // The work folder is created only after the deletion, so it is never among what was removed; its
  // Ready result becomes this step's result.
  return (*work)->Ready();
}

// The 4D volume holding file loaded through the DICOM tree browser into a new document, or null.
CDrawDoc* loadVolumeHolding(const CString& folder, const CString& file, bool interactive) {
  DICOMLOADREQ request;
  // Builds a request for the 4D volume holding file; if the request fails, null is returned
  // without opening the browser.
  if (!TW_SetDicomLoadRequest(&request, file, DICOMLOAD_4D, true)) return nullptr;
  OpenDicomDir browser(folder, nullptr, nullptr, false, false, &request, false, interactive);
  // Only OK yields the browser's new document; any other result gives null.
  return TW_RunOpenDicomDir(&browser) == IDOK ? browser.NewDocument() : nullptr;
}

// The single STUDY folder of output/PATIENT_1 renamed to STUDY_1.
bool settleStudyFolder(const wchar_t* fn, const CString& output) {
  // The output must hold PATIENT_1 with exactly one study subfolder beneath it.
  const CString patient = PR_JoinPath(output, L"PATIENT_1");
  const std::vector<CString> studies = PR_ListSubfoldersInFolder(false, patient, false);
  if (studies.size() != 1) {
    twk::doc::message(fn, L"A single STUDY subfoder is expected");
    return false;
  }
  const CString& study = studies[0];
  const CString wanted = PR_JoinPath(patient, L"STUDY_1");
  // A study folder already named STUDY_1 is left as it is.
  if (PR_SameFile(study, wanted)) return true;
  std::error_code error;
  // The rename reports through error instead of throwing, and any error makes the step fail.
  fs::rename(fs::path(twk::pathToNative(study)), fs::path(twk::pathToNative(wanted)), error);
  return !error;
}

// Today's date on the local clock, "YYYY-MM-DD".
CString currentDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct tm from the current time.
  localtime_r(&now, &local);
  char text[16];
  // Sixteen bytes hold the ten characters of "YYYY-MM-DD" plus the terminator.
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return CString::fromUtf8(text);
}

// The batch's folders, remembered until exit.
CString& rememberedSource() {
  // These function-local statics start empty on first use and keep the last confirmed folders for
  // later batches in the same run.
  static CString folder;
  return folder;
}
CString& rememberedTarget() {
  static CString folder;
  return folder;
}

}  // namespace

void GetTracerCategory(const wchar_t* radiopharmaceutical, CString* out) {
  static const struct {
    const wchar_t* key;
    const wchar_t* category;
  } kTable[] = {{L"PIB", L"Amyloid_PIB"},
                {L"Florbetaben", L"Amyloid_Florbetaben"},
                {L"MK6240", L"Tau_MK6240"},
                {L"PI2620", L"Tau_PI2620"}};
  // Without an output there is nothing to set; a null radiopharmaceutical reads as empty and ends
  // as "Unknown".
  if (!out) return;
  const std::wstring text = radiopharmaceutical ? radiopharmaceutical : L"";
  // The first row whose key occurs anywhere in the text wins, and the match is case-sensitive. For
  // example, "[18F]PI2620" gives "Tau_PI2620", while "pib" gives "Unknown".
  for (const auto& row : kTable)
    if (text.find(row.key) != std::wstring::npos) {
      *out = row.category;
      return;
    }
  *out = L"Unknown";
}

bool PerformTagCorrection(const CString& caseId, CVol* vol, CString* log) {
  if (!vol || !vol->frame) return false;
  const int depth = vol->D(), times = vol->T();
  // The volume must hold a header record for each of its depth x times slots (the product is
  // computed in 64 bits), and slot 0 must exist as the reference.
  if (!vol->dicom || vol->numDicom < int64_t(depth) * times || !vol->dicom[0]) {
    twk::doc::message(kCorrection, L"DICOM headers are not present");
    return false;
  }
  const CString firstFile = fileAt(vol, 0);
  // Slot 0 is the reference: its UID, description, tracer, date, dose, start time and series time
  // stand for the whole volume.
  HeaderPtr reference = headerAt(vol, 0);
  CString uid, description, radiopharmaceutical;
  if (!reference || !TWKDCM_GetString(reference.get(), kSeriesInstanceUid, &uid)) {
    twk::doc::message(kCorrection, L"unable to get Series Instance UID");
    return false;
  }
  if (!TWKDCM_GetString(reference.get(), kSeriesDescription, &description)) {
    twk::doc::message(kCorrection, L"unable to get Series Description");
    return false;
  }
  if (!TWKDCM_GetSequenceString(reference.get(), kRadiopharmaceuticalSequence, 0, kRadiopharmaceutical,
                                &radiopharmaceutical)) {
    twk::doc::message(kCorrection, L"Unnable to obtain Radiopharmaceutical DICOM info");
    return false;
  }
  CString category;
  GetTracerCategory(radiopharmaceutical, &category);
  // For example, description "Dynamic" and tracer "PIB" give "Dynamic Amyloid_PIB". Both strings
  // are narrowed to code page 1252 for the header writes.
  const std::string newDescription = twk::toCodePage1252((description + L" " + category).wstr());
  const std::string narrowUid = twk::toCodePage1252(uid.wstr());

  CString studyDate, dose, startTime, seriesTimeText;
  if (!TWKDCM_GetString(reference.get(), kStudyDate, &studyDate)) {
    twk::doc::message(kCorrection, FmtStr(L"Study Date is missing in %s", (const wchar_t*)firstFile));
    return false;
  }
  // Dose and start time are optional: when missing or empty they are logged as "none" and do not
  // stop the correction.
  if (!TWKDCM_GetSequenceString(reference.get(), kRadiopharmaceuticalSequence, 0, kTotalDose, &dose) || dose.IsEmpty())
    dose = L"none";
  if (!TWKDCM_GetSequenceString(reference.get(), kRadiopharmaceuticalSequence, 0, kStartTime, &startTime) ||
      startTime.IsEmpty())
    startTime = L"none";
  if (log) {
    // The row's columns follow the header the batch writes: ID, study date, category, dose and
    // start time, with the series time added further down.
    log->AppendFormat(L"%s\t%s\t", (const wchar_t*)caseId, (const wchar_t*)studyDate);
    log->AppendFormat(L"%s\t", (const wchar_t*)category);
    log->AppendFormat(L"%s\t", (const wchar_t*)dose);
    log->AppendFormat(L"%s\t", (const wchar_t*)startTime);
  }
  double start = 0;
  // The series time is needed twice: as text for the log and as seconds of the day, which becomes
  // the first frame's start.
  if (!TWKDCM_GetString(reference.get(), kSeriesTime, &seriesTimeText) ||
      !TWKDCM_GetTimeSeconds(reference.get(), kSeriesTime, &start)) {
    twk::doc::message(kCorrection, FmtStr(L"Series Time is missing in %s", (const wchar_t*)firstFile));
    return false;
  }
  if (log) log->AppendFormat(L"%s\n", (const wchar_t*)seriesTimeText);
  // The reference header is freed before the loop reads the slots again.
  reference.reset();

  for (int t = 0; t < times; ++t) {
    for (int z = 0; z < depth; ++z) {
      // Slots are frame-major, k = t x depth + z; with depth 50, frame 2 slice 3 is slot 103.
      const int64_t k = int64_t(t) * depth + z;
      HeaderPtr header = vol->dicom[k] ? headerAt(vol, k) : nullptr;
      if (!header) {
        twk::doc::message(kCorrection, L"DICOM headers are not present");
        return false;
      }
      if (!correctHeader(header.get(), int(k + 1), newDescription, start, depth, times, narrowUid)) return false;
      // Stores the corrected header back into the slot's record; a failure here ends the
      // correction without a message of its own.
      if (!VA_DicomRecSetHeader(vol->dicom[k], header.get())) return false;
    }
    const int64_t first = int64_t(t) * depth;
    // The frame duration, in milliseconds, is read from the frame's first slice after that slice's
    // correction.
    HeaderPtr header = headerAt(vol, first);
    int64_t duration = 0;
    if (!header || !TWKDCM_GetInt(header.get(), kFrameDuration, &duration)) {
      twk::doc::message(kCorrection,
                        FmtStr(L"Actual Frame Duration is missing in %s", (const wchar_t*)fileAt(vol, first)));
      return false;
    }
    // A time carried past midnight starts the next day: DICOM times stay below 24 h.
    start = std::fmod(start + double(duration) * 0.001, kDaySeconds);
    // fmod keeps the sign of its first argument, so a negative result is moved back into the day.
    // For example, start 86340 s plus 120000 ms gives 86460, which wraps to 60 s.
    if (start < 0) start += kDaySeconds;
  }
  return true;
}

bool TW_FixDicomTagsPerNIHinstruc() {
  // The source starts from the DICOM load folder in the options; the target starts empty.
  CString source = TW_Options().dcmLoadFolder, target;
  if (!TW_SpecifyTwoFolders(L"Source Folder", L"Target Folder", &source, &target, true)) return false;
  if (!RefuseOverlappingFolders(kSingle, source, target)) return false;
  const CString file = VA_FindOneDicomFileInFolder(source, true);
  // An empty result ends the job with no message here.
  if (file.IsEmpty()) return false;
  // Only the document this job opens is closed: the user's own stay as they are.
  const DocumentScope loaded(loadVolumeHolding(source, file, true));
  if (!loaded.get()) {
    twk::doc::message(kSingle, L"4D volume is required");
    return false;
  }
  CDrawSet* set = loaded.get()->GetActiveSet();
  CVol* vol = set ? set->GetBaseVol() : nullptr;
  // The single job requires a real-valued volume; the frame and header checks are left to
  // PerformTagCorrection.
  if (!vol || !vol->IsReal()) {
    twk::doc::message(kSingle, L"Real valued volume is required");
    return false;
  }
  CString unused;
  // The case ID is empty and the log row is discarded.
  if (!PerformTagCorrection(L"", vol, &unused)) return false;
  // The corrected volume is ready to be written: only now is the target emptied, with the tree an
  // earlier run wrote into it.
  std::unique_ptr<twk::files::ScratchFolder> work;
  // Besides the target's own files, only an earlier run's PATIENT_1 tree is registered.
  if (!prepareTarget(kSingle, target, {PR_JoinPath(target, L"PATIENT_1")}, &work)) return false;
  if (!CVol::SaveToDicom(vol, true, PR_JoinPath(work->Path(), L"SaveName.ima"), nullptr, false, true, false, true, true))
    return false;
  // The files saved into the work folder are sorted into the DICOM tree under the target.
  if (!VA_DicomTreeToFolders(work->Path(), target, false, true)) return false;
  // The work folder is removed before the study folder is renamed, leaving only the tree in the
  // target.
  work.reset();
  return settleStudyFolder(kSingle, target);
}

bool TW_BatchFixDicomTagsPerNIHinstruc(CString* logOut) {
  // Both prompts start from the folders confirmed by the previous batch, if there was one.
  CString source = rememberedSource(), target = rememberedTarget();
  if (!TW_SpecifyTwoFolders(L"Source Folder", L"Target Folder", &source, &target, true)) return false;
  // The folders are remembered as soon as they are confirmed, even if the batch then fails.
  rememberedSource() = source;
  rememberedTarget() = target;
  bool succeeded = false;
  std::unique_ptr<twk::files::ScratchFolder> work;
  std::unique_ptr<twk::ProgressGuard> progress;
  // Every unsuccessful end says so after its own message.
  struct Outcome {
    bool* succeeded;
    std::unique_ptr<twk::ProgressGuard>* progress;
    // Because outcome is declared after work and progress, it is destroyed first. The progress bar
    // is therefore still alive to be ended, and the failure note follows any message the early
    // return showed.
    ~Outcome() {
      if (*progress) (*progress)->End();
      if (!*succeeded) twk::doc::information(L"Batch processing failure");
    }
  } outcome{&succeeded, &progress};
  (void)outcome;
  if (!RefuseOverlappingFolders(kBatch, source, target)) return false;
  const std::vector<CString> cases = PR_ListSubfoldersInFolder(false, source, false);
  if (cases.empty()) {
    twk::doc::message(kBatch, FmtStr(L"No subfolders of %s were found", (const wchar_t*)source));
    return false;
  }
  // The log opens with the date, the case count and both folders, then the column header that
  // PerformTagCorrection's rows fill.
  CString log = FmtStr(L"Processed on %s\n", (const wchar_t*)currentDate());
  log.AppendFormat(L"Number of cases : %u\n", unsigned(cases.size()));
  log.AppendFormat(L"Source folder : %s\nOutput folder : %s\n\n", (const wchar_t*)source, (const wchar_t*)target);
  log += L"ID\tStudyDate\tRadiopharmaceutical\tRadionuclideTotalDose\tRadiopharmaceuticalStartTime\tSeriesTime\n";
  progress = std::make_unique<twk::ProgressGuard>(L"Batch fix DICOM tags per NIH instructions", true);
  const int n = int(cases.size());
  for (int i = 0; i < n; ++i) {
    const CString& folder = cases[size_t(i)];
    // Progress is reported for each case before its work starts.
    PR_SendMessageInterval(1, 98, i, n, true);
    const CString file = VA_FindOneDicomFileInFolder(folder, false);
    if (file.IsEmpty()) {
      twk::doc::message(kBatch, FmtStr(L"Unable to locate DICOM file in folder %s", (const wchar_t*)folder));
      return false;
    }
    // The case's document closes on every way out, No at the question about the target included.
    const DocumentScope loaded(loadVolumeHolding(folder, file, false));
    CDrawDoc* doc = loaded.get();
    // A cancelled or failed load ends the batch without a message of its own.
    if (!doc) return false;
    CDrawSet* set = doc->GetActiveSet();
    CVol* vol = set ? set->GetBaseVol() : nullptr;
    // Unlike the single job, the batch requires a real 4D volume.
    if (!vol || !vol->IsReal4D()) {
      twk::doc::message(kBatch, FmtStr(L"Real value 4D volume is not present in %s", (const wchar_t*)folder));
      return false;
    }
    // The case folder's name is the case ID, used both in the log and as the name of its output
    // folder.
    const CString caseId = PR_GetFileTitleName(folder);
    if (!PerformTagCorrection(caseId, vol, &log)) return false;
    // The first corrected case is the first to write: only then is the target emptied, with the
    // case folders an earlier run wrote (a source without cases, or a first case that cannot be
    // corrected, leaves it as it was).
    if (!work) {
      std::vector<CString> outputs;
      // Every case's output folder is registered, including the cases the loop has not reached
      // yet, so one question covers the whole run.
      for (const CString& one : cases) outputs.push_back(PR_JoinPath(target, PR_GetFileTitleName(one)));
      if (!prepareTarget(kBatch, target, outputs, &work)) return false;
    }
    // The work folder is emptied before each save, so the tree copied holds only this case's
    // files.
    if (!work->Clear()) return false;
    if (!CVol::SaveToDicom(vol, true, PR_JoinPath(work->Path(), L"SaveName.ima"), nullptr, false, true, false, true, false)) {
      twk::doc::message(kBatch, FmtStr(L"Failed to save corrected volume from %s", (const wchar_t*)folder));
      return false;
    }
    const CString output = PR_JoinPath(target, caseId);
    std::error_code error;
    // create_directory returns false for a folder that already exists, so a case folder still in
    // place ends the batch.
    if (!fs::create_directory(fs::path(twk::pathToNative(output)), error) || error) {
      twk::doc::message(kBatch, CString(L"Unable to create a folder : ") + output);
      return false;
    }
    if (!VA_DicomTreeToFolders(work->Path(), output, false, false)) return false;
    if (!work->Clear()) return false;
    // The study folder of each case's tree is renamed to STUDY_1.
    if (!settleStudyFolder(kBatch, output)) return false;
  }
  progress->End();
  if (logOut) *logOut = log;
  PR_NotepadExeOpenString(TW_Options().tempFolder, log);
  // succeeded is set last, so the guard's failure note appears only after early returns.
  succeeded = true;
  return true;
}

}  // namespace twk::batch
