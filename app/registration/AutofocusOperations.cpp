// AutoFocus registration of the layer sets and the menu rows that run it.
#include "AutofocusOperations.h"

#include <cmath>
#include <cstring>

#include "AppOptions.h"
#include "AutofocusDialogs.h"
#include "AutofocusPresets.h"
#include "CommandTable.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "OperationHelpers.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "VolProj.h"
#include "filters/Filters.h"
#include "paths/FilePaths.h"
#include "registration/Reslice.h"
#include "Polynom.h"
#include "registration/Transform.h"
#include "roi/RoiDistance.h"
#include "volops/VolumeOperations.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"
#include "volume/VoxelAccess.h"

namespace {

// Shown when more than one ROI layer could serve as the target mask; the 3D runner puts it at the
// head of a longer text that also gives the count.
const wchar_t* const kAmbiguous =
    L"Ambiguous Layer Configuration.\nUse Layer Control dialog to remove, disable or activate the layers";

double roundTenth(double v) { return std::floor(v / 0.1 + 0.5) * 0.1; }

int currentTime(CDrawSet* set, CDrawView* view) {
  // Any missing set, view or projection gives time point 0, so a caller without a view works on
  // the first time point.
  const VA_VOLPROJ* p = set && view ? set->FindViewProjection(view) : nullptr;
  return p ? p->timeIndex : 0;
}

// The target's frame, of a 4D target the view's time point (cut into *cut). Null on failure.
const FRAME* frameAtViewTime(CVol* target, CDrawSet* set, CDrawView* view, FramePtr* cut) {
  // A 3D target's own frame is returned and *cut is left untouched; only a 4D target is cropped,
  // and *cut then owns the cropped frame, so the returned pointer lives as long as the caller's
  // holder.
  if (!target->Is4D()) return target->frame;
  cut->reset(VA_VolCropTimepoint(target->frame, currentTime(set, view), true));
  return cut->get();
}

// Redraws the documents involved on every way out.
struct RedrawOnExit {
  // The target document is set at construction; b is filled in once the source document has been
  // found.
  CDrawDoc* a = nullptr;
  CDrawDoc* b = nullptr;
  ~RedrawOnExit() {
    if (a) a->RedrawAllViews(false);
    // When the source search returned the target's own document, it is redrawn once, not twice.
    if (b && b != a) b->RedrawAllViews(false);
  }
};

// The source of a two-document registration: the active set of the one other open volumetric
// document (passOver, when given, is not looked at). Null after a report.
CDrawSet* locateSourceSet(const wchar_t* function, CDrawDoc* self, CDrawDoc** sourceDoc, CDrawDoc* passOver = nullptr) {
  // Receives how many other volumetric documents were found, not counting the skipped ones.
  int count = 0;
  CDrawDoc* const skip[2] = {self, passOver};
  // The length passed (2 or 1) decides whether passOver's slot is looked at, so a null passOver is
  // never part of the skip list.
  CDrawDoc* other = TW_LocateAnotherVolumetricDoc(skip, passOver ? 2 : 1, &count);
  // No other document gives null without a message.
  if (!other) return nullptr;
  // Two or more candidates leave the source ambiguous, so none is picked and *sourceDoc stays
  // unset.
  if (count > 1) {
    twk::showNamedError(function, L"More than one document is present to be selected as a source");
    return nullptr;
  }
  *sourceDoc = other;
  return other->GetActiveSet();
}

// Adds frame as the last layer of set, cloned from templateVol with the given geometry and display
// filter; the layer takes the frame, and what it did not take goes with the holder.
CDrawVol* addResult(CDrawSet* set, CVol* templateVol, const CString& name, FramePtr frame, int opacity,
                    const SPC* spacing, const double* orientation, const DPOINT3D* position,
                    const PR_VIEWFILT* filter) {
  // Ownership goes to AddResultLayer through a raw pointer; whatever is left in `handed`
  // afterwards goes back to the holder, so it is freed when `frame` goes out of scope, whether or
  // not the add succeeded.
  FRAME* handed = frame.release();
  const bool added = set->AddResultLayer(false, true, name, templateVol, &handed, opacity, 0, -1, spacing,
                                         orientation, position, filter);
  frame.reset(handed);
  if (!added) return nullptr;
  // The new layer is read as the last of the set, and the opacity is written onto it again after
  // the add.
  CDrawVol* layer = set->GetLayer(set->NumLayers() - 1);
  if (layer) layer->opacity = opacity;
  return layer;
}

// The mask of a registration onto `target`: none for a region-of-interest target, else the one
// working ROI layer (or none). False after a report when several ROI layers could serve.
bool targetMask(CDrawSet* set, const CVol* target, const wchar_t* fn, CVol** mask) {
  *mask = nullptr;
  // An ROI target needs no mask, so other ROI layers are not looked at and no ambiguity can be
  // reported.
  if (target->IsROI()) return true;
  int candidates = 0;
  CVol* found = set->WorkVolROI(&candidates);
  // More than one candidate is reported as ambiguous, and *mask stays null.
  if (candidates > 1) {
    twk::showNamedError(fn, kAmbiguous);
    return false;
  }
  // When the working ROI is the target itself it is not used as its own mask.
  if (found != target) *mask = found;
  return true;
}

// Source and target noise levels for a record that needs them (rounded to one decimal); both 0
// otherwise.
bool setNoiseLevels(VA_AF3D* parms, CVol* source, const FRAME* target) {
  // Both levels are cleared first, so a record that needs no noise carries zeros rather than the
  // values of an earlier run.
  parms->sourceNoise = parms->targetNoise = 0;
  if (!TW_AutofocusNeedsNoise(*parms)) return true;
  double s = 0, t = 0;
  // A failed measurement returns false before anything is written, so both levels stay 0.
  if (!VA_VolEffectiveNoise(source, -1, &s, true)) return false;
  if (!VA_VolEffectiveNoise(target, 0, &t, true)) return false;
  // A measured 12.34 is stored as 12.3.
  parms->sourceNoise = roundTenth(s);
  parms->targetNoise = roundTenth(t);
  return true;
}

// The record's noise levels, then (interactively) the 3D dialog with the target mask's name. False
// when the noise cannot be measured or the dialog is cancelled. A noise the dialog cannot take
// (volumes of huge values) is said rather than offered in a dialog that refuses its own values.
// The document is marked by the registered layers, once they are added.
bool confirmParameters(const wchar_t* fn, VA_AF3D* parms, bool interactive, CVol* source, CVol* target,
                       const FRAME* targetFrame, const SPC* targetSpc, const CVol* maskVol, bool silent = false) {
  // Noise is measured on every run, including non-interactive ones, so the record always carries
  // levels from the current volumes.
  if (!setNoiseLevels(parms, source, targetFrame)) return false;
  if (interactive) {
    // The range test is written negated so NaN also counts as beyond: NaN fails both comparisons.
    // A level of 12000 is beyond the 10000 limit.
    const auto beyond = [](double noise) { return !(noise >= 0 && noise <= kAutofocusMaxNoise); };
    if (beyond(parms->sourceNoise) || beyond(parms->targetNoise)) {
      CString text;
      text.Format(L"The noise of the volumes (source %g, target %g) is beyond the 0 to %g the registration takes",
                  parms->sourceNoise, parms->targetNoise, kAutofocusMaxNoise);
      twk::showNamedError(fn, text);
      return false;
    }
    // useTargetRoi is forced to match whether a mask exists, overriding the stored value before
    // the dialog sees it.
    parms->useTargetRoi = maskVol ? 1 : 0;
    // No mask gives an empty name, which clears and disables the dialog's ROI choice.
    const CString maskName = maskVol ? maskVol->name : CString();
    // Cancel, a refused OK or a silent run whose values fail a check all end the registration
    // here, and the record is left as it was.
    if (!TW_DlgAutofocus3D(parms, source, target, targetSpc, maskName, silent)) return false;
  }
  return true;
}

// The series with one more time point at its end: the 3D frame last (converted to the series' kind
// voxel by voxel when the kinds differ). The series itself is not touched.
FramePtr appendTimePoint(const FRAME* series, const FRAME* last) {
  DIM3D dims = series->dim;
  // The new frame has one more time point; its other sizes, type and bpv are those of the series.
  dims.t += 1;
  FramePtr out(PR_FrameCreate(series->type, series->bpv, dims, false));
  if (!out) return nullptr;
  // Bytes in one time point: line bytes × height × depth, computed in 64 bits. For example, 512 ×
  // 256 × 40 gives 5,242,880 bytes.
  const int64_t bytesPerTime = series->lineBytes * int64_t(dims.h) * int64_t(dims.d);
  // All existing time points are copied as one block to the start of the new frame.
  std::memcpy(out->data, series->data, size_t(bytesPerTime * series->dim.t));
  // Identical type, bpv and line bytes let the new time point be copied as raw bytes into the slot
  // after the old ones. Otherwise each voxel is read as a value and written at time index
  // series->dim.t, the new last one.
  if (last->type == series->type && last->bpv == series->bpv && last->lineBytes == series->lineBytes) {
    std::memcpy(out->data + bytesPerTime * series->dim.t, last->data, size_t(bytesPerTime));
  } else {
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x)
          twk::setVoxelValue(out.get(), x, y, z, series->dim.t, twk::voxelValue(last, x, y, z, 0));
  }
  return out;
}

