// The network rows of the command table: the breast segmentation commands of "AI\\DL", the
// training and data-preparation commands of the Workflows menu, and the compression and denoising
// trials of "System > Test".
#include "CommandTable.h"
#include "DrawSet.h"
#include "NetworkSegmentation.h"
#include "NetworkTraining.h"
#include "VolumeCompression.h"

namespace net = twk::net;

TW_COMMAND_BINDINGS(network_operations) {
  // A row without an active set ends as the operand pickers do: without a result.
  TW_BindOperation("CDrawSet::SegmentBreastFgtAI", [](const TW_COMMAND_CALL& c) {
    if (c.set) net::SegmentBreastFgtAI(*c.set, c.Flag(1));
  });
  TW_BindOperation("CDrawSet::BRUNET_GRASP4DMC", [](const TW_COMMAND_CALL& c) {
    if (c.set) net::BRUNET_GRASP4DMC(*c.set);
  });
  TW_BindOperation("CDrawSet::TrivialCompressVolume", [](const TW_COMMAND_CALL& c) {
    if (c.set) net::TrivialCompressVolume(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::YNet_CompressVolume", [](const TW_COMMAND_CALL& c) {
    if (c.set) net::YNet_CompressVolume(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::EquiNet_CompressVolume", [](const TW_COMMAND_CALL& c) {
    if (c.set) net::EquiNet_CompressVolume(*c.set, c.view);
  });
  TW_BindOperation("CDrawSet::EquiNet_DenoiseVolume", [](const TW_COMMAND_CALL& c) {
    if (c.set) net::EquiNet_DenoiseVolume(*c.set, c.view);
  });

  TW_BindOperation("TW_PrepareTrainingSetCropCommonRect",
                   [](const TW_COMMAND_CALL&) { TW_PrepareTrainingSetCropCommonRect(); });
  TW_BindOperation("TWKANN_TrainUnetPI3DwSftMax", [](const TW_COMMAND_CALL&) { TW_TrainUnet3D(); });
  TW_BindOperation("TWKANN_PrepareTraining_BRUNET2D_Binary",
                   [](const TW_COMMAND_CALL&) { TW_PrepareTrainingSetBRUNET2D(); });
  TW_BindOperation("VA_BRUNET2D_CorrectFiles", [](const TW_COMMAND_CALL&) { TW_PrepareGraspDataset(); });
  TW_BindOperation("VA_BRUNET2D_SplitTheCasesLR", [](const TW_COMMAND_CALL&) { TW_SplitCasesLeftRight(); });
  TW_BindOperation("TW_TrainBRUNET2D_GRASP", [](const TW_COMMAND_CALL&) { TW_TrainBRUNET2D_GRASP(); });
  TW_BindOperation("TWKANN_TrainBRUNET2D_FlexDim", [](const TW_COMMAND_CALL&) { TW_TrainBRUNET2D_SingleSlice(); });
  TW_BindOperation("TW_TrainBRUNET2D_FlexDim", [](const TW_COMMAND_CALL&) { TW_TrainBRUNET2D_FlexDim(); });
}
