#!/usr/bin/env bash
# The network commands in the real program with the network library beside it: the tiny model
# pair that network_training_run_test trained is put into "AI_models", a breast volume is opened,
# "BreastUnet2D: NUVIK_H130_TimesAsChannels : 3D-ROI layers" runs from the menu (Yes to the
# library's CUDA question) and adds "whole breast" and "FGT"; "Trivial inteslice compression" adds
# "Trivial residual".
#   network_program_test.sh <tarnwick> <libKinmodels.so> <test tmp folder> <program kit> <libTwkANN.so> <model folder>
set -euo pipefail
source "$4"
program_setup "$1" "$2" "$3" network_program_test
ln -s "$5" "$folder/libTwkANN.so"
mkdir -p "$folder/AI_models"
for ext in mcfg pt; do
  cp "$6/NUVIK100H_BrunetH130_TmsAsChan.$ext" "$folder/AI_models/"
done

volume="$folder/breast.nii"
/usr/bin/python3 - "$volume" <<'PY'
import sys
import numpy as np
import nibabel as nib
x, y, z, t = np.mgrid[:48, :48, :6, :2].astype(float)
cx, cy = 24.0, 24.0 - 0.3 * z
disk = np.hypot(x - cx, y - cy) < 14
blob = np.hypot(x - cx - 4, y - cy + 2) < 5
data = np.where(blob, 900, np.where(disk, 500, 60)) + 40 * t + ((x * 13 + y * 7 + z * 3 + 9) % 11) * 6
nib.save(nib.Nifti1Image(data.astype(np.int16), np.eye(4)), sys.argv[1])
PY

cat > "$folder/script.txt" <<SCRIPT
files $volume
menu-start File/Open Image
wait-dialog Specify Modality
choose MR
press OK
wait-idle
expect-documents 1
menu Edit/Edit drawing object properties
expect-layers 1
expect-network-library
answer Yes
menu AI\DL > BreastUnet2D: NUVIK_H130_TimesAsChannels : 3D-ROI layers
wait-idle
expect-answers-used
expect-layers 3
expect-layer 1 whole breast
expect-layer 2 FGT
menu System > Test > Trivial inteslice compression
wait-idle
expect-layers 4
expect-layer 3 Trivial residual
answer No
menu File/Exit
SCRIPT
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
program_run "$folder/script.txt"
echo "The breast network and the trivial compression ran from the menus"