// The first `count` time points of a frame as a new frame.
FramePtr firstTimePoints(const FRAME* frame, int count) {
  DIM3D dims = frame->dim;
  dims.t = count;
  // Has the source's type, bpv and spatial sizes, with t cut to count.
  FramePtr out(PR_FrameCreate(frame->type, frame->bpv, dims, false));
  // A failed create skips the copy and returns an empty holder. The first count time points are
  // copied as one block.
  if (out) std::memcpy(out->data, frame->data, size_t(frame->lineBytes * int64_t(dims.h) * int64_t(dims.d) * count));
  return out;
}

// The mask of a 4D-source or slice-by-slice registration: a copy of the target mask; or, without
// one, a region-of-interest target grown by one voxel for the gradient measures (the record then
// uses it as it stands). False after a report.
bool registrationMask(const FRAME* mask, const CVol* target, const FRAME* targetFrame, VA_AF3D* parms, FramePtr* out) {
  // Cleared first, so every return leaves either the new mask or nothing.
  out->reset();
  if (mask) {
    // An existing mask is cloned, so the registration works on its own copy. This returns false
    // only when the clone fails.
    out->reset(VA_VolClone(mask));
    return *out != nullptr;
  }
  // Without a mask, nothing is built unless the target is an ROI and the record uses a gradient
  // measure; out stays empty and the result is true.
  if (!target->IsROI() || !VA_AF3D_UsesGradientMeasure(*parms)) return true;
  out->reset(VA_VolClone(targetFrame));
  // The target ROI is cloned and grown by one voxel; a failed clone or failed growth gives false.
  if (!*out || !VA_RoiInflate(out->get(), nullptr, true, false, 1.0, 1.0, 1.0, true)) return false;
  // The record is switched to use the grown mask as it stands: ROI use on and inflate 0, so the
  // mask is not widened again.
  parms->useTargetRoi = 1;
  parms->inflate = 0;
  return true;
}

}  // namespace

