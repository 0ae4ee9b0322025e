// The command sweep's states of the dynamic-analysis rows and of the diffusion, complex and PET rows of
// System > Test (SweepStates.h): series whose dynamic dimension is not the time (a diffusion series of
// repeated b-values, an IVIM series and its maps, a multi-echo series), a complex series as its two
// parts, a series with a model of its signal, a PET study with the DICOM header of its dose, opened
// from its folder as the user opens it, a kinetic-model set-up with its outputs ticked and two input
// functions loaded in the parametric-map dialog, and the folders of the diffusion, PET and document
// batches.
//
// The series are documents of their own, opened beside the fixture's (which keep the user's parts)
// and made the active one; their volumes are made on the fixtures' grid.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>

#include "AppOptions.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "DynExpDialogs.h"
#include "CardiacOutput.h"
#include "DlgCardiacOutput.h"
#include "DynExpDialogsQt.h"
#include "MainFrame.h"
#include "ScriptedUi.h"
#include "SweepStates.h"
#include "SweepTruths.h"
#include "Vol.h"
#include "paths/FilePaths.h"

namespace twk::sweep {

namespace {

namespace fs = std::filesystem;

const DIM3D kSeriesGrid{16, 16, 8, 6};

// The diffusion weightings of the series: each b-value acquired twice (s/mm^2).
constexpr double kBValues[] = {0, 0, 500, 500, 1000, 1000};
// The echo times of the multi-echo series (seconds).
constexpr double kEchoTimes[] = {0.01, 0.02, 0.03, 0.04, 0.05, 0.06};

// A series on the grid whose signal decays along its dynamic dimension: exp(-rate * value) with the
// value of each time point, the ball's tissue decaying at twice the rate of the rest.
CDrawVol* decayingSeries(const wchar_t* name, const double* values, double rate, double DYNCRD::*field) {
  CVol* vol = fixtureVolume(FRM_INT, kSeriesGrid, MODALITY_MR, name, [=](int x, int y, int z, int t) {
    const double k = inBall(x, y, z) ? 2 * rate : rate;
    return std::round(signal(x, y, z, 0) * std::exp(-k * values[t]));
  });
  for (int t = 0; t < vol->T(); ++t) vol->dyn[t].*field = values[t];
  return fixtureLayer(vol);
}

// A document of the series and the ball as its ROI, opened beside the state's.
bool seriesDocument(VARIANT_CONTEXT& c, const wchar_t* title, CDrawVol* series) {
  return OpenBeside(c, openDocument(c.app, title, c.places.files / CString(title).toUtf8(), {series, ballRoi()}, {}, false));
}

// "Calculate Parametric Map" fired on the active series and worked in the program's own dialog as its
// user works it (work: on the dialog, true where it pressed a processing button); the file pickers
// get the files given. True where the run ended without a failure after the button.
bool inParametricMapDialog(VARIANT_CONTEXT& c, const std::vector<fs::path>& files,
                           const std::function<bool(CDlgPpmCalc& window, TW_PPMCALC* d)>& work) {
  constexpr int kCalculateParametricMap = 33288;
  twk::ScriptedUi ui;
  for (const fs::path& f : files) ui.answerOpenFile(CString::fromUtf8(f.string()));
  bool pressed = false;
  TW_SetPpmCalcView([&](TW_PPMCALC* d) {
    CDlgPpmCalc window(d, nullptr);
    pressed = work(window, d);
    return pressed && window.result() == QDialog::Accepted;
  });
  {
    twk::ScopedUi scoped(ui);
    c.frame->UpdateCommandStates();
    if (QAction* row = c.frame->Action(kCalculateParametricMap); row && row->isEnabled()) row->trigger();
    QCoreApplication::processEvents();
  }
  TW_SetPpmCalcView(nullptr);
  const bool failed = std::any_of(ui.messageTypes.begin(), ui.messageTypes.end(),
                                  [](unsigned type) { return (type & MB_ICONSTOP) == MB_ICONSTOP; });
  return pressed && !failed && !ui.pendingAnswers();
}

// The model of the dialog whose list entry starts with the text.
void pickModel(CDlgPpmCalc& window, const char* entry) {
  for (int i = 0; i < window.Model()->count(); ++i)
    if (window.Model()->itemText(i).startsWith(QLatin1String(entry))) window.Model()->setCurrentIndex(i);
}

// Every output ticked ("Select all") and the processing button of the mode pressed.
bool process(CDlgPpmCalc& window, int mode) {
  if (QPushButton* all = window.Button(L"Select all"); all && all->isEnabled()) all->click();
  QPushButton* button = window.ModeButton(mode);
  if (!button || !button->isEnabled()) return false;
  button->click();
  return true;
}

// The input functions of the curve files loaded in the program's own parametric-map dialog in place
// of any loaded before (on a model that takes input functions: the slots are the application's, kept
// for every model); then finish on the dialog (true where it ended as it should). The host holds
// those input functions alone afterwards.
bool inputFunctionsLoaded(VARIANT_CONTEXT& c, const std::vector<fs::path>& files,
                          const std::function<bool(CDlgPpmCalc& window)>& finish) {
  const bool made = inParametricMapDialog(c, files, [&](CDlgPpmCalc& window, TW_PPMCALC* d) {
    QComboBox* models = window.Model();
    QPushButton* load = window.Button(L"Load from file");
    for (int i = 0; i < models->count() && !load->isEnabled(); ++i) models->setCurrentIndex(i);
    if (!load->isEnabled()) return false;
    // The input functions of an earlier set-up go first ("Delete" empties the slot selected).
    for (int i = 0; i < DYNEXP_NUM_INPUTFUNCS && d->host->NumberIfuncs() > 0; ++i) window.Button(L"Delete")->click();
    for (size_t i = 0; i < files.size(); ++i) load->click();
    return finish(window);
  });
  CDynExp* host = TW_DynExpHost();
  return made && host && host->NumberIfuncs() == int(files.size());
}

// The set-up of the parametric-map dialog: the arterial and the venous input function of the liver
// series loaded, then the basic measurements (model 0, which needs no input function), every output
// ticked and the series processed as a single curve. The host holds the ticked outputs and the two
// input functions afterwards.
bool outputsTicked(VARIANT_CONTEXT& c) {
  const fs::path curves = c.root / "sets" / "curves";
  const bool made = inputFunctionsLoaded(c, {curves / "arterial.txt", curves / "venous.txt"}, [](CDlgPpmCalc& window) {
    pickModel(window, "0. ");
    return process(window, 3);
  });
  CDynExp* host = TW_DynExpHost();
  return made && host && host->NumReqOutputParms() > 0;
}

// The map of the basic measurements' first output over the active series' ROI, made in the
// parametric-map dialog and saved by "File > Save Active Layer As Image" under the output's path in
// the program's work folder (its name, ".im"; the voxels outside the ROI written as 0), where the
// static-voxel removal of the kidney slice reads it; the map's layer is deleted again (the removal
// takes a set of the series and its ROI).
bool staticVoxelMapSaved(VARIANT_CONTEXT& c) {
  constexpr int kSaveActiveLayerAsImage = 35303;
  CDrawSet* set = ActiveSet(c.docs);
  CDynExp* host = TW_DynExpHost();
  if (!set || !host) return false;
  const int before = set->NumLayers();
  const bool made = inParametricMapDialog(c, {}, [](CDlgPpmCalc& window, TW_PPMCALC*) {
    pickModel(window, "0. ");
    if (QPushButton* none = window.Button(L"Unselect all"); none && none->isEnabled()) none->click();
    if (!window.Output(0) || !window.Output(0)->isEnabled()) return false;
    window.Output(0)->click();
    QPushButton* button = window.ModeButton(2);
    if (!button || !button->isEnabled()) return false;
    button->click();
    return true;
  });
  if (!made || set->NumLayers() != before + 1) return false;
  const int map = set->NumLayers() - 1;
  const CString path = PR_JoinPath(TW_Options().tempFolder, host->GetOutParmName(0, 0) + L".im");
  set->SetActive(map);
  // The map is undefined outside the ROI: its voxels there are written as 0, as the save asks.
  // A map of an earlier run there is replaced (Yes to the save's question).
  twk::ScriptedUi ui;
  ui.answerSaveFile(path);
  if (fs::exists(fs::path(path.toUtf8()))) ui.answerMessage(IDYES);
  ui.answerValuesText({L"0"});
  {
    twk::ScopedUi scoped(ui);
    c.frame->UpdateCommandStates();
    if (QAction* row = c.frame->Action(kSaveActiveLayerAsImage); row && row->isEnabled()) row->trigger();
    QCoreApplication::processEvents();
  }
  set->RemoveLayer(map, true);
  set->SetActive(0);
  return fs::is_regular_file(fs::path(path.toUtf8()));
}

// The bolus of known dose through a heart of known output that sweep_fixtures.py wrote among the
// worker's curves (cardiac_output.txt: "# truth: dose=<mmol> cardiac_output=<L/min>"); false where
// it cannot be read.
bool readCardiacBolus(const fs::path& root, double* dose, double* output) {
  std::ifstream in(root / "sets" / "curves" / "cardiac_output.txt");
  std::string line;
  if (!std::getline(in, line) || line.rfind("# truth:", 0) != 0) return false;
  std::istringstream pairs(line.substr(8));
  *dose = *output = 0;
  for (std::string pair; pairs >> pair;) {
    const size_t at = pair.find('=');
    if (at == std::string::npos) continue;
    if (pair.substr(0, at) == "dose") *dose = std::atof(pair.c_str() + at + 1);
    if (pair.substr(0, at) == "cardiac_output") *output = std::atof(pair.c_str() + at + 1);
  }
  return *dose > 0 && *output > 0;
}

// "Cardiac Output Measurement and Correction" is its window alone (a curve plot and its buttons): the
// user's work in it, as the row opens it in the run: the arterial curve of a bolus of known dose
// loaded (cardiac_bolus.txt, in concentration, which the window's "Signal" takes as it stands), that
// dose typed, the cardiac output estimated ("Estimate CO"), its statistics shown ("Stats") and OK.
// The window stays the row's for the state's runs.
bool cardiacOutputWindowWorked(const fs::path& root) {
  double dose = 0, output = 0;
  if (!readCardiacBolus(root, &dose, &output)) return false;
  const QString curve = QString::fromStdString((root / "sets" / "curves" / "cardiac_bolus.txt").string());
  TW_SetCardiacOutputView([curve, dose](TW_CARDIACOUTPUT* state) {
    CDlgCardiacOutput window(state, nullptr);
    window.OnLoad(curve);
    window.Dose()->setText(QString::number(dose, 'g', 17));
    for (const char* text : {"Estimate CO", "Stats", "OK"})
      if (QPushButton* b = window.Button(QString::fromLatin1(text)); b && b->isEnabled()) b->click();
    return window.result() == QDialog::Accepted;
  });
  return true;
}

// The diffusion weightings of an IVIM acquisition (s/mm^2), low ones for the perfusion fraction.
constexpr double kIvimBValues[] = {0, 10, 20, 50, 100, 200, 400, 800};

// An IVIM series: S0 ((1 - f) exp(-b Dt) + f exp(-b Dp)), the ball's tissue more perfused.
CDrawVol* ivimSeries() {
  const DIM3D grid{12, 12, 4, 8};
  CVol* vol = fixtureVolume(FRM_INT, grid, MODALITY_MR, L"ivim.nii", [](int x, int y, int z, int t) {
    const bool ball = inBall(x + 2, y + 2, z + 2);
    const double f = ball ? 0.25 : 0.1, dt = ball ? 0.001 : 0.0015, b = kIvimBValues[t];
    return std::round(8 * signal(x + 2, y + 2, z + 2, 0) * ((1 - f) * std::exp(-b * dt) + f * std::exp(-b * 0.03)));
  });
  for (int t = 0; t < vol->T(); ++t) vol->dyn[t].bValue = kIvimBValues[t];
  return fixtureLayer(vol);
}

// Its maps, made as the user makes them: the segmented IVIM model (17) with every output, voxel by voxel.
bool ivimMaps(VARIANT_CONTEXT& c) {
  const bool made = inParametricMapDialog(c, {}, [](CDlgPpmCalc& window, TW_PPMCALC*) {
    pickModel(window, "17. ");
    return process(window, 1);
  });
  CDrawSet* set = ActiveSet(c.docs);
  bool maps = false;
  for (int i = 0; set && i < set->NumLayers(); ++i)
    maps = maps || set->GetLayerVol(i)->name.Find(L"Dp component") >= 0;
  return made && maps;
}

// The real and imaginary parts of a series' complex signal, as two real layers named so: the signal
// of the fixtures' series turned by a phase that varies across the field.
CDrawVol* complexPart(const wchar_t* name, bool imaginary) {
  return fixtureLayer(fixtureVolume(FRM_REAL, DIM3D{16, 16, 8, 5}, MODALITY_MR, name, [imaginary](int x, int y, int z, int t) {
    const double phase = 0.2 * x - 0.1 * y;
    return signal(x, y, z, t) * (imaginary ? std::sin(phase) : std::cos(phase));
  }));
}

// A model of the series' signal (the fitted curves of a kinetic model, real valued).
CDrawVol* modelOfSeries() {
  return fixtureLayer(fixtureVolume(FRM_REAL, DIM3D{16, 16, 8, 5}, MODALITY_MR, L"series_model.nii",
                                    [](int x, int y, int z, int t) { return signal(x, y, z, t) + 0.5; }));
}

// The documents of the batches of documents: diffusion series of four b-values with their lesion,
// and the fixtures' series with its ROI.
bool dwiDocuments(VARIANT_CONTEXT& c, const fs::path& folder) {
  static const double bvalues[] = {0, 50, 400, 800};
  for (const wchar_t* title : {L"dwi_a.twk", L"dwi_b.twk"}) {
    CVol* vol = fixtureVolume(FRM_INT, DIM3D{16, 16, 8, 4}, MODALITY_MR, L"dwi.nii", [](int x, int y, int z, int t) {
      return std::round(signal(x, y, z, 0) * std::exp(-bvalues[t] * (inBall(x, y, z) ? 0.002 : 0.001)));
    });
    for (int t = 0; t < vol->T(); ++t) vol->dyn[t].bValue = bvalues[t];
    if (!SaveCase(c, folder, title, {fixtureLayer(vol), ballRoi(L"lesion")})) return false;
  }
  return true;
}

bool seriesDocuments(VARIANT_CONTEXT& c, const fs::path& folder) {
  for (const wchar_t* title : {L"case_a.twk", L"case_b.twk"})
    if (!SaveCase(c, folder, title, {series4D(), ballRoi()})) return false;
  return true;
}

const bool registered = RegisterVariants({
    {
        {"DWI series",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return seriesDocument(c, L"dwi.twk", decayingSeries(L"dwi.nii", kBValues, 0.001, &DYNCRD::bValue));
         }},
        // The DWI series as three diffusion directions give it, each b-value acquired along each in
        // turn: the tissue's diffusion differs along them (the second's decay a third faster, the
        // third's 0.7 of the first's), so that the mean and the median of the acquisitions differ.
        {"DWI series of three directions",
         [](const std::string&, VARIANT_CONTEXT& c) {
           static constexpr double bValues[] = {0, 0, 0, 500, 500, 500, 1000, 1000, 1000}, along[] = {1.0, 1.3, 0.7};
           CVol* vol = fixtureVolume(FRM_INT, DIM3D{16, 16, 8, 9}, MODALITY_MR, L"dwi_directions.nii", [](int x, int y, int z, int t) {
             const double k = (inBall(x, y, z) ? 0.002 : 0.001) * along[t % 3];
             return std::round(signal(x, y, z, 0) * std::exp(-k * bValues[t]));
           });
           for (int t = 0; t < vol->T(); ++t) vol->dyn[t].bValue = bValues[t];
           return seriesDocument(c, L"dwi_directions.twk", fixtureLayer(vol));
         }},
        {"multi-echo series",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return seriesDocument(c, L"multiecho.twk", decayingSeries(L"multiecho.nii", kEchoTimes, 10.0, &DYNCRD::echoTime));
         }},
        // The multi-echo series as real voxels of an exact mono-exponential decay (no rounding).
        {"exact multi-echo series",
         [](const std::string&, VARIANT_CONTEXT& c) {
           CVol* vol = fixtureVolume(FRM_REAL, kSeriesGrid, MODALITY_MR, L"multiecho_exact.nii", [](int x, int y, int z, int t) {
             return signal(x, y, z, 0) * std::exp(-(inBall(x, y, z) ? 20.0 : 10.0) * kEchoTimes[t]);
           });
           for (int t = 0; t < vol->T(); ++t) vol->dyn[t].echoTime = kEchoTimes[t];
           return seriesDocument(c, L"multiecho_exact.twk", fixtureLayer(vol));
         }},
        // The PET study as the user opens it: File > Open DICOM folder, its series loaded.
        {"PET study",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return OpenBeside(c, OpenDicomSeries(c.frame, c.root / "sets" / "pet" / "PET01"));
         }},
        {"outputs ticked", [](const std::string&, VARIANT_CONTEXT& c) { return outputsTicked(c); }},
        {"static-voxel map saved", [](const std::string&, VARIANT_CONTEXT& c) { return staticVoxelMapSaved(c); }},
        // The one input function of a curve file of the worker's curves, loaded in the parametric-map
        // dialog, which is then closed.
        {"input function loaded",
         [](const std::string& argument, VARIANT_CONTEXT& c) {
           return inputFunctionsLoaded(c, {c.root / "sets" / "curves" / argument}, [](CDlgPpmCalc&) { return true; });
         }},
        {"the cardiac output window worked", [](const std::string&, VARIANT_CONTEXT& c) { return cardiacOutputWindowWorked(c.root); }},
        {"IVIM series", [](const std::string&, VARIANT_CONTEXT& c) { return seriesDocument(c, L"ivim.twk", ivimSeries()); }},
        {"IVIM maps", [](const std::string&, VARIANT_CONTEXT& c) { return ivimMaps(c); }},
        // A complex series as its two parts beside its ROI.
        {"complex series",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return OpenBeside(c, openDocument(c.app, L"complex.twk", c.places.files / "complex.twk",
                                             {complexPart(L"series_complex_re.nii", false),
                                              complexPart(L"series_complex_im.nii", true), ballRoi()},
                                             {}, false));
         }},
        // The series with a model of its signal and its ROI.
        {"series with its model",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return OpenBeside(c, openDocument(c.app, L"modelled.twk", c.places.files / "modelled.twk",
                                             {series4D(), modelOfSeries(), ballRoi()}, {}, false));
         }},
    },
    {
        {"Invalid Dynamic dimension", {"DWI series"}},
        {"Echo times should differ", {"multi-echo series"}},
        {"DICOM header is required", {"PET study"}},
        {"At least one Output parameter is required", {"outputs ticked"}},
    },
    {
        // The spread of the acquisitions of one b-value.
        {"Dynamic Analysis > Aggregation Residual", {"DWI series of three directions"}},
        {"Dynamic Analysis > Aggregation Relative Residual", {"DWI series of three directions"}},
        {"Dynamic Analysis > SUV map calculation ", {"PET study"}},
        {"Dynamic Analysis > Calculate Parametric Map", {"outputs ticked"}},
        {"Dynamic Analysis > Dynamic Experiment Module : Process Single Curve", {"one document & outputs ticked"}},
        {"Dynamic Analysis > Process Single Curve with Monte Carlo", {"one document & outputs ticked"}},
        {"Dynamic Analysis > Cardiac Output Measurement and Correction", {"the cardiac output window worked"}},
        {"Dynamic Analysis > Load DWI study from a folder (BM1)", {"cases in: dwi_images, dwi_rois"}},
        // Two of the four b-values kept, so that what the batch keeps differs from the documents.
        {"Dynamic Analysis > Extract specified b-values from TWK files (BM1a)", {"cases in: dwi_documents & typed: Specify String = 50 800"}},
        {"Dynamic Analysis > Extract specified b-values from DICOM files (BM1b)",
         {"cases in: dwi_dicom & typed: Specify String = 0 800"}},
        {"Dynamic Analysis > Parametric Modelling Batch of TWK folder (BM2)", {"one document & outputs ticked & cases in: series_documents"}},
        {"Dynamic Analysis > Parametric Map Batch Feature Analysis (BM3)", {"cases in: maps"}},
        {"System > Test > Restore IVIM Residual Map (Model 18)", {"IVIM series & IVIM maps"}},
        {"System > Test > Complex TSM denoising", {"complex series"}},
        {"System > Test > Model based TSM denosing", {"series with its model"}},
        {"System > Test > Load DWI folder of NII images", {"cases in: dwi_nii"}},
        {"System > Test > Fix DICOM Tags in Volume4D per NIH instructions", {"cases in: pet"}},
        {"System > Test > Batch Fix DICOM Tags in Volume4D per NIH instructions", {"cases in: pet"}},
    },
    {
        {"dwi_documents", dwiDocuments},
        {"series_documents", seriesDocuments},
    },
    {
        // The cardiac output the bolus was made with, as the window's statistics tell it: the gamma
        // variate fitted to the first pass up to the recirculation's start holds its area within a
        // few per cent.
        {"the cardiac output window worked",
         [](const std::string&, const fs::path& root) {
           double dose = 0, output = 0;
           if (!readCardiacBolus(root, &dose, &output)) return std::vector<TRUTH>{};
           return std::vector<TRUTH>{{"cardiac output L/min", output, {{"Estimated CO = ", 0.95 * output, 1.05 * output}}}};
         }},
    },
});

