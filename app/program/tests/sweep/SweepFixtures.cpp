#include "SweepFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>

#include <QApplication>
#include <QToolBar>

#include "CommandSweep.h"
#include "DrawApp.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "MainFrame.h"
#include "ShellQtTestKit.h"
#include "SweepJudge.h"
#include "TwkUi.h"
#include "TwkMem.h"
#include "VectorRois.h"
#include "Vol.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace twk::sweep {

namespace {

EDGE g_edge = EDGE::None;
bool g_edgeChanged = false;

// The volumes made since ForgetFixtureVolumes, each with its dynamic records as it was made: one
// record a time point, then a guard record past the last that no code of the program reads.
struct GUARDED_RECORDS {
  const CVol* vol;
  const DYNCRD* dyn;
  int timePoints;
};
std::vector<GUARDED_RECORDS> g_guarded;
constexpr unsigned char kGuardByte = 0xA5;

bool guardIntact(const DYNCRD* guard) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(guard);
  return std::all_of(bytes, bytes + sizeof(DYNCRD), [](unsigned char b) { return b == kGuardByte; });
}

}  // namespace

void SetFixtureEdge(EDGE edge) { g_edge = edge; }
EDGE FixtureEdge() { return g_edge; }
void ForgetFixtureEdgeChange() { g_edgeChanged = false; }
void MarkFixtureEdgeChange() { g_edgeChanged = true; }
bool FixtureEdgeChanged() { return g_edgeChanged; }

void ForgetFixtureVolumes() { g_guarded.clear(); }

std::vector<std::wstring> FixtureRecordsOverrun(const std::vector<CDrawDoc*>& docs) {
  std::vector<std::wstring> overrun;
  for (CDrawDoc* doc : docs) {
    for (CDrawObj* obj : doc->objects) {
      if (!obj || obj->Kind() != DRAWOBJ_SET) continue;
      const auto* set = static_cast<const CDrawSet*>(obj);
      for (int i = 0; i < set->NumLayers(); ++i) {
        const CVol* vol = set->GetLayerVol(i);
        // Only a volume still holding the records it was made with has its guard after them.
        const auto made = std::find_if(g_guarded.begin(), g_guarded.end(), [vol](const GUARDED_RECORDS& g) {
          return vol && g.vol == vol && g.dyn == vol->dyn && g.timePoints == vol->T();
        });
        if (made != g_guarded.end() && !guardIntact(made->dyn + made->timePoints)) overrun.push_back(std::wstring(vol->name));
      }
    }
  }
  return overrun;
}

const UNDEFINED_PATCH kUndefinedPatches[3] = {
    {0.5, 0.5, 0.5, std::numeric_limits<double>::quiet_NaN(), true},
    {0.75, 0.25, 0.25, std::numeric_limits<double>::infinity(), true},
    {0.25, 0.625, 0.5, -std::numeric_limits<double>::infinity(), false},
};

bool undefinedPatchAt(const DIM3D& dims, int x, int y, int z, int t, double* value) {
  for (const UNDEFINED_PATCH& p : kUndefinedPatches) {
    const int x0 = int(p.x * dims.w), y0 = int(p.y * dims.h), z0 = int(p.z * dims.d);
    const int onlyAt = std::min(1, std::max(1, dims.t) - 1);
    if (x < x0 || x > x0 + 1 || y < y0 || y > y0 + 1 || z < z0 || z > z0 + 1) continue;
    if (!p.everyTimePoint && t != onlyAt) continue;
    *value = p.value;
    return true;
  }
  return false;
}

