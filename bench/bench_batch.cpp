// The batches over folders of documents. Folder motion correction: ten documents of a 4D series
// (128 x 128 x 24, 4 time points of 2 mm voxels, each time point moved by a known shift) with a
// "whole breast" ROI, corrected by the folder batch (open, FLEXR MC, remove the 4D layer, save
// into the target folder) against the same FLEXR MC run on the same series opened in this process
// (no saving); counters: documents per minute of each and the batch's overhead in per cent.
// Feature analysis: twenty documents of two real maps (128 x 128 x 1) and two ROIs, the batch's
// table against a python3 script (scipy moments, scikit-image graycomatrix and graycoprops over
// the same maps and ROIs on the same bins) timed with its interpreter start; counters: documents
// per second of each.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "BenchViews.h"
#include "DocHooks.h"
#include "DocTestKit.h"
#include "DocumentRegistration.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "FlexrOperations.h"
#include "FlexrPresets.h"
#include "ImageOpen.h"
#include "MapFeatureBatch.h"
#include "ScriptedUi.h"
#include "TwkMem.h"
#include "Vol.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace {

namespace fs = std::filesystem;

// Each motion document holds a 128 x 128 x 24 series of 4 time points; each feature document holds
// two 128 x 128 maps on one slice.
constexpr int kMocoDocs = 10, kW = 128, kH = 128, kD = 24, kT = 4;
constexpr int kFeatureDocs = 20, kMapW = 128, kMapH = 128;

// Views for the documents the batches open, with the editor's temporary folder in this run's folder.
struct Views : twk::bench::BatchViews {
  // The temporary folder sits in the same per-process folder that benchFolder fills, so every
  // output of a run lies under one path named by the process id.
  Views() : BatchViews(fs::temp_directory_path() / ("twk_bench_batch_" + std::to_string(::getpid())) / "temp") {}
};

