#include "TwkAnnLoader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <type_traits>

#include "FileChecks.h"
#include "MainFrame.h"
#include "ProgressPump.h"
#include "TextCodec.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "paths/FilePaths.h"

bool TW_LoadTwkANN() {
  TW_SetWaitCursor(true);
  twk::ProgressGuard progress(L"Loading TwkANN.dll", true);
  CString folder;
  TW_GetProgramFolder(&folder);
  const CString path = PR_JoinPath(folder, TW_TWKANN_FILE);
  bool ok = false;
  // Absent or refused by dlopen, the library is silently not there. Anything else at its place is
  // refused naming it: what is no regular file, and a library that would end the program inside
  // dlopen - one cut short by an interrupted copy (its headers tell), one whose tables are damaged
  // (a child process that loads it first ends).
  void* module = nullptr;
  struct stat info {};
  if (::lstat(twk::pathToNative(path).c_str(), &info) == 0) {
    CString reason;
    PR_LIBRARY_TRIAL trial = PR_LIBRARY_TRIAL::Failed;
    if (PR_CheckLibraryBeforeLoad(path, &reason)) trial = PR_TryLibraryInChild(path, &reason);
    if (trial == PR_LIBRARY_TRIAL::Failed)
      twk::showNamedError(L"TW_LoadTwkANN", L"Unable to load " + path + L" : " + reason);
    else if (trial == PR_LIBRARY_TRIAL::Loaded)
      module = dlopen(path.toUtf8().c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (module) {
    TW_TWKANN entries;
    // Resolved in this order; the first missing one stops the chain (PR_GetProcAddress has told the
    // user its name) and none of them is kept.
    void* found[11] = {};
    const char* names[] = {"TWKANN_InitLib",
                           "TWKANN_TestSGD",
                           "TWKANN_PrepareTraining_BinarySegmentCommonBoundRect",
                           "TWKANN_PrepareTraining_BinarySegmentMinBoundRect",
                           "TWKANN_PrepareTraining_BRUNET2D_Binary",
                           "TWKANN_TrainUnet3DwSftMax",
                           "TWKANN_TrainUnetPI3DwSftMax",
                           "TWKANN_TrainBreastXnet2D",
                           "TWKANN_TrainBreastYnet2D",
                           "TWKANN_TrainBRUNET2D_FlexDim",
                           "TWKANN_BRUNET2D_SegmentationTmsAsCat"};
    static_assert(sizeof(names) / sizeof(names[0]) == 11);
    bool complete = true;
    for (size_t i = 0; i < 11 && complete; ++i) {
      found[i] = PR_GetProcAddress(module, names[i]);
      complete = found[i] != nullptr;
    }
    // Each entry takes the signature of its export (TwkANN.h).
    auto bind = [&](auto& entry, int i) { entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(found[i]); };
    bind(entries.InitLib, 0);
    bind(entries.TestSGD, 1);
    bind(entries.PrepareTraining_BinarySegmentCommonBoundRect, 2);
    bind(entries.PrepareTraining_BinarySegmentMinBoundRect, 3);
    bind(entries.PrepareTraining_BRUNET2D_Binary, 4);
    bind(entries.TrainUnet3DwSftMax, 5);
    bind(entries.TrainUnetPI3DwSftMax, 6);
    bind(entries.TrainBreastXnet2D, 7);
    bind(entries.TrainBreastYnet2D, 8);
    bind(entries.TrainBRUNET2D_FlexDim, 9);
    bind(entries.BRUNET2D_SegmentationTmsAsCat, 10);
    if (!complete) {
      dlclose(module);
    } else {
      entries.module = module;
      TW_TwkAnn() = entries;
      if (TW_TwkAnn().InitLib(true)) {
        ok = true;
      } else {
        twk::showNamedError(L"TW_LoadTwkANN", L"Loaded but unable to initialize TwkANN library");
        TW_TwkAnn().module = nullptr;  // the library stays loaded but is not used
      }
    }
  }
  TW_SetWaitCursor(false);
  progress.End();
  return ok;
}
