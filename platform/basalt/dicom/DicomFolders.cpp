/*
 * Copies, lists, indexes, de-identifies and compares the DICOM files of folders and of trees read
 * from them. Trees come from VA_FolderFullDicomTree, through readTree or directly. selectVolumes
 * applies an extractor's rules to a patient's studies, and imageFiles turns a chosen series into
 * the file paths of its image records. Every copy goes through copyInto, which refuses to
 * overwrite, so two outputs that map to one path fail instead of mixing. Folder-wide passes
 * (DICOMDIR, de-identification, sizes, search) walk filesBelow's sorted list, and
 * VA_DicomTreeToFolders ends by calling VA_WriteDicomDir on its target when asked.
 */
#include "dicom/DicomFolders.h"

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "ArrayHelpers.h"
#include "DicomLists.h"
#include "DicomNesting.h"
#include "TextCodec.h"
#include "OwnedPtrArray.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "dicom/DicomCore.h"
#include "dicom/DicomDirWriter.h"
#include "dicom/DicomRecords.h"
#include "dicom/DicomTree.h"
#include "paths/FilePaths.h"

namespace fs = std::filesystem;
using namespace twk::dcm;

namespace {

fs::path nativePath(const wchar_t* p) { return fs::path(twk::pathToNative(p)); }
fs::path nativePath(const CString& p) { return fs::path(twk::pathToNative(p)); }

// Simple series and sub-series under an item that form a volume.
std::vector<const VA_DICOMTREEITEM*> volumesUnder(const VA_DICOMTREEITEM* item) {
  std::vector<VA_DICOMTREEITEM*> series;
  VA_EnumerateSimpleSeries(item, &series);
  std::vector<const VA_DICOMTREEITEM*> out;
  // A series counts as a volume only when it has a record and a slice depth above zero; the rest
  // are dropped here, so no rule sees them.
  for (const VA_DICOMTREEITEM* i : series)
    if (i->rec && i->rec->seriesDepth > 0) out.push_back(i);
  return out;
}

bool modalityPasses(const VA_DICOMFILEEXTRACTOR& r, const DICOMREC& rec) {
  // Codes 1, 2 and 3 select CT, MR and PT; any other code, 0 included, lets every modality
  // through.
  switch (r.modality) {
    case 1: return rec.modality == L"CT";
    case 2: return rec.modality == L"MR";
    case 3: return rec.modality == L"PT";
    default: return true;
  }
}

bool volumePasses(const VA_DICOMFILEEXTRACTOR& r, const VA_DICOMTREEITEM* series) {
  const DICOMREC& rec = *series->rec;
  if (!modalityPasses(r, rec)) return false;
  // Both bounds are inclusive: with 10 and 200, a series of 200 slices passes and one of 201 does
  // not.
  if (r.sliceRange && (rec.seriesDepth < r.minSlices || rec.seriesDepth > r.maxSlices)) return false;
  return true;
}

// Whether the patient's studies span at least the given number of months (of 30.44 days).
bool studiesSeparated(const VA_DICOMTREEITEM* patient, int months) {
  // Studies without volumes or whose date does not parse are skipped; if none gives a date, first
  // stays above last and the answer is false. Example: dates 61 days apart and 2 months give 61 >=
  // 60.88, so they count as separated.
  int64_t first = INT64_MAX, last = INT64_MIN;
  for (const auto& study : patient->children) {
    std::vector<const VA_DICOMTREEITEM*> volumes = volumesUnder(study.get());
    if (volumes.empty()) continue;
    int64_t days = 0;
    // A study's date is taken from its first volume's record only.
    if (!parseDate(volumes.front()->rec->studyDate.toUtf8(), days)) continue;
    first = std::min(first, days);
    last = std::max(last, days);
  }
  return first <= last && double(last - first) >= double(months) * 30.44;
}

// The volumes of a patient that pass the rules, per study: (study number from 1, volumes).
std::vector<std::pair<int, std::vector<const VA_DICOMTREEITEM*>>> selectVolumes(const VA_DICOMFILEEXTRACTOR& r,
                                                                                 const VA_DICOMTREEITEM* patient) {
  std::vector<std::pair<int, std::vector<const VA_DICOMTREEITEM*>>> out;
  // When the studies are too close together, the whole patient yields nothing, not just the close
  // studies.
  if (r.separatedStudies && !studiesSeparated(patient, r.months)) return out;
  // The study number is the study's position among all the patient's children plus one, so a study
  // left out leaves a gap and the remaining numbers keep their positions.
  for (int s = 0; s < patient->NumChildren(); ++s) {
    std::vector<const VA_DICOMTREEITEM*> chosen;
    for (const VA_DICOMTREEITEM* v : volumesUnder(patient->Child(s)))
      if (volumePasses(r, v)) chosen.push_back(v);
    // With allVolumes off, each study keeps one volume: the one with the most images, slices times
    // time points, computed in 64 bits. Example: 100 x 1 loses to 40 x 3 = 120; on a tie
    // max_element keeps the earlier.
    if (!r.allVolumes && chosen.size() > 1) {
      auto most = std::max_element(chosen.begin(), chosen.end(), [](auto* a, auto* b) {
        return int64_t(a->rec->seriesDepth) * a->rec->seriesTimes < int64_t(b->rec->seriesDepth) * b->rec->seriesTimes;
      });
      chosen = {*most};
    }
    if (!chosen.empty()) out.emplace_back(s + 1, chosen);
  }
  return out;
}

std::vector<CString> imageFiles(const VA_DICOMTREEITEM* item) {
  std::vector<VA_DICOMTREEITEM*> images;
  VA_EnumerateTreeImageItems(item, &images);
  std::vector<CString> files;
  // Image items without a record give no path.
  for (auto* i : images)
    if (i->rec) files.push_back(i->rec->filePath);
  return files;
}

int patientNumber(const VA_DICOMTREE* tree, const VA_DICOMTREEITEM* patient) {
  // The number is the patient's position in the tree from 1; a patient not found there gets 1.
  for (size_t i = 0; i < tree->items.size(); ++i)
    if (tree->items[i].get() == patient) return int(i) + 1;
  return 1;
}

// A copy never writes over a file: two copies into one folder would leave a series mixed.
bool copyInto(const CString& file, const fs::path& folder, const std::string& name, CString& error) {
  std::error_code ec;
  // A failure to create the folder is not reported itself; it shows as the copy's error.
  fs::create_directories(folder, ec);
  // copy_options::none makes copy_file fail when the target exists, which is the no-overwrite
  // rule; the error text names the source and the system message.
  fs::copy_file(nativePath(file), folder / name, fs::copy_options::none, ec);
  if (ec) {
    error = CString(L"Cannot copy ") + file + L" : " + CString::fromUtf8(ec.message());
    return false;
  }
  return true;
}

std::string imageName(size_t index, const char* extension) {
  char buf[32];
  // The index is shown from 1 in six digits: index 0 with ".dcm" gives "IM000001.dcm", and with ""
  // an eight-character name a DICOMDIR can hold. Past 999999 the number takes more digits.
  std::snprintf(buf, sizeof buf, "IM%06u%s", unsigned(index + 1), extension);
  return buf;
}

// Upper-case letters, digits and underscores only.
std::string folderWord(const CString& text, size_t maxLength) {
  std::string out;
  // The length limit is checked before each character, so the word never exceeds maxLength.
  // Example: "Doe^John 123" gives "DOE_JOHN_123".
  for (wchar_t c : text.wstr()) {
    if (out.size() >= maxLength) break;
    // Only ASCII letters and digits are kept, upper-cased; any other character, a non-ASCII letter
    // included, becomes one underscore, never leading and never doubled.
    if (std::iswalnum(c) && c < 128) out.push_back(char(std::towupper(c)));
    else if (!out.empty() && out.back() != '_') out.push_back('_');
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// All regular files in and below the folder, sorted.
std::vector<fs::path> filesBelow(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A failing walk stops quietly with the files found so far, and folders that deny permission are
  // skipped.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code fe;
    // An entry whose status cannot be read is passed over through its own error code, without
    // ending the walk.
    if (it->is_regular_file(fe)) files.push_back(it->path());
  }
  // Sorting makes the order, and so the copies and records made from it, the same on every run.
  std::sort(files.begin(), files.end());
  return files;
}

// The numbers of the patient folders ("PAT%05u", or "PATIENT_%u" without a DICOMDIR) already in
// the folder.
std::set<unsigned> patientNumbersIn(const fs::path& folder, bool writeDicomDir) {
  std::set<unsigned> taken;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The prefix follows the naming mode, so in DICOMDIR mode a "PATIENT_3" entry gives "IENT_3",
    // which is not all digits and is skipped.
    const std::string prefix = writeDicomDir ? "PAT" : "PATIENT_";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    // At most nine digits keeps stoul within unsigned: "PAT00012" gives 12. Any entry counts, file
    // or folder.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    taken.insert(unsigned(std::stoul(digits)));
  }
  return taken;
}

// The tree of a folder or of a list of files, read silently.
bool readTree(const wchar_t* folder, const std::vector<CString>* files, VA_DICOMTREE& tree) {
  std::vector<const wchar_t*> list;
  // The list points into *files, which must outlive the call.
  if (files)
    for (const CString& f : *files) list.push_back(f);
  return VA_FolderFullDicomTree(true, nullptr, folder, nullptr, false, nullptr, &tree, files ? list.data() : nullptr,
                                int(list.size()), nullptr, nullptr, nullptr, nullptr, false);
}

}  // namespace

