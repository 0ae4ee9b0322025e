// Makes an input document of the build test from image files written by tests/abt/make_inputs.py:
//   twk_abt_document [--plugin <libKinmodels.so> --model <m> [--free <v1,v2,...>] [--tr <s>]
//                    [--tissue-conc <method>,<r1>[,<hct>]] [--ifunc-conc <method>,<r1>[,<hct>]]
//                    [--ifunc <curve file>]... [--requested <f0,f1,...>]] [--seed-box <x0,y0,z0,x1,y1,z1>]
//                    <document.twk> <layer image>...
// Each image (any format the program reads: ".im" keeps ROI voxels and dynamic records) becomes a
// layer of one set, in the order given, with the display window the program computes; the document
// is written by the program's own document code. With a plug-in, the document's kinetic-model block
// holds the catalogue's settings with model m current and, when given, its free parameters, the
// tissue repetition time, the method, relaxivity and haematocrit of the tissue and input-function
// conversions, the input functions (curve files, in slot order) and the requested outputs (the
// settings a case document hands to the host when it opens). --seed-box adds a vector ROI of the set
// over that box (voxels, upper bounds one past the last voxel), the seed of the segmentations that
// take one. Exit 0 when the document was written.
#include <cstdio>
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
#include "DrawVol.h"
#include "Vol.h"
#include "VectorRois.h"
#include "io/ImageFiles.h"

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

}  // namespace

int main(int argc, char** argv) {
  CDynExp host;
  int arg = 1;
  int model = -1;
  std::vector<double> freeParms;
  std::vector<std::string> inputFunctions;
  std::vector<double> requested;
  std::vector<double> seedBox;
  while (arg + 1 < argc && std::strncmp(argv[arg], "--", 2) == 0) {
    const std::string option = argv[arg];
    const char* value = argv[arg + 1];
    if (option == "--plugin" && !host.LoadDomain(CString::fromUtf8(value))) return 1;
    if (option == "--model") model = std::atoi(value);
    if (option == "--tr") host.tissueConc.tr = std::atof(value);
    if (option == "--free") freeParms = numbers(value);
    if (option == "--tissue-conc" && !setConversion(value, host.tissueConc)) return 2;
    if (option == "--ifunc-conc" && !setConversion(value, host.ifuncConc)) return 2;
    if (option == "--ifunc") inputFunctions.push_back(value);
    if (option == "--requested") requested = numbers(value);
    if (option == "--seed-box" && (seedBox = numbers(value)).size() != 6) return 2;
    arg += 2;
  }
  if (argc - arg < 2) {
    std::fprintf(stderr, "usage: twk_abt_document [--plugin <so> --model <m> [--free <v,...>] [--tr <s>] "
                         "[--tissue-conc <m,r1[,hct]>] [--ifunc-conc <m,r1[,hct]>] [--ifunc <file>]... "
                         "[--requested <f,...>]] [--seed-box <x0,y0,z0,x1,y1,z1>] <document.twk> <layer image>...\n");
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
    const CString path = absolute(argv[i]);
    CVol* vol = VA_RAW_CreateVol(path, true);
    if (!vol) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      delete set;
      return 1;
    }
    auto* layer = new CDrawVol;
    if (!layer->Init(&vol, nullptr, false)) {
      std::fprintf(stderr, "cannot make a layer of %s\n", argv[i]);
      delete vol;
      delete layer;
      delete set;
      return 1;
    }
    layer->SetMarked(true);
    set->AppendLayer(layer);
  }
  CDrawObj* obj = set;
  doc.AddObject(&obj, true);
  set->SetActive(0);
  if (!seedBox.empty()) {
    const RECT4D box{int(seedBox[0]), int(seedBox[1]), int(seedBox[2]), int(seedBox[3]), int(seedBox[4]),
                     int(seedBox[5]), 0, 0};
    if (!TW_CreateVectRoiFromRect(set, &box)) {
      std::fprintf(stderr, "cannot add the seed box\n");
      return 1;
    }
  }
  const bool saved = doc.Save(documentPath, nullptr, false, false, false);
  TW_SetDocumentDynExp(nullptr);
  if (!saved) {
    std::fprintf(stderr, "cannot write %s\n", argv[arg]);
    return 1;
  }
  return 0;
}
