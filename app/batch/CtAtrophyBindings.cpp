// "CT Brain Atrophy Batch Analysis" (Applications > CT, and the same command of the view).
#include "CommandTable.h"
#include "CtBrainAtrophy.h"

TW_COMMAND_BINDINGS(ct_atrophy) {
  TW_RegisterPreset("g_CtAtrophyParms", &g_CtAtrophyParms);
  TW_BindOperation("TW_DlgOstrel", [](const TW_COMMAND_CALL&) { TW_DlgOstrel(); });
}
