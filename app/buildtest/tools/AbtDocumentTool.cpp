// Makes an input document of the build test from image files written by tests/abt/make_inputs.py:
//   twk_abt_document [--plugin <libKinmodels.so> --model <m> [--free <v1,v2,...>] [--tr <s>]
//                    [--tissue-conc <method>,<r1>[,<hct>]] [--ifunc-conc <method>,<r1>[,<hct>]]
//                    [--ifunc <curve file>]... [--requested <f0,f1,...>]] [--vroi <file.vroi>]
//                    [--seed-box <x0,y0,z0,x1,y1,z1>] [--slice <z> | --sagittal <x>] [--polyline <points file>]...
//                    <document.twk> <layer image | --dicom <DICOM file> | --vroi <file.vroi>>...
// Each image (any format the program reads: ".im" keeps ROI voxels and dynamic records) becomes a
// layer of one set, in the order given, with the display window the program computes; "--dicom"
// makes a layer of the 4D series that holds the file, loaded through the DICOM tree (its headers
// kept). The document is written by the program's own document code. With a plug-in, the document's kinetic-model block
// holds the catalogue's settings with model m current and, when given, its free parameters, the
// tissue repetition time, the method, relaxivity and haematocrit of the tissue and input-function
// conversions, the input functions (curve files, in slot order) and the requested outputs (the
// settings a case document hands to the host when it opens). With --vroi (before the document or
// among the images), the vector ROIs of the file (seed boxes, landmarks) belong to the set. --seed-box adds a vector ROI of the set over that box (voxels,
// upper bounds one past the last voxel), the seed of the segmentations that take one. --slice and
// --sagittal store the view the document opens with: the axial slice z, or the sagittal slice
// through column x, film view off. --polyline adds a polyline drawn in that view from a points file:
// a first line "open" or "closed", then one point a line, "x y z" in voxels of the first layer (a
// hand-drawn seed segment or contour). Exit 0 when the document was written.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "DocumentFile.h"
#include "DynExp.h"

#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "OpenDicomDir.h"
#include "TwkUi.h"
#include "VectRois.h"
#include "Vol.h"
#include "VectorRois.h"
#include "io/ImageFiles.h"
#include "render/ProjectionGeometry.h"
#include "volume/Frame.h"
#include "volume/VolumeProjection.h"

