// Makes an input document of the build test from image files written by tests/abt/make_inputs.py:
//   twk_abt_document [--plugin <libKinmodels.so> --model <m> [--free <v1,v2,...>] [--tr <s>]] <document.twk>
//                    <layer image | --dicom <DICOM file>>... [--vroi <vector-ROI file>]...
// Each image (any format the program reads: ".im" keeps ROI voxels and dynamic records) becomes a
// layer of one set, in the order given, with the display window the program computes; "--dicom"
// makes a layer of the 4D series that holds the file, loaded through the DICOM tree (its headers
// kept); "--vroi" loads a vector-ROI file (landmarks) onto the set. The document is written by the
// program's own document code. With a plug-in, the document's kinetic-model block
// holds the catalogue's settings with model m current and, when given, its free parameters and the tissue repetition time (the
// settings a case document hands to the host when it opens). Exit 0 when the document was written.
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
#include "OpenDicomDir.h"
#include "VectRois.h"
#include "TwkUi.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"

namespace {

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
  while (arg + 1 < argc && std::strncmp(argv[arg], "--", 2) == 0) {
    const std::string option = argv[arg];
    const char* value = argv[arg + 1];
    if (option == "--plugin" && !host.LoadDomain(CString::fromUtf8(value))) return 1;
    if (option == "--model") model = std::atoi(value);
    if (option == "--tr") host.tissueConc.tr = std::atof(value);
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
    std::fprintf(stderr, "usage: twk_abt_document [--plugin <so> --model <m> [--free <v,...>]] <document.twk> <layer image>...\n");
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
  std::vector<CString> vectorRois;
  for (int i = arg + 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--vroi") == 0 && i + 1 < argc) {
      vectorRois.push_back(absolute(argv[++i]));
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
      auto* layer = vol ? new CDrawVol : nullptr;
      if (!layer || !layer->Init(&vol, nullptr, false)) {
        std::fprintf(stderr, "cannot load the DICOM series of %s\n", argv[i]);
        delete vol;
        delete layer;
        delete set;
        return 1;
      }
      layer->SetMarked(true);
      set->AppendLayer(layer);
      continue;
    }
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
  for (const CString& path : vectorRois)
    if (!twk::files::VectRoiLoad(*set, path)) {
      std::fprintf(stderr, "cannot load the vector ROIs of %s\n", path.toUtf8().c_str());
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
