// Documents of many vector ROIs: closing one, "Delete All Vector ROIs" on its layer set, and opening
// its saved file, at 50,000, 100,000 and 200,000 vector ROIs of one small layer set. Each should grow
// linearly with the number of ROIs: the complexity line fits O(N), and its RMS stays small when the
// times do follow it (a time that grows with the square of N gives a large RMS).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "AppOptions.h"
#include "DocumentFile.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "HighObj.h"
#include "ImageOpen.h"
#include "TwkMem.h"
#include "VectRois.h"
#include "Vol.h"
#include "serial/MemFile.h"
#include "volume/Frame.h"

namespace {

std::string scratchFolder() {
  static const std::string dir = [] {
    const auto path = std::filesystem::temp_directory_path() / ("bench_vroi_documents_" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    TW_EditOptions().tempFolder = CString::fromUtf8(path.string());
    return path.string();
  }();
  return dir;
}

struct Cleanup {
  ~Cleanup() { std::filesystem::remove_all(scratchFolder()); }
} cleanup;

// A document of a 16 x 16 x 4 layer set and n boxes owned by it, each its own object after the set.
CDrawDoc* documentWithVectorRois(int64_t n, CDrawSet** owner) {
  scratchFolder();
  auto* doc = new CDrawDoc;
  auto* vol = new CVol;
  vol->frame = PR_FrameCreate(FRM_INT, 16, DIM3D{16, 16, 4, 1}, true);
  vol->name = L"base.nii";
  vol->modality = MODALITY_MR;
  vol->spc = SPC{1, 1, 2};
  vol->dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(sizeof(DYNCRD))));
  auto* layer = new CDrawVol;
  PR_VIEWFILT filter;
  filter.level = 100;
  filter.width = 200;
  layer->Init(&vol, &filter, false);
  auto* set = new CDrawSet(doc);
  set->name = L"Series 1";
  set->AppendLayer(layer);
  CDrawObj* obj = set;
  doc->AddObject(&obj, true);
  for (int64_t i = 0; i < n; ++i) {
    auto* roi = new CDrawSet(doc);
    roi->name = L"vroi";
    roi->vroi = static_cast<HIGHOBJ*>(pf_calloc(int64_t(sizeof(HIGHOBJ))));
    std::snprintf(roi->vroi->label, sizeof roi->vroi->label, "box %lld", static_cast<long long>(i));
    roi->vroi->kind = HIGHOBJ_VECTOR_ROI;
    roi->vroi->shape = HIGHOBJ_SHAPE_BOX;
    roi->vroi->owner = set;
    roi->vroi->x0 = double(i % 12);
    roi->vroi->y0 = double(i % 10);
    roi->vroi->x1 = roi->vroi->x0 + 3;
    roi->vroi->y1 = roi->vroi->y0 + 4;
    roi->vroi->z1 = 3;
    obj = roi;
    doc->AddObject(&obj, true);
  }
  if (owner) *owner = set;
  return doc;
}

// The saved file of the document of n vector ROIs, written once per size.
std::string savedDocument(int64_t n) {
  static std::map<int64_t, std::string> files;
  auto found = files.find(n);
  if (found != files.end()) return found->second;
  std::unique_ptr<CDrawDoc> doc(documentWithVectorRois(n, nullptr));
  MFILE* mf = doc->WriteToMemFile(nullptr, false);
  if (!mf) return {};
  const std::string path = scratchFolder() + "/rois_" + std::to_string(n) + ".twk";
  FILE* fp = std::fopen(path.c_str(), "wb");
  const bool written = fp && std::fwrite(mf->bytes.data(), 1, mf->bytes.size(), fp) == mf->bytes.size();
  if (fp) std::fclose(fp);
  PR_MemFileClose(&mf);
  if (!written) return {};
  files[n] = path;
  return path;
}

void BM_CloseDocumentOfVectorRois(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    CDrawDoc* doc = documentWithVectorRois(n, nullptr);
    state.ResumeTiming();
    delete doc;
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_CloseDocumentOfVectorRois)
    ->DenseRange(50000, 200000, 50000)
    ->Complexity(benchmark::oN)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

void BM_DeleteAllVectorRois(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    CDrawSet* set = nullptr;
    std::unique_ptr<CDrawDoc> doc(documentWithVectorRois(n, &set));
    state.ResumeTiming();
    twk::files::DeleteVectROIs(*set, 0, false);
    state.PauseTiming();
    if (doc->objects.size() != 1) state.SkipWithError("vector ROIs left after Delete All Vector ROIs");
    doc.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_DeleteAllVectorRois)
    ->DenseRange(50000, 200000, 50000)
    ->Complexity(benchmark::oN)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// File > Open of the saved document (without a window: no view is made).
void BM_OpenDocumentOfVectorRois(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string path = savedDocument(n);
  if (path.empty()) {
    state.SkipWithError("the document could not be written");
    return;
  }
  for (auto _ : state) {
    std::unique_ptr<CDrawDoc> doc(TW_OpenUserFile(CString::fromUtf8(path), false, false));
    state.PauseTiming();
    if (!doc || int64_t(doc->objects.size()) != n + 1) state.SkipWithError("the document did not open whole");
    doc.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_OpenDocumentOfVectorRois)
    ->DenseRange(50000, 200000, 50000)
    ->Complexity(benchmark::oN)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