// Anything left in the folder from an earlier call is removed first, so each benchmark writes into
// an empty folder.
fs::path benchFolder(const std::string& name) {
  const fs::path p = fs::temp_directory_path() / ("twk_bench_batch_" + std::to_string(::getpid())) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

CString wide(const fs::path& p) { return CString::fromUtf8(p.string()); }

// f is evaluated at every voxel of every time point; for ROI frames its bool result is stored as 1
// or 0. Voxels are 2 mm, and time point t is stamped at 10 t for both start and end, e.g. 0, 10,
// 20 and 30 for four points.
CVol* newVolume(FRMTYPE type, int bpv, DIM3D dims, const wchar_t* name, const std::function<double(int, int, int, int)>& f) {
  CVol* vol = new CVol;
  vol->frame = PR_FrameCreate(type, bpv, dims, true);
  vol->name = name;
  vol->spc = SPC{2, 2, 2};
  vol->dyn = static_cast<DYNCRD*>(pf_calloc(int64_t(dims.t) * int64_t(sizeof(DYNCRD))));
  for (int t = 0; t < dims.t; ++t) vol->dyn[t].time = vol->dyn[t].timeEnd = 10.0 * t;
  for (int t = 0; t < dims.t; ++t)
    for (int z = 0; z < dims.d; ++z)
      for (int y = 0; y < dims.h; ++y)
        for (int x = 0; x < dims.w; ++x) twk::setVoxelValue(vol->frame, x, y, z, t, f(x, y, z, t));
  return vol;
}

// Twenty-four Gaussian blobs of variance 16 voxels squared, with z scaled by 1.5 so that they are
// flatter across slices. For k = 1 the centre is (47, 63, 10) and the height 420; centres stay
// within 10..117 in x and y and 3..20 in z.
double blobs(double x, double y, double z) {
  double v = 50;
  for (int k = 0; k < 24; ++k) {
    const double cx = 10 + (k * 37) % 108, cy = 10 + (k * 53) % 108, cz = 3 + (k * 7) % 18;
    const double dx = x - cx, dy = y - cy, dz = (z - cz) * 1.5;
    v += (400 + 20 * k) * std::exp(-(dx * dx + dy * dy + dz * dz) / (2 * 16.0));
  }
  return v;
}

// Saves a document of one set of the layers to path.
void saveDocument(Views& views, std::vector<CVol*> layers, const fs::path& path) {
  // Each volume becomes one layer of a single set, in the given order; the view must be added and
  // projected before Save, which takes it. A failed save is only reported, and the document is
  // closed either way.
  auto* doc = new CDrawDoc;
  doc->SetPathName(wide(path));
  std::vector<CDrawVol*> drawn;
  for (CVol* v : layers) drawn.push_back(twk::testkit::makeLayer(v));
  twk::testkit::addSet(doc, drawn);
  CDrawView* view = views.add(doc);
  doc->GetActiveSet()->AddViewProjection(view);
  if (!doc->Save(wide(path), view, false, true, false)) std::fprintf(stderr, "not saved: %s\n", path.string().c_str());
  TW_DocumentHooks().closeDocument(doc);
}

void writeMocoFolder(Views& views, const fs::path& folder) {
  for (int i = 0; i < kMocoDocs; ++i) {
    // The series is read at x - sx t, so the content moves by +sx t in x and +0.3 t in y: document
    // 3 at t = 2 is shifted 1.4 voxels in x.
    const double sx = 0.4 + 0.1 * i, sy = -0.3;
    CVol* series = newVolume(FRM_REAL, 64, DIM3D{kW, kH, kD, kT}, L"/data/series.nii",
                             [=](int x, int y, int z, int t) { return blobs(x - sx * t, y - sy * t, z); });
    CVol* roi = newVolume(FRM_ROI, 0, DIM3D{kW, kH, kD, 1}, L"/data/whole breast.nii", [](int x, int y, int z, int) {
      return x >= 8 && x < kW - 8 && y >= 8 && y < kH - 8 && z >= 2 && z < kD - 2;
    });
    saveDocument(views, {series, roi}, folder / ("case" + std::to_string(i) + ".twk"));
  }
}

// The same record drives both runs; it is copied back into g_FlexrMcFolder before every batch run,
// because the batch reads that global rather than an argument.
VA_FLEXRMC mocoRecord() {
  TW_InitFlexrDefaults();
  VA_FLEXRMC r = g_FlexrMcFolder;
  r.regularGrid = 8;
  return r;
}

void BM_FolderMotionCorrection(benchmark::State& state) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Views views;
  const fs::path source = benchFolder("moco_source"), target = benchFolder("moco_target");
  writeMocoFolder(views, source);
  const VA_FLEXRMC record = mocoRecord();
  double batchSeconds = 0, directSeconds = 0;
  for (auto _ : state) {
    // The same correction on the opened series, nothing saved.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMocoDocs; ++i) {
      CDrawDoc* doc = TW_OpenImageDocument(wide(source / ("case" + std::to_string(i) + ".twk")), false, false);
      // A document that does not open is skipped, leaving its time out of the direct total.
      if (!doc) continue;
      CDrawSet* set = doc->GetActiveSet();
      CDrawView* view = doc->GetActiveOrFirstView();
      set->VolChangeSlice(view, 1, 0, 0, 0);
      // A fresh copy for each document, so that every call starts from the same record.
      VA_FLEXRMC r = record;
      twk::registration::FLEXRMotionCorrect4D(*set, &r, true, view, false);
      TW_DocumentHooks().closeDocument(doc);
    }
    directSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    g_FlexrMcFolder = record;
    ui.clear();
    // The answers are queued in the order the batch asks: the source and target folders, the ROI
    // name, then an empty set of values.
    ui.answerValuesText({wide(source), wide(target)}).answerValuesText({L"whole breast"}).answerValues({});
    start = std::chrono::steady_clock::now();
    const bool ok = twk::batch::TW_FLEXR_PerformFolderMoCo(nullptr);
    batchSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) state.SkipWithError(("the folder batch failed: " + ui.lastMessage().toUtf8()).c_str());
  }
  const double runs = double(state.iterations());
  // Documents per minute over all iterations: ten documents in 30 s make 20. Overhead compares the
  // totals: a 36 s batch against 30 s direct gives 20 per cent.
  state.counters["batch_docs_per_min"] = kMocoDocs * runs * 60 / batchSeconds;
  state.counters["direct_docs_per_min"] = kMocoDocs * runs * 60 / directSeconds;
  state.counters["overhead_pct"] = 100 * (batchSeconds / directSeconds - 1);
}

const char* kFeatureScript = R"PY(
import sys, glob, numpy as np
from scipy import stats
from skimage.feature import graycomatrix, graycoprops
folder = sys.argv[1]
maps = sorted(glob.glob(folder + '/*_map*.npy'))
rois = [np.load(folder + '/roi%d.npy' % r) for r in range(2)]
ranges = {}
for m in maps:
    k = m.rsplit('_', 1)[1]
    a = np.load(m)
    lo, hi = ranges.get(k, (np.inf, -np.inf))
    ranges[k] = (min(lo, a.min()), max(hi, a.max()))
rows = []
for m in maps:
    k = m.rsplit('_', 1)[1]
    lo, hi = ranges[k]
    width = (hi - lo) / 64
    a = np.load(m)
    for roi in rois:
        v = a[roi]
        q = np.zeros(a.shape, dtype=np.uint16)
        q[roi] = np.clip(np.floor((v - lo) / width).astype(int) + 1, 1, 64)
        P = graycomatrix(q, [1], [0, np.pi / 4, np.pi / 2, 3 * np.pi / 4], levels=65, symmetric=True)[1:, 1:]
        P = P.sum(axis=3, keepdims=True).astype(float)
        rows.append([v.mean(), stats.moment(v, 2), stats.skew(v), graycoprops(P, 'contrast')[0, 0],
                     graycoprops(P, 'homogeneity')[0, 0]])
print(len(rows))
)PY";