// The record is a global, so values accepted in the two-document dialog persist between runs.
VA_AF4D& TW_TwoDocumentsAutofocusRecord() { return g_AF4DTwoDocuments; }

bool Check4Dcompatibility(CDrawSet* source, CDrawSet* target) {
  int sourceT = 0, targetT = 0, index = 0;
  // MaxT gives each set's largest time-point count; index is shared scratch and not read. A null
  // set or a failed count returns false with no message.
  if (!source || !target || !source->MaxT(&sourceT, &index) || !target->MaxT(&targetT, &index)) return false;
  // Only two 4D sides with different counts are refused: 20 and 20 pass, 20 and 1 pass, 20 and 30
  // fail.
  if (sourceT > 1 && targetT > 1 && sourceT != targetT) {
    twk::showNamedError(L"Check4Dcompatibility", L"Both Source and Target may not be 4D unless have equal number of timepoints");
    return false;
  }
  return true;
}

void TW_MoveLayerToEnd(CDrawSet* set, CVol* vol) {
  if (!set || !vol) return;
  CDrawVol* layer = set->GetLayerOfVol(vol);
  // A missing layer or a refused move changes nothing else.
  if (!layer || !set->MoveLayer(layer, nullptr)) return;
  // After the move the vol's layer is last, so index NumLayers()-2 is the layer just before it; a
  // single-layer set gets no new active layer.
  if (set->NumLayers() >= 2) set->SetActive(set->NumLayers() - 2);
}