// The kinetic fits and the curves' measures held to what their states were made with.

// A Values truth (SweepTruths.h) on the grid of the volume (its size and spacing, one time point),
// every voxel the value given, on the document of that title.
GRID_TRUTH mapTruth(const std::string& name, const std::string& document, const CVol& grid,
                    const std::function<double(int, int, int)>& value) {
  GRID_TRUTH truth;
  truth.kind = GRID_TRUTH::KIND::Values;
  truth.name = name;
  truth.document = document;
  truth.w = grid.W();
  truth.h = grid.H();
  truth.d = grid.D();
  truth.spacing[0] = grid.spc.x;
  truth.spacing[1] = grid.spc.y;
  truth.spacing[2] = grid.spc.z;
  truth.voxels.reserve(size_t(truth.w) * truth.h * truth.d);
  for (int z = 0; z < truth.d; ++z)
    for (int y = 0; y < truth.h; ++y)
      for (int x = 0; x < truth.w; ++x) truth.voxels.push_back(float(value(x, y, z)));
  return truth;
}

// The layer of the active set whose volume is named so.
const CVol* layerNamed(VARIANT_CONTEXT& c, const wchar_t* name) {
  CDrawSet* set = ActiveSet(c.docs);
  for (int i = 0; set && i < set->NumLayers(); ++i)
    if (const CVol* v = set->GetLayerVol(i); v && v->frame && v->name == name) return v;
  return nullptr;
}

