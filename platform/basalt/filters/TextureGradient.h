#pragma once
// The settings of the texture gradient and of the texture edge detector (filters/Filters.h:
// VA_DetectGrad3D, VA_DetectEdge3D), which the registration measures (VA_AF3D, VA_AF4D) and
// EdgeWave (VA_EW) carry in their own records.

#include <cstdint>

// Texture-gradient settings.
struct VA_URALGRAD {
  int32_t metric = 0;          // 0 signal difference, 1 earth mover distance
  int32_t weights = 0;         // 0 "Constant", 1 "Gaussian", 2 "Rayleigh", 3 "Radial"
  int32_t magnitude = 0;       // 0 linear, 1 logarithm, 2 normalized
  double normalization = 0.0;  // normalization coefficient
  double lowRadius = 0.0;      // voxels
  double highRadius = 0.0;     // voxels
};

// The basic settings: the metric, the high radius (voxels; the low radius is 1 voxel, constant
// weights), the magnitude measure and the normalization coefficient.
void VA_UralGradBasicParms(VA_URALGRAD* settings, int metric, double highRadius, int magnitude, double normalization);

#pragma pack(push, 1)
// Settings of the texture edge detector (32 bytes).
struct VA_URALEDGE {
  int32_t distanceMetric = 0;  // 0 signal difference, 1 earth mover distance
  int32_t voxelWeights = 0;    // 0 constant, 1 Gaussian, 2 Rayleigh, 3 radial
  double lowRadius = 2.6;      // voxels
  double highRadius = 2.6;
  double edgeThreshold = 0.0;
};
#pragma pack(pop)
static_assert(sizeof(VA_URALEDGE) == 32, "VA_URALEDGE is 32 bytes");

// The basic edge settings: both radii r, the given threshold, metric and weights 0.
void VA_UralEdgeBasicParms(VA_URALEDGE* edge, double radius, double threshold);