// Frees each of the count strings and then the array.
FILESET::~FILESET() { pf_free_parr(&files, count); }

bool FILESET::Add(const wchar_t* path) {
  if (!path) return false;
  // Grown by doubling: a set of many files is built in one pass, not copied once per file.
  if (count >= capacity) {
    // Capacity doubles from at least 16: 0 grows to 16, 16 to 32, 32 to 64.
    const int64_t room = std::max<int64_t>(16, 2 * count);
    if (!pf_realloc(&files, room * int64_t(sizeof(wchar_t*)))) return false;
    capacity = room;
  }
  files[count] = PR_CopyString(path);
  // On a failed copy count is not increased, so the slot is reused by the next Add; the grown
  // capacity stays.
  if (!files[count]) return false;
  ++count;
  return true;
}

CString FILESET::GetCommonFolder() const {
  if (count < 1) return CString();
  CString common = PR_GetFileFolder(files[0]);
  for (int64_t i = 1; i < count && !common.IsEmpty(); ++i) {
    const CString folder = PR_GetFileFolder(files[i]);
    while (!common.IsEmpty()) {
      const int n = common.GetLength();
      // A folder holds the common one only when it matches it whole or continues with a separator.
      // Example: "/a/b" against "/a/bd" fails on 'd', so common is cut to "/a".
      if (folder.Left(n) == common && (folder.GetLength() == n || folder[n] == L'/' || folder[n] == L'\\')) break;
      // Each failed match cuts common to its parent until it fits or becomes empty; an empty
      // common ends the outer loop early.
      common = PR_GetFileFolder(common);
    }
  }
  return common;
}

