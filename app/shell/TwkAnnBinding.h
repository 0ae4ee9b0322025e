#pragma once
// The entries of the network library TwkANN as the program calls them. The program's start-up
// (TW_LoadTwkANN) fills the one record by name; the network commands ask TW_TwkANNLoaded first and,
// when it is false, return at once without a message. Tests bind stand-ins of their own in place of
// the library's entries.

#include "CString.h"
// The library's records and entry signatures; the program never links the library, so its folder
// is not an include folder of the program's targets.
#include "../../TwkANN/TwkANN.h"

struct TW_TWKANN {
  void* module = nullptr;  // null while the library is absent, incomplete or not initialised
  bool (*InitLib)(bool useGpu) = nullptr;
  bool (*TestSGD)() = nullptr;
  bool (*PrepareTraining_BinarySegmentCommonBoundRect)(const wchar_t* workFolder, const wchar_t* imageFolder,
                                                       const wchar_t* maskFolder, uint32_t flags,
                                                       double workingResolutionMm, double inflateMm, int sizeMultiple,
                                                       const wchar_t* outFolder, bool show) = nullptr;
  bool (*PrepareTraining_BinarySegmentMinBoundRect)(const wchar_t* workFolder, const wchar_t* imageFolder,
                                                    const wchar_t* maskFolder, uint32_t flags,
                                                    double workingResolutionMm, double inflateMm, int sizeMultiple,
                                                    const wchar_t* outFolder, bool show) = nullptr;
  bool (*PrepareTraining_BRUNET2D_Binary)(const wchar_t* inFolder, wchar_t* outFolder, bool show) = nullptr;
  bool (*TrainUnet3DwSftMax)(ANNTRAINPARM* parm, const wchar_t* dataFolder, bool show) = nullptr;
  bool (*TrainUnetPI3DwSftMax)(ANNTRAINPARM* parm, const wchar_t* dataFolder, bool show) = nullptr;
  bool (*TrainBreastXnet2D)(ANNTRAINPARM* parm, const wchar_t* folder, bool show) = nullptr;
  bool (*TrainBreastYnet2D)(ANNTRAINPARM* parm, const wchar_t* folder, bool show) = nullptr;
  bool (*TrainBRUNET2D_FlexDim)(ANNTRAINPARM* parm, const wchar_t* dataFolder, bool show) = nullptr;
  FRAME* (*BRUNET2D_SegmentationTmsAsCat)(bool useGpu, const wchar_t* configPath, const wchar_t* modelPath,
                                          FRAME* volume) = nullptr;
};

// The process-wide record of the library's entries.
TW_TWKANN& TW_TwkAnn();

// True when the library was loaded and initialised.
bool TW_TwkANNLoaded();
