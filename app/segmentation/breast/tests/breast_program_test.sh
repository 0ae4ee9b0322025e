#!/usr/bin/env bash
# The breast commands in the real program: the nibabel breast phantom (breast_phantom.py) is opened,
# and "Whole Breast Segmentation", "FGT Segmentation" and "Separate Left and Right" run from the
# Workflows menu: the two layers appear and the split opens the right and left documents.
#   sourced by tests/support/program_test.sh with its data: <phantom script>

/usr/bin/python3 "$1" phantom "$folder"
printf 'ImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' > "$folder/TarnwickConfig.txt"

cat > "$folder/script.txt" <<SCRIPT
files $folder/breast.nii
menu File/Open Image
expect-documents 1
menu Edit/Edit drawing object properties
expect-layers 1
answer OK
accept-dialog Whole Breast Segmentation = 3 3
menu Workflows > Breast BPE map analysis > Whole Breast Segmentation
wait-idle
expect-layers 2
expect-layer 1 whole breast
accept-dialog Specify value = 3
menu Workflows > Breast BPE map analysis > FGT Segmentation
wait-idle
expect-layers 3
expect-layer 2 FGT
menu Workflows > Breast-MR  FGT > Separate Left and Right
wait-idle
expect-documents 3
answer No
answer No
answer No
menu File/Exit
SCRIPT
program_run "$folder/script.txt"
echo "whole breast, FGT and the left/right split ran from the menus: three documents"
