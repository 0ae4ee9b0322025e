#pragma once
// The breast segmentation commands on trained networks of the network library (TwkANN): the
// library's 2D network runs on the working signal volume and its label map becomes ROI layers.
// Every command asks TW_TwkANNLoaded first and, without the library, returns false at once without
// a message. Messages read "CDrawSet::<operation> : <text>".
//
// The models are read from the "AI_models" folder beside the program, as a pair of files with one
// stem: the model configuration (.mcfg) and the model archive (.pt). None ship with the program;
// "Train BRUNET2D with FlexDim" writes such a pair (see app/segmentation/README.md).

#include "CString.h"

class CDrawSet;

namespace twk::net {

// The model stems of the three commands.
inline constexpr const wchar_t* kBreastTimesAsChannelsModel = L"NUVIK100H_BrunetH130_TmsAsChan";
inline constexpr const wchar_t* kBreastTimesAsCategoryModel = L"NUVIK100H_BrunetH130_TmsAsCat";
inline constexpr const wchar_t* kGrasp4dModel = L"Brunet2D_grasp4d";

// The folder of the model pairs: the program's folder and "AI_models".
CString ModelFolder();

// "whole breast" (label 1) and "FGT" (label 2) of the signal volume. The volume is turned to axial
// for the network by quarter turns and the label map turned back, so the layers always lie on the
// working volume. Times as channels picks the 3D-label model, otherwise the 4D-label one.
bool SegmentBreastFgtAI(CDrawSet& set, bool timesAsChannels);

// The eight tissue classes of a 320 x 320 GRASP volume of 4 time points, as given by the GRASP
// model: "FGT", "Lesion (malignant)", "Lesion (benign", "Pectoralis muscles", "Skin", "Liver",
// "Heart", "vessels". Other sizes: "invalid dimensions"; other time counts: "invalid number of
// timepoints".
bool BRUNET_GRASP4DMC(CDrawSet& set);

}  // namespace twk::net