bool TW_RegisterAF3D(CDrawSet* set, bool interactive, CDrawView* view, VA_AF3D* parms, const wchar_t* targetName,
                     bool silent, CDrawDoc* passOver) {
  const wchar_t* const fn = L"CDrawSet::RegisterAF3D";
  if (!set || !parms) return false;
  CDrawDoc* doc = set->GetDocument();
  // Declared before any return, so every exit redraws this document, and also the source document
  // once it has been found.
  RedrawOnExit redraw{doc, nullptr};
  if (!view && doc) view = doc->GetActiveOrFirstView();

  // 1. Target and its frame at the view's time point.
  CVol* target =
      targetName && *targetName ? twk::ops::FindLayerContaining(*set, true, targetName, true) : set->GetActiveVol();
  if (!target || !target->frame) return false;
  FramePtr targetCut;
  // A 4D target is cut at the view's time point; targetCut keeps that frame alive to the end of
  // the function.
  const FRAME* targetFrame = frameAtViewTime(target, set, view, &targetCut);
  if (!targetFrame) return false;
  const SPC targetSpc = target->spc;

  // 2. Target mask.
  int candidates = 0;
  // Same ambiguity rule as targetMask, but the message also gives the count. An ROI target is not
  // exempt here.
  CVol* maskVol = set->WorkVolROI(&candidates);
  if (candidates > 1) {
    CString text;
    text.Format(L"%s\nPresently there are %u ROI layers which can be used as the TargetMask in AutoFocus registration.\nYou can make the desired ROI active, or uncheck all other ROIs instead",
                kAmbiguous, unsigned(candidates));
    twk::showNamedError(fn, text);
    return false;
  }
  // A target that is itself the working ROI is not used as its own mask.
  if (maskVol == target) maskVol = nullptr;

  // 3. Source.
  CDrawDoc* sourceDoc = nullptr;
  CDrawSet* sourceSet = locateSourceSet(fn, doc, &sourceDoc, passOver);
  // Set right after the search, so the source document is redrawn even when a later step fails.
  redraw.b = sourceDoc;
  // The source document must have a view, and both sets must pass the time-point check.
  if (!sourceSet || !sourceDoc->GetActiveOrFirstView() || !Check4Dcompatibility(sourceSet, set)) return false;
  CVol* source = sourceSet->GetActiveVol();
  if (!source || !source->frame) return false;

  // 4. Regions of interest on either side.
  if (interactive && (source->IsROI() || target->IsROI())) {
    const wchar_t* q = source->IsROI() && target->IsROI() ? L"Both Source and Target are ROIs. Proceed?"
                       : source->IsROI()                 ? L"Source is ROI. Proceed?"
                                                         : L"Target is ROI. Proceed?";
    // Declining returns true and adds nothing: it is an answer, not a failure.
    if (!twk::askYesNo(q)) return true;
  }

  // 5. Direction.
  if (parms->resliceTargetToSource) {
    // Target-to-source needs a 3D source and a transform type below 3; type 3 is taken only in the
    // forward direction.
    if (source->Is4D()) {
      twk::showNamedError(fn, L"Target to Source reslice is for 3D->3D only");
      return false;
    }
    if (parms->transformType >= 3) {
      twk::showNamedError(fn, L"Only Affine transforms permit Target to Source");
      return false;
    }
  }

  // 6, 7. Noise levels and the dialog.
  if (!confirmParameters(fn, parms, interactive, source, target, targetFrame, &targetSpc, maskVol, silent)) return false;
  // The mask's own frame is passed at its full time extent.
  const FRAME* mask = maskVol ? maskVol->frame : nullptr;

  if (source->Is4D()) {
    // 11. A 4D source onto the 3D target.
    CDrawView* sourceView = sourceDoc->GetActiveOrFirstView();
    // Defaults to the source view's time point; an automatic choice may replace it.
    int baseT = currentTime(sourceSet, sourceView);
    // Yes and No each register; Cancel ends before anything is made.
    const int answer =
        twk::messageBox(L"Use a single transform for all timepoints?", MB_YESNOCANCEL | MB_ICONQUESTION);
    // Cancel ends before any volume is made; Yes and No both go on to register.
    if (answer == IDCANCEL) return false;
    const bool single = answer == IDYES;
    if (single) {
      const int choice = twk::ui().threeButtons(L"4D Registration base timepoint", L"4D Registration base timepoint",
                                                L"Use current timepoint", L"Auto-select timepoint", L"Cancel");
      // Button indices: 0 keeps the current time point, 1 picks the time point of maximum
      // information, 2 cancels.
      if (choice == 2) return false;
      if (choice == 1) {
        int64_t best = 0;
        if (!VA_VolGetTimeOfMaxInfo(source->frame, nullptr, &best, true)) return false;
        baseT = int(best);
      }
    }
    FramePtr maskCopy;
    if (!registrationMask(mask, target, targetFrame, parms, &maskCopy)) return false;
    // The 4D source is registered onto the 3D target frame; single chooses one transform for every
    // time point, based at baseT.
    FramePtr result(VA_RegisterAF4Dto3D(*parms, TW_Options().rawSave4DFolder, source->frame, &source->spc,
                                        targetFrame, maskCopy.get(), &targetSpc, single, baseT, nullptr, true));
    if (!result) return false;
    CDrawVol* srcLayer = sourceSet->GetLayerOfVol(source);
    // The result takes the target's spacing, orientation and position, the source layer's display
    // filter and opacity 50.
    CDrawVol* added = addResult(set, source, PR_AddFileNameSfx(source->name, L"_registered"), std::move(result), 50,
                                &targetSpc, target->orient, target->imgPos, srcLayer ? &srcLayer->filter : nullptr);
    if (!added) return false;
    // Over an ROI target the result is made fully opaque, the ROI half opaque, and the two layers
    // swap places.
    if (target->IsROI()) {
      added->opacity = 100;
      if (CDrawVol* t = set->GetLayerOfVol(target)) t->opacity = 50;
      if (!set->SwapLayers(set->IndexOfVol(target), set->IndexOfLayer(added))) return false;
    }
    // Every view of this document moves to baseT and the middle slice; a depth of 40 gives slice
    // 20.
    for (CDrawView* v : doc->Views()) set->VolChangeSlice(v, 1 | 2 | 4, baseT, targetFrame->dim.d / 2, 3);
    set->RefreshLayerPanel();
    return true;
  }

  // 9, 10. A 3D source onto the target, or the target's set onto the source.
  if (parms->transformType > 3) {
    twk::showNamedError(fn, L"Unknown transform type");
    return false;
  }
  Poly3D* transform = nullptr;
  if (!VA_RegisterAF3Dto3D(*parms, TW_Options().rawSave3DFolder, source->frame, &source->spc, targetFrame, mask,
                           &targetSpc, &transform, true))
    return false;
  // Frees the transform on every later exit, including the error returns.
  struct PolyHolder {
    Poly3D* p;
    ~PolyHolder() { VA_Poly3DDelete(&p); }
  } held{transform};
  if (!transform) {
    twk::showNamedError(fn, L"Registration has completed but returned no resulting transform");
    return false;
  }

  // Forward direction: each layer of the source set is resliced into the target grid and added to
  // this set.
  if (!parms->resliceTargetToSource) {
    for (int i = 0; i < sourceSet->NumLayers(); ++i) {
      CDrawVol* layer = sourceSet->GetLayer(i);
      CVol* vol = layer ? layer->vol : nullptr;
      if (!vol || !vol->frame) continue;
      DIM3D dims = targetFrame->dim;
      // Each layer keeps its own time-point count. A 256×256×40 target with a 10-time-point layer
      // gives a 256×256×40×10 result.
      dims.t = vol->frame->dim.t;
      FramePtr resliced(VA_ResliceTB(transform, vol->frame, &dims, parms->interpolation, 0.0, true));
      // A failure part-way returns false; layers already added stay in the set.
      if (!resliced) return false;
      CDrawVol* added = addResult(set, vol, PR_AddFileNameSfx(vol->name, L"_registered"), std::move(resliced),
                                  layer->opacity, &targetSpc, target->orient, target->imgPos, &layer->filter);
      if (!added) return false;
      // Each result copies its source layer's mark.
      set->SetLayerMarked(added->vol, layer->marked);
    }
    set->RefreshLayerPanel();
    return true;
  }

  // Target to source: every layer of this set resliced into the source grid by the inverse.
  double forward[16], inverse[16];
  // The forward affine coefficients are read as a 16-element matrix and inverted; either step
  // failing ends the run.
  if (!transform->GetAffineKoff(forward) || !PR_MatxInverse(forward, inverse)) {
    twk::showNamedError(fn, L"The transform cannot be inverted");
    return false;
  }
  FramePtr sourceMask;
  // With cleanByMask, the target mask is first carried into the source grid by the inverse, so
  // results can be cleaned outside it.
  if (mask && parms->cleanByMask) {
    sourceMask.reset(VA_ResliceAffine(inverse, mask, &source->frame->dim, 1, 0.0, true));
    if (!sourceMask) return false;
  }
  // Results go to the source set, so this set's layer count stays fixed through the loop.
  const int count = set->NumLayers();
  for (int i = 0; i < count; ++i) {
    CDrawVol* layer = set->GetLayer(i);
    CVol* vol = layer ? layer->vol : nullptr;
    if (!vol || !vol->frame) continue;
    // The fill value for voxels outside: 0 for ROI layers and non-real frames, 1e60 for real ones.
    // The same value is used when cleaning by the mask.
    const double outside = vol->IsROI() || vol->Type() != FRM_REAL ? 0.0 : 1e60;
    DIM3D dims = source->frame->dim;
    dims.t = vol->frame->dim.t;
    FramePtr resliced(VA_ResliceAffine(inverse, vol->frame, &dims, parms->interpolation, outside, true));
    if (!resliced) return false;
    if (sourceMask && !VA_VolCleanMask(resliced.get(), -1, sourceMask.get(), false, outside, true)) return false;
    // Added to the source set with the source's spacing, orientation and position.
    CDrawVol* added = addResult(sourceSet, vol, PR_AddFileNameSfx(vol->name, L"_registered"), std::move(resliced),
                                layer->opacity, &source->spc, source->orient, source->imgPos, &layer->filter);
    if (!added) return false;
    sourceSet->SetLayerMarked(added->vol, layer->marked);
  }
  sourceSet->RefreshLayerPanel();
  // Both panels are refreshed, since each set took part.
  set->RefreshLayerPanel();
  return true;
}

