// BM1: DWI cases assembled from image and ROI folders into saved documents.
#include "DwiStudy.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BatchDocuments.h"
#include "Clock.h"
#include "DicomLoad.h"
#include "DocMessages.h"
#include "DocumentFolder.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "FilePickers.h"
#include "ImageOpen.h"
#include "Prompts.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "anndata/AnnData.h"
#include "io/ImageFiles.h"
#include "io/RawVolumeSet.h"
#include "paths/FilePaths.h"
#include "registration/DicomTransform.h"
#include "registration/Reslice.h"
#include "volume/Frame.h"

namespace twk::batch {
namespace {

const wchar_t* kPair = L"FormDocumentFromPair";
const wchar_t* kStudy = L"BM1_LoadDWIstudy";

// The folder's own name after canonicalFolder, lower-cased. It is both the key that pairs an image
// subfolder with an ROI subfolder and the title of the saved document, so "Case07" and "CASE07"
// meet on "case07".
CString lowerName(const CString& folder) {
  CString name = PR_GetFileTitle(canonicalFolder(folder).wstring().c_str());
  name.MakeLower();
  return name;
}

// Counts of the image kinds among the folder's files; false when the listing or a file fails.
bool classify(const CString& folder, std::map<int, int>* kinds, std::vector<CString>* files) {
  // A null extension lists every file, whatever its kind. The map's operator[] starts each new
  // kind at zero. On failure kinds may already be partly counted and files is left as it was.
  std::vector<CString> list = PR_ListFilesInFolder(folder, nullptr, false, false, false);
  for (const CString& file : list) {
    int kind = 0;
    if (!VA_GetImageFileType(file, &kind)) return false;
    ++(*kinds)[kind];
  }
  *files = std::move(list);
  return true;
}

// Adds a volume to the case: the first opens the document, the others become layers.
bool addVolume(CDrawDoc** doc, CVol* vol) {
  // addVolume owns vol on both branches: it is deleted after the hand-off, whether or not the
  // document or the layer was made.
  if (!*doc) {
    *doc = TW_CreateDocumentFromVolume(&vol);
    delete vol;
    return *doc != nullptr;
  }
  CDrawSet* set = (*doc)->GetActiveSet();
  const bool ok = set && set->AddLayer(&vol, -1, 0, -1);
  delete vol;
  return ok;
}

// The remembered folders of the command.
CString& rememberedImageFolder() {
  // Function-local statics: the folders last typed stay as the prompt's defaults for later runs of
  // the command in this process.
  static CString folder;
  return folder;
}
CString& rememberedRoiFolder() {
  static CString folder;
  return folder;
}
CString& rememberedOutputFolder() {
  static CString folder;
  return folder;
}

}  // namespace

bool FixParametricMapLayerNameAndValues(CVol* vol) {
  // Order matters because Find matches substrings. "IVIM_DSTAR", "IVIM_DP" and "IVIM_DT" all
  // contain "IVIM_D", and "IVIM_FP" contains "IVIM_F", so the longer tokens are tried first. For
  // example, "map_ivim_dstar" gets IVIM_DSTAR, not IVIM_D.
  static const wchar_t* const kTokens[] = {L"IVIM_DSTAR", L"IVIM_DP", L"IVIM_DT", L"IVIM_D", L"IVIM_FP", L"IVIM_F"};
  if (!vol) return false;
  CString upper = vol->name;
  upper.MakeUpper();
  const wchar_t* token = nullptr;
  for (const wchar_t* t : kTokens)
    if (upper.Find(t) >= 0) {
      token = t;
      break;
    }
  if (!token) {
    twk::doc::message(L"FixParametricMapLayerNameAndValues",
                      CString(L"Unable to derive a valid DWI parameter name : ") + vol->name);
    return false;
  }
  // The name is cut down to its folder part plus the token. This fixed name is what
  // FormDocumentFromPair checks for repeats across one case.
  vol->name = PR_GetFileFolder(vol->name) + L"\\" + token;
  // Real volumes keep their values; only integer voxels are converted.
  if (!vol->IsINT()) return true;
  const std::wstring t = token;
  // The scale comes from the token: F and FP use 0.001, DP and DSTAR use 0.0001, and every other
  // token (D, DT) uses 0.000001. An integer voxel 1500 in an IVIM_D map becomes 0.0015.
  const double scale = t == L"IVIM_FP" || t == L"IVIM_F" ? 0.001 : t == L"IVIM_DP" || t == L"IVIM_DSTAR" ? 0.0001 : 0.000001;
  return vol->IntegerToReal(scale, 0.0);
}

bool RegisterNiftiLayerDicomCenter(const CVol* reference, CVol* layer) {
  if (!reference || !layer || !reference->frame || !layer->frame) return false;
  // Only W, H and D must match. The time dimension may differ, since the resliced grid takes the
  // layer's own T through tdim.
  if (reference->W() != layer->W() || reference->H() != layer->H() || reference->D() != layer->D()) {
    twk::doc::message(L"RegisterNiftiLayerDicomCenter", L"Equal dimensions are expected");
    return false;
  }
  double matrix[16];
  if (!VA_GetInitTransformWithDicomTags(layer, reference, false, matrix, true)) return false;
  const DIM3D dims = reference->tdim(layer->T());
  FramePtr resliced(VA_ResliceTB(2, 0, matrix, layer->frame, &dims, 2, 0.0, true));
  if (!resliced) return false;
  // The old frame is held until return, after layer->frame already points to the resliced one. If
  // the orientation step then fails, the frame stays resliced and the call still returns false.
  FramePtr old(layer->frame);
  layer->frame = resliced.release();
  double orient[6];
  if (!reference->GetOrientation(orient) || !layer->SetOrientation(orient)) return false;
  // The per-slice positions are copied, D entries. A reference without positions leaves the
  // layer's own.
  if (reference->imgPos) {
    auto* positions = static_cast<DPOINT3D*>(pf_malloc(int64_t(reference->D()) * int64_t(sizeof(DPOINT3D))));
    if (!positions) return false;
    std::memcpy(positions, reference->imgPos, sizeof(DPOINT3D) * size_t(reference->D()));
    pf_free(&layer->imgPos);
    layer->imgPos = positions;
  }
  return true;
}

CDrawDoc* FormDocumentFromPair(const CString& imageFolder, const CString& roiFolder, bool align) {
  CDrawDoc* doc = nullptr;
  // Every error path goes through fail, which closes the partly built document and returns null.
  auto fail = [&doc] {
    closeDocumentNow(doc);
    return nullptr;
  };
  std::vector<CString> folders = PR_ListSubfoldersInFolder(false, imageFolder, false);
  // An image folder without subfolders is itself the one series folder of the case.
  if (folders.empty()) folders.push_back(imageFolder);
  // Holds the fixed layer names across all subfolders of the case, so two maps that reduce to the
  // same token are refused.
  std::map<std::wstring, bool> names;
  for (const CString& folder : folders) {
    std::map<int, int> kinds;
    std::vector<CString> files;
    if (!classify(folder, &kinds, &files)) return fail();
    // Each folder must hold exactly one of the two image kinds. Kinds that are absent read as 0
    // from the map.
    const bool dicom = kinds[1] > 0, nifti = kinds[2] > 0;
    if (!dicom && !nifti) {
      twk::doc::message(kPair, CString(L"Acceptable image type files not present : ") + folder);
      return fail();
    }
    if (dicom && nifti) {
      twk::doc::message(kPair, CString(L"More than one image type files are present : ") + folder);
      return fail();
    }
    std::vector<std::unique_ptr<CVol>> volumes;
    if (dicom) {
      std::unique_ptr<CVol> vol(TW_LoadDicomFiles(1, folder, false));
      if (!vol) return fail();
      if (vol->IsROI()) {
        twk::doc::message(kPair, CString(L"Unexpected ROI volume in") + folder);
        return fail();
      }
      // A 3D DICOM volume takes its folder path as its name. FixParametricMapLayerNameAndValues
      // then needs an IVIM token somewhere in that path.
      if (vol->Is3D()) vol->name = folder;
      volumes.push_back(std::move(vol));
    } else {
      int count = 0;
      CVol** loaded = VA_LoadAllRawVolumes(TW_Options().tempFolder, folder, &count, true);
      if (!loaded) return fail();
      // The volumes are owned by unique_ptrs before the compatibility check, so a refusal frees
      // them. Only the returned array itself is deleted with delete[].
      for (int i = 0; i < count; ++i) volumes.emplace_back(loaded[i]);
      delete[] loaded;
      std::vector<CVol*> raw;
      for (auto& v : volumes) raw.push_back(v.get());
      if (!VA_AllVolumesAreCompatible(raw.data(), int(raw.size()))) {
        twk::doc::message(kPair, CString(L"Nifti volumes are not compatible in : ") + folder);
        return fail();
      }
    }
    // Only 3D volumes are renamed and checked for repeats; the other volumes are added as they
    // load.
    for (auto& vol : volumes) {
      if (vol->Is3D()) {
        if (!FixParametricMapLayerNameAndValues(vol.get())) return fail();
        CString key = vol->name;
        if (!names.emplace(key.wstr(), true).second) {
          twk::doc::message(kPair, FmtStr(L"%s \nImage folder : %s \nLayer : %s", L"Repeating parametric map names are not allowed",
                                          (const wchar_t*)imageFolder, (const wchar_t*)vol->name));
          return fail();
        }
      }
      if (!addVolume(&doc, vol.release())) return fail();
    }
  }
  // No volume at all across the folders: null, with no message of its own.
  if (!doc) return nullptr;
  if (roiFolder.IsEmpty()) return doc;

  std::map<int, int> kinds;
  std::vector<CString> files;
  if (!classify(roiFolder, &kinds, &files)) return fail();
  // An ROI folder without files still gives the image-only document, not an error.
  if (files.empty()) return doc;
  const bool nifti = kinds[2] > 0, im = kinds[7] > 0;
  if (nifti && im) {
    twk::doc::message(kPair, CString(L"More than one ROI type files are present : ") + roiFolder);
    return fail();
  }
  if (!nifti && !im) {
    twk::doc::message(kPair, CString(L"Only unknown ROI type files are present : ") + roiFolder);
    return fail();
  }
  std::vector<const wchar_t*> paths;
  for (const CString& f : files) paths.push_back(f);
  CVol** rois = nullptr;
  int count = 0;
  // The ROI kind picks the loader mode: 3 for the "im" files, 2 for NIfTI.
  if (!TW_LoadRoisFromFolder(im ? 3 : 2, roiFolder, paths.data(), int(paths.size()), &rois, &count)) {
    twk::doc::message(kPair, CString(L"Unable to load ROI volumes : ") + roiFolder);
    return fail();
  }
  // Each loaded ROI is taken into a unique_ptr before the pointer array is released with pf_free.
  std::vector<std::unique_ptr<CVol>> owned(rois, rois + count);
  pf_free(&rois);
  CDrawSet* set = doc->GetActiveSet();
  for (auto& roi : owned) {
    // Mask files hold labels as numbers: every voxel above zero is inside.
    if (!roi->IsROI()) {
      // The lower bound 1.0 is the first integer above zero. Real masks use 1e-12 so that small
      // positive fractions also count as inside.
      FramePtr mask(VA_VolThresholdToRoi(roi->frame, roi->IsReal() ? 1e-12 : 1.0, 1e300));
      if (!mask) return fail();
      FramePtr old(roi->frame);
      roi->frame = mask.release();
    }
    // Alignment runs only when it was asked for, and only for NIfTI ROIs, against the base volume
    // of the case.
    if (align && !im && !RegisterNiftiLayerDicomCenter(set->GetBaseVol(), roi.get())) return fail();
    CVol* vol = roi.release();
    if (!set->AddLayer(&vol, -1, 0, int(set->NewRoiColor()))) {
      delete vol;
      return fail();
    }
    delete vol;
  }
  return doc;
}

bool BM1_LoadDWIstudy(const CString& imageFolder, const CString& roiFolder, bool show) {
  std::vector<CString> imageList = PR_ListSubfoldersInFolder(false, imageFolder, show), roiList;
  if (!roiFolder.IsEmpty()) roiList = PR_ListSubfoldersInFolder(false, roiFolder, show);
  // The documents are named by the lower-cased folder name: two names that differ in case only
  // would write one file.
  std::map<std::wstring, CString> byName;
  for (const CString& folder : imageList) {
    auto [it, inserted] = byName.emplace(lowerName(folder).wstr(), folder);
    if (!inserted) {
      twk::doc::message(kStudy, FmtStr(L"Image folders %s and %s would write the same document",
                                       (const wchar_t*)it->second, (const wchar_t*)folder));
      return false;
    }
  }
  std::vector<std::pair<CString, CString>> cases;
  CString report;
  bool align = false;
  if (roiFolder.IsEmpty()) {
    for (const CString& folder : imageList) cases.emplace_back(folder, CString());
    report = FmtStr(L"%u Images were found.\n", unsigned(cases.size()));
  } else {
    // roiTaken lets each ROI folder pair at most once. Image folders are taken in order, each with
    // the first untaken ROI folder of the same lower-cased name.
    std::vector<bool> roiTaken(roiList.size(), false);
    std::vector<CString> unpaired;
    for (const CString& folder : imageList) {
      bool paired = false;
      for (size_t r = 0; r < roiList.size() && !paired; ++r)
        if (!roiTaken[r] && lowerName(roiList[r]) == lowerName(folder)) {
          roiTaken[r] = paired = true;
          cases.emplace_back(folder, roiList[r]);
        }
      if (!paired) unpaired.push_back(folder);
    }
    // Unpaired folders on both sides go into the report, which the alignment question shows before
    // anything is written.
    report = FmtStr(L"%u Image//ROI pairs were found.\n", unsigned(cases.size()));
    if (!unpaired.empty()) {
      report += L"Following Image folders have no matches:\n";
      for (const CString& f : unpaired) report += f + L"\n";
    }
    bool roiHeader = false;
    for (size_t r = 0; r < roiList.size(); ++r)
      if (!roiTaken[r]) {
        if (!roiHeader) report += L"Following ROI folders have no matches:\n";
        roiHeader = true;
        report += roiList[r] + L"\n";
      }
  }
  if (cases.empty()) {
    twk::doc::message(kStudy, L"No Image\\ROI folder matches are found");
    return false;
  }
  if (!roiFolder.IsEmpty()) {
    // Yes turns alignment on and No leaves it off. Cancel, or closing the box, stops before the
    // output folder is asked.
    const int answer = twk::ui().messageBox(report + L"Use Orientation\\Position tags to align the ROIs in DICOM or NIFTI formats?\n",
                                            L"Tarnwick", MB_YESNOCANCEL | MB_ICONQUESTION);
    if (answer != IDYES && answer != IDNO) return false;
    align = answer == IDYES;
  }
  CString& output = rememberedOutputFolder();
  if (!TW_SpecifyFolder(&output)) return false;
  // A document of an earlier run (or the user's file of its name) is written over only after the
  // question naming it, and never an open document's file.
  twk::files::TargetFiles taken(kStudy, output);
  // Every target path is queued first, so one question covers all the documents that would be
  // written over.
  for (const auto& [image, roi] : cases) taken.Overwrite(PR_JoinPath(output, lowerName(image) + L".twk"));
  if (!taken.Ask()) return false;

  twk::ProgressGuard progress(L"Document formation", show);
  const long start = twk::clockMs();
  const int n = int(cases.size());
  for (int i = 0; i < n; ++i) {
    // Esc stops between cases: the documents saved so far stay, the next one is not begun.
    if (!PR_SendMessageInterval(1, 98, i, n, show)) return false;
    PR_DisplayRemainingTime(FmtStr(L"Cases processed %u out of %u", unsigned(i), unsigned(n)), start, i, n, show);
    const auto& [image, roi] = cases[size_t(i)];
    const DocumentScope doc(FormDocumentFromPair(image, roi, align));
    // The first case that fails to load stops the batch. Documents saved before it stay in the
    // output folder.
    if (!doc.get()) {
      if (roi.IsEmpty()) twk::doc::message(kStudy, FmtStr(L"Unable to load the image %s", (const wchar_t*)image));
      else twk::doc::message(kStudy, FmtStr(L"Unable to load the pair %s//%s", (const wchar_t*)image, (const wchar_t*)roi));
      return false;
    }
    const CString path = PR_JoinPath(output, lowerName(image) + L".twk");
    if (!doc.get()->Save(path, doc.get()->GetActiveOrFirstView(), false, false, false)) return false;
  }
  progress.End();
  // n counts every case, because any failure returned before this line.
  twk::doc::information(FmtStr(L"%u documents were successfully constructed", unsigned(n)));
  return true;
}

bool TW_BM1_LoadDWIstudyCommand() {
  CString& image = rememberedImageFolder();
  CString& roi = rememberedRoiFolder();
  // The remembered folders prefill both prompts, and what is typed is written back to them.
  if (!TW_SpecifyTwoFolders(L"Image data folder", L"ROI data folder", &image, &roi, false)) return false;
  if (!PR_FolderExists(image, true)) return false;
  if (roi.IsEmpty()) {
    // Without an ROI folder, every case becomes an image-only document once this is confirmed.
    if (!twk::askYesNo(L"No ROI folder was specified. Proceed anyway?")) return false;
  } else if (!PR_FolderExists(roi, true)) {
    return false;
  }
  return BM1_LoadDWIstudy(image, roi, true);
}

}  // namespace twk::batch