void VA_FreeFileSets(FILESET*** sets, int count) {
  if (!sets || !*sets) return;
  // count must be the number the sets were made with; each set frees its own strings in its
  // destructor.
  for (int i = 0; i < count; ++i) delete (*sets)[i];
  pf_free(sets);
}

bool VA_ExtractPatientDicoms(const VA_DICOMFILEEXTRACTOR* rules, const VA_DICOMTREE* tree,
                             const VA_DICOMTREEITEM* patient, bool multiplePatients) {
  const wchar_t* kName = L"VA_ExtractPatientDicoms";
  // Only an item of kind DCMITEM_PATIENT is extracted.
  if (!rules || !tree || !patient || patient->kind != DCMITEM_PATIENT) return false;
  const fs::path target = nativePath(rules->targetFolder);
  if (target.empty()) {
    twk::showNamedError(kName, L"Target folder should be specified");
    return false;
  }
  const int p = patientNumber(tree, patient);
  CString error;
  // Output is target/[PATIENT_p/]STUDY_s/SERIES_v/IM000001.dcm, where v numbers the chosen volumes
  // of the study from 1.
  for (const auto& [study, volumes] : selectVolumes(*rules, patient)) {
    for (size_t v = 0; v < volumes.size(); ++v) {
      const std::vector<CString> files = imageFiles(volumes[v]);
      const std::string patientPart = "PATIENT_" + std::to_string(p);
      const std::string studyPart = "STUDY_" + std::to_string(study);
      const std::string seriesPart = "SERIES_" + std::to_string(v + 1);
      // In list mode each volume becomes a text file of its paths in UTF-8, one per line, named
      // with the patient part whatever multiplePatients is, and nothing is copied.
      if (rules->listFiles) {
        std::error_code ec;
        fs::create_directories(target, ec);
        const fs::path list = target / (patientPart + "_" + studyPart + "_" + seriesPart + ".txt");
        std::ofstream out(list, std::ios::binary);
        for (const CString& f : files) out << f.toUtf8() << '\n';
        out.close();
        // Checked after close so that a failed open, write or flush is all reported; earlier files
        // stay written.
        if (!out) {
          twk::showNamedError(kName, CString(L"Cannot write ") + CString::fromUtf8(list.string()));
          return false;
        }
        continue;
      }
      fs::path folder = target;
      if (multiplePatients) folder /= patientPart;
      folder = folder / studyPart / seriesPart;
      // The first failed copy ends the extraction; copies already made are kept.
      for (size_t k = 0; k < files.size(); ++k)
        if (!copyInto(files[k], folder, imageName(k, ".dcm"), error)) {
          twk::showNamedError(kName, error);
          return false;
        }
    }
  }
  return true;
}