bool TW_RegisterAF3D_Mode2D(CDrawSet* set, bool useCurrentDynamic, bool interactive, CDrawView* view, VA_AF3D* parms,
                            CDrawDoc* passOver) {
  const wchar_t* const fn = L"CDrawSet::RegisterAF3D_Mode2D";
  if (!set || !parms) return false;
  CDrawDoc* doc = set->GetDocument();
  RedrawOnExit redraw{doc, nullptr};
  if (!view && doc) view = doc->GetActiveOrFirstView();
  // Target-to-source is refused before any volume is looked up.
  if (parms->resliceTargetToSource) {
    twk::showNamedError(fn, L"Target to Source option is not allowed in 2D mode");
    return false;
  }
  // Target at the view's time point.
  CVol* target = set->GetActiveVol();
  if (!target || !target->frame) return false;
  FramePtr targetCut;
  const FRAME* targetFrame = frameAtViewTime(target, set, view, &targetCut);
  if (!targetFrame) return false;
  const SPC targetSpc = target->spc;
  CVol* maskVol = nullptr;
  // Here an ROI target skips the mask search, unlike the 3D runner.
  if (!targetMask(set, target, fn, &maskVol)) return false;
  CDrawDoc* sourceDoc = nullptr;
  // Errors from the source search are titled with the 3D function's name.
  CDrawSet* sourceSet = locateSourceSet(L"CDrawSet::RegisterAF3D", doc, &sourceDoc, passOver);
  redraw.b = sourceDoc;
  if (!sourceSet || !sourceDoc->GetActiveOrFirstView() || !Check4Dcompatibility(sourceSet, set)) return false;
  CVol* source = sourceSet->GetActiveVol();
  if (!source || !source->frame) return false;
  // Declining returns true with nothing added.
  if (interactive && (source->IsROI() || target->IsROI()) && !twk::askYesNo(L"Either Source or Target is ROI. Proceed?"))
    return true;
  // The slice-by-slice check on both grids reports its own refusal.
  if (!VA_RegisterSliceBySliceAllowed(&source->frame->dim, &source->spc, &targetFrame->dim, &targetSpc, true))
    return false;

  // silent is left at false, so an interactive run always shows the dialog.
  if (!confirmParameters(fn, parms, interactive, source, target, targetFrame, &targetSpc, maskVol)) return false;
  FramePtr maskCopy;
  // The mask copy may be grown from an ROI target, which also rewrites the record's ROI and
  // inflate fields.
  if (!registrationMask(maskVol ? maskVol->frame : nullptr, target, targetFrame, parms, &maskCopy)) return false;

  // One transform per slice from the current dynamic point, or each time point its own.
  int t = 0;
  // t stays 0 for a 3D source; for a 4D one it is this set's view time point, or -1 so that each
  // time point is registered on its own.
  if (source->Is4D()) {
    CString question;
    question.Format(L"Use current dynamic point of %s to calculate a single transform?",
                    (const wchar_t*)PR_GetFileTitle(source->name));
    t = useCurrentDynamic || twk::askYesNo(question) ? currentTime(set, view) : -1;
  }
  FramePtr result(VA_RegisterAF3Dto3D_SliceBySlice(*parms, t, source->frame, &source->spc, targetFrame,
                                                   maskCopy.get(), &targetSpc, true));
  if (!result) return false;
  // Over a mask the suffix names it: "_reg_over_" followed by the mask's title; otherwise "_reg".
  const CString suffix = maskVol ? CString(L"_reg_over_") + PR_GetFileTitleName(maskVol->name) : CString(L"_reg");
  CDrawVol* srcLayer = sourceSet->GetLayerOfVol(source);
  // The result takes the target's spacing, but no orientation or position is passed.
  CDrawVol* added = addResult(set, source, PR_AddFileNameSfx(source->name, suffix), std::move(result), 50,
                              &targetSpc, nullptr, nullptr, srcLayer ? &srcLayer->filter : nullptr);
  if (!added) return false;
  // With a mask the result trades places with the mask layer; with an ROI target and no mask it is
  // made opaque, the target half opaque, and the two swap.
  if (maskVol) {
    if (!set->SwapLayers(set->IndexOfLayer(added), set->IndexOfVol(maskVol))) return false;
  } else if (target->IsROI()) {
    added->opacity = 100;
    if (CDrawVol* tl = set->GetLayerOfVol(target)) tl->opacity = 50;
    if (!set->SwapLayers(set->IndexOfVol(target), set->IndexOfLayer(added))) return false;
  }
  set->RefreshLayerPanel();
  return true;
}

