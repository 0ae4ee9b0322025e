// Geometry operations of the layer sets: the orientation guard and letters, rotations (quarter
// turns and free rotations, also the engine of "Make Isotropic" and the turns to a plane) and the
// resolution change into new documents, mirroring with undo, padding, cropping by an ROI, the
// patient position and orientation, discarding an alignment and landmark files as vector ROIs.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "AppOptions.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "DrawShapes.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "ModifiedFlag.h"
#include "FilePickers.h"
#include "GeometryDialogs.h"
#include "GeometryOperations.h"
#include "HighObj.h"
#include "ImageOpen.h"
#include "CropOperations.h"
#include "OperationScope.h"
#include "PfHolder.h"
#include "Prompts.h"
#include "RoiOperationFrame.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "VectorRois.h"
#include "ViewGeometry.h"
#include "Vol.h"
#include "dicom/DicomVolume.h"
#include "geometry/Geometry.h"
#include "matfile/MatlabLayer.h"
#include "ops/VolumeOps.h"
#include "paths/FilePaths.h"
#include "render/ProjectionGeometry.h"
#include "roi/RoiComponents.h"
#include "volops/VolumeOperations.h"
#include "volume/Frame.h"

// The program-wide counter of rotation names ("%s_%u"), shared by both rotations.
unsigned g_RotationCounter = 0;