FILESET** VA_MakeDicomVolumeFileSets(const VA_DICOMFILEEXTRACTOR* rules, const VA_DICOMTREE* tree, int* count,
                                     bool show) {
  if (!rules || !tree || !count) return nullptr;
  *count = 0;
  std::vector<FILESET*> sets;
  auto release = [&] {
    for (FILESET* s : sets) delete s;
  };
  for (const auto& patient : tree->items)
    for (const auto& [study, volumes] : selectVolumes(*rules, patient.get()))
      for (const VA_DICOMTREEITEM* v : volumes) {
        auto* set = new FILESET;
        // Each set is held before it is filled, so release frees partly filled sets on failure
        // too.
        sets.push_back(set);
        for (const CString& f : imageFiles(v))
          if (!set->Add(f)) {
            release();
            if (show) twk::showNamedError(L"VA_MakeDicomVolumeFileSets", L"Memory allocation failure");
            return nullptr;
          }
      }
  // At least one slot is allocated, so an empty result is a non-null array with a count of 0.
  auto** out = static_cast<FILESET**>(pf_calloc(int64_t(std::max<size_t>(sets.size(), 1)) * int64_t(sizeof(FILESET*))));
  // Here the allocation failure returns nullptr without a message, and *count stays 0.
  if (!out) {
    release();
    return nullptr;
  }
  std::copy(sets.begin(), sets.end(), out);
  *count = int(sets.size());
  return out;
}

bool VA_WriteDicomDir(const wchar_t* folder, bool show) {
  const wchar_t* kName = L"VA_WriteDicomDir";
  if (!folder || !*folder) return false;
  const fs::path root = nativePath(folder);
  const fs::path dicomdir = root / "DICOMDIR";
  const std::vector<fs::path> files = filesBelow(root);
  // The writer takes only what Add accepts; a refused file is left out silently, and nothing
  // reaches the folder's DICOMDIR before Write.
  twk::dicom::DicomDirWriter writer(root);
  twk::ProgressGuard progress(L"Writing the DICOMDIR", show);
  std::error_code ec;
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path& file = files[i];
    // The toolkit reads each file by recursion: a file nested too deep, or with a stretched meta
    // group, is left out.
    if (file != dicomdir && twk::dicom::fileStructureFault(file.string()).empty()) {
      const fs::path relative = fs::relative(file, root, ec);
      // A file whose relative path cannot be formed is left out.
      if (!ec) writer.Add(relative);
    }
    // On Esc the function returns before Write, so the DICOMDIR already there is kept.
    if (!progress.Step(int64_t(i + 1), int64_t(files.size()))) return false;  // Esc: stopped, no message
  }
  progress.End();
  // Write also fails when no file was accepted, which gives this message.
  if (!writer.Write()) {
    if (show) twk::showNamedError(kName, CString(L"Cannot index the DICOM files of ") + folder);
    return false;
  }
  return true;
}