bool TW_RegisterAF4D(CDrawSet* set, bool interactive, CDrawView* view, VA_AF4D* parms) {
  const wchar_t* const fn = L"CDrawSet::RegisterAF4D";
  if (!set || !parms) return false;
  CDrawDoc* doc = set->GetDocument();
  RedrawOnExit redraw{doc, nullptr};
  // A set of fewer than two layers uses layer 0; otherwise the working non-ROI layer.
  CVol* vol = set->NumLayers() < 2 ? set->GetLayerVol(0) : set->WorkVolNonRoi(nullptr);
  if (!vol || !vol->frame) return false;
  if (!vol->Is4D()) {
    twk::showNamedError(fn, L"4D volume is required");
    return false;
  }
  int candidates = 0;
  CVol* maskVol = set->WorkVolROI(&candidates);
  // Ambiguity is reported only when a mask was found, more than one ROI layer is marked, and there
  // is more than one candidate.
  if (maskVol && set->NumMarkedRoiLayers() > 1 && candidates > 1) {
    twk::showNamedError(fn, kAmbiguous);
    return false;
  }
  // Both fields are reset on every run, before the dialog shows them.
  parms->useTargetRoi = maskVol ? 1 : 0;
  parms->targetNoise = 1.0;
  // A single-slice volume (depth 1) greys the dialog's 2D mode.
  if (interactive &&
      !TW_DlgAutofocus4D(parms, currentTime(set, view), &vol->spc, vol->frame->dim.d == 1, false))
    return false;
  // A view with a projection in this set is required. It is checked after the dialog, so an
  // accepted dialog may already have changed the record.
  if (!view || !set->FindViewProjection(view)) return false;

  int baseT = 0;
  CString report;
  CDrawVol* layer = set->GetLayerOfVol(vol);
  // Registered onto the view's time point; baseT and the text report come back from the call. A
  // volume with no layer passes an empty name.
  FramePtr result(VA_RegisterAF4D_EX(parms, layer ? (const wchar_t*)vol->name : L"", vol->frame, &vol->spc,
                                     maskVol ? maskVol->frame : nullptr, currentTime(set, view), &baseT, &report,
                                     true));
  if (!result) return false;
  // The report is opened only when the record asks for timepoint transforms or ROI motion.
  if (parms->saveTimepointTransform || parms->outputRoiMotion) PR_NotepadExeOpenString(TW_Options().tempFolder, report);
  // An ROI result takes over from the mask, which is unmarked.
  if (maskVol && result->type == FRM_ROI) set->SetLayerMarked(maskVol, false);
  CDrawVol* added = addResult(set, vol, PR_AddFileNameSfx(vol->name, L"_moco"), std::move(result), 100, nullptr,
                              nullptr, nullptr, layer ? &layer->filter : nullptr);
  if (!added) return false;
  // The view is moved to the base time point the registration reports.
  if (VA_VOLPROJ* p = set->FindViewProjection(view)) p->timeIndex = baseT;
  // The result was added last, so moving the mask after it leaves the result active.
  if (maskVol) TW_MoveLayerToEnd(set, maskVol);
  set->RefreshLayerPanel();
  return true;
}

