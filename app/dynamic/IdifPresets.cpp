// The IDIF presets and their dialog (see IdifPresets.h).

#include "IdifPresets.h"

#include "CommandTable.h"
#include "ParameterDialog.h"

namespace {

// A preset of the table: the fields the presets share, and those they differ in.
VA_IDIFOMNIDIR preset(double maxLength, double diameter, double peakTimeTolerance, double lowThreshold) {
  // The minimum and maximum diameter are both set to the one diameter. Fields not set here keep
  // what VA_IDIFOMNIDIR's default construction gives them.
  VA_IDIFOMNIDIR p;
  p.maxLength = maxLength;
  p.minDiameter = diameter;
  p.maxDiameter = diameter;
  p.peakTimeTolerance = peakTimeTolerance;
  p.peakLowThreshold = lowThreshold;
  return p;
}

// The record as the dialog edits it, field by field at natural alignment.
struct EDITED {
  // The edit pointers the dialog takes: int32_t, double and uint8_t fields. The record's
  // conversion field is unsigned, so it is cast on the way in and on the way out.
  int32_t conversion, norm, higherSignal;
  double maxLength, minDiameter, maxDiameter, maxTurn, peakTimeTolerance, peakLowThreshold, higherPercentage,
      higherVolume;
  uint8_t bidirectional, adaptive, trackingMap;
};

}  // namespace

// General: max length 20, diameter 5, peak time tolerance 20, low threshold 70.
VA_IDIFOMNIDIR g_IdifGeneral = preset(20, 5, 20, 70);
VA_IDIFOMNIDIR g_IdifVenousRegistered = preset(15, 7.5, 0, 80);
VA_IDIFOMNIDIR g_IdifArterialUnregistered = preset(15, 5, 10, 70);
VA_IDIFOMNIDIR g_IdifArterial = preset(15, 5, 20, 70);

bool TW_DlgBloodVesselFinderDir(VA_IDIFOMNIDIR* record, bool silent) {
  if (!record) return false;
  // The dialog edits this copy, not the record.
  EDITED e{int32_t(record->conversion), record->norm, record->higherSignal, record->maxLength, record->minDiameter,
           record->maxDiameter, record->maxTurn, record->peakTimeTolerance, record->peakLowThreshold,
           record->higherPercentage, record->higherVolume, record->bidirectional, record->adaptive,
           record->trackingMap};
  TW_DIALOG d(L"Image Derived Input Function (IDIF)", L"CDlgBloodVesselFinderDir");
  // Index 0 is signal and 1 is enhancement.
  d.Choice(L"Data conversion", &e.conversion, {L"Signal (unchanged)", L"Enhancement"});
  d.Real(L"Max length (mm)", &e.maxLength, 0, 500);
  d.Real(L"Min diameter (mm)", &e.minDiameter);
  d.Real(L"Max diameter (mm)", &e.maxDiameter);
  d.Real(L"Max turn (deg)", &e.maxTurn);
  d.Flag(L"Bi-directional", &e.bidirectional);
  d.Flag(L"Adaptive", &e.adaptive);
  d.Integer(L"Norm (L1=1,L2=2)", &e.norm);
  d.Real(L"Peak time tolerance (sec)", &e.peakTimeTolerance, 0, 1000);
  d.Real(L"Peak signal low threshold %", &e.peakLowThreshold, 0, 100);
  d.Choice(L"Higher signal voxels", &e.higherSignal, {L"percentage ", L"volume (mm3)"});
  // Enabled only while "Higher signal voxels" is at index 0; the volume edit below needs index 1.
  d.Real(L"%", &e.higherPercentage, 0, 100).EnabledWhen([](const TW_DIALOG_VALUES& v) {
    return v.Choice(L"Higher signal voxels") == 0;
  });
  d.Real(L"mm3", &e.higherVolume, 0.1, 100000).EnabledWhen([](const TW_DIALOG_VALUES& v) {
    return v.Choice(L"Higher signal voxels") == 1;
  });
  d.Flag(L"Tracking map", &e.trackingMap);
  // The return comes before any write-back, so Cancel or a refused value leaves the record as it
  // was.
  if (!TW_RunDialog(silent, d)) return false;
  // Every field is copied back, including those the disabled edit did not change.
  record->conversion = uint32_t(e.conversion);
  record->maxLength = e.maxLength;
  record->minDiameter = e.minDiameter;
  record->maxDiameter = e.maxDiameter;
  record->maxTurn = e.maxTurn;
  record->bidirectional = e.bidirectional;
  record->adaptive = e.adaptive;
  record->norm = e.norm;
  record->peakTimeTolerance = e.peakTimeTolerance;
  record->peakLowThreshold = e.peakLowThreshold;
  record->higherSignal = e.higherSignal;
  record->higherPercentage = e.higherPercentage;
  record->higherVolume = e.higherVolume;
  record->trackingMap = e.trackingMap;
  return true;
}

// The rows of the vessel tracking pass these presets.
TW_COMMAND_BINDINGS(idif_presets) {
  // Each name binds the address of its preset, so a dialog that edits a preset also changes what
  // later command rows receive.
  TW_RegisterPreset("g_IdifParms", &g_IdifGeneral);
  TW_RegisterPreset("g_IdifLiverVenous", &g_IdifVenousRegistered);
  TW_RegisterPreset("g_IdifLiverArterial", &g_IdifArterialUnregistered);
  TW_RegisterPreset("g_IdifPalvenArterial", &g_IdifArterial);
}
