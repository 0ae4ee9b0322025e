#pragma once
// "PALVEN GFR Calculation": the GFR of the left or right kidney with the three-compartment model
// (VA_JZ3C_ModelFit, mode 2) from the documents of one case folder:
//   aorta perfusion   "AS_PERF_WithROI.twk"         aorta PD      "AS_PD.twk"
//   anatomy           "LK_|RK_AnatomyRegistered.twk" (volume, equilibrium phase, 4D kidney ROI)
//   kidney perfusion  "LK_|RK_PERF_CtxMdl.twk"       (volume, "CORTEX", "MEDULLA")
//   kidney PD         "LK_|RK_PDtoPERF.twk"
// Each document is loaded without a view and deleted after use. The aorta's (blood) concentration is
// taken to plasma with the haematocrit twk::kidney::kDefaultHaematocrit, which the report names.
// Messages under "CDlgPalvenGFR::GetConc" and "GetCortexMedullaMass".

#include <functional>

#include "CString.h"

// The GFR record shared by both sides; its values stay until the program exits.
struct TW_PALVENGFR {
  CString caseFolder;
  CString aortaPd, aortaPerfusion, anatomy, kidneyPd, kidneyPerfusion;
  bool useStandardT1 = false;
  bool massRatio21 = false;  // stored and restored; the calculation does not read it
  double relaxivity = 4.1;   // L/(mmol*s)
  bool weightByVolume = true;
  int baselineStart = 0;
  int baselineEnd = 0;
};
extern TW_PALVENGFR g_PalvenGfr;

// The dialog's values (CDlgPalvenGFR) with its side.
struct CDlgPalvenGFR {
  TW_PALVENGFR values;
  bool rightKidney = false;

  // The paths of the side derived from the case folder (stored paths are not used).
  void DerivePaths();
  // which: 0 cortex, 1 medulla, 2 aorta (blood). title is always written; the other outputs may be
  // null; concentration and times are new pf_malloc arrays of *n values.
  bool GetConc(int which, CString* title, double** concentration, double** times, int* n, double* t1) const;
  // "Cortex", "Medulla", "Aorta": the curve in the curve viewer, times from the earlier first time.
  bool DisplayConcentration(int which) const;
  // "GFR": the fit and the result window; OK there puts the report on the clipboard.
  bool CalculateGfr() const;
};

// The dialog's window; without one (headless runs) the values are asked through twk::ui() and
// "GFR" is pressed once.
using TW_PALVENGFRVIEW = std::function<bool(CDlgPalvenGFR* dialog)>;
void TW_SetPalvenGfrView(TW_PALVENGFRVIEW view);

// The result window: the report with "Show cortex fit" and "Show medulla fit". The arrays are the
// caller's. True on OK.
struct TW_GFRRESULT {
  CString report;
  const double *cortex = nullptr, *medulla = nullptr, *kidneyTimes = nullptr;
  int kidneyCount = 0;
  const double *cortexFit = nullptr, *medullaFit = nullptr, *aortaTimes = nullptr;
  int aortaCount = 0;
  // "Cortex model fit" (which 0) or "Medulla model fit" (1) on the common time interval.
  bool ShowFit(int which) const;
};
using TW_GFRRESULTVIEW = std::function<bool(const TW_GFRRESULT& result)>;
void TW_SetGfrResultView(TW_GFRRESULTVIEW view);
bool TW_DlgGfrResult(const TW_GFRRESULT& result);

// Cortex and medulla volumes (mL) of the anatomy document's kidney.
bool GetCortexMedullaMass(const wchar_t* path, double* cortex, double* medulla);

// The commands: the case folder asked first when the record has none (Cancel: false), then the
// dialog on the record; OK writes the dialog's values back. True on OK.
bool TW_DlgPalvenGFR(bool rightKidney);