bool TW_RegisterTwoDocumentsAF(CDrawSet* set, CDrawView* view) {
  const wchar_t* const fn = L"CDrawSet::RegisterTwoDocumentsAF";
  if (!set) return false;
  CDrawDoc* doc = set->GetDocument();
  RedrawOnExit redraw{doc, nullptr};
  CVol* target = set->GetActiveVol();
  if (!target || !target->frame) return false;
  CDrawDoc* sourceDoc = nullptr;
  CDrawSet* sourceSet = locateSourceSet(fn, doc, &sourceDoc);
  redraw.b = sourceDoc;
  if (!sourceSet) return false;
  CVol* source = sourceSet->GetActiveVol();
  if (!source || !source->frame) return false;
  // Both volumes must match in size and spacing, and the source needs at least two time points.
  if (!source->IsEqualDim(target) || !source->IsEqualSpc(target) || source->T() < 2) {
    twk::showNamedError(fn, L"Invalid Registration configuration");
    return false;
  }
  // The target is cut at the view's time point even when it is 3D.
  const FramePtr targetCut(VA_VolCropTimepoint(target->frame, currentTime(set, view), true));
  if (!targetCut) return false;
  CVol* maskVol = nullptr;
  if (!targetMask(set, target, fn, &maskVol)) return false;
  VA_AF4D& parms = TW_TwoDocumentsAutofocusRecord();
  // The dialog is always shown here, never silently, on the record kept between runs.
  if (!TW_DlgAutofocus4D(&parms, currentTime(set, view), &target->spc, target->frame->dim.d == 1, false)) return false;

  // The series with the target appended is a copy: the source's own frame is never changed, and
  // nothing of the appended time point can be left behind when the registration fails.
  const FramePtr series = appendTimePoint(source->frame, targetCut.get());
  if (!series) return false;
  int baseT = 0;
  CString report;
  // Registered onto the appended time point: a 12-point source gives a 13-point series and
  // reference index 12.
  const FramePtr registered(VA_RegisterAF4D_EX(&parms, source->name, series.get(), &source->spc,
                                               maskVol ? maskVol->frame : nullptr, series->dim.t - 1, &baseT, &report,
                                               true));
  if (!registered) return false;
  if (parms.saveTimepointTransform || parms.outputRoiMotion) PR_NotepadExeOpenString(TW_Options().tempFolder, report);
  // Keeps the source's own count, dropping the appended target: 13 back to 12.
  FramePtr result = firstTimePoints(registered.get(), source->T());
  if (!result) return false;
  CDrawVol* srcLayer = sourceSet->GetLayerOfVol(source);
  // The result takes the target's geometry, the source layer's filter and opacity 50.
  CDrawVol* added = addResult(set, source, L"registered", std::move(result), 50, &target->spc, target->orient,
                              target->imgPos, srcLayer ? &srcLayer->filter : nullptr);
  if (!added) return false;
  // Over an ROI target the two layers swap first; then the result is made opaque and the ROI 25%
  // opaque.
  if (target->IsROI()) {
    const int targetIndex = set->IndexOfVol(target), addedIndex = set->IndexOfLayer(added);
    if (!set->SwapLayers(targetIndex, addedIndex)) return false;
    added->opacity = 100;
    if (CDrawVol* t = set->GetLayerOfVol(target)) t->opacity = 25;
  }
  set->RefreshLayerPanel();
  return true;
}

