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
        {"Dynamic Analysis > Extract specified b-values from TWK files (BM1a)", {"cases in: dwi_documents"}},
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

}  // namespace

}  // namespace twk::sweep
