#pragma once
// Scripted multimodal registration workflows (RodentWorkflow.cpp, NeckWorkflow.cpp,
// BreastLesionWorkflow.cpp): a rodent atlas, CT and dynamic PET brought into one space and a
// multi-animal holder scan split per animal; CT, PET and diffusion MR of the neck aligned onto a
// 3D MR with a two-point ADC map; PET and diffusion EPI brought onto the T1 study of a breast
// lesion. Each step reports its failures as "<operation> : <text>" and returns false; a failure
// leaves the documents as they were unless a step says otherwise.

#include "CString.h"
#include "registration/AutoFocus.h"

class CDrawDoc;
class CDrawSet;
class CDrawView;
struct VA_FLEXR3D;
struct VA_MOUSEHOLDERSEG;

// --- rodent ---
namespace twk::registration {

// The one open rodent atlas document: a title holding "atlas" and "mouse", or "atlas" and "rat".
// Null after "Single Rodent Atlas should be present" (both kinds open) or "Rodent Atlas should be
// present" (none).
CDrawDoc* GetSingleRodentAtlas();
// The atlas, a 3D CT and a 4D PET (exactly three documents) ending in one document in CT space:
// the PET resliced by the DICOM geometry onto the CT ("<PET>_reg"), the PET document closed, the
// atlas registered onto the CT by its landmarks, the landmarks deleted and every layer that is
// not the PET, the CT or an ROI removed.
bool TW_MousePETCTATLAS_Register_ToCT();
// The same ending in the PET document: the atlas registered onto the CT by its landmarks, then
// every CT-set layer (the CT and the atlas ROIs) resliced onto the PET ("_reg" once more) and
// the CT document closed.
bool TW_MousePETCTATLAS_Register_ToPET();
// "Holder Auto Segmentation": one new document per animal of the holder scan (the first volume
// layer) and, with the record's atlas option, an "Atlas" label layer in this set. silent passes
// the record through the dialog's OK without showing it.
bool MouseHolderSegmentation(CDrawSet& set, CDrawView* view, bool silent, VA_MOUSEHOLDERSEG& parms);

// --- neck ---
// The stored records of the neck workflow: FLEXR for CT onto GRASP (step 4), for the final PET
// (step 5) and for DWI onto GRASP (step 9); the DWI motion correction's AutoFocus record is
// g_AF4DNeckDwi (AutofocusPresets.h).
extern VA_FLEXR3D g_Flexr3dNeckCtToGrasp, g_Flexr3dNeckPetFinal, g_Flexr3dNeckDwiToGrasp;
// The b-values of the two-point ADC step, kept between runs (200 and 800 at start).
extern double g_TwoPointAdcB1, g_TwoPointAdcB2;
// The transform file of step 3, in the temporary work folder of start-up.
CString NeckInitialAlignmentFile();
// The AutoFocus preset of step 3 ("CT to GRASP Inital Alignment"), built anew at every run: the CT
// body ROI rigidly onto the MR body ROI, the final transform saved to NeckInitialAlignmentFile().
VA_AF3D NeckInitialAlignmentPreset();

// Step 2: "whole body CT ROI" by EdgeWave on the 3D CT, slice contours filled.
bool WholeBodyCtRoi(CDrawSet& set, CDrawView* view);
// Step 3: the CT body ROI registered rigidly onto the MR body ROI (exactly two documents); the
// result "CT in GRASP coordinates initial alignment" and the transform file.
bool NeckModality_CTtoGRASPinitAlignment(CDrawSet& set, CDrawView* view);
// Step 4: FLEXR of the CT document onto the MR set starting from the transform file of step 3
// ("Run CT to GRASP Inital Alignment first" when that file is missing or older than the
// documents).
bool NeckModality_CTtoGRASP_FLEXR();
// Step 5: the 3D PET layer registered by FLEXR onto the MR layer within the MR ROI: "PET final"
// replaces it.
bool NeckPetFinal(CDrawSet& set);
// "Segment Neck ROI": the neck of the operand from the seed box as "neck ROI".
bool MriNeckSegmentNeck(CDrawSet& set, CDrawView* view);
// Step 6: "DWI body ROI" by EdgeWave from twice the noise, slice-by-slice convex hull.
bool DwiBodyRoi(CDrawSet& set, CDrawView* view);
// Step 8: the two-point ADC map of the DWI layer within its ROI, "ADC map".
bool NeckMultimodality_DWI_TwoPointADC(CDrawSet& set, CDrawView* view);
// Step 9: the DWI document registered by FLEXR onto the GRASP document.
bool DwiBodyRoiRegister();

// --- breast lesion ---
// PET (or 4D EPI over b-values) onto the T1 study holding the lesion ROI: DICOM geometry, then
// AutoFocus within the ROI; the registered layer takes the ROI's place and the ROI ends last. The
// study's document closes (through its save question) only once the registered layer exists.
bool WorkflowBreastLesion_Register_PETtoT1(CDrawSet& set, CDrawView* view);
bool WorkflowBreastLesion_Register_EPItoT1(CDrawSet& set, CDrawView* view, bool sliceBySlice, bool flag);

}  // namespace twk::registration

// Sets the neck workflow's stored records (the FLEXR records, the DWI motion correction's and the
// b-values); called once by the start-up defaults.
void TW_InitNeckWorkflowDefaults();