CVol* fixtureVolume(FRMTYPE type, DIM3D dims, int modality, const wchar_t* name,
                    const std::function<double(int, int, int, int)>& value) {
  const bool roi = type == FRM_ROI;
  const DIM3D full = dims;
  // Whether the edge makes this volume otherwise than no edge would (conservatively: a constant
  // edge counts on any image, though its own voxels may be constant already).
  switch (g_edge) {
    case EDGE::None: break;
    case EDGE::OneVoxel: g_edgeChanged |= dims.w > 1 || dims.h > 1 || dims.d > 1; break;
    case EDGE::OneSlice: g_edgeChanged |= dims.d > 1; break;
    case EDGE::TwoTimePoints: g_edgeChanged |= dims.t > 2; break;
    case EDGE::EqualTimePoints: g_edgeChanged |= dims.t > 1; break;
    case EDGE::EmptyRoi:
    case EDGE::FullRoi: g_edgeChanged |= roi; break;
    case EDGE::Constant:
    case EDGE::Zero:
    case EDGE::Huge:
    case EDGE::Real:
    case EDGE::Undefined:
    case EDGE::Void: g_edgeChanged |= !roi; break;
  }
  if (g_edge == EDGE::OneVoxel) dims.w = dims.h = dims.d = 1;
  if (g_edge == EDGE::OneSlice) dims.d = 1;
  if (g_edge == EDGE::TwoTimePoints && dims.t > 1) dims.t = 2;
  const bool undefinedEdge = g_edge == EDGE::Undefined || g_edge == EDGE::Void;
  if ((g_edge == EDGE::Huge || g_edge == EDGE::Real || undefinedEdge) && !roi) type = FRM_REAL;
  // A smaller grid holds the voxels about the full grid's centre.
  const int dx = (full.w - dims.w) / 2, dy = (full.h - dims.h) / 2, dz = (full.d - dims.d) / 2;
  auto at = [&](int x, int y, int z, int t) -> double {
    if (roi && g_edge == EDGE::EmptyRoi) return 0;
    if (roi && g_edge == EDGE::FullRoi) return 1;
    if (!roi && g_edge == EDGE::Constant) return 100;
    if (!roi && g_edge == EDGE::Zero) return 0;
    double undefined = 0;
    if (!roi && undefinedEdge && undefinedPatchAt(full, x + dx, y + dy, z + dz, t, &undefined))
      return g_edge == EDGE::Void ? VOID_VALUE : undefined;
    const double v = value(x + dx, y + dy, z + dz, g_edge == EDGE::EqualTimePoints ? 0 : t);
    return !roi && g_edge == EDGE::Huge ? v * 1e30 : v;
  };
  auto* vol = new CVol;
  vol->frame = PR_FrameCreate(type, roi ? 1 : type == FRM_REAL ? 64 : 16, dims, true);
  vol->name = name;
  vol->spc = SPC{1.0, 1.0, 2.0};
  vol->modality = modality;
  // One dynamic record a time point and a guard record after them, which a state's builder that
  // writes the records of time points the volume does not hold (an edge of fewer time points than
  // it meant) overwrites: FixtureRecordsOverrun tells.
  vol->dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(dims.t + 1) * int64_t(sizeof(DYNCRD))));
  std::memset(static_cast<void*>(vol->dyn + dims.t), kGuardByte, sizeof(DYNCRD));
  g_guarded.erase(std::remove_if(g_guarded.begin(), g_guarded.end(), [vol](const GUARDED_RECORDS& g) { return g.vol == vol; }),
                  g_guarded.end());
  g_guarded.push_back({vol, vol->dyn, dims.t});
  // The slices' positions, as a series read from DICOM files has them.
  vol->imgPos = static_cast<DPOINT3D*>(pf_calloc(int64_t(dims.d) * int64_t(sizeof(DPOINT3D))));
  for (int z = 0; z < dims.d; ++z) vol->imgPos[z] = DPOINT3D{0.0, 0.0, 2.0 * (z + dz)};
  for (int t = 0; t < dims.t; ++t) {
    vol->dyn[t].time = 10.0 * t;
    vol->dyn[t].timeEnd = 10.0 * t + 10.0;
  }
  for (int t = 0; t < dims.t; ++t)
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x) twk::setVoxelValue(vol->frame, x, y, z, t, at(x, y, z, t));
  return vol;
}

bool inBall(int x, int y, int z) { return (x - 8) * (x - 8) + (y - 8) * (y - 8) + 4 * (z - 4) * (z - 4) <= 16; }

