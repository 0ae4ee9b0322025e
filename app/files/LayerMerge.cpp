// Merging the VIBE volume of one document with the GRASP series of the other open document.
#include <cmath>

#include "DocMessages.h"
#include "TwkMem.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "ImageOpen.h"
#include "LayerMerge.h"
#include "Prompts.h"
#include "Vol.h"
#include "seriesmerge/VibeGraspMerge.h"
#include "volume/Frame.h"

// The merge parameters, kept between runs.
VA_VIBEGRASPPARMS& TW_VibeGraspParms() {
  // A function-local static, built on first use and kept for the program's life;
  // ConcatenateVibeGrasp edits it in place, so each prompt opens with the answers of the previous
  // run.
  static VA_VIBEGRASPPARMS parms;
  return parms;
}

namespace twk::files {

// Merges the active set's VIBE volume and its optional ROI with the active set of the one other
// volumetric document. Each answer is stored in the shared parameters as soon as its prompt
// succeeds, so cancelling a later prompt still keeps the earlier answers.
bool ConcatenateVibeGrasp(CDrawSet& set) {
  const wchar_t* fn = L"CDrawSet::ConcatenateVibeGrasp";
  // The GRASP series is looked for in the one document other than this one, so exactly two must be
  // open.
  if (TW_GetAllDocuments().size() != 2) {
    twk::doc::message(fn, L"Exactly two open documents are required");
    return false;
  }
  CVol* vibe = nullptr;
  CVol* roi = nullptr;
  if (!set.WorkVolSIandROI(false, false, false, &vibe, &roi) || !vibe) return false;
  if (!roi && !twk::askYesNo(L"Normalization ROI over VIBE is not present.\nProceed anyway?")) return false;
  CDrawDoc* self = set.GetDocument();
  CDrawDoc* other = TW_LocateAnotherVolumetricDoc(&self, 1, nullptr);
  CVol* grasp = other ? CDrawSet::WorkVolSI(other->GetActiveSet()) : nullptr;
  if (!grasp) return false;

  VA_VIBEGRASPPARMS& parms = TW_VibeGraspParms();
  double axis = parms.axis, rotation = parms.rotation;
  if (!TW_SpecifyTwoDouble(L"Initial Rotation", L"Axis (0,1,2)", &axis, L"Rotation (deg)", &rotation)) return false;
  // The axis is entered as a double and rounded to the nearest integer: 1.6 gives floor(2.1) = 2.
  parms.axis = int32_t(std::floor(axis + 0.5));
  parms.rotation = rotation;
  if (!TW_EnterDouble(L"Alignment max translation (mm)", &parms.maxTranslation)) return false;
  int frames = parms.graspFrames;
  if (!TW_SpecifyInt(L"Number GRASP frames to average", &frames)) return false;
  parms.graspFrames = frames;

  CVol* merged = VA_VibeGraspMerge(&parms, nullptr, vibe, roi, grasp, true);
  if (!merged) return false;
  CDrawDoc* doc = TW_CreateDocumentFromVolume(&merged);
  delete merged;
  if (!doc) return false;
  // Without an ROI there is no norm layer to add, and the new document is the whole result.
  if (!roi) return true;
  FramePtr copy(VA_VolClone(roi->frame));
  CDrawSet* mergedSet = doc->GetActiveSet();
  bool ok = false;
  if (copy && mergedSet) {
    // The clone is released so that the call holds the frame's only owner while it runs.
    FRAME* handed = copy.release();
    ok = mergedSet->AddResultLayerNewGeometry(vibe, true, L"norm layer", &handed, 100, 0, -1);
    copy.reset(handed);  // what the layer did not take
  }
  doc->RedrawAllViews(true);
  return ok;
}

}  // namespace twk::files

// Returns the one document whose lower-cased title contains "atlas" and, when part is non-empty,
// part compared without case. With titles "Atlas_T1" and "brain atlas" and part "t1", only the
// first matches. It returns null when nothing matches, and null with a message when two or more
// do.
CDrawDoc* TW_GetDocumentWithNameParts(const wchar_t* part) {
  CString wanted = part ? part : L"";
  wanted.MakeLower();
  CDrawDoc* found = nullptr;
  int matches = 0;
  for (CDrawDoc* doc : TW_GetAllDocuments()) {
    CString title = doc->GetTitle();
    title.MakeLower();
    if (title.Find(L"atlas") < 0 || (!wanted.IsEmpty() && title.Find(wanted) < 0)) continue;
    found = doc;
    ++matches;
  }
  if (matches > 1) {
    twk::doc::message(L"TW_GetDocumentWithNameParts", L"More than one suitable document is present");
    return nullptr;
  }
  return found;
}
