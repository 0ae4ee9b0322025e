#pragma once
// Fixtures of the command layer's tests: documents whose views are counting stand-ins (new documents
// that crops open get one too), volumes filled by a function, numpy and scikit-image run as
// independent references, and frames compared voxel by voxel.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../document/tests/DocTestKit.h"
#include "AppOptions.h"
#include "CommandTable.h"
#include "DocHooks.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "ImageOpen.h"
#include "ScriptedUi.h"
#include "TestFolder.h"
#include "TwkMem.h"
#include "Vol.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace twk::optest {

using twk::testkit::CountingView;

// A volume of the kind and bits whose voxels are value(x, y, z, t); dynamic times 0, 10, 20, ...
inline CVol* makeVolume(FRMTYPE type, int bpv, DIM3D dims, const std::function<double(int, int, int, int)>& value,
                        const wchar_t* name = L"/data/vol.nii") {
  auto* vol = new CVol;
  vol->frame = PR_FrameCreate(type, bpv, dims, true);
  vol->name = name;
  vol->spc = SPC{1.0, 1.0, 2.0};
  vol->dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(dims.t) * int64_t(sizeof(DYNCRD))));
  for (int t = 0; t < dims.t; ++t) vol->dyn[t].time = vol->dyn[t].timeEnd = 10.0 * t;
  if (value)
    for (int t = 0; t < dims.t; ++t)
      for (int z = 0; z < dims.d; ++z)
        for (int y = 0; y < dims.h; ++y)
          for (int x = 0; x < dims.w; ++x) twk::setVoxelValue(vol->frame, x, y, z, t, value(x, y, z, t));
  return vol;
}

inline std::vector<double> voxels(const FRAME* f) {
  std::vector<double> v;
  for (int t = 0; t < f->dim.t; ++t)
    for (int z = 0; z < f->dim.d; ++z)
      for (int y = 0; y < f->dim.h; ++y)
        for (int x = 0; x < f->dim.w; ++x) v.push_back(twk::voxelValue(f, x, y, z, t));
  return v;
}

