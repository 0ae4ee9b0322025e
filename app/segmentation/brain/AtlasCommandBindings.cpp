// The menu rows of the atlas recipes: the brain atlas stages (Workflows > MRI Brain Atlas), the
// CerebrA+ assembly (System > Test) and the hip atlas registration (Workflows > Hip Atlas
// Registration). The brain stages work on the two open documents, not on the view's set; the
// other rows need an active set, as their neighbours do. "3SW Stage 3" has no handler.
#include "AtlasRegistration.h"
#include "CommandTable.h"
#include "DrawSet.h"

TW_COMMAND_BINDINGS(atlas_registration) {
  namespace atlas = twk::atlas;
  TW_RegisterPreset("g_AF3DBrainAtlasStage1", &g_AF3DBrainAtlasStage1);
  TW_RegisterPreset("g_Flexr3dBrainAtlas2SW", &g_Flexr3dBrainAtlas2SW);
  TW_RegisterPreset("g_Flexr3dBrainAtlas3SW", &g_Flexr3dBrainAtlas3SW);
  TW_BindOperation("CDrawSet::BrainAtlas_Stage1", [](const TW_COMMAND_CALL& c) { atlas::BrainAtlas_Stage1(c.view); });
  TW_BindOperation("CDrawSet::BrainAtlas_2SW_Stage2", [](const TW_COMMAND_CALL&) { atlas::BrainAtlas_2SW_Stage2(); });
  TW_BindOperation("CDrawSet::BrainAtlas_3SW_Stage2", [](const TW_COMMAND_CALL& c) {
    atlas::BrainAtlas_3SW_Stage2(c.Record<VA_FLEXR3D>(1));
  });
  TW_BindOperation("CDrawSet::AddCerebrAAtlas", [](const TW_COMMAND_CALL& c) {
    if (c.set) atlas::AddCerebrAAtlas(*c.set);
  });
  TW_BindOperation("CDrawSet::HipAtlasPrealignment", [](const TW_COMMAND_CALL& c) {
    if (c.set) atlas::HipAtlasPrealignment(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::HipAtlasFLEXRregistration", [](const TW_COMMAND_CALL& c) {
    VA_FLEXR3D* record = c.Record<VA_FLEXR3D>(0);
    if (c.set && record) atlas::HipAtlasFLEXRregistration(*c.set, c.view, record);
  });
  TW_BindOperation("CDrawSet::HipAtlas_CombineInitialAndFLEXR", [](const TW_COMMAND_CALL& c) {
    if (c.set) atlas::HipAtlas_CombineInitialAndFLEXR(*c.set, c.view);
  });
}
