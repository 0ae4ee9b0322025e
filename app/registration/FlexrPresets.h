#pragma once
// The preset records of the FLEXR deformable registration commands: one static record per command
// (or per group of commands sharing one), filled once at start-up by TW_InitFlexrDefaults and then
// holding whatever its dialog last accepted, until the program exits. The command table's rows
// pass them by the names they are registered under ("@g_Flexr3dLargeDeformation3D" is
// g_Flexr3dMenu, see FlexrPresets.cpp); the ROI morph's single record is g_FlexrMorph.
//
// The measure of a record is a VA_REGMEASURE code; the dialogs list six of them, in this order:
// 0 "Mutual Info" (3), 1 "Mutual Info NORM" (4), 2 "Cross Correlation" (1), 3 "Signal Difference"
// (0), 4 "Micro Segmentation" (7), 5 "Self Similarity Context (SSC)" (8).

#include "registration/Flexr.h"

// FLEXR 3D (and MCSEG).
extern VA_FLEXR3D g_Flexr3dLargeDeformation, g_Flexr3dMenu, g_Flexr3dMcseg, g_Flexr3dLungsMcseg, g_Flexr3dVibeLabels,
    g_Flexr3dFemurTibia, g_Flexr3dAllDocuments, g_Flexr3dHipAtlas, g_Flexr3dHipAtlasPass2;
// FLEXR MC.
extern VA_FLEXRMC g_FlexrMcFolder, g_FlexrMcBreast3D, g_FlexrMcBreast2D, g_FlexrMcMenu, g_FlexrMcElastic,
    g_FlexrMcNeck;
// The ROI morph's record ("FLEXR Morph ROI").
extern VA_FLEXRMORPH g_FlexrMorph;

// Writes the start values of every preset and of the ROI morph's record (radius 20, grid 5, no
// baseline); called once by the start-up defaults.
void TW_InitFlexrDefaults();

// The list position of a measure code (false, with the message "Invalid value in
// FLEXR_SetMeasure", for a code the list does not hold; the position is then unchanged) and the
// code of a list position (-1, with "Invalid value in FLEXR_GetMeasure", for any other position).
bool VA_FLEXR_SetMeasure(int measure, int* position);
int VA_FLEXR_GetMeasure(int position);
