// The command sweep's states of the dynamic-analysis rows (SweepStates.h): series whose dynamic
// dimension is not the time (a diffusion series of repeated b-values, a multi-echo series), a PET
// study with the DICOM header of its dose, opened from its folder as the user opens it, and a
// kinetic-model set-up with its outputs ticked and two input functions loaded in the parametric-map
// dialog.
//
// The series are documents of their own, opened beside the fixture's (which keep the user's parts)
// and made the active one; their volumes are made on the fixtures' grid.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QPushButton>

#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "DynExpDialogs.h"
#include "DynExpDialogsQt.h"
#include "MainFrame.h"
#include "ScriptedUi.h"
#include "SweepStates.h"
#include "Vol.h"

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

// The set-up of the parametric-map dialog, made in the program's own dialog as its user makes it:
// "Calculate Parametric Map" fired on the active series; the arterial and the venous input function
// of the series loaded from their curve files in place of any loaded before (on a model that takes
// input functions: the slots are the application's, kept for every model); then the basic measurements (model 0, which needs no
// input function), every output ticked ("Select all") and the series processed as a single curve.
// The host holds the ticked outputs and the two input functions afterwards.
bool outputsTicked(VARIANT_CONTEXT& c) {
  constexpr int kCalculateParametricMap = 33288;
  const fs::path curves = c.root / "sets" / "curves";
  twk::ScriptedUi ui;
  ui.answerOpenFile(CString::fromUtf8((curves / "arterial.txt").string()));
  ui.answerOpenFile(CString::fromUtf8((curves / "venous.txt").string()));
  bool pressed = false;
  TW_SetPpmCalcView([&pressed](TW_PPMCALC* d) {
    CDlgPpmCalc window(d, nullptr);
    QComboBox* models = window.Model();
    QPushButton* load = window.Button(L"Load from file");
    for (int i = 0; i < models->count() && !load->isEnabled(); ++i) models->setCurrentIndex(i);
    if (!load->isEnabled()) return false;
    // The input functions of an earlier set-up go first ("Delete" empties the slot selected).
    for (int i = 0; i < DYNEXP_NUM_INPUTFUNCS && d->host->NumberIfuncs() > 0; ++i) window.Button(L"Delete")->click();
    load->click();
    load->click();
    for (int i = 0; i < models->count(); ++i)
      if (models->itemText(i).startsWith(QStringLiteral("0. "))) models->setCurrentIndex(i);
    if (QPushButton* all = window.Button(L"Select all"); all && all->isEnabled()) all->click();
    QPushButton* process = window.ModeButton(3);
    if (!process || !process->isEnabled()) return false;
    process->click();
    pressed = true;
    return window.result() == QDialog::Accepted;
  });
  {
    twk::ScopedUi scoped(ui);
    c.frame->UpdateCommandStates();
    if (QAction* row = c.frame->Action(kCalculateParametricMap); row && row->isEnabled()) row->trigger();
    QCoreApplication::processEvents();
  }
  TW_SetPpmCalcView(nullptr);
  CDynExp* host = TW_DynExpHost();
  const bool failed = std::any_of(ui.messageTypes.begin(), ui.messageTypes.end(),
                                  [](unsigned type) { return (type & MB_ICONSTOP) == MB_ICONSTOP; });
  return pressed && !failed && !ui.pendingAnswers() && host && host->NumReqOutputParms() > 0 && host->NumberIfuncs() == 2;
}

const bool registered = RegisterVariants({
    {
        {"DWI series",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return seriesDocument(c, L"dwi.twk", decayingSeries(L"dwi.nii", kBValues, 0.001, &DYNCRD::bValue));
         }},
        {"multi-echo series",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return seriesDocument(c, L"multiecho.twk", decayingSeries(L"multiecho.nii", kEchoTimes, 10.0, &DYNCRD::echoTime));
         }},
        // The PET study as the user opens it: File > Open DICOM folder, its series loaded.
        {"PET study",
         [](const std::string&, VARIANT_CONTEXT& c) {
           return OpenBeside(c, OpenDicomSeries(c.frame, c.root / "sets" / "pet" / "PET01"));
         }},
        {"outputs ticked", [](const std::string&, VARIANT_CONTEXT& c) { return outputsTicked(c); }},
    },
    {
        {"Invalid Dynamic dimension", {"DWI series"}},
        {"Echo times should differ", {"multi-echo series"}},
        {"DICOM header is required", {"PET study"}},
        {"At least one Output parameter is required", {"outputs ticked"}},
    },
    {
        {"Dynamic Analysis > Dynamic Dimension support > Replace Echo Time  with TSL", {"multi-echo series"}},
        {"Dynamic Analysis > Remove all Dynamic Dimensions except Time", {"DWI series"}},
        {"Dynamic Analysis > Extrapolate Multi-echo volume into TE=0", {"multi-echo series"}},
        {"Dynamic Analysis > SUV map calculation ", {"PET study"}},
        {"Dynamic Analysis > Calculate Parametric Map", {"outputs ticked"}},
        {"Dynamic Analysis > Dynamic Experiment Module : Process Single Curve", {"one document & outputs ticked"}},
    },
});

}  // namespace

}  // namespace twk::sweep
