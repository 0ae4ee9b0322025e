// The command sweep's states of the network rows: the trained model pairs in the program folder's
// "AI_models" (made at the worker's start by the network library's own training, tiny), the
// training folders the training and preparation rows read, and the FastSurfer work folder with its
// licence (SweepStates.h).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "AppOptions.h"
#include "CString.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "FastSurferSegment.h"
#include "NetworkSegmentation.h"
#include "NetworkTraining.h"
#include "ScriptedUi.h"
#include "SweepStates.h"
#include "TwkAnnBinding.h"
#include "Vol.h"

namespace twk::sweep {

namespace {

namespace fs = std::filesystem;

CString wide(const fs::path& p) { return CString::fromUtf8(p.string()); }

// As small as the networks are built: one epoch, four base channels, no augmentation, the
// processor asked for (no question). The record's other values are the training command's.
void tiny(ANNTRAINPARM* r) {
  r->UseGpu = 0;
  r->NumEpochs = 1;
  r->NumBaseFeatureLayers = 4;
  r->BatchLng = 4;
  r->MicrobatchLng = 4;
  ANNAUGMENT& a = r->Augment;
  a.ProbAffine = a.WarpProb = a.ProbGRBF = a.ProbInputGaussNoise = a.ProbSigScaleAndShift = 0;
  a.ProbContrastAdjustment = a.ProbPoisson = a.ProbMirrorX = 0;
}

// Trains the pair of the record on the folder and copies its fold's files into the model folder
// under the stem the segmentation rows load.
bool trainPair(ANNTRAINPARM* record, const TW_NETTRAINFILES& files, const fs::path& data, const wchar_t* stem) {
  const TW_TWKANN& ann = TW_TwkAnn();
  if (!TW_TwkANNLoaded() || !ann.TrainBRUNET2D_FlexDim) {
    std::fprintf(stderr, "The network library is not loaded\n");
    return false;
  }
  tiny(record);
  // Yes to the questions ("<n> cases and <n> folds were detected.\nProceed?").
  struct YES : twk::ScriptedUi {
    int messageBox(const CString& text, const CString&, unsigned type) override {
      messages.push_back(text);
      return (type & 0xF) == MB_OK ? IDOK : IDYES;
    }
  } said;
  twk::ScopedUi scoped(said);
  if (!ann.TrainBRUNET2D_FlexDim(record, wide(data), false)) {
    std::fprintf(stderr, "The training of %s failed: %s\n", CString(stem).toUtf8().c_str(), said.lastMessage().toUtf8().c_str());
    return false;
  }
  const fs::path models(twk::net::ModelFolder().toUtf8());
  std::error_code error;
  fs::create_directories(models, error);
  const fs::path config(files.config.toUtf8()), model(files.model.toUtf8());
  const std::string own(CString(stem).toUtf8());
  for (const auto& [trained, extension] : {std::pair{config, ".mcfg"}, {model, ".pt"}}) {
    const fs::path fold = trained.parent_path() / (trained.stem().string() + "_f0" + extension);
    fs::copy_file(fold, models / (own + extension), fs::copy_options::overwrite_existing, error);
    if (error) return false;
  }
  return true;
}

// The files a training writes, in the folder.
TW_NETTRAINFILES filesIn(const fs::path& folder, const char* stem) {
  TW_NETTRAINFILES files;
  files.log = wide(folder / (std::string(stem) + ".txt"));
  files.config = wide(folder / (std::string(stem) + ".mcfg"));
  files.model = wide(folder / (std::string(stem) + ".pt"));
  files.foldTable = wide(folder / (std::string(stem) + "_DICEtable.txt"));
  return files;
}

// The three model pairs the "AI\\DL" rows load, trained on the FlexDim folders sweep_fixtures.py
// wrote (five time points as the documents' series; four and nine labels for GRASP).
bool makeModels(VARIANT_CONTEXT& c, const fs::path& folder) {
  const fs::path sets = c.root / "sets";
  for (const bool category : {true, false}) {
    const TW_NETTRAINFILES files = filesIn(folder, category ? "cat" : "chan");
    ANNTRAINPARM record;
    TW_NETTRAINARRAYS arrays;
    TW_FillFlexDimTrainingRecord(&record, files, &arrays, category);
    if (!trainPair(&record, files, sets / "flexdim",
                   category ? twk::net::kBreastTimesAsCategoryModel : twk::net::kBreastTimesAsChannelsModel))
      return false;
  }
  const TW_NETTRAINFILES files = filesIn(folder, "grasp");
  ANNTRAINPARM record;
  TW_NETTRAINARRAYS arrays;
  TW_FillGraspTrainingRecord(&record, files, &arrays);
  if (!trainPair(&record, files, sets / "grasp4d", twk::net::kGrasp4dModel)) return false;
  // The training's own files are no part of the user's folders.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) fs::remove_all(entry.path(), error);
  return true;
}

// The layer of the active set named so, made active; false where there is none.
bool activateNamed(VARIANT_CONTEXT& c, const wchar_t* name) {
  CDrawSet* set = ActiveSet(c.docs);
  for (int i = 0; set && i < set->NumLayers(); ++i)
    if (const CVol* v = set->GetLayerVol(i); v && v->name == name) return set->SetActive(i);
  return false;
}

const bool registered = RegisterVariants({
    {
        // The series' T1 volume active (3D on every edge of the state, one slice too).
        {"T1 active", [](const std::string&, VARIANT_CONTEXT& c) { return activateNamed(c, L"t1.nii"); }},
        // A GRASP series in a document of its own beside the user's: 320 x 320 pixels, two slices,
        // four time points, the breasts' signal rising with time; active.
        {"GRASP document",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CDrawVol* series = fixtureLayer(fixtureVolume(FRM_INT, DIM3D{320, 320, 2, 4}, MODALITY_MR, L"grasp4d.nii",
                                                         [](int x, int y, int, int t) {
                                                           const int dx = (x % 160) - 80, dy = y - 120;
                                                           const int r2 = dx * dx + dy * dy;
                                                           return r2 < 400 ? 300 + 50 * t : r2 < 3600 && y > 120 ? 150 : 20;
                                                         }));
           CDrawDoc* doc = openDocument(c.app, L"grasp4d.twk", c.root / "sets" / "grasp4d.twk", {series}, {}, false);
           if (!doc) return false;
           c.docs.insert(c.docs.begin(), doc);
           ActivateDocument(c.frame, doc);
           return true;
         }},
        // FastSurfer's work folder holds the FreeSurfer licence its user saved there.
        {"FastSurfer licence",
         [](const std::string&, VARIANT_CONTEXT&) {
           const fs::path work(FastSurferWorkFolder().toUtf8());
           std::error_code error;
           fs::create_directories(work, error);
           std::ofstream(work / "license.txt") << "sweep@example.org\n12345\n *CxSWEEP\n FSsweep\n";
           return fs::is_regular_file(work / "license.txt");
         }},
    },
    {},
    {
        {"AI\\DL > FastSurfer Segmentation (95 regions)", {"T1 active & FastSurfer licence"}},
        {"AI\\DL > BreastUnet2D :  GRASP4D Multi Class Layers", {"GRASP document"}},
        {"Workflows > NUVIK_H100 Training > Train BRUNET2D with FlexDim", {"cases in: flexdim"}},
        {"Workflows > Breast Unet 2D > Train BRUNET2D (GRASP)", {"cases in: grasp4d"}},
        {"Workflows > Breast Unet 2D > Prepare Training Set BRUNET2D (VIBE)", {"cases in: vibe, vibe_pairs"}},
        {"Workflows > Breast Unet 2D > Prepare GRASP dataset and Labes", {"cases in: grasp_cases"}},
        {"Workflows > Breast Unet 2D > Split cases Left\\\\Right", {"cases in: flexdim"}},
        {"Workflows > Unet Binary Segmentation > Pancreas > Train Unet3D", {"cases in: unet3d"}},
        {"Workflows > Unet Binary Segmentation > Pancreas > Prepare Training Set by Cropping to Common Rectangle",
         {"cases in: pancreas/images, pancreas/masks, pancreas/pairs"}},
    },
    {
        {"models", makeModels},
    },
});

}  // namespace

}  // namespace twk::sweep