double signal(int x, int y, int z, int t) {
  return 100 + 3 * x + 2 * y + z + (inBall(x, y, z) ? 50 + 200 * (1 - std::exp(-t / 2.0)) : 0);
}

CDrawVol* fixtureLayer(CVol* vol, bool marked) {
  auto* layer = new CDrawVol;
  PR_VIEWFILT filter;
  filter.level = vol->IsROI() ? 0.5 : 200;
  filter.width = vol->IsROI() ? 1 : 400;
  layer->Init(&vol, &filter, false);
  layer->SetMarked(marked);
  return layer;
}

const DIM3D kGrid{16, 16, 8, 1};

CDrawVol* series4D() {
  return fixtureLayer(fixtureVolume(FRM_INT, DIM3D{16, 16, 8, 5}, MODALITY_MR, L"series.nii", signal));
}
CDrawVol* volume3D(const wchar_t* name, int modality) {
  return fixtureLayer(fixtureVolume(FRM_INT, kGrid, modality, name, [modality](int x, int y, int z, int) {
    return modality == MODALITY_CT ? (inBall(x, y, z) ? 60 : -1000 + 40 * (x > 2 && x < 13 && y > 2 && y < 13))
                                   : signal(x, y, z, 3);
  }));
}
CDrawVol* ballRoi(const wchar_t* name) {
  return fixtureLayer(fixtureVolume(FRM_ROI, kGrid, MODALITY_MR, name,
                                    [](int x, int y, int z, int) { return inBall(x, y, z) ? 1 : 0; }));
}
CDrawVol* boxRoi(bool marked) {
  return fixtureLayer(fixtureVolume(FRM_ROI, kGrid, MODALITY_MR, L"ROI_2",
                                    [](int x, int y, int z, int) { return x >= 2 && x < 7 && y >= 9 && y < 14 && z >= 2 && z < 6; }),
                      marked);
}

namespace {

std::map<const CDrawSet*, std::vector<MADE_VECTOR_ROI>>& madeVectorRois() {
  static std::map<const CDrawSet*, std::vector<MADE_VECTOR_ROI>> made;
  return made;
}

}  // namespace

std::vector<MADE_VECTOR_ROI> MadeVectorRoisOf(const CDrawSet* set) {
  const auto it = madeVectorRois().find(set);
  return it == madeVectorRois().end() ? std::vector<MADE_VECTOR_ROI>() : it->second;
}

void ForgetMadeVectorRois() { madeVectorRois().clear(); }