namespace {

constexpr double kTiny = 1e-100;

// The new document's window fitted into the frame and shown, its views redrawn.
void showNewDocument(CDrawDoc* doc) {
  if (!doc) return;
  if (CDrawView* view = doc->GetActiveOrFirstView(); view && TW_ViewHooks().showFitted) TW_ViewHooks().showFitted(view);
  CDrawDoc::RedrawAllViews(doc, true);
}

void closeDocument(CDrawDoc* doc) {
  if (!doc) return;
  if (const auto& close = TW_DocumentHooks().closeDocument) close(doc);
  else delete doc;
}

// Opens a computed volume as a new document under a name to save under (not a file that exists).
CDrawDoc* openVolume(CVol** vol, const CString& name) {
  (*vol)->name = name;
  CDrawDoc* doc = TW_CreateDocumentFromVolume(vol);
  if (doc) doc->SetPathName(name, false);
  return doc;
}

// A new layer takes its source layer's display filter, marked flag and opacity.
void takeDisplay(CDrawVol* target, const CDrawVol* source) {
  if (!target || !source) return;
  target->filter = source->filter;
  target->SetMarked(source->IsMarked());
  target->opacity = source->opacity;
}

// Inverse of the 3 x 3 part of a target-to-source matrix applied to a source point.
bool toTarget(const double m[16], const double p[3], double q[3]) {
  const double a[3][3] = {{m[0], m[1], m[2]}, {m[4], m[5], m[6]}, {m[8], m[9], m[10]}};
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  if (!(std::fabs(det) > 0)) return false;
  const double d[3] = {p[0] - m[3], p[1] - m[7], p[2] - m[11]};
  const double inv[3][3] = {{(a[1][1] * a[2][2] - a[1][2] * a[2][1]) / det, (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det,
                             (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det},
                            {(a[1][2] * a[2][0] - a[1][0] * a[2][2]) / det, (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det,
                             (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det},
                            {(a[1][0] * a[2][1] - a[1][1] * a[2][0]) / det, (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det,
                             (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det}};
  for (int k = 0; k < 3; ++k) q[k] = inv[k][0] * d[0] + inv[k][1] * d[1] + inv[k][2] * d[2];
  return true;
}

// The vector ROIs of the source set carried into the target set. A box spans the voxels whose
// centres it holds, so the voxels' extents are what is carried: a turned box becomes a cube about
// its centre mapped into the target, as wide in millimetres as the diagonal of those extents; an
// unturned box has the corners of its extents mapped. Measuring in millimetres keeps the ROI inside
// on anisotropic voxels; the target box again holds the centres of the voxels it spans.
bool carryVectorRois(CDrawSet* source, CDrawSet* target, const double m[16], const SPC& sourceSpc,
                     const SPC& targetSpc, bool turned) {
  const std::vector<CDrawSet*> rois = TW_CollectVectRoiObjects(source);
  int count = int(rois.size());
  const double t[3] = {targetSpc.x, targetSpc.y, targetSpc.z};
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const HIGHOBJ& r = *rois[i]->vroi;
    double box[6];
    if (turned) {
      const double centre[3] = {(r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2, (r.z0 + r.z1) / 2};
      const double dx = (r.x1 - r.x0 + 1) * sourceSpc.x, dy = (r.y1 - r.y0 + 1) * sourceSpc.y,
                   dz = (r.z1 - r.z0 + 1) * sourceSpc.z;
      const double half = std::sqrt(dx * dx + dy * dy + dz * dz) / 2;
      double q[3];
      if (!(ok = toTarget(m, centre, q))) break;
      for (int k = 0; k < 3; ++k) {
        const double reach = std::max(0.0, half / t[k] - 0.5);
        box[k] = q[k] - reach;
        box[3 + k] = q[k] + reach;
      }
    } else {
      const double a[3] = {r.x0 - 0.5, r.y0 - 0.5, r.z0 - 0.5}, b[3] = {r.x1 + 0.5, r.y1 + 0.5, r.z1 + 0.5};
      double qa[3], qb[3];
      if (!(ok = toTarget(m, a, qa) && toTarget(m, b, qb))) break;
      for (int k = 0; k < 3; ++k) {
        const double lo = std::min(qa[k], qb[k]) + 0.5, hi = std::max(qa[k], qb[k]) - 0.5;
        box[k] = std::min(lo, hi);
        box[3 + k] = std::max(lo, hi);
      }
    }
    ok = TW_CreateVectRoiFromLabel(target, box, r.t0, r.t1, r.label);
  }
  return ok;
}

}  // namespace

namespace twk::geometry {

bool CheckValidOrientation(const CDrawSet& set, bool showMessage) {
  const CVol* base = set.GetBaseVol();
  if (base && base->frame && base->IsValidOrientation()) return true;
  if (showMessage)
    twk::doc::message(L"CDrawSet::CheckValidOrientation",
                      L"Valid Orientation is required in this operation.\nUse Main Menu>Volume>Set Volume Orientation");
  return false;
}

bool SetVolumeOrientation(CDrawSet& set, CDrawView* view) {
  const wchar_t* where = L"CDrawSet::SetVolumeOrientation";
  struct End {
    CDrawDoc* doc;
    ~End() {
      CDrawDoc::RedrawAllViews(doc, false);
      TW_RestoreArrowCursor();
    }
  } end{set.document};
  VA_VOLPROJ* proj = view ? set.FindViewProjection(view) : nullptr;
  if (!proj) return false;
  for (double a : proj->rotation)
    if (!(std::fabs(a) < kTiny)) {
      twk::doc::message(where, L"Original Projection (0,0,0) is required");
      return false;
    }
  CString letters;
  if (!TW_SpecifyStr(L"Enter Orientation letters: screen {Top,Bottom,Left,Right}, f.e. LRAP.\nThen enter letters for "
                     L"the First and last slice, f.e. SI",
                     &letters))
    return false;
  if (letters.GetLength() != 6) {
    twk::doc::message(where, L"Exactly six orientation letters required, f.e. SILRAP");
    return false;
  }
  // The document is marked where a layer's orientation or slice positions changed: the letters of the
  // orientation the layers have change nothing the file holds. A failing layer ends the operation,
  // the layers before it keeping their new orientation.
  bool changed = false;
  bool ok = true;
  for (int i = 0; i < set.NumLayers() && ok; ++i) {
    CVol* vol = set.GetLayerVol(i);
    if (!vol) {
      ok = false;
      break;
    }
    double orient[6];
    std::copy(vol->orient, vol->orient + 6, orient);
    const std::vector<DPOINT3D> positions = vol->imgPos ? std::vector<DPOINT3D>(vol->imgPos, vol->imgPos + vol->D())
                                                        : std::vector<DPOINT3D>();
    ok = vol->SetSpecifiedOrientation3AXIS(letters);
    changed = changed || !std::equal(orient, orient + 6, vol->orient) || !vol->imgPos || positions.size() != size_t(vol->D()) ||
              !std::equal(positions.begin(), positions.end(), vol->imgPos, [](const DPOINT3D& a, const DPOINT3D& b) {
                return a.x == b.x && a.y == b.y && a.z == b.z;
              });
  }
  if (changed && set.document) set.document->SetModifiedFlag();
  return ok;
}

namespace {

// The orthogonal rotation into a new document. With keepIdentity a rotation of no quarter turns
// gives a copy of the set (a folder job saves a case that is already in its orientation unturned);
// otherwise it is refused as a rotation nobody specified.
bool rotateOrtho(CDrawSet& set, bool askUser, VA_ROT* rotation, bool keepWorld, bool keepIdentity) {
  const wchar_t* where = L"CDrawSet::RotateVolumeOrtho";
  if (!CheckValidOrientation(set, true) || !set.IsVolumeSet() || !rotation) return false;
  CVol* base = set.GetBaseVol();
  if (askUser && !TW_DlgVolRotOrtho(rotation, base->Dim(), base->Spc())) return false;
  const bool identity = VA_RotIsIdentity(rotation);
  if (identity && !keepIdentity) {
    twk::doc::message(where, L"Rotation is not specified");
    return false;
  }
  // Named with the counter: under the source's own name the new document could not open beside it.
  const CString sfx = FmtStr(L"_%u", g_RotationCounter);
  ++g_RotationCounter;
  CDrawDoc* newDoc = nullptr;
  CDrawSet* newSet = nullptr;
  bool ok = true;
  for (int i = 0; i < set.NumLayers() && ok; ++i) {
    CDrawVol* layer = set.GetLayer(i);
    CVol* turned = !layer || !layer->vol ? nullptr
                   : identity            ? new CVol(*layer->vol)
                                         : layer->vol->OrthoRotate(rotation, keepWorld, true);
    if (!turned) {
      ok = false;
      break;
    }
    if (i == 0) {
      const CString layerName = PR_AddFileNameSfx(layer->vol->name, sfx);
      const CString path = set.document ? set.document->GetPathName() : layer->vol->name;
      newDoc = openVolume(&turned, PR_AddFileNameSfx(path, sfx));
      newSet = newDoc ? newDoc->GetActiveSet() : nullptr;
      if (!newSet || !newSet->GetLayer(0)) {
        ok = false;
      } else {
        newSet->GetLayer(0)->vol->name = layerName;
      }
    } else {
      turned->name = PR_AddFileNameSfx(layer->vol->name, sfx);
      ok = newSet->AddLayer(&turned, layer->opacity, 0, -1);
    }
    delete turned;
    if (ok) takeDisplay(newSet->GetLayer(newSet->NumLayers() - 1), layer);
  }
  if (newDoc) {
    // A partly filled document is no result: only a complete one stays.
    if (!ok) {
      closeDocument(newDoc);
      return false;
    }
    newSet->RefreshLayerPanel();
    showNewDocument(newDoc);
  }
  return ok;
}

}  // namespace

bool RotateVolumeOrtho(CDrawSet& set, bool askUser, VA_ROT* rotation, bool keepWorld) {
  return rotateOrtho(set, askUser, rotation, keepWorld, false);
}

CDrawDoc* ChangeResolution(CDrawSet& set) {
  if (!set.IsVolumeSet() || !set.GetBaseVol() || !CheckValidOrientation(set, true)) return nullptr;
  const CVol* base = set.GetBaseVol();
  TW_VOXELSIZE size{base->spc.x, base->spc.y, base->spc.z};
  if (!TW_SpecifyResolution(&size, 1e60, 1e60, 1e60)) return nullptr;
  const SPC voxel{size.x, size.y, size.z};
  CDrawDoc* newDoc = nullptr;
  CDrawSet* newSet = nullptr;
  twk::ProgressGuard progress(L"Changing resolution", true);
  for (int i = 0; i < set.NumLayers(); ++i) {
    CDrawVol* layer = set.GetLayer(i);
    progress.NestInto(100 * i / set.NumLayers(), 100 * (i + 1) / set.NumLayers());
    CVol* vol = layer && layer->vol ? VA_VolChangeResolution(layer->vol, &voxel, VA_INTERP_LINEAR, true) : nullptr;
    bool ok = vol != nullptr;
    if (ok && i == 0) {
      const CString title = PR_GetFileTitleName(layer->vol->name);
      newDoc = openVolume(&vol, TW_Options().tempFolder + L"/" + title);
      newSet = newDoc ? newDoc->GetActiveSet() : nullptr;
      ok = newSet && newSet->GetLayer(0);
      if (ok) newSet->GetLayer(0)->vol->name = PR_AddFileNameSfx(layer->vol->name, L"");
    } else if (ok) {
      vol->name = PR_GetFileTitleName(layer->vol->name);
      ok = newSet->AddLayer(&vol, layer->opacity, layer->filter.scheme, int(layer->filter.roiColor));
    }
    delete vol;
    if (!ok) {
      if (newDoc) {
        CDrawDoc::RedrawAllViews(newDoc, false);
        closeDocument(newDoc);
      }
      return nullptr;
    }
    takeDisplay(newSet->GetLayer(newSet->NumLayers() - 1), layer);
  }
  progress.End();
  newSet->RefreshLayerPanel();
  showNewDocument(newDoc);
  return newDoc;
}

bool MirrorVolume(CDrawSet& set, int axis) {
  TW_OPERATION_END end(set.document, false);
  for (int i = 0; i < set.NumLayers(); ++i) {
    CDrawVol* layer = set.GetLayer(i);
    if (!layer || !layer->vol || !layer->IsMarked()) continue;
    layer->FreeViewCaches();
    // Along z only the voxels turn (a single slice stays as it was): the document is marked for a
    // layer that changed. Along x or y the header turns too.
    twk::doc::InPlaceChange change(set.document);
    change.Guard(layer);
    if (axis != 3 && set.document) set.document->SetModifiedFlag();
    if (!layer->vol->Mirror(axis != 3, axis, true)) return false;
    // Turning a row or column direction turns the slice normal: put the slices back along it.
    if (axis != 3 && !VA_VolEnsurePositiveOrient(layer->vol, false)) return false;
  }
  return true;
}

bool Rotate(CDrawSet& set, bool ask, CDrawView* view, const VOLROTATEPARM* record, int code, const wchar_t* suffix,
            bool* rotated, bool flag) {
  const wchar_t* where = L"CDrawSet::Rotate";
  if (!set.IsVolumeSet()) return false;
  // Resampling a volume whose orientation is unknown would give a document of made-up geometry.
  if (!CheckValidOrientation(set, true)) return false;
  CVol* base = set.GetBaseVol();
  if (!base || !base->frame) return false;
  VOLROTATEPARM parms;
  if (!record) {
    DPOINT3D angles;
    if (!VA_RotateToSpecifiedOrient(base, VA_PROJ_CONVENTION_RADIOLOGICAL, code, &angles, true)) return false;
    if (rotated) *rotated = std::fabs(angles.x) >= kTiny || std::fabs(angles.y) >= kTiny || std::fabs(angles.z) >= kTiny;
    auto halfTurn = [](double a) { return std::fabs(a) < kTiny || std::fabs(std::fabs(a) - 180) < kTiny; };
    if (halfTurn(angles.x) && halfTurn(angles.y)) {
      // A rotation of half turns about x and y is exact: the quarter-turn rotation, turned about x,
      // then y, then z as the angles are.
      VA_ROT ortho;
      ortho.axis[0] = 3;
      ortho.angle[0] = angles.z;
      ortho.axis[1] = 2;
      ortho.angle[1] = angles.y;
      ortho.axis[2] = 1;
      ortho.angle[2] = angles.x;
      // Unasked (the folder jobs), a set already in the orientation is copied unturned into the new
      // document the caller looks for; asked, no turn is refused as before.
      return rotateOrtho(set, ask, &ortho, flag, !ask);
    }
    parms.angle[0] = angles.x;
    parms.angle[1] = angles.y;
    parms.angle[2] = angles.z;
    parms.interpolation = VA_INTERP_LINEAR;
    parms.binaryThreshold = 50;
  } else {
    parms = *record;
    if (rotated) *rotated = true;
  }
  bool singleSlice = false;
  if (ask) {
    CDrawSet* active = view && view->GetDocument() ? view->GetDocument()->GetActiveSet() : nullptr;
    VA_VOLPROJ* proj = active ? active->FindViewProjection(view) : nullptr;
    if (!proj) {
      twk::doc::message(where, L"Valid Projection is required");
      return false;
    }
    if (!TW_DlgVolumeRotate(proj, &parms)) return false;
    if (base->D() == 1 && std::fabs(parms.angle[0]) < kTiny && std::fabs(parms.angle[1]) < kTiny)
      singleSlice = twk::ui().messageBox(L"Keep the result as a single slice?", L"Tarnwick", MB_YESNO | MB_ICONQUESTION) ==
                    IDYES;
  }
  // A scale of 0 or less would divide the spacing by zero: only the dialog's range is accepted.
  if (!(parms.scale >= 0.01 && parms.scale <= 100)) {
    twk::doc::message(where, L"Scale must be within [0.01, 100]");
    return false;
  }
  for (double a : parms.angle)
    if (!std::isfinite(a)) {
      twk::doc::message(where, L"Invalid rotation angles");
      return false;
    }
  const double iso = base->IsoVox() / parms.scale;
  const SPC target = parms.preserve ? base->spc : SPC{iso, iso, iso};
  const CString sfx = suffix ? FmtStr(L"%s_%u", suffix, g_RotationCounter) : CString();
  ++g_RotationCounter;
  const bool turned = std::fabs(parms.angle[0]) >= kTiny || std::fabs(parms.angle[1]) >= kTiny ||
                      std::fabs(parms.angle[2]) >= kTiny;

  CDrawDoc* newDoc = nullptr;
  CDrawSet* newSet = nullptr;
  double matrix[16];
  bool ok = true;
  {
    twk::ProgressGuard progress(L"Rotating", flag);
    for (int i = 0; i < set.NumLayers() && ok; ++i) {
      CDrawVol* layer = set.GetLayer(i);
      if (!layer || !layer->vol || !layer->vol->frame) continue;
      progress.NestInto(100 * i / set.NumLayers(), 100 * (i + 1) / set.NumLayers());
      FramePtr frame(VA_VolRotation(layer->vol->frame, &base->spc, nullptr, &target, parms.angle[0], parms.angle[1],
                                    parms.angle[2], parms.preserve != 0, singleSlice, parms.interpolation,
                                    parms.gaussianDownscale != 0, parms.binaryThreshold, matrix, flag));
      CVol* vol = frame ? VA_CloneResampled(base, FrameHandOff(frame), matrix, &target, flag) : nullptr;
      if (!vol) {
        ok = false;
        break;
      }
      // Each layer keeps its own kind of records and dynamic coordinates.
      vol->modality = layer->vol->modality;
      vol->unit = layer->vol->unit;
      if (layer->vol->dyn && layer->vol->T() == vol->T()) {
        pf_free(&vol->dyn);
        vol->dyn = pf_duplicate(layer->vol->dyn, vol->T());
      }
      if (i == 0) {
        CString path;
        const CString wanted = PR_AddFileNameSfx(set.document ? set.document->GetPathName() : layer->vol->name, sfx);
        if (!GetFullPathCheckPresent(wanted, &path)) {
          delete vol;
          ok = false;
          break;
        }
        newDoc = openVolume(&vol, path);
        newSet = newDoc ? newDoc->GetActiveSet() : nullptr;
        ok = newSet && newSet->GetLayer(0);
        if (ok) newSet->GetLayer(0)->vol->name = PR_AddFileNameSfx(layer->vol->name, sfx);
      } else {
        if (vol->IsROI()) vol->MinimizeDicomHeaders();
        vol->name = PR_AddFileNameSfx(layer->vol->name, sfx);
        newDoc->SetModifiedFlag();
        ok = newSet->AddLayer(&vol, layer->opacity, 0, -1);
      }
      delete vol;
      if (ok) takeDisplay(newSet->GetLayer(newSet->NumLayers() - 1), layer);
    }
  }
  if (ok && newSet) ok = carryVectorRois(&set, newSet, matrix, base->spc, target, turned);
  if (!ok) {
    // Esc or a failure: no half-made document is left behind.
    closeDocument(newDoc);
    return false;
  }
  if (!newDoc) return false;
  newSet->RefreshLayerPanel();
  showNewDocument(newDoc);
  return true;
}

bool MakeIsotropic(CDrawSet& set, CDrawView* view) {
  if (!CheckValidOrientation(set, true)) return false;
  const CVol* base = set.GetBaseVol();
  double resolution = base->IsoVox();
  if (!TW_EnterDouble(L"Resolution (mm)", &resolution)) return false;
  if (!std::isfinite(resolution) || resolution < 0.001) {
    twk::doc::message(L"CDrawSet::MakeIsotropic", L"Invalid resolution is specified");
    return false;
  }
  VOLROTATEPARM parms;
  parms.scale = base->IsoVox() / resolution;
  parms.interpolation = VA_INTERP_LINEAR;
  parms.binaryThreshold = 50;
  return Rotate(set, false, view, &parms, 100, L"iso", nullptr, true);
}

bool PadVolume(CDrawSet& set) {
  double mm = 0.0;
  if (!TW_EnterDouble(L"Pad size (mm)", &mm)) return false;
  if (!std::isfinite(mm) || mm < 0) {
    twk::doc::message(L"CDrawSet::PadVolume", L"Pad size must not be negative");
    return false;
  }
  const CVol* base = set.GetBaseVol();
  if (!set.IsVolumeSet() || !base) return false;
  // The pads in voxels are counted in double: a padded side must still be a voxel count.
  const double pad[3] = {std::floor(mm / base->spc.x + 0.5), std::floor(mm / base->spc.y + 0.5),
                         std::floor(mm / base->spc.z + 0.5)};
  const int sides[3] = {base->W(), base->H(), base->D()};
  for (int a = 0; a < 3; ++a)
    if (!(sides[a] + 2 * pad[a] <= INT_MAX)) {
      twk::doc::message(L"CDrawSet::PadVolume", FmtStr(L"Pad size %g mm is too large", mm));
      return false;
    }
  const int p[3] = {int(pad[0]), int(pad[1]), int(pad[2])};
  // The first voxel moves by the pad along each axis of the patient frame.
  const double shift[16] = {1, 0, 0, double(-p[0]), 0, 1, 0, double(-p[1]), 0, 0, 1, double(-p[2]), 0, 0, 0, 1};
  CDrawDoc* newDoc = nullptr;
  CDrawSet* newSet = nullptr;
  for (int i = 0; i < set.NumLayers(); ++i) {
    CDrawVol* layer = set.GetLayer(i);
    FramePtr frame(layer && layer->vol ? VA_VolumePad(layer->vol->frame, p[0], p[1], p[2], false, 0.0, nullptr, true)
                                       : nullptr);
    CVol* vol =
        frame ? VA_CloneResampled(layer->vol, FrameHandOff(frame), shift, &layer->vol->spc, true) : nullptr;
    bool ok = vol != nullptr;
    if (ok && i == 0) {
      const CString title = set.document ? set.document->GetTitle() : layer->vol->name;
      newDoc = openVolume(&vol, PR_GetFileTitleNameAddSfx(title, L"_pad"));
      newSet = newDoc ? newDoc->GetActiveSet() : nullptr;
      ok = newSet != nullptr;
      if (ok) takeDisplay(newSet->GetLayer(0), layer);
    } else if (ok) {
      vol->name = PR_AddFileNameSfx(layer->vol->name, L"_pad");
      ok = newSet->AddLayer(&vol, layer->opacity, layer->filter.scheme, int(layer->filter.roiColor));
      if (ok) takeDisplay(newSet->GetLayer(newSet->NumLayers() - 1), layer);
    }
    delete vol;
    if (!ok) {
      if (!newDoc) return false;
      break;
    }
  }
  // The padded layers are a new document: the source, unchanged, keeps its modified flag.
  if (!newDoc) return false;
  newSet->RefreshLayerPanel();
  showNewDocument(newDoc);
  return newSet->NumLayers() == set.NumLayers();
}

bool CropByROI(CDrawSet& set, CDrawView* view) {
  CVol* roi = twk::roiops::RoiOperand(&set);
  if (!roi) return false;
  RECT3D box;
  if (!VA_RoiBoundRectAllTimes(roi->frame, &box) || box.x0 > box.x1 || box.y0 > box.y1 || box.z0 > box.z1) {
    twk::doc::message(L"CDrawSet::CropByROI", L"ROI is empty");
    return false;
  }
  int maxT = 1;
  set.MaxT(&maxT, nullptr);
  const RECT4D box4{box.x0, box.y0, box.z0, box.x1, box.y1, box.z1, 0, maxT - 1};
  CDrawDoc* newDoc = view ? twk::ops::VolumeCrop(*view, true, &box4, nullptr, true) : nullptr;
  if (newDoc) CDrawDoc::RedrawAllViews(newDoc, true);
  return newDoc != nullptr;
}

namespace {

// A volume's orientation and slice positions, for telling whether a command changed them.
std::vector<double> geometryOf(const CVol& vol) {
  std::vector<double> out(vol.orient, vol.orient + 6);
  if (vol.imgPos)
    for (int z = 0; z < vol.D(); ++z) out.insert(out.end(), {vol.imgPos[z].x, vol.imgPos[z].y, vol.imgPos[z].z});
  return out;
}

}  // namespace

bool SetImagePositionOrientation(CDrawSet& set, bool silent) {
  const wchar_t* where = L"CDrawSet::SetImagePositionOrientation";
  CVol* base = set.GetBaseVol();
  double orient[6];
  if (!base || !base->frame || !base->GetOrientation(orient)) return false;
  const DPOINT3D first = base->imgPos ? base->imgPos[0] : DPOINT3D{};
  double start3[3] = {first.x, first.y, first.z};
  if (!TW_DlgSlicePosOrient(silent, start3, orient)) return false;
  if (!VA_IsValidOrientation(orient)) {
    twk::doc::message(where, L"Orientation must be two orthogonal unit vectors");
    return false;
  }
  const DPOINT3D start{start3[0], start3[1], start3[2]};
  // The document is marked when a layer's orientation or slice positions changed: the values it
  // had, given again, change nothing.
  bool changed = false;
  for (int i = 0; i < set.NumLayers(); ++i) {
    CVol* vol = set.GetLayerVol(i);
    if (!vol) return false;
    const std::vector<double> before = geometryOf(*vol);
    const bool applied = vol->SetOrientation(orient) && vol->SetImagePositions(&start);
    changed = changed || geometryOf(*vol) != before;
    if (!applied) {
      if (changed && set.document) set.document->SetModifiedFlag();
      return false;
    }
  }
  if (changed && set.document) set.document->SetModifiedFlag();
  CDrawDoc::RedrawAllViews(set.document, false);
  return true;
}

void DiscardAlignment(CDrawSet& set) {
  TW_OPERATION_END end(set.document, true);
  for (int i = 0; i < set.NumLayers(); ++i) {
    CDrawVol* layer = set.GetLayer(i);
    CVol* vol = layer ? layer->vol : nullptr;
    if (!vol || !layer->IsMarked() || !vol->HasAlignment()) continue;
    if (set.document) set.document->SetModifiedFlag();
    layer->FreeViewCaches();
    if (set.document) set.document->PurgeUndoForFrame(vol->frame);
    VA_SetIdentityTransform(vol->alignment);
    PR_FrameDelete(&vol->frame);
    vol->frame = vol->unalignedFrame;
    vol->unalignedFrame = nullptr;
  }
}

bool LoadLandmarkFile(CDrawSet& set, CDrawView* view) {
  (void)view;
  TW_OPERATION_END end(set.document, true);
  const CVol* base = set.GetBaseVol();
  if (!set.IsVolumeSet() || !base) return false;
  CString path;
  if (!TW_GetFileLoadName(TW_FILTER_TEXT2, &TW_EditOptions().currentWorkFolder, nullptr, nullptr, &path)) return false;
  int count = 0;
  twk::PfHolder<DPOINT3D> points(VA_LoadLandmarkFile(base->frame, path, &count, true));
  if (!points) return false;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const double box[6] = {points[i].x - 2.0, points[i].y - 2.0, points[i].z, points[i].x + 2.0, points[i].y + 2.0,
                           points[i].z};
    ok = TW_CreateVectRoiFromLabel(&set, box, 0, 0, FmtStr(L"%d", i));
  }
  return ok;
}

bool LoadMatlabLayer(CDrawSet& set) {
  CDrawDoc* doc = set.document;
  TW_OPERATION_END end(doc, true);
  CVol* base = set.IsVolumeSet() ? set.GetBaseVol() : nullptr;
  if (!base || !base->frame) return false;
  CString path;
  if (!TW_GetFileLoadName(TW_FILTER_MATLAB, &TW_EditOptions().rawLoadFolder, nullptr, nullptr, &path)) return false;
  CString arrayName;
  FramePtr frame(VA_LoadMatlabFileLayer(path, base->Dim(), &arrayName, true));
  if (!frame) return false;
  // An array of NaN or infinities alone gives no layer: refused naming the variable and its file.
  if (!VA_VolMinMax(frame.get(), -1, nullptr, nullptr, nullptr)) {
    twk::doc::message(L"CDrawSet::LoadMatlabLayer",
                      L"No defined voxels : Variable \"" + arrayName + L"\" of " + path);
    return false;
  }
  if (arrayName.IsEmpty()) arrayName = PR_GetFileTitleName(path);
  const bool ok = set.AddResultLayer(true, true, arrayName, base, FrameHandOff(frame), -1, 0, -1);
  if (ok && doc) doc->SetModifiedFlag();
  return ok;
}

namespace {

// The line-guide moves: the selected polyline of the view's document (2 points: a shift vector, 3
// points: a sector about its middle point) moves every marked layer in place, each with an undo
// record of its voxels; the guide is removed afterwards.
bool lineGuideMove(CDrawSet& set, CDrawView* view, bool rotate) {
  const wchar_t* where = rotate ? L"CDrawSet::RotateUsingLineGuides" : L"CDrawSet::TranslateUsingLineGuide";
  TW_OPERATION_END end(set.GetDocument(), true);
  CDrawDoc* doc = view ? view->GetDocument() : nullptr;
  if (!doc || doc->selection.size() != 1) {
    twk::doc::message(where, rotate ? L"Single object should be present or selected in the destination document"
                                    : L"Polyline object should be selected");
    return false;
  }
  CDrawObj* object = doc->selection[0];
  if (!object || object->kind != DRAWOBJ_POLY) {
    twk::doc::message(where, L"Polyline object should be selected");
    return false;
  }
  auto* guide = static_cast<CDrawPoly*>(object);
  const int needed = rotate ? 3 : 2;
  if (guide->contourCount != 1 || !guide->pointsPerContour || guide->pointsPerContour[0] != needed) {
    twk::doc::message(where, rotate ? L"Polyline with 3 points is required" : L"Single line segment is required");
    return false;
  }
  VA_VOLPROJ* proj = set.FindViewProjection(view);
  if (!proj || !set.GetBaseVol()) return false;
  DPOINT3D points[3];
  for (int i = 0; i < needed; ++i) {
    const DRECT r{guide->points[i].x, guide->points[i].y, guide->points[i].x, guide->points[i].y};
    DRECT3D box;
    if (!set.GetInVolCoords(view, &r, nullptr, &box, nullptr)) return false;
    points[i] = DPOINT3D{(box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2, (box.z0 + box.z1) / 2};
  }
  // Each marked layer is resampled in place, its voxels recorded for Undo first. The moves are one
  // piece of work: an Esc seen anywhere (at the last report of a layer's move too) stops it, and
  // the status bar keeps saying that it stopped. A move that fails or is stopped takes back the
  // layers moved so far with their records, and leaves the document's flag and the guide as they
  // were (with undo off, the layers moved before cannot come back: the document is marked).
  CDrawDoc* own = set.GetDocument();
  twk::doc::ModifiedFlagGuard flag(own);
  const int undoBefore = own ? own->UndoCurrent() : 0;
  std::vector<CDrawVol*> marked;
  for (int i = 0; i < set.NumLayers(); ++i) {
    CDrawVol* layer = set.GetLayer(i);
    if (layer && layer->vol && layer->vol->frame && layer->IsMarked()) marked.push_back(layer);
  }
  twk::ProgressGuard progress(rotate ? L"Rotating layers" : L"Translating layers", true);
  const int changedBefore = twk::doc::InPlaceTally().changed;
  std::vector<CDrawVol*> moved;
  bool unrecorded = false;  // a layer moved without a record (undo is off): it cannot be had back
  for (size_t i = 0; i < marked.size(); ++i) {
    CDrawVol* layer = marked[i];
    layer->FreeViewCaches();
    const int records = own ? own->UndoCurrent() : 0;
    if (own) own->PushUndoForLayer(layer);
    const bool recorded = own && own->UndoCurrent() > records;
    progress.NestInto(int64_t(100 * i / marked.size()), int64_t(100 * (i + 1) / marked.size()));
    const bool ok = rotate ? layer->vol->RotateUsingSector(proj, points, TW_Options().defaultInterpolation)
                           : layer->vol->ShiftUsingVector(proj, points, TW_Options().defaultInterpolation);
    layer->FreeViewCaches();
    if (ok) {
      moved.push_back(layer);
      unrecorded = unrecorded || !recorded;
    }
    if (!ok || progress.Stopped()) {
      if (own) {
        while (own->UndoCurrent() > undoBefore && own->CanUndo()) own->Undo();
        own->DiscardRedo();
        if (unrecorded) {
          own->SetModifiedFlag();
          flag.Keep();
        }
      }
      for (CDrawVol* back : moved) back->FreeViewCaches();
      return false;
    }
  }
  // Marked for each layer whose voxels the move changed.
  if (own)
    for (const CDrawVol* layer : moved) own->MarkIfLayerChanged(layer);
  // A move that changed no layer's voxels (a vector within a voxel) leaves the guide for another
  // try and no undo step that undoes nothing; the row ends saying that nothing changed.
  if (own && !unrecorded && twk::doc::InPlaceTally().changed == changedBefore) {
    while (own->UndoCurrent() > undoBefore && own->CanUndo()) own->Undo();
    own->DiscardRedo();
    for (CDrawVol* back : moved) back->FreeViewCaches();
    return true;
  }
  flag.Keep();
  doc->RemoveObject(guide);
  delete guide;
  return true;
}

}  // namespace

bool TranslateUsingLineGuide(CDrawSet& set, CDrawView* view) { return lineGuideMove(set, view, false); }
bool RotateUsingLineGuides(CDrawSet& set, CDrawView* view) { return lineGuideMove(set, view, true); }

bool RoiCurrSliceSymmetryAxis(CDrawSet& set, CDrawView* view) {
  const wchar_t* fn = L"CDrawSet::RoiCurrSliceSymmetryAxis";
  CVol *signal = nullptr, *roi = nullptr;
  if (!set.WorkVolNonROIandROI(true, false, true, &signal, &roi) || !signal || !roi) return false;
  CDrawDoc* doc = set.GetDocument();
  CDrawSet* active = doc ? doc->GetActiveSet() : nullptr;
  const VA_VOLPROJ* projection = view && active ? active->FindViewProjection(view) : nullptr;
  if (!projection) {
    twk::doc::message(fn, L"Valid Projection is required");
    return false;
  }
  if (projection->filmView) {
    twk::doc::message(fn, L"Film View is not allowed");
    return false;
  }
  const double half = 0.5 * std::max(roi->W(), roi->H());
  const double slice = projection->slice;
  bool ok = true;
  // One axis a marked ROI: a run that fails at an ROI or is stopped with Esc takes the axes it drew
  // away again and leaves the document's flag as it was.
  const std::vector<CDrawObj*> objectsBefore = doc ? doc->objects : std::vector<CDrawObj*>();
  twk::doc::ModifiedFlagGuard flag(doc);
  twk::ProgressGuard progress(L"Extracty short axis", true);
  const int layers = set.NumLayers();
  for (int i = 0; i < layers && ok; ++i) {
    if (!progress.Step(i, layers, 1, 98)) {
      ok = false;
      break;
    }
    CDrawVol* layer = set.GetLayer(i);
    CVol* vol = layer ? layer->GetVol() : nullptr;
    if (!vol || !vol->frame || !vol->IsROI() || !layer->IsMarked()) continue;
    DPOINT centre{0, 0};
    double degrees = 0;
    if (!VA_RoiShapeMassCenterShortAxisSigWeighted(signal->frame, vol->frame, 1.0, &centre, &degrees)) {
      // Only voxels of signal above 0 weigh: an empty ROI, or one over no signal, has no axis.
      twk::doc::message(fn, vol->name + L" : no voxel of the ROI has signal above 0");
      ok = false;
      break;
    }
    const double a = degrees * 3.14159265358979323846 / 180.0;
    ok = TW_AddLineSegment(&set, view, centre.x + std::cos(a) * half, centre.y + std::sin(a) * half, slice,
                           centre.x - std::cos(a) * half, centre.y - std::sin(a) * half, slice,
                           COLORREF(layer->filter.roiColor));
  }
  progress.End();
  if (ok) {
    flag.Keep();
  } else if (doc) {
    std::vector<CDrawObj*> drawn;
    for (CDrawObj* object : doc->objects)
      if (std::find(objectsBefore.begin(), objectsBefore.end(), object) == objectsBefore.end()) drawn.push_back(object);
    doc->RemoveObjects(drawn);
    for (CDrawObj* object : drawn) delete object;
  }
  if (doc) doc->RedrawAllViews(false);
  return ok;
}

}  // namespace twk::geometry
