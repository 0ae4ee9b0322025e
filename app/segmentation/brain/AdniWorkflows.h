#pragma once
// The "ADNI workflow -1" workflows (Workflows menu): one folder of DICOM files of a subject, or of a
// quality-control phantom, scanned with several protocols at several visits, becomes one document in
// which every kept volume is registered onto the earliest volume of the target protocol, with masks
// and derived maps as layers. The folder is assembled as "DICOM Multi-protocol Register" does
// (BrainMultiProtocol.h); each workflow then keeps the volumes it can use:
//   patient (Rigid, Elastic): integer 3D sagittal volumes of slice spacing below 2.0 mm whose
//     protocol occurs, ignoring case, in the protocol text;
//   phantom FLEXR: the same kind of volume whose protocol equals the target protocol;
//   phantom Rigid: every volume whose protocol occurs in the protocol text (integer 3D required).
// Every failure ends with "Workflow failed", the result document offered for saving and closed.

#include "TwkTypes.h"
#include "filters/BiasField.h"
#include "registration/AutoFocus.h"
#include "registration/Flexr.h"
#include "roi/EdgeWave.h"

class CDrawSet;

// The workflows' records, reset by TW_InitADNIworkflowDefaults at the start of every run and then
// edited by the run's dialogs.
extern VA_N4PARAM g_N4ParmsADNI;
extern VA_EW g_EdgeWaveADNI;
extern VA_FLEXR3D g_Flexr3dPatientADNI, g_Flexr3dPhantomADNI;
extern VA_AF3D g_AutofocusPatientADNI, g_AutofocusPhantomADNI;

void TW_InitADNIworkflowDefaults();

// The non-air registration mask of the set's first volume: the voxels above noiseFactor x its noise
// (VA_VolDiffNoise2D), their largest 6-connected component, added as the set's last layer
// "non-air reg mask" and made active.
bool TW_AddNonAirRegMask(CDrawSet& set, double noiseFactor);

bool TW_ADNIworkflow1_PatientProcessing_Rigid();
bool TW_ADNIworkflow1_PatientProcessing_FLEXR();
bool TW_ADNIworkflow1_ProcessPhantom();
bool TW_ADNIworkflow1_PhantomProcessing_FLEXRwithSignalCalibration();
