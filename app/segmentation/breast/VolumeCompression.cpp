/*
 * Runs the compression and denoising trials on a set's working volume, which is never an ROI. Each
 * command holds an operation scope for its whole run, including its early returns, and takes its
 * operand through operand(). It then calls one imaging-core routine. Frame results become layers
 * through addResult, which gives them the source layer's display filter. The EquiNet compression
 * trial adds no layer: it turns the residuals into entropy figures, compares them with a LOCO-I
 * estimate and shows them as the text from EquiNetReportText.
 */
#include "VolumeCompression.h"

#include <cmath>
#include <vector>

#include "DocMessages.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "OperationScope.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "Vol.h"
#include "anndata/AnnData.h"
#include "compress/Compression.h"
#include "volume/Frame.h"
#include "volume/VolumeBox.h"

namespace twk::net {

namespace {

// The operand: a volume layer that is not an ROI, of integer kind when integer is set.
CVol* operand(CDrawSet& set, const wchar_t* where, bool integer) {
  bool ambiguous = false;  // several marked layers: the operand rule has said so
  CVol* vol = set.WorkVolNonRoi(&ambiguous);
  if (!vol || !vol->frame) {
    if (!ambiguous) twk::doc::message(where, L"Integer or Real volume is required");
    return nullptr;
  }
  if (integer && vol->frame->type != FRM_INT) {
    twk::doc::message(where, L"Signal Intensity volume is required");
    return nullptr;
  }
  return vol;
}

// The result as a layer shown like its source.
bool addResult(CDrawSet& set, CVol* source, const wchar_t* name, FramePtr& result) {
  const CDrawVol* layer = set.FindLayerByFrame(source->frame);
  const PR_VIEWFILT* filter = layer ? &layer->filter : nullptr;
  // The layer call takes the frame as a raw pointer it may keep; whatever pointer it leaves in
  // handed goes back into result, so the FramePtr owns it again.
  FRAME* handed = result.release();
  const bool added = set.AddResultLayer(false, true, name, source, &handed, -1, 0, -1, nullptr, nullptr, nullptr, filter);
  result.reset(handed);
  return added;
}

}  // namespace

CString EquiNetReportText(double totalBytes, double equiNetBitsPerVoxel, double equiNetAverageDifference,
                          double locoBitsPerVoxel, double locoAverageDifference, double seconds) {
  // The ratio is LOCO-I bits over EquiNet bits per voxel, so 4.0 against 2.0 reads "2.000000"; a
  // zero EquiNet size shows "n/a" instead of dividing by zero.
  const CString improvement =
      equiNetBitsPerVoxel > 0 ? FmtStr(L"%lf", locoBitsPerVoxel / equiNetBitsPerVoxel) : CString(L"n/a");
  return FmtStr(L"EquiNet Total : %lf (bytes)\nEquiNet CompSz=%lf\nEquiNet AvgDif=%lf\nLOCOI CompSz=%lf\nLOCOI "
                L"AvgDif=%lf\nImprovement =%s\nElapsed=%lf (sec)\n",
                totalBytes, equiNetBitsPerVoxel, equiNetAverageDifference, locoBitsPerVoxel, locoAverageDifference,
                improvement.GetString(), seconds);
}

bool TrivialCompressVolume(CDrawSet& set, CDrawView*) {
  TW_OPERATION_END end(set.GetDocument(), false);
  CVol* vol = operand(set, L"CDrawSet::TrivialCompressVolume", true);
  if (!vol) return false;
  FramePtr residual(VA_AdjacentTimeOrSliceResidual(vol->frame));
  if (!residual) return false;
  return addResult(set, vol, L"Trivial residual", residual);
}

bool YNet_CompressVolume(CDrawSet& set, CDrawView*) {
  TW_OPERATION_END end(set.GetDocument(), false);
  CVol* vol = operand(set, L"CDrawSet::YNet_CompressVolume", true);
  if (!vol) return false;
  const YNETPARM record = VA_YNetDefaults();
  double figure = 0;
  FramePtr residual(VA_YNet_TrainVolumePredictor(&record, 100, vol->frame, &figure, true));
  if (!residual) return false;
  return addResult(set, vol, L"Ynet residual", residual);
}

bool EquiNet_CompressVolume(CDrawSet& set, CDrawView*) {
  TW_OPERATION_END end(set.GetDocument(), false);
  CVol* vol = operand(set, L"CDrawSet::EquiNet_CompressVolume", true);
  if (!vol) return false;
  const int64_t start = PR_GetPerformanceCounter();
  const VA_EQUINET_COMPRESS record = VA_EquiNetCompressDefaults();
  twk::PfHolder<int32_t> voxels(static_cast<int32_t*>(VA_VolGetAll(vol->frame, 0, 0, 1, false)));
  if (!voxels) return false;
  const DIM3D dims = vol->frame->dim;
  twk::PfHolder<int32_t> residuals;
  const bool compressed = VA_Volume_EquiNet_Compress3D(&record, voxels, &dims, &residuals.p, true);
  if (!compressed) return false;
  const double seconds = PR_GetElapsedTime(start, false);
  // The voxel count is taken in 64 bits so that large width × height × depth products do not
  // overflow int.
  const int64_t n = int64_t(dims.w) * dims.h * dims.d;
  std::vector<uint32_t> symbols(static_cast<size_t>(n));
  double sumAbs = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t r = residuals[i];
    sumAbs += std::fabs(double(r));
    // A zigzag map makes every residual a non-negative symbol for the entropy estimate: 0→0, -1→1,
    // 1→2, -2→3, 2→4.
    symbols[size_t(i)] = uint32_t(r >= 0 ? 2 * r : -2 * r + 1);
  }
  double equiBits = 0, locoBits = 0, locoDifference = 0;
  if (!PR_EntropyCompSz(symbols.data(), n, &equiBits)) return false;
  // The symbol buffer is freed before the LOCO-I estimate, so the two never hold memory at the
  // same time.
  symbols = {};
  if (!VA_Volume_EstimateLOCOI_size(vol->frame, &locoDifference, &locoBits)) return false;
  // Both sizes are in bits per voxel. The total in bytes is n × bits per voxel ÷ 8, so a million
  // voxels at 2 bits each give 250000 bytes.
  const double equiPerVoxel = equiBits / double(n), locoPerVoxel = locoBits / double(n);
  twk::doc::information(EquiNetReportText(double(n) * equiPerVoxel * 0.125, equiPerVoxel, sumAbs / double(n),
                                          locoPerVoxel, locoDifference, seconds));
  return true;
}

bool EquiNet_DenoiseVolume(CDrawSet& set, CDrawView*) {
  TW_OPERATION_END end(set.GetDocument(), true);
  CVol* vol = operand(set, L"CDrawSet::EquiNet_DenoiseVolume", false);
  if (!vol) return false;
  const VA_EQUINET_DENOISE record = VA_EquiNetDenoiseDefaults();
  FramePtr denoised(VA_Volume_EquiNet_Denoise(&record, vol->frame, true));
  if (!denoised) return false;
  return addResult(set, vol, L"denoise", denoised);
}

}  // namespace twk::net
