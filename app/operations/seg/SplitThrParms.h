#pragma once
// "Preprocess for Split by Threshold" (CDlgSplitThrParms): the preprocessing record that the
// workflows apply before a threshold split (initial segmentation, N3 correction, smoothing, and the
// texture gradient they keep), with buttons for the N3 and smoothing dialogs.

#include <cstdint>

#include "renal/KidneyRecords.h"  // VA_SPLITTHRPARMS

extern VA_SPLITTHRPARMS g_SplitThrParms;

// Modal on g_SplitThrParms; the buttons edit the dialog's copies of the N3 and smoothing blocks,
// which only OK keeps. True on OK.
bool TW_DlgSplitThrParms();
