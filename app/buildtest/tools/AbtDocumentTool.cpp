// Makes an input document of the build test from image files written by tests/abt/make_inputs.py:
//   twk_abt_document [--plugin <libKinmodels.so> --model <m> [--free <v1,v2,...>] [--tr <s>]]
//                    [--vroi <file.vroi>] <document.twk> <layer image>...
// Each image (any format the program reads: ".im" keeps ROI voxels and dynamic records) becomes a
// layer of one set, in the order given, with the display window the program computes; the document
// is written by the program's own document code. With a plug-in, the document's kinetic-model block
// holds the catalogue's settings with model m current and, when given, its free parameters and the tissue repetition time (the
// settings a case document hands to the host when it opens). With --vroi, the vector ROIs of the file
// (seed boxes) belong to the set. Exit 0 when the document was written.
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
#include "VectRois.h"
#include "Vol.h"
#include "io/ImageFiles.h"

int main(int argc, char** argv) {
  CDynExp host;
  int arg = 1;
  int model = -1;
  std::vector<double> freeParms;
  const char* vroi = nullptr;
  while (arg + 1 < argc && std::strncmp(argv[arg], "--", 2) == 0) {
    const std::string option = argv[arg];
    const char* value = argv[arg + 1];
    if (option == "--plugin" && !host.LoadDomain(CString::fromUtf8(value))) return 1;
    if (option == "--model") model = std::atoi(value);
    if (option == "--tr") host.tissueConc.tr = std::atof(value);
    if (option == "--vroi") vroi = value;
    if (option == "--free")
      for (const char* p = value; *p;) {
        char* end = nullptr;
        freeParms.push_back(std::strtod(p, &end));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p) break;
      }
    arg += 2;
  }
  if (argc - arg < 2) {
    std::fprintf(stderr, "usage: twk_abt_document [--plugin <so> --model <m> [--free <v,...>]] [--vroi <file>] <document.twk> <layer image>...\n");
    return 2;
  }
  if (model >= 0) {
    double parms[DYNEXP_MAX_FREE_PARMS] = {};
    if (!host.SetCurrentModel(model) || !host.GetFreeParms(model, parms)) return 1;
    for (size_t k = 0; k < freeParms.size() && k < size_t(DYNEXP_MAX_FREE_PARMS); ++k) parms[k] = freeParms[k];
    if (!host.SetFreeParms(model, parms)) return 1;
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
  if (vroi && !twk::files::VectRoiLoad(*set, absolute(vroi))) {
    std::fprintf(stderr, "cannot read the vector ROIs of %s\n", vroi);
    return 1;
  }
  const bool saved = doc.Save(documentPath, nullptr, false, false, false);
  TW_SetDocumentDynExp(nullptr);
  if (!saved) {
    std::fprintf(stderr, "cannot write %s\n", argv[arg]);
    return 1;
  }
  return 0;
}