void BM_MapFeatureAnalysis(benchmark::State& state) {
  twk::ScriptedUi ui;
  twk::ScopedUi installed(ui);
  Views views;
  const fs::path folder = benchFolder("features");
  // doc shifts the phase and k both the phase and the amplitude, so each document and map differs.
  auto map = [](int doc, int k) {
    return [=](int x, int y, int, int) { return (k + 1) * (std::sin(0.11 * x + doc) * std::cos(0.07 * y - k) + 0.001 * x * y); };
  };
  auto roi = [](int r) {
    return [=](int x, int y, int, int) { return r == 0 ? (x >= 10 && x < 70 && y >= 20 && y < 90) : (x >= 60 && x < 120 && y >= 8 && y < 110); };
  };
  for (int d = 0; d < kFeatureDocs; ++d) {
    std::vector<CVol*> layers;
    for (int k = 0; k < 2; ++k) {
      const std::wstring name = L"/data/map" + std::to_wstring(k) + L".nii";
      layers.push_back(newVolume(FRM_REAL, 64, DIM3D{kMapW, kMapH, 1, 1}, name.c_str(), map(d, k)));
      // The same map for the script, rows y, columns x.
      std::vector<double> values;
      for (int y = 0; y < kMapH; ++y)
        for (int x = 0; x < kMapW; ++x) values.push_back(map(d, k)(x, y, 0, 0));
      // Documents are numbered from 100, so their names have equal width and the script's sorted
      // glob meets them in the same order as the batch.
      const std::string npy = (folder / ("doc" + std::to_string(100 + d) + "_map" + std::to_string(k) + ".npy")).string();
      FILE* f = std::fopen(npy.c_str(), "wb");
      char header[128];
      // The .npy header is padded with spaces so that the magic and version (8 bytes), the 2-byte
      // length, the text and its closing newline end on a multiple of 64. The data then follows as
      // row-major doubles, y outermost as in values.
      int n = std::snprintf(header, sizeof header, "{'descr': '<f8', 'fortran_order': False, 'shape': (%d, %d), }", kMapH, kMapW);
      std::string h(header, size_t(n));
      while ((h.size() + 11) % 64) h += ' ';
      h += '\n';
      const unsigned short len = (unsigned short)h.size();
      std::fwrite("\x93NUMPY\x01\x00", 1, 8, f);
      std::fwrite(&len, 2, 1, f);
      std::fwrite(h.data(), 1, h.size(), f);
      std::fwrite(values.data(), sizeof(double), values.size(), f);
      std::fclose(f);
    }
    for (int r = 0; r < 2; ++r)
      layers.push_back(newVolume(FRM_ROI, 0, DIM3D{kMapW, kMapH, 1, 1}, r == 0 ? L"/data/tumour.nii" : L"/data/muscle.nii", roi(r)));
    saveDocument(views, layers, folder / ("doc" + std::to_string(100 + d) + ".twk"));
  }
  // Each mask is written by its own small script; roi.py is overwritten for the second mask, and a
  // failure marks the benchmark as skipped.
  for (int r = 0; r < 2; ++r) {
    std::string script = "import numpy as np\nm = np.zeros((" + std::to_string(kMapH) + "," + std::to_string(kMapW) + "), bool)\n";
    script += r == 0 ? "m[20:90, 10:70] = True\n" : "m[8:110, 60:120] = True\n";
    script += "np.save('" + (folder / ("roi" + std::to_string(r) + ".npy")).string() + "', m)\n";
    const std::string path = (folder / "roi.py").string();
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    if (std::system(("/usr/bin/python3 " + path).c_str()) != 0) state.SkipWithError("python3 failed");
  }
  const std::string scriptPath = (folder / "features.py").string();
  if (FILE* f = std::fopen(scriptPath.c_str(), "w")) {
    std::fputs(kFeatureScript, f);
    std::fclose(f);
  }
  double oursSeconds = 0, scriptSeconds = 0;
  for (auto _ : state) {
    CString table;
    // Both timings cover one full pass over the folder. The script's time includes starting the
    // interpreter, and the batch's table is not compared.
    auto start = std::chrono::steady_clock::now();
    if (!twk::batch::TW_DlgParmMapBatchFeatureAnalysis(true, true, wide(folder), &table))
      state.SkipWithError(("the feature batch failed: " + ui.lastMessage().toUtf8()).c_str());
    oursSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    if (std::system(("/usr/bin/python3 " + scriptPath + " " + folder.string() + " > /dev/null").c_str()) != 0)
      state.SkipWithError("the reference script failed");
    scriptSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double runs = double(state.iterations());
  // Documents per second summed over all iterations: 20 documents in 4 s make 5.
  state.counters["batch_docs_per_s"] = kFeatureDocs * runs / oursSeconds;
  state.counters["python_docs_per_s"] = kFeatureDocs * runs / scriptSeconds;
}

}  // namespace

// The motion batch runs once, since each run corrects every series; the feature batch runs three
// times and its counters average over them.
BENCHMARK(BM_FolderMotionCorrection)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_MapFeatureAnalysis)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK_MAIN();
