#!/usr/bin/env bash
# The network commands in the real program with the network library beside it: the tiny model
# pair that network_training_run_test trained is put into "AI_models", a breast volume is opened,
# "BreastUnet2D: NUVIK_H130_TimesAsChannels : 3D-ROI layers" runs from the menu (Yes to the
# library's CUDA question) and adds "whole breast" and "FGT"; "Trivial inteslice compression" adds
# "Trivial residual"; "System > Test > TwkANN" shows the library's self test in the text viewer, the
# same text the program printed to its standard output.
#   sourced by tests/support/program_test.sh with its data: <libTwkANN.so> <model folder>
ln -s "$1" "$folder/libTwkANN.so"
mkdir -p "$folder/AI_models"
for ext in mcfg pt; do
  cp "$2/NUVIK100H_BrunetH130_TmsAsChan.$ext" "$folder/AI_models/"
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
expect-network-library
menu System > Test > TwkANN
save-text-viewer $folder/viewer.txt
$(open_image_lines "$volume" MR)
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
# The program's standard output is kept for the comparison (shown when the run fails).
(program_run "$folder/script.txt") > "$folder/stdout.txt" || { cat "$folder/stdout.txt"; exit 1; }
/usr/bin/python3 - "$folder/viewer.txt" "$folder/stdout.txt" <<'PY'
import sys
viewer = open(sys.argv[1], encoding="utf-8").read()
printed = open(sys.argv[2], encoding="utf-8", errors="replace").read()
threes = "(1,.,.) = \n  3  3  3  3  3\n  3  3  3  3  3\n[ CPUFloatType{1,2,5} ]\n"
turned3 = "(1,.,.) = \n  3  3  3  3  3\n\n(2,.,.) = \n  3  3  3  3  3\n[ CPUFloatType{2,1,5} ]\n"
ones = threes.replace("  3", "  1")
turned1 = turned3.replace("  3", "  1")
fixed = threes + threes + turned3 + ones + turned1
assert viewer.startswith(fixed), "the viewer shows:\n" + viewer
rest = viewer[len(fixed):]
assert "[ CPUFloatType{3,4} ]\n" in rest and rest.endswith("[ CPUFloatType{2} ]\n"), rest
assert viewer in printed, "the viewer's text is not what the program printed"
PY
echo "The breast network, the trivial compression and the library's self test ran from the menus"
