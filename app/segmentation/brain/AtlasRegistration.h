#pragma once
// Atlas registration recipes over the two open documents: a brain atlas document (template,
// "Whole Brain" region, CerebrA labels, "General Atlas") brought onto a subject's brain volume in
// stages (Workflows > MRI Brain Atlas), the assembly of "General Atlas" from the CerebrA labels and
// two tissue maps (System > Test), and a hip atlas registered onto a patient image by AutoFocus and
// FLEXR (Workflows > Hip Atlas Registration). Every refusal is shown as "<operation> : <text>";
// a refused or cancelled run adds nothing.

#include "registration/AutoFocus.h"
#include "registration/Flexr.h"

class CDrawDoc;
class CDrawSet;
class CDrawView;
class CVol;
struct DIM3D;
struct DPOINT3D;
namespace twk {
class ProgressGuard;
}

// The stage records: AutoFocus of Stage 1, FLEXR of the 2SW and 3SW Stage 2 (both paths empty at
// start; the user enters the initial transform in the FLEXR dialog).
extern VA_AF3D g_AF3DBrainAtlasStage1;
extern VA_FLEXR3D g_Flexr3dBrainAtlas2SW, g_Flexr3dBrainAtlas3SW;

// Writes the start values of the three stage records (called once by the start-up defaults).
void TW_InitBrainAtlasStage1Defaults();

namespace twk::atlas {

// The names of the atlas layers, in their order.
extern const wchar_t* const kTemplateName;    // "mni_icbm152_t1_tal_nlin_sym_09c"
extern const wchar_t* const kWholeBrainName;  // "Whole Brain"
extern const wchar_t* const kCerebrAName;     // "CerebrA_atlas"
extern const wchar_t* const kGeneralName;     // "General Atlas"

// The atlas set's check: at least `layers` volume layers (4: "Atlas document requires at least 4
// layers") and the kinds and exact names of layers 0 to layers - 1 (real 3D template, 3D "Whole
// Brain" region, integer 3D "CerebrA_atlas", integer 3D "General Atlas"). A failure is shown as
// "VerifyAtlasEntity : <text>".
bool VerifyAtlasEntity(const CDrawSet& atlas, int layers = 4);

// How the atlas goes onto the subject.
enum class AtlasOverlay {
  EveryLayer,     // 2SW: every atlas volume layer, only "General Atlas" marked
  SkullStripped,  // 3SW: the subject clipped by the resliced "Whole Brain", the template, "atlas"
};

// The atlas layers resliced by a flow field of the subject's grid (subject voxel -> atlas voxel)
// and added to the subject's set in the subject's spacing, orientation and position: real layers
// trilinear, labels and regions nearest, outside void. templateInterpolation serves the template
// of the skull-stripped form. A layer that cannot be added ends the overlay with
// "<fn> : Unable to add the atlas layer <name>" (nothing is said when the work it is part of was
// stopped with Esc); the layers added before it stay.
bool OverlayAtlasByFlow(const wchar_t* fn, CDrawSet& atlas, CDrawSet& subjectSet, const DPOINT3D* flow,
                        AtlasOverlay form, int templateInterpolation, const twk::ProgressGuard* work = nullptr);

// The stages. Stage 1: the subject registered by AutoFocus onto the template within "Whole
// Brain"; "<subject>_registered" lands in the atlas document. 2SW / 3SW Stage 2: FLEXR of the
// subject onto the template from the initial transform the user enters, then the overlay.
bool BrainAtlas_Stage1(CDrawView* view);
bool BrainAtlas_2SW_Stage2();
bool BrainAtlas_3SW_Stage2(VA_FLEXR3D* record);

// "Assemble CerebrA+ Atlas": "General Atlas" (32-bit integer: 1000 white matter, 2000 grey matter,
// 3000 fluid, 0 outside the brain) from the layers containing "CerebrA_atlas", "WM", "CSF" and
// "Whole Brain" of this set.
bool AddCerebrAAtlas(CDrawSet& set);

// The hip atlas and patient documents: the atlas is the first open document whose active set has
// a marked layer containing "atlas". False after "Exactly two open documents are required" or
// "Atlas document is not present" (prefixed by fn).
bool FindHipAtlasDocuments(const wchar_t* fn, CDrawDoc** atlas, CDrawDoc** patient);

// "Initial alignment of Image to Template Coordinates": AutoFocus with its dialog on
// g_AF3DHipAtlas.
bool HipAtlasPrealignment(CDrawSet& set, CDrawView* view);
// The deformable pass on the given record: a patient set of at most two layers, the second one
// unmarked.
bool HipAtlasFLEXRregistration(CDrawSet& set, CDrawView* view, VA_FLEXR3D* record);
// Both dialogs, AutoFocus writing the initial transform (its result layer removed), then FLEXR
// from that transform.
bool HipAtlas_CombineInitialAndFLEXR(CDrawSet& set, CDrawView* view);

}  // namespace twk::atlas