bool VA_DicomTreeToFolders(const wchar_t* source, const wchar_t* target, bool writeDicomDir, bool show,
                           const wchar_t* numberedBeside) {
  const wchar_t* kName = L"VA_DicomTreeToFolders";
  if (!source || !target || !*target) return false;
  VA_DICOMTREE tree;
  if (!readTree(source, nullptr, tree)) {
    if (show) twk::showNamedError(kName, CString(L"No DICOM images were found in ") + source);
    return false;
  }
  const fs::path root = nativePath(target);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (!fs::is_directory(root, ec)) {
    if (show) twk::showNamedError(kName, CString(L"Unable to create a folder : ") + target);
    return false;
  }
  // Each patient takes the next number that no patient folder holds (of the target, or of the
  // folder the copy is meant to go beside).
  std::set<unsigned> taken = patientNumbersIn(root, writeDicomDir);
  if (numberedBeside && *numberedBeside) {
    const std::set<unsigned> beside = patientNumbersIn(nativePath(numberedBeside), writeDicomDir);
    taken.insert(beside.begin(), beside.end());
  }
  unsigned number = 0;
  twk::ProgressGuard progress(L"Copying DICOM files into folders", show);
  CString error;
  int64_t done = 0;
  bool ok = true;
  for (size_t p = 0; p < tree.items.size() && ok; ++p) {
    const VA_DICOMTREEITEM* patient = tree.items[p].get();
    // Each patient takes the next free number above the last one given: with 1, 2 and 4 taken,
    // three patients get 3, 5 and 6.
    while (taken.count(++number)) {
    }
    for (int s = 0; s < patient->NumChildren() && ok; ++s) {
      std::vector<VA_DICOMTREEITEM*> series;
      VA_EnumerateSimpleSeries(patient->Child(s), &series);
      for (size_t e = 0; e < series.size() && ok; ++e) {
        // A DICOMDIR allows names of at most eight characters.
        char names[3][24];
        if (writeDicomDir) {
          // Studies and series are numbered by position from 1; five digits keep each name at
          // eight characters up to 99999.
          std::snprintf(names[0], 24, "PAT%05u", number);
          std::snprintf(names[1], 24, "STU%05u", unsigned(s + 1));
          std::snprintf(names[2], 24, "SER%05u", unsigned(e + 1));
        } else {
          std::snprintf(names[0], 24, "PATIENT_%u", number);
          std::snprintf(names[1], 24, "STUDY_%u", unsigned(s + 1));
          std::snprintf(names[2], 24, "SERIES_%u", unsigned(e + 1));
        }
        const fs::path folder = root / names[0] / names[1] / names[2];
        const std::vector<CString> files = imageFiles(series[e]);
        for (size_t k = 0; k < files.size() && ok; ++k) {
          // Image names have no extension, so they too fit a DICOMDIR's eight characters.
          ok = copyInto(files[k], folder, imageName(k, ""), error);
          // On Esc ok turns false with the error left empty, so no message is shown below.
          if (ok && !progress.Step(++done, tree.imageCount)) ok = false;  // Esc: stopped, no message
        }
      }
    }
  }
  progress.End();
  if (!ok) {
    if (show && !error.IsEmpty()) twk::showNamedError(kName, error);
    return false;
  }
  // The DICOMDIR covers everything below the target, patient folders there before included.
  return !writeDicomDir || VA_WriteDicomDir(target, show);
}