// A multi-echo series of real voxels made exactly by S0 exp(-TE / T2), S0 the fixtures' signal at
// the first time point and T2 0.05 s in the ball and 0.1 s about it, on the 8 x 8 x 4 voxels about
// the ball's centre (a fit of every voxel costs a sixth of a second on the fixtures' grid).
constexpr int kSmallOffset[3] = {4, 4, 2};
double smallS0(int x, int y, int z) { return signal(x + kSmallOffset[0], y + kSmallOffset[1], z + kSmallOffset[2], 0); }
double smallT2(int x, int y, int z) { return inBall(x + kSmallOffset[0], y + kSmallOffset[1], z + kSmallOffset[2]) ? 0.05 : 0.1; }

CDrawVol* smallMultiEchoSeries() {
  CVol* vol = fixtureVolume(FRM_REAL, DIM3D{8, 8, 4, 6}, MODALITY_MR, L"multiecho_small.nii", [](int x, int y, int z, int t) {
    return smallS0(x, y, z) * std::exp(-kEchoTimes[t] / smallT2(x, y, z));
  });
  for (int t = 0; t < vol->T(); ++t) vol->dyn[t].echoTime = kEchoTimes[t];
  return fixtureLayer(vol);
}

// That series with the mono-exponential T2 model chosen in the parametric-map dialog and every
// output ticked (the series fitted there as a single curve, which tells its fit and adds no layer:
// the outputs ticked are kept where the dialog processes): the maps its fit makes of every voxel are
// the S0, T2 and R2 the series was made with.
bool t2ModelTicked(VARIANT_CONTEXT& c) {
  const CVol* series = layerNamed(c, L"multiecho_small.nii");
  if (!series) return false;
  inParametricMapDialog(c, {}, [](CDlgPpmCalc& window, TW_PPMCALC*) {
    pickModel(window, "16. ");
    return process(window, 3);
  });
  CDynExp* host = TW_DynExpHost();
  if (!host || host->GetCurrentModel() != 16 || host->NumReqOutputParms() == 0) return false;
  const std::string document = "multiecho_small.twk";
  RecordGridTruth(mapTruth("T2 fit's S0 max |difference|", document, *series, smallS0));
  RecordGridTruth(mapTruth("T2 fit's T2 max |difference|", document, *series, smallT2));
  RecordGridTruth(mapTruth("T2 fit's R2 max |difference|", document, *series, [](int x, int y, int z) { return 1 / smallT2(x, y, z); }));
  return true;
}

