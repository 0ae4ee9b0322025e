/*
 * Defines the FLEXR preset records and fills them at start-up from compact one-line tables. Each
 * table line is a LINE; writeLine copies it into the fields common to every kind of record, and
 * write3D and writeMC then add the fields of their own kind. A few records get extra values
 * assigned after their line is written. The command bindings register each record under the name
 * the command table uses, and the two measure functions convert between a VA_REGMEASURE code and
 * its position in the dialogs' list.
 */
#include "FlexrPresets.h"

#include <iterator>

#include "CommandTable.h"
#include "TwkUi.h"

// Each record keeps its values for the whole run, so a dialog's accepted changes carry over to the
// next command that uses the same record.
VA_FLEXR3D g_Flexr3dLargeDeformation, g_Flexr3dMenu, g_Flexr3dMcseg, g_Flexr3dLungsMcseg, g_Flexr3dVibeLabels,
    g_Flexr3dFemurTibia, g_Flexr3dAllDocuments, g_Flexr3dHipAtlas, g_Flexr3dHipAtlasPass2;
VA_FLEXRMC g_FlexrMcFolder, g_FlexrMcBreast3D, g_FlexrMcBreast2D, g_FlexrMcMenu, g_FlexrMcElastic, g_FlexrMcNeck;
VA_FLEXRMORPH g_FlexrMorph;

namespace {

// The six measures of the dialogs' list, by list position.
constexpr int kMeasures[] = {VA_REGMEASURE_MUTUAL_INFO,       VA_REGMEASURE_MUTUAL_INFO_NORM,
                             VA_REGMEASURE_CROSS_CORRELATION, VA_REGMEASURE_SIGNAL_DIFFERENCE,
                             VA_REGMEASURE_MICRO_SEGMENTATION, VA_REGMEASURE_SELF_SIMILARITY};

enum { VOX = 0, MM = 1 };
enum { NO_MASK = 0, ZERO_MASK = 1, VOID_MASK = 2 };
// Keypoint kinds of a preset line.
enum : unsigned { FEATURES = 1, SURFACE = 2, GRID = 4 };

// One line of a preset table: the columns the tables give; the rest is common.
struct LINE {
  int measure;
  double maxDisplacement, workingResolution, regularization;
  int precision;
  double inflate;
  int inflateUnits;
  unsigned keypoints;  // FEATURES | SURFACE | GRID
  // With GRID this goes to regularGrid, and with SURFACE to roiSurfaceGrid; with both, the two get
  // the same spacing, and with FEATURES alone the value goes nowhere.
  double grid;         // the spacing of the checked grid kind (regular grid or ROI surface)
  double featureScale;
  int crossCorrelationRadius;
  bool sameModality;
  double smoothness;
  int interpolation;
  int masking;
};

// VA_FLEXR_BasicParms runs first, so every field the line carries overrides it. Fields the line
// does not carry keep whatever that call left.
void writeLine(VA_FLEXRCOMMON& r, const LINE& l) {
  VA_FLEXR_BasicParms(&r);
  r.measure = l.measure;
  r.maxDisplacement = l.maxDisplacement;
  r.workingResolution = l.workingResolution;
  r.regularization = l.regularization;
  r.precision = l.precision;
  r.inflateTargetRoi = l.inflate;
  r.inflateUnits = l.inflateUnits;
  r.featureKeypoints = (l.keypoints & FEATURES) ? 1 : 0;
  r.roiSurfaceKeypoints = (l.keypoints & SURFACE) ? 1 : 0;
  r.regularGridKeypoints = (l.keypoints & GRID) ? 1 : 0;
  if (l.keypoints & GRID) r.regularGrid = l.grid;
  if (l.keypoints & SURFACE) r.roiSurfaceGrid = l.grid;
  r.featureScale = l.featureScale;
  r.crossCorrelationRadius = l.crossCorrelationRadius;
  r.sameModality = l.sameModality ? 1 : 0;
  r.flowFieldSmoothness = l.smoothness;
  r.interpolation = l.interpolation;
  r.targetMasking = l.masking;
}

// No preset turns the Jacobian map on.
void write3D(VA_FLEXR3D& r, const LINE& l, bool sourceToTarget) {
  writeLine(r, l);
  r.sourceToTarget = sourceToTarget ? 1 : 0;
  r.jacobianMap = 0;
}

// MC lines: the mutual-information radius and bins follow the line; the target ROI is never grown.
void writeMC(VA_FLEXRMC& r, const LINE& l, int miRadius, int miBins) {
  writeLine(r, l);
  r.mutualInfoRadius = miRadius;
  r.mutualInfoBins = miBins;
  r.algorithm4D = 1;
  r.skipStartingTimePoints = 0;
  r.referenceTimePoint = 0;
}

}  // namespace