bool VA_DICOMDIRtoFileFolders(bool includePatientName, const wchar_t* source, const wchar_t* target, bool show) {
  const wchar_t* kName = L"VA_DICOMDIRtoFileFolders";
  if (!source || !target || !*target) return false;
  // The files a DICOMDIR lists, when the folder has one.
  std::vector<CString> listed;
  const fs::path root = nativePath(source);
  const fs::path dicomdir = root / "DICOMDIR";
  std::error_code ec;
  // Its records are read as they stand in its record sequence, one after the other: the links
  // between them (offsets, which a damaged file may make a chain of any length) are not followed.
  DcmFileFormat dir;
  DcmSequenceOfItems* records = nullptr;
  if (fs::is_regular_file(dicomdir, ec) && loadFile(dicomdir.string(), dir, true, nullptr) &&
      dir.getDataset()->findAndGetSequence(DCM_DirectoryRecordSequence, records).good() && records) {
    // Each record's file ID is taken relative to the source, with its backslash separators turned
    // into slashes.
    for (DcmItem* record : twk::dicom::itemsOf(records)) {
      std::string id;
      if (getText(record, DCM_ReferencedFileID, id)) {
        std::replace(id.begin(), id.end(), '\\', '/');
        listed.push_back(CString::fromUtf8((root / id).string()));
      }
    }
  }
  VA_DICOMTREE tree;
  // Without a readable DICOMDIR, or one that lists no file, the whole source folder is read
  // instead.
  if (!readTree(listed.empty() ? source : nullptr, listed.empty() ? nullptr : &listed, tree)) {
    if (show) twk::showNamedError(kName, CString(L"No DICOM images were found in ") + source);
    return false;
  }
  const fs::path out = nativePath(target);
  CString error;
  for (size_t p = 0; p < tree.items.size(); ++p) {
    const VA_DICOMTREEITEM* patient = tree.items[p].get();
    std::string patientFolder;
    if (includePatientName) {
      std::vector<VA_DICOMTREEITEM*> images;
      VA_EnumerateTreeImageItems(patient, &images);
      const DICOMREC* rec = images.empty() ? nullptr : images.front()->rec.get();
      // The patient's folder is the name and ID of the first image's record as one word of up to
      // 64 characters; two patients giving one word share a folder, where the no-overwrite copy
      // can fail.
      if (rec) patientFolder = folderWord(rec->patientName + L" " + rec->patientId, 64);
    }
    // When the word is empty or not asked for, the folder is numbered by the patient's position
    // from 1.
    if (patientFolder.empty()) patientFolder = "PATIENT_" + std::to_string(p + 1);
    for (int s = 0; s < patient->NumChildren(); ++s) {
      std::vector<VA_DICOMTREEITEM*> series;
      VA_EnumerateSimpleSeries(patient->Child(s), &series);
      if (series.empty()) continue;
      const DICOMREC& first = *series.front()->rec;
      std::string studyFolder = "STUDY_" + std::to_string(s + 1);
      // The study's folder adds at most eight characters of the first series' study date.
      if (!first.studyDate.IsEmpty()) studyFolder += "_" + folderWord(first.studyDate, 8);
      for (size_t e = 0; e < series.size(); ++e) {
        const DICOMREC& rec = *series[e]->rec;
        // Named by the record's series number and up to 40 characters of its description: series 3
        // "T1 AX" gives "SERIES_3_T1_AX".
        std::string seriesFolder = "SERIES_" + std::to_string(rec.seriesNumber);
        const std::string words = folderWord(rec.seriesDescription, 40);
        if (!words.empty()) seriesFolder += "_" + words;
        // Sub-series share their parent's number and description, so their position is added to
        // keep their folders apart.
        if (series[e]->IsSubSeries()) seriesFolder += "_" + std::to_string(e + 1);
        const std::vector<CString> files = imageFiles(series[e]);
        for (size_t k = 0; k < files.size(); ++k)
          if (!copyInto(files[k], out / patientFolder / studyFolder / seriesFolder, imageName(k, ".dcm"), error)) {
            if (show) twk::showNamedError(kName, error);
            return false;
          }
      }
    }
  }
  return true;
}

bool VA_DeidentifyDicomFolder(const wchar_t* source, const wchar_t* target, bool show, int64_t* changedFiles,
                              bool patientFolders) {
  const wchar_t* kName = L"VA_DeidentifyDicomFolder";
  if (changedFiles) *changedFiles = 0;
  if (!source || !*source) return false;
  const fs::path from = nativePath(source);
  std::error_code ec;
  if (!fs::is_directory(from, ec)) {
    if (show) twk::showNamedError(kName, CString(L"Folder does not exist : ") + source);
    return false;
  }
  // An empty target, or one that is the same folder as the source, means in place; a target that
  // does not exist yet makes equivalent fail, and the copy goes there.
  const bool inPlace = !target || !*target || fs::equivalent(from, nativePath(target), ec);
  const fs::path to = inPlace ? from : nativePath(target);
  const std::vector<fs::path> files = filesBelow(from);
  twk::ProgressGuard progress(L"De-identifying DICOM files", show);
  int64_t changed = 0;
  bool ok = true;
  for (size_t i = 0; i < files.size() && ok; ++i) {
    const CString path = CString::fromUtf8(files[i].string());
    DCMFF* header = TWKDCM_LoadDcmFF(path);
    // Files that do not load as DICOM are skipped, and are not copied to a separate target either.
    if (!header) continue;  // not a DICOM file
    twk::OwnedPtrArray<CString> phi;
    // A header whose PHI cannot be listed is de-identified all the same, never copied as it is.
    const bool listed = TWKDCM_ExtractPHIrecords(header, phi.Items(), phi.CountPtr());
    // n is the number of PHI entries, and a failed listing counts as one.
    const int64_t n = listed ? phi.Count() : 1;
    phi.Reset();
    // The header is freed before the file is de-identified from its path.
    TWKDCM_DeleteFF(&header);
    const fs::path relative = fs::relative(files[i], from, ec);
    const fs::path out = to / relative;
    if (!inPlace) fs::create_directories(out.parent_path(), ec);
    // The patient's folder names the patient (a file directly in the source has none).
    const std::string pseudonym =
        patientFolders && relative.has_parent_path() ? relative.begin()->string() : std::string();
    // A pseudonym alone is enough to rewrite a file, but only files with PHI count as changed.
    if (n > 0 || !pseudonym.empty()) {
      // A failed de-identification ends the loop without a message here.
      ok = TWKDCM_DeidentifyFile(path, inPlace ? nullptr : CString::fromUtf8(out.string()).GetString(),
                                 pseudonym.c_str());
      if (n > 0) ++changed;
    } else if (!inPlace) {
      fs::copy_file(files[i], out, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        if (show) twk::showNamedError(kName, CString(L"Cannot copy ") + path + L" : " + CString::fromUtf8(ec.message()));
        ok = false;
      }
    }
    if (!progress.Step(int64_t(i + 1), int64_t(files.size()))) ok = false;
  }
  progress.End();
  if (changedFiles) *changedFiles = changed;
  // The message is shown only when the run finished and no file was counted as changed.
  if (ok && show && changed == 0) twk::ui().messageBox(L"No PHI is present", L"Tarnwick", MB_OK | MB_ICONINFORMATION);
  return ok;
}

