#pragma once
// The settings of the omni-directional blood-vessel tracking that makes an image-derived input
// function (IDIF): voxels whose time curves resemble each other are followed along a vessel,
// within the diameter and turning limits, and the vessel's mean curve becomes the input function.

#include <cstdint>

#pragma pack(push, 1)
// Byte-packed (87 bytes): every field follows the previous one without a gap.
struct VA_IDIFOMNIDIR {
  uint32_t conversion = 0;        // data conversion: 0 signal unchanged, 1 enhancement
  double reserved = 2.0;          // kept for the tracking; 2.0 in every preset
  double maxLength = 20;          // longest vessel followed, mm
  double minDiameter = 5;         // mm
  double maxDiameter = 5;         // mm
  double maxTurn = 30;            // largest turn between steps, degrees
  uint8_t bidirectional = 1;      // track both ways from the seed
  uint8_t adaptive = 1;           // adapt the reference curve as the track goes on
  int32_t norm = 2;               // curve distance: 1 L1, 2 L2
  double peakTimeTolerance = 20;  // s
  double peakLowThreshold = 70;   // % of the seed's peak signal
  int32_t higherSignal = 0;       // higher-signal voxels chosen by 0 percentage, 1 volume
  double higherPercentage = 100;  // %
  double higherVolume = 200;      // mm3
  uint8_t trackingMap = 0;        // also produce a tracking map
};
#pragma pack(pop)
static_assert(sizeof(VA_IDIFOMNIDIR) == 87, "VA_IDIFOMNIDIR is 87 bytes, byte-packed");
