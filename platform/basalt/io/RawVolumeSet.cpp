/*
 * Reads every file of a folder into a volume, all or none, into a new[] array whose volumes the
 * caller owns. A separate check compares the sizes and spacings of volumes against the first.
 */
#include "io/RawVolumeSet.h"

#include <cmath>
#include <memory>
#include <vector>

#include "TwkMem.h"
#include "volume/Vol.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"

CVol** VA_LoadAllRawVolumes(const wchar_t* /*workFolder*/, const wchar_t* folder, int* count, bool show) {
  if (count) *count = 0;
  if (!folder || !count) return nullptr;
  int n = 0;
  wchar_t** files = PR_FindAllFilesInFolder(folder, nullptr, false, false, &n, false);
  std::vector<std::unique_ptr<CVol>> volumes;
  bool ok = files && n > 0;
  // unique_ptr holders delete the volumes already read as soon as one file fails.
  for (int i = 0; ok && i < n; ++i) {
    volumes.emplace_back(VA_RAW_CreateVol(files[i], show));
    ok = volumes.back() != nullptr;
  }
  pf_free_parr(&files, n);
  if (!ok) return nullptr;
  CVol** out = new CVol*[volumes.size()];
  for (size_t i = 0; i < volumes.size(); ++i) out[i] = volumes[i].release();
  *count = n;
  return out;
}

bool VA_AllVolumesAreCompatible(CVol* const* volumes, int count) {
  if (!volumes || count < 1 || !volumes[0] || !volumes[0]->frame) return false;
  const CVol* first = volumes[0];
  for (int i = 1; i < count; ++i) {
    const CVol* v = volumes[i];
    if (!v || !v->frame || v->W() != first->W() || v->H() != first->H() || v->D() != first->D()) return false;
    // Spacings may differ by up to 1e-4 per axis; time points and type are not compared.
    if (std::fabs(v->Vx() - first->Vx()) > 1e-4 || std::fabs(v->Vy() - first->Vy()) > 1e-4 ||
        std::fabs(v->Vz() - first->Vz()) > 1e-4)
      return false;
  }
  return true;
}
