#pragma once
// The network library TwkANN, loaded by path at the end of start-up: "libTwkANN.so" in the program
// folder (the desktop build loads "TwkANN.dll" from its folder). Its absence is silent. Its eleven
// entries are resolved by name in a fixed order; the first one missing is reported once ("Loading
// DLL: unable to locate " and its name) and the library is unloaded again. With all entries found,
// TWKANN_InitLib (true) must succeed, else "Loaded but unable to initialize TwkANN library" is shown
// and the library counts as absent (it stays loaded). The library is never unloaded otherwise.
//
// The record of the entries and TW_TwkANNLoaded are the shell's (TwkAnnBinding.h).

#include "CString.h"
#include "TwkAnnBinding.h"

// The file name looked for in the program folder.
constexpr const wchar_t* TW_TWKANN_FILE = L"libTwkANN.so";

// Loads the library from the program folder (TW_GetProgramFolder); true when it is loaded and
// initialised.
bool TW_LoadTwkANN();