TW_COMMAND_BINDINGS(autofocus_operations) {
  TW_BindOperation("CDrawSet::RegisterAF3D", [](const TW_COMMAND_CALL& c) {
    if (!c.set) return;
    // Argument 3 is the record; the "new record" kind builds a fresh uncrop record instead of
    // using a stored one.
    const TW_COMMAND_ARG* arg = c.Arg(3);
    if (arg && arg->kind == TW_COMMAND_ARG::Kind::NewRecord) {
      // "Uncrop Volume Region": a record filled afresh on every run.
      VA_AF3D record = TW_UncropAutofocusRecord();
      // Run on the fresh record, with no target name, so the active layer is the target.
      TW_RegisterAF3D(c.set, c.Flag(0), c.view, &record, nullptr);
      return;
    }
    // A null or empty argument 4 passes no name, so the active layer is the target.
    const CString name = c.IsNull(4) ? CString() : c.Text(4);
    TW_RegisterAF3D(c.set, c.Flag(0), c.view, c.Record<VA_AF3D>(3), name.IsEmpty() ? nullptr : (const wchar_t*)name);
  });
  TW_BindOperation("CDrawSet::RegisterAF3D_Mode2D", [](const TW_COMMAND_CALL& c) {
    // Flag 0 is useCurrentDynamic and flag 1 is interactive; the record is argument 4.
    if (c.set) TW_RegisterAF3D_Mode2D(c.set, c.Flag(0), c.Flag(1), c.view, c.Record<VA_AF3D>(4));
  });
  TW_BindOperation("CDrawSet::RegisterAF4D", [](const TW_COMMAND_CALL& c) {
    // Flag 0 is interactive; the 4D record is argument 2.
    if (c.set) TW_RegisterAF4D(c.set, c.Flag(0), c.view, c.Record<VA_AF4D>(2));
  });
}