inline std::string join(const std::vector<double>& v) {
  std::ostringstream s;
  s.precision(17);
  for (size_t i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
  return s.str();
}

// Runs a Python script (Debian's python3) with the values, comma-separated, on its standard input,
// from the files <stem>.py and <stem>.txt of the test folder; the numbers it prints, comma-separated.
inline std::vector<double> pythonNumbers(const std::string& script, const std::vector<double>& values,
                                         const std::string& stem) {
  const std::string path = twk::testing::testFile(stem + ".py");
  const std::string input = twk::testing::testFile(stem + ".txt");
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  if (FILE* f = std::fopen(input.c_str(), "w")) {
    std::fputs(join(values).c_str(), f);
    std::fclose(f);
  }
  std::vector<double> out;
  FILE* pipe = ::popen(("/usr/bin/python3 " + path + " < " + input).c_str(), "r");
  if (!pipe) return out;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');)
    if (!item.empty() && item != "\n") out.push_back(std::stod(item));
  return out;
}

// Runs a Python expression over the array a (the given values in C order with the given shape,
// outermost first) with numpy as np and skimage's exposure available; the result's values flattened.
inline std::vector<double> numpyReference(const std::vector<double>& values, const std::vector<int>& shape,
                                          const std::string& dtype, const std::string& expression) {
  std::string shapeText;
  for (int s : shape) shapeText += std::to_string(s) + ",";
  const std::string script = "import sys, numpy as np\nfrom skimage import exposure\n"
                             "a = np.array([float(v) for v in sys.stdin.read().split(',')]).astype('" + dtype +
                             "').reshape((" + shapeText + "))\n"
                             "r = np.asarray(" + expression + ", dtype=float).ravel()\n"
                             "print(','.join(repr(float(x)) for x in r))\n";
  return pythonNumbers(script, values, "twk_reference");
}

// Documents for the commands: opened documents (crops) get a counting view; closing a document
// deletes it with its views. Every document left open is closed at the end.
class Documents {
 public:
  Documents() {
    saved_ = TW_Options().tempFolder;
    TW_EditOptions().tempFolder = CString::fromUtf8(twk::testing::testFolder().string());
    TW_OPENSERVICES services;
    services.createView = [this](CDrawDoc* doc) { return addView(doc); };
    TW_DocumentHooks().open = services;
    TW_DocumentHooks().closeDocument = [this](CDrawDoc* doc) { close(doc); };
  }
  ~Documents() {
    // A copy: a closing document may take another with it (a live session's cropped document).
    for (CDrawDoc* doc : TW_GetAllDocuments())
      if (TW_IsDocumentOpen(doc)) close(doc);
    TW_DocumentHooks().open = TW_OPENSERVICES{};
    TW_DocumentHooks().closeDocument = nullptr;
    TW_EditOptions().tempFolder = saved_;
  }
  // A document of one set of the layers, with a view whose record shows the middle slice.
  CDrawDoc* open(const std::vector<CDrawVol*>& layers, const wchar_t* path = L"/data/source.twk") {
    auto* doc = new CDrawDoc;
    doc->SetPathName(path);
    doc->SetTitle(L"source.twk");
    twk::testkit::addSet(doc, layers);
    CDrawView* view = addView(doc);
    doc->GetActiveSet()->AddViewProjection(view);
    return doc;
  }
  CDrawView* addView(CDrawDoc* doc) {
    views_.push_back(std::make_unique<CountingView>());
    doc->AddView(views_.back().get());
    return views_.back().get();
  }
  void close(CDrawDoc* doc) {
    const std::vector<CDrawView*> shown = doc->Views();
    for (CDrawView* v : shown) doc->RemoveView(v);
    delete doc;
  }
  static CDrawView* viewOf(CDrawDoc* doc) { return doc->GetActiveOrFirstView(); }
  // The documents opened after the given count, in opening order.
  static std::vector<CDrawDoc*> openedAfter(int before) {
    const std::vector<CDrawDoc*> docs = TW_GetAllDocuments();
    return std::vector<CDrawDoc*>(docs.begin() + std::min(size_t(std::max(before, 0)), docs.size()), docs.end());
  }
  static int openCount() { return int(TW_GetAllDocuments().size()); }

 private:
  std::vector<std::unique_ptr<CountingView>> views_;
  CString saved_;
};

// Binds a stand-in for the operation of a row for the life of the scope (restoring the binding
// that was there) and records what the handler got.
class StandIn {
 public:
  explicit StandIn(const char* operation) : operation_(operation) {
    if (const TW_OPERATION_BINDING* b = TW_FindBinding(operation)) saved_ = *b, hadBinding_ = true;
    TW_BindOperation(operation, [this](const TW_COMMAND_CALL& c) { calls.push_back(c); });
  }
  ~StandIn() {
    if (hadBinding_) TW_BindOperation(operation_.c_str(), saved_);
    else TW_UnbindOperation(operation_.c_str());
  }
  std::vector<TW_COMMAND_CALL> calls;

 private:
  std::string operation_;
  TW_OPERATION_BINDING saved_;
  bool hadBinding_ = false;
};

// What a command may change in the open documents: which documents are open, and in each its
// objects, the layers of its sets (which, in which order, the active one, their voxels), the undo
// history and the modified flag. A later snapshot tells how it differs from an earlier one.
class DocumentsSnapshot {
 public:
  DocumentsSnapshot() {
    for (CDrawDoc* doc : TW_GetAllDocuments()) {
      DOCUMENT d{doc, doc->IsModified(), doc->UndoCount(), doc->UndoCurrent(), doc->objects, {}};
      for (CDrawObj* o : doc->objects) {
        if (!o || o->kind != DRAWOBJ_SET) continue;
        auto* set = static_cast<CDrawSet*>(o);
        SET s{set, set->activeLayer, {}};
        for (int i = 0; i < set->NumEntries(); ++i) {
          const CDrawVol* layer = set->GetLayer(i);
          const FRAME* f = layer && layer->vol ? layer->vol->frame : nullptr;
          LAYER l{set->GetEntry(i), f, {}};
          if (f && f->data) l.voxels.assign(f->data, f->data + PR_FrameMemSize(f));
          s.layers.push_back(std::move(l));
        }
        d.sets.push_back(std::move(s));
      }
      documents_.push_back(std::move(d));
    }
  }
  // Empty when nothing changed since before; else the first change in words. The modified flag
  // is compared when withModifiedFlag is set.
  std::string ChangesSince(const DocumentsSnapshot& before, bool withModifiedFlag = true) const {
    if (documents_.size() != before.documents_.size())
      return "open documents " + std::to_string(before.documents_.size()) + " -> " + std::to_string(documents_.size());
    for (size_t i = 0; i < documents_.size(); ++i) {
      const DOCUMENT &now = documents_[i], &was = before.documents_[i];
      if (now.doc != was.doc) return "another document is open";
      if (withModifiedFlag && now.modified != was.modified) return "modified flag " + std::to_string(was.modified);
      if (now.undoCount != was.undoCount || now.undoCurrent != was.undoCurrent) return "undo history";
      if (now.objects != was.objects) return "objects " + std::to_string(was.objects.size()) + " -> " +
                                             std::to_string(now.objects.size());
      for (size_t k = 0; k < now.sets.size(); ++k) {
        const SET &a = now.sets[k], &b = was.sets[k];
        if (a.layers.size() != b.layers.size())
          return "layers " + std::to_string(b.layers.size()) + " -> " + std::to_string(a.layers.size());
        if (a.active != b.active) return "active layer " + std::to_string(b.active) + " -> " + std::to_string(a.active);
        for (size_t l = 0; l < a.layers.size(); ++l) {
          if (a.layers[l].entry != b.layers[l].entry) return "layer " + std::to_string(l) + " replaced or moved";
          if (a.layers[l].frame != b.layers[l].frame) return "frame of layer " + std::to_string(l) + " replaced";
          if (a.layers[l].voxels != b.layers[l].voxels) return "voxels of layer " + std::to_string(l);
        }
      }
    }
    return {};
  }

 private:
  struct LAYER {
    const CDrawObj* entry;
    const FRAME* frame;
    std::vector<uint8_t> voxels;
  };
  struct SET {
    const CDrawSet* set;
    int active;
    std::vector<LAYER> layers;
  };
  struct DOCUMENT {
    const CDrawDoc* doc;
    bool modified;
    int undoCount, undoCurrent;
    std::vector<CDrawObj*> objects;
    std::vector<SET> sets;
  };
  std::vector<DOCUMENT> documents_;
};

// The case of the size refusals: a 32 x 32 x 16 signal volume (1 x 1 x 2 mm) with a ball of radius
// 6 voxels (12 mm across in every axis) brighter than its surroundings, and the ball as an ROI
// layer; the ROI is the active layer.
inline CDrawDoc* openBallCase(Documents& docs) {
  auto ball = [](int x, int y, int z) {
    const double dx = x - 15.5, dy = y - 15.5, dz = 2 * (z - 7.5);
    return dx * dx + dy * dy + dz * dz <= 36.0;
  };
  CVol* signal = makeVolume(FRM_INT, 16, DIM3D{32, 32, 16, 1},
                            [&](int x, int y, int z, int) { return ball(x, y, z) ? 200.0 + x : 20.0 + (x + y) % 7; });
  CVol* roi = makeVolume(FRM_ROI, 1, DIM3D{32, 32, 16, 1},
                         [&](int x, int y, int z, int) { return ball(x, y, z) ? 1.0 : 0.0; }, L"/data/ball.roi");
  CDrawDoc* doc = docs.open({twk::testkit::makeLayer(signal), twk::testkit::makeLayer(roi)});
  doc->GetActiveSet()->SetActive(1);
  doc->SetModifiedFlag(false);
  return doc;
}

// The start of a row's test on the ball case: the documents, a scripted interface installed for the
// test's length, and the ball case open with its view.
struct BallCaseRow {
  Documents docs;
  twk::ScriptedUi ui;
  twk::ScopedUi installed{ui};
  CDrawDoc* doc = openBallCase(docs);
  CDrawView* view = Documents::viewOf(doc);
};

// The id of a row by its group and path.
inline int rowId(const char* group, const char* path) {
  for (const TW_COMMAND_ROW* row : TW_CommandRows())
    if (row->group == std::string(group) && row->path == std::string(path)) return row->id;
  return 0;
}

}  // namespace twk::optest