CDrawDoc* openDocument(CDrawApp& drawApp, const wchar_t* title, const std::filesystem::path& path,
                       std::vector<CDrawVol*> layers, const std::vector<VECTOR_ROI>& vectorRois, bool polyline) {
  auto* doc = new CDrawDoc;
  doc->SetTitle(title);
  doc->SetPathName(CString::fromUtf8(path.string()));
  CDrawSet* set = twk::shelltest::addSet(doc, layers);
  set->name = title;
  // Placed as an opened image is: the set fills the square of its base volume's diameter (else the
  // layers and the polyline would be drawn into a point).
  const double diameter = set->GetBaseVol()->UnivoxDiam();
  set->position = DRECT{0, 0, diameter, diameter};
  for (int i = 0; i < set->NumLayers(); ++i) set->GetLayer(i)->position = set->position;
  CDrawView* view = drawApp.CreateDocumentView(doc);
  std::vector<MADE_VECTOR_ROI>& made = madeVectorRois()[set];
  made.clear();
  for (const VECTOR_ROI& v : vectorRois) {
    const int t1 = set->GetLayerVol(0)->T() - 1;
    if (!TW_CreateVectRoiFromLabel(set, v.box, 0, t1, v.label)) continue;
    MADE_VECTOR_ROI m{{}, 0, t1};
    std::copy(v.box, v.box + 6, m.box);
    made.push_back(m);
  }
  if (polyline && view) {
    const double plane[3] = {0, 0, 0};
    const int corners[4][2] = {{4, 4}, {11, 4}, {11, 11}, {4, 11}};
    auto* poly = new CDrawPoly(1, 4, false, 0, true, 4, plane);
    poly->pointsPerContour[0] = 4;
    for (int i = 0; i < 4; ++i) {
      const DRECT3D box{double(corners[i][0]), double(corners[i][1]), 4.0, double(corners[i][0]),
                        double(corners[i][1]), 4.0};
      DRECT r{};
      set->VolBoxToWorldRect(view, &box, 0, &r);
      poly->points[i] = DPOINT{(r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2};
    }
    CDrawObj* obj = poly;
    doc->AddObject(&obj, true);
  }
  doc->SetModifiedFlag(false);
  return doc;
}

CDrawSet* addUsersSet(CDrawDoc* doc, bool landmark) {
  CDrawVol* users = volume3D(CString::fromUtf8(kUsersLayer).GetString());
  const CDrawSet* main = doc->GetActiveSet();
  CDrawSet* own = twk::shelltest::addSet(doc, {users});
  own->name = L"my_layers";
  own->position = users->position = DRECT{main->position.x1, 0, 2 * main->position.x1, main->position.y1};
  // Shown in the document's windows, as an image the user adds to an open document is.
  for (CDrawView* view : doc->Views()) own->AddViewProjection(view);
  if (landmark) {
    const CVol* v = users->vol;
    const double corner[6] = {double(v->W() - 2), 0, double(v->D() - 1), double(v->W() - 1), 1, double(v->D())};
    if (!TW_CreateVectRoiFromLabel(own, corner, 0, 0, kUsersVectorRoi)) return nullptr;
  }
  doc->SetModifiedFlag(false);
  return own;
}

namespace {

// Makes `folder` hold what `pristine` holds, leaving alone what it holds already: an entry of
// another kind, or a file of other bytes or permissions, is removed and copied anew (a link a run
// made to another file stays that file's); an entry the pristine copy does not hold is removed.
void restoreEntries(const std::filesystem::path& folder, const std::filesystem::path& pristine) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::set<std::string> kept;
  for (const auto& entry : fs::directory_iterator(pristine, error)) kept.insert(entry.path().filename().string());
  std::vector<fs::path> extra;
  for (const auto& entry : fs::directory_iterator(folder, error))
    if (!kept.count(entry.path().filename().string())) extra.push_back(entry.path());
  for (const fs::path& entry : extra) fs::remove_all(entry, error);
  for (const std::string& name : kept) {
    const fs::path from = pristine / name, to = folder / name;
    const fs::file_status want = fs::symlink_status(from, error), have = fs::symlink_status(to, error);
    if (want.type() == fs::file_type::directory && have.type() == fs::file_type::directory) {
      if (have.permissions() != want.permissions()) fs::permissions(to, want.permissions(), error);
      restoreEntries(to, from);
      continue;
    }
    if (want.type() == fs::file_type::regular && have.type() == fs::file_type::regular &&
        have.permissions() == want.permissions() && PrintFile(to) == PrintFile(from))
      continue;
    if (have.type() != fs::file_type::not_found) fs::remove_all(to, error);
    fs::copy(from, to, fs::copy_options::recursive, error);
  }
}

}  // namespace

void RestoreFolder(const std::filesystem::path& folder, const std::filesystem::path& pristine) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  restoreEntries(folder, pristine);
}

void CloseEverything(CDrawApp& drawApp, CMainFrame* frame, const PLACES& places) {
  SweepUi quiet(PLAN{}, places);
  twk::ScopedUi scoped(quiet);
  frame->ReleasePanels();
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != frame && w->isVisible()) w->close();
  drawApp.CloseAllDocuments(false);
  for (CDrawDoc* doc : TW_GetAllDocuments()) drawApp.CloseDocument(doc);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  if (!frame->isVisible()) frame->show();
  // The program as it starts: the selection tool, the main toolbar shown, curve lengths hidden.
  g_CurrentTool = 0;
  if (frame->MainToolBar() && frame->MainToolBar()->isHidden()) frame->OnShowMainToolbar();
  g_DrawSettings.m_bShowCurveLength = false;
}

}  // namespace twk::sweep