// The curve of a bolus over a baseline that sweep_fixtures.py writes among the worker's curves
// (bolus_tac.txt): 100 + 50 (x / 20) exp(1 - x / 20) every 5 s from 0 to 80 s, its peak of 150 at 20
// s one of its samples.
constexpr const char* kBolusCurve = "sets/curves/bolus_tac.txt";
double bolusCurve(double x) { return 100 + 50 * (x / 20) * std::exp(1 - x / 20); }

// What a measure of that curve's samples tells: its peak and when, the trapezoids' area between its
// samples and their mean.
std::vector<TRUTH> bolusCurveTruths() {
  double area = 0, sum = 0;
  int n = 0;
  for (double x = 0; x <= 80; x += 5, ++n) {
    sum += bolusCurve(x);
    if (x > 0) area += 0.5 * (bolusCurve(x - 5) + bolusCurve(x)) * 5;
  }
  return {{"bolus curve's peak", 150, {}},
          {"bolus curve's time to peak s", 20, {}},
          {"bolus curve's area by trapezoids", area, {}},
          {"bolus curve's mean", sum / n, {}}};
}

// The length of a DICOM file's pixel data element, as its files are written: its tag, then either
// "OB" or "OW", two bytes reserved and the length (explicit VR), or the length alone (implicit VR),
// little endian; -1 where the file is no DICOM file (no "DICM" after its preamble) or holds no pixel
// data.
int64_t pixelDataLength(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 132 || bytes.compare(128, 4, "DICM") != 0) return -1;
  const size_t at = bytes.find(std::string("\xE0\x7F\x10\x00", 4), 132);
  if (at == std::string::npos || at + 12 > bytes.size()) return -1;
  const bool explicitVr = (bytes.compare(at + 4, 2, "OB") == 0 || bytes.compare(at + 4, 2, "OW") == 0) && bytes[at + 6] == 0 && bytes[at + 7] == 0;
  const size_t field = at + (explicitVr ? 8 : 4);
  uint32_t length = 0;
  for (int k = 3; k >= 0; --k) length = length * 256 + uint8_t(bytes[field + size_t(k)]);
  return int64_t(length);
}

