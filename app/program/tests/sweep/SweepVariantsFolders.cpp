// The command sweep's states of the rows that read folders as their users keep them (SweepStates.h):
// DICOM trees of patients and visits (sweep_fixtures.py's sets), the series the user picks in the
// DICOM browser, folders of the documents the folder batches read (FLAIR heads, a target and the
// documents registered onto it, breast series with their FGT and whole-breast regions), and the
// build test's data tree beside the program.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "FrameTools.h"
#include "OpenDicomDir.h"
#include "SweepStates.h"
#include "SweepTruths.h"
#include "TestPaths.h"
#include "Vol.h"
#include "dicom/DicomTree.h"
#include "roi/RoiStatistics.h"

namespace twk::sweep {

namespace {

namespace fs = std::filesystem;

// The series of the browser's tree, in the order it shows them.
std::vector<VA_DICOMTREEITEM*> seriesOf(OpenDicomDir* browser) {
  std::vector<VA_DICOMTREEITEM*> series;
  std::function<void(VA_DICOMTREEITEM*)> find = [&](VA_DICOMTREEITEM* item) {
    if (item->kind == DCMITEM_SERIES) series.push_back(item);
    for (auto& child : item->children) find(child.get());
  };
  for (auto& item : browser->Tree().items) find(item.get());
  return series;
}

// The documents of the DICOM series in the folder as the user makes them: opened from the browser
// and saved as Tarnwick documents into the folder of cases, each under its title.
bool saveSeries(VARIANT_CONTEXT& c, const fs::path& series, const fs::path& folder, const wchar_t* title,
                const std::function<bool(CDrawDoc*)>& edit = nullptr) {
  CDrawDoc* doc = OpenDicomSeries(c.frame, series);
  if (!doc) return false;
  const fs::path path = folder / CString(title).toUtf8();
  const bool saved = (!edit || edit(doc)) &&
                     doc->Save(CString::fromUtf8(path.string()), doc->GetActiveOrFirstView(), false, true, false);
  doc->SetModifiedFlag(false);
  c.app.CloseDocument(doc);
  return saved && fs::is_regular_file(path);
}

// The head's region on the document's volume (the voxels above the air's noise), as the user draws
// it about the head: the target region of a registration onto it.
bool addHeadRegion(CDrawDoc* doc) {
  CDrawSet* set = doc->GetActiveSet();
  CVol* base = set ? set->GetLayerVol(0) : nullptr;
  if (!base || !base->frame) return false;
  FRAME* region = VA_VolThreshold(base->frame, 0, 100, 1e9, false);
  if (!region) return false;
  const bool added = set->AddResultLayer(false, false, L"head", base, &region, -1, 0, -1);
  delete region;
  return added && set->NumLayers() == 2;
}

// The FLAIR series of the lesion batch's DICOM cases as documents.
bool flairDocuments(VARIANT_CONTEXT& c, const fs::path& folder) {
  const fs::path cases = c.root / "sets" / "wml_dicom";
  return saveSeries(c, cases / "caseA" / "FLAIR", folder, L"caseA.twk") &&
         saveSeries(c, cases / "caseB" / "FLAIR", folder, L"caseB.twk");
}

// The later visit's grid placed where it lay in the patient: its head lies 1 and 1 mm off along x
// and y in its voxels (sweep_fixtures.py), and its image positions say so, the scanner's frame
// having followed the patient (the head at rest in the patient, where a registration by the DICOM
// geometry brings it back; on the grid as the scanner wrote it the geometry shares one frame and
// brings nothing back).
bool placedWithTheHead(CDrawDoc* doc) {
  CDrawSet* set = doc->GetActiveSet();
  CVol* vol = set ? set->GetLayerVol(0) : nullptr;
  if (!vol || !vol->imgPos) return false;
  for (int z = 0; z < vol->D(); ++z) {
    vol->imgPos[z].x -= 1;
    vol->imgPos[z].y -= 1;
  }
  return true;
}

// A patient's documents to register onto one: the first visit's T1 with the head's region (the
// target), the later visit's T1 and the first visit's FLAIR (the head a little moved). Placed: the
// later T1's grid placed with the head (its DICOM geometry true to it).
bool registrationDocuments(VARIANT_CONTEXT& c, const fs::path& folder, bool placed) {
  const fs::path patient = c.root / "sets" / "dicom_patients" / "ALPHA1";
  return saveSeries(c, patient / "20200302" / "AX_T1", folder, L"t1_2020.twk", addHeadRegion) &&
         saveSeries(c, patient / "20210308" / "AX_T1", folder, L"t1_2021.twk", placed ? placedWithTheHead : nullptr) &&
         saveSeries(c, patient / "20200302" / "AX_FLAIR", folder, L"flair_2020.twk");
}

// The NUVIK cases' titles, and how far each one's whole breast reaches beyond the first's.
constexpr std::pair<const wchar_t*, int> kNuvikCases[] = {{L"nuvikA.twk", 0}, {L"nuvikB.twk", 1}};

// A NUVIK case's whole breast: a box about the series' ball, `grow` voxels wider each side in x.
bool inNuvikBreast(int x, int y, int z, int grow) { return x >= 3 - grow && x <= 12 + grow && y >= 3 && y <= 12 && z >= 1 && z <= 6; }

// A breast series as the NUVIK preparation reads it: the series, the whole breast and the FGT in it.
bool breastPairDocuments(VARIANT_CONTEXT& c, const fs::path& folder) {
  for (const auto& [title, grow] : kNuvikCases) {
    CDrawVol* breast = fixtureLayer(fixtureVolume(FRM_ROI, kGrid, MODALITY_MR, L"whole breast", [g = grow](int x, int y, int z, int) {
      return inNuvikBreast(x, y, z, g) ? 1.0 : 0.0;
    }));
    if (!SaveCase(c, folder, title, {series4D(), breast, ballRoi(L"FGT")})) return false;
  }
  return true;
}

// The browser of File > Open DICOM folder as its user works it: the first `count` series of the
// tree selected and loaded one after the other (a browser kept open takes several), then closed.
bool seriesLoaded(int count) {
  TW_SetOpenDicomDirView([count](OpenDicomDir* browser) {
    if (!browser->OnInitDialog()) return int(IDCANCEL);
    if (browser->Result()) return browser->Result();
    const std::vector<VA_DICOMTREEITEM*> series = seriesOf(browser);
    for (int i = 0; i < count && i < int(series.size()) && !browser->Result(); ++i) {
      browser->OnSelect(series[size_t(i)], false, false);
      browser->OnLoad();
    }
    return browser->Result() ? browser->Result() : int(IDCANCEL);
  });
  return true;
}

const bool registered = RegisterVariants({
    {
        {"series loaded in the DICOM browser",
         [](const std::string& argument, VARIANT_CONTEXT&) { return seriesLoaded(argument.empty() ? 1 : std::stoi(argument)); }},
        {"the DICOM browser put away",
         [](const std::string&, VARIANT_CONTEXT&) {
           TW_SetOpenDicomDirView(nullptr);
           return true;
         },
         VARIANT_WHEN::After},
        // The reject folder an earlier run of a resumable batch left in the target, as a user who
        // resumes it has; taken away after the run.
        {"an earlier run's reject folder in the target",
         [](const std::string&, VARIANT_CONTEXT& c) {
           const fs::path reject = c.places.target / "Reject";
           std::error_code error;
           if (fs::exists(reject, error) || !fs::create_directories(reject, error)) return false;
           c.madeFolders.push_back(reject);
           return true;
         }},
        // The build test's data tree (its inputs and the references the program made from them, as
        // kept with the sources) beside the program, where the build test looks for it; taken away
        // after the run.
        {"build test data",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CString program;
           TW_GetProgramFolder(&program);
           const fs::path tree = fs::path(program.toUtf8()) / "TarnwickABT";
           const fs::path data = fs::path(TWK_SOURCE_DIR) / "tests" / "abt";
           std::error_code error;
           if (fs::exists(tree, error) || !fs::is_directory(data, error)) return false;
           fs::copy(data, tree, fs::copy_options::recursive, error);
           c.madeFolders.push_back(tree);
           return !error;
         }},
    },
    {},
    {
        {"File > Open DICOM folder : Single Document",
         {"cases in: dicom_patients & series loaded in the DICOM browser & the DICOM browser put away"}},
        {"File > Open DICOM folder : Multiple Documents",
         {"cases in: dicom_patients & series loaded in the DICOM browser: 2 & the DICOM browser put away"}},
        // The PET study's series, stored as integers under a fractional rescale slope: its slices in
        // order and its activity as the rescale gives it (the patients' T1 of Single Document holds no
        // rescale).
        {"File > DICOM > Open selected SERIES",
         {"cases in: pet & series loaded in the DICOM browser & the DICOM browser put away"}},
        {"Applications > CT > CT Brain Atrophy Batch Analysis", {"cases in: dicom_patients"}},
        {"Applications > DICOM Folder : White Matter Lesions (FLAIR-MPRAGE) batch measurement", {"cases in: wml_dicom"}},
        {"Applications > TWK Folder : White Matter Lesions (FLAIR-MPRAGE) batch measurement", {"cases in: flair_documents"}},
        {"File > DICOM > Split Multiframe DICOM folder", {"cases in: multiframe"}},
        {"System > Test > Automatic Build Test - EdgeWave", {"build test data"}},
        {"System > Test > Automatic Build Test - Dynamic Framework", {"build test data"}},
        {"System > Test > Automatic Build Test - DICOM", {"build test data"}},
        {"System > Test > Automatic Build Test - Segmentation", {"build test data"}},
        {"System > Test > Automatic Build Test - Fast Registration", {"build test data"}},
        {"Applications > Batch Temporal Shape Means Denoising  (TSM)",
         {"no document & cases in: dwi_noisy & noisy diffusion case's clean series known"}},
        {"Dynamic Analysis > Motion Correction of TWK Folder",
         {"cases in: motion & typed: Specify common name of Target ROI = whole breast & motion case at rest known"}},
        {"System > Test > Tarnwick folder : Register with FLEXR3D",
         {"no document & cases in: registration_documents & later visits known: registration_documents"}},
        {"System > Test > Tarnwick folder : Register with DICOM tags",
         {"no document & cases in: placed_registration_documents & later visits known: placed_registration_documents"}},
        {"Workflows > FLAIR Synthesis > Register and Normalize {T1,T2,FLAIR}  Batch",
         {"cases in: flair & an earlier run's reject folder in the target"}},
        {"Workflows > NUVIK_H100 Training > TWK Folder to Input and Target NIFTI", {"cases in: nuvik_documents & NUVIK pairs known"}},
    },
    {
        {"flair_documents", flairDocuments},
        {"registration_documents", [](VARIANT_CONTEXT& c, const fs::path& folder) { return registrationDocuments(c, folder, false); }},
        {"nuvik_documents", breastPairDocuments},
        {"placed_registration_documents", [](VARIANT_CONTEXT& c, const fs::path& folder) { return registrationDocuments(c, folder, true); }},
    },
});

// What the NUVIK pair conversion must write of each case, as the cases were made: its series as the
// input image ("<case>_img.nii", every time point), and a label map whose labelled voxels are its
// whole breast and the FGT in it, the FGT (its second ROI) labelled 2 ("<case>_map.nii").
const bool registeredWrittenPairs = RegisterVariants({
    {
        {"NUVIK pairs known",
         [](const std::string&, VARIANT_CONTEXT&) {
           const NO_FIXTURE_EDGE made;
           const std::unique_ptr<CVol> series(fixtureVolume(FRM_INT, DIM3D{16, 16, 8, 5}, MODALITY_MR, L"series.nii", signal));
           RecordGridTruth(TruthOfVolume(GRID_TRUTH::KIND::Values, "NUVIK case's series as its input image max |difference|", *series,
                                         "*_img.nii"));
           for (const auto& [title, grow] : kNuvikCases) {
             const std::unique_ptr<CVol> labelled(fixtureVolume(FRM_ROI, kGrid, MODALITY_MR, L"labelled", [g = grow](int x, int y, int z, int) {
               return inNuvikBreast(x, y, z, g) || inBall(x, y, z) ? 1.0 : 0.0;
             }));
             std::string name = CString(title).toUtf8();
             name = name.substr(0, name.rfind('.'));
             GRID_TRUTH region = TruthOfVolume(GRID_TRUTH::KIND::Region, "NUVIK case's breast and FGT labelled 1-Dice", *labelled,
                                               "*/" + name + "_map.nii");
             region.given = 1;
             RecordGridTruth(std::move(region));
           }
           // The FGT, the whole breast's second ROI, under the second label.
           const std::unique_ptr<CVol> fgt(fixtureVolume(FRM_ROI, kGrid, MODALITY_MR, L"FGT", [](int x, int y, int z, int) {
             return inBall(x, y, z) ? 1.0 : 0.0;
           }));
           GRID_TRUTH second = TruthOfVolume(GRID_TRUTH::KIND::Region, "NUVIK case's FGT as the second label 1-Dice", *fgt, "*_map.nii");
           second.label = 2;
           second.given = 1;
           RecordGridTruth(std::move(second));
           return true;
         }},
        // The noisy diffusion case's series as it was before its noise was added (sweep_fixtures.py):
        // what its denoising must write, every b-value; the noisy series lies as far as its noise.
        {"noisy diffusion case's clean series known",
         [](const std::string&, VARIANT_CONTEXT& c) {
           GRID_TRUTH clean, noisy;
           if (!ReadRecordedValues(c.root / "truths" / "dwi_noisy_clean.truth", &clean) ||
               !ReadRecordedValues(c.root / "truths" / "dwi_noisy_noisy.truth", &noisy) || noisy.voxels.size() != clean.voxels.size())
             return false;
           clean.kind = GRID_TRUTH::KIND::Clean;
           clean.name = "noisy diffusion case's clean series rms";
           clean.file = "*";
           double sum = 0;
           for (size_t i = 0; i < clean.voxels.size(); ++i) sum += double(noisy.voxels[i] - clean.voxels[i]) * (noisy.voxels[i] - clean.voxels[i]);
           clean.given = std::sqrt(sum / double(std::max<size_t>(1, clean.voxels.size())));
           RecordGridTruth(std::move(clean));
           return true;
         }},
    },
    {},
    {},
});

}  // namespace

}  // namespace twk::sweep
