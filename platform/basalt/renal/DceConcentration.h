#pragma once
// Concentration curves of renal dynamic contrast series and the check that a registered series
// still holds the time point it was registered to.
//
// Signal model. The renal perfusion series is read with a magnetisation-prepared recovery readout:
// the longitudinal magnetisation is prepared (zeroed) and the image read after the preparation
// delay TI, which the series carries as its inversion time:
//   S = M0 (1 - exp(-TI / T1)),   so   R1 = 1 / T1 = -ln(1 - S / M0) / TI.
// The proton-density (PD) series, read without preparation, gives the equilibrium magnetisation
// M0 (its mean over its time points). The baseline (pre-contrast) signal Sb gives the tissue's own
// T1: T1_0 = -TI / ln(1 - Sb / M0); with a standard T1 instead, M0 = Sb / (1 - exp(-TI / T1_0)).
// The concentration (mmol/L) at each time point is C = (R1(t) - 1 / T1_0) / r1, r1 the agent's
// relaxivity in L/(mmol*s). A signal at or above M0, or not above 0, has no T1.
//
// Curve files (VA_CalConcDCE, file form) are text: a comment line "# name: <label>", then one line
// per time point, "<time in s><TAB><concentration in mmol/L>", times of the perfusion series; they
// read back with VA_ReadCurveText / PR_LoadTacFile.

#include "CString.h"
#include "TwkTypes.h"

struct FRAME;

// Frame form. pd: the PD series (null with a standard T1); pdRoi: the ROI over which M0 is taken
// (the perfusion ROI once the PD series is registered to it); standardT1 (s): used when pd is null;
// perfusion: the dynamic series, roi: its ROI (one time point); baseline: the perfusion time points
// baseStart..baseEnd (0-based, inclusive); relaxivity in L/(mmol*s); ti in seconds. The ROI mean
// signal is converted. Returns a new pf_malloc curve of the perfusion's T values and, in t1Used,
// T1_0 (s); null on failure (reported when show is set, "VA_CalConcDCE : ...").
double* VA_CalConcDCE(const FRAME* pd, const DIM3D* pdDims, const FRAME* pdRoi, const DIM3D* pdRoiDims,
                      double standardT1, const FRAME* perfusion, const DIM3D* perfusionDims, const FRAME* roi,
                      const DIM3D* roiDims, int baseStart, int baseEnd, double relaxivity, double ti,
                      double* t1Used, bool show = true);

// File form. The PD, baseline and perfusion series and the ROI volume are raw volume files of one
// width, height, depth and spacing; the series are integer (signal) volumes; the baseline signal is
// the mean over the baseline series' time points. voxelBased: each ROI voxel is converted on its own
// (its own M0 and T1_0) and the concentrations averaged (voxels without a T1 left out); otherwise
// the ROI mean signals are converted. The curve is written to a temporary file beside output and
// renamed onto output only when complete. False on failure (reported when show is set).
bool VA_CalConcDCE(const wchar_t* pdPath, const wchar_t* baselinePath, const wchar_t* perfusionPath,
                   const wchar_t* roiPath, bool voxelBased, double relaxivity, double ti, const wchar_t* label,
                   const wchar_t* outputPath, bool show = true);

// The time points at which two 4D raw volumes hold identical voxels (compared as 32-bit integers).
// indices: a new pf_malloc array of *count time points (null when none), freed by the caller.
// Messages under "RAW_FindIndenticalTimepoints".
bool RAW_FindIndenticalTimepoints(const wchar_t* pathA, const wchar_t* pathB, int** indices, int* count);
