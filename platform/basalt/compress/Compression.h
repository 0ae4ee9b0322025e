#pragma once
// Lossless-compression trials on integer volumes and a self-trained denoiser.
//
// Residuals: the difference between each voxel and a prediction of it from voxels a decoder already
// has (its causal neighbours: the voxels before it on its line, the lines above it, and the previous
// slice). Three predictors:
//   - adjacent: each slice minus the previous slice, or each time point minus the previous one;
//   - the median edge detector of lossless JPEG (LOCO-I), with its context bias correction and
//     Golomb-Rice code lengths, as a size estimate of a JPEG-LS coder;
//   - a linear causal predictor whose weights are refitted by least squares for every slice on the
//     slice before it (which a decoder has already rebuilt), so that no weights need to be stored.
//     Predictions are rounded to integers, so residuals are integers and the volume comes back
//     bit-exact from them (VA_CausalPredictorReconstruct). Its two forms are "Ynet" (in-slice
//     neighbours and the previous slice's neighbourhood as two separate branches) and "EquiNet"
//     (weights shared by neighbours that mirror onto each other across the voxel's column, so the
//     prediction does not change when the slice is flipped left to right).
//
// Denoising: a blind-spot linear filter fitted by least squares on the noisy volume itself (each
// voxel predicted from its neighbourhood without the voxel, so the noise of the voxel cannot be
// learnt), a few such stages applied in turn.
//
// Everything returned is new and belongs to the caller: frames are freed with PR_FrameDelete,
// buffers with pf_free. Functions with a show flag report their failures through the UI, prefixed
// by their own name.

#include <cstdint>

#include "TwkTypes.h"

// ---------------------------------------------------------------------------------------------
// Parameter records (byte-packed; the program passes fixed values)
// ---------------------------------------------------------------------------------------------

#pragma pack(push, 1)
// The Ynet predictor: in-slice and previous-slice branches, refitted slice by slice on the normal
// equations of all slices before, older slices fading by Memory per slice.
struct YNETPARM {
  int32_t Radius;           // in-slice branch: Radius voxels back on the line and Radius lines above (+-Radius wide)
  int32_t PreviousSlices;   // 1: the previous-slice branch is used, 0: in-slice only
  int32_t PreviousRadius;   // previous-slice branch: the (2 PreviousRadius + 1)^2 square under the voxel
  int32_t OutlierClip;      // fit samples whose edge-detector residual exceeds this many mean absolute residuals are left out
  int32_t MinSamples;       // a slice with fewer usable samples keeps the weights of the slice before
  int32_t Seed;             // seed of the voxel sample of each slice
  int32_t SamplesPerSlice;  // voxels sampled per slice (all when the slice has fewer)
  double Memory;            // normal equations of earlier slices are kept with this factor per slice
  int32_t RidgeDivisor;     // Tikhonov weight: the mean diagonal of the normal matrix / 1000 / RidgeDivisor
  int32_t Round;            // must be 1: predictions are rounded to the nearest integer
  int32_t Threads;          // not read: the work runs on the process's thread pool
  uint8_t Show;             // progress in the status bar, failures reported
};
static_assert(sizeof(YNETPARM) == 49, "YNETPARM is byte-packed");

// The EquiNet compression: one branch over the in-slice and previous-slice neighbours with weights
// shared across the left-right mirror, refitted for every slice on the slice before it alone.
struct VA_EQUINET_COMPRESS {
  int16_t Flags;            // reserved, 0
  int32_t Radius;           // in-slice neighbourhood radius, as in YNETPARM
  int32_t OutlierClip;      // as in YNETPARM
  int32_t RidgeDivisor;     // as in YNETPARM
  int32_t MinSamples;       // as in YNETPARM
  int32_t PreviousSlices;   // 1: the previous slice's neighbourhood is used
  int32_t PreviousRadius;   // its half width
  int32_t Symmetry;         // 2: mirror-shared weights; 1: every neighbour its own weight
  uint8_t Show;             // progress in the status bar, failures reported
};
static_assert(sizeof(VA_EQUINET_COMPRESS) == 31, "VA_EQUINET_COMPRESS is byte-packed");