CString VA_FindOneDicomFileInFolder(const wchar_t* folder, bool show) {
  if (!folder || !*folder) return CString();
  // Files are tried in sorted order, and the first image or multi-frame file is the answer.
  for (const fs::path& file : filesBelow(nativePath(folder))) {
    int kind = DCMFILE_NOT_DICOM;
    const CString path = CString::fromUtf8(file.string());
    std::unique_ptr<DICOMREC> rec(VA_ReadDicomRec(path, false, &kind, nullptr));
    if (rec && (kind == DCMFILE_IMAGE || kind == DCMFILE_MULTIFRAME)) return path;
  }
  if (show) twk::showNamedError(L"VA_FindOneDicomFileInFolder", CString(L"No DICOM file found in ") + folder);
  return CString();
}

double* VA_EnumerateAllBvalsInDicomFolder(const wchar_t* folder, int* count, bool show) {
  if (count) *count = 0;
  if (!folder || !count) return nullptr;
  VA_DICOMTREE tree;
  DICOMREC** records = nullptr;
  int n = 0;
  std::set<double> values;
  if (VA_FolderFullDicomTree(true, nullptr, folder, nullptr, false, nullptr, &tree, nullptr, 0, &records, &n, nullptr,
                             nullptr, false)) {
    for (int i = 0; i < n; ++i)
      if (records[i]->bValue != VOID_VALUE) values.insert(records[i]->bValue);
  }
  // The records are freed whether or not the tree was read.
  TW_FreeDicomRecArray(&records, n);
  // No b-value gives nullptr with *count at 0.
  if (values.empty()) {
    if (show) twk::showNamedError(L"VA_EnumerateAllBvalsInDicomFolder", CString(L"No diffusion b-values were found in ") + folder);
    return nullptr;
  }
  auto* out = static_cast<double*>(pf_malloc(int64_t(values.size()) * 8));
  if (!out) return nullptr;
  std::copy(values.begin(), values.end(), out);
  *count = int(values.size());
  return out;
}

bool VA_RemoveFilesWithNonpresentBvalues(const wchar_t* folder, const double* keep, int count, bool removeWithoutBvalue,
                                         bool show) {
  const wchar_t* fn = L"VA_RemoveFilesWithNonpresentBvalues";
  std::vector<CString> doomed;
  // All the files are listed before any is deleted, so a failed listing deletes nothing.
  if (!VA_FilesWithNonpresentBvalues(folder, keep, count, removeWithoutBvalue, &doomed, show)) return false;
  for (const CString& path : doomed) {
    std::error_code ec;
    // A file already gone also counts as a failure; the first failure stops, and deletions made
    // before it stay.
    if (!fs::remove(nativePath(path), ec) || ec) {
      if (show) twk::showNamedError(fn, CString(L"Unable to delete ") + path);
      return false;
    }
  }
  return true;
}

