// The rows of the Dynamic Analysis menu in the command table (CommandTable.h tells the columns and
// how to bind a row): a document window's items sorted by item text, then the main frame's items,
// which a document window repeats. Data only: the command table (app/commands) compiles this file
// and places the rows between the System and AI\DL menus and the ROI menu, so that the menu bar
// keeps its order in every program; the operations are bound in this room (DynamicBindings.cpp and
// the other bindings blocks) and in the rooms that hold them.
#include "CommandTable.h"

// clang-format off
extern const TW_COMMAND_ROW kDynamicAnalysisViewRows[] = {
    {35019, "Dynamic Analysis", "4D Volume to Principal Components (PCA)", TW_SET_FORWARDER, "CDrawSet::Volume4DtoPCA", "false", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35020, "Dynamic Analysis", "Aggregate", TW_SET_FORWARDER, "CDrawSet::AggregateDynamicPoints", "0", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35021, "Dynamic Analysis", "Aggregate by Median selection", TW_SET_FORWARDER, "CDrawSet::AggregateDynamicPoints", "1", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35022, "Dynamic Analysis", "Aggregation Relative Residual", TW_SET_FORWARDER, "CDrawSet::AggregateDynamicPoints", "3", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35023, "Dynamic Analysis", "Aggregation Residual", TW_SET_FORWARDER, "CDrawSet::AggregateDynamicPoints", "2", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35024, "Dynamic Analysis", "Basic 4D Gradient", TW_SET_FORWARDER, "CDrawSet::Basic4Dgradient", "", TW_DOCUMENT_MENU, nullptr, nullptr},
    {33288, "Dynamic Analysis", "Calculate Parametric Map", TW_SET_FORWARDER, "CDrawSet::ActivateParametricMapCalculation", "-1; 0; 15; 0; 0; 0; 1; 1; 1", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35025, "Dynamic Analysis", "Calculate Subtraction Volume (V[t]-V[1])", TW_INLINE_HANDLER, "CDrawSet::DynSubtractionVolume", "", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35026, "Dynamic Analysis", "Convert 3D layers to 4D volume", TW_VIEW_FORWARDER, "TW_ConvertDocumentLayersTo4D", "doc", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35027, "Dynamic Analysis", "Convert Volume to concentration (over optional ROI) > using T1-map", TW_SET_FORWARDER, "CDrawSet::ConcentrationUsingT1map", "false", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35028, "Dynamic Analysis", "Dynamic Dimension support > Replace Echo Time  with TSL", TW_SET_FORWARDER, "CDrawSet::ReplaceEchoTimeByTSL", "", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35029, "Dynamic Analysis", "Extrapolate Multi-echo volume into TE=0", TW_INLINE_HANDLER, "CDrawSet::ExtrapolateMultiechoToTE0", "", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35030, "Dynamic Analysis", "Image Derived Input Function ", TW_PRESET_FORWARDER, "CDrawSet::GetIDIF_OmniDir", "view; @g_IdifParms; none; 0", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35031, "Dynamic Analysis", "Image Gradient Average over Time", TW_INLINE_HANDLER, "CDrawSet::ImageGradientAverageOverTime", "", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35032, "Dynamic Analysis", "Output Parametric Map N-tuple file", TW_SET_FORWARDER, "CDrawSet::OutputParamMapNtupleFile", "", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35033, "Dynamic Analysis", "Remove all Dynamic Dimensions except Time", TW_SET_FORWARDER, "CDrawSet::RemoveDynamicDimensionsExceptTime", "", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35034, "Dynamic Analysis", "SUV map calculation ", TW_INLINE_HANDLER, "CDrawSet::SUVmapCalculation", "", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35360, "Dynamic Analysis", "Dynamic Averaging", TW_SET_FORWARDER, "CDrawSet::DynamicAccumulate", "0; true", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35361, "Dynamic Analysis", "Dynamic Integral", TW_SET_FORWARDER, "CDrawSet::DynamicAccumulate", "1; true", TW_DOCUMENT_MENU, nullptr, nullptr},
    {35362, "Dynamic Analysis", "Dynamic Max", TW_SET_FORWARDER, "CDrawSet::DynamicAccumulate", "2; true", TW_DOCUMENT_MENU, nullptr, nullptr},
};
// The count is the array's size in bytes divided by one row's size, so adding or removing a row
// above changes it with no other edit; for the 20 rows listed it is 20. Both names have external
// linkage so that the command table, which compiles this file, can read the array and its length
// together. Several rows share one operation and differ only in their argument text:
// "CDrawSet::AggregateDynamicPoints" takes "0" to "3" as the aggregation type, and
// "CDrawSet::DynamicAccumulate" takes "0; true" to "2; true" as average, integral or max, each
// with the interval asked.
extern const int kDynamicAnalysisViewRowsCount = int(sizeof(kDynamicAnalysisViewRows) / sizeof(kDynamicAnalysisViewRows[0]));