// The EquiNet denoiser: one blind-spot linear filter over a (2 Radius + 1)^2 x (2 SliceRadius + 1)
// neighbourhood without its centre, fitted on the noisy volume.
struct VA_EQUINET_DENOISE {
  uint8_t ClipToRange;      // 1: results kept inside the input's value range
  uint8_t Residual;         // 1: the result is the removed part (input minus denoised)
  int32_t SamplesThousands; // thousands of voxels sampled for the fit
  int32_t MinSamples;       // fewer usable voxels: refused ("Volume is too small")
  int32_t SliceRadius;      // neighbours this many slices up and down (0 on single slices)
  double Ridge;             // Tikhonov weight relative to the mean diagonal of the normal matrix
  int32_t Radius;           // in-plane neighbourhood radius
  uint8_t Show;             // progress in the status bar, failures reported
};
static_assert(sizeof(VA_EQUINET_DENOISE) == 27, "VA_EQUINET_DENOISE is byte-packed");
#pragma pack(pop)

// The records as the program passes them.
inline YNETPARM VA_YNetDefaults() { return YNETPARM{2, 1, 2, 6, 500, 0, 200000, 0.97, 1000, 1, 4, 1}; }
inline VA_EQUINET_COMPRESS VA_EquiNetCompressDefaults() { return VA_EQUINET_COMPRESS{0, 3, 6, 1000, 500, 1, 2, 2, 1}; }
inline VA_EQUINET_DENOISE VA_EquiNetDenoiseDefaults() { return VA_EQUINET_DENOISE{1, 0, 30, 50, 1, 0.01, 2, 1}; }

// ---------------------------------------------------------------------------------------------
// Residuals and sizes
// ---------------------------------------------------------------------------------------------

// A real frame of residuals of an integer or real frame: with more than one time point each time
// point minus the previous one, otherwise each slice minus the previous one; the first time point
// (slice) is kept as it is. Null for another kind of frame.
FRAME* VA_AdjacentTimeOrSliceResidual(const FRAME* frame);

// Order-0 entropy size in bits of count symbols: the sum over the distinct symbols s of
// -n_s log2(n_s / count). False for no symbols or a null output.
bool PR_EntropyCompSz(const uint32_t* symbols, int64_t count, double* bits);

// The size in bits a lossless JPEG-LS coder (LOCO-I: median edge predictor, 365 gradient contexts
// with bias correction, Golomb-Rice codes, run mode on flat stretches) reaches on the first time
// point of an integer frame, slice by slice, and the mean absolute prediction error. Headers and
// markers are not counted. False for a frame that is not integer.
bool VA_Volume_EstimateLOCOI_size(const FRAME* frame, double* averageDifference, double* bits);

// ---------------------------------------------------------------------------------------------
// The self-trained causal predictors
// ---------------------------------------------------------------------------------------------

// The settings of the causal predictor as the two records give them.
struct VA_CAUSALPRED {
  int radius = 2, previousSlices = 1, previousRadius = 2, outlierClip = 6, minSamples = 500;
  uint64_t seed = 0;
  int64_t samplesPerSlice = 200000;
  double memory = 0;  // 0: each slice's weights come from the slice before alone
  int ridgeDivisor = 1000;
  bool mirror = false;
};
VA_CAUSALPRED VA_CausalPredictorOf(const YNETPARM& record);
VA_CAUSALPRED VA_CausalPredictorOf(const VA_EQUINET_COMPRESS& record);

// Residuals (voxel minus rounded prediction) of w x h x d voxels (x fastest), into residuals.
bool VA_CausalPredictorResiduals(const VA_CAUSALPRED& settings, const int32_t* voxels, const DIM3D* dims,
                                 int32_t* residuals, bool show);
// The voxels back from their residuals, slice after slice with the same fits: the exact inverse.
bool VA_CausalPredictorReconstruct(const VA_CAUSALPRED& settings, const int32_t* residuals, const DIM3D* dims,
                                   int32_t* voxels, bool show);

// The Ynet residuals of every time point of an integer frame as a real frame; figure receives the
// mean absolute residual. Null for a frame that is not integer.
FRAME* VA_YNet_TrainVolumePredictor(const YNETPARM* record, int epochs, const FRAME* frame, double* figure, bool show);

// The EquiNet residuals of w x h x d 32-bit voxels (the first time point) in a new pf_malloc array.
bool VA_Volume_EquiNet_Compress3D(const VA_EQUINET_COMPRESS* record, const int32_t* voxels, const DIM3D* dims,
                                  int32_t** residuals, bool show);

// ---------------------------------------------------------------------------------------------
// Denoising
// ---------------------------------------------------------------------------------------------

// The denoised volume (every time point) of an integer or real frame, of the frame's kind.
FRAME* VA_Volume_EquiNet_Denoise(const VA_EQUINET_DENOISE* record, const FRAME* frame, bool show);