// This is a linear search over the six codes, and the first match wins. For example,
// VA_REGMEASURE_CROSS_CORRELATION gives position 2. On failure *position is not touched.
bool VA_FLEXR_SetMeasure(int measure, int* position) {
  for (int i = 0; i < int(std::size(kMeasures)); ++i)
    if (kMeasures[i] == measure) {
      if (position) *position = i;
      return true;
    }
  twk::showNamedError(L"VA_FLEXR_SetMeasure", L"Invalid value in FLEXR_SetMeasure");
  return false;
}

int VA_FLEXR_GetMeasure(int position) {
  // Only positions 0 to 5 map to a code; 6 or -1 returns -1 after the message.
  if (position >= 0 && position < int(std::size(kMeasures))) return kMeasures[position];
  twk::showNamedError(L"VA_FLEXR_GetMeasure", L"Invalid value in FLEXR_GetMeasure");
  return -1;
}

void TW_InitFlexrDefaults() {
  //                                meas disp res reg prec inflate   keypoints      scale cc same smooth int mask
  write3D(g_Flexr3dLargeDeformation, {1, 35, 1, 1, 64, 0, VOX, FEATURES, 0, 4.5, 3, true, 0, 1, VOID_MASK}, true);
  // The line has FEATURES only, so its grid column is dropped; regularGrid is set explicitly here
  // instead.
  g_Flexr3dLargeDeformation.hiddenValue3 = 0;
  g_Flexr3dLargeDeformation.regularGrid = 0;
  write3D(g_Flexr3dMenu, {1, 30, 0, 20, 64, 0, VOX, GRID, 10, 4.5, 3, true, 10, 1, NO_MASK}, true);
  write3D(g_Flexr3dMcseg, {1, 60, 0, 1, 64, 0, VOX, GRID, 3, 4, 4, true, 10, 1, VOID_MASK}, false);
  // This record uses GRID keypoints only, so this surface spacing is stored but its surface
  // keypoints stay off.
  g_Flexr3dMcseg.roiSurfaceGrid = 2;
  write3D(g_Flexr3dLungsMcseg, {1, 60, 0, 10, 64, 0, VOX, SURFACE, 1, 4, 4, true, 20, 1, VOID_MASK}, false);
  // Here the line's spacing of 1 went to roiSurfaceGrid (SURFACE); the regular grid spacing is
  // given separately.
  g_Flexr3dLungsMcseg.regularGrid = 3;
  write3D(g_Flexr3dVibeLabels, {1, 10, 0, 1, 32, 0, VOX, GRID, 2, 4.5, 3, true, 20, 0, NO_MASK}, false);
  write3D(g_Flexr3dFemurTibia, {1, 30, 0, 1, 64, 0, VOX, GRID, 3, 4.5, 4, false, 10, 1, NO_MASK}, false);
  write3D(g_Flexr3dAllDocuments, {1, 30, 0, 20, 64, 0, VOX, GRID, 10, 4.5, 3, true, 10, 1, NO_MASK}, true);
  // These are the only presets that grow the target ROI, by 5 and then 2 millimetres.
  write3D(g_Flexr3dHipAtlas, {1, 20, 0, 10, 64, 5, MM, GRID, 3, 4.5, 8, true, 5, 1, NO_MASK}, false);
  write3D(g_Flexr3dHipAtlasPass2, {1, 2, 0, 10, 64, 2, MM, GRID, 1, 4.5, 8, true, 5, 1, NO_MASK}, false);

  //                          meas disp res reg prec inflate keypoints scale cc same smooth int mask   MI
  writeMC(g_FlexrMcFolder, {1, 5, 0, 10, 32, 0, VOX, GRID, 2, 4, 3, true, 20, 1, NO_MASK}, 4, 2);
  // These fields are outside LINE, so they are assigned after writeMC has filled the rest.
  g_FlexrMcFolder.replicateOutboundVoxels = 1;
  g_FlexrMcFolder.hiddenValue1 = 10;
  g_FlexrMcFolder.edgeGrid = 4;
  writeMC(g_FlexrMcBreast3D, {3, 10, 0, 1, 64, 0, VOX, GRID, 3, 4, 3, true, 10, 0, VOID_MASK}, 3, 16);
  g_FlexrMcBreast3D.edgeGrid = 5;
  writeMC(g_FlexrMcBreast2D, {1, 10, 0, 1, 64, 0, VOX, GRID, 1, 4, 3, true, 10, 0, VOID_MASK}, 3, 16);
  g_FlexrMcBreast2D.edgeGrid = 5;
  writeMC(g_FlexrMcMenu, {1, 10, 0, 1, 32, 0, VOX, GRID, 5, 4, 3, false, 20, 1, NO_MASK}, 0, 0);
  writeMC(g_FlexrMcElastic, {1, 20, 1, 10, 64, 0, VOX, GRID, 5, 4, 3, true, 40, 1, NO_MASK}, 5, 4);
  g_FlexrMcElastic.hiddenValue1 = 10;
  g_FlexrMcElastic.edgeGrid = 4;
  writeMC(g_FlexrMcNeck, {1, 10, 0, 100, 64, 0, VOX, GRID, 4, 4, 4, true, 5, 1, NO_MASK}, 4, 2);
  g_FlexrMcNeck.hiddenValue1 = 10;
  g_FlexrMcNeck.edgeGrid = 4;

  g_FlexrMorph = VA_FLEXRMORPH{20, 5, 0};
}