namespace {

// The numbers of a comma-separated list.
std::vector<double> numbers(const char* text) {
  std::vector<double> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    const double value = std::strtod(p, &end);
    if (end == p) break;
    out.push_back(value);
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

// A conversion record's method, relaxivity and, when given, haematocrit; false for fewer than two values.
bool setConversion(const char* text, VA_CONCCONV& record) {
  const std::vector<double> v = numbers(text);
  if (v.size() < 2) return false;
  record.method = uint32_t(v[0]);
  record.r1 = v[1];
  if (v.size() > 2) record.hct = v[2];
  return true;
}

// The view a document is drawn in while it is made: nothing to redraw.
class ToolView : public CDrawView {
 public:
  void RedrawNow() override {}
  void ZoomAll() override {}
};

// A polyline through voxel points, in the plane and slice the view shows; null when the points
// file cannot be read or a point does not convert.
CDrawPoly* polylineOf(CDrawSet* set, CDrawView* view, const std::string& path) {
  std::ifstream in(path);
  std::string kind;
  if (!(in >> kind) || (kind != "open" && kind != "closed")) return nullptr;
  std::vector<DPOINT3D> voxels;
  for (DPOINT3D p; in >> p.x >> p.y >> p.z;) voxels.push_back(p);
  const VA_VOLPROJ* projection = set->FindViewProjection(view);
  const CVol* vol = set->GetLayerVol(0);
  if (voxels.size() < 2 || !projection || !vol) return nullptr;
  auto* poly = new CDrawPoly(1, int(voxels.size()), false, 0, kind == "closed", projection->slice, projection->rotation);
  poly->pointsPerContour[0] = int(voxels.size());
  for (size_t i = 0; i < voxels.size(); ++i) {
    DPOINT3D q;
    DRECT world;
    if (!VA_VolProjConversion(vol->Dim(), vol->Spc(), projection, &voxels[i], &q, 1)) {
      delete poly;
      return nullptr;
    }
    const DRECT3D box{q.x, q.y, q.z, q.x, q.y, q.z};
    if (!set->VolBoxToWorldRect(view, &box, int(std::floor(q.z)), &world)) {
      delete poly;
      return nullptr;
    }
    poly->points[i] = DPOINT{world.x0, world.y1};
  }
  poly->style.lineColor = 0x0000FF;
  poly->ComputeBounds();
  return poly;
}

// The volume as a new marked layer at the end of the set. When it makes no layer (none given, or
// one that does not take it) the volume is freed, "<message> <name>" goes to the standard error
// stream and the answer is false.
bool appendLayer(CDrawSet& set, CVol* vol, const char* message, const char* name) {
  auto* layer = vol ? new CDrawVol : nullptr;
  if (!layer || !layer->Init(&vol, nullptr, false)) {
    std::fprintf(stderr, "%s %s\n", message, name);
    delete vol;
    delete layer;
    return false;
  }
  layer->SetMarked(true);
  set.AppendLayer(layer);
  return true;
}

// Shows the program's messages on the standard error stream (a question is answered No), so that
// a document that cannot be made says why.
class StderrUi : public twk::Ui {
 public:
  int messageBox(const CString& text, const CString&, unsigned type) override {
    std::fprintf(stderr, "%s\n", text.toUtf8().c_str());
    const unsigned buttons = type & 0xFu;
    return buttons == MB_YESNO || buttons == MB_YESNOCANCEL ? IDNO : buttons == MB_OKCANCEL ? IDCANCEL : IDOK;
  }
  int threeButtons(const CString& text, const CString&, const CString&, const CString&, const CString&) override {
    std::fprintf(stderr, "%s\n", text.toUtf8().c_str());
    return 2;
  }
  bool askValues(const CString& title, std::vector<twk::PromptField>&) override {
    std::fprintf(stderr, "%s\n", title.toUtf8().c_str());
    return false;
  }
  bool openFileName(const twk::FileRequest&, CString&) override { return false; }
  bool openFileNames(const twk::FileRequest&, std::vector<CString>&) override { return false; }
  bool saveFileName(const twk::FileRequest&, CString&) override { return false; }
  bool folderName(const CString&, const CString&, CString&) override { return false; }
  void setStatusText(const CString&) override {}
  void setProgress(int) override {}
  void pumpEvents() override {}
  bool showTextFile(const CString&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  StderrUi messages;
  const twk::ScopedUi shown(messages);
  CDynExp host;
  int arg = 1;
  int model = -1;
  std::vector<double> freeParms;
  std::vector<std::string> vectorRoiFiles;
  std::vector<std::string> inputFunctions;
  std::vector<double> requested;
  std::vector<double> seedBox;
  std::vector<std::string> polylines;
  int axialSlice = -1, sagittalColumn = -1;
  while (arg + 1 < argc && std::strncmp(argv[arg], "--", 2) == 0) {
    const std::string option = argv[arg];
    const char* value = argv[arg + 1];
    if (option == "--plugin" && !host.LoadDomain(CString::fromUtf8(value))) return 1;
    if (option == "--model") model = std::atoi(value);
    if (option == "--tr") host.tissueConc.tr = std::atof(value);
    if (option == "--free") freeParms = numbers(value);
    if (option == "--vroi") vectorRoiFiles.push_back(value);
    if (option == "--tissue-conc" && !setConversion(value, host.tissueConc)) return 2;
    if (option == "--ifunc-conc" && !setConversion(value, host.ifuncConc)) return 2;
    if (option == "--ifunc") inputFunctions.push_back(value);
    if (option == "--requested") requested = numbers(value);
    if (option == "--seed-box" && (seedBox = numbers(value)).size() != 6) return 2;
    if (option == "--slice") axialSlice = std::atoi(value);
    if (option == "--sagittal") sagittalColumn = std::atoi(value);
    if (option == "--polyline") polylines.push_back(value);
    arg += 2;
  }
  if (argc - arg < 2) {
    std::fprintf(stderr, "usage: twk_abt_document [--plugin <so> --model <m> [--free <v,...>] [--tr <s>] "
                         "[--tissue-conc <m,r1[,hct]>] [--ifunc-conc <m,r1[,hct]>] [--ifunc <file>]... "
                         "[--requested <f,...>]] [--vroi <file>] [--seed-box <x0,y0,z0,x1,y1,z1>] [--slice <z> | --sagittal <x>] "
                         "[--polyline <file>]... <document.twk> <layer image>...\n");
    return 2;
  }
  if (model >= 0) {
    double parms[DYNEXP_MAX_FREE_PARMS] = {};
    if (!host.SetCurrentModel(model) || !host.GetFreeParms(model, parms)) return 1;
    for (size_t k = 0; k < freeParms.size() && k < size_t(DYNEXP_MAX_FREE_PARMS); ++k) parms[k] = freeParms[k];
    if (!host.SetFreeParms(model, parms)) return 1;
  }
  if (!requested.empty()) {
    int flags[DYNEXP_NUM_OUTPUTS] = {};
    for (size_t k = 0; k < requested.size() && k < size_t(DYNEXP_NUM_OUTPUTS); ++k) flags[k] = int(requested[k]);
    host.SetParmReq(flags, DYNEXP_NUM_OUTPUTS);
  }
  for (const std::string& curve : inputFunctions)
    if (!host.LoadInputFunction(CString::fromUtf8(std::filesystem::absolute(curve).string()))) {
      std::fprintf(stderr, "cannot load the input function %s\n", curve.c_str());
      return 1;
    }
  TW_SetDocumentDynExp(&host);
  // Saving writes through the work folder.
  TW_EditOptions().tempFolder = CString::fromUtf8(std::filesystem::temp_directory_path().string());
  // Relative paths are taken from the working folder.
  const auto absolute = [](const char* path) { return CString::fromUtf8(std::filesystem::absolute(path).string()); };
  const CString documentPath = absolute(argv[arg]);
  CDrawDoc doc;
  auto* set = new CDrawSet(&doc);
  for (int i = arg + 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--vroi") == 0 && i + 1 < argc) {
      vectorRoiFiles.push_back(argv[++i]);
      continue;
    }
    if (std::strcmp(argv[i], "--dicom") == 0 && i + 1 < argc) {
      // The series is loaded into a document of its own, as the program loads it, and its volume
      // (DICOM records included) copied into this set's layer.
      const CString file = absolute(argv[++i]);
      DICOMLOADREQ request{};
      if (!TW_SetDicomLoadRequest(&request, file, 2, true)) return 1;
      OpenDicomDir tree(CString::fromUtf8(std::filesystem::path(file.toUtf8()).parent_path().string()), nullptr, nullptr,
                        false, true, &request, false, false);
      CDrawDoc* loaded = tree.OnInitDialog() ? tree.NewDocument() : nullptr;
      const CDrawSet* loadedSet = loaded ? loaded->GetActiveSet() : nullptr;
      const CVol* series = loadedSet ? loadedSet->GetLayerVol(0) : nullptr;
      FRAME* frame = series ? VA_VolClone(series->frame) : nullptr;
      CVol* vol = frame ? series->CloneByReformat(&frame) : nullptr;
      if (frame) PR_FrameDelete(&frame);
      delete loaded;
      if (!appendLayer(*set, vol, "cannot load the DICOM series of", argv[i])) {
        delete set;
        return 1;
      }
      continue;
    }
    const CString path = absolute(argv[i]);
    CVol* vol = VA_RAW_CreateVol(path, true);
    if (!vol) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      delete set;
      return 1;
    }
    if (!appendLayer(*set, vol, "cannot make a layer of", argv[i])) {
      delete set;
      return 1;
    }
  }
  CDrawObj* obj = set;
  doc.AddObject(&obj, true);
  set->SetActive(0);
  for (const std::string& file : vectorRoiFiles)
    if (!twk::files::VectRoiLoad(*set, absolute(file.c_str()))) {
      std::fprintf(stderr, "cannot read the vector ROIs of %s\n", file.c_str());
      return 1;
    }
  if (!seedBox.empty()) {
    const RECT4D box{int(seedBox[0]), int(seedBox[1]), int(seedBox[2]), int(seedBox[3]), int(seedBox[4]),
                     int(seedBox[5]), 0, 0};
    if (!TW_CreateVectRoiFromRect(set, &box)) {
      std::fprintf(stderr, "cannot add the seed box\n");
      return 1;
    }
  }
  // The view the document opens with, and the polylines drawn in it.
  ToolView view;
  CDrawView* stored = nullptr;
  if (axialSlice >= 0 || sagittalColumn >= 0 || !polylines.empty()) {
    doc.AddView(&view);
    stored = &view;
    const CVol* base = set->GetBaseVol();
    VA_VOLPROJ* projection = set->AddViewProjection(&view) ? set->FindViewProjection(&view) : nullptr;
    if (!base || !projection) return 1;
    // Where the program places the set of a document it opens (the square of the base volume's
    // diameter), so that the polylines' world points meet the same voxels there.
    const double diameter = base->UnivoxDiam();
    set->position = DRECT{0, 0, diameter, diameter};
    set->GetBaseLayer()->position = set->position;
    set->SetFilmView(projection, false);
    if (sagittalColumn >= 0) {
      projection->rotation[0] = -90, projection->rotation[1] = 0, projection->rotation[2] = -90;
      const DPOINT3D v{sagittalColumn + 0.5, 0.5, 0.5};
      DPOINT3D q;
      if (!VA_VolProjConversion(base->Dim(), base->Spc(), projection, &v, &q, 1)) return 1;
      projection->slice = int(std::floor(q.z));
    } else if (axialSlice >= 0) {
      projection->slice = axialSlice;
    }
    for (const std::string& points : polylines) {
      CDrawPoly* poly = polylineOf(set, &view, points);
      if (!poly) {
        std::fprintf(stderr, "cannot draw the polyline of %s\n", points.c_str());
        doc.RemoveView(&view);
        return 1;
      }
      CDrawObj* add = poly;
      doc.AddObject(&add, true);
    }
  }
  const bool saved = doc.Save(documentPath, stored, false, false, false);
  if (stored) doc.RemoveView(stored);
  TW_SetDocumentDynExp(nullptr);
  if (!saved) {
    std::fprintf(stderr, "cannot write %s\n", argv[arg]);
    return 1;
  }
  return 0;
}