// The sizes of the DICOM files below the folder that hold pixel data, and their pixel data's.
std::vector<TRUTH> dicomFolderSizes(const fs::path& folder) {
  double files = 0, pixels = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (it->is_regular_file())
      if (const int64_t length = pixelDataLength(it->path()); length >= 0) {
        files += double(fs::file_size(it->path()));
        pixels += double(length);
      }
  if (files == 0) return {};
  return {{"DICOM files' bytes", files, {}}, {"DICOM pixel data bytes", pixels, {}}};
}

// A series of a vessel through tissue: a tube along x (from x 4 to 11, shorter than the trackers'
// lengths) of 5 mm across about y 8 and z 4 (1 x 1 x 2 mm voxels), its blood carrying a bolus that
// arrives at the third of its sixteen time points (10 s apart) and washes out slowly, the tissue
// about it enhancing slowly; a seed box on the vessel's axis in its middle (a box about the vessel,
// whose first voxel of the highest peak lies on the tube's edge, started the tracking off its axis:
// half the tube was found). The input-function rows track the vessel from the seed: the tube is a
// Region truth.
bool inVessel(int x, int y, int z) { return x >= 4 && x <= 11 && (y - 8) * (y - 8) + 4 * (z - 4) * (z - 4) <= 6; }

bool vesselSeries(VARIANT_CONTEXT& c) {
  CVol* vol = fixtureVolume(FRM_INT, DIM3D{16, 16, 8, 16}, MODALITY_MR, L"vessel_series.nii", [](int x, int y, int z, int t) {
    const double bolus = t < 2 ? 0 : t == 2 ? 450 : 900 * std::exp(-0.15 * (t - 3)), tissue = 80 * (1 - std::exp(-t / 6.0));
    return std::round(100 + (inVessel(x, y, z) ? bolus : tissue));
  });
  const CVol& grid = *vol;
  CDrawDoc* doc = openDocument(c.app, L"vessel.twk", c.places.files / "vessel.twk", {fixtureLayer(vol)}, {{{7, 8, 4, 9, 9, 5}, "seed"}}, false);
  if (!OpenBeside(c, doc)) return false;
  RecordGridTruth(RegionOn("vessel 1-Dice", "vessel.twk", grid, inVessel));
  return true;
}