// Several row names differ from the variables; for example "g_FlexrMoco4D" is g_FlexrMcMenu and
// "g_FlexrMcsegRoi" is g_Flexr3dMcseg.
TW_COMMAND_BINDINGS(flexr_presets) {
  // The rows name the records by these names (the menu's own preset names).
  const struct {
    const char* name;
    VA_FLEXR3D* record;
  } presets3D[] = {
      {"g_Flexr3dLargeDeformation", &g_Flexr3dLargeDeformation},
      {"g_Flexr3dLargeDeformation3D", &g_Flexr3dMenu},
      {"g_FlexrMcsegRoi", &g_Flexr3dMcseg},
      {"g_FlexrMcsegLungs", &g_Flexr3dLungsMcseg},
      {"g_Flexr3dVibeLabelsToGrasp", &g_Flexr3dVibeLabels},
      {"g_Flexr3dFemurTibia", &g_Flexr3dFemurTibia},
      {"g_Flexr3dAllDocuments", &g_Flexr3dAllDocuments},
      {"g_Flexr3dHipAtlas", &g_Flexr3dHipAtlas},
      {"g_Flexr3dHipAtlasPass2", &g_Flexr3dHipAtlasPass2},
  };
  for (const auto& p : presets3D) TW_RegisterPreset(p.name, p.record);
  const struct {
    const char* name;
    VA_FLEXRMC* record;
  } presetsMC[] = {
      {"g_FlexrMcFolder", &g_FlexrMcFolder},       {"g_FlexrMoco3D", &g_FlexrMcBreast3D},
      {"g_FlexrMoco2D", &g_FlexrMcBreast2D},       {"g_FlexrMoco4D", &g_FlexrMcMenu},
      {"g_FlexrMocoLargeElastic", &g_FlexrMcElastic}, {"g_FlexrMocoNeck", &g_FlexrMcNeck},
  };
  for (const auto& p : presetsMC) TW_RegisterPreset(p.name, p.record);
  // The morph record has no table of its own and is registered alone.
  TW_RegisterPreset("g_FlexrMorph", &g_FlexrMorph);
}