bool VA_FilesWithNonpresentBvalues(const wchar_t* folder, const double* keep, int count, bool removeWithoutBvalue,
                                   std::vector<CString>* files, bool show) {
  const wchar_t* fn = L"VA_RemoveFilesWithNonpresentBvalues";
  // A null keep is allowed only with a count of 0.
  if (!folder || !files || count < 0 || (count > 0 && !keep)) return false;
  files->clear();
  VA_DICOMTREE tree;
  DICOMREC** records = nullptr;
  int n = 0;
  if (!VA_FolderFullDicomTree(true, nullptr, folder, nullptr, false, nullptr, &tree, nullptr, 0, &records, &n, nullptr,
                              nullptr, false)) {
    TW_FreeDicomRecArray(&records, n);
    if (show) twk::showNamedError(fn, CString(L"Unable to read DICOM files in ") + folder);
    return false;
  }
  for (int i = 0; i < n; ++i) {
    const double b = records[i]->bValue;
    // A file without a b-value is kept unless removeWithoutBvalue; one with a b-value is kept only
    // when it equals a keep value, so a count of 0 removes every such file.
    bool kept = b == VOID_VALUE ? !removeWithoutBvalue : false;
    // A difference under 1e-100 is in effect an exact match: 1000 keeps 1000 but not 1000.5.
    for (int k = 0; k < count && !kept && b != VOID_VALUE; ++k) kept = std::fabs(keep[k] - b) < 1e-100;
    if (!kept) files->push_back(records[i]->filePath);
  }
  TW_FreeDicomRecArray(&records, n);
  return true;
}

bool VA_DicomFolderTotalPixSize(const wchar_t* folder, int64_t* totalSize, int64_t* pixelSize, bool show) {
  if (!folder || !totalSize || !pixelSize) return false;
  *totalSize = *pixelSize = 0;
  const fs::path root = nativePath(folder);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    if (show) twk::showNamedError(L"VA_DicomFolderTotalPixSize", CString(L"Folder does not exist : ") + folder);
    return false;
  }
  for (const fs::path& file : filesBelow(root)) {
    const CString path = CString::fromUtf8(file.string());
    int64_t pixels = 0;
    CString syntax;
    // Only files whose pixel data can be described are counted, both in the total of their file
    // sizes and in their pixel sizes.
    if (!TWKDCM_GetPixelDataInfo(path, &pixels, &syntax)) continue;
    *totalSize += int64_t(fs::file_size(file, ec));
    *pixelSize += pixels;
  }
  return true;
}

CString VA_VolDicomDifference(const wchar_t* first, const wchar_t* second, bool show) {
  DcmFileFormat a, b;
  std::string why;
  // Either file failing to load shows a message and gives an empty text.
  for (auto [path, file] : {std::pair{first, &a}, std::pair{second, &b}})
    if (!path || !loadFile(native(path), *file, false, &why)) {
      if (show) twk::showNamedError(L"VA_VolDicomDifference", CString(L"Cannot read ") + (path ? path : L"") + L" : " + CString::fromUtf8(why));
      return CString();
    }
  // Top-level elements of each data set, by tag, with their values as text (pixel data left out).
  auto elements = [](DcmFileFormat& f) {
    std::map<DcmTagKey, std::string> out;
    DcmDataset* d = f.getDataset();
    for (DcmElement* e : twk::dicom::elementsOf(d)) {
      if (e->getTag() == DCM_PixelData) continue;
      std::string value;
      // Sequences are compared by their item count alone, and values over 1024 bytes by their
      // length, so a change inside them of the same size is not seen.
      if (e->ident() == EVR_SQ) {
        value = "<sequence of " + std::to_string(static_cast<DcmSequenceOfItems*>(e)->card()) + " items>";
      } else if (e->getLength() > 1024) {
        value = "<" + std::to_string(e->getLength()) + " bytes>";
      } else {
        OFString s;
        // A value that cannot be turned into text compares as an empty string.
        if (e->getOFStringArray(s).good()) value = s.c_str();
      }
      out[e->getTag()] = value;
    }
    return out;
  };
  const auto ea = elements(a), eb = elements(b);
  // The union of both files' tags, in tag order, gives one line per tag.
  std::set<DcmTagKey> tags;
  for (const auto& [k, v] : ea) tags.insert(k);
  for (const auto& [k, v] : eb) tags.insert(k);
  CString text;
  for (const DcmTagKey& k : tags) {
    const auto ia = ea.find(k), ib = eb.find(k);
    const std::string va = ia == ea.end() ? "-" : ia->second, vb = ib == eb.end() ? "-" : ib->second;
    // A tag present in only one file is listed with "-" for the other, even when the present value
    // is itself "-".
    if (ia != ea.end() && ib != eb.end() && va == vb) continue;
    CString line;
    // Each line reads like "(0010,0010) PatientName : A | B".
    line.Format(L"(%04X,%04X) %S : %S | %S\n", unsigned(k.getGroup()), unsigned(k.getElement()), DcmTag(k).getTagName(),
                va.c_str(), vb.c_str());
    text += line;
  }
  return text.IsEmpty() ? CString(L"The headers are identical") : text;
}
