#pragma once
// Concentration curve files of a renal DCE case folder: the cortex, medulla and parenchyma of the
// left or right kidney ("LK_" / "RK_" files, registered series) and the aorta ("Ao" files, acquired
// series), converted by VA_CalConcDCE (renal/DceConcentration.h) and written beside the volumes.
//
// Case folder files:
//   acquired perfusion  "Perfusion.time" (kidney) / "AoPerfusion.time"
//   registered series   prefix + "Perfusion.time", "Baseline.time", "ProtonDensity.time"
//   aorta series        "AoBaseline.time", "AoProtonDensity.time"
//   ROI volumes         prefix + "CortexRoi.im", "MedulaRoi.im", "ParenchymaRoi.im" / "AoRoi.im"
//   curves              prefix + "CortexConc.txt", "MedulaConc.txt", "ParenchymaConc.txt" / "AortaConc.txt"

#include <functional>

#include "CString.h"

// The last case folder (not stored in the options file).
extern CString g_KidneyDceCaseFolder;

// "Kidney DCE: Calculate Concentrations" (organ 1 left, 2 right kidney).
struct TW_KIDNEYCONCDCEDLG {
  int organ = 1;
  CString caseFolder, prefixPath;
  CString perfusion, baseline, protonDensity;     // registered series
  CString cortexRoi, medullaRoi, parenchymaRoi;   // empty when the file is missing
  double relaxivity = 4.1;                        // L/(mmol*sec)
  double inversionTime = 300.0;                   // msec
  bool voxelBased = true;
  CString caption;                                // "<Left|Right> Kidney Concentration Conversion at time=<t>"
};

// "Aorta DCR: Calculate Concentration".
struct TW_AORTACONCDCEDLG {
  CString caseFolder, perfusion, baseline, protonDensity, aortaRoi;
  double relaxivity = 4.1;
  double inversionTime = 300.0;
  bool voxelBased = true;
};

// The dialogs' windows; without one (headless runs) the fields are asked through twk::ui().
using TW_KIDNEYCONCDCEVIEW = std::function<bool(TW_KIDNEYCONCDCEDLG* dialog)>;
using TW_AORTACONCDCEVIEW = std::function<bool(TW_AORTACONCDCEDLG* dialog)>;
void TW_SetKidneyConcDCEView(TW_KIDNEYCONCDCEVIEW view);
void TW_SetAortaConcDCEView(TW_AORTACONCDCEVIEW view);

// The dialogs' opening: the files found in the case folder, the registration check and the caption.
// False (after the message under "CDlgKidneyConcDCE::OnInitDialog" / "CDlgAortaConcDCE::OnInitDialog")
// closes the dialog as cancelled.
bool TW_KidneyConcDCE_Init(TW_KIDNEYCONCDCEDLG* dialog);
bool TW_AortaConcDCE_Init(TW_AORTACONCDCEDLG* dialog);
// The dialogs' OK: the curve files written. A region whose conversion fails is named in a message
// and gives false (the remaining regions are not converted).
bool TW_KidneyConcDCE_Ok(const TW_KIDNEYCONCDCEDLG& dialog);
bool TW_AortaConcDCE_Ok(const TW_AORTACONCDCEDLG& dialog);

// The modal runs on g_KidneyDceCaseFolder; true when the dialog ended with OK and its files were written.
bool TW_DlgKidneyConcDCE(int organ);
bool TW_DlgAortaConcDCE();
// The case folder asked first (starting at, and updating, g_KidneyDceCaseFolder), then the dialog
// of organ 1, 2 (kidney) or 3 (aorta).
bool TW_KidneyDCE_ConcConv(int organ);