const bool registeredKinetic = RegisterVariants({
    {
        {"small exact multi-echo series",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return OpenBeside(c, openDocument(c.app, L"multiecho_small.twk", c.places.files / "multiecho_small.twk",
                                             {smallMultiEchoSeries()}, {}, false));
         }},
        {"T2 model ticked", [](const std::string&, VARIANT_CONTEXT& c) { return t2ModelTicked(c); }},
        {"vessel series", [](const std::string&, VARIANT_CONTEXT& c) { return vesselSeries(c); }},
    },
    {},
    {
        // The joint variation of the noisy MR's voxels in the two marked ROIs, over the one document
        // open, as the measure of one document tells it.
        {"Nonuniformity > Measure {CJV,Spillover} for two ROI layers (All Documents)", {"ROI of parts with holes & noisy MR active"}},
    },
    {},
    {
        {"file chosen",
         [](const std::string& argument, const fs::path&) {
           return argument == kBolusCurve ? bolusCurveTruths() : std::vector<TRUTH>{};
         }},
        // The fixtures' curve (tac.txt: 100 + 20 k at 10 k s, k = 0 .. 7), as the basic measurements
        // the set-up's model makes of it: its largest value, its spread, its mean and its standard
        // deviation (of the values as the whole population: 20 sqrt(5.25)).
        {"outputs ticked",
         [](const std::string&, const fs::path&) {
           return std::vector<TRUTH>{{"fixture curve's largest", 240, {}},
                                     {"fixture curve's spread", 140, {}},
                                     {"fixture curve's mean", 170, {}},
                                     {"fixture curve's standard deviation", 20 * std::sqrt(5.25), {}}};
         }},
        {"cases in",
         [](const std::string& argument, const fs::path& root) {
           return argument == "dicom_patients" ? dicomFolderSizes(root / "sets" / argument) : std::vector<TRUTH>{};
         }},
    },
    {
        {"Dynamic Analysis > Calculate Parametric Map", FIXTURE::One, "small exact multi-echo series & T2 model ticked"},
        {"Dynamic Analysis > Single curve basic measurements", FIXTURE::None, "file chosen: sets/curves/bolus_tac.txt"},
        {"File > DICOM > DICOM folder total Pixel Element size", FIXTURE::None, "cases in: dicom_patients"},
        // The vessel tracked from the seed, in place of the fixture's series, which holds none.
        {"CDrawSet::GetIDIF_OmniDir", FIXTURE::One, "vessel series & seed selected"},
    },
});

}  // namespace

}  // namespace twk::sweep