// Every row here is of family TW_FRAME_COMMAND, and the menu column is a bit mask. Only the
// "Convert TAC to Concentration" and "Cardiac Output Measurement and Correction" rows add
// TW_DOCUMENT_MENU to TW_FRAME_MENU; the others carry TW_FRAME_MENU alone. The rows stand in the
// order written, which follows neither the item text nor the id (34718 comes before 34714).
extern const TW_COMMAND_ROW kDynamicAnalysisFrameRows[] = {
    {34072, "Dynamic Analysis", "Convert TAC to Concentration", TW_FRAME_COMMAND, "TW_TacToConcentration", "", TW_FRAME_MENU | TW_DOCUMENT_MENU, nullptr, nullptr},
    {34118, "Dynamic Analysis", "Dynamic Experiment Module : Process Single Curve", TW_FRAME_COMMAND, "CMainFrame::OnProcessSingleCurve", "", TW_FRAME_MENU, nullptr, nullptr},
    {34119, "Dynamic Analysis", "Process Single Curve with Monte Carlo", TW_FRAME_COMMAND, "CMainFrame::OnProcessSingleCurveMonteCarlo", "", TW_FRAME_MENU, nullptr, nullptr},
    {34605, "Dynamic Analysis", "Cardiac Output Measurement and Correction", TW_FRAME_COMMAND, "CDlgCardiacOutput", "", TW_FRAME_MENU | TW_DOCUMENT_MENU, nullptr, nullptr},
    {34718, "Dynamic Analysis", "Display Single Curve", TW_FRAME_COMMAND, "TW_DisplaySingleCurve", "", TW_FRAME_MENU, nullptr, nullptr},
    {34714, "Dynamic Analysis", "Single curve basic measurements", TW_FRAME_COMMAND, "CMainFrame::OnSingleCurveBasicMeasurement", "", TW_FRAME_MENU, nullptr, nullptr},
    {34717, "Dynamic Analysis", "Load DWI study from a folder (BM1)", TW_FRAME_COMMAND, "BM1_LoadDWIstudy", "true", TW_FRAME_MENU, nullptr, nullptr},
    {34721, "Dynamic Analysis", "Extract specified b-values from TWK files (BM1a)", TW_FRAME_COMMAND, "TW_BM1a_ExtractSpecifiedBvaluesTWK", "true", TW_FRAME_MENU, nullptr, nullptr},
    {34725, "Dynamic Analysis", "Extract specified b-values from DICOM files (BM1b)", TW_FRAME_COMMAND, "TW_BM1b_ExtractSpecifiedBvaluesDCM", "", TW_FRAME_MENU, nullptr, nullptr},
    {34698, "Dynamic Analysis", "Parametric Modelling Batch of TWK folder (BM2)", TW_FRAME_COMMAND, "TW_ParmModelBatchTWKfolder", "", TW_FRAME_MENU, nullptr, nullptr},
    {34706, "Dynamic Analysis", "Parametric Map Batch Feature Analysis (BM3)", TW_FRAME_COMMAND, "TW_DlgParmMapBatchFeatureAnalysis", "false; 1", TW_FRAME_MENU, nullptr, nullptr},
    {34922, "Dynamic Analysis", "Motion Correction of TWK Folder", TW_FRAME_COMMAND, "TW_FLEXR_PerformFolderMoCo", "none", TW_FRAME_MENU, nullptr, nullptr},
};
extern const int kDynamicAnalysisFrameRowsCount = int(sizeof(kDynamicAnalysisFrameRows) / sizeof(kDynamicAnalysisFrameRows[0]));
// clang-format on
